// Routing agent, one thread: neighbours and routes from self-claims, node
// lists and routing tables; local callers' neighbours; random route choice;
// ageing of neighbours and routes with the closing of data paths; the
// periodic messages; hostile messages dropped while the agent goes on.
// The phy is a real one whose slots hold unopened paths: the agent asks it
// whether a path exists, what type it has, and closes it.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "DataCrossBar/DataXBarRoutingAgent.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

// Node ids keep bit 31 and the low 16 bits clear.
constexpr int32_t kOwn = 0x00010000;
// The number in each name sits in bits 16 to 30, so kN5 < kN7 < kN9 also holds for the ids. Tests
// that compare whole messages rely on that order.
constexpr int32_t kN5 = 0x00050000;
constexpr int32_t kN7 = 0x00070000;
constexpr int32_t kN9 = 0x00090000;

using Words = std::vector<int32_t>;

// Words go out in the host's byte order, four bytes each, with no conversion. That is also how
// takeWords reads them back.
std::vector<uint8_t> bytesOf(const Words &words) {
    std::vector<uint8_t> out(words.size() * 4);
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!words.empty()) std::memcpy(out.data(), words.data(), out.size());
    return out;
}

// A local routing message as the phy hands it over: {2, 2, path, body}.
std::vector<uint8_t> localMessage(int32_t path, const Words &body) {
    // The header is three words, 12 bytes, so the body starts at byte 12. The hostile-message test
    // cuts there to get the body alone.
    Words w = {2, 2, path};
    w.insert(w.end(), body.begin(), body.end());
    return bytesOf(w);
}

// The count is the number of records, not of words. A record is {daemon number, length in bytes,
// address, port}, so its second word is 16 for four words, header included. One record makes a
// body of 4 + 4 = 8 words.
Words selfClaimBody(int32_t sender, int32_t type, const std::vector<Words> &records) {
    Words w = {DATAXBAR_ROUTING_SELF_CLAIM, sender, type, static_cast<int32_t>(records.size())};
    for (const Words &r : records) w.insert(w.end(), r.begin(), r.end());
    return w;
}

// For sender 7 listing 9 and the node itself this gives {1, kN7, 2, kN9, kOwn}.
Words nodeListBody(int32_t sender, const Words &ids) {
    Words w = {DATAXBAR_ROUTING_NODE_LIST, sender, static_cast<int32_t>(ids.size())};
    w.insert(w.end(), ids.begin(), ids.end());
    return w;
}

// The count is in pairs of destination and hops, so {{kN9, 2}} becomes {3, sender, 1, kN9, 2}:
// count 1, two words.
Words tableBody(int32_t sender, const std::vector<std::pair<int32_t, int32_t>> &pairs) {
    Words w = {DATAXBAR_ROUTING_TABLE, sender, static_cast<int32_t>(pairs.size())};
    for (auto &p : pairs) {
        w.push_back(p.first);
        w.push_back(p.second);
    }
    return w;
}

// Compares all six fields, life and path type too. The agent's own sort comparator ignores those
// two, so it could not show a route whose life was not reset.
bool sameRoute(const DataXBarRoute &a, const DataXBarRoute &b) {
    return a.destination == b.destination && a.via == b.via && a.path == b.path &&
           a.hops == b.hops && a.life == b.life && a.pathType == b.pathType;
}

// No test starts the agent's threads. Messages, ageing passes and the periodic step are called
// directly, so each test decides the order of events and no locking is needed to look into the
// agent's tables.
struct RoutingAgentTest : ::testing::Test {
    ZENTPhy phy;
    DataXBarRoutingAgent agent;

    void SetUp() override {
        // The fixture's phy member starts with indeterminate bytes, so it is cleared before it is
        // set up.
        std::memset(&phy, 0, sizeof phy);
        ASSERT_EQ(initZENTPhy(&phy), 0);
        // The second value, 0x21, is the node's own type. It comes back as the type word of the
        // self-claim the agent queues.
        DataXBarRoutingAgentConfig c = {kOwn, 0x21, &phy, 32, 64, 81920, 64};
        ASSERT_EQ(initDataXBarRoutingAgent(&agent, &c), 0);
    }
    void TearDown() override {
        // The agent holds a pointer to the phy from its configuration, so it is destroyed first,
        // while the phy is still there.
        EXPECT_EQ(destroyDataXBarRoutingAgent(&agent), 0);
        destroyZENTPhy(&phy);
    }

    // A path in the phy's slot, added but never opened. Slots above 8 are
    // handed out in order: the ones below the wanted slot get filler paths.
    void addPath(int32_t slot, int32_t type = COMM_PATH_TYPE_TCP) {
        // Call this with rising slots within a test when they lie above the daemon paths. After
        // addPath(13) a call for 12 cannot succeed, because 12 was already taken as a filler on
        // the way.
        CommunicationPath tpl;
        std::memset(&tpl, 0, sizeof tpl);
        tpl.ipInfo.type = type;
        tpl.ipInfo.task = type == COMM_PATH_TYPE_TCP ? COMM_PATH_TASK_TCP_CLIENT
                                                     : COMM_PATH_TASK_UDP_SENDER;
        // The zero left by memset would be a valid descriptor. -1 says there is no socket, so
        // closing the path cannot hit a descriptor that belongs to something else.
        tpl.ipInfo.socket = -1;
        tpl.index = -1;
        if (slot <= DATAXBAR_ROUTING_LAST_DAEMON_PATH) {
            // A failed ASSERT leaves only this helper, not the calling test, which goes on with
            // the path missing. The failure is still recorded.
            ASSERT_EQ(addCommunicationPath(&phy, slot, &tpl), slot);
            return;
        }
        for (;;) {
            int got = addCommunicationPath(&phy, -1, &tpl);
            ASSERT_GE(got, 0);
            // A slot above the wanted one means that the wanted one is already taken. Stopping
            // here keeps the loop from filling the phy.
            ASSERT_LE(got, slot);
            if (got == slot) return;
        }
    }
    // Reads the state from the phy's own entry, so a test sees what the agent did to the path and
    // not what the agent believes about it.
    int32_t pathState(int32_t slot) {
        return getCommunicationPathState(getCommunicationPath(&phy, slot));
    }
    // A path that was added but never opened does not count as closed, so a true result after an
    // agent call means that this call closed it.
    bool closed(int32_t slot) { return pathState(slot) == COMM_PATH_STATE_CLOSED; }

    // Takes the whole message with its header, so the path comes from the third word. The result
    // is returned unchecked, since some tests expect messages to be dropped.
    int handle(const std::vector<uint8_t> &m) {
        return handleDataXBarRoutingMessage(&agent, m.data(), static_cast<int32_t>(m.size()));
    }
    // Hands over a body alone and gives the path as an argument, past the header checks. A body
    // that is dropped also returns 0, so tests must look at the tables to learn whether it was
    // applied.
    void act(int32_t path, const Words &body) {
        std::vector<uint8_t> b = bytesOf(body);
        ASSERT_EQ(actDataXBarRoutingAgent(&agent, path, b.data(), static_cast<int32_t>(b.size())), 0);
    }

    // Returns copies in table order. getFromVArray points into the agent's table, and such
    // pointers should not be held across calls that add or remove routes.
    std::vector<DataXBarRoute> routes() {
        std::vector<DataXBarRoute> out;
        for (int i = 0; i < agent.routes.array.size; ++i)
            out.push_back(*static_cast<DataXBarRoute *>(getFromVArray(&agent.routes.array, i)));
        return out;
    }
    // Returns a copy too. If the id is unknown, the failure is recorded and a zeroed neighbour
    // comes back, so callers read life 0 and no paths instead of following a null pointer.
    DataXBarNeighbor neighbor(int32_t id) {
        DataXBarNeighbor *n = findDataXBarNeighbor(&agent, id);
        EXPECT_NE(n, nullptr) << id;
        DataXBarNeighbor copy;
        std::memset(&copy, 0, sizeof copy);
        if (n) copy = *n;
        return copy;
    }
    // Paths come in the order they were added, not sorted, and the expected lists in the tests are
    // written that way.
    std::vector<int32_t> paths(int32_t id) {
        DataXBarNeighbor n = neighbor(id);
        return std::vector<int32_t>(n.paths, n.paths + n.pathCount);
    }

