// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "ZENTQueue.h"
#include "ZENTThread.h"

namespace {

// Drives a growable byte-ring message queue through the function pointers stored in the queue
// itself and through free functions that take its address. The fixture owns one zeroed queue, and
// each fixture test has to call initZENTQueue before put or take, because both go through pointers
// inside q. The tests pin down accepted arguments, FIFO order, growth and halving of the capacity,
// reset and deletion, monitoring and the removal of messages without a copy. One test replays
// random traffic against a plain model, and the last shares a queue between two threads that do
// their own locking.
class QueueTest : public ::testing::Test {
protected:
    // ResetAndDelete has already called q.delete_ when this runs, so deletion has to be repeatable
    // on the same queue.
    void TearDown() override { deleteZENTQueue(&q); }
    int put(const std::string &s) { return q.enque(&q, s.data(), static_cast<int>(s.size())); }
    // Takes the next message; "<fail>" when deque refused.
    std::string take(int room = 4096) {
        // A room of zero or less still gets a one-byte buffer, while deque is told the room as
        // asked.
        std::vector<char> buf(static_cast<size_t>(room > 0 ? room : 1));
        // The length works both ways: it goes in as the room available and comes back as the
        // message's length.
        int len = room;
        if (q.deque(&q, buf.data(), &len) != 0) return "<fail>";
        // Built with an explicit length because the random messages below may contain zero bytes.
        return std::string(buf.data(), static_cast<size_t>(len));
    }
    ZENTQueue q{};
};

TEST(QueueInit, ArgumentTable) {
    struct Case {
        // The first five fields are the init arguments in order. An entry size of -1 or 3 must
        // come out as 4, while 12 stays 12; wantEntrySize is read only when init is expected to
        // succeed.
        int bytes, step, entries, entryStep, entrySize, want, wantEntrySize;
    } cases[] = {
        {100, 0, 8, 0, -1, 0, 4},  {0, 0, 0, 0, 3, 0, 4},    {64, 32, 4, 4, 12, 0, 12},
        {-1, 0, 8, 0, 4, -1, 0},   {100, -1, 8, 0, 4, -1, 0}, {100, 0, -8, 0, 4, -1, 0},
        {100, 0, 8, -1, 4, -1, 0},
    };
    for (const Case &c : cases) {
        ZENTQueue q;
        EXPECT_EQ(c.want, initZENTQueue(&q, c.bytes, c.step, c.entries, c.entryStep, c.entrySize));
        if (c.want == 0) {
            EXPECT_EQ(c.wantEntrySize, q.entrySize);
            EXPECT_EQ(c.bytes, q.capacity);
            // Zero bytes is a valid size that leaves the buffer null until something is queued.
            EXPECT_EQ(c.bytes > 0, q.buffer != nullptr);
            EXPECT_EQ(nullptr, q.monitor.queue);
            deleteZENTQueue(&q);
        }
    }
    EXPECT_EQ(-1, initZENTQueue(nullptr, 1, 1, 1, 1, 4));
}

TEST_F(QueueTest, FixedQueueKeepsOneByteFree) {
    // With a step of 0 the capacity is fixed, so 100 bytes hold at most 99: the 100-byte message
    // is refused outright and the 99-byte one leaves no room for "z".
    ASSERT_EQ(0, initZENTQueue(&q, 100, 0, 8, 8, -1));
    EXPECT_EQ(-1, put(std::string(100, 'x')));
    EXPECT_EQ(0, q.getSize(&q));
    EXPECT_EQ(0, put(std::string(99, 'y')));
    EXPECT_EQ(-1, put("z"));
    EXPECT_EQ(99, q.getTotalSize(&q));
    EXPECT_EQ(100, q.getCapacity(&q));
    EXPECT_EQ(-1, q.expand(&q));
    EXPECT_EQ(-1, q.enque(&q, "a", 0));
    EXPECT_EQ(-1, q.enque(&q, "a", -1));
    EXPECT_EQ(-1, q.enque(&q, nullptr, 1));
}

TEST_F(QueueTest, FifoOrderAndShortBufferLeavesMessageFirst) {
    ASSERT_EQ(0, initZENTQueue(&q, 16, 16, 2, 2, -1));
    ASSERT_EQ(0, put("hello"));
    ASSERT_EQ(0, put("a much longer second message"));
    ASSERT_EQ(0, put("3"));
    EXPECT_EQ(3, q.getSize(&q));
    // 5 + 28 + 1 bytes; the lengths kept for each message are not part of this total.
    EXPECT_EQ(34, q.getTotalSize(&q));
    char small[4];
    int len = 4;
    // "hello" needs 5 bytes and only 4 are offered, so deque fails, leaves len alone and keeps the
    // message at the front for the take below.
    EXPECT_EQ(-1, q.deque(&q, small, &len));
    EXPECT_EQ(4, len);
    EXPECT_EQ(3, q.getSize(&q));
    EXPECT_EQ(-1, q.deque(&q, nullptr, &len));
    EXPECT_EQ(-1, q.deque(&q, small, nullptr));
    EXPECT_EQ("hello", take());
    EXPECT_EQ("a much longer second message", take());
    EXPECT_EQ("3", take());
    EXPECT_EQ("<fail>", take());
    EXPECT_EQ(0, q.getTotalSize(&q));
}

TEST_F(QueueTest, ShrinksByHalvesNeverBelowInitialCapacity) {
    ASSERT_EQ(0, initZENTQueue(&q, 256, 256, 4, 4, -1));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, put(std::string(150, static_cast<char>('a' + i))));
    // The capacity goes 256, 512 at 300 bytes, 768 at 600 and 1024 at 900.
    EXPECT_EQ(1024, q.getCapacity(&q));  // 900 bytes queued
    struct Step {
        int queuedAfter, capacityAfter;
    } steps[] = {{750, 1024}, {600, 1024}, {450, 512}, {300, 512}, {150, 256}, {0, 256}};
    for (const Step &st : steps) {
        ASSERT_EQ(150u, take().size());
        EXPECT_EQ(st.queuedAfter, q.getTotalSize(&q));
        EXPECT_EQ(st.capacityAfter, q.getCapacity(&q));
    }
}

