// The comm thread: address set-up, the client interface over the variable
// store, the requests, and the reconnecting thread body.
#include "CommThread.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "EFBVar.h"

extern "C" {
uint32_t GLOBAL_COMMTHREAD_ipAddr = 0;
int32_t GLOBAL_COMMTHREAD_ipPort = COMMTHREAD_DEFAULT_PORT;
int32_t GLOBAL_COMMTHREAD_SimRef = 1;
SERHMServiceClientAgent *GLOBAL_COMMTHREAD_SEAgent = NULL;
COMMTHREADClientInit GLOBAL_COMMTHREAD_init;
SchedulerTimer *GLOBAL_COMMTHREAD_threadinit = NULL;
}

namespace {

const char *const kSource = "Firmware/HardwareEngine/CommThread";
const uint32_t kLoopback = 0x7f000001u;
const int32_t kPeriodUs = 12000;
const int32_t kRhmPhaseUs = 1000;
const int32_t kFirstWaitUs = 15000;
const int32_t kNextWaitUs = 6000;
const int32_t kRetryPauseUs = 2000000;
const int kCheckEvery = 300;
const int kDirtyCapacity = 16;
const int kDirtyGrowth = 8;

// The thread and what an orderly stop needs. Guarded by the set-up calls'
// order: set by COMMTHREAD_initCommThread before the thread starts, read
// by COMMTHREAD_stopCommThread after it was joined.
Scheduler *gScheduler = NULL;
pthread_t gThread;
uint8_t gThreadStarted = 0;
uint8_t gStopRequested = 0;
ZENTCondMutexPair gPausePair; // cuts the retry pauses short at a stop
uint8_t gPausePairMade = 0;

int32_t loadSimRef() { return __atomic_load_n(&GLOBAL_COMMTHREAD_SimRef, __ATOMIC_ACQUIRE); }
SERHMServiceClientAgent *loadAgent() { return __atomic_load_n(&GLOBAL_COMMTHREAD_SEAgent, __ATOMIC_ACQUIRE); }
bool stopRequested() { return __atomic_load_n(&gStopRequested, __ATOMIC_ACQUIRE) != 0; }

uint32_t floatBits(float f)
{
    uint32_t w;
    memcpy(&w, &f, sizeof w);
    return w;
}

float bitsFloat(uint32_t w)
{
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

void say(const char *line)
{
    puts(line);
    fflush(stdout);
}

// One decimal part of a dotted address: its digits (not validated beyond
// being digits), modulo 256; *text moves past the part and its dot.
uint32_t addressPart(const char **text)
{
    uint32_t v = 0;
    const char *p = *text;
    while (*p >= '0' && *p <= '9') {
        v = (v * 10 + uint32_t(*p - '0')) % 256;
        ++p;
    }
    while (*p != '\0' && *p != '.')
        ++p;
    if (*p == '.')
        ++p;
    *text = p;
    return v;
}

// The retry pause: 2 s, or less when a stop is asked for.
void pause(int32_t usec)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += usec / 1000000;
    deadline.tv_nsec += long(usec % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    lockZENTCondMutexPair(&gPausePair);
    while (!stopRequested()) {
        if (waitZENTCondTill(&gPausePair, &deadline) == ETIMEDOUT)
            break;
    }
    unlockZENTCondMutexPair(&gPausePair);
}

// Waits for the next firing of the thread's timer; false at a stop. With
// the timer's scheduler known, in its own wait: one wake-up per firing, by
// the thread's own clock.
bool waitForTick(Scheduler *scheduler, SchedulerTimer *timer, int32_t *last)
{
    if (scheduler != NULL) {
        while (!stopRequested()) {
            const int32_t before = *last;
            waitSchedulerTimer(scheduler, timer, last, kFirstWaitUs);
            if (*last != before)
                break;
        }
        return !stopRequested();
    }
    lockZENTCondMutexPair(&timer->pair);
    int32_t wait = kFirstWaitUs;
    while (timer->count == *last && !stopRequested()) {
        waitZENTCondForDuration(&timer->pair, wait);
        wait = kNextWaitUs;
    }
    *last = timer->count;
    unlockZENTCondMutexPair(&timer->pair);
    return !stopRequested();
}

// The request entries take the first 31 characters of a variable's name.
static_assert(EFBVAR_NAME_LEN >= SIM_NAME_BYTES - 1, "a name copy reads inside the variable's name");

SimSubscriptionEntry subscriptionOf(const EFBVariable &v)
{
    SimSubscriptionEntry e;
    memset(&e, 0, sizeof e);
    e.simTag = int32_t(v.simTag);
    e.group = 0;
    e.reserved = 0;
    memcpy(e.name, v.name, SIM_NAME_BYTES - 1); // the copy holds 31 characters and zeros
    return e;
}

SimPublicationEntry publicationOf(const EFBVariable &v)
{
    SimPublicationEntry e;
    memset(&e, 0, sizeof e);
    e.simTag = int32_t(v.simTag);
    e.group = 0;
    memcpy(e.name, v.name, SIM_NAME_BYTES - 1);
    return e;
}

SimUpdateEntry updateOf(const EFBVariable &v)
{
    SimUpdateEntry e;
    memset(&e, 0, sizeof e);
    e.subId = v.simId;
    e.scale = 0;
    e.value.f = v.value;
    return e;
}

// A variable copy, zeroed first. The store's copy gives no result to go
// by, so the index is checked against the table here: an index that names
// no variable sends nothing.
bool copyRx(int index, EFBVariable *v)
{
    memset(v, 0, sizeof *v);
    if (index < 0 || index >= EFBVAR_GetRxSize())
        return false;
    EFBVAR_CopyRxVar(index, v);
    return true;
}

bool copyTx(int index, EFBVariable *v)
{
    memset(v, 0, sizeof *v);
    if (index < 0 || index >= EFBVAR_GetTxSize())
        return false;
    EFBVAR_CopyTxVar(index, v);
    return true;
}

// One request of one entry.
template <typename Entry, typename Send>
int sendOne(const Entry &entry, Send send)
{
    ZENTArray a;
    if (initZENTArray(&a, 1, 1, sizeof(Entry)) != 0)
        return -1;
    int r = -1;
    if (a.add(&a, -1, &entry) == 0)
        r = send(&a);
    deleteZENTArray(&a);
    return r;
}

// A variable table as the bulk requests walk it.
struct Table {
    int (*lock)(void);
    int (*unlock)(void);
    int (*size)(void);
    bool (*copy)(int index, EFBVariable *v);
};

const Table kRxTable = {EFBVAR_lockRxForRead, EFBVAR_unlockRxFromRead, EFBVAR_GetRxSize, copyRx};
const Table kTxTable = {EFBVAR_lockTxForRead, EFBVAR_unlockTxFromRead, EFBVAR_GetTxSize, copyTx};

// One request of one entry per variable of the table, in index order, built
// under the table's read lock (the copies take it again, which the
// reader/writer lock allows). line, when given, is printed per variable
// with its name and the reference. 0 for an empty table, -1 when the array
// cannot be made, else the request's result.
template <typename Entry, typename Make, typename Send>
int sendAll(const Table &table, const char *line, Make make, Send send)
{
    table.lock();
    const int n = table.size();
    if (n <= 0) {
        table.unlock();
        return 0;
    }
    ZENTArray a;
    if (initZENTArray(&a, n, 0, sizeof(Entry)) != 0) {
        table.unlock();
        return -1;
    }
    const int32_t simRef = loadSimRef();
    for (int i = 0; i < n; ++i) {
        EFBVariable v;
        if (!table.copy(i, &v))
            continue;
        if (line)
            printf(line, v.name, (unsigned)simRef);
        const Entry e = make(v);
        a.add(&a, -1, &e);
    }
    table.unlock();
    if (line)
        fflush(stdout);
    const int r = send(simRef, &a);
    deleteZENTArray(&a);
    return r;
}

// The dirty pass: every Tx variable marked dirty goes into one update.
void sendDirtyTx(SERHMServiceClientAgent *agent)
{
    ZENTArray entries;
    bool made = false;
    const int n = EFBVAR_GetTxSize();
    for (int i = 0; i < n; ++i) {
        if (EFBVAR_IsTxDirty(i) != 1)
            continue;
        EFBVariable v;
        if (!copyTx(i, &v))
            continue;
        // The array is made only once something is dirty: a pass at rest
        // allocates nothing.
        if (!made) {
            if (initZENTArray(&entries, kDirtyCapacity, kDirtyGrowth, sizeof(SimUpdateEntry)) != 0)
                return;
            made = true;
        }
        const SimUpdateEntry e = updateOf(v);
        entries.add(&entries, -1, &e);
    }
    if (!made)
        return;
    if (getVArraySize(&entries) > 0)
        rhmcliUpdateSimulator(agent, loadSimRef(), -1, &entries);
    deleteZENTArray(&entries);
}

} // namespace

extern "C" {

// ---- Set-up ----------------------------------------------------------------------------

int COMMTHREAD_setIP(const char *text)
{
    if (text == NULL)
        return -1;
    printf("COMMTHREAD: Set IP %s\n", text);
    const char *p = text;
    uint32_t a = addressPart(&p);
    uint32_t b = addressPart(&p);
    uint32_t c = addressPart(&p);
    uint32_t d = addressPart(&p);
    const uint32_t addr = (a << 24) + (b << 16) + (c << 8) + d;
    __atomic_store_n(&GLOBAL_COMMTHREAD_ipAddr, addr, __ATOMIC_RELEASE);
    printf("COMMTHREAD: IP Address = %s %x\n", text, addr);
    fflush(stdout);
    return 0;
}

int COMMTHREAD_setSimID(int32_t simRef)
{
    __atomic_store_n(&GLOBAL_COMMTHREAD_SimRef, simRef, __ATOMIC_RELEASE);
    return 0;
}

// The engine's daemon record: node ID at byte 0 (the engine's key in its
// upper half), IPv4 address at byte 12, port at byte 20. The key is read
// from the word rather than from bytes 2 and 3, so the reading holds on a
// host of either byte order.
int COMMTHREAD_findSimulationEngine(struct CoreServiceRouter *router, const char *name)
{
    if (router == NULL || name == NULL)
        return -1;
    CSRouterEngineRecord record;
    memset(&record, 0, sizeof(record));
    const int32_t answer = csrtGetSimulationEngineByName(router, name, &record);
    if (answer == CSRT_NOT_FOUND)
        return 0;
    const uint32_t addr = record.info.address;
    const int32_t port = static_cast<int32_t>(record.info.port & 0xFFFFu);
    const int32_t simRef = static_cast<int16_t>(static_cast<uint32_t>(record.info.nodeId) >> 16);
    __atomic_store_n(&GLOBAL_COMMTHREAD_ipAddr, addr, __ATOMIC_RELEASE);
    __atomic_store_n(&GLOBAL_COMMTHREAD_ipPort, port, __ATOMIC_RELEASE);
    __atomic_store_n(&GLOBAL_COMMTHREAD_SimRef, simRef, __ATOMIC_RELEASE);
    printf("CommThread: Found Simulation Engine %s (%X) [%u.%u.%u.%u]:%d\n", name, static_cast<unsigned>(answer),
           (addr >> 24) & 0xFFu, (addr >> 16) & 0xFFu, (addr >> 8) & 0xFFu, addr & 0xFFu, port);
    fflush(stdout);
    return 1;
}

int COMMTHREAD_processCommandLine(int argc, char **argv)
{
    const char *address = "127.0.0.1";
    int32_t reference = 1;
    if (argc >= 3 && argv != NULL) {
        int i = 1;
        while (i < argc) {
            const char *arg = argv[i];
            const bool hasValue = i + 1 < argc && argv[i + 1] != NULL;
            if (arg != NULL && hasValue && strcmp(arg, "-i") == 0) {
                address = argv[i + 1];
                i += 2;
            } else if (arg != NULL && hasValue && strcmp(arg, "-simid") == 0) {
                reference = int32_t(strtol(argv[i + 1], NULL, 10));
                i += 2;
            } else {
                i += 1;
            }
        }
    }
    COMMTHREAD_setIP(address);
    COMMTHREAD_setSimID(reference);
    return 0;
}

int COMMTHREAD_initCommThread(Scheduler *scheduler)
{
    say("COMMTHREAD: InitCommThread");
    SchedulerTimer *rhm = addTimer(scheduler, -1, "RHM Client", 0, kPeriodUs, kRhmPhaseUs);
    if (rhm == NULL) {
        say("COMMTHREAD: Error Initializing timer");
        exit(-1);
    }
    GLOBAL_COMMTHREAD_init.timer = rhm;
    SchedulerTimer *own = addTimer(scheduler, -1, "Comm Thread", 0, kPeriodUs, 0);
    if (own == NULL) {
        say("COMMTHREAD: Error Initializing timer");
        exit(-1);
    }
    GLOBAL_COMMTHREAD_threadinit = own;
    gScheduler = scheduler;
    // The interface and the agent exist before the thread that uses them
    // starts.
    GLOBAL_COMMTHREAD_init.client.getValues = COMMTHREAD_getCommClientValues;
    GLOBAL_COMMTHREAD_init.client.setValues = COMMTHREAD_setCommClientValues;
    GLOBAL_COMMTHREAD_init.client.variableId = COMMTHREAD_getCommClientVariableID;
    GLOBAL_COMMTHREAD_init.client.integerFlag = NULL;
    GLOBAL_COMMTHREAD_init.client.setSubscriptionId = COMMTHREAD_setCommClientVariableSubscriptionID;
    GLOBAL_COMMTHREAD_init.client.setPublicationId = COMMTHREAD_setCommClientVariablePublicationID;
    SERHMServiceClientAgent *agent = createSERHMServiceClientAgent();
    if (agent == NULL) {
        say("ERROR: Error creating SERHMServiceClientAgent");
        exit(-1);
    }
    __atomic_store_n(&GLOBAL_COMMTHREAD_SEAgent, agent, __ATOMIC_RELEASE);
    if (!gPausePairMade) {
        initZENTCondMutexPair(&gPausePair);
        gPausePairMade = 1;
    }
    __atomic_store_n(&gStopRequested, 0, __ATOMIC_RELEASE);
    if (createZENTThread(&gThread, COMMTHREAD_runCommThread, &GLOBAL_COMMTHREAD_threadinit) != 0) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_ERROR, "The comm thread could not be started\n");
        exit(-1);
    }
    gThreadStarted = 1;
    return 0;
}

