/*
 * ZENTQueue: FIFO of variable-length messages kept back to back in one byte
 * buffer, with one entry record per message (its first 32-bit field is the
 * message length). The buffer always keeps at least one byte free. Never
 * locks: its owner serialises access.
 *
 * The buffer is a ring: the queued bytes start at head and may wrap past the
 * end, so a take moves nothing but the message itself. The entry records of
 * the queued messages are entries[headEntry, entries.size), oldest first.
 *
 * capacity is the queue's size as its rules see it (admission, growth by
 * whole steps, halving when less than half is in use); allocated is what
 * the ring really spans, never less. A take never reallocates: halving only
 * lowers capacity, and a later growth takes the room back without touching
 * the allocator. The spare room goes back to the allocator once a take
 * empties the queue after a while without growth, so a burst costs memory
 * only until the traffic settles.
 */
#ifndef KORA_FUNDAMENT_ZENTQUEUE_H
#define KORA_FUNDAMENT_ZENTQUEUE_H

#include <stdint.h>
#include <sys/time.h>

#include "ZENTArray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZENTQueue ZENTQueue;

/* Time-weighted statistics of a queue; off while queue is NULL. */
typedef struct ZENTQueueMonitor {
    ZENTQueue *queue;
    struct timeval startTime;
    struct timeval lastTick;
    float averageLength;     /* time-weighted mean of count */
    float averageSize;       /* time-weighted mean of totalSize */
    int32_t maximumSize;     /* largest totalSize seen */
    struct timeval lastReport;
    int32_t reportPeriodMs;  /* 0 or less = never report */
    int32_t reserved[2];
} ZENTQueueMonitor;

struct ZENTQueue {
    int32_t initialCapacity;  /* bytes; the buffer never shrinks below it */
    int32_t expandStep;       /* bytes per growth; 0 = fixed */
    int32_t capacity;         /* bytes allocated */
    int32_t count;            /* messages queued */
    int32_t totalSize;        /* bytes queued */
    unsigned char *buffer;
    int32_t head;             /* offset of the oldest queued byte; 0 when empty */
    int32_t entrySize;        /* bytes per entry record, at least 4 */
    ZENTArray entries;        /* one entry record per message, oldest first */
    int32_t headEntry;        /* index of the oldest message's record */
    int32_t allocated;        /* bytes the ring spans; capacity <= allocated */
    int32_t takesSinceGrowth; /* takes since capacity last grew */
    ZENTQueueMonitor monitor;

    int (*enque)(ZENTQueue *q, const void *data, int length);
    int (*deque)(ZENTQueue *q, void *out, int *length);
    int (*delete_)(ZENTQueue *q);
    int (*expand)(ZENTQueue *q);
    int (*reset)(ZENTQueue *q);
    int (*getSize)(ZENTQueue *q);
    int (*getTotalSize)(ZENTQueue *q);
    int (*getCapacity)(ZENTQueue *q);
};

/* entrySize of 3 or less gives 4 (callers pass -1). */
int initZENTQueue(ZENTQueue *q, int initialBytes, int expandStepBytes,
                  int initialEntries, int entryExpandStep, int entrySize);
int deleteZENTQueue(ZENTQueue *q);

int enqueVQueue(ZENTQueue *q, const void *data, int length);
/* *length in: room in out; out: the message length. A message longer than
 * the room stays queued. */
int dequeVQueue(ZENTQueue *q, void *out, int *length);
/* Length of the oldest message, or -1 when empty. */
int peekVQueueLength(ZENTQueue *q);
/* Removes the oldest message without copying it; its length, or -1. */
int dropVQueue(ZENTQueue *q);
int deleteVQueue(ZENTQueue *q);
int expandVQueue(ZENTQueue *q);
int resetVQueue(ZENTQueue *q);
int getVQueueSize(ZENTQueue *q);
int getVQueueTotalSize(ZENTQueue *q);
int getVQueueCapacity(ZENTQueue *q);

/* Samples the queue into its monitor; -1 when the monitor is off. Run at
 * the start of every enque and deque. */
int tickZENTQueueMonitor(ZENTQueueMonitor *m);
/* Switches the monitor on (reportPeriodMs <= 0: statistics only, no log
 * lines) or off (queue NULL) for q. */
int setZENTQueueMonitor(ZENTQueue *q, int on, int reportPeriodMs);

#ifdef __cplusplus
}
#endif

#endif
