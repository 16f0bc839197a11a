// The registry segment, its lock and the named objects kept in it.
#include "AbsRegistry.h"

#include "AbsMailbox.h"
#include "AbsProcessIdentity.h"
#include "AbsSystem.h"
#include "AbsTimer.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

static_assert(sizeof(AbsRegistryEntry) == 72, "registry entry");
static_assert(sizeof(AbsSharedMutex) == 24, "mutex object");
static_assert(sizeof(AbsTimerEntry) == 528, "timer entry");
static_assert(offsetof(AbsTimerEntry, dueTime) == 24, "timer dueTime");
static_assert(offsetof(AbsTimerEntry, armed) == 40, "timer armed");
static_assert(offsetof(AbsTimerEntry, signalNumber) == 44, "timer signal");
static_assert(offsetof(AbsTimerEntry, name) == 48, "timer name");
static_assert(offsetof(AbsTimerEntry, attachedCount) == 112, "timer attached count");
static_assert(offsetof(AbsTimerEntry, attachedPids) == 116, "timer pids");
static_assert(offsetof(AbsTimerEntry, systemTimer) == 372, "timer handle");
static_assert(offsetof(AbsTimerEntry, immediate) == 376, "timer immediate");
static_assert(offsetof(AbsTimerEntry, altStack) == 380, "timer stack");
static_assert(offsetof(AbsTimerEntry, creatorStart) == 20, "timer creator start");
static_assert(offsetof(AbsTimerEntry, attachedStart) == 384, "timer attached starts");
static_assert(offsetof(AbsTimerEntry, savedAction) == 512, "timer action rest");
static_assert(offsetof(AbsTimerEntry, reserved2) == 524, "timer tail");
static_assert(offsetof(AbsRegistry, keyCounter) == 4, "key counter");
static_assert(offsetof(AbsRegistry, shmCount) == 8, "shm count");
static_assert(offsetof(AbsRegistry, shm) == 12, "shm table");
static_assert(offsetof(AbsRegistry, reserved1) == 11532, "reserved");
static_assert(offsetof(AbsRegistry, semCount) == 11536, "sem count");
static_assert(offsetof(AbsRegistry, sem) == 11540, "sem table");
static_assert(offsetof(AbsRegistry, mutexCount) == 29972, "mutex count");
static_assert(offsetof(AbsRegistry, mutex) == 29976, "mutex table");
static_assert(offsetof(AbsRegistry, mutexInUse) == 31128, "mutex flags");
static_assert(offsetof(AbsRegistry, mutexes) == 31192, "mutex objects");
static_assert(offsetof(AbsRegistry, criticalCount) == 31576, "critical count");
static_assert(offsetof(AbsRegistry, critical) == 31580, "critical table");
static_assert(offsetof(AbsRegistry, criticalInUse) == 768860, "critical flags");
static_assert(offsetof(AbsRegistry, spinlocks) == 779100, "spinlocks");
static_assert(offsetof(AbsRegistry, timerCount) == 820060, "timer count");
static_assert(offsetof(AbsRegistry, timers) == 820064, "timer table");
static_assert(sizeof(AbsRegistry) == ABS_REGISTRY_SIZE, "registry size");

