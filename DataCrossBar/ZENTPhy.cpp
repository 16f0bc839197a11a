// The phy of a data cross bar node: path table, path threads, translation
// between wire frames and local messages, daemons and maintenance.
//
// Invariants of a path slot (all under pathLock):
// - a slot is in use while its resource ID is held and its index equals it;
// - users counts calls of this module inside the path (sends, receives,
//   opens, takes from its own tunnel); liveThreads counts its threads still
//   in their bodies; the socket is closed for real only when both are 0, a
//   close before that only shuts the connection down (which wakes every
//   blocked call) and leaves the close to the last one out;
// - deleting is set while a delete joins the threads and waits for users;
//   no new use starts then, and the slot's memory is cleared only after.
// Nothing is called into another component while pathLock is held; a
// path's rxLock is taken after pathLock, never the other way round.
#include "ZENTPhy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTDataXBar.h"

static_assert(offsetof(ZENTLocalMessageHeader, payloadType) == ZENT_LOCAL_OFFSET_TYPE, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, pathIndex) == ZENT_LOCAL_OFFSET_PATH, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, hasPhyHeader) == ZENT_LOCAL_OFFSET_HAS_PHY_HEADER,
              "layout");
static_assert(offsetof(ZENTLocalMessageHeader, route0) == ZENT_LOCAL_OFFSET_ROUTE0, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, hasSender) == ZENT_LOCAL_OFFSET_HAS_SENDER, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, senderIP) == ZENT_LOCAL_OFFSET_SENDER_IP, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, senderPort) == ZENT_LOCAL_OFFSET_SENDER_PORT,
              "layout");
static_assert(sizeof(ZENTNetworkInterfaceEntry) == 128 + 4 + 16, "interface entry");
static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 socket address");

