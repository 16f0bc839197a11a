// 12-byte board messages between two processes: through an OS layer
// mailbox and, for comparison in the same run, through a POSIX message
// queue; then frames through the simulated CAN bus. Prints messages/s.
// Runs in a fresh IPC namespace when it may, so it leaves nothing behind.
#include "Abs.h"
#include "canbus.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include "BenchResult.h"

namespace {

// Filled from the message index i as seq = i, a = 3i and b = ~i. For i = 5 the record holds 5, 15
// and 0xFFFFFFFA, so a receiver that counts arrivals can check order from the record alone.
struct Message {
    uint32_t seq;
    uint32_t a;
    uint32_t b;
};
// The size 12 is also written out in the mailbox and queue set-up below, so a changed struct has
// to stop the build.
static_assert(sizeof(Message) == 12, "board message size");

double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Flags shared by the two processes of a run.
struct Shared {
    // Set by the parent once its receiving end exists; the child spins on it before it attaches.
    std::atomic<int> ready;
    // Set by the child once it is attached. Only the CAN run waits for it.
    std::atomic<int> go;
    // Frames taken so far by the CAN receiver; the sender reads it to limit how many are in
    // flight.
    std::atomic<uint64_t> received;
};

// Has to be called before fork(): an anonymous shared mapping is then the same memory in parent
// and child. The placement new starts the flags at zero.
Shared *sharedPage() {
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) Shared{};
}

void spin(const std::atomic<int> &flag) {
    while (!flag.load(std::memory_order_acquire)) sched_yield();
}

// Returns the child's exit code, or -1 when a signal ended it.
int waitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double benchAbsMailbox(uint32_t n) {
    Shared *s = sharedPage();
    pid_t child = fork();
    if (child == 0) {  // sender: attaches on its own, after the parent created the mailbox
        spin(s->ready);
        int32_t mb = AbsConnectMailbox("BENCH_MB");
        if (mb < 0) _exit(3);
        s->go.store(1);
        // A send that does not return 1 is repeated with the same record, so the sequence has no
        // gaps on the sending side.
        for (uint32_t i = 0; i < n; ++i) {
            Message m = {i, i * 3, ~i};
            while (AbsSendMailbox(mb, &m) != 1) sched_yield();
        }
        _exit(0);
    }
    AbsSystem();
    int32_t mb = AbsCreateMailbox("BENCH_MB", 12, 256);
    if (mb < 0) return -1;
    s->ready.store(1);
    double start = 0;
    uint32_t got = 0, bad = 0;
    while (got < n) {
        // Polls without yielding, so the receiver keeps its core busy for the whole run.
        if (!AbsNewMessageMailbox(mb)) continue;
        void *p = nullptr;
        if (AbsReceiveMailbox(mb, 0, &p) != 1) continue;
        Message m;
        memcpy(&m, p, sizeof m);
        // got doubles as the expected sequence number. It advances on a mismatch too, so one gap
        // puts the messages after it out of step as well.
        if (m.seq != got || m.b != ~got) ++bad;
        // The clock starts at the first arrival, which leaves process start and attaching out of
        // the figure.
        if (got == 0) start = nowSeconds();
        ++got;
    }
    double elapsed = nowSeconds() - start;
    waitChild(child);
    AbsDeleteMailbox(mb);
    if (bad) fprintf(stderr, "abs mailbox: %u messages out of order\n", bad);
    // n arrivals span n - 1 intervals, since the clock started at the first one: 500000 messages
    // give 499999.
    return (n - 1) / elapsed;
}

double benchPosixQueue(uint32_t n) {
    const char *name = "/kora_bench_mq";
    // A queue left under this name would keep its old depth and message size, because mq_open
    // applies attr only when it creates the queue.
    mq_unlink(name);
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 10;  // the default system limit
    attr.mq_msgsize = 12;
    mqd_t q = mq_open(name, O_CREAT | O_RDWR, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        perror("mq_open");
        return -1;
    }
    // The child inherits the open descriptor, so this run needs no ready flag.
    pid_t child = fork();
    if (child == 0) {
        for (uint32_t i = 0; i < n; ++i) {
            Message m = {i, i * 3, ~i};
            // The queue is opened in blocking mode: a full queue suspends the sender here, so
            // there is no retry loop.
            if (mq_send(q, reinterpret_cast<const char *>(&m), sizeof m, 0) != 0) _exit(3);
        }
        _exit(0);
    }
    double start = 0;
    uint32_t bad = 0;
    for (uint32_t got = 0; got < n; ++got) {
        Message m;
        // The buffer must hold at least mq_msgsize bytes. A result of -1 is converted to a huge
        // unsigned value by this comparison, so errors take this branch too.
        if (mq_receive(q, reinterpret_cast<char *>(&m), sizeof m, nullptr) != sizeof m) {
            perror("mq_receive");
            break;
        }
        if (m.seq != got) ++bad;
        if (got == 0) start = nowSeconds();
    }
    double elapsed = nowSeconds() - start;
    waitChild(child);
    mq_close(q);
    mq_unlink(name);
    if (bad) fprintf(stderr, "posix queue: %u messages out of order\n", bad);
    return (n - 1) / elapsed;
}

