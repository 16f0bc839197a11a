/* The comm thread: keeps the board's patient variables in step with the
 * simulation engine through the board's one service client agent.
 *
 * Set-up order (board main): the address (COMMTHREAD_processCommandLine, or
 * COMMTHREAD_setIP and COMMTHREAD_setSimID), then
 * COMMTHREAD_initCommThread(scheduler). The thread reads the address, port
 * and reference once, when it starts.
 *
 * Variable ids on the client interface: an Rx variable's id is its Rx index
 * (0 to 239), a Tx variable's id is 240 + its Tx index (240 to 479). */
#ifndef KORA_HWENGINE_COMMTHREAD_H
#define KORA_HWENGINE_COMMTHREAD_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMMTHREAD_DEFAULT_PORT 55580
#define COMMTHREAD_TX_ID_BASE 240
#define COMMTHREAD_ID_LIMIT 480

int COMMTHREAD_processCommandLine(int argc, char **argv);
int COMMTHREAD_setIP(const char *text);
int COMMTHREAD_setSimID(int32_t simRef);

/* Creates the timers, the thread, the interface and the agent; returns 0 or
 * ends the process with status -1. */
int COMMTHREAD_initCommThread(Scheduler *scheduler);

/* Requests to the engine; each returns the agent's result (-1 on failure). */
int COMMTHREAD_subscribeParameter(int rxIndex);
int COMMTHREAD_subscribeAllParameters(void);
int COMMTHREAD_publishParameter(int txIndex);
int COMMTHREAD_publishAllParameters(void);
int COMMTHREAD_updateParameter(int txIndex);
int COMMTHREAD_updateAllParameters(void);

/* 1 while the agent's link is active. */
int COMMTHREAD_connectionActive(void);

#ifdef __cplusplus
}
#endif

#endif
