// kora-test-labels: threaded
// Mailboxes: capacity rules, bad handles and corrupt rings, two processes
// exchanging requests under a shared mutex, and many writers into one
// mailbox (processes and threads) losing and mixing nothing.
#include "Abs.h"
#include "isolation.h"

#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <map>

using namespace kora_test;

namespace {

// 12 bytes, like the board messages.
struct Tagged {
    // The writer and its running number identify a message, and check is computed from both, so a
    // message put together from two sends does not match.
    uint32_t writer;
    uint32_t seq;
    uint32_t check;
};
// AbsSendMailbox gets just a pointer and takes the size from the mailbox, so the 12 passed at
// creation must stay equal to the size of this struct.
static_assert(sizeof(Tagged) == 12, "board-sized message");

// The arithmetic wraps at 32 bits on purpose. The last constant keeps a slot of zero bytes from
// passing as a message: writer 0 and number 0 need 0xA5A5A5A5, not 0.
uint32_t checkOf(uint32_t writer, uint32_t seq) { return (writer * 2654435761u) ^ (seq * 40503u) ^ 0xA5A5A5A5u; }

// A full mailbox refuses a message at once instead of waiting, so the sender yields to let the
// reader make room and tries again. The time is checked after a failed try, so there is at least
// one attempt.
bool sendRetrying(int32_t mb, const void *msg, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (AbsSendMailbox(mb, msg) != 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sched_yield();
    }
    return true;
}

// Takes every message until `expected` arrived or the time is up; checks
// each one and the order per writer.
struct Collector {
    // The number expected next from each writer. A writer not seen before starts at 0, the value
    // the map gives a new entry.
    std::map<uint32_t, uint32_t> nextSeq;
    uint32_t received = 0, corrupt = 0, outOfOrder = 0;

    void take(const Tagged &m) {
        ++received;
        if (m.check != checkOf(m.writer, m.seq)) {
            ++corrupt;
            // The writer and number of a corrupt message mean nothing, so they must not enter the
            // order check.
            return;
        }
        if (nextSeq[m.writer] != m.seq) ++outOfOrder;
        // Continues from the number just seen, so one gap counts once: 0, 1, 3, 4 gives a single
        // error, at 3.
        nextSeq[m.writer] = m.seq + 1;
    }

