// Core service information lists: configuration, sorted entries with
// lifetimes, events, ageing, and replacing the whole content or one
// source's content by advertisements.

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "CoreDataManager/cs_info_fixture.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

namespace {

using namespace csinfo;

constexpr int32_t A = 0x00010000, B = 0x00020000, C = 0x00030000;

struct Event {
    int kind;
    int32_t reference;
    int32_t newValue;  // replacements only
};

struct ListTest : ::testing::Test {
    CSInformationList list;
    pthread_mutex_t mutex;
    std::vector<Event> events;

    static void onEvent(CSInformationList *l, int kind, void *data)
    {
        auto *self = static_cast<ListTest *>(l->user);
        if (kind == CS_INFO_EVENT_REPLACING) {
            auto *r = static_cast<CSInformationListReplace *>(data);
            self->events.push_back({kind, static_cast<Record *>(r->stored)->reference,
                                    static_cast<const Record *>(r->record)->value});
        } else {
            self->events.push_back({kind, static_cast<Record *>(data)->reference, 0});
        }
    }

    void SetUp() override { make(config()); }
    void make(CSInformationListConfig c)
    {
        c.event = onEvent;
        c.user = this;
        ASSERT_EQ(initCSInformationList(&list, &c), 0);
        ASSERT_EQ(initZENTRecursiveMutex(&mutex), 0);
        ASSERT_EQ(setCSInformationListLock(&list, &mutex), 0);
    }
    void TearDown() override
    {
        destroyCSInformationList(&list);
        destroyZENTMutex(&mutex);
    }

    void put(std::initializer_list<int32_t> refs)
    {
        for (int32_t ref : refs) {
            const Record r = record(ref, ref & 0xffff);
            ASSERT_EQ(addCSInformationListEntry(&list, &r), 0);
        }
    }
    const Record *find(int32_t ref)
    {
        Record k = record(ref);
        return static_cast<const Record *>(getCSInformationListEntry(&list, &k));
    }
    std::vector<int32_t> refs()
    {
        std::vector<int32_t> out;
        const int n = getCSInformationListSize(&list);
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<const Record *>(getCSInformationListEntryAtIndex(&list, i))->reference);
        return out;
    }
    int count(int kind)
    {
        int n = 0;
        for (const auto &e : events)
            n += e.kind == kind;
        return n;
    }
};

TEST(CSInformationListConfig, RefusesBadConfigurations)
{
    struct Case {
        const char *what;
        void (*edit)(CSInformationListConfig &);
    } cases[] = {
        {"capacity 0", [](CSInformationListConfig &c) { c.capacity = 0; }},
        {"record of 4 bytes", [](CSInformationListConfig &c) { c.recordSize = 4; }},
        {"advertisement of 0 bytes", [](CSInformationListConfig &c) { c.advertisementSize = 0; }},
        {"ttl 0", [](CSInformationListConfig &c) { c.initialTtl = 0; }},
        {"no sort", [](CSInformationListConfig &c) { c.sort = nullptr; }},
        {"no converters, unequal sizes",
         [](CSInformationListConfig &c) { c.toAdvertisement = c.fromAdvertisement = nullptr; }},
        {"no from converter, unequal sizes", [](CSInformationListConfig &c) { c.fromAdvertisement = nullptr; }},
        {"no to converter, unequal sizes", [](CSInformationListConfig &c) { c.toAdvertisement = nullptr; }},
    };
    for (const auto &c : cases) {
        CSInformationListConfig cfg = config();
        c.edit(cfg);
        CSInformationList l;
        EXPECT_EQ(initCSInformationList(&l, &cfg), -1) << c.what;
    }
    CSInformationList l;
    EXPECT_EQ(initCSInformationList(&l, nullptr), -1);
    EXPECT_EQ(initCSInformationList(nullptr, nullptr), -1);
}

