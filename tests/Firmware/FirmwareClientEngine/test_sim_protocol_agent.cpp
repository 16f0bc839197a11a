// Simulation protocol agent: generators and receive handlers against the
// golden frames an engine sends and expects, and the handlers' refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"
#include "Firmware/FirmwareClientEngine/golden_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Must return a reference even for an unknown name, so it records a non-fatal failure and falls
// back to the first frame. A fatal assertion is not possible in a function that returns a value.
const GoldenFrame &golden(const char *name)
{
    for (const auto &f : golden_frames)
        if (std::strcmp(f.name, name) == 0)
            return f;
    ADD_FAILURE() << "no golden frame " << name;
    return golden_frames[0];
}

// Makes a copy because receiving a frame rewrites its bytes, and the golden table is shared by all
// tests.
Bytes bytesOf(const GoldenFrame &f) { return Bytes(f.bytes, f.bytes + f.length); }

// Counts in words of 4 bytes and reads in host order, so it suits a payload a handler has already
// converted. The range is not checked: the payload must hold at least (index + 1) * 4 bytes.
int32_t wordAt(const Bytes &b, size_t index)
{
    int32_t v;
    std::memcpy(&v, b.data() + index * 4, 4);
    return v;
}

SimSubscriptionEntry subEntry(int32_t tag, int32_t group, const char *name)
{
    SimSubscriptionEntry e;
    // The whole name field is sent and compared with the golden bytes, so the part behind the name
    // has to be zero. This also provides the NUL, as the copy stops one byte before the end.
    std::memset(&e, 0, sizeof(e));
    e.simTag = tag;
    e.group = group;
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof(e.name) - 1));
    return e;
}

struct Array {
    // Uses EXPECT because a fatal assertion needs a function returning void and does not compile
    // in a constructor.
    explicit Array(int elementSize) { EXPECT_EQ(initZENTArray(&a, 8, 8, elementSize), 0); }
    ~Array() { deleteZENTArray(&a); }
    // Index -1 appends, and the golden frames depend on that order. The array takes its element
    // size from the constructor and not from T, so the two have to agree.
    template <typename T> void add(const T &v) { ASSERT_EQ(a.add(&a, -1, &v), 0); }
    ZENTArray a;
};

// What the actions saw: the host-order payload each handler left behind.
struct Seen {
    int calls = 0;
    int code = -1;
    Bytes payload;
};
// An action is a plain function and cannot carry the fixture with it, so it reaches the current
// test's record through this pointer. SetUp sets it and TearDown clears it; recordAction must not
// run outside that span.
Seen *gSeen = nullptr;

int recordAction(ZENTProtocolCommand *cmd, void *, ProtocolMsgTxRxArg *msg)
{
    gSeen->calls++;
    gSeen->code = cmd->code;
    const uint8_t *b = static_cast<const uint8_t *>(msg->data);
    // Copied, because the message points into a buffer that belongs to the test and may be gone
    // when the payload is checked.
    gSeen->payload.assign(b, b + msg->length);
    // A value of 1000 and more cannot be mistaken for -1 or for the small lengths the handlers
    // return by themselves. It shows both that the action ran and for which code.
    return 1000 + cmd->code;
}

