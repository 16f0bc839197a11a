// kora-test-labels: threaded
// The simulated engine in table mode, driven like the board drives it: a
// raw socket client on loopback sends subscribe, publish, update,
// unsubscribe and unpublish frames, and the control channel chooses what
// the engine answers and shows what it recorded.
#include <gtest/gtest.h>

#include <math.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "sim/engine/BoardSide.h"
#include "sim/engine/SimEngine.h"

namespace {

using kora_test::BoardSide;
using kora_test::Bytes;
using kora_test::EngineDump;
using kora_test::SimEngine;
using kora_test::SimMessage;

const uint32_t kKey = 3u << 16;

class EngineTable : public ::testing::Test {
protected:
    // Starts the engine with the table and connects the board side.
    void startAndConnect(const std::vector<std::string> &table, const std::vector<std::string> &args = {})
    {
        SimEngine::Options o;
        o.extraArgs = args;
        ASSERT_TRUE(engine.start(table, o)) << engine.error();
        ASSERT_EQ(0, board.connectTo(engine.port()));
    }

    // Sends a subscribe and returns the reply's entries.
    std::vector<kora_test::ReplyEntry> subscribe(const std::vector<kora_test::Variable> &vars)
    {
        EXPECT_TRUE(board.sendBytes(kora_test::subscribeFrame(kKey, vars)));
        SimMessage m;
        EXPECT_TRUE(board.receive(&m)) << engine.log();
        EXPECT_EQ(0x101, m.code);
        uint32_t key = 0;
        auto entries = kora_test::replyEntries(m, &key);
        EXPECT_EQ(kKey, key);
        return entries;
    }

    std::vector<kora_test::ReplyEntry> publish(const std::vector<kora_test::Variable> &vars)
    {
        EXPECT_TRUE(board.sendBytes(kora_test::publishFrame(kKey, vars)));
        SimMessage m;
        EXPECT_TRUE(board.receive(&m)) << engine.log();
        EXPECT_EQ(0x102, m.code);
        return kora_test::replyEntries(m);
    }

    EngineDump dump()
    {
        EngineDump d;
        EXPECT_TRUE(engine.dump(&d)) << engine.error();
        return d;
    }

