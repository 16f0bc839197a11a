// Core services: how fast the pieces the board's engine look-up rests on are.
//  - List replacement by source: a remote simulator list of the core data
//    general service, one service re-advertising 1000 simulators (half of
//    them new each round), against a std::map keyed the same way doing the
//    same erase and insert work in the same run.
//  - Look-up by name among 1000 simulators: csrtGetSimulationEngineByName
//    (the prefix match walks the list in order, then the engine's daemon
//    record), against a std::map from name to reference finding the same
//    prefix with lower_bound.
//  - Discovery latency: the simulated engine starts advertising (period P)
//    and a router on the loopback of a network namespace of this process
//    finds it by name; the figure is the time from the engine's first
//    advertisement to the find, against P (the limit: one period). Needs
//    root for the namespace; skipped (with a line) otherwise.
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "BenchResult.h"
#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kRecords = 1000;
constexpr int32_t kSource = 7 << 16;

std::vector<CSSimulatorAdInfo> ads(int round)
{
    // Half the references stay from round to round, half are new.
    std::vector<CSSimulatorAdInfo> v(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        const int item = i < kRecords / 2 ? i + 1 : (round % 2 ? 20000 : 10000) + i;
        std::memset(&v[i], 0, sizeof(v[i]));
        v[i].reference = kSource | item;
        v[i].word1 = round;
        std::snprintf(v[i].name, sizeof(v[i].name), "Simulator %05d", item);
    }
    return v;
}

void replacement()
{
    // The service's simulator list kind (its functions and sizes) without
    // the service's bound: one source's 1000 records exceed what a remote
    // list of the service holds during a refresh (old and new together).
    const CDGSAdInfoProc &p = cdgs_adinfo_proc[CS_KIND_SIMULATOR];
    CSInformationListConfig lc;
    std::memset(&lc, 0, sizeof(lc));
    lc.capacity = 8;
    lc.recordSize = p.recordSize;
    lc.advertisementSize = p.advertisementSize;
    lc.initialTtl = p.initialTtl;
    lc.toAdvertisement = p.toAdvertisement;
    lc.fromAdvertisement = p.fromAdvertisement;
    lc.key = p.key;
    lc.checkKey = p.checkKey;
    lc.sort = p.sort;
    CSInformationList l;
    pthread_mutex_t lock;
    initZENTRecursiveMutex(&lock);
    if (initCSInformationList(&l, &lc) != 0) {
        std::puts("bench_core_services: cannot make the list");
        return;
    }
    setCSInformationListLock(&l, &lock);
    CSInformationList *list = &l;
    CDGSSimulatorInfo key;
    std::memset(&key, 0, sizeof(key));
    key.key1 = key.key2 = kSource;
    std::vector<std::vector<CSSimulatorAdInfo>> rounds = {ads(0), ads(1)};
    const int n = 200;

    Clock::time_point t = Clock::now();
    for (int r = 0; r < n; ++r)
        refreshKeyCSInformationList(list, &key, kRecords, rounds[r % 2].data());
    const double ours = n / secondsSince(t);

    using Key = std::tuple<int32_t, int32_t, int32_t>;
    std::map<Key, CDGSSimulatorInfo> map;
    t = Clock::now();
    for (int r = 0; r < n; ++r) {
        const auto &adv = rounds[r % 2];
        // Mark the source's records, take the advertisement, drop the rest.
        auto lo = map.lower_bound(Key(kSource, kSource, 0)), hi = map.lower_bound(Key(kSource, kSource + 1, 0));
        for (auto it = lo; it != hi; ++it)
            it->second.ttl = 0;
        for (const CSSimulatorAdInfo &a : adv) {
            CDGSSimulatorInfo &rec = map[Key(kSource, kSource, a.reference)];
            rec.ttl = CDGS_INITIAL_TTL;
            rec.key1 = rec.key2 = kSource;
            rec.reference = a.reference;
            rec.word1 = a.word1;
            rec.word2 = a.word2;
            std::memcpy(rec.name, a.name, sizeof(rec.name));
        }
        for (auto it = map.lower_bound(Key(kSource, kSource, 0)); it != map.end() && std::get<1>(it->first) == kSource;)
            it = it->second.ttl == 0 ? map.erase(it) : std::next(it);
    }
    const double baseline = n / secondsSince(t);
    std::printf("replace 1000 records of one source: %.0f/s (std::map %.0f/s), %d records kept\n", ours,
                baseline, getCSInformationListSize(list));
    benchResult("list_replace_1000_by_source", ours, baseline, "replacements/s", "-");
    destroyCSInformationList(&l);
    destroyZENTMutex(&lock);
}

