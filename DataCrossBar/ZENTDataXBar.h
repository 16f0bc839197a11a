/* Data cross bar node: the record that holds a node's six components (the
 * service array, the flow-control agent, the TxRx agent array, the
 * connection agent, the routing agent and the phy) together, owns the
 * node's address space and offers the node's user interface (daemons,
 * local addresses, TxRx agents, service binding; flows in
 * ZENTDataXBarFlow.h).
 *
 * Address space, 32-bit values:
 *   node id          bits 16-30 the node number; bits 0-15 and 31 zero; never 0
 *   sub address      node id | sub id (1 ... 255)
 *   multicast group  creator's node id | number << 8 (1 ... 127); bit 15 clear
 *   anycast group    node id | 0x8000 | number << 8 (1 ... 127)
 * Sub id 0 and anycast number 0 are taken at initialisation and are never
 * valid addresses, so they are never handed out or recycled.
 *
 * Every function returns -1 (pointer results NULL) for a NULL node or
 * argument and for an address that fails its kind's test.
 *
 * Start order: phy, routing agent, connection agent, flow-control agent,
 * TxRx agent array.
 * Stop order: the web service's agents (they relay on flows), flow-control
 * agent, phy, connection agent, routing agent, TxRx agent array. The phy
 * goes right after the flow-control agent because its path threads put what
 * they receive into the tunnels of the TxRx agents and of the connection
 * and routing agents: every such thread has ended before the TxRx array's
 * stop destroys its agents' tunnels. The connection agent stops before the
 * TxRx array because it creates TxRx agents; the routing agent and the phy
 * stay initialised (only their threads end), so TxRx agents still being
 * stopped may call them.
 * Destroy order: (a running node is stopped first) the web service, TxRx
 * agent array, connection agent, flow-control agent, routing agent, phy,
 * then the address arrays and the service array: components that close
 * paths go before the phy that holds them.
 *
 * Concurrency: the node's own lock, addressLock, guards the address arrays
 * (subIds, anycastIds, mcastIds, mcastGroups) and is never held while
 * calling a component. The info getters return pointers into those arrays:
 * sub-id and anycast records stay put (the arrays never grow), multicast
 * entries move when groups are added; threads other than the owner's use
 * copyDataXBarLocalIDInfo. */
#ifndef KORA_DATAXBAR_ZENTDATAXBAR_H
#define KORA_DATAXBAR_ZENTDATAXBAR_H

#include <pthread.h>
#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/UniqueIDArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommunicationPath.h"
#include "DataCrossBar/DataXBarConnectionAgent.h"
#include "DataCrossBar/DataXBarFlowControlAgent.h"
#include "DataCrossBar/DataXBarRoutingAgent.h"
#include "DataCrossBar/DataXBarTxRxAgent.h"
#include "DataCrossBar/ServiceProvider.h"
#include "DataCrossBar/ZENTDataXBarFlow.h"
#include "DataCrossBar/ZENTPhy.h"
#include "DataCrossBar/ZENTServiceArray.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DATAXBAR_NAME_BYTES 128
#define DATAXBAR_SUB_IDS 256
#define DATAXBAR_ANYCAST_IDS 128
#define DATAXBAR_MCAST_IDS 128
#define DATAXBAR_DEFAULT_SERVICE 2
#define DATAXBAR_ANYCAST_BIT 0x8000

/* Daemon numbers and names. */
#define DATAXBAR_TCP_DAEMON 0
#define DATAXBAR_UDP_DAEMON 1
#define DATAXBAR_MCAST_DAEMON 2
#define DATAXBAR_WEB_DAEMON 3
#define DATAXBAR_NC_DAEMON 4
#define DATAXBAR_DAEMONS 9
#define DATAXBAR_TCP_DAEMON_NAME "TCP Daemon Process"
#define DATAXBAR_UDP_DAEMON_NAME "UDP Routing Daemon"
#define DATAXBAR_MCAST_DAEMON_NAME "UDP Signalling Daemon"
#define DATAXBAR_WEB_DAEMON_NAME "WEB Daemon Process"
#define DATAXBAR_NC_DAEMON_NAME "Nude Client TCP Daemon Process"

