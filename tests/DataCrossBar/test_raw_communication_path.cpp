// The raw path end to end against the scripted peer: frames both ways,
// peer close, reset, framing errors, stalled and silent peers, and the
// wind-up of its two threads (no thread is left behind).
// kora-test-labels: threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/PhyPeer.h"
#include "DataCrossBar/RawCommunicationPath.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t kLoopback = 0x7F000001;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sanitizer runtimes start a helper thread of their own with the first
// thread a program makes: make one before any count is taken.
class WarmUp : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::thread([] {}).join();
        // Gives such a helper time to show up in the task list, so that base counts taken later
        // include it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};
::testing::Environment *const warmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

// Linux lists one directory per live thread under /proc/self/task. The entries "." and ".." are
// skipped, and the calling thread counts too, so a program with no other threads gives 1.
int threadCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Waits (bounded) until cond() holds.
template <typename F> bool eventually(F cond, double seconds = 10.0)
{
    auto start = Clock::now();
    // The condition is tested before the clock, so it runs at least once, even with a limit of 0.
    // It runs on the caller's thread, so state that other threads change has to be read through
    // atomics, locks or the path's own getters.
    while (!cond()) {
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A joined thread can still be listed for a moment: the kernel wakes the
// joiner before it has taken the thread out of /proc/self/task.
bool threadsBackTo(int n)
{
    return eventually([n] { return threadCount() == n; });
}

// Two lower-case digits per byte, so {0x0a, 0xfe} gives "0afe". No bytes at all give "-", the same
// sign the peer's frame command takes for an empty payload.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// Lays the words out as they travel, high byte first: 52 becomes 00 00 00 34.
std::vector<uint8_t> be(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back((uint8_t)(w >> s));
    return out;
}

CommunicationDataTunnelParams tunnelParams(int32_t mode, int32_t blocking, int32_t timeoutUs)
{
    CommunicationDataTunnelParams p;
    // Clears the fields that are not set below, so that the tunnel does not start from leftover
    // stack contents.
    memset(&p, 0, sizeof p);
    p.mode = mode;
    p.blocking = blocking;
    p.timeoutUs = timeoutUs;
    return p;
}

// A test runs through SetUp, connect, start and TearDown in that order. The rx tunnel carries
// frames from the peer on direction 0, and tx carries frames to the peer on direction 1. Tests
// that need another layout leave out start and link the path themselves.
class RawPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); // the path must never raise it
        // Counted before the path has started a thread; TearDown expects to come back to this
        // number.
        baseThreads = threadCount();
        // 200000 microseconds are 0.2 s: a take from an empty rx gives up after that time, which
        // lets takeFrame look at its own limit between takes.
        CommunicationDataTunnelParams rp = tunnelParams(0, 2, 200000);
        CommunicationDataTunnelParams tp = tunnelParams(1, 1, 0);
        ASSERT_EQ(0, initCommunicationDataTunnel(&rx, &rp));
        ASSERT_EQ(0, initCommunicationDataTunnel(&tx, &tp));
    }

    void connect(const std::vector<std::string> &peerArgs = {})
    {
        // The peer has to listen first, because the path is set up with the port it listens on.
        ASSERT_TRUE(peer.listen(peerArgs));
        ASSERT_EQ(0, setupTCPCommunicationPath(&path, &kLoopback, (uint16_t)peer.port()));
        ASSERT_EQ(COMM_PATH_STATE_INIT, path.state);
        ASSERT_EQ(0, openRawCommunicationPath(&path, nullptr));
        ASSERT_EQ(COMM_PATH_STATE_OPEN, getCommunicationPathState(&path));
        // Waits for the peer's side of the connection too, so that commands sent to it afterwards
        // have a connection to work on.
        ASSERT_TRUE(peer.waitConnected());
        // From here on TearDown has an open path to close, stop and destroy.
        connected = true;
    }

    void start()
    {
        // The link has to be in place before the start, since the threads work on the linked
        // tunnels. The last field is 0 here; LinkWithoutReceiveLock passes 1, which leaves rxLock
        // null.
        RawPathLink link = {&rx, &tx, 0};
        ASSERT_EQ(0, linkRawCommunicationPath(&path, &link));
        ASSERT_EQ(0, startRawCommunicationPath(&path));
        started = true;
    }

    // Frame of the given payload, header attached by the project's code.
    int putFrame(const std::vector<uint8_t> &payload, int32_t type)
    {
        // The payload goes to the front of the buffer and the 32 spare bytes leave room for the
        // header, which msgAttachPhyHeader adds in place. It returns the whole frame length.
        std::vector<uint8_t> buf(payload.size() + 32);
        memcpy(buf.data(), payload.data(), payload.size());
        int n = msgAttachPhyHeader(buf.data(), (int32_t)buf.size(), (int32_t)payload.size(), type);
        CommPathTxRxArg m = {nullptr, buf.data(), n};
        // recvFunc is named from the tunnel's side: it receives the frame from the caller, here on
        // direction 1. The result is the number of bytes accepted, 36 for a payload of 4.
        return tx.recvFunc(&tx, 1, &m);
    }

    // The next frame from direction 0, or an empty vector after seconds.
    std::vector<uint8_t> takeFrame(double seconds = 10.0)
    {
        std::vector<uint8_t> buf(PHY_RX_BUFFER_SIZE);
        auto start = Clock::now();
        while (secondsSince(start) < seconds) {
            CommPathTxRxArg m = {nullptr, buf.data(), (int32_t)buf.size()};
            // sendFunc hands a frame out of the tunnel. A result of 0 or less means no frame this
            // time, so the loop tries again until the limit has passed; the last try can overrun
            // the limit by one tunnel time-out.
            int n = rx.sendFunc(&rx, 0, &m);
            if (n > 0) {
                // Cut to the real frame length, so that tests can compare whole vectors.
                buf.resize(n);
                return buf;
            }
        }
        return {};
    }

    // Works after any test, also one that has closed or stopped the path itself. The result of the
    // close is not checked because a path that is already closed gives -1, while a repeated stop
    // still has to give 0.
    void TearDown() override
    {
        if (started || connected) {
            closeRawCommunicationPath(&path, nullptr);
            auto t0 = Clock::now();
            EXPECT_EQ(0, stopRawCommunicationPath(&path));
            EXPECT_LT(secondsSince(t0), 3.0);
            EXPECT_EQ(0, destroyRawCommunicationPath(&path));
        }
        // The tunnels go last: the path's threads use them and have been joined by the stop above.
        EXPECT_EQ(0, destroyCommunicationDataTunnel(&rx));
        EXPECT_EQ(0, destroyCommunicationDataTunnel(&tx));
        EXPECT_TRUE(eventually([&] { return threadCount() == baseThreads; }))
            << threadCount() << " threads, " << baseThreads << " before";
    }

    PhyPeer peer;
    CommunicationPath path{};
    CommunicationDataTunnel rx{}, tx{};
    int baseThreads = 0;
    // Set at the end of connect and start. A test that destroys the path itself has to clear both,
    // or TearDown would wind it up again.
    bool connected = false, started = false;
};

