/*
 * Data subscription sets: the bookkeeping of one direction of variable
 * exchange with the simulation engine.
 *
 * A set gives every variable a small integer sub ID (0, 1, 2, ...), finds it
 * again by ID, alias, name or variable key, and files it into one of its
 * update groups, each with its own period. What a group keeps per member is
 * decided by four group operations given at initialisation; the group record
 * of the simulation data client is in SEDataSubscriptionGroup.h.
 *
 * Add, move and remove run under the set's recursive mutex, which is also
 * the lock of the entries' resource array. Entry and group pointers handed
 * out by the lookups point into the set's storage: hold the set's lock
 * (lockZENTDataSubscription) while using them when other threads may add or
 * remove entries.
 */
#ifndef KORA_FWCLIENT_DATASUBSCRIPTION_H
#define KORA_FWCLIENT_DATASUBSCRIPTION_H

#include <pthread.h>
#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Width of an alias or name field: at most 31 characters and a NUL. A
 * string of 32 characters or more names nothing. */
#define DATASUB_NAME_BYTES 32
/* variableKey of a variable that has no integer key. */
#define DATASUB_NO_KEY 0x7fffffff
/* Most sub IDs a set hands out. */
#define DATASUB_MAX_IDS 2048
/* mode of a freshly made entry. */
#define DATASUB_MODE_NEW 5

/* Smallest entry slot; smaller configured sizes are raised to it. The bytes
 * past DataSubscriptionEntry belong to the owner and start zeroed. */
#define DATASUB_MIN_ENTRY_SIZE 88
/* Smallest group record; smaller configured sizes are raised to it (and to
 * sizeof(DataSubscriptionGroup) where that is larger). */
#define DATASUB_MIN_GROUP_SIZE 180
#define DATASUB_DEFAULT_ID_CAPACITY 256
#define DATASUB_DEFAULT_GROUP_CAPACITY 32

/* Key record with which callers name a variable and which the set's
 * indexes hold. 72 bytes. */
typedef struct DataSubscriptionIDInfo {
    int32_t subId;                   /* filled in by the set */
    char alias[DATASUB_NAME_BYTES];  /* NUL-terminated */
    int32_t variableKey;             /* DATASUB_NO_KEY: none */
    char name[DATASUB_NAME_BYTES];   /* NUL-terminated */
} DataSubscriptionIDInfo;

/* Head of every entry slot, one per sub ID. */
typedef struct DataSubscriptionEntry {
    int32_t subId;
    int32_t variableKey;
    char alias[DATASUB_NAME_BYTES];  /* the name when the key record had no alias */
    char name[DATASUB_NAME_BYTES];
    int32_t mode;                    /* DATASUB_MODE_NEW when made; the owner's */
    int32_t group;                   /* period of the group the entry is filed in */
    /* the owner's words follow, up to the configured entry size */
} DataSubscriptionEntry;

/* A group definition, and the key with which groups are found (by period).
 * 12 bytes. */
typedef struct DataSubscriptionGroupDef {
    int32_t label;
    int32_t period;   /* microseconds, not negative */
    int32_t type;     /* must equal the set's group type */
} DataSubscriptionGroupDef;

/* Argument of the group init operation. */
typedef struct DataSubscriptionGroupInit {
    int32_t type;
    int32_t label;
    int32_t period;
    int32_t capacity; /* members; 0 or less gives the group's default */
} DataSubscriptionGroupInit;

/* Head of every group record. The set sorts groups by period and sets the
 * divider and timer; everything after the head belongs to the group
 * operations. */
typedef struct DataSubscriptionGroup {
    int32_t label;
    int32_t period;             /* the sort key */
    int32_t type;
    ZENTSortedArray members;    /* 32-bit sub IDs, ascending */
    int32_t divider;            /* period / timer period; -1 until a timer is set */
    SchedulerTimer *timer;      /* NULL until a timer is set */
} DataSubscriptionGroup;

