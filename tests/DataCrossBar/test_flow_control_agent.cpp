// Flow control agent on its own: flow header and prefix both ways, the
// control actions and their identification, alive acknowledges, the
// negotiation step and ageing driven pass by pass. Routing and delivery go
// through the agent's replacement hooks, which record what would leave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <vector>

#include "DataCrossBar/DataXBarFlowControlAgent.h"

namespace {

constexpr int32_t kOwn = 1 << 16;
constexpr int32_t kPeer = 2 << 16;
constexpr int32_t kOther = 3 << 16;
constexpr int32_t kPath = 12;

int32_t word(const std::vector<unsigned char> &m, size_t at) {
    int32_t v;
    std::memcpy(&v, m.data() + at, 4);
    return v;
}

struct Wire {
    std::set<int32_t> reachable = {kPeer, kOther};
    std::vector<std::vector<unsigned char>> sent;
    int result = 1; // > 0 sent, 0 no agent, -1 failure
};

int routeHook(void *context, int32_t destination, DataXBarRoute *route) {
    auto *wire = static_cast<Wire *>(context);
    if (!wire->reachable.count(destination)) return -1;
    *route = {destination, destination, kPath, 1, 8, 4};
    return 0;
}

int transmitHook(void *context, const DataXBarRoute *, CommPathTxRxArg *message) {
    auto *wire = static_cast<Wire *>(context);
    auto *b = static_cast<unsigned char *>(message->buffer);
    if (wire->result > 0) wire->sent.emplace_back(b, b + message->length);
    return wire->result > 0 ? message->length : wire->result;
}

class FlowAgent : public ::testing::Test {
protected:
    void SetUp() override {
        DataXBarFlowControlAgentConfig config = {kOwn, 0, 0, 0, 0, nullptr};
        ASSERT_EQ(initDataXBarFlowControlAgent(&agent, &config), 0);
        agent.route = routeHook;
        agent.transmit = transmitHook;
        agent.deliveryContext = &wire;
    }
    void TearDown() override { EXPECT_EQ(destroyDataXBarFlowControlAgent(&agent), 0); }

    // A control message as the TxRx agent hands it over (header form).
    std::vector<unsigned char> control(int32_t from, int32_t to, int32_t word0,
                                       std::vector<int32_t> payload) {
        DataXBarFlowHeader h;
        std::memset(&h, 0, sizeof h);
        h.messageClass = DATAXBAR_FLOW_CLASS_CONTROL;
        h.path = kPath;
        h.headerFlag = 1;
        h.localId = from;
        h.remoteId = to;
        h.flowId = payload.size() > 2 ? payload[2] : -1;
        h.remoteFlowId = word0;
        h.userWord = 2;
        std::vector<unsigned char> m(sizeof h + payload.size() * 4);
        std::memcpy(m.data(), &h, sizeof h);
        std::memcpy(m.data() + sizeof h, payload.data(), payload.size() * 4);
        return m;
    }
    int deliver(std::vector<unsigned char> m) {
        return processFlowControlCtrlMessage(&agent, m.data(), static_cast<int32_t>(m.size()));
    }
    // A flow towards peer whose negotiation is over (no record left).
    int32_t settledFlow(int32_t peer, int32_t remoteFlow) {
        int32_t id = addDataXBarFlow(&agent, peer, 10, 20);
        EXPECT_GE(id, 0);
        setDataXBarFlowDestination(&agent, id, remoteFlow, 30);
        EXPECT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_ACCEPTED), 0);
        EXPECT_EQ(processDataXBarFlowNegotiation(&agent), 0);
        EXPECT_EQ(getDataXBarFlowState(&agent, id), -1);
        return id;
    }
    int32_t life(int32_t id) {
        lockDataXBarFlowControlAgent(&agent);
        DataXBarFlow *f = getDataXBarFlow(&agent, id);
        int32_t l = f ? f->life : -100;
        unlockDataXBarFlowControlAgent(&agent);
        return l;
    }
    void setLife(int32_t id, int32_t l) {
        lockDataXBarFlowControlAgent(&agent);
        getDataXBarFlow(&agent, id)->life = l;
        unlockDataXBarFlowControlAgent(&agent);
    }
    void ageRecord(int32_t flowId, int32_t usec) {
        int32_t rid = locateDataXBarNegotiatingFlow(&agent, flowId, nullptr);
        ASSERT_GE(rid, 0);
        auto *r = static_cast<DataXBarNegotiatingFlow *>(getZENTResource(&agent.negotiating, rid));
        lockZENTMutex(&agent.negotiatingLock);
        r->stateTime.tv_sec -= usec / 1000000 + 1;
        unlockZENTMutex(&agent.negotiatingLock);
    }

    DataXBarFlowControlAgent agent;
    Wire wire;
};

