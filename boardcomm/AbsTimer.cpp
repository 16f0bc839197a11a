// Timers: a POSIX timer per entry delivering a real-time signal to the
// creating process. The callback runs in the signal handler (immediate
// timers) or in the process's timer thread. Callbacks, system timers and
// signal actions belong to the process that set them: the shared entry only
// tells who created it, and each process serves its own entries only.
#include "AbsTimer.h"

#include "AbsProcessIdentity.h"
#include "AbsSystem.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Process-private half of a timer, found under the same index as its shared entry. The other
// fields are filled in before owned is set, so code that sees owned as 1 may use them.
struct LocalTimer {
    std::atomic<int> owned{0};
    std::atomic<AbsTimerCallback> callback{nullptr};
    std::atomic<int32_t> argument{0};
    timer_t system{};
    void *altStack = nullptr;
    // The action that was in force before sigAlarm was installed; meaningful only while savedValid
    // is true.
    struct sigaction saved {};
    bool savedValid = false;
};

LocalTimer gLocal[ABS_MAX_TIMER];
// Attached callbacks have their own arrays because sigAlarmAttached must find them without
// touching gLocal, which serves timers this process created. The three arrays are atomic since the
// handler can interrupt the code that changes them.
std::atomic<AbsTimerCallback> gAttachedCallback[ABS_MAX_TIMER];
std::atomic<int32_t> gAttachedArgument[ABS_MAX_TIMER];
std::atomic<int> gAttached[ABS_MAX_TIMER];

// Taken with an atomic exchange, so that of several threads calling AbsSetTimer at once just one
// starts the timer thread.
std::atomic<int> gThreadWanted{1};  // the first AbsSetTimer with a callback starts it
std::atomic<int> gThreadStop{0};
AbsThread gThread = -1;

// Alternate stacks that may still be installed in another thread: kept so
// that a handler running there never lands on freed memory.
void *gRetiredStacks[64];
// Keeps counting past 64. Stacks beyond the table stay allocated too, they are merely not
// recorded.
std::atomic<int> gRetiredCount{0};

// The handlers derive the index from a signal number, so the range check here guards the shared
// array for them as well. Null also means that this process has no state yet.
AbsTimerEntry *entryOf(int32_t index) {
    AbsProcessState *s = absStateIfAny();
    if (!s || index < 0 || index >= ABS_MAX_TIMER) return nullptr;
    return &s->registry->timers[index];
}

// Installs an alternate signal stack for the calling thread when it has
// none; returns the new stack (null when the thread already has one).
void *installAltStack() {
    // Alternate stacks belong to a thread, not the process, so this affects the caller alone. Null
    // is also returned on failure; handlers then run on the ordinary stack, which SA_ONSTACK
    // permits.
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
    void *mem = malloc(ABS_TIMER_STACK_SIZE);
    if (!mem) return nullptr;
    stack_t ss;
    ss.ss_sp = mem;
    ss.ss_flags = 0;
    ss.ss_size = ABS_TIMER_STACK_SIZE;
    if (sigaltstack(&ss, nullptr) != 0) {
        free(mem);
        return nullptr;
    }
    return mem;
}

// Frees a stack only once it is no longer installed.
void releaseAltStack(void *mem) {
    if (!mem) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mem &&
        !(current.ss_flags & SS_DISABLE)) {
        // The caller is running on this very stack, so it can be neither disabled nor freed now.
        if (current.ss_flags & SS_ONSTACK) return;
        stack_t off;
        memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0) {
            free(mem);
            return;
        }
    }
    // Reached when the stack is not the one installed in this thread or could not be disabled.
    // Another thread may still have it installed, so it is kept.
    int n = gRetiredCount.fetch_add(1);
    if (n < 64) gRetiredStacks[n] = mem;
}

