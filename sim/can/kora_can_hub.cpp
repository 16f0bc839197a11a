// kora-can-hub DIR [BUS...]: the simulated CAN buses (default can0 and can1).
//
// Listens on the Unix datagram socket DIR/hub.sock. A member (one CAN socket
// of some process) asks there for a bus's interface index and joins it. The
// hub answers a join from a socket of its own, the member's port, connected
// to the member; the member connects to its port in turn, and from then on
// everything between the two goes through that pair. Every 16-byte frame a
// member sends is carried to every other member of the same bus.
//
// Each member's queue is bounded by its port's send buffer: a member that
// does not drain its queue loses frames, as a CAN controller would, and
// nobody else does. Senders without a bound address, frames sent to
// hub.sock and datagrams of any other size are dropped. A member whose
// socket is gone is forgotten. Runs until SIGTERM or SIGINT, then removes
// its own socket (never one a later hub made). One hub per directory: the
// lock on DIR/hub.lock says who serves it.
#include "CanSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Set by the handler for SIGTERM and SIGINT and read by the main loop, which leaves once it is
// non-zero. A handler may portably write little more than a volatile sig_atomic_t.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// What one member may have queued at the hub's side: about a thousand
// frames, enough for any burst a bus could carry between two reads.
constexpr int kMemberQueueBytes = 512 * 1024;
constexpr size_t kMaxMembers = 1024;

struct Member {
    int port = -1;  // the hub's socket for this member, connected to it
    struct sockaddr_un address;
    socklen_t length = 0;
    int bus = 0;  // interface index, 1-based
    bool gone = false;
};

struct Stats {
    unsigned long frames = 0, delivered = 0, dropped = 0, malformed = 0, strangers = 0;
};

int usage(FILE *to) {
    fprintf(to,
            "usage: kora-can-hub DIR [BUS...]\n"
            "  Serves the simulated CAN buses BUS (default can0 can1) on DIR/hub.sock;\n"
            "  members find it through KORA_CAN_SIM=DIR. Bus names have at most %d\n"
            "  characters. Runs until SIGTERM or SIGINT.\n",
            CAN_SIM_NAME_SIZE - 1);
    return to == stdout ? 0 : 2;
}

// The bytes are compared up to the length the kernel reported, and the lengths must agree first,
// so an address that is a prefix of another does not match it.
bool sameAddress(const Member &m, const struct sockaddr_un &a, socklen_t len) {
    return m.length == len && memcmp(&m.address, &a, len) == 0;
}

int findMember(const std::vector<Member> &members, const struct sockaddr_un &a, socklen_t len) {
    for (size_t i = 0; i < members.size(); ++i)
        if (!members[i].gone && sameAddress(members[i], a, len)) return static_cast<int>(i);
    return -1;
}

bool peerGone(int error) {
    return error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN || error == ENOENT;
}

// A socket of the hub's, bound to a fresh abstract address and connected to
// the member at from; -1 on failure.
int openPort(const struct sockaddr_un &from, socklen_t fromLength) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_un self;
    memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    int bytes = kMemberQueueBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&self), sizeof(sa_family_t)) != 0 ||
        connect(fd, reinterpret_cast<const struct sockaddr *>(&from), fromLength) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

CanSimControl replyTo(const CanSimControl &request, int32_t ifindex) {
    CanSimControl reply;
    memset(&reply, 0, sizeof reply);
    reply.magic = CAN_SIM_MAGIC;
    reply.op = request.op | CAN_SIM_REPLY;
    reply.ifindex = ifindex;
    // The member checks the echo: a reply it did not ask for is ignored.
    memcpy(reply.name, request.name, sizeof reply.name);
    return reply;
}

int32_t busIndex(const std::vector<std::string> &buses, CanSimControl &c) {
    c.name[CAN_SIM_NAME_SIZE - 1] = '\0';
    for (size_t b = 0; b < buses.size(); ++b)
        if (buses[b] == c.name) return static_cast<int32_t>(b + 1);
    return 0;
}

bool validBus(const std::vector<std::string> &buses, int32_t ifindex) {
    return ifindex >= 1 && ifindex <= static_cast<int32_t>(buses.size());
}

class Hub {
public:
    Hub(int fd, std::vector<std::string> buses, size_t maxMembers)
        : fd_(fd), buses_(std::move(buses)), maxMembers_(maxMembers) {}

