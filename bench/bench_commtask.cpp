// The board communication daemon's throughput and its cost at rest.
//
// 1. Board messages per second from the CAN bus to a client mailbox, and
//    from a client to the CAN bus, through a real KORAMAIN on the simulated
//    bus; in the same run a plain relay process moves the same 12-byte
//    records between a Unix datagram socket and a System V message queue.
//    Both sides keep at most kWindow messages in flight, so nothing is lost
//    and the figure is what the path sustains. The daemon's path has one
//    more hop (the simulated bus's hub) than the relay's.
// 2. The daemon's CPU time per second at rest with 20 simulated DSC boards
//    sending health reports.
// Runs in fresh IPC and network namespaces when it may.
#include "Abs.h"
#include "BenchResult.h"
#include "CanSocket.h"
#include "CommTask.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr int kMessages = 50000;
// With received at 100, a sender may issue indices 100 to 163 and waits at 164, because 164 - 100
// reaches the limit.
constexpr int kWindow = 64;

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Returns the child's pid at once, without knowing whether the program could be run; a failed
// execv shows only as exit status 127. argv[0] must be a path, since execv does not search PATH.
pid_t start(const std::vector<std::string> &argv, bool quiet = true) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // The pointers refer to the strings in argv, which outlive this vector. execv needs the
        // closing null pointer.
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    // kill() treats 0 and negative numbers as process groups or as every process it may signal, so
    // a failed fork's -1 must not get through.
    if (pid <= 0) return;
    // SIGKILL gives the process no chance to tidy up; main removes the whole working directory at
    // the end. The wait that follows reaps the child.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Tests pred about every millisecond and at least once, even with a limit of zero. pred may do
// real work: main passes calls that are repeated until they succeed.
bool waitUntil(const std::function<bool()> &pred, double seconds) {
    double end = now() + seconds;
    while (!pred()) {
        if (now() > end) return false;
        usleep(1000);
    }
    return true;
}

// Opens a CAN socket bound to one bus, or returns -1. It is non-blocking, so the loops that use it
// can retry or yield when nothing can be moved.
int boardSocket(const char *bus) {
    int fd = canSocketOpen();
    if (fd < 0) return -1;
    canSocketSetNonBlocking(fd);
    struct sockaddr_can a;
    memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    a.can_ifindex = canSocketInterfaceIndex(fd, bus);
    // In SocketCAN, index 0 stands for all interfaces, so it is refused along with negative
    // results to keep the socket on the named bus.
    if (a.can_ifindex <= 0 || canSocketBind(fd, &a) != 0) return -1;
    return fd;
}

// ------------------------------------------------------------ through the daemon

double daemonToClient(int board) {
    // The only link between the two threads: the main thread counts arrivals here and the sender
    // holds back while kWindow messages are unaccounted for.
    std::atomic<int> received{0};
    std::thread sender([&] {
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = 0x408;  // board 4, data type 4
        f.can_dlc = 8;
        for (int i = 0; i < kMessages; ++i) {
            while (i - received.load(std::memory_order_acquire) >= kWindow) sched_yield();
            // The index makes the payloads differ; the receiving loop counts messages and does not
            // compare it.
            memcpy(f.data, &i, sizeof i);
            while (canSocketSend(board, &f, nullptr) != CAN_FRAME_SIZE) usleep(50);
        }
    });
    double t0 = now();
    uint16_t type;
    uint8_t id, data[8];
    while (received.load() < kMessages) {
        // Receive gets this by address, so it is set back to the buffer size before each attempt.
        uint32_t length = sizeof data;
        if (Receive(&type, &id, data, &length) == COMM_OK)
            received.fetch_add(1, std::memory_order_release);
        else
            sched_yield();
    }
    // Read before the join, so ending the sender thread is not part of the figure.
    double t = now() - t0;
    sender.join();
    return kMessages / t;
}

// The reverse direction: this thread sends through the client interface while a second thread
// reads the bus. The receiver counts each full-size frame, whatever its identifier or data.
double clientToDaemon(int board) {
    std::atomic<int> received{0};
    std::thread receiver([&] {
        struct can_frame f;
        while (received.load() < kMessages) {
            if (canSocketReceive(board, &f) == CAN_FRAME_SIZE)
                received.fetch_add(1, std::memory_order_release);
            else
                sched_yield();
        }
    });
    double t0 = now();
    uint8_t data[8] = {0};
    for (int i = 0; i < kMessages; ++i) {
        while (i - received.load(std::memory_order_acquire) >= kWindow) sched_yield();
        memcpy(data, &i, sizeof i);
        // Repeats the same message until it is accepted, so each index is sent successfully once
        // and the receiver's count can reach kMessages.
        while (SendData(4, 4, data, 8) != COMM_OK) {
        }
    }
    receiver.join();
    return kMessages / (now() - t0);
}

