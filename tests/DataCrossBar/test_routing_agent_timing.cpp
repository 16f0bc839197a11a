// kora-test-labels: threaded slow
// kora-test-timeout: 120
// Routing agent on its own clock: the time thread sends self-claims every
// 2 s through the registered daemon path, and a neighbour that falls
// silent is aged out with its route, its data path closed, about 12 s
// later.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr uint32_t kLoopback = 0x7F000001;

bool waitFor(const std::function<bool()> &done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct RoutingTimingTest : ::testing::Test {
    ZENTPhy phy;
    DataXBarRoutingAgent agent;
    int fd = -1;
    uint16_t port = 0;

    void SetUp() override {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);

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
        if (fd >= 0) close(fd);
    }

    // The next routing frame within ms, as host-order words.
    std::vector<uint32_t> nextFrame(int ms) {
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
};

TEST_F(RoutingTimingTest, SelfClaimsLeaveEveryTwoSecondsWithTheDaemonRecords) {
    const uint16_t tcpPort = static_cast<uint16_t>(port + 1);  // only advertised, never opened here
    ASSERT_GE(setupTCPDaemon(&phy, 0, nullptr, &kLoopback, tcpPort), 0);
    int slot = setupUDPClient(&phy, &kLoopback, port);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(startCommunicationPath(&phy, slot), 0);
    ASSERT_EQ(registerDataXBarRoutingAgentPath(&agent, slot), &agent.tunnel);
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    int claims = 0;
    while (claims < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::vector<uint32_t> w = nextFrame(5000);
        ASSERT_FALSE(w.empty()) << "no frame";
        if (w.size() < 5 || w[4] != DATAXBAR_ROUTING_SELF_CLAIM) continue;
        // {length, 16, 2, 2, 0, own, type, 1, {0, 16, address, port}}
        ASSERT_EQ(w.size(), 12u);
        EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 8),
                  std::vector<uint32_t>({48, 16, 2, 2, 0, kOwn, 0x21, 1}));
        EXPECT_EQ(w[8], 0u);
        EXPECT_EQ(w[9], 16u);
        EXPECT_EQ(w[11], tcpPort);
        ++claims;
    }
    EXPECT_EQ(claims, 2);
}

TEST_F(RoutingTimingTest, SilentNeighbourAgesOutWithItsRouteAndDataPath) {
    CommunicationPath tpl;
    std::memset(&tpl, 0, sizeof tpl);
    tpl.ipInfo.type = COMM_PATH_TYPE_TCP;
    tpl.ipInfo.task = COMM_PATH_TASK_TCP_CLIENT;
    tpl.ipInfo.socket = -1;
    tpl.index = -1;
    int slot = addCommunicationPath(&phy, -1, &tpl);
    ASSERT_GE(slot, 9);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, slot), 1);
    ASSERT_EQ(startDataXBarRoutingAgent(&agent, nullptr), 0);

    // Six passes two seconds apart; the route (eight passes) goes with it.
    ASSERT_TRUE(waitFor([&] { return hasDataXBarNeighbor(&agent, kN7) == 0; }, 20000));
    EXPECT_EQ(findDataXBarRoute(&agent, kN7, nullptr), -1);
    EXPECT_EQ(getCommunicationPathState(getCommunicationPath(&phy, slot)), COMM_PATH_STATE_CLOSED);
}

}  // namespace
