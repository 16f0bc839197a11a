// Service client agent: link, protocol tree, data controller and threads.
#include "SERHMServiceClientAgent.h"

#include <cstdlib>
#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "DataCrossBar/PhyHeader.h"
#include "SimProtocolAgent.h"

namespace {

// Runs one client link to a simulation engine, from building its parts to tearing them down.
// Received frames pass from the path through the tunnel and recv into the protocol tree, whose
// actions hand the decoded message to the data controller; the controller's own messages return
// through send into the same tunnel. A second thread runs the controller's two passes at timer
// firings and sends pending updates between them. The running flag decides ownership of a
// teardown: whoever swaps it from 1 to 0 performs it. Init comes before start, and again after a
// stop, a lost link or a failed start, because each of these destroys the parts.
const char *const kSource = "Firmware/FirmwareClientEngine/SERHMServiceClientAgent";
const char *const kResetSource = "Firmware/FirmwareClientEngine/ZENTSERHMServiceClientAgentLight";
// Logged in place of __LINE__ together with kResetSource, so the position shown in the reset
// warning stays the same when code moves.
constexpr int kResetLine = 458;
constexpr int32_t kDefaultTunnelBytes = 10240;
constexpr int32_t kDefaultTunnelMessages = 32;
// One second. The limit lets a blocking receive come back on an idle link, after which the
// incoming loop tests running and the path state again.
constexpr int32_t kTunnelTimeoutUs = 1000000;
constexpr int kMaxSendMode = 5;

// The acquire load pairs with the release store below: a thread that sees a flag set also sees the
// writes made before it was stored.
uint8_t loadFlag(const uint8_t *f) { return __atomic_load_n(f, __ATOMIC_ACQUIRE); }
void storeFlag(uint8_t *f, uint8_t v) { __atomic_store_n(f, v, __ATOMIC_RELEASE); }
// Returns the previous value, so of several callers clearing the same flag just one gets 1. Joins
// and teardowns pick their single owner this way.
uint8_t exchangeFlag(uint8_t *f, uint8_t v) { return __atomic_exchange_n(f, v, __ATOMIC_ACQ_REL); }

bool isRunning(SERHMServiceClientAgent *a) { return loadFlag(&a->running) == 1; }

// Holds lifeLock for reading until the scope ends, so an early return cannot leave it locked.
// Copying is deleted because a copy would unlock a second time.
class ReadHold {
public:
    explicit ReadHold(SERHMServiceClientAgent *a) : a_(a) { lockForRead(&a_->lifeLock); }
    ~ReadHold() { unlockFromRead(&a_->lifeLock); }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

private:
    SERHMServiceClientAgent *a_;
};

// The exclusive counterpart of ReadHold. Init and the teardowns build or destroy parts under it,
// so no request forwarded under a ReadHold is inside the controller meanwhile.
class WriteHold {
public:
    explicit WriteHold(SERHMServiceClientAgent *a) : a_(a) { lockForWrite(&a_->lifeLock); }
    ~WriteHold() { unlockFromWrite(&a_->lifeLock); }
    WriteHold(const WriteHold &) = delete;
    WriteHold &operator=(const WriteHold &) = delete;

private:
    SERHMServiceClientAgent *a_;
};

// Reads a big-endian word whatever the host's byte order: 00 00 01 02 gives 258. The casts come
// before the shifts because a byte promoted to int could be shifted into the sign bit.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Joins a started thread once; a thread never joins itself here.
int joinThread(SERHMServiceClientAgent *a, int which)
{
    // Clearing the flag claims the join. A second caller, or a slot whose thread was never
    // started, finds 0 and returns success without touching the handle.
    if (exchangeFlag(&a->joinable[which], 0) == 0)
        return 0;
    pthread_t t = a->threads[which];
    if (pthread_equal(t, pthread_self())) {
        // The claim is handed back, so that another thread can still join this one later.
        storeFlag(&a->joinable[which], 1);
        return 0;
    }
    a->threads[which] = 0;
    return joinZENTThread(t, nullptr);
}

// An incoming thread that tore the agent down after a loss is joined by
// the user's next lifecycle call; this waits for that teardown to end.
void reapIncoming(SERHMServiceClientAgent *a)
{
    // While running is still 1 the incoming thread is in its receive loop, and a join would block
    // until the link ended.
    if (!isRunning(a))
        joinThread(a, SERHM_THREAD_INCOMING);
}

int controllerSend(void *owner, int direction, int mode, ProtocolMsgTxRxArg *msg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(owner);
    // The slot is read at each call because a teardown sets it to null; from then on the
    // controller gets -1 for its messages.
    return a && a->send ? a->send(a, direction, mode, msg) : -1;
}

// What init built, and therefore what a teardown takes down.
enum Built : unsigned { kPath = 1, kTunnel = 2, kRoot = 4, kController = 8 };

// One bit per part lets init undo a partial build: after a failure in the protocol tree, built is
// 1 | 2 = 3 and just the path and the tunnel go. Results are ORed, so one failure does not keep
// the remaining parts from being destroyed.
int destroyBuilt(SERHMServiceClientAgent *a, unsigned built)
{
    int r = 0;
    if (built & kPath)
        r |= destroyRawCommunicationPath(&a->path);
    if (built & kTunnel)
        r |= destroyCommunicationDataTunnel(&a->tunnel);
    if (built & kRoot)
        r |= destroyZENTProtocolAgent(&a->root);
    if (built & kController)
        r |= destroyRHMClientDataController(&a->controller);
    return r;
}

// The destroy half of stop; the caller holds the write lock and no thread
// of the agent but possibly the calling one is alive.
int destroyParts(SERHMServiceClientAgent *a, bool keepIncomingHandle)
{
    int r = 0;
    // A repeated call finds 0 here and destroys no part twice; it still resets the function slots
    // and the handles.
    if (a->initialised == 1) {
        a->initialised = 0;
        r = destroyBuilt(a, kPath | kTunnel | kRoot | kController);
    }
    a->incomingFunc = nullptr;
    a->secondFunc = nullptr;
    a->dataUpdates = nullptr;
    for (int i = 0; i < SERHM_THREADS; ++i) {
        // The incoming slot is skipped without asking its flag. Start sets joinable after creating
        // the thread, so a thread that tears down at once may still read 0 there, and clearing the
        // handle would leave nothing to join.
        if (keepIncomingHandle && i == SERHM_THREAD_INCOMING)
            continue;
        if (loadFlag(&a->joinable[i]) == 0)
            a->threads[i] = 0;
    }
    storeFlag(&a->running, 0);
    a->send = nullptr;
    a->recv = nullptr;
    return r;
}

// Stops the link and the threads of a run the caller has ended (running
// already cleared by it), then tears down. From the incoming thread the
// incoming handle stays for the user to join.
int windUp(SERHMServiceClientAgent *a, bool fromIncoming, bool drain)
{
    int r = 0;
    // The data thread goes first: its passes hand messages to the tunnel, so draining before it
    // has ended could miss late ones.
    r |= joinThread(a, SERHM_THREAD_DATA);
    if (drain && a->initialised == 1)
        drainRawCommunicationPath(&a->path, SERHM_DRAIN_TIMEOUT_US);
    if (getCommunicationPathState(&a->path) != COMM_PATH_STATE_CLOSED)
        closeRawCommunicationPath(&a->path, nullptr);
    stopRawCommunicationPath(&a->path);
    // The incoming thread may be blocked in a receive on the tunnel. The wake ends that wait and
    // leaves the mark that tunnelWoken checks, so the join below can finish.
    if (a->tunnel.wakeFunc)
        a->tunnel.wakeFunc(&a->tunnel);
    if (!fromIncoming)
        r |= joinThread(a, SERHM_THREAD_INCOMING);
    r |= joinThread(a, SERHM_THREAD_SECOND);
    r |= joinThread(a, SERHM_THREAD_THIRD);
    // Taken after the joins. A joined thread that itself needs lifeLock, for instance in a client
    // callback that issues a request, could otherwise never end.
    WriteHold hold(a);
    return destroyParts(a, fromIncoming) | (r != 0 ? -1 : 0);
}

// The passes take ticks of 0 and up. The timer's 32-bit count turns
// negative after 2^31 firings (about 298 days at 12 ms); its low 31 bits
// go on from 0 instead, so the passes keep running; at that turn each
// group's due tick comes once out of step.
int32_t passTick(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) & 0x7FFFFFFFu); }

