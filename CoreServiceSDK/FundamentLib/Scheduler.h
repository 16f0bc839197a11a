/* The scheduler: one thread keeping up to 20 named periodic timers on a
 * common clock of patient time, which can run faster or slower than real time
 * (the speed factor). A timer runs no code: each firing increments its
 * count and broadcasts on its pair; the worker owning the timer waits for
 * the count to change and then does one cycle of work.
 *
 * Worker contract: remember the last count seen; lock the timer's pair;
 * while count equals it, waitZENTCondForDuration (bounded); unlock; work.
 *
 * Lock order: the scheduler lock, then a timer's pair or the wake pair.
 *
 * Clocks: the scheduler keeps its own time on CLOCK_MONOTONIC and sleeps
 * until absolute monotonic deadlines, so a wall clock set back or forward
 * neither silences nor races the timers. It still watches the wall clock:
 * a step of more than 10 s (or a suspend of the machine, which the
 * monotonic clock does not count) is logged once, like a lag of more than
 * 10 s, and the schedule continues from the current time. */
#ifndef ZENT_SCHEDULER_H
#define ZENT_SCHEDULER_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "ZENTThread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCHEDULER_MAX_TIMERS 20
#define SCHEDULER_TIMER_NAME_LEN 128

/* Scheduler states */
#define SCHEDULER_RUNNING 0
#define SCHEDULER_PAUSED 1
#define SCHEDULER_STOPPED 2
#define SCHEDULER_STORED 3

typedef struct SchedulerTimer {
    char name[SCHEDULER_TIMER_NAME_LEN]; /* NUL-terminated */
    int32_t count;     /* firings so far; waiters watch it */
    int32_t oneShot;   /* 1: removed after its first firing */
    int32_t reserved;  /* 0 */
    int32_t phase;     /* us: offset of the first firing */
    int32_t period;    /* us of patient time, > 0 */
    int32_t remaining; /* us of patient time until the next firing */
    ZENTCondMutexPair pair; /* guards count, broadcast at every firing */
} SchedulerTimer;

typedef struct Scheduler {
    SchedulerTimer *timers[SCHEDULER_MAX_TIMERS];
    float speed;                 /* patient time per real time, 1.0 at start */
    struct timeval expectedTime; /* real time at which the current tick began, on
                                    CLOCK_MONOTONIC (not the wall clock) */
    int32_t tick;                /* current tick in patient us; -1 before the thread ran */
    float elapsedMs;             /* patient time processed so far, ms */
    pthread_mutex_t lock;        /* guards all fields and the slots */
    ZENTCondMutexPair wake;      /* its mark carries an early-tick request to the
                                    scheduler thread (kickFd with it); its condition runs
                                    on CLOCK_MONOTONIC */
    int32_t state;               /* SCHEDULER_RUNNING ... SCHEDULER_STORED */
    int32_t highPriority;        /* > 0: the thread raises itself to real-time priority */
    SchedulerTimer *fired;       /* one-shot timers that have fired, out of their slots,
                                    kept until delTimer or deleteScheduler frees them */
    /* The reckoning between ticks, kept here rather than in the thread so
     * that a worker in waitSchedulerTimer can run a due tick itself. */
    struct timespec deadline;    /* monotonic end of the current tick, valid while dueValid */
    int32_t dueValid;            /* 1: a running tick ends at deadline; 0 while paused,
                                    stored, before the thread ran, or after a kick */
    uint32_t tickSeq;            /* ticks run so far (wraps): tells who ran which */
    int64_t credit;              /* skipped real us still to pay back */
    int64_t wallOffset;          /* wall clock minus monotonic clock at the last look, us */
    /* Workers sleeping in waitSchedulerTimer, each with the monotonic time it
     * wakes at (private list). While one of them wakes by the current
     * deadline it ends the tick, and the scheduler thread sleeps on without
     * a deadline of its own (parked): a firing then costs no wake-up of a
     * thread on another CPU. Whoever leaves the current tick without such a
     * waiter wakes the parked thread. */
    void *waiters;
    int32_t parked;              /* 1: the scheduler thread relies on the waiters */
    /* The scheduler thread sleeps on these between ticks: timerFd is set to
     * its next monotonic deadline by whoever moves that deadline (so a
     * worker hands a tick back without waking the thread), kickFd ends the
     * sleep at once. */
    int32_t timerFd;
    int32_t kickFd;
} Scheduler;

