// kora-test-labels: threaded
// TxRx agents on their own and inside a node: header translation, the
// send and receive checks by peer kind, statistics and their expiry,
// forwarding along the routes, the array's lookups, removal and clean pass.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "DataCrossBar/DataXBarFlowControlAgent.h"
#include "DataCrossBar/DataXBarTxRxAgent.h"
#include "node_test_kit.h"

namespace {

// Drives TxRx agents mostly by direct calls on the test's own thread, so queues and counters can
// be read without waiting; a few tests also start the agents' threads. Messages are raw byte
// vectors in one of two layouts with a 36-byte header: the flow layout is used towards flow
// control, the local layout in the tunnels. Sending or forwarding puts a message in queue1 in the
// local layout, and accepting one from queue0 turns it into the flow layout. An address holds the
// node in its upper 16 bits, and the lower bits select a sub or anycast address of that node.
constexpr int32_t kOwn = 1 << 16;
constexpr int32_t kPeer = 2 << 16;
constexpr int32_t kOther = 3 << 16;

// Copies the four bytes instead of casting the pointer, because a byte buffer gives no promise
// about alignment or type. The value is read in host byte order.
int32_t word(const void *b, size_t at) {
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(b) + at, 4);
    return v;
}

// Builds a flow-layout message of 36 bytes plus payload. The ids and words differ from each other
// so that a mixed-up field shows after translation, and the 0x5A filling reveals a payload that
// moved. The destination flag at offset 32 stays 0 until a test sets it.
std::vector<unsigned char> flowMessage(int32_t cls, int32_t path, int32_t from, int32_t to,
                                       size_t payload) {
    DataXBarFlowHeader h;
    std::memset(&h, 0, sizeof h);
    h.messageClass = cls;
    h.path = path;
    h.headerFlag = 1;
    h.localId = from;
    h.remoteId = to;
    h.flowId = 5;
    h.remoteFlowId = 9;
    h.userWord = 2;
    std::vector<unsigned char> m(sizeof h + payload, 0x5A);
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

// Builds the layout used in the tunnels. With a sender, six bytes for address and port are put
// between header and payload, so a payload of 4 gives 36 + 6 + 4 = 46 bytes. Those six bytes hold
// only the filling until a test writes them.
std::vector<unsigned char> localMessage(int32_t cls, int32_t path, int32_t r0, int32_t r1,
                                        size_t payload, int32_t hasSender = 0) {
    DataXBarLocalFlowHeader h;
    std::memset(&h, 0, sizeof h);
    h.messageClass = cls;
    h.payloadType = 7;
    h.pathIndex = path;
    h.hasPhyHeader = 1;
    h.route0 = r0;
    h.route1 = r1;
    h.route2 = 5;
    h.route3 = 9;
    h.hasSender = hasSender;
    std::vector<unsigned char> m(sizeof h + (hasSender ? 6 : 0) + payload, 0x5A);
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

class TxRxAgent : public ::testing::Test {
protected:
    // Sets up an agent without a node, so routing and address records are not available to it. The
    // flag is set only after init succeeded, which keeps TearDown from destroying an agent that
    // was never made.
    void make(int32_t peer) {
        std::memset(&agent, 0, sizeof agent);
        DataXBarTxRxAgentInit init = {kOwn, peer, nullptr};
        ASSERT_EQ(initDataXBarTxRxAgent(&agent, &init), 0);
        made = true;
    }
    // Some tests in this fixture never call make(), and for them there is nothing to destroy.
    void TearDown() override {
        if (made) {
            EXPECT_EQ(destroyDataXBarTxRxAgent(&agent), 0);
        }
    }
    int stats() { return getVArraySize(&agent.statistics); }
    DataXBarTxRxStatisticEntry *entry(int i) {
        return static_cast<DataXBarTxRxStatisticEntry *>(getFromVArray(&agent.statistics, i));
    }
    // Direction 0 is traffic coming in from the peer, direction 1 traffic going out to it.
    int queued(int direction) {
        return direction == 0 ? agent.tunnel.queue0.count : agent.tunnel.queue1.count;
    }
    // Places a message straight into the tunnel and so passes by the checks of the send call. This
    // is how a test gets a message there that sending would not produce.
    int put(int direction, std::vector<unsigned char> &m) {
        CommPathTxRxArg msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
        return commDataTunnelRecvFunc(&agent.tunnel, direction, &msg);
    }

    DataXBarTxRxAgent agent;
    bool made = false;
};

TEST_F(TxRxAgent, HeaderTranslationBothWays) {
    struct Case {
        int32_t flowClass, localClass;
    } cases[] = {{DATAXBAR_FLOW_CLASS_DATA, 0}, {DATAXBAR_FLOW_CLASS_CONTROL, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flowClass);
        auto m = flowMessage(c.flowClass, 12, kOwn, kPeer, 4);
        // Sets the flag without adding an address. The translation is given no length and works on
        // the header alone, so only the flag's survival is tested.
        m[32] = 1;
        ASSERT_EQ(translateDataXBarFlowToLocalHeader(m.data()), 0);
        EXPECT_EQ(word(m.data(), 0), c.localClass);
        EXPECT_EQ(word(m.data(), 4), 2);  // user word -> payload type
        EXPECT_EQ(word(m.data(), 8), 12); // path -> path index
        EXPECT_EQ(m[12], 1);
        EXPECT_EQ(word(m.data(), 16), kOwn);
        EXPECT_EQ(word(m.data(), 20), kPeer);
        EXPECT_EQ(word(m.data(), 24), 5);
        EXPECT_EQ(word(m.data(), 28), 9);
        EXPECT_EQ(word(m.data(), 32), 1);
        EXPECT_EQ(m[36], 0x5A); // the payload does not move
        // Translating back and comparing whole messages shows that no header field is lost on the
        // way and the payload stays untouched.
        ASSERT_EQ(translateDataXBarLocalToFlowHeader(m.data()), 0);
        auto again = flowMessage(c.flowClass, 12, kOwn, kPeer, 4);
        again[32] = 1;
        EXPECT_EQ(m, again);
    }
    // Class 2 belongs to neither layout, so both directions have to refuse it.
    auto bad = flowMessage(2, 12, kOwn, kPeer, 0);
    EXPECT_EQ(translateDataXBarFlowToLocalHeader(bad.data()), -1);
    EXPECT_EQ(translateDataXBarLocalToFlowHeader(bad.data()), -1);
}

TEST_F(TxRxAgent, HeaderOnlyMessageIsCountedNotQueued) {
    make(kPeer);
    auto bare = flowMessage(DATAXBAR_FLOW_CLASS_CONTROL, 12, kOwn, kPeer, 0);
    // Length 36 is the header alone. The call still returns the length as a success, although
    // nothing is queued.
    CommPathTxRxArg msg = {nullptr, bare.data(), 36};
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), 36);
    EXPECT_EQ(queued(1), 0);
    ASSERT_EQ(stats(), 1);
    EXPECT_EQ(entry(0)->address, kPeer);
    EXPECT_EQ(entry(0)->path, 12);
    EXPECT_EQ(entry(0)->sent, 1);
    EXPECT_EQ(entry(0)->received, 0);

    auto full = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kOwn, kPeer, 4);
    msg = {nullptr, full.data(), 40};
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), 40);
    EXPECT_EQ(queued(1), 1);

    // Without a path only a header alone is taken, and it counts nothing.
    auto unrouted = flowMessage(DATAXBAR_FLOW_CLASS_DATA, -1, kOwn, kPeer, 4);
    msg = {nullptr, unrouted.data(), 40};
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), -1);
    msg.length = 36;
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), 36);
    EXPECT_EQ(queued(1), 1);
    // Still 1 although a 40-byte message was queued in between: putting a message in the queue
    // does not count it as sent.
    EXPECT_EQ(entry(0)->sent, 1);

    // An unknown class is refused in both directions, whatever the rest of the header says.
    auto other = flowMessage(5, 12, kOwn, kPeer, 4);
    msg = {nullptr, other.data(), 40};
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), -1);
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 0, &msg), -1);
    // Shorter than the 36-byte header, so there is no complete header to check.
    msg.length = 20;
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), -1);
    // A destination flag without the address behind it.
    auto cut = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kOwn, kPeer, 3);
    cut[32] = 1;
    msg = {nullptr, cut.data(), 39};
    EXPECT_EQ(sendToDataXBarTxRxAgent(&agent, 1, &msg), -1);
}

