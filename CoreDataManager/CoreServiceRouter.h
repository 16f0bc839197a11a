/*
 * Core service router: what a host program creates to take part in the
 * training network. It owns a data cross bar node, a core data general
 * service on top of it and a table of further components that start and
 * stop with it, and answers the questions of the rest of the system, above
 * all: at which address and port does the simulation engine of a given name
 * listen?
 *
 * Finding an engine. The engine's service advertises a simulator whose
 * reference carries the engine's key in its
 * upper 16 bits, and its node announces a daemon record of daemon 7 (the
 * engine's simulation port) to the routing agent. The engine's node ID is
 * that same key (node number in bits 16-30), so the lookup matches a daemon
 * record when (record node ID & 0xFFFF0000) == (reference & 0xFFFF0000).
 *
 * Host convention: the router sets the service's cross-bar id to the node's
 * ID; a service key of 0 in the configuration becomes the node's ID too, so
 * identity words, key words and references agree.
 *
 * The router's mutex is the service's neighbour lock. Destroy order: the
 * components are stopped, then the service (whose threads use the lock and
 * the node), then the node, then the mutex.
 */
#ifndef KORA_COREDATA_CORESERVICEROUTER_H
#define KORA_COREDATA_CORESERVICEROUTER_H

#include <pthread.h>
#include <stdint.h>

#include "CoreDataManager/CoreDataGeneralServiceLgt.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"
#include "DataCrossBar/ZENTDataXBar.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSRT_NOT_FOUND            0x7fffffff
#define CSRT_COMPONENTS           16
#define CSRT_COMPONENT_NAME_BYTES 256
#define CSRT_ENGINE_DAEMON        7      /* the engine's simulation port */
#define CSRT_ENGINE_RECORD_BYTES  144
/* Where the board and the simulated engine meet by default: the core
 * service advertisements on one group, the nodes' routing signalling (the
 * multicast daemon) on another, both on the interface of the host. */
#define CSRT_DEFAULT_ADVERTISE_GROUP 0xEFFF4601u   /* 239.255.70.1 */
#define CSRT_DEFAULT_ADVERTISE_PORT  55590
#define CSRT_DEFAULT_SIGNAL_GROUP    0xEFFF4602u   /* 239.255.70.2 */
#define CSRT_DEFAULT_SIGNAL_PORT     55591

typedef struct CoreServiceRouterComponent CoreServiceRouterComponent;
struct CoreServiceRouterComponent {
    char name[CSRT_COMPONENT_NAME_BYTES];   /* 1 to 255 characters */
    void *(*create)(CoreServiceRouterComponent *component);      /* mandatory */
    int (*add)(CoreServiceRouterComponent *component, void *argument);
    int (*further)(CoreServiceRouterComponent *component, void *argument);
    int (*start)(CoreServiceRouterComponent *component, void *argument);
    int (*stop)(CoreServiceRouterComponent *component, void *argument);
    void *instance;
    int32_t state;                           /* 1 = started */
};

/* Key record of the component table: the ID, then the name. */
typedef struct CoreServiceRouterComponentKey {
    int32_t id;
    char name[CSRT_COMPONENT_NAME_BYTES];
} CoreServiceRouterComponentKey;

typedef struct CoreServiceRouterConfig {
    ZENTDataXBarConfig dataXBar;
    CoreDataGeneralServiceLgtConfig service;  /* dataXBar is filled in */
} CoreServiceRouterConfig;

typedef struct CoreServiceRouter {
    ZENTDataXBar *dataXBar;
    CoreDataGeneralServiceLgt *service;
    ZENTResourceArray components;   /* CoreServiceRouterComponent by name */
    pthread_mutex_t mutex;          /* neighbour table and component table */
    int32_t built;                  /* 1 between init and destroy */
    int32_t started;
} CoreServiceRouter;

/* Query results. */
typedef struct CSRouterSimulatorListEntry {
    int32_t reference;
    int32_t word2;
    char    name[CS_NAME_BYTES];
    int32_t word1;
} CSRouterSimulatorListEntry;

typedef struct CSRouterPatientListEntry {
    int32_t reference;
    int32_t word1;
    int32_t word2;
    char    name[CS_NAME_BYTES];
    int32_t finalWord;
} CSRouterPatientListEntry;

typedef CDGSServiceEntry CSRouterServiceListEntry;

/* The daemon information record of the engine's daemon 7 (the first 24
 * bytes), zero-padded: the reference's 16-bit key at byte 2 (the node ID's
 * upper half on this little-endian board), the IPv4 address at byte 12 and
 * the port at byte 20. */
typedef union CSRouterEngineRecord {
    DataXBarDaemonInfoRecord info;
    uint8_t bytes[CSRT_ENGINE_RECORD_BYTES];
} CSRouterEngineRecord;

/* Receiver of csrtGetCoreServiceList. */
typedef struct CSRouterServiceListReceiver CSRouterServiceListReceiver;
struct CSRouterServiceListReceiver {
    int (*append)(CSRouterServiceListReceiver *receiver, const CSRouterServiceListEntry *entry);
    void *context;
};

extern const CDGSInfoListDescriptor csrt_csgsinfo_proc_simulator;
extern const CDGSInfoListDescriptor csrt_csgsinfo_proc_patient;
int cdgsInfoToCSRouterSimulatorListEntry(void *out, const void *record);
int cdgsInfoToCSRouterPatientListEntry(void *out, const void *record);
int sortCSRouterComponentIDInfo(const void *key, const void *element);

/* Lifecycle. */
CoreServiceRouter *createZENTCoreServiceRouter(void);
int discardZENTCoreServiceRouter(CoreServiceRouter *router);
int initZENTCoreServiceRouter(CoreServiceRouter *router, const CoreServiceRouterConfig *config);
int setZENTCoreServiceRouterAdvDaemon(CoreServiceRouter *router, const uint32_t *address, uint16_t port,
                                      const uint32_t *further);
int startZENTCoreServiceRouter(CoreServiceRouter *router);
int stopZENTCoreServiceRouter(CoreServiceRouter *router);
int waitZENTCoreServiceRouter(CoreServiceRouter *router);
int destroyZENTCoreServiceRouter(CoreServiceRouter *router);
ZENTDataXBar *getCoreServiceRouterDataXBar(CoreServiceRouter *router);
CoreDataGeneralServiceLgt *getCoreServiceRouterService(CoreServiceRouter *router);

/* Components. */
int addCoreServiceRouterComponent(CoreServiceRouter *router, const CoreServiceRouterComponent *component,
                                  void *argument);
CoreServiceRouterComponent *getCoreServiceRouterComponent(CoreServiceRouter *router, const char *name);

/* Queries. */
int32_t csrtGetSimulationEngineByName(CoreServiceRouter *router, const char *name, void *record);
int csrtGetSimulationEngineByReference(CoreServiceRouter *router, int32_t reference, void *record);
int csrtGetSimulatorList(CoreServiceRouter *router, ZENTArray *array);
int csrtGetPatientList(CoreServiceRouter *router, ZENTArray *array);
int csrtGetCoreServiceList(CoreServiceRouter *router, CSRouterServiceListReceiver *receiver);
/* Initialises array (CSRT_ENGINE_RECORD_BYTES elements) with the node's
 * daemon information of that daemon; the number of records, or -1. */
int csrtGetDaemonInformation(CoreServiceRouter *router, int32_t type, ZENTArray *array);
int csrtGetScenarioList(void);

#ifdef __cplusplus
}
#endif

#endif
