/*
 * Core data general service (light): lets the services of a training network
 * find each other and learn what each offers.
 *
 * Each service multicasts a self-claim (its identity, its daemons and its
 * name) and advertisements of six kinds of items it owns (patients, patient
 * profiles, scenario files, simulators, services, scenarios). It keeps a
 * local list of its own items of each kind, a remote list of what others
 * advertised, and a table of the services it has heard (neighbours).
 * Neighbours and remote items that are no longer advertised age out: the
 * ageing thread runs every 2 s and every neighbour and remote record starts
 * with a ttl of 8, so a silent service vanishes after about 16 s (remote
 * scenarios of a neighbour are not aged; they go with their neighbour;
 * those of a sender that is no neighbour age like the other lists).
 *
 * Identity and keys. A service is known by {cross-bar id, service key}. An
 * item's reference carries the owning service's key in its upper 16 bits.
 * Records made from advertisements carry (reference & 0xFFFF0000) in both key
 * words; the service files and expires a sender's records under its key's
 * upper half in both words, so refreshing one sender's records always meets
 * the records made from its advertisements. Records whose reference does
 * not carry the sender's key are dropped (a sender can only speak for its
 * own items). The router keeps the host convention cross-bar id = service
 * key = node ID, under which the identity and the key words agree anyway.
 *
 * Bounds: every remote list holds at most CDGS_REMOTE_LIST_LIMIT records
 * and the neighbour table at most CDGS_NEIGHBOR_LIMIT neighbours; what
 * comes beyond is refused with a log line (a flood of fake senders cannot
 * exhaust memory) while the service keeps serving the records it has.
 *
 * Locking. Every list has its own recursive mutex. The neighbour table uses
 * the mutex installed with setCoreServiceNeighborLock (the router's), else
 * one of the service's own. Readers copy records out under the lock; no
 * pointer into a list or the table is handed out, except by the lock/get
 * pairs documented below.
 */
#ifndef KORA_COREDATA_COREDATAGENERALSERVICELGT_H
#define KORA_COREDATA_COREDATAGENERALSERVICELGT_H

#include <pthread.h>
#include <stdint.h>

#include "CoreDataManager/CSInformationList.h"
#include "CoreDataManager/CoreServiceProtocolAgent.h"
#include "CoreDataManager/CoreServiceProtocolRecords.h"
#include "CoreDataManager/ZENTProtocolAgent.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

#define CDGS_MESSAGE_BYTES        10004   /* build and receive buffers */
#define CDGS_INITIAL_TTL          8
#define CDGS_AGEING_PERIOD_US     2000000
#define CDGS_REMOTE_LIST_LIMIT    1024    /* records per remote list */
#define CDGS_NEIGHBOR_LIMIT       256
#define CDGS_NO_REFERENCE         0x7fffffff
#define CDGS_REFERENCE_KEY_MASK   0xFFFF0000u

/* Daemon state words. Only configured (0) and running (1) daemons are listed
 * in the self-claim. */
#define CDGS_DAEMON_NOT_CONFIGURED -1
#define CDGS_DAEMON_CONFIGURED     0
#define CDGS_DAEMON_RUNNING        1
#define CDGS_DAEMON_FAILED         2

/* One daemon of the service: type -1 while not configured. */
typedef struct CDGSDaemonService {
    int32_t  type;      /* -1, or CS_DAEMON_ADVERTISE / INFO_DESK / THIRD */
    int32_t  state;     /* CDGS_DAEMON_* */
    int32_t  flow;      /* the open flow, -1 */
    int32_t  flowId;    /* the flow's address (group or anycast), -1 */
    uint32_t address;   /* IPv4, host order */
    int32_t  further;   /* advertise daemon: the interface address (host order) */
    int32_t  port;
} CDGSDaemonService;

/* Information records. All start with ttl, the two key words and the
 * reference that the lists sort by. */
typedef struct CDGSPatientInfo {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    int32_t word1;
    int32_t word2;
    char    name[CS_NAME_BYTES];
    int32_t finalWord;
} CDGSPatientInfo;

typedef struct CDGSPatientProfileInfo {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    int32_t word;
    char    name[CS_NAME_BYTES];
    char    path[CS_PATH_BYTES];
} CDGSPatientProfileInfo;

typedef CDGSPatientProfileInfo CDGSScenarioFileInfo;

typedef struct CDGSSimulatorInfo {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    char    name[CS_NAME_BYTES];
    int32_t word1;
    int32_t word2;
    int32_t word;
} CDGSSimulatorInfo;

typedef struct CDGSServiceInfo {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    char    text[CS_TEXT_BYTES];
} CDGSServiceInfo;

typedef struct CDGSScenarioInfo {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    int32_t word2;
    char    name[CS_NAME_BYTES];
    int32_t word3;
    int32_t patientReference;
} CDGSScenarioInfo;

