/* Data tunnel: carries whole messages between threads through one or two
 * byte queues, each guarded by its own condition/mutex pair. A put never
 * blocks; a take can wait for a message (blocking mode 1 until a message
 * arrives or the tunnel is woken, mode 2 once up to timeoutUs).
 *
 * Direction 0 carries what came from the network, direction 1 what goes to
 * it. The operations are named as seen from the tunnel: it receives a
 * message from a producer (recvFunc = put) and sends one to a consumer
 * (sendFunc = take). */
#ifndef KORA_DATAXBAR_COMMUNICATIONDATATUNNEL_H
#define KORA_DATAXBAR_COMMUNICATIONDATATUNNEL_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTQueue.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "CommPathTxRxArg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_TUNNEL_MODE_DIR0 0
#define COMM_TUNNEL_MODE_DIR1 1
#define COMM_TUNNEL_MODE_BOTH 2

#define COMM_TUNNEL_NONBLOCKING 0
#define COMM_TUNNEL_BLOCKING 1     /* wait until a message or a wake */
#define COMM_TUNNEL_TIMED 2        /* wait once, up to timeoutUs */
#define COMM_TUNNEL_WOKEN_MARK 3   /* pair mark once the tunnel was woken */

#define COMM_TUNNEL_DEFAULT_QUEUE_BYTES 81920
#define COMM_TUNNEL_DEFAULT_QUEUE_EXPAND 40960
#define COMM_TUNNEL_DEFAULT_ENTRIES 64
#define COMM_TUNNEL_DEFAULT_ENTRY_EXPAND 32
#define COMM_TUNNEL_DEFAULT_TIMEOUT_US 1000000

typedef struct CommunicationDataTunnel CommunicationDataTunnel;

typedef int (*CommDataTunnelMsgFunc)(CommunicationDataTunnel *tunnel, int32_t direction,
                                     CommPathTxRxArg *msg);
typedef int (*CommDataTunnelWakeFunc)(CommunicationDataTunnel *tunnel);

struct CommunicationDataTunnel {
    int32_t mode;      /* 0 direction 0 only, 1 direction 1 only, 2 both */
    int32_t blocking;  /* 0, 1 or 2, see above */
    int32_t timeoutUs; /* wait of blocking mode 2 */
    ZENTQueue queue0;
    ZENTCondMutexPair pair0; /* mark: blocking, or 3 once woken */
    ZENTQueue queue1;
    ZENTCondMutexPair pair1;
    CommDataTunnelMsgFunc recvFunc; /* put: commDataTunnelRecvFunc */
    CommDataTunnelMsgFunc sendFunc; /* take: commDataTunnelSendFunc */
    CommDataTunnelWakeFunc wakeFunc;
    /* Takers waiting on pair0 / pair1, each guarded by its pair: a put
     * signals only when someone waits, so a busy taker drains without
     * being woken. Wait for messages only through the take calls, which
     * count themselves here. */
    int32_t waiters0;
    int32_t waiters1;
};

/* A value of 0 or less selects the default (mode and blocking are taken as
 * given). */
typedef struct CommunicationDataTunnelParams {
    int32_t queueBytes;
    int32_t queueExpandBytes;
    int32_t entries;
    int32_t entryExpand;
    int32_t mode;
    int32_t blocking;
    int32_t timeoutUs;
} CommunicationDataTunnelParams;

/* Without params: mode 2, blocking 0, timeout 1 s, default sizes.
 * 0, or -1 (nothing is left allocated then). */
int initCommunicationDataTunnel(CommunicationDataTunnel *tunnel,
                                const CommunicationDataTunnelParams *params);
/* A new heap tunnel, or NULL. Free it with free() after destroying it. */
CommunicationDataTunnel *createCommunicationDataTunnel(const CommunicationDataTunnelParams *params);
/* 0, or the OR of the failing results; -1 for NULL. Does not free. */
int destroyCommunicationDataTunnel(CommunicationDataTunnel *tunnel);

/* Put: copies msg->length bytes of msg->buffer into the direction's queue.
 * The message length, or -1 (a refused message, including one of 0 bytes,
 * is dropped with a warning). */
int commDataTunnelRecvFunc(CommunicationDataTunnel *tunnel, int32_t direction,
                           CommPathTxRxArg *msg);
/* Take: the oldest message into msg->buffer of msg->length bytes. Returns
 * the message length (also left in msg->length), or -1 with msg->length 0
 * when nothing came or the buffer is too small; a message too large for the
 * buffer stays first in line. */
int commDataTunnelSendFunc(CommunicationDataTunnel *tunnel, int32_t direction,
                           CommPathTxRxArg *msg);
/* Take for consumers with a fixed largest message size: as the take, but a
 * first message larger than msg->length is removed from the queue and
 * logged instead of blocking the line; the call then returns -1 with
 * msg->length 0 and the next call sees the following message. */
int commDataTunnelTakeOrDrop(CommunicationDataTunnel *tunnel, int32_t direction,
                             CommPathTxRxArg *msg);
/* Put of count messages in one hold of the lock, with one wake-up: as
 * count puts in a row. The number of messages queued (a refused one is
 * dropped with a warning, as by the put), or -1 for bad arguments. */
int commDataTunnelPutBatch(CommunicationDataTunnel *tunnel, int32_t direction,
                           const CommPathTxRxArg *msgs, int32_t count);
/* Take of every queued message that fits, in one hold of the lock: waits
 * as the take does, then moves messages oldest first, back to back, into
 * buffer (room bytes) and their lengths into lengths (at most maxCount),
 * until the next one does not fit. A message larger than maxMessage is
 * dropped and logged as by commDataTunnelTakeOrDrop; maxMessage must not
 * exceed room. The number of messages taken (0 when nothing came), or -1
 * for bad arguments. */
int commDataTunnelTakeBatch(CommunicationDataTunnel *tunnel, int32_t direction, void *buffer,
                            int32_t room, int32_t maxMessage, int32_t *lengths,
                            int32_t maxCount);
/* Wakes every taker of a blocking-1 tunnel for good: from then on takes on
 * an empty queue return at once. Other tunnels: 0, nothing changes. */
int commDataTunnelWakeFunc(CommunicationDataTunnel *tunnel);

#ifdef __cplusplus
}
#endif

#endif
