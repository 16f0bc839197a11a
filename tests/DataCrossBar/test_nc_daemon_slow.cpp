// kora-test-labels: threaded slow
// kora-test-timeout: 150
// NC daemon over time: a client that left ages out without harming the
// client that came after it, whose flow lives on its own traffic and alive
// acknowledges past every ageing limit.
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

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTNCDaemon.h"
#include "node_test_kit.h"

namespace {

using node_kit::freePort;
using node_kit::kLoopback;
using node_kit::waitFor;
const int32_t kNodeId = 0x00080000;
const uint32_t kNoRoute = 0xFFFFFFFFu;

int connectTo(uint16_t port)
{
    return node_kit::connectLoopback(port, 5);
}

uint32_t word(const std::string &frame, int index)
{
    uint32_t w;
    memcpy(&w, frame.data() + 4 * index, 4);
    return ntohl(w);
}

bool recvExactly(int fd, std::string *out, size_t n)
{
    out->clear();
    char buf[4096];
    while (out->size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool readFrame(int fd, std::string *frame)
{
    std::string head, rest;
    if (!recvExactly(fd, &head, 8))
        return false;
    uint32_t total = word(head, 0);
    if (total < 16 || total > PHY_MAX_RX_FRAME || !recvExactly(fd, &rest, total - 8))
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

std::string dataFrame(const std::string &payload)
{
    uint32_t h[8] = {static_cast<uint32_t>(32 + payload.size()), 32, PHY_CLASS_DATA, 0,
                     kNoRoute, kNoRoute, kNoRoute, kNoRoute};
    std::string f(32, '\0');
    for (int i = 0; i < 8; ++i) {
        uint32_t w = htonl(h[i]);
        memcpy(&f[4 * i], &w, 4);
    }
    return f + payload;
}

// The newest sub address with an NC flow not in known.
bool newRecord(ZENTDataXBar *node, std::set<int32_t> *known, DataXBarIDInfo *out)
{
    for (int32_t i = 1; i < 256; ++i) {
        DataXBarIDInfo r;
        if (copyDataXBarLocalIDInfo(node, kNodeId | i, &r) != 0 || r.flow < 0 || (r.flag & 0xFF) != 1 ||
            known->count(r.address))
            continue;
        known->insert(r.address);
        *out = r;
        return true;
    }
    return false;
}

TEST(NCDaemonSlow, ALeftClientAgesOutWhileTheNextOneIsServed)
{
    ZENTDataXBar *node = createZENTDataXBar();
    ASSERT_NE(node, nullptr);
    ZENTDataXBarConfig c;
    memset(&c, 0, sizeof c);
    c.id = kNodeId;
    c.type = 4;
    snprintf(c.name, sizeof c.name, "nc slow node");
    c.interfaceIP = kLoopback;
    ASSERT_EQ(initZENTDataXBar(node, &c), 0);
    const uint16_t port = freePort();
    ASSERT_EQ(setDataXBarNCDaemon(node, &kLoopback, port), NC_DAEMON_NUMBER);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    std::set<int32_t> known;

    // A comes and goes; its path slot is reaped and freed.
    int a = -1;
    ASSERT_TRUE(waitFor([&] { return (a = connectTo(port)) >= 0; }, 5000));
    DataXBarIDInfo ra;
    ASSERT_TRUE(waitFor([&] { return newRecord(node, &known, &ra); }, 5000));
    int32_t slotA = -1;
    for (int32_t s = ZENT_PHY_FIRST_CONNECTION_SLOT; s < ZENT_PHY_MAX_PATHS; ++s) {
        if (hasCommunicationPath(&node->phy, s) == 1)
            slotA = s;
    }
    ASSERT_GE(slotA, 0);
    close(a);
    // As soon as the phy has reaped A's path, B comes, while A's sub
    // address, neighbour and flow are still there to age out.
    ASSERT_TRUE(waitFor([&] { return hasCommunicationPath(&node->phy, slotA) == 0; }, 5000));
    int b = connectTo(port);
    ASSERT_GE(b, 0);
    DataXBarIDInfo rb;
    ASSERT_TRUE(waitFor([&] { return newRecord(node, &known, &rb); }, 5000));
    CommunicationDataTunnelParams tp;
    memset(&tp, 0, sizeof tp);
    tp.mode = COMM_TUNNEL_MODE_DIR0;
    tp.blocking = COMM_TUNNEL_TIMED;
    tp.timeoutUs = 100000;
    CommunicationDataTunnel *uplink = createCommunicationDataTunnel(&tp);
    ASSERT_NE(uplink, nullptr);
    DataXBarFlowUplink up = {-1, uplink};
    ASSERT_EQ(linkDataXBarFlowTerminal(node, rb.flow, &up), 0);
    char req[64];
    CommPathTxRxArg arg = {nullptr, req, sizeof req};
    ASSERT_EQ(msgGenerateRawFlowRequest(&arg, &rb.flow), RAW_FLOW_MESSAGE_LENGTH);
    ASSERT_EQ(send(b, req, RAW_FLOW_MESSAGE_LENGTH, MSG_NOSIGNAL), RAW_FLOW_MESSAGE_LENGTH);
    std::string frame;
    ASSERT_TRUE(readFrame(b, &frame));

    // Past the time A's sub address lives without traffic (24 s), B still
    // talks both ways every few seconds.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string hello = "b round " + std::to_string(round);
        ASSERT_EQ(send(b, dataFrame(hello).data(), 32 + hello.size(), MSG_NOSIGNAL),
                  (ssize_t)(32 + hello.size()));
        std::string got;
        EXPECT_TRUE(waitFor([&] {
            char buf[DATAXBAR_FLOW_BUFFER_BYTES];
            CommPathTxRxArg m = {nullptr, buf, sizeof buf};
            int n = recvFromDataXBarAppDataTunnel(node, uplink, nullptr, nullptr, &m);
            if (n > 0)
                got.assign(buf, static_cast<size_t>(n));
            return n > 0;
        }, 3000));
        EXPECT_EQ(got, hello);
        std::string answer = "answer " + std::to_string(round);
        CommPathTxRxArg m = {nullptr, &answer[0], (int32_t)answer.size()};
        EXPECT_GT(sendToDataXBar(node, rb.flow, 5, &m), 0);
        ASSERT_TRUE(readDataFrame(b, &frame)) << "B's connection was closed";
        EXPECT_EQ(frame.substr(32), answer);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    // A's flow, never negotiated, is gone by now.
    EXPECT_NE(getDataXBarFlowRemoteXBarID(&node->flowControl, ra.flow), ra.address);
    close(b);
    stopZENTDataXBar(node);
    destroyZENTDataXBar(node);
    discardZENTDataXBar(node);
    destroyCommunicationDataTunnel(uplink);
    free(uplink);
}

} // namespace