// The board's tree: a root without an id holding the simulation agent, as
// the service client builds it, and the simulation agent alone as a root.
class SimProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSeen = &seen;
        ZENTProtocolAgentConfig rc;
        std::memset(&rc, 0, sizeof(rc));
        // With this value the root has no ID and adds no header of its own, so frames built
        // through it equal those of the simulation agent alone.
        rc.id = 127;
        rc.subProtocolCapacity = 6;
        rc.commandCapacity = 0;
        rc.owner = &owner;
        rc.convertHeaders = 1;
        ASSERT_EQ(initZENTProtocolAgent(&root, &rc), 0);
        ZENTProtocolAgent scratch;
        ASSERT_EQ(initZENTSimProtocolAgent(&scratch, &owner), 0);
        ASSERT_EQ(addZENTProtocolAgentSubProtocol(&root, &scratch), 0);
        ASSERT_EQ(initZENTSimProtocolAgent(&solo, &owner), 0);
        // scratch ends with SetUp, so tests have to work on the record held inside the root. It is
        // looked up by 4, the simulation agent's ID.
        rootSim = getProtocolAgentSubProtocol(&root, 4);
        ASSERT_NE(rootSim, nullptr);
    }
    void TearDown() override
    {
        // Destroying the root covers the simulation agent below it; solo is a tree of its own and
        // needs its own call.
        EXPECT_EQ(destroyZENTProtocolAgent(&root), 0);
        EXPECT_EQ(destroyZENTSimProtocolAgent(&solo), 0);
        gSeen = nullptr;
    }
    void recordAll(ZENTProtocolAgent *sim)
    {
        // The simulation agent has no commands itself. The reset reaches those of its control and
        // data sub-agents, which is where the handlers sit.
        resetProtocolAgentAction(sim, recordAction);
    }
    // Runs a frame through the tree as if it had been received. The bytes are converted and moved
    // within the buffer, so the same buffer cannot be dispatched a second time. out shows where
    // the message points afterwards and how long it is.
    int dispatch(ZENTProtocolAgent *top, Bytes &bytes, int mode, ProtocolMsgTxRxArg *out = nullptr)
    {
        ProtocolMsgTxRxArg msg{0, bytes.data(), static_cast<int32_t>(bytes.size())};
        const int rc = top->translate(top, &msg, mode);
        if (out)
            *out = msg;
        return rc;
    }
    int owner = 0;
    Seen seen;
    ZENTProtocolAgent root;
    ZENTProtocolAgent solo;
    ZENTProtocolAgent *rootSim = nullptr;
};

// Runs one generator three ways (tree under a root without id, the
// simulation agent alone, no agent) and checks each against the frame.
template <typename Req, typename Gen>
void expectGenerates(ZENTProtocolAgent *rootSim, ZENTProtocolAgent *solo, const GoldenFrame &g, Gen gen,
                     const Req &req)
{
    // The cast gives the three elements one type, without which the list could not be deduced. For
    // the null agent the generator has to produce the same headers without a tree.
    for (ZENTProtocolAgent *sim : {rootSim, solo, static_cast<ZENTProtocolAgent *>(nullptr)}) {
        // The filler makes a byte that the generator failed to write show up in the comparison,
        // where a zeroed buffer could hide it.
        Bytes buf(SIM_MSG_BUFFER_BYTES, 0xEE);
        // Room and mode are both written back by the generator, so each of the three runs needs
        // fresh ones. cap goes in as the room available and comes out as the length of the frame.
        int cap = SIM_MSG_BUFFER_BYTES;
        int mode = g.mode;
        const int n = gen(sim, &mode, &req, buf.data(), &cap);
        // Has to be fatal: the resize below would turn a result of -1 into an enormous size.
        ASSERT_EQ(n, static_cast<int>(g.length)) << g.name << (sim ? " agent" : " no agent");
        EXPECT_EQ(cap, n);
        buf.resize(static_cast<size_t>(n));
        EXPECT_EQ(buf, bytesOf(g)) << g.name << (sim ? (sim == solo ? " solo" : " root") : " no agent");
    }
}

TEST_F(SimProtocol, GeneratorsProduceTheGoldenFrames)
{
    Array subs(sizeof(SimSubscriptionEntry));
    subs.add(subEntry(0x11, 50000, "HW_RESET"));
    subs.add(subEntry(0x22, 12000, "HW_PATSPEED"));
    // One request serves both frames. The mode is taken from the golden frame, so only the byte
    // order on the wire may differ.
    for (const char *name : {"subscribe", "subscribe_mode1"})
        expectGenerates(rootSim, &solo, golden(name), m_g_subscribe_simulator,
                        SimSubscribeRequest{7 << 16, &subs.a});

    Array pubs(sizeof(SimPublicationEntry));
    SimPublicationEntry p;
    std::memset(&p, 0, sizeof(p));
    p.simTag = 0x33;
    std::strcpy(p.name, "HW_SNDID_SPEECH");
    pubs.add(p);
    expectGenerates(rootSim, &solo, golden("publish"), m_g_publish_simulator,
                    SimPublishRequest{7 << 16, &pubs.a});

    Array ups(sizeof(SimUpdateEntry));
    SimUpdateEntry u1{3, 0, {3.5f}};
    SimUpdateEntry u2{5, 10, {0}};
    // The value is a union and the braces reach only its first member, the float. An integer has
    // to be assigned by name.
    u2.value.i = 25;
    ups.add(u1);
    ups.add(u2);
    for (const char *name : {"update", "update_mode1", "update_mode2", "update_mode3"})
        expectGenerates(rootSim, &solo, golden(name), m_g_update_simulator,
                        SimUpdateRequest{7 << 16, 0, &ups.a});

    Array ids(4);
    // The last ID has four different bytes, so a wrong byte order cannot go unnoticed as it could
    // with a symmetrical value.
    for (int32_t id : {1, 2, 0x01020304})
        ids.add(id);
    expectGenerates(rootSim, &solo, golden("unsubscribe"), m_g_unsubscribe_simulator,
                    SimUnsubscribeRequest{7 << 16, &ids.a});
    Array one(4);
    one.add(int32_t{9});
    expectGenerates(rootSim, &solo, golden("unpublish"), m_g_unpublish_simulator,
                    SimUnpublishRequest{7 << 16, &one.a});

    for (const char *name : {"pause", "pause_mode1", "pause_mode2"})
        expectGenerates(rootSim, &solo, golden(name), m_g_pause_simulator, SimPauseRequest{{1, 0x12345678}});
}

