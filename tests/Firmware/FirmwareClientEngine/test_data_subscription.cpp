// kora-test-labels: threaded
// Data subscription sets and the update groups of the simulation data client.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "Firmware/FirmwareClientEngine/DataSubscription.h"
#include "Firmware/FirmwareClientEngine/SEDataSubscriptionGroup.h"

namespace {

/* The configuration the data controller uses for both of its sets. */
ZENTDataSubscriptionConfig controllerConfig(int setType = 0, int groupCapacity = -1) {
    // Types 0 and 1 are accepted and 2 is refused, as the tests below show; a group capacity of -1
    // ends up as the default. The four functions make the set keep its groups as
    // ZENTSEDataSubscriptionGroup records, which the casts in groupOf and groupsHolding rely on.
    return ZENTDataSubscriptionConfig{0, 96, setType, 128, groupCapacity, -1, 528, 0,
                                      initZENTSEDataSubscriptionGroup,
                                      destroyZENTSEDataSubscriptionGroup,
                                      addSEDataSubscriptionToGroup,
                                      delSEDataSubscriptionFromGroup};
}

DataSubscriptionIDInfo makeInfo(const std::string &name, const std::string &alias = "",
                                int32_t key = DATASUB_NO_KEY) {
    DataSubscriptionIDInfo info;
    // Zeroing the record first matters: strncpy stops one byte short of each field, so the last
    // byte stays NUL however long the text is. Tests that need an unterminated field fill it with
    // memset afterwards.
    memset(&info, 0, sizeof info);
    info.subId = -1;
    info.variableKey = key;
    strncpy(info.name, name.c_str(), sizeof info.name - 1);
    strncpy(info.alias, alias.c_str(), sizeof info.alias - 1);
    return info;
}

// Group periods in microseconds, in the ascending order in which the set keeps them. They must
// match zent_datactrl_simsub_grp entry by entry, which GroupDefinitionsAndLookups checks.
const int32_t kPeriods[ZENT_DATACTRL_SIMSUB_GROUP_COUNT] = {0,       12000,    120000,   1200000,
                                                            6000000, 12000000, 36000000, 72000000};

// An ASSERT here leaves just this helper, not the caller. From SetUp a fatal failure also skips
// the test body, but a test that calls the helper directly runs on. addGroup answers 1 for a new
// group and 0 for a period the set already has.
void initControllerSet(ZENTDataSubscription *set, int setType = 0) {
    ZENTDataSubscriptionConfig cfg = controllerConfig(setType);
    ASSERT_EQ(0, initZENTDataSubscriptionAgent(set, &cfg));
    for (const DataSubscriptionGroupDef &def : zent_datactrl_simsub_grp)
        ASSERT_EQ(1, set->addGroup(set, &def));
}

// Looks a group up by its exact period, with no rounding down, and gives null if there is none.
// The label in the key is left at 0 and does not affect the match: the group of 120000 is found
// although its label is 2.
ZENTSEDataSubscriptionGroup *groupOf(ZENTDataSubscription *set, int32_t period) {
    DataSubscriptionGroupDef key = {0, period, 0};
    return static_cast<ZENTSEDataSubscriptionGroup *>(set->getGroup(set, &key));
}

/* Periods of the groups that hold id as a member. */
std::vector<int32_t> groupsHolding(ZENTDataSubscription *set, int32_t id) {
    // Walks all groups instead of trusting the entry's own group word. Comparing the result with a
    // one-element vector therefore proves two things at once: the id joined the expected group,
    // and it is not left behind in another.
    std::vector<int32_t> out;
    for (int i = 0; i < getGroupCountZENTDataSubscription(set); ++i) {
        auto *g = static_cast<ZENTSEDataSubscriptionGroup *>(getGroupAtZENTDataSubscription(set, i));
        if (locateSEDataSubscriptionInGroup(g, id) >= 0)
            out.push_back(g->head.period);
    }
    return out;
}

// Gives each test a fresh set with the eight controller groups, and also fails the test if the set
// cannot be destroyed cleanly afterwards.
class DataSubscriptionSet : public ::testing::Test {
protected:
    void SetUp() override { initControllerSet(&set); }
    void TearDown() override { EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set)); }

    int add(const DataSubscriptionIDInfo &info, int32_t period, int32_t *used = nullptr) {
        // set.add overwrites the period with that of the group it chose, so it gets a copy; the
        // caller sees the result through used if it asks for it.
        int32_t p = period;
        int id = set.add(&set, &p, &info);
        if (used)
            *used = p;
        return id;
    }
    int add(const std::string &name, int32_t period = 12000) { return add(makeInfo(name), period); }

    ZENTDataSubscription set;
};

