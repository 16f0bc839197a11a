// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ZENTResourceArray.h"
#include "ZENTThread.h"

namespace {

// Exercises an array that hands out integer IDs, each with a resource slot and, if a comparator
// was given, a key that can be looked up. Key and Res are the sample records; the array writes the
// ID into the key and starts each slot zeroed. The fixture's keyed helper must run before acquire
// or locate, which go through function pointers set by init, and TearDown destroys the array. The
// last test shares one array between threads under a recursive mutex.
struct Key {
    int32_t id;
    int32_t name;
};

// Plain bytes, so a slot can be filled with memset and checked byte by byte.
struct Res {
    unsigned char bytes[24];
};

// Only name takes part in the order. The id is ignored, so a lookup finds its entry whatever id
// the search key carries.
int cmpKey(const void *k, const void *e) {
    int32_t a = static_cast<const Key *>(k)->name;
    int32_t b = static_cast<const Key *>(e)->name;
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool allZero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

class ResTest : public ::testing::Test {
protected:
    void TearDown() override { destroyZENTResourceArray(&r); }
    void keyed(int initial = 2, int step = 2, int max = 16) {
        ASSERT_EQ(0, initZENTResourceArray(&r, initial, step, max, sizeof(Key), sizeof(Res), cmpKey));
    }
    // The id of -5 is a filler that no valid ID equals. The array writes the real ID into this
    // local copy, so callers see it only as the return value.
    int acquire(int32_t name) {
        Key k{-5, name};
        return r.acquire(&r, &k);
    }
    int locate(int32_t name) {
        Key k{-5, name};
        return r.locate(&r, &k);
    }
    ZENTResourceArray r{};
};

TEST(ResInit, ArgumentTable) {
    struct Case {
        // The refused rows cover an initial or maximum count of zero, a negative step, a key size
        // of 3 and a resource size of 0.
        int initial, step, max, key, res, want, wantMax, wantStep;
    } cases[] = {
        {128, 0, 256, 8, 16, 0, 128, 0},  // fixed: max follows the initial count
        {8, 4, 4, 8, 16, 0, 8, 0},        // max below initial: fixed at initial
        {4, 4, 32, 8, 16, 0, 32, 4},
        {0, 4, 32, 8, 16, -1, 0, 0},  {4, -1, 32, 8, 16, -1, 0, 0}, {4, 4, 0, 8, 16, -1, 0, 0},
        {4, 4, 32, 3, 16, -1, 0, 0},  {4, 4, 32, 8, 0, -1, 0, 0},
    };
    for (const Case &c : cases) {
        ZENTResourceArray r;
        EXPECT_EQ(c.want, initZENTResourceArray(&r, c.initial, c.step, c.max, c.key, c.res, nullptr))
            << c.initial << "," << c.step << "," << c.max;
        if (c.want == 0) {
            EXPECT_EQ(c.wantMax, r.maxCount);
            EXPECT_EQ(c.wantStep, r.expandStep);
            // Without a comparator there is no key index.
            EXPECT_EQ(nullptr, r.keyed);
            destroyZENTResourceArray(&r);
        }
    }
}

TEST_F(ResTest, UnkeyedArrayRefusesKeys) {
    ASSERT_EQ(0, initZENTResourceArray(&r, 4, 0, 4, sizeof(Key), sizeof(Res), nullptr));
    Key k{0, 7};
    EXPECT_EQ(-1, r.acquire(&r, &k));
    EXPECT_EQ(0, r.getInuseSize(&r));
    // Gets ID 0, so the refused keyed call above used up no ID.
    int id = r.acquire(&r, nullptr);
    ASSERT_EQ(0, id);
    EXPECT_EQ(-1, r.setKey(&r, id, &k));
    EXPECT_EQ(-1, r.locate(&r, &k));
    for (int want : {1, 2, 3}) EXPECT_EQ(want, r.acquire(&r, nullptr));
    EXPECT_EQ(-1, r.acquire(&r, nullptr));  // fixed at 4
}

TEST_F(ResTest, KeyedAcquireLocateAndDuplicate) {
    keyed();
    Key k{-5, 40};
    int a = r.acquire(&r, &k);
    ASSERT_EQ(0, a);
    EXPECT_EQ(0, k.id);  // the ID is written into the caller's key
    EXPECT_EQ(1, acquire(10));
    EXPECT_EQ(-1, acquire(40));  // already present: no ID handed out
    EXPECT_EQ(2, r.getInuseSize(&r));
    EXPECT_EQ(nullptr, r.get(&r, 2));  // the ID it drew went back
    EXPECT_EQ(3, acquire(20));         // new IDs first, as always
    EXPECT_EQ(0, locate(40));
    EXPECT_EQ(1, locate(10));
    EXPECT_EQ(3, locate(20));
    EXPECT_EQ(-1, locate(99));
    EXPECT_EQ(-1, r.locate(&r, nullptr));
}

TEST_F(ResTest, ReleaseZeroesSlotAndSizesBehave) {
    keyed(2, 2, 8);
    // Starting from 2 slots in steps of 2, five IDs force the array to grow twice, to 6.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(i, acquire(100 + i));
    // Slots appended by growth start zeroed like the initial ones.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(allZero(r.get(&r, i), sizeof(Res))) << i;
    Res full;
    // A nonzero fill, so that the zeroing on release can be seen later.
    memset(&full, 0xAB, sizeof full);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, r.set(&r, i, &full));
    EXPECT_EQ(0, r.release(&r, 3));
    // A second release is refused, as are a negative ID and 7, which is below the maximum but not
    // yet handed out.
    EXPECT_EQ(-1, r.release(&r, 3));
    EXPECT_EQ(-1, r.release(&r, -1));
    EXPECT_EQ(-1, r.release(&r, 7));
    EXPECT_EQ(nullptr, r.get(&r, 3));
    EXPECT_EQ(-1, r.set(&r, 3, &full));
    EXPECT_EQ(-1, locate(103));
    // The size still counts the freed ID 3; only the in-use count drops to 4.
    EXPECT_EQ(5, r.getSize(&r));
    EXPECT_EQ(4, r.getInuseSize(&r));
    EXPECT_EQ(5, acquire(200));  // new IDs first until maxCount
    EXPECT_EQ(6, acquire(201));
    EXPECT_EQ(7, acquire(202));
    EXPECT_EQ(3, acquire(203));  // then the freed one
    EXPECT_TRUE(allZero(r.get(&r, 3), sizeof(Res)));
    // All 8 IDs are taken and none is free.
    EXPECT_EQ(-1, acquire(204));
    EXPECT_EQ(8, r.getSize(&r));
    EXPECT_EQ(static_cast<void *>(r.resources.data), r.getAll(&r));
}

// An ID acquired without a key has an all-zero key record; it must not be
// mistaken for another ID that holds the equal (zero) key.
TEST_F(ResTest, ReleaseAndSetKeyTouchOnlyTheirOwnKey) {
    keyed();
    int a = acquire(0);
    ASSERT_EQ(0, a);
    int b = r.acquire(&r, nullptr);
    ASSERT_EQ(1, b);
    Key k0{-1, 0};
    // Name 0 belongs to a. The zero record of b is no claim to it, so the call is refused.
    EXPECT_EQ(-1, r.setKey(&r, b, &k0));  // held by a
    Key k5{-1, 5};
    EXPECT_EQ(0, r.setKey(&r, b, &k5));
    EXPECT_EQ(a, locate(0));
    EXPECT_EQ(b, locate(5));
    int c = r.acquire(&r, nullptr);
    ASSERT_EQ(2, c);
    // The key record of c is all zero and compares equal to a's key. Releasing c must leave a's
    // index entry in place, which the next lookup confirms.
    EXPECT_EQ(0, r.release(&r, c));
    EXPECT_EQ(a, locate(0));
    EXPECT_EQ(b, locate(5));
    // Moving a key: the old one goes, the new one finds the same ID.
    Key k9{-1, 9};
    EXPECT_EQ(0, r.setKey(&r, b, &k9));
    EXPECT_EQ(-1, locate(5));
    EXPECT_EQ(b, locate(9));
    // The stored key carries b's ID, not the -1 that was passed in.
    EXPECT_EQ(b, static_cast<Key *>(r.ids.getInfo(&r.ids, b))->id);
    // One entry for name 0 and one for name 9; a leftover for 5 would make three.
    EXPECT_EQ(2, r.keyIndex.array.size);
    // Refusals change nothing.
    EXPECT_EQ(-1, r.setKey(&r, 7, &k5));
    EXPECT_EQ(-1, r.setKey(&r, -1, &k5));
    EXPECT_EQ(-1, r.setKey(&r, b, nullptr));
    EXPECT_EQ(b, locate(9));
}

TEST_F(ResTest, DestroyClearsTheArray) {
    keyed();
    acquire(1);
    // TearDown destroys the array again, so a second destroy must be harmless.
    EXPECT_EQ(0, destroyZENTResourceArray(&r));
    EXPECT_EQ(nullptr, r.acquire);
    EXPECT_EQ(nullptr, r.keyed);
    // The members are now null, so the free functions are called directly.
    EXPECT_EQ(-1, acquireZENTResource(&r, nullptr));
    EXPECT_EQ(nullptr, getZENTResource(&r, 0));
    EXPECT_EQ(-1, destroyZENTResourceArray(nullptr));
    EXPECT_EQ(-1, getZENTResourceArrayInuseSize(nullptr));
}

// Owners install a recursive mutex and share the array between threads;
// setKey locks a second time inside its own lock.
TEST(ResThreads, ParallelAcquireSetKeyRelease) {
    ZENTResourceArray r;
    // Four threads hold at most one ID each, so 64 leaves plenty of room and a failed acquire
    // counts as an error.
    ASSERT_EQ(0, initZENTResourceArray(&r, 4, 4, 64, sizeof(Key), sizeof(Res), cmpKey));
    pthread_mutex_t m;
    ASSERT_EQ(0, initZENTRecursiveMutex(&m));
    ASSERT_EQ(0, r.setLock(&r, &m));
    std::atomic<int> errors{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Names never collide: thread 1 uses 100000 to 100499, and 150000 to 150499 after
                // the move.
                int32_t name = t * 100000 + i;
                Key k{-1, name};
                int id = r.acquire(&r, &k);
                if (id < 0) {
                    errors++;
                    continue;
                }
                Key moved{-1, name + 50000};
                if (r.setKey(&r, id, &moved) != 0) errors++;
                if (r.locate(&r, &moved) != id) errors++;
                // Held from get to the last use of the pointer, so that no other thread changes
                // the array in between. The lock is recursive, so get may take it again.
                r.lock(&r);
                Res *slot = static_cast<Res *>(r.get(&r, id));
                // IDs are reused between threads, so a nonzero byte here would be left over from
                // an earlier holder.
                if (!slot || !allZero(slot, sizeof(Res))) errors++;
                if (slot) memset(slot, t + 1, sizeof(Res));
                r.unlock(&r);
                if (r.release(&r, id) != 0) errors++;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, errors.load());
    EXPECT_EQ(0, r.getInuseSize(&r));
    // Each release also removed its key from the index.
    EXPECT_EQ(0, r.keyIndex.array.size);
    // The array goes first, because it still refers to the mutex.
    destroyZENTResourceArray(&r);
    destroyZENTMutex(&m);
}

}  // namespace
