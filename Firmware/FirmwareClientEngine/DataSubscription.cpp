/*
 * Data subscription sets: sub IDs, the alias, key and name indexes, and the
 * update groups sorted by period.
 */
#include "DataSubscription.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "SEDataSubscriptionGroup.h"

// Keeps a set of subscriptions, each held in a pool slot that its sub ID selects. The pool itself
// finds entries by alias, while two sorted side indexes lead from variable key or name to the sub
// ID and so to the slot. Each entry also records a period, which ties it to one of the groups
// sorted by period. Adding files the entry in the pool, both indexes and a group, and undoes the
// earlier steps when a later one fails. One recursive mutex guards these changes, so the
// operations can call each other while holding it. Groups must exist before the entries meant to
// join them, because adding a group enrols no earlier entry.
static_assert(sizeof(DataSubscriptionIDInfo) == 72, "key record is 72 bytes");
static_assert(sizeof(DataSubscriptionGroupDef) == 12, "group definition is 12 bytes");
// addZENTDataSubscription clears a slot and then writes this head into it, so the head must fit
// the smallest slot.
static_assert(sizeof(DataSubscriptionEntry) <= DATASUB_MIN_ENTRY_SIZE,
              "entry head fits the smallest entry slot");
// Together with the next assertion this puts the period at the same offset in a stored group and
// in a definition. A group record can therefore also serve as the search key of
// sortDataSubscriptionGroupKey.
static_assert(offsetof(DataSubscriptionGroup, period) == 4,
              "groups are found by a definition's period word");
static_assert(offsetof(DataSubscriptionGroupDef, period) == 4,
              "groups are found by a definition's period word");

// The middle value of a row is the period, in ascending order. The row with period 0 matters to
// chooseGroup: once it is added, a request never falls back to a group slower than asked, since
// negative periods are refused.
extern "C" const DataSubscriptionGroupDef zent_datactrl_simsub_grp[ZENT_DATACTRL_SIMSUB_GROUP_COUNT] = {
    {0, 0, 0},
    {1, 12000, 0},
    {2, 120000, 0},
    {3, 1200000, 0},
    {4, 6000000, 0},
    {5, 12000000, 0},
    {6, 36000000, 0},
    {7, 72000000, 0},
};

