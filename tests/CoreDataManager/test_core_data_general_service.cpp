// Core data general service without a network: messages built by the
// generators of one service are handed to another as its incoming thread
// would; neighbours, remote lists, ageing, lookups and what bad input gets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreDataManager/cdgs_fixture.h"

namespace {

using cdgs::Bytes;
using cdgs::key;
using cdgs::Service;
using cdgs::deliver;

// Messages built in host order can be patched with plain native words before delivery; in the
// other modes a patch would have to be converted first.
constexpr int kHostMode = ZENT_BYTE_ORDER_HOST;
constexpr size_t kPayload = CS_MSG_HEADER_BYTES;  // payload offset in a message

// Builds and delivers service 7's self-claim once in every mode, from 0 to the highest. The checks
// after it expect host values each time, so an address such as 0xEFFF4601 that was left swapped on
// either side would fail here, under the mode number that SCOPED_TRACE prints.
TEST(CoreDataGeneralService, SelfClaimRecordsNeighbourWithDaemonsAndNameInEveryMode)
{
    for (int mode = 0; mode <= ZENT_BYTE_ORDER_MAX; ++mode) {
        SCOPED_TRACE(mode);
        Service a(5, "receiver");
        Service b(7, "engine-seven", 0xEFFF4601u, 55581);
        ASSERT_TRUE(a.s && b.s);
        ASSERT_EQ(deliver(a.s, b.message(-1, mode), mode), 0);
        CDGSNeighbor n;
        // In these tests key(7) serves as both halves of a neighbour's identity, which is why the
        // lookup takes it twice.
        ASSERT_EQ(copyCoreServiceNeighbor(a.s, key(7), key(7), &n), 0);
        EXPECT_STREQ(n.name, "engine-seven");
        EXPECT_EQ(n.ttl, CDGS_INITIAL_TTL);
        EXPECT_EQ(n.daemons[CS_DAEMON_ADVERTISE].type, CS_DAEMON_ADVERTISE);
        EXPECT_EQ(n.daemons[CS_DAEMON_ADVERTISE].address, 0xEFFF4601u);
        EXPECT_EQ(n.daemons[CS_DAEMON_ADVERTISE].port, 55590);
        EXPECT_EQ(n.daemons[CS_DAEMON_INFO_DESK].type, CS_DAEMON_INFO_DESK);
        // The port given to the constructor, 55581, comes back in the info desk slot, while the
        // advertise slot has 55590. The two differ, so a mix-up of the slots would show.
        EXPECT_EQ(n.daemons[CS_DAEMON_INFO_DESK].port, 55581);
        // Service 7 sent no third daemon; a slot without one holds type -1, because 0 is already
        // the advertise type.
        EXPECT_EQ(n.daemons[CS_DAEMON_THIRD].type, -1);
    }
}

// A service must not list itself as a neighbour or count its own items as remote ones. Its own
// messages are dropped with result 0, so hearing itself is not reported as an error.
TEST(CoreDataGeneralService, OwnSelfClaimAndOwnListsAreIgnored)
{
    Service a(5, "me");
    ASSERT_TRUE(a.s);
    a.simulator(1, "mine");
    // A self-claim goes out in mode 2 and a list in mode 0, the defaults of the two messages; the
    // later tests use the same pairs.
    EXPECT_EQ(deliver(a.s, a.message(-1, 2), 2), 0);
    EXPECT_EQ(deliver(a.s, a.message(CS_KIND_SIMULATOR, 0), 0), 0);
    EXPECT_EQ(getCoreServiceNeighborCount(a.s), 0);
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), 0);
}

