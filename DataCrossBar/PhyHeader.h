/* The phy header: the frame header of every message on a data cross bar
 * connection and on a raw path, and the raw flow-control messages.
 *
 * Wire layout, every field a 32-bit unsigned big-endian word:
 *   0 totalLength   bytes of the whole frame, header included
 *   4 headerLength  32 for classes 0 and 3, 16 for classes 1 and 2
 *   8 messageClass  0 data, 1 connection agent, 2 routing, 3 flow control
 *  12 payloadType   1: 16-bit units, 2: 32-bit units, others: bytes
 *  16 route0..route3 (32-byte header only): node and flow addressing,
 *                   0xFFFFFFFF in every frame built here
 * The payload follows the header directly. */
#ifndef KORA_DATAXBAR_PHYHEADER_H
#define KORA_DATAXBAR_PHYHEADER_H

#include <stdint.h>

#include "CommPathTxRxArg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PHY_HEADER_LENGTH 32       /* classes 0 and 3 */
#define PHY_SHORT_HEADER_LENGTH 16 /* classes 1 and 2 */

#define PHY_CLASS_DATA 0
#define PHY_CLASS_CONNECTION 1
#define PHY_CLASS_ROUTING 2
#define PHY_CLASS_FLOW_CONTROL 3

#define PHY_PAYLOAD_BYTES 0
#define PHY_PAYLOAD_16BIT 1
#define PHY_PAYLOAD_32BIT 2

/* Largest frame a receiver accepts, largest message a send thread takes
 * from its tunnel, size of every receive buffer on a path. */
#define PHY_MAX_RX_FRAME 10218
#define PHY_MAX_TX_MESSAGE 10238
#define PHY_RX_BUFFER_SIZE 10240

#define RAW_FLOW_MESSAGE_LENGTH 52
#define RAW_FLOW_CODE_REQUEST 0
#define RAW_FLOW_CODE_ALIVE 3

/* The 32-byte header in host order, as msgDetachPhyHeader leaves it at the
 * start of the buffer before it moves the payload down. */
typedef struct PhyHeader {
    uint32_t totalLength;
    uint32_t headerLength;
    uint32_t messageClass;
    uint32_t payloadType;
    uint32_t route[4];
} PhyHeader;

/* The payload (payloadLength bytes at the start of buffer) is moved up by
 * 32 bytes behind a class-0 (data) or class-3 (flow control) header and
 * converted to network order by payloadType. Returns payloadLength + 32, or
 * -1 when buffer is NULL, a size is negative or bufferSize cannot hold the
 * frame. */
int msgAttachPhyHeader(void *buffer, int32_t bufferSize, int32_t payloadLength,
                       int32_t payloadType);
int msgAttachFlowCtrlPhyHeader(void *buffer, int32_t bufferSize, int32_t payloadLength,
                               int32_t payloadType);

/* Takes a frame with a 32-byte header (frameLength bytes at the start of
 * buffer) apart: the payload is moved to the start of the buffer and
 * converted back to host order; *payloadType (may be NULL) gets the header's
 * type. Returns the payload length, or -1 when buffer is NULL, the frame is
 * shorter than 32 bytes or longer than bufferSize. */
int msgDetachPhyHeader(void *buffer, int32_t bufferSize, int32_t frameLength,
                       int32_t *payloadType);

/* Build the 52-byte raw flow request (code 0, carrying *flowId >= 0) or
 * flow alive (code 3; *value must be >= 0 and is not carried) into
 * arg->buffer of arg->length bytes; arg->length becomes 52. Returns 52, or
 * -1. */
int msgGenerateRawFlowRequest(CommPathTxRxArg *arg, const int32_t *flowId);
int msgGenerateRawFlowAlive(CommPathTxRxArg *arg, const int32_t *value);
/* Not provided: always -1. */
int msgGenerateRawFlowTerminationRequest(CommPathTxRxArg *arg, const int32_t *flowId);
int msgTranslateRawFlowRequestConfirm(CommPathTxRxArg *arg, int32_t *flowId);

/* For a frame as it came off the wire (header still in network order):
 * 1 for a flow-control frame (class 3), 0 for another class, 255 when arg or
 * its buffer is NULL or arg->length is below 32. */
int msgIsFlowControlMessage(const CommPathTxRxArg *arg);

/* Convert a 16-bit value in place between network and host order; return
 * the pointer (NULL stays NULL). */
uint16_t *twoBytesNetworkToHost(uint16_t *value);
uint16_t *twoBytesHostToNetwork(uint16_t *value);

#ifdef __cplusplus
}
#endif

#endif
