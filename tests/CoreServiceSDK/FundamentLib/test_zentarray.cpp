// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ZENTArray.h"
#include "ZENTThread.h"

namespace {

// The comparator looks at key alone, so payload shows which of two records with equal keys is
// stored.
struct Rec {
    int32_t key;
    int32_t payload;
    int32_t pad;
};

// Compares instead of subtracting, because a - b can overflow: INT32_MIN - 1 doesn't fit in an
// int32_t.
int cmpRec(const void *k, const void *e) {
    int32_t a = static_cast<const Rec *>(k)->key;
    int32_t b = static_cast<const Rec *>(e)->key;
    return a < b ? -1 : (a > b ? 1 : 0);
}

int cmpInt(const void *k, const void *e) {
    int a = *static_cast<const int *>(k);
    int b = *static_cast<const int *>(e);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Casts each element to Rec, so it suits only arrays whose elements are laid out as Rec. It reads
// size directly and takes no lock of its own across the loop, so no writer may run meanwhile.
std::vector<int32_t> keysOf(ZENTArray *a) {
    std::vector<int32_t> out;
    for (int i = 0; i < a->size; ++i) out.push_back(static_cast<Rec *>(a->get(a, i))->key);
    return out;
}

class ArrayTest : public ::testing::Test {
protected:
    void TearDown() override { deleteZENTArray(&a); }
    // Index -1 appends. A failed ASSERT here returns from fill alone; the calling test goes on.
    void fill(std::initializer_list<int32_t> keys) {
        for (int32_t k : keys) {
            Rec r{k, k * 10, 0};
            ASSERT_EQ(0, a.add(&a, -1, &r));
        }
    }
    ZENTArray a{};
};

TEST(ArrayInit, ArgumentTable) {
    // Zero capacity and zero step are both valid, even together. A negative capacity or step, or
    // an element size below 1, is refused.
    struct Case {
        int cap, step, elem, want;
    } cases[] = {
        {0, 0, 12, 0}, {8, 0, 4, 0},   {0, 4, 4, 0},  {4, 2, 1, 0},
        {-1, 0, 4, -1}, {0, -1, 4, -1}, {4, 0, -4, -1}, {4, 0, 0, -1},
    };
    for (const Case &c : cases) {
        ZENTArray a;
        EXPECT_EQ(c.want, initZENTArray(&a, c.cap, c.step, c.elem))
            << c.cap << "," << c.step << "," << c.elem;
        if (c.want == 0) deleteZENTArray(&a);
    }
    EXPECT_EQ(-1, initZENTArray(nullptr, 1, 1, 4));
}

// Capacity 0 with step 0 doesn't mean a fixed array: each add that finds it full makes room for
// one more element, giving capacity 1 and then 2. reset fails while data is still null and
// succeeds once storage exists.
TEST_F(ArrayTest, NoStorageGrowsOneElementAtATime) {
    ASSERT_EQ(0, initZENTArray(&a, 0, 0, 12));
    EXPECT_EQ(nullptr, a.data);
    EXPECT_EQ(0, a.capacity);
    EXPECT_EQ(-1, a.reset(&a));  // no storage yet
    fill({7});
    EXPECT_EQ(1, a.getCapacity(&a));
    fill({8});
    EXPECT_EQ(2, a.getCapacity(&a));
    EXPECT_EQ(0, a.reset(&a));
    EXPECT_EQ(0, a.getSize(&a));
}

// A positive capacity with step 0 is fixed. Both the append and the insert at index 0 must be
// refused before any element is shifted, which the final key comparison proves.
TEST_F(ArrayTest, FixedArrayRefusesNinthAndStaysUnchanged) {
    ASSERT_EQ(0, initZENTArray(&a, 8, 0, sizeof(Rec)));
    fill({1, 2, 3, 4, 5, 6, 7, 8});
    void *data = a.data;
    Rec r{9, 0, 0};
    EXPECT_EQ(-1, a.add(&a, -1, &r));
    EXPECT_EQ(-1, a.add(&a, 0, &r));
    EXPECT_EQ(-1, a.expand(&a));
    EXPECT_EQ(8, a.size);
    EXPECT_EQ(8, a.capacity);
    EXPECT_EQ(data, a.data);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}), keysOf(&a));
}

