// kora-test-labels: threaded
// kora-test-timeout: 240
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Scheduler.h"
#include "ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/capture_output.h"

// These tests drive a scheduler through its C interface, mostly with a real thread and real time.
// Adding a timer sets its first delay, the running scheduler raises the timer's count at each
// firing, and the tests play the worker by waiting on the timer's condition pair. Results are
// judged by counts, snapshots and elapsed time, with wide bounds because the machine may be
// loaded. The last tests stop the whole process from a spawned shell, which gets this environment,
// to see how the scheduler deals with lost time.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The count is read under the pair's lock, because the scheduler thread may be changing it.
int countOf(SchedulerTimer *t)
{
    lockZENTCondMutexPair(&t->pair);
    int c = t->count;
    unlockZENTCondMutexPair(&t->pair);
    return c;
}

// The worker contract: bounded waits on the pair until count reaches target.
// Returns the count seen last.
int waitForCount(SchedulerTimer *t, int target, double timeoutSec)
{
    auto start = Clock::now();
    // The count is tested with the lock held, so a firing that came before the wait is still seen.
    // A timeout is not reported as such: the result is then below the target, and callers must
    // compare it.
    lockZENTCondMutexPair(&t->pair);
    while (t->count < target && secondsSince(start) < timeoutSec) waitZENTCondForDuration(&t->pair, 20000);
    int c = t->count;
    unlockZENTCondMutexPair(&t->pair);
    return c;
}

// A scheduler that is stopped, joined and deleted however the test ends.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initScheduler(&s)); }
    void TearDown() override
    {
        // The thread must be gone before the record it works on is deleted. This does nothing if
        // the test has already stopped it.
        stop();
        EXPECT_EQ(0, deleteScheduler(&s));
    }
    void start()
    {
        // A failed assertion leaves only this helper; running then stays false, so TearDown does
        // not join a thread that was not started.
        ASSERT_EQ(0, startScheduler(&thread, &s));
        running = true;
    }
    void stop()
    {
        if (!running) return;
        // The request has to come before the join, which waits for the scheduler loop to end.
        stopScheduler(&s);
        joinZENTThread(thread, nullptr);
        running = false;
    }
    Scheduler s;
    pthread_t thread = 0;
    bool running = false;
};

TEST(SchedulerArgs, NullRecordsFail)
{
    EXPECT_EQ(-1, initScheduler(nullptr));
    EXPECT_EQ(-1, deleteScheduler(nullptr));
    EXPECT_EQ(-1, startScheduler(nullptr, nullptr));
    EXPECT_EQ(nullptr, runScheduler(nullptr));
    EXPECT_EQ(-1, stopScheduler(nullptr));
    EXPECT_EQ(-1, pauseScheduler(nullptr));
    EXPECT_EQ(-1, resumeScheduler(nullptr));
    EXPECT_EQ(-1, storeScheduler(nullptr, 0));
    EXPECT_EQ(-1, speedupScheduler(nullptr, 2.0f));
    // The float getters signal failure with -1, since 0 is a valid time, as on a fresh scheduler.
    EXPECT_EQ(-1.0f, getSchedulerSpeed(nullptr));
    EXPECT_EQ(-1.0f, getSchedulerTime(nullptr));
    EXPECT_EQ(-1, setSchedulerTime(nullptr, 1.0f));
    EXPECT_EQ(nullptr, addTimer(nullptr, -1, "x", 0, 12000, 0));
    EXPECT_EQ(-1, modifyTimerByIndex(nullptr, 0, 1000));
    EXPECT_EQ(-1, modifyTimerByName(nullptr, "x", 1000));
    EXPECT_EQ(nullptr, getTimerByName(nullptr, "x"));
    EXPECT_EQ(nullptr, getTimerByIndex(nullptr, 0));
    EXPECT_EQ(-1, delTimer(nullptr, "x"));
    EXPECT_EQ(-1, snapShotScheduler(nullptr, nullptr));
    EXPECT_EQ(0, pasteSnapShotScheduler());
}

TEST_F(SchedulerTest, FreshState)
{
    EXPECT_EQ(1.0f, s.speed);
    EXPECT_EQ(-1, s.tick);
    EXPECT_EQ(0.0f, s.elapsedMs);
    // The state is already RUNNING after init, with no thread started, so it does not tell whether
    // a thread exists.
    EXPECT_EQ(SCHEDULER_RUNNING, s.state);
    EXPECT_EQ(0, s.highPriority);
    EXPECT_EQ(-1, s.wake.mark);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) EXPECT_EQ(nullptr, s.timers[i]);
    EXPECT_EQ(0.0f, getSchedulerTime(&s));
    EXPECT_EQ(1.0f, getSchedulerSpeed(&s));
    SchedulerSnapShot snap;
    // The junk fill makes sure that zeros found below were written by the snapshot, even for slots
    // without a timer.
    memset(&snap, 0x5a, sizeof snap);
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    for (auto &e : snap.timers) {
        EXPECT_EQ(0, e.count);
        EXPECT_EQ(0, e.remaining);
    }
    EXPECT_EQ(-1, snap.tick);
}