// ---- Message forms ------------------------------------------------------------

TEST_F(FlowAgent, PrefixBecomesHeaderAndBackWithAndWithoutDestination) {
    int32_t id = addDataXBarFlow(&agent, kPeer, 10, 20);
    ASSERT_GE(id, 0);
    setDataXBarFlowDestination(&agent, id, 77, 30);
    const char payload[] = "flow payload";
    for (bool withAddress : {false, true}) {
        SCOPED_TRACE(withAddress);
        std::vector<unsigned char> in(16 + sizeof payload);
        int32_t prefix[4] = {id, 9, 0, DATAXBAR_FLOW_CLASS_DATA};
        std::memcpy(in.data(), prefix, 16);
        std::memcpy(in.data() + 16, payload, sizeof payload);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x0A000102);
        addr.sin_port = htons(4321);
        CommPathTxRxArg msg = {withAddress ? &addr : nullptr, in.data(),
                               static_cast<int32_t>(in.size())};
        const int32_t grown = withAddress ? 26 : 20;
        ASSERT_EQ(sendToDataXBarFlowControlAgent(&agent, 1, &msg),
                  static_cast<int>(in.size()) + grown);

        std::vector<unsigned char> out(DATAXBAR_FC_BUFFER_SIZE);
        CommPathTxRxArg take = {nullptr, out.data(), DATAXBAR_FC_MAX_MESSAGE};
        int n = recvFromDataXBarFlowControlAgent(&agent, 1, &take);
        ASSERT_EQ(n, static_cast<int>(in.size()) + grown);
        out.resize(n);
        EXPECT_EQ(word(out, 0), DATAXBAR_FLOW_CLASS_DATA);
        EXPECT_EQ(word(out, 4), -1);
        EXPECT_EQ(out[8], 1);
        EXPECT_EQ(word(out, 12), kOwn);
        EXPECT_EQ(word(out, 16), kPeer);
        EXPECT_EQ(word(out, 20), id);
        EXPECT_EQ(word(out, 24), 77);
        EXPECT_EQ(word(out, 28), 9);
        EXPECT_EQ(out[32], withAddress ? 1 : 0);
        size_t at = 36;
        if (withAddress) {
            uint16_t port;
            std::memcpy(&port, out.data() + 40, 2);
            EXPECT_EQ(static_cast<uint32_t>(word(out, 36)), 0x0A000102u); // host order
            EXPECT_EQ(port, 4321);
            at = 42;
        }
        EXPECT_EQ(std::memcmp(out.data() + at, payload, sizeof payload), 0);

        // The way back, as the agent hands a received message to a user.
        int back = translateDataXBarFlowHeaderToPrefix(out.data(), n);
        ASSERT_EQ(back, n - 20);
        EXPECT_EQ(word(out, 0), 77);
        EXPECT_EQ(word(out, 4), 9);
        EXPECT_EQ(word(out, 8) & 0xFF, withAddress ? 1 : 0);
        EXPECT_EQ(word(out, 12), DATAXBAR_FLOW_CLASS_DATA);
        at = 16;
        if (withAddress) {
            EXPECT_EQ(static_cast<uint32_t>(word(out, 16)), 0x0A000102u);
            uint16_t port;
            std::memcpy(&port, out.data() + 20, 2);
            EXPECT_EQ(port, 4321);
            at = 22;
        }
        EXPECT_EQ(std::memcmp(out.data() + at, payload, sizeof payload), 0);
    }
}

