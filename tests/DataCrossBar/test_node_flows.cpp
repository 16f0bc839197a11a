// kora-test-labels: threaded
// Flows of two nodes in one process on loopback, each with its TCP daemon
// on its own port: a negotiated unicast flow carries messages both ways
// byte-identical and closes on both ends; the size limits of a send; what a
// receive refuses; an anycast flow answering a plain UDP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <thread>
#include <random>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "node_test_kit.h"

using namespace node_kit;

namespace {

const int32_t kA = 0x00110000;
const int32_t kB = 0x00220000;
const int32_t kService = 5;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(r());
    return v;
}

int sendBytes(ZENTDataXBar *node, int32_t flow, int32_t word, std::vector<uint8_t> bytes,
              sockaddr_in *to = nullptr) {
    CommPathTxRxArg m = {to, bytes.data(), static_cast<int32_t>(bytes.size())};
    return sendToDataXBar(node, flow, word, &m);
}

// Receives on a flow until a message comes or timeoutMs passes.
bool recvBytes(ZENTDataXBar *node, int32_t flow, std::vector<uint8_t> *out, int32_t *word,
               int timeoutMs, sockaddr_in *from = nullptr) {
    std::vector<uint8_t> buf(10240);
    bool got = false;
    waitFor([&] {
        CommPathTxRxArg m = {from, buf.data(), static_cast<int32_t>(buf.size())};
        const int n = recvFromDataXBar(node, flow, word, &m);
        if (n >= 0) {
            out->assign(buf.begin(), buf.begin() + n);
            got = true;
        }
        return got;
    }, timeoutMs);
    return got;
}

// Service of node B that inbound flows ask for: binds B's uplink to the
// flow and remembers it.
struct FlowService {
    ServiceProvider provider;
    Uplink uplink;
    ZENTDataXBar *node = nullptr;
    std::atomic<int32_t> flow{-1};
    std::atomic<int> declines{0};
    std::atomic<int32_t> declinedAgent{-1};

    static int require(ServiceProvider *p, void *request, void *tail) {
        FlowService *self = static_cast<FlowService *>(p->host);
        const int32_t f = static_cast<DataXBarServiceRequestTail *>(tail)->flowId;
        if (static_cast<DataXBarServiceRequest *>(request)->node != self->node) return -1;
        if (self->uplink.bind(self->node, f) != 0) return -1;
        self->flow = f;
        return 1;
    }
    static int decline(ServiceProvider *p, void *, void *tail) {
        FlowService *self = static_cast<FlowService *>(p->host);
        self->declinedAgent = static_cast<DataXBarServiceRequestTail *>(tail)->agentId;
        ++self->declines;
        return 1;
    }
    bool install(ZENTDataXBar *n) {
        node = n;
        ServiceProviderConfig c;
        memset(&c, 0, sizeof c);
        c.serviceId = kService;
        strcpy(c.name, "flow sink");
        c.agentSize = 16;
        c.host = this;
        if (initServiceProvider(&provider, &c) != 0) return false;
        provider.require = require;
        provider.decline = decline;
        return registerZENTDataXBarService(n, kService, &provider) == kService;
    }
    ~FlowService() { destroyServiceProvider(&provider, nullptr); }
};

class TwoNodes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(a.make(kA, freePort()));
        ASSERT_TRUE(b.make(kB, freePort()));
        ASSERT_TRUE(service.install(b.node));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_EQ(0, teach(a, b));
        ASSERT_EQ(0, teach(b, a));
    }
    int32_t open(int32_t dest, int32_t serviceId = kService) {
        DataXBarFlowOptions o;
        memset(&o, 0, sizeof o);
        o.pathType = -1;
        o.service = serviceId;
        return openDataXBarFlow(a.node, &dest, &o);
    }
    // Declared first: the uplinks outlive the nodes whose flows use them.
    Uplink upA;
    FlowService service;
    TestNode a, b;
};

