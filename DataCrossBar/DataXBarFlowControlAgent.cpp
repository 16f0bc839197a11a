// Flow control agent: connections, flows, negotiation, alive acknowledges,
// ageing and removal, and the move of flow messages between local users
// and the TxRx agents.
//
// Lock order: agentLock, then the negotiating lock, then a record's pair
// or a flow's uplinkLock. A bound service is declined, and a flow's uplink
// is rebound, with none of the agent's locks held: a provider's decline
// stops threads that call back into the agent.

#include "DataCrossBar/DataXBarFlowControlAgent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"
#include "DataCrossBar/DataXBarTxRxAgent.h"
#include "DataCrossBar/ZENTDataXBar.h"

// Gives local users numbered flows to far nodes, groups those flows into connections by local and
// remote id, and settles each flow with its peer by request and confirm. An outgoing message gets
// a full header, is queued in the agent's tunnel and is routed to a TxRx agent by the out thread.
// Incoming data for a ready flow goes straight to its uplink, and the rest is queued for the in
// thread, which acts on control messages. The time thread drives negotiation, acknowledges and
// ageing. Flows and connections are shared under agentLock, negotiating records under their own
// lock; init precedes start, and destroy stops the threads first.
static_assert(sizeof(DataXBarFlowPrefix) == DATAXBAR_FLOW_PREFIX_SIZE, "prefix");
static_assert(sizeof(DataXBarFlowHeader) == DATAXBAR_FLOW_HEADER_SIZE, "flow header");
// Messages are also read and patched by byte offset, through getWord, putWord and the offsets
// below. The struct and those offsets therefore have to agree, and moving a field must break the
// build here.
static_assert(offsetof(DataXBarFlowHeader, path) == 4, "path at 4");
static_assert(offsetof(DataXBarFlowHeader, headerFlag) == 8, "flag at 8");
static_assert(offsetof(DataXBarFlowHeader, localId) == 12, "localId at 12");
static_assert(offsetof(DataXBarFlowHeader, remoteId) == 16, "remoteId at 16");
static_assert(offsetof(DataXBarFlowHeader, flowId) == 20, "flow id at 20");
static_assert(offsetof(DataXBarFlowHeader, remoteFlowId) == 24, "remote flow id at 24");
static_assert(offsetof(DataXBarFlowHeader, userWord) == 28, "user word at 28");
static_assert(offsetof(DataXBarFlowHeader, hasDestination) == 32, "destination flag at 32");

namespace {

constexpr int32_t kDefaultConnections = 32;
constexpr int32_t kDefaultFlows = 1024;
// First capacity of a connection's flow list, and the factor that sizes the flow table. With the
// defaults, 32 connections * 32 flows give 1024, which is just the default flow limit.
constexpr int32_t kFlowsPerConnection = 32;
// Offsets into the full header, which is written from the sender's side. On arrival the roles
// swap: kOffsetLocal holds the far node's id and kOffsetRemoteFlow holds our own flow id.
constexpr int32_t kOffsetClass = 0;
constexpr int32_t kOffsetPath = 4;
constexpr int32_t kOffsetLocal = 12;
constexpr int32_t kOffsetRemote = 16;
constexpr int32_t kOffsetFlow = 20;
constexpr int32_t kOffsetRemoteFlow = 24;
constexpr int32_t kOffsetDestFlag = 32;

// Copies the bytes because message buffers carry no promise of alignment. The word is taken in
// host order, without conversion.
int32_t getWord(const void *base, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + offset, sizeof v);
    return v;
}

void putWord(void *base, size_t offset, int32_t v) {
    std::memcpy(static_cast<unsigned char *>(base) + offset, &v, sizeof v);
}

uint8_t getByte(const void *base, size_t offset) {
    return static_cast<const unsigned char *>(base)[offset];
}

// For the running flag, which the three threads poll without holding a lock.
int32_t loadFlag(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void storeFlag(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Scoped lock that can also be ended early: release clears the pointer, so the destructor does not
// unlock a second time. Two holds in one scope end in reverse order, which keeps to the lock
// order.
struct Hold {
    explicit Hold(pthread_mutex_t *m) : mutex(m) { lockZENTMutex(mutex); }
    ~Hold() { release(); }
    void release() {
        if (mutex) unlockZENTMutex(mutex);
        mutex = nullptr;
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    pthread_mutex_t *mutex;
};

// A far end that may open a flow here: another node, or a local address
// of this node (whose TxRx agent vouches for the header's sender).
bool mayRequestFlow(int32_t ownId, int32_t sender) {
    if (sender == ownId) return false;
    if (DATAXBAR_IS_NODE_ID(sender)) return true;
    // The sender may differ from our id in one of the two lowest bytes, not in both. With an own
    // id of 0x01020000, both 0x01020300 and 0x01020003 match, while 0x01020304 fails both masks.
    return (static_cast<uint32_t>(sender) & 0xFFFF00FFu) == static_cast<uint32_t>(ownId) ||
           (static_cast<uint32_t>(sender) & 0xFFFFFF00u) == static_cast<uint32_t>(ownId);
}

// ---- Records -----------------------------------------------------------

DataXBarFlow *flowAt(DataXBarFlowControlAgent *agent, int32_t flowId) {
    // Callers hold agentLock. A dying flow counts as gone even though a pinned user still keeps
    // its slot. The id comparison refuses a destroyed record, whose flowId was set to -1.
    if (flowId < 0) return nullptr;
    auto *flow = static_cast<DataXBarFlow *>(getZENTResource(&agent->flows, flowId));
    if (!flow || flow->dying || flow->flowId != flowId) return nullptr;
    return flow;
}

// Callers hold agentLock. Destroying a connection sets its index to -1, so a stale index does not
// bring back a destroyed record.
DataXBarConnection *connectionAt(DataXBarFlowControlAgent *agent, int32_t index) {
    if (index < 0) return nullptr;
    auto *c = static_cast<DataXBarConnection *>(getZENTResource(&agent->connections, index));
    if (!c || c->index != index) return nullptr;
    return c;
}

int32_t locateConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId) {
    DataXBarConnectionKey key = {-1, localId, remoteId};
    return locateZENTResource(&agent->connections, &key);
}

// Index of the connection (localId, remoteId), made when missing; *made
// tells whether it is new. -1 on failure.
int32_t obtainConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId,
                         bool *made) {
    *made = false;
    int32_t index = locateConnection(agent, localId, remoteId);
    if (index >= 0) return index;
    DataXBarConnectionKey key = {-1, localId, remoteId};
    index = acquireZENTResource(&agent->connections, &key);
    if (index < 0) return -1;
    auto *c = static_cast<DataXBarConnection *>(getZENTResource(&agent->connections, index));
    DataXBarConnectionInit init = {index, localId, remoteId, 0, 0};
    // On failure the slot goes back at once; otherwise the id pair would stay taken by a record
    // that was not set up.
    if (!c || initDataXBarConnection(c, &init) != 0) {
        releaseZENTResource(&agent->connections, index);
        return -1;
    }
    *made = true;
    return index;
}

// Does not look at flows: callers use it on a connection whose list is empty or which they have
// just made themselves.
void dropConnection(DataXBarFlowControlAgent *agent, int32_t index) {
    DataXBarConnection *c = connectionAt(agent, index);
    if (!c) return;
    destroyDataXBarConnection(c);
    releaseZENTResource(&agent->connections, index);
}

// Takes flowId out of its connection's list; an emptied connection goes.
void unlinkFlow(DataXBarFlowControlAgent *agent, int32_t connection, int32_t flowId) {
    DataXBarConnection *c = connectionAt(agent, connection);
    if (!c) return;
    removeFromVSortedArray(&c->flowIds, &flowId);
    // With the last flow gone the connection is destroyed here, so a connection pointer taken
    // before the call must not be used after it.
    if (getVSortedArraySize(&c->flowIds) <= 0) dropConnection(agent, connection);
}

// ---- Negotiating records (callers hold the negotiating lock) -----------

DataXBarNegotiatingFlow *negotiatingAt(DataXBarFlowControlAgent *agent, int32_t id) {
    // A record marked gone stays allocated for its waiters but is hidden here, so lookups treat it
    // as removed.
    if (id < 0) return nullptr;
    auto *r = static_cast<DataXBarNegotiatingFlow *>(getZENTResource(&agent->negotiating, id));
    if (!r || r->id != id || r->gone) return nullptr;
    return r;
}

DataXBarNegotiatingFlow *findNegotiating(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (flowId < 0) return nullptr;
    DataXBarNegotiatingFlowKey key = {-1, flowId};
    return negotiatingAt(agent, locateZENTResource(&agent->negotiating, &key));
}

void releaseNegotiating(DataXBarFlowControlAgent *agent, DataXBarNegotiatingFlow *r) {
    int32_t id = r->id;
    destroyDataXBarNegotiatingFlow(r);
    releaseZENTResource(&agent->negotiating, id);
}

// Removes a record. An opener still waiting on it is told the
// negotiation failed; the record then leaves the lookups (its key is
// changed to one no flow has) and the last waiter releases it.
void removeNegotiating(DataXBarFlowControlAgent *agent, DataXBarNegotiatingFlow *r) {
    if (r->waiters > 0) {
        lockZENTCondMutexPair(&r->pair);
        if (r->pair.mark != DATAXBAR_FLOW_MARK_CONFIRMED) r->pair.mark = DATAXBAR_FLOW_MARK_FAILED;
        broadcastZENTCondMutex(&r->pair);
        unlockZENTCondMutexPair(&r->pair);
        // The retired key is negative, so it matches no flow, and it differs for each record:
        // record 3 gets -2 - 3 = -5, record 4 gets -6. The flow's own key becomes free at once.
        DataXBarNegotiatingFlowKey retired = {r->id, -2 - r->id};
        setZENTResourceKey(&agent->negotiating, r->id, &retired);
        r->flowId = -1;
        r->gone = 1;
        return;
    }
    releaseNegotiating(agent, r);
}

// Makes at most one record per flow; a flow that already has one keeps it and the call succeeds.
// The new record starts in the created state with its clock running, so a flow that nobody goes on
// to negotiate is failed when the wait time is over.
int32_t createNegotiating(DataXBarFlowControlAgent *agent, int32_t flowId) {
    Hold hold(&agent->negotiatingLock);
    if (findNegotiating(agent, flowId)) return 0;
    DataXBarNegotiatingFlowKey key = {-1, flowId};
    int32_t id = acquireZENTResource(&agent->negotiating, &key);
    if (id < 0) return -1;
    auto *r = static_cast<DataXBarNegotiatingFlow *>(getZENTResource(&agent->negotiating, id));
    if (!r || initDataXBarNegotiatingFlow(r) != 0) {
        releaseZENTResource(&agent->negotiating, id);
        return -1;
    }
    // Set after the init, which resets flowId to -1. Lookups accept the record only once its id
    // matches its slot.
    r->id = id;
    r->flowId = flowId;
    return 0;
}

// Takes the negotiating lock itself and may be called under agentLock, in line with the lock
// order. The ageing and acknowledge passes use it to leave unsettled flows alone.
bool hasNegotiating(DataXBarFlowControlAgent *agent, int32_t flowId) {
    Hold hold(&agent->negotiatingLock);
    return findNegotiating(agent, flowId) != nullptr;
}

// ---- Flow removal (callers hold agentLock) ----------------------------

void finalReleaseFlow(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    // Saved first, because destroying the flow sets its flowId to -1 and the release still needs
    // the slot number.
    int32_t id = flow->flowId;
    destroyDataXBarFlow(flow);
    releaseZENTResource(&agent->flows, id);
}

// Takes the flow out of its connection and the lookups and drops its
// negotiating record. The record is released now, or by its last user.
void removeFlowLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    unlinkFlow(agent, flow->connection, flow->flowId);
    {
        Hold hold(&agent->negotiatingLock);
        DataXBarNegotiatingFlow *r = findNegotiating(agent, flow->flowId);
        if (r) removeNegotiating(agent, r);
    }
    // A pinned record is in use by a caller that does not hold agentLock, so it cannot be freed
    // here. The dying mark hides it from flowAt, and unpinFlow frees it when the last user is
    // done.
    if (flow->users > 0) {
        flow->dying = 1;
        return;
    }
    finalReleaseFlow(agent, flow);
}

