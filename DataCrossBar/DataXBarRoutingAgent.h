/*
 * Routing agent of a data cross bar node: the neighbour table (nodes heard
 * directly, the paths that reach them and the daemon information they
 * advertise), the route table (destination, the neighbour to go through,
 * the path and the hop count), and the small distance-vector protocol that
 * fills them: self-claims, node lists and routing tables sent over the
 * phy's daemon paths, entries ageing out when nothing refreshes them.
 *
 * Path ids 0 .. 8 are the phy's daemon paths: routing messages travel on
 * them, they make neighbours but never routes, and this agent never closes
 * them. Data paths have ids above 8.
 *
 * Locks: routeLock guards the route table, neighborLock the neighbour
 * table. A thread that needs both takes routeLock first, always. Paths are
 * closed only after both locks are released.
 */
#ifndef KORA_DATAXBAR_DATAXBARROUTINGAGENT_H
#define KORA_DATAXBAR_DATAXBARROUTINGAGENT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTList.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZENTPhy ZENTPhy;

#define DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS 32
#define DATAXBAR_ROUTING_MAX_DAEMON_PATHS 8
#define DATAXBAR_ROUTING_DAEMON_COUNT 9      /* daemon numbers 0 .. 8 */
#define DATAXBAR_ROUTING_LAST_DAEMON_PATH 8  /* paths 0 .. 8 are daemon paths */
/* Ceilings of what routing messages may add: a new neighbour claimed by a
 * self-claim, a route offered by a node list or routing table. The node's
 * own neighbours (local addresses) and their direct routes are not held to
 * them. */
#define DATAXBAR_ROUTING_MAX_NEIGHBORS 1024
#define DATAXBAR_ROUTING_MAX_ROUTES 4096
#define DATAXBAR_ROUTING_NEIGHBOR_LIFE 6     /* ageing passes of a new neighbour */
#define DATAXBAR_ROUTING_ROUTE_LIFE 8        /* ageing passes of a route */
#define DATAXBAR_ROUTING_MSG_BUFFER 10240    /* every routing message buffer */
#define DATAXBAR_ROUTING_MSG_USABLE 10236    /* largest message put into the tunnel */
#define DATAXBAR_ROUTING_DAEMON_INFO_ROOM 10208

/* Local message: {messageClass 2, payloadType 2, pathIndex} then the body. */
#define DATAXBAR_ROUTING_MSG_CLASS 2
#define DATAXBAR_ROUTING_PAYLOAD_TYPE 2
#define DATAXBAR_ROUTING_HEADER_BYTES 12

/* Body types (the word at offset 12 of the local message). */
#define DATAXBAR_ROUTING_SELF_CLAIM 0
#define DATAXBAR_ROUTING_NODE_LIST 1
#define DATAXBAR_ROUTING_TABLE 3

/* Periods of the time thread, microseconds. */
#define DATAXBAR_ROUTING_LOOP_US 1000000
#define DATAXBAR_ROUTING_SELF_CLAIM_US 2000000
#define DATAXBAR_ROUTING_NODE_LIST_US 5000000
#define DATAXBAR_ROUTING_TABLE_US 10000000
#define DATAXBAR_ROUTING_AGING_US 2000000

/* A node id: non-zero, bit 31 and the low 16 bits clear (those bits make
 * sub addresses and groups of a node). */
#define DATAXBAR_IS_NODE_ID(id) ((id) != 0 && (((uint32_t)(id)) & 0x8000FFFFu) == 0)

/* One route. Also embedded in flows that use a fixed route. */
typedef struct DataXBarRoute {
    int32_t destination;
    int32_t via;      /* the neighbour the route goes through */
    int32_t path;     /* phy path slot, above 8 */
    int32_t hops;
    int32_t life;     /* remaining ageing passes */
    int32_t pathType; /* the phy's type of the path */
} DataXBarRoute;

/* One neighbour. daemonInfo holds one entry per daemon number 0 .. 8:
 * entries of daemons with an info size hold one record {daemon number,
 * size, IPv4 address, port} whose first word is -1 while empty; the others
 * have no bytes. */
