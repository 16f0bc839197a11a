// Core data general service (light): self-claims and list advertisements
// over the data cross bar's multicast flow, the local and remote lists of
// the six kinds, the neighbour table and its ageing.
#include "CoreDataManager/CoreDataGeneralServiceLgt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTDataXBarFlow.h"

namespace {

// Keeps a service's own items and those of other services in two sets of six lists and exchanges
// them over a multicast flow. One thread takes messages from the tunnel and passes them to the
// protocol agent, whose actions fill the neighbour table and the remote lists. A second thread
// advertises the local lists and ages neighbours and remote records. Local records are filed under
// the cross-bar id and service key, remote ones under the sender's masked key twice. A service is
// initialised, then started; stop joins both threads before it closes the flows and remakes the
// tunnel.
const char *const kSource = "CoreDataManager/ZENTCoreDataGeneralServiceLgt";
const char *const kBaseSource = "CoreDataManager/ZENTCoreDataGeneralServiceBase";
const uint32_t kMask = CDGS_REFERENCE_KEY_MASK;
// The ageing thread looks at its deadlines this often, so stop is prompt.
const int32_t kTickUs = 100000;

// Local capacities and remote capacities of the kinds, in kind order.
const int32_t kLocalCapacity[CS_KIND_COUNT] = {8, 16, 8, 8, 4, 8};
// Starting sizes, not limits. Both tables are indexed by kind, so a new kind needs an entry at the
// same place in each and in cdgs_adinfo_proc.
const int32_t kRemoteCapacity[CS_KIND_COUNT] = {64, 128, 64, 8, 32, 64};

// Reduces a reference or a service key to the bits that name the owning service. Two values belong
// to the same service when their results are equal. The masking is done unsigned, so the sign bit
// is treated as an ordinary bit.
inline int32_t keyOf(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) & kMask); }

// Compares without subtracting, since a - b can overflow: INT32_MIN against 1 gives 0 - 1 = -1
// here, the right order.
inline int cmp32(int32_t a, int32_t b) { return (a > b) - (a < b); }

