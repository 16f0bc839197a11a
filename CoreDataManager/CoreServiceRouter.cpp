// Core service router: a node, its core data general service, a table of
// further components, and the queries the rest of the system asks.
#include "CoreDataManager/CoreServiceRouter.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

const char *const kSource = "CoreDataManager/ZENTCoreServiceRouter";
const uint32_t kKeyMask = CDGS_REFERENCE_KEY_MASK;

static_assert(sizeof(CSRouterSimulatorListEntry) == 140, "simulator entry");
static_assert(sizeof(CSRouterPatientListEntry) == 144, "patient entry");
static_assert(sizeof(CSRouterServiceListEntry) == 144, "service entry");
static_assert(sizeof(CSRouterEngineRecord) == CSRT_ENGINE_RECORD_BYTES, "engine record");
static_assert(sizeof(CoreServiceRouterComponentKey) == 260, "component key record");

bool usable(const CoreServiceRouter *r) { return r && r->built && r->dataXBar && r->service; }

// The receiver of getDataXBarDaemonInfo: one zero-padded engine record per
// neighbour that announces the daemon.
int appendDaemonRecord(DataXBarDaemonInfoReceiver *receiver, int32_t, const void *record, int32_t size)
{
    ZENTArray *array = static_cast<ZENTArray *>(receiver->context);
    if (!array || !record || size <= 0)
        return -1;
    CSRouterEngineRecord r;
    memset(&r, 0, sizeof(r));
    memcpy(r.bytes, record, static_cast<size_t>(size) < sizeof(r) ? static_cast<size_t>(size) : sizeof(r));
    return addToVArray(array, -1, &r) < 0 ? -1 : 0;
}

// Components in name order (the key index). The table is walked under the
// router's mutex, but the operations run after it is left: that mutex is
// also the neighbour lock, and a component's stop may join a thread of its
// own that waits for it in a query. The records stay put (the table has a
// fixed number of slots and entries are only released by a failed add).
template <typename F> void forEachComponent(CoreServiceRouter *r, F f)
{
    ZENTResourceArray *t = &r->components;
    CoreServiceRouterComponent *found[CSRT_COMPONENTS];
    int count = 0;
    lockZENTResourceArray(t);
    const int n = getVSortedArraySize(&t->keyIndex);
    for (int i = 0; i < n && count < CSRT_COMPONENTS; ++i) {
        const CoreServiceRouterComponentKey *k =
            static_cast<const CoreServiceRouterComponentKey *>(getAtIndexVSortedArray(&t->keyIndex, i));
        if (!k)
            continue;
        CoreServiceRouterComponent *c = static_cast<CoreServiceRouterComponent *>(getZENTResource(t, k->id));
        if (c)
            found[count++] = c;
    }
    unlockZENTResourceArray(t);
    for (int i = 0; i < count; ++i)
        f(found[i]);
}

} // namespace

extern "C" int cdgsInfoToCSRouterSimulatorListEntry(void *out, const void *record)
{
    if (!out || !record)
        return -1;
    const CDGSSimulatorInfo *r = static_cast<const CDGSSimulatorInfo *>(record);
    CSRouterSimulatorListEntry *e = static_cast<CSRouterSimulatorListEntry *>(out);
    e->reference = r->reference;
    e->word2 = r->word2;
    memcpy(e->name, r->name, sizeof(e->name));
    e->name[sizeof(e->name) - 1] = '\0';
    e->word1 = r->word1;
    return 0;
}

extern "C" int cdgsInfoToCSRouterPatientListEntry(void *out, const void *record)
{
    if (!out || !record)
        return -1;
    const CDGSPatientInfo *r = static_cast<const CDGSPatientInfo *>(record);
    CSRouterPatientListEntry *e = static_cast<CSRouterPatientListEntry *>(out);
    e->reference = r->reference;
    e->word1 = r->word1;
    e->word2 = r->word2;
    memcpy(e->name, r->name, sizeof(e->name));
    e->name[sizeof(e->name) - 1] = '\0';
    e->finalWord = r->finalWord;
    return 0;
}

extern "C" const CDGSInfoListDescriptor csrt_csgsinfo_proc_simulator = {
    sizeof(CDGSSimulatorInfo), sizeof(CSRouterSimulatorListEntry), cdgsInfoToCSRouterSimulatorListEntry};