// The mark is written under the pair by the tunnel's wake.
bool tunnelWoken(CommunicationDataTunnel *t)
{
    lockZENTCondMutexPair(&t->pair0);
    const bool woken = checkZENTCondMutexPair(&t->pair0) == COMM_TUNNEL_WOKEN_MARK;
    unlockZENTCondMutexPair(&t->pair0);
    return woken;
}

void clearActions(ZENTProtocolAgent *sim, int id)
{
    ZENTProtocolAgent *sub = getProtocolAgentSubProtocol(sim, id);
    if (sub)
        resetProtocolAgentCommandAction(sub, nullptr);
}

} // namespace

extern "C" {

// Subscribe and publish have no action because this side sends them; the update and the two
// replies are what it receives. The count 5 is repeated in the setProtocolAgentCommandAction call,
// so both must change together.
const ProtocolCommandActionEntry rhmclientservice_sim_data_cmd_act[5] = {
    {SIM_DATA_CMD_SUBSCRIBE, nullptr},
    {SIM_DATA_CMD_PUBLISH, nullptr},
    {SIM_DATA_CMD_UPDATE, actSERHMServiceClientAgentUpdateSimulator},
    {SIM_DATA_CMD_SUBSCRIBE_REPLY, actSERHMServiceClientAgentSubscribeSimulatorReply},
    {SIM_DATA_CMD_PUBLISH_REPLY, actSERHMServiceClientAgentPublishSimulatorReply},
};

// ---- Tree and lookups ---------------------------------------------------------------

int initSERHMServiceClientProtocolAgent(ZENTProtocolAgent *root, SERHMServiceClientAgent *agent)
{
    if (!root || !agent)
        return -1;
    ZENTProtocolAgentConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.id = SERHM_ROOT_PROTOCOL_ID;
    cfg.subProtocolCapacity = 6;
    cfg.commandCapacity = 0;
    // The actions cast their owner argument straight back to SERHMServiceClientAgent, so the agent
    // itself has to be the owner throughout the tree.
    cfg.owner = agent;
    cfg.convertHeaders = 1;
    if (initZENTProtocolAgent(root, &cfg) != 0) {
        destroyZENTProtocolAgent(root);
        return -1;
    }
    ZENTProtocolAgent scratch;
    if (initZENTSimProtocolAgent(&scratch, agent) != 0) {
        destroyZENTProtocolAgent(root);
        return -1;
    }
    // Scratch is destroyed here just when the add fails. After a success the root holds the copy,
    // and the later failure paths destroy the root alone.
    if (addZENTProtocolAgentSubProtocol(root, &scratch) != 0) {
        destroyZENTSimProtocolAgent(&scratch);
        destroyZENTProtocolAgent(root);
        return -1;
    }
    // The stored copy is the live one: only the data sub-protocol acts.
    ZENTProtocolAgent *sim = getProtocolAgentSubProtocol(root, SIM_PROTOCOL_ID);
    ZENTProtocolAgent *data = sim ? getProtocolAgentSubProtocol(sim, SIM_DATA_PROTOCOL_ID) : nullptr;
    if (!data) {
        destroyZENTProtocolAgent(root);
        return -1;
    }
    clearActions(sim, SIM_CTRL_PROTOCOL_ID);
    clearActions(sim, 3);
    resetProtocolAgentCommandAction(data, nullptr);
    if (setProtocolAgentCommandAction(data, 5, rhmclientservice_sim_data_cmd_act) != 0) {
        destroyZENTProtocolAgent(root);
        return -1;
    }
    return 0;
}

// The result points into the agent's own tree and is good until the next teardown or init.
ZENTProtocolAgent *getSERHMServiceClientAgentSimProtocolAgent(SERHMServiceClientAgent *agent)
{
    return agent ? getProtocolAgentSubProtocol(&agent->root, SIM_PROTOCOL_ID) : nullptr;
}

ZENTProtocolAgent *getSERHMServiceClientAgentFweProtocolAgent(SERHMServiceClientAgent *agent)
{
    return agent ? getProtocolAgentSubProtocol(&agent->root, SERHM_FWE_PROTOCOL_ID) : nullptr;
}

RHMClientDataController *getSERHMServiceClientAgentSDC(SERHMServiceClientAgent *agent)
{
    // The controller is embedded in the agent, so a non-null result does not show that init has
    // run.
    return agent ? &agent->controller : nullptr;
}

// ---- Lifecycle --------------------------------------------------------------------------

SERHMServiceClientAgent *createSERHMServiceClientAgent(void)
{
    // The lifecycle functions rely on the zeroed memory: running, initialised and the joinable
    // flags must read 0 before the first init. The lock is created here and not in init, because
    // init itself takes it.
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(std::calloc(1, sizeof *a));
    if (!a)
        return nullptr;
    if (initDataLock(&a->lifeLock) != 0) {
        std::free(a);
        return nullptr;
    }
    return a;
}

int initSERHMServiceClientAgent(SERHMServiceClientAgent *a, const SERHMServiceClientAgentConfig *config)
{
    if (!a || !config || !config->client)
        return -1;
    if (isRunning(a))
        return -1;
    // Must come before the write lock. An incoming thread still ending a lost run needs that lock
    // in windUp, and joining it with the lock held would block both for ever.
    reapIncoming(a);
    WriteHold hold(a);
    // A second init rebuilds: what the first one built goes first.
    destroyParts(a, false);
    a->lost = 0;
    a->client = config->client;

    const uint32_t ip = config->address;
    // The low 16 bits of the port are used, so 65537 would become port 1.
    if (setupTCPCommunicationPath(&a->path, &ip, static_cast<uint16_t>(config->port & 0xFFFFu)) != 0) {
        destroyRawCommunicationPath(&a->path);
        return -1;
    }
    if (openRawCommunicationPath(&a->path, nullptr) < 0) {
        destroyRawCommunicationPath(&a->path);
        return -1;
    }
    unsigned built = kPath;

    CommunicationDataTunnelParams tp;
    // Sizes of 0 or below select defaults, and a growth of 0 or below selects half the size. With
    // all four at 0 the tunnel gets 10240 bytes growing by 5120 and 32 entries growing by 16.
    tp.queueBytes = config->tunnelBytes > 0 ? config->tunnelBytes : kDefaultTunnelBytes;
    tp.queueExpandBytes = config->tunnelByteGrowth > 0 ? config->tunnelByteGrowth : tp.queueBytes / 2;
    tp.entries = config->tunnelMessages > 0 ? config->tunnelMessages : kDefaultTunnelMessages;
    tp.entryExpand = config->tunnelMessageGrowth > 0 ? config->tunnelMessageGrowth : tp.entries / 2;
    tp.mode = COMM_TUNNEL_MODE_BOTH;
    tp.blocking = COMM_TUNNEL_BLOCKING;
    tp.timeoutUs = kTunnelTimeoutUs;
    if (initCommunicationDataTunnel(&a->tunnel, &tp) != 0) {
        destroyBuilt(a, built);
        return -1;
    }
    built |= kTunnel;
    const RawPathLink link = {&a->tunnel, &a->tunnel, 0};
    if (linkRawCommunicationPath(&a->path, &link) != 0) {
        destroyBuilt(a, built);
        return -1;
    }
    if (initSERHMServiceClientProtocolAgent(&a->root, a) != 0) {
        destroyBuilt(a, built);
        return -1;
    }
    built |= kRoot;

    // The controller sends through the agent's send function.
    a->send = sendToRHMServiceClientAgent;
    SchedulerTimer *timer = config->timer;
    const RHMClientDataControllerConfig cc = {config->simRef,
                                              config->simKey,
                                              timer ? timer->period : 0,
                                              timer,
                                              config->client,
                                              0,
                                              a,
                                              controllerSend,
                                              getSERHMServiceClientAgentSimProtocolAgent(a)};
    // A failed controller init has already destroyed what it built, so kController joins the mask
    // only after success.
    if (initRHMClientDataController(&a->controller, &cc) != 0) {
        a->send = nullptr;
        destroyBuilt(a, built);
        return -1;
    }
    built |= kController;

    // The reset variable is the first incoming entry: sub ID 0.
    int32_t group = 0;
    const float one = 1.0f;
    uint32_t oneBits;
    // Values cross the interface as 32-bit words, so the float is copied bit for bit: 1.0f becomes
    // 0x3F800000. A plain conversion would store the integer 1.
    std::memcpy(&oneBits, &one, sizeof oneBits);
    const int32_t scale = 1;
    const RHMClientDataDescriptor reset = {nullptr, "HW_RESET", &group, nullptr, &oneBits, &scale};
    const int id = addRHMClientDataControllerDataPublication(&a->controller, &reset);
    // Sub IDs follow the order of adding, so a fresh controller gives 0. A higher ID means another
    // entry came first, and -1 that the add failed; in both cases the whole build is undone.
    if (id != 0) {
        if (id > 0) {
            LOGprintf(0, kResetSource, kResetLine, ZENTLOG_WARNING,
                      "PANIC !!! Reset variable is not the first subscription for SDC %p\n",
                      static_cast<void *>(&a->controller));
            delRHMClientDataControllerDataPublication(&a->controller, id);
        }
        a->send = nullptr;
        destroyBuilt(a, built);
        return -1;
    }

    a->incomingFunc = processRHMServiceClientAgentIncomingInfo;
    // Null makes start skip the second thread, unless the slot is filled between init and start.
    a->secondFunc = nullptr;
    a->dataUpdates = seSERHMServiceClientAgentDataUpdates;
    a->recv = recvFromRHMServiceClientAgent;
    for (int i = 0; i < SERHM_THREADS; ++i)
        a->threads[i] = 0;
    storeFlag(&a->running, 0);
    a->initialised = 1;
    return 0;
}

int startSERHMServiceClientAgent(SERHMServiceClientAgent *a)
{
    if (!a)
        return -1;
    if (isRunning(a))
        return 0;
    reapIncoming(a);
    {
        // The lock covers this check alone. It must be free again before a failed start reaches
        // windUp, which takes it for writing.
        ReadHold hold(a);
        if (a->initialised != 1)
            return -1;
    }
    // Set before any thread exists, because the data and incoming threads test it first and would
    // return at once on 0.
    storeFlag(&a->running, 1);
    // The incoming thread comes last: a link already gone makes it tear
    // down at once, and its teardown joins only threads it can see.
    int r = 0;
    if (startRawCommunicationPath(&a->path) != 0) {
        r = -1;
    } else {
        if (a->secondFunc) {
            if (createZENTThread(&a->threads[SERHM_THREAD_SECOND], a->secondFunc, a) != 0)
                r = -1;
            else
                storeFlag(&a->joinable[SERHM_THREAD_SECOND], 1);
        }
        if (r == 0) {
            if (createZENTThread(&a->threads[SERHM_THREAD_DATA], runRHMServiceClientAgentDataController, a) != 0)
                r = -1;
            else
                storeFlag(&a->joinable[SERHM_THREAD_DATA], 1);
        }
        if (r == 0) {
            if (createZENTThread(&a->threads[SERHM_THREAD_INCOMING], a->incomingFunc, a) != 0)
                r = -1;
            else
                storeFlag(&a->joinable[SERHM_THREAD_INCOMING], 1);
        }
    }
    if (r != 0) {
        // A failed start leaves nothing running and nothing built: the user
        // initialises again.
        if (exchangeFlag(&a->running, 0) == 1)
            windUp(a, false, false);
        return -1;
    }
    return 0;
}

int isSERHMServiceClientAgentActive(SERHMServiceClientAgent *a)
{
    if (!a)
        return 0;
    ReadHold hold(a);
    // A snapshot: stop and a lost link clear running without this lock, so a 1 may be out of date
    // as soon as it is returned.
    return a->initialised == 1 && isRunning(a) && a->send && a->recv ? 1 : 0;
}

int stopSERHMServiceClientAgent(SERHMServiceClientAgent *a)
{
    if (!a)
        return -1;
    // Losing the swap means the agent was not running or another thread has taken over the
    // teardown. The call still joins an incoming thread that ended by itself.
    if (exchangeFlag(&a->running, 0) != 1) {
        reapIncoming(a);
        return 0;
    }
    return windUp(a, false, true);
}

int destroySERHMServiceClientAgent(SERHMServiceClientAgent *a)
{
    if (!a)
        return -1;
    // Tearing down under live threads would free what they use.
    if (isRunning(a))
        return -1;
    reapIncoming(a);
    WriteHold hold(a);
    // Stop, a lost link and a failed start have already torn down, so work remains here just for
    // an agent that was initialised and not started.
    if (a->initialised != 1)
        return 0;
    return destroyParts(a, false);
}

int discardSERHMServiceClientAgent(SERHMServiceClientAgent *a)
{
    if (!a || isRunning(a))
        return -1;
    reapIncoming(a);
    {
        // The inner scope releases the lock before it is destroyed and its memory freed. No other
        // call on the agent may be in progress or follow.
        WriteHold hold(a);
        destroyParts(a, false);
    }
    destroyDataLock(&a->lifeLock);
    std::free(a);
    return 0;
}

// ---- Requests ------------------------------------------------------------------------------

#define SERHM_FORWARD(call)                         \
    do {                                            \
        if (!agent)                                 \
            return -1;                              \
        ReadHold hold(agent);                       \
        if (agent->initialised != 1)                \
            return -1;                              \
        return call;                                \
    } while (0)

int rhmcliSubscribeSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *entries)
{
    // The macro returns from this function: -1 for a null or uninitialised agent, otherwise the
    // controller's result. The call is evaluated while the read lock is held, so a teardown waits
    // until the request has ended.
    SERHM_FORWARD(rhmclictrlSubscribeSimulator(&agent->controller, simKey, entries));
}

int rhmcliPublishSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *entries)
{
    SERHM_FORWARD(rhmclictrlPublishSimulator(&agent->controller, simKey, entries));
}

int rhmcliUnsubscribeSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *subIds)
{
    SERHM_FORWARD(rhmclictrlUnsubscribeSimulator(&agent->controller, simKey, subIds));
}

int rhmcliUnpublishSimulator(SERHMServiceClientAgent *agent, int32_t simKey, ZENTArray *subIds)
{
    SERHM_FORWARD(rhmclictrlUnpublishSimulator(&agent->controller, simKey, subIds));
}

int rhmcliUpdateSimulator(SERHMServiceClientAgent *agent, int32_t simKey, int32_t marker, ZENTArray *entries)
{
    SERHM_FORWARD(rhmclictrlUpdateSimulator(&agent->controller, simKey, marker, entries));
}

// ---- Transport -------------------------------------------------------------------------------

int sendToRHMServiceClientAgent(SERHMServiceClientAgent *a, int direction, int mode, ProtocolMsgTxRxArg *msg)
{
    // The cast also refuses negative modes: -1 turns into 4294967295, far above 5.
    if (!a || direction != 1 || static_cast<unsigned>(mode) > kMaxSendMode)
        return -1;
    if (!msg || !msg->data || msg->length <= 0 || msg->length > SIM_MSG_BUFFER_BYTES)
        return -1;
    if (!a->tunnel.recvFunc)
        return -1;
    // Nothing in msg tells the real size of its buffer, so the caller must supply
    // RHMCLIENT_FRAME_BUFFER_BYTES even for a short message.
    const int n = msgAttachPhyHeader(msg->data, RHMCLIENT_FRAME_BUFFER_BYTES, msg->length, mode);
    if (n < 0)
        return -1;
    msg->length = n;
    CommPathTxRxArg frame = {nullptr, msg->data, n};
    // The tunnel's operations are named from its own side: what the agent sends, the tunnel
    // receives. Taking a frame out checks sendFunc for the same reason.
    return a->tunnel.recvFunc(&a->tunnel, 1, &frame);
}