// Copies a text field of `size` bytes: at most size - 1 bytes up to the
// first NUL, the rest cleared, so the copy always ends in a NUL.
void copyText(char *dst, const char *src, size_t size)
{
    // For "abc" in a field of 8 bytes, n is 3 and the other 5 bytes are cleared. The size must be
    // at least 1, as size - 1 would wrap around at 0. The source need not end in a NUL within the
    // field, because strnlen stops at the bound.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

int64_t nowUs()
{
    // The monotonic clock does not jump when the system time is set, so deadlines computed from it
    // neither fire early nor stall.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool isRunning(const CoreDataGeneralServiceLgt *s)
{
    // Pairs with the release stores in start and stop, as the flag is read by the service's
    // threads without a lock.
    return __atomic_load_n(&s->running, __ATOMIC_ACQUIRE) != 0;
}

// Offset of the reference in an advertisement record of the kind.
int adReferenceOffset(int kind) { return kind == CS_KIND_SCENARIO ? 4 : 0; }

// Advertisement records lie one after another in a byte buffer, so a word in them may be
// unaligned.
int32_t loadWord(const void *p)
{
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Goes through the pointer because setCoreServiceNeighborLock can put a caller's mutex in the
// place of the service's own.
void lockNeighbors(CoreDataGeneralServiceLgt *s) { pthread_mutex_lock(s->neighborLock); }
void unlockNeighbors(CoreDataGeneralServiceLgt *s) { pthread_mutex_unlock(s->neighborLock); }

bool kindOk(int kind) { return kind >= 0 && kind < CS_KIND_COUNT; }

void emptyDaemon(CDGSDaemonService *d, int type)
{
    (void)type;
    // The type doubles as the mark that a slot is free: the setters accept a slot only while it is
    // not configured. A flow of -1 keeps sendOn from using it.
    d->type = CDGS_DAEMON_NOT_CONFIGURED;
    d->state = CDGS_DAEMON_NOT_CONFIGURED;
    d->flow = -1;
    d->flowId = -1;
    d->address = 0;
    d->further = 0;
    d->port = 0;
}

// Lets message generators read daemon records, name and lists through plain function pointers,
// with the service passed as void *. The lambdas capture nothing, so they convert to function
// pointers and the table can be a constant.
const CoreServiceAdvertiseSource kAdvertiseSource = {
    [](void *service, void *buffer, int *size) {
        return getCoreServiceDaemonInfo(static_cast<CoreDataGeneralServiceLgt *>(service), buffer, size);
    },
    [](void *service) { return getCDGSName(static_cast<CoreDataGeneralServiceLgt *>(service)); },
    [](void *service, int kind, void *buffer, int size) {
        return getCoreServiceListInfo(static_cast<CoreDataGeneralServiceLgt *>(service), kind, buffer, size);
    },
};

} // namespace

/* ---- Per-kind record functions --------------------------------------- */

extern "C" int sortCDGSListKey(const void *key, const void *element)
{
    const int32_t *a = static_cast<const int32_t *>(key);
    const int32_t *b = static_cast<const int32_t *>(element);
    int32_t wa[3], wb[3];
    // Starts at the second word: the ttl is left out of the comparison, so ageing a record never
    // changes its place. What is compared is key1, then key2, then the reference, copied out to
    // avoid unaligned reads.
    memcpy(wa, a + 1, sizeof(wa));
    memcpy(wb, b + 1, sizeof(wb));
    for (int i = 0; i < 3; ++i)
        if (wa[i] != wb[i])
            return cmp32(wa[i], wb[i]);
    return 0;
}

extern "C" int sortCDGSNeighborKey(const void *key, const void *element)
{
    // Only the cross-bar id and the service key count, so a neighbour zeroed except for these two
    // words is enough to search with.
    const CDGSNeighbor *a = static_cast<const CDGSNeighbor *>(key);
    const CDGSNeighbor *b = static_cast<const CDGSNeighbor *>(element);
    if (a->xbarId != b->xbarId)
        return cmp32(a->xbarId, b->xbarId);
    return cmp32(a->serviceKey, b->serviceKey);
}

// Every kind keeps {ttl, key1, key2, reference} first, so one set of key
// functions serves all six.
extern "C" int cdgsInfoKey(CSInformationList *list, void *keyRecord, int step)
{
    if (!list || !keyRecord)
        return -1;
    // Records of one source share key1 and key2 and differ in the reference. For a source filed
    // under (5, 5), the first step gives (5, 5, 0) and the second (5, 6, 0), so a record (5, 5,
    // 17) lies between them. The third step takes key2 back to 5 but leaves the reference at 0.
    int32_t w[4];
    memcpy(w, keyRecord, sizeof(w));
    switch (step) {
    case CS_INFO_KEY_FIRST: w[3] = 0; break;
    case CS_INFO_KEY_AFTER: w[2] += 1; w[3] = 0; break;
    case CS_INFO_KEY_RESTORE: w[2] -= 1; w[3] = 0; break;
    default: return -1;
    }
    memcpy(keyRecord, w, sizeof(w));
    return 0;
}

extern "C" int cdgsInfoCheckKey(CSInformationList *, const void *keyRecord, const void *entry)
{
    if (!keyRecord || !entry)
        return 0;
    // Compares key1 and key2 only and leaves the reference out, so one key record stands for a
    // whole source.
    const int32_t *k = static_cast<const int32_t *>(keyRecord);
    const int32_t *e = static_cast<const int32_t *>(entry);
    return loadWord(k + 1) == loadWord(e + 1) && loadWord(k + 2) == loadWord(e + 2) ? 1 : 0;
}

extern "C" int patientInfoToAdInfo(CSInformationList *, void *ad, const void *record)
{
    if (!ad || !record)
        return -1;
    const CDGSPatientInfo *r = static_cast<const CDGSPatientInfo *>(record);
    CSPatientAdInfo *a = static_cast<CSPatientAdInfo *>(ad);
    // The ttl and the key words stay behind: they have meaning only inside a list, and the
    // receiver works out its own from the reference.
    a->reference = r->reference;
    copyText(a->name, r->name, sizeof(a->name));
    return 0;
}

extern "C" int AdInfoToPatientInfo(CSInformationList *, void *record, const void *ad)
{
    if (!ad || !record)
        return -1;
    CDGSPatientInfo *r = static_cast<CDGSPatientInfo *>(record);
    const CSPatientAdInfo *a = static_cast<const CSPatientAdInfo *>(ad);
    r->reference = a->reference;
    // Both key words get the masked reference, which is how remote records are filed.
    // refreshRemote, keyRecord callers and the neighbour reset build their keys the same way, so a
    // change here must be made there too. The ttl is not set, as the list does that.
    r->key1 = r->key2 = keyOf(a->reference);
    copyText(r->name, a->name, sizeof(r->name));
    return 0;
}

extern "C" int patientProfileInfoToAdInfo(CSInformationList *, void *ad, const void *record)
{
    if (!ad || !record)
        return -1;
    // Serves scenario files as well, through their row in cdgs_adinfo_proc, so the two record
    // types must keep the same layout.
    const CDGSPatientProfileInfo *r = static_cast<const CDGSPatientProfileInfo *>(record);
    CSPatientProfileAdInfo *a = static_cast<CSPatientProfileAdInfo *>(ad);
    a->reference = r->reference;
    copyText(a->name, r->name, sizeof(a->name));
    copyText(a->path, r->path, sizeof(a->path));
    return 0;
}

extern "C" int AdInfoToPatientProfileInfo(CSInformationList *, void *record, const void *ad)
{
    if (!ad || !record)
        return -1;
    // Scenario file records are filled by this function too. Name and path are copied separately,
    // each cut to its own field and ended with a NUL.
    CDGSPatientProfileInfo *r = static_cast<CDGSPatientProfileInfo *>(record);
    const CSPatientProfileAdInfo *a = static_cast<const CSPatientProfileAdInfo *>(ad);
    r->reference = a->reference;
    r->key1 = r->key2 = keyOf(a->reference);
    copyText(r->name, a->name, sizeof(r->name));
    copyText(r->path, a->path, sizeof(r->path));
    return 0;
}

extern "C" int simulatorInfoToAdInfo(CSInformationList *, void *ad, const void *record)
{
    if (!ad || !record)
        return -1;
    const CDGSSimulatorInfo *r = static_cast<const CDGSSimulatorInfo *>(record);
    CSSimulatorAdInfo *a = static_cast<CSSimulatorAdInfo *>(ad);
    // The two extra words are passed through unchanged in both directions.
    a->reference = r->reference;
    a->word1 = r->word1;
    a->word2 = r->word2;
    copyText(a->name, r->name, sizeof(a->name));
    return 0;
}

extern "C" int AdInfoToSimulatorInfo(CSInformationList *, void *record, const void *ad)
{
    if (!ad || !record)
        return -1;
    CDGSSimulatorInfo *r = static_cast<CDGSSimulatorInfo *>(record);
    const CSSimulatorAdInfo *a = static_cast<const CSSimulatorAdInfo *>(ad);
    // Writes every field that a simulator advertisement carries; the ttl word is left for the list
    // to set.
    r->reference = a->reference;
    r->key1 = r->key2 = keyOf(a->reference);
    r->word1 = a->word1;
    r->word2 = a->word2;
    copyText(r->name, a->name, sizeof(r->name));
    return 0;
}

extern "C" int serviceInfoToAdInfo(CSInformationList *, void *ad, const void *record)
{
    if (!ad || !record)
        return -1;
    const CDGSServiceInfo *r = static_cast<const CDGSServiceInfo *>(record);
    CSServiceAdInfo *a = static_cast<CSServiceAdInfo *>(ad);
    a->reference = r->reference;
    // Has no counterpart in the record; the receiving converter does not read it.
    a->reserved = -1;
    copyText(a->text, r->text, sizeof(a->text));
    return 0;
}

extern "C" int AdInfoToServiceInfo(CSInformationList *, void *record, const void *ad)
{
    if (!ad || !record)
        return -1;
    // Takes the reference and the text only, and derives the key words from the reference like the
    // other converters.
    CDGSServiceInfo *r = static_cast<CDGSServiceInfo *>(record);
    const CSServiceAdInfo *a = static_cast<const CSServiceAdInfo *>(ad);
    r->reference = a->reference;
    r->key1 = r->key2 = keyOf(a->reference);
    copyText(r->text, a->text, sizeof(r->text));
    return 0;
}

extern "C" int scenarioInfoToAdInfo(CSInformationList *, void *ad, const void *record)
{
    if (!ad || !record)
        return -1;
    const CDGSScenarioInfo *r = static_cast<const CDGSScenarioInfo *>(record);
    CSScenarioAdInfo *a = static_cast<CSScenarioAdInfo *>(ad);
    // Two references travel here: that of the patient and that of the scenario itself. The second
    // one decides who owns the record, which is why adReferenceOffset returns 4 for this kind and
    // 0 for the others.
    a->patientReference = r->patientReference;
    a->reference = r->reference;
    a->word2 = r->word2;
    a->word3 = r->word3;
    copyText(a->name, r->name, sizeof(a->name));
    return 0;
}

extern "C" int AdInfoToScenarioInfo(CSInformationList *, void *record, const void *ad)
{
    if (!ad || !record)
        return -1;
    CDGSScenarioInfo *r = static_cast<CDGSScenarioInfo *>(record);
    const CSScenarioAdInfo *a = static_cast<const CSScenarioAdInfo *>(ad);
    r->patientReference = a->patientReference;
    r->reference = a->reference;
    // The keys come from the scenario's own reference, not from the patient's, so a scenario is
    // filed under the service that advertises it even if the patient belongs to another.
    r->key1 = r->key2 = keyOf(a->reference);
    r->word2 = a->word2;
    r->word3 = a->word3;
    copyText(r->name, a->name, sizeof(r->name));
    return 0;
}

// One row for each kind, in kind order, since it is indexed by kind throughout. A row joins record
// and advertisement sizes, converters, key functions and the message generator. The scenario file
// row borrows the patient profile converters, while the sort and key functions are the same in all
// rows.
extern "C" const CDGSAdInfoProc cdgs_adinfo_proc[CS_KIND_COUNT] = {
    {sizeof(CDGSPatientInfo), sizeof(CSPatientAdInfo), CDGS_INITIAL_TTL, 8, 64, sortCDGSListKey,
     patientInfoToAdInfo, AdInfoToPatientInfo, cdgsInfoKey, cdgsInfoCheckKey, m_g_cdgs_patientlist},
    {sizeof(CDGSPatientProfileInfo), sizeof(CSPatientProfileAdInfo), CDGS_INITIAL_TTL, 16, 128, sortCDGSListKey,
     patientProfileInfoToAdInfo, AdInfoToPatientProfileInfo, cdgsInfoKey, cdgsInfoCheckKey,
     m_g_cdgs_patientprofilelist},
    {sizeof(CDGSScenarioFileInfo), sizeof(CSScenarioFileAdInfo), CDGS_INITIAL_TTL, 8, 64, sortCDGSListKey,
     patientProfileInfoToAdInfo, AdInfoToPatientProfileInfo, cdgsInfoKey, cdgsInfoCheckKey,
     m_g_cdgs_scenariofilelist},
    {sizeof(CDGSSimulatorInfo), sizeof(CSSimulatorAdInfo), CDGS_INITIAL_TTL, 8, 8, sortCDGSListKey,
     simulatorInfoToAdInfo, AdInfoToSimulatorInfo, cdgsInfoKey, cdgsInfoCheckKey, m_g_cdgs_simulatorlist},
    {sizeof(CDGSServiceInfo), sizeof(CSServiceAdInfo), CDGS_INITIAL_TTL, 4, 32, sortCDGSListKey,
     serviceInfoToAdInfo, AdInfoToServiceInfo, cdgsInfoKey, cdgsInfoCheckKey, m_g_cdgs_servicelist},
    {sizeof(CDGSScenarioInfo), sizeof(CSScenarioAdInfo), CDGS_INITIAL_TTL, 8, 64, sortCDGSListKey,
     scenarioInfoToAdInfo, AdInfoToScenarioInfo, cdgsInfoKey, cdgsInfoCheckKey, m_g_cdgs_scenariolist},
};

/* ---- Lifecycle -------------------------------------------------------- */

namespace {

int initList(CSInformationList *list, pthread_mutex_t *lock, int kind, int capacity, int bound)
{
    const CDGSAdInfoProc &p = cdgs_adinfo_proc[kind];
    CSInformationListConfig c;
    // Zeroing leaves the event callback null, so these lists tell nobody of their changes and
    // removeExpired can close gaps in one pass.
    memset(&c, 0, sizeof(c));
    c.capacity = capacity;
    c.recordSize = p.recordSize;
    c.advertisementSize = p.advertisementSize;
    c.initialTtl = p.initialTtl;
    c.toAdvertisement = p.toAdvertisement;
    c.fromAdvertisement = p.fromAdvertisement;
    c.key = p.key;
    c.checkKey = p.checkKey;
    c.sort = p.sort;
    // 0 for the local lists, which may grow freely; the remote lists get a bound because other
    // services decide what goes into them.
    c.maxEntries = bound;
    // The mutex is made first and destroyed again if the list fails, so a failed call leaves
    // nothing behind and the caller need not count this list.
    if (initZENTRecursiveMutex(lock) != 0)
        return -1;
    if (initCSInformationList(list, &c) != 0) {
        destroyZENTMutex(lock);
        return -1;
    }
    setCSInformationListLock(list, lock);
    return 0;
}

// Undoes init from the step `built` reached (lists counted one by one).
void teardown(CoreDataGeneralServiceLgt *s, int lists, bool tunnel, bool root, bool neighbors, bool locks)
{
    // Each flag says whether that part was built, which lets one function serve both a failed init
    // and a full destroy.
    if (neighbors)
        deleteZENTSortedArray(&s->neighbors);
    // Runs backwards over both sets as if they were one row. With lists at 8 it undoes remote[1]
    // and remote[0], then local[5] down to local[0]. Each list goes before the mutex it uses.
    for (int i = lists - 1; i >= 0; --i) {
        CSInformationList *l = i < CS_KIND_COUNT ? &s->local[i] : &s->remote[i - CS_KIND_COUNT];
        pthread_mutex_t *m = i < CS_KIND_COUNT ? &s->localLock[i] : &s->remoteLock[i - CS_KIND_COUNT];
        destroyCSInformationList(l);
        destroyZENTMutex(m);
    }
    if (tunnel)
        destroyCommunicationDataTunnel(&s->tunnel);
    if (root)
        destroyZENTProtocolAgent(&s->root);
    if (locks) {
        destroyZENTMutex(&s->ownNeighborLock);
        destroyZENTMutex(&s->sendLock);
        destroyZENTCondMutexPair(&s->ageWake);
    }
}

int initTunnel(CommunicationDataTunnel *t)
{
    // Kept apart from init because stop also needs it to replace a woken tunnel. Receiving blocks,
    // with the wait limited to 1000000 microseconds, that is one second.
    CommunicationDataTunnelParams p;
    p.queueBytes = 80032;
    p.queueExpandBytes = 40016;
    p.entries = 64;
    p.entryExpand = 32;
    p.mode = COMM_TUNNEL_MODE_DIR0;
    p.blocking = COMM_TUNNEL_BLOCKING;
    p.timeoutUs = 1000000;
    return initCommunicationDataTunnel(t, &p);
}

} // namespace

extern "C" CoreDataGeneralServiceLgt *createZENTCoreDataGeneralServiceLgt(void)
{
    // Zero-filled memory matters: init reads built before it has written anything, and refuses
    // when it is not 0.
    return static_cast<CoreDataGeneralServiceLgt *>(calloc(1, sizeof(CoreDataGeneralServiceLgt)));
}

extern "C" int discardZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *service)
{
    if (!service)
        return -1;
    // Frees the memory only. A service that was initialised must be destroyed first, or its locks,
    // lists and tunnel are lost.
    free(service);
    return 0;
}

extern "C" int initZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *s,
                                                 const CoreDataGeneralServiceLgtConfig *config)
{
    // A second init on a live service is refused. After a failed init built is still 0, so the
    // same object may be initialised again.
    if (!s || !config || s->built)
        return -1;
    // Holds until setCDGSLtgXBarID or a similar setter gives the real id; local records and the
    // test for the service's own messages both use it.
    s->xbarId = -1;
    s->serviceKey = config->serviceKey;
    copyText(s->name, config->name ? config->name : "", sizeof(s->name));
    s->dataXBar = config->dataXBar;
    s->advertisePeriodUs = config->advertisePeriodUs > 0 ? config->advertisePeriodUs : 0;
    s->threadFunc = nullptr;
    memset(s->threads, 0, sizeof(s->threads));
    s->running = 0;
    // The slots must be emptied before the setters further down, which accept a slot only in this
    // state.
    emptyDaemon(&s->advertise, CS_DAEMON_ADVERTISE);
    emptyDaemon(&s->infoDesk, CS_DAEMON_INFO_DESK);
    emptyDaemon(&s->third, CS_DAEMON_THIRD);

    // From here on each failure undoes what was built before it. The first three locks are undone
    // by hand, the later steps through teardown.
    if (initZENTRecursiveMutex(&s->ownNeighborLock) != 0)
        return -1;
    if (initZENTMutex(&s->sendLock) != 0) {
        destroyZENTMutex(&s->ownNeighborLock);
        return -1;
    }
    if (initZENTCondMutexPair(&s->ageWake) != 0) {
        destroyZENTMutex(&s->ownNeighborLock);
        destroyZENTMutex(&s->sendLock);
        return -1;
    }
    s->neighborLock = &s->ownNeighborLock;

    if (initCoreServiceLgtProtocolAgent(&s->root, s) != 0) {
        teardown(s, 0, false, false, false, true);
        return -1;
    }
    // The incoming actions hang on the advertise protocol below the core service one. If it is not
    // found, none of the messages could reach this service, so init fails.
    ZENTProtocolAgent *adv = findProtocolAgentSubProtocol(&s->root, CS_PROTOCOL_ID, CS_ADVERTISE_PROTOCOL_ID,
                                                          ZENT_PROTOCOL_NO_ID);
    const ProtocolCommandActionEntry actions[] = {
        {CS_ADV_CMD_SELFCLAIM, coreactCoreServiceSelfclaim},
        {CS_ADV_CMD_PATIENT_LIST, coreactCoreServicePatientInfo},
        {CS_ADV_CMD_PATIENT_PROFILE_LIST, coreactCoreServicePatientProfileInfo},
        {CS_ADV_CMD_SCENARIO_FILE_LIST, coreactCoreServiceScenarioFileInfo},
        {CS_ADV_CMD_SIMULATOR_LIST, coreactCoreServiceSimulatorInfo},
        {CS_ADV_CMD_SERVICE_LIST, coreactCoreServiceServiceInfo},
        {CS_ADV_CMD_SCENARIO_LIST, coreactCoreServiceScenarioInfo},
    };
    // The 7 is the number of entries in actions and must change with it.
    if (!adv || setProtocolAgentCommandAction(adv, 7, actions) != 0) {
        teardown(s, 0, false, true, false, true);
        return -1;
    }
    if (initTunnel(&s->tunnel) != 0) {
        teardown(s, 0, false, true, false, true);
        return -1;
    }
    // Counts the finished lists across both loops. If remote[2] fails, lists is 8 and teardown
    // undoes the six local and the first two remote lists.
    int lists = 0;
    for (int k = 0; k < CS_KIND_COUNT; ++k, ++lists)
        if (initList(&s->local[k], &s->localLock[k], k, kLocalCapacity[k], 0) != 0) {
            teardown(s, lists, true, true, false, true);
            return -1;
        }
    for (int k = 0; k < CS_KIND_COUNT; ++k, ++lists)
        if (initList(&s->remote[k], &s->remoteLock[k], k, kRemoteCapacity[k], CDGS_REMOTE_LIST_LIMIT) != 0) {
            teardown(s, lists, true, true, false, true);
            return -1;
        }
    // Starting size of the table, 8 when the configuration gives none. The growth step is half of
    // it, and 1 for a capacity of 1. The real limit is checked in recordNeighbor.
    const int cap = config->neighborCapacity > 0 ? config->neighborCapacity : 8;
    if (initZENTSortedArray(&s->neighbors, cap, cap / 2 > 0 ? cap / 2 : 1, sizeof(CDGSNeighbor),
                            sortCDGSNeighborKey) != 0) {
        teardown(s, lists, true, true, false, true);
        return -1;
    }
    // An address of 0 means no advertise daemon. Init still succeeds then, but start refuses to
    // run until one has been configured.
    if (config->advertiseAddress != 0)
        setCDGSAdvertiseDaemonService(s, config->advertiseAddress, config->advertisePort,
                                      config->advertiseFurther);
    if (config->infoDeskPort > 0)
        setCDGSInfoDeskDaemonService(s, config->infoDeskAddress, config->infoDeskPort);
    // Set last, because most entry points take it as proof that locks, lists and tunnel exist.
    s->built = 1;
    return 0;
}

