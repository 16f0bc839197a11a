// Core service protocol: the tree, the advertise generators against golden
// frames built apart from them, the handlers on those frames, and what the
// handlers refuse.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreDataManager/CoreServiceProtocolAgent.h"
#include "CoreDataManager/cs_golden_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t XBAR = CS_GOLDEN_XBAR, KEY = CS_GOLDEN_KEY;
constexpr int kBuffer = 10004;

// Looks at the byte of a 16-bit 1 that has the lowest address: it is 1 on a little-endian host and
// 0 on a big-endian one.
bool littleEndianHost()
{
    const uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// A core data general service as the generators see it.
struct FakeService {
    std::vector<CoreServiceDaemonRecord> daemons;
    std::string name;
    Bytes lists[CS_KIND_COUNT];  // host-order advertisement records
    int listCalls = 0;
};

// Keeps the contract the generators rely on: the size comes in as room in bytes and goes out as
// bytes written, and the result is the number of records. Only whole records are copied, so with
// room for 20 bytes one record is written and the size becomes 16.
int fakeDaemons(void *service, void *buffer, int *size)
{
    auto *s = static_cast<FakeService *>(service);
    int n = 0;
    for (const auto &d : s->daemons) {
        if ((n + 1) * CS_DAEMON_RECORD_BYTES > *size)
            break;
        std::memcpy(static_cast<uint8_t *>(buffer) + n * CS_DAEMON_RECORD_BYTES, &d, sizeof(d));
        ++n;
    }
    *size = n * CS_DAEMON_RECORD_BYTES;
    return n;
}

const char *fakeName(void *service) { return static_cast<FakeService *>(service)->name.c_str(); }

// Gives as many whole records as fit and returns their number, not their bytes. With two
// simulators of 140 bytes each and 279 bytes of room, it copies one.
int fakeList(void *service, int kind, void *buffer, int size)
{
    auto *s = static_cast<FakeService *>(service);
    ++s->listCalls;
    const int rs = getCoreServiceAdRecordSize(kind);
    const int have = static_cast<int>(s->lists[kind].size()) / rs;
    const int n = have < size / rs ? have : size / rs;
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (n > 0)
        std::memcpy(buffer, s->lists[kind].data(), static_cast<size_t>(n * rs));
    return n;
}

// The generators reach the service through these three calls only, so the tests can put a plain
// struct in its place.
const CoreServiceAdvertiseSource kSource = {fakeDaemons, fakeName, fakeList};

// Copies the raw bytes of the record, padding included, so it suits plain records without pointers
// or constructors.
template <typename T>
void append(Bytes &b, const T &rec)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    b.insert(b.end(), p, p + sizeof(T));
}

