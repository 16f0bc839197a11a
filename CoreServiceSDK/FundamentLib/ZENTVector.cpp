// Variable-length byte records in one buffer, with an index of headers in
// element order and a copy of the headers in buffer order for compaction.

#include "ZENTVector.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Copies the header out with memcpy because its slot may not be aligned for int32_t: slots are
// headerSize bytes apart and the caller chooses that size, so with 9 the second one starts at byte
// 9.
ZENTVectorElementHeader readHeader(const void *p) {
    ZENTVectorElementHeader h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// Changes only the offset field. Length and the owner bytes behind it keep their values, which
// lets compaction relocate an element without touching its key.
void writeOffset(void *p, int32_t offset) {
    std::memcpy(static_cast<unsigned char *>(p) + offsetof(ZENTVectorElementHeader, offset),
                &offset, sizeof offset);
}

// Overwrites just the first 8 bytes of the slot, so owner bytes that follow survive. The sorted
// add depends on this when it fills in the caller's key header.
void writeLengthOffset(void *p, int32_t length, int32_t offset) {
    ZENTVectorElementHeader h{length, offset};
    std::memcpy(p, &h, sizeof h);
}

// -1 resolves to the last element; -1 when out of range.
int elementIndex(const ZENTVector *v, int index) {
    // The count test comes first so that -1 on an empty vector fails instead of resolving to index
    // -1 by way of count - 1. With 3 elements, -1 gives 2 and 3 is refused.
    if (index < -1 || v->count <= 0 || index >= v->count) return -1;
    return index == -1 ? v->count - 1 : index;
}

// Takes the size in 64 bits so that callers can add a step to capacity without overflow, then
// refuses what the int32_t capacity field cannot hold. Zero is refused too, since realloc with
// size 0 may free the block.
int resizeBuffer(ZENTVector *v, int64_t newCapacity) {
    if (newCapacity <= 0 || newCapacity > INT32_MAX ||
        static_cast<uint64_t>(newCapacity) > SIZE_MAX)
        return -1;
    // The result goes to a local first: when realloc fails the old block is still valid and owned
    // by v, and buffer and capacity must go on describing it.
    void *p = std::realloc(v->buffer, static_cast<size_t>(newCapacity));
    if (!p) return -1;
    v->buffer = static_cast<unsigned char *>(p);
    v->capacity = static_cast<int32_t>(newCapacity);
    return 0;
}

// Compacts before growth. With nothing stored there is nothing to move and
// the write position simply returns to the start of the buffer.
void compact(ZENTVector *v) {
    // The empty case is handled here because defragVVector reports -1 for an empty vector and
    // would leave end where the removed elements had pushed it.
    if (v->count <= 0)
        v->end = 0;
    else
        defragVVector(v);
}

void fillVectorSlots(ZENTVector *v) {
    v->add = addToVVector;
    v->expand = expandVVector;
    v->get = getFromVVector;
    v->set = setToVVector;
    v->remove = removeFromVVector;
    v->getSize = getVVectorSize;
    v->getCapacity = getVVectorCapacity;
    v->destroy = destroyVVector;
    v->defrag = defragVVector;
}

}  // namespace

extern "C" {

// The subtraction cannot overflow, as stored offsets are never negative. Elements have at least
// one byte each, so no two live ones share an offset and the order is strict.
int sortVVectorElementHeader(const void *a, const void *b) {
    return readHeader(a).offset - readHeader(b).offset;
}

// Sets up a fresh vector and must not be run on a live one, because the memset would lose its
// buffer and indexes. A failure after that point releases whatever was already built.
int initZENTVector(ZENTVector *v, int initialBytes, int initialCount, int headerSize) {
    if (!v || initialBytes < 0 || initialCount < 0) return -1;
    std::memset(v, 0, sizeof *v);
    v->initialBytes = initialBytes;
    // Half the initial size is the fixed growth step: 100 gives 50. An initial size of 0 or 1
    // gives step 0, and such a vector cannot grow.
    v->expandStep = initialBytes / 2;
    // The first 8 bytes of each header hold length and offset, so anything smaller could not store
    // them.
    v->headerSize = headerSize < 8 ? 8 : headerSize;
    const int n = initialCount;
    if (initZENTArray(&v->headers, n, n / 2, v->headerSize) != 0) return -1;
    if (initZENTSortedArray(&v->byOffset, n, n / 2, v->headerSize, sortVVectorElementHeader) !=
        0) {
        deleteVArray(&v->headers);
        return -1;
    }
    if (initialBytes > 0) {
        v->buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(initialBytes)));
        if (!v->buffer) {
            deleteVArray(&v->headers);
            deleteVSortedArray(&v->byOffset);
            return -1;
        }
        v->capacity = initialBytes;
    }
    fillVectorSlots(v);
    return 0;
}