namespace {

// Yields -1, 0 or 1 without subtracting, so INT32_MIN against 1 gives -1 where a difference would
// overflow.
int cmp32(int32_t a, int32_t b) { return (a > b) - (a < b); }

/* Length of a name field or string, or DATASUB_NAME_BYTES when it has no
 * NUL within the field: such a name is not usable. */
size_t nameLength(const char *s) { return strnlen(s, DATASUB_NAME_BYTES); }
bool nameUsable(const char *s) { return nameLength(s) < DATASUB_NAME_BYTES; }

// Bounded to the field, so a field filled without a NUL is not read past its end.
int compareField(const char *a, const char *b) { return strncmp(a, b, DATASUB_NAME_BYTES); }

/* RAII hold of the set's recursive mutex. */
class SetLock {
public:
    // The mutex is recursive, so a method holding it may call another that makes its own SetLock,
    // as addZENTDataSubscription does with hasZENTDataSubscription. The destructor releases it on
    // every return path.
    explicit SetLock(ZENTDataSubscription *set) : m_(&set->lock) { lockZENTMutex(m_); }
    ~SetLock() { unlockZENTMutex(m_); }
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;

private:
    // Points into the set, which must outlive the lock object.
    pthread_mutex_t *m_;
};

DataSubscriptionGroup *groupAt(ZENTDataSubscription *set, int index) {
    return static_cast<DataSubscriptionGroup *>(set->groups.getAtIndex(&set->groups, index));
}

/* A set that was never initialised, or was destroyed, has no slots. */
bool ready(const ZENTDataSubscription *set) {
    return set && set->entries.get && set->groups.sortedGetSize && set->keyIndex.sortedGet &&
           set->nameIndex.sortedGet;
}

// A missing operation or a negative size both count as no groups, so loops over the result simply
// do not run.
int groupCount(ZENTDataSubscription *set) {
    if (!set->groups.sortedGetSize)
        return 0;
    int n = set->groups.sortedGetSize(&set->groups);
    return n < 0 ? 0 : n;
}

/* The group of exactly this period, or NULL. */
DataSubscriptionGroup *findGroupExact(ZENTDataSubscription *set, int32_t period) {
    // Only the period takes part in the order, so the other two words of the key can be 0.
    DataSubscriptionGroupDef key = {0, period, 0};
    int idx = -1;
    if (groupCount(set) == 0 || set->groups.locate(&set->groups, &key, &idx) < 0)
        return NULL;
    return groupAt(set, idx);
}

/* The group of this period, else the one of the largest period below it,
 * else the first. NULL when the set has no groups. */
DataSubscriptionGroup *chooseGroup(ZENTDataSubscription *set, int32_t period) {
    // With periods 0, 12000 and 120000, a request for 50000 is not found and locate leaves the
    // insertion index 2, so the group at 1, period 12000, is chosen. With only 12000 and 120000, a
    // request for 5000 gives index 0 and takes 12000, the first group.
    if (groupCount(set) == 0)
        return NULL;
    DataSubscriptionGroupDef key = {0, period, 0};
    int idx = 0;
    if (set->groups.locate(&set->groups, &key, &idx) < 0)
        idx = idx > 0 ? idx - 1 : 0;
    return groupAt(set, idx);
}

// Negative ids are the not-found result of the searches, so a search result can be passed straight
// in and a miss becomes NULL.
DataSubscriptionEntry *entryOf(ZENTDataSubscription *set, int32_t id) {
    if (id < 0)
        return NULL;
    return static_cast<DataSubscriptionEntry *>(set->entries.get(&set->entries, id));
}

/* Sub ID found in a sorted index of key records, or -1. */
int32_t searchIndex(ZENTSortedArray *index, const DataSubscriptionIDInfo *key) {
    // The key must fill the fields that the index's own comparison reads: the variable key for
    // keyIndex, the name for nameIndex.
    if (index->sortedGetSize(index) <= 0)
        return -1;
    const DataSubscriptionIDInfo *hit =
        static_cast<const DataSubscriptionIDInfo *>(index->sortedGet(index, key));
    return hit ? hit->subId : -1;
}

/* Key record rebuilt from an entry, as it was filed in the indexes. */
DataSubscriptionIDInfo keyOfEntry(const DataSubscriptionEntry *e) {
    // Removal from the sorted indexes compares these fields, so they have to match what
    // addZENTDataSubscription filed. The copy also stays valid once the entry's slot is released.
    DataSubscriptionIDInfo k;
    memset(&k, 0, sizeof k);
    k.subId = e->subId;
    k.variableKey = e->variableKey;
    memcpy(k.alias, e->alias, sizeof k.alias);
    memcpy(k.name, e->name, sizeof k.name);
    return k;
}

/* The entry named by info: by alias when it has one, else by key and name. */
DataSubscriptionEntry *findNamedEntry(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info) {
    // Both fields must be terminated even when only the alias is going to be used. A non-empty
    // alias decides alone: a miss on it does not fall back to key and name.
    if (!nameUsable(info->alias) || !nameUsable(info->name))
        return NULL;
    if (info->alias[0] != '\0')
        return getZENTDataSubscriptionBySubAlias(set, info->alias);
    int32_t id = -1;
    if (hasZENTDataSubscription(set, info, &id) != 1)
        return NULL;
    return entryOf(set, id);
}

// Leaves no operation on a destroyed set that could still be called through its pointers.
void clearOperations(ZENTDataSubscription *set) {
    set->add = NULL;
    set->remove = NULL;
    set->setTimer = NULL;
    set->addGroup = NULL;
    set->delGroup = NULL;
    set->getGroup = NULL;
    set->getByID = NULL;
    set->getByAlias = NULL;
    set->getByKey = NULL;
    set->getByName = NULL;
}

} // namespace

/* ---- Orders ------------------------------------------------------------ */

extern "C" int sortDataSubscriptionIDInfo(const void *key, const void *element) {
    // Order of the pool. Records without an alias are told apart by variable key; otherwise the
    // alias alone counts, and an empty one sorts before the rest. Two records with the same alias
    // are equal here whatever their keys.
    const DataSubscriptionIDInfo *a = static_cast<const DataSubscriptionIDInfo *>(key);
    const DataSubscriptionIDInfo *b = static_cast<const DataSubscriptionIDInfo *>(element);
    if (a->alias[0] == '\0' && b->alias[0] == '\0')
        return cmp32(a->variableKey, b->variableKey);
    return compareField(a->alias, b->alias);
}

