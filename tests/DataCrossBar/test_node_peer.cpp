// kora-test-labels: threaded
// kora-test-timeout: 300
// A real node against tests/DataCrossBar/xbar_peer.py, a foreign node
// written from the byte layout of the wire alone: identity exchange,
// routing messages, flow negotiation in both directions, flow data and
// control messages, each checked byte by byte on the peer's side, and
// hostile input the node must refuse while it goes on serving.
#include <gtest/gtest.h>

#include "../boardcomm/isolation.h"
#include "NodeRig.h"

using node_rig::NodeProc;
using node_rig::split;

namespace {

const int32_t kPeerId = 0x30 << 16;
const std::string P = std::to_string(kPeerId);

using Peer = node_rig::XBarPeer;

struct Fixture {
    NodeProc node;
    Peer peer;
    std::string N, nodeIP;
    bool up(int32_t peerId = kPeerId)
    {
        if (!node.spawn(0) || !node.start() || !peer.spawn(peerId))
            return false;
        N = std::to_string(node.id());
        nodeIP = node.ip();
        return true;
    }
    // Connects as a foreign node and completes the identity exchange.
    void identify()
    {
        ASSERT_EQ(peer("connect " + nodeIP + " 7000"), "OK");
        ASSERT_EQ(peer("identity"), "OK");
        ASSERT_EQ(peer("expectconfirm " + N + " 9 5"), "OK") << peer.log();
    }
};

TEST(NodePeer, IdentityIsConfirmedAndMakesTheForeignNodeANeighbourWithARoute)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    f.identify();
    EXPECT_EQ(f.node.command("neighbour " + P), "YES");
    std::vector<std::string> r = split(f.node.command("route " + P));
    ASSERT_EQ(r.size(), 4u) << "no direct route over the accepted connection";
    EXPECT_EQ(r[1], P);
    EXPECT_GT(atoi(r[2].c_str()), 8);
    EXPECT_EQ(r[3], "1");
    EXPECT_EQ(f.peer.quit(), 0) << f.peer.log();
    EXPECT_EQ(f.node.quit(), 0);
}

TEST(NodePeer, RoutingMessagesBothWays)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    Peer &p = f.peer;
    ASSERT_EQ(p("mjoin " + std::string(node_rig::kGroupIP) + " 7002 " + node_rig::kHubIP), "OK");
    // The node's self-claim: one record per daemon, in daemon order: the
    // TCP daemon's listening address, the routing daemon's advertised one,
    // the signalling group.
    EXPECT_EQ(p("expectselfclaim " + f.N + " 9 5"),
              "SELFCLAIM 0:" + f.nodeIP + ":7000 1:" + f.nodeIP + ":7001 2:" + node_rig::kGroupIP + ":7002")
        << p.log();

    // Ours, sent to its routing daemon: a neighbour, no route (daemon path).
    ASSERT_EQ(p("udp " + f.nodeIP + " 7001"), "OK");
    ASSERT_EQ(p("selfclaim 0:" + std::string(node_rig::kHubIP) + ":7777"), "OK");
    EXPECT_TRUE(node_rig::waitUntil([&] { return f.node.command("neighbour " + P) == "YES"; }, 3000));
    EXPECT_EQ(f.node.command("route " + P), "NONE");
    // Node lists and tables on a daemon path make no routes.
    const std::string other = std::to_string(0x31 << 16);
    ASSERT_EQ(p("nodelist " + other + " " + f.N), "OK");
    ASSERT_EQ(p("table " + other + ":1"), "OK");
    // Once it has a neighbour the node lists it (every 5 s).
    EXPECT_EQ(p("expectnodelist " + f.N + " 7"), "NODELIST " + P) << p.log();
    EXPECT_EQ(f.node.command("route " + other), "NONE");
    EXPECT_EQ(f.node.command("neighbour " + other), "NO");
    // A connection gives the node a direct route to us, which its routing
    // table (every 10 s) then carries with one hop.
    f.identify();
    EXPECT_EQ(p("expecttable " + f.N + " 12"), "TABLE " + P + ":1") << p.log();
    EXPECT_EQ(p.quit(), 0) << p.log();
    EXPECT_EQ(f.node.quit(), 0);
}

