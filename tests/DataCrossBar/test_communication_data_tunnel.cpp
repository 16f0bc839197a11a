// Data tunnels between real threads: modes, blocking modes, wake, the
// refused 0-byte put, messages larger than the taker's buffer.
// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/CommunicationDataTunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back or jumps when the system time is set, so the time limits below
// measure real waiting.
double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sizes and entry counts stay 0 here, and tests such as the one with 500 queued messages rely on a
// tunnel made that way still accepting messages.
CommunicationDataTunnelParams params(int32_t mode, int32_t blocking, int32_t timeoutUs = 0)
{
    CommunicationDataTunnelParams p;
    memset(&p, 0, sizeof p);
    p.mode = mode;
    p.blocking = blocking;
    p.timeoutUs = timeoutUs;
    return p;
}

// The function names are seen from the tunnel's side: it receives what the caller puts, so a put
// goes through recvFunc and a take through sendFunc. The result is the number of bytes accepted,
// or -1.
int put(CommunicationDataTunnel &t, int32_t dir, const std::string &s)
{
    CommPathTxRxArg m = {nullptr, (void *)s.data(), (int32_t)s.size()};
    return t.recvFunc(&t, dir, &m);
}

// Takes into a buffer of room bytes; "" and -1 when nothing came.
int take(CommunicationDataTunnel &t, int32_t dir, std::string &out, int room = 10240)
{
    // A room of 0 still gets one real byte, because data() of an empty vector may be null. The
    // length handed over stays 0.
    std::vector<char> b(room > 0 ? room : 1);
    CommPathTxRxArg m = {nullptr, b.data(), room};
    int r = t.sendFunc(&t, dir, &m);
    if (r >= 0) {
        // The length field works both ways: it goes in as the room of the buffer and comes back as
        // the size of the message taken.
        EXPECT_EQ(r, m.length);
        out.assign(b.data(), (size_t)r);
        return r;
    }
    // A failed take sets the length to 0, whatever the reason. A caller that reuses the argument
    // must therefore fill in its room again before the next call.
    EXPECT_EQ(0, m.length);
    out.clear();
    return r;
}

// Owns one tunnel per test. TearDown runs after the test body and destroys the tunnel, so every
// thread that uses t has to be joined before the body ends.
class Tunnel : public ::testing::Test {
protected:
    void make(int32_t mode, int32_t blocking, int32_t timeoutUs = 0)
    {
        CommunicationDataTunnelParams p = params(mode, blocking, timeoutUs);
        ASSERT_EQ(0, initCommunicationDataTunnel(&t, &p));
        // Reached only when the init passed, since a failing ASSERT returns from make at once.
        // TearDown thus never destroys a tunnel that was not set up.
        made = true;
    }
    void TearDown() override
    {
        if (made) {
            EXPECT_EQ(0, destroyCommunicationDataTunnel(&t));
        }
    }
    CommunicationDataTunnel t{};
    bool made = false;
};

TEST_F(Tunnel, DefaultsWithoutParameters)
{
    // Null parameters are valid and select the defaults checked below: both directions, no
    // blocking, a time-out of 1000000 microseconds (one second), and queues of 81920 bytes that
    // grow by 40960. The test bypasses make, so it has to set the flag for TearDown itself.
    ASSERT_EQ(0, initCommunicationDataTunnel(&t, nullptr));
    made = true;
    EXPECT_EQ(2, t.mode);
    EXPECT_EQ(0, t.blocking);
    EXPECT_EQ(1000000, t.timeoutUs);
    EXPECT_EQ(81920, t.queue0.capacity);
    EXPECT_EQ(40960, t.queue1.expandStep);
    EXPECT_EQ(&commDataTunnelRecvFunc, t.recvFunc);
    EXPECT_EQ(&commDataTunnelSendFunc, t.sendFunc);
    EXPECT_EQ(&commDataTunnelWakeFunc, t.wakeFunc);
}

