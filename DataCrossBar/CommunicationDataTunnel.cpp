// Data tunnel between threads: queues guarded by condition/mutex pairs.
#include "CommunicationDataTunnel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"

namespace {

const char *const kSource = "DataCrossBar/CommunicationDataTunnel";
// Length of one wait slice in blocking mode, after which the queue and the mark are looked at
// again. It also stands in for a timed wait whose timeoutUs is below 1.
const int32_t kBlockingRecheckUs = 2000000;

// Points into the tunnel and owns nothing. It keeps a queue together with the pair that guards it,
// so that code cannot lock one direction and touch the other.
struct Direction {
    ZENTQueue *queue;
    ZENTCondMutexPair *pair;
};

// A single-direction tunnel serves only its own direction; a two-way one
// takes any value and maps it below.
bool directionAllowed(const CommunicationDataTunnel *t, int32_t direction)
{
    // In single-direction tunnels this check also keeps callers away from the other pair, which is
    // never initialised and must not be locked.
    return t->mode == COMM_TUNNEL_MODE_BOTH || t->mode == direction;
}

// A put goes to direction 0 only for 0 and to direction 1 for anything
// else; a take comes from direction 1 only for 1 and from direction 0 for
// anything else.
Direction putDirection(CommunicationDataTunnel *t, int32_t direction)
{
    // On a two-way tunnel only 0 and 1 match up between put and take: a message put with direction
    // 5 lands in queue1, while a take with direction 5 looks in queue0.
    if (direction == 0)
        return Direction{&t->queue0, &t->pair0};
    return Direction{&t->queue1, &t->pair1};
}

Direction takeDirection(CommunicationDataTunnel *t, int32_t direction)
{
    if (direction == 1)
        return Direction{&t->queue1, &t->pair1};
    return Direction{&t->queue0, &t->pair0};
}

// Builds both halves of a direction or neither: a pair that fails to initialise takes the queue
// down with it, so the caller has nothing to clean up for this direction.
int makeDirection(ZENTQueue *q, ZENTCondMutexPair *pair, const CommunicationDataTunnelParams &p,
                  int32_t blocking)
{
    if (initZENTQueue(q, p.queueBytes, p.queueExpandBytes, p.entries, p.entryExpand, 4) != 0)
        return -1;
    if (initZENTCondMutexPair(pair) != 0) {
        deleteZENTQueue(q);
        return -1;
    }
    // The mark starts as the blocking mode and becomes COMM_TUNNEL_WOKEN_MARK on a wake; blocking
    // takers test it to know when to stop waiting.
    markZENTCondMutexPair(pair, blocking);
    return 0;
}

void makePlaceholder(ZENTQueue *q)
{
    // No storage and no growth: it refuses every message.
    initZENTQueue(q, 0, 0, 0, 0, 4);
}

// Attempts both releases even if the first one fails, so one error does not keep the other
// resource allocated.
int destroyDirection(ZENTQueue *q, ZENTCondMutexPair *pair)
{
    int r = 0;
    if (deleteZENTQueue(q) != 0)
        r |= -1;
    if (destroyZENTCondMutexPair(pair) != 0)
        r |= -1;
    return r;
}

// Waits, as the tunnel's blocking mode says, until the queue holds a
// message. The caller holds the pair.
void waitForMessage(CommunicationDataTunnel *t, Direction d)
{
    if (t->blocking == COMM_TUNNEL_BLOCKING) {
        // The condition is tested again after every wait, so a timeout, a spurious wakeup or a
        // message taken by another thread just leads to another round. Only a message or the woken
        // mark ends the loop.
        while (d.queue->count == 0 && checkZENTCondMutexPair(d.pair) != COMM_TUNNEL_WOKEN_MARK)
            waitZENTCondForDuration(d.pair, kBlockingRecheckUs);
    } else if (t->blocking == COMM_TUNNEL_TIMED) {
        if (d.queue->count != 0)
            return;
        struct timespec deadline;
        // The deadline is absolute and computed once, so retries after a failed wait do not
        // lengthen the total time.
        futurecondtime(&deadline, t->timeoutUs < 1 ? kBlockingRecheckUs : t->timeoutUs);
        for (;;) {
            // One successful wait ends it even if the queue is still empty, for example when
            // another taker was faster. The caller must therefore check the count itself.
            int r = waitZENTCondTill(d.pair, &deadline);
            if (r == 0 || r == ETIMEDOUT)
                break;
            // Any other failure: try again, but never past the deadline.
            struct timespec now;
            // Reads the realtime clock because the deadline is a wall-clock time; another clock
            // would not be comparable.
            clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec > deadline.tv_sec ||
                (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                break;
        }
    }
}

int take(CommunicationDataTunnel *t, int32_t direction, CommPathTxRxArg *msg, bool dropOversize)
{
    if (t == NULL || msg == NULL || msg->buffer == NULL)
        return -1;
    if (!directionAllowed(t, direction)) {
        msg->length = 0;
        return -1;
    }
    Direction d = takeDirection(t, direction);
    int room = msg->length < 0 ? 0 : msg->length;
    lockZENTCondMutexPair(d.pair);
    waitForMessage(t, d);
    int len = room;
    int r = d.queue->count > 0 ? dequeVQueue(d.queue, msg->buffer, &len) : -1;
    int32_t dropped = -1;
    if (r != 0 && dropOversize && peekVQueueLength(d.queue) > room)
        dropped = dropVQueue(d.queue);
    unlockZENTCondMutexPair(d.pair);
    if (dropped >= 0)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "CommDataTunnel dropped a message of %d bytes, larger than the %d bytes the taker accepts\n",
                  (int)dropped, room);
    if (r != 0) {
        msg->length = 0;
        return -1;
    }
    msg->length = len;
    return len;
}

} // namespace