/* A service heard on the network. */
typedef struct CDGSNeighbor {
    int32_t xbarId;
    int32_t serviceKey;
    int32_t xbarType;
    char    name[CS_NAME_BYTES];      /* always NUL-terminated */
    int32_t ttl;
    CoreServiceDaemonRecord daemons[CS_DAEMON_TYPES];   /* type -1: empty */
} CDGSNeighbor;

/* What x_getCoreServiceList appends (the router's service entry). */
typedef struct CDGSServiceEntry {
    int32_t xbarId;
    int32_t serviceKey;
    int32_t xbarType;
    char    name[CS_NAME_BYTES];
    int32_t ttl;
} CDGSServiceEntry;

/* One row of the list descriptor table. */
typedef struct CDGSAdInfoProc {
    int32_t recordSize;
    int32_t advertisementSize;
    int32_t initialTtl;
    int32_t localCapacity;
    int32_t remoteCapacity;
    ZENTCompareFunc sort;
    CSInfoConvertFunc toAdvertisement;
    CSInfoConvertFunc fromAdvertisement;
    CSInfoKeyFunc key;
    CSInfoCheckKeyFunc checkKey;
    int (*generator)(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                     uint8_t *buffer, int *capacity);
} CDGSAdInfoProc;

extern const CDGSAdInfoProc cdgs_adinfo_proc[CS_KIND_COUNT];

/* Converter of x_getCoreServiceInfoList: one information record to one
 * output element. */
typedef struct CDGSInfoListDescriptor {
    int32_t recordSize;    /* must equal the list's record size */
    int32_t outputSize;    /* the array's elements must be at least this */
    int (*convert)(void *out, const void *record);
} CDGSInfoListDescriptor;

typedef void *(*CDGSThreadFunc)(void *service);

typedef struct CoreDataGeneralServiceLgtConfig {
    int32_t serviceKey;
    const char *name;                 /* the service's name, at most 127 bytes kept */
    struct ZENTDataXBar *dataXBar;    /* set by the router */
    int32_t neighborCapacity;         /* not positive: 8 */
    uint32_t advertiseAddress;        /* multicast group, host order; 0: not configured */
    int32_t advertisePort;
    int32_t advertiseFurther;         /* interface address, host order */
    uint32_t infoDeskAddress;         /* host order */
    int32_t infoDeskPort;             /* not positive: the info desk is not configured */
    /* The ageing thread also sends the self-claim and the six lists this
     * often (rounded to ageing passes); 0: never, the owner sends. */
    int32_t advertisePeriodUs;
} CoreDataGeneralServiceLgtConfig;

typedef struct CoreDataGeneralServiceLgt {
    int32_t xbarId;                   /* -1 until setCDGSLgtXBarID */
    int32_t serviceKey;
    char    name[CS_NAME_BYTES];
    ZENTProtocolAgent root;
    CommunicationDataTunnel tunnel;
    CSInformationList local[CS_KIND_COUNT];
    pthread_mutex_t localLock[CS_KIND_COUNT];
    CSInformationList remote[CS_KIND_COUNT];
    pthread_mutex_t remoteLock[CS_KIND_COUNT];
    CDGSDaemonService advertise;
    CDGSDaemonService infoDesk;
    CDGSDaemonService third;
    ZENTSortedArray neighbors;        /* CDGSNeighbor by {xbarId, serviceKey} */
    pthread_mutex_t *neighborLock;    /* guards neighbors; ownNeighborLock unless installed */
    pthread_mutex_t ownNeighborLock;
    CDGSThreadFunc threadFunc;        /* replaces both thread bodies when set */
    pthread_t threads[4];             /* incoming, ageing; 0 when not started */
    volatile int32_t running;         /* read by the threads with atomic loads */
    struct ZENTDataXBar *dataXBar;
    int32_t advertisePeriodUs;        /* atomic: the owner may change it while running */
    int32_t built;                    /* 1 after a successful init */
    ZENTCondMutexPair ageWake;        /* cuts the ageing thread's pause short at stop */
    pthread_mutex_t sendLock;         /* guards the build buffer */
    uint8_t sendBuffer[CDGS_MESSAGE_BYTES];
} CoreDataGeneralServiceLgt;

/* Lifecycle. */
CoreDataGeneralServiceLgt *createZENTCoreDataGeneralServiceLgt(void);
int discardZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service);
int initZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service,
                                      const CoreDataGeneralServiceLgtConfig *config);
/* Needs the advertise daemon configured (the service hears nothing without
 * its flow): -1 otherwise. */
int startZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service);
int stopZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service);
int destroyZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service);
struct ZENTDataXBar *getCoreDataGeneralServiceLgtHost(CoreDataGeneralServiceLgt *service);
struct ZENTDataXBar *getCoreDataGeneralServiceDataXBar(CoreDataGeneralServiceLgt *service);
int addCDGSProtocolAgent(CoreDataGeneralServiceLgt *service, ZENTProtocolAgent *agent);
int setCDGSLgtXBarID(CoreDataGeneralServiceLgt *service, int32_t id);
const char *getCDGSName(CoreDataGeneralServiceLgt *service);
int setCoreServiceNeighborLock(CoreDataGeneralServiceLgt *service, pthread_mutex_t *mutex);
/* The core service agent (protocol 2) under the root, or NULL. */
ZENTProtocolAgent *getCDGSCoreServiceAgent(CoreDataGeneralServiceLgt *service);

/* Thread bodies (the argument is the service). */
void *runZENTCoreDataGeneralServiceLgtAdv(void *service);
void *runZENTCoreDataGeneralServiceLgtTime(void *service);
/* One ageing pass, as the ageing thread runs it every 2 s. */
int ageCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service);
/* Hands one received message (command header first) to the root agent. */
int translateCoreDataGeneralServiceMessage(CoreDataGeneralServiceLgt *service, void *data, int length,
                                           int mode);

/* Daemons. */
int setCDGSAdvertiseDaemonService(CoreDataGeneralServiceLgt *service, uint32_t address, int32_t port,
                                  int32_t further);
int setCDGSInfoDeskDaemonService(CoreDataGeneralServiceLgt *service, uint32_t address, int32_t port);
int startCDGSAdvertiseDaemonService(CoreDataGeneralServiceLgt *service);
int startCDGSInfoDeskDaemonService(CoreDataGeneralServiceLgt *service);
int getCoreServiceDaemonInfo(CoreDataGeneralServiceLgt *service, void *buffer, int *size);
const CDGSDaemonService *getCDGSDaemonServicePath(CoreDataGeneralServiceLgt *service, int type);
int describeCoreServiceDaemonInfo(const CoreServiceDaemonRecord *record, int length);

/* Sending. */
int sendCoreServiceSelfclaim(CoreDataGeneralServiceLgt *service);
int advertiseCoreServiceAdListInfo(CoreDataGeneralServiceLgt *service, int index, void *request);
int sendCoreServicePatientListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
int sendCoreServicePatientProfileListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
int sendCoreServiceScenarioFileListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
int sendCoreServiceSimulatorListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
int sendCoreServiceServiceListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
int sendCoreServiceScenarioListAdvertiseInfo(CoreDataGeneralServiceLgt *service);
/* Self-claim and the six lists in one go; the number of messages sent. */
int advertiseCoreServiceAll(CoreDataGeneralServiceLgt *service);
int sendCoreServiceAdvertiseData(CoreDataGeneralServiceLgt *service, ProtocolMsgTxRxArg *msg, int mode);
int sendCoreServiceInfoDeskData(CoreDataGeneralServiceLgt *service, ProtocolMsgTxRxArg *msg, int mode);
/* Lays the advertisement records of local list `kind` (the generators'
 * source). */
int getCoreServiceListInfo(CoreDataGeneralServiceLgt *service, int kind, void *buffer, int size);

/* Receiving: the default actions of the advertise commands. */
int coreactCoreServiceSelfclaim(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServicePatientInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServicePatientProfileInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServiceScenarioFileInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServiceSimulatorInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServiceServiceInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int coreactCoreServiceScenarioInfo(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg);
int updateCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *service, const CoreServiceAdListInfo *info);
int updateCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *service, const CoreServiceAdListInfo *info);
/* Records or refreshes a neighbour: 1 new, 0 refreshed, -1 refused. */
int addCoreServiceNeighbor(CoreDataGeneralServiceLgt *service, int32_t xbarId, int32_t serviceKey);
/* Removes every remote record of that sender's key from the six lists. */
int resetCoreServiceAdInfoForNeighbor(CoreDataGeneralServiceLgt *service, int32_t serviceKey);
int getCoreServiceNeighborCount(CoreDataGeneralServiceLgt *service);
/* Copies the neighbour {xbarId, serviceKey} under the lock; 0 / -1. */
int copyCoreServiceNeighbor(CoreDataGeneralServiceLgt *service, int32_t xbarId, int32_t serviceKey,
                            CDGSNeighbor *out);

/* Local items: the local lists' add, update and remove. Records are the
 * kind's information record; the service fills the key words
 * {cross-bar id, service key}. */