TEST(TunnelModes, EachModeServesOnlyItsDirections)
{
    struct Case {
        int32_t mode;
        bool dir0, dir1;
    } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}};
    for (const Case &c : cases) {
        CommunicationDataTunnel t{};
        CommunicationDataTunnelParams p = params(c.mode, 0);
        ASSERT_EQ(0, initCommunicationDataTunnel(&t, &p));
        std::string got;
        EXPECT_EQ(c.dir0 ? 3 : -1, put(t, 0, "abc")) << "mode " << c.mode;
        EXPECT_EQ(c.dir1 ? 4 : -1, put(t, 1, "wxyz")) << "mode " << c.mode;
        // Mode 2 is left out because it maps every other value to one of its directions instead of
        // refusing it, as the next test shows.
        if (c.mode != 2) {
            EXPECT_EQ(-1, put(t, 2, "abc")) << "mode " << c.mode;
            EXPECT_EQ(-1, put(t, -1, "abc")) << "mode " << c.mode;
        }
        // Direction 1 is taken first so that got ends up holding the text of direction 0 for the
        // comparison below. In mode 1 the second take fails and clears it.
        EXPECT_EQ(c.dir1 ? 4 : -1, take(t, 1, got)) << "mode " << c.mode;
        EXPECT_EQ(c.dir0 ? 3 : -1, take(t, 0, got)) << "mode " << c.mode;
        if (c.dir0) {
            EXPECT_EQ("abc", got);
        }
        // In mode 2 the value 5 means direction 0, so this gives -1 only because the take above
        // has already emptied that queue.
        EXPECT_EQ(-1, take(t, 5, got)) << "mode " << c.mode;
        EXPECT_EQ(0, destroyCommunicationDataTunnel(&t));
        // Destroying clears the function pointers, so a later call through them cannot reach the
        // released queues.
        EXPECT_EQ(nullptr, t.recvFunc);
        EXPECT_EQ(nullptr, t.sendFunc);
    }
}

TEST_F(Tunnel, TwoWayTunnelMapsOtherDirectionValues)
{
    // Puts: 0 is direction 0, anything else direction 1. Takes: 1 is
    // direction 1, anything else direction 0.
    make(2, 0);
    std::string got;
    // 7 and -1 both land in direction 1, so direction 0 is still empty at the first take. Only the
    // put with 0 fills it, and -3 then fetches that "z". The two messages in direction 1 come out
    // in the order they were put.
    ASSERT_EQ(3, put(t, 7, "one"));
    ASSERT_EQ(4, put(t, -1, "two!"));
    EXPECT_EQ(-1, take(t, 0, got));
    ASSERT_EQ(1, put(t, 0, "z"));
    EXPECT_EQ(1, take(t, -3, got));
    EXPECT_EQ("z", got);
    EXPECT_EQ(3, take(t, 1, got));
    EXPECT_EQ("one", got);
    EXPECT_EQ(4, take(t, 1, got));
    EXPECT_EQ("two!", got);
}

TEST_F(Tunnel, MessagesKeepTheirOrderAndContents)
{
    make(2, 0);
    // The texts are one to three digits long, so a queue that mixed up message boundaries would
    // return wrong text as well as wrong order.
    for (int i = 0; i < 500; i++)
        ASSERT_EQ((int)std::to_string(i).size(), put(t, 0, std::to_string(i)));
    // Put behind 500 messages of the other direction, this must neither show up among them nor be
    // lost when they are drained.
    ASSERT_EQ(5, put(t, 1, "other"));
    std::string got;
    for (int i = 0; i < 500; i++) {
        ASSERT_GT(take(t, 0, got), 0);
        ASSERT_EQ(std::to_string(i), got);
    }
    EXPECT_EQ(-1, take(t, 0, got));
    EXPECT_EQ(5, take(t, 1, got));
    EXPECT_EQ("other", got);
}

