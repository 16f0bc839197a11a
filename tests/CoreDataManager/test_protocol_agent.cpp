// Protocol agent: byte-order modes, header chain, tree building, capsulate
// and translate.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CoreDataManager/ZENTProtocolAgent.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Byte-order helpers

struct Word32Case {
    int mode;
    uint8_t wire[4];  // bytes handed to the link for host value 0x11223344
};

// Each case converts a copy in place, compares its memory with the expected wire bytes and
// converts it back. The comparison in the middle matters because a round trip alone would also
// pass if both directions did nothing.
TEST(ProtocolByteOrder, FourBytesByMode)
{
    const uint32_t host = 0x11223344u;
    uint8_t hostBytes[4];
    // Mode 4 is expected to leave the value as the host stores it, so its wire bytes are taken
    // from memory, which holds on hosts of either byte order.
    std::memcpy(hostBytes, &host, 4);
    const Word32Case cases[] = {
        {0, {0x11, 0x22, 0x33, 0x44}},
        {1, {0x22, 0x11, 0x44, 0x33}},  // the link swaps each 16-bit unit back
        {2, {0x44, 0x33, 0x22, 0x11}},  // the link reverses each 32-bit unit back
        {3, {0x11, 0x22, 0x33, 0x44}},
        {4, {hostBytes[0], hostBytes[1], hostBytes[2], hostBytes[3]}},
    };
    for (const auto &c : cases) {
        uint32_t v = host;
        // An assert, because after a refused conversion the comparisons below would only report
        // follow-on failures.
        ASSERT_EQ(protoFourBytesHostToNetwork(&v, c.mode), 0) << c.mode;
        EXPECT_EQ(0, std::memcmp(&v, c.wire, 4)) << "mode " << c.mode;
        ASSERT_EQ(protoFourBytesNetworkToHost(&v, c.mode), 0);
        EXPECT_EQ(v, host) << "mode " << c.mode;
    }
}

// Modes 0, 1 and 3 are checked by their wire bytes. Mode 4 leaves the value unchanged, and mode 2,
// which reorders 32-bit units, is refused for 16-bit data.
TEST(ProtocolByteOrder, TwoBytesByModeAndModeTwoRefused)
{
    const uint16_t host = 0x1122;
    struct {
        int mode;
        uint8_t wire[2];
    } cases[] = {{0, {0x11, 0x22}}, {1, {0x22, 0x11}}, {3, {0x11, 0x22}}};
    for (const auto &c : cases) {
        uint16_t v = host;
        ASSERT_EQ(protoTwoBytesHostToNetwork(&v, c.mode), 0);
        EXPECT_EQ(0, std::memcmp(&v, c.wire, 2)) << c.mode;
        ASSERT_EQ(protoTwoBytesNetworkToHost(&v, c.mode), 0);
        EXPECT_EQ(v, host);
    }
    uint16_t v = host;
    ASSERT_EQ(protoTwoBytesHostToNetwork(&v, 4), 0);
    EXPECT_EQ(v, host);
    EXPECT_EQ(protoTwoBytesHostToNetwork(&v, 2), -1);
    EXPECT_EQ(protoTwoBytesNetworkToHost(&v, 2), -1);
    // Four bytes would fill a whole 32-bit unit, yet the 16-bit region helpers must refuse mode 2
    // at this length as well.
    uint8_t region[4] = {};
    EXPECT_EQ(protoMsgTwoBytesHostToNetwork(region, 4, 2), -1);
    EXPECT_EQ(protoMsgTwoBytesNetworkToHost(region, 4, 2), -1);
}