void lookupByName()
{
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    CoreServiceRouterConfig c;
    std::memset(&c, 0, sizeof(c));
    c.dataXBar.id = 5 << 16;
    c.dataXBar.mcastBaseIP = 0xEFFF4700u;
    c.dataXBar.interfaceIP = 0x7F000001u;
    c.service.name = "bench";
    c.service.advertiseAddress = CSRT_DEFAULT_ADVERTISE_GROUP;
    if (!r || initZENTCoreServiceRouter(r, &c) != 0) {
        std::puts("bench_core_services: cannot make the router");
        return;
    }
    CoreDataGeneralServiceLgt *s = getCoreServiceRouterService(r);
    DataXBarRoutingAgent *routing = getDataXBarRoutingAgent(getCoreServiceRouterDataXBar(r));
    // 10 engines of 100 simulators each; every engine's node has daemon 7.
    std::map<std::string, int32_t> byName;
    for (int e = 0; e < 10; ++e) {
        const int32_t src = (10 + e) << 16;
        std::vector<CSSimulatorAdInfo> v(100);
        for (int i = 0; i < 100; ++i) {
            std::memset(&v[i], 0, sizeof(v[i]));
            v[i].reference = src | (i + 1);
            std::snprintf(v[i].name, sizeof(v[i].name), "Engine %02d Simulator %03d", e, i);
            byName[v[i].name] = v[i].reference;
        }
        CDGSSimulatorInfo key;
        std::memset(&key, 0, sizeof(key));
        key.key1 = key.key2 = src;
        refreshKeyCSInformationList(&s->remote[CS_KIND_SIMULATOR], &key, 100, v.data());
        addDataXBarNeighbor(routing, src, 3, 2);
        const int32_t rec[4] = {CSRT_ENGINE_DAEMON, 16, 0x7F000001, 55580 + e};
        updateDataXBarNeighborDaemonInfo(routing, src, 1, rec, sizeof(rec));
    }
    const char *wanted = "Engine 09 Simulator 099";  // the last one in list order
    CSRouterEngineRecord record;
    const int n = 2000;
    int found = 0;
    Clock::time_point t = Clock::now();
    for (int i = 0; i < n; ++i)
        found += csrtGetSimulationEngineByName(r, wanted, &record) != CSRT_NOT_FOUND;
    const double ours = n / secondsSince(t);
    int mapped = 0;
    const std::string w = wanted;
    t = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto it = byName.lower_bound(w);
        mapped += it != byName.end() && it->first.compare(0, w.size(), w) == 0;
    }
    const double baseline = n / secondsSince(t);
    std::printf("look-up by name among %d simulators: %.0f/s (std::map %.0f/s), found %d/%d and %d/%d\n",
                getCSInformationListSize(&s->remote[CS_KIND_SIMULATOR]), ours, baseline, found, n, mapped, n);
    benchResult("lookup_by_name_among_1000", ours, baseline, "lookups/s", "-");
    destroyZENTCoreServiceRouter(r);
    discardZENTCoreServiceRouter(r);
}

bool ownNamespace()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    return system("ip link set lo up && ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo") == 0;
}

void discovery()
{
    if (!ownNamespace()) {
        std::puts("discovery latency: skipped (needs root for a network namespace of its own)");
        return;
    }
    const uint32_t lo = 0x7F000001u;
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    CoreServiceRouterConfig c;
    std::memset(&c, 0, sizeof(c));
    c.dataXBar.id = 5 << 16;
    c.dataXBar.mcastBaseIP = 0xEFFF4700u;
    c.dataXBar.portBase = 56000;
    c.dataXBar.interfaceIP = lo;
    c.service.name = "bench";
    c.service.advertiseAddress = CSRT_DEFAULT_ADVERTISE_GROUP;
    c.service.advertisePort = CSRT_DEFAULT_ADVERTISE_PORT;
    c.service.advertiseFurther = static_cast<int32_t>(lo);
    const uint32_t signal = CSRT_DEFAULT_SIGNAL_GROUP;
    if (!r || initZENTCoreServiceRouter(r, &c) != 0 ||
        setZENTCoreServiceRouterAdvDaemon(r, &signal, CSRT_DEFAULT_SIGNAL_PORT, &lo) < 0 ||
        startZENTCoreServiceRouter(r) != 0) {
        std::puts("discovery latency: the router did not start");
        return;
    }
    const int periodMs = 1000;
    const std::string engine = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-sim-engine";
    const std::string portFile = "/tmp/bench-core-services-" + std::to_string(getpid()) + ".port";
    unlink(portFile.c_str());
    const int rounds = 5;
    double worst = 0, total = 0;
    int measured = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string name = "Bench Engine " + std::to_string(i);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            freopen("/dev/null", "w", stdout);
            execlp("python3", "python3", engine.c_str(), "--port", "0", "--port-file", portFile.c_str(),
                   "--advertise", name.c_str(), "--node", std::to_string(20 + i).c_str(), "--advertise-period",
                   std::to_string(periodMs).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The engine writes its port file once it listens; its first
        // advertisement follows at once. The clock starts there.
        Clock::time_point start = Clock::now();
        while (access(portFile.c_str(), F_OK) != 0 && secondsSince(start) < 10)
            usleep(50);
        start = Clock::now();
        CSRouterEngineRecord rec;
        bool found = false;
        while (secondsSince(start) < 10) {
            if (csrtGetSimulationEngineByName(r, name.c_str(), &rec) != CSRT_NOT_FOUND) {
                found = true;
                break;
            }
            usleep(50);
        }
        const double latency = secondsSince(start);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        unlink(portFile.c_str());
        if (!found)
            continue;
        ++measured;
        total += latency;
        worst = latency > worst ? latency : worst;
    }
    stopZENTCoreServiceRouter(r);
    destroyZENTCoreServiceRouter(r);
    discardZENTCoreServiceRouter(r);
    if (measured == 0) {
        std::puts("discovery latency: the engine was never found");
        return;
    }
    std::printf("discovery latency: mean %.1f ms, worst %.1f ms over %d starts, advertisement period %d ms\n",
                1000 * total / measured, 1000 * worst, measured, periodMs);
    benchResult("discovery_latency_worst", 1000 * worst, periodMs, "ms", "<=1");
}

} // namespace

int main()
{
    replacement();
    lookupByName();
    discovery();
    return 0;
}