TEST_F(Tunnel, ZeroBytePutIsDroppedWithTheWarning)
{
    make(0, 0);
    testing::internal::CaptureStdout();
    // A refused put answers -1 and also prints. The searched text has to match the printed one
    // letter for letter, its spelling included.
    EXPECT_EQ(-1, put(t, 0, ""));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("|WARNING|CommunicationDataTunnel|"));
    EXPECT_NE(std::string::npos, printed.find("|PANIC:CommDataTunnel drop on pakcet\n"));
    std::string got;
    // The answer is -1 and not 0, so no empty message was queued by the refused put.
    EXPECT_EQ(-1, take(t, 0, got, 0));
    CommPathTxRxArg none = {nullptr, nullptr, 4};
    EXPECT_EQ(-1, t.recvFunc(&t, 0, &none));
    EXPECT_EQ(-1, t.recvFunc(&t, 0, nullptr));
    EXPECT_EQ(-1, commDataTunnelRecvFunc(nullptr, 0, &none));
}

TEST_F(Tunnel, NonBlockingTakeOnEmptyReturnsAtOnce)
{
    make(2, 0);
    std::string got;
    auto start = Clock::now();
    EXPECT_EQ(-1, take(t, 0, got));
    // Half a second leaves a loaded machine plenty of slack and is still well below the default
    // time-out of one second.
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(Tunnel, TooSmallBufferLeavesTheMessageFirstInLine)
{
    make(2, 0);
    std::string big(200, 'B');
    ASSERT_EQ(200, put(t, 1, big));
    ASSERT_EQ(1, put(t, 1, "s"));
    std::string got;
    // The take neither cuts the 200-byte message nor skips ahead to the "s" behind it. A taker
    // that keeps offering 100 bytes would get -1 each time, and commDataTunnelTakeOrDrop is the
    // way past that.
    EXPECT_EQ(-1, take(t, 1, got, 100));
    EXPECT_EQ(200, take(t, 1, got, 200));
    EXPECT_EQ(big, got);
    EXPECT_EQ(1, take(t, 1, got, 100));
}

TEST_F(Tunnel, TakeOrDropRemovesAMessageTooLargeForTheTaker)
{
    make(2, 1);
    ASSERT_EQ(200, put(t, 0, std::string(200, 'B')));
    ASSERT_EQ(5, put(t, 0, "small"));
    std::vector<char> b(100);
    CommPathTxRxArg m = {nullptr, b.data(), 100};
    testing::internal::CaptureStdout();
    // The result is -1 although a message was removed, so -1 does not mean that the queue is
    // empty. The call also returns without waiting for the next message, even on this blocking
    // tunnel.
    EXPECT_EQ(-1, commDataTunnelTakeOrDrop(&t, 0, &m));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("dropped a message of 200 bytes"));
    EXPECT_EQ(0, m.length);
    // The failed call left the length at 0, and without this line the next one would offer no
    // room.
    m.length = 100;
    EXPECT_EQ(5, commDataTunnelTakeOrDrop(&t, 0, &m));
    EXPECT_EQ(0, memcmp(b.data(), "small", 5));
}

TEST_F(Tunnel, BlockingTakeWaitsForAPutFromAnotherThread)
{
    make(2, 1);
    std::atomic<bool> putDone{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set before the put, so a take that returns with the message must find it true. A take
        // that gave up early, within the 200 ms, would find it false.
        putDone = true;
        put(t, 0, "late");
    });
    std::string got;
    EXPECT_EQ(4, take(t, 0, got));
    EXPECT_TRUE(putDone.load());
    EXPECT_EQ("late", got);
    producer.join();
}