// Refused calls must also leave the data alone: one comparison after the loops covers all the
// calls made on region before it.
TEST(ProtocolByteOrder, RefusesBadModesLengthsAndNull)
{
    uint8_t region[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Modes 0 to 4 are valid, so -1 and 5 are the nearest values on either side.
    for (int mode : {-1, 5, 100}) {
        EXPECT_EQ(protoFourBytesHostToNetwork(region, mode), -1);
        EXPECT_EQ(protoFourBytesNetworkToHost(region, mode), -1);
        EXPECT_EQ(protoTwoBytesHostToNetwork(region, mode), -1);
        EXPECT_EQ(protoMsgFourBytesHostToNetwork(region, 8, mode), -1);
        EXPECT_EQ(protoMsgTwoBytesNetworkToHost(region, 8, mode), -1);
        EXPECT_EQ(protoCommandHeaderHostToNetwork(region, mode), -1);
        EXPECT_EQ(protoSubCommandHeaderNetworkToHost(region, mode), -1);
    }
    // Lengths must be positive multiples of four. 6 is the telling case: it is even, so a check
    // meant for 16-bit units would let it pass.
    for (int len : {0, -4, 6, 3}) {
        EXPECT_EQ(protoMsgFourBytesHostToNetwork(region, len, 0), -1) << len;
        EXPECT_EQ(protoMsgFourBytesNetworkToHost(region, len, 0), -1) << len;
    }
    for (int len : {0, -2, 3}) {
        EXPECT_EQ(protoMsgTwoBytesHostToNetwork(region, len, 0), -1) << len;
        EXPECT_EQ(protoMsgTwoBytesNetworkToHost(region, len, 0), -1) << len;
    }
    EXPECT_EQ(0, std::memcmp(region, before, 8));
    EXPECT_EQ(protoFourBytesHostToNetwork(nullptr, 0), -1);
    EXPECT_EQ(protoTwoBytesNetworkToHost(nullptr, 0), -1);
    EXPECT_EQ(protoMsgFourBytesHostToNetwork(nullptr, 4, 0), -1);
    EXPECT_EQ(protoCommandHeaderNetworkToHost(nullptr, 0), -1);
    EXPECT_EQ(protoSubCommandHeaderHostToNetwork(nullptr, 0), -1);
}

// Host-order header {4, 2, 0x7fff, 108} as each mode hands it to the link.
TEST(ProtocolByteOrder, CommandAndSubCommandHeaderByMode)
{
    // The ids are single bytes, but they move with the unit they sit in. Mode 1 swaps each pair,
    // so 04 02 becomes 02 04; mode 2 reverses each group of four, so 04 02 7F FF becomes FF 7F 02
    // 04. The length 108 is 0x6C.
    struct {
        int mode;
        uint8_t cmd[8];
        uint8_t sub[4];
    } cases[] = {
        {0, {0x04, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x6C}, {0x00, 0x7F, 0x01, 0x02}},
        {1, {0x02, 0x04, 0xFF, 0x7F, 0x00, 0x00, 0x6C, 0x00}, {0x7F, 0x00, 0x02, 0x01}},
        {2, {0xFF, 0x7F, 0x02, 0x04, 0x6C, 0x00, 0x00, 0x00}, {0x02, 0x01, 0x7F, 0x00}},
        {3, {0x04, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x6C}, {0x00, 0x7F, 0x01, 0x02}},
    };
    for (const auto &c : cases) {
        // The ids are set by byte and the code and length copied in host order, which gives the
        // host form on hosts of either byte order.
        uint8_t h[8] = {4, 2};
        const uint16_t code = 0x7fff;
        const uint32_t len = 108;
        std::memcpy(h + 2, &code, 2);
        std::memcpy(h + 4, &len, 4);
        // Kept for the way back, since the conversion overwrites h.
        uint8_t hostForm[8];
        std::memcpy(hostForm, h, 8);
        ASSERT_EQ(protoCommandHeaderHostToNetwork(h, c.mode), 0);
        EXPECT_EQ(0, std::memcmp(h, c.cmd, 8)) << "mode " << c.mode;
        ASSERT_EQ(protoCommandHeaderNetworkToHost(h, c.mode), 0);
        EXPECT_EQ(0, std::memcmp(h, hostForm, 8)) << "mode " << c.mode;

        // Sub-command header in host form: the bytes 0 and 127, then the 16-bit code 0x0102, whose
        // two different bytes make a missing swap visible.
        uint8_t s[4] = {0, 127};
        const uint16_t subCode = 0x0102;
        std::memcpy(s + 2, &subCode, 2);
        uint8_t subHost[4];
        std::memcpy(subHost, s, 4);
        ASSERT_EQ(protoSubCommandHeaderHostToNetwork(s, c.mode), 0);
        EXPECT_EQ(0, std::memcmp(s, c.sub, 4)) << "mode " << c.mode;
        ASSERT_EQ(protoSubCommandHeaderNetworkToHost(s, c.mode), 0);
        EXPECT_EQ(0, std::memcmp(s, subHost, 4));
    }
}

// ---------------------------------------------------------------------------
// Tree fixture: a root (id 127 or 4) holding protocol 4, which holds
// sub-protocol 2 with commands 1 and 2, and sub-protocol 1 with command 3.

struct Calls {
    // What the handlers saw, plus the one setting that steers them: receiveResult is the value
    // recordReceive returns, and a negative one makes it act as a handler that rejects the
    // message.
    int receives = 0;
    int actions = 0;
    int defaults = 0;
    int receiveResult = 5;
    int lastCode = -1;
    Bytes payload;
};

// The receive handler gets no user pointer, so the handlers find their record through this global.
// The fixture sets it before each test and clears it afterwards; tests outside the fixture
// register recordReceive but must not dispatch to it.
Calls *gCalls = nullptr;

// Strips the header before recording, so that payload can be compared with what was encapsulated.
// When set to reject, it leaves the header on and records the message as it arrived.
int recordReceive(ZENTProtocolCommand *cmd, ProtocolMsgTxRxArg *msg, int)
{
    gCalls->receives++;
    gCalls->lastCode = cmd->code;
    if (gCalls->receiveResult >= 0 && ripProtocolMsgHeader(msg) != 0)
        return -1;
    const uint8_t *b = static_cast<const uint8_t *>(msg->data);
    // A copy is needed because msg points into the buffer of dispatch, which is gone when the test
    // looks at the record.
    gCalls->payload.assign(b, b + msg->length);
    return gCalls->receiveResult;
}

// The result shows whether an owner was handed over: 77 with one, 70 without.
int recordAction(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *)
{
    gCalls->actions++;
    return owner ? 77 : 70;
}

// Returns a value of its own, 66, so a dispatch result tells which handler ran.
int recordDefault(ZENTProtocolCommand *, void *, ProtocolMsgTxRxArg *)
{
    gCalls->defaults++;
    return 66;
}

// Serves only as a second function address, to tell which table entry was applied; no test
// dispatches to it.
int otherAction(ZENTProtocolCommand *, void *, ProtocolMsgTxRxArg *) { return 99; }

ZENTProtocolAgentConfig config(uint8_t id, int subs, int cmds, void *owner, uint8_t convert)
{
    ZENTProtocolAgentConfig c;
    // Fields that are not set below are handed over as zero instead of stack contents.
    std::memset(&c, 0, sizeof(c));
    c.id = id;
    c.subProtocolCapacity = subs;
    c.commandCapacity = cmds;
    c.owner = owner;
    c.convertHeaders = convert;
    return c;
}

// Uses EXPECT because ASSERT returns without a value and so compiles only in void functions.
ZENTProtocolCommand command(int code)
{
    ZENTProtocolCommand c;
    EXPECT_EQ(initZENTProtocolCommand(&c, code, recordReceive), 0);
    return c;
}

// Builds protocol 4 {1: [3], 2: [1, 2]} into `p4`.
void buildProtocol4(ZENTProtocolAgent *p4, void *owner, uint8_t convert)
{
    // Capacity for two sub-protocols, which are added in the order 2, 1 so that the second has to
    // go in front of the first.
    auto c4 = config(4, 2, 0, owner, convert);
    ASSERT_EQ(initZENTProtocolAgent(p4, &c4), 0);
    ZENTProtocolAgent scratch;
    auto c2 = config(2, 0, 4, owner, 0);
    ASSERT_EQ(initZENTProtocolAgent(&scratch, &c2), 0);
    auto cmd1 = command(1), cmd2 = command(2);
    ASSERT_EQ(addZENTProtocolAgentCommand(&scratch, &cmd1), 0);
    ASSERT_EQ(addZENTProtocolAgentCommand(&scratch, &cmd2), 0);
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(p4, &scratch), 0);
    // scratch is initialised again without a destroy: after a successful add its contents belong
    // to the tree, and destroying it here would take them away from p4.
    auto c1 = config(1, 0, 1, owner, 0);
    ASSERT_EQ(initZENTProtocolAgent(&scratch, &c1), 0);
    auto cmd3 = command(3);
    ASSERT_EQ(addZENTProtocolAgentCommand(&scratch, &cmd3), 0);
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(p4, &scratch), 0);
}

