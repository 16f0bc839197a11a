// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ZENTThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks thin wrappers over POSIX threads: creating and joining, thread data, mutexes, condition
// pairs, sleeps, read-write locks and real-time scheduling. elapsedMs measures waits on the steady
// clock, so a change of the system time cannot disturb the limits. Small thread bodies report
// through return values or atomics, and exclusion is probed with try-locks, mostly from a second
// thread, so a failure shows as a result and not as a hang. The scheduling test runs in a child
// process because its changes would otherwise stay with the test program.
long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Returning the argument plus one shows that the argument went in and the result came out. The
// cast is needed because standard C++ has no arithmetic on void pointers.
void *returnArgPlusOne(void *arg)
{
    return static_cast<char *>(arg) + 1;
}

TEST(ZENTThread, CreateAndJoin)
{
    EXPECT_EQ(-1, createZENTThread(nullptr, nullptr, nullptr));
    char base[4];
    pthread_t t = 0;
    ASSERT_EQ(0, createZENTThread(&t, returnArgPlusOne, base));
    void *value = nullptr;
    ASSERT_EQ(0, joinZENTThread(t, &value));
    EXPECT_EQ(base + 1, value);

    // A zero handle counts as no thread, and both calls succeed without doing a join or detach.
    EXPECT_EQ(0, joinZENTThread(0, nullptr));
    EXPECT_EQ(0, detachZENTThread(0));
    EXPECT_EQ(0, destroyZENTThread());
    EXPECT_TRUE(pthread_equal(pthread_self(), getZENTThread()));
    EXPECT_TRUE(pthread_equal(pthread_self(), getZENTThreadID()));
}

// Starts at a value that differs from the expected 0, so a thread that never ran cannot pass.
std::atomic<int> selfJoinResult{-100};
std::atomic<bool> selfJoinDone{false};

// Joining itself detaches the thread, so the test cannot join it and polls selfJoinDone instead.
// The result is stored before the flag, so whoever sees the flag also sees the result.
void *joinSelf(void *)
{
    selfJoinResult = joinZENTThread(getZENTThread(), nullptr);
    selfJoinDone = true;
    return nullptr;
}

// The exit call ends the thread, so the null return is not reached; a joined value of &marker
// proves it.
void *exitWithValue(void *arg)
{
    exitZENTThread(arg);
    return nullptr;
}