TEST_F(Tunnel, WakeReleasesBlockedTakersAndStopsAllWaiting)
{
    make(2, 1);
    std::atomic<int> returned{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; i++) {
        takers.emplace_back([&, i] {
            std::string got;
            // Takers 0 and 2 wait on direction 0 and taker 1 on direction 1, so the wake has to
            // reach both pairs and more than one waiter on the same pair.
            EXPECT_EQ(-1, take(t, i % 2, got));
            returned++;
        });
    }
    // Gives the three threads time to reach their wait; the zero count then shows that they are
    // really blocked and did not return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, returned.load());
    auto start = Clock::now();
    EXPECT_EQ(0, t.wakeFunc(&t));
    for (auto &th : takers)
        th.join();
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_EQ(3, returned.load());
    // A pair's mark holds the blocking mode until a wake replaces it. The new mark stays, which is
    // why later takes on an empty queue return at once.
    EXPECT_EQ(COMM_TUNNEL_WOKEN_MARK, t.pair0.mark);
    EXPECT_EQ(COMM_TUNNEL_WOKEN_MARK, t.pair1.mark);

    // From now on it works as a non-blocking tunnel.
    std::string got;
    start = Clock::now();
    EXPECT_EQ(-1, take(t, 0, got));
    EXPECT_EQ(2, put(t, 0, "ok"));
    EXPECT_EQ(2, take(t, 0, got));
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_EQ(-1, commDataTunnelWakeFunc(nullptr));
}

TEST_F(Tunnel, WakeOfASingleDirectionTunnelTouchesOnlyItsPair)
{
    make(1, 1);
    EXPECT_EQ(0, t.wakeFunc(&t));
    EXPECT_EQ(COMM_TUNNEL_WOKEN_MARK, t.pair1.mark);
    std::string got;
    // The tunnel was made blocking and its queue is empty, so this take comes back only because
    // the mark was changed.
    EXPECT_EQ(-1, take(t, 1, got));
}

TEST(TunnelWake, NonBlockingAndTimedTunnelsAreLeftAlone)
{
    // Takes in modes 0 and 2 end by themselves, so a wake has nobody to release and must keep
    // their marks, or a timed tunnel would stop waiting for its time-out.
    for (int32_t blocking : {0, 2}) {
        CommunicationDataTunnel t{};
        CommunicationDataTunnelParams p = params(2, blocking, 100000);
        ASSERT_EQ(0, initCommunicationDataTunnel(&t, &p));
        EXPECT_EQ(0, t.wakeFunc(&t));
        EXPECT_EQ(blocking, t.pair0.mark);
        EXPECT_EQ(blocking, t.pair1.mark);
        EXPECT_EQ(0, destroyCommunicationDataTunnel(&t));
    }
}

TEST_F(Tunnel, TimedTakeGivesUpAfterItsTimeout)
{
    make(0, 2, 500000);
    std::string got;
    auto start = Clock::now();
    EXPECT_EQ(-1, take(t, 0, got));
    double waited = secondsSince(start);
    // The time-out is 500000 microseconds. The lower limit of 0.4 s shows that the take really
    // waited, and the upper one only allows for a busy machine.
    EXPECT_GT(waited, 0.4);
    EXPECT_LT(waited, 3.0);
}

TEST_F(Tunnel, TimedTakeReturnsAMessageThatArrivesInTime)
{
    make(0, 2, 5000000);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        put(t, 0, "in time");
    });
    std::string got;
    auto start = Clock::now();
    EXPECT_EQ(7, take(t, 0, got));
    // The message comes after about 0.1 s and the time-out is 5 s, so staying below 4 s shows that
    // the put woke the taker and the time-out did not.
    EXPECT_LT(secondsSince(start), 4.0);
    producer.join();
}