// SA_SIGINFO supplies the si_overrun value that the handlers read. With the empty mask, the
// timer's own signal is held back while its handler runs, but signals of other timers may
// interrupt it. When this returns false, saved must not be used.
bool installHandler(int sig, void (*handler)(int, siginfo_t *, void *), struct sigaction *saved) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, saved) == 0;
}

// The acquire load pairs with the release store in AbsSetTimer, which writes the argument first. A
// timer without a callback is passed over silently.
void fire(int32_t index) {
    AbsTimerCallback cb = gLocal[index].callback.load(std::memory_order_acquire);
    if (cb) cb(gLocal[index].argument.load(std::memory_order_relaxed));
}

// Start time of this process, worked out once per process (a forked child
// has a start time of its own).
std::atomic<int32_t> gOwnStartPid{0};
std::atomic<uint64_t> gOwnStart{0};

uint64_t ownStart() {
    const int32_t self = static_cast<int32_t>(getpid());
    if (gOwnStartPid.load(std::memory_order_acquire) != self) {
        gOwnStart.store(absOwnStartTicks(), std::memory_order_relaxed);
        gOwnStartPid.store(self, std::memory_order_release);
    }
    return gOwnStart.load(std::memory_order_relaxed);
}

// Whether the process that attached as pid with that start fingerprint is
// still the one behind pid. Signal-safe.
bool stillAttached(int32_t pid, uint16_t fingerprint) {
    if (pid <= 0) return false;
    uint64_t ticks = 0;
    switch (absProcessState(pid, &ticks)) {
    case ABS_PROCESS_GONE: return false;
    case ABS_PROCESS_ALIVE: return fingerprint == 0 || absStartFingerprint(ticks) == fingerprint;
    default: return true;  // it exists and cannot be told apart: as before
    }
}

// Drops attached processes that ended (or whose pid now belongs to another
// process) from the list; registry lock held. Signal-safe.
void purgeAttached(AbsTimerEntry *e) {
    uint32_t n = absBoundedCount(__atomic_load_n(&e->attachedCount, __ATOMIC_ACQUIRE),
                                 ABS_MAX_TIMER_PIDS);
    uint32_t out = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const int32_t pid = __atomic_load_n(&e->attachedPids[k], __ATOMIC_RELAXED);
        const uint16_t fp = __atomic_load_n(&e->attachedStart[k], __ATOMIC_RELAXED);
        if (!stillAttached(pid, fp)) continue;
        __atomic_store_n(&e->attachedPids[out], pid, __ATOMIC_RELAXED);
        __atomic_store_n(&e->attachedStart[out], fp, __ATOMIC_RELAXED);
        ++out;
    }
    for (uint32_t k = out; k < n; ++k) {
        __atomic_store_n(&e->attachedPids[k], 0, __ATOMIC_RELAXED);
        __atomic_store_n(&e->attachedStart[k], static_cast<uint16_t>(0), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&e->attachedCount, out, __ATOMIC_RELEASE);
}

// Sends the timer's signal to every attached process that is still the one
// that attached. Runs in the signal handler: an attached process that is
// gone is skipped, and dropped from the list when the registry lock can be
// had without waiting (another thread of this process may hold it).
void forward(AbsTimerEntry *e, int sig) {
    const int32_t self = static_cast<int32_t>(getpid());
    uint32_t n = absBoundedCount(__atomic_load_n(&e->attachedCount, __ATOMIC_ACQUIRE),
                                 ABS_MAX_TIMER_PIDS);
    bool stale = false;
    for (uint32_t k = 0; k < n; ++k) {
        const int32_t pid = __atomic_load_n(&e->attachedPids[k], __ATOMIC_RELAXED);
        const uint16_t fp = __atomic_load_n(&e->attachedStart[k], __ATOMIC_RELAXED);
        if (pid == self) continue;
        if (!stillAttached(pid, fp)) {
            stale = true;
            continue;
        }
        kill(pid, sig);
    }
    if (stale && absRegistryTryLock() == 0) {
        purgeAttached(e);
        absRegistryUnlock();
    }
}

