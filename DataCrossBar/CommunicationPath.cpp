// Communication paths over TCP and UDP (IPv4) and the framed receive.
#include "CommunicationPath.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "PhyHeader.h"

namespace {

// Connections the kernel may hold completed on a listening socket until acceptTCPPath picks them
// up.
const int kListenBacklog = 32;

sockaddr_in socketAddress(uint32_t ip, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

int setTimeout(int fd, int option, int seconds)
{
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Receive time-out 1 s, send time-out 30 s, linger on with 0 s so that a
// close resets the connection instead of leaving it half open.
int setClientOptions(int fd)
{
    int r = setTimeout(fd, SO_RCVTIMEO, 1);
    if (r == 0)
        r = setTimeout(fd, SO_SNDTIMEO, 30);
    if (r == 0) {
        linger l;
        l.l_onoff = 1;
        l.l_linger = 0;
        r = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return r;
}

// Must run before bind to have effect: it lets a server bind its port again while old connections
// linger in TIME_WAIT, and lets several multicast members on one host share a port.
int setReuse(int fd)
{
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Closes a descriptor on an error path while keeping errno, so the caller of a failed open still
// sees why the bind, connect or option call failed and not the outcome of close.
void closeQuietly(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Acquire load paired with the release in storeSocket: a thread that sees a descriptor also sees
// the address fields written before it was stored.
int32_t loadSocket(const PathIPInfo *b)
{
    return __atomic_load_n(&b->socket, __ATOMIC_ACQUIRE);
}

void storeSocket(PathIPInfo *b, int32_t fd)
{
    __atomic_store_n(&b->socket, fd, __ATOMIC_RELEASE);
}

bool usableArg(const CommPathTxRxArg *arg)
{
    return arg != NULL && arg->buffer != NULL && arg->length > 0;
}

// Errors after which a receive may simply be tried again. EAGAIN and EWOULDBLOCK are what recv
// reports when SO_RCVTIMEO expires; EINTR means a signal came before any data.
bool isTimeout(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Resets a block to its role with no addresses and no socket. The type comes from the calling init
// function, not from params->type, and the task is stored unchecked; the open functions reject one
// they don't know. Because addresses are cleared here, setPathIPSource and setPathIPDestination
// have to follow the init. An old descriptor is overwritten with -1, not closed, so close the
// block before initialising it again.
int initBlock(PathIPInfo *b, int32_t type, const CommunicationPathParams *params,
              int32_t defaultTask)
{
    if (b == NULL)
        return -1;
    b->type = type;
    b->task = params != NULL ? params->task : defaultTask;
    b->sourceIP = 0;
    b->destinationIP = 0;
    b->sourcePort = 0;
    b->destinationPort = 0;
    b->socket = -1;
    return 0;
}

// Sends the whole buffer; a stream cut in the middle of a frame is useless
// to the peer, so a partial send is continued, never left half done.
int sendAll(int fd, const void *buffer, int32_t length)
{
    const char *p = (const char *)buffer;
    int32_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        ssize_t n = send(fd, p + done, (size_t)(length - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error, including an expired send time-out, gives -1 even if part of the
            // buffer has already gone out; sendTCPCommunicationPath then marks the path broken,
            // since the stream may stop inside a frame.
            return -1;
        }
        // The kernel may take less than was offered: of 1000 bytes it accepts 600, done becomes
        // 600, and the next round offers the remaining 400 from p + 600.
        done += (int32_t)n;
    }
    return done;
}

// Sends one datagram. An address in arg takes precedence over the block's destination and leaves
// the block unchanged; without one, the block's destination is used, which recvUDP may have set to
// the last sender.
int sendUDP(PathIPInfo *b, CommPathTxRxArg *arg)
{
    int fd = b != NULL ? loadSocket(b) : -1;
    if (fd < 0 || !usableArg(arg))
        return -1;
    ssize_t n;
    if (arg->address != NULL) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &arg->address->sin_addr, dotted, sizeof dotted);
        printf("UDP send To destination = [%s : %d]\n", dotted, (int)ntohs(arg->address->sin_port));
        n = sendto(fd, arg->buffer, (size_t)arg->length, MSG_NOSIGNAL,
                   (const sockaddr *)arg->address, sizeof *arg->address);
    } else {
        // Both parts are needed: a zero port or a zero address means no destination is known yet,
        // so nothing is sent.
        if (b->destinationPort == 0 || b->destinationIP == 0)
            return -1;
        sockaddr_in to = socketAddress(b->destinationIP, b->destinationPort);
        n = sendto(fd, arg->buffer, (size_t)arg->length, MSG_NOSIGNAL, (const sockaddr *)&to,
                   sizeof to);
    }
    return n < 0 ? -1 : (int)n;
}

// One plain recv, which may return fewer bytes than asked; recvBytesFromCommunicationPath loops
// over it for exact counts. A stream has no sender per message, so arg->address is set to NULL.
int recvTCP(PathIPInfo *b, CommPathTxRxArg *arg)
{
    if (!usableArg(arg))
        return -1;
    arg->address = NULL;
    int fd = b != NULL ? loadSocket(b) : -1;
    if (fd < 0) {
        // errno is set by hand because no system call ran. A stale EAGAIN left from an earlier
        // time-out would make recvBytesFromCommunicationPath take the missing socket for a
        // time-out and keep looping.
        errno = EBADF;
        return -1;
    }
    ssize_t n = recv(fd, arg->buffer, (size_t)arg->length, 0);
    return n < 0 ? -1 : (int)n;
}

// Receives one datagram. With arg->address given, the sender goes into that record and the block
// is untouched; without it, the sender may become the block's new destination.
int recvUDP(PathIPInfo *b, CommPathTxRxArg *arg)
{
    if (!usableArg(arg))
        return -1;
    int fd = b != NULL ? loadSocket(b) : -1;
    // Same reason as in recvTCP: the receive loop reads errno to tell a time-out from a real
    // failure.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    if (arg->address != NULL) {
        socklen_t len = sizeof *arg->address;
        n = recvfrom(fd, arg->buffer, (size_t)arg->length, 0, (sockaddr *)arg->address, &len);
        // Only a bound receiver reports its senders to the caller.
        if (b->task != COMM_PATH_TASK_UDP_RECEIVER)
            arg->address = NULL;
    } else {
        sockaddr_in from;
        socklen_t len = sizeof from;
        memset(&from, 0, sizeof from);
        n = recvfrom(fd, arg->buffer, (size_t)arg->length, 0, (sockaddr *)&from, &len);
        // The sender becomes the destination, so that a send answers it;
        // a multicast member keeps sending to its group.
        if (n >= 0 && b->task != COMM_PATH_TASK_UDP_MCAST && len >= sizeof from &&
            from.sin_family == AF_INET) {
            b->destinationIP = ntohl(from.sin_addr.s_addr);
            b->destinationPort = ntohs(from.sin_port);
        }
    }
    return n < 0 ? -1 : (int)n;
}

// Takes the descriptor out and leaves -1 in one atomic step, so of two threads closing together
// only one gets it and the other returns -1. With a separate load and store both could close the
// same number, and the second close could hit a descriptor opened in between.
int closeBlockSocket(PathIPInfo *b)
{
    int fd = __atomic_exchange_n(&b->socket, -1, __ATOMIC_ACQ_REL);
    if (fd < 0)
        return -1;
    return close(fd);
}

} // namespace

extern "C" {

// The tables are indexed directly by type, so positions matter: entry 4 is TCP, entry 5 is UDP,
// and the NULL entries mark types without operations. A new type needs its function at the same
// index in all six tables.
CommPathInitFunc const zent_phy_path_init[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, initTCPCommunicationPath, initUDPCommunicationPath, NULL, NULL, NULL};
CommPathOpenFunc const zent_phy_path_open[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, openTCPCommunicationPath, openUDPCommunicationPath, NULL, NULL, NULL};
CommPathTxRxFunc const zent_phy_path_send[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, sendTCPCommunicationPath, sendUDPCommunicationPath, NULL, NULL, NULL};
CommPathTxRxFunc const zent_phy_path_recv[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, recvTCPCommunicationPath, recvUDPCommunicationPath, NULL, NULL, NULL};
CommPathTxRxFunc const zent_phy_path_recvmsg[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, recvMsgTCPCommunicationPath, recvMsgUDPCommunicationPath,
    NULL, NULL, NULL};
CommPathCloseFunc const zent_phy_path_close[COMM_PATH_TYPES] = {
    NULL, NULL, NULL, NULL, closeTCPCommunicationPath, closeUDPCommunicationPath, NULL, NULL, NULL};

int fillCommunicationPathOperations(CommunicationPath *path, int32_t type)
{
    if (path == NULL || type < 0 || type >= COMM_PATH_TYPES)
        return -1;
    // Testing the init table alone is enough because the six tables have their entries filled at
    // the same indexes. The check precedes the first assignment, so a refused type leaves path
    // unchanged.
    if (zent_phy_path_init[type] == NULL)
        return -1;
    path->init = zent_phy_path_init[type];
    path->open = zent_phy_path_open[type];
    path->send = zent_phy_path_send[type];
    path->recv = zent_phy_path_recv[type];
    path->recvMsg = zent_phy_path_recvmsg[type];
    path->close = zent_phy_path_close[type];
    return 0;
}

int32_t getCommunicationPathState(const CommunicationPath *path)
{
    if (path == NULL)
        return -1;
    return __atomic_load_n(&path->state, __ATOMIC_ACQUIRE);
}

void setCommunicationPathState(CommunicationPath *path, int32_t state)
{
    if (path != NULL)
        __atomic_store_n(&path->state, state, __ATOMIC_RELEASE);
}

// Changes the state by compare-and-exchange so that a close happening at the same moment isn't
// overwritten by a late error report.
void markCommunicationPathBroken(CommunicationPath *path)
{
    if (path == NULL)
        return;
    int32_t s = __atomic_load_n(&path->state, __ATOMIC_ACQUIRE);
    // A closed, stopped or deleted path keeps its state.
    while (s >= COMM_PATH_STATE_ADDED && s <= COMM_PATH_STATE_TRANSFERRING) {
        // On failure the exchange puts the current state into s and the loop condition is tested
        // again: if s was 3 and another thread has just stored 6, the loop ends and the path stays
        // closed.
        if (__atomic_compare_exchange_n(&path->state, &s, COMM_PATH_STATE_BROKEN, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    }
}

int isCommunicationPathRunning(const CommunicationPath *path)
{
    if (path == NULL)
        return 0;
    // The flag must be exactly 1; other non-zero values count as not running.
    return __atomic_load_n(&path->running, __ATOMIC_ACQUIRE) == 1;
}

/* ---- Address blocks ---------------------------------------------------- */

int initTCPPath(PathIPInfo *block, const CommunicationPathParams *params)
{
    return initBlock(block, COMM_PATH_TYPE_TCP, params, COMM_PATH_TASK_TCP_CLIENT);
}

int initUDPPath(PathIPInfo *block, const CommunicationPathParams *params)
{
    return initBlock(block, COMM_PATH_TYPE_UDP, params, COMM_PATH_TASK_UDP_SENDER);
}

int openTCPPath(PathIPInfo *block, const void *localAddress)
{
    if (block == NULL || block->type != COMM_PATH_TYPE_TCP || loadSocket(block) >= 0)
        return -1;
    if (block->task == COMM_PATH_TASK_TCP_SERVER) {
        if (block->sourcePort == 0)
            return -1;
        int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0)
            return -1;
        sockaddr_in local = socketAddress(block->sourceIP, block->sourcePort);
        if (setReuse(fd) != 0 || bind(fd, (const sockaddr *)&local, sizeof local) != 0) {
            closeQuietly(fd);
            return -1;
        }
        int r = listen(fd, kListenBacklog);
        if (r != 0) {
            closeQuietly(fd);
            return -1;
        }
        storeSocket(block, fd);
        return r;
    }
    return openTCPClientPath(block, (const struct sockaddr_in *)localAddress, COMM_PATH_CONNECT_TIMEOUT_MS);
}

// A connect that gives up after timeoutMs: the socket is non-blocking for
// the connect only, and blocking again (with its time-outs) afterwards.
static int connectBounded(int fd, const sockaddr_in *peer, int timeoutMs)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    bool ok;
    int r = connect(fd, (const sockaddr *)peer, sizeof *peer);
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // A signal ends poll early: the wait goes on only for what is left
        // of the time-out, or signals coming faster would stretch it forever.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t deadline = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000 + (timeoutMs > 0 ? timeoutMs : 0);
        pollfd w = {fd, POLLOUT, 0};
        int n;
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t left = deadline - ((int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000);
            n = poll(&w, 1, left > 0 ? (int)left : 0);
            if (n >= 0 || errno != EINTR)
                break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ok = n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        if (!ok && n == 0)
            errno = ETIMEDOUT;
        else if (!ok && err != 0)
            errno = err;
    } else {
        ok = r == 0;
    }
    return ok && fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int openTCPClientPath(PathIPInfo *block, const struct sockaddr_in *local, int timeoutMs)
{
    if (block == NULL || block->type != COMM_PATH_TYPE_TCP || block->task != COMM_PATH_TASK_TCP_CLIENT ||
        block->destinationPort == 0 || loadSocket(block) >= 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (setClientOptions(fd) != 0) {
        closeQuietly(fd);
        return -1;
    }
    if (local != NULL && local->sin_addr.s_addr != 0) {
        sockaddr_in a = *local;
        a.sin_family = AF_INET;
        a.sin_port = 0;
        if (bind(fd, (const sockaddr *)&a, sizeof a) != 0) {
            closeQuietly(fd);
            return -1;
        }
    }
    sockaddr_in peer = socketAddress(block->destinationIP, block->destinationPort);
    if (connectBounded(fd, &peer, timeoutMs) != 0) {
        closeQuietly(fd);
        return -1;
    }
    storeSocket(block, fd);
    setupPathIPInfo(block, fd);
    return 0;
}

// Joins the group held in the destination fields, on the interface whose address is in sourceIP (0
// leaves the choice to the system). The calls are chained through r: the first failure skips the
// rest, so errno still belongs to it when the socket is closed.
int openUDPMulticastPath(PathIPInfo *block)
{
    if (block == NULL || block->type != COMM_PATH_TYPE_UDP || loadSocket(block) >= 0)
        return -1;
    if (block->destinationPort == 0)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    // The socket is bound to the group address itself, not to a local one. On Linux this keeps out
    // datagrams sent to the same port but to another address or group.
    sockaddr_in group = socketAddress(block->destinationIP, block->destinationPort);
    ip_mreq mreq;
    mreq.imr_multiaddr.s_addr = htonl(block->destinationIP);
    mreq.imr_interface.s_addr = htonl(block->sourceIP);
    // With loop on, datagrams sent from this host also reach members on the same host, this socket
    // included.
    unsigned char loop = 1;
    in_addr iface;
    iface.s_addr = htonl(block->sourceIP);
    // A receive wakes at least every 3 s when nothing arrives, so a waiting thread gets a chance
    // to look at the path's state.
    int r = setTimeout(fd, SO_RCVTIMEO, 3);
    if (r == 0)
        r = setReuse(fd);
    if (r == 0)
        r = bind(fd, (const sockaddr *)&group, sizeof group);
    if (r == 0)
        r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    if (r == 0)
        r = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    if (r == 0)
        r = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    if (r != 0) {
        closeQuietly(fd);
        return -1;
    }
    storeSocket(block, fd);
    setupPathIPInfo(block, fd);
    return r;
}

int openUDPPath(PathIPInfo *block)
{
    if (block == NULL || block->type != COMM_PATH_TYPE_UDP || loadSocket(block) >= 0)
        return -1;
    switch (block->task) {
    case COMM_PATH_TASK_UDP_MCAST:
        return openUDPMulticastPath(block);
    case COMM_PATH_TASK_UDP_RECEIVER: {
        if (block->sourcePort == 0)
            return -1;
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0)
            return -1;
        // A sourceIP of 0 binds to all local interfaces. setupPathIPInfo isn't called for this
        // role, as it refuses it.
        sockaddr_in local = socketAddress(block->sourceIP, block->sourcePort);
        int r = bind(fd, (const sockaddr *)&local, sizeof local);
        if (r != 0) {
            closeQuietly(fd);
            return -1;
        }
        storeSocket(block, fd);
        return r;
    }
    case COMM_PATH_TASK_UDP_SENDER: {
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0)
            return -1;
        // No bind here: the kernel gives the socket a local port on the first send. The socket
        // isn't connected either, so setupPathIPInfo finds no peer and returns 1, which doesn't
        // count as an open failure.
        storeSocket(block, fd);
        setupPathIPInfo(block, fd);
        return 0;
    }
    default:
        return -1;
    }
}

int sendToTCPPath(PathIPInfo *block, CommPathTxRxArg *arg)
{
    int fd = block != NULL ? loadSocket(block) : -1;
    if (fd < 0 || !usableArg(arg))
        return -1;
    return sendAll(fd, arg->buffer, arg->length);
}

int recvFromTCPPath(PathIPInfo *block, CommPathTxRxArg *arg)
{
    return recvTCP(block, arg);
}

int sendToUDPPath(PathIPInfo *block, CommPathTxRxArg *arg)
{
    return sendUDP(block, arg);
}

int recvFromUDPPath(PathIPInfo *block, CommPathTxRxArg *arg)
{
    return recvUDP(block, arg);
}

int closeTCPPath(PathIPInfo *block)
{
    if (block == NULL)
        return -1;
    return closeBlockSocket(block);
}

// A multicast member leaves its group before the descriptor is given up. Group and interface must
// be those used at the join, which is why recvUDP doesn't replace the destination of a multicast
// block. The result of leaving is ignored because the close ends the membership anyway.
int closeUDPPath(PathIPInfo *block)
{
    if (block == NULL)
        return -1;
    int fd = loadSocket(block);
    if (fd < 0)
        return -1;
    if (block->task == COMM_PATH_TASK_UDP_MCAST) {
        ip_mreq mreq;
        mreq.imr_multiaddr.s_addr = htonl(block->destinationIP);
        mreq.imr_interface.s_addr = htonl(block->sourceIP);
        setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
    }
    return closeBlockSocket(block);
}

// Waits for one connection and returns its descriptor, which the caller then owns and must close.
// The block keeps its listening socket, so the function can be called repeatedly.
int acceptTCPPath(PathIPInfo *block)
{
    if (block == NULL || block->type != COMM_PATH_TYPE_TCP ||
        block->task != COMM_PATH_TASK_TCP_SERVER)
        return -1;
    int lfd = loadSocket(block);
    if (lfd < 0)
        return -1;
    int fd;
    do {
        fd = accept(lfd, NULL, NULL);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if (setClientOptions(fd) != 0) {
        closeQuietly(fd);
        return -1;
    }
    return fd;
}

/* ---- Path operations --------------------------------------------------- */

int initTCPCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params)
{
    return path == NULL ? -1 : initTCPPath(&path->ipInfo, params);
}

int initUDPCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params)
{
    return path == NULL ? -1 : initUDPPath(&path->ipInfo, params);
}

int openTCPCommunicationPath(CommunicationPath *path, const void *localAddress)
{
    return path == NULL ? -1 : openTCPPath(&path->ipInfo, localAddress);
}

int openUDPCommunicationPath(CommunicationPath *path, const void *)
{
    return path == NULL ? -1 : openUDPPath(&path->ipInfo);
}

int sendTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    if (path == NULL)
        return -1;
    int r = sendToTCPPath(&path->ipInfo, arg);
    // Only a failure on an existing socket with a valid argument counts as a broken connection. A
    // NULL buffer, a zero length or a path without a socket returns -1 and leaves the state alone.
    if (r < 0 && loadSocket(&path->ipInfo) >= 0 && usableArg(arg))
        markCommunicationPathBroken(path);
    return r;
}

int sendUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    return path == NULL ? -1 : sendUDP(&path->ipInfo, arg);
}

int recvTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    return path == NULL ? -1 : recvTCP(&path->ipInfo, arg);
}

int recvUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    return path == NULL ? -1 : recvUDP(&path->ipInfo, arg);
}

int recvMsgTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    return recvMsgFromCommunicationPath(path, arg);
}

// No framing is needed: one datagram is one message, and its length comes back from the receive.
// Bytes beyond the buffer are dropped by the kernel.
int recvMsgUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    return recvUDPCommunicationPath(path, arg);
}

int closeTCPCommunicationPath(CommunicationPath *path, void *)
{
    return path == NULL ? -1 : closeTCPPath(&path->ipInfo);
}

int closeUDPCommunicationPath(CommunicationPath *path, void *)
{
    return path == NULL ? -1 : closeUDPPath(&path->ipInfo);
}

/* ---- Framed receive ---------------------------------------------------- */

int recvBytesFromCommunicationPath(CommunicationPath *path, int32_t count, CommPathTxRxArg *arg)
{
    if (path == NULL || path->recv == NULL || count < 1 || count > COMM_PATH_MAX_RECV_BYTES)
        return -1;
    if (arg != NULL && (arg->buffer == NULL || arg->length < count))
        return -1;
    // Bytes to be dropped still have to be read off the stream; this buffer takes them, and the
    // upper limit on count keeps the fill inside it.
    unsigned char scratch[COMM_PATH_MAX_RECV_BYTES];
    unsigned char *dest = arg != NULL ? (unsigned char *)arg->buffer : scratch;
    sockaddr_in *address = arg != NULL ? arg->address : NULL;
    int32_t fill = 0;
    while (fill < count) {
        CommPathTxRxArg step;
        step.address = address;
        step.buffer = dest + fill;
        step.length = count - fill;
        int n = path->recv(path, &step);
        // The receive function may have cleared the address, as recvTCP does; the result is
        // carried into the next step and finally to the caller.
        address = step.address;
        if (n > 0) {
            fill += n;
        } else if (n == 0) {
            break;
        } else if (!isTimeout(errno)) {
            return -1;
        }
        // Checked after every receive, so once the path is closed the call returns -1 even if the
        // last bytes have just arrived.
        if (getCommunicationPathState(path) == COMM_PATH_STATE_CLOSED)
            return -1;
    }
    if (fill < count)
        return 0;
    if (arg != NULL)
        arg->address = address;
    return count;
}

