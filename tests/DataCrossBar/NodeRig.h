// Test rig of the data cross bar node between network namespaces.
//
// The test process moves into a network namespace of its own, the hub: a
// bridge "xbr0" (198.18.0.254/24, multicast routed on it, snooping off so
// groups flood to every port). Each node runs in a helper process of the
// test program that unshares a network namespace of its own at birth; the
// hub joins it by a veth pair (hub end on the bridge, node end "xv<i>"
// with 198.18.0.<i+1>/24, a hardware address fixed by i, and the multicast
// route). Nothing is made outside the hub, and everything dies with the
// processes: a killed helper takes its namespace and its veth pair along,
// and the hub goes with the test process (helpers are killed when their
// parent dies).
//
// A helper is driven over two pipes (its fds 3 and 4) by one command line,
// one reply line each; its standard output (the node's log) goes to
// /dev/null unless NODE_RIG_LOG is set. Commands:
//   net IF ADDR/24            address and raise IF, multicast route on it
//   neigh IP MAC IF           a static neighbour-cache entry (a station that
//                             swallows everything sent to it)
//   start ID IP               node ID with TCP daemon IP:7000, UDP routing
//                             daemon IP:7001, signalling group 239.255.77.1
//                             port 7002, service 2 accepting inbound flows
//   neighbour ID              YES / NO
//   route ID                  ROUTE via path hops / NONE
//   open DEST SERVICE         FLOW n / FAIL (an uplink is bound to it)
//   accepted MS               next inbound flow: ACCEPTED flow remote / NONE
//   flow N                    FLOW ready remoteFlow / GONE
//   send FLOW WORD HEX        SENT result
//   recv FLOW MS              MSG word hex / NONE / FAIL result
//   close FLOW                CLOSED result
//   mcreate                   MGROUP group flow groupIP port / FAIL
//   maddinfo GROUP IP PORT    OK / FAIL (entry of a foreign group)
//   mjoin GROUP / mleave GROUP FLOW n / FAIL, LEFT result
//   anycast PORT              ANYCAST address flow / FAIL
//   blast FLOW SIZE COUNT     SENT ok failed (payload byte i = (k + i) & 255)
//   drain FLOW COUNT MS       DRAINED count bytes bad firstNs lastNs
//   tcpsink PORT BYTES MS     SUNK bytes firstNs lastNs (plain TCP baseline)
//   tcpblast IP PORT SIZE COUNT  SENT bytes
//   anyecho FLOW MS           receives one message with its sender and
//                             sends the payload back to it with user word 7:
//                             ECHOED ip port length / NONE / FAIL
//   opensend DEST SERVICE HEX opens a flow and sends HEX on it at once:
//                             FLOW n openNs sendNs (before the open, before
//                             the send)
//   firstmsg MS               waits for the next inbound flow and its first
//                             message: FIRST flow ns hex / NONE
//   now                       NOW ns (CLOCK_MONOTONIC)
//   stop                      STOPPED result (node stopped and destroyed)
//   quit                      stops and destroys the node and ends the
//                             helper: status 0, 1 (stop or destroy failed),
//                             3 (a thread outlived them) or 4 (a descriptor)
// XBarPeer runs tests/DataCrossBar/xbar_peer.py in the hub the same way.
#pragma once

#include "DataCrossBar/ZENTDataXBar.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The thread sanitizer starts a thread of its own with the first thread a
// program makes; it is not the node's.
#if defined(__SANITIZE_THREAD__)
#define NODE_RIG_RUNTIME_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NODE_RIG_RUNTIME_THREADS 1
#endif
#endif
#ifndef NODE_RIG_RUNTIME_THREADS
#define NODE_RIG_RUNTIME_THREADS 0
#endif