// Without converters a list of equal sizes copies records both ways.
TEST(CSInformationListConfig, DefaultConverterCopiesEqualSizes)
{
    CSInformationListConfig cfg = config();
    cfg.advertisementSize = sizeof(Record);
    cfg.toAdvertisement = cfg.fromAdvertisement = nullptr;
    CSInformationList l;
    ASSERT_EQ(initCSInformationList(&l, &cfg), 0);
    EXPECT_EQ(l.fromAdvertisement, infoConversionCSInformationList);
    Record in[2] = {record(A | 2, 7, "two"), record(A | 1, 5, "one")};
    ASSERT_EQ(refreshCSInformationList(&l, 2, in), 0);
    Record out[3];
    EXPECT_EQ(getCSInformationListAdvertisements(&l, out, sizeof(out)), 2);
    EXPECT_EQ(out[0].reference, A | 1);
    EXPECT_STREQ(out[1].name, "two");
    EXPECT_EQ(out[1].ttl, 8) << "the stored copy's ttl travels along";
    destroyCSInformationList(&l);

    Record r{};
    cfg = config();
    ASSERT_EQ(initCSInformationList(&l, &cfg), 0);
    EXPECT_EQ(infoConversionCSInformationList(&l, &r, &r), -1) << "sizes differ";
    destroyCSInformationList(&l);
    EXPECT_EQ(destroyCSInformationList(&l), 0) << "a second destroy is harmless";
}

TEST_F(ListTest, AddKeepsOrderAndRefusesPresentKeys)
{
    put({B | 2, A | 9, B | 1, A | 3});
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 3, A | 9, B | 1, B | 2}));
    EXPECT_EQ(find(A | 9)->ttl, 8);
    EXPECT_EQ(count(CS_INFO_EVENT_ADDED), 4);
    EXPECT_EQ(events[1].reference, A | 9) << "the event sees the stored entry";

    Record dup = record(A | 9, 1234);
    dup.ttl = 3;
    EXPECT_EQ(addCSInformationListEntry(&list, &dup), -1);
    EXPECT_EQ(find(A | 9)->value, 9) << "a refused add changes nothing";
    EXPECT_EQ(getCSInformationListSize(&list), 4);
    EXPECT_EQ(count(CS_INFO_EVENT_ADDED), 4);

    const auto *all = static_cast<const Record *>(getAllCSInformationListEntries(&list));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all[3].reference, B | 2) << "records are contiguous";
}

TEST_F(ListTest, UpdateAndDeleteTellTheOwnerFirst)
{
    put({A | 1, A | 2});
    ttlAllCSInformationListEntries(&list);
    Record r = record(A | 1, 77);
    r.ttl = 1;
    EXPECT_EQ(updateCSInformationListEntry(&list, &r), 0);
    EXPECT_EQ(find(A | 1)->value, 77);
    EXPECT_EQ(find(A | 1)->ttl, 8) << "an update renews the lifetime";
    EXPECT_EQ(find(A | 2)->ttl, 7);
    ASSERT_EQ(count(CS_INFO_EVENT_REPLACING), 1);
    EXPECT_EQ(events.back().reference, A | 1);
    EXPECT_EQ(events.back().newValue, 77);

    Record absent = record(A | 5);
    EXPECT_EQ(updateCSInformationListEntry(&list, &absent), -1);
    EXPECT_EQ(delCSInformationListEntry(&list, &absent), -1);
    EXPECT_EQ(delCSInformationListEntry(&list, &r), 0);
    EXPECT_EQ(events.back().kind, CS_INFO_EVENT_REMOVING);
    EXPECT_EQ(events.back().reference, A | 1);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2}));
}

// Initial ttl 8: a record never refreshed is there after 7 passes and gone
// on the 8th; one renewed half-way lives 4 passes longer.
TEST_F(ListTest, AgeingRemovesOnTheEighthPass)
{
    put({A | 1, A | 2, B | 1});
    for (int pass = 1; pass <= 7; ++pass) {
        ASSERT_EQ(ttlAllCSInformationListEntries(&list), 0);
        if (pass == 4) {
            Record r = record(A | 2, 5);
            ASSERT_EQ(updateCSInformationListEntry(&list, &r), 0);
        }
    }
    EXPECT_EQ(getCSInformationListSize(&list), 3);
    EXPECT_EQ(find(A | 1)->ttl, 1);
    ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2}));
    EXPECT_EQ(count(CS_INFO_EVENT_REMOVING), 2);
    for (int pass = 0; pass < 3; ++pass)
        ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(getCSInformationListSize(&list), 1);
    ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(getCSInformationListSize(&list), 0);
}

