// The link map: one byte per board id, written by the receive thread and
// read by the router thread.
#include "CommLinkMap.h"

#include <atomic>

namespace {
// A fresh process starts with every board on can0 (entry 0).
std::atomic<uint8_t> gCanIdMap[COMM_LINK_MAP_SIZE];
}

int SetCanIDSrc(uint8_t boardId, uint8_t link) {
    if (boardId != 0) gCanIdMap[boardId].store(link, std::memory_order_relaxed);
    return boardId;
}

uint8_t GetCanIDSrc(uint8_t boardId) { return gCanIdMap[boardId].load(std::memory_order_relaxed); }

void commLinkMapFill(uint8_t link) {
    for (auto &entry : gCanIdMap) entry.store(link, std::memory_order_relaxed);
}
