// RHM client data controller: requests built and sent, replies filed,
// updates applied, and the incoming and outgoing passes, against a recording
// client and a recording send function. Messages from the "engine" are laid
// out by hand and go through a simulation protocol tree to the actions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Firmware/FirmwareClientEngine/RHMClientDataController.h"
#include "Firmware/FirmwareClientEngine/SEDataSubscriptionGroup.h"
#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"
#include "sim_messages.h"

namespace {

using namespace simmsg;

// Goes into the controller's configuration in SetUp and into the replies built below, so a request
// or message carrying kKey + 1 counts as foreign.
constexpr int32_t kKey = 7 << 16;

// A client that knows some names and records what it is told.
struct Client {
    // Must stay the first member: of() turns a pointer to ops straight into a pointer to the
    // Client, which holds only at offset zero.
    RHMClientInterface ops;
    std::map<std::string, int32_t> ids;     // name -> local id
    std::map<int32_t, uint32_t> values;     // what get values reads
    std::vector<std::pair<int32_t, uint32_t>> set; // set values calls
    std::vector<std::pair<std::string, int32_t>> subIds, pubIds;
    // One entry per getValues call, pushed before the failure check, so an empty vector proves
    // that no group was read at all.
    std::vector<int> getCounts;
    bool failGet = false;
};

Client *of(RHMClientInterface *c) { return reinterpret_cast<Client *>(c); }

// Leaves out[i] untouched for an id missing from values, so the caller then sees whatever its
// buffer held before the call.
int getValues(RHMClientInterface *c, int n, const int32_t *ids, uint32_t *out)
{
    Client *cl = of(c);
    cl->getCounts.push_back(n);
    if (cl->failGet)
        return -1;
    for (int i = 0; i < n; ++i)
        if (cl->values.count(ids[i]))
            out[i] = cl->values[ids[i]];
    return 0;
}

int setValues(RHMClientInterface *c, int n, const int32_t *ids, const uint32_t *v)
{
    for (int i = 0; i < n; ++i)
        of(c)->set.push_back({ids[i], v[i]});
    return 0;
}

// Returns 1 when the name is known. On an unknown name it returns -1 and does not write *id.
int variableId(RHMClientInterface *c, const char *name, int32_t *id)
{
    auto it = of(c)->ids.find(name);
    if (it == of(c)->ids.end())
        return -1;
    *id = it->second;
    return 1;
}

int setSubId(RHMClientInterface *c, const char *name, int32_t, int32_t sub)
{
    of(c)->subIds.push_back({name, sub});
    return 0;
}

int setPubId(RHMClientInterface *c, const char *name, int32_t, int32_t sub)
{
    of(c)->pubIds.push_back({name, sub});
    return 0;
}

// recordSend ignores its first argument and finds the running test's vector here. SetUp sets the
// pointer and TearDown clears it, so a send outside a test would dereference null.
std::vector<Bytes> *gSent = nullptr;

// Takes direction 1 with a positive length and refuses the rest. The bytes are copied, so a test
// can read them after the sender has reused its buffer, and the full length is returned to report
// a complete send.
int recordSend(void *, int direction, int, ProtocolMsgTxRxArg *msg)
{
    if (direction != 1 || msg->length <= 0)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    gSent->push_back(Bytes(p, p + msg->length));
    return msg->length;
}

// The action table takes functions with a void owner. These three adapters cast it back to the
// controller, which is the owner given to the tree in SetUp.
int actReply(ZENTProtocolCommand *c, void *owner, ProtocolMsgTxRxArg *m)
{
    return actRHMClientDataControllerSubscribeSimulatorReply(c, static_cast<RHMClientDataController *>(owner), m);
}
int actPubReply(ZENTProtocolCommand *c, void *owner, ProtocolMsgTxRxArg *m)
{
    return actRHMClientDataControllerPublishSimulatorReply(c, static_cast<RHMClientDataController *>(owner), m);
}
int actUpdate(ZENTProtocolCommand *c, void *owner, ProtocolMsgTxRxArg *m)
{
    return actRHMClientDataControllerUpdateSimulator(c, static_cast<RHMClientDataController *>(owner), m);
}

// Wires a controller to a protocol tree with no threads or sockets: receive() pushes bytes in,
// passIn() and passOut() stand for timer ticks, and what leaves ends up in sent or in the client's
// records.
class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSent = &sent;
        client.ops = {getValues, setValues, variableId, nullptr, setSubId, setPubId};
        client.ids = {{"HW_RESET", 0}, {"HW_PATSPEED", 1}, {"HW_SNDID_SPEECH", 2}, {"TX_A", 240}, {"TX_B", 241}};
        // The timer is never run. Its period of 12000 is the unit for group periods, so a group of
        // 120000 has divider 10 and is due at ticks 10, 20 and 30.
        std::memset(&timer, 0, sizeof timer);
        timer.period = 12000;
        // The controller is not initialised yet, so at this point only its address means anything.
        // The tree has to exist first because the controller's configuration points to it.
        ASSERT_EQ(0, initZENTSimProtocolAgent(&sim, &ctl));
        const ProtocolCommandActionEntry acts[] = {{SIM_DATA_CMD_SUBSCRIBE_REPLY, actReply},
                                                   {SIM_DATA_CMD_PUBLISH_REPLY, actPubReply},
                                                   {SIM_DATA_CMD_UPDATE, actUpdate}};
        // The 3 is the number of entries in acts and has to be changed together with the table.
        ASSERT_EQ(0, setProtocolAgentCommandAction(findProtocolAgentSubProtocol(&sim, 2, 127), 3, acts));
        RHMClientDataControllerConfig cfg = {7, kKey, 12000, &timer, &client.ops, 0, nullptr, recordSend, &sim};
        ASSERT_EQ(0, initRHMClientDataController(&ctl, &cfg));
        // The reset variable first, as the agent adds it.
        int32_t group = 0;
        const uint32_t one = fbits(1.0f);
        const int32_t scale = 1;
        RHMClientDataDescriptor d = {nullptr, "HW_RESET", &group, nullptr, &one, &scale};
        // Takes sub ID 0 in the incoming set, which is why the first name in a subscribe reply
        // gets ID 1.
        ASSERT_EQ(0, addRHMClientDataControllerDataPublication(&ctl, &d));
        // Adding the reset variable already reported a value and a sub ID to the client. Both
        // records are emptied so that tests count from zero.
        client.set.clear();
        client.subIds.clear();
    }
    void TearDown() override
    {
        // The controller goes before the tree it was configured with, and gSent is cleared last so
        // that a send during teardown would still have somewhere to go.
        EXPECT_EQ(0, destroyRHMClientDataController(&ctl));
        destroyZENTSimProtocolAgent(&sim);
        gSent = nullptr;
    }

    // Hands an engine message to the tree as the incoming thread would.
    int receive(uint16_t code, const Bytes &payload)
    {
        // The message points into this buffer, so it must live until the translation returns.
        Bytes m = message(code, payload);
        ProtocolMsgTxRxArg msg = {0, m.data(), int32_t(m.size())};
        return translateProtocolAgent(&sim, &msg, 0);
    }

    int subscribeReply(const std::vector<ReplyEntry> &e) { return receive(0x101, replyPayload(true, kKey, e)); }
    int publishReply(const std::vector<ReplyEntry> &e) { return receive(0x102, replyPayload(false, kKey, e)); }

    int passIn(int32_t tick) { return processRHMClientDataControllerSESubscription(&ctl, tick); }
    int passOut(int32_t tick) { return processRHMClientDataControllerSEPublication(&ctl, tick); }

    std::vector<Parsed> sentMessages()
    {
        std::vector<Parsed> out;
        for (const Bytes &b : sent)
            out.push_back(parse(b.data(), b.size()));
        return out;
    }

    // The cast relies on a data entry beginning with the subscription it is looked up as. An
    // unknown ID gives null, so callers here pass IDs they have just created.
    RHMClientDataEntry *outEntry(int32_t id)
    {
        return reinterpret_cast<RHMClientDataEntry *>(getZENTDataSubscriptionBySubID(&ctl.outgoing, id));
    }

    Client client;
    SchedulerTimer timer;
    ZENTProtocolAgent sim;
    RHMClientDataController ctl;
    std::vector<Bytes> sent;
};

