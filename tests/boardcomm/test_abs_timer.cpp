// kora-test-labels: threaded
// Timers on real-time signals: periodic and one-shot timers served by the
// timer thread, immediate timers forwarding their signal to attached
// processes, index limits and deleted entries.
#include "Abs.h"
#include "isolation.h"

#include <sys/resource.h>

#include <atomic>
#include <fstream>

using namespace kora_test;

namespace {

// Timer callbacks bump this from the timer thread, or from a signal handler when the timer is
// immediate, while the test body polls it, so it must be atomic. The tests compare it with
// absolute numbers such as 1 and nothing here resets it, so a test has to start with it at zero.
std::atomic<int> gCalls{0};
std::atomic<int> gLastArgument{-1};

void countCall(int32_t argument) {
    gCalls.fetch_add(1);
    gLastArgument.store(argument);
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// In an attached process: the callback bumps a counter in a named segment.
volatile uint32_t *gSharedCount = nullptr;
// Runs inside the signal handler of the attached process, so it does no more than a lock-free add.
// The add is atomic because the parent test reads the same word from another process.
void sharedCall(int32_t) {
    if (gSharedCount) __atomic_add_fetch(gSharedCount, 1, __ATOMIC_RELAXED);
}

// Handshake by files: the parent waits for READY-FILE, creates DETACH-FILE when it has seen enough
// signals, then waits for DONE-FILE. The steps fail with different results, 3 for the segment, 4
// for attaching, 5 for detaching and 99 for an unknown role, so a failed run shows where it
// stopped.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role == "attach") {  // attach NAME READY-FILE DETACH-FILE DONE-FILE
        // Connected before attaching, because a signal may arrive as soon as the process is on the
        // timer's list and sharedCall drops the count while the pointer is null.
        gSharedCount = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("fwcount", 4));
        if (!gSharedCount) return 3;
        int32_t index = AbsAttachToTimer(args.at(0).c_str(), sharedCall, 0);
        if (index < 0) return 4;
        // Written after the attach has succeeded, so a parent that sees the file can rely on the
        // list entry being there. The parent tests that the file exists and does not read the
        // index.
        std::ofstream(args.at(1)) << index << "\n";
        while (!fileExists(args.at(2))) usleep(1000);
        // In a process that attached, this call takes the process off the list and leaves the
        // creator's timer running; the parent keeps it firing while this helper lingers.
        if (AbsDeleteTimer(index) != 0) return 5;
        std::ofstream(args.at(3)) << "detached\n";
        // Stays alive a while: a signal still forwarded here would now kill it.
        for (int i = 0; i < 300; ++i) usleep(1000);
        return 0;
    }
    if (role == "idle") {  // stays until killed; a timer signal would end it
        for (;;) pause();
    }
    return 99;
}

// Pid of a process that ran and was reaped: free, and not soon reused.
pid_t deadPid() {
    pid_t p = spawnHelper("idle");
    kill(p, SIGKILL);
    // Reaping matters: a killed child that nobody has waited for stays a zombie and its pid still
    // counts as existing.
    waitHelper(p, 10000);
    return p;
}

// Appends pid with a start fingerprint to a timer's attached list, as
// AbsAttachToTimer leaves it.
void appendAttached(AbsTimerEntry &e, pid_t pid, uint16_t fingerprint) {
    // A failed ASSERT here leaves this function and not the calling test. The caller must also
    // keep the count below ABS_MAX_TIMER_PIDS, since the next free slot is indexed by the count
    // itself.
    ASSERT_EQ(absRegistryLock(), 0);
    uint32_t n = e.attachedCount;
    e.attachedPids[n] = pid;
    e.attachedStart[n] = fingerprint;
    // The count is raised last and with release order, so a reader that loads it with acquire
    // finds the new slot's pid and fingerprint already filled in.
    __atomic_store_n(&e.attachedCount, n + 1, __ATOMIC_RELEASE);
    absRegistryUnlock();
}

}  // namespace

KORA_HELPERS(helper);