// Holds the same protocol 4 twice, once below a root with id 127 and once as a root itself, so
// tests can require equal behaviour from both. The owner is not null, which recordAction reports
// as 77.
class ProtocolTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls = &calls;
        // Root with no id of its own holding protocol 4.
        auto rc = config(127, 6, 0, &owner, 1);
        ASSERT_EQ(initZENTProtocolAgent(&root, &rc), 0);
        // A local variable that ends with SetUp, so the tree under root must not keep pointers to
        // it.
        ZENTProtocolAgent p4;
        buildProtocol4(&p4, &owner, 1);
        ASSERT_EQ(addZENTProtocolAgentSubProtocol(&root, &p4), 0);
        // Protocol 4 as a root by itself.
        buildProtocol4(&solo, &owner, 1);
    }
    void TearDown() override
    {
        destroyZENTProtocolAgent(&root);
        destroyZENTProtocolAgent(&solo);
        gCalls = nullptr;
    }
    // Finds sub-protocol 2, the holder of commands 1 and 2, from either root. The path of ids has
    // variable length and ends with 127.
    ZENTProtocolAgent *data(ZENTProtocolAgent *top)
    {
        if (top->id == 127)
            return findProtocolAgentSubProtocol(top, 4, 2, 127);
        return findProtocolAgentSubProtocol(top, 2, 127);
    }
    // Encapsulates payload as data command `code` through `top`.
    int build(ZENTProtocolAgent *top, int code, const Bytes &payload, Bytes &out, int mode = 0,
              int capacity = 256)
    {
        // The payload goes to the start of the buffer and capsulate puts the headers in front of
        // it in place, so the buffer needs spare room. The 0xEE filling makes bytes that were
        // never written stand out in a comparison.
        out.assign(static_cast<size_t>(capacity), 0xEE);
        std::memcpy(out.data(), payload.data(), payload.size());
        int cap = capacity;
        ZENTProtocolAgent *d = data(top);
        EXPECT_NE(d, nullptr);
        // cap goes in as the size of the buffer and comes back as the length of the finished
        // message, the same number that is returned.
        const int n = d->capsulate(d, 127, code, out.data(), static_cast<int>(payload.size()), &cap, mode);
        if (n > 0) {
            EXPECT_EQ(cap, n);
            out.resize(static_cast<size_t>(n));
        }
        return n;
    }
    // Takes the bytes by value because translation and the handlers change them in place, while
    // tests dispatch the same message several times.
    int dispatch(ZENTProtocolAgent *top, Bytes bytes, int mode = 0)
    {
        ProtocolMsgTxRxArg msg{0, bytes.data(), static_cast<int32_t>(bytes.size())};
        return top->translate(top, &msg, mode);
    }
    Calls calls;
    int owner = 0;
    ZENTProtocolAgent root;
    ZENTProtocolAgent solo;
};