// Owns a ZENTArray for one test. Do not copy it: the destructor deletes the array, and a copy
// would delete the same storage again.
struct Array {
    explicit Array(int size, int cap = 4) { EXPECT_EQ(0, initZENTArray(&a, cap, 4, size)); }
    ~Array() { deleteZENTArray(&a); }
    // Appends, with -1 as the position. T is not checked against the element size given to the
    // constructor, so the two must agree or the array reads the wrong number of bytes.
    template <typename T> void add(const T &v) { ASSERT_EQ(0, a.add(&a, -1, &v)); }
    ZENTArray a;
};

SimSubscriptionEntry subEntry(const std::string &name)
{
    SimSubscriptionEntry e;
    std::memset(&e, 0, sizeof e);
    e.simTag = 9;
    // The entry was zeroed first, so a name under 32 characters ends in a NUL, while one of 32 or
    // more fills the field without any.
    std::memcpy(e.name, name.data(), std::min<size_t>(name.size(), 32));
    return e;
}

TEST_F(Controller, RequestsWithAForeignKeyAreRefusedWithoutSending)
{
    // Each array gets one valid element, so that an empty request cannot be the reason for the
    // refusals below.
    Array subs(sizeof(SimSubscriptionEntry)), pubs(sizeof(SimPublicationEntry)), ups(sizeof(SimUpdateEntry)),
        ids(sizeof(int32_t));
    subs.add(subEntry("HW_PATSPEED"));
    SimPublicationEntry p;
    std::memset(&p, 0, sizeof p);
    std::strcpy(p.name, "TX_A");
    pubs.add(p);
    SimUpdateEntry u = {0, 0, {1.0f}};
    ups.add(u);
    ids.add(int32_t(0));
    const int32_t other = kKey + 1;
    EXPECT_EQ(-1, rhmclictrlSubscribeSimulator(&ctl, other, &subs.a));
    EXPECT_EQ(-1, rhmclictrlPublishSimulator(&ctl, other, &pubs.a));
    EXPECT_EQ(-1, rhmclictrlUpdateSimulator(&ctl, other, -1, &ups.a));
    EXPECT_EQ(-1, rhmclictrlUnsubscribeSimulator(&ctl, other, &ids.a));
    EXPECT_EQ(-1, rhmclictrlUnpublishSimulator(&ctl, other, &ids.a));
    const SimPauseRequest pause = {{1, 0x12345678}};
    EXPECT_EQ(-1, rhmclictrlPauseSimulator(&ctl, other, &pause));
    // With the right key, a missing pause request is refused as well.
    EXPECT_EQ(-1, rhmclictrlPauseSimulator(&ctl, kKey, nullptr));
    EXPECT_TRUE(sent.empty());
    // A pause is a control message (sub-protocol 1, code 3) of its two words.
    EXPECT_EQ(0, rhmclictrlPauseSimulator(&ctl, kKey, &pause));
    ASSERT_EQ(1u, sent.size());
    // 12 bytes of header and 8 of payload. The sub-protocol is byte 1, and the command code is
    // bytes 10 and 11, high byte first.
    ASSERT_EQ(20u, sent[0].size());
    EXPECT_EQ(1, sent[0][1]);
    EXPECT_EQ(SIM_CTRL_CMD_PAUSE, sent[0][10] << 8 | sent[0][11]);
    EXPECT_EQ(1u, getBe32(sent[0].data() + 12));
    EXPECT_EQ(0x12345678u, getBe32(sent[0].data() + 16));
    sent.clear();
    // The right key sends.
    EXPECT_EQ(0, rhmclictrlSubscribeSimulator(&ctl, kKey, &subs.a));
    ASSERT_EQ(1u, sent.size());
    Parsed m = parse(sent[0].data(), sent[0].size());
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(SIM_DATA_CMD_SUBSCRIBE, m.code);
    EXPECT_EQ(uint32_t(kKey), m.word(0));
    EXPECT_EQ(1u, m.word(1));
    // The name starts at payload offset 20: 8 bytes for key and count, then 12 bytes of the entry
    // that come before its name.
    EXPECT_EQ("HW_PATSPEED", m.nameAt(8 + 12));
}

