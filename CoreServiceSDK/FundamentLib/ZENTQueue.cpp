// FIFO of variable-length messages kept in order in one ring buffer.

#include "ZENTQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZENTLog.h"
#include "ZENTTime.h"

namespace {

// LOGprintf keeps what follows the last '/', so lines show ZENTQueue as their source.
const char kSource[] = "CoreServiceSDK/FundamentLib/ZENTQueue";

// Takes after the last growth before a queue that runs empty gives its
// spare room back: a queue that keeps filling and draining keeps it, so its
// halving and growth cost no allocator calls and no fresh pages.
const int32_t kSpareKeepTakes = 64;

// Reallocates the ring to newAllocated bytes; unchanged on failure. The
// caller keeps the queued bytes inside the new size.
int reallocBuffer(ZENTQueue *q, int64_t newAllocated) {
    if (newAllocated <= 0 || newAllocated > INT32_MAX ||
        static_cast<uint64_t>(newAllocated) > SIZE_MAX)
        return -1;
    void *p = std::realloc(q->buffer, static_cast<size_t>(newAllocated));
    if (!p) return -1;
    q->buffer = static_cast<unsigned char *>(p);
    q->allocated = static_cast<int32_t>(newAllocated);
    return 0;
}

// Raises capacity to newCapacity, widening the ring only when it spans
// less. Bytes that wrapped past the old end stay where they are; the run
// from head to the old end moves to the new end, so the ring stays in order.
int growBuffer(ZENTQueue *q, int64_t newCapacity) {
    if (newCapacity <= q->capacity || newCapacity > INT32_MAX) return -1;
    if (newCapacity > q->allocated) {
        int32_t oldAllocated = q->allocated;
        if (reallocBuffer(q, newCapacity) != 0) return -1;
        if (q->totalSize > 0 && static_cast<int64_t>(q->head) + q->totalSize > oldAllocated) {
            int32_t run = oldAllocated - q->head;
            int32_t newHead = q->allocated - run;
            std::memmove(q->buffer + newHead, q->buffer + q->head, static_cast<size_t>(run));
            q->head = newHead;
        }
    }
    q->capacity = static_cast<int32_t>(newCapacity);
    q->takesSinceGrowth = 0;
    return 0;
}

// Gives the ring's room beyond capacity back. Only for an empty queue, so
// nothing has to move.
void releaseSpare(ZENTQueue *q) {
    if (q->totalSize != 0 || q->capacity <= 0 || q->allocated <= q->capacity) return;
    q->head = 0;
    reallocBuffer(q, q->capacity);  // on failure the wider ring stays
}

// Copies length bytes into the ring at offset at (which may wrap).
void ringWrite(ZENTQueue *q, int64_t at, const void *data, int32_t length) {
    int32_t pos = static_cast<int32_t>(at % q->allocated);
    int32_t first = q->allocated - pos < length ? q->allocated - pos : length;
    std::memcpy(q->buffer + pos, data, static_cast<size_t>(first));
    std::memcpy(q->buffer, static_cast<const unsigned char *>(data) + first,
                static_cast<size_t>(length - first));
}

void ringRead(const ZENTQueue *q, void *out, int32_t length) {
    int32_t first = q->allocated - q->head < length ? q->allocated - q->head : length;
    std::memcpy(out, q->buffer + q->head, static_cast<size_t>(first));
    std::memcpy(static_cast<unsigned char *>(out) + first, q->buffer,
                static_cast<size_t>(length - first));
}

// Drops the records of taken messages once they outnumber the queued ones,
// so each record is moved at most once per message taken.
void compactEntries(ZENTQueue *q) {
    int32_t live = q->entries.size - q->headEntry;
    if (live == 0) {
        q->entries.size = 0;
        q->headEntry = 0;
    } else if (q->headEntry >= live) {
        std::memmove(q->entries.data,
                     static_cast<unsigned char *>(q->entries.data) +
                         static_cast<size_t>(q->headEntry) * static_cast<size_t>(q->entrySize),
                     static_cast<size_t>(live) * static_cast<size_t>(q->entrySize));
        q->entries.size = live;
        q->headEntry = 0;
    }
}

// Copied rather than read through a cast, since an entry size such as 5 puts records at offsets
// that are not aligned for an int32_t.
int32_t entryLength(const void *record) {
    int32_t len;
    std::memcpy(&len, record, sizeof len);
    return len;
}

float elapsedMs(const struct timeval *from, const struct timeval *to) {
    int32_t us = 0;
    timediff(from, to, &us);  // saturated to the 32-bit range
    return static_cast<float>(us) / 1000.0f;
}

// Length of the oldest message, checked against what is queued; -1 if none.
int32_t firstLength(ZENTQueue *q) {
    if (q->count <= 0 || !q->buffer) return -1;
    const void *record = getFromVArray(&q->entries, q->headEntry);
    if (!record) return -1;
    int32_t len = entryLength(record);
    return len <= 0 || len > q->totalSize ? -1 : len;
}

// Forgets the oldest message of len bytes, then applies the halving rule,
// which only lowers capacity: the ring keeps its room (see releaseSpare).
void consumeFirst(ZENTQueue *q, int32_t len) {
    q->head = static_cast<int32_t>((static_cast<int64_t>(q->head) + len) % q->allocated);
    q->totalSize -= len;
    q->count--;
    q->headEntry++;
    if (q->totalSize == 0) q->head = 0;
    compactEntries(q);
    if (q->takesSinceGrowth < INT32_MAX) q->takesSinceGrowth++;
    int32_t half = q->capacity / 2;
    if (q->totalSize < half && half > 0 && half >= q->initialCapacity) q->capacity = half;
    if (q->totalSize == 0 && q->takesSinceGrowth >= kSpareKeepTakes) releaseSpare(q);
}

}  // namespace

