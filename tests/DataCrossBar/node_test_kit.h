// Small kit for node tests in one process on loopback: nodes with a TCP
// daemon on a free port, teaching one node another's daemons as a
// self-claim would, bounded waits, a tunnel to bind as a flow's uplink.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DataCrossBar/ZENTDataXBar.h"

namespace node_kit {

const uint32_t kLoopback = 0x7F000001;

// A program using the kit moves, where it may (as root), into a network
// namespace of its own with only its loopback up: the ports freePort picks
// are then nobody else's, so test programs running side by side cannot
// take one between the pick and the bind. Elsewhere it stays where it is.
class OwnNetworkEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || unshare(CLONE_NEWNET) != 0) {
            if (home >= 0) close(home);
            return;
        }
        if (!loopbackUp()) setns(home, CLONE_NEWNET);  // back home rather than without loopback
        close(home);
    }

  private:
    static bool loopbackUp() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        close(fd);
        return up;
    }
};

inline ::testing::Environment *const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkEnvironment);

// A port nobody listens on right now.
inline uint16_t freePort(int type = SOCK_STREAM) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP connection to a loopback port, with a receive time-out; -1 when it
// is refused.
inline int connectLoopback(uint16_t port, int receiveTimeoutSeconds) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv = {receiveTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool waitFor(const std::function<bool()> &pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A node in its own heap record; tcpPort 0 = no TCP daemon.
struct TestNode {
    ZENTDataXBar *node = nullptr;
    int32_t id = 0;
    uint16_t tcpPort = 0;

    bool make(int32_t nodeId, uint16_t port, uint32_t mcastBase = 0xEFFF4E00, uint32_t portBase = 47800) {
        node = createZENTDataXBar();
        if (!node) return false;
        ZENTDataXBarConfig c;
        memset(&c, 0, sizeof c);
        c.id = nodeId;
        c.type = 4;
        snprintf(c.name, sizeof c.name, "node %08X", static_cast<unsigned>(nodeId));
        c.mcastBaseIP = mcastBase;
        c.portBase = portBase;
        c.interfaceIP = kLoopback;
        if (initZENTDataXBar(node, &c) != 0) return false;
        id = nodeId;
        tcpPort = port;
        if (port && setDataXBarTCPDaemon(node, &kLoopback, port) != 0) return false;
        return true;
    }
    bool start() { return startZENTDataXBar(node) == 0; }
    void finish() {
        if (!node) return;
        stopZENTDataXBar(node);
        destroyZENTDataXBar(node);
        discardZENTDataXBar(node);
        node = nullptr;
    }
    ~TestNode() { finish(); }
    DataXBarRoutingAgent *routing() { return getDataXBarRoutingAgent(node); }
    DataXBarFlowControlAgent *flows() { return getDataXBarFlowControlAgent(node); }
    DataXBarConnectionAgent *connection() { return getDataXBarConnectionAgent(node); }
    bool hasNeighbour(int32_t peer) { return hasDataXBarNeighbor(routing(), peer) == 1; }
    bool hasAgent(int32_t peer) { return locateDataXBarTxRxAgentSlot(node, id, peer) >= 0; }
    int pending() { return getDataXBarConnectionAgentPathCount(connection()); }
    int flowCount() {
        DataXBarFlowControlAgent *fc = flows();
        lockDataXBarFlowControlAgent(fc);
        const int n = getZENTResourceArrayInuseSize(&fc->flows);
        unlockDataXBarFlowControlAgent(fc);
        return n;
    }
};

// What a self-claim from `about` would teach `to`: `about` as a neighbour
// (heard on daemon path 2) with its TCP daemon at 127.0.0.1:port.
inline int teach(TestNode &to, const TestNode &about) {
    int32_t body[4 + 4] = {0, about.id, 4, 1, 0, 16, static_cast<int32_t>(kLoopback), about.tcpPort};
    return actDataXBarRoutingAgent(to.routing(), 2, body, static_cast<int32_t>(sizeof body));
}

// A tunnel the test binds as a flow's uplink.
struct Uplink {
    CommunicationDataTunnel tunnel;
    bool made = false;
    Uplink() {
        CommunicationDataTunnelParams p;
        memset(&p, 0, sizeof p);
        p.mode = COMM_TUNNEL_MODE_DIR0;
        p.blocking = COMM_TUNNEL_TIMED;
        p.timeoutUs = 200000;
        made = initCommunicationDataTunnel(&tunnel, &p) == 0;
    }
    ~Uplink() {
        if (made) destroyCommunicationDataTunnel(&tunnel);
    }
    int bind(ZENTDataXBar *node, int32_t flow) {
        DataXBarFlowUplink u = {-1, &tunnel};
        return linkDataXBarFlowTerminal(node, flow, &u);
    }
};

}  // namespace node_kit