// A flow record in use by a caller that dropped agentLock meanwhile.
DataXBarFlow *pinFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    // Each flow returned needs exactly one unpinFlow, or a removed flow would keep its slot.
    if (flow) flow->users++;
    return flow;
}

// The caller must not touch the flow afterwards: if it was removed meanwhile and this was the last
// user, the record is freed here.
void unpinFlow(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    Hold hold(&agent->agentLock);
    if (--flow->users == 0 && flow->dying) finalReleaseFlow(agent, flow);
}

// ---- Routing and delivery ----------------------------------------------

DataXBarRoutingAgent *routingOf(DataXBarFlowControlAgent *agent) {
    return agent->node ? &agent->node->routingAgent : nullptr;
}

// A route hook set on the agent replaces the routing agent's lookup altogether. With neither a
// hook nor a node there is no route.
int findRoute(DataXBarFlowControlAgent *agent, int32_t destination, DataXBarRoute *route) {
    if (agent->route) return agent->route(agent->deliveryContext, destination, route);
    DataXBarRoutingAgent *routing = routingOf(agent);
    if (!routing) return -1;
    return findDataXBarRoute(routing, destination, route) == 0 ? 0 : -1;
}

// Tells whether a route fixed by policy is still known. With a hook, the route it finds now must
// have the same via and path; otherwise the routing agent must still be able to locate the route.
bool fixedRouteHolds(DataXBarFlowControlAgent *agent, const DataXBarRoute *route) {
    if (agent->route) {
        DataXBarRoute found;
        return agent->route(agent->deliveryContext, route->destination, &found) == 0 &&
               found.via == route->via && found.path == route->path;
    }
    DataXBarRoutingAgent *routing = routingOf(agent);
    if (!routing) return false;
    int index = -1;
    return locateDataXBarRoute(routing, route, &index) >= 0;
}

// A fixed route that no longer holds is passed over, and the route is looked up from the
// connection's far id. The policy flag stays set, so the fixed route is used again as soon as it
// holds once more.
int selectRouteLocked(DataXBarFlowControlAgent *agent, const DataXBarFlow *flow,
                      DataXBarRoute *route) {
    if (flow->flags & DATAXBAR_FLOW_POLICY_ROUTE) {
        if (fixedRouteHolds(agent, &flow->route)) {
            *route = flow->route;
            return 0;
        }
    }
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c) return -1;
    return findRoute(agent, c->remoteId, route);
}

// Sends a header-form message of a flow along its route (agentLock held):
// > 0 sent, 0 no TxRx agent for the route's via neighbour, -1 no route or
// a failed hand-over. Counts sendFailures.
int routeAndSendLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow,
                       CommPathTxRxArg *message) {
    DataXBarRoute route;
    if (selectRouteLocked(agent, flow, &route) != 0) {
        flow->sendFailures++;
        return -1;
    }
    // The builders leave -1 in the path field. It is replaced only when the route names a
    // particular path.
    if (route.path != -1) putWord(message->buffer, kOffsetPath, route.path);
    int result;
    if (agent->transmit) {
        result = agent->transmit(agent->deliveryContext, &route, message);
    } else if (agent->node) {
        result = sendToDataXBarTxRxArrayAgent(&agent->node->txrxAgents, agent->ownId, route.via,
                                              message);
        // Turned into 0, meaning not sent. Callers that need to know the message went out test for
        // more than 0.
        if (result == DATAXBAR_TXRX_NO_AGENT) result = 0;
    } else {
        result = 0;
    }
    if (result == 0) {
        flow->sendFailures++;
        return 0;
    }
    if (result < 0) return -1;
    // A success ends the run of failures. The ageing pass reads this count: a flow with the keep
    // policy loses life only while it is above 0.
    flow->sendFailures = 0;
    return result;
}

// Builds a control message of the flow (header with class 0 and remote
// flow id -1, then count payload words) and sends it.
int sendControlLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow, const int32_t *words,
                      int32_t count) {
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c) return -1;
    // Sized for the longest control message, the confirm with its seven words.
    unsigned char buffer[DATAXBAR_FLOW_HEADER_SIZE + 7 * 4];
    DataXBarFlowHeader header;
    std::memset(&header, 0, sizeof header);
    header.messageClass = DATAXBAR_FLOW_CLASS_CONTROL;
    header.path = -1;
    header.headerFlag = static_cast<uint8_t>(flow->flags & DATAXBAR_FLOW_POLICY_HEADER);
    header.localId = c->localId;
    header.remoteId = c->remoteId;
    header.flowId = flow->flowId;
    // The -1 is what makes the receiving agent queue the message for its in thread instead of
    // looking for a flow to deliver to.
    header.remoteFlowId = -1;
    header.userWord = DATAXBAR_FLOW_CONTROL_USER_WORD;
    header.hasDestination = 0;
    std::memcpy(buffer, &header, sizeof header);
    if (count > 7) return -1;
    if (count > 0) std::memcpy(buffer + sizeof header, words, static_cast<size_t>(count) * 4);
    CommPathTxRxArg message = {nullptr, buffer,
                               static_cast<int32_t>(sizeof header) + count * 4};
    return routeAndSendLocked(agent, flow, &message);
}

// Control messages by type; flows must exist (agentLock held).
int sendRequestLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c) return -1;
    // After the type come our node id, flow id and endpoint, then the service wanted from the far
    // end. A -1 in the last word asks for no service, and the receiver then skips that step.
    int32_t words[5] = {DATAXBAR_FLOW_CTRL_REQUEST, c->localId, flow->flowId, flow->localEndpoint,
                        (flow->flags & DATAXBAR_FLOW_POLICY_SERVICE) ? flow->serviceId : -1};
    return sendControlLocked(agent, flow, words, 5);
}

int sendConfirmLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c) return -1;
    // Words 1 to 3 describe our end and words 4 to 6 the far end. The opener finds its own flow by
    // word 5, which repeats the id from its request.
    int32_t words[7] = {DATAXBAR_FLOW_CTRL_CONFIRM, c->localId,         flow->flowId,
                        flow->localEndpoint,        c->remoteId,        flow->remoteFlowId,
                        flow->remoteEndpoint};
    return sendControlLocked(agent, flow, words, 7);
}

int sendRemovalLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    // Until the far flow id is known there is nothing to name: the receiver accepts a removal
    // between agents only when both flow ids match.
    if (!c || flow->remoteFlowId == -1) return -1;
    int32_t words[5] = {DATAXBAR_FLOW_CTRL_REMOVAL, c->localId, flow->flowId, c->remoteId,
                        flow->remoteFlowId};
    return sendControlLocked(agent, flow, words, 5);
}

int sendAliveLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow) {
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c) return -1;
    // Only a flow with the header policy sends the form that names it, and then only if the far
    // flow id is known or the identify policy asks for it. Otherwise a bare header goes out; its
    // payload is empty, and processFlowControlCtrlMessage ignores such a message.
    bool identify = (flow->flags & DATAXBAR_FLOW_POLICY_HEADER) &&
                    (flow->remoteFlowId != -1 || (flow->flags & DATAXBAR_FLOW_POLICY_IDENTIFY));
    if (!identify) return sendControlLocked(agent, flow, nullptr, 0);
    int32_t words[5] = {DATAXBAR_FLOW_CTRL_ALIVE, c->localId, flow->flowId, c->remoteId,
                        flow->remoteFlowId};
    return sendControlLocked(agent, flow, words, 5);
}

