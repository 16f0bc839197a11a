/*
 * Tests a growable vector of variable-length byte elements and a sorted variant that finds
 * elements by a key in their headers. Operations are function pointers stored in the vector, so
 * init must succeed before the first call, and the vector is passed again as the first argument.
 * Edge cases use small fixed buffers where the arithmetic can be followed by hand. Random runs
 * apply the same operations to a standard container and compare contents, which exercises removal
 * gaps and growth together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ZENTVector.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Consecutive byte values from a start set by the seed, so shifted or mixed-up data is noticed:
// pattern(3, 1) is 32, 33, 34. Values wrap at 256.
Bytes pattern(int len, int seed) {
    Bytes b(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed * 31 + i + 1);
    return b;
}

class VectorTest : public ::testing::Test {
protected:
    void TearDown() override { destroyZENTVector(&v); }
    // Copies an element out so that later buffer moves cannot affect the comparison. A refused get
    // yields an empty result, and the pointer checks catch an element reaching past the buffer.
    Bytes at(int index) {
        int len = -1;
        auto *p = static_cast<unsigned char *>(v.get(&v, index, &len));
        if (!p) return {};
        EXPECT_GE(p, v.buffer);
        EXPECT_LE(p + len, v.buffer + v.capacity);  // inside the buffer
        return Bytes(p, p + len);
    }
    int add(int index, const Bytes &b) {
        return v.add(&v, index, b.data(), static_cast<int>(b.size()));
    }
    ZENTVector v{};
};

// The growth step is half the initial bytes, 64 giving 32 and 100 giving 50, and a header size of
// 0 becomes 8. For refused rows the last two columns are not read and nothing is destroyed.
TEST(VectorInit, ArgumentTable) {
    struct Case {
        int bytes, count, header, want, wantStep, wantHeader;
    } cases[] = {{64, 4, 8, 0, 32, 8}, {0, 0, 0, 0, 0, 8}, {100, 1, 12, 0, 50, 12},
                 {-1, 4, 8, -1, 0, 0}, {64, -1, 8, -1, 0, 0}};
    for (const Case &c : cases) {
        ZENTVector v;
        EXPECT_EQ(c.want, initZENTVector(&v, c.bytes, c.count, c.header));
        if (c.want == 0) {
            EXPECT_EQ(c.wantStep, v.expandStep);
            EXPECT_EQ(c.wantHeader, v.headerSize);
            EXPECT_EQ(c.bytes, v.capacity);
            destroyZENTVector(&v);
        }
    }
    EXPECT_EQ(-1, initZENTVector(nullptr, 1, 1, 8));
}

TEST_F(VectorTest, EdgeCases) {
    ASSERT_EQ(0, initZENTVector(&v, 64, 4, 8));
    EXPECT_EQ(-1, v.add(&v, -1, "x", 0));
    EXPECT_EQ(-1, v.add(&v, 1, "x", 1));  // index > count
    EXPECT_EQ(-1, v.defrag(&v));          // empty
    int len = -1;
    EXPECT_EQ(nullptr, v.get(&v, 0, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(nullptr, v.get(&v, 0, nullptr));
    ASSERT_EQ(0, add(-1, pattern(5, 1)));
    // Inserting at 0 moves the 5-byte element to index 1, where -1, meaning the last element, must
    // find it.
    ASSERT_EQ(0, v.add(&v, 0, nullptr, 3));  // NULL source zero-fills
    EXPECT_EQ(Bytes(3, 0), at(0));
    EXPECT_EQ(pattern(5, 1), at(-1));
    EXPECT_EQ(nullptr, v.get(&v, 2, &len));  // index == count
    // An element's length is fixed when it is added, so 4 bytes do not fit into these 3.
    EXPECT_EQ(-1, v.set(&v, 0, "abcd", 4));  // more than the element holds
    EXPECT_EQ(-1, v.set(&v, 2, "a", 1));
    EXPECT_EQ(-1, v.set(&v, 0, nullptr, 1));
    EXPECT_EQ(0, v.set(&v, 1, "ab", 2));  // shorter: the rest is cleared
    EXPECT_EQ((Bytes{'a', 'b', 0, 0, 0}), at(1));
    EXPECT_EQ(-1, v.remove(&v, 2));
    // Removing the last element takes 5 of the 8 stored bytes away, leaving one element and 3 used
    // bytes.
    EXPECT_EQ(0, v.remove(&v, -1));
    EXPECT_EQ(1, v.getSize(&v));
    EXPECT_EQ(3, v.usedBytes);
}

// Everything removed while the write position is near the end: the next
// append must start again at the front instead of writing past the buffer.
TEST_F(VectorTest, AppendAfterEmptyingStaysInsideTheBuffer) {
    ASSERT_EQ(0, initZENTVector(&v, 100, 4, 8));
    ASSERT_EQ(0, add(-1, pattern(90, 2)));
    ASSERT_EQ(0, v.remove(&v, 0));
    ASSERT_EQ(0, add(-1, pattern(20, 3)));
    EXPECT_EQ(pattern(20, 3), at(0));
    // 90 + 20 would pass 100, so an unchanged capacity shows that the freed space was reused
    // rather than the buffer enlarged.
    EXPECT_EQ(100, v.getCapacity(&v));
}

TEST_F(VectorTest, EmptyVectorGrowsForALargeFirstElement) {
    ASSERT_EQ(0, initZENTVector(&v, 100, 4, 8));
    ASSERT_EQ(0, add(-1, pattern(150, 4)));
    // One step of 50 would give exactly 150, but an element may not fill the buffer completely, so
    // a second step is needed. The explicit expand below then adds one more.
    EXPECT_EQ(200, v.getCapacity(&v));
    EXPECT_EQ(pattern(150, 4), at(0));
    EXPECT_EQ(0, v.expand(&v));
    EXPECT_EQ(250, v.getCapacity(&v));
}

TEST_F(VectorTest, FixedBufferRefusesWhatDoesNotFit) {
    // Half of 1 is 0 in integer division, so this buffer can never grow.
    ASSERT_EQ(0, initZENTVector(&v, 1, 4, 8));  // step 0
    EXPECT_EQ(-1, add(-1, pattern(1, 1)));      // leaves no byte free
    EXPECT_EQ(-1, v.expand(&v));
}

TEST_F(VectorTest, RandomOperationsMatchAModel) {
    ASSERT_EQ(0, initZENTVector(&v, 64, 4, 8));
    // A fixed seed repeats the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(11);
    std::vector<Bytes> model;
    for (int step = 0; step < 3000; ++step) {
        int count = static_cast<int>(model.size());
        int op = static_cast<int>(rng() % 10);
        // Half of the draws add, three in ten remove and two in ten overwrite. An empty vector
        // forces an add, which also keeps the later modulo by count from dividing by zero.
        if (op < 5 || count == 0) {
            int len = 1 + static_cast<int>(rng() % 40);
            // With three elements, rng() % 5 - 1 covers -1 to 3: append by -1, each existing
            // place, and append by index 3.
            int index = static_cast<int>(rng() % (count + 2)) - 1;  // -1 .. count
            Bytes b = pattern(len, step);
            ASSERT_EQ(0, add(index, b)) << step;
            model.insert(index == -1 ? model.end() : model.begin() + index, b);
        } else if (op < 8) {
            int index = static_cast<int>(rng() % count);
            ASSERT_EQ(0, v.remove(&v, index));
            model.erase(model.begin() + index);
        } else {
            int index = static_cast<int>(rng() % count);
            int len = 1 + static_cast<int>(rng() % 40);
            Bytes b = pattern(len, step + 7);
            // Overwriting with more bytes than the element has must fail and change nothing; fewer
            // bytes keep the old length with zeros behind them.
            int want = len > static_cast<int>(model[static_cast<size_t>(index)].size()) ? -1 : 0;
            ASSERT_EQ(want, v.set(&v, index, b.data(), len));
            if (want == 0) {
                Bytes &m = model[static_cast<size_t>(index)];
                std::fill(m.begin(), m.end(), 0);
                std::copy(b.begin(), b.end(), m.begin());
            }
        }
        ASSERT_EQ(static_cast<int>(model.size()), v.getSize(&v));
        ASSERT_LE(v.end, v.capacity);
        // Comparing every element is slow, so it happens every 50 steps and on each of the last
        // 99.
        if (step % 50 == 0 || step > 2900) {
            for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(model[i], at(static_cast<int>(i))) << step;
        }
    }
    int used = 0;
    for (const Bytes &b : model) used += static_cast<int>(b.size());
    EXPECT_EQ(used, v.usedBytes);
    // defrag refuses an empty vector, hence the guard. Afterwards the write position must equal
    // the used bytes, meaning no gaps are left between elements.
    if (!model.empty()) {
        ASSERT_EQ(0, v.defrag(&v));
        EXPECT_EQ(used, v.end);
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(model[i], at(static_cast<int>(i)));
    }
}

/* ---- Sorted vector: key after length and offset ---- */

