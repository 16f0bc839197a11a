// SocketCAN raw sockets, or the simulated bus behind the same calls.
#include "CanSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Gives the CAN device one set of socket calls that run either on a kernel raw CAN socket or on a
// Unix datagram socket connected to a hub. The choice is made from the environment at open and
// kept per descriptor in gSimulatedFd, which later calls consult. Simulated lookup and bind go
// through simRequest, which sends a control datagram and waits for the answer; frames travel on
// the same socket as bare 16-byte datagrams, told apart by length. The order is open, interface
// index, bind, then send and receive until close.
constexpr int kMaxTrackedFd = 4096;
// Indexed by descriptor number: 1 means the socket talks to the hub. Changing the environment
// variable later does not move an open socket to the other backend.
std::atomic<uint8_t> gSimulatedFd[kMaxTrackedFd];
constexpr int kReplyWaitMs = 2000;
constexpr int kSendWaitMs = 20;

// The range check keeps a negative or large descriptor from indexing the table; such a descriptor
// is handled as a kernel socket.
bool isSimulated(int fd) {
    return fd >= 0 && fd < kMaxTrackedFd && gSimulatedFd[fd].load(std::memory_order_acquire);
}

// An empty variable counts as unset, so it selects the kernel backend.
const char *simDirectory() {
    const char *dir = getenv(CAN_SIM_ENV);
    return (dir && dir[0]) ? dir : nullptr;
}

int openSimulated(const char *dir) {
    struct sockaddr_un hub;
    memset(&hub, 0, sizeof hub);
    hub.sun_family = AF_UNIX;
    int n = snprintf(hub.sun_path, sizeof hub.sun_path, "%s/%s", dir, CAN_SIM_HUB_SOCKET);
    // snprintf returns the length it wanted, so a cut path is detected here. With the 108-byte
    // sun_path of Linux, a 98-character directory still fits with "/hub.sock" and the terminator;
    // 99 characters do not.
    if (n < 0 || static_cast<size_t>(n) >= sizeof hub.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A number beyond the table could not be marked as simulated, and later calls would treat the
    // socket as a kernel one.
    if (fd >= kMaxTrackedFd) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    // Autobind gives the member a unique abstract address the hub can answer.
    struct sockaddr_un self;
    memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&self), sizeof(sa_family_t)) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&hub), sizeof hub) != 0) {
        // close may overwrite errno, so the cause of the failure is saved across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Marked only once connected, so a failed open leaves no mark behind.
    gSimulatedFd[fd].store(1, std::memory_order_release);
    return fd;
}

// Sends a control request and waits for its reply; frames that arrive
// meanwhile are dropped (the socket is not a member of a bus yet).
int simRequest(int fd, uint32_t op, int32_t ifindex, const char *name, CanSimControl *reply) {
    CanSimControl req;
    memset(&req, 0, sizeof req);
    req.magic = CAN_SIM_MAGIC;
    req.op = op;
    req.ifindex = ifindex;
    if (name) strncpy(req.name, name, CAN_SIM_NAME_SIZE - 1);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The hub's queue may be full for a moment while a bus is busy.
    for (int tries = 0; send(fd, &req, sizeof req, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof req);
         ++tries) {
        // With a reply wanted, a full queue is retried about 5000 times at 200 microseconds,
        // roughly a second or more. Without one the request gets a single attempt, so closing is
        // not held up.
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || tries > 5000 || !reply)
            return -1;
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
    if (!reply) return 0;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The clock started before the send, so time spent retrying counts against the 2000 ms.
        long waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= kReplyWaitMs) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(kReplyWaitMs - waited));
        if (rc < 0 && errno != EINTR) return -1;
        // A timeout or an interrupting signal goes back to the clock check, which ends the loop.
        if (rc <= 0) continue;
        CanSimControl got;
        ssize_t n = recv(fd, &got, sizeof got, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -1;
        }
        // The op must match as well: a join (2) accepts only 0x82, so a late query reply (0x81) is
        // not mistaken for its answer.
        if (n == static_cast<ssize_t>(sizeof got) && got.magic == CAN_SIM_MAGIC &&
            got.op == (op | CAN_SIM_REPLY)) {
            *reply = got;
            return 0;
        }
    }
}

}  // namespace

