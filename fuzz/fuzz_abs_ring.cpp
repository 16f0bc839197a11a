// Arbitrary bytes as a mailbox segment, as a process finds it in shared
// memory written by another: the ring is checked against the segment's size,
// then read empty, filled and read again. The bytes sit in a buffer of
// exactly their size so that any access outside the segment is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boardcomm/AbsMailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *segment = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!segment)
        return 0;
    if (size)
        std::memcpy(segment, data, size);
    uint32_t capacity = 0, messageSize = 0;
    if (absRingCheck(segment, size, &capacity, &messageSize) == 0) {
        // A writer's lock found held is waited out for a second before it is
        // taken over; start from a free one so that each input runs quickly.
        segment[ABS_MAILBOX_HEADER_SIZE + static_cast<size_t>(capacity) * messageSize] = 0;
        const uint32_t rounds = capacity < 64 ? capacity : 64;
        volatile uint8_t sink = 0;
        for (uint32_t k = 0; k <= rounds; ++k) {
            const uint8_t *m = static_cast<const uint8_t *>(absRingTake(segment, capacity, messageSize));
            if (!m)
                break;
            sink = sink + m[0] + m[messageSize - 1];
        }
        std::vector<uint8_t> message(messageSize < 4096 ? messageSize : 4096, 0x5A);
        if (message.size() == messageSize) {
            uint32_t stored = 0;
            for (uint32_t k = 0; k <= rounds; ++k)
                stored += absRingPut(segment, capacity, messageSize, message.data());
            if (stored > capacity - 1)
                std::abort();  // a ring holds at most capacity - 1 messages
            for (uint32_t k = 0; k < capacity && absRingPending(segment, capacity); ++k) {
                const uint8_t *m = static_cast<const uint8_t *>(absRingTake(segment, capacity, messageSize));
                if (!m)
                    std::abort();  // pending, yet nothing to take
                sink = sink + m[0];
            }
            if (absRingPending(segment, capacity))
                std::abort();  // more than a ring can hold
        }
        (void)sink;
    }
    std::free(segment);
    return 0;
}