// Eight distinct bytes, so a shifted or swapped payload shows. With 8 bytes of command header and
// 4 of sub-command header a message has 20.
const Bytes kPayload = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};

// The root with id 127 must add nothing of its own. In the expected bytes 04 02 names protocol and
// sub-protocol, 7F FF says that the command code is not in this header, 0x14 is the total length
// of 20, and the sub-command header ends with code 1.
TEST_F(ProtocolTree, RootWithoutIdAndRootWithIdGiveTheSameBytes)
{
    Bytes viaRoot, viaSolo;
    ASSERT_EQ(build(&root, 1, kPayload, viaRoot), 20);
    ASSERT_EQ(build(&solo, 1, kPayload, viaSolo), 20);
    const Bytes expected = {0x04, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x14, 0x00, 0x7F, 0x00, 0x01,
                            0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
    EXPECT_EQ(viaRoot, expected);
    EXPECT_EQ(viaSolo, expected);
}

// Builds and dispatches in the same mode, through both roots. Mode 4 is included here although the
// header test has no wire bytes for it.
TEST_F(ProtocolTree, EncapsulatedMessagesDispatchBackInEveryMode)
{
    for (int mode = 0; mode <= 4; ++mode) {
        for (ZENTProtocolAgent *top : {&root, &solo}) {
            Bytes msg;
            ASSERT_EQ(build(top, 2, kPayload, msg, mode), 20);
            // Assigning keeps the object in place, so gCalls stays valid while the counters start
            // again from zero.
            calls = Calls{};
            EXPECT_EQ(dispatch(top, msg, mode), 5) << "mode " << mode;
            EXPECT_EQ(calls.receives, 1);
            EXPECT_EQ(calls.lastCode, 2);
            EXPECT_EQ(calls.payload, kPayload) << "mode " << mode;
        }
    }
}

// A message must name either a sub-protocol or a command, the target must exist, and the buffer
// must have room for each header on the way up to the root.
TEST_F(ProtocolTree, CapsulateRefusals)
{
    ZENTProtocolAgent *d = data(&root);
    ZENTProtocolAgent *p4 = getProtocolAgentSubProtocol(&root, 4);
    uint8_t buf[64] = {};
    int cap = 64;
    // Sub-protocol 127 together with code 0x7fff names no target at all.
    EXPECT_EQ(d->capsulate(d, 127, 0x7fff, buf, 4, &cap, 0), -1);
    EXPECT_EQ(d->capsulate(d, 127, 9, buf, 4, &cap, 0), -1);     // no such command
    EXPECT_EQ(p4->capsulate(p4, 3, 0x7fff, buf, 4, &cap, 0), -1); // no such sub-protocol
    EXPECT_EQ(d->capsulate(nullptr, 127, 1, buf, 4, &cap, 0), -1);
    EXPECT_EQ(d->capsulate(d, 127, 1, nullptr, 4, &cap, 0), -1);
    EXPECT_EQ(d->capsulate(d, 127, 1, buf, 4, nullptr, 0), -1);
    cap = 4;
    EXPECT_EQ(d->capsulate(d, 127, 1, buf, 4, &cap, 0), -1); // capacity not above the payload
    EXPECT_EQ(cap, 4);

    // A child needs 4 bytes of room, a root 8.
    cap = 7;
    // Payload 4 and child header 4 need 8 bytes, one more than cap allows.
    EXPECT_EQ(d->capsulate(d, 127, 1, buf, 4, &cap, 0), -1);
    ZENTProtocolAgent *sd = data(&solo);
    cap = 3 + 4;   // room for the child's header only
    EXPECT_EQ(sd->capsulate(sd, 127, 1, buf, 3, &cap, 0), -1);
    cap = 3 + 4 + 8 - 1;
    // One byte short of 3 + 4 + 8 = 15: the child's header fits but the root's does not. The next
    // call has exactly enough and must succeed.
    EXPECT_EQ(sd->capsulate(sd, 127, 1, buf, 3, &cap, 0), -1);
    cap = 3 + 4 + 8;
    EXPECT_EQ(sd->capsulate(sd, 127, 1, buf, 3, &cap, 0), 15);
    EXPECT_EQ(cap, 15);
}

// Starts from one good message and spoils a single field in each copy, so a refusal can be traced
// to that field.
TEST_F(ProtocolTree, TranslateRefusesMalformedHeaders)
{
    Bytes good;
    ASSERT_EQ(build(&solo, 1, kPayload, good), 20);

    Bytes wrongLength = good;
    // Low byte of the length field, which now claims 21 bytes for a message of 20.
    wrongLength[7] = 21;
    // Names neither a sub-protocol nor a command; its length of 12 is correct, so the pair alone
    // is the reason to refuse it.
    Bytes invalidPair = {0x04, 0x7F, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x0C, 0, 0, 0, 0};
    Bytes codeWithSub = good;
    codeWithSub[3] = 0x01;  // sub-protocol named but a code given
    Bytes unknownCommand = good;
    // Low byte of the code in the sub-command header; sub-protocol 2 has no command 9.
    unknownCommand[11] = 0x09;
    Bytes otherProtocol = good;
    otherProtocol[0] = 0x05;
    for (const Bytes *m : {&wrongLength, &invalidPair, &codeWithSub, &unknownCommand}) {
        calls = Calls{};
        EXPECT_EQ(dispatch(&solo, *m), -1);
        EXPECT_EQ(dispatch(&root, *m), -1);
        EXPECT_EQ(calls.receives, 0);
    }
    // A root with an id refuses a message for another protocol, while the root with id 127 looks
    // among its children and drops what it cannot place. The results -1 and 0 keep the two apart.
    EXPECT_EQ(dispatch(&solo, otherProtocol), -1);
    EXPECT_EQ(dispatch(&root, otherProtocol), 0);  // no protocol 5 under the root: dropped

    ProtocolMsgTxRxArg msg{0, good.data(), 0};
    EXPECT_EQ(translateProtocolAgent(&solo, &msg, 0), -1);
    msg.length = -3;
    EXPECT_EQ(translateProtocolAgent(&solo, &msg, 0), -1);
    msg = {0, nullptr, 20};
    EXPECT_EQ(translateProtocolAgent(&solo, &msg, 0), -1);
    EXPECT_EQ(translateProtocolAgent(&solo, nullptr, 0), -1);
    EXPECT_EQ(translateProtocolAgent(nullptr, &msg, 0), -1);
}

TEST_F(ProtocolTree, TranslateOfTruncatedMessagesStaysInsideTheBytes)
{
    // A header that names a sub-protocol but stops before its sub-command
    // header, and every prefix of a good message: each is refused, and
    // nothing outside the given bytes is read or written (ASan watches).
    const Bytes noSubHeader = {0x04, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x08};
    EXPECT_EQ(dispatch(&solo, noSubHeader), -1);
    EXPECT_EQ(dispatch(&root, noSubHeader), -1);
    Bytes good;
    ASSERT_EQ(build(&solo, 1, kPayload, good), 20);
    // Stops at 11 because the two headers take 8 + 4 = 12 bytes, so each of these prefixes ends
    // inside a header.
    for (size_t n = 1; n < 12; ++n) {
        for (int mode : {0, 1}) {
            // A vector could have spare capacity behind the data that hides an overrun; with an
            // exact allocation the first byte beyond is already out of bounds.
            uint8_t *exact = new uint8_t[n];  // exactly n bytes on the heap
            std::memcpy(exact, good.data(), n);
            ProtocolMsgTxRxArg msg{0, exact, static_cast<int32_t>(n)};
            EXPECT_EQ(translateProtocolAgent(&solo, &msg, mode), -1) << n;
            // Filled in again so that the second call starts from the full pointer and length,
            // whatever the first did to msg.
            msg = {0, exact, static_cast<int32_t>(n)};
            EXPECT_EQ(translateProtocolAgent(&root, &msg, mode), -1) << n;
            delete[] exact;
        }
    }
    EXPECT_EQ(calls.receives, 0);
    uint8_t three[3] = {0x04, 0x02, 0x7F};
    // The header converters check the length on their own and must leave the bytes unconverted
    // when they refuse.
    EXPECT_EQ(headerToHostProtocolAgent(&solo, three, 3, 0), -1);
    EXPECT_EQ(headerToNetworkProtocolAgent(&solo, three, 3, 0), -1);
    EXPECT_EQ(three[2], 0x7F);
}

// The message is well formed, 0x10 being its true length of 16, but names sub-protocol 3. That
// gives 0, unlike an unknown command inside a known sub-protocol, which gives -1.
TEST_F(ProtocolTree, UnknownSubProtocolIsDroppedWithoutHandler)
{
    const Bytes unknown = {0x04, 0x03, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x10,
                           0x00, 0x7F, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(dispatch(&solo, unknown), 0);
    EXPECT_EQ(dispatch(&root, unknown), 0);
    EXPECT_EQ(calls.receives, 0);
}

// Raises the precedence step by step on one command: the receive result 5, then the default
// action's 66, then the action's 77. The receive handler runs first each time and can stop the
// rest with a negative result.
TEST_F(ProtocolTree, ActionDefaultActionAndReceiveResult)
{
    Bytes msg;
    ASSERT_EQ(build(&root, 1, kPayload, msg), 20);
    // Points into the tree, so the assignments below take effect on the next dispatch.
    ZENTProtocolCommand *c = getProtocolAgentCommand(data(&root), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dispatch(&root, msg), 5);  // neither: the receive handler's result
    c->defaultAction = recordDefault;
    EXPECT_EQ(dispatch(&root, msg), 66);
    c->action = recordAction;
    EXPECT_EQ(dispatch(&root, msg), 77);  // the agent's owner is handed over
    // Still 1 after the third dispatch: an action replaces the default action and does not run in
    // addition to it.
    EXPECT_EQ(calls.defaults, 1);
    EXPECT_EQ(calls.actions, 1);
    calls.receiveResult = -1;
    EXPECT_EQ(dispatch(&root, msg), -1);
    EXPECT_EQ(calls.actions, 1);  // a rejected message runs no action
}

TEST_F(ProtocolTree, ActionTableRules)
{
    ZENTProtocolAgent *d = data(&root);
    // Three entries for the two commands of sub-protocol 2. The count is checked before an entry
    // is applied, even though each code exists.
    const ProtocolCommandActionEntry tooMany[3] = {{1, recordAction}, {2, recordAction}, {1, recordAction}};
    EXPECT_EQ(setProtocolAgentCommandAction(d, 3, tooMany), -1);
    EXPECT_EQ(getProtocolAgentCommand(d, 1)->action, nullptr);  // nothing changed

    const ProtocolCommandActionEntry unknown[2] = {{1, recordAction}, {9, otherAction}};
    // The table is applied entry by entry without being undone, so a failed call can leave part of
    // it in force.
    EXPECT_EQ(setProtocolAgentCommandAction(d, 2, unknown), -1);
    EXPECT_EQ(getProtocolAgentCommand(d, 1)->action, recordAction);  // earlier entry applied

    // 0x7fff ends the table: the call succeeds, later entries are not read.
    const ProtocolCommandActionEntry ended[2] = {{0x7fff, nullptr}, {2, otherAction}};
    EXPECT_EQ(setProtocolAgentCommandAction(d, 2, ended), 0);
    EXPECT_EQ(getProtocolAgentCommand(d, 2)->action, nullptr);

    // Codes are read as signed 16-bit values; a null action clears.
    const ProtocolCommandActionEntry wide[2] = {{0x10002, otherAction}, {1, nullptr}};
    // 0x10002 cut to 16 bits is 2, so this entry reaches command 2 instead of being refused as
    // unknown.
    EXPECT_EQ(setProtocolAgentCommandAction(d, 2, wide), 0);
    EXPECT_EQ(getProtocolAgentCommand(d, 2)->action, otherAction);
    EXPECT_EQ(getProtocolAgentCommand(d, 1)->action, nullptr);

    EXPECT_EQ(setProtocolAgentCommandAction(d, 0, wide), -1);
    EXPECT_EQ(setProtocolAgentCommandAction(d, 1, nullptr), -1);
    EXPECT_EQ(setProtocolAgentCommandAction(nullptr, 1, wide), -1);

    // Works down through the tree: command 1 in sub-protocol 2 and command 3 in sub-protocol 1
    // both receive the action.
    EXPECT_EQ(resetProtocolAgentAction(getProtocolAgentSubProtocol(&root, 4), recordAction), 0);
    EXPECT_EQ(getProtocolAgentCommand(d, 1)->action, recordAction);
    EXPECT_EQ(getProtocolAgentCommand(findProtocolAgentSubProtocol(&root, 4, 1, 127), 3)->action, recordAction);
    // The variant for a single agent, here given null, which clears the actions of its commands.
    EXPECT_EQ(resetProtocolAgentCommandAction(d, nullptr), 0);
    EXPECT_EQ(getProtocolAgentCommand(d, 2)->action, nullptr);
}

// Also shows who owns what: a sub-protocol refused by the add still belongs to the test, which
// destroys it, while one that was accepted is released with its parent.
TEST(ProtocolAgent, AddRefusals)
{
    ZENTProtocolAgent a, sub;
    auto ca = config(4, 1, 1, nullptr, 0);
    ASSERT_EQ(initZENTProtocolAgent(&a, &ca), 0);

    // 127 means "no id" and ends the search paths, so a child with that id could not be addressed.
    auto c127 = config(127, 0, 0, nullptr, 0);
    ASSERT_EQ(initZENTProtocolAgent(&sub, &c127), 0);
    EXPECT_EQ(addZENTProtocolAgentSubProtocol(&a, &sub), -1);
    destroyZENTProtocolAgent(&sub);

    auto c2 = config(2, 0, 0, nullptr, 0);
    ASSERT_EQ(initZENTProtocolAgent(&sub, &c2), 0);
    EXPECT_EQ(addZENTProtocolAgentSubProtocol(&a, &sub), 0);
    ZENTProtocolAgent dup;
    ASSERT_EQ(initZENTProtocolAgent(&dup, &c2), 0);
    // Refused because id 2 is taken. The parent's capacity of 1 is used up too, but that alone
    // would not refuse it, since the array can grow.
    EXPECT_EQ(addZENTProtocolAgentSubProtocol(&a, &dup), -1);
    destroyZENTProtocolAgent(&dup);
    EXPECT_EQ(addZENTProtocolAgentSubProtocol(&a, nullptr), -1);
    EXPECT_EQ(addZENTProtocolAgentSubProtocol(nullptr, &dup), -1);

    ZENTProtocolCommand c;
    EXPECT_EQ(initZENTProtocolCommand(&c, 0x7fff, recordReceive), -1);
    EXPECT_EQ(initZENTProtocolCommand(&c, 1, nullptr), -1);
    EXPECT_EQ(initZENTProtocolCommand(nullptr, 1, recordReceive), -1);
    ASSERT_EQ(initZENTProtocolCommand(&c, 1, recordReceive), 0);
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &c), 0);
    // The stored copy is tied to its agent; the test's own c is not what dispatch uses.
    EXPECT_EQ(getProtocolAgentCommand(&a, 1)->agent, &a);
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &c), -1);  // duplicate code
    // Changing the struct after a valid init shows that the add checks code and handler again for
    // itself.
    c.code = 0x7fff;
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &c), -1);
    c.code = 5;
    c.receive = nullptr;
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &c), -1);
    // A refused add must leave nothing behind.
    EXPECT_EQ(hasProtocolCommand(&a, 5), 0);
    EXPECT_EQ(getProtocolAgentCommand(&a, 0x7fff), nullptr);
    EXPECT_EQ(getProtocolAgentSubProtocol(&a, 127), nullptr);

    // Codes far apart still order correctly (no overflowing difference).
    ZENTProtocolCommand big, small;
    // The difference of the two codes is 4294966784, which wraps to -512 in 32 bits; a comparison
    // by subtraction would then put big before small.
    ASSERT_EQ(initZENTProtocolCommand(&big, 0x7fffff00, recordReceive), 0);
    ASSERT_EQ(initZENTProtocolCommand(&small, -0x7fffff00, recordReceive), 0);
    // The agent was set up with room for one command, so these two adds also make the array grow
    // while command 1 must stay reachable.
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &big), 0);
    EXPECT_EQ(addZENTProtocolAgentCommand(&a, &small), 0);
    EXPECT_EQ(hasProtocolCommand(&a, 0x7fffff00), 1);
    EXPECT_EQ(hasProtocolCommand(&a, -0x7fffff00), 1);
    EXPECT_EQ(hasProtocolCommand(&a, 1), 1);
    EXPECT_LT(sortProtocolAgentCommand(&small, &big), 0);
    EXPECT_GT(sortProtocolAgentCommand(&big, &small), 0);

    EXPECT_EQ(destroyZENTProtocolAgent(&a), 0);
    EXPECT_EQ(destroyZENTProtocolAgent(&a), 0);  // a second destroy is harmless
}