TEST_F(TxRxAgent, OnlyAnycastRepliesMayCarryASenderForSending) {
    make(kPeer);
    auto withSender = localMessage(0, 12, kOwn, kPeer, 8, 1);
    ASSERT_GT(put(1, withSender), 0);
    std::vector<unsigned char> out(10240);
    struct sockaddr_in addr;
    CommPathTxRxArg take = {&addr, out.data(), 10238};
    // The refused message is used up as well: the next take returns the plain message queued after
    // it.
    EXPECT_EQ(recvFromDataXBarTxRxAgent(&agent, 1, &take), -1);

    auto plain = localMessage(0, 12, kOwn, kPeer, 8);
    ASSERT_GT(put(1, plain), 0);
    take = {&addr, out.data(), 10238};
    EXPECT_EQ(recvFromDataXBarTxRxAgent(&agent, 1, &take), 44);
    // The caller offered an address buffer, but a message without a sender clears the pointer, so
    // null tells the caller that no address was filled in.
    EXPECT_EQ(take.address, nullptr);
}

TEST_F(TxRxAgent, AnycastReplyGoesToItsClientsAddress) {
    // An anycast address of this node: the node's upper half, the anycast bit and a number in the
    // bits above the lowest byte.
    const int32_t anycast = kOwn | 0x8000 | (1 << 8);
    make(anycast);
    auto m = localMessage(0, 9, anycast, anycast, 4, 1);
    uint32_t ip = 0xC6120001;
    uint16_t port = 7300;
    // The sender follows the header in host byte order, address at 36 and port at 40, which moves
    // the payload to 42. The socket address filled in later is in network order, hence the ntohl
    // and ntohs in the checks.
    std::memcpy(m.data() + 36, &ip, 4);
    std::memcpy(m.data() + 40, &port, 2);
    std::memset(m.data() + 42, 0x77, 4);
    ASSERT_GT(put(1, m), 0);
    std::vector<unsigned char> out(10240);
    struct sockaddr_in addr;
    // Filled with a pattern so that fields the call forgot to set could not pass by chance.
    std::memset(&addr, 0xEE, sizeof addr);
    CommPathTxRxArg take = {&addr, out.data(), 10238};
    // 46 bytes go in and 40 come out. The six sender bytes are cut, the flag at 32 is cleared and
    // the payload moves from offset 42 to 36.
    ASSERT_EQ(recvFromDataXBarTxRxAgent(&agent, 1, &take), 40);
    EXPECT_EQ(take.address, &addr);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), ip);
    EXPECT_EQ(ntohs(addr.sin_port), port);
    EXPECT_EQ(word(out.data(), 32), 0);
    EXPECT_EQ(word(out.data(), 36), 0x77777777);

    // For an anycast peer the sender is required, since without it there is no client address to
    // reply to. This is the reverse of the rule for a node peer.
    auto noSender = localMessage(0, 9, anycast, anycast, 4);
    ASSERT_GT(put(1, noSender), 0);
    take = {&addr, out.data(), 10238};
    EXPECT_EQ(recvFromDataXBarTxRxAgent(&agent, 1, &take), -1);
    ASSERT_GT(put(1, m), 0);
    take = {nullptr, out.data(), 10238}; // nowhere to put the address
    EXPECT_EQ(recvFromDataXBarTxRxAgent(&agent, 1, &take), -1);
}

