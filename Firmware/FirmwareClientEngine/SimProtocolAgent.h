/*
 * Simulation protocol agent: protocol 4 of the dispatch tree, with the
 * control (1) and data (2) sub-protocols, the message generators (m_g_*)
 * and the receive handlers (m_r_*).
 *
 * Every simulation message is {4, sub-protocol, 0x7fff, total} {0, 127,
 * code} followed by the payload; payload words are 32-bit and converted by
 * the byte-order mode, names are 32-byte fields and never converted.
 *
 * Generators take (simulation agent, mode, request, buffer, capacity): mode
 * points to the byte-order mode (-1 is replaced by 0 and 0 written back),
 * capacity points to the buffer's size and receives the message length,
 * which is also the result (-1 on failure).
 *
 * Receive handlers take (command, message, mode): the message holds the
 * bytes from the command header on; on success the record describes the
 * host-order payload alone.
 */
#ifndef KORA_FWCLIENT_SIMPROTOCOLAGENT_H
#define KORA_FWCLIENT_SIMPROTOCOLAGENT_H

#include <stdint.h>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "Firmware/FirmwareClientEngine/SimProtocolRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request records of the generators. */
typedef struct SimPauseRequest {
    int32_t words[2];              /* travel as two payload words */
} SimPauseRequest;

typedef struct SimSubscribeRequest {
    int32_t    simKey;
    ZENTArray *entries;            /* SimSubscriptionEntry */
} SimSubscribeRequest;

typedef struct SimPublishRequest {
    int32_t    simKey;
    ZENTArray *entries;            /* SimPublicationEntry */
} SimPublishRequest;

typedef struct SimUpdateRequest {
    int32_t    simKey;
    int32_t    reserved;           /* becomes the reserved payload word (0) */
    ZENTArray *entries;            /* SimUpdateEntry */
} SimUpdateRequest;

typedef struct SimSubIdRequest {
    int32_t    simKey;
    ZENTArray *subIds;             /* 32-bit sub ids */
} SimSubIdRequest;

typedef SimSubIdRequest SimUnsubscribeRequest;
typedef SimSubIdRequest SimUnpublishRequest;

/* Static command tables (agent and actions empty). */
extern const ZENTProtocolCommand zent_sim_ctrl_cmd[1];
extern const ZENTProtocolCommand zent_sim_data_cmd[7];

/* Set-up. */
int initZENTSimProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int initZENTSimCtrlProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int initZENTSimDataProtocolAgent(ZENTProtocolAgent *agent, void *owner);
int destroyZENTSimProtocolAgent(ZENTProtocolAgent *agent);
/* The simulation agent a command handed to an action came through, or null. */
ZENTProtocolAgent *findSimProtocolAgent(ZENTProtocolCommand *command, void *unused);

/* Generators. */
int m_g_connect_simulator(ZENTProtocolAgent *sim, int *mode, const void *request,
                          uint8_t *buffer, int *capacity);
int m_g_disconnect_simulator(ZENTProtocolAgent *sim, int *mode, const void *request,
                             uint8_t *buffer, int *capacity);
int m_g_pause_simulator(ZENTProtocolAgent *sim, int *mode, const SimPauseRequest *request,
                        uint8_t *buffer, int *capacity);
int m_g_subscribe_simulator(ZENTProtocolAgent *sim, int *mode, const SimSubscribeRequest *request,
                            uint8_t *buffer, int *capacity);
int m_g_publish_simulator(ZENTProtocolAgent *sim, int *mode, const SimPublishRequest *request,
                          uint8_t *buffer, int *capacity);
int m_g_update_simulator(ZENTProtocolAgent *sim, int *mode, const SimUpdateRequest *request,
                         uint8_t *buffer, int *capacity);
int m_g_unsubscribe_simulator(ZENTProtocolAgent *sim, int *mode, const SimUnsubscribeRequest *request,
                              uint8_t *buffer, int *capacity);
int m_g_unpublish_simulator(ZENTProtocolAgent *sim, int *mode, const SimUnpublishRequest *request,
                            uint8_t *buffer, int *capacity);
/* Wraps an already laid (converted) payload as data command `code` for
 * byte-order mode `mode` (-1 means 0). Returns the message length or -1. */
int capsulateInSimDataProtocol(ZENTProtocolAgent *sim, int code, uint8_t *buffer, int length,
                               int *capacity, int mode);

/* Receive handlers. */
int m_r_connect_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_disconnect_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_pause_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_subscribe_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_publish_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_update_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_unsubscribe_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_unpublish_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_subscribe_simulator_reply(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);
int m_r_publish_simulator_reply(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode);

#ifdef __cplusplus
}
#endif

#endif