    void drain(int32_t mb, uint32_t expected, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (received < expected && std::chrono::steady_clock::now() < deadline) {
            // A receive with timeout 0 waits for ever, so it is called only once a message is
            // there; otherwise the deadline would have no effect. This relies on being the
            // mailbox's single reader.
            if (!AbsNewMessageMailbox(mb)) {
                sched_yield();
                continue;
            }
            void *p = nullptr;
            if (AbsReceiveMailbox(mb, 0, &p) == 1) {
                Tagged m;
                // The pointer leads into the ring itself, where a later message may overwrite the
                // slot, so the message is copied out first.
                memcpy(&m, p, sizeof m);
                take(m);
            }
        }
    }
};

// A helper may run before the mailbox exists, so it tries for about five seconds, one millisecond
// apart.
int32_t connectRetrying(const char *name) {
    for (int i = 0; i < 5000; ++i) {
        int32_t mb = AbsConnectMailbox(name);
        if (mb >= 0) return mb;
        usleep(1000);
    }
    return -1;
}

// What a spawned process does instead of the tests. Its result becomes the exit status that the
// test checks: 0 done, 3 an object could not be opened, 4 a message could not be sent in time, 99
// an unknown role.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role == "writer") {  // writer ID COUNT
        uint32_t id = static_cast<uint32_t>(std::stoul(args.at(0)));
        uint32_t count = static_cast<uint32_t>(std::stoul(args.at(1)));
        int32_t mb = connectRetrying("SINK");
        if (mb < 0) return 3;
        for (uint32_t seq = 0; seq < count; ++seq) {
            Tagged m = {id, seq, checkOf(id, seq)};
            if (!sendRetrying(mb, &m, 20000)) return 4;
        }
        return 0;
    }
    if (role == "echo") {  // answers N requests from REQ into REP, counting under a mutex
        uint32_t n = static_cast<uint32_t>(std::stoul(args.at(0)));
        int32_t req = connectRetrying("REQ");
        int32_t rep = connectRetrying("REP");
        // The mutex and the shared memory are found by name, so these names must match the ones in
        // the exchange test.
        int32_t m = AbsCreateMutex(0, "tally-lock");
        auto *tally = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("tally", 8));
        if (req < 0 || rep < 0 || m < 0 || !tally) return 3;
        for (uint32_t done = 0; done < n;) {
            void *p = nullptr;
            if (AbsReceiveMailbox(req, 0, &p) != 1) continue;  // blocks on the count
            Tagged q;
            memcpy(&q, p, sizeof q);
            // The answer is derived from the request, so that it cannot be mistaken for it:
            // request 5 is answered with 16, and the check is made anew.
            Tagged a = {q.writer, q.seq * 3 + 1, checkOf(q.writer, q.seq * 3 + 1)};
            // Count and sum are changed under one lock, so whoever holds the mutex sees the two in
            // step.
            AbsWaitMutex(m);
            tally[0] = tally[0] + 1;
            tally[1] = tally[1] + q.seq;
            AbsReleaseMutex(m);
            if (!sendRetrying(rep, &a, 20000)) return 4;
            ++done;
        }
        return 0;
    }
    if (role == "idle") {  // stays until killed
        // pause() returns after a handled signal, hence the loop.
        for (;;) pause();
    }
    return 99;
}

}  // namespace

// The dispatch runs while static objects are set up, so a helper has exited before main() could
// start the tests.
KORA_HELPERS(helper);

// The number of messages asked for and the ring size that comes of it, rounded up to a power of
// two: 100 gives 128.
struct CapacityCase {
    uint32_t count;
    uint32_t capacity;
};

class MailboxCapacity : public ::testing::TestWithParam<CapacityCase> {};

// One place in the ring stays unused: 4 hold 3 messages, 128 hold 127, and a ring of 1 holds none.
TEST_P(MailboxCapacity, HoldsOneLessThanItsPowerOfTwo) {
    KORA_IN_OWN_IPC_NAMESPACE();
    const CapacityCase c = GetParam();
    int32_t mb = AbsCreateMailbox("CAP_MB", 12, c.count);
    ASSERT_GE(mb, 0);
    AbsMailboxSlot &slot = getSystemRef()->mailboxSlots[mb];
    EXPECT_EQ(slot.ring->capacity, c.capacity);
    EXPECT_EQ(slot.ring->messageSize, 12u);
    // The segment is a 16-byte header, the messages, and 4 bytes behind them for the writer lock.
    // A ring of 4 takes 16 + 48 + 4 = 68 bytes.
    EXPECT_EQ(absSegmentSize(slot.shmId), 12u * c.capacity + 20u);
    EXPECT_EQ(AbsNewMessageMailbox(mb), 0);
    uint32_t sent = 0;
    // Goes past the capacity, so a ring that accepted too many would be noticed, and stops at the
    // first refusal.
    for (uint32_t seq = 0; seq < c.capacity + 5; ++seq) {
        Tagged m = {1, seq, checkOf(1, seq)};
        if (AbsSendMailbox(mb, &m) != 1) break;
        ++sent;
    }
    EXPECT_EQ(sent, c.capacity - 1);
    // The semaphore counts the messages waiting in the ring.
    EXPECT_EQ(semctl(slot.semId, 0, GETVAL), static_cast<int>(c.capacity - 1));
    Collector got;
    got.drain(mb, sent, 5000);
    EXPECT_EQ(got.received, sent);
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.outOfOrder, 0u);
    // Starts as a non-null value to show that a receive from an empty mailbox sets the pointer to
    // null.
    void *p = reinterpret_cast<void *>(1);
    EXPECT_EQ(AbsReceiveMailbox(mb, 2, &p), 0) << "empty";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(AbsDeleteMailbox(mb), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, MailboxCapacity,
                         ::testing::Values(CapacityCase{256, 256}, CapacityCase{4, 4},
                                           CapacityCase{100, 128}, CapacityCase{16, 16},
                                           CapacityCase{1, 1}));