TEST_F(TxRxAgent, IncomingFromARemoteNodeIsCheckedCountedAndTranslated) {
    make(kPeer);
    // The length is kept apart from the vector so that a message can be cut short: 41 is one byte
    // less than header plus address, and 30 is less than a header. The expected class matters only
    // for accepted rows.
    struct Case {
        const char *what;
        std::vector<unsigned char> m;
        int32_t length;
        bool accepted;
        int32_t flowClass;
    } cases[] = {
        {"data", localMessage(0, 12, kPeer, kOwn, 8), 44, true, 1},
        {"control", localMessage(3, 12, kPeer, kOwn, 20), 56, true, 0},
        {"connection class", localMessage(1, 12, kPeer, kOwn, 8), 44, false, 0},
        {"speaks for this node", localMessage(0, 12, kOwn, kOther, 8), 44, false, 0},
        {"sender flag without address", localMessage(0, 12, kPeer, kOwn, 0, 1), 41, false, 0},
        {"shorter than a header", localMessage(0, 12, kPeer, kOwn, 0), 30, false, 0},
    };
    // Taken by non-const reference because accepting translates the message in place.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t length = acceptDataXBarTxRxIncoming(&agent, c.m.data(), c.length);
        if (!c.accepted) {
            EXPECT_EQ(length, -1);
            continue;
        }
        ASSERT_EQ(length, c.length);
        EXPECT_EQ(word(c.m.data(), 0), c.flowClass);
        EXPECT_EQ(word(c.m.data(), 12), kPeer);
        EXPECT_EQ(word(c.m.data(), 16), kOwn);
        // The payload type 7 from the local header becomes the user word at offset 28 of the flow
        // header.
        EXPECT_EQ(word(c.m.data(), 28), 7);
    }
    // Both accepted messages share one address and path, so they fall into a single entry, and the
    // refused ones created none.
    ASSERT_EQ(stats(), 1);
    EXPECT_EQ(entry(0)->address, kPeer);
    EXPECT_GE(entry(0)->received, 2);

    // Through the tunnel as the receive thread takes it.
    auto m = localMessage(0, 12, kPeer, kOwn, 8);
    // Direction 0 runs the same check and translation when the message is taken out, so the caller
    // sees the flow layout already.
    ASSERT_GT(put(0, m), 0);
    std::vector<unsigned char> out(10240);
    CommPathTxRxArg take = {nullptr, out.data(), 10238};
    ASSERT_EQ(recvFromDataXBarTxRxAgent(&agent, 0, &take), 44);
    EXPECT_EQ(word(out.data(), 0), DATAXBAR_FLOW_CLASS_DATA);
}

