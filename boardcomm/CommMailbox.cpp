// Non-waiting take from a mailbox of this process.
#include "CommMailbox.h"

#include "AbsMailbox.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

const AbsMailboxSlot *openSlot(int32_t mailbox) {
    AbsProcessState *s = absStateIfAny();
    if (!s || mailbox < 0 || mailbox >= ABS_MAX_MAILBOX) return nullptr;
    const AbsMailboxSlot *slot = &s->mailboxSlots[mailbox];
    return slot->ring ? slot : nullptr;
}

}  // namespace

int commMailboxWait(int32_t mailbox, uint32_t timeoutMs) {
    const AbsMailboxSlot *slot = openSlot(mailbox);
    if (!slot) return 0;
    if (absRingPending(slot->ring, slot->capacity)) return 1;
    // A sender counts each message on the semaphore: waiting for a unit
    // wakes on the next message; the unit goes back for the take.
    struct sembuf take = {0, -1, 0};
    struct timespec limit = {static_cast<time_t>(timeoutMs / 1000),
                             static_cast<long>(timeoutMs % 1000) * 1000000L};
    if (semtimedop(slot->semId, &take, 1, &limit) != 0) return absRingPending(slot->ring, slot->capacity);
    if (!absRingPending(slot->ring, slot->capacity)) {
        // A unit without a message: a take overtook its sender's count.
        // Keeping it brings the count back in step (and the next wait sleeps).
        return 0;
    }
    struct sembuf back = {0, 1, 0};
    semop(slot->semId, &back, 1);
    return 1;
}

int commMailboxHeldBy(int32_t mailbox, int32_t pid) {
    const AbsMailboxSlot *slot = openSlot(mailbox);
    if (!slot || pid <= 0) return 0;
    struct shmid_ds info;
    if (shmctl(slot->shmId, IPC_STAT, &info) != 0) return 0;
    // The kernel drops a dead process's mappings, so a client that ended
    // leaves only ours.
    return info.shm_cpid == pid && info.shm_nattch >= 2 ? 1 : 0;
}

uint32_t commMailboxMessageSize(int32_t mailbox) {
    const AbsMailboxSlot *slot = openSlot(mailbox);
    return slot ? slot->messageSize : 0;
}

int commMailboxTake(int32_t mailbox, void *out, uint32_t size) {
    const AbsMailboxSlot *slot = openSlot(mailbox);
    if (!slot || !out || slot->messageSize > size) return 0;
    if (!absRingPending(slot->ring, slot->capacity)) return 0;
    // Keep the count in step with the ring, without waiting for a unit that
    // a dead sender never released.
    struct sembuf op = {0, -1, IPC_NOWAIT};
    while (semop(slot->semId, &op, 1) != 0 && errno == EINTR) {
    }
    void *message = absRingTake(slot->ring, slot->capacity, slot->messageSize);
    if (!message) return 0;
    memcpy(out, message, slot->messageSize);
    return 1;
}
