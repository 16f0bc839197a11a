// Mailboxes: rings of fixed-size messages in shared memory.
//
// Any number of processes may send into one mailbox: senders serialise on a
// one-byte lock kept in the ring's trailing reserved bytes (a byte is always
// aligned, whatever the message size), publish a message by a release store
// of writeIndex, and the single reader takes it after an acquire load. The
// geometry is read from the ring once, checked against the segment's real
// size, and kept in the slot; indexes read back are masked to the ring.
#include "AbsMailbox.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>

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

uint8_t *slotBase(AbsMailboxSlot *slot) { return reinterpret_cast<uint8_t *>(slot->ring); }

uint8_t *writerLock(AbsMailboxSlot *slot) {
    return slotBase(slot) + ABS_MAILBOX_HEADER_SIZE +
           static_cast<size_t>(slot->capacity) * slot->messageSize;
}

void lockWriters(uint8_t *lock) {
    while (__atomic_test_and_set(lock, __ATOMIC_ACQUIRE)) sched_yield();
}

void unlockWriters(uint8_t *lock) { __atomic_clear(lock, __ATOMIC_RELEASE); }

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
    auto *ring = static_cast<AbsMailboxRing *>(p);
    uint32_t capacity = __atomic_load_n(&ring->capacity, __ATOMIC_ACQUIRE);
    uint32_t messageSize = __atomic_load_n(&ring->messageSize, __ATOMIC_ACQUIRE);
    // The header is outside input: a ring that does not fit its segment is
    // refused rather than followed.
    if (!powerOfTwo(capacity) || messageSize == 0 || ringBytes(capacity, messageSize) > real) {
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
    slot->ring = ring;
    s->mailboxCount++;
    return index;
}

int32_t AbsSendMailbox(int32_t mailbox, const void *message) {
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot || !message) return 0;
    AbsMailboxRing *ring = slot->ring;
    const uint32_t mask = slot->capacity - 1;
    uint8_t *lock = writerLock(slot);
    lockWriters(lock);
    uint32_t w = __atomic_load_n(&ring->writeIndex, __ATOMIC_RELAXED) & mask;
    uint32_t r = __atomic_load_n(&ring->readIndex, __ATOMIC_ACQUIRE) & mask;
    if (((w + 1) & mask) == r) {
        unlockWriters(lock);
        return 0;
    }
    memcpy(slotBase(slot) + ABS_MAILBOX_HEADER_SIZE + static_cast<size_t>(w) * slot->messageSize,
           message, slot->messageSize);
    __atomic_store_n(&ring->writeIndex, (w + 1) & mask, __ATOMIC_RELEASE);
    unlockWriters(lock);
    AbsReleaseSemaphore(slot->semId, 1, nullptr);
    return 1;
}

int32_t AbsReceiveMailbox(int32_t mailbox, uint32_t timeoutMs, void **messagePointer) {
    if (messagePointer) *messagePointer = nullptr;
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot || !messagePointer) return 0;
    AbsWaitSemaphore(slot->semId, timeoutMs);
    AbsMailboxRing *ring = slot->ring;
    const uint32_t mask = slot->capacity - 1;
    uint32_t r = __atomic_load_n(&ring->readIndex, __ATOMIC_RELAXED) & mask;
    uint32_t w = __atomic_load_n(&ring->writeIndex, __ATOMIC_ACQUIRE) & mask;
    if (w == r) return 0;
    *messagePointer =
        slotBase(slot) + ABS_MAILBOX_HEADER_SIZE + static_cast<size_t>(r) * slot->messageSize;
    __atomic_store_n(&ring->readIndex, (r + 1) & mask, __ATOMIC_RELEASE);
    return 1;
}

int32_t AbsNewMessageMailbox(int32_t mailbox) {
    AbsMailboxSlot *slot = slotOf(mailbox);
    if (!slot) return 0;
    const uint32_t mask = slot->capacity - 1;
    uint32_t r = __atomic_load_n(&slot->ring->readIndex, __ATOMIC_RELAXED) & mask;
    uint32_t w = __atomic_load_n(&slot->ring->writeIndex, __ATOMIC_ACQUIRE) & mask;
    return w != r ? 1 : 0;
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
