// kora-test-labels: threaded
// kora-test-timeout: 300
// Two and three data cross bar nodes, each in a network namespace of its
// own behind a bridge: discovery by self-claims, negotiated unicast flows
// both ways, multicast groups, anycast, and stopping without hangs.
#include <gtest/gtest.h>

#include "../boardcomm/isolation.h"
#include "NodeRig.h"

using node_rig::NodeProc;
using node_rig::openFlow;
using node_rig::split;

namespace {

std::string hexOf(const std::vector<uint8_t> &v) { return node_rig::toHex(v.data(), v.size()); }

std::vector<uint8_t> pattern(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 8));
    return v;
}

bool neighbours(NodeProc &a, NodeProc &b)
{
    return a.command("neighbour " + std::to_string(b.id())) == "YES" &&
           b.command("neighbour " + std::to_string(a.id())) == "YES";
}

// Starts nodes 0 .. n-1 and waits until each lists every other one as a
// neighbour (self-claims go out every 2 s).
void startMesh(std::vector<std::unique_ptr<NodeProc>> &nodes, int n)
{
    for (int i = 0; i < n; i++) {
        nodes.emplace_back(new NodeProc);
        ASSERT_TRUE(nodes.back()->spawn(i)) << "helper " << i;
        ASSERT_TRUE(nodes.back()->start()) << "node " << i;
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            ASSERT_TRUE(node_rig::waitUntil([&] { return neighbours(*nodes[i], *nodes[j]); }, 10000))
                << "nodes " << i << " and " << j << " never heard each other's self-claims";
}

void expectDelivered(NodeProc &from, int fromFlow, NodeProc &to, int toFlow, int word,
                     const std::vector<uint8_t> &payload)
{
    std::string hex = hexOf(payload);
    EXPECT_EQ(from.command("send " + std::to_string(fromFlow) + " " + std::to_string(word) + " " + hex),
              "SENT " + std::to_string(payload.size() + 16 + 20))
        << payload.size() << " bytes";
    EXPECT_EQ(to.command("recv " + std::to_string(toFlow) + " 5000"), "MSG " + std::to_string(word) + " " + hex)
        << payload.size() << " bytes";
}

TEST(NodeNetwork, TwoNodesFindEachOtherAndExchangeOnAFlowBothWays)
{
    NODE_RIG_HUB();
    std::vector<std::unique_ptr<NodeProc>> nodes;
    ASSERT_NO_FATAL_FAILURE(startMesh(nodes, 2));
    NodeProc &a = *nodes[0], &b = *nodes[1];
    // Self-claims arrive on daemon paths: neighbours, but no route yet.
    EXPECT_EQ(a.command("route " + std::to_string(b.id())), "NONE");

    int fa = -1, fb = -1;
    ASSERT_TRUE(openFlow(a, b, &fa, &fb));
    // The connection made for the flow gives both a direct route over it.
    std::vector<std::string> ra = split(a.command("route " + std::to_string(b.id())));
    ASSERT_EQ(ra.size(), 4u);
    EXPECT_EQ(ra[0], "ROUTE");
    EXPECT_EQ(atoi(ra[1].c_str()), b.id());
    EXPECT_GT(atoi(ra[2].c_str()), 8);
    EXPECT_EQ(ra[3], "1");
    EXPECT_TRUE(node_rig::waitUntil([&] { return b.command("route " + std::to_string(a.id())) != "NONE"; }, 3000));
    EXPECT_EQ(a.command("flow " + std::to_string(fa)), "FLOW 1 " + std::to_string(fb));
    EXPECT_EQ(b.command("flow " + std::to_string(fb)), "FLOW 1 " + std::to_string(fa));

    // Byte units (user word 0) and payloads of 1 byte up to the largest one
    // (its frame, with the 32-byte phy header, is the receivers' 10218-byte
    // limit).
    for (size_t size : {1u, 3u, 64u, 1500u, 10000u, 10186u}) {
        expectDelivered(a, fa, b, fb, 0, pattern(size, (int)size));
        expectDelivered(b, fb, a, fa, 0, pattern(size, (int)size + 1));
    }
    // User words above 4 are carried but never converted.
    expectDelivered(a, fa, b, fb, 9, pattern(12, 5));
    // 32-bit units (user word 2): big-endian on the wire, host order at both
    // ends, so the payload arrives as it was sent.
    expectDelivered(b, fb, a, fa, 2, pattern(16, 6));
    // One byte more than the largest payload is refused by the sender.
    EXPECT_EQ(a.command("send " + std::to_string(fa) + " 0 " + hexOf(pattern(10187, 1))), "SENT -1");
    // Many in a row keep their order and content.
    EXPECT_EQ(a.command("blast " + std::to_string(fa) + " 700 200"), "SENT 200 0");
    std::vector<std::string> d = split(b.command("drain " + std::to_string(fb) + " 200 10000", 15000));
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[1], "200");
    EXPECT_EQ(d[3], "0") << "messages arrived out of order or changed";

    // Closing at one end removes the flow at the other (removal request).
    EXPECT_EQ(a.command("close " + std::to_string(fa)), "CLOSED 0");
    EXPECT_TRUE(node_rig::waitUntil([&] { return b.command("flow " + std::to_string(fb)) == "GONE"; }, 3000));

    EXPECT_EQ(a.quit(), 0) << "node a did not stop cleanly";
    EXPECT_EQ(b.quit(), 0) << "node b did not stop cleanly";
}