typedef struct DataXBarNeighbor {
    int32_t id;
    int32_t type;
    int32_t life;
    int32_t lifeReset;
    int32_t reserved;
    ZENTList daemonInfo;
    int32_t pathCount;
    int32_t paths[DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS]; /* free slots -1 */
    /* The phy's generation of each path when it was added (0: a daemon
     * path or unknown): a slot the phy reaped and gave to another
     * connection is no longer this neighbour's, and is never closed for
     * it. */
    uint32_t pathGenerations[DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS];
} DataXBarNeighbor;

/* What getDataXBarAllNeighborDaemonInfo hands to its receiver: one
 * neighbour's record of one daemon, in host order. Receivers copy at least
 * sizeof(DataXBarDaemonInfoRecord) (24) bytes. */
typedef struct DataXBarDaemonInfoRecord {
    int32_t nodeId;
    int32_t pathType;     /* 4: TCP */
    int32_t task;         /* 0: server */
    uint32_t address;     /* IPv4, host order */
    int32_t daemonNumber;
    uint32_t port;
} DataXBarDaemonInfoRecord;

/* Receiver of getDataXBarAllNeighborDaemonInfo: callback(receiver, -1,
 * record, sizeof(DataXBarDaemonInfoRecord)) once per record. */
typedef struct DataXBarDaemonInfoReceiver DataXBarDaemonInfoReceiver;
struct DataXBarDaemonInfoReceiver {
    int (*callback)(DataXBarDaemonInfoReceiver *receiver, int32_t index, const void *record,
                    int32_t size);
    void *context;
};

typedef struct DataXBarRoutingAgentConfig {
    int32_t ownId;
    int32_t ownType;
    ZENTPhy *phy;
    int32_t neighborCapacity;
    int32_t routeCapacity;
    int32_t tunnelQueueBytes;
    int32_t tunnelQueueEntries;
} DataXBarRoutingAgentConfig;

typedef struct DataXBarRoutingAgent {
    int32_t ownId;
    int32_t ownType;
    ZENTSortedArray neighbors;   /* DataXBarNeighbor by id */
    DataLock neighborLock;       /* guards neighbors */
    ZENTSortedArray routes;      /* DataXBarRoute by (destination, hops, path) */
    DataLock routeLock;          /* guards routes; taken before neighborLock */
    CommunicationDataTunnel tunnel; /* 0: received messages, 1: messages to send */
    ZENTArray daemonPaths;       /* int32_t path ids, at most 8 */
    struct timeval selfClaimTime;
    struct timeval nodeListTime;
    struct timeval tableTime;
    struct timeval agingTime;
    ZENTThreadEntry threadBody;  /* when set, the body of all three threads */
    pthread_t inThread;
    pthread_t outThread;
    pthread_t timeThread;
    int32_t running;             /* 1 while the agent runs (atomic access) */
    ZENTPhy *phy;
    pthread_mutex_t daemonPathLock; /* guards daemonPaths */
    ZENTCondMutexPair timePair;     /* the time thread sleeps on it; stop cuts the sleep */
    int32_t locksMade;              /* set-up progress, so destroy frees only what exists */
} DataXBarRoutingAgent;

/* ---- Life cycle ------------------------------------------------------- */

int initDataXBarRoutingAgent(DataXBarRoutingAgent *agent, const DataXBarRoutingAgentConfig *config);
int startDataXBarRoutingAgent(DataXBarRoutingAgent *agent, void *ignored);
int stopDataXBarRoutingAgent(DataXBarRoutingAgent *agent, void *ignored);
int destroyDataXBarRoutingAgent(DataXBarRoutingAgent *agent);
/* The tunnel whose direction 0 takes the routing messages received on the
 * daemon path, or NULL for a negative path, a null agent or a full list. */
CommunicationDataTunnel *registerDataXBarRoutingAgentPath(DataXBarRoutingAgent *agent,
                                                          int32_t path);

/* ---- Neighbours ------------------------------------------------------- */

/* 1 new neighbour, 2 new path of a known one, 0 nothing new, -1 failure. */
int addDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id, int32_t type, int32_t path);
int delDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id);
int hasDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id);
/* 1 / 0, 255 for a null agent. */
int hasDataXBarNeighborPath(DataXBarRoutingAgent *agent, int32_t id, int32_t path);
int isNeighborPath(const DataXBarNeighbor *neighbor, int32_t path);
/* Pointer into the table: valid only while the caller holds neighborLock. */
DataXBarNeighbor *findDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id);
int locateDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id, int *index);
int getDataXBarNeighborType(DataXBarRoutingAgent *agent, int32_t id);
int setDataXBarNeighborLife(DataXBarRoutingAgent *agent, int32_t id, int32_t lifetimeUs);

