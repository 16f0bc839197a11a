// Raw path throughput over loopback against a plain blocking TCP loop that
// moves the same frames in the same run.
//   send: frames put into direction 1 of the path's send tunnel -> sink
//         (plain: the producer sends each frame itself)
//   recv: source -> path's receive thread -> direction 0 -> consumer
//         (plain: the consumer receives each frame itself, header then body)
// Prints frames/s, MB/s and the raw/plain ratio for 64-byte, 1 KB and 10 KB
// frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/RawCommunicationPath.h"
#include "BenchResult.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t kLoopback = 0x7F000001;
// Frames a producer may have in flight before it waits for the far end:
// sent but not yet read by the sink, or received but not yet taken by the
// consumer. Both loops of a figure keep to the same window, so the ratio
// compares the same work; without it the plain loop's producer runs ahead
// and its figure jumps between two modes (sink always busy, or woken for
// every frame) from run to run.
long kWindow = 512;

void waitWindow(long i, const std::atomic<long> *done)
{
    while (i - done->load(std::memory_order_acquire) >= kWindow)
        std::this_thread::yield();
}

// Every socket of the run without Nagle's delay: the window makes the
// producer wait for the far end, and a held-back last segment would then
// stall both loops on the peer's delayed acknowledgement.
void noDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listener(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, (sockaddr *)&a, sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    connect(fd, (sockaddr *)&a, sizeof a);
    return fd;
}