TEST(NodeNetwork, ThreeNodesEachReachTheOthers)
{
    NODE_RIG_HUB();
    std::vector<std::unique_ptr<NodeProc>> nodes;
    ASSERT_NO_FATAL_FAILURE(startMesh(nodes, 3));
    NodeProc &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    int fac, fca, fbc, fcb, fab, fba;
    ASSERT_TRUE(openFlow(a, c, &fac, &fca));
    ASSERT_TRUE(openFlow(b, c, &fbc, &fcb));
    ASSERT_TRUE(openFlow(a, b, &fab, &fba));
    expectDelivered(a, fac, c, fca, 0, pattern(100, 1));
    expectDelivered(b, fbc, c, fcb, 0, pattern(100, 2));
    expectDelivered(c, fca, a, fac, 0, pattern(5000, 3));
    expectDelivered(c, fcb, b, fbc, 0, pattern(5000, 4));
    expectDelivered(a, fab, b, fba, 0, pattern(10186, 5));
    // A second flow between the same two nodes rides the same connection
    // and keeps its traffic apart from the first.
    int fac2, fca2;
    ASSERT_TRUE(openFlow(a, c, &fac2, &fca2));
    EXPECT_NE(fac2, fac);
    expectDelivered(a, fac2, c, fca2, 0, pattern(33, 6));
    expectDelivered(a, fac, c, fca, 0, pattern(34, 7));
    for (auto *n : {&a, &b, &c})
        for (auto *m : {&a, &b, &c})
            if (n != m) {
                EXPECT_NE(n->command("route " + std::to_string(m->id())), "NONE")
                    << n->index() << " -> " << m->index();
            }
    for (auto *n : {&a, &b, &c})
        EXPECT_EQ(n->quit(), 0) << "node " << n->index() << " did not stop cleanly";
}

TEST(NodeNetwork, OpenToAnUnknownNodeFailsAndLeavesNoFlow)
{
    NODE_RIG_HUB();
    std::vector<std::unique_ptr<NodeProc>> nodes;
    ASSERT_NO_FATAL_FAILURE(startMesh(nodes, 1));
    NodeProc &a = *nodes[0];
    EXPECT_EQ(a.command("open " + std::to_string(7 << 16) + " 2", 10000), "FAIL");
    // The flow ids handed out next start where they did: nothing was left.
    EXPECT_EQ(a.command("flow 0"), "GONE");
    EXPECT_EQ(a.command("flow 1"), "GONE");
    EXPECT_EQ(a.quit(), 0);
}