TEST_F(SimProtocol, CapsulateInDataProtocolWrapsALaidPayload)
{
    const GoldenFrame &g = golden("unpublish");
    Bytes buf(64, 0);
    // The payload is laid at the start of the buffer, without its 12 bytes of headers. The call
    // has to shift it up before it writes them in front, so the buffer needs that much spare room:
    // 12 bytes of payload become a frame of 24.
    std::memcpy(buf.data(), g.bytes + 12, g.length - 12);
    int cap = 64;
    ASSERT_EQ(capsulateInSimDataProtocol(rootSim, SIM_DATA_CMD_UNPUBLISH, buf.data(),
                                         static_cast<int>(g.length - 12), &cap, -1),
              static_cast<int>(g.length));
    buf.resize(g.length);
    EXPECT_EQ(buf, bytesOf(g));
}

// Every golden frame, received through both trees, reaches its handler and
// leaves the host-order payload the engine meant.
TEST_F(SimProtocol, HandlersDecodeTheGoldenFrames)
{
    recordAll(rootSim);
    recordAll(&solo);
    for (const auto &g : golden_frames) {
        for (ZENTProtocolAgent *top : {&root, &solo}) {
            // Cleared before each dispatch, so that one call means exactly one for this tree and
            // not a remainder from the other.
            seen = Seen{};
            Bytes b = bytesOf(g);
            ProtocolMsgTxRxArg after;
            EXPECT_EQ(dispatch(top, b, g.mode, &after), 1000 + g.code) << g.name;
            ASSERT_EQ(seen.calls, 1) << g.name;
            EXPECT_EQ(seen.code, g.code);
            // The handler drops the 12 header bytes and moves the payload to the start of the
            // buffer. An action therefore finds its data at the address where the frame began.
            EXPECT_EQ(after.length, static_cast<int32_t>(g.length - 12)) << g.name;
            EXPECT_EQ(after.data, b.data());
        }
        // By now this is what the solo tree left, as it was dispatched last. The root's run is
        // covered by the checks inside the loop.
        const Bytes &p = seen.payload;
        // The same checks for a frame of any link mode.
        const std::string full = g.name;
        // Turns update_mode3 into update. Without a suffix find returns npos, and substr then
        // keeps the whole name.
        const std::string name = full.substr(0, full.find("_mode"));
        // Pause is left out because its payload is not converted, so its words may still be in
        // wire order. Both fields are compared since a command code has a meaning only within its
        // sub-protocol.
        if (g.code != SIM_CTRL_CMD_PAUSE || g.subProtocol != SIM_CTRL_PROTOCOL_ID) {
            EXPECT_EQ(wordAt(p, 0), 7 << 16) << name;
        }
        if (name == "subscribe") {
            // Word 1 is the number of entries, which start at byte 8.
            EXPECT_EQ(wordAt(p, 1), 2);
            SimSubscriptionEntry e[2];
            std::memcpy(e, p.data() + 8, sizeof(e));
            EXPECT_EQ(e[0].simTag, 0x11);
            EXPECT_EQ(e[0].group, 50000);
            EXPECT_STREQ(e[0].name, "HW_RESET");
            EXPECT_EQ(e[1].group, 12000);
            EXPECT_STREQ(e[1].name, "HW_PATSPEED");
        } else if (name == "publish") {
            SimPublicationEntry e;
            std::memcpy(&e, p.data() + 8, sizeof(e));
            EXPECT_EQ(e.simTag, 0x33);
            EXPECT_STREQ(e.name, "HW_SNDID_SPEECH");
        } else if (name.rfind("update", 0) == 0) {
            // An update has one more word in its head, a reserved one that has to be 0. This puts
            // the count at word 2 and the entries at byte 12.
            EXPECT_EQ(wordAt(p, 1), 0);
            EXPECT_EQ(wordAt(p, 2), 2);
            SimUpdateEntry e[2];
            std::memcpy(e, p.data() + 12, sizeof(e));
            EXPECT_EQ(e[0].subId, 3);
            EXPECT_EQ(e[0].scale, 0);
            EXPECT_EQ(e[0].value.f, 3.5f) << name;
            EXPECT_EQ(e[1].subId, 5);
            EXPECT_EQ(e[1].scale, 10);
            EXPECT_EQ(e[1].value.i, 25) << name;
        } else if (name == "unsubscribe") {
            EXPECT_EQ(wordAt(p, 1), 3);
            // After the count in word 1 the IDs fill words 2, 3 and 4, so this is the third.
            EXPECT_EQ(wordAt(p, 4), 0x01020304);
        } else if (name == "unpublish") {
            EXPECT_EQ(wordAt(p, 2), 9);
        } else if (name == "subscribe_reply") {
            SimSubscribeReplyEntry e;
            std::memcpy(&e, p.data() + 8, sizeof(e));
            EXPECT_EQ(e.group, 12000);
            EXPECT_EQ(e.scale, 10);
            EXPECT_EQ(e.value.i, 25);
            EXPECT_STREQ(e.name, "HW_RESET");
        } else if (name == "publish_reply") {
            SimPublishReplyEntry e;
            std::memcpy(&e, p.data() + 8, sizeof(e));
            EXPECT_EQ(e.group, 100000);
            EXPECT_EQ(e.scale, 0);
            EXPECT_EQ(e.value.f, -1.25f);
            EXPECT_STREQ(e.name, "HW_SNDID_SPEECH");
        } else if (name.rfind("pause", 0) == 0) {
            // The pause payload is not converted by its handler.
            EXPECT_EQ(p.size(), 8u);
        }
    }
}