int COMMTHREAD_stopCommThread(void)
{
    if (!gThreadStarted)
        return 0;
    lockZENTCondMutexPair(&gPausePair);
    __atomic_store_n(&gStopRequested, 1, __ATOMIC_RELEASE);
    broadcastZENTCondMutex(&gPausePair);
    unlockZENTCondMutexPair(&gPausePair);
    joinZENTThread(gThread, NULL);
    gThreadStarted = 0;
    SERHMServiceClientAgent *agent = __atomic_exchange_n(&GLOBAL_COMMTHREAD_SEAgent, (SERHMServiceClientAgent *)NULL,
                                                         __ATOMIC_ACQ_REL);
    if (agent != NULL) {
        stopSERHMServiceClientAgent(agent);
        discardSERHMServiceClientAgent(agent);
    }
    if (gScheduler != NULL) {
        delTimer(gScheduler, "Comm Thread");
        delTimer(gScheduler, "RHM Client");
    }
    gScheduler = NULL;
    GLOBAL_COMMTHREAD_threadinit = NULL;
    memset(&GLOBAL_COMMTHREAD_init, 0, sizeof GLOBAL_COMMTHREAD_init);
    return 0;
}

// ---- Requests --------------------------------------------------------------------------

int COMMTHREAD_subscribeParameter(int rxIndex)
{
    EFBVariable v;
    int r = -1;
    if (copyRx(rxIndex, &v))
        r = sendOne(subscriptionOf(v),
                    [](ZENTArray *a) { return rhmcliSubscribeSimulator(loadAgent(), loadSimRef(), a); });
    if (r == -1)
        say("ERROR: Error subscribing to parameters");
    return r;
}

