/*
 * Service client agent: the one object a user of the simulation data
 * client holds. It owns one TCP link to a simulation engine (a raw path
 * joined to a data tunnel), the protocol tree that frames and dispatches
 * its messages, the data controller that keeps the variables, and two
 * threads: the incoming thread (receive, dispatch, actions) and the data
 * controller thread (the periodic passes on the configured timer).
 *
 * Life: create -> init (connects, builds) -> start (threads) -> requests
 * -> stop (threads joined, everything torn down) -> init again ... ->
 * discard. When the engine drops the link the incoming thread tears the
 * agent down by itself; isSERHMServiceClientAgentActive then reports 0 and
 * the user initialises again.
 *
 * Concurrency: a lifecycle lock (reader/writer) keeps the user's requests
 * and the teardown apart: requests run under its read side and find the
 * agent either whole or not initialised; the teardown destroys the link,
 * tree and controller under its write side, after the agent's own threads
 * were joined. The incoming thread, when it tears down after a loss,
 * cannot join itself: the next lifecycle call of the user (init, start,
 * stop, destroy, discard) joins it.
 */
#ifndef KORA_FWCLIENT_SERHMSERVICECLIENTAGENT_H
#define KORA_FWCLIENT_SERHMSERVICECLIENTAGENT_H

#include <pthread.h>
#include <stdint.h>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommunicationDataTunnel.h"
#include "DataCrossBar/RawCommunicationPath.h"
#include "Firmware/FirmwareClientEngine/RHMClientDataController.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERHM_ROOT_PROTOCOL_ID 127
#define SERHM_FWE_PROTOCOL_ID 20
/* Size of the incoming thread's receive buffer: every frame a raw path
 * admits (PHY_MAX_RX_FRAME) fits. */
#define SERHM_RECEIVE_BUFFER_BYTES PHY_RX_BUFFER_SIZE
/* How long stop waits for frames already handed over to reach the peer. */
#define SERHM_DRAIN_TIMEOUT_US 500000

#define SERHM_THREAD_INCOMING 0
#define SERHM_THREAD_SECOND 1
#define SERHM_THREAD_THIRD 2
#define SERHM_THREAD_DATA 3
#define SERHM_THREADS 4

typedef struct SERHMServiceClientAgent SERHMServiceClientAgent;

typedef void *(*SERHMThreadFunc)(void *agent);
typedef int (*SERHMDataUpdatesFunc)(SERHMServiceClientAgent *agent, RHMClientDataController *controller);
typedef int (*SERHMSendFunc)(SERHMServiceClientAgent *agent, int direction, int mode, ProtocolMsgTxRxArg *msg);
typedef int (*SERHMRecvFunc)(SERHMServiceClientAgent *agent, int direction, int *mode, ProtocolMsgTxRxArg *msg);

/* Configuration: typed fields in the order of the ten words. */
typedef struct SERHMServiceClientAgentConfig {
    RHMClientInterface *client;   /* mandatory */
    uint32_t address;             /* engine IPv4 address, first octet in the top byte */
    uint32_t port;                /* engine TCP port (low 16 bits) */
    int32_t simRef;
    int32_t simKey;               /* the comm thread uses simRef << 16 */
    SchedulerTimer *timer;        /* drives the data controller; mandatory */
    int32_t tunnelBytes;          /* not positive: 10240 */
    int32_t tunnelByteGrowth;     /* not positive: half the bytes */
    int32_t tunnelMessages;       /* not positive: 32 */
    int32_t tunnelMessageGrowth;  /* not positive: half the messages */
} SERHMServiceClientAgentConfig;

