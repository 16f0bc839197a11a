// Core service router without a network: the engine lookup over simulator
// advertisements handed to its service and daemon records handed to its
// node's routing agent, the comm thread's use of it, the component table.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreDataManager/cdgs_fixture.h"
#include "Firmware/HardwareEngine/CommThread.h"

namespace {

using cdgs::key;
using cdgs::Service;

// Owns one initialised router for the length of a test. A constructor cannot report failure, so a
// failed init discards the object and leaves r null; that is why each test that builds a Router
// asserts rt.r before using it. The destructor undoes the two stages in reverse, destroy for init
// and then discard for create, and skips both when r is null.
struct Router {
    CoreServiceRouter *r = nullptr;
    explicit Router(int number, bool withAdvertise = true)
    {
        r = createZENTCoreServiceRouter();
        CoreServiceRouterConfig c;
        std::memset(&c, 0, sizeof(c));
        c.dataXBar.id = key(number);
        c.dataXBar.type = 1;
        std::strcpy(c.dataXBar.name, "router");
        c.dataXBar.mcastBaseIP = 0xEFFF4600u;
        c.dataXBar.portBase = 56000;
        c.dataXBar.interfaceIP = 0x7F000001u;
        c.service.name = "router";
        // Without these fields the memset leaves the advertise address and port at zero. Init
        // still succeeds that way; it is the later start that fails, which
        // StartWithoutAdvertiseDaemonFailsAndSaysSo relies on.
        if (withAdvertise) {
            c.service.advertiseAddress = 0xEFFF4601u;
            c.service.advertisePort = 55590;
            c.service.advertiseFurther = 0x7F000001;
        }
        if (!r || initZENTCoreServiceRouter(r, &c) != 0) {
            if (r)
                discardZENTCoreServiceRouter(r);
            r = nullptr;
        }
    }
    ~Router()
    {
        if (r) {
            destroyZENTCoreServiceRouter(r);
            discardZENTCoreServiceRouter(r);
        }
    }
    CoreDataGeneralServiceLgt *service() { return getCoreServiceRouterService(r); }
    DataXBarRoutingAgent *routing() { return getDataXBarRoutingAgent(getCoreServiceRouterDataXBar(r)); }

    // The engine's node as the routing agent learns it from a self-claim:
    // a neighbour on daemon path 2 with a record of daemon 7.
    void engineNode(int number, uint32_t address, int32_t port)
    {
        ASSERT_GE(addDataXBarNeighbor(routing(), key(number), 9, 2), 0);
        const int32_t rec[4] = {CSRT_ENGINE_DAEMON, 16, static_cast<int32_t>(address), port};
        ASSERT_EQ(updateDataXBarNeighborDaemonInfo(routing(), key(number), 1, rec, sizeof(rec)), 0);
    }
};

TEST(CoreServiceRouter, FindsEngineByNameAndFillsItsRecord)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    Service engine(3, "engine");
    // The simulator's item number is not 0: the daemon record's node ID
    // matches the reference's upper half, not the whole reference.
    const int32_t ref = engine.simulator(7, "Sim Engine 3");
    ASSERT_EQ(cdgs::deliver(rt.service(), engine.message(CS_KIND_SIMULATOR, 0), 0), 0);
    rt.engineNode(3, 0x0A000005u, 55580);