TEST_F(DataSubscriptionSet, FirstEntriesGetIdsZeroThenOne) {
    EXPECT_EQ(0, add("HW_RESET"));
    EXPECT_EQ(1, add("HW_PATSPEED"));

    DataSubscriptionEntry *e = set.getByID(&set, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, e->subId);
    EXPECT_STREQ("HW_RESET", e->name);
    EXPECT_STREQ("HW_RESET", e->alias);  // no alias given: the name
    EXPECT_EQ(DATASUB_NO_KEY, e->variableKey);
    EXPECT_EQ(DATASUB_MODE_NEW, e->mode);
    EXPECT_EQ(12000, e->group);
    // The owner's words past the head start zeroed.
    const unsigned char *owner = reinterpret_cast<const unsigned char *>(e) + sizeof(DataSubscriptionEntry);
    // 96 is the entry size that controllerConfig asks for, so the loop covers the bytes between
    // the common head and the end of the entry. If that size changes, this bound must follow.
    for (int i = 0; i < 96 - static_cast<int>(sizeof(DataSubscriptionEntry)); ++i)
        EXPECT_EQ(0, owner[i]);
}

// A request goes to the group with the largest period that does not exceed it. 50000 lies between
// 12000 and 120000 and gets 12000; 1199999 is one short of 1200000 and gets 120000; 2000000000 is
// beyond the last group and gets 72000000.
TEST_F(DataSubscriptionSet, RequestIsFiledUnderTheGroupAtOrBelowIt) {
    struct Case {
        int32_t request, used;
    } cases[] = {
        {50000, 12000},       {0, 0},                {11999, 0},
        {12000, 12000},       {1199999, 120000},     {1200000, 1200000},
        {72000000, 72000000}, {2000000000, 72000000},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // No group has the period -7, so a missing write-back would show. The counter in the name
        // makes each case a new entry and not a move of the previous one.
        int32_t used = -7;
        int id = add(makeInfo("V" + std::to_string(n++)), c.request, &used);
        ASSERT_GE(id, 0);
        EXPECT_EQ(c.used, used);  // written back
        EXPECT_EQ(c.used, set.getByID(&set, id)->group);
        EXPECT_EQ(std::vector<int32_t>{c.used}, groupsHolding(&set, id));
    }
}

// Adding a known variable again is a move: the id stays 0, the number of entries in use stays 1,
// and just the group membership changes. The second half tells a rejoin from no move by the words
// stored with the member.
TEST_F(DataSubscriptionSet, SameVariableTwiceKeepsItsIdAndMoves) {
    ASSERT_EQ(0, add("HW_RESET", 12000));
    int32_t used = 0;
    EXPECT_EQ(0, add(makeInfo("HW_RESET"), 6000000, &used));
    EXPECT_EQ(6000000, used);
    EXPECT_EQ(6000000, set.getByID(&set, 0)->group);
    EXPECT_EQ(std::vector<int32_t>{6000000}, groupsHolding(&set, 0));
    EXPECT_EQ(1, set.entries.getInuseSize(&set.entries));

    // A request that lands in the group it is already in leaves and joins
    // it again: the member's words start over.
    ZENTSEDataSubscriptionGroup *g = groupOf(&set, 6000000);
    // The words are localId, value, dirty and scale. All four are nonzero, so the reset to zero
    // after the rejoin can be told from words that were left alone.
    SEGroupValues v = {17, 0x41200000u, 1, 100};
    ASSERT_EQ(0, g->set(g, 0, &v));
    // The request of 7000000 differs from the entry's stored 6000000, so the entry leaves its
    // group, and rounding down then brings it back to the same one. The request of exactly 6000000
    // further down equals the stored period, and localId 17 survives.
    EXPECT_EQ(0, add(makeInfo("HW_RESET"), 7000000, &used));
    EXPECT_EQ(6000000, used);
    EXPECT_EQ(std::vector<int32_t>{6000000}, groupsHolding(&set, 0));
    SEGroupValues back;
    ASSERT_EQ(0, getSimulatorDataSubscriptionInGroup(g, 0, &back));
    EXPECT_EQ(0, back.localId);
    EXPECT_EQ(0u, back.value);
    EXPECT_EQ(0, back.dirty);
    EXPECT_EQ(0, back.scale);
    // The same period as the entry's group is no move at all.
    ASSERT_EQ(0, g->set(g, 0, &v));
    EXPECT_EQ(0, add(makeInfo("HW_RESET"), 6000000, &used));
    ASSERT_EQ(0, getSimulatorDataSubscriptionInGroup(g, 0, &back));
    EXPECT_EQ(17, back.localId);
}

TEST_F(DataSubscriptionSet, KeyAndNameOfTwoEntriesAreRefused) {
    ASSERT_EQ(0, add(makeInfo("A", "", 5), 12000));
    ASSERT_EQ(1, add(makeInfo("B", "", 7), 120000));
    // Key 5 belongs to entry 0 and the name B to entry 1, so the record points at two entries and
    // neither may win. The id starts at -9 to show that a refusal leaves the caller's variable
    // alone.
    DataSubscriptionIDInfo both = makeInfo("B", "", 5);
    int32_t id = -9;
    EXPECT_EQ(-1, hasZENTDataSubscription(&set, &both, &id));
    EXPECT_EQ(-9, id);
    // The period 1200000 is that of neither entry, so a move of either one before the refusal
    // would show in the group checks that follow.
    EXPECT_EQ(-1, add(both, 1200000));
    EXPECT_EQ(12000, set.getByID(&set, 0)->group);
    EXPECT_EQ(120000, set.getByID(&set, 1)->group);
    EXPECT_EQ(2, set.entries.getInuseSize(&set.entries));
}

