// Data tunnel put/take throughput between a producer and a consumer thread
// (blocking-1 tunnel, as on a path), for 64-byte, 1 KB and 10 KB messages.
// The producer keeps at most a window of messages queued, as a producer fed
// from a socket does (a take moves the rest of the queue to its front, so a
// queue that is let grow without bound costs time quadratic in its length).
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DataCrossBar/CommunicationDataTunnel.h"
#include "BenchResult.h"

namespace {

using Clock = std::chrono::steady_clock;

double run(int size, long count, long window)
{
    CommunicationDataTunnel t{};
    CommunicationDataTunnelParams p = {};
    p.mode = 2;
    p.blocking = 1;
    initCommunicationDataTunnel(&t, &p);
    std::atomic<long> taken{0};
    std::vector<uint8_t> msg(size, 0x5A);
    auto t0 = Clock::now();
    std::thread consumer([&] {
        std::vector<uint8_t> buf(10240);
        for (long i = 0; i < count;) {
            CommPathTxRxArg m = {nullptr, buf.data(), (int32_t)buf.size()};
            if (t.sendFunc(&t, 1, &m) == size) {
                i++;
                taken.store(i, std::memory_order_release);
            }
        }
    });
    for (long i = 0; i < count; i++) {
        if (window > 0)
            while (i - taken.load(std::memory_order_acquire) >= window)
                std::this_thread::yield();
        CommPathTxRxArg m = {nullptr, msg.data(), size};
        t.recvFunc(&t, 1, &m);
    }
    consumer.join();
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    destroyCommunicationDataTunnel(&t);
    return sec;
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("tunnel put/take between two threads\n");
    struct {
        int size;
        long count;
    } cases[] = {{64, 1000000}, {1024, 500000}, {10240, 100000}};
    for (auto &c : cases) {
        for (long window : {16L, 256L, 4096L}) {
            double sec = run(c.size, c.count, window);
            printf("%6d B  window %-5ld %10.0f msgs/s %8.1f MB/s\n", c.size,
                   window, c.count / sec, (double)c.size * c.count / 1e6 / sec);
            char figure[96];
            snprintf(figure, sizeof figure, "tunnel put/take %d B, window %ld", c.size, window);
            benchResult(figure, c.count / sec, 0, "msgs/s", "-");
        }
    }
    return 0;
}