extern "C" int sortDataSubscriptionIDInfoByName(const void *key, const void *element) {
    // Order of nameIndex. Entries may be filed with a key and an alias but no name; comparing
    // their keys keeps them from all being equal to each other.
    const DataSubscriptionIDInfo *a = static_cast<const DataSubscriptionIDInfo *>(key);
    const DataSubscriptionIDInfo *b = static_cast<const DataSubscriptionIDInfo *>(element);
    if (a->name[0] == '\0' && b->name[0] == '\0')
        return cmp32(a->variableKey, b->variableKey);
    return compareField(a->name, b->name);
}

/* Keys span the whole int32 range, so a difference would overflow: compare. */
extern "C" int sortDataSubscriptionIDVariableKey(const void *key, const void *element) {
    // Order of keyIndex. Entries without a key all carry DATASUB_NO_KEY, so the name separates
    // them; without that, two keyless entries would count as duplicates.
    const DataSubscriptionIDInfo *a = static_cast<const DataSubscriptionIDInfo *>(key);
    const DataSubscriptionIDInfo *b = static_cast<const DataSubscriptionIDInfo *>(element);
    if (a->variableKey == DATASUB_NO_KEY && b->variableKey == DATASUB_NO_KEY)
        return compareField(a->name, b->name);
    return cmp32(a->variableKey, b->variableKey);
}

extern "C" int sortDataSubscriptionGroupKey(const void *key, const void *element) {
    // The two sides are different record types, so each period is read at the offset of its own
    // type. memcpy also makes the read independent of alignment.
    int32_t a, b;
    memcpy(&a, static_cast<const char *>(key) + offsetof(DataSubscriptionGroupDef, period), sizeof a);
    memcpy(&b, static_cast<const char *>(element) + offsetof(DataSubscriptionGroup, period), sizeof b);
    return cmp32(a, b);
}

extern "C" int sortDataSubscriptionIDKey(const void *key, const void *element) {
    // Compares just the leading 32-bit word of each record.
    int32_t a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, element, sizeof b);
    return cmp32(a, b);
}

/* ---- Set-up -------------------------------------------------------------- */