// A record marked 0 and not purged still expires on the next pass instead
// of living on with a negative lifetime.
TEST_F(ListTest, MarkPurgeAndExpiredRecords)
{
    put({A | 1, A | 2, A | 3});
    EXPECT_EQ(markAllCSInformationListEntries(&list, -1), -1);
    EXPECT_EQ(markAllCSInformationListEntries(&list, 3), 0);
    Record r = record(A | 2);
    ASSERT_EQ(updateCSInformationListEntry(&list, &r), 0);
    for (int i = 0; i < 3; ++i)
        ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2}));

    put({A | 1});
    ASSERT_EQ(markAllCSInformationListEntries(&list, 0), 0);
    ASSERT_EQ(updateCSInformationListEntry(&list, &r), 0);
    EXPECT_EQ(purgeCSInformationList(&list), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2}));

    put({A | 1});
    ASSERT_EQ(markAllCSInformationListEntries(&list, 0), 0);
    ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(getCSInformationListSize(&list), 0);
}

TEST_F(ListTest, RefreshWithNoAdvertisementsEmptiesTheList)
{
    put({A | 1, B | 1, C | 1});
    events.clear();
    EXPECT_EQ(refreshCSInformationList(&list, 0, nullptr), 0);
    EXPECT_EQ(getCSInformationListSize(&list), 0);
    EXPECT_EQ(count(CS_INFO_EVENT_REMOVING), 3);
    EXPECT_EQ(refreshCSInformationList(&list, -1, nullptr), -1);
    EXPECT_EQ(refreshCSInformationList(&list, 1, nullptr), -1);
}

// Three advertisements of which two match: those two are updated (fields
// the advertisement does not carry keep their stored values), one is
// added, every other record is removed.
TEST_F(ListTest, RefreshUpdatesAddsAndRemoves)
{
    put({A | 1, A | 2, B | 1, B | 2});
    const Record key = record(A | 2);
    auto *stored = static_cast<Record *>(getCSInformationListEntry(&list, &key));
    stored->localNote = 4242;
    ttlAllCSInformationListEntries(&list);
    events.clear();

    const Ad ads[3] = {ad(B | 2, 20, "b2"), ad(C | 7, 70, "c7"), ad(A | 2, 21, "a2")};
    EXPECT_EQ(refreshCSInformationList(&list, 3, ads), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2, B | 2, C | 7}));
    EXPECT_EQ(find(A | 2)->value, 21);
    EXPECT_STREQ(find(A | 2)->name, "a2");
    EXPECT_EQ(find(A | 2)->localNote, 4242);
    for (int32_t ref : {A | 2, B | 2, C | 7})
        EXPECT_EQ(find(ref)->ttl, 8) << ref;
    EXPECT_EQ(count(CS_INFO_EVENT_REPLACING), 2);
    EXPECT_EQ(count(CS_INFO_EVENT_ADDED), 1);
    EXPECT_EQ(count(CS_INFO_EVENT_REMOVING), 2);
}

// An advertisement that cannot be converted is skipped and reported; the
// others still apply.
TEST_F(ListTest, RefreshSkipsAdvertisementsThatDoNotConvert)
{
    put({A | 1});
    const Ad ads[2] = {ad(0x7fffffff), ad(B | 1, 3)};
    EXPECT_EQ(refreshCSInformationList(&list, 2, ads), -1);
    EXPECT_EQ(refs(), (std::vector<int32_t>{B | 1}));
}

struct Wide {
    int32_t reference;
    int32_t value;
    char pad[20];
};

int fromWide(CSInformationList *, void *out, const void *in)
{
    const auto *w = static_cast<const Wide *>(in);
    Record *r = static_cast<Record *>(out);
    r->reference = w->reference;
    r->key1 = r->key2 = source(w->reference);
    r->value = w->value;
    return 0;
}