// Children are stored by value, so inserting or reallocating moves them in memory. The pointers
// that lead back to a moved child, the parent of its sub-protocols and the agent of its commands,
// must then be set to the new address.
TEST(ProtocolAgent, InsertionInFrontRepointsGrandchildrenAndCommands)
{
    ZENTProtocolAgent top;
    auto ct = config(4, 1, 0, nullptr, 0);  // room for one: the second insertion reallocates
    ASSERT_EQ(initZENTProtocolAgent(&top, &ct), 0);

    // Returns the child by value, which leaves the back pointers of its command and grandchild
    // aimed at a local that no longer exists; the add to top has to correct them. Child 9 gets
    // command 19 and grandchild 59, child 3 gets 13 and 53.
    auto makeChild = [](uint8_t id) {
        ZENTProtocolAgent child, grand;
        auto cc = config(id, 1, 1, nullptr, 0);
        EXPECT_EQ(initZENTProtocolAgent(&child, &cc), 0);
        ZENTProtocolCommand c = command(10 + id);
        EXPECT_EQ(addZENTProtocolAgentCommand(&child, &c), 0);
        auto cg = config(static_cast<uint8_t>(id + 50), 0, 1, nullptr, 0);
        EXPECT_EQ(initZENTProtocolAgent(&grand, &cg), 0);
        EXPECT_EQ(addZENTProtocolAgentSubProtocol(&child, &grand), 0);
        return child;
    };
    ZENTProtocolAgent c9 = makeChild(9);
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(&top, &c9), 0);
    ZENTProtocolAgent c3 = makeChild(3);
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(&top, &c3), 0);  // goes in front of 9

    // Checks both children: 3 because it was just inserted, 9 because the insertion moved it.
    for (int id : {3, 9}) {
        ZENTProtocolAgent *child = getProtocolAgentSubProtocol(&top, id);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->parent, &top);
        EXPECT_EQ(getProtocolAgentCommand(child, 10 + id)->agent, child) << id;
        ZENTProtocolAgent *grand = getProtocolAgentSubProtocol(child, id + 50);
        ASSERT_NE(grand, nullptr);
        EXPECT_EQ(grand->parent, child) << id;
    }
    // The search along a path must give the same object as two single steps, not a copy.
    EXPECT_EQ(findProtocolAgentSubProtocol(&top, 9, 59, 127), getProtocolAgentSubProtocol(getProtocolAgentSubProtocol(&top, 9), 59));
    EXPECT_EQ(findProtocolAgentSubProtocol(&top, 9, 60, 127), nullptr);
    // An empty path finds nothing; it does not return the starting agent.
    EXPECT_EQ(findProtocolAgentSubProtocol(&top, 127), nullptr);
    EXPECT_EQ(findProtocolAgentSubProtocol(nullptr, 9, 127), nullptr);
    EXPECT_EQ(destroyZENTProtocolAgent(&top), 0);
}

