/* TxRx agents: one per peer address of a node (a neighbouring node, or a
 * sub address, multicast group or own anycast group of the node itself).
 * An agent owns the tunnel into which the phy delivers what arrives on the
 * peer's paths, translates between the phy's local header and the flow
 * header, hands messages for this node to the flow control agent, forwards
 * the others along the routes, sends outgoing flow messages through the phy
 * and keeps the traffic statistics that refresh routes.
 *
 * The agent array holds the node's agents. An agent record found in the
 * array stays valid only while the caller holds the array lock
 * (lockDataXBarTxRxAgentArray): removal takes the agent out of every
 * lookup under that lock, then stops and destroys it outside it. Callers
 * that only want to send use sendToDataXBarTxRxArrayAgent, which looks up
 * and sends under the lock. Never join or stop agents while holding the
 * array lock: their threads take it to forward. */
#ifndef KORA_DATAXBAR_DATAXBARTXRXAGENT_H
#define KORA_DATAXBAR_DATAXBARTXRXAGENT_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommPathTxRxArg.h"
#include "DataCrossBar/CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

#define DATAXBAR_TXRX_AGENTS 128
#define DATAXBAR_TXRX_STAT_PERIOD_US 6000000
#define DATAXBAR_TXRX_CLEAN_PERIOD_US 2000000
#define DATAXBAR_TXRX_HEADER_SIZE 36   /* local header and flow header alike */
#define DATAXBAR_TXRX_SENDER_SIZE 6    /* IPv4 address and port after the header */
#define DATAXBAR_TXRX_MAX_MESSAGE 10238
/* Statistics entries an agent keeps at most (one per far address and
 * path); as many as the routing agent has routes. */
#define DATAXBAR_TXRX_STAT_MAX_ENTRIES 4096
#define DATAXBAR_TXRX_NO_AGENT (-2)    /* sendToDataXBarTxRxArrayAgent: no such agent */

/* Local message classes of the phy that carry flows. */
#define DATAXBAR_TXRX_LOCAL_DATA 0
#define DATAXBAR_TXRX_LOCAL_FLOW_CONTROL 3

/* The phy's local header of classes 0 and 3 (36 bytes, host order); with
 * hasSender 1 the IPv4 address (32-bit, at 36) and port (16-bit, at 40)
 * follow. */
typedef struct DataXBarLocalFlowHeader {
    int32_t messageClass;
    int32_t payloadType;
    int32_t pathIndex;
    uint8_t hasPhyHeader;
    uint8_t reserved0[3];
    int32_t route0;   /* sending node */
    int32_t route1;   /* receiving node */
    int32_t route2;   /* sender's flow id */
    int32_t route3;   /* receiver's flow id */
    int32_t hasSender;
} DataXBarLocalFlowHeader;

typedef struct DataXBarTxRxStatisticEntry {
    int32_t address;  /* the far node or address of the traffic */
    int32_t path;     /* phy slot */
    int32_t received;
    int32_t sent;
    struct timeval lastRefresh;
} DataXBarTxRxStatisticEntry;

typedef struct DataXBarTxRxAgent DataXBarTxRxAgent;
typedef int (*DataXBarTxRxMsgFunc)(DataXBarTxRxAgent *agent, int32_t direction,
                                   CommPathTxRxArg *message);
typedef int (*DataXBarTxRxForwardFunc)(DataXBarTxRxAgent *agent, CommPathTxRxArg *message);

struct DataXBarTxRxAgent {
    int32_t slot;
    int32_t ownId;
    int32_t peer;
    CommunicationDataTunnel tunnel;
    ZENTArray statistics;           /* DataXBarTxRxStatisticEntry, sorted (path, address) */
    pthread_mutex_t lock;           /* recursive; guards statistics */
    int32_t statPeriodUs;
    DataXBarTxRxAgent *self;
    DataXBarTxRxMsgFunc send;       /* sendToDataXBarTxRxAgent */
    DataXBarTxRxMsgFunc recv;       /* recvFromDataXBarTxRxAgent */
    DataXBarTxRxForwardFunc forward; /* forwardByDataXBarTxRxAgent */
    ZENTThreadEntry threadFunc;     /* replaces both thread bodies; argument: agent */
    pthread_t sendThread, recvThread;
    uint8_t running;                /* atomic access */
    struct ZENTDataXBar *node;
    /* Internal: set under the array lock once the agent left the lookups. */
    int32_t retired;
    int32_t initialised;
};