int recvFromRHMServiceClientAgent(SERHMServiceClientAgent *a, int direction, int *mode, ProtocolMsgTxRxArg *msg)
{
    if (!a || direction != 0 || !msg || !msg->data || msg->length <= 0)
        return -1;
    if (!a->tunnel.sendFunc)
        return -1;
    CommPathTxRxArg frame = {nullptr, msg->data, msg->length};
    // A frame too large for the buffer is dropped (and logged) instead of
    // staying first in line.
    const int n = commDataTunnelTakeOrDrop(&a->tunnel, 0, &frame);
    if (n <= 0)
        return -1;
    const uint8_t *b = static_cast<const uint8_t *>(msg->data);
    // The size test comes first, so the header words at offsets 4 and 8 are examined just for a
    // frame long enough to hold a header.
    if (n < PHY_HEADER_LENGTH || be32(b + 4) != PHY_HEADER_LENGTH || be32(b + 8) != PHY_CLASS_DATA) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Frame of %d bytes that is no data frame dropped\n", n);
        return -1;
    }
    int32_t type = -1;
    const int len = msgDetachPhyHeader(msg->data, msg->length, n, &type);
    if (len < 0)
        return -1;
    // A type still at -1 after detaching counts as byte-order mode 0, while other negative values
    // are dropped below.
    if (type == -1)
        type = 0;
    if (type < 0 || type > ZENT_BYTE_ORDER_MAX) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Frame in byte-order mode %d dropped\n", (int)type);
        return -1;
    }
    // On entry the length was the buffer's capacity; from here it is the length of the message
    // without its header.
    msg->length = len;
    if (mode)
        *mode = type;
    return len;
}