// Reads the 16-byte header, takes the frame length from it, then reads the part that fits and
// drops the rest, so that the stream stands at the next header. With a 40-byte buffer and a
// 100-byte frame, kept is 40, body is 24, and 60 bytes are dropped; the return value is 40.
int recvMsgFromCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg)
{
    if (path == NULL || arg == NULL || arg->buffer == NULL || arg->length < PHY_SHORT_HEADER_LENGTH)
        return -1;
    unsigned char header[PHY_SHORT_HEADER_LENGTH];
    CommPathTxRxArg h;
    h.address = arg->address;
    h.buffer = header;
    h.length = sizeof header;
    int r = recvBytesFromCommunicationPath(path, PHY_SHORT_HEADER_LENGTH, &h);
    if (r <= 0)
        return r;
    // The first four header bytes are the length of the whole frame, header included, top byte
    // first: 00 00 01 10 gives 272. The casts keep the shift by 24 out of the sign bit of an int.
    uint32_t total = ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) |
                     ((uint32_t)header[2] << 8) | header[3];
    // Compared while still unsigned, so a word such as 0xFFFFFFFF is rejected here and can't turn
    // negative in the casts below. The limits also keep the body and the dropped rest within what
    // one recvBytesFromCommunicationPath call accepts.
    if (total > PHY_MAX_RX_FRAME || total < PHY_SHORT_HEADER_LENGTH) {
        errno = EPROTO;
        return -1;
    }
    int32_t size = arg->length;
    int32_t kept = (int32_t)total < size ? (int32_t)total : size;
    int32_t body = kept - PHY_SHORT_HEADER_LENGTH;
    unsigned char *out = (unsigned char *)arg->buffer;
    sockaddr_in *sender = h.address;
    // A frame of just 16 bytes has no body, and a count of 0 would be refused as an error.
    if (body > 0) {
        CommPathTxRxArg b;
        b.address = sender;
        b.buffer = out + PHY_SHORT_HEADER_LENGTH;
        b.length = body;
        r = recvBytesFromCommunicationPath(path, body, &b);
        if (r <= 0)
            return r;
        sender = b.address;
    }
    if ((int32_t)total > size) {
        r = recvBytesFromCommunicationPath(path, (int32_t)total - size, NULL);
        if (r <= 0)
            return r;
    }
    // The header is stored last, and arg's length and address change only now. If the body fails,
    // both still have their old values, though bytes after the first 16 of the buffer may already
    // be overwritten.
    memcpy(out, header, sizeof header);
    arg->length = body + PHY_SHORT_HEADER_LENGTH;
    arg->address = sender;
    return arg->length;
}

