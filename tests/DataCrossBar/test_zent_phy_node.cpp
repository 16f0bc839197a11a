// kora-test-labels: threaded
// The phy inside a node: the TCP daemon hands every accepted connection to
// the connection agent as a premature path whose receive side feeds the
// agent, and the UDP daemon's receiver feeds the routing agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DataCrossBar/ZENTPhy.h"
#include "node_test_kit.h"

using namespace node_kit;

namespace {

const int32_t kNode = 0x00310000;

TEST(ZENTPhyInNode, AcceptedConnectionBecomesAPrematurePathOfTheConnectionAgent)
{
    TestNode n;
    uint16_t port = freePort();
    ASSERT_TRUE(n.make(kNode, port));
    ASSERT_TRUE(n.start());
    int c = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            c = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(kLoopback);
            a.sin_port = htons(port);
            if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return true;
            close(c);
            c = -1;
            return false;
        },
        5000));
    ZENTPhy *phy = getDataXBarPhy(n.node);
    DataXBarPrematurePath entry;
    ASSERT_TRUE(waitFor(
        [&] { return getDataXBarConnectionAgentPath(n.connection(), 9, &entry) == 0; }, 5000));
    EXPECT_EQ(9, entry.pathIndex);
    EXPECT_EQ(0, entry.peerId);
    EXPECT_EQ(7, entry.kind);
    EXPECT_EQ(2, entry.state);
    CommunicationPath *p = getCommunicationPath(phy, 9);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(getDataXBarConnectionAgentDataTunnel(n.connection()), p->rxTunnel);
    EXPECT_TRUE(isCommunicationPathRunning(p));
    close(c);
    // The peer went away: the path stops and the phy frees its slot.
    EXPECT_TRUE(waitFor([&] { return !hasCommunicationPath(phy, 9); }, 5000));
}

TEST(ZENTPhyInNode, UDPDaemonReceivesForTheRoutingAgent)
{
    TestNode n;
    ASSERT_TRUE(n.make(kNode, 0));
    uint16_t port = freePort(SOCK_DGRAM);
    ASSERT_EQ(1, setDataXBarUDPDaemon(n.node, &kLoopback, port, 0));
    ZENTPhy *phy = getDataXBarPhy(n.node);
    CommunicationDaemon *d = getCommunicationDaemon(phy, 1);
    CommunicationPath *p = getCommunicationPath(phy, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(&n.routing()->tunnel, d->rxTunnel);
    EXPECT_EQ(&n.routing()->tunnel, p->rxTunnel);
    EXPECT_EQ(p->ownTxTunnel, d->txTunnel);
    ASSERT_TRUE(n.start());
    EXPECT_TRUE(isCommunicationDaemonRunning(d));
}

} // namespace
