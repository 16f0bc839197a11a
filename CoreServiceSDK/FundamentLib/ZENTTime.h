/* Calculations on wall-clock time values (gettimeofday). Results go through
 * the out pointer; each call returns 0, or -1 when a pointer is NULL or a
 * duration that must not be negative is. The timeup* calls return 1 / 0 / -1.
 * Differences are computed in 64 bits and clamped to the 32-bit range. */
#ifndef ZENT_TIME_H
#define ZENT_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* b - a in microseconds. */
int timediff(const struct timeval *a, const struct timeval *b, int32_t *out);
/* 1000 * (b.sec - a.sec) + (b.usec - a.usec) / 1000, truncating. */
int timediffms(const struct timeval *a, const struct timeval *b, int32_t *out);
/* (b.sec - a.sec) + (b.usec - a.usec) / 1000000, truncating. */
int timediffsec(const struct timeval *a, const struct timeval *b, int32_t *out);

/* As above with a = t and b = now. */
int timepast(const struct timeval *t, int32_t *out);
int timepastms(const struct timeval *t, int32_t *out);
int timepastsec(const struct timeval *t, int32_t *out);

/* (t + usec) - now in microseconds; usec may be negative. */
int timeremain(const struct timeval *t, int32_t usec, int32_t *out);
/* out = t + usec, normalised; usec may be negative. */
int incrtime(const struct timeval *t, int32_t usec, struct timeval *out);
/* out = now + usec (usec >= 0). */
int futuretime(struct timeval *out, int32_t usec);
/* As futuretime, as a wall-clock condition deadline (usec >= 0). */
int futurecondtime(struct timespec *out, int32_t usec);

/* 1 when now - t >= usec (64-bit), else 0; -1 on bad arguments. */
int timeup(const struct timeval *t, int32_t usec);
/* 1 when timepastms(t) >= ms, else 0; -1 on bad arguments. */
int timeupms(const struct timeval *t, int32_t ms);
/* 1 when timepastsec(t) >= sec, else 0; -1 on bad arguments. */
int timeupsec(const struct timeval *t, int32_t sec);

#ifdef __cplusplus
}
#endif

#endif /* ZENT_TIME_H */
