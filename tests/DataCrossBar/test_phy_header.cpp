// Phy header framing and raw flow-control messages, checked byte by byte
// against the wire layout.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "DataCrossBar/PhyHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the words highest byte first, so the expected bytes do not depend on the host; eight
// words make one 32-byte header.
Bytes be(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words) {
        out.push_back((uint8_t)(w >> 24));
        out.push_back((uint8_t)(w >> 16));
        out.push_back((uint8_t)(w >> 8));
        out.push_back((uint8_t)w);
    }
    return out;
}

// The first argument is taken by value, so the caller's bytes stay as they were.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The value found in header words that carry nothing, which are the last four in these frames.
const uint32_t kNone = 0xFFFFFFFFu;

// The payload starts at offset 0 and is moved up by 32, giving 42 bytes. The words are total
// length, header length, class and type. Ten is not a multiple of four, so type 2 converts
// nothing.
TEST(PhyHeaderAttach, TenBytesOfTypeTwoStayUnchanged)
{
    uint8_t buf[64];
    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    memcpy(buf, payload, sizeof payload);
    ASSERT_EQ(42, msgAttachPhyHeader(buf, sizeof buf, 10, 2));
    Bytes expect = cat(be({42, 32, 0, 2, kNone, kNone, kNone, kNone}),
                       Bytes(payload, payload + 10));
    EXPECT_EQ(expect, Bytes(buf, buf + 42));
}

TEST(PhyHeaderAttach, ThirtyTwoBitWordGoesOutBigEndianAndComesBack)
{
    uint8_t buf[36];
    uint32_t value = 0x01020304;
    // Copied in host order: a little-endian host holds 04 03 02 01 here, and attaching must turn
    // it into 01 02 03 04. Detaching turns it back.
    memcpy(buf, &value, 4);
    ASSERT_EQ(36, msgAttachPhyHeader(buf, sizeof buf, 4, 2));
    EXPECT_EQ(cat(be({36, 32, 0, 2, kNone, kNone, kNone, kNone}), Bytes{1, 2, 3, 4}),
              Bytes(buf, buf + 36));

    // Starts at a value that no frame here carries, so a type that was never written would show.
    int32_t type = -5;
    ASSERT_EQ(4, msgDetachPhyHeader(buf, sizeof buf, 36, &type));
    EXPECT_EQ(2, type);
    uint32_t back;
    memcpy(&back, buf, 4);
    EXPECT_EQ(0x01020304u, back);
}

// Type 1 converts two bytes at a time. Four bytes are two whole units, while three would leave
// half a unit, so they go out unchanged.
TEST(PhyHeaderAttach, SixteenBitUnitsOnlyForEvenLengths)
{
    uint8_t buf[64];
    uint16_t units[2] = {0x0102, 0x0304};
    memcpy(buf, units, 4);
    ASSERT_EQ(36, msgAttachPhyHeader(buf, sizeof buf, 4, 1));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(buf + 32, buf + 36));

    const uint8_t odd[3] = {0xAA, 0xBB, 0xCC};
    memcpy(buf, odd, 3);
    ASSERT_EQ(35, msgAttachPhyHeader(buf, sizeof buf, 3, 1));
    EXPECT_EQ(Bytes(odd, odd + 3), Bytes(buf + 32, buf + 35));
}

// Only the third word differs from an ordinary header: 3 instead of 0. Type 0 leaves the payload
// bytes alone.
TEST(PhyHeaderAttach, FlowControlHeaderCarriesClassThree)
{
    uint8_t buf[40] = {9, 8, 7, 6};
    ASSERT_EQ(36, msgAttachFlowCtrlPhyHeader(buf, sizeof buf, 4, 0));
    EXPECT_EQ(cat(be({36, 32, 3, 0, kNone, kNone, kNone, kNone}), Bytes{9, 8, 7, 6}),
              Bytes(buf, buf + 36));
}