TEST_F(QueueTest, GrowthPastTheIntRangeIsRefused) {
    ASSERT_EQ(0, initZENTQueue(&q, 16, INT_MAX, 4, 4, -1));
    ASSERT_EQ(0, put("0123456789"));
    // 20 bytes do not fit in 16, and one step of INT_MAX more would exceed what an int can hold,
    // so the put fails and leaves the first message and the capacity untouched.
    EXPECT_EQ(-1, put("0123456789"));
    EXPECT_EQ(-1, q.expand(&q));
    EXPECT_EQ(16, q.getCapacity(&q));
    EXPECT_EQ(1, q.getSize(&q));
    EXPECT_EQ("0123456789", take());
}

TEST_F(QueueTest, ResetAndDelete) {
    ASSERT_EQ(0, initZENTQueue(&q, 0, 0, 0, 0, -1));
    EXPECT_EQ(-1, q.reset(&q));  // no buffer
    EXPECT_EQ(-1, put("x"));     // cannot grow
    deleteZENTQueue(&q);
    ASSERT_EQ(0, initZENTQueue(&q, 0, 8, 0, 0, 8));  // grows from nothing
    ASSERT_EQ(0, put("abc"));
    ASSERT_EQ(0, put("defgh"));
    // "abc" takes the first step to 8; together with "defgh" exactly 8 bytes are used, and the
    // byte that must stay free forces a second step.
    EXPECT_EQ(16, q.getCapacity(&q));
    EXPECT_EQ(0, q.reset(&q));
    EXPECT_EQ(0, q.getSize(&q));
    EXPECT_EQ(0, q.getTotalSize(&q));
    EXPECT_EQ(0, q.entries.size);
    // Reset drops the messages but keeps the room, so the queue is usable again at once.
    EXPECT_EQ(16, q.getCapacity(&q));
    ASSERT_EQ(0, put("again"));
    EXPECT_EQ("again", take());
    EXPECT_EQ(0, q.delete_(&q));
    EXPECT_EQ(nullptr, q.buffer);
    EXPECT_EQ(0, q.getCapacity(&q));
    EXPECT_EQ(nullptr, q.entries.data);
    EXPECT_EQ(-1, getVQueueSize(nullptr));
    EXPECT_EQ(-1, getVQueueTotalSize(nullptr));
    EXPECT_EQ(-1, getVQueueCapacity(nullptr));
    EXPECT_EQ(-1, resetVQueue(nullptr));
    EXPECT_EQ(-1, deleteVQueue(nullptr));
}