TEST(ZENTThread, SelfJoinDetachesAndExitCarriesValue)
{
    pthread_t t = 0;
    ASSERT_EQ(0, createZENTThread(&t, joinSelf, nullptr));
    auto start = Clock::now();
    while (!selfJoinDone && elapsedMs(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(selfJoinDone);
    EXPECT_EQ(0, selfJoinResult.load());

    // Only the address is used, so it needs no value.
    int marker;
    ASSERT_EQ(0, createZENTThread(&t, exitWithValue, &marker));
    void *value = nullptr;
    ASSERT_EQ(0, joinZENTThread(t, &value));
    EXPECT_EQ(&marker, value);
}

// Global because the test creates the key and the thread body uses it.
pthread_key_t gKey;

void *useKey(void *)
{
    int *v = static_cast<int *>(malloc(sizeof(int)));
    *v = 41;
    if (setZENTThreadData(gKey, v) != 0) return nullptr;
    // The destructor frees the block when the thread ends (a leak shows
    // under the address sanitizer otherwise).
    return getZENTThreadData(gKey);
}

TEST(ZENTThread, ThreadDataIsPerThreadAndFreed)
{
    EXPECT_EQ(-1, createZENTThreadKey(nullptr));
    ASSERT_EQ(0, createZENTThreadKey(&gKey));
    EXPECT_EQ(nullptr, getZENTThreadData(gKey));
    pthread_t t;
    ASSERT_EQ(0, createZENTThread(&t, useKey, nullptr));
    void *value = nullptr;
    ASSERT_EQ(0, joinZENTThread(t, &value));
    // The block was freed when the thread ended, so the pointer may only be compared with null,
    // not read.
    EXPECT_NE(nullptr, value);
    // The value set in the other thread is not visible here.
    EXPECT_EQ(nullptr, getZENTThreadData(gKey));
    EXPECT_EQ(0, destroyZENTThreadKey(gKey));
}

TEST(ZENTThread, RecursiveMutexNestsAndExcludesOthers)
{
    pthread_mutex_t m;
    ASSERT_EQ(0, initZENTRecursiveMutex(&m));
    ASSERT_EQ(0, lockZENTMutex(&m));
    ASSERT_EQ(0, lockZENTMutex(&m));
    // Probes from another thread, since the owner of a recursive mutex would succeed. The join
    // comes before rc is read, so the two threads do not race on it.
    auto othersCanTake = [&m] {
        int rc = -1;
        std::thread th([&] {
            rc = pthread_mutex_trylock(&m);
            if (rc == 0) pthread_mutex_unlock(&m);
        });
        th.join();
        return rc == 0;
    };
    EXPECT_FALSE(othersCanTake());
    ASSERT_EQ(0, unlockZENTMutex(&m));
    // Two locks need two unlocks; after the first the mutex is still held.
    EXPECT_FALSE(othersCanTake());
    ASSERT_EQ(0, unlockZENTMutex(&m));
    EXPECT_TRUE(othersCanTake());
    EXPECT_EQ(0, destroyZENTMutex(&m));

    pthread_mutex_t plain;
    ASSERT_EQ(0, initZENTMutex(&plain));
    ASSERT_EQ(0, lockZENTMutex(&plain));
    // A plain mutex refuses a second lock even to its owner. The try-lock reports this, where a
    // blocking lock could hang.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&plain));
    EXPECT_EQ(0, unlockZENTMutex(&plain));
    EXPECT_EQ(0, destroyZENTMutex(&plain));
}

TEST(ZENTThread, NullRecordsFail)
{
    EXPECT_EQ(-1, freeZENTMutex(nullptr));
    EXPECT_EQ(-1, initZENTMutex(nullptr));
    EXPECT_EQ(-1, initZENTRecursiveMutex(nullptr));
    EXPECT_EQ(-1, lockZENTMutex(nullptr));
    EXPECT_EQ(-1, initZENTCond(nullptr));
    EXPECT_EQ(-1, initZENTCondMutexPair(nullptr));
    EXPECT_EQ(-1, destroyZENTCondMutexPair(nullptr));
    EXPECT_EQ(-1, lockZENTCondMutexPair(nullptr));
    EXPECT_EQ(-1, unlockZENTCondMutexPair(nullptr));
    EXPECT_EQ(-1, checkZENTCondMutexPair(nullptr));
    EXPECT_EQ(-1, markZENTCondMutexPair(nullptr, 3));
    EXPECT_EQ(-1, waitZENTCond(nullptr));
    EXPECT_EQ(-1, waitZENTCondTill(nullptr, nullptr));
    EXPECT_EQ(-1, waitZENTCondForDuration(nullptr, 10));
    EXPECT_EQ(-1, signalZENTCondMutex(nullptr));
    EXPECT_EQ(-1, broadcastZENTCondMutex(nullptr));
    EXPECT_EQ(-1, initDataLock(nullptr));
    EXPECT_EQ(-1, lockForRead(nullptr));
    EXPECT_EQ(-1, lockForWrite(nullptr));

    // This mutex is allocated by the library, so it is given back with freeZENTMutex and not just
    // destroyed.
    pthread_mutex_t *m = createZENTMutex();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, lockZENTMutex(m));
    EXPECT_EQ(0, unlockZENTMutex(m));
    EXPECT_EQ(0, freeZENTMutex(m));
}

TEST(ZENTThread, PairMarkAndTimedWaits)
{
    ZENTCondMutexPair pair;
    ASSERT_EQ(0, initZENTCondMutexPair(&pair));
    // A fresh pair has the mark -1, the same value that the null pair gives.
    EXPECT_EQ(-1, checkZENTCondMutexPair(&pair));
    EXPECT_EQ(0, markZENTCondMutexPair(&pair, 7));
    EXPECT_EQ(7, checkZENTCondMutexPair(&pair));

    ASSERT_EQ(0, lockZENTCondMutexPair(&pair));
    // One second after the epoch is long past, so the wait times out at once.
    struct timespec past = {1, 0};
    EXPECT_EQ(ETIMEDOUT, waitZENTCondTill(&pair, &past));
    EXPECT_EQ(110, ETIMEDOUT);
    auto start = Clock::now();
    // The duration is in microseconds, so this is 20 ms. The limit of 19 leaves room for rounding
    // to whole milliseconds.
    EXPECT_EQ(ETIMEDOUT, waitZENTCondForDuration(&pair, 20000));
    EXPECT_GE(elapsedMs(start), 19);
    // A negative duration gives a deadline in the past and also times out.
    EXPECT_EQ(ETIMEDOUT, waitZENTCondForDuration(&pair, -5000000));
    ASSERT_EQ(0, unlockZENTCondMutexPair(&pair));

    // A signalled wait returns 0; the signaller sets the flag under the lock.
    bool flag = false;
    // flag is a plain bool, so it is written and read only while the pair is locked.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lockZENTCondMutexPair(&pair);
        flag = true;
        markZENTCondMutexPair(&pair, 9);
        broadcastZENTCondMutex(&pair);
        unlockZENTCondMutexPair(&pair);
    });
    ASSERT_EQ(0, lockZENTCondMutexPair(&pair));
    // If the waker finishes before the lock is taken, the loop never waits and rc stays 0.
    int rc = 0;
    start = Clock::now();
    while (!flag && elapsedMs(start) < 10000) rc = waitZENTCondForDuration(&pair, 1000000);
    EXPECT_TRUE(flag);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(9, checkZENTCondMutexPair(&pair));
    ASSERT_EQ(0, unlockZENTCondMutexPair(&pair));
    waker.join();
    EXPECT_EQ(0, destroyZENTCondMutexPair(&pair));
}