TEST_F(FlowAgent, ShortOrUnknownMessagesAreRefused) {
    unsigned char b[64] = {};
    EXPECT_EQ(translateDataXBarFlowHeaderToPrefix(b, 35), -1);
    b[32] = 1; // destination flagged, but the address is cut off
    EXPECT_EQ(translateDataXBarFlowHeaderToPrefix(b, 40), -1);
    EXPECT_EQ(translateDataXBarFlowHeaderToPrefix(b, 42), 22);

    int32_t prefix[4] = {999, 2, 0, 1}; // no such flow
    CommPathTxRxArg msg = {nullptr, prefix, 16};
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 1, &msg), -1);
    CommPathTxRxArg tiny = {nullptr, prefix, 15};
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 0, &tiny), -1);
    EXPECT_EQ(processFlowControlCtrlMessage(&agent, b, 30), -1);
}

TEST_F(FlowAgent, OversizedPrefixMessageIsRefusedNotTruncated) {
    int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
    std::vector<unsigned char> in(DATAXBAR_FC_MAX_MESSAGE - 20 + 1, 0xAB);
    std::memcpy(in.data(), &id, 4);
    CommPathTxRxArg msg = {nullptr, in.data(), static_cast<int32_t>(in.size())};
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 1, &msg), -1);
    msg.length -= 1;
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 1, &msg), DATAXBAR_FC_MAX_MESSAGE);
}

// ---- Direction 0 -------------------------------------------------------------------

TEST_F(FlowAgent, DataReachesTheUplinkOnlyOnceReadyAndOnlyFromTheFarEnd) {
    int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
    CommunicationDataTunnelParams p = {0, 0, 0, 0, COMM_TUNNEL_MODE_BOTH, COMM_TUNNEL_NONBLOCKING, 0};
    CommunicationDataTunnel uplink;
    ASSERT_EQ(initCommunicationDataTunnel(&uplink, &p), 0);
    DataXBarFlowUplink link = {5, &uplink};
    ASSERT_EQ(setDataXBarFlowUplink(&agent, id, &link), 0);

    auto data = [&](int32_t from) {
        auto m = control(from, kOwn, id, {0x11111111, 0x22222222});
        const int32_t cls = DATAXBAR_FLOW_CLASS_DATA;
        std::memcpy(m.data(), &cls, 4);
        return m;
    };
    auto m = data(kPeer);
    CommPathTxRxArg msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    // Not ready: queued for the agent, not delivered.
    EXPECT_GT(sendToDataXBarFlowControlAgent(&agent, 0, &msg), 0);
    EXPECT_EQ(agent.tunnel.queue0.count, 1);
    EXPECT_EQ(uplink.queue0.count, 0);

    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_ACCEPTED), 0);
    m = data(kOther); // not the flow's far end
    msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 0, &msg), -1);
    EXPECT_EQ(uplink.queue0.count, 0);

    m = data(kPeer);
    msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    setLife(id, 3);
    EXPECT_EQ(sendToDataXBarFlowControlAgent(&agent, 0, &msg), 24);
    EXPECT_EQ(life(id), DATAXBAR_FLOW_LIFE);
    unsigned char got[64];
    CommPathTxRxArg take = {nullptr, got, sizeof got};
    ASSERT_EQ(recvFromDataXBarFlowControlAgentFlow(&agent, id, 0, &take), 24);
    int32_t w[6];
    std::memcpy(w, got, sizeof w);
    EXPECT_EQ(w[0], id);
    EXPECT_EQ(w[3], DATAXBAR_FLOW_CLASS_DATA);
    EXPECT_EQ(w[4], 0x11111111);

    // Unbinding keeps the service handle.
    ASSERT_EQ(setDataXBarFlowServiceHandle(&agent, id, (2 << 24) | 5), 0);
    ASSERT_EQ(setDataXBarFlowUplink(&agent, id, nullptr), 0);
    EXPECT_EQ(getDataXBarFlowServiceHandle(&agent, id), (2 << 24) | 5);
    EXPECT_EQ(sendToDataXBarFlowControlAgentFlow(&agent, id, 0, &take), -1);
    destroyCommunicationDataTunnel(&uplink);
}