// Valid positions run from 0 to size, plus -1 for append. Starting from 1,2,3, appending 4 gives
// 1,2,3,4; inserting 0 at the front gives 0,1,2,3,4; inserting 5 at index 2 gives 0,1,5,2,3,4.
TEST_F(ArrayTest, AddPositions) {
    ASSERT_EQ(0, initZENTArray(&a, 2, 2, sizeof(Rec)));
    fill({1, 2, 3});
    Rec r{4, 0, 0};
    EXPECT_EQ(0, a.add(&a, 3, &r));  // index == size appends
    r.key = 9;
    EXPECT_EQ(-1, a.add(&a, 5, &r));  // size + 1
    EXPECT_EQ(-1, a.add(&a, -2, &r));
    r.key = 0;
    EXPECT_EQ(0, a.add(&a, 0, &r));  // shifts everything up
    r.key = 5;
    EXPECT_EQ(0, a.add(&a, 2, &r));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 5, 2, 3, 4}), keysOf(&a));
    // A NULL element adds a slot that the caller fills through get.
    EXPECT_EQ(0, a.add(&a, -1, nullptr));
    // Six elements were in place, so the new slot is index 6, and get with -1 reaches the same
    // one.
    static_cast<Rec *>(a.get(&a, -1))->key = 42;
    EXPECT_EQ(42, static_cast<Rec *>(a.get(&a, 6))->key);
}

// For get and remove, -1 means the last element and fails on an empty array. set has no such
// shorthand and takes only 0 to size - 1.
TEST_F(ArrayTest, GetSetRemoveEdges) {
    ASSERT_EQ(0, initZENTArray(&a, 4, 4, sizeof(Rec)));
    EXPECT_EQ(nullptr, a.get(&a, -1));
    EXPECT_EQ(nullptr, a.get(&a, 0));
    EXPECT_EQ(-1, a.remove(&a, -1));
    fill({1, 2, 3, 4, 5});
    EXPECT_EQ(nullptr, a.get(&a, 5));
    EXPECT_EQ(nullptr, a.get(&a, -2));
    EXPECT_EQ(5, static_cast<Rec *>(a.get(&a, -1))->key);
    Rec r{50, 0, 0};
    EXPECT_EQ(-1, a.set(&a, -1, &r));
    EXPECT_EQ(-1, a.set(&a, 5, &r));
    EXPECT_EQ(-1, a.set(&a, 0, nullptr));
    EXPECT_EQ(0, a.set(&a, 1, &r));
    // The keys are now 1,50,3,4,5. Removing the last leaves four, so index 4 is out of range, and
    // removing index 0 leaves 50,3,4.
    EXPECT_EQ(0, a.remove(&a, -1));
    EXPECT_EQ(-1, a.remove(&a, 4));
    EXPECT_EQ(0, a.remove(&a, 0));
    EXPECT_EQ((std::vector<int32_t>{50, 3, 4}), keysOf(&a));
    EXPECT_EQ(8, a.capacity);  // storage never shrinks
}

// delete_ drops the storage, the lock, the size and the capacity, but keeps the step, element size
// and function slots. The next add therefore grows from 0 by the step of 2 without another init.
TEST_F(ArrayTest, DeleteKeepsStepSoTheArrayGrowsAgain) {
    ASSERT_EQ(0, initZENTArray(&a, 4, 2, sizeof(Rec)));
    pthread_mutex_t m;
    initZENTRecursiveMutex(&m);
    a.setLock(&a, &m);
    fill({1, 2});
    EXPECT_EQ(0, a.delete_(&a));
    EXPECT_EQ(nullptr, a.data);
    EXPECT_EQ(nullptr, a.arrayLock);
    EXPECT_EQ(0, a.size);
    EXPECT_EQ(0, a.capacity);
    fill({3});
    EXPECT_EQ(2, a.capacity);
    EXPECT_EQ((std::vector<int32_t>{3}), keysOf(&a));
    // delete_ has already detached the mutex from the array, so teardown, which runs after this
    // line, doesn't touch a destroyed mutex.
    destroyZENTMutex(&m);
}

// Growing would need capacity 1 + INT_MAX, which overflows int. Both add and expand must refuse
// and leave the stored element as it was.
TEST_F(ArrayTest, CapacityThatWouldPassTheIntRangeIsRefused) {
    ASSERT_EQ(0, initZENTArray(&a, 1, INT_MAX, sizeof(Rec)));
    fill({1});
    Rec r{2, 0, 0};
    EXPECT_EQ(-1, a.add(&a, -1, &r));
    EXPECT_EQ(-1, a.expand(&a));
    EXPECT_EQ(1, a.capacity);
    EXPECT_EQ(1, a.size);
    EXPECT_EQ(1, static_cast<Rec *>(a.get(&a, 0))->key);
}