// Sets a record's state (agentLock and the negotiating lock held).
void setStateLocked(DataXBarFlowControlAgent *agent, DataXBarNegotiatingFlow *r, int32_t state) {
    // The clock restarts only on a real change, so setting the same state again does not extend
    // the time allowed for it.
    if (r->state != state) {
        r->state = state;
        gettimeofday(&r->stateTime, nullptr);
    }
    if (state == DATAXBAR_FLOW_STATE_CONFIRMED || state == DATAXBAR_FLOW_STATE_ACCEPTED) {
        DataXBarFlow *flow = flowAt(agent, r->flowId);
        // Ready is what lets incoming data bypass the tunnel and go straight to the flow's uplink.
        if (flow) flow->ready = 1;
    }
}

// A flow to remove whose bound service must be declined first.
struct PendingDecline {
    int32_t flowId;
    // Tells this flow from a later one in the same slot. While no lock is held flow 5 may go and a
    // new flow 5 appear; its serial differs, so finishDecline leaves it alone.
    uint32_t serial;
    int32_t handle;
};

// Removes a flow (agentLock held). A flow with a bound service is not
// removed here: its handle is cleared and queued, and finishDecline
// declines it with no lock held and removes the flow unless the decline
// already did.
void removeOrQueueLocked(DataXBarFlowControlAgent *agent, DataXBarFlow *flow,
                         PendingDecline *pending, int32_t *pendingCount, int32_t room) {
    if (flow->serviceHandle != -1) {
        // No room this pass: the flow stays for the next one.
        if (*pendingCount >= room) return;
        pending[*pendingCount] = {flow->flowId, flow->serial, flow->serviceHandle};
        (*pendingCount)++;
        // Cleared at once so that no second caller declines the same handle. A removal that
        // arrives during the decline then finds -1 and removes the flow directly.
        flow->serviceHandle = -1;
        return;
    }
    removeFlowLocked(agent, flow);
}

// Call it with none of the agent's locks held. The flow is looked up again after the decline, and
// the result is that of the decline even if the flow had already gone.
int finishDecline(DataXBarFlowControlAgent *agent, const PendingDecline &p, bool sendRemoval) {
    int result = declineZENTDataXBarService(agent->node, p.handle);
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, p.flowId);
    if (flow && flow->serial == p.serial) {
        // The message has to go before the removal, since it needs the flow's connection and far
        // flow id.
        if (sendRemoval) sendRemovalLocked(agent, flow);
        removeFlowLocked(agent, flow);
    }
    return result;
}

// Shared loop of the three threads. The flag is read only between steps, so stop can join a thread
// only if its step comes to an end. A step's result is ignored.
void *threadMain(void *arg, int (*step)(DataXBarFlowControlAgent *)) {
    auto *agent = static_cast<DataXBarFlowControlAgent *>(arg);
    while (loadFlag(&agent->running) == 1) step(agent);
    return nullptr;
}

// A threadBody set on the agent replaces the loop of each of the three threads and is called once
// per thread with the agent.
void *runIn(void *arg) {
    auto *agent = static_cast<DataXBarFlowControlAgent *>(arg);
    if (agent->threadBody) return agent->threadBody(arg);
    return threadMain(arg, processFlowControlCtrlInfo);
}

void *runOut(void *arg) {
    auto *agent = static_cast<DataXBarFlowControlAgent *>(arg);
    if (agent->threadBody) return agent->threadBody(arg);
    return threadMain(arg, processFlowControlOutgoingInfo);
}

int timeStep(DataXBarFlowControlAgent *agent) {
    zentUSleep(DATAXBAR_FLOW_TIME_STEP_US, &agent->timePair);
    // Stop signals timePair to cut the sleep short. Testing the flag again keeps a stopping agent
    // from running one more round.
    if (loadFlag(&agent->running) != 1) return 0;
    return processFlowControlPeriodicInfo(agent);
}

void *runTime(void *arg) {
    auto *agent = static_cast<DataXBarFlowControlAgent *>(arg);
    if (agent->threadBody) return agent->threadBody(arg);
    return threadMain(arg, timeStep);
}

// Identification of removal requests and alive acknowledges: the flow they
// name, or -1. With word 0 set (messages of a local address, whose TxRx
// agent filled in the flow) the flow's far end must be the sender of the
// header; otherwise the payload must name the flow completely.
int32_t identifyFlowLocked(DataXBarFlowControlAgent *agent, int32_t flowId,
                           const DataXBarFlowCtrlOrigin *origin, const void *payload) {
    int32_t sender = getWord(payload, 4);
    int32_t senderFlow = getWord(payload, 8);
    int32_t receiver = getWord(payload, 12);
    int32_t receiverFlow = getWord(payload, 16);
    if (flowId != -1) {
        DataXBarFlow *flow = flowAt(agent, flowId);
        if (!flow) return -1;
        DataXBarConnection *c = connectionAt(agent, flow->connection);
        // Being given a flow id is not enough: the header's sender must be the far end of that
        // flow.
        if (!c || c->remoteId != origin->senderId) return -1;
        // The payload may leave the receiver's flow as -1, but if it names one it must be the same
        // flow.
        if (receiverFlow != -1 && receiverFlow != flowId) return -1;
        return flowId;
    }
    if (sender != origin->senderId || receiver != agent->ownId) return -1;
    DataXBarFlow *flow = flowAt(agent, receiverFlow);
    if (!flow) return -1;
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c || c->localId != receiver || c->remoteId != sender) return -1;
    // Both flow ids must fit. If our flow 3 is paired with the peer's flow 7, the payload has to
    // give 7 as the sender's flow and 3 as the receiver's; an older pairing of the same slot is
    // refused.
    if (flow->flowId != receiverFlow || flow->remoteFlowId != senderFlow) return -1;
    return receiverFlow;
}

}  // namespace

extern "C" {

// Indexed by the type in payload word 0, so the order has to agree with the control type
// constants. processFlowControlCtrlMessage checks the range before it uses the table.
const DataXBarFlowCtrlAction zent_fc_agent_actions[DATAXBAR_FLOW_CTRL_TYPES] = {
    actNegotiatingFlowGetReq, actNegotiatingFlowGetReqConfirm, actFlowGetRemovalReq,
    actFlowGetAliveAck};

// ---- Comparators -------------------------------------------------------

static int compareInt(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by local id, then remote id. Word 0 is the slot, which a lookup does not know and passes
// as -1, so it must stay out of the comparison.
int sortDataXBarConnectionKey(const void *key, const void *element) {
    int c = compareInt(getWord(key, 4), getWord(element, 4));
    return c != 0 ? c : compareInt(getWord(key, 8), getWord(element, 8));
}

// Orders by connection, then by flow id. The flow id has to take part, because the flows of one
// connection share the other word.
int sortDataXBarFlowKey(const void *key, const void *element) {
    int c = compareInt(getWord(key, 4), getWord(element, 4));
    return c != 0 ? c : compareInt(getWord(key, 0), getWord(element, 0));
}

int sortDataXBarFlowIDKey(const void *key, const void *element) {
    return compareInt(getWord(key, 0), getWord(element, 0));
}

// Compares the flow id alone, so a flow's record is found without knowing the record's own slot.
int sortDataXBarNegotiatingFlowKey(const void *key, const void *element) {
    return compareInt(getWord(key, 4), getWord(element, 4));
}

// ---- Life cycle ----------------------------------------------------------

int initDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent,
                                 const DataXBarFlowControlAgentConfig *config) {
    if (!agent || !config) return -1;
    std::memset(agent, 0, sizeof *agent);
    int32_t initial = config->initialConnections < 1 ? kDefaultConnections
                                                     : config->initialConnections;
    int32_t growth = config->connectionGrowth < 1 ? 0 : config->connectionGrowth;
    int32_t maxConnections = config->maxConnections < 1 ? kDefaultConnections
                                                        : config->maxConnections;
    int32_t maxFlows = config->maxFlows < 1 ? kDefaultFlows : config->maxFlows;
    // Computed in 64 bits, since 32 times a large connection count can pass the 32-bit range. The
    // flow table does not grow, so this is the final number: 10 initial connections give 320
    // flows, even with a limit of 1024.
    int64_t flowSlots = static_cast<int64_t>(kFlowsPerConnection) * initial;
    if (flowSlots > maxFlows) flowSlots = maxFlows;
    // The limit cannot lie below the starting size: 64 initial connections with no limit given
    // raise the default 32 to 64.
    if (maxConnections < initial) maxConnections = initial;

    if (initZENTRecursiveMutex(&agent->agentLock) != 0) return -1;
    if (initZENTRecursiveMutex(&agent->negotiatingLock) != 0) {
        destroyZENTMutex(&agent->agentLock);
        return -1;
    }
    int step = 0;
    CommunicationDataTunnelParams params = {0, 0, 0, 0, COMM_TUNNEL_MODE_BOTH,
                                            COMM_TUNNEL_BLOCKING, 1000000};
    // The chain stops at the first failure and step counts the parts built so far. If the flow
    // table fails, step is 3, and the code below takes down the connections, the tunnel and the
    // pair, but not the flow table.
    bool ok = initZENTCondMutexPair(&agent->timePair) == 0 && ++step &&
              initCommunicationDataTunnel(&agent->tunnel, &params) == 0 && ++step &&
              initZENTResourceArray(&agent->connections, initial, growth, maxConnections,
                                    sizeof(DataXBarConnectionKey), sizeof(DataXBarConnection),
                                    sortDataXBarConnectionKey) == 0 &&
              ++step &&
              initZENTResourceArray(&agent->flows, static_cast<int>(flowSlots), 0,
                                    static_cast<int>(flowSlots), sizeof(DataXBarFlowKey),
                                    sizeof(DataXBarFlow), sortDataXBarFlowKey) == 0 &&
              ++step &&
              initZENTResourceArray(&agent->negotiating, DATAXBAR_FLOW_NEGOTIATING_RECORDS, 0,
                                    DATAXBAR_FLOW_NEGOTIATING_RECORDS,
                                    sizeof(DataXBarNegotiatingFlowKey),
                                    sizeof(DataXBarNegotiatingFlow),
                                    sortDataXBarNegotiatingFlowKey) == 0 &&
              ++step;
    if (!ok) {
        if (step > 3) destroyZENTResourceArray(&agent->flows);
        if (step > 2) destroyZENTResourceArray(&agent->connections);
        if (step > 1) destroyCommunicationDataTunnel(&agent->tunnel);
        if (step > 0) destroyZENTCondMutexPair(&agent->timePair);
        destroyZENTMutex(&agent->negotiatingLock);
        destroyZENTMutex(&agent->agentLock);
        // Leaves send null, the mark of an agent that is not initialised, which the other calls
        // refuse.
        std::memset(agent, 0, sizeof *agent);
        return -1;
    }
    setZENTResourceArrayLock(&agent->negotiating, &agent->negotiatingLock);
    agent->ownId = config->ownId;
    agent->node = config->node;
    gettimeofday(&agent->aliveTime, nullptr);
    agent->threadBody = nullptr;
    // Doubles as the mark of an initialised agent: the public calls that take an agent test it
    // before anything else.
    agent->send = sendToDataXBarFlowControlAgent;
    agent->receive = recvFromDataXBarFlowControlAgent;
    agent->nextSerial = 1;
    storeFlag(&agent->running, 1);
    return 0;
}

int startDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, void *) {
    if (!agent || !agent->send) return -1;
    if (agent->started) return 0;
    // Set here as well as in init, because stop clears it; without this the threads of a restarted
    // agent would end at once.
    storeFlag(&agent->running, 1);
    int result = createZENTThread(&agent->inThread, runIn, agent);
    if (result == 0) result = createZENTThread(&agent->outThread, runOut, agent);
    if (result == 0) result = createZENTThread(&agent->timeThread, runTime, agent);
    agent->started = 1;
    if (result != 0) {
        stopDataXBarFlowControlAgent(agent, nullptr);
        return -1;
    }
    return 0;
}

