/*
 * OS abstraction layer: named mailboxes.
 *
 * A mailbox is a ring of fixed-size messages in the shared segment
 * name + "SM", counted by the semaphore name + "SEM". The handle is the
 * index of this process's mailbox slot (0..31), -1 on failure.
 */
#ifndef KORA_BOARDCOMM_ABSMAILBOX_H
#define KORA_BOARDCOMM_ABSMAILBOX_H

#include "AbsRegistry.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ring header; capacity x messageSize bytes of slots follow it, then four
 * bytes: the writers' lock and the pid of its holder (24 bits). */
typedef struct AbsMailboxRing {
    uint32_t writeIndex;
    uint32_t readIndex;
    uint32_t capacity;
    uint32_t messageSize;
} AbsMailboxRing;

#define ABS_MAILBOX_HEADER_SIZE 16u
#define ABS_MAILBOX_TRAILER_SIZE 4u
/* Longest mailbox name: the "SEM" suffix must still fit a registry name. */
#define ABS_MAILBOX_NAME_MAX (ABS_NAME_SIZE - 1 - 3)

int32_t AbsCreateMailbox(const char *name, uint32_t messageSize, uint32_t count);
int32_t AbsConnectMailbox(const char *name);
int32_t AbsSendMailbox(int32_t mailbox, const void *message);
int32_t AbsReceiveMailbox(int32_t mailbox, uint32_t timeoutMs, void **messagePointer);
int32_t AbsNewMessageMailbox(int32_t mailbox);
int32_t AbsDeleteMailbox(int32_t mailbox);

/* Inside the layer: unmaps every mailbox of a closing process. */
void absMailboxShutdown(AbsProcessState *state);

/* Inside the layer: a ring as it lies in a segment of segmentSize bytes.
 * absRingCheck reads the geometry from the header and gives it (0) only when
 * the ring fits the segment (-1 otherwise); the other calls use only that
 * checked geometry and mask every index read back from the segment.
 * absRingPut: 1 stored, 0 full. absRingTake: the oldest message inside the
 * ring, or null when empty. absRingPending: 1 when a message waits. */
int absRingCheck(const void *segment, size_t segmentSize, uint32_t *capacity,
                 uint32_t *messageSize);
int absRingPut(void *segment, uint32_t capacity, uint32_t messageSize, const void *message);
void *absRingTake(void *segment, uint32_t capacity, uint32_t messageSize);
int absRingPending(const void *segment, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