extern "C" int initZENTDataSubscriptionArray(ZENTDataSubscription *set,
                                             const ZENTDataSubscriptionConfig *config) {
    if (!set || !config)
        return -1;
    if (config->setType != DATASUB_SET_PLAIN && config->setType != DATASUB_SET_KEEP_FASTER)
        return -1;
    // The set is wiped before anything is built, so calling this on a live set would lose its
    // arrays and lock without releasing them. The argument checks above leave the set untouched
    // when they fail.
    memset(set, 0, sizeof *set);

    // Limits are applied to a copy, so the caller's configuration does not change. The copy is
    // stored in the set afterwards.
    ZENTDataSubscriptionConfig c = *config;
    if (c.entrySize < DATASUB_MIN_ENTRY_SIZE)
        c.entrySize = DATASUB_MIN_ENTRY_SIZE;
    if (c.idCapacity <= 0)
        c.idCapacity = DATASUB_DEFAULT_ID_CAPACITY;
    if (c.idCapacity > DATASUB_MAX_IDS)
        c.idCapacity = DATASUB_MAX_IDS;
    // Only a negative capacity gets the default; 0 is kept as given.
    if (c.groupCapacity < 0)
        c.groupCapacity = DATASUB_DEFAULT_GROUP_CAPACITY;
    c.groupCapacityCopy = c.groupCapacity;
    if (c.groupRecordSize < DATASUB_MIN_GROUP_SIZE)
        c.groupRecordSize = DATASUB_MIN_GROUP_SIZE;
    c.groupTypeCopy = c.groupType;

    /* Group records hold pointers, so their size on this host may exceed the
     * size the configuration states for the board. */
    size_t groupSize = std::max<size_t>(c.groupRecordSize, sizeof(DataSubscriptionGroup));
    // This group initialiser works on a larger record than the plain head, so its records need
    // room for the full type.
    if (c.groupInit == initZENTSEDataSubscriptionGroup)
        groupSize = std::max(groupSize, sizeof(ZENTSEDataSubscriptionGroup));
    size_t entrySize = std::max<size_t>(c.entrySize, sizeof(DataSubscriptionEntry));

    set->setType = c.setType;
    set->groupType = c.groupType;
    set->groupInit = c.groupInit;
    set->groupDestroy = c.groupDestroy;
    set->groupAddMember = c.groupAddMember;
    set->groupDelMember = c.groupDelMember;
    // These are the sizes used for allocation and clearing; the stored config keeps the configured
    // sizes, which may be smaller.
    set->entrySize = static_cast<int32_t>(entrySize);
    set->groupRecordSize = static_cast<int32_t>(groupSize);
    set->config = c;

    // Half the capacity, so a capacity of 1 gives 0. The two indexes then take at least 1, so that
    // they can still grow.
    const int growth = c.idCapacity / 2;
    if (initZENTRecursiveMutex(&set->lock) != 0)
        return -1;
    if (initZENTResourceArray(&set->entries, c.idCapacity, growth, DATASUB_MAX_IDS,
                              sizeof(DataSubscriptionIDInfo), set->entrySize,
                              sortDataSubscriptionIDInfo) != 0)
        goto fail_lock;
    // The pool is handed the set's own mutex, so the lock must be initialised before it and
    // destroyed after it.
    if (set->entries.setLock(&set->entries, &set->lock) != 0)
        goto fail_entries;
    if (initZENTSortedArray(&set->groups, c.groupCapacity, 0, set->groupRecordSize,
                            sortDataSubscriptionGroupKey) != 0)
        goto fail_entries;
    if (initZENTSortedArray(&set->keyIndex, c.idCapacity, std::max(1, growth),
                            sizeof(DataSubscriptionIDInfo), sortDataSubscriptionIDVariableKey) != 0)
        goto fail_groups;
    if (initZENTSortedArray(&set->nameIndex, c.idCapacity, std::max(1, growth),
                            sizeof(DataSubscriptionIDInfo), sortDataSubscriptionIDInfoByName) != 0)
        goto fail_key;
    return 0;

// Each label undoes the steps that had succeeded, newest first, by falling through to the next.
// The final wipe leaves a set that ready refuses.
fail_key:
    deleteZENTSortedArray(&set->keyIndex);
fail_groups:
    deleteZENTSortedArray(&set->groups);
fail_entries:
    destroyZENTResourceArray(&set->entries);
fail_lock:
    destroyZENTMutex(&set->lock);
    memset(set, 0, sizeof *set);
    return -1;
}

// Builds the set first and installs the operations only on success, because the build wipes the
// whole structure. After a failure the operation pointers are therefore not filled in.
extern "C" int initZENTDataSubscriptionAgent(ZENTDataSubscription *set,
                                             const ZENTDataSubscriptionConfig *config) {
    int r = initZENTDataSubscriptionArray(set, config);
    if (r != 0)
        return r;
    set->add = addSubToZENTDataSubscription;
    set->remove = delSubFromZENTDataSubscription;
    set->setTimer = setSubTimerForZENTDataSubscription;
    set->addGroup = addGroupToZENTDataSubscription;
    set->delGroup = delGroupFromZENTDataSubscription;
    set->getGroup = getGroupFromZENTDataSubscription;
    set->getByID = getSubFromZENTDataSubscriptionByID;
    set->getByAlias = getSubFromZENTDataSubscriptionByAlias;
    set->getByKey = getSubFromZENTDataSubscriptionByKey;
    set->getByName = getSubFromZENTDataSubscriptionByName;
    return 0;
}

extern "C" int destroyZENTDataSubscriptionArray(ZENTDataSubscription *set) {
    if (!ready(set))
        return -1;
    // Failures are collected instead of ending the work, so one failed step does not keep the
    // others from being released. Any non-zero result means that at least one step failed.
    int r = 0;
    int n = groupCount(set);
    for (int i = 0; i < n; ++i) {
        DataSubscriptionGroup *g = groupAt(set, i);
        // Groups are destroyed while their array still exists, since groupDestroy works on the
        // stored records.
        if (g && set->groupDestroy)
            r |= set->groupDestroy(g);
    }
    r |= deleteZENTSortedArray(&set->groups);
    r |= deleteZENTSortedArray(&set->keyIndex);
    r |= deleteZENTSortedArray(&set->nameIndex);
    r |= destroyZENTResourceArray(&set->entries);
    // The lock goes after the pool, which was given a pointer to it.
    r |= destroyZENTMutex(&set->lock);
    clearOperations(set);
    // Cleared along with the operations, so no callback stays behind in the destroyed set.
    set->groupInit = NULL;
    set->groupDestroy = NULL;
    set->groupAddMember = NULL;
    set->groupDelMember = NULL;
    return r;
}