TEST_F(TwoNodes, NegotiatedFlowCarriesMessagesBothWaysAndCloses) {
    const int32_t flowA = open(kB);
    ASSERT_GE(flowA, 0);
    ASSERT_TRUE(waitFor([&] { return service.flow >= 0; }, 2000));
    const int32_t flowB = service.flow;
    EXPECT_EQ(kA, getDataXBarFlowRemoteXBarID(b.flows(), flowB));
    EXPECT_EQ(flowA, getDataXBarFlowRemoteFlowID(b.flows(), flowB));
    EXPECT_EQ(flowB, getDataXBarFlowRemoteFlowID(a.flows(), flowA));
    ASSERT_EQ(0, upA.bind(a.node, flowA));
    // The opener connected on demand: both ends are neighbours with agents.
    EXPECT_TRUE(a.hasAgent(kB));
    EXPECT_TRUE(waitFor([&] { return b.hasAgent(kA); }, 2000));

    struct Case {
        size_t size;
        int32_t word;
    } cases[] = {{1, 7}, {1000, 0}, {4096, 12345}, {10186, -1}};
    unsigned seed = 1;
    for (const Case &c : cases) {
        const auto there = randomBytes(c.size, seed++);
        ASSERT_GT(sendBytes(a.node, flowA, c.word, there), 0) << c.size;
        std::vector<uint8_t> got;
        int32_t word = 0;
        ASSERT_TRUE(recvBytes(b.node, flowB, &got, &word, 3000)) << c.size;
        EXPECT_EQ(there, got) << c.size;
        EXPECT_EQ(c.word == -1 ? 2 : c.word, word);

        const auto back = randomBytes(c.size, seed++);
        ASSERT_GT(sendBytes(b.node, flowB, c.word, back), 0) << c.size;
        ASSERT_TRUE(recvBytes(a.node, flowA, &got, &word, 3000)) << c.size;
        EXPECT_EQ(back, got) << c.size;
    }
    // Too large for a frame with its phy header: refused, nothing sent.
    EXPECT_EQ(-1, sendBytes(a.node, flowA, 1, randomBytes(10187, 9)));

    ASSERT_EQ(0, closeDataXBarFlow(a.node, flowA));
    EXPECT_EQ(-1, getDataXBarFlowRemoteXBarID(a.flows(), flowA));
    EXPECT_TRUE(waitFor([&] { return getDataXBarFlowRemoteXBarID(b.flows(), flowB) == -1; }, 3000))
        << "the far end kept its flow";
    EXPECT_TRUE(waitFor([&] { return service.declines == 1; }, 2000));
    EXPECT_EQ(1, service.declinedAgent);
}

// A train of small messages and large ones mixed: the send thread writes
// what is queued together; every message arrives once, whole, in order.
TEST_F(TwoNodes, TrainOfMessagesArrivesWholeAndInOrder) {
    const int32_t flowA = open(kB);
    ASSERT_GE(flowA, 0);
    ASSERT_TRUE(waitFor([&] { return service.flow >= 0; }, 2000));
    const int count = 3000;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < count; ++i) {
        const size_t size = (i % 100 == 99) ? 9000 : 8 + (i % 57);
        auto m = randomBytes(size, static_cast<unsigned>(i));
        memcpy(m.data(), &i, sizeof i);
        sent.push_back(m);
        ASSERT_GT(sendBytes(a.node, flowA, 1, m), 0) << i;
    }
    std::vector<uint8_t> got;
    int32_t word = 0;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(recvBytes(b.node, service.flow, &got, &word, 3000)) << "message " << i;
        ASSERT_EQ(sent[static_cast<size_t>(i)], got) << "message " << i;
    }
}

TEST_F(TwoNodes, SecondFlowUsesTheExistingConnection) {
    const int32_t first = open(kB);
    ASSERT_GE(first, 0);
    const int pathsBefore = getZENTResourceArrayInuseSize(&getDataXBarPhy(a.node)->paths);
    const int32_t second = open(kB);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(pathsBefore, getZENTResourceArrayInuseSize(&getDataXBarPhy(a.node)->paths));
}