TEST(AbsMailbox, LimitsNamesAndBadHandles) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::vector<int32_t> boxes;
    // A process has 32 mailbox slots, and the handle is the index into them.
    for (int i = 0; i < 32; ++i) {
        int32_t mb = AbsCreateMailbox(("MB" + std::to_string(i)).c_str(), 12, 4);
        ASSERT_GE(mb, 0) << i;
        boxes.push_back(mb);
    }
    EXPECT_EQ(AbsCreateMailbox("MB32", 12, 4), -1) << "the 33rd mailbox of one process";
    EXPECT_EQ(AbsDeleteMailbox(boxes[7]), 0);
    EXPECT_EQ(AbsCreateMailbox("MB32", 12, 4), boxes[7]) << "a freed slot is used again";

    Tagged m = {1, 2, 3};
    void *p = nullptr;
    // The value a failed create returns, the first index past the table, and one far outside.
    for (int32_t bad : {-1, 32, 1000}) {
        EXPECT_EQ(AbsSendMailbox(bad, &m), 0);
        EXPECT_EQ(AbsReceiveMailbox(bad, 1, &p), 0);
        EXPECT_EQ(AbsNewMessageMailbox(bad), 0);
        EXPECT_EQ(AbsDeleteMailbox(bad), -1);
    }
    EXPECT_EQ(AbsDeleteMailbox(boxes[3]), 0);
    // The index is within range but its slot is free, which has to be caught separately from the
    // range check.
    EXPECT_EQ(AbsSendMailbox(boxes[3], &m), 0) << "a deleted mailbox";
    EXPECT_EQ(AbsConnectMailbox("NEVER_CREATED"), -1);
    EXPECT_EQ(AbsCreateMailbox(std::string(61, 'x').c_str(), 12, 4), -1);
    EXPECT_EQ(AbsCreateMailbox(nullptr, 12, 4), -1);
    EXPECT_EQ(AbsCreateMailbox("ZERO", 0, 4), -1);
    EXPECT_EQ(AbsCreateMailbox("ZERO", 12, 0), -1);
}

// A second create under the same name takes another slot in the process but the same segment, and
// sets the ring up afresh. What was waiting in it is gone for the first handle too.
TEST(AbsMailbox, CreatingOverAnExistingSegmentEmptiesIt) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t first = AbsCreateMailbox("SAME", 12, 8);
    ASSERT_GE(first, 0);
    Tagged m = {1, 0, checkOf(1, 0)};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AbsSendMailbox(first, &m), 1);
    int32_t second = AbsCreateMailbox("SAME", 12, 8);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(getSystemRef()->mailboxSlots[second].shmId, getSystemRef()->mailboxSlots[first].shmId);
    EXPECT_EQ(AbsNewMessageMailbox(first), 0);
    EXPECT_EQ(AbsNewMessageMailbox(second), 0);
    ASSERT_EQ(AbsSendMailbox(second, &m), 1);
    EXPECT_EQ(AbsNewMessageMailbox(first), 1) << "both handles see one ring";
}

