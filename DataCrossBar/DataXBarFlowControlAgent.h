/* Flow control agent of a data cross bar node: the node's flows and the
 * connections they belong to (one per pair of nodes), their negotiation
 * with the far node, alive acknowledges, ageing and removal, and the move
 * of flow messages between local users (16-byte prefix form) and the TxRx
 * agents (36-byte flow header form).
 *
 * In memory every header word is host order, sender and destination IPv4
 * addresses and ports included; only the wire is big-endian.
 *
 * Locks: agentLock (recursive) guards connections and flows, the
 * negotiating lock (recursive) the negotiating table. Whoever needs both
 * takes agentLock first. Each flow's uplinkLock (read-write) guards its
 * uplink binding and is taken after agentLock, never before it. */
#ifndef KORA_DATAXBAR_DATAXBARFLOWCONTROLAGENT_H
#define KORA_DATAXBAR_DATAXBARFLOWCONTROLAGENT_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommPathTxRxArg.h"
#include "DataCrossBar/CommunicationDataTunnel.h"
#include "DataCrossBar/DataXBarRoutingAgent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

/* Message forms. */
#define DATAXBAR_FLOW_PREFIX_SIZE 16     /* flow id, user word, header flag, class */
#define DATAXBAR_FLOW_HEADER_SIZE 36
#define DATAXBAR_FLOW_HEADER_GROWTH 20   /* header size - prefix size */
#define DATAXBAR_FLOW_ADDRESS_SIZE 6     /* IPv4 address (4) and port (2) */
#define DATAXBAR_FC_BUFFER_SIZE 10240    /* every message buffer of the agent */
#define DATAXBAR_FC_MAX_MESSAGE 10238    /* largest message it takes or queues */

#define DATAXBAR_FLOW_CLASS_CONTROL 0
#define DATAXBAR_FLOW_CLASS_DATA 1
#define DATAXBAR_FLOW_CONTROL_USER_WORD 2

/* Flag bits, set and read as policies. */
#define DATAXBAR_FLOW_POLICY_HEADER 1    /* header flag; alive acks identify the flow */
#define DATAXBAR_FLOW_POLICY_KEEP 2      /* ageing counts only while sending fails */
#define DATAXBAR_FLOW_POLICY_ROUTE 4     /* the flow keeps its own fixed route */
#define DATAXBAR_FLOW_POLICY_SERVICE 8   /* the flow asks the far node for a service */
#define DATAXBAR_FLOW_POLICY_IDENTIFY 16 /* alive acks identify even without remote id */

#define DATAXBAR_FLOW_DEFAULT_SERVICE 2
#define DATAXBAR_FLOW_LIFE 8
#define DATAXBAR_FLOW_WAIT_US 5000000      /* negotiation limit */
#define DATAXBAR_FLOW_ALIVE_PERIOD_US 5000000
#define DATAXBAR_FLOW_TIME_STEP_US 120000
#define DATAXBAR_FLOW_WAIT_FAILED 110      /* waitOnDataXBarFlow's failure */

/* Negotiation states and pair marks. */
#define DATAXBAR_FLOW_STATE_CREATED 0
#define DATAXBAR_FLOW_STATE_REQUEST 1      /* opener: send the flow request */
#define DATAXBAR_FLOW_STATE_REQUESTED 3    /* opener: waiting for the confirm */
#define DATAXBAR_FLOW_STATE_CONFIRM 4      /* responder: send the confirm */
#define DATAXBAR_FLOW_STATE_CONFIRMED 5    /* responder: confirm sent, ready */
#define DATAXBAR_FLOW_STATE_RECEIVED 6     /* opener: confirm received */
#define DATAXBAR_FLOW_STATE_ACCEPTED 7     /* opener: ready */
#define DATAXBAR_FLOW_STATE_FAILED 8
#define DATAXBAR_FLOW_MARK_CONFIRMED 6
#define DATAXBAR_FLOW_MARK_FAILED 8