// A second self-claim with the same identity updates the record that is there. If only the new
// bytes were copied over the old name, the buffer would keep the tail of the long one after the
// NUL.
TEST(CoreDataGeneralService, ShorterNameReplacesLongerWithoutLeftovers)
{
    Service a(5);
    Service longName(7, "a-rather-long-service-name");
    ASSERT_TRUE(a.s && longName.s);
    ASSERT_EQ(deliver(a.s, longName.message(-1, 2), 2), 0);
    // The same identity, now with a short name: the message is the long
    // one's with the name cut to "abc" and its padding.
    Bytes m = longName.message(-1, kHostMode);
    // The payload starts with 12 bytes: two identity words and the daemon count. This sender has
    // no daemons, so its name follows at once.
    const size_t nameAt = kPayload + 12;
    m.resize(nameAt + 4);
    std::memcpy(m.data() + nameAt, "abc", 4);
    uint32_t total = static_cast<uint32_t>(m.size());
    // The header holds the total length at byte 4, so it has to follow the new size. The raw copy
    // is right because the message is in host order.
    std::memcpy(m.data() + 4, &total, 4);
    ASSERT_EQ(deliver(a.s, m, kHostMode), 0);
    CDGSNeighbor n;
    ASSERT_EQ(copyCoreServiceNeighbor(a.s, key(7), key(7), &n), 0);
    EXPECT_STREQ(n.name, "abc");
    // The check starts at the terminator, index 3. A plain string copy would clear that byte but
    // leave index 4 with the 't' of "a-rather-long-service-name".
    for (size_t i = 3; i < sizeof(n.name); ++i)
        ASSERT_EQ(n.name[i], '\0') << i;
}

// A name from the wire may fill the whole rest of the message with no terminator. The receiver has
// to stop at its own limit and end the string itself.
TEST(CoreDataGeneralService, NameWithoutNulIsCutAndTerminated)
{
    Service a(5);
    std::string longest(200, 'x');
    Service b(7, longest.c_str());
    ASSERT_TRUE(a.s && b.s);
    // The service keeps at most 127 bytes of its name; the wire name here
    // is those 127 bytes and a NUL, then 128 more bytes with no NUL at all.
    Bytes m = b.message(-1, kHostMode);
    ASSERT_FALSE(m.empty());
    // The wire name grows from 128 to 256 bytes here; its one NUL, at index 127, goes when 'z' is
    // written over it below.
    m.resize(m.size() + 128, 'y');
    uint32_t total = static_cast<uint32_t>(m.size());
    std::memcpy(m.data() + 4, &total, 4);
    m[kPayload + 12 + 127] = 'z';  // no NUL anywhere in the name
    ASSERT_EQ(deliver(a.s, m, kHostMode), 0);
    CDGSNeighbor n;
    ASSERT_EQ(copyCoreServiceNeighbor(a.s, key(7), key(7), &n), 0);
    // Of 256 name bytes 127 are kept, which leaves room for the terminator.
    EXPECT_EQ(std::strlen(n.name), 127u);
}

