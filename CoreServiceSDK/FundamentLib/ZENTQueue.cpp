// FIFO of variable-length messages kept contiguous in one byte buffer.

#include "ZENTQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZENTLog.h"
#include "ZENTTime.h"

namespace {

// LOGprintf keeps what follows the last '/', so lines show ZENTQueue as their source.
const char kSource[] = "CoreServiceSDK/FundamentLib/ZENTQueue";

// Reallocates the buffer to newCapacity bytes; unchanged on failure.
int resizeBuffer(ZENTQueue *q, int64_t newCapacity) {
    // The capacity must fit both the int32_t field and size_t. When shrinking, the caller must
    // ensure that the queued bytes still fit.
    if (newCapacity <= 0 || newCapacity > INT32_MAX ||
        static_cast<uint64_t>(newCapacity) > SIZE_MAX)
        return -1;
    void *p = std::realloc(q->buffer, static_cast<size_t>(newCapacity));
    if (!p) return -1;
    q->buffer = static_cast<unsigned char *>(p);
    q->capacity = static_cast<int32_t>(newCapacity);
    return 0;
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
    // Each entry starts with a 4-byte message length, so smaller sizes are raised to 4, while 8
    // stays 8.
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

// Message bytes are appended to buffer and the length to entries, so the n-th entry describes the
// n-th message. The counters change last: a failed call leaves the queued messages as they were,
// though the buffer may already have grown.
int enqueVQueue(ZENTQueue *q, const void *data, int length) {
    if (!q || !data || length <= 0) return -1;
    // Ticks before the change, because the current count and byte total are what held since the
    // previous tick.
    if (q->monitor.queue) tickZENTQueueMonitor(&q->monitor);
    // A message is taken only when it leaves at least one byte free. The
    // buffer grows by whole steps, all at once.
    int64_t needed = static_cast<int64_t>(q->totalSize) + length;
    if (needed >= q->capacity) {
        if (q->expandStep <= 0) return -1;
        // With capacity 100, step 50 and 80 bytes queued, 20 more need 100, giving 0 / 50 + 1 = 1
        // step and capacity 150; 120 more need 200, giving 3 steps and 250.
        int64_t steps = (needed - q->capacity) / q->expandStep + 1;
        if (resizeBuffer(q, q->capacity + steps * static_cast<int64_t>(q->expandStep)) != 0)
            return -1;
    }
    if (!q->buffer) return -1;
    if (addToVArray(&q->entries, -1, nullptr) != 0) return -1;
    auto *record = static_cast<unsigned char *>(getFromVArray(&q->entries, -1));
    // Clears any part of the entry beyond the length, which is all the queue stores there.
    std::memset(record, 0, static_cast<size_t>(q->entrySize));
    int32_t len = length;
    std::memcpy(record, &len, sizeof len);
    std::memcpy(q->buffer + q->totalSize, data, static_cast<size_t>(length));
    q->totalSize += length;
    q->count++;
    return 0;
}

// *length is the room in out on entry and the message length on success. If the room is too small,
// it is left unchanged.
int dequeVQueue(ZENTQueue *q, void *out, int *length) {
    if (!q || !out || !length || q->count <= 0) return -1;
    if (q->monitor.queue) tickZENTQueueMonitor(&q->monitor);
    const void *record = getFromVArray(&q->entries, 0);
    if (!record || !q->buffer) return -1;
    int32_t len = entryLength(record);
    if (len <= 0 || len > q->totalSize) return -1;
    if (*length < len) return -1;  // stays queued
    std::memcpy(out, q->buffer, static_cast<size_t>(len));
    // Moves the remaining messages to the front, so the oldest always starts at offset 0. The
    // ranges may overlap, hence memmove; the cost grows with the bytes still queued.
    std::memmove(q->buffer, q->buffer + len, static_cast<size_t>(q->totalSize - len));
    *length = len;
    q->totalSize -= len;
    q->count--;
    // Drops the matching length, keeping entry 0 in step with the bytes now at the front.
    removeFromVArray(&q->entries, 0);
    int32_t half = q->capacity / 2;
    // Halves at most once per call and never below initialCapacity. With capacity 100 and initial
    // 40, 30 bytes left shrink it to 50; the next half, 25, is below 40, so it stays. The strict
    // comparison keeps one byte free.
    if (q->totalSize < half && half > 0 && half >= q->initialCapacity)
        resizeBuffer(q, half);  // on failure the larger buffer stays
    return 0;
}

int deleteVQueue(ZENTQueue *q) {
    if (!q) return -1;
    // Releases what the queue holds but not the record itself, which belongs to the caller.
    std::free(q->buffer);
    q->buffer = nullptr;
    q->capacity = 0;
    q->count = 0;
    q->totalSize = 0;
    deleteVArray(&q->entries);
    return 0;
}

int expandVQueue(ZENTQueue *q) {
    if (!q || q->expandStep <= 0) return -1;
    return resizeBuffer(q, static_cast<int64_t>(q->capacity) + q->expandStep);
}

int resetVQueue(ZENTQueue *q) {
    if (!q || !q->buffer) return -1;
    // Forgets the messages but keeps the buffer at its present size for reuse. A queue without a
    // buffer yields -1.
    q->count = 0;
    q->totalSize = 0;
    q->entries.size = 0;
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