TEST(AbsTimer, PeriodicTimerFiresOnItsSignalThroughTheTimerThread) {
    KORA_IN_OWN_IPC_NAMESPACE();
    stack_t before;  // sanitizers install a stack of their own, which is kept
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    const bool hadStack = !(before.ss_flags & SS_DISABLE);
    int32_t t = AbsCreateTimer("periodic");
    ASSERT_GE(t, 0);
    AbsTimerEntry &e = getSystemRef()->registry->timers[t];
    // Signals are handed out downwards from the top: index 0 gets SIGRTMAX, index 1 gets SIGRTMAX
    // - 1.
    EXPECT_EQ(e.signalNumber, SIGRTMAX - t);
    EXPECT_EQ(absTimerSignal(t), SIGRTMAX - t);
    EXPECT_STREQ(e.name, "periodic");
    EXPECT_EQ(e.inUse, 1);
    EXPECT_EQ(e.creatorPid, getpid());
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGRTMAX - t, nullptr, &now), 0);
    EXPECT_EQ(now.sa_sigaction, sigAlarm);
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
    stack_t alt;
    ASSERT_EQ(sigaltstack(nullptr, &alt), 0);
    EXPECT_FALSE(alt.ss_flags & SS_DISABLE);
    if (hadStack) {
        EXPECT_EQ(alt.ss_sp, before.ss_sp);
    } else {
        EXPECT_EQ(alt.ss_size, static_cast<size_t>(ABS_TIMER_STACK_SIZE));
    }
    EXPECT_EQ(AbsCreateTimer("periodic"), t) << "same name, same timer";

    // Times are in nanoseconds, so this is no initial delay and a period of 20 ms; five calls take
    // roughly a tenth of a second, well inside the 5 s limit.
    ASSERT_EQ(AbsSetTimer(t, 0, 20000000ull, countCall, 7), 0);
    EXPECT_EQ(e.period, 20000000ull);
    EXPECT_EQ(e.armed, 1);
    EXPECT_TRUE(waitFor([] { return gCalls.load() >= 5; }, 5000)) << gCalls.load();
    EXPECT_EQ(gLastArgument.load(), 7);
    EXPECT_EQ(AbsCancelTimer(t), 0);
    EXPECT_EQ(e.armed, 0);
    // Gives an expiry that was already under way at the cancel time to finish before the count is
    // taken. The 150 ms that follow would hold seven more periods of 20 ms if the timer still ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int settled = gCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(gCalls.load(), settled) << "a cancelled timer stays quiet";

    EXPECT_EQ(AbsDeleteTimer(t), 0);
    EXPECT_EQ(e.inUse, 0);
    EXPECT_EQ(getSystemRef()->registry->timerCount, 0u);
    ASSERT_EQ(sigaction(SIGRTMAX - t, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the replaced action is back";
    ASSERT_EQ(sigaltstack(nullptr, &alt), 0);
    if (hadStack) {
        EXPECT_EQ(alt.ss_sp, before.ss_sp);
    } else {
        EXPECT_TRUE(alt.ss_flags & SS_DISABLE) << "the stack is uninstalled before it is freed";
    }
    EXPECT_EQ(AbsSetTimer(t, 0, 1000, countCall, 0), -1) << "a deleted timer";
    AbsSystemClose();
}

TEST(AbsTimer, OneShotTimerIsDisarmedAfterItsCallback) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t t = AbsCreateTimer("once");
    ASSERT_GE(t, 0);
    // A period of 0 makes it a one-shot timer, due after 30 ms.
    ASSERT_EQ(AbsSetTimer(t, 30000000ull, 0, countCall, 1), 0);
    EXPECT_TRUE(waitFor([] { return gCalls.load() == 1; }, 5000));
    AbsTimerEntry &e = getSystemRef()->registry->timers[t];
    // Polled separately from the call count, because the callback is counted before the entry is
    // disarmed and the test could look in between.
    EXPECT_TRUE(waitFor([&] { return __atomic_load_n(&e.armed, __ATOMIC_ACQUIRE) == 0; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gCalls.load(), 1);
    AbsSystemClose();
}

TEST(AbsTimer, FirstExpiryComesAfterTheInitialDelayNotThePeriod) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t t = AbsCreateTimer("delayed");
    ASSERT_GE(t, 0);
    auto start = std::chrono::steady_clock::now();
    // The delay is 40 ms and the period 30 s, so a first call within the 5 s limit can come from
    // the delay alone. The lower bound of 35 ms leaves 5 ms of slack.
    ASSERT_EQ(AbsSetTimer(t, 40000000ull, 30000000000ull, countCall, 2), 0);
    EXPECT_TRUE(waitFor([] { return gCalls.load() == 1; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
    // Delays past four seconds do not fit a 32-bit nanosecond word.
    ASSERT_EQ(AbsSetTimer(t, 5000000000ull, 0, countCall, 2), 0);
    AbsSystemClose();
}

TEST(AbsTimer, IndexesStopBelowSigrtminAndHolesAreServed) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::vector<int32_t> made;
    for (int i = 0; i < 40; ++i) {
        int32_t t = AbsCreateTimer(("t" + std::to_string(i)).c_str());
        if (t < 0) break;
        made.push_back(t);
        EXPECT_GE(absTimerSignal(t), SIGRTMIN);
    }
    int usable = 0;
    // Counts the indexes that map to a real-time signal. With glibc on Linux, where SIGRTMIN is
    // normally 34 and SIGRTMAX 64, index 30 maps to 34 and is the last usable one; index 31 would
    // need 33, so it yields 0 and 31 timers fit.
    for (int i = 0; i < ABS_MAX_TIMER; ++i) usable += absTimerSignal(i) != 0;
    EXPECT_EQ(static_cast<int>(made.size()), usable);
    EXPECT_EQ(absTimerSignal(31), SIGRTMAX - 31 >= SIGRTMIN ? SIGRTMAX - 31 : 0);
    EXPECT_EQ(absTimerSignal(-1), 0);
    EXPECT_EQ(AbsSetTimer(-1, 0, 0, countCall, 0), -1);
    EXPECT_EQ(AbsSetTimer(31, 0, 0, countCall, 0), -1);
    EXPECT_EQ(AbsDeleteTimer(32), -1);

    // Delete all but the last: the timer count drops to 1 while the live
    // entry sits at a high index.
    for (size_t i = 0; i + 1 < made.size(); ++i) ASSERT_EQ(AbsDeleteTimer(made[i]), 0);
    EXPECT_EQ(getSystemRef()->registry->timerCount, 1u);
    int32_t last = made.back();
    // Serving this entry shows that the search for pending timers is not bounded by the timer
    // count: a scan of the first 1 entries would miss it.
    ASSERT_EQ(AbsSetTimer(last, 10000000ull, 0, countCall, 30), 0);
    EXPECT_TRUE(waitFor([] { return gCalls.load() == 1; }, 5000));
    EXPECT_EQ(gLastArgument.load(), 30);
    EXPECT_EQ(AbsCreateTimer("reuse"), made[0]) << "the lowest free entry";
    AbsSystemClose();
}

TEST(AbsTimer, EntriesOfOtherProcessesAreNotServed) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t mine = AbsCreateTimer("mine");
    ASSERT_GE(mine, 0);
    ASSERT_EQ(AbsSetTimer(mine, 1000000ull, 5000000ull, countCall, 0), 0);  // timer thread runs
    AbsRegistry *reg = getSystemRef()->registry;
    // An entry as another process leaves it while its signal is pending.
    AbsTimerEntry &theirs = reg->timers[20];
    theirs.signalNumber = SIGRTMAX - 20;
    strcpy(theirs.name, "theirs");
    __atomic_store_n(&theirs.creatorPid, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&theirs.armed, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&theirs.pending, 1, __ATOMIC_RELEASE);
    // Set last, so the timer thread already running here does not meet an entry marked in use
    // whose name, creator or flags are still missing.
    __atomic_store_n(&theirs.inUse, 1, __ATOMIC_RELEASE);
    // Three callbacks of the test's own timer prove that the timer thread has been at work while
    // the foreign entry was pending; a flag still at 1 afterwards was passed over, not just
    // unseen.
    EXPECT_TRUE(waitFor([] { return gCalls.load() >= 3; }, 5000));
    EXPECT_EQ(__atomic_load_n(&theirs.pending, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(AbsSetTimer(20, 0, 0, countCall, 0), -1) << "only the creator arms it";
    EXPECT_EQ(AbsCreateTimer("theirs"), -1) << "pid 1 is alive and owns it";
    AbsSystemClose();
}

TEST(AbsTimer, ImmediateTimerForwardsToAttachedProcessUntilItDetaches) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    // The helper connects to the same segment by name, which is how its callback's count becomes
    // visible here.
    auto *count = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("fwcount", 4));
    ASSERT_NE(count, nullptr);
    *count = 0;
    int32_t t = AbsCreateTimer("forwarded");
    ASSERT_GE(t, 0);
    ASSERT_EQ(AbsSetImmediateTimer(t, 1), 0);
    AbsTimerEntry &e = getSystemRef()->registry->timers[t];
    pid_t other = spawnHelper("attach", {"forwarded", dir + "/ready", dir + "/detach", dir + "/done"});
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/ready"); }, 20000));
    EXPECT_EQ(e.attachedCount, 1u);
    EXPECT_EQ(e.attachedPids[0], other);

    ASSERT_EQ(AbsSetTimer(t, 0, 10000000ull, countCall, 5), 0);
    EXPECT_TRUE(waitFor([&] { return __atomic_load_n(count, __ATOMIC_RELAXED) >= 3; }, 5000));
    EXPECT_GE(gCalls.load(), 3) << "immediate callbacks run in the creator's handler";

    std::ofstream(dir + "/detach") << "go\n";
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/done"); }, 5000));
    EXPECT_EQ(e.attachedCount, 0u) << "a detached process leaves the list";
    // The helper lingers for about 300 ms after detaching while the timer keeps firing every 10
    // ms, some thirty chances for a stray signal to end it. That is why the timer is cancelled
    // after this wait and not before.
    EXPECT_EQ(waitHelper(other, 20000), 0) << "no signal reached it after detaching";
    AbsCancelTimer(t);
    AbsSystemClose();
    removeTree(dir);
}

TEST(AbsTimer, FailedCreationIsReportedUnderItsNameAndLeavesTheEntryFree) {
    KORA_IN_OWN_IPC_NAMESPACE();
    AbsSystem();
    // No queued signal allowed: the system refuses to create a timer.
    struct rlimit none = {0, 0};
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &old), 0);
    // Keeps the hard limit as it was and lowers just the soft one, since an unprivileged process
    // could not raise the hard limit again afterwards.
    none.rlim_max = old.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
    testing::internal::CaptureStdout();
    int32_t t = AbsCreateTimer("refused");
    std::string out = testing::internal::GetCapturedStdout();
    // Restored ahead of the checks, because the creation of "accepted" further down needs queued
    // signals again.
    setrlimit(RLIMIT_SIGPENDING, &old);
    EXPECT_EQ(t, -1);
    // Searching backwards from position 0 can match at the very start or nowhere, so this is a
    // starts-with test. The text stops before the signal number, which depends on the platform.
    EXPECT_EQ(out.rfind("Timer created: name=refused, status=-1, id=0, index=0, total=0, signal=", 0),
              0u)
        << out;
    EXPECT_EQ(getSystemRef()->registry->timers[0].inUse, 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGRTMAX, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the handler is taken back";
    EXPECT_EQ(AbsCreateTimer("accepted"), 0) << "the entry is free for the next timer";
    AbsSystemClose();
}

TEST(AbsTimer, ControlBlocksRaisesAndUnblocksTheSignal) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t t = AbsCreateTimer("controlled");
    ASSERT_GE(t, 0);
    ASSERT_EQ(AbsSetImmediateTimer(t, 1), 0);
    ASSERT_EQ(AbsSetArmedTimer(t, 1), 0);
    // Immediate callbacks come from the local table, set by AbsSetTimer.
    ASSERT_EQ(AbsSetTimer(t, 3600000000000ull, 0, countCall, 9), 0);
    // Command 0 blocks the signal, 2 raises it and 1 unblocks it. The raised signal stays pending
    // until the unblock and then yields exactly one call. The timer itself is set to expire in an
    // hour, so that call can come from nothing but the raise.
    ASSERT_EQ(AbsControlTimer(t, 0), 0);
    ASSERT_EQ(AbsControlTimer(t, 2), 0);
    EXPECT_EQ(gCalls.load(), 0) << "blocked";
    ASSERT_EQ(AbsControlTimer(t, 1), 0);
    EXPECT_TRUE(waitFor([] { return gCalls.load() == 1; }, 2000));
    EXPECT_EQ(gLastArgument.load(), 9);
    EXPECT_EQ(AbsControlTimer(t, 3), -1);
    EXPECT_EQ(AbsControlTimer(-1, 0), -1);
    EXPECT_GT(AbsGetTimerGranularity(), 0u);
    EXPECT_EQ(AbsAttachToTimer("nobody", countCall, 0), -1);
    AbsSystemClose();
}

