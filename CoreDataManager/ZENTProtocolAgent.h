/*
 * Protocol agent: one node of the message dispatch tree.
 *
 * Every message starts with an 8-byte command header, then zero or more
 * 4-byte sub-command headers, then the payload. On reception the root reads
 * the command header and hands the message down the tree, folding one
 * sub-command header per level, until a header names a command whose
 * receive handler decodes the payload in place and whose action acts on it.
 * On transmission each agent prepends its sub-command header and passes the
 * buffer to its parent; the root writes the command header and converts the
 * header chain to the byte-order mode of the link.
 *
 * Byte-order modes (they travel in the phy header's payloadType word): the
 * transport reverses every 16-bit unit after the phy header in mode 1 and
 * every 32-bit unit in mode 2; the conversions here arrange the bytes so
 * that, after that transport step, numeric fields are big-endian in modes 0
 * to 3, and leave them in host order in mode 4. The conversions are written
 * in terms of byte positions, so they hold on hosts of either byte order.
 *
 * The agent takes no lock. A tree is built once and then only read, so
 * translate and capsulate may run in several threads on different buffers.
 */
#ifndef KORA_COREDATA_ZENTPROTOCOLAGENT_H
#define KORA_COREDATA_ZENTPROTOCOLAGENT_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "DataCrossBar/CommPathTxRxArg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol id / sub-protocol id meaning "no id here": a dispatching root,
 * or the end of the header chain. */
#define ZENT_PROTOCOL_NO_ID        127
/* Command code meaning "no command: another sub-command header follows". */
#define ZENT_PROTOCOL_NO_COMMAND   0x7fff
#define ZENT_PROTOCOL_CMD_HEADER_BYTES    8
#define ZENT_PROTOCOL_SUBCMD_HEADER_BYTES 4

/* Byte-order modes. */
#define ZENT_BYTE_ORDER_BIG_ENDIAN      0
#define ZENT_BYTE_ORDER_SWAP16_LINK     1
#define ZENT_BYTE_ORDER_SWAP32_LINK     2
#define ZENT_BYTE_ORDER_BIG_ENDIAN_ALT  3
#define ZENT_BYTE_ORDER_HOST            4
#define ZENT_BYTE_ORDER_MAX             4

typedef struct ZENTProtocolAgent ZENTProtocolAgent;
typedef struct ZENTProtocolCommand ZENTProtocolCommand;

/* Message argument: {tag, data, length}. The tag is copied unchanged (0 in
 * the simulation data client). In memory its size follows the host's
 * pointer width; it never travels as such. */
typedef struct ProtocolMsgTxRxArg {
    int32_t tag;
    void   *data;     /* message bytes */
    int32_t length;   /* number of valid bytes */
} ProtocolMsgTxRxArg;

/* Wire layout of the command header (fields in host order only while a
 * message is being built or after headerToHost; never access a buffer
 * through this type, use the byte offsets). */
typedef struct ZENTProtocolCommandHeader {
    uint8_t  protocolId;     /* offset 0 */
    uint8_t  subProtocolId;  /* offset 1: 127 = code is a command */
    uint16_t code;           /* offset 2 */
    uint32_t length;         /* offset 4: whole message, this header included */
} ZENTProtocolCommandHeader;

typedef struct ZENTProtocolSubCommandHeader {
    uint8_t  reserved;       /* offset 0: written as 0 */
    uint8_t  subProtocolId;  /* offset 1: 127 ends the chain */
    uint16_t code;           /* offset 2 */
} ZENTProtocolSubCommandHeader;

/* Receive handler: decodes msg in place; -1 rejects the message. */
typedef int (*ZENTProtocolReceiveFunc)(ZENTProtocolCommand *command,
                                       ProtocolMsgTxRxArg *msg, int mode);
/* Action run on a decoded message, with the agent's owner. */
typedef int (*ZENTProtocolActionFunc)(ZENTProtocolCommand *command, void *owner,
                                      ProtocolMsgTxRxArg *msg);

typedef int (*ZENTProtocolCapsulateFunc)(ZENTProtocolAgent *agent, int subProtocolId,
                                         int code, uint8_t *buffer, int length,
                                         int *capacity, int mode);
typedef int (*ZENTProtocolTranslateFunc)(ZENTProtocolAgent *agent,
                                         ProtocolMsgTxRxArg *msg, int mode);
typedef int (*ZENTProtocolHeaderFunc)(ZENTProtocolAgent *agent, uint8_t *buffer,
                                      int length, int mode);

struct ZENTProtocolCommand {
    int32_t                 code;          /* 16-bit command code; 0x7fff = none */
    ZENTProtocolAgent      *agent;         /* agent holding this command */
    ZENTProtocolReceiveFunc receive;       /* mandatory */
    ZENTProtocolActionFunc  defaultAction; /* used when action is null */
    ZENTProtocolActionFunc  action;        /* set by an action table */
};

/* Element of a command action table. The code is read as a signed 16-bit
 * value; 0x7fff ends the table. */
typedef struct ProtocolCommandActionEntry {
    int32_t                code;
    ZENTProtocolActionFunc action;
} ProtocolCommandActionEntry;

