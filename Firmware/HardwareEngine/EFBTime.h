/* The hardware engine's millisecond clock, used for the time stamps of the
 * variable store and the FPGA register polling. */
#ifndef KORA_HWENGINE_EFBTIME_H
#define KORA_HWENGINE_EFBTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wall-clock time of day in milliseconds (seconds x 1000 + microseconds /
 * 1000) as an unsigned 32-bit number that wraps. */
uint32_t EFBTIME_GetTimeMS(void);

/* EFBTIME_GetTimeMS() - start; when the clock is below start (it wrapped),
 * the clock itself. */
uint32_t EFBTIME_GetDelta(uint32_t start);

/* The same rule for a given clock value (EFBTIME_GetDelta uses the clock). */
uint32_t EFBTIME_DeltaFrom(uint32_t now, uint32_t start);

#ifdef __cplusplus
}
#endif

#endif /* KORA_HWENGINE_EFBTIME_H */
