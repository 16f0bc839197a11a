// A small information list kind shared by the list tests: records keyed by
// the owner's key (the reference's upper half) in both key words, then the
// reference, as the core data general service lays out its kinds.
#ifndef KORA_TESTS_CS_INFO_FIXTURE_H
#define KORA_TESTS_CS_INFO_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>

#include "CoreDataManager/CSInformationList.h"

namespace csinfo {

// Gives the list tests a complete record kind: config() ties the callbacks below to a list
// configuration, and record() and ad() build the test data. fromAd turns a received advertisement
// into a Record and toAd does the reverse. Both key words derive from the reference through
// source(), so records of one owner sort next to each other and keyStep can bracket them.
struct Record {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    int32_t value;
    int32_t localNote;  // not carried by advertisements
    char name[16];
};

// Carries no key words, because fromAd rebuilds them from the reference.
struct Ad {
    int32_t reference;
    int32_t value;
    char name[16];
};

// Clears the item number: 0x00030007 gives 0x00030000.
inline int32_t source(int32_t reference) { return static_cast<int32_t>(static_cast<uint32_t>(reference) & 0xffff0000u); }

// Compares instead of subtracting, as the difference of two int32_t values can overflow.
inline int sortRecords(const void *key, const void *element)
{
    const auto *a = static_cast<const Record *>(key);
    const auto *b = static_cast<const Record *>(element);
    if (a->key1 != b->key1)
        return a->key1 < b->key1 ? -1 : 1;
    if (a->key2 != b->key2)
        return a->key2 < b->key2 ? -1 : 1;
    return (a->reference > b->reference) - (a->reference < b->reference);
}

inline int fromAd(CSInformationList *, void *out, const void *in)
{
    auto *r = static_cast<Record *>(out);
    const auto *a = static_cast<const Ad *>(in);
    if (a->reference == 0x7fffffff)
        return -1;  // stands for an advertisement the kind cannot take
    // ttl and localNote are not touched here, so they keep whatever out already held.
    r->reference = a->reference;
    r->key1 = r->key2 = source(a->reference);
    r->value = a->value;
    std::memcpy(r->name, a->name, sizeof(r->name));
    // An advertised name may fill all 16 bytes without a terminator.
    r->name[sizeof(r->name) - 1] = '\0';
    return 0;
}

inline int toAd(CSInformationList *, void *out, const void *in)
{
    auto *a = static_cast<Ad *>(out);
    const auto *r = static_cast<const Record *>(in);
    a->reference = r->reference;
    a->value = r->value;
    std::memcpy(a->name, r->name, sizeof(a->name));
    return 0;
}

// Turns the key record into a bound for one source. For 0x20000 the plain key (0x20000, 0x20000,
// 0) sorts before record 0x20005, and CS_INFO_KEY_AFTER gives (0x20000, 0x20001, 0), which sorts
// after it. CS_INFO_KEY_RESTORE undoes that step, so it must follow it.
inline int keyStep(CSInformationList *, void *keyRecord, int step)
{
    auto *k = static_cast<Record *>(keyRecord);
    k->reference = 0;
    if (step == CS_INFO_KEY_AFTER)
        k->key2 += 1;
    else if (step == CS_INFO_KEY_RESTORE)
        k->key2 -= 1;
    return 0;
}

// Ignores the reference, so every record of the source matches.
inline int checkKey(CSInformationList *, const void *keyRecord, const void *entry)
{
    const auto *k = static_cast<const Record *>(keyRecord);
    const auto *e = static_cast<const Record *>(entry);
    return k->key1 == e->key1 && k->key2 == e->key2 ? 1 : 0;
}

inline CSInformationListConfig config(bool byKey = true, int capacity = 4)
{
    CSInformationListConfig c;
    std::memset(&c, 0, sizeof(c));
    c.capacity = capacity;
    c.recordSize = sizeof(Record);
    c.advertisementSize = sizeof(Ad);
    c.initialTtl = 8;
    c.toAdvertisement = toAd;
    c.fromAdvertisement = fromAd;
    // Without byKey both key callbacks stay NULL.
    c.key = byKey ? keyStep : nullptr;
    c.checkKey = byKey ? checkKey : nullptr;
    c.sort = sortRecords;
    return c;
}

inline Record record(int32_t reference, int32_t value = 0, const char *name = "")
{
    Record r;
    std::memset(&r, 0, sizeof(r));
    r.key1 = r.key2 = source(reference);
    r.reference = reference;
    r.value = value;
    // Names are cut to 15 characters; the memset above supplies the final NUL.
    std::strncpy(r.name, name, sizeof(r.name) - 1);
    return r;
}

inline Ad ad(int32_t reference, int32_t value = 0, const char *name = "")
{
    Ad a;
    std::memset(&a, 0, sizeof(a));
    a.reference = reference;
    a.value = value;
    std::strncpy(a.name, name, sizeof(a.name) - 1);
    return a;
}

// The key record of a source.
inline Record sourceKey(int32_t key) { return record(key); }

}  // namespace csinfo

#endif