TEST_F(TwoNodes, PinnedFlowGetsANewConnectionAndItsRoute) {
    ASSERT_GE(open(kB), 0);
    const int pathsBefore = getZENTResourceArrayInuseSize(&getDataXBarPhy(a.node)->paths);
    DataXBarFlowOptions o;
    memset(&o, 0, sizeof o);
    o.pathType = -1;
    o.flags = DATAXBAR_FLOW_FLAG_PIN_ROUTE;
    o.service = kService;
    int32_t dest = kB;
    const int32_t pinned = openDataXBarFlow(a.node, &dest, &o);
    ASSERT_GE(pinned, 0);
    EXPECT_EQ(pathsBefore + 1, getZENTResourceArrayInuseSize(&getDataXBarPhy(a.node)->paths));
    lockDataXBarFlowControlAgent(a.flows());
    DataXBarFlow *f = getDataXBarFlow(a.flows(), pinned);
    ASSERT_NE(nullptr, f);
    const int32_t flags = f->flags;
    const DataXBarRoute route = f->route;
    unlockDataXBarFlowControlAgent(a.flows());
    EXPECT_TRUE(flags & DATAXBAR_FLOW_POLICY_ROUTE);
    EXPECT_EQ(kB, route.destination);
    EXPECT_EQ(kB, route.via);
    EXPECT_EQ(1, route.hops);
    EXPECT_EQ(COMM_PATH_TYPE_TCP, route.pathType);
    EXPECT_EQ(1, hasDataXBarNeighborPath(a.routing(), kB, route.path));
}

TEST_F(TwoNodes, NewConnectionOnlyOverTcp) {
    ASSERT_GE(open(kB), 0);
    // A UDP path to B with a direct route of type 5.
    const int slot = setupUDPClient(getDataXBarPhy(a.node), &kLoopback, freePort(SOCK_DGRAM));
    ASSERT_GE(slot, 9);
    ASSERT_EQ(2, addDataXBarNeighbor(a.routing(), kB, 4, slot));
    DataXBarRoute r;
    ASSERT_EQ(0, verifyDataXBarRoute(a.routing(), kB, COMM_PATH_TYPE_UDP, &r));
    const int before = a.flowCount();
    DataXBarFlowOptions o;
    memset(&o, 0, sizeof o);
    o.pathType = COMM_PATH_TYPE_UDP;
    o.flags = DATAXBAR_FLOW_FLAG_NEW_CONN;
    o.service = kService;
    int32_t dest = kB;
    EXPECT_EQ(-1, openDataXBarFlow(a.node, &dest, &o));
    EXPECT_EQ(before, a.flowCount());
    EXPECT_TRUE(a.hasAgent(kB)) << "the agent of a neighbour with routes stays";
}

TEST_F(TwoNodes, OpenToUnknownNodeLeavesNoFlow) {
    const int before = a.flowCount();
    EXPECT_EQ(-1, open(0x00770000));
    EXPECT_EQ(-1, open(-5));
    DataXBarFlowOptions o;
    memset(&o, 0, sizeof o);
    o.pathType = 9;
    o.service = -1;
    int32_t dest = kB;
    EXPECT_EQ(-1, openDataXBarFlow(a.node, &dest, &o));
    EXPECT_EQ(-1, openDataXBarFlow(a.node, &dest, nullptr));
    EXPECT_EQ(before, a.flowCount());
}

TEST_F(TwoNodes, RefusedServiceFailsTheOpen) {
    const int before = a.flowCount();
    // B offers no service 6: it sends no confirm, the opener gives up.
    EXPECT_EQ(-1, open(kB, 6));
    EXPECT_EQ(before, a.flowCount());
}

int threadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Stopping a node while messages stream into it: its path threads end
// before the agents' tunnels go, and nothing it started is left running.
TEST(NodeStop, WhileTrafficFlowsLeavesNoThread) {
    // A sanitizer's own helper thread starts with the first thread made.
    std::thread([] {}).join();
    const int baseline = threadCount();
    {
        FlowService service;
        Uplink upA;
        TestNode a, b;
        ASSERT_TRUE(a.make(kA, freePort()));
        ASSERT_TRUE(b.make(kB, freePort()));
        ASSERT_TRUE(service.install(b.node));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_EQ(0, teach(a, b));
        ASSERT_EQ(0, teach(b, a));
        DataXBarFlowOptions o;
        memset(&o, 0, sizeof o);
        o.pathType = -1;
        o.service = kService;
        int32_t dest = kB;
        const int32_t flow = openDataXBarFlow(a.node, &dest, &o);
        ASSERT_GE(flow, 0);
        ASSERT_TRUE(waitFor([&] { return service.flow >= 0; }, 2000));
        ASSERT_EQ(0, upA.bind(a.node, flow));
        std::atomic<bool> go{true};
        std::atomic<int> sent{0};
        std::thread blaster([&] {
            const auto m = randomBytes(3000, 4);
            while (go) {
                if (sendBytes(a.node, flow, 1, m) > 0) ++sent;
                std::this_thread::yield();
            }
        });
        std::thread answerer([&] {
            const auto m = randomBytes(500, 5);
            while (go) {
                sendBytes(b.node, service.flow, 1, m);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        EXPECT_TRUE(waitFor([&] { return sent > 200; }, 5000));
        EXPECT_EQ(0, stopZENTDataXBar(b.node));
        go = false;
        answerer.join();
        blaster.join();
        EXPECT_EQ(0, stopZENTDataXBar(a.node));
        EXPECT_EQ(0, stopZENTDataXBar(a.node)) << "a second stop is harmless";
        b.finish();
        a.finish();
    }
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseline; }, 2000))
        << threadCount() << " threads, " << baseline << " before";
}

/* ---- Send and receive without a peer ------------------------------------ */

class OneNode : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(n.make(kA, 0));
        flow = addDataXBarFlow(n.flows(), kB, -1, -1);
        ASSERT_GE(flow, 0);
        ASSERT_EQ(0, up.bind(n.node, flow));
    }
    void put(std::vector<uint8_t> m) {
        CommPathTxRxArg a = {nullptr, m.data(), static_cast<int32_t>(m.size())};
        ASSERT_EQ(static_cast<int>(m.size()), commDataTunnelRecvFunc(&up.tunnel, 0, &a));
    }
    std::vector<uint8_t> prefixed(int32_t f, int32_t word, int32_t flag, size_t payload,
                                  uint32_t ip = 0, uint16_t port = 0) {
        std::vector<uint8_t> m(16);
        int32_t w[4] = {f, word, flag, 1};
        memcpy(m.data(), w, 16);
        if (flag == 1) {
            m.resize(22);
            memcpy(m.data() + 16, &ip, 4);
            memcpy(m.data() + 20, &port, 2);
        }
        for (size_t i = 0; i < payload; ++i) m.push_back(static_cast<uint8_t>(i * 7));
        return m;
    }
    Uplink up;
    TestNode n;
    int32_t flow = -1;
};

TEST_F(OneNode, SendSizeLimits) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    // With the phy header (the default): 32 + payload must fit 10218.
    EXPECT_GT(sendBytes(n.node, flow, 1, randomBytes(10186, 1)), 0);
    EXPECT_EQ(-1, sendBytes(n.node, flow, 1, randomBytes(10187, 1)));
    // Bare messages: prefix (and address) + payload must fit 10218.
    uint8_t off = 0;
    ASSERT_EQ(0, setDataXBarFlowPolicy(n.flows(), flow, DATAXBAR_FLOW_POLICY_HEADER, &off));
    EXPECT_GT(sendBytes(n.node, flow, 1, randomBytes(10202, 2)), 0);
    EXPECT_EQ(-1, sendBytes(n.node, flow, 1, randomBytes(10203, 2)));
    EXPECT_EQ(-1, sendBytes(n.node, flow, 1, randomBytes(10197, 2), &to));
    EXPECT_GT(sendBytes(n.node, flow, 1, randomBytes(10196, 2), &to), 0);
    EXPECT_EQ(-1, sendBytes(n.node, flow, 1, {}));
    CommPathTxRxArg none = {nullptr, nullptr, 10};
    EXPECT_EQ(-1, sendToDataXBar(n.node, flow, 1, &none));
    EXPECT_EQ(-1, sendToDataXBar(n.node, flow, 1, nullptr));
    EXPECT_EQ(-1, sendBytes(n.node, 1000, 1, randomBytes(10, 3))) << "no such flow";
}

