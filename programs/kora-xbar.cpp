// kora-xbar: one data cross bar node as a process, for the rig and for a
// person trying the network out. It starts a node with the daemons given
// on the command line, tells when neighbours come and go, and can
//   - echo every message of every inbound flow back on that flow (-echo),
//   - relay web clients to a web server (-web),
//   - open a flow to another node, send lines on it and print what comes
//     back (-send), then end with status 0 when every line came back.
//
// kora-xbar -id ID -ip ADDRESS [-name NAME] [-tcp PORT] [-udp PORT]
//           [-group GROUP:PORT] [-mbase GROUP:PORT] [-nc PORT]
//           [-web PORT SERVER:PORT] [-echo] [-send DEST TEXT]... [-for SECONDS]
//
// ID is a node id (the node number in bits 16 to 30, as 0x20000 for node
// 2). Without -for the node runs until SIGINT or SIGTERM; with -send it ends
// once the lines came back (or after -for seconds, 30 by default).
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTWebService.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kEchoService = DATAXBAR_DEFAULT_SERVICE;
constexpr int32_t kEchoWord = 7;

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

struct Options {
    int32_t id = 0;
    uint32_t ip = 0;
    std::string name = "kora-xbar";
    int tcpPort = 0, udpPort = 0, ncPort = 0, webPort = 0;
    uint32_t group = 0, mbase = 0, webServer = 0;
    int groupPort = 0, mbasePort = 0, webServerPort = 0;
    bool echo = false;
    int32_t dest = 0;
    std::vector<std::string> lines;
    int seconds = -1;
};

bool parseAddress(const char *text, uint32_t *ip) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *ip = ntohl(a.s_addr);
    return true;
}

bool parsePort(const char *text, int *port) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!end || *end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// "A.B.C.D:PORT"
bool parseEndpoint(const char *text, uint32_t *ip, int *port) {
    std::string s(text);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    return parseAddress(s.substr(0, colon).c_str(), ip) && parsePort(s.c_str() + colon + 1, port);
}

bool parseNodeId(const char *text, int32_t *id) {
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (!end || *end != '\0' || v > 0x7FFFFFFFul) return false;
    *id = static_cast<int32_t>(v);
    return isDataXBarNodeID(*id) != 0;
}

int usage() {
    fprintf(stderr,
            "usage: kora-xbar -id ID -ip ADDRESS [-name NAME] [-tcp PORT] [-udp PORT]\n"
            "                 [-group GROUP:PORT] [-mbase GROUP:PORT] [-nc PORT]\n"
            "                 [-web PORT SERVER:PORT] [-echo] [-send DEST TEXT]... [-for SECONDS]\n");
    return 2;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto more = [&](int n) { return i + n < argc; };
        if (a == "-id" && more(1)) {
            if (!parseNodeId(argv[++i], &o->id)) return false;
        } else if (a == "-ip" && more(1)) {
            if (!parseAddress(argv[++i], &o->ip)) return false;
        } else if (a == "-name" && more(1)) {
            o->name = argv[++i];
        } else if (a == "-tcp" && more(1)) {
            if (!parsePort(argv[++i], &o->tcpPort)) return false;
        } else if (a == "-udp" && more(1)) {
            if (!parsePort(argv[++i], &o->udpPort)) return false;
        } else if (a == "-nc" && more(1)) {
            if (!parsePort(argv[++i], &o->ncPort)) return false;
        } else if (a == "-group" && more(1)) {
            if (!parseEndpoint(argv[++i], &o->group, &o->groupPort)) return false;
        } else if (a == "-mbase" && more(1)) {
            if (!parseEndpoint(argv[++i], &o->mbase, &o->mbasePort)) return false;
        } else if (a == "-web" && more(2)) {
            if (!parsePort(argv[++i], &o->webPort)) return false;
            if (!parseEndpoint(argv[++i], &o->webServer, &o->webServerPort)) return false;
        } else if (a == "-echo") {
            o->echo = true;
        } else if (a == "-send" && more(2)) {
            if (!parseNodeId(argv[++i], &o->dest)) return false;
            o->lines.push_back(argv[++i]);
        } else if (a == "-for" && more(1)) {
            char *end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || v < 1 || v > 86400) return false;
            o->seconds = static_cast<int>(v);
        } else {
            return false;
        }
    }
    return o->id != 0 && o->ip != 0;
}