// Self-claims that lie about their daemons: each row patches the count or a
// daemon record of a valid host-order self-claim with one daemon.
TEST(CoreDataGeneralService, SelfClaimDaemonRecordsAreCheckedBeforeUse)
{
    // One row is one patched word and what must be left of the claim afterwards. An offset of 0
    // means no patch, so a row cannot change the first payload word.
    struct Case {
        const char *what;
        size_t offset;   // in the payload
        int32_t value;
        bool neighbour;  // recorded at all
        bool slotZero;   // the advertise slot filled
    };
    // Payload offset 8 is the daemon count, 12 the first record's type and 16 its length. A bad
    // record costs just its slot, and the neighbour is still recorded; a bad count makes the whole
    // claim unusable, since the name's place depends on it. The count 1000 would need 16000 bytes
    // where 20 follow the head, and 2^30 times 16 is 2^34, which is 0 in 32 bits.
    const Case cases[] = {
        {"valid", 0, 0, true, true},
        {"type 3", 12, 3, true, false},
        {"type -1", 12, -1, true, false},
        {"type 1000000", 12, 1000000, true, false},
        {"length 12", 16, 12, true, false},
        {"count past the payload", 8, 1000, false, false},
        {"count 2^30 (overflows 32 bits times 16)", 8, 1 << 30, false, false},
        {"negative count", 8, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Service a(5);
        Service b(7, "abc", 0xEFFF4601u);
        ASSERT_TRUE(a.s && b.s);
        Bytes m = b.message(-1, kHostMode);
        // Header, 12 bytes of payload head, one daemon record of 16 and "abc" with its NUL. The
        // offsets in the table hold for this layout alone, so it is checked before a word is
        // patched.
        ASSERT_EQ(m.size(), kPayload + 12 + 16 + 4);
        if (c.offset != 0)
            cdgs::putWord(m, kPayload + c.offset, c.value);
        // A row is judged by what the receiver recorded, not by the result of the delivery.
        deliver(a.s, m, kHostMode);
        CDGSNeighbor n;
        const bool recorded = copyCoreServiceNeighbor(a.s, key(7), key(7), &n) == 0;
        EXPECT_EQ(recorded, c.neighbour);
        if (recorded) {
            // An advertise record has type 0, so this tells a filled slot from an empty one
            // without looking at address or port.
            EXPECT_EQ(n.daemons[0].type == 0, c.slotZero);
        }
    }
}

// A list message states all the items of its sender at that moment. The receiver therefore swaps
// the sender's old records for the new ones as a set, and the records of other senders stay.
TEST(CoreDataGeneralService, SimulatorListOfOneSenderReplacesOnlyItsRecords)
{
    Service a(5);
    Service b(7), c(9);
    ASSERT_TRUE(a.s && b.s && c.s);
    b.simulator(1, "b-one");
    b.simulator(2, "b-two");
    c.simulator(1, "c-one");
    ASSERT_EQ(deliver(a.s, b.message(CS_KIND_SIMULATOR, 0), 0), 0);
    ASSERT_EQ(deliver(a.s, c.message(CS_KIND_SIMULATOR, 0), 0), 0);
    EXPECT_EQ(cdgs::remoteSimulatorNames(a.s), (std::vector<std::string>{"b-one", "b-two", "c-one"}));

    // One item goes and another comes between two lists of service 7, so the second delivery has
    // to remove "b-one" as well as add "b-three". Merging the lists would leave three names of b.
    removeCoreServiceSimulatorInfo(b.s, key(7) | 1);
    b.simulator(3, "b-three");
    ASSERT_EQ(deliver(a.s, b.message(CS_KIND_SIMULATOR, 0), 0), 0);
    EXPECT_EQ(cdgs::remoteSimulatorNames(a.s), (std::vector<std::string>{"b-two", "b-three", "c-one"}));

    CDGSSimulatorInfo out;
    ASSERT_EQ(getCoreServiceSimulatorInfo(a.s, key(7) | 3, &out), 0);
    EXPECT_STREQ(out.name, "b-three");
    EXPECT_EQ(out.word1, 11);
    EXPECT_EQ(out.word2, 22);
    // Both keys come back as the sender's, which ties the stored record to the service that sent
    // it.
    EXPECT_EQ(out.key1, key(7));
    EXPECT_EQ(out.key2, key(7));
}

// Puts one item of every kind into b, sends the six lists and reads the items back from a, in
// every mode. Numbers must survive the conversion and texts must come through with their bytes in
// order.
TEST(CoreDataGeneralService, EveryKindRoundTripsInEveryMode)
{
    for (int mode = 0; mode <= ZENT_BYTE_ORDER_MAX; ++mode) {
        SCOPED_TRACE(mode);
        Service a(5), b(7);
        ASSERT_TRUE(a.s && b.s);
        CDGSPatientInfo p{};
        p.reference = key(7) | 1;
        std::strcpy(p.name, "patient");
        ASSERT_EQ(addCoreServicePatientInfo(b.s, &p), 0);
        CDGSPatientProfileInfo pp{};
        pp.reference = key(7) | 2;
        std::strcpy(pp.name, "profile");
        std::strcpy(pp.path, "/profiles/one");
        ASSERT_EQ(addCoreServicePatientProfileInfo(b.s, &pp), 0);
        // Scenario files use the same record type as patient profiles. The same reference can
        // serve twice because the lists of different kinds are separate.
        ASSERT_EQ(addCoreServiceScenarioFileInfo(b.s, &pp), 0);
        b.simulator(4, "sim");
        CDGSServiceInfo sv{};
        sv.reference = key(7) | 5;
        std::strcpy(sv.text, "service text");
        ASSERT_EQ(addCoreServiceServiceInfo(b.s, &sv), 0);
        CDGSScenarioInfo sc{};
        sc.reference = key(7) | 6;
        sc.patientReference = key(7) | 1;
        // Different values in word2 and word3 make an exchange of the two fields visible.
        sc.word2 = 2;
        sc.word3 = 3;
        std::strcpy(sc.name, "scenario");
        ASSERT_EQ(addCoreServiceScenarioInfo(b.s, &sc), 0);
        for (int k = 0; k < CS_KIND_COUNT; ++k)
            ASSERT_EQ(deliver(a.s, b.message(k, mode), mode), 0) << k;
        // Sizes are checked after all six lists are in, so a list that landed in or cleared the
        // list of another kind would be noticed.
        for (int k = 0; k < CS_KIND_COUNT; ++k)
            EXPECT_EQ(cdgs::remoteSize(a.s, k), 1) << k;
        CDGSPatientInfo po;
        ASSERT_EQ(getCoreServicePatientInfo(a.s, key(7) | 1, &po), 0);
        EXPECT_STREQ(po.name, "patient");
        CDGSScenarioInfo so;
        ASSERT_EQ(getCoreServiceScenarioInfo(a.s, key(7) | 6, &so), 0);
        EXPECT_STREQ(so.name, "scenario");
        EXPECT_EQ(so.word2, 2);
        EXPECT_EQ(so.word3, 3);
        EXPECT_EQ(getCoreServiceScenarioPatientReference(a.s, key(7) | 6), key(7) | 1);
        // This reads the first entry of the remote list directly, without a copying getter. That
        // works here because a single thread uses the service and nothing changes the list
        // meanwhile.
        const auto *pr = static_cast<const CDGSPatientProfileInfo *>(
            getAllCSInformationListEntries(&a.s->remote[CS_KIND_PATIENT_PROFILE]));
        EXPECT_STREQ(pr->path, "/profiles/one");
        const auto *sr = static_cast<const CDGSServiceInfo *>(
            getAllCSInformationListEntries(&a.s->remote[CS_KIND_SERVICE]));
        EXPECT_STREQ(sr->text, "service text");
    }
}

// A reference carries the key of the service that owns the item, and a sender may list items under
// its own key only. In the message from service 7, key(7) | 1 is kept and key(9) | 2 is left out.
TEST(CoreDataGeneralService, RecordsOfOtherServicesInASendersListAreDropped)
{
    Service a(5), b(7);
    ASSERT_TRUE(a.s && b.s);
    b.simulator(1, "own");
    // This item exists to be patched: its reference is the first word of the second record in the
    // message.
    b.simulator(2, "claimed");
    Bytes m = b.message(CS_KIND_SIMULATOR, kHostMode);
    // The second record claims an item of service 9.
    cdgs::putWord(m, kPayload + 12 + sizeof(CSSimulatorAdInfo), key(9) | 2);
    // The list as a whole is accepted with 0; one foreign record does not cost the sender its
    // other items.
    ASSERT_EQ(deliver(a.s, m, kHostMode), 0);
    EXPECT_EQ(cdgs::remoteSimulatorNames(a.s), (std::vector<std::string>{"own"}));
    CDGSSimulatorInfo out;
    EXPECT_EQ(getCoreServiceSimulatorInfo(a.s, key(9) | 2, &out), -1);
}

// The record count must fit the payload length exactly, otherwise the list is refused as a whole.
// Storing the part that seems readable would replace the sender's items with a guess.
TEST(CoreDataGeneralService, ListWhoseCountDoesNotMatchItsLengthChangesNothing)
{
    // The message really holds 2 records. The counts are one too many, one too few, a negative
    // one, the largest positive one, and 2^28, whose size in bytes no longer fits 32 bits.
    const int32_t counts[] = {3, 1, -1, 0x7fffffff, 1 << 28};
    for (int32_t count : counts) {
        SCOPED_TRACE(count);
        Service a(5), b(7);
        ASSERT_TRUE(a.s && b.s);
        b.simulator(1, "one");
        b.simulator(2, "two");
        Bytes m = b.message(CS_KIND_SIMULATOR, kHostMode);
        cdgs::putWord(m, kPayload + 8, count);
        EXPECT_EQ(deliver(a.s, m, kHostMode), -1);
        EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), 0);
    }
}