TEST_F(QueueTest, MonitorTracksMaximumAndReports) {
    ASSERT_EQ(0, initZENTQueue(&q, 64, 64, 4, 4, -1));
    EXPECT_EQ(-1, tickZENTQueueMonitor(&q.monitor));  // off
    ASSERT_EQ(0, setZENTQueueMonitor(&q, 1, 1));
    // Capture starts before the first put because the monitor may report from within an ordinary
    // queue operation.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, put(std::string(40, 'a')));
    ASSERT_EQ(0, put(std::string(30, 'b')));
    // The tick samples the state before the operation: 70 bytes seen here.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    take();
    take();
    std::string out = testing::internal::GetCapturedStdout();
    // The two puts sample 0 and 40 bytes; the first take samples 40 + 30 = 70 before it removes
    // anything.
    EXPECT_EQ(70, q.monitor.maximumSize);
    EXPECT_GT(q.monitor.averageSize, 0.0f);
    EXPECT_LE(q.monitor.averageSize, 70.0f);
    EXPECT_LE(q.monitor.averageLength, 2.0f);
    EXPECT_NE(std::string::npos, out.find("|INFO|ZENTQueue|")) << out;
    EXPECT_NE(std::string::npos, out.find(" Average Length: ")) << out;
    EXPECT_NE(std::string::npos, out.find("  Maximum Size 70\n")) << out;
    ASSERT_EQ(0, setZENTQueueMonitor(&q, 0, 0));
    EXPECT_EQ(nullptr, q.monitor.queue);
}

// The oldest message's length and its removal without a copy, also once
// the ring has wrapped; an empty queue answers -1 to both.
TEST_F(QueueTest, PeekAndDropTheOldestMessage) {
    ASSERT_EQ(0, initZENTQueue(&q, 32, 0, 4, 4, -1));
    EXPECT_EQ(-1, peekVQueueLength(&q));
    EXPECT_EQ(-1, dropVQueue(&q));
    ASSERT_EQ(0, put(std::string(20, 'a')));
    ASSERT_EQ(0, put("bbbbb"));
    ASSERT_EQ(std::string(20, 'a'), take());
    ASSERT_EQ(0, put("0123456789abcdef"));  // bytes 25..40: wraps past 32
    ASSERT_EQ(0, put("xyz"));
    // Drop returns the length of the message it removed, here "bbbbb" at bytes 20 to 24, which
    // leaves the wrapped message as the oldest.
    EXPECT_EQ(5, dropVQueue(&q));
    EXPECT_EQ(16, peekVQueueLength(&q));
    EXPECT_EQ("0123456789abcdef", take());
    ASSERT_EQ(0, put("0123456789abcdef"));
    EXPECT_EQ(3, peekVQueueLength(&q));
    EXPECT_EQ(3, dropVQueue(&q));
    EXPECT_EQ(16, peekVQueueLength(&q));
    EXPECT_EQ(16, dropVQueue(&q));
    EXPECT_EQ(0, q.getTotalSize(&q));
    EXPECT_EQ(-1, peekVQueueLength(nullptr));
}

