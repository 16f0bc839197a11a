// kora-test-labels: threaded slow
// kora-test-timeout: 300
// The node against the independent foreign node over the ageing periods: a
// flow the foreign node keeps acknowledging lives on while a silent one
// ages out, and once the foreign node has no flow left and stops claiming
// itself it is dropped as a neighbour and its connection is closed.
#include <gtest/gtest.h>

#include "../boardcomm/isolation.h"
#include "NodeRig.h"

using node_rig::NodeProc;
using node_rig::split;
using Peer = node_rig::XBarPeer;

namespace {

const int32_t kPeerId = 0x30 << 16;
const std::string P = std::to_string(kPeerId);

TEST(NodePeerSlow, AcknowledgedFlowLivesSilentFlowAgesAndASilentNeighbourIsDropped)
{
    NODE_RIG_HUB_WITH_PEER();
    NodeProc node;
    Peer p;
    ASSERT_TRUE(node.spawn(0) && node.start());
    ASSERT_TRUE(p.spawn(kPeerId));
    const std::string N = std::to_string(node.id()), ip = node.ip();
    const std::string hub = node_rig::kHubIP;

    ASSERT_EQ(p("udp " + ip + " 7001"), "OK");
    // Self-claims every 2 s, as a node sends them, keep us a neighbour.
    ASSERT_EQ(p("every 2 selfclaim 0:" + hub + ":7777"), "OK");
    ASSERT_EQ(p("connect " + ip + " 7000"), "OK");
    ASSERT_EQ(p("identity"), "OK");
    ASSERT_EQ(p("expectconfirm " + N + " 9 5"), "OK") << p.log();
    std::string kept, silent;
    for (const char *flow : {"5", "6"}) {
        ASSERT_EQ(p(std::string("flowreq ") + flow + " " + N + " 2"), "OK");
        std::vector<std::string> c = split(p(std::string("expectreqconfirm ") + flow + " " + N + " 5"));
        ASSERT_EQ(c.size(), 2u) << p.log();
        (flow[0] == '5' ? kept : silent) = c[1];
    }
    ASSERT_EQ(p("every 4 alive 5 " + N + " " + kept), "OK");

    // Eight 5 s ageing passes without an acknowledge: about 40 s.
    long long t0 = node_rig::monoNs();
    ASSERT_TRUE(node_rig::waitUntil([&] { return node.command("flow " + silent) == "GONE"; }, 60000, 500))
        << "a flow that heard nothing never aged out";
    double seconds = (node_rig::monoNs() - t0) / 1e9;
    EXPECT_GE(seconds, 30.0) << "aged out too early";
    EXPECT_LE(seconds, 50.0) << "aged out too late";
    EXPECT_EQ(node.command("flow " + kept), "FLOW 1 5") << "an acknowledged flow aged out";
    EXPECT_EQ(node.command("neighbour " + P), "YES");
    // Data still moves on the kept flow.
    ASSERT_EQ(p("data 5 " + N + " " + kept + " 0 0badf00d"), "OK");
    EXPECT_EQ(node.command("recv " + kept + " 3000"), "MSG 0 0badf00d");

    // We end the kept flow and fall silent. Traffic on a connection keeps
    // its neighbour alive (the node's own alive acknowledges too), so with
    // no flow left nothing does: six 2 s passes after the last self-claim,
    // give or take a statistics period of the traffic just before, the node
    // drops us, our routes and our connection.
    ASSERT_EQ(p("removal 5 " + N + " " + kept), "OK");
    EXPECT_TRUE(node_rig::waitUntil([&] { return node.command("flow " + kept) == "GONE"; }, 3000));
    ASSERT_EQ(p("quiet"), "OK") << "a background command failed: " << p.log();
    t0 = node_rig::monoNs();
    std::string end = p("waiteof 30");
    seconds = (node_rig::monoNs() - t0) / 1e9;
    EXPECT_TRUE(end == "EOF" || end == "RESET") << "the dead neighbour's connection stayed open: " << end;
    EXPECT_LE(seconds, 22.0);
    EXPECT_EQ(node.command("neighbour " + P), "NO");
    EXPECT_EQ(node.command("route " + P), "NONE");
    p.quit();
    EXPECT_EQ(node.quit(), 0);
}

} // namespace