// A list with a negative service key is well formed, so the delivery gives 0 and not -1, yet
// nothing may be stored for it.
TEST(CoreDataGeneralService, NegativeServiceKeyIsIgnored)
{
    Service a(5), b(7);
    ASSERT_TRUE(a.s && b.s);
    b.simulator(1, "one");
    Bytes m = b.message(CS_KIND_SIMULATOR, kHostMode);
    // The service key is the second payload word, after the first identity word at offset 0.
    cdgs::putWord(m, kPayload + 4, -5);
    EXPECT_EQ(deliver(a.s, m, kHostMode), 0);
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), 0);
}

// Every ageing pass brings a silent neighbour closer to its end, and a new self-claim restores its
// time. Service 7 claims once and must last through seven passes and be gone after the eighth,
// together with its simulators and scenarios.
TEST(CoreDataGeneralService, SilentNeighbourGoesAfterEightPassesWithItsItems)
{
    Service a(5), b(7), c(9);
    ASSERT_TRUE(a.s && b.s && c.s);
    b.simulator(1, "b");
    c.simulator(1, "c");
    CDGSScenarioInfo sc{};
    sc.reference = key(7) | 2;
    std::strcpy(sc.name, "b-scenario");
    ASSERT_EQ(addCoreServiceScenarioInfo(b.s, &sc), 0);
    for (Service *s : {&b, &c}) {
        ASSERT_EQ(deliver(a.s, s->message(-1, 2), 2), 0);
        ASSERT_EQ(deliver(a.s, s->message(CS_KIND_SIMULATOR, 0), 0), 0);
        // Service 9 has no scenario, so its list arrives empty. That is valid and leaves the one
        // scenario of service 7 in place.
        ASSERT_EQ(deliver(a.s, s->message(CS_KIND_SCENARIO, 0), 0), 0);
    }
    ASSERT_EQ(getCoreServiceNeighborCount(a.s), 2);
    ASSERT_EQ(cdgs::remoteSize(a.s, CS_KIND_SCENARIO), 1);
    // c keeps talking (self-claim and list every other pass), b falls silent.
    for (int pass = 1; pass <= 7; ++pass) {
        ageCoreDataGeneralServiceLgt(a.s);
        // Service 9 is refreshed after passes 2, 4 and 6, so at the eighth pass it has been silent
        // for just two.
        if (pass % 2 == 0) {
            deliver(a.s, c.message(-1, 2), 2);
            deliver(a.s, c.message(CS_KIND_SIMULATOR, 0), 0);
        }
        ASSERT_EQ(getCoreServiceNeighborCount(a.s), 2) << pass;
    }
    // Remote scenarios are not aged: only the neighbour's end takes them.
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SCENARIO), 1);
    // This is the eighth pass since the only self-claim of service 7.
    ageCoreDataGeneralServiceLgt(a.s);
    CDGSNeighbor n;
    EXPECT_EQ(copyCoreServiceNeighbor(a.s, key(7), key(7), &n), -1);
    EXPECT_EQ(copyCoreServiceNeighbor(a.s, key(9), key(9), &n), 0);
    EXPECT_EQ(cdgs::remoteSimulatorNames(a.s), (std::vector<std::string>{"c"}));
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SCENARIO), 0);
}

