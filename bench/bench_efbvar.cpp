// Patient variable store: EFBVAR_SetRxValue with one callback, and
// EFBVAR_GetRxValue under 4 concurrent readers, each against a plain
// pthread_rwlock + array doing the same work, measured in the same run.
// Prints ns per operation and the ratio store / baseline.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "EFBVar.h"
#include "BenchResult.h"

namespace {

using Clock = std::chrono::steady_clock;

// Baseline: the least a locked table of floats with callbacks can do.
struct PlainVar {
    float value;
    uint32_t updates;
    // Milliseconds, written by plainSetStamped only.
    uint32_t stamp;
    // Null means no callback; the static table starts out zeroed, so that is the initial state.
    void (*cb)(int, float, void *);
    void *ctx;
};
PlainVar plain[240];
pthread_rwlock_t plainLock = PTHREAD_RWLOCK_INITIALIZER;

// Returns 0, or -1 for an index outside the table.
int plainSet(int i, float v)
{
    if (i < 0 || i >= 240) return -1;
    pthread_rwlock_wrlock(&plainLock);
    plain[i].value = v;
    plain[i].updates++;
    // Runs with the write lock held, so a callback must not call plainSet or plainGet: it would
    // wait on a lock its own thread owns.
    if (plain[i].cb) plain[i].cb(i, v, plain[i].ctx);
    pthread_rwlock_unlock(&plainLock);
    return 0;
}

// The same with the time stamp the store keeps for every set.
int plainSetStamped(int i, float v)
{
    if (i < 0 || i >= 240) return -1;
    pthread_rwlock_wrlock(&plainLock);
    plain[i].value = v;
    plain[i].updates++;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wraps modulo 2^32: 5000000 s and 250 ms would be 5000000250 but is stored as 705032954.
    // Unsigned differences stay right for spans under about 49 days.
    plain[i].stamp = (uint32_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
    if (plain[i].cb) plain[i].cb(i, v, plain[i].ctx);
    pthread_rwlock_unlock(&plainLock);
    return 0;
}

// Success is 1 here, not 0 as in the setters. The read lock lets the reader threads overlap.
int plainGet(int i, float *out)
{
    if (i < 0 || i >= 240 || !out) return -1;
    pthread_rwlock_rdlock(&plainLock);
    *out = plain[i].value;
    pthread_rwlock_unlock(&plainLock);
    return 1;
}

volatile float sink;
// Registered with both the store and the baseline, so the callback costs the same on each side.
void callback(int, float v, void *) { sink = v; }

// Reads the clock only at the two ends, so the figure includes loop overhead but no timer cost per
// operation.
template <typename F> double nsPerOp(long n, F f)
{
    auto t0 = Clock::now();
    for (long i = 0; i < n; i++) f(i);
    auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)n;
}

// readers threads each doing n gets; ns per get as seen by one reader.
template <typename F> double concurrentNsPerOp(int readers, long n, F f)
{
    // A starting gate: each thread reports ready and spins until go is set, which keeps thread
    // creation out of the timing and starts the readers together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized before any thread starts. Each reader writes only its own slot, and the slots are read
    // after the joins.
    std::vector<double> per((size_t)readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++) {
        threads.emplace_back([&, r] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            per[(size_t)r] = nsPerOp(n, f);
        });
    }
    while (ready.load() < readers) std::this_thread::yield();
    go = true;
    for (auto &t : threads) t.join();
    double sum = 0;
    for (double p : per) sum += p;
    // An average of per-reader times, not a combined throughput: four readers at 100 ns each give
    // 100, not 25.
    return sum / readers;
}

}  // namespace

int main(int argc, char **argv)
{
    long n = argc > 1 ? atol(argv[1]) : 2000000;
    // atol gives 0 for text that is not a number, so such an argument also falls back to the
    // default.
    if (n <= 0) n = 2000000;
    EFBVAR_Init();
    // The index returned here also selects the baseline's slot, so both sides work on the same
    // position.
    int idx = EFBVAR_AddRxVariable("BENCH_VAR", 0, 0, 0);
    EFBVAR_AddRxCallback(idx, nullptr, callback);
    plain[idx].cb = callback;

    // Warm up both, then alternate rounds so neither profits from order.
    nsPerOp(n / 10, [&](long i) { EFBVAR_SetRxValue(idx, (float)i); });
    // With n below 10 this makes no calls; the result is discarded either way.
    nsPerOp(n / 10, [&](long i) { plainSet(idx, (float)i); });
    double setStamped = 0;
    double setStore = 0, setPlain = 0, getStore = 0, getPlain = 0;
    const int rounds = 3;
    // Sums the per-round means, which are divided by the number of rounds afterwards.
    for (int r = 0; r < rounds; r++) {
        setStore += nsPerOp(n, [&](long i) { EFBVAR_SetRxValue(idx, (float)i); });
        setPlain += nsPerOp(n, [&](long i) { plainSet(idx, (float)i); });
        setStamped += nsPerOp(n, [&](long i) { plainSetStamped(idx, (float)i); });
        getStore += concurrentNsPerOp(4, n, [&](long) {
            // Local to each call, so the readers do not share an output variable.
            float v = 0;
            EFBVAR_GetRxValue(idx, &v);
            sink = v;
        });
        getPlain += concurrentNsPerOp(4, n, [&](long) {
            float v = 0;
            plainGet(idx, &v);
            sink = v;
        });
    }
    setStore /= rounds;
    setPlain /= rounds;
    setStamped /= rounds;
    getStore /= rounds;
    getPlain /= rounds;
    printf("EFBVAR_SetRxValue, one callback      %8.1f ns/op   baseline %8.1f ns/op   ratio %.2f\n",
           setStore, setPlain, setStore / setPlain);
    printf("  (baseline that also stamps the time %8.1f ns/op; ratio to it %.2f)\n", setStamped,
           setStore / setStamped);
    printf("EFBVAR_GetRxValue, 4 readers         %8.1f ns/op   baseline %8.1f ns/op   ratio %.2f\n",
           getStore, getPlain, getStore / getPlain);
    // The recorded result for sets compares against the stamping baseline, unlike the first
    // printed line, which uses the plain one. Ratios above 1 mean the store is slower.
    benchResult("EFBVAR_SetRxValue, one callback (vs store that stamps the time)", setStore,
                setStamped, "ns/op", "-");
    benchResult("EFBVAR_GetRxValue, 4 readers (vs plain locked read)", getStore, getPlain, "ns/op",
                "-");
    // For gets the count is per reader, so the default of 2000000 means 8000000 reads in each
    // round.
    printf("(%ld operations per measurement, mean of %d rounds; %u hardware threads)\n", n,
           rounds, std::thread::hardware_concurrency());
    return 0;
}