// ---- Flow request -----------------------------------------------------------------------

TEST_F(FlowAgent, RequestForUnknownFlowCreatesAReadyFlowAndConfirms) {
    ASSERT_EQ(deliver(control(kPeer, kOwn, -1, {0, kPeer, 7, 55, -1})), 0);
    ASSERT_EQ(wire.sent.size(), 1u);
    const auto &c = wire.sent[0];
    int32_t id = word(c, 20);
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, id), kPeer);
    EXPECT_EQ(getDataXBarFlowRemoteFlowID(&agent, id), 7);
    EXPECT_EQ(isDataXBarFlowReady(&agent, id), 1);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_CONFIRMED);
    // The confirm: class 0, remote flow id -1 in the header, path of the route.
    ASSERT_EQ(c.size(), 36u + 28u);
    EXPECT_EQ(word(c, 0), DATAXBAR_FLOW_CLASS_CONTROL);
    EXPECT_EQ(word(c, 4), kPath);
    EXPECT_EQ(word(c, 12), kOwn);
    EXPECT_EQ(word(c, 16), kPeer);
    EXPECT_EQ(word(c, 24), -1);
    EXPECT_EQ(word(c, 28), 2);
    std::vector<int32_t> expect = {1, kOwn, id, -1, kPeer, 7, 55};
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(word(c, 36 + 4 * i), expect[i]) << i;
    // The record goes at the next negotiation step.
    processDataXBarFlowNegotiation(&agent);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), -1);
    EXPECT_EQ(isDataXBarFlowReady(&agent, id), 1);
}

TEST_F(FlowAgent, RequestWhoseConfirmCannotLeaveIsRetriedByTheTimeStep) {
    wire.result = 0; // no TxRx agent yet
    ASSERT_EQ(deliver(control(kPeer, kOwn, -1, {0, kPeer, 7, 55, -1})), 0);
    int32_t id = 0;
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_CONFIRM);
    wire.result = 1;
    processDataXBarFlowNegotiation(&agent);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_CONFIRMED);
    EXPECT_EQ(wire.sent.size(), 1u);
}

TEST_F(FlowAgent, RefusedServiceSendsNoConfirmAndTheFlowGoesAfterFiveSeconds) {
    // No node here: every service is refused.
    ASSERT_EQ(deliver(control(kPeer, kOwn, -1, {0, kPeer, 7, 55, 5})), -1);
    EXPECT_TRUE(wire.sent.empty());
    int32_t id = 0;
    ASSERT_EQ(getDataXBarFlowRemoteXBarID(&agent, id), kPeer);
    int32_t service = 0;
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_SERVICE, &service, 4), 0);
    EXPECT_EQ(service, 5);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_CREATED);
    processDataXBarFlowNegotiation(&agent);
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, id), kPeer); // not yet
    ageRecord(id, DATAXBAR_FLOW_WAIT_US);
    processDataXBarFlowNegotiation(&agent);
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, id), -1);
    EXPECT_EQ(findDataXBarConnection(&agent, kOwn, kPeer), nullptr);
}

TEST_F(FlowAgent, RequestsThatDoNotNameTheirSenderAreIgnored) {
    struct Case {
        const char *what;
        int32_t headerFrom, headerTo;
        std::vector<int32_t> payload;
    } cases[] = {
        {"sender is not the header's", kOther, kOwn, {0, kPeer, 7, 55, -1}},
        {"addressed to another node", kPeer, kOther, {0, kPeer, 7, 55, -1}},
        {"claims to be this node", kOwn, kOwn, {0, kOwn, 7, 55, -1}},
        {"not a node id", 0x12345, kOwn, {0, 0x12345, 7, 55, -1}},
        {"negative sender flow", kPeer, kOwn, {0, kPeer, -4, 55, -1}},
        {"payload cut short", kPeer, kOwn, {0, kPeer, 7, 55}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(control(c.headerFrom, c.headerTo, -1, c.payload));
        EXPECT_TRUE(wire.sent.empty());
        EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, 0), -1);
    }
    EXPECT_EQ(deliver(control(kPeer, kOwn, -1, {9, 1, 2, 3, 4})), -1); // type out of range
}

