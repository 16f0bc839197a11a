// The simulation data client inside the hardware engine (comm thread,
// service client agent, data controller, raw path, scheduler) against an
// in-process engine peer on loopback. Three figures:
//   1. latency from the peer writing an update to the Rx callback running,
//      p50 and p99 over 1000 updates, against one 12 ms tick;
//   2. the engine at rest with 200 Rx and 40 Tx variables subscribed and
//      published, connected and idle: CPU per second of the whole process
//      and heap allocations per tick after start-up (malloc and friends are
//      counted; operator new goes through malloc);
//   3. all 40 Tx variables changing every tick: bytes on the wire per
//      second against the minimum of one update message per tick.
// The peer answers every subscription and publication with group 12 ms.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/HardwareEngine/CommThread.h"
#include "Firmware/HardwareEngine/EFBVar.h"
#include "tests/Firmware/FirmwareClientEngine/fake_engine.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kPeriodUs = 12000;
FILE *gOut = stdout; // the figures

// One figure for scripts/bench, in the form of BenchResult.h, on the
// figures' stream (standard output proper carries the comm thread's lines).
void result(const char *figure, double ours, double baseline, const char *unit, const char *goal)
{
    if (baseline > 0)
        fprintf(gOut, "RESULT\t%s\t%.6g\t%.6g\t%s\t%s\n", figure, ours, baseline, unit, goal);
    else
        fprintf(gOut, "RESULT\t%s\t%.6g\t-\t%s\t%s\n", figure, ours, unit, goal);
}

std::atomic<int64_t> gLastCallbackNs{0};
std::atomic<int> gCallbacks{0};

void onRx(int, float, void *)
{
    gLastCallbackNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    gCallbacks++;
}

// The board's numbering, mirrored: HW_RESET is incoming sub 0, reply
// entries follow; publications count from 0.
struct Peer {
    FakeEngine link;
    std::map<std::string, int32_t> subIds{{"HW_RESET", 0}};
    std::map<std::string, int32_t> pubIds;
    int32_t key = 0;

    // Answers requests until `subs` subscriptions and `pubs` publications
    // were answered (bounded).
    bool answer(size_t subs, size_t pubs, double seconds = 20)
    {
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while ((subIds.size() < subs || pubIds.size() < pubs) && Clock::now() < until) {
            simmsg::Parsed m;
            if (link.waitMessage(SIM_DATA_CMD_SUBSCRIBE, &m, 0.05))
                reply(m, true);
            if (link.waitMessage(SIM_DATA_CMD_PUBLISH, &m, 0.05))
                reply(m, false);
        }
        return subIds.size() >= subs && pubIds.size() >= pubs;
    }

    void reply(const simmsg::Parsed &m, bool subscribe)
    {
        key = int32_t(m.word(0));
        const uint32_t n = m.word(1);
        const size_t entry = subscribe ? 44 : 40, nameAt = subscribe ? 12 : 8;
        std::vector<simmsg::ReplyEntry> out;
        for (uint32_t i = 0; i < n; ++i) {
            const std::string name = m.nameAt(8 + i * entry + nameAt);
            auto &ids = subscribe ? subIds : pubIds;
            if (!ids.count(name)) {
                const int32_t next = int32_t(ids.size());
                ids[name] = next;
            }
            out.push_back({name, kPeriodUs, 0, 0, int32_t(i)});
        }
        link.sendMessage(subscribe ? 0x101 : 0x102, simmsg::replyPayload(subscribe, key, out));
    }
};