// Whatever the link's mode, what one board generates the other decodes to
// the same host-order records (mode 4 included, which has no golden frame
// because it is the sender's host order).
TEST_F(SimProtocol, EveryModeRoundTrips)
{
    recordAll(rootSim);
    Array subs(sizeof(SimSubscriptionEntry));
    subs.add(subEntry(0x01020304, 50000, "HW_RESET"));
    Array ups(sizeof(SimUpdateEntry));
    SimUpdateEntry u{0x0A0B0C0D, 100, {0}};
    u.value.i = -12345;
    ups.add(u);
    // The receiver is told the mode and does not read it from the frame, so both sides must be
    // given the same value.
    for (int mode = 0; mode <= 4; ++mode) {
        Bytes buf(256);
        int cap = 256, m = mode;
        SimSubscribeRequest sreq{0x00070000, &subs.a};
        // 12 bytes of headers, 8 of payload head and one entry of 44 make 64.
        ASSERT_EQ(m_g_subscribe_simulator(rootSim, &m, &sreq, buf.data(), &cap), 64);
        buf.resize(64);
        ASSERT_EQ(dispatch(&root, buf, mode), 1000 + SIM_DATA_CMD_SUBSCRIBE) << mode;
        SimSubscriptionEntry se;
        std::memcpy(&se, seen.payload.data() + 8, sizeof(se));
        EXPECT_EQ(se.simTag, 0x01020304) << mode;
        EXPECT_EQ(se.group, 50000);
        EXPECT_STREQ(se.name, "HW_RESET");

        // The buffer was cut to 64 bytes and decoded in place, so it has to be restored before it
        // is used for another frame.
        buf.assign(256, 0);
        cap = 256;
        SimUpdateRequest ureq{0x00070000, 0, &ups.a};
        // Generated by the lone agent and received through the root, to show that the two trees
        // understand each other. The length is 12 of headers, 12 of head and 12 for the entry.
        ASSERT_EQ(m_g_update_simulator(&solo, &m, &ureq, buf.data(), &cap), 36);
        buf.resize(36);
        ASSERT_EQ(dispatch(&root, buf, mode), 1000 + SIM_DATA_CMD_UPDATE) << mode;
        SimUpdateEntry ue;
        std::memcpy(&ue, seen.payload.data() + 12, sizeof(ue));
        EXPECT_EQ(ue.subId, 0x0A0B0C0D) << mode;
        EXPECT_EQ(ue.scale, 100);
        EXPECT_EQ(ue.value.i, -12345);
    }
}