extern "C" int destroyZENTDataSubscriptionAgent(ZENTDataSubscription *set) {
    return destroyZENTDataSubscriptionArray(set);
}

// Lets a caller hold the set across several calls, or while it reads an entry that a lookup
// returned. Each successful lock needs one unlock.
extern "C" int lockZENTDataSubscription(ZENTDataSubscription *set) {
    return ready(set) ? lockZENTMutex(&set->lock) : -1;
}

extern "C" int unlockZENTDataSubscription(ZENTDataSubscription *set) {
    return ready(set) ? unlockZENTMutex(&set->lock) : -1;
}

/* ---- Presence, add, move, remove ---------------------------------------- */

extern "C" int hasZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info,
                                       int32_t *id) {
    // Returns 1 when present, 0 when absent and -1 when info is unusable or contradicts itself.
    // Callers must keep 0 and -1 apart: addZENTDataSubscription files a new entry only on 0.
    if (!ready(set) || !info || !nameUsable(info->name) || !nameUsable(info->alias))
        return -1;
    SetLock hold(set);
    int32_t keyHit = -1, nameHit = -1;
    if (info->name[0] != '\0') {
        // With a name given, one hit is enough. Asking for key 5 and a new name still finds the
        // entry filed under key 5.
        if (info->variableKey != DATASUB_NO_KEY)
            keyHit = searchIndex(&set->keyIndex, info);
        nameHit = searchIndex(&set->nameIndex, info);
    } else {
        // Without a name, both an alias and a key are required, and the search then goes by key
        // alone.
        if (info->alias[0] == '\0' || info->variableKey == DATASUB_NO_KEY)
            return -1;
        keyHit = searchIndex(&set->keyIndex, info);
    }
    DataSubscriptionEntry *byKey = entryOf(set, keyHit);
    DataSubscriptionEntry *byName = entryOf(set, nameHit);
    if (!byKey && !byName)
        return 0;
    // Key and name may lead to different entries. If key 5 belongs to one and the name to another
    // filed under key 7, the request is ambiguous and is refused.
    if (byKey && byName &&
        (byKey->variableKey != byName->variableKey || compareField(byKey->alias, byName->alias) != 0))
        return -1;
    if (id)
        *id = byKey ? byKey->subId : byName->subId;
    return 1;
}

extern "C" int updateZENTDataSubscription(ZENTDataSubscription *set, int32_t *group,
                                          const DataSubscriptionIDInfo *info) {
    if (!ready(set) || !group || !info || *group < 0)
        return -1;
    SetLock hold(set);
    int32_t id = -1;
    if (hasZENTDataSubscription(set, info, &id) != 1)
        return -1;
    DataSubscriptionEntry *e = entryOf(set, id);
    if (!e)
        return -1;
    int32_t request = *group;
    if (request == e->group)
        return 0;
    if (set->setType == DATASUB_SET_KEEP_FASTER)
        request = std::min(request, e->group);

    DataSubscriptionGroup *target = chooseGroup(set, request);
    int32_t used = target ? target->period : request;
    /* A move always leaves the old group and joins the chosen one, also
     * when that is the same group: the member starts over with fresh words
     * (localId, value, dirty, scale), which the owner then stores again. */
    /* An entry filed before its group existed is not a member of it: a
     * failed removal leaves nothing to undo. */
    DataSubscriptionGroup *old = findGroupExact(set, e->group);
    if (old && set->groupDelMember)
        set->groupDelMember(old, id);
    target = chooseGroup(set, request);
    if (target && set->groupAddMember && set->groupAddMember(target, id) != 0) {
        old = findGroupExact(set, e->group);
        if (old && set->groupAddMember)
            set->groupAddMember(old, id);
        return -1;
    }
    e->group = used;
    *group = used;
    return 0;
}

