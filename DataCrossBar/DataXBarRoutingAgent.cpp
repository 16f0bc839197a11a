// Routing agent: neighbour and route tables, the self-claim / node list /
// routing table protocol over the daemon paths, and the ageing of both
// tables.
//
// Invariants:
//  - routes holds only routes on data paths (above 8) to other nodes, each
//    through a neighbour that listed the route's path when it was added.
//  - Both tables are sorted arrays without their own lock: routeLock and
//    neighborLock guard them; routeLock is always taken first.
//  - The phy is never called to close a path while either lock is held:
//    paths to close are collected and closed after the locks are released.

#include "DataCrossBar/DataXBarRoutingAgent.h"

#include <string.h>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTRandom.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

const char kSource[] = "DataCrossBar/DataXBarRoutingAgent";

// Set-up progress bits in locksMade.
enum : int32_t {
    kMadeNeighborLock = 1 << 0,
    kMadeRouteLock = 1 << 1,
    kMadeTunnel = 1 << 2,
    kMadeNeighbors = 1 << 3,
    kMadeRoutes = 1 << 4,
    kMadeDaemonPaths = 1 << 5,
    kMadeDaemonPathLock = 1 << 6,
    kMadeTimePair = 1 << 7,
};

// Byte offsets of a routing body (the local message without its 12-byte
// header): type, sender, then the type's own words.
const int32_t kBodyType = 0;
const int32_t kBodySender = 4;
const int32_t kBodyWord2 = 8;         // self-claim: type word; lists: n
const int32_t kBodyWord3 = 12;        // self-claim: record count; lists: first item
const int32_t kSelfClaimRecords = 16; // self-claim: daemon-info records
const int32_t kListItems = 12;

// Most data paths one ageing pass can close: every slot above the daemons',
// each possibly under a stale generation as well.
const int kMaxClose = 2 * ZENT_PHY_MAX_PATHS;

int32_t loadRunning(const DataXBarRoutingAgent *agent) {
    return __atomic_load_n(&agent->running, __ATOMIC_ACQUIRE);
}