typedef struct ZENTDataXBarConfig {
    int32_t id;
    int32_t type;
    char name[DATAXBAR_NAME_BYTES];
    uint32_t mcastBaseIP; /* host order: the address of group number 0 */
    uint32_t portBase;    /* low 16 bits: the port of group number 0 */
    uint32_t interfaceIP; /* host order */
} ZENTDataXBarConfig;

/* Record of a local address served by its own TxRx agent (sub address,
 * multicast group, anycast group); every kind begins with these words. */
typedef struct DataXBarIDInfo {
    int32_t id;        /* sub id, group number or anycast number */
    int32_t address;   /* the full address */
    int32_t agentSlot; /* TxRx agent serving it; -1 none */
    int32_t flow;      /* flow bound to it; -1 none */
    int32_t flag;      /* low byte: the hasPhyHeader value its messages carry */
} DataXBarIDInfo;

typedef struct DataXBarMCastGroupInfo {
    int32_t id;
    int32_t address;   /* sort key */
    int32_t agentSlot;
    int32_t flow;
    int32_t flag;
    uint32_t groupIP;     /* host order */
    uint32_t interfaceIP; /* host order */
    uint32_t port;        /* low 16 bits */
} DataXBarMCastGroupInfo;

typedef struct DataXBarAnyCastInfo {
    int32_t id;
    int32_t address;
    int32_t agentSlot;
    int32_t flow;
    int32_t flag;
    int32_t reserved0; /* 0 */
    int32_t reserved1; /* -1 */
} DataXBarAnyCastInfo;

/* Daemon thread body: receives the phy's daemon record. */
typedef struct DataXBarDaemonSettings {
    int32_t number; /* 0 ... 8 */
    char name[DATAXBAR_NAME_BYTES];
    ZENTThreadEntry threadFunc; /* mandatory */
    void *owner;                /* handed to the daemon's path */
} DataXBarDaemonSettings;

/* What a service provider's require and decline operations receive; the
 * third argument of the operations points at `tail` (its serviceId
 * first). */
typedef struct DataXBarServiceRequestTail {
    int32_t serviceId;
    int32_t agentId;      /* -1 when requiring */
    int32_t flowId;       /* -1 when declining */
    int32_t remoteNodeId; /* requiring only: the far node of the flow */
} DataXBarServiceRequestTail;

typedef struct DataXBarServiceRequest {
    int32_t word0; /* 0 */
    struct ZENTDataXBar *node;
    DataXBarServiceRequestTail tail;
} DataXBarServiceRequest;

typedef struct ZENTDataXBar {
    ZENTServiceArray serviceArray;
    DataXBarFlowControlAgent flowControl;
    DataXBarTxRxAgentArray txrxAgents;
    DataXBarConnectionAgent connectionAgent;
    DataXBarRoutingAgent routingAgent;
    ZENTPhy phy;
    UniqueIDArray subIds;     /* DataXBarIDInfo records, ids 0 ... 255 */
    UniqueIDArray anycastIds; /* DataXBarAnyCastInfo records, 0 ... 127 */
    UniqueIDArray mcastIds;   /* 4-byte records, 0 ... 127 */
    ZENTSortedArray mcastGroups; /* DataXBarMCastGroupInfo by address */
    uint32_t mcastBaseIP;
    uint16_t portBase;
    uint32_t interfaceIP;
    uint8_t mcastEnabled;
    int32_t id;
    int32_t type;
    char name[DATAXBAR_NAME_BYTES];
    /* Added: guards subIds, anycastIds, mcastIds and mcastGroups, which the
     * owner, the TxRx agents and the TxRx array's clean-up all use. */
    pthread_mutex_t addressLock;
    uint8_t initialised; /* 1 between init and destroy */
    uint8_t started;     /* 1 between start and stop */
} ZENTDataXBar;