extern "C" const CDGSInfoListDescriptor csrt_csgsinfo_proc_patient = {
    sizeof(CDGSPatientInfo), sizeof(CSRouterPatientListEntry), cdgsInfoToCSRouterPatientListEntry};

extern "C" int sortCSRouterComponentIDInfo(const void *key, const void *element)
{
    const CoreServiceRouterComponentKey *a = static_cast<const CoreServiceRouterComponentKey *>(key);
    const CoreServiceRouterComponentKey *b = static_cast<const CoreServiceRouterComponentKey *>(element);
    return strncmp(a->name, b->name, sizeof(a->name));
}

/* ---- Lifecycle -------------------------------------------------------- */

extern "C" CoreServiceRouter *createZENTCoreServiceRouter(void)
{
    CoreServiceRouter *r = static_cast<CoreServiceRouter *>(calloc(1, sizeof(CoreServiceRouter)));
    if (!r)
        return nullptr;
    r->dataXBar = createZENTDataXBar();
    r->service = createZENTCoreDataGeneralServiceLgt();
    if (!r->dataXBar || !r->service) {
        if (r->dataXBar)
            discardZENTDataXBar(r->dataXBar);
        if (r->service)
            discardZENTCoreDataGeneralServiceLgt(r->service);
        free(r);
        return nullptr;
    }
    return r;
}

extern "C" int discardZENTCoreServiceRouter(CoreServiceRouter *r)
{
    if (!r)
        return -1;
    int rc = 0;
    if (r->dataXBar)
        rc |= discardZENTDataXBar(r->dataXBar);
    if (r->service)
        rc |= discardZENTCoreDataGeneralServiceLgt(r->service);
    free(r);
    return rc;
}

extern "C" int initZENTCoreServiceRouter(CoreServiceRouter *r, const CoreServiceRouterConfig *config)
{
    if (!r || !config || !r->dataXBar || !r->service || r->built)
        return -1;
    if (initZENTRecursiveMutex(&r->mutex) != 0)
        return -1;
    if (initZENTDataXBar(r->dataXBar, &config->dataXBar) != 0) {
        destroyZENTMutex(&r->mutex);
        return -1;
    }
    CoreDataGeneralServiceLgtConfig sc = config->service;
    sc.dataXBar = r->dataXBar;
    // Host convention: identity words, key words and the node agree.
    if (sc.serviceKey == 0)
        sc.serviceKey = config->dataXBar.id;
    if (initZENTCoreDataGeneralServiceLgt(r->service, &sc) != 0) {
        destroyZENTDataXBar(r->dataXBar);
        destroyZENTMutex(&r->mutex);
        return -1;
    }
    setCDGSLgtXBarID(r->service, config->dataXBar.id);
    if (setCoreServiceNeighborLock(r->service, &r->mutex) != 0 ||
        initZENTResourceArray(&r->components, CSRT_COMPONENTS, 0, CSRT_COMPONENTS,
                              sizeof(CoreServiceRouterComponentKey), sizeof(CoreServiceRouterComponent),
                              sortCSRouterComponentIDInfo) != 0) {
        destroyZENTCoreDataGeneralServiceLgt(r->service);
        destroyZENTDataXBar(r->dataXBar);
        destroyZENTMutex(&r->mutex);
        return -1;
    }
    setZENTResourceArrayLock(&r->components, &r->mutex);
    r->built = 1;
    r->started = 0;
    return 0;
}

extern "C" int setZENTCoreServiceRouterAdvDaemon(CoreServiceRouter *r, const uint32_t *address, uint16_t port,
                                                 const uint32_t *further)
{
    if (!usable(r) || !address || !further)
        return -1;
    return setDataXBarUDPMCastDaemon(r->dataXBar, address, port, further);
}

extern "C" int startZENTCoreServiceRouter(CoreServiceRouter *r)
{
    if (!usable(r))
        return -1;
    if (startZENTDataXBar(r->dataXBar) != 0) {
        LOGprintf(0, kSource, 422, ZENTLOG_ERROR, "Start Data Cross Bar failed!\n");
        return -1;
    }
    if (startZENTCoreDataGeneralServiceLgt(r->service) != 0) {
        stopZENTDataXBar(r->dataXBar);
        LOGprintf(0, kSource, 431, ZENTLOG_ERROR, "Start Core Service General Service (Light)  failed!\n");
        return -1;
    }
    int rc = 0;
    forEachComponent(r, [&](CoreServiceRouterComponent *c) {
        if (c->state == 1 || !c->start)
            return;
        const int one = c->start(c, nullptr);
        if (one == 0)
            c->state = 1;
        rc |= one;
    });
    if (rc == -1) {
        stopZENTCoreDataGeneralServiceLgt(r->service);
        stopZENTDataXBar(r->dataXBar);
        LOGprintf(0, kSource, 441, ZENTLOG_ERROR, "Start Core Service Router Array failed!\n");
        return -1;
    }
    r->started = 1;
    return 0;
}