// Fields the timer thread and signal handlers read while another thread of
// the process may change them.
template <typename T> T load(const T &field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
// The cast lets one helper write the byte flags, pids and 64-bit periods from plain literals.
template <typename T, typename V> void store(T &field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELEASE);
}

// After fork the child inherits gLocal with owned still 1 but not the POSIX timers; the pid
// comparison rejects it. The owned flag in turn rejects a new process that happens to get the pid
// of a dead creator.
bool ownedHere(int32_t index, AbsTimerEntry *e) {
    return e && load(e->inUse) && load(e->creatorPid) == getpid() && gLocal[index].owned.load();
}

void removePid(AbsTimerEntry *e, pid_t pid) {
    uint32_t n = absBoundedCount(e->attachedCount, ABS_MAX_TIMER_PIDS);
    uint32_t out = 0;
    for (uint32_t k = 0; k < n; ++k)
        if (e->attachedPids[k] != pid) {
            e->attachedStart[out] = e->attachedStart[k];
            e->attachedPids[out++] = e->attachedPids[k];
        }
    for (uint32_t k = out; k < n; ++k) {
        e->attachedPids[k] = 0;
        e->attachedStart[k] = 0;
    }
    __atomic_store_n(&e->attachedCount, out, __ATOMIC_RELEASE);
}

// A real-time signal's default action ends the process, so one still
// queued when the replaced action comes back must be taken first. Runs with
// the signal blocked in this thread; the caller restores the action, then
// the mask.
struct SignalQuiet {
    explicit SignalQuiet(int sig) : sig_(sig) {
        sigemptyset(&set_);
        sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    // Real-time signals queue, so several may be waiting. The zero timeout makes each call a poll,
    // and the loop ends at the first call that does not return our signal.
    void drain() {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) == sig_) {
        }
    }
    ~SignalQuiet() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    int sig_;
    sigset_t set_, old_;
};

// Whether the creator recorded in an entry still runs: its pid is in use by
// a process of the recorded start time (when one was recorded).
bool creatorAlive(const AbsTimerEntry *e) {
    const int32_t pid = __atomic_load_n(&e->creatorPid, __ATOMIC_ACQUIRE);
    if (pid <= 0) return false;
    uint64_t ticks = 0;
    switch (absProcessState(pid, &ticks)) {
    case ABS_PROCESS_GONE: return false;
    case ABS_PROCESS_ALIVE:
        return e->creatorStart == 0 || static_cast<uint32_t>(ticks) == e->creatorStart;
    default: return true;
    }
}

// Releases what this process holds for a timer it created; registry lock held.
void releaseOwned(int32_t index, AbsTimerEntry *e, AbsRegistry *reg) {
    LocalTimer &t = gLocal[index];
    SignalQuiet quiet(absTimerSignal(index));
    __atomic_store_n(&e->armed, 0, __ATOMIC_RELEASE);
    timer_delete(t.system);
    t.owned.store(0);
    t.callback.store(nullptr);
    quiet.drain();
    if (t.savedValid) sigaction(absTimerSignal(index), &t.saved, nullptr);
    t.savedValid = false;
    releaseAltStack(t.altStack);
    t.altStack = nullptr;
    e->timerId = 0;
    e->systemTimer = 0;
    store(e->inUse, 0);
    store(e->creatorPid, 0);
    e->creatorStart = 0;
    if (load(reg->timerCount) > 0) __atomic_fetch_sub(&reg->timerCount, 1u, __ATOMIC_ACQ_REL);
}

// Runs under the registry lock. Our pid leaves the list first so that the creator stops
// forwarding, then queued signals are drained and the old action returns. The shared entry and
// timerCount stay, since the timer still belongs to its creator.
void releaseAttached(int32_t index, AbsTimerEntry *e, AbsProcessState *s) {
    AbsTimerAttach &a = s->timerAttach[index];
    SignalQuiet quiet(absTimerSignal(index));
    removePid(e, getpid());
    gAttached[index].store(0);
    a.attached = 0;
    quiet.drain();
    if (a.savedValid) sigaction(absTimerSignal(index), &a.savedAction, nullptr);
    a.savedValid = 0;
    releaseAltStack(a.altStack);
    a.altStack = nullptr;
}

}  // namespace