TEST(NodePeer, ForeignNodeNegotiatesAFlowAndExchangesDataAndControl)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    f.identify();
    Peer &p = f.peer;
    const std::string &N = f.N;
    ASSERT_EQ(p("flowreq 5 " + N + " 2"), "OK");
    std::vector<std::string> c = split(p("expectreqconfirm 5 " + N + " 5"));
    ASSERT_EQ(c.size(), 2u) << p.log();
    ASSERT_EQ(c[0], "CONFIRM") << p.log();
    const std::string nf = c[1];
    EXPECT_EQ(f.node.command("accepted 3000"), "ACCEPTED " + nf + " " + P);
    EXPECT_EQ(f.node.command("flow " + nf), "FLOW 1 5");

    // Data in: bytes (type 0) arrive unchanged; 32-bit units (type 2) are
    // big-endian on the wire and host order (little-endian here) at the node.
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 0 00112233445566778899"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 0 00112233445566778899");
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 2 0102030405060708"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 2 0403020108070605");
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 1 0a0b0c0d"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 1 0b0a0d0c");

    // Data out: header {sender node, receiver node, sender flow, our flow}.
    EXPECT_EQ(f.node.command("send " + nf + " 7 cafe01"), "SENT 39");
    EXPECT_EQ(p("expectdata 5 " + N + " " + nf + " 5"), "DATA 7 cafe01") << p.log();
    EXPECT_EQ(f.node.command("send " + nf + " 2 0102030405060708"), "SENT 44");
    EXPECT_EQ(p("expectdata 5 " + N + " " + nf + " 5"), "DATA 2 0403020108070605") << p.log();

    // A request that names no service (-1) is confirmed without asking any
    // service; one that names our endpoint gets it back in the confirm.
    ASSERT_EQ(p("flowreq 9 " + N + " -1 77"), "OK");
    std::vector<std::string> c9 = split(p("expectreqconfirm 9 " + N + " 5 77"));
    EXPECT_EQ(c9.size(), 2u) << p.log();
    EXPECT_EQ(f.node.command("accepted 500"), "NONE");

    // A frame for a flow id the node does not have reaches nobody, and the
    // flow goes on.
    ASSERT_EQ(p("data 5 " + N + " 999 0 ee"), "OK");
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 0 ff"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 0 ff");

    // The node acknowledges the live flow every 5 s; we answer in kind.
    EXPECT_EQ(p("expectalive 5 " + N + " " + nf + " 7"), "OK") << p.log();
    ASSERT_EQ(p("alive 5 " + N + " " + nf), "OK");

    // A removal request naming another sender flow is not ours to make.
    ASSERT_EQ(p("removal 6 " + N + " " + nf), "OK");
    usleep(500000);
    EXPECT_EQ(f.node.command("flow " + nf), "FLOW 1 5");
    // Ours removes it.
    ASSERT_EQ(p("removal 5 " + N + " " + nf), "OK");
    EXPECT_TRUE(node_rig::waitUntil([&] { return f.node.command("flow " + nf) == "GONE"; }, 3000));
    EXPECT_EQ(p.quit(), 0) << p.log();
    EXPECT_EQ(f.node.quit(), 0);
}

