// Data cross bar node: builds, starts, stops and tears down the node's
// components in the order its header states, owns the node's address space
// and forwards the daemon, link, TxRx-agent and service calls to the
// components.

#include "DataCrossBar/ZENTDataXBar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "DataCrossBar/ZENTNCDaemon.h"
#include "DataCrossBar/ZENTWebService.h"

namespace {

const uint32_t kNodeIdMask = 0x8000FFFFu;
const uint32_t kSubMask = 0xFFFFFF00u;
const uint32_t kGroupMask = 0xFFFF00FFu;

// Init progress: destroy and failed inits undo exactly what exists.
enum InitStep {
    kMadeLock = 1 << 0,
    kMadeMCast = 1 << 1,
    kMadeSubIds = 1 << 2,
    kMadeAnycastIds = 1 << 3,
    kMadeServices = 1 << 4,
    kMadeFlowControl = 1 << 5,
    kMadeConnection = 1 << 6,
    kMadeTxRx = 1 << 7,
    kMadePhy = 1 << 8,
    kMadeRouting = 1 << 9,
};

class AddressGuard {
  public:
    explicit AddressGuard(ZENTDataXBar *node) : lock_(&node->addressLock) {
        pthread_mutex_lock(lock_);
    }
    ~AddressGuard() { pthread_mutex_unlock(lock_); }
    AddressGuard(const AddressGuard &) = delete;
    AddressGuard &operator=(const AddressGuard &) = delete;

  private:
    pthread_mutex_t *lock_;
};

bool usable(const ZENTDataXBar *node) { return node != nullptr && node->initialised; }

// Undoes the init steps in made, in destroy order.
int undo(ZENTDataXBar *node, unsigned made) {
    int result = 0;
    if (made & kMadeRouting) result |= destroyDataXBarRoutingAgent(&node->routingAgent);
    if (made & kMadeTxRx) result |= destroyDataXBarTRAgentArray(&node->txrxAgents);
    if (made & kMadeConnection) result |= destroyDataXBarConnectionAgent(&node->connectionAgent);
    if (made & kMadeFlowControl) result |= destroyDataXBarFlowControlAgent(&node->flowControl);
    if (made & kMadePhy) result |= destroyZENTPhy(&node->phy);
    if (made & kMadeSubIds) result |= destroyUniqueIDArray(&node->subIds);
    if (made & kMadeServices) result |= destroyZENTServiceArray(&node->serviceArray);
    if (made & kMadeMCast) {
        result |= destroyUniqueIDArray(&node->mcastIds);
        result |= deleteZENTSortedArray(&node->mcastGroups);
    }
    if (made & kMadeAnycastIds) result |= destroyUniqueIDArray(&node->anycastIds);
    if (made & kMadeLock) destroyZENTMutex(&node->addressLock);
    return result;
}

// mcastIds and mcastGroups, with number 0 taken.
int makeMCastGroups(ZENTDataXBar *node) {
    if (initUniqueIDArray(&node->mcastIds, DATAXBAR_MCAST_IDS, 0, DATAXBAR_MCAST_IDS,
                          static_cast<int>(sizeof(int32_t))) != 0)
        return -1;
    if (createUniqueID(&node->mcastIds) != 0) {
        destroyUniqueIDArray(&node->mcastIds);
        return -1;
    }
    if (initZENTSortedArray(&node->mcastGroups, 128, 64,
                            static_cast<int>(sizeof(DataXBarMCastGroupInfo)),
                            sortDataXBarMCastIDKey) != 0) {
        destroyUniqueIDArray(&node->mcastIds);
        return -1;
    }
    return 0;
}

// An ID array whose ID 0 is taken at once, so that handed-out IDs start at 1.
int makeIdArray(UniqueIDArray *ids, int count, int recordSize) {
    if (initUniqueIDArray(ids, count, 0, count, recordSize) != 0) return -1;
    if (createUniqueID(ids) != 0) {
        destroyUniqueIDArray(ids);
        return -1;
    }
    return 0;
}

int32_t groupNumber(int32_t address) { return (static_cast<uint32_t>(address) >> 8) & 0x7F; }

}  // namespace