// The header lies in shared memory, where another process can change it, so connecting must check
// it against the segment, and later calls must not take the ring size from it again.
TEST(AbsMailbox, CorruptRingHeaderIsRefusedAndIndexesStayInside) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t mb = AbsCreateMailbox("BAD_MB", 12, 4);
    ASSERT_GE(mb, 0);
    AbsMailboxRing *ring = getSystemRef()->mailboxSlots[mb].ring;
    struct Header {
        uint32_t capacity, messageSize;
    };
    // The cases are a ring far larger than the segment, a size that is no power of two, no slots,
    // empty messages, a product of 4 x 0x40000000 that wraps to 0 in 32 bits, and 8 slots, which
    // need 116 bytes where the segment has 68.
    for (Header h : {Header{1u << 20, 12}, Header{3, 12}, Header{0, 12}, Header{4, 0},
                     Header{4, 0x40000000u}, Header{8, 12}}) {
        ring->capacity = h.capacity;
        ring->messageSize = h.messageSize;
        EXPECT_EQ(AbsConnectMailbox("BAD_MB"), -1) << h.capacity << " x " << h.messageSize;
    }
    // The peer has to connect while the header is valid; it is spoilt again afterwards.
    ring->capacity = 4;
    ring->messageSize = 12;
    int32_t peer = AbsConnectMailbox("BAD_MB");
    ASSERT_GE(peer, 0);
    // Indexes far outside the ring, and a header rewritten after connect.
    ring->writeIndex = 0xFFFFFFF1u;
    ring->readIndex = 0x12345678u;
    ring->capacity = 1u << 30;
    Tagged m = {9, 9, checkOf(9, 9)};
    // The results do not matter here, since the indexes are nonsense; what counts is that no
    // access leaves the ring.
    for (int i = 0; i < 10; ++i) AbsSendMailbox(peer, &m);
    void *p = nullptr;
    for (int i = 0; i < 10; ++i) {
        // The timeout is not 0, so a receive that finds nothing comes back instead of hanging the
        // test.
        if (AbsReceiveMailbox(peer, 1, &p) != 1) continue;
        auto *base = reinterpret_cast<uint8_t *>(getSystemRef()->mailboxSlots[peer].ring);
        // The messages lie from byte 16 to byte 64, and the whole message has to fit in between,
        // not just its start.
        EXPECT_GE(static_cast<uint8_t *>(p), base + 16);
        EXPECT_LE(static_cast<uint8_t *>(p) + 12, base + 16 + 4 * 12);
    }
}

TEST(AbsMailbox, WriterLockLeftByADeadWriterIsTakenOver) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t mb = AbsCreateMailbox("STUCK", 12, 4);
    ASSERT_GE(mb, 0);
    // As a sender killed inside AbsSendMailbox leaves it: the lock byte in
    // the ring's trailer set, nobody left to clear it.
    auto *base = reinterpret_cast<uint8_t *>(getSystemRef()->mailboxSlots[mb].ring);
    // The lock byte follows the four messages, at offset 64. The three bytes behind it stay 0, so
    // no holder is named.
    base[16 + 4 * 12] = 1;
    alarm(30);  // a frozen sender fails the scenario instead of hanging it
    Tagged m = {4, 0, checkOf(4, 0)};
    EXPECT_EQ(AbsSendMailbox(mb, &m), 1);
    // The clock starts after the first send, because the takeover itself may take its time.
    auto t0 = std::chrono::steady_clock::now();
    m = {4, 1, checkOf(4, 1)};
    EXPECT_EQ(AbsSendMailbox(mb, &m), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
        << "the lock is free again after the takeover";
    alarm(0);
    EXPECT_EQ(base[16 + 4 * 12], 0);
    Collector got;
    got.drain(mb, 2, 5000);
    EXPECT_EQ(got.received, 2u);
    EXPECT_EQ(got.corrupt, 0u);
}