// Signals are handed out downwards from SIGRTMAX. With the usual glibc range 34..64, index 0 gives
// 64, index 3 gives 61 and index 30 gives 34; from 31 on the result is 0, meaning no signal is
// left and the slot cannot be used.
int absTimerSignal(int32_t index) {
    if (index < 0 || index >= ABS_MAX_TIMER) return 0;
    int sig = SIGRTMAX - index;
    return sig >= SIGRTMIN ? sig : 0;
}

// Runs in the creating process. A deferred timer only gets its pending flag set for
// AbsTimerThread; an immediate one calls the callback here and forwards the signal, so attached
// processes are notified on the immediate path alone. errno is restored because the interrupted
// code may be about to read it.
void sigAlarm(int sig, siginfo_t *info, void *) {
    int saved = errno;
    int32_t index = SIGRTMAX - sig;
    AbsTimerEntry *e = entryOf(index);
    if (e && gLocal[index].owned.load(std::memory_order_acquire)) {
        if (!__atomic_load_n(&e->immediate, __ATOMIC_ACQUIRE)) {
            // A flag, not a counter: several expiries between two polls of the thread lead to one
            // callback.
            __atomic_store_n(&e->pending, 1, __ATOMIC_RELEASE);
        } else if (__atomic_load_n(&e->armed, __ATOMIC_ACQUIRE)) {
            // With repeatOverruns set and si_overrun at 2, this gives 3 rounds. The si_code test
            // is needed because a signal sent by raise or kill carries no overrun count. Each
            // round forwards separately for the same reason.
            int rounds = 1;
            if (__atomic_load_n(&e->repeatOverruns, __ATOMIC_RELAXED) && info &&
                info->si_code == SI_TIMER && info->si_overrun > 0)
                rounds += info->si_overrun;
            for (int k = 0; k < rounds; ++k) {
                fire(index);
                forward(e, sig);
            }
        }
    }
    errno = saved;
}

// Counterpart of sigAlarm in attached processes. It calls the function this process registered,
// because a function pointer from the creator would mean nothing in another address space.
void sigAlarmAttached(int sig, siginfo_t *info, void *) {
    int saved = errno;
    int32_t index = SIGRTMAX - sig;
    AbsTimerEntry *e = entryOf(index);
    if (e && gAttached[index].load(std::memory_order_acquire)) {
        int rounds = 1;
        if (__atomic_load_n(&e->repeatOverruns, __ATOMIC_RELAXED) && info &&
            info->si_code == SI_TIMER && info->si_overrun > 0)
            rounds += info->si_overrun;
        // Loaded once so that all rounds use the same function even if AbsAttachToTimer replaces
        // it meanwhile.
        AbsTimerCallback cb = gAttachedCallback[index].load(std::memory_order_acquire);
        for (int k = 0; cb && k < rounds; ++k)
            cb(gAttachedArgument[index].load(std::memory_order_relaxed));
    }
    errno = saved;
}

// Serves the deferred timers by polling about every 100 microseconds. The stop flag is tested once
// per pass, so a join waits for the current pass, including its callbacks.
void *AbsTimerThread(void *) {
    while (!gThreadStop.load(std::memory_order_acquire)) {
        AbsUsleep(100);
        AbsProcessState *s = absStateIfAny();
        if (!s) continue;
        AbsRegistry *reg = s->registry;
        if (__atomic_load_n(&reg->timerCount, __ATOMIC_RELAXED) == 0) continue;
        // Deleted timers leave holes, so every entry is looked at.
        for (int32_t i = 0; i < ABS_MAX_TIMER; ++i) {
            AbsTimerEntry *e = &reg->timers[i];
            if (!ownedHere(i, e)) continue;
            if (!__atomic_load_n(&e->armed, __ATOMIC_ACQUIRE)) continue;
            // Test and clear are one atomic step, so an expiry arriving during the callback sets
            // the flag anew and is served in the next pass.
            if (!__atomic_exchange_n(&e->pending, 0, __ATOMIC_ACQ_REL)) continue;
            fire(i);
            if (load(e->period) == 0) __atomic_store_n(&e->armed, 0, __ATOMIC_RELEASE);
        }
    }
    return nullptr;
}