struct KeyHeader {
    int32_t length;
    int32_t offset;
    int32_t key;
};

// Compares instead of subtracting, because a difference such as INT32_MIN - 1 would overflow.
int cmpKeyHeader(const void *k, const void *h) {
    int32_t a = static_cast<const KeyHeader *>(k)->key;
    int32_t b = static_cast<const KeyHeader *>(h)->key;
    return a < b ? -1 : (a > b ? 1 : 0);
}

class SortedVectorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a vector that was not set up.
    void SetUp() override {
        ASSERT_EQ(0, initZENTSortedVector(&s, 64, 4, sizeof(KeyHeader), cmpKeyHeader));
    }
    void TearDown() override { destroyZENTSortedVector(&s); }
    int add(int32_t key, const Bytes &b) {
        KeyHeader h{0, 0, key};
        return s.add(&s, &h, b.data(), static_cast<int>(b.size()));
    }
    Bytes get(int32_t key) {
        KeyHeader h{0, 0, key};
        int len = -1;
        auto *p = static_cast<unsigned char *>(s.get(&s, &h, &len));
        return p ? Bytes(p, p + len) : Bytes{};
    }
    ZENTSortedVector s{};
};

TEST_F(SortedVectorTest, KeysOrderHeadersAndDuplicatesAreRefused) {
    KeyHeader h{0, 0, 30};
    Bytes b30 = pattern(6, 30);
    ASSERT_EQ(0, s.add(&s, &h, b30.data(), 6));
    EXPECT_EQ(6, h.length);  // caller's header gets length and offset
    EXPECT_EQ(0, h.offset);
    ASSERT_EQ(0, add(10, pattern(3, 10)));
    ASSERT_EQ(0, add(20, pattern(9, 20)));
    EXPECT_EQ(-1, add(20, pattern(2, 99)));
    EXPECT_EQ(-1, s.add(&s, nullptr, b30.data(), 6));
    EXPECT_EQ(-1, add(40, Bytes{}));
    EXPECT_EQ(3, s.getSize(&s));
    for (int i = 0; i < 3; ++i) {
        // Reads the header array directly: keys were added as 30, 10, 20 and must stand as 10, 20,
        // 30.
        auto *hdr = static_cast<KeyHeader *>(getFromVArray(&s.vector.headers, i));
        EXPECT_EQ(10 * (i + 1), hdr->key);
    }
    int at = -1;
    KeyHeader probe{0, 0, 25};
    // A missing key fails but still reports where it would be inserted: 10 and 20 sort before 25,
    // so the place is 2.
    EXPECT_EQ(-1, s.locate(&s, &probe, &at));
    EXPECT_EQ(2, at);
    EXPECT_EQ(pattern(9, 20), get(20));
    EXPECT_EQ(Bytes{}, get(25));
    KeyHeader k20{0, 0, 20};
    EXPECT_EQ(0, s.set(&s, &k20, "xy", 2));
    EXPECT_EQ(-1, s.set(&s, &probe, "xy", 2));
    int len = 0;
    auto *p = static_cast<unsigned char *>(s.getAtIndex(&s, 1, &len));
    ASSERT_NE(nullptr, p);
    // Writing two bytes into the 9-byte element must not shorten it.
    EXPECT_EQ(9, len);
    EXPECT_EQ('x', p[0]);
    EXPECT_EQ(nullptr, s.getAtIndex(&s, 1, nullptr));
    EXPECT_EQ(-1, s.setAtIndex(&s, 1, nullptr, 1));
    EXPECT_EQ(0, s.remove(&s, &k20));
    EXPECT_EQ(-1, s.remove(&s, &k20));
    EXPECT_EQ(pattern(6, 30), get(30));
    EXPECT_EQ(0, s.removeAtIndex(&s, 0));
    EXPECT_EQ(1, s.getSize(&s));
}

