// kora-test-labels: threaded slow
// kora-test-timeout: 120
// Flow control agent with its three threads running: an opener waiting on
// the negotiation, confirms and failures reaching it from other threads,
// removal under a waiting opener, and the 5 s limit in real time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/DataXBarFlowControlAgent.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kOwn = 1 << 16;
constexpr int32_t kPeer = 2 << 16;

struct Wire {
    std::mutex lock;
    std::vector<std::vector<unsigned char>> sent;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
};

int routeHook(void *, int32_t destination, DataXBarRoute *route) {
    if (destination != kPeer) return -1;
    *route = {destination, destination, 12, 1, 8, 4};
    return 0;
}

int transmitHook(void *context, const DataXBarRoute *, CommPathTxRxArg *message) {
    auto *wire = static_cast<Wire *>(context);
    auto *b = static_cast<unsigned char *>(message->buffer);
    std::lock_guard<std::mutex> g(wire->lock);
    wire->sent.emplace_back(b, b + message->length);
    return message->length;
}

template <typename F> bool eventually(F f, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

class FlowAgentThreads : public ::testing::Test {
protected:
    void SetUp() override {
        DataXBarFlowControlAgentConfig config = {kOwn, 0, 0, 0, 0, nullptr};
        ASSERT_EQ(initDataXBarFlowControlAgent(&agent, &config), 0);
        agent.route = routeHook;
        agent.transmit = transmitHook;
        agent.deliveryContext = &wire;
        ASSERT_EQ(startDataXBarFlowControlAgent(&agent, nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(stopDataXBarFlowControlAgent(&agent, nullptr), 0);
        EXPECT_EQ(destroyDataXBarFlowControlAgent(&agent), 0);
    }
    // A control message handed in as a TxRx agent does (direction 0).
    int handIn(std::vector<int32_t> payload) {
        DataXBarFlowHeader h;
        std::memset(&h, 0, sizeof h);
        h.messageClass = DATAXBAR_FLOW_CLASS_CONTROL;
        h.path = 12;
        h.localId = kPeer;
        h.remoteId = kOwn;
        h.remoteFlowId = -1;
        h.userWord = 2;
        std::vector<unsigned char> m(sizeof h + payload.size() * 4);
        std::memcpy(m.data(), &h, sizeof h);
        std::memcpy(m.data() + sizeof h, payload.data(), payload.size() * 4);
        CommPathTxRxArg msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
        return sendToDataXBarFlowControlAgent(&agent, 0, &msg);
    }

    DataXBarFlowControlAgent agent;
    Wire wire;
};

TEST_F(FlowAgentThreads, OpenerSeesTheConfirmFromAnotherThread) {
    int32_t id = addDataXBarFlow(&agent, kPeer, 10, 20);
    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_REQUEST), 0);
    std::thread far([&] {
        // The far node answers once the request has left.
        ASSERT_TRUE(eventually([&] { return wire.count() >= 1; }, 3000));
        handIn({1, kPeer, 40, 41, kOwn, id, 20});
    });
    auto start = Clock::now();
    EXPECT_EQ(waitOnDataXBarFlow(&agent, id), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    far.join();
    EXPECT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_ACCEPTED), 0);
    EXPECT_TRUE(eventually([&] { return getDataXBarFlowState(&agent, id) == -1; }, 2000));
    EXPECT_EQ(isDataXBarFlowReady(&agent, id), 1);
    EXPECT_EQ(getDataXBarFlowRemoteFlowID(&agent, id), 40);
}

TEST_F(FlowAgentThreads, UnansweredRequestFailsAfterFiveSecondsAndTheFlowGoes) {
    int32_t id = addDataXBarFlow(&agent, kPeer, 10, 20);
    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_REQUEST), 0);
    // Stray signals on the pair carry no result and must not end the wait.
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        int32_t rid = locateDataXBarNegotiatingFlow(&agent, id, nullptr);
        auto *r = static_cast<DataXBarNegotiatingFlow *>(getZENTResource(&agent.negotiating, rid));
        while (!stop) {
            lockZENTCondMutexPair(&r->pair);
            broadcastZENTCondMutex(&r->pair);
            unlockZENTCondMutexPair(&r->pair);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto start = Clock::now();
    EXPECT_EQ(waitOnDataXBarFlow(&agent, id), DATAXBAR_FLOW_WAIT_FAILED);
    auto waited = Clock::now() - start;
    stop = true;
    noise.join();
    EXPECT_GE(waited, std::chrono::milliseconds(4800));
    EXPECT_LT(waited, std::chrono::milliseconds(6500));
    EXPECT_TRUE(eventually([&] { return getDataXBarFlowRemoteXBarID(&agent, id) == -1; }, 2000));
}

TEST_F(FlowAgentThreads, RemovingAFlowWakesItsWaitingOpener) {
    int32_t id = addDataXBarFlow(&agent, kPeer, 10, 20);
    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_REQUEST), 0);
    std::atomic<int> result{-5};
    auto start = Clock::now();
    std::thread opener([&] { result = waitOnDataXBarFlow(&agent, id); });
    ASSERT_TRUE(eventually([&] { return wire.count() >= 1; }, 3000));
    ASSERT_EQ(delDataXBarFlow(&agent, id), 0);
    opener.join();
    EXPECT_EQ(result.load(), DATAXBAR_FLOW_WAIT_FAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    // The id is free again and its new flow negotiates from scratch.
    int32_t again = addDataXBarFlow(&agent, kPeer, 10, 20);
    EXPECT_EQ(getDataXBarFlowState(&agent, again), DATAXBAR_FLOW_STATE_CREATED);
}

TEST_F(FlowAgentThreads, RefusedServiceLeavesAFlowThatGoesAboutFiveSecondsLater) {
    auto start = Clock::now();
    ASSERT_GT(handIn({0, kPeer, 7, 55, 5}), 0);
    ASSERT_TRUE(eventually([&] { return getDataXBarFlowRemoteXBarID(&agent, 0) == kPeer; }, 2000));
    EXPECT_TRUE(eventually([&] { return getDataXBarFlowRemoteXBarID(&agent, 0) == -1; }, 8000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4800));
    EXPECT_EQ(wire.count(), 0u);
}

TEST_F(FlowAgentThreads, MessagesFromManyThreadsWhileFlowsComeAndGo) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
            updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_ACCEPTED);
            int32_t prefix[6] = {id, 3, 0, 1, 1, 2};
            CommPathTxRxArg msg = {nullptr, prefix, sizeof prefix};
            sendToDataXBarFlowControlAgentFlow(&agent, id, 1, &msg);
            terminateDataXBarFlow(&agent, id);
        }
    });
    std::thread requests([&] {
        for (int i = 0; i < 200 && !stop; ++i) handIn({0, kPeer, i, 1, -1});
    });
    requests.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    churn.join();
    EXPECT_GT(wire.count(), 0u);
}

} // namespace
