// The node record without its threads: id rules, the address arithmetic of
// sub ids, multicast and anycast groups, the service handle, and what the
// registration and daemon functions refuse.
#include <gtest/gtest.h>

#include <string.h>

#include <set>

#include "DataCrossBar/ZENTDataXBar.h"

namespace {

const int32_t kN = 5 << 16;
const uint32_t kMcastBase = 0xEFFF0000; // 239.255.0.0
const uint32_t kPortBase = 46000;
const uint32_t kIface = 0x7F000001;

ZENTDataXBarConfig config(int32_t id) {
    ZENTDataXBarConfig c;
    memset(&c, 0, sizeof c);
    c.id = id;
    c.type = 3;
    strcpy(c.name, "node under test");
    c.mcastBaseIP = kMcastBase;
    c.portBase = 0x10000 | kPortBase; // only the low 16 bits count
    c.interfaceIP = kIface;
    return c;
}

class Node : public ::testing::Test {
  protected:
    void SetUp() override {
        node = createZENTDataXBar();
        ASSERT_NE(nullptr, node);
        ZENTDataXBarConfig c = config(kN);
        ASSERT_EQ(0, initZENTDataXBar(node, &c));
    }
    void TearDown() override {
        EXPECT_EQ(0, destroyZENTDataXBar(node));
        EXPECT_EQ(0, discardZENTDataXBar(node));
    }
    ZENTDataXBar *node = nullptr;
};

TEST(NodeInit, IdRules) {
    struct Case {
        int32_t id;
        int result;
    } cases[] = {
        {1 << 16, 0},
        {0x7FFF0000, 0},
        {(1 << 16) + 1, -1},
        {static_cast<int32_t>((1u << 31) + (1u << 16)), -1},
        {0, -1},
        {(1 << 16) | 0x8000, -1},
    };
    for (const Case &c : cases) {
        ZENTDataXBar *node = createZENTDataXBar();
        ASSERT_NE(nullptr, node);
        ZENTDataXBarConfig cfg = config(c.id);
        EXPECT_EQ(c.result, initZENTDataXBar(node, &cfg)) << std::hex << c.id;
        if (c.result == 0) {
            EXPECT_EQ(c.id, getDataXBarID(node));
            EXPECT_EQ(3, getDataXBarType(node));
            EXPECT_STREQ("node under test", getDataXBarName(node));
            EXPECT_EQ(node, getDataXBarPhy(node)->node);
            EXPECT_EQ(kPortBase, node->portBase);
            EXPECT_EQ(0, destroyZENTDataXBar(node));
        } else {
            EXPECT_EQ(-1, destroyZENTDataXBar(node)); // nothing was left to tear down
        }
        discardZENTDataXBar(node);
    }
    EXPECT_EQ(-1, initZENTDataXBar(nullptr, nullptr));
}

TEST(NodeInit, NullNodes) {
    EXPECT_EQ(nullptr, getDataXBarRoutingAgent(nullptr));
    EXPECT_EQ(nullptr, getDataXBarFlowControlAgent(nullptr));
    EXPECT_EQ(nullptr, getDataXBarPhy(nullptr));
    EXPECT_EQ(nullptr, getDataXBarName(nullptr));
    EXPECT_EQ(-1, getDataXBarID(nullptr));
    EXPECT_EQ(-1, getDataXBarType(nullptr));
    EXPECT_EQ(-1, acquireDataXBarSubID(nullptr));
    EXPECT_EQ(-1, createDataXBarMCastGroup(nullptr));
    EXPECT_EQ(nullptr, registerDataXBarRoutingDaemon(nullptr, 1));
    EXPECT_EQ(-1, startZENTDataXBar(nullptr));
    EXPECT_EQ(-1, stopZENTDataXBar(nullptr));
    EXPECT_EQ(-1, discardZENTDataXBar(nullptr));
}

TEST(NodeAddress, Tests) {
    struct Case {
        int32_t address;
        int sub, mcast, ownMcast, anycast;
    } cases[] = {
        {kN + 1, 1, 0, 0, 0},
        {kN + 255, 1, 0, 0, 0},
        {kN, 0, 0, 0, 0},            // sub id 0 is the node itself
        {kN + 256, 0, 1, 1, 0},      // own group 1
        {kN + (127 << 8), 0, 1, 1, 0},
        {(6 << 16) + 256, 0, 1, 0, 0}, // another node's group
        {kN + 256 + 1, 0, 0, 0, 0},
        {kN | 0x8000 | 0x100, 0, 0, 0, 1},
        {kN | 0x8000 | (127 << 8), 0, 0, 0, 1},
        {kN | 0x8000, 0, 0, 0, 0},   // anycast number 0 is reserved
        {(6 << 16) | 0x8000 | 0x100, 0, 0, 0, 0},
        {0x100, 0, 0, 0, 0},         // group of no node
        {static_cast<int32_t>(0x80050100u), 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.sub, isDataXBarSubAddress(kN, c.address)) << std::hex << c.address;
        EXPECT_EQ(c.mcast, isDataXBarMCastAddress(c.address)) << std::hex << c.address;
        EXPECT_EQ(c.ownMcast, isDataXBarOwnMCastAddress(kN, c.address)) << std::hex << c.address;
        EXPECT_EQ(c.anycast, isDataXBarAnyCastAddress(kN, c.address)) << std::hex << c.address;
    }
}

TEST_F(Node, FirstAddressesOfEachKind) {
    EXPECT_EQ(kN + 1, acquireDataXBarSubID(node));
    const int32_t group = createDataXBarMCastGroup(node);
    EXPECT_EQ(kN + 256, group);
    DataXBarMCastGroupInfo *entry = getDataXBarMCastIDInfo(node, group);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1, entry->id);
    EXPECT_EQ(-1, entry->agentSlot);
    EXPECT_EQ(-1, entry->flow);
    EXPECT_EQ(1, entry->flag);
    EXPECT_EQ(kMcastBase + 1, entry->groupIP);
    EXPECT_EQ(kPortBase + 1, entry->port);
    EXPECT_EQ(kIface, entry->interfaceIP);
    EXPECT_EQ(kN + 0x8000 + 256, acquireDataXBarAnyCastID(node));
}

