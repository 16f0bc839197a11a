// kora-test-labels: threaded
// kora-test-timeout: 120
// The comm thread finds the simulated engine by name: the engine advertises
// itself on the network (its own encoder), a core service router learns it,
// COMMTHREAD_findSimulationEngine takes its address, and the comm thread's
// link to it comes up. Runs in a network namespace of its own (the test
// program starts itself again under "unshare -n"), whose loopback carries
// the multicast, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/HardwareEngine/CommThread.h"
#include "Firmware/HardwareEngine/EFBVar.h"
#include "sim/engine/SimEngine.h"

namespace {

// Runs its own test program again in a private network namespace and judges that child by exit
// code and output. The two tests meant for the child are marked disabled, so a normal run passes
// over them. In the child, the fixture readies the loopback and starts a router; each test then
// starts an engine, waits until the router has heard it, and only then looks it up by name. The
// result lands in the comm thread's global address, port and reference.
const uint32_t kLoopback = 0x7F000001u;

// Returns what the command wrote to its standard output; status gets the wait status from pclose,
// or -1 when popen fails.
std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

template <typename F> bool eventually(F cond, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!cond()) {
        // Asks once more at the deadline, since the condition may have come true during the last
        // sleep.
        if (std::chrono::steady_clock::now() > until)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(CommThreadFind, InItsOwnNetworkNamespace)
{
    int status = 0;
    // A trial run: if this is refused, the real run could not work either, so the test is skipped,
    // not failed.
    run("unshare -n true 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "cannot make a network namespace here (unshare -n needs CAP_SYS_ADMIN)";
    run("ip -V 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "the ip tool is missing";
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The variable lets the fixture run, and the filter keeps the child from starting this test
    // again.
    std::string out = run(std::string("KORA_IN_OWN_NETNS=1 unshare -n ") + self +
                              " --gtest_also_run_disabled_tests --gtest_filter='CommThreadFindInNamespace.*' 2>&1",
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // A filter that matches nothing also exits with 0, so the count is checked too. It must be
    // changed when a test is added to the fixture.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 2 tests.")) << out;
}

// A router on the loopback with the board's default groups.
class CommThreadFindInNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the route change below, which would otherwise alter the machine's own
        // network.
        ASSERT_NE(nullptr, getenv("KORA_IN_OWN_NETNS")) << "runs only inside its own namespace";
        ASSERT_EQ(0, system("ip link set lo up && ip link set lo multicast on && "
                            "ip route replace 224.0.0.0/4 dev lo"));
        router = createZENTCoreServiceRouter();
        ASSERT_NE(router, nullptr);
        CoreServiceRouterConfig c;
        memset(&c, 0, sizeof(c));
        c.dataXBar.id = 5 << 16;
        c.dataXBar.type = 1;
        strcpy(c.dataXBar.name, "board");
        c.dataXBar.mcastBaseIP = 0xEFFF4700u;
        c.dataXBar.portBase = 56000;
        c.dataXBar.interfaceIP = kLoopback;
        c.service.name = "board";
        c.service.advertiseAddress = CSRT_DEFAULT_ADVERTISE_GROUP;
        c.service.advertisePort = CSRT_DEFAULT_ADVERTISE_PORT;
        c.service.advertiseFurther = static_cast<int32_t>(kLoopback);
        ASSERT_EQ(0, initZENTCoreServiceRouter(router, &c));
        const uint32_t signal = CSRT_DEFAULT_SIGNAL_GROUP;
        ASSERT_GE(setZENTCoreServiceRouterAdvDaemon(router, &signal, CSRT_DEFAULT_SIGNAL_PORT, &kLoopback), 0);
        ASSERT_EQ(0, startZENTCoreServiceRouter(router));
        started = true;
    }

    void TearDown() override
    {
        // Runs even after a failed SetUp, so the flags tell how far things got. The comm thread
        // goes first because it was given the scheduler, whose own thread must be joined before
        // deletion.
        if (commThread) {
            EXPECT_EQ(0, COMMTHREAD_stopCommThread());
        }
        if (schedulerStarted) {
            stopScheduler(&scheduler);
            joinZENTThread(schedulerThread, nullptr);
            deleteScheduler(&scheduler);
        }
        if (router) {
            if (started) {
                EXPECT_EQ(0, stopZENTCoreServiceRouter(router));
            }
            EXPECT_EQ(0, destroyZENTCoreServiceRouter(router));
            discardZENTCoreServiceRouter(router);
        }
    }

    CoreServiceRouter *router = nullptr;
    bool started = false;
    kora_test::SimEngine engine;
    Scheduler scheduler;
    pthread_t schedulerThread;
    bool schedulerStarted = false;
    bool commThread = false;
};

TEST_F(CommThreadFindInNamespace, DISABLED_FindsTheEngineByNameAndConnects)
{
    kora_test::SimEngineOptions o;
    o.extraArgs = {"--advertise", "Kora Engine Three", "--node", "3", "--advertise-period", "200"};
    ASSERT_TRUE(engine.start({}, o)) << engine.error();
    CSRouterEngineRecord rec;
    // The router must have heard an advertisement before the single look-up below can succeed.
    // Part of the advertised name is enough.
    ASSERT_TRUE(eventually([&] { return csrtGetSimulationEngineByName(router, "Kora", &rec) != CSRT_NOT_FOUND; }, 15))
        << engine.log();

    testing::internal::CaptureStdout();
    const int found = COMMTHREAD_findSimulationEngine(router, "Kora Engine");
    const std::string line = testing::internal::GetCapturedStdout();
    ASSERT_EQ(found, 1);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipAddr, kLoopback);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipPort, engine.port());
    EXPECT_EQ(GLOBAL_COMMTHREAD_SimRef, 3);
    EXPECT_EQ(line, "CommThread: Found Simulation Engine Kora Engine (30001) [127.0.0.1]:" +
                        std::to_string(engine.port()) + "\n");

    // The comm thread connects where the look-up pointed it.
    ASSERT_EQ(0, EFBVAR_Init());
    // The comm thread is given a scheduler that already runs. Each flag is set only after its step
    // succeeded, so TearDown undoes just what was done.
    ASSERT_EQ(0, initScheduler(&scheduler));
    ASSERT_EQ(0, startScheduler(&schedulerThread, &scheduler));
    schedulerStarted = true;
    ASSERT_EQ(0, COMMTHREAD_initCommThread(&scheduler));
    commThread = true;
    // The link is checked from both ends: first the engine's side, then the comm thread's.
    EXPECT_TRUE(engine.command("wait link 20")) << engine.error() << engine.log();
    EXPECT_TRUE(eventually([] { return COMMTHREAD_connectionActive() == 1; }, 20));
}

TEST_F(CommThreadFindInNamespace, DISABLED_UnknownNameLeavesTheConfiguredAddress)
{
    kora_test::SimEngineOptions o;
    o.extraArgs = {"--advertise", "Other Engine", "--node", "4", "--advertise-period", "200"};
    ASSERT_TRUE(engine.start({}, o)) << engine.error();
    CSRouterEngineRecord rec;
    // Waits until the engine is known, so that the 0 for Kora below means a name that does not
    // match, not an engine still unheard.
    ASSERT_TRUE(eventually([&] { return csrtGetSimulationEngineByName(router, "", &rec) != CSRT_NOT_FOUND; }, 15))
        << engine.log();
    COMMTHREAD_setIP("127.0.0.1");
    const int32_t port = GLOBAL_COMMTHREAD_ipPort, ref = GLOBAL_COMMTHREAD_SimRef;
    EXPECT_EQ(COMMTHREAD_findSimulationEngine(router, "Kora"), 0);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipAddr, kLoopback);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipPort, port);
    EXPECT_EQ(GLOBAL_COMMTHREAD_SimRef, ref);
    // The empty name takes the first engine heard.
    EXPECT_EQ(COMMTHREAD_findSimulationEngine(router, ""), 1);
    // 4 is the node number this engine was started with.
    EXPECT_EQ(GLOBAL_COMMTHREAD_SimRef, 4);
}

} // namespace