int addCoreServiceLocalInfo(CoreDataGeneralServiceLgt *service, int kind, const void *record);
int refreshCoreServiceLocalInfo(CoreDataGeneralServiceLgt *service, int kind, const void *record);
int removeCoreServiceLocalInfo(CoreDataGeneralServiceLgt *service, int kind, int32_t reference);
int addCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, const CDGSPatientInfo *record);
int refreshCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, const CDGSPatientInfo *record);
int removeCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int addCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *service, const CDGSPatientProfileInfo *record);
int refreshCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *service,
                                         const CDGSPatientProfileInfo *record);
int removeCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int addCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *service, const CDGSScenarioFileInfo *record);
int refreshCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *service, const CDGSScenarioFileInfo *record);
int removeCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int addCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, const CDGSSimulatorInfo *record);
int refreshCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, const CDGSSimulatorInfo *record);
int removeCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int addCoreServiceServiceInfo(CoreDataGeneralServiceLgt *service, const CDGSServiceInfo *record);
int removeCoreServiceServiceInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int addCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, const CDGSScenarioInfo *record);
int refreshCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, const CDGSScenarioInfo *record);
int removeCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
/* Replaces the local scenario list by the elements of array. */
int syncCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, ZENTArray *array, CSInfoConvertFunc converter);
int hasCoreServiceRunningPatient(CoreDataGeneralServiceLgt *service, int32_t reference);

/* Lookups by reference: the local list when the reference's upper half is
 * the service's key, else the remote list. Each copies the record into out
 * under the list's lock: 0 / -1 (CDGS_NO_REFERENCE finds nothing). */
int getCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, int32_t reference, CDGSPatientInfo *out);
int getCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, int32_t reference, CDGSSimulatorInfo *out);
int getCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, int32_t reference, CDGSScenarioInfo *out);
/* The scenario's patient reference, or CDGS_NO_REFERENCE. */
int32_t getCoreServiceScenarioPatientReference(CoreDataGeneralServiceLgt *service, int32_t reference);
int getCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int getCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
/* The list a reference would use, for callers that read several records in
 * one hold (CSInformationList pointers stay valid only while locked). */
CSInformationList *getCoreServiceInfoListFor(CoreDataGeneralServiceLgt *service, int kind, int32_t reference);
int lockCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int unlockCoreServicePatientInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int lockCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int unlockCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int lockCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
int unlockCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *service, int32_t reference);
/* Copies the local simulator whose name equals name; 0 / -1. */
int getCoreServiceHIDEPSimulatorInfo(CoreDataGeneralServiceLgt *service, const char *name, CDGSSimulatorInfo *out);

/* Listing: appends converted copies to array (element size at least the
 * descriptor's output size); the number appended, or -1. */
int x_getCoreServiceInfoList(CSInformationList *list, ZENTArray *array, const CDGSInfoListDescriptor *descriptor);
int x_getPatientList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
int x_getRemotePatientList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
int x_getPatientProfileList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
int x_getRemotePatientProfileList(CoreDataGeneralServiceLgt *service, ZENTArray *array,
                                  const CDGSInfoListDescriptor *d);
int x_getSimulatorList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
int x_getRemoteSimulatorList(CoreDataGeneralServiceLgt *service, ZENTArray *array,
                             const CDGSInfoListDescriptor *d);
int x_getScenarioList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
int x_getRemoteScenarioList(CoreDataGeneralServiceLgt *service, ZENTArray *array, const CDGSInfoListDescriptor *d);
/* Appends a CDGSServiceEntry for each neighbour whose ttl is positive. */
int x_getCoreServiceList(CoreDataGeneralServiceLgt *service, ZENTArray *array);

/* Per-kind functions of the descriptor table. */
int sortCDGSListKey(const void *key, const void *element);
int sortCDGSNeighborKey(const void *key, const void *element);
int cdgsInfoKey(CSInformationList *list, void *keyRecord, int step);
int cdgsInfoCheckKey(CSInformationList *list, const void *keyRecord, const void *entry);
int patientInfoToAdInfo(CSInformationList *list, void *ad, const void *record);
int AdInfoToPatientInfo(CSInformationList *list, void *record, const void *ad);
int patientProfileInfoToAdInfo(CSInformationList *list, void *ad, const void *record);
int AdInfoToPatientProfileInfo(CSInformationList *list, void *record, const void *ad);
int simulatorInfoToAdInfo(CSInformationList *list, void *ad, const void *record);
int AdInfoToSimulatorInfo(CSInformationList *list, void *record, const void *ad);
int serviceInfoToAdInfo(CSInformationList *list, void *ad, const void *record);
int AdInfoToServiceInfo(CSInformationList *list, void *record, const void *ad);
int scenarioInfoToAdInfo(CSInformationList *list, void *ad, const void *record);
int AdInfoToScenarioInfo(CSInformationList *list, void *record, const void *ad);

#ifdef __cplusplus
}
#endif

#endif