    // Direction 0 holds what arrives for the agent, direction 1 what the agent wants sent.
    int queued(int direction) {
        return direction == 0 ? agent.tunnel.queue0.count : agent.tunnel.queue1.count;
    }
    // The next queued message of a direction (the caller checked one is there).
    Words takeWords(int direction) {
        std::vector<uint8_t> buf(DATAXBAR_ROUTING_MSG_BUFFER);
        CommPathTxRxArg msg = {nullptr, buf.data(), static_cast<int32_t>(buf.size())};
        // Reading also removes the message, so a second call gives the next one and queued() falls
        // by one.
        int n = commDataTunnelSendFunc(&agent.tunnel, direction, &msg);
        EXPECT_GT(n, 0);
        EXPECT_EQ(n % 4, 0);
        // A failed read gives no words. Converting a negative n to size_t would ask for a huge
        // vector.
        Words w(n > 0 ? static_cast<size_t>(n) / 4 : 0);
        if (n > 0) std::memcpy(w.data(), buf.data(), w.size() * 4);
        return w;
    }

    // Neighbour 7 on data path 12 with its direct route.
    void neighbourSevenOnTwelve() {
        // Type 5 is arbitrary. The result is one neighbour with life 6 and one route {kN7, kN7,
        // 12, 1, 8, TCP}, the starting point many tests count from.
        addPath(12);
        ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 5, 12), 1);
    }
};

/* ---- Self-claims and local neighbours ------------------------------------ */

TEST_F(RoutingAgentTest, SelfClaimOnDaemonPathMakesNeighbourWithoutRoute) {
    // One TCP daemon record {0, 16, 127.0.0.2, 5000} and one UDP record.
    Words tcp = {0, 16, 0x7F000002, 5000};
    // 0x7F000003 is 127.0.0.3. The address and port differ from the TCP record so that a mix-up of
    // the two daemon entries would show.
    Words udp = {1, 16, 0x7F000003, 5001};
    ASSERT_EQ(handle(localMessage(3, selfClaimBody(kN7, 0x42, {tcp, udp}))), 0);

    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 1);
    // Path 3 is a daemon path. It carries routing messages only, so hearing a node there makes it
    // known but not reachable for data.
    EXPECT_EQ(findDataXBarRoute(&agent, kN7, nullptr), -1);
    DataXBarNeighbor n = neighbor(kN7);
    // Life counts ageing passes of two seconds each, so 6 is about 12 seconds of silence.
    // lifeReset is the value life returns to on a refresh.
    EXPECT_EQ(n.life, 6);
    EXPECT_EQ(n.lifeReset, 6);
    EXPECT_EQ(n.type, 0x42);
    EXPECT_EQ(paths(kN7), std::vector<int32_t>({3}));
    EXPECT_EQ(getDataXBarNeighborType(&agent, kN7), 0x42);
    EXPECT_EQ(hasDataXBarNeighborPath(&agent, kN7, 3), 1);

    int32_t out[8] = {0};
    // length goes in as the room in bytes, here 32, and comes out as the record's size, here 16.
    // It has to be set again before each call.
    int32_t length = sizeof out;
    ASSERT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 0, out, &length), 0);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Words(out, out + 4), tcp);
    length = sizeof out;
    ASSERT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 1, out, &length), 0);
    EXPECT_EQ(Words(out, out + 4), udp);
    // Daemon 3 was not advertised; 5 has no entry at all; too small a room.
    length = sizeof out;
    EXPECT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 3, out, &length), -1);
    EXPECT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 5, out, &length), -1);
    // One byte less than the 16-byte record: the call fails rather than handing out part of it.
    length = 15;
    EXPECT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 0, out, &length), -1);
}

TEST_F(RoutingAgentTest, SelfClaimThroughTheTunnelAndItsRepeatRefreshes) {
    std::vector<uint8_t> m = localMessage(3, selfClaimBody(kN7, 1, {{0, 16, 0x7F000002, 5000}}));
    CommPathTxRxArg put = {nullptr, m.data(), static_cast<int32_t>(m.size())};
    // Enters the way a received message does, into the queue of direction 0, from which
    // processDataXBarRoutingIncoming takes it. The return value is the number of bytes accepted.
    ASSERT_EQ(commDataTunnelRecvFunc(&agent.tunnel, 0, &put), static_cast<int>(m.size()));
    processDataXBarRoutingIncoming(&agent);
    ASSERT_EQ(hasDataXBarNeighbor(&agent, kN7), 1);

    // Ageing asks the phy about a neighbour's paths, so slot 3 gets a real path before the two
    // passes run.
    addPath(3, COMM_PATH_TYPE_UDP);
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    // 6 at the claim, less one for each of the two passes.
    EXPECT_EQ(neighbor(kN7).life, 4);
    // The next claim resets life and replaces the daemon information.
    ASSERT_EQ(handle(localMessage(3, selfClaimBody(kN7, 1, {{3, 16, 0x7F000009, 80}}))), 0);
    EXPECT_EQ(neighbor(kN7).life, 6);
    int32_t out[4];
    int32_t length = sizeof out;
    // The second claim carries daemon 3 only, and the record of daemon 0 from the first claim is
    // gone: a claim replaces the whole set and does not merge into it.
    EXPECT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 0, out, &length), -1);
    length = sizeof out;
    ASSERT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 3, out, &length), 0);
    EXPECT_EQ(out[2], 0x7F000009);
    // Hearing the neighbour again on the same path does not list the path twice.
    EXPECT_EQ(paths(kN7), std::vector<int32_t>({3}));
}

TEST_F(RoutingAgentTest, AddNeighbourReportsWhatIsNewAndAddsDirectRoutes) {
    // The two paths have different types so that the routes below show that the type is taken from
    // the phy's path.
    addPath(12, COMM_PATH_TYPE_TCP);
    addPath(13, COMM_PATH_TYPE_UDP);
    // The result is 1 for a new neighbour, 2 for a new path of a known one, 0 when nothing changed
    // and -1 when refused.
    struct Step {
        int32_t id, type, path;
        int result;
        size_t routes;
    };
    // The steps run on one agent and build on each other: the second gives 0 only because the
    // first added the same id and path. The id 7 has low bits set, which local callers may use,
    // while a message from such a sender is dropped.
    const Step steps[] = {
        {7, 5, 12, 1, 1},      // new neighbour, direct route over 12
        {7, 5, 12, 0, 1},      // nothing new
        {7, 5, 13, 2, 2},      // a second path and a second direct route
        {7, 5, 2, 2, 2},       // a daemon path: a path, never a route
        {kOwn, 1, 14, 1, 2},   // the node itself: a neighbour but no route
        {8, 3, -1, -1, 2},     // no such path id
    };
    for (const Step &s : steps)
        EXPECT_EQ(addDataXBarNeighbor(&agent, s.id, s.type, s.path), s.result)
            << s.id << " on " << s.path;
    std::vector<DataXBarRoute> r = routes();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(sameRoute(r[0], {7, 7, 12, 1, 8, COMM_PATH_TYPE_TCP}));
    EXPECT_TRUE(sameRoute(r[1], {7, 7, 13, 1, 8, COMM_PATH_TYPE_UDP}));
    // Path 2 is kept as a path of the neighbour although it gave no route, and it stands last
    // because it was added last.
    EXPECT_EQ(paths(7), std::vector<int32_t>({12, 13, 2}));
    EXPECT_EQ(getDataXBarNeighborType(&agent, 7), 5);
    // The refused step left no half-made neighbour 8 behind.
    EXPECT_EQ(getDataXBarNeighborType(&agent, 8), -1);
}