namespace {

// Linux leaves it to the caller to define this union, which semctl takes as its fourth argument.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

std::mutex gCreateMutex;                       // guards creation/teardown
// Published with a release store once the state is complete and read with acquire loads, so the
// usual path to it takes no mutex. It is null before the first use and after the last close.
std::atomic<AbsProcessState *> gState{nullptr};

key_t keyOf(uint32_t k) { return static_cast<key_t>(k); }

// The registry lock is a System V semaphore, which the thread sanitizer
// cannot see: tell it that taking the lock orders this thread after the
// thread of this process that released it last.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORA_TSAN_ANNOTATE 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KORA_TSAN_ANNOTATE 1
#endif
#ifdef KORA_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
char gRegistryLockOrder;
inline void lockAcquired() { __tsan_acquire(&gRegistryLockOrder); }
inline void lockReleasing() { __tsan_release(&gRegistryLockOrder); }
#else
inline void lockAcquired() {}
inline void lockReleasing() {}
#endif

int semLock(int semId) {
    struct sembuf op = {0, -1, SEM_UNDO};
    for (;;) {
        if (semop(semId, &op, 1) == 0) {
            lockAcquired();
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

void semUnlock(int semId) {
    lockReleasing();
    struct sembuf op = {0, 1, SEM_UNDO};
    while (semop(semId, &op, 1) != 0 && errno == EINTR) {
    }
}

// Entry index holding name in a table, -1 when absent.
int findName(const AbsRegistryEntry *table, uint32_t count, const char *name) {
    // The comparison stops at ABS_NAME_SIZE, so a field without a terminator is not read past its
    // end. The count must already be bounded by the caller.
    for (uint32_t i = 0; i < count; ++i)
        if (strncmp(table[i].name, name, ABS_NAME_SIZE) == 0) return static_cast<int>(i);
    return -1;
}

int findId(const AbsRegistryEntry *table, uint32_t count, int32_t id) {
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].id == id) return static_cast<int>(i);
    return -1;
}

// Closes the gap by moving later entries down, which keeps the table dense. With 5 entries,
// removing index 2 moves 3 to 2 and 4 to 3, clears index 4 and sets the count to 4. An index found
// earlier is therefore good only while the registry lock is held.
void removeEntry(AbsRegistryEntry *table, uint32_t *countField, uint32_t max, int index) {
    uint32_t count = absBoundedCount(*countField, max);
    for (uint32_t i = static_cast<uint32_t>(index); i + 1 < count; ++i) table[i] = table[i + 1];
    if (count > 0) {
        memset(&table[count - 1], 0, sizeof(AbsRegistryEntry));
        *countField = count - 1;
    }
}

// Stores {id, name, attachCount} as entry n, the first one past the table.
void appendEntry(AbsRegistryEntry *table, uint32_t *countField, uint32_t n, int32_t id,
                 const char *name, uint32_t attachCount) {
    // Callers pass the bounded count as n and have checked that it is below the table's maximum;
    // nothing is checked here.
    table[n].id = id;
    absCopyName(table[n].name, name);
    table[n].attachCount = attachCount;
    *countField = n + 1;
}

// Drops one attach of entry i; true when it was the last, the entry is then
// gone and the caller destroys the object.
bool dropAttach(AbsRegistryEntry *table, uint32_t *countField, uint32_t max, int i) {
    // A count of 3 becomes 2 and the entry stays; a count of 1 or 0 removes it. Later entries then
    // change index, so callers destroy the object by its id and not by i.
    if (table[i].attachCount > 1) {
        table[i].attachCount--;
        return false;
    }
    removeEntry(table, countField, max, i);
    return true;
}

// First free slot of an in-use table, -1 when all are taken.
template <typename Flag> int32_t firstFree(const Flag *inUse, int32_t max) {
    // Slots, unlike table entries, do not move when another object is deleted. That is why a slot
    // number can serve as the handle while the entry describing it shifts.
    for (int32_t slot = 0; slot < max; ++slot)
        if (inUse[slot] == 0) return slot;
    return -1;
}

// Creates a System V object exclusively at the next free key of the shared
// counter; keys held by objects that outlived a registry wipe are skipped.
template <typename Create>
int createAtFreeKey(AbsRegistry *reg, uint32_t base, Create create) {
    // The counter is kept to 16 bits, so after 65535 it returns to 0, and 65536 tries visit each
    // key once before giving up with ENOSPC. Only EEXIST moves on to the next key; other errors
    // end the search. The counter is shared, so the caller must hold the registry lock.
    for (uint32_t tries = 0; tries <= 0xFFFFu; ++tries) {
        uint32_t key = base + reg->keyCounter;
        reg->keyCounter = static_cast<uint16_t>(reg->keyCounter + 1);
        int id = create(keyOf(key));
        if (id >= 0) return id;
        if (errno != EEXIST) return -1;
    }
    errno = ENOSPC;
    return -1;
}

// Maps (creating if needed) "AbsSh" and sets up its first entries. The
// registry lock is taken first so that two first users cannot both wipe it.
// A semaphore is born at 0 and its creator then sets it to 1; the first
// semop stamps sem_otime. One still at 0 and never used after this long was
// left by a creator killed in between, and nobody could ever take it.
constexpr int kLockBirthWaitMs = 2000;

bool lockWasBorn(int semId) {
    for (int waited = 0;; waited += 10) {
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
        if (ds.sem_otime != 0 || semctl(semId, 0, GETVAL) > 0) return true;
        if (waited >= kLockBirthWaitMs) return false;
        struct timespec tick = {0, 10000000};
        nanosleep(&tick, nullptr);
    }
}

// The registry lock's id, created at 1 when missing. A stillborn lock is
// removed and made afresh; a creator that was only slow finds its id gone
// and attaches again.
int openRegistryLock() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int semId = semget(keyOf(ABS_REGISTRY_LOCK_KEY), 1, IPC_CREAT | IPC_EXCL | ABS_IPC_MODE);
        if (semId >= 0) {
            SemArg arg;
            arg.val = 1;
            if (semctl(semId, 0, SETVAL, arg) == 0) return semId;
            continue;
        }
        if (errno != EEXIST) return -1;
        semId = semget(keyOf(ABS_REGISTRY_LOCK_KEY), 1, ABS_IPC_MODE);
        if (semId < 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (lockWasBorn(semId)) return semId;
        fprintf(stderr, "AbsSystem: registry lock %d was never set up by its creator; made afresh\n",
                semId);
        semctl(semId, 0, IPC_RMID);
    }
    return -1;
}

int attachRegistry(AbsProcessState *s) {
    int semId = openRegistryLock();
    if (semId < 0) return -1;
    if (semLock(semId) != 0) return -1;

    int shmId = shmget(keyOf(ABS_REGISTRY_KEY), ABS_REGISTRY_SIZE, IPC_CREAT | ABS_IPC_MODE);
    if (shmId < 0 || absSegmentSize(shmId) < ABS_REGISTRY_SIZE) {
        semUnlock(semId);
        return -1;
    }
    void *p = shmat(shmId, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        semUnlock(semId);
        return -1;
    }
    AbsRegistry *reg = static_cast<AbsRegistry *>(p);
    if (reg->magic != ABS_REGISTRY_MAGIC) {
        memset(reg, 0, ABS_REGISTRY_SIZE);
        reg->magic = ABS_REGISTRY_MAGIC;
    }
    if (reg->shm[0].attachCount == 0 || reg->shmCount == 0) {
        reg->shm[0].id = shmId;
        absCopyName(reg->shm[0].name, "AbsSh");
        if (reg->shmCount == 0) reg->shmCount = 1;
        reg->shm[0].attachCount = 0;
    }
    reg->shm[0].attachCount++;
    if (reg->sem[0].attachCount == 0 || reg->semCount == 0) {
        if (reg->semCount == 0) reg->semCount = 1;
        reg->sem[0].attachCount = 0;
    }
    reg->sem[0].id = semId;
    absCopyName(reg->sem[0].name, "AbsSem");
    reg->sem[0].attachCount++;
    semUnlock(semId);

    s->registry = reg;
    s->registryShmId = shmId;
    s->registryLock = semId;
    return 0;
}

AbsProcessState *createState() {
    auto *s = static_cast<AbsProcessState *>(calloc(1, sizeof(AbsProcessState)));
    if (!s) {
        puts("$E-Abstraction memory problem");
        fflush(stdout);
        exit(0);
    }
    // calloc has left each mailbox slot with a null ring, which marks it as free. The ids start at
    // -1 because 0 is a valid System V id.
    s->version = ABS_VERSION;
    s->pid = getpid();
    s->registryLock = -1;
    s->registryShmId = -1;
    // A registry that vanished while we attached (removed by the last user
    // closing at that moment) is simply attached again.
    int rc = -1;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) rc = attachRegistry(s);
    if (rc != 0) {
        free(s);
        return nullptr;
    }
    // The creating call counts as the first user, even when it came through some other function
    // that merely needed the state.
    s->refCount = 1;
    return s;
}