TEST_F(Node, SubIdsAreRecycledOnlyAfterAllWereHandedOut) {
    EXPECT_EQ(-1, releaseDataXBarSubID(node, (6 << 16) + 1));
    EXPECT_EQ(-1, releaseDataXBarSubID(node, kN)); // sub id 0 never goes back
    const int32_t first = acquireDataXBarSubID(node);
    ASSERT_EQ(kN + 1, first);
    ASSERT_EQ(0, releaseDataXBarSubID(node, first));
    std::set<int32_t> seen;
    for (int i = 0; i < 254; ++i) {
        const int32_t a = acquireDataXBarSubID(node);
        ASSERT_NE(first, a) << "after " << i;
        ASSERT_TRUE(isDataXBarSubAddress(kN, a));
        seen.insert(a);
    }
    EXPECT_EQ(254u, seen.size());
    EXPECT_EQ(first, acquireDataXBarSubID(node));
    EXPECT_EQ(-1, acquireDataXBarSubID(node)); // all 255 taken
    EXPECT_EQ(nullptr, getDataXBarSubIDInfo(node, kN));
}

TEST_F(Node, ReusedSubIdRecordStartsClean) {
    const int32_t a = acquireDataXBarSubID(node);
    DataXBarIDInfo record = {a & 0xFF, a, 7, 42, 0};
    ASSERT_EQ(0, setDataXBarSubIDInfo(node, a, &record));
    EXPECT_EQ(42, getDataXBarSubIDInfo(node, a)->flow);
    ASSERT_EQ(0, releaseDataXBarSubID(node, a));
    EXPECT_EQ(nullptr, getDataXBarSubIDInfo(node, a));
    for (int i = 0; i < 254; ++i) ASSERT_GT(acquireDataXBarSubID(node), 0);
    ASSERT_EQ(a, acquireDataXBarSubID(node));
    // A stale flow id would make the agent's clean-up delete a stranger's flow.
    DataXBarIDInfo *fresh = getDataXBarSubIDInfo(node, a);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(a, fresh->address);
    EXPECT_EQ(-1, fresh->agentSlot);
    EXPECT_EQ(-1, fresh->flow);
    DataXBarIDInfo copy;
    EXPECT_EQ(0, copyDataXBarLocalIDInfo(node, a, &copy));
    EXPECT_EQ(0, memcmp(&copy, fresh, sizeof copy));
    // A record whose id word does not match the address is refused.
    DataXBarIDInfo wrong = {(a & 0xFF) + 1, a, -1, -1, 1};
    EXPECT_EQ(-1, setDataXBarSubIDInfo(node, a, &wrong));
}