TEST_F(RoutingAgentTest, LocalAddressesOfEveryKindAreNeighbours) {
    // Sub address, multicast group and anycast address: none is a node id.
    const int32_t sub = kOwn | 0x0003;
    // The value does not fit a positive int32_t, so this id is negative. Neighbour lookup has to
    // work for negative keys as well.
    const int32_t group = static_cast<int32_t>(0xE0000105u);
    const int32_t anycast = kOwn | 0x8001;
    addPath(20);
    addPath(21, COMM_PATH_TYPE_UDP);
    addPath(22, COMM_PATH_TYPE_UDP);
    EXPECT_EQ(addDataXBarNeighbor(&agent, sub, 3, 20), 1);
    EXPECT_EQ(addDataXBarNeighbor(&agent, group, 5, 21), 1);
    EXPECT_EQ(addDataXBarNeighbor(&agent, anycast, 6, 22), 1);
    // 24000000 microseconds over 2000000 a pass is 12 passes.
    EXPECT_EQ(setDataXBarNeighborLife(&agent, group, 24000000), 0);
    EXPECT_EQ(neighbor(group).life, 12);
    DataXBarRoute r;
    // There is only one route to the address, so the random choice has one possible result and the
    // fields can be compared.
    ASSERT_EQ(findDataXBarRoute(&agent, anycast, &r), 0);
    EXPECT_TRUE(sameRoute(r, {anycast, anycast, 22, 1, 8, COMM_PATH_TYPE_UDP}));
    EXPECT_EQ(hasDataXBarNeighborPath(&agent, group, 21), 1);
    EXPECT_EQ(getDataXBarNeighborType(&agent, sub), 3);
}

TEST_F(RoutingAgentTest, ThirtyThirdPathOfANeighbourIsRefused) {
    // None of the paths 200 to 231 exists in the phy. Adding a neighbour does not ask for that; a
    // path that is missing is dropped later, by ageing.
    for (int32_t p = 0; p < DATAXBAR_ROUTING_MAX_NEIGHBOR_PATHS; ++p)
        ASSERT_EQ(addDataXBarNeighbor(&agent, 7, 1, 200 + p), p == 0 ? 1 : 2);
    EXPECT_EQ(addDataXBarNeighbor(&agent, 7, 1, 300), -1);
    EXPECT_EQ(neighbor(7).pathCount, 32);
    // 231 is the last of the 32 paths held. A known path is recognised before the limit is
    // applied, so a full neighbour can still be added again on its own paths.
    EXPECT_EQ(addDataXBarNeighbor(&agent, 7, 1, 231), 0);
}

TEST_F(RoutingAgentTest, NeighbourLifeIsRoundedUpToAgeingPasses) {
    ASSERT_EQ(addDataXBarNeighbor(&agent, 7, 1, 3), 1);
    struct Case {
        int32_t us;
        int result, life;
    };
    // Microseconds are divided by 2000000 and rounded up: 5000000 gives 2.5, so 3, and 2000001
    // gives 2. INT32_MAX gives 1073.7, so 1074, where adding 1999999 before dividing in 32 bits
    // would overflow. Zero and negative values are refused.
    const Case cases[] = {{5000000, 0, 3}, {4000000, 0, 2}, {1, 0, 1},
                          {2000001, 0, 2}, {INT32_MAX, 0, 1074}, {0, -1, 1074},
                          {-2000000, -1, 1074}};
    // The order matters: the two refused cases expect the 1074 left by the case before them, which
    // shows that a refusal changes neither life nor lifeReset.
    for (const Case &c : cases) {
        EXPECT_EQ(setDataXBarNeighborLife(&agent, 7, c.us), c.result) << c.us;
        EXPECT_EQ(neighbor(7).life, c.life) << c.us;
        EXPECT_EQ(neighbor(7).lifeReset, c.life) << c.us;
    }
    EXPECT_EQ(setDataXBarNeighborLife(&agent, 8, 5000000), -1);
}

/* ---- Node lists and routing tables ----------------------------------------- */

TEST_F(RoutingAgentTest, NodeListOffersTwoHopRoutesSkippingTheNodeItself) {
    // A list is accepted only from a neighbour that uses the path it came on, so 7 has to be known
    // on 12 first.
    neighbourSevenOnTwelve();
    // {2, 2, 12, 1, 7, 2, 9, own} as the in thread gets it.
    ASSERT_EQ(handle(localMessage(12, nodeListBody(kN7, {kN9, kOwn}))), 0);
    DataXBarRoute r;
    ASSERT_EQ(findDataXBarRoute(&agent, kN9, &r), 0);
    EXPECT_TRUE(sameRoute(r, {kN9, kN7, 12, 2, 8, COMM_PATH_TYPE_TCP}));
    EXPECT_EQ(findDataXBarRoute(&agent, kOwn, nullptr), -1);
    // The direct route to 7 and the offered one to 9. The node's own id in the list added nothing.
    EXPECT_EQ(routes().size(), 2u);

    // Offered again: the same route, its life back at 8.
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    act(12, nodeListBody(kN7, {kN9}));
    ASSERT_EQ(findDataXBarRoute(&agent, kN9, &r), 0);
    // The pass took it to 7 and the second offer put it back to 8. The route count shows that the
    // offer matched the old entry instead of adding another.
    EXPECT_EQ(r.life, 8);
    EXPECT_EQ(routes().size(), 2u);
}

TEST_F(RoutingAgentTest, NodeListNeedsItsSenderOnThatPath) {
    // Both paths exist in the phy, so a list on 12 can fail only because its sender is not known
    // there.
    addPath(12);
    addPath(13);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 5, 13), 1);
    act(12, nodeListBody(kN7, {kN9}));   // 7 does not use path 12
    act(12, nodeListBody(kN5, {kN9}));   // 5 is no neighbour
    act(3, nodeListBody(kN7, {kN9}));    // daemon paths carry no routes
    EXPECT_EQ(findDataXBarRoute(&agent, kN9, nullptr), -1);
}

// The node's own sub addresses and groups are reached through the node
// itself: a neighbour that lists them offers no route, which would pass
// their traffic to that neighbour.
TEST_F(RoutingAgentTest, ListsOfferNoRoutesToTheNodesOwnAddresses) {
    neighbourSevenOnTwelve();
    addPath(20);
    // A local client's address: the node's own bits with a sub address in the low 16. It has one
    // direct route, over path 20.
    const int32_t client = kOwn | 0x0500;
    ASSERT_EQ(addDataXBarNeighbor(&agent, client, 3, 20), 1);
    act(12, nodeListBody(kN7, {client, kOwn | 1, kN9}));
    act(12, tableBody(kN7, {{client, 1}, {kOwn | 2, 1}, {static_cast<int32_t>(0x80000000u | kOwn | 3), 1}}));
    for (const DataXBarRoute &r : routes()) {
        // The mask drops bit 31 and the low 16 bits, so 0x80010003 becomes 0x00010000 and also
        // counts as the node's own. A plain compare of the upper half would let that third pair
        // through.
        if ((static_cast<uint32_t>(r.destination) & 0x7FFF0000u) == static_cast<uint32_t>(kOwn)) {
            EXPECT_EQ(r.via, client) << std::hex << r.destination;
        }
    }
    // The route is chosen at random, so one query could miss a wrong second route. If the choice
    // is even, 32 queries miss it with a chance of 1 in 2^32.
    for (int i = 0; i < 32; ++i) {
        DataXBarRoute r;
        ASSERT_EQ(findDataXBarRoute(&agent, client, &r), 0);
        EXPECT_EQ(r.path, 20) << "the client's traffic went to neighbour 7";
    }
    EXPECT_EQ(findDataXBarRoute(&agent, kN9, nullptr), 0) << "other nodes are still offered";
}