std::string dotted(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a;
    a.s_addr = htonl(ip);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// ---------------------------------------------------------------- uplinks

CommunicationDataTunnel *makeUplink() {
    CommunicationDataTunnelParams p;
    memset(&p, 0, sizeof p);
    p.mode = COMM_TUNNEL_MODE_DIR0;
    p.blocking = COMM_TUNNEL_TIMED;  // readers look at the stop flag every 200 ms
    p.timeoutUs = 200000;
    return createCommunicationDataTunnel(&p);
}

// A flow's receiving end: the tunnel bound as its uplink, read by one
// thread. Entries are made by the echo service's require and by -send.
struct FlowEnd {
    int32_t flow = -1;
    CommunicationDataTunnel *tunnel = nullptr;
    std::thread reader;
    std::atomic<bool> done{false};
};

struct Program {
    ZENTDataXBar *node = nullptr;
    ServiceProvider echo;
    bool echoMade = false;
    std::mutex endsLock;  // guards ends and nextAgent
    std::map<int32_t, FlowEnd *> ends;  // echo agent id -> its flow end
    int32_t nextAgent = 1;
};

Program gProgram;

bool bindUplink(int32_t flow, FlowEnd *end) {
    end->flow = flow;
    end->tunnel = makeUplink();
    if (!end->tunnel) return false;
    DataXBarFlowUplink up;
    up.uplinkId = -1;
    up.tunnel = end->tunnel;
    if (linkDataXBarFlowTerminal(gProgram.node, flow, &up) != 0) {
        destroyCommunicationDataTunnel(end->tunnel);
        free(end->tunnel);
        end->tunnel = nullptr;
        return false;
    }
    return true;
}

// Unbinds and frees a flow end whose reader has ended.
void releaseEnd(FlowEnd *end) {
    if (end->reader.joinable()) end->reader.join();
    if (end->tunnel) {
        linkDataXBarFlowTerminal(gProgram.node, end->flow, nullptr);
        destroyCommunicationDataTunnel(end->tunnel);
        free(end->tunnel);
    }
    delete end;
}

// One message of a flow end; its payload length, 0 when nothing came
// within the tunnel's wait, -1 on failure.
int receiveOn(FlowEnd *end, uint8_t *buffer, int room, int32_t *word) {
    CommPathTxRxArg m = {nullptr, buffer, room};
    int32_t flow = -1;
    int n = recvFromDataXBarAppDataTunnel(gProgram.node, end->tunnel, &flow, word, &m);
    if (n < 0) return 0;  // a timed take that found nothing also ends here
    return flow == end->flow ? n : 0;
}

int sendOn(int32_t flow, int32_t word, const void *payload, int length) {
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(payload),
                              static_cast<const uint8_t *>(payload) + length);
    CommPathTxRxArg m = {nullptr, copy.data(), length};
    return sendToDataXBar(gProgram.node, flow, word, &m);
}

// ------------------------------------------------------------ echo service

void echoLoop(FlowEnd *end) {
    std::vector<uint8_t> buffer(DATAXBAR_FLOW_BUFFER_BYTES);
    while (!gStop && !end->done) {
        int32_t word = 0;
        int n = receiveOn(end, buffer.data(), static_cast<int>(buffer.size()), &word);
        if (n <= 0) continue;
        int sent = sendOn(end->flow, kEchoWord, buffer.data(), n);
        printf("kora-xbar: echoed %d bytes on flow %d (%s)\n", n, end->flow,
               sent >= 0 ? "sent" : "send failed");
        fflush(stdout);
    }
}

int requireEcho(ServiceProvider *, void *, void *tail) {
    auto *t = static_cast<DataXBarServiceRequestTail *>(tail);
    auto *end = new FlowEnd;
    if (!bindUplink(t->flowId, end)) {
        delete end;
        return -1;
    }
    int32_t agent;
    {
        std::lock_guard<std::mutex> guard(gProgram.endsLock);
        agent = gProgram.nextAgent++ & 0x7FFF;
        gProgram.ends[agent] = end;
    }
    end->reader = std::thread(echoLoop, end);
    printf("kora-xbar: flow %d from node 0x%X accepted\n", t->flowId, static_cast<unsigned>(t->remoteNodeId));
    fflush(stdout);
    return agent;
}