// The functions are called by name because a null array has no slots to call through.
TEST(ArrayNull, EveryOperationFails) {
    EXPECT_EQ(-1, addToVArray(nullptr, -1, nullptr));
    EXPECT_EQ(-1, setToVArray(nullptr, 0, nullptr));
    EXPECT_EQ(nullptr, getFromVArray(nullptr, 0));
    EXPECT_EQ(-1, removeFromVArray(nullptr, 0));
    EXPECT_EQ(-1, resetVArray(nullptr));
    EXPECT_EQ(-1, expandVArray(nullptr));
    EXPECT_EQ(-1, deleteVArray(nullptr));
    EXPECT_EQ(-1, getVArraySize(nullptr));
    EXPECT_EQ(-1, getVArrayCapacity(nullptr));
    EXPECT_EQ(-1, getVArrayElementSize(nullptr));
    EXPECT_EQ(nullptr, getAllFromVArray(nullptr));
    EXPECT_EQ(-1, lockVArray(nullptr));
    EXPECT_EQ(-1, locateInVSortedArray(nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, addToVSortedArray(nullptr, nullptr));
    EXPECT_EQ(nullptr, getFromVSortedArray(nullptr, nullptr));
}

/* ---- Sorted array ---- */

class SortedTest : public ::testing::Test {
protected:
    // Capacity 2 with step 2 makes the third key trigger growth.
    void SetUp() override { ASSERT_EQ(0, initZENTSortedArray(&s, 2, 2, sizeof(Rec), cmpRec)); }
    void TearDown() override { deleteZENTSortedArray(&s); }
    int add(int32_t key, int32_t payload = 0) {
        Rec r{key, payload, 0};
        return s.sortedAdd(&s, &r);
    }
    ZENTSortedArray s{};
};

// A null comparator is accepted only when capacity and step are both 0. Such an array can be
// created and deleted, but it refuses elements.
TEST(SortedInit, ComparatorRequiredUnlessPlaceholder) {
    ZENTSortedArray s;
    EXPECT_EQ(-1, initZENTSortedArray(&s, 4, 0, 4, nullptr));
    EXPECT_EQ(-1, initZENTSortedArray(&s, 0, 4, 4, nullptr));
    ASSERT_EQ(0, initZENTSortedArray(&s, 0, 0, 4, nullptr));
    // A placeholder without a comparator cannot keep an order.
    int v = 1;
    EXPECT_EQ(-1, s.sortedAdd(&s, &v));
    EXPECT_EQ(0, s.sortedGetSize(&s));
    deleteZENTSortedArray(&s);
}

TEST_F(SortedTest, LocateTable) {
    // -7 is a value locate doesn't produce, so it reveals whether the index was written.
    int at = -7;
    Rec k{25, 0, 0};
    EXPECT_EQ(-1, s.locate(&s, &k, &at));
    EXPECT_EQ(0, at);  // empty: insertion position 0
    ASSERT_EQ(0, add(10));
    ASSERT_EQ(0, add(30));
    ASSERT_EQ(0, add(20));
    // A hit returns the index and also stores it. A miss returns -1 and stores the insertion
    // position: 25 among 10,20,30 gives 2, and 35 gives 3, one past the end.
    struct Case {
        int32_t key;
        int result, index;
    } cases[] = {{25, -1, 2}, {5, -1, 0}, {35, -1, 3}, {10, 0, 0}, {20, 1, 1}, {30, 2, 2}};
    for (const Case &c : cases) {
        k.key = c.key;
        at = -7;
        EXPECT_EQ(c.result, s.locate(&s, &k, &at)) << c.key;
        EXPECT_EQ(c.index, at) << c.key;
        EXPECT_EQ(c.result, s.locate(&s, &k, nullptr));
    }
    at = -7;
    // A null key is an error rather than a miss, so the output index stays untouched.
    EXPECT_EQ(-1, s.locate(&s, nullptr, &at));
    EXPECT_EQ(-7, at);
}

TEST_F(SortedTest, DuplicateRefusedSetReplacesRemoveByKey) {
    ASSERT_EQ(0, add(10, 1));
    ASSERT_EQ(0, add(20, 2));
    // The refused duplicate must not overwrite the stored record: the payload read below is still
    // 1, not 99.
    EXPECT_EQ(-1, add(10, 99));
    EXPECT_EQ(2, s.sortedGetSize(&s));
    Rec k{10, 0, 0};
    EXPECT_EQ(1, static_cast<Rec *>(s.sortedGet(&s, &k))->payload);
    Rec upd{10, 5, 0};
    EXPECT_EQ(0, s.sortedSet(&s, &upd));
    EXPECT_EQ(5, static_cast<Rec *>(s.sortedGet(&s, &k))->payload);
    // sortedSet replaces a record with an equal key and doesn't insert, so 15 is refused.
    Rec missing{15, 0, 0};
    EXPECT_EQ(-1, s.sortedSet(&s, &missing));
    EXPECT_EQ(nullptr, s.sortedGet(&s, &missing));
    EXPECT_EQ(-1, s.sortedRemove(&s, &missing));
    EXPECT_EQ(0, s.sortedRemove(&s, &k));
    EXPECT_EQ(nullptr, s.sortedGet(&s, &k));
    EXPECT_EQ(20, static_cast<Rec *>(s.getAtIndex(&s, 0))->key);
    // As in the plain array, -1 removes the last element, here the only one left.
    EXPECT_EQ(0, s.removeAtIndex(&s, -1));
    EXPECT_EQ(0, s.sortedGetSize(&s));
    EXPECT_EQ(-1, s.sortedAdd(&s, nullptr));
}

TEST_F(SortedTest, RandomInsertRemoveKeepsOrderAndUniqueness) {
    // The fixed seed makes a failing run repeatable. Only 500 distinct keys over 3000 rounds make
    // duplicates and hits on removal frequent.
    std::mt19937 rng(7);
    std::set<int32_t> model;
    for (int i = 0; i < 3000; ++i) {
        int32_t key = static_cast<int32_t>(rng() % 500);
        if (rng() % 3 == 0) {
            Rec k{key, 0, 0};
            // erase returns how many keys it removed, so the model predicts success (0) exactly
            // when the key was present. insert(...).second plays the same part for adds.
            EXPECT_EQ(model.erase(key) ? 0 : -1, s.sortedRemove(&s, &k));
        } else {
            EXPECT_EQ(model.insert(key).second ? 0 : -1, add(key));
        }
    }
    // std::set iterates in ascending order without duplicates, so one comparison checks order,
    // uniqueness and content.
    EXPECT_EQ(std::vector<int32_t>(model.begin(), model.end()), keysOf(&s.array));
}

TEST_F(SortedTest, DeleteClearsTheWholeRecord) {
    ASSERT_EQ(0, add(1));
    pthread_mutex_t m;
    initZENTRecursiveMutex(&m);
    EXPECT_EQ(-1, s.sortedSetLock(&s, nullptr));
    EXPECT_EQ(0, s.sortedSetLock(&s, &m));
    EXPECT_EQ(0, s.sortedDelete(&s));
    // Unlike the plain array's delete_, this also clears the comparator and the function slots, so
    // the next call has to use the function by name.
    EXPECT_EQ(nullptr, s.compare);
    EXPECT_EQ(nullptr, s.sortedAdd);
    EXPECT_EQ(nullptr, s.array.data);
    // &m merely serves as a non-null element pointer, so the refusal comes from the cleared array
    // and not from a null argument.
    EXPECT_EQ(-1, addToVSortedArray(&s, &m));  // must be initialised again
    destroyZENTMutex(&m);
}

// Writers that race each other through the installed recursive lock: growth
// takes the lock a second time inside add.
TEST(SortedConcurrency, ParallelWritersKeepEveryKeyInOrder) {
    ZENTSortedArray s;
    // Capacity 1 and step 1 force growth on each successful add after the first, so the nested
    // locking is exercised constantly. A non-recursive mutex could deadlock there.
    ASSERT_EQ(0, initZENTSortedArray(&s, 1, 1, sizeof(Rec), cmpRec));
    pthread_mutex_t m;
    ASSERT_EQ(0, initZENTRecursiveMutex(&m));
    ASSERT_EQ(0, s.sortedSetLock(&s, &m));
    const int kThreads = 4, kPer = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                // Thread t produces the keys that leave remainder t when divided by 4, for example
                // i = 2 and t = 3 give 11. The threads never share a key, and together they cover
                // 0 to 1599 once each.
                Rec r{i * kThreads + t, t, 0};
                EXPECT_EQ(0, s.sortedAdd(&s, &r));
                Rec dup{i * kThreads + t, -1, 0};
                // This thread has just added the key, so the duplicate must be found even while
                // other threads insert and shift elements.
                EXPECT_EQ(-1, s.sortedAdd(&s, &dup));
            }
        });
    }
    // keysOf reads the array without holding the lock throughout, so the writers must be finished
    // first.
    for (auto &t : ts) t.join();
    std::vector<int32_t> keys = keysOf(&s.array);
    ASSERT_EQ(static_cast<size_t>(kThreads * kPer), keys.size());
    // With 1600 keys present, each key equal to its index means sorted order with no gap and no
    // duplicate.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(static_cast<int32_t>(i), keys[i]);
    // The array still refers to the mutex, so it is deleted before the mutex is destroyed.
    deleteZENTSortedArray(&s);
    destroyZENTMutex(&m);
}