// Do not call it with agentLock held or from one of the three threads: a thread that is being
// joined may be waiting for that lock, and a thread cannot join itself.
int stopDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, void *) {
    if (!agent || !agent->send) return -1;
    if (!agent->started) {
        storeFlag(&agent->running, 0);
        return 0;
    }
    // The flag is cleared before the wake-ups, so a thread that wakes already reads 0. The in and
    // out threads wait in the tunnel and the time thread on timePair, hence the two kinds of
    // wake-up.
    storeFlag(&agent->running, 0);
    commDataTunnelWakeFunc(&agent->tunnel);
    lockZENTCondMutexPair(&agent->timePair);
    agent->timePair.mark = 1;
    broadcastZENTCondMutex(&agent->timePair);
    unlockZENTCondMutexPair(&agent->timePair);
    int result = 0;
    result |= joinZENTThread(agent->inThread, nullptr);
    result |= joinZENTThread(agent->outThread, nullptr);
    result |= joinZENTThread(agent->timeThread, nullptr);
    agent->inThread = agent->outThread = agent->timeThread = 0;
    agent->started = 0;
    return result;
}

int destroyDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    stopDataXBarFlowControlAgent(agent, nullptr);
    {
        Hold hold(&agent->agentLock);
        int n = getZENTResourceArraySize(&agent->flows);
        for (int i = 0; i < n; ++i) {
            auto *flow = static_cast<DataXBarFlow *>(getZENTResource(&agent->flows, i));
            // Compared here rather than through flowAt, which would hide a dying flow that still
            // has a lock to destroy.
            if (flow && flow->flowId == i) destroyDataXBarFlow(flow);
        }
        n = getZENTResourceArraySize(&agent->connections);
        for (int i = 0; i < n; ++i) {
            DataXBarConnection *c = connectionAt(agent, i);
            if (c) destroyDataXBarConnection(c);
        }
        Hold neg(&agent->negotiatingLock);
        n = getZENTResourceArraySize(&agent->negotiating);
        for (int i = 0; i < n; ++i) {
            auto *r = static_cast<DataXBarNegotiatingFlow *>(getZENTResource(&agent->negotiating, i));
            // Tested without the gone mark, so a retired record is destroyed as well.
            if (r && r->id == i) destroyDataXBarNegotiatingFlow(r);
        }
    }
    // The arrays go only after the records inside them have been destroyed, and the locks last,
    // when nothing that they guard is left.
    destroyZENTResourceArray(&agent->negotiating);
    destroyZENTResourceArray(&agent->flows);
    destroyZENTResourceArray(&agent->connections);
    int result = destroyCommunicationDataTunnel(&agent->tunnel);
    destroyZENTCondMutexPair(&agent->timePair);
    destroyZENTMutex(&agent->negotiatingLock);
    destroyZENTMutex(&agent->agentLock);
    std::memset(agent, 0, sizeof *agent);
    return result == 0 ? 0 : -1;
}

// Lets a caller make several calls as one step, or use a returned record. The lock is recursive,
// so nested calls work, but do not hold it across a call that may decline a service.
int lockDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    return lockZENTMutex(&agent->agentLock);
}

int unlockDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    return unlockZENTMutex(&agent->agentLock);
}

// ---- Connections -----------------------------------------------------------

int initDataXBarConnection(DataXBarConnection *connection, const DataXBarConnectionInit *init) {
    if (!connection || !init) return -1;
    int32_t capacity = init->capacity > 0 ? init->capacity : kFlowsPerConnection;
    int32_t growth = init->growth > 0 ? init->growth : 0;
    std::memset(connection, 0, sizeof *connection);
    if (initZENTSortedArray(&connection->flowIds, capacity, growth, sizeof(int32_t),
                            sortDataXBarFlowIDKey) != 0)
        return -1;
    connection->index = init->index;
    connection->localId = init->localId;
    connection->remoteId = init->remoteId;
    return 0;
}

int destroyDataXBarConnection(DataXBarConnection *connection) {
    if (!connection) return -1;
    int result = deleteVSortedArray(&connection->flowIds);
    connection->index = -1;
    return result;
}

// Returns the index only when the connection is new; one that already exists gives 0, whatever its
// index. Use findDataXBarConnection to get at the record.
int addDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    bool made = false;
    int32_t index = obtainConnection(agent, localId, remoteId, &made);
    if (index < 0) return -1;
    return made ? index : 0;
}

int delDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId, int32_t remoteId) {
    if (!agent || !agent->send) return -1;
    // Room for 32 * 4 = 128 flows per call. With more than that, the rest stay, and so does the
    // connection.
    int32_t ids[kFlowsPerConnection * 4];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        int32_t index = locateConnection(agent, localId, remoteId);
        DataXBarConnection *c = connectionAt(agent, index);
        if (!c) return -1;
        int n = getVSortedArraySize(&c->flowIds);
        for (int i = 0; i < n && count < static_cast<int32_t>(sizeof ids / sizeof ids[0]); ++i)
            ids[count++] = getWord(getAtIndexVSortedArray(&c->flowIds, i), 0);
        if (count == 0) dropConnection(agent, index);
    }
    // Done without the lock, because a flow with a bound service has to be declined unlocked.
    // Deleting the last flow normally drops the connection as well.
    for (int32_t i = 0; i < count; ++i) delDataXBarFlow(agent, ids[i]);
    Hold hold(&agent->agentLock);
    // Looked up afresh: while the lock was free the connection may have gone and its slot may have
    // been given to another pair.
    int32_t index = locateConnection(agent, localId, remoteId);
    if (index >= 0) {
        DataXBarConnection *c = connectionAt(agent, index);
        if (c && getVSortedArraySize(&c->flowIds) <= 0) dropConnection(agent, index);
    }
    return 0;
}

// The lock is released on return, so the pointer stays good only while nobody drops the
// connection. Hold lockDataXBarFlowControlAgent around both the call and the use of the record.
DataXBarConnection *findDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t localId,
                                           int32_t remoteId) {
    if (!agent || !agent->send) return nullptr;
    Hold hold(&agent->agentLock);
    return connectionAt(agent, locateConnection(agent, localId, remoteId));
}

DataXBarConnection *getDataXBarConnection(DataXBarFlowControlAgent *agent, int32_t index) {
    if (!agent || !agent->send) return nullptr;
    Hold hold(&agent->agentLock);
    return connectionAt(agent, index);
}

// ---- Flows ----------------------------------------------------------------------

int initDataXBarFlow(DataXBarFlow *flow, const DataXBarFlowInit *init) {
    if (!flow || !init) return -1;
    std::memset(flow, 0, sizeof *flow);
    if (initDataLock(&flow->uplinkLock) != 0) return -1;
    flow->flags = DATAXBAR_FLOW_POLICY_HEADER;
    flow->route.destination = -1;
    flow->route.via = -1;
    flow->route.path = -1;
    flow->serviceId = DATAXBAR_FLOW_DEFAULT_SERVICE;
    flow->flowId = init->flowId;
    flow->connection = init->connection;
    flow->remoteFlowId = init->remoteFlowId;
    flow->localEndpoint = init->localEndpoint;
    flow->remoteEndpoint = init->remoteEndpoint;
    flow->receive = recvFromDataFlow;
    flow->send = sendToDataFlow;
    flow->uplinkId = -1;
    flow->uplink = nullptr;
    // Until negotiation sets this, data that arrives for the flow is queued for the in thread
    // instead of going to the uplink.
    flow->ready = 0;
    flow->life = DATAXBAR_FLOW_LIFE;
    flow->sendFailures = 0;
    flow->reserved = 0;
    // -1 means that no service is bound. The 0 left by the memset would count as a handle, and
    // removal would try to decline it.
    flow->serviceHandle = -1;
    return 0;
}