TEST_F(RoutingAgentTest, RoutingTableOffersOneMoreHop) {
    neighbourSevenOnTwelve();
    // 7 reaches 9 in 2 hops, so through 7 it takes 3. INT_MAX hops cannot be given one more
    // without overflow, so that pair is skipped like those below 1. Skipping one pair does not
    // drop the rest of the table.
    act(12, tableBody(kN7, {{kN9, 2}, {kOwn, 1}, {kN5, 0}, {0x000B0000, INT_MAX},
                            {0x000C0000, -4}}));
    DataXBarRoute r;
    ASSERT_EQ(findDataXBarRoute(&agent, kN9, &r), 0);
    EXPECT_TRUE(sameRoute(r, {kN9, kN7, 12, 3, 8, COMM_PATH_TYPE_TCP}));
    // Pairs that are no route (own id, hops below 1 or at the top) are skipped.
    EXPECT_EQ(findDataXBarRoute(&agent, kOwn, nullptr), -1);
    EXPECT_EQ(findDataXBarRoute(&agent, kN5, nullptr), -1);
    EXPECT_EQ(findDataXBarRoute(&agent, 0x000B0000, nullptr), -1);
    EXPECT_EQ(findDataXBarRoute(&agent, 0x000C0000, nullptr), -1);
}

/* ---- Route queries ------------------------------------------------------------ */

TEST_F(RoutingAgentTest, RandomChoiceReturnsEveryRouteOfADestination) {
    addPath(12);
    addPath(13, COMM_PATH_TYPE_UDP);
    ASSERT_EQ(addDataXBarNeighbor(&agent, 9, 1, 12), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, 9, 1, 13), 2);
    ASSERT_EQ(addDataXBarNeighbor(&agent, 4, 1, 12), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, 10, 1, 13), 1);
    // Both routes to 9 have one hop, so either may be picked. The loop ends once both were seen,
    // and its 500 rounds make a miss practically impossible with an even choice while still ending
    // if one route is never returned.
    std::set<int32_t> seen;
    for (int i = 0; i < 500 && seen.size() < 2; ++i) {
        DataXBarRoute r;
        ASSERT_EQ(findDataXBarRoute(&agent, 9, &r), 0);
        ASSERT_EQ(r.destination, 9);
        seen.insert(r.path);
    }
    EXPECT_EQ(seen, std::set<int32_t>({12, 13}));

    ZENTArray list;
    // The result is the number of routes. The array holds its own storage, which the caller gives
    // back with deleteZENTArray.
    ASSERT_EQ(findDataXBarRouteList(&agent, 9, &list), 2);
    // Six fields of four bytes each.
    EXPECT_EQ(list.elementSize, 24);
    EXPECT_EQ(static_cast<DataXBarRoute *>(getFromVArray(&list, 0))->path, 12);
    EXPECT_EQ(static_cast<DataXBarRoute *>(getFromVArray(&list, 1))->path, 13);
    deleteZENTArray(&list);
    // No route is 0 here, an empty list, whereas findDataXBarRoute answers -1.
    EXPECT_EQ(findDataXBarRouteList(&agent, 11, &list), 0);

    DataXBarRoute r;
    // Asks for a route over a given type of path. Only the route over 13 is UDP, so there is no
    // random choice. With type 7 no route matches.
    ASSERT_EQ(verifyDataXBarRoute(&agent, 9, COMM_PATH_TYPE_UDP, &r), 0);
    EXPECT_EQ(r.path, 13);
    EXPECT_EQ(verifyDataXBarRoute(&agent, 9, 7, &r), -1);

    // Table order: 4, 9 over 12, 9 over 13, 10.
    EXPECT_EQ(locateDataXBarRouteDestination(&agent, 9, 0), 1);
    // With 0 the call gives the first index of a destination, with 1 the index just after its
    // last. So 9 spans [1, 3). For the absent 5 it gives 1, where 5 would go in, and for 10 the
    // end would lie past the table, so -1.
    EXPECT_EQ(locateDataXBarRouteDestination(&agent, 9, 1), 3);
    EXPECT_EQ(locateDataXBarRouteDestination(&agent, 5, 0), 1);
    EXPECT_EQ(locateDataXBarRouteDestination(&agent, 10, 1), -1);
    EXPECT_EQ(locateDataXBarRoutePath(&agent, 9, 13), 2);
    EXPECT_EQ(locateDataXBarRoutePath(&agent, 9, 14), -1);
    // Life and type are left 0 because they take no part in the match. Hops do, as the last lookup
    // shows.
    DataXBarRoute key = {9, 9, 13, 1, 0, 0};
    int index = -1;
    EXPECT_EQ(locateDataXBarRoute(&agent, &key, &index), 2);
    EXPECT_EQ(index, 2);
    key.hops = 2;
    EXPECT_EQ(locateDataXBarRoute(&agent, &key, &index), -1);
}

TEST_F(RoutingAgentTest, AddRouteRulesAndRemoval) {
    addPath(12);
    ASSERT_EQ(addDataXBarNeighbor(&agent, 7, 1, 12), 1);
    struct Case {
        DataXBarRoute route;
        int result;
    };
    // The cases run in order on one table. Result 0 stands both for a refreshed route and for one
    // that is ignored, so only the route count after the loop shows that the last two added
    // nothing.
    const Case cases[] = {
        {{9, 7, 12, 2, 8, 4}, 1},    // through a neighbour that uses the path
        {{9, 7, 12, 2, 3, 4}, 0},    // identical: refreshed
        {{9, 8, 12, 3, 8, 4}, -1},   // via is no neighbour
        {{9, 7, 13, 3, 8, 4}, -1},   // 7 does not use 13
        {{9, 7, 5, 3, 8, 4}, 0},     // daemon path: ignored
        {{kOwn, 7, 12, 2, 8, 4}, 0}, // the node itself: ignored
    };
    for (const Case &c : cases)
        EXPECT_EQ(addDataXBarRoute(&agent, &c.route), c.result) << c.route.via << "/" << c.route.path;
    ASSERT_EQ(routes().size(), 2u);

    // Removing the two-hop route leaves its path open: 9 is no neighbour.
    DataXBarRoute twoHop = {9, 7, 12, 2, 0, 0};
    // Destination, via, path and hops are enough to find it; the life and type of 0 do not matter.
    EXPECT_EQ(delDataXBarRoute(&agent, &twoHop), 0);
    EXPECT_EQ(delDataXBarRoute(&agent, &twoHop), -1);
    EXPECT_FALSE(closed(12));
    // Removing the direct route closes its path.
    DataXBarRoute direct = {7, 7, 12, 1, 0, 0};
    EXPECT_EQ(delDataXBarRoute(&agent, &direct), 0);
    EXPECT_TRUE(closed(12));
    // Only the route and its path are gone. The neighbour stays until it is removed or its life
    // runs out.
    EXPECT_EQ(hasDataXBarNeighbor(&agent, 7), 1);
}

TEST_F(RoutingAgentTest, RemovingANeighbourTakesItsRoutesAndDataPaths) {
    addPath(3, COMM_PATH_TYPE_UDP);
    addPath(12);
    addPath(13);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 3), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 12), 2);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN5, 1, 13), 1);
    // 7 also offers 5, which already has a direct route over 13. Node 5 now has two routes, and
    // only the one through 7 may go with it.
    act(12, nodeListBody(kN7, {kN9, kN5}));
    ASSERT_EQ(routes().size(), 4u);   // 5 direct and through 7, 7 direct, 9 through 7

    // Routes go by their via, not by their destination: 7 direct, 9 through 7 and 5 through 7 all
    // leave.
    EXPECT_EQ(delDataXBarNeighbor(&agent, kN7), 0);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 0);
    std::vector<DataXBarRoute> r = routes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].destination, kN5);
    EXPECT_EQ(r[0].via, kN5);
    EXPECT_TRUE(closed(12));
    EXPECT_FALSE(closed(13));
    EXPECT_FALSE(closed(3));   // daemon paths are the phy's
    EXPECT_EQ(delDataXBarNeighbor(&agent, kN7), -1);
}