struct SERHMServiceClientAgent {
    CommunicationDataTunnel tunnel;
    CommunicationPath path;
    uint8_t initialised;          /* 1 after a successful init; written under the write lock */
    ZENTProtocolAgent root;
    RHMClientDataController controller;
    SERHMDataUpdatesFunc dataUpdates;
    SERHMThreadFunc incomingFunc;
    SERHMThreadFunc secondFunc;   /* null in this system */
    pthread_t threads[SERHM_THREADS];
    uint8_t running;              /* 1 between start and stop; atomic */
    SERHMSendFunc send;
    SERHMRecvFunc recv;
    RHMClientInterface *client;
    /* Guard and bookkeeping (not part of the link). */
    DataLock lifeLock;            /* read: requests; write: build and teardown */
    uint8_t joinable[SERHM_THREADS]; /* a started thread still to be joined; atomic */
    uint8_t lost;                 /* 1 once the incoming thread tore down after a loss */
};

/* Lifecycle. */
SERHMServiceClientAgent *createSERHMServiceClientAgent(void);
int initSERHMServiceClientAgent(SERHMServiceClientAgent *agent, const SERHMServiceClientAgentConfig *config);
int startSERHMServiceClientAgent(SERHMServiceClientAgent *agent);
int isSERHMServiceClientAgentActive(SERHMServiceClientAgent *agent);
int stopSERHMServiceClientAgent(SERHMServiceClientAgent *agent);
int destroySERHMServiceClientAgent(SERHMServiceClientAgent *agent);
int discardSERHMServiceClientAgent(SERHMServiceClientAgent *agent);

/* Requests: forwarded to the data controller; -1 for a null or
 * uninitialised agent. */
int rhmcliSubscribeSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *entries);
int rhmcliPublishSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *entries);
int rhmcliUnsubscribeSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *subIds);
int rhmcliUnpublishSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *subIds);
int rhmcliUpdateSimulator(SERHMServiceClientAgent *agent, int32_t simKey, int32_t marker, ZENTArray *entries);

/* Transport. send: direction 1, mode 0..5, msg->data holding
 * RHMCLIENT_FRAME_BUFFER_BYTES bytes of which msg->length (1 ... 10004)
 * are the message; the phy header goes in front in place and the frame
 * into the tunnel. receive: direction 0; msg->data of msg->length bytes
 * (SERHM_RECEIVE_BUFFER_BYTES takes every frame; a larger frame than the
 * buffer is dropped with a log line). Returns the payload length. */
int sendToRHMServiceClientAgent(SERHMServiceClientAgent *agent, int direction, int mode, ProtocolMsgTxRxArg *msg);
int recvFromRHMServiceClientAgent(SERHMServiceClientAgent *agent, int direction, int *mode,
                                  ProtocolMsgTxRxArg *msg);

/* Actions of the data sub-protocol (owner: the agent). */
int actSERHMServiceClientAgentUpdateSimulator(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int actSERHMServiceClientAgentSubscribeSimulatorReply(ZENTProtocolCommand *command, void *owner,
                                                      ProtocolMsgTxRxArg *msg);
int actSERHMServiceClientAgentPublishSimulatorReply(ZENTProtocolCommand *command, void *owner,
                                                    ProtocolMsgTxRxArg *msg);
extern const ProtocolCommandActionEntry rhmclientservice_sim_data_cmd_act[5];

/* Protocol tree and lookups. */
int initSERHMServiceClientProtocolAgent(ZENTProtocolAgent *root, SERHMServiceClientAgent *agent);
ZENTProtocolAgent *getSERHMServiceClientAgentSimProtocolAgent(SERHMServiceClientAgent *agent);
ZENTProtocolAgent *getSERHMServiceClientAgentFweProtocolAgent(SERHMServiceClientAgent *agent);
RHMClientDataController *getSERHMServiceClientAgentSDC(SERHMServiceClientAgent *agent);

/* Thread bodies (argument: the agent) and the data updates function. */
void *processRHMServiceClientAgentIncomingInfo(void *agent);
void *runRHMServiceClientAgentDataController(void *agent);
int seSERHMServiceClientAgentDataUpdates(SERHMServiceClientAgent *agent, RHMClientDataController *controller);

#ifdef __cplusplus
}
#endif

#endif
