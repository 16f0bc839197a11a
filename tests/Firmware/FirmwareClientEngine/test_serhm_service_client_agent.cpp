// kora-test-labels: threaded
// kora-test-timeout: 240
// Service client agent over real TCP on loopback against a scripted engine
// peer: the lifecycle, the transport checks, bad input from the engine, the
// drain at stop, and teardowns after lost links racing a user that keeps
// sending updates.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/FirmwareClientEngine/SERHMServiceClientAgent.h"
#include "fake_engine.h"

namespace {

using namespace simmsg;

constexpr int32_t kKey = 3 << 16;

// A client that knows a few names and records, under a lock, what the
// agent's threads tell it.
struct Client {
    RHMClientInterface ops;
    std::mutex m;
    std::map<std::string, int32_t> ids = {{"HW_RESET", 0}, {"HW_PATSPEED", 1}, {"TX_A", 240}};
    std::vector<std::pair<int32_t, uint32_t>> set;
    std::vector<std::pair<std::string, int32_t>> subIds;
    std::map<int32_t, uint32_t> values;

    size_t setCount()
    {
        std::lock_guard<std::mutex> g(m);
        return set.size();
    }
    bool sawValue(int32_t id, float v)
    {
        std::lock_guard<std::mutex> g(m);
        for (auto &s : set)
            if (s.first == id && bitsf(s.second) == v)
                return true;
        return false;
    }
};

Client *of(RHMClientInterface *c) { return reinterpret_cast<Client *>(c); }

int getValues(RHMClientInterface *c, int n, const int32_t *ids, uint32_t *out)
{
    std::lock_guard<std::mutex> g(of(c)->m);
    for (int i = 0; i < n; ++i)
        out[i] = of(c)->values[ids[i]];
    return 0;
}

int setValues(RHMClientInterface *c, int n, const int32_t *ids, const uint32_t *v)
{
    std::lock_guard<std::mutex> g(of(c)->m);
    for (int i = 0; i < n; ++i)
        of(c)->set.push_back({ids[i], v[i]});
    return 0;
}

int variableId(RHMClientInterface *c, const char *name, int32_t *id)
{
    std::lock_guard<std::mutex> g(of(c)->m);
    auto it = of(c)->ids.find(name);
    if (it == of(c)->ids.end())
        return -1;
    *id = it->second;
    return 1;
}

int setSubId(RHMClientInterface *c, const char *name, int32_t, int32_t sub)
{
    std::lock_guard<std::mutex> g(of(c)->m);
    of(c)->subIds.push_back({name, sub});
    return 0;
}

int entriesIn(const char *dir)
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
int threadCount() { return entriesIn("/proc/self/task"); }
int descriptorCount() { return entriesIn("/proc/self/fd"); }

class Agent : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.ops = {getValues, setValues, variableId, nullptr, setSubId, nullptr};
        ASSERT_EQ(0, initScheduler(&sched));
        timer = addTimer(&sched, -1, "RHM Client", 0, 12000, 1000);
        ASSERT_NE(nullptr, timer);
        ASSERT_EQ(0, startScheduler(&schedThread, &sched));
        agent = createSERHMServiceClientAgent();
        ASSERT_NE(nullptr, agent);
    }
    void TearDown() override
    {
        EXPECT_EQ(0, stopSERHMServiceClientAgent(agent));
        EXPECT_EQ(0, discardSERHMServiceClientAgent(agent));
        stopScheduler(&sched);
        joinZENTThread(schedThread, nullptr);
        deleteScheduler(&sched);
    }

    SERHMServiceClientAgentConfig config(RHMClientInterface *c)
    {
        return SERHMServiceClientAgentConfig{c, 0x7F000001u, engine.port(), 3, kKey, timer, 0, 0, 0, 0};
    }
    void initAndStart()
    {
        SERHMServiceClientAgentConfig cfg = config(&client.ops);
        ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
        ASSERT_EQ(0, startSERHMServiceClientAgent(agent));
        ASSERT_TRUE(engine.waitAccepted(engine.accepted() > 0 ? engine.accepted() : 1));
        ASSERT_TRUE(eventually([&] { return engine.connected(); }));
    }
    bool sendReply(const std::vector<ReplyEntry> &e, int32_t count = -1)
    {
        return engine.sendMessage(0x101, replyPayload(true, kKey, e, count));
    }

    Client client;
    FakeEngine engine;
    Scheduler sched;
    SchedulerTimer *timer = nullptr;
    pthread_t schedThread;
    SERHMServiceClientAgent *agent = nullptr;
};