/* ---- Address helpers --------------------------------------------------- */

int setPathIPSource(PathIPInfo *block, const uint32_t *ip, uint16_t port)
{
    if (block == NULL || (block->type != COMM_PATH_TYPE_TCP && block->type != COMM_PATH_TYPE_UDP))
        return -1;
    if (block->type == COMM_PATH_TYPE_TCP && block->task == COMM_PATH_TASK_TCP_SERVER && port == 0)
        return -1;
    block->sourceIP = ip != NULL ? *ip : 0;
    block->sourcePort = port;
    return 0;
}

// Port 0 is refused at once only for a multicast member. A TCP client with port 0 is accepted here
// and turned down later by openTCPPath.
int setPathIPDestination(PathIPInfo *block, const uint32_t *ip, uint16_t port)
{
    if (block == NULL || (block->type != COMM_PATH_TYPE_TCP && block->type != COMM_PATH_TYPE_UDP))
        return -1;
    if (block->type == COMM_PATH_TYPE_UDP && block->task == COMM_PATH_TASK_UDP_MCAST && port == 0)
        return -1;
    block->destinationIP = ip != NULL ? *ip : 0;
    block->destinationPort = port;
    return 0;
}

int setupPathIPInfo(PathIPInfo *block, int32_t socket)
{
    if (block == NULL || (block->type != COMM_PATH_TYPE_TCP && block->type != COMM_PATH_TYPE_UDP))
        return -1;
    if (block->task != COMM_PATH_TASK_TCP_CLIENT && block->task != COMM_PATH_TASK_UDP_MCAST &&
        block->task != COMM_PATH_TASK_UDP_SENDER)
        return -1;
    if (socket >= 0)
        storeSocket(block, socket);
    int fd = loadSocket(block);
    if (fd < 0)
        return -1;
    int result = 0;
    // A multicast member's socket is bound to its group: the source block
    // keeps the interface the group was joined on.
    if (block->task != COMM_PATH_TASK_UDP_MCAST && (block->sourcePort == 0 || block->sourceIP == 0)) {
        sockaddr_in a;
        socklen_t len = sizeof a;
        if (getsockname(fd, (sockaddr *)&a, &len) == 0 && a.sin_family == AF_INET) {
            block->sourceIP = ntohl(a.sin_addr.s_addr);
            block->sourcePort = ntohs(a.sin_port);
        } else {
            result = 1;
        }
    }
    if (block->destinationPort == 0 || block->destinationIP == 0) {
        sockaddr_in a;
        socklen_t len = sizeof a;
        if (getpeername(fd, (sockaddr *)&a, &len) == 0 && a.sin_family == AF_INET) {
            block->destinationIP = ntohl(a.sin_addr.s_addr);
            block->destinationPort = ntohs(a.sin_port);
        } else {
            result = 1;
        }
    }
    return result;
}