extern "C" {

/* ---- Address tests ------------------------------------------------------ */

int isDataXBarNodeID(int32_t id) {
    return id != 0 && (static_cast<uint32_t>(id) & kNodeIdMask) == 0;
}

int isDataXBarSubAddress(int32_t nodeId, int32_t address) {
    if (!isDataXBarNodeID(nodeId)) return 0;
    const uint32_t a = static_cast<uint32_t>(address);
    return (a & kSubMask) == static_cast<uint32_t>(nodeId) && (a & 0xFFu) != 0;
}

int isDataXBarMCastAddress(int32_t address) {
    const uint32_t a = static_cast<uint32_t>(address);
    return (a & kGroupMask) != 0 && (a & 0x800000FFu) == 0 && (a & 0xFF00u) != 0 &&
           (a & 0x8000u) == 0;
}

int isDataXBarOwnMCastAddress(int32_t nodeId, int32_t address) {
    return isDataXBarNodeID(nodeId) && isDataXBarMCastAddress(address) &&
           (static_cast<uint32_t>(address) & kGroupMask) == static_cast<uint32_t>(nodeId);
}

int isDataXBarAnyCastAddress(int32_t nodeId, int32_t address) {
    if (!isDataXBarNodeID(nodeId)) return 0;
    const uint32_t a = static_cast<uint32_t>(address);
    return (a & kGroupMask) == static_cast<uint32_t>(nodeId) && (a & DATAXBAR_ANYCAST_BIT) != 0 &&
           groupNumber(address) != 0;
}

/* ---- Lifecycle ---------------------------------------------------------- */

ZENTDataXBar *createZENTDataXBar(void) {
    return static_cast<ZENTDataXBar *>(calloc(1, sizeof(ZENTDataXBar)));
}

int discardZENTDataXBar(ZENTDataXBar *node) {
    if (!node) return -1;
    free(node);
    return 0;
}

int initZENTDataXBar(ZENTDataXBar *node, const ZENTDataXBarConfig *config) {
    if (!node || !config) return -1;
    if (!isDataXBarNodeID(config->id)) return -1;
    memset(node, 0, sizeof *node);
    node->id = config->id;
    node->type = config->type;
    memcpy(node->name, config->name, sizeof node->name);
    node->name[sizeof node->name - 1] = '\0';
    node->mcastBaseIP = config->mcastBaseIP;
    node->portBase = static_cast<uint16_t>(config->portBase & 0xFFFFu);
    node->interfaceIP = config->interfaceIP;
    node->mcastEnabled = 1;

    unsigned made = 0;
    if (initZENTRecursiveMutex(&node->addressLock) != 0) return -1;
    made |= kMadeLock;

    if (makeMCastGroups(node) != 0) goto fail;
    made |= kMadeMCast;
    if (makeIdArray(&node->subIds, DATAXBAR_SUB_IDS, static_cast<int>(sizeof(DataXBarIDInfo))) != 0)
        goto fail;
    made |= kMadeSubIds;
    if (makeIdArray(&node->anycastIds, DATAXBAR_ANYCAST_IDS,
                    static_cast<int>(sizeof(DataXBarAnyCastInfo))) != 0)
        goto fail;
    made |= kMadeAnycastIds;
    if (initZENTServiceArray(&node->serviceArray, nullptr) != 0) goto fail;
    made |= kMadeServices;
    {
        DataXBarFlowControlAgentConfig fc;
        memset(&fc, 0, sizeof fc);
        fc.ownId = node->id;
        fc.node = node;
        if (initDataXBarFlowControlAgent(&node->flowControl, &fc) != 0) goto fail;
        made |= kMadeFlowControl;
    }
    {
        DataXBarConnectionAgentParams cp;
        memset(&cp, 0, sizeof cp);
        cp.nodeId = node->id;
        cp.nodeType = node->type;
        cp.node = node;
        if (initDataXBarConnectionAgent(&node->connectionAgent, &cp) != 0) goto fail;
        made |= kMadeConnection;
    }
    if (initDataXBarTRAgentArray(&node->txrxAgents) != 0) goto fail;
    made |= kMadeTxRx;
    if (initZENTPhy(&node->phy) != 0) goto fail;
    made |= kMadePhy;
    node->phy.node = node;
    {
        DataXBarRoutingAgentConfig rc;
        memset(&rc, 0, sizeof rc);
        rc.ownId = node->id;
        rc.ownType = node->type;
        rc.phy = &node->phy;
        rc.neighborCapacity = 32;
        rc.routeCapacity = 64;
        rc.tunnelQueueBytes = 81920;
        rc.tunnelQueueEntries = 64;
        if (initDataXBarRoutingAgent(&node->routingAgent, &rc) != 0) goto fail;
        made |= kMadeRouting;
    }
    node->initialised = 1;
    return 0;

fail:
    undo(node, made);
    memset(node, 0, sizeof *node);
    return -1;
}

int destroyZENTDataXBar(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    int result = stopZENTDataXBar(node);
    // The web service registered itself on this node; its agents use the
    // flows, so it goes before the components.
    ServiceProvider *web = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    if (web != nullptr && web->require == requireWebService) result |= destroyZENTWebService(web);
    result |= undo(node, kMadeTxRx | kMadeConnection | kMadeFlowControl | kMadeRouting | kMadePhy |
                             kMadeSubIds | kMadeServices | kMadeMCast | kMadeAnycastIds | kMadeLock);
    node->initialised = 0;
    node->started = 0;
    return result;
}

int startZENTDataXBar(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    int result = 0;
    result |= startZENTPhy(&node->phy);
    result |= startDataXBarRoutingAgent(&node->routingAgent, nullptr);
    result |= startDataXBarConnectionAgent(&node->connectionAgent);
    result |= startDataXBarFlowControlAgent(&node->flowControl, nullptr);
    result |= startDataXBarTxRxAgentArray(&node->txrxAgents);
    node->started = 1;
    return result;
}

int stopZENTDataXBar(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    int result = 0;
    // Web agents send and receive on flows: they end while the flows work.
    ServiceProvider *web = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    if (web != nullptr && web->require == requireWebService) {
        if (stopZENTWebService(web) != 0) result = -1;
    }
    result |= stopDataXBarFlowControlAgent(&node->flowControl, nullptr);
    // Every path thread ends here: nothing puts into an agent's tunnel after.
    result |= stopZENTPhy(&node->phy);
    result |= stopDataXBarConnectionAgent(&node->connectionAgent);
    result |= stopDataXBarRoutingAgent(&node->routingAgent, nullptr);
    result |= stopDataXBarTxRxAgentArray(&node->txrxAgents);
    node->started = 0;
    return result;
}

int waitZENTDataXBar(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    return joinZENTPhy(&node->phy);
}

int initZENTDataXBarMCastIDGroup(ZENTDataXBar *node) {
    if (!usable(node) || !node->mcastEnabled) return -1;
    AddressGuard guard(node);
    // Made afresh: whatever groups were there go (both deletes are safe on
    // containers already destroyed).
    destroyUniqueIDArray(&node->mcastIds);
    deleteZENTSortedArray(&node->mcastGroups);
    return makeMCastGroups(node);
}

int destroyZENTDataXBarMCastIDGroup(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    AddressGuard guard(node);
    int result = destroyUniqueIDArray(&node->mcastIds);
    result |= deleteZENTSortedArray(&node->mcastGroups);
    return result;
}

/* ---- Getters -------------------------------------------------------------- */

DataXBarRoutingAgent *getDataXBarRoutingAgent(ZENTDataXBar *node) {
    return node ? &node->routingAgent : nullptr;
}
DataXBarFlowControlAgent *getDataXBarFlowControlAgent(ZENTDataXBar *node) {
    return node ? &node->flowControl : nullptr;
}
ZENTPhy *getDataXBarPhy(ZENTDataXBar *node) { return node ? &node->phy : nullptr; }
DataXBarConnectionAgent *getDataXBarConnectionAgent(ZENTDataXBar *node) {
    return node ? &node->connectionAgent : nullptr;
}
DataXBarTxRxAgentArray *getDataXBarTxRxAgentArray(ZENTDataXBar *node) {
    return node ? &node->txrxAgents : nullptr;
}
int32_t getDataXBarID(ZENTDataXBar *node) { return node ? node->id : -1; }
int32_t getDataXBarType(ZENTDataXBar *node) { return node ? node->type : -1; }
char *getDataXBarName(ZENTDataXBar *node) { return node ? node->name : nullptr; }

int32_t getDataXBarTypeByID(ZENTDataXBar *node, int32_t id) {
    if (!usable(node)) return -1;
    return getDataXBarNeighborType(&node->routingAgent, id);
}

int getDataXBarNetIFInfo(ZENTDataXBar *node, ZENTPhyNetIFVisitor *visitor) {
    if (!usable(node) || !visitor || !visitor->callback) return -1;
    return getZENTPhyNetIFInfo(&node->phy, visitor);
}

int getDataXBarDaemonInfo(ZENTDataXBar *node, int32_t daemon, DataXBarDaemonInfoReceiver *receiver) {
    if (!usable(node) || !receiver || !receiver->callback) return -1;
    return getDataXBarAllNeighborDaemonInfo(&node->routingAgent, daemon, receiver);
}

/* ---- Daemons ---------------------------------------------------------------- */

int setDataXBarTCPDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port) {
    if (!usable(node) || !address) return -1;
    return setupTCPDaemon(&node->phy, DATAXBAR_TCP_DAEMON, DATAXBAR_TCP_DAEMON_NAME, address, port);
}

int setDataXBarUDPDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port,
                         int32_t asSender) {
    if (!usable(node) || !address) return -1;
    return setupUDPDaemon(&node->phy, DATAXBAR_UDP_DAEMON, DATAXBAR_UDP_DAEMON_NAME, address, port,
                          asSender);
}

int setDataXBarUDPMCastDaemon(ZENTDataXBar *node, const uint32_t *group, uint16_t port,
                              const uint32_t *interfaceAddress) {
    if (!usable(node) || !group || !interfaceAddress) return -1;
    return setupUDPMCastDaemon(&node->phy, DATAXBAR_MCAST_DAEMON, DATAXBAR_MCAST_DAEMON_NAME, group,
                               port, interfaceAddress);
}

int setDataXBarWebService(ZENTDataXBar *node, const uint32_t *listenAddress, uint16_t listenPort,
                          const uint32_t *serverAddress, uint16_t serverPort) {
    if (!usable(node) || !listenAddress || !serverAddress) return -1;
    WebServerAddress server;
    memset(&server, 0, sizeof server);
    server.ip = *serverAddress;
    server.port = serverPort;
    if (startZENTWebServiceWithAddress(&server, nullptr, node) == nullptr) return -1;
    return setupWebDaemon(&node->phy, DATAXBAR_WEB_DAEMON, listenAddress, listenPort);
}

int setDataXBarNCDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port) {
    if (!usable(node) || !address) return -1;
    return setupNCDaemon(&node->phy, DATAXBAR_NC_DAEMON, DATAXBAR_NC_DAEMON_NAME, address, port);
}

int setDataXBarDaemon(ZENTDataXBar *node, const PathIPInfo *info,
                      const DataXBarDaemonSettings *settings) {
    if (!usable(node) || !info || !settings || !settings->threadFunc) return -1;
    if (info->type != COMM_PATH_TYPE_TCP || info->task != COMM_PATH_TASK_TCP_SERVER) return -1;
    // Numbers 1 and 2 are the UDP and multicast daemons, which this custom
    // TCP set-up would misconfigure.
    const int32_t number = settings->number;
    if (number < 0 || number >= DATAXBAR_DAEMONS || number == DATAXBAR_UDP_DAEMON ||
        number == DATAXBAR_MCAST_DAEMON)
        return -1;
    char name[DATAXBAR_NAME_BYTES];
    memcpy(name, settings->name, sizeof name);
    name[sizeof name - 1] = '\0';
    const int result = setupTCPDaemon(&node->phy, number, name, &info->sourceIP, info->sourcePort);
    if (result < 0) return result;
    CommunicationDaemon *daemon = getCommunicationDaemon(&node->phy, number);
    if (!daemon) return -1;
    daemon->threadFunc = settings->threadFunc;
    CommunicationPath *path = getCommunicationDaemonPath(daemon);
    if (path && settings->owner) path->owner = static_cast<ZENTPhy *>(settings->owner);
    return result;
}

int advertiseDataXBarTCPDaemon(ZENTDataXBar *node, const uint32_t *address) {
    if (!usable(node) || !address) return -1;
    return advertiseTCPDaemon(&node->phy, DATAXBAR_TCP_DAEMON, address);
}

int advertiseDataXBarUDPDaemon(ZENTDataXBar *node, const uint32_t *address) {
    if (!usable(node) || !address) return -1;
    return advertiseUDPDDaemon(&node->phy, DATAXBAR_UDP_DAEMON, address);
}

int advertiseDataXBarNCDaemon(ZENTDataXBar *node, const uint32_t *address) {
    if (!usable(node) || !address) return -1;
    return advertiseTCPDaemon(&node->phy, DATAXBAR_NC_DAEMON, address);
}

int advertiseDataXBarUDPMCastDaemon(void) { return 0; }