    SimEngine engine;
    BoardSide board;
};

// Group, scale and initial value come from the table, from --group for
// names it lacks; the tag and reserved word are echoed; the sub ids are
// those the board's incoming set hands out (its reset variable keeps 0).
TEST_F(EngineTable, RepliesTakeTheTableAndTheDefaults)
{
    startAndConnect({"# name group scale initial", "HW_A 2 100 12.34", "HW_B 0 0 1.5", "HW_C 7 -1 -2147483648",
                     "HW_D 50000us 1 3", "HW_E echo 0 0", "HW_T 3 10 2.5"},
                    {"--group", "4"});
    struct Want {
        const char *name;
        int32_t group, scale;
        uint32_t value;
    };
    const Want want[] = {
        {"HW_A", 120000, 100, 1234},            // 12.34 x 100 truncated
        {"HW_B", 0, 0, kora_test::floatBits(1.5f)},
        {"HW_C", 72000000, -1, 0x7fffffff},     // -1 x INT32_MIN saturates
        {"HW_D", 50000, 1, 3},
        {"HW_E", 777, 0, 0},                    // echo: the requested group
        {"HW_UNLISTED", 6000000, 0, 0},          // --group 4
        {"HW_RESET", 6000000, 0, 0},
    };
    std::vector<kora_test::Variable> vars;
    int tag = 10;
    for (const Want &w : want)
        vars.push_back({w.name, tag++, 777});
    auto entries = subscribe(vars);
    ASSERT_EQ(7u, entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(want[i].name, entries[i].name);
        EXPECT_EQ((int32_t)(10 + i), entries[i].tag);
        EXPECT_EQ(want[i].group, entries[i].group);
        EXPECT_EQ(want[i].scale, entries[i].scale);
        EXPECT_EQ(want[i].value, entries[i].value);
        EXPECT_EQ(0, entries[i].reserved);
    }

    auto pubs = publish({{"HW_T", 1, 0}, {"HW_U", 2, 0}});
    ASSERT_EQ(2u, pubs.size());
    EXPECT_EQ("HW_T", pubs[0].name);
    EXPECT_EQ(1200000, pubs[0].group);
    EXPECT_EQ(10, pubs[0].scale);
    EXPECT_EQ(25u, pubs[0].value);
    EXPECT_EQ(6000000, pubs[1].group);
    EXPECT_EQ(0, pubs[1].scale);

    const EngineDump d = dump();
    ASSERT_NE(nullptr, d.sub("HW_A"));
    EXPECT_EQ(1, d.sub("HW_A")->id);
    EXPECT_EQ("2", d.sub("HW_A")->group);
    EXPECT_EQ(100, d.sub("HW_A")->scale);
    EXPECT_EQ("50000us", d.sub("HW_D")->group);
    EXPECT_EQ("echo", d.sub("HW_E")->group);
    EXPECT_EQ(6, d.sub("HW_UNLISTED")->id);
    EXPECT_EQ(0, d.sub("HW_RESET")->id);
    ASSERT_NE(nullptr, d.pub("HW_U"));
    EXPECT_EQ(0, d.pub("HW_T")->id);
    EXPECT_EQ(1, d.pub("HW_U")->id);
    EXPECT_EQ(1, d.connections);

    // A name subscribed again keeps its id; a new one takes the next.
    auto again = subscribe({{"HW_B", 1, 0}, {"HW_NEW", 2, 0}});
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(2, dump().sub("HW_B")->id);
    EXPECT_EQ(7, dump().sub("HW_NEW")->id);

    // A table line given on the channel holds for later replies.
    ASSERT_TRUE(engine.command("table HW_NEW2 5 1000 0.5")) << engine.error();
    auto later = subscribe({{"HW_NEW2", 1, 0}});
    ASSERT_EQ(1u, later.size());
    EXPECT_EQ(12000000, later[0].group);
    EXPECT_EQ(500u, later[0].value);
    EXPECT_TRUE(engine.log().find("engine: subscribe key 0x00030000, 1 variables: HW_NEW2 (tag 1, period 0 us)") !=
                std::string::npos)
        << engine.log();
}

// --strict answers only the names the table lists, and says which it left
// out; the ids of those answered still follow the reply.
TEST_F(EngineTable, StrictLeavesUnlistedNamesOut)
{
    startAndConnect({"HW_A 1 0 0", "HW_T 1 0 0"}, {"--strict"});
    auto entries = subscribe({{"HW_X", 1, 0}, {"HW_A", 2, 0}, {"HW_RESET", 3, 0}});
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("HW_A", entries[0].name);
    auto pubs = publish({{"HW_Y", 1, 0}, {"HW_T", 2, 0}});
    ASSERT_EQ(1u, pubs.size());
    const EngineDump d = dump();
    EXPECT_EQ(1, d.sub("HW_A")->id);
    EXPECT_EQ(0, d.pub("HW_T")->id);
    EXPECT_EQ(nullptr, d.sub("HW_X"));
    EXPECT_TRUE(engine.waitForLog("engine: unknown variables left out of the reply: HW_X HW_RESET\n", 5)) << engine.log();
    EXPECT_TRUE(engine.waitForLog("engine: unknown variables left out of the reply: HW_Y\n", 5)) << engine.log();
}

// Names the board sends are echoed byte for byte, but shown as one word so
// that the dump stays readable line by line.
TEST_F(EngineTable, OddNamesAreEchoedAndShownAsOneWord)
{
    startAndConnect({});
    const std::string odd[] = {"A B", "", "x%y", std::string("\xe9\x01t", 3)};
    auto entries = subscribe({{odd[0], 1, 0}, {odd[1], 2, 0}, {odd[2], 3, 0}, {odd[3], 4, 0}});
    ASSERT_EQ(4u, entries.size());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(odd[i], entries[i].name);
    const EngineDump d = dump();
    const char *words[] = {"A%20B", "%00", "x%25y", "%E9%01t"};
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(nullptr, d.sub(words[i])) << words[i];
        EXPECT_EQ(i + 1, d.sub(words[i])->id);
    }
    ASSERT_TRUE(engine.command("set A%20B 1")) << engine.error();
    SimMessage m;
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(1, kora_test::updateEntries(m).at(0).id);
}