// Returns the value found in the word, so a result equal to expected means the swap took place. On
// failure the builtin writes the current value into expected; on success it leaves it alone.
inline uint32_t atomicCas(uint32_t *word, uint32_t expected, uint32_t desired) {
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE,
                                __ATOMIC_RELAXED);
    return expected;
}

// A waiter looks at the holder after this long without getting the lock.
constexpr uint64_t kHolderCheckNs = 100000000u;

// Returns when woken, when *word no longer holds value, or after timeoutNs.
void futexWait(uint32_t *word, uint32_t value, uint64_t timeoutNs) {
    struct timespec limit = {static_cast<time_t>(timeoutNs / 1000000000u),
                             static_cast<long>(timeoutNs % 1000000000u)};
    syscall(SYS_futex, word, FUTEX_WAIT, value, &limit, nullptr, 0);
}

void futexWake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// A waiter that did not look at the word for this long (stopped, or
// starved of the processor) cannot vouch that it did not change hands
// meanwhile to a later process under the same pid.
constexpr uint64_t kWatchGapNs = 500000000u;

// Who holds a lock word and since when this waiter has seen them hold it:
// a holder is judged only after it was seen holding for a bounded time.
struct HolderWatch {
    uint32_t holder = 0;
    uint64_t since = 0;
    uint64_t last = 0;
    // True when holder has held the lock for a while and is gone.
    bool gone(uint32_t current) {
        uint64_t now = absBoottimeNs();
        if (current != holder) {
            holder = current;
            since = last = now;
            return false;
        }
        if (now - last > kWatchGapNs) {
            // Seen afresh: only a holder that is dead now is judged gone.
            since = last = now;
            return absHolderGone(static_cast<int32_t>(holder), since) == 1;
        }
        last = now;
        return now - since >= kHolderCheckNs &&
               absHolderGone(static_cast<int32_t>(holder), since) == 1;
    }
};

// The mutex word holds its owner's pid, with kMutexWaiters set once some
// process may sleep on it; 0 is free. With the owner in the word itself a
// waiter can take over, in one compare-and-swap, a mutex whose owner died
// holding it, and never one that changed hands meanwhile.
constexpr uint32_t kMutexWaiters = 0x80000000u;

void sharedMutexLock(AbsSharedMutex *m, int32_t index) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    if (atomicCas(&m->state, 0, self) != 0) {
        HolderWatch watch;
        for (;;) {
            uint32_t v = __atomic_load_n(&m->state, __ATOMIC_RELAXED);
            if (v == 0) {
                // Others may still sleep on it: keep the waiters bit.
                if (atomicCas(&m->state, 0, self | kMutexWaiters) == 0) break;
                continue;
            }
            const uint32_t owner = v & ~kMutexWaiters;
            if (watch.gone(owner)) {
                if (atomicCas(&m->state, v, self | kMutexWaiters) == v) {
                    fprintf(stderr, "AbsWaitMutex: mutex %d taken over from process %u, which "
                                    "ended holding it\n",
                            static_cast<int>(index), static_cast<unsigned>(owner));
                    break;
                }
                continue;
            }
            if (!(v & kMutexWaiters) && atomicCas(&m->state, v, v | kMutexWaiters) != v) continue;
            futexWait(&m->state, v | kMutexWaiters, kHolderCheckNs);
        }
    }
    __atomic_store_n(&m->ownerPid, static_cast<int32_t>(self), __ATOMIC_RELAXED);
}