TEST_F(SchedulerTest, AddTimerSlotsAndRefusals)
{
    // Accepted indexes are 0 to 19, or -1 for the first free slot; 20 and -2 lie just outside. A
    // null name or a period that is not positive is refused too.
    EXPECT_EQ(nullptr, addTimer(&s, 20, "x", 0, 12000, 0));
    EXPECT_EQ(nullptr, addTimer(&s, -2, "x", 0, 12000, 0));
    EXPECT_EQ(nullptr, addTimer(&s, -1, nullptr, 0, 12000, 0));
    EXPECT_EQ(nullptr, addTimer(&s, -1, "zero", 0, 0, 0));
    EXPECT_EQ(nullptr, addTimer(&s, -1, "negative", 0, -12000, 0));

    SchedulerTimer *a = addTimer(&s, 3, "A", 0, 12000, 0);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, s.timers[3]);
    EXPECT_STREQ("A", a->name);
    EXPECT_EQ(0, a->count);
    EXPECT_EQ(0, a->oneShot);
    EXPECT_EQ(0, a->reserved);
    EXPECT_EQ(0, a->phase);
    EXPECT_EQ(12000, a->period);
    // Even phase 0 gives a delay of 50, because 50 is added before the modulo.
    EXPECT_EQ(50, a->remaining);
    EXPECT_EQ(-1, a->pair.mark);

    SchedulerTimer *b = addTimer(&s, 3, "B", 0, 12000, 1000); // occupied: first free
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, s.timers[0]);
    EXPECT_EQ(1050, b->remaining);
    SchedulerTimer *c = addTimer(&s, -1, "C", 0, 1000, 2970); // (2970 + 50) mod 1000
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, s.timers[1]);
    EXPECT_EQ(20, c->remaining);

    std::string longName(300, 'n');
    SchedulerTimer *d = addTimer(&s, -1, longName.c_str(), 0, 12000, 0);
    ASSERT_NE(nullptr, d);
    // The 300-character name is cut to 127, and a lookup must use the cut form to find it.
    EXPECT_EQ(127u, strlen(d->name));
    EXPECT_EQ(d, getTimerByName(&s, longName.substr(0, 127).c_str()));

    // Slots 0 to 3 hold b, c, d and a by now, so the 16 adds for 4 to 19 fill the table.
    for (int i = 4; i < SCHEDULER_MAX_TIMERS; ++i) ASSERT_NE(nullptr, addTimer(&s, -1, "fill", 0, 12000, 0)) << i;
    EXPECT_EQ(nullptr, addTimer(&s, -1, "21st", 0, 12000, 0));
    // Slot 5 is taken and there is no free slot to fall back on, so naming an index does not help.
    EXPECT_EQ(nullptr, addTimer(&s, 5, "21st", 0, 12000, 0));
    EXPECT_EQ(nullptr, getTimerByName(&s, "21st"));

    EXPECT_EQ(a, getTimerByName(&s, "A"));
    EXPECT_EQ(b, getTimerByIndex(&s, 0));
    EXPECT_EQ(nullptr, getTimerByIndex(&s, 20));
    EXPECT_EQ(nullptr, getTimerByIndex(&s, -1));
    EXPECT_EQ(nullptr, getTimerByName(&s, "missing"));

    SchedulerSnapShot snap;
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    EXPECT_EQ(1050, snap.timers[0].remaining);
    EXPECT_EQ(20, snap.timers[1].remaining);
    EXPECT_EQ(50, snap.timers[3].remaining);

    // Every timer of the name goes; none matching is still success.
    EXPECT_EQ(0, delTimer(&s, "fill"));
    EXPECT_EQ(nullptr, getTimerByName(&s, "fill"));
    EXPECT_EQ(0, delTimer(&s, "fill"));
    int left = 0;
    // The four left are a, b, c and d; only the timers named "fill" were removed.
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) left += s.timers[i] != nullptr;
    EXPECT_EQ(4, left);
}

// The first firing comes (phase + 50) mod period after the start, a delay in
// [0, period) whatever the sign of the phase; storing puts it back there.
TEST_F(SchedulerTest, FirstFiringDelayIsInsideThePeriod)
{
    // Phase -1000 gives -950, which wraps to 11050 in a period of 12000. INT32_MAX + 50 does not
    // fit in 32 bits, so the sum needs a wider type: 2147483697 mod 12000 is 11697.
    struct Case {
        int32_t period, phase, remaining;
    } const cases[] = {
        {12000, 0, 50},        {12000, 1000, 1050},     {1000, 2970, 20},
        {12000, 11950, 0},     {12000, -50, 0},         {12000, -1000, 11050},
        {100, -130, 20},       {12000, INT32_MIN, 402}, {12000, INT32_MAX, 11697},
    };
    SchedulerTimer *timers[sizeof cases / sizeof cases[0]];
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        timers[i] = addTimer(&s, -1, "P", 0, c.period, c.phase);
        ASSERT_NE(nullptr, timers[i]);
        EXPECT_EQ(c.remaining, timers[i]->remaining) << c.period << " " << c.phase;
        // Overwriting the delay shows that the store computes it again from phase and period.
        timers[i]->remaining = 7;
    }
    ASSERT_EQ(0, storeScheduler(&s, 0));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].remaining, timers[i]->remaining) << cases[i].period << " " << cases[i].phase;
}

