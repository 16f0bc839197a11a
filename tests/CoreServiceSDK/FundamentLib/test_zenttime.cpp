/*
 * Checks the time helpers against fixed values and the running clock. Differences are second
 * argument minus first, in microseconds, milliseconds or whole seconds, and the outputs are
 * 32-bit, so far-apart times must clamp instead of wrapping. Calls report success as 0 and bad
 * arguments as -1, and a refused call must leave its output alone. The clock tests read the time
 * once, then use bounds loose enough for a slow machine.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ZENTTime.h"

namespace {

struct timeval tv(long s, long us)
{
    struct timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

struct DiffCase {
    struct timeval a, b;
    int32_t us, ms, sec;
};

TEST(ZENTTime, DifferencesInEveryUnit)
{
    // The units are not one result rescaled. Milliseconds add the seconds times 1000 to a
    // separately truncated microsecond part: 0.000999 to 1.0 gives 1000 + (-999 / 1000) = 1000.
    // Seconds subtract tv_sec alone, so 5.25 to 7.10 gives 2 although only 1.85 s passed.
    const DiffCase cases[] = {
        {tv(10, 0), tv(10, 500), 500, 0, 0},
        {tv(0, 999), tv(1, 0), 999001, 1000, 1},          // ms truncates toward zero
        {tv(1, 0), tv(0, 999), -999001, -1000, -1},
        {tv(0, 0), tv(4000, 0), INT32_MAX, 4000000, 4000}, // us clamped
        {tv(4000, 0), tv(0, 0), INT32_MIN, -4000000, -4000},
        {tv(5, 250000), tv(7, 100000), 1850000, 1850, 2},
        // Thirty days apart: a 32-bit millisecond product would wrap.
        {tv(0, 0), tv(30L * 86400, 0), INT32_MAX, INT32_MAX, 30 * 86400},
        {tv(30L * 86400, 0), tv(0, 0), INT32_MIN, INT32_MIN, -30 * 86400},
    };
    for (const auto &c : cases) {
        // No row expects 7, so an output that was never written shows up as a mismatch.
        int32_t us = 7, ms = 7, sec = 7;
        ASSERT_EQ(0, timediff(&c.a, &c.b, &us));
        ASSERT_EQ(0, timediffms(&c.a, &c.b, &ms));
        ASSERT_EQ(0, timediffsec(&c.a, &c.b, &sec));
        EXPECT_EQ(c.us, us) << c.a.tv_sec << "." << c.a.tv_usec << " -> " << c.b.tv_sec;
        EXPECT_EQ(c.ms, ms) << c.a.tv_sec << "." << c.a.tv_usec << " -> " << c.b.tv_sec;
        EXPECT_EQ(c.sec, sec) << c.a.tv_sec << "." << c.a.tv_usec << " -> " << c.b.tv_sec;
    }
}

TEST(ZENTTime, IncrtimeNormalises)
{
    // The result must have tv_usec in 0..999999 even for negative steps: 5.900000 s minus 2.900001
    // s is 2.999999 s, which borrows from the seconds.
    struct Case {
        struct timeval t;
        int32_t us;
        long sec, usec;
    } const cases[] = {
        {tv(5, 900000), 200000, 6, 100000},
        {tv(5, 900000), -1000000, 4, 900000},
        {tv(5, 900000), -2900001, 2, 999999},
        {tv(5, 0), 3500000, 8, 500000},
        {tv(5, 1), 0, 5, 1},
    };
    for (const auto &c : cases) {
        struct timeval out = tv(-1, -1);
        ASSERT_EQ(0, incrtime(&c.t, c.us, &out));
        EXPECT_EQ(c.sec, out.tv_sec) << c.us;
        EXPECT_EQ(c.usec, out.tv_usec) << c.us;
    }
}

TEST(ZENTTime, NullAndNegativeArgumentsFailAndLeaveOutput)
{
    struct timeval t = tv(1, 2), out = tv(42, 43);
    // One check after the whole group suffices, because no call in it may write v.
    int32_t v = 99;
    EXPECT_EQ(-1, timediff(nullptr, &t, &v));
    EXPECT_EQ(-1, timediff(&t, nullptr, &v));
    EXPECT_EQ(-1, timediff(&t, &t, nullptr));
    EXPECT_EQ(-1, timediffms(nullptr, &t, &v));
    EXPECT_EQ(-1, timediffsec(&t, nullptr, &v));
    EXPECT_EQ(-1, timepast(nullptr, &v));
    EXPECT_EQ(-1, timepastms(&t, nullptr));
    EXPECT_EQ(-1, timepastsec(nullptr, &v));
    EXPECT_EQ(-1, timeremain(nullptr, 5, &v));
    EXPECT_EQ(-1, incrtime(&t, 5, nullptr));
    EXPECT_EQ(99, v);

    EXPECT_EQ(-1, futuretime(&out, -1));
    EXPECT_EQ(42, out.tv_sec);
    EXPECT_EQ(43, out.tv_usec);
    struct timespec ts = {42, 43};
    EXPECT_EQ(-1, futurecondtime(&ts, -5));
    EXPECT_EQ(42, ts.tv_sec);
    EXPECT_EQ(-1, futuretime(nullptr, 5));

    EXPECT_EQ(-1, timeup(&t, -1));
    EXPECT_EQ(-1, timeup(nullptr, 1));
    EXPECT_EQ(-1, timeupms(&t, -1));
    EXPECT_EQ(-1, timeupsec(&t, -1));
}

TEST(ZENTTime, RelativeToNow)
{
    struct timeval start;
    gettimeofday(&start, nullptr);

    EXPECT_EQ(1, timeup(&start, 0));
    EXPECT_EQ(0, timeup(&start, 60 * 1000000));
    EXPECT_EQ(0, timeupms(&start, 60000));
    EXPECT_EQ(0, timeupsec(&start, 60));
    EXPECT_EQ(1, timeupsec(&start, 0));

    // Shifting only the seconds puts this time 100 s back; in microseconds that is 100000000,
    // still below the 32-bit limit.
    struct timeval old = tv(start.tv_sec - 100, start.tv_usec);
    EXPECT_EQ(1, timeupsec(&old, 99));
    EXPECT_EQ(1, timeupms(&old, 99000));
    int32_t past = 0;
    ASSERT_EQ(0, timepastsec(&old, &past));
    EXPECT_GE(past, 100);
    EXPECT_LT(past, 160);
    ASSERT_EQ(0, timepastms(&old, &past));
    EXPECT_GE(past, 100000);
    ASSERT_EQ(0, timepast(&old, &past));
    EXPECT_GE(past, 100000000);

    // Deadlines made from now lie ahead by about the asked time.
    struct timeval fut;
    ASSERT_EQ(0, futuretime(&fut, 2000000));
    int32_t d = 0;
    ASSERT_EQ(0, timediff(&start, &fut, &d));
    EXPECT_GE(d, 2000000);
    EXPECT_LT(d, 2000000 + 30000000);
    ASSERT_LT(fut.tv_usec, 1000000);

    struct timespec ts;
    // Adding 999999 us carries into the seconds unless the current microsecond is 0, so this
    // exercises the nanosecond range.
    ASSERT_EQ(0, futurecondtime(&ts, 999999));
    EXPECT_LT(ts.tv_nsec, 1000000000L);
    EXPECT_EQ(0, ts.tv_nsec % 1000);

    int32_t rem = 0;
    ASSERT_EQ(0, timeremain(&start, 5000000, &rem));
    EXPECT_LE(rem, 5000000);
    EXPECT_GT(rem, 0);
    // A limit already passed gives a negative remainder, not 0.
    ASSERT_EQ(0, timeremain(&start, -5000000, &rem));
    EXPECT_LE(rem, -5000000);
}

} // namespace