TEST_F(Agent, InitWithoutClientOpensNothingAndResetVariableComesFirst)
{
    SERHMServiceClientAgentConfig none = config(nullptr);
    EXPECT_EQ(-1, initSERHMServiceClientAgent(agent, &none));
    EXPECT_EQ(-1, initSERHMServiceClientAgent(agent, nullptr));
    SERHMServiceClientAgentConfig cfg = config(&client.ops);
    ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
    ASSERT_TRUE(engine.waitAccepted(1));
    EXPECT_EQ(1, engine.accepted()); // the refused inits connected nowhere
    // HW_RESET is sub 0 of the incoming set; the client heard of it.
    int32_t id = -1;
    EXPECT_EQ(0, rhmclictrlSimulatorSubscriptionNameToID(getSERHMServiceClientAgentSDC(agent), "HW_RESET", &id));
    EXPECT_EQ(0, id);
    ASSERT_EQ(1u, client.subIds.size());
    EXPECT_EQ((std::pair<std::string, int32_t>{"HW_RESET", 0}), client.subIds[0]);
    ASSERT_EQ(1u, client.set.size());
    EXPECT_EQ(0, client.set[0].first);
    EXPECT_EQ(1.0f, bitsf(client.set[0].second));
    EXPECT_NE(nullptr, getSERHMServiceClientAgentSimProtocolAgent(agent));
    EXPECT_EQ(nullptr, getSERHMServiceClientAgentFweProtocolAgent(agent));
    EXPECT_EQ(0, isSERHMServiceClientAgentActive(agent)); // not started
}

TEST_F(Agent, AFailedInitLeavesNoLinkBehind)
{
    // No timer: the data controller cannot be built after the link was
    // opened; the link goes again each time.
    SERHMServiceClientAgentConfig cfg = config(&client.ops);
    cfg.timer = nullptr;
    ASSERT_EQ(-1, initSERHMServiceClientAgent(agent, &cfg));
    ASSERT_TRUE(engine.waitAccepted(1));
    const int descriptors = descriptorCount();
    for (int i = 2; i <= 20; ++i) {
        ASSERT_EQ(-1, initSERHMServiceClientAgent(agent, &cfg));
        ASSERT_TRUE(engine.waitAccepted(i));
    }
    EXPECT_TRUE(eventually([&] { return descriptorCount() <= descriptors; })) << descriptorCount();
    EXPECT_EQ(0, isSERHMServiceClientAgentActive(agent));
    EXPECT_EQ(-1, startSERHMServiceClientAgent(agent));
}

