// Flows of a data cross bar node: each open ties the components together
// (a path from the phy, the far address as a neighbour of the routing
// agent, a TxRx agent for it, the path linked to that agent, the flow in
// the flow-control agent) and undoes its own steps when one fails.

#include "DataCrossBar/ZENTDataXBarFlow.h"

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "DataCrossBar/ZENTDataXBar.h"

namespace {

const char kSource[] = "DataCrossBar/ZENTDataXBarFlow";
const int32_t kNeighborKindSub = 3;
const int32_t kNeighborKindMCast = 5;
const int32_t kNeighborKindAnyCast = 6;
// The phy frames a flow message with a 32-byte header unless the flow's
// messages travel bare; receivers refuse frames above 10218 bytes.
const int32_t kWireHeaderBytes = 32;

bool usable(const ZENTDataXBar *node) { return node != nullptr && node->initialised; }

int setFlag(ZENTDataXBar *node, int32_t flow, int32_t policy, uint8_t on) {
    return setDataXBarFlowPolicy(&node->flowControl, flow, policy, &on);
}

// The agent clean-up rule for an address (refuses itself while the address
// is a neighbour with a route).
void cleanUpAgent(ZENTDataXBar *node, int32_t address) {
    delDataXBarTxRxAgent(node, node->id, address);
}

// A path that never got threads is not reaped by the phy: delete it.
void dropPath(ZENTDataXBar *node, int32_t path) {
    if (path >= 0 && hasCommunicationPath(&node->phy, path) == 1) delCommunicationPath(&node->phy, path);
}

// The routing agent's route to destination over path, for a pinned flow.
bool routeOverPath(ZENTDataXBar *node, int32_t destination, int32_t path, DataXBarRoute *out) {
    ZENTArray list;
    memset(&list, 0, sizeof list);
    const int n = findDataXBarRouteList(&node->routingAgent, destination, &list);
    bool found = false;
    for (int i = 0; i < n && !found; ++i) {
        const DataXBarRoute *route = static_cast<const DataXBarRoute *>(getFromVArray(&list, i));
        if (route && route->path == path) {
            *out = *route;
            found = true;
        }
    }
    if (n > 0) deleteZENTArray(&list);
    return found;
}

// Makes the TxRx agent (node, address) exist; its slot, or -1.
int ensureAgent(ZENTDataXBar *node, int32_t address) {
    if (addDataXBarTxRxAgent(node, node->id, address) < 0) return -1;
    return locateDataXBarTxRxAgentSlot(node, node->id, address);
}

bool copyGroup(ZENTDataXBar *node, int32_t group, DataXBarMCastGroupInfo *out) {
    pthread_mutex_lock(&node->addressLock);
    const DataXBarMCastGroupInfo *entry = getDataXBarMCastIDInfo(node, group);
    if (entry) *out = *entry;
    pthread_mutex_unlock(&node->addressLock);
    return entry != nullptr;
}

// Frees a failed open's leftovers of an own group; foreign entries stay.
void dropGroupIfOwn(ZENTDataXBar *node, int32_t group) {
    if (isDataXBarOwnMCastAddress(node->id, group)) destroyDataXBarMCastGroup(node, group);
}

}  // namespace