// The service's end of a flow: the reader stops and the flow goes too.
int declineEcho(ServiceProvider *, void *, void *tail) {
    auto *t = static_cast<DataXBarServiceRequestTail *>(tail);
    FlowEnd *end = nullptr;
    {
        std::lock_guard<std::mutex> guard(gProgram.endsLock);
        auto it = gProgram.ends.find(t->agentId);
        if (it == gProgram.ends.end()) return -1;
        end = it->second;
        gProgram.ends.erase(it);
    }
    end->done = true;
    const int32_t flow = end->flow;
    releaseEnd(end);
    closeDataXBarFlow(gProgram.node, flow);
    return t->agentId;
}

bool startEcho() {
    ServiceProviderConfig pc;
    memset(&pc, 0, sizeof pc);
    pc.serviceId = kEchoService;
    snprintf(pc.name, sizeof pc.name, "kora-xbar echo");
    pc.agentCapacity = 64;
    pc.agentSize = 4;
    if (initServiceProvider(&gProgram.echo, &pc) != 0) return false;
    gProgram.echoMade = true;
    gProgram.echo.require = requireEcho;
    gProgram.echo.decline = declineEcho;
    return registerZENTDataXBarService(gProgram.node, kEchoService, &gProgram.echo) >= 0;
}

void stopEcho() {
    std::map<int32_t, FlowEnd *> ends;
    {
        std::lock_guard<std::mutex> guard(gProgram.endsLock);
        ends.swap(gProgram.ends);
    }
    for (auto &kv : ends) {
        kv.second->done = true;
        releaseEnd(kv.second);
    }
    if (gProgram.echoMade) {
        unregisterZENTDataXBarService(gProgram.node, kEchoService);
        destroyServiceProvider(&gProgram.echo, nullptr);
    }
}

// ------------------------------------------------------------ the node

bool startNode(const Options &o) {
    ZENTDataXBarConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.id = o.id;
    cfg.type = 1;
    snprintf(cfg.name, sizeof cfg.name, "%s", o.name.c_str());
    cfg.mcastBaseIP = o.mbase ? o.mbase : 0xEFFF4E00u;  // 239.255.78.0
    cfg.portBase = static_cast<uint32_t>(o.mbasePort ? o.mbasePort : 7400);
    cfg.interfaceIP = o.ip;
    ZENTDataXBar *node = createZENTDataXBar();
    if (!node) return false;
    if (initZENTDataXBar(node, &cfg) != 0) {
        discardZENTDataXBar(node);
        return false;
    }
    gProgram.node = node;
    const uint32_t ip = o.ip;
    bool ok = true;
    if (o.tcpPort && setDataXBarTCPDaemon(node, &ip, static_cast<uint16_t>(o.tcpPort)) < 0) ok = false;
    if (o.udpPort && setDataXBarUDPDaemon(node, &ip, static_cast<uint16_t>(o.udpPort), 0) < 0) ok = false;
    if (o.groupPort &&
        setDataXBarUDPMCastDaemon(node, &o.group, static_cast<uint16_t>(o.groupPort), &ip) < 0)
        ok = false;
    if (o.ncPort && setDataXBarNCDaemon(node, &ip, static_cast<uint16_t>(o.ncPort)) < 0) ok = false;
    if (o.webPort && setDataXBarWebService(node, &ip, static_cast<uint16_t>(o.webPort), &o.webServer,
                                           static_cast<uint16_t>(o.webServerPort)) < 0)
        ok = false;
    if (!ok) {
        fprintf(stderr, "kora-xbar: a daemon could not be set up\n");
        return false;
    }
    if (o.echo && !startEcho()) {
        fprintf(stderr, "kora-xbar: the echo service could not be registered\n");
        return false;
    }
    if (startZENTDataXBar(node) != 0) fprintf(stderr, "kora-xbar: not every part of the node started\n");
    if (o.webPort && startWebDaemon(getCommunicationDaemon(getDataXBarPhy(node), DATAXBAR_WEB_DAEMON)) != 0) {
        fprintf(stderr, "kora-xbar: the web daemon did not start\n");
        return false;
    }
    printf("kora-xbar: node 0x%X (%s) up on %s", static_cast<unsigned>(o.id), o.name.c_str(),
           dotted(o.ip).c_str());
    if (o.tcpPort) printf(", TCP %d", o.tcpPort);
    if (o.udpPort) printf(", UDP %d", o.udpPort);
    if (o.groupPort) printf(", signalling %s:%d", dotted(o.group).c_str(), o.groupPort);
    if (o.webPort) printf(", web %d -> %s:%d", o.webPort, dotted(o.webServer).c_str(), o.webServerPort);
    if (o.ncPort) printf(", NC %d", o.ncPort);
    printf("\n");
    fflush(stdout);
    return true;
}