namespace {

const char *const kSource = "DataCrossBar/ZENTPhy";

const int32_t kSendTake = PHY_MAX_TX_MESSAGE;   // what a path's send thread takes
const int32_t kMCastSendTake = 10236;           // what the multicast send thread takes
const int32_t kBareMax = ZENT_LOCAL_MESSAGE_MAX; // a bare payload goes to a plain client
const int32_t kFrameRoom = ZENT_LOCAL_MESSAGE_MAX;
// A stream path's send thread writes up to this many queued messages, in
// all at most kBatchRoom bytes, with one send. A frame is at most 4 bytes
// longer than its local message.
const int32_t kBatchMessages = 64;
const int32_t kBatchRoom = 65536;
const int32_t kBatchFrameRoom = kBatchRoom + 4 * kBatchMessages;
const int32_t kUseWaitUs = 1000;
const int32_t kAcceptRetryUs = 20000;
const int32_t kMaintenanceSleepUs = 1000000;
const int32_t kInterfacePasses = 5;

enum JoinMark { kJoinNone = 0, kJoinStarted = 1, kJoinRunning = 2, kJoinDone = 3 };

/* ---- Byte helpers ------------------------------------------------------ */

uint32_t loadWord(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void storeWord(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

uint32_t loadBigWord(const unsigned char *p)
{
    return ntohl(loadWord(p));
}

void storeBigWord(unsigned char *p, uint32_t v)
{
    storeWord(p, htonl(v));
}

// Swaps a payload between host and network order by its type (1: 16-bit
// units, 2: 32-bit units, anything else: bytes). Trailing bytes that do not
// fill a unit stay as they are.
void swapPayload(unsigned char *p, int32_t length, uint32_t type)
{
    if (type == PHY_PAYLOAD_16BIT) {
        for (int32_t i = 0; i + 2 <= length; i += 2) {
            uint16_t v;
            memcpy(&v, p + i, sizeof v);
            v = htons(v);
            memcpy(p + i, &v, sizeof v);
        }
    } else if (type == PHY_PAYLOAD_32BIT) {
        for (int32_t i = 0; i + 4 <= length; i += 4)
            storeWord(p + i, htonl(loadWord(p + i)));
    }
}

bool isTimeout(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

/* ---- Locks and atomics ------------------------------------------------- */

struct PathLockHold {
    explicit PathLockHold(ZENTPhy *p) : phy(p) { lockZENTMutex(&phy->pathLock); }
    ~PathLockHold() { unlockZENTMutex(&phy->pathLock); }
    PathLockHold(const PathLockHold &) = delete;
    PathLockHold &operator=(const PathLockHold &) = delete;
    ZENTPhy *phy;
};

void setPathRunning(CommunicationPath *p, uint8_t v)
{
    __atomic_store_n(&p->running, v, __ATOMIC_RELEASE);
}

bool phyRunning(const ZENTPhy *phy)
{
    return __atomic_load_n(&phy->running, __ATOMIC_ACQUIRE) == 1;
}

int32_t pathSocket(const CommunicationPath *p)
{
    return __atomic_load_n(&p->ipInfo.socket, __ATOMIC_ACQUIRE);
}

CommunicationDataTunnel *loadRxTunnel(CommunicationPath *p)
{
    return __atomic_load_n(&p->rxTunnel, __ATOMIC_ACQUIRE);
}

bool validSlot(int32_t slot)
{
    return slot >= 0 && slot < ZENT_PHY_MAX_PATHS;
}

bool validDaemon(int32_t number)
{
    return number >= 0 && number < ZENT_PHY_DAEMONS;
}

// 2 -> 3 only: a close or a break that happened meanwhile wins.
void markTransferring(CommunicationPath *p)
{
    int32_t open = COMM_PATH_STATE_OPEN;
    __atomic_compare_exchange_n(&p->state, &open, COMM_PATH_STATE_TRANSFERRING, false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool isOpenState(int32_t s)
{
    return s == COMM_PATH_STATE_OPEN || s == COMM_PATH_STATE_TRANSFERRING;
}

/* ---- Slots (pathLock held) --------------------------------------------- */

CommunicationPath *pathAt(ZENTPhy *phy, int32_t slot)
{
    if (!validSlot(slot))
        return NULL;
    CommunicationPath *p = (CommunicationPath *)getZENTResource(&phy->paths, slot);
    if (p == NULL || p->index != slot)
        return NULL;
    return p;
}

void shutdownSocket(CommunicationPath *p)
{
    int fd = pathSocket(p);
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

int realClose(CommunicationPath *p, void *arg)
{
    if (pathSocket(p) < 0)
        return 0;
    if (p->close != NULL)
        return p->close(p, arg);
    int fd = __atomic_exchange_n(&p->ipInfo.socket, -1, __ATOMIC_ACQ_REL);
    return fd >= 0 ? close(fd) : 0;
}

void finishDeferredClose(ZENTPhy *phy, int32_t slot, CommunicationPath *p)
{
    ZENTPhyPathControl *c = &phy->control[slot];
    if (c->closeDeferred && c->users == 0 && c->liveThreads == 0) {
        realClose(p, NULL);
        c->closeDeferred = 0;
    }
}

// The close of closeCommunicationPath. A path still used by a thread or a
// call is shut down now and closed by the last one out.
int closeLocked(ZENTPhy *phy, int32_t slot, CommunicationPath *p, void *arg)
{
    int32_t st = getCommunicationPathState(p);
    if (st == COMM_PATH_STATE_CLOSED || st == COMM_PATH_STATE_STOPPED ||
        st == COMM_PATH_STATE_DELETED)
        return -1;
    ZENTPhyPathControl *c = &phy->control[slot];
    if (c->users > 0 || c->liveThreads > 0) {
        shutdownSocket(p);
        c->closeDeferred = 1;
        setCommunicationPathState(p, COMM_PATH_STATE_CLOSED);
        return 0;
    }
    bool hadSocket = pathSocket(p) >= 0;
    int r = st == COMM_PATH_STATE_ADDED ? 0 : realClose(p, arg);
    setCommunicationPathState(p, COMM_PATH_STATE_CLOSED);
    if (st == COMM_PATH_STATE_ADDED || r == 0 || st == COMM_PATH_STATE_BROKEN || !hadSocket)
        return 0;
    return -1;
}

// A use keeps the slot's memory, tunnels and socket alive while a call
// works on it without pathLock.
CommunicationPath *acquireUse(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised)
        return NULL;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL || phy->control[slot].deleting)
        return NULL;
    phy->control[slot].users++;
    return p;
}

void releaseUse(ZENTPhy *phy, int32_t slot)
{
    PathLockHold hold(phy);
    ZENTPhyPathControl *c = &phy->control[slot];
    if (c->users > 0)
        c->users--;
    CommunicationPath *p = pathAt(phy, slot);
    if (p != NULL)
        finishDeferredClose(phy, slot, p);
}

void freeOwnTunnel(CommunicationDataTunnel *t)
{
    if (t != NULL) {
        destroyCommunicationDataTunnel(t);
        free(t);
    }
}

// A woken blocking tunnel answers every later take at once; a daemon that
// starts again needs its send tunnel waiting again.
void rearmTunnel(CommunicationDataTunnel *t)
{
    if (t == NULL || t->blocking != COMM_TUNNEL_BLOCKING)
        return;
    ZENTCondMutexPair *pairs[2] = {NULL, NULL};
    if (t->mode != COMM_TUNNEL_MODE_DIR1)
        pairs[0] = &t->pair0;
    if (t->mode != COMM_TUNNEL_MODE_DIR0)
        pairs[1] = &t->pair1;
    for (ZENTCondMutexPair *pair : pairs) {
        if (pair == NULL)
            continue;
        lockZENTCondMutexPair(pair);
        if (checkZENTCondMutexPair(pair) == COMM_TUNNEL_WOKEN_MARK)
            markZENTCondMutexPair(pair, COMM_TUNNEL_BLOCKING);
        unlockZENTCondMutexPair(pair);
    }
}

void wakeTunnel(CommunicationDataTunnel *t)
{
    if (t != NULL && t->wakeFunc != NULL)
        t->wakeFunc(t);
}

void joinHandle(pthread_t handle)
{
    if (handle != 0)
        joinZENTThread(handle, NULL);
}

// Clears the slot once its threads and users are gone (pathLock held).
void clearSlot(ZENTPhy *phy, int32_t slot, CommunicationPath *p)
{
    realClose(p, NULL);
    if (p->ownRxTunnel != NULL && p->rxTunnel == p->ownRxTunnel)
        p->rxTunnel = NULL;
    if (p->ownTxTunnel != NULL && p->txTunnel == p->ownTxTunnel)
        p->txTunnel = NULL;
    if (slot < ZENT_PHY_DAEMONS) {
        CommunicationDaemon *d = &phy->daemons[slot];
        if (d->txTunnel == p->ownTxTunnel)
            d->txTunnel = NULL;
        if (d->rxTunnel == p->ownRxTunnel)
            d->rxTunnel = NULL;
    }
    freeOwnTunnel(p->ownRxTunnel);
    freeOwnTunnel(p->ownTxTunnel);
    if (p->rxLock != NULL)
        freeZENTMutex(p->rxLock);
    memset(p, 0, sizeof *p);
    p->index = -1;
    p->ipInfo.socket = -1;
    p->state = COMM_PATH_STATE_DELETED;
    ZENTPhyPathControl *c = &phy->control[slot];
    uint32_t generation = c->generation;
    memset(c, 0, sizeof *c);
    c->generation = generation;
    // The daemons' IDs stay reserved for the phy's whole life.
    if (slot >= ZENT_PHY_FIRST_CONNECTION_SLOT)
        releaseZENTResource(&phy->paths, slot);
}

// Deletes a slot: ends its threads, waits for its users, frees what the
// phy made for it. With checkGeneration, only the path of that generation.
int deleteSlot(ZENTPhy *phy, int32_t slot, bool checkGeneration, uint32_t generation)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    pthread_t recvThread = 0;
    pthread_t sendThread = 0;
    CommunicationPath *p;
    {
        PathLockHold hold(phy);
        p = pathAt(phy, slot);
        ZENTPhyPathControl *c = &phy->control[slot];
        if (p == NULL || c->deleting || (checkGeneration && c->generation != generation))
            return -1;
        c->deleting = 1;
        int32_t st = getCommunicationPathState(p);
        if (st != COMM_PATH_STATE_CLOSED && st != COMM_PATH_STATE_STOPPED)
            closeLocked(phy, slot, p, NULL);
        setPathRunning(p, 0);
        if (c->users > 0 || c->liveThreads > 0)
            shutdownSocket(p);
        wakeTunnel(p->txTunnel);
        if (c->recvStarted)
            recvThread = p->recvThread;
        if (c->sendStarted)
            sendThread = p->sendThread;
        c->recvStarted = 0;
        c->sendStarted = 0;
    }
    joinHandle(sendThread);
    joinHandle(recvThread);
    for (;;) {
        {
            PathLockHold hold(phy);
            ZENTPhyPathControl *c = &phy->control[slot];
            if (c->users == 0 && c->liveThreads == 0) {
                clearSlot(phy, slot, p);
                return 0;
            }
        }
        zentUSleep(kUseWaitUs);
    }
}

// Frames go out as they are written: a small control frame held back by
// Nagle's rule would wait for the peer's delayed acknowledgement (some
// 40 ms), and a flow request or confirm with it.
void setFramesNoDelay(int fd)
{
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The client options of every connection (receive time-out 1 s, send
// time-out 30 s, linger on with 0 s), and a connect that waits at most
// timeoutMs. The socket goes into the path's block only once connected.
int openTCPClientBounded(CommunicationPath *p, const struct sockaddr_in *local, int timeoutMs)
{
    if (pathSocket(p) >= 0 || openTCPClientPath(&p->ipInfo, local, timeoutMs) != 0)
        return -1;
    setFramesNoDelay(pathSocket(p));
    return 0;
}

/* ---- Frames and local messages ----------------------------------------- */

// Length of the frame a local message becomes, or -1 when it cannot be
// sent (class, size, or a frame over what receivers take).
int32_t frameLengthOf(const unsigned char *m, int32_t length, int32_t *headerOut)
{
    int32_t h = getZENTLocalMessageHeaderLength(m, length);
    if (h < 0)
        return -1;
    *headerOut = h;
    int64_t payload = (int64_t)length - h;
    uint32_t cls = loadWord(m + ZENT_LOCAL_OFFSET_CLASS);
    int64_t frame;
    if (cls == PHY_CLASS_CONNECTION || cls == PHY_CLASS_ROUTING) {
        frame = payload + PHY_SHORT_HEADER_LENGTH;
    } else if (m[ZENT_LOCAL_OFFSET_HAS_PHY_HEADER] == 0) {
        return payload <= kBareMax ? (int32_t)payload : -1;
    } else {
        frame = payload + PHY_HEADER_LENGTH;
    }
    return frame <= ZENT_PHY_MAX_FRAME ? (int32_t)frame : -1;
}

int logRefusedSend(int32_t slot, int32_t length)
{
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
              "Phy refused a local message of %d bytes for path %d\n", (int)length, (int)slot);
    return -1;
}

int logRefusedFrame(int32_t slot, int32_t length)
{
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
              "Phy path %d dropped a frame of %d bytes\n", (int)slot, (int)length);
    return -1;
}

/* ---- Network interfaces ------------------------------------------------ */

int compareInterfaces(const void *key, const void *element)
{
    const ZENTNetworkInterfaceEntry *a = (const ZENTNetworkInterfaceEntry *)key;
    const ZENTNetworkInterfaceEntry *b = (const ZENTNetworkInterfaceEntry *)element;
    int r = strncmp(a->name, b->name, sizeof a->name);
    if (r != 0)
        return r;
    uint32_t x = ntohl(a->address.sin_addr.s_addr);
    uint32_t y = ntohl(b->address.sin_addr.s_addr);
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* ---- Daemons ----------------------------------------------------------- */

void resetDaemon(ZENTPhy *phy, CommunicationDaemon *d)
{
    memset(d, 0, sizeof *d);
    d->number = -1;
    d->reserved = -1;
    d->addressCopy.socket = -1;
    d->phy = phy;
}

void nameDaemon(CommunicationDaemon *d, const char *name, const char *format, int32_t number)
{
    if (name != NULL)
        snprintf(d->name, sizeof d->name, "%s", name);
    else
        snprintf(d->name, sizeof d->name, format, (int)number);
}

// Fills the record of a daemon whose path sits in slot = number.
void configureDaemon(ZENTPhy *phy, int32_t number, const char *name, const char *format,
                     const uint32_t *ip)
{
    CommunicationDaemon *d = &phy->daemons[number];
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, number);
    resetDaemon(phy, d);
    d->number = number;
    nameDaemon(d, name, format, number);
    d->path = p;
    d->anyAddress = (ip == NULL || *ip == 0) ? 1 : 0;
    if (p != NULL)
        d->addressCopy = p->ipInfo;
    d->addressCopy.socket = -1;
}

// A daemon may be set up again only while it does not run; its old path
// goes first.
int prepareDaemonSlot(ZENTPhy *phy, int32_t number)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number))
        return -1;
    CommunicationDaemon *d = &phy->daemons[number];
    if (isCommunicationDaemonRunning(d))
        return -1;
    if (hasCommunicationPath(phy, number))
        delCommunicationPath(phy, number);
    resetDaemon(phy, d);
    return 0;
}

void setReceiveTimeout(CommunicationPath *p, int seconds)
{
    int fd = pathSocket(p);
    if (fd < 0)
        return;
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// UDP daemons hand what they receive to the routing agent.
void registerWithRouting(ZENTPhy *phy, int32_t slot)
{
    CommunicationDataTunnel *t =
        phy->node != NULL ? registerDataXBarRoutingDaemon(phy->node, slot) : NULL;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    CommunicationDaemon *d = &phy->daemons[slot];
    if (p == NULL)
        return;
    if (t != NULL) {
        lockZENTMutex(p->rxLock);
        __atomic_store_n(&p->rxTunnel, t, __ATOMIC_RELEASE);
        unlockZENTMutex(p->rxLock);
    }
    d->rxTunnel = loadRxTunnel(p);
    d->txTunnel = p->txTunnel;
}

// Opens a daemon's datagram path again after a stop or a break.
int reopenDaemonPath(ZENTPhy *phy, int32_t slot)
{
    pthread_t recvThread = 0;
    pthread_t sendThread = 0;
    {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        if (p == NULL)
            return -1;
        ZENTPhyPathControl *c = &phy->control[slot];
        if (c->recvStarted)
            recvThread = p->recvThread;
        if (c->sendStarted)
            sendThread = p->sendThread;
        c->recvStarted = 0;
        c->sendStarted = 0;
    }
    joinHandle(sendThread);
    joinHandle(recvThread);
    CommunicationPath *p = acquireUse(phy, slot);
    if (p == NULL)
        return -1;
    int r = 0;
    {
        PathLockHold hold(phy);
        ZENTPhyPathControl *c = &phy->control[slot];
        bool open = isOpenState(getCommunicationPathState(p)) && pathSocket(p) >= 0 &&
                    !c->closeDeferred;
        if (!open) {
            if (c->liveThreads > 0) {
                r = -1;
            } else {
                // Only this call uses the path now.
                realClose(p, NULL);
                c->closeDeferred = 0;
                setCommunicationPathState(p, COMM_PATH_STATE_INIT);
            }
        }
        setPathRunning(p, 1);
        rearmTunnel(p->txTunnel);
    }
    if (r == 0 && !isOpenState(getCommunicationPathState(p))) {
        r = p->open != NULL ? p->open(p, NULL) : -1;
        if (r >= 0) {
            setReceiveTimeout(p, 1);
            setCommunicationPathState(p, COMM_PATH_STATE_OPEN);
            r = 0;
        }
    }
    releaseUse(phy, slot);
    return r;
}

pthread_t takeDaemonHandle(CommunicationDaemon *d, int i)
{
    pthread_t h = d->threads[i];
    d->threads[i] = 0;
    return h;
}

// Joins the daemon's ended threads before new ones are made (the same
// handle may sit in both fields).
void joinDaemonThreads(CommunicationDaemon *d, int *result)
{
    pthread_t a = takeDaemonHandle(d, 0);
    pthread_t b = takeDaemonHandle(d, 1);
    if (a != 0 && joinZENTThread(a, NULL) != 0)
        *result |= -1;
    if (b != 0 && !pthread_equal(a, b) && joinZENTThread(b, NULL) != 0)
        *result |= -1;
}

void shutdownDaemonSocket(ZENTPhy *phy, CommunicationDaemon *d)
{
    lockZENTMutex(&phy->daemonSocketLock);
    if (d->path != NULL)
        shutdownSocket(d->path);
    unlockZENTMutex(&phy->daemonSocketLock);
}

int startDaemonLocked(ZENTPhy *phy, int32_t number)
{
    CommunicationDaemon *d = &phy->daemons[number];
    if (d->number == -1)
        return 0;
    if (isCommunicationDaemonRunning(d)) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Communication Daemon [%s] is already running !\n", d->name);
        return 0;
    }
    if (!phyRunning(phy))
        return -1;
    int r = 0;
    joinDaemonThreads(d, &r);
    r = 0;
    setCommunicationDaemonRunning(d, 1);
    switch (number) {
    case 0:
    case 4:
        r = startTCPDaemon(d);
        break;
    case 1:
        r = reopenDaemonPath(phy, number);
        if (r == 0)
            r = startUDPDaemon(d);
        break;
    case 2:
        r = reopenDaemonPath(phy, number);
        if (r == 0)
            r = startUDPMCastDaemon(d);
        break;
    default: {
        CommunicationPath *p = getCommunicationDaemonPath(d);
        if (d->threadFunc == NULL || p == NULL) {
            r = -1;
            break;
        }
        LOGprintf(0, kSource, __LINE__, ZENTLOG_INFO, "Start Communication Daemon [%s]\n",
                  d->name);
        if (p->ipInfo.type == COMM_PATH_TYPE_TCP || p->ipInfo.task == COMM_PATH_TASK_TCP_SERVER) {
            r = createZENTThread(&d->threads[0], d->threadFunc, d);
        } else if (p->ipInfo.type == COMM_PATH_TYPE_UDP) {
            r = createZENTThread(&d->threads[0], d->threadFunc, d);
            if (r == 0)
                r = createZENTThread(&d->threads[1], d->threadFunc, d);
        }
        break;
    }
    }
    if (r != 0)
        setCommunicationDaemonRunning(d, 0);
    return r;
}

int stopDaemonLocked(ZENTPhy *phy, int32_t number)
{
    CommunicationDaemon *d = &phy->daemons[number];
    if (d->number == -1)
        return 0;
    if (!isCommunicationDaemonRunning(d))
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Communication Daemon [%s] is already stopped !\n", d->name);
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Trying to stop Communication Daemon [%s] !\n",
              d->name);
    setCommunicationDaemonRunning(d, 0);
    int r = 0;
    // The daemon's own send tunnel; a receive tunnel that belongs to the
    // routing agent is left to it.
    CommunicationPath *p;
    {
        PathLockHold hold(phy);
        p = pathAt(phy, number);
        wakeTunnel(d->txTunnel);
        if (p != NULL && d->rxTunnel != NULL && d->rxTunnel == p->ownRxTunnel)
            wakeTunnel(d->rxTunnel);
    }
    shutdownDaemonSocket(phy, d);
    joinDaemonThreads(d, &r);
    if (number == 1) {
        if (stopCommunicationPath(phy, number) != 0)
            r |= -1;
    } else if (number == 2 && p != NULL) {
        // The multicast threads have left: close it, the start opens it anew.
        PathLockHold hold(phy);
        if (pathAt(phy, number) == p && pathSocket(p) >= 0)
            closeLocked(phy, number, p, NULL);
    }
    LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Communication Daemon [%s] is stopped !\n",
              d->name);
    return r;
}