// ------------------------------------------------------------ the plain relay

struct QueueRecord {
    // System V queues require a leading long as the message type. It is not part of the size given
    // to msgsnd and msgrcv, which is why the calls pass sizeof q.record (12) and not sizeof q.
    long type;
    uint8_t record[12];
};

// Unix datagram socket -> message queue, or back, until killed.
void relay(int socket, int queue, bool toQueue, const struct sockaddr_un *to) {
    QueueRecord q;
    // msgsnd rejects types below 1. On the receiving side type 0 is requested, which takes the
    // oldest message of any type.
    q.type = 1;
    for (;;) {
        if (toQueue) {
            // Datagrams of another length are dropped. The address in `to` is used only in the
            // other direction, so it may be null here.
            if (recv(socket, q.record, sizeof q.record, 0) == 12) msgsnd(queue, &q, sizeof q.record, 0);
        } else {
            if (msgrcv(queue, &q, sizeof q.record, 0, 0) == 12)
                sendto(socket, q.record, 12, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
        }
    }
}

struct sockaddr_un unixAddress(const std::string &path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // snprintf cuts the path to the size of sun_path and always terminates it.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

int boundUnix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = unixAddress(path);
    // bind fails if the path already exists, so an old socket file has to go first.
    unlink(path.c_str());
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    return fd;
}

void relayFigures(const std::string &dir, double *inbound, double *outbound) {
    // Queues and sockets are created before the forks, so both relay processes inherit them and
    // nothing has to be looked up by name.
    int qIn = msgget(IPC_PRIVATE, IPC_CREAT | 0600), qOut = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    int relayIn = boundUnix(dir + "/relay-in.sock");
    int boardIn = boundUnix(dir + "/board.sock");
    struct sockaddr_un relayAddr = unixAddress(dir + "/relay-in.sock");
    struct sockaddr_un boardAddr = unixAddress(dir + "/board.sock");
    pid_t a = fork();
    // relay loops until it is killed, so the child never reaches the parent's code below.
    if (a == 0) relay(relayIn, qIn, true, nullptr);
    pid_t b = fork();
    // This relay uses relayIn only to send from; the first relay is the one that reads it.
    if (b == 0) relay(relayIn, qOut, false, &boardAddr);

    std::atomic<int> received{0};
    std::thread sender([&] {
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        // The first four bytes stay fixed, the index goes into bytes 4 to 7 and the last four
        // remain zero.
        uint8_t record[12] = {0x08, 0x04, 8, 0};
        for (int i = 0; i < kMessages; ++i) {
            while (i - received.load(std::memory_order_acquire) >= kWindow) sched_yield();
            memcpy(record + 4, &i, sizeof i);
            sendto(s, record, 12, 0, reinterpret_cast<struct sockaddr *>(&relayAddr), sizeof relayAddr);
        }
        close(s);
    });
    double t0 = now();
    QueueRecord q;
    while (received.load() < kMessages)
        if (msgrcv(qIn, &q, sizeof q.record, 0, 0) == 12) received.fetch_add(1, std::memory_order_release);
    *inbound = kMessages / (now() - t0);
    sender.join();

    // The sender has been joined, so no other thread is using the counter when it is reset for the
    // outbound run.
    received = 0;
    std::thread receiver([&] {
        uint8_t record[12];
        while (received.load() < kMessages)
            if (recv(boardIn, record, sizeof record, 0) == 12) received.fetch_add(1, std::memory_order_release);
    });
    t0 = now();
    // q still holds the last inbound record. Its type is set again, and only bytes 4 to 7 change
    // from message to message.
    q.type = 1;
    for (int i = 0; i < kMessages; ++i) {
        while (i - received.load(std::memory_order_acquire) >= kWindow) sched_yield();
        memcpy(q.record + 4, &i, sizeof i);
        msgsnd(qOut, &q, sizeof q.record, 0);
    }
    receiver.join();
    *outbound = kMessages / (now() - t0);
    stop(a);
    stop(b);
    // System V queues outlive the processes that use them, so they are removed explicitly once
    // both relays are gone.
    msgctl(qIn, IPC_RMID, nullptr);
    msgctl(qOut, IPC_RMID, nullptr);
    close(relayIn);
    close(boardIn);
}

// ------------------------------------------------------------ CPU at rest

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Skipping the parenthesis and one space leaves field 3 as the first word, hence k = 3. Fields
    // 14 and 15 are user and system time in clock ticks.
    for (int k = 3; fields >> f; ++k) {
        if (k == 14) utime = std::stoul(f);
        if (k == 15) {
            stime = std::stoul(f);
            break;
        }
    }
    // At 100 ticks per second, 250 ticks give 2.5 s, and differences below 10 ms cannot be seen.
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

}  // namespace