/* Control payload types and sizes (type word included). */
#define DATAXBAR_FLOW_CTRL_REQUEST 0
#define DATAXBAR_FLOW_CTRL_CONFIRM 1
#define DATAXBAR_FLOW_CTRL_REMOVAL 2
#define DATAXBAR_FLOW_CTRL_ALIVE 3
#define DATAXBAR_FLOW_CTRL_TYPES 4
#define DATAXBAR_FLOW_CTRL_SHORT_SIZE 20   /* request, removal, alive */
#define DATAXBAR_FLOW_CTRL_CONFIRM_SIZE 28

#define DATAXBAR_FLOW_NEGOTIATING_RECORDS 128

/* The 16-byte prefix a local user sees in front of the payload. With
 * headerFlag 1 on a received message the sender's IPv4 address (32-bit)
 * and port (16-bit) follow at bytes 16 and 20, host order. */
typedef struct DataXBarFlowPrefix {
    int32_t flowId;
    int32_t userWord;
    int32_t headerFlag;   /* low byte */
    int32_t messageClass; /* 1 data, 0 control */
} DataXBarFlowPrefix;

/* The 36-byte flow header between this agent and the TxRx agents. With
 * hasDestination 1 the IPv4 address (32-bit) and port (16-bit) follow at
 * bytes 36 and 40. */
typedef struct DataXBarFlowHeader {
    int32_t messageClass;
    int32_t path;        /* -1 when built; the route's path on the way out */
    uint8_t headerFlag;
    uint8_t reserved0[3];
    int32_t localId;     /* sending node (connection's localId) */
    int32_t remoteId;    /* receiving node */
    int32_t flowId;      /* sender's flow id */
    int32_t remoteFlowId; /* receiver's flow id */
    int32_t userWord;
    uint8_t hasDestination;
    uint8_t reserved1[3];
} DataXBarFlowHeader;

typedef struct DataXBarConnection {
    int32_t index;       /* resource id */
    int32_t localId;
    int32_t remoteId;
    ZENTSortedArray flowIds; /* 32-bit flow ids */
} DataXBarConnection;

/* Key record of a connection: the first three words of the record. */
typedef struct DataXBarConnectionKey {
    int32_t index;
    int32_t localId;
    int32_t remoteId;
} DataXBarConnectionKey;

typedef struct DataXBarConnectionInit {
    int32_t index;
    int32_t localId;
    int32_t remoteId;
    int32_t capacity;    /* flow list; 0 or less: 32 */
    int32_t growth;      /* 0 or less: none */
} DataXBarConnectionInit;

typedef struct DataXBarFlow DataXBarFlow;
typedef int (*DataXBarFlowMsgFunc)(DataXBarFlow *flow, int32_t direction, CommPathTxRxArg *message);

/* What a flow hands its data messages to. */
typedef struct DataXBarFlowUplink {
    int32_t uplinkId;
    CommunicationDataTunnel *tunnel;
} DataXBarFlowUplink;

struct DataXBarFlow {
    int32_t flags;
    DataXBarRoute route;       /* used with bit 2 */
    int32_t serviceId;
    int32_t flowId;
    int32_t connection;
    int32_t remoteFlowId;      /* -1 until known */
    int32_t localEndpoint;
    int32_t remoteEndpoint;
    DataXBarFlowMsgFunc receive; /* recvFromDataFlow */
    DataXBarFlowMsgFunc send;    /* sendToDataFlow */
    int32_t uplinkId;
    CommunicationDataTunnel *uplink;
    DataLock uplinkLock;
    int32_t ready;
    int32_t life;
    int32_t sendFailures;
    int32_t reserved;
    /* Handle of the node service bound to the flow, -1 when none. Kept
     * apart from uplinkId so that unbinding the uplink does not lose the
     * service that must still be declined. */
    int32_t serviceHandle;
    /* Set when the flow was removed while a caller still used it; the last
     * user releases the record. */
    int32_t users;
    int32_t dying;
    /* Distinguishes successive flows of one reused id. */
    uint32_t serial;
};

