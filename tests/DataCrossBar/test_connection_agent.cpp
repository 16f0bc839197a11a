// kora-test-labels: threaded
// The connection agent: the identity exchange between an accepting and a
// connecting node on loopback, the identity on the wire, and the messages
// an entry must refuse or ignore.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DataCrossBar/ZENTDataXBar.h"
#include "node_test_kit.h"

using namespace node_kit;

namespace {

const int32_t kA = 0x00110000;
const int32_t kB = 0x00220000;

std::vector<uint8_t> identity(int32_t path, int32_t code, int32_t id, int32_t type, int32_t length = 32) {
    int32_t words[8] = {DATAXBAR_IDENTITY_CLASS, DATAXBAR_IDENTITY_PAYLOAD_TYPE, path, code, id, type, 0, 0};
    std::vector<uint8_t> m(reinterpret_cast<uint8_t *>(words), reinterpret_cast<uint8_t *>(words) + 32);
    m.resize(static_cast<size_t>(length));
    return m;
}

int process(TestNode &n, const std::vector<uint8_t> &m) {
    return processDataXBarConnectionAgentMessage(n.connection(), m.data(), static_cast<int32_t>(m.size()));
}

uint32_t be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// A listening socket of the test's own on a free loopback port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int accept1(int ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

bool readAll(int fd, uint8_t *buf, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

TEST(ConnectionAgent, AcceptingAndConnectingNodesBecomeNeighbours) {
    TestNode a, b;
    ASSERT_TRUE(a.make(kA, freePort()));
    ASSERT_TRUE(b.make(kB, 0));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The connecting side knows its peer from the peer's self-claims.
    ASSERT_EQ(0, teach(b, a));

    int slot = -1;
    ASSERT_TRUE(waitFor([&] {
        slot = setupTCPClient(getDataXBarPhy(b.node), &kLoopback, a.tcpPort);
        return slot >= 0;
    }, 3000)) << "the daemon never listened";
    DataXBarPrematurePath entry = {slot, kA, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_NEW, 0};
    ASSERT_EQ(0, addDataXBarPrematurePath(b.node, &entry));
    DataXBarPrematurePath got;
    ASSERT_EQ(0, getDataXBarConnectionAgentPath(b.connection(), slot, &got));
    EXPECT_EQ(DATAXBAR_PREMATURE_SENT, got.state);
    EXPECT_EQ(DATAXBAR_PREMATURE_TTL, got.ttl);
    ASSERT_EQ(0, startCommunicationPath(getDataXBarPhy(b.node), slot));

    ASSERT_TRUE(waitFor([&] {
        return a.hasNeighbour(kB) && b.hasNeighbour(kA) && a.hasAgent(kB) && b.hasAgent(kA) &&
               a.pending() == 0 && b.pending() == 0;
    }, 4000)) << "A knows B " << a.hasNeighbour(kB) << ", B knows A " << b.hasNeighbour(kA)
              << ", pending " << a.pending() << "/" << b.pending();
    // Both ends have a direct route over their end of the connection.
    DataXBarRoute ra, rb;
    ASSERT_EQ(0, findDataXBarRoute(a.routing(), kB, &ra));
    ASSERT_EQ(0, findDataXBarRoute(b.routing(), kA, &rb));
    EXPECT_EQ(kB, ra.via);
    EXPECT_EQ(1, ra.hops);
    EXPECT_EQ(slot, rb.path);
    EXPECT_EQ(4, getDataXBarTypeByID(a.node, kB));
}

class IdleAgent : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(n.make(kA, 0)); }
    TestNode n;
};

TEST_F(IdleAgent, OnlyNewAndAcceptedEntriesAreAdded) {
    DataXBarPrematurePath e = {20, 0, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_SENT, 5};
    EXPECT_EQ(-1, addDataXBarConnectionAgentPath(n.connection(), &e));
    e.state = 3;
    EXPECT_EQ(-1, addDataXBarConnectionAgentPath(n.connection(), &e));
    e.state = DATAXBAR_PREMATURE_NEW; // the identity cannot go out: no path 20
    EXPECT_EQ(-1, addDataXBarConnectionAgentPath(n.connection(), &e));
    e.state = DATAXBAR_PREMATURE_ACCEPTED;
    e.ttl = 99;
    EXPECT_EQ(0, addDataXBarConnectionAgentPath(n.connection(), &e));
    EXPECT_EQ(-1, addDataXBarConnectionAgentPath(n.connection(), &e)) << "one entry per path";
    DataXBarPrematurePath got;
    ASSERT_EQ(0, getDataXBarConnectionAgentPath(n.connection(), 20, &got));
    EXPECT_EQ(DATAXBAR_PREMATURE_TTL, got.ttl);
    EXPECT_EQ(1, n.pending());
}

