// kora-can-hub DIR [BUS...]: the simulated CAN buses (default can0 and can1).
//
// Listens on the Unix datagram socket DIR/hub.sock. A member (one CAN socket
// of some process) asks for a bus's interface index, joins it, and from then
// on every 16-byte frame it sends is carried to every other member of the
// same bus. Frames of unknown senders and datagrams of any other size are
// dropped. A member whose socket is gone is forgotten; a member that does not
// drain its queue loses frames, as a CAN controller would. Runs until
// SIGTERM or SIGINT, then removes its socket.
#include "CanSocket.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Set by the handler for SIGTERM and SIGINT and read by the main loop, which leaves once it is
// non-zero. A handler may portably write little more than a volatile sig_atomic_t.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// A member is known by its socket address alone, so one process with two sockets counts as two
// members. It belongs to one bus at a time.
struct Member {
    struct sockaddr_un address;
    socklen_t length;
    int bus;  // interface index, 1-based
};

struct Stats {
    unsigned long frames = 0, delivered = 0, dropped = 0, malformed = 0, strangers = 0;
};

// The bytes are compared up to the length the kernel reported, and the lengths must agree first,
// so an address that is a prefix of another does not match it.
bool sameAddress(const Member &m, const struct sockaddr_un &a, socklen_t len) {
    return m.length == len && memcmp(&m.address, &a, len) == 0;
}

// The index returned holds until the next erase from the vector, which shifts the later members
// down by one.
int findMember(const std::vector<Member> &members, const struct sockaddr_un &a, socklen_t len) {
    for (size_t i = 0; i < members.size(); ++i)
        if (sameAddress(members[i], a, len)) return static_cast<int>(i);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: kora-can-hub DIR [BUS...]\n");
        return 2;
    }
    std::vector<std::string> buses;
    for (int i = 2; i < argc; ++i) {
        // The limit leaves room for the terminating zero: a name of CAN_SIM_NAME_SIZE characters
        // could not be carried whole in a query and would never match.
        if (strlen(argv[i]) >= CAN_SIM_NAME_SIZE) {
            fprintf(stderr, "kora-can-hub: bus name too long: %s\n", argv[i]);
            return 2;
        }
        buses.emplace_back(argv[i]);
    }
    // Position in this list decides the interface index, so with the defaults can0 is 1 and can1
    // is 2.
    if (buses.empty()) buses = {"can0", "can1"};

    struct sockaddr_un hub;
    memset(&hub, 0, sizeof hub);
    hub.sun_family = AF_UNIX;
    // snprintf returns the length it needed, so a result at or above the buffer size means the
    // path was cut, and binding would create a socket under another name.
    int n = snprintf(hub.sun_path, sizeof hub.sun_path, "%s/%s", argv[1], CAN_SIM_HUB_SOCKET);
    if (n < 0 || static_cast<size_t>(n) >= sizeof hub.sun_path) {
        fprintf(stderr, "kora-can-hub: directory name too long\n");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("kora-can-hub: socket");
        return 1;
    }
    // 4 << 20 asks for 4 MiB. The FORCE variants need a privilege; without it the plain options
    // are used, which the system limit caps.
    int big = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // A socket left by an earlier run would make bind fail with EADDRINUSE.
    unlink(hub.sun_path);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&hub), sizeof hub) != 0) {
        perror("kora-can-hub: bind");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Member> members;
    Stats stats;
    unsigned char buffer[256];
    while (!gStop) {
        struct pollfd p = {fd, POLLIN, 0};
        // A signal that arrives between the test of gStop and the poll does not interrupt the
        // poll, so the 200 ms timeout bounds how long such a stop goes unnoticed.
        if (poll(&p, 1, 200) <= 0) continue;
        for (;;) {
            struct sockaddr_un from;
            socklen_t fromLength = sizeof from;
            memset(&from, 0, sizeof from);
            ssize_t got = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<struct sockaddr *>(&from), &fromLength);
            if (got < 0) break;
            // Size alone tells a control message from a frame, so CanSimControl must never become
            // as large as CAN_FRAME_SIZE. The magic is checked after that.
            if (got == static_cast<ssize_t>(sizeof(CanSimControl))) {
                CanSimControl c;
                memcpy(&c, buffer, sizeof c);
                if (c.magic != CAN_SIM_MAGIC) {
                    stats.malformed++;
                    continue;
                }
                // The zeroed reply carries ifindex 0, which stands for an unknown bus or a refused
                // join; real indexes start at 1.
                CanSimControl reply;
                memset(&reply, 0, sizeof reply);
                reply.magic = CAN_SIM_MAGIC;
                reply.op = c.op | CAN_SIM_REPLY;
                int at = findMember(members, from, fromLength);
                if (c.op == CAN_SIM_QUERY) {
                    c.name[CAN_SIM_NAME_SIZE - 1] = '\0';
                    // The search runs to the end, so if a name was given twice the later position
                    // is the one reported.
                    for (size_t b = 0; b < buses.size(); ++b)
                        if (buses[b] == c.name) reply.ifindex = static_cast<int32_t>(b + 1);
                } else if (c.op == CAN_SIM_JOIN) {
                    // The cap of 1024 applies to newcomers. A known member may join again at any
                    // time, which moves it to the given bus without adding an entry.
                    if (c.ifindex >= 1 && c.ifindex <= static_cast<int32_t>(buses.size()) &&
                        (at >= 0 || members.size() < 1024)) {
                        if (at < 0) {
                            Member m;
                            m.address = from;
                            m.length = fromLength;
                            members.push_back(m);
                            at = static_cast<int>(members.size() - 1);
                        }
                        members[at].bus = c.ifindex;
                        reply.ifindex = c.ifindex;
                    }
                } else if (c.op == CAN_SIM_LEAVE) {
                    if (at >= 0) members.erase(members.begin() + at);
                    continue;  // no reply: the member is closing
                } else {
                    stats.malformed++;
                    continue;
                }
                sendto(fd, &reply, sizeof reply, MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr *>(&from), fromLength);
                continue;
            }
            if (got != CAN_FRAME_SIZE) {
                stats.malformed++;
                continue;
            }
            int at = findMember(members, from, fromLength);
            if (at < 0) {
                stats.strangers++;
                continue;
            }
            stats.frames++;
            // Copied before the loop, because erasing members below may move the sender's entry.
            const int bus = members[at].bus;
            for (size_t i = 0; i < members.size();) {
                if (static_cast<int>(i) == at || members[i].bus != bus) {
                    ++i;
                    continue;
                }
                ssize_t sent = sendto(fd, buffer, CAN_FRAME_SIZE, MSG_DONTWAIT,
                                      reinterpret_cast<struct sockaddr *>(&members[i].address),
                                      members[i].length);
                // Erasing puts the next member at index i, so i stays put. If the erased one came
                // before the sender, the sender's index drops too: with at 3 and i 1, at becomes 2
                // and the sender is still skipped.
                if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
                    members.erase(members.begin() + i);  // its socket is gone
                    if (static_cast<int>(i) < at) --at;
                    continue;
                }
                // Counted per receiver, unlike frames: one frame on a bus of three members adds 1
                // to frames and up to 2 to delivered.
                if (sent < 0)
                    stats.dropped++;
                else
                    stats.delivered++;
                ++i;
            }
        }
    }
    unlink(hub.sun_path);
    close(fd);
    fprintf(stderr,
            "kora-can-hub: %lu frames in, %lu delivered, %lu dropped, %lu malformed, %lu from "
            "strangers\n",
            stats.frames, stats.delivered, stats.dropped, stats.malformed, stats.strangers);
    return 0;
}