// The thread bodies' wind-up: close the path (shut down while the other
// thread may still use it), end the other thread, and let the last one out
// mark the path stopped for the maintenance thread.
void windUpPathThread(ZENTPhy *phy, CommunicationPath *p)
{
    if (phy == NULL)
        return;
    PathLockHold hold(phy);
    int32_t slot = p->index;
    if (!validSlot(slot))
        return;
    ZENTPhyPathControl *c = &phy->control[slot];
    int32_t st = getCommunicationPathState(p);
    if (st != COMM_PATH_STATE_CLOSED && st != COMM_PATH_STATE_STOPPED &&
        st != COMM_PATH_STATE_DELETED)
        closeLocked(phy, slot, p, NULL);
    setPathRunning(p, 0);
    wakeTunnel(p->txTunnel);
    if (c->liveThreads > 0)
        c->liveThreads--;
    if (c->liveThreads == 0) {
        setCommunicationPathState(p, COMM_PATH_STATE_STOPPED);
        // A daemon whose path threads ended is started again by the
        // maintenance thread.
        if (slot < ZENT_PHY_DAEMONS && phy->daemons[slot].number == slot)
            setCommunicationDaemonRunning(&phy->daemons[slot], 0);
        finishDeferredClose(phy, slot, p);
    }
}

} // namespace

extern "C" {

const ZENTPhyDaemonTableRow zent_phy_daemon_table[ZENT_PHY_DAEMONS] = {
    {4, 0, 16}, {5, 3, 16}, {5, 2, 16}, {4, 0, 16}, {4, 0, 16},
    {-1, -1, 0}, {-1, -1, 0}, {4, 0, 16}, {4, 0, 16}};

/* ---- Local messages ---------------------------------------------------- */

int getZENTLocalMessageHeaderLength(const void *message, int32_t length)
{
    const unsigned char *m = (const unsigned char *)message;
    if (m == NULL || length < ZENT_LOCAL_SHORT_HEADER_SIZE)
        return -1;
    uint32_t cls = loadWord(m + ZENT_LOCAL_OFFSET_CLASS);
    if (cls == PHY_CLASS_CONNECTION || cls == PHY_CLASS_ROUTING)
        return ZENT_LOCAL_SHORT_HEADER_SIZE;
    if (cls != PHY_CLASS_DATA && cls != PHY_CLASS_FLOW_CONTROL)
        return -1;
    if (length < ZENT_LOCAL_HEADER_SIZE)
        return -1;
    if (loadWord(m + ZENT_LOCAL_OFFSET_HAS_SENDER) == 1)
        return length >= ZENT_LOCAL_SENDER_HEADER_SIZE ? ZENT_LOCAL_SENDER_HEADER_SIZE : -1;
    return ZENT_LOCAL_HEADER_SIZE;
}

int buildZENTPhyFrame(const void *message, int32_t length, void *frame, int32_t room)
{
    const unsigned char *m = (const unsigned char *)message;
    unsigned char *f = (unsigned char *)frame;
    if (m == NULL || f == NULL || length <= 0 || room <= 0)
        return -1;
    int32_t header = 0;
    int32_t total = frameLengthOf(m, length, &header);
    if (total < 0 || total > room)
        return -1;
    uint32_t cls = loadWord(m + ZENT_LOCAL_OFFSET_CLASS);
    uint32_t type = loadWord(m + ZENT_LOCAL_OFFSET_TYPE);
    int32_t payload = length - header;
    int32_t at;
    if (cls == PHY_CLASS_CONNECTION || cls == PHY_CLASS_ROUTING) {
        storeBigWord(f, (uint32_t)total);
        storeBigWord(f + 4, PHY_SHORT_HEADER_LENGTH);
        storeBigWord(f + 8, cls);
        storeBigWord(f + 12, type);
        at = PHY_SHORT_HEADER_LENGTH;
    } else if (m[ZENT_LOCAL_OFFSET_HAS_PHY_HEADER] == 0) {
        at = 0;
    } else {
        storeBigWord(f, (uint32_t)total);
        storeBigWord(f + 4, PHY_HEADER_LENGTH);
        storeBigWord(f + 8, cls);
        storeBigWord(f + 12, type);
        for (int i = 0; i < 4; i++)
            storeBigWord(f + 16 + 4 * i, loadWord(m + ZENT_LOCAL_OFFSET_ROUTE0 + 4 * i));
        at = PHY_HEADER_LENGTH;
    }
    if (payload > 0) {
        memcpy(f + at, m + header, (size_t)payload);
        swapPayload(f + at, payload, type);
    }
    return total;
}

int translateZENTPhyFrame(void *buffer, int32_t room, int32_t received, int32_t slot,
                          const struct sockaddr_in *sender)
{
    unsigned char *b = (unsigned char *)buffer;
    if (b == NULL || received < PHY_SHORT_HEADER_LENGTH || received > room ||
        received > ZENT_PHY_MAX_FRAME)
        return -1;
    uint32_t total = loadBigWord(b);
    uint32_t headerLength = loadBigWord(b + 4);
    uint32_t cls = loadBigWord(b + 8);
    uint32_t type = loadBigWord(b + 12);
    // Every length word is held against the bytes that really came.
    if (total != (uint32_t)received)
        return -1;
    if (headerLength < PHY_SHORT_HEADER_LENGTH || headerLength > (uint32_t)received ||
        headerLength % 4 != 0)
        return -1;
    if (cls > PHY_CLASS_FLOW_CONTROL)
        return -1;
    int32_t payload = received - (int32_t)headerLength;
    if (cls == PHY_CLASS_CONNECTION || cls == PHY_CLASS_ROUTING) {
        memmove(b + ZENT_LOCAL_SHORT_HEADER_SIZE, b + headerLength, (size_t)payload);
        swapPayload(b + ZENT_LOCAL_SHORT_HEADER_SIZE, payload, type);
        storeWord(b + ZENT_LOCAL_OFFSET_CLASS, cls);
        storeWord(b + ZENT_LOCAL_OFFSET_TYPE, type);
        storeWord(b + ZENT_LOCAL_OFFSET_PATH, (uint32_t)slot);
        return ZENT_LOCAL_SHORT_HEADER_SIZE + payload;
    }
    if (headerLength < PHY_HEADER_LENGTH)
        return -1;
    int32_t header = sender != NULL ? ZENT_LOCAL_SENDER_HEADER_SIZE : ZENT_LOCAL_HEADER_SIZE;
    if ((int64_t)header + payload > room)
        return -1;
    uint32_t routes[4];
    for (int i = 0; i < 4; i++)
        routes[i] = loadBigWord(b + 16 + 4 * i);
    memmove(b + header, b + headerLength, (size_t)payload);
    swapPayload(b + header, payload, type);
    storeWord(b + ZENT_LOCAL_OFFSET_CLASS, cls);
    storeWord(b + ZENT_LOCAL_OFFSET_TYPE, type);
    storeWord(b + ZENT_LOCAL_OFFSET_PATH, (uint32_t)slot);
    b[ZENT_LOCAL_OFFSET_HAS_PHY_HEADER] = 1;
    memset(b + ZENT_LOCAL_OFFSET_HAS_PHY_HEADER + 1, 0, 3);
    for (int i = 0; i < 4; i++)
        storeWord(b + ZENT_LOCAL_OFFSET_ROUTE0 + 4 * i, routes[i]);
    if (sender != NULL) {
        storeWord(b + ZENT_LOCAL_OFFSET_HAS_SENDER, 1);
        storeWord(b + ZENT_LOCAL_OFFSET_SENDER_IP, ntohl(sender->sin_addr.s_addr));
        uint16_t port = ntohs(sender->sin_port);
        memcpy(b + ZENT_LOCAL_OFFSET_SENDER_PORT, &port, sizeof port);
    } else {
        storeWord(b + ZENT_LOCAL_OFFSET_HAS_SENDER, 0);
    }
    return header + payload;
}

/* ---- Phy ----------------------------------------------------------------- */

int initZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL)
        return -1;
    memset(phy, 0, sizeof *phy);
    if (initZENTResourceArray(&phy->paths, ZENT_PHY_MAX_PATHS, 0, ZENT_PHY_MAX_PATHS, 4,
                              (int)sizeof(CommunicationPath), NULL) != 0)
        return -1;
    int made = 0;
    bool ok = initZENTRecursiveMutex(&phy->pathLock) == 0;
    if (ok) {
        made = 1;
        ok = setZENTResourceArrayLock(&phy->paths, &phy->pathLock) == 0;
    }
    for (int32_t i = 0; ok && i < ZENT_PHY_DAEMONS; i++) {
        resetDaemon(phy, &phy->daemons[i]);
        int id = acquireZENTResource(&phy->paths, NULL);
        CommunicationPath *p = id == i ? (CommunicationPath *)getZENTResource(&phy->paths, i) : NULL;
        if (p == NULL) {
            ok = false;
            break;
        }
        p->index = -1;
        p->ipInfo.socket = -1;
        p->state = COMM_PATH_STATE_DELETED;
    }
    if (ok) {
        ok = initZENTSortedArray(&phy->netInterfaces, ZENT_PHY_NETIF_CAPACITY, 0,
                                 (int)sizeof(ZENTNetworkInterfaceEntry),
                                 sortZENTPhyNetworkInterfaceEntry) == 0;
        if (ok)
            made = 2;
    }
    if (ok) {
        ok = initZENTRecursiveMutex(&phy->netIfLock) == 0;
        if (ok) {
            made = 3;
            setVSortedArrayLock(&phy->netInterfaces, &phy->netIfLock);
        }
    }
    if (ok) {
        ok = initZENTMutex(&phy->daemonOpLock) == 0;
        if (ok)
            made = 4;
    }
    if (ok) {
        ok = initZENTMutex(&phy->daemonSocketLock) == 0;
        if (ok)
            made = 5;
    }
    if (ok) {
        ok = initZENTCondMutexPair(&phy->maintenancePair) == 0;
        if (ok)
            made = 6;
    }
    if (ok) {
        ok = initZENTCondMutexPair(&phy->joinPair) == 0;
        if (ok)
            made = 7;
    }
    if (!ok) {
        if (made >= 7)
            destroyZENTCondMutexPair(&phy->joinPair);
        if (made >= 6)
            destroyZENTCondMutexPair(&phy->maintenancePair);
        if (made >= 5)
            destroyZENTMutex(&phy->daemonSocketLock);
        if (made >= 4)
            destroyZENTMutex(&phy->daemonOpLock);
        if (made >= 3)
            destroyZENTMutex(&phy->netIfLock);
        if (made >= 2)
            deleteZENTSortedArray(&phy->netInterfaces);
        destroyZENTResourceArray(&phy->paths);
        if (made >= 1)
            destroyZENTMutex(&phy->pathLock);
        return -1;
    }
    markZENTCondMutexPair(&phy->joinPair, kJoinNone);
    phy->policyFlags = 0;
    phy->recv = recvFromZENTPhy;
    phy->send = sendToZENTPhy;
    phy->run = runZENTPhy;
    phy->thread = 0;
    phy->node = NULL;
    phy->running = 1;
    // A peer that goes away must not end the process.
    signal(SIGPIPE, SIG_IGN);
    phy->initialised = 1;
    return 0;
}

int destroyZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    int r = 0;
    if (phyRunning(phy) && stopZENTPhy(phy) != 0)
        r |= -1;
    joinZENTPhy(phy);
    for (int32_t slot = 0; slot < ZENT_PHY_MAX_PATHS; slot++) {
        if (hasCommunicationPath(phy, slot) && delCommunicationPath(phy, slot) != 0)
            r |= -1;
    }
    for (int32_t i = 0; i < ZENT_PHY_DAEMONS; i++)
        resetDaemon(phy, &phy->daemons[i]);
    phy->initialised = 0;
    if (deleteZENTSortedArray(&phy->netInterfaces) != 0)
        r |= -1;
    destroyZENTMutex(&phy->netIfLock);
    if (destroyZENTResourceArray(&phy->paths) != 0)
        r |= -1;
    destroyZENTMutex(&phy->pathLock);
    destroyZENTMutex(&phy->daemonOpLock);
    destroyZENTMutex(&phy->daemonSocketLock);
    destroyZENTCondMutexPair(&phy->maintenancePair);
    destroyZENTCondMutexPair(&phy->joinPair);
    phy->recv = NULL;
    phy->send = NULL;
    phy->run = NULL;
    phy->node = NULL;
    return r;
}

int startZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL || !phy->initialised || !phyRunning(phy))
        return -1;
    int r = 0;
    for (int32_t i = 0; i < ZENT_PHY_DAEMONS; i++)
        r |= startCommunicationDaemon(phy, i);
    lockZENTCondMutexPair(&phy->joinPair);
    if (checkZENTCondMutexPair(&phy->joinPair) == kJoinNone) {
        int c = createZENTThread(&phy->thread, phy->run != NULL ? phy->run : runZENTPhy, phy);
        if (c == 0)
            markZENTCondMutexPair(&phy->joinPair, kJoinStarted);
        r |= c;
    }
    unlockZENTCondMutexPair(&phy->joinPair);
    return r;
}

int joinZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    lockZENTCondMutexPair(&phy->joinPair);
    int mark = checkZENTCondMutexPair(&phy->joinPair);
    if (mark == kJoinStarted) {
        markZENTCondMutexPair(&phy->joinPair, kJoinRunning);
        pthread_t t = phy->thread;
        unlockZENTCondMutexPair(&phy->joinPair);
        int r = joinZENTThread(t, NULL);
        lockZENTCondMutexPair(&phy->joinPair);
        markZENTCondMutexPair(&phy->joinPair, kJoinDone);
        phy->thread = 0;
        broadcastZENTCondMutex(&phy->joinPair);
        unlockZENTCondMutexPair(&phy->joinPair);
        return r;
    }
    // Another caller joins it: wait until it has.
    while (checkZENTCondMutexPair(&phy->joinPair) == kJoinRunning)
        waitZENTCondForDuration(&phy->joinPair, 100000);
    unlockZENTCondMutexPair(&phy->joinPair);
    return 0;
}

int stopZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    uint8_t was = __atomic_exchange_n(&phy->running, 0, __ATOMIC_ACQ_REL);
    if (was != 1)
        return 0;
    int r = 0;
    // The maintenance thread goes first, so that it cannot start a daemon
    // again behind the stop.
    lockZENTCondMutexPair(&phy->maintenancePair);
    broadcastZENTCondMutex(&phy->maintenancePair);
    unlockZENTCondMutexPair(&phy->maintenancePair);
    if (joinZENTPhy(phy) != 0)
        r |= -1;
    for (int32_t i = 0; i < ZENT_PHY_DAEMONS; i++) {
        if (stopCommunicationDaemon(phy, i) != 0)
            r |= -1;
    }
    for (int32_t slot = 0; slot < ZENT_PHY_MAX_PATHS; slot++) {
        if (slot < ZENT_PHY_DAEMONS && phy->daemons[slot].number == slot)
            continue;
        bool threads;
        {
            PathLockHold hold(phy);
            CommunicationPath *p = pathAt(phy, slot);
            if (p == NULL)
                continue;
            closeLocked(phy, slot, p, NULL);
            ZENTPhyPathControl *c = &phy->control[slot];
            threads = c->recvStarted || c->sendStarted || c->liveThreads > 0;
        }
        if (threads && stopCommunicationPath(phy, slot) != 0)
            r |= -1;
    }
    return r;
}

void *runZENTPhy(void *arg)
{
    ZENTPhy *phy = (ZENTPhy *)arg;
    if (phy == NULL)
        return NULL;
    for (int64_t pass = 0; phyRunning(phy); pass++) {
        {
            PathLockHold hold(phy);
            for (int32_t slot = 0; slot < ZENT_PHY_MAX_PATHS; slot++) {
                // A configured daemon keeps its path: its start opens it again.
                if (slot < ZENT_PHY_DAEMONS && phy->daemons[slot].number == slot)
                    continue;
                CommunicationPath *p = pathAt(phy, slot);
                ZENTPhyPathControl *c = &phy->control[slot];
                if (p == NULL || getCommunicationPathState(p) != COMM_PATH_STATE_STOPPED ||
                    c->deleting || c->users > 0 || c->liveThreads > 0)
                    continue;
                // Its threads have left their bodies and need pathLock no
                // more, so joining them here is immediate.
                if (c->recvStarted)
                    joinHandle(p->recvThread);
                if (c->sendStarted)
                    joinHandle(p->sendThread);
                clearSlot(phy, slot, p);
            }
        }
        if (pass % kInterfacePasses == 0) {
            checkZENTNetworkInterfaces(&phy->netInterfaces);
            for (int32_t i = 0; i < ZENT_PHY_DAEMONS && phyRunning(phy); i++) {
                CommunicationDaemon *d = &phy->daemons[i];
                lockZENTMutex(&phy->daemonOpLock);
                bool restart = d->number != -1 && !isCommunicationDaemonRunning(d);
                if (restart && startDaemonLocked(phy, i) == 0 && isCommunicationDaemonRunning(d))
                    LOGprintf(0, kSource, __LINE__, ZENTLOG_INFO,
                              "Communication Daemon [%s] has started ...\n", d->name);
                unlockZENTMutex(&phy->daemonOpLock);
            }
        }
        if (!phyRunning(phy))
            break;
        lockZENTCondMutexPair(&phy->maintenancePair);
        if (phyRunning(phy))
            waitZENTCondForDuration(&phy->maintenancePair, kMaintenanceSleepUs);
        unlockZENTCondMutexPair(&phy->maintenancePair);
    }
    return NULL;
}

int describeZENTPhy(ZENTPhy *phy)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    PathLockHold hold(phy);
    for (int32_t slot = 0; slot < ZENT_PHY_MAX_PATHS; slot++) {
        CommunicationPath *p = pathAt(phy, slot);
        if (p != NULL)
            describePathInfo(p);
    }
    return 0;
}

/* ---- Path table ---------------------------------------------------------- */

int addCommunicationPath(ZENTPhy *phy, int32_t slot, const CommunicationPath *templatePath)
{
    if (phy == NULL || !phy->initialised || slot < -1 || slot >= ZENT_PHY_MAX_PATHS)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p;
    if (slot == -1) {
        slot = acquireZENTResource(&phy->paths, NULL);
        if (slot < 0)
            return -1;
        p = (CommunicationPath *)getZENTResource(&phy->paths, slot);
    } else {
        p = (CommunicationPath *)getZENTResource(&phy->paths, slot);
        if (p == NULL || p->index != -1 || phy->control[slot].deleting)
            return -1;
    }
    if (p == NULL)
        return -1;
    if (templatePath != NULL) {
        *p = *templatePath;
        // Only what the phy makes for the slot is the phy's to free.
        p->ownRxTunnel = NULL;
        p->ownTxTunnel = NULL;
        p->rxLock = NULL;
        p->recvThread = 0;
        p->sendThread = 0;
        p->socketUsers = 0;
        p->closeRequested = 0;
        p->recvJoinable = 0;
        p->sendJoinable = 0;
        p->drainSeen = 0;
        p->running = 1;
        p->index = slot;
        p->owner = phy;
        p->state = COMM_PATH_STATE_ADDED;
        if (p->ipInfo.type >= 0 && p->ipInfo.type < COMM_PATH_TYPES)
            fillCommunicationPathOperations(p, p->ipInfo.type);
    } else {
        memset(p, 0, sizeof *p);
        p->index = slot;
        p->ipInfo.socket = -1;
        p->state = COMM_PATH_STATE_ADDED;
    }
    ZENTPhyPathControl *c = &phy->control[slot];
    uint32_t generation = c->generation + 1;
    memset(c, 0, sizeof *c);
    c->generation = generation;
    return slot;
}