TEST_F(Agent, ActiveOnlyWhileRunningAndConnected)
{
    EXPECT_EQ(0, isSERHMServiceClientAgentActive(nullptr));
    EXPECT_EQ(-1, startSERHMServiceClientAgent(agent)); // not initialised
    initAndStart();
    EXPECT_EQ(1, isSERHMServiceClientAgentActive(agent));
    // A second start creates no threads.
    const int threads = threadCount();
    EXPECT_EQ(0, startSERHMServiceClientAgent(agent));
    EXPECT_EQ(threads, threadCount());
    EXPECT_EQ(-1, discardSERHMServiceClientAgent(agent));
    EXPECT_EQ(-1, destroySERHMServiceClientAgent(agent));
    // The engine closes: the agent tears itself down and says so.
    engine.closeConnection();
    EXPECT_TRUE(eventually([&] { return isSERHMServiceClientAgentActive(agent) == 0; }));
    EXPECT_EQ(1, __atomic_load_n(&agent->lost, __ATOMIC_ACQUIRE));
    ZENTArray entries;
    ASSERT_EQ(0, initZENTArray(&entries, 1, 1, sizeof(SimUpdateEntry)));
    SimUpdateEntry u = {0, 0, {1.0f}};
    entries.add(&entries, -1, &u);
    // Once the teardown is through nothing is left to send through.
    EXPECT_TRUE(eventually([&] { return rhmcliUpdateSimulator(agent, kKey, -1, &entries) == -1; }));
    deleteZENTArray(&entries);
    // And it can be brought up again.
    initAndStart();
    EXPECT_EQ(1, isSERHMServiceClientAgentActive(agent));
    EXPECT_EQ(2, engine.accepted());
}

TEST_F(Agent, ALinkThatEndsBeforeStartStillHasEveryThreadJoined)
{
    // The engine hangs up between init and start: the incoming thread finds
    // the link gone at once and tears down while start is still creating
    // threads. The data controller thread must be joined by that teardown,
    // never left behind or run on a controller being destroyed.
    for (int cycle = 1; cycle <= 30; ++cycle) {
        SCOPED_TRACE(cycle);
        SERHMServiceClientAgentConfig cfg = config(&client.ops);
        ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
        ASSERT_TRUE(engine.waitAccepted(cycle));
        ASSERT_TRUE(eventually([&] { return engine.connected(); }));
        engine.closeConnection();
        ASSERT_TRUE(eventually([&] { return !engine.connected(); }));
        startSERHMServiceClientAgent(agent);
        ASSERT_TRUE(eventually([&] { return isSERHMServiceClientAgentActive(agent) == 0; }));
        ASSERT_EQ(0, stopSERHMServiceClientAgent(agent)); // joins the incoming thread
        for (int t = 0; t < SERHM_THREADS; ++t)
            EXPECT_EQ(0, __atomic_load_n(&agent->joinable[t], __ATOMIC_ACQUIRE)) << "thread " << t;
    }
}

TEST_F(Agent, TransportAndRequestArgumentsAreChecked)
{
    SERHMServiceClientAgentConfig cfg = config(&client.ops);
    ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
    uint8_t buf[RHMCLIENT_FRAME_BUFFER_BYTES] = {1, 2, 3, 4};
    ProtocolMsgTxRxArg msg = {0, buf, 4};
    EXPECT_EQ(-1, sendToRHMServiceClientAgent(agent, 1, 6, &msg));
    EXPECT_EQ(-1, sendToRHMServiceClientAgent(agent, 1, -1, &msg));
    EXPECT_EQ(-1, sendToRHMServiceClientAgent(agent, 0, 0, &msg));
    msg.length = 0;
    EXPECT_EQ(-1, sendToRHMServiceClientAgent(agent, 1, 0, &msg));
    msg.length = SIM_MSG_BUFFER_BYTES + 1;
    EXPECT_EQ(-1, sendToRHMServiceClientAgent(agent, 1, 0, &msg));
    int mode = -1;
    msg.length = sizeof buf;
    EXPECT_EQ(-1, recvFromRHMServiceClientAgent(agent, 1, &mode, &msg));
    EXPECT_EQ(-1, rhmcliSubscribeSimulator(nullptr, kKey, nullptr));

    ZENTArray subs;
    ASSERT_EQ(0, initZENTArray(&subs, 1, 1, sizeof(SimSubscriptionEntry)));
    SimSubscriptionEntry e;
    std::memset(&e, 0, sizeof e);
    std::strcpy(e.name, "HW_PATSPEED");
    subs.add(&subs, -1, &e);
    EXPECT_EQ(-1, rhmcliSubscribeSimulator(agent, kKey + 1, &subs));
    EXPECT_EQ(0, rhmcliSubscribeSimulator(agent, kKey, &subs));
    deleteZENTArray(&subs);
}