namespace node_rig {

constexpr const char *kHubIP = "198.18.0.254";
constexpr const char *kGroupIP = "239.255.77.1";
constexpr const char *kMCastBase = "239.255.78.0";
constexpr int kTcpPort = 7000;
constexpr int kUdpPort = 7001;
constexpr int kGroupPort = 7002;
constexpr int kPortBase = 7100;
constexpr int kServiceId = 2;
constexpr const char *kHelperEnv = "NODE_RIG_HELPER";

inline std::string nodeIP(int index) { return "198.18.0." + std::to_string(index + 1); }
inline int32_t nodeId(int index) { return (int32_t)(index + 1) << 16; }

inline long long monoNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline uint32_t hostIP(const std::string &text)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

inline int run(const std::string &cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

inline std::string selfPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return buf;
}

// Why the rig cannot run here, or "" when it can (checked before a test
// isolates itself, so that a skip carries its reason).
inline std::string cannotRun()
{
    if (geteuid() != 0)
        return "network namespaces need root";
    if (run("ip -V") != 0)
        return "the ip tool is missing";
    return "";
}

// Moves the calling process into a fresh network namespace holding the hub
// bridge; false with why where namespaces or the ip tool are unavailable.
inline bool enterHub(std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    if (run("ip -V") != 0) {
        *why = "the ip tool is missing";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot create a network namespace: ") + strerror(errno);
        return false;
    }
    const std::string hub = kHubIP;
    if (run("ip link set lo up") != 0 || run("ip link add xbr0 type bridge") != 0 ||
        run("ip link set xbr0 type bridge mcast_snooping 0") != 0 ||
        run("ip addr add " + hub + "/24 dev xbr0") != 0 || run("ip link set xbr0 up") != 0 ||
        run("ip route add 224.0.0.0/4 dev xbr0") != 0) {
        *why = "cannot set up the hub bridge";
        return false;
    }
    return true;
}

// One node helper, seen from the test process.
class NodeProc {
public:
    NodeProc() = default;
    NodeProc(const NodeProc &) = delete;
    NodeProc &operator=(const NodeProc &) = delete;
    ~NodeProc() { kill(); }

    // Starts helper `index` in its own namespace, joins it to the hub and
    // addresses it. The node itself is started by start().
    bool spawn(int index)
    {
        index_ = index;
        int cmd[2], rep[2];
        if (pipe2(cmd, O_CLOEXEC) != 0)
            return false;
        if (pipe2(rep, O_CLOEXEC) != 0) {
            close(cmd[0]);
            close(cmd[1]);
            return false;
        }
        std::string self = selfPath();
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(77);
            int in = fcntl(cmd[0], F_DUPFD, 10), out = fcntl(rep[1], F_DUPFD, 10);
            if (in < 0 || out < 0 || dup2(in, 3) != 3 || dup2(out, 4) != 4)
                _exit(78);
            if (!getenv("NODE_RIG_LOG")) {
                int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0)
                    dup2(devnull, 1);
            }
            setenv(kHelperEnv, "1", 1);
            execl(self.c_str(), self.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(cmd[0]);
        close(rep[1]);
        toNode_ = cmd[1];
        fromNode_ = rep[0];
        if (readLine(10000) != "HELLO")
            return false;
        std::string hubEnd = "xh" + std::to_string(index), nodeEnd = "xv" + std::to_string(index);
        // The node end's hardware address follows the index, as a board's
        // does: a node restarted in a fresh namespace is the same station
        // to the others' neighbour caches.
        char mac[32];
        snprintf(mac, sizeof mac, "02:58:42:00:%02x:%02x", (index >> 8) & 0xFF, index & 0xFF);
        if (run("ip link add " + hubEnd + " type veth peer name " + nodeEnd + " address " + mac +
                " netns " + std::to_string(pid_)) != 0 ||
            run("ip link set " + hubEnd + " master xbr0") != 0 ||
            run("ip link set " + hubEnd + " up") != 0)
            return false;
        return command("net " + nodeEnd + " " + nodeIP(index) + "/24") == "OK";
    }

    // Starts the node: "OK" expected.
    bool start() { return command("start " + std::to_string(nodeId(index_)) + " " + nodeIP(index_)) == "OK"; }

    std::string command(const std::string &line, int timeoutMs = 20000)
    {
        if (!post(line))
            return "";
        return reply(timeoutMs);
    }
    bool post(const std::string &line)
    {
        if (toNode_ < 0)
            return false;
        std::string l = line + "\n";
        return write(toNode_, l.data(), l.size()) == (ssize_t)l.size();
    }
    std::string reply(int timeoutMs = 20000) { return readLine(timeoutMs); }

    // Ends the helper at once (SIGKILL): a node that dies.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (toNode_ >= 0)
            close(toNode_);
        if (fromNode_ >= 0)
            close(fromNode_);
        toNode_ = fromNode_ = -1;
    }