typedef struct DataXBarTxRxAgentInit {
    int32_t ownId;
    int32_t peer;
    struct ZENTDataXBar *node;
} DataXBarTxRxAgentInit;

/* Key record of the array: {slot, ownId, peer}. */
typedef struct DataXBarTxRxAgentIDInfo {
    int32_t slot;
    int32_t ownId;
    int32_t peer;
} DataXBarTxRxAgentIDInfo;

typedef struct DataXBarTxRxAgentArray DataXBarTxRxAgentArray;
struct DataXBarTxRxAgentArray {
    ZENTResourceArray agents;       /* DataXBarTxRxAgent slots */
    pthread_mutex_t lock;           /* recursive; installed as the lock of agents */
    pthread_t thread;
    int32_t running;                /* atomic access */
    void *(*run)(void *array);      /* runDataXBarTxRxAgentArray */
    ZENTCondMutexPair wake;         /* cuts the clean thread's sleep short on stop */
    int32_t started;
};

int sortDataXBarTxRxStatisticEntryKey(const void *key, const void *element);
int sortDataXBarTxRxAgentIDInfoKey(const void *key, const void *element);

int initDataXBarTxRxAgent(DataXBarTxRxAgent *agent, const DataXBarTxRxAgentInit *init);
int destroyDataXBarTxRxAgent(DataXBarTxRxAgent *agent);
int startDataXBarTxRxAgent(DataXBarTxRxAgent *agent);
int stopDataXBarTxRxAgent(DataXBarTxRxAgent *agent);
int sendToDataXBarTxRxAgent(DataXBarTxRxAgent *agent, int32_t direction, CommPathTxRxArg *message);
/* message->address, when set, receives the sender address of an anycast
 * reply (direction 1). */
int recvFromDataXBarTxRxAgent(DataXBarTxRxAgent *agent, int32_t direction,
                              CommPathTxRxArg *message);
int forwardByDataXBarTxRxAgent(DataXBarTxRxAgent *agent, CommPathTxRxArg *message);
int updateDataXBarTxRxStatistics(DataXBarTxRxAgent *agent, const void *localHeader,
                                 int32_t direction);
CommunicationDataTunnel *getDataXBarTxRxAgentDataTunnel(DataXBarTxRxAgent *agent);
void *runDataXBarTxRxAgentRecv(void *agent);
void *runDataXBarTxRxAgentSend(void *agent);
/* One pass of each thread body: 1 when a message was handled, 0 when none
 * came, -1 on failure. */
int stepDataXBarTxRxAgentRecv(DataXBarTxRxAgent *agent);
int stepDataXBarTxRxAgentSend(DataXBarTxRxAgent *agent);

/* Translation of the 36-byte header in place, both ways. Local -> flow:
 * classes 0 / 3 become 1 / 0 (others: -1). Flow -> local: classes 1 / 0
 * become 0 / 3. 0 or -1. */
int translateDataXBarLocalToFlowHeader(void *header);
int translateDataXBarFlowToLocalHeader(void *header);
/* The receive translation of one message taken from direction 0 (length
 * bytes of a buffer of size bytes): checks, counts, fixes the addressing
 * by the peer and turns the local header into the flow header. The new
 * length, or -1. */
int acceptDataXBarTxRxIncoming(DataXBarTxRxAgent *agent, void *buffer, int32_t length);

int initDataXBarTRAgentArray(DataXBarTxRxAgentArray *array);
int destroyDataXBarTRAgentArray(DataXBarTxRxAgentArray *array);
int startDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array);
int stopDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array);
void *runDataXBarTxRxAgentArray(void *array);
int cleanDataXBarTRAgentArray(DataXBarTxRxAgentArray *array);
/* Takes the array lock (recursive); see above. */
int lockDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array);
int unlockDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array);
DataXBarTxRxAgent *createDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId,
                                                int32_t peer);
int locateDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId, int32_t peer);
/* Valid while the caller holds the array lock; NULL for a retired agent. */
DataXBarTxRxAgent *getDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t slot);
/* Retires the agent under the lock, then stops, destroys and releases it
 * outside the lock. The caller must not hold the array lock. */
int delDataXBarArrayTxRxAgent(DataXBarTxRxAgentArray *array, int32_t slot);
/* Looks up (ownId, peer) and hands message to that agent's send
 * (direction 1) under the array lock: the send result, or
 * DATAXBAR_TXRX_NO_AGENT. */
int sendToDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId, int32_t peer,
                                 CommPathTxRxArg *message);
/* 0 when both values are non-zero, else -1. */
int selDataXBarFlowPath(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif

#endif