TEST_F(SchedulerTest, ModifyTimerResults)
{
    ASSERT_NE(nullptr, addTimer(&s, 2, "T", 0, 12000, 0));
    // The rows run in order on one timer. Setting 6000 returns 1 the first time, as the period
    // changes, and 0 the second time, as it is already set; -1 marks a bad period, an empty slot
    // or an index out of range.
    struct Case {
        int index;
        int32_t period;
        int expect;
    } const cases[] = {
        {2, 12000, 0}, {2, 0, -1}, {2, -5, -1}, {5, 12000, -1}, {-1, 1000, -1}, {20, 1000, -1}, {2, 6000, 1},
        {2, 6000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expect, modifyTimerByIndex(&s, c.index, c.period)) << c.index << " " << c.period;
    EXPECT_EQ(6000, s.timers[2]->period);
    EXPECT_EQ(50, s.timers[2]->remaining); // not running: only the period changes
    EXPECT_EQ(-1, modifyTimerByName(&s, "nobody", 1000));
    EXPECT_EQ(-1, modifyTimerByName(&s, "T", 0));
    EXPECT_EQ(0, modifyTimerByName(&s, "T", 6000));
    EXPECT_EQ(1, modifyTimerByName(&s, "T", 9000));
    EXPECT_EQ(9000, s.timers[2]->period);
}

TEST_F(SchedulerTest, FiresAtOnceThenEveryPeriod)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    SchedulerTimer *late = addTimer(&s, -1, "RHM Client", 0, 12000, 1000);
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, late);
    auto t0 = Clock::now();
    start();
    EXPECT_GE(waitForCount(t, 1, 5.0), 1);
    // The first firing is due 50 us after the start, so nearly all of this second is slack for
    // starting the thread.
    EXPECT_LT(secondsSince(t0), 1.0);
    int c0 = countOf(t);
    sleepMs(1200);
    int c1 = countOf(t);
    double secs = secondsSince(t0);
    // About 83 firings a second; generous bounds for loaded machines.
    EXPECT_GT(c1 - c0, 50) << secs;
    // The clock started before the thread, so the whole count is bounded, not just the difference:
    // 1.2 s allows 100 firings plus 10.
    EXPECT_LT(c1, secs * 1e6 / 12000 + 10) << secs;
    // Same period, shifted phase: the two stay within a firing of each other.
    EXPECT_LE(std::abs(countOf(late) - countOf(t)), 2);
    SchedulerSnapShot snap;
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    EXPECT_GT(snap.elapsedMs, 500.0f);
    // Both periods are 12000, so no wait for the next firing can be longer than that.
    EXPECT_LE(snap.tick, 12000);
    EXPECT_GT(snap.tick, 0);
}

// After 2^31 firings (about 298 days at 12 ms) the count turns to the
// most negative value and goes on; a worker waiting for a change still
// wakes. Under the undefined-behaviour checker a signed overflow fails here.
TEST_F(SchedulerTest, CountTurnsOverAfterTwoToTheThirtyOneFirings)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    lockZENTCondMutexPair(&t->pair);
    t->count = INT32_MAX;
    unlockZENTCondMutexPair(&t->pair);
    start();
    int32_t last = INT32_MAX;
    int32_t seen = INT32_MAX;
    auto t0 = Clock::now();
    while (seen == INT32_MAX && secondsSince(t0) < 5.0) seen = waitSchedulerTimer(&s, t, &last, 100000);
    EXPECT_NE(INT32_MAX, seen);
    EXPECT_LT(seen, INT32_MIN + 100) << "the count goes on from the most negative value";
    int32_t again = seen;
    while (again == seen && secondsSince(t0) < 5.0) again = waitSchedulerTimer(&s, t, &last, 100000);
    EXPECT_NE(seen, again);
}

TEST_F(SchedulerTest, SpeedFactorScalesFiringsAndPatientTime)
{
    SchedulerTimer *t = addTimer(&s, -1, "Comm Thread", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);

    std::string log;
    {
        CaptureOutput cap;
        EXPECT_EQ(0, speedupScheduler(&s, 2.0f));
        // The text is copied out while the capture object lives, since its files are removed at
        // the end of this block.
        log = cap.out();
    }
    EXPECT_NE(std::string::npos, log.find("|INFO|Scheduler|")) << log;
    EXPECT_NE(std::string::npos, log.find("|Patient Speed Factor changed to 2.000000\n")) << log;
    EXPECT_EQ(2.0f, getSchedulerSpeed(&s));

    // The pause lets the new speed settle before the first samples are taken.
    sleepMs(100);
    float p0 = getSchedulerTime(&s);
    int c0 = countOf(t);
    auto t0 = Clock::now();
    sleepMs(1500);
    float p1 = getSchedulerTime(&s);
    int c1 = countOf(t);
    double real = secondsSince(t0);
    double rate = (c1 - c0) / real; // ideal 166.7 per second
    EXPECT_GT(rate, 100) << rate;
    EXPECT_LT(rate, 200) << rate;
    // getSchedulerTime counts in seconds, so at factor 2 a real 1.5 s should add about 3.
    double slope = (p1 - p0) / real; // ideal 2 patient seconds per second
    EXPECT_GT(slope, 1.4) << slope;
    EXPECT_LT(slope, 2.4) << slope;

    // Refused factors change nothing.
    const float bad[] = {0.0f, -1.0f, NAN, INFINITY, -INFINITY};
    CaptureOutput quiet;
    for (float f : bad) {
        EXPECT_EQ(-1, speedupScheduler(&s, f)) << f;
        EXPECT_EQ(2.0f, getSchedulerSpeed(&s));
    }
    // While paused, even a valid factor is refused; after the resume, changes are accepted again.
    ASSERT_EQ(0, pauseScheduler(&s));
    EXPECT_EQ(-1, speedupScheduler(&s, 3.0f));
    EXPECT_EQ(2.0f, getSchedulerSpeed(&s));
    ASSERT_EQ(0, resumeScheduler(&s));
    EXPECT_EQ(0, speedupScheduler(&s, 0.5f));
    EXPECT_EQ(0.5f, getSchedulerSpeed(&s));
}

