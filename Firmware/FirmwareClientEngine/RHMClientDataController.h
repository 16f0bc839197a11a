/*
 * RHM client data controller: the state of one link's variable exchange.
 *
 * It turns its client's requests into simulation messages, files the
 * engine's replies into two data subscription sets, applies the engine's
 * updates and, on every tick of its timer, delivers new incoming values to
 * the client and collects changed outgoing values for sending. It never
 * talks to the network: messages go to its owner's send function.
 *
 *   incoming set  variables whose values come from the engine (subscribe
 *                 replies, addRHMClientDataControllerDataPublication)
 *   outgoing set  variables whose values go to the engine (publish
 *                 replies, addRHMClientDataControllerDataSubscription)
 *
 * In both directions an update names a variable by the sub ID the board's
 * own set gave it. Sub IDs are handed out in the order entries are added.
 *
 * Threads: the requests run on the caller's thread, the actions on the
 * owner's incoming thread, the passes on the owner's data controller
 * thread. Group words are read and written under the lock of the set that
 * owns them; the pending update array belongs to the data controller
 * thread alone.
 */
#ifndef KORA_FWCLIENT_RHMCLIENTDATACONTROLLER_H
#define KORA_FWCLIENT_RHMCLIENTDATACONTROLLER_H

#include <stdint.h>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "DataCrossBar/PhyHeader.h"
#include "Firmware/FirmwareClientEngine/DataSubscription.h"
#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"
#include "Firmware/FirmwareClientEngine/SimProtocolRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every generated message is built in a buffer of this size: the message
 * itself stays within SIM_MSG_BUFFER_BYTES, and the phy header that the
 * send function puts in front still fits. */
#define RHMCLIENT_FRAME_BUFFER_BYTES (SIM_MSG_BUFFER_BYTES + PHY_HEADER_LENGTH)

/* Most entries one request message carries. A larger request goes out as
 * several messages: each fits its buffer, and the engine's reply to it fits
 * the largest frame a receiver accepts (PHY_MAX_RX_FRAME). */
#define RHMCLIENT_MAX_SUBSCRIBE_ENTRIES 195
#define RHMCLIENT_MAX_PUBLISH_ENTRIES 211
#define RHMCLIENT_MAX_UPDATE_ENTRIES 831
#define RHMCLIENT_MAX_SUBID_ENTRIES 2496

/* Entry mode of the outgoing pass. */
#define RHMCLIENT_MODE_ON_CHANGE 0
#define RHMCLIENT_MODE_NEVER 1
#define RHMCLIENT_MODE_ALWAYS 2
#define RHMCLIENT_MODE_INCOMING 3

/* Entry slot size of both sets (the configured size). */
#define RHMCLIENT_ENTRY_BYTES 96

typedef struct RHMClientInterface RHMClientInterface;

/* Values cross the interface as 32-bit words: float bits, or integers for
 * variables whose integer flag is 1. Any operation may be null. */
typedef int (*RHMClientGetValuesFunc)(RHMClientInterface *client, int count, const int32_t *localIds,
                                      uint32_t *values);
typedef int (*RHMClientSetValuesFunc)(RHMClientInterface *client, int count, const int32_t *localIds,
                                      const uint32_t *values);
/* Result below 0: the client does not know the name. */
typedef int (*RHMClientVariableIdFunc)(RHMClientInterface *client, const char *name, int32_t *localId);
typedef int (*RHMClientIntegerFlagFunc)(RHMClientInterface *client, const char *name, int32_t *flag);
typedef int (*RHMClientSetSubIdFunc)(RHMClientInterface *client, const char *name, int32_t localId,
                                     int32_t subId);

struct RHMClientInterface {
    RHMClientGetValuesFunc getValues;
    RHMClientSetValuesFunc setValues;
    RHMClientVariableIdFunc variableId;
    RHMClientIntegerFlagFunc integerFlag;
    RHMClientSetSubIdFunc setSubscriptionId;
    RHMClientSetSubIdFunc setPublicationId;
};

/* How a controller hands a built message to its owner: direction 1, the
 * byte-order mode, and msg->data holding RHMCLIENT_FRAME_BUFFER_BYTES
 * bytes of which msg->length are the message. The result of the send. */
typedef int (*RHMClientSendFunc)(void *owner, int direction, int mode, ProtocolMsgTxRxArg *msg);

/* Entry of both sets: the set's head, then the controller's words. */
typedef struct RHMClientDataEntry {
    DataSubscriptionEntry head;
    int32_t localId;       /* the client's id; -1 when it does not know the name */
    int32_t integerValued; /* 0 or 1 */
} RHMClientDataEntry;

typedef struct RHMClientDataControllerConfig {
    int32_t simRef;
    int32_t simKey;
    int32_t timerPeriod;        /* microseconds (informational; the timer's own period is used) */
    SchedulerTimer *timer;      /* drives the passes; mandatory */
    RHMClientInterface *client; /* may be null: the passes then do nothing */
    int32_t spare;              /* 0, not used */
    void *owner;                /* the service client agent */
    RHMClientSendFunc send;     /* the owner's send function */
    ZENTProtocolAgent *simAgent; /* the owner's simulation protocol agent (id 4) */
} RHMClientDataControllerConfig;