extern "C" {

/* ---- Unicast ---------------------------------------------------------------- */

int openDataXBarFlow(ZENTDataXBar *node, const int32_t *destination,
                     const DataXBarFlowOptions *options) {
    if (!usable(node) || !destination || !options) return -1;
    const int32_t dest = *destination;
    if (dest < 0 || options->pathType > 8) return -1;
    DataXBarRoutingAgent *routing = &node->routingAgent;
    DataXBarFlowControlAgent *fc = &node->flowControl;

    DataXBarRoute route;
    memset(&route, 0, sizeof route);
    const int found = options->pathType < 0
                          ? findDataXBarRoute(routing, dest, &route)
                          : verifyDataXBarRoute(routing, dest, options->pathType, &route);
    int32_t via;
    int32_t connType;
    if (found == 0) {
        via = route.via;
        connType = route.path != -1 ? route.pathType : options->pathType;
    } else if (hasDataXBarNeighbor(routing, dest) == 1) {
        via = dest;
        connType = COMM_PATH_TYPE_TCP;
    } else {
        return -1;
    }

    const int flow = addDataXBarFlow(fc, dest, -1, -1);
    if (flow < 0) return -1;
    if (options->service != -1) {
        int32_t service = options->service;
        setDataXBarFlowPolicy(fc, flow, DATAXBAR_FLOW_POLICY_SERVICE, &service);
    }
    if (hasDataXBarNeighbor(routing, via) != 1) {
        delDataXBarFlow(fc, flow);
        return -1;
    }

    bool madeAgent = false;
    bool connect;
    if (locateDataXBarTxRxAgentSlot(node, node->id, via) < 0) {
        const int added = addDataXBarTxRxAgent(node, node->id, via);
        if (added < 0) {
            delDataXBarFlow(fc, flow);
            return -1;
        }
        madeAgent = added == 1;
        connect = true;
    } else {
        connect = (options->flags & (DATAXBAR_FLOW_FLAG_PIN_ROUTE | DATAXBAR_FLOW_FLAG_NEW_CONN)) != 0;
    }

    int32_t newPath = -1;
    bool failed = false;
    if (connect) {
        int32_t info[DATAXBAR_FLOW_BUFFER_BYTES / 4];
        int32_t length = static_cast<int32_t>(sizeof info);
        if (connType != COMM_PATH_TYPE_TCP ||
            getDataXBarNeighborDaemonInfo(routing, via, DATAXBAR_TCP_DAEMON, info, &length) != 0 ||
            length < ZENT_PHY_DAEMON_INFO_SIZE) {
            failed = true;
        } else {
            const uint32_t ip = static_cast<uint32_t>(info[2]);
            const uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(info[3]) & 0xFFFFu);
            newPath = setupTCPClient(&node->phy, &ip, port);
            if (newPath >= 0) {
                DataXBarPrematurePath entry;
                entry.pathIndex = newPath;
                entry.peerId = via;
                entry.kind = DATAXBAR_PREMATURE_KIND;
                entry.state = DATAXBAR_PREMATURE_NEW;
                entry.ttl = DATAXBAR_PREMATURE_TTL;
                if (addDataXBarPrematurePath(node, &entry) != 0) {
                    dropPath(node, newPath);
                    failed = true;
                } else if (startCommunicationPath(&node->phy, newPath) != 0) {
                    removeDataXBarConnectionAgentPath(&node->connectionAgent, newPath);
                    dropPath(node, newPath);
                    failed = true;
                }
            }
            // No connection: the negotiation may still find a route.
        }
    }

    if (!failed) {
        // The request goes out at once when a route is there, instead of on
        // the flow-control agent's next 120 ms tick. The record is in state
        // 3 before the send, so that tick cannot send it a second time;
        // without a route it goes back to 1 and the tick sends it later.
        bool requested = updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_REQUESTED) == 0;
        if (requested && sendDataXBarFlowControlFlowReq(fc, flow) <= 0)
            requested = updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_REQUEST) == 0;
        if (requested && waitOnDataXBarFlow(fc, flow) == 0 &&
            updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_ACCEPTED) == 0) {
            if (options->flags & DATAXBAR_FLOW_FLAG_PIN_ROUTE) {
                // Pinned to the routing agent's route over the new
                // connection (or, without one, the route the open used), so
                // that the flow-control agent finds it in the route table.
                DataXBarRoute fixed;
                if (newPath >= 0 && routeOverPath(node, dest, newPath, &fixed))
                    setDataXBarFlowPolicy(fc, flow, DATAXBAR_FLOW_POLICY_ROUTE, &fixed);
                else if (found == 0 && route.path != -1)
                    setDataXBarFlowPolicy(fc, flow, DATAXBAR_FLOW_POLICY_ROUTE, &route);
            }
            return flow;
        }
    }
    delDataXBarFlow(fc, flow);
    if (madeAgent) cleanUpAgent(node, via);
    return -1;
}

int closeDataXBarFlow(ZENTDataXBar *node, int32_t flow) {
    if (!usable(node) || flow < 0) return -1;
    return terminateDataXBarFlow(&node->flowControl, flow);
}

int keepDataXBarFlowAlive(ZENTDataXBar *node, int32_t flow) {
    if (!usable(node) || flow < 0) return -1;
    return setFlag(node, flow, DATAXBAR_FLOW_POLICY_KEEP, 1);
}

/* ---- Multicast -------------------------------------------------------------- */