TEST_F(SchedulerTest, PauseHoldsTimersAndStoreResets)
{
    SchedulerTimer *t = addTimer(&s, -1, "T", 0, 12000, 1000);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 5, 5.0), 5);

    ASSERT_EQ(0, pauseScheduler(&s));
    sleepMs(50); // let a tick in flight finish
    int held = countOf(t);
    float heldTime = getSchedulerTime(&s);
    sleepMs(300);
    // One more firing is allowed, in case a tick was still finishing when the count was sampled.
    EXPECT_LE(countOf(t), held + 1);
    EXPECT_LT(getSchedulerTime(&s) - heldTime, 0.05f);
    ASSERT_EQ(0, resumeScheduler(&s));
    EXPECT_GE(waitForCount(t, held + 10, 5.0), held + 10);

    { CaptureOutput quiet; speedupScheduler(&s, 3.0f); }
    // The speed was just raised to 3, so the 1.0 checked below can only come from the store.
    ASSERT_EQ(0, storeScheduler(&s, 0));
    EXPECT_EQ(SCHEDULER_STORED, s.state);
    SchedulerSnapShot snap;
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    // A tick argument of 0 selects 500000, while a positive one such as the 7000 below is used as
    // given.
    EXPECT_EQ(500000, snap.tick);
    EXPECT_EQ(0.0f, snap.elapsedMs);
    EXPECT_EQ(1.0f, getSchedulerSpeed(&s));
    EXPECT_EQ(0.0f, getSchedulerTime(&s));
    sleepMs(100);
    // The count had passed held + 10, so 0 shows that the store clears it as well as stopping the
    // firings.
    EXPECT_EQ(0, countOf(t)); // stored: no firings
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    EXPECT_EQ(0, snap.timers[0].count);
    EXPECT_EQ(1050, snap.timers[0].remaining);
    // Resume does not lead out of the stored state; it fails and leaves the state as it was.
    EXPECT_EQ(-1, resumeScheduler(&s));
    EXPECT_EQ(SCHEDULER_STORED, s.state);

    ASSERT_EQ(0, storeScheduler(&s, 7000));
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    EXPECT_EQ(7000, snap.tick);
    // The setter takes the same unit as elapsedMs, unlike getSchedulerTime, which returns seconds.
    EXPECT_EQ(0, setSchedulerTime(&s, 1500.0f));
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    EXPECT_EQ(1500.0f, snap.elapsedMs);
}

TEST_F(SchedulerTest, StopWakesEveryWorkerOnceMore)
{
    // A long period: without the final firing the workers would wait 30 s.
    SchedulerTimer *a = addTimer(&s, -1, "A", 0, 30000000, 0);
    SchedulerTimer *b = addTimer(&s, -1, "B", 0, 30000000, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    start();
    ASSERT_GE(waitForCount(a, 1, 5.0), 1);
    ASSERT_GE(waitForCount(b, 1, 5.0), 1);
    int seenA = 0, seenB = 0;
    // Each timer has fired once, so a target of 2 can be met in time only by the extra firing that
    // stopping causes.
    std::thread wa([&] { seenA = waitForCount(a, 2, 10.0); });
    std::thread wb([&] { seenB = waitForCount(b, 2, 10.0); });
    // This gives both workers time to be waiting before the stop comes.
    sleepMs(50);
    auto t0 = Clock::now();
    stop();
    wa.join();
    wb.join();
    // The bound is far below the workers' own 10 s timeout, so a worker that merely gave up would
    // fail here.
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_EQ(2, seenA);
    EXPECT_EQ(2, seenB);
}

// A worker in waitSchedulerTimer ends a due tick itself: with the scheduler
// thread unable to come back from its sleep (another thread holds the
// mutex it wakes on), the worker's timer and the other timers still fire,
// once per call and in rhythm; afterwards the thread takes over again.
TEST_F(SchedulerTest, WaitingWorkerRunsTheDueTickItself)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    SchedulerTimer *other = addTimer(&s, -1, "Comm Thread", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, other);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    std::atomic<int> hold{1};
    std::thread holder([&] {
        lockZENTCondMutexPair(&s.wake);
        hold = 2;
        while (hold == 2) sleepMs(1);
        unlockZENTCondMutexPair(&s.wake);
    });
    while (hold == 1) sleepMs(1);
    int32_t last = countOf(t);
    const int32_t first = last;
    const int otherFirst = countOf(other);
    auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
        int32_t before = last;
        int32_t c = waitSchedulerTimer(&s, t, &last, 2000000);
        EXPECT_EQ(before + 1, c) << "call " << i;
        EXPECT_EQ(c, last);
    }
    double secs = secondsSince(t0);
    hold = 0;
    holder.join();
    EXPECT_GT(secs, 50 * 0.0114 - 0.02) << "no tick before its time";
    EXPECT_LT(secs, 5.0);
    EXPECT_GE(countOf(other) - otherFirst, 49);
    EXPECT_GE(waitForCount(t, first + 53, 5.0), first + 53) << "the thread ticks again";
}

// Worker and scheduler thread both reach each tick's end: one of them ends
// it, never both (no firing twice per period, no faster rhythm).
TEST_F(SchedulerTest, WorkerAndThreadEndEachTickOnce)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    int32_t last = countOf(t);
    const int32_t first = last;
    auto t0 = Clock::now();
    for (int i = 0; i < 80; ++i) {
        int32_t before = last;
        ASSERT_GT(waitSchedulerTimer(&s, t, &last, 2000000), before) << "call " << i;
    }
    double secs = secondsSince(t0);
    EXPECT_LE(last - first, secs * 1e6 / 12000 + 3) << secs;
    EXPECT_GE(last - first, 80);
}

