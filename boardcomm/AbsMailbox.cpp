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
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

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

// The writers' lock is the first byte of the ring's trailer: 0 free,
// 1 held, 2 held and being taken over. The next three bytes name the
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
    if (!casByte(lock, 1, 2)) return false;
    if (holderOf(lock) == holder) {
        fprintf(stderr, "AbsSendMailbox: writer lock taken over from %s %u\n",
                holder ? "process" : "unnamed holder", static_cast<unsigned>(holder));
        return true;
    }
    casByte(lock, 2, 1);
    return false;
}

void lockWriters(uint8_t *lock) {
    const uint32_t self = static_cast<uint32_t>(getpid()) & 0xFFFFFFu;
    if (__atomic_exchange_n(lock, static_cast<uint8_t>(1), __ATOMIC_ACQUIRE) == 0) {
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
        if (__atomic_exchange_n(lock, static_cast<uint8_t>(1), __ATOMIC_ACQUIRE) == 0) break;
        if ((attempt & 31) != 0) continue;
        const uint64_t now = absBoottimeNs();
        const uint32_t holder = holderOf(lock);
        if (holder != seen) {
            seen = holder;
            since = now;
            continue;
        }
        if (takeOver(lock, holder, since, now)) break;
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
    AbsWaitSemaphore(slot->semId, timeoutMs);
    *messagePointer = absRingTake(slot->ring, slot->capacity, slot->messageSize);
    return *messagePointer ? 1 : 0;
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
        if (s->mailboxSlots[i].ring) shmdt(s->mailboxSlots[i].ring);
        memset(&s->mailboxSlots[i], 0, sizeof(AbsMailboxSlot));
    }
    s->mailboxCount = 0;
}
