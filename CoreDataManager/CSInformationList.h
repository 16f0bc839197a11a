/*
 * Core service information list: what a core data general service knows
 * about one kind of item, its own or advertised by others.
 *
 * Entries are fixed-size information records kept sorted by the user's sort
 * function. The first word of every record is `ttl` (int32), the number of
 * ageing passes it has left; the rest belongs to the list's user. The list
 * converts between its records and the advertisement records that travel on
 * the wire, and can replace its whole content, or the content of one source,
 * by a new set of advertisements in one step.
 *
 * A record is expired when its ttl is not positive: ageing removes a record
 * when its decremented ttl is 0 or less, purge removes every such record.
 *
 * Key records handed to the operations are laid out as information records
 * (ttl word first, ignored) and are at least the record size long; the
 * operations that work on one source copy the key before the key function
 * changes it, so the caller's key is never modified.
 *
 * Locking: the owner installs a recursive mutex (setCSInformationListLock)
 * as the lock of the entries. Every operation takes it, so an event callback
 * may call back into the list. A pointer returned by get, get at index or
 * get all stays valid only while the caller holds lockCSInformationList:
 * any change may move the records. Readers that do not hold the lock use
 * copyCSInformationListEntry or getCSInformationListAdvertisements.
 */
#ifndef KORA_COREDATA_CSINFORMATIONLIST_H
#define KORA_COREDATA_CSINFORMATIONLIST_H

#include <pthread.h>
#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events handed to the event callback. */
#define CS_INFO_EVENT_ADDED    0   /* data: the stored entry, after the insertion */
#define CS_INFO_EVENT_REMOVING 1   /* data: the entry, before it is removed */
#define CS_INFO_EVENT_REPLACING 2  /* data: CSInformationListReplace, before the copy */

/* Steps of the key function. */
#define CS_INFO_KEY_FIRST   0   /* the lowest key of the key record's source */
#define CS_INFO_KEY_AFTER   1   /* the first key after the source */
#define CS_INFO_KEY_RESTORE 2   /* undoes step 1 */

typedef struct CSInformationList CSInformationList;

/* Record <-> advertisement conversion: (list, out, in) -> 0 / -1. */
typedef int (*CSInfoConvertFunc)(CSInformationList *list, void *out, const void *in);
typedef void (*CSInfoEventFunc)(CSInformationList *list, int event, void *data);
typedef int (*CSInfoKeyFunc)(CSInformationList *list, void *keyRecord, int step);
/* 1 when entry belongs to the source of keyRecord. */
typedef int (*CSInfoCheckKeyFunc)(CSInformationList *list, const void *keyRecord, const void *entry);

typedef struct CSInformationListReplace {
    void *stored;          /* the entry in the list */
    const void *record;    /* what it is about to become */
} CSInformationListReplace;

struct CSInformationList {
    int32_t recordSize;
    int32_t advertisementSize;
    int32_t initialTtl;
    CSInfoConvertFunc toAdvertisement;
    CSInfoConvertFunc fromAdvertisement;
    CSInfoEventFunc event;
    CSInfoKeyFunc key;
    CSInfoCheckKeyFunc checkKey;

    int (*add)(CSInformationList *list, const void *record);
    int (*remove)(CSInformationList *list, const void *key);
    int (*update)(CSInformationList *list, const void *record);
    int (*reset)(CSInformationList *list, const void *key);
    int (*refresh)(CSInformationList *list, int count, const void *advertisements);
    int (*refreshKey)(CSInformationList *list, const void *key, int count, const void *advertisements);
    void *(*get)(CSInformationList *list, const void *key);
    void *(*getAtIndex)(CSInformationList *list, int index);
    void *(*getAll)(CSInformationList *list);
    int (*getSize)(CSInformationList *list);
    int (*ttlAll)(CSInformationList *list);
    int (*markAll)(CSInformationList *list, int value);
    int (*purge)(CSInformationList *list);
    int (*refreshWith)(CSInformationList *list, int count, const void *elements, int stride,
                       CSInfoConvertFunc converter);
    int (*setLock)(CSInformationList *list, pthread_mutex_t *mutex);
    int (*lock)(CSInformationList *list);
    int (*unlock)(CSInformationList *list);

    ZENTSortedArray entries;   /* information records by the sort function */
    void *user;                /* the configuration's user word */
    void *scratch;             /* one record, used while refreshing */
    int32_t maxEntries;        /* 0: no bound */
};

typedef struct CSInformationListConfig {
    int32_t capacity;              /* initial entries, positive; grows by half of it */
    int32_t recordSize;            /* more than 4 */
    int32_t advertisementSize;     /* positive */
    int32_t initialTtl;            /* positive */
    CSInfoConvertFunc toAdvertisement;    /* NULL: infoConversionCSInformationList */
    CSInfoConvertFunc fromAdvertisement;  /* NULL: infoConversionCSInformationList */
    CSInfoEventFunc event;         /* may be NULL */
    CSInfoKeyFunc key;             /* may be NULL: no refresh or reset by source */
    CSInfoCheckKeyFunc checkKey;   /* may be NULL: likewise */
    ZENTCompareFunc sort;          /* mandatory */
    void *user;
    int32_t maxEntries;            /* most entries the list takes; 0 or less: no bound */
} CSInformationListConfig;

/* The default converter: copies the record when record and advertisement
 * sizes are equal, fails otherwise. */
int infoConversionCSInformationList(CSInformationList *list, void *out, const void *in);

int initCSInformationList(CSInformationList *list, const CSInformationListConfig *config);
int destroyCSInformationList(CSInformationList *list);

int addCSInformationListEntry(CSInformationList *list, const void *record);
int updateCSInformationListEntry(CSInformationList *list, const void *record);
int delCSInformationListEntry(CSInformationList *list, const void *key);
void *getCSInformationListEntry(CSInformationList *list, const void *key);
void *getCSInformationListEntryAtIndex(CSInformationList *list, int index);
void *getAllCSInformationListEntries(CSInformationList *list);
int getCSInformationListSize(CSInformationList *list);
/* Copies the record with that key into out (record size bytes); 0 / -1. */
int copyCSInformationListEntry(CSInformationList *list, const void *key, void *out);
/* Converts the records, in order, into advertisement records laid one
 * after another in buffer, as many as the given bytes hold; returns how many. */
int getCSInformationListAdvertisements(CSInformationList *list, void *buffer, int bytes);

int ttlAllCSInformationListEntries(CSInformationList *list);
int markAllCSInformationListEntries(CSInformationList *list, int value);
int purgeCSInformationList(CSInformationList *list);

/* The refreshes return 0, or -1 for bad arguments or when an advertisement
 * could not be converted or taken (the others are still applied). */
int refreshCSInformationList(CSInformationList *list, int count, const void *advertisements);
int refreshCSInformationListWith(CSInformationList *list, int count, const void *elements, int stride,
                                 CSInfoConvertFunc converter);
int refreshKeyCSInformationList(CSInformationList *list, const void *key, int count,
                                const void *advertisements);
int resetCSInformationListEntries(CSInformationList *list, const void *key);

int setCSInformationListLock(CSInformationList *list, pthread_mutex_t *mutex);
int lockCSInformationList(CSInformationList *list);
int unlockCSInformationList(CSInformationList *list);

#ifdef __cplusplus
}
#endif

#endif