int COMMTHREAD_subscribeAllParameters(void)
{
    const int r = sendAll<SimSubscriptionEntry>(
        kRxTable, "COMMTHREAD: Subscribe %s SimRef %X\n", subscriptionOf,
        [](int32_t simRef, ZENTArray *a) { return rhmcliSubscribeSimulator(loadAgent(), simRef, a); });
    if (r == -1)
        say("ERROR: Error subscribing to parameters");
    return r;
}

int COMMTHREAD_publishParameter(int txIndex)
{
    EFBVariable v;
    if (!copyTx(txIndex, &v))
        return -1;
    return sendOne(publicationOf(v),
                   [](ZENTArray *a) { return rhmcliPublishSimulator(loadAgent(), loadSimRef(), a); });
}

int COMMTHREAD_publishAllParameters(void)
{
    const int r = sendAll<SimPublicationEntry>(
        kTxTable, "COMMTHREAD: Publish %s SimRef %X\n", publicationOf,
        [](int32_t simRef, ZENTArray *a) { return rhmcliPublishSimulator(loadAgent(), simRef, a); });
    if (r == -1)
        say("ERROR: Error publishing to parameters");
    return r;
}

int COMMTHREAD_updateParameter(int txIndex)
{
    EFBVariable v;
    if (!copyTx(txIndex, &v))
        return -1;
    return sendOne(updateOf(v),
                   [](ZENTArray *a) { return rhmcliUpdateSimulator(loadAgent(), loadSimRef(), -1, a); });
}

