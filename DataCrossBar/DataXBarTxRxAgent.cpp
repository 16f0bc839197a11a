// TxRx agents and their array: header translation between the phy's local
// header and the flow header, delivery to the flow control agent,
// forwarding, sending through the phy, traffic statistics and the removal
// of idle agents.
//
// Lock order: the array lock, then an agent's statistics lock, then the
// routing agent's locks. Agents are stopped and destroyed only after they
// left the array's lookups and with the array lock released, because
// their receive threads take it to forward.

#include "DataCrossBar/DataXBarTxRxAgent.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"
#include "DataCrossBar/DataXBarFlowControlAgent.h"
#include "DataCrossBar/DataXBarRoutingAgent.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTPhy.h"

// The agent's view of the phy's local header, with the routing words as
// the signed ids the flow header carries: the phy's record is the one
// definition of the layout, and this view must stay field for field on it.
static_assert(sizeof(DataXBarLocalFlowHeader) == DATAXBAR_TXRX_HEADER_SIZE, "local header");
static_assert(DATAXBAR_TXRX_HEADER_SIZE == ZENT_LOCAL_HEADER_SIZE, "the phy's header size");
static_assert(offsetof(DataXBarLocalFlowHeader, messageClass) == offsetof(ZENTLocalMessageHeader, messageClass), "class");
static_assert(offsetof(DataXBarLocalFlowHeader, payloadType) == offsetof(ZENTLocalMessageHeader, payloadType), "type");
static_assert(offsetof(DataXBarLocalFlowHeader, pathIndex) == offsetof(ZENTLocalMessageHeader, pathIndex), "path");
static_assert(offsetof(DataXBarLocalFlowHeader, hasPhyHeader) == offsetof(ZENTLocalMessageHeader, hasPhyHeader), "flag");
static_assert(offsetof(DataXBarLocalFlowHeader, route0) == offsetof(ZENTLocalMessageHeader, route0), "route0");
static_assert(offsetof(DataXBarLocalFlowHeader, route1) == offsetof(ZENTLocalMessageHeader, route1), "route1");
static_assert(offsetof(DataXBarLocalFlowHeader, route2) == offsetof(ZENTLocalMessageHeader, route2), "route2");
static_assert(offsetof(DataXBarLocalFlowHeader, route3) == offsetof(ZENTLocalMessageHeader, route3), "route3");
static_assert(offsetof(DataXBarLocalFlowHeader, hasSender) == offsetof(ZENTLocalMessageHeader, hasSender), "hasSender");

namespace {

constexpr int32_t kBufferSize = 10240;
constexpr int32_t kQueueBytes = 81920;
constexpr int32_t kQueueExpand = 40960;
constexpr int32_t kQueueEntries = 64;
constexpr int32_t kQueueEntryExpand = 32;
constexpr int32_t kStatInitial = 32;
constexpr int32_t kStatStep = 16;

int32_t getWord(const void *base, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + offset, sizeof v);
    return v;
}

void putWord(void *base, size_t offset, int32_t v) {
    std::memcpy(static_cast<unsigned char *>(base) + offset, &v, sizeof v);
}