TEST_F(TxRxAgent, ClientOfASubAddressSpeaksOnlyForItself) {
    const int32_t sub = kOwn | 7;
    make(sub);
    auto m = localMessage(0, 12, kOther, kPeer, 8);
    // The claimed sender is another node, yet the message is accepted: the agent writes its own
    // sub address over the claim and leaves the destination as it was.
    ASSERT_EQ(acceptDataXBarTxRxIncoming(&agent, m.data(), 44), 44);
    EXPECT_EQ(word(m.data(), 12), sub);
    EXPECT_EQ(word(m.data(), 16), kPeer);
    // Without node addressing the address's record decides; none here.
    auto raw = localMessage(3, 12, -1, -1, 20);
    EXPECT_EQ(acceptDataXBarTxRxIncoming(&agent, raw.data(), 56), -1);
}

TEST_F(TxRxAgent, ARemoteNodeCannotSpeakForALocalAddressOfThisNode) {
    make(kPeer);
    // Sub and anycast addresses of this node are served by their own
    // agents; a neighbour that claims one would talk into a local
    // client's flow.
    const int32_t sub = kOwn | 7;
    const int32_t anycast = kOwn | DATAXBAR_ANYCAST_BIT | 0x0100;
    // Confirms that both values are what the test needs them to be; otherwise a refusal below
    // could have a different cause.
    ASSERT_TRUE(isDataXBarSubAddress(kOwn, sub));
    ASSERT_TRUE(isDataXBarAnyCastAddress(kOwn, anycast));
    for (int32_t claimed : {sub, anycast}) {
        SCOPED_TRACE(claimed);
        auto m = localMessage(0, 12, claimed, kOwn, 8);
        EXPECT_EQ(acceptDataXBarTxRxIncoming(&agent, m.data(), 44), -1);
    }
    // The check runs before the counting, so a refused sender leaves no entry.
    EXPECT_EQ(stats(), 0);
    // Sub addresses of other nodes pass as before.
    auto other = localMessage(0, 12, kOther | 7, kOwn, 8);
    EXPECT_EQ(acceptDataXBarTxRxIncoming(&agent, other.data(), 44), 44);
}

TEST_F(TxRxAgent, AFloodOfDistinctSendersKeepsTheStatisticsBounded) {
    make(kPeer);
    // Builds a new message for each use, since an accepted one has been rewritten to the flow
    // layout and would not pass as local again.
    auto known = [] { return localMessage(0, 12, kPeer, kOwn, 0); };
    ASSERT_EQ(acceptDataXBarTxRxIncoming(&agent, known().data(), 36), 36);
    const int32_t senders = DATAXBAR_TXRX_STAT_MAX_ENTRIES + 1000;
    for (int32_t i = 0; i < senders; ++i) {
        // Starts at node 4, beyond the three nodes named above, so each sender is a new address
        // and none is this node or its peer.
        auto m = localMessage(0, 12, (i + 4) << 16, kOwn, 0);
        // Messages are accepted even after the table is full. The limit costs a new sender its
        // statistics, not its traffic.
        ASSERT_EQ(acceptDataXBarTxRxIncoming(&agent, m.data(), 36), 36);
    }
    EXPECT_LE(stats(), DATAXBAR_TXRX_STAT_MAX_ENTRIES);
    // What was known before the flood is still counted.
    ASSERT_EQ(acceptDataXBarTxRxIncoming(&agent, known().data(), 36), 36);
    bool counted = false;
    // Two receipts, one before and one after the flood, show that the old entry was neither pushed
    // out nor reset. If it were missing, the flag would stay false.
    for (int i = 0; i < stats(); ++i)
        if (entry(i)->address == kPeer && entry(i)->path == 12) counted = entry(i)->received == 2;
    EXPECT_TRUE(counted);
}