int COMMTHREAD_updateAllParameters(void)
{
    return sendAll<SimUpdateEntry>(kTxTable, nullptr, updateOf, [](int32_t simRef, ZENTArray *a) {
        return rhmcliUpdateSimulator(loadAgent(), simRef, -1, a);
    });
}

int COMMTHREAD_connectionActive(void)
{
    return isSERHMServiceClientAgentActive(loadAgent());
}

// ---- Client interface -----------------------------------------------------------------------

int COMMTHREAD_getCommClientValues(RHMClientInterface *, int count, const int32_t *ids, uint32_t *values)
{
    if (ids == NULL || values == NULL)
        return 0;
    for (int i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        float f;
        if (id >= 0 && id < COMMTHREAD_TX_ID_BASE) {
            if (EFBVAR_GetRxValue(id, &f) == 1)
                values[i] = floatBits(f);
        } else if (id >= COMMTHREAD_TX_ID_BASE && id < COMMTHREAD_ID_LIMIT) {
            if (EFBVAR_GetTxValue(id - COMMTHREAD_TX_ID_BASE, &f) == 0)
                values[i] = floatBits(f);
        }
    }
    return 0;
}

int COMMTHREAD_setCommClientValues(RHMClientInterface *, int count, const int32_t *ids, const uint32_t *values)
{
    if (ids == NULL || values == NULL)
        return 0;
    for (int i = 0; i < count; ++i)
        if (ids[i] >= 0 && ids[i] < COMMTHREAD_TX_ID_BASE)
            EFBVAR_SetRxValue(ids[i], bitsFloat(values[i]));
    return 0;
}

