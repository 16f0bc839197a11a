/*
 * Update group of the simulation data client: sorted member sub IDs with
 * four parallel arrays of 32-bit words (localId, value, dirty, scale).
 */
#include "SEDataSubscriptionGroup.h"

#include <string.h>

// Keeps four words per member in step with a sorted list of sub IDs: the member at position n owns
// element n of each word array. The set calls the void-pointer operations, which for add and
// remove go on through the pointers that init installs. Access by sub ID first finds the position
// and then works on that index. Adding, locating, reading and writing first check that all five
// arrays have one length, which also refuses a destroyed record. Nothing here locks, so callers
// hold the owning set's lock.
static_assert(sizeof(SEGroupValues) == 16, "group values are 16 bytes");

namespace {

// Numbers the arrays 0 to 3 so that loops can visit them in a fixed order and undo a partial pass.
ZENTArray *wordArray(ZENTSEDataSubscriptionGroup *g, int which) {
    switch (which) {
    case 0: return &g->localId;
    case 1: return &g->value;
    case 2: return &g->dirty;
    default: return &g->scale;
    }
}

// Frees arrays 0 to count - 1, the ones already built when init fails at index count.
void deleteArrays(ZENTSEDataSubscriptionGroup *g, int count) {
    for (int i = 0; i < count; ++i)
        deleteZENTArray(wordArray(g, i));
}

/* The word arrays and the member array hold the same count, or the group
 * is not usable. */
bool consistent(ZENTSEDataSubscriptionGroup *g) {
    // Destroy zeroes the function pointers, so a destroyed group ends up with -1 here and is
    // refused instead of being called through null.
    const int n = g->head.members.sortedGetSize ? g->head.members.sortedGetSize(&g->head.members) : -1;
    if (n < 0)
        return false;
    for (int i = 0; i < 4; ++i) {
        ZENTArray *a = wordArray(g, i);
        if (!a->getSize || a->getSize(a) != n)
            return false;
    }
    return true;
}

int32_t readWord(ZENTArray *a, int index) {
    int32_t w = 0;
    const void *p = a->get(a, index);
    if (p)
        memcpy(&w, p, sizeof w);
    return w;
}

void writeWord(ZENTArray *a, int index, int32_t w) { a->set(a, index, &w); }

} // namespace

extern "C" int initZENTSEDataSubscriptionGroup(void *group, const DataSubscriptionGroupInit *init) {
    if (!group || !init || init->type != SE_GROUP_TYPE)
        return -1;
    ZENTSEDataSubscriptionGroup *g = static_cast<ZENTSEDataSubscriptionGroup *>(group);
    // Pointers must start out null, because destroy and the consistency check read them to tell
    // which parts exist.
    memset(g, 0, sizeof *g);
    g->head.label = init->label;
    g->head.period = init->period;
    g->head.type = init->type;
    g->head.divider = -1;
    g->head.timer = NULL;

    int capacity = SE_GROUP_DEFAULT_CAPACITY, growth = SE_GROUP_DEFAULT_GROWTH;
    if (init->capacity > 0) {
        capacity = init->capacity;
        // Grows by half the capacity but by at least 1: capacity 10 gives 5, while 1 / 2 is 0 and
        // would leave no growth step.
        growth = capacity / 2 > 0 ? capacity / 2 : 1;
    }
    if (initZENTSortedArray(&g->head.members, capacity, growth, sizeof(int32_t),
                            sortDataSubscriptionIDKey) != 0)
        return -1;
    for (int i = 0; i < 4; ++i) {
        if (initZENTArray(wordArray(g, i), capacity, growth, sizeof(int32_t)) != 0) {
            // A failure at i = 2 frees localId and value, then the member array.
            deleteArrays(g, i);
            deleteZENTSortedArray(&g->head.members);
            return -1;
        }
    }
    g->add = addSimulatorDataSubscriptionToGroup;
    g->set = setSimulatorDataSubscriptionInGroup;
    g->remove = delSimulatorDataSubscriptionFromGroup;
    return 0;
}

extern "C" int destroyZENTSEDataSubscriptionGroup(void *group) {
    if (!group)
        return -1;
    ZENTSEDataSubscriptionGroup *g = static_cast<ZENTSEDataSubscriptionGroup *>(group);
    int r = 0;
    // Parts without a delete pointer are skipped, so a second destroy frees nothing and returns 0.
    if (g->head.members.sortedDelete)
        r |= deleteZENTSortedArray(&g->head.members);
    for (int i = 0; i < 4; ++i) {
        ZENTArray *a = wordArray(g, i);
        if (a->delete_)
            r |= deleteZENTArray(a);
    }
    memset(g, 0, sizeof *g);
    g->head.label = -1;
    g->head.divider = -1;
    return r;
}

extern "C" int addSEDataSubscriptionToGroup(void *group, int32_t subId) {
    if (!group || subId < 0)
        return -1;
    ZENTSEDataSubscriptionGroup *g = static_cast<ZENTSEDataSubscriptionGroup *>(group);
    return g->add ? g->add(g, subId) : -1;
}