void stopNode() {
    if (!gProgram.node) return;
    stopZENTDataXBar(gProgram.node);
    stopEcho();
    destroyZENTDataXBar(gProgram.node);
    discardZENTDataXBar(gProgram.node);
    gProgram.node = nullptr;
}

// Prints a line whenever a node is first heard or given up as a neighbour.
// A neighbour heard only through its self-claims has no route yet: routes
// come with the data connection a flow opens.
void watchNeighbours(std::map<int32_t, bool> *known, const std::vector<int32_t> &watched) {
    DataXBarRoutingAgent *routing = getDataXBarRoutingAgent(gProgram.node);
    for (int32_t id : watched) {
        const bool up = hasDataXBarNeighbor(routing, id) == 1;
        bool &was = (*known)[id];
        if (up != was) {
            if (up)
                printf("kora-xbar: node 0x%X is a neighbour (type %d)\n", static_cast<unsigned>(id),
                       getDataXBarNeighborType(routing, id));
            else
                printf("kora-xbar: node 0x%X gone\n", static_cast<unsigned>(id));
            was = up;
        }
    }
}

bool heard(int32_t id) { return hasDataXBarNeighbor(getDataXBarRoutingAgent(gProgram.node), id) == 1; }

double secondsSince(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// -send: waits to hear the node, opens a flow asking for the echo service, sends
// each line and waits for it to come back. 0 when all came back.
int converse(const Options &o, const timespec &start, double limit) {
    while (!gStop && !heard(o.dest) && secondsSince(start) < limit) usleep(100000);
    if (!heard(o.dest)) {
        printf("kora-xbar: FAILED: node 0x%X never heard\n", static_cast<unsigned>(o.dest));
        return 1;
    }
    DataXBarFlowOptions fo;
    memset(&fo, 0, sizeof fo);
    fo.pathType = -1;
    fo.service = kEchoService;
    const int32_t flow = openDataXBarFlow(gProgram.node, &o.dest, &fo);
    if (flow < 0) {
        printf("kora-xbar: FAILED: no flow to node 0x%X\n", static_cast<unsigned>(o.dest));
        return 1;
    }
    FlowEnd end;
    if (!bindUplink(flow, &end)) {
        printf("kora-xbar: FAILED: flow %d has no receiving end\n", flow);
        closeDataXBarFlow(gProgram.node, flow);
        return 1;
    }
    printf("kora-xbar: flow %d open to node 0x%X\n", flow, static_cast<unsigned>(o.dest));
    int failures = 0;
    std::vector<uint8_t> buffer(DATAXBAR_FLOW_BUFFER_BYTES);
    for (const std::string &line : o.lines) {
        if (sendOn(flow, -1, line.data(), static_cast<int>(line.size())) < 0) {
            printf("kora-xbar: FAILED: could not send \"%s\"\n", line.c_str());
            ++failures;
            continue;
        }
        std::string back;
        int32_t word = 0;
        while (!gStop && secondsSince(start) < limit) {
            int n = receiveOn(&end, buffer.data(), static_cast<int>(buffer.size()), &word);
            if (n > 0) {
                back.assign(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(n));
                break;
            }
        }
        if (back == line && word == kEchoWord) {
            printf("kora-xbar: \"%s\" came back from node 0x%X\n", back.c_str(), static_cast<unsigned>(o.dest));
        } else {
            printf("kora-xbar: FAILED: sent \"%s\", got \"%s\" (word %d)\n", line.c_str(), back.c_str(), word);
            ++failures;
        }
        fflush(stdout);
    }
    linkDataXBarFlowTerminal(gProgram.node, flow, nullptr);
    closeDataXBarFlow(gProgram.node, flow);
    destroyCommunicationDataTunnel(end.tunnel);
    free(end.tunnel);
    end.tunnel = nullptr;
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!startNode(o)) {
        stopNode();
        return 1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = 0;
    if (!o.lines.empty()) {
        rc = converse(o, start, o.seconds > 0 ? o.seconds : 30);
    } else {
        std::map<int32_t, bool> known;
        std::vector<int32_t> watched;
        for (int32_t n = 1; n < 64; ++n) watched.push_back(n << 16);
        while (!gStop && (o.seconds < 0 || secondsSince(start) < o.seconds)) {
            watchNeighbours(&known, watched);
            usleep(200000);
        }
    }
    stopNode();
    printf("kora-xbar: node 0x%X stopped\n", static_cast<unsigned>(o.id));
    return rc;
}