int COMMTHREAD_getCommClientVariableID(RHMClientInterface *, const char *name, int32_t *id)
{
    if (name == NULL)
        return -1;
    int index = EFBVAR_FindRxByName(name);
    int32_t found;
    if (index >= 0) {
        found = index;
    } else {
        index = EFBVAR_FindTxByName(name);
        if (index < 0)
            return -1;
        found = COMMTHREAD_TX_ID_BASE + index;
    }
    if (id != NULL)
        *id = found;
    return 1;
}

int COMMTHREAD_setCommClientVariableSubscriptionID(RHMClientInterface *, const char *, int32_t id, int32_t subId)
{
    if (id < 0 || id >= COMMTHREAD_TX_ID_BASE)
        return -1;
    EFBVAR_SetSubID(id, subId);
    return 0;
}

int COMMTHREAD_setCommClientVariablePublicationID(RHMClientInterface *, const char *, int32_t id, int32_t subId)
{
    if (id < COMMTHREAD_TX_ID_BASE || id >= COMMTHREAD_ID_LIMIT)
        return -1;
    EFBVAR_SetPubID(id - COMMTHREAD_TX_ID_BASE, subId);
    return 0;
}

// ---- Thread -------------------------------------------------------------------------------

void *COMMTHREAD_runCommThread(void *arg)
{
    SchedulerTimer *timer = arg != NULL ? *static_cast<SchedulerTimer **>(arg) : NULL;
    SERHMServiceClientAgent *agent = loadAgent();
    if (timer == NULL || agent == NULL)
        return NULL;
    const uint32_t ip = __atomic_load_n(&GLOBAL_COMMTHREAD_ipAddr, __ATOMIC_ACQUIRE);
    const int32_t simRef = loadSimRef();
    SERHMServiceClientAgentConfig config;
    memset(&config, 0, sizeof config);
    config.client = &GLOBAL_COMMTHREAD_init.client;
    config.address = ip != 0 ? ip : kLoopback;
    config.port = uint32_t(GLOBAL_COMMTHREAD_ipPort) & 0xFFFFu;
    config.simRef = simRef;
    config.simKey = int32_t(uint32_t(simRef) << 16);
    config.timer = GLOBAL_COMMTHREAD_init.timer;
    __atomic_store_n(&GLOBAL_COMMTHREAD_SimRef, config.simKey, __ATOMIC_RELEASE);

    int initialised = -1, started = -1;
    int32_t passes = 0;
    int subscribedFirst = 0, reportFailure = 1;
    int32_t last = 0;
    {
        lockZENTCondMutexPair(&timer->pair);
        last = timer->count;
        unlockZENTCondMutexPair(&timer->pair);
    }
    Scheduler *scheduler = getTimerScheduler(timer);
    while (waitForTick(scheduler, timer, &last)) {
        if (initialised == -1) {
            if (initSERHMServiceClientAgent(agent, &config) == -1) {
                if (reportFailure == 1) {
                    say("ERROR: Cannot connect to CoreService. Trying...");
                    reportFailure = 0;
                }
            } else {
                initialised = 0;
                say("Successful connection to CoreService");
            }
        }
        if (initialised != -1 && started == -1) {
            if (startSERHMServiceClientAgent(agent) == -1) {
                say("ERROR: Error starting SERHMServiceClientAgent");
                initialised = -1;
            } else {
                started = 0;
                say("GOOD: Success starting SERHMServiceClientAgent");
                COMMTHREAD_subscribeAllParameters();
                COMMTHREAD_publishAllParameters();
            }
        }
        passes = passes == INT32_MAX ? 0 : passes + 1;
        if (passes % kCheckEvery == 0 && isSERHMServiceClientAgentActive(agent) != 1) {
            started = -1;
            say("COMMTHREAD: Connection is NOT active ");
            pause(kRetryPauseUs);
            initialised = -1;
            continue;
        }
        if (initialised == -1) {
            pause(kRetryPauseUs);
            continue;
        }
        if (!subscribedFirst) {
            COMMTHREAD_subscribeParameter(0);
            subscribedFirst = 1;
        }
        sendDirtyTx(agent);
    }
    return NULL;
}

} // extern "C"