int initCommunicationPath(ZENTPhy *phy, int32_t slot, const CommunicationPathParams *params)
{
    if (phy == NULL || !phy->initialised || params == NULL)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    ZENTPhyPathControl *c = validSlot(slot) ? &phy->control[slot] : NULL;
    if (p == NULL || c->deleting || c->recvStarted || c->sendStarted || c->liveThreads > 0 ||
        c->users > 0 || pathSocket(p) >= 0)
        return -1;
    bool fromParams = false;
    if (p->init == NULL) {
        if (fillCommunicationPathOperations(p, params->type) != 0)
            return -1;
        fromParams = true;
    }
    int r = p->init(p, params);
    if (r != 0)
        return r;
    setCommunicationPathState(p, COMM_PATH_STATE_INIT);
    p->recvThread = 0;
    p->sendThread = 0;
    if (fromParams && params->withTxTunnel == 1 && p->ownTxTunnel == NULL) {
        CommunicationDataTunnelParams tp;
        memset(&tp, 0, sizeof tp);
        tp.mode = COMM_TUNNEL_MODE_DIR1;
        tp.blocking = COMM_TUNNEL_BLOCKING;
        p->ownTxTunnel = createCommunicationDataTunnel(&tp);
        if (p->ownTxTunnel == NULL)
            return -1;
        p->txTunnel = p->ownTxTunnel;
    }
    if (p->ownRxTunnel == NULL) {
        p->ownRxTunnel = createCommunicationDataTunnel(NULL);
        if (p->ownRxTunnel == NULL)
            return -1;
    }
    if (p->rxTunnel == NULL)
        __atomic_store_n(&p->rxTunnel, p->ownRxTunnel, __ATOMIC_RELEASE);
    if (p->rxLock == NULL) {
        p->rxLock = createZENTMutex();
        if (p->rxLock == NULL)
            return -1;
    }
    p->owner = phy;
    setPathRunning(p, 1);
    return r;
}

int openCommunicationPath(ZENTPhy *phy, int32_t slot, const void *openArg)
{
    CommunicationPath *p = acquireUse(phy, slot);
    if (p == NULL)
        return -1;
    // The open may wait on a connect: it runs without pathLock.
    int r = p->open != NULL ? p->open(p, openArg) : -1;
    if (r >= 0) {
        if (p->ipInfo.type == COMM_PATH_TYPE_UDP && p->ipInfo.task != COMM_PATH_TASK_UDP_MCAST)
            setReceiveTimeout(p, 1);
        PathLockHold hold(phy);
        // A close that came meanwhile stands; the socket goes with the use.
        int32_t st = getCommunicationPathState(p);
        if (st != COMM_PATH_STATE_CLOSED && st != COMM_PATH_STATE_STOPPED)
            setCommunicationPathState(p, COMM_PATH_STATE_OPEN);
        else
            r = -1;
    }
    releaseUse(phy, slot);
    return r;
}

int closeCommunicationPath(ZENTPhy *phy, int32_t slot, void *arg)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL)
        return -1;
    return closeLocked(phy, slot, p, arg);
}

int delCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    return deleteSlot(phy, slot, false, 0);
}

int closeCommunicationPathOfGeneration(ZENTPhy *phy, int32_t slot, uint32_t generation,
                                       void *arg)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL || phy->control[slot].generation != generation)
        return -1;
    return closeLocked(phy, slot, p, arg);
}

int delCommunicationPathOfGeneration(ZENTPhy *phy, int32_t slot, uint32_t generation)
{
    return deleteSlot(phy, slot, true, generation);
}

int getCommunicationPathGeneration(ZENTPhy *phy, int32_t slot, uint32_t *generation)
{
    if (phy == NULL || !phy->initialised || generation == NULL)
        return -1;
    PathLockHold hold(phy);
    if (pathAt(phy, slot) == NULL)
        return -1;
    *generation = phy->control[slot].generation;
    return 0;
}

CommunicationPath *getCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised)
        return NULL;
    PathLockHold hold(phy);
    return pathAt(phy, slot);
}

int hasCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    return getCommunicationPath(phy, slot) != NULL ? 1 : 0;
}

int getCommunicationPathType(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised)
        return ZENT_PHY_NO_PATH_TYPE;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    return p != NULL ? p->ipInfo.type : ZENT_PHY_NO_PATH_TYPE;
}

int linkCommunicationPath(ZENTPhy *phy, int32_t slot, const RawPathLink *link)
{
    if (phy == NULL || !phy->initialised || link == NULL)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL || phy->control[slot].deleting)
        return -1;
    if (link->rxTunnel != NULL) {
        if (p->rxLock != NULL)
            lockZENTMutex(p->rxLock);
        __atomic_store_n(&p->rxTunnel, link->rxTunnel, __ATOMIC_RELEASE);
        if (p->rxLock != NULL)
            unlockZENTMutex(p->rxLock);
    }
    return 0;
}

int unlinkCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL)
        return -1;
    if (p->rxLock != NULL)
        lockZENTMutex(p->rxLock);
    __atomic_store_n(&p->rxTunnel, p->ownRxTunnel, __ATOMIC_RELEASE);
    if (p->rxLock != NULL)
        unlockZENTMutex(p->rxLock);
    return 0;
}

int forwardToCommunicationPathTunnel(ZENTPhy *phy, int32_t slot,
                                     const CommunicationDataTunnel *former, CommPathTxRxArg *msg)
{
    if (phy == NULL || !phy->initialised || msg == NULL || msg->buffer == NULL ||
        msg->length <= 0)
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL || phy->control[slot].deleting)
        return -1;
    int r = 0;
    if (p->rxLock != NULL)
        lockZENTMutex(p->rxLock);
    CommunicationDataTunnel *t = loadRxTunnel(p);
    if (t != NULL && t != former && t->recvFunc != NULL) {
        CommPathTxRxArg put;
        put.address = NULL;
        put.buffer = msg->buffer;
        put.length = msg->length;
        r = t->recvFunc(t, 0, &put);
    }
    if (p->rxLock != NULL)
        unlockZENTMutex(p->rxLock);
    return r;
}

int startCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised || !phyRunning(phy))
        return -1;
    PathLockHold hold(phy);
    CommunicationPath *p = pathAt(phy, slot);
    if (p == NULL)
        return -1;
    ZENTPhyPathControl *c = &phy->control[slot];
    if (c->deleting || c->recvStarted || c->sendStarted || c->liveThreads > 0)
        return -1;
    if (!isOpenState(getCommunicationPathState(p)))
        return -1;
    setPathRunning(p, 1);
    c->liveThreads++;
    if (createZENTThread(&p->recvThread, runCommunicationPathRecv, p) != 0) {
        c->liveThreads--;
        p->recvThread = 0;
        return -1;
    }
    c->recvStarted = 1;
    // A path without a send tunnel sends at once (sendToZENTPhy): it needs
    // no send thread, and one would only end and close the path.
    if (p->txTunnel == NULL)
        return 0;
    c->liveThreads++;
    if (createZENTThread(&p->sendThread, runCommunicationPathSend, p) != 0) {
        c->liveThreads--;
        p->sendThread = 0;
        setPathRunning(p, 0);
        shutdownSocket(p);
        return -1;
    }
    c->sendStarted = 1;
    return 0;
}

int stopCommunicationPath(ZENTPhy *phy, int32_t slot)
{
    if (phy == NULL || !phy->initialised)
        return -1;
    pthread_t recvThread = 0;
    pthread_t sendThread = 0;
    uint32_t generation;
    {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        if (p == NULL)
            return -1;
        ZENTPhyPathControl *c = &phy->control[slot];
        if (!isCommunicationPathRunning(p) && !c->recvStarted && !c->sendStarted)
            return 0;
        setPathRunning(p, 0);
        // Wakes a receive blocked on the socket; the threads close the
        // path on their way out anyway.
        if (c->liveThreads > 0)
            shutdownSocket(p);
        wakeTunnel(p->txTunnel);
        if (c->recvStarted)
            recvThread = p->recvThread;
        if (c->sendStarted)
            sendThread = p->sendThread;
        c->recvStarted = 0;
        c->sendStarted = 0;
        generation = c->generation;
    }
    int r = 0;
    if (sendThread != 0 && joinZENTThread(sendThread, NULL) != 0)
        r |= -1;
    if (recvThread != 0 && joinZENTThread(recvThread, NULL) != 0)
        r |= -1;
    if (r == 0) {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        if (p != NULL && phy->control[slot].generation == generation &&
            phy->control[slot].liveThreads == 0)
            setCommunicationPathState(p, COMM_PATH_STATE_STOPPED);
    }
    return r;
}

void *runCommunicationPathRecv(void *arg)
{
    CommunicationPath *p = (CommunicationPath *)arg;
    if (p == NULL)
        return NULL;
    ZENTPhy *phy = p->owner;
    int32_t slot = p->index;
    unsigned char buffer[ZENT_LOCAL_MESSAGE_MAX];
    while (phy != NULL && isCommunicationPathRunning(p) &&
           isOpenState(getCommunicationPathState(p)) && loadRxTunnel(p) != NULL) {
        struct sockaddr_in sender;
        memset(&sender, 0, sizeof sender);
        sender.sin_family = AF_INET;
        CommPathTxRxArg msg;
        msg.address = &sender;
        msg.buffer = buffer;
        msg.length = (int32_t)sizeof buffer;
        int n = recvFromCommunicationPath(phy, slot, &msg);
        if (n <= 0)
            continue;
        lockZENTMutex(p->rxLock);
        CommunicationDataTunnel *t = loadRxTunnel(p);
        if (t != NULL && t->recvFunc != NULL) {
            CommPathTxRxArg put;
            put.address = NULL;
            put.buffer = buffer;
            put.length = n;
            t->recvFunc(t, 0, &put);
        }
        unlockZENTMutex(p->rxLock);
    }
    windUpPathThread(phy, p);
    return NULL;
}

