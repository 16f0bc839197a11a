// Mailboxes: rings of fixed-size messages in shared memory.
//
// Any number of processes may send into one mailbox: senders serialise on a
// one-byte lock kept in the ring's trailing reserved bytes (a byte is always
// aligned, whatever the message size; one left held by a writer that died
// is taken over, see lockWriters), publish a message by a release store
// of writeIndex, and the single reader takes it after an acquire load. The
// geometry is read from the ring once, checked against the segment's real
// size, and kept in the slot; indexes read back are masked to the ring.
#include "AbsMailbox.h"

#include "AbsProcessIdentity.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

static_assert(sizeof(AbsMailboxRing) == ABS_MAILBOX_HEADER_SIZE, "ring header");
static_assert(offsetof(AbsMailboxRing, capacity) == 8, "ring capacity");
static_assert(offsetof(AbsMailboxRing, messageSize) == 12, "ring message size");

namespace {

std::mutex gSlotMutex;  // creation and deletion of this process's slots

AbsMailboxSlot *slotOf(int32_t mailbox) {
    AbsProcessState *s = absStateIfAny();
    if (!s || mailbox < 0 || mailbox >= ABS_MAX_MAILBOX) return nullptr;
    AbsMailboxSlot *slot = &s->mailboxSlots[mailbox];
    return slot->ring ? slot : nullptr;
}

// The writers' lock is the first byte of the ring's trailer: 0 free, any
// other value held. A free lock is taken by changing 0 to 1 (never by an
// exchange, which would write over a takeover under way); a takeover
// changes the value it judged to the next one (1..255, skipping 0), so of
// several waiters that judged the same dead holder exactly one wins, even
// when an earlier taker died mid-way. The next three bytes name the
// holder (its pid, 24 bits little-endian, written right after the lock is
// taken and cleared right before it is given back). Only bytes are used:
// the trailer is not aligned for anything wider when messages have odd
// sizes.
//
// A writer holds the lock for one copy of one message. A waiter that sees
// the same holder for a while checks whether it still lives: a holder that
// died inside a send (or whose pid now belongs to a process started after
// the waiter saw it) loses the lock; a holder that is merely slow or stopped
// keeps it however long it takes. A lock held with no holder named (a
// holder stopped between its two steps, or bytes written over in shared
// memory) is taken over after a longer wait. Waiters sleep between
// attempts once the first spins fail, so a preempted holder of lower
// priority gets to run.
constexpr uint64_t kHolderCheckNs = 100000000u;
constexpr uint64_t kNamelessHolderNs = 2000000000u;

uint32_t holderOf(const uint8_t *lock) {
    return static_cast<uint32_t>(__atomic_load_n(lock + 1, __ATOMIC_ACQUIRE)) |
           static_cast<uint32_t>(__atomic_load_n(lock + 2, __ATOMIC_ACQUIRE)) << 8 |
           static_cast<uint32_t>(__atomic_load_n(lock + 3, __ATOMIC_ACQUIRE)) << 16;
}

void nameHolder(uint8_t *lock, uint32_t pid) {
    __atomic_store_n(lock + 1, static_cast<uint8_t>(pid), __ATOMIC_RELEASE);
    __atomic_store_n(lock + 2, static_cast<uint8_t>(pid >> 8), __ATOMIC_RELEASE);
    __atomic_store_n(lock + 3, static_cast<uint8_t>(pid >> 16), __ATOMIC_RELEASE);
}

bool casByte(uint8_t *byte, uint8_t expected, uint8_t desired) {
    return __atomic_compare_exchange_n(byte, &expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// True when the lock, held by holder (seen since the given time), can be
// taken from it; the caller then owns the lock.
bool takeOver(uint8_t *lock, uint32_t holder, uint64_t since, uint64_t now) {
    if (holder == 0 ? now - since < kNamelessHolderNs
                    : now - since < kHolderCheckNs ||
                          absHolderGone(static_cast<int32_t>(holder), since) != 1)
        return false;
    // One waiter wins the byte; it keeps the lock only if the holder it
    // judged is still the one named, i.e. the lock did not change hands.
    const uint8_t state = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    if (state == 0) return false;
    const uint8_t next = state == 255 ? 1 : static_cast<uint8_t>(state + 1);
    if (!casByte(lock, state, next)) return false;
    if (holderOf(lock) == holder) return true;
    casByte(lock, next, state);
    return false;
}

// This process's pid as the lock names it, asked of the kernel once per
// process (a send would otherwise make a system call just for it); a
// child made by fork asks again.
std::atomic<uint32_t> gSelfPid{0};
std::once_flag gForkHook;

void forgetPid() { gSelfPid.store(0, std::memory_order_relaxed); }

uint32_t selfPid() {
    uint32_t pid = gSelfPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    std::call_once(gForkHook, [] { pthread_atfork(nullptr, nullptr, forgetPid); });
    pid = static_cast<uint32_t>(getpid()) & 0xFFFFFFu;
    gSelfPid.store(pid, std::memory_order_relaxed);
    return pid;
}

void lockWriters(uint8_t *lock) {
    const uint32_t self = selfPid();
    if (casByte(lock, 0, 1)) {
        nameHolder(lock, self);
        return;
    }
    uint32_t seen = holderOf(lock);
    uint64_t since = absBoottimeNs();
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt < 64) {
            sched_yield();
        } else {
            struct timespec us = {0, 1000};
            nanosleep(&us, nullptr);
        }
        if (casByte(lock, 0, 1)) break;
        if ((attempt & 31) != 0) continue;
        const uint64_t now = absBoottimeNs();
        const uint32_t holder = holderOf(lock);
        if (holder != seen) {
            seen = holder;
            since = now;
            continue;
        }
        if (takeOver(lock, holder, since, now)) {
            // Named before anything else, so no other waiter judges the
            // dead holder again.
            nameHolder(lock, self);
            fprintf(stderr, "AbsSendMailbox: writer lock taken over from %s %u\n",
                    holder ? "process" : "unnamed holder", static_cast<unsigned>(holder));
            return;
        }
    }
    nameHolder(lock, self);
}

void unlockWriters(uint8_t *lock) {
    nameHolder(lock, 0);
    __atomic_store_n(lock, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
}

uint8_t *ringBase(void *segment) { return static_cast<uint8_t *>(segment); }

uint8_t *messageAt(void *segment, uint32_t k, uint32_t messageSize) {
    return ringBase(segment) + ABS_MAILBOX_HEADER_SIZE + static_cast<size_t>(k) * messageSize;
}

int freeSlot(AbsProcessState *s) {
    for (int i = 0; i < ABS_MAX_MAILBOX; ++i)
        if (!s->mailboxSlots[i].ring) return i;
    return -1;
}

bool validMailboxName(const char *name) {
    return name && strnlen(name, ABS_MAILBOX_NAME_MAX + 1) <= ABS_MAILBOX_NAME_MAX;
}

uint64_t ringBytes(uint32_t capacity, uint32_t messageSize) {
    return ABS_MAILBOX_HEADER_SIZE + static_cast<uint64_t>(capacity) * messageSize +
           ABS_MAILBOX_TRAILER_SIZE;
}

bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The semaphore counts the messages sent. The reader does not take a count
// for every message it takes: a message found in the ring is taken at once
// and its count is owed, and the owed counts are given back in one call
// when the ring runs dry (before the reader sleeps) or when many are owed
// (so the semaphore stays far from its largest value). The reader only
// ever takes back counts of messages it took, so a message in the ring
// always has its count on the semaphore, or on its way from its sender,
// when the reader goes to sleep. Per mailbox handle of this process (one
// reader per mailbox).
constexpr uint32_t kSettleEvery = 256;
std::atomic<uint32_t> gOwed[ABS_MAX_MAILBOX];

uint64_t monoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void settle(AbsMailboxSlot *slot, std::atomic<uint32_t> &owed) {
    uint32_t o = owed.load(std::memory_order_relaxed);
    if (o == 0) return;
    int v = semctl(slot->semId, 0, GETVAL);
    if (v <= 0) return;
    uint32_t k = o < static_cast<uint32_t>(v) ? o : static_cast<uint32_t>(v);
    if (k > 32767) k = 32767;
    struct sembuf op = {0, static_cast<short>(-static_cast<int>(k)), IPC_NOWAIT};
    while (semop(slot->semId, &op, 1) != 0) {
        if (errno != EINTR) return;
    }
    owed.fetch_sub(k, std::memory_order_relaxed);
}

// Takes one count, waiting for ever (timed false) or up to leftNs; true
// when a count was taken.
bool waitCount(int32_t semId, bool timed, uint64_t leftNs) {
    struct sembuf op = {0, -1, 0};
    const uint64_t start = monoNs();
    for (;;) {
        int r;
        if (!timed) {
            r = semop(semId, &op, 1);
        } else {
            const uint64_t spent = monoNs() - start;
            if (spent >= leftNs) return false;
            const uint64_t rest = leftNs - spent;
            struct timespec ts = {static_cast<time_t>(rest / 1000000000u),
                                  static_cast<long>(rest % 1000000000u)};
            r = semtimedop(semId, &op, 1, &ts);
        }
        if (r == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int absRingCheck(const void *segment, size_t segmentSize, uint32_t *capacity,
                 uint32_t *messageSize) {
    if (!segment || segmentSize < ringBytes(1, 1)) return -1;
    const auto *ring = static_cast<const AbsMailboxRing *>(segment);
    uint32_t c = __atomic_load_n(&ring->capacity, __ATOMIC_ACQUIRE);
    uint32_t m = __atomic_load_n(&ring->messageSize, __ATOMIC_ACQUIRE);
    // The header is outside input: a ring that does not fit its segment is
    // refused rather than followed.
    if (!powerOfTwo(c) || m == 0 || ringBytes(c, m) > segmentSize) return -1;
    if (capacity) *capacity = c;
    if (messageSize) *messageSize = m;
    return 0;
}

int absRingPut(void *segment, uint32_t capacity, uint32_t messageSize, const void *message) {
    auto *ring = static_cast<AbsMailboxRing *>(segment);
    const uint32_t mask = capacity - 1;
    uint8_t *lock = messageAt(segment, capacity, messageSize);  // the trailer's first byte
    lockWriters(lock);
    uint32_t w = __atomic_load_n(&ring->writeIndex, __ATOMIC_RELAXED) & mask;
    uint32_t r = __atomic_load_n(&ring->readIndex, __ATOMIC_ACQUIRE) & mask;
    if (((w + 1) & mask) == r) {
        unlockWriters(lock);
        return 0;
    }
    memcpy(messageAt(segment, w, messageSize), message, messageSize);
    __atomic_store_n(&ring->writeIndex, (w + 1) & mask, __ATOMIC_RELEASE);
    unlockWriters(lock);
    return 1;
}

void *absRingTake(void *segment, uint32_t capacity, uint32_t messageSize) {
    auto *ring = static_cast<AbsMailboxRing *>(segment);
    const uint32_t mask = capacity - 1;
    uint32_t r = __atomic_load_n(&ring->readIndex, __ATOMIC_RELAXED) & mask;
    uint32_t w = __atomic_load_n(&ring->writeIndex, __ATOMIC_ACQUIRE) & mask;
    if (w == r) return nullptr;
    void *message = messageAt(segment, r, messageSize);
    __atomic_store_n(&ring->readIndex, (r + 1) & mask, __ATOMIC_RELEASE);
    return message;
}

int absRingPending(const void *segment, uint32_t capacity) {
    const auto *ring = static_cast<const AbsMailboxRing *>(segment);
    const uint32_t mask = capacity - 1;
    uint32_t r = __atomic_load_n(&ring->readIndex, __ATOMIC_RELAXED) & mask;
    uint32_t w = __atomic_load_n(&ring->writeIndex, __ATOMIC_ACQUIRE) & mask;
    return w != r ? 1 : 0;
}

int32_t AbsCreateMailbox(const char *name, uint32_t messageSize, uint32_t count) {
    if (!validMailboxName(name) || messageSize == 0 || count == 0 || count > 0x80000000u)
        return -1;
    AbsProcessState *s = getSystemRef();
    if (!s) return -1;
    std::lock_guard<std::mutex> guard(gSlotMutex);
    if (s->mailboxCount >= ABS_MAX_MAILBOX) return -1;
    uint32_t capacity = 1;
    while (capacity < count) capacity <<= 1;
    uint64_t bytes = ringBytes(capacity, messageSize);
    if (bytes > 0xFFFFFFFFu) return -1;
    int index = freeSlot(s);
    if (index < 0) return -1;
    AbsMailboxSlot *slot = &s->mailboxSlots[index];

    const std::string base(name);
    int32_t shmId = AbsCreateSharedMemory((base + "SM").c_str(), static_cast<uint32_t>(bytes));
    if (shmId < 0) return -1;
    size_t real = absSegmentSize(shmId);
    void *p = real >= bytes ? AbsGetSharedMemoryPointer(shmId) : nullptr;
    if (!p) {
        AbsDeleteSharedMemory(shmId);
        return -1;
    }
    // A mailbox created over an existing segment starts empty.
    memset(p, 0, real);
    auto *ring = static_cast<AbsMailboxRing *>(p);
    ring->capacity = capacity;
    ring->messageSize = messageSize;
    int32_t semId = AbsCreateSemaphore(0, static_cast<int32_t>(capacity), (base + "SEM").c_str());
    if (semId < 0) {
        shmdt(p);
        AbsDeleteSharedMemory(shmId);
        return -1;
    }
    slot->slotIndex = index;
    gOwed[index].store(0, std::memory_order_relaxed);
    slot->semId = semId;
    slot->shmId = shmId;
    slot->capacity = capacity;
    slot->messageSize = messageSize;
    slot->segmentSize = real;
    slot->ring = ring;
    s->mailboxCount++;
    return index;
}

int32_t AbsConnectMailbox(const char *name) {
    if (!validMailboxName(name)) return -1;
    AbsProcessState *s = getSystemRef();
    if (!s) return -1;
    std::lock_guard<std::mutex> guard(gSlotMutex);
    if (s->mailboxCount >= ABS_MAX_MAILBOX) return -1;
    int index = freeSlot(s);
    if (index < 0) return -1;
    AbsMailboxSlot *slot = &s->mailboxSlots[index];

    const std::string base(name);
    int32_t shmId = AbsAttachSharedMemory((base + "SM").c_str());
    if (shmId < 0) return -1;
    size_t real = absSegmentSize(shmId);
    void *p = real >= ringBytes(1, 1) ? AbsGetSharedMemoryPointer(shmId) : nullptr;
    if (!p) {
        AbsDeleteSharedMemory(shmId);
        return -1;
    }
    uint32_t capacity = 0, messageSize = 0;
    if (absRingCheck(p, real, &capacity, &messageSize) != 0) {
        fprintf(stderr, "AbsConnectMailbox: ring %s does not fit its segment\n", name);
        shmdt(p);
        AbsDeleteSharedMemory(shmId);
        return -1;
    }
    int32_t semId = AbsOpenSemaphore((base + "SEM").c_str());
    if (semId < 0) {
        shmdt(p);
        AbsDeleteSharedMemory(shmId);
        return -1;
    }
    slot->slotIndex = s->mailboxCount;
    gOwed[index].store(0, std::memory_order_relaxed);
    slot->semId = semId;
    slot->shmId = shmId;
    slot->capacity = capacity;
    slot->messageSize = messageSize;
    slot->segmentSize = real;
    slot->ring = static_cast<AbsMailboxRing *>(p);
    s->mailboxCount++;
    return index;
}

int32_t AbsSendMailbox(int32_t mailbox, const void *message) {
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot || !message) return 0;
    if (!absRingPut(slot->ring, slot->capacity, slot->messageSize, message)) return 0;
    AbsReleaseSemaphore(slot->semId, 1, nullptr);
    return 1;
}

int32_t AbsReceiveMailbox(int32_t mailbox, uint32_t timeoutMs, void **messagePointer) {
    if (messagePointer) *messagePointer = nullptr;
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot || !messagePointer) return 0;
    std::atomic<uint32_t> &owed = gOwed[mailbox];
    // A message already there is taken at once, without a system call; its
    // count stays on the semaphore until the reader next runs dry.
    void *m = absRingTake(slot->ring, slot->capacity, slot->messageSize);
    if (m) {
        if (owed.fetch_add(1, std::memory_order_relaxed) + 1 >= kSettleEvery) settle(slot, owed);
        *messagePointer = m;
        return 1;
    }
    settle(slot, owed);
    const uint64_t start = monoNs();
    for (;;) {
        uint64_t leftNs = 0;
        if (timeoutMs != 0) {
            const uint64_t spent = monoNs() - start;
            const uint64_t limit = static_cast<uint64_t>(timeoutMs) * 1000000u;
            leftNs = spent < limit ? limit - spent : 0;
        }
        const bool counted = timeoutMs == 0 || leftNs > 0 ? waitCount(slot->semId, timeoutMs != 0, leftNs)
                                                          : false;
        m = absRingTake(slot->ring, slot->capacity, slot->messageSize);
        if (m) {
            // Without a count (timed out, or the semaphore gone) the
            // message is owed like one taken at once.
            if (!counted) owed.fetch_add(1, std::memory_order_relaxed);
            *messagePointer = m;
            return 1;
        }
        if (!counted) return 0;
        // The count taken was that of a message taken before: it is paid.
        uint32_t o = owed.load(std::memory_order_relaxed);
        while (o > 0 && !owed.compare_exchange_weak(o, o - 1, std::memory_order_relaxed)) {
        }
    }
}

int32_t AbsNewMessageMailbox(int32_t mailbox) {
    AbsMailboxSlot *slot = slotOf(mailbox);
    return slot ? absRingPending(slot->ring, slot->capacity) : 0;
}

int32_t AbsDeleteMailbox(int32_t mailbox) {
    std::lock_guard<std::mutex> guard(gSlotMutex);
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot) return -1;
    AbsProcessState *s = absStateIfAny();
    // Counts owed go back first: another process may keep the semaphore.
    settle(slot, gOwed[mailbox]);
    gOwed[mailbox].store(0, std::memory_order_relaxed);
    AbsDeleteSemaphore(slot->semId);
    shmdt(slot->ring);
    AbsDeleteSharedMemory(slot->shmId);
    memset(slot, 0, sizeof(*slot));
    if (s->mailboxCount > 0) s->mailboxCount--;
    return 0;
}

void absMailboxShutdown(AbsProcessState *s) {
    std::lock_guard<std::mutex> guard(gSlotMutex);
    for (int i = 0; i < ABS_MAX_MAILBOX; ++i) {
        if (s->mailboxSlots[i].ring) {
            settle(&s->mailboxSlots[i], gOwed[i]);
            shmdt(s->mailboxSlots[i].ring);
        }
        memset(&s->mailboxSlots[i], 0, sizeof(AbsMailboxSlot));
        gOwed[i].store(0, std::memory_order_relaxed);
    }
    s->mailboxCount = 0;
}
