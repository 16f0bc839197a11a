// Phy header framing and the raw flow-control messages.
#include "PhyHeader.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

// Shifts fix the byte order whatever the host's own, and byte stores need no alignment: 52 is
// written as 00 00 00 34.
void putWord(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint32_t getWord(const unsigned char *p)
{
    // The casts come before the shifts because a byte promotes to signed int, where a top byte of
    // 0x80 or more shifted by 24 would overflow.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Host order <-> network order for every unit of the payload. Both
// directions are the same operation; units are copied through memcpy
// because a payload need not be aligned.
void convertPayload(unsigned char *p, int32_t length, uint32_t type)
{
    if (length <= 0)
        return;
    // A length that is not a whole number of units leaves the payload untouched and reports
    // nothing: 7 bytes of 16-bit units stay as they are.
    if (type == PHY_PAYLOAD_16BIT && (length % 2) == 0) {
        for (int32_t i = 0; i < length; i += 2) {
            uint16_t u;
            memcpy(&u, p + i, 2);
            u = htons(u);
            memcpy(p + i, &u, 2);
        }
    } else if (type == PHY_PAYLOAD_32BIT && (length % 4) == 0) {
        for (int32_t i = 0; i < length; i += 4) {
            uint32_t u;
            memcpy(&u, p + i, 4);
            u = htonl(u);
            memcpy(p + i, &u, 4);
        }
    }
}

int attach(void *buffer, int32_t bufferSize, int32_t payloadLength, int32_t payloadType,
           uint32_t messageClass)
{
    if (buffer == NULL || bufferSize < 0 || payloadLength < 0)
        return -1;
    // The sum is taken in 64 bits because a payloadLength near INT32_MAX plus 32 would overflow
    // int32_t and could pass the check.
    if ((int64_t)bufferSize < (int64_t)payloadLength + PHY_HEADER_LENGTH)
        return -1;
    unsigned char *b = (unsigned char *)buffer;
    // This move must precede the header writes, which overwrite the first 32 bytes. Source and
    // target overlap once the payload exceeds 32 bytes, hence memmove.
    if (payloadLength > 0)
        memmove(b + PHY_HEADER_LENGTH, b, (size_t)payloadLength);
    putWord(b + 0, (uint32_t)(payloadLength + PHY_HEADER_LENGTH));
    putWord(b + 4, PHY_HEADER_LENGTH);
    putWord(b + 8, messageClass);
    putWord(b + 12, (uint32_t)payloadType);
    for (int i = 0; i < 4; i++)
        putWord(b + 16 + 4 * i, 0xFFFFFFFFu);
    convertPayload(b + PHY_HEADER_LENGTH, payloadLength, (uint32_t)payloadType);
    return payloadLength + PHY_HEADER_LENGTH;
}

int generateRawFlow(CommPathTxRxArg *arg, const int32_t *value, uint32_t code)
{
    // On entry arg->length is the buffer's capacity; on success it becomes the message length, so
    // a caller reusing arg must restore the capacity. A failed call leaves it unchanged.
    if (arg == NULL || arg->buffer == NULL || arg->length < RAW_FLOW_MESSAGE_LENGTH)
        return -1;
    if (value == NULL || *value < 0)
        return -1;
    unsigned char *b = (unsigned char *)arg->buffer;
    putWord(b + 0, RAW_FLOW_MESSAGE_LENGTH);
    putWord(b + 4, PHY_HEADER_LENGTH);
    putWord(b + 8, PHY_CLASS_FLOW_CONTROL);
    putWord(b + 12, PHY_PAYLOAD_32BIT);
    for (int i = 0; i < 4; i++)
        putWord(b + 16 + 4 * i, 0xFFFFFFFFu);
    // The body is five words, 20 bytes after the 32-byte header, which makes 52.
    putWord(b + 32, code);
    putWord(b + 36, 0xFFFFFFFFu);
    putWord(b + 40, 0xFFFFFFFFu);
    putWord(b + 44, 0xFFFFFFFFu);
    // A request for flow 7 ends in 00 00 00 07; an alive message ends in FF FF FF FF, although its
    // value had to pass the same check.
    putWord(b + 48, code == RAW_FLOW_CODE_REQUEST ? (uint32_t)*value : 0xFFFFFFFFu);
    arg->length = RAW_FLOW_MESSAGE_LENGTH;
    return RAW_FLOW_MESSAGE_LENGTH;
}

} // namespace

extern "C" {

int msgAttachPhyHeader(void *buffer, int32_t bufferSize, int32_t payloadLength,
                       int32_t payloadType)
{
    return attach(buffer, bufferSize, payloadLength, payloadType, PHY_CLASS_DATA);
}

int msgAttachFlowCtrlPhyHeader(void *buffer, int32_t bufferSize, int32_t payloadLength,
                               int32_t payloadType)
{
    return attach(buffer, bufferSize, payloadLength, payloadType, PHY_CLASS_FLOW_CONTROL);
}

int msgDetachPhyHeader(void *buffer, int32_t bufferSize, int32_t frameLength,
                       int32_t *payloadType)
{
    if (buffer == NULL || bufferSize < 0 || frameLength < PHY_HEADER_LENGTH)
        return -1;
    // The frame length is the caller's claim about the buffer; never move
    // or convert more than the buffer holds.
    if (frameLength > bufferSize)
        return -1;
    unsigned char *b = (unsigned char *)buffer;
    PhyHeader h;
    // All fields are read into h first, since the payload move below overwrites the header. The
    // payload length comes from frameLength; h.totalLength is not compared with it.
    h.totalLength = getWord(b + 0);
    h.headerLength = getWord(b + 4);
    h.messageClass = getWord(b + 8);
    h.payloadType = getWord(b + 12);
    for (int i = 0; i < 4; i++)
        h.route[i] = getWord(b + 16 + 4 * i);
    memcpy(b, &h, sizeof h);
    if (payloadType != NULL)
        *payloadType = (int32_t)h.payloadType;
    // A frame of exactly 32 bytes gives 0, which is success with an empty payload.
    int32_t payload = frameLength - PHY_HEADER_LENGTH;
    if (payload > 0) {
        // A payload under 32 bytes leaves the tail of the host-order header behind it: after 20
        // bytes, offsets 20 to 31 still hold header words.
        memmove(b, b + PHY_HEADER_LENGTH, (size_t)payload);
        if (h.payloadType <= 4)
            convertPayload(b, payload, h.payloadType);
    }
    return payload;
}

int msgGenerateRawFlowRequest(CommPathTxRxArg *arg, const int32_t *flowId)
{
    return generateRawFlow(arg, flowId, RAW_FLOW_CODE_REQUEST);
}

int msgGenerateRawFlowAlive(CommPathTxRxArg *arg, const int32_t *value)
{
    return generateRawFlow(arg, value, RAW_FLOW_CODE_ALIVE);
}

int msgGenerateRawFlowTerminationRequest(CommPathTxRxArg *, const int32_t *)
{
    return -1;
}

int msgTranslateRawFlowRequestConfirm(CommPathTxRxArg *, int32_t *)
{
    return -1;
}

// Call this before msgDetachPhyHeader, which overwrites the class word at offset 8. The error
// value 255 is nonzero, so compare the result with 1 instead of testing it for truth.
int msgIsFlowControlMessage(const CommPathTxRxArg *arg)
{
    if (arg == NULL || arg->buffer == NULL || arg->length < PHY_HEADER_LENGTH)
        return 255;
    return getWord((const unsigned char *)arg->buffer + 8) == PHY_CLASS_FLOW_CONTROL ? 1 : 0;
}

uint16_t *twoBytesNetworkToHost(uint16_t *value)
{
    // On a little-endian host 0x1234 becomes 0x3412, and a second call restores it; on a
    // big-endian host the value stays unchanged.
    if (value != NULL)
        *value = ntohs(*value);
    return value;
}

uint16_t *twoBytesHostToNetwork(uint16_t *value)
{
    if (value != NULL)
        *value = htons(*value);
    return value;
}

} // extern "C"
