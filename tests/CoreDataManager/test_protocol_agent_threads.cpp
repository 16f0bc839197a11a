// kora-test-labels: threaded
// After set-up a tree is only read: several threads translate and
// capsulate through it at once, each on its own buffer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CoreDataManager/ZENTProtocolAgent.h"

namespace {

// Four threads share one protocol tree: each wraps an 8-byte payload with the node looked up for
// protocols 4, 2 and 127, then hands the buffer to the root's translate. Translation reaches
// countingReceive, which strips the header and counts the message, and echoAction, which returns
// the command code as the result. The tree is built before the threads start and destroyed after
// they are joined. The only state written by several threads is this counter and the local failure
// count, both atomic.
std::atomic<int> gReceived{0};

int countingReceive(ZENTProtocolCommand *, ProtocolMsgTxRxArg *msg, int)
{
    if (ripProtocolMsgHeader(msg) != 0)
        return -1;
    // Relaxed order is enough, because the total is read only after the threads have been joined.
    gReceived.fetch_add(1, std::memory_order_relaxed);
    return msg->length;
}

int echoAction(ZENTProtocolCommand *cmd, void *, ProtocolMsgTxRxArg *msg)
{
    // Returning the code lets the caller check which command ran; -1 can't match the codes 1 to 3
    // used here.
    return msg->length == 8 ? cmd->code : -1;
}

TEST(ProtocolAgentThreads, ConcurrentCapsulateAndTranslateOnOneTree)
{
    ZENTProtocolAgentConfig rc{127, 6, 0, nullptr, 1};
    ZENTProtocolAgent root;
    ASSERT_EQ(initZENTProtocolAgent(&root, &rc), 0);
    ZENTProtocolAgentConfig c4{4, 2, 0, nullptr, 1};
    ZENTProtocolAgent p4, p2;
    ASSERT_EQ(initZENTProtocolAgent(&p4, &c4), 0);
    ZENTProtocolAgentConfig c2{2, 0, 4, nullptr, 0};
    ASSERT_EQ(initZENTProtocolAgent(&p2, &c2), 0);
    for (int code : {1, 2, 3}) {
        ZENTProtocolCommand c;
        ASSERT_EQ(initZENTProtocolCommand(&c, code, countingReceive), 0);
        c.defaultAction = echoAction;
        ASSERT_EQ(addZENTProtocolAgentCommand(&p2, &c), 0);
    }
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(&p4, &p2), 0);
    ASSERT_EQ(addZENTProtocolAgentSubProtocol(&root, &p4), 0);
    ZENTProtocolAgent *data = findProtocolAgentSubProtocol(&root, 4, 2, 127);
    ASSERT_NE(data, nullptr);

    constexpr int kThreads = 4, kRounds = 2000;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The thread number shifts the mode, so equal rounds differ between threads: t =
                // 1, i = 4 gives mode 0 and code 2.
                const int mode = (t + i) % 5;
                const int code = 1 + (i % 3);
                uint8_t buf[64] = {};
                std::memset(buf, t, 8);
                int cap = sizeof(buf);
                // 8 payload bytes become 20.
                if (data->capsulate(data, 127, code, buf, 8, &cap, mode) != 20) {
                    bad++;
                    continue;
                }
                ProtocolMsgTxRxArg msg{0, buf, 20};
                if (root.translate(&root, &msg, mode) != code || buf[0] != t)
                    bad++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(gReceived.load(), kThreads * kRounds);
    EXPECT_EQ(destroyZENTProtocolAgent(&root), 0);
}

}  // namespace
