/* Pseudo-random helpers on the C library generator (rand), shared and
 * unsynchronised. */
#ifndef ZENT_RANDOM_H
#define ZENT_RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* x when x >= 0, else 0.0. */
float ufunc(float x);
/* Uniform in [0, 1). */
float nextFloat(void);
/* Reseeds with the current time in whole seconds, then the low 8 bits of rand(). */
uint8_t nextByte(void);
/* rand(). */
int nextZENTInt(void);
/* Standard normal (Box-Muller). */
float nextGaussian(void);
/* 1 with probability percent / 100, else 0. */
int inprob(float percent);

#ifdef __cplusplus
}
#endif

#endif /* ZENT_RANDOM_H */