extern "C" int destroyZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built)
        return -1;
    // The threads must be joined before teardown, as they use the tunnel, the lists and the locks
    // that it destroys.
    if (isRunning(s))
        stopZENTCoreDataGeneralServiceLgt(s);
    // Twice the number of kinds covers the local and the remote lists.
    teardown(s, 2 * CS_KIND_COUNT, true, true, true, true);
    s->neighborLock = nullptr;
    s->built = 0;
    return 0;
}

extern "C" struct ZENTDataXBar *getCoreDataGeneralServiceLgtHost(CoreDataGeneralServiceLgt *s)
{
    return s ? s->dataXBar : nullptr;
}

extern "C" struct ZENTDataXBar *getCoreDataGeneralServiceDataXBar(CoreDataGeneralServiceLgt *s)
{
    return s ? s->dataXBar : nullptr;
}

extern "C" int addCDGSProtocolAgent(CoreDataGeneralServiceLgt *s, ZENTProtocolAgent *agent)
{
    if (!s || !agent || !s->built)
        return -1;
    return addZENTProtocolAgentSubProtocol(&s->root, agent);
}

extern "C" int setCDGSLgtXBarID(CoreDataGeneralServiceLgt *s, int32_t id)
{
    if (!s)
        return -1;
    // Local records are filed under the id that is current when they are added, and looked up
    // under the one current at the lookup. Set the id before adding local items, or the earlier
    // ones are no longer found by reference.
    s->xbarId = id;
    return 0;
}

extern "C" const char *getCDGSName(CoreDataGeneralServiceLgt *s) { return s ? s->name : nullptr; }

extern "C" int setCoreServiceNeighborLock(CoreDataGeneralServiceLgt *s, pthread_mutex_t *mutex)
{
    // Refused while running, because a thread might hold the old mutex and would then release the
    // new one.
    if (!s || !s->built || isRunning(s))
        return -1;
    // Null goes back to the service's own mutex. A caller's mutex is never destroyed here, and it
    // must outlive its use by the service.
    s->neighborLock = mutex ? mutex : &s->ownNeighborLock;
    return 0;
}

extern "C" ZENTProtocolAgent *getCDGSCoreServiceAgent(CoreDataGeneralServiceLgt *s)
{
    return s && s->built ? getProtocolAgentSubProtocol(&s->root, CS_PROTOCOL_ID) : nullptr;
}

/* ---- Daemons ------------------------------------------------------------ */

extern "C" int setCDGSAdvertiseDaemonService(CoreDataGeneralServiceLgt *s, uint32_t address, int32_t port,
                                             int32_t further)
{
    // A slot can be configured once; there is no way back to the free state short of a new init.
    // This is called from init before built is set, so it does not test built.
    if (!s || s->advertise.type != CDGS_DAEMON_NOT_CONFIGURED || address == 0)
        return -1;
    s->advertise.type = CS_DAEMON_ADVERTISE;
    s->advertise.state = CDGS_DAEMON_CONFIGURED;
    s->advertise.address = address;
    s->advertise.port = port;
    s->advertise.further = further;
    return 0;
}

extern "C" int setCDGSInfoDeskDaemonService(CoreDataGeneralServiceLgt *s, uint32_t address, int32_t port)
{
    // Unlike the advertise daemon this one accepts an address of 0.
    if (!s || s->infoDesk.type != CDGS_DAEMON_NOT_CONFIGURED)
        return -1;
    s->infoDesk.type = CS_DAEMON_INFO_DESK;
    s->infoDesk.state = CDGS_DAEMON_CONFIGURED;
    s->infoDesk.address = address;
    s->infoDesk.port = port;
    return 0;
}

extern "C" int startCDGSAdvertiseDaemonService(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->dataXBar || s->advertise.type != CS_DAEMON_ADVERTISE)
        return -1;
    // Starting a running daemon succeeds without opening a second flow. One that failed earlier is
    // not in this state, so a later call tries again.
    if (s->advertise.state == CDGS_DAEMON_RUNNING)
        return 0;
    int32_t group = -1;
    // Only the low 16 bits of the port are used, and the further word is passed on as the
    // interface address.
    DataXBarMCastAddress where;
    where.groupIP = s->advertise.address;
    where.port = static_cast<uint32_t>(s->advertise.port) & 0xFFFFu;
    where.interfaceIP = static_cast<uint32_t>(s->advertise.further);
    const int flow = openDataXBarMCastFlow(s->dataXBar, &group, &where);
    if (flow < 0) {
        s->advertise.state = CDGS_DAEMON_FAILED;
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Cannot open the advertisement flow on port %d.\n",
                  s->advertise.port);
        return -1;
    }
    // Ties the flow to the service's tunnel, so that what arrives on it can be received by the
    // incoming thread.
    DataXBarFlowUplink up;
    up.uplinkId = 0;
    up.tunnel = &s->tunnel;
    if (linkDataXBarFlowTerminal(s->dataXBar, flow, &up) != 0) {
        // The flow is already open at this point and would stay open without an owner. A multicast
        // flow is closed by its group, not by the flow number.
        closeDataXBarMCastFlow(s->dataXBar, group);
        s->advertise.state = CDGS_DAEMON_FAILED;
        return -1;
    }
    // Both numbers are kept: the flow is needed for sending and the group for closing.
    s->advertise.flow = flow;
    s->advertise.flowId = group;
    s->advertise.state = CDGS_DAEMON_RUNNING;
    return 0;
}