// ---- Actions ----------------------------------------------------------------------------------

static int afterAction(SERHMServiceClientAgent *a, int r, ProtocolMsgTxRxArg *msg)
{
    // A result of 0 or more doubles as the byte-order mode of the reply: with r = 2 and bytes left
    // in msg, they go out in mode 2. The controller's actions leave msg empty, so they cause no
    // send here.
    if (r >= 0 && msg->length > 0 && a->send)
        r = a->send(a, 1, r, msg);
    msg->length = 0;
    return r;
}

// Runs on the incoming thread without lifeLock. The controller cannot vanish under it, because
// windUp joins this thread before destroying the parts or is itself running on it.
int actSERHMServiceClientAgentUpdateSimulator(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(owner);
    if (!a || !msg)
        return -1;
    return afterAction(a, actRHMClientDataControllerUpdateSimulator(command, &a->controller, msg), msg);
}

int actSERHMServiceClientAgentSubscribeSimulatorReply(ZENTProtocolCommand *command, void *owner,
                                                      ProtocolMsgTxRxArg *msg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(owner);
    if (!a || !msg)
        return -1;
    return afterAction(a, actRHMClientDataControllerSubscribeSimulatorReply(command, &a->controller, msg), msg);
}

int actSERHMServiceClientAgentPublishSimulatorReply(ZENTProtocolCommand *command, void *owner,
                                                    ProtocolMsgTxRxArg *msg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(owner);
    if (!a || !msg)
        return -1;
    return afterAction(a, actRHMClientDataControllerPublishSimulatorReply(command, &a->controller, msg), msg);
}