int32_t wordAt(const uint8_t *p, int32_t offset) {
    int32_t v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

void putWord(uint8_t *p, int32_t offset, int32_t v) { memcpy(p + offset, &v, sizeof v); }

// The node's own id, or one of its sub addresses or groups (the same node
// bits, bit 31 and the low 16 bits aside).
bool isOwnAddress(const DataXBarRoutingAgent *agent, int32_t address) {
    const uint32_t kNodeBits = 0x7FFF0000u;
    return address == agent->ownId ||
           (static_cast<uint32_t>(address) & kNodeBits) == (static_cast<uint32_t>(agent->ownId) & kNodeBits);
}

int compareInt(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

struct WriteLock {
    explicit WriteLock(DataLock *l) : lock(l) { lockForWrite(lock); }
    ~WriteLock() { unlockFromWrite(lock); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    DataLock *lock;
};

struct ReadLock {
    explicit ReadLock(DataLock *l) : lock(l) { lockForRead(lock); }
    ~ReadLock() { unlockFromRead(lock); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
    DataLock *lock;
};

// Data paths to close once the locks are released; each connection at
// most once, and only while its slot still holds it. One slot may come
// with two generations (a stale one and the connection there now): both
// are kept, the stale one closes nothing.
struct PathsToClose {
    int32_t paths[kMaxClose];
    uint32_t generations[kMaxClose];
    int count = 0;

    void add(int32_t path, uint32_t generation) {
        if (path <= DATAXBAR_ROUTING_LAST_DAEMON_PATH) return;
        for (int i = 0; i < count; ++i)
            if (paths[i] == path && generations[i] == generation) return;
        if (count < kMaxClose) {
            paths[count] = path;
            generations[count++] = generation;
        }
    }
    void closeAll(ZENTPhy *phy) {
        for (int i = 0; i < count; ++i) {
            if (generations[i] != 0)
                closeCommunicationPathOfGeneration(phy, paths[i], generations[i], nullptr);
            else
                closeCommunicationPath(phy, paths[i], nullptr);
        }
        count = 0;
    }
};

// The phy's generation of a data path now; 0 for daemon paths and when the
// phy cannot tell.
uint32_t generationOf(ZENTPhy *phy, int32_t path) {
    uint32_t generation = 0;
    if (phy == nullptr || path <= DATAXBAR_ROUTING_LAST_DAEMON_PATH) return 0;
    return getCommunicationPathGeneration(phy, path, &generation) == 0 ? generation : 0;
}

// Index of path among the neighbour's paths, -1 when it has none such.
int pathIndexOf(const DataXBarNeighbor *n, int32_t path) {
    for (int i = 0; i < n->pathCount && i < DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS; ++i)
        if (n->paths[i] == path) return i;
    return -1;
}

// Queues the neighbour's path for closing, with the generation it was
// recorded with; a path the neighbour no longer lists is left alone.
void closeNeighborPath(const DataXBarNeighbor *n, int32_t path, PathsToClose *close) {
    if (n == nullptr) return;
    int i = pathIndexOf(n, path);
    if (i >= 0) close->add(path, n->pathGenerations[i]);
}

void dropped(const char *why, int32_t sender) {
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Routing message from %d dropped: %s\n",
              sender, why);
}

/* ---- Table access (the caller holds the table's lock) ----------------- */

int neighborCount(DataXBarRoutingAgent *agent) { return agent->neighbors.array.size; }
int routeCount(DataXBarRoutingAgent *agent) { return agent->routes.array.size; }

DataXBarNeighbor *neighborAt(DataXBarRoutingAgent *agent, int index) {
    return static_cast<DataXBarNeighbor *>(getFromVArray(&agent->neighbors.array, index));
}

DataXBarRoute *routeAt(DataXBarRoutingAgent *agent, int index) {
    return static_cast<DataXBarRoute *>(getFromVArray(&agent->routes.array, index));
}

DataXBarNeighbor *findNeighborLocked(DataXBarRoutingAgent *agent, int32_t id) {
    DataXBarNeighbor key;
    key.id = id;
    return static_cast<DataXBarNeighbor *>(getFromVSortedArray(&agent->neighbors, &key));
}

// First index whose destination is not below (after false) or above
// (after true) destination; the table size when there is none.
int routeBound(DataXBarRoutingAgent *agent, int32_t destination, bool after) {
    int lo = 0;
    int hi = routeCount(agent);
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int32_t d = routeAt(agent, mid)->destination;
        bool goRight = after ? d <= destination : d < destination;
        if (goRight)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int findRoutePathLocked(DataXBarRoutingAgent *agent, int32_t destination, int32_t path) {
    int end = routeBound(agent, destination, true);
    for (int i = routeBound(agent, destination, false); i < end; ++i)
        if (routeAt(agent, i)->path == path) return i;
    return -1;
}

int daemonInfoSize(int daemon) {
    int32_t size = zent_phy_daemon_table[daemon].infoSize;
    return size > 0 ? size : 0;
}

// A new neighbour record with an empty daemon-info entry per daemon.
int makeNeighbor(DataXBarNeighbor *n, int32_t id, int32_t type, int32_t path, uint32_t generation) {
    memset(n, 0, sizeof *n);
    n->id = id;
    n->type = type;
    n->life = DATAXBAR_ROUTING_NEIGHBOR_LIFE;
    n->lifeReset = DATAXBAR_ROUTING_NEIGHBOR_LIFE;
    n->reserved = 0;
    if (initZENTList(&n->daemonInfo) != 0) return -1;
    for (int k = 0; k < DATAXBAR_ROUTING_DAEMON_COUNT; ++k) {
        int size = daemonInfoSize(k);
        void *entry = addToVList(&n->daemonInfo, k, size);
        if (size > 0 && entry == nullptr) {
            deleteZENTList(&n->daemonInfo);
            return -1;
        }
        if (size > 0) {
            memset(entry, 0, static_cast<size_t>(size));
            uint8_t *e = static_cast<uint8_t *>(entry);
            if (size >= 4) putWord(e, 0, -1);
            if (size >= 8) putWord(e, 4, size);
        }
    }
    for (int i = 0; i < DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS; ++i) n->paths[i] = -1;
    n->paths[0] = path;
    n->pathGenerations[0] = generation;
    n->pathCount = 1;
    return 0;
}

void removeNeighborAt(DataXBarRoutingAgent *agent, int index, PathsToClose *close) {
    DataXBarNeighbor *n = neighborAt(agent, index);
    if (n == nullptr) return;
    for (int i = 0; i < n->pathCount; ++i) close->add(n->paths[i], n->pathGenerations[i]);
    deleteZENTList(&n->daemonInfo);
    removeFromIndexVSortedArray(&agent->neighbors, index);
}

void removeRoutesOfLocked(DataXBarRoutingAgent *agent, int32_t id) {
    for (int i = routeCount(agent) - 1; i >= 0; --i) {
        DataXBarRoute *r = routeAt(agent, i);
        if (r->destination == id || r->via == id) removeFromIndexVSortedArray(&agent->routes, i);
    }
}

// Both locks held for writing (route lock first). A route offered by a
// routing message (offered) is added only below the table's ceiling; one
// already known is refreshed all the same.
int addRouteLocked(DataXBarRoutingAgent *agent, const DataXBarRoute *route, bool offered) {
    if (route->destination == agent->ownId || route->path <= DATAXBAR_ROUTING_LAST_DAEMON_PATH)
        return 0;
    int at = -1;
    if (locateInVSortedArray(&agent->routes, route, &at) >= 0) {
        routeAt(agent, at)->life = DATAXBAR_ROUTING_ROUTE_LIFE;
        return 0;
    }
    DataXBarNeighbor *via = findNeighborLocked(agent, route->via);
    if (via == nullptr || !isNeighborPath(via, route->path)) return -1;
    if (offered && routeCount(agent) >= DATAXBAR_ROUTING_MAX_ROUTES) return -1;
    return addToVSortedArray(&agent->routes, route) == 0 ? 1 : -1;
}

// The neighbour lock held for writing: 1 new, 2 new path, 0 nothing new, -1.
// A neighbour claimed by a self-claim (claimed) is new only below the
// table's ceiling.
int addNeighborLocked(DataXBarRoutingAgent *agent, int32_t id, int32_t type, int32_t path,
                      bool claimed) {
    if (path < 0) return -1;
    const uint32_t generation = generationOf(agent->phy, path);
    DataXBarNeighbor *n = findNeighborLocked(agent, id);
    if (n != nullptr) {
        n->life = n->lifeReset;
        const int known = pathIndexOf(n, path);
        if (known >= 0) {
            // The same slot may hold a newer connection to this neighbour.
            if (generation != 0) n->pathGenerations[known] = generation;
            return 0;
        }
        if (n->pathCount >= DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS) {
            LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                      "Neighbor %d has %d paths already, path %d refused\n", id, n->pathCount,
                      path);
            return -1;
        }
        n->pathGenerations[n->pathCount] = generation;
        n->paths[n->pathCount++] = path;
        return 2;
    }
    if (claimed && neighborCount(agent) >= DATAXBAR_ROUTING_MAX_NEIGHBORS) return -1;
    DataXBarNeighbor fresh;
    if (makeNeighbor(&fresh, id, type, path, generation) != 0) return -1;
    if (addToVSortedArray(&agent->neighbors, &fresh) != 0) {
        deleteZENTList(&fresh.daemonInfo);
        return -1;
    }
    return 1;
}

DataXBarRoute directRoute(int32_t id, int32_t path, int32_t pathType) {
    DataXBarRoute r;
    r.destination = id;
    r.via = id;
    r.path = path;
    r.hops = 1;
    r.life = DATAXBAR_ROUTING_ROUTE_LIFE;
    r.pathType = pathType;
    return r;
}

// The neighbour lock held for writing.
int updateDaemonInfoLocked(DataXBarNeighbor *n, int32_t count, const uint8_t *records,
                           int32_t bytes) {
    int entries = n->daemonInfo.count;
    for (int k = 0; k < entries; ++k) {
        int size = 0;
        void *entry = getFromVList(&n->daemonInfo, k, &size);
        if (entry != nullptr && size >= 4) putWord(static_cast<uint8_t *>(entry), 0, -1);
    }
    if (records == nullptr || bytes <= 0) return 0;
    int32_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t left = bytes - offset;
        if (left < 8) break;
        int32_t number = wordAt(records, offset);
        int32_t length = wordAt(records, offset + 4);
        if (number < 0 || length <= 0 || length > left) break;
        if (number >= entries) break;
        int size = 0;
        void *entry = getFromVList(&n->daemonInfo, number, &size);
        if (entry == nullptr || size != length) break;
        memcpy(entry, records + offset, static_cast<size_t>(length));
        offset += length;
    }
    return 0;
}

/* ---- Message bodies ----------------------------------------------------- */

int handleSelfClaim(DataXBarRoutingAgent *agent, int32_t path, const uint8_t *body,
                    int32_t bytes, int32_t pathType) {
    int32_t sender = wordAt(body, kBodySender);
    if (bytes < kSelfClaimRecords) {
        dropped("short self-claim", sender);
        return -1;
    }
    int32_t type = wordAt(body, kBodyWord2);
    int32_t count = wordAt(body, kBodyWord3);
    WriteLock routes(&agent->routeLock);
    WriteLock neighbors(&agent->neighborLock);
    int r = addNeighborLocked(agent, sender, type, path, true);
    if (r < 0) return -1;
    DataXBarNeighbor *n = findNeighborLocked(agent, sender);
    if (n != nullptr)
        updateDaemonInfoLocked(n, count, body + kSelfClaimRecords, bytes - kSelfClaimRecords);
    if ((r == 1 || r == 2) && path > DATAXBAR_ROUTING_LAST_DAEMON_PATH) {
        DataXBarRoute direct = directRoute(sender, path, pathType);
        addRouteLocked(agent, &direct, true);
    }
    return 0;
}

// Node list (itemWords 1: ids) or routing table (itemWords 2: {id, hops}).
int handleList(DataXBarRoutingAgent *agent, int32_t path, const uint8_t *body, int32_t bytes,
               int32_t pathType, int itemWords) {
    int32_t sender = wordAt(body, kBodySender);
    if (bytes < kListItems) {
        dropped("short list", sender);
        return -1;
    }
    int32_t n = wordAt(body, kBodyWord2);
    if (n <= 0) return 0;
    if (static_cast<int64_t>(bytes) <
        kListItems + static_cast<int64_t>(n) * 4 * static_cast<int64_t>(itemWords)) {
        dropped("count beyond the message", sender);
        return -1;
    }
    // Routes never run over daemon paths.
    if (path <= DATAXBAR_ROUTING_LAST_DAEMON_PATH) return 0;
    WriteLock routes(&agent->routeLock);
    WriteLock neighbors(&agent->neighborLock);
    for (int32_t i = 0; i < n; ++i) {
        int32_t offset = kListItems + i * 4 * itemWords;
        int32_t destination = wordAt(body, offset);
        // The node itself, its sub addresses and its groups are reached
        // here, never through a neighbour that lists them.
        if (isOwnAddress(agent, destination)) continue;
        int32_t hops = 2;
        if (itemWords == 2) {
            int32_t theirs = wordAt(body, offset + 4);
            // A table only ever holds routes of one hop or more; anything
            // else is not a route and must not overflow the count.
            if (theirs < 1 || theirs == INT32_MAX) continue;
            hops = theirs + 1;
        }
        DataXBarRoute offer;
        offer.destination = destination;
        offer.via = sender;
        offer.path = path;
        offer.hops = hops;
        offer.life = DATAXBAR_ROUTING_ROUTE_LIFE;
        offer.pathType = pathType;
        addRouteLocked(agent, &offer, true);
    }
    return 0;
}

int handleBody(DataXBarRoutingAgent *agent, int32_t path, const uint8_t *body, int32_t bytes) {
    if (bytes < kBodyWord2) {
        dropped("no type and sender", -1);
        return -1;
    }
    int32_t type = wordAt(body, kBodyType);
    int32_t sender = wordAt(body, kBodySender);
    // Our own messages come back over the multicast daemon: not news.
    if (sender == agent->ownId) return 0;
    if (!DATAXBAR_IS_NODE_ID(sender)) {
        dropped("sender is not a node id", sender);
        return -1;
    }
    int32_t pathType = ZENT_PHY_NO_PATH_TYPE;
    if (path > DATAXBAR_ROUTING_LAST_DAEMON_PATH &&
        (type == DATAXBAR_ROUTING_SELF_CLAIM || type == DATAXBAR_ROUTING_NODE_LIST ||
         type == DATAXBAR_ROUTING_TABLE))
        pathType = getCommunicationPathType(agent->phy, path);
    switch (type) {
    case DATAXBAR_ROUTING_SELF_CLAIM:
        return handleSelfClaim(agent, path, body, bytes, pathType);
    case DATAXBAR_ROUTING_NODE_LIST:
        return handleList(agent, path, body, bytes, pathType, 1);
    case DATAXBAR_ROUTING_TABLE:
        return handleList(agent, path, body, bytes, pathType, 2);
    default:
        return 0;
    }
}

int queueMessage(DataXBarRoutingAgent *agent, uint8_t *buffer, int32_t length) {
    CommPathTxRxArg msg = {nullptr, buffer, length};
    return commDataTunnelRecvFunc(&agent->tunnel, COMM_TUNNEL_MODE_DIR1, &msg) == length ? 1 : -1;
}

void putHeader(DataXBarRoutingAgent *agent, uint8_t *buffer, int32_t type) {
    putWord(buffer, 0, DATAXBAR_ROUTING_MSG_CLASS);
    putWord(buffer, 4, DATAXBAR_ROUTING_PAYLOAD_TYPE);
    putWord(buffer, 8, 0);
    putWord(buffer, 12, type);
    putWord(buffer, 16, agent->ownId);
}

// Sleeps usec on timePair unless running was cleared; stop broadcasts it
// after clearing running, under the pair's mutex, so no wake is lost.
void timeSleep(DataXBarRoutingAgent *agent, int32_t usec) {
    struct timespec deadline;
    if (futurecondtime(&deadline, usec) != 0) return;
    lockZENTCondMutexPair(&agent->timePair);
    while (loadRunning(agent) == 1) {
        if (waitZENTCondTill(&agent->timePair, &deadline) != 0) break;
    }
    unlockZENTCondMutexPair(&agent->timePair);
}

void releaseAgent(DataXBarRoutingAgent *agent) {
    int32_t made = agent->locksMade;
    if (made & kMadeNeighbors) {
        for (int i = 0; i < neighborCount(agent); ++i) deleteZENTList(&neighborAt(agent, i)->daemonInfo);
        deleteZENTSortedArray(&agent->neighbors);
    }
    if (made & kMadeRoutes) deleteZENTSortedArray(&agent->routes);
    if (made & kMadeDaemonPaths) deleteZENTArray(&agent->daemonPaths);
    if (made & kMadeTunnel) destroyCommunicationDataTunnel(&agent->tunnel);
    if (made & kMadeNeighborLock) destroyDataLock(&agent->neighborLock);
    if (made & kMadeRouteLock) destroyDataLock(&agent->routeLock);
    if (made & kMadeDaemonPathLock) destroyZENTMutex(&agent->daemonPathLock);
    if (made & kMadeTimePair) destroyZENTCondMutexPair(&agent->timePair);
    agent->locksMade = 0;
}

}  // namespace

extern "C" {

/* ---- Comparators -------------------------------------------------------- */

int sortDataXBarNeighborKey(const void *key, const void *element) {
    return compareInt(static_cast<const DataXBarNeighbor *>(key)->id,
                      static_cast<const DataXBarNeighbor *>(element)->id);
}

int sortDataXBarRouteKey(const void *key, const void *element) {
    const DataXBarRoute *k = static_cast<const DataXBarRoute *>(key);
    const DataXBarRoute *e = static_cast<const DataXBarRoute *>(element);
    int c = compareInt(k->destination, e->destination);
    if (c == 0) c = compareInt(k->hops, e->hops);
    if (c == 0) c = compareInt(k->path, e->path);
    return c;
}

int locateDataXBarRouteKey(const void *key, const void *element) {
    const DataXBarRoute *k = static_cast<const DataXBarRoute *>(key);
    const DataXBarRoute *e = static_cast<const DataXBarRoute *>(element);
    int c = compareInt(k->destination, e->destination);
    return c != 0 ? c : compareInt(k->via, e->via);
}

int refreshDataXBarRouteKey(const void *key, const void *element) {
    const DataXBarRoute *k = static_cast<const DataXBarRoute *>(key);
    const DataXBarRoute *e = static_cast<const DataXBarRoute *>(element);
    int c = compareInt(k->destination, e->destination);
    return c != 0 ? c : compareInt(k->path, e->path);
}

/* ---- Life cycle ---------------------------------------------------------- */

int initDataXBarRoutingAgent(DataXBarRoutingAgent *agent, const DataXBarRoutingAgentConfig *config) {
    if (agent == nullptr || config == nullptr) return -1;
    memset(agent, 0, sizeof *agent);
    agent->ownId = config->ownId;
    agent->ownType = config->ownType;
    agent->phy = config->phy;

    if (initDataLock(&agent->neighborLock) != 0) goto fail;
    agent->locksMade |= kMadeNeighborLock;
    if (initDataLock(&agent->routeLock) != 0) goto fail;
    agent->locksMade |= kMadeRouteLock;
    if (initZENTMutex(&agent->daemonPathLock) != 0) goto fail;
    agent->locksMade |= kMadeDaemonPathLock;
    if (initZENTCondMutexPair(&agent->timePair) != 0) goto fail;
    agent->locksMade |= kMadeTimePair;
    {
        CommunicationDataTunnelParams params;
        params.queueBytes = config->tunnelQueueBytes;
        params.queueExpandBytes = config->tunnelQueueBytes / 2;
        params.entries = config->tunnelQueueEntries;
        params.entryExpand = config->tunnelQueueEntries / 2;
        params.mode = COMM_TUNNEL_MODE_BOTH;
        params.blocking = COMM_TUNNEL_BLOCKING;
        params.timeoutUs = 1000000;
        if (initCommunicationDataTunnel(&agent->tunnel, &params) != 0) goto fail;
        agent->locksMade |= kMadeTunnel;
    }
    {
        int nc = config->neighborCapacity > 0 ? config->neighborCapacity : 32;
        int ng = nc / 2 > 0 ? nc / 2 : 1;
        if (initZENTSortedArray(&agent->neighbors, nc, ng, static_cast<int>(sizeof(DataXBarNeighbor)),
                                sortDataXBarNeighborKey) != 0)
            goto fail;
        agent->locksMade |= kMadeNeighbors;
        int rc = config->routeCapacity > 0 ? config->routeCapacity : 64;
        int rg = rc / 2 > 0 ? rc / 2 : 1;
        if (initZENTSortedArray(&agent->routes, rc, rg, static_cast<int>(sizeof(DataXBarRoute)),
                                sortDataXBarRouteKey) != 0)
            goto fail;
        agent->locksMade |= kMadeRoutes;
    }
    if (initZENTArray(&agent->daemonPaths, DATAXBAR_ROUTING_MAX_DAEMON_PATHS, 0,
                      static_cast<int>(sizeof(int32_t))) != 0)
        goto fail;
    agent->locksMade |= kMadeDaemonPaths;

    gettimeofday(&agent->selfClaimTime, nullptr);
    agent->nodeListTime = agent->selfClaimTime;
    agent->tableTime = agent->selfClaimTime;
    agent->agingTime = agent->selfClaimTime;
    agent->threadBody = nullptr;
    __atomic_store_n(&agent->running, 1, __ATOMIC_RELEASE);
    return 0;

fail:
    releaseAgent(agent);
    return -1;
}

int startDataXBarRoutingAgent(DataXBarRoutingAgent *agent, void *ignored) {
    (void)ignored;
    if (agent == nullptr || agent->locksMade == 0) return -1;
    if (loadRunning(agent) != 1) return -1;
    if (agent->inThread != 0 || agent->outThread != 0 || agent->timeThread != 0) return -1;
    ZENTThreadEntry in = agent->threadBody ? agent->threadBody : runDataXBarRoutingAgentIn;
    ZENTThreadEntry out = agent->threadBody ? agent->threadBody : runDataXBarRoutingAgentOut;
    ZENTThreadEntry time = agent->threadBody ? agent->threadBody : runDataXBarRoutingAgentTime;
    if (createZENTThread(&agent->inThread, in, agent) != 0) agent->inThread = 0;
    if (agent->inThread != 0 && createZENTThread(&agent->outThread, out, agent) != 0)
        agent->outThread = 0;
    if (agent->outThread != 0 && createZENTThread(&agent->timeThread, time, agent) != 0)
        agent->timeThread = 0;
    if (agent->timeThread == 0) {
        stopDataXBarRoutingAgent(agent, nullptr);
        return -1;
    }
    return 0;
}

int stopDataXBarRoutingAgent(DataXBarRoutingAgent *agent, void *ignored) {
    (void)ignored;
    if (agent == nullptr) return -1;
    bool threads = agent->inThread != 0 || agent->outThread != 0 || agent->timeThread != 0;
    if (agent->locksMade == 0) return 0;
    lockZENTCondMutexPair(&agent->timePair);
    int32_t was = __atomic_exchange_n(&agent->running, 0, __ATOMIC_ACQ_REL);
    broadcastZENTCondMutex(&agent->timePair);
    unlockZENTCondMutexPair(&agent->timePair);
    if (was == 0 && !threads) return 0;
    commDataTunnelWakeFunc(&agent->tunnel);
    int r = 0;
    r |= joinZENTThread(agent->inThread, nullptr);
    r |= joinZENTThread(agent->outThread, nullptr);
    r |= joinZENTThread(agent->timeThread, nullptr);
    agent->inThread = 0;
    agent->outThread = 0;
    agent->timeThread = 0;
    return r;
}

int destroyDataXBarRoutingAgent(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    if (agent->locksMade == 0) return 0;
    // Threads still running would use what is freed below.
    int r = 0;
    if (agent->inThread != 0 || agent->outThread != 0 || agent->timeThread != 0)
        r = stopDataXBarRoutingAgent(agent, nullptr);
    releaseAgent(agent);
    return r == 0 ? 0 : -1;
}

CommunicationDataTunnel *registerDataXBarRoutingAgentPath(DataXBarRoutingAgent *agent,
                                                          int32_t path) {
    if (agent == nullptr || path < 0 || agent->locksMade == 0) return nullptr;
    CommunicationDataTunnel *result = nullptr;
    lockZENTMutex(&agent->daemonPathLock);
    bool known = false;
    for (int i = 0; i < agent->daemonPaths.size; ++i) {
        int32_t p;
        memcpy(&p, getFromVArray(&agent->daemonPaths, i), sizeof p);
        if (p == path) known = true;
    }
    if (known || addToVArray(&agent->daemonPaths, -1, &path) == 0) result = &agent->tunnel;
    unlockZENTMutex(&agent->daemonPathLock);
    return result;
}

/* ---- Neighbours ------------------------------------------------------------ */

int isNeighborPath(const DataXBarNeighbor *neighbor, int32_t path) {
    if (neighbor == nullptr) return 0;
    int count = neighbor->pathCount;
    if (count > DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS) count = DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS;
    for (int i = 0; i < count; ++i)
        if (neighbor->paths[i] == path) return 1;
    return 0;
}

int addDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id, int32_t type, int32_t path) {
    if (agent == nullptr) return -1;
    int r;
    {
        WriteLock neighbors(&agent->neighborLock);
        r = addNeighborLocked(agent, id, type, path, false);
    }
    if ((r == 1 || r == 2) && path > DATAXBAR_ROUTING_LAST_DAEMON_PATH && id != agent->ownId) {
        DataXBarRoute direct = directRoute(id, path, getCommunicationPathType(agent->phy, path));
        addDataXBarRoute(agent, &direct);
    }
    return r;
}

int delDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id) {
    if (agent == nullptr) return -1;
    PathsToClose close;
    int r = -1;
    {
        WriteLock routes(&agent->routeLock);
        WriteLock neighbors(&agent->neighborLock);
        DataXBarNeighbor key;
        key.id = id;
        int at = -1;
        if (locateInVSortedArray(&agent->neighbors, &key, &at) >= 0) {
            removeRoutesOfLocked(agent, id);
            DataXBarNeighbor *n = neighborAt(agent, at);
            for (int i = 0; i < n->pathCount; ++i) close.add(n->paths[i], n->pathGenerations[i]);
            deleteZENTList(&n->daemonInfo);
            r = removeFromIndexVSortedArray(&agent->neighbors, at);
        }
    }
    close.closeAll(agent->phy);
    return r;
}

int hasDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id) {
    if (agent == nullptr) return 0;
    ReadLock neighbors(&agent->neighborLock);
    return findNeighborLocked(agent, id) != nullptr ? 1 : 0;
}

int hasDataXBarNeighborPath(DataXBarRoutingAgent *agent, int32_t id, int32_t path) {
    if (agent == nullptr) return 255;
    ReadLock neighbors(&agent->neighborLock);
    return isNeighborPath(findNeighborLocked(agent, id), path);
}

DataXBarNeighbor *findDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id) {
    if (agent == nullptr) return nullptr;
    ReadLock neighbors(&agent->neighborLock);
    return findNeighborLocked(agent, id);
}

int locateDataXBarNeighbor(DataXBarRoutingAgent *agent, int32_t id, int *index) {
    if (agent == nullptr) return -1;
    ReadLock neighbors(&agent->neighborLock);
    DataXBarNeighbor key;
    key.id = id;
    return locateInVSortedArray(&agent->neighbors, &key, index);
}

int getDataXBarNeighborType(DataXBarRoutingAgent *agent, int32_t id) {
    if (agent == nullptr) return -1;
    ReadLock neighbors(&agent->neighborLock);
    DataXBarNeighbor *n = findNeighborLocked(agent, id);
    return n != nullptr ? n->type : -1;
}