int destroyDataXBarFlow(DataXBarFlow *flow) {
    if (!flow) return -1;
    // The tunnel is only forgotten, not destroyed: it belongs to whoever set it.
    flow->uplink = nullptr;
    flow->uplinkId = -1;
    int result = destroyDataLock(&flow->uplinkLock);
    flow->flowId = -1;
    return result == 0 ? 0 : -1;
}

// Returns the new flow's id. It cannot take data yet, and unless the caller starts the negotiation
// within the wait time, the time thread removes it again.
int addDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t remoteId, int32_t localEndpoint,
                    int32_t remoteEndpoint) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    bool made = false;
    int32_t connection = obtainConnection(agent, agent->ownId, remoteId, &made);
    if (connection < 0) return -1;
    DataXBarFlowKey key = {-1, connection};
    int32_t flowId = acquireZENTResource(&agent->flows, &key);
    auto *flow = flowId >= 0 ? static_cast<DataXBarFlow *>(getZENTResource(&agent->flows, flowId))
                             : nullptr;
    DataXBarFlowInit init = {flowId, connection, -1, localEndpoint, remoteEndpoint};
    if (!flow || initDataXBarFlow(flow, &init) != 0) {
        if (flowId >= 0) releaseZENTResource(&agent->flows, flowId);
        // Only a connection made by this call is undone; one that was there before may carry other
        // flows.
        if (made) dropConnection(agent, connection);
        return -1;
    }
    // Gives each use of a slot its own number, which finishDecline compares after it has run
    // without the lock.
    flow->serial = agent->nextSerial++;
    DataXBarConnection *c = connectionAt(agent, connection);
    if (!c || addToVSortedArray(&c->flowIds, &flowId) != 0) {
        finalReleaseFlow(agent, flow);
        if (made) dropConnection(agent, connection);
        return -1;
    }
    if (createNegotiating(agent, flowId) != 0) {
        // The flow is in its connection's list by now, so the normal removal can undo everything,
        // including a connection that becomes empty.
        removeFlowLocked(agent, flow);
        return -1;
    }
    return flowId;
}

// Removes the flow without telling the far end; terminateDataXBarFlow is the call that does. With
// a bound service the result is that of the decline.
int delDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send || flowId < 0) return -1;
    PendingDecline pending[1];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        DataXBarFlow *flow = flowAt(agent, flowId);
        if (!flow) return -1;
        removeOrQueueLocked(agent, flow, pending, &count, 1);
    }
    return count > 0 ? finishDecline(agent, pending[0], false) : 0;
}

int terminateDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send || flowId < 0) return -1;
    PendingDecline pending[1];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        DataXBarFlow *flow = flowAt(agent, flowId);
        if (!flow) return -1;
        if (flow->serviceHandle == -1) {
            // Sent while the flow still exists. A failure, such as a far flow id that is not known
            // yet, does not prevent the removal.
            sendRemovalLocked(agent, flow);
            removeFlowLocked(agent, flow);
            return 0;
        }
        // The handle is set and the one slot is free, so the flow is certain to be queued and
        // pending[0] is filled for the call below.
        removeOrQueueLocked(agent, flow, pending, &count, 1);
    }
    return finishDecline(agent, pending[0], true);
}

// The pointer is good only under the same condition as in findDataXBarConnection: hold the agent's
// lock while using it.
DataXBarFlow *getDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return nullptr;
    Hold hold(&agent->agentLock);
    return flowAt(agent, flowId);
}

int setDataXBarFlowRemoteEnd(DataXBarFlow *flow, int32_t remoteFlowId, int32_t remoteEndpoint) {
    if (!flow) return -1;
    flow->remoteFlowId = remoteFlowId;
    flow->remoteEndpoint = remoteEndpoint;
    return 0;
}

int setDataXBarFlowDestination(DataXBarFlowControlAgent *agent, int32_t flowId,
                               int32_t remoteFlowId, int32_t remoteEndpoint) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    // A missing flow reaches the callee as null, and its -1 becomes the result here.
    return setDataXBarFlowRemoteEnd(flowAt(agent, flowId), remoteFlowId, remoteEndpoint);
}

int setDataXBarFlowUplink(DataXBarFlowControlAgent *agent, int32_t flowId,
                          const DataXBarFlowUplink *uplink) {
    if (!agent || !agent->send) return -1;
    // Pinned instead of kept under agentLock: the write lock has to wait for readers, and a reader
    // may be waiting in the old tunnel. Holding agentLock meanwhile would stall the whole agent.
    DataXBarFlow *flow = pinFlow(agent, flowId);
    if (!flow) return -1;
    lockForWrite(&flow->uplinkLock);
    if (uplink) {
        flow->uplinkId = uplink->uplinkId;
        flow->uplink = uplink->tunnel;
    } else {
        flow->uplinkId = -1;
        flow->uplink = nullptr;
    }
    // From here on no reader is using the previous tunnel through this flow, so its owner may take
    // it down once the call has returned.
    unlockFromWrite(&flow->uplinkLock);
    unpinFlow(agent, flow);
    return 0;
}

// Any handle other than -1 makes a later removal decline the service before the flow goes.
int setDataXBarFlowServiceHandle(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t handle) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    flow->serviceHandle = handle;
    return 0;
}

int getDataXBarFlowServiceHandle(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    return flow ? flow->serviceHandle : -1;
}

int getDataXBarFlowRemoteXBarID(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    return c ? c->remoteId : -1;
}

// -1 stands both for a missing flow and for one whose far end has not been learned yet.
int getDataXBarFlowRemoteFlowID(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    return flow ? flow->remoteFlowId : -1;
}

int isDataXBarFlowReady(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    return flow ? (flow->ready ? 1 : 0) : -1;
}

// Header, keep and identify are switched by one byte: 1 turns them on, any other value or null
// turns them off. A route is copied in, and null clears it. A service id is taken from four bytes,
// and null leaves the present one unchanged.
int setDataXBarFlowPolicy(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t policy,
                          const void *value) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    switch (policy) {
    case DATAXBAR_FLOW_POLICY_HEADER:
    case DATAXBAR_FLOW_POLICY_KEEP:
    case DATAXBAR_FLOW_POLICY_IDENTIFY:
        if (value && *static_cast<const uint8_t *>(value) == 1)
            flow->flags |= policy;
        else
            flow->flags &= ~policy;
        return 0;
    case DATAXBAR_FLOW_POLICY_ROUTE:
        if (value) {
            std::memcpy(&flow->route, value, sizeof flow->route);
            flow->flags |= DATAXBAR_FLOW_POLICY_ROUTE;
        } else {
            flow->flags &= ~DATAXBAR_FLOW_POLICY_ROUTE;
        }
        return 0;
    case DATAXBAR_FLOW_POLICY_SERVICE:
        if (value) {
            flow->serviceId = getWord(value, 0);
            flow->flags |= DATAXBAR_FLOW_POLICY_SERVICE;
        }
        return 0;
    default:
        return -1;
    }
}

// Flag policies give back the masked flag itself, so test for non-zero rather than for 1. The
// route cannot be read here and yields -1; selDataXBarFlowRoute gives the route that a message
// would take now.
int getDataXBarFlowPolicy(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t policy,
                          void *out, int32_t length) {
    if (!agent || !agent->send || !out) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    switch (policy) {
    case DATAXBAR_FLOW_POLICY_HEADER:
    case DATAXBAR_FLOW_POLICY_KEEP:
    case DATAXBAR_FLOW_POLICY_IDENTIFY:
        if (length < 1) return -1;
        *static_cast<uint8_t *>(out) = static_cast<uint8_t>(flow->flags & policy);
        return 0;
    case DATAXBAR_FLOW_POLICY_SERVICE:
        if (length < 4) return -1;
        putWord(out, 0, flow->serviceId);
        return 0;
    default:
        return -1;
    }
}

int selDataXBarFlowRoute(DataXBarFlowControlAgent *agent, int32_t flowId, DataXBarRoute *route) {
    if (!agent || !agent->send || !route) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    return selectRouteLocked(agent, flow, route);
}

// ---- Message forms --------------------------------------------------------------

int translateDataXBarFlowHeaderToPrefix(void *buffer, int32_t length) {
    // Works inside the caller's buffer. The fields are collected first, then the rest is moved
    // down over the longer header and the prefix is stored in front, so this order must be kept.
    if (!buffer || length < DATAXBAR_FLOW_HEADER_SIZE) return -1;
    uint8_t destination = getByte(buffer, kOffsetDestFlag);
    if (destination && length < DATAXBAR_FLOW_HEADER_SIZE + DATAXBAR_FLOW_ADDRESS_SIZE) return -1;
    DataXBarFlowPrefix prefix;
    // The sender's remote flow is the receiver's own flow, so it becomes the flow id of the
    // prefix.
    prefix.flowId = getWord(buffer, kOffsetRemoteFlow);
    prefix.userWord = getWord(buffer, 28);
    // In the prefix this byte tells whether an address stands before the payload; the header's own
    // policy flag is not carried over.
    prefix.headerFlag = destination;
    prefix.messageClass = getWord(buffer, kOffsetClass);
    auto *bytes = static_cast<unsigned char *>(buffer);
    // An address, if present, moves together with the payload. The two ranges can overlap, hence
    // memmove.
    std::memmove(bytes + DATAXBAR_FLOW_PREFIX_SIZE, bytes + DATAXBAR_FLOW_HEADER_SIZE,
                 static_cast<size_t>(length - DATAXBAR_FLOW_HEADER_SIZE));
    std::memcpy(bytes, &prefix, sizeof prefix);
    return length - DATAXBAR_FLOW_HEADER_GROWTH;
}

