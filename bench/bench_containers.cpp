// Sorted array add/locate against std::vector + std::lower_bound on the same
// keys, and ZENTQueue put/take between two threads (guarded by a wait pair,
// as the data tunnels do) against std::deque + std::mutex +
// std::condition_variable. Prints ns per operation and ZENT/std ratios
// (below 1 means the ZENT container is faster).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "ZENTArray.h"
#include "ZENTQueue.h"
#include "ZENTThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Compares instead of subtracting, because a - b can overflow, for example with INT32_MIN and 1.
int cmpInt(const void *k, const void *e) {
    int32_t a = *static_cast<const int32_t *>(k);
    int32_t b = *static_cast<const int32_t *>(e);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Results are stored here because a volatile write must be carried out, which keeps the compiler
// from dropping the loops that compute them.
volatile int64_t gSink;

// Both containers get the same keys in the same shuffled order, and their contents and hit counts
// are compared, so a ratio is backed by equal results.
void sortedArray(int n, int step, int lookupRounds) {
    // The fixed seed repeats the same insertion and probe order in every run.
    std::mt19937 rng(42);
    std::vector<int32_t> keys(static_cast<size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    // Gives 1, 4, 7, 10 and so on: distinct keys with gaps, so k + 1 is never a key itself.
    for (int32_t &k : keys) k = k * 3 + 1;
    std::shuffle(keys.begin(), keys.end(), rng);

    // Add.
    ZENTSortedArray s;
    initZENTSortedArray(&s, step, step, sizeof(int32_t), cmpInt);
    auto t0 = Clock::now();
    for (int32_t k : keys) s.sortedAdd(&s, &k);
    double zAdd = nsSince(t0) / n;

    // No capacity is reserved, so the vector's growth is part of its timed figure.
    std::vector<int32_t> v;
    t0 = Clock::now();
    for (int32_t k : keys) {
        auto it = std::lower_bound(v.begin(), v.end(), k);
        if (it == v.end() || *it != k) v.insert(it, k);
    }
    double sAdd = nsSince(t0) / n;
    // The sizes are tested first, so memcmp runs only when both arrays hold n elements.
    if (s.array.size != n || static_cast<int>(v.size()) != n ||
        memcmp(s.array.data, v.data(), v.size() * sizeof(int32_t)) != 0)
        std::printf("MISMATCH after add\n");

    // Locate: every key present, half the probes miss (even keys).
    std::vector<int32_t> probes;
    for (int32_t k : keys) {
        probes.push_back(k);
        // Falls in the gap after k (4 gives 5, while the next key is 7), so exactly one probe of
        // each pair misses.
        probes.push_back(k + 1);
    }
    std::shuffle(probes.begin(), probes.end(), rng);
    int64_t found = 0;
    t0 = Clock::now();
    for (int r = 0; r < lookupRounds; ++r)
        for (int32_t k : probes) found += s.locate(&s, &k, nullptr) >= 0;
    // There are two probes per key: n = 256 with 4000 rounds divides by 512 * 4000 = 2048000
    // look-ups.
    double zLoc = nsSince(t0) / (static_cast<double>(probes.size()) * lookupRounds);
    int64_t found2 = 0;
    t0 = Clock::now();
    for (int r = 0; r < lookupRounds; ++r)
        for (int32_t k : probes) {
            auto it = std::lower_bound(v.begin(), v.end(), k);
            found2 += it != v.end() && *it == k;
        }
    double sLoc = nsSince(t0) / (static_cast<double>(probes.size()) * lookupRounds);
    gSink = found + found2;
    if (found != found2) std::printf("MISMATCH after locate\n");

    std::printf("sorted array n=%-6d step=%-5d add    %8.1f ns  std %8.1f ns  ratio %.2f\n", n,
                step, zAdd, sAdd, zAdd / sAdd);
    std::printf("sorted array n=%-6d step=%-5d locate %8.1f ns  std %8.1f ns  ratio %.2f\n", n,
                step, zLoc, sLoc, zLoc / sLoc);
    deleteZENTSortedArray(&s);
}

// One producer, one consumer, at most `backlog` messages queued.
double zentQueue(int messages, int length, int backlog) {
    ZENTQueue q;
    initZENTQueue(&q, 4096, 4096, 128, 128, -1);
    ZENTCondMutexPair pair;
    initZENTCondMutexPair(&pair);
    auto t0 = Clock::now();
    std::thread producer([&] {
        std::vector<unsigned char> m(static_cast<size_t>(length));
        for (int i = 0; i < messages; ++i) {
            // Only the first byte changes, and it keeps the low eight bits of i, so message 256
            // starts with 0 again.
            m[0] = static_cast<unsigned char>(i);
            lockZENTCondMutexPair(&pair);
            while (q.getSize(&q) >= backlog) waitZENTCond(&pair);
            q.enque(&q, m.data(), length);
            // Each put and each take signals, since the other thread may be waiting for a message
            // or for room. With a backlog of at least 1 the queue is never empty and full at once,
            // so the two threads never both have reason to wait.
            signalZENTCondMutex(&pair);
            unlockZENTCondMutexPair(&pair);
        }
    });
    std::vector<unsigned char> out(static_cast<size_t>(length));
    int64_t sum = 0;
    for (int i = 0; i < messages; ++i) {
        lockZENTCondMutexPair(&pair);
        while (q.getSize(&q) == 0) waitZENTCond(&pair);
        // Passed by address, so it is set back to the buffer's size before each take.
        int len = length;
        q.deque(&q, out.data(), &len);
        signalZENTCondMutex(&pair);
        unlockZENTCondMutexPair(&pair);
        sum += out[0];
    }
    // The producer uses the queue and the pair by reference, so it must have finished before they
    // are destroyed. The clock is read after the join, as in stdQueue.
    producer.join();
    double ns = nsSince(t0) / messages;
    gSink = sum;
    destroyZENTCondMutexPair(&pair);
    deleteZENTQueue(&q);
    return ns;
}

// Follows the same protocol as zentQueue. Each push copies m into a new vector, so an allocation
// per message belongs to this figure, while the take only moves the vector out.
double stdQueue(int messages, int length, int backlog) {
    std::deque<std::vector<unsigned char>> q;
    std::mutex mu;
    std::condition_variable cv;
    auto t0 = Clock::now();
    std::thread producer([&] {
        std::vector<unsigned char> m(static_cast<size_t>(length));
        for (int i = 0; i < messages; ++i) {
            m[0] = static_cast<unsigned char>(i);
            std::unique_lock<std::mutex> lk(mu);
            // The predicate is checked again after each wake-up, so a spurious one cannot push
            // past the backlog.
            cv.wait(lk, [&] { return static_cast<int>(q.size()) < backlog; });
            q.push_back(m);
            cv.notify_one();
        }
    });
    int64_t sum = 0;
    std::vector<unsigned char> out;
    for (int i = 0; i < messages; ++i) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !q.empty(); });
        out = std::move(q.front());
        q.pop_front();
        cv.notify_one();
        lk.unlock();
        sum += out[0];
    }
    producer.join();
    gSink = sum;
    return nsSince(t0) / messages;
}