// Clearing the memory also covers padding and the unused tail of text fields. The frames are
// compared byte for byte, so a stray byte there would look like a wrong frame.
template <typename T>
T zeroed()
{
    T t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// The builders below share one pattern: a cleared record, its words, its text, then its bytes at
// the end of the list. The texts are copied without a length check, so they have to be shorter
// than their fields.
void patient(Bytes &b, int32_t ref, const char *name)
{
    auto r = zeroed<CSPatientAdInfo>();
    r.reference = ref;
    std::strcpy(r.name, name);
    append(b, r);
}

void profile(Bytes &b, int32_t ref, const char *name, const char *path)
{
    auto r = zeroed<CSPatientProfileAdInfo>();
    r.reference = ref;
    std::strcpy(r.name, name);
    std::strcpy(r.path, path);
    append(b, r);
}

void simulator(Bytes &b, int32_t ref, int32_t w1, int32_t w2, const char *name)
{
    auto r = zeroed<CSSimulatorAdInfo>();
    r.reference = ref;
    r.word1 = w1;
    r.word2 = w2;
    std::strcpy(r.name, name);
    append(b, r);
}

void service(Bytes &b, int32_t ref, const char *textValue)
{
    auto r = zeroed<CSServiceAdInfo>();
    r.reference = ref;
    // The golden services frames are matched byte for byte, so this word has to be set as well; a
    // cleared record would leave 0 here.
    r.reserved = -1;
    std::strcpy(r.text, textValue);
    append(b, r);
}

// The patient reference comes before the scenario's own one, unlike in the other records, which
// start with their own reference. Swapped arguments would still compile.
void scenario(Bytes &b, int32_t pref, int32_t ref, int32_t w2, int32_t w3, const char *name)
{
    auto r = zeroed<CSScenarioAdInfo>();
    r.patientReference = pref;
    r.reference = ref;
    r.word2 = w2;
    r.word3 = w3;
    std::strcpy(r.name, name);
    append(b, r);
}

// The content of each golden frame, in host order (same values as the
// script's tables).
FakeService contentOf(const std::string &frame)
{
    FakeService s;
    // Cuts a frame name at the first underscore, so variants of one message share a branch below.
    // A name without an underscore stays whole. Self-claims and patients are compared by the full
    // name, because their variants differ in content.
    const std::string base = frame.substr(0, frame.find('_'));
    if (frame == "selfclaim") {
        // A daemon record is type, length, address and port; the length is 16, the size of the
        // record itself.
        s.daemons = {{0, 16, 0xE0000105u, 15000}, {1, 16, 0x7F000001u, 15001}};
        s.name = "abc";
    } else if (frame == "selfclaim_name4") {
        s.name = "abcd";
    } else if (frame == "selfclaim_mode1") {
        s.daemons = {{2, 16, 0x0A000005u, 55580}};
        s.name = "KoraBoard1";
    } else if (frame == "selfclaim_mode4") {
        s.daemons = {{0, 16, 0xE0000105u, 15000}};
        s.name = "hi";
    } else if (frame == "patients") {
        patient(s.lists[CS_KIND_PATIENT], KEY | 1, "Stan");
        patient(s.lists[CS_KIND_PATIENT], KEY | 2, "Noelle");
    } else if (frame == "patients_empty") {
    } else if (base == "profiles") {
        profile(s.lists[CS_KIND_PATIENT_PROFILE], KEY | 3, "Adult male", "/profiles/adult.xml");
    } else if (base == "files") {
        // Scenario files travel in the same record layout as patient profiles and differ by their
        // kind.
        profile(s.lists[CS_KIND_SCENARIO_FILE], KEY | 4, "Trauma", "/scenarios/trauma.scn");
    } else if (base == "simulators") {
        simulator(s.lists[CS_KIND_SIMULATOR], KEY | 1, 11, 12, "SimEngine");
        simulator(s.lists[CS_KIND_SIMULATOR], KEY | 2, 21, 22, "SimEngine2");
    } else if (base == "services") {
        service(s.lists[CS_KIND_SERVICE], KEY | 9, "WebService http");
    } else if (base == "scenarios") {
        scenario(s.lists[CS_KIND_SCENARIO], KEY | 1, KEY | 5, 52, 53, "Cardiac arrest");
        scenario(s.lists[CS_KIND_SCENARIO], KEY | 2, KEY | 6, 62, 63, "Sepsis");
    } else {
        // A frame without content here fails the test, so it cannot pass as an empty list by
        // accident.
        ADD_FAILURE() << "no content for " << frame;
    }
    return s;
}

using Generator = int (*)(ZENTProtocolAgent *, int *, const CoreServiceAdvertiseRequest *, uint8_t *, int *);

// The table is indexed by the command code, so its order matters: 1 is the self-claim and 2 to 7
// are the lists. Entry 0 only fills the gap, and there is no range check.
Generator generatorFor(int code)
{
    static const Generator g[] = {nullptr,
                                  m_g_cdgs_selfclaim,
                                  m_g_cdgs_patientlist,
                                  m_g_cdgs_patientprofilelist,
                                  m_g_cdgs_scenariofilelist,
                                  m_g_cdgs_simulatorlist,
                                  m_g_cdgs_servicelist,
                                  m_g_cdgs_scenariolist};
    return g[code];
}

Bytes bytesOf(const CSGoldenFrame &g) { return Bytes(g.bytes, g.bytes + g.length); }

const CSGoldenFrame &golden(const char *name)
{
    for (const auto &f : cs_golden_frames)
        if (std::strcmp(f.name, name) == 0)
            return f;
    // The failure is noted without stopping the test, so the function still has to return a
    // reference to an existing frame.
    ADD_FAILURE() << "no golden frame " << name;
    return cs_golden_frames[0];
}

// What an action saw: the decoded payload.
struct Seen {
    int calls = 0;
    int code = 0;
    Bytes payload;
};

// Stands in for the service's own action. The payload is copied because the message points into
// the receive buffer, which the next frame overwrites. The owner is the Seen object handed over
// when the trees were set up.
int capture(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg)
{
    auto *s = static_cast<Seen *>(owner);
    ++s->calls;
    s->code = command->code;
    const auto *p = static_cast<const uint8_t *>(msg->data);
    s->payload.assign(p, p + msg->length);
    return 0;
}

struct Trees : ::testing::Test {
    ZENTProtocolAgent root;  // id 127 over the core service agent
    ZENTProtocolAgent solo;  // the core service agent as the root
    Seen seen;
    void SetUp() override
    {
        ASSERT_EQ(initCoreServiceLgtProtocolAgent(&root, &seen), 0);
        ASSERT_EQ(initZENTCSProtocolAgent(&solo, &seen), 0);
        for (ZENTProtocolAgent *cs : {rootCS(), &solo}) {
            // Each tree has an advertise agent of its own, so the recording action has to be put
            // into both; otherwise frames sent through one of them would not be seen.
            ZENTProtocolAgent *adv = findProtocolAgentSubProtocol(cs, CS_ADVERTISE_PROTOCOL_ID, ZENT_PROTOCOL_NO_ID);
            ASSERT_NE(adv, nullptr);
            ASSERT_EQ(resetProtocolAgentCommandAction(adv, capture), 0);
        }
    }
    void TearDown() override
    {
        // The trees were built by different init functions, and each is taken down by the destroy
        // call that fits its top agent.
        destroyZENTCSProtocolAgent(&solo);
        destroyZENTProtocolAgent(&root);
    }
    ZENTProtocolAgent *rootCS() { return getProtocolAgentSubProtocol(&root, CS_PROTOCOL_ID); }

    // Translates a copy held in exactly its own bytes on the heap.
    int receive(ZENTProtocolAgent *top, const Bytes &frame, int mode)
    {
        // The copy also keeps the caller's frame intact, since the handlers convert the words of a
        // message in place.
        heap.assign(frame.begin(), frame.end());
        ProtocolMsgTxRxArg msg{0, heap.data(), static_cast<int32_t>(heap.size())};
        return top->translate(top, &msg, mode);
    }
    Bytes heap;
};

// Both trees must have the same shape from the core service agent down, because the same frames
// are sent through either of them. Parents and owners are checked too, since the links go in both
// directions.
TEST_F(Trees, TreeShape)
{
    ZENTProtocolAgent *cs = rootCS();
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(root.id, ZENT_PROTOCOL_NO_ID);
    EXPECT_NE(root.headerToHost, nullptr);
    EXPECT_EQ(root.owner, &seen);
    for (ZENTProtocolAgent *a : {cs, &solo}) {
        EXPECT_EQ(a->id, CS_PROTOCOL_ID);
        EXPECT_NE(a->headerToNetwork, nullptr);
        ZENTProtocolAgent *cc = getProtocolAgentSubProtocol(a, CS_CLOUDCOMP_PROTOCOL_ID);
        ZENTProtocolAgent *adv = getProtocolAgentSubProtocol(a, CS_ADVERTISE_PROTOCOL_ID);
        ASSERT_NE(cc, nullptr);
        ASSERT_NE(adv, nullptr);
        EXPECT_EQ(cc->parent, a);
        EXPECT_EQ(adv->parent, a);
        // The cloud computing agent has no header conversion of its own, unlike the core service
        // agent above it.
        EXPECT_EQ(cc->headerToHost, nullptr);
        for (int code = 1; code <= 7; ++code) {
            ZENTProtocolCommand *c = getProtocolAgentCommand(adv, code);
            ASSERT_NE(c, nullptr) << code;
            EXPECT_EQ(c->agent, adv);
            // The advertise agent knows codes 1 to 7 and the cloud computing agent 1 to 6, so code
            // 7 tells the two command sets apart.
            EXPECT_EQ(hasProtocolCommand(cc, code), code <= 6 ? 1 : 0) << code;
        }
    }
}

// Our generators, through the core service agent of either tree, produce
// the golden frames byte for byte.
TEST_F(Trees, GeneratorsMakeTheGoldenFrames)
{
    for (const auto &g : cs_golden_frames) {
        if (g.mode == ZENT_BYTE_ORDER_HOST && !littleEndianHost())
            continue;  // the script lays host order out little-endian
        FakeService svc = contentOf(g.name);
        const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
        for (ZENTProtocolAgent *cs : {rootCS(), &solo}) {
            // The filler is not zero, so a padding byte that a generator forgot to write would
            // show up as 0xEE in the comparison.
            Bytes buf(kBuffer, 0xEE);
            // Capacity goes in as the room in the buffer and comes out as the length of the frame.
            int capacity = kBuffer;
            // A copy, because the generator takes a pointer to the mode and may write to it.
            int mode = g.mode;
            const int n = generatorFor(g.code)(cs, &mode, &req, buf.data(), &capacity);
            ASSERT_EQ(n, static_cast<int>(g.length)) << g.name;
            EXPECT_EQ(capacity, n);
            buf.resize(static_cast<size_t>(n));
            EXPECT_EQ(buf, bytesOf(g)) << g.name << (cs == &solo ? " (solo)" : " (under root)");
        }
    }
}

// A mode of -1 is the message's default, written back: 2 for the
// self-claim, 0 for the lists.
TEST_F(Trees, DefaultModes)
{
    struct {
        const char *frame;
        int mode;
    } cases[] = {{"selfclaim", 2}, {"simulators", 0}};
    for (const auto &c : cases) {
        FakeService svc = contentOf(c.frame);
        const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
        Bytes buf(kBuffer);
        int capacity = kBuffer, mode = -1;
        const int n = generatorFor(golden(c.frame).code)(&solo, &mode, &req, buf.data(), &capacity);
        EXPECT_EQ(mode, c.mode);
        // A refused call gives -1, which would turn into a huge size; the guard makes it an empty
        // buffer and a plain mismatch.
        buf.resize(static_cast<size_t>(n > 0 ? n : 0));
        EXPECT_EQ(buf, bytesOf(golden(c.frame))) << c.frame;
    }
}

// Every golden frame, through either tree, reaches its handler and the
// action sees the host-order payload: identity, count, records (or daemon
// records and name) as they were sent.
TEST_F(Trees, HandlersDecodeTheGoldenFrames)
{
    for (const auto &g : cs_golden_frames) {
        if (g.mode == ZENT_BYTE_ORDER_HOST && !littleEndianHost())
            continue;
        const FakeService want = contentOf(g.name);
        for (ZENTProtocolAgent *top : {&root, &solo}) {
            // Cleared for each delivery, so the call count and payload belong to this frame and
            // this tree.
            seen = Seen{};
            ASSERT_EQ(receive(top, bytesOf(g), g.mode), 0) << g.name;
            ASSERT_EQ(seen.calls, 1) << g.name;
            EXPECT_EQ(seen.code, g.code);
            // The payload was recorded without its headers and in host order, which is the form
            // the decoders take.
            ProtocolMsgTxRxArg msg{0, seen.payload.data(), static_cast<int32_t>(seen.payload.size())};
            if (g.code == CS_ADV_CMD_SELFCLAIM) {
                CoreServiceSelfclaimInfo info;
                ASSERT_EQ(getCoreServiceSelfclaimInfo(&msg, &info), 0) << g.name;
                EXPECT_EQ(info.xbarId, XBAR);
                EXPECT_EQ(info.serviceKey, KEY);
                EXPECT_STREQ(info.name, want.name.c_str()) << g.name;
                ASSERT_EQ(info.daemonCount, static_cast<int>(want.daemons.size()));
                for (int i = 0; i < info.daemonCount; ++i) {
                    CoreServiceDaemonRecord d;
                    // The call returns the slot of the record. For the types 0 to 2 used in these
                    // frames the slot number is the type itself.
                    EXPECT_EQ(getCoreServiceSelfclaimDaemon(&msg, i, &d), want.daemons[i].type);
                    // Compares the whole record, so length, address and port are covered along
                    // with the type.
                    EXPECT_EQ(0, std::memcmp(&d, &want.daemons[i], sizeof(d))) << g.name << " daemon " << i;
                }
            } else {
                // List codes start at 2 and kinds at 0: patients have code 2 and kind 0, scenarios
                // code 7 and kind 5.
                const int kind = g.code - 2;
                CoreServiceAdListInfo info;
                ASSERT_EQ(getCoreServiceAdListInfo(&msg, kind, &info), 0) << g.name;
                EXPECT_EQ(info.xbarId, XBAR);
                EXPECT_EQ(info.serviceKey, KEY);
                const Bytes &records = want.lists[kind];
                // Count times record size must give exactly the bytes that were put in, which also
                // covers the empty patient list with 0.
                ASSERT_EQ(info.count * info.recordSize, static_cast<int>(records.size())) << g.name;
                EXPECT_EQ(Bytes(static_cast<const uint8_t *>(info.records),
                                static_cast<const uint8_t *>(info.records) + records.size()),
                          records)
                    << g.name;
            }
        }
    }
}

// Generate, then receive in every mode: the records come back as they went.
TEST_F(Trees, EveryModeRoundTrips)
{
    // The four messages cover different layouts: a daemon record with a padded name, a record with
    // two texts, one with a reserved word, and one with four words before its text.
    for (const char *frame : {"selfclaim_mode1", "profiles", "services", "scenarios"}) {
        const int code = golden(frame).code;
        FakeService svc = contentOf(frame);
        const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
        for (int mode = 0; mode <= ZENT_BYTE_ORDER_MAX; ++mode) {
            Bytes buf(kBuffer);
            int capacity = kBuffer, m = mode;
            const int n = generatorFor(code)(&solo, &m, &req, buf.data(), &capacity);
            ASSERT_GT(n, 0);
            buf.resize(static_cast<size_t>(n));
            seen = Seen{};
            // The receiver is told the mode in which the frame was made; root and solo are used
            // for the two directions, so the trees must agree on the format as well.
            ASSERT_EQ(receive(&root, buf, mode), 0) << frame << " mode " << mode;
            ASSERT_EQ(seen.calls, 1);
            if (code == CS_ADV_CMD_SELFCLAIM) {
                CoreServiceSelfclaimInfo info;
                ProtocolMsgTxRxArg msg{0, seen.payload.data(), static_cast<int32_t>(seen.payload.size())};
                ASSERT_EQ(getCoreServiceSelfclaimInfo(&msg, &info), 0);
                EXPECT_STREQ(info.name, svc.name.c_str()) << "mode " << mode;
            } else {
                const Bytes &rec = svc.lists[code - 2];
                // Skips the 12-byte payload head of two identity words and the count.
                EXPECT_EQ(Bytes(seen.payload.begin() + 12, seen.payload.end()), rec) << frame << " mode " << mode;
            }
        }
    }
}

// The name's padding: three characters end with one NUL, four with none.
TEST_F(Trees, SelfclaimNamePadding)
{
    // The name is filled up to a multiple of four bytes: "abc" takes 4, "abcd" stays 4, "abcde"
    // takes 8 and the empty name takes none. A receiver can therefore not count on a NUL. The
    // number of bytes is given apart from the text because a string length would stop at the first
    // NUL.
    struct {
        const char *name;
        const char *tail;
        int tailBytes;
    } cases[] = {{"abc", "abc\0", 4}, {"abcd", "abcd", 4}, {"abcde", "abcde\0\0\0", 8}, {"", "", 0}};
    for (const auto &c : cases) {
        FakeService svc;
        svc.name = c.name;
        const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
        Bytes buf(kBuffer);
        int capacity = kBuffer, mode = 0;
        const int n = m_g_cdgs_selfclaim(&solo, &mode, &req, buf.data(), &capacity);
        // 24 is 12 bytes of headers and 12 of payload head; without daemons the name begins right
        // there.
        ASSERT_EQ(n, 24 + c.tailBytes) << c.name;
        EXPECT_EQ(0, std::memcmp(buf.data() + 24, c.tail, static_cast<size_t>(c.tailBytes))) << c.name;
    }
}

// The generators keep room for the two headers: a payload that fills the
// buffer but for them is made, one byte less capacity is refused.
TEST_F(Trees, GeneratorsKeepRoomForTheHeaders)
{
    FakeService svc = contentOf("simulators");
    const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
    Bytes buf(kBuffer);
    // Two simulators need exactly this much: 24 bytes before the records and 2 times 140.
    int capacity = 304, mode = 0;
    EXPECT_EQ(m_g_cdgs_simulatorlist(&solo, &mode, &req, buf.data(), &capacity), 304);
    // With one byte less only one record fits.
    capacity = 303;
    // A list is shortened to whole records and not refused: 24 and 140 make 164, and the count in
    // the frame has to follow.
    EXPECT_EQ(m_g_cdgs_simulatorlist(&solo, &mode, &req, buf.data(), &capacity), 164);

    svc = contentOf("selfclaim");  // 2 daemons, "abc": 60 bytes
    // 24 bytes before the records, 2 times 16 for the daemons and 4 for "abc" with its NUL.
    capacity = 60;
    EXPECT_EQ(m_g_cdgs_selfclaim(&solo, &mode, &req, buf.data(), &capacity), 60);
    // 59 cuts into the name, 56 has room for the daemons but not for the name, and 11 is less than
    // the headers. A self-claim is made whole or not at all.
    for (int cap : {59, 56, 11, 0}) {
        capacity = cap;
        EXPECT_EQ(m_g_cdgs_selfclaim(&solo, &mode, &req, buf.data(), &capacity), -1) << cap;
    }
    // A name longer than the buffer is refused, not cut or overrun.
    svc.daemons.clear();
    svc.name.assign(200, 'n');
    capacity = 100;
    // The buffer is larger than the capacity that is told, so a write past byte 100 would change
    // the filler there and still stay inside the vector.
    Bytes guard(kBuffer, 0xAB);
    EXPECT_EQ(m_g_cdgs_selfclaim(&solo, &mode, &req, guard.data(), &capacity), -1);
    EXPECT_EQ(guard[100], 0xAB);
}

TEST_F(Trees, GeneratorsRefuseBadArguments)
{
    FakeService svc = contentOf("patients");
    const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
    // This source exists but has no functions in it; the request without any source is a separate
    // case, since the two need separate null checks.
    const CoreServiceAdvertiseSource none = {nullptr, nullptr, nullptr};
    const CoreServiceAdvertiseRequest bare{XBAR, KEY, &svc, &none};
    const CoreServiceAdvertiseRequest noSource{XBAR, KEY, &svc, nullptr};
    Bytes buf(kBuffer);
    for (int code = 1; code <= 7; ++code) {
        Generator gen = generatorFor(code);
        int capacity = kBuffer, mode = 0;
        EXPECT_EQ(gen(nullptr, &mode, &req, buf.data(), &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, nullptr, &req, buf.data(), &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, &mode, nullptr, buf.data(), &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, &mode, &bare, buf.data(), &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, &mode, &noSource, buf.data(), &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, &mode, &req, nullptr, &capacity), -1) << code;
        EXPECT_EQ(gen(&solo, &mode, &req, buf.data(), nullptr), -1) << code;
        // A mode past the known byte orders must be refused before it is used to convert anything.
        mode = 5;
        EXPECT_EQ(gen(&solo, &mode, &req, buf.data(), &capacity), -1) << code;
        // The root above the core service agent is not the agent: its path
        // (2, 127) leads to the core service agent, which has no commands.
        mode = 0;
        EXPECT_EQ(gen(&root, &mode, &req, buf.data(), &capacity), -1) << code;
    }
}

// Lengths and counts from the wire are checked against the bytes there
// before anything else is converted, in 64-bit arithmetic.
TEST_F(Trees, HandlersRefuseCountsThatDoNotMatch)
{
    // Bytes 20 to 23 are the count: 12 bytes of headers and the third word of the payload head.
    // They are written high byte first, the order of mode 0.
    auto setCount = [](Bytes &f, uint32_t count) {
        f[20] = static_cast<uint8_t>(count >> 24);
        f[21] = static_cast<uint8_t>(count >> 16);
        f[22] = static_cast<uint8_t>(count >> 8);
        f[23] = static_cast<uint8_t>(count);
    };
    // The total length in bytes 4 to 7 is made to agree with the changed frame, so a refusal comes
    // from the payload checks and not from a wrong total in the header.
    auto setTotal = [](Bytes &f) {
        const uint32_t total = static_cast<uint32_t>(f.size());
        f[4] = static_cast<uint8_t>(total >> 24);
        f[5] = static_cast<uint8_t>(total >> 16);
        f[6] = static_cast<uint8_t>(total >> 8);
        f[7] = static_cast<uint8_t>(total);
    };
    struct Case {
        const char *what;
        const char *frame;
        int extraBytes;    // appended (negative: cut)
        // The 64-bit type keeps -1 free for "no change", while 0xffffffff is still a value to
        // write and arrives on the wire as a negative 32-bit count.
        int64_t count;     // -1: keep
    } cases[] = {
        {"scenario list 4 bytes too long", "scenarios", 4, -1},
        {"scenario list 4 bytes short", "scenarios", -4, -1},
        {"count one more than the records", "simulators", 0, 3},
        {"count one less", "simulators", 0, 1},
        {"negative count", "simulators", 0, 0xffffffff},
        // 2 + 2^30 records of 140 bytes wrap to the real 280 in 32 bits.
        {"count wrapping in 32 bits", "simulators", 0, 2 + (int64_t(1) << 30)},
        {"payload shorter than its head", "patients_empty", -4, -1},
        {"self-claim records past the payload", "selfclaim_name4", 0, 1},
        // 2^28 daemon records of 16 bytes wrap to 0 in 32 bits.
        {"self-claim count wrapping in 32 bits", "selfclaim_name4", 0, int64_t(1) << 28},
        {"self-claim negative count", "selfclaim_name4", 0, 0x80000000},
    };
    for (const auto &c : cases) {
        Bytes f = bytesOf(golden(c.frame));
        // The two helpers above write in the order of mode 0, so they would spoil a frame of
        // another mode.
        ASSERT_EQ(golden(c.frame).mode, 0);
        // With 0 extra bytes the other branch takes nothing off, so one test on the sign is
        // enough.
        if (c.extraBytes > 0)
            f.insert(f.end(), static_cast<size_t>(c.extraBytes), 0);
        else
            f.resize(f.size() - static_cast<size_t>(-c.extraBytes));
        if (c.count >= 0)
            setCount(f, static_cast<uint32_t>(c.count));
        // Has to come after every change of the size.
        setTotal(f);
        for (ZENTProtocolAgent *top : {&root, &solo}) {
            seen = Seen{};
            // A refused frame gives -1 and its action is not run, so the service does not get to
            // see a payload that failed the checks.
            EXPECT_EQ(receive(top, f, 0), -1) << c.what;
            EXPECT_EQ(seen.calls, 0) << c.what;
        }
    }
}

// Names without a NUL: a list record's text fields end in one after the
// handler; a self-claim name is cut to 127 bytes, also when nothing pads it.
TEST_F(Trees, NamesFromTheWireAlwaysEnd)
{
    FakeService svc;
    auto r = zeroed<CSPatientProfileAdInfo>();
    r.reference = KEY | 1;
    // Fills both texts to the last byte, which a correct sender would not do; the generator passes
    // the records on as they are.
    std::memset(r.name, 'x', sizeof(r.name));
    std::memset(r.path, 'p', sizeof(r.path));
    append(svc.lists[CS_KIND_PATIENT_PROFILE], r);
    const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
    Bytes buf(kBuffer);
    int capacity = kBuffer, mode = 0;
    const int n = m_g_cdgs_patientprofilelist(&solo, &mode, &req, buf.data(), &capacity);
    ASSERT_GT(n, 0);
    buf.resize(static_cast<size_t>(n));
    ASSERT_EQ(receive(&root, buf, 0), 0);
    CSPatientProfileAdInfo got;
    std::memcpy(&got, seen.payload.data() + 12, sizeof(got));
    // The last byte of each field is given up for the terminator, so 128 bytes of name keep 127
    // and 256 of path keep 255.
    EXPECT_EQ(std::strlen(got.name), 127u);
    EXPECT_EQ(std::strlen(got.path), 255u);

    // A self-claim whose name runs to the end of an odd-sized message.
    Bytes f = bytesOf(golden("selfclaim_name4"));
    // The name becomes "abcdefg" with no NUL, and the frame grows from 28 to 31 bytes. That still
    // fits the lowest byte of the total, so changing byte 7 is enough.
    f.insert(f.end(), {'e', 'f', 'g'});
    f[7] = static_cast<uint8_t>(f.size());
    seen = Seen{};
    ASSERT_EQ(receive(&root, f, 0), 0);
    ProtocolMsgTxRxArg msg{0, seen.payload.data(), static_cast<int32_t>(seen.payload.size())};
    CoreServiceSelfclaimInfo info;
    ASSERT_EQ(getCoreServiceSelfclaimInfo(&msg, &info), 0);
    // The end of the name comes from the payload length here, and the decoder adds the terminator
    // in its own buffer.
    EXPECT_STREQ(info.name, "abcdefg");

    svc.name.assign(200, 'n');
    capacity = kBuffer;
    buf.assign(kBuffer, 0);
    const int m = m_g_cdgs_selfclaim(&solo, &mode, &req, buf.data(), &capacity);
    // 200 is a multiple of four, so the generator adds no padding and the name reaches the
    // receiver without a NUL.
    ASSERT_EQ(m, 24 + 200);
    buf.resize(static_cast<size_t>(m));
    ASSERT_EQ(receive(&root, buf, 0), 0);
    msg = ProtocolMsgTxRxArg{0, seen.payload.data(), static_cast<int32_t>(seen.payload.size())};
    ASSERT_EQ(getCoreServiceSelfclaimInfo(&msg, &info), 0);
    // The generator sends the long name whole; it is cut on the receiving side.
    EXPECT_EQ(std::string(info.name), std::string(127, 'n'));
}

// Daemon records whose type has no slot, or whose length is not 16, are
// reported as such: the service stores only the others.
TEST_F(Trees, SelfclaimDaemonsOutsideTheSlots)
{
    FakeService svc;
    // Of the five records the first and the last are good. Types 3 and -1 have no slot, and the
    // fourth has a good type but a length of 12 where 16 is needed.
    svc.daemons = {{1, 16, 1, 2}, {3, 16, 1, 2}, {-1, 16, 1, 2}, {0, 12, 1, 2}, {2, 16, 5, 6}};
    svc.name = "x";
    const CoreServiceAdvertiseRequest req{XBAR, KEY, &svc, &kSource};
    Bytes buf(kBuffer);
    int capacity = kBuffer, mode = 2;
    const int n = m_g_cdgs_selfclaim(&solo, &mode, &req, buf.data(), &capacity);
    ASSERT_GT(n, 0);
    buf.resize(static_cast<size_t>(n));
    // Odd daemon records do not make the frame invalid; the decision about each is left to whoever
    // reads the records.
    ASSERT_EQ(receive(&root, buf, 2), 0);
    ProtocolMsgTxRxArg msg{0, seen.payload.data(), static_cast<int32_t>(seen.payload.size())};
    const int slots[] = {1, -1, -1, -1, 2};
    for (int i = 0; i < 5; ++i) {
        CoreServiceDaemonRecord d;
        // The result is the slot, or -1 for a record that must not be stored. The record is copied
        // out in both cases, which is why its type can still be checked on the next line.
        EXPECT_EQ(getCoreServiceSelfclaimDaemon(&msg, i, &d), slots[i]) << i;
        EXPECT_EQ(d.type, svc.daemons[i].type);
    }
    CoreServiceDaemonRecord d;
    // The message has records 0 to 4; an index on either side of that range gives -1 as well.
    EXPECT_EQ(getCoreServiceSelfclaimDaemon(&msg, 5, &d), -1);
    EXPECT_EQ(getCoreServiceSelfclaimDaemon(&msg, -1, &d), -1);
}

// The decoders check again: a payload that is not what it claims fails.
TEST(CoreServiceDecoders, RefuseShortOrMismatchedPayloads)
{
    uint8_t p[40] = {};
    const int32_t count = 2;
    // The decoders work on a payload already converted, so the count is written in host order.
    std::memcpy(p + 8, &count, 4);
    ProtocolMsgTxRxArg msg{0, p, 40};
    CoreServiceSelfclaimInfo sc;
    CoreServiceAdListInfo li;
    EXPECT_EQ(getCoreServiceSelfclaimInfo(&msg, &sc), -1) << "2 daemons need 44 bytes";
    // With 44 bytes the two daemon records end exactly at the end of the payload. That is enough,
    // and the name is then empty.
    msg.length = 44;
    uint8_t q[44] = {};
    std::memcpy(q + 8, &count, 4);
    msg.data = q;
    EXPECT_EQ(getCoreServiceSelfclaimInfo(&msg, &sc), 0);
    EXPECT_STREQ(sc.name, "");
    // The same bytes read as a patient list fail, because the 32 bytes after the head are not two
    // patient records.
    EXPECT_EQ(getCoreServiceAdListInfo(&msg, CS_KIND_PATIENT, &li), -1);
    // Kinds run from 0 to 5, so 6 must be refused before it is used to look up a record size.
    EXPECT_EQ(getCoreServiceAdListInfo(&msg, 6, &li), -1);
    // Less than the 12-byte head, so not even the count may be read.
    msg.length = 8;
    EXPECT_EQ(getCoreServiceSelfclaimInfo(&msg, &sc), -1);
    EXPECT_EQ(getCoreServiceAdRecordSize(6), -1);
    // Four words of 4 bytes and a name of 128.
    EXPECT_EQ(getCoreServiceAdRecordSize(CS_KIND_SCENARIO), 144);
}

// Cloud computing messages of every code are accepted and change nothing;
// a code the sub-protocol does not know is refused.
TEST_F(Trees, CloudComputingAcceptedAndIgnored)
{
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int code = 1; code <= 7; ++code) {
        // Built by hand in the order of mode 0: protocol 2, sub-protocol 1, a total length of 20
        // for 12 bytes of headers and 8 of payload, and the command code in the last byte.
        Bytes f = {2, 1, 0x7f, 0xff, 0, 0, 0, 20, 0, 127, 0, static_cast<uint8_t>(code)};
        f.insert(f.end(), payload, payload + 8);
        for (ZENTProtocolAgent *top : {&root, &solo}) {
            seen = Seen{};
            // Codes 1 to 6 have a command that does nothing and gives 0. Code 7 is known to the
            // advertise agent but not to this one, so it gives -1.
            EXPECT_EQ(receive(top, f, 0), code <= 6 ? 0 : -1) << code;
            EXPECT_EQ(seen.calls, 0);
            EXPECT_EQ(0, std::memcmp(heap.data() + 8, payload, 8)) << "payload untouched, code " << code;
        }
    }
}