TEST(AbsTimer, DeletingWithItsSignalStillPendingDoesNotEndTheProcess) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t t = AbsCreateTimer("pending-at-delete");
    ASSERT_GE(t, 0);
    const int sig = absTimerSignal(t);
    ASSERT_EQ(AbsControlTimer(t, 0), 0);  // blocked: the expiry stays queued
    // Due after 1 microsecond and without a callback: what matters is the queued signal, which the
    // loop below waits for so that the delete really meets it.
    ASSERT_EQ(AbsSetTimer(t, 1000, 0, nullptr, 0), 0);
    sigset_t pending;
    ASSERT_TRUE(waitFor([&] {
        sigpending(&pending);
        return sigismember(&pending, sig) == 1;
    }, 2000));
    ASSERT_EQ(AbsDeleteTimer(t), 0);  // the default action of sig ends a process
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, sig), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Were the signal still queued, it would be delivered here under its default action and the
    // process would end before the next line.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    SUCCEED() << "still running";
    AbsSystemClose();
}

// Processes that attached and then ended stay in the list no longer than
// the next expiry, and a pid now used by a process that never attached (the
// kernel reused it) is never sent the signal.
TEST(AbsTimer, ForwardingSkipsAndDropsProcessesGoneOrNotTheOneThatAttached) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    auto *count = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("fwcount", 4));
    ASSERT_NE(count, nullptr);
    *count = 0;
    int32_t t = AbsCreateTimer("forwarded");
    ASSERT_GE(t, 0);
    ASSERT_EQ(AbsSetImmediateTimer(t, 1), 0);
    AbsTimerEntry &e = getSystemRef()->registry->timers[t];
    EXPECT_NE(e.creatorStart, 0u) << "the creator's start time is recorded";
    pid_t attached = spawnHelper("attach", {"forwarded", dir + "/ready", dir + "/detach", dir + "/done"});
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/ready"); }, 20000));
    ASSERT_EQ(e.attachedCount, 1u);
    uint64_t ticks = 0;
    ASSERT_EQ(absProcessState(attached, &ticks), ABS_PROCESS_ALIVE);
    EXPECT_EQ(e.attachedStart[0], absStartFingerprint(ticks));

    pid_t gone = deadPid();
    pid_t stranger = spawnHelper("idle");  // stands for a process that got a reused pid
    ASSERT_EQ(absProcessState(stranger, &ticks), ABS_PROCESS_ALIVE);
    // Flipping two bits gives a fingerprint that differs from the stranger's real one: 0x1234
    // becomes 0x1335. A real value of 0x0101 would turn into 0, and then 2 is stored, which
    // differs from it as well.
    uint16_t other = static_cast<uint16_t>(absStartFingerprint(ticks) ^ 0x0101u);
    appendAttached(e, gone, absStartFingerprint(ticks));
    appendAttached(e, stranger, other ? other : 2);

    // Armed after both entries are added, so the first expiry already meets the live process, the
    // dead pid and the stranger in one list.
    ASSERT_EQ(AbsSetTimer(t, 0, 10000000ull, countCall, 5), 0);
    EXPECT_TRUE(waitFor([&] { return __atomic_load_n(count, __ATOMIC_RELAXED) >= 5; }, 5000));
    EXPECT_TRUE(waitFor([&] { return __atomic_load_n(&e.attachedCount, __ATOMIC_ACQUIRE) == 1; }, 5000))
        << "dead and foreign pids are dropped";
    EXPECT_EQ(e.attachedPids[0], attached);
    int status = 0;
    // A result of 0 means the child has not ended. The idle helper installs no handler, so a
    // single forwarded signal would have killed it.
    EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "the stranger was never signalled";
    AbsCancelTimer(t);
    std::ofstream(dir + "/detach") << "go\n";
    EXPECT_EQ(waitHelper(attached, 20000), 0);
    kill(stranger, SIGKILL);
    waitHelper(stranger, 10000);
    AbsSystemClose();
    removeTree(dir);
}

