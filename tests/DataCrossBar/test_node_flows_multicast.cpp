// kora-test-labels: threaded
// Multicast flows of two nodes in a network namespace of the test's own,
// whose loopback carries multicast: an own group made on demand, a foreign
// group joined, left and joined again, messages from the group's creator
// reaching the member byte-identical.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "boardcomm/isolation.h"
#include "node_test_kit.h"

using namespace node_kit;

namespace {

// The low 16 bits of a node id are zero and leave room for its groups: group number n of a node
// has the id node + n * 256. Number 1 of kA is 0x00110100, number 2 is 0x00110200.
const int32_t kA = 0x00110000;
const int32_t kB = 0x00220000;
const uint32_t kBase = 0xEFFF4E00; // 239.255.78.0
const uint32_t kPortBase = 47800;

// Group memberships of lo as the kernel lists them.
bool loJoined(uint32_t group) {
    std::ifstream f("/proc/net/igmp");
    std::string line, device;
    char hex[16];
    // The kernel prints the address word as it lies in memory, in network order. htonl gives the
    // same digits: on a little-endian machine 0xEFFF4E01 is looked for as 014EFFEF.
    snprintf(hex, sizeof hex, "%08X", htonl(group));
    while (std::getline(f, line)) {
        // Device lines start in the first column and the groups of that device follow, indented by
        // a tab. The last device name seen therefore says whose group a tabbed line is.
        if (!line.empty() && line[0] != '\t') {
            std::istringstream s(line);
            std::string idx;
            s >> idx >> device;
            continue;
        }
        if (device == "lo" && line.find(hex) != std::string::npos) return true;
    }
    return false;
}

bool namespacesAvailable(std::string *why) {
    if (geteuid() != 0) {
        *why = "needs root for a network namespace of its own";
        return false;
    }
    // The trial runs in a child process, so the caller stays in its present namespace. why is
    // written only when the result is false.
    if (system("unshare -n true >/dev/null 2>&1") != 0) {
        *why = "cannot make a network namespace here (unshare -n)";
        return false;
    }
    return true;
}

// unshare moves only the calling thread, and threads or processes it creates later inherit the new
// namespace. Call this before any node starts. The ip commands then act on the new loopback, which
// begins down and without a multicast route.
bool enterMulticastNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return system("ip link set lo up && ip link set lo multicast on && "
                  "ip route replace 224.0.0.0/4 dev lo") == 0;
}

std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(r());
    return v;
}

int sendOn(ZENTDataXBar *node, int32_t flow, std::vector<uint8_t> m) {
    CommPathTxRxArg a = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    return sendToDataXBar(node, flow, 3, &a);
}

// The next message on flow that equals want, within timeoutMs.
bool receives(ZENTDataXBar *node, int32_t flow, const std::vector<uint8_t> &want, int timeoutMs) {
    std::vector<uint8_t> buf(10240);
    return waitFor([&] {
        // The argument is rebuilt on each poll, so every call is offered the full buffer whatever
        // the one before left in it.
        CommPathTxRxArg m = {nullptr, buf.data(), static_cast<int32_t>(buf.size())};
        const int n = recvFromDataXBar(node, flow, nullptr, &m);
        // A message that differs from want is dropped and the polling goes on. The size is
        // compared as int so that a negative result stays negative and cannot match.
        return n == static_cast<int>(want.size()) && memcmp(buf.data(), want.data(), want.size()) == 0;
    }, timeoutMs);
}

