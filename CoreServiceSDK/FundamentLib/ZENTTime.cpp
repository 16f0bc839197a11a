/*
 * Does arithmetic on wall-clock times: differences, elapsed and remaining time, deadlines and
 * expiry tests. Differences are computed in 64 bits and clamped to 32 on output, while deadlines
 * go through one helper that keeps the microseconds within 0 to 999999. The functions that need
 * the present read gettimeofday, so a change of the system clock affects their results.
 */
#include "ZENTTime.h"

#include <cstddef>

namespace {

// Saturates instead of wrapping, so the sign stays right. In microseconds the limit is reached at
// about 2147 seconds, or 35 minutes.
int32_t clamp32(int64_t v)
{
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// b minus a, so positive when b is later. Widening before the multiplication keeps the product
// from overflowing 32 bits.
int64_t diffUs(const struct timeval *a, const struct timeval *b)
{
    return (static_cast<int64_t>(b->tv_sec) - a->tv_sec) * 1000000 +
           (static_cast<int64_t>(b->tv_usec) - a->tv_usec);
}

// Adds usec to t the way every deadline in the library is formed: borrow
// whole seconds while usec is negative, carry when it passes a second.
void addUs(struct timeval *t, int32_t usec)
{
    int64_t us = static_cast<int64_t>(t->tv_usec) + usec;
    int64_t sec = t->tv_sec;
    // Example: 5 s 200000 us minus 1500000 us starts at -1300000, borrows twice and ends at 3 s
    // 700000 us.
    while (us < 0) {
        us += 1000000;
        sec -= 1;
    }
    if (us > 999999) {
        sec += us / 1000000;
        us %= 1000000;
    }
    t->tv_sec = static_cast<time_t>(sec);
    t->tv_usec = static_cast<suseconds_t>(us);
}

int now(struct timeval *t)
{
    return gettimeofday(t, nullptr);
}

} // namespace

extern "C" {

int timediff(const struct timeval *a, const struct timeval *b, int32_t *out)
{
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    *out = clamp32(diffUs(a, b));
    return 0;
}

// Seconds and microseconds are converted separately, and the division cuts toward zero: from
// 1.000900 s to 2.000100 s gives 1000 + 0 = 1000 ms.
int timediffms(const struct timeval *a, const struct timeval *b, int32_t *out)
{
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    // 64-bit: a 32-bit product of the seconds wraps after 24.8 days.
    int64_t ms = (static_cast<int64_t>(b->tv_sec) - a->tv_sec) * 1000 +
                 (static_cast<int64_t>(b->tv_usec) - a->tv_usec) / 1000;
    *out = clamp32(ms);
    return 0;
}

int timediffsec(const struct timeval *a, const struct timeval *b, int32_t *out)
{
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    // Normalised times differ by less than 1000000 in tv_usec, so the second term is 0 and the
    // seconds fields decide: 1.9 s to 2.1 s gives 1.
    int64_t s = (static_cast<int64_t>(b->tv_sec) - a->tv_sec) +
                (static_cast<int64_t>(b->tv_usec) - a->tv_usec) / 1000000;
    *out = clamp32(s);
    return 0;
}

int timepast(const struct timeval *t, int32_t *out)
{
    struct timeval n;
    if (t == nullptr || out == nullptr || now(&n) != 0) return -1;
    // Negative when t lies in the future.
    return timediff(t, &n, out);
}

int timepastms(const struct timeval *t, int32_t *out)
{
    struct timeval n;
    if (t == nullptr || out == nullptr || now(&n) != 0) return -1;
    return timediffms(t, &n, out);
}

int timepastsec(const struct timeval *t, int32_t *out)
{
    struct timeval n;
    if (t == nullptr || out == nullptr || now(&n) != 0) return -1;
    return timediffsec(t, &n, out);
}

// Microseconds left until t + usec, negative once that has passed: a start 3 s ago with usec
// 5000000 leaves about 2000000.
int timeremain(const struct timeval *t, int32_t usec, int32_t *out)
{
    if (t == nullptr || out == nullptr) return -1;
    struct timeval end = *t;
    addUs(&end, usec);
    struct timeval n;
    if (now(&n) != 0) return -1;
    *out = clamp32(diffUs(&n, &end));
    return 0;
}

int incrtime(const struct timeval *t, int32_t usec, struct timeval *out)
{
    if (t == nullptr || out == nullptr) return -1;
    // Working on a copy lets out be the same record as t. Negative usec is accepted here, unlike
    // in the two functions below.
    struct timeval r = *t;
    addUs(&r, usec);
    *out = r;
    return 0;
}

int futuretime(struct timeval *out, int32_t usec)
{
    if (out == nullptr || usec < 0) return -1;
    struct timeval n;
    if (now(&n) != 0) return -1;
    addUs(&n, usec);
    *out = n;
    return 0;
}

int futurecondtime(struct timespec *out, int32_t usec)
{
    if (out == nullptr || usec < 0) return -1;
    struct timeval n;
    if (now(&n) != 0) return -1;
    addUs(&n, usec);
    out->tv_sec = n.tv_sec;
    out->tv_nsec = static_cast<long>(n.tv_usec) * 1000;
    return 0;
}

// Three results: 1 expired, 0 not yet, -1 for bad input or a failed clock read. Compare with 1,
// since -1 also counts as true.
int timeup(const struct timeval *t, int32_t usec)
{
    if (t == nullptr || usec < 0) return -1;
    struct timeval n;
    if (now(&n) != 0) return -1;
    return diffUs(t, &n) >= usec ? 1 : 0;
}

int timeupms(const struct timeval *t, int32_t ms)
{
    if (t == nullptr || ms < 0) return -1;
    int32_t past;
    if (timepastms(t, &past) != 0) return -1;
    // Clamping does no harm here: an elapsed time beyond the 32-bit range stays at the maximum,
    // which is at least any ms.
    return past >= ms ? 1 : 0;
}

int timeupsec(const struct timeval *t, int32_t sec)
{
    if (t == nullptr || sec < 0) return -1;
    int32_t past;
    if (timepastsec(t, &past) != 0) return -1;
    return past >= sec ? 1 : 0;
}

} // extern "C"
