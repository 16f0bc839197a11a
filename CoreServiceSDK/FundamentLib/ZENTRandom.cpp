#include "ZENTRandom.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// rand() scaled by 2^-31, in double so that no value is rounded.
double unit(int r)
{
    return std::ldexp(static_cast<double>(r), -31);
}

const float kBelowOne = 0x1.fffffep-1f; // largest float below 1.0

} // namespace

extern "C" {

float ufunc(float x)
{
    return x >= 0.0f ? x : 0.0f;
}

float nextFloat(void)
{
    // The largest rand() values round up to 1.0f in single precision; callers
    // index tables with this, so it must stay below 1.
    float f = static_cast<float>(unit(rand()));
    return f < 1.0f ? f : kBelowOne;
}

uint8_t nextByte(void)
{
    srand(static_cast<unsigned>(time(nullptr)));
    return static_cast<uint8_t>(rand() & 0xff);
}

int nextZENTInt(void)
{
    return rand();
}

float nextGaussian(void)
{
    int r1;
    do {
        r1 = rand();
    } while (r1 == 0);
    float u1 = static_cast<float>(unit(r1));
    float radius = std::sqrt(-2.0f * std::log(u1));
    int r2 = rand();
    float angle = static_cast<float>(2.0 * r2 * M_PI * 0x1p-31);
    return radius * std::cos(angle);
}

int inprob(float percent)
{
    if (percent < 0.0f) return 0;
    if (percent > 100.0f) return 1;
    return percent > unit(rand()) * 100.0 ? 1 : 0;
}

} // extern "C"