/* ---- Address tests (pure) ------------------------------------------- */
int isDataXBarNodeID(int32_t id);
/* Sub id 1 ... 255 of nodeId. */
int isDataXBarSubAddress(int32_t nodeId, int32_t address);
/* Any node's group, number 1 ... 127. */
int isDataXBarMCastAddress(int32_t address);
int isDataXBarOwnMCastAddress(int32_t nodeId, int32_t address);
/* nodeId's anycast group, number 1 ... 127. */
int isDataXBarAnyCastAddress(int32_t nodeId, int32_t address);

/* ---- Lifecycle --------------------------------------------------------- */
ZENTDataXBar *createZENTDataXBar(void);
int discardZENTDataXBar(ZENTDataXBar *node);
int initZENTDataXBar(ZENTDataXBar *node, const ZENTDataXBarConfig *config);
int destroyZENTDataXBar(ZENTDataXBar *node);
int startZENTDataXBar(ZENTDataXBar *node);
int stopZENTDataXBar(ZENTDataXBar *node);
int waitZENTDataXBar(ZENTDataXBar *node);
int initZENTDataXBarMCastIDGroup(ZENTDataXBar *node);
int destroyZENTDataXBarMCastIDGroup(ZENTDataXBar *node);

/* ---- Getters ------------------------------------------------------------ */
DataXBarRoutingAgent *getDataXBarRoutingAgent(ZENTDataXBar *node);
DataXBarFlowControlAgent *getDataXBarFlowControlAgent(ZENTDataXBar *node);
ZENTPhy *getDataXBarPhy(ZENTDataXBar *node);
DataXBarConnectionAgent *getDataXBarConnectionAgent(ZENTDataXBar *node);
DataXBarTxRxAgentArray *getDataXBarTxRxAgentArray(ZENTDataXBar *node);
int32_t getDataXBarID(ZENTDataXBar *node);
int32_t getDataXBarType(ZENTDataXBar *node);
char *getDataXBarName(ZENTDataXBar *node);
int32_t getDataXBarTypeByID(ZENTDataXBar *node, int32_t id);
int getDataXBarNetIFInfo(ZENTDataXBar *node, ZENTPhyNetIFVisitor *visitor);
int getDataXBarDaemonInfo(ZENTDataXBar *node, int32_t daemon, DataXBarDaemonInfoReceiver *receiver);

/* ---- Daemons: the phy's result (the daemon's slot), or -1 --------------- */
int setDataXBarTCPDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port);
int setDataXBarUDPDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port,
                         int32_t asSender);
int setDataXBarUDPMCastDaemon(ZENTDataXBar *node, const uint32_t *group, uint16_t port,
                              const uint32_t *interfaceAddress);
int setDataXBarWebService(ZENTDataXBar *node, const uint32_t *listenAddress, uint16_t listenPort,
                          const uint32_t *serverAddress, uint16_t serverPort);
int setDataXBarNCDaemon(ZENTDataXBar *node, const uint32_t *address, uint16_t port);
int setDataXBarDaemon(ZENTDataXBar *node, const PathIPInfo *info,
                      const DataXBarDaemonSettings *settings);
int advertiseDataXBarTCPDaemon(ZENTDataXBar *node, const uint32_t *address);
int advertiseDataXBarUDPDaemon(ZENTDataXBar *node, const uint32_t *address);
int advertiseDataXBarNCDaemon(ZENTDataXBar *node, const uint32_t *address);
int advertiseDataXBarUDPMCastDaemon(void);
int advertiseDataXBarDaemon(ZENTDataXBar *node, const PathIPInfo *info, const int32_t *number);