TEST_F(FlowAgent, RequestForAnUnnegotiatedLocalFlowConfirmsIt) {
    // A plain client of a local address: its TxRx agent filled in the flow
    // (word 0) and names the client's address as sender.
    const int32_t client = kOwn | 7;
    wire.reachable.insert(client);
    int32_t id = addDataXBarFlow(&agent, client, -1, -1);
    ASSERT_GE(id, 0);
    ASSERT_EQ(deliver(control(kPeer, kOwn, id, {0, -1, -1, -1, 0})), -1); // wrong sender
    EXPECT_TRUE(wire.sent.empty());
    ASSERT_EQ(deliver(control(client, kOwn, id, {0, -1, -1, -1, 0})), 0);
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(word(wire.sent[0], 36), DATAXBAR_FLOW_CTRL_CONFIRM);
    EXPECT_EQ(word(wire.sent[0], 16), client);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_CONFIRMED);
    EXPECT_EQ(isDataXBarFlowReady(&agent, id), 1);
    // Once negotiated, another request changes nothing.
    EXPECT_EQ(deliver(control(client, kOwn, id, {0, -1, -1, -1, 0})), -1);
    EXPECT_EQ(wire.sent.size(), 1u);
}

// ---- Request confirm -------------------------------------------------------------------

TEST_F(FlowAgent, ConfirmCompletesOnlyAWaitingRequestOfTheRightNode) {
    int32_t id = addDataXBarFlow(&agent, kPeer, 10, 20);
    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_REQUEST), 0);
    struct Case {
        const char *what;
        int32_t from;
        std::vector<int32_t> payload;
    } ignored[] = {
        {"to another node", kPeer, {1, kPeer, 40, 41, kOther, id, 20}},
        {"from a node the flow does not lead to", kOther, {1, kOther, 40, 41, kOwn, id, 20}},
        {"sender is not the header's", kOther, {1, kPeer, 40, 41, kOwn, id, 20}},
        {"cut short", kPeer, {1, kPeer, 40, 41, kOwn, id}},
    };
    auto unchanged = [&](int32_t state) {
        EXPECT_EQ(getDataXBarFlowState(&agent, id), state);
        EXPECT_EQ(getDataXBarFlowRemoteFlowID(&agent, id), -1);
    };
    // State 1: the request has not gone yet.
    deliver(control(kPeer, kOwn, -1, {1, kPeer, 40, 41, kOwn, id, 20}));
    unchanged(DATAXBAR_FLOW_STATE_REQUEST);

    processDataXBarFlowNegotiation(&agent); // sends the request
    ASSERT_EQ(wire.sent.size(), 1u);
    std::vector<int32_t> request = {0, kOwn, id, 10, -1};
    for (size_t i = 0; i < request.size(); ++i) EXPECT_EQ(word(wire.sent[0], 36 + 4 * i), request[i]);
    for (const auto &c : ignored) {
        SCOPED_TRACE(c.what);
        deliver(control(c.from, kOwn, -1, c.payload));
        unchanged(DATAXBAR_FLOW_STATE_REQUESTED);
    }
    ASSERT_EQ(deliver(control(kPeer, kOwn, -1, {1, kPeer, 40, 41, kOwn, id, 20})), 0);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), DATAXBAR_FLOW_STATE_RECEIVED);
    EXPECT_EQ(getDataXBarFlowRemoteFlowID(&agent, id), 40);
    EXPECT_EQ(waitOnDataXBarFlow(&agent, id), 0); // the mark is already there
    // A second confirm finds the record past state 3.
    EXPECT_EQ(deliver(control(kPeer, kOwn, -1, {1, kPeer, 99, 41, kOwn, id, 20})), -1);
    EXPECT_EQ(getDataXBarFlowRemoteFlowID(&agent, id), 40);
}

