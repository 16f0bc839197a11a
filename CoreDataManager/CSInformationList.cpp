// Core service information list: sorted fixed-size records with lifetimes,
// refreshed from advertisement records.

#include "CSInformationList.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keeps fixed-size records in a sorted array and gives each a lifetime counted in ageing passes,
// stored in the record's first four bytes. The C functions check their arguments, take the lock
// and leave single changes to addLocked, updateLocked and removeAt, which also tell the event
// callback. A refresh with elements sets the old lifetimes to 0, applies the elements, which
// renews the lifetime of each record they name, and then sweeps out what is still at 0. The
// scratch record is shared by the refreshes, so it is used only under the lock.
constexpr int kTtlBytes = 4;

// Read through memcpy because a record may start at an unaligned address: with a record size of
// 10, the second record begins at byte 10.
int32_t ttlOf(const void *record)
{
    int32_t v;
    std::memcpy(&v, record, sizeof(v));
    return v;
}

void setTtl(void *record, int32_t v) { std::memcpy(record, &v, sizeof(v)); }

// Also turns away a list that destroyCSInformationList has zeroed, since its scratch pointer is
// null. The record must be longer than the ttl word, or it would have no room for a key.
bool usable(const CSInformationList *l)
{
    return l && l->scratch && l->entries.compare && l->recordSize > kTtlBytes;
}

// RAII hold of the entries' lock (recursive, so nesting is fine).
class Hold {
public:
    explicit Hold(CSInformationList *l) : l_(l) { lockVSortedArray(&l_->entries); }
    ~Hold() { unlockVSortedArray(&l_->entries); }
    // A copied Hold would unlock the entries once more than they were locked.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    CSInformationList *l_;
};

// A private copy of one record, on the stack for the record sizes the
// services use, so that ageing (a periodic path) allocates nothing.
class RecordCopy {
public:
    RecordCopy(const void *record, int size)
    {
        // A record of 512 bytes still fits inline; one of 513 goes to the heap.
        if (size > static_cast<int>(sizeof(inline_))) {
            heap_.resize(static_cast<size_t>(size));
            p_ = heap_.data();
        } else {
            p_ = inline_;
        }
        std::memcpy(p_, record, static_cast<size_t>(size));
    }
    void *get() { return p_; }

private:
    alignas(8) unsigned char inline_[512];
    std::vector<unsigned char> heap_;
    // Points into this very object when the record is short, so a RecordCopy must stay where it
    // was built: a copy of it would still refer to the first one's buffer.
    void *p_;
};

int size(CSInformationList *l) { return l->entries.array.size; }
void *at(CSInformationList *l, int i) { return getFromVArray(&l->entries.array, i); }

// Insertion point or index of key.
int position(CSInformationList *l, const void *key)
{
    int where = 0;
    locateInVSortedArray(&l->entries, key, &where);
    return where;
}

// Removes the record at index (event 1 first). The callback may change the
// list, so the record is found again by its key afterwards. Caller holds
// the lock.
void removeAt(CSInformationList *l, int index)
{
    void *e = at(l, index);
    if (!e)
        return;
    if (l->event) {
        // Taken before the callback runs, because afterwards e may point at another record or at
        // released storage.
        RecordCopy victim(e, l->recordSize);
        l->event(l, CS_INFO_EVENT_REMOVING, e);
        // If the callback inserted a record in front, index 3 may have become 4; if it removed
        // this record itself, the search fails and nothing is left to do.
        index = locateInVSortedArray(&l->entries, victim.get(), nullptr);
        if (index < 0)
            return;
    }
    removeFromVArray(&l->entries.array, index);
}