TEST(NodeMulticast, OwnGroupForeignJoinLeaveAndRejoin) {
    std::string why;
    if (!namespacesAvailable(&why)) GTEST_SKIP() << why;
    KORA_IN_OWN_PROCESS();
    ASSERT_TRUE(enterMulticastNamespace());

    // Declared before the nodes, the uplinks are destroyed after them, so a node never outlives an
    // uplink bound to it.
    Uplink upA, upB;
    TestNode a, b;
    ASSERT_TRUE(a.make(kA, 0, kBase, kPortBase));
    // Both nodes share one loopback, so b gets other address and port bases to keep its own groups
    // apart from those of a.
    ASSERT_TRUE(b.make(kB, 0, kBase + 0x100, kPortBase + 200));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    int32_t group = -1;
    const int32_t flowA = openDataXBarMCastFlow(a.node, &group, nullptr);
    ASSERT_GE(flowA, 0);
    EXPECT_EQ(kA + 256, group);
    // This is a copy, not a pointer into the table, so the refused second open below can be
    // checked against the earlier state.
    DataXBarMCastGroupInfo entry = *getDataXBarMCastIDInfo(a.node, group);
    EXPECT_EQ(flowA, entry.flow);
    EXPECT_GE(entry.agentSlot, 0);
    EXPECT_EQ(kBase + 1, entry.groupIP);
    EXPECT_EQ(kPortBase + 1, entry.port);
    EXPECT_TRUE(loJoined(kBase + 1));
    DataXBarRoute route;
    // The group id must lead, through the route table, to a path whose destination is the group's
    // address and port.
    ASSERT_EQ(0, findDataXBarRoute(a.routing(), group, &route));
    CommunicationPath *path = getCommunicationPath(getDataXBarPhy(a.node), route.path);
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(kBase + 1, path->ipInfo.destinationIP);
    EXPECT_EQ(kPortBase + 1, path->ipInfo.destinationPort);

    // A second open of the same group is refused and changes nothing.
    EXPECT_EQ(-1, openDataXBarMCastFlow(a.node, &group, nullptr));
    EXPECT_EQ(0, memcmp(&entry, getDataXBarMCastIDInfo(a.node, group), sizeof entry));
    EXPECT_EQ(-1, joinDataXBarMCastGroup(a.node, group)) << "own group";
    EXPECT_EQ(-1, joinDataXBarMCastGroup(b.node, group)) << "no entry yet";
    ASSERT_EQ(0, upA.bind(a.node, flowA));

    // b learns of the group only through this entry, which repeats the address and port a chose.
    DataXBarMCastGroupInfo foreign = {1, group, -1, -1, 1, kBase + 1, kLoopback, kPortBase + 1};
    ASSERT_EQ(0, addDataXBarMCastIDInfo(b.node, &foreign));
    int32_t flowB = joinDataXBarMCastGroup(b.node, group);
    ASSERT_GE(flowB, 0);
    ASSERT_EQ(0, upB.bind(b.node, flowB));
    auto m1 = bytes(900, 1);
    ASSERT_GT(sendOn(a.node, flowA, m1), 0);
    EXPECT_TRUE(receives(b.node, flowB, m1, 3000));

    // Leaving keeps the entry (closed) and lets the member join again.
    EXPECT_GE(leaveDataXBarMCastGroup(b.node, group), 0);
    ASSERT_NE(nullptr, getDataXBarMCastIDInfo(b.node, group));
    EXPECT_EQ(-1, getDataXBarMCastIDInfo(b.node, group)->flow);
    EXPECT_EQ(-1, getDataXBarMCastIDInfo(b.node, group)->agentSlot);
    EXPECT_FALSE(b.hasNeighbour(group));
    EXPECT_EQ(-1, leaveDataXBarMCastGroup(b.node, group)) << "not joined";
    // The join returns the flow id afresh, so upB has to be bound again before a sends.
    flowB = joinDataXBarMCastGroup(b.node, group);
    ASSERT_GE(flowB, 0) << "rejoining a group left before";
    ASSERT_EQ(0, upB.bind(b.node, flowB));
    // Another size and seed than m1, so a leftover copy of the first message cannot pass for this
    // one.
    auto m2 = bytes(3000, 2);
    ASSERT_GT(sendOn(a.node, flowA, m2), 0);
    EXPECT_TRUE(receives(b.node, flowB, m2, 3000));

    // Closing an own group's flow removes the group.
    EXPECT_EQ(0, closeDataXBarMCastFlow(a.node, group));
    EXPECT_EQ(nullptr, getDataXBarMCastIDInfo(a.node, group));
    EXPECT_EQ(-1, closeDataXBarMCastFlow(a.node, group));
    // Number 1 went back; new numbers come first until all were handed out.
    EXPECT_EQ(kA + (2 << 8), createDataXBarMCastGroup(a.node));
}

TEST(NodeMulticast, OverrideTakesTheGivenGroupAddress) {
    std::string why;
    if (!namespacesAvailable(&why)) GTEST_SKIP() << why;
    KORA_IN_OWN_PROCESS();
    ASSERT_TRUE(enterMulticastNamespace());
    Uplink up;
    TestNode a;
    ASSERT_TRUE(a.make(kA, 0, kBase, kPortBase));
    ASSERT_TRUE(a.start());
    DataXBarMCastAddress override = {0xEFFF4D07, 47999, kLoopback};
    int32_t group = -1;
    const int32_t flow = openDataXBarMCastFlow(a.node, &group, &override);
    ASSERT_GE(flow, 0);
    const DataXBarMCastGroupInfo *e = getDataXBarMCastIDInfo(a.node, group);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0xEFFF4D07u, e->groupIP);
    EXPECT_EQ(47999u, e->port);
    EXPECT_TRUE(loJoined(0xEFFF4D07));
    ASSERT_EQ(0, up.bind(a.node, flow));
    // The creator hears its own group on loopback.
    auto m = bytes(100, 3);
    ASSERT_GT(sendOn(a.node, flow, m), 0);
    EXPECT_TRUE(receives(a.node, flow, m, 3000));
}

}  // namespace