TEST_F(Node, AnycastNumbers) {
    EXPECT_EQ(-1, releaseDataXBarAnyCastID(node, kN | 0x8000));
    EXPECT_EQ(nullptr, getDataXBarAnyCastIDInfo(node, kN | 0x8000));
    std::set<int32_t> seen;
    for (int i = 1; i <= 127; ++i) {
        const int32_t a = acquireDataXBarAnyCastID(node);
        ASSERT_EQ(kN | 0x8000 | (i << 8), a);
        DataXBarAnyCastInfo *info = getDataXBarAnyCastIDInfo(node, a);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(i, info->id);
        EXPECT_EQ(-1, info->flow);
        EXPECT_EQ(-1, info->reserved1);
        seen.insert(a);
    }
    EXPECT_EQ(-1, acquireDataXBarAnyCastID(node));
    EXPECT_EQ(0, releaseDataXBarAnyCastID(node, kN | 0x8000 | (9 << 8)));
    EXPECT_EQ(kN | 0x8000 | (9 << 8), acquireDataXBarAnyCastID(node));
    EXPECT_EQ(-1, releaseDataXBarAnyCastID(node, (6 << 16) | 0x8000 | 0x100));
}

TEST_F(Node, MulticastGroupEntries) {
    const int32_t own = createDataXBarMCastGroup(node);
    ASSERT_EQ(kN + 256, own);
    DataXBarMCastGroupInfo dup = *getDataXBarMCastIDInfo(node, own);
    EXPECT_EQ(-1, addDataXBarMCastIDInfo(node, &dup));

    const int32_t foreign = (6 << 16) + (3 << 8);
    DataXBarMCastGroupInfo entry = {3, foreign, -1, -1, 1, 0xEFFF0203, kIface, 47003};
    ASSERT_EQ(0, addDataXBarMCastIDInfo(node, &entry));
    EXPECT_EQ(-1, destroyDataXBarMCastGroup(node, foreign));
    ASSERT_NE(nullptr, getDataXBarMCastIDInfo(node, foreign));
    DataXBarMCastGroupInfo bad = entry;
    bad.address = foreign + 1;
    EXPECT_EQ(-1, addDataXBarMCastIDInfo(node, &bad));
    EXPECT_EQ(-1, setDataXBarMCastIDInfo(node, foreign, &bad)); // the key word cannot change
    entry.flow = 17;
    EXPECT_EQ(0, setDataXBarMCastIDInfo(node, foreign, &entry));
    EXPECT_EQ(17, getDataXBarMCastIDInfo(node, foreign)->flow);

    EXPECT_EQ(0, destroyDataXBarMCastGroup(node, own));
    EXPECT_EQ(nullptr, getDataXBarMCastIDInfo(node, own));
    EXPECT_EQ(-1, destroyDataXBarMCastGroup(node, own));
    EXPECT_EQ(0, removeDataXBarMCastIDInfo(node, foreign));
    EXPECT_EQ(-1, removeDataXBarMCastIDInfo(node, foreign));
}