extern "C" int addZENTDataSubscription(ZENTDataSubscription *set, int32_t *group,
                                       const DataSubscriptionIDInfo *info) {
    /* A negative period is refused before anything is taken, so that no
     * half-made entry is left behind. */
    if (!ready(set) || !group || !info || *group < 0)
        return -1;
    SetLock hold(set);

    int32_t existing = -1;
    int present = hasZENTDataSubscription(set, info, &existing);
    if (present < 0)
        return -1;
    // Adding a known subscription is treated as a period change and returns the existing sub ID,
    // so no second entry appears.
    if (present == 1)
        return updateZENTDataSubscription(set, group, info) == 0 ? existing : -1;

    // Zeroed first so that each field ends with a NUL and has no stray bytes behind it. The
    // usable-name check above guarantees that the copied length leaves room.
    DataSubscriptionIDInfo key;
    memset(&key, 0, sizeof key);
    key.subId = -1;
    key.variableKey = info->variableKey;
    memcpy(key.name, info->name, nameLength(info->name));
    // An entry without an alias is filed under its name, so it can also be found by alias. The
    // presence check has already refused the case where both are empty.
    const char *alias = info->alias[0] != '\0' ? info->alias : info->name;
    memcpy(key.alias, alias, nameLength(alias));

    // The slot comes first because its id has to be in the key record before that record goes into
    // the two indexes.
    int id = set->entries.acquire(&set->entries, &key);
    if (id < 0)
        return -1;
    key.subId = id;
    // From here each failure takes back what was already filed, so an entry is in the pool and
    // both indexes or in none of them.
    if (set->keyIndex.sortedAdd(&set->keyIndex, &key) != 0) {
        set->entries.release(&set->entries, id);
        return -1;
    }
    if (set->nameIndex.sortedAdd(&set->nameIndex, &key) != 0) {
        set->keyIndex.sortedRemove(&set->keyIndex, &key);
        set->entries.release(&set->entries, id);
        return -1;
    }

    // With no groups the requested period is recorded as it stands. Otherwise the entry takes the
    // period of its group, so findGroupExact can find that group again later.
    int32_t used = *group;
    DataSubscriptionGroup *target = chooseGroup(set, used);
    if (target) {
        // Joining the group is the last step that can fail, so the slot contents and *group are
        // written only after it.
        if (set->groupAddMember && set->groupAddMember(target, id) != 0) {
            set->nameIndex.sortedRemove(&set->nameIndex, &key);
            set->keyIndex.sortedRemove(&set->keyIndex, &key);
            set->entries.release(&set->entries, id);
            return -1;
        }
        used = target->period;
    }

    /* Slots beyond the first allocation are not cleared by the pool. */
    DataSubscriptionEntry *e = entryOf(set, id);
    // Clears the full configured slot, not just the head, so that data following the head starts
    // at zero.
    memset(e, 0, static_cast<size_t>(set->entrySize));
    e->subId = id;
    e->variableKey = key.variableKey;
    memcpy(e->alias, key.alias, sizeof e->alias);
    memcpy(e->name, key.name, sizeof e->name);
    e->mode = DATASUB_MODE_NEW;
    e->group = used;
    *group = used;
    return id;
}

extern "C" int delZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info) {
    if (!ready(set) || !info)
        return -1;
    SetLock hold(set);
    DataSubscriptionEntry *e = findNamedEntry(set, info);
    if (!e)
        return -1;
    // Saved before the slot is released, because both index removals below still need the key
    // fields.
    const DataSubscriptionIDInfo key = keyOfEntry(e);
    int r = 0;
    // When no group has the entry's period, there is no membership to remove and the rest goes on.
    DataSubscriptionGroup *g = findGroupExact(set, e->group);
    if (g && set->groupDelMember)
        r |= set->groupDelMember(g, key.subId);
    /* e points into the slot that release clears: it is not used below. */
    r |= set->entries.release(&set->entries, key.subId);
    r |= set->keyIndex.sortedRemove(&set->keyIndex, &key);
    r |= set->nameIndex.sortedRemove(&set->nameIndex, &key);
    return r;
}

/* ---- Lookups ------------------------------------------------------------- */