// Paused: the wait is bounded by its limit and the count stays; a stop
// wakes a waiting worker with one more firing at once.
TEST_F(SchedulerTest, WaitOnPausedSchedulerIsBoundedAndStopEndsIt)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    ASSERT_EQ(0, pauseScheduler(&s));
    sleepMs(30);
    int32_t last = countOf(t);
    const int32_t held = last;
    auto t0 = Clock::now();
    EXPECT_EQ(held, waitSchedulerTimer(&s, t, &last, 200000));
    double secs = secondsSince(t0);
    EXPECT_GE(secs, 0.19);
    EXPECT_LT(secs, 2.0);
    EXPECT_EQ(held, last);
    int32_t got = -1;
    std::thread w([&] {
        int32_t mine = held;
        got = waitSchedulerTimer(&s, t, &mine, 10000000);
    });
    sleepMs(50);
    auto t1 = Clock::now();
    stop();
    w.join();
    EXPECT_LT(secondsSince(t1), 2.0);
    EXPECT_EQ(held + 1, got);
    int32_t none = 0;
    EXPECT_EQ(-1, waitSchedulerTimer(nullptr, t, &none, 0));
    EXPECT_EQ(-1, waitSchedulerTimer(&s, nullptr, &none, 0));
    EXPECT_EQ(-1, waitSchedulerTimer(&s, t, nullptr, 0));
}

// Voluntary context switches of one thread of this process so far: one per
// sleep it went into.
long voluntarySwitches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
    return -1;
}

long ownVoluntarySwitches()
{
    struct rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// The scheduler thread's own body on a thread whose id the test knows.
struct CountedSchedulerThread {
    explicit CountedSchedulerThread(Scheduler *s)
        : scheduler(s), thread([this, s] {
              tid = static_cast<pid_t>(syscall(SYS_gettid));
              runScheduler(s);
          })
    {
    }
    ~CountedSchedulerThread()
    {
        stopScheduler(scheduler);
        thread.join();
    }
    long switches()
    {
        while (tid.load() == 0) sleepMs(1);
        return voluntarySwitches(tid.load());
    }
    Scheduler *scheduler;
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

// Two timers out of phase: every other tick is the other timer's. A worker
// in waitSchedulerTimer sleeps through those: about one sleep per firing of
// its own timer, not one per tick, and the other timer keeps its rhythm.
TEST_F(SchedulerTest, WaitingWorkerSleepsThroughTicksOfOtherTimers)
{
    SchedulerTimer *mine = addTimer(&s, -1, "RHM Client", 0, 12000, 1000);
    SchedulerTimer *other = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, mine);
    ASSERT_NE(nullptr, other);
    start();
    ASSERT_GE(waitForCount(mine, 1, 5.0), 1);
    int32_t last = countOf(mine);
    const int otherFirst = countOf(other);
    const long switches0 = ownVoluntarySwitches();
    auto t0 = Clock::now();
    const int kCalls = 60;
    for (int i = 0; i < kCalls; ++i) {
        int32_t before = last;
        ASSERT_EQ(before + 1, waitSchedulerTimer(&s, mine, &last, 2000000)) << "call " << i;
    }
    const long switches = ownVoluntarySwitches() - switches0;
    double secs = secondsSince(t0);
    EXPECT_LT(switches, kCalls * 3 / 2) << "woken by the other timer's ticks";
    EXPECT_GT(secs, kCalls * 0.0114 - 0.02) << "no firing before its time";
    EXPECT_LT(secs, 5.0);
    EXPECT_GE(countOf(other) - otherFirst, kCalls - 1);
}

// Two workers in waitSchedulerTimer on timers out of phase (as the FPGA and
// RHM client threads): while one works the other waits for the next tick,
// so every tick has a worker to end it and the scheduler thread does not
// wake for them (at most its once-a-second look); each tick still runs
// once. When the workers go, the thread keeps time again at once, not at
// its next look.
TEST_F(SchedulerTest, SchedulerThreadSleepsWhileWorkersEndTheTicksAndTakesOverAfter)
{
    SchedulerTimer *a = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    SchedulerTimer *b = addTimer(&s, -1, "RHM Client", 0, 12000, 1000);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    CountedSchedulerThread thread(&s);
    ASSERT_GE(waitForCount(a, 1, 5.0), 1);
    std::atomic<int> settled{0};
    std::atomic<bool> measuring{false}, done{false};
    auto work = [&](SchedulerTimer *t, int *steps, int *seen) {
        int32_t last = countOf(t);
        while (!done) {
            const int32_t before = last;
            waitSchedulerTimer(&s, t, &last, 2000000);
            if (last == before) continue;
            if (++*steps == 3) ++settled;
            if (measuring) *seen += last - before;
        }
    };
    int stepsA = 0, stepsB = 0, seenA = 0, seenB = 0;
    std::thread wa(work, a, &stepsA, &seenA), wb(work, b, &stepsB, &seenB);
    auto t0 = Clock::now();
    while (settled < 2 && secondsSince(t0) < 5.0) sleepMs(2);
    const long switches0 = thread.switches();
    const int a0 = countOf(a);
    measuring = true;
    auto t1 = Clock::now();
    sleepMs(1000);
    measuring = false;
    const double secs = secondsSince(t1);
    const long switches = thread.switches() - switches0;
    const int fired = countOf(a) - a0;
    done = true;
    wa.join();
    wb.join();
    // About 83 ticks in the second: a thread woken for them shows as many.
    EXPECT_LE(switches, 12 + static_cast<long>(secs)) << "the scheduler thread woke for the workers' ticks";
    EXPECT_GE(fired, static_cast<int>(secs * 1e6 / 12000) - 3) << secs;
    EXPECT_LE(fired, static_cast<int>(secs * 1e6 / 12000) + 3) << secs;
    EXPECT_LE(seenA, fired + 1) << "a firing twice per period";
    EXPECT_LE(seenB, fired + 1);

    const int32_t left = countOf(a);
    auto t2 = Clock::now();
    EXPECT_GE(waitForCount(a, left + 30, 5.0), left + 30);
    EXPECT_LT(secondsSince(t2), 30 * 0.012 + 0.5) << "the thread waited for its once-a-second look";
}

// A lone worker ends its tick and goes to work with no waiter left for the
// next one: it hands the tick back by moving the thread's deadline, without
// waking the thread, and takes it again on its next call.
TEST_F(SchedulerTest, LoneWorkerHandsTicksBackWithoutWakingTheThread)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    CountedSchedulerThread thread(&s);
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    int32_t last = countOf(t);
    for (int i = 0; i < 3; ++i) waitSchedulerTimer(&s, t, &last, 2000000);
    const long switches0 = thread.switches();
    const int32_t first = last;
    auto t0 = Clock::now();
    for (int i = 0; i < 80; ++i) {
        int32_t before = last;
        ASSERT_EQ(before + 1, waitSchedulerTimer(&s, t, &last, 2000000)) << "call " << i;
    }
    const double secs = secondsSince(t0);
    EXPECT_LE(thread.switches() - switches0, 12 + static_cast<long>(secs)) << "the worker woke the thread";
    EXPECT_LE(last - first, secs * 1e6 / 12000 + 3) << secs;
    const int32_t left = countOf(t);
    auto t1 = Clock::now();
    EXPECT_GE(waitForCount(t, left + 30, 5.0), left + 30);
    EXPECT_LT(secondsSince(t1), 30 * 0.012 + 0.5) << "the thread waited for its once-a-second look";
}

