// Arbitrary bytes as the comm task's network-adapter file: whatever the
// reader accepts gives records with a known type (or an error code), a
// terminated device handle of at most 16 characters, and no more records
// than the count holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boardcomm/CommMessage.h"
#include "boardcomm/NetConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    char *text = static_cast<char *>(std::malloc(size ? size : 1));
    if (!text)
        return 0;
    if (size)
        std::memcpy(text, data, size);
    NetworkAdapterRecord *list = nullptr;
    uint8_t count = 0;
    int r = parseNetworkAdapterList(text, static_cast<uint32_t>(size), &list, &count);
    if (r != COMM_OK && r != COMM_INVALID_CONFIG && r != COMM_CONFIG_MISSING && r != COMM_NO_MEMORY)
        std::abort();
    if (!list && count != 0)
        std::abort();
    for (uint8_t k = 0; list && k < count; ++k) {
        if (std::memchr(list[k].deviceHandle, '\0', sizeof list[k].deviceHandle) == nullptr)
            std::abort();
        if (r == COMM_OK && list[k].type > NET_ADAPTER_IPC)
            std::abort();
    }
    freeNetworkAdapterList(list);
    std::free(text);
    return 0;
}
