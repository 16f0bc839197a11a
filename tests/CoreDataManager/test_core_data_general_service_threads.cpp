// kora-test-labels: threaded
// Readers of the core data general service against its writers: one thread
// hands in self-claims and growing and shrinking list advertisements of
// many senders (the lists reallocate), one ages, and readers copy records
// out, list them and look engines up, as the router's callers do. Every
// copy must be whole (its name matches its reference).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreDataManager/cdgs_fixture.h"

namespace {

using cdgs::key;
using cdgs::Service;

// The name is made from the reference, so a reader can tell from a copy alone whether its parts
// belong together: 0x00070001 gives "sim-00070001". A copy mixed from two records would carry a
// name that does not match.
std::string nameOf(int32_t reference)
{
    char b[32];
    std::snprintf(b, sizeof(b), "sim-%08x", static_cast<unsigned>(reference));
    return b;
}

TEST(CoreDataGeneralServiceThreads, ReadersCopyWholeRecordsWhileTheListsChange)
{
    Service a(5);
    ASSERT_TRUE(a.s);
    // The service is given a pointer to this mutex, so the mutex has to outlive all use by the
    // threads and is detached before it is destroyed.
    pthread_mutex_t routerLock;
    ASSERT_EQ(initZENTRecursiveMutex(&routerLock), 0);
    ASSERT_EQ(setCoreServiceNeighborLock(a.s, &routerLock), 0);
    // Senders with message sets of 1 to 40 simulators, built up front.
    std::vector<std::vector<cdgs::Bytes>> messages;
    for (int sender = 0; sender < 8; ++sender) {
        Service b(10 + sender, "sender");
        ASSERT_TRUE(b.s);
        std::vector<cdgs::Bytes> set;
        set.push_back(b.message(-1, 2));
        for (int item = 1; item <= 40; ++item) {
            b.simulator(item, nameOf(key(10 + sender) | item).c_str());
            // A list is saved after items 1, 8, 15, 22, 29 and 36. A set is thus one self-claim
            // and six lists, each holding all items added so far.
            if (item % 7 == 1)
                set.push_back(b.message(CS_KIND_SIMULATOR, 0));
        }
        messages.push_back(set);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round)
            for (auto &set : messages) {
                // The self-claim in every round restores the neighbour's time, which the ageing
                // thread keeps using up.
                cdgs::deliver(a.s, set[0], 2);
                // Index 0 is the self-claim, so the rounds cycle through 1 to 6. The list of a
                // sender grows from 1 to 36 items and then drops back to 1.
                cdgs::deliver(a.s, set[1 + round % (set.size() - 1)], 0);
            }
    });
    std::thread ager([&] {
        while (!stop) {
            ageCoreDataGeneralServiceLgt(a.s);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            ZENTArray list;
            ASSERT_EQ(initZENTArray(&list, 16, 16, sizeof(CSRouterSimulatorListEntry)), 0);
            while (!stop) {
                resetVArray(&list);
                const int n = x_getRemoteSimulatorList(a.s, &list, &csrt_csgsinfo_proc_simulator);
                for (int i = 0; i < n; ++i) {
                    auto *e = static_cast<const CSRouterSimulatorListEntry *>(getFromVArray(&list, i));
                    // The counter is raised only on a mismatch, because it stands last in the
                    // condition. All mismatches are counted, but only the first five are printed.
                    if (nameOf(e->reference) != e->name && bad++ < 5)
                        std::fprintf(stderr, "list %d/%d: %08x '%s'\n", i, n, static_cast<unsigned>(e->reference),
                                     e->name);
                }
                CDGSSimulatorInfo one;
                // Readers ask for items 1, 2 and 3 of three different senders. Items 2 and 3 are
                // missing while the shortest list is in force, so a failed lookup is normal and
                // only a copy that was found is judged.
                const int32_t ref = key(10 + r) | (1 + r);
                if (getCoreServiceSimulatorInfo(a.s, ref, &one) == 0 && nameOf(ref) != one.name && bad++ < 5)
                    std::fprintf(stderr, "one: %08x '%s'\n", static_cast<unsigned>(ref), one.name);
                CDGSNeighbor nb;
                if (copyCoreServiceNeighbor(a.s, key(10 + r), key(10 + r), &nb) == 0 &&
                    std::string(nb.name) != "sender" && bad++ < 5)
                    std::fprintf(stderr, "neighbour '%s'\n", nb.name);
                ZENTArray services;
                if (initZENTArray(&services, 4, 4, sizeof(CDGSServiceEntry)) == 0) {
                    x_getCoreServiceList(a.s, &services);
                    deleteZENTArray(&services);
                }
                ++reads;
            }
            deleteZENTArray(&list);
        });
    // The count is shared, so this waits for 3000 rounds of all readers together.
    while (reads < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writer.join();
    ager.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    // Guards against a run that passes because there was nothing to read.
    EXPECT_GT(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), 0);
    // The service lives until the end of the test, so it must drop its pointer before the mutex
    // goes.
    setCoreServiceNeighborLock(a.s, nullptr);
    destroyZENTMutex(&routerLock);
}

} // namespace