TEST(NodeNetwork, MulticastGroupReachesMembersUntilTheyLeave)
{
    NODE_RIG_HUB();
    std::vector<std::unique_ptr<NodeProc>> nodes;
    ASSERT_NO_FATAL_FAILURE(startMesh(nodes, 3));
    NodeProc &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    std::vector<std::string> g = split(a.command("mcreate"));
    ASSERT_EQ(g.size(), 5u);
    ASSERT_EQ(g[0], "MGROUP");
    int32_t group = atoi(g[1].c_str());
    int fa = atoi(g[2].c_str());
    EXPECT_EQ(group, a.id() + 256) << "first own group is number 1";
    EXPECT_EQ((uint32_t)strtoul(g[3].c_str(), nullptr, 10), node_rig::hostIP(node_rig::kMCastBase) + 1);
    EXPECT_EQ(atoi(g[4].c_str()), node_rig::kPortBase + 1);
    int fb = -1, fc = -1;
    for (auto *m : {&b, &c}) {
        EXPECT_EQ(m->command("maddinfo " + g[1] + " " + g[3] + " " + g[4]), "OK");
        std::vector<std::string> j = split(m->command("mjoin " + g[1]));
        ASSERT_EQ(j.size(), 2u) << "member " << m->index();
        ASSERT_EQ(j[0], "FLOW");
        (m == &b ? fb : fc) = atoi(j[1].c_str());
    }
    // Joining one's own group as a foreign one is refused.
    EXPECT_EQ(a.command("mjoin " + g[1]), "FAIL");

    std::vector<uint8_t> p = pattern(300, 9);
    std::string hex = hexOf(p);
    auto sendAll = [&](const std::vector<uint8_t> &payload) {
        return a.command("send " + std::to_string(fa) + " 0 " + hexOf(payload));
    };
    EXPECT_NE(sendAll(p), "SENT -1");
    EXPECT_EQ(b.command("recv " + std::to_string(fb) + " 5000"), "MSG 0 " + hex);
    EXPECT_EQ(c.command("recv " + std::to_string(fc) + " 5000"), "MSG 0 " + hex);

    // c leaves: b still hears the group, c's flow is gone.
    EXPECT_EQ(c.command("mleave " + g[1]), "LEFT 0");
    EXPECT_EQ(c.command("flow " + std::to_string(fc)), "GONE");
    std::vector<uint8_t> p2 = pattern(40, 10);
    EXPECT_NE(sendAll(p2), "SENT -1");
    EXPECT_EQ(b.command("recv " + std::to_string(fb) + " 5000"), "MSG 0 " + hexOf(p2));

    // And can come back.
    std::vector<std::string> j = split(c.command("mjoin " + g[1]));
    ASSERT_EQ(j.size(), 2u) << "rejoining a group that was left";
    fc = atoi(j[1].c_str());
    std::vector<uint8_t> p3 = pattern(41, 11);
    EXPECT_NE(sendAll(p3), "SENT -1");
    EXPECT_EQ(c.command("recv " + std::to_string(fc) + " 5000"), "MSG 0 " + hexOf(p3));
    for (auto *n : {&a, &b, &c})
        EXPECT_EQ(n->quit(), 0) << "node " << n->index() << " did not stop cleanly";
}

// A plain UDP client in the hub asks a node's anycast port and gets the
// answer back at its own address.
TEST(NodeNetwork, AnycastFlowAnswersTheAskingClient)
{
    NODE_RIG_HUB();
    std::vector<std::unique_ptr<NodeProc>> nodes;
    ASSERT_NO_FATAL_FAILURE(startMesh(nodes, 1));
    NodeProc &a = *nodes[0];
    std::vector<std::string> r = split(a.command("anycast 7300"));
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[0], "ANYCAST");
    int32_t address = atoi(r[1].c_str());
    EXPECT_EQ(address, a.id() + 0x8000 + 256) << "first anycast number is 1";

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(node_rig::hostIP(node_rig::kHubIP));
    ASSERT_EQ(bind(s, (sockaddr *)&me, sizeof me), 0);
    socklen_t ml = sizeof me;
    getsockname(s, (sockaddr *)&me, &ml);
    timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    a.post("anyecho " + r[2] + " 8000");
    // A data frame as any client builds it: 32-byte header, routes -1,
    // payload type 0 (bytes).
    std::vector<uint8_t> payload = pattern(77, 12);
    std::vector<uint8_t> frame(32, 0);
    uint32_t head[8] = {htonl((uint32_t)(32 + payload.size())), htonl(32), htonl(0), htonl(0),
                        0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    memcpy(frame.data(), head, 32);
    frame.insert(frame.end(), payload.begin(), payload.end());
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(7300);
    to.sin_addr.s_addr = htonl(node_rig::hostIP(a.ip()));
    // The node's reply names the client's address as it saw it.
    std::string want = "ECHOED " + std::string(node_rig::kHubIP) + " " + std::to_string(ntohs(me.sin_port)) +
                       " " + std::to_string(payload.size());
    std::string got;
    uint8_t back[11000];
    ssize_t n = -1;
    for (int tries = 0; tries < 3 && n < 0; tries++) {
        ASSERT_EQ(sendto(s, frame.data(), frame.size(), 0, (sockaddr *)&to, sizeof to), (ssize_t)frame.size());
        n = recv(s, back, sizeof back, 0);
    }
    got = a.reply(10000);
    EXPECT_EQ(got, want);
    ASSERT_EQ(n, (ssize_t)(32 + payload.size()))
        << "no answer datagram; the node's route to its anycast address: " << a.command("route " + r[1])
        << ", its flow: " << a.command("flow " + r[2]);
    uint32_t w[8];
    memcpy(w, back, 32);
    EXPECT_EQ(ntohl(w[0]), (uint32_t)n);
    EXPECT_EQ(ntohl(w[1]), 32u);
    EXPECT_EQ(ntohl(w[2]), 0u) << "data class";
    EXPECT_EQ(ntohl(w[3]), 7u) << "user word as payload type";
    EXPECT_EQ(std::vector<uint8_t>(back + 32, back + n), payload);
    close(s);
    EXPECT_EQ(a.quit(), 0);
}

} // namespace