TEST_F(Agent, OversizedFramesInTheTunnelAreDroppedNotSpunOn)
{
    SERHMServiceClientAgentConfig cfg = config(&client.ops);
    ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
    // As the raw path would put them: a frame larger than the taker's
    // buffer, then a good one.
    Bytes big = frame(message(3, Bytes(12000, 0)));
    Bytes good = frame(message(3, updatePayload(kKey, {{0, 0, fbits(1.0f)}})));
    CommPathTxRxArg a = {nullptr, big.data(), int32_t(big.size())};
    ASSERT_GT(agent->tunnel.recvFunc(&agent->tunnel, 0, &a), 0);
    CommPathTxRxArg b = {nullptr, good.data(), int32_t(good.size())};
    ASSERT_GT(agent->tunnel.recvFunc(&agent->tunnel, 0, &b), 0);
    std::vector<uint8_t> buf(SERHM_RECEIVE_BUFFER_BYTES);
    ProtocolMsgTxRxArg msg = {0, buf.data(), int32_t(buf.size())};
    int mode = -1;
    EXPECT_EQ(-1, recvFromRHMServiceClientAgent(agent, 0, &mode, &msg));
    msg.length = int32_t(buf.size());
    EXPECT_EQ(int(good.size()) - 32, recvFromRHMServiceClientAgent(agent, 0, &mode, &msg));
    EXPECT_EQ(0, mode);
    // A frame of another class or an unknown byte-order mode is dropped too.
    for (Bytes f : {frame(message(3, Bytes(8, 0)), 0, 3), frame(message(3, Bytes(8, 0)), 9)}) {
        CommPathTxRxArg c = {nullptr, f.data(), int32_t(f.size())};
        ASSERT_GT(agent->tunnel.recvFunc(&agent->tunnel, 0, &c), 0);
        msg.length = int32_t(buf.size());
        EXPECT_EQ(-1, recvFromRHMServiceClientAgent(agent, 0, &mode, &msg));
    }
}

TEST_F(Agent, BadInputFromTheEngineIsDroppedAndTheLinkKeepsWorking)
{
    initAndStart();
    // Replies and updates whose counts do not match their length, a foreign
    // key, unknown sub ids, NaN: none of it reaches the client.
    ASSERT_TRUE(sendReply({{"HW_PATSPEED", 12000, 0, fbits(2.0f), 1}}, 2));
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{0, 0, 0}}, 5)));
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey + 1, {{0, 0, fbits(7.0f)}})));
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{900, 0, fbits(7.0f)}})));
    ASSERT_TRUE(engine.sendMessage(0x999, Bytes(8, 0)));
    // A reply of 195 entries (a frame of 10192 bytes) is taken whole.
    std::vector<ReplyEntry> many;
    many.push_back({"HW_PATSPEED", 12000, 100, 250, 1});
    for (int i = 1; i < 195; ++i)
        many.push_back({"V" + std::to_string(i), 12000, 0, 0, i});
    ASSERT_TRUE(sendReply(many));
    RHMClientDataController *sdc = getSERHMServiceClientAgentSDC(agent);
    int32_t id = -1;
    ASSERT_TRUE(eventually([&] { return rhmclictrlSimulatorSubscriptionNameToID(sdc, "V194", &id) == 0; }));
    EXPECT_EQ(195, id);
    EXPECT_TRUE(client.sawValue(1, 2.0f)); // 250 / 100 as the reply's integer quotient
    // Then a good update arrives at the next tick.
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{1, 0, fbits(36.5f)}})));
    EXPECT_TRUE(eventually([&] { return client.sawValue(1, 36.5f); }));
    EXPECT_FALSE(client.sawValue(0, 7.0f));
    EXPECT_EQ(1, isSERHMServiceClientAgentActive(agent));
}

