/* Raw communication path: one TCP communication path used on its own by a
 * client that reaches a single peer. The owner sets it up, opens it, links
 * it to data tunnels and starts its receive and send threads; from then on
 * frames (phy header attached, network order) put into direction 1 of the
 * send tunnel go out, and frames that arrive are put, header included, into
 * direction 0 of the receive tunnel.
 *
 * Life of a client's path: setupTCPCommunicationPath (state 1) ->
 * openRawCommunicationPath (2) -> linkRawCommunicationPath ->
 * startRawCommunicationPath -> first transfer (3) -> peer gone (4) or
 * closeRawCommunicationPath (6) -> stopRawCommunicationPath ->
 * destroyRawCommunicationPath.
 *
 * Wind-up: when a thread ends on its own (peer closed, reset, framing
 * error) it closes the path, clears running and wakes the send tunnel so
 * that the other thread ends too. Neither thread joins or detaches: stop
 * joins each started thread exactly once, also when both ended by
 * themselves, and destroy does so for an owner that did not stop. The
 * socket is closed exactly once, after the last thread using it has left.
 * Only TCP paths can be raw paths: the framed receive cuts a byte stream. */
#ifndef KORA_DATAXBAR_RAWCOMMUNICATIONPATH_H
#define KORA_DATAXBAR_RAWCOMMUNICATIONPATH_H

#include <stdint.h>

#include "CommunicationPath.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RawPathLink {
    CommunicationDataTunnel *rxTunnel; /* receives incoming frames, or NULL */
    CommunicationDataTunnel *txTunnel; /* its direction 1 holds outgoing frames, or NULL */
    uint8_t noRxLock; /* 1: hand frames over without the path's lock, and drop it */
} RawPathLink;

/* Called with the daemon's path, the accepted socket (which the callback
 * then owns) and NULL. */
typedef int (*RawTCPServerAcceptFunc)(CommunicationPath *path, int32_t socket, void *arg);

typedef struct RawTCPServerDaemon {
    CommunicationPath *path; /* set up with setupTCPServerCommunicationPath */
    RawTCPServerAcceptFunc accept;
} RawTCPServerDaemon;

/* params: type 4 (TCP), task, withTxTunnel. The type's init result, or -1. */
int initRawCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params);
/* TCP client to ip:port (ip: host-order number, see CommunicationPath.h). */
int setupTCPCommunicationPath(CommunicationPath *path, const uint32_t *ip, uint16_t port);
/* TCP server on ip:port; port must not be 0. */
int setupTCPServerCommunicationPath(CommunicationPath *path, const uint32_t *ip, uint16_t port);
/* openArg: usually NULL (see CommPathOpenFunc). The open result, or -1. */
int openRawCommunicationPath(CommunicationPath *path, const void *openArg);
/* Link before start. 0 / -1 (a second send tunnel, no lock left, or
 * dropping the lock while the threads run). */
int linkRawCommunicationPath(CommunicationPath *path, const RawPathLink *link);
/* 0 / -1 (also while threads of an earlier start were not yet joined). */
int startRawCommunicationPath(CommunicationPath *path);
/* Thread bodies (argument: the path); return NULL. */
void *runRawCommunicationPathRecv(void *path);
void *runRawCommunicationPathSend(void *path);

/* Transfers without the threads; the path must be open (state 2 or 3).
 * Another thread may close the path meanwhile: a call blocked on the
 * socket then returns at once, and the descriptor is closed after it. */
int sendToRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int recvFromRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int recvMsgFromRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);

/* Waits until every frame put into the send tunnel before the call has
 * been written and the peer has acknowledged all bytes written (the
 * socket's output queue is empty), so that a close right after loses
 * nothing. The owner stops putting frames first. 0 when drained; -1 on
 * time-out, when the path is not running and connected, or has no send
 * tunnel. A message shorter than a phy header is never sent: a 4-byte one
 * in the send tunnel is the drain's marker. */
int drainRawCommunicationPath(CommunicationPath *path, int32_t timeoutUs);

/* -1 when already closed (state 6). While the threads run the connection
 * is shut down at once and the socket closed when they have left. */
int closeRawCommunicationPath(CommunicationPath *path, void *arg);
/* Clears running, wakes the send tunnel, cuts blocking socket calls short
 * and joins each started thread once. 0, or the OR of the wake and join
 * results; 0 also when the threads had ended by themselves. */
int stopRawCommunicationPath(CommunicationPath *path);
/* Joins threads still left, closes, frees the path's own send tunnel and
 * lock. Linked tunnels stay with their owners. 0 / -1. */
int destroyRawCommunicationPath(CommunicationPath *path);

/* Thread body (argument: a RawTCPServerDaemon): listens on the path's
 * address block and hands each accepted connection, with the client
 * options, to the callback until the path's running flag is cleared
 * (stopRawCommunicationPath). Returns NULL. */
void *runTCPServerCommunicationDaemon(void *daemon);

#ifdef __cplusplus
}
#endif

#endif