extern "C" int stopZENTCoreServiceRouter(CoreServiceRouter *r)
{
    if (!usable(r))
        return -1;
    int rc = 0;
    forEachComponent(r, [&](CoreServiceRouterComponent *c) {
        if (c->state != 1)
            return;
        if (c->stop)
            rc |= c->stop(c, nullptr);
        c->state = 0;
    });
    // The service's threads use the node: they end first.
    rc |= stopZENTCoreDataGeneralServiceLgt(r->service);
    rc |= stopZENTDataXBar(r->dataXBar);
    r->started = 0;
    return rc;
}

extern "C" int waitZENTCoreServiceRouter(CoreServiceRouter *r)
{
    if (!usable(r))
        return -1;
    return waitZENTDataXBar(r->dataXBar);
}

// Reverse of the build: components, then the service (its threads take the
// mutex as the neighbour lock and use the node), then the node, then the
// table and the mutex.
extern "C" int destroyZENTCoreServiceRouter(CoreServiceRouter *r)
{
    if (!usable(r))
        return -1;
    int rc = 0;
    forEachComponent(r, [&](CoreServiceRouterComponent *c) {
        if (c->stop && c->state == 1)
            rc |= c->stop(c, nullptr);
        c->state = 0;
    });
    rc |= destroyZENTCoreDataGeneralServiceLgt(r->service);
    rc |= destroyZENTDataXBar(r->dataXBar);
    rc |= destroyZENTResourceArray(&r->components);
    rc |= destroyZENTMutex(&r->mutex);
    r->built = 0;
    r->started = 0;
    return rc;
}

extern "C" ZENTDataXBar *getCoreServiceRouterDataXBar(CoreServiceRouter *r) { return r ? r->dataXBar : nullptr; }

extern "C" CoreDataGeneralServiceLgt *getCoreServiceRouterService(CoreServiceRouter *r)
{
    return r ? r->service : nullptr;
}

/* ---- Components -------------------------------------------------------- */

extern "C" int addCoreServiceRouterComponent(CoreServiceRouter *r, const CoreServiceRouterComponent *component,
                                             void *argument)
{
    if (!usable(r) || !component || !component->create)
        return -1;
    const size_t len = strnlen(component->name, sizeof(component->name));
    if (len == 0 || len >= sizeof(component->name))
        return -1;
    CoreServiceRouterComponentKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.name, component->name, len);
    lockZENTMutex(&r->mutex);
    if (locateZENTResource(&r->components, &key) >= 0) {
        unlockZENTMutex(&r->mutex);
        return -1;
    }
    const int id = acquireZENTResource(&r->components, &key);
    if (id < 0) {
        unlockZENTMutex(&r->mutex);
        return -1;
    }
    int rc = setZENTResource(&r->components, id, component);
    CoreServiceRouterComponent *stored = static_cast<CoreServiceRouterComponent *>(getZENTResource(&r->components, id));
    if (rc != 0 || !stored) {
        releaseZENTResource(&r->components, id);
        unlockZENTMutex(&r->mutex);
        return -1;
    }
    stored->state = 0;
    if (!stored->instance) {
        stored->instance = stored->create(stored);
        if (!stored->instance) {
            releaseZENTResource(&r->components, id);
            unlockZENTMutex(&r->mutex);
            return -1;
        }
    }
    if (stored->add)
        rc = stored->add(stored, argument);
    unlockZENTMutex(&r->mutex);
    return rc;
}

extern "C" CoreServiceRouterComponent *getCoreServiceRouterComponent(CoreServiceRouter *r, const char *name)
{
    if (!usable(r) || !name)
        return nullptr;
    CoreServiceRouterComponentKey key;
    memset(&key, 0, sizeof(key));
    strncpy(key.name, name, sizeof(key.name) - 1);
    const int id = locateZENTResource(&r->components, &key);
    return id < 0 ? nullptr : static_cast<CoreServiceRouterComponent *>(getZENTResource(&r->components, id));
}