TEST(PhyHeaderAttach, RefusesWhatDoesNotFit)
{
    uint8_t buf[40] = {0};
    EXPECT_EQ(-1, msgAttachPhyHeader(buf, 40, 9, 0));  // 41 > 40
    EXPECT_EQ(40, msgAttachPhyHeader(buf, 40, 8, 0));
    EXPECT_EQ(-1, msgAttachPhyHeader(nullptr, 40, 0, 0));
    EXPECT_EQ(-1, msgAttachPhyHeader(buf, -1, 0, 0));
    EXPECT_EQ(-1, msgAttachPhyHeader(buf, 40, -1, 0));
    // INT32_MAX + 32 does not fit in 32 bits, so a check that added the header first could wrap
    // round and accept this.
    EXPECT_EQ(-1, msgAttachPhyHeader(buf, INT32_MAX, INT32_MAX, 0));
}

TEST(PhyHeaderDetach, HeaderOnlyFrameGivesEmptyPayloadAndItsType)
{
    Bytes frame = be({32, 32, 0, 5, kNone, kNone, kNone, kNone});
    int32_t type = -1;
    // An empty payload is a success with length 0, so callers must test for -1 and not for "not
    // positive".
    EXPECT_EQ(0, msgDetachPhyHeader(frame.data(), (int32_t)frame.size(), 32, &type));
    EXPECT_EQ(5, type);
}

TEST(PhyHeaderDetach, FrameLengthIsCheckedAgainstTheBuffer)
{
    Bytes frame = cat(be({40, 32, 0, 0, kNone, kNone, kNone, kNone}), Bytes(8, 0x11));
    // The arguments are the buffer size and then the frame length: 40 bytes cannot lie in 39, and
    // the next call's 31 is shorter than the header.
    EXPECT_EQ(-1, msgDetachPhyHeader(frame.data(), 39, 40, nullptr));
    EXPECT_EQ(-1, msgDetachPhyHeader(frame.data(), 40, 31, nullptr));
    EXPECT_EQ(-1, msgDetachPhyHeader(frame.data(), -1, 32, nullptr));
    EXPECT_EQ(-1, msgDetachPhyHeader(nullptr, 40, 40, nullptr));
    // The type pointer may be null. That this call still succeeds also shows that the refused ones
    // left the frame untouched.
    EXPECT_EQ(8, msgDetachPhyHeader(frame.data(), 40, 40, nullptr));
    EXPECT_EQ(Bytes(8, 0x11), Bytes(frame.begin(), frame.begin() + 8));
}

// The lengths cover empty, odd, even and multiples of four, so each type meets payloads it
// converts and payloads it passes through.
TEST(PhyHeaderRoundTrip, EveryTypeAndLengthComesBackUnchanged)
{
    for (int32_t type = 0; type <= 5; type++) {
        for (int32_t len : {0, 1, 2, 3, 4, 6, 7, 8, 100}) {
            Bytes payload(len);
            for (int32_t i = 0; i < len; i++)
                payload[i] = (uint8_t)(i * 7 + type);
            Bytes buf(len + 32);
            // An empty vector may return a null data(), which memcpy() must not be given even for
            // zero bytes.
            if (len > 0)
                memcpy(buf.data(), payload.data(), len);
            ASSERT_EQ(len + 32, msgAttachPhyHeader(buf.data(), (int32_t)buf.size(), len, type));
            int32_t got = -1;
            ASSERT_EQ(len, msgDetachPhyHeader(buf.data(), (int32_t)buf.size(), len + 32, &got));
            EXPECT_EQ(type, got);
            EXPECT_EQ(payload, Bytes(buf.begin(), buf.begin() + len)) << "type " << type << " len " << len;
        }
    }
}

// The 32-byte header and five body words of 20 bytes make 52, so 51 is refused. The body starts
// with code 0 and ends with the flow number.
TEST(RawFlowMessages, RequestIsFiftyTwoExactBytes)
{
    uint8_t buf[52];
    CommPathTxRxArg arg = {nullptr, buf, 51};
    int32_t flow = 0x1234;
    EXPECT_EQ(-1, msgGenerateRawFlowRequest(&arg, &flow));
    arg.length = 52;
    ASSERT_EQ(52, msgGenerateRawFlowRequest(&arg, &flow));
    EXPECT_EQ(52, arg.length);
    EXPECT_EQ(cat(be({52, 32, 3, 2, kNone, kNone, kNone, kNone}), be({0, kNone, kNone, kNone, 0x1234})),
              Bytes(buf, buf + 52));
}