TEST_F(RoutingAgentTest, TrafficRefreshesARouteAndItsNeighbour) {
    neighbourSevenOnTwelve();
    // Route and neighbour start at 8 and 6 and lose one each per pass, so 5 and 3 remain.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    ASSERT_EQ(routes()[0].life, 5);
    ASSERT_EQ(neighbor(kN7).life, 3);

    // Traffic is known only by destination and path, so via is -1 and the other fields are 0.
    // Refreshing must match on those two fields alone.
    DataXBarRoute event = {kN7, -1, 12, 0, 0, 0};
    EXPECT_EQ(refreshDataXBarRoute(&agent, &event), 1);
    EXPECT_EQ(routes()[0].life, 8);
    EXPECT_EQ(neighbor(kN7).life, 6);

    // A route or path that does not match is no error: the answer is 0, while -1 is kept for a
    // missing agent.
    DataXBarRoute noRoute = {kN9, -1, 12, 0, 0, 0};
    EXPECT_EQ(refreshDataXBarRoute(&agent, &noRoute), 0);
    DataXBarRoute noPath = {kN7, -1, 40, 0, 0, 0};
    EXPECT_EQ(refreshDataXBarRoute(&agent, &noPath), 0);
}

/* ---- Ageing ---------------------------------------------------------------------- */

TEST_F(RoutingAgentTest, SilentNeighbourDiesInTheSixthPassWithRoutesAndDataPaths) {
    addPath(3, COMM_PATH_TYPE_UDP);
    addPath(12);
    // A claim with no records still makes the neighbour. Only its daemon information is empty.
    ASSERT_EQ(handle(localMessage(3, selfClaimBody(kN7, 1, {}))), 0);
    // The answer is 2, not 1, since the claim has already made 7 a neighbour.
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 12), 2);
    ASSERT_EQ(setDataXBarNeighborLife(&agent, kN7, 12000000), 0);  // 6, as new
    act(12, nodeListBody(kN7, {kN9}));
    ASSERT_EQ(routes().size(), 2u);

    for (int pass = 1; pass <= 5; ++pass) {
        ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
        ASSERT_EQ(hasDataXBarNeighbor(&agent, kN7), 1) << "pass " << pass;
        ASSERT_EQ(neighbor(kN7).life, 6 - pass);
    }
    // The routes have lost five of their eight passes. When they vanish in the next one, it is
    // through the neighbour's death and not through their own age.
    EXPECT_EQ(routes().size(), 2u);
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 0);
    EXPECT_TRUE(routes().empty());
    EXPECT_TRUE(closed(12));
    EXPECT_FALSE(closed(3));
}

TEST_F(RoutingAgentTest, UnrefreshedRouteDiesInTheEighthPassAndClosesItsPath) {
    neighbourSevenOnTwelve();
    // 100 seconds make 50 passes, so the neighbour outlives the route and the route's own ageing
    // is seen alone.
    ASSERT_EQ(setDataXBarNeighborLife(&agent, kN7, 100000000), 0);
    for (int pass = 1; pass <= 7; ++pass) {
        ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
        ASSERT_EQ(routes().size(), 1u) << "pass " << pass;
        ASSERT_EQ(routes()[0].life, 8 - pass);
    }
    EXPECT_FALSE(closed(12));
    // Life 1 falls to 0 and the route is removed. It was a direct route, so its path is closed
    // with it.
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    EXPECT_TRUE(routes().empty());
    EXPECT_TRUE(closed(12));
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 1);
}

TEST_F(RoutingAgentTest, PathGoneFromThePhyEndsItsRoutesAtTheNextPass) {
    addPath(12);
    addPath(13);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 12), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 13), 2);
    // The phy does not tell the agent. Until the next pass the agent still lists path 13 and its
    // route.
    ASSERT_EQ(delCommunicationPath(&phy, 13), 0);
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    EXPECT_EQ(paths(kN7), std::vector<int32_t>({12}));
    std::vector<DataXBarRoute> r = routes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, 12);
}

// A neighbour's connection ends and the phy gives its slot to the next
// connection (another node's): that path is no longer the neighbour's, so
// neither the next ageing pass nor the neighbour's removal may close it.
TEST_F(RoutingAgentTest, SlotReusedByAnotherConnectionIsNotClosedForTheNeighbour) {
    addPath(12);
    addPath(13);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 12), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 13), 2);
    ASSERT_EQ(delCommunicationPath(&phy, 13), 0);
    // New slots come first; once they are all taken the freed 13 is next.
    CommunicationPath tpl;
    std::memset(&tpl, 0, sizeof tpl);
    tpl.ipInfo.type = COMM_PATH_TYPE_TCP;
    tpl.ipInfo.task = COMM_PATH_TASK_TCP_CLIENT;
    tpl.ipInfo.socket = -1;
    tpl.index = -1;
    int got = -1;
    // The bound ends the loop if the phy is full and never gives out 13.
    for (int i = 0; i < ZENT_PHY_MAX_PATHS && got != 13; ++i) got = addCommunicationPath(&phy, -1, &tpl);
    ASSERT_EQ(got, 13) << "the phy reuses the freed slot";

    // Slot 13 holds a path again, so asking only whether it exists would keep it. The agent has to
    // tell the old connection in the slot from the new one.
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    EXPECT_EQ(paths(kN7), std::vector<int32_t>({12})) << "the reused slot left the neighbour";
    for (const DataXBarRoute &r : routes()) EXPECT_NE(r.path, 13);

    // The answer 2 means that the path was new to the neighbour, so it had really been taken off
    // the list.
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 13), 2) << "until it is really given to the neighbour";
    // That connection ends too and the slot, the lowest free one, goes to
    // the next connection at once.
    ASSERT_EQ(delCommunicationPath(&phy, 13), 0);
    ASSERT_EQ(addCommunicationPath(&phy, -1, &tpl), 13);
    // No ageing pass runs between the reuse and this call, so the removal itself has to notice
    // that slot 13 now holds another connection.
    ASSERT_GE(delDataXBarNeighbor(&agent, kN7), 0);
    EXPECT_TRUE(closed(12));
    EXPECT_FALSE(closed(13)) << "another connection's path was closed";
}

// Two neighbours that die in one pass and both list a slot, one from an
// earlier connection in it and one from the connection there now: the
// connection there now is closed.
TEST_F(RoutingAgentTest, NeighboursDyingTogetherOnAReusedSlotCloseItsNewConnection) {
    addPath(12);
    // Neighbour 5 records the first connection in slot 12, and 7 later records the second. Both
    // then list the same number.
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN5, 1, 12), 1);
    ASSERT_EQ(delCommunicationPath(&phy, 12), 0);
    CommunicationPath tpl;
    std::memset(&tpl, 0, sizeof tpl);
    tpl.ipInfo.type = COMM_PATH_TYPE_TCP;
    tpl.ipInfo.task = COMM_PATH_TASK_TCP_CLIENT;
    tpl.ipInfo.socket = -1;
    tpl.index = -1;
    int got = -1;
    for (int i = 0; i < ZENT_PHY_MAX_PATHS && got != 12; ++i) got = addCommunicationPath(&phy, -1, &tpl);
    ASSERT_EQ(got, 12) << "the phy reuses the freed slot";
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 12), 1);
    // One microsecond rounds up to one pass, so both neighbours die in the same one. The stale
    // entry of 5 must not keep the slot from being closed for 7.
    ASSERT_EQ(setDataXBarNeighborLife(&agent, kN5, 1), 0);
    ASSERT_EQ(setDataXBarNeighborLife(&agent, kN7, 1), 0);

    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN5), 0);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 0);
    EXPECT_TRUE(closed(12)) << "the dead neighbour's connection stays open";
}

/* ---- Periodic messages -------------------------------------------------------- */

TEST_F(RoutingAgentTest, NoNodeListWithoutNeighboursNoTableWithoutRoutes) {
    // 0 means that nothing was queued and 1 that a message was, so an empty table costs no
    // traffic.
    EXPECT_EQ(queueDataXBarNodeList(&agent), 0);
    EXPECT_EQ(queueDataXBarRoutingTable(&agent), 0);
    // No daemon is configured: the phy has nothing to claim.
    EXPECT_EQ(queueDataXBarSelfClaim(&agent), 0);
    // The periodic step with every period due sends nothing either.
    agent.selfClaimTime.tv_sec -= 20;
    agent.nodeListTime.tv_sec -= 20;
    agent.tableTime.tv_sec -= 20;
    ASSERT_EQ(processDataXBarRoutingPeriodic(&agent), 0);
    EXPECT_EQ(queued(1), 0);
}