TEST_F(Controller, SubscribeReplyFilesEntriesAfterTheResetVariable)
{
    // The result is the sub ID of the last entry, not a count. Three names after the reset
    // variable end at 3, whereas three published names in the empty outgoing set end at 2.
    EXPECT_EQ(3, subscribeReply({{"HW_PATSPEED", 12000, 0, fbits(2.5f), 1},
                                 {"HW_SNDID_SPEECH", 120000, 100, 1234, 2},
                                 {"UNKNOWN_NAME", 12000, 0, fbits(4.0f), 3}}));
    std::vector<std::pair<std::string, int32_t>> want = {{"HW_PATSPEED", 1}, {"HW_SNDID_SPEECH", 2},
                                                         {"UNKNOWN_NAME", 3}};
    EXPECT_EQ(want, client.subIds);
    ASSERT_EQ(3u, client.set.size());
    EXPECT_EQ(1, client.set[0].first);
    EXPECT_EQ(2.5f, bitsf(client.set[0].second));
    // scale 100, integer 1234: the reply's initial value is the integer quotient.
    EXPECT_EQ(2, client.set[1].first);
    // 1234 / 100 gives 12 here, while the same pair in an update keeps its fraction and gives
    // 12.34.
    EXPECT_EQ(12.0f, bitsf(client.set[1].second));
    EXPECT_EQ(-1, client.set[2].first); // unknown to the client
    char name[32];
    ASSERT_EQ(0, rhmclictrlSimulatorSubscriptionIDToName(&ctl, 2, name));
    EXPECT_STREQ("HW_SNDID_SPEECH", name);
    int32_t id = -1;
    ASSERT_EQ(0, rhmclictrlSimulatorSubscriptionNameToID(&ctl, "HW_PATSPEED", &id));
    EXPECT_EQ(1, id);
    EXPECT_EQ(-1, rhmclictrlSimulatorSubscriptionIDToName(&ctl, 9, name));
    // A second reply for a name already filed keeps its sub ID.
    EXPECT_EQ(0, subscribeReply({{"HW_RESET", 12000, 0, fbits(0.0f), 1}}));
}