// Frames of count local messages (back to back in messages) written to a
// stream path with one send; a message that cannot be framed is refused
// with a log line. The bytes sent, 0 when nothing was left to send, -1.
static int sendStreamBatch(ZENTPhy *phy, int32_t slot, const unsigned char *messages,
                           const int32_t *lengths, int32_t count, unsigned char *frames,
                           int32_t room)
{
    int32_t fill = 0;
    int64_t at = 0;
    for (int32_t i = 0; i < count; i++) {
        const int32_t length = lengths[i];
        if (length > 0) {
            int32_t f = buildZENTPhyFrame(messages + at, length, frames + fill, room - fill);
            if (f < 0)
                logRefusedSend(slot, length);
            else
                fill += f;
        }
        at += length;
    }
    if (fill == 0)
        return 0;
    CommunicationPath *p = acquireUse(phy, slot);
    if (p == NULL)
        return -1;
    int r = -1;
    if (isOpenState(getCommunicationPathState(p)) && p->send != NULL) {
        CommPathTxRxArg out;
        out.address = NULL;
        out.buffer = frames;
        out.length = fill;
        r = p->send(p, &out);
        if (r >= 0)
            markTransferring(p);
        else if (errno == EPIPE)
            markCommunicationPathBroken(p);
    }
    releaseUse(phy, slot);
    return r;
}

void *runCommunicationPathSend(void *arg)
{
    CommunicationPath *p = (CommunicationPath *)arg;
    if (p == NULL)
        return NULL;
    ZENTPhy *phy = p->owner;
    int32_t slot = p->index;
    CommunicationDataTunnel *t = p->txTunnel;
    // A stream takes whatever is queued at once and writes it with one send
    // (frames go out without delay, so a train of small ones must not cost
    // a segment each); datagrams go one by one.
    const bool stream = p->ipInfo.type == COMM_PATH_TYPE_TCP;
    std::vector<unsigned char> batch(stream ? kBatchRoom : ZENT_LOCAL_MESSAGE_MAX);
    std::vector<unsigned char> frames(stream ? kBatchFrameRoom : 0);
    int32_t lengths[kBatchMessages];
    while (phy != NULL && t != NULL && isCommunicationPathRunning(p) &&
           isOpenState(getCommunicationPathState(p))) {
        if (stream) {
            int n = commDataTunnelTakeBatch(t, COMM_TUNNEL_MODE_DIR1, batch.data(), kBatchRoom,
                                            kSendTake, lengths, kBatchMessages);
            if (n > 0)
                sendStreamBatch(phy, slot, batch.data(), lengths, n, frames.data(),
                                (int32_t)frames.size());
            continue;
        }
        CommPathTxRxArg msg;
        msg.address = NULL;
        msg.buffer = batch.data();
        msg.length = kSendTake;
        int n = commDataTunnelTakeOrDrop(t, COMM_TUNNEL_MODE_DIR1, &msg);
        if (n > 0) {
            msg.length = n;
            sendToCommunicationPath(phy, slot, &msg);
        }
    }
    windUpPathThread(phy, p);
    return NULL;
}

/* ---- Transfers ------------------------------------------------------------ */

int sendToCommunicationPath(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg)
{
    if (phy == NULL || msg == NULL || msg->buffer == NULL || msg->length <= 0)
        return -1;
    const unsigned char *m = (const unsigned char *)msg->buffer;
    if (slot == -1) {
        if (msg->length < ZENT_LOCAL_SHORT_HEADER_SIZE)
            return -1;
        slot = (int32_t)loadWord(m + ZENT_LOCAL_OFFSET_PATH);
    }
    unsigned char frame[kFrameRoom];
    int32_t length = buildZENTPhyFrame(m, msg->length, frame, (int32_t)sizeof frame);
    if (length < 0)
        return logRefusedSend(slot, msg->length);
    CommunicationPath *p = acquireUse(phy, slot);
    if (p == NULL)
        return -1;
    int r = -1;
    if (isOpenState(getCommunicationPathState(p)) && p->send != NULL) {
        CommPathTxRxArg out;
        // A datagram may answer the sender it came from; a stream has its peer.
        out.address = p->ipInfo.type == COMM_PATH_TYPE_UDP ? msg->address : NULL;
        out.buffer = frame;
        out.length = length;
        r = length == 0 ? 0 : p->send(p, &out);
        if (r >= 0)
            markTransferring(p);
        else if (errno == EPIPE)
            markCommunicationPathBroken(p);
    }
    releaseUse(phy, slot);
    return r;
}

int recvFromCommunicationPath(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg)
{
    if (phy == NULL || msg == NULL || msg->buffer == NULL || msg->length <= 0)
        return -1;
    CommunicationPath *p = acquireUse(phy, slot);
    if (p == NULL)
        return -1;
    if (!isOpenState(getCommunicationPathState(p))) {
        releaseUse(phy, slot);
        return -1;
    }
    bool tcp = p->ipInfo.type == COMM_PATH_TYPE_TCP;
    int32_t room = msg->length;
    int result;
    if (p->recvMsg != NULL) {
        CommPathTxRxArg rx;
        rx.address = msg->address;
        rx.buffer = msg->buffer;
        rx.length = room < COMM_PATH_MAX_RECV_BYTES ? room : COMM_PATH_MAX_RECV_BYTES;
        errno = 0;
        int n = p->recvMsg(p, &rx);
        int e = errno;
        if (n > 0) {
            const struct sockaddr_in *sender = tcp ? NULL : rx.address;
            result = translateZENTPhyFrame(msg->buffer, room, n, slot, sender);
            if (result < 0) {
                logRefusedFrame(slot, n);
            } else {
                msg->length = result;
                msg->address = rx.address;
                markTransferring(p);
            }
        } else if (n == 0) {
            // On a stream 0 bytes means the peer closed; a 0-byte datagram
            // is only dropped.
            if (tcp)
                markCommunicationPathBroken(p);
            result = 0;
        } else if (isTimeout(e)) {
            result = 0;
        } else {
            // A refused length word leaves the stream out of step.
            if (e == EPROTO)
                LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                          "Phy path %d refused a frame length and closes\n", (int)slot);
            if (tcp || e == EBADF || e == ENOTSOCK)
                markCommunicationPathBroken(p);
            result = -1;
        }
    } else if (p->recv != NULL && room > ZENT_LOCAL_HEADER_SIZE) {
        unsigned char *b = (unsigned char *)msg->buffer;
        CommPathTxRxArg rx;
        rx.address = msg->address;
        rx.buffer = b + ZENT_LOCAL_HEADER_SIZE;
        int32_t most = room - ZENT_LOCAL_HEADER_SIZE;
        rx.length = most < ZENT_PHY_RAW_RECV_MAX ? most : ZENT_PHY_RAW_RECV_MAX;
        errno = 0;
        int n = p->recv(p, &rx);
        int e = errno;
        if (n > 0) {
            memset(b, 0, ZENT_LOCAL_HEADER_SIZE);
            storeWord(b + ZENT_LOCAL_OFFSET_CLASS, PHY_CLASS_DATA);
            storeWord(b + ZENT_LOCAL_OFFSET_TYPE, PHY_PAYLOAD_BYTES);
            storeWord(b + ZENT_LOCAL_OFFSET_PATH, (uint32_t)slot);
            for (int i = 0; i < 4; i++)
                storeWord(b + ZENT_LOCAL_OFFSET_ROUTE0 + 4 * i, 0xFFFFFFFFu);
            result = ZENT_LOCAL_HEADER_SIZE + n;
            msg->length = result;
            markTransferring(p);
        } else if (n == 0) {
            if (tcp)
                markCommunicationPathBroken(p);
            result = 0;
        } else if (isTimeout(e)) {
            result = 0;
        } else {
            if (tcp || e == EBADF || e == ENOTSOCK)
                markCommunicationPathBroken(p);
            result = -1;
        }
    } else {
        result = -1;
    }
    releaseUse(phy, slot);
    return result;
}

int sendToZENTPhy(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg)
{
    if (phy == NULL || !phy->initialised || msg == NULL || msg->buffer == NULL ||
        msg->length <= 0)
        return -1;
    const unsigned char *m = (const unsigned char *)msg->buffer;
    if (slot == -1) {
        if (msg->length < ZENT_LOCAL_HEADER_SIZE)
            return -1;
        uint32_t cls = loadWord(m + ZENT_LOCAL_OFFSET_CLASS);
        if (cls != PHY_CLASS_DATA && cls != PHY_CLASS_FLOW_CONTROL)
            return -1;
        slot = (int32_t)loadWord(m + ZENT_LOCAL_OFFSET_PATH);
    }
    // Refused here, while the sender can still hear of it, rather than
    // dropped later by the send thread or by the receiving peer.
    int32_t header = 0;
    if (msg->length > kSendTake || frameLengthOf(m, msg->length, &header) < 0)
        return logRefusedSend(slot, msg->length);
    {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        if (p == NULL || !isCommunicationPathRunning(p) || phy->control[slot].deleting)
            return -1;
        CommunicationDataTunnel *t = p->txTunnel;
        // The tunnel carries no address: a datagram to a given address goes at once.
        bool addressed = msg->address != NULL && p->ipInfo.type == COMM_PATH_TYPE_UDP;
        if (t != NULL && !addressed)
            return t->recvFunc != NULL ? t->recvFunc(t, COMM_TUNNEL_MODE_DIR1, msg) : -1;
    }
    return sendToCommunicationPath(phy, slot, msg);
}

int recvFromZENTPhy(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg)
{
    if (phy == NULL || !phy->initialised || msg == NULL)
        return -1;
    CommunicationDataTunnel *t;
    bool own;
    {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        if (p == NULL || !isCommunicationPathRunning(p) || phy->control[slot].deleting)
            return -1;
        t = loadRxTunnel(p);
        own = t != NULL && t == p->ownRxTunnel;
        // The path's own tunnel lives as long as the slot: hold a use. A
        // linked tunnel belongs to whoever linked it.
        if (own)
            phy->control[slot].users++;
    }
    if (t == NULL)
        return recvFromCommunicationPath(phy, slot, msg);
    int r = commDataTunnelTakeOrDrop(t, 0, msg);
    if (own)
        releaseUse(phy, slot);
    return r;
}

/* ---- Outgoing paths ------------------------------------------------------- */

} // extern "C"

namespace {

// New slot, initialised with params, addressed by address(), opened.
template <typename Address>
int setupOutgoing(ZENTPhy *phy, const CommunicationPathParams &params, Address address,
                  bool bindPolicy)
{
    int32_t slot = addCommunicationPath(phy, -1, NULL);
    if (slot < 0)
        return -1;
    if (initCommunicationPath(phy, slot, &params) != 0) {
        delCommunicationPath(phy, slot);
        return -1;
    }
    struct sockaddr_in policy;
    bool withPolicy = false;
    bool addressed;
    {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        addressed = p != NULL && address(&p->ipInfo) == 0;
        if (bindPolicy && (phy->policyFlags & 1u) != 0) {
            policy = phy->policy;
            withPolicy = true;
        }
    }
    if (!addressed || openCommunicationPath(phy, slot, withPolicy ? &policy : NULL) < 0) {
        delCommunicationPath(phy, slot);
        return -1;
    }
    return slot;
}

} // namespace