// The set type matters when a known variable is requested at a slower period. From 1200000 to
// 12000000, type 0 follows the request and type 1 stays at 1200000; in both cases p comes back
// with the period in force.
TEST(DataSubscriptionSetType, KeepFasterKeepsTheFasterGroup) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        ZENTDataSubscription set;
        initControllerSet(&set, type);
        DataSubscriptionIDInfo info = makeInfo("HW_PULSE");
        int32_t p = 1200000;
        ASSERT_EQ(0, set.add(&set, &p, &info));
        p = 12000000;
        ASSERT_EQ(0, set.add(&set, &p, &info));
        const int32_t expected = type == 1 ? 1200000 : 12000000;
        EXPECT_EQ(expected, p);
        EXPECT_EQ(expected, set.getByID(&set, 0)->group);
        EXPECT_EQ(std::vector<int32_t>{expected}, groupsHolding(&set, 0));
        // A faster request moves it in both kinds of set.
        p = 12000;
        ASSERT_EQ(0, updateZENTDataSubscription(&set, &p, &info));
        EXPECT_EQ(std::vector<int32_t>{12000}, groupsHolding(&set, 0));
        EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set));
    }
}

TEST_F(DataSubscriptionSet, GroupDefinitionsAndLookups) {
    EXPECT_EQ(8, getGroupCountZENTDataSubscription(&set));
    for (int i = 0; i < 8; ++i) {
        auto *g = static_cast<DataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&set, i));
        ASSERT_NE(nullptr, g);
        EXPECT_EQ(kPeriods[i], g->period);
        EXPECT_EQ(i, g->label);
        EXPECT_EQ(-1, g->divider);  // no timer yet
        EXPECT_EQ(nullptr, g->timer);
    }
    ASSERT_EQ(0, add("A", 120000));

    // The period decides whether a group is already there. Defining 120000 again with label 9
    // returns 0 and changes nothing: the group keeps label 2 and its member.
    const DataSubscriptionGroupDef again = {9, 120000, 0};
    EXPECT_EQ(0, set.addGroup(&set, &again));
    EXPECT_EQ(8, getGroupCountZENTDataSubscription(&set));
    EXPECT_EQ(2, groupOf(&set, 120000)->head.label);
    EXPECT_EQ(std::vector<int32_t>{120000}, groupsHolding(&set, 0));

    // The last field is the type, and 1 does not fit this set of type 0. A negative period is
    // refused as well, and neither attempt leaves a group behind.
    const DataSubscriptionGroupDef wrongType = {9, 50000, 1};
    const DataSubscriptionGroupDef negative = {9, -5, 0};
    EXPECT_EQ(-1, set.addGroup(&set, &wrongType));
    EXPECT_EQ(-1, set.addGroup(&set, &negative));
    EXPECT_EQ(nullptr, groupOf(&set, 50000));

    // A new group goes to its sorted place.
    const DataSubscriptionGroupDef mid = {8, 50000, 0};
    EXPECT_EQ(1, set.addGroup(&set, &mid));
    EXPECT_EQ(50000, static_cast<DataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&set, 2))->period);
    int32_t used = 0;
    // The new group takes part in the rounding at once: 60000 would have gone to 12000 before and
    // now goes to 50000.
    ASSERT_EQ(1, add(makeInfo("B"), 60000, &used));
    EXPECT_EQ(50000, used);

    const DataSubscriptionGroupDef gone = {0, 36000000, 0};
    EXPECT_EQ(0, set.delGroup(&set, &gone));
    EXPECT_EQ(nullptr, groupOf(&set, 36000000));
    EXPECT_EQ(-1, set.delGroup(&set, &gone));
    // Eight groups at the start, one added at 50000 and one deleted at 36000000 leave eight. The
    // failed second deletion does not count.
    EXPECT_EQ(8, getGroupCountZENTDataSubscription(&set));
}

TEST_F(DataSubscriptionSet, EntriesOutliveTheirGroup) {
    ASSERT_EQ(0, add("A", 120000));
    ASSERT_EQ(1, add("B", 120000));
    const DataSubscriptionGroupDef g120 = {2, 120000, 0};
    // Deleting a group does not touch its members' entries. Their group word still says 120000, so
    // the move and the removal below must cope with a period for which no group exists.
    ASSERT_EQ(0, set.delGroup(&set, &g120));
    EXPECT_EQ(120000, set.getByID(&set, 0)->group);

    // A move files it in a group that exists; a removal still forgets it.
    int32_t p = 12000;
    DataSubscriptionIDInfo a = makeInfo("A");
    EXPECT_EQ(0, updateZENTDataSubscription(&set, &p, &a));
    EXPECT_EQ(std::vector<int32_t>{12000}, groupsHolding(&set, 0));
    DataSubscriptionIDInfo b = makeInfo("B");
    EXPECT_EQ(0, set.remove(&set, &b));
    EXPECT_EQ(nullptr, set.getByName(&set, "B"));

    // Sets without groups keep the requested period as it is.
    ZENTDataSubscription bare;
    // No addGroup follows for this set, so there is nothing to round down to and 50000 comes back
    // unchanged.
    ZENTDataSubscriptionConfig cfg = controllerConfig();
    ASSERT_EQ(0, initZENTDataSubscriptionAgent(&bare, &cfg));
    p = 50000;
    EXPECT_EQ(0, bare.add(&bare, &p, &a));
    EXPECT_EQ(50000, p);
    EXPECT_EQ(50000, bare.getByID(&bare, 0)->group);
    EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&bare));
}