extern "C" int startCDGSInfoDeskDaemonService(CoreDataGeneralServiceLgt *s)
{
    // startZENTCoreDataGeneralServiceLgt opens only the advertise daemon, so this one has to be
    // started on its own. It feeds the same tunnel.
    if (!s || !s->dataXBar || s->infoDesk.type != CS_DAEMON_INFO_DESK)
        return -1;
    if (s->infoDesk.state == CDGS_DAEMON_RUNNING)
        return 0;
    int32_t record[4] = {CS_DAEMON_INFO_DESK, CS_DAEMON_RECORD_BYTES, static_cast<int32_t>(s->infoDesk.address),
                         s->infoDesk.port & 0xFFFF};
    int32_t address = -1;
    const int flow = openDataXBarAnyCastFlow(s->dataXBar, &address, record);
    if (flow < 0) {
        s->infoDesk.state = CDGS_DAEMON_FAILED;
        LOGprintf(0, kBaseSource, 310, ZENTLOG_WARNING, "Port in use (%d). Cannot setup communications.\n",
                  s->infoDesk.port);
        return -1;
    }
    DataXBarFlowUplink up;
    up.uplinkId = 0;
    up.tunnel = &s->tunnel;
    if (linkDataXBarFlowTerminal(s->dataXBar, flow, &up) != 0) {
        // An any-cast flow is closed by its flow number, where the multicast one goes by its
        // group.
        closeDataXBarAnyCastFlow(s->dataXBar, flow);
        s->infoDesk.state = CDGS_DAEMON_FAILED;
        return -1;
    }
    s->infoDesk.flow = flow;
    // Here flowId holds the address the cross bar returned, and closing does not need it.
    s->infoDesk.flowId = address;
    s->infoDesk.state = CDGS_DAEMON_RUNNING;
    return 0;
}

extern "C" int getCoreServiceDaemonInfo(CoreDataGeneralServiceLgt *s, void *buffer, int *size)
{
    if (!s || !buffer || !size || *size < 0)
        return -1;
    // Size is room on entry and bytes used on return. With room for two records and three daemons
    // configured, two are written and the count is 2. When an argument is refused, size keeps its
    // value.
    const CDGSDaemonService *all[CS_DAEMON_TYPES] = {&s->advertise, &s->infoDesk, &s->third};
    int count = 0;
    int used = 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (const CDGSDaemonService *d : all) {
        // Passes over empty slots and states outside the range up to running, so others are told
        // only of daemons that are configured or running.
        if (d->type == CDGS_DAEMON_NOT_CONFIGURED || d->state < 0 || d->state > CDGS_DAEMON_RUNNING)
            continue;
        if (*size - used < CS_DAEMON_RECORD_BYTES)
            break;
        // Built on the stack and copied, since the output buffer need not be aligned for the
        // record.
        CoreServiceDaemonRecord r;
        r.type = d->type;
        r.length = CS_DAEMON_RECORD_BYTES;
        r.address = d->address;
        r.port = d->port;
        memcpy(out + used, &r, sizeof(r));
        used += CS_DAEMON_RECORD_BYTES;
        ++count;
    }
    *size = used;
    return count;
}

extern "C" const CDGSDaemonService *getCDGSDaemonServicePath(CoreDataGeneralServiceLgt *s, int type)
{
    if (!s)
        return nullptr;
    switch (type) {
    case CS_DAEMON_ADVERTISE: return &s->advertise;
    case CS_DAEMON_INFO_DESK: return &s->infoDesk;
    case CS_DAEMON_THIRD: return &s->third;
    default: return nullptr;
    }
}

extern "C" int describeCoreServiceDaemonInfo(const CoreServiceDaemonRecord *record, int length)
{
    if (!record)
        return -1;
    // Checks only that the length written in the record is the one the caller expects.
    return record->length == length ? 0 : -1;
}

/* ---- Start, stop, threads ------------------------------------------------ */

extern "C" int translateCoreDataGeneralServiceMessage(CoreDataGeneralServiceLgt *s, void *data, int length,
                                                      int mode)
{
    if (!s || !s->built || !data || length <= 0)
        return -1;
    // The data is handed on without a copy, so the buffer must stay valid until the call returns.
    ProtocolMsgTxRxArg msg;
    msg.tag = 0;
    msg.data = data;
    msg.length = length;
    return translateProtocolAgent(&s->root, &msg, mode);
}

extern "C" void *runZENTCoreDataGeneralServiceLgtAdv(void *arg)
{
    CoreDataGeneralServiceLgt *s = static_cast<CoreDataGeneralServiceLgt *>(arg);
    puts("CDGS (Light) Incoming message processing starts");
    // One buffer for the life of the thread, on the heap rather than on the thread's stack.
    std::vector<uint8_t> buffer(CDGS_MESSAGE_BYTES);
    while (isRunning(s)) {
        // Cleared before each receive, so a short message is not followed by bytes of the one
        // before.
        memset(buffer.data(), 0, buffer.size());
        CommPathTxRxArg m;
        m.address = nullptr;
        m.buffer = buffer.data();
        m.length = CDGS_MESSAGE_BYTES;
        int32_t flow = -1;
        int32_t userWord = CS_LIST_DEFAULT_MODE;
        const int n = recvFromDataXBarAppDataTunnel(s->dataXBar, &s->tunnel, &flow, &userWord, &m);
        // Nothing arrived or the tunnel was woken: going back to the loop test is what lets stop
        // end this thread.
        if (n <= 0)
            continue;
        // The sender's byte-order mode travels as the flow's user word.
        const int mode = userWord >= 0 && userWord <= ZENT_BYTE_ORDER_MAX ? userWord : CS_LIST_DEFAULT_MODE;
        translateCoreDataGeneralServiceMessage(s, buffer.data(), n, mode);
    }
    return nullptr;
}

namespace {

// Remote scenarios of a sender that is no neighbour (it never self-claimed,
// or the neighbour table was full) would never go with a neighbour: they
// age like the other remote lists instead.
void ageScenariosWithoutNeighbor(CoreDataGeneralServiceLgt *s, std::vector<int32_t> *heard)
{
    // Sorting is needed for the binary search below. The list holds masked service keys, the same
    // form as key1 of a remote scenario.
    std::sort(heard->begin(), heard->end());
    CSInformationList *l = &s->remote[CS_KIND_SCENARIO];
    std::vector<CDGSScenarioInfo> expired;
    // Held over the whole walk, since the records are aged in place through pointers into the
    // list.
    lockCSInformationList(l);
    const int n = getCSInformationListSize(l);
    for (int i = 0; i < n; ++i) {
        CDGSScenarioInfo *r = static_cast<CDGSScenarioInfo *>(getCSInformationListEntryAtIndex(l, i));
        // A scenario whose sender is a known neighbour keeps its ttl.
        if (!r || std::binary_search(heard->begin(), heard->end(), r->key1))
            continue;
        // Only noted here: deleting at once would shift the records behind it while the index
        // walks on. A ttl of 1 becomes 0 and the record is noted; 2 becomes 1 and it stays until
        // the next pass.
        if (--r->ttl <= 0)
            expired.push_back(*r);
    }
    // The copies serve as keys. The lock is recursive, so the delete can take it again inside this
    // hold.
    for (const CDGSScenarioInfo &r : expired)
        delCSInformationListEntry(l, &r);
    unlockCSInformationList(l);
}

} // namespace

extern "C" int ageCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built)
        return -1;
    // Neighbours first; their records go after the neighbour lock is left,
    // so the neighbour lock is never held while a list lock is taken.
    std::vector<int32_t> silent;
    std::vector<int32_t> heard;   // the key words of the neighbours that stay
    lockNeighbors(s);
    for (int i = 0; i < getVSortedArraySize(&s->neighbors);) {
        CDGSNeighbor *n = static_cast<CDGSNeighbor *>(getAtIndexVSortedArray(&s->neighbors, i));
        if (!n)
            break;
        // A self-claim puts the ttl back to CDGS_INITIAL_TTL, so a neighbour goes after that many
        // passes in a row without one. The index is not advanced after a removal, as the next
        // neighbour has moved into this place.
        if (--n->ttl <= 0) {
            silent.push_back(n->serviceKey);
            removeFromIndexVSortedArray(&s->neighbors, i);
            continue;
        }
        // Stored masked, to match the key words of the remote records.
        heard.push_back(keyOf(n->serviceKey));
        ++i;
    }
    unlockNeighbors(s);
    for (int32_t key : silent)
        resetCoreServiceAdInfoForNeighbor(s, key);
    // Remote scenarios are not aged: they go with their neighbour.
    for (int k = 0; k < CS_KIND_COUNT; ++k)
        if (k != CS_KIND_SCENARIO)
            ttlAllCSInformationListEntries(&s->remote[k]);
    // Uses the neighbours that were left when the lock was released. Scenarios of silent
    // neighbours have already gone with the reset above.
    ageScenariosWithoutNeighbor(s, &heard);
    return static_cast<int>(silent.size());
}

extern "C" void *runZENTCoreDataGeneralServiceLgtTime(void *arg)
{
    CoreDataGeneralServiceLgt *s = static_cast<CoreDataGeneralServiceLgt *>(arg);
    // The first ageing waits a full period, while the first advertisement is due at once.
    int64_t nextAge = nowUs() + CDGS_AGEING_PERIOD_US;
    int64_t nextAdvertise = nowUs();
    while (isRunning(s)) {
        const int64_t now = nowUs();
        // The period may be changed while running (0 stops advertising).
        const int32_t period = __atomic_load_n(&s->advertisePeriodUs, __ATOMIC_ACQUIRE);
        if (period > 0 && now >= nextAdvertise) {
            advertiseCoreServiceAll(s);
            // Counted from this pass, so a late pass moves the following ones instead of causing
            // two in quick succession.
            nextAdvertise = now + period;
        }
        if (now >= nextAge) {
            ageCoreDataGeneralServiceLgt(s);
            // Counted from the old deadline, so small delays do not add up: with a period of 1 s,
            // a pass due at 10 s that runs at 10.1 s is followed by one at 11 s. After a long
            // stall, say at 13.5 s, the deadline would already be past and moves to 14.5 s, so
            // records are aged once and not several times in a burst.
            nextAge += CDGS_AGEING_PERIOD_US;
            if (nextAge < now)
                nextAge = now + CDGS_AGEING_PERIOD_US;
        }
        lockZENTCondMutexPair(&s->ageWake);
        // Tested again under the lock. Stop clears the flag before it takes this lock to signal,
        // so either the flag is seen here or the signal arrives during the wait; it cannot fall in
        // between.
        if (isRunning(s))
            waitZENTCondForDuration(&s->ageWake, kTickUs);
        unlockZENTCondMutexPair(&s->ageWake);
    }
    return nullptr;
}