// The writer lock names its holder next to the lock byte. A holder that is
// only stopped keeps it for as long as it is stopped; once it is dead the
// next sender takes the lock over.
TEST(AbsMailbox, WriterLockOfAStoppedHolderIsKeptAndOfADeadOneTakenOver) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t mb = AbsCreateMailbox("HELD", 12, 4);
    ASSERT_GE(mb, 0);
    // Byte 0 is the lock, and bytes 1 to 3 hold the lower 24 bits of the holder's pid, lowest byte
    // first.
    uint8_t *lock = reinterpret_cast<uint8_t *>(getSystemRef()->mailboxSlots[mb].ring) + 16 + 4 * 12;

    Tagged m = {5, 0, checkOf(5, 0)};
    ASSERT_EQ(AbsSendMailbox(mb, &m), 1);
    EXPECT_EQ(lock[0], 0);
    EXPECT_EQ(lock[1] | lock[2] << 8 | lock[3] << 16, 0) << "no holder named once free";

    // As a sender stopped (or killed) inside AbsSendMailbox leaves it.
    pid_t holder = spawnHelper("idle");
    ASSERT_GT(holder, 0);
    kill(holder, SIGSTOP);
    lock[0] = 1;
    // Pid 0x012345 is stored as 45 23 01. Linux pids stay within 22 bits, so three bytes are
    // enough.
    lock[1] = static_cast<uint8_t>(holder);
    lock[2] = static_cast<uint8_t>(holder >> 8);
    lock[3] = static_cast<uint8_t>(holder >> 16);
    // Stays 0 while the send has not returned, then becomes 1 if the message was accepted and -1
    // if it was refused.
    std::atomic<int> sent{0};
    std::thread sender([&] {
        Tagged n = {5, 1, checkOf(5, 1)};
        sent.store(AbsSendMailbox(mb, &n) == 1 ? 1 : -1);
    });
    EXPECT_FALSE(waitFor([&] { return sent.load() != 0; }, 2500))
        << "a stopped holder keeps the lock past any fixed limit";
    kill(holder, SIGKILL);
    // Also reaps the holder: until then a killed process keeps its pid and can still look alive to
    // a check by pid. The status for SIGKILL is 128 + 9 = 137.
    EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
    if (!waitFor([&] { return sent.load() != 0; }, 10000)) {
        ADD_FAILURE() << "the lock of a dead holder is never taken over";
        // The thread is still inside its send, so joining would hang and destroying it unjoined
        // would end the program. It is let go and the process ends with status 1, which the
        // waiting parent reports as a failure.
        sender.detach();
        // _exit does not write out buffered output, so without this the failure message would be
        // lost.
        fflush(stdout);
        _exit(1);
    }
    sender.join();
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(lock[0], 0);
    Collector got;
    // Two messages: the one sent before the lock was set and the one from the waiting thread.
    got.drain(mb, 2, 5000);
    EXPECT_EQ(got.received, 2u);
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.outOfOrder, 0u);
}

// Waiting senders never write over the lock byte: an exchange there once
// turned a takeover under way (any value but 1) back into a plain hold, so
// a second waiter could take the lock over as well and two writers copied at
// once. Here a holder named with a live pid holds the lock at value 7; it
// must stay 7 while the sender waits, and the sender gets in once the
// holder is dead.
TEST(AbsMailbox, WaitingSendersLeaveTheLockByteAlone) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t mb = AbsCreateMailbox("BYTE", 12, 4);
    ASSERT_GE(mb, 0);
    uint8_t *lock = reinterpret_cast<uint8_t *>(getSystemRef()->mailboxSlots[mb].ring) + 16 + 4 * 12;
    pid_t holder = spawnHelper("idle");
    ASSERT_GT(holder, 0);
    lock[1] = static_cast<uint8_t>(holder);
    lock[2] = static_cast<uint8_t>(holder >> 8);
    lock[3] = static_cast<uint8_t>(holder >> 16);
    lock[0] = 7;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        Tagged n = {6, 0, checkOf(6, 0)};
        sent.store(AbsSendMailbox(mb, &n) == 1 ? 1 : -1);
    });
    // The sending thread may change the byte at the same time, so it is read atomically.
    auto state = [&] { return __atomic_load_n(&lock[0], __ATOMIC_ACQUIRE); };
    // Ends early if the send gets through or the byte changes; false means that neither happened
    // in the whole time.
    EXPECT_FALSE(waitFor([&] { return sent.load() != 0 || state() != 7; }, 500))
        << "lock byte " << static_cast<int>(state()) << " while its holder lives";
    kill(holder, SIGKILL);
    EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
    if (!waitFor([&] { return sent.load() != 0; }, 10000)) {
        ADD_FAILURE() << "the lock of a dead holder is never taken over";
        sender.detach();
        fflush(stdout);
        _exit(1);
    }
    sender.join();
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(lock[0], 0);
}