int openDataXBarMCastFlow(ZENTDataXBar *node, int32_t *group, const DataXBarMCastAddress *override) {
    if (!usable(node) || !group || !node->mcastEnabled) return -1;
    if (*group == -1) {
        const int32_t made = createDataXBarMCastGroup(node);
        if (made < 0) return -1;
        *group = made;
    }
    const int32_t address = *group;
    DataXBarMCastGroupInfo entry;
    if (!isDataXBarMCastAddress(address) || !copyGroup(node, address, &entry)) return -1;
    if (entry.flow != -1 || entry.agentSlot != -1) return -1;
    if (override) {
        entry.groupIP = override->groupIP;
        entry.port = override->port & 0xFFFFu;
        entry.interfaceIP = override->interfaceIP;
        setDataXBarMCastIDInfo(node, address, &entry);
    }

    DataXBarRoutingAgent *routing = &node->routingAgent;
    DataXBarFlowControlAgent *fc = &node->flowControl;
    const uint32_t groupIP = entry.groupIP;
    const uint32_t interfaceIP = entry.interfaceIP;
    const int32_t path = setupUDPMCastClient(&node->phy, &groupIP,
                                             static_cast<uint16_t>(entry.port & 0xFFFFu), &interfaceIP);
    if (path < 0) {
        dropGroupIfOwn(node, address);
        return -1;
    }
    if (addDataXBarNeighbor(routing, address, kNeighborKindMCast, path) != 1) {
        dropPath(node, path);
        dropGroupIfOwn(node, address);
        return -1;
    }
    setDataXBarNeighborLife(routing, address, DATAXBAR_FLOW_NEIGHBOR_LIFE_US);
    const int slot = ensureAgent(node, address);
    int flow = -1;
    if (hasDataXBarNeighborPath(routing, address, path) == 1 &&
        linkCommunicationPathToTxRxAgent(node, address, path) == 0 &&
        (flow = addDataXBarFlow(fc, address, -1, -1)) >= 0) {
        setFlag(node, flow, DATAXBAR_FLOW_POLICY_HEADER, 1);
        setFlag(node, flow, DATAXBAR_FLOW_POLICY_KEEP, 1);
        // Recorded before the path starts: the agent reads the record for
        // every message that arrives.
        entry.flow = flow;
        entry.flag = 1;
        entry.agentSlot = slot;
        if (updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_ACCEPTED) == 0 &&
            setDataXBarMCastIDInfo(node, address, &entry) == 0 &&
            startCommunicationPath(&node->phy, path) == 0)
            return flow;
    }
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Multicast flow of group 0x%08X failed\n",
              static_cast<unsigned>(address));
    if (flow >= 0) delDataXBarFlow(fc, flow);
    DataXBarMCastGroupInfo closed;
    if (copyGroup(node, address, &closed)) {
        closed.flow = -1;
        closed.agentSlot = -1;
        setDataXBarMCastIDInfo(node, address, &closed);
    }
    delDataXBarNeighbor(routing, address);
    cleanUpAgent(node, address);
    dropPath(node, path);
    dropGroupIfOwn(node, address);
    return -1;
}

int joinDataXBarMCastGroup(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !isDataXBarMCastAddress(group) || isDataXBarOwnMCastAddress(node->id, group))
        return -1;
    DataXBarMCastGroupInfo entry;
    if (!copyGroup(node, group, &entry)) return -1;
    return openDataXBarMCastFlow(node, &group, nullptr);
}

int leaveDataXBarMCastGroup(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !isDataXBarMCastAddress(group) || isDataXBarOwnMCastAddress(node->id, group))
        return -1;
    DataXBarMCastGroupInfo entry;
    if (!copyGroup(node, group, &entry)) return -1;
    return closeDataXBarMCastFlow(node, group);
}

int closeDataXBarMCastFlow(ZENTDataXBar *node, int32_t group) {
    if (!usable(node) || !node->mcastEnabled || !isDataXBarMCastAddress(group)) return -1;
    DataXBarMCastGroupInfo entry;
    if (!copyGroup(node, group, &entry) || entry.flow == -1) return -1;
    const int result = terminateDataXBarFlow(&node->flowControl, entry.flow);
    entry.flow = -1;
    entry.agentSlot = -1;
    setDataXBarMCastIDInfo(node, group, &entry);
    // The member path and the group's neighbour go with the flow, so that
    // the group can be joined again (a new join needs a new neighbour).
    delDataXBarNeighbor(&node->routingAgent, group);
    cleanUpAgent(node, group);
    if (isDataXBarOwnMCastAddress(node->id, group)) return destroyDataXBarMCastGroup(node, group);
    return result;
}

/* ---- Anycast ---------------------------------------------------------------- */