TEST_F(Controller, UpdatesAreDeliveredOnceAtTheGroupsNextDueTick)
{
    ASSERT_EQ(2, subscribeReply({{"HW_PATSPEED", 120000, 0, fbits(1.0f), 1}, // divider 10
                                 {"HW_SNDID_SPEECH", 12000, 100, 0, 2}}));  // divider 1
    client.set.clear();
    // scale 100 and 1234 in an update: 12.34 in floating point. Unknown sub
    // ids are skipped and not counted.
    EXPECT_EQ(2, receive(3, updatePayload(kKey, {{1, 0, fbits(3.5f)}, {2, 100, 1234}, {77, 0, 0}, {-1, 0, 0}})));
    // Tick 3 is a multiple of divider 1 but not of 10, so the value for sub 1 stays filed until
    // tick 10.
    EXPECT_EQ(0, passIn(3));
    ASSERT_EQ(1u, client.set.size()); // only the group of divider 1 was due
    EXPECT_EQ(2, client.set[0].first);
    EXPECT_FLOAT_EQ(12.34f, bitsf(client.set[0].second));
    // Sub 2's group is due on each of these ticks, yet nothing is delivered because its value has
    // already gone out.
    for (int32_t t = 4; t < 10; ++t)
        passIn(t);
    EXPECT_EQ(1u, client.set.size());
    passIn(10);
    ASSERT_EQ(2u, client.set.size());
    EXPECT_EQ(1, client.set[1].first);
    EXPECT_EQ(3.5f, bitsf(client.set[1].second));
    passIn(11);
    passIn(20);
    EXPECT_EQ(2u, client.set.size()); // exactly once
    // Another key is refused; a negative tick too.
    EXPECT_EQ(-1, receive(3, updatePayload(kKey + 1, {{1, 0, fbits(9.0f)}})));
    EXPECT_EQ(-1, passIn(-1));
    // Tick 30 is due for divider 10, so a value wrongly filed from the foreign key would show up
    // here.
    passIn(30);
    EXPECT_EQ(2u, client.set.size());
}

TEST_F(Controller, GroupZeroIsNeverDeliveredOrSent)
{
    ASSERT_EQ(1, subscribeReply({{"HW_PATSPEED", 0, 0, fbits(1.0f), 1}}));
    ASSERT_EQ(0, publishReply({{"TX_A", 0, 0, fbits(1.0f), 1}}));
    client.set.clear();
    client.values[240] = fbits(5.0f);
    // The update is still accepted and counted. What group 0 lacks is a due tick to deliver it.
    EXPECT_EQ(1, receive(3, updatePayload(kKey, {{1, 0, fbits(3.5f)}})));
    for (int32_t t = 0; t < 50; ++t) {
        passIn(t);
        passOut(t);
    }
    EXPECT_TRUE(client.set.empty());
    EXPECT_EQ(0, getVArraySize(&ctl.pending));
    EXPECT_TRUE(client.getCounts.empty());
}

