// Test helper: the including test program defines gettimeofday itself, so
// every caller in the process (the scheduler included) sees the real wall
// clock plus gWallOffsetUs, which the test moves as if an operator or a time
// source had set the clock. Include it in one file of a test program only.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/time.h>
#include <time.h>

namespace {
std::atomic<int64_t> gWallOffsetUs{0};
}

extern "C" int gettimeofday(struct timeval *tv, void *) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + gWallOffsetUs.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec -= 1;
    }
    return 0;
}
