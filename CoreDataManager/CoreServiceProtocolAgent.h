/*
 * Core service protocol agent: protocol 2 of the dispatch tree, with the
 * cloud computing (1) and advertise (2) sub-protocols, the advertise message
 * generators (m_g_cdgs_*) and the receive handlers (m_r_cdgs_*, m_r_cc_*).
 *
 * Every message is {2, sub-protocol, 0x7fff, total} {0, 127, code} and the
 * payload. Advertise payloads start with the sender's identity (cross-bar
 * id, service key) and a count:
 *   self-claim (1): count daemon records of 16 bytes, then the service's
 *                   name padded with NULs to a multiple of 4 (no NUL when
 *                   its length already is one); byte-order mode 2 by default;
 *   lists (2 to 7): count advertisement records of the list's size
 *                   (CoreServiceProtocolRecords.h); mode 0 by default.
 *
 * Generators take (core service agent, mode, request, buffer, capacity): the
 * agent is the protocol-2 agent itself (not a root above it; its advertise
 * sub-protocol also has id 2); mode points to the byte-order mode (-1 is
 * replaced by the default, which is written back); capacity points to the
 * buffer's size and receives the message length, which is also the result
 * (-1 on failure). What goes into a message comes from the request's
 * source: the core data general service's daemon records, name and local
 * lists, reached through CoreServiceAdvertiseSource.
 *
 * Receive handlers take (command, message, mode). On success the record
 * describes the host-order payload alone (identity, count and record words
 * converted; names left as bytes, each received text field ending in a
 * NUL) and the result is the payload length; a count that does not match
 * the bytes there gives -1 before anything past the head is touched. The
 * decoders below read such a payload for the actions.
 *
 * The advertise commands' default actions belong to the core data general
 * service, which installs them with setProtocolAgentCommandAction; until
 * then the tables carry none.
 */
#ifndef KORA_COREDATA_CORESERVICEPROTOCOLAGENT_H
#define KORA_COREDATA_CORESERVICEPROTOCOLAGENT_H

#include <stdint.h>

#include "CoreDataManager/CoreServiceProtocolRecords.h"
#include "CoreDataManager/ZENTProtocolAgent.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CS_SELFCLAIM_DEFAULT_MODE  ZENT_BYTE_ORDER_SWAP32_LINK
#define CS_LIST_DEFAULT_MODE       ZENT_BYTE_ORDER_BIG_ENDIAN

/* What the generators ask of the core data general service. */
typedef struct CoreServiceAdvertiseSource {
    /* Lays the service's daemon records (16 bytes each) into buffer, in at
     * most *size bytes; returns how many and their bytes through *size, or
     * -1. */
    int (*getDaemonInfo)(void *service, void *buffer, int *size);
    /* The service's name, NUL-terminated, or NULL. */
    const char *(*getName)(void *service);
    /* Lays the advertisement records of local list `kind` (CS_KIND_*) into
     * buffer, as many as `size` bytes hold; returns how many, or -1. */
    int (*getListInfo)(void *service, int kind, void *buffer, int size);
} CoreServiceAdvertiseSource;

/* Request of every advertise generator. */
typedef struct CoreServiceAdvertiseRequest {
    int32_t xbarId;
    int32_t serviceKey;
    void   *service;
    const CoreServiceAdvertiseSource *source;
} CoreServiceAdvertiseRequest;

/* A decoded self-claim. */
typedef struct CoreServiceSelfclaimInfo {
    int32_t xbarId;
    int32_t serviceKey;
    int32_t daemonCount;
    char    name[CS_NAME_BYTES];   /* the rest of the payload, cut to 127 bytes, NUL-terminated */
} CoreServiceSelfclaimInfo;

/* A decoded list advertisement; records point into the message. */
typedef struct CoreServiceAdListInfo {
    int32_t xbarId;
    int32_t serviceKey;
    int32_t count;
    int32_t recordSize;
    const void *records;           /* count records laid one after another */
} CoreServiceAdListInfo;

/* Static command tables (agent and actions empty). */
extern const ZENTProtocolCommand zent_cs_cloudcomp_cmd[6];
extern const ZENTProtocolCommand zent_cs_advertise_cmd[7];

/* Set-up. */
int initZENTCSProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int initZENTCSCloudCompProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int initZENTCSAdvertiseProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int destroyZENTCSProtocolAgent(ZENTProtocolAgent *agent);
/* The root a core data general service dispatches with: id 127, header
 * conversion, the core service agent as its only sub-protocol. */
int initCoreServiceLgtProtocolAgent(ZENTProtocolAgent *root, void *owner);

/* Advertisement record size of a list kind, or -1. */
int getCoreServiceAdRecordSize(int kind);

/* Generators. */
int m_g_cdgs_selfclaim(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                       uint8_t *buffer, int *capacity);
int m_g_cdgs_patientlist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                         uint8_t *buffer, int *capacity);
int m_g_cdgs_patientprofilelist(ZENTProtocolAgent *agent, int *mode,
                                const CoreServiceAdvertiseRequest *request, uint8_t *buffer, int *capacity);
int m_g_cdgs_scenariofilelist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                              uint8_t *buffer, int *capacity);
int m_g_cdgs_simulatorlist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                           uint8_t *buffer, int *capacity);
int m_g_cdgs_servicelist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                         uint8_t *buffer, int *capacity);
int m_g_cdgs_scenariolist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                          uint8_t *buffer, int *capacity);

/* Receive handlers. */
int m_r_cdgs_selfclaim(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_patientlist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_patientprofilelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_scenariofilelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_simulatorlist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_servicelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cdgs_scenariolist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_list(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_req(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_granted(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_denied(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_probe(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_cc_service_probe_reply(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);

/* Decoders of a payload that a receive handler has converted (the checks
 * are made again, so a payload that did not pass fails here too). */
int getCoreServiceSelfclaimInfo(const ProtocolMsgTxRxArg *msg, CoreServiceSelfclaimInfo *info);
/* Copies daemon record `index`. Returns the slot it belongs in (its type,
 * 0 to 2) when its type is 0 to 2 and its length 16; -1 otherwise (the
 * record is still copied when the index is in range). */
int getCoreServiceSelfclaimDaemon(const ProtocolMsgTxRxArg *msg, int index, CoreServiceDaemonRecord *out);
int getCoreServiceAdListInfo(const ProtocolMsgTxRxArg *msg, int kind, CoreServiceAdListInfo *info);

#ifdef __cplusplus
}
#endif

#endif
