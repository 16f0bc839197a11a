// Web service of a data cross bar node: the web daemon, the web flows of
// accepted connections and the agents that relay each to the web server.
#include "ZENTWebService.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/RawCommunicationPath.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTDataXBarFlow.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

/* ---- Provider host ------------------------------------------------------ */

// What the provider's host points at: the server address first (the host
// is "the WebServerAddress"), then the bookkeeping of the service.
struct WebServiceHost {
    WebServerAddress address;
    ServiceProvider *ownedProvider = nullptr; // allocated by the start, freed by destroy
    ZENTDataXBar *node = nullptr;
    int32_t stopping = 0; // atomic: no new agents; lingering threads finish at once
    // Relay threads still in their bodies; a thread that stops its own
    // agent is detached, so the service's stop waits for this count.
    std::mutex threadsLock;
    std::condition_variable threadsGone;
    int liveThreads = 0;
};

WebServiceHost *hostOf(const ServiceProvider *provider)
{
    return provider == nullptr ? nullptr
                               : static_cast<WebServiceHost *>(getServiceProviderHost(provider));
}

bool stopping(WebServiceHost *host)
{
    return host != nullptr && __atomic_load_n(&host->stopping, __ATOMIC_ACQUIRE) != 0;
}

uint8_t loadFlag(const uint8_t *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void storeFlag(uint8_t *flag, uint8_t value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

// True for the one caller that saw the flag set.
bool claimFlag(uint8_t *flag)
{
    uint8_t expected = 1;
    return __atomic_compare_exchange_n(flag, &expected, 0, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// Waits (bounded by how long thread creation takes) for a flag another
// thread is about to set.
void awaitFlag(const uint8_t *flag)
{
    for (int i = 0; i < 20000 && loadFlag(flag) == 0; ++i)
        zentUSleep(500, nullptr);
}

void printLine(const char *format, int value)
{
    printf(format, value);
    fflush(stdout);
}

// The agent a relay thread serves, so that a stop can tell it is called by
// one of the agent's own threads.
thread_local WebServiceAgent *tlRelayAgent = nullptr;
// Whether the last require of this thread left an agent that relays.
thread_local int tlRequireRelaying = 0;
// Set while the web daemon serves a connection: the flow it opens waits
// for the daemon before anyone ends it.
thread_local bool tlDaemonServing = false;

/* ---- Web connections ------------------------------------------------------ */

// An accepted web connection: its flow, sub address and client path. The
// generation tells the client's path apart from a later one in the slot.
struct WebConnection {
    ZENTDataXBar *node;
    int32_t flow;
    int32_t address;
    int32_t slot;
    uint32_t generation;
    bool daemonDone; // the daemon has finished with the slot (started it or gave up)
};

std::mutex gConnectionsLock; // guards gConnections
std::vector<WebConnection> gConnections;

void addWebConnection(const WebConnection &c)
{
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    gConnections.push_back(c);
}

bool findWebConnection(ZENTDataXBar *node, int32_t flow, WebConnection *out)
{
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    for (const WebConnection &c : gConnections) {
        if (c.node == node && c.flow == flow) {
            *out = c;
            return true;
        }
    }
    return false;
}

void markWebConnectionServed(ZENTDataXBar *node, int32_t flow)
{
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    for (WebConnection &c : gConnections) {
        if (c.node == node && c.flow == flow)
            c.daemonDone = true;
    }
}

// A connection is ended only once the daemon no longer works on its slot:
// a relay may finish before the daemon has started the client's path, and
// deleting the slot under that start would hit whatever path took the slot
// next. The daemon gets there within a few calls; the bound only keeps a
// stop from hanging.
void awaitDaemonDone(ZENTDataXBar *node, int32_t flow)
{
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> guard(gConnectionsLock);
            bool pending = false;
            for (const WebConnection &c : gConnections) {
                if (c.node == node && c.flow == flow)
                    pending = !c.daemonDone;
            }
            if (!pending)
                return;
        }
        zentUSleep(1000, nullptr);
    }
}

bool takeWebConnection(ZENTDataXBar *node, int32_t flow, WebConnection *out)
{
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    for (size_t i = 0; i < gConnections.size(); ++i) {
        if (gConnections[i].node == node && gConnections[i].flow == flow) {
            *out = gConnections[i];
            gConnections.erase(gConnections.begin() + (long)i);
            return true;
        }
    }
    return false;
}

uint32_t pathGeneration(ZENTPhy *phy, int32_t slot)
{
    uint32_t g = 0;
    getCommunicationPathGeneration(phy, slot, &g);
    return g;
}

// The client's path is still the one accepted for the connection and can
// carry bytes.
bool clientPathOpen(ZENTPhy *phy, int32_t slot, uint32_t generation)
{
    if (slot < 0 || slot >= ZENT_PHY_MAX_PATHS)
        return false;
    pthread_mutex_lock(&phy->pathLock);
    CommunicationPath *path = getCommunicationPath(phy, slot);
    bool open = path != nullptr && phy->control[slot].generation == generation;
    if (open) {
        int32_t s = getCommunicationPathState(path);
        open = s == COMM_PATH_STATE_OPEN || s == COMM_PATH_STATE_TRANSFERRING;
    }
    pthread_mutex_unlock(&phy->pathLock);
    return open;
}

// Web client of the flow still connected; true for flows the daemon did
// not make (nothing to watch).
bool webClientConnected(ZENTDataXBar *node, int32_t flow)
{
    WebConnection c;
    if (node == nullptr || !findWebConnection(node, flow, &c))
        return true;
    return clientPathOpen(&node->phy, c.slot, c.generation);
}

// Gives up what the connection holds: the neighbour goes first (the
// routing agent closes a neighbour's paths by slot number, so it must not
// outlive the slot), then the client's path slot at once (waiting for the
// phy's reaping pass would let a burst of short connections use up the
// slots), then the TxRx agent, which gives the sub address back.
void endWebConnection(const WebConnection &c)
{
    ZENTDataXBar *node = c.node;
    delDataXBarNeighbor(&node->routingAgent, c.address);
    delCommunicationPathOfGeneration(&node->phy, c.slot, c.generation);
    if (locateDataXBarTxRxAgentSlot(node, node->id, c.address) >= 0)
        delDataXBarTxRxAgent(node, node->id, c.address);
}

// A sub address whose agent is gone is given back, unless the agent's end
// already did (a free ID has no record).
void releaseUnheldSubAddress(ZENTDataXBar *node, int32_t address)
{
    DataXBarIDInfo record;
    if (locateDataXBarTxRxAgentSlot(node, node->id, address) < 0 &&
        copyDataXBarLocalIDInfo(node, address, &record) == 0 && record.address == address)
        releaseDataXBarSubID(node, address);
}

// The record of a sub address no longer names a flow: a flow id is reused,
// and whoever later reads the record must not reach the next flow of it.
void forgetSubAddressFlow(ZENTDataXBar *node, int32_t address, int32_t flow)
{
    DataXBarIDInfo record;
    if (copyDataXBarLocalIDInfo(node, address, &record) != 0 || record.flow != flow)
        return;
    record.flow = -1;
    setDataXBarSubIDInfo(node, address, &record);
}

/* ---- Agents ----------------------------------------------------------------- */

bool rawPathConnected(WebServiceAgent *agent)
{
    int32_t s = getCommunicationPathState(&agent->rawPath);
    return s == COMM_PATH_STATE_OPEN || s == COMM_PATH_STATE_TRANSFERRING;
}

// A relay also ends once the service stops: an agent required just as the
// stop began is not in the stop's walk over the pool.
bool relaying(WebServiceAgent *agent, WebServiceHost *host)
{
    return loadFlag(&agent->running) == 1 && rawPathConnected(agent) && !stopping(host);
}

ZENTDataXBar *nodeOf(WebServiceAgent *agent)
{
    return static_cast<ZENTDataXBar *>(getServiceProviderApplicantHost(agent->provider));
}

int startRelayThread(WebServiceHost *host, pthread_t *thread, ZENTThreadEntry body,
                     WebServiceAgent *agent)
{
    if (host != nullptr) {
        std::lock_guard<std::mutex> guard(host->threadsLock);
        ++host->liveThreads;
    }
    int r = createZENTThread(thread, body, agent);
    if (r != 0) {
        *thread = 0;
        if (host != nullptr) {
            std::lock_guard<std::mutex> guard(host->threadsLock);
            --host->liveThreads;
            host->threadsGone.notify_all();
        }
        return -1;
    }
    return 0;
}

// The last step of a relay thread: after it the thread touches nothing.
void leaveRelayThread(WebServiceHost *host)
{
    if (host == nullptr)
        return;
    std::lock_guard<std::mutex> guard(host->threadsLock);
    --host->liveThreads;
    host->threadsGone.notify_all();
}

// The raw path's open, with the connect bounded: the daemon requires the
// service on its own thread, so a web server that swallows connection
// requests would otherwise hold every later client for the 30 s send
// time-out. The socket gets the client options (receive time-out 1 s, so
// that the out relay sees a client that went away while the server is
// silent; send time-out 30 s; linger on with 0 s).
const int kServerConnectMs = 3000;

int openWebServerPath(CommunicationPath *path, const void *)
{
    return path == nullptr ? -1 : openTCPClientPath(&path->ipInfo, nullptr, kServerConnectMs);
}

// Opens the raw path and starts both threads; the handles are stored
// before any stop looks at them (startDone).
int launchAgent(WebServiceAgent *agent)
{
    WebServiceHost *host = hostOf(agent->provider);
    int r = -1;
    storeFlag(&agent->joined, 0);
    if (openRawCommunicationPath(&agent->rawPath, nullptr) >= 0 &&
        startRelayThread(host, &agent->inThread, runWebServiceAgentIn, agent) == 0)
        r = startRelayThread(host, &agent->outThread, runWebServiceAgentOut, agent);
    if (agent->inThread == 0)
        storeFlag(&agent->joined, 1); // no thread to wait for
    storeFlag(&agent->startDone, 1);
    return r;
}

// A thread that stops its own agent waits here, before the flow closes,
// until the client has taken the answer and gone: bytes still on their way
// through the flow would be dropped by the close. Once everything has gone
// out and been acknowledged, the client's side is shut for writing, so a
// client that reads until the end of the stream sees it. Bounded (a client
// that stops reading is cut off then); the service's stop ends the wait at
// once.
const int32_t kClientLingerUs = 30000000;
const int32_t kClientPollUs = 5000;
const int kDrainedPolls = 3; // in a row: nothing is between two queues either

bool tunnelOutIdle(CommunicationDataTunnel *tunnel)
{
    if (tunnel == nullptr)
        return true;
    lockZENTCondMutexPair(&tunnel->pair1);
    bool idle = peekVQueueLength(&tunnel->queue1) < 0;
    unlockZENTCondMutexPair(&tunnel->pair1);
    return idle;
}

// Nothing for the client is left in the flow-control agent, the sub
// address's TxRx agent, the path's send tunnel or the socket.
bool clientOutboundDrained(ZENTDataXBar *node, const WebConnection &c)
{
    if (!tunnelOutIdle(&node->flowControl.tunnel))
        return false;
    DataXBarTxRxAgentArray *array = &node->txrxAgents;
    lockDataXBarTxRxAgentArray(array);
    const int slot = locateDataXBarTxRxArrayAgent(array, node->id, c.address);
    DataXBarTxRxAgent *agent = slot >= 0 ? getDataXBarTxRxArrayAgent(array, slot) : nullptr;
    bool idle = agent == nullptr || tunnelOutIdle(getDataXBarTxRxAgentDataTunnel(agent));
    unlockDataXBarTxRxAgentArray(array);
    if (!idle)
        return false;
    ZENTPhy *phy = &node->phy;
    pthread_mutex_lock(&phy->pathLock);
    CommunicationPath *path = getCommunicationPath(phy, c.slot);
    if (path != nullptr && phy->control[c.slot].generation == c.generation) {
        idle = tunnelOutIdle(path->txTunnel);
        int fd = __atomic_load_n(&path->ipInfo.socket, __ATOMIC_ACQUIRE);
        int queued = 0;
        if (idle && fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0)
            idle = queued == 0;
    }
    pthread_mutex_unlock(&phy->pathLock);
    return idle;
}

void shutClientForWriting(ZENTDataXBar *node, const WebConnection &c)
{
    ZENTPhy *phy = &node->phy;
    pthread_mutex_lock(&phy->pathLock);
    CommunicationPath *path = getCommunicationPath(phy, c.slot);
    if (path != nullptr && phy->control[c.slot].generation == c.generation) {
        int fd = __atomic_load_n(&path->ipInfo.socket, __ATOMIC_ACQUIRE);
        if (fd >= 0)
            shutdown(fd, SHUT_WR);
    }
    pthread_mutex_unlock(&phy->pathLock);
}

void awaitClientDone(WebServiceHost *host, ZENTDataXBar *node, int32_t flow)
{
    WebConnection c;
    if (node == nullptr || !findWebConnection(node, flow, &c))
        return;
    int drained = 0;
    bool shut = false;
    for (int32_t waited = 0; waited < kClientLingerUs; waited += kClientPollUs) {
        if (stopping(host) || !clientPathOpen(&node->phy, c.slot, c.generation))
            return;
        if (!shut) {
            drained = clientOutboundDrained(node, c) ? drained + 1 : 0;
            if (drained >= kDrainedPolls) {
                shutClientForWriting(node, c);
                shut = true;
            }
        }
        zentUSleep(kClientPollUs, nullptr);
    }
}

void resetAgent(WebServiceAgent *agent)
{
    agent->provider = nullptr;
    agent->flow = -1;
    agent->inThread = 0;
    agent->outThread = 0;
    storeFlag(&agent->running, 0);
    storeFlag(&agent->tunnelReady, 0);
    storeFlag(&agent->startDone, 0);
    storeFlag(&agent->joined, 0);
}

// Stopped agent's resources: the flow forgets it (uplink and service
// handle, so that no later decline names this ID once it is reused), then
// the raw path and the tunnel go.
int dismantleAgent(WebServiceAgent *agent, ZENTDataXBar *node)
{
    int r = 0;
    int32_t flow = agent->flow;
    if (node != nullptr && flow >= 0) {
        linkDataXBarFlowTerminal(node, flow, nullptr);
        setDataXBarFlowServiceHandle(&node->flowControl, flow, -1);
    }
    destroyRawCommunicationPath(&agent->rawPath);
    if (loadFlag(&agent->tunnelReady) == 1)
        r |= destroyCommunicationDataTunnel(&agent->tunnel);
    return r;
}

// Stops and releases the agent of id exactly once, however many declines
// and stops meet on it. The provider's lock makes look-up and claim one
// step against a require reusing the ID; the node's components are
// called without it.
int releaseWebServiceAgent(ServiceProvider *provider, int id)
{
    pthread_mutex_lock(&provider->lock);
    WebServiceAgent *agent = static_cast<WebServiceAgent *>(getServiceProviderAgent(provider, id));
    bool mine = agent != nullptr && agent->provider != nullptr &&
                loadFlag(&agent->releaseClaimed) == 0;
    if (mine)
        storeFlag(&agent->releaseClaimed, 1);
    pthread_mutex_unlock(&provider->lock);
    if (!mine)
        return 0;
    ZENTDataXBar *node = nodeOf(agent);
    int32_t flow = agent->flow;
    // The flow goes away with the agent: its close must not decline again.
    if (node != nullptr && flow >= 0)
        setDataXBarFlowServiceHandle(&node->flowControl, flow, -1);
    int r = stopWebServiceAgent(agent, 0);
    // Another caller may be stopping it: its joins come first.
    awaitFlag(&agent->joined);
    r |= dismantleAgent(agent, node);
    pthread_mutex_lock(&provider->lock);
    resetAgent(agent);
    removeServiceProviderAgent(provider, id);
    pthread_mutex_unlock(&provider->lock);
    return r;
}

void destroyHost(WebServiceHost *host)
{
    delete host;
}

} // namespace

extern "C" {

/* ---- The service ----------------------------------------------------------------- */

ServiceProvider *startZENTWebServiceWithAddress(const WebServerAddress *address,
                                                ServiceProvider *provider, ZENTDataXBar *node)
{
    if (address == nullptr || node == nullptr)
        return nullptr;
    // One web service per node: a second would replace the first in the
    // service array and leave it running unreachable.
    ServiceProvider *current = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    if (current != nullptr && current->require == requireWebService)
        return nullptr;
    WebServiceHost *host = new (std::nothrow) WebServiceHost();
    if (host == nullptr)
        return nullptr;
    host->address = *address;
    host->node = node;
    if (provider == nullptr) {
        provider = static_cast<ServiceProvider *>(calloc(1, sizeof(ServiceProvider)));
        if (provider == nullptr) {
            destroyHost(host);
            return nullptr;
        }
        host->ownedProvider = provider;
    }
    ServiceProviderConfig config;
    memset(&config, 0, sizeof config);
    config.serviceId = WEB_SERVICE_ID;
    config.word = WEB_SERVICE_WORD;
    snprintf(config.name, sizeof config.name, "%s", WEB_SERVICE_NAME);
    config.agentCapacity = WEB_SERVICE_AGENTS;
    config.agentSize = (int32_t)sizeof(WebServiceAgent);
    config.agentKeySize = -1;
    config.agentCompare = nullptr;
    config.host = host;
    config.applicantHost = node;
    if (initServiceProvider(provider, &config) != 0) {
        free(host->ownedProvider);
        destroyHost(host);
        return nullptr;
    }
    provider->require = requireWebService;
    provider->decline = declineWebService;
    if (registerZENTDataXBarService(node, WEB_SERVICE_ID, provider) < 0) {
        destroyServiceProvider(provider, nullptr);
        free(host->ownedProvider);
        destroyHost(host);
        return nullptr;
    }
    return provider;
}

int stopZENTWebService(ServiceProvider *provider)
{
    WebServiceHost *host = hostOf(provider);
    if (host == nullptr || provider->require != requireWebService)
        return -1;
    __atomic_store_n(&host->stopping, 1, __ATOMIC_RELEASE);
    int r = 0;
    lockZENTResourceArray(&provider->agents);
    const int size = getZENTResourceArraySize(&provider->agents);
    unlockZENTResourceArray(&provider->agents);
    // Each agent ends and goes back; a flow whose close fails meanwhile
    // ages out in the flow-control agent, which is no failure of the stop.
    for (int id = 0; id < size; ++id) {
        if (getServiceProviderAgent(provider, id) != nullptr)
            releaseWebServiceAgent(provider, id);
    }
    // Relay threads that stopped their own agents are detached: wait for
    // them to leave their bodies. They only close flows now, so this is
    // short; the bound keeps a stop from hanging on a wedged call.
    std::unique_lock<std::mutex> lock(host->threadsLock);
    if (!host->threadsGone.wait_for(lock, std::chrono::seconds(30),
                                    [host] { return host->liveThreads == 0; })) {
        LOGprintf(0, __FILE__, __LINE__, ZENTLOG_ERROR, "Web service: %d relay threads did not end\n", host->liveThreads);
        r = -1;
    }
    return r;
}

int destroyZENTWebService(ServiceProvider *provider)
{
    WebServiceHost *host = hostOf(provider);
    if (host == nullptr || provider->require != requireWebService)
        return -1;
    int r = stopZENTWebService(provider);
    ZENTDataXBar *node = host->node;
    ServiceProvider *registered =
        node != nullptr ? getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID) : nullptr;
    if (registered == provider)
        r |= unregisterZENTDataXBarService(node, WEB_SERVICE_ID) < 0 ? -1 : 0;
    r |= destroyServiceProvider(provider, nullptr);
    ServiceProvider *owned = host->ownedProvider;
    destroyHost(host);
    free(owned);
    return r;
}

int requireWebService(ServiceProvider *provider, void *request, void *tail)
{
    tlRequireRelaying = 0;
    if (provider == nullptr || request == nullptr || tail == nullptr)
        return -1;
    const DataXBarServiceRequest *req = static_cast<const DataXBarServiceRequest *>(request);
    const DataXBarServiceRequestTail *t = static_cast<const DataXBarServiceRequestTail *>(tail);
    WebServiceHost *host = hostOf(provider);
    if (req->word0 != 0 || host == nullptr || stopping(host))
        return -1;
    ZENTDataXBar *node = req->node;
    const int32_t flow = t->flowId;
    pthread_mutex_lock(&provider->lock);
    const int id = addServiceProviderAgent(provider, nullptr);
    WebServiceAgent *agent =
        id >= 0 ? static_cast<WebServiceAgent *>(getServiceProviderAgent(provider, id)) : nullptr;
    if (agent == nullptr) {
        if (id >= 0)
            removeServiceProviderAgent(provider, id);
        pthread_mutex_unlock(&provider->lock);
        return -1;
    }
    // A reused record still holds its last agent's words.
    memset(agent, 0, sizeof *agent);
    agent->id = id;
    agent->serviceId = getServiceProviderServiceID(provider);
    agent->flow = -1;
    WebServiceAgentConfig config;
    memset(&config, 0, sizeof config);
    config.provider = provider;
    config.flow = flow;
    config.server = &host->address;
    const int setup = initWebServiceAgent(agent, &config);
    if (loadFlag(&agent->tunnelReady) == 0) {
        // Registered without threads until declined.
        agent->provider = provider;
        agent->flow = flow;
        storeFlag(&agent->joined, 1);
    }
    pthread_mutex_unlock(&provider->lock);

    int relays = -1;
    if (setup == 0 && node != nullptr) {
        DataXBarFlowUplink uplink;
        uplink.uplinkId = -1;
        uplink.tunnel = &agent->tunnel;
        if (linkDataXBarFlowTerminal(node, flow, &uplink) == 0)
            relays = launchAgent(agent);
    }
    storeFlag(&agent->startDone, 1);
    tlRequireRelaying = relays == 0 ? 1 : 0;
    return id;
}

int declineWebService(ServiceProvider *provider, void *request, void *tail)
{
    if (provider == nullptr || request == nullptr || tail == nullptr)
        return -1;
    const DataXBarServiceRequest *req = static_cast<const DataXBarServiceRequest *>(request);
    const DataXBarServiceRequestTail *t = static_cast<const DataXBarServiceRequestTail *>(tail);
    if (req->word0 != 0 || t->serviceId != WEB_SERVICE_ID)
        return -1;
    releaseWebServiceAgent(provider, t->agentId);
    return t->agentId;
}

/* ---- Agents ------------------------------------------------------------------------ */

int initWebServiceAgent(WebServiceAgent *agent, const WebServiceAgentConfig *config)
{
    if (agent == nullptr || config == nullptr || config->server == nullptr)
        return -1;
    CommunicationDataTunnelParams tp;
    memset(&tp, 0, sizeof tp);
    tp.queueBytes = config->queueBytes > 0 ? config->queueBytes : WEB_AGENT_RECV_BUFFER;
    tp.queueExpandBytes = config->queueExpandBytes > 0 ? config->queueExpandBytes : tp.queueBytes / 2;
    tp.entries = config->entries > 0 ? config->entries : 32;
    tp.entryExpand = config->entryExpand > 0 ? config->entryExpand : tp.entries / 2;
    tp.mode = COMM_TUNNEL_MODE_DIR0;
    tp.blocking = COMM_TUNNEL_BLOCKING;
    tp.timeoutUs = 1000000;
    if (initCommunicationDataTunnel(&agent->tunnel, &tp) != 0)
        return -1;
    storeFlag(&agent->tunnelReady, 1);
    storeFlag(&agent->startDone, 0);
    storeFlag(&agent->joined, 1); // no relay thread yet
    storeFlag(&agent->releaseClaimed, 0);
    agent->flow = config->flow;
    agent->provider = config->provider;
    agent->inThread = 0;
    agent->outThread = 0;
    storeFlag(&agent->running, 1);
    const uint32_t ip = config->server->ip;
    const int r = setupTCPCommunicationPath(&agent->rawPath, &ip, config->server->port);
    if (r == 0)
        agent->rawPath.open = openWebServerPath;
    return r;
}

int startWebServiceAgent(WebServiceAgent *agent)
{
    if (agent == nullptr || agent->provider == nullptr)
        return -1;
    return launchAgent(agent);
}

int stopWebServiceAgent(WebServiceAgent *agent, int32_t)
{
    if (agent == nullptr || agent->provider == nullptr)
        return -1;
    if (!claimFlag(&agent->running))
        return 0;
    ServiceProvider *provider = agent->provider;
    WebServiceHost *host = hostOf(provider);
    ZENTDataXBar *node = nodeOf(agent);
    const int32_t flow = agent->flow;
    int r = 0;
    awaitFlag(&agent->startDone);
    if (loadFlag(&agent->tunnelReady) == 1)
        r |= commDataTunnelWakeFunc(&agent->tunnel);
    // Cuts a send or receive blocked on the web server short; a path
    // already closed (or never opened) needs nothing.
    if (rawPathConnected(agent) || getCommunicationPathState(&agent->rawPath) == COMM_PATH_STATE_BROKEN)
        closeRawCommunicationPath(&agent->rawPath, nullptr);
    const bool self = tlRelayAgent == agent;
    // joinZENTThread detaches the calling thread instead of joining it.
    r |= joinZENTThread(agent->inThread, nullptr);
    r |= joinZENTThread(agent->outThread, nullptr);
    storeFlag(&agent->joined, 1);
    if (self)
        awaitClientDone(host, node, flow);
    if (node == nullptr || flow < 0)
        return -1;
    if (linkDataXBarFlowTerminal(node, flow, nullptr) != 0)
        r = -1;
    // The close makes the node decline the service, which gives this agent
    // back to the pool: nothing of it is touched after.
    r |= closeDataXBarWebFlow(node, flow);
    return r;
}

int destroyWebServiceAgent(WebServiceAgent *agent)
{
    if (agent == nullptr)
        return -1;
    int r = 0;
    ZENTDataXBar *node = agent->provider != nullptr ? nodeOf(agent) : nullptr;
    if (loadFlag(&agent->running) == 1)
        r |= stopWebServiceAgent(agent, 0) < 0 ? -1 : 0;
    r |= dismantleAgent(agent, node);
    resetAgent(agent);
    return r;
}

void *runWebServiceAgentIn(void *arg)
{
    WebServiceAgent *agent = static_cast<WebServiceAgent *>(arg);
    WebServiceHost *host = hostOf(agent->provider);
    tlRelayAgent = agent;
    const int32_t flow = agent->flow;
    std::vector<unsigned char> message(WEB_AGENT_RECV_BUFFER);
    std::vector<unsigned char> payload(WEB_AGENT_RECV_BUFFER);
    while (relaying(agent, host)) {
        // Taken straight from the agent's own tunnel (the flow's uplink):
        // a wait here never holds the flow's uplink lock, and the largest
        // piece a client path delivers fits.
        CommPathTxRxArg m = {nullptr, message.data(), (int32_t)message.size()};
        int n = commDataTunnelTakeOrDrop(&agent->tunnel, 0, &m);
        if (n <= 0)
            continue;
        CommPathTxRxArg p = {nullptr, payload.data(), (int32_t)payload.size()};
        int32_t from = -1;
        int length = decodeDataXBarFlowMessage(message.data(), n, &from, nullptr, &p);
        if (length <= 0 || from != flow)
            continue;
        printLine("Web Agent receive %d bytes from Data Cross Bar \n\n", length);
        CommPathTxRxArg s = {nullptr, payload.data(), length};
        int sent = sendToRawCommunicationPath(&agent->rawPath, &s);
        if (sent > 0)
            printLine("Web Agent  send %d bytes to web server \n\n", sent);
    }
    printLine("Web Service Agent %d [ Send To Server ] Process Quits !\n", agent->id);
    if (getCommunicationPathState(&agent->rawPath) == COMM_PATH_STATE_BROKEN)
        closeRawCommunicationPath(&agent->rawPath, nullptr);
    stopWebServiceAgent(agent, 0);
    tlRelayAgent = nullptr;
    leaveRelayThread(host);
    return nullptr;
}

// Hands one piece to the flow. A full queue on the way is waited out for a
// while instead of losing a piece out of the middle of the answer.
int forwardToFlow(WebServiceAgent *agent, ZENTDataXBar *node, int32_t flow, void *bytes,
                  int32_t length)
{
    const int32_t kRetryUs = 2000;
    const int32_t kPatienceUs = 2000000;
    for (int32_t waited = 0;; waited += kRetryUs) {
        CommPathTxRxArg m = {nullptr, bytes, length};
        int r = sendToDataXBar(node, flow, 3, &m);
        if (r > 0 || waited >= kPatienceUs || loadFlag(&agent->running) != 1)
            return r;
        zentUSleep(kRetryUs, nullptr);
    }
}

void *runWebServiceAgentOut(void *arg)
{
    WebServiceAgent *agent = static_cast<WebServiceAgent *>(arg);
    WebServiceHost *host = hostOf(agent->provider);
    tlRelayAgent = agent;
    ZENTDataXBar *node = nodeOf(agent);
    const int32_t flow = agent->flow;
    // One piece is what a flow message carries with its prefix.
    std::vector<unsigned char> buffer(WEB_AGENT_RECV_BUFFER);
    while (relaying(agent, host)) {
        CommPathTxRxArg m = {nullptr, buffer.data(), WEB_AGENT_MAX_PIECE};
        int n = recvFromRawCommunicationPath(&agent->rawPath, &m);
        if (n > 0) {
            printLine("Web Agent  recv %d bytes from web server \n\n", n);
            int sent = forwardToFlow(agent, node, flow, buffer.data(), n);
            if (sent > 0)
                printLine("Web Agent  Send %d bytes to Data Cross Bar \n\n", sent);
            else
                break; // the flow no longer carries anything
        }
        // A web client that went away ends the relay too.
        if (!webClientConnected(node, flow))
            break;
    }
    printLine("Web Service Agent %d [ Recv From Server ] Process Quits !\n", agent->id);
    if (getCommunicationPathState(&agent->rawPath) == COMM_PATH_STATE_BROKEN)
        closeRawCommunicationPath(&agent->rawPath, nullptr);
    stopWebServiceAgent(agent, 0);
    tlRelayAgent = nullptr;
    leaveRelayThread(host);
    return nullptr;
}

/* ---- The web daemon -------------------------------------------------------------- */

int setupWebDaemon(ZENTPhy *phy, int32_t number, const uint32_t *address, uint16_t port)
{
    if (phy == nullptr || number < 0 || number >= ZENT_PHY_DAEMONS)
        return -1;
    CommunicationDaemon *daemon = getCommunicationDaemon(phy, number);
    if (daemon == nullptr)
        return -1;
    CommunicationPath tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.ipInfo.socket = -1;
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, 0};
    if (initTCPPath(&tmpl.ipInfo, &params) != 0 || setPathIPSource(&tmpl.ipInfo, address, port) != 0)
        return -1;
    const int slot = addCommunicationPath(phy, number, &tmpl);
    if (slot < 0)
        return -1;
    daemon->number = slot;
    snprintf(daemon->name, sizeof daemon->name, "%s", WEB_DAEMON_NAME);
    daemon->path = getCommunicationPath(phy, slot);
    daemon->threadFunc = runWebDaemon;
    daemon->threads[0] = 0;
    daemon->threads[1] = 0;
    daemon->rxTunnel = nullptr;
    daemon->anyAddress = (address == nullptr || *address == 0) ? 1 : 0;
    if (daemon->path != nullptr)
        daemon->addressCopy = daemon->path->ipInfo;
    daemon->phy = phy;
    // Running already: the phy's start leaves the daemon to startWebDaemon.
    setCommunicationDaemonRunning(daemon, 1);
    return slot;
}