TEST(DataSubscriptionGroups, GroupArrayHoldsItsCapacity) {
    ZENTDataSubscription set;
    ZENTDataSubscriptionConfig cfg = controllerConfig(0, 2);
    ASSERT_EQ(0, initZENTDataSubscriptionAgent(&set, &cfg));
    // The definitions go in out of order, 1200000 before 12000, to fill both places. The third is
    // valid in itself and is refused purely because the array is full.
    EXPECT_EQ(1, set.addGroup(&set, &zent_datactrl_simsub_grp[3]));
    EXPECT_EQ(1, set.addGroup(&set, &zent_datactrl_simsub_grp[1]));
    EXPECT_EQ(-1, set.addGroup(&set, &zent_datactrl_simsub_grp[2]));
    EXPECT_EQ(2, getGroupCountZENTDataSubscription(&set));
    // The records hold pointers: the set sizes them for this host.
    EXPECT_GE(static_cast<size_t>(set.groupRecordSize), sizeof(ZENTSEDataSubscriptionGroup));
    // 528 is the record size asked for in controllerConfig. The set may raise it to fit the host's
    // pointers but must not go below it.
    EXPECT_GE(set.groupRecordSize, 528);
    EXPECT_EQ(2, set.config.groupCapacityCopy);
    EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set));
}

TEST(DataSubscriptionInit, BadConfigurationsAreRefused) {
    ZENTDataSubscription set;
    ZENTDataSubscriptionConfig cfg = controllerConfig(2);
    EXPECT_EQ(-1, initZENTDataSubscriptionAgent(&set, &cfg));
    EXPECT_EQ(-1, initZENTDataSubscriptionAgent(&set, nullptr));
    EXPECT_EQ(-1, initZENTDataSubscriptionAgent(nullptr, &cfg));

    // Defaults for the sizes and counts left out.
    cfg = controllerConfig(0);
    // An entry size of 10 is below the minimum and is raised to it, while an id capacity of 0 is
    // replaced by the default. The group capacity is already -1 from controllerConfig and gets its
    // default too.
    cfg.entrySize = 10;
    cfg.idCapacity = 0;
    cfg.groupRecordSize = 0;
    ASSERT_EQ(0, initZENTDataSubscriptionAgent(&set, &cfg));
    EXPECT_EQ(DATASUB_MIN_ENTRY_SIZE, set.entrySize);
    EXPECT_EQ(DATASUB_DEFAULT_ID_CAPACITY, set.config.idCapacity);
    EXPECT_EQ(DATASUB_DEFAULT_GROUP_CAPACITY, set.config.groupCapacityCopy);
    EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set));
    // Destroying the set clears its function pointers, so it must be initialised again before any
    // call through it.
    EXPECT_EQ(nullptr, set.add);
}

TEST_F(DataSubscriptionSet, TimerGivesEachGroupItsDivider) {
    Scheduler sched;
    ASSERT_EQ(0, initScheduler(&sched));
    SchedulerTimer *timer = addTimer(&sched, -1, "RHM Client", 0, 12000, 1000);
    ASSERT_NE(nullptr, timer);

    SchedulerTimer bad;
    // A zeroed timer has period 0, by which no group period could be divided. After the refusal
    // the divider must still be -1, its value before any timer was set.
    memset(&bad, 0, sizeof bad);
    EXPECT_EQ(-1, set.setTimer(&set, &bad));  // period 0
    EXPECT_EQ(-1, set.setTimer(&set, nullptr));
    EXPECT_EQ(-1, groupOf(&set, 12000)->head.divider);

    ASSERT_EQ(0, set.setTimer(&set, timer));
    // Each divider is the group's period over the timer's 12000: 120000 gives 10 and 72000000
    // gives 6000. Period 0 gives 0, which marks a group that no tick makes due.
    const int32_t dividers[8] = {0, 1, 10, 100, 500, 1000, 3000, 6000};
    for (int i = 0; i < 8; ++i) {
        auto *g = static_cast<DataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&set, i));
        EXPECT_EQ(dividers[i], g->divider) << "period " << g->period;
        EXPECT_EQ(timer, g->timer);
    }
    EXPECT_EQ(0, deleteScheduler(&sched));
}