/* Group operations: group points to a record of the set's group record size
 * whose head is a DataSubscriptionGroup. 0 on success, -1 on failure. */
typedef int (*DataSubscriptionGroupInitFunc)(void *group, const DataSubscriptionGroupInit *init);
typedef int (*DataSubscriptionGroupDestroyFunc)(void *group);
typedef int (*DataSubscriptionGroupMemberFunc)(void *group, int32_t subId);

typedef struct ZENTDataSubscriptionConfig {
    int32_t groupType;
    int32_t entrySize;          /* below DATASUB_MIN_ENTRY_SIZE: that size */
    int32_t setType;            /* 0 or 1 */
    int32_t idCapacity;         /* not positive: 256; more than 2048: 2048 */
    int32_t groupCapacity;      /* negative: 32 */
    int32_t groupCapacityCopy;  /* receives the group capacity in the set's copy */
    int32_t groupRecordSize;    /* below DATASUB_MIN_GROUP_SIZE: that size */
    int32_t groupTypeCopy;      /* receives the group type in the set's copy */
    DataSubscriptionGroupInitFunc groupInit;
    DataSubscriptionGroupDestroyFunc groupDestroy;
    DataSubscriptionGroupMemberFunc groupAddMember;
    DataSubscriptionGroupMemberFunc groupDelMember;
} ZENTDataSubscriptionConfig;

/* Set types: 1 keeps the faster of the old and the new group on a move. */
#define DATASUB_SET_PLAIN 0
#define DATASUB_SET_KEEP_FASTER 1

typedef struct ZENTDataSubscription ZENTDataSubscription;
struct ZENTDataSubscription {
    int32_t setType;
    ZENTResourceArray entries;      /* key record DataSubscriptionIDInfo; resource = entry */
    int32_t groupType;
    ZENTSortedArray groups;         /* group records by period, fixed capacity */
    DataSubscriptionGroupInitFunc groupInit;
    DataSubscriptionGroupDestroyFunc groupDestroy;
    DataSubscriptionGroupMemberFunc groupAddMember;
    DataSubscriptionGroupMemberFunc groupDelMember;
    ZENTSortedArray keyIndex;       /* DataSubscriptionIDInfo by variableKey */
    ZENTSortedArray nameIndex;      /* DataSubscriptionIDInfo by name */
    pthread_mutex_t lock;           /* recursive */
    ZENTDataSubscriptionConfig config; /* the configuration as applied */
    int32_t entrySize;
    int32_t groupRecordSize;