/* ---- Queries ------------------------------------------------------------ */

extern "C" int csrtGetDaemonInformation(CoreServiceRouter *r, int32_t type, ZENTArray *array)
{
    if (!usable(r) || !array)
        return -1;
    if (initZENTArray(array, 16, 8, CSRT_ENGINE_RECORD_BYTES) != 0)
        return -1;
    DataXBarDaemonInfoReceiver receiver;
    receiver.callback = appendDaemonRecord;
    receiver.context = array;
    if (getDataXBarDaemonInfo(r->dataXBar, type, &receiver) < 0 && getVArraySize(array) == 0) {
        deleteZENTArray(array);
        return -1;
    }
    return getVArraySize(array);
}

// An engine's daemon record belongs to a simulator when the record's node
// ID and the simulator's reference carry the same key in their upper 16
// bits (the engine's node ID is its key, its low half zero).
extern "C" int csrtGetSimulationEngineByReference(CoreServiceRouter *r, int32_t reference, void *record)
{
    if (!usable(r) || !record || reference == CSRT_NOT_FOUND)
        return -1;
    ZENTArray array;
    const int n = csrtGetDaemonInformation(r, CSRT_ENGINE_DAEMON, &array);
    if (n < 0)
        return -1;
    const uint32_t key = static_cast<uint32_t>(reference) & kKeyMask;
    int found = 0;
    for (int i = 0; i < n; ++i) {
        const CSRouterEngineRecord *e = static_cast<const CSRouterEngineRecord *>(getFromVArray(&array, i));
        if (e && (static_cast<uint32_t>(e->info.nodeId) & kKeyMask) == key) {
            memcpy(record, e, sizeof(*e));
            found = 1;
            break;
        }
    }
    deleteZENTArray(&array);
    return found;
}

extern "C" int32_t csrtGetSimulationEngineByName(CoreServiceRouter *r, const char *name, void *record)
{
    if (!usable(r) || !name || !record)
        return CSRT_NOT_FOUND;
    ZENTArray list;
    if (initZENTArray(&list, 16, 8, sizeof(CSRouterSimulatorListEntry)) != 0)
        return CSRT_NOT_FOUND;
    int32_t answer = CSRT_NOT_FOUND;
    const int n = x_getRemoteSimulatorList(r->service, &list, &csrt_csgsinfo_proc_simulator);
    // A prefix match: the comparison covers the given name's length only.
    const size_t len = strnlen(name, CS_NAME_BYTES);
    for (int i = 0; i < n; ++i) {
        const CSRouterSimulatorListEntry *e = static_cast<const CSRouterSimulatorListEntry *>(getFromVArray(&list, i));
        if (!e || strncmp(e->name, name, len) != 0)
            continue;
        if (csrtGetSimulationEngineByReference(r, e->reference, record) == 1)
            answer = e->reference;
        break;
    }
    deleteZENTArray(&list);
    return answer;
}

extern "C" int csrtGetSimulatorList(CoreServiceRouter *r, ZENTArray *array)
{
    if (!usable(r) || !array)
        return -1;
    return x_getRemoteSimulatorList(r->service, array, &csrt_csgsinfo_proc_simulator);
}

extern "C" int csrtGetPatientList(CoreServiceRouter *r, ZENTArray *array)
{
    if (!usable(r) || !array)
        return -1;
    return x_getRemotePatientList(r->service, array, &csrt_csgsinfo_proc_patient);
}

extern "C" int csrtGetCoreServiceList(CoreServiceRouter *r, CSRouterServiceListReceiver *receiver)
{
    if (!usable(r) || !receiver || !receiver->append)
        return -1;
    ZENTArray list;
    if (initZENTArray(&list, 16, 8, sizeof(CSRouterServiceListEntry)) != 0)
        return -1;
    const int n = x_getCoreServiceList(r->service, &list);
    int rc = n < 0 ? -1 : 0;
    for (int i = 0; i < n; ++i) {
        const CSRouterServiceListEntry *e = static_cast<const CSRouterServiceListEntry *>(getFromVArray(&list, i));
        if (e && receiver->append(receiver, e) != 0)
            rc = -1;
    }
    deleteZENTArray(&list);
    return rc < 0 ? -1 : n;
}

extern "C" int csrtGetScenarioList(void) { return 0; }