// Without an action the five request handlers return the payload length: subscribe is 8 + 2 x 44 =
// 96, update 12 + 2 x 12 = 36 and unsubscribe 8 + 3 x 4 = 20. The reply and pause handlers return
// 0.
TEST_F(SimProtocol, HandlerResultsWithoutActions)
{
    struct {
        const char *name;
        int result;
    } cases[] = {{"subscribe", 96}, {"publish", 48}, {"update", 36}, {"unsubscribe", 20},
                 {"unpublish", 12}, {"subscribe_reply", 0}, {"publish_reply", 0}, {"pause", 0}};
    for (const auto &c : cases) {
        Bytes b = bytesOf(golden(c.name));
        EXPECT_EQ(dispatch(&root, b, 0), c.result) << c.name;
    }
}

// A frame with its count word (payload word `countWord`) replaced.
Bytes withCount(const char *name, size_t countWord, uint32_t count)
{
    Bytes b = bytesOf(golden(name));
    // 12 header bytes come first, so count word 1 lies at byte 16. The bytes are stored with the
    // most significant first, which fits the mode 0 frames this is used with.
    const size_t at = 12 + countWord * 4;
    b[at] = static_cast<uint8_t>(count >> 24);
    b[at + 1] = static_cast<uint8_t>(count >> 16);
    b[at + 2] = static_cast<uint8_t>(count >> 8);
    b[at + 3] = static_cast<uint8_t>(count);
    return b;
}

// Resizes a frame's payload and fixes its length field, keeping the count.
Bytes resized(Bytes b, size_t total)
{
    b.resize(total, 0);
    // The length field covers the whole frame including the headers. It is kept true to the new
    // size so that a refusal comes from the payload's count and not from a frame of the wrong
    // length.
    b[4] = static_cast<uint8_t>(total >> 24);
    b[5] = static_cast<uint8_t>(total >> 16);
    b[6] = static_cast<uint8_t>(total >> 8);
    b[7] = static_cast<uint8_t>(total);
    return b;
}

TEST_F(SimProtocol, CountsThatDoNotMatchTheBytesAreRefusedBeforeConversion)
{
    recordAll(rootSim);
    // The wrapping counts are chosen by entry size. For subscribe, 0x40000002 x 44 is 11 x 2^32 +
    // 88, which in 32 bits leaves 88, just the two entries present. For publish, 0x20000001 x 40
    // leaves 40 in the same way. The comparison has to be made so that it cannot wrap, or the
    // conversion loop would run far beyond the buffer.
    struct {
        const char *name;
        size_t countWord;
        uint32_t count;
    } cases[] = {
        // Counts that disagree with the bytes held.
        {"subscribe", 1, 3}, {"subscribe", 1, 1}, {"subscribe", 1, 0x7FFFFFFF}, {"subscribe", 1, 0x80000000},
        {"update", 2, 0xFFFFFFFF}, {"unsubscribe", 1, 2}, {"unsubscribe", 1, 4}, {"publish_reply", 1, 2},
        // Counts whose size computed in 32 bits would wrap to the bytes held.
        {"subscribe", 1, 0x40000002}, {"publish", 1, 0x20000001}, {"update", 2, 0x40000002},
        {"unsubscribe", 1, 0x40000003}, {"subscribe_reply", 1, 0x40000001},
    };
    for (const auto &c : cases) {
        Bytes b = withCount(c.name, c.countWord, c.count);
        // Kept because dispatch changes b. It shows afterwards that no entry was swapped before
        // the refusal.
        const Bytes sent = b;
        seen = Seen{};
        EXPECT_EQ(dispatch(&root, b, 0), -1) << c.name << " count " << c.count;
        EXPECT_EQ(seen.calls, 0);
        // The handler has moved the payload to offset 0; the entries behind
        // the head are still as received.
        const long head = static_cast<long>((c.countWord + 1) * 4);
        EXPECT_TRUE(std::equal(sent.begin() + 12 + head, sent.end(), b.begin() + head))
            << c.name << " count " << c.count;
    }
}