TEST_F(DataSubscriptionSet, NamesOfThirtyTwoCharactersFindNothing) {
    const std::string n31(31, 'N'), n32(32, 'N'), n40(40, 'N');
    ASSERT_EQ(0, add(makeInfo(n31, std::string(31, 'A')), 12000));
    ASSERT_NE(nullptr, set.getByName(&set, n31.c_str()));
    ASSERT_NE(nullptr, set.getByAlias(&set, std::string(31, 'A').c_str()));
    // The stored name is 31 characters of the same letter. A lookup that cut its argument to the
    // field's length would turn 32 or 40 of them into that name and find the entry, so null proves
    // that long names are not shortened.
    for (const std::string &s : {n32, n40}) {
        EXPECT_EQ(nullptr, set.getByName(&set, s.c_str()));
        EXPECT_EQ(nullptr, set.getByAlias(&set, std::string(s.size(), 'A').c_str()));
    }

    // A key record whose name fills its field without a NUL is not usable.
    DataSubscriptionIDInfo full = makeInfo("");
    memset(full.name, 'M', sizeof full.name);
    int32_t p = 12000;
    EXPECT_EQ(-1, hasZENTDataSubscription(&set, &full, nullptr));
    EXPECT_EQ(-1, set.add(&set, &p, &full));
    DataSubscriptionIDInfo fullAlias = makeInfo("OK");
    memset(fullAlias.alias, 'M', sizeof fullAlias.alias);
    EXPECT_EQ(-1, set.add(&set, &p, &fullAlias));
    EXPECT_EQ(-1, set.remove(&set, &full));
    EXPECT_EQ(1, set.entries.getInuseSize(&set.entries));
    // Getting id 1 here shows that the refused records above used up no id.
    EXPECT_EQ(1, add("NEXT"));
}

TEST_F(DataSubscriptionSet, LookupsByIdAliasKeyAndName) {
    ASSERT_EQ(0, add(makeInfo("HW_RESET", "reset", 100), 12000));
    ASSERT_EQ(1, add(makeInfo("HW_PATSPEED", "", 200), 120000));
    ASSERT_EQ(2, add(makeInfo("HW_VOICE"), 0));
    // Without a name, an alias and a key identify the variable.
    ASSERT_EQ(3, add(makeInfo("", "keyed", 300), 12000));
    // Without a name, alias and key are needed together: an alias alone is refused, and so is a
    // key alone.
    EXPECT_EQ(-1, add(makeInfo("", "nokey"), 12000));
    EXPECT_EQ(-1, add(makeInfo("", "", 400), 12000));

    EXPECT_EQ(0, set.getByAlias(&set, "reset")->subId);
    EXPECT_EQ(nullptr, set.getByAlias(&set, "HW_RESET"));  // has its own alias
    EXPECT_EQ(1, set.getByAlias(&set, "HW_PATSPEED")->subId);
    EXPECT_EQ(0, set.getByName(&set, "HW_RESET")->subId);
    EXPECT_EQ(2, set.getByName(&set, "HW_VOICE")->subId);
    EXPECT_EQ(1, set.getByKey(&set, 200)->subId);
    EXPECT_EQ(3, set.getByKey(&set, 300)->subId);
    EXPECT_EQ(3, set.getByAlias(&set, "keyed")->subId);
    EXPECT_EQ(nullptr, set.getByKey(&set, DATASUB_NO_KEY));
    EXPECT_EQ(nullptr, set.getByKey(&set, 201));
    EXPECT_EQ(nullptr, set.getByName(&set, ""));
    EXPECT_EQ(nullptr, set.getByName(&set, nullptr));
    EXPECT_EQ(nullptr, set.getByAlias(&set, "unknown"));
    EXPECT_EQ(nullptr, set.getByID(&set, -1));
    // Ids 0 to 3 have been handed out, so 4 is the first that names no entry.
    EXPECT_EQ(nullptr, set.getByID(&set, 4));
    EXPECT_EQ(2, set.getByID(&set, 2)->subId);

    int32_t id = -1;
    // The key alone finds the entry: the name is empty and the alias differs from the stored one,
    // yet entry 3 is reported. A record whose name and key are both unknown gives 0, which is
    // distinct from the -1 for a contradictory or unusable one.
    DataSubscriptionIDInfo byKey = makeInfo("", "whatever", 300);
    EXPECT_EQ(1, hasZENTDataSubscription(&set, &byKey, &id));
    EXPECT_EQ(3, id);
    DataSubscriptionIDInfo none = makeInfo("HW_NONE", "", 999);
    EXPECT_EQ(0, hasZENTDataSubscription(&set, &none, &id));
}