// Halving lowers the capacity only: a queue that refills takes its room
// back without the allocator, and once it has run 64 takes without growing
// and is empty, the room beyond its capacity goes back.
TEST_F(QueueTest, RoomOfABurstIsKeptWhileTrafficLastsThenGivenBack) {
    ASSERT_EQ(0, initZENTQueue(&q, 256, 256, 4, 4, -1));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, put(std::string(150, 'a')));
    ASSERT_EQ(1024, q.getCapacity(&q));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(150u, take().size());
    EXPECT_EQ(256, q.getCapacity(&q));
    EXPECT_EQ(1024, q.allocated);  // within 64 takes of the growth
    // Kept to show that the refill reuses the same memory instead of allocating.
    unsigned char *ring = q.buffer;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, put(std::string(150, static_cast<char>('b' + i))));
    EXPECT_EQ(1024, q.getCapacity(&q));
    EXPECT_EQ(ring, q.buffer);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::string(150, static_cast<char>('b' + i)), take());
    // The refill raised the capacity again, which restarted the count of takes. The 6 takes after
    // it and these 57 make 63, so the room must survive although the queue runs empty each time.
    for (int i = 0; i < 57; ++i) {
        ASSERT_EQ(0, put("x"));
        ASSERT_EQ("x", take());
        EXPECT_EQ(1024, q.allocated) << "take " << i;
    }
    ASSERT_EQ(0, put("x"));
    ASSERT_EQ("x", take());  // the 64th take since the growth empties the queue
    EXPECT_EQ(256, q.allocated);
    EXPECT_EQ(256, q.getCapacity(&q));
    ASSERT_EQ(0, put(std::string(200, 'c')));
    ASSERT_EQ(0, put(std::string(200, 'd')));
    EXPECT_EQ(512, q.getCapacity(&q));
    EXPECT_EQ(std::string(200, 'c'), take());
    EXPECT_EQ(std::string(200, 'd'), take());
}

