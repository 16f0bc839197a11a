// kora-test-labels: threaded slow
// kora-test-timeout: 120
// The TxRx agent array's own thread in real time: traffic keeps an agent's
// statistics, a quiet agent loses them within the ageing window and is
// removed once its peer is no longer a neighbour, while agents with
// traffic stay.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "DataCrossBar/DataXBarTxRxAgent.h"
#include "node_test_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kOwn = 1 << 16;
constexpr int32_t kBusy = 2 << 16;
constexpr int32_t kQuiet = 3 << 16;

std::vector<unsigned char> received(int32_t from, int32_t path) {
    DataXBarLocalFlowHeader h;
    std::memset(&h, 0, sizeof h);
    h.messageClass = 0;
    h.pathIndex = path;
    h.hasPhyHeader = 1;
    h.route0 = from;
    h.route1 = kOwn;
    h.route2 = -1;
    h.route3 = -1;
    std::vector<unsigned char> m(sizeof h);
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

TEST(TxRxIdle, QuietAgentOfAVanishedPeerGoesWithinTheAgeingWindow) {
    node_kit::TestNode node;
    ASSERT_TRUE(node.make(kOwn, 0));
    DataXBarTxRxAgentArray *array = &node.node->txrxAgents;
    DataXBarTxRxAgent *agents[2];
    const int32_t peers[2] = {kBusy, kQuiet};
    for (int i = 0; i < 2; ++i) {
        agents[i] = createDataXBarTxRxArrayAgent(array, kOwn, peers[i]);
        ASSERT_NE(agents[i], nullptr);
        DataXBarTxRxAgentInit init = {kOwn, peers[i], node.node};
        ASSERT_EQ(initDataXBarTxRxAgent(agents[i], &init), 0);
        ASSERT_EQ(startDataXBarTxRxAgent(agents[i]), 0);
    }
    // Both have seen one message; neither peer is a neighbour.
    for (int i = 0; i < 2; ++i) {
        auto m = received(peers[i], 12);
        ASSERT_EQ(updateDataXBarTxRxStatistics(agents[i], m.data(), 0), 0);
    }
    auto quietAt = Clock::now();
    ASSERT_EQ(startDataXBarTxRxAgentArray(array), 0);

    // The busy one keeps receiving (under the array lock, as the agents'
    // own lookups do), the quiet one hears nothing more.
    auto gone = Clock::time_point::max();
    while (Clock::now() - quietAt < std::chrono::seconds(20)) {
        lockDataXBarTxRxAgentArray(array);
        const int32_t slot = locateDataXBarTxRxArrayAgent(array, kOwn, kBusy);
        DataXBarTxRxAgent *busy = getDataXBarTxRxArrayAgent(array, slot);
        ASSERT_NE(busy, nullptr) << "an agent with traffic was removed";
        auto m = received(kBusy, 12);
        updateDataXBarTxRxStatistics(busy, m.data(), 0);
        unlockDataXBarTxRxAgentArray(array);
        if (locateDataXBarTxRxArrayAgent(array, kOwn, kQuiet) < 0) {
            gone = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(gone, Clock::time_point::max()) << "the quiet agent stayed";
    const double seconds = std::chrono::duration<double>(gone - quietAt).count();
    // First qualifying pass clears its counts, the next one removes the
    // entry: 6 s apart, each on a 2 s pass.
    EXPECT_GE(seconds, 5.5);
    EXPECT_LE(seconds, 16.5);
    EXPECT_GE(locateDataXBarTxRxArrayAgent(array, kOwn, kBusy), 0);
    EXPECT_EQ(stopDataXBarTxRxAgentArray(array), 0);
}

} // namespace
