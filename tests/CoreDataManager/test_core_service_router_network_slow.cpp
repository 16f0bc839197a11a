// kora-test-labels: slow
// kora-test-timeout: 180
// Expiry between two core service routers in namespaces of their own: the
// items of a router that stops advertising its lists, and a router that is
// killed with all it advertised, go after 8 ageing passes of 2 s (14 to 16 s
// after they were last heard).
#include <gtest/gtest.h>

#include <chrono>

#include "CoreDataManager/router_rig.h"

using node_rig::NodeProc;
using node_rig::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void learnEachOther(NodeProc &a, NodeProc &b)
{
    ASSERT_TRUE(router_rig::startRouterProc(a, 0, "alpha"));
    ASSERT_TRUE(router_rig::startRouterProc(b, 1, "bravo"));
    ASSERT_EQ(b.command("items"), "OK");
    ASSERT_EQ(b.command("sim 4 bravo-sim"), "OK");
    ASSERT_TRUE(waitUntil([&] { return a.command("sizes") == "SIZES 1 1 1 1 1 1"; }, 10000)) << a.command("sizes");
    ASSERT_EQ(a.command("neighbour " + std::to_string(b.id())), "NAME bravo");
}

TEST(CoreServiceRouterNetworkSlow, ItemsNoLongerAdvertisedAgeOutWhileTheirRouterStays)
{
    ROUTER_RIG_HUB();
    NodeProc a, b;
    ASSERT_NO_FATAL_FAILURE(learnEachOther(a, b));
    ASSERT_EQ(b.command("mute"), "OK");
    const Clock::time_point muted = Clock::now();
    // Scenarios are not aged; the five other kinds go together.
    ASSERT_TRUE(waitUntil([&] { return a.command("sizes") == "SIZES 0 0 0 0 0 1"; }, 20000, 200))
        << a.command("sizes");
    const double gone = since(muted);
    EXPECT_GE(gone, 12.0);
    EXPECT_LE(gone, 18.0);
    EXPECT_EQ(a.command("neighbour " + std::to_string(b.id())), "NAME bravo");
    EXPECT_EQ(a.quit(), 0);
    EXPECT_EQ(b.quit(), 0);
}

TEST(CoreServiceRouterNetworkSlow, KilledRouterDisappearsWithEverythingItAdvertised)
{
    ROUTER_RIG_HUB();
    NodeProc a, b;
    ASSERT_NO_FATAL_FAILURE(learnEachOther(a, b));
    const std::string keyB = std::to_string(b.id());
    b.kill();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return a.command("neighbour " + keyB) == "NO"; }, 20000, 200));
    const double gone = since(killed);
    EXPECT_GE(gone, 12.0);
    EXPECT_LE(gone, 18.0);
    EXPECT_EQ(a.command("sizes"), "SIZES 0 0 0 0 0 0");
    EXPECT_EQ(a.command("sims"), "SIMS");
    EXPECT_EQ(a.quit(), 0);
}

} // namespace