TEST_F(DataSubscriptionSet, KeysAcrossTheWholeRangeStayOrdered) {
    // Keys whose difference leaves the 32-bit range.
    const int32_t keys[] = {1500000000, INT32_MIN, 0, -1, INT32_MAX - 1, -1000000000, 1, 2000000000};
    int n = 0;
    for (int32_t k : keys) {
        ASSERT_EQ(n, add(makeInfo("K" + std::to_string(n), "", k), 12000)) << k;
        ++n;
    }
    n = 0;
    for (int32_t k : keys) {
        DataSubscriptionEntry *e = set.getByKey(&set, k);
        ASSERT_NE(nullptr, e) << k;
        EXPECT_EQ(n++, e->subId);
    }
    // Neighbours in the index must rise strictly, so this finds a misplaced key as well as a
    // duplicate.
    for (int i = 1; i < set.keyIndex.sortedGetSize(&set.keyIndex); ++i) {
        auto *a = static_cast<DataSubscriptionIDInfo *>(set.keyIndex.getAtIndex(&set.keyIndex, i - 1));
        auto *b = static_cast<DataSubscriptionIDInfo *>(set.keyIndex.getAtIndex(&set.keyIndex, i));
        EXPECT_LT(a->variableKey, b->variableKey);
    }
    // A key record carrying an existing key names that entry.
    EXPECT_EQ(1, add(makeInfo("OTHER", "", INT32_MIN), 120000));
    EXPECT_STREQ("K1", set.getByKey(&set, INT32_MIN)->name);
    EXPECT_EQ(120000, set.getByKey(&set, INT32_MIN)->group);
}

TEST_F(DataSubscriptionSet, NegativePeriodTakesNothing) {
    EXPECT_EQ(-1, add(makeInfo("A"), -1));
    EXPECT_EQ(-1, add(makeInfo("A"), INT32_MIN));
    EXPECT_EQ(nullptr, set.getByName(&set, "A"));
    EXPECT_EQ(nullptr, set.getByAlias(&set, "A"));
    // A refused add must leave no trace in the entries or the indexes. A name left behind in an
    // index would make the later retry look like a move of an entry that does not exist.
    EXPECT_EQ(0, set.entries.getInuseSize(&set.entries));
    EXPECT_EQ(0, set.keyIndex.sortedGetSize(&set.keyIndex));
    EXPECT_EQ(0, set.nameIndex.sortedGetSize(&set.nameIndex));
    // The first usable entry still gets 0, and a retry of the name works.
    EXPECT_EQ(0, add("A", 12000));

    // Moving an entry to a negative period leaves it where it was.
    int32_t p = -12000;
    DataSubscriptionIDInfo a = makeInfo("A");
    EXPECT_EQ(-1, set.add(&set, &p, &a));
    EXPECT_EQ(-1, updateZENTDataSubscription(&set, &p, &a));
    EXPECT_EQ(12000, set.getByID(&set, 0)->group);
    EXPECT_EQ(std::vector<int32_t>{12000}, groupsHolding(&set, 0));
}

TEST_F(DataSubscriptionSet, RemovalForgetsTheEntryAndIdsComeBackLast) {
    ASSERT_EQ(0, add("A", 12000));
    ASSERT_EQ(1, add(makeInfo("B", "", 77), 120000));
    ASSERT_EQ(2, add("C", 0));

    // B was added without an alias and so took its name as one, which is why an alias of B finds
    // it.
    DataSubscriptionIDInfo byAlias = makeInfo("", "B");
    EXPECT_EQ(0, set.remove(&set, &byAlias));
    EXPECT_EQ(nullptr, set.getByID(&set, 1));
    EXPECT_EQ(nullptr, set.getByName(&set, "B"));
    EXPECT_EQ(nullptr, set.getByAlias(&set, "B"));
    EXPECT_EQ(nullptr, set.getByKey(&set, 77));
    EXPECT_TRUE(groupsHolding(&set, 1).empty());
    EXPECT_EQ(-1, set.remove(&set, &byAlias));

    // Without an alias the key record's name finds the entry.
    DataSubscriptionIDInfo byName = makeInfo("C");
    EXPECT_EQ(0, set.remove(&set, &byName));
    EXPECT_TRUE(groupsHolding(&set, 2).empty());
    EXPECT_EQ(1, set.entries.getInuseSize(&set.entries));

    // Released IDs wait until every ID has been handed out once.
    EXPECT_EQ(3, add(makeInfo("B", "", 77), 12000));
    EXPECT_EQ(77, set.getByName(&set, "B")->variableKey);
}

TEST(DataSubscriptionIds, ReleasedIdsAreReusedOnceAllAreHandedOut) {
    ZENTDataSubscription set;
    initControllerSet(&set);
    int32_t p = 12000;
    for (int i = 0; i < DATASUB_MAX_IDS; ++i) {
        DataSubscriptionIDInfo info = makeInfo("V" + std::to_string(i));
        // add writes the period it used into p, so p is set again for each call and does not
        // depend on the previous one.
        p = 12000;
        ASSERT_EQ(i, set.add(&set, &p, &info));
    }
    DataSubscriptionIDInfo extra = makeInfo("EXTRA");
    p = 12000;
    EXPECT_EQ(-1, set.add(&set, &p, &extra));
    EXPECT_EQ(nullptr, set.getByName(&set, "EXTRA"));

    DataSubscriptionIDInfo v7 = makeInfo("V7");
    // With all ids handed out, freeing V7 leaves 7 as the only one available, so the next add must
    // return it. The mode and group checks then show a fresh entry that carries nothing over from
    // V7.
    ASSERT_EQ(0, set.remove(&set, &v7));
    p = 120000;
    EXPECT_EQ(7, set.add(&set, &p, &extra));
    DataSubscriptionEntry *e = set.getByID(&set, 7);
    EXPECT_STREQ("EXTRA", e->name);
    EXPECT_EQ(DATASUB_MODE_NEW, e->mode);
    EXPECT_EQ(std::vector<int32_t>{120000}, groupsHolding(&set, 7));
    // All the V entries were filed under 12000; V7 has left and EXTRA went to 120000, so the group
    // is one short of DATASUB_MAX_IDS.
    EXPECT_EQ(DATASUB_MAX_IDS - 1, getSEDataSubscriptionGroupSize(groupOf(&set, 12000)));
    EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set));
}