/* Key record of a flow: {flow id (resource id), connection}. */
typedef struct DataXBarFlowKey {
    int32_t flowId;
    int32_t connection;
} DataXBarFlowKey;

typedef struct DataXBarFlowInit {
    int32_t flowId;
    int32_t connection;
    int32_t remoteFlowId;
    int32_t localEndpoint;
    int32_t remoteEndpoint;
} DataXBarFlowInit;

typedef struct DataXBarNegotiatingFlow {
    int32_t id;          /* resource id (key word 0) */
    int32_t flowId;      /* -1 when free */
    ZENTCondMutexPair pair;
    int32_t state;
    struct timeval stateTime;
    /* Internal: openers waiting on pair; a record removed while one waits
     * leaves the lookups (gone) and is released by the last waiter. */
    int32_t waiters;
    int32_t gone;
} DataXBarNegotiatingFlow;

typedef struct DataXBarNegotiatingFlowKey {
    int32_t id;
    int32_t flowId;
} DataXBarNegotiatingFlowKey;

typedef struct DataXBarFlowControlAgentConfig {
    int32_t ownId;
    int32_t initialConnections; /* below 1: 32 */
    int32_t connectionGrowth;   /* negative: none */
    int32_t maxConnections;     /* below 1: 32 */
    int32_t maxFlows;           /* below 1: 1024 */
    struct ZENTDataXBar *node;
} DataXBarFlowControlAgentConfig;

typedef struct DataXBarFlowControlAgent DataXBarFlowControlAgent;
/* Replaces the hand-over of routed messages (header form, path word set)
 * to the TxRx agent of the route's via neighbour: > 0 sent, 0 no agent,
 * -1 failure. */
typedef int (*DataXBarFlowTransmitFunc)(void *context, const DataXBarRoute *route,
                                        CommPathTxRxArg *message);
/* Replaces the node's route choice: 0 and *route filled, or -1. */
typedef int (*DataXBarFlowRouteFunc)(void *context, int32_t destination, DataXBarRoute *route);
typedef int (*DataXBarFlowControlMsgFunc)(DataXBarFlowControlAgent *agent, int32_t direction,
                                          CommPathTxRxArg *message);

struct DataXBarFlowControlAgent {
    int32_t ownId;
    ZENTResourceArray connections;
    pthread_mutex_t agentLock;
    ZENTResourceArray flows;
    struct timeval aliveTime;
    CommunicationDataTunnel tunnel;
    ZENTResourceArray negotiating;
    pthread_mutex_t negotiatingLock; /* installed as the lock of negotiating */
    ZENTThreadEntry threadBody;      /* replaces the three thread bodies; argument: agent */
    pthread_t inThread, outThread, timeThread;
    DataXBarFlowControlMsgFunc send;    /* sendToDataXBarFlowControlAgent */
    DataXBarFlowControlMsgFunc receive; /* recvFromDataXBarFlowControlAgent */
    int32_t running;                 /* 1 while the agent runs; atomic access */
    struct ZENTDataXBar *node;
    /* Internal. */
    int32_t started;                 /* threads were started */
    uint32_t nextSerial;
    ZENTCondMutexPair timePair;      /* cuts the time thread's sleep short on stop */
    /* Optional replacements of routing and delivery (NULL: the node's
     * routing agent and TxRx agents). */
    DataXBarFlowRouteFunc route;
    DataXBarFlowTransmitFunc transmit;
    void *deliveryContext;
};

/* Comparators: (localId, remoteId); (connection, flow id); flow id; flow id. */
int sortDataXBarConnectionKey(const void *key, const void *element);
int sortDataXBarFlowKey(const void *key, const void *element);
int sortDataXBarFlowIDKey(const void *key, const void *element);
int sortDataXBarNegotiatingFlowKey(const void *key, const void *element);

