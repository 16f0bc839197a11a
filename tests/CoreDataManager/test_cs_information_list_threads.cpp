// kora-test-labels: threaded
// Information lists under several threads, as the core data general service
// uses them: the incoming thread refreshes sources, the ageing thread ages,
// callers read. The list's recursive mutex serialises every change.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CoreDataManager/cs_info_fixture.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

using namespace csinfo;

constexpr int kSources = 3, kRounds = 300;

int32_t sourceOf(int t) { return (t + 1) << 16; }

std::vector<Ad> roundAds(int t, int round)
{
    std::vector<Ad> ads;
    for (int j = 0; j < 3; ++j)
        ads.push_back(ad(sourceOf(t) | (round % 5 + j), round, "x"));
    return ads;
}

// With an event callback records leave one by one; without one, in a
// compacting pass. Both run under the same lock.
void refreshAgeAndRead(bool withEvents)
{
    CSInformationList list;
    CSInformationListConfig cfg = config();
    std::atomic<int> events{0};
    auto onEvent = [](CSInformationList *l, int, void *) {
        // Calls back into the list under its lock.
        if (getCSInformationListSize(l) < 0)
            std::abort();
        static_cast<std::atomic<int> *>(l->user)->fetch_add(1);
    };
    cfg.event = withEvents ? static_cast<CSInfoEventFunc>(onEvent) : nullptr;
    cfg.user = &events;
    ASSERT_EQ(initCSInformationList(&list, &cfg), 0);
    pthread_mutex_t mutex;
    ASSERT_EQ(initZENTRecursiveMutex(&mutex), 0);
    ASSERT_EQ(setCSInformationListLock(&list, &mutex), 0);

    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSources; ++t) {
        threads.emplace_back([&, t] {
            const Record key = sourceKey(sourceOf(t));
            for (int r = 0; r < kRounds; ++r) {
                const std::vector<Ad> ads = roundAds(t, r);
                if (refreshKeyCSInformationList(&list, &key, static_cast<int>(ads.size()), ads.data()) != 0)
                    ++errors;
            }
        });
    }
    std::thread ager([&] {
        while (!done.load())
            if (ttlAllCSInformationListEntries(&list) != 0)
                ++errors;
    });
    std::thread reader([&] {
        while (!done.load()) {
            lockCSInformationList(&list);
            const int n = getCSInformationListSize(&list);
            for (int i = 1; i < n; ++i)
                if (sortRecords(getCSInformationListEntryAtIndex(&list, i - 1),
                                getCSInformationListEntryAtIndex(&list, i)) >= 0)
                    ++errors;
            unlockCSInformationList(&list);
            Record out;
            const Record key = record(sourceOf(1) | 2);
            if (copyCSInformationListEntry(&list, &key, &out) == 0 && out.reference != key.reference)
                ++errors;
            Ad ads[16];
            if (getCSInformationListAdvertisements(&list, ads, sizeof(ads)) < 0)
                ++errors;
        }
    });
    for (auto &th : threads)
        th.join();
    done = true;
    ager.join();
    reader.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(events.load() > 0, withEvents);

    // One last refresh per source: the list holds exactly those records.
    std::vector<int32_t> expect;
    for (int t = 0; t < kSources; ++t) {
        const Record key = sourceKey(sourceOf(t));
        const std::vector<Ad> ads = roundAds(t, t);
        ASSERT_EQ(refreshKeyCSInformationList(&list, &key, 3, ads.data()), 0);
        for (const Ad &a : ads)
            expect.push_back(a.reference);
    }
    std::vector<int32_t> got;
    for (int i = 0; i < getCSInformationListSize(&list); ++i)
        got.push_back(static_cast<const Record *>(getCSInformationListEntryAtIndex(&list, i))->reference);
    EXPECT_EQ(got, expect);
    destroyCSInformationList(&list);
    destroyZENTMutex(&mutex);
}

TEST(CSInformationListThreads, RefreshAgeAndReadAtOnce) { refreshAgeAndRead(true); }
TEST(CSInformationListThreads, RefreshAgeAndReadAtOnceWithoutEvents) { refreshAgeAndRead(false); }

}  // namespace