extern "C" {

int initZENTQueue(ZENTQueue *q, int initialBytes, int expandStepBytes, int initialEntries,
                  int entryExpandStep, int entrySize) {
    if (!q || initialBytes < 0 || expandStepBytes < 0 || initialEntries < 0 ||
        entryExpandStep < 0)
        return -1;
    std::memset(q, 0, sizeof *q);
    q->initialCapacity = initialBytes;
    q->expandStep = expandStepBytes;
    q->entrySize = entrySize <= 3 ? 4 : entrySize;
    if (initZENTArray(&q->entries, initialEntries, entryExpandStep, q->entrySize) != 0)
        return -1;
    if (initialBytes > 0) {
        q->buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(initialBytes)));
        if (!q->buffer) {
            deleteVArray(&q->entries);
            return -1;
        }
        q->capacity = initialBytes;
        q->allocated = initialBytes;
    }
    q->enque = enqueVQueue;
    q->deque = dequeVQueue;
    q->delete_ = deleteVQueue;
    q->expand = expandVQueue;
    q->reset = resetVQueue;
    q->getSize = getVQueueSize;
    q->getTotalSize = getVQueueTotalSize;
    q->getCapacity = getVQueueCapacity;
    return 0;
}

int deleteZENTQueue(ZENTQueue *q) { return deleteVQueue(q); }

int enqueVQueue(ZENTQueue *q, const void *data, int length) {
    if (!q || !data || length <= 0) return -1;
    if (q->monitor.queue) tickZENTQueueMonitor(&q->monitor);
    // A message is taken only when it leaves at least one byte free. The
    // buffer grows by whole steps, all at once.
    int64_t needed = static_cast<int64_t>(q->totalSize) + length;
    if (needed >= q->capacity) {
        if (q->expandStep <= 0) return -1;
        int64_t steps = (needed - q->capacity) / q->expandStep + 1;
        if (growBuffer(q, q->capacity + steps * static_cast<int64_t>(q->expandStep)) != 0)
            return -1;
    }
    if (!q->buffer) return -1;
    if (addToVArray(&q->entries, -1, nullptr) != 0) return -1;
    auto *record = static_cast<unsigned char *>(getFromVArray(&q->entries, -1));
    std::memset(record, 0, static_cast<size_t>(q->entrySize));
    int32_t len = length;
    std::memcpy(record, &len, sizeof len);
    ringWrite(q, static_cast<int64_t>(q->head) + q->totalSize, data, length);
    q->totalSize += length;
    q->count++;
    return 0;
}