/* Life cycle. */
int initDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent,
                                 const DataXBarFlowControlAgentConfig *config);
int startDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, void *ignored);
int stopDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, void *ignored);
int destroyDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent);

/* Connections. The records returned stay valid while the caller holds
 * agentLock (lockDataXBarFlowControlAgent). */
int addDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId);
int delDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId);
DataXBarConnection *findDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId,
                                           int32_t remoteId);
DataXBarConnection *getDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t index);
int initDataXBarConnection(DataXBarConnection *connection, const DataXBarConnectionInit *init);
int destroyDataXBarConnection(DataXBarConnection *connection);

int lockDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent);
int unlockDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent);

/* Flows. */
int addDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t remoteId, int32_t localEndpoint,
                    int32_t remoteEndpoint);
/* Removes the flow and its negotiating record; a bound service is declined
 * (outside the agent's locks). 0, the decline result, or -1. */
int delDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId);
/* Without a bound service: a removal request when the remote flow id is
 * known, then the removal. With one: the node declines the service, and the
 * flow is removed unless the decline already did it. */
int terminateDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId);
/* The flow record, valid while the caller holds agentLock; NULL when the
 * flow is unknown or being removed. */
DataXBarFlow *getDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId);
int initDataXBarFlow(DataXBarFlow *flow, const DataXBarFlowInit *init);
int destroyDataXBarFlow(DataXBarFlow *flow);
int setDataXBarFlowRemoteEnd(DataXBarFlow *flow, int32_t remoteFlowId, int32_t remoteEndpoint);
int setDataXBarFlowDestination(DataXBarFlowControlAgent *agent, int32_t flowId,
                               int32_t remoteFlowId, int32_t remoteEndpoint);
/* uplink NULL unbinds (uplinkId -1). Waits for a reader of the old uplink
 * to return; holds no agent lock meanwhile. 0 or -1. */
int setDataXBarFlowUplink(DataXBarFlowControlAgent *agent, int32_t flowId,
                          const DataXBarFlowUplink *uplink);
int setDataXBarFlowServiceHandle(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t handle);
/* The bound service handle, -1 when none or for an unknown flow. */
int getDataXBarFlowServiceHandle(DataXBarFlowControlAgent *agent, int32_t flowId);
int getDataXBarFlowRemoteXBarID(DataXBarFlowControlAgent *agent, int32_t flowId);
/* Remote flow id, -1 when unknown (or for an unknown flow). */
int getDataXBarFlowRemoteFlowID(DataXBarFlowControlAgent *agent, int32_t flowId);
/* 1 when ready, 0 when not, -1 for an unknown flow. */
int isDataXBarFlowReady(DataXBarFlowControlAgent *agent, int32_t flowId);
int setDataXBarFlowPolicy(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t policy,
                          const void *value);
int getDataXBarFlowPolicy(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t policy,
                          void *out, int32_t length);
int selDataXBarFlowRoute(DataXBarFlowControlAgent *agent, int32_t flowId, DataXBarRoute *route);

/* Message entry points. */
int sendToDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, int32_t direction,
                                   CommPathTxRxArg *message);
int recvFromDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, int32_t direction,
                                     CommPathTxRxArg *message);
int sendToDataXBarFlowControlAgentFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                       int32_t direction, CommPathTxRxArg *message);
int recvFromDataXBarFlowControlAgentFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                         int32_t direction, CommPathTxRxArg *message);
int sendToDataFlow(DataXBarFlow *flow, int32_t direction, CommPathTxRxArg *message);
int recvFromDataFlow(DataXBarFlow *flow, int32_t direction, CommPathTxRxArg *message);

/* Translation in place. Header -> prefix: the length must cover the header
 * (and the address when flagged); returns the new length (length - 20).
 * Prefix -> header: out must hold the result (outSize bytes); with address
 * the 6 address bytes are inserted and the destination flag set. Returns
 * the header-form length, or -1. */