TEST_F(TxRxAgent, StatisticsEntriesExpireAfterAQuietPeriod) {
    // Uses an array of its own, since the clean pass works on arrays, and leaves the fixture's
    // agent unmade.
    DataXBarTxRxAgentArray array;
    ASSERT_EQ(initDataXBarTRAgentArray(&array), 0);
    DataXBarTxRxAgent *a = createDataXBarTxRxArrayAgent(&array, kOwn, kPeer);
    ASSERT_NE(a, nullptr);
    DataXBarTxRxAgentInit init = {kOwn, kPeer, nullptr};
    ASSERT_EQ(initDataXBarTxRxAgent(a, &init), 0);
    auto busy = localMessage(0, 12, kPeer, kOwn, 0);
    auto quiet = localMessage(0, 13, kPeer, kOwn, 0);
    // Direction 0 counts as received. Same address but different paths give two entries.
    ASSERT_EQ(updateDataXBarTxRxStatistics(a, busy.data(), 0), 0);
    ASSERT_EQ(updateDataXBarTxRxStatistics(a, quiet.data(), 0), 0);
    auto at = [&](int i) {
        return static_cast<DataXBarTxRxStatisticEntry *>(getFromVArray(&a->statistics, i));
    };
    // Moves each entry's last refresh seven seconds into the past, which stands in for waiting.
    auto backdate = [&] {
        for (int i = 0; i < getVArraySize(&a->statistics); ++i) at(i)->lastRefresh.tv_sec -= 7;
    };
    ASSERT_EQ(getVArraySize(&a->statistics), 2);
    EXPECT_EQ(at(0)->path, 12); // ordered by path
    ASSERT_EQ(cleanDataXBarTRAgentArray(&array), 0);
    EXPECT_EQ(getVArraySize(&a->statistics), 2); // not old yet

    backdate();
    ASSERT_EQ(cleanDataXBarTRAgentArray(&array), 0); // counts cleared, kept
    ASSERT_EQ(getVArraySize(&a->statistics), 2);
    EXPECT_EQ(at(0)->received, 0);
    // Only the busy path gets a new count, so at the next due pass it differs from the quiet one,
    // whose count is still 0. An entry goes when a due pass finds it without traffic since the
    // last one.
    ASSERT_EQ(updateDataXBarTxRxStatistics(a, busy.data(), 0), 0);
    backdate();
    ASSERT_EQ(cleanDataXBarTRAgentArray(&array), 0); // the quiet one goes
    ASSERT_EQ(getVArraySize(&a->statistics), 1);
    EXPECT_EQ(at(0)->path, 12);
    // Two rounds are needed: the first clears the count left from above, the second finds 0 and
    // removes the entry.
    backdate();
    cleanDataXBarTRAgentArray(&array);
    backdate();
    cleanDataXBarTRAgentArray(&array);
    EXPECT_EQ(getVArraySize(&a->statistics), 0);
    // Without a node nobody removes the agent itself.
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&array, kOwn, kPeer), a->slot);
    EXPECT_EQ(destroyDataXBarTRAgentArray(&array), 0);
}