int buildDataXBarFlowHeader(const DataXBarFlow *flow, const DataXBarConnection *connection,
                            const void *prefixMessage, int32_t length,
                            const struct sockaddr_in *address, void *out, int32_t outSize) {
    if (!flow || !connection || !prefixMessage || !out || length < DATAXBAR_FLOW_PREFIX_SIZE)
        return -1;
    int64_t payload = static_cast<int64_t>(length) - DATAXBAR_FLOW_PREFIX_SIZE;
    // Kept in 64 bits, so a very large length cannot wrap round before it is compared with
    // outSize.
    int64_t total = DATAXBAR_FLOW_HEADER_SIZE + (address ? DATAXBAR_FLOW_ADDRESS_SIZE : 0) + payload;
    if (total > outSize) return -1;
    DataXBarFlowHeader header;
    std::memset(&header, 0, sizeof header);
    // The class and user word go into a local header now, because the move below may overwrite the
    // prefix they come from.
    header.messageClass = getWord(prefixMessage, 12);
    header.path = -1;
    header.headerFlag = static_cast<uint8_t>(flow->flags & DATAXBAR_FLOW_POLICY_HEADER);
    header.localId = connection->localId;
    header.remoteId = connection->remoteId;
    header.flowId = flow->flowId;
    header.remoteFlowId = flow->remoteFlowId;
    header.userWord = getWord(prefixMessage, 4);
    header.hasDestination = address ? 1 : 0;
    auto *bytes = static_cast<unsigned char *>(out);
    // The payload goes first: out may be the prefix message's own buffer.
    int32_t at = DATAXBAR_FLOW_HEADER_SIZE + (address ? DATAXBAR_FLOW_ADDRESS_SIZE : 0);
    std::memmove(bytes + at, static_cast<const unsigned char *>(prefixMessage) +
                                 DATAXBAR_FLOW_PREFIX_SIZE,
                 static_cast<size_t>(payload));
    std::memcpy(bytes, &header, sizeof header);
    if (address) {
        // Address and port are stored in host order, like the other header words.
        uint32_t ip = ntohl(address->sin_addr.s_addr);
        uint16_t port = ntohs(address->sin_port);
        std::memcpy(bytes + DATAXBAR_FLOW_HEADER_SIZE, &ip, sizeof ip);
        std::memcpy(bytes + DATAXBAR_FLOW_HEADER_SIZE + 4, &port, sizeof port);
    }
    return static_cast<int32_t>(total);
}

// ---- Entry points ----------------------------------------------------------------

int sendToDataFlow(DataXBarFlow *flow, int32_t direction, CommPathTxRxArg *message) {
    if (!flow || direction != 0 || !message || !message->buffer || message->length <= 0) return -1;
    // Held across the delivery, so setDataXBarFlowUplink cannot replace the tunnel while it is in
    // use.
    lockForRead(&flow->uplinkLock);
    int result = -1;
    if (flow->uplink && flow->uplink->recvFunc) {
        // Arriving traffic gives the flow its full life again, whether or not the tunnel then
        // accepts the message. The store is atomic because a direct caller need not hold
        // agentLock, while the ageing pass works on the same field.
        __atomic_store_n(&flow->life, DATAXBAR_FLOW_LIFE, __ATOMIC_RELAXED);
        result = flow->uplink->recvFunc(flow->uplink, 0, message);
    }
    unlockFromRead(&flow->uplinkLock);
    return result;
}

int recvFromDataFlow(DataXBarFlow *flow, int32_t direction, CommPathTxRxArg *message) {
    if (!flow || direction != 0 || !message || !message->buffer) return -1;
    lockForRead(&flow->uplinkLock);
    int result = -1;
    if (flow->uplink) result = commDataTunnelTakeOrDrop(flow->uplink, 0, message);
    unlockFromRead(&flow->uplinkLock);
    return result;
}

// Direction 1 takes a user's prefix message, adds the header and queues it for the out thread.
// Direction 0 takes a message in header form: with no flow id it goes to the in thread, as data
// for a ready flow it goes to the uplink, and anything else for a known flow goes to the in thread
// as well.
int sendToDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, int32_t direction,
                                   CommPathTxRxArg *message) {
    if (!agent || !agent->send || !message || !message->buffer || message->length <= 0) return -1;
    if (direction == 1) {
        if (message->length < DATAXBAR_FLOW_PREFIX_SIZE) return -1;
        unsigned char out[DATAXBAR_FC_BUFFER_SIZE];
        int32_t length;
        {
            // Held only while the flow and connection are read; the queueing below may have to
            // wait and is done without the lock.
            Hold hold(&agent->agentLock);
            DataXBarFlow *flow = flowAt(agent, getWord(message->buffer, 0));
            if (!flow) return -1;
            DataXBarConnection *c = connectionAt(agent, flow->connection);
            if (!c) return -1;
            length = buildDataXBarFlowHeader(flow, c, message->buffer, message->length,
                                             message->address, out, DATAXBAR_FC_MAX_MESSAGE);
        }
        if (length < 0) return -1;
        CommPathTxRxArg queued = {nullptr, out, length};
        return commDataTunnelRecvFunc(&agent->tunnel, 1, &queued);
    }
    if (direction != 0) return -1;
    if (message->length < DATAXBAR_FLOW_HEADER_SIZE) return -1;
    int32_t flowId = getWord(message->buffer, kOffsetRemoteFlow);
    if (flowId == -1) return commDataTunnelRecvFunc(&agent->tunnel, 0, message);
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow) return -1;
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    // Only the flow's far end may deliver into it.
    if (!c || getWord(message->buffer, kOffsetLocal) != c->remoteId) return -1;
    if (getWord(message->buffer, kOffsetClass) == DATAXBAR_FLOW_CLASS_DATA && flow->ready &&
        flow->send) {
        // This rewrites the caller's buffer to the prefix form, which is why the caller's length
        // is changed as well after the delivery.
        int32_t length = translateDataXBarFlowHeaderToPrefix(message->buffer, message->length);
        if (length < 0) return -1;
        CommPathTxRxArg delivered = {message->address, message->buffer, length};
        int result = flow->send(flow, 0, &delivered);
        message->length = length;
        return result;
    }
    // Released before queueing, so a wait in the tunnel does not hold up the rest of the agent.
    hold.release();
    return commDataTunnelRecvFunc(&agent->tunnel, 0, message);
}

int recvFromDataXBarFlowControlAgent(DataXBarFlowControlAgent *agent, int32_t direction,
                                     CommPathTxRxArg *message) {
    if (!agent || !agent->send || !message || !message->buffer) return -1;
    if (direction != 0 && direction != 1) return -1;
    int result = commDataTunnelTakeOrDrop(&agent->tunnel, direction, message);
    // Outgoing messages stay in header form, because the sender still needs the routing fields.
    // Only incoming ones are turned into the prefix form that users read.
    if (result <= 0 || direction == 1) return result;
    int length = translateDataXBarFlowHeaderToPrefix(message->buffer, result);
    if (length < 0) {
        message->length = 0;
        return -1;
    }
    message->length = length;
    return length;
}

int sendToDataXBarFlowControlAgentFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                       int32_t direction, CommPathTxRxArg *message) {
    if (!agent || !agent->send || flowId < 0) return -1;
    // The flow id argument is not used in this direction; the message's own prefix names the flow.
    if (direction == 1) return sendToDataXBarFlowControlAgent(agent, 1, message);
    if (direction != 0) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    if (!flow || !flow->send) return -1;
    return flow->send(flow, 0, message);
}

int recvFromDataXBarFlowControlAgentFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                         int32_t direction, CommPathTxRxArg *message) {
    if (!agent || !agent->send || direction != 0) return -1;
    DataXBarFlow *flow = pinFlow(agent, flowId);
    if (!flow) return -1;
    // The take may wait: the flow is pinned rather than locked meanwhile.
    int result = flow->receive ? flow->receive(flow, 0, message) : -1;
    unpinFlow(agent, flow);
    return result;
}

// ---- Negotiating records ---------------------------------------------------------

int initDataXBarNegotiatingFlow(DataXBarNegotiatingFlow *record) {
    if (!record) return -1;
    // Carried across the memset, so a record that already knows its slot keeps it.
    int32_t id = record->id;
    std::memset(record, 0, sizeof *record);
    if (initZENTCondMutexPair(&record->pair) != 0) return -1;
    record->id = id;
    record->flowId = -1;
    record->state = DATAXBAR_FLOW_STATE_CREATED;
    gettimeofday(&record->stateTime, nullptr);
    return 0;
}

int destroyDataXBarNegotiatingFlow(DataXBarNegotiatingFlow *record) {
    if (!record) return -1;
    int result = destroyZENTCondMutexPair(&record->pair);
    record->flowId = -1;
    return result == 0 ? 0 : -1;
}

int locateDataXBarNegotiatingFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                                  int32_t *insertAt) {
    if (!agent || !agent->send || flowId < 0) return -1;
    Hold hold(&agent->negotiatingLock);
    DataXBarNegotiatingFlowKey key = {-1, flowId};
    int index = -1;
    int found = locateInVSortedArray(&agent->negotiating.keyIndex, &key, &index);
    if (found < 0) {
        if (insertAt) *insertAt = index;
        return -1;
    }
    DataXBarNegotiatingFlow *r = findNegotiating(agent, flowId);
    return r ? r->id : -1;
}

int delDataXBarNegotiatingFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->negotiatingLock);
    DataXBarNegotiatingFlow *r = findNegotiating(agent, flowId);
    if (!r) return -1;
    removeNegotiating(agent, r);
    return 0;
}

