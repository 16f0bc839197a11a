/* Flows and messages of a data cross bar node: negotiated unicast flows to
 * other nodes (a TCP connection made on demand), multicast flows of own and
 * foreign groups, anycast flows on an own UDP port, flows of local sub
 * addresses for connections accepted by the node's daemons, and sending and
 * receiving payloads behind the 16-byte flow message prefix
 * {flow, user word, header flag, class}.
 *
 * Size limits: a payload travels with its 16-byte prefix (and 6 more bytes
 * when a destination address is given); more than 10218 bytes in all is
 * refused by sendToDataXBar, because receivers refuse frames above that.
 * A received message whose prefix flag is 1 carries the sender's IPv4
 * address (at byte 16) and port (at byte 20), host order, in a 22-byte
 * prefix. */
#ifndef KORA_DATAXBAR_ZENTDATAXBARFLOW_H
#define KORA_DATAXBAR_ZENTDATAXBARFLOW_H

#include <stdint.h>

#include "DataCrossBar/CommPathTxRxArg.h"
#include "DataCrossBar/CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

#define DATAXBAR_FLOW_PREFIX_BYTES 16
#define DATAXBAR_FLOW_SENDER_PREFIX_BYTES 22
#define DATAXBAR_FLOW_ADDRESS_BYTES 6
#define DATAXBAR_FLOW_MAX_MESSAGE 10218 /* prefix (+ address) + payload */
#define DATAXBAR_FLOW_MAX_PAYLOAD (DATAXBAR_FLOW_MAX_MESSAGE - DATAXBAR_FLOW_PREFIX_BYTES)
#define DATAXBAR_FLOW_BUFFER_BYTES 10240
#define DATAXBAR_FLOW_NEIGHBOR_LIFE_US 24000000

#define DATAXBAR_FLOW_FLAG_PIN_ROUTE 1u /* bit 0 */
#define DATAXBAR_FLOW_FLAG_NEW_CONN 4u  /* bit 2 (with bit 0 too) */

typedef struct DataXBarFlowOptions {
    int32_t pathType; /* below 0: any path; otherwise the phy path type (at most 8) */
    int32_t flags;    /* bit 0: pin the route of a new TCP connection; bits 0, 2: always connect */
    int32_t reserved[2];
    int32_t service;  /* service asked of the far node; -1 = none */
} DataXBarFlowOptions;

typedef struct DataXBarMCastAddress {
    uint32_t groupIP;     /* host order */
    uint32_t port;        /* low 16 bits */
    uint32_t interfaceIP; /* host order */
} DataXBarMCastAddress;

/* The flow id, or -1 (no flow is left behind then). Blocks for the TCP
 * connect when one is made (the phy bounds it), then up to 5 s for the
 * far node's confirm. */
int openDataXBarFlow(struct ZENTDataXBar *node, const int32_t *destination,
                     const DataXBarFlowOptions *options);
int closeDataXBarFlow(struct ZENTDataXBar *node, int32_t flow);
int keepDataXBarFlowAlive(struct ZENTDataXBar *node, int32_t flow);

/* *group -1: create an own group and store its address there. override may
 * be NULL. The flow id, or -1. */
int openDataXBarMCastFlow(struct ZENTDataXBar *node, int32_t *group,
                          const DataXBarMCastAddress *override);
int joinDataXBarMCastGroup(struct ZENTDataXBar *node, int32_t group);
int leaveDataXBarMCastGroup(struct ZENTDataXBar *node, int32_t group);
int closeDataXBarMCastFlow(struct ZENTDataXBar *node, int32_t group);

/* record: 32-bit words, IPv4 address (host order) in word 2, port in the
 * low 16 bits of word 3. The new anycast address goes to *address. */
int openDataXBarAnyCastFlow(struct ZENTDataXBar *node, int32_t *address, const int32_t *record);
int closeDataXBarAnyCastFlow(struct ZENTDataXBar *node, int32_t flow);

/* Flow of a local address (own sub address, own anycast address, any
 * multicast group) served over an accepted path. The flow id, or -1. */
int addDataXBarSubIDFlow(struct ZENTDataXBar *node, int32_t address, int32_t path);

/* userWord -1 becomes 2. The flow-control agent's send result, or -1. */
int sendToDataXBar(struct ZENTDataXBar *node, int32_t flow, int32_t userWord,
                   CommPathTxRxArg *message);
/* message->length in: capacity; out: payload length. userWord may be NULL.
 * With a 22-byte prefix and message->address set, the sender is stored
 * there as an IPv4 socket address; otherwise message->address becomes
 * NULL. The payload length, or -1 (a message that does not fit is
 * consumed). */
int recvFromDataXBar(struct ZENTDataXBar *node, int32_t flow, int32_t *userWord,
                     CommPathTxRxArg *message);
/* As recvFromDataXBar on direction 0 of a tunnel installed as a flow's
 * uplink, without the flow check; the prefix's flow goes to *flow. */
int recvFromDataXBarAppDataTunnel(struct ZENTDataXBar *node, CommunicationDataTunnel *tunnel,
                                  int32_t *flow, int32_t *userWord, CommPathTxRxArg *message);

/* Decodes one received prefix-form message (length bytes at buffer) into
 * the caller's message record as the receives do: the payload length, or
 * -1. *flow and *userWord may be NULL. */
int decodeDataXBarFlowMessage(const void *buffer, int32_t length, int32_t *flow,
                              int32_t *userWord, CommPathTxRxArg *message);

#ifdef __cplusplus
}
#endif

#endif