int32_t AbsCreateTimer(const char *name) {
    AbsProcessState *s = getSystemRef();
    if (!s || !absNameFits(name)) return -1;
    AbsRegistry *reg = s->registry;
    if (absRegistryLock() != 0) return -1;
    const pid_t self = getpid();
    int32_t index = -1;
    bool reused = false;
    for (int32_t i = 0; i < ABS_MAX_TIMER && index < 0; ++i) {
        AbsTimerEntry *e = &reg->timers[i];
        if (!e->inUse || strncmp(e->name, name, ABS_NAME_SIZE) != 0) continue;
        if (ownedHere(i, e)) {  // already ours: nothing new to create
            absRegistryUnlock();
            return i;
        }
        if (creatorAlive(e)) {  // another live process owns it
            absRegistryUnlock();
            return -1;
        }
        index = i;  // left behind by a process that died: taken over
        reused = true;
    }
    for (int32_t i = 0; i < ABS_MAX_TIMER && index < 0; ++i)
        if (!reg->timers[i].inUse && absTimerSignal(i) != 0) index = i;
    if (index < 0) {
        absRegistryUnlock();
        return -1;
    }
    AbsTimerEntry *e = &reg->timers[index];
    LocalTimer &t = gLocal[index];
    const int sig = absTimerSignal(index);
    t.altStack = installAltStack();
    t.savedValid = installHandler(sig, sigAlarm, &t.saved);
    __atomic_store_n(&e->pending, 0, __ATOMIC_RELEASE);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = sig;
    sev.sigev_value.sival_int = index;
    int status = timer_create(CLOCK_REALTIME, &sev, &t.system);
    int32_t result = -1;
    if (status == 0) {
        uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t.system));
        e->signalNumber = sig;
        e->timerId = id;
        e->systemTimer = id;
        absCopyName(e->name, name);
        e->creatorStart = static_cast<uint32_t>(ownStart());
        store(e->creatorPid, self);
        store(e->armed, 0);
        store(e->immediate, 0);
        store(e->repeatOverruns, 0);
        store(e->period, 0);
        e->dueTime = 0;
        store(e->attachedCount, 0);
        memset(e->attachedPids, 0, sizeof e->attachedPids);
        memset(e->attachedStart, 0, sizeof e->attachedStart);
        store(e->inUse, 1);
        t.callback.store(nullptr);
        t.owned.store(1, std::memory_order_release);
        if (!reused) __atomic_fetch_add(&reg->timerCount, 1u, __ATOMIC_ACQ_REL);
        result = index;
    } else {
        if (t.savedValid) sigaction(sig, &t.saved, nullptr);
        t.savedValid = false;
        releaseAltStack(t.altStack);
        t.altStack = nullptr;
    }
    printf("Timer created: name=%s, status=%d, id=%u, index=%u, total=%u, signal=%d\n", name,
           status, e->timerId, static_cast<unsigned>(index), reg->timerCount, sig);
    absRegistryUnlock();
    return result;
}

