/*
 * Service array: the node's table from service IDs to their providers, a
 * resource array keyed by service ID and guarded by its own recursive mutex.
 * The array stores provider pointers only; the providers belong to whoever
 * registered them. The record holds a mutex: it is not moved or copied while
 * initialised.
 */
#ifndef KORA_DATAXBAR_ZENTSERVICEARRAY_H
#define KORA_DATAXBAR_ZENTSERVICEARRAY_H

#include <pthread.h>
#include <stdint.h>

#include "DataCrossBar/ServiceProvider.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZENT_SERVICE_ARRAY_DEFAULT_CAPACITY 32

/* Key record of an entry: the pool's ID, then the service ID it is sorted by. */
typedef struct ServiceProviderIDInfo {
    int32_t id;
    int32_t serviceId;
} ServiceProviderIDInfo;

typedef struct ZENTServiceArray {
    ZENTResourceArray services;   /* resource = ServiceProvider pointer */
    pthread_mutex_t lock;         /* recursive; guards services */
} ZENTServiceArray;

int sortServiceProviderIDInfo(const void *key, const void *element);

/* capacity NULL or not positive: 32 entries; the table does not grow. */
int initZENTServiceArray(ZENTServiceArray *array, const int32_t *capacity);
int destroyZENTServiceArray(ZENTServiceArray *array);
/* Registers or replaces the provider of serviceId; returns serviceId or -1. */
int addZENTServiceArrayService(ZENTServiceArray *array, int serviceId, ServiceProvider *provider);
int removeZENTServiceArrayService(ZENTServiceArray *array, int serviceId);
ServiceProvider *getZENTServiceArrayService(ZENTServiceArray *array, int serviceId);

#ifdef __cplusplus
}
#endif

#endif