TEST(AbsMailbox, TwoProcessesExchangeUnderASharedMutex) {
    KORA_IN_OWN_IPC_NAMESPACE();
    constexpr uint32_t kRequests = 2000;
    // A ring of 16 holds 15 messages, more than the 8 requests left open at a time below.
    int32_t req = AbsCreateMailbox("REQ", 12, 16);
    int32_t rep = AbsCreateMailbox("REP", 12, 16);
    int32_t m = AbsCreateMutex(0, "tally-lock");
    auto *tally = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("tally", 8));
    ASSERT_GE(req, 0);
    ASSERT_GE(rep, 0);
    ASSERT_GE(m, 0);
    ASSERT_NE(tally, nullptr);
    // Cleared before the helper starts, which adds to both from its first request on.
    tally[0] = tally[1] = 0;
    pid_t echo = spawnHelper("echo", {std::to_string(kRequests)});
    uint32_t sent = 0, answered = 0, wrong = 0, seqSum = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < kRequests && std::chrono::steady_clock::now() < deadline) {
        // At most 8 requests are open, so neither ring can fill up and the helper does not get
        // stuck on a reply that nobody takes.
        if (sent < kRequests && sent - answered < 8) {
            Tagged q = {7, sent, checkOf(7, sent)};
            if (AbsSendMailbox(req, &q) == 1) {
                // Counts just the accepted requests; a refused one is sent again with the same
                // number on a later round.
                seqSum += sent;
                ++sent;
            }
        }
        if (AbsNewMessageMailbox(rep)) {
            void *p = nullptr;
            if (AbsReceiveMailbox(rep, 0, &p) == 1) {
                Tagged a;
                memcpy(&a, p, sizeof a);
                // Answers must come in the order of the requests: the one after 5 answers belongs
                // to request 5 and carries 16.
                if (a.seq != answered * 3 + 1 || a.check != checkOf(7, a.seq)) ++wrong;
                ++answered;
            }
        }
    }
    // The helper has to be finished before the tally is compared, and its status 0 says that it
    // answered every request.
    EXPECT_EQ(waitHelper(echo, 20000), 0);
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(wrong, 0u);
    AbsWaitMutex(m);
    EXPECT_EQ(tally[0], kRequests);
    EXPECT_EQ(tally[1], seqSum);
    AbsReleaseMutex(m);
}

TEST(AbsMailbox, ManyWriterProcessesLoseAndMixNothing) {
    KORA_IN_OWN_IPC_NAMESPACE();
    constexpr int kWriters = 6;
    constexpr uint32_t kEach = 4000;
    // The ring holds 255 messages against 24000 sent, so writers can meet a full ring as well as
    // each other.
    int32_t sink = AbsCreateMailbox("SINK", 12, 256);
    ASSERT_GE(sink, 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(spawnHelper("writer", {std::to_string(w + 1), std::to_string(kEach)}));
    Collector got;
    got.drain(sink, kWriters * kEach, 45000);
    // Status 0 means that the writer got its whole series accepted, so a missing message was lost
    // in the mailbox and not left unsent.
    for (pid_t w : writers) EXPECT_EQ(waitHelper(w, 20000), 0);
    EXPECT_EQ(got.received, kWriters * kEach);
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.outOfOrder, 0u);
    // Each series has to end at its last number, which the total alone would not show.
    for (int w = 1; w <= kWriters; ++w) EXPECT_EQ(got.nextSeq[w], kEach) << "writer " << w;
    EXPECT_EQ(AbsNewMessageMailbox(sink), 0);
}