// Works for the creator only and may be called again to change the times; a null callback keeps
// the earlier callback and argument. Call AbsSetImmediateTimer first for an immediate timer, since
// the flag decides here whether the timer thread is started.
int32_t AbsSetTimer(int32_t index, uint64_t initialNs, uint64_t periodNs, AbsTimerCallback callback,
                    int32_t argument) {
    AbsTimerEntry *e = entryOf(index);
    if (!ownedHere(index, e)) return -1;
    LocalTimer &t = gLocal[index];
    __atomic_store_n(&e->pending, 0, __ATOMIC_RELEASE);
    store(e->period, periodNs);
    if (callback) {
        t.argument.store(argument);
        t.callback.store(callback, std::memory_order_release);
        e->argument = argument;
        if (!load(e->immediate) && gThreadWanted.exchange(0)) {
            gThreadStop.store(0);
            gThread = AbsCreateThread(AbsTimerThread, 0, nullptr, 3);
            e->threadHandle = static_cast<uint32_t>(gThread);
        }
    }
    e->dueTime = AbsGetTime() * 1000u + initialNs;
    // Armed before timer_settime, as an expiry after 1 ns could otherwise reach the handler while
    // the timer still counts as disarmed and be dropped.
    __atomic_store_n(&e->armed, 1, __ATOMIC_RELEASE);
    struct itimerspec its;
    // tv_nsec must stay below one second, hence the split: 1500000000 ns becomes 1 s and 500000000
    // ns.
    its.it_interval.tv_sec = static_cast<time_t>(periodNs / 1000000000u);
    its.it_interval.tv_nsec = static_cast<long>(periodNs % 1000000000u);
    // The first expiry comes after the initial delay; 0 would disarm, so it
    // becomes 1 ns.
    its.it_value.tv_sec = static_cast<time_t>(initialNs / 1000000000u);
    its.it_value.tv_nsec = static_cast<long>(initialNs % 1000000000u);
    if (initialNs == 0) its.it_value.tv_nsec = 1;
    return timer_settime(t.system, 0, &its, nullptr);
}

int32_t AbsCancelTimer(int32_t index) {
    AbsTimerEntry *e = entryOf(index);
    if (!ownedHere(index, e)) return -1;
    // Cleared before the system timer is stopped, so that a signal already on its way runs no
    // callback. The entry and its callback remain, and AbsSetTimer can start the timer again.
    __atomic_store_n(&e->armed, 0, __ATOMIC_RELEASE);
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    return timer_settime(gLocal[index].system, 0, &off, nullptr);
}

int32_t AbsDeleteTimer(int32_t index) {
    AbsProcessState *s = absStateIfAny();
    AbsTimerEntry *e = entryOf(index);
    if (!e || absRegistryLock() != 0) return -1;
    int32_t result = -1;
    // One call gives up one role, attachment before ownership. That undoes the handlers in reverse
    // when a creator has attached to its own timer: sigAlarm comes back first, the original action
    // with the second call.
    if (s->timerAttach[index].attached) {
        releaseAttached(index, e, s);
        result = 0;
    } else if (ownedHere(index, e)) {
        releaseOwned(index, e, s->registry);
        result = 0;
    }
    absRegistryUnlock();
    return result;
}

static int32_t setByte(int32_t index, uint8_t AbsTimerEntry::*field, int32_t flag) {
    AbsTimerEntry *e = entryOf(index);
    if (!e || !e->inUse) return -1;
    // Reduced to 0 or 1 first, because a plain cast to a byte would turn 256 into 0.
    __atomic_store_n(&(e->*field), static_cast<uint8_t>(flag ? 1 : 0), __ATOMIC_RELEASE);
    return 0;
}

int32_t AbsSetImmediateTimer(int32_t index, int32_t flag) {
    return setByte(index, &AbsTimerEntry::immediate, flag);
}
int32_t AbsSetArmedTimer(int32_t index, int32_t flag) {
    return setByte(index, &AbsTimerEntry::armed, flag);
}
int32_t AbsSetOverrunTimer(int32_t index, int32_t flag) {
    return setByte(index, &AbsTimerEntry::repeatOverruns, flag);
}

