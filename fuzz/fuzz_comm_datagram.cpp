// Arbitrary bytes as a datagram on the comm task's UDP link: decoded into
// records exactly as the receive thread does, held in a buffer of exactly
// their size; a datagram that is taken must encode back to the same bytes
// apart from the count's ignored high half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boardcomm/EthernetLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!bytes)
        return 0;
    if (size)
        std::memcpy(bytes, data, size);
    CommMessage records[ETH_MAX_RECORDS];
    uint32_t sequence = 0;
    int n = ethernetParseDatagram(bytes, static_cast<uint32_t>(size), records, ETH_MAX_RECORDS, &sequence);
    if (n >= 0) {
        if (n > ETH_MAX_RECORDS)
            std::abort();
        for (int i = 0; i < n; ++i)
            if (records[i].length > COMM_MAX_DATA)
                std::abort();
        uint8_t out[ETH_BUFFER_SIZE];
        int length = ethernetEncodeDatagram(records, static_cast<uint32_t>(n), sequence, out, sizeof out);
        if (length != static_cast<int>(size) || std::memcmp(out, bytes, 2) != 0 ||
            std::memcmp(out + 4, bytes + 4, size - 4) != 0)
            std::abort();
    }
    std::free(bytes);
    return 0;
}