TEST_F(SimProtocol, UnsubscribeLengthsAreExact)
{
    const Bytes good = bytesOf(golden("unsubscribe"));  // 3 ids: payload exactly 20 bytes
    // The payloads tried are one ID short, one ID too long, one byte off on either side, and 4
    // bytes, which cuts into the head itself.
    for (size_t total : {size_t(12 + 16), size_t(12 + 24), size_t(12 + 19), size_t(12 + 21), size_t(12 + 4)}) {
        Bytes b = resized(good, total);
        EXPECT_EQ(dispatch(&root, b, 0), -1) << total;
    }
    Bytes b = good;
    EXPECT_EQ(dispatch(&root, b, 0), 20);
    // A count of 0 is accepted if nothing follows it; the 8 bytes of the head are then the whole
    // payload.
    Bytes empty = resized(withCount("unpublish", 1, 0), 12 + 8);
    EXPECT_EQ(dispatch(&root, empty, 0), 8);
}

TEST_F(SimProtocol, UpdateWithNonZeroReservedWordIsRefused)
{
    recordAll(rootSim);
    Bytes b = bytesOf(golden("update"));
    // Payload byte 7 is the last one of word 1. In mode 0 it is the least significant, so the
    // reserved word becomes 1.
    b[12 + 7] = 1;
    EXPECT_EQ(dispatch(&root, b, 0), -1);
    EXPECT_EQ(seen.calls, 0);

    // The generator writes the request's word into that position.
    Array ups(sizeof(SimUpdateEntry));
    ups.add(SimUpdateEntry{1, 0, {1.0f}});
    Bytes buf(128);
    int cap = 128, mode = 0;
    // The sender does not refuse a non-zero word although the receiver does, so a caller has to
    // pass 0 if the update is to be accepted. In mode 0 the word starts at byte 16 with its
    // highest byte, 0x0A, and ends at byte 19 with 0x0D.
    SimUpdateRequest req{7 << 16, 0x0A0B0C0D, &ups.a};
    ASSERT_EQ(m_g_update_simulator(rootSim, &mode, &req, buf.data(), &cap), 36);
    EXPECT_EQ(buf[16], 0x0A);
    EXPECT_EQ(buf[19], 0x0D);
}

TEST_F(SimProtocol, HandlersRefuseShortAndNullMessages)
{
    ZENTProtocolAgent *d = findProtocolAgentSubProtocol(&solo, 2, 127);
    // One command serves for all handlers here. They are called directly, so each has to check its
    // arguments itself and cannot rely on the dispatch before it.
    ZENTProtocolCommand *cmd = getProtocolAgentCommand(d, SIM_DATA_CMD_SUBSCRIBE);
    ASSERT_NE(cmd, nullptr);
    ZENTProtocolReceiveFunc handlers[] = {m_r_subscribe_simulator, m_r_publish_simulator,
                                          m_r_update_simulator, m_r_unsubscribe_simulator,
                                          m_r_unpublish_simulator, m_r_subscribe_simulator_reply,
                                          m_r_publish_simulator_reply, m_r_pause_simulator};
    for (auto h : handlers) {
        uint8_t b[16] = {};
        ProtocolMsgTxRxArg m{0, b, 7};
        EXPECT_EQ(h(cmd, &m, 0), -1);
        // A negative length has to be caught as such; converted to an unsigned size it would pass
        // for a very large one.
        m = {0, b, -1};
        EXPECT_EQ(h(cmd, &m, 0), -1);
        m = {0, nullptr, 16};
        EXPECT_EQ(h(cmd, &m, 0), -1);
        EXPECT_EQ(h(cmd, nullptr, 0), -1);
        m = {0, b, 16};
        EXPECT_EQ(h(nullptr, &m, 0), -1);
    }
    // A header with only part of the payload head.
    for (auto h : {m_r_subscribe_simulator, m_r_update_simulator}) {
        uint8_t b[12] = {};
        ProtocolMsgTxRxArg m{0, b, 12};
        EXPECT_EQ(h(cmd, &m, 0), -1);
    }
    uint8_t b[20] = {};
    ProtocolMsgTxRxArg m{0, b, 16};
    // Modes run from 0 to 4. Another value is refused and not treated as a mode without
    // conversion.
    EXPECT_EQ(m_r_subscribe_simulator(cmd, &m, 7), -1);  // unknown byte-order mode
}