int destroyZENTVector(ZENTVector *v) { return destroyVVector(v); }

// Appends the bytes at end whatever the index is; only the header goes to the requested position.
// Index order and buffer order can therefore differ, which is why byOffset exists. Both -1 and
// count mean append.
int addToVVector(ZENTVector *v, int index, const void *source, int length) {
    if (!v || length <= 0 || index < -1 || index > v->count) return -1;
    if (index == v->count) index = -1;
    if (v->count <= 0) v->end = 0;
    // Uses 64 bits since end plus length may exceed int32_t. The test is >=, so an exact fit also
    // compacts. Because usedBytes never exceeds end, any add that must grow has passed through
    // here first.
    if (static_cast<int64_t>(v->end) + length >= v->capacity) compact(v);
    int64_t needed = static_cast<int64_t>(v->usedBytes) + length;
    if (needed >= v->capacity) {
        // Grow by whole steps in one go; compact() above already ran.
        if (v->expandStep <= 0) return -1;
        // Smallest number of steps that puts capacity strictly above needed. With capacity 100,
        // step 50, 90 bytes used and 80 to add, needed is 170, steps is 70 / 50 + 1 = 2 and
        // capacity becomes 200.
        int64_t steps = (needed - v->capacity) / v->expandStep + 1;
        if (resizeBuffer(v, v->capacity + steps * static_cast<int64_t>(v->expandStep)) != 0)
            return -1;
    }
    if (!v->buffer || static_cast<int64_t>(v->end) + length > v->capacity) return -1;

    // The same index value inserts, fetches and rolls back the header, so -1 has to name the last
    // slot in all three calls.
    if (addToVArray(&v->headers, index, nullptr) != 0) return -1;
    void *header = getFromVArray(&v->headers, index);
    // Clears the owner bytes as well, so a plain vector's header holds no leftovers and a sorted
    // vector's key reads as zero until the caller stores it.
    std::memset(header, 0, static_cast<size_t>(v->headerSize));
    writeLengthOffset(header, length, v->end);
    // Both indexes must list the same elements. If the second insert fails the first is undone,
    // and since the counters have not moved yet the vector is as it was, apart from possible
    // compaction or growth.
    if (addToVSortedArray(&v->byOffset, header) != 0) {
        removeFromVArray(&v->headers, index);
        return -1;
    }
    unsigned char *dst = v->buffer + v->end;
    if (source)
        std::memcpy(dst, source, static_cast<size_t>(length));
    else
        std::memset(dst, 0, static_cast<size_t>(length));
    v->usedBytes += length;
    v->end += length;
    v->count++;
    return 0;
}

// Adds exactly one step, even if compaction alone has just freed enough room.
int expandVVector(ZENTVector *v) {
    if (!v || v->expandStep <= 0) return -1;
    compact(v);
    return resizeBuffer(v, static_cast<int64_t>(v->capacity) + v->expandStep);
}

// The returned pointer leads into the shared buffer, so an add, expand or defrag can make it
// stale. An empty vector sets *lengthOut to 0, while a bad index leaves it unchanged; test the
// pointer, not the length.
void *getFromVVector(ZENTVector *v, int index, int *lengthOut) {
    if (!v || !lengthOut) return nullptr;
    if (v->count <= 0) {
        *lengthOut = 0;
        return nullptr;
    }
    int at = elementIndex(v, index);
    if (at < 0 || !v->buffer) return nullptr;
    ZENTVectorElementHeader h = readHeader(getFromVArray(&v->headers, at));
    *lengthOut = h.length;
    return v->buffer + h.offset;
}