int main() {
    if (geteuid() == 0 && unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0) perror("unshare");
    char tmpl[] = "/tmp/kora-bench-comm-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    pid_t hub = start({std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub", dir, "can0", "can1"});
    if (!waitUntil([&] { return access((dir + "/hub.sock").c_str(), F_OK) == 0; }, 10)) {
        fprintf(stderr, "no hub\n");
        return 1;
    }
    // Has to be set before the daemon starts and before boardSocket runs, as the daemon inherits
    // the environment at its fork.
    setenv(CAN_SIM_ENV, dir.c_str(), 1);
    std::string config = dir + "/adapters.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon is started.
    std::ofstream(config) << "<Config><NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>"
                             "<NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/></Config>\n";
    setenv(NET_CONFIG_ENV, config.c_str(), 1);
    pid_t daemon = start({std::string(KORA_BINARY_DIR) + "/programs/KORAMAIN"});
    int board = boardSocket("can0");
    // The daemon needs time to come up, so the connection is retried for up to 20 seconds; the
    // listener is registered only after that has succeeded.
    if (board < 0 || !waitUntil([] { return CommTask_Init() == COMM_OK; }, 20) ||
        !waitUntil([] { return RegisterListener(4) == COMM_OK; }, 5)) {
        fprintf(stderr, "daemon not reachable\n");
        return 1;
    }
    sleep(3);  // the platform task connects two seconds after the start

    // Board 4 is heard on can0 first, so the replies go to can0 only.
    double fromBus = daemonToClient(board);
    double toBus = clientToDaemon(board);
    double relayIn = 0, relayOut = 0;
    relayFigures(dir, &relayIn, &relayOut);
    printf("board messages, %d per direction, at most %d in flight:\n", kMessages, kWindow);
    printf("  CAN bus -> client mailbox: daemon %9.0f msg/s, relay %9.0f msg/s, ratio %.2fx\n",
           fromBus, relayIn, fromBus / relayIn);
    printf("  client -> CAN bus:         daemon %9.0f msg/s, relay %9.0f msg/s, ratio %.2fx\n", toBus,
           relayOut, toBus / relayOut);
    benchResult("board messages CAN bus -> client mailbox, daemon vs relay", fromBus, relayIn, "msg/s", ">=1.0");
    benchResult("board messages client -> CAN bus, daemon vs relay", toBus, relayOut, "msg/s", ">=1.0");
    // The throughput client stops listening and its bus socket is closed before the measurement at
    // rest begins.
    DeregisterListener(4);
    canSocketClose(board);

    pid_t boards = start({"/usr/bin/python3", std::string(KORA_SOURCE_DIR) + "/sim/dsc/kora-dsc-board",
                          "--can-dir", dir, "--count", "20"});
    sleep(8);  // announcements and the platform task's questions settle
    const double span = 10;
    // CPU time and clock are read together at both ends, because sleep may last longer than asked.
    // For example, 0.05 s of CPU time in 10 s gives 0.50 %.
    double c0 = cpuSeconds(daemon), t0 = now();
    sleep(static_cast<unsigned>(span));
    double c1 = cpuSeconds(daemon), t1 = now();
    printf("daemon CPU at rest with 20 boards reporting health: %.2f %% of a core (%.3f s in %.1f s)\n",
           100.0 * (c1 - c0) / (t1 - t0), c1 - c0, t1 - t0);
    // No baseline: the goal (under 1 % of a core) is on the figure itself.
    benchResult("daemon CPU at rest, 20 boards reporting health (goal < 1 %)",
                100.0 * (c1 - c0) / (t1 - t0), 0, "% of a core", "-");
    // The boards and the daemon are stopped before the hub that carries their traffic.
    stop(boards);
    stop(daemon);
    stop(hub);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    return 0;
}
