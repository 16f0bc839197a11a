// Process liveness and identity from /proc/<pid>/stat, signal-safe.
#include "AbsProcessIdentity.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> gTicksPerSecond{0};

long ticksPerSecond() {
    long t = gTicksPerSecond.load(std::memory_order_relaxed);
    if (t <= 0) {
        t = sysconf(_SC_CLK_TCK);
        if (t <= 0) t = 100;
        gTicksPerSecond.store(t, std::memory_order_relaxed);
    }
    return t;
}

// "/proc/<pid>/stat" into buf without the formatting functions of stdio.
void statPath(char *buf, int32_t pid) {
    static const char prefix[] = "/proc/";
    int n = 0;
    for (const char *p = prefix; *p; ++p) buf[n++] = *p;
    char digits[12];
    int d = 0;
    for (uint32_t v = static_cast<uint32_t>(pid); v > 0 || d == 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) buf[n++] = digits[--d];
    static const char suffix[] = "/stat";
    for (const char *p = suffix; *p; ++p) buf[n++] = *p;
    buf[n] = '\0';
}

int existsByKill(int32_t pid) {
    if (kill(pid, 0) == 0 || errno == EPERM) return ABS_PROCESS_UNKNOWN;
    return errno == ESRCH ? ABS_PROCESS_GONE : ABS_PROCESS_UNKNOWN;
}

}  // namespace

int absProcessState(int32_t pid, uint64_t *startTicks) {
    if (pid <= 0) return ABS_PROCESS_UNKNOWN;
    char path[32];
    statPath(path, pid);
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return existsByKill(pid);
    char buf[1024];
    ssize_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof buf - 1 - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        if (static_cast<size_t>(got) >= sizeof buf - 1) break;
    }
    close(fd);
    if (got <= 0) return existsByKill(pid);
    buf[got] = '\0';
    // The command name in parentheses may hold anything: fields count from
    // the last ')'. Field 3 is the state, field 22 the start time.
    int paren = -1;
    for (int i = 0; i < got; ++i)
        if (buf[i] == ')') paren = i;
    if (paren < 0 || paren + 2 >= got) return ABS_PROCESS_UNKNOWN;
    const char state = buf[paren + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return ABS_PROCESS_GONE;
    int field = 3;
    int i = paren + 2;
    while (i < got && field < 22) {
        if (buf[i] == ' ') ++field;
        ++i;
    }
    if (field != 22) return ABS_PROCESS_UNKNOWN;
    uint64_t ticks = 0;
    bool any = false;
    for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        ticks = ticks * 10 + static_cast<uint64_t>(buf[i] - '0');
        any = true;
    }
    if (!any) return ABS_PROCESS_UNKNOWN;
    if (startTicks) *startTicks = ticks;
    return ABS_PROCESS_ALIVE;
}

uint64_t absOwnStartTicks(void) {
    uint64_t ticks = 0;
    return absProcessState(static_cast<int32_t>(getpid()), &ticks) == ABS_PROCESS_ALIVE ? ticks : 0;
}

uint64_t absBoottimeNs(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int absHolderGone(int32_t pid, uint64_t sinceBoottimeNs) {
    uint64_t ticks = 0;
    int state = absProcessState(pid, &ticks);
    if (state == ABS_PROCESS_GONE) return 1;
    if (state != ABS_PROCESS_ALIVE) return 0;
    // The holder took the lock before the waiter saw it held, so it started
    // before that too. Start times are whole ticks rounded down: a process
    // whose tick begins after the moment surely started after it.
    const uint64_t tickNs = 1000000000u / static_cast<uint64_t>(ticksPerSecond());
    return ticks * tickNs > sinceBoottimeNs ? 1 : 0;
}

uint16_t absStartFingerprint(uint64_t startTicks) {
    uint16_t f = static_cast<uint16_t>(startTicks ^ (startTicks >> 16) ^ (startTicks >> 32));
    return f ? f : 1;
}