    CSRouterEngineRecord rec;
    // Filling with 0xEE first makes the zero check below meaningful: the bytes after info can be 0
    // only if the lookup cleared them.
    std::memset(&rec, 0xEE, sizeof(rec));
    EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, "Sim Engine 3", &rec), ref);
    EXPECT_EQ(rec.info.nodeId, key(3));
    EXPECT_EQ(rec.info.address, 0x0A000005u);
    // 55580 is above 32767, so it would turn negative in a signed 16-bit field. Masking to the low
    // 16 bits keeps the comparison independent of what the upper bits hold.
    EXPECT_EQ(rec.info.port & 0xFFFFu, 55580u);
    EXPECT_EQ(rec.info.daemonNumber, CSRT_ENGINE_DAEMON);
    for (size_t i = sizeof(rec.info); i < sizeof(rec.bytes); ++i)
        ASSERT_EQ(rec.bytes[i], 0) << i;
    int16_t atTwo;
    std::memcpy(&atTwo, rec.bytes + 2, 2);
    EXPECT_EQ(atTwo, 3);  // the reference the comm thread reads at byte 2
    // The lookup by reference has three outcomes: 1 for a known engine, 0 for a well-formed
    // reference that no known engine has, here one on node 4, and -1 for CSRT_NOT_FOUND itself.
    EXPECT_EQ(csrtGetSimulationEngineByReference(rt.r, ref, &rec), 1);
    EXPECT_EQ(csrtGetSimulationEngineByReference(rt.r, key(4) | 7, &rec), 0);
    EXPECT_EQ(csrtGetSimulationEngineByReference(rt.r, CSRT_NOT_FOUND, &rec), -1);
}

TEST(CoreServiceRouter, NameMatchIsAPrefixInListOrder)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    Service e3(3), e4(4);
    e4.simulator(1, "Engine Bravo");
    e3.simulator(1, "Engine Alpha");
    // Node 4 is delivered before node 3 on purpose. The expected answer for "Engine" is still node
    // 3, so the list order follows the key and not the order of arrival.
    ASSERT_EQ(cdgs::deliver(rt.service(), e4.message(CS_KIND_SIMULATOR, 0), 0), 0);
    ASSERT_EQ(cdgs::deliver(rt.service(), e3.message(CS_KIND_SIMULATOR, 0), 0), 0);
    rt.engineNode(3, 0x7F000001u, 55580);
    rt.engineNode(4, 0x7F000002u, 55581);
    CSRouterEngineRecord rec;
    // Each row pairs a query with the expected reference. The prefix test runs one way: the query
    // may be shorter than the engine's name, as "Engine B" is for "Engine Bravo", but not longer.
    struct Case {
        const char *name;
        int32_t reference;
    } cases[] = {
        {"Engine", key(3) | 1},        // both match: key 3 sorts first
        {"", key(3) | 1},              // the empty name matches everything
        {"Engine B", key(4) | 1},
        {"Engine Bravo", key(4) | 1},
        {"Engine Bravo!", CSRT_NOT_FOUND},  // longer than the engine's name
        {"engine", CSRT_NOT_FOUND},         // case matters
        {"Nothing", CSRT_NOT_FOUND},
    };
    for (const Case &c : cases)
        EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, c.name, &rec), c.reference) << c.name;
}

TEST(CoreServiceRouter, SimulatorWithoutEngineDaemonIsNotFound)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    Service e3(3);
    e3.simulator(1, "Lonely");
    ASSERT_EQ(cdgs::deliver(rt.service(), e3.message(CS_KIND_SIMULATOR, 0), 0), 0);
    CSRouterEngineRecord rec;
    // A lookup needs two sources to agree: the simulator advertisement, delivered above, and a
    // daemon record on the node's routing entry. At this point the routing agent has not been told
    // of node 3 at all.
    EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, "Lonely", &rec), CSRT_NOT_FOUND);
    // A node without daemon 7 does not help either.
    ASSERT_GE(addDataXBarNeighbor(rt.routing(), key(3), 9, 2), 0);
    EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, "Lonely", &rec), CSRT_NOT_FOUND);
    // A null router, name or record gives the same result as an unknown engine, so a caller cannot
    // tell the cases apart by the return value.
    EXPECT_EQ(csrtGetSimulationEngineByName(nullptr, "Lonely", &rec), CSRT_NOT_FOUND);
    EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, nullptr, &rec), CSRT_NOT_FOUND);
    EXPECT_EQ(csrtGetSimulationEngineByName(rt.r, "Lonely", nullptr), CSRT_NOT_FOUND);
}