typedef struct RHMClientDataController {
    int32_t simRef;
    int32_t simKey;
    ZENTDataSubscription incoming;
    ZENTDataSubscription outgoing;
    int32_t timerPeriod;
    SchedulerTimer *timer;
    int32_t spare;
    RHMClientInterface *client;
    void *owner;
    RHMClientSendFunc send;
    ZENTProtocolAgent *simAgent;
    ZENTArray pending;           /* SimUpdateEntry, filled by the outgoing pass */
    uint8_t initialised;
} RHMClientDataController;

/* Argument of the local add functions. */
typedef struct RHMClientDataDescriptor {
    const char *alias;           /* may be null */
    const char *name;            /* mandatory */
    int32_t *group;              /* mandatory; in: requested period, out: the period used */
    const int32_t *defaultGroup; /* may be null */
    const uint32_t *value;       /* may be null: 0 */
    const int32_t *scale;        /* may be null: 0 */
} RHMClientDataDescriptor;

/* Set-up. Any failure destroys what was built and returns -1. */
int initRHMClientDataController(RHMClientDataController *controller,
                                const RHMClientDataControllerConfig *config);
/* The OR of the results; -1 for a controller that is not initialised. */
int destroyRHMClientDataController(RHMClientDataController *controller);

/* Requests; simKey must equal the controller's. The arrays stay the
 * caller's. */
int rhmclictrlSubscribeSimulator(RHMClientDataController *controller, int32_t simKey, ZENTArray *entries);
int rhmclictrlPublishSimulator(RHMClientDataController *controller, int32_t simKey, ZENTArray *entries);
int rhmclictrlUpdateSimulator(RHMClientDataController *controller, int32_t simKey, int32_t marker,
                              ZENTArray *entries);
int rhmclictrlUnsubscribeSimulator(RHMClientDataController *controller, int32_t simKey, ZENTArray *subIds);
int rhmclictrlUnpublishSimulator(RHMClientDataController *controller, int32_t simKey, ZENTArray *subIds);
int rhmclictrlPauseSimulator(RHMClientDataController *controller, int32_t simKey,
                             const SimPauseRequest *request);

/* The SE functions (count and the caller's entries). */
int addRHMClientDataControllerDataSESubscription(RHMClientDataController *controller, int count,
                                                 const SimSubscriptionEntry *entries);
int addRHMClientDataControllerDataSEPublication(RHMClientDataController *controller, int count,
                                                const SimPublicationEntry *entries);
int delRHMClientDataControllerDataSESubscription(RHMClientDataController *controller, int count,
                                                 const int32_t *subIds);
int delRHMClientDataControllerDataSEPublication(RHMClientDataController *controller, int count,
                                                const int32_t *subIds);
/* Sends values now; count below 1 with no entries sends the pending array. */
int addRHMClientDataControllerDataSEUpdate(RHMClientDataController *controller, int count,
                                           const SimUpdateEntry *entries);
/* Applies received values to the incoming set: the number stored, or -1. */
int seUpdateRHMClientData(RHMClientDataController *controller, int32_t simKey, int32_t updated,
                          ZENTArray *entries);

/* Local entries: the sub ID, or -1. */
int addRHMClientDataControllerDataPublication(RHMClientDataController *controller,
                                              const RHMClientDataDescriptor *descriptor);
int addRHMClientDataControllerDataSubscription(RHMClientDataController *controller,
                                               const RHMClientDataDescriptor *descriptor);
int delRHMClientDataControllerDataPublication(RHMClientDataController *controller, int32_t subId);
int delRHMClientDataControllerDataSubscription(RHMClientDataController *controller, int32_t subId);

/* Maps (buffer: at least 32 bytes). 0, or -1. */
int rhmclictrlSimulatorSubscriptionIDToName(RHMClientDataController *controller, int32_t subId, char *buffer);
int rhmclictrlSimulatorSubscriptionNameToID(RHMClientDataController *controller, const char *name,
                                            int32_t *subId);
int rhmclictrlSimulatorPublicationIDToName(RHMClientDataController *controller, int32_t subId, char *buffer);
int rhmclictrlSimulatorPublicationNameToID(RHMClientDataController *controller, const char *name,
                                           int32_t *subId);

/* Actions on decoded messages (the payload in msg). Each refuses a command
 * that came through no simulation agent, and leaves msg empty. */
int actRHMClientDataControllerSubscribeSimulatorReply(ZENTProtocolCommand *command,
                                                      RHMClientDataController *controller,
                                                      ProtocolMsgTxRxArg *msg);
int actRHMClientDataControllerPublishSimulatorReply(ZENTProtocolCommand *command,
                                                    RHMClientDataController *controller,
                                                    ProtocolMsgTxRxArg *msg);
int actRHMClientDataControllerUpdateSimulator(ZENTProtocolCommand *command,
                                              RHMClientDataController *controller, ProtocolMsgTxRxArg *msg);

/* Periodic passes with the timer's tick count; a negative tick gives -1. */
int processRHMClientDataControllerSESubscription(RHMClientDataController *controller, int32_t tick);
int processRHMClientDataControllerSEPublication(RHMClientDataController *controller, int32_t tick);

/* Converts every pending entry of non-zero scale to its integer word and
 * sends the pending array as one update (several for a very long array).
 * 0 also when nothing is pending; -1 when building or sending failed. */
int sendRHMClientDataControllerPendingUpdates(RHMClientDataController *controller);

/* Patient data by ids: not served here. Both return 0. */
int getRHMClientPatientDataByIDs(void *controller, int count, const int32_t *ids, uint32_t *values);
int setRHMClientPatientDataByIDs(void *controller, int count, const int32_t *ids, const uint32_t *values);

#ifdef __cplusplus
}
#endif

#endif