extern "C" int startZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built || isRunning(s))
        return -1;
    // Everything the service hears of others comes through this daemon, so without it start fails
    // before any state is changed.
    if (s->advertise.type != CS_DAEMON_ADVERTISE) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_ERROR, "No advertise daemon configured: nothing can be heard.\n");
        return -1;
    }
    // Set before the threads are created: both loops test it first and would end at once if it
    // were still 0.
    __atomic_store_n(&s->running, 1, __ATOMIC_RELEASE);
    if (startCDGSAdvertiseDaemonService(s) != 0) {
        __atomic_store_n(&s->running, 0, __ATOMIC_RELEASE);
        return -1;
    }
    // A thread function set in the service replaces both loops, and each thread then runs the same
    // function.
    ZENTThreadEntry adv = s->threadFunc ? s->threadFunc : runZENTCoreDataGeneralServiceLgtAdv;
    ZENTThreadEntry age = s->threadFunc ? s->threadFunc : runZENTCoreDataGeneralServiceLgtTime;
    if (createZENTThread(&s->threads[0], adv, s) != 0) {
        // Makes sure stop does not join a thread that was never created. Stop then closes the flow
        // and, in the later case, joins the first thread.
        s->threads[0] = 0;
        stopZENTCoreDataGeneralServiceLgt(s);
        return -1;
    }
    if (createZENTThread(&s->threads[1], age, s) != 0) {
        s->threads[1] = 0;
        stopZENTCoreDataGeneralServiceLgt(s);
        return -1;
    }
    return 0;
}

extern "C" int stopZENTCoreDataGeneralServiceLgt(CoreDataGeneralServiceLgt *s)
{
    // Also used by start to undo a partial start, so it does not ask whether the service is
    // running. It joins the service's threads and must therefore be called from another one.
    if (!s || !s->built)
        return -1;
    // The flag goes first; the wake-ups after it make both threads look at it without waiting out
    // their time.
    __atomic_store_n(&s->running, 0, __ATOMIC_RELEASE);
    commDataTunnelWakeFunc(&s->tunnel);
    lockZENTCondMutexPair(&s->ageWake);
    signalZENTCondMutex(&s->ageWake);
    unlockZENTCondMutexPair(&s->ageWake);
    int rc = 0;
    // Joined before the flows and the tunnel are closed, because the incoming thread uses the
    // tunnel and the other one sends on the flow. A zero entry means there is no thread to join.
    for (pthread_t &t : s->threads)
        if (t) {
            rc |= joinZENTThread(t, nullptr);
            t = 0;
        }
    if (s->advertise.state == CDGS_DAEMON_RUNNING && s->dataXBar) {
        closeDataXBarMCastFlow(s->dataXBar, s->advertise.flowId);
        // Back to configured, not to free, so that a later start opens the flow again with the
        // same address and port.
        s->advertise.state = CDGS_DAEMON_CONFIGURED;
        s->advertise.flow = s->advertise.flowId = -1;
    }
    if (s->infoDesk.state == CDGS_DAEMON_RUNNING && s->dataXBar) {
        // Closing an any-cast flow only lets it age out; until then the node
        // would go on feeding the tunnel, which is remade below and freed
        // with the service. Unbind it first.
        linkDataXBarFlowTerminal(s->dataXBar, s->infoDesk.flow, nullptr);
        closeDataXBarAnyCastFlow(s->dataXBar, s->infoDesk.flow);
        s->infoDesk.state = CDGS_DAEMON_CONFIGURED;
        s->infoDesk.flow = s->infoDesk.flowId = -1;
    }
    // A woken tunnel stays woken: a later start gets a fresh one.
    destroyCommunicationDataTunnel(&s->tunnel);
    // After a failure here the service has no working tunnel, which the caller learns from the -1.
    if (initTunnel(&s->tunnel) != 0)
        rc = -1;
    return rc;
}

/* ---- Sending ------------------------------------------------------------ */

namespace {

int sendOn(CoreDataGeneralServiceLgt *s, const CDGSDaemonService &d, void *data, int length, int mode)
{
    // A daemon that is configured but not running refuses to send, so callers may try at any time
    // and get -1.
    if (!s->dataXBar || d.state != CDGS_DAEMON_RUNNING || d.flow < 0)
        return -1;
    CommPathTxRxArg m;
    m.address = nullptr;
    m.buffer = data;
    m.length = length;
    // The mode goes out as the flow's user word, and the receiving loop reads it back from there
    // to translate the message in the sender's byte order.
    return sendToDataXBar(s->dataXBar, d.flow, mode, &m);
}

CoreServiceAdvertiseRequest requestOf(CoreDataGeneralServiceLgt *s)
{
    CoreServiceAdvertiseRequest r;
    // Carries the identity by value together with the table of callbacks, through which a
    // generator reads names and lists from this service.
    r.xbarId = s->xbarId;
    r.serviceKey = s->serviceKey;
    r.service = s;
    r.source = &kAdvertiseSource;
    return r;
}

} // namespace

extern "C" int sendCoreServiceSelfclaim(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built)
        return -1;
    ZENTProtocolAgent *agent = getCDGSCoreServiceAgent(s);
    const CoreServiceAdvertiseRequest request = requestOf(s);
    // Guards sendBuffer, which all outgoing messages built here share, from filling it until it is
    // sent. Reading a list through the request's source takes that list's lock inside this hold,
    // so do not call a send function while holding a list lock.
    pthread_mutex_lock(&s->sendLock);
    int mode = -1;
    int capacity = CDGS_MESSAGE_BYTES;
    // A positive result is the message length, and mode then holds what the generator chose.
    int rc = m_g_cdgs_selfclaim(agent, &mode, &request, s->sendBuffer, &capacity);
    if (rc > 0)
        rc = sendOn(s, s->advertise, s->sendBuffer, rc, mode);
    pthread_mutex_unlock(&s->sendLock);
    return rc < 0 ? -1 : rc;
}

extern "C" int advertiseCoreServiceAdListInfo(CoreDataGeneralServiceLgt *s, int index, void *request)
{
    if (!s || !s->built || !kindOk(index))
        return -1;
    ZENTProtocolAgent *agent = getCDGSCoreServiceAgent(s);
    // Used when the caller gives no request. Another request only changes what the generator is
    // asked to build; the message still goes out on this service's advertise flow.
    const CoreServiceAdvertiseRequest own = requestOf(s);
    const CoreServiceAdvertiseRequest *r =
        request ? static_cast<const CoreServiceAdvertiseRequest *>(request) : &own;
    pthread_mutex_lock(&s->sendLock);
    int mode = CS_LIST_DEFAULT_MODE;
    int capacity = CDGS_MESSAGE_BYTES;
    // The generator comes from the kind's row, so this one function builds all six list messages.
    int rc = cdgs_adinfo_proc[index].generator(agent, &mode, r, s->sendBuffer, &capacity);
    if (rc > 0)
        rc = sendOn(s, s->advertise, s->sendBuffer, rc, mode);
    pthread_mutex_unlock(&s->sendLock);
    return rc < 0 ? -1 : rc;
}

extern "C" int sendCoreServicePatientListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    // The six senders from here on only fix the kind; a null request means the service speaks for
    // itself.
    return advertiseCoreServiceAdListInfo(s, CS_KIND_PATIENT, nullptr);
}
extern "C" int sendCoreServicePatientProfileListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    return advertiseCoreServiceAdListInfo(s, CS_KIND_PATIENT_PROFILE, nullptr);
}
extern "C" int sendCoreServiceScenarioFileListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    return advertiseCoreServiceAdListInfo(s, CS_KIND_SCENARIO_FILE, nullptr);
}
extern "C" int sendCoreServiceSimulatorListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    return advertiseCoreServiceAdListInfo(s, CS_KIND_SIMULATOR, nullptr);
}
extern "C" int sendCoreServiceServiceListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    return advertiseCoreServiceAdListInfo(s, CS_KIND_SERVICE, nullptr);
}
extern "C" int sendCoreServiceScenarioListAdvertiseInfo(CoreDataGeneralServiceLgt *s)
{
    return advertiseCoreServiceAdListInfo(s, CS_KIND_SCENARIO, nullptr);
}

extern "C" int advertiseCoreServiceAll(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built)
        return -1;
    // The result lies between 0 and 7, one for the self-claim and one for each list that did not
    // fail. A failure does not keep the others from being sent.
    int sent = sendCoreServiceSelfclaim(s) >= 0 ? 1 : 0;
    for (int k = 0; k < CS_KIND_COUNT; ++k)
        if (advertiseCoreServiceAdListInfo(s, k, nullptr) >= 0)
            ++sent;
    return sent;
}

extern "C" int sendCoreServiceAdvertiseData(CoreDataGeneralServiceLgt *s, ProtocolMsgTxRxArg *msg, int mode)
{
    if (!s || !msg || !msg->data || msg->length <= 0)
        return -1;
    // For messages the caller has already built, so neither sendBuffer nor its lock is involved.
    return sendOn(s, s->advertise, msg->data, msg->length, mode);
}

extern "C" int sendCoreServiceInfoDeskData(CoreDataGeneralServiceLgt *s, ProtocolMsgTxRxArg *msg, int mode)
{
    if (!s || !msg || !msg->data || msg->length <= 0)
        return -1;
    // Like the advertise variant, but on the info desk's flow, which must have been started
    // separately.
    return sendOn(s, s->infoDesk, msg->data, msg->length, mode);
}

extern "C" int getCoreServiceListInfo(CoreDataGeneralServiceLgt *s, int kind, void *buffer, int size)
{
    if (!s || !s->built || !kindOk(kind) || !buffer || size < 0)
        return -1;
    // Reads the local lists only: a service passes on its own items and never those it heard of
    // from others.
    return getCSInformationListAdvertisements(&s->local[kind], buffer, size);
}