// A frame for a protocol that is not in the tree is dropped with 0. This differs from an unknown
// code inside a known sub-protocol, which is an error.
TEST_F(Trees, UnknownSubProtocolIsDropped)
{
    Bytes f = bytesOf(golden("patients"));
    // Byte 1 names the sub-protocol; 3 matches neither of the two under the core service agent.
    f[1] = 3;
    EXPECT_EQ(receive(&root, f, 0), 0);
    EXPECT_EQ(seen.calls, 0);
    // A protocol other than 2 under the root: nothing to run either.
    f = bytesOf(golden("patients"));
    // Byte 0 names the protocol itself, so this frame finds no agent under the root.
    f[0] = 4;
    EXPECT_EQ(receive(&root, f, 0), 0);
    EXPECT_EQ(seen.calls, 0);
}

// A second destroy must find the agent already taken down and still give 0, so cleanup code may
// run twice. A null owner is accepted, while a null agent is refused by each of the three init
// functions.
TEST(CoreServiceTree, DestroyTwiceAndNullArguments)
{
    ZENTProtocolAgent a;
    ASSERT_EQ(initZENTCSProtocolAgent(&a, nullptr), 0);
    EXPECT_EQ(destroyZENTCSProtocolAgent(&a), 0);
    EXPECT_EQ(destroyZENTCSProtocolAgent(&a), 0);
    EXPECT_EQ(initZENTCSProtocolAgent(nullptr, nullptr), -1);
    EXPECT_EQ(initCoreServiceLgtProtocolAgent(nullptr, nullptr), -1);
    EXPECT_EQ(initZENTCSAdvertiseProtocolAgent(nullptr, nullptr), -1);
    ProtocolMsgTxRxArg msg{0, nullptr, 0};
    // Without a command the handler has no agent or action to go to, so it must give -1 before it
    // looks at the message.
    EXPECT_EQ(m_r_cdgs_selfclaim(nullptr, &msg, 0), -1);
}

}  // namespace