extern "C" {

// Merges params over the defaults, then builds only the directions the mode asks for. It must not
// be run on a live tunnel, since the memset would discard its queues and pairs.
int initCommunicationDataTunnel(CommunicationDataTunnel *tunnel,
                                const CommunicationDataTunnelParams *params)
{
    if (tunnel == NULL)
        return -1;
    memset(tunnel, 0, sizeof *tunnel);
    CommunicationDataTunnelParams p;
    p.queueBytes = COMM_TUNNEL_DEFAULT_QUEUE_BYTES;
    p.queueExpandBytes = COMM_TUNNEL_DEFAULT_QUEUE_EXPAND;
    p.entries = COMM_TUNNEL_DEFAULT_ENTRIES;
    p.entryExpand = COMM_TUNNEL_DEFAULT_ENTRY_EXPAND;
    p.mode = COMM_TUNNEL_MODE_BOTH;
    p.blocking = COMM_TUNNEL_NONBLOCKING;
    p.timeoutUs = COMM_TUNNEL_DEFAULT_TIMEOUT_US;
    if (params != NULL) {
        if (params->queueBytes > 0)
            p.queueBytes = params->queueBytes;
        if (params->queueExpandBytes > 0)
            p.queueExpandBytes = params->queueExpandBytes;
        if (params->entries > 0)
            p.entries = params->entries;
        if (params->entryExpand > 0)
            p.entryExpand = params->entryExpand;
        if (params->timeoutUs > 0)
            p.timeoutUs = params->timeoutUs;
        // Zero is a real value for these two, so they are copied unconditionally. An all-zero
        // params struct therefore gives a direction-0 tunnel, whereas NULL params give a two-way
        // one.
        p.mode = params->mode;
        p.blocking = params->blocking;
    }
    if (p.mode < COMM_TUNNEL_MODE_DIR0 || p.mode > COMM_TUNNEL_MODE_BOTH)
        return -1;
    tunnel->mode = p.mode;
    tunnel->blocking = p.blocking;
    tunnel->timeoutUs = p.timeoutUs;

    if (p.mode == COMM_TUNNEL_MODE_DIR1) {
        makePlaceholder(&tunnel->queue0);
        if (makeDirection(&tunnel->queue1, &tunnel->pair1, p, p.blocking) != 0)
            return -1;
    } else {
        if (makeDirection(&tunnel->queue0, &tunnel->pair0, p, p.blocking) != 0)
            return -1;
        if (p.mode == COMM_TUNNEL_MODE_BOTH) {
            if (makeDirection(&tunnel->queue1, &tunnel->pair1, p, p.blocking) != 0) {
                // Direction 0 is already complete here, so it is torn down to leave nothing
                // allocated.
                destroyDirection(&tunnel->queue0, &tunnel->pair0);
                return -1;
            }
        } else {
            makePlaceholder(&tunnel->queue1);
        }
    }
    // Set last, so after a failed initialisation the slots are still NULL from the memset.
    tunnel->recvFunc = commDataTunnelRecvFunc;
    tunnel->sendFunc = commDataTunnelSendFunc;
    tunnel->wakeFunc = commDataTunnelWakeFunc;
    return 0;
}

CommunicationDataTunnel *createCommunicationDataTunnel(const CommunicationDataTunnelParams *params)
{
    CommunicationDataTunnel *t = (CommunicationDataTunnel *)calloc(1, sizeof *t);
    if (t == NULL)
        return NULL;
    if (initCommunicationDataTunnel(t, params) != 0) {
        // Freeing the struct is enough, because a failed init has already released its queues and
        // pairs.
        free(t);
        return NULL;
    }
    return t;
}

// Mirrors init by destroying only the directions that were really built. No thread may still be
// waiting on or holding a pair at this point; blocking takers have to be woken and gone first.
int destroyCommunicationDataTunnel(CommunicationDataTunnel *tunnel)
{
    if (tunnel == NULL)
        return -1;
    int r = 0;
    if (tunnel->mode == COMM_TUNNEL_MODE_DIR1) {
        r |= destroyDirection(&tunnel->queue1, &tunnel->pair1);
    } else {
        r |= destroyDirection(&tunnel->queue0, &tunnel->pair0);
        if (tunnel->mode != COMM_TUNNEL_MODE_DIR0)
            r |= destroyDirection(&tunnel->queue1, &tunnel->pair1);
    }
    tunnel->recvFunc = NULL;
    tunnel->sendFunc = NULL;
    return r;
}

// Stores only the bytes of the message; msg->address is not carried through the tunnel.
int commDataTunnelRecvFunc(CommunicationDataTunnel *tunnel, int32_t direction,
                           CommPathTxRxArg *msg)
{
    if (tunnel == NULL || msg == NULL || msg->buffer == NULL)
        return -1;
    if (!directionAllowed(tunnel, direction))
        return -1;
    Direction d = putDirection(tunnel, direction);
    lockZENTCondMutexPair(d.pair);
    int r = enqueVQueue(d.queue, msg->buffer, msg->length);
    // Takers wait only on an empty queue, so just the step from 0 to 1 needs a wakeup. It must be
    // a broadcast: if two puts arrive before two waiters run, the second sees count 2 and stays
    // silent, yet both waiters are already awake.
    if (r == 0 && tunnel->blocking != COMM_TUNNEL_NONBLOCKING && d.queue->count == 1)
        broadcastZENTCondMutex(d.pair);
    unlockZENTCondMutexPair(d.pair);
    if (r != 0) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "PANIC:CommDataTunnel drop on pakcet\n");
        return -1;
    }
    return msg->length;
}