/* ---- Receiving ---------------------------------------------------------- */

namespace {

bool isOwnIdentity(const CoreDataGeneralServiceLgt *s, int32_t xbarId, int32_t serviceKey)
{
    // Both words must match, as another service may share one of them.
    return xbarId == s->xbarId && serviceKey == s->serviceKey;
}

// Refreshes the remote list of `kind` with one sender's advertisement.
int refreshRemote(CoreDataGeneralServiceLgt *s, int kind, ProtocolMsgTxRxArg *msg)
{
    CoreServiceAdListInfo info;
    if (getCoreServiceAdListInfo(msg, kind, &info) != 0)
        return -1;
    // The service's own messages can come back to it and are passed over as a success. Taking them
    // would put its own items into the remote lists as well.
    if (isOwnIdentity(s, info.xbarId, info.serviceKey) || info.serviceKey < 0 || info.count < 0)
        return 0;
    const int32_t source = keyOf(info.serviceKey);
    const size_t adSize = static_cast<size_t>(info.recordSize);
    // Only records that carry the sender's key are taken: a sender speaks
    // for its own items alone.
    std::vector<uint8_t> kept;
    // At most this much is needed; dropped records leave some of it unused.
    kept.reserve(static_cast<size_t>(info.count) * adSize);
    int dropped = 0;
    const uint8_t *rec = static_cast<const uint8_t *>(info.records);
    for (int32_t i = 0; i < info.count; ++i) {
        const uint8_t *r = rec + static_cast<size_t>(i) * adSize;
        // The owner is read from the reference, whose place in the record depends on the kind.
        if (keyOf(loadWord(r + adReferenceOffset(kind))) != source) {
            ++dropped;
            continue;
        }
        kept.insert(kept.end(), r, r + adSize);
    }
    if (dropped > 0)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "List %d from service %08x: %d records of other services dropped.\n", kind + 2,
                  static_cast<unsigned>(info.serviceKey), dropped);
    // The key is an empty record with ttl 0, the sender's masked key twice and reference 0, which
    // is the form the advertisement converters give to remote records.
    std::vector<uint8_t> key(static_cast<size_t>(cdgs_adinfo_proc[kind].recordSize), 0);
    int32_t words[3] = {source, source, 0};
    memcpy(key.data() + 4, words, sizeof(words));
    // This may be 0, when the sender has nothing to offer or all its records were dropped. The
    // refresh then clears what the list held for this sender.
    const int n = static_cast<int>(kept.size() / adSize);
    // If the limit were 100, a list of 90 with 20 records of this sender could not take 20 new
    // ones beside them, as that makes 110. With the old ones gone it goes from 70 to 90.
    CSInformationList *list = &s->remote[kind];
    // A refresh adds the new records before it drops the sender's old ones:
    // near the bound the sender's old records go first, so that what it
    // advertises now fits whenever it would fit once the refresh is done.
    if (getCSInformationListSize(list) + n > CDGS_REMOTE_LIST_LIMIT)
        resetCSInformationListEntries(list, key.data());
    // Touches only this sender's part of the list: its records that are not named again are
    // dropped, while those of other services keep their ttl.
    const int rc = refreshKeyCSInformationList(list, key.data(), n, n > 0 ? kept.data() : nullptr);
    if (rc != 0)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "List %d from service %08x: not every record was taken (the list holds at most %d).\n",
                  kind + 2, static_cast<unsigned>(info.serviceKey), CDGS_REMOTE_LIST_LIMIT);
    return rc;
}

int listAction(void *owner, ProtocolMsgTxRxArg *msg, int kind)
{
    CoreDataGeneralServiceLgt *s = static_cast<CoreDataGeneralServiceLgt *>(owner);
    if (!s || !msg)
        return -1;
    const int rc = refreshRemote(s, kind, msg);
    // Cleared on failure too, and only after refreshRemote has read the payload, which needs the
    // length.
    msg->length = 0;
    return rc;
}

} // namespace

namespace {

// Records or refreshes a neighbour in one hold of the neighbour lock, with
// its name and daemon slots when given, so a reader never sees a neighbour
// half made. 1 new, 0 refreshed, -1 refused.
int recordNeighbor(CoreDataGeneralServiceLgt *s, int32_t xbarId, int32_t serviceKey, const char *name,
                   const CoreServiceDaemonRecord *slots, const bool *have)
{
    // The cross-bar type comes from the routing agent: asked before the
    // neighbour lock is taken.
    const int32_t type = s->dataXBar ? getDataXBarTypeByID(s->dataXBar, xbarId) : -1;
    CDGSNeighbor key;
    // Cleared because the same struct becomes the new table entry further down, name and unused
    // words included.
    memset(&key, 0, sizeof(key));
    key.xbarId = xbarId;
    key.serviceKey = serviceKey;
    lockNeighbors(s);
    int rc;
    CDGSNeighbor *n = static_cast<CDGSNeighbor *>(getFromVSortedArray(&s->neighbors, &key));
    if (n) {
        // Renewing works even when the table is full, as the bound is tested only for services not
        // yet in it.
        n->ttl = CDGS_INITIAL_TTL;
        n->xbarType = type;
        rc = 0;
    } else if (getVSortedArraySize(&s->neighbors) >= CDGS_NEIGHBOR_LIMIT) {
        rc = -1;
    } else {
        key.xbarType = type;
        key.ttl = CDGS_INITIAL_TTL;
        // Marks the slots as empty, so a reader can tell a daemon that was never claimed from a
        // real one.
        for (CoreServiceDaemonRecord &d : key.daemons) {
            d.type = -1;
            d.length = CS_DAEMON_RECORD_BYTES;
        }
        // Points at the stored entry when refreshing and at the new one otherwise, so the code
        // below fills in either with the same lines.
        n = &key;
        rc = 1;
    }
    if (rc >= 0) {
        // Slots the claim did not carry keep their old content; a missing record does not erase a
        // daemon.
        if (slots && have)
            for (int t = 0; t < CS_DAEMON_TYPES; ++t)
                if (have[t])
                    n->daemons[t] = slots[t];
        if (name)
            copyText(n->name, name, sizeof(n->name));
        // Added last, when the entry is complete, because the table receives it as it is at this
        // moment.
        if (rc == 1 && addToVSortedArray(&s->neighbors, &key) < 0)
            rc = -1;
    }
    unlockNeighbors(s);
    // Logged after the lock is released, so readers do not wait for the output.
    if (rc < 0)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Service %08x/%08x not recorded: the neighbour table holds at most %d.\n",
                  static_cast<unsigned>(xbarId), static_cast<unsigned>(serviceKey), CDGS_NEIGHBOR_LIMIT);
    return rc;
}

} // namespace

extern "C" int addCoreServiceNeighbor(CoreDataGeneralServiceLgt *s, int32_t xbarId, int32_t serviceKey)
{
    if (!s || !s->built)
        return -1;
    // Without a name and slots, a known neighbour only gets a new ttl and type, and a new one
    // starts with an empty name and empty slots.
    return recordNeighbor(s, xbarId, serviceKey, nullptr, nullptr, nullptr);
}

extern "C" int coreactCoreServiceSelfclaim(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    CoreDataGeneralServiceLgt *s = static_cast<CoreDataGeneralServiceLgt *>(owner);
    if (!s || !msg)
        return -1;
    CoreServiceSelfclaimInfo info;
    if (getCoreServiceSelfclaimInfo(msg, &info) != 0) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING, "Self-claim refused: its count does not fit.\n");
        msg->length = 0;
        return -1;
    }
    // A service does not list itself as a neighbour.
    if (isOwnIdentity(s, info.xbarId, info.serviceKey)) {
        msg->length = 0;
        return 0;
    }
    // Decode the daemon records before the lock; the decoder checks the
    // count against the payload and each type against the three slots.
    CoreServiceDaemonRecord slots[CS_DAEMON_TYPES];
    // Says which slots the message filled; the others are never read, so slots can stay
    // uninitialised.
    bool have[CS_DAEMON_TYPES] = {false, false, false};
    int refused = 0;
    for (int32_t i = 0; i < info.daemonCount; ++i) {
        CoreServiceDaemonRecord r;
        // The slot comes from the record's type, not from its place in the message. If a type
        // appears twice, the later record wins.
        const int slot = getCoreServiceSelfclaimDaemon(msg, i, &r);
        if (slot < 0 || slot >= CS_DAEMON_TYPES) {
            // A bad record costs only itself: the claim is still accepted with the remaining ones.
            ++refused;
            continue;
        }
        slots[slot] = r;
        have[slot] = true;
    }
    if (refused > 0)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Self-claim of %08x: %d daemon records with a type outside 0 to 2 or a bad length refused.\n",
                  static_cast<unsigned>(info.serviceKey), refused);
    // The caller learns only success or failure; whether the neighbour was new is not passed on.
    int rc = recordNeighbor(s, info.xbarId, info.serviceKey, info.name, slots, have) < 0 ? -1 : 0;
    msg->length = 0;
    return rc;
}

extern "C" int coreactCoreServicePatientInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    // The six list actions differ only in the kind. They run on the thread that translates the
    // message and reach the service through owner.
    return listAction(owner, msg, CS_KIND_PATIENT);
}
extern "C" int coreactCoreServicePatientProfileInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    return listAction(owner, msg, CS_KIND_PATIENT_PROFILE);
}
extern "C" int coreactCoreServiceScenarioFileInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    return listAction(owner, msg, CS_KIND_SCENARIO_FILE);
}
extern "C" int coreactCoreServiceSimulatorInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    return listAction(owner, msg, CS_KIND_SIMULATOR);
}
extern "C" int coreactCoreServiceServiceInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    return listAction(owner, msg, CS_KIND_SERVICE);
}
extern "C" int coreactCoreServiceScenarioInfo(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    return listAction(owner, msg, CS_KIND_SCENARIO);
}