/* ---- Daemon information ----------------------------------------------- */

int updateDataXBarNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t id, int32_t count,
                                     const void *records, int32_t bytes);
/* length: in the room of out, out the entry's size. */
int getDataXBarNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t id, int32_t daemon,
                                  void *out, int32_t *length);
int getDataXBarAllNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t daemon,
                                     DataXBarDaemonInfoReceiver *receiver);

/* ---- Routes ----------------------------------------------------------- */

int addDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *route);
int delDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *route);
int findDataXBarRoute(DataXBarRoutingAgent *agent, int32_t destination, DataXBarRoute *route);
/* Initialises array (capacity 9, growth 4, DataXBarRoute elements) with
 * every route to destination; their number, 0 when none (array deleted). */
int findDataXBarRouteList(DataXBarRoutingAgent *agent, int32_t destination, ZENTArray *array);
int verifyDataXBarRoute(DataXBarRoutingAgent *agent, int32_t destination, int32_t pathType,
                        DataXBarRoute *route);
int locateDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *key, int *index);
int locateDataXBarRouteDestination(DataXBarRoutingAgent *agent, int32_t destination, int after);
int locateDataXBarRoutePath(DataXBarRoutingAgent *agent, int32_t destination, int32_t path);
/* event: {node, ignored, path}. 1 refreshed, 0 no path or no route, -1
 * when the route's neighbour is gone. */
int refreshDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *event);

/* ---- Messages and steps ----------------------------------------------- */

/* A routing body starting at the type word, received on path. 0. */
int actDataXBarRoutingAgent(DataXBarRoutingAgent *agent, int32_t path, const void *body,
                            int32_t bytes);
int actRoutingNodeinfo(void);
/* One whole local routing message as the in thread gets it. 0, or -1 when
 * it was dropped. */
int handleDataXBarRoutingMessage(DataXBarRoutingAgent *agent, const void *message,
                                 int32_t length);

/* One step of each thread and one ageing pass; the threads call these. */
int processDataXBarRoutingIncoming(DataXBarRoutingAgent *agent);
int processDataXBarRoutingOutgoing(DataXBarRoutingAgent *agent);
/* Queues what is due (self-claim, node list, routing table) and ages when
 * due; the time thread calls it once a second. */
int processDataXBarRoutingPeriodic(DataXBarRoutingAgent *agent);
int ageDataXBarRoutingAgent(DataXBarRoutingAgent *agent);
/* Queue one message for the out thread: 1 queued, 0 nothing to send, -1. */
int queueDataXBarSelfClaim(DataXBarRoutingAgent *agent);
int queueDataXBarNodeList(DataXBarRoutingAgent *agent);
int queueDataXBarRoutingTable(DataXBarRoutingAgent *agent);

void *runDataXBarRoutingAgentIn(void *agent);
void *runDataXBarRoutingAgentOut(void *agent);
void *runDataXBarRoutingAgentTime(void *agent);

/* ---- Walks and comparators -------------------------------------------- */

int describeDataXBarRoutingAgentNeighborInfo(DataXBarRoutingAgent *agent);
int describeDataXBarRoutingAgentRouteInfo(DataXBarRoutingAgent *agent);
DataXBarRoute *describeDataXBarRouteInfo(DataXBarRoute *route);

int sortDataXBarNeighborKey(const void *key, const void *element);   /* id */
int sortDataXBarRouteKey(const void *key, const void *element);      /* destination, hops, path */
int locateDataXBarRouteKey(const void *key, const void *element);    /* destination, via */
int refreshDataXBarRouteKey(const void *key, const void *element);   /* destination, path */

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(DataXBarRoute) == 24, "route record");
static_assert(sizeof(DataXBarDaemonInfoRecord) == 24, "daemon info record");
static_assert(offsetof(DataXBarDaemonInfoRecord, address) == 12, "address at 12");
static_assert(offsetof(DataXBarDaemonInfoRecord, daemonNumber) == 16, "daemon at 16");
static_assert(offsetof(DataXBarDaemonInfoRecord, port) == 20, "port at 20");
#else
_Static_assert(sizeof(DataXBarRoute) == 24, "route record");
_Static_assert(sizeof(DataXBarDaemonInfoRecord) == 24, "daemon info record");
#endif

#endif
