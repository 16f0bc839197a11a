// kora-test-labels: threaded slow
// kora-test-timeout: 600
// The comm thread's reconnection at real speed: the check every 300th pass
// (about 3.6 s) and the 2 s pause between attempts. The engine drops the
// link or goes away and comes back; nothing set meanwhile is lost, and an
// engine that is down from the start is reported exactly once. An engine
// that stops reading for good fills the board's socket until the link's
// send time-out (30 s) ends the link; the board connects again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

#include "commthread_rig.h"
#include "sim/engine/SimEngine.h"

namespace {

using commrig::eventually;
using commrig::seen;

const std::vector<std::string> kRx = {"HW_SNDID_SPEECH"};
const std::vector<std::string> kTx = {"TX_PULSE", "TX_RATE"};

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

int threadCount()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Bytes the board's socket to the engine's port holds unsent (the kernel's
// send queue), or -1 when no such connection is open.
long sendQueueTo(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    long most = -1;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        if (!(f >> slot >> local >> remote >> state >> queues) || state != "01")
            continue;
        const size_t colon = remote.find(':');
        if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port)
            continue;
        most = std::max(most, long(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16)));
    }
    return most;
}

// A port on which nothing listens.
uint16_t deadPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

TEST(CommThreadReconnect, AnEngineDownFromTheStartIsReportedOnce)
{
    commrig::Rig rig;
    testing::internal::CaptureStdout();
    rig.start(deadPort(), 1, kRx, kTx);
    // Three attempts at least, 2 s apart.
    const bool waited = rig.waitTicks(420, 30);
    rig.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(waited);
    EXPECT_EQ(1u, occurrences(out, "ERROR: Cannot connect to CoreService. Trying...\n")) << out;
    EXPECT_EQ(0u, occurrences(out, "Successful connection to CoreService"));
    EXPECT_EQ(0, COMMTHREAD_connectionActive());
}

TEST(CommThreadReconnect, DroppedLinksComeBackAndNothingSetMeanwhileIsLost)
{
    kora_test::SimEngine engine;
    ASSERT_TRUE(engine.start({"HW_SNDID_SPEECH 1 1 3"})) << engine.error();
    commrig::Rig rig;
    testing::internal::CaptureStdout();
    rig.start(uint16_t(engine.port()), 1, kRx, kTx);
    const int threadsRunning = [&] {
        engine.waitFor([](const kora_test::EngineDump &d) { return d.pub("TX_RATE") != nullptr; }, 15);
        return threadCount();
    }();
    const int pulse = EFBVAR_FindTxByName("TX_PULSE");
    const int speech = EFBVAR_FindRxByName("HW_SNDID_SPEECH");
    const char *how[] = {"drop", "down", "reset"};
    const int cycles = 3;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const char *cmd = how[(cycle - 1) % 3];
        ASSERT_TRUE(engine.waitFor(
            [&](const kora_test::EngineDump &d) { return d.connections == cycle && d.pub("TX_PULSE") != nullptr; },
            15))
            << engine.log();
        ASSERT_TRUE(engine.command(cmd)) << engine.error();
        // Set while the link is gone (or about to be found gone).
        const float value = 100.0f + float(cycle);
        ASSERT_EQ(0, EFBVAR_SetTxValue(pulse, value));
        if (std::string(cmd) == "down") {
            EXPECT_TRUE(eventually([] { return COMMTHREAD_connectionActive() == 0; }, 10));
            ASSERT_TRUE(engine.command("up")) << engine.error();
        }
        // The board notices at its periodic check, connects again,
        // subscribes and publishes again, and the value arrives.
        EXPECT_TRUE(eventually([&] {
            double got = 0;
            kora_test::EngineDump d;
            return engine.dump(&d) && d.connections == cycle + 1 && engine.get("TX_PULSE", &got) && got == value;
        }, 20)) << engine.log();
        ASSERT_TRUE(engine.command("set HW_SNDID_SPEECH " + std::to_string(10 + cycle))) << engine.error();
        EXPECT_TRUE(eventually([&] { return seen().value(speech) == float(10 + cycle); }));
        EXPECT_EQ(1, COMMTHREAD_connectionActive());
    }
    // No thread piles up across the cycles.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsRunning; })) << threadCount();
    rig.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(size_t(cycles), occurrences(out, "COMMTHREAD: Connection is NOT active \n"));
    EXPECT_EQ(size_t(cycles + 1), occurrences(out, "Successful connection to CoreService\n"));
    EXPECT_EQ(size_t(cycles + 1), occurrences(out, "GOOD: Success starting SERHMServiceClientAgent\n"));
    EXPECT_EQ(0u, occurrences(out, "ERROR: Cannot connect"));
}