namespace {

int updateFromInfo(CoreDataGeneralServiceLgt *s, int kind, const CoreServiceAdListInfo *info)
{
    // The kind is not checked, since the callers pass constants. Records must be given even for a
    // count of 0.
    if (!s || !s->built || !info || !info->records || info->count < 0 ||
        info->recordSize != cdgs_adinfo_proc[kind].advertisementSize)
        return -1;
    // Re-wrap as a payload so the same checks apply.
    const int64_t bytes = CS_PAYLOAD_HEAD_BYTES + static_cast<int64_t>(info->count) * info->recordSize;
    // Computed in 64 bits, so a large count cannot wrap round and pass this test.
    if (bytes > CDGS_MESSAGE_BYTES)
        return -1;
    std::vector<uint8_t> payload(static_cast<size_t>(bytes));
    // Same order as in a received payload: sender's cross-bar id, its service key, then the number
    // of records.
    int32_t head[3] = {info->xbarId, info->serviceKey, info->count};
    memcpy(payload.data(), head, sizeof(head));
    memcpy(payload.data() + CS_PAYLOAD_HEAD_BYTES, info->records, static_cast<size_t>(bytes - CS_PAYLOAD_HEAD_BYTES));
    ProtocolMsgTxRxArg msg;
    msg.tag = 0;
    msg.data = payload.data();
    msg.length = static_cast<int32_t>(bytes);
    // From here the data is treated like a received message, including the filter on the sender's
    // key. The payload lives until this call returns, which is long enough because the list keeps
    // its own records.
    return refreshRemote(s, kind, &msg);
}

} // namespace

extern "C" int updateCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *s, const CoreServiceAdListInfo *info)
{
    // Gives a caller the path of a received list without a message; the sender is the one named in
    // info.
    return updateFromInfo(s, CS_KIND_PATIENT_PROFILE, info);
}

extern "C" int updateCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *s, const CoreServiceAdListInfo *info)
{
    return updateFromInfo(s, CS_KIND_SCENARIO_FILE, info);
}

extern "C" int resetCoreServiceAdInfoForNeighbor(CoreDataGeneralServiceLgt *s, int32_t serviceKey)
{
    if (!s || !s->built)
        return -1;
    int rc = 0;
    for (int k = 0; k < CS_KIND_COUNT; ++k) {
        // Built anew for each kind because record sizes differ and the list copies a full record
        // from the key.
        std::vector<uint8_t> key(static_cast<size_t>(cdgs_adinfo_proc[k].recordSize), 0);
        const int32_t source = keyOf(serviceKey);
        int32_t words[3] = {source, source, 0};
        memcpy(key.data() + 4, words, sizeof(words));
        // One list that fails does not stop the others, and local lists are left alone.
        if (getCSInformationListSize(&s->remote[k]) > 0 && resetCSInformationListEntries(&s->remote[k], key.data()) < 0)
            rc = -1;
    }
    return rc;
}

extern "C" int getCoreServiceNeighborCount(CoreDataGeneralServiceLgt *s)
{
    if (!s || !s->built)
        return -1;
    // The number may be out of date as soon as the lock is released; use it as a hint and not as a
    // bound for later access.
    lockNeighbors(s);
    const int n = getVSortedArraySize(&s->neighbors);
    unlockNeighbors(s);
    return n;
}

extern "C" int copyCoreServiceNeighbor(CoreDataGeneralServiceLgt *s, int32_t xbarId, int32_t serviceKey,
                                       CDGSNeighbor *out)
{
    if (!s || !s->built || !out)
        return -1;
    CDGSNeighbor key;
    memset(&key, 0, sizeof(key));
    key.xbarId = xbarId;
    key.serviceKey = serviceKey;
    lockNeighbors(s);
    const CDGSNeighbor *n = static_cast<const CDGSNeighbor *>(getFromVSortedArray(&s->neighbors, &key));
    // Copied while the lock is held, as the ageing thread may remove the neighbour right
    // afterwards.
    if (n)
        *out = *n;
    unlockNeighbors(s);
    // The pointer is only compared with null here and not followed, since the lock is gone.
    return n ? 0 : -1;
}

/* ---- Local items ---------------------------------------------------------- */

namespace {

// A copy of the caller's record with the service's key words in place.
std::vector<uint8_t> localRecord(CoreDataGeneralServiceLgt *s, int kind, const void *record)
{
    // Reads a whole record of this kind, so the caller must pass the matching type.
    std::vector<uint8_t> r(static_cast<const uint8_t *>(record),
                           static_cast<const uint8_t *>(record) + cdgs_adinfo_proc[kind].recordSize);
    // Overwrites key1 and key2 at bytes 4 to 11 and leaves the reference behind them alone.
    // Callers need not fill in the key words, and the record they passed is not changed.
    int32_t words[2] = {s->xbarId, s->serviceKey};
    memcpy(r.data() + 4, words, sizeof(words));
    return r;
}

std::vector<uint8_t> keyRecord(int kind, int32_t k1, int32_t k2, int32_t reference)
{
    // A full-size record with only the three sort words set; the rest, the ttl included, is 0 and
    // plays no part in a search.
    std::vector<uint8_t> r(static_cast<size_t>(cdgs_adinfo_proc[kind].recordSize), 0);
    int32_t words[3] = {k1, k2, reference};
    memcpy(r.data() + 4, words, sizeof(words));
    return r;
}

bool isOwnReference(const CoreDataGeneralServiceLgt *s, int32_t reference)
{
    // Both sides are masked, because the service key may have bits outside the mask while the rest
    // of a reference tells items apart.
    return keyOf(reference) == keyOf(s->serviceKey);
}

// The key under which a reference is filed, and the list that holds it.
CSInformationList *listFor(CoreDataGeneralServiceLgt *s, int kind, int32_t reference, std::vector<uint8_t> *key)
{
    // Local records are filed under the cross-bar id and the unmasked service key, remote ones
    // under the masked reference twice. Using the wrong pair finds nothing, so the choice of list
    // and key is made here in one place.
    if (isOwnReference(s, reference)) {
        if (key)
            *key = keyRecord(kind, s->xbarId, s->serviceKey, reference);
        return &s->local[kind];
    }
    if (key)
        *key = keyRecord(kind, keyOf(reference), keyOf(reference), reference);
    return &s->remote[kind];
}

int copyByReference(CoreDataGeneralServiceLgt *s, int kind, int32_t reference, void *out)
{
    // The output must have room for a whole record of this kind; the callers make sure of that
    // with their parameter types.
    if (!s || !s->built || !out || reference == CDGS_NO_REFERENCE)
        return -1;
    std::vector<uint8_t> key;
    CSInformationList *l = listFor(s, kind, reference, &key);
    return copyCSInformationListEntry(l, key.data(), out);
}

} // namespace

extern "C" int addCoreServiceLocalInfo(CoreDataGeneralServiceLgt *s, int kind, const void *record)
{
    if (!s || !s->built || !kindOk(kind) || !record)
        return -1;
    // The reference in the record should carry this service's own key, since the getters decide
    // from it whether to look in the local or the remote list.
    std::vector<uint8_t> r = localRecord(s, kind, record);
    return addCSInformationListEntry(&s->local[kind], r.data());
}

extern "C" int refreshCoreServiceLocalInfo(CoreDataGeneralServiceLgt *s, int kind, const void *record)
{
    if (!s || !s->built || !kindOk(kind) || !record)
        return -1;
    std::vector<uint8_t> r = localRecord(s, kind, record);
    // Fails when there is no such record, just as adding fails when there is one, so the caller
    // has to know which case applies.
    return updateCSInformationListEntry(&s->local[kind], r.data());
}

extern "C" int removeCoreServiceLocalInfo(CoreDataGeneralServiceLgt *s, int kind, int32_t reference)
{
    if (!s || !s->built || !kindOk(kind))
        return -1;
    // The key is built from the ids and not through listFor, so the search stays in the local list
    // whatever the reference says.
    std::vector<uint8_t> key = keyRecord(kind, s->xbarId, s->serviceKey, reference);
    return delCSInformationListEntry(&s->local[kind], key.data());
}

// Generates typed wrappers, so that the compiler checks the record type against the kind, which
// the void pointer of the general functions cannot do.
#define CDGS_LOCAL_FUNCTIONS(Name, Type, Kind)                                                        \
    extern "C" int addCoreService##Name##Info(CoreDataGeneralServiceLgt *s, const Type *record)      \
    {                                                                                                \
        return addCoreServiceLocalInfo(s, Kind, record);                                             \
    }                                                                                                \
    extern "C" int removeCoreService##Name##Info(CoreDataGeneralServiceLgt *s, int32_t reference)    \
    {                                                                                                \
        return removeCoreServiceLocalInfo(s, Kind, reference);                                       \
    }
// Kept apart from the add and remove pair so that a kind can have those without a refresh, as
// Service does below.
#define CDGS_REFRESH_FUNCTION(Name, Type, Kind)                                                       \
    extern "C" int refreshCoreService##Name##Info(CoreDataGeneralServiceLgt *s, const Type *record)  \
    {                                                                                                \
        return refreshCoreServiceLocalInfo(s, Kind, record);                                         \
    }

// Type and kind must match in each line: the general functions copy as many bytes as the kind's
// record size says.
CDGS_LOCAL_FUNCTIONS(Patient, CDGSPatientInfo, CS_KIND_PATIENT)
CDGS_REFRESH_FUNCTION(Patient, CDGSPatientInfo, CS_KIND_PATIENT)
CDGS_LOCAL_FUNCTIONS(PatientProfile, CDGSPatientProfileInfo, CS_KIND_PATIENT_PROFILE)
CDGS_REFRESH_FUNCTION(PatientProfile, CDGSPatientProfileInfo, CS_KIND_PATIENT_PROFILE)
CDGS_LOCAL_FUNCTIONS(ScenarioFile, CDGSScenarioFileInfo, CS_KIND_SCENARIO_FILE)
CDGS_REFRESH_FUNCTION(ScenarioFile, CDGSScenarioFileInfo, CS_KIND_SCENARIO_FILE)
CDGS_LOCAL_FUNCTIONS(Simulator, CDGSSimulatorInfo, CS_KIND_SIMULATOR)
CDGS_REFRESH_FUNCTION(Simulator, CDGSSimulatorInfo, CS_KIND_SIMULATOR)
CDGS_LOCAL_FUNCTIONS(Service, CDGSServiceInfo, CS_KIND_SERVICE)
CDGS_LOCAL_FUNCTIONS(Scenario, CDGSScenarioInfo, CS_KIND_SCENARIO)
CDGS_REFRESH_FUNCTION(Scenario, CDGSScenarioInfo, CS_KIND_SCENARIO)

