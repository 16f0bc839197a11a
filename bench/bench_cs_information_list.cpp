// Information list refresh by source: a remote list of 1000 records from 10
// services, one service re-advertising its 100 records (half of them new
// each time), against a std::map keyed the same way doing the same erase
// and insert work, measured in the same run. Also the whole-list refresh of
// 1000 records and one lookup. Prints operations/s and the ratios.

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "CoreDataManager/CSInformationList.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

// A reference carries its source in the high 16 bits and the item number in the low 16. Item
// numbers reach at most 199 here, so they never spill into the source part.
constexpr int kSources = 10, kPerSource = 100;

struct Record {
    int32_t ttl, key1, key2, reference;
    char name[128];
};

struct Ad {
    int32_t reference;
    char name[128];
};

// Clears the item number from a reference: 0x0006002A gives 0x00060000. The mask is applied
// unsigned and the result cast back, since record keys are int32_t.
int32_t srcOf(int32_t ref) { return static_cast<int32_t>(static_cast<uint32_t>(ref) & 0xffff0000u); }

// Orders by key1, key2, then reference, the same order MapKey gives the std::map, so both
// containers keep a source's records next to each other.
int sortRecords(const void *k, const void *e)
{
    const auto *a = static_cast<const Record *>(k);
    const auto *b = static_cast<const Record *>(e);
    if (a->key1 != b->key1)
        return a->key1 < b->key1 ? -1 : 1;
    if (a->key2 != b->key2)
        return a->key2 < b->key2 ? -1 : 1;
    // Subtracting two comparisons yields -1, 0 or 1 and cannot overflow, as subtracting the
    // references themselves could.
    return (a->reference > b->reference) - (a->reference < b->reference);
}

// Leaves ttl untouched, so the map code has to set it afterwards. The list argument is unused,
// which is why the map side can pass nullptr and share this conversion.
int fromAd(CSInformationList *, void *out, const void *in)
{
    auto *r = static_cast<Record *>(out);
    const auto *a = static_cast<const Ad *>(in);
    r->reference = a->reference;
    r->key1 = r->key2 = srcOf(a->reference);
    std::memcpy(r->name, a->name, sizeof(r->name));
    return 0;
}

int toAd(CSInformationList *, void *out, const void *in)
{
    fromAd(nullptr, out, in);
    return 0;
}

// Moves a source key to the edges of its range. With reference 0 the key sorts ahead of the
// source's records, whose references here are positive; CS_INFO_KEY_AFTER raises key2 by one so it
// sorts behind them. For key 393216 that is 393217, still below the next source at 458752.
// CS_INFO_KEY_RESTORE takes the one off again, and other steps only clear the reference.
int keyStep(CSInformationList *, void *k, int step)
{
    auto *r = static_cast<Record *>(k);
    r->reference = 0;
    r->key2 += step == CS_INFO_KEY_AFTER ? 1 : step == CS_INFO_KEY_RESTORE ? -1 : 0;
    return 0;
}

// Nonzero means both records belong to the same source; the reference is deliberately left out of
// the comparison.
int checkKey(CSInformationList *, const void *k, const void *e)
{
    const auto *a = static_cast<const Record *>(k);
    const auto *b = static_cast<const Record *>(e);
    return a->key1 == b->key1 && a->key2 == b->key2;
}

// Even rounds give items 0 to 99, odd rounds 0 to 49 and 150 to 199, so switching rounds replaces
// 50 records while the count stays at 100. References come out in ascending order.
std::vector<Ad> sourceAds(int s, int round)
{
    std::vector<Ad> ads(kPerSource);
    for (int i = 0; i < kPerSource; ++i) {
        std::memset(&ads[i], 0, sizeof(Ad));
        // Half the records stay, half are replaced by new ones every round.
        const int n = i < kPerSource / 2 ? i : i + (round % 2) * kPerSource;
        ads[i].reference = ((s + 1) << 16) | n;
        std::snprintf(ads[i].name, sizeof(ads[i].name), "item %d of %d", n, s);
    }
    return ads;
}

// Volatile, so the compiler must perform each store and cannot drop the measured results as
// unused.
volatile int gSink;

template <typename F> double perSecond(F &&body)
{
    using clock = std::chrono::steady_clock;
    // Warm-up calls, left out of the timing.
    for (int i = 0; i < 50; ++i)
        body(i);
    long n = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        // The clock is read once per 200 calls to keep its cost out of the figure. Batches have an
        // even length, so the index parity keeps alternating across them and successive calls
        // switch between the two rounds.
        for (int i = 0; i < 200; ++i)
            body(static_cast<int>(n) + i);
        n += 200;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.5);
    return n / elapsed;
}

using MapKey = std::tuple<int32_t, int32_t, int32_t>;

}  // namespace