// A worker held up (preempted, or in a signal handler) while it sleeps as the
// one that ends the coming tick: the parked scheduler thread takes the tick
// over soon after its end, and the other timers keep their rhythm instead of
// waiting for the thread's once-a-second look at every tick.
std::atomic<bool> gHoldWorker{false};
std::atomic<int> gWorkerHeld{0};

void holdWorkerHandler(int)
{
    gWorkerHeld = 1;
    auto t0 = Clock::now();
    while (gHoldWorker.load() && secondsSince(t0) < 6.0) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    gWorkerHeld = 2;
}

TEST_F(SchedulerTest, WorkerHeldUpWhileParkedDoesNotHoldOtherTimers)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer runs the handler at the worker's next lock, holding the scheduler lock";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer runs the handler at the worker's next lock, holding the scheduler lock";
#endif
#endif
    SchedulerTimer *mine = addTimer(&s, -1, "FPGA Interface", 0, 60000, 0);
    SchedulerTimer *other = addTimer(&s, -1, "Comm Thread", 0, 12000, 6000);
    ASSERT_NE(nullptr, mine);
    ASSERT_NE(nullptr, other);
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = holdWorkerHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
    start();
    ASSERT_GE(waitForCount(mine, 1, 5.0), 1);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread worker([&] {
        int32_t last = countOf(mine);
        while (!done) {
            waitSchedulerTimer(&s, mine, &last, 2000000);
            ++calls;
        }
    });
    auto settle = Clock::now();
    while (calls < 4 && secondsSince(settle) < 5.0) sleepMs(2);
    gHoldWorker = true;
    gWorkerHeld = 0;
    pthread_kill(worker.native_handle(), SIGUSR2);
    auto held = Clock::now();
    while (gWorkerHeld == 0 && secondsSince(held) < 5.0) sleepMs(1);
    const int o0 = countOf(other);
    auto t0 = Clock::now();
    const int reached = waitForCount(other, o0 + 20, 3.0);
    const double secs = secondsSince(t0);
    gHoldWorker = false;
    done = true;
    stop();
    worker.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GE(reached, o0 + 20) << "the other timer waited on the held-up worker";
    EXPECT_LT(secs, 20 * 0.012 + 0.3) << "the other timer waited on the held-up worker";
}

// A pause reaches a scheduler thread that sleeps on a worker's ticks: the
// counts hold while paused (the worker's wait ends at its limit), and a
// resume is taken up within an idle tick, not a second later.
TEST_F(SchedulerTest, PauseAndResumeReachASleepingSchedulerThread)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread worker([&] {
        int32_t last = countOf(t);
        while (!done) {
            waitSchedulerTimer(&s, t, &last, 3000000);
            ++calls;
        }
    });
    auto settled = Clock::now();
    while (calls < 10 && secondsSince(settled) < 5.0) sleepMs(5);
    ASSERT_EQ(0, pauseScheduler(&s));
    sleepMs(40);
    const int held = countOf(t);
    sleepMs(150);
    EXPECT_EQ(held, countOf(t)) << "fired while paused";
    ASSERT_EQ(0, resumeScheduler(&s));
    auto t0 = Clock::now();
    EXPECT_GE(waitForCount(t, held + 3, 5.0), held + 3);
    EXPECT_LT(secondsSince(t0), 0.4) << "the resume waited for a look of the thread";
    done = true;
    stop();
    worker.join();
}

// A worker given only its timer finds the scheduler; records that are not
// (or no longer) a scheduler's own are not read.
TEST_F(SchedulerTest, TimerKnowsItsScheduler)
{
    SchedulerTimer *t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    Scheduler other;
    ASSERT_EQ(0, initScheduler(&other));
    SchedulerTimer *o = addTimer(&other, -1, "Comm Thread", 0, 12000, 0);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(&s, getTimerScheduler(t));
    EXPECT_EQ(&other, getTimerScheduler(o));
    SchedulerTimer plain;
    std::memset(&plain, 0, sizeof plain);
    EXPECT_EQ(nullptr, getTimerScheduler(&plain));
    EXPECT_EQ(nullptr, getTimerScheduler(nullptr));
    EXPECT_EQ(0, delTimer(&other, "Comm Thread"));
    EXPECT_EQ(nullptr, getTimerScheduler(o));
    EXPECT_EQ(0, deleteScheduler(&other));
    EXPECT_EQ(&s, getTimerScheduler(t));
}

