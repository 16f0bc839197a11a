// kora-test-timeout: 120
// Two core service routers, each in a network namespace of its own behind a
// bridge with multicast routed: each learns the other's self-claim and its
// six lists, and the engine-style name look-up sees the other's simulators.
#include <gtest/gtest.h>

#include "CoreDataManager/router_rig.h"

using node_rig::NodeProc;
using node_rig::waitUntil;

namespace {

TEST(CoreServiceRouterNetwork, EachLearnsTheOthersSelfClaimAndSixLists)
{
    ROUTER_RIG_HUB();
    NodeProc a, b;
    ASSERT_TRUE(router_rig::startRouterProc(a, 0, "alpha"));
    ASSERT_TRUE(router_rig::startRouterProc(b, 1, "bravo"));
    ASSERT_EQ(a.command("items"), "OK");
    ASSERT_EQ(b.command("items"), "OK");
    ASSERT_EQ(a.command("sim 4 alpha-sim"), "OK");
    ASSERT_EQ(b.command("sim 4 bravo-sim"), "OK");
    const std::string keyA = std::to_string(a.id()), keyB = std::to_string(b.id());
    EXPECT_TRUE(waitUntil([&] { return a.command("neighbour " + keyB) == "NAME bravo"; }, 10000))
        << a.command("neighbour " + keyB);
    EXPECT_TRUE(waitUntil([&] { return b.command("neighbour " + keyA) == "NAME alpha"; }, 10000))
        << b.command("neighbour " + keyA);
    EXPECT_TRUE(waitUntil([&] { return a.command("sizes") == "SIZES 1 1 1 1 1 1"; }, 10000)) << a.command("sizes");
    EXPECT_TRUE(waitUntil([&] { return b.command("sizes") == "SIZES 1 1 1 1 1 1"; }, 10000)) << b.command("sizes");
    EXPECT_EQ(a.command("sims"), "SIMS bravo-sim");
    EXPECT_EQ(b.command("sims"), "SIMS alpha-sim");
    EXPECT_EQ(a.command("stop"), "STOPPED 0");
    EXPECT_EQ(b.command("stop"), "STOPPED 0");
    EXPECT_EQ(a.quit(), 0);
    EXPECT_EQ(b.quit(), 0);
}

} // namespace