typedef struct SchedulerSnapShotEntry {
    int32_t count;
    int32_t remaining;
} SchedulerSnapShotEntry;

typedef struct SchedulerSnapShot {
    SchedulerSnapShotEntry timers[SCHEDULER_MAX_TIMERS]; /* both 0 for an empty slot */
    float elapsedMs;
    int32_t tick;
} SchedulerSnapShot;

int initScheduler(Scheduler *scheduler);
/* 0, or the OR of the failing destroy results; -1 for NULL. */
int deleteScheduler(Scheduler *scheduler);
/* Sets running and starts a new thread on runScheduler (every call starts
 * one). thread may be NULL. The thread-creation result. */
int startScheduler(pthread_t *thread, Scheduler *scheduler);
/* The scheduler thread's body; arg is the Scheduler. */
void *runScheduler(void *scheduler);
int stopScheduler(Scheduler *scheduler);
int pauseScheduler(Scheduler *scheduler);
/* 0, or -1 when the scheduler is stored. */
int resumeScheduler(Scheduler *scheduler);
/* tick <= 0 means 500000. */
int storeScheduler(Scheduler *scheduler, int32_t tick);
/* 0, or -1 when not running or the factor is not a positive finite number. */
int speedupScheduler(Scheduler *scheduler, float factor);
/* The factor, or -1.0 for NULL. */
float getSchedulerSpeed(Scheduler *scheduler);
/* Seconds of patient time; -1.0 on error. */
float getSchedulerTime(Scheduler *scheduler);
int setSchedulerTime(Scheduler *scheduler, float milliseconds);

/* index -1 = any free slot; an occupied slot gives the first free one;
 * other negative or > 19 indexes are refused.
 * NULL when full, on bad arguments, or when period <= 0. The first firing
 * comes (phase + 50) mod period us of patient time after the start (or after
 * the add, on a running scheduler).
 * A one-shot timer (oneShot 1) fires once and then leaves its slot: it is
 * gone from getTimerByName, the slot is free again. Its record and pair stay
 * valid, so workers may go on waiting on the pair, until the owner frees it
 * with delTimer(name) once no worker uses it any more, or deleteScheduler
 * frees it. stopScheduler's last firing also reaches fired one-shots. */
SchedulerTimer *addTimer(Scheduler *scheduler, int index, const char *name, int oneShot,
                         int32_t period, int32_t phase);
/* 1 changed, 0 unchanged, -1 error. */
int modifyTimerByIndex(Scheduler *scheduler, int index, int32_t period);
int modifyTimerByName(Scheduler *scheduler, const char *name, int32_t period);
/* The worker contract in one call, with one wake-up per firing: returns
 * once timer's count differs from *last (the count, also left in *last) or
 * maxWaitUs passed (the unchanged count). While the scheduler runs, the
 * caller sleeps until the end of the tick in which its own timer is due,
 * on the monotonic clock, and runs the ticks that are due by then itself
 * unless another thread ran them: the firing then costs the waiting worker
 * one wake-up instead of the scheduler thread's and then the worker's, and
 * ticks in which the worker's timer is not due do not wake it. Every rule
 * of the tick (speed, lag, credit, clock steps) is the scheduler thread's
 * own code. */
int32_t waitSchedulerTimer(Scheduler *scheduler, SchedulerTimer *timer, int32_t *last,
                           int32_t maxWaitUs);
/* The scheduler whose slots or fired list hold timer (a record addTimer
 * made and not yet freed), else NULL; any pointer may be asked about. */
Scheduler *getTimerScheduler(SchedulerTimer *timer);
SchedulerTimer *getTimerByName(Scheduler *scheduler, const char *name);
SchedulerTimer *getTimerByIndex(Scheduler *scheduler, int index);
/* Removes and frees every timer with that name, fired one-shot timers
 * included; 0 also when none matched. No worker may wait on them any more. */
int delTimer(Scheduler *scheduler, const char *name);

int snapShotScheduler(Scheduler *scheduler, SchedulerSnapShot *snapshot);
/* Does nothing: 0. */
int pasteSnapShotScheduler(void);

#ifdef __cplusplus
}
#endif

#endif /* ZENT_SCHEDULER_H */