int advertiseDataXBarDaemon(ZENTDataXBar *node, const PathIPInfo *info, const int32_t *number) {
    if (!usable(node) || !info || !number) return -1;
    if (info->type != COMM_PATH_TYPE_TCP || info->task != COMM_PATH_TASK_TCP_SERVER) return -1;
    if (static_cast<uint32_t>(*number) >= DATAXBAR_DAEMONS) return -1;
    return advertiseTCPDaemon(&node->phy, *number, &info->sourceIP);
}

/* ---- Links and bindings ----------------------------------------------------- */

int bindDataXBarSource(ZENTDataXBar *node, const uint32_t *address) {
    if (!usable(node) || !address) return -1;
    struct sockaddr_in policy;
    memset(&policy, 0, sizeof policy);
    policy.sin_family = AF_INET;
    policy.sin_port = 0;
    policy.sin_addr.s_addr = htonl(*address);
    return setZENTPhyServicePolicy(&node->phy, 1, &policy);
}

int linkCommunicationPathToTxRxAgent(ZENTDataXBar *node, int32_t peer, int32_t path) {
    if (!usable(node) || path < 0) return -1;
    if (hasDataXBarNeighborPath(&node->routingAgent, peer, path) != 1) return -1;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    int result = -1;
    lockDataXBarTxRxAgentArray(array);
    DataXBarTxRxAgent *agent = findDataXBarTxRxAgent(node, node->id, peer);
    if (agent) {
        RawPathLink link;
        memset(&link, 0, sizeof link);
        link.rxTunnel = getDataXBarTxRxAgentDataTunnel(agent);
        link.noRxLock = 1;
        // Under the array lock the agent cannot be removed before the path
        // is linked; its removal unlinks the path again.
        if (link.rxTunnel) result = linkCommunicationPath(&node->phy, path, &link);
    }
    unlockDataXBarTxRxAgentArray(array);
    return result;
}

int linkCommunicationPathToConnectionAgent(ZENTDataXBar *node, int32_t path) {
    if (!usable(node) || path < 0) return -1;
    RawPathLink link;
    memset(&link, 0, sizeof link);
    link.rxTunnel = &node->connectionAgent.tunnel;
    link.noRxLock = 0;
    return linkCommunicationPath(&node->phy, path, &link);
}

int addDataXBarPrematurePath(ZENTDataXBar *node, const DataXBarPrematurePath *entry) {
    if (!usable(node) || !entry) return -1;
    // Linked first: adding an outgoing path sends the identity at once, and
    // the confirmation must not reach the path's own tunnel instead of the
    // agent's. A path left linked without an entry is ignored by the agent.
    if (linkCommunicationPathToConnectionAgent(node, entry->pathIndex) != 0) return -1;
    return addDataXBarConnectionAgentPath(&node->connectionAgent, entry);
}

int linkDataXBarFlowTerminal(ZENTDataXBar *node, int32_t flow, const DataXBarFlowUplink *uplink) {
    if (!usable(node) || flow < 0) return -1;
    return setDataXBarFlowUplink(&node->flowControl, flow, uplink);
}

CommunicationDataTunnel *registerDataXBarRoutingDaemon(ZENTDataXBar *node, int32_t path) {
    if (!usable(node) || path < 0) return nullptr;
    return registerDataXBarRoutingAgentPath(&node->routingAgent, path);
}

/* ---- TxRx agents -------------------------------------------------------------- */

DataXBarTxRxAgent *findDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer) {
    if (!usable(node)) return nullptr;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    lockDataXBarTxRxAgentArray(array);
    const int slot = locateDataXBarTxRxArrayAgent(array, ownId, peer);
    DataXBarTxRxAgent *agent = slot >= 0 ? getDataXBarTxRxArrayAgent(array, slot) : nullptr;
    unlockDataXBarTxRxAgentArray(array);
    return agent;
}

int locateDataXBarTxRxAgentSlot(ZENTDataXBar *node, int32_t ownId, int32_t peer) {
    if (!usable(node)) return -1;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    lockDataXBarTxRxAgentArray(array);
    int slot = locateDataXBarTxRxArrayAgent(array, ownId, peer);
    if (slot >= 0 && getDataXBarTxRxArrayAgent(array, slot) == nullptr) slot = -1;
    unlockDataXBarTxRxAgentArray(array);
    return slot;
}

int addDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer) {
    if (!usable(node)) return -1;
    if (hasDataXBarNeighbor(&node->routingAgent, peer) != 1) return -1;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    // One lock hold for look-up and creation, so two callers racing for the
    // same peer make one agent.
    lockDataXBarTxRxAgentArray(array);
    int result;
    const int slot = locateDataXBarTxRxArrayAgent(array, ownId, peer);
    if (slot >= 0 && getDataXBarTxRxArrayAgent(array, slot) != nullptr) {
        result = 0;
    } else {
        DataXBarTxRxAgent *agent = createDataXBarTxRxArrayAgent(array, ownId, peer);
        if (!agent) {
            result = -1;
        } else {
            DataXBarTxRxAgentInit init;
            init.ownId = node->id;
            init.peer = peer;
            init.node = node;
            if (initDataXBarTxRxAgent(agent, &init) != 0) {
                const int made = agent->slot;
                unlockDataXBarTxRxAgentArray(array);
                delDataXBarArrayTxRxAgent(array, made);
                return -1;
            }
            result = startDataXBarTxRxAgent(agent) == 0 ? 1 : -1;
            if (result < 0) {
                const int made = agent->slot;
                unlockDataXBarTxRxAgentArray(array);
                delDataXBarArrayTxRxAgent(array, made);
                return -1;
            }
        }
    }
    unlockDataXBarTxRxAgentArray(array);
    return result;
}

int delDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer) {
    if (!usable(node)) return -1;
    // The clean-up rule: an agent stays while its peer is a neighbour with a
    // route.
    if (hasDataXBarNeighbor(&node->routingAgent, peer) == 1 &&
        findDataXBarRoute(&node->routingAgent, peer, nullptr) == 0)
        return -1;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    CommunicationDataTunnel *tunnel = nullptr;
    lockDataXBarTxRxAgentArray(array);
    const int slot = locateDataXBarTxRxArrayAgent(array, ownId, peer);
    DataXBarTxRxAgent *agent = slot >= 0 ? getDataXBarTxRxArrayAgent(array, slot) : nullptr;
    if (agent) tunnel = getDataXBarTxRxAgentDataTunnel(agent);
    unlockDataXBarTxRxAgentArray(array);
    if (!agent) return -1;

    // Paths still delivering into the agent's tunnel are unlinked first:
    // once unlinkCommunicationPath returns, nothing reaches that tunnel.
    std::vector<int32_t> linked;
    ZENTPhy *phy = &node->phy;
    pthread_mutex_lock(&phy->pathLock);
    for (int32_t s = 0; s < ZENT_PHY_MAX_PATHS; ++s) {
        CommunicationPath *path = getCommunicationPath(phy, s);
        if (!path) continue;
        if (path->rxLock) pthread_mutex_lock(path->rxLock);
        const bool match = path->rxTunnel == tunnel;
        if (path->rxLock) pthread_mutex_unlock(path->rxLock);
        if (match) linked.push_back(s);
    }
    pthread_mutex_unlock(&phy->pathLock);
    for (int32_t s : linked) unlinkCommunicationPath(phy, s);
    return delDataXBarArrayTxRxAgent(array, slot);
}

/* ---- Local addresses ---------------------------------------------------------- */

int32_t acquireDataXBarSubID(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    AddressGuard guard(node);
    const int n = createUniqueID(&node->subIds);
    if (n <= 0 || n >= DATAXBAR_SUB_IDS) {
        if (n > 0) recycleUniqueID(&node->subIds, n);
        return -1;
    }
    // A reused record still holds its last user's words.
    DataXBarIDInfo record = {n, node->id | n, -1, -1, 1};
    setUniqueIDInfo(&node->subIds, n, &record);
    return node->id | n;
}

int releaseDataXBarSubID(ZENTDataXBar *node, int32_t address) {
    if (!usable(node) || !isDataXBarSubAddress(node->id, address)) return -1;
    AddressGuard guard(node);
    return recycleUniqueID(&node->subIds, address & 0xFF);
}

int setDataXBarSubIDInfo(ZENTDataXBar *node, int32_t address, const DataXBarIDInfo *record) {
    if (!usable(node) || !record || !isDataXBarSubAddress(node->id, address)) return -1;
    AddressGuard guard(node);
    return setUniqueIDInfo(&node->subIds, address & 0xFF, record);
}