TEST_F(IdleAgent, AcceptedEntryRefusesBadIdentities) {
    DataXBarPrematurePath e = {20, 0, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_ACCEPTED, 5};
    ASSERT_EQ(0, addDataXBarConnectionAgentPath(n.connection(), &e));
    struct Case {
        const char *what;
        std::vector<uint8_t> message;
        int result;
    } cases[] = {
        {"own id", identity(20, 0, kA, 1), -1},
        {"sub address as id", identity(20, 0, kB + 1, 1), -1},
        {"id 0", identity(20, 0, 0, 1), -1},
        {"bit 31", identity(20, 0, static_cast<int32_t>(0x80220000u), 1), -1},
        {"short payload", identity(20, 0, kB, 1, 31), -1},
        {"header only", identity(20, 0, kB, 1, 12), -1},
        {"unknown code", identity(20, 2, kB, 1), 0},
        {"confirmation in state 2", identity(20, 1, kB, 1), 0},
        {"another path", identity(21, 0, kB, 1), 0},
        {"class 2", [] { auto m = identity(20, 0, kB, 1); m[0] = 2; return m; }(), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, process(n, c.message)) << c.what;
        EXPECT_FALSE(n.hasNeighbour(kB)) << c.what;
        EXPECT_EQ(1, n.pending()) << c.what;
    }
    EXPECT_EQ(-1, processDataXBarConnectionAgentMessage(n.connection(), nullptr, 32));
    // A good identity on a path the phy does not have registers the peer
    // but cannot be linked: the entry stays and times out.
    EXPECT_EQ(-1, process(n, identity(20, 0, kB, 1)));
    EXPECT_EQ(1, n.pending());
}

TEST_F(IdleAgent, TimeToLiveClosesAfterFivePasses) {
    DataXBarPrematurePath e = {20, 0, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_ACCEPTED, 5};
    ASSERT_EQ(0, addDataXBarConnectionAgentPath(n.connection(), &e));
    for (int pass = 1; pass <= 4; ++pass) {
        processDataXBarConnectionAgentTTL(n.connection());
        DataXBarPrematurePath got;
        ASSERT_EQ(0, getDataXBarConnectionAgentPath(n.connection(), 20, &got)) << pass;
        EXPECT_EQ(5 - pass, got.ttl);
    }
    // The fifth pass removes it; its close fails, there is no such path.
    EXPECT_EQ(-1, processDataXBarConnectionAgentTTL(n.connection()));
    EXPECT_EQ(0, n.pending());
}