TEST_F(RoutingAgentTest, NodeListAndTableCarryTheTablesInOrder) {
    addPath(12);
    addPath(13);
    // The neighbours are added as 9, 7, 5, while the message below lists 5, 7, 9: the table is
    // sorted by id and not by arrival.
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN9, 1, 12), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN7, 1, 13), 1);
    ASSERT_EQ(addDataXBarNeighbor(&agent, kN5, 1, 3), 1);  // neighbour, no route
    act(13, tableBody(kN7, {{kN9, 1}, {0x000B0000, 4}}));    // 9 in 2 over 7, 11 in 5

    ASSERT_EQ(queueDataXBarNodeList(&agent), 1);
    ASSERT_EQ(queued(1), 1);
    // The path word is 0, followed by type 1, the sender, the count and the ids. 5 is listed
    // although it has no route, since the node list is made from neighbours.
    EXPECT_EQ(takeWords(1), Words({2, 2, 0, 1, kOwn, 3, kN5, kN7, kN9}));

    // 9 can be reached directly in 1 hop and through 7 in 2, and only the 1 is sent. 5 is left
    // out, because the table is made from routes.
    ASSERT_EQ(queueDataXBarRoutingTable(&agent), 1);
    ASSERT_EQ(queued(1), 1);
    // One pair per destination, its fewest hops.
    EXPECT_EQ(takeWords(1), Words({2, 2, 0, 3, kOwn, 3, kN7, 1, kN9, 1, 0x000B0000, 5}));
}

TEST_F(RoutingAgentTest, PeriodicStepSendsWhatIsDueAndAges) {
    neighbourSevenOnTwelve();
    // Nothing is due right after set-up.
    ASSERT_EQ(processDataXBarRoutingPeriodic(&agent), 0);
    EXPECT_EQ(queued(1), 0);
    EXPECT_EQ(neighbor(kN7).life, 6);

    // Makes the node list and one ageing pass due. The table's time is left alone, so exactly one
    // message may be queued.
    agent.nodeListTime.tv_sec -= 6;
    agent.agingTime.tv_sec -= 3;
    ASSERT_EQ(processDataXBarRoutingPeriodic(&agent), 0);
    ASSERT_EQ(queued(1), 1);
    EXPECT_EQ(takeWords(1)[3], DATAXBAR_ROUTING_NODE_LIST);
    EXPECT_EQ(neighbor(kN7).life, 5);
    // Both times were reset: the next step does nothing.
    ASSERT_EQ(processDataXBarRoutingPeriodic(&agent), 0);
    EXPECT_EQ(queued(1), 0);
    EXPECT_EQ(neighbor(kN7).life, 5);

    // Only the table is due now, and since no ageing pass runs the route is still there to be
    // sent.
    agent.tableTime.tv_sec -= 11;
    ASSERT_EQ(processDataXBarRoutingPeriodic(&agent), 0);
    ASSERT_EQ(queued(1), 1);
    EXPECT_EQ(takeWords(1), Words({2, 2, 0, 3, kOwn, 1, kN7, 1}));
}

TEST_F(RoutingAgentTest, SelfClaimCarriesThePhysDaemonInformation) {
    const uint32_t lo = 0x7F000001;
    ASSERT_GE(setupTCPDaemon(&phy, 0, nullptr, &lo, 47311), 0);
    ASSERT_EQ(queueDataXBarSelfClaim(&agent), 1);
    ASSERT_EQ(queued(1), 1);
    Words w = takeWords(1);
    // Three header words, four for type, sender, node type and count, and one record of four.
    ASSERT_EQ(w.size(), 11u);
    EXPECT_EQ(Words(w.begin(), w.begin() + 7), Words({2, 2, 0, 0, kOwn, 0x21, 1}));
    EXPECT_EQ(w[7], 0);
    EXPECT_EQ(w[8], 16);
    EXPECT_EQ(w[10], 47311);

    // The claim, heard by another node, is that node's daemon-0 record.
    DataXBarRoutingAgent other;
    // The second agent needs another id, because a claim that carries the receiver's own id is
    // dropped. It can share the phy, which it only asks about paths here.
    DataXBarRoutingAgentConfig c = {kN7, 1, &phy, 32, 64, 81920, 64};
    ASSERT_EQ(initDataXBarRoutingAgent(&other, &c), 0);
    std::vector<uint8_t> claim = bytesOf(w);
    // Bytes 8 to 11 are the header's third word, the path, written low byte first. The claim was
    // queued with 0 there and the receiver is to see the path it arrived on.
    std::memcpy(claim.data() + 8, "\x01\0\0\0", 4);  // arrived on path 1
    ASSERT_EQ(handleDataXBarRoutingMessage(&other, claim.data(), static_cast<int32_t>(claim.size())), 0);
    struct Seen {
        DataXBarDaemonInfoReceiver receiver;
        std::vector<DataXBarDaemonInfoRecord> records;
        std::vector<int32_t> sizes;
    } seen;
    // The callback is a plain function pointer and the lambda captures nothing, so context is its
    // only way back to the collected records.
    seen.receiver.context = &seen;
    seen.receiver.callback = [](DataXBarDaemonInfoReceiver *r, int32_t index, const void *record,
                                int32_t size) {
        Seen *s = static_cast<Seen *>(r->context);
        EXPECT_EQ(index, -1);
        DataXBarDaemonInfoRecord copy;
        // The record is copied out because the pointer is only known to be good during the call.
        std::memcpy(&copy, record, sizeof copy);
        s->records.push_back(copy);
        s->sizes.push_back(size);
        return 0;
    };
    ASSERT_EQ(getDataXBarAllNeighborDaemonInfo(&other, 0, &seen.receiver), 0);
    ASSERT_EQ(seen.records.size(), 1u);
    // More than the 16 bytes of the wire record, as the receiver also gets the node's id, the path
    // type and the task.
    EXPECT_EQ(seen.sizes[0], 24);
    const DataXBarDaemonInfoRecord &rec = seen.records[0];
    EXPECT_EQ(rec.nodeId, kOwn);
    EXPECT_EQ(rec.pathType, 4);
    EXPECT_EQ(rec.task, 0);
    // The address word passes from claim to record unchanged, so it is compared with the claim and
    // not with lo.
    EXPECT_EQ(rec.address, static_cast<uint32_t>(w[9]));
    EXPECT_EQ(rec.daemonNumber, 0);
    EXPECT_EQ(rec.port, 47311u);
    // Only TCP server daemons are served; the receiver needs its callback.
    EXPECT_EQ(getDataXBarAllNeighborDaemonInfo(&other, 1, &seen.receiver), -1);
    EXPECT_EQ(getDataXBarAllNeighborDaemonInfo(&other, 5, &seen.receiver), -1);
    EXPECT_EQ(getDataXBarAllNeighborDaemonInfo(&other, 9, &seen.receiver), -1);
    seen.receiver.callback = nullptr;
    EXPECT_EQ(getDataXBarAllNeighborDaemonInfo(&other, 0, &seen.receiver), -1);
    EXPECT_EQ(destroyDataXBarRoutingAgent(&other), 0);
}

/* ---- Hostile messages ----------------------------------------------------------- */

