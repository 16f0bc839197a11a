// Identity messages through the connection agent's per-message step.
// Input: byte 0 selects the form, bit 0 clear = a local message as the
// agent's tunnel hands it over, set = a wire frame that the phy translates
// first (byte 1, low two bits, picks the path 9 ... 12 it came on); the
// rest is the message. Paths 9 and 10 wait for an identity (accepted),
// 11 and 12 for a confirmation from node 0x00220000 (outgoing).
// Invariants: the node never takes its own id, a sub address or a group
// for a neighbour, and no entry completes (the paths do not exist, so no
// link can succeed).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "DataCrossBar/ZENTDataXBar.h"

namespace {

const int32_t kOwn = 0x00110000;
const int32_t kExpected = 0x00220000;
ZENTDataXBar *node = nullptr;

void freshNode() {
    if (node) {
        destroyZENTDataXBar(node);
    } else {
        node = createZENTDataXBar();
        if (!node) abort();
    }
    ZENTDataXBarConfig c;
    memset(&c, 0, sizeof c);
    c.id = kOwn;
    c.type = 4;
    c.interfaceIP = 0x7F000001;
    if (initZENTDataXBar(node, &c) != 0) abort();
}

void seedEntries() {
    DataXBarConnectionAgent *agent = getDataXBarConnectionAgent(node);
    pthread_mutex_lock(&agent->lock);
    resetVArray(&agent->pending);
    for (int32_t path = 9; path <= 12; ++path) {
        DataXBarPrematurePath e = {path, path <= 10 ? 0 : kExpected, DATAXBAR_PREMATURE_KIND,
                                   path <= 10 ? DATAXBAR_PREMATURE_ACCEPTED : DATAXBAR_PREMATURE_SENT,
                                   DATAXBAR_PREMATURE_TTL};
        addToVArray(&agent->pending, -1, &e);
    }
    pthread_mutex_unlock(&agent->lock);
}

int neighbourCount() {
    DataXBarRoutingAgent *r = getDataXBarRoutingAgent(node);
    lockForRead(&r->neighborLock);
    const int n = getVSortedArraySize(&r->neighbors);
    unlockFromRead(&r->neighborLock);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    if (!node || neighbourCount() > 8) freshNode();
    seedEntries();
    const bool wire = (data[0] & 1) != 0;
    const int32_t slot = 9 + (data[1] & 3);
    const uint8_t *bytes = data + 2;
    const size_t n = size - 2;
    if (n > 10240) return 0;

    int32_t length = static_cast<int32_t>(n);
    // Exactly as many bytes as the message has, so any read past it shows.
    std::vector<uint8_t> message(bytes, bytes + n);
    if (wire) {
        std::vector<uint8_t> room(10240);
        if (n) memcpy(room.data(), bytes, n);
        length = translateZENTPhyFrame(room.data(), 10240, length, slot, nullptr);
        if (length < 0) return 0;
        message.assign(room.begin(), room.begin() + length);
    }
    const int r = processDataXBarConnectionAgentMessage(getDataXBarConnectionAgent(node),
                                                        message.empty() ? nullptr : message.data(),
                                                        length);
    if (r == 1) abort();
    if (getDataXBarConnectionAgentPathCount(getDataXBarConnectionAgent(node)) != 4) abort();
    DataXBarRoutingAgent *routing = getDataXBarRoutingAgent(node);
    if (hasDataXBarNeighbor(routing, kOwn) == 1) abort();
    for (int32_t bad : {0, kOwn + 1, kOwn + 256, kExpected + 1, kExpected | 0x8000 | 0x100})
        if (hasDataXBarNeighbor(routing, bad) == 1) abort();
    return 0;
}