class Engine {
public:
    void start(uint16_t port, int rx, int tx)
    {
        EFBVAR_Init();
        for (int i = EFBVAR_GetRxSize(); i < rx; ++i)
            EFBVAR_AddRxVariable(("RX_" + std::to_string(i)).c_str(), 0.0f, 0, 0);
        for (int i = 0; i < tx; ++i)
            EFBVAR_AddTxVariable(("TX_" + std::to_string(i)).c_str(), 0.0f, 0, 0);
        for (int i = 0; i < EFBVAR_GetRxSize(); ++i)
            EFBVAR_AddRxCallback(i, nullptr, onRx);
        initScheduler(&sched_);
        startScheduler(&thread_, &sched_);
        GLOBAL_COMMTHREAD_ipPort = port;
        COMMTHREAD_setIP("127.0.0.1");
        COMMTHREAD_setSimID(1);
        COMMTHREAD_initCommThread(&sched_);
    }
    void stop()
    {
        COMMTHREAD_stopCommThread();
        stopScheduler(&sched_);
        joinZENTThread(thread_, nullptr);
        deleteScheduler(&sched_);
    }
    int32_t ticks()
    {
        SchedulerTimer *t = getTimerByName(&sched_, "Comm Thread");
        lockZENTCondMutexPair(&t->pair);
        const int32_t n = t->count;
        unlockZENTCondMutexPair(&t->pair);
        return n;
    }
    void waitTick(int32_t *last)
    {
        SchedulerTimer *t = getTimerByName(&sched_, "Comm Thread");
        lockZENTCondMutexPair(&t->pair);
        while (t->count == *last)
            waitZENTCondForDuration(&t->pair, 20000);
        *last = t->count;
        unlockZENTCondMutexPair(&t->pair);
    }

private:
    Scheduler sched_;
    pthread_t thread_;
};

double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per thread of this process, from the scheduler's own
// nanosecond account (the tick-based figures of /proc/.../stat step by
// 10 ms, a fifth of a percent over the 5 s the rest is measured).
std::map<int, double> threadCpu()
{
    std::map<int, double> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/schedstat").c_str(), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            out[atoi(e->d_name)] = double(ns) / 1e9;
        fclose(f);
    }
    closedir(d);
    return out;
}

bool connect(Peer &peer, Engine &engine, int rx, int tx)
{
    engine.start(peer.link.port(), rx, tx);
    // All Rx (with HW_RESET counted once) and all Tx.
    if (!peer.answer(size_t(rx), size_t(tx))) {
        fprintf(gOut, "bench: the board did not subscribe and publish everything\n");
        return false;
    }
    // The single subscription of Rx 0 that follows.
    peer.answer(size_t(rx), size_t(tx), 0.5);
    return eventually([] { return COMMTHREAD_connectionActive() == 1; }, 10.0);
}

void latency()
{
    Peer peer;
    Engine engine;
    if (!connect(peer, engine, 8, 2))
        return;
    const int32_t sub = peer.subIds["RX_5"];
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(1000, 13000);
    std::vector<double> ms;
    const int kUpdates = 1000;
    for (int i = 0; i < kUpdates; ++i) {
        const int before = gCallbacks.load();
        const float v = float(i + 1);
        const simmsg::Bytes payload = simmsg::updatePayload(peer.key, {{sub, 0, simmsg::fbits(v)}});
        const int64_t sent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        peer.link.sendMessage(SIM_DATA_CMD_UPDATE, payload);
        if (!eventually([&] { return gCallbacks.load() > before; }, 2.0)) {
            fprintf(gOut, "bench: update %d never reached the callback\n", i);
            break;
        }
        ms.push_back(double(gLastCallbackNs.load() - sent) / 1e6);
        std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
    }
    engine.stop();
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2], p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    fprintf(gOut, "latency engine write -> Rx callback over %zu updates (group 12 ms): p50 %.2f ms, p99 %.2f ms, max %.2f ms"
           " (one tick = 12 ms; goal p99 <= 24 ms)\n",
           ms.size(), p50, p99, ms.back());
    // Against one tick; the goal is two.
    result("RHM client: engine update to Rx callback, p50", p50, kPeriodUs / 1000.0, "ms", "-");
    result("RHM client: engine update to Rx callback, p99", p99, kPeriodUs / 1000.0, "ms", "<=2");
}