TEST(CoreServiceRouter, CommThreadTakesTheFoundEngine)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    Service engine(3);
    const int32_t ref = engine.simulator(1, "Kora Engine");
    ASSERT_EQ(cdgs::deliver(rt.service(), engine.message(CS_KIND_SIMULATOR, 0), 0), 0);
    rt.engineNode(3, 0x0A000005u, 55580);

    // The comm thread keeps its target in globals that outlive this test. The saved values serve
    // twice: to show that failed searches leave the globals alone, and to restore them at the end.
    const uint32_t addr0 = GLOBAL_COMMTHREAD_ipAddr;
    const int32_t port0 = GLOBAL_COMMTHREAD_ipPort, ref0 = GLOBAL_COMMTHREAD_SimRef;
    EXPECT_EQ(COMMTHREAD_findSimulationEngine(nullptr, "Kora"), -1);
    EXPECT_EQ(COMMTHREAD_findSimulationEngine(rt.r, nullptr), -1);
    // An unknown name returns 0, while null arguments return -1.
    EXPECT_EQ(COMMTHREAD_findSimulationEngine(rt.r, "Unknown"), 0);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipAddr, addr0);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipPort, port0);
    EXPECT_EQ(GLOBAL_COMMTHREAD_SimRef, ref0);

    // Capturing starts after the failing calls, so the exact comparison below covers the output of
    // the successful search alone.
    testing::internal::CaptureStdout();
    const int rc = COMMTHREAD_findSimulationEngine(rt.r, "Kora");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipAddr, 0x0A000005u);
    EXPECT_EQ(GLOBAL_COMMTHREAD_ipPort, 55580);
    // The stored reference is the node number 3, not the full value in ref, which also carries
    // item number 1.
    EXPECT_EQ(GLOBAL_COMMTHREAD_SimRef, 3);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(ref));
    // The message repeats the query "Kora", not the full name "Kora Engine". The address is in
    // host order with its top byte first: 0x0A000005 prints as 10.0.0.5.
    EXPECT_EQ(out, std::string("CommThread: Found Simulation Engine Kora (") + hex + ") [10.0.0.5]:55580\n");
    COMMTHREAD_setSimID(ref0);
    GLOBAL_COMMTHREAD_ipAddr = addr0;
    GLOBAL_COMMTHREAD_ipPort = port0;
}

TEST(CoreServiceRouter, ListsForwardTheServicesRecords)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    // The callback receives a pointer to base and casts it back to Collect. This works because
    // base is the first member and so shares the address of the whole struct; keep it first.
    struct Collect {
        CSRouterServiceListReceiver base;
        std::vector<std::string> names;
    } collect;
    collect.base.append = [](CSRouterServiceListReceiver *r, const CSRouterServiceListEntry *e) {
        reinterpret_cast<Collect *>(r)->names.push_back(e->name);
        return 0;
    };
    collect.base.context = nullptr;
    // With nothing delivered yet the count is 0 and append is not called.
    EXPECT_EQ(csrtGetCoreServiceList(rt.r, &collect.base), 0);
    EXPECT_TRUE(collect.names.empty());

    Service e3(3, "three");
    e3.simulator(1, "sim");
    CDGSPatientInfo p{};
    p.reference = key(3) | 2;
    p.word1 = 41;
    p.word2 = 42;
    std::strcpy(p.name, "patient");
    ASSERT_EQ(addCoreServicePatientInfo(e3.s, &p), 0);
    // Kind -1 is built and delivered with 2 where the simulator and patient kinds use 0; the same
    // value has to go into both message() and deliver().
    for (int kind : {-1, CS_KIND_SIMULATOR, CS_KIND_PATIENT})
        ASSERT_EQ(cdgs::deliver(rt.service(), e3.message(kind, kind < 0 ? 2 : 0), kind < 0 ? 2 : 0), 0);
    EXPECT_EQ(csrtGetCoreServiceList(rt.r, &collect.base), 1);
    EXPECT_EQ(collect.names, (std::vector<std::string>{"three"}));

    ZENTArray sims;
    // The element size must suit the record type being listed. The tooSmall array below has
    // 100-byte elements and is refused with -1.
    ASSERT_EQ(initZENTArray(&sims, 4, 4, sizeof(CSRouterSimulatorListEntry)), 0);
    EXPECT_EQ(csrtGetSimulatorList(rt.r, &sims), 1);
    const auto *s = static_cast<const CSRouterSimulatorListEntry *>(getFromVArray(&sims, 0));
    EXPECT_EQ(s->reference, key(3) | 1);
    // This test passes just an item number and a name, so 11 and 22 are values the fixture's
    // simulator() fills in.
    EXPECT_EQ(s->word1, 11);
    EXPECT_EQ(s->word2, 22);
    EXPECT_STREQ(s->name, "sim");
    deleteZENTArray(&sims);
    ZENTArray pats;
    ASSERT_EQ(initZENTArray(&pats, 4, 4, sizeof(CSRouterPatientListEntry)), 0);
    EXPECT_EQ(csrtGetPatientList(rt.r, &pats), 1);
    EXPECT_STREQ(static_cast<const CSRouterPatientListEntry *>(getFromVArray(&pats, 0))->name, "patient");
    deleteZENTArray(&pats);
    ZENTArray tooSmall;
    ASSERT_EQ(initZENTArray(&tooSmall, 4, 4, 100), 0);
    EXPECT_EQ(csrtGetSimulatorList(rt.r, &tooSmall), -1);
    deleteZENTArray(&tooSmall);
    EXPECT_EQ(csrtGetScenarioList(), 0);
}