    // Stops the node and ends the helper normally; its exit status (0 when
    // stop and destroy went well and no thread hung), -1 when it had to be
    // killed.
    int quit(int timeoutMs = 20000)
    {
        if (pid_ <= 0)
            return -1;
        post("quit");
        long long deadline = monoNs() + (long long)timeoutMs * 1000000LL;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                kill();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (monoNs() > deadline) {
                kill();
                return -1;
            }
            usleep(5000);
        }
    }

    pid_t pid() const { return pid_; }
    int index() const { return index_; }
    int32_t id() const { return nodeId(index_); }
    std::string ip() const { return nodeIP(index_); }

private:
    std::string readLine(int timeoutMs)
    {
        long long deadline = monoNs() + (long long)timeoutMs * 1000000LL;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            long long left = (deadline - monoNs()) / 1000000LL;
            if (left <= 0 || fromNode_ < 0)
                return "";
            pollfd p = {fromNode_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(fromNode_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, (size_t)n);
        }
    }

    int index_ = 0;
    pid_t pid_ = -1;
    int toNode_ = -1;
    int fromNode_ = -1;
    std::string buffer_;
};

// Waits until pred() holds or timeoutMs passes; returns pred().
template <typename Pred> bool waitUntil(Pred pred, int timeoutMs, int stepMs = 50)
{
    long long deadline = monoNs() + (long long)timeoutMs * 1000000LL;
    while (!pred()) {
        if (monoNs() > deadline)
            return pred();
        usleep(stepMs * 1000);
    }
    return true;
}

inline std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

inline std::string toHex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