TEST_F(Node, MulticastNumbersRunOutAt127) {
    for (int i = 1; i <= 127; ++i) ASSERT_EQ(kN + (i << 8), createDataXBarMCastGroup(node));
    EXPECT_EQ(-1, createDataXBarMCastGroup(node));
    // Entries are found by address among many.
    for (int i = 1; i <= 127; ++i) {
        DataXBarMCastGroupInfo *e = getDataXBarMCastIDInfo(node, kN + (i << 8));
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(i, e->id);
    }
    ASSERT_EQ(0, destroyDataXBarMCastGroup(node, kN + (40 << 8)));
    EXPECT_EQ(kN + (40 << 8), createDataXBarMCastGroup(node));
    // Made afresh, the groups start again at number 1.
    ASSERT_EQ(0, initZENTDataXBarMCastIDGroup(node));
    EXPECT_EQ(nullptr, getDataXBarMCastIDInfo(node, kN + (5 << 8)));
    EXPECT_EQ(kN + 256, createDataXBarMCastGroup(node));
    ASSERT_EQ(0, destroyZENTDataXBarMCastIDGroup(node));
    EXPECT_EQ(-1, createDataXBarMCastGroup(node));
    EXPECT_EQ(nullptr, getDataXBarMCastIDInfo(node, kN + 256));
    ASSERT_EQ(0, initZENTDataXBarMCastIDGroup(node));
    node->mcastEnabled = 0;
    EXPECT_EQ(-1, createDataXBarMCastGroup(node));
    EXPECT_EQ(-1, initZENTDataXBarMCastIDGroup(node));
}

/* ---- Services ----------------------------------------------------------- */

struct ServiceCalls {
    int requires = 0;
    int declines = 0;
    DataXBarServiceRequest lastRequest;
    int32_t lastService = -1;
    int result = 5;
};
ServiceCalls calls;

int requireProbe(ServiceProvider *, void *request, void *tail) {
    ++calls.requires;
    memcpy(&calls.lastRequest, request, sizeof calls.lastRequest);
    calls.lastService = static_cast<DataXBarServiceRequestTail *>(tail)->serviceId;
    return calls.result;
}

int declineProbe(ServiceProvider *, void *request, void *tail) {
    ++calls.declines;
    memcpy(&calls.lastRequest, request, sizeof calls.lastRequest);
    calls.lastService = static_cast<DataXBarServiceRequestTail *>(tail)->serviceId;
    return static_cast<DataXBarServiceRequestTail *>(tail)->agentId;
}

class NodeServices : public Node {
  protected:
    void SetUp() override {
        Node::SetUp();
        calls = ServiceCalls();
        ServiceProviderConfig c;
        memset(&c, 0, sizeof c);
        c.serviceId = 2;
        strcpy(c.name, "probe");
        c.agentSize = 16;
        ASSERT_EQ(0, initServiceProvider(&provider, &c));
        provider.require = requireProbe;
        provider.decline = declineProbe;
    }
    void TearDown() override {
        Node::TearDown();
        destroyServiceProvider(&provider, nullptr);
    }
    ServiceProvider provider;
};

TEST_F(NodeServices, RegistrationRefusals) {
    EXPECT_EQ(-1, registerZENTDataXBarService(node, -1, &provider));
    EXPECT_EQ(-1, registerZENTDataXBarService(node, 2, nullptr));
    provider.decline = nullptr;
    EXPECT_EQ(-1, registerZENTDataXBarService(node, 2, &provider));
    provider.decline = declineProbe;
    provider.require = nullptr;
    EXPECT_EQ(-1, registerZENTDataXBarService(node, 2, &provider));
    provider.require = requireProbe;
    EXPECT_EQ(2, registerZENTDataXBarService(node, 2, &provider));
    EXPECT_EQ(-1, unregisterZENTDataXBarService(node, -1));
    EXPECT_EQ(0, unregisterZENTDataXBarService(node, 2));
    EXPECT_EQ(-1, unregisterZENTDataXBarService(node, 2));
}