extern "C" {

int setupTCPClient(ZENTPhy *phy, const uint32_t *ip, uint16_t port)
{
    int32_t slot = addCommunicationPath(phy, -1, NULL);
    if (slot < 0)
        return -1;
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 1};
    struct sockaddr_in policy;
    bool withPolicy = false;
    bool addressed = false;
    if (initCommunicationPath(phy, slot, &params) == 0) {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        addressed = p != NULL && setPathIPDestination(&p->ipInfo, ip, port) == 0;
        if ((phy->policyFlags & 1u) != 0) {
            policy = phy->policy;
            withPolicy = true;
        }
    }
    CommunicationPath *p = addressed ? acquireUse(phy, slot) : NULL;
    int r = -1;
    if (p != NULL) {
        r = openTCPClientBounded(p, withPolicy ? &policy : NULL, ZENT_PHY_CONNECT_TIMEOUT_MS);
        if (r == 0) {
            PathLockHold hold(phy);
            int32_t st = getCommunicationPathState(p);
            if (st != COMM_PATH_STATE_CLOSED && st != COMM_PATH_STATE_STOPPED)
                setCommunicationPathState(p, COMM_PATH_STATE_OPEN);
            else
                r = -1;
        }
        releaseUse(phy, slot);
    }
    if (r != 0) {
        delCommunicationPath(phy, slot);
        return -1;
    }
    return slot;
}

int setupUDPClient(ZENTPhy *phy, const uint32_t *ip, uint16_t port)
{
    CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_SENDER, 1};
    return setupOutgoing(
        phy, params, [&](PathIPInfo *b) { return setPathIPDestination(b, ip, port); }, false);
}

int setupUDPServer(ZENTPhy *phy, const uint32_t *ip, uint16_t port)
{
    CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_RECEIVER, 0};
    return setupOutgoing(
        phy, params, [&](PathIPInfo *b) { return setPathIPSource(b, ip, port); }, false);
}

int setupUDPMCastClient(ZENTPhy *phy, const uint32_t *group, uint16_t port,
                        const uint32_t *interfaceIP)
{
    CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, 1};
    return setupOutgoing(
        phy, params,
        [&](PathIPInfo *b) {
            return setPathIPSource(b, interfaceIP, 0) | setPathIPDestination(b, group, port);
        },
        false);
}

/* ---- Daemons ------------------------------------------------------------- */

int initCommunicationDaemon(ZENTPhy *phy, int32_t number)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number))
        return -1;
    CommunicationDaemon *d = &phy->daemons[number];
    if (isCommunicationDaemonRunning(d))
        return -1;
    resetDaemon(phy, d);
    return 0;
}

int setupTCPDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *ip,
                   uint16_t port)
{
    if (prepareDaemonSlot(phy, number) != 0)
        return -1;
    CommunicationPath tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, 0};
    if (initTCPPath(&tmpl.ipInfo, &params) != 0 || setPathIPSource(&tmpl.ipInfo, ip, port) != 0)
        return -1;
    int32_t slot = addCommunicationPath(phy, number, &tmpl);
    if (slot != number)
        return -1;
    configureDaemon(phy, number, name, "TCP Daemon Process %d", ip);
    phy->daemons[number].threadFunc = runTCPDaemon;
    return slot;
}

int setupUDPDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *ip,
                   uint16_t port, int32_t asSender)
{
    if (prepareDaemonSlot(phy, number) != 0)
        return -1;
    int32_t slot = addCommunicationPath(phy, number, NULL);
    if (slot != number)
        return -1;
    CommunicationPathParams params = {
        COMM_PATH_TYPE_UDP, asSender ? COMM_PATH_TASK_UDP_SENDER : COMM_PATH_TASK_UDP_RECEIVER, 1};
    int r = initCommunicationPath(phy, slot, &params);
    if (r == 0) {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        r = asSender ? setPathIPDestination(&p->ipInfo, ip, port)
                     : setPathIPSource(&p->ipInfo, ip, port);
    }
    if (r == 0)
        r = openCommunicationPath(phy, slot, NULL) < 0 ? -1 : 0;
    if (r != 0) {
        delCommunicationPath(phy, slot);
        return -1;
    }
    configureDaemon(phy, number, name, "UDP Daemon Process %d", ip);
    registerWithRouting(phy, slot);
    return slot;
}

int setupUDPMCastDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *group,
                        uint16_t port, const uint32_t *interfaceIP)
{
    if (prepareDaemonSlot(phy, number) != 0)
        return -1;
    int32_t slot = addCommunicationPath(phy, number, NULL);
    if (slot != number)
        return -1;
    CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, 1};
    int r = initCommunicationPath(phy, slot, &params);
    if (r == 0) {
        PathLockHold hold(phy);
        CommunicationPath *p = pathAt(phy, slot);
        r = setPathIPSource(&p->ipInfo, interfaceIP, 0) | setPathIPDestination(&p->ipInfo, group, port);
    }
    if (r != 0) {
        delCommunicationPath(phy, slot);
        return -1;
    }
    configureDaemon(phy, number, name, "UDP Signalling Daemon Process %d", group);
    registerWithRouting(phy, slot);
    return slot;
}

int startCommunicationDaemon(ZENTPhy *phy, int32_t number)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number))
        return -1;
    lockZENTMutex(&phy->daemonOpLock);
    int r = startDaemonLocked(phy, number);
    unlockZENTMutex(&phy->daemonOpLock);
    return r;
}

int stopCommunicationDaemon(ZENTPhy *phy, int32_t number)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number))
        return -1;
    lockZENTMutex(&phy->daemonOpLock);
    int r = stopDaemonLocked(phy, number);
    unlockZENTMutex(&phy->daemonOpLock);
    return r;
}

int startTCPDaemon(CommunicationDaemon *daemon)
{
    if (daemon == NULL)
        return -1;
    return createZENTThread(&daemon->threads[0],
                            daemon->threadFunc != NULL ? daemon->threadFunc : runTCPDaemon, daemon);
}

int startUDPDaemon(CommunicationDaemon *daemon)
{
    if (daemon == NULL || daemon->phy == NULL)
        return -1;
    return startCommunicationPath(daemon->phy, daemon->number);
}

int startUDPMCastDaemon(CommunicationDaemon *daemon)
{
    if (daemon == NULL)
        return -1;
    int r = createZENTThread(&daemon->threads[0], runUDPMCastDaemonRecv, daemon);
    if (r != 0)
        return r;
    r = createZENTThread(&daemon->threads[1], runUDPMCastDaemonSend, daemon);
    if (r != 0) {
        // The receive thread ends on the cleared flag; the caller joins it.
        setCommunicationDaemonRunning(daemon, 0);
        daemon->threads[1] = 0;
    }
    return r;
}

int _runTCPDaemon(CommunicationDaemon *daemon, CommunicationDaemonTask task)
{
    if (daemon == NULL)
        return -1;
    ZENTPhy *phy = daemon->phy;
    CommunicationPath *path = daemon->path;
    bool usable = phy != NULL && path != NULL && task != NULL &&
                  path->ipInfo.type == COMM_PATH_TYPE_TCP &&
                  ((path->ipInfo.task == COMM_PATH_TASK_TCP_SERVER && path->ipInfo.sourcePort != 0) ||
                   (path->ipInfo.task == COMM_PATH_TASK_TCP_CLIENT &&
                    path->ipInfo.destinationPort != 0));
    int opened = -1;
    if (usable) {
        lockZENTMutex(&phy->daemonSocketLock);
        // A listening socket left from an earlier run goes first.
        closeTCPPath(&path->ipInfo);
        struct sockaddr_in policy;
        bool withPolicy = false;
        {
            PathLockHold hold(phy);
            if ((phy->policyFlags & 1u) != 0) {
                policy = phy->policy;
                withPolicy = true;
            }
        }
        opened = openTCPPath(&path->ipInfo,
                             path->ipInfo.task == COMM_PATH_TASK_TCP_CLIENT && withPolicy ? &policy
                                                                                         : NULL);
        unlockZENTMutex(&phy->daemonSocketLock);
    }
    if (opened != 0) {
        puts("Open TCP Daemon path failed ...");
        setCommunicationDaemonRunning(daemon, 0);
        return -1;
    }
    setupPathIPInfo(&path->ipInfo, pathSocket(path));
    setCommunicationPathState(path, COMM_PATH_STATE_OPEN);
    while (isCommunicationDaemonRunning(daemon)) {
        int fd = acceptTCPPath(&path->ipInfo);
        if (fd < 0) {
            if (isCommunicationDaemonRunning(daemon))
                zentUSleep(kAcceptRetryUs);
            continue;
        }
        if (!isCommunicationDaemonRunning(daemon)) {
            close(fd);
            break;
        }
        setFramesNoDelay(fd);
        int32_t slot = addCommunicationPath(phy, -1, NULL);
        if (slot < 0) {
            LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                      "Communication Daemon [%s] has no free path for a connection\n",
                      daemon->name);
            close(fd);
            continue;
        }
        CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 1};
        if (initCommunicationPath(phy, slot, &params) != 0) {
            delCommunicationPath(phy, slot);
            close(fd);
            continue;
        }
        uint32_t generation;
        {
            PathLockHold hold(phy);
            CommunicationPath *p = pathAt(phy, slot);
            __atomic_store_n(&p->ipInfo.socket, fd, __ATOMIC_RELEASE);
            setupPathIPInfo(&p->ipInfo, fd);
            setCommunicationPathState(p, COMM_PATH_STATE_OPEN);
            generation = phy->control[slot].generation;
        }
        // A task that refused the connection and left its slot: the slot
        // and its socket go here.
        if (task(daemon, slot) != 0)
            deleteSlot(phy, slot, true, generation);
    }
    lockZENTMutex(&phy->daemonSocketLock);
    closeTCPPath(&path->ipInfo);
    unlockZENTMutex(&phy->daemonSocketLock);
    setCommunicationPathState(path, COMM_PATH_STATE_CLOSED);
    return 0;
}

void *runTCPDaemon(void *daemon)
{
    _runTCPDaemon((CommunicationDaemon *)daemon, tcpDaemonTask);
    return NULL;
}

int tcpDaemonTask(CommunicationDaemon *daemon, int32_t slot)
{
    if (daemon == NULL || daemon->phy == NULL || !validSlot(slot))
        return -1;
    ZENTPhy *phy = daemon->phy;
    if (!hasCommunicationPath(phy, slot))
        return -1;
    if (phy->node != NULL) {
        DataXBarPrematurePath entry;
        memset(&entry, 0, sizeof entry);
        entry.pathIndex = slot;
        entry.peerId = 0;
        entry.kind = 7;
        entry.state = 2;
        entry.ttl = 5;
        if (addDataXBarPrematurePath(phy->node, &entry) != 0)
            return -1;
    }
    return startCommunicationPath(phy, slot);
}