void sharedMutexUnlock(AbsSharedMutex *m) {
    __atomic_store_n(&m->ownerPid, 0, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&m->state, 0u, __ATOMIC_RELEASE) & kMutexWaiters) futexWake(&m->state);
}

bool validMutex(AbsRegistry *reg, int32_t index) {
    return reg && index >= 0 && index < ABS_MAX_MUTEX && reg->mutexInUse[index] == 1;
}

bool validCritical(AbsRegistry *reg, int32_t index) {
    return reg && index >= 0 && index < ABS_MAX_CRITICAL;
}

}  // namespace

// ---------------------------------------------------------------- helpers

uint32_t absBoundedCount(uint32_t count, uint32_t max) { return count > max ? max : count; }

// The terminator must fit as well, so a name of exactly ABS_NAME_SIZE characters is refused, as is
// null.
int absNameFits(const char *name) { return name && strnlen(name, ABS_NAME_SIZE) < ABS_NAME_SIZE; }

// The whole field is zeroed first, so the name is terminated and no bytes of an earlier name
// remain behind it. A null name gives an empty field.
void absCopyName(char *field, const char *name) {
    memset(field, 0, ABS_NAME_SIZE);
    if (name) strncpy(field, name, ABS_NAME_SIZE - 1);
}

// Asks the kernel rather than the registry, which stores no sizes. 0 stands for a segment that
// does not exist or cannot be queried, and callers use it to recognise stale entries.
size_t absSegmentSize(int32_t id) {
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

AbsRegistry *absRegistry(void) {
    AbsProcessState *s = getSystemRef();
    return s ? s->registry : nullptr;
}

// Does not attach to the registry, unlike getSystemRef. It suits calls that make sense only on
// existing state, such as looking up a mailbox slot.
AbsProcessState *absStateIfAny(void) { return gState.load(std::memory_order_acquire); }

int absRegistryLock(void) {
    AbsProcessState *s = getSystemRef();
    if (!s) return -1;
    return semLock(s->registryLock);
}

int absRegistryTryLock(void) {
    AbsProcessState *s = gState.load(std::memory_order_acquire);
    if (!s) return -1;
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    return semop(s->registryLock, &op, 1) == 0 ? 0 : -1;
}

void absRegistryUnlock(void) {
    // Reads the pointer directly, so that an unlock never creates a state as a side effect.
    AbsProcessState *s = gState.load(std::memory_order_acquire);
    if (s) semUnlock(s->registryLock);
}

// ---------------------------------------------------------------- lifecycle

AbsProcessState *getSystemRef(void) {
    AbsProcessState *s = gState.load(std::memory_order_acquire);
    if (s) return s;
    std::lock_guard<std::mutex> guard(gCreateMutex);
    // Tested again under the mutex, because another thread may have created the state between the
    // first load and here.
    s = gState.load(std::memory_order_relaxed);
    if (s) return s;
    s = createState();
    if (!s) return nullptr;
    // The state is published before init_tick, which fetches it through gState and would return at
    // once if it were still null. Other threads can therefore use the state while the first caller
    // sits through the one-second calibration.
    gState.store(s, std::memory_order_release);
    init_tick();
    return s;
}

void AbsSystem(void) {
    {
        // The guard's scope ends before getSystemRef is called, since that function takes the same
        // non-recursive mutex. On the first use no increment is needed: the new state already
        // starts with a count of 1.
        std::lock_guard<std::mutex> guard(gCreateMutex);
        AbsProcessState *s = gState.load(std::memory_order_relaxed);
        if (s) {
            s->refCount++;
            return;
        }
    }
    getSystemRef();
}

void AbsSystemClose(void) {
    std::lock_guard<std::mutex> guard(gCreateMutex);
    AbsProcessState *s = gState.load(std::memory_order_relaxed);
    if (!s) {
        puts("Abs close with NULL ptr");
        fflush(stdout);
        return;
    }
    // Each AbsSystem call needs its own close; only the one that brings the count to 0 tears
    // anything down.
    if (--s->refCount > 0) return;

    // Timers and mailboxes go first, while the registry is still mapped and gState still set, so
    // code that asks for the state gets this one and does not wait for gCreateMutex, held here.
    absTimerShutdown(s);
    absMailboxShutdown(s);

    AbsRegistry *reg = s->registry;
    bool removeAll = false;
    // If the lock cannot be taken, the counts stay as they are and removeAll remains false, so the
    // shared objects are left in place for other processes.
    if (semLock(s->registryLock) == 0) {
        if (reg->sem[0].attachCount > 0) reg->sem[0].attachCount--;
        if (reg->shm[0].attachCount > 0) reg->shm[0].attachCount--;
        removeAll = reg->shm[0].attachCount == 0;
        if (removeAll) {
            reg->sem[0].attachCount = 0;
            reg->magic = 0;  // a segment left behind is wiped by its next user
        }
        semUnlock(s->registryLock);
    }
    // From here on the registry may not be read. The ids needed for removal come from the
    // process's own state, and the outcome of the count is already in removeAll.
    shmdt(reg);
    if (removeAll) {
        if (shmctl(s->registryShmId, IPC_RMID, nullptr) != 0) puts("Error in shmctl");
        semctl(s->registryLock, 0, IPC_RMID);
    }
    gState.store(nullptr, std::memory_order_release);
    free(s);
}

uint32_t AbsGetVersion(void) {
    AbsProcessState *s = getSystemRef();
    return s ? s->version : ABS_VERSION;
}

void init_tick(void) {
    AbsProcessState *s = gState.load(std::memory_order_acquire);
    if (!s) return;
    // A nonzero rate during the calibration keeps get_tick in another thread from starting a
    // second one.
    s->tickRate = 1;
    // The board has no tick counter: it reads as 0, so the calibration
    // spends one second and ends with a rate of 0.
    const uint64_t ticksBefore = 0;
    uint64_t start = AbsGetTime();
    while (AbsGetTime() - start < 1000000u) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    const uint64_t ticksAfter = 0;
    s->tickRate = (ticksAfter - ticksBefore) / 1000000u;
}

void get_tick(void) {
    AbsProcessState *s = getSystemRef();
    if (s && s->tickRate == 0) init_tick();
}

void AbsInfo(void) {
    AbsProcessState *s = getSystemRef();
    if (!s) return;
    AbsRegistry *reg = s->registry;
    // The lock is held for the whole listing, so entries cannot shift between reading the count
    // and printing them.
    if (absRegistryLock() != 0) return;
    // The major number is in the upper 16 bits and the minor in the lower: 0x00020001 prints as
    // 2.1.
    printf("Abstraction version %u.%u\n", s->version >> 16, s->version & 0xFFFFu);
    printf("Attached count %u\n", reg->shm[0].attachCount);
    uint32_t n = absBoundedCount(reg->shmCount, ABS_MAX_SHM);
    printf("Shared memory %u\n", n);
    for (uint32_t i = 0; i < n; ++i)
        printf("Name: %.63s Attached: %u Id: %x\n", reg->shm[i].name, reg->shm[i].attachCount,
               static_cast<unsigned>(reg->shm[i].id));
    printf("Timers %u\n", reg->timerCount);
    // Timers are listed by their inUse flag over the whole table, as used entries need not be
    // adjacent; the other tables are dense and are walked up to their count.
    for (uint32_t i = 0; i < ABS_MAX_TIMER; ++i)
        if (reg->timers[i].inUse)
            printf("Name: %.63s SigNum %d\n", reg->timers[i].name, reg->timers[i].signalNumber);
    n = absBoundedCount(reg->semCount, ABS_MAX_SEM);
    printf("Semaphores %u\n", n);
    for (uint32_t i = 0; i < n; ++i)
        printf("Name: %.63s Attached %d Id: %x\n", reg->sem[i].name,
               static_cast<int>(reg->sem[i].attachCount), static_cast<unsigned>(reg->sem[i].id));
    n = absBoundedCount(reg->mutexCount, ABS_MAX_MUTEX);
    printf("Mutex %u\n", n);
    for (uint32_t i = 0; i < n; ++i)
        printf("Name: %.63s Attached %d Id: %x\n", reg->mutex[i].name,
               static_cast<int>(reg->mutex[i].attachCount),
               static_cast<unsigned>(reg->mutex[i].id));
    printf("Critical %u\n", absBoundedCount(reg->criticalCount, ABS_MAX_CRITICAL));
    absRegistryUnlock();
}

// ---------------------------------------------------------------- shared memory

// Entry of a live segment named name that has at least minSize bytes.
static int findLiveSegment(AbsRegistry *reg, const char *name, size_t minSize) {
    uint32_t n = absBoundedCount(reg->shmCount, ABS_MAX_SHM);
    for (uint32_t i = 0; i < n; ++i) {
        if (strncmp(reg->shm[i].name, name, ABS_NAME_SIZE) != 0) continue;
        // A registered segment may have been removed by other means. It then reports size 0 and is
        // passed over, even when minSize is 0.
        size_t real = absSegmentSize(reg->shm[i].id);
        if (real > 0 && real >= minSize) return static_cast<int>(i);
    }
    return -1;
}

// Attaches to a live segment of this name that is large enough, or creates one, and returns its id
// with one attach counted. Nothing is mapped; that is left to AbsGetSharedMemoryPointer. A size of
// 0 can find a segment but does not create one.
int32_t AbsCreateSharedMemory(const char *name, uint32_t size) {
    if (!name) return 0;
    AbsRegistry *reg = absRegistry();
    if (!reg || !absNameFits(name)) return -1;
    puts("AbsAttachSharedMemory 1");
    if (absRegistryLock() != 0) return -1;
    puts("AbsAttachSharedMemory 2");
    int32_t id = -1;
    int found = findLiveSegment(reg, name, size);
    if (found >= 0) {
        reg->shm[found].attachCount++;
        id = reg->shm[found].id;
    } else if (size > 0) {
        // An entry whose segment was removed behind the registry's back is
        // dropped; a live one that is too small is refused.
        int stale = findName(reg->shm, absBoundedCount(reg->shmCount, ABS_MAX_SHM), name);
        // Testing for > 0 spares entry 0, the registry itself. The count is read again afterwards
        // because the removal has lowered it, and the new entry must go directly behind the last
        // one.
        if (stale > 0 && absSegmentSize(reg->shm[stale].id) == 0)
            removeEntry(reg->shm, &reg->shmCount, ABS_MAX_SHM, stale), stale = -1;
        uint32_t n = absBoundedCount(reg->shmCount, ABS_MAX_SHM);
        if (stale < 0 && n < ABS_MAX_SHM) {
            id = createAtFreeKey(reg, ABS_SHM_KEY_BASE, [size](key_t key) {
                return shmget(key, size, IPC_CREAT | IPC_EXCL | ABS_IPC_MODE);
            });
            if (id >= 0) appendEntry(reg->shm, &reg->shmCount, n, id, name, 1);
        }
    }
    absRegistryUnlock();
    return id;
}

int32_t AbsAttachSharedMemory(const char *name) {
    AbsRegistry *reg = absRegistry();
    if (!reg || !absNameFits(name)) return -1;
    puts("AbsAttachSharedMemory 1");
    if (absRegistryLock() != 0) return -1;
    puts("AbsAttachSharedMemory 2");
    int32_t id = -1;
    int found = findLiveSegment(reg, name, 0);
    if (found >= 0) {
        reg->shm[found].attachCount++;
        id = reg->shm[found].id;
    }
    absRegistryUnlock();
    return id;
}

void *AbsConnectSharedMemory(const char *name, uint32_t size) {
    if (!name) return nullptr;
    int32_t id = AbsAttachSharedMemory(name);
    // The attach has already been counted, so a refusal has to give it back through
    // AbsDeleteSharedMemory. If no segment was found, creation follows; should another process
    // have created it in between, that call simply attaches.
    if (id >= 0 && absSegmentSize(id) < size) {
        // Registered, but smaller than the caller is going to use.
        AbsDeleteSharedMemory(id);
        return nullptr;
    }
    if (id < 0) id = AbsCreateSharedMemory(name, size);
    if (id < 0) return nullptr;
    return AbsGetSharedMemoryPointer(id);
}

// Each call makes a new mapping that the caller must release with shmdt. The attach count in the
// registry is not affected.
void *AbsGetSharedMemoryPointer(int32_t id) {
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void *>(-1) ? nullptr : p;
}

void *AbsSetSharedMemoryPointer(int32_t id, void *address) {
    if (id < 0) return nullptr;
    // SHM_RND rounds the address down to a multiple of SHMLBA instead of failing on an unaligned
    // one. A null address lets the kernel choose.
    void *p = shmat(id, address, SHM_RND);
    return p == reinterpret_cast<void *>(-1) ? nullptr : p;
}

int32_t AbsDeleteSharedMemory(int32_t id) {
    AbsRegistry *reg = absRegistry();
    if (!reg || absRegistryLock() != 0) return 0;
    // IPC_RMID follows only when the last counted attach is dropped. Linux keeps the memory until
    // the last mapping is gone, so a process that still has it mapped can go on using it.
    int i = findId(reg->shm, absBoundedCount(reg->shmCount, ABS_MAX_SHM), id);
    // Entry 0 is the registry itself: only AbsSystemClose removes it.
    if (i > 0 && dropAttach(reg->shm, &reg->shmCount, ABS_MAX_SHM, i) &&
        shmctl(id, IPC_RMID, nullptr) != 0)
        puts("Error in shmctl");
    absRegistryUnlock();
    return 0;
}

// ---------------------------------------------------------------- semaphores

int32_t AbsCreateSemaphore(int32_t initial, int32_t create, const char *name) {
    AbsRegistry *reg = absRegistry();
    if (!reg || !absNameFits(name)) return -1;
    if (absRegistryLock() != 0) return -1;
    int32_t id = -1;
    uint32_t n = absBoundedCount(reg->semCount, ABS_MAX_SEM);
    int found = findName(reg->sem, n, name);
    // An existing semaphore keeps its value: initial matters only on creation. With create at 0 an
    // unknown name gives -1, which is how AbsOpenSemaphore works.
    if (found >= 0) {
        reg->sem[found].attachCount++;
        id = reg->sem[found].id;
    } else if (create && n < ABS_MAX_SEM) {
        id = createAtFreeKey(reg, ABS_SEM_KEY_BASE, [](key_t key) {
            return semget(key, 1, IPC_CREAT | IPC_EXCL | ABS_IPC_MODE);
        });
        if (id >= 0) {
            SemArg arg;
            // The value is set before the entry is added, all under the registry lock, so no other
            // process can find the semaphore by name without its starting value.
            arg.val = initial < 0 ? 0 : initial;
            semctl(id, 0, SETVAL, arg);
            appendEntry(reg->sem, &reg->semCount, n, id, name, 1);
        }
    }
    absRegistryUnlock();
    return id;
}

int32_t AbsOpenSemaphore(const char *name) { return AbsCreateSemaphore(0, 0, name); }

int32_t AbsWaitSemaphore(int32_t id, uint32_t timeoutMs) {
    if (id < 0) return -1;
    // A timeout of 0 means wait without limit. SEM_UNDO is left out, unlike in semLock: the count
    // is passed from one process to another, and undoing it at exit would bring back signals
    // already consumed.
    if (timeoutMs == 0) {
        struct sembuf op = {0, -1, 0};
        for (;;) {
            if (semop(id, &op, 1) == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }
    uint64_t start = AbsGetTime();
    for (;;) {
        // With a timeout the semaphore is polled, and the pause comes before each attempt, so even
        // an available one costs a short delay. At least one attempt is made before ABS_TIMEOUT.
        // Times are compared in microseconds: 5 ms is 5000.
        AbsMsleep(1);
        struct sembuf op = {0, -1, IPC_NOWAIT};
        if (semop(id, &op, 1) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (AbsGetTime() - start >= static_cast<uint64_t>(timeoutMs) * 1000u) return ABS_TIMEOUT;
    }
}

int32_t AbsReleaseSemaphore(int32_t id, int32_t count, int32_t *previous) {
    if (previous) *previous = 0;
    // The operation field is a signed short. A count of 40000 would turn into -25536 and make the
    // call wait instead of release.
    if (id < 0 || count <= 0 || count > 32767) {
        errno = EINVAL;
        return -1;
    }
    struct sembuf op = {0, static_cast<short>(count), 0};
    return semop(id, &op, 1);
}

int32_t AbsDeleteSemaphore(int32_t id) {
    AbsRegistry *reg = absRegistry();
    if (!reg || absRegistryLock() != 0) return 0;
    int i = findId(reg->sem, absBoundedCount(reg->semCount, ABS_MAX_SEM), id);
    if (i == 0) {
        // "AbsSem" stays for the registry's lifetime; AbsSystemClose removes it.
        if (reg->sem[0].attachCount > 1) reg->sem[0].attachCount--;
    } else if (i > 0 && dropAttach(reg->sem, &reg->semCount, ABS_MAX_SEM, i)) {
        // Removal wakes processes blocked on the semaphore with an error, which AbsWaitSemaphore
        // returns as -1.
        semctl(id, 0, IPC_RMID);
    }
    absRegistryUnlock();
    return 0;
}

int32_t AbsCreateEvent(int32_t, int32_t initiallySet, const char *name) {
    int32_t id = AbsCreateSemaphore(0, 1, name);
    // An event is a semaphore, so sets add up: two sets let two waits through, and each successful
    // wait uses one.
    if (id >= 0 && initiallySet) AbsReleaseSemaphore(id, 1, nullptr);
    return id;
}

int32_t AbsSetEvent(int32_t event) { return AbsReleaseSemaphore(event, 1, nullptr); }
int32_t AbsWaitEvent(int32_t event, uint32_t timeoutMs) { return AbsWaitSemaphore(event, timeoutMs); }
int32_t AbsDeleteEvent(int32_t event) { return AbsDeleteSemaphore(event); }
int32_t AbsResetEvent(int32_t) { return 0; }

// ---------------------------------------------------------------- mutexes

int32_t AbsCreateMutex(int32_t, const char *name) {
    AbsRegistry *reg = absRegistry();
    if (!reg || (name && !absNameFits(name))) return -1;
    if (absRegistryLock() != 0) return -1;
    int32_t result = -1;
    uint32_t n = absBoundedCount(reg->mutexCount, ABS_MAX_MUTEX);
    // Without a name there is nothing to look up, so each such call gets a mutex of its own,
    // reachable by others only through the returned index.
    int found = name ? findName(reg->mutex, n, name) : -1;
    // The stored id comes from shared memory and is used as an index into the mutex objects, so
    // its range is checked before it is handed out.
    if (found >= 0 && reg->mutex[found].id >= 0 && reg->mutex[found].id < ABS_MAX_MUTEX) {
        reg->mutex[found].attachCount++;
        result = reg->mutex[found].id;
    } else if (n < ABS_MAX_MUTEX) {
        int32_t slot = firstFree(reg->mutexInUse, ABS_MAX_MUTEX);
        if (slot >= 0) {
            reg->mutexInUse[slot] = 1;
            appendEntry(reg->mutex, &reg->mutexCount, n, slot, name, 1);
            // All zero is the unlocked state, so a reused slot starts free whatever its last user
            // left.
            memset(&reg->mutexes[slot], 0, sizeof(AbsSharedMutex));
            result = slot;
        }
    }
    absRegistryUnlock();
    return result;
}

int32_t AbsWaitMutex(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validMutex(reg, index)) return -1;
    sharedMutexLock(&reg->mutexes[index], index);
    return 1;
}

int32_t AbsReleaseMutex(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validMutex(reg, index)) return -1;
    sharedMutexUnlock(&reg->mutexes[index]);
    return 1;
}

int32_t AbsDeleteMutex(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!reg || index < 0 || index >= ABS_MAX_MUTEX || absRegistryLock() != 0) return 0;
    int32_t result = 0;
    // The handle is a slot number, while the entry may sit at another index after earlier
    // removals, so it is searched by id.
    int i = findId(reg->mutex, absBoundedCount(reg->mutexCount, ABS_MAX_MUTEX), index);
    if (i >= 0) {
        if (dropAttach(reg->mutex, &reg->mutexCount, ABS_MAX_MUTEX, i)) {
            memset(&reg->mutexes[index], 0, sizeof(AbsSharedMutex));
            reg->mutexInUse[index] = 0;
        }
        result = 1;
    }
    absRegistryUnlock();
    return result;
}

// ---------------------------------------------------------------- critical sections

int32_t AbsCreateCritical(const char *name) {
    AbsRegistry *reg = absRegistry();
    if (!reg || (name && !absNameFits(name))) return -1;
    if (absRegistryLock() != 0) return -1;
    int32_t result = -1;
    uint32_t n = absBoundedCount(reg->criticalCount, ABS_MAX_CRITICAL);
    int found = (name && name[0]) ? findName(reg->critical, n, name) : -1;
    // Opening an existing section counts no attach. Entries are added with a count of 0, and
    // AbsDeleteCritical removes the section at once, however many processes have opened it.
    if (found >= 0 && validCritical(reg, reg->critical[found].id)) {
        result = reg->critical[found].id;
    } else if (n < ABS_MAX_CRITICAL) {
        int32_t slot = firstFree(reg->criticalInUse, ABS_MAX_CRITICAL);
        if (slot >= 0) {
            reg->criticalInUse[slot] = 1;
            appendEntry(reg->critical, &reg->criticalCount, n, slot, name, 0);
            __atomic_store_n(&reg->spinlocks[slot], 0u, __ATOMIC_RELEASE);
            result = slot;
        }
    }
    absRegistryUnlock();
    return result;
}

// A critical section's word holds the pid of the process inside, so one
// left held by a process that died is taken over instead of spinning for
// ever. Waiters look at the holder after a bounded time (see HolderWatch).
int32_t AbsEnterCritical(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validCritical(reg, index)) return -1;
    uint32_t *word = &reg->spinlocks[index];
    const uint32_t self = static_cast<uint32_t>(getpid());
    HolderWatch watch;
    for (unsigned attempt = 0;; ++attempt) {
        uint32_t v = atomicCas(word, 0, self);
        if (v == 0) return 1;
        if ((attempt & 63) == 63 && watch.gone(v) && atomicCas(word, v, self) == v) {
            fprintf(stderr, "AbsEnterCritical: critical section %d taken over from process %u, "
                            "which ended inside it\n",
                    static_cast<int>(index), static_cast<unsigned>(v));
            return 1;
        }
        struct timespec us = {0, 1000};
        nanosleep(&us, nullptr);
    }
}