uint8_t loadRunning(const uint8_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void storeRunning(uint8_t *p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
int32_t loadInt(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void storeInt(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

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

// What kind of address an agent serves.
enum class PeerKind { Remote, SubId, Group };

PeerKind peerKind(const DataXBarTxRxAgent *agent) {
    if (isDataXBarSubAddress(agent->ownId, agent->peer)) return PeerKind::SubId;
    if (isDataXBarMCastAddress(agent->peer) || isDataXBarAnyCastAddress(agent->ownId, agent->peer))
        return PeerKind::Group;
    return PeerKind::Remote;
}

bool isOwnAnyCast(const DataXBarTxRxAgent *agent) {
    return isDataXBarAnyCastAddress(agent->ownId, agent->peer) != 0;
}

void refreshRoute(DataXBarTxRxAgent *agent, int32_t address, int32_t path) {
    if (!agent->node) return;
    DataXBarRoute event;
    std::memset(&event, 0, sizeof event);
    event.destination = address;
    event.via = -1;
    event.path = path;
    refreshDataXBarRoute(&agent->node->routingAgent, &event);
}

DataXBarTxRxAgent *slotAgent(DataXBarTxRxAgentArray *array, int32_t slot) {
    if (slot < 0) return nullptr;
    auto *agent = static_cast<DataXBarTxRxAgent *>(getZENTResource(&array->agents, slot));
    if (!agent || agent->slot != slot) return nullptr;
    return agent;
}

// Takes the agent out of every lookup (array lock held): its key becomes
// one that no live agent has, so a new agent for the same peer can be
// made while this one is still being stopped.
void retireLocked(DataXBarTxRxAgentArray *array, DataXBarTxRxAgent *agent) {
    DataXBarTxRxAgentIDInfo retired = {agent->slot, -1, agent->slot};
    setZENTResourceKey(&array->agents, agent->slot, &retired);
    storeInt(&agent->retired, 1);
}

// Stops, destroys and releases a retired agent; no array lock held.
int dismissAgent(DataXBarTxRxAgentArray *array, DataXBarTxRxAgent *agent) {
    int result = 0;
    if (loadInt(&agent->initialised)) {
        if (stopDataXBarTxRxAgent(agent) != 0) result = -1;
        if (destroyDataXBarTxRxAgent(agent) != 0) result = -1;
    }
    int32_t slot = agent->slot;
    Hold hold(&array->lock);
    if (releaseZENTResource(&array->agents, slot) != 0) result = -1;
    return result;
}

void *agentThread(DataXBarTxRxAgent *agent, int (*step)(DataXBarTxRxAgent *)) {
    if (agent->threadFunc) return agent->threadFunc(agent);
    while (loadRunning(&agent->running) == 1) step(agent);
    return nullptr;
}

}  // namespace

extern "C" {

static int compareInt(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int sortDataXBarTxRxStatisticEntryKey(const void *key, const void *element) {
    int c = compareInt(getWord(key, 4), getWord(element, 4));
    return c != 0 ? c : compareInt(getWord(key, 0), getWord(element, 0));
}

int sortDataXBarTxRxAgentIDInfoKey(const void *key, const void *element) {
    int c = compareInt(getWord(key, 4), getWord(element, 4));
    return c != 0 ? c : compareInt(getWord(key, 8), getWord(element, 8));
}

int selDataXBarFlowPath(int32_t a, int32_t b) { return (a != 0 && b != 0) ? 0 : -1; }

// ---- Header translation -------------------------------------------------------

int translateDataXBarLocalToFlowHeader(void *header) {
    if (!header) return -1;
    DataXBarLocalFlowHeader local;
    std::memcpy(&local, header, sizeof local);
    int32_t cls;
    if (local.messageClass == DATAXBAR_TXRX_LOCAL_DATA)
        cls = DATAXBAR_FLOW_CLASS_DATA;
    else if (local.messageClass == DATAXBAR_TXRX_LOCAL_FLOW_CONTROL)
        cls = DATAXBAR_FLOW_CLASS_CONTROL;
    else
        return -1;
    DataXBarFlowHeader flow;
    std::memset(&flow, 0, sizeof flow);
    flow.messageClass = cls;
    flow.path = local.pathIndex;
    flow.headerFlag = local.hasPhyHeader;
    flow.localId = local.route0;
    flow.remoteId = local.route1;
    flow.flowId = local.route2;
    flow.remoteFlowId = local.route3;
    flow.userWord = local.payloadType;
    flow.hasDestination = local.hasSender ? 1 : 0;
    std::memcpy(header, &flow, sizeof flow);
    return 0;
}

int translateDataXBarFlowToLocalHeader(void *header) {
    if (!header) return -1;
    DataXBarFlowHeader flow;
    std::memcpy(&flow, header, sizeof flow);
    int32_t cls;
    if (flow.messageClass == DATAXBAR_FLOW_CLASS_DATA)
        cls = DATAXBAR_TXRX_LOCAL_DATA;
    else if (flow.messageClass == DATAXBAR_FLOW_CLASS_CONTROL)
        cls = DATAXBAR_TXRX_LOCAL_FLOW_CONTROL;
    else
        return -1;
    DataXBarLocalFlowHeader local;
    std::memset(&local, 0, sizeof local);
    local.messageClass = cls;
    local.payloadType = flow.userWord;
    local.pathIndex = flow.path;
    local.hasPhyHeader = flow.headerFlag;
    local.route0 = flow.localId;
    local.route1 = flow.remoteId;
    local.route2 = flow.flowId;
    local.route3 = flow.remoteFlowId;
    local.hasSender = flow.hasDestination ? 1 : 0;
    std::memcpy(header, &local, sizeof local);
    return 0;
}

// ---- Agent -------------------------------------------------------------------------

int initDataXBarTxRxAgent(DataXBarTxRxAgent *agent, const DataXBarTxRxAgentInit *init) {
    if (!agent || !init) return -1;
    int32_t slot = agent->slot;
    std::memset(agent, 0, sizeof *agent);
    agent->slot = slot;
    CommunicationDataTunnelParams params = {kQueueBytes,          kQueueExpand,
                                            kQueueEntries,        kQueueEntryExpand,
                                            COMM_TUNNEL_MODE_BOTH, COMM_TUNNEL_BLOCKING,
                                            1000000};
    if (initCommunicationDataTunnel(&agent->tunnel, &params) != 0) return -1;
    if (initZENTRecursiveMutex(&agent->lock) != 0) {
        destroyCommunicationDataTunnel(&agent->tunnel);
        return -1;
    }
    if (initZENTArray(&agent->statistics, kStatInitial, kStatStep,
                      sizeof(DataXBarTxRxStatisticEntry)) != 0) {
        destroyZENTMutex(&agent->lock);
        destroyCommunicationDataTunnel(&agent->tunnel);
        return -1;
    }
    agent->ownId = init->ownId;
    agent->peer = init->peer;
    agent->node = init->node;
    agent->threadFunc = nullptr;
    agent->sendThread = agent->recvThread = 0;
    agent->send = sendToDataXBarTxRxAgent;
    agent->recv = recvFromDataXBarTxRxAgent;
    agent->forward = forwardByDataXBarTxRxAgent;
    agent->self = agent;
    agent->statPeriodUs = DATAXBAR_TXRX_STAT_PERIOD_US;
    storeRunning(&agent->running, 1);
    storeInt(&agent->initialised, 1);
    return 0;
}

int destroyDataXBarTxRxAgent(DataXBarTxRxAgent *agent) {
    if (!agent || !loadInt(&agent->initialised)) return -1;
    ZENTDataXBar *node = agent->node;
    if (node && peerKind(agent) == PeerKind::SubId) {
        // The sub address dies with its agent. Its record may name a flow
        // id that was reused meanwhile: only a flow towards this sub
        // address is removed.
        DataXBarIDInfo info;
        if (copyDataXBarLocalIDInfo(node, agent->peer, &info) == 0 && info.flow >= 0 &&
            getDataXBarFlowRemoteXBarID(&node->flowControl, info.flow) == agent->peer)
            delDataXBarFlow(&node->flowControl, info.flow);
        releaseDataXBarSubID(node, agent->peer);
        delDataXBarNeighbor(&node->routingAgent, agent->peer);
    }
    int result = destroyCommunicationDataTunnel(&agent->tunnel);
    destroyZENTMutex(&agent->lock);
    deleteVArray(&agent->statistics);
    agent->sendThread = agent->recvThread = 0;
    storeInt(&agent->initialised, 0);
    return result;
}

int startDataXBarTxRxAgent(DataXBarTxRxAgent *agent) {
    if (!agent || !loadInt(&agent->initialised)) return -1;
    if (agent->recvThread || agent->sendThread) return 0;
    storeRunning(&agent->running, 1);
    if (createZENTThread(&agent->recvThread, runDataXBarTxRxAgentRecv, agent) != 0) {
        agent->recvThread = 0;
        return -1;
    }
    if (createZENTThread(&agent->sendThread, runDataXBarTxRxAgentSend, agent) != 0) {
        agent->sendThread = 0;
        stopDataXBarTxRxAgent(agent);
        return -1;
    }
    return 0;
}

int stopDataXBarTxRxAgent(DataXBarTxRxAgent *agent) {
    if (!agent || !loadInt(&agent->initialised)) return -1;
    if (!loadRunning(&agent->running)) return 0;
    storeRunning(&agent->running, 0);
    commDataTunnelWakeFunc(&agent->tunnel);
    int result = 0;
    if (joinZENTThread(agent->recvThread, nullptr) != 0) result = -1;
    if (joinZENTThread(agent->sendThread, nullptr) != 0) result = -1;
    agent->recvThread = agent->sendThread = 0;
    return result;
}

CommunicationDataTunnel *getDataXBarTxRxAgentDataTunnel(DataXBarTxRxAgent *agent) {
    return (agent && loadInt(&agent->initialised)) ? &agent->tunnel : nullptr;
}

int updateDataXBarTxRxStatistics(DataXBarTxRxAgent *agent, const void *localHeader,
                                 int32_t direction) {
    if (!agent || !localHeader || (direction != 0 && direction != 1)) return -1;
    DataXBarLocalFlowHeader header;
    std::memcpy(&header, localHeader, sizeof header);
    if (direction == 0 && header.messageClass != DATAXBAR_TXRX_LOCAL_DATA &&
        header.messageClass != DATAXBAR_TXRX_LOCAL_FLOW_CONTROL)
        return -1;
    if (header.pathIndex < 0) return 0;
    int32_t address = direction == 1 ? header.route1 : header.route0;
    // Traffic of a local address belongs to that address.
    if (direction == 0 && peerKind(agent) != PeerKind::Remote) address = agent->peer;
    DataXBarTxRxStatisticEntry key;
    std::memset(&key, 0, sizeof key);
    key.address = address;
    key.path = header.pathIndex;
    bool fresh = false;
    {
        Hold hold(&agent->lock);
        int index = 0;
        int count = getVArraySize(&agent->statistics);
        if (bsearchfind(&key, getAllFromVArray(&agent->statistics), count,
                        sizeof(DataXBarTxRxStatisticEntry), &index,
                        sortDataXBarTxRxStatisticEntryKey) == 0) {
            auto *entry =
                static_cast<DataXBarTxRxStatisticEntry *>(getFromVArray(&agent->statistics, index));
            if (!entry) return -1;
            if (direction == 0)
                entry->received++;
            else
                entry->sent++;
        } else {
            // Far addresses come from the frames: a flood of made-up ones
            // must not grow the table without bound. Those beyond the
            // limit are not counted; quiet entries leave in the clean pass.
            if (count >= DATAXBAR_TXRX_STAT_MAX_ENTRIES) return 0;
            key.received = direction == 0 ? 1 : 0;
            key.sent = direction == 1 ? 1 : 0;
            gettimeofday(&key.lastRefresh, nullptr);
            if (addToVArray(&agent->statistics, index, &key) != 0) return -1;
            fresh = true;
        }
    }
    if (fresh) refreshRoute(agent, address, header.pathIndex);
    return 0;
}

int sendToDataXBarTxRxAgent(DataXBarTxRxAgent *agent, int32_t direction, CommPathTxRxArg *message) {
    if (!agent || !loadInt(&agent->initialised) || direction != 1 || !message ||
        !message->buffer || message->length <= 0)
        return -1;
    if (message->length < DATAXBAR_TXRX_HEADER_SIZE) return -1;
    int32_t path = getWord(message->buffer, 4);
    int32_t cls = getWord(message->buffer, 0);
    if (path == -1 || (cls != DATAXBAR_FLOW_CLASS_DATA && cls != DATAXBAR_FLOW_CLASS_CONTROL)) {
        if (message->length != DATAXBAR_TXRX_HEADER_SIZE) return -1;
        if (translateDataXBarFlowToLocalHeader(message->buffer) == 0)
            updateDataXBarTxRxStatistics(agent, message->buffer, 1);
        return message->length;
    }
    if (getWord(message->buffer, 32) & 0xFF) {
        if (message->length < DATAXBAR_TXRX_HEADER_SIZE + DATAXBAR_TXRX_SENDER_SIZE) return -1;
    }
    if (translateDataXBarFlowToLocalHeader(message->buffer) != 0) return -1;
    if (message->length == DATAXBAR_TXRX_HEADER_SIZE) {
        // A header alone (a bare alive acknowledge) only counts as traffic.
        updateDataXBarTxRxStatistics(agent, message->buffer, 1);
        return message->length;
    }
    CommPathTxRxArg queued = {nullptr, message->buffer, message->length};
    return commDataTunnelRecvFunc(&agent->tunnel, 1, &queued);
}

int acceptDataXBarTxRxIncoming(DataXBarTxRxAgent *agent, void *buffer, int32_t length) {
    if (!agent || !buffer || length < DATAXBAR_TXRX_HEADER_SIZE) return -1;
    DataXBarLocalFlowHeader header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.hasSender != 0 && header.hasSender != 1) return -1;
    if (header.hasSender && length < DATAXBAR_TXRX_HEADER_SIZE + DATAXBAR_TXRX_SENDER_SIZE)
        return -1;
    if (header.messageClass != DATAXBAR_TXRX_LOCAL_DATA &&
        header.messageClass != DATAXBAR_TXRX_LOCAL_FLOW_CONTROL)
        return -1;
    PeerKind kind = peerKind(agent);
    if (kind == PeerKind::SubId && header.route0 != -1) {
        // A client of a local address addresses nodes itself, but it
        // speaks only for its own address.
        header.route0 = agent->peer;
    } else if (kind != PeerKind::Remote) {
        DataXBarIDInfo info;
        if (!agent->node || copyDataXBarLocalIDInfo(agent->node, agent->peer, &info) != 0)
            return -1;
        if ((info.flag & 0xFF) != header.hasPhyHeader) return -1;
        header.route0 = info.address;
        header.route1 = agent->ownId;
        header.route3 = info.flow;
    } else if (header.route0 == agent->ownId ||
               isDataXBarSubAddress(agent->ownId, header.route0) ||
               isDataXBarAnyCastAddress(agent->ownId, header.route0)) {
        // No peer speaks for this node, nor for its local addresses: their
        // own agents vouch for those.
        return -1;
    }
    // Refused messages are not traffic: they neither count nor keep
    // routes alive.
    updateDataXBarTxRxStatistics(agent, &header, 0);
    std::memcpy(buffer, &header, sizeof header);
    if (translateDataXBarLocalToFlowHeader(buffer) != 0) return -1;
    return length;
}

int recvFromDataXBarTxRxAgent(DataXBarTxRxAgent *agent, int32_t direction,
                              CommPathTxRxArg *message) {
    if (!agent || !loadInt(&agent->initialised) || !message || !message->buffer) return -1;
    if (direction != 0 && direction != 1) return -1;
    struct sockaddr_in *address = message->address;
    int length = commDataTunnelTakeOrDrop(&agent->tunnel, direction, message);
    if (length <= 0) return length;
    if (direction == 0) {
        length = acceptDataXBarTxRxIncoming(agent, message->buffer, length);
        message->length = length < 0 ? 0 : length;
        return length;
    }
    if (length < DATAXBAR_TXRX_HEADER_SIZE) {
        message->length = 0;
        return -1;
    }
    int32_t hasSender = getWord(message->buffer, 32);
    if (isOwnAnyCast(agent)) {
        // A reply to an anycast client goes back to the address it came
        // from, which travels behind the header.
        if (hasSender != 1 || !address ||
            length < DATAXBAR_TXRX_HEADER_SIZE + DATAXBAR_TXRX_SENDER_SIZE) {
            message->length = 0;
            return -1;
        }
        auto *bytes = static_cast<unsigned char *>(message->buffer);
        uint32_t ip;
        uint16_t port;
        std::memcpy(&ip, bytes + DATAXBAR_TXRX_HEADER_SIZE, sizeof ip);
        std::memcpy(&port, bytes + DATAXBAR_TXRX_HEADER_SIZE + 4, sizeof port);
        std::memset(address, 0, sizeof *address);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(ip);
        address->sin_port = htons(port);
        std::memmove(bytes + DATAXBAR_TXRX_HEADER_SIZE,
                     bytes + DATAXBAR_TXRX_HEADER_SIZE + DATAXBAR_TXRX_SENDER_SIZE,
                     static_cast<size_t>(length - DATAXBAR_TXRX_HEADER_SIZE -
                                         DATAXBAR_TXRX_SENDER_SIZE));
        putWord(bytes, 32, 0);
        length -= DATAXBAR_TXRX_SENDER_SIZE;
        message->length = length;
        message->address = address;
        return length;
    }
    if (hasSender != 0) {
        // Only anycast replies may pick their own destination.
        message->length = 0;
        return -1;
    }
    message->address = nullptr;
    return length;
}

int forwardByDataXBarTxRxAgent(DataXBarTxRxAgent *agent, CommPathTxRxArg *message) {
    if (!agent || !message || !message->buffer || message->length < DATAXBAR_TXRX_HEADER_SIZE ||
        !agent->node)
        return -1;
    int32_t destination = getWord(message->buffer, 16);
    DataXBarRoute route;
    if (findDataXBarRoute(&agent->node->routingAgent, destination, &route) != 0) return -1;
    if (route.path == -1) return -1;
    // Never back to where it came from: two nodes would pass it to and fro.
    if (route.via == agent->peer) return -1;
    putWord(message->buffer, 4, route.path);
    int result = sendToDataXBarTxRxArrayAgent(&agent->node->txrxAgents, agent->ownId, route.via,
                                              message);
    return result == DATAXBAR_TXRX_NO_AGENT ? 0 : result;
}

int stepDataXBarTxRxAgentRecv(DataXBarTxRxAgent *agent) {
    if (!agent) return -1;
    unsigned char buffer[kBufferSize];
    CommPathTxRxArg message = {nullptr, buffer, DATAXBAR_TXRX_MAX_MESSAGE};
    int length = agent->recv ? agent->recv(agent, 0, &message) : -1;
    if (length <= 0) return length < 0 ? -1 : 0;
    message.length = length;
    if (!agent->node) return 1;
    if (getWord(buffer, 16) == agent->ownId)
        sendToDataXBarFlowControlAgent(&agent->node->flowControl, 0, &message);
    else if (agent->forward)
        agent->forward(agent, &message);
    return 1;
}

int stepDataXBarTxRxAgentSend(DataXBarTxRxAgent *agent) {
    if (!agent) return -1;
    unsigned char buffer[kBufferSize];
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    CommPathTxRxArg message = {&address, buffer, DATAXBAR_TXRX_MAX_MESSAGE};
    int length = agent->recv ? agent->recv(agent, 1, &message) : -1;
    if (length <= 0) return length < 0 ? -1 : 0;
    if (!agent->node) return 1;
    // The phy may rewrite the buffer while it frames it.
    unsigned char header[DATAXBAR_TXRX_HEADER_SIZE];
    std::memcpy(header, buffer, sizeof header);
    message.length = length;
    if (sendToZENTPhy(&agent->node->phy, -1, &message) > 0)
        updateDataXBarTxRxStatistics(agent, header, 1);
    return 1;
}

void *runDataXBarTxRxAgentRecv(void *arg) {
    return agentThread(static_cast<DataXBarTxRxAgent *>(arg), stepDataXBarTxRxAgentRecv);
}

void *runDataXBarTxRxAgentSend(void *arg) {
    return agentThread(static_cast<DataXBarTxRxAgent *>(arg), stepDataXBarTxRxAgentSend);
}

// ---- Array ------------------------------------------------------------------------------

int initDataXBarTRAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array) return -1;
    std::memset(array, 0, sizeof *array);
    if (initZENTRecursiveMutex(&array->lock) != 0) return -1;
    if (initZENTCondMutexPair(&array->wake) != 0) {
        destroyZENTMutex(&array->lock);
        return -1;
    }
    if (initZENTResourceArray(&array->agents, DATAXBAR_TXRX_AGENTS, 0, DATAXBAR_TXRX_AGENTS,
                              sizeof(DataXBarTxRxAgentIDInfo), sizeof(DataXBarTxRxAgent),
                              sortDataXBarTxRxAgentIDInfoKey) != 0) {
        destroyZENTCondMutexPair(&array->wake);
        destroyZENTMutex(&array->lock);
        return -1;
    }
    setZENTResourceArrayLock(&array->agents, &array->lock);
    array->run = runDataXBarTxRxAgentArray;
    storeInt(&array->running, 1);
    return 0;
}

int destroyDataXBarTRAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    int result = stopDataXBarTxRxAgentArray(array);
    destroyZENTResourceArray(&array->agents);
    destroyZENTCondMutexPair(&array->wake);
    destroyZENTMutex(&array->lock);
    std::memset(array, 0, sizeof *array);
    return result;
}

int startDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    if (array->started) return 0;
    storeInt(&array->running, 1);
    int result = createZENTThread(&array->thread, array->run, array);
    if (result == 0) array->started = 1;
    return result;
}

int stopDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    storeInt(&array->running, 0);
    int result = 0;
    if (array->started) {
        lockZENTCondMutexPair(&array->wake);
        array->wake.mark = 1;
        broadcastZENTCondMutex(&array->wake);
        unlockZENTCondMutexPair(&array->wake);
        result = joinZENTThread(array->thread, nullptr);
        array->thread = 0;
        array->started = 0;
    }
    // Retire every agent under the lock, then dismiss them without it.
    DataXBarTxRxAgent *agents[DATAXBAR_TXRX_AGENTS];
    int32_t count = 0;
    {
        Hold hold(&array->lock);
        int n = getZENTResourceArraySize(&array->agents);
        for (int i = 0; i < n && count < DATAXBAR_TXRX_AGENTS; ++i) {
            DataXBarTxRxAgent *agent = slotAgent(array, i);
            if (!agent || loadInt(&agent->retired)) continue;
            retireLocked(array, agent);
            agents[count++] = agent;
        }
    }
    for (int32_t i = 0; i < count; ++i)
        if (dismissAgent(array, agents[i]) != 0) result = -1;
    return result;
}

void *runDataXBarTxRxAgentArray(void *arg) {
    auto *array = static_cast<DataXBarTxRxAgentArray *>(arg);
    while (loadInt(&array->running) == 1) {
        zentUSleep(DATAXBAR_TXRX_CLEAN_PERIOD_US, &array->wake);
        if (loadInt(&array->running) != 1) break;
        cleanDataXBarTRAgentArray(array);
    }
    return nullptr;
}

int cleanDataXBarTRAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    struct Idle {
        ZENTDataXBar *node;
        int32_t ownId;
        int32_t peer;
    };
    Idle idle[DATAXBAR_TXRX_AGENTS];
    int32_t count = 0;
    DataXBarRoute refresh[64];
    {
        Hold hold(&array->lock);
        int n = getZENTResourceArraySize(&array->agents);
        for (int i = 0; i < n; ++i) {
            DataXBarTxRxAgent *agent = slotAgent(array, i);
            if (!agent || loadInt(&agent->retired) || !loadInt(&agent->initialised)) continue;
            int32_t refreshCount = 0;
            bool empty;
            {
                Hold stats(&agent->lock);
                struct timeval now;
                gettimeofday(&now, nullptr);
                for (int e = getVArraySize(&agent->statistics) - 1; e >= 0; --e) {
                    auto *entry = static_cast<DataXBarTxRxStatisticEntry *>(
                        getFromVArray(&agent->statistics, e));
                    if (!entry || timeup(&entry->lastRefresh, agent->statPeriodUs) != 1) continue;
                    entry->lastRefresh = now;
                    if (entry->received == 0 && entry->sent == 0) {
                        removeFromVArray(&agent->statistics, e);
                        continue;
                    }
                    if (refreshCount < 64) {
                        std::memset(&refresh[refreshCount], 0, sizeof refresh[0]);
                        refresh[refreshCount].destination = entry->address;
                        refresh[refreshCount].via = -1;
                        refresh[refreshCount].path = entry->path;
                        refreshCount++;
                    }
                    entry->received = 0;
                    entry->sent = 0;
                }
                empty = getVArraySize(&agent->statistics) == 0;
            }
            if (agent->node)
                for (int32_t r = 0; r < refreshCount; ++r)
                    refreshDataXBarRoute(&agent->node->routingAgent, &refresh[r]);
            if (empty && agent->node) idle[count++] = {agent->node, agent->ownId, agent->peer};
        }
    }
    // The node's clean-up rule decides; the removal stops agents, which
    // must not happen under the array lock.
    for (int32_t i = 0; i < count; ++i) delDataXBarTxRxAgent(idle[i].node, idle[i].ownId, idle[i].peer);
    return 0;
}

int lockDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    return lockZENTMutex(&array->lock);
}

int unlockDataXBarTxRxAgentArray(DataXBarTxRxAgentArray *array) {
    if (!array || !array->run) return -1;
    return unlockZENTMutex(&array->lock);
}

DataXBarTxRxAgent *createDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId,
                                                int32_t peer) {
    if (!array || !array->run) return nullptr;
    Hold hold(&array->lock);
    DataXBarTxRxAgentIDInfo key = {-1, ownId, peer};
    int32_t slot = acquireZENTResource(&array->agents, &key);
    if (slot < 0) return nullptr;
    auto *agent = static_cast<DataXBarTxRxAgent *>(getZENTResource(&array->agents, slot));
    if (!agent) {
        releaseZENTResource(&array->agents, slot);
        return nullptr;
    }
    agent->slot = slot;
    return agent;
}

int locateDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId, int32_t peer) {
    if (!array || !array->run) return -1;
    Hold hold(&array->lock);
    DataXBarTxRxAgentIDInfo key = {-1, ownId, peer};
    int32_t slot = locateZENTResource(&array->agents, &key);
    DataXBarTxRxAgent *agent = slotAgent(array, slot);
    return (agent && !loadInt(&agent->retired)) ? slot : -1;
}

DataXBarTxRxAgent *getDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t slot) {
    if (!array || !array->run) return nullptr;
    Hold hold(&array->lock);
    DataXBarTxRxAgent *agent = slotAgent(array, slot);
    return (agent && !loadInt(&agent->retired)) ? agent : nullptr;
}

int delDataXBarArrayTxRxAgent(DataXBarTxRxAgentArray *array, int32_t slot) {
    if (!array || !array->run) return -1;
    DataXBarTxRxAgent *agent;
    {
        Hold hold(&array->lock);
        agent = slotAgent(array, slot);
        if (!agent || loadInt(&agent->retired)) return -1;
        retireLocked(array, agent);
    }
    return dismissAgent(array, agent);
}

int sendToDataXBarTxRxArrayAgent(DataXBarTxRxAgentArray *array, int32_t ownId, int32_t peer,
                                 CommPathTxRxArg *message) {
    if (!array || !array->run || !message) return -1;
    Hold hold(&array->lock);
    DataXBarTxRxAgentIDInfo key = {-1, ownId, peer};
    DataXBarTxRxAgent *agent = slotAgent(array, locateZENTResource(&array->agents, &key));
    if (!agent || loadInt(&agent->retired) || !loadInt(&agent->initialised) || !agent->send)
        return DATAXBAR_TXRX_NO_AGENT;
    return agent->send(agent, 1, message);
}

}  // extern "C"