TEST(SEDataSubscriptionGroup, MembersKeepTheirWordsInSubIdOrder) {
    ZENTSEDataSubscriptionGroup g;
    // The fields are type, label, period and starting capacity. This group accepts type 0 and
    // refuses 1.
    const DataSubscriptionGroupInit wrong = {1, 3, 1200000, 0};
    EXPECT_EQ(-1, initZENTSEDataSubscriptionGroup(&g, &wrong));
    const DataSubscriptionGroupInit init = {0, 3, 1200000, 2};  // grows past 2
    ASSERT_EQ(0, initZENTSEDataSubscriptionGroup(&g, &init));
    EXPECT_EQ(3, g.head.label);
    EXPECT_EQ(1200000, g.head.period);
    EXPECT_EQ(-1, g.head.divider);

    // The ids go in unsorted, and four of them exceed the starting capacity of 2, so both the
    // ordering and the growth are exercised.
    for (int32_t id : {5, 1, 3, 9})
        ASSERT_EQ(0, addSEDataSubscriptionToGroup(&g, id));
    EXPECT_EQ(-1, addSEDataSubscriptionToGroup(&g, 3));
    EXPECT_EQ(-1, addSEDataSubscriptionToGroup(&g, -1));
    EXPECT_EQ(-1, addSEDataSubscriptionToGroup(nullptr, 1));
    ASSERT_EQ(4, getSEDataSubscriptionGroupSize(&g));

    const SEGroupValues v5 = {50, 0x3f800000u, 1, 10};
    const SEGroupValues v3 = {30, 1234u, 0, 100};
    ASSERT_EQ(0, g.set(&g, 5, &v5));
    ASSERT_EQ(0, g.set(&g, 3, &v3));
    // Setting words does not create a member: 4 was not added, so the call fails.
    EXPECT_EQ(-1, g.set(&g, 4, &v3));
    // Negative dirty and scale leave the stored words.
    const SEGroupValues keep = {31, 4321u, -1, -1};
    ASSERT_EQ(0, g.set(&g, 3, &keep));

    const int32_t order[] = {1, 3, 5, 9};
    // For id 3 the second set replaced 30 by 31 and 1234 by 4321, while its -1 values left dirty
    // at 0 and scale at 100. Ids 1 and 9 were not set and are still all zero.
    const SEGroupValues expect[] = {{0, 0, 0, 0}, {31, 4321u, 0, 100}, v5, {0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        int32_t id = -1;
        SEGroupValues got;
        ASSERT_EQ(0, getSEDataSubscriptionAtIndex(&g, i, &id, &got));
        EXPECT_EQ(order[i], id);
        EXPECT_EQ(expect[i].localId, got.localId) << i;
        EXPECT_EQ(expect[i].value, got.value) << i;
        EXPECT_EQ(expect[i].dirty, got.dirty) << i;
        EXPECT_EQ(expect[i].scale, got.scale) << i;
    }
    EXPECT_EQ(-1, getSEDataSubscriptionAtIndex(&g, 4, nullptr, nullptr));

    // Removal closes the gap in all four arrays.
    ASSERT_EQ(0, delSEDataSubscriptionFromGroup(&g, 3));
    EXPECT_EQ(-1, delSEDataSubscriptionFromGroup(&g, 3));
    EXPECT_EQ(-1, delSEDataSubscriptionFromGroup(&g, -3));
    SEGroupValues got;
    // With 3 gone the order is 1, 5, 9, so 5 moves from index 2 to index 1. Its localId must move
    // with it; reading anything but 50 would mean that the arrays had drifted apart.
    ASSERT_EQ(0, getSimulatorDataSubscriptionInGroup(&g, 5, &got));
    EXPECT_EQ(50, got.localId);
    EXPECT_EQ(1, locateSEDataSubscriptionInGroup(&g, 5));

    EXPECT_EQ(0, destroyZENTSEDataSubscriptionGroup(&g));
    EXPECT_EQ(-1, g.head.label);
    EXPECT_EQ(-1, g.head.divider);
    EXPECT_EQ(-1, getSEDataSubscriptionGroupSize(&g));
}

/* A pass in the manner of the data controller: on every tick, under the
 * set's lock, each group whose divider divides the tick is due. */
TEST(DataSubscriptionTimer, GroupsFollowTheSchedulerTicks) {
    Scheduler sched;
    ASSERT_EQ(0, initScheduler(&sched));
    SchedulerTimer *timer = addTimer(&sched, -1, "RHM Client", 0, 12000, 1000);
    ASSERT_NE(nullptr, timer);
    ZENTDataSubscription set;
    initControllerSet(&set);
    ASSERT_EQ(0, set.setTimer(&set, timer));
    // One lasting entry per group keeps the groups from being empty while the loop further down
    // moves others around. Without them the size test in the pass could skip a group on a tick
    // when it is due.
    for (int32_t period : kPeriods) {
        DataSubscriptionIDInfo info = makeInfo("G" + std::to_string(period));
        int32_t p = period;
        ASSERT_GE(set.add(&set, &p, &info), 0);
    }

    pthread_t schedThread;
    ASSERT_EQ(0, startScheduler(&schedThread, &sched));

    const int kTicks = 30;
    std::atomic<bool> done{false};
    std::map<int32_t, int> due;  // by group period
    // These plain counters and the map are written by the pass thread alone, and the main thread
    // reads them after the join. Only done is read while both run, hence the atomic.
    int observed = 0, multiplesOf10 = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};

    std::thread pass([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        lockZENTCondMutexPair(&timer->pair);
        int32_t last = timer->count;
        unlockZENTCondMutexPair(&timer->pair);
        while (observed < kTicks && std::chrono::steady_clock::now() < deadline) {
            lockZENTCondMutexPair(&timer->pair);
            // A wait can end without a new tick, so the count is compared again each time. The
            // limited wait also brings the loop back to the deadline if the scheduler stands
            // still.
            while (timer->count == last && std::chrono::steady_clock::now() < deadline)
                waitZENTCondForDuration(&timer->pair, 100000);
            const int32_t tick = timer->count;
            unlockZENTCondMutexPair(&timer->pair);
            if (tick == last)
                break;
            // If this thread falls behind, the count may jump by more than one and the ticks
            // between are not observed. That is why multiples of 10 are counted as they are seen
            // and not taken to be 30 / 10 = 3.
            last = tick;
            ++observed;
            if (tick % 10 == 0)
                ++multiplesOf10;
            lockZENTDataSubscription(&set);
            for (int i = 0; i < getGroupCountZENTDataSubscription(&set); ++i) {
                auto *g = static_cast<ZENTSEDataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&set, i));
                // The divider is tested for 0 first, because the remainder by 0 is undefined. A
                // divider of 10 makes the group due at ticks 10, 20 and 30.
                if (g->head.divider == 0 || getSEDataSubscriptionGroupSize(g) == 0 ||
                    tick % g->head.divider != 0)
                    continue;
                EXPECT_EQ(timer, g->head.timer);
                ++due[g->head.period];
                // Mark every member as delivered, as the incoming pass does.
                for (int j = 0; j < getSEDataSubscriptionGroupSize(g); ++j) {
                    SEGroupValues v;
                    // The words are read, changed and written back by index, so the set's lock has
                    // to be held throughout; a member joining or leaving in between would shift
                    // the indexes.
                    EXPECT_EQ(0, getSEDataSubscriptionAtIndex(g, j, nullptr, &v));
                    v.dirty = 0;
                    EXPECT_EQ(0, setSEDataSubscriptionAtIndex(g, j, &v));
                }
            }
            unlockZENTDataSubscription(&set);
        }
        took = std::chrono::steady_clock::now() - start;
        done = true;
    });

    // Entries come and go while the pass runs.
    int n = 0;
    while (!done) {
        DataSubscriptionIDInfo info = makeInfo("T" + std::to_string(n % 50));
        // The index runs from 1 to 3, giving 12000, 120000 or 1200000. Names repeat every 50
        // rounds with another period: T0 is added at 12000 for n = 0 and moved to 1200000 for n =
        // 50, since 50 % 3 is 2.
        int32_t p = kPeriods[1 + n % 3];
        if (n % 2 == 0)
            EXPECT_GE(set.add(&set, &p, &info), 0);
        else
            set.remove(&set, &info);
        ++n;
        std::this_thread::yield();
    }
    pass.join();

    // The scheduler thread must have ended before its timer goes away. The set is destroyed before
    // the scheduler, because its groups still point to the timer.
    EXPECT_EQ(0, stopScheduler(&sched));
    EXPECT_EQ(0, joinZENTThread(schedThread, nullptr));

    EXPECT_EQ(kTicks, observed);
    // 30 ticks of 12 ms of patient time at speed 1 cannot pass in much less
    // than 360 ms of real time.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // Divider 1 makes this group due on every observed tick, so its count must equal observed
    // exactly, however many ticks were missed in between.
    EXPECT_EQ(observed, due[12000]);
    EXPECT_EQ(multiplesOf10, due[120000]);
    EXPECT_EQ(0u, due.count(0));  // the group of period 0 is never due
    EXPECT_EQ(0, destroyZENTDataSubscriptionAgent(&set));
    EXPECT_EQ(0, deleteScheduler(&sched));
}

} // namespace