TEST_F(RawPath, FramesPutOnDirectionOneReachThePeerByteForByte)
{
    connect();
    start();
    ASSERT_EQ(36, putFrame({1, 2, 3, 4}, 0));
    // The word is copied in host order and sent as type 2. The peer must see 0a0b0c0d, so on a
    // little-endian host the bytes of a type 2 payload are swapped word by word, while the type 0
    // payloads around it go out untouched.
    uint32_t word = 0x0A0B0C0D;
    std::vector<uint8_t> w(4);
    memcpy(w.data(), &word, 4);
    ASSERT_EQ(36, putFrame(w, 2));
    // A pattern that differs from byte to byte, so that lost or shifted pieces show up: byte 20 is
    // 260 modulo 256, which is 4.
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 13);
    ASSERT_EQ(10032, putFrame(big, 0));
    std::string reply = peer.command("expect 3 10");
    // For each frame the peer prints the eight header words in decimal and then the payload in
    // hex. The first word is the total length, 4 + 32 = 36, the second the header length, and
    // 4294967295 is a word with all bits set.
    std::string expect = "36 32 0 0 4294967295 4294967295 4294967295 4294967295 01020304 ; "
                         "36 32 0 2 4294967295 4294967295 4294967295 4294967295 0a0b0c0d ; "
                         "10032 32 0 0 4294967295 4294967295 4294967295 4294967295 " +
                         hex(big.data(), big.size());
    EXPECT_EQ(expect, reply);
    // The peer can have the bytes before the path has changed its state, so the state is polled.
    EXPECT_TRUE(eventually([&] { return getCommunicationPathState(&path) == COMM_PATH_STATE_TRANSFERRING; }));
}

