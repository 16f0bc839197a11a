/*
 * OS abstraction layer: is the process behind a pid still the one we mean?
 *
 * Locks and timer lists in shared memory name processes by pid. A process
 * killed while it holds a lock never gives it back, and its pid is reused
 * by the kernel later, so a pid alone proves nothing. A process is told
 * apart from a later one with the same pid by its start time (clock ticks
 * since boot, as /proc/<pid>/stat gives it).
 *
 * Every call here is async-signal-safe (the timer handlers use them).
 */
#ifndef KORA_BOARDCOMM_ABSPROCESSIDENTITY_H
#define KORA_BOARDCOMM_ABSPROCESSIDENTITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ABS_PROCESS_ALIVE 0
#define ABS_PROCESS_GONE 1    /* no such process, or a zombie */
#define ABS_PROCESS_UNKNOWN 2 /* it exists, its start time cannot be read */

/* State of pid; on ABS_PROCESS_ALIVE *startTicks (when given) is its start
 * time in clock ticks since boot. pid <= 0 is ABS_PROCESS_UNKNOWN. */
int absProcessState(int32_t pid, uint64_t *startTicks);

/* Start time of the calling process, 0 when unreadable. */
uint64_t absOwnStartTicks(void);

/* Nanoseconds of the boot-time clock (the clock of the start times). */
uint64_t absBoottimeNs(void);

/* 1 when the process that held a lock under pid since sinceBoottimeNs (the
 * moment a waiter first saw pid as the holder) can no longer hold it: pid
 * is dead, a zombie, or now belongs to a process that started after that
 * moment. 0 when it may still be alive. */
int absHolderGone(int32_t pid, uint64_t sinceBoottimeNs);

/* A non-zero 16-bit fold of a start time, stored beside a pid where room
 * is short; 0 is kept for "not recorded". */
uint16_t absStartFingerprint(uint64_t startTicks);

#ifdef __cplusplus
}
#endif

#endif
