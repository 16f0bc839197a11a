// Phy header decoding of arbitrary bytes with arbitrary claimed sizes.
// Input: 4 bytes buffer size (little-endian, cut to the data there),
// 4 bytes claimed frame length, 1 byte payload type, then the frame bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "DataCrossBar/PhyHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    uint32_t want, claimed;
    memcpy(&want, data, 4);
    memcpy(&claimed, data + 4, 4);
    int32_t type = data[8];
    const uint8_t *bytes = data + 9;
    size_t n = size - 9;
    int32_t bufferSize = (int32_t)(want % (n + 1));
    // Exactly bufferSize bytes, so any access past them is caught.
    uint8_t *buf = (uint8_t *)malloc(bufferSize > 0 ? (size_t)bufferSize : 1);
    if (buf == NULL)
        return 0;
    if (bufferSize > 0)
        memcpy(buf, bytes, (size_t)bufferSize);

    CommPathTxRxArg arg = {NULL, buf, bufferSize};
    int cls = msgIsFlowControlMessage(&arg);
    if (cls != 0 && cls != 1 && cls != 255)
        abort();

    int32_t got = -1;
    int r = msgDetachPhyHeader(buf, bufferSize, (int32_t)claimed, &got);
    if (r >= 0 && (r + 32 > bufferSize || r != (int32_t)claimed - 32))
        abort();

    // Attaching a payload that fits must round-trip.
    if (bufferSize >= 32) {
        int32_t payload = bufferSize - 32;
        if (bufferSize > 0)
            memcpy(buf, bytes, (size_t)payload);
        int f = msgAttachPhyHeader(buf, bufferSize, payload, type);
        if (f != payload + 32)
            abort();
        if (msgDetachPhyHeader(buf, bufferSize, f, &got) != payload || got != type)
            abort();
        if (payload > 0 && memcmp(buf, bytes, (size_t)payload) != 0)
            abort();
    }
    free(buf);
    return 0;
}