/* ---- Links and bindings ------------------------------------------------- */
int bindDataXBarSource(ZENTDataXBar *node, const uint32_t *address);
int linkCommunicationPathToTxRxAgent(ZENTDataXBar *node, int32_t peer, int32_t path);
int linkCommunicationPathToConnectionAgent(ZENTDataXBar *node, int32_t path);
/* Called by the phy for every accepted connection; must not be called with
 * the phy's path lock held by another thread's wait (it takes the
 * connection agent's lock, then the path lock). The add result. */
int addDataXBarPrematurePath(ZENTDataXBar *node, const DataXBarPrematurePath *entry);
int linkDataXBarFlowTerminal(ZENTDataXBar *node, int32_t flow, const DataXBarFlowUplink *uplink);
/* The routing agent's tunnel for a daemon path; NULL for a NULL node or a
 * negative slot. */
CommunicationDataTunnel *registerDataXBarRoutingDaemon(ZENTDataXBar *node, int32_t path);

/* ---- TxRx agents ----------------------------------------------------------- */
/* The pointer is valid only while the caller holds the TxRx array lock
 * (lockDataXBarTxRxAgentArray): the array's clean-up may remove an idle
 * agent at any time. Threads that only send use
 * sendToDataXBarTxRxAgentFor (DataXBarTxRxAgent.h). */
DataXBarTxRxAgent *findDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer);
int addDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer);
/* Before the agent goes, every phy path still linked to its tunnel is
 * unlinked, so no receive thread puts into a destroyed tunnel. */
int delDataXBarTxRxAgent(ZENTDataXBar *node, int32_t ownId, int32_t peer);
/* Slot of the agent (ownId, peer), or -1. */
int locateDataXBarTxRxAgentSlot(ZENTDataXBar *node, int32_t ownId, int32_t peer);

/* ---- Local addresses ----------------------------------------------------- */
int32_t acquireDataXBarSubID(ZENTDataXBar *node);
int releaseDataXBarSubID(ZENTDataXBar *node, int32_t address);
int setDataXBarSubIDInfo(ZENTDataXBar *node, int32_t address, const DataXBarIDInfo *record);
DataXBarIDInfo *getDataXBarSubIDInfo(ZENTDataXBar *node, int32_t address);
int32_t acquireDataXBarAnyCastID(ZENTDataXBar *node);
int releaseDataXBarAnyCastID(ZENTDataXBar *node, int32_t address);
int setDataXBarAnyCastIDInfo(ZENTDataXBar *node, int32_t address, const DataXBarAnyCastInfo *record);
DataXBarAnyCastInfo *getDataXBarAnyCastIDInfo(ZENTDataXBar *node, int32_t address);
int32_t createDataXBarMCastGroup(ZENTDataXBar *node);
int destroyDataXBarMCastGroup(ZENTDataXBar *node, int32_t group);
int addDataXBarMCastIDInfo(ZENTDataXBar *node, const DataXBarMCastGroupInfo *entry);
DataXBarMCastGroupInfo *getDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group);
int setDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group, const DataXBarMCastGroupInfo *entry);
int removeDataXBarMCastIDInfo(ZENTDataXBar *node, int32_t group);
/* Comparator of mcastGroups: the entries' address words. */
int sortDataXBarMCastIDKey(const void *key, const void *element);
/* Copies the first five words of the record of any local address (own sub
 * address, own anycast address, any multicast group with an entry) under
 * the address lock: 0, or -1 when there is none. For the TxRx agents. */
int copyDataXBarLocalIDInfo(ZENTDataXBar *node, int32_t address, DataXBarIDInfo *out);

/* ---- Services --------------------------------------------------------------- */
int registerZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId, ServiceProvider *provider);
int unregisterZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId);
/* service -1 means 2. The handle (service << 24 | the provider's result as
 * a signed 16-bit number), or -1. */
int requireZENTDataXBarService(ZENTDataXBar *node, int32_t serviceId, int32_t flow);
int declineZENTDataXBarService(ZENTDataXBar *node, int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