TEST(AbsTimer, AttachingAfterManyAttachedProcessesDied) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    auto *count = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("fwcount", 4));
    ASSERT_NE(count, nullptr);
    int32_t t = AbsCreateTimer("crowded");
    ASSERT_GE(t, 0);
    AbsTimerEntry &e = getSystemRef()->registry->timers[t];
    pid_t gone = deadPid();
    // Fills the list to its last slot with a pid that no longer exists.
    for (int i = 0; i < ABS_MAX_TIMER_PIDS; ++i) appendAttached(e, gone, 0);
    ASSERT_EQ(e.attachedCount, static_cast<uint32_t>(ABS_MAX_TIMER_PIDS));
    pid_t late = spawnHelper("attach", {"crowded", dir + "/ready", dir + "/detach", dir + "/done"});
    // The timer is never set in this test, so no expiry can clear the list; room for the newcomer
    // has to be made by the attach itself. It then stands alone at index 0.
    EXPECT_TRUE(waitFor([&] { return fileExists(dir + "/ready"); }, 20000))
        << "a full list of dead processes refuses a live one";
    EXPECT_EQ(e.attachedCount, 1u);
    EXPECT_EQ(e.attachedPids[0], late);
    std::ofstream(dir + "/detach") << "go\n";
    EXPECT_EQ(waitHelper(late, 20000), 0);
    AbsSystemClose();
    removeTree(dir);
}
