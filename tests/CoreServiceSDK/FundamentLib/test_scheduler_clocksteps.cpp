// kora-test-labels: threaded
// kora-test-timeout: 120
// The scheduler while the wall clock is set forward and back. This program
// defines gettimeofday itself: every caller in the process, the scheduler
// included, sees the real wall clock plus an offset the test moves, as if an
// operator or a time source had set the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/time.h>
#include <thread>
#include <time.h>

#include "Scheduler.h"
#include "ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/capture_output.h"

#include "CoreServiceSDK/FundamentLib/wall_clock_offset.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kStepText[] = "Huge difference between scheduler expected time and real world clock time "
                         "detected! Computer slept or clock changed??\n";

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int countOf(SchedulerTimer *t)
{
    lockZENTCondMutexPair(&t->pair);
    int c = t->count;
    unlockZENTCondMutexPair(&t->pair);
    return c;
}

// Polls on the steady clock: the library's own bounded waits take their
// deadlines from the wall clock this test moves.
bool countReaches(SchedulerTimer *t, int target, double timeoutSec)
{
    auto start = Clock::now();
    while (countOf(t) < target) {
        if (secondsSince(start) > timeoutSec) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t occurrences(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class SchedulerClockStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        gWallOffsetUs = 0;
        ASSERT_EQ(0, initScheduler(&s));
        t = addTimer(&s, -1, "FPGA Interface", 0, 12000, 0);
        ASSERT_NE(nullptr, t);
    }
    void TearDown() override
    {
        if (running) {
            stopScheduler(&s);
            joinZENTThread(thread, nullptr);
        }
        EXPECT_EQ(0, deleteScheduler(&s));
        gWallOffsetUs = 0;
    }
    void start()
    {
        ASSERT_EQ(0, startScheduler(&thread, &s));
        running = true;
        ASSERT_TRUE(countReaches(t, 5, 5.0));
    }
    // Firings per second over about half a second; 83 when on time.
    double rate()
    {
        int c0 = countOf(t);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return (countOf(t) - c0) / secondsSince(t0);
    }
    Scheduler s;
    SchedulerTimer *t = nullptr;
    pthread_t thread = 0;
    bool running = false;
};

// Each step, in either direction, is told once and the 12 ms rhythm goes on
// from the new time; so does patient time, without a jump.
TEST_F(SchedulerClockStep, StepsBothWaysKeepTheRhythmAndWarnOnce)
{
    struct Step {
        const char *what;
        int64_t offsetUs; // wall clock against the real one after the step
        size_t warnings;  // new warnings for this step
    } const steps[] = {
        {"forward one hour", 3600LL * 1000000, 1},
        {"back again (the correction)", 0, 1},
        {"back one hour", -3600LL * 1000000, 1},
        {"forward five seconds", -3595LL * 1000000, 0},
        {"back a minute", -3655LL * 1000000, 1},
    };
    CaptureOutput cap;
    start();
    size_t warned = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        float before = getSchedulerTime(&s);
        gWallOffsetUs = st.offsetUs;
        int c = countOf(t);
        // About 40 firings in half a second when the rhythm is kept.
        EXPECT_TRUE(countReaches(t, c + 40, 2.0)) << "count stayed near " << countOf(t);
        double r = rate();
        EXPECT_GT(r, 40) << r;
        EXPECT_LT(r, 120) << r;
        float after = getSchedulerTime(&s);
        EXPECT_GT(after, before);
        EXPECT_LT(after - before, 10.0f);
        warned += st.warnings;
        EXPECT_EQ(warned, occurrences(cap.out(), kStepText)) << cap.out();
    }
}

// A step while paused does not leave the thread asleep on an old deadline:
// after the resume the timer fires at once and keeps its rhythm.
TEST_F(SchedulerClockStep, StepWhilePausedThenResume)
{
    const int64_t offsets[] = {-3600LL * 1000000, 3600LL * 1000000};
    CaptureOutput cap;
    start();
    for (int64_t off : offsets) {
        SCOPED_TRACE(off);
        ASSERT_EQ(0, pauseScheduler(&s));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gWallOffsetUs = off;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int c = countOf(t);
        ASSERT_EQ(0, resumeScheduler(&s));
        EXPECT_TRUE(countReaches(t, c + 40, 2.0)) << "count stayed near " << countOf(t);
        double r = rate();
        EXPECT_GT(r, 40) << r;
        EXPECT_LT(r, 120) << r;
    }
    EXPECT_EQ(2u, occurrences(cap.out(), kStepText)) << cap.out();
}

} // namespace