inline std::vector<uint8_t> fromHex(const std::string &s)
{
    std::vector<uint8_t> out;
    if (s == "-")
        return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Opens a flow from a to b (service 2, taken by b's inbound-flow service);
// false unless both ends report it. The two flow ids.
inline bool openFlow(NodeProc &a, NodeProc &b, int *fa, int *fb)
{
    std::vector<std::string> r = split(a.command("open " + std::to_string(b.id()) + " 2", 15000));
    if (r.size() != 2 || r[0] != "FLOW")
        return false;
    *fa = atoi(r[1].c_str());
    std::vector<std::string> acc = split(b.command("accepted 5000"));
    if (acc.size() != 3 || acc[0] != "ACCEPTED" || atoi(acc[2].c_str()) != a.id())
        return false;
    *fb = atoi(acc[1].c_str());
    return true;
}

// tests/DataCrossBar/xbar_peer.py, the independent foreign node, run in
// the hub and driven line by line.
class XBarPeer {
public:
    bool spawn(int32_t id, const std::string &bind = kHubIP)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string script = std::string(KORA_SOURCE_DIR) + "/tests/DataCrossBar/xbar_peer.py";
        std::string ids = std::to_string(id);
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("python3", "python3", "-u", script.c_str(), "--id", ids.c_str(), "--bind",
                   bind.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return line(10000) == "READY";
    }
    std::string operator()(const std::string &cmd, int timeoutMs = 30000)
    {
        std::string l = cmd + "\n";
        if (write(to_, l.data(), l.size()) != (ssize_t)l.size())
            return "";
        std::string r = line(timeoutMs);
        log_ += cmd + " -> " + r + "\n";
        return r;
    }
    // Exit status after quit: 0 when no command failed.
    int quit()
    {
        (*this)("quit");
        close(to_);
        to_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &log() const { return log_; }
    ~XBarPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
    }

private:
    std::string line(int timeoutMs)
    {
        long long deadline = monoNs() + (long long)timeoutMs * 1000000LL;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            long long left = (deadline - monoNs()) / 1000000LL;
            if (left <= 0)
                return "";
            pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buf_.append(chunk, (size_t)n);
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_, log_;
};

// ------------------------------------------------------------ helper side

namespace helper {

struct Accepted {
    int32_t flow;
    int32_t remote;
};

struct State {
    ZENTDataXBar *node = nullptr;
    ServiceProvider provider;
    bool providerMade = false;
    std::mutex lock; // guards tunnels, accepted, nextAgent
    std::map<int32_t, CommunicationDataTunnel *> tunnels; // uplink of each flow
    std::map<int32_t, int32_t> agentFlow;                 // service agent -> flow
    std::deque<Accepted> accepted;
    int32_t nextAgent = 1;
};

inline State &state()
{
    static State s;
    return s;
}

inline CommunicationDataTunnel *makeUplink()
{
    CommunicationDataTunnelParams p;
    memset(&p, 0, sizeof p);
    p.queueBytes = 1 << 20;
    p.queueExpandBytes = 1 << 20;
    p.entries = 1024;
    p.entryExpand = 1024;
    p.mode = COMM_TUNNEL_MODE_DIR0;
    p.blocking = COMM_TUNNEL_TIMED;
    p.timeoutUs = 100000;
    return createCommunicationDataTunnel(&p);
}

inline bool bindUplink(int32_t flow)
{
    State &s = state();
    CommunicationDataTunnel *t = makeUplink();
    if (!t)
        return false;
    DataXBarFlowUplink up;
    up.uplinkId = -1;
    up.tunnel = t;
    if (linkDataXBarFlowTerminal(s.node, flow, &up) != 0) {
        destroyCommunicationDataTunnel(t);
        free(t);
        return false;
    }
    std::lock_guard<std::mutex> g(s.lock);
    // A tunnel of an earlier flow with this id is left alone: a late reader
    // may still hold it; the helper frees them all at the end.
    CommunicationDataTunnel *&slot = s.tunnels[flow];
    if (slot)
        s.tunnels[-1000000 - (int32_t)s.tunnels.size()] = slot;
    slot = t;
    return true;
}

inline CommunicationDataTunnel *uplinkOf(int32_t flow)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.tunnels.find(flow);
    return it == s.tunnels.end() ? nullptr : it->second;
}

inline int requireService(ServiceProvider *, void *, void *tail)
{
    State &s = state();
    DataXBarServiceRequestTail *t = static_cast<DataXBarServiceRequestTail *>(tail);
    if (!bindUplink(t->flowId))
        return -1;
    std::lock_guard<std::mutex> g(s.lock);
    int32_t agent = s.nextAgent++ & 0x7FFF;
    s.agentFlow[agent] = t->flowId;
    s.accepted.push_back({t->flowId, t->remoteNodeId});
    return agent;
}

// The service's end of a flow: the flow goes too (the node leaves that to
// the service), telling the far node.
inline int declineService(ServiceProvider *, void *, void *tail)
{
    State &s = state();
    DataXBarServiceRequestTail *t = static_cast<DataXBarServiceRequestTail *>(tail);
    int32_t flow = -1;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.agentFlow.find(t->agentId);
        if (it == s.agentFlow.end())
            return -1;
        flow = it->second;
        s.agentFlow.erase(it);
    }
    if (s.node)
        closeDataXBarFlow(s.node, flow);
    return 0;
}

inline std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

inline std::string doStart(int32_t id, const std::string &ip)
{
    State &s = state();
    if (s.node)
        return "FAIL already started";
    ZENTDataXBarConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.id = id;
    cfg.type = 9;
    snprintf(cfg.name, sizeof cfg.name, "rig node %d", id >> 16);
    cfg.mcastBaseIP = hostIP(kMCastBase);
    cfg.portBase = kPortBase;
    cfg.interfaceIP = hostIP(ip);
    ZENTDataXBar *node = createZENTDataXBar();
    if (!node || initZENTDataXBar(node, &cfg) != 0)
        return "FAIL init";
    s.node = node;
    uint32_t addr = hostIP(ip), group = hostIP(kGroupIP);
    if (setDataXBarTCPDaemon(node, &addr, kTcpPort) < 0)
        return "FAIL tcp daemon";
    if (setDataXBarUDPDaemon(node, &addr, kUdpPort, 0) < 0)
        return "FAIL udp daemon";
    if (setDataXBarUDPMCastDaemon(node, &group, kGroupPort, &addr) < 0)
        return "FAIL multicast daemon";
    // The routing daemon only receives: what it advertises is where it
    // listens, so that others know where to send their routing messages.
    if (advertiseDataXBarUDPDaemon(node, &addr) != 0)
        return "FAIL advertise udp daemon";
    ServiceProviderConfig pc;
    memset(&pc, 0, sizeof pc);
    pc.serviceId = kServiceId;
    snprintf(pc.name, sizeof pc.name, "rig inbound flows");
    pc.agentCapacity = 64;
    pc.agentSize = 4;
    if (initServiceProvider(&s.provider, &pc) != 0)
        return "FAIL provider";
    s.providerMade = true;
    s.provider.require = requireService;
    s.provider.decline = declineService;
    if (registerZENTDataXBarService(node, kServiceId, &s.provider) < 0)
        return "FAIL register service";
    if (startZENTDataXBar(node) != 0)
        return "FAIL start";
    return "OK";
}

inline int stopNode()
{
    State &s = state();
    if (!s.node)
        return 0;
    int r = stopZENTDataXBar(s.node);
    r |= destroyZENTDataXBar(s.node);
    r |= discardZENTDataXBar(s.node);
    s.node = nullptr;
    if (s.providerMade)
        destroyServiceProvider(&s.provider, nullptr);
    s.providerMade = false;
    std::lock_guard<std::mutex> g(s.lock);
    for (auto &kv : s.tunnels) {
        destroyCommunicationDataTunnel(kv.second);
        free(kv.second);
    }
    s.tunnels.clear();
    return r;
}

// One message of the flow's uplink within ms; its payload length, -2 on
// time-out, -1 on failure.
inline int recvOne(int32_t flow, int ms, int32_t *word, uint8_t *buf, int cap)
{
    State &s = state();
    long long deadline = monoNs() + (long long)ms * 1000000LL;
    do {
        CommPathTxRxArg m;
        m.address = nullptr;
        m.buffer = buf;
        m.length = cap;
        int n = recvFromDataXBar(s.node, flow, word, &m);
        if (n >= 0)
            return n;
        if (!uplinkOf(flow))
            usleep(20000);
    } while (monoNs() < deadline);
    return -2;
}

inline void fillPattern(uint8_t *p, int size, int k)
{
    for (int i = 0; i < size; i++)
        p[i] = (uint8_t)(k + i);
}

inline std::string tcpSink(int port, long long bytes, int ms)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0) {
        close(l);
        return "FAIL listen";
    }
    pollfd p = {l, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        close(l);
        return "FAIL no connection";
    }
    int c = accept(l, nullptr, nullptr);
    close(l);
    if (c < 0)
        return "FAIL accept";
    std::vector<char> buf(1 << 16);
    long long got = 0, first = 0, last = 0, deadline = monoNs() + (long long)ms * 1000000LL;
    while (got < bytes && monoNs() < deadline) {
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0)
            continue;
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        if (!got)
            first = monoNs();
        got += n;
        last = monoNs();
    }
    close(c);
    return fmt("SUNK %lld %lld %lld", got, first, last);
}

