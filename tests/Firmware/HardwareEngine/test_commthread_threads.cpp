// kora-test-labels: threaded
// kora-test-timeout: 240
// The comm thread end to end through real TCP on loopback: against the
// simulated engine (values both ways, the engine's choice of group, group 0
// delivering nothing, a stalled engine) and against a scripted peer that
// never answers (a Tx value goes out on every pass until it is read, and a
// touch sends every Tx variable again).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Firmware/FirmwareClientEngine/fake_engine.h"
#include "commthread_rig.h"
#include "sim/engine/SimEngine.h"

namespace {

using commrig::eventually;
using commrig::seen;

const std::vector<std::string> kRx = {"HW_SNDID_SPEECH", "RX_GROUPZERO", "RX_SLOW"};
const std::vector<std::string> kTx = {"TX_PULSE", "TX_RATE"};

TEST(CommThreadEngine, ValuesFlowBothWaysAtTheGroupTheEngineChose)
{
    kora_test::SimEngine engine;
    ASSERT_TRUE(engine.start({"HW_SNDID_SPEECH 1 1 3", "RX_GROUPZERO 0 0 0", "RX_SLOW 2 100 7"}))
        << engine.error();
    commrig::Rig rig;
    rig.start(uint16_t(engine.port()), 7, kRx, kTx);
    ASSERT_TRUE(engine.waitFor(
        [](const kora_test::EngineDump &d) {
            return d.sub("HW_SNDID_SPEECH") && d.sub("RX_SLOW") && d.pub("TX_PULSE") && d.pub("TX_RATE");
        },
        15))
        << engine.log();
    EXPECT_EQ(7 << 16, GLOBAL_COMMTHREAD_SimRef); // the simKey from the start on
    std::vector<std::string> status;
    ASSERT_TRUE(engine.command("status", &status)) << engine.error();
    bool keyShown = false;
    for (const std::string &l : status)
        keyShown |= l.find("70000") != std::string::npos;
    EXPECT_TRUE(keyShown) << testing::PrintToString(status);

    // The initial values of the replies (RX_SLOW: 7 with scale 100 is the
    // integer quotient 0).
    const int speech = EFBVAR_FindRxByName("HW_SNDID_SPEECH");
    const int zero = EFBVAR_FindRxByName("RX_GROUPZERO");
    const int slow = EFBVAR_FindRxByName("RX_SLOW");
    EXPECT_TRUE(eventually([&] { return seen().value(speech) == 3.0f; }));

    // An engine value reaches EFBVAR_SetRxValue and the callback; one in
    // group 0 never does, though the engine sent it first.
    ASSERT_TRUE(engine.command("set RX_GROUPZERO 5")) << engine.error();
    ASSERT_TRUE(engine.command("set RX_SLOW 2.5")) << engine.error();
    ASSERT_TRUE(engine.command("set HW_SNDID_SPEECH 4")) << engine.error();
    EXPECT_TRUE(eventually([&] { return seen().value(speech) == 4.0f; }));
    EXPECT_TRUE(eventually([&] { return seen().value(slow) == 2.5f; }));
    ASSERT_TRUE(rig.waitTicks(20));
    float v = -1;
    ASSERT_EQ(1, EFBVAR_GetRxValue(zero, &v));
    EXPECT_EQ(0.0f, v);
    EXPECT_EQ(1, seen().count[zero].load()); // the reply's initial value only

    // A Tx value the board sets reaches the engine.
    ASSERT_EQ(0, EFBVAR_SetTxValue(EFBVAR_FindTxByName("TX_PULSE"), 36.5f));
    EXPECT_TRUE(eventually([&] {
        double got = 0;
        return engine.get("TX_PULSE", &got) && got == 36.5;
    })) << engine.log();
    EXPECT_EQ(1, COMMTHREAD_connectionActive());
    rig.stop();
}

TEST(CommThreadEngine, AnEchoedGroupZeroDeliversNothing)
{
    // The comm thread asks for group 0; an engine that echoes it files
    // every variable where the passes never look.
    kora_test::SimEngine engine;
    kora_test::SimEngineOptions echo;
    echo.extraArgs = {"--group", "echo"};
    ASSERT_TRUE(engine.start({}, echo)) << engine.error();
    commrig::Rig rig;
    rig.start(uint16_t(engine.port()), 1, kRx, kTx);
    ASSERT_TRUE(engine.waitFor(
        [](const kora_test::EngineDump &d) { return d.sub("HW_SNDID_SPEECH") && d.pub("TX_RATE"); }, 15))
        << engine.log();
    const int speech = EFBVAR_FindRxByName("HW_SNDID_SPEECH");
    EXPECT_TRUE(eventually([&] { return seen().count[speech].load() == 1; })); // the reply's value
    ASSERT_TRUE(engine.command("set HW_SNDID_SPEECH 4")) << engine.error();
    ASSERT_TRUE(rig.waitTicks(30));
    EXPECT_EQ(1, seen().count[speech].load());
    // Tx values still reach the engine through the comm thread's own pass,
    // and, never read by the data controller, stay dirty: they go out on
    // every pass.
    ASSERT_EQ(0, EFBVAR_SetTxValue(EFBVAR_FindTxByName("TX_RATE"), 5.5f));
    long first = 0;
    EXPECT_TRUE(eventually([&] {
        double got = 0;
        return engine.get("TX_RATE", &got, &first) && got == 5.5;
    })) << engine.log();
    EXPECT_TRUE(eventually([&] {
        double got = 0;
        long count = 0;
        return engine.get("TX_RATE", &got, &count) && count >= first + 10;
    })) << engine.log();
    EXPECT_EQ(1, EFBVAR_IsTxDirty(EFBVAR_FindTxByName("TX_RATE")));
    rig.stop();
}

kora_test::SimEngineOptions stallOptions()
{
    kora_test::SimEngineOptions o;
    o.extraArgs = {"--rcvbuf", "4096"};
    return o;
}

TEST(CommThreadEngine, AStalledEngineBlocksNeitherTheTickNorTheRxSide)
{
    kora_test::SimEngine engine;
    ASSERT_TRUE(engine.start({"HW_SNDID_SPEECH 1 1 3"}, stallOptions())) << engine.error();
    commrig::Rig rig;
    rig.start(uint16_t(engine.port()), 1, kRx, kTx);
    ASSERT_TRUE(engine.waitFor([](const kora_test::EngineDump &d) { return d.pub("TX_RATE") != nullptr; }, 15))
        << engine.log();
    const int speech = EFBVAR_FindRxByName("HW_SNDID_SPEECH");
    const int rate = EFBVAR_FindTxByName("TX_RATE");
    ASSERT_TRUE(engine.command("stall 3")) << engine.error();
    // The board keeps producing; the engine reads nothing.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        EFBVAR_SetTxValue(rate, float(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(engine.command("set HW_SNDID_SPEECH 9")) << engine.error();
    EXPECT_TRUE(eventually([&] { return seen().value(speech) == 9.0f; }, 5));
    // Still within the stall: the board's side went on all along.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    EXPECT_TRUE(rig.waitTicks(10, 2));
    // Once it reads again, the link has recovered (or was rebuilt): the
    // latest value arrives.
    ASSERT_EQ(0, EFBVAR_SetTxValue(rate, 1234.0f));
    EXPECT_TRUE(eventually([&] {
        double got = 0;
        return engine.get("TX_RATE", &got) && got == 1234.0;
    }, 30)) << engine.log();
    rig.stop();
}

// Update entries the scripted peer received, by value.
int updatesCarrying(FakeEngine &peer, float value, double seconds)
{
    int n = 0;
    simmsg::Parsed m;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < until && peer.waitMessage(SIM_DATA_CMD_UPDATE, &m, 0.2)) {
        for (uint32_t i = 0; i < m.word(2); ++i)
            if (simmsg::bitsf(m.word(3 + 3 * i + 2)) == value)
                ++n;
    }
    return n;
}