TEST_F(RawPath, PeerFramesArriveOnDirectionZeroWithTheirHeader)
{
    connect();
    start();
    // The payload is five words, 20 bytes, which makes a frame of 52 bytes with the 32-byte
    // header.
    ASSERT_EQ("OK", peer.command("frame 3 2 00000000ffffffffffffffffffffffff00000007"));
    // A frame with the 16-byte header: 16 + 2 payload bytes make 18.
    ASSERT_EQ("OK", peer.command("short 1 0 cafe"));
    ASSERT_EQ("OK", peer.command("frame 0 0 -"));

    std::vector<uint8_t> f1 = takeFrame();
    // The expected bytes are in network order, header and payload alike: the receive side passes a
    // frame on as it came, without swapping even a type 2 payload.
    std::vector<uint8_t> e1 = be({52, 32, 3, 2, ~0u, ~0u, ~0u, ~0u, 0, ~0u, ~0u, ~0u, 7});
    EXPECT_EQ(e1, f1);
    CommPathTxRxArg a1 = {nullptr, f1.data(), (int32_t)f1.size()};
    EXPECT_EQ(1, msgIsFlowControlMessage(&a1));

    std::vector<uint8_t> f2 = takeFrame();
    std::vector<uint8_t> e2 = be({18, 16, 1, 0});
    e2.push_back(0xca);
    e2.push_back(0xfe);
    EXPECT_EQ(e2, f2);

    std::vector<uint8_t> f3 = takeFrame();
    EXPECT_EQ(be({32, 32, 0, 0, ~0u, ~0u, ~0u, ~0u}), f3);
    CommPathTxRxArg a3 = {nullptr, f3.data(), (int32_t)f3.size()};
    EXPECT_EQ(0, msgIsFlowControlMessage(&a3));
    EXPECT_EQ(COMM_PATH_STATE_TRANSFERRING, getCommunicationPathState(&path));
}

TEST_F(RawPath, ManyFramesBothWaysWhileTheOtherDirectionIsBusy)
{
    connect();
    start();
    // The peer starts sending before the puts below, so both directions carry traffic at the same
    // time.
    ASSERT_EQ("OK", peer.command("flood 200 500"));
    for (int f = 0; f < 200; f++) {
        std::vector<uint8_t> p(700);
        for (size_t i = 0; i < p.size(); i++)
            p[i] = (uint8_t)(f + i);
        ASSERT_EQ(732, putFrame(p, 0));
    }
    for (int f = 0; f < 200; f++) {
        std::vector<uint8_t> got = takeFrame();
        ASSERT_EQ(532u, got.size()) << "frame " << f;
        // The payload starts at offset 32 and its byte i holds f + i modulo 256. The last of the
        // 500 bytes is therefore at 531 and holds f + 499; for frame 10 that is 509 - 256 = 253.
        ASSERT_EQ((uint8_t)f, got[32]);
        ASSERT_EQ((uint8_t)(f + 499), got[531]);
    }
    // 200 frames of 700 + 32 bytes make 146400.
    EXPECT_EQ("COUNT 200 BYTES 146400 BAD 0", peer.command("count 200 20"));
}

TEST_F(RawPath, PeerCloseWindsUpBothThreadsAndWakesTheOwner)
{
    // The service client layout: one tunnel, mode 2, blocking 1, for both
    // directions; the owner blocks in a take on direction 0.
    CommunicationDataTunnel shared{};
    CommunicationDataTunnelParams sp = tunnelParams(2, 1, 1000000);
    ASSERT_EQ(0, initCommunicationDataTunnel(&shared, &sp));
    connect();
    RawPathLink link = {&shared, &shared, 0};
    ASSERT_EQ(0, linkRawCommunicationPath(&path, &link));
    ASSERT_EQ(0, startRawCommunicationPath(&path));
    started = true;
    // Counted before the owner thread exists, so the two extra threads are the path's own.
    EXPECT_EQ(baseThreads + 2, threadCount());

    std::atomic<int> taken{0};
    std::thread owner([&] {
        std::vector<uint8_t> buf(PHY_RX_BUFFER_SIZE);
        for (;;) {
            CommPathTxRxArg m = {nullptr, buf.data(), (int32_t)buf.size()};
            // A negative result is the sign that the tunnel has been woken for good; anything else
            // counts as a take.
            if (shared.sendFunc(&shared, 0, &m) < 0)
                return; // woken: the link is gone
            taken++;
        }
    });
    ASSERT_EQ("OK", peer.command("frame 0 0 01"));
    // The frame has to be out of the tunnel before the peer closes, so that the owner is back in
    // its take when the link goes.
    ASSERT_TRUE(eventually([&] { return taken.load() == 1; }));
    ASSERT_EQ("OK", peer.command("close"));
    auto t0 = Clock::now();
    // Returns only if the wind-up wakes the blocked take; otherwise the test would hang here.
    owner.join();
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_TRUE(eventually([&] { return !isCommunicationPathRunning(&path); }));
    EXPECT_TRUE(eventually([&] { return getCommunicationPathState(&path) == COMM_PATH_STATE_CLOSED; }));
    // Both threads have ended by themselves; stop joins them and says 0.
    EXPECT_EQ(0, stopRawCommunicationPath(&path));
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount();
    EXPECT_EQ(-1, path.ipInfo.socket);
    // A second stop has nothing left to join and still reports 0, while a close without a socket
    // reports -1.
    EXPECT_EQ(0, stopRawCommunicationPath(&path));
    EXPECT_EQ(-1, closeRawCommunicationPath(&path, nullptr));
    EXPECT_EQ(0, destroyRawCommunicationPath(&path));
    // The path is already destroyed, so TearDown must leave it alone.
    started = connected = false;
    EXPECT_EQ(0, destroyCommunicationDataTunnel(&shared));
}