inline std::string tcpBlast(const std::string &ip, int port, int size, int count)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(hostIP(ip));
    bool ok = false;
    for (int i = 0; i < 100 && !ok; i++) {
        ok = connect(c, (sockaddr *)&a, sizeof a) == 0;
        if (!ok) {
            close(c);
            usleep(20000);
            c = socket(AF_INET, SOCK_STREAM, 0);
        }
    }
    if (!ok) {
        close(c);
        return "FAIL connect";
    }
    // The same framing as a flow message: a 32-byte header and the payload,
    // written one message per send call.
    std::vector<uint8_t> msg((size_t)size + 32);
    long long sent = 0;
    for (int k = 0; k < count; k++) {
        fillPattern(msg.data() + 32, size, k);
        size_t off = 0;
        while (off < msg.size()) {
            ssize_t n = send(c, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        sent += (long long)off;
    }
    close(c);
    return fmt("SENT %lld", sent);
}

inline std::string handle(const std::vector<std::string> &w)
{
    State &s = state();
    const std::string &c = w[0];
    auto num = [&](size_t i) -> long long {
        return i < w.size() ? strtoll(w[i].c_str(), nullptr, 0) : 0;
    };
    if (c == "net" && w.size() >= 3) {
        bool ok = run("ip link set lo up") == 0 && run("ip addr add " + w[2] + " dev " + w[1]) == 0 &&
                  run("ip link set " + w[1] + " up") == 0 &&
                  run("ip route add 224.0.0.0/4 dev " + w[1]) == 0;
        return ok ? "OK" : "FAIL net";
    }
    if (c == "neigh" && w.size() >= 4)
        return run("ip neigh replace " + w[1] + " lladdr " + w[2] + " dev " + w[3] + " nud permanent") == 0
                   ? "OK"
                   : "FAIL neigh";
    if (c == "now")
        return fmt("NOW %lld", monoNs());
    if (c == "tcpsink")
        return tcpSink((int)num(1), num(2), (int)num(3));
    if (c == "tcpblast")
        return tcpBlast(w[1], (int)num(2), (int)num(3), (int)num(4));
    if (c == "start" && w.size() >= 3)
        return doStart((int32_t)num(1), w[2]);
    if (!s.node)
        return "FAIL no node";
    ZENTDataXBar *node = s.node;
    if (c == "stop")
        return fmt("STOPPED %d", stopNode());
    if (c == "neighbour")
        return hasDataXBarNeighbor(getDataXBarRoutingAgent(node), (int32_t)num(1)) == 1 ? "YES" : "NO";
    if (c == "route") {
        DataXBarRoute r;
        if (findDataXBarRoute(getDataXBarRoutingAgent(node), (int32_t)num(1), &r) != 0)
            return "NONE";
        return fmt("ROUTE %d %d %d", r.via, r.path, r.hops);
    }
    if (c == "open") {
        int32_t dest = (int32_t)num(1);
        DataXBarFlowOptions o;
        memset(&o, 0, sizeof o);
        o.pathType = -1;
        o.service = w.size() > 2 ? (int32_t)num(2) : -1;
        int f = openDataXBarFlow(node, &dest, &o);
        if (f < 0)
            return "FAIL";
        bindUplink(f);
        return fmt("FLOW %d", f);
    }
    if (c == "opensend" && w.size() >= 4) {
        long long start = monoNs();
        int32_t dest = (int32_t)num(1);
        DataXBarFlowOptions o;
        memset(&o, 0, sizeof o);
        o.pathType = -1;
        o.service = (int32_t)num(2);
        int f = openDataXBarFlow(node, &dest, &o);
        if (f < 0)
            return "FAIL";
        std::vector<uint8_t> p = fromHex(w[3]);
        CommPathTxRxArg m;
        m.address = nullptr;
        m.buffer = p.data();
        m.length = (int32_t)p.size();
        long long sending = monoNs();
        if (sendToDataXBar(node, f, 0, &m) < 0)
            return "FAIL send";
        bindUplink(f);
        return fmt("FLOW %d %lld %lld", f, start, sending);
    }
    if (c == "firstmsg") {
        static uint8_t buf[DATAXBAR_FLOW_BUFFER_BYTES];
        long long deadline = monoNs() + num(1) * 1000000LL;
        int32_t flow = -1;
        while (flow < 0 && monoNs() < deadline) {
            {
                std::lock_guard<std::mutex> g(s.lock);
                if (!s.accepted.empty()) {
                    flow = s.accepted.front().flow;
                    s.accepted.pop_front();
                }
            }
            if (flow < 0)
                usleep(200);
        }
        if (flow < 0)
            return "NONE";
        while (monoNs() < deadline) {
            int32_t word = 0;
            CommPathTxRxArg m;
            m.address = nullptr;
            m.buffer = buf;
            m.length = sizeof buf;
            int n = recvFromDataXBar(node, flow, &word, &m);
            if (n >= 0)
                return fmt("FIRST %d %lld ", flow, monoNs()) + toHex(buf, (size_t)n);
        }
        return "NONE";
    }
    if (c == "accepted") {
        long long deadline = monoNs() + num(1) * 1000000LL;
        do {
            {
                std::lock_guard<std::mutex> g(s.lock);
                if (!s.accepted.empty()) {
                    Accepted a = s.accepted.front();
                    s.accepted.pop_front();
                    return fmt("ACCEPTED %d %d", a.flow, a.remote);
                }
            }
            usleep(5000);
        } while (monoNs() < deadline);
        return "NONE";
    }
    if (c == "flow") {
        DataXBarFlowControlAgent *fc = getDataXBarFlowControlAgent(node);
        int ready = isDataXBarFlowReady(fc, (int32_t)num(1));
        if (ready < 0)
            return "GONE";
        return fmt("FLOW %d %d", ready, getDataXBarFlowRemoteFlowID(fc, (int32_t)num(1)));
    }
    if (c == "send" && w.size() >= 4) {
        std::vector<uint8_t> p = fromHex(w[3]);
        CommPathTxRxArg m;
        m.address = nullptr;
        m.buffer = p.data();
        m.length = (int32_t)p.size();
        return fmt("SENT %d", sendToDataXBar(node, (int32_t)num(1), (int32_t)num(2), &m));
    }
    if (c == "recv") {
        static uint8_t buf[DATAXBAR_FLOW_BUFFER_BYTES];
        int32_t word = 0;
        int n = recvOne((int32_t)num(1), (int)num(2), &word, buf, sizeof buf);
        if (n == -2)
            return "NONE";
        if (n < 0)
            return fmt("FAIL %d", n);
        return fmt("MSG %d ", word) + toHex(buf, (size_t)n);
    }
    if (c == "close")
        return fmt("CLOSED %d", closeDataXBarFlow(node, (int32_t)num(1)));
    if (c == "mcreate") {
        int32_t group = -1;
        int f = openDataXBarMCastFlow(node, &group, nullptr);
        if (f < 0)
            return "FAIL";
        bindUplink(f);
        DataXBarMCastGroupInfo *e = getDataXBarMCastIDInfo(node, group);
        return fmt("MGROUP %d %d %u %u", group, f, e ? e->groupIP : 0, e ? e->port : 0);
    }
    if (c == "maddinfo" && w.size() >= 4) {
        DataXBarMCastGroupInfo e;
        memset(&e, 0, sizeof e);
        e.id = (int32_t)((num(1) >> 8) & 0x7F);
        e.address = (int32_t)num(1);
        e.agentSlot = -1;
        e.flow = -1;
        e.flag = 1;
        e.groupIP = (uint32_t)num(2);
        e.interfaceIP = node->interfaceIP;
        e.port = (uint32_t)num(3);
        return addDataXBarMCastIDInfo(node, &e) == 0 ? "OK" : "FAIL";
    }
    if (c == "mjoin") {
        int f = joinDataXBarMCastGroup(node, (int32_t)num(1));
        if (f < 0)
            return "FAIL";
        bindUplink(f);
        return fmt("FLOW %d", f);
    }
    if (c == "mleave")
        return fmt("LEFT %d", leaveDataXBarMCastGroup(node, (int32_t)num(1)));
    if (c == "anycast") {
        int32_t record[4] = {0, 16, (int32_t)node->interfaceIP, (int32_t)num(1)};
        int32_t address = -1;
        int f = openDataXBarAnyCastFlow(node, &address, record);
        if (f < 0)
            return "FAIL";
        bindUplink(f);
        return fmt("ANYCAST %d %d", address, f);
    }
    if (c == "anyecho") {
        static uint8_t buf[DATAXBAR_FLOW_BUFFER_BYTES];
        int32_t flow = (int32_t)num(1);
        long long deadline = monoNs() + num(2) * 1000000LL;
        do {
            sockaddr_in from;
            memset(&from, 0, sizeof from);
            CommPathTxRxArg m;
            m.address = &from;
            m.buffer = buf;
            m.length = sizeof buf;
            int32_t word = 0;
            int n = recvFromDataXBar(node, flow, &word, &m);
            if (n < 0) {
                usleep(10000);
                continue;
            }
            if (!m.address)
                return "FAIL no sender";
            CommPathTxRxArg back;
            back.address = &from;
            back.buffer = buf;
            back.length = n;
            int r = sendToDataXBar(node, flow, 7, &back);
            if (r < 0)
                return fmt("FAIL send %d", r);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            return fmt("ECHOED %s %d %d", ip, ntohs(from.sin_port), n);
        } while (monoNs() < deadline);
        return "NONE";
    }
    if (c == "blast") {
        int32_t flow = (int32_t)num(1);
        int size = (int)num(2), count = (int)num(3), ok = 0, failed = 0;
        std::vector<uint8_t> p((size_t)size);
        for (int k = 0; k < count; k++) {
            fillPattern(p.data(), size, k);
            CommPathTxRxArg m;
            m.address = nullptr;
            m.buffer = p.data();
            m.length = size;
            if (sendToDataXBar(node, flow, 0, &m) >= 0)
                ok++;
            else
                failed++;
        }
        return fmt("SENT %d %d", ok, failed);
    }
    if (c == "drain") {
        static uint8_t buf[DATAXBAR_FLOW_BUFFER_BYTES];
        int32_t flow = (int32_t)num(1);
        int count = (int)num(2), got = 0, bad = 0;
        long long bytes = 0, first = 0, last = 0, deadline = monoNs() + num(3) * 1000000LL;
        std::vector<uint8_t> want;
        while (got < count && monoNs() < deadline) {
            int32_t word = 0;
            int n = recvOne(flow, 100, &word, buf, sizeof buf);
            if (n < 0)
                continue;
            if (!got)
                first = monoNs();
            want.resize((size_t)n);
            fillPattern(want.data(), n, got);
            if (n > 0 && memcmp(want.data(), buf, (size_t)n) != 0)
                bad++;
            got++;
            bytes += n;
            last = monoNs();
        }
        return fmt("DRAINED %d %lld %d %lld %lld", got, bytes, bad, first, last);
    }
    return "FAIL unknown command " + c;
}

// The names of the process's threads, for a report.
inline std::string threadNames()
{
    std::string out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char path[300], name[64] = "";
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            if (FILE *f = fopen(path, "r")) {
                if (fgets(name, sizeof name, f))
                    name[strcspn(name, "\n")] = '\0';
                fclose(f);
            }
            out += std::string(out.empty() ? "" : ", ") + e->d_name + " " + name;
        }
        closedir(d);
    }
    return out;
}

