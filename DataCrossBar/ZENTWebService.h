/* Web service of a data cross bar node: the web daemon (daemon number 3)
 * accepts TCP connections of web clients; each becomes a sub address of the
 * node with a flow of raw bytes (no phy header), and requiring the node's
 * web service (service 0) for that flow starts a web service agent, two
 * threads that copy bytes between the flow and a TCP connection of their
 * own to one configured web server.
 *
 * Life of an agent: requireWebService (one per accepted connection) ->
 * relaying -> one thread ends (server closed, raw path broken, flow gone)
 * and stops the agent, which closes the flow and gives the agent back to
 * the provider's pool. Declining the service (the node does it when the
 * flow goes away) stops the agent the same way; whichever comes second
 * finds the agent released and does nothing.
 *
 * Addresses and ports are host order (see CommunicationPath.h). */
#ifndef KORA_DATAXBAR_ZENTWEBSERVICE_H
#define KORA_DATAXBAR_ZENTWEBSERVICE_H

#include <pthread.h>
#include <stdint.h>

#include "DataCrossBar/CommunicationDataTunnel.h"
#include "DataCrossBar/CommunicationPath.h"
#include "DataCrossBar/ServiceProvider.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;
struct ZENTPhy;
struct CommunicationDaemon;

#define WEB_SERVICE_ID 0
#define WEB_SERVICE_WORD 0x7FFFFFFF
#define WEB_SERVICE_NAME "WebService"
#define WEB_SERVICE_AGENTS 256
#define WEB_DAEMON_NUMBER 3
#define WEB_DAEMON_NAME "WEB Daemon Process"
/* Largest piece the out relay reads from the web server: what one flow
 * message can carry with its 16-byte prefix in a 10218-byte frame. */
#define WEB_AGENT_MAX_PIECE 10202
#define WEB_AGENT_RECV_BUFFER 10240
/* Neighbour lifetime of a web connection's sub address (8 routing passes). */
#define WEB_FLOW_NEIGHBOR_LIFE_US 16000000

typedef struct WebServerAddress {
    uint32_t ip;   /* host order */
    uint16_t port; /* host order */
} WebServerAddress;

typedef struct WebServiceAgent {
    int32_t id;        /* ID in the provider's pool */
    int32_t serviceId; /* the provider's service ID */
    int32_t flow;      /* node flow of the web client's connection; -1 none */
    CommunicationDataTunnel tunnel; /* the flow's uplink: mode 0, blocking 1, 1 s */
    CommunicationPath rawPath;      /* TCP client to the web server */
    pthread_t inThread;
    pthread_t outThread;
    uint8_t running; /* 1 while the agent relays */
    ServiceProvider *provider;
    /* Internal, atomic access: the tunnel exists; the creator has stored
     * both thread handles; whoever cleared running has joined the threads;
     * one caller has taken on giving the record back to the pool. */
    uint8_t tunnelReady;
    uint8_t startDone;
    uint8_t joined;
    uint8_t releaseClaimed;
} WebServiceAgent;

typedef struct WebServiceAgentConfig {
    ServiceProvider *provider;
    int32_t flow;
    /* Tunnel sizes; 0 or less: 10240, half of queueBytes, 32, half of entries. */
    int32_t queueBytes;
    int32_t queueExpandBytes;
    int32_t entries;
    int32_t entryExpand;
    const WebServerAddress *server;
} WebServiceAgentConfig;

/* Sets up and registers the web service (service 0) on node for the web
 * server at *address. provider NULL: one is allocated. The registered
 * provider, or NULL (nothing is left registered or allocated). */
ServiceProvider *startZENTWebServiceWithAddress(const WebServerAddress *address,
                                                ServiceProvider *provider,
                                                struct ZENTDataXBar *node);
/* Stops every agent of the web service (their threads end and their flows
 * close). 0, or -1 when a stop failed. For the node's stop, before its
 * flow-control agent stops. */
int stopZENTWebService(ServiceProvider *provider);
/* Stops every agent, unregisters the service from its node, destroys the
 * provider and frees what startZENTWebServiceWithAddress allocated (the
 * address, and the provider record when it made it). 0 / -1. */
int destroyZENTWebService(ServiceProvider *provider);

/* The provider's operations (ServiceProviderRequestFunc): request is the
 * node's DataXBarServiceRequest, tail points at its serviceId word. */
int requireWebService(ServiceProvider *provider, void *request, void *tail);
int declineWebService(ServiceProvider *provider, void *request, void *tail);

/* The raw path's set-up result, or -1. */
int initWebServiceAgent(WebServiceAgent *agent, const WebServiceAgentConfig *config);
/* Opens the raw path and starts both threads; 0 / -1. */
int startWebServiceAgent(WebServiceAgent *agent);
/* OR of the step results; 0 when the agent is not running, -1 without an
 * agent or provider. The second word is not used. */
int stopWebServiceAgent(WebServiceAgent *agent, int32_t unused);
/* OR of the stop and the tunnel's destruction. */
int destroyWebServiceAgent(WebServiceAgent *agent);
/* Thread bodies (argument: the agent); return NULL. */
void *runWebServiceAgentIn(void *agent);
void *runWebServiceAgentOut(void *agent);

/* The web daemon: a TCP server in slot = number, configured as running so
 * that the phy's start leaves it to startWebDaemon. The slot, or -1. */
int setupWebDaemon(struct ZENTPhy *phy, int32_t number, const uint32_t *address, uint16_t port);
/* Creates the daemon thread (runWebDaemon); the thread-creation result. */
int startWebDaemon(struct CommunicationDaemon *daemon);
/* Thread body (argument: the daemon); returns NULL. */
void *runWebDaemon(void *daemon);

/* Flow of an accepted web connection in phy slot path: a new sub address
 * with its neighbour, TxRx agent and flow (raw bytes, ready). The flow ID,
 * or -1 (nothing is left behind). */
int openDataXBarWebFlow(struct ZENTDataXBar *node, int32_t path);
/* Clears policy 2 and closes the flow; the sub address's record forgets
 * it. OR of the results; -1 for a negative flow. */
int closeDataXBarWebFlow(struct ZENTDataXBar *node, int32_t flow);

#ifdef __cplusplus
}
#endif

#endif
