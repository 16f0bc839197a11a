// Service array: service ID -> provider pointer, one locked resource array.

#include "ZENTServiceArray.h"

#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

static_assert(sizeof(ServiceProviderIDInfo) == 8, "key record is two words");

namespace {

using ProviderSlot = ServiceProvider *;

bool usable(ZENTServiceArray *a) { return a && a->services.keyed; }

// Caller holds the lock. The pool's ID of serviceId, or -1.
int idOf(ZENTServiceArray *a, int serviceId)
{
    ServiceProviderIDInfo key{-1, serviceId};
    return locateZENTResource(&a->services, &key);
}

} // namespace

extern "C" {

int sortServiceProviderIDInfo(const void *key, const void *element)
{
    const int32_t a = static_cast<const ServiceProviderIDInfo *>(key)->serviceId;
    const int32_t b = static_cast<const ServiceProviderIDInfo *>(element)->serviceId;
    return (a > b) - (a < b);
}

int initZENTServiceArray(ZENTServiceArray *array, const int32_t *capacity)
{
    if (!array)
        return -1;
    std::memset(array, 0, sizeof(*array));
    const int n = (capacity && *capacity > 0) ? *capacity : ZENT_SERVICE_ARRAY_DEFAULT_CAPACITY;
    if (initZENTResourceArray(&array->services, n, 0, n, sizeof(ServiceProviderIDInfo),
                              sizeof(ProviderSlot), sortServiceProviderIDInfo) != 0)
        return -1;
    if (initZENTRecursiveMutex(&array->lock) != 0) {
        destroyZENTResourceArray(&array->services);
        return -1;
    }
    setZENTResourceArrayLock(&array->services, &array->lock);
    return 0;
}

int destroyZENTServiceArray(ZENTServiceArray *array)
{
    if (!array)
        return -1;
    if (!usable(array))
        return 0;
    int rc = destroyZENTResourceArray(&array->services);
    rc |= destroyZENTMutex(&array->lock) == 0 ? 0 : -1;
    return rc;
}

int addZENTServiceArrayService(ZENTServiceArray *array, int serviceId, ServiceProvider *provider)
{
    if (!usable(array) || serviceId < 0 || !provider)
        return -1;
    const ProviderSlot slot = provider;
    lockZENTResourceArray(&array->services);
    int id = idOf(array, serviceId);
    if (id < 0) {
        ServiceProviderIDInfo key{-1, serviceId};
        id = acquireZENTResource(&array->services, &key);
    }
    const int rc = id >= 0 ? setZENTResource(&array->services, id, &slot) : -1;
    unlockZENTResourceArray(&array->services);
    return rc == 0 ? serviceId : -1;
}

int removeZENTServiceArrayService(ZENTServiceArray *array, int serviceId)
{
    if (!usable(array) || serviceId < 0)
        return -1;
    lockZENTResourceArray(&array->services);
    const int id = idOf(array, serviceId);
    int rc = -1;
    if (id >= 0) {
        const ProviderSlot none = nullptr;
        setZENTResource(&array->services, id, &none);
        rc = releaseZENTResource(&array->services, id);
    }
    unlockZENTResourceArray(&array->services);
    return rc;
}

ServiceProvider *getZENTServiceArrayService(ZENTServiceArray *array, int serviceId)
{
    if (!usable(array) || serviceId < 0)
        return nullptr;
    ProviderSlot provider = nullptr;
    lockZENTResourceArray(&array->services);
    const int id = idOf(array, serviceId);
    const void *slot = id >= 0 ? getZENTResource(&array->services, id) : nullptr;
    if (slot)
        std::memcpy(&provider, slot, sizeof(provider));
    unlockZENTResourceArray(&array->services);
    return provider;
}

} // extern "C"