// Removes the expired records of [start, end) that pass the filter, walking
// down so that removals do not move what is still to be visited.
template <typename Filter>
void removeExpired(CSInformationList *l, int start, int end, Filter belongs)
{
    if (!l->event) {
        // Nobody to tell: close the gaps in one pass instead of moving the
        // tail once per removed record.
        if (end > size(l))
            end = size(l);
        const size_t rs = static_cast<size_t>(l->recordSize);
        auto *base = static_cast<unsigned char *>(l->entries.array.data);
        // Slot for the next record that stays. With A B C D, where B and C are expired, A stays, B
        // and C are skipped, D is copied to slot 1 and kept ends at 2, so two records are removed.
        int kept = start;
        for (int i = start; i < end; ++i) {
            const unsigned char *e = base + static_cast<size_t>(i) * rs;
            if (ttlOf(e) <= 0 && belongs(e))
                continue;
            if (kept != i)
                std::memcpy(base + static_cast<size_t>(kept) * rs, e, rs);
            ++kept;
        }
        const int removed = end - kept;
        if (removed > 0) {
            // Moves the records behind the range down over the gap. The two areas can overlap,
            // hence memmove; the copies in the loop are between whole separate slots, so memcpy is
            // enough there.
            std::memmove(base + static_cast<size_t>(kept) * rs, base + static_cast<size_t>(end) * rs,
                         static_cast<size_t>(size(l) - end) * rs);
            l->entries.array.size -= removed;
        }
        return;
    }
    for (int i = end - 1; i >= start; --i) {
        // A callback may have removed more than one record, leaving the list shorter than this
        // index.
        if (i >= size(l))
            continue;
        const void *e = at(l, i);
        if (e && ttlOf(e) <= 0 && belongs(e))
            removeAt(l, i);
    }
}

// Index range [start, end) of the records of key's source.
void sourceRange(CSInformationList *l, const void *key, int *start, int *end)
{
    // The bounds come from two searches, one for the source's lowest key and one for the first key
    // after it. For a source filed under (5, 5) these are (5, 5, 0) and (5, 6, 0) with the key
    // function cdgsInfoKey. The work is done on a copy, so the caller's key stays as it was.
    RecordCopy k(key, l->recordSize);
    l->key(l, k.get(), CS_INFO_KEY_FIRST);
    *start = position(l, k.get());
    l->key(l, k.get(), CS_INFO_KEY_AFTER);
    *end = position(l, k.get());
    l->key(l, k.get(), CS_INFO_KEY_RESTORE);
    if (*end < *start)
        *end = *start;
}

int addLocked(CSInformationList *l, const void *record)
{
    // A full list refuses even a record that would replace nothing; updates do not pass here, so
    // they still work at the bound.
    if (l->maxEntries > 0 && size(l) >= l->maxEntries)
        return -1;
    int where = 0;
    if (locateInVSortedArray(&l->entries, record, &where) >= 0)
        return -1;
    if (addToVArray(&l->entries.array, where, record) != 0)
        return -1;
    void *stored = at(l, where);
    // Set on the stored record, so the ttl word the caller passed has no effect, and before the
    // event, so the callback sees a full lifetime.
    setTtl(stored, l->initialTtl);
    if (l->event)
        l->event(l, CS_INFO_EVENT_ADDED, stored);
    return 0;
}

int updateLocked(CSInformationList *l, const void *record)
{
    // The new bytes carry the same key as the ones they replace, so the record can be overwritten
    // in place without disturbing the sort order.
    int index = locateInVSortedArray(&l->entries, record, nullptr);
    if (index < 0)
        return -1;
    void *stored = at(l, index);
    if (l->event) {
        CSInformationListReplace r{stored, record};
        l->event(l, CS_INFO_EVENT_REPLACING, &r);
        // The callback may have moved or removed the record, so the earlier pointer is not used
        // again.
        index = locateInVSortedArray(&l->entries, record, nullptr);
        if (index < 0)
            return -1;
        stored = at(l, index);
    }
    // The caller may pass the stored record itself, changed in place; then only the lifetime has
    // to be renewed.
    if (stored != record)
        std::memmove(stored, record, static_cast<size_t>(l->recordSize));
    setTtl(stored, l->initialTtl);
    return 0;
}

