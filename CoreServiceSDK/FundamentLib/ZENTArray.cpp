// Growable array of fixed-size records, the sorted array on top of it, and
// the binary-search helpers.

#include "ZENTArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZENTThread.h"

namespace {

// The offset is computed in size_t, so a large index times a large element does not overflow int.
// The caller checks the index.
unsigned char *slotAt(ZENTArray *a, int index) {
    return static_cast<unsigned char *>(a->data) +
           static_cast<size_t>(index) * static_cast<size_t>(a->elementSize);
}

const unsigned char *elementAt(const void *base, int index, int elementSize) {
    return static_cast<const unsigned char *>(base) +
           static_cast<size_t>(index) * static_cast<size_t>(elementSize);
}

// Bytes for count elements, or 0 when that cannot be addressed here.
size_t storageBytes(int64_t count, int elementSize) {
    // Capacities are kept in 32 bits, so a larger count is refused even where memory could hold
    // it.
    if (count <= 0 || elementSize <= 0 || count > INT32_MAX) return 0;
    uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(elementSize);
    if (bytes > SIZE_MAX) return 0;
    return static_cast<size_t>(bytes);
}

// Reallocates to capacity + expandStep elements; contents kept, new space
// not cleared. The array is unchanged on failure.
int growStorage(ZENTArray *a) {
    if (a->expandStep <= 0 || a->elementSize <= 0) return -1;
    // Added in 64 bits, so a capacity near the 32-bit limit is refused by storageBytes instead of
    // wrapping negative.
    int64_t wanted = static_cast<int64_t>(a->capacity) + a->expandStep;
    size_t bytes = storageBytes(wanted, a->elementSize);
    if (bytes == 0) return -1;
    // The block may move, which invalidates every pointer handed out by getFromVArray or
    // getAllFromVArray. With no storage yet, realloc on null simply allocates.
    void *grown = std::realloc(a->data, bytes);
    if (!grown) return -1;
    a->data = grown;
    a->capacity = static_cast<int32_t>(wanted);
    return 0;
}

// Lets callers work through the struct's function pointers; each one leads to the plain function
// of the same purpose.
void fillArraySlots(ZENTArray *a) {
    a->add = addToVArray;
    a->set = setToVArray;
    a->delete_ = deleteVArray;
    a->get = getFromVArray;
    a->remove = removeFromVArray;
    a->reset = resetVArray;
    a->expand = expandVArray;
    a->getSize = getVArraySize;
    a->getElementSize = getVArrayElementSize;
    a->getCapacity = getVArrayCapacity;
    a->getAll = getAllFromVArray;
    a->setLock = setVArrayLock;
    a->lock = lockVArray;
    a->unlock = unlockVArray;
}

// Binary search for an element equal to key. Returns the index or -1; on a
// miss *insertAt is the position of the first element greater than key.
int findEqual(const void *key, const void *base, int count, int elementSize,
              ZENTCompareFunc compare, int *insertAt) {
    // For 10, 20, 30 and key 25: 25 is above 20, so lo becomes 2; 25 is below 30, so hi becomes 1.
    // The loop ends with insertion position 2.
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = compare(key, elementAt(base, mid, elementSize));
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            // Among several equal elements this is whichever the search meets first, not
            // necessarily the lowest index. The insertion position is not written on a hit.
            return mid;
        }
    }
    *insertAt = lo;
    return -1;
}

}  // namespace