TEST_F(RoutingAgentTest, HostileMessagesAreDroppedAndTheAgentGoesOn) {
    // One route and one neighbour to begin with. The checks after each message expect exactly this
    // state.
    neighbourSevenOnTwelve();
    struct Case {
        const char *what;
        std::vector<uint8_t> message;
        // False for the message of class 1: its body is a good node list, which would rightly be
        // applied without the header.
        bool bodyToo = true;  // also hand its body to actDataXBarRoutingAgent
    };
    // Most of these would add a route to 9 if taken. The wrapping counts match the bytes present
    // in 32-bit arithmetic: 0x40000001 * 4 becomes 4, one id, and 0x20000001 * 8 becomes 8, one
    // pair. The count must be checked without that multiplication.
    std::vector<Case> cases = {
        {"empty", {}},
        {"header only", localMessage(12, {})},
        {"type without sender", localMessage(12, {1})},
        {"not class 2", bytesOf({1, 2, 12, 1, kN7, 1, kN9}), false},
        {"own id as sender", localMessage(12, nodeListBody(kOwn, {kN9}))},
        {"sender 0", localMessage(12, nodeListBody(0, {kN9}))},
        {"sender with sub bits", localMessage(12, nodeListBody(kN7 | 1, {kN9}))},
        {"sender with bit 31", localMessage(12, nodeListBody(kN7 | INT_MIN, {kN9}))},
        {"node list count over the bytes", localMessage(12, {1, kN7, 2, kN9})},
        {"node list count 4n wraps", localMessage(12, {1, kN7, 0x40000001, kN9})},
        {"node list count negative", localMessage(12, {1, kN7, -1, kN9})},
        {"node list without count", localMessage(12, {1, kN7})},
        {"table count 8n wraps", localMessage(12, {3, kN7, 0x20000001, kN9, 1})},
        {"table pair cut short", localMessage(12, {3, kN7, 1, kN9})},
        {"table count at INT_MAX", localMessage(12, {3, kN7, INT_MAX, kN9, 1})},
        {"type 2", localMessage(12, {2, kN7, 1, kN9})},
        {"type 4", localMessage(12, {4, kN7, 1, kN9})},
        {"type -1", localMessage(12, {-1, kN7, 1, kN9})},
        {"self-claim cut short", localMessage(3, {0, kN9, 1})},
        {"self-claim from own id", localMessage(3, selfClaimBody(kOwn, 1, {{0, 16, 1, 2}}))},
    };
    // Node-list count one byte short of its ids.
    std::vector<uint8_t> cut = localMessage(12, nodeListBody(kN7, {kN9, kN5}));
    // Two ids need 8 bytes and 7 are left. 9 is whole, yet no route to it may appear: a node list
    // with too few bytes is dropped entirely.
    cut.pop_back();
    cases.push_back({"node list one byte short", cut});

    for (const Case &c : cases) {
        // The result is not checked, since what counts is that the tables stay the same. The empty
        // message is passed as a null pointer with size 0.
        handleDataXBarRoutingMessage(&agent, c.message.empty() ? nullptr : c.message.data(),
                                     static_cast<int32_t>(c.message.size()));
        // Only messages longer than the 12-byte header have a body to hand over.
        if (c.bodyToo && c.message.size() > 12) {
            ASSERT_EQ(actDataXBarRoutingAgent(&agent, 12, c.message.data() + 12,
                                              static_cast<int32_t>(c.message.size() - 12)),
                      0)
                << c.what;
        }
        // The one route is the direct one to 7, so neither a new route nor the loss of the old one
        // goes unseen.
        EXPECT_EQ(routes().size(), 1u) << c.what;
        EXPECT_EQ(hasDataXBarNeighbor(&agent, kN9), 0) << c.what;
        EXPECT_EQ(hasDataXBarNeighbor(&agent, kOwn), 0) << c.what;
        EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7 | 1), 0) << c.what;
    }
    // Still serving: a good node list is applied.
    ASSERT_EQ(handle(localMessage(12, nodeListBody(kN7, {kN9}))), 0);
    EXPECT_EQ(findDataXBarRoute(&agent, kN9, nullptr), 0);
}

/* ---- Floods ------------------------------------------------------------------------ */

// A peer on a data path may list any number of destinations and hop counts,
// and anyone on a daemon path may claim to be any number of nodes: what
// arrives over the wire never grows the tables past their ceilings, and
// what the node's own callers add still goes in.
TEST_F(RoutingAgentTest, FloodsOfClaimsAndListsStayWithinTheTablesCeilings) {
    neighbourSevenOnTwelve();
    // Routing tables of distinct destinations, and one destination under
    // every hop count.
    const int32_t perMessage = 1000;
    // The messages hold more than twice as many destinations as the ceiling allows. Integer
    // division may lose part of a thousand, which the 2 more than makes up for.
    for (int32_t m = 0; m < 2 * DATAXBAR_ROUTING_MAX_ROUTES / perMessage + 2; ++m) {
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (int32_t i = 0; i < perMessage; ++i)
            pairs.push_back({0x00200000 + m * perMessage + i, 1});
        ASSERT_EQ(handle(localMessage(12, tableBody(kN7, pairs))), 0);
    }
    std::vector<std::pair<int32_t, int32_t>> hops;
    // Hops are part of what makes a route distinct, so each of these pairs would be an entry of
    // its own for the same destination.
    for (int32_t h = 1; h <= perMessage; ++h) hops.push_back({kN9, h});
    // Still 0 with the table full: entries that do not fit are left out without failing the
    // message.
    ASSERT_EQ(handle(localMessage(12, tableBody(kN7, hops))), 0);
    EXPECT_LE(routes().size(), static_cast<size_t>(DATAXBAR_ROUTING_MAX_ROUTES));

    // Self-claims of every node id there is.
    int32_t claimed = 0;
    // Starts at 2 because 1 is the node itself, and ends at 0x7FFF so that bit 31 stays clear
    // after the shift. 7 is left out as it is already a neighbour.
    for (int32_t k = 2; k <= 0x7FFF; ++k) {
        if ((k << 16) == kN7) continue;
        // The result is ignored, because claims beyond the ceiling may be refused.
        handle(localMessage(3, selfClaimBody(k << 16, 1, {})));
        ++claimed;
    }
    EXPECT_LE(agent.neighbors.array.size, DATAXBAR_ROUTING_MAX_NEIGHBORS);
    EXPECT_EQ(hasDataXBarNeighbor(&agent, kN7), 1);

    // The node's own callers are not locked out by the flood.
    addPath(20);
    // The ceilings hold for what arrives in messages. A local caller's neighbour and its direct
    // route still go in when the flood has filled both tables.
    EXPECT_EQ(addDataXBarNeighbor(&agent, kOwn | 5, 3, 20), 1);
    DataXBarRoute direct;
    ASSERT_EQ(findDataXBarRoute(&agent, kOwn | 5, &direct), 0);
    EXPECT_EQ(direct.path, 20);
    // Known neighbours and routes are still refreshed.
    EXPECT_EQ(handle(localMessage(12, nodeListBody(kN7, {kN5}))), 0);
    ASSERT_EQ(ageDataXBarRoutingAgent(&agent), 0);
    // This claim comes over data path 12, not a daemon path. It refreshes the known neighbour
    // although no new one would fit.
    EXPECT_EQ(handle(localMessage(12, selfClaimBody(kN7, 5, {}))), 0);
    EXPECT_EQ(neighbor(kN7).life, DATAXBAR_ROUTING_NEIGHBOR_LIFE);
}