// Step shared by the refreshes: every element converted into the scratch
// record and added, or, when its key is present, converted over a copy of
// the stored record (so that fields the advertisement does not carry keep
// their values) and updated.
int applyElements(CSInformationList *l, int count, const void *elements, int stride,
                  CSInfoConvertFunc convert)
{
    int rc = 0;
    const size_t rs = static_cast<size_t>(l->recordSize);
    const auto *base = static_cast<const unsigned char *>(elements);
    for (int i = 0; i < count; ++i) {
        const void *in = base + static_cast<size_t>(i) * static_cast<size_t>(stride);
        // Cleared so that a field the converter leaves alone does not carry over from the previous
        // element.
        std::memset(l->scratch, 0, rs);
        // This first conversion serves to learn the key. When it fails, the other elements are
        // still applied, and a stored record that no element renews keeps its ttl of 0 and is
        // swept at the end of the refresh.
        if (convert(l, l->scratch, in) != 0) {
            rc = -1;
            continue;
        }
        const void *stored = getFromVSortedArray(&l->entries, l->scratch);
        if (stored) {
            std::memcpy(l->scratch, stored, rs);
            if (convert(l, l->scratch, in) != 0 || updateLocked(l, l->scratch) != 0)
                rc = -1;
        } else if (addLocked(l, l->scratch) != 0) {
            rc = -1;
        }
    }
    return rc;
}

int refreshAll(CSInformationList *l, int count, const void *elements, int stride,
               CSInfoConvertFunc convert)
{
    Hold hold(l);
    if (count == 0) {
        // Taken from the end, so that no removal has a tail to move, and one at a time, so that
        // the event callback hears of each.
        while (size(l) > 0)
            removeAt(l, size(l) - 1);
        return 0;
    }
    // Marks the present content as old. An element that names a stored record renews its ttl; the
    // records no element named are still at 0 when removeExpired runs, which it does even if some
    // elements failed.
    const int n = size(l);
    for (int i = 0; i < n; ++i)
        setTtl(at(l, i), 0);
    const int rc = applyElements(l, count, elements, stride, convert);
    removeExpired(l, 0, size(l), [](const void *) { return true; });
    return rc;
}

void fillSlots(CSInformationList *l)
{
    l->add = addCSInformationListEntry;
    l->remove = delCSInformationListEntry;
    l->update = updateCSInformationListEntry;
    l->reset = resetCSInformationListEntries;
    l->refresh = refreshCSInformationList;
    l->refreshKey = refreshKeyCSInformationList;
    l->get = getCSInformationListEntry;
    l->getAtIndex = getCSInformationListEntryAtIndex;
    l->getAll = getAllCSInformationListEntries;
    l->getSize = getCSInformationListSize;
    l->ttlAll = ttlAllCSInformationListEntries;
    l->markAll = markAllCSInformationListEntries;
    l->purge = purgeCSInformationList;
    l->refreshWith = refreshCSInformationListWith;
    l->setLock = setCSInformationListLock;
    l->lock = lockCSInformationList;
    l->unlock = unlockCSInformationList;
}

} // namespace

