// kora-test-labels: threaded
// The node's daemon set-ups reach the phy under their numbers and names,
// what the node advertises for them, a custom daemon's thread body finding
// its object through the daemon's path, and a bound source address on the
// node's outgoing connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "node_test_kit.h"

using namespace node_kit;

namespace {

const int32_t kA = 0x00110000;

struct DaemonInfo {
    uint32_t number, size, ip, port;
};

std::vector<DaemonInfo> advertised(ZENTDataXBar *node) {
    std::vector<DaemonInfo> out(9);
    int32_t size = static_cast<int32_t>(out.size() * sizeof(DaemonInfo));
    const int n = getZENTPhyDaemonInfo(getDataXBarPhy(node), out.data(), &size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(NodeDaemons, SetUpsUseTheirNumbersAndNames) {
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    const uint16_t tcp = freePort(), udp = freePort(SOCK_DGRAM), nc = freePort();
    EXPECT_EQ(0, setDataXBarTCPDaemon(n.node, &kLoopback, tcp));
    EXPECT_EQ(1, setDataXBarUDPDaemon(n.node, &kLoopback, udp, 0));
    EXPECT_EQ(4, setDataXBarNCDaemon(n.node, &kLoopback, nc));
    ZENTPhy *phy = getDataXBarPhy(n.node);
    EXPECT_STREQ(DATAXBAR_TCP_DAEMON_NAME, getCommunicationDaemon(phy, 0)->name);
    EXPECT_STREQ(DATAXBAR_UDP_DAEMON_NAME, getCommunicationDaemon(phy, 1)->name);
    EXPECT_STREQ(DATAXBAR_NC_DAEMON_NAME, getCommunicationDaemon(phy, 4)->name);
    // The routing daemon delivers into the routing agent.
    EXPECT_EQ(&n.routing()->tunnel, getCommunicationDaemon(phy, 1)->rxTunnel);

    const uint32_t announced = 0x0A000007; // parsed value only
    EXPECT_EQ(0, advertiseDataXBarTCPDaemon(n.node, &announced));
    EXPECT_EQ(0, advertiseDataXBarUDPDaemon(n.node, &announced));
    EXPECT_EQ(0, advertiseDataXBarNCDaemon(n.node, &announced));
    PathIPInfo info;
    memset(&info, 0, sizeof info);
    info.type = COMM_PATH_TYPE_TCP;
    info.task = COMM_PATH_TASK_TCP_SERVER;
    info.sourceIP = announced + 1;
    int32_t number = 0;
    EXPECT_EQ(0, advertiseDataXBarDaemon(n.node, &info, &number));
    auto records = advertised(n.node);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(0u, records[0].number);
    EXPECT_EQ(16u, records[0].size);
    EXPECT_EQ(announced + 1, records[0].ip);
    EXPECT_EQ(tcp, records[0].port);
    EXPECT_EQ(1u, records[1].number);
    EXPECT_EQ(announced, records[1].ip);
    EXPECT_EQ(udp, records[1].port);
    EXPECT_EQ(4u, records[2].number);
    EXPECT_EQ(nc, records[2].port);
    // The routing daemon is not a TCP one.
    number = 1;
    EXPECT_EQ(-1, advertiseDataXBarDaemon(n.node, &info, &number));
}

struct Custom {
    std::atomic<int> runs{0};
    std::atomic<void *> ownerSeen{nullptr};
};
Custom custom;

void *customBody(void *arg) {
    CommunicationDaemon *d = static_cast<CommunicationDaemon *>(arg);
    CommunicationPath *p = getCommunicationDaemonPath(d);
    custom.ownerSeen = p ? static_cast<void *>(p->owner) : nullptr;
    ++custom.runs;
    while (isCommunicationDaemonRunning(d)) usleep(1000);
    return nullptr;
}

TEST(NodeDaemons, CustomDaemonFindsItsOwnerThroughThePath) {
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    PathIPInfo info;
    memset(&info, 0, sizeof info);
    info.type = COMM_PATH_TYPE_TCP;
    info.task = COMM_PATH_TASK_TCP_SERVER;
    info.sourceIP = kLoopback;
    info.sourcePort = freePort();
    DataXBarDaemonSettings s;
    memset(&s, 0, sizeof s);
    s.number = 7;
    strcpy(s.name, "Custom Daemon");
    s.threadFunc = customBody;
    int marker = 0;
    s.owner = &marker;
    ASSERT_EQ(7, setDataXBarDaemon(n.node, &info, &s));
    EXPECT_STREQ("Custom Daemon", getCommunicationDaemon(getDataXBarPhy(n.node), 7)->name);
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(waitFor([] { return custom.runs == 1; }, 3000));
    EXPECT_EQ(&marker, custom.ownerSeen.load());
    EXPECT_EQ(0, stopZENTDataXBar(n.node)); // the body ends when its daemon stops
}

TEST(NodeDaemons, BoundSourceAddressOnOutgoingConnections) {
    // 127.0.0.2 is loopback too: the far end sees it as the peer.
    const uint32_t source = 0x7F000002;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 2));
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);

    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    ASSERT_EQ(0, bindDataXBarSource(n.node, &source));
    sockaddr_in policy;
    ASSERT_EQ(0, getZENTPhyServicePolicy(getDataXBarPhy(n.node), 1, &policy, sizeof policy));
    EXPECT_EQ(AF_INET, policy.sin_family);
    EXPECT_EQ(htonl(source), policy.sin_addr.s_addr);
    EXPECT_EQ(0, policy.sin_port);
    const int slot = setupTCPClient(getDataXBarPhy(n.node), &kLoopback, ntohs(a.sin_port));
    ASSERT_GE(slot, 9);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    sockaddr_in peer;
    socklen_t pl = sizeof peer;
    const int c = accept(fd, reinterpret_cast<sockaddr *>(&peer), &pl);
    ASSERT_GE(c, 0);
    EXPECT_EQ(htonl(source), peer.sin_addr.s_addr);
    close(c);
    close(fd);
}

}  // namespace