// An outgoing path to a listener of the test: the identity on the wire, and
// what the waiting entry ignores.
TEST(ConnectionAgentWire, OutgoingEntrySendsIdentityAndIgnoresIdentities) {
    Listener far;
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    const int slot = setupTCPClient(getDataXBarPhy(n.node), &kLoopback, far.port);
    ASSERT_GE(slot, 9);
    const int peerFd = far.accept1(2000);
    ASSERT_GE(peerFd, 0);
    DataXBarPrematurePath e = {slot, kB, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_NEW, 0};
    ASSERT_EQ(0, addDataXBarPrematurePath(n.node, &e));
    ASSERT_EQ(0, startCommunicationPath(getDataXBarPhy(n.node), slot));

    uint8_t frame[36];
    ASSERT_TRUE(readAll(peerFd, frame, sizeof frame, 2000));
    const uint32_t expect[9] = {36, 16, 1, 2, 0, static_cast<uint32_t>(kA), 4, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(expect[i], be32(frame + 4 * i)) << "word " << i;

    // State 1 waits for a confirmation: an identity changes nothing.
    EXPECT_EQ(0, process(n, identity(slot, 0, kB, 1)));
    // A confirmation from another node than expected leaves it pending too.
    EXPECT_EQ(-1, process(n, identity(slot, 1, 0x00330000, 1)));
    EXPECT_EQ(-1, process(n, identity(slot, 1, kA, 1)));
    DataXBarPrematurePath got;
    ASSERT_EQ(0, getDataXBarConnectionAgentPath(n.connection(), slot, &got));
    EXPECT_EQ(DATAXBAR_PREMATURE_SENT, got.state);
    EXPECT_FALSE(n.hasNeighbour(kB));
    close(peerFd);
}

// A confirmation arriving over the wire completes the outgoing entry.
TEST(ConnectionAgentWire, ConfirmationFromTheExpectedNodeCompletes) {
    Listener far;
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    ASSERT_TRUE(n.start());
    int32_t body[8] = {0, kB, 9, 1, 0, 16, static_cast<int32_t>(kLoopback), far.port};
    ASSERT_EQ(0, actDataXBarRoutingAgent(n.routing(), 2, body, sizeof body));
    const int slot = setupTCPClient(getDataXBarPhy(n.node), &kLoopback, far.port);
    ASSERT_GE(slot, 9);
    const int peerFd = far.accept1(2000);
    ASSERT_GE(peerFd, 0);
    DataXBarPrematurePath e = {slot, kB, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_NEW, 0};
    ASSERT_EQ(0, addDataXBarPrematurePath(n.node, &e));
    ASSERT_EQ(0, startCommunicationPath(getDataXBarPhy(n.node), slot));
    uint8_t frame[36];
    ASSERT_TRUE(readAll(peerFd, frame, sizeof frame, 2000));

    // Confirmation {code 1, B, type 9} framed as the far node would.
    uint32_t reply[9] = {36, 16, 1, 2, 1, static_cast<uint32_t>(kB), 9, 0, 0};
    for (uint32_t &w : reply) w = htonl(w);
    ASSERT_EQ(36, send(peerFd, reply, sizeof reply, 0));
    ASSERT_TRUE(waitFor([&] { return n.pending() == 0 && n.hasAgent(kB); }, 3000));
    EXPECT_EQ(1, hasDataXBarNeighborPath(n.routing(), kB, slot));
    DataXBarRoute r;
    ASSERT_EQ(0, findDataXBarRoute(n.routing(), kB, &r));
    EXPECT_EQ(slot, r.path);
    close(peerFd);
}

// Frames that raced ahead of a path's hand-over reach the path's new
// tunnel; a premature path's data frames are dropped.
TEST(ConnectionAgentWire, FramesAfterTheHandOverArePassedOn) {
    Listener far;
    Uplink now; // stands in for the TxRx agent's tunnel the path went to
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    const int slot = setupTCPClient(getDataXBarPhy(n.node), &kLoopback, far.port);
    ASSERT_GE(slot, 9);
    RawPathLink link = {&now.tunnel, nullptr, 1};
    ASSERT_EQ(0, linkCommunicationPath(getDataXBarPhy(n.node), slot, &link));
    int32_t frame[9] = {3, 2, slot, 1, kB, kA, 4, -1, 0};
    std::vector<uint8_t> m(reinterpret_cast<uint8_t *>(frame), reinterpret_cast<uint8_t *>(frame) + 36);
    uint8_t buf[64];
    CommPathTxRxArg take = {nullptr, buf, sizeof buf};

    DataXBarPrematurePath e = {slot, 0, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_ACCEPTED, 5};
    ASSERT_EQ(0, addDataXBarConnectionAgentPath(n.connection(), &e));
    EXPECT_EQ(0, process(n, m));
    EXPECT_EQ(-1, commDataTunnelTakeOrDrop(&now.tunnel, 0, &take)) << "still premature: dropped";

    ASSERT_EQ(0, removeDataXBarConnectionAgentPath(n.connection(), slot));
    EXPECT_EQ(0, process(n, m));
    take.length = sizeof buf;
    ASSERT_EQ(36, commDataTunnelTakeOrDrop(&now.tunnel, 0, &take));
    EXPECT_EQ(0, memcmp(buf, m.data(), 36));
    // Nothing goes back into the tunnel it came from.
    EXPECT_EQ(0, forwardToCommunicationPathTunnel(getDataXBarPhy(n.node), slot, &now.tunnel,
                                                  &take));
    EXPECT_EQ(-1, forwardToCommunicationPathTunnel(getDataXBarPhy(n.node), 77, nullptr, &take));
    int peer = far.accept1(1000);
    if (peer >= 0) close(peer);
}

}  // namespace
