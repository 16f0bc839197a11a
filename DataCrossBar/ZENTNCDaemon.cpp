// NC daemon of a data cross bar node: plain TCP clients speaking the phy
// framing, each on a sub address of the node with a flow of its own.
#include "ZENTNCDaemon.h"

#include <arpa/inet.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTDataXBarFlow.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

// A client connection: which sub address and flow the frames arriving in a
// phy slot belong to. A later NC path in the slot writes its own entry
// before its threads start; other paths never use the confining receive.
struct NCClient {
    ZENTPhy *phy;
    int32_t slot;
    int32_t nodeId;
    int32_t address;
    int32_t flow;
};

std::mutex gClientsLock; // guards gClients
std::vector<NCClient> gClients;

void putClient(const NCClient &client)
{
    std::lock_guard<std::mutex> guard(gClientsLock);
    for (NCClient &c : gClients) {
        if (c.phy == client.phy && c.slot == client.slot) {
            c = client;
            return;
        }
    }
    gClients.push_back(client);
}

bool findClient(ZENTPhy *phy, int32_t slot, NCClient *out)
{
    std::lock_guard<std::mutex> guard(gClientsLock);
    for (const NCClient &c : gClients) {
        if (c.phy == phy && c.slot == slot) {
            *out = c;
            return true;
        }
    }
    return false;
}

bool takeClientByFlow(ZENTPhy *phy, int32_t flow, NCClient *out)
{
    std::lock_guard<std::mutex> guard(gClientsLock);
    for (size_t i = 0; i < gClients.size(); ++i) {
        if (gClients[i].phy == phy && gClients[i].flow == flow) {
            *out = gClients[i];
            gClients.erase(gClients.begin() + (long)i);
            return true;
        }
    }
    return false;
}

void dropClient(ZENTPhy *phy, int32_t slot)
{
    std::lock_guard<std::mutex> guard(gClientsLock);
    for (size_t i = 0; i < gClients.size(); ++i) {
        if (gClients[i].phy == phy && gClients[i].slot == slot) {
            gClients.erase(gClients.begin() + (long)i);
            return;
        }
    }
}

const uint32_t kNoRoute = 0xFFFFFFFFu;

uint32_t wireWord(const unsigned char *frame, int index)
{
    uint32_t w;
    memcpy(&w, frame + 4 * index, sizeof w);
    return ntohl(w);
}

void setWireWord(unsigned char *frame, int index, uint32_t value)
{
    uint32_t w = htonl(value);
    memcpy(frame + 4 * index, &w, sizeof w);
}

// A client is not a node: its frames never carry another sender than its
// own sub address, and a frame for this node reaches only the client's own
// flow. Frames without node addressing (route0 -1) are addressed from the
// sub address's record by the TxRx agent and stay as they are.
void confineClientFrame(CommunicationPath *path, unsigned char *frame, int32_t length)
{
    if (length < PHY_HEADER_LENGTH)
        return;
    const uint32_t headerLength = wireWord(frame, 1);
    const uint32_t messageClass = wireWord(frame, 2);
    if (headerLength < PHY_HEADER_LENGTH || headerLength > (uint32_t)length ||
        (messageClass != PHY_CLASS_DATA && messageClass != PHY_CLASS_FLOW_CONTROL))
        return;
    if (wireWord(frame, 4) == kNoRoute)
        return;
    NCClient client;
    ZENTPhy *phy = path->owner;
    const int32_t slot = path->index;
    if (phy == nullptr || !findClient(phy, slot, &client)) {
        // Unknown connection: fall back to the record's addressing.
        for (int i = 4; i < 8; ++i)
            setWireWord(frame, i, kNoRoute);
        return;
    }
    setWireWord(frame, 4, (uint32_t)client.address);
    if (wireWord(frame, 5) == (uint32_t)client.nodeId)
        setWireWord(frame, 7, (uint32_t)client.flow);
}

// The framed receive of an NC client's path: the TCP one, then the
// client's routing words are confined.
int recvMsgNCClientPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    CommPathTxRxFunc framed = zent_phy_path_recvmsg[COMM_PATH_TYPE_TCP];
    if (framed == nullptr || path == nullptr || arg == nullptr)
        return -1;
    int n = framed(path, arg);
    if (n > 0 && arg->buffer != nullptr)
        confineClientFrame(path, static_cast<unsigned char *>(arg->buffer),
                           n < arg->length ? n : arg->length);
    return n;
}