extern "C" {

int infoConversionCSInformationList(CSInformationList *list, void *out, const void *in)
{
    if (!list || !out || !in || list->recordSize != list->advertisementSize || list->recordSize <= 0)
        return -1;
    std::memmove(out, in, static_cast<size_t>(list->recordSize));
    return 0;
}

int initCSInformationList(CSInformationList *list, const CSInformationListConfig *config)
{
    if (!list || !config)
        return -1;
    const CSInformationListConfig &c = *config;
    // A ttl of 0 would make a new record expired at once, and without a sort function there is no
    // order to search by.
    if (c.capacity <= 0 || c.recordSize <= kTtlBytes || c.advertisementSize <= 0 || c.initialTtl <= 0 ||
        !c.sort)
        return -1;
    // The default converter only copies, so it needs equal sizes.
    if ((!c.toAdvertisement || !c.fromAdvertisement) && c.recordSize != c.advertisementSize)
        return -1;
    // Overwrites whatever the struct held, so a list in use must be destroyed before it is
    // initialised again.
    std::memset(list, 0, sizeof(*list));
    list->scratch = std::calloc(1, static_cast<size_t>(c.recordSize));
    if (!list->scratch)
        return -1;
    // Integer halving gives 0 for a capacity of 1, and the array must still be able to grow, so
    // the step is at least 1.
    const int growth = c.capacity / 2 > 0 ? c.capacity / 2 : 1;
    if (initZENTSortedArray(&list->entries, c.capacity, growth, c.recordSize, c.sort) != 0) {
        std::free(list->scratch);
        list->scratch = nullptr;
        return -1;
    }
    list->recordSize = c.recordSize;
    list->advertisementSize = c.advertisementSize;
    list->initialTtl = c.initialTtl;
    list->toAdvertisement = c.toAdvertisement ? c.toAdvertisement : infoConversionCSInformationList;
    list->fromAdvertisement = c.fromAdvertisement ? c.fromAdvertisement : infoConversionCSInformationList;
    list->event = c.event;
    list->key = c.key;
    list->checkKey = c.checkKey;
    list->user = c.user;
    list->maxEntries = c.maxEntries > 0 ? c.maxEntries : 0;
    fillSlots(list);
    return 0;
}

int destroyCSInformationList(CSInformationList *list)
{
    if (!list)
        return -1;
    // The mutex set by setCSInformationListLock is not touched: it belongs to the owner, who may
    // destroy it only after this call.
    std::free(list->scratch);
    list->scratch = nullptr;
    const int rc = deleteZENTSortedArray(&list->entries);
    std::memset(list, 0, sizeof(*list));
    return rc;
}

int addCSInformationListEntry(CSInformationList *list, const void *record)
{
    if (!usable(list) || !record)
        return -1;
    Hold hold(list);
    return addLocked(list, record);
}

int updateCSInformationListEntry(CSInformationList *list, const void *record)
{
    if (!usable(list) || !record)
        return -1;
    Hold hold(list);
    return updateLocked(list, record);
}

int delCSInformationListEntry(CSInformationList *list, const void *key)
{
    if (!usable(list) || !key)
        return -1;
    Hold hold(list);
    // Only the words the sort function compares matter in the key.
    const int index = locateInVSortedArray(&list->entries, key, nullptr);
    if (index < 0)
        return -1;
    removeAt(list, index);
    return 0;
}

void *getCSInformationListEntry(CSInformationList *list, const void *key)
{
    if (!usable(list) || !key)
        return nullptr;
    Hold hold(list);
    return getFromVSortedArray(&list->entries, key);
}

void *getCSInformationListEntryAtIndex(CSInformationList *list, int index)
{
    if (!usable(list) || index < 0)
        return nullptr;
    Hold hold(list);
    return at(list, index);
}

void *getAllCSInformationListEntries(CSInformationList *list)
{
    if (!usable(list))
        return nullptr;
    Hold hold(list);
    return size(list) > 0 ? getAllFromVSortedArray(&list->entries) : nullptr;
}

int getCSInformationListSize(CSInformationList *list)
{
    if (!usable(list))
        return -1;
    Hold hold(list);
    return size(list);
}

int copyCSInformationListEntry(CSInformationList *list, const void *key, void *out)
{
    if (!usable(list) || !key || !out)
        return -1;
    Hold hold(list);
    const void *e = getFromVSortedArray(&list->entries, key);
    if (!e)
        return -1;
    std::memcpy(out, e, static_cast<size_t>(list->recordSize));
    return 0;
}

int getCSInformationListAdvertisements(CSInformationList *list, void *buffer, int bytes)
{
    if (!usable(list) || !buffer || bytes < 0)
        return -1;
    Hold hold(list);
    auto *out = static_cast<unsigned char *>(buffer);
    // The product is formed in 64 bits so that it cannot overflow. With 40-byte advertisements and
    // 100 bytes of room, two fit, as a third would need 120.
    const int64_t ad = list->advertisementSize;
    int n = 0;
    const int total = size(list);
    for (int i = 0; i < total && (n + 1) * ad <= bytes; ++i) {
        // A record that cannot be converted is left out of the advertisement.
        if (list->toAdvertisement(list, out + n * ad, at(list, i)) == 0)
            ++n;
    }
    return n;
}

int ttlAllCSInformationListEntries(CSInformationList *list)
{
    if (!usable(list))
        return -1;
    Hold hold(list);
    // A ttl of 3 becomes 2 and stays; a ttl of 1 becomes 0 and the record goes in this same pass.
    // The size is read again each time because removals shrink the list.
    for (int i = 0; i < size(list);) {
        void *e = at(list, i);
        const int32_t ttl = ttlOf(e) - 1;
        setTtl(e, ttl);
        if (ttl <= 0)
            removeAt(list, i);  // the walk goes on at the same index
        else
            ++i;
    }
    return 0;
}

// A value of 0 makes the records expired without removing them; they go at the next purge, refresh
// or ageing pass.
int markAllCSInformationListEntries(CSInformationList *list, int value)
{
    if (!usable(list) || value < 0)
        return -1;
    Hold hold(list);
    const int n = size(list);
    for (int i = 0; i < n; ++i)
        setTtl(at(list, i), value);
    return 0;
}

int purgeCSInformationList(CSInformationList *list)
{
    if (!usable(list))
        return -1;
    Hold hold(list);
    removeExpired(list, 0, size(list), [](const void *) { return true; });
    return 0;
}

int refreshCSInformationList(CSInformationList *list, int count, const void *advertisements)
{
    if (!usable(list) || count < 0 || (count > 0 && !advertisements) || !list->fromAdvertisement ||
        list->advertisementSize <= 0)
        return -1;
    return refreshAll(list, count, advertisements, list->advertisementSize, list->fromAdvertisement);
}

int refreshCSInformationListWith(CSInformationList *list, int count, const void *elements, int stride,
                                 CSInfoConvertFunc converter)
{
    if (!usable(list) || count < 0 || (count > 0 && !elements) || stride <= 0 || !converter)
        return -1;
    return refreshAll(list, count, elements, stride, converter);
}

int refreshKeyCSInformationList(CSInformationList *list, const void *key, int count,
                                const void *advertisements)
{
    if (!usable(list) || !key || !list->key || !list->checkKey || count < 0 ||
        (count > 0 && !advertisements) || !list->fromAdvertisement || list->advertisementSize <= 0)
        return -1;
    Hold hold(list);
    // The range from sourceRange narrows the search and checkKey has the last word on whether a
    // record belongs to the source.
    auto belongs = [list, key](const void *e) { return list->checkKey(list, key, e) == 1; };
    int start = 0, end = 0;
    sourceRange(list, key, &start, &end);
    for (int i = start; i < end; ++i) {
        void *e = at(list, i);
        if (e && belongs(e))
            setTtl(e, 0);
    }
    const int rc = applyElements(list, count, advertisements, list->advertisementSize,
                                 list->fromAdvertisement);
    // Additions have shifted the indexes, so the range is looked up afresh before the sweep. With
    // a count of 0 nothing was renewed and the source's marked records all go.
    sourceRange(list, key, &start, &end);
    removeExpired(list, start, end, belongs);
    return rc;
}

int resetCSInformationListEntries(CSInformationList *list, const void *key)
{
    if (!usable(list) || !key)
        return -1;
    // Without the source functions the key is taken as the full key of one record. That path
    // returns -1 when nothing matches, while a reset by source returns 0.
    if (!list->key || !list->checkKey)
        return delCSInformationListEntry(list, key);
    Hold hold(list);
    if (size(list) == 0)
        return 0;
    int start = 0, end = 0;
    sourceRange(list, key, &start, &end);
    // Walks down so that a removal does not move the records still to be checked; the size test
    // covers callbacks that remove more.
    for (int i = end - 1; i >= start; --i) {
        const void *e = i < size(list) ? at(list, i) : nullptr;
        if (e && list->checkKey(list, key, e) == 1)
            removeAt(list, i);
    }
    return 0;
}

int setCSInformationListLock(CSInformationList *list, pthread_mutex_t *mutex)
{
    // Install the mutex before other threads use the list: a lock taken through one mutex must be
    // released through the same one.
    if (!usable(list) || !mutex)
        return -1;
    return setVSortedArrayLock(&list->entries, mutex);
}

int lockCSInformationList(CSInformationList *list)
{
    // Each successful lock needs its own unlock from the same thread.
    if (!usable(list))
        return -1;
    return lockVSortedArray(&list->entries);
}

int unlockCSInformationList(CSInformationList *list)
{
    if (!usable(list))
        return -1;
    return unlockVSortedArray(&list->entries);
}

} // extern "C"