DataXBarIDInfo *getDataXBarSubIDInfo(ZENTDataXBar *node, int32_t address) {
    if (!usable(node) || !isDataXBarSubAddress(node->id, address)) return nullptr;
    AddressGuard guard(node);
    return static_cast<DataXBarIDInfo *>(getUniqueIDInfo(&node->subIds, address & 0xFF));
}

int32_t acquireDataXBarAnyCastID(ZENTDataXBar *node) {
    if (!usable(node)) return -1;
    AddressGuard guard(node);
    const int n = createUniqueID(&node->anycastIds);
    if (n <= 0 || n >= DATAXBAR_ANYCAST_IDS) {
        if (n > 0) recycleUniqueID(&node->anycastIds, n);
        return -1;
    }
    const int32_t address = node->id | DATAXBAR_ANYCAST_BIT | (n << 8);
    DataXBarAnyCastInfo record = {n, address, -1, -1, 1, 0, -1};
    setUniqueIDInfo(&node->anycastIds, n, &record);
    return address;
}

int releaseDataXBarAnyCastID(ZENTDataXBar *node, int32_t address) {
    if (!usable(node) || !isDataXBarAnyCastAddress(node->id, address)) return -1;
    AddressGuard guard(node);
    return recycleUniqueID(&node->anycastIds, groupNumber(address));
}

int setDataXBarAnyCastIDInfo(ZENTDataXBar *node, int32_t address, const DataXBarAnyCastInfo *record) {
    if (!usable(node) || !record || !isDataXBarAnyCastAddress(node->id, address)) return -1;
    AddressGuard guard(node);
    return setUniqueIDInfo(&node->anycastIds, groupNumber(address), record);
}

DataXBarAnyCastInfo *getDataXBarAnyCastIDInfo(ZENTDataXBar *node, int32_t address) {
    if (!usable(node) || !isDataXBarAnyCastAddress(node->id, address)) return nullptr;
    AddressGuard guard(node);
    return static_cast<DataXBarAnyCastInfo *>(getUniqueIDInfo(&node->anycastIds, groupNumber(address)));
}

int sortDataXBarMCastIDKey(const void *key, const void *element) {
    int32_t a, b;
    memcpy(&a, static_cast<const char *>(key) + offsetof(DataXBarMCastGroupInfo, address), sizeof a);
    memcpy(&b, static_cast<const char *>(element) + offsetof(DataXBarMCastGroupInfo, address),
           sizeof b);
    // Compared, not subtracted: addresses span the whole positive range.
    return (a > b) - (a < b);
}

int32_t createDataXBarMCastGroup(ZENTDataXBar *node) {
    if (!usable(node) || !node->mcastEnabled) return -1;
    AddressGuard guard(node);
    const int n = createUniqueID(&node->mcastIds);
    if (n <= 0 || n >= DATAXBAR_MCAST_IDS) {
        if (n > 0) recycleUniqueID(&node->mcastIds, n);
        return -1;
    }
    DataXBarMCastGroupInfo entry;
    entry.id = n;
    entry.address = node->id | (n << 8);
    entry.agentSlot = -1;
    entry.flow = -1;
    entry.flag = 1;
    entry.groupIP = node->mcastBaseIP + static_cast<uint32_t>(n);
    entry.interfaceIP = node->interfaceIP;
    entry.port = static_cast<uint32_t>(node->portBase) + static_cast<uint32_t>(n);
    if (addDataXBarMCastIDInfo(node, &entry) != 0) {
        recycleUniqueID(&node->mcastIds, n);
        return -1;
    }
    return entry.address;
}

int destroyDataXBarMCastGroup(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !isDataXBarOwnMCastAddress(node->id, group)) return -1;
    AddressGuard guard(node);
    int result = removeDataXBarMCastIDInfo(node, group);
    result |= recycleUniqueID(&node->mcastIds, groupNumber(group));
    return result;
}

int addDataXBarMCastIDInfo(ZENTDataXBar *node, const DataXBarMCastGroupInfo *entry) {
    if (!usable(node) || !entry || !isDataXBarMCastAddress(entry->address)) return -1;
    AddressGuard guard(node);
    if (locateInVSortedArray(&node->mcastGroups, entry, nullptr) >= 0) return -1;
    return addToVSortedArray(&node->mcastGroups, entry) == 0 ? 0 : -1;
}