// ---- Threads ------------------------------------------------------------------------------------

void *processRHMServiceClientAgentIncomingInfo(void *arg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(arg);
    if (!a || !a->client)
        return nullptr;
    uint8_t buffer[SERHM_RECEIVE_BUFFER_BYTES];
    for (;;) {
        if (!isRunning(a))
            break;
        const int32_t state = getCommunicationPathState(&a->path);
        if (state != COMM_PATH_STATE_OPEN && state != COMM_PATH_STATE_TRANSFERRING)
            break;
        // Cleared for each frame, so a short message is not followed by bytes of a longer earlier
        // one.
        std::memset(buffer, 0, sizeof buffer);
        ProtocolMsgTxRxArg msg = {0, buffer, static_cast<int32_t>(sizeof buffer)};
        int mode = 0;
        const int n = a->recv ? a->recv(a, 0, &mode, &msg) : -1;
        if (n > 0) {
            ProtocolMsgTxRxArg in;
            CommPathTxRxArg arg2 = {nullptr, msg.data, msg.length};
            commPathArgToMsgTxRxArg(&arg2, &in);
            // The actions run inside this call, so the buffer can be reused on the next turn.
            translateProtocolAgent(&a->root, &in, mode);
        } else if (tunnelWoken(&a->tunnel)) {
            // Woken for good: the path ended or the agent stops. Nothing
            // more will come; never spin on an empty tunnel.
            break;
        }
    }
    if (getCommunicationPathState(&a->path) == COMM_PATH_STATE_BROKEN)
        closeRawCommunicationPath(&a->path, nullptr);
    // Running still set: the link was lost rather than stopped.
    if (exchangeFlag(&a->running, 0) == 1) {
        // The teardown leaves this flag alone and the next init clears it, so until then it tells
        // a lost link from a stop.
        storeFlag(&a->lost, 1);
        windUp(a, true, false);
    }
    return nullptr;
}