// A record already present is overwritten in place, so the same one can serve for many sends
// without a new allocation.
int setCommPathTxRxArgDestination(struct sockaddr_in **address, const uint32_t *ip, uint16_t port)
{
    if (address == NULL)
        return -1;
    if (*address == NULL) {
        *address = (sockaddr_in *)malloc(sizeof(sockaddr_in));
        if (*address == NULL)
            return -1;
    }
    **address = socketAddress(ip != NULL ? *ip : 0, port);
    return 0;
}

int pathIPInfoToStr(char *text, const PathIPInfo *block)
{
    if (text == NULL || block == NULL)
        return -1;
    if (block->type != COMM_PATH_TYPE_TCP && block->type != COMM_PATH_TYPE_UDP)
        return -1;
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(block->sourceIP);
    inet_ntop(AF_INET, &a, src, sizeof src);
    a.s_addr = htonl(block->destinationIP);
    inet_ntop(AF_INET, &a, dst, sizeof dst);
    // snprintf limits the output to PATH_IP_INFO_STR_SIZE whatever the real size of text, which is
    // why the caller must provide that much room.
    snprintf(text, PATH_IP_INFO_STR_SIZE,
             "Path: %p\n\t\ttype=%d\n\t\ttask=%d\n\t\tsource = [%s : %d]\n"
             "\t\tdestination = [%s : %d]\n\t\tsocket = %d\n",
             (const void *)block, (int)block->type, (int)block->task, src, (int)block->sourcePort,
             dst, (int)block->destinationPort, (int)loadSocket(block));
    return 0;
}

// Only checks that the block exists and has a TCP or UDP type; it produces no text.
// pathIPInfoToStr gives the readable form.
int describePathIPInfo(const PathIPInfo *block)
{
    if (block == NULL || (block->type != COMM_PATH_TYPE_TCP && block->type != COMM_PATH_TYPE_UDP))
        return -1;
    return 0;
}

int describePathInfo(const CommunicationPath *path)
{
    return path == NULL ? -1 : 0;
}

CommPathTxRxArg *showCommPathTxRxArg(CommPathTxRxArg *arg)
{
    return arg;
}

} // extern "C"