int openDataXBarAnyCastFlow(ZENTDataXBar *node, int32_t *address, const int32_t *record) {
    if (!usable(node) || !address || !record) return -1;
    DataXBarRoutingAgent *routing = &node->routingAgent;
    DataXBarFlowControlAgent *fc = &node->flowControl;
    const int32_t a = acquireDataXBarAnyCastID(node);
    if (a < 0) return -1;
    const uint32_t ip = static_cast<uint32_t>(record[2]);
    const uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(record[3]) & 0xFFFFu);
    const int32_t path = setupUDPServer(&node->phy, &ip, port);
    if (path < 0) {
        releaseDataXBarAnyCastID(node, a);
        return -1;
    }
    if (addDataXBarNeighbor(routing, a, kNeighborKindAnyCast, path) != 1) {
        dropPath(node, path);
        releaseDataXBarAnyCastID(node, a);
        return -1;
    }
    setDataXBarNeighborLife(routing, a, DATAXBAR_FLOW_NEIGHBOR_LIFE_US);
    const int slot = ensureAgent(node, a);
    int flow = -1;
    if (hasDataXBarNeighborPath(routing, a, path) == 1 &&
        linkCommunicationPathToTxRxAgent(node, a, path) == 0 &&
        (flow = addDataXBarFlow(fc, a, -1, -1)) >= 0) {
        setFlag(node, flow, DATAXBAR_FLOW_POLICY_HEADER, 1);
        setFlag(node, flow, DATAXBAR_FLOW_POLICY_KEEP, 1);
        DataXBarRoute fixed;
        if (!routeOverPath(node, a, path, &fixed)) {
            memset(&fixed, 0, sizeof fixed);
            fixed.destination = a;
            fixed.via = a;
            fixed.path = path;
            fixed.hops = 1;
            fixed.life = DATAXBAR_ROUTING_ROUTE_LIFE;
            fixed.pathType = COMM_PATH_TYPE_UDP;
        }
        setDataXBarFlowPolicy(fc, flow, DATAXBAR_FLOW_POLICY_ROUTE, &fixed);
        DataXBarAnyCastInfo info = {(a >> 8) & 0x7F, a, slot, flow, 1, 0, -1};
        if (updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_ACCEPTED) == 0 &&
            setDataXBarAnyCastIDInfo(node, a, &info) == 0 &&
            startCommunicationPath(&node->phy, path) == 0) {
            *address = a;
            return flow;
        }
    }
    if (flow >= 0) delDataXBarFlow(fc, flow);
    delDataXBarNeighbor(routing, a);
    cleanUpAgent(node, a);
    dropPath(node, path);
    releaseDataXBarAnyCastID(node, a);
    return -1;
}

int closeDataXBarAnyCastFlow(ZENTDataXBar *node, int32_t flow) {
    if (!usable(node) || flow < 0) return -1;
    return setFlag(node, flow, DATAXBAR_FLOW_POLICY_KEEP, 0);
}

/* ---- Sub-ID flows ----------------------------------------------------------- */

int addDataXBarSubIDFlow(ZENTDataXBar *node, int32_t address, int32_t path) {
    if (!usable(node) || path < 0) return -1;
    int32_t kind;
    if (isDataXBarSubAddress(node->id, address))
        kind = kNeighborKindSub;
    else if (isDataXBarAnyCastAddress(node->id, address))
        kind = kNeighborKindAnyCast;
    else if (isDataXBarMCastAddress(address))
        kind = kNeighborKindMCast;
    else
        return -1;
    DataXBarRoutingAgent *routing = &node->routingAgent;
    if (addDataXBarNeighbor(routing, address, kind, path) != 1) return -1;
    setDataXBarNeighborLife(routing, address, DATAXBAR_FLOW_NEIGHBOR_LIFE_US);
    if (hasDataXBarNeighbor(routing, address) != 1) return -1;
    if (addDataXBarTxRxAgent(node, node->id, address) < 0) {
        delDataXBarNeighbor(routing, address);
        return -1;
    }
    if (hasDataXBarNeighborPath(routing, address, path) == 1 &&
        linkCommunicationPathToTxRxAgent(node, address, path) == 0) {
        const int flow = addDataXBarFlow(&node->flowControl, address, -1, -1);
        if (flow >= 0) return flow;
    }
    delDataXBarNeighbor(routing, address);
    cleanUpAgent(node, address);
    return -1;
}

/* ---- Messages ---------------------------------------------------------------- */