struct ZENTProtocolAgent {
    uint8_t                   id;            /* 127: a root without an id of its own */
    ZENTSortedArray           subProtocols;  /* whole agents by value, by id */
    ZENTSortedArray           commands;      /* ZENTProtocolCommand by code */
    ZENTProtocolAgent        *parent;        /* null for a root */
    ZENTProtocolCapsulateFunc capsulate;
    ZENTProtocolTranslateFunc translate;
    ZENTProtocolHeaderFunc    headerToNetwork; /* null unless configured */
    ZENTProtocolHeaderFunc    headerToHost;    /* null unless configured */
    void                     *owner;         /* handed to every action */
};

typedef struct ZENTProtocolAgentConfig {
    uint8_t id;
    int32_t subProtocolCapacity;   /* negative: 8 */
    int32_t commandCapacity;       /* negative: 8 */
    void   *owner;
    uint8_t convertHeaders;        /* 1: install the header conversions */
} ZENTProtocolAgentConfig;

/* Byte-order conversions: 0, or -1 for a null pointer, a mode outside 0..4
 * or a bad length. Host to network and network to host are inverses. */
int protoFourBytesHostToNetwork(void *value, int mode);
int protoFourBytesNetworkToHost(void *value, int mode);
int protoMsgFourBytesHostToNetwork(void *region, int length, int mode);
int protoMsgFourBytesNetworkToHost(void *region, int length, int mode);
int protoTwoBytesHostToNetwork(void *value, int mode);
int protoTwoBytesNetworkToHost(void *value, int mode);
int protoMsgTwoBytesHostToNetwork(void *region, int length, int mode);
int protoMsgTwoBytesNetworkToHost(void *region, int length, int mode);
int protoCommandHeaderHostToNetwork(void *header, int mode);
int protoCommandHeaderNetworkToHost(void *header, int mode);
int protoSubCommandHeaderHostToNetwork(void *header, int mode);
int protoSubCommandHeaderNetworkToHost(void *header, int mode);

/* Agent set-up and queries. */
int initZENTProtocolAgent(ZENTProtocolAgent *agent, const ZENTProtocolAgentConfig *config);
int destroyZENTProtocolAgent(ZENTProtocolAgent *agent);
int addZENTProtocolAgentSubProtocol(ZENTProtocolAgent *agent, ZENTProtocolAgent *sub);
int addZENTProtocolAgentCommand(ZENTProtocolAgent *agent, const ZENTProtocolCommand *command);
/* A sub-protocol agent without sub-protocols of its own, unconverted
 * headers, holding the count commands of table: 0, or -1 with nothing left
 * allocated. */
int initZENTProtocolLeafAgent(ZENTProtocolAgent *agent, void *owner, uint8_t id,
                              int commandCapacity, const ZENTProtocolCommand *table, int count);
int initZENTProtocolCommand(ZENTProtocolCommand *command, int code, ZENTProtocolReceiveFunc receive);
int destroyZENTProtocolCommand(ZENTProtocolCommand *command);
ZENTProtocolAgent *getProtocolAgentSubProtocol(ZENTProtocolAgent *agent, int id);
int hasSubProtocol(ZENTProtocolAgent *agent, int id);
/* Follows a path of ids ending with 127: (sim, 2, 127) gives sub-protocol 2. */
ZENTProtocolAgent *findProtocolAgentSubProtocol(ZENTProtocolAgent *agent, int id, ...);
ZENTProtocolCommand *getProtocolAgentCommand(ZENTProtocolAgent *agent, int code);
int hasProtocolCommand(ZENTProtocolAgent *agent, int code);
int setProtocolAgentCommandAction(ZENTProtocolAgent *agent, int count,
                                  const ProtocolCommandActionEntry *table);
int resetProtocolAgentCommandAction(ZENTProtocolAgent *agent, ZENTProtocolActionFunc value);
int resetProtocolAgentAction(ZENTProtocolAgent *agent, ZENTProtocolActionFunc value);
int changeProtocolAgentParent(ZENTProtocolAgent *agent, ZENTProtocolAgent *address);
int sortProtocolAgentSubProtocol(const void *key, const void *element);
int sortProtocolAgentCommand(const void *key, const void *element);

/* Removes the 8-byte command header: the payload moves to offset 0. */
int ripProtocolMsgHeader(ProtocolMsgTxRxArg *msg);
/* 0 when the record has a data pointer, else -1. */
int showProtocolMsgTxRxArg(const ProtocolMsgTxRxArg *msg);
/* Hand a message between the transport's argument and the agents': the data
 * pointer and the length are copied; 0, or -1 when either pointer is null.
 * The tag is no socket address: a message handed to the transport carries
 * no destination (NULL), and a received one gets tag 0. */
int msgArgToCommPathTxRxArg(const ProtocolMsgTxRxArg *msg, CommPathTxRxArg *arg);
int commPathArgToMsgTxRxArg(const CommPathTxRxArg *arg, ProtocolMsgTxRxArg *msg);

/* Message operations (installed in every agent). */
int capsulateProtocolAgent(ZENTProtocolAgent *agent, int subProtocolId, int code,
                           uint8_t *buffer, int length, int *capacity, int mode);
int translateProtocolAgent(ZENTProtocolAgent *agent, ProtocolMsgTxRxArg *msg, int mode);
int headerToNetworkProtocolAgent(ZENTProtocolAgent *agent, uint8_t *buffer, int length, int mode);
int headerToHostProtocolAgent(ZENTProtocolAgent *agent, uint8_t *buffer, int length, int mode);

#ifdef __cplusplus
}
#endif

#endif
