// kora-test-labels: threaded
// Routing agent with its threads: queued messages leave through every
// registered daemon path as routing frames on a real UDP socket, frames
// received by a phy path reach the in thread, start and stop end every
// thread, and callers on many threads share the tables with the agent's
// own threads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "DataCrossBar/DataXBarRoutingAgent.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

constexpr int32_t kOwn = 0x00010000;
constexpr int32_t kN7 = 0x00070000;
constexpr int32_t kN9 = 0x00090000;
constexpr uint32_t kLoopback = 0x7F000001;

bool waitFor(const std::function<bool()> &done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A UDP socket on the loopback with its port.
struct UdpSocket {
    int fd = -1;
    uint16_t port = 0;
    UdpSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    // One datagram within ms, as host-order words; empty when none came.
    std::vector<uint32_t> receiveWords(int ms = 5000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        uint8_t buf[10240];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        std::vector<uint32_t> w;
        for (ssize_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, buf + i, 4);
            w.push_back(ntohl(v));
        }
        return w;
    }
    bool sendWords(uint16_t to, const std::vector<uint32_t> &words) {
        std::vector<uint32_t> be;
        for (uint32_t v : words) be.push_back(htonl(v));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(to);
        return sendto(fd, be.data(), be.size() * 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
               static_cast<ssize_t>(be.size() * 4);
    }
};

struct RoutingThreadsTest : ::testing::Test {
    ZENTPhy phy;
    DataXBarRoutingAgent agent;

    void SetUp() override {
        std::memset(&phy, 0, sizeof phy);
        ASSERT_EQ(initZENTPhy(&phy), 0);
        DataXBarRoutingAgentConfig c = {kOwn, 0x21, &phy, 32, 64, 81920, 64};
        ASSERT_EQ(initDataXBarRoutingAgent(&agent, &c), 0);
    }
    void TearDown() override {
        EXPECT_EQ(stopDataXBarRoutingAgent(&agent, nullptr), 0);
        EXPECT_EQ(destroyDataXBarRoutingAgent(&agent), 0);
        stopZENTPhy(&phy);
        destroyZENTPhy(&phy);
    }
    void addPath(int32_t slot) {
        CommunicationPath tpl;
        std::memset(&tpl, 0, sizeof tpl);
        tpl.ipInfo.type = COMM_PATH_TYPE_TCP;
        tpl.ipInfo.task = COMM_PATH_TASK_TCP_CLIENT;
        tpl.ipInfo.socket = -1;
        tpl.index = -1;
        for (;;) {  // slots above 8 are handed out in order
            int got = addCommunicationPath(&phy, -1, &tpl);
            ASSERT_GE(got, 0);
            ASSERT_LE(got, slot);
            if (got == slot) return;
        }
    }
};

TEST_F(RoutingThreadsTest, QueuedMessagesLeaveThroughEveryRegisteredDaemonPath) {
    UdpSocket first, second;
    ASSERT_NE(first.port, 0);
    ASSERT_NE(second.port, 0);
    int a = setupUDPClient(&phy, &kLoopback, first.port);
    int b = setupUDPClient(&phy, &kLoopback, second.port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(startCommunicationPath(&phy, a), 0);
    ASSERT_EQ(startCommunicationPath(&phy, b), 0);
    // A registered path the phy does not have is passed over.
    ASSERT_EQ(registerDataXBarRoutingAgentPath(&agent, 100), &agent.tunnel);
    ASSERT_EQ(registerDataXBarRoutingAgentPath(&agent, a), &agent.tunnel);
    ASSERT_EQ(registerDataXBarRoutingAgentPath(&agent, b), &agent.tunnel);
    addPath(40);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 40), 1);
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);

    ASSERT_EQ(queueDataXBarNodeList(&agent), 1);
    // The frame: {length, 16, class 2, payload type 2}, then the body.
    const std::vector<uint32_t> list = {32, 16, 2, 2, 1, kOwn, 1, kN7};
    EXPECT_EQ(first.receiveWords(), list);
    EXPECT_EQ(second.receiveWords(), list);

    ASSERT_EQ(queueDataXBarRoutingTable(&agent), 1);
    const std::vector<uint32_t> table = {36, 16, 2, 2, 3, kOwn, 1, kN7, 1};
    EXPECT_EQ(first.receiveWords(), table);
    EXPECT_EQ(second.receiveWords(), table);
}

TEST_F(RoutingThreadsTest, FramesReceivedByAPhyPathReachTheInThread) {
    UdpSocket peer;
    ASSERT_NE(peer.port, 0);
    // A bound receiver on a free loopback port: take one from the kernel.
    uint16_t port;
    {
        UdpSocket probe;
        port = probe.port;
    }
    int slot = setupUDPServer(&phy, &kLoopback, port);
    ASSERT_GE(slot, 0);
    RawPathLink link = {&agent.tunnel, nullptr, 0};
    ASSERT_EQ(linkCommunicationPath(&phy, slot, &link), 0);
    ASSERT_EQ(startCommunicationPath(&phy, slot), 0);
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);

    // Hostile frames first: a count running past the datagram, the node's
    // own id, a sender that is no node; then a good self-claim.
    ASSERT_TRUE(peer.sendWords(port, {32, 16, 2, 2, 1, kN9, 0x40000001, kN9}));
    ASSERT_TRUE(peer.sendWords(port, {32, 16, 2, 2, 0, kOwn, 1, 0}));
    ASSERT_TRUE(peer.sendWords(port, {32, 16, 2, 2, 0, kN9 | 5, 1, 0}));
    ASSERT_TRUE(peer.sendWords(port, {48, 16, 2, 2, 0, kN7, 0x33, 1, 0, 16, 0x7F000005, 6000}));
    ASSERT_TRUE(waitFor([&] { return hasDataXBarNeighbor(&agent, kN7) == 1; }));
    EXPECT_EQ(getDataXBarNeighborType(&agent, kN7), 0x33);
    EXPECT_EQ(hasDataXBarNeighborPath(&agent, kN7, slot), 1);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN9), 0);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN9 | 5), 0);
    int32_t info[4];
    int32_t length = sizeof info;
    ASSERT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 0, info, &length), 0);
    EXPECT_EQ(static_cast<uint32_t>(info[2]), 0x7F000005u);
    EXPECT_EQ(info[3], 6000);
}