// Writes in place and never changes the stored length. Writing 4 bytes into a 10-byte element
// zeroes bytes 4 to 9, and a later get still reports 10. Longer data is refused because the next
// element may start right behind.
int setToVVector(ZENTVector *v, int index, const void *source, int length) {
    if (!v || !source || length <= 0) return -1;
    int at = elementIndex(v, index);
    if (at < 0 || !v->buffer) return -1;
    ZENTVectorElementHeader h = readHeader(getFromVArray(&v->headers, at));
    if (length > h.length) return -1;
    std::memset(v->buffer + h.offset, 0, static_cast<size_t>(h.length));
    std::memcpy(v->buffer + h.offset, source, static_cast<size_t>(length));
    return 0;
}

int removeFromVVector(ZENTVector *v, int index) {
    if (!v) return -1;
    int at = elementIndex(v, index);
    if (at < 0) return -1;
    ZENTVectorElementHeader h = readHeader(getFromVArray(&v->headers, at));
    // The local 8-byte copy is enough as a search key, since the comparison reads nothing but the
    // offset. It has to be taken before the header is removed from the index.
    removeFromVSortedArray(&v->byOffset, &h);
    if (v->buffer) std::memset(v->buffer + h.offset, 0, static_cast<size_t>(h.length));
    removeFromVArray(&v->headers, at);
    v->count--;
    // Only usedBytes shrinks; end stays, leaving a gap. Adding 10, 20 and 30 bytes and removing
    // the 20 gives usedBytes 40 and end 60 until the next compaction.
    v->usedBytes -= h.length;
    return 0;
}

int getVVectorSize(ZENTVector *v) { return v ? v->count : -1; }
int getVVectorCapacity(ZENTVector *v) { return v ? v->capacity : -1; }

int destroyVVector(ZENTVector *v) {
    if (!v) return -1;
    std::free(v->buffer);
    v->buffer = nullptr;
    deleteVArray(&v->headers);
    deleteVSortedArray(&v->byOffset);
    v->count = 0;
    v->usedBytes = 0;
    v->end = 0;
    v->capacity = 0;
    return 0;
}

// Walks the elements in buffer order and slides each down to the write position. Lengths 10 and 30
// at offsets 0 and 30 end up at 0 and 10, with end at 40. Moving in any other order could
// overwrite bytes not yet moved.
int defragVVector(ZENTVector *v) {
    if (!v || v->count <= 0 || !v->buffer) return -1;
    int32_t write = 0;
    const int n = v->byOffset.array.size;
    for (int i = 0; i < n; ++i) {
        void *copy = getFromVArray(&v->byOffset.array, i);
        ZENTVectorElementHeader h = readHeader(copy);
        if (h.offset != write) {
            // Source and target overlap when the gap is smaller than the element, so this must be
            // memmove.
            std::memmove(v->buffer + write, v->buffer + h.offset, static_cast<size_t>(h.length));
            for (int j = 0; j < v->headers.size; ++j) {
                void *entry = getFromVArray(&v->headers, j);
                ZENTVectorElementHeader e = readHeader(entry);
                // Finds the matching header by its old offset. Entries already moved lie below
                // write and later ones lie above h.offset, so no other entry can match. This
                // search makes a full compaction quadratic in the element count.
                if (e.offset == h.offset && e.length == h.length) {
                    writeOffset(entry, write);
                    break;
                }
            }
            // Offsets only move down and keep their order.
            writeOffset(copy, write);
        }
        write += h.length;
    }
    v->end = write;
    return 0;
}

/* ---- ZENTSortedVector --------------------------------------------------- */

int initZENTSortedVector(ZENTSortedVector *s, int initialBytes, int initialCount,
                         int headerSize, ZENTCompareFunc compare) {
    if (!s) return -1;
    std::memset(s, 0, sizeof *s);
    if (initZENTVector(&s->vector, initialBytes, initialCount, headerSize) != 0) return -1;
    s->compare = compare;
    s->locate = locateInVSortedVector;
    s->add = addToVSortedVector;
    s->getAtIndex = getFromVSortedVectorAtIndex;
    s->get = getFromVSortedVector;
    s->setAtIndex = setToVSortedVectorAtIndex;
    s->set = setToVSortedVector;
    s->removeAtIndex = removeFromVSortedVectorAtIndex;
    s->remove = removeFromVSortedVector;
    s->getSize = getVSortedVectorSize;
    s->getCapacity = getVSortedVectorCapacity;
    s->destroy = destroyVSortedVector;
    return 0;
}