TEST_F(Tunnel, ManyProducersAndConsumersLoseAndDuplicateNothing)
{
    make(2, 1);
    const int producers = 4, perProducer = 2000, consumers = 3;
    std::vector<std::vector<int>> seen(producers);
    // Guards seen, which the consumers fill together, indexed by producer number.
    std::mutex seenLock;
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; c++) {
        threads.emplace_back([&] {
            for (;;) {
                int32_t word[2];
                CommPathTxRxArg m = {nullptr, word, sizeof word};
                if (t.sendFunc(&t, 1, &m) == (int)sizeof word) {
                    if (word[0] < 0)
                        return; // end mark, one per consumer
                    std::lock_guard<std::mutex> g(seenLock);
                    seen[word[0]].push_back(word[1]);
                    total++;
                }
            }
        });
    }
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; i++) {
                int32_t word[2] = {p, i};
                CommPathTxRxArg m = {nullptr, word, sizeof word};
                ASSERT_EQ((int)sizeof word, t.recvFunc(&t, 1, &m));
            }
        });
    }
    // The consumers hold the first three places in threads, so this joins the producers alone.
    // Their messages must all be queued before the end marks go in; since the queue keeps its
    // order, no consumer can then meet a mark while data is still behind it.
    for (int p = consumers; p < consumers + producers; p++)
        threads[p].join();
    for (int c = 0; c < consumers; c++) {
        // A consumer leaves after one mark, so it takes exactly as many marks as consumers; with
        // one fewer, a consumer would block for good and the join below would hang.
        int32_t end[2] = {-1, 0};
        CommPathTxRxArg m = {nullptr, end, sizeof end};
        ASSERT_EQ((int)sizeof end, t.recvFunc(&t, 1, &m));
    }
    for (int c = 0; c < consumers; c++)
        threads[c].join();
    EXPECT_EQ(producers * perProducer, total.load());
    for (int p = 0; p < producers; p++) {
        // Consumers take the lock in any order, so the numbers are not stored in sequence. Once
        // sorted, 2000 entries with entry i equal to i rule out both a loss and a duplicate.
        std::vector<int> s = seen[p];
        std::sort(s.begin(), s.end());
        ASSERT_EQ((size_t)perProducer, s.size());
        for (int i = 0; i < perProducer; i++)
            ASSERT_EQ(i, s[i]);
    }
}

TEST_F(Tunnel, BatchPutAndTakeKeepOrderRoomAndTheOversizeRule)
{
    make(2, 0);
    std::vector<std::string> in = {"one", std::string(300, 'X'), "three", "", "four4", "five5"};
    std::vector<CommPathTxRxArg> msgs;
    for (std::string &m : in)
        msgs.push_back(CommPathTxRxArg{nullptr, (void *)m.data(), (int32_t)m.size()});
    testing::internal::CaptureStdout();
    // The empty message is refused as by a single put.
    EXPECT_EQ(5, commDataTunnelPutBatch(&t, 0, msgs.data(), (int32_t)msgs.size()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("drop on pakcet"));

    // Room 12: "one" and "three" fit; the 300-byte one (over the largest
    // message of 10) is dropped between them; "four4" would overflow.
    char buf[12];
    int32_t lengths[8];
    testing::internal::CaptureStdout();
    // The arguments are the buffer and its size, the largest message the taker accepts, and the
    // array of lengths with its size. "one" and "three" use 3 + 5 = 8 of the 12 bytes; "four4"
    // would need 13 and stays queued for the next call.
    EXPECT_EQ(2, commDataTunnelTakeBatch(&t, 0, buf, sizeof buf, 10, lengths, 8));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("dropped a message of 300 bytes"));
    EXPECT_EQ(3, lengths[0]);
    EXPECT_EQ(5, lengths[1]);
    // Messages lie back to back without separators, so only the lengths array tells where one
    // ends.
    EXPECT_EQ("onethree", std::string(buf, 8));
    // maxCount bounds the batch too.
    EXPECT_EQ(1, commDataTunnelTakeBatch(&t, 0, buf, sizeof buf, 10, lengths, 1));
    EXPECT_EQ("four4", std::string(buf, 5));
    EXPECT_EQ(1, commDataTunnelTakeBatch(&t, 0, buf, sizeof buf, 10, lengths, 8));
    EXPECT_EQ("five5", std::string(buf, 5));
    // An empty queue gives 0 here, while -1 is kept for refused arguments, such as a largest
    // message of 20 that a 12-byte buffer could not hold.
    EXPECT_EQ(0, commDataTunnelTakeBatch(&t, 0, buf, sizeof buf, 10, lengths, 8));
    EXPECT_EQ(-1, commDataTunnelTakeBatch(&t, 0, buf, sizeof buf, 20, lengths, 8));
    EXPECT_EQ(-1, commDataTunnelPutBatch(&t, 0, nullptr, 1));
}