/* ---- Binary-search helpers ---- */

TEST(BLocate, UpperBoundTable) {
    // blocate returns the position after the last element not greater than the key: for 2 that is
    // 4, past all three 2s. A key below everything gives 0, and one above everything gives the
    // count, 5.
    const int v[] = {1, 2, 2, 2, 3};
    struct Case {
        int key, want;
    } cases[] = {{2, 4}, {0, 0}, {1, 1}, {3, 5}, {4, 5}};
    for (const Case &c : cases) EXPECT_EQ(c.want, blocate(&c.key, v, 5, sizeof(int), cmpInt)) << c.key;
    int k = 2;
    // An empty range is valid and gives 0, while null arguments and a negative count give -1.
    EXPECT_EQ(0, blocate(&k, v, 0, sizeof(int), cmpInt));
    EXPECT_EQ(-1, blocate(nullptr, v, 5, sizeof(int), cmpInt));
    EXPECT_EQ(-1, blocate(&k, nullptr, 5, sizeof(int), cmpInt));
    EXPECT_EQ(-1, blocate(&k, v, 5, sizeof(int), nullptr));
    EXPECT_EQ(-1, blocate(&k, v, -1, sizeof(int), cmpInt));
}

TEST(BLocate, MatchesUpperBoundOnEverySmallArray) {
    std::mt19937 rng(3);
    for (int n = 1; n <= 12; ++n) {
        for (int round = 0; round < 50; ++round) {
            std::vector<int> v(n);
            for (int &x : v) x = static_cast<int>(rng() % 6);
            std::sort(v.begin(), v.end());
            // Elements lie between 0 and 5, so keys -1 and 6 cover the cases below and above
            // everything. std::upper_bound supplies the expected position.
            for (int key = -1; key <= 6; ++key) {
                int want = static_cast<int>(std::upper_bound(v.begin(), v.end(), key) - v.begin());
                ASSERT_EQ(want, blocate(&key, v.data(), n, sizeof(int), cmpInt));
            }
        }
    }
}