// Takes both locks, since reaching the confirmed or accepted state also marks the flow ready.
// Setting the request state is what gets a request sent: the next negotiation pass acts on it.
int updateDataXBarFlowState(DataXBarFlowControlAgent *agent, int32_t flowId, int32_t state) {
    if (!agent || !agent->send || flowId < 0) return -1;
    Hold hold(&agent->agentLock);
    Hold neg(&agent->negotiatingLock);
    DataXBarNegotiatingFlow *r = findNegotiating(agent, flowId);
    if (!r) return -1;
    setStateLocked(agent, r, state);
    return 0;
}

int getDataXBarFlowState(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send) return -1;
    Hold neg(&agent->negotiatingLock);
    DataXBarNegotiatingFlow *r = findNegotiating(agent, flowId);
    return r ? r->state : -1;
}

// Blocks the opener until the confirm arrives, the negotiation fails or the wait time runs out.
// The state has to be set to request beforehand, as this call sends nothing itself.
int waitOnDataXBarFlow(DataXBarFlowControlAgent *agent, int32_t flowId) {
    if (!agent || !agent->send || flowId < 0) return -1;
    DataXBarNegotiatingFlow *r;
    {
        Hold neg(&agent->negotiatingLock);
        r = findNegotiating(agent, flowId);
        if (!r) return -1;
        // Keeps the record allocated while the wait runs without the agent's locks:
        // removeNegotiating only retires a record that has waiters.
        r->waiters++;
    }
    struct timespec deadline;
    futurecondtime(&deadline, DATAXBAR_FLOW_WAIT_US);
    lockZENTCondMutexPair(&r->pair);
    // Spurious wake-ups and unrelated signals leave the mark alone: only a
    // confirm (6) or a failure (8) ends the wait before the deadline.
    while (r->pair.mark != DATAXBAR_FLOW_MARK_CONFIRMED &&
           r->pair.mark != DATAXBAR_FLOW_MARK_FAILED) {
        if (waitZENTCondTill(&r->pair, &deadline) == ETIMEDOUT) break;
    }
    // Read under the pair's lock, which is then released before the agent's locks are taken,
    // because the pair comes last in the lock order.
    int32_t mark = r->pair.mark;
    unlockZENTCondMutexPair(&r->pair);

    Hold hold(&agent->agentLock);
    Hold neg(&agent->negotiatingLock);
    r->waiters--;
    if (r->gone) {
        // The record had been retired during the wait, and the last waiter to leave frees it.
        if (r->waiters == 0) releaseNegotiating(agent, r);
        return DATAXBAR_FLOW_WAIT_FAILED;
    }
    // Success does not make the flow ready yet. The record is left in the received state, and
    // updateDataXBarFlowState must move it on to accepted before the wait time is over, or the
    // negotiation pass fails it.
    if (mark == DATAXBAR_FLOW_MARK_CONFIRMED) return 0;
    // The next negotiation pass sees this state and removes both the record and the flow.
    setStateLocked(agent, r, DATAXBAR_FLOW_STATE_FAILED);
    return DATAXBAR_FLOW_WAIT_FAILED;
}

// ---- Control messages ----------------------------------------------------------

static int withFlow(DataXBarFlowControlAgent *agent, int32_t flowId,
                    int (*call)(DataXBarFlowControlAgent *, DataXBarFlow *)) {
    // Finds the flow and runs the given sender in one hold of agentLock, as the functions ending
    // in Locked require.
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, flowId);
    return flow ? call(agent, flow) : -1;
}

int sendDataXBarFlowControlFlowReq(DataXBarFlowControlAgent *agent, int32_t flowId) {
    return withFlow(agent, flowId, sendRequestLocked);
}

int sendDataXBarFlowControlReqConfirm(DataXBarFlowControlAgent *agent, int32_t flowId) {
    return withFlow(agent, flowId, sendConfirmLocked);
}

int sendDataXBarFlowControlFlowRemovalReq(DataXBarFlowControlAgent *agent, int32_t flowId) {
    return withFlow(agent, flowId, sendRemovalLocked);
}

int sendDataXBarFlowControlFlowAliveAck(DataXBarFlowControlAgent *agent, int32_t flowId) {
    return withFlow(agent, flowId, sendAliveLocked);
}

// ---- Actions -------------------------------------------------------------------------

int actNegotiatingFlowGetReq(DataXBarFlowControlAgent *agent, int32_t flowId,
                             const DataXBarFlowCtrlOrigin *origin, const void *payload,
                             int32_t length) {
    if (!agent || !agent->send || !origin || !payload || length < DATAXBAR_FLOW_CTRL_SHORT_SIZE)
        return -1;
    int32_t sender = getWord(payload, 4);
    int32_t senderFlow = getWord(payload, 8);
    int32_t senderEndpoint = getWord(payload, 12);
    int32_t service = getWord(payload, 16);

    if (flowId != -1) {
        // A request for a flow of ours that is still unnegotiated, as a
        // plain client of a local address sends it: confirm and make the
        // flow ready.
        Hold hold(&agent->agentLock);
        DataXBarFlow *flow = flowAt(agent, flowId);
        if (!flow) return -1;
        DataXBarConnection *c = connectionAt(agent, flow->connection);
        if (!c || c->remoteId != origin->senderId) return -1;
        Hold neg(&agent->negotiatingLock);
        DataXBarNegotiatingFlow *r = findNegotiating(agent, flowId);
        // Only an untouched record may be answered this way. Once its state has moved on, a
        // repeated request is refused.
        if (!r || r->state != DATAXBAR_FLOW_STATE_CREATED) return -1;
        // A sender without a flow number of its own leaves the far end as it was.
        if (senderFlow >= 0) setDataXBarFlowRemoteEnd(flow, senderFlow, senderEndpoint);
        int sent = sendConfirmLocked(agent, flow);
        // If the confirm could not be sent, the confirm state makes the negotiation pass try again
        // on each tick until the wait time ends. Only a sent confirm makes the flow ready.
        setStateLocked(agent, r, sent > 0 ? DATAXBAR_FLOW_STATE_CONFIRMED
                                          : DATAXBAR_FLOW_STATE_CONFIRM);
        return 0;
    }

    // A new flow towards the sender, who must be the node the header names.
    if (sender != origin->senderId || origin->receiverId != agent->ownId ||
        !mayRequestFlow(agent->ownId, sender) || senderFlow < 0)
        return -1;
    // The endpoints start as -1; the sender's are filled in further down, once a requested service
    // has accepted the flow.
    int32_t newFlow = addDataXBarFlow(agent, sender, -1, -1);
    if (newFlow < 0) return -1;
    if (service != -1) {
        {
            Hold hold(&agent->agentLock);
            DataXBarFlow *flow = flowAt(agent, newFlow);
            if (!flow) return -1;
            // Stored before the service is asked, and in a hold of its own, so agentLock is free
            // while the provider runs.
            flow->serviceId = service;
            flow->flags |= DATAXBAR_FLOW_POLICY_SERVICE;
        }
        // Refused: no confirm; the record in state 0 times out and takes
        // the flow with it.
        if (requireZENTDataXBarService(agent->node, service, newFlow) == -1) return -1;
    }
    Hold hold(&agent->agentLock);
    // Looked up again, because the lock was free during the service request and the flow may have
    // been removed.
    DataXBarFlow *flow = flowAt(agent, newFlow);
    if (!flow) return -1;
    setDataXBarFlowRemoteEnd(flow, senderFlow, senderEndpoint);
    int sent = sendConfirmLocked(agent, flow);
    Hold neg(&agent->negotiatingLock);
    DataXBarNegotiatingFlow *r = findNegotiating(agent, newFlow);
    if (r)
        setStateLocked(agent, r, sent > 0 ? DATAXBAR_FLOW_STATE_CONFIRMED
                                          : DATAXBAR_FLOW_STATE_CONFIRM);
    return 0;
}

int actNegotiatingFlowGetReqConfirm(DataXBarFlowControlAgent *agent, int32_t,
                                    const DataXBarFlowCtrlOrigin *origin, const void *payload,
                                    int32_t length) {
    if (!agent || !agent->send || !origin || !payload ||
        length < DATAXBAR_FLOW_CTRL_CONFIRM_SIZE)
        return -1;
    int32_t sender = getWord(payload, 4);
    int32_t senderFlow = getWord(payload, 8);
    int32_t senderEndpoint = getWord(payload, 12);
    int32_t receiver = getWord(payload, 16);
    int32_t receiverFlow = getWord(payload, 20);
    // The confirm must be meant for this node, and the sender in the payload must be the one in
    // the header.
    if (receiver != agent->ownId || sender != origin->senderId) return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, receiverFlow);
    if (!flow) return -1;
    DataXBarConnection *c = connectionAt(agent, flow->connection);
    if (!c || c->remoteId != sender) return -1;
    Hold neg(&agent->negotiatingLock);
    DataXBarNegotiatingFlow *r = findNegotiating(agent, receiverFlow);
    // Only a flow that is waiting for an answer accepts one, so a repeated or unasked confirm
    // cannot change the far end of a settled flow.
    if (!r || r->state != DATAXBAR_FLOW_STATE_REQUESTED) return -1;
    setDataXBarFlowRemoteEnd(flow, senderFlow, senderEndpoint);
    setStateLocked(agent, r, DATAXBAR_FLOW_STATE_RECEIVED);
    lockZENTCondMutexPair(&r->pair);
    // Set under the pair's lock, so a waiter that is about to sleep cannot miss it. The state is
    // already received by then, and the waiter cannot act on it before both agent locks are free.
    r->pair.mark = DATAXBAR_FLOW_MARK_CONFIRMED;
    broadcastZENTCondMutex(&r->pair);
    unlockZENTCondMutexPair(&r->pair);
    return 0;
}

