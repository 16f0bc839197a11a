// What the control channel does to the board's link: drop, reset, down and
// up, stall and resume, periodic updates next to "set", and bad input from
// the board, which the engine logs and survives.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/engine/BoardSide.h"
#include "sim/engine/SimEngine.h"

namespace {

using kora_test::BoardSide;
using kora_test::Bytes;
using kora_test::EngineDump;
using kora_test::SimEngine;
using kora_test::SimMessage;
using Clock = std::chrono::steady_clock;

// The subscribe requests here carry this key. The raw payloads built by hand in
// BadInputIsLoggedAndSurvived start with it too, so that the word after it is what gets refused.
const uint32_t kKey = 1u << 16;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The engine is started by the test body through start(), not by SetUp, because the tests need
// different options and tables. The members are destroyed in reverse order, so the board's socket
// goes before the engine.
class EngineControl : public ::testing::Test {
protected:
    // A failed ASSERT leaves this helper but not the test that called it, so a failed start shows
    // up again at the next step, such as link().
    void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &table = {"HW_A 1 0 2"})
    {
        SimEngine::Options o;
        o.extraArgs = args;
        ASSERT_TRUE(engine.start(table, o)) << engine.error();
    }

    // Connects and subscribes HW_A; true when the reply came.
    bool link(BoardSide &b)
    {
        // connectTo gives 0 or an errno value, and the subscribe is sent only after a 0. The reply
        // is consumed here, so the next message a test receives is one that it caused itself.
        if (b.connectTo(engine.port()) != 0 || !b.sendBytes(kora_test::subscribeFrame(kKey, {{"HW_A", 1, 0}})))
            return false;
        SimMessage m;
        return b.receive(&m) && m.code == 0x101;
    }

    // The trailing space in the comparison makes the whole first word match, not just its
    // beginning. A missing line gives "?", which equals neither "yes" nor "no", so the caller's
    // comparison fails instead of passing by chance.
    std::string status(const std::string &what)
    {
        std::vector<std::string> lines;
        EXPECT_TRUE(engine.command("status", &lines)) << engine.error();
        for (const std::string &l : lines)
            if (l.compare(0, what.size() + 1, what + " ") == 0)
                return l.substr(what.size() + 1);
        return "?";
    }

    SimEngine engine;
    BoardSide board;
};

TEST_F(EngineControl, DropResetDownAndUp)
{
    start();
    // Nothing has connected yet, so the command must fail, and the engine's answer is then found
    // in error().
    EXPECT_FALSE(engine.command("drop"));
    EXPECT_EQ("err no board connection", engine.error());
    ASSERT_TRUE(link(board)) << engine.log();

    // drop: an orderly close; the engine listens on and the next link
    // starts afresh.
    ASSERT_TRUE(engine.command("drop")) << engine.error();
    // Starting at -1 makes the check for 0 meaningful: waitClosed has to store the result of an
    // orderly close.
    int error = -1;
    EXPECT_TRUE(board.waitClosed(5, &error));
    EXPECT_EQ(0, error);
    // The count is of connections made so far, not of open ones: it is still 1 after the drop and
    // 2 after the next link.
    EXPECT_TRUE(engine.waitFor([](const EngineDump &d) { return d.connections == 1; }, 5));
    ASSERT_TRUE(link(board)) << engine.log();
    EngineDump d;
    ASSERT_TRUE(engine.dump(&d));
    EXPECT_EQ(2, d.connections);
    ASSERT_NE(nullptr, d.sub("HW_A"));
    // An id of 1 on the second link shows that numbering began again; ids kept from the first link
    // would have put HW_A elsewhere.
    EXPECT_EQ(1, d.sub("HW_A")->id);

    // reset: the board sees the connection reset.
    ASSERT_TRUE(engine.command("reset")) << engine.error();
    EXPECT_TRUE(board.waitClosed(5, &error));
    EXPECT_EQ(ECONNRESET, error);

    // down: connections are refused until up, on the same port.
    ASSERT_TRUE(link(board));
    ASSERT_TRUE(engine.command("down")) << engine.error();
    EXPECT_TRUE(board.waitClosed(5));
    EXPECT_EQ("no", status("listening"));
    // The attempt is refused before the engine can accept it, so it does not add to the connection
    // count checked below.
    EXPECT_EQ(ECONNREFUSED, board.connectTo(engine.port()));
    ASSERT_TRUE(engine.command("down")); // already down: no harm
    ASSERT_TRUE(engine.command("up")) << engine.error();
    EXPECT_EQ("yes", status("listening"));
    ASSERT_TRUE(link(board)) << engine.log();
    ASSERT_TRUE(engine.command("set HW_A 3")) << engine.error();
    SimMessage m;
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(3, m.code);
    ASSERT_TRUE(engine.dump(&d));
    // Four links were made on this engine: the first, one after drop, one after reset and one
    // after up. Adding a link() call above changes this number.
    EXPECT_EQ(4, d.connections);

    // A new connection replaces the open link.
    BoardSide second;
    ASSERT_TRUE(link(second)) << engine.log();
    EXPECT_TRUE(board.waitClosed(5));
    EXPECT_TRUE(engine.waitForLog("engine: new board connection replaces the open link", 5));

    // The exit status comes first, and the log is still readable once the process has ended.
    ASSERT_TRUE(engine.command("quit"));
    EXPECT_EQ(0, engine.wait(10)) << engine.log();
    EXPECT_TRUE(engine.waitForLog("engine: stopped", 1));
}