TEST(CommThreadPeer, TxValuesGoOutOnEveryPassUntilReadAndATouchSendsAllAgain)
{
    FakeEngine peer; // answers nothing: no publication, so nothing reads the Tx values
    commrig::Rig rig;
    rig.start(peer.port(), 2, kRx, kTx);
    simmsg::Parsed m;
    ASSERT_TRUE(peer.waitMessage(SIM_DATA_CMD_SUBSCRIBE, &m, 10));
    EXPECT_EQ(uint32_t(2 << 16), m.word(0));
    EXPECT_EQ(5u, m.word(1)); // every Rx variable in one request
    EXPECT_EQ("HW_RESET", m.nameAt(8 + 12));
    ASSERT_TRUE(peer.waitMessage(SIM_DATA_CMD_PUBLISH, &m, 10));
    EXPECT_EQ(2u, m.word(1));
    EXPECT_EQ("TX_PULSE", m.nameAt(8 + 8));
    ASSERT_TRUE(peer.waitMessage(SIM_DATA_CMD_SUBSCRIBE, &m, 10)); // Rx 0 once more
    EXPECT_EQ(1u, m.word(1));
    EXPECT_EQ("HW_RESET", m.nameAt(8 + 12));

    const int pulse = EFBVAR_FindTxByName("TX_PULSE");
    ASSERT_EQ(0, EFBVAR_SetTxValue(pulse, 2.0f));
    EXPECT_GE(updatesCarrying(peer, 2.0f, 1.0), 10); // 12 ms passes for a second
    // Read through the interface (both variables: a new one starts dirty
    // too): no more updates.
    const int32_t ids[2] = {COMMTHREAD_TX_ID_BASE, COMMTHREAD_TX_ID_BASE + 1};
    uint32_t out[2] = {0, 0};
    ASSERT_EQ(0, COMMTHREAD_getCommClientValues(nullptr, 2, ids, out));
    EXPECT_EQ(2.0f, simmsg::bitsf(out[pulse]));
    EXPECT_EQ(0, EFBVAR_IsTxDirty(pulse));
    ASSERT_TRUE(rig.waitTicks(3));
    peer.forget();
    ASSERT_TRUE(rig.waitTicks(20));
    EXPECT_FALSE(peer.waitMessage(SIM_DATA_CMD_UPDATE, &m, 0.0));
    // A touch makes every Tx variable dirty: both go out again.
    ASSERT_EQ(0, EFBVAR_TouchTxVars());
    ASSERT_TRUE(peer.waitMessage(SIM_DATA_CMD_UPDATE, &m, 5));
    EXPECT_EQ(2u, m.word(2));
    rig.stop();
}

} // namespace
