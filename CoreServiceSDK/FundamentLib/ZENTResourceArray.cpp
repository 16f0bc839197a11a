// Pool of fixed-size resource slots addressed by unique IDs, optionally
// findable by a key record.

#include "ZENTResourceArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZENTThread.h"

namespace {

// The ID occupies the first four bytes of a record in native byte order. It is copied out with
// memcpy because a record is raw bytes with no promised alignment, and it is why a keySize below 4
// is refused at initialisation.
int32_t recordID(const void *record) {
    int32_t id;
    std::memcpy(&id, record, sizeof id);
    return id;
}

void setRecordID(void *record, int32_t id) { std::memcpy(record, &id, sizeof id); }

// Takes the ID's own entry out of the key index. Entries are found by key,
// so the found entry must also carry this ID: an ID without a key (or with
// stale key bytes) must not take out another ID's equal key.
// Returns 1 when an entry was removed, 0 when the ID had none.
int removeOwnKey(ZENTResourceArray *r, int id, const void *keyRecord) {
    // The search goes by the comparator, so it may land on an equal key owned by another ID; the
    // ID check below decides whether the entry may go.
    int at = locateInVSortedArray(&r->keyIndex, keyRecord, nullptr);
    if (at < 0) return 0;
    const void *found = getFromVArray(&r->keyIndex.array, at);
    if (!found || recordID(found) != id) return 0;
    return removeFromVArray(&r->keyIndex.array, at) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int initZENTResourceArray(ZENTResourceArray *r, int initialCount, int expandStep, int maxCount,
                          int keySize, int resourceSize, ZENTCompareFunc compare) {
    if (!r || initialCount <= 0 || expandStep < 0 || maxCount <= 0 || keySize < 4 ||
        resourceSize <= 0)
        return -1;
    // A pool that cannot grow must not hand out IDs beyond its slots: 8 initial slots, step 0 and
    // a limit of 100 give a limit of 8.
    if (expandStep == 0) maxCount = initialCount;
    // A limit below the initial count is raised to it and growth is switched off: 10 slots, step 4
    // and limit 6 become limit 10, step 0.
    if (maxCount < initialCount) {
        maxCount = initialCount;
        expandStep = 0;
    }
    // Every failure below leaves resourceSize at 0, which makes acquire refuse the pool, and no
    // lock is installed until setLock is called.
    std::memset(r, 0, sizeof *r);
    if (initUniqueIDArray(&r->ids, initialCount, expandStep, maxCount, keySize) != 0) return -1;
    if (initZENTArray(&r->resources, initialCount, expandStep, resourceSize) != 0) {
        destroyUniqueIDArray(&r->ids);
        return -1;
    }
    // An unkeyed pool still gets an index, with no capacity, so that destroy can delete it without
    // asking whether the pool is keyed.
    int keyed = compare ? initZENTSortedArray(&r->keyIndex, initialCount, expandStep, keySize,
                                              compare)
                        : initZENTSortedArray(&r->keyIndex, 0, 0, keySize, nullptr);
    if (keyed != 0) {
        deleteVArray(&r->resources);
        destroyUniqueIDArray(&r->ids);
        std::memset(r, 0, sizeof *r);
        return -1;
    }
    r->initialCount = initialCount;
    r->expandStep = expandStep;
    r->maxCount = maxCount;
    r->keySize = keySize;
    r->resourceSize = resourceSize;
    r->resourceLock = nullptr;
    r->acquire = acquireZENTResource;
    r->locate = locateZENTResource;
    r->release = releaseZENTResource;
    r->get = getZENTResource;
    r->set = setZENTResource;
    r->setKey = setZENTResourceKey;
    r->setLock = setZENTResourceArrayLock;
    r->lock = lockZENTResourceArray;
    r->unlock = unlockZENTResourceArray;
    r->getSize = getZENTResourceArraySize;
    r->getInuseSize = getZENTResourceArrayInuseSize;
    r->getAll = getAllZENTResource;
    r->keyed = compare;
    return 0;
}

// Takes no lock, so no other thread may still be using the pool. The mutex is only forgotten,
// since it belongs to the caller. Afterwards acquire, locate and setKey refuse the record because
// resourceSize and keyed are cleared.
int destroyZENTResourceArray(ZENTResourceArray *r) {
    if (!r) return -1;
    deleteVArray(&r->resources);
    destroyUniqueIDArray(&r->ids);
    deleteVSortedArray(&r->keyIndex);
    r->initialCount = 0;
    r->expandStep = 0;
    r->maxCount = 0;
    r->keySize = 0;
    r->resourceSize = 0;
    r->resourceLock = nullptr;
    r->keyed = nullptr;
    r->acquire = nullptr;
    r->locate = nullptr;
    r->release = nullptr;
    r->get = nullptr;
    r->set = nullptr;
    r->setKey = nullptr;
    r->setLock = nullptr;
    r->lock = nullptr;
    r->unlock = nullptr;
    r->getSize = nullptr;
    r->getInuseSize = nullptr;
    r->getAll = nullptr;
    return 0;
}

// Draws an ID, makes sure its slot exists, then files the key. A failure at a later step gives the
// ID back, so the caller sees either a usable ID or -1. The caller's key record is written to.
int acquireZENTResource(ZENTResourceArray *r, void *key) {
    if (!r || r->resourceSize <= 0) return -1;
    if (key && !r->keyed) return -1;
    lockZENTResourceArray(r);
    int id = createUniqueID(&r->ids);
    if (id < 0) {
        unlockZENTResourceArray(r);
        return -1;
    }
    // Slots beyond the initial (zeroed) allocation are zeroed as they are
    // appended, so a fresh ID never sees old bytes.
    while (r->resources.size <= id) {
        // Slot index and ID must match, so slots are added until the ID is covered: with 4 slots
        // and ID 5, the loop runs twice and adds slots 4 and 5. Slots added before a failure stay
        // for later use.
        if (addToVArray(&r->resources, -1, nullptr) != 0) {
            recycleUniqueID(&r->ids, id);
            unlockZENTResourceArray(r);
            return -1;
        }
        std::memset(getFromVArray(&r->resources, -1), 0, static_cast<size_t>(r->resourceSize));
    }
    bool ok;
    if (key) {
        // The ID has to be in the record before it is filed, because locate reads the ID back from
        // the index entry it finds.
        setRecordID(key, id);
        // The index comes last, so when either call fails, recycling the ID is the only undo step.
        ok = setUniqueIDInfo(&r->ids, id, key) == 0 &&
             addToVSortedArray(&r->keyIndex, key) == 0;
    } else {
        ok = getUniqueIDInfo(&r->ids, id) != nullptr;
    }
    if (!ok) {
        recycleUniqueID(&r->ids, id);
        id = -1;
    }
    unlockZENTResourceArray(r);
    return id;
}

// The ID is returned after the lock is dropped. A caller that needs it to stay valid must hold the
// pool lock around both this call and its use of the ID, which is where the recursive mutex
// matters.
int locateZENTResource(ZENTResourceArray *r, const void *key) {
    if (!r || !r->keyed || !key) return -1;
    lockZENTResourceArray(r);
    const void *found = getFromVSortedArray(&r->keyIndex, key);
    int id = found ? recordID(found) : -1;
    unlockZENTResourceArray(r);
    return id;
}

int releaseZENTResource(ZENTResourceArray *r, int id) {
    if (!r || id < 0) return -1;
    lockZENTResourceArray(r);
    // An ID that is not in use has no record, so releasing it twice returns -1 the second time.
    void *record = getUniqueIDInfo(&r->ids, id);
    if (!record) {
        unlockZENTResourceArray(r);
        return -1;
    }
    // This must precede the recycling, since the ID's record supplies the key to search for.
    if (r->keyed && r->keyIndex.array.size > 0) removeOwnKey(r, id, record);
    int result = 0;
    // Zeroing here keeps the promise that a reused ID starts with an empty slot; acquire zeroes
    // only the slots it appends.
    void *slot = getFromVArray(&r->resources, id);
    if (slot)
        std::memset(slot, 0, static_cast<size_t>(r->resourceSize));
    else
        result = -1;
    if (recycleUniqueID(&r->ids, id) != 0) result = -1;
    unlockZENTResourceArray(r);
    return result;
}

// Takes no lock and returns a pointer into the pool, not a copy. A caller sharing the pool holds
// the lock for as long as it uses the slot.
void *getZENTResource(ZENTResourceArray *r, int id) {
    if (!r || !getUniqueIDInfo(&r->ids, id)) return nullptr;
    return getFromVArray(&r->resources, id);
}

// Copies exactly resourceSize bytes, so the source must be at least that long. Like get, it leaves
// locking to the caller.
int setZENTResource(ZENTResourceArray *r, int id, const void *resource) {
    if (!resource) return -1;
    void *slot = getZENTResource(r, id);
    if (!slot) return -1;
    std::memcpy(slot, resource, static_cast<size_t>(r->resourceSize));
    return 0;
}

int setZENTResourceKey(ZENTResourceArray *r, int id, const void *key) {
    // An unkeyed array has no index to keep a key in.
    if (!r || !r->keyed || id < 0 || !key) return -1;
    lockZENTResourceArray(r);
    int result = -1;
    const void *holder = getFromVSortedArray(&r->keyIndex, key);
    void *record = getUniqueIDInfo(&r->ids, id);
    // A key blocks the change only when a different ID that is still in use holds it. If ID 3
    // holds a key, giving that key to ID 5 fails, while setting it on ID 3 again succeeds.
    bool takenByOther = holder && recordID(holder) != id &&
                        getUniqueIDInfo(&r->ids, recordID(holder)) != nullptr;
    const size_t ks = static_cast<size_t>(r->keySize);
    void *saved = record ? std::malloc(ks) : nullptr;
    if (!takenByOther && record && saved) {
        // The record is overwritten in place, so its old bytes are kept for the undo. The old
        // index entry must go first, while the record still has the key that finds it.
        std::memcpy(saved, record, ks);
        int hadKey = removeOwnKey(r, id, record);
        std::memcpy(record, key, ks);
        // The caller's key may carry anything in its first field; the stored record must carry
        // this ID.
        setRecordID(record, id);
        result = addToVSortedArray(&r->keyIndex, record);
        if (result != 0) {
            // Put the old key back so that a failed change changes nothing.
            std::memcpy(record, saved, ks);
            if (hadKey) addToVSortedArray(&r->keyIndex, record);
        }
    }
    std::free(saved);
    unlockZENTResourceArray(r);
    return result;
}

// The pool neither initialises nor destroys the mutex; NULL turns locking off. Install it before
// sharing the pool, and do not swap it while it is held, or the unlock would go to another mutex.
int setZENTResourceArrayLock(ZENTResourceArray *r, pthread_mutex_t *mutex) {
    if (!r) return -1;
    r->resourceLock = mutex;
    return 0;
}

// Without a mutex this succeeds and does nothing, so the other functions need no separate unlocked
// path.
int lockZENTResourceArray(ZENTResourceArray *r) {
    if (!r) return -1;
    return r->resourceLock ? lockZENTMutex(r->resourceLock) : 0;
}

int unlockZENTResourceArray(ZENTResourceArray *r) {
    if (!r) return -1;
    return r->resourceLock ? unlockZENTMutex(r->resourceLock) : 0;
}

int getZENTResourceArraySize(ZENTResourceArray *r) {
    return r ? getUniqueIDArraySize(&r->ids) : -1;
}

// Counts by walking all ID records, so the cost grows with the pool's size, not with the number in
// use.
int getZENTResourceArrayInuseSize(ZENTResourceArray *r) {
    if (!r) return -1;
    lockZENTResourceArray(r);
    int inUse = 0;
    const int n = r->ids.infos.size;
    for (int i = 0; i < n; ++i)
        if (getUniqueIDInfo(&r->ids, i)) inUse++;
    unlockZENTResourceArray(r);
    return inUse;
}

// Gives the slots in ID order, including those of released IDs, which are zeroed. Takes no lock.
void *getAllZENTResource(ZENTResourceArray *r) {
    return r ? getAllFromVArray(&r->resources) : nullptr;
}

}  // extern "C"