// Puts wake only a taker that waits; none is lost when takers come and go
// between puts, single or batched.
TEST_F(Tunnel, BatchTakersAndSinglePutsLoseNoWakeUp)
{
    make(1, 1);
    const int total = 20000;
    std::atomic<int> got{0};
    std::thread taker([&] {
        std::vector<char> buf(4096);
        int32_t lengths[64];
        int expect = 0;
        while (expect < total) {
            int n = commDataTunnelTakeBatch(&t, 1, buf.data(), (int32_t)buf.size(), 8, lengths, 64);
            int32_t at = 0;
            for (int i = 0; i < n; i++) {
                int32_t v;
                ASSERT_EQ(4, lengths[i]);
                memcpy(&v, buf.data() + at, 4);
                // With a single taker the numbers must arrive without a gap, so a lost, repeated
                // or reordered message fails at once.
                ASSERT_EQ(expect, v);
                at += lengths[i];
                expect++;
            }
            // Published after each batch; the putting thread waits for it to reach i before it
            // goes on.
            got = expect;
        }
    });
    for (int32_t i = 0; i < total; i++) {
        if (i % 100 == 0) { // now and then let the taker catch up and sleep
            auto t0 = Clock::now();
            // The limit of 10 s turns a lost wake-up into a failed check instead of an endless
            // loop.
            while (got.load() < i && secondsSince(t0) < 10)
                std::this_thread::yield();
            ASSERT_EQ(i, got.load());
        }
        CommPathTxRxArg m = {nullptr, &i, 4};
        ASSERT_EQ(4, t.recvFunc(&t, 1, &m));
    }
    taker.join();
    EXPECT_EQ(total, got.load());
}

TEST(TunnelLifecycle, CreateAndDestroy)
{
    CommunicationDataTunnelParams p = params(1, 1);
    p.queueBytes = 1024;
    p.queueExpandBytes = 512;
    p.entries = 32;
    p.entryExpand = 16;
    CommunicationDataTunnel *t = createCommunicationDataTunnel(&p);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1024, t->queue1.capacity);
    EXPECT_EQ(512, t->queue1.expandStep);
    // Mode 1 serves only direction 1, so the other queue gets no memory.
    EXPECT_EQ(0, t->queue0.capacity);
    // Growth beyond the initial size.
    std::string m(3000, 'x');
    // 3000 bytes do not fit into the initial 1024, so the put has to enlarge the queue before it
    // can accept the message.
    EXPECT_EQ(3000, put(*t, 1, m));
    std::string got;
    EXPECT_EQ(3000, take(*t, 1, got));
    EXPECT_EQ(0, destroyCommunicationDataTunnel(t));
    // Destroying releases what the tunnel holds but not the record itself, which the caller of
    // createCommunicationDataTunnel has to free.
    free(t);
    EXPECT_EQ(-1, destroyCommunicationDataTunnel(nullptr));
    EXPECT_EQ(-1, initCommunicationDataTunnel(nullptr, nullptr));
    // Modes run from 0 to 2, and a refused mode makes the create call return null instead of a
    // half-made tunnel.
    CommunicationDataTunnelParams bad = params(3, 0);
    EXPECT_EQ(nullptr, createCommunicationDataTunnel(&bad));
}

} // namespace
