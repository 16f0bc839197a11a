// kora-test-labels: threaded
// NC daemon: plain TCP clients speaking the phy framing get a sub address
// and a flow each; their frames reach the node and the node's answers
// reach them, several at once; a client cannot address another's flow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTNCDaemon.h"
#include "node_test_kit.h"

namespace {

using node_kit::freePort;
using node_kit::kLoopback;
using node_kit::waitFor;
const int32_t kNodeId = 0x00070000;
const uint32_t kNoRoute = 0xFFFFFFFFu;

int connectTo(uint16_t port)
{
    return node_kit::connectLoopback(port, 5);
}

bool sendAll(int fd, const std::string &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

bool recvExactly(int fd, std::string *out, size_t n)
{
    out->clear();
    char buf[4096];
    while (out->size() < n) {
        size_t want = std::min(sizeof buf, n - out->size());
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

uint32_t word(const std::string &frame, int index)
{
    uint32_t w;
    memcpy(&w, frame.data() + 4 * index, 4);
    return ntohl(w);
}

// A class-0 frame with a 32-byte header, as a client builds it.
std::string dataFrame(const std::string &payload, uint32_t r0 = kNoRoute, uint32_t r1 = kNoRoute,
                      uint32_t r2 = kNoRoute, uint32_t r3 = kNoRoute)
{
    uint32_t h[8] = {static_cast<uint32_t>(32 + payload.size()), 32, PHY_CLASS_DATA, 0, r0, r1, r2, r3};
    std::string f(32, '\0');
    for (int i = 0; i < 8; ++i) {
        uint32_t w = htonl(h[i]);
        memcpy(&f[4 * i], &w, 4);
    }
    return f + payload;
}

// One frame as the node sends it.
bool readFrame(int fd, std::string *frame)
{
    std::string head;
    if (!recvExactly(fd, &head, 8))
        return false;
    uint32_t total = word(head, 0);
    if (total < 16 || total > PHY_MAX_RX_FRAME)
        return false;
    std::string rest;
    if (!recvExactly(fd, &rest, total - 8))
        return false;
    *frame = head + rest;
    return true;
}

// The next data frame; the flow's alive acknowledges (flow control) that
// the node sends every 5 s in between are passed over.
bool readDataFrame(int fd, std::string *frame)
{
    for (;;) {
        if (!readFrame(fd, frame))
            return false;
        if (frame->size() >= 12 && word(*frame, 2) == PHY_CLASS_DATA)
            return true;
    }
}

struct Client {
    int fd = -1;
    int32_t address = -1;
    int32_t flow = -1;
    CommunicationDataTunnel *uplink = nullptr;
};

class NCDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_ = createZENTDataXBar();
        ASSERT_NE(node_, nullptr);
        ZENTDataXBarConfig c;
        memset(&c, 0, sizeof c);
        c.id = kNodeId;
        c.type = 4;
        snprintf(c.name, sizeof c.name, "nc node");
        c.mcastBaseIP = 0xEFFF4E00;
        c.portBase = 47900;
        c.interfaceIP = kLoopback;
        ASSERT_EQ(initZENTDataXBar(node_, &c), 0);
        port_ = freePort();
        ASSERT_EQ(setDataXBarNCDaemon(node_, &kLoopback, port_), NC_DAEMON_NUMBER);
        ASSERT_EQ(startZENTDataXBar(node_), 0);
        ASSERT_TRUE(waitFor([this] {
            int fd = connectTo(port_);
            if (fd >= 0) {
                probe_.push_back(fd);
            }
            return fd >= 0;
        }, 5000)) << "NC daemon does not accept";
        // The probe connection took a sub address too; note it as known.
        ASSERT_TRUE(waitFor([this] { return newClientRecord(nullptr); }, 5000));
    }

    void TearDown() override
    {
        for (Client &c : clients_) {
            if (c.fd >= 0)
                close(c.fd);
        }
        for (int fd : probe_)
            close(fd);
        if (node_ != nullptr) {
            stopZENTDataXBar(node_);
            destroyZENTDataXBar(node_);
            discardZENTDataXBar(node_);
        }
        for (Client &c : clients_) {
            if (c.uplink != nullptr) {
                destroyCommunicationDataTunnel(c.uplink);
                free(c.uplink);
            }
        }
    }

    // A sub address with an NC flow that was not seen before.
    bool newClientRecord(DataXBarIDInfo *out)
    {
        for (int32_t i = 1; i < 256; ++i) {
            DataXBarIDInfo r;
            if (copyDataXBarLocalIDInfo(node_, kNodeId | i, &r) != 0 || r.flow < 0 || (r.flag & 0xFF) != 1)
                continue;
            if (known_.count(r.address))
                continue;
            known_.insert(r.address);
            if (out != nullptr)
                *out = r;
            return true;
        }
        return false;
    }

    // Connects a client, finds its flow and binds a tunnel as its uplink.
    Client &connectClient()
    {
        clients_.emplace_back();
        Client &c = clients_.back();
        c.fd = connectTo(port_);
        EXPECT_GE(c.fd, 0);
        DataXBarIDInfo r;
        EXPECT_TRUE(waitFor([&] { return newClientRecord(&r); }, 5000));
        c.address = r.address;
        c.flow = r.flow;
        CommunicationDataTunnelParams tp;
        memset(&tp, 0, sizeof tp);
        tp.mode = COMM_TUNNEL_MODE_DIR0;
        tp.blocking = COMM_TUNNEL_TIMED;
        tp.timeoutUs = 100000;
        c.uplink = createCommunicationDataTunnel(&tp);
        DataXBarFlowUplink up = {-1, c.uplink};
        EXPECT_EQ(linkDataXBarFlowTerminal(node_, c.flow, &up), 0);
        return c;
    }

    // The raw flow request a plain client sends; the node confirms it and
    // the flow becomes ready.
    void negotiate(Client &c)
    {
        char buf[64];
        CommPathTxRxArg arg = {nullptr, buf, sizeof buf};
        ASSERT_EQ(msgGenerateRawFlowRequest(&arg, &c.flow), RAW_FLOW_MESSAGE_LENGTH);
        ASSERT_TRUE(sendAll(c.fd, std::string(buf, RAW_FLOW_MESSAGE_LENGTH)));
        std::string confirm;
        ASSERT_TRUE(readFrame(c.fd, &confirm));
        EXPECT_EQ(word(confirm, 2), (uint32_t)PHY_CLASS_FLOW_CONTROL);
        EXPECT_TRUE(waitFor([&] { return isDataXBarFlowReady(&node_->flowControl, c.flow) == 1; }, 3000));
    }

    // The next message on the client's uplink within timeoutMs: its
    // payload, or "" when none came.
    std::string takeFromUplink(Client &c, int timeoutMs, int32_t *flow = nullptr)
    {
        std::string got;
        waitFor([&] {
            char buf[DATAXBAR_FLOW_BUFFER_BYTES];
            CommPathTxRxArg m = {nullptr, buf, sizeof buf};
            int32_t f = -1;
            int n = recvFromDataXBarAppDataTunnel(node_, c.uplink, &f, nullptr, &m);
            if (n > 0) {
                got.assign(buf, static_cast<size_t>(n));
                if (flow != nullptr)
                    *flow = f;
                return true;
            }
            return false;
        }, timeoutMs);
        return got;
    }

    ZENTDataXBar *node_ = nullptr;
    uint16_t port_ = 0;
    std::vector<int> probe_;
    std::set<int32_t> known_;
    std::vector<Client> clients_;
};

TEST_F(NCDaemonTest, EachClientGetsItsSubAddressWithRecordFlagAndPolicy)
{
    clients_.reserve(4);
    std::set<int32_t> addresses, flows;
    for (int i = 0; i < 4; ++i) {
        Client &c = connectClient();
        DataXBarIDInfo r;
        ASSERT_EQ(copyDataXBarLocalIDInfo(node_, c.address, &r), 0);
        EXPECT_EQ(r.flag & 0xFF, 1);
        EXPECT_EQ(r.address & 0xFFFFFF00, kNodeId);
        EXPECT_EQ(r.id, r.address & 0xFF);
        EXPECT_GE(r.agentSlot, 0);
        uint8_t v = 0;
        ASSERT_EQ(getDataXBarFlowPolicy(&node_->flowControl, c.flow, DATAXBAR_FLOW_POLICY_IDENTIFY, &v, 1), 0);
        EXPECT_EQ(v, DATAXBAR_FLOW_POLICY_IDENTIFY);
        ASSERT_EQ(getDataXBarFlowPolicy(&node_->flowControl, c.flow, DATAXBAR_FLOW_POLICY_HEADER, &v, 1), 0);
        EXPECT_EQ(v, DATAXBAR_FLOW_POLICY_HEADER) << "NC messages carry the phy header";
        EXPECT_EQ(getDataXBarFlowRemoteXBarID(&node_->flowControl, c.flow), c.address);
        addresses.insert(c.address);
        flows.insert(c.flow);
    }
    EXPECT_EQ(addresses.size(), 4u);
    EXPECT_EQ(flows.size(), 4u);
}

TEST_F(NCDaemonTest, SeveralClientsAtOnceAreDeliveredAndAnswered)
{
    const int kClients = 5;
    clients_.reserve(kClients);
    for (int i = 0; i < kClients; ++i)
        connectClient();
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([this, i, &failures] {
            Client &c = clients_[i];
            negotiate(c);
            for (int round = 0; round < 3; ++round) {
                std::string hello = "client " + std::to_string(i) + " round " + std::to_string(round);
                if (!sendAll(c.fd, dataFrame(hello))) {
                    failures[i] = "send failed";
                    return;
                }
                int32_t flow = -1;
                std::string got = takeFromUplink(c, 3000, &flow);
                if (got != hello || flow != c.flow) {
                    failures[i] = "delivered '" + got + "' on flow " + std::to_string(flow);
                    return;
                }
                std::string answer = "answer " + std::to_string(i) + "/" + std::to_string(round);
                CommPathTxRxArg m = {nullptr, &answer[0], (int32_t)answer.size()};
                if (sendToDataXBar(node_, c.flow, 5, &m) <= 0) {
                    failures[i] = "answer not sent";
                    return;
                }
                std::string frame;
                if (!readDataFrame(c.fd, &frame)) {
                    failures[i] = "no answer frame";
                    return;
                }
                if (word(frame, 2) != PHY_CLASS_DATA || word(frame, 1) != 32 ||
                    frame.substr(32) != answer || word(frame, 4) != (uint32_t)kNodeId ||
                    word(frame, 5) != (uint32_t)c.address || word(frame, 6) != (uint32_t)c.flow) {
                    failures[i] = "answer frame wrong";
                    return;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(failures[i], "") << "client " << i;
}

TEST_F(NCDaemonTest, SpoofedRoutingWordsDoNotReachAnotherClientsFlow)
{
    clients_.reserve(2);
    Client &a = connectClient();
    Client &b = connectClient();
    negotiate(a);
    negotiate(b);
    struct Case {
        const char *what;
        uint32_t r0, r1, r2, r3;
    } cases[] = {
        {"B's sub address as sender, B's flow", (uint32_t)b.address, (uint32_t)kNodeId, 1, (uint32_t)b.flow},
        {"another node as sender, B's flow", 0x00090000u, (uint32_t)kNodeId, 7, (uint32_t)b.flow},
        {"own address, B's flow", (uint32_t)a.address, (uint32_t)kNodeId, (uint32_t)a.flow, (uint32_t)b.flow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string spoof = std::string("spoof: ") + c.what;
        ASSERT_TRUE(sendAll(a.fd, dataFrame(spoof, c.r0, c.r1, c.r2, c.r3)));
        // The frame stays A's: it lands on A's own flow, never on B's.
        int32_t flow = -1;
        EXPECT_EQ(takeFromUplink(a, 3000, &flow), spoof);
        EXPECT_EQ(flow, a.flow);
        EXPECT_EQ(takeFromUplink(b, 300), "");
    }
    // B is still served.
    ASSERT_TRUE(sendAll(b.fd, dataFrame("b still works")));
    EXPECT_EQ(takeFromUplink(b, 3000), "b still works");
}

TEST_F(NCDaemonTest, ClosingTheFlowForgetsItInTheRecord)
{
    Client &c = connectClient();
    EXPECT_EQ(closeDataXBarNCFlow(node_, c.flow), 0);
    DataXBarIDInfo r;
    if (copyDataXBarLocalIDInfo(node_, c.address, &r) == 0) {
        EXPECT_EQ(r.flow, -1);
    }
    EXPECT_EQ(closeDataXBarNCFlow(node_, -1), -1);
    EXPECT_EQ(closeDataXBarNCFlow(nullptr, c.flow), -1);
}

} // namespace