extern "C" {

/* ---- ZENTArray ---------------------------------------------------------- */

int initZENTArray(ZENTArray *a, int initialCapacity, int expandStep, int elementSize) {
    if (!a || initialCapacity < 0 || expandStep < 0 || elementSize <= 0) return -1;
    // Storage is obtained before the struct is touched, so a failed call leaves the caller's
    // struct as it was. Only this initial storage is zeroed; space added later is not.
    void *data = nullptr;
    if (initialCapacity > 0) {
        size_t bytes = storageBytes(initialCapacity, elementSize);
        if (bytes == 0) return -1;
        data = std::calloc(1, bytes);
        if (!data) return -1;
    }
    std::memset(a, 0, sizeof *a);
    if (initialCapacity == 0 && expandStep == 0) {
        // No storage yet: grows one element at a time.
        a->expandStep = 1;
    } else {
        a->initialCapacity = initialCapacity;
        // A step of 0 with a nonzero capacity makes a fixed array: once it is full, adding fails.
        a->expandStep = expandStep;
        a->capacity = initialCapacity;
    }
    a->elementSize = elementSize;
    a->data = data;
    a->size = 0;
    a->arrayLock = nullptr;
    fillArraySlots(a);
    return 0;
}

int deleteZENTArray(ZENTArray *a) { return deleteVArray(a); }

// Index -1 or the current size appends; a smaller index inserts and shifts the rest up. A null
// element only opens the slot and leaves its bytes for the caller to fill. The element must not
// point into this array, because growing or shifting can move it before it is copied.
int addToVArray(ZENTArray *a, int index, const void *element) {
    if (!a || index < -1 || a->elementSize <= 0) return -1;
    lockVArray(a);
    if (index > a->size) {
        unlockVArray(a);
        return -1;
    }
    if (index == a->size) index = -1;
    if (a->size >= a->capacity) {
        if (a->expandStep == 0) {
            unlockVArray(a);
            return -1;
        }
        // Taken a second time while already held, so a mutex installed with setVArrayLock has to
        // be recursive.
        lockVArray(a);
        int grown = growStorage(a);
        unlockVArray(a);
        if (grown != 0) {
            unlockVArray(a);
            return -1;
        }
    }
    const size_t es = static_cast<size_t>(a->elementSize);
    if (index == -1) {
        if (element) std::memcpy(slotAt(a, a->size), element, es);
    } else {
        // With 4 elements and index 1, elements 1 to 3 move to 2 to 4. The ranges overlap, so
        // memcpy would not do, and the growth above has made room for the last one.
        std::memmove(slotAt(a, index + 1), slotAt(a, index),
                     static_cast<size_t>(a->size - index) * es);
        if (element) std::memcpy(slotAt(a, index), element, es);
    }
    a->size++;
    unlockVArray(a);
    return 0;
}

// Overwrites an existing element only. It does not extend the array, and -1 does not mean the last
// element here.
int setToVArray(ZENTArray *a, int index, const void *element) {
    if (!a || !a->data || index < 0 || !element) return -1;
    lockVArray(a);
    if (index >= a->size) {
        unlockVArray(a);
        return -1;
    }
    std::memcpy(slotAt(a, index), element, static_cast<size_t>(a->elementSize));
    unlockVArray(a);
    return 0;
}

// Takes no lock, so nobody else may be using the array. The mutex is only forgotten, not
// destroyed, as it belongs to whoever installed it. Step and element size stay, so a growable
// array can be filled again.
int deleteVArray(ZENTArray *a) {
    if (!a) return -1;
    std::free(a->data);
    a->data = nullptr;
    a->size = 0;
    a->capacity = 0;
    a->arrayLock = nullptr;
    return 0;
}

// Returns a pointer into the storage, not a copy; index -1 means the last element. It takes no
// lock, so a caller sharing the array holds lockVArray for as long as it uses the pointer.
void *getFromVArray(ZENTArray *a, int index) {
    if (!a || !a->data || index < -1 || a->size <= 0 || index >= a->size) return nullptr;
    if (index == -1) index = a->size - 1;
    return slotAt(a, index);
}

int removeFromVArray(ZENTArray *a, int index) {
    if (!a || index < -1) return -1;
    lockVArray(a);
    if (a->size <= 0 || index >= a->size) {
        unlockVArray(a);
        return -1;
    }
    // The last element needs no move. Removing index 1 of 5 shifts 5 - 1 - 1 = 3 elements down.
    if (index != -1 && index != a->size - 1) {
        std::memmove(slotAt(a, index), slotAt(a, index + 1),
                     static_cast<size_t>(a->size - index - 1) *
                         static_cast<size_t>(a->elementSize));
    }
    // The capacity stays, so removing elements does not release memory.
    a->size--;
    unlockVArray(a);
    return 0;
}

// Forgets the elements but keeps the storage for reuse. An array that has no storage yet is
// reported as an error.
int resetVArray(ZENTArray *a) {
    if (!a || !a->data) return -1;
    lockVArray(a);
    a->size = 0;
    unlockVArray(a);
    return 0;
}

// Adds one step of capacity even when there is still room, which lets a caller reserve space ahead
// of adding.
int expandVArray(ZENTArray *a) {
    if (!a || a->expandStep == 0) return -1;
    lockVArray(a);
    int r = growStorage(a);
    unlockVArray(a);
    return r;
}

int getVArraySize(ZENTArray *a) { return a ? a->size : -1; }
int getVArrayElementSize(ZENTArray *a) { return a ? a->elementSize : -1; }
int getVArrayCapacity(ZENTArray *a) { return a ? a->capacity : -1; }
void *getAllFromVArray(ZENTArray *a) { return a ? a->data : nullptr; }

// Install the mutex before the array is shared: swapping it while someone holds the lock would
// send their unlock to the new mutex. Null turns locking off.
int setVArrayLock(ZENTArray *a, pthread_mutex_t *mutex) {
    if (!a) return -1;
    a->arrayLock = mutex;
    return 0;
}

// Without a mutex this succeeds and does nothing, so the other functions call it unconditionally.
int lockVArray(ZENTArray *a) {
    if (!a) return -1;
    return a->arrayLock ? lockZENTMutex(a->arrayLock) : 0;
}

int unlockVArray(ZENTArray *a) {
    if (!a) return -1;
    return a->arrayLock ? unlockZENTMutex(a->arrayLock) : 0;
}

/* ---- ZENTSortedArray ---------------------------------------------------- */

int initZENTSortedArray(ZENTSortedArray *s, int initialCapacity, int expandStep,
                        int elementSize, ZENTCompareFunc compare) {
    if (!s) return -1;
    // Without a comparator only an empty placeholder makes sense.
    if (!compare && (initialCapacity != 0 || expandStep != 0)) return -1;
    std::memset(s, 0, sizeof *s);
    // With capacity and step both 0 the inner array would still grow one by one; for the
    // placeholder, addToVSortedArray prevents that by refusing to work without a comparator.
    if (initZENTArray(&s->array, initialCapacity, expandStep, elementSize) != 0) return -1;
    s->compare = compare;
    s->sortedAdd = addToVSortedArray;
    s->sortedSet = setToVSortedArray;
    s->locate = locateInVSortedArray;
    s->sortedDelete = deleteVSortedArray;
    s->sortedReset = resetVSortedArray;
    s->sortedGet = getFromVSortedArray;
    s->getAtIndex = getAtIndexVSortedArray;
    s->removeAtIndex = removeFromIndexVSortedArray;
    s->sortedRemove = removeFromVSortedArray;
    s->sortedGetSize = getVSortedArraySize;
    s->sortedGetElementSize = getVSortedArrayElementSize;
    s->sortedGetCapacity = getVSortedArrayCapacity;
    s->sortedGetAll = getAllFromVSortedArray;
    s->sortedSetLock = setVSortedArrayLock;
    s->sortedLock = lockVSortedArray;
    s->sortedUnlock = unlockVSortedArray;
    return 0;
}

int deleteZENTSortedArray(ZENTSortedArray *s) { return deleteVSortedArray(s); }

// Returns the index of an equal element, or -1 with the place where the key would keep the order.
// An empty array gives position 0. It takes no lock itself, so a caller acting on the position
// must already hold it.
int locateInVSortedArray(ZENTSortedArray *s, const void *key, int *indexOut) {
    if (!s || !key) return -1;
    if (s->array.size <= 0 || !s->array.data) {
        if (indexOut) *indexOut = 0;
        return -1;
    }
    if (!s->compare) return -1;
    int insertAt = 0;
    int found = findEqual(key, s->array.data, s->array.size, s->array.elementSize,
                          s->compare, &insertAt);
    if (indexOut) *indexOut = found >= 0 ? found : insertAt;
    return found;
}

int addToVSortedArray(ZENTSortedArray *s, const void *element) {
    // Without a comparator the order cannot be kept.
    if (!s || !element || !s->compare) return -1;
    // The lock is recursive: holding it across locate and add keeps the
    // insertion position valid against other writers.
    lockVArray(&s->array);
    int at = 0;
    int r = -1;
    // Inserts only when no equal element exists, so the array stays free of duplicates. Adding 20
    // to 10, 30 finds position 1 and inserts there; adding 30 returns -1.
    if (locateInVSortedArray(s, element, &at) < 0) r = addToVArray(&s->array, at, element);
    unlockVArray(&s->array);
    return r;
}

// Replaces the stored element that compares equal. Since the new one compares the same, it can
// take the old place without disturbing the order.
int setToVSortedArray(ZENTSortedArray *s, const void *element) {
    if (!s || !element) return -1;
    lockVArray(&s->array);
    int at = locateInVSortedArray(s, element, nullptr);
    int r = at >= 0 ? setToVArray(&s->array, at, element) : -1;
    unlockVArray(&s->array);
    return r;
}

int deleteVSortedArray(ZENTSortedArray *s) {
    if (!s) return -1;
    deleteVArray(&s->array);
    // Unlike deleteVArray this also wipes the comparator and the function pointers, so the array
    // needs a new init before further use.
    std::memset(s, 0, sizeof *s);
    return 0;
}

int resetVSortedArray(ZENTSortedArray *s) {
    if (!s) return -1;
    lockVArray(&s->array);
    // Sets the size directly, so an array that has no storage yet is reset successfully, where
    // resetVArray would fail.
    s->array.size = 0;
    unlockVArray(&s->array);
    return 0;
}

void *getFromVSortedArray(ZENTSortedArray *s, const void *key) {
    if (!s) return nullptr;
    int at = locateInVSortedArray(s, key, nullptr);
    return at >= 0 ? getFromVArray(&s->array, at) : nullptr;
}

void *getAtIndexVSortedArray(ZENTSortedArray *s, int index) {
    return s ? getFromVArray(&s->array, index) : nullptr;
}

int removeFromIndexVSortedArray(ZENTSortedArray *s, int index) {
    return s ? removeFromVArray(&s->array, index) : -1;
}

int removeFromVSortedArray(ZENTSortedArray *s, const void *key) {
    if (!s) return -1;
    // Held across search and removal, so another writer cannot shift the elements in between and
    // have the wrong one removed.
    lockVArray(&s->array);
    int at = locateInVSortedArray(s, key, nullptr);
    int r = at >= 0 ? removeFromVArray(&s->array, at) : -1;
    unlockVArray(&s->array);
    return r;
}

int getVSortedArraySize(ZENTSortedArray *s) { return s ? getVArraySize(&s->array) : -1; }
int getVSortedArrayElementSize(ZENTSortedArray *s) {
    return s ? getVArrayElementSize(&s->array) : -1;
}
int getVSortedArrayCapacity(ZENTSortedArray *s) {
    return s ? getVArrayCapacity(&s->array) : -1;
}
void *getAllFromVSortedArray(ZENTSortedArray *s) {
    return s ? getAllFromVArray(&s->array) : nullptr;
}

int setVSortedArrayLock(ZENTSortedArray *s, pthread_mutex_t *mutex) {
    // Null is refused, so locking cannot be switched off through the sorted interface.
    if (!s || !mutex) return -1;
    return setVArrayLock(&s->array, mutex);
}

int lockVSortedArray(ZENTSortedArray *s) { return s ? lockVArray(&s->array) : -1; }
int unlockVSortedArray(ZENTSortedArray *s) { return s ? unlockVArray(&s->array) : -1; }

/* ---- Binary-search helpers ---------------------------------------------- */

int blocate(const void *key, const void *base, int count, int elementSize,
            ZENTCompareFunc compare) {
    if (!key || !base || !compare || count < 0) return -1;
    // Finds the position after any elements equal to the key, so inserting there keeps equal
    // elements in order of arrival. For 10, 20, 20, 30 and key 20 the result is 3.
    if (count == 0) return 0;
    if (elementSize <= 0) return -1;
    auto below = [&](int i) { return compare(key, elementAt(base, i, elementSize)) < 0; };
    auto above = [&](int i) { return compare(key, elementAt(base, i, elementSize)) > 0; };
    int low = 0;
    int high = count - 1;
    int mid = count / 2;
    // The range shrinks on every pass and every probe stays inside it, so an
    // inconsistent comparator cannot run this out of the array.
    while (low <= high) {
        // The key belongs somewhere after mid. If the next element is greater, or there is none,
        // the place is found.
        if (!below(mid)) {
            if (mid + 1 == count || below(mid + 1)) return mid + 1;
            low = mid + 1;
        } else {
            if (mid == 0) return 0;
            // Strictly above the left neighbour and below mid means the key fits exactly here. An
            // equal neighbour keeps the search going in the left part.
            if (above(mid - 1)) return mid;
            high = mid - 1;
        }
        // Rounds up, yet stays between low and high while the range is not empty: 0 and 1 give 1,
        // and 0 and 0 give 0.
        mid = low + (high - low + 1) / 2;
    }
    // Reached when the comparator's answers contradict each other; low is still a position within
    // the array.
    return low;
}

int bsearchfind(const void *key, const void *base, int count, int elementSize,
                int *indexOut, ZENTCompareFunc compare) {
    if (!key || !base || !compare || count < 0) return -1;
    if (count == 0) {
        if (indexOut) *indexOut = 0;
        return -1;
    }
    if (elementSize <= 0) return -1;
    int insertAt = 0;
    int found = findEqual(key, base, count, elementSize, compare, &insertAt);
    // On a miss the caller gets the insertion position along with -1: key 20 in 10, 30 writes 1.
    if (indexOut) *indexOut = found >= 0 ? found : insertAt;
    return found >= 0 ? 0 : -1;
}

int bsearchonly(const void *key, const void *base, int count, int elementSize,
                int *indexOut, ZENTCompareFunc compare) {
    if (!key || !base || !compare || count < 0) return -1;
    if (count == 0) {
        if (indexOut) *indexOut = -1;
        return -1;
    }
    if (elementSize <= 0) return -1;
    int insertAt = 0;
    int found = findEqual(key, base, count, elementSize, compare, &insertAt);
    // A miss leaves the caller's index untouched, unlike bsearchfind; only an empty array writes
    // -1.
    if (found < 0) return -1;
    if (indexOut) *indexOut = found;
    return 0;
}

}  // extern "C"
