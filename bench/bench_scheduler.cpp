// Timer lateness of a 12000 us scheduler timer, as seen by a worker waiting
// on it, against a plain clock_nanosleep(TIMER_ABSTIME) loop of the same
// period in the same run. This says whether the scheduler is fit for the
// 12 ms control loops of the FPGA and comm threads. Two workers: one that
// waits on the timer's pair (the scheduler thread wakes, then it), and one
// that waits through waitSchedulerTimer (it ends the due tick itself).
//
//   bench_scheduler [seconds per run, default 10] [--fifo]
//
// --fifo runs the scheduler thread, the worker and the sleep loop at the
// highest SCHED_FIFO priority (needs root), as on the board.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <vector>

#include "Scheduler.h"
#include "ZENTThread.h"
#include "BenchResult.h"

namespace {

const int32_t kPeriodUs = 12000;

struct Figures {
    size_t samples = 0;
    long missed = 0;
    double p50 = 0, p99 = 0, max = 0; // us
};

Figures summarise(std::vector<double> lateUs, long missed)
{
    Figures f;
    f.samples = lateUs.size();
    f.missed = missed;
    if (lateUs.empty()) return f;
    std::sort(lateUs.begin(), lateUs.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(lateUs.size() - 1) + 0.5);
        return lateUs[std::min(i, lateUs.size() - 1)];
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = lateUs.back();
    return f;
}

int64_t nowNs(clockid_t clk)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool gFifo = false;

void raisePriority()
{
    if (gFifo && setZENTThreadHighPrioritySchedule() != 0)
        fprintf(stderr, "bench_scheduler: SCHED_FIFO refused, running at normal priority\n");
}

// ---- Scheduler timer + worker ------------------------------------------

struct WorkerArgs {
    Scheduler *scheduler;
    SchedulerTimer *timer;
    bool oneCall; // waitSchedulerTimer instead of the pair
    double seconds;
    std::vector<double> late;
    long missed = 0;
};

void *worker(void *p)
{
    WorkerArgs *a = static_cast<WorkerArgs *>(p);
    raisePriority();
    SchedulerTimer *t = a->timer;

    // The first firing comes at once; the scheduler's own expected time after
    // it is the start of the fixed 12 ms grid the later firings aim at.
    int seen = 0;
    lockZENTCondMutexPair(&t->pair);
    while (t->count == 0) waitZENTCondForDuration(&t->pair, 100000);
    seen = t->count;
    unlockZENTCondMutexPair(&t->pair);
    lockZENTMutex(&a->scheduler->lock);
    struct timeval grid = a->scheduler->expectedTime;
    unlockZENTMutex(&a->scheduler->lock);
    const int64_t gridNs = static_cast<int64_t>(grid.tv_sec) * 1000000000 + grid.tv_usec * 1000LL;
    const int firstSeen = seen;

    // The scheduler reckons on the monotonic clock: so does the worker.
    const int64_t endNs = nowNs(CLOCK_MONOTONIC) + static_cast<int64_t>(a->seconds * 1e9);
    for (;;) {
        int c;
        if (a->oneCall) {
            int32_t last = seen;
            do
                c = waitSchedulerTimer(a->scheduler, t, &last, 100000);
            while (c == seen);
        } else {
            lockZENTCondMutexPair(&t->pair);
            while (t->count == seen) waitZENTCondForDuration(&t->pair, 100000);
            c = t->count;
            unlockZENTCondMutexPair(&t->pair);
        }
        int64_t woke = nowNs(CLOCK_MONOTONIC);
        if (c - seen > 1) a->missed += c - seen - 1;
        seen = c;
        // Firing number firstSeen + k is due k periods after the grid start.
        int64_t ideal = gridNs + static_cast<int64_t>(c - firstSeen) * kPeriodUs * 1000;
        a->late.push_back(static_cast<double>(woke - ideal) / 1000.0);
        if (woke >= endNs) break;
    }
    return nullptr;
}

Figures measureScheduler(double seconds, bool oneCall)
{
    Scheduler s;
    if (initScheduler(&s) != 0) return {};
    s.highPriority = gFifo ? 1 : 0;
    SchedulerTimer *t = addTimer(&s, -1, "Bench", 0, kPeriodUs, 0);
    WorkerArgs args{&s, t, oneCall, seconds, {}, 0};
    args.late.reserve(static_cast<size_t>(seconds * 1e6 / kPeriodUs) + 100);
    pthread_t sched, work;
    createZENTThread(&work, worker, &args);
    startScheduler(&sched, &s);
    joinZENTThread(work, nullptr);
    stopScheduler(&s);
    joinZENTThread(sched, nullptr);
    deleteScheduler(&s);
    return summarise(args.late, args.missed);
}

// ---- Plain absolute sleep loop -----------------------------------------

struct SleepArgs {
    double seconds;
    std::vector<double> late;
    long missed = 0;
};

void *sleeper(void *p)
{
    SleepArgs *a = static_cast<SleepArgs *>(p);
    raisePriority();
    int64_t next = nowNs(CLOCK_MONOTONIC);
    const int64_t end = next + static_cast<int64_t>(a->seconds * 1e9);
    while (next < end) {
        next += kPeriodUs * 1000LL;
        struct timespec ts = {static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        int64_t woke = nowNs(CLOCK_MONOTONIC);
        a->late.push_back(static_cast<double>(woke - next) / 1000.0);
        // A wake-up past the following tick has missed it: resynchronise.
        while (woke - next >= kPeriodUs * 1000LL) {
            next += kPeriodUs * 1000LL;
            a->missed++;
        }
    }
    return nullptr;
}

Figures measureSleepLoop(double seconds)
{
    SleepArgs args{seconds, {}, 0};
    args.late.reserve(static_cast<size_t>(seconds * 1e6 / kPeriodUs) + 100);
    pthread_t t;
    createZENTThread(&t, sleeper, &args);
    joinZENTThread(t, nullptr);
    return summarise(args.late, args.missed);
}

void print(const char *what, const Figures &f)
{
    printf("%-34s samples %6zu  missed %4ld  p50 %8.1f us  p99 %8.1f us  max %9.1f us\n", what, f.samples,
           f.missed, f.p50, f.p99, f.max);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--fifo") == 0)
            gFifo = true;
        else
            seconds = atof(argv[i]);
    }
    if (!(seconds > 0)) seconds = 10.0;

    printf("Timer lateness, period %d us, %.0f s per run, %s priority\n", kPeriodUs, seconds,
           gFifo ? "SCHED_FIFO max" : "normal");
    Figures sched = measureScheduler(seconds, false);
    print("scheduler timer -> worker wake-up", sched);
    Figures one = measureScheduler(seconds, true);
    print("waitSchedulerTimer, one wake-up", one);
    Figures sleep = measureSleepLoop(seconds);
    print("clock_nanosleep(TIMER_ABSTIME)", sleep);
    if (sleep.p99 > 0)
        printf("p99 ratio scheduler / clock_nanosleep: %.2f (pair), %.2f (waitSchedulerTimer)\n",
               sched.p99 / sleep.p99, one.p99 / sleep.p99);
    // Normal priority on a busy machine: at most 2x (1.5x on a quiet one).
    const char *goal = gFifo ? "<=1.5" : "<=2";
    benchResult(gFifo ? "scheduler 12 ms timer p99 lateness, FIFO" : "scheduler 12 ms timer p99 lateness",
                sched.p99, sleep.p99, "us", goal);
    benchResult(gFifo ? "scheduler 12 ms timer p50 lateness, FIFO" : "scheduler 12 ms timer p50 lateness",
                sched.p50, sleep.p50, "us", "-");
    benchResult(gFifo ? "waitSchedulerTimer p99 lateness, FIFO" : "waitSchedulerTimer p99 lateness",
                one.p99, sleep.p99, "us", goal);
    benchResult(gFifo ? "waitSchedulerTimer p50 lateness, FIFO" : "waitSchedulerTimer p50 lateness",
                one.p50, sleep.p50, "us", "-");
    return 0;
}