// "set" sends one update of subscribed variables, encoded with the scale of
// their reply; names the board does not hold are refused.
TEST_F(EngineTable, SetSendsValuesWithTheirScale)
{
    startAndConnect({"HW_A 1 100 0", "HW_B 1 0 0", "HW_RESET 1 1 0"});
    ASSERT_FALSE(engine.command("set HW_A 1")); // no key yet: nothing subscribed
    subscribe({{"HW_A", 1, 0}, {"HW_B", 2, 0}});

    ASSERT_TRUE(engine.command("set HW_A 12.345 HW_B -0.25")) << engine.error();
    SimMessage m;
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(3, m.code);
    uint32_t key = 0;
    auto e = kora_test::updateEntries(m, &key);
    EXPECT_EQ(kKey, key);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(1, e[0].id);
    EXPECT_EQ(100, e[0].scale);
    EXPECT_EQ(1234u, e[0].word);
    EXPECT_EQ(2, e[1].id);
    EXPECT_EQ(0, e[1].scale);
    EXPECT_EQ(-0.25f, kora_test::bitsFloat(e[1].word));

    // The board's reset variable is sub 0 without being subscribed.
    ASSERT_TRUE(engine.command("set HW_RESET 1")) << engine.error();
    ASSERT_TRUE(board.receive(&m));
    e = kora_test::updateEntries(m);
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(0, e[0].id);
    EXPECT_EQ(1, e[0].scale);
    EXPECT_EQ(1u, e[0].word);

    // Extreme values: saturated for integers, infinite or NaN as floats.
    struct Case {
        const char *value;
        uint32_t a; // HW_A, scale 100
    };
    const Case cases[] = {{"1e300", 0x7fffffff}, {"-1e300", 0x80000000}, {"nan", 0}, {"-0.009", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(engine.command(std::string("set HW_A ") + c.value + " HW_B " + c.value)) << engine.error();
        ASSERT_TRUE(board.receive(&m));
        e = kora_test::updateEntries(m);
        ASSERT_EQ(2u, e.size());
        EXPECT_EQ(c.a, e[0].word);
        const float f = kora_test::bitsFloat(e[1].word);
        if (std::string(c.value) == "nan")
            EXPECT_TRUE(isnan(f));
        else
            EXPECT_EQ((float)strtod(c.value, nullptr), f);
    }

    // "raw" sends words as they stand, ids unchecked.
    ASSERT_TRUE(engine.command("raw 99 -1 0x80000000 5 0 -1")) << engine.error();
    ASSERT_TRUE(board.receive(&m));
    e = kora_test::updateEntries(m);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(99, e[0].id);
    EXPECT_EQ(-1, e[0].scale);
    EXPECT_EQ(0x80000000u, e[0].word);
    EXPECT_EQ(0xffffffffu, e[1].word);

    struct Bad {
        const char *command, *reason;
    };
    const Bad bad[] = {
        {"set HW_NOT_HELD 1", "err HW_NOT_HELD is not subscribed"},
        {"set HW_A", "err usage: set NAME VALUE [NAME VALUE ...]"},
        {"set HW_A x", "err bad value 'x'"},
        {"raw 1 2", "err usage: raw ID SCALE WORD [ID SCALE WORD ...]"},
        {"raw 1 2 0x1ffffffff", "err bad word '0x1ffffffff' (-2147483648 to 4294967295)"},
        {"table HW_X 8 0 0", "err bad group '8' (0 to 7)"},
        {"table HW_X 1 0", "err a table line is NAME GROUP SCALE INITIAL"},
        {"table HW_X 1 1.5 0", "err bad scale '1.5'"},
        {"stall -1", "err bad seconds '-1'"},
        {"frobnicate", "err unknown command 'frobnicate'"},
        {"get", "err usage: get NAME"},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(engine.command(b.command)) << b.command;
        EXPECT_EQ(b.reason, engine.error()) << b.command;
    }
    // Nothing of the refused commands reached the board.
    ASSERT_TRUE(engine.command("set HW_B 7")) << engine.error();
    ASSERT_TRUE(board.receive(&m));
    e = kora_test::updateEntries(m);
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(7.0f, kora_test::bitsFloat(e[0].word));
}

// Updates from the board are recorded by the name of the publication id;
// unsubscribes and unpublishes are recorded and end those variables;
// "clear" forgets what was recorded.
TEST_F(EngineTable, RecordsWhatTheBoardSends)
{
    startAndConnect({"HW_T 1 100 0"});
    subscribe({{"HW_A", 1, 0}, {"HW_B", 2, 0}});
    publish({{"HW_T", 1, 0}, {"HW_U", 2, 0}});

    double v = 0;
    long count = 0;
    EXPECT_FALSE(engine.get("HW_T", &v, &count));
    ASSERT_TRUE(board.sendBytes(kora_test::updateFrame(kKey, {{0, 100, 1250}, {1, 0, kora_test::floatBits(0.1f)}})));
    ASSERT_TRUE(board.sendBytes(kora_test::updateFrame(kKey, {{1, 0, kora_test::floatBits(36.5f)}, {7, 0, 0}})));
    ASSERT_TRUE(engine.waitFor([](const EngineDump &d) { return d.received("#7") != nullptr; }, 10)) << engine.log();

    std::string text;
    ASSERT_TRUE(engine.get("HW_T", &v, &count, &text));
    EXPECT_EQ("12.5", text);
    EXPECT_EQ(1, count);
    ASSERT_TRUE(engine.get("HW_U", &v, &count, &text));
    EXPECT_EQ("36.5", text);
    EXPECT_EQ(2, count);
    EngineDump d = dump();
    ASSERT_EQ(3u, d.rx.size());
    EXPECT_EQ("HW_T", d.rx[0].name);
    EXPECT_EQ("HW_U", d.rx[1].name); // in the order of their last update
    EXPECT_EQ(36.5, d.rx[1].number);
    EXPECT_EQ("#7", d.rx[2].name);
    const std::string log = engine.log();
    EXPECT_NE(std::string::npos, log.find("engine: update from board, key 0x00030000: sub 0 HW_T = 12.5 (scale 100); "
                                          "sub 1 HW_U = 0.1 (scale 0)\n"))
        << log;

    ASSERT_TRUE(board.sendBytes(kora_test::idListFrame(4, kKey, {2, 40})));
    ASSERT_TRUE(board.sendBytes(kora_test::idListFrame(5, kKey, {0})));
    ASSERT_TRUE(engine.waitFor([](const EngineDump &d) { return !d.unpubs.empty(); }, 10)) << engine.log();
    d = dump();
    EXPECT_EQ((std::vector<int>{2, 40}), d.unsubs);
    EXPECT_EQ((std::vector<int>{0}), d.unpubs);
    EXPECT_NE(nullptr, d.sub("HW_A"));
    EXPECT_EQ(nullptr, d.sub("HW_B"));
    EXPECT_EQ(nullptr, d.pub("HW_T"));
    EXPECT_NE(nullptr, d.pub("HW_U"));
    // In table mode the link stays up however much the board gives up.
    EXPECT_FALSE(engine.command("set HW_B 1"));
    ASSERT_TRUE(engine.command("set HW_A 1")) << engine.error();
    SimMessage m;
    EXPECT_TRUE(board.receive(&m));

    ASSERT_TRUE(engine.command("clear"));
    d = dump();
    EXPECT_TRUE(d.rx.empty());
    EXPECT_TRUE(d.unsubs.empty());
    EXPECT_TRUE(d.unpubs.empty());
    EXPECT_NE(nullptr, d.sub("HW_A")); // what the board holds is no record
}

// Several control clients may be connected at once; each gets the replies
// to its own commands.
TEST_F(EngineTable, ControlClientsAtOnce)
{
    startAndConnect({});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                std::vector<std::string> reply;
                const std::string name = "HW_" + std::to_string(t) + "_" + std::to_string(i);
                if (!engine.command("table " + name + " 1 0 0") || !engine.command("get " + name, &reply) ||
                    reply != std::vector<std::string>{"none"})
                    failures++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
}

// "wait" answers once the board did what it names, or says it timed out;
// it holds back only the later commands of its own client.
TEST_F(EngineTable, WaitsAnswerWhenTheBoardActs)
{
    ASSERT_TRUE(engine.start({})) << engine.error();
    std::atomic<bool> sent{false};
    bool answered = false, early = false;
    std::thread waiter([&] {
        answered = engine.command("wait sub HW_A 20");
        early = !sent.load();
    });
    ASSERT_EQ(0, board.connectTo(engine.port()));
    ASSERT_TRUE(engine.command("wait link 10")) << engine.error();
    sent = true;
    subscribe({{"HW_A", 1, 0}});
    waiter.join();
    EXPECT_TRUE(answered) << engine.error();
    EXPECT_FALSE(early) << "answered before the board subscribed";

    publish({{"HW_T", 1, 0}});
    ASSERT_TRUE(board.sendBytes(kora_test::updateFrame(kKey, {{0, 0, kora_test::floatBits(2.0f)}})));
    struct Case {
        const char *command;
        const char *error; // nullptr: ok
    };
    const Case cases[] = {
        {"wait pub HW_T", nullptr},
        {"wait rx HW_T 10", nullptr},
        {"wait link 0", nullptr},
        {"wait conn 1 0", nullptr},
        {"wait pub HW_X 0.2", "err timed out after 0.2 s waiting for the board to publish HW_X"},
        {"wait sub HW_T 0", "err timed out after 0 s waiting for the board to subscribe HW_T"},
        {"wait conn 2 0.1", "err timed out after 0.1 s waiting for 2 connections"},
        {"wait nolink 0", "err timed out after 0 s waiting for no board connection"},
        {"wait rx HW_U 0", "err timed out after 0 s waiting for an update of HW_U from the board"},
        {"wait sub", "err usage: wait sub|pub|rx NAME [SECONDS], wait conn N [SECONDS], wait link|nolink [SECONDS]"},
        {"wait link x", "err bad seconds 'x'"},
        {"sleep 0.05", nullptr},
        {"sleep", "err usage: sleep SECONDS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const bool ok = engine.command(c.command);
        EXPECT_EQ(c.error == nullptr, ok) << engine.error();
        if (c.error != nullptr) {
            EXPECT_EQ(c.error, engine.error());
        }
    }

    // One client's wait and the command after it, sent at once: the
    // engine answers others meanwhile, and the held command runs after.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", engine.controlPath().c_str());
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    const std::string script = "wait conn 2 20\nget HW_T\n";
    ASSERT_EQ((ssize_t)script.size(), send(s, script.data(), script.size(), MSG_NOSIGNAL));
    std::vector<std::string> reply;
    ASSERT_TRUE(engine.command("status", &reply)) << "blocked by another client's wait";
    BoardSide second;
    ASSERT_EQ(0, second.connectTo(engine.port()));
    std::string got;
    char chunk[256];
    auto answers = [&got] {
        int n = 0;
        for (size_t at = got.find("ok\n"); at != std::string::npos; at = got.find("ok\n", at + 1))
            n++;
        return n;
    };
    while (answers() < 2) {
        pollfd p = {s, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000)) << got;
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << got;
        got.append(chunk, (size_t)n);
    }
    EXPECT_EQ("ok\nvalue 2 count 1\nok\n", got);
    close(s);
}

} // namespace