TEST(TxRxAgentArray, LookupRemovalAndSendingUnderTheLock) {
    DataXBarTxRxAgentArray array;
    ASSERT_EQ(initDataXBarTRAgentArray(&array), 0);
    DataXBarTxRxAgent *a = createDataXBarTxRxArrayAgent(&array, kOwn, kPeer);
    ASSERT_NE(a, nullptr);
    // An address pair is taken as soon as its agent is created, even before init, so a second
    // create gets null.
    EXPECT_EQ(createDataXBarTxRxArrayAgent(&array, kOwn, kPeer), nullptr);
    auto m = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kOwn, kPeer, 4);
    CommPathTxRxArg msg = {nullptr, m.data(), 40};
    // Made but not initialised yet: nothing to send to.
    EXPECT_EQ(sendToDataXBarTxRxArrayAgent(&array, kOwn, kPeer, &msg), DATAXBAR_TXRX_NO_AGENT);
    DataXBarTxRxAgentInit init = {kOwn, kPeer, nullptr};
    ASSERT_EQ(initDataXBarTxRxAgent(a, &init), 0);
    ASSERT_EQ(startDataXBarTxRxAgent(a), 0);
    // Kept in a local because the agent must not be read any more once it has been deleted.
    const int32_t slot = a->slot;
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&array, kOwn, kPeer), slot);
    EXPECT_EQ(getDataXBarTxRxArrayAgent(&array, slot), a);
    EXPECT_EQ(sendToDataXBarTxRxArrayAgent(&array, kOwn, kPeer, &msg), 40);
    EXPECT_EQ(sendToDataXBarTxRxArrayAgent(&array, kOwn, kOther, &msg), DATAXBAR_TXRX_NO_AGENT);

    EXPECT_EQ(delDataXBarArrayTxRxAgent(&array, slot), 0); // joins its running threads
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&array, kOwn, kPeer), -1);
    EXPECT_EQ(getDataXBarTxRxArrayAgent(&array, slot), nullptr);
    // The slot is empty now, and deleting it again is an error and not a silent success.
    EXPECT_EQ(delDataXBarArrayTxRxAgent(&array, slot), -1);
    EXPECT_EQ(sendToDataXBarTxRxArrayAgent(&array, kOwn, kPeer, &msg), DATAXBAR_TXRX_NO_AGENT);

    // The array's stop dismisses what is left, running or not.
    for (int32_t peer : {kPeer, kOther}) {
        DataXBarTxRxAgent *b = createDataXBarTxRxArrayAgent(&array, kOwn, peer);
        ASSERT_NE(b, nullptr);
        DataXBarTxRxAgentInit bi = {kOwn, peer, nullptr};
        ASSERT_EQ(initDataXBarTxRxAgent(b, &bi), 0);
        ASSERT_EQ(startDataXBarTxRxAgent(b), 0);
    }
    ASSERT_EQ(startDataXBarTxRxAgentArray(&array), 0);
    EXPECT_EQ(stopDataXBarTxRxAgentArray(&array), 0);
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&array, kOwn, kOther), -1);
    // Stop has emptied the array by itself, so destroy finds no agents left.
    EXPECT_EQ(getZENTResourceArrayInuseSize(&array.agents), 0);
    EXPECT_EQ(destroyDataXBarTRAgentArray(&array), 0);
    EXPECT_EQ(selDataXBarFlowPath(1, 2), 0);
    EXPECT_EQ(selDataXBarFlowPath(0, 2), -1);
}

// ---- Inside a node ------------------------------------------------------------------

class TxRxInNode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.make(kOwn, 0));
        routing = node.routing();
        // Each neighbour gets its own path, 12 and 13, so a forwarded message shows by its path
        // which route was chosen.
        ASSERT_EQ(addDataXBarNeighbor(routing, kPeer, 4, 12), 1);
        ASSERT_EQ(addDataXBarNeighbor(routing, kOther, 4, 13), 1);
        peerAgent = agentFor(kPeer);
        otherAgent = agentFor(kOther);
    }
    // Creates the agent in the node's own array, where forwarding looks for it, and passes the
    // node so that routing is available. Its threads are not started, so queued messages stay in
    // place for the test to inspect.
    DataXBarTxRxAgent *agentFor(int32_t peer) {
        DataXBarTxRxAgent *a = createDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, peer);
        EXPECT_NE(a, nullptr);
        DataXBarTxRxAgentInit init = {kOwn, peer, node.node};
        EXPECT_EQ(initDataXBarTxRxAgent(a, &init), 0);
        return a;
    }
    node_kit::TestNode node;
    DataXBarRoutingAgent *routing = nullptr;
    DataXBarTxRxAgent *peerAgent = nullptr;
    DataXBarTxRxAgent *otherAgent = nullptr;
};