extern "C" DataSubscriptionEntry *getZENTDataSubscriptionBySubID(ZENTDataSubscription *set, int32_t subId) {
    if (!ready(set) || subId < 0)
        return NULL;
    return entryOf(set, subId);
}

extern "C" DataSubscriptionEntry *getZENTDataSubscriptionBySubAlias(ZENTDataSubscription *set,
                                                                   const char *alias) {
    // An empty alias is refused because the pool's order would then compare variable keys instead.
    if (!ready(set) || !alias || alias[0] == '\0' || !nameUsable(alias))
        return NULL;
    DataSubscriptionIDInfo key;
    memset(&key, 0, sizeof key);
    memcpy(key.alias, alias, nameLength(alias));
    key.variableKey = DATASUB_NO_KEY;
    SetLock hold(set);
    // Found through the pool, whose order is by alias. The lock ends on return, so a caller that
    // goes on using the entry should hold lockZENTDataSubscription around the call and the use.
    return entryOf(set, set->entries.locate(&set->entries, &key));
}

extern "C" DataSubscriptionEntry *getZENTDataSubscriptionByVarname(ZENTDataSubscription *set,
                                                                  const char *name) {
    // Entries filed without a name cannot be reached here; they are found by key or alias.
    if (!ready(set) || !name || name[0] == '\0' || !nameUsable(name))
        return NULL;
    DataSubscriptionIDInfo key;
    memset(&key, 0, sizeof key);
    memcpy(key.name, name, nameLength(name));
    key.variableKey = DATASUB_NO_KEY;
    SetLock hold(set);
    return entryOf(set, searchIndex(&set->nameIndex, &key));
}

extern "C" DataSubscriptionEntry *getZENTDataSubscriptionByVarkey(ZENTDataSubscription *set,
                                                                 int32_t variableKey) {
    // DATASUB_NO_KEY is shared by all keyless entries, so it cannot identify one of them.
    if (!ready(set) || variableKey == DATASUB_NO_KEY)
        return NULL;
    DataSubscriptionIDInfo key;
    memset(&key, 0, sizeof key);
    key.variableKey = variableKey;
    SetLock hold(set);
    return entryOf(set, searchIndex(&set->keyIndex, &key));
}

/* ---- Groups -------------------------------------------------------------- */

extern "C" int addGroupZENTDataSubscriptionArray(ZENTDataSubscription *set,
                                                 const DataSubscriptionGroupDef *definition) {
    // Returns 1 when the group was added, 0 when one of this period already existed and -1 on
    // failure. The type must be the set's own, since all groups share one record size and one set
    // of callbacks.
    if (!ready(set) || !definition || definition->type != set->groupType || definition->period < 0)
        return -1;
    SetLock hold(set);
    // The period is the identity of a group: a second definition with another label but the same
    // period changes nothing.
    if (findGroupExact(set, definition->period))
        return 0;

    // A full-sized zeroed record is built because the array takes groupRecordSize bytes, while the
    // head may be shorter.
    std::vector<unsigned char> record(static_cast<size_t>(set->groupRecordSize), 0);
    DataSubscriptionGroup head;
    memset(&head, 0, sizeof head);
    head.label = definition->label;
    head.period = definition->period;
    head.type = definition->type;
    // Stays -1 until setZENTDataSubscriptionTimer works out a real ratio.
    head.divider = -1;
    memcpy(record.data(), &head, sizeof head);
    if (set->groups.sortedAdd(&set->groups, record.data()) != 0)
        return -1;
    // The initialiser has to run on the record stored in the array, not on the local buffer, so
    // its place is looked up after the add.
    int idx = -1;
    if (set->groups.locate(&set->groups, definition, &idx) < 0)
        return -1;
    if (set->groupInit) {
        const DataSubscriptionGroupInit init = {definition->type, definition->label, definition->period, 0};
        if (set->groupInit(groupAt(set, idx), &init) != 0) {
            // A group whose initialiser failed is taken out again, without groupDestroy.
            set->groups.removeAtIndex(&set->groups, idx);
            return -1;
        }
    }
    return 1;
}