inline int countEntries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Exit status of the helper: 0 when the node stopped and was destroyed
// cleanly, 1 when stop or destroy failed, 3 when a thread outlived them, 4
// when a descriptor did.
inline int main()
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
            off += (size_t)n;
        }
    };
    say("HELLO");
    // Baselines before the first node exists: this thread (and the one a
    // sanitizer starts later, where one runs) and the helper's own
    // descriptors.
    const int threadsBefore = countEntries("/proc/self/task") + NODE_RIG_RUNTIME_THREADS;
    const int fdsBefore = countEntries("/proc/self/fd");
    char line[65536 + 256];
    int status = 0;
    while (fgets(line, sizeof line, in)) {
        std::vector<std::string> w = split(line);
        if (w.empty())
            continue;
        if (w[0] == "quit")
            break;
        say(handle(w));
    }
    if (state().node && stopNode() != 0)
        status = 1;
    fflush(stdout);
    if (status == 0 && countEntries("/proc/self/task") > threadsBefore) {
        fprintf(stderr, "node helper: %d threads left after stop and destroy (%s)\n",
                countEntries("/proc/self/task") - threadsBefore, threadNames().c_str());
        status = 3;
    }
    if (status == 0 && countEntries("/proc/self/fd") > fdsBefore) {
        fprintf(stderr, "node helper: %d descriptors left after stop and destroy\n",
                countEntries("/proc/self/fd") - fdsBefore);
        status = 4;
    }
    return status;
}

} // namespace helper

} // namespace node_rig