bool recvAll(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

bool sendAll(int fd, const void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(fd, (const char *)buf + done, n - done, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

std::vector<uint8_t> makeFrame(int size)
{
    std::vector<uint8_t> f(size);
    for (int i = 0; i < size - 32; i++)
        f[i] = (uint8_t)i;
    msgAttachPhyHeader(f.data(), size, size - 32, 0);
    return f;
}

// Reads count frames, cutting by the length word; counts them in done.
void sink(int fd, long count, std::atomic<long> *done)
{
    std::vector<uint8_t> buf(PHY_RX_BUFFER_SIZE);
    for (long i = 0; i < count; i++) {
        if (!recvAll(fd, buf.data(), 16))
            return;
        uint32_t total = ntohl(*(uint32_t *)buf.data());
        if (!recvAll(fd, buf.data() + 16, total - 16))
            return;
        done->fetch_add(1, std::memory_order_release);
    }
}

double plainSend(int size, long count)
{
    uint16_t port;
    int l = listener(&port);
    int c = connectTo(port);
    noDelay(c);
    int s = accept(l, nullptr, nullptr);
    noDelay(s);
    std::atomic<long> done{0};
    std::vector<uint8_t> f = makeFrame(size);
    auto t0 = Clock::now();
    std::thread t(sink, s, count, &done);
    for (long i = 0; i < count; i++) {
        waitWindow(i, &done);
        sendAll(c, f.data(), f.size());
    }
    t.join();
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    close(c);
    close(s);
    close(l);
    return sec;
}

double rawSend(int size, long count)
{
    uint16_t port;
    int l = listener(&port);
    CommunicationPath path{};
    setupTCPCommunicationPath(&path, &kLoopback, port);
    openRawCommunicationPath(&path, nullptr);
    noDelay(path.ipInfo.socket);
    int s = accept(l, nullptr, nullptr);
    noDelay(s);
    CommunicationDataTunnel tx{};
    CommunicationDataTunnelParams p = {};
    p.mode = 1;
    p.blocking = 1;
    initCommunicationDataTunnel(&tx, &p);
    RawPathLink link = {nullptr, &tx, 0};
    linkRawCommunicationPath(&path, &link);
    startRawCommunicationPath(&path);
    std::atomic<long> done{0};
    std::vector<uint8_t> f = makeFrame(size);
    auto t0 = Clock::now();
    std::thread t(sink, s, count, &done);
    for (long i = 0; i < count; i++) {
        waitWindow(i, &done);
        CommPathTxRxArg m = {nullptr, f.data(), (int32_t)f.size()};
        tx.recvFunc(&tx, 1, &m);
    }
    t.join();
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    closeRawCommunicationPath(&path, nullptr);
    stopRawCommunicationPath(&path);
    destroyRawCommunicationPath(&path);
    destroyCommunicationDataTunnel(&tx);
    close(s);
    close(l);
    return sec;
}

void source(int fd, int size, long count, std::atomic<long> *taken)
{
    std::vector<uint8_t> f = makeFrame(size);
    for (long i = 0; i < count; i++) {
        waitWindow(i, taken);
        if (!sendAll(fd, f.data(), f.size()))
            return;
    }
}

double plainRecv(int size, long count)
{
    uint16_t port;
    int l = listener(&port);
    int c = connectTo(port);
    noDelay(c);
    int s = accept(l, nullptr, nullptr);
    noDelay(s);
    std::atomic<long> taken{0};
    auto t0 = Clock::now();
    std::thread t(source, s, size, count, &taken);
    std::vector<uint8_t> buf(PHY_RX_BUFFER_SIZE);
    for (long i = 0; i < count; i++) {
        recvAll(c, buf.data(), 16);
        uint32_t total = ntohl(*(uint32_t *)buf.data());
        recvAll(c, buf.data() + 16, total - 16);
        taken.store(i + 1, std::memory_order_release);
    }
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    t.join();
    close(c);
    close(s);
    close(l);
    return sec;
}

double rawRecv(int size, long count)
{
    uint16_t port;
    int l = listener(&port);
    CommunicationPath path{};
    setupTCPCommunicationPath(&path, &kLoopback, port);
    openRawCommunicationPath(&path, nullptr);
    noDelay(path.ipInfo.socket);
    int s = accept(l, nullptr, nullptr);
    noDelay(s);
    CommunicationDataTunnel rx{};
    CommunicationDataTunnelParams p = {};
    p.mode = 0;
    p.blocking = 1;
    initCommunicationDataTunnel(&rx, &p);
    RawPathLink link = {&rx, nullptr, 0};
    linkRawCommunicationPath(&path, &link);
    startRawCommunicationPath(&path);
    std::atomic<long> taken{0};
    auto t0 = Clock::now();
    std::thread t(source, s, size, count, &taken);
    std::vector<uint8_t> buf(PHY_RX_BUFFER_SIZE);
    for (long i = 0; i < count; i++) {
        CommPathTxRxArg m = {nullptr, buf.data(), (int32_t)buf.size()};
        if (rx.sendFunc(&rx, 0, &m) <= 0) {
            i--;
            continue;
        }
        taken.store(i + 1, std::memory_order_release);
    }
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    t.join();
    closeRawCommunicationPath(&path, nullptr);
    stopRawCommunicationPath(&path);
    destroyRawCommunicationPath(&path);
    destroyCommunicationDataTunnel(&rx);
    close(s);
    close(l);
    return sec;
}

void report(const char *dir, int size, long count, double plain, double raw)
{
    double mb = (double)size * count / 1e6;
    char figure[96];
    snprintf(figure, sizeof figure, "raw path %s, %d B frames, %ld in flight", dir, size, kWindow);
    const char *goal = size >= 10000 ? ">=0.9" : size <= 64 ? ">=0.7" : "-";
    benchResult(figure, count / raw, count / plain, "frames/s", goal);
    printf("%-4s %6d B  plain %10.0f frames/s %8.1f MB/s   raw path %10.0f frames/s %8.1f MB/s   "
           "raw/plain %.2f\n",
           dir, size, count / plain, mb / plain, count / raw, mb / raw, plain / raw);
}

} // namespace

// bench_rawpath [send|recv [frame bytes [window]]]: all cases by default,
// or only those asked for (for profiling one of them).
int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *only = argc > 1 ? argv[1] : "";
    int onlySize = argc > 2 ? atoi(argv[2]) : 0;
    long onlyWindow = argc > 3 ? atol(argv[3]) : 0;
    struct {
        int size;
        long count;
    } cases[] = {{64, 200000}, {1024, 100000}, {10240, 50000}};
    for (long window : {32L, 512L}) {
        if (onlyWindow > 0 && window != onlyWindow)
            continue;
        kWindow = window;
        printf("raw path vs plain blocking TCP over loopback, at most %ld frames queued\n", kWindow);
        for (auto &c : cases) {
            if (strcmp(only, "recv") == 0 || (onlySize > 0 && c.size != onlySize))
                continue;
            // Frames of 10 KB are sent as 10238 bytes, the largest a send thread takes.
            int size = c.size > PHY_MAX_TX_MESSAGE ? PHY_MAX_TX_MESSAGE : c.size;
            double ps = plainSend(size, c.count);
            double rs = rawSend(size, c.count);
            report("send", size, c.count, ps, rs);
        }
        for (auto &c : cases) {
            if (strcmp(only, "send") == 0 || (onlySize > 0 && c.size != onlySize))
                continue;
            int size = c.size > PHY_MAX_RX_FRAME ? PHY_MAX_RX_FRAME : c.size;
            double pr = plainRecv(size, c.count);
            double rr = rawRecv(size, c.count);
            report("recv", size, c.count, pr, rr);
        }
    }
    return 0;
}