TEST_F(RoutingThreadsTest, StartStopAndDestroyEndEveryThread) {
    // A stop before any start ends nothing and reports no failure.
    EXPECT_EQ(stopDataXBarRoutingAgent(&agent, nullptr), 0);
    // A stopped agent does not start again: its tunnel stays woken.
    EXPECT_EQ(startDataXBarRoutingAgent(&agent, nullptr), -1);

    DataXBarRoutingAgent other;
    DataXBarRoutingAgentConfig c = {kN9, 1, &phy, 4, 4, 0, 0};
    ASSERT_EQ(initDataXBarRoutingAgent(&other, &c), 0);
    ASSERT_EQ(startDataXBarRoutingAgent(&other, nullptr), 0);
    EXPECT_EQ(startDataXBarRoutingAgent(&other, nullptr), -1);  // already running
    // The in and out threads block in their takes, the time thread in its
    // sleep: stop wakes all three.
    EXPECT_EQ(stopDataXBarRoutingAgent(&other, nullptr), 0);
    EXPECT_EQ(stopDataXBarRoutingAgent(&other, nullptr), 0);
    EXPECT_EQ(destroyDataXBarRoutingAgent(&other), 0);

    // Destroying a running agent stops it first.
    ASSERT_EQ(initDataXBarRoutingAgent(&other, &c), 0);
    ASSERT_EQ(startDataXBarRoutingAgent(&other, nullptr), 0);
    EXPECT_EQ(destroyDataXBarRoutingAgent(&other), 0);
    EXPECT_EQ(destroyDataXBarRoutingAgent(&other), 0);
}

std::atomic<int> bodiesRun{0};
void *countingBody(void *arg) {
    EXPECT_NE(arg, nullptr);
    bodiesRun.fetch_add(1);
    return nullptr;
}

TEST_F(RoutingThreadsTest, ThreadBodyReplacesAllThree) {
    bodiesRun = 0;
    agent.threadBody = countingBody;
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);
    EXPECT_EQ(stopDataXBarRoutingAgent(&agent, nullptr), 0);
    EXPECT_EQ(bodiesRun.load(), 3);
}

TEST_F(RoutingThreadsTest, CallersOnManyThreadsShareTheTables) {
    for (int32_t slot = 20; slot < 28; ++slot) addPath(slot);
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Local callers adding and removing neighbours on data paths.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400 && !stop; ++i) {
                int32_t id = (3 + (i + t) % 6) << 16;
                int32_t slot = 20 + (i * 3 + t) % 8;
                addDataXBarNeighbor(&agent, id, 1, slot);
                if (i % 7 == 0) delDataXBarNeighbor(&agent, id);
                DataXBarRoute event = {id, -1, slot, 0, 0, 0};
                refreshDataXBarRoute(&agent, &event);
            }
        });
    }
    // Messages through the tunnel, as the phy's receivers deliver them.
    threads.emplace_back([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            int32_t sender = (3 + i % 6) << 16;
            int32_t m[] = {2, 2, 20 + i % 8, 1, sender, 2, kN9, (10 + i % 4) << 16};
            CommPathTxRxArg put = {nullptr, m, static_cast<int32_t>(sizeof m)};
            commDataTunnelRecvFunc(&agent.tunnel, 0, &put);
            int32_t claim[] = {0, sender, 1, 0};
            actDataXBarRoutingAgent(&agent, 1 + i % 3, claim, sizeof claim);
        }
    });
    // Readers, ageing and the periodic messages.
    threads.emplace_back([&] {
        DataXBarDaemonInfoReceiver receiver = {
            [](DataXBarDaemonInfoReceiver *, int32_t, const void *, int32_t) { return 0; }, nullptr};
        for (int i = 0; i < 400 && !stop; ++i) {
            DataXBarRoute r;
            findDataXBarRoute(&agent, kN9, &r);
            verifyDataXBarRoute(&agent, (3 + i % 6) << 16, COMM_PATH_TYPE_TCP, &r);
            ZENTArray list;
            if (findDataXBarRouteList(&agent, kN9, &list) > 0) deleteZENTArray(&list);
            getDataXBarAllNeighborDaemonInfo(&agent, 0, &receiver);
            if (i % 50 == 0) ageDataXBarRoutingAgent(&agent);
            if (i % 20 == 0) {
                queueDataXBarNodeList(&agent);
                queueDataXBarRoutingTable(&agent);
            }
        }
    });
    for (auto &t : threads) t.join();
    ASSERT_EQ(stopDataXBarRoutingAgent(&agent, nullptr), 0);

    // Whatever the interleaving: every route goes through a neighbour.
    for (int i = 0; i < agent.routes.array.size; ++i) {
        auto *r = static_cast<DataXBarRoute *>(getFromVArray(&agent.routes.array, i));
        EXPECT_GT(r->path, 8);
        EXPECT_NE(r->destination, kOwn);
        EXPECT_EQ(hasDataXBarNeighbor(&agent, r->via), 1) << r->via;
    }
}

}  // namespace
