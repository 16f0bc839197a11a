// Small integer IDs with one record each; freed IDs are reused lowest first
// once every ID up to the maximum has been handed out.

#include "UniqueIDArray.h"

#include <cstdint>
#include <cstring>

namespace {

int32_t recordID(const void *record) {
    int32_t id;
    // Copying the bytes means the record needs no particular alignment or type.
    std::memcpy(&id, record, sizeof id);
    return id;
}

void setRecordID(void *record, int32_t id) { std::memcpy(record, &id, sizeof id); }

}  // namespace

extern "C" {

int initUniqueIDArray(UniqueIDArray *u, int initialCapacity, int expandStep, int maxIDs,
                      int infoSize) {
    if (!u || initialCapacity < 0 || expandStep < 0 || maxIDs <= 0) return -1;
    if (maxIDs < initialCapacity) return -1;
    // A fixed array must hold all IDs from the start: capacity 8 with step 0 and a maximum of 10
    // could never supply the ninth.
    if (expandStep == 0 && maxIDs != initialCapacity) return -1;
    if (infoSize < 4) infoSize = 4;
    std::memset(u, 0, sizeof *u);
    if (initZENTArray(&u->infos, initialCapacity, expandStep, infoSize) != 0) return -1;
    u->maxIDs = maxIDs;
    u->create = createUniqueID;
    u->recycle = recycleUniqueID;
    u->getInfo = getUniqueIDInfo;
    u->setInfo = setUniqueIDInfo;
    u->getSize = getUniqueIDArraySize;
    return 0;
}

int destroyUniqueIDArray(UniqueIDArray *u) {
    if (!u) return -1;
    deleteVArray(&u->infos);
    u->create = nullptr;
    u->recycle = nullptr;
    u->getInfo = nullptr;
    u->setInfo = nullptr;
    return 0;
}

int createUniqueID(UniqueIDArray *u) {
    if (!u || u->infos.elementSize < 4) return -1;
    const int n = u->infos.size;
    if (n < u->maxIDs) {
        // Growing may move the storage, so record pointers from getUniqueIDInfo do not survive
        // this call. The new record is appended uninitialised, hence the clearing below.
        if (addToVArray(&u->infos, -1, nullptr) != 0) return -1;
        void *record = getFromVArray(&u->infos, -1);
        std::memset(record, 0, static_cast<size_t>(u->infos.elementSize));
        setRecordID(record, n);
        return n;
    }
    for (int i = 0; i < n; ++i) {
        void *record = getFromVArray(&u->infos, i);
        if (record && recordID(record) == -1) {
            // Only the ID is written; the rest still holds the previous owner's data. With a
            // maximum of 3 and ID 1 recycled, the next call returns 1.
            setRecordID(record, i);
            return i;
        }
    }
    return -1;
}

// Recycling an ID twice fails, because the lookup no longer finds a record holding that ID.
int recycleUniqueID(UniqueIDArray *u, int id) {
    void *record = getUniqueIDInfo(u, id);
    if (!record) return -1;
    setRecordID(record, -1);
    return 0;
}

void *getUniqueIDInfo(UniqueIDArray *u, int id) {
    if (!u || id < 0 || id >= u->infos.size) return nullptr;
    void *record = getFromVArray(&u->infos, id);
    if (!record || recordID(record) != id) return nullptr;
    return record;
}

int setUniqueIDInfo(UniqueIDArray *u, int id, const void *record) {
    if (!u || !record || id < 0 || id >= u->infos.size) return -1;
    void *stored = getFromVArray(&u->infos, id);
    if (!stored || recordID(stored) != recordID(record)) return -1;
    // Copies a full record, so the source must be at least infoSize bytes long. The equal IDs keep
    // the slot's allocation state unchanged.
    std::memcpy(stored, record, static_cast<size_t>(u->infos.elementSize));
    return 0;
}

int getUniqueIDArraySize(UniqueIDArray *u) { return u ? u->infos.size : -1; }

}  // extern "C"