TEST_F(RawPath, PeerResetBreaksThePath)
{
    connect();
    start();
    ASSERT_EQ("OK", peer.command("reset"));
    EXPECT_TRUE(eventually([&] { return !isCommunicationPathRunning(&path); }));
    EXPECT_TRUE(eventually([&] { return getCommunicationPathState(&path) == COMM_PATH_STATE_CLOSED; }));
    // Frames put afterwards go nowhere, and nothing raises SIGPIPE.
    EXPECT_EQ(33, putFrame({1}, 0));
    // The threads have ended on their own after the reset, but they still have to be joined.
    EXPECT_EQ(0, stopRawCommunicationPath(&path));
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount();
}

struct BadFrame {
    const char *command;
};

class RawPathFraming : public RawPath, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RawPathFraming, BadLengthClosesThePathInsteadOfReadingOutOfStep)
{
    connect();
    start();
    // A good frame first, to show that the path was working before the bad header arrived.
    ASSERT_EQ("OK", peer.command("frame 0 0 aa"));
    ASSERT_EQ(33u, takeFrame().size());
    ASSERT_EQ("OK", peer.command(GetParam().command));
    // What follows the bad header would be misread as frames (the path may
    // already have cut the connection, so the peer's send can fail).
    peer.command("frame 0 0 bb");
    EXPECT_TRUE(eventually([&] { return getCommunicationPathState(&path) == COMM_PATH_STATE_CLOSED; }));
    EXPECT_TRUE(eventually([&] { return !isCommunicationPathRunning(&path); }));
    // Both endings are right: TCP answers with a reset when a socket is closed with unread bytes
    // in it, and with an orderly end otherwise.
    std::string end = peer.command("waiteof 10");
    EXPECT_TRUE(end == "EOF" || end == "RESET") << end;
    // Neither the crafted frame nor the "bb" frame behind it may reach the tunnel.
    EXPECT_TRUE(takeFrame(0.5).empty());
}

// The lengths cover a value refused as too large, 12, which is less than even the 16-byte header,
// and 4294967295, which is -1 when read as a signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(Lengths, RawPathFraming,
                         ::testing::Values(BadFrame{"crafted 10219 100"}, BadFrame{"crafted 12 0"},
                                           BadFrame{"crafted 4294967295 100"}));