// A sub address whose agent is gone is given back, unless the agent's end
// already did (a free ID has no record).
void releaseUnheldSubAddress(ZENTDataXBar *node, int32_t address)
{
    DataXBarIDInfo record;
    if (locateDataXBarTxRxAgentSlot(node, node->id, address) < 0 &&
        copyDataXBarLocalIDInfo(node, address, &record) == 0 && record.address == address)
        releaseDataXBarSubID(node, address);
}

void forgetSubAddressFlow(ZENTDataXBar *node, int32_t address, int32_t flow)
{
    DataXBarIDInfo record;
    if (copyDataXBarLocalIDInfo(node, address, &record) != 0 || record.flow != flow)
        return;
    record.flow = -1;
    setDataXBarSubIDInfo(node, address, &record);
}

} // namespace

extern "C" {

int setupNCDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *address,
                  uint16_t port)
{
    if (phy == nullptr)
        return -1;
    if (setupTCPDaemon(phy, number, name, address, port) < 0)
        return -1;
    CommunicationDaemon *daemon = getCommunicationDaemon(phy, number);
    if (daemon == nullptr)
        return -1;
    daemon->threadFunc = runNCDaemon;
    return number;
}

int advertiseNCDaemon(ZENTPhy *phy, int32_t number, const uint32_t *address)
{
    return advertiseTCPDaemon(phy, number, address);
}

int startNCDaemon(CommunicationDaemon *daemon)
{
    return startTCPDaemon(daemon);
}

void *runNCDaemon(void *daemon)
{
    _runTCPDaemon(static_cast<CommunicationDaemon *>(daemon), ncDaemonTask);
    return nullptr;
}

int ncDaemonTask(CommunicationDaemon *daemon, int32_t slot)
{
    if (daemon == nullptr)
        return -1;
    CommunicationPath *listening = getCommunicationDaemonPath(daemon);
    ZENTPhy *phy = listening != nullptr && listening->owner != nullptr ? listening->owner : daemon->phy;
    ZENTDataXBar *node = phy != nullptr ? phy->node : nullptr;
    if (listening == nullptr || phy == nullptr || node == nullptr)
        return -1;
    const int flow = openDataXBarNCFlow(node, slot);
    if (flow >= 0) {
        const int started = startCommunicationPath(phy, slot);
        if (started == 0)
            return 0;
        closeDataXBarNCFlow(node, flow);
    }
    delCommunicationPath(phy, slot);
    return -1;
}

int openDataXBarNCFlow(ZENTDataXBar *node, int32_t path)
{
    if (node == nullptr || path < 0 || path >= ZENT_PHY_MAX_PATHS)
        return -1;
    ZENTPhy *phy = &node->phy;
    CommunicationPath *p = getCommunicationPath(phy, path);
    if (p == nullptr)
        return -1;
    const int32_t b = acquireDataXBarSubID(node);
    if (b < 0)
        return -1;
    // The client's frames are confined before its path's threads start.
    NCClient client = {phy, path, node->id, b, -1};
    putClient(client);
    p->recvMsg = recvMsgNCClientPath;
    const int flow = addDataXBarSubIDFlow(node, b, path);
    if (flow < 0) {
        dropClient(phy, path);
        p->recvMsg = zent_phy_path_recvmsg[COMM_PATH_TYPE_TCP];
        // The sub-address flow undoes its own steps; an agent it made and
        // removed took the address with it.
        releaseUnheldSubAddress(node, b);
        return -1;
    }
    client.flow = flow;
    putClient(client);
    const int32_t agentSlot = locateDataXBarTxRxAgentSlot(node, node->id, b);
    DataXBarIDInfo record = {b & 0xFF, b, agentSlot, flow, 1};
    if (setDataXBarSubIDInfo(node, b, &record) != 0) {
        dropClient(phy, path);
        delDataXBarFlow(&node->flowControl, flow);
        delDataXBarNeighbor(&node->routingAgent, b);
        delDataXBarTxRxAgent(node, node->id, b);
        releaseUnheldSubAddress(node, b);
        return -1;
    }
    const uint8_t on = 1;
    setDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_IDENTIFY, &on);
    return flow;
}

int closeDataXBarNCFlow(ZENTDataXBar *node, int32_t flow)
{
    if (node == nullptr || flow < 0)
        return -1;
    NCClient client;
    if (takeClientByFlow(&node->phy, flow, &client))
        forgetSubAddressFlow(node, client.address, flow);
    return closeDataXBarFlow(node, flow);
}

} // extern "C"