int32_t AbsTryEnterCritical(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validCritical(reg, index)) return 0;
    uint32_t *word = &reg->spinlocks[index];
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint32_t v = atomicCas(word, 0, self);
    if (v == 0) return 1;
    // Without a wait there is no moment to judge a reused pid by, and a
    // poll must stay cheap: only a holder whose pid is free is taken over.
    if (v != self && kill(static_cast<pid_t>(v), 0) != 0 && errno == ESRCH &&
        atomicCas(word, v, self) == v)
        return 1;
    return 0;
}

int32_t AbsLeaveCritical(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validCritical(reg, index)) return -1;
    // The release store pairs with the acquire exchange on entry, so writes made inside the
    // section are visible to the next one in.
    __atomic_store_n(&reg->spinlocks[index], 0u, __ATOMIC_RELEASE);
    return 1;
}

int32_t AbsDeleteCritical(int32_t index) {
    AbsRegistry *reg = absRegistry();
    if (!validCritical(reg, index) || absRegistryLock() != 0) return -1;
    int32_t result = -1;
    int i = findId(reg->critical, absBoundedCount(reg->criticalCount, ABS_MAX_CRITICAL), index);
    if (i >= 0) {
        removeEntry(reg->critical, &reg->criticalCount, ABS_MAX_CRITICAL, i);
        __atomic_store_n(&reg->spinlocks[index], 0u, __ATOMIC_RELEASE);
        reg->criticalInUse[index] = 0;
        result = 0;
    }
    absRegistryUnlock();
    return result;
}

// ---------------------------------------------------------------- locks

int32_t AbsCreateLock(const char *name) { return AbsCreateSharedMemory(name, 4); }
void *AbsSetLock(int32_t lock) { return AbsGetSharedMemoryPointer(lock); }
void *AbsResetLock(int32_t lock) { return AbsGetSharedMemoryPointer(lock); }

int32_t AbsTryLock(int32_t lock) {
    void *p = AbsGetSharedMemoryPointer(lock);
    if (!p) return 0;
    // The mapping served only to test that the segment can be reached. Dropping it at once keeps
    // repeated calls from piling up mappings.
    shmdt(p);
    return 1;
}

// A lock is a named 4-byte shared segment, so it is counted like one and disappears with its last
// attach.
int32_t AbsDeleteLock(int32_t lock) { return AbsDeleteSharedMemory(lock); }
int32_t CompareExchange(volatile int32_t *, int32_t, int32_t) { return 0; }