// A stall stops reading: the board's writes back up until its socket is
// full, and when the engine reads again every frame arrives whole and in
// order. While stalled the engine still sends.
TEST_F(EngineControl, StallBacksTheBoardUpAndResumeCatchesUp)
{
    // A small receive buffer on the engine's side, with the small send buffer set below, lets the
    // writes back up after little data.
    start({"--rcvbuf", "4096"});
    ASSERT_TRUE(link(board)) << engine.log();
    // With 0 the stall has no end of its own and lasts until "resume"; a positive number is a time
    // in seconds.
    ASSERT_TRUE(engine.command("stall 0")) << engine.error();
    EXPECT_EQ("yes", status("stalled"));
    ASSERT_TRUE(engine.command("set HW_A 5")) << engine.error();
    SimMessage m;
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(3, m.code);

    int small = 4096;
    ASSERT_EQ(0, setsockopt(board.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    // The flags are kept so that the same mode can be put back. Non-blocking mode is needed for
    // the loop below, where a full socket must show as EAGAIN instead of hanging the test.
    const int flags = fcntl(board.fd(), F_GETFL);
    ASSERT_EQ(0, fcntl(board.fd(), F_SETFL, flags | O_NONBLOCK));
    // Pause frames numbered 0, 1, 2...: the engine logs each one.
    std::vector<uint8_t> stream;
    int frames = 0;
    size_t written = 0;
    const auto t0 = Clock::now();
    bool full = false;
    // The time and the 64 MiB limit end the loop if the engine goes on reading; full then stays
    // false and the assertion after the loop reports it.
    while (!full && since(t0) < 10 && written < (64u << 20)) {
        // A new frame is built only when the previous one has gone out whole. So stream ends on a
        // frame boundary and at most one frame is partly sent. A pause frame has 52 bytes (32 of
        // frame header, 12 of message header, 8 of payload); if 20 of them go out, the next send
        // offers the other 32.
        if (written == stream.size()) {
            Bytes p;
            kora_test::put32(p, (uint32_t)frames++);
            kora_test::put32(p, 7);
            Bytes f = kora_test::simFrame(1, 3, p);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // MSG_NOSIGNAL turns a closed link into an error return, where SIGPIPE would end the test
        // program. An interrupted send falls through the branches and is tried again.
        ssize_t n = send(board.fd(), stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
        if (n > 0)
            written += (size_t)n;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            full = true;
        else if (n < 0 && errno != EINTR)
            FAIL() << "send: " << strerror(errno);
    }
    ASSERT_TRUE(full) << "the board's writes never backed up (" << written << " bytes)";
    ASSERT_EQ(0, fcntl(board.fd(), F_SETFL, flags));
    EXPECT_EQ(std::string::npos, engine.log().find("pause: words 0 7")) << "read while stalled";

    ASSERT_TRUE(engine.command("resume")) << engine.error();
    // The loop stopped on a send that took nothing, so part of the last frame, or the whole of it,
    // is still unsent. It must go out before anything else, or the engine would take the following
    // bytes for the rest of that frame.
    Bytes rest(stream.begin() + (long)written, stream.end());
    ASSERT_TRUE(board.sendBytes(rest));
    // This subscribe is a marker. The stream keeps its order, so a reply to it means the engine
    // has read the pause frames before it, and the log taken next holds them.
    ASSERT_TRUE(board.sendBytes(kora_test::subscribeFrame(kKey, {{"HW_B", 2, 0}})));
    ASSERT_TRUE(board.receive(&m, 10)) << engine.log();
    EXPECT_EQ(0x101, m.code);
    const std::string log = engine.log();
    size_t at = 0;
    for (int i = 0; i < frames; i++) {
        // The search goes on from the previous match, so a frame logged too early is not found and
        // the order is checked along with the presence.
        at = log.find("engine: pause: words " + std::to_string(i) + " 7\n", at);
        ASSERT_NE(std::string::npos, at) << "pause " << i << " of " << frames << " missing or out of order";
    }
    EXPECT_EQ(std::string::npos, log.find("bad frame")) << log;
}

// "stall SECONDS" ends by itself.
TEST_F(EngineControl, TimedStallEndsByItself)
{
    start();
    ASSERT_TRUE(link(board)) << engine.log();
    // The clock starts before the command is sent, so the measured time covers the whole stall.
    // The bound of 0.45 leaves a little room under 0.5.
    const auto t0 = Clock::now();
    ASSERT_TRUE(engine.command("stall 0.5")) << engine.error();
    // Sent while the engine is not reading, so the reply can come only after the stall has ended,
    // with no "resume" given.
    ASSERT_TRUE(board.sendBytes(kora_test::subscribeFrame(kKey, {{"HW_B", 2, 0}})));
    SimMessage m;
    ASSERT_TRUE(board.receive(&m, 10)) << engine.log();
    EXPECT_EQ(0x101, m.code);
    EXPECT_GE(since(t0), 0.45);
    EXPECT_EQ("no", status("stalled"));
    EXPECT_TRUE(engine.waitForLog("engine: stall over: reading again", 1));
}

// With --period the engine also sends the current values of everything
// subscribed on its own; "set" changes what the next ones carry.
TEST_F(EngineControl, PeriodicUpdatesCarryTheCurrentValues)
{
    // The 10 in the table is a scale: the value 2 goes out as the word 20, and 4.5 later as 45.
    start({"--period", "20"}, {"HW_A 1 10 2"});
    ASSERT_TRUE(link(board)) << engine.log();
    SimMessage m;
    ASSERT_TRUE(board.receive(&m));
    auto e = kora_test::updateEntries(m);
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(1, e[0].id);
    EXPECT_EQ(20u, e[0].word);
    ASSERT_TRUE(engine.command("set HW_A 4.5")) << engine.error();
    // The set's own update and the periodic ones after it carry 45.
    bool seen = false;
    // Periodic updates sent before the set may still be waiting in the socket with 20 in them, so
    // several messages are read until 45 turns up.
    for (int i = 0; i < 50 && !seen; i++) {
        ASSERT_TRUE(board.receive(&m));
        e = kora_test::updateEntries(m);
        ASSERT_EQ(1u, e.size());
        seen = e[0].word == 45;
    }
    ASSERT_TRUE(seen);
    // Once 45 has been seen, the old value must not come back. at() throws on an empty list, which
    // fails the test instead of reading past the end.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(board.receive(&m));
        EXPECT_EQ(45u, kora_test::updateEntries(m).at(0).word);
    }
}

// Large requests get replies split so that each frame fits the board's raw
// path (10218 bytes), or as --reply-max says (191 entries fit a 10004-byte
// buffer); the ids go on across the parts.
TEST_F(EngineControl, LargeRepliesAreSplit)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<size_t> parts;
    };
    // The parts of a case add up to the 200 variables asked for: 195 + 5, 191 + 9, and 3 x 64 + 8.
    const Case cases[] = {{{}, {195, 5}}, {{"--reply-max", "191"}, {191, 9}}, {{"--reply-max", "64"}, {64, 64, 64, 8}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parts[0]);
        SimEngine e;
        SimEngine::Options o;
        o.extraArgs = c.args;
        // A fresh engine for each case starts with an empty table, so the names are new to it and
        // the ids count from 1.
        ASSERT_TRUE(e.start({}, o)) << e.error();
        BoardSide b;
        ASSERT_EQ(0, b.connectTo(e.port()));
        std::vector<kora_test::Variable> vars;
        for (int i = 0; i < 200; i++)
            vars.push_back({"HW_V" + std::to_string(i), i, 0});
        ASSERT_TRUE(b.sendBytes(kora_test::subscribeFrame(kKey, vars)));
        // Runs on across the parts, so a name lost, repeated or swapped where the reply is split
        // gives a mismatch.
        size_t next = 0;
        for (size_t n : c.parts) {
            SimMessage m;
            ASSERT_TRUE(b.receive(&m)) << e.log();
            auto entries = kora_test::replyEntries(m);
            ASSERT_EQ(n, entries.size());
            // The frame is 32 bytes of frame header, 12 of message header and the payload. Parts
            // of up to 191 entries are held to the smaller buffer, so of the sizes above only 195
            // is measured against 10218.
            EXPECT_LE(32 + 12 + m.payload.size(), n <= 191 ? 10004u : 10218u);
            for (const auto &entry : entries)
                EXPECT_EQ("HW_V" + std::to_string(next++), entry.name);
        }
        EngineDump d;
        ASSERT_TRUE(e.dump(&d));
        ASSERT_NE(nullptr, d.sub("HW_V199"));
        // Ids begin at 1 and HW_V199 is the 200th name, so 200 shows that numbering did not
        // restart with a new part.
        EXPECT_EQ(200, d.sub("HW_V199")->id);
    }
}

// Bad input from the board: logged; framing errors close the link, message
// errors leave it working. The engine itself never stops.
TEST_F(EngineControl, BadInputIsLoggedAndSurvived)
{
    start();
    // Builds just the eight header words, 32 bytes, whatever length total claims. The cases that
    // send it alone thus expect a refusal without the announced rest.
    auto header = [](uint32_t total, uint32_t hlen, uint32_t cls, uint32_t type) {
        Bytes b;
        for (uint32_t w : {total, hlen, cls, type, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu})
            kora_test::put32(b, w);
        return b;
    };
    Bytes notSim = kora_test::simFrame(2, 1, {});
    // Byte 32 is the first after the frame header and holds the protocol, normally 4.
    notSim[32] = 9;
    Bytes badLength = kora_test::simFrame(2, 1, Bytes(8, 0));
    // Byte 7 of the message is the low byte of its length, so the true 20 becomes 99.
    badLength[32 + 7] = 99;
    Bytes shortMsg = header(36, 32, 0, 0);
    shortMsg.insert(shortMsg.end(), {4, 2, 0x7f, 0xff});
    Bytes wrongCount;
    kora_test::put32(wrongCount, kKey);
    // Announces 4294967295 entries while none follow the 8 bytes of key and count.
    kora_test::put32(wrongCount, 0xffffffff);
    Bytes subCount = kora_test::simFrame(2, 1, wrongCount);
    Bytes updReserved;
    for (uint32_t w : {kKey, 5u, 0u})
        kora_test::put32(updReserved, w);
    Bytes pause;
    kora_test::put32(pause, 1);
    kora_test::put32(pause, 0xfffffffe);
    // Class 1 has a short header: four words are kept, and 16 is both header and total length. The
    // same header length on class 0 is an error.
    Bytes class1 = header(16, 16, 1, 2);
    class1.resize(16);
    Bytes truncated = kora_test::subscribeFrame(kKey, {{"HW_A", 1, 0}});
    truncated.resize(50);
    Bytes nameNoNul = kora_test::subscribeFrame(kKey, {{std::string(31, 'N'), 1, 0}});
    // The offset adds frame header, message header, key and count, the 12 bytes ahead of the name,
    // and 31 for the last byte of the name field. That byte held the NUL after 31 letters.
    nameNoNul[32 + 12 + 8 + 12 + 31] = 0xE9; // 32 name bytes, no NUL

    struct Case {
        // More than a label: the loop below compares it with "ends mid-frame" and "name without
        // NUL" to add steps, so renaming those cases changes what is tested.
        const char *what;
        Bytes bytes;
        const char *logged;
        bool closes;
    };
    // 44 is the length of a frame with an empty message, 32 + 12, and 10219 is one above the
    // longest accepted. Four bytes of 0xA5 read as a word give 2779096485.
    const Case cases[] = {
        {"class 9", header(44, 32, 9, 0), "engine: bad frame header (length 44, header 32, class 9): link closed", true},
        {"frame too long", header(10219, 32, 0, 0), "engine: bad frame header (length 10219, header 32, class 0)", true},
        {"16-byte header on class 0", header(44, 16, 0, 0), "engine: bad frame header (length 44, header 16", true},
        {"length below header", header(8, 32, 0, 0), "engine: bad frame header (length 8, header 32", true},
        {"garbage", Bytes(40, 0xA5), "engine: bad frame header (length 2779096485", true},
        {"ends mid-frame", truncated, "engine: board closed the link in the middle of a frame (50 bytes of it)", true},
        {"short message", shortMsg, "engine: message of 4 bytes: too short", false},
        {"not simulation", notSim, "engine: not a simulation message (protocol 9, length 12 of 12 bytes)", false},
        {"length field", badLength, "engine: not a simulation message (protocol 4, length 99 of 20 bytes)", false},
        {"count", subCount, "engine: subscribe of 8 payload bytes: length does not match its count", false},
        {"update reserved", kora_test::simFrame(2, 3, updReserved), "engine: update refused (reserved word 5", false},
        {"unknown code", kora_test::simFrame(2, 0x77, {}), "engine: message sub-protocol 2 code 0x77, 0 payload bytes",
         false},
        {"pause", kora_test::simFrame(1, 3, pause), "engine: pause: words 1 -2\n", false},
        {"byte order", kora_test::simFrame(2, 1, {}, 1), "engine: frame in byte-order mode 1: not served", false},
        {"class 1", class1, "engine: frame of class 1, 16 bytes: ignored", false},
        {"name without NUL", nameNoNul, "engine: subscribe reply: 1 variables", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardSide b;
        ASSERT_EQ(0, b.connectTo(engine.port()));
        ASSERT_TRUE(b.sendBytes(c.bytes));
        // Closing the sending half ends the stream after 50 bytes, while the board can still read
        // and so see the engine close its side.
        if (std::string(c.what) == "ends mid-frame")
            shutdown(b.fd(), SHUT_WR);
        EXPECT_TRUE(engine.waitForLog(c.logged, 5)) << engine.log();
        if (c.closes) {
            EXPECT_TRUE(b.waitClosed(5));
        } else {
            // The link still works: a subscribe gets its reply.
            if (std::string(c.what) == "name without NUL") {
                // This case is itself a valid subscribe and has a reply of its own. It must be
                // read here, or the receive below would take it for the answer to the second
                // subscribe.
                SimMessage m;
                ASSERT_TRUE(b.receive(&m));
                auto e = kora_test::replyEntries(m);
                ASSERT_EQ(1u, e.size());
                EXPECT_EQ(31u, e[0].name.size());
            }
            ASSERT_TRUE(b.sendBytes(kora_test::subscribeFrame(kKey, {{"HW_A", 1, 0}})));
            SimMessage m;
            EXPECT_TRUE(b.receive(&m)) << engine.log();
            EXPECT_EQ(0x101, m.code);
        }
        EXPECT_EQ("yes", status("listening"));
    }
    // An exception in Python code prints "Traceback", so this catches one that was reported
    // without ending the engine.
    EXPECT_EQ(std::string::npos, engine.log().find("Traceback")) << engine.log();
    EXPECT_TRUE(engine.running());
}

} // namespace