// Interleaved puts and takes of varied sizes wrap the ring, grow it while
// wrapped and shrink it again; contents, order and the capacity rules
// (a byte always free, growth by whole steps, halving below half in use,
// never below the initial capacity) must match a plain model throughout.
TEST_F(QueueTest, WrappingGrowingAndShrinkingKeepOrderAndCapacityRules) {
    const int kInitial = 64, kStep = 48;
    ASSERT_EQ(0, initZENTQueue(&q, kInitial, kStep, 2, 2, -1));
    std::deque<std::string> model;
    int modelBytes = 0, modelCapacity = kInitial;
    unsigned seed = 12345;
    // A fixed seed makes every run replay the same traffic; values lie between 0 and 32767.
    auto next = [&seed] { seed = seed * 1103515245u + 12345u; return (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 20000; ++round) {
        // Phases of filling and draining so the buffer both grows and shrinks.
        bool filling = (round / 500) % 2 == 0;
        // Filling rounds put about three times in four, draining rounds about once in four. An
        // empty model forces a put, so the else branch has a front message to compare.
        if (model.empty() || (filling ? next() % 4 != 0 : next() % 4 == 0)) {
            int len = 1 + static_cast<int>(next() % 90);
            std::string m(static_cast<size_t>(len), '\0');
            // Bytes vary with round and position, so a piece copied to the wrong place in the ring
            // shows up.
            for (int i = 0; i < len; ++i) m[static_cast<size_t>(i)] = static_cast<char>(round + i * 7);
            ASSERT_EQ(0, put(m));
            int needed = modelBytes + len;
            // Reaching the capacity exactly also grows it, which keeps one byte free. With 60
            // bytes queued, 90 more and a capacity of 64, (150 - 64) / 48 + 1 = 2 steps give 160.
            if (needed >= modelCapacity)
                modelCapacity += ((needed - modelCapacity) / kStep + 1) * kStep;
            model.push_back(m);
            modelBytes = needed;
        } else {
            ASSERT_EQ(model.front(), take()) << "round " << round;
            modelBytes -= static_cast<int>(model.front().size());
            model.pop_front();
            int half = modelCapacity / 2;
            // At most one halving per take: 160 becomes 80 once 79 bytes or fewer remain, and 80
            // then stays because 40 is below the initial 64.
            if (modelBytes < half && half >= kInitial) modelCapacity = half;
        }
        ASSERT_EQ(modelBytes, q.getTotalSize(&q));
        ASSERT_EQ(static_cast<int>(model.size()), q.getSize(&q));
        ASSERT_EQ(modelCapacity, q.getCapacity(&q)) << "round " << round;
    }
    while (!model.empty()) {
        ASSERT_EQ(model.front(), take());
        model.pop_front();
    }
    EXPECT_EQ("<fail>", take());
}

// The data tunnels guard their queues with a wait pair; the queue itself
// never locks. A producer and a consumer move variable-length messages
// through a small growable queue so that it grows and shrinks under load.
TEST(QueueThreads, ProducerConsumerKeepOrderAndContent) {
    ZENTQueue q;
    ASSERT_EQ(0, initZENTQueue(&q, 256, 128, 8, 8, -1));
    ZENTCondMutexPair pair;
    ASSERT_EQ(0, initZENTCondMutexPair(&pair));
    const int kMessages = 20000;
    auto body = [](int seq, std::vector<unsigned char> &m) {
        // Lengths run from 1 to 300. Both threads rebuild a message from its number alone, so no
        // expected data has to be shared.
        m.resize(static_cast<size_t>(1 + (seq * 37) % 300));
        for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(seq + i * 13);
    };
    std::thread producer([&] {
        std::vector<unsigned char> m;
        for (int seq = 0; seq < kMessages; ++seq) {
            body(seq, m);
            lockZENTCondMutexPair(&pair);
            // Bound the backlog so the buffer also has to shrink again.
            while (q.getTotalSize(&q) > 8000) waitZENTCondForDuration(&pair, 10000);
            EXPECT_EQ(0, q.enque(&q, m.data(), static_cast<int>(m.size())));
            // Both threads wait on the same pair, so this wakes a consumer waiting for data, and
            // the consumer's signal wakes a producer waiting for the backlog to fall.
            signalZENTCondMutex(&pair);
            unlockZENTCondMutexPair(&pair);
        }
    });
    int bad = 0;
    int maxCapacity = 0;
    // 400 bytes exceed the longest message, so deque cannot fail for lack of room.
    std::vector<unsigned char> want, got(400);
    for (int seq = 0; seq < kMessages; ++seq) {
        body(seq, want);
        lockZENTCondMutexPair(&pair);
        // Bounds the wait: if nothing arrives in 30 seconds, the deque below fails and the test
        // reports it instead of hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (q.getSize(&q) == 0 && std::chrono::steady_clock::now() < deadline)
            waitZENTCondForDuration(&pair, 10000);
        int len = static_cast<int>(got.size());
        int r = q.deque(&q, got.data(), &len);
        // Sampled under the lock during the run, since the capacity may have shrunk back by the
        // end.
        if (q.getCapacity(&q) > maxCapacity) maxCapacity = q.getCapacity(&q);
        signalZENTCondMutex(&pair);
        unlockZENTCondMutexPair(&pair);
        // Checked after unlocking, because a failed assertion returns from the test at once and
        // would otherwise leave the pair locked.
        ASSERT_EQ(0, r) << "message " << seq;
        if (len != static_cast<int>(want.size()) ||
            memcmp(got.data(), want.data(), want.size()) != 0)
            ++bad;
    }
    // Once the producer has ended, the queue can be read without the lock.
    producer.join();
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, q.getSize(&q));
    EXPECT_GE(q.getCapacity(&q), 256);
    EXPECT_GT(maxCapacity, 256);
    destroyZENTCondMutexPair(&pair);
    deleteZENTQueue(&q);
}

}  // namespace