TEST(AbsMailbox, ManyWriterThreadsLoseAndMixNothing) {
    KORA_IN_OWN_IPC_NAMESPACE();
    constexpr int kWriters = 4;
    constexpr uint32_t kEach = 5000;
    int32_t sink = AbsCreateMailbox("SINK", 12, 64);
    ASSERT_GE(sink, 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                Tagged m = {static_cast<uint32_t>(w + 1), seq, checkOf(w + 1, seq)};
                if (!sendRetrying(sink, &m, 30000)) {
                    failed++;
                    return;
                }
            }
        });
    Collector got;
    got.drain(sink, kWriters * kEach, 45000);
    // The join ends even if the drain gave up early, as a writer returns when one of its sends
    // fails for 30 seconds.
    for (auto &t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(got.received, kWriters * kEach);
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.outOfOrder, 0u);
}

// A reader that sleeps in its receives (for ever and timed) instead of
// polling: no wake-up is lost while it takes messages without waiting on
// the semaphore, and once it ran dry the semaphore again counts exactly
// the messages in the ring.
TEST(AbsMailbox, SleepingReaderLosesNoWakeUpAndTheCountStaysExact) {
    KORA_IN_OWN_IPC_NAMESPACE();
    constexpr int kWriters = 3;
    constexpr uint32_t kEach = 3000;
    int32_t sink = AbsCreateMailbox("SINK", 12, 256);
    ASSERT_GE(sink, 0);
    const int semId = getSystemRef()->mailboxSlots[sink].semId;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(spawnHelper("writer", {std::to_string(w + 1), std::to_string(kEach)}));
    Collector got;
    const uint32_t total = kWriters * kEach;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // The loop ends by count, so a receive without a limit is started only while messages are
    // outstanding.
    for (uint32_t k = 0; got.received < total && std::chrono::steady_clock::now() < deadline; ++k) {
        void *p = nullptr;
        // Every third receive waits for ever: a message is still to come.
        if (AbsReceiveMailbox(sink, k % 3 == 0 ? 0 : 50, &p) == 1) {
            Tagged m;
            memcpy(&m, p, sizeof m);
            got.take(m);
        }
    }
    for (pid_t w : writers) EXPECT_EQ(waitHelper(w, 20000), 0);
    EXPECT_EQ(got.received, total);
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.outOfOrder, 0u);
    void *p = reinterpret_cast<void *>(1);
    // The semaphore may still count messages that were taken without waiting on it; this receive
    // from the empty ring brings it back to 0, so it has to come before the check.
    EXPECT_EQ(AbsReceiveMailbox(sink, 1, &p), 0) << "empty";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(semctl(semId, 0, GETVAL), 0);

    // Sent while nobody waits: each message counted; taken again at once by
    // a timed receive, and the count is back to what the ring holds once
    // the reader has run dry.
    for (uint32_t seq = 0; seq < 3; ++seq) {
        Tagged m = {9, seq, checkOf(9, seq)};
        ASSERT_EQ(AbsSendMailbox(sink, &m), 1);
    }
    EXPECT_EQ(semctl(semId, 0, GETVAL), 3);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        ASSERT_EQ(AbsReceiveMailbox(sink, 10000, &p), 1);
        // Read in place without a copy, which works here because nobody is sending.
        EXPECT_EQ(static_cast<Tagged *>(p)->seq, seq);
    }
    // As above, the count is settled by a receive that finds the ring empty, not by taking the
    // last message.
    EXPECT_EQ(AbsReceiveMailbox(sink, 1, &p), 0);
    EXPECT_EQ(semctl(semId, 0, GETVAL), 0);
    EXPECT_EQ(AbsDeleteMailbox(sink), 0);
}