// Records what the component callbacks do and steers them: nullInstance makes create return null,
// and startResult is what start returns.
struct Probe {
    int created = 0, added = 0, started = 0, stopped = 0;
    int startResult = 0;
    bool nullInstance = false;
};
// The callbacks are lambdas without captures, so that they convert to plain function pointers, and
// they reach their Probe through this global. They dereference it unchecked, so it must point to a
// live Probe before one of them runs.
Probe *gProbe = nullptr;

CoreServiceRouterComponent component(const char *name)
{
    CoreServiceRouterComponent c;
    std::memset(&c, 0, sizeof(c));
    // Copying at most size - 1 characters into the zeroed struct keeps the name NUL-terminated,
    // even when the source is too long.
    std::strncpy(c.name, name, sizeof(c.name) - 1);
    c.create = [](CoreServiceRouterComponent *) -> void * {
        ++gProbe->created;
        return gProbe->nullInstance ? nullptr : gProbe;
    };
    // The comma expression adds the int behind arg to the running total and then returns 0 for
    // success.
    c.add = [](CoreServiceRouterComponent *, void *arg) { return gProbe->added += *static_cast<int *>(arg), 0; };
    c.start = [](CoreServiceRouterComponent *, void *) { return ++gProbe->started, gProbe->startResult; };
    c.stop = [](CoreServiceRouterComponent *, void *) { return ++gProbe->stopped, 0; };
    return c;
}

TEST(CoreServiceRouter, ComponentsNeedANameAndACreateOperation)
{
    Router rt(5);
    ASSERT_TRUE(rt.r);
    Probe probe;
    gProbe = &probe;
    int arg = 3;
    CoreServiceRouterComponent empty = component("");
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &empty, &arg), -1);
    CoreServiceRouterComponent full = component("");
    // The name is overwritten by hand because component() always leaves a terminator.
    std::memset(full.name, 'n', sizeof(full.name));  // 256 characters, no NUL
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &full, &arg), -1);
    CoreServiceRouterComponent noCreate = component("nocreate");
    noCreate.create = nullptr;
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &noCreate, &arg), -1);
    probe.nullInstance = true;
    CoreServiceRouterComponent nul = component("null");
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &nul, &arg), -1);
    // A create that returns null must leave no entry behind, so the name cannot be looked up
    // afterwards.
    EXPECT_EQ(getCoreServiceRouterComponent(rt.r, "null"), nullptr);
    probe.nullInstance = false;

    // 255 characters plus the NUL exactly fill the 256-byte field, making this the longest name
    // accepted.
    CoreServiceRouterComponent ok = component(std::string(255, 'k').c_str());
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &ok, &arg), 0);
    // One successful add contributes 3. A total of exactly 3 also shows that the refused
    // components above did not get as far as their add callback.
    EXPECT_EQ(probe.added, 3);
    CoreServiceRouterComponent *stored = getCoreServiceRouterComponent(rt.r, std::string(255, 'k').c_str());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->instance, &probe);
    EXPECT_EQ(addCoreServiceRouterComponent(rt.r, &ok, &arg), -1);  // the name is taken
    // Sixteen slots in all.
    int added = 1;
    // The names all differ, so a full table is what refuses them. One slot is already taken, so 15
    // of these 20 attempts succeed and added ends at 16.
    for (int i = 0; i < 20; ++i) {
        CoreServiceRouterComponent c = component(("c" + std::to_string(i)).c_str());
        if (addCoreServiceRouterComponent(rt.r, &c, &arg) == 0)
            ++added;
    }
    EXPECT_EQ(added, CSRT_COMPONENTS);
    // probe lives on this test's stack, so the global is cleared before it goes out of scope.
    gProbe = nullptr;
}