TEST_F(Controller, OutgoingModesDecideWhatIsSent)
{
    // TX_A on change (mode 0), TX_B forced to every due tick (mode 2), an
    // unknown name never (nothing to read).
    ASSERT_EQ(2, publishReply({{"TX_A", 12000, 0, fbits(1.0f), 1},
                               {"TX_B", 12000, 10, fbits(0.0f), 2},
                               {"TX_UNKNOWN", 12000, 0, fbits(0.0f), 3}}));
    // Outgoing IDs start at 0, as the reset variable lives in the incoming set. The client is told
    // of TX_UNKNOWN's ID too, although it has no variable for it.
    EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{{"TX_A", 0}, {"TX_B", 1}, {"TX_UNKNOWN", 2}}),
              client.pubIds);
    // Set by hand, because the entries made by the reply are in on-change mode.
    outEntry(1)->head.mode = RHMCLIENT_MODE_ALWAYS;
    client.values[240] = fbits(1.0f); // as the publish reply said
    client.values[241] = fbits(2.5f);
    // For each pass, the value the client gives for TX_A and the sub IDs expected in the pending
    // array afterwards.
    struct Step {
        float a;
        std::vector<int32_t> ids;
    } steps[] = {
        {1.0f, {1}},    // A unchanged from the reply's value
        {2.0f, {0, 1}}, // A changed
        {2.0f, {1}},
        {0.0f, {0, 1}},
        {-0.0f, {1}},   // 0.0 then -0.0: unchanged
    };
    int32_t tick = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(tick);
        client.values[240] = fbits(s.a);
        ASSERT_EQ(0, passOut(tick++));
        std::vector<int32_t> ids;
        // Pending holds the entries of the latest pass alone, so it has to be read before the next
        // one. The -0.0 step shows that values are compared as floats: its bits differ from those
        // of 0.0, yet TX_A is not queued.
        for (int i = 0; i < getVArraySize(&ctl.pending); ++i)
            ids.push_back(static_cast<SimUpdateEntry *>(getFromVArray(&ctl.pending, i))->subId);
        EXPECT_EQ(s.ids, ids);
    }
    // The pending entries go out as one update; scale 10 turns 2.5 into 25.
    sent.clear();
    ASSERT_EQ(0, sendRHMClientDataControllerPendingUpdates(&ctl));
    ASSERT_EQ(1u, sent.size());
    Parsed m = parse(sent[0].data(), sent[0].size());
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(SIM_DATA_CMD_UPDATE, m.code);
    // Word 2 is the entry count, and each entry takes three words from word 3 on: sub ID, scale,
    // value. The last step left just TX_B pending.
    EXPECT_EQ(1u, m.word(2));
    EXPECT_EQ(1u, m.word(3));   // sub id
    EXPECT_EQ(10u, m.word(4));  // scale
    EXPECT_EQ(25u, m.word(5));  // 10 * 2.5
    // A failing read skips the group; the pending array is still emptied.
    client.failGet = true;
    EXPECT_EQ(0, passOut(tick++));
    EXPECT_EQ(0, getVArraySize(&ctl.pending));
}

TEST_F(Controller, ExtremeScalesAndValuesAreHandled)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_EQ(2, subscribeReply({{"HW_PATSPEED", 12000, -1, uint32_t(INT32_MIN), 1},
                                 {"HW_SNDID_SPEECH", 12000, 0, fbits(nan), 2}}));
    // INT32_MIN / -1 does not fit in 32 bits, where the largest value is 2147483647, so the
    // expected result is the float 2147483648.
    EXPECT_EQ(2147483648.0f, bitsf(client.set[0].second));
    EXPECT_TRUE(std::isnan(bitsf(client.set[1].second)));
    client.set.clear();
    EXPECT_EQ(2, receive(3, updatePayload(kKey, {{1, -1, uint32_t(INT32_MIN)}, {2, 0, fbits(inf)}})));
    passIn(1);
    ASSERT_EQ(2u, client.set.size());
    EXPECT_EQ(2147483648.0f, bitsf(client.set[0].second));
    EXPECT_EQ(inf, bitsf(client.set[1].second));
    // Sending: NaN and huge values with a scale saturate instead of
    // overflowing the conversion.
    SimUpdateEntry e[3] = {{0, 100, {nan}}, {1, 1000, {3e38f}}, {2, -1, {-inf}}};
    sent.clear();
    ASSERT_EQ(0, addRHMClientDataControllerDataSEUpdate(&ctl, 3, e));
    Parsed m = parse(sent.at(0).data(), sent[0].size());
    // Values sit at words 5, 8 and 11. NaN becomes 0, 3e38 * 1000 exceeds the range and becomes
    // INT32_MAX, and -inf * -1 is +inf, which also becomes INT32_MAX.
    EXPECT_EQ(0u, m.word(5));
    EXPECT_EQ(uint32_t(INT32_MAX), m.word(8));
    EXPECT_EQ(uint32_t(INT32_MAX), m.word(11));
}