int startWebDaemon(CommunicationDaemon *daemon)
{
    if (daemon == nullptr || daemon->phy == nullptr)
        return -1;
    ZENTPhy *phy = daemon->phy;
    // The phy starts, restarts and stops daemons under this lock too.
    pthread_mutex_lock(&phy->daemonOpLock);
    int r = -1;
    if (daemon->threads[0] != 0 && isCommunicationDaemonRunning(daemon)) {
        LOGprintf(0, __FILE__, __LINE__, ZENTLOG_WARNING,
                  "Communication Daemon [%s] is already running !\n", daemon->name);
    } else {
        // A thread that ended by itself is joined before the next one.
        if (daemon->threads[0] != 0)
            joinZENTThread(daemon->threads[0], nullptr);
        setCommunicationDaemonRunning(daemon, 1);
        // One handle only: the phy's stop joins every handle that is set.
        daemon->threads[1] = 0;
        r = createZENTThread(&daemon->threads[0], runWebDaemon, daemon);
        if (r != 0)
            daemon->threads[0] = 0;
    }
    pthread_mutex_unlock(&phy->daemonOpLock);
    return r;
}

} // extern "C"

namespace {

// One accepted web connection: its own path slot, its web flow, the web
// service for the flow, and the path's threads. Whatever fails leaves
// nothing behind: socket, slot, flow and sub address go again.
void serveWebConnection(ZENTPhy *phy, ZENTDataXBar *node, int fd)
{
    const int slot = addCommunicationPath(phy, -1, nullptr);
    if (slot < 0) {
        close(fd);
        return;
    }
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 1};
    CommunicationPath *path = nullptr;
    // Once the connection's own end has given the slot back, another user
    // of the phy may hold it: every later delete names this path's
    // generation.
    uint32_t generation = 0;
    if (getCommunicationPathGeneration(phy, slot, &generation) != 0 ||
        initCommunicationPath(phy, slot, &params) < 0 ||
        (path = getCommunicationPath(phy, slot)) == nullptr) {
        delCommunicationPathOfGeneration(phy, slot, generation);
        close(fd);
        return;
    }
    // No framing: the receive thread reads raw bytes and wraps them in a
    // local header without phy header.
    path->recvMsg = nullptr;
    __atomic_store_n(&path->ipInfo.socket, fd, __ATOMIC_RELEASE);
    setupPathIPInfo(&path->ipInfo, fd);
    setCommunicationPathState(path, COMM_PATH_STATE_OPEN);
    tlDaemonServing = true;
    const int flow = openDataXBarWebFlow(node, slot);
    tlDaemonServing = false;
    if (flow < 0) {
        printf("WEB Daemon: no flow for the connection in path %d\n", slot);
        fflush(stdout);
        delCommunicationPathOfGeneration(phy, slot, generation);
        return;
    }
    const int handle = requireZENTDataXBarService(node, WEB_SERVICE_ID, flow);
    const bool relays = handle >= 0 && tlRequireRelaying == 1;
    const int started = relays ? startCommunicationPath(phy, slot) : -1;
    markWebConnectionServed(node, flow);
    if (!relays || started != 0) {
        printf("WEB Daemon: web service for flow %d (path %d) not started\n", flow, slot);
        fflush(stdout);
        // The close declines the service (the agent goes back to the pool)
        // and ends the connection.
        closeDataXBarWebFlow(node, flow);
        delCommunicationPathOfGeneration(phy, slot, generation);
    }
}