TEST(CoreServiceRouter, StartWithoutAdvertiseDaemonFailsAndSaysSo)
{
    Router rt(5, false);
    ASSERT_TRUE(rt.r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(startZENTCoreServiceRouter(rt.r), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searches for the text instead of comparing the whole output, so other lines on stderr do not
    // matter. The two spaces before "failed!" are part of the match.
    EXPECT_NE(err.find("Start Core Service General Service (Light)  failed!"), std::string::npos) << err;
}

TEST(CoreServiceRouter, InitRefusesABadNodeID)
{
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    ASSERT_NE(r, nullptr);
    CoreServiceRouterConfig c;
    std::memset(&c, 0, sizeof(c));
    // Adding 1 puts a bit in the lower half, which holds item numbers in references; a node ID
    // must leave it zero.
    c.dataXBar.id = key(5) + 1;
    c.service.advertiseAddress = 0xEFFF4601u;
    EXPECT_EQ(initZENTCoreServiceRouter(r, &c), -1);
    c.dataXBar.id = key(5);
    // The same object is initialised again after the refusal, so a failed init has to leave it
    // reusable.
    EXPECT_EQ(initZENTCoreServiceRouter(r, &c), 0);
    EXPECT_EQ(r->service->serviceKey, key(5));
    EXPECT_EQ(r->service->xbarId, key(5));
    // The service holds a pointer to the router's own mutex, so both lock the same object and the
    // router must outlive the service's use of it.
    EXPECT_EQ(r->service->neighborLock, &r->mutex);
    EXPECT_EQ(destroyZENTCoreServiceRouter(r), 0);
    EXPECT_EQ(discardZENTCoreServiceRouter(r), 0);
}

} // namespace

namespace {

TEST(CoreServiceRouter, InfoDeskOnATakenPortLogsThePortAndFails)
{
    // A UDP port of the loopback held by someone else (no traffic is sent).
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    // sin_port stays 0, which lets the system pick a free port; getsockname below reads back which
    // one. This avoids a fixed number that might be busy on the test machine.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    Router rt(5);
    ASSERT_TRUE(rt.r);
    // Setting the address succeeds even though the port is taken, because the conflict shows up
    // when the daemon is started. The holder socket must therefore stay open until after that
    // call.
    ASSERT_EQ(setCDGSInfoDeskDaemonService(rt.service(), INADDR_LOOPBACK, port), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(startCDGSInfoDeskDaemonService(rt.service()), -1);
    // Both streams are joined, so the test does not depend on which of them carries the message.
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Port in use (" + std::to_string(port) + "). Cannot setup communications."),
              std::string::npos)
        << out;
    // The failure is also kept in the daemon's path entry, not just in the return value.
    EXPECT_EQ(getCDGSDaemonServicePath(rt.service(), CS_DAEMON_INFO_DESK)->state, CDGS_DAEMON_FAILED);
    close(holder);
}

} // namespace