TEST_F(Controller, RepliesThatDoNotHoldTheirCountAreRefused)
{
    std::vector<ReplyEntry> two = {{"HW_PATSPEED", 12000, 0, 0, 1}, {"HW_SNDID_SPEECH", 12000, 0, 0, 2}};
    // The reply holds two entries, so 1 is too few and 3 too many, while 0x7fffffff times the
    // entry size no longer fits in 32 bits.
    for (int32_t count : {1, 3, 0x7fffffff}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(-1, receive(0x101, replyPayload(true, kKey, two, count)));
        // This payload holds one entry, for which a count of 1 would be right, so 0 takes its
        // place.
        EXPECT_EQ(-1, receive(3, updatePayload(kKey, {{0, 0, 0}}, count == 1 ? 0 : count)));
    }
    EXPECT_TRUE(client.subIds.empty());
    // A refused entry stops the rest of the reply.
    EXPECT_EQ(-1, subscribeReply({{"HW_PATSPEED", -5, 0, 0, 1}, {"HW_SNDID_SPEECH", 12000, 0, 0, 2}}));
    EXPECT_TRUE(client.subIds.empty());
    // The same checks guard the actions when called without the handler.
    ZENTProtocolCommand *cmd = getProtocolAgentCommand(findProtocolAgentSubProtocol(&sim, 2, 127), 0x101);
    // Key and count fill all 8 bytes, so the non-zero count asks for entries that are not there.
    uint8_t shortPayload[8] = {0, 0, 0, 0, 5, 0, 0, 0};
    ProtocolMsgTxRxArg msg = {0, shortPayload, 8};
    EXPECT_EQ(-1, actRHMClientDataControllerSubscribeSimulatorReply(cmd, &ctl, &msg));
    // Works on a copy so that the command in the tree keeps its agent.
    ZENTProtocolCommand loose = *cmd;
    loose.agent = nullptr;
    msg.length = 8;
    std::memset(shortPayload, 0, sizeof shortPayload);
    EXPECT_EQ(-1, actRHMClientDataControllerSubscribeSimulatorReply(&loose, &ctl, &msg));
}

TEST_F(Controller, LargeRequestsAreSplitSoThatEveryMessageAndReplyFits)
{
    // The perMessage values add up to count. 831 updates make 12 + 12 + 831 * 12 = 9996 bytes with
    // header and leading words. The last case fills one message exactly and must not be followed
    // by an empty one.
    struct Case {
        int code, count;
        std::vector<int> perMessage;
    } cases[] = {
        {SIM_DATA_CMD_SUBSCRIBE, 240, {195, 45}},
        {SIM_DATA_CMD_PUBLISH, 240, {211, 29}},
        {SIM_DATA_CMD_UPDATE, 900, {831, 69}},
        {SIM_DATA_CMD_SUBSCRIBE, 195, {195}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code * 1000 + c.count);
        sent.clear();
        int r = -1;
        if (c.code == SIM_DATA_CMD_SUBSCRIBE) {
            std::vector<SimSubscriptionEntry> e(c.count);
            for (int i = 0; i < c.count; ++i)
                e[i] = subEntry("V" + std::to_string(i));
            r = addRHMClientDataControllerDataSESubscription(&ctl, c.count, e.data());
        } else if (c.code == SIM_DATA_CMD_PUBLISH) {
            std::vector<SimPublicationEntry> e(c.count);
            std::memset(e.data(), 0, e.size() * sizeof e[0]);
            r = addRHMClientDataControllerDataSEPublication(&ctl, c.count, e.data());
        } else {
            std::vector<SimUpdateEntry> e(c.count, SimUpdateEntry{1, 0, {1.0f}});
            r = addRHMClientDataControllerDataSEUpdate(&ctl, c.count, e.data());
        }
        EXPECT_EQ(0, r);
        // Has to be an ASSERT, since the loop below indexes perMessage by the number of messages
        // sent.
        ASSERT_EQ(c.perMessage.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_LE(sent[i].size(), size_t(SIM_MSG_BUFFER_BYTES));
            Parsed m = parse(sent[i].data(), sent[i].size());
            ASSERT_TRUE(m.ok);
            EXPECT_EQ(c.code, m.code);
            // An update carries one more word ahead of its count than the two requests do, so the
            // count is word 2 instead of word 1.
            EXPECT_EQ(uint32_t(c.perMessage[i]), m.word(c.code == SIM_DATA_CMD_UPDATE ? 2 : 1));
        }
    }
}