void queues(int messages, int length, int backlog) {
    // Best of three: thread start-up and scheduling make single runs noisy.
    double z = 1e18, s = 1e18;
    // The two queues take turns within each round, so a change in machine load is likely to touch
    // both. The starting value of 1e18 gives way to the first real time.
    for (int r = 0; r < 3; ++r) {
        z = std::min(z, zentQueue(messages, length, backlog));
        s = std::min(s, stdQueue(messages, length, backlog));
    }
    std::printf("queue %7d msgs len=%-4d backlog<=%-5d %8.1f ns/msg  std %8.1f ns/msg  ratio %.2f\n",
                messages, length, backlog, z, s, z / s);
}

// Cost of one take (and the put that refills it) with `depth` messages
// queued, on one thread: the take must not grow with the depth.
double queueTakeAtDepth(int depth, int length, int rounds) {
    ZENTQueue q;
    initZENTQueue(&q, 4096, 4096, 128, 128, -1);
    std::vector<unsigned char> m(static_cast<size_t>(length), 0x5a), out(m.size());
    // Filled before the clock starts, so only the steady state is timed.
    for (int i = 0; i < depth; ++i) q.enque(&q, m.data(), length);
    int64_t sum = 0;
    auto t0 = Clock::now();
    // Each round takes one message and puts one back, so the queue holds depth - 1 or depth
    // messages throughout. With depth 1 it runs empty each time.
    for (int i = 0; i < rounds; ++i) {
        int len = length;
        q.deque(&q, out.data(), &len);
        sum += out[0];
        q.enque(&q, m.data(), length);
    }
    double ns = nsSince(t0) / rounds;
    gSink = sum;
    deleteZENTQueue(&q);
    return ns;
}

// Both depths move messages of the same length on one thread, so the ratio shows only what the
// depth adds: 100 ns against 150 ns gives 1.50.
void queueDepths(int length) {
    double shallow = 1e18, deep = 1e18;
    for (int r = 0; r < 3; ++r) {
        shallow = std::min(shallow, queueTakeAtDepth(1, length, 200000));
        deep = std::min(deep, queueTakeAtDepth(4096, length, 200000));
    }
    std::printf("queue take+put len=%-4d depth 1 %8.1f ns  depth 4096 %8.1f ns  ratio %.2f "
                "(goal <= 2)\n", length, shallow, deep, deep / shallow);
}

}  // namespace

int main() {
    // Look-up rounds fall as n grows to keep the work similar: 2048000, 1638400 and 1000000
    // look-ups for the three sizes.
    sortedArray(256, 16, 4000);
    sortedArray(4096, 128, 200);
    sortedArray(50000, 1024, 10);
    // The two runs with 64-byte messages differ only in the backlog, which sets how far the
    // producer may run ahead before it has to wait.
    queues(500000, 64, 64);
    queues(500000, 64, 4096);
    queues(200000, 1024, 256);
    queueDepths(1024);
    return 0;
}