// Covers three configurations: none at all, one with a negative capacity that falls back to the
// default of 8, and one with a convertHeaders value other than 1.
TEST(ProtocolAgent, InitDefaultsAndConfiguration)
{
    ZENTProtocolAgent a;
    ASSERT_EQ(initZENTProtocolAgent(&a, nullptr), 0);
    EXPECT_EQ(a.id, 127);
    EXPECT_EQ(a.owner, nullptr);
    EXPECT_EQ(a.parent, nullptr);
    EXPECT_EQ(a.capsulate, capsulateProtocolAgent);
    EXPECT_EQ(a.translate, translateProtocolAgent);
    EXPECT_EQ(a.headerToNetwork, nullptr);
    EXPECT_EQ(a.headerToHost, nullptr);
    EXPECT_EQ(getVSortedArrayCapacity(&a.subProtocols), 8);
    EXPECT_EQ(getVSortedArrayCapacity(&a.commands), 8);
    EXPECT_EQ(destroyZENTProtocolAgent(&a), 0);

    // Only its address is compared, so it needs no value.
    int owner;
    auto c = config(9, -1, 3, &owner, 1);
    ASSERT_EQ(initZENTProtocolAgent(&a, &c), 0);
    EXPECT_EQ(a.id, 9);
    EXPECT_EQ(a.owner, &owner);
    EXPECT_EQ(a.headerToNetwork, headerToNetworkProtocolAgent);
    EXPECT_EQ(a.headerToHost, headerToHostProtocolAgent);
    EXPECT_EQ(getVSortedArrayCapacity(&a.subProtocols), 8);
    EXPECT_EQ(getVSortedArrayCapacity(&a.commands), 3);
    EXPECT_EQ(destroyZENTProtocolAgent(&a), 0);
    // Destroying clears the function pointers, so a call through a destroyed agent meets null
    // instead of working on freed data.
    EXPECT_EQ(a.capsulate, nullptr);
    EXPECT_EQ(initZENTProtocolAgent(nullptr, &c), -1);

    // Only the value 1 installs the header converters; 2 counts as off, although it is not zero.
    c.convertHeaders = 2;
    ASSERT_EQ(initZENTProtocolAgent(&a, &c), 0);
    EXPECT_EQ(a.headerToHost, nullptr);
    EXPECT_EQ(destroyZENTProtocolAgent(&a), 0);
}