// ---- Removal and alive ---------------------------------------------------------------

struct IdCase {
    const char *what;
    int32_t from;
    int32_t word0;       // -2: the flow's id
    int32_t sender, senderFlow, receiver, receiverFlow; // -2: the flow's id
    bool matches;
};

const IdCase kIdentification[] = {
    {"complete identification", kPeer, -1, kPeer, 40, kOwn, -2, true},
    {"wrong sender flow", kPeer, -1, kPeer, 41, kOwn, -2, false},
    {"to another node", kPeer, -1, kPeer, 40, kOther, -2, false},
    {"sender is not the header's", kOther, -1, kPeer, 40, kOwn, -2, false},
    {"another node names the flow", kOther, -1, kOther, 40, kOwn, -2, false},
    {"flow filled in, far end speaks", kPeer, -2, -1, -1, -1, -1, true},
    {"flow filled in, someone else speaks", kOther, -2, -1, -1, -1, -1, false},
    {"flow filled in, payload names another", kPeer, -2, kPeer, 40, kOwn, 555, false},
};

TEST_F(FlowAgent, RemovalRequestRemovesOnlyAnIdentifiedFlow) {
    for (const auto &c : kIdentification) {
        SCOPED_TRACE(c.what);
        int32_t id = settledFlow(kPeer, 40);
        auto fill = [&](int32_t v) { return v == -2 ? id : v; };
        deliver(control(c.from, kOwn, fill(c.word0),
                        {2, c.sender, c.senderFlow, c.receiver, fill(c.receiverFlow)}));
        EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, id) == -1, c.matches);
        if (!c.matches) delDataXBarFlow(&agent, id);
    }
}

TEST_F(FlowAgent, AliveAcknowledgeRefreshesOnlyAnIdentifiedFlow) {
    for (const auto &c : kIdentification) {
        SCOPED_TRACE(c.what);
        int32_t id = settledFlow(kPeer, 40);
        setLife(id, 2);
        auto fill = [&](int32_t v) { return v == -2 ? id : v; };
        deliver(control(c.from, kOwn, fill(c.word0),
                        {3, c.sender, c.senderFlow, c.receiver, fill(c.receiverFlow)}));
        EXPECT_EQ(life(id), c.matches ? DATAXBAR_FLOW_LIFE : 2);
        delDataXBarFlow(&agent, id);
    }
}

TEST_F(FlowAgent, AliveAcknowledgeCarriesIdentificationOnlyWhenItCan) {
    struct Case {
        const char *what;
        int32_t remoteFlow;
        bool header, identify;
        bool payload;
    } cases[] = {
        {"remote flow id known", 40, true, false, true},
        {"remote flow id unknown", -1, true, false, false},
        {"unknown, but policy 16", -1, true, true, true},
        {"no header flag", 40, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wire.sent.clear();
        int32_t id = settledFlow(kPeer, c.remoteFlow);
        uint8_t h = c.header ? 1 : 0, i = c.identify ? 1 : 0;
        setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_HEADER, &h);
        setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_IDENTIFY, &i);
        ASSERT_GT(sendDataXBarFlowControlFlowAliveAck(&agent, id), 0);
        ASSERT_EQ(wire.sent.size(), 1u);
        const auto &m = wire.sent[0];
        ASSERT_EQ(m.size(), c.payload ? 56u : 36u);
        if (c.payload) {
            std::vector<int32_t> expect = {3, kOwn, id, kPeer, c.remoteFlow};
            for (size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(word(m, 36 + 4 * k), expect[k]);
        }
        delDataXBarFlow(&agent, id);
    }
}