// Scenarios go with their neighbour; a sender that never became one (no
// self-claim, or the neighbour table was full) must not keep them for good.
TEST(CoreDataGeneralService, ScenariosOfASenderThatIsNoNeighbourAgeOut)
{
    Service a(5), b(7), c(9);
    ASSERT_TRUE(a.s && b.s && c.s);
    for (Service *s : {&b, &c}) {
        CDGSScenarioInfo sc{};
        // Both senders use item number 2, so the two scenarios differ by the service key in their
        // references.
        sc.reference = s->s->serviceKey | 2;
        std::strcpy(sc.name, "scenario");
        ASSERT_EQ(addCoreServiceScenarioInfo(s->s, &sc), 0);
    }
    // b self-claims and keeps doing so; c only sends its scenario list once.
    ASSERT_EQ(deliver(a.s, b.message(-1, 2), 2), 0);
    ASSERT_EQ(deliver(a.s, b.message(CS_KIND_SCENARIO, 0), 0), 0);
    ASSERT_EQ(deliver(a.s, c.message(CS_KIND_SCENARIO, 0), 0), 0);
    ASSERT_EQ(cdgs::remoteSize(a.s, CS_KIND_SCENARIO), 2);
    CDGSScenarioInfo out;
    for (int pass = 1; pass <= 20; ++pass) {
        ageCoreDataGeneralServiceLgt(a.s);
        // The self-claim comes after the pass, so service 7 starts each pass with its time
        // restored. Its scenario list was sent once and must last for as long as its sender stays
        // a neighbour.
        deliver(a.s, b.message(-1, 2), 2);
        EXPECT_EQ(getCoreServiceScenarioInfo(a.s, key(7) | 2, &out), 0) << pass;
        // Until the initial time is used up, the scenario of service 9 must still be there. From
        // that pass on the loop does not look at it, and its end is checked after all 20 passes.
        if (pass < CDGS_INITIAL_TTL) {
            EXPECT_EQ(getCoreServiceScenarioInfo(a.s, key(9) | 2, &out), 0) << pass;
        }
    }
    EXPECT_EQ(getCoreServiceScenarioInfo(a.s, key(9) | 2, &out), -1);
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SCENARIO), 1);
}

