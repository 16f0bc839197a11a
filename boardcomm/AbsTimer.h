/*
 * OS abstraction layer: named timers on real-time signals.
 *
 * Timer index i delivers the signal SIGRTMAX - i. Indexes whose signal
 * would fall below SIGRTMIN (index 31 with glibc, whose SIGRTMIN is 34) are
 * never handed out.
 */
#ifndef KORA_BOARDCOMM_ABSTIMER_H
#define KORA_BOARDCOMM_ABSTIMER_H

#include "AbsRegistry.h"

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ABS_TIMER_STACK_SIZE 16384

int32_t AbsCreateTimer(const char *name);
int32_t AbsAttachToTimer(const char *name, AbsTimerCallback callback, int32_t argument);
int32_t AbsSetTimer(int32_t index, uint64_t initialNs, uint64_t periodNs, AbsTimerCallback callback,
                    int32_t argument);
int32_t AbsCancelTimer(int32_t index);
int32_t AbsDeleteTimer(int32_t index);
int32_t AbsSetImmediateTimer(int32_t index, int32_t flag);
int32_t AbsSetArmedTimer(int32_t index, int32_t flag);
int32_t AbsSetOverrunTimer(int32_t index, int32_t flag);
int32_t AbsControlTimer(int32_t index, int32_t how);
int32_t AbsWaitTimer(void);
uint64_t AbsGetTimerGranularity(void);

void sigAlarm(int signal, siginfo_t *information, void *context);
void sigAlarmAttached(int signal, siginfo_t *information, void *context);
void *AbsTimerThread(void *argument);

/* Signal of a timer index, 0 for an index that has none. */
int absTimerSignal(int32_t index);
/* Inside the layer: stops the timer thread and releases this process's
 * timers and attachments when the layer is closed. */
void absTimerShutdown(AbsProcessState *state);

#ifdef __cplusplus
}
#endif

#endif