TEST(NodePeer, NodeConnectsToTheForeignNodeAndNegotiatesItsFlow)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    Peer &p = f.peer;
    const std::string &N = f.N;
    std::vector<std::string> l = split(p("listen " + std::string(node_rig::kHubIP) + " 0"));
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(p("udp " + f.nodeIP + " 7001"), "OK");
    ASSERT_EQ(p("selfclaim 0:" + std::string(node_rig::kHubIP) + ":" + l[1]), "OK");
    ASSERT_TRUE(node_rig::waitUntil([&] { return f.node.command("neighbour " + P) == "YES"; }, 3000));

    f.node.post("open " + P + " 2");
    ASSERT_EQ(p("accept 5"), "OK") << "the node did not connect to the advertised TCP daemon";
    ASSERT_EQ(p("expectidentity " + N + " 9 5"), "OK") << p.log();
    ASSERT_EQ(p("confirm"), "OK");
    std::vector<std::string> r = split(p("expectflowreq " + N + " 5"));
    ASSERT_EQ(r.size(), 4u) << p.log();
    EXPECT_EQ(r[0], "FLOWREQ");
    EXPECT_EQ(r[3], "2") << "requested service";
    const std::string nf = r[1];
    ASSERT_EQ(p("reqconfirm 8 " + N + " " + nf), "OK");
    EXPECT_EQ(f.node.reply(10000), "FLOW " + nf);
    EXPECT_EQ(f.node.command("flow " + nf), "FLOW 1 8");

    EXPECT_EQ(f.node.command("send " + nf + " 0 " + std::string(200, 'a')), "SENT 136");
    EXPECT_EQ(p("expectdata 8 " + N + " " + nf + " 5"), "DATA 0 " + std::string(200, 'a')) << p.log();
    ASSERT_EQ(p("data 8 " + N + " " + nf + " 0 5a5a"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 0 5a5a");

    // Closing sends the removal request for both flow ids.
    EXPECT_EQ(f.node.command("close " + nf), "CLOSED 0");
    EXPECT_EQ(p("expectremoval 8 " + N + " " + nf + " 3"), "OK") << p.log();
    EXPECT_EQ(p.quit(), 0) << p.log();
    EXPECT_EQ(f.node.quit(), 0);
}

// A neighbour whose advertised TCP daemon swallows everything (a station
// that died a moment ago and is still in the neighbour cache): the open
// gives up within the time it promises (5 s for the confirm, plus the
// moment a refused connect takes), it does not sit out the send time-out.
TEST(NodePeer, OpenToADaemonThatSwallowsEverythingGivesUpInTime)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    Peer &p = f.peer;
    ASSERT_EQ(f.node.command("neigh 198.18.0.200 02:58:42:00:ff:ff xv0"), "OK");
    ASSERT_EQ(p("udp " + f.nodeIP + " 7001"), "OK");
    ASSERT_EQ(p("selfclaim 0:198.18.0.200:7000"), "OK");
    ASSERT_TRUE(node_rig::waitUntil([&] { return f.node.command("neighbour " + P) == "YES"; }, 3000));
    long long t0 = node_rig::monoNs();
    EXPECT_EQ(f.node.command("open " + P + " 2", 60000), "FAIL");
    double seconds = (node_rig::monoNs() - t0) / 1e9;
    EXPECT_LT(seconds, 10.0) << "openDataXBarFlow blocked its caller " << seconds << " s";
    EXPECT_EQ(p.quit(), 0) << p.log();
    EXPECT_EQ(f.node.quit(), 0);
}

std::string hexWords(std::initializer_list<uint32_t> words)
{
    std::string out;
    char b[9];
    for (uint32_t w : words) {
        snprintf(b, sizeof b, "%08x", w);
        out += b;
    }
    return out;
}

