// Raw communication path: a standalone TCP path with a receive and a send
// thread between the socket and data tunnels.
#include "RawCommunicationPath.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "PhyHeader.h"

namespace {

const int kDaemonPollMs = 200;

uint8_t loadFlag(const uint8_t *f)
{
    return __atomic_load_n(f, __ATOMIC_ACQUIRE);
}

uint8_t exchangeFlag(uint8_t *f, uint8_t v)
{
    return __atomic_exchange_n(f, v, __ATOMIC_ACQ_REL);
}

// Clears running; true for the one caller that saw it set.
bool claimRunning(CommunicationPath *p)
{
    uint8_t expected = 1;
    return __atomic_compare_exchange_n(&p->running, &expected, 0, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

bool connected(const CommunicationPath *p)
{
    int32_t s = getCommunicationPathState(p);
    return s == COMM_PATH_STATE_OPEN || s == COMM_PATH_STATE_TRANSFERRING;
}

void markTransferring(CommunicationPath *p)
{
    int32_t expected = COMM_PATH_STATE_OPEN;
    __atomic_compare_exchange_n(&p->state, &expected, COMM_PATH_STATE_TRANSFERRING, false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool isTimeout(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

/* The socket is shared by the owner and the worker threads. socketUsers
 * counts them; the descriptor is closed by whoever lets go last, so no
 * thread ever works on a descriptor that was closed (and perhaps reused)
 * under it. */

bool holdSocket(CommunicationPath *p)
{
    int32_t n = __atomic_load_n(&p->socketUsers, __ATOMIC_ACQUIRE);
    while (n > 0) {
        if (__atomic_compare_exchange_n(&p->socketUsers, &n, n + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

// 0 while others still use the socket; the close result for the last user;
// -1 when nothing was held.
int releaseSocket(CommunicationPath *p, void *closeArg)
{
    int32_t n = __atomic_load_n(&p->socketUsers, __ATOMIC_ACQUIRE);
    while (n > 0) {
        if (__atomic_compare_exchange_n(&p->socketUsers, &n, n - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (n == 1)
                return p->close != NULL ? p->close(p, closeArg) : -1;
            return 0;
        }
    }
    return -1;
}

// Cuts blocking receives and sends of every thread short. The caller holds
// the socket.
void shutdownSocket(CommunicationPath *p)
{
    int fd = __atomic_load_n(&p->ipInfo.socket, __ATOMIC_ACQUIRE);
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// The owner's close: ends the connection now and gives up the owner's hold
// once; the descriptor goes when the last thread has let go of it.
int requestClose(CommunicationPath *p, void *closeArg)
{
    if (exchangeFlag(&p->closeRequested, 1) != 0)
        return 0;
    int32_t users = __atomic_load_n(&p->socketUsers, __ATOMIC_ACQUIRE);
    if (users > 1)
        shutdownSocket(p);
    return releaseSocket(p, closeArg);
}

// Close unless closed: closed when that worked or the path was broken.
void closeOnLeaving(CommunicationPath *p)
{
    if (getCommunicationPathState(p) == COMM_PATH_STATE_CLOSED)
        return;
    int r = requestClose(p, NULL);
    if (r == 0 || getCommunicationPathState(p) == COMM_PATH_STATE_BROKEN)
        setCommunicationPathState(p, COMM_PATH_STATE_CLOSED);
}

// Common end of both worker threads. The first one that ends by itself
// (running still set) is the only one that winds the path up: it clears
// running and wakes the send tunnel so the other thread leaves as well.
// Joining is left to stop, so no thread joins or detaches itself.
void leaveWorker(CommunicationPath *p)
{
    closeOnLeaving(p);
    if (claimRunning(p)) {
        CommunicationDataTunnel *tx = p->txTunnel;
        if (tx != NULL && tx->wakeFunc != NULL)
            tx->wakeFunc(tx);
    }
    releaseSocket(p, NULL);
}

int joinWorkers(CommunicationPath *p)
{
    int r = 0;
    if (exchangeFlag(&p->sendJoinable, 0) != 0)
        r |= joinZENTThread(p->sendThread, NULL);
    if (exchangeFlag(&p->recvJoinable, 0) != 0)
        r |= joinZENTThread(p->recvThread, NULL);
    return r;
}

bool workersLive(const CommunicationPath *p)
{
    return loadFlag(&p->recvJoinable) != 0 || loadFlag(&p->sendJoinable) != 0;
}

} // namespace

extern "C" {

int initRawCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params)
{
    if (path == NULL || params == NULL)
        return -1;
    // A raw path cuts its input into frames of a byte stream: TCP only.
    if (params->type != COMM_PATH_TYPE_TCP)
        return -1;
    memset(path, 0, sizeof *path);
    path->index = -1;
    if (fillCommunicationPathOperations(path, params->type) != 0)
        return -1;
    path->recvMsg = NULL;
    int r = path->init(path, params);
    if (r != 0)
        return -1;
    path->state = COMM_PATH_STATE_INIT;
    path->sendThread = 0;
    path->recvThread = 0;
    if (params->withTxTunnel == 1) {
        CommunicationDataTunnelParams tp;
        memset(&tp, 0, sizeof tp);
        tp.mode = COMM_TUNNEL_MODE_DIR1;
        tp.blocking = COMM_TUNNEL_BLOCKING;
        path->ownTxTunnel = createCommunicationDataTunnel(&tp);
        if (path->ownTxTunnel == NULL)
            return -1;
        path->txTunnel = path->ownTxTunnel;
    }
    path->rxTunnel = NULL;
    path->rxLock = createZENTMutex();
    if (path->rxLock == NULL) {
        if (path->ownTxTunnel != NULL) {
            destroyCommunicationDataTunnel(path->ownTxTunnel);
            free(path->ownTxTunnel);
            path->ownTxTunnel = NULL;
            path->txTunnel = NULL;
        }
        return -1;
    }
    path->running = 1;
    return r;
}

int setupTCPCommunicationPath(CommunicationPath *path, const uint32_t *ip, uint16_t port)
{
    CommunicationPathParams p = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 0};
    if (initRawCommunicationPath(path, &p) != 0)
        return -1;
    return setPathIPDestination(&path->ipInfo, ip, port);
}

int setupTCPServerCommunicationPath(CommunicationPath *path, const uint32_t *ip, uint16_t port)
{
    CommunicationPathParams p = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, 0};
    if (initRawCommunicationPath(path, &p) != 0)
        return -1;
    return setPathIPSource(&path->ipInfo, ip, port);
}

int openRawCommunicationPath(CommunicationPath *path, const void *openArg)
{
    if (path == NULL || path->open == NULL || workersLive(path))
        return -1;
    int r = path->open(path, openArg);
    if (r < 0)
        return -1;
    __atomic_store_n(&path->closeRequested, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&path->socketUsers, 1, __ATOMIC_RELEASE);
    setCommunicationPathState(path, COMM_PATH_STATE_OPEN);
    return r;
}

int linkRawCommunicationPath(CommunicationPath *path, const RawPathLink *link)
{
    if (path == NULL || link == NULL || path->rxLock == NULL)
        return -1;
    if (link->txTunnel != NULL && path->txTunnel != NULL)
        return -1;
    if (link->rxTunnel != NULL) {
        // The receive thread takes the lock for every frame: it can only be
        // dropped while no thread runs.
        if (link->noRxLock == 1 && workersLive(path))
            return -1;
        lockZENTMutex(path->rxLock);
        path->rxTunnel = link->rxTunnel;
        unlockZENTMutex(path->rxLock);
        if (link->noRxLock == 1) {
            freeZENTMutex(path->rxLock);
            path->rxLock = NULL;
        }
    }
    if (link->txTunnel != NULL)
        path->txTunnel = link->txTunnel;
    return 0;
}

int startRawCommunicationPath(CommunicationPath *path)
{
    if (path == NULL || workersLive(path))
        return -1;
    __atomic_store_n(&path->running, 1, __ATOMIC_RELEASE);
    // Each worker holds the socket while it runs.
    __atomic_add_fetch(&path->socketUsers, 1, __ATOMIC_ACQ_REL);
    if (createZENTThread(&path->recvThread, runRawCommunicationPathRecv, path) != 0) {
        __atomic_sub_fetch(&path->socketUsers, 1, __ATOMIC_ACQ_REL);
        path->recvThread = 0;
        return -1;
    }
    __atomic_store_n(&path->recvJoinable, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&path->socketUsers, 1, __ATOMIC_ACQ_REL);
    if (createZENTThread(&path->sendThread, runRawCommunicationPathSend, path) != 0) {
        __atomic_sub_fetch(&path->socketUsers, 1, __ATOMIC_ACQ_REL);
        path->sendThread = 0;
        return -1;
    }
    __atomic_store_n(&path->sendJoinable, 1, __ATOMIC_RELEASE);
    return 0;
}

void *runRawCommunicationPathRecv(void *arg)
{
    CommunicationPath *path = (CommunicationPath *)arg;
    if (path->rxTunnel == NULL) {
        releaseSocket(path, NULL);
        return NULL;
    }
    struct sockaddr_in *sender = NULL;
    unsigned char *buffer = (unsigned char *)malloc(PHY_RX_BUFFER_SIZE);
    if (buffer == NULL || setCommPathTxRxArgDestination(&sender, NULL, 0) != 0) {
        free(buffer);
        releaseSocket(path, NULL);
        return NULL;
    }
    while (isCommunicationPathRunning(path) && connected(path)) {
        CommPathTxRxArg msg;
        msg.address = sender;
        msg.buffer = buffer;
        msg.length = PHY_RX_BUFFER_SIZE;
        int n = recvMsgFromCommunicationPath(path, &msg);
        if (n < 0) {
            // On a byte stream every error but a time-out leaves the frames
            // out of step (or the connection gone): the path is broken.
            if (!isTimeout(errno))
                markCommunicationPathBroken(path);
            continue;
        }
        if (n == 0) {
            markCommunicationPathBroken(path);
            continue;
        }
        markTransferring(path);
        pthread_mutex_t *lock = path->rxLock;
        if (lock != NULL)
            lockZENTMutex(lock);
        CommunicationDataTunnel *rx = path->rxTunnel;
        if (rx != NULL && rx->recvFunc != NULL) {
            CommPathTxRxArg frame;
            frame.address = NULL;
            frame.buffer = buffer;
            frame.length = n;
            rx->recvFunc(rx, 0, &frame);
        }
        if (lock != NULL)
            unlockZENTMutex(lock);
    }
    free(sender);
    free(buffer);
    leaveWorker(path);
    return NULL;
}

void *runRawCommunicationPathSend(void *arg)
{
    CommunicationPath *path = (CommunicationPath *)arg;
    CommunicationDataTunnel *tx = path->txTunnel;
    if (tx == NULL) {
        releaseSocket(path, NULL);
        return NULL;
    }
    unsigned char *buffer = (unsigned char *)malloc(PHY_MAX_TX_MESSAGE);
    if (buffer == NULL) {
        releaseSocket(path, NULL);
        return NULL;
    }
    while (isCommunicationPathRunning(path) && connected(path)) {
        CommPathTxRxArg msg;
        msg.address = NULL;
        msg.buffer = buffer;
        msg.length = PHY_MAX_TX_MESSAGE;
        // A message too large to send is dropped with a log line rather
        // than left to block every message behind it.
        int n = commDataTunnelTakeOrDrop(tx, 1, &msg);
        if (n <= 0) {
            if (tx->blocking == COMM_TUNNEL_NONBLOCKING)
                zentUSleep(1000, NULL);
            continue;
        }
        if (n < PHY_SHORT_HEADER_LENGTH) {
            // Not a frame: a drain marker, noted once all before it went out.
            if (n == (int)sizeof(uint32_t)) {
                uint32_t marker;
                memcpy(&marker, buffer, sizeof marker);
                __atomic_store_n(&path->drainSeen, marker, __ATOMIC_RELEASE);
            }
            continue;
        }
        if (!connected(path))
            break;
        if (path->send(path, &msg) >= 0)
            markTransferring(path);
        else
            markCommunicationPathBroken(path);
    }
    free(buffer);
    leaveWorker(path);
    return NULL;
}

// Direct transfers hold the socket for the call: an owner's thread that
// closes the path meanwhile cuts the call short instead of closing the
// descriptor under it. The result's errno survives the release.
static int endTransfer(CommunicationPath *path, int r)
{
    int saved = errno;
    releaseSocket(path, NULL);
    errno = saved;
    return r;
}

int sendToRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    if (path == NULL || path->send == NULL || !connected(path) || !holdSocket(path))
        return -1;
    int r = path->send(path, arg);
    if (r >= 0)
        markTransferring(path);
    return endTransfer(path, r);
}

static int afterReceive(CommunicationPath *path, CommPathTxRxArg *arg, int r)
{
    if (r > 0) {
        markTransferring(path);
        arg->length = r;
    } else if (r == 0) {
        markCommunicationPathBroken(path);
        arg->length = 0;
    } else if (errno == ECONNRESET || errno == EPIPE || errno == EPROTO || errno == ENOTCONN) {
        markCommunicationPathBroken(path);
    }
    return endTransfer(path, r);
}

int recvFromRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    if (path == NULL || path->recv == NULL || arg == NULL || !connected(path) ||
        !holdSocket(path))
        return -1;
    return afterReceive(path, arg, path->recv(path, arg));
}

int recvMsgFromRawCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    if (path == NULL || arg == NULL || !connected(path) || !holdSocket(path))
        return -1;
    return afterReceive(path, arg, recvMsgFromCommunicationPath(path, arg));
}

// Bytes written but not yet acknowledged by the peer; 0 when unknown.
static int unacknowledgedBytes(CommunicationPath *path)
{
    if (!holdSocket(path))
        return 0;
    int queued = 0;
    int fd = __atomic_load_n(&path->ipInfo.socket, __ATOMIC_ACQUIRE);
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
        queued = 0;
    releaseSocket(path, NULL);
    return queued;
}

int drainRawCommunicationPath(CommunicationPath *path, int32_t timeoutUs)
{
    static uint32_t lastMarker = 0;
    if (path == NULL || timeoutUs < 0)
        return -1;
    CommunicationDataTunnel *tx = path->txTunnel;
    if (tx == NULL || tx->recvFunc == NULL || !isCommunicationPathRunning(path) || !connected(path))
        return -1;
    uint32_t marker = __atomic_add_fetch(&lastMarker, 1, __ATOMIC_ACQ_REL);
    if (marker == 0)
        marker = __atomic_add_fetch(&lastMarker, 1, __ATOMIC_ACQ_REL);
    CommPathTxRxArg m;
    m.address = NULL;
    m.buffer = &marker;
    m.length = sizeof marker;
    if (tx->recvFunc(tx, 1, &m) != (int)sizeof marker)
        return -1;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (__atomic_load_n(&path->drainSeen, __ATOMIC_ACQUIRE) == marker && unacknowledgedBytes(path) == 0)
            return 0;
        if (!isCommunicationPathRunning(path) || !connected(path))
            return -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent = (int64_t)(now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
        if (spent >= timeoutUs)
            return -1;
        zentUSleep(1000, NULL);
    }
}

int closeRawCommunicationPath(CommunicationPath *path, void *arg)
{
    if (path == NULL || getCommunicationPathState(path) == COMM_PATH_STATE_CLOSED)
        return -1;
    int r = requestClose(path, arg);
    if (r != 0 && getCommunicationPathState(path) != COMM_PATH_STATE_BROKEN)
        return -1;
    setCommunicationPathState(path, COMM_PATH_STATE_CLOSED);
    return r;
}

int stopRawCommunicationPath(CommunicationPath *path)
{
    if (path == NULL)
        return -1;
    int r = 0;
    if (claimRunning(path)) {
        CommunicationDataTunnel *tx = path->txTunnel;
        if (tx != NULL && tx->wakeFunc != NULL)
            r |= tx->wakeFunc(tx);
        // A receive or a send blocked on a silent or stalled peer would
        // otherwise hold the join for up to the socket's time-outs.
        if (holdSocket(path)) {
            shutdownSocket(path);
            releaseSocket(path, NULL);
        }
    }
    // Threads that ended by themselves are joined here too.
    r |= joinWorkers(path);
    return r;
}

int destroyRawCommunicationPath(CommunicationPath *path)
{
    if (path == NULL)
        return -1;
    // Never free what a live thread still uses.
    if (workersLive(path))
        stopRawCommunicationPath(path);
    int32_t s = getCommunicationPathState(path);
    if (s != COMM_PATH_STATE_CLOSED && s != COMM_PATH_STATE_STOPPED) {
        int r = requestClose(path, NULL);
        if (r == 0 || getCommunicationPathState(path) == COMM_PATH_STATE_BROKEN)
            setCommunicationPathState(path, COMM_PATH_STATE_CLOSED);
    }
    // Nothing uses the socket any more.
    if (__atomic_load_n(&path->ipInfo.socket, __ATOMIC_ACQUIRE) >= 0 && path->close != NULL)
        path->close(path, NULL);
    __atomic_store_n(&path->socketUsers, 0, __ATOMIC_RELEASE);
    path->index = -1;
    memset(&path->ipInfo, 0, sizeof path->ipInfo);
    path->ipInfo.socket = -1;
    path->init = NULL;
    path->open = NULL;
    path->recv = NULL;
    path->send = NULL;
    path->close = NULL;
    path->recvMsg = NULL;
    if (path->ownRxTunnel != NULL) {
        if (path->rxTunnel == path->ownRxTunnel)
            path->rxTunnel = NULL;
        destroyCommunicationDataTunnel(path->ownRxTunnel);
        free(path->ownRxTunnel);
        path->ownRxTunnel = NULL;
    }
    if (path->ownTxTunnel != NULL) {
        if (path->txTunnel == path->ownTxTunnel)
            path->txTunnel = NULL;
        destroyCommunicationDataTunnel(path->ownTxTunnel);
        free(path->ownTxTunnel);
        path->ownTxTunnel = NULL;
    }
    if (path->rxLock != NULL) {
        freeZENTMutex(path->rxLock);
        path->rxLock = NULL;
    }
    path->sendThread = 0;
    path->recvThread = 0;
    return 0;
}

void *runTCPServerCommunicationDaemon(void *arg)
{
    RawTCPServerDaemon *daemon = (RawTCPServerDaemon *)arg;
    if (daemon == NULL || daemon->path == NULL)
        return NULL;
    CommunicationPath *path = daemon->path;
    if (openTCPPath(&path->ipInfo, NULL) < 0) {
        puts("Open TCP Daemon path failed ...");
        fflush(stdout);
        return NULL;
    }
    __atomic_store_n(&path->closeRequested, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&path->socketUsers, 1, __ATOMIC_RELEASE);
    setCommunicationPathState(path, COMM_PATH_STATE_OPEN);
    // running was set when the path was set up; a stop that came first
    // ends the loop at once.
    while (isCommunicationPathRunning(path)) {
        pollfd pfd;
        pfd.fd = __atomic_load_n(&path->ipInfo.socket, __ATOMIC_ACQUIRE);
        pfd.events = POLLIN;
        pfd.revents = 0;
        int n = poll(&pfd, 1, kDaemonPollMs);
        if (n <= 0 || !isCommunicationPathRunning(path))
            continue;
        int fd = acceptTCPPath(&path->ipInfo);
        if (fd < 0)
            continue;
        if (daemon->accept != NULL)
            daemon->accept(path, fd, NULL);
        else
            close(fd);
    }
    requestClose(path, NULL);
    setCommunicationPathState(path, COMM_PATH_STATE_CLOSED);
    return NULL;
}

} // extern "C"
