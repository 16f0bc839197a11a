#include "Scheduler.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <type_traits>
#include <unistd.h>
#include <unordered_set>

#include "ZENTLog.h"
#include "ZENTTime.h"

#define SCHEDULER_SRC "CoreServiceSDK/FundamentLib/Scheduler"

namespace {

const int32_t kIdleTickUs = 12000;          // wake-up period while paused, stored or empty
const int32_t kFirstFiringUs = 50;          // a new timer's first firing comes after phase + 50
const int32_t kHugeLagUs = 10000000;        // beyond this the machine slept or the clock moved
const int64_t kMaxCreditUs = 5000000;       // skipped time remembered for pay-back
const int32_t kStoredTickUs = 500000;
const int32_t kWakePending = 1;             // mark on `wake`: someone asked for an early tick
// A parked thread takes the tick over this long past its end, so that a
// worker held up on its way to the tick (preempted, in a signal handler)
// delays the other timers by this much, not by a second at every tick.
const int64_t kParkedBackstopUs = 3000;
const int kMaxPredictedTicks = 64;          // ticks looked ahead for a waiter's own firing

// What addTimer allocates: the public record first, so that a slot's
// pointer is also the record's, then the link of the scheduler's list of
// fired one-shot timers.
struct TimerRecord {
    SchedulerTimer timer;
    SchedulerTimer *nextFired;
    Scheduler *owner;
};
static_assert(std::is_standard_layout<TimerRecord>::value && offsetof(TimerRecord, timer) == 0,
              "a SchedulerTimer pointer must also point at its TimerRecord");

TimerRecord *recordOf(SchedulerTimer *t)
{
    return reinterpret_cast<TimerRecord *>(t);
}

// Every record addTimer made and no one freed yet, so that a worker given
// only its timer can find the scheduler without reading past a record that
// is not one of ours. Made once and never freed: threads may still free
// records while the process ends.
pthread_mutex_t gRecordsLock = PTHREAD_MUTEX_INITIALIZER; // guards gRecords
std::unordered_set<SchedulerTimer *> *gRecords = nullptr;

void rememberRecord(SchedulerTimer *t)
{
    pthread_mutex_lock(&gRecordsLock);
    if (gRecords == nullptr) gRecords = new std::unordered_set<SchedulerTimer *>();
    gRecords->insert(t);
    pthread_mutex_unlock(&gRecordsLock);
}

void forgetRecord(SchedulerTimer *t)
{
    pthread_mutex_lock(&gRecordsLock);
    if (gRecords != nullptr) gRecords->erase(t);
    pthread_mutex_unlock(&gRecordsLock);
}

struct timespec monoSpecNow();
struct timespec plusUs(struct timespec t, int64_t us);

// ---- Waiters ---------------------------------------------------------------
// A worker in waitSchedulerTimer sleeps on the futex of its timer's count
// (no mutex to take back on waking) until wakeAt on the monotonic clock.
// The list lives on the waiters' stacks, linked under the scheduler lock.

struct Waiter {
    SchedulerTimer *timer;
    struct timespec wakeAt;
    bool endsTicks; // at wakeAt it runs the tick that is due
    Waiter *next;
};

Waiter *waitersOf(Scheduler *s)
{
    return static_cast<Waiter *>(s->waiters);
}

void link(Scheduler *s, Waiter *w)
{
    w->next = waitersOf(s);
    s->waiters = w;
}

void unlink(Scheduler *s, Waiter *w)
{
    for (Waiter **at = reinterpret_cast<Waiter **>(&s->waiters); *at != nullptr; at = &(*at)->next)
        if (*at == w) {
            *at = w->next;
            return;
        }
}

bool notAfter(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// True when a waiter wakes by the current deadline and will end the tick
// then. One more than the backstop past its wake-up time is held up
// somewhere and is not counted on. Caller holds the scheduler lock.
bool tickCovered(Scheduler *s)
{
    const struct timespec now = monoSpecNow();
    for (Waiter *w = waitersOf(s); w != nullptr; w = w->next)
        if (w->endsTicks && notAfter(w->wakeAt, s->deadline) &&
            !notAfter(plusUs(w->wakeAt, kParkedBackstopUs), now))
            return true;
    return false;
}

long futexWait(int32_t *word, int32_t expected, const struct timespec *monoDeadline)
{
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, monoDeadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(int32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---- Clocks ---------------------------------------------------------------
// The schedule runs on CLOCK_MONOTONIC, which no one can set. The wall clock
// (gettimeofday) is only compared with it to notice steps and suspends.

void monoNow(struct timeval *out)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    out->tv_sec = ts.tv_sec;
    out->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

// Wall clock minus monotonic clock, in us: constant while nobody sets the
// clock and the machine does not sleep (slewing moves it slowly).
int64_t wallOffset()
{
    struct timeval wall, mono;
    gettimeofday(&wall, nullptr);
    monoNow(&mono);
    return (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * 1000000 +
           (static_cast<int64_t>(wall.tv_usec) - mono.tv_usec);
}

// True when the wall clock moved by more than the huge-lag limit against
// the monotonic clock since the last call; *offset follows the wall clock.
bool wallClockStepped(int64_t *offset)
{
    int64_t now = wallOffset();
    int64_t moved = now - *offset;
    *offset = now;
    return moved > kHugeLagUs || moved < -kHugeLagUs;
}

void warnHugeLag()
{
    LOGprintf(0, SCHEDULER_SRC, __LINE__, ZENTLOG_WARNING,
              "Huge difference between scheduler expected time and real world clock time "
              "detected! Computer slept or clock changed??\n");
}

// `wake` as initZENTCondMutexPair makes it, but with its condition on the
// monotonic clock, so that the thread's deadlines are monotonic too.
int initMonotonicPair(ZENTCondMutexPair *pair)
{
    pair->mark = -1;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&pair->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) return -1;
    if (pthread_mutex_init(&pair->mutex, nullptr) != 0) {
        pthread_cond_destroy(&pair->cond);
        return -1;
    }
    return 0;
}

// Saturates instead of wrapping, so a sum that leaves the 32-bit range cannot flip a timer's
// remaining time to the opposite sign.
int32_t clamp32(int64_t v)
{
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Patient microseconds to real microseconds at the given speed, truncated.
int32_t toReal(int64_t patientUs, float speed)
{
    // At speed 2.0, 1000 patient us last 500 real us. The range tests below are written negated so
    // that a NaN also takes the first return instead of reaching the cast.
    double v = static_cast<double>(patientUs) / static_cast<double>(speed);
    if (!(v < 2147483647.0)) return INT32_MAX;
    if (!(v > -2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool validSpeed(float factor)
{
    return std::isfinite(factor) && factor > 0.0f;
}

// (phase + 50) mod period, taken in [0, period): a negative phase still gives
// a first firing inside the first period, never a negative delay (which would
// make the first tick negative and run patient time backwards).
int32_t firstRemaining(int32_t phase, int32_t period)
{
    // Phase 0 with period 1000 gives 50. Phase -200 gives -150 % 1000 = -150, and adding the
    // period makes it 850. The sum is taken in 64 bits because phase + 50 can overflow 32.
    int64_t r = (static_cast<int64_t>(phase) + kFirstFiringUs) % period;
    if (r < 0) r += period;
    return static_cast<int32_t>(r);
}

// The count changes under the pair; the broadcast comes after the unlock,
// so that a woken worker finds the mutex free instead of waking only to
// block on it until the scheduler thread lets go (a second switch per
// firing). The record cannot go meanwhile: it is freed only under the
// scheduler lock, which the firing thread holds.
//
// Workers in waitSchedulerTimer sleep on the count itself. One whose own
// wake-up time has come wakes anyway and sees the new count: waking it from
// here would only cost a wake-up of a thread on another CPU. The others
// (all of them when now is NULL) are woken. Caller holds the scheduler lock.
void fire(Scheduler *s, SchedulerTimer *t, const struct timespec *now)
{
    lockZENTCondMutexPair(&t->pair);
    // Counted as unsigned so the turn after 2^31 firings (about 298 days
    // at 12 ms) wraps to negative counts instead of overflowing; workers
    // only compare counts for a change.
    t->count = static_cast<int32_t>(static_cast<uint32_t>(t->count) + 1u);
    unlockZENTCondMutexPair(&t->pair);
    broadcastZENTCondMutex(&t->pair);
    for (Waiter *w = waitersOf(s); w != nullptr; w = w->next)
        if (w->timer == t && (now == nullptr || !notAfter(w->wakeAt, *now))) {
            futexWakeAll(&t->count);
            break;
        }
}

int releaseTimer(SchedulerTimer *t)
{
    forgetRecord(t);
    int rc = destroyZENTCondMutexPair(&t->pair);
    free(recordOf(t));
    return rc;
}

// Frees the fired one-shot timers with that name, or all of them for NULL.
// Caller holds the scheduler lock.
int releaseFired(Scheduler *s, const char *name)
{
    int rc = 0;
    SchedulerTimer **link = &s->fired;
    while (*link != nullptr) {
        SchedulerTimer *t = *link;
        if (name == nullptr || strcmp(t->name, name) == 0) {
            *link = recordOf(t)->nextFired;
            rc |= releaseTimer(t);
        } else {
            link = &recordOf(t)->nextFired;
        }
    }
    return rc;
}

// The scheduler thread sleeps on its timer (timerFd, monotonic, absolute)
// and on kickFd. Anyone holding the scheduler lock may set the timer: a
// deadline moves without waking the thread.
void armThread(Scheduler *s, struct timespec at)
{
    if (at.tv_sec == 0 && at.tv_nsec == 0) at.tv_nsec = 1; // zero would disarm it
    struct itimerspec setting;
    setting.it_interval.tv_sec = 0;
    setting.it_interval.tv_nsec = 0;
    setting.it_value = at;
    timerfd_settime(s->timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

// The thread wakes at the current deadline. Caller holds the scheduler lock.
void keepTime(Scheduler *s)
{
    s->parked = 0;
    armThread(s, s->deadline);
}

// A waiter ends the current tick: the thread wakes only if that waiter has
// not ended it by the backstop. Caller holds the scheduler lock.
void park(Scheduler *s);

// Ends the scheduler thread's current sleep. The request is remembered in the
// pair's mark and in kickFd, so it is not lost when the thread is not yet
// waiting. The caller holds the scheduler lock: the tick it changed is the
// scheduler thread's to run, so no worker runs it at the old deadline
// meanwhile.
void kick(Scheduler *s)
{
    s->dueValid = 0;
    s->parked = 0;
    lockZENTCondMutexPair(&s->wake);
    s->wake.mark = kWakePending;
    const uint64_t one = 1;
    ssize_t n;
    do
        n = write(s->kickFd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    unlockZENTCondMutexPair(&s->wake);
}

// Patient time still to go in the current tick, within [0, tick].
// Caller holds the scheduler lock and tick != -1.
int32_t patientLeftInTick(Scheduler *s)
{
    struct timeval end, now;
    int32_t realLeft = 0;
    incrtime(&s->expectedTime, toReal(s->tick, s->speed), &end);
    monoNow(&now);
    if (timediff(&now, &end, &realLeft) != 0) return 0;
    double left = static_cast<double>(realLeft) * s->speed;
    if (left < 0) left = 0;
    if (left > s->tick) left = s->tick;
    return static_cast<int32_t>(left);
}

int modifyLocked(Scheduler *s, int index, int32_t period)
{
    SchedulerTimer *t = s->timers[index];
    if (t == nullptr) return -1;
    if (t->period == period) return 0;
    if (s->tick != -1) {
        // Remaining time counts from the start of the current tick, and the next firing moves by
        // the difference between the periods. With period 1000, 400 remaining and a new period of
        // 700, 100 remain.
        t->remaining = clamp32(static_cast<int64_t>(t->remaining) + period - t->period);
        if (t->remaining < s->tick) {
            // Now due inside the current tick: end the tick here.
            int32_t elapsed = s->tick - patientLeftInTick(s);
            s->tick = elapsed;
            // If 150 us of the tick have passed and only 100 remained, both tick and remaining
            // become 150, so the subtraction at the tick's end gives exactly 0 and the timer
            // fires. With 50 passed, the tick ends at 50 and the other 50 become the next tick.
            if (elapsed >= t->remaining) t->remaining = elapsed;
            kick(s);
        }
    }
    t->period = period;
    return 1;
}

// Sleeps until the thread's timer expires or a kick comes; the mark found
// (kWakePending for a kick, else -1). The mark and kickFd change together
// under the pair's mutex, so a kick after this look leaves kickFd readable
// and ends the next sleep at once.
int32_t waitUntil(Scheduler *s)
{
    struct pollfd fds[2] = {{s->timerFd, POLLIN, 0}, {s->kickFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t drained;
    lockZENTCondMutexPair(&s->wake);
    const int32_t mark = s->wake.mark;
    s->wake.mark = -1;
    while (read(s->kickFd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
    unlockZENTCondMutexPair(&s->wake);
    while (read(s->timerFd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
    return mark;
}

void park(Scheduler *s)
{
    s->parked = 1;
    armThread(s, plusUs(s->deadline, kParkedBackstopUs));
}

void toDeadline(const struct timeval *t, struct timespec *out)
{
    out->tv_sec = t->tv_sec;
    out->tv_nsec = static_cast<long>(t->tv_usec) * 1000;
}

struct timespec monoSpecNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

bool notBefore(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

struct timespec plusUs(struct timespec t, int64_t us)
{
    int64_t ns = static_cast<int64_t>(t.tv_nsec) + (us % 1000000) * 1000;
    t.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    ns %= 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        t.tv_sec -= 1;
    }
    t.tv_nsec = static_cast<long>(ns);
    return t;
}

// Paused or stored (lock held): timers hold still, the thread looks again
// after an idle tick; a clock step meanwhile is still told once.
void idleTick(Scheduler *s)
{
    if (wallClockStepped(&s->wallOffset)) warnHugeLag();
    struct timeval now;
    monoNow(&now);
    s->expectedTime = now;
    struct timeval d;
    incrtime(&now, kIdleTickUs, &d);
    toDeadline(&d, &s->deadline);
    s->dueValid = 0;
    s->credit = s->credit > kIdleTickUs ? s->credit - kIdleTickUs : 0;
}

// The end of a running tick (lock held), whoever runs it: the scheduler
// thread at its deadline, or a worker in waitSchedulerTimer that got there
// first. Fires what is due, moves the schedule on, and sets the deadline of
// the next tick.
void runTick(Scheduler *s)
{
    const int32_t tick = s->tick;
    int32_t next = INT32_MAX;
    bool anyTimer = false;
    const struct timespec firedAt = monoSpecNow();
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t == nullptr) continue;
        t->remaining = clamp32(static_cast<int64_t>(t->remaining) - tick);
        if (t->remaining <= 0) {
            fire(s, t, &firedAt);
            if (t->oneShot == 1) {
                // Out of its slot, but kept: a worker may still be
                // waking on its pair. delTimer frees it.
                s->timers[i] = nullptr;
                t->remaining = 0;
                recordOf(t)->nextFired = s->fired;
                s->fired = t;
                continue;
            }
            // Lateness is not carried over into the next period.
            t->remaining = t->period;
        }
        anyTimer = true;
        if (t->remaining < next) next = t->remaining;
    }

    incrtime(&s->expectedTime, toReal(tick, s->speed), &s->expectedTime);
    s->elapsedMs += static_cast<float>(tick) / 1000.0f;

    struct timeval now;
    monoNow(&now);
    if (!anyTimer) {
        s->credit = 0;
        s->expectedTime = now;
        next = kIdleTickUs;
    }

    int32_t lag = 0;
    timediff(&s->expectedTime, &now, &lag);
    // Either sign of lag, a set wall clock or a suspend: one occurrence,
    // one line, and the schedule goes on from now without catching up.
    const bool stepped = wallClockStepped(&s->wallOffset);
    if (lag > kHugeLagUs || lag < -kHugeLagUs || stepped) {
        s->expectedTime = now;
        s->credit = 0;
        warnHugeLag();
    } else {
        int64_t late = static_cast<int64_t>(lag) - toReal(next / 4, s->speed);
        if (late > 0) {
            // Behind: skip ahead and remember the skipped time.
            incrtime(&s->expectedTime, clamp32(late), &s->expectedTime);
            int64_t add = late < toReal(next, s->speed) ? late : toReal(next, s->speed);
            s->credit = s->credit + add < kMaxCreditUs ? s->credit + add : kMaxCreditUs;
        } else if (s->credit > 0) {
            // Pay skipped time back, at most a twentieth of a tick at a time.
            int64_t r = next / 20 < s->credit ? next / 20 : s->credit;
            s->credit -= r;
            incrtime(&s->expectedTime, -static_cast<int32_t>(r), &s->expectedTime);
        }
    }

    struct timeval d;
    incrtime(&s->expectedTime, toReal(next, s->speed), &d);
    toDeadline(&d, &s->deadline);
    s->tick = next;
    s->dueValid = 1;
    s->tickSeq++;
}

bool inSlots(const Scheduler *s, const SchedulerTimer *t)
{
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i)
        if (s->timers[i] == t) return true;
    return false;
}

// The end of the tick in which t fires, as runTick will set it while the
// schedule runs on time: the current tick's ends, walked forward over the
// timers' remaining times, less the skipped time paid back at each. False when t does not fire within the
// look-ahead. Caller holds the scheduler lock; the scheduler runs.
bool predictFiring(Scheduler *s, const SchedulerTimer *t, struct timespec *at)
{
    int32_t remaining[SCHEDULER_MAX_TIMERS];
    int self = -1;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        remaining[i] = s->timers[i] != nullptr ? s->timers[i]->remaining : 0;
        if (s->timers[i] == t) self = i;
    }
    if (self < 0) return false;
    struct timeval start = s->expectedTime;
    int32_t tick = s->tick;
    int64_t credit = s->credit;
    for (int step = 0; step < kMaxPredictedTicks; ++step) {
        struct timeval end;
        incrtime(&start, toReal(tick, s->speed), &end);
        int32_t next = INT32_MAX;
        for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
            SchedulerTimer *o = s->timers[i];
            if (o == nullptr) continue;
            remaining[i] = clamp32(static_cast<int64_t>(remaining[i]) - tick);
            if (remaining[i] <= 0) {
                if (i == self) {
                    toDeadline(&end, at);
                    return true;
                }
                if (o->oneShot == 1) {
                    remaining[i] = INT32_MAX;
                    continue;
                }
                remaining[i] = o->period;
            }
            if (remaining[i] < next) next = remaining[i];
        }
        if (credit > 0) {
            int64_t r = next / 20 < credit ? next / 20 : credit;
            credit -= r;
            incrtime(&end, -static_cast<int32_t>(r), &end);
        }
        start = end;
        tick = next;
    }
    return false;
}

struct timespec earlier(const struct timespec &a, const struct timespec &b)
{
    return notAfter(a, b) ? a : b;
}

int32_t countOf(SchedulerTimer *t)
{
    lockZENTCondMutexPair(&t->pair);
    int32_t c = t->count;
    unlockZENTCondMutexPair(&t->pair);
    return c;
}

} // namespace

extern "C" {

int initScheduler(Scheduler *s)
{
    if (s == nullptr) return -1;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) s->timers[i] = nullptr;
    s->speed = 1.0f;
    s->expectedTime.tv_sec = 0;
    s->expectedTime.tv_usec = 0;
    s->tick = -1;
    s->elapsedMs = 0.0f;
    s->state = SCHEDULER_RUNNING;
    s->highPriority = 0;
    s->fired = nullptr;
    s->deadline.tv_sec = 0;
    s->deadline.tv_nsec = 0;
    s->dueValid = 0;
    s->tickSeq = 0;
    s->credit = 0;
    s->wallOffset = 0;
    s->waiters = nullptr;
    s->parked = 0;
    s->timerFd = -1;
    s->kickFd = -1;
    if (initZENTMutex(&s->lock) != 0) return -1;
    if (initMonotonicPair(&s->wake) != 0) {
        destroyZENTMutex(&s->lock);
        return -1;
    }
    s->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    s->kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->timerFd < 0 || s->kickFd < 0) {
        if (s->timerFd >= 0) close(s->timerFd);
        if (s->kickFd >= 0) close(s->kickFd);
        s->timerFd = s->kickFd = -1;
        destroyZENTCondMutexPair(&s->wake);
        destroyZENTMutex(&s->lock);
        return -1;
    }
    return 0;
}

int deleteScheduler(Scheduler *s)
{
    if (s == nullptr) return -1;
    int rc = 0;
    lockZENTMutex(&s->lock);
    s->speed = 1.0f;
    s->tick = -1;
    s->elapsedMs = 0.0f;
    s->state = SCHEDULER_RUNNING;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t == nullptr) continue;
        s->timers[i] = nullptr;
        rc |= releaseTimer(t);
    }
    rc |= releaseFired(s, nullptr);
    unlockZENTMutex(&s->lock);
    rc |= destroyZENTMutex(&s->lock);
    rc |= destroyZENTCondMutexPair(&s->wake);
    if (s->timerFd >= 0) rc |= close(s->timerFd);
    if (s->kickFd >= 0) rc |= close(s->kickFd);
    s->timerFd = s->kickFd = -1;
    return rc;
}

int startScheduler(pthread_t *thread, Scheduler *s)
{
    if (s == nullptr) return -1;
    lockZENTMutex(&s->lock);
    // Set before the thread exists: a state still at stopped from an earlier run would end the new
    // thread on its first pass.
    s->state = SCHEDULER_RUNNING;
    unlockZENTMutex(&s->lock);
    return createZENTThread(thread, runScheduler, s);
}

void *runScheduler(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    if (s == nullptr) return nullptr;

    lockZENTMutex(&s->lock);
    int high = s->highPriority;
    unlockZENTMutex(&s->lock);
    if (high > 0) setZENTThreadHighPrioritySchedule();

    lockZENTMutex(&s->lock);
    s->credit = 0;
    s->wallOffset = wallOffset();
    int32_t first = 0;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t == nullptr) continue;
        if (first == 0 || t->remaining < first) first = t->remaining;
    }
    s->tick = first;
    monoNow(&s->expectedTime);
    // The first deadline is the start itself: the first wait returns at once.
    toDeadline(&s->expectedTime, &s->deadline);
    s->dueValid = 1;
    keepTime(s);
    uint32_t seq = s->tickSeq;
    unlockZENTMutex(&s->lock);

    for (;;) {
        const int32_t mark = waitUntil(s);

        lockZENTMutex(&s->lock);
        if (s->state == SCHEDULER_STOPPED) break;

        // Woken at its deadline (or at the parked backstop), the thread
        // ends the tick unless a worker already did; a timer moved meanwhile
        // may also wake it early, for nothing.
        const bool kicked = mark == kWakePending;
        const bool due = kicked || notBefore(monoSpecNow(), s->deadline);
        if (s->state == SCHEDULER_PAUSED || s->state == SCHEDULER_STORED) {
            if (due) idleTick(s);
        } else if (due && (kicked || s->tickSeq == seq || s->dueValid == 0)) {
            runTick(s);
        }
        // Otherwise a worker ran the tick this thread slept for: sleep on
        // to the one that worker set.
        seq = s->tickSeq;
        if (s->state == SCHEDULER_RUNNING && s->dueValid == 1 && tickCovered(s))
            park(s);
        else
            keepTime(s);
        unlockZENTMutex(&s->lock);
    }

    // Stopped (lock held): one last firing so that every waiting worker wakes,
    // also one still waiting on a fired one-shot timer.
    s->parked = 0;
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i)
        if (s->timers[i] != nullptr) fire(s, s->timers[i], nullptr);
    for (SchedulerTimer *t = s->fired; t != nullptr; t = recordOf(t)->nextFired) fire(s, t, nullptr);
    unlockZENTMutex(&s->lock);
    return nullptr;
}

// Only asks the thread to end and does not wait for it. The kick makes it notice at once instead
// of at the end of its tick; join the thread before calling deleteScheduler.
int stopScheduler(Scheduler *s)
{
    if (s == nullptr) return -1;
    lockZENTMutex(&s->lock);
    s->state = SCHEDULER_STOPPED;
    kick(s);
    unlockZENTMutex(&s->lock);
    return 0;
}

int pauseScheduler(Scheduler *s)
{
    if (s == nullptr) return -1;
    lockZENTMutex(&s->lock);
    s->state = SCHEDULER_PAUSED;
    // The thread idles from the current deadline on, as it would unparked.
    if (s->parked == 1) keepTime(s);
    unlockZENTMutex(&s->lock);
    return 0;
}

// Sends no kick either: the paused thread looks at the state every 12000 us and goes on from
// there.
int resumeScheduler(Scheduler *s)
{
    if (s == nullptr) return -1;
    int rc = 0;
    lockZENTMutex(&s->lock);
    if (s->state == SCHEDULER_STORED)
        rc = -1;
    else
        s->state = SCHEDULER_RUNNING;
    unlockZENTMutex(&s->lock);
    return rc;
}

int storeScheduler(Scheduler *s, int32_t tick)
{
    if (s == nullptr) return -1;
    lockZENTMutex(&s->lock);
    s->state = SCHEDULER_STORED;
    if (s->parked == 1) keepTime(s);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t == nullptr) continue;
        lockZENTCondMutexPair(&t->pair);
        t->count = 0;
        t->remaining = firstRemaining(t->phase, t->period);
        unlockZENTCondMutexPair(&t->pair);
    }
    s->speed = 1.0f;
    s->tick = tick > 0 ? tick : kStoredTickUs;
    s->elapsedMs = 0.0f;
    unlockZENTMutex(&s->lock);
    return 0;
}

// The sleep in progress keeps the deadline computed with the old factor; the new one shapes the
// deadlines set after it.
int speedupScheduler(Scheduler *s, float factor)
{
    if (s == nullptr) return -1;
    int rc = -1;
    lockZENTMutex(&s->lock);
    // A zero, negative or NaN factor would break the tick arithmetic.
    if (s->state == SCHEDULER_RUNNING && validSpeed(factor)) {
        s->speed = factor;
        rc = 0;
    }
    unlockZENTMutex(&s->lock);
    LOGprintf(0, SCHEDULER_SRC, __LINE__, ZENTLOG_INFO, "Patient Speed Factor changed to %f\n",
              static_cast<double>(factor));
    return rc;
}

float getSchedulerSpeed(Scheduler *s)
{
    if (s == nullptr) return -1.0f;
    lockZENTMutex(&s->lock);
    float v = s->speed;
    unlockZENTMutex(&s->lock);
    return v;
}

float getSchedulerTime(Scheduler *s)
{
    if (s == nullptr) return -1.0f;
    float result;
    lockZENTMutex(&s->lock);
    if (s->elapsedMs == 0.0f) {
        result = 0.0f;
    } else {
        struct timeval now;
        int32_t since = 0;
        monoNow(&now);
        if (timediff(&s->expectedTime, &now, &since) != 0) {
            result = -1.0f;
        } else {
            int32_t within = since < s->tick ? since : s->tick;
            if (within < 0) within = 0;
            result = static_cast<float>(s->elapsedMs / 1000.0 +
                                        static_cast<double>(within) * s->speed / 1000000.0);
        }
    }
    unlockZENTMutex(&s->lock);
    return result;
}

// Moves only the reported clock; the timers' remaining times, and so their firings, are not
// affected.
int setSchedulerTime(Scheduler *s, float milliseconds)
{
    if (s == nullptr) return -1;
    lockZENTMutex(&s->lock);
    s->elapsedMs = milliseconds;
    unlockZENTMutex(&s->lock);
    return 0;
}

SchedulerTimer *addTimer(Scheduler *s, int index, const char *name, int oneShot, int32_t period,
                         int32_t phase)
{
    if (s == nullptr || name == nullptr || index < -1 || index > SCHEDULER_MAX_TIMERS - 1) return nullptr;
    // The first firing is computed modulo the period.
    if (period <= 0) return nullptr;

    TimerRecord *rec = static_cast<TimerRecord *>(calloc(1, sizeof(TimerRecord)));
    if (rec == nullptr) return nullptr;
    SchedulerTimer *t = &rec->timer;
    strncpy(t->name, name, SCHEDULER_TIMER_NAME_LEN - 1);
    t->name[SCHEDULER_TIMER_NAME_LEN - 1] = '\0';
    t->count = 0;
    t->oneShot = oneShot;
    t->reserved = 0;
    t->phase = phase;
    t->period = period;
    t->remaining = firstRemaining(phase, period);
    rec->owner = s;
    if (initZENTCondMutexPair(&t->pair) != 0) {
        free(rec);
        return nullptr;
    }
    rememberRecord(t);

    lockZENTMutex(&s->lock);
    int slot = -1;
    if (index >= 0 && s->timers[index] == nullptr) {
        slot = index;
    } else {
        for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i)
            if (s->timers[i] == nullptr) {
                slot = i;
                break;
            }
    }
    if (slot < 0) {
        unlockZENTMutex(&s->lock);
        releaseTimer(t);
        return nullptr;
    }
    if (s->tick != -1) {
        // Align with the tick in progress: its end subtracts the whole tick.
        int32_t left = patientLeftInTick(s);
        int32_t elapsed = s->tick - left;
        if (left > t->remaining) {
            s->tick = elapsed;
            t->remaining = clamp32(static_cast<int64_t>(t->remaining) + elapsed);
            kick(s);
        } else {
            t->remaining = clamp32(static_cast<int64_t>(t->remaining) + s->tick - left);
        }
    }
    s->timers[slot] = t;
    unlockZENTMutex(&s->lock);
    return t;
}

int modifyTimerByIndex(Scheduler *s, int index, int32_t period)
{
    if (s == nullptr || index < 0 || index >= SCHEDULER_MAX_TIMERS || period <= 0) return -1;
    lockZENTMutex(&s->lock);
    int rc = modifyLocked(s, index, period);
    unlockZENTMutex(&s->lock);
    return rc;
}

int modifyTimerByName(Scheduler *s, const char *name, int32_t period)
{
    if (s == nullptr || name == nullptr || period <= 0) return -1;
    int rc = -1;
    lockZENTMutex(&s->lock);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t != nullptr && strcmp(t->name, name) == 0) {
            rc = modifyLocked(s, i, period);
            // Only the first timer with this name is changed, whereas delTimer removes all that
            // match.
            break;
        }
    }
    unlockZENTMutex(&s->lock);
    return rc;
}