int32_t AbsAttachToTimer(const char *name, AbsTimerCallback callback, int32_t argument) {
    AbsProcessState *s = getSystemRef();
    if (!s || !absNameFits(name)) return -1;
    AbsRegistry *reg = s->registry;
    if (absRegistryLock() != 0) return -1;
    const pid_t self = getpid();
    int32_t index = -1;
    for (int32_t i = 0; i < ABS_MAX_TIMER && index < 0; ++i)
        if (reg->timers[i].inUse && absTimerSignal(i) != 0 &&
            strncmp(reg->timers[i].name, name, ABS_NAME_SIZE) == 0)
            index = i;
    if (index < 0) {
        absRegistryUnlock();
        return -1;
    }
    AbsTimerEntry *e = &reg->timers[index];
    AbsTimerAttach &a = s->timerAttach[index];
    const int sig = absTimerSignal(index);
    gAttachedArgument[index].store(argument);
    gAttachedCallback[index].store(callback, std::memory_order_release);
    a.callback = callback;
    a.argument = argument;
    if (!a.attached) {
        // Processes that attached and ended since are dropped first, so
        // that dead ones never fill the list; an entry left under this pid
        // by an earlier process is one of them.
        const uint64_t start = ownStart();
        const uint16_t fingerprint = start ? absStartFingerprint(start) : 0;
        purgeAttached(e);
        removePid(e, self);
        uint32_t n = absBoundedCount(e->attachedCount, ABS_MAX_TIMER_PIDS);
        if (n >= ABS_MAX_TIMER_PIDS) {
            absRegistryUnlock();
            return -1;
        }
        a.altStack = installAltStack();
        a.savedValid = installHandler(sig, sigAlarmAttached, &a.savedAction) ? 1 : 0;
        printf("Timer %u, Signum: %u PID: %u\n", static_cast<unsigned>(index),
               static_cast<unsigned>(sig), static_cast<unsigned>(self));
        a.attached = 1;
        gAttached[index].store(1, std::memory_order_release);
        e->attachedStart[n] = fingerprint;
        e->attachedPids[n] = self;
        __atomic_store_n(&e->attachedCount, n + 1, __ATOMIC_RELEASE);
    }
    absRegistryUnlock();
    return index;
}

// Modes 0 and 1 change the signal mask of the calling thread only. Mode 2 raises the signal there,
// which the handlers treat as a single expiry.
int32_t AbsControlTimer(int32_t index, int32_t how) {
    int sig = absTimerSignal(index);
    if (sig == 0) return -1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    switch (how) {
    case 0: return pthread_sigmask(SIG_BLOCK, &set, nullptr);
    case 1: return pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    case 2: return raise(sig);
    default: return -1;
    }
}

// Returns after any signal handler has run in this thread, not just one for a timer.
int32_t AbsWaitTimer(void) {
    pause();
    return 0;
}

uint64_t AbsGetTimerGranularity(void) {
    struct timespec res;
    if (clock_getres(CLOCK_REALTIME, &res) != 0) return 0;
    return static_cast<uint64_t>(res.tv_sec) * 1000000000u + static_cast<uint64_t>(res.tv_nsec);
}

void absTimerShutdown(AbsProcessState *s) {
    if (gThread != -1) {
        gThreadStop.store(1, std::memory_order_release);
        // The thread is joined before the lock is taken and the timers released, so no callback is
        // still running there while its timer is dismantled.
        AbsJoinThread(gThread);
        gThread = -1;
        // Lets a later AbsSetTimer start a fresh thread.
        gThreadWanted.store(1);
    }
    if (absRegistryLock() != 0) return;
    for (int32_t i = 0; i < ABS_MAX_TIMER; ++i) {
        AbsTimerEntry *e = &s->registry->timers[i];
        // Attachments go first so that, where both roles exist, the original action is restored
        // last.
        if (s->timerAttach[i].attached) releaseAttached(i, e, s);
        if (ownedHere(i, e)) releaseOwned(i, e, s->registry);
    }
    absRegistryUnlock();
}
