// Routing messages of arbitrary content through the agent's incoming step
// and actDataXBarRoutingAgent, followed by ageing and the periodic
// messages built from whatever the tables then hold.
// Input: a sequence of records {kind byte, length (2 bytes, little-endian),
// bytes}: kind bit 0 clear: a whole local message put into the tunnel and
// taken by the incoming step; set: a body handed to actDataXBarRoutingAgent
// on path (kind >> 1) % 16. A record cut short takes the bytes that are
// there. Each input starts from a fresh agent that knows neighbour 7 on
// data path 12.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "DataCrossBar/DataXBarRoutingAgent.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

const int32_t kOwn = 0x00010000;
const int32_t kN7 = 0x00070000;

// Data paths 9 ... 15 exist in the phy (added, never opened) for the
// whole run; ageing may close them, which leaves them in the table.
void addPaths(ZENTPhy *phy) {
    for (int32_t slot = 9; slot < 16; ++slot) {
        CommunicationPath tpl;
        memset(&tpl, 0, sizeof tpl);
        tpl.ipInfo.type = slot % 2 ? COMM_PATH_TYPE_TCP : COMM_PATH_TYPE_UDP;
        tpl.ipInfo.task = slot % 2 ? COMM_PATH_TASK_TCP_CLIENT : COMM_PATH_TASK_UDP_SENDER;
        tpl.ipInfo.socket = -1;
        tpl.index = -1;
        if (addCommunicationPath(phy, -1, &tpl) != slot) abort();
    }
}

ZENTPhy *sharedPhy() {
    static ZENTPhy *phy = [] {
        ZENTPhy *p = static_cast<ZENTPhy *>(calloc(1, sizeof(ZENTPhy)));
        if (p == nullptr || initZENTPhy(p) != 0) abort();
        addPaths(p);
        return p;
    }();
    return phy;
}

// Every route runs over a data path, to another node, through a neighbour.
void checkTables(DataXBarRoutingAgent *agent) {
    for (int i = 0; i < agent->routes.array.size; ++i) {
        const DataXBarRoute *r = static_cast<const DataXBarRoute *>(getFromVArray(&agent->routes.array, i));
        if (r->path <= 8 || r->destination == kOwn) abort();
        if (hasDataXBarNeighbor(agent, r->via) != 1) abort();
        if (i > 0 && sortDataXBarRouteKey(getFromVArray(&agent->routes.array, i - 1), r) >= 0) abort();
    }
    for (int i = 0; i < agent->neighbors.array.size; ++i) {
        const DataXBarNeighbor *n =
            static_cast<const DataXBarNeighbor *>(getFromVArray(&agent->neighbors.array, i));
        if (n->pathCount < 0 || n->pathCount > DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS) abort();
        if (n->id == kOwn) abort();
    }
}

void drainOutgoing(DataXBarRoutingAgent *agent) {
    std::vector<uint8_t> buf(DATAXBAR_ROUTING_MSG_BUFFER);
    while (agent->tunnel.queue1.count > 0) {
        CommPathTxRxArg msg = {nullptr, buf.data(), static_cast<int32_t>(buf.size())};
        int n = commDataTunnelTakeOrDrop(&agent->tunnel, COMM_TUNNEL_MODE_DIR1, &msg);
        if (n > DATAXBAR_ROUTING_MSG_USABLE) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZENTPhy *phy = sharedPhy();
    DataXBarRoutingAgent agent;
    DataXBarRoutingAgentConfig config = {kOwn, 1, phy, 4, 4, 81920, 64};
    if (initDataXBarRoutingAgent(&agent, &config) != 0) abort();
    if (addDataXBarNeighbor(&agent, kN7, 1, 12) != 1) abort();

    size_t at = 0;
    int records = 0;
    while (at < size && records < 64) {
        uint8_t kind = data[at++];
        size_t length = 0;
        if (at + 2 <= size) {
            length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
        } else {
            at = size;
        }
        if (length > size - at) length = size - at;
        // An exact copy, so any read past the bytes there is caught.
        std::vector<uint8_t> bytes(data + at, data + at + length);
        const uint8_t *p = bytes.empty() ? nullptr : bytes.data();
        at += length;
        ++records;
        if ((kind & 1) == 0) {
            CommPathTxRxArg put = {nullptr, const_cast<uint8_t *>(p), static_cast<int32_t>(length)};
            if (p != nullptr) commDataTunnelRecvFunc(&agent.tunnel, COMM_TUNNEL_MODE_DIR0, &put);
            // Take only what is queued: the takes wait for messages.
            while (agent.tunnel.queue0.count > 0) processDataXBarRoutingIncoming(&agent);
            if (p != nullptr) handleDataXBarRoutingMessage(&agent, p, static_cast<int32_t>(length));
        } else {
            uint8_t none = 0;
            int32_t path = (kind >> 1) % 16;
            if (actDataXBarRoutingAgent(&agent, path, p != nullptr ? p : &none,
                                        static_cast<int32_t>(length)) != 0)
                abort();
        }
        checkTables(&agent);
        if (kind & 0x80) ageDataXBarRoutingAgent(&agent);
    }

    queueDataXBarNodeList(&agent);
    queueDataXBarRoutingTable(&agent);
    drainOutgoing(&agent);
    for (int pass = 0; pass < 9; ++pass) ageDataXBarRoutingAgent(&agent);
    checkTables(&agent);
    if (agent.routes.array.size != 0) abort();  // nothing outlives eight passes unrefreshed
    if (destroyDataXBarRoutingAgent(&agent) != 0) abort();
    return 0;
}
