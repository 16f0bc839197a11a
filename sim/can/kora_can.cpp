// kora-can: sends and dumps CAN frames, like cansend and candump.
//
//   kora-can [-d DIR] send IFACE ID#DATA [ID#DATA...]
//   kora-can [-d DIR] dump IFACE [-n COUNT] [-t MILLISECONDS]
//
// -d DIR selects the simulated bus whose hub runs in DIR (otherwise the
// environment variable KORA_CAN_SIM, otherwise real SocketCAN). ID is hex
// (more than three digits makes an extended identifier), DATA up to eight
// hex bytes, optionally separated by dots. dump prints one line per frame,
// "  IFACE  ID   [LEN]  BYTES", and says "listening on IFACE" on standard
// error once it receives.
#include "CanSocket.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

// Parses the command line, then either sends the given frames or prints received ones until a
// count, a timeout or a signal ends the dump. Both commands get their socket from openOn, which
// also fills in the bound address that sending passes along. The signal handler only sets gStop,
// which the dump loop tests between polls. The exit code is 2 for bad usage or a malformed frame,
// 1 for a socket failure or a dump that ended short of its count, and 0 otherwise.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// The monotonic clock keeps deadlines right when the wall clock is changed. Only differences
// between two results mean anything.
long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills frame from ID#DATA and returns false on any malformed text. "123#11.22" gives identifier
// 0x123 and two data bytes, and "123#" a frame without data.
bool parseFrame(const char *text, struct can_frame *frame) {
    memset(frame, 0, sizeof *frame);
    const char *hash = strchr(text, '#');
    // One to eight digits are required, so the identifier cannot overflow 32 bits.
    if (!hash || hash == text || hash - text > 8) return false;
    uint32_t id = 0;
    for (const char *p = text; p < hash; ++p) {
        int d = hexDigit(*p);
        if (d < 0) return false;
        id = id * 16 + static_cast<uint32_t>(d);
    }
    // The number of digits decides, not the value: "0123" becomes an extended identifier although
    // it would fit a standard one, while "800" is refused because it exceeds the standard maximum
    // of 7FF.
    if (hash - text > 3) {
        if (id > CAN_EFF_MASK) return false;
        id |= CAN_EFF_FLAG;
    } else if (id > CAN_SFF_MASK) {
        return false;
    }
    frame->can_id = id;
    const char *p = hash + 1;
    while (*p) {
        if (*p == '.') {
            ++p;
            continue;
        }
        int hi = hexDigit(p[0]);
        // The second character is looked at only when the first is a digit, so the terminating
        // zero is never passed. An odd digit left over, as in "123#1" or "123#1.2", makes the
        // frame invalid.
        int lo = hi < 0 ? -1 : hexDigit(p[1]);
        if (lo < 0 || frame->can_dlc >= 8) return false;
        frame->data[frame->can_dlc++] = static_cast<uint8_t>(hi * 16 + lo);
        p += 2;
    }
    return true;
}

// Why a socket could not reach a bus, naming the hub's socket when the bus
// is simulated.
void reportOpenFailure(const char *what, const char *iface, int error) {
    const char *dir = getenv(CAN_SIM_ENV);
    if (dir && dir[0]) {
        if (error == ENODEV)
            fprintf(stderr, "kora-can: %s: the hub at %s/%s has no bus %s\n", what, dir,
                    CAN_SIM_HUB_SOCKET, iface);
        else
            fprintf(stderr, "kora-can: %s/%s: %s (is a hub running there?)\n", dir,
                    CAN_SIM_HUB_SOCKET, strerror(error));
    } else {
        fprintf(stderr, "kora-can: %s %s: %s\n", what, iface, strerror(error));
    }
}

// A socket bound to iface; address is what it was bound to.
int openOn(const char *iface, struct sockaddr_can *address) {
    int fd = canSocketOpen();
    if (fd < 0) {
        reportOpenFailure("socket", iface, errno);
        return -1;
    }
    canSocketDisableLoopback(fd);
    canSocketSetNonBlocking(fd);
    int index = canSocketInterfaceIndex(fd, iface);
    if (index < 0) {
        reportOpenFailure("interface", iface, errno);
        canSocketClose(fd);
        return -1;
    }
    memset(address, 0, sizeof *address);
    address->can_family = AF_CAN;
    address->can_ifindex = index;
    if (canSocketBind(fd, address) != 0) {
        reportOpenFailure("bind", iface, errno);
        canSocketClose(fd);
        return -1;
    }
    return fd;
}

