// Core service routers between network namespaces, on the node rig's hub
// (tests/DataCrossBar/NodeRig.h: a bridge with multicast routed, each
// helper process in a namespace of its own joined to it by a veth pair).
// The helpers here run a core service router instead of a bare node; the
// test process sets ROUTER_RIG before it spawns them, and the dispatcher
// below takes over such a helper before the node rig's would.
//
// Helper commands (one reply line each):
//   net IF ADDR/24        address and raise IF, multicast route on it: OK
//   start ID IP NAME      router ID on interface IP, advertising itself and
//                         its lists every 1 s: OK / FAIL
//   items                 one local item of each of the six kinds: OK
//   sim ITEM NAME         a local simulator (reference ID | ITEM): OK / FAIL
//   unsim ITEM            removes it: OK / FAIL
//   neighbour KEY         NAME n / NO (a core service neighbour)
//   sizes                 SIZES of the six remote lists
//   sims                  SIMS name,name,... of the remote simulators
//   mute                  the router stops advertising its lists; a thread
//                         of the helper goes on sending its self-claim
//                         every second: OK
//   stop                  STOPPED result
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "CoreDataManager/CoreServiceRouter.h"

namespace router_rig {

constexpr const char *kRigEnv = "ROUTER_RIG";

struct Helper;
inline Helper &helper();

struct Helper {
    CoreServiceRouter *router = nullptr;
    int32_t id = 0;
    pthread_t claimer;
    bool claiming = false;
    volatile int stopClaiming = 0;
};

inline Helper &helper()
{
    static Helper h;
    return h;
}

inline void *claimOnly(void *)
{
    Helper &h = helper();
    while (!__atomic_load_n(&h.stopClaiming, __ATOMIC_ACQUIRE)) {
        sendCoreServiceSelfclaim(getCoreServiceRouterService(h.router));
        for (int i = 0; i < 10 && !__atomic_load_n(&h.stopClaiming, __ATOMIC_ACQUIRE); ++i)
            usleep(100000);
    }
    return nullptr;
}


inline int sh(const std::string &cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

inline uint32_t hostIP(const std::string &text)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

inline std::string startRouter(int32_t id, const std::string &ip, const std::string &name)
{
    Helper &h = helper();
    if (h.router)
        return "FAIL started";
    const uint32_t iface = hostIP(ip);
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    if (!r)
        return "FAIL create";
    CoreServiceRouterConfig c;
    memset(&c, 0, sizeof(c));
    c.dataXBar.id = id;
    c.dataXBar.type = 1;
    snprintf(c.dataXBar.name, sizeof(c.dataXBar.name), "%s", name.c_str());
    c.dataXBar.mcastBaseIP = 0xEFFF4700u;
    c.dataXBar.portBase = 56000;
    c.dataXBar.interfaceIP = iface;
    c.service.name = name.c_str();
    c.service.advertiseAddress = CSRT_DEFAULT_ADVERTISE_GROUP;
    c.service.advertisePort = CSRT_DEFAULT_ADVERTISE_PORT;
    c.service.advertiseFurther = static_cast<int32_t>(iface);
    c.service.advertisePeriodUs = 1000000;
    if (initZENTCoreServiceRouter(r, &c) != 0) {
        discardZENTCoreServiceRouter(r);
        return "FAIL init";
    }
    const uint32_t signal = CSRT_DEFAULT_SIGNAL_GROUP;
    if (setZENTCoreServiceRouterAdvDaemon(r, &signal, CSRT_DEFAULT_SIGNAL_PORT, &iface) < 0 ||
        startZENTCoreServiceRouter(r) != 0) {
        destroyZENTCoreServiceRouter(r);
        discardZENTCoreServiceRouter(r);
        return "FAIL start";
    }
    h.router = r;
    h.id = id;
    return "OK";
}

inline int stopRouter()
{
    Helper &h = helper();
    if (!h.router)
        return 0;
    if (h.claiming) {
        __atomic_store_n(&h.stopClaiming, 1, __ATOMIC_RELEASE);
        pthread_join(h.claimer, nullptr);
        h.claiming = false;
    }
    int rc = stopZENTCoreServiceRouter(h.router);
    rc |= destroyZENTCoreServiceRouter(h.router);
    discardZENTCoreServiceRouter(h.router);
    h.router = nullptr;
    return rc;
}

inline std::string addItems()
{
    CoreDataGeneralServiceLgt *s = getCoreServiceRouterService(helper().router);
    const int32_t id = helper().id;
    CDGSPatientInfo p{};
    p.reference = id | 1;
    strcpy(p.name, "patient");
    CDGSPatientProfileInfo pp{};
    pp.reference = id | 2;
    strcpy(pp.name, "profile");
    strcpy(pp.path, "/profiles/p");
    CDGSScenarioFileInfo sf = pp;
    sf.reference = id | 3;
    CDGSServiceInfo sv{};
    sv.reference = id | 5;
    strcpy(sv.text, "service");
    CDGSScenarioInfo sc{};
    sc.reference = id | 6;
    sc.patientReference = id | 1;
    strcpy(sc.name, "scenario");
    const bool ok = addCoreServicePatientInfo(s, &p) == 0 && addCoreServicePatientProfileInfo(s, &pp) == 0 &&
                    addCoreServiceScenarioFileInfo(s, &sf) == 0 && addCoreServiceServiceInfo(s, &sv) == 0 &&
                    addCoreServiceScenarioInfo(s, &sc) == 0;
    return ok ? "OK" : "FAIL";
}

inline std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

inline std::string handle(const std::vector<std::string> &w)
{
    Helper &h = helper();
    const std::string &c = w[0];
    if (c == "net" && w.size() == 3) {
        const bool ok = sh("ip link set lo up") == 0 && sh("ip addr add " + w[2] + " dev " + w[1]) == 0 &&
                        sh("ip link set " + w[1] + " up") == 0 &&
                        sh("ip route add 224.0.0.0/4 dev " + w[1]) == 0;
        return ok ? "OK" : "FAIL";
    }
    if (c == "start" && w.size() == 4)
        return startRouter(static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0)), w[2], w[3]);
    if (!h.router)
        return "FAIL not started";
    CoreDataGeneralServiceLgt *s = getCoreServiceRouterService(h.router);
    if (c == "items")
        return addItems();
    if (c == "sim" && w.size() == 3) {
        CDGSSimulatorInfo r{};
        r.reference = h.id | static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0));
        snprintf(r.name, sizeof(r.name), "%s", w[2].c_str());
        return addCoreServiceSimulatorInfo(s, &r) == 0 ? "OK" : "FAIL";
    }
    if (c == "unsim" && w.size() == 2)
        return removeCoreServiceSimulatorInfo(s, h.id | static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0))) == 0
                   ? "OK"
                   : "FAIL";
    if (c == "neighbour" && w.size() == 2) {
        const int32_t key = static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0));
        CDGSNeighbor n;
        if (copyCoreServiceNeighbor(s, key, key, &n) != 0)
            return "NO";
        return std::string("NAME ") + n.name;
    }
    if (c == "sizes") {
        std::string out = "SIZES";
        for (int k = 0; k < CS_KIND_COUNT; ++k)
            out += " " + std::to_string(getCSInformationListSize(&s->remote[k]));
        return out;
    }
    if (c == "sims") {
        ZENTArray a;
        if (initZENTArray(&a, 8, 8, sizeof(CSRouterSimulatorListEntry)) != 0)
            return "FAIL";
        const int n = csrtGetSimulatorList(h.router, &a);
        std::string out = "SIMS";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : " ") +
                   static_cast<const CSRouterSimulatorListEntry *>(getFromVArray(&a, i))->name;
        deleteZENTArray(&a);
        return out;
    }
    if (c == "mute") {
        __atomic_store_n(&s->advertisePeriodUs, 0, __ATOMIC_RELEASE);
        if (!h.claiming && pthread_create(&h.claimer, nullptr, claimOnly, nullptr) == 0)
            h.claiming = true;
        return h.claiming ? "OK" : "FAIL";
    }
    if (c == "stop")
        return "STOPPED " + std::to_string(stopRouter());
    return "FAIL unknown command " + c;
}

