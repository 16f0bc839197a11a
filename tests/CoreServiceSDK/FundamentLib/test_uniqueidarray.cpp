/*
 * Checks an array that hands out integer IDs, where each ID is also the position of a record in
 * infos. initUniqueIDArray must succeed first, since it makes the create, recycle, getInfo and
 * setInfo slots callable. An ID then goes from create to use and back through recycle, which frees
 * it but leaves its record in the array. The tests share one struct per fixture, and teardown
 * destroys it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "UniqueIDArray.h"

namespace {

struct Info {
    int32_t id;
    int32_t owner;
};

class IDTest : public ::testing::Test {
protected:
    void TearDown() override { destroyUniqueIDArray(&u); }
    // Value-initialised so that teardown gets null members instead of garbage when a test stops at
    // a failed init.
    UniqueIDArray u{};
};

TEST(IDInit, ArgumentTable) {
    struct Case {
        // wantInfoSize is compared only for rows that succeed. An info size of 0 or -1 is accepted
        // and gives elements of 4 bytes.
        int cap, step, max, info, want, wantInfoSize;
    } cases[] = {
        {4, 0, 4, 8, 0, 8},   {0, 2, 10, 0, 0, 4}, {2, 1, 8, -1, 0, 4},
        {5, 0, 4, 8, -1, 0},  // max below the initial capacity
        {2, 0, 4, 8, -1, 0},  // fixed but max differs
        {-1, 1, 4, 8, -1, 0}, {2, -1, 4, 8, -1, 0}, {0, 0, 0, 8, -1, 0},
    };
    for (const Case &c : cases) {
        UniqueIDArray u;
        EXPECT_EQ(c.want, initUniqueIDArray(&u, c.cap, c.step, c.max, c.info))
            << c.cap << "," << c.step << "," << c.max;
        if (c.want == 0) {
            EXPECT_EQ(c.wantInfoSize, u.infos.elementSize);
            destroyUniqueIDArray(&u);
        }
    }
    EXPECT_EQ(-1, initUniqueIDArray(nullptr, 1, 1, 4, 4));
}

TEST_F(IDTest, HandsOutInOrderThenReusesLowestFree) {
    ASSERT_EQ(0, initUniqueIDArray(&u, 2, 1, 4, sizeof(Info)));
    // The initial capacity is 2, so IDs 2 and 3 each need a growth step of 1. The fifth create
    // fails because max is 4.
    for (int want : {0, 1, 2, 3}) EXPECT_EQ(want, u.create(&u));
    EXPECT_EQ(-1, u.create(&u));
    EXPECT_EQ(0, u.recycle(&u, 1));
    EXPECT_EQ(1, u.create(&u));
    // 3 is recycled before 0, yet 0 comes back first, so reuse doesn't follow the order of
    // recycling.
    EXPECT_EQ(0, u.recycle(&u, 3));
    EXPECT_EQ(0, u.recycle(&u, 0));
    EXPECT_EQ(0, u.create(&u));
    EXPECT_EQ(3, u.create(&u));
    EXPECT_EQ(4, u.getSize(&u));
}

TEST_F(IDTest, NewIDsComeFirstUntilMaxRecordsExist) {
    ASSERT_EQ(0, initUniqueIDArray(&u, 4, 0, 4, sizeof(Info)));
    for (int want : {0, 1, 2}) EXPECT_EQ(want, u.create(&u));
    EXPECT_EQ(0, u.recycle(&u, 1));
    // Three records exist and max is 4, so create makes record 3 although 1 is free. Once four
    // exist, the free 1 is reused.
    EXPECT_EQ(3, u.create(&u));
    EXPECT_EQ(1, u.create(&u));
}

TEST_F(IDTest, RecycleAndInfoChecks) {
    ASSERT_EQ(0, initUniqueIDArray(&u, 4, 0, 4, sizeof(Info)));
    ASSERT_EQ(0, u.create(&u));
    ASSERT_EQ(1, u.create(&u));
    struct Case {
        int id, want;
    } recycles[] = {{-1, -1}, {2, -1}, {7, -1}, {1, 0}, {1, -1}};
    for (const Case &c : recycles) EXPECT_EQ(c.want, u.recycle(&u, c.id)) << c.id;
    EXPECT_EQ(2, u.getSize(&u));  // records stay
    EXPECT_EQ(nullptr, u.getInfo(&u, 1));
    EXPECT_EQ(nullptr, u.getInfo(&u, -1));
    EXPECT_EQ(nullptr, u.getInfo(&u, 2));
    Info *i0 = static_cast<Info *>(u.getInfo(&u, 0));
    ASSERT_NE(nullptr, i0);
    EXPECT_EQ(0, i0->id);
    EXPECT_EQ(0, i0->owner);  // fresh records are zero
    Info upd{0, 77};
    EXPECT_EQ(0, u.setInfo(&u, 0, &upd));
    // setInfo copies into the existing record, so the pointer fetched earlier sees the new owner.
    EXPECT_EQ(77, i0->owner);
    // The first int of the new record must equal the ID being set; here 1 is offered for ID 0.
    Info wrong{1, 5};
    EXPECT_EQ(-1, u.setInfo(&u, 0, &wrong));
    EXPECT_EQ(-1, u.setInfo(&u, 0, nullptr));
    EXPECT_EQ(-1, u.setInfo(&u, 9, &upd));
    EXPECT_EQ(77, i0->owner);
}

TEST_F(IDTest, DestroyClearsStorageAndSlots) {
    ASSERT_EQ(0, initUniqueIDArray(&u, 4, 0, 4, sizeof(Info)));
    u.create(&u);
    EXPECT_EQ(0, destroyUniqueIDArray(&u));
    EXPECT_EQ(nullptr, u.create);
    EXPECT_EQ(nullptr, u.infos.data);
    EXPECT_EQ(0, getUniqueIDArraySize(&u));
    EXPECT_EQ(-1, destroyUniqueIDArray(nullptr));
    EXPECT_EQ(-1, createUniqueID(nullptr));
    EXPECT_EQ(-1, getUniqueIDArraySize(nullptr));
}

}  // namespace