TEST_F(RoutingAgentTest, SelfClaimRecordsAreTakenOnlyFromTheBytesThere) {
    // haveDaemon0 says whether the record of daemon 0 can be read back after the claim.
    struct Case {
        const char *what;
        Words body;
        bool haveDaemon0;
    };
    // Bodies are {0, sender, type, count, number, length, address, port}. A count that is too high
    // still gives the whole records present, and a bad record gives none. The cases share one
    // agent, so the first false one after a true one also shows that the older record was cleared.
    const Case cases[] = {
        {"count far over the records", {0, kN7, 1, INT_MAX, 0, 16, 9, 10}, true},
        {"count over the records", {0, kN7, 1, 3, 0, 16, 9, 10}, true},
        {"record cut short", {0, kN7, 1, 1, 0, 16, 9}, false},
        {"record length 0", {0, kN7, 1, 1, 0, 0, 9, 10}, false},
        {"record length negative", {0, kN7, 1, 1, 0, -16, 9, 10}, false},
        {"record longer than the bytes", {0, kN7, 1, 1, 0, 20, 9, 10}, false},
        {"record of the wrong size", {0, kN7, 1, 1, 0, 12, 9, 10, 0}, false},
        {"daemon number 9", {0, kN7, 1, 1, 9, 16, 9, 10}, false},
        {"daemon number -1", {0, kN7, 1, 1, -1, 16, 9, 10}, false},
        {"daemon without entry", {0, kN7, 1, 1, 5, 16, 9, 10}, false},
        {"count negative", {0, kN7, 1, -1, 0, 16, 9, 10}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> m = localMessage(3, c.body);
        ASSERT_EQ(handle(m), 0) << c.what;
        // Bad records do not spoil the claim itself: its sender is a neighbour in each case.
        ASSERT_EQ(hasDataXBarNeighbor(&agent, kN7), 1) << c.what;
        int32_t out[4];
        int32_t length = sizeof out;
        EXPECT_EQ(getDataXBarNeighborDaemonInfo(&agent, kN7, 0, out, &length) == 0, c.haveDaemon0)
            << c.what;
    }
    // Direct update with bytes shorter than a record header.
    const int32_t rec[2] = {0, 16};
    // A record header is 8 bytes, so from 7 nothing is taken, and that is not an error. An unknown
    // neighbour or a null pointer with a length is one.
    EXPECT_EQ(updateDataXBarNeighborDaemonInfo(&agent, kN7, 1, rec, 7), 0);
    EXPECT_EQ(updateDataXBarNeighborDaemonInfo(&agent, kN9, 1, rec, 8), -1);
    EXPECT_EQ(updateDataXBarNeighborDaemonInfo(&agent, kN7, 1, nullptr, 8), -1);
}

/* ---- Set-up and arguments ---------------------------------------------------- */

TEST_F(RoutingAgentTest, DaemonPathsAreRegisteredUpToEight) {
    // Ids 0 to 7 share the agent's one tunnel, so messages from all of these paths meet in the
    // same queues.
    for (int32_t p = 0; p < 8; ++p)
        EXPECT_EQ(registerDataXBarRoutingAgentPath(&agent, p), &agent.tunnel) << p;
    EXPECT_EQ(registerDataXBarRoutingAgentPath(&agent, 3), &agent.tunnel);  // known already
    EXPECT_EQ(registerDataXBarRoutingAgentPath(&agent, 8), nullptr);
    EXPECT_EQ(registerDataXBarRoutingAgentPath(&agent, -1), nullptr);
    EXPECT_EQ(registerDataXBarRoutingAgentPath(nullptr, 1), nullptr);
}

// Each call has to check the agent before it reads anything else, so none of them needs a set-up
// agent here.
TEST(RoutingAgentArguments, NullAgentAndArgumentsFail) {
    DataXBarRoute r = {1, 1, 12, 1, 8, 4};
    ZENTArray a;
    int32_t length = 16;
    int32_t out[4];
    int index;
    EXPECT_EQ(initDataXBarRoutingAgent(nullptr, nullptr), -1);
    EXPECT_EQ(startDataXBarRoutingAgent(nullptr, nullptr), -1);
    EXPECT_EQ(stopDataXBarRoutingAgent(nullptr, nullptr), -1);
    EXPECT_EQ(destroyDataXBarRoutingAgent(nullptr), -1);
    EXPECT_EQ(addDataXBarNeighbor(nullptr, 1, 1, 12), -1);
    EXPECT_EQ(delDataXBarNeighbor(nullptr, 1), -1);
    EXPECT_EQ(hasDataXBarNeighbor(nullptr, 1), 0);
    // A null agent gives 255 here, neither the 1 of a path that is held nor the -1 used by other
    // calls, so callers should compare with 1.
    EXPECT_EQ(hasDataXBarNeighborPath(nullptr, 1, 12), 255);
    EXPECT_EQ(isNeighborPath(nullptr, 12), 0);
    EXPECT_EQ(findDataXBarNeighbor(nullptr, 1), nullptr);
    EXPECT_EQ(locateDataXBarNeighbor(nullptr, 1, &index), -1);
    EXPECT_EQ(getDataXBarNeighborType(nullptr, 1), -1);
    EXPECT_EQ(setDataXBarNeighborLife(nullptr, 1, 1000), -1);
    EXPECT_EQ(updateDataXBarNeighborDaemonInfo(nullptr, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(getDataXBarNeighborDaemonInfo(nullptr, 1, 0, out, &length), -1);
    EXPECT_EQ(getDataXBarAllNeighborDaemonInfo(nullptr, 0, nullptr), -1);
    EXPECT_EQ(addDataXBarRoute(nullptr, &r), -1);
    EXPECT_EQ(delDataXBarRoute(nullptr, &r), -1);
    EXPECT_EQ(findDataXBarRoute(nullptr, 1, &r), -1);
    EXPECT_EQ(findDataXBarRouteList(nullptr, 1, &a), -1);
    EXPECT_EQ(verifyDataXBarRoute(nullptr, 1, 4, &r), -1);
    EXPECT_EQ(locateDataXBarRoute(nullptr, &r, &index), -1);
    EXPECT_EQ(locateDataXBarRouteDestination(nullptr, 1, 0), -1);
    EXPECT_EQ(locateDataXBarRoutePath(nullptr, 1, 12), -1);
    EXPECT_EQ(refreshDataXBarRoute(nullptr, &r), -1);
    EXPECT_EQ(actDataXBarRoutingAgent(nullptr, 1, out, 16), -1);
    EXPECT_EQ(handleDataXBarRoutingMessage(nullptr, out, 16), -1);
    EXPECT_EQ(ageDataXBarRoutingAgent(nullptr), -1);
    EXPECT_EQ(processDataXBarRoutingPeriodic(nullptr), -1);
    EXPECT_EQ(actRoutingNodeinfo(), 0);
    EXPECT_EQ(describeDataXBarRouteInfo(&r), &r);
    EXPECT_EQ(describeDataXBarRoutingAgentNeighborInfo(nullptr), -1);
}

TEST(RoutingAgentComparators, OrderAndKeys) {
    DataXBarRoute a = {9, 7, 12, 1, 8, 4};
    // b has the lower via but the higher path. That a sorts first shows that path is compared
    // ahead of via.
    DataXBarRoute b = {9, 5, 13, 1, 3, 5};
    // c has the lowest path, 11, yet sorts after b because of its 2 hops.
    DataXBarRoute c = {9, 7, 11, 2, 8, 4};
    DataXBarRoute d = {10, 1, 1, 1, 1, 1};
    EXPECT_LT(sortDataXBarRouteKey(&a, &b), 0);   // same hops: by path
    EXPECT_LT(sortDataXBarRouteKey(&b, &c), 0);   // fewer hops first
    EXPECT_LT(sortDataXBarRouteKey(&c, &d), 0);   // destination first
    DataXBarRoute e = {9, 7, 12, 1, 0, 0};
    EXPECT_EQ(sortDataXBarRouteKey(&a, &e), 0);   // life and type do not count
    EXPECT_GT(locateDataXBarRouteKey(&a, &b), 0); // via 7 after 5
    // a and c differ in path and hops, so this comparator looks only at destination and via.
    EXPECT_EQ(locateDataXBarRouteKey(&a, &c), 0);
    EXPECT_EQ(refreshDataXBarRouteKey(&a, &e), 0);
    // c has more hops but the lower path, 11 against 12. The negative result shows that this key
    // goes by path within a destination.
    EXPECT_LT(refreshDataXBarRouteKey(&c, &a), 0);
    // Subtracting would go wrong here: INT_MIN - INT_MAX wraps to 1 and would put the smallest
    // destination last.
    DataXBarRoute min = {INT_MIN, 0, 0, 0, 0, 0};
    DataXBarRoute max = {INT_MAX, 0, 0, 0, 0, 0};
    EXPECT_LT(sortDataXBarRouteKey(&min, &max), 0);  // no overflow
    DataXBarNeighbor n1, n2;
    // Only the ids are set, because the comparator reads nothing else. Negative ids do occur, for
    // example for multicast groups.
    n1.id = INT_MIN;
    n2.id = 1;
    EXPECT_LT(sortDataXBarNeighborKey(&n1, &n2), 0);
}

}  // namespace