int destroyZENTSortedVector(ZENTSortedVector *s) { return destroyVSortedVector(s); }

// Returns the index of a match, or -1 with the insertion position in *indexOut. An empty index
// gives position 0. The key is handed to compare as it is, so its layout must be what compare
// expects as first argument.
int locateInVSortedVector(ZENTSortedVector *s, const void *key, int *indexOut) {
    if (!s || !s->compare || !key) return -1;
    ZENTArray *h = &s->vector.headers;
    if (h->size <= 0 || !h->data) {
        if (indexOut) *indexOut = 0;
        return -1;
    }
    int at = 0;
    if (bsearchfind(key, h->data, h->size, h->elementSize, &at, s->compare) == 0) {
        if (indexOut) *indexOut = at;
        return at;
    }
    if (indexOut) *indexOut = at;
    return -1;
}

// Refuses duplicate keys. keyHeader serves as the search key and then as the complete header to
// store, so it must be headerSize bytes long with the key after the first 8.
int addToVSortedVector(ZENTSortedVector *s, void *keyHeader, const void *source, int length) {
    if (!s || !s->compare || !keyHeader || length <= 0) return -1;
    int at = 0;
    if (locateInVSortedVector(s, keyHeader, &at) >= 0) return -1;
    if (addToVVector(&s->vector, at, source, length) != 0) return -1;
    // The plain add has stored a header without a key. Its length and offset are copied into
    // keyHeader before that replaces the slot; otherwise the element would lose track of its
    // bytes. The byOffset copy keeps zeroed owner bytes, which compaction never reads.
    ZENTVectorElementHeader h = readHeader(getFromVArray(&s->vector.headers, at));
    writeLengthOffset(keyHeader, h.length, h.offset);
    return setToVArray(&s->vector.headers, at, keyHeader);
}

void *getFromVSortedVectorAtIndex(ZENTSortedVector *s, int index, int *lengthOut) {
    if (!s || !lengthOut) return nullptr;
    return getFromVVector(&s->vector, index, lengthOut);
}

void *getFromVSortedVector(ZENTSortedVector *s, const void *key, int *lengthOut) {
    if (!s || !lengthOut) return nullptr;
    int at = locateInVSortedVector(s, key, nullptr);
    return at >= 0 ? getFromVVector(&s->vector, at, lengthOut) : nullptr;
}

// Changes only the element's data, never its key, so the header order stays valid.
int setToVSortedVectorAtIndex(ZENTSortedVector *s, int index, const void *source, int length) {
    if (!s || !source) return -1;
    return setToVVector(&s->vector, index, source, length);
}

int setToVSortedVector(ZENTSortedVector *s, const void *key, const void *source, int length) {
    if (!s) return -1;
    int at = locateInVSortedVector(s, key, nullptr);
    return at >= 0 ? setToVVector(&s->vector, at, source, length) : -1;
}

// Taking out a header cannot disturb the order of the others, so no new sort is needed.
int removeFromVSortedVectorAtIndex(ZENTSortedVector *s, int index) {
    return s ? removeFromVVector(&s->vector, index) : -1;
}

int removeFromVSortedVector(ZENTSortedVector *s, const void *key) {
    if (!s) return -1;
    int at = locateInVSortedVector(s, key, nullptr);
    return at >= 0 ? removeFromVVector(&s->vector, at) : -1;
}

int getVSortedVectorSize(ZENTSortedVector *s) { return s ? getVVectorSize(&s->vector) : -1; }
int getVSortedVectorCapacity(ZENTSortedVector *s) {
    return s ? getVVectorCapacity(&s->vector) : -1;
}

// Clears the function slots too, so the object must be initialised again before anything is called
// through them.
int destroyVSortedVector(ZENTSortedVector *s) {
    if (!s) return -1;
    destroyVVector(&s->vector);
    s->compare = nullptr;
    s->locate = nullptr;
    s->add = nullptr;
    s->getAtIndex = nullptr;
    s->get = nullptr;
    s->setAtIndex = nullptr;
    s->set = nullptr;
    s->removeAtIndex = nullptr;
    s->remove = nullptr;
    s->getSize = nullptr;
    s->getCapacity = nullptr;
    s->destroy = nullptr;
    return 0;
}

}  // extern "C"