int gCoin = 0;
// Ignores its arguments and derives the answer from a call counter: counts 0, 1 and 2 give -1, 1
// and 0, and then the cycle repeats. The answers thus contradict any real order.
int cmpCoin(const void *, const void *) { return (gCoin++ * 7919) % 3 - 1; }

TEST(BLocate, InconsistentComparatorStaysInsideTheArray) {
    std::vector<int> v(37, 0);
    for (int round = 0; round < 200; ++round) {
        // Starting the counter at the round number shifts where in the cycle the search begins. No
        // particular position is expected, only one between 0 and the count.
        gCoin = round;
        int k = 0;
        int r = blocate(&k, v.data(), static_cast<int>(v.size()), sizeof(int), cmpCoin);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 37);
    }
}

// The two searches differ on a miss. For 25 in 10,20,30, bsearchfind stores the insertion position
// 2, while bsearchonly leaves the index alone. With a count of 0 they store 0 and -1. Both accept
// a null index pointer.
TEST(BSearch, FindAndOnlyTable) {
    const int v[] = {10, 20, 30};
    int idx = -7, k = 20;
    EXPECT_EQ(-1, bsearchfind(&k, v, 0, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(0, idx);
    idx = -7;
    EXPECT_EQ(-1, bsearchonly(&k, v, 0, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(-1, idx);
    EXPECT_EQ(0, bsearchfind(&k, v, 3, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(1, idx);
    EXPECT_EQ(0, bsearchonly(&k, v, 3, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(1, idx);
    k = 25;
    idx = -7;
    EXPECT_EQ(-1, bsearchfind(&k, v, 3, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(2, idx);
    idx = -7;
    EXPECT_EQ(-1, bsearchonly(&k, v, 3, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(-7, idx);
    k = 30;
    EXPECT_EQ(0, bsearchfind(&k, v, 3, sizeof(int), nullptr, cmpInt));
    EXPECT_EQ(0, bsearchonly(&k, v, 3, sizeof(int), nullptr, cmpInt));
    EXPECT_EQ(-1, bsearchfind(nullptr, v, 3, sizeof(int), &idx, cmpInt));
    EXPECT_EQ(-1, bsearchfind(&k, nullptr, 3, sizeof(int), &idx, cmpInt));
}

}  // namespace