TEST(CommThreadReconnect, AnEngineThatStopsReadingForGoodIsLeftAndFoundAgain)
{
    kora_test::SimEngineOptions small;
    small.extraArgs = {"--rcvbuf", "4096"};
    kora_test::SimEngine engine;
    ASSERT_TRUE(engine.start({"HW_SNDID_SPEECH 1 1 3"}, small)) << engine.error();
    std::vector<std::string> tx;
    for (int i = 0; i < 40; ++i)
        tx.push_back("TX_" + std::to_string(i));
    commrig::Rig rig;
    testing::internal::CaptureStdout();
    rig.start(uint16_t(engine.port()), 1, kRx, tx);
    ASSERT_TRUE(engine.waitFor([](const kora_test::EngineDump &d) { return d.pub("TX_39") != nullptr; }, 15))
        << engine.log();
    ASSERT_TRUE(engine.command("stall 0")) << engine.error();
    // Updates of every Tx variable until the board's socket is full: its
    // sender then waits in the kernel, and what follows queues up.
    const uint16_t port = uint16_t(engine.port());
    auto t0 = std::chrono::steady_clock::now();
    long queued = 0;
    while (queued < (2L << 20) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        for (int i = 0; i < 20; ++i)
            COMMTHREAD_updateAllParameters();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queued = sendQueueTo(port);
    }
    ASSERT_GE(queued, 2L << 20) << "the board's writes never backed up";
    // Values keep changing, so the socket stays full; the engine's values
    // still reach the board meanwhile. The write then gives up after the
    // link's send time-out (30 s): the board drops the link and connects
    // again.
    const int speech = EFBVAR_FindRxByName("HW_SNDID_SPEECH");
    t0 = std::chrono::steady_clock::now();
    bool again = false;
    float v = 0;
    int sent = 0, arrived = 0;
    for (int pass = 0; !again && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120); ++pass) {
        for (int i = 0; i < 40; ++i)
            EFBVAR_SetTxValue(i, v + float(i));
        v += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pass % 100 != 0)
            continue;
        kora_test::EngineDump d;
        again = engine.dump(&d) && d.connections >= 2;
        // Only well before the time-out: a value sent around it may go into
        // the link the board is giving up.
        const bool early = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20);
        const int value = 100 + sent;
        if (!again && early && engine.command("set HW_SNDID_SPEECH " + std::to_string(value))) {
            ++sent;
            if (eventually([&] { return seen().value(speech) == float(value); }, 2))
                ++arrived;
        }
    }
    ASSERT_TRUE(again) << engine.log();
    EXPECT_GE(sent, 20);
    EXPECT_EQ(sent, arrived);
    ASSERT_TRUE(engine.command("resume")) << engine.error();
    EXPECT_TRUE(eventually([&] {
        return engine.command("set HW_SNDID_SPEECH 21") && seen().value(speech) == 21.0f;
    }, 20)) << engine.log();
    ASSERT_EQ(0, EFBVAR_SetTxValue(EFBVAR_FindTxByName("TX_7"), 4321.0f));
    EXPECT_TRUE(eventually([&] {
        double got = 0;
        return engine.get("TX_7", &got) && got == 4321.0;
    }, 20)) << engine.log();
    rig.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LE(1u, occurrences(out, "COMMTHREAD: Connection is NOT active \n"));
    EXPECT_LE(2u, occurrences(out, "Successful connection to CoreService\n"));
}

} // namespace
