// Flows bound to a node service: the flow request that names a service,
// and every way such a flow ends (terminate, removal request, ageing,
// failed negotiation) declining the service exactly once, including a
// provider whose decline closes the flow itself.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DataCrossBar/ZENTDataXBar.h"
#include "node_test_kit.h"

namespace {

constexpr int32_t kOwn = 1 << 16;
constexpr int32_t kPeer = 2 << 16;

int32_t word(const std::vector<unsigned char> &m, size_t at) {
    int32_t v;
    std::memcpy(&v, m.data() + at, 4);
    return v;
}

struct Wire {
    std::vector<std::vector<unsigned char>> sent;
};

int routeHook(void *, int32_t destination, DataXBarRoute *route) {
    *route = {destination, destination, 12, 1, 8, 4};
    return 0;
}

int transmitHook(void *context, const DataXBarRoute *, CommPathTxRxArg *message) {
    auto *b = static_cast<unsigned char *>(message->buffer);
    static_cast<Wire *>(context)->sent.emplace_back(b, b + message->length);
    return message->length;
}

struct Service {
    ServiceProvider provider;
    ZENTDataXBar *node = nullptr;
    bool refuse = false;
    bool closeOnDecline = false;
    int requires = 0;
    std::vector<int32_t> declined;
    int32_t lastFlow = -1;
    int32_t lastRemote = -1;
};

Service *gServices[2];

Service *serviceOf(ServiceProvider *p) {
    for (Service *s : gServices)
        if (s && &s->provider == p) return s;
    return nullptr;
}

int requireHook(ServiceProvider *p, void *, void *tail) {
    Service *s = serviceOf(p);
    auto *t = static_cast<DataXBarServiceRequestTail *>(tail);
    s->requires++;
    if (s->refuse) return -1;
    s->lastFlow = t->flowId;
    s->lastRemote = t->remoteNodeId;
    return 40 + s->requires;
}

int declineHook(ServiceProvider *p, void *, void *tail) {
    Service *s = serviceOf(p);
    auto *t = static_cast<DataXBarServiceRequestTail *>(tail);
    s->declined.push_back(t->agentId);
    // As a relaying agent does when it stops: it closes its flow, which
    // comes back into the flow control agent.
    if (s->closeOnDecline) closeDataXBarFlow(s->node, s->lastFlow);
    return t->agentId;
}

class FlowServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.make(kOwn, 0));
        fc = node.flows();
        fc->route = routeHook;
        fc->transmit = transmitHook;
        fc->deliveryContext = &wire;
        gServices[0] = &plain;
        gServices[1] = &named;
        for (int32_t id : {2, 5}) {
            Service &s = id == 2 ? plain : named;
            ServiceProviderConfig c;
            std::memset(&c, 0, sizeof c);
            c.serviceId = id;
            std::snprintf(c.name, sizeof c.name, "test service %d", id);
            c.agentSize = 8;
            ASSERT_EQ(initServiceProvider(&s.provider, &c), 0);
            s.provider.require = requireHook;
            s.provider.decline = declineHook;
            s.node = node.node;
            ASSERT_EQ(registerZENTDataXBarService(node.node, id, &s.provider), id);
        }
    }
    void TearDown() override {
        node.finish();
        destroyServiceProvider(&plain.provider, nullptr);
        destroyServiceProvider(&named.provider, nullptr);
    }
    int deliver(std::vector<int32_t> payload, int32_t from = kPeer) {
        DataXBarFlowHeader h;
        std::memset(&h, 0, sizeof h);
        h.messageClass = DATAXBAR_FLOW_CLASS_CONTROL;
        h.path = 12;
        h.localId = from;
        h.remoteId = kOwn;
        h.remoteFlowId = -1;
        h.userWord = 2;
        std::vector<unsigned char> m(sizeof h + payload.size() * 4);
        std::memcpy(m.data(), &h, sizeof h);
        std::memcpy(m.data() + sizeof h, payload.data(), payload.size() * 4);
        return processFlowControlCtrlMessage(fc, m.data(), static_cast<int32_t>(m.size()));
    }
    // A flow made by a request for service 5 from the peer's flow 7.
    int32_t servedFlow() {
        EXPECT_EQ(deliver({0, kPeer, 7, 55, 5}), 0);
        EXPECT_EQ(named.requires, 1);
        return named.lastFlow;
    }
    size_t removals() {
        size_t n = 0;
        for (const auto &m : wire.sent)
            if (m.size() >= 40 && word(m, 36) == DATAXBAR_FLOW_CTRL_REMOVAL) n++;
        return n;
    }

    node_kit::TestNode node;
    DataXBarFlowControlAgent *fc = nullptr;
    Wire wire;
    Service plain, named;
};