TEST_F(Controller, NamesGoOutWithAtMost31Characters)
{
    SimSubscriptionEntry e;
    std::memset(&e, 'A', sizeof e.name); // no NUL at all
    e.simTag = 1;
    e.group = 0;
    e.reserved = 0;
    std::memset(e.name, 'N', sizeof e.name);
    ASSERT_EQ(0, addRHMClientDataControllerDataSESubscription(&ctl, 1, &e));
    Parsed m = parse(sent.at(0).data(), sent[0].size());
    EXPECT_EQ(std::string(31, 'N'), m.nameAt(8 + 12));
    // The 32nd byte of the name field must be the NUL, although the entry handed in had an N
    // there.
    EXPECT_EQ(0, m.payload[8 + 12 + 31]);
}

TEST_F(Controller, UnsubscribeSendsAndRemovesEveryKnownId)
{
    ASSERT_EQ(2, subscribeReply({{"HW_PATSPEED", 12000, 0, 0, 1}, {"HW_SNDID_SPEECH", 12000, 0, 0, 2}}));
    Array ids(sizeof(int32_t));
    // The unknown 55 stands between two known IDs, so the test shows that a failure does not end
    // the loop.
    for (int32_t id : {1, 55, 2})
        ids.add(id);
    EXPECT_EQ(-1, rhmclictrlUnsubscribeSimulator(&ctl, kKey, &ids.a)); // 55 is unknown
    // One message per ID, including the unknown one, which is sent even though the call as a whole
    // returns -1.
    EXPECT_EQ(3u, sent.size());
    EXPECT_EQ(nullptr, getZENTDataSubscriptionBySubID(&ctl.incoming, 1));
    EXPECT_EQ(nullptr, getZENTDataSubscriptionBySubID(&ctl.incoming, 2));
    EXPECT_NE(nullptr, getZENTDataSubscriptionBySubID(&ctl.incoming, 0));
    Parsed m = parse(sent[1].data(), sent[1].size());
    EXPECT_EQ(SIM_DATA_CMD_UNSUBSCRIBE, m.code);
    EXPECT_EQ(55u, m.word(2));
}

TEST_F(Controller, LocalOutgoingAddChoosesTheModeFromTheGroupWord)
{
    // A group word of 12000 or 0x7fffffff picks the mode and leaves a period of 0. A group word of
    // 0 means on change, with the period taken from the default group, or 0 when there is none.
    struct Case {
        int32_t group;
        const int32_t *defaultGroup;
        int32_t mode, period;
    };
    const int32_t dflt = 120000;
    const Case cases[] = {{12000, nullptr, RHMCLIENT_MODE_ALWAYS, 0},
                          {0x7fffffff, nullptr, RHMCLIENT_MODE_NEVER, 0},
                          {0, &dflt, RHMCLIENT_MODE_ON_CHANGE, 120000},
                          {0, nullptr, RHMCLIENT_MODE_ON_CHANGE, 0}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        // A copy, because the add writes the resulting period back through the descriptor's group
        // pointer, and line by line the table must keep its input.
        int32_t group = c.group;
        std::string name = "TX_" + std::to_string(n++);
        RHMClientDataDescriptor d = {nullptr, name.c_str(), &group, c.defaultGroup, nullptr, nullptr};
        const int id = addRHMClientDataControllerDataSubscription(&ctl, &d);
        ASSERT_GE(id, 0);
        EXPECT_EQ(c.mode, outEntry(id)->head.mode);
        EXPECT_EQ(c.period, group);
        EXPECT_EQ(0, delRHMClientDataControllerDataSubscription(&ctl, id));
        // Deleting the same ID twice fails the second time, which shows that the first call really
        // removed the entry.
        EXPECT_EQ(-1, delRHMClientDataControllerDataSubscription(&ctl, id));
    }
}

} // namespace