int commDataTunnelSendFunc(CommunicationDataTunnel *tunnel, int32_t direction,
                           CommPathTxRxArg *msg)
{
    return take(tunnel, direction, msg, false);
}

int commDataTunnelTakeOrDrop(CommunicationDataTunnel *tunnel, int32_t direction,
                             CommPathTxRxArg *msg)
{
    return take(tunnel, direction, msg, true);
}

// Lets blocking takers leave without a message, for instance before the tunnel is destroyed. Timed
// takers need no wake because their wait ends by itself.
int commDataTunnelWakeFunc(CommunicationDataTunnel *tunnel)
{
    if (tunnel == NULL)
        return -1;
    if (tunnel->blocking != COMM_TUNNEL_BLOCKING)
        return 0;
    // Collects only the pairs the mode has initialised; the other entry stays NULL and is skipped.
    ZENTCondMutexPair *pairs[2] = {NULL, NULL};
    if (tunnel->mode != COMM_TUNNEL_MODE_DIR1)
        pairs[0] = &tunnel->pair0;
    if (tunnel->mode != COMM_TUNNEL_MODE_DIR0)
        pairs[1] = &tunnel->pair1;
    for (ZENTCondMutexPair *p : pairs) {
        if (p == NULL)
            continue;
        lockZENTCondMutexPair(p);
        // The mark is set under the lock, so a taker cannot test it, miss the change and then
        // sleep through the broadcast. The pairs are locked one after the other, never both at
        // once.
        markZENTCondMutexPair(p, COMM_TUNNEL_WOKEN_MARK);
        broadcastZENTCondMutex(p);
        unlockZENTCondMutexPair(p);
    }
    return 0;
}

} // extern "C"