int setDataXBarNeighborLife(DataXBarRoutingAgent *agent, int32_t id, int32_t lifetimeUs) {
    if (agent == nullptr || lifetimeUs <= 0) return -1;
    int32_t passes = static_cast<int32_t>((static_cast<int64_t>(lifetimeUs) + DATAXBAR_ROUTING_AGING_US - 1) /
                                          DATAXBAR_ROUTING_AGING_US);
    WriteLock neighbors(&agent->neighborLock);
    DataXBarNeighbor *n = findNeighborLocked(agent, id);
    if (n == nullptr) return -1;
    n->life = passes;
    n->lifeReset = passes;
    return 0;
}

/* ---- Daemon information ----------------------------------------------------- */

int updateDataXBarNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t id, int32_t count,
                                     const void *records, int32_t bytes) {
    if (agent == nullptr || bytes < 0 || (records == nullptr && count > 0 && bytes > 0)) return -1;
    WriteLock neighbors(&agent->neighborLock);
    DataXBarNeighbor *n = findNeighborLocked(agent, id);
    if (n == nullptr) return -1;
    return updateDaemonInfoLocked(n, count, static_cast<const uint8_t *>(records), bytes);
}

int getDataXBarNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t id, int32_t daemon,
                                  void *out, int32_t *length) {
    if (agent == nullptr || id <= 0 || out == nullptr || length == nullptr) return -1;
    if (daemon < 0 || daemon >= DATAXBAR_ROUTING_DAEMON_COUNT) return -1;
    ReadLock neighbors(&agent->neighborLock);
    DataXBarNeighbor *n = findNeighborLocked(agent, id);
    if (n == nullptr) return -1;
    int size = 0;
    void *entry = getFromVList(&n->daemonInfo, daemon, &size);
    if (entry == nullptr || size < 4) return -1;
    if (wordAt(static_cast<const uint8_t *>(entry), 0) == -1) return -1;
    if (*length < size) return -1;
    memcpy(out, entry, static_cast<size_t>(size));
    *length = size;
    return 0;
}