TEST_F(Agent, ValuesStillArriveOnceTheTimersCountHasTurnedNegative)
{
    initAndStart();
    ASSERT_TRUE(sendReply({{"HW_PATSPEED", 12000, 0, fbits(2.0f), 1}}));
    RHMClientDataController *sdc = getSERHMServiceClientAgentSDC(agent);
    int32_t id = -1;
    ASSERT_TRUE(eventually([&] { return rhmclictrlSimulatorSubscriptionNameToID(sdc, "HW_PATSPEED", &id) == 0; }));
    // Where the 32-bit count stands some 298 days after start at 12 ms.
    lockZENTCondMutexPair(&timer->pair);
    timer->count = INT32_MIN + 5;
    unlockZENTCondMutexPair(&timer->pair);
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{1, 0, fbits(36.5f)}})));
    EXPECT_TRUE(eventually([&] { return client.sawValue(1, 36.5f); }));
    ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{1, 0, fbits(37.5f)}})));
    EXPECT_TRUE(eventually([&] { return client.sawValue(1, 37.5f); }));
}

TEST_F(Agent, StopSendsWhatWasHandedOverBeforeTheSocketGoes)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        initAndStart();
        ZENTArray subs;
        ASSERT_EQ(0, initZENTArray(&subs, 1, 1, sizeof(SimSubscriptionEntry)));
        SimSubscriptionEntry e;
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.name, sizeof e.name, "ROUND_%d", round);
        subs.add(&subs, -1, &e);
        ASSERT_EQ(0, rhmcliSubscribeSimulator(agent, kKey, &subs));
        deleteZENTArray(&subs);
        ASSERT_EQ(0, stopSERHMServiceClientAgent(agent));
        Parsed m;
        ASSERT_TRUE(engine.waitMessage(SIM_DATA_CMD_SUBSCRIBE, &m));
        EXPECT_EQ("ROUND_" + std::to_string(round), m.nameAt(8 + 12));
        EXPECT_EQ(0, isSERHMServiceClientAgentActive(agent));
    }
}

TEST_F(Agent, TeardownAfterLostLinksNeverRacesTheUsersRequests)
{
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    // The user's thread, as the comm thread does: an update every 2 ms and
    // the active check, whatever state the agent is in.
    std::thread user([&] {
        ZENTArray entries;
        initZENTArray(&entries, 1, 1, sizeof(SimUpdateEntry));
        SimUpdateEntry u = {0, 0, {1.0f}};
        entries.add(&entries, -1, &u);
        while (!done) {
            rhmcliUpdateSimulator(agent, kKey, -1, &entries);
            isSERHMServiceClientAgentActive(agent);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        deleteZENTArray(&entries);
    });
    for (int cycle = 1; cycle <= 50; ++cycle) {
        SCOPED_TRACE(cycle);
        SERHMServiceClientAgentConfig cfg = config(&client.ops);
        ASSERT_EQ(0, initSERHMServiceClientAgent(agent, &cfg));
        ASSERT_EQ(0, startSERHMServiceClientAgent(agent));
        ASSERT_TRUE(engine.waitAccepted(cycle));
        ASSERT_TRUE(eventually([&] { return engine.connected(); }));
        if (cycle % 2 == 0) {
            ASSERT_TRUE(engine.sendMessage(3, updatePayload(kKey, {{0, 0, fbits(0.0f)}})));
        }
        engine.closeConnection();
        ASSERT_TRUE(eventually([&] { return isSERHMServiceClientAgentActive(agent) == 0; }));
        accepted = cycle;
    }
    done = true;
    user.join();
    EXPECT_EQ(50, accepted.load());
    // Nothing is left behind: the last incoming thread is joined by the
    // next lifecycle call, every socket is closed.
    EXPECT_EQ(0, stopSERHMServiceClientAgent(agent));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount();
    EXPECT_TRUE(eventually([&] { return descriptorCount() <= descriptorsBefore; })) << descriptorCount();
}

} // namespace