TEST_F(FlowAgent, RemovalRequestNeedsTheRemoteFlowId) {
    int32_t id = settledFlow(kPeer, -1);
    EXPECT_EQ(sendDataXBarFlowControlFlowRemovalReq(&agent, id), -1);
    EXPECT_EQ(terminateDataXBarFlow(&agent, id), 0);
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, id), -1);

    id = settledFlow(kPeer, 40);
    EXPECT_EQ(terminateDataXBarFlow(&agent, id), 0);
    ASSERT_EQ(wire.sent.size(), 1u);
    std::vector<int32_t> expect = {2, kOwn, id, kPeer, 40};
    for (size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(word(wire.sent[0], 36 + 4 * k), expect[k]);
    EXPECT_EQ(terminateDataXBarFlow(&agent, id), -1);
}

// ---- Sending failures, ageing --------------------------------------------------------

TEST_F(FlowAgent, UnroutableOrAgentlessSendsCountFailures) {
    int32_t id = settledFlow(kPeer, 40);
    wire.reachable.clear();
    EXPECT_EQ(sendDataXBarFlowControlFlowAliveAck(&agent, id), -1);
    wire.reachable.insert(kPeer);
    wire.result = 0;
    EXPECT_EQ(sendDataXBarFlowControlFlowAliveAck(&agent, id), 0);
    lockDataXBarFlowControlAgent(&agent);
    EXPECT_EQ(getDataXBarFlow(&agent, id)->sendFailures, 2);
    unlockDataXBarFlowControlAgent(&agent);
    wire.result = 1;
    EXPECT_GT(sendDataXBarFlowControlFlowAliveAck(&agent, id), 0);
    lockDataXBarFlowControlAgent(&agent);
    EXPECT_EQ(getDataXBarFlow(&agent, id)->sendFailures, 0);
    unlockDataXBarFlowControlAgent(&agent);
}

TEST_F(FlowAgent, SilentFlowDiesInTheEighthAgeingPass) {
    int32_t id = settledFlow(kPeer, 40);
    for (int pass = 1; pass <= 7; ++pass) {
        processDataXBarFlowTTL(&agent);
        ASSERT_EQ(life(id), 8 - pass) << pass;
    }
    processDataXBarFlowTTL(&agent);
    EXPECT_EQ(life(id), -100);
    EXPECT_EQ(findDataXBarConnection(&agent, kOwn, kPeer), nullptr);
}

TEST_F(FlowAgent, KeptFlowAgesOnlyWhileItCannotSend) {
    int32_t id = settledFlow(kPeer, 40);
    uint8_t on = 1;
    ASSERT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_KEEP, &on), 0);
    for (int pass = 0; pass < 20; ++pass) {
        processDataXBarFlowAliveAcknowledge(&agent);
        processDataXBarFlowTTL(&agent);
    }
    EXPECT_EQ(life(id), DATAXBAR_FLOW_LIFE);
    wire.reachable.clear(); // every send fails from now on
    processDataXBarFlowAliveAcknowledge(&agent);
    processDataXBarFlowTTL(&agent);
    EXPECT_EQ(life(id), 4);
    processDataXBarFlowAliveAcknowledge(&agent);
    processDataXBarFlowTTL(&agent);
    EXPECT_EQ(life(id), -100);
}

TEST_F(FlowAgent, FlowsStillNegotiatingDoNotAge) {
    int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
    for (int pass = 0; pass < 10; ++pass) processDataXBarFlowTTL(&agent);
    EXPECT_EQ(life(id), DATAXBAR_FLOW_LIFE);
}

// ---- Policies, records, connections ------------------------------------------------