TEST_F(SortedVectorTest, RandomKeysMatchAMapAcrossGrowthAndCompaction) {
    std::mt19937 rng(5);
    std::map<int32_t, Bytes> model;
    for (int step = 0; step < 2000; ++step) {
        int32_t key = static_cast<int32_t>(rng() % 200);
        if (rng() % 3 == 0) {
            KeyHeader h{0, 0, key};
            // erase returns the number of entries removed, 0 or 1, which tells whether the vector
            // should have found the key.
            ASSERT_EQ(model.erase(key) ? 0 : -1, s.remove(&s, &h));
        } else {
            Bytes b = pattern(1 + static_cast<int>(rng() % 30), step);
            // emplace keeps an existing entry, matching the vector's refusal of duplicate keys, so
            // the model still holds the older bytes.
            bool fresh = model.emplace(key, b).second;
            ASSERT_EQ(fresh ? 0 : -1, add(key, b));
        }
    }
    ASSERT_EQ(static_cast<int>(model.size()), s.getSize(&s));
    int i = 0;
    // The map iterates in ascending key order, so walking the headers beside it checks both order
    // and contents.
    for (const auto &kv : model) {
        auto *hdr = static_cast<KeyHeader *>(getFromVArray(&s.vector.headers, i++));
        ASSERT_EQ(kv.first, hdr->key);
        ASSERT_EQ(kv.second, get(kv.first));
    }
}

TEST(SortedVectorNoComparator, LocateAndAddFail) {
    ZENTSortedVector s;
    // Init accepts a missing comparator; only the operations that must compare keys fail. Destroy
    // then clears the function pointers.
    ASSERT_EQ(0, initZENTSortedVector(&s, 64, 4, 12, nullptr));
    KeyHeader h{0, 0, 1};
    EXPECT_EQ(-1, s.locate(&s, &h, nullptr));
    EXPECT_EQ(-1, s.add(&s, &h, "a", 1));
    EXPECT_EQ(0, s.destroy(&s));
    EXPECT_EQ(nullptr, s.add);
}

}  // namespace