// The service key inside a reference decides which list a lookup searches: the service's own key
// leads to the local list, another key to the remote one.
TEST(CoreDataGeneralService, LookupsUseTheLocalListForOwnReferences)
{
    Service a(5), b(7);
    ASSERT_TRUE(a.s && b.s);
    // Both services use item number 1, so a lookup that ignored the key part would return the
    // wrong name for one of them.
    a.simulator(1, "local");
    b.simulator(1, "remote");
    ASSERT_EQ(deliver(a.s, b.message(CS_KIND_SIMULATOR, 0), 0), 0);
    CDGSSimulatorInfo out;
    ASSERT_EQ(getCoreServiceSimulatorInfo(a.s, key(5) | 1, &out), 0);
    EXPECT_STREQ(out.name, "local");
    ASSERT_EQ(getCoreServiceSimulatorInfo(a.s, key(7) | 1, &out), 0);
    EXPECT_STREQ(out.name, "remote");
    EXPECT_EQ(getCoreServiceSimulatorInfo(a.s, CDGS_NO_REFERENCE, &out), -1);
    // Item 9 exists in neither list; the choice of the list depends on the key alone and not on
    // finding the item.
    EXPECT_EQ(getCoreServiceInfoListFor(a.s, CS_KIND_SIMULATOR, key(5) | 9), &a.s->local[CS_KIND_SIMULATOR]);
    EXPECT_EQ(getCoreServiceInfoListFor(a.s, CS_KIND_SIMULATOR, key(7) | 9), &a.s->remote[CS_KIND_SIMULATOR]);
    ASSERT_EQ(getCoreServiceHIDEPSimulatorInfo(a.s, "local", &out), 0);
    EXPECT_EQ(out.reference, key(5) | 1);
    // This lookup by name covers local simulators only: "remote" is known to the service by now
    // and is still not found.
    EXPECT_EQ(getCoreServiceHIDEPSimulatorInfo(a.s, "remote", &out), -1);
    CDGSPatientInfo p{};
    p.reference = key(5) | 3;
    ASSERT_EQ(addCoreServicePatientInfo(a.s, &p), 0);
    EXPECT_EQ(hasCoreServiceRunningPatient(a.s, key(5) | 3), 1);
    EXPECT_EQ(hasCoreServiceRunningPatient(a.s, key(5) | 4), 0);
}

// Neighbours and remote items come from the network, so both tables need an upper limit, or a
// stream of new identities would make them grow without end.
TEST(CoreDataGeneralService, FloodOfFakeServicesIsBounded)
{
    Service a(5);
    ASSERT_TRUE(a.s);
    // 300 senders, each with 8 simulators: more neighbours and more remote
    // simulators than the bounds allow.
    for (int i = 0; i < 300; ++i) {
        Service f(100 + i, "fake");
        ASSERT_TRUE(f.s);
        for (int item = 1; item <= 8; ++item)
            f.simulator(item, "fake-sim");
        deliver(a.s, f.message(-1, 2), 2);
        deliver(a.s, f.message(CS_KIND_SIMULATOR, 0), 0);
    }
    // The tables are expected to be filled exactly to their limits, so the bound does not turn
    // senders away too early either.
    EXPECT_EQ(getCoreServiceNeighborCount(a.s), CDGS_NEIGHBOR_LIMIT);
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), CDGS_REMOTE_LIST_LIMIT);
    // The service keeps serving: a known sender's refresh still lands, all
    // of it, though half its items are new and the list is full.
    Service known(100, "fake");
    // Items 1 to 4 keep their references, while 5 to 8 become 105 to 108. The refresh takes out
    // eight records and puts in eight, so it needs no room beyond what its sender already had.
    for (int item = 1; item <= 8; ++item)
        known.simulator(item <= 4 ? item : 100 + item, "renamed");
    ASSERT_EQ(deliver(a.s, known.message(CS_KIND_SIMULATOR, 0), 0), 0);
    CDGSSimulatorInfo out;
    // The first and last of the kept items and the first and last of the new ones.
    for (int item : {1, 4, 105, 108}) {
        ASSERT_EQ(getCoreServiceSimulatorInfo(a.s, key(100) | item, &out), 0) << item;
        EXPECT_STREQ(out.name, "renamed");
    }
    // Item 5 is not in the refreshed list, so it must have gone with the old set.
    EXPECT_EQ(getCoreServiceSimulatorInfo(a.s, key(100) | 5, &out), -1);
    EXPECT_EQ(cdgs::remoteSize(a.s, CS_KIND_SIMULATOR), CDGS_REMOTE_LIST_LIMIT);
}