void *runRHMServiceClientAgentDataController(void *arg)
{
    SERHMServiceClientAgent *a = static_cast<SERHMServiceClientAgent *>(arg);
    if (!a || !a->client || !a->controller.timer || !isRunning(a))
        return nullptr;
    SchedulerTimer *timer = a->controller.timer;
    const int32_t period = timer->period > 0 ? timer->period : 12000;
    // For a period of 12000 the first wait is 15000 and later ones 6000. The extra quarter lets a
    // punctual firing arrive within the first wait; the shorter waits then recheck running. A
    // period of 1 would halve to 0, hence the minimum of 1.
    const int32_t firstWait = period + period / 4;
    const int32_t nextWait = period / 2 > 0 ? period / 2 : 1;
    int32_t last = 0;
    // In the scheduler's own wait the thread wakes once per firing, by its
    // own clock, and ends the tick itself: no scheduler thread wakes it.
    Scheduler *scheduler = getTimerScheduler(timer);
    while (isRunning(a)) {
        int32_t count;
        if (scheduler) {
            const int32_t before = last;
            count = waitSchedulerTimer(scheduler, timer, &last, firstWait);
            if (!isRunning(a))
                break;
            // An unchanged count means the wait ended without a firing, so no pass runs and
            // running is tested again.
            if (count == before)
                continue;
        } else {
            lockZENTCondMutexPair(&timer->pair);
            // Checked under the pair before waiting, so a firing during the previous passes is not
            // missed. Several firings merge: with last at 10 and the count at 13, one pass runs
            // with tick 13.
            if (timer->count == last) {
                waitZENTCondForDuration(&timer->pair, firstWait);
                while (isRunning(a) && timer->count == last)
                    waitZENTCondForDuration(&timer->pair, nextWait);
            }
            count = timer->count;
            unlockZENTCondMutexPair(&timer->pair);
            last = count;
            if (!isRunning(a))
                break;
        }
        // A count of -2147483648 becomes tick 0, and -1 becomes 2147483647.
        const int32_t tick = passTick(count);
        processRHMClientDataControllerSESubscription(&a->controller, tick);
        // Sends what the pending array holds at this point. That array belongs to this thread
        // alone, so the call must stay here between the passes.
        if (a->dataUpdates)
            a->dataUpdates(a, &a->controller);
        processRHMClientDataControllerSEPublication(&a->controller, tick);
    }
    return nullptr;
}

int seSERHMServiceClientAgentDataUpdates(SERHMServiceClientAgent *a, RHMClientDataController *controller)
{
    if (!a || !controller)
        return -1;
    // The data thread ignores this result, so a failed send does not end its loop.
    return sendRHMClientDataControllerPendingUpdates(controller);
}

} // extern "C"