extern "C" int delSEDataSubscriptionFromGroup(void *group, int32_t subId) {
    if (!group || subId < 0)
        return -1;
    ZENTSEDataSubscriptionGroup *g = static_cast<ZENTSEDataSubscriptionGroup *>(group);
    return g->remove ? g->remove(g, subId) : -1;
}

extern "C" int addSimulatorDataSubscriptionToGroup(ZENTSEDataSubscriptionGroup *g, int32_t subId) {
    if (!g || subId < 0 || !consistent(g))
        return -1;
    ZENTSortedArray *m = &g->head.members;
    if (m->sortedAdd(m, &subId) != 0)
        return -1;
    // The sorted place decides where the words go: adding 7 to {2, 5, 9} gives position 2, and
    // inserting zeros there moves the words of 9 to position 3 along with their member.
    int pos = m->locate(m, &subId, NULL);
    if (pos < 0)
        return -1;
    const int32_t zero = 0;
    for (int i = 0; i < 4; ++i) {
        ZENTArray *a = wordArray(g, i);
        if (a->add(a, pos, &zero) != 0) {
            // If dirty (i = 2) cannot grow, the new slot is taken out of localId and value and the
            // member is dropped, so that the five lengths agree again.
            for (int j = 0; j < i; ++j)
                wordArray(g, j)->remove(wordArray(g, j), pos);
            m->removeAtIndex(m, pos);
            return -1;
        }
    }
    return 0;
}

extern "C" int setSimulatorDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *g, int32_t subId,
                                                   const SEGroupValues *values) {
    if (!g || !values)
        return -1;
    // An unknown sub ID gives index -1, which the callee refuses.
    return setSEDataSubscriptionAtIndex(g, locateSEDataSubscriptionInGroup(g, subId), values);
}

extern "C" int delSimulatorDataSubscriptionFromGroup(ZENTSEDataSubscriptionGroup *g, int32_t subId) {
    const int pos = locateSEDataSubscriptionInGroup(g, subId);
    if (pos < 0)
        return -1;
    int r = 0;
    // The position was found before anything is removed and holds for all five arrays. A failing
    // step does not stop the others; its result is ORed in.
    for (int i = 0; i < 4; ++i)
        r |= wordArray(g, i)->remove(wordArray(g, i), pos);
    r |= g->head.members.removeAtIndex(&g->head.members, pos);
    return r;
}

extern "C" int getSEDataSubscriptionGroupSize(ZENTSEDataSubscriptionGroup *g) {
    if (!g || !g->head.members.sortedGetSize)
        return -1;
    return g->head.members.sortedGetSize(&g->head.members);
}

extern "C" int locateSEDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *g, int32_t subId) {
    if (!g || subId < 0 || !consistent(g))
        return -1;
    ZENTSortedArray *m = &g->head.members;
    if (m->sortedGetSize(m) <= 0)
        return -1;
    return m->locate(m, &subId, NULL);
}

extern "C" int getSEDataSubscriptionAtIndex(ZENTSEDataSubscriptionGroup *g, int index, int32_t *subId,
                                            SEGroupValues *values) {
    if (!g || index < 0 || !consistent(g) || index >= getSEDataSubscriptionGroupSize(g))
        return -1;
    // Both outputs are optional. The sub ID is fetched first, so a failure there leaves values
    // untouched.
    if (subId) {
        const void *p = g->head.members.getAtIndex(&g->head.members, index);
        if (!p)
            return -1;
        memcpy(subId, p, sizeof *subId);
    }
    if (values) {
        values->localId = readWord(&g->localId, index);
        values->value = static_cast<uint32_t>(readWord(&g->value, index));
        values->dirty = readWord(&g->dirty, index);
        values->scale = readWord(&g->scale, index);
    }
    return 0;
}

extern "C" int getSimulatorDataSubscriptionInGroup(ZENTSEDataSubscriptionGroup *g, int32_t subId,
                                                   SEGroupValues *values) {
    if (!values)
        return -1;
    return getSEDataSubscriptionAtIndex(g, locateSEDataSubscriptionInGroup(g, subId), NULL, values);
}

extern "C" int setSEDataSubscriptionAtIndex(ZENTSEDataSubscriptionGroup *g, int index,
                                            const SEGroupValues *values) {
    if (!g || !values || index < 0 || !consistent(g) || index >= getSEDataSubscriptionGroupSize(g))
        return -1;
    writeWord(&g->localId, index, values->localId);
    writeWord(&g->value, index, static_cast<int32_t>(values->value));
    // Dirty 1 with scale -1 stores the first and keeps the old scale, so a caller can update a
    // value without reading its scale beforehand.
    if (values->dirty >= 0)
        writeWord(&g->dirty, index, values->dirty);
    if (values->scale >= 0)
        writeWord(&g->scale, index, values->scale);
    return 0;
}