int sendToDataXBar(ZENTDataXBar *node, int32_t flow, int32_t userWord, CommPathTxRxArg *message) {
    if (!usable(node) || !message || !message->buffer || message->length <= 0 || flow < 0) return -1;
    const int64_t payload = message->length;
    const int64_t withPrefix =
        payload + DATAXBAR_FLOW_PREFIX_BYTES + (message->address ? DATAXBAR_FLOW_ADDRESS_BYTES : 0);
    if (withPrefix > DATAXBAR_FLOW_MAX_MESSAGE) return -1;
    // A flow whose messages carry the phy header makes a frame of 32 bytes
    // more than its payload; the far side refuses frames above 10218.
    uint8_t headerFlag = 0;
    if (getDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_HEADER, &headerFlag, 1) != 0)
        return -1;
    if (headerFlag && payload + kWireHeaderBytes > DATAXBAR_FLOW_MAX_MESSAGE) return -1;

    std::vector<char> buffer(DATAXBAR_FLOW_BUFFER_BYTES);
    const int32_t prefix[4] = {flow, userWord == -1 ? DATAXBAR_FLOW_CONTROL_USER_WORD : userWord, 0,
                               DATAXBAR_FLOW_CLASS_DATA};
    memcpy(buffer.data(), prefix, sizeof prefix);
    memcpy(buffer.data() + DATAXBAR_FLOW_PREFIX_BYTES, message->buffer, static_cast<size_t>(payload));
    CommPathTxRxArg out;
    out.address = message->address;
    out.buffer = buffer.data();
    out.length = static_cast<int32_t>(payload + DATAXBAR_FLOW_PREFIX_BYTES);
    return sendToDataXBarFlowControlAgentFlow(&node->flowControl, flow, 1, &out);
}

int decodeDataXBarFlowMessage(const void *buffer, int32_t length, int32_t *flow, int32_t *userWord,
                              CommPathTxRxArg *message) {
    if (!buffer || !message || !message->buffer || message->length <= 0) return -1;
    if (length < DATAXBAR_FLOW_PREFIX_BYTES) return -1;
    const char *bytes = static_cast<const char *>(buffer);
    int32_t prefix[4];
    memcpy(prefix, bytes, sizeof prefix);
    int32_t prefixLength = DATAXBAR_FLOW_PREFIX_BYTES;
    uint32_t senderIP = 0;
    uint16_t senderPort = 0;
    const bool hasSender = (prefix[2] & 0xFF) == 1;
    if (hasSender) {
        // A flagged message shorter than its 22-byte prefix is malformed.
        if (length < DATAXBAR_FLOW_SENDER_PREFIX_BYTES) return -1;
        memcpy(&senderIP, bytes + 16, sizeof senderIP);
        memcpy(&senderPort, bytes + 20, sizeof senderPort);
        prefixLength = DATAXBAR_FLOW_SENDER_PREFIX_BYTES;
    }
    const int32_t payload = length - prefixLength;
    if (payload > message->length) return -1;
    if (flow) *flow = prefix[0];
    if (userWord) *userWord = prefix[1];
    if (hasSender) {
        if (message->address) {
            memset(message->address, 0, sizeof *message->address);
            message->address->sin_family = AF_INET;
            message->address->sin_port = htons(senderPort);
            message->address->sin_addr.s_addr = htonl(senderIP);
        }
    } else {
        message->address = nullptr;
    }
    if (payload > 0) memcpy(message->buffer, bytes + prefixLength, static_cast<size_t>(payload));
    message->length = payload;
    return payload;
}

int recvFromDataXBar(ZENTDataXBar *node, int32_t flow, int32_t *userWord, CommPathTxRxArg *message) {
    if (!usable(node) || !message || !message->buffer || message->length <= 0) return -1;
    std::vector<char> buffer(DATAXBAR_FLOW_BUFFER_BYTES);
    CommPathTxRxArg in;
    in.address = nullptr;
    in.buffer = buffer.data();
    in.length = DATAXBAR_FLOW_MAX_MESSAGE;
    const int n = recvFromDataXBarFlowControlAgentFlow(&node->flowControl, flow, 0, &in);
    if (n <= 0) return -1;
    int32_t got;
    memcpy(&got, buffer.data(), sizeof got);
    if (n < DATAXBAR_FLOW_PREFIX_BYTES || got != flow) return -1;
    return decodeDataXBarFlowMessage(buffer.data(), n, nullptr, userWord, message);
}

int recvFromDataXBarAppDataTunnel(ZENTDataXBar *node, CommunicationDataTunnel *tunnel, int32_t *flow,
                                  int32_t *userWord, CommPathTxRxArg *message) {
    if (!usable(node) || !tunnel || !message || !message->buffer || message->length <= 0) return -1;
    std::vector<char> buffer(DATAXBAR_FLOW_BUFFER_BYTES);
    CommPathTxRxArg in;
    in.address = nullptr;
    in.buffer = buffer.data();
    in.length = DATAXBAR_FLOW_MAX_MESSAGE;
    const int n = commDataTunnelTakeOrDrop(tunnel, 0, &in);
    if (n <= 0) return -1;
    return decodeDataXBarFlowMessage(buffer.data(), n, flow, userWord, message);
}

}  // extern "C"