TEST_F(SimProtocol, ModeMinusOneBecomesZeroAndIsWrittenBack)
{
    Array ids(4);
    ids.add(int32_t{9});
    Bytes buf(64);
    int cap = 64, mode = -1;
    SimUnpublishRequest req{7 << 16, &ids.a};
    ASSERT_EQ(m_g_unpublish_simulator(rootSim, &mode, &req, buf.data(), &cap), 24);
    // The caller learns through its own variable which byte order was used, and can then send with
    // it.
    EXPECT_EQ(mode, 0);
    buf.resize(24);
    EXPECT_EQ(buf, bytesOf(golden("unpublish")));

    mode = 5;
    // The successful call above left the frame length, 24, in cap. It is reset so that the mode is
    // what gets refused and not the room.
    cap = 64;
    EXPECT_EQ(m_g_unpublish_simulator(rootSim, &mode, &req, buf.data(), &cap), -1);
    EXPECT_EQ(m_g_unpublish_simulator(rootSim, nullptr, &req, buf.data(), &cap), -1);
}

TEST_F(SimProtocol, GeneratorRefusals)
{
    Array subs(sizeof(SimSubscriptionEntry));
    subs.add(subEntry(1, 0, "A"));
    subs.add(subEntry(2, 0, "B"));
    SimSubscribeRequest req{7 << 16, &subs.a};

    // Room for less than 8 + 2 x 44 bytes: nothing is written.
    Bytes buf(200, 0xEE);
    // 95 bytes, one less than the payload of 96. The room is checked before the first write, which
    // is why the filler must be intact.
    int cap = 8 + 2 * 44 - 1, mode = 0;
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), &cap), -1);
    EXPECT_EQ(buf, Bytes(200, 0xEE));
    // Room for the payload but not for the headers.
    cap = 8 + 2 * 44 + 11;
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), &cap), -1);
    cap = 8 + 2 * 44 + 11;
    EXPECT_EQ(m_g_subscribe_simulator(nullptr, &mode, &req, buf.data(), &cap), -1);
    cap = 8 + 2 * 44 + 12;
    EXPECT_EQ(m_g_subscribe_simulator(&solo, &mode, &req, buf.data(), &cap), 108);
    EXPECT_EQ(cap, 108);
    // A root without an id asks for 8 bytes of room although it adds 4.
    cap = 8 + 2 * 44 + 12;
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), &cap), -1);
    // 96 of payload, the 8 the root asks for and 8 for the two levels below make 112. The frame
    // itself is still 108 bytes long.
    cap = 8 + 2 * 44 + 16;
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), &cap), 108);

    Array none(sizeof(SimSubscriptionEntry));
    SimSubscribeRequest empty{7 << 16, &none.a};
    // Room enough, so that the empty list is the reason for the refusal.
    cap = 200;
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &empty, buf.data(), &cap), -1);
    SimSubscribeRequest noArray{7 << 16, nullptr};
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &noArray, buf.data(), &cap), -1);
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, nullptr, buf.data(), &cap), -1);
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, nullptr, &cap), -1);
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), nullptr), -1);
    // Elements smaller than an entry would be read past their end.
    Array small(sizeof(SimPublicationEntry));
    SimPublicationEntry p{};
    small.add(p);
    SimSubscribeRequest wrong{7 << 16, &small.a};
    EXPECT_EQ(m_g_subscribe_simulator(rootSim, &mode, &wrong, buf.data(), &cap), -1);
    EXPECT_EQ(m_g_pause_simulator(rootSim, &mode, nullptr, buf.data(), &cap), -1);
}

TEST_F(SimProtocol, NamesOfThirtyOneCharactersTravelIntact)
{
    const char *name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";  // 31 characters
    ASSERT_EQ(std::strlen(name), 31u);
    Array subs(sizeof(SimSubscriptionEntry));
    subs.add(subEntry(1, 0, name));
    Bytes buf(128);
    int cap = 128, mode = 2;  // names are never swapped, even on a swapping link
    SimSubscribeRequest req{7 << 16, &subs.a};
    ASSERT_EQ(m_g_subscribe_simulator(rootSim, &mode, &req, buf.data(), &cap), 64);
    // 12 bytes of headers, 8 of payload head and the three words in front of the name put it at
    // byte 32. Its terminator is then byte 63, the last of the frame.
    EXPECT_EQ(0, std::memcmp(buf.data() + 12 + 8 + 12, name, 31));
    EXPECT_EQ(buf[12 + 8 + 12 + 31], 0);

    recordAll(rootSim);
    buf.resize(64);
    EXPECT_EQ(dispatch(&root, buf, 2), 1000 + SIM_DATA_CMD_SUBSCRIBE);
    SimSubscriptionEntry e;
    std::memcpy(&e, seen.payload.data() + 8, sizeof(e));
    EXPECT_STREQ(e.name, name);
    // The number is back in host order while the name was left alone, so conversion goes by field
    // and not over the whole entry.
    EXPECT_EQ(e.simTag, 1);
}