int translateDataXBarFlowHeaderToPrefix(void *buffer, int32_t length);
int buildDataXBarFlowHeader(const DataXBarFlow *flow, const DataXBarConnection *connection,
                            const void *prefixMessage, int32_t length,
                            const struct sockaddr_in *address, void *out, int32_t outSize);

/* Negotiating records. */
int initDataXBarNegotiatingFlow(DataXBarNegotiatingFlow *record);
int destroyDataXBarNegotiatingFlow(DataXBarNegotiatingFlow *record);
/* Resource id of the flow's record, or -1 (then *insertAt, when given, is
 * the insertion index in the key index). */
int locateDataXBarNegotiatingFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                  int32_t *insertAt);
int delDataXBarNegotiatingFlow(DataXBarFlowControlAgent *agent, int32_t flowId);
int updateDataXBarFlowState(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t state);
/* The record's state, or -1 without a record. */
int getDataXBarFlowState(DataXBarFlowControlAgent *agent, int32_t flowId);
int waitOnDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId);

/* Control messages for one flow. */
int sendDataXBarFlowControlFlowReq(DataXBarFlowControlAgent *agent, int32_t flowId);
int sendDataXBarFlowControlReqConfirm(DataXBarFlowControlAgent *agent, int32_t flowId);
int sendDataXBarFlowControlFlowRemovalReq(DataXBarFlowControlAgent *agent, int32_t flowId);
int sendDataXBarFlowControlFlowAliveAck(DataXBarFlowControlAgent *agent, int32_t flowId);

/* Who sent a control message, from its flow header: the sending node
 * (header localId) and the receiving node (header remoteId). */
typedef struct DataXBarFlowCtrlOrigin {
    int32_t senderId;
    int32_t receiverId;
} DataXBarFlowCtrlOrigin;

/* Actions on a received control payload (type word first, length bytes).
 * flowId is word 0 of the prefix. */
typedef int (*DataXBarFlowCtrlAction)(DataXBarFlowControlAgent *agent, int32_t flowId,
                                      const DataXBarFlowCtrlOrigin *origin, const void *payload,
                                      int32_t length);
extern const DataXBarFlowCtrlAction zent_fc_agent_actions[DATAXBAR_FLOW_CTRL_TYPES];
int actNegotiatingFlowGetReq(DataXBarFlowControlAgent *agent, int32_t flowId,
                             const DataXBarFlowCtrlOrigin *origin, const void *payload,
                             int32_t length);
int actNegotiatingFlowGetReqConfirm(DataXBarFlowControlAgent *agent, int32_t flowId,
                                    const DataXBarFlowCtrlOrigin *origin, const void *payload,
                                    int32_t length);
int actFlowGetRemovalReq(DataXBarFlowControlAgent *agent, int32_t flowId,
                         const DataXBarFlowCtrlOrigin *origin, const void *payload,
                         int32_t length);
int actFlowGetAliveAck(DataXBarFlowControlAgent *agent, int32_t flowId,
                       const DataXBarFlowCtrlOrigin *origin, const void *payload, int32_t length);

/* Thread steps. processFlowControlCtrlMessage handles one message of
 * direction 0 in header form (length bytes); the in thread's step takes
 * one and calls it. */
int processFlowControlCtrlMessage(DataXBarFlowControlAgent *agent, void *message, int32_t length);
int processFlowControlCtrlInfo(DataXBarFlowControlAgent *agent);
int processFlowControlOutgoingInfo(DataXBarFlowControlAgent *agent);
int processFlowControlPeriodicInfo(DataXBarFlowControlAgent *agent);
/* The negotiation step of the periodic pass alone (step 1). */
int processDataXBarFlowNegotiation(DataXBarFlowControlAgent *agent);
int processDataXBarFlowAliveAcknowledge(DataXBarFlowControlAgent *agent);
int processDataXBarFlowTTL(DataXBarFlowControlAgent *agent);

#ifdef __cplusplus
}
#endif

#endif