extern "C" int delGroupZENTDataSubscriptionArray(ZENTDataSubscription *set,
                                                 const DataSubscriptionGroupDef *key) {
    if (!ready(set) || !key)
        return -1;
    SetLock hold(set);
    // Only the period of key is used to find the group. Entries keep the period they recorded, so
    // one whose group is gone can still be deleted.
    int idx = -1;
    if (groupCount(set) == 0 || set->groups.locate(&set->groups, key, &idx) < 0)
        return -1;
    int r = 0;
    // Runs before the removal, while the record is still in its place.
    if (set->groupDestroy)
        r |= set->groupDestroy(groupAt(set, idx));
    r |= set->groups.removeAtIndex(&set->groups, idx);
    return r;
}

extern "C" void *getGroupZENTDataSubscriptionArray(ZENTDataSubscription *set,
                                                   const DataSubscriptionGroupDef *key) {
    if (!ready(set) || !key)
        return NULL;
    SetLock hold(set);
    return findGroupExact(set, key->period);
}

extern "C" int getGroupCountZENTDataSubscription(ZENTDataSubscription *set) {
    if (!ready(set))
        return -1;
    SetLock hold(set);
    return groupCount(set);
}

// Groups are numbered in ascending period, so adding or removing one shifts the index of those
// after it. Hold the set's lock while stepping through them.
extern "C" void *getGroupAtZENTDataSubscription(ZENTDataSubscription *set, int index) {
    if (!ready(set) || index < 0)
        return NULL;
    SetLock hold(set);
    if (index >= groupCount(set))
        return NULL;
    return groupAt(set, index);
}

extern "C" int setZENTDataSubscriptionTimer(ZENTDataSubscription *set, SchedulerTimer *timer) {
    if (!ready(set) || !timer)
        return -1;
    const int32_t timerPeriod = timer->period;
    // The period is the divisor below, so zero has to be refused.
    if (timerPeriod < 1)
        return -1;
    SetLock hold(set);
    int n = groupCount(set);
    for (int i = 0; i < n; ++i) {
        DataSubscriptionGroup *g = groupAt(set, i);
        if (!g || g->period < 0)
            continue;
        // Applies to the groups present now; one added later has no timer until this is called
        // again.
        g->timer = timer;
        // Integer division drops the rest: period 12000 with a timer of 5000 gives 2. A group
        // faster than the timer gives 0, as does period 0.
        g->divider = g->period / timerPeriod;
    }
    return 0;
}

/* ---- Installed operations -------------------------------------------------- */

extern "C" int addSubToZENTDataSubscription(ZENTDataSubscription *set, int32_t *group,
                                            const DataSubscriptionIDInfo *info) {
    return addZENTDataSubscription(set, group, info);
}

extern "C" int delSubFromZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionIDInfo *info) {
    return delZENTDataSubscription(set, info);
}

extern "C" int setSubTimerForZENTDataSubscription(ZENTDataSubscription *set, SchedulerTimer *timer) {
    return setZENTDataSubscriptionTimer(set, timer);
}

extern "C" int addGroupToZENTDataSubscription(ZENTDataSubscription *set,
                                              const DataSubscriptionGroupDef *definition) {
    return addGroupZENTDataSubscriptionArray(set, definition);
}

extern "C" int delGroupFromZENTDataSubscription(ZENTDataSubscription *set, const DataSubscriptionGroupDef *key) {
    return delGroupZENTDataSubscriptionArray(set, key);
}

extern "C" void *getGroupFromZENTDataSubscription(ZENTDataSubscription *set,
                                                  const DataSubscriptionGroupDef *key) {
    return getGroupZENTDataSubscriptionArray(set, key);
}

extern "C" DataSubscriptionEntry *getSubFromZENTDataSubscriptionByID(ZENTDataSubscription *set, int32_t subId) {
    return getZENTDataSubscriptionBySubID(set, subId);
}

extern "C" DataSubscriptionEntry *getSubFromZENTDataSubscriptionByAlias(ZENTDataSubscription *set,
                                                                       const char *alias) {
    return getZENTDataSubscriptionBySubAlias(set, alias);
}

extern "C" DataSubscriptionEntry *getSubFromZENTDataSubscriptionByKey(ZENTDataSubscription *set,
                                                                     int32_t variableKey) {
    return getZENTDataSubscriptionByVarkey(set, variableKey);
}

extern "C" DataSubscriptionEntry *getSubFromZENTDataSubscriptionByName(ZENTDataSubscription *set,
                                                                      const char *name) {
    return getZENTDataSubscriptionByVarname(set, name);
}