TEST_F(ListTest, RefreshWithCallersConverterAndStride)
{
    put({A | 1, A | 5});
    const Wide w[2] = {{A | 5, 50, {}}, {B | 4, 40, {}}};
    EXPECT_EQ(refreshCSInformationListWith(&list, 2, w, sizeof(Wide), fromWide), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 5, B | 4}));
    EXPECT_EQ(find(B | 4)->value, 40);
    EXPECT_EQ(refreshCSInformationListWith(&list, 2, w, 0, fromWide), -1);
    EXPECT_EQ(refreshCSInformationListWith(&list, 2, w, sizeof(Wide), nullptr), -1);
    EXPECT_EQ(refreshCSInformationListWith(&list, 0, nullptr, sizeof(Wide), fromWide), 0);
    EXPECT_EQ(getCSInformationListSize(&list), 0);
}

// Refreshing source B replaces B's records and leaves A's and C's exactly as
// they were, lifetimes included; the caller's key is not changed.
TEST_F(ListTest, RefreshOneSourceLeavesTheOthers)
{
    put({A | 1, A | 2, B | 1, B | 2, B | 3, C | 1});
    ttlAllCSInformationListEntries(&list);
    const Record beforeA1 = *find(A | 1), beforeC1 = *find(C | 1);

    Record key = sourceKey(B);
    key.reference = 0x1234;
    const Record keyBefore = key;
    const Ad ads[2] = {ad(B | 3, 33), ad(B | 9, 99)};
    EXPECT_EQ(refreshKeyCSInformationList(&list, &key, 2, ads), 0);
    EXPECT_EQ(0, std::memcmp(&key, &keyBefore, sizeof(key)));
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 1, A | 2, B | 3, B | 9, C | 1}));
    EXPECT_EQ(0, std::memcmp(find(A | 1), &beforeA1, sizeof(Record)));
    EXPECT_EQ(0, std::memcmp(find(C | 1), &beforeC1, sizeof(Record)));
    EXPECT_EQ(find(B | 3)->ttl, 8);
    EXPECT_EQ(find(B | 3)->value, 33);

    // No advertisements: the source's records go, the others stay.
    EXPECT_EQ(refreshKeyCSInformationList(&list, &key, 0, nullptr), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 1, A | 2, C | 1}));
    // A source with nothing yet gets its records.
    Record keyB = sourceKey(B);
    const Ad one = ad(B | 4, 4);
    EXPECT_EQ(refreshKeyCSInformationList(&list, &keyB, 1, &one), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 1, A | 2, B | 4, C | 1}));
}

TEST_F(ListTest, ResetBySource)
{
    Record key = sourceKey(B);
    EXPECT_EQ(resetCSInformationListEntries(&list, &key), 0) << "empty list: nothing to do";
    put({A | 1, B | 1, B | 2, C | 1});
    EXPECT_EQ(resetCSInformationListEntries(&list, &key), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 1, C | 1}));
    EXPECT_EQ(count(CS_INFO_EVENT_REMOVING), 2);
}

// A list without an event callback removes expired records in one pass;
// the result is the same as record by record.
TEST(CSInformationListNoEvents, RefreshesAndPurgeRemoveTheSameRecords)
{
    CSInformationListConfig cfg = config();
    CSInformationList l;
    ASSERT_EQ(initCSInformationList(&l, &cfg), 0);
    auto refs = [&l] {
        std::vector<int32_t> out;
        for (int i = 0; i < getCSInformationListSize(&l); ++i)
            out.push_back(static_cast<const Record *>(getCSInformationListEntryAtIndex(&l, i))->reference);
        return out;
    };
    for (int32_t ref : {A | 1, A | 2, B | 1, B | 2, B | 3, B | 4, C | 1, C | 2}) {
        const Record r = record(ref);
        ASSERT_EQ(addCSInformationListEntry(&l, &r), 0);
    }
    const Record keyB = sourceKey(B);
    const Ad ads[2] = {ad(B | 2), ad(B | 5)};
    EXPECT_EQ(refreshKeyCSInformationList(&l, &keyB, 2, ads), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 1, A | 2, B | 2, B | 5, C | 1, C | 2}));

    const Ad whole[3] = {ad(A | 2), ad(C | 2), ad(C | 3)};
    EXPECT_EQ(refreshCSInformationList(&l, 3, whole), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 2, C | 2, C | 3}));

    Record r = record(C | 2);
    ASSERT_EQ(markAllCSInformationListEntries(&l, 0), 0);
    ASSERT_EQ(updateCSInformationListEntry(&l, &r), 0);
    EXPECT_EQ(purgeCSInformationList(&l), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{C | 2}));
    destroyCSInformationList(&l);
}