TEST_F(SchedulerTest, EmptySchedulerIdlesThenTakesNewTimers)
{
    start();
    sleepMs(100);
    SchedulerSnapShot snap;
    ASSERT_EQ(0, snapShotScheduler(&s, &snap));
    // With no timers there is no firing to aim for, and the scheduler idles in ticks of 12000.
    EXPECT_EQ(12000, snap.tick);

    // Added while running: due 50 us into the current tick, so it fires at once.
    auto t0 = Clock::now();
    SchedulerTimer *t = addTimer(&s, -1, "late", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_GE(waitForCount(t, 1, 5.0), 1);
    EXPECT_LT(secondsSince(t0), 0.5);
    EXPECT_GE(waitForCount(t, 20, 5.0), 20);

    // A phase of 400 ms is kept from the moment of the add.
    t0 = Clock::now();
    SchedulerTimer *p = addTimer(&s, -1, "phased", 0, 10000000, 400000);
    ASSERT_NE(nullptr, p);
    EXPECT_GE(waitForCount(p, 1, 5.0), 1);
    double firstAt = secondsSince(t0);
    // The firing is due 400050 us after the add, about 0.4 s. A timer that ignored its phase and
    // fired at once would fail this bound.
    EXPECT_GT(firstAt, 0.37);
    EXPECT_LT(firstAt, 1.5);
}

TEST_F(SchedulerTest, ShortTimerAddedDuringLongTickFiresPromptly)
{
    SchedulerTimer *slow = addTimer(&s, -1, "slow", 0, 20000000, 0);
    ASSERT_NE(nullptr, slow);
    start();
    ASSERT_GE(waitForCount(slow, 1, 5.0), 1);
    sleepMs(20); // the scheduler now sleeps on a 20 s tick
    auto t0 = Clock::now();
    SchedulerTimer *fast = addTimer(&s, -1, "fast", 0, 150000, 100000);
    ASSERT_NE(nullptr, fast);
    // The add has to cut the 20 s sleep short; otherwise this wait would run into its 5 s timeout.
    EXPECT_GE(waitForCount(fast, 1, 5.0), 1);
    double firstAt = secondsSince(t0);
    EXPECT_GT(firstAt, 0.09); // (100000 + 50) mod 150000 after the add
    EXPECT_LT(firstAt, 1.0);
    // Five firings need about 0.1 + 4 * 0.15 = 0.7 s.
    EXPECT_GE(waitForCount(fast, 5, 5.0), 5);
    EXPECT_EQ(1, countOf(slow)); // its 20 s are not cut short
}

TEST_F(SchedulerTest, ShortenedPeriodTakesEffectInCurrentTick)
{
    SchedulerTimer *t = addTimer(&s, -1, "T", 0, 20000000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 1, 5.0), 1);
    sleepMs(50);
    auto t0 = Clock::now();
    // On a running scheduler the new period also shortens the delay already under way; otherwise
    // the second firing would still be almost 20 s off.
    ASSERT_EQ(1, modifyTimerByIndex(&s, 0, 20000));
    EXPECT_GE(waitForCount(t, 2, 5.0), 2);
    EXPECT_LT(secondsSince(t0), 1.0);
    // From the second firing to the twentieth is 18 periods of 20 ms, about 0.36 s, well within
    // the 2 s checked below.
    EXPECT_GE(waitForCount(t, 20, 5.0), 20);
    double secs = secondsSince(t0);
    EXPECT_LT(secs, 2.0);
}

TEST_F(SchedulerTest, OneShotFiresOnceAndLeaves)
{
    SchedulerTimer *keep = addTimer(&s, -1, "keep", 0, 12000, 0);
    ASSERT_NE(nullptr, keep);
    // No pointer is kept, because the scheduler drops a one-shot timer after it fires; the loop
    // below looks it up by name instead. It is due after 30050 us.
    ASSERT_NE(nullptr, addTimer(&s, -1, "once", 1, 100000, 30000));
    start();
    auto t0 = Clock::now();
    while (getTimerByName(&s, "once") != nullptr && secondsSince(t0) < 5.0) sleepMs(2);
    EXPECT_EQ(nullptr, getTimerByName(&s, "once"));
    EXPECT_GE(waitForCount(keep, 10, 5.0), 10);
}