TEST_F(FlowAgent, PoliciesSetAndReadBack) {
    int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
    uint8_t one = 1, zero = 0, out = 0xFF;
    EXPECT_EQ(setDataXBarFlowPolicy(&agent, id, 3, &one), -1);
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, 3, &out, 1), -1);
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_HEADER, &out, 1), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_IDENTIFY, &one), 0);
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_IDENTIFY, &out, 1), 0);
    EXPECT_EQ(out, 16);
    EXPECT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_IDENTIFY, &zero), 0);
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_IDENTIFY, &out, 1), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_SERVICE, &out, 1), -1);

    // A fixed route is used while routing still has it, and a null value
    // clears it.
    DataXBarRoute fixed = {kPeer, kPeer, 13, 1, 8, 4};
    ASSERT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_ROUTE, &fixed), 0);
    DataXBarRoute chosen;
    ASSERT_EQ(selDataXBarFlowRoute(&agent, id, &chosen), 0);
    EXPECT_EQ(chosen.path, kPath); // routing has only the path-12 route
    ASSERT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_ROUTE, nullptr), 0);
    lockDataXBarFlowControlAgent(&agent);
    EXPECT_EQ(getDataXBarFlow(&agent, id)->flags & DATAXBAR_FLOW_POLICY_ROUTE, 0);
    unlockDataXBarFlowControlAgent(&agent);
    int32_t service = 9;
    ASSERT_EQ(setDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_SERVICE, nullptr), 0);
    ASSERT_EQ(getDataXBarFlowPolicy(&agent, id, DATAXBAR_FLOW_POLICY_SERVICE, &service, 4), 0);
    EXPECT_EQ(service, DATAXBAR_FLOW_DEFAULT_SERVICE);
}

TEST_F(FlowAgent, RemovedFlowTakesItsRecordAndAReusedIdStartsAfresh) {
    int32_t id = addDataXBarFlow(&agent, kPeer, -1, -1);
    ASSERT_EQ(updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_FAILED), 0);
    ASSERT_EQ(delDataXBarFlow(&agent, id), 0);
    EXPECT_EQ(getDataXBarFlowState(&agent, id), -1);
    EXPECT_EQ(delDataXBarFlow(&agent, id), -1);
    EXPECT_EQ(waitOnDataXBarFlow(&agent, id), -1);
    // Connections live while they have flows.
    int32_t a = addDataXBarFlow(&agent, kPeer, -1, -1);
    int32_t b = addDataXBarFlow(&agent, kPeer, -1, -1);
    ASSERT_NE(findDataXBarConnection(&agent, kOwn, kPeer), nullptr);
    EXPECT_EQ(addDataXBarConnection(&agent, kOwn, kPeer), 0);
    delDataXBarFlow(&agent, a);
    ASSERT_NE(findDataXBarConnection(&agent, kOwn, kPeer), nullptr);
    EXPECT_EQ(delDataXBarConnection(&agent, kOwn, kPeer), 0);
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(&agent, b), -1);
    EXPECT_EQ(findDataXBarConnection(&agent, kOwn, kPeer), nullptr);
    EXPECT_EQ(delDataXBarConnection(&agent, kOwn, kPeer), -1);
}

TEST_F(FlowAgent, FlowTableRunsFullAndRecovers) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 1024; ++i) {
        int32_t id = addDataXBarFlow(&agent, kPeer + (i % 32) * 65536, -1, -1);
        if (id < 0) break;
        ids.push_back(id);
        // The negotiating table holds 128 records; settle as we go.
        updateDataXBarFlowState(&agent, id, DATAXBAR_FLOW_STATE_ACCEPTED);
        processDataXBarFlowNegotiation(&agent);
    }
    EXPECT_EQ(ids.size(), 1024u);
    EXPECT_EQ(addDataXBarFlow(&agent, kPeer, -1, -1), -1);
    ASSERT_EQ(delDataXBarFlow(&agent, ids[5]), 0);
    EXPECT_EQ(addDataXBarFlow(&agent, kPeer, -1, -1), -1); // its connection is full
    EXPECT_EQ(addDataXBarFlow(&agent, kPeer + 5 * 65536, -1, -1), ids[5]);
}

TEST(FlowAgentNull, NullAndMissingArgumentsFail) {
    EXPECT_EQ(initDataXBarFlowControlAgent(nullptr, nullptr), -1);
    EXPECT_EQ(addDataXBarFlow(nullptr, kPeer, -1, -1), -1);
    EXPECT_EQ(delDataXBarFlow(nullptr, 0), -1);
    EXPECT_EQ(waitOnDataXBarFlow(nullptr, 0), -1);
    EXPECT_EQ(processFlowControlCtrlMessage(nullptr, nullptr, 0), -1);
    EXPECT_EQ(stopDataXBarFlowControlAgent(nullptr, nullptr), -1);
}

} // namespace