// Stripping removes 8 bytes and moves the rest to the start of the buffer: 12 bytes become 4, and
// the former ninth byte is now the first. The data pointer therefore stays valid for the caller.
TEST(ProtocolAgent, RipHeaderAndShowArgument)
{
    uint8_t b[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ProtocolMsgTxRxArg m{0, b, 12};
    ASSERT_EQ(ripProtocolMsgHeader(&m), 0);
    EXPECT_EQ(m.length, 4);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(b[3], 12);
    // One byte less than the header that would be stripped.
    m.length = 7;
    EXPECT_EQ(ripProtocolMsgHeader(&m), -1);
    EXPECT_EQ(ripProtocolMsgHeader(nullptr), -1);
    EXPECT_EQ(showProtocolMsgTxRxArg(&m), 0);
    m.data = nullptr;
    EXPECT_EQ(showProtocolMsgTxRxArg(&m), -1);
    EXPECT_EQ(ripProtocolMsgHeader(&m), -1);
    EXPECT_EQ(showProtocolMsgTxRxArg(nullptr), -1);
}

// Both directions pass the buffer on by pointer without copying it, so the bytes must outlive the
// converted argument.
TEST(ProtocolAgent, MessageArgumentToAndFromTransportArgument)
{
    uint8_t b[16] = {};
    sockaddr_in sa{};
    ProtocolMsgTxRxArg m{0, b, 12};
    // Starts with a wrong address, buffer and length, so the test sees that all three fields are
    // overwritten.
    CommPathTxRxArg t{&sa, nullptr, 99};
    ASSERT_EQ(msgArgToCommPathTxRxArg(&m, &t), 0);
    EXPECT_EQ(t.buffer, b);
    EXPECT_EQ(t.length, 12);
    EXPECT_EQ(t.address, nullptr);  // an outgoing message names no destination

    CommPathTxRxArg r{&sa, b + 4, 7};
    // The tag starts at 5 to show that the conversion resets it to 0, as the transport argument
    // has no such field.
    ProtocolMsgTxRxArg got{5, nullptr, 0};
    ASSERT_EQ(commPathArgToMsgTxRxArg(&r, &got), 0);
    EXPECT_EQ(got.tag, 0);
    EXPECT_EQ(got.data, b + 4);
    EXPECT_EQ(got.length, 7);

    EXPECT_EQ(msgArgToCommPathTxRxArg(nullptr, &t), -1);
    EXPECT_EQ(msgArgToCommPathTxRxArg(&m, nullptr), -1);
    EXPECT_EQ(commPathArgToMsgTxRxArg(nullptr, &got), -1);
    EXPECT_EQ(commPathArgToMsgTxRxArg(&r, nullptr), -1);
}

}  // namespace