double benchCanBus(uint32_t n, uint64_t *sendRetries) {
    char tmpl[] = "/tmp/kora-bench-can-XXXXXX";
    char *dir = mkdtemp(tmpl);
    if (!dir) return -1;
    std::string hubPath = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub";
    pid_t hub = fork();
    if (hub == 0) {
        execl(hubPath.c_str(), hubPath.c_str(), dir, "can0", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string sock = std::string(dir) + "/hub.sock";
    // Polls about once per millisecond, up to 5000 times, for the hub's socket file.
    for (int i = 0; i < 5000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(1000);
    // Set before the second fork so that sender and receiver both have it when they call
    // canbus_init.
    setenv(CAN_SIM_ENV, dir, 1);
    Shared *s = sharedPage();
    auto *retries = static_cast<std::atomic<uint64_t> *>(
        mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // The child does the counting and the parent reports it, so the counter needs shared memory;
    // an ordinary variable would be copied at the fork.
    new (retries) std::atomic<uint64_t>(0);
    pid_t child = fork();
    if (child == 0) {
        spin(s->ready);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);  // a full transmit queue is reported per frame
        int h = canbus_init(0);
        if (h < 0) _exit(3);
        s->go.store(1);
        for (uint32_t i = 0; i < n; ++i) {
            // At most a receive queue's worth in flight, as a CAN controller
            // paced by bus arbitration would have.
            while (i - s->received.load(std::memory_order_acquire) >= 64) sched_yield();
            struct can_frame f;
            memset(&f, 0, sizeof f);
            // The identifier wraps after 2048 frames (i = 2048 gives 0 again), so the full
            // sequence number travels in the first four data bytes.
            f.can_id = i & 0x7FF;
            f.can_dlc = 8;
            memcpy(f.data, &i, sizeof i);
            while (canbus_SendData(h, &f) != 1) {
                retries->fetch_add(1);
                sched_yield();
            }
        }
        _exit(0);
    }
    int h = canbus_init(0);
    // Raised only after the receiver has called canbus_init, so the sender does not start before
    // it.
    s->ready.store(1);
    spin(s->go);
    double start = 0;
    uint32_t got = 0, bad = 0;
    // A lost frame would keep got below n for good; the deadline ends the loop, and the shortfall
    // is reported below.
    double deadline = nowSeconds() + 60;
    while (got < n && h >= 0 && nowSeconds() < deadline) {
        struct can_frame f;
        if (canbus_ReceiveData(h, &f) != 1) continue;
        uint32_t seq;
        memcpy(&seq, f.data, sizeof seq);
        if (seq != got) ++bad;
        if (got == 0) start = nowSeconds();
        ++got;
        // Publishes the new count, which lets a sender waiting at the 64-frame limit go on.
        s->received.store(got, std::memory_order_release);
    }
    double elapsed = nowSeconds() - start;
    waitChild(child);
    canbus_Close(h);
    kill(hub, SIGTERM);
    waitChild(hub);
    // rmdir removes only an empty directory, so it comes after the hub has been ended and waited
    // for.
    rmdir(dir);
    *sendRetries = retries->load();
    if (got < n) fprintf(stderr, "can bus: %u of %u frames arrived\n", got, n);
    if (bad) fprintf(stderr, "can bus: %u frames out of order\n", bad);
    return (got - 1) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t n = argc > 1 ? static_cast<uint32_t>(atol(argv[1])) : 500000;
    uint32_t frames = argc > 2 ? static_cast<uint32_t>(atol(argv[2])) : 100000;
    // Comes before any queue or child is made, because children inherit the namespace. A refusal
    // is only noted and the run goes on.
    if (unshare(CLONE_NEWIPC) != 0)
        fprintf(stderr, "note: running in the current IPC namespace\n");
    printf("12-byte messages between two processes, %u messages\n", n);
    double mq = benchPosixQueue(n);
    printf("  POSIX message queue (10 deep):   %12.0f messages/s\n", mq);
    double abs = benchAbsMailbox(n);
    printf("  Abs mailbox (256 deep):          %12.0f messages/s\n", abs);
    // A run that could not be set up returns -1, so the ratio is printed only when both figures
    // are positive.
    if (mq > 0 && abs > 0) printf("  ratio Abs / POSIX queue:         %12.2f\n", abs / mq);
    benchResult("Abs mailbox, 12 B messages between processes (vs POSIX queue)", abs, mq, "msgs/s",
                ">=1.5");
    uint64_t retries = 0;
    double can = benchCanBus(frames, &retries);
    printf("CAN frames between two processes through the simulated bus, %u frames\n", frames);
    printf("  simulated CAN bus:               %12.0f frames/s (%llu sends retried on a full queue)\n",
           can, static_cast<unsigned long long>(retries));
    benchResult("simulated CAN bus, frames between processes", can, 0, "frames/s", "-");
    AbsSystemClose();
    return 0;
}