TEST(CoreDataGeneralService, ServiceListHasEveryLiveNeighbour)
{
    Service a(5), b(7, "bee"), c(9, "sea");
    ASSERT_TRUE(a.s && b.s && c.s);
    ZENTArray array;
    ASSERT_EQ(initZENTArray(&array, 4, 4, sizeof(CDGSServiceEntry)), 0);
    // No neighbours gives 0 entries, which is not an error. The array is still empty after this
    // call and can be used again as it is.
    EXPECT_EQ(x_getCoreServiceList(a.s, &array), 0);
    deliver(a.s, b.message(-1, 2), 2);
    deliver(a.s, c.message(-1, 2), 2);
    EXPECT_EQ(x_getCoreServiceList(a.s, &array), 2);
    const auto *e = static_cast<const CDGSServiceEntry *>(getFromVArray(&array, 0));
    EXPECT_EQ(e->xbarId, key(7));
    EXPECT_STREQ(e->name, "bee");
    EXPECT_EQ(e->xbarType, -1);  // no node to ask
    deleteZENTArray(&array);
    ZENTArray small;
    // Elements of 8 bytes cannot hold a service entry, so the call must refuse the array and not
    // write past its elements.
    ASSERT_EQ(initZENTArray(&small, 4, 4, 8), 0);
    EXPECT_EQ(x_getCoreServiceList(a.s, &small), -1);
    deleteZENTArray(&small);
}

// The size argument goes in as the room in bytes and comes out as the bytes used; the result is
// the number of records. With 16 bytes a record, 64 bytes hold both daemons and report 32, while
// 20 bytes hold one and report 16.
TEST(CoreDataGeneralService, DaemonInfoListsConfiguredDaemonsThatFit)
{
    Service a(5, "x", 0xEFFF4601u, 55581);
    ASSERT_TRUE(a.s);
    uint8_t buf[64];
    int size = sizeof(buf);
    EXPECT_EQ(getCoreServiceDaemonInfo(a.s, buf, &size), 2);
    EXPECT_EQ(size, 32);
    size = 20;
    EXPECT_EQ(getCoreServiceDaemonInfo(a.s, buf, &size), 1);
    EXPECT_EQ(size, 16);
    // The constructor has already set the advertise daemon, so a second setting is refused.
    EXPECT_EQ(setCDGSAdvertiseDaemonService(a.s, 1, 2, 3), -1);  // once only
    // Daemon slots run from 0 to 2, so 3 gives null and not memory behind the table.
    EXPECT_EQ(getCDGSDaemonServicePath(a.s, 3), nullptr);
    ASSERT_NE(getCDGSDaemonServicePath(a.s, 1), nullptr);
    EXPECT_EQ(getCDGSDaemonServicePath(a.s, 1)->port, 55581);
    Service none(6);
    // The size has to be set anew before every call, since the call before left its result there.
    size = sizeof(buf);
    EXPECT_EQ(getCoreServiceDaemonInfo(none.s, buf, &size), 0);
    // Without an advertise daemon the service cannot start.
    EXPECT_EQ(startZENTCoreDataGeneralServiceLgt(none.s), -1);
}

} // namespace