int32_t waitSchedulerTimer(Scheduler *s, SchedulerTimer *t, int32_t *last, int32_t maxWaitUs)
{
    if (s == nullptr || t == nullptr || last == nullptr) return -1;
    const struct timespec giveUp = plusUs(monoSpecNow(), maxWaitUs > 0 ? maxWaitUs : 0);
    Waiter w = {t, giveUp, false, nullptr};
    int32_t c;
    lockZENTMutex(&s->lock);
    for (;;) {
        c = countOf(t);
        if (c != *last) break;
        // Only a running tick that this thread may end: its timer is still
        // in a slot (a fired one-shot or a deleted timer waits as usual).
        const bool mayRun = s->state == SCHEDULER_RUNNING && s->dueValid == 1 && inSlots(s, t);
        const struct timespec now = monoSpecNow();
        if (mayRun && notBefore(now, s->deadline)) {
            // The tick's end has come and nobody ran it: end it here. A
            // parked thread's backstop follows the new deadline.
            runTick(s);
            if (s->parked == 1) park(s);
            continue;
        }
        if (notBefore(now, giveUp)) break;
        w.wakeAt = giveUp;
        w.endsTicks = mayRun;
        if (mayRun) {
            // Wake when the own timer fires; ticks before that are someone
            // else's, unless the parked scheduler thread counts on a waiter
            // for the current one and none is left.
            struct timespec own;
            if (!predictFiring(s, t, &own)) own = giveUp;
            if (s->parked == 1 && !tickCovered(s)) own = earlier(own, s->deadline);
            w.wakeAt = earlier(own, giveUp);
        }
        link(s, &w);
        // This waiter ends the current tick: the thread need not wake for it.
        if (s->parked == 0 && w.endsTicks && notAfter(w.wakeAt, s->deadline)) park(s);
        unlockZENTMutex(&s->lock);
        // EAGAIN: the count moved meanwhile; EINTR, ETIMEDOUT: look again.
        futexWait(&t->count, *last, &w.wakeAt);
        lockZENTMutex(&s->lock);
        unlink(s, &w);
    }
    // Leaving: a parked thread whose tick no waiter covers any more must
    // keep time itself; its timer moves, it is not woken.
    if (s->parked == 1 && !tickCovered(s)) keepTime(s);
    unlockZENTMutex(&s->lock);
    *last = c;
    return c;
}

