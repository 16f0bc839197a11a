#include "EFBTime.h"

#include <sys/time.h>

extern "C" {

uint32_t EFBTIME_GetTimeMS(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Unsigned arithmetic: the product wraps instead of overflowing.
    return (uint32_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
}

uint32_t EFBTIME_DeltaFrom(uint32_t now, uint32_t start)
{
    return now >= start ? now - start : now;
}

uint32_t EFBTIME_GetDelta(uint32_t start)
{
    return EFBTIME_DeltaFrom(EFBTIME_GetTimeMS(), start);
}

}  // extern "C"