TEST_F(SimProtocol, PauseIsDispatchedToItsHandler)
{
    Bytes buf(64);
    int cap = 64, mode = -1;
    SimPauseRequest req{{4, 5}};
    ASSERT_EQ(m_g_pause_simulator(&solo, &mode, &req, buf.data(), &cap), 20);
    buf.resize(20);
    // Returns the record stored in the tree, so setting its action below affects what dispatch
    // runs. The other commands stay without one.
    ZENTProtocolCommand *pause = getProtocolAgentCommand(findProtocolAgentSubProtocol(rootSim, 1, 127), 3);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->receive, m_r_pause_simulator);
    pause->action = recordAction;
    EXPECT_EQ(dispatch(&root, buf, 0), 1003);
    EXPECT_EQ(seen.code, 3);
    // The bytes are still as mode 0 sent them, most significant first. An action for pause has to
    // convert the two words itself.
    EXPECT_EQ(seen.payload, (Bytes{0, 0, 0, 4, 0, 0, 0, 5}));
}

TEST_F(SimProtocol, TreeShapeAndFindSimProtocolAgent)
{
    for (ZENTProtocolAgent *sim : {rootSim, &solo}) {
        EXPECT_EQ(sim->id, 4);
        EXPECT_EQ(sim->headerToHost, headerToHostProtocolAgent);
        EXPECT_EQ(getVSortedArraySize(&sim->subProtocols), 2);
        EXPECT_EQ(getVSortedArraySize(&sim->commands), 0);
        ZENTProtocolAgent *ctrl = findProtocolAgentSubProtocol(sim, 1, 127);
        ZENTProtocolAgent *data = findProtocolAgentSubProtocol(sim, 2, 127);
        ASSERT_NE(ctrl, nullptr);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(ctrl->owner, &owner);
        EXPECT_EQ(data->owner, &owner);
        // Only the simulation agent converts the headers. Its sub-agents have no function for it.
        EXPECT_EQ(ctrl->headerToHost, nullptr);
        EXPECT_EQ(getVSortedArraySize(&ctrl->commands), 1);
        EXPECT_EQ(getVSortedArraySize(&data->commands), 7);
        for (const auto &c : zent_sim_data_cmd) {
            ZENTProtocolCommand *stored = getProtocolAgentCommand(data, c.code);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->receive, c.receive);
            // The search goes from a stored command up to the agent with ID 4, and has to give the
            // same answer whether that agent has a parent or is the root.
            EXPECT_EQ(findSimProtocolAgent(stored, nullptr), sim);
        }
        EXPECT_EQ(findSimProtocolAgent(getProtocolAgentCommand(ctrl, 3), nullptr), sim);
    }
    // A command copy that is not the stored one, or an agent not under 4.
    ZENTProtocolCommand copy = *getProtocolAgentCommand(findProtocolAgentSubProtocol(rootSim, 2, 127), 1);
    EXPECT_EQ(findSimProtocolAgent(&copy, nullptr), nullptr);
    ZENTProtocolAgent lone;
    // A data agent with nothing above it: its commands are genuine, but the way up ends without
    // reaching ID 4.
    ASSERT_EQ(initZENTSimDataProtocolAgent(&lone, nullptr), 0);
    EXPECT_EQ(findSimProtocolAgent(getProtocolAgentCommand(&lone, 1), nullptr), nullptr);
    EXPECT_EQ(findSimProtocolAgent(nullptr, nullptr), nullptr);
    EXPECT_EQ(destroyZENTProtocolAgent(&lone), 0);
    EXPECT_EQ(initZENTSimProtocolAgent(nullptr, nullptr), -1);
}

}  // namespace