TEST(RawFlowMessages, AliveCarriesCodeThreeAndNoValue)
{
    uint8_t buf[64];
    CommPathTxRxArg arg = {nullptr, buf, 64};
    // A valid value that must not appear in the message: the last word stays kNone. Only negative
    // values are refused.
    int32_t value = 7;
    ASSERT_EQ(52, msgGenerateRawFlowAlive(&arg, &value));
    EXPECT_EQ(cat(be({52, 32, 3, 2, kNone, kNone, kNone, kNone}), be({3, kNone, kNone, kNone, kNone})),
              Bytes(buf, buf + 52));
}

TEST(RawFlowMessages, BadArgumentsAreRefused)
{
    uint8_t buf[64];
    CommPathTxRxArg arg = {nullptr, buf, 64};
    int32_t negative = -1, zero = 0;
    EXPECT_EQ(-1, msgGenerateRawFlowRequest(&arg, &negative));
    EXPECT_EQ(-1, msgGenerateRawFlowRequest(&arg, nullptr));
    EXPECT_EQ(-1, msgGenerateRawFlowAlive(&arg, &negative));
    EXPECT_EQ(-1, msgGenerateRawFlowRequest(nullptr, &zero));
    CommPathTxRxArg small = {nullptr, buf, 19};
    // 19 bytes would not hold even the 20-byte body.
    EXPECT_EQ(-1, msgGenerateRawFlowRequest(&small, &zero));
    CommPathTxRxArg noBuffer = {nullptr, nullptr, 64};
    EXPECT_EQ(-1, msgGenerateRawFlowAlive(&noBuffer, &zero));
    EXPECT_EQ(-1, msgGenerateRawFlowTerminationRequest(&arg, &zero));
    EXPECT_EQ(-1, msgTranslateRawFlowRequestConfirm(&arg, &zero));
}

TEST(FlowControlClassification, ReadsTheClassWordOfAWireFrame)
{
    uint8_t buf[64];
    CommPathTxRxArg arg = {nullptr, buf, 64};
    int32_t flow = 1;
    ASSERT_EQ(52, msgGenerateRawFlowRequest(&arg, &flow));
    EXPECT_EQ(1, msgIsFlowControlMessage(&arg));

    uint8_t data[40] = {0};
    ASSERT_EQ(40, msgAttachPhyHeader(data, 40, 8, 0));
    CommPathTxRxArg d = {nullptr, data, 40};
    EXPECT_EQ(0, msgIsFlowControlMessage(&d));
    d.length = 31;
    // 31 bytes cannot hold a whole header, so the class is unknown and the answer is 255. Callers
    // must compare with 1, since "not zero" would take this for flow control.
    EXPECT_EQ(255, msgIsFlowControlMessage(&d));
    EXPECT_EQ(255, msgIsFlowControlMessage(nullptr));
    CommPathTxRxArg none = {nullptr, nullptr, 40};
    EXPECT_EQ(255, msgIsFlowControlMessage(&none));
}

// The conversion works in place and returns the pointer it was given. Starting from wire bytes
// makes the test hold on either kind of host.
TEST(TwoBytes, ConvertBetweenNetworkAndHostOrder)
{
    uint8_t wire[2] = {0x12, 0x34};
    uint16_t v;
    memcpy(&v, wire, 2);
    EXPECT_EQ(&v, twoBytesNetworkToHost(&v));
    EXPECT_EQ(0x1234, v);
    twoBytesHostToNetwork(&v);
    EXPECT_EQ(0, memcmp(&v, wire, 2));
    EXPECT_EQ(nullptr, twoBytesNetworkToHost(nullptr));
}

} // namespace