    int (*add)(ZENTDataSubscription *set, int32_t *group, const DataSubscriptionIDInfo *info);
    int (*remove)(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info);
    int (*setTimer)(ZENTDataSubscription *set, SchedulerTimer *timer);
    int (*addGroup)(ZENTDataSubscription *set, const DataSubscriptionGroupDef *definition);
    int (*delGroup)(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
    void *(*getGroup)(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
    DataSubscriptionEntry *(*getByID)(ZENTDataSubscription *set, int32_t subId);
    DataSubscriptionEntry *(*getByAlias)(ZENTDataSubscription *set, const char *alias);
    DataSubscriptionEntry *(*getByKey)(ZENTDataSubscription *set, int32_t variableKey);
    DataSubscriptionEntry *(*getByName)(ZENTDataSubscription *set, const char *name);
};

/* The eight update groups of the simulation data client, type 0, in the
 * order in which the data controller adds them. */
#define ZENT_DATACTRL_SIMSUB_GROUP_COUNT 8
extern const DataSubscriptionGroupDef zent_datactrl_simsub_grp[ZENT_DATACTRL_SIMSUB_GROUP_COUNT];

/* Orders of the indexes (key first, element second). */
int sortDataSubscriptionIDInfo(const void *key, const void *element);
int sortDataSubscriptionIDInfoByName(const void *key, const void *element);
int sortDataSubscriptionIDVariableKey(const void *key, const void *element);
int sortDataSubscriptionGroupKey(const void *key, const void *element);
int sortDataSubscriptionIDKey(const void *key, const void *element);

/* Set-up. Any failing step undoes the earlier ones and gives -1. */
int initZENTDataSubscriptionArray(ZENTDataSubscription *set, const ZENTDataSubscriptionConfig *config);
int initZENTDataSubscriptionAgent(ZENTDataSubscription *set, const ZENTDataSubscriptionConfig *config);
/* Destroys groups, indexes, entries and the lock; the OR of the results. */
int destroyZENTDataSubscriptionArray(ZENTDataSubscription *set);
int destroyZENTDataSubscriptionAgent(ZENTDataSubscription *set);

int lockZENTDataSubscription(ZENTDataSubscription *set);
int unlockZENTDataSubscription(ZENTDataSubscription *set);

/* *group is the requested period (not negative) and receives the period of
 * the group used. Returns the sub ID (the existing one when the variable is
 * present, after moving it), or -1. */
int addZENTDataSubscription(ZENTDataSubscription *set, int32_t *group, const DataSubscriptionIDInfo *info);
/* Moves an existing entry to the group of *group (which receives the period
 * used). 0, or -1. */
int updateZENTDataSubscription(ZENTDataSubscription *set, int32_t *group, const DataSubscriptionIDInfo *info);
/* Removes the entry named by info's alias or, without an alias, by its key
 * and name. 0, the OR of the failing steps, or -1 when nothing is found. */
int delZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info);
/* 1 found (sub ID through id when given), 0 not found, -1 when key and
 * name lead to two different entries or info names nothing usable. */
int hasZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info, int32_t *id);

DataSubscriptionEntry *getZENTDataSubscriptionBySubID(ZENTDataSubscription *set, int32_t subId);
DataSubscriptionEntry *getZENTDataSubscriptionBySubAlias(ZENTDataSubscription *set, const char *alias);
DataSubscriptionEntry *getZENTDataSubscriptionByVarname(ZENTDataSubscription *set, const char *name);
DataSubscriptionEntry *getZENTDataSubscriptionByVarkey(ZENTDataSubscription *set, int32_t variableKey);

/* 1 a group was made, 0 a group of that period exists, -1 on failure. */
int addGroupZENTDataSubscriptionArray(ZENTDataSubscription *set, const DataSubscriptionGroupDef *definition);
/* Group whose period equals key->period. */
int delGroupZENTDataSubscriptionArray(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
void *getGroupZENTDataSubscriptionArray(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
/* Groups in period order: their number, and the one at an index. */
int getGroupCountZENTDataSubscription(ZENTDataSubscription *set);
void *getGroupAtZENTDataSubscription(ZENTDataSubscription *set, int index);

/* Needs timer->period >= 1; gives every group of non-negative period the
 * timer and divider = period / timer period. 0, or -1. */
int setZENTDataSubscriptionTimer(ZENTDataSubscription *set, SchedulerTimer *timer);

/* The operations installed by initZENTDataSubscriptionAgent. */
int addSubToZENTDataSubscription(ZENTDataSubscription *set, int32_t *group, const DataSubscriptionIDInfo *info);
int delSubFromZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info);
int setSubTimerForZENTDataSubscription(ZENTDataSubscription *set, SchedulerTimer *timer);
int addGroupToZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionGroupDef *definition);
int delGroupFromZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
void *getGroupFromZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key);
DataSubscriptionEntry *getSubFromZENTDataSubscriptionByID(ZENTDataSubscription *set, int32_t subId);
DataSubscriptionEntry *getSubFromZENTDataSubscriptionByAlias(ZENTDataSubscription *set, const char *alias);
DataSubscriptionEntry *getSubFromZENTDataSubscriptionByKey(ZENTDataSubscription *set, int32_t variableKey);
DataSubscriptionEntry *getSubFromZENTDataSubscriptionByName(ZENTDataSubscription *set, const char *name);

#ifdef __cplusplus
}
#endif

#endif