int actFlowGetRemovalReq(DataXBarFlowControlAgent *agent, int32_t flowId,
                         const DataXBarFlowCtrlOrigin *origin, const void *payload,
                         int32_t length) {
    if (!agent || !agent->send || !origin || !payload || length < DATAXBAR_FLOW_CTRL_SHORT_SIZE)
        return -1;
    PendingDecline pending[1];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        int32_t target = identifyFlowLocked(agent, flowId, origin, payload);
        // A failed identification gives -1, for which flowAt returns null, so one test covers both
        // cases.
        DataXBarFlow *flow = flowAt(agent, target);
        if (!flow) return -1;
        removeOrQueueLocked(agent, flow, pending, &count, 1);
    }
    // No removal goes back, as the far end asked for this one.
    if (count > 0) finishDecline(agent, pending[0], false);
    return 0;
}

int actFlowGetAliveAck(DataXBarFlowControlAgent *agent, int32_t flowId,
                       const DataXBarFlowCtrlOrigin *origin, const void *payload, int32_t length) {
    if (!agent || !agent->send || !origin || !payload || length < DATAXBAR_FLOW_CTRL_SHORT_SIZE)
        return -1;
    Hold hold(&agent->agentLock);
    DataXBarFlow *flow = flowAt(agent, identifyFlowLocked(agent, flowId, origin, payload));
    if (!flow) return -1;
    // A valid acknowledge restores the full life, so an otherwise quiet flow outlasts the ageing
    // pass.
    __atomic_store_n(&flow->life, DATAXBAR_FLOW_LIFE, __ATOMIC_RELAXED);
    return 0;
}

// ---- Thread steps -------------------------------------------------------------------

int processFlowControlCtrlMessage(DataXBarFlowControlAgent *agent, void *message, int32_t length) {
    if (!agent || !agent->send || !message || length < DATAXBAR_FLOW_HEADER_SIZE) return -1;
    // Both ids are read before the translation, which drops them from the buffer. The actions
    // check the payload's claims against them.
    DataXBarFlowCtrlOrigin origin = {getWord(message, kOffsetLocal), getWord(message, kOffsetRemote)};
    int32_t prefixLength = translateDataXBarFlowHeaderToPrefix(message, length);
    if (prefixLength < 0) return -1;
    // Data for a flow that was not ready when it arrived ends up here as well and is dropped.
    if (getWord(message, 12) != DATAXBAR_FLOW_CLASS_CONTROL) return 0;
    // When an address precedes the payload it has to be skipped, or its first bytes would be taken
    // for the message type.
    int32_t payloadAt = DATAXBAR_FLOW_PREFIX_SIZE +
                        ((getWord(message, 8) & 0xFF) ? DATAXBAR_FLOW_ADDRESS_SIZE : 0);
    int32_t payloadLength = prefixLength - payloadAt;
    // Too short for a type word; the bare acknowledge, which is a header alone, ends here.
    if (payloadLength < 4) return 0;
    const unsigned char *payload = static_cast<unsigned char *>(message) + payloadAt;
    int32_t type = getWord(payload, 0);
    if (type < 0 || type >= DATAXBAR_FLOW_CTRL_TYPES) return -1;
    // Word 0 of the prefix is the flow the message was addressed to. It is -1 for messages between
    // agents, and the action must then find the flow from the payload.
    return zent_fc_agent_actions[type](agent, getWord(message, 0), &origin, payload, payloadLength);
}

int processFlowControlCtrlInfo(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    unsigned char buffer[DATAXBAR_FC_BUFFER_SIZE];
    CommPathTxRxArg message = {nullptr, buffer, DATAXBAR_FC_MAX_MESSAGE};
    int length = commDataTunnelTakeOrDrop(&agent->tunnel, 0, &message);
    if (length <= 0) return 0;
    return processFlowControlCtrlMessage(agent, buffer, length);
}

int processFlowControlOutgoingInfo(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    unsigned char buffer[DATAXBAR_FC_BUFFER_SIZE];
    CommPathTxRxArg message = {nullptr, buffer, DATAXBAR_FC_MAX_MESSAGE};
    int length = commDataTunnelTakeOrDrop(&agent->tunnel, 1, &message);
    if (length <= 0) return 0;
    if (length < DATAXBAR_FLOW_HEADER_SIZE) return 0;
    message.length = length;
    Hold hold(&agent->agentLock);
    // The message may have waited in the queue while its flow was removed. It is then dropped
    // without counting as an error.
    DataXBarFlow *flow = flowAt(agent, getWord(buffer, kOffsetFlow));
    if (!flow) return 0;
    return routeAndSendLocked(agent, flow, &message) < 0 ? -1 : 0;
}

// Runs on each time step, and also from the connection agent when a path has just been linked, so
// that waiting requests go out early. For each record it handles the timeout first and then does
// what the state calls for.
int processDataXBarFlowNegotiation(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    // A record queues at most one decline, so one place per record is enough and no flow has to be
    // put off.
    PendingDecline pending[DATAXBAR_FLOW_NEGOTIATING_RECORDS];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        Hold neg(&agent->negotiatingLock);
        int n = getZENTResourceArraySize(&agent->negotiating);
        for (int i = 0; i < n; ++i) {
            DataXBarNegotiatingFlow *r = negotiatingAt(agent, i);
            if (!r || r->flowId < 0) continue;
            DataXBarFlow *flow = flowAt(agent, r->flowId);
            if (timeup(&r->stateTime, DATAXBAR_FLOW_WAIT_US) == 1) {
                if ((r->state == DATAXBAR_FLOW_STATE_REQUEST ||
                     r->state == DATAXBAR_FLOW_STATE_REQUESTED) &&
                    r->waiters > 0) {
                    // The waiting opener gives up and marks the record failed.
                    lockZENTCondMutexPair(&r->pair);
                    r->pair.mark = DATAXBAR_FLOW_MARK_FAILED;
                    broadcastZENTCondMutex(&r->pair);
                    unlockZENTCondMutexPair(&r->pair);
                } else {
                    // The switch below acts on the new state at once, so an expired record and its
                    // flow go in this same pass.
                    setStateLocked(agent, r, DATAXBAR_FLOW_STATE_FAILED);
                }
            }
            switch (r->state) {
            case DATAXBAR_FLOW_STATE_REQUEST:
                // Anything but a sent request leaves the state alone, and the next pass tries
                // again. This is how an opener waits for a route that does not exist yet.
                if (flow && sendRequestLocked(agent, flow) > 0)
                    setStateLocked(agent, r, DATAXBAR_FLOW_STATE_REQUESTED);
                break;
            case DATAXBAR_FLOW_STATE_CONFIRM:
                if (flow && sendConfirmLocked(agent, flow) > 0)
                    setStateLocked(agent, r, DATAXBAR_FLOW_STATE_CONFIRMED);
                break;
            case DATAXBAR_FLOW_STATE_CONFIRMED:
            case DATAXBAR_FLOW_STATE_ACCEPTED:
                // The negotiation is over and only the record goes. From now on the flow is
                // acknowledged and ages, since hasNegotiating no longer finds a record for it.
                removeNegotiating(agent, r);
                break;
            case DATAXBAR_FLOW_STATE_FAILED:
                // The record may be freed here, so r must not be used afterwards; the flow was
                // looked up earlier for that reason.
                removeNegotiating(agent, r);
                if (flow)
                    removeOrQueueLocked(agent, flow, pending, &count,
                                        DATAXBAR_FLOW_NEGOTIATING_RECORDS);
                break;
            default:
                break;
            }
        }
    }
    for (int32_t i = 0; i < count; ++i) finishDecline(agent, pending[i], false);
    return 0;
}

int processDataXBarFlowAliveAcknowledge(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    Hold hold(&agent->agentLock);
    int n = getZENTResourceArraySize(&agent->flows);
    for (int i = 0; i < n; ++i) {
        DataXBarFlow *flow = flowAt(agent, i);
        // Flows that are still being negotiated are left out, as the far end may not know them
        // yet.
        if (flow && !hasNegotiating(agent, i)) sendAliveLocked(agent, flow);
    }
    return 0;
}

int processDataXBarFlowTTL(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    // Number of declines in one pass. A flow beyond that keeps its used-up life and comes up again
    // on the next pass.
    static constexpr int32_t kRoom = 64;
    PendingDecline pending[kRoom];
    int32_t count = 0;
    {
        Hold hold(&agent->agentLock);
        int n = getZENTResourceArraySize(&agent->flows);
        for (int i = 0; i < n; ++i) {
            DataXBarFlow *flow = flowAt(agent, i);
            if (!flow || hasNegotiating(agent, i)) continue;
            int32_t life = __atomic_load_n(&flow->life, __ATOMIC_RELAXED);
            // A kept flow does not age in quiet times but loses 4 per pass while its sends fail;
            // any other flow loses 1 per pass. From a life of 8, a kept flow that cannot send is
            // gone after two passes, an ordinary silent one after eight.
            if (flow->flags & DATAXBAR_FLOW_POLICY_KEEP) {
                if (flow->sendFailures > 0) life -= 4;
            } else {
                life -= 1;
            }
            __atomic_store_n(&flow->life, life, __ATOMIC_RELAXED);
            if (life < 1) removeOrQueueLocked(agent, flow, pending, &count, kRoom);
        }
    }
    for (int32_t i = 0; i < count; ++i) finishDecline(agent, pending[i], true);
    return 0;
}

// Negotiation runs on each time step, acknowledges and ageing once per alive period. That period
// is therefore the unit in which a flow's life is counted.
int processFlowControlPeriodicInfo(DataXBarFlowControlAgent *agent) {
    if (!agent || !agent->send) return -1;
    processDataXBarFlowNegotiation(agent);
    if (timeup(&agent->aliveTime, DATAXBAR_FLOW_ALIVE_PERIOD_US) == 1) {
        processDataXBarFlowAliveAcknowledge(agent);
        gettimeofday(&agent->aliveTime, nullptr);
        processDataXBarFlowTTL(agent);
    }
    return 0;
}

}  // extern "C"