    void run() {
        std::vector<struct pollfd> fds;
        while (!gStop) {
            fds.clear();
            fds.push_back({fd_, POLLIN, 0});
            for (const Member &m : members_) fds.push_back({m.port, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 200) <= 0) continue;
            if (fds[0].revents) serveHub();
            // Members joined during this round are polled in the next one.
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents && i - 1 < members_.size()) serveMember(i - 1);
            sweep();
        }
    }

    ~Hub() {
        for (Member &m : members_) close(m.port);
    }

    const Stats &stats() const { return stats_; }

private:
    // Datagrams to hub.sock: queries and joins of sockets not yet members.
    void serveHub() {
        unsigned char buffer[256];
        for (;;) {
            struct sockaddr_un from;
            socklen_t fromLength = sizeof from;
            memset(&from, 0, sizeof from);
            ssize_t got = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<struct sockaddr *>(&from), &fromLength);
            if (got < 0) return;
            // No bound address: nobody could be answered, so nobody is let in.
            if (fromLength <= sizeof(sa_family_t)) {
                stats_.strangers++;
                continue;
            }
            if (got == CAN_FRAME_SIZE) {  // members send frames through their port
                stats_.strangers++;
                continue;
            }
            CanSimControl c;
            if (got != static_cast<ssize_t>(sizeof c)) {
                stats_.malformed++;
                continue;
            }
            memcpy(&c, buffer, sizeof c);
            if (c.magic != CAN_SIM_MAGIC) {
                stats_.malformed++;
                continue;
            }
            const int at = findMember(members_, from, fromLength);
            if (c.op == CAN_SIM_QUERY) {
                CanSimControl reply = replyTo(c, busIndex(buses_, c));
                sendto(fd_, &reply, sizeof reply, MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr *>(&from), fromLength);
            } else if (c.op == CAN_SIM_JOIN) {
                join(c, at, from, fromLength);
            } else if (c.op == CAN_SIM_LEAVE) {
                if (at >= 0) members_[at].gone = true;
            } else {
                stats_.malformed++;
            }
        }
    }

    void join(const CanSimControl &c, int at, const struct sockaddr_un &from, socklen_t length) {
        if (!validBus(buses_, c.ifindex) || (at < 0 && members_.size() >= maxMembers_)) {
            CanSimControl reply = replyTo(c, 0);
            sendto(fd_, &reply, sizeof reply, MSG_DONTWAIT,
                   reinterpret_cast<const struct sockaddr *>(&from), length);
            return;
        }
        if (at >= 0) {
            // The same address again: its socket may be a new one.
            if (connect(members_[at].port, reinterpret_cast<const struct sockaddr *>(&from),
                        length) != 0)
                return;
        } else {
            Member m;
            m.port = openPort(from, length);
            if (m.port < 0) return;
            m.address = from;
            m.length = length;
            members_.push_back(m);
            at = static_cast<int>(members_.size() - 1);
        }
        members_[at].bus = c.ifindex;
        CanSimControl reply = replyTo(c, c.ifindex);
        if (send(members_[at].port, &reply, sizeof reply, MSG_DONTWAIT) < 0 && peerGone(errno))
            members_[at].gone = true;
    }

    // Datagrams from one member through its port.
    void serveMember(size_t index) {
        unsigned char buffer[256];
        for (;;) {
            Member &m = members_[index];
            if (m.gone) return;
            ssize_t got = recv(m.port, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                if (peerGone(errno)) m.gone = true;
                return;
            }
            if (got == CAN_FRAME_SIZE) {
                stats_.frames++;
                deliver(index, buffer);
                continue;
            }
            CanSimControl c;
            if (got != static_cast<ssize_t>(sizeof c)) {
                stats_.malformed++;
                continue;
            }
            memcpy(&c, buffer, sizeof c);
            if (c.magic != CAN_SIM_MAGIC) {
                stats_.malformed++;
                continue;
            }
            if (c.op == CAN_SIM_LEAVE) {
                m.gone = true;
                return;
            }
            CanSimControl reply;
            if (c.op == CAN_SIM_QUERY) {
                reply = replyTo(c, busIndex(buses_, c));
            } else if (c.op == CAN_SIM_JOIN) {
                const bool ok = validBus(buses_, c.ifindex);
                if (ok) m.bus = c.ifindex;
                reply = replyTo(c, ok ? c.ifindex : 0);
            } else {
                stats_.malformed++;
                continue;
            }
            if (send(m.port, &reply, sizeof reply, MSG_DONTWAIT) < 0 && peerGone(errno))
                m.gone = true;
        }
    }

    void deliver(size_t from, const unsigned char *frame) {
        const int bus = members_[from].bus;
        for (size_t i = 0; i < members_.size(); ++i) {
            Member &m = members_[i];
            if (i == from || m.gone || m.bus != bus) continue;
            if (send(m.port, frame, CAN_FRAME_SIZE, MSG_DONTWAIT) >= 0) {
                stats_.delivered++;
            } else if (peerGone(errno)) {
                m.gone = true;
            } else {
                stats_.dropped++;  // that member's queue is full
            }
        }
    }

    void sweep() {
        size_t out = 0;
        for (size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].gone) {
                close(members_[i].port);
                continue;
            }
            members_[out++] = members_[i];
        }
        members_.resize(out);
    }

    int fd_;
    std::vector<std::string> buses_;
    size_t maxMembers_;
    std::vector<Member> members_;
    Stats stats_;
};