// Accepts give up after a second so that a cleared running flag is seen
// even when no shutdown reaches the socket.
void setAcceptTimeout(int fd)
{
    struct timeval tv;
    tv.tv_sec = 1;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

extern "C" {

void *runWebDaemon(void *arg)
{
    CommunicationDaemon *daemon = static_cast<CommunicationDaemon *>(arg);
    if (daemon == nullptr)
        return nullptr;
    CommunicationPath *listening = getCommunicationDaemonPath(daemon);
    ZENTPhy *phy = listening != nullptr ? listening->owner : nullptr;
    if (phy == nullptr)
        phy = daemon->phy;
    ZENTDataXBar *node = phy != nullptr ? phy->node : nullptr;
    if (listening == nullptr || phy == nullptr || node == nullptr) {
        setCommunicationDaemonRunning(daemon, 0);
        return nullptr;
    }
    pthread_mutex_lock(&phy->daemonSocketLock);
    int opened = openTCPPath(&listening->ipInfo, nullptr);
    int fd = __atomic_load_n(&listening->ipInfo.socket, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&phy->daemonSocketLock);
    if (opened < 0 || fd < 0) {
        printf("Open TCP Daemon path failed ...\n");
        fflush(stdout);
        // Cleared so that the maintenance thread tries again later.
        setCommunicationDaemonRunning(daemon, 0);
        return nullptr;
    }
    setAcceptTimeout(fd);
    setCommunicationPathState(listening, COMM_PATH_STATE_OPEN);
    while (isCommunicationDaemonRunning(daemon)) {
        int client = acceptTCPPath(&listening->ipInfo);
        if (client < 0) {
            // A time-out, or a socket shut down by the stop; anything else
            // must not spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK && isCommunicationDaemonRunning(daemon))
                zentUSleep(10000, nullptr);
            continue;
        }
        serveWebConnection(phy, node, client);
    }
    pthread_mutex_lock(&phy->daemonSocketLock);
    closeTCPPath(&listening->ipInfo);
    pthread_mutex_unlock(&phy->daemonSocketLock);
    setCommunicationPathState(listening, COMM_PATH_STATE_CLOSED);
    return nullptr;
}

/* ---- Web flows ------------------------------------------------------------------- */

int openDataXBarWebFlow(ZENTDataXBar *node, int32_t path)
{
    if (node == nullptr || path < 0 || path >= ZENT_PHY_MAX_PATHS)
        return -1;
    const int32_t b = acquireDataXBarSubID(node);
    if (b < 0)
        return -1;
    DataXBarRoutingAgent *routing = &node->routingAgent;
    if (addDataXBarNeighbor(routing, b, 3, path) != 1) {
        releaseDataXBarSubID(node, b);
        return -1;
    }
    setDataXBarNeighborLife(routing, b, WEB_FLOW_NEIGHBOR_LIFE_US);
    if (addDataXBarTxRxAgent(node, node->id, b) < 0) {
        delDataXBarNeighbor(routing, b);
        releaseUnheldSubAddress(node, b);
        return -1;
    }
    const int32_t agentSlot = locateDataXBarTxRxAgentSlot(node, node->id, b);
    int32_t flow = -1;
    bool ok = linkCommunicationPathToTxRxAgent(node, b, path) == 0;
    if (ok)
        ok = (flow = addDataXBarFlow(&node->flowControl, b, -1, -1)) >= 0;
    if (ok) {
        const uint8_t off = 0, on = 1;
        setDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_HEADER, &off);
        setDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_KEEP, &on);
        updateDataXBarFlowState(&node->flowControl, flow, DATAXBAR_FLOW_STATE_ACCEPTED);
        DataXBarIDInfo record = {b & 0xFF, b, agentSlot, flow, 0};
        ok = setDataXBarSubIDInfo(node, b, &record) == 0;
    }
    if (!ok) {
        if (flow >= 0)
            delDataXBarFlow(&node->flowControl, flow);
        // Without its neighbour the agent goes (and with it the sub
        // address); when it cannot, the address is left to the agent.
        delDataXBarNeighbor(routing, b);
        delDataXBarTxRxAgent(node, node->id, b);
        releaseUnheldSubAddress(node, b);
        return -1;
    }
    WebConnection c = {node, flow, b, path, pathGeneration(&node->phy, path), !tlDaemonServing};
    addWebConnection(c);
    return flow;
}

int closeDataXBarWebFlow(ZENTDataXBar *node, int32_t flow)
{
    if (node == nullptr || flow < 0)
        return -1;
    awaitDaemonDone(node, flow);
    WebConnection c;
    const bool known = takeWebConnection(node, flow, &c);
    if (known)
        forgetSubAddressFlow(node, c.address, flow);
    const uint8_t off = 0;
    int r = setDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_KEEP, &off) < 0 ? -1 : 0;
    r |= closeDataXBarFlow(node, flow) < 0 ? -1 : 0;
    if (known)
        endWebConnection(c);
    return r;
}

} // extern "C"