DataXBarMCastGroupInfo *getDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !isDataXBarMCastAddress(group)) return nullptr;
    DataXBarMCastGroupInfo key;
    memset(&key, 0, sizeof key);
    key.address = group;
    AddressGuard guard(node);
    return static_cast<DataXBarMCastGroupInfo *>(getFromVSortedArray(&node->mcastGroups, &key));
}

int setDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group, const DataXBarMCastGroupInfo *entry) {
    if (!usable(node) || !entry || !isDataXBarMCastAddress(group)) return -1;
    // The stored key must not change under the sorted array.
    if (entry->address != group) return -1;
    AddressGuard guard(node);
    DataXBarMCastGroupInfo *stored = getDataXBarMCastIDInfo(node, group);
    if (!stored) return -1;
    memcpy(stored, entry, sizeof *stored);
    return 0;
}

int removeDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !isDataXBarMCastAddress(group)) return -1;
    DataXBarMCastGroupInfo key;
    memset(&key, 0, sizeof key);
    key.address = group;
    AddressGuard guard(node);
    return removeFromVSortedArray(&node->mcastGroups, &key) == 0 ? 0 : -1;
}

int copyDataXBarLocalIDInfo(ZENTDataXBar *node, int32_t address, DataXBarIDInfo *out) {
    if (!usable(node) || !out) return -1;
    AddressGuard guard(node);
    const void *record = nullptr;
    if (isDataXBarSubAddress(node->id, address)) {
        record = getUniqueIDInfo(&node->subIds, address & 0xFF);
    } else if (isDataXBarAnyCastAddress(node->id, address)) {
        record = getUniqueIDInfo(&node->anycastIds, groupNumber(address));
    } else if (isDataXBarMCastAddress(address)) {
        DataXBarMCastGroupInfo key;
        memset(&key, 0, sizeof key);
        key.address = address;
        record = getFromVSortedArray(&node->mcastGroups, &key);
    }
    if (!record) return -1;
    memcpy(out, record, sizeof *out);
    return 0;
}

/* ---- Services -------------------------------------------------------------------- */

int registerZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId, ServiceProvider *provider) {
    if (!usable(node) || !provider || serviceId < 0) return -1;
    if (!provider->require || !provider->decline) return -1;
    return addZENTServiceArrayService(&node->serviceArray, serviceId, provider);
}

int unregisterZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId) {
    if (!usable(node) || serviceId < 0) return -1;
    return removeZENTServiceArrayService(&node->serviceArray, serviceId);
}

int requireZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId, int32_t flow) {
    if (!usable(node) || flow < 0 || serviceId < -1) return -1;
    if (serviceId == -1) serviceId = DATAXBAR_DEFAULT_SERVICE;
    // The handle keeps the service in its top byte.
    if (serviceId > 127) return -1;
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, serviceId);
    if (!provider || !provider->require) return -1;
    DataXBarServiceRequest request;
    memset(&request, 0, sizeof request);
    request.word0 = 0;
    request.node = node;
    request.tail.serviceId = serviceId;
    request.tail.agentId = -1;
    request.tail.flowId = flow;
    request.tail.remoteNodeId = getDataXBarFlowRemoteXBarID(&node->flowControl, flow);
    const int result = provider->require(provider, &request, &request.tail);
    if (result == -1) return -1;
    const int32_t handle = static_cast<int32_t>((static_cast<uint32_t>(serviceId) << 24) |
                                                (static_cast<uint32_t>(result) & 0xFFFFu));
    if (setDataXBarFlowServiceHandle(&node->flowControl, flow, handle) != 0) {
        // A flow that vanished meanwhile cannot keep the agent: give it back.
        declineZENTDataXBarService(node, handle);
        return -1;
    }
    return handle;
}

int declineZENTDataXBarService(ZENTDataXBar *node, int32_t handle) {
    if (!usable(node) || handle < 0) return -1;
    const int32_t serviceId = static_cast<int32_t>(static_cast<uint32_t>(handle) >> 24);
    const int32_t agentId = static_cast<int16_t>(static_cast<uint32_t>(handle) & 0xFFFFu);
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, serviceId);
    if (!provider || !provider->decline) return -1;
    DataXBarServiceRequest request;
    memset(&request, 0, sizeof request);
    request.word0 = 0;
    request.node = node;
    request.tail.serviceId = serviceId;
    request.tail.agentId = agentId;
    request.tail.flowId = -1;
    request.tail.remoteNodeId = -1;
    return provider->decline(provider, &request, &request.tail);
}

}  // extern "C"