Scheduler *getTimerScheduler(SchedulerTimer *timer)
{
    if (timer == nullptr) return nullptr;
    Scheduler *owner = nullptr;
    pthread_mutex_lock(&gRecordsLock);
    if (gRecords != nullptr && gRecords->count(timer) != 0) owner = recordOf(timer)->owner;
    pthread_mutex_unlock(&gRecordsLock);
    return owner;
}

// The lock is released before the caller uses the pointer, so it is good only while nothing
// removes the timer.
SchedulerTimer *getTimerByName(Scheduler *s, const char *name)
{
    if (s == nullptr || name == nullptr) return nullptr;
    SchedulerTimer *found = nullptr;
    lockZENTMutex(&s->lock);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS && found == nullptr; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t != nullptr && strcmp(t->name, name) == 0) found = t;
    }
    unlockZENTMutex(&s->lock);
    return found;
}

SchedulerTimer *getTimerByIndex(Scheduler *s, int index)
{
    if (s == nullptr || index < 0 || index >= SCHEDULER_MAX_TIMERS) return nullptr;
    lockZENTMutex(&s->lock);
    SchedulerTimer *t = s->timers[index];
    unlockZENTMutex(&s->lock);
    return t;
}

int delTimer(Scheduler *s, const char *name)
{
    if (s == nullptr || name == nullptr) return -1;
    lockZENTMutex(&s->lock);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        if (t != nullptr && strcmp(t->name, name) == 0) {
            s->timers[i] = nullptr;
            releaseTimer(t);
        }
    }
    releaseFired(s, name);
    unlockZENTMutex(&s->lock);
    return 0;
}

// The counts are read without the pair locks, which is enough because they are changed only under
// the scheduler lock. Remaining times count from the start of the current tick, so read them
// together with the tick.
int snapShotScheduler(Scheduler *s, SchedulerSnapShot *snap)
{
    if (s == nullptr || snap == nullptr) return -1;
    lockZENTMutex(&s->lock);
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; ++i) {
        SchedulerTimer *t = s->timers[i];
        snap->timers[i].count = t != nullptr ? t->count : 0;
        snap->timers[i].remaining = t != nullptr ? t->remaining : 0;
    }
    snap->elapsedMs = s->elapsedMs;
    snap->tick = s->tick;
    unlockZENTMutex(&s->lock);
    return 0;
}

int pasteSnapShotScheduler(void)
{
    return 0;
}

} // extern "C"
