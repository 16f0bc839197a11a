// SocketCAN raw sockets, or the simulated bus behind the same calls.
#include "CanSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxTrackedFd = 4096;
// Per descriptor: 0 not simulated, kSimUnjoined a simulated socket that
// talks to hub.sock, kSimJoined one connected to its port at the hub.
constexpr uint8_t kSimUnjoined = 1;
constexpr uint8_t kSimJoined = 2;
// Indexed by descriptor number: 1 means the socket talks to the hub. Changing the environment
// variable later does not move an open socket to the other backend.
std::atomic<uint8_t> gSimulatedFd[kMaxTrackedFd];
constexpr int kReplyWaitMs = 2000;
constexpr int kSendWaitMs = 20;

uint8_t simState(int fd) {
    return (fd >= 0 && fd < kMaxTrackedFd) ? gSimulatedFd[fd].load(std::memory_order_acquire) : 0;
}

bool isSimulated(int fd) { return simState(fd) != 0; }

// An empty variable counts as unset, so it selects the kernel backend.
const char *simDirectory() {
    const char *dir = getenv(CAN_SIM_ENV);
    return (dir && dir[0]) ? dir : nullptr;
}

// The hub's socket address; false when there is no hub or the path is long.
bool hubAddress(struct sockaddr_un *hub, socklen_t *length) {
    const char *dir = simDirectory();
    if (!dir) {
        errno = ENETDOWN;
        return false;
    }
    memset(hub, 0, sizeof *hub);
    hub->sun_family = AF_UNIX;
    int n = snprintf(hub->sun_path, sizeof hub->sun_path, "%s/%s", dir, CAN_SIM_HUB_SOCKET);
    if (n < 0 || static_cast<size_t>(n) >= sizeof hub->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return true;
}

bool fromHub(const struct sockaddr_un &from, socklen_t length) {
    struct sockaddr_un hub;
    socklen_t hubLength;
    if (!hubAddress(&hub, &hubLength) || length <= sizeof(sa_family_t)) return false;
    return strncmp(from.sun_path, hub.sun_path, sizeof hub.sun_path) == 0;
}

// The member's socket is not connected to hub.sock: datagrams from a
// connected peer escape the per-receiver queue limit, so one member that
// stopped reading would soak up the hub's whole send buffer and stall the
// bus for everyone. It connects to its own port at the hub once joined.
int openSimulated() {
    struct sockaddr_un hub;
    socklen_t hubLength;
    if (!hubAddress(&hub, &hubLength)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (fd >= kMaxTrackedFd) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    // Autobind gives the member a unique abstract address the hub can answer.
    struct sockaddr_un self;
    memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&self), sizeof(sa_family_t)) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    gSimulatedFd[fd].store(kSimUnjoined, std::memory_order_release);
    return fd;
}

// Sends to the member's port once joined, else to hub.sock.
ssize_t sendToHub(int fd, const void *data, size_t length) {
    if (simState(fd) == kSimJoined) return send(fd, data, length, MSG_DONTWAIT);
    struct sockaddr_un hub;
    socklen_t hubLength;
    if (!hubAddress(&hub, &hubLength)) return -1;
    return sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&hub),
                  hubLength);
}

// A tag the hub echoes in its reply, so that a reply is known to answer
// this request (a join is answered from the member's new port).
void fillNonce(char *name) {
    static std::atomic<uint32_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
                 (static_cast<uint64_t>(now.tv_sec) << 30) ^ counter.fetch_add(1);
    ssize_t got = getrandom(name, CAN_SIM_NAME_SIZE - 1, GRND_NONBLOCK);
    for (int i = got > 0 ? static_cast<int>(got) : 0; i < CAN_SIM_NAME_SIZE - 1; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        name[i] = static_cast<char>(x >> 56);
    }
    name[CAN_SIM_NAME_SIZE - 1] = '\0';
}