TEST_F(FlowServices, RequestNamingAServiceBindsItAndConfirms) {
    int32_t flow = servedFlow();
    ASSERT_GE(flow, 0);
    EXPECT_EQ(named.lastRemote, kPeer);
    EXPECT_EQ(getDataXBarFlowServiceHandle(fc, flow), (5 << 24) | 41);
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(word(wire.sent[0], 36), DATAXBAR_FLOW_CTRL_CONFIRM);
    EXPECT_EQ(isDataXBarFlowReady(fc, flow), 1);
}

TEST_F(FlowServices, RequestWithoutAServiceRequiresNothing) {
    ASSERT_EQ(deliver({0, kPeer, 7, 55, -1}), 0);
    EXPECT_EQ(plain.requires, 0);
    EXPECT_EQ(named.requires, 0);
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(getDataXBarFlowServiceHandle(fc, word(wire.sent[0], 20)), -1);
}

TEST_F(FlowServices, RefusedServiceSendsNoConfirm) {
    named.refuse = true;
    EXPECT_EQ(deliver({0, kPeer, 7, 55, 5}), -1);
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(getDataXBarFlowRemoteXBarID(fc, 0), kPeer); // until its record times out
}

TEST_F(FlowServices, EveryEndDeclinesTheServiceOnceAndRemovesTheFlow) {
    enum End { Terminate, Removal, Ageing, Delete };
    for (bool closing : {false, true}) {
        for (End end : {Terminate, Removal, Ageing, Delete}) {
            SCOPED_TRACE(::testing::Message() << "closing " << closing << " end " << end);
            named.closeOnDecline = closing;
            named.requires = 0;
            named.declined.clear();
            wire.sent.clear();
            int32_t flow = servedFlow();
            processDataXBarFlowNegotiation(fc); // the record goes; the flow is settled
            ASSERT_EQ(getDataXBarFlowState(fc, flow), -1);
            switch (end) {
            case Terminate:
                EXPECT_EQ(terminateDataXBarFlow(fc, flow), 41);
                break;
            case Removal:
                EXPECT_EQ(deliver({2, kPeer, 7, kOwn, flow}), 0);
                break;
            case Ageing:
                for (int pass = 0; pass < 8; ++pass) processDataXBarFlowTTL(fc);
                break;
            case Delete:
                EXPECT_EQ(delDataXBarFlow(fc, flow), 41);
                break;
            }
            EXPECT_EQ(named.declined, std::vector<int32_t>{41});
            EXPECT_EQ(getDataXBarFlowRemoteXBarID(fc, flow), -1);
            EXPECT_EQ(node.flowCount(), 0);
            // A terminate tells the far end; a removal it asked for does not.
            if (end == Terminate) {
                EXPECT_EQ(removals(), 1u);
            }
            if (end == Removal) {
                EXPECT_LE(removals(), closing ? 1u : 0u);
            }
        }
    }
}

TEST_F(FlowServices, NegotiationThatTimesOutDeclinesTheBoundService) {
    int32_t flow = addDataXBarFlow(fc, kPeer, -1, -1);
    ASSERT_EQ(setDataXBarFlowServiceHandle(fc, flow, (5 << 24) | 9), 0);
    ASSERT_EQ(updateDataXBarFlowState(fc, flow, DATAXBAR_FLOW_STATE_FAILED), 0);
    processDataXBarFlowNegotiation(fc);
    EXPECT_EQ(named.declined, std::vector<int32_t>{9});
    EXPECT_EQ(node.flowCount(), 0);
}

} // namespace
