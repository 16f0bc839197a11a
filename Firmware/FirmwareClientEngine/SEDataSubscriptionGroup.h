/*
 * The update group of the simulation data client: per member sub ID it keeps
 * four 32-bit words, localId, value, dirty and scale, in arrays parallel to
 * the sorted member IDs. The set that owns the group guards it with its lock.
 */
#ifndef KORA_FWCLIENT_SEDATASUBSCRIPTIONGROUP_H
#define KORA_FWCLIENT_SEDATASUBSCRIPTIONGROUP_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "DataSubscription.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The only group type this group accepts. */
#define SE_GROUP_TYPE 0
#define SE_GROUP_DEFAULT_CAPACITY 128
#define SE_GROUP_DEFAULT_GROWTH 64
/* Group record size the data controller configures. The set raises it to
 * sizeof(ZENTSEDataSubscriptionGroup) where the record is larger (64-bit
 * hosts); use SE_GROUP_RECORD_SIZE for a size that always fits. */
#define SE_GROUP_CONFIGURED_SIZE 528
#define SE_GROUP_RECORD_SIZE \
    (sizeof(ZENTSEDataSubscriptionGroup) > SE_GROUP_CONFIGURED_SIZE \
         ? (int32_t)sizeof(ZENTSEDataSubscriptionGroup) : SE_GROUP_CONFIGURED_SIZE)

/* Argument of the set operation. 16 bytes. */
typedef struct SEGroupValues {
    int32_t localId;
    uint32_t value;   /* float bits, or an integer for integer variables */
    int32_t dirty;    /* negative: leave the stored word */
    int32_t scale;    /* negative: leave the stored word */
} SEGroupValues;

typedef struct ZENTSEDataSubscriptionGroup ZENTSEDataSubscriptionGroup;
struct ZENTSEDataSubscriptionGroup {
    DataSubscriptionGroup head;   /* label, period, type, members, divider, timer */
    ZENTArray localId;            /* int32, in member order */
    ZENTArray value;              /* uint32 words */
    ZENTArray dirty;              /* int32 */
    ZENTArray scale;              /* int32 */
    int (*add)(ZENTSEDataSubscriptionGroup *group, int32_t subId);
    int (*set)(ZENTSEDataSubscriptionGroup *group, int32_t subId, const SEGroupValues *values);
    int (*remove)(ZENTSEDataSubscriptionGroup *group, int32_t subId);
};

/* Group operations for the set's configuration (group is a
 * ZENTSEDataSubscriptionGroup). */
int initZENTSEDataSubscriptionGroup(void *group, const DataSubscriptionGroupInit *init);
int destroyZENTSEDataSubscriptionGroup(void *group);
int addSEDataSubscriptionToGroup(void *group, int32_t subId);
int delSEDataSubscriptionFromGroup(void *group, int32_t subId);

/* The group's own member operations. Add opens a slot of four zero words at
 * the member's sorted place; set stores localId and value, and dirty and
 * scale when they are not negative; remove takes the member out. */
int addSimulatorDataSubscriptionToGroup(ZENTSEDataSubscriptionGroup *group, int32_t subId);
int setSimulatorDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *group, int32_t subId,
                                        const SEGroupValues *values);
int delSimulatorDataSubscriptionFromGroup(ZENTSEDataSubscriptionGroup *group, int32_t subId);

/* Readers for the periodic passes. */
int getSEDataSubscriptionGroupSize(ZENTSEDataSubscriptionGroup *group);
/* Position of a member, or -1. */
int locateSEDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *group, int32_t subId);
/* The four words and sub ID of the member at a position. 0, or -1. */
int getSEDataSubscriptionAtIndex(ZENTSEDataSubscriptionGroup *group, int index,
                                 int32_t *subId, SEGroupValues *values);
/* The four words of a member by sub ID. 0, or -1. */
int getSimulatorDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *group, int32_t subId,
                                        SEGroupValues *values);
/* Stores the words at a position, each negative dirty or scale left alone
 * as in set. 0, or -1. */
int setSEDataSubscriptionAtIndex(ZENTSEDataSubscriptionGroup *group, int index,
                                 const SEGroupValues *values);

#ifdef __cplusplus
}
#endif

#endif