TEST_F(TxRxInNode, MessageForAnotherNodeGoesToTheRouteViaAgent) {
    auto m = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kPeer, kOther, 8);
    CommPathTxRxArg msg = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    // Forwarding is asked of the agent the message came in on, but the message ends up in the
    // queue of the agent for the next hop.
    ASSERT_EQ(forwardByDataXBarTxRxAgent(peerAgent, &msg), 44);
    ASSERT_EQ(otherAgent->tunnel.queue1.count, 1);
    std::vector<unsigned char> out(10240);
    struct sockaddr_in addr;
    CommPathTxRxArg take = {&addr, out.data(), 10238};
    ASSERT_EQ(recvFromDataXBarTxRxAgent(otherAgent, 1, &take), 44);
    EXPECT_EQ(word(out.data(), 0), 0);  // local data class
    // The message arrived with path 12; forwarding replaced it with the one belonging to the
    // chosen route.
    EXPECT_EQ(word(out.data(), 8), 13); // the route's path
    EXPECT_EQ(word(out.data(), 20), kOther);

    // Node 9 is not a neighbour and no route leads there, so the message is refused and not queued
    // anywhere.
    auto nowhere = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kPeer, 9 << 16, 8);
    msg = {nullptr, nowhere.data(), static_cast<int32_t>(nowhere.size())};
    EXPECT_EQ(forwardByDataXBarTxRxAgent(peerAgent, &msg), -1);
    // Never back to the neighbour it came from.
    auto back = flowMessage(DATAXBAR_FLOW_CLASS_DATA, 12, kOther, kPeer, 8);
    msg = {nullptr, back.data(), static_cast<int32_t>(back.size())};
    EXPECT_EQ(forwardByDataXBarTxRxAgent(peerAgent, &msg), -1);
}

TEST_F(TxRxInNode, ReceiveStepHandsOwnTrafficToFlowControlAndForwardsTheRest) {
    auto own = localMessage(3, 12, kPeer, kOwn, 20);
    int32_t minusOne = -1;
    // Offset 28 is the last route word of the local layout, which the builder sets to 9. With -1
    // in its place the message is meant for no single flow.
    std::memcpy(own.data() + 28, &minusOne, 4); // control for the agent itself
    CommPathTxRxArg msg = {nullptr, own.data(), static_cast<int32_t>(own.size())};
    ASSERT_GT(commDataTunnelRecvFunc(&peerAgent->tunnel, 0, &msg), 0);
    // One receive step is run by hand and returns 1 for the message it handled. The destination is
    // this node, so it is passed to flow control's incoming queue.
    EXPECT_EQ(stepDataXBarTxRxAgentRecv(peerAgent), 1);
    EXPECT_EQ(node.flows()->tunnel.queue0.count, 1);

    // The same step with a foreign destination leads to the outgoing queue of the other
    // neighbour's agent.
    auto transit = localMessage(0, 12, kPeer, kOther, 8);
    msg = {nullptr, transit.data(), static_cast<int32_t>(transit.size())};
    ASSERT_GT(commDataTunnelRecvFunc(&peerAgent->tunnel, 0, &msg), 0);
    EXPECT_EQ(stepDataXBarTxRxAgentRecv(peerAgent), 1);
    EXPECT_EQ(otherAgent->tunnel.queue1.count, 1);
}

TEST_F(TxRxInNode, CleanPassRemovesIdleAgentsOfVanishedPeersOnly) {
    // This node was never added as a neighbour, so its agent counts as belonging to a vanished
    // peer from the start.
    const int32_t gone = 6 << 16;
    DataXBarTxRxAgent *g = agentFor(gone);
    // Its threads are running, so the clean pass has to deal with a live agent and not only with
    // unstarted ones. The other two agents are just as idle but stay, because their peers are
    // still neighbours.
    ASSERT_EQ(startDataXBarTxRxAgent(g), 0);
    ASSERT_EQ(cleanDataXBarTRAgentArray(&node.node->txrxAgents), 0);
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, gone), -1);
    EXPECT_GE(locateDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, kPeer), 0);
    EXPECT_GE(locateDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, kOther), 0);
    // Once its neighbour is gone, the idle agent goes too.
    ASSERT_EQ(delDataXBarNeighbor(routing, kOther), 0);
    ASSERT_EQ(cleanDataXBarTRAgentArray(&node.node->txrxAgents), 0);
    EXPECT_EQ(locateDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, kOther), -1);
    EXPECT_GE(locateDataXBarTxRxArrayAgent(&node.node->txrxAgents, kOwn, kPeer), 0);
}

} // namespace
