// kora-test-labels: threaded slow
// kora-test-timeout: 600
// The comm thread's reconnection at real speed: the check every 300th pass
// (about 3.6 s) and the 2 s pause between attempts. The engine drops the
// link or goes away and comes back; nothing set meanwhile is lost, and an
// engine that is down from the start is reported exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <dirent.h>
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

} // namespace