int getDataXBarAllNeighborDaemonInfo(DataXBarRoutingAgent *agent, int32_t daemon,
                                     DataXBarDaemonInfoReceiver *receiver) {
    if (agent == nullptr || receiver == nullptr || receiver->callback == nullptr) return -1;
    if (daemon < 0 || daemon >= DATAXBAR_ROUTING_DAEMON_COUNT) return -1;
    if (zent_phy_daemon_table[daemon].pathType != COMM_PATH_TYPE_TCP ||
        zent_phy_daemon_table[daemon].task != COMM_PATH_TASK_TCP_SERVER)
        return -1;
    // Records are gathered first and handed over without the lock, so a
    // receiver may call back into the agent.
    ZENTArray found;
    if (initZENTArray(&found, 8, 8, static_cast<int>(sizeof(DataXBarDaemonInfoRecord))) != 0)
        return -1;
    {
        ReadLock neighbors(&agent->neighborLock);
        for (int i = 0; i < neighborCount(agent); ++i) {
            DataXBarNeighbor *n = neighborAt(agent, i);
            if (n->id <= 0) continue;
            int size = 0;
            const uint8_t *entry =
                static_cast<const uint8_t *>(getFromVList(&n->daemonInfo, daemon, &size));
            if (entry == nullptr || size < ZENT_PHY_DAEMON_INFO_SIZE || size > DATAXBAR_ROUTING_MSG_BUFFER)
                continue;
            if (wordAt(entry, 0) == -1) continue;
            DataXBarDaemonInfoRecord record;
            record.nodeId = n->id;
            record.pathType = COMM_PATH_TYPE_TCP;
            record.task = COMM_PATH_TASK_TCP_SERVER;
            record.address = static_cast<uint32_t>(wordAt(entry, 8));
            record.daemonNumber = wordAt(entry, 0);
            record.port = static_cast<uint32_t>(wordAt(entry, 12)) & 0xFFFFu;
            if (addToVArray(&found, -1, &record) != 0) break;
        }
    }
    int result = 0;
    for (int i = 0; i < found.size; ++i)
        result |= receiver->callback(receiver, -1, getFromVArray(&found, i),
                                     static_cast<int32_t>(sizeof(DataXBarDaemonInfoRecord)));
    deleteZENTArray(&found);
    return result;
}