TEST_F(RawPath, CloseAndStopReturnPromptlyWhileSendsBlockOnAStalledPeer)
{
    connect({"--rcvbuf", "4096"});
    // With small buffers at both ends, the 200 frames of 10032 bytes queued below, about 2 MB,
    // cannot disappear into the kernel, and the send has to block.
    int small = 4096;
    ASSERT_EQ(0, setsockopt(path.ipInfo.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    start();
    ASSERT_EQ("OK", peer.command("stopread"));
    std::vector<uint8_t> p(10000, 0x77);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(10032, putFrame(p, 0));
    // The send thread takes from queue1 at the same time, so the count is read under the lock of
    // that direction.
    auto queued = [&] {
        lockZENTCondMutexPair(&tx.pair1);
        int n = tx.queue1.count;
        unlockZENTCondMutexPair(&tx.pair1);
        return n;
    };
    // The send thread is now stuck in a send the peer does not drain.
    EXPECT_TRUE(eventually([&] { return queued() < 200; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Frames left over after the pause show that the send thread is held up, and has not simply
    // finished.
    EXPECT_GT(queued(), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(0, closeRawCommunicationPath(&path, nullptr));
    // Read without polling: the state has to be CLOSED by the time the close returns.
    EXPECT_EQ(COMM_PATH_STATE_CLOSED, getCommunicationPathState(&path));
    EXPECT_EQ(0, stopRawCommunicationPath(&path));
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount();
}

TEST_F(RawPath, StopOfASilentPeerNeedsNoClose)
{
    connect();
    start();
    // Lets both threads settle into their waits, so that the stop has to wake them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    EXPECT_EQ(0, stopRawCommunicationPath(&path));
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount();
    EXPECT_EQ(COMM_PATH_STATE_CLOSED, getCommunicationPathState(&path));
    EXPECT_EQ(-1, path.ipInfo.socket);
    // EOF or RESET would both do; what counts is that the stop has ended the connection for the
    // peer as well.
    EXPECT_NE("TIMEOUT", peer.command("waiteof 5"));
}

TEST_F(RawPath, DrainWaitsUntilEveryFramePutBeforeHasReachedThePeer)
{
    EXPECT_EQ(-1, drainRawCommunicationPath(&path, 1000)); // not open
    connect();
    start();
    std::vector<uint8_t> p(10000, 0x5A);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(10032, putFrame(p, 0));
    ASSERT_EQ(0, drainRawCommunicationPath(&path, 10000000));
    lockZENTCondMutexPair(&tx.pair1);
    EXPECT_EQ(0, tx.queue1.count);
    unlockZENTCondMutexPair(&tx.pair1);
    // Closed right after (a reset, linger 0): the peer still has them all,
    // and the marker itself never went out.
    closeRawCommunicationPath(&path, nullptr);
    std::string reply = peer.command("expect 40 10");
    size_t frames = 0;
    for (size_t at = reply.find("10032 32 0 0 "); at != std::string::npos; at = reply.find("10032 32 0 0 ", at + 1))
        frames++;
    EXPECT_EQ(40u, frames) << reply.substr(0, 200);
}

TEST_F(RawPath, DrainGivesUpOnAStalledPeer)
{
    connect({"--rcvbuf", "4096"});
    int small = 4096;
    ASSERT_EQ(0, setsockopt(path.ipInfo.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    start();
    ASSERT_EQ("OK", peer.command("stopread"));
    std::vector<uint8_t> p(10000, 0x77);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(10032, putFrame(p, 0));
    auto t0 = Clock::now();
    EXPECT_EQ(-1, drainRawCommunicationPath(&path, 300000));
    EXPECT_LT(secondsSince(t0), 3.0);
}

TEST_F(RawPath, OversizedMessageIsDroppedAndTheNextOneStillGoesOut)
{
    connect();
    start();
    std::vector<uint8_t> huge(PHY_MAX_TX_MESSAGE + 1, 0x11);
    CommPathTxRxArg m = {nullptr, huge.data(), (int32_t)huge.size()};
    // Capturing starts before the put, because the send thread may print its message at once.
    testing::internal::CaptureStdout();
    // The tunnel itself accepts the message; the size limit is applied later, when the path comes
    // to send it.
    ASSERT_EQ((int)huge.size(), tx.recvFunc(&tx, 1, &m));
    ASSERT_EQ(33, putFrame({0x42}, 0));
    // The peer's reply also orders the output: the small frame was queued behind the large one, so
    // once it has arrived the large one has been dealt with and its message printed.
    std::string reply = peer.command("expect 1 10");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ("33 32 0 0 4294967295 4294967295 4294967295 4294967295 42", reply);
    EXPECT_NE(std::string::npos, printed.find("dropped a message of 10239 bytes"));
}

TEST_F(RawPath, OwnSendTunnelRefusesASecondOne)
{
    ASSERT_TRUE(peer.listen());
    // With 1 in the last field the path brings a send tunnel of its own, as the checks below show.
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 1};
    ASSERT_EQ(0, initRawCommunicationPath(&path, &params));
    ASSERT_NE(nullptr, path.ownTxTunnel);
    EXPECT_EQ(path.ownTxTunnel, path.txTunnel);
    EXPECT_EQ(1, path.ownTxTunnel->mode);
    EXPECT_EQ(1, path.ownTxTunnel->blocking);
    EXPECT_EQ(nullptr, path.recvMsg);
    EXPECT_EQ(-1, path.index);
    ASSERT_EQ(0, setPathIPDestination(&path.ipInfo, &kLoopback, (uint16_t)peer.port()));
    ASSERT_EQ(0, openRawCommunicationPath(&path, nullptr));
    ASSERT_TRUE(peer.waitConnected());
    connected = true;
    RawPathLink link = {&rx, &tx, 0};
    // Refused because the link offers a send tunnel to a path that already has one. The same link
    // with a null txTunnel goes through below.
    EXPECT_EQ(-1, linkRawCommunicationPath(&path, &link));
    EXPECT_EQ(nullptr, path.rxTunnel); // nothing half linked
    link.txTunnel = nullptr;
    ASSERT_EQ(0, linkRawCommunicationPath(&path, &link));
    ASSERT_EQ(0, startRawCommunicationPath(&path));
    started = true;
    // The threads are already running, and a second start must not add another pair.
    EXPECT_EQ(-1, startRawCommunicationPath(&path));

    std::vector<uint8_t> buf(40);
    buf[0] = 9;
    ASSERT_EQ(33, msgAttachPhyHeader(buf.data(), 40, 1, 0));
    CommPathTxRxArg m = {nullptr, buf.data(), 33};
    // The frame is put straight into the path's own tunnel; the fixture's tx plays no part here.
    ASSERT_EQ(33, path.ownTxTunnel->recvFunc(path.ownTxTunnel, 1, &m));
    EXPECT_EQ("33 32 0 0 4294967295 4294967295 4294967295 4294967295 09", peer.command("expect 1 10"));
}

TEST_F(RawPath, LinkWithoutReceiveLock)
{
    connect();
    RawPathLink link = {&rx, nullptr, 1};
    ASSERT_EQ(0, linkRawCommunicationPath(&path, &link));
    EXPECT_EQ(nullptr, path.rxLock);
    EXPECT_EQ(&rx, path.rxTunnel);
    RawPathLink again = {nullptr, &tx, 0};
    // A second link that brings just the send tunnel is refused, so the test sets txTunnel
    // directly to give the send thread something to work on.
    EXPECT_EQ(-1, linkRawCommunicationPath(&path, &again));
    path.txTunnel = &tx;
    ASSERT_EQ(0, startRawCommunicationPath(&path));
    started = true;
    ASSERT_EQ("OK", peer.command("frame 0 0 55"));
    EXPECT_EQ(33u, takeFrame().size());
}

TEST_F(RawPath, DirectTransfersWithoutThreads)
{
    connect();
    std::vector<uint8_t> buf(64);
    buf[0] = 0x66;
    ASSERT_EQ(33, msgAttachPhyHeader(buf.data(), 64, 1, 0));
    CommPathTxRxArg out = {nullptr, buf.data(), 33};
    // Nothing is linked or started: the calling thread does the socket work itself.
    EXPECT_EQ(33, sendToRawCommunicationPath(&path, &out));
    EXPECT_EQ(COMM_PATH_STATE_TRANSFERRING, getCommunicationPathState(&path));
    EXPECT_EQ("33 32 0 0 4294967295 4294967295 4294967295 4294967295 66", peer.command("expect 1 10"));

    ASSERT_EQ("OK", peer.command("frame 0 0 7788"));
    std::vector<uint8_t> in(PHY_RX_BUFFER_SIZE);
    CommPathTxRxArg arg = {nullptr, in.data(), (int32_t)in.size()};
    // Takes in one whole frame, 32 + 2 = 34 bytes. The length in arg goes in as the room in the
    // buffer and comes back as the frame size.
    EXPECT_EQ(34, recvMsgFromRawCommunicationPath(&path, &arg));
    EXPECT_EQ(34, arg.length);
    EXPECT_EQ(0x77, in[32]);

    ASSERT_EQ("OK", peer.command("close"));
    // The last call left 34 here, so the full room has to be set again before the next receive.
    arg.length = (int32_t)in.size();
    // A result of 0 means the peer has closed. The state becomes BROKEN rather than CLOSED: sends
    // are refused, but the socket stays until the close below, which therefore still gives 0.
    EXPECT_EQ(0, recvFromRawCommunicationPath(&path, &arg));
    EXPECT_EQ(COMM_PATH_STATE_BROKEN, getCommunicationPathState(&path));
    EXPECT_EQ(-1, sendToRawCommunicationPath(&path, &out));
    EXPECT_EQ(0, closeRawCommunicationPath(&path, nullptr));
    EXPECT_EQ(-1, path.ipInfo.socket);
    EXPECT_EQ(-1, closeRawCommunicationPath(&path, nullptr));
}

TEST_F(RawPath, CloseFromAnotherThreadCutsADirectSendShort)
{
    // One thread sends directly to a peer that stopped reading, as a relay
    // without the path's threads does; another closes the path.
    connect({"--rcvbuf", "4096"});
    int small = 4096;
    ASSERT_EQ(0, setsockopt(path.ipInfo.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_EQ("OK", peer.command("stopread"));
    std::vector<uint8_t> frame(10032);
    ASSERT_EQ(10032, msgAttachPhyHeader(frame.data(), 10032, 10000, 0));
    // Written by the sender thread and read here while it runs, hence atomics.
    std::atomic<int> sent{0}, result{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        int r = 0;
        while (r >= 0) {
            CommPathTxRxArg a = {nullptr, frame.data(), (int32_t)frame.size()};
            r = sendToRawCommunicationPath(&path, &a);
            if (r > 0)
                sent++;
        }
        result = r;
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return sent.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it block
    // The sender has not come back with an error, so the close below meets a send in progress.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(0, closeRawCommunicationPath(&path, nullptr));
    // Without the cut the send would sit out its 30-second time-out.
    EXPECT_TRUE(eventually([&] { return done.load(); }, 5.0));
    sender.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(COMM_PATH_STATE_CLOSED, getCommunicationPathState(&path));
    EXPECT_EQ(-1, path.ipInfo.socket);
    // The peer has to read again to get past the bytes still buffered before it can see the end of
    // the connection.
    ASSERT_EQ("OK", peer.command("resumeread"));
    EXPECT_NE("TIMEOUT", peer.command("waiteof 5"));
}

TEST(RawPathSetup, OnlyTcpPathsAndRealArguments)
{
    CommunicationPath p{};
    CommunicationPathParams udp = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_SENDER, 0};
    EXPECT_EQ(-1, initRawCommunicationPath(&p, &udp));
    CommunicationPathParams bad = {9, 0, 0};
    EXPECT_EQ(-1, initRawCommunicationPath(&p, &bad));
    EXPECT_EQ(-1, initRawCommunicationPath(&p, nullptr));
    EXPECT_EQ(-1, initRawCommunicationPath(nullptr, &udp));
    EXPECT_EQ(-1, setupTCPServerCommunicationPath(&p, &kLoopback, 0));
    // The init calls above all failed, so this destroy has to cope with a path that was never set
    // up. The result is not checked.
    destroyRawCommunicationPath(&p);
    EXPECT_EQ(-1, linkRawCommunicationPath(nullptr, nullptr));
    EXPECT_EQ(-1, stopRawCommunicationPath(nullptr));
    EXPECT_EQ(-1, destroyRawCommunicationPath(nullptr));

    // Not connected: the threads end at once and stop still joins them.
    CommunicationPath q{};
    // The path is set up but not opened, so port 9 is not contacted and there is no socket for the
    // threads to use.
    ASSERT_EQ(0, setupTCPCommunicationPath(&q, &kLoopback, 9));
    CommunicationDataTunnel t{};
    // Null parameters are accepted by the tunnel, unlike the path's init above.
    ASSERT_EQ(0, initCommunicationDataTunnel(&t, nullptr));
    RawPathLink link = {&t, &t, 0};
    ASSERT_EQ(0, linkRawCommunicationPath(&q, &link));
    ASSERT_EQ(0, startRawCommunicationPath(&q));
    EXPECT_EQ(0, stopRawCommunicationPath(&q));
    EXPECT_EQ(0, destroyRawCommunicationPath(&q));
    EXPECT_EQ(0, destroyCommunicationDataTunnel(&t));
}

TEST(RawPathWindUp, RepeatedLossesAndStopsRacingTheThreads)
{
    // Each round the peer goes away while the owner closes and stops at the
    // same moment: whichever side comes first, every thread is joined once
    // and the socket closed once.
    int base = threadCount();
    for (int round = 0; round < 8; round++) {
        PhyPeer peer;
        ASSERT_TRUE(peer.listen());
        CommunicationPath path{};
        ASSERT_EQ(0, setupTCPCommunicationPath(&path, &kLoopback, (uint16_t)peer.port()));
        ASSERT_EQ(0, openRawCommunicationPath(&path, nullptr));
        ASSERT_TRUE(peer.waitConnected());
        CommunicationDataTunnel t{};
        CommunicationDataTunnelParams p = tunnelParams(2, 1, 0);
        ASSERT_EQ(0, initCommunicationDataTunnel(&t, &p));
        RawPathLink link = {&t, &t, 0};
        ASSERT_EQ(0, linkRawCommunicationPath(&path, &link));
        ASSERT_EQ(0, startRawCommunicationPath(&path));
        ASSERT_EQ("OK", peer.command("flood 20 100"));
        // Even rounds end in an orderly close, odd ones in a reset.
        ASSERT_EQ("OK", peer.command(round % 2 ? "reset" : "close"));
        // Shifts the owner's close by 0, 3, 6 up to 21 ms, so that it meets the wind-up at
        // different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        // The result is left open: the path's threads may have closed it first.
        closeRawCommunicationPath(&path, nullptr);
        EXPECT_EQ(0, stopRawCommunicationPath(&path));
        EXPECT_EQ(0, destroyRawCommunicationPath(&path));
        EXPECT_EQ(0, destroyCommunicationDataTunnel(&t));
        // Checked inside the loop, so that a thread left behind is reported with its own round.
        EXPECT_TRUE(threadsBackTo(base)) << "round " << round;
    }
}

// ---- TCP server daemon ------------------------------------------------------

std::atomic<int> acceptedSocket{-1};

// Runs on the daemon's thread, which is why the socket is passed through an atomic. The test then
// owns the socket and closes it.
int onAccept(CommunicationPath *, int32_t socket, void *arg)
{
    EXPECT_EQ(nullptr, arg);
    acceptedSocket = socket;
    return 0;
}

// Binding with port 0 makes the kernel pick a free port, which getsockname then reads back. The
// probe never listens or connects, so closing it gives the port back at once.
uint16_t freePort()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(probe, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, (sockaddr *)&a, &len);
    close(probe);
    return ntohs(a.sin_port);
}

TEST(TCPServerDaemon, HandsEachConnectionToTheCallbackUntilStopped)
{
    int base = threadCount();
    CommunicationPath server{};
    uint16_t port = freePort();
    ASSERT_EQ(0, setupTCPServerCommunicationPath(&server, &kLoopback, port));
    // The thread works on this local struct through its pointer, so the test has to join the
    // thread before it returns.
    RawTCPServerDaemon daemon = {&server, onAccept};
    pthread_t thread;
    // The variable is global, so a socket number from an earlier run is cleared first.
    acceptedSocket = -1;
    ASSERT_EQ(0, createZENTThread(&thread, runTCPServerCommunicationDaemon, &daemon));

    // The daemon opens its socket on its own thread; a connection tried before that would be
    // refused.
    ASSERT_TRUE(eventually([&] { return getCommunicationPathState(&server) == COMM_PATH_STATE_OPEN; }));
    PhyPeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    ASSERT_TRUE(eventually([&] { return acceptedSocket.load() >= 0; }));
    int fd = acceptedSocket;
    linger l;
    socklen_t ll = sizeof l;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &ll));
    EXPECT_EQ(1, l.l_onoff);
    // Built by hand in network order: total length 20, header length 16, then the words 2 and 0
    // and four payload bytes. The peer prints 0 for the four words the short header does not have.
    const uint8_t frame[20] = {0, 0, 0, 20, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_EQ(20, send(fd, frame, sizeof frame, MSG_NOSIGNAL));
    EXPECT_EQ("20 16 2 0 0 0 0 0 01020304", peer.command("expect 1 10"));
    close(fd);

    auto t0 = Clock::now();
    // Ends the daemon's wait for connections from this thread; the join that follows returns only
    // when the daemon function has come back.
    EXPECT_EQ(0, stopRawCommunicationPath(&server));
    EXPECT_EQ(0, joinZENTThread(thread, nullptr));
    EXPECT_LT(secondsSince(t0), 3.0);
    EXPECT_EQ(-1, server.ipInfo.socket);
    EXPECT_EQ(0, destroyRawCommunicationPath(&server));
    EXPECT_TRUE(threadsBackTo(base)) << threadCount();
}

TEST(TCPServerDaemon, ReportsAnAddressItCannotListenOn)
{
    CommunicationPath server{};
    uint16_t port = freePort();
    ASSERT_EQ(0, setupTCPServerCommunicationPath(&server, &kLoopback, port));
    // Takes the port and listens on it, so that the daemon cannot open its own socket there.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    ASSERT_EQ(0, bind(blocker, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(blocker, 1));
    RawTCPServerDaemon daemon = {&server, onAccept};
    testing::internal::CaptureStdout();
    // Called directly, not on a thread: when the open fails the function reports it and returns by
    // itself.
    runTCPServerCommunicationDaemon(&daemon);
    EXPECT_EQ("Open TCP Daemon path failed ...\n", testing::internal::GetCapturedStdout());
    close(blocker);
    EXPECT_EQ(0, destroyRawCommunicationPath(&server));
}

} // namespace