int main()
{
    CSInformationListConfig c;
    std::memset(&c, 0, sizeof(c));
    // Far below the 1000 records loaded further down, so the size check passes only if the list
    // holds more than this.
    c.capacity = 64;
    c.recordSize = sizeof(Record);
    c.advertisementSize = sizeof(Ad);
    c.initialTtl = 8;
    c.toAdvertisement = toAd;
    c.fromAdvertisement = fromAd;
    c.key = keyStep;
    c.checkKey = checkKey;
    c.sort = sortRecords;
    CSInformationList list;
    pthread_mutex_t mutex;
    if (initCSInformationList(&list, &c) != 0 || initZENTRecursiveMutex(&mutex) != 0)
        return 1;
    setCSInformationListLock(&list, &mutex);

    std::map<MapKey, Record> map;
    // Built ahead of time so that formatting names is not part of any measurement.
    std::vector<std::vector<Ad>> rounds[2];
    for (int r = 0; r < 2; ++r)
        for (int s = 0; s < kSources; ++s)
            rounds[r].push_back(sourceAds(s, r));
    // Loads round 0 into both containers, giving them the same starting records.
    for (int s = 0; s < kSources; ++s) {
        Record key{};
        key.key1 = key.key2 = (s + 1) << 16;
        refreshKeyCSInformationList(&list, &key, kPerSource, rounds[0][s].data());
        for (const Ad &a : rounds[0][s]) {
            Record r{};
            fromAd(nullptr, &r, &a);
            r.ttl = 8;
            map[MapKey{r.key1, r.key2, r.reference}] = r;
        }
    }
    if (getCSInformationListSize(&list) != kSources * kPerSource) {
        std::fprintf(stderr, "list holds %d records\n", getCSInformationListSize(&list));
        return 1;
    }

    // Service 5 (in the middle of the list) re-advertises.
    const int s = 5;
    Record key{};
    key.key1 = key.key2 = (s + 1) << 16;
    const double listBySource = perSecond([&](int i) {
        gSink = refreshKeyCSInformationList(&list, &key, kPerSource, rounds[i % 2][s].data());
    });
    const double mapBySource = perSecond([&](int i) {
        // The same work on the map: mark the source, take the advertisements
        // (update or insert), drop what was not advertised.
        const int32_t k = key.key1;
        // INT32_MIN as reference finds the source's first record, and key2 + 1 finds the first
        // record beyond it, giving a half-open range.
        auto lo = map.lower_bound(MapKey{k, k, INT32_MIN});
        auto hi = map.lower_bound(MapKey{k, k + 1, INT32_MIN});
        // A ttl of 0 is the mark. Advertised records get 8 back below, so whatever still has 0 was
        // not advertised. On a switch of rounds the source grows to 150 records before the last
        // loop erases 50.
        for (auto it = lo; it != hi; ++it)
            it->second.ttl = 0;
        for (const Ad &a : rounds[i % 2][s]) {
            Record r{};
            fromAd(nullptr, &r, &a);
            r.ttl = 8;
            map[MapKey{r.key1, r.key2, r.reference}] = r;
        }
        lo = map.lower_bound(MapKey{k, k, INT32_MIN});
        hi = map.lower_bound(MapKey{k, k + 1, INT32_MIN});
        // erase returns the following iterator, which keeps the loop valid after the current node
        // is gone.
        for (auto it = lo; it != hi;)
            it = it->second.ttl == 0 ? map.erase(it) : std::next(it);
        gSink = static_cast<int>(map.size());
    });
    // Both rounds leave 100 records per source, so the sizes must match even though the two sides
    // ran different numbers of calls.
    if (getCSInformationListSize(&list) != static_cast<int>(map.size())) {
        std::fprintf(stderr, "list and map disagree: %d / %zu\n", getCSInformationListSize(&list), map.size());
        return 1;
    }

    // Source 5 was last refreshed with round 1, so the first warm-up call swaps half of its
    // records back; later calls re-advertise what is already there.
    std::vector<Ad> all;
    for (int t = 0; t < kSources; ++t)
        all.insert(all.end(), rounds[0][t].begin(), rounds[0][t].end());
    const double listWhole = perSecond([&](int) {
        gSink = refreshCSInformationList(&list, static_cast<int>(all.size()), all.data());
    });

    Record probe{};
    probe.key1 = probe.key2 = 6 << 16;
    // Item 42 is in the half that both rounds share, so it is present in the list and in the map,
    // which still holds round 1 for this source.
    probe.reference = (6 << 16) | 42;
    // Each body call does 1000 lookups, hence the factor applied to the rate.
    const double listLookup = perSecond([&](int) {
        Record out;
        for (int j = 0; j < 1000; ++j)
            gSink = copyCSInformationListEntry(&list, &probe, &out);
    }) * 1000;
    const double mapLookup = perSecond([&](int) {
        for (int j = 0; j < 1000; ++j) {
            // The map side takes no lock and reads one field, while the list call has a mutex set
            // and is given a whole Record to fill.
            auto it = map.find(MapKey{probe.key1, probe.key2, probe.reference});
            gSink = it != map.end() ? it->second.reference : 0;
        }
    }) * 1000;

    std::printf("information list, %d records from %d sources\n", kSources * kPerSource, kSources);
    std::printf("%-38s %14s %14s %8s\n", "operation", "list op/s", "std::map op/s", "ratio");
    // Ratios are list over map in operations per second, so above 1 the list is faster.
    std::printf("%-38s %14.0f %14.0f %8.2f\n", "refresh one source (100, half new)", listBySource, mapBySource,
                listBySource / mapBySource);
    std::printf("%-38s %14.0f %14s %8s\n", "refresh whole list (1000)", listWhole, "-", "-");
    std::printf("%-38s %14.0f %14.0f %8.2f\n", "copy one record by key (locked)", listLookup, mapLookup,
                listLookup / mapLookup);
    // The list was given a pointer to the mutex, so it goes first.
    destroyCSInformationList(&list);
    destroyZENTMutex(&mutex);
    return 0;
}