int dequeVQueue(ZENTQueue *q, void *out, int *length) {
    if (!q || !out || !length || q->count <= 0) return -1;
    if (q->monitor.queue) tickZENTQueueMonitor(&q->monitor);
    int32_t len = firstLength(q);
    if (len < 0) return -1;
    if (*length < len) return -1;  // stays queued
    ringRead(q, out, len);
    *length = len;
    consumeFirst(q, len);
    return 0;
}

int peekVQueueLength(ZENTQueue *q) { return q ? firstLength(q) : -1; }

int dropVQueue(ZENTQueue *q) {
    if (!q || q->count <= 0) return -1;
    if (q->monitor.queue) tickZENTQueueMonitor(&q->monitor);
    int32_t len = firstLength(q);
    if (len < 0) return -1;
    consumeFirst(q, len);
    return len;
}

int deleteVQueue(ZENTQueue *q) {
    if (!q) return -1;
    std::free(q->buffer);
    q->buffer = nullptr;
    q->capacity = 0;
    q->count = 0;
    q->totalSize = 0;
    q->head = 0;
    q->headEntry = 0;
    q->allocated = 0;
    q->takesSinceGrowth = 0;
    deleteVArray(&q->entries);
    return 0;
}

int expandVQueue(ZENTQueue *q) {
    if (!q || q->expandStep <= 0) return -1;
    return growBuffer(q, static_cast<int64_t>(q->capacity) + q->expandStep);
}

int resetVQueue(ZENTQueue *q) {
    if (!q || !q->buffer) return -1;
    q->count = 0;
    q->totalSize = 0;
    q->head = 0;
    q->entries.size = 0;
    q->headEntry = 0;
    return 0;
}

int getVQueueSize(ZENTQueue *q) { return q ? q->count : -1; }
int getVQueueTotalSize(ZENTQueue *q) { return q ? q->totalSize : -1; }
int getVQueueCapacity(ZENTQueue *q) { return q ? q->capacity : -1; }

int tickZENTQueueMonitor(ZENTQueueMonitor *m) {
    if (!m || !m->queue) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // history covers start to previous tick, recent the time since then. They weight the old
    // average and the current value: an average of 2 over 300 ms, then 6 messages for 100 ms,
    // gives (600 + 600) / 400 = 3.
    float history = elapsedMs(&m->startTime, &m->lastTick);
    float recent = elapsedMs(&m->lastTick, &now);
    int n = getVQueueSize(m->queue);
    int bytes = getVQueueTotalSize(m->queue);
    if (bytes > m->maximumSize) m->maximumSize = bytes;
    // Guards the division when no time has passed, as on a tick right after the monitor is
    // switched on.
    if (history + recent != 0.0f) {
        m->averageLength = (static_cast<float>(n) * recent + m->averageLength * history) /
                           (history + recent);
        m->averageSize = (static_cast<float>(bytes) * recent + m->averageSize * history) /
                         (history + recent);
    }
    m->lastTick = now;
    // A period of 0 or less turns off the report line; the averages are still kept.
    if (m->reportPeriodMs > 0) {
        int32_t since = 0;
        if (timepastms(&m->lastReport, &since) == 0 && since > m->reportPeriodMs) {
            LOGprintf(0, kSource, __LINE__, ZENTLOG_INFO,
                      "Queue %p Average Length: %f Average Size %f  Maximum Size %d\n",
                      static_cast<void *>(m->queue), static_cast<double>(m->averageLength),
                      static_cast<double>(m->averageSize), m->maximumSize);
            m->lastReport = now;
        }
    }
    return 0;
}

int setZENTQueueMonitor(ZENTQueue *q, int on, int reportPeriodMs) {
    if (!q) return -1;
    // Switching on or off discards earlier statistics. A null queue pointer is what marks the
    // monitor as off for enqueVQueue and dequeVQueue.
    std::memset(&q->monitor, 0, sizeof q->monitor);
    if (!on) return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    q->monitor.startTime = now;
    q->monitor.lastTick = now;
    q->monitor.lastReport = now;
    q->monitor.reportPeriodMs = reportPeriodMs;
    q->monitor.queue = q;
    return 0;
}

}  // extern "C"