// Sends a control request and waits for its reply; frames that arrive
// meanwhile are dropped (the socket is not a member of a bus yet). A join
// answered from a port leaves the socket connected to that port.
int simRequest(int fd, uint32_t op, int32_t ifindex, const char *name, CanSimControl *reply) {
    CanSimControl req;
    memset(&req, 0, sizeof req);
    req.magic = CAN_SIM_MAGIC;
    req.op = op;
    req.ifindex = ifindex;
    if (name)
        strncpy(req.name, name, CAN_SIM_NAME_SIZE - 1);
    else if (reply)
        fillNonce(req.name);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The hub's queue may be full for a moment while a bus is busy.
    for (int tries = 0; sendToHub(fd, &req, sizeof req) != static_cast<ssize_t>(sizeof req);
         ++tries) {
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || tries > 5000 || !reply)
            return -1;
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
    if (!reply) return 0;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= kReplyWaitMs) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(kReplyWaitMs - waited));
        if (rc < 0 && errno != EINTR) return -1;
        if (rc <= 0) continue;
        CanSimControl got;
        struct sockaddr_un from;
        socklen_t fromLength = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(fd, &got, sizeof got, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -1;
        }
        if (n != static_cast<ssize_t>(sizeof got) || got.magic != CAN_SIM_MAGIC ||
            got.op != (op | CAN_SIM_REPLY) || memcmp(got.name, req.name, sizeof req.name) != 0)
            continue;
        const bool joined = simState(fd) == kSimJoined;
        if (!joined && !fromHub(from, fromLength)) {
            // Only the answer to a join comes from elsewhere: the new port,
            // which has an address of its own.
            if (op != CAN_SIM_JOIN || got.ifindex <= 0 || fromLength <= sizeof(sa_family_t))
                continue;
            if (connect(fd, reinterpret_cast<struct sockaddr *>(&from), fromLength) != 0) return -1;
            gSimulatedFd[fd].store(kSimJoined, std::memory_order_release);
        }
        *reply = got;
        return 0;
    }
}

}  // namespace

int canSocketSimulated(void) { return simDirectory() ? 1 : 0; }

int canSocketOpen(void) {
    if (simDirectory()) return openSimulated();
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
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

ssize_t canSocketSend(int fd, const struct can_frame *frame, const struct sockaddr_can *address) {
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    if (isSimulated(fd)) {
        ssize_t n = sendToHub(fd, frame, CAN_FRAME_SIZE);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A controller's queue drains at bus speed; the hub's drains when
            // the hub gets the processor. Give it a moment before reporting
            // the queue full.
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kSendWaitMs) > 0) n = sendToHub(fd, frame, CAN_FRAME_SIZE);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ENOBUFS;
        }
        if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT || errno == ECONNRESET))
            errno = ENETDOWN;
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
        unsigned char buffer[64];
        struct sockaddr_un from;
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        // A joined socket hears only its port; any other only the hub.
        if (n >= 0 && simState(fd) != kSimJoined && !fromHub(from, fromLength)) {
            errno = EAGAIN;
            return -1;
        }
        if (n == static_cast<ssize_t>(sizeof(CanSimControl))) {  // a late reply, not a frame
            errno = EAGAIN;
            return -1;
        }
        if (n > 0) memcpy(frame, buffer, n < CAN_FRAME_SIZE ? static_cast<size_t>(n) : CAN_FRAME_SIZE);
        // Only an exact 16-byte datagram is a frame; anything longer is
        // reported like a short read.
        return n > CAN_FRAME_SIZE ? CAN_FRAME_SIZE - 1 : n;
    }
    return recv(fd, frame, CAN_FRAME_SIZE, MSG_DONTWAIT);
}

int canSocketClose(int fd) {
    if (isSimulated(fd)) {
        if (simState(fd) == kSimJoined) simRequest(fd, CAN_SIM_LEAVE, 0, nullptr, nullptr);
        gSimulatedFd[fd].store(0, std::memory_order_release);
    }
    return close(fd);
}
