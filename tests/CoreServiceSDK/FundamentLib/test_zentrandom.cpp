#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "ZENTRandom.h"

namespace {

TEST(ZENTRandom, Ufunc)
{
    EXPECT_EQ(2.5f, ufunc(2.5f));
    EXPECT_EQ(0.0f, ufunc(0.0f));
    EXPECT_EQ(0.0f, ufunc(-0.1f));
}

TEST(ZENTRandom, NextFloatStaysBelowOne)
{
    srand(1);
    float lo = 1.0f, hi = 0.0f;
    for (int i = 0; i < 200000; ++i) {
        float f = nextFloat();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    EXPECT_LT(lo, 0.01f);
    EXPECT_GT(hi, 0.99f);
}

// Somewhere in the generator's sequence lies a value so close to RAND_MAX
// that its single-precision product rounds up to 1.0; replay up to it.
TEST(ZENTRandom, NextFloatTopValuesDoNotRoundToOne)
{
    srand(1);
    long index = -1;
    for (long i = 0; i < 400000000L; ++i) {
        if (static_cast<float>(rand() * 0x1p-31) >= 1.0f) {
            index = i;
            break;
        }
    }
    ASSERT_GE(index, 0) << "no top rand() value in the sequence";
    srand(1);
    for (long i = 0; i < index; ++i) rand();
    float f = nextFloat();
    EXPECT_LT(f, 1.0f);
    EXPECT_GT(f, 0.99999f);
}

TEST(ZENTRandom, GaussianMoments)
{
    srand(7);
    const int n = 100000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
        float g = nextGaussian();
        ASSERT_TRUE(std::isfinite(g));
        sum += g;
        sq += double(g) * g;
    }
    double mean = sum / n, var = sq / n - mean * mean;
    EXPECT_NEAR(0.0, mean, 0.03);
    EXPECT_NEAR(1.0, var, 0.05);
}

TEST(ZENTRandom, InprobEdgesAndRate)
{
    srand(3);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(0, inprob(0.0f));
        ASSERT_EQ(0, inprob(-5.0f));
        ASSERT_EQ(1, inprob(100.5f));
        ASSERT_EQ(1, inprob(100.0f));
    }
    int hits = 0;
    for (int i = 0; i < 100000; ++i) hits += inprob(25.0f);
    EXPECT_NEAR(25000, hits, 1500);
}

TEST(ZENTRandom, NextByteAndInt)
{
    for (int i = 0; i < 1000; ++i) {
        int v = nextZENTInt();
        ASSERT_GE(v, 0);
    }
    // Reseeded from whole seconds: two calls in the same second agree unless
    // the second ticks over in between.
    int same = 0;
    for (int i = 0; i < 5; ++i) same += nextByte() == nextByte();
    EXPECT_GE(same, 4);
}

} // namespace
