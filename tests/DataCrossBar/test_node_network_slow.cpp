// kora-test-labels: threaded slow
// kora-test-timeout: 300
// Three data cross bar nodes in network namespaces: a node that is killed
// ages out of the others' neighbour and route tables within the routing
// periods, its flows age out within the flow periods, the survivors go on,
// and a node that comes back under the same id is found and reached again.
#include <gtest/gtest.h>

#include "../boardcomm/isolation.h"
#include "NodeRig.h"

using node_rig::NodeProc;
using node_rig::openFlow;
using node_rig::split;

namespace {

std::string S(int v) { return std::to_string(v); }

bool knows(NodeProc &n, NodeProc &m)
{
    return n.command("neighbour " + S(m.id())) == "YES";
}

TEST(NodeNetworkSlow, KilledNodeAgesOutAndComesBack)
{
    NODE_RIG_HUB();
    NodeProc a, b;
    std::unique_ptr<NodeProc> c(new NodeProc);
    ASSERT_TRUE(a.spawn(0) && a.start());
    ASSERT_TRUE(b.spawn(1) && b.start());
    ASSERT_TRUE(c->spawn(2) && c->start());
    ASSERT_TRUE(node_rig::waitUntil([&] { return knows(a, *c) && knows(b, *c) && knows(a, b) && knows(b, a); },
                                    10000));
    int fac, fca, fbc, fcb, fab, fba;
    ASSERT_TRUE(openFlow(a, *c, &fac, &fca));
    ASSERT_TRUE(openFlow(b, *c, &fbc, &fcb));
    ASSERT_TRUE(openFlow(a, b, &fab, &fba));
    ASSERT_NE(a.command("route " + S(c->id())), "NONE");
    ASSERT_NE(b.command("route " + S(c->id())), "NONE");

    const int32_t cid = c->id();
    c->kill();
    long long killed = node_rig::monoNs();
    auto gone = [&](NodeProc &n) {
        return n.command("neighbour " + S(cid)) == "NO" && n.command("route " + S(cid)) == "NONE";
    };
    // A neighbour lives six ageing passes of 2 s after its last self-claim
    // (sent every 2 s): gone 8 to 12 s after the kill, plus a loop period.
    ASSERT_TRUE(node_rig::waitUntil([&] { return gone(a) && gone(b); }, 20000, 200))
        << "the killed node is still known 20 s later";
    double seconds = (node_rig::monoNs() - killed) / 1e9;
    EXPECT_LE(seconds, 14.5) << "aged out too late";
    EXPECT_GE(seconds, 6.0) << "aged out before its time";
    // The survivors go on between themselves.
    EXPECT_EQ(a.command("send " + S(fab) + " 0 0102"), "SENT 38");
    EXPECT_EQ(b.command("recv " + S(fba) + " 5000"), "MSG 0 0102");
    // Sending towards the dead node fails or goes nowhere, but never hangs.
    EXPECT_NE(a.command("send " + S(fac) + " 0 0102", 5000), "");

    // The same node back under its id: found again and reached on a new flow.
    c.reset(new NodeProc);
    ASSERT_TRUE(c->spawn(2) && c->start());
    ASSERT_TRUE(node_rig::waitUntil([&] { return knows(a, *c) && knows(b, *c); }, 10000));
    int fac2, fca2;
    // a may still hold the TxRx agent of the dead node's connection (its
    // clean-up runs seconds later); the open must connect anew all the same.
    long long t0 = node_rig::monoNs();
    std::string opened = a.command("open " + S(c->id()) + " 2", 40000);
    double openSeconds = (node_rig::monoNs() - t0) / 1e9;
    std::vector<std::string> o = split(opened);
    ASSERT_TRUE(o.size() == 2 && o[0] == "FLOW")
        << "no flow to the node that came back (" << opened << " after " << openSeconds
        << " s); a's route to it: " << a.command("route " + S(c->id()));
    EXPECT_LT(openSeconds, 6.0) << "an open waits at most 5 s for its confirm";
    fac2 = atoi(o[1].c_str());
    std::vector<std::string> acc = split(c->command("accepted 5000"));
    ASSERT_EQ(acc.size(), 3u);
    fca2 = atoi(acc[1].c_str());
    EXPECT_EQ(a.command("send " + S(fac2) + " 0 a1a2a3"), "SENT 39");
    EXPECT_EQ(c->command("recv " + S(fca2) + " 5000"), "MSG 0 a1a2a3");

    // The old flows to the dead node hear no alive acknowledges and age out
    // in their eighth 5 s pass (about 40 s after the last one).
    EXPECT_TRUE(node_rig::waitUntil([&] { return b.command("flow " + S(fbc)) == "GONE"; }, 50000, 500))
        << "a flow to a dead node never aged out";
    // The flows that keep hearing their far end stay.
    EXPECT_EQ(a.command("flow " + S(fab)), "FLOW 1 " + S(fba));
    EXPECT_EQ(a.command("flow " + S(fac2)), "FLOW 1 " + S(fca2));
    EXPECT_EQ(a.quit(), 0);
    EXPECT_EQ(b.quit(), 0);
    EXPECT_EQ(c->quit(), 0);
}

} // namespace