int canSocketSimulated(void) { return simDirectory() ? 1 : 0; }

int canSocketOpen(void) {
    if (const char *dir = simDirectory()) return openSimulated(dir);
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    // Clears a mark left by an earlier simulated socket with the same number, which the kernel may
    // reuse after a plain close.
    if (fd >= 0 && fd < kMaxTrackedFd) gSimulatedFd[fd].store(0, std::memory_order_release);
    return fd;
}

int canSocketDisableLoopback(int fd) {
    if (isSimulated(fd)) return 0;  // the hub never returns a frame to its sender
    int loopback = 0;
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, sizeof loopback);
}

int canSocketSetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int canSocketInterfaceIndex(int fd, const char *name) {
    // IFNAMSIZ includes the terminator, so a longer name is refused rather than cut to one that
    // might match another interface.
    if (!name || strlen(name) >= IFNAMSIZ) {
        errno = ENODEV;
        return -1;
    }
    if (isSimulated(fd)) {
        CanSimControl reply;
        if (simRequest(fd, CAN_SIM_QUERY, 0, name, &reply) != 0) return -1;
        if (reply.ifindex <= 0) {
            errno = ENODEV;
            return -1;
        }
        return reply.ifindex;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
    return ifr.ifr_ifindex;
}

int canSocketBind(int fd, const struct sockaddr_can *address) {
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    if (isSimulated(fd)) {
        CanSimControl reply;
        // Joining a bus takes the place of bind; the index must come from an earlier
        // canSocketInterfaceIndex on the hub.
        if (simRequest(fd, CAN_SIM_JOIN, address->can_ifindex, nullptr, &reply) != 0) return -1;
        if (reply.ifindex <= 0) {
            errno = ENODEV;
            return -1;
        }
        return 0;
    }
    return bind(fd, reinterpret_cast<const struct sockaddr *>(address), sizeof *address);
}

// The simulated path ignores the address, because the socket is connected to the hub and the bus
// was chosen at bind.
ssize_t canSocketSend(int fd, const struct can_frame *frame, const struct sockaddr_can *address) {
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    if (isSimulated(fd)) {
        ssize_t n = send(fd, frame, CAN_FRAME_SIZE, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A controller's queue drains at bus speed; the hub's drains when
            // the hub gets the processor. Give it a moment before reporting
            // the queue full.
            struct pollfd p = {fd, POLLOUT, 0};
            // One wait of up to 20 ms and one more attempt; if the queue is still full the caller
            // sees ENOBUFS, which canbus_SendData reports as a full transmit queue.
            if (poll(&p, 1, kSendWaitMs) > 0) n = send(fd, frame, CAN_FRAME_SIZE, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ENOBUFS;
        }
        // A hub that has gone away is reported as a network that is down.
        if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT)) errno = ENETDOWN;
        return n;
    }
    return sendto(fd, frame, CAN_FRAME_SIZE, 0, reinterpret_cast<const struct sockaddr *>(address),
                  address ? sizeof *address : 0);
}

ssize_t canSocketReceive(int fd, struct can_frame *frame) {
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    if (isSimulated(fd)) {
        // Larger than both datagram kinds on purpose: receiving into 16 bytes would cut a 28-byte
        // control reply to the size of a valid frame.
        unsigned char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof(CanSimControl))) {  // a late reply, not a frame
            errno = EAGAIN;
            return -1;
        }
        // Copies at most 16 bytes. A 20-byte datagram then returns 15, which the caller rejects as
        // incomplete.
        if (n > 0) memcpy(frame, buffer, n < CAN_FRAME_SIZE ? static_cast<size_t>(n) : CAN_FRAME_SIZE);
        // Only an exact 16-byte datagram is a frame; anything longer is
        // reported like a short read.
        return n > CAN_FRAME_SIZE ? CAN_FRAME_SIZE - 1 : n;
    }
    return recv(fd, frame, CAN_FRAME_SIZE, MSG_DONTWAIT);
}

int canSocketClose(int fd) {
    if (isSimulated(fd)) {
        simRequest(fd, CAN_SIM_LEAVE, 0, nullptr, nullptr);
        // The mark is cleared before close, since afterwards another thread could open a socket
        // with the same number and lose its own mark.
        gSimulatedFd[fd].store(0, std::memory_order_release);
    }
    return close(fd);
}