/* ---- Routes ------------------------------------------------------------------ */

int addDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *route) {
    if (agent == nullptr || route == nullptr) return -1;
    if (route->destination == agent->ownId || route->path <= DATAXBAR_ROUTING_LAST_DAEMON_PATH)
        return 0;
    WriteLock routes(&agent->routeLock);
    ReadLock neighbors(&agent->neighborLock);
    return addRouteLocked(agent, route, false);
}

int delDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *route) {
    if (agent == nullptr || route == nullptr) return -1;
    PathsToClose close;
    int r = -1;
    {
        WriteLock routes(&agent->routeLock);
        ReadLock neighbors(&agent->neighborLock);
        int at = -1;
        if (locateInVSortedArray(&agent->routes, route, &at) >= 0) {
            DataXBarRoute *found = routeAt(agent, at);
            closeNeighborPath(findNeighborLocked(agent, found->destination), found->path, &close);
            r = removeFromIndexVSortedArray(&agent->routes, at);
        }
    }
    close.closeAll(agent->phy);
    return r;
}

int findDataXBarRoute(DataXBarRoutingAgent *agent, int32_t destination, DataXBarRoute *route) {
    if (agent == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    int first = routeBound(agent, destination, false);
    int end = routeBound(agent, destination, true);
    if (first >= end) return -1;
    // Uniform over every route, whatever its hops, so traffic spreads.
    int pick = first + static_cast<int>(static_cast<float>(end - first) * nextFloat());
    if (pick >= end) pick = end - 1;
    if (pick < first) pick = first;
    if (route != nullptr) *route = *routeAt(agent, pick);
    return 0;
}

int findDataXBarRouteList(DataXBarRoutingAgent *agent, int32_t destination, ZENTArray *array) {
    if (agent == nullptr || array == nullptr) return -1;
    if (initZENTArray(array, 9, 4, static_cast<int>(sizeof(DataXBarRoute))) != 0) return -1;
    int count = 0;
    {
        ReadLock routes(&agent->routeLock);
        int end = routeBound(agent, destination, true);
        for (int i = routeBound(agent, destination, false); i < end; ++i) {
            if (addToVArray(array, -1, routeAt(agent, i)) != 0) {
                count = -1;
                break;
            }
            ++count;
        }
    }
    if (count <= 0) deleteZENTArray(array);
    return count;
}

int verifyDataXBarRoute(DataXBarRoutingAgent *agent, int32_t destination, int32_t pathType,
                        DataXBarRoute *route) {
    if (agent == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    int end = routeBound(agent, destination, true);
    for (int i = routeBound(agent, destination, false); i < end; ++i) {
        DataXBarRoute *r = routeAt(agent, i);
        if (r->pathType == pathType) {
            if (route != nullptr) *route = *r;
            return 0;
        }
    }
    return -1;
}

int locateDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *key, int *index) {
    if (agent == nullptr || key == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    return locateInVSortedArray(&agent->routes, key, index);
}

int locateDataXBarRouteDestination(DataXBarRoutingAgent *agent, int32_t destination, int after) {
    if (agent == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    int at = routeBound(agent, destination, after != 0);
    return at < routeCount(agent) ? at : -1;
}

int locateDataXBarRoutePath(DataXBarRoutingAgent *agent, int32_t destination, int32_t path) {
    if (agent == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    return findRoutePathLocked(agent, destination, path);
}

int refreshDataXBarRoute(DataXBarRoutingAgent *agent, const DataXBarRoute *event) {
    if (agent == nullptr || event == nullptr) return -1;
    if (hasCommunicationPath(agent->phy, event->path) != 1) return 0;
    WriteLock routes(&agent->routeLock);
    WriteLock neighbors(&agent->neighborLock);
    int at = findRoutePathLocked(agent, event->destination, event->path);
    if (at < 0) return 0;
    DataXBarRoute *r = routeAt(agent, at);
    r->life = DATAXBAR_ROUTING_ROUTE_LIFE;
    DataXBarNeighbor *via = findNeighborLocked(agent, r->via);
    if (via == nullptr) return -1;
    via->life = via->lifeReset;
    return 1;
}

/* ---- Messages ------------------------------------------------------------------ */

int actDataXBarRoutingAgent(DataXBarRoutingAgent *agent, int32_t path, const void *body,
                            int32_t bytes) {
    if (agent == nullptr || body == nullptr || bytes < 0) return -1;
    handleBody(agent, path, static_cast<const uint8_t *>(body), bytes);
    return 0;
}

int actRoutingNodeinfo(void) { return 0; }

int handleDataXBarRoutingMessage(DataXBarRoutingAgent *agent, const void *message,
                                 int32_t length) {
    if (agent == nullptr || message == nullptr || length < 0) return -1;
    const uint8_t *m = static_cast<const uint8_t *>(message);
    if (length < DATAXBAR_ROUTING_HEADER_BYTES + kBodyWord2) {
        dropped("message shorter than its header", -1);
        return -1;
    }
    if (wordAt(m, 0) != DATAXBAR_ROUTING_MSG_CLASS) {
        dropped("not a routing message", -1);
        return -1;
    }
    int32_t path = wordAt(m, 8);
    return handleBody(agent, path, m + DATAXBAR_ROUTING_HEADER_BYTES,
                      length - DATAXBAR_ROUTING_HEADER_BYTES);
}

int queueDataXBarSelfClaim(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    uint8_t buffer[DATAXBAR_ROUTING_MSG_BUFFER];
    const int32_t recordsAt = DATAXBAR_ROUTING_HEADER_BYTES + kSelfClaimRecords;
    int32_t size = DATAXBAR_ROUTING_DAEMON_INFO_ROOM;
    int count = getZENTPhyDaemonInfo(agent->phy, buffer + recordsAt, &size);
    if (count < 1 || size <= 0 || size > DATAXBAR_ROUTING_DAEMON_INFO_ROOM) return 0;
    putHeader(agent, buffer, DATAXBAR_ROUTING_SELF_CLAIM);
    putWord(buffer, 20, agent->ownType);
    putWord(buffer, 24, count);
    return queueMessage(agent, buffer, recordsAt + size);
}

int queueDataXBarNodeList(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    uint8_t buffer[DATAXBAR_ROUTING_MSG_BUFFER];
    const int32_t itemsAt = DATAXBAR_ROUTING_HEADER_BYTES + kListItems;
    const int32_t most = (DATAXBAR_ROUTING_MSG_USABLE - itemsAt) / 4;
    int32_t n = 0;
    {
        ReadLock neighbors(&agent->neighborLock);
        int count = neighborCount(agent);
        for (int i = 0; i < count && n < most; ++i)
            putWord(buffer, itemsAt + 4 * n++, neighborAt(agent, i)->id);
    }
    if (n == 0) return 0;
    putHeader(agent, buffer, DATAXBAR_ROUTING_NODE_LIST);
    putWord(buffer, 20, n);
    return queueMessage(agent, buffer, itemsAt + 4 * n);
}

int queueDataXBarRoutingTable(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    uint8_t buffer[DATAXBAR_ROUTING_MSG_BUFFER];
    const int32_t itemsAt = DATAXBAR_ROUTING_HEADER_BYTES + kListItems;
    const int32_t most = (DATAXBAR_ROUTING_MSG_USABLE - itemsAt) / 8;
    int32_t n = 0;
    {
        ReadLock routes(&agent->routeLock);
        int count = routeCount(agent);
        // The first route of a destination has the fewest hops.
        for (int i = 0; i < count && n < most; ++i) {
            DataXBarRoute *r = routeAt(agent, i);
            if (i > 0 && routeAt(agent, i - 1)->destination == r->destination) continue;
            putWord(buffer, itemsAt + 8 * n, r->destination);
            putWord(buffer, itemsAt + 8 * n + 4, r->hops);
            ++n;
        }
    }
    if (n == 0) return 0;
    putHeader(agent, buffer, DATAXBAR_ROUTING_TABLE);
    putWord(buffer, 20, n);
    return queueMessage(agent, buffer, itemsAt + 8 * n);
}

/* ---- Steps ------------------------------------------------------------------------ */

int ageDataXBarRoutingAgent(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    PathsToClose close;
    {
        WriteLock routes(&agent->routeLock);
        WriteLock neighbors(&agent->neighborLock);
        for (int i = 0; i < neighborCount(agent);) {
            DataXBarNeighbor *n = neighborAt(agent, i);
            int32_t was = n->life--;
            if (was <= 1) {
                removeRoutesOfLocked(agent, n->id);
                removeNeighborAt(agent, i, &close);
                continue;
            }
            // A path is kept while its slot holds the connection recorded
            // with it; a reaped slot, or one given to another connection,
            // is dropped.
            int kept = 0;
            for (int p = 0; p < n->pathCount; ++p) {
                const int32_t path = n->paths[p];
                const uint32_t recorded = n->pathGenerations[p];
                if (hasCommunicationPath(agent->phy, path) != 1) continue;
                if (recorded != 0 && generationOf(agent->phy, path) != recorded) continue;
                n->paths[kept] = path;
                n->pathGenerations[kept++] = recorded;
            }
            for (int p = kept; p < DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS; ++p) {
                n->paths[p] = -1;
                n->pathGenerations[p] = 0;
            }
            n->pathCount = kept;
            ++i;
        }
        for (int i = 0; i < routeCount(agent);) {
            DataXBarRoute *r = routeAt(agent, i);
            int32_t was = r->life--;
            DataXBarNeighbor *via = findNeighborLocked(agent, r->via);
            if (was > 1 && via != nullptr && isNeighborPath(via, r->path)) {
                ++i;
                continue;
            }
            closeNeighborPath(findNeighborLocked(agent, r->destination), r->path, &close);
            removeFromIndexVSortedArray(&agent->routes, i);
        }
    }
    close.closeAll(agent->phy);
    return 0;
}

int processDataXBarRoutingPeriodic(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    if (timeup(&agent->selfClaimTime, DATAXBAR_ROUTING_SELF_CLAIM_US) == 1) {
        gettimeofday(&agent->selfClaimTime, nullptr);
        queueDataXBarSelfClaim(agent);
    }
    if (timeup(&agent->nodeListTime, DATAXBAR_ROUTING_NODE_LIST_US) == 1) {
        gettimeofday(&agent->nodeListTime, nullptr);
        queueDataXBarNodeList(agent);
    }
    if (timeup(&agent->tableTime, DATAXBAR_ROUTING_TABLE_US) == 1) {
        gettimeofday(&agent->tableTime, nullptr);
        queueDataXBarRoutingTable(agent);
    }
    if (timeup(&agent->agingTime, DATAXBAR_ROUTING_AGING_US) == 1) {
        gettimeofday(&agent->agingTime, nullptr);
        ageDataXBarRoutingAgent(agent);
    }
    return 0;
}

int processDataXBarRoutingIncoming(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    uint8_t buffer[DATAXBAR_ROUTING_MSG_BUFFER];
    CommPathTxRxArg msg = {nullptr, buffer, static_cast<int32_t>(sizeof buffer)};
    int n = commDataTunnelTakeOrDrop(&agent->tunnel, COMM_TUNNEL_MODE_DIR0, &msg);
    if (n <= 0) return -1;
    return handleDataXBarRoutingMessage(agent, buffer, n);
}

int processDataXBarRoutingOutgoing(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    uint8_t buffer[DATAXBAR_ROUTING_MSG_BUFFER];
    CommPathTxRxArg msg = {nullptr, buffer, static_cast<int32_t>(sizeof buffer)};
    int n = commDataTunnelTakeOrDrop(&agent->tunnel, COMM_TUNNEL_MODE_DIR1, &msg);
    if (n < 0) return -1;
    if (n == 0) return 0;
    int32_t paths[DATAXBAR_ROUTING_MAX_DAEMON_PATHS];
    int count = 0;
    lockZENTMutex(&agent->daemonPathLock);
    for (int i = 0; i < agent->daemonPaths.size && count < DATAXBAR_ROUTING_MAX_DAEMON_PATHS; ++i)
        memcpy(&paths[count++], getFromVArray(&agent->daemonPaths, i), sizeof(int32_t));
    unlockZENTMutex(&agent->daemonPathLock);
    // Each path gets its own copy: a send may work on the message in place.
    uint8_t copy[DATAXBAR_ROUTING_MSG_BUFFER];
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (paths[i] == -1) continue;
        memcpy(copy, buffer, static_cast<size_t>(n));
        CommPathTxRxArg out = {nullptr, copy, n};
        if (sendToZENTPhy(agent->phy, paths[i], &out) >= 0) ++sent;
    }
    return sent;
}

void *runDataXBarRoutingAgentIn(void *arg) {
    DataXBarRoutingAgent *agent = static_cast<DataXBarRoutingAgent *>(arg);
    while (loadRunning(agent) == 1) processDataXBarRoutingIncoming(agent);
    return nullptr;
}

void *runDataXBarRoutingAgentOut(void *arg) {
    DataXBarRoutingAgent *agent = static_cast<DataXBarRoutingAgent *>(arg);
    while (loadRunning(agent) == 1) processDataXBarRoutingOutgoing(agent);
    return nullptr;
}

void *runDataXBarRoutingAgentTime(void *arg) {
    DataXBarRoutingAgent *agent = static_cast<DataXBarRoutingAgent *>(arg);
    while (loadRunning(agent) == 1) {
        timeSleep(agent, DATAXBAR_ROUTING_LOOP_US);
        if (loadRunning(agent) != 1) break;
        processDataXBarRoutingPeriodic(agent);
    }
    return nullptr;
}

/* ---- Walks ---------------------------------------------------------------------------- */

int describeDataXBarRoutingAgentNeighborInfo(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    ReadLock neighbors(&agent->neighborLock);
    int count = 0;
    for (int i = 0; i < neighborCount(agent); ++i)
        if (neighborAt(agent, i) != nullptr) ++count;
    return count;
}

int describeDataXBarRoutingAgentRouteInfo(DataXBarRoutingAgent *agent) {
    if (agent == nullptr) return -1;
    ReadLock routes(&agent->routeLock);
    int count = 0;
    for (int i = 0; i < routeCount(agent); ++i)
        if (describeDataXBarRouteInfo(routeAt(agent, i)) != nullptr) ++count;
    return count;
}

DataXBarRoute *describeDataXBarRouteInfo(DataXBarRoute *route) { return route; }

}  // extern "C"