// Bad input from the network is refused and the node goes on serving.
TEST(NodePeer, HostileInputIsRefusedAndTheNodeGoesOn)
{
    NODE_RIG_HUB_WITH_PEER();
    Fixture f;
    ASSERT_TRUE(f.up());
    Peer &p = f.peer;
    const std::string &N = f.N;
    const uint32_t pid = (uint32_t)kPeerId, nid = (uint32_t)f.node.id(), neg = 0xFFFFFFFFu;
    ASSERT_EQ(p("udp " + f.nodeIP + " 7001"), "OK");
    // Datagrams to the routing daemon whose lengths or counts lie.
    for (const std::string &d : {
             hexWords({20, 0x40, 2, 2, 0}),                      // header longer than the datagram
             hexWords({100, 16, 2, 2, 0, pid, 9, 0}),            // total beyond the datagram
             hexWords({28, 16, 2, 2, 1, pid, neg}),              // node list of -1 ids
             hexWords({28, 16, 2, 2, 1, pid, 0x40000001u}),      // 4n overflows 32 bits
             hexWords({32, 16, 2, 2, 3, pid, 0x20000001u, 7}),   // 8n overflows 32 bits
             hexWords({32, 16, 2, 2, 0, pid, 9, 0x0FFFFFFFu}),   // self-claim of 2^28 records
             hexWords({48, 16, 2, 2, 0, pid, 9, 1, 0, 0x1000, 1, 2}), // record longer than the rest
             hexWords({24, 16, 7, 2, 0, pid}),                   // class 7
         })
        ASSERT_EQ(p("udpraw " + d), "OK");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(7001);
    to.sin_addr.s_addr = htonl(node_rig::hostIP(f.nodeIP));
    EXPECT_EQ(sendto(s, "", 0, 0, (sockaddr *)&to, sizeof to), 0) << "an empty datagram";
    close(s);
    Peer twin; // claims the node's own id
    ASSERT_TRUE(twin.spawn(f.node.id()));
    ASSERT_EQ(twin("udp " + f.nodeIP + " 7001"), "OK");
    ASSERT_EQ(twin("selfclaim 0:" + std::string(node_rig::kHubIP) + ":7777"), "OK");

    // The routing daemon still works: a good self-claim makes us a
    // neighbour; the node never became its own neighbour.
    ASSERT_EQ(p("selfclaim 0:" + std::string(node_rig::kHubIP) + ":7777"), "OK");
    EXPECT_TRUE(node_rig::waitUntil([&] { return f.node.command("neighbour " + P) == "YES"; }, 3000));
    EXPECT_EQ(f.node.command("neighbour " + N), "NO");

    // An identity in the node's own name is not confirmed.
    ASSERT_EQ(twin("connect " + f.nodeIP + " 7000"), "OK");
    ASSERT_EQ(twin("identity"), "OK");
    EXPECT_EQ(twin("expectconfirm " + N + " 9 2").substr(0, 7), "TIMEOUT");
    twin.quit();

    // TCP frames whose lengths lie are refused and their connection closed:
    // one byte over the limit; shorter than the header.
    for (const std::string &frame : {hexWords({10219, 16, 1, 2}), hexWords({8, 16, 1, 2})}) {
        ASSERT_EQ(p("connect " + f.nodeIP + " 7000"), "OK");
        ASSERT_EQ(p("raw " + frame), "OK");
        std::string end = p("waiteof 8");
        EXPECT_TRUE(end == "EOF" || end == "RESET") << frame << ": " << end;
    }
    // An identity too short for its five words is not taken; the connection
    // is closed when its time as a premature path runs out.
    ASSERT_EQ(p("connect " + f.nodeIP + " 7000"), "OK");
    ASSERT_EQ(p("raw " + hexWords({24, 16, 1, 2, 0, pid})), "OK");
    EXPECT_EQ(p("expectconfirm " + N + " 9 2").substr(0, 7), "TIMEOUT");
    std::string end = p("waiteof 8");
    EXPECT_TRUE(end == "EOF" || end == "RESET") << end;

    // After all that a fresh connection negotiates a flow as usual.
    f.identify();
    ASSERT_EQ(p("flowreq 5 " + N + " 2"), "OK");
    std::vector<std::string> c = split(p("expectreqconfirm 5 " + N + " 5"));
    ASSERT_EQ(c.size(), 2u) << p.log();
    const std::string nf = c[1];
    const uint32_t nfw = (uint32_t)atoi(nf.c_str());
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 0 abcdef"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 0 abcdef");
    // Control payloads shorter than their type: a removal request of three
    // words, an alive acknowledge of one. The flow stays.
    ASSERT_EQ(p("raw " + hexWords({44, 32, 3, 2, pid, nid, 5, neg, 2, pid, 5})), "OK");
    ASSERT_EQ(p("raw " + hexWords({36, 32, 3, 2, pid, nid, 5, neg, 3})), "OK");
    // A removal request in another node's name for our flow: not taken.
    ASSERT_EQ(p("raw " + hexWords({52, 32, 3, 2, pid, nid, 5, neg, 2, pid + 0x10000, 5, nid, nfw})), "OK");
    usleep(500000);
    EXPECT_EQ(f.node.command("flow " + nf), "FLOW 1 5");
    ASSERT_EQ(p("data 5 " + N + " " + nf + " 0 01"), "OK");
    EXPECT_EQ(f.node.command("recv " + nf + " 3000"), "MSG 0 01");
    p.quit();
    EXPECT_EQ(f.node.quit(), 0);
}

} // namespace