TEST_F(NodeServices, HandleCarriesServiceAndAgent) {
    ASSERT_EQ(2, registerZENTDataXBarService(node, 2, &provider));
    const int32_t far = 9 << 16;
    const int flow = addDataXBarFlow(getDataXBarFlowControlAgent(node), far, -1, -1);
    ASSERT_GE(flow, 0);

    EXPECT_EQ(-1, requireZENTDataXBarService(node, 2, -1));
    EXPECT_EQ(-1, requireZENTDataXBarService(node, -2, flow));
    EXPECT_EQ(-1, requireZENTDataXBarService(node, 7, flow)); // nobody offers 7
    EXPECT_EQ(0, calls.requires);

    const int handle = requireZENTDataXBarService(node, -1, flow);
    EXPECT_EQ((2 << 24) + 5, handle);
    EXPECT_EQ(1, calls.requires);
    EXPECT_EQ(2, calls.lastService);
    EXPECT_EQ(0, calls.lastRequest.word0);
    EXPECT_EQ(node, calls.lastRequest.node);
    EXPECT_EQ(-1, calls.lastRequest.tail.agentId);
    EXPECT_EQ(flow, calls.lastRequest.tail.flowId);
    EXPECT_EQ(far, calls.lastRequest.tail.remoteNodeId);
    EXPECT_EQ(handle, getDataXBarFlowServiceHandle(getDataXBarFlowControlAgent(node), flow));

    EXPECT_EQ(5, declineZENTDataXBarService(node, handle));
    EXPECT_EQ(1, calls.declines);
    EXPECT_EQ(2, calls.lastService);
    EXPECT_EQ(5, calls.lastRequest.tail.agentId);
    EXPECT_EQ(-1, calls.lastRequest.tail.flowId);
    EXPECT_EQ(-1, declineZENTDataXBarService(node, -1));
    EXPECT_EQ(-1, declineZENTDataXBarService(node, (7 << 24) + 5));

    calls.result = -1;
    const int flow2 = addDataXBarFlow(getDataXBarFlowControlAgent(node), far, -1, -1);
    EXPECT_EQ(-1, requireZENTDataXBarService(node, 2, flow2));
}

/* ---- Daemons and links -------------------------------------------------- */

void *idleDaemon(void *) { return nullptr; }

TEST_F(Node, CustomDaemonRefusals) {
    PathIPInfo info;
    memset(&info, 0, sizeof info);
    info.type = COMM_PATH_TYPE_TCP;
    info.task = COMM_PATH_TASK_TCP_SERVER;
    info.sourceIP = 0x7F000001;
    info.sourcePort = 0;
    DataXBarDaemonSettings s;
    memset(&s, 0, sizeof s);
    strcpy(s.name, "custom");
    s.threadFunc = idleDaemon;
    for (int32_t number : {1, 2, 9, -1}) {
        s.number = number;
        EXPECT_EQ(-1, setDataXBarDaemon(node, &info, &s)) << number;
    }
    s.number = 7;
    s.threadFunc = nullptr;
    EXPECT_EQ(-1, setDataXBarDaemon(node, &info, &s));
    s.threadFunc = idleDaemon;
    info.task = COMM_PATH_TASK_TCP_CLIENT;
    EXPECT_EQ(-1, setDataXBarDaemon(node, &info, &s));
    int32_t number = 9;
    info.task = COMM_PATH_TASK_TCP_SERVER;
    EXPECT_EQ(-1, advertiseDataXBarDaemon(node, &info, &number));
    EXPECT_EQ(0, advertiseDataXBarUDPMCastDaemon());
}

TEST_F(Node, TxRxAgentNeedsANeighbour) {
    const int32_t peer = 9 << 16;
    EXPECT_EQ(-1, addDataXBarTxRxAgent(node, kN, peer));
    EXPECT_EQ(nullptr, findDataXBarTxRxAgent(node, kN, peer));
    EXPECT_EQ(-1, delDataXBarTxRxAgent(node, kN, peer));
    EXPECT_EQ(-1, linkCommunicationPathToTxRxAgent(node, peer, 12));
}

TEST_F(Node, PrematurePathRefusals) {
    DataXBarPrematurePath entry = {12, 0, DATAXBAR_PREMATURE_KIND, DATAXBAR_PREMATURE_SENT, 5};
    EXPECT_EQ(-1, addDataXBarPrematurePath(node, &entry)); // no such path to link
    EXPECT_EQ(-1, addDataXBarPrematurePath(node, nullptr));
    EXPECT_EQ(0, getDataXBarConnectionAgentPathCount(getDataXBarConnectionAgent(node)));
}

}  // namespace