// A worker waits on a one-shot timer's pair across its firing and goes on
// waiting after it: the record stays whole until its owner deletes it, and
// the stop's last firing still reaches it.
TEST_F(SchedulerTest, WorkerWaitsOnOneShotUntilTheOwnerDeletesIt)
{
    SchedulerTimer *keep = addTimer(&s, -1, "keep", 0, 12000, 0);
    SchedulerTimer *once = addTimer(&s, -1, "once", 1, 1000000, 100000);
    ASSERT_NE(nullptr, keep);
    ASSERT_NE(nullptr, once);
    std::atomic<int> firstSeen{0};
    std::atomic<bool> release{false};
    std::atomic<int> lastSeen{0};
    // The worker contract, bounded waits on the pair, for as long as the
    // test lets it: first the firing, then a second one that only the stop
    // brings.
    std::thread worker([&] {
        lockZENTCondMutexPair(&once->pair);
        while (once->count == 0) waitZENTCondForDuration(&once->pair, 5000);
        firstSeen = once->count;
        while (once->count == 1 && !release) waitZENTCondForDuration(&once->pair, 5000);
        lastSeen = once->count;
        unlockZENTCondMutexPair(&once->pair);
    });
    start();
    auto t0 = Clock::now();
    while (firstSeen == 0 && secondsSince(t0) < 5.0) sleepMs(2);
    ASSERT_EQ(1, firstSeen.load());
    // Out of its slot at once, but the record is intact and not fired again
    // while the other timer ticks on.
    EXPECT_EQ(nullptr, getTimerByName(&s, "once"));
    ASSERT_GE(waitForCount(keep, countOf(keep) + 10, 5.0), 10);
    EXPECT_STREQ("once", once->name);
    EXPECT_EQ(1, countOf(once));
    EXPECT_EQ(1, once->oneShot);
    int usedSlots = 0;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) usedSlots += getTimerByIndex(&s, i) != nullptr;
    EXPECT_EQ(1, usedSlots);

    stop();
    t0 = Clock::now();
    while (lastSeen == 0 && secondsSince(t0) < 5.0) sleepMs(2);
    release = true; // a worker the stop did not reach ends all the same
    worker.join();
    EXPECT_EQ(2, lastSeen.load());
    // The owner frees it; delTimer of the name finds it outside the slots.
    EXPECT_EQ(0, delTimer(&s, "once"));
    EXPECT_EQ(0, delTimer(&s, "once"));
    EXPECT_NE(nullptr, getTimerByName(&s, "keep"));

    // One left for deleteScheduler to free (the sanitizer build checks it).
    ASSERT_NE(nullptr, addTimer(&s, -1, "again", 1, 12000, 0));
    start();
    t0 = Clock::now();
    while (getTimerByName(&s, "again") != nullptr && secondsSince(t0) < 5.0) sleepMs(2);
    EXPECT_EQ(nullptr, getTimerByName(&s, "again"));
}

TEST_F(SchedulerTest, HighPriorityThread)
{
    if (geteuid() != 0) GTEST_SKIP() << "real-time priority needs root";
    // The flag is set before start() so that it is in place when the thread is created.
    s.highPriority = 1;
    SchedulerTimer *t = addTimer(&s, -1, "T", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    start();
    ASSERT_GE(waitForCount(t, 3, 5.0), 3);
    int policy = -1;
    struct sched_param param;
    ASSERT_EQ(0, pthread_getschedparam(thread, &policy, &param));
    EXPECT_EQ(SCHED_FIFO, policy);
    EXPECT_EQ(sched_get_priority_max(SCHED_FIFO), param.sched_priority);
}

// Stops this whole process from a second process for the given time, then
// continues it; returns once the stopper has finished.
void stopThisProcessFor(double seconds)
{
    // A stopped process cannot continue itself, so a shell sends both signals. They go to this
    // process id alone, so the shell keeps running, and its first short sleep lets the caller
    // reach waitpid.
    std::string script = "sleep 0.1; kill -STOP " + std::to_string(getpid()) + "; sleep " +
                         std::to_string(seconds) + "; kill -CONT " + std::to_string(getpid());
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid;
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

size_t occurrences(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // The search moves on by one character, so overlapping matches would count as well.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The level and the message text are matched separately, so the tests do not depend on what stands
// between them.
const char kSleptWarning[] =
    "|WARNING|Scheduler|";
const char kSleptText[] = "Huge difference between scheduler expected time and real world clock time "
                          "detected! Computer slept or clock changed??\n\x1b[m";

TEST_F(SchedulerTest, ShortStallIsSkippedNotReplayed)
{
    SchedulerTimer *t = addTimer(&s, -1, "T", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    // Capture begins before the thread starts, so nothing the scheduler prints is missed.
    CaptureOutput cap;
    start();
    ASSERT_GE(waitForCount(t, 5, 5.0), 5);
    stopThisProcessFor(1.0);
    int after = countOf(t);
    auto t0 = Clock::now();
    sleepMs(120);
    int later = countOf(t);
    // About 10 firings in 120 ms; replaying the stall would add about 80.
    double due = secondsSince(t0) * 1e6 / 12000;
    // For 120 ms, due is 10 and the limit 35; replaying the lost second would bring about 90 and
    // fail.
    EXPECT_LT(later - after, due + 25) << after << " -> " << later;
    EXPECT_GE(waitForCount(t, later + 20, 5.0), later + 20);
    // A stall of 1 s stays silent while the 11 s one below is logged, so the warning limit lies
    // between them.
    EXPECT_EQ(0u, occurrences(cap.out(), kSleptText));
}

TEST_F(SchedulerTest, LongStallLogsOnceAndKeepsRhythm)
{
    SchedulerTimer *t = addTimer(&s, -1, "T", 0, 12000, 0);
    ASSERT_NE(nullptr, t);
    CaptureOutput cap;
    start();
    ASSERT_GE(waitForCount(t, 5, 5.0), 5);
    stopThisProcessFor(11.0);
    int after = countOf(t);
    auto t0 = Clock::now();
    sleepMs(600);
    int later = countOf(t);
    double rate = (later - after) / secondsSince(t0);
    // The ideal rate is 83 a second. An 11 s stall holds about 917 periods, so replaying them in
    // this 0.6 s window would go far beyond the upper bound.
    EXPECT_GT(rate, 40) << rate;
    EXPECT_LT(rate, 120) << rate;
    std::string out = cap.out();
    // One stall must give one warning, not one for each missed tick.
    EXPECT_EQ(1u, occurrences(out, kSleptText)) << out;
    EXPECT_EQ(1u, occurrences(out, kSleptWarning)) << out;
    // Position 0 means the captured output begins with the green colour code, not just that it
    // contains one.
    EXPECT_EQ(0u, out.find("\x1b[32m")) << out;
}

} // namespace
