/*
 * ZENTResourceArray: pool of fixed-size resource slots addressed by the IDs
 * of an embedded UniqueIDArray, optionally findable by a key record (first
 * 32-bit field = the ID) through a sorted key index. Locks only when a
 * mutex is installed; the mutex must be recursive (initZENTRecursiveMutex).
 */
#ifndef KORA_FUNDAMENT_ZENTRESOURCEARRAY_H
#define KORA_FUNDAMENT_ZENTRESOURCEARRAY_H

#include <pthread.h>
#include <stdint.h>

#include "UniqueIDArray.h"
#include "ZENTArray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZENTResourceArray ZENTResourceArray;
struct ZENTResourceArray {
    int32_t initialCount;   /* slots allocated at initialisation */
    int32_t expandStep;     /* slots per growth; 0 = fixed */
    int32_t maxCount;       /* limit on IDs */
    int32_t keySize;        /* bytes per key record, at least 4 */
    int32_t resourceSize;   /* bytes per resource slot */
    ZENTArray resources;    /* slot index = ID */
    UniqueIDArray ids;      /* the ID records are the key records */
    ZENTSortedArray keyIndex; /* key records by the comparator; empty when unkeyed */
    pthread_mutex_t *resourceLock;

    /* key may be NULL; otherwise the ID is written into its first field. */
    int (*acquire)(ZENTResourceArray *r, void *key);
    int (*locate)(ZENTResourceArray *r, const void *key);
    int (*release)(ZENTResourceArray *r, int id);
    void *(*get)(ZENTResourceArray *r, int id);
    int (*set)(ZENTResourceArray *r, int id, const void *resource);
    int (*setKey)(ZENTResourceArray *r, int id, const void *key);
    int (*setLock)(ZENTResourceArray *r, pthread_mutex_t *mutex);
    int (*lock)(ZENTResourceArray *r);
    int (*unlock)(ZENTResourceArray *r);
    int (*getSize)(ZENTResourceArray *r);
    int (*getInuseSize)(ZENTResourceArray *r);
    void *(*getAll)(ZENTResourceArray *r);
    ZENTCompareFunc keyed;  /* the comparator; non-NULL = keyed */
};

/* compare NULL = unkeyed. */
int initZENTResourceArray(ZENTResourceArray *r, int initialCount, int expandStep,
                          int maxCount, int keySize, int resourceSize,
                          ZENTCompareFunc compare);
int destroyZENTResourceArray(ZENTResourceArray *r);

int acquireZENTResource(ZENTResourceArray *r, void *key);
int locateZENTResource(ZENTResourceArray *r, const void *key);
int releaseZENTResource(ZENTResourceArray *r, int id);
void *getZENTResource(ZENTResourceArray *r, int id);
int setZENTResource(ZENTResourceArray *r, int id, const void *resource);
int setZENTResourceKey(ZENTResourceArray *r, int id, const void *key);
int setZENTResourceArrayLock(ZENTResourceArray *r, pthread_mutex_t *mutex);
int lockZENTResourceArray(ZENTResourceArray *r);
int unlockZENTResourceArray(ZENTResourceArray *r);
int getZENTResourceArraySize(ZENTResourceArray *r);
int getZENTResourceArrayInuseSize(ZENTResourceArray *r);
void *getAllZENTResource(ZENTResourceArray *r);

#ifdef __cplusplus
}
#endif

#endif