// In a test (GoogleTest and tests/boardcomm/isolation.h included first):
// skip with the reason where the rig cannot run, else go on in a process of
// its own inside a fresh hub. NODE_RIG_HUB_WITH_PEER also needs python3 for
// the foreign node.
#if defined(GTEST_SKIP) && defined(KORA_IN_OWN_PROCESS)
#define NODE_RIG_HUB_NEEDING(python)                                         \
    do {                                                                     \
        std::string whyRig_ = node_rig::cannotRun();                         \
        if (whyRig_.empty() && (python) && node_rig::run("python3 -V") != 0) \
            whyRig_ = "python3 is missing";                                  \
        if (!whyRig_.empty())                                                \
            GTEST_SKIP() << whyRig_;                                         \
        KORA_IN_OWN_PROCESS();                                               \
        if (!node_rig::enterHub(&whyRig_))                                   \
            GTEST_SKIP() << whyRig_;                                         \
    } while (0)
#define NODE_RIG_HUB() NODE_RIG_HUB_NEEDING(false)
#define NODE_RIG_HUB_WITH_PEER() NODE_RIG_HUB_NEEDING(true)
#endif

// A process started by NodeProc::spawn runs the node helper instead of the
// program's main.
static const int node_rig_dispatch_ = [] {
    if (getenv(node_rig::kHelperEnv)) {
        unsetenv(node_rig::kHelperEnv);
        // exit, not _exit: leak checkers run at exit.
        exit(node_rig::helper::main());
    }
    return 0;
}();