void *runUDPMCastDaemonRecv(void *arg)
{
    CommunicationDaemon *d = (CommunicationDaemon *)arg;
    if (d == NULL || d->phy == NULL)
        return NULL;
    ZENTPhy *phy = d->phy;
    int32_t slot = d->number;
    unsigned char buffer[ZENT_LOCAL_MESSAGE_MAX];
    while (isCommunicationDaemonRunning(d)) {
        CommunicationPath *p = getCommunicationPath(phy, slot);
        if (p == NULL || !isOpenState(getCommunicationPathState(p))) {
            // Broken or gone: end, so that the maintenance thread starts
            // the daemon again.
            setCommunicationDaemonRunning(d, 0);
            break;
        }
        struct sockaddr_in sender;
        memset(&sender, 0, sizeof sender);
        sender.sin_family = AF_INET;
        CommPathTxRxArg msg;
        msg.address = &sender;
        msg.buffer = buffer;
        msg.length = (int32_t)sizeof buffer;
        int n = recvFromCommunicationPath(phy, slot, &msg);
        CommunicationDataTunnel *t = d->rxTunnel;
        if (n > 0 && t != NULL && t->recvFunc != NULL) {
            CommPathTxRxArg put;
            put.address = NULL;
            put.buffer = buffer;
            put.length = n;
            t->recvFunc(t, 0, &put);
        }
    }
    return NULL;
}

void *runUDPMCastDaemonSend(void *arg)
{
    CommunicationDaemon *d = (CommunicationDaemon *)arg;
    if (d == NULL || d->phy == NULL)
        return NULL;
    ZENTPhy *phy = d->phy;
    int32_t slot = d->number;
    CommunicationDataTunnel *t = d->txTunnel;
    unsigned char buffer[ZENT_LOCAL_MESSAGE_MAX];
    while (t != NULL && isCommunicationDaemonRunning(d)) {
        CommPathTxRxArg msg;
        msg.address = NULL;
        msg.buffer = buffer;
        msg.length = kMCastSendTake;
        int n = commDataTunnelTakeOrDrop(t, COMM_TUNNEL_MODE_DIR1, &msg);
        if (n > 0) {
            msg.length = n;
            sendToCommunicationPath(phy, slot, &msg);
        }
    }
    return NULL;
}

int advertiseTCPDaemon(ZENTPhy *phy, int32_t number, const uint32_t *ip)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number) || ip == NULL)
        return -1;
    PathLockHold hold(phy);
    CommunicationDaemon *d = &phy->daemons[number];
    CommunicationPath *p = pathAt(phy, number);
    if (d->number == -1 || p == NULL || p->ipInfo.type != COMM_PATH_TYPE_TCP ||
        p->ipInfo.task != COMM_PATH_TASK_TCP_SERVER)
        return -1;
    d->addressCopy.sourceIP = *ip;
    d->addressCopy.sourcePort = p->ipInfo.sourcePort;
    return 0;
}

int advertiseUDPDDaemon(ZENTPhy *phy, int32_t number, const uint32_t *ip)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number) || ip == NULL)
        return -1;
    PathLockHold hold(phy);
    CommunicationDaemon *d = &phy->daemons[number];
    CommunicationPath *p = pathAt(phy, number);
    if (d->number == -1 || p == NULL || p->ipInfo.type != COMM_PATH_TYPE_UDP ||
        p->ipInfo.task != COMM_PATH_TASK_UDP_RECEIVER)
        return -1;
    // Peers send to the advertised address at the port the daemon is bound to.
    d->addressCopy.sourceIP = *ip;
    d->addressCopy.destinationIP = *ip;
    d->addressCopy.destinationPort = p->ipInfo.sourcePort;
    return 0;
}

CommunicationDaemon *getCommunicationDaemon(ZENTPhy *phy, int32_t number)
{
    if (phy == NULL || !phy->initialised || !validDaemon(number))
        return NULL;
    return &phy->daemons[number];
}

CommunicationPath *getCommunicationDaemonPath(CommunicationDaemon *daemon)
{
    if (daemon == NULL || daemon->number == -1 || daemon->phy == NULL)
        return NULL;
    return getCommunicationPath(daemon->phy, daemon->number);
}

int isCommunicationDaemonRunning(const CommunicationDaemon *daemon)
{
    if (daemon == NULL)
        return 0;
    return __atomic_load_n(&daemon->running, __ATOMIC_ACQUIRE) == 1;
}

void setCommunicationDaemonRunning(CommunicationDaemon *daemon, int running)
{
    if (daemon != NULL)
        __atomic_store_n(&daemon->running, (uint8_t)(running ? 1 : 0), __ATOMIC_RELEASE);
}

int getCommunicationDaemonInfo(CommunicationDaemon *daemon, void *record, int32_t size)
{
    if (daemon == NULL || record == NULL || daemon->number == -1)
        return -1;
    const PathIPInfo *a = &daemon->addressCopy;
    uint32_t words[4];
    words[0] = (uint32_t)daemon->number;
    words[1] = ZENT_PHY_DAEMON_INFO_SIZE;
    if (a->type == COMM_PATH_TYPE_TCP) {
        words[2] = a->sourceIP;
        words[3] = a->sourcePort;
    } else if (a->type == COMM_PATH_TYPE_UDP) {
        words[2] = a->destinationIP;
        words[3] = a->destinationPort;
    } else {
        return 0;
    }
    if (size < ZENT_PHY_DAEMON_INFO_SIZE)
        return -1;
    memcpy(record, words, sizeof words);
    return ZENT_PHY_DAEMON_INFO_SIZE;
}

int getZENTPhyDaemonInfo(ZENTPhy *phy, void *buffer, int32_t *size)
{
    if (phy == NULL || !phy->initialised || buffer == NULL || size == NULL || *size < 0)
        return -1;
    unsigned char *out = (unsigned char *)buffer;
    int32_t room = *size;
    int32_t written = 0;
    int count = 0;
    PathLockHold hold(phy);
    for (int32_t i = 0; i < ZENT_PHY_DAEMONS; i++) {
        CommunicationDaemon *d = &phy->daemons[i];
        if (d->number == -1)
            continue;
        CommunicationPath *p = pathAt(phy, i);
        if (p == NULL)
            return -1;
        if (p->ipInfo.type != COMM_PATH_TYPE_TCP && p->ipInfo.type != COMM_PATH_TYPE_UDP)
            continue;
        if (room - written < ZENT_PHY_DAEMON_INFO_SIZE)
            return -1;
        if (getCommunicationDaemonInfo(d, out + written, room - written) != ZENT_PHY_DAEMON_INFO_SIZE)
            continue;
        written += ZENT_PHY_DAEMON_INFO_SIZE;
        count++;
    }
    *size = written;
    return count;
}

/* ---- Service policy ------------------------------------------------------ */

int setZENTPhyServicePolicy(ZENTPhy *phy, int32_t kind, const void *policy)
{
    if (phy == NULL || !phy->initialised || kind != 1)
        return -1;
    PathLockHold hold(phy);
    if (policy == NULL) {
        phy->policyFlags &= ~1u;
        memset(&phy->policy, 0, sizeof phy->policy);
    } else {
        memcpy(&phy->policy, policy, sizeof phy->policy);
        phy->policyFlags |= 1u;
    }
    return 0;
}

int getZENTPhyServicePolicy(ZENTPhy *phy, int32_t kind, void *out, int32_t size)
{
    if (phy == NULL || !phy->initialised || kind != 1 || out == NULL ||
        size < (int32_t)sizeof phy->policy)
        return -1;
    PathLockHold hold(phy);
    memcpy(out, &phy->policy, sizeof phy->policy);
    return 0;
}

/* ---- Network interfaces -------------------------------------------------- */

int sortZENTPhyNetworkInterfaceEntry(const void *key, const void *element)
{
    return compareInterfaces(key, element);
}

int checkZENTNetworkInterfaces(ZENTSortedArray *list)
{
    if (list == NULL || list->sortedAdd == NULL)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // ifreq entries are 40 bytes on 64-bit hosts and 32 on the board.
    static const int kConfBytes = 10240;
    struct ifreq *requests = (struct ifreq *)calloc(1, kConfBytes);
    if (requests == NULL) {
        close(fd);
        return -1;
    }
    lockVSortedArray(list);
    resetVSortedArray(list);
    int result = 0;
    struct ifconf conf;
    memset(&conf, 0, sizeof conf);
    conf.ifc_len = kConfBytes;
    conf.ifc_req = requests;
    int count = 0;
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0 && conf.ifc_len >= 1 && conf.ifc_len < kConfBytes) {
        int entries = conf.ifc_len / (int)sizeof(struct ifreq);
        for (int i = 0; i < entries; i++) {
            const struct ifreq *r = &requests[i];
            if (r->ifr_addr.sa_family != AF_INET)
                continue;
            ZENTNetworkInterfaceEntry e;
            memset(&e, 0, sizeof e);
            memcpy(e.name, r->ifr_name, IFNAMSIZ);
            e.name[IFNAMSIZ - 1] = '\0';
            memcpy(&e.address, &r->ifr_addr, sizeof e.address);
            struct ifreq flags;
            memset(&flags, 0, sizeof flags);
            memcpy(flags.ifr_name, r->ifr_name, IFNAMSIZ);
            if (ioctl(fd, SIOCGIFFLAGS, &flags) == 0)
                e.up = (flags.ifr_flags & IFF_UP) != 0 ? 1 : 0;
            else
                e.up = 1;
            if (addToVSortedArray(list, &e) != 0)
                result = -1;
            else
                count++;
        }
    }
    unlockVSortedArray(list);
    free(requests);
    close(fd);
    return result < 0 ? -1 : count;
}

int getZENTPhyNetIFInfo(ZENTPhy *phy, ZENTPhyNetIFVisitor *visitor)
{
    if (phy == NULL || !phy->initialised || visitor == NULL || visitor->callback == NULL)
        return -1;
    int r = 0;
    lockVSortedArray(&phy->netInterfaces);
    int n = getVSortedArraySize(&phy->netInterfaces);
    for (int i = 0; i < n; i++) {
        const ZENTNetworkInterfaceEntry *e =
            (const ZENTNetworkInterfaceEntry *)getAtIndexVSortedArray(&phy->netInterfaces, i);
        if (e != NULL)
            r |= visitor->callback(visitor, e);
    }
    unlockVSortedArray(&phy->netInterfaces);
    return r;
}

} // extern "C"
