// kora-test-labels: threaded slow
// kora-test-timeout: 120
// A connection accepted by the node's TCP daemon whose peer never speaks is
// closed about five seconds later, and a flood of such connections does not
// keep the node from serving a real peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "node_test_kit.h"

using namespace node_kit;

namespace {

const int32_t kA = 0x00110000;
const int32_t kB = 0x00220000;

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the node has closed the connection (end of stream or reset).
bool closedByPeer(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(PrematurePath, SilentAcceptedPathIsClosedAfterFiveSeconds) {
    TestNode a;
    ASSERT_TRUE(a.make(kA, freePort()));
    ASSERT_TRUE(a.start());
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(a.tcpPort)) >= 0; }, 3000));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return a.pending() == 1; }, 2000));
    ASSERT_TRUE(waitFor([&] { return a.pending() == 0; }, 8000)) << "the entry never timed out";
    const double removed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(removed, 3.5);
    EXPECT_LE(removed, 6.5);
    EXPECT_TRUE(waitFor([&] { return closedByPeer(fd); }, 2000)) << "the connection stayed open";
    EXPECT_FALSE(a.hasNeighbour(kB));
    close(fd);
}

TEST(PrematurePath, FloodOfSilentConnectionsDoesNotStopARealPeer) {
    TestNode a, b;
    ASSERT_TRUE(a.make(kA, freePort()));
    ASSERT_TRUE(b.make(kB, 0));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_EQ(0, teach(b, a));
    std::vector<int> silent;
    ASSERT_TRUE(waitFor([&] {
        int fd = connectTo(a.tcpPort);
        if (fd >= 0) silent.push_back(fd);
        return fd >= 0;
    }, 3000));
    for (int i = 0; i < 40; ++i) {
        int fd = connectTo(a.tcpPort);
        if (fd >= 0) silent.push_back(fd);
    }
    const int slot = setupTCPClient(getDataXBarPhy(b.node), &kLoopback, a.tcpPort);
    ASSERT_GE(slot, 0);
    DataXBarPrematurePath entry = {slot, kA, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_NEW, 0};
    ASSERT_EQ(0, addDataXBarPrematurePath(b.node, &entry));
    ASSERT_EQ(0, startCommunicationPath(getDataXBarPhy(b.node), slot));
    EXPECT_TRUE(waitFor([&] { return a.hasAgent(kB) && b.hasAgent(kA); }, 4000));
    // The silent ones all go within the limit, the real peer stays.
    EXPECT_TRUE(waitFor([&] { return a.pending() == 0; }, 8000));
    for (int fd : silent) {
        EXPECT_TRUE(waitFor([&] { return closedByPeer(fd); }, 3000));
        close(fd);
    }
    EXPECT_TRUE(a.hasNeighbour(kB));
    EXPECT_EQ(1, hasDataXBarNeighborPath(b.routing(), kA, slot));
}

}  // namespace