inline int helperMain()
{
    FILE *in = fdopen(3, "r");
    if (!in)
        return 2;
    auto say = [](const std::string &line) {
        std::string l = line + "\n";
        size_t off = 0;
        while (off < l.size()) {
            ssize_t n = write(4, l.data() + off, l.size() - off);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    };
    say("HELLO");
    char line[4096];
    int status = 0;
    while (fgets(line, sizeof line, in)) {
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        if (w[0] == "quit")
            break;
        say(handle(w));
    }
    status = stopRouter() == 0 ? 0 : 1;
    fflush(stdout);
    return status;
}

} // namespace router_rig

// Defined before the node rig's own dispatcher, so it takes the router
// helpers first.
static const int router_rig_dispatch_ = [] {
    if (getenv("NODE_RIG_HELPER") && getenv(router_rig::kRigEnv)) {
        unsetenv("NODE_RIG_HELPER");
        unsetenv(router_rig::kRigEnv);
        _exit(router_rig::helperMain());
    }
    return 0;
}();

#include "../boardcomm/isolation.h"
#include "DataCrossBar/NodeRig.h"

namespace router_rig {

// Skips the test where the rig cannot run; otherwise the calling test runs
// in a process of its own inside the hub namespace.
#define ROUTER_RIG_HUB()                                                   \
    do {                                                                   \
        std::string whyRig_ = node_rig::cannotRun();                       \
        if (!whyRig_.empty())                                              \
            GTEST_SKIP() << whyRig_;                                       \
        KORA_IN_OWN_PROCESS();                                             \
        if (!node_rig::enterHub(&whyRig_))                                 \
            GTEST_SKIP() << whyRig_;                                       \
        setenv(router_rig::kRigEnv, "1", 1);                               \
    } while (0)

// Helper i spawned and its router started as key (i + 1) << 16.
inline bool startRouterProc(node_rig::NodeProc &p, int index, const std::string &name)
{
    return p.spawn(index) &&
           p.command("start " + std::to_string(node_rig::nodeId(index)) + " " + node_rig::nodeIP(index) + " " +
                     name) == "OK";
}

} // namespace router_rig