TEST_F(OneNode, ReceiveChecksThePrefix) {
    std::vector<uint8_t> buf(64);
    sockaddr_in from;
    CommPathTxRxArg m;
    int32_t word = 0;

    put(prefixed(flow + 1, 3, 0, 10));
    m = {nullptr, buf.data(), 64};
    EXPECT_EQ(-1, recvFromDataXBar(n.node, flow, &word, &m)) << "another flow's message";

    auto shortFlagged = prefixed(flow, 3, 1, 0);
    shortFlagged.resize(21);
    put(shortFlagged);
    m = {&from, buf.data(), 64};
    EXPECT_EQ(-1, recvFromDataXBar(n.node, flow, &word, &m)) << "flagged but shorter than 22";

    put(prefixed(flow, 9, 1, 10, 0x0A010203, 4567));
    memset(&from, 0, sizeof from);
    m = {&from, buf.data(), 64};
    ASSERT_EQ(10, recvFromDataXBar(n.node, flow, &word, &m));
    EXPECT_EQ(9, word);
    EXPECT_EQ(10, m.length);
    EXPECT_EQ(&from, m.address);
    EXPECT_EQ(AF_INET, from.sin_family);
    EXPECT_EQ(htonl(0x0A010203), from.sin_addr.s_addr);
    EXPECT_EQ(htons(4567), from.sin_port);
    EXPECT_EQ(7, buf[1]);

    put(prefixed(flow, 4, 0, 30));
    m = {&from, buf.data(), 64};
    ASSERT_EQ(30, recvFromDataXBar(n.node, flow, nullptr, &m));
    EXPECT_EQ(nullptr, m.address) << "no sender: the address is cleared";

    put(prefixed(flow, 4, 0, 65));
    put(prefixed(flow, 5, 0, 3));
    m = {nullptr, buf.data(), 64};
    EXPECT_EQ(-1, recvFromDataXBar(n.node, flow, &word, &m)) << "larger than the buffer";
    m = {nullptr, buf.data(), 64};
    EXPECT_EQ(3, recvFromDataXBar(n.node, flow, &word, &m)) << "the large one was consumed";
    EXPECT_EQ(5, word);

    m = {nullptr, buf.data(), 0};
    EXPECT_EQ(-1, recvFromDataXBar(n.node, flow, &word, &m));

    put(prefixed(flow + 7, 6, 0, 4));
    int32_t gotFlow = -1;
    m = {nullptr, buf.data(), 64};
    EXPECT_EQ(4, recvFromDataXBarAppDataTunnel(n.node, &up.tunnel, &gotFlow, &word, &m));
    EXPECT_EQ(flow + 7, gotFlow);
    EXPECT_EQ(6, word);
}

/* ---- Anycast ----------------------------------------------------------- */