void idle()
{
    Peer peer;
    Engine engine;
    // Threads alive before the engine starts are this program's and the
    // peer's; the hardware engine's come after.
    const std::map<int, double> outside = threadCpu();
    if (!connect(peer, engine, 200, 40))
        return;
    // Settle: the first passes after the replies read every value once.
    int32_t last = engine.ticks();
    for (int i = 0; i < 50; ++i)
        engine.waitTick(&last);
    const std::map<int, double> before = threadCpu();
    const long a0 = allocations.load();
    const int32_t t0 = engine.ticks();
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = cpuSeconds() - c0;
    const int32_t ticks = engine.ticks() - t0;
    const long allocs = allocations.load() - a0;
    const std::map<int, double> after = threadCpu();
    const double wall = 5.0;
    double own = 0;
    int ownThreads = 0;
    for (auto &t : after) {
        const double used = t.second - (before.count(t.first) ? before.at(t.first) : 0);
        if (getenv("KORA_BENCH_THREADS"))
            fprintf(gOut, "  thread %d%s: %.3f %%\n", t.first, outside.count(t.first) ? " (bench/peer)" : "",
                    100.0 * used / wall);
        if (!outside.count(t.first)) {
            own += used;
            ++ownThreads;
        }
    }
    engine.stop();
    fprintf(gOut, "at rest, 200 Rx + 40 Tx, connected and idle: CPU %.3f %% of a core (the engine's %d threads %.3f %%), "
           "%.3f heap allocations per tick (%ld over %d ticks) (goals: < 1 %%, 0)\n",
           100.0 * cpu / wall, ownThreads, 100.0 * own / wall, ticks > 0 ? double(allocs) / ticks : -1.0, allocs,
           int(ticks));
    // Against 1 % of a core.
    result("RHM client at rest (200 Rx, 40 Tx): CPU, whole process", 100.0 * cpu / wall, 1.0, "% core", "<=1");
    result("RHM client at rest (200 Rx, 40 Tx): CPU, engine threads", 100.0 * own / wall, 1.0, "% core", "<=1");
    result("RHM client at rest (200 Rx, 40 Tx): heap allocations per tick", ticks > 0 ? double(allocs) / ticks : -1.0,
           0, "allocs/tick", "-");
}

void throughput()
{
    Peer peer;
    Engine engine;
    if (!connect(peer, engine, 2, 40))
        return;
    int32_t last = engine.ticks();
    engine.waitTick(&last);
    const long b0 = peer.link.bytesReceived();
    const int32_t t0 = engine.ticks();
    const auto w0 = Clock::now();
    float v = 1.0f;
    while (Clock::now() - w0 < std::chrono::seconds(5)) {
        engine.waitTick(&last);
        for (int i = 0; i < 40; ++i)
            EFBVAR_SetTxValue(i, v + float(i));
        v += 1.0f;
        peer.link.forget();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const int32_t ticks = engine.ticks() - t0;
    const long bytes = peer.link.bytesReceived() - b0;
    engine.stop();
    // One update of 40 entries per tick: phy header, command header, the
    // three head words and 40 entries of 12 bytes.
    const double minimumPerTick = 32 + 12 + 12 + 40 * 12;
    const double minimum = minimumPerTick * ticks / wall;
    fprintf(gOut, "Tx throughput, 40 Tx variables changing every tick: %.0f bytes/s on the wire, minimum %.0f bytes/s "
           "(%.0f bytes per tick): %.2f x the minimum\n",
           bytes / wall, minimum, minimumPerTick, (bytes / wall) / minimum);
    result("RHM client: 40 Tx changing every tick, bytes on the wire", bytes / wall, minimum, "bytes/s", "-");
}

} // namespace

int main()
{
    // The comm thread's own lines go to standard error; only the figures
    // stay on standard output.
    gOut = fdopen(dup(1), "w");
    setvbuf(gOut, nullptr, _IOLBF, 0);
    dup2(2, 1);
    latency();
    idle();
    throughput();
    fclose(gOut);
    return 0;
}
