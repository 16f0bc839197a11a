/* The comm thread: keeps the board's patient variables in step with the
 * simulation engine through the board's one service client agent.
 *
 * Set-up order (board main): the address (COMMTHREAD_processCommandLine, or
 * COMMTHREAD_setIP and COMMTHREAD_setSimID, or
 * COMMTHREAD_findSimulationEngine), then
 * COMMTHREAD_initCommThread(scheduler). The thread reads the address, port
 * and reference once, when it starts.
 *
 * Variable ids on the client interface: an Rx variable's id is its Rx index
 * (0 to 239), a Tx variable's id is 240 + its Tx index (240 to 479). */
#ifndef KORA_HWENGINE_COMMTHREAD_H
#define KORA_HWENGINE_COMMTHREAD_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/FirmwareClientEngine/RHMClientDataController.h"
#include "Firmware/FirmwareClientEngine/SERHMServiceClientAgent.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMMTHREAD_DEFAULT_PORT 55580
#define COMMTHREAD_TX_ID_BASE 240
#define COMMTHREAD_ID_LIMIT 480

int COMMTHREAD_processCommandLine(int argc, char **argv);
int COMMTHREAD_setIP(const char *text);
int COMMTHREAD_setSimID(int32_t simRef);

struct CoreServiceRouter;
/* Looks the engine up by name among those the running router has learned
 * (a prefix match; the empty name takes the first engine heard) and fills
 * the address, port and reference globals: 1 when found, 0 when not (the
 * globals keep their values), -1 for a null router or name. Call it before
 * COMMTHREAD_initCommThread. */
int COMMTHREAD_findSimulationEngine(struct CoreServiceRouter *router, const char *name);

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

/* Ends the comm thread for an orderly shutdown (the board main never needs
 * it; tests do): the thread leaves at its next pass or pause, frames
 * already handed to the link are sent, the agent is stopped and discarded,
 * the two timers are removed and the globals return to their initial
 * values. 0; also 0 when no thread runs. */
int COMMTHREAD_stopCommThread(void);

/* The thread body; arg is the address of the "Comm Thread" timer pointer. */
void *COMMTHREAD_runCommThread(void *arg);

/* The client interface the agent calls on its own threads (the client
 * argument is not used). */
int COMMTHREAD_getCommClientValues(RHMClientInterface *client, int count, const int32_t *ids, uint32_t *values);
int COMMTHREAD_setCommClientValues(RHMClientInterface *client, int count, const int32_t *ids,
                                   const uint32_t *values);
/* 1 and *id when the name is an Rx or Tx variable; -1 otherwise. */
int COMMTHREAD_getCommClientVariableID(RHMClientInterface *client, const char *name, int32_t *id);
int COMMTHREAD_setCommClientVariableSubscriptionID(RHMClientInterface *client, const char *name, int32_t id,
                                                   int32_t subId);
int COMMTHREAD_setCommClientVariablePublicationID(RHMClientInterface *client, const char *name, int32_t id,
                                                  int32_t subId);

/* The interface record followed by the "RHM Client" timer. */
typedef struct COMMTHREADClientInit {
    RHMClientInterface client;
    SchedulerTimer *timer;
} COMMTHREADClientInit;

/* Module state. Written during set-up before the thread starts; from then
 * on only the thread writes GLOBAL_COMMTHREAD_SimRef (once, the simKey).
 * Other threads read them with atomic loads. */
extern uint32_t GLOBAL_COMMTHREAD_ipAddr;
extern int32_t GLOBAL_COMMTHREAD_ipPort;
extern int32_t GLOBAL_COMMTHREAD_SimRef;
extern SERHMServiceClientAgent *GLOBAL_COMMTHREAD_SEAgent;
extern COMMTHREADClientInit GLOBAL_COMMTHREAD_init;
extern SchedulerTimer *GLOBAL_COMMTHREAD_threadinit;

#ifdef __cplusplus
}
#endif

#endif