extern "C" int syncCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *s, ZENTArray *array,
                                           CSInfoConvertFunc converter)
{
    // Replaces all local scenarios by the content of the array. The converter has to write the key
    // words itself, the cross-bar id and the service key, because localRecord is not used on this
    // path and the lookups by reference expect them.
    if (!s || !s->built || !array || !converter)
        return -1;
    // The array is read under its own lock while the list is replaced.
    lockVArray(array);
    // An array with no elements is valid and empties the local scenario list; -1 for a filled
    // array means its storage or element size cannot be used.
    const int count = getVArraySize(array);
    const int stride = getVArrayElementSize(array);
    const void *elements = getAllFromVArray(array);
    int rc = count > 0 && (!elements || stride <= 0)
                 ? -1
                 : refreshCSInformationListWith(&s->local[CS_KIND_SCENARIO], count, elements, stride, converter);
    unlockVArray(array);
    return rc;
}

extern "C" int hasCoreServiceRunningPatient(CoreDataGeneralServiceLgt *s, int32_t reference)
{
    if (!s || !s->built)
        return 0;
    // Only the presence of the record counts, so the copy is thrown away. Looks in the local list
    // alone and returns 0 for a service that is not ready.
    CDGSPatientInfo out;
    std::vector<uint8_t> key = keyRecord(CS_KIND_PATIENT, s->xbarId, s->serviceKey, reference);
    return copyCSInformationListEntry(&s->local[CS_KIND_PATIENT], key.data(), &out) == 0 ? 1 : 0;
}

extern "C" int getCoreServicePatientInfo(CoreDataGeneralServiceLgt *s, int32_t reference, CDGSPatientInfo *out)
{
    // Works for own and foreign patients alike, and hands out a copy so the caller needs no lock.
    return copyByReference(s, CS_KIND_PATIENT, reference, out);
}

extern "C" int getCoreServiceSimulatorInfo(CoreDataGeneralServiceLgt *s, int32_t reference, CDGSSimulatorInfo *out)
{
    return copyByReference(s, CS_KIND_SIMULATOR, reference, out);
}

extern "C" int getCoreServiceScenarioInfo(CoreDataGeneralServiceLgt *s, int32_t reference, CDGSScenarioInfo *out)
{
    return copyByReference(s, CS_KIND_SCENARIO, reference, out);
}

extern "C" int32_t getCoreServiceScenarioPatientReference(CoreDataGeneralServiceLgt *s, int32_t reference)
{
    CDGSScenarioInfo out;
    // An unknown scenario and one without a patient can both give CDGS_NO_REFERENCE, so the result
    // does not tell them apart.
    if (copyByReference(s, CS_KIND_SCENARIO, reference, &out) != 0)
        return CDGS_NO_REFERENCE;
    return out.patientReference;
}

extern "C" int getCoreServicePatientProfileInfo(CoreDataGeneralServiceLgt *, int32_t) { return 0; }
extern "C" int getCoreServiceScenarioFileInfo(CoreDataGeneralServiceLgt *, int32_t) { return 0; }

extern "C" CSInformationList *getCoreServiceInfoListFor(CoreDataGeneralServiceLgt *s, int kind, int32_t reference)
{
    if (!s || !s->built || !kindOk(kind))
        return nullptr;
    // The list is part of the service and must not be used after it is destroyed. Pointers
    // obtained from it need its lock.
    return listFor(s, kind, reference, nullptr);
}

// The reference selects the list, so lock and unlock must be given references of the same owner.
// With a service that is not ready the list is null, and the list functions answer that with -1.
#define CDGS_LOCK_FUNCTIONS(Name, Kind)                                                                 \
    extern "C" int lockCoreService##Name##Info(CoreDataGeneralServiceLgt *s, int32_t reference)        \
    {                                                                                                  \
        return lockCSInformationList(getCoreServiceInfoListFor(s, Kind, reference));                  \
    }                                                                                                  \
    extern "C" int unlockCoreService##Name##Info(CoreDataGeneralServiceLgt *s, int32_t reference)      \
    {                                                                                                  \
        return unlockCSInformationList(getCoreServiceInfoListFor(s, Kind, reference));                \
    }

// Hold these only briefly: for a remote reference the incoming thread has to wait for the same
// list.
CDGS_LOCK_FUNCTIONS(Patient, CS_KIND_PATIENT)
CDGS_LOCK_FUNCTIONS(Simulator, CS_KIND_SIMULATOR)
CDGS_LOCK_FUNCTIONS(Scenario, CS_KIND_SCENARIO)

extern "C" int getCoreServiceHIDEPSimulatorInfo(CoreDataGeneralServiceLgt *s, const char *name,
                                                CDGSSimulatorInfo *out)
{
    if (!s || !s->built || !name || !out)
        return -1;
    // Searches the service's own simulators only. Names are not part of the sort key, so each
    // record is looked at in turn.
    CSInformationList *l = &s->local[CS_KIND_SIMULATOR];
    int rc = -1;
    lockCSInformationList(l);
    const int n = getCSInformationListSize(l);
    for (int i = 0; i < n; ++i) {
        const CDGSSimulatorInfo *r = static_cast<const CDGSSimulatorInfo *>(getCSInformationListEntryAtIndex(l, i));
        // The comparison ends at the size of the field, so it cannot run past the record. The
        // first match in key order is taken, should two simulators share a name.
        if (r && strncmp(r->name, name, sizeof(r->name)) == 0) {
            *out = *r;
            rc = 0;
            break;
        }
    }
    unlockCSInformationList(l);
    return rc;
}

/* ---- Listing ------------------------------------------------------------- */

extern "C" int x_getCoreServiceInfoList(CSInformationList *list, ZENTArray *array,
                                        const CDGSInfoListDescriptor *d)
{
    // The descriptor must have been made for this kind, which its record size is used to check,
    // and its output must fit into one element of the array.
    if (!list || !array || !d || !d->convert || d->recordSize != list->recordSize ||
        getVArrayElementSize(array) < d->outputSize || d->outputSize <= 0)
        return -1;
    // As large as the array's elements, which may be larger than what the converter writes; the
    // remaining bytes stay 0.
    std::vector<uint8_t> element(static_cast<size_t>(getVArrayElementSize(array)));
    int appended = 0;
    // The records are converted under the list's lock: the incoming thread
    // may move them at any time otherwise.
    lockCSInformationList(list);
    const int n = getCSInformationListSize(list);
    for (int i = 0; i < n; ++i) {
        const void *r = getCSInformationListEntryAtIndex(list, i);
        if (!r)
            break;
        std::fill(element.begin(), element.end(), 0);
        // A record the converter turns down is left out, and the walk goes on.
        if (d->convert(element.data(), r) != 0)
            continue;
        // When the array takes no more, the ones already added stay there and the count tells how
        // many.
        if (addToVArray(array, -1, element.data()) < 0)
            break;
        ++appended;
    }
    unlockCSInformationList(list);
    return appended;
}

// Makes two functions for each kind, one for the service's own items and one for those heard from
// others. They differ only in the list they pass on.
#define CDGS_LIST_FUNCTIONS(Name, Kind)                                                                       \
    extern "C" int x_get##Name##List(CoreDataGeneralServiceLgt *s, ZENTArray *array,                         \
                                     const CDGSInfoListDescriptor *d)                                        \
    {                                                                                                        \
        return s && s->built ? x_getCoreServiceInfoList(&s->local[Kind], array, d) : -1;                     \
    }                                                                                                        \
    extern "C" int x_getRemote##Name##List(CoreDataGeneralServiceLgt *s, ZENTArray *array,                   \
                                           const CDGSInfoListDescriptor *d)                                  \
    {                                                                                                        \
        return s && s->built ? x_getCoreServiceInfoList(&s->remote[Kind], array, d) : -1;                    \
    }

CDGS_LIST_FUNCTIONS(Patient, CS_KIND_PATIENT)
CDGS_LIST_FUNCTIONS(PatientProfile, CS_KIND_PATIENT_PROFILE)
CDGS_LIST_FUNCTIONS(Simulator, CS_KIND_SIMULATOR)
CDGS_LIST_FUNCTIONS(Scenario, CS_KIND_SCENARIO)

extern "C" int x_getCoreServiceList(CoreDataGeneralServiceLgt *s, ZENTArray *array)
{
    if (!s || !s->built || !array || getVArrayElementSize(array) < static_cast<int>(sizeof(CDGSServiceEntry)))
        return -1;
    // Copy the neighbours out under the lock, append after leaving it (the
    // caller's array may have a lock of its own).
    std::vector<CDGSServiceEntry> entries;
    lockNeighbors(s);
    const int n = getVSortedArraySize(&s->neighbors);
    for (int i = 0; i < n; ++i) {
        const CDGSNeighbor *nb = static_cast<const CDGSNeighbor *>(getAtIndexVSortedArray(&s->neighbors, i));
        // Leaves out a neighbour whose lifetime has run out.
        if (!nb || nb->ttl <= 0)
            continue;
        CDGSServiceEntry e;
        // Cleared first so that padding bytes and the unused end of the name are 0 when the entry
        // is later copied as raw bytes.
        memset(&e, 0, sizeof(e));
        e.xbarId = nb->xbarId;
        e.serviceKey = nb->serviceKey;
        e.xbarType = nb->xbarType;
        copyText(e.name, nb->name, sizeof(e.name));
        e.ttl = nb->ttl;
        entries.push_back(e);
    }
    unlockNeighbors(s);
    // May be larger than an entry. Each copy overwrites the same leading bytes, so the zeros
    // behind them need to be set only once.
    std::vector<uint8_t> element(static_cast<size_t>(getVArrayElementSize(array)), 0);
    int appended = 0;
    for (const CDGSServiceEntry &e : entries) {
        memcpy(element.data(), &e, sizeof(e));
        // Stops at the first failure; the result counts the entries that did get in and can be
        // smaller than the number of neighbours.
        if (addToVArray(array, -1, element.data()) < 0)
            break;
        ++appended;
    }
    return appended;
}
