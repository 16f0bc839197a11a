// Board messages as the platform task receives them: each record of the
// input is {sender, length, up to 8 data bytes}, acted on in order, with a
// health check after every 16th. The answers are checked to stay board
// messages, and the list is then read back with every query. A first byte
// with bit 7 set also starts from a list scribbled with input bytes, as a
// reader may find it in shared memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boardcomm/DscProtocol.h"

namespace {

void answer(void *ctx, uint8_t, const uint8_t *data, uint16_t length) {
    if (length == 0 || length > 8) abort();
    *static_cast<uint32_t *>(ctx) += data[0];
}

void readBack(const DscInfoList *list) {
    for (uint8_t id = 0; id < 130; ++id) {
        DscBoardRecord r;
        uint8_t partitions = 0, checksum = 0;
        uint16_t files = 0, rx = 0, tx = 0;
        uint32_t size = 0;
        dscListGetRecord(list, id, &r);
        dscListGetPartitions(list, id, &partitions);
        dscListGetErrors(list, id, &rx, &tx);
        for (uint8_t p = 0; p < 3; ++p) {
            dscListGetFileCount(list, id, p, &files);
            dscListGetFileSize(list, id, p, 99, &size);
            dscListGetFileChecksum(list, id, p, 100, &checksum);
            dscListGetFileSize(list, id, p, 0, &size);
        }
    }
    DscBoardRecord all[DSC_LIST_ROOM];
    uint8_t room = DSC_LIST_ROOM;
    dscListGetRecords(list, all, &room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto list = std::make_unique<DscInfoList>();
    memset(list.get(), 0, sizeof(DscInfoList));
    size_t at = 0;
    if (size > 0 && (data[0] & 0x80)) {
        size_t n = size - 1 < sizeof(DscInfoList) ? size - 1 : sizeof(DscInfoList);
        memcpy(list.get(), data + 1, n);
        readBack(list.get());
        at = 1 + n;
    }
    // A scribbled count is kept until a write: writes leave at most 31.
    const uint8_t initialCount = list->nbDSC;
    uint32_t answered = 0;
    for (unsigned k = 0; at + 2 <= size; ++k) {
        const uint8_t sender = data[at];
        const uint32_t length = data[at + 1] % 10;  // up to one byte too many
        at += 2;
        uint8_t message[9] = {0};
        const size_t take = size - at < length ? size - at : length;
        memcpy(message, data + at, take);
        at += take;
        dscHandleBoardMessage(list.get(), sender, message, length, answer, &answered);
        if (k % 16 == 15) dscHealthCheck(list.get());
        if (list->nbDSC > DSC_LIST_MAX_BOARDS && list->nbDSC != initialCount) abort();
    }
    readBack(list.get());
    return 0;
}