const char kUsage[] =
    "usage: kora-can [-d DIR] send IFACE ID#DATA [ID#DATA...]\n"
    "       kora-can [-d DIR] dump IFACE [-n COUNT] [-t MILLISECONDS]\n"
    "  -d DIR   the simulated bus whose hub runs in DIR (else $KORA_CAN_SIM,\n"
    "           else SocketCAN)\n"
    "  ID       hex identifier (more than three digits: extended); DATA up to\n"
    "           eight hex bytes, optionally separated by dots\n"
    "  -n       stop after COUNT frames (exit 1 when fewer came); -t stop after\n"
    "           MILLISECONDS\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int bad(const char *what, const char *value) {
    fprintf(stderr, "kora-can: %s '%s'\n", what, value);
    return usage();
}

bool parseCount(const char *s, long max, long *out) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

int doSend(const char *iface, int count, char **frames) {
    std::vector<struct can_frame> parsed(count);
    for (int i = 0; i < count; ++i)
        if (!parseFrame(frames[i], &parsed[i])) {
            fprintf(stderr, "kora-can: bad frame %s (want ID#DATA)\n", frames[i]);
            return usage();
        }
    struct sockaddr_can address;
    int fd = openOn(iface, &address);
    if (fd < 0) return 1;
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) {
        long deadline = nowMs() + 1000;
        for (;;) {  // a full transmit queue drains within moments
            if (canSocketSend(fd, &parsed[i], &address) == CAN_FRAME_SIZE) break;
            if (errno != ENOBUFS || nowMs() > deadline) {
                fprintf(stderr, "kora-can: send: %s\n", strerror(errno));
                rc = 1;
                break;
            }
            usleep(200);
        }
    }
    canSocketClose(fd);
    return rc;
}

int doDump(const char *iface, long count, long timeoutMs) {
    struct sockaddr_can address;
    int fd = openOn(iface, &address);
    if (fd < 0) return 1;
    fprintf(stderr, "kora-can: listening on %s\n", iface);
    // 0 stands for no time limit.
    long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    long seen = 0;
    while (!gStop && (count <= 0 || seen < count)) {
        // Waits are cut into slices of at most 200 ms so that gStop is noticed even when the
        // signal arrives just before poll. With a limit of 500 ms and no traffic the waits are
        // about 200, 200 and 100 ms.
        long wait = 200;
        if (deadline) {
            long left = deadline - nowMs();
            if (left <= 0) break;
            if (left < wait) wait = left;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
        struct can_frame f;
        // Takes everything already queued before polling again. This relies on the socket being
        // non-blocking, as otherwise the receive after the last frame would hang.
        while (canSocketReceive(fd, &f) == CAN_FRAME_SIZE && (count <= 0 || seen < count)) {
            // data holds eight bytes, so a larger length would make the print loop run past it.
            // Such a frame is not counted.
            if (f.can_dlc > 8) continue;
            if (f.can_id & CAN_EFF_FLAG)
                printf("  %s  %08X   [%d] ", iface, f.can_id & CAN_EFF_MASK, f.can_dlc);
            else
                printf("  %s  %03X   [%d] ", iface, f.can_id & CAN_SFF_MASK, f.can_dlc);
            for (int k = 0; k < f.can_dlc; ++k) printf(" %02X", f.data[k]);
            printf("\n");
            fflush(stdout);
            ++seen;
        }
    }
    canSocketClose(fd);
    return (count > 0 && seen < count) ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "-d") == 0) {
            if (i + 1 >= argc || !argv[i + 1][0]) {
                fprintf(stderr, "kora-can: -d needs a directory\n");
                return usage();
            }
            setenv(CAN_SIM_ENV, argv[++i], 1);
            continue;
        }
        fprintf(stderr, "kora-can: unknown option %s\n", argv[i]);
        return usage();
    }
    if (i + 1 >= argc) return usage();
    const char *command = argv[i];
    const char *iface = argv[i + 1];
    i += 2;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (strcmp(command, "send") == 0) {
        if (i >= argc) return usage();
        return doSend(iface, argc - i, argv + i);
    }
    if (strcmp(command, "dump") == 0) {
        long count = 0, timeoutMs = 0;
        for (; i < argc; i += 2) {
            const bool isCount = strcmp(argv[i], "-n") == 0;
            if (!isCount && strcmp(argv[i], "-t") != 0) {
                fprintf(stderr, "kora-can: unknown option %s\n", argv[i]);
                return usage();
            }
            if (i + 1 >= argc) {
                fprintf(stderr, "kora-can: %s needs a number\n", argv[i]);
                return usage();
            }
            if (isCount && !parseCount(argv[i + 1], 1000000000L, &count))
                return bad("bad count", argv[i + 1]);
            if (!isCount && !parseCount(argv[i + 1], 86400000L, &timeoutMs))
                return bad("bad time", argv[i + 1]);
        }
        return doDump(iface, count, timeoutMs);
    }
    fprintf(stderr, "kora-can: unknown command %s\n", command);
    return usage();
}