// Room for one port per member besides the few descriptors of the hub.
size_t memberLimit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxMembers;
    size_t room = r.rlim_cur > 16 ? static_cast<size_t>(r.rlim_cur) - 16 : 1;
    return room < kMaxMembers ? room : kMaxMembers;
}

// True when a live socket answers at path (another hub serves it).
bool liveSocketAt(const struct sockaddr_un &a) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool live = connect(probe, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) == 0;
    close(probe);
    return live;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (argc >= 2 && strcmp(argv[1], "--") == 0) {
        first = 2;
    } else {
        for (int i = 1; i < argc; ++i) {
            if (argv[i][0] != '-') continue;
            if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return usage(stdout);
            fprintf(stderr, "kora-can-hub: unknown option %s\n", argv[i]);
            return usage(stderr);
        }
    }
    if (argc <= first) return usage(stderr);
    const char *dir = argv[first];
    std::vector<std::string> buses;
    for (int i = first + 1; i < argc; ++i) {
        if (argv[i][0] == '\0' || strlen(argv[i]) >= CAN_SIM_NAME_SIZE) {
            fprintf(stderr, "kora-can-hub: bad bus name '%s' (1 to %d characters)\n", argv[i],
                    CAN_SIM_NAME_SIZE - 1);
            return 2;
        }
        for (const std::string &b : buses)
            if (b == argv[i]) {
                fprintf(stderr, "kora-can-hub: bus %s named twice\n", argv[i]);
                return 2;
            }
        buses.emplace_back(argv[i]);
    }
    if (buses.empty()) buses = {"can0", "can1"};

    struct sockaddr_un hub;
    memset(&hub, 0, sizeof hub);
    hub.sun_family = AF_UNIX;
    int n = snprintf(hub.sun_path, sizeof hub.sun_path, "%s/%s", dir, CAN_SIM_HUB_SOCKET);
    if (n < 0 || static_cast<size_t>(n) >= sizeof hub.sun_path) {
        fprintf(stderr, "kora-can-hub: %s: directory name too long for a socket (at most %zu "
                        "characters)\n",
                dir, sizeof hub.sun_path - 1 - strlen("/" CAN_SIM_HUB_SOCKET));
        return 2;
    }
    const std::string lockPath = std::string(dir) + "/hub.lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        fprintf(stderr, "kora-can-hub: %s: %s\n", lockPath.c_str(), strerror(errno));
        return 1;
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0 || liveSocketAt(hub)) {
        fprintf(stderr, "kora-can-hub: %s: another hub is running there\n", dir);
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "kora-can-hub: socket: %s\n", strerror(errno));
        return 1;
    }
    int big = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    unlink(hub.sun_path);  // left by a hub that did not end cleanly
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&hub), sizeof hub) != 0) {
        fprintf(stderr, "kora-can-hub: %s: %s\n", hub.sun_path, strerror(errno));
        return 1;
    }
    struct stat mine;
    if (stat(hub.sun_path, &mine) != 0) memset(&mine, 0, sizeof mine);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Stats stats;
    {
        Hub h(fd, buses, memberLimit());
        h.run();
        stats = h.stats();
    }
    struct stat now;
    if (stat(hub.sun_path, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
        unlink(hub.sun_path);
    close(fd);
    close(lockFd);
    fprintf(stderr,
            "kora-can-hub: %lu frames in, %lu delivered, %lu dropped, %lu malformed, %lu from "
            "strangers\n",
            stats.frames, stats.delivered, stats.dropped, stats.malformed, stats.strangers);
    return 0;
}