TEST(ZENTThread, USleep)
{
    EXPECT_EQ(-1, zentUSleep(-1, nullptr));
    auto start = Clock::now();
    EXPECT_EQ(0, zentUSleep(1000, nullptr));
    // Compared in microseconds, because whole milliseconds are too coarse for a sleep of 1 ms.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), 1000);
    start = Clock::now();
    EXPECT_EQ(0, zentUSleep(30000));
    EXPECT_GE(elapsedMs(start), 29);
    EXPECT_EQ(0, zentUSleep(0, nullptr));
}

TEST(ZENTThread, USleepCutShortBySignal)
{
    ZENTCondMutexPair pair;
    ASSERT_EQ(0, initZENTCondMutexPair(&pair));
    std::atomic<bool> done{false};
    std::thread waker([&] {
        // Keep signalling until the sleeper is gone: a signal sent before it
        // waits is not remembered.
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            signalZENTCondMutex(&pair);
        }
    });
    auto start = Clock::now();
    // Asks for 20 seconds; the signals should end it early with -1, well under the 15-second
    // limit.
    int rc = zentUSleep(20 * 1000000, &pair);
    long ms = elapsedMs(start);
    // Must come before the join, or the waker would keep signalling forever.
    done = true;
    waker.join();
    EXPECT_EQ(-1, rc);
    EXPECT_LT(ms, 15000);
    EXPECT_EQ(0, destroyZENTCondMutexPair(&pair));
}

TEST(ZENTThread, DataLockReadersShareWritersExclude)
{
    DataLock lock;
    ASSERT_EQ(0, initDataLock(&lock));
    ASSERT_EQ(0, lockForRead(&lock));
    int readRc = -1, writeRc = -1;
    std::thread other([&] {
        readRc = pthread_rwlock_tryrdlock(&lock);
        // Released before the write attempt, so that EBUSY can only come from the main thread's
        // read lock.
        if (readRc == 0) pthread_rwlock_unlock(&lock);
        writeRc = pthread_rwlock_trywrlock(&lock);
        if (writeRc == 0) pthread_rwlock_unlock(&lock);
    });
    other.join();
    EXPECT_EQ(0, readRc);
    EXPECT_EQ(EBUSY, writeRc);
    ASSERT_EQ(0, unlockFromRead(&lock));

    ASSERT_EQ(0, lockForWrite(&lock));
    // Only a try-lock, so the thread ends at once although the writer still holds the lock.
    std::thread reader([&] { readRc = pthread_rwlock_tryrdlock(&lock); });
    reader.join();
    EXPECT_EQ(EBUSY, readRc);
    ASSERT_EQ(0, unlockFromWrite(&lock));
    EXPECT_EQ(0, destroyDataLock(&lock));
}

// Runs the priority switch in a child process, optionally after dropping
// root; the child's exit status encodes what it saw.
int prioritySwitchInChild(bool dropPrivileges)
{
    // Policy, limits and user ID are changed in the child only, and its exit status carries the
    // result back.
    pid_t pid = fork();
    if (pid == 0) {
        if (dropPrivileges) {
            struct rlimit none = {0, 0};
            // With a limit of 0 an unprivileged process may not ask for real-time priority.
            if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
            // The group is changed first, because after giving up root the process could no longer
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(11);
        }
        // Kept so that a refused switch can be shown to leave the policy as it was.
        int before = sched_getscheduler(0);
        int rc = setZENTThreadHighPrioritySchedule();
        int policy = -1;
        struct sched_param param;
        // Success is judged by what the system reports, not by rc alone: status 0 needs SCHED_FIFO
        // at its highest priority.
        if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) _exit(12);
        if (rc == 0)
            _exit(policy == SCHED_FIFO && param.sched_priority == sched_get_priority_max(SCHED_FIFO) ? 0 : 13);
        // A clean refusal gives status 1; 14 means that the call failed but still changed the
        // policy.
        if (rc == -1) _exit(policy == before ? 1 : 14);
        _exit(15);
    }
    int status = 0;
    // A failed fork or a child killed by a signal gives -1, which no exit status can equal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ZENTThread, HighPrioritySchedule)
{
    // Only root can both make the switch and drop its rights, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to see both outcomes";
    EXPECT_EQ(0, prioritySwitchInChild(false)) << "as root the switch succeeds";
    EXPECT_EQ(1, prioritySwitchInChild(true)) << "unprivileged it is refused, policy kept";
}

} // namespace