TEST(CSInformationListNoKeys, SourceOperationsNeedTheKeyFunctions)
{
    CSInformationListConfig cfg = config(false);
    CSInformationList l;
    ASSERT_EQ(initCSInformationList(&l, &cfg), 0);
    for (int32_t r : {A | 1, A | 2}) {
        Record rec = record(r);
        ASSERT_EQ(addCSInformationListEntry(&l, &rec), 0);
    }
    Record key = sourceKey(A);
    EXPECT_EQ(refreshKeyCSInformationList(&l, &key, 0, nullptr), -1);
    // Reset without key functions removes the one record with that key.
    EXPECT_EQ(resetCSInformationListEntries(&l, &key), -1) << "no record {A, A, 0}";
    Record one = record(A | 2);
    EXPECT_EQ(resetCSInformationListEntries(&l, &one), 0);
    EXPECT_EQ(getCSInformationListSize(&l), 1);
    destroyCSInformationList(&l);
}

TEST_F(ListTest, AdvertisementsAndCopiesOut)
{
    put({B | 1, A | 1, A | 2});
    Ad out[3];
    std::memset(out, 0x5a, sizeof(out));
    EXPECT_EQ(getCSInformationListAdvertisements(&list, out, 2 * sizeof(Ad) + 5), 2);
    EXPECT_EQ(out[0].reference, A | 1);
    EXPECT_EQ(out[1].reference, A | 2);
    EXPECT_EQ(out[2].reference, 0x5a5a5a5a) << "nothing past the room given";
    EXPECT_EQ(getCSInformationListAdvertisements(&list, out, sizeof(out)), 3);

    Record copy;
    Record key = record(B | 1);
    EXPECT_EQ(copyCSInformationListEntry(&list, &key, &copy), 0);
    EXPECT_EQ(copy.value, 1);
    key = record(C | 1);
    EXPECT_EQ(copyCSInformationListEntry(&list, &key, &copy), -1);
}

TEST_F(ListTest, BoundedListRefusesNewRecordsWhenFull)
{
    TearDown();
    CSInformationListConfig c = config();
    c.maxEntries = 2;
    make(c);
    put({A | 1, A | 2});
    Record r = record(A | 3);
    EXPECT_EQ(addCSInformationListEntry(&list, &r), -1);
    r = record(A | 1, 5);
    EXPECT_EQ(updateCSInformationListEntry(&list, &r), 0) << "updates need no room";
    // A source replacing its records gets in once its old ones are gone.
    Record key = sourceKey(A);
    const Ad next[2] = {ad(A | 3), ad(A | 4)};
    EXPECT_EQ(refreshKeyCSInformationList(&list, &key, 2, next), -1);
    EXPECT_EQ(getCSInformationListSize(&list), 0);
    EXPECT_EQ(refreshKeyCSInformationList(&list, &key, 2, next), 0);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 3, A | 4}));
}

// The event callback runs under the list's lock and may call back into the
// list; a removal callback that removes another record does not make the
// walk skip or remove the wrong one.
TEST_F(ListTest, EventCallbackMayCallBackIntoTheList)
{
    TearDown();
    CSInformationListConfig c = config();
    make(c);
    list.event = [](CSInformationList *l, int kind, void *data) {
        if (kind != CS_INFO_EVENT_REMOVING)
            return;
        const auto *e = static_cast<const Record *>(data);
        if (e->reference == (A | 2)) {
            Record other = record(A | 1);
            delCSInformationListEntry(l, &other);
        }
        (void)getCSInformationListSize(l);
    };
    put({A | 1, A | 2, A | 3});
    Record r = record(A | 3);
    ASSERT_EQ(updateCSInformationListEntry(&list, &r), 0);
    ttlAllCSInformationListEntries(&list);  // ttls 7, 7, 8
    ASSERT_EQ(markAllCSInformationListEntries(&list, 1), 0);
    ASSERT_EQ(updateCSInformationListEntry(&list, &r), 0);
    ttlAllCSInformationListEntries(&list);
    EXPECT_EQ(refs(), (std::vector<int32_t>{A | 3}));
    EXPECT_EQ(find(A | 3)->ttl, 7);
}

}  // namespace