TEST(AnyCastFlow, AnswersAPlainUdpClient) {
    Uplink up;
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    ASSERT_TRUE(n.start());
    const uint16_t port = freePort(SOCK_DGRAM);
    const int32_t record[4] = {0, 16, static_cast<int32_t>(kLoopback), port};
    int32_t address = -1;
    const int32_t flow = openDataXBarAnyCastFlow(n.node, &address, record);
    ASSERT_GE(flow, 0);
    EXPECT_EQ(kA | 0x8000 | 0x100, address);
    DataXBarAnyCastInfo *info = getDataXBarAnyCastIDInfo(n.node, address);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(flow, info->flow);
    EXPECT_GE(info->agentSlot, 0);
    ASSERT_EQ(0, up.bind(n.node, flow));

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in node;
    memset(&node, 0, sizeof node);
    node.sin_family = AF_INET;
    node.sin_port = htons(port);
    node.sin_addr.s_addr = htonl(kLoopback);
    std::vector<uint8_t> frame(32 + 64);
    const auto ask = randomBytes(64, 5);
    memcpy(frame.data(), ask.data(), ask.size());
    ASSERT_EQ(96, msgAttachPhyHeader(frame.data(), static_cast<int32_t>(frame.size()), 64, 0));
    ASSERT_EQ(96, sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&node),
                         sizeof node));

    sockaddr_in client;
    memset(&client, 0, sizeof client);
    std::vector<uint8_t> got;
    int32_t word = -1;
    ASSERT_TRUE(recvBytes(n.node, flow, &got, &word, 3000, &client));
    EXPECT_EQ(ask, got);
    sockaddr_in mine;
    socklen_t ml = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &ml);
    EXPECT_EQ(mine.sin_port, client.sin_port);
    EXPECT_EQ(htonl(kLoopback), client.sin_addr.s_addr);

    const auto answer = randomBytes(40, 6);
    ASSERT_GT(sendBytes(n.node, flow, 7, answer, &client), 0);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000)) << "no answer";
    uint8_t reply[512];
    const ssize_t r = recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(32 + 40, r);
    uint32_t words[4];
    memcpy(words, reply, 16);
    EXPECT_EQ(72u, ntohl(words[0]));
    EXPECT_EQ(32u, ntohl(words[1]));
    EXPECT_EQ(0u, ntohl(words[2]));
    EXPECT_EQ(7u, ntohl(words[3]));
    EXPECT_EQ(0, memcmp(reply + 32, answer.data(), answer.size()));
    close(fd);

    // Closing only stops keeping it alive; the number stays taken.
    EXPECT_EQ(0, closeDataXBarAnyCastFlow(n.node, flow));
    uint8_t keep = 1;
    ASSERT_EQ(0, getDataXBarFlowPolicy(n.flows(), flow, DATAXBAR_FLOW_POLICY_KEEP, &keep, 1));
    EXPECT_EQ(0, keep);
    EXPECT_NE(nullptr, getDataXBarAnyCastIDInfo(n.node, address));
}

// The agent of an address goes while datagrams still pour into its path:
// the path is unlinked first, so nothing is put into a destroyed tunnel
// (ASan run).
TEST(AnyCastFlow, AgentRemovedWhileDatagramsArrive) {
    Uplink up;
    TestNode n;
    ASSERT_TRUE(n.make(kA, 0));
    ASSERT_TRUE(n.start());
    const uint16_t port = freePort(SOCK_DGRAM);
    const int32_t record[4] = {0, 16, static_cast<int32_t>(kLoopback), port};
    int32_t address = -1;
    const int32_t flow = openDataXBarAnyCastFlow(n.node, &address, record);
    ASSERT_GE(flow, 0);
    ASSERT_EQ(0, up.bind(n.node, flow));
    std::atomic<bool> go{true};
    std::thread flood([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(kLoopback);
        std::vector<uint8_t> frame(32 + 200);
        ASSERT_EQ(232, msgAttachPhyHeader(frame.data(), 232, 200, 0));
        while (go) sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
    });
    std::vector<uint8_t> got;
    int32_t word;
    EXPECT_TRUE(recvBytes(n.node, flow, &got, &word, 3000));
    EXPECT_EQ(0, delDataXBarNeighbor(n.routing(), address));
    EXPECT_EQ(0, delDataXBarTxRxAgent(n.node, kA, address));
    EXPECT_FALSE(n.hasAgent(address));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the flood go on
    go = false;
    flood.join();
}

}  // namespace
