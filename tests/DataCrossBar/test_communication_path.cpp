// Communication paths on real loopback sockets: opening by role, the
// framed receive against a peer that crafts its own frames, sends to dead
// or stalled peers, UDP senders and receivers, the address helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/CommunicationPath.h"
#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/PhyPeer.h"

namespace {

// In host byte order, as the path setters take it; code that fills a sockaddr_in directly has to
// convert it with htonl.
const uint32_t kLoopback = 0x7F000001;

// Writes each word as eight hex digits, highest first, so the text reads in network byte order:
// {40, 32} becomes "0000002800000020".
std::string hexWords(std::initializer_list<uint32_t> words)
{
    std::string out;
    char b[9];
    for (uint32_t w : words) {
        snprintf(b, sizeof b, "%08x", w);
        out += b;
    }
    return out;
}

// Reads four bytes as a big-endian number, so 00 00 00 28 gives 40. The casts come before the
// shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t wordAt(const std::vector<uint8_t> &b, size_t off)
{
    return ((uint32_t)b[off] << 24) | ((uint32_t)b[off + 1] << 16) | ((uint32_t)b[off + 2] << 8) |
           b[off + 3];
}

// A TCP client path connected to a freshly started peer.
class PeerConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); // a send that raised it would end the test
        ASSERT_TRUE(peer.listen());
        ASSERT_EQ(0, initTCPCommunicationPath(&path, nullptr));
        ASSERT_EQ(0, fillCommunicationPathOperations(&path, COMM_PATH_TYPE_TCP));
        // The destination must be known before the open, which refuses a client without a port.
        ASSERT_EQ(0, setPathIPDestination(&path.ipInfo, &kLoopback, (uint16_t)peer.port()));
        ASSERT_EQ(0, openTCPCommunicationPath(&path, nullptr));
        ASSERT_TRUE(peer.waitConnected());
        // The open function is called directly here, so the test sets the state itself. A later
        // change to broken is then the work of the failing send.
        path.state = COMM_PATH_STATE_OPEN;
    }
    void TearDown() override
    {
        // A test may leave the path without a socket, and closing such a path answers -1.
        if (path.ipInfo.socket >= 0)
            closeTCPCommunicationPath(&path, nullptr);
    }

    // Offers the whole buffer and returns the stored bytes, 0 when the peer closed, or -1 on an
    // error. The length field must agree with the result only when something was received.
    int receive(std::vector<uint8_t> &buf)
    {
        CommPathTxRxArg arg = {nullptr, buf.data(), (int32_t)buf.size()};
        int r = recvMsgFromCommunicationPath(&path, &arg);
        if (r > 0) {
            EXPECT_EQ(r, arg.length);
        }
        return r;
    }

    PhyPeer peer;
    CommunicationPath path{};
};

TEST_F(PeerConnection, OpenFillsTheLocalAddress)
{
    // The test never set a source. Opening asks the socket for its local address, and the port is
    // the one the kernel picked.
    EXPECT_EQ(kLoopback, path.ipInfo.sourceIP);
    EXPECT_NE(0, path.ipInfo.sourcePort);
    EXPECT_EQ(kLoopback, path.ipInfo.destinationIP);
    EXPECT_EQ(peer.port(), path.ipInfo.destinationPort);
}

TEST_F(PeerConnection, FrameOfFortyLeavesTheNextOneInTheStream)
{
    // The first frame is a 32-byte header with 8 bytes of payload, the second a 16-byte header
    // with 4. Both may already be waiting when the first receive runs, so it has to stop after
    // exactly 40 bytes or it would eat into the next header.
    ASSERT_EQ("OK", peer.command("frame 0 0 0102030405060708"));
    ASSERT_EQ("OK", peer.command("short 1 0 aabbccdd"));
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(40, receive(buf));
    EXPECT_EQ(40u, wordAt(buf, 0));
    EXPECT_EQ(0xFFFFFFFFu, wordAt(buf, 16)); // header still in network order
    EXPECT_EQ(0x01020304u, wordAt(buf, 32));
    ASSERT_EQ(20, receive(buf));
    EXPECT_EQ(20u, wordAt(buf, 0));
    EXPECT_EQ(1u, wordAt(buf, 8));
    EXPECT_EQ(0xaabbccddu, wordAt(buf, 16));
}

TEST_F(PeerConnection, FrameLongerThanTheBufferIsCutAndTheRestDropped)
{
    std::string payload;
    // 1968 payload bytes and the 32-byte header make a frame of 2000. Each byte holds the low
    // eight bits of its index, so its position can be checked after the cut.
    for (int i = 0; i < 2000 - 32; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i & 0xFF);
        payload += b;
    }
    ASSERT_EQ("OK", peer.command("frame 0 0 " + payload));
    ASSERT_EQ("OK", peer.command("frame 0 2 11223344"));
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(1024, receive(buf));
    // The length word keeps the full 2000, so comparing it with the 1024 returned tells a caller
    // that the frame was cut.
    EXPECT_EQ(2000u, wordAt(buf, 0));
    EXPECT_EQ(0u, buf[32]);
    // The last byte kept is payload number 991, which is 0xDF in its low eight bits.
    EXPECT_EQ((uint8_t)(1023 - 32), buf[1023]);
    // The 976 bytes that did not fit must be read off the stream. If they stayed there, this
    // receive would take payload bytes for a header.
    ASSERT_EQ(36, receive(buf));
    EXPECT_EQ(36u, wordAt(buf, 0));
    EXPECT_EQ(0x11223344u, wordAt(buf, 32));
}

TEST_F(PeerConnection, HeaderOnlyFrameNeedsNoBodyRead)
{
    ASSERT_EQ("OK", peer.command("short 2 0 -"));
    ASSERT_EQ("OK", peer.command("short 2 0 01020304"));
    // Exactly the size of the short header, the smallest buffer a framed receive accepts.
    std::vector<uint8_t> buf(16);
    ASSERT_EQ(16, receive(buf));
    EXPECT_EQ(16u, wordAt(buf, 0));
    // A 16-byte buffer keeps the header of a longer frame and drops its body.
    ASSERT_EQ(16, receive(buf));
    EXPECT_EQ(20u, wordAt(buf, 0));
}

// One wrong length: total goes into the frame's length word, and followingBytes is how much the
// peer sends behind the header.
struct BadLength {
    uint32_t total;
    int followingBytes;
};

class FramingError : public PeerConnection, public ::testing::WithParamInterface<BadLength> {};

TEST_P(FramingError, LengthWordIsRefusedAfterTheHeader)
{
    BadLength c = GetParam();
    ASSERT_EQ("OK", peer.command("crafted " + std::to_string(c.total) + " " +
                                 std::to_string(c.followingBytes)));
    // A guard after the caller's buffer would be overwritten by a read that
    // trusted the length word.
    std::vector<uint8_t> buf(1024 + 64, 0x5A);
    CommPathTxRxArg arg = {nullptr, buf.data(), 1024};
    // Cleared first so that EPROTO can only come from this call.
    errno = 0;
    EXPECT_EQ(-1, recvMsgFromCommunicationPath(&path, &arg));
    EXPECT_EQ(EPROTO, errno);
    // The 16 header bytes are stored before the length can be judged, so the check starts behind
    // them. It covers the unused rest of the caller's 1024 bytes as well as the 64 guard bytes.
    for (size_t i = 16; i < buf.size(); i++)
        ASSERT_EQ(0x5A, buf[i]) << "byte " << i;
}

// 0, 12 and 15 are shorter than the 16-byte header itself, and 10219 is positive but over the
// accepted size. The last two are negative when read as signed 32-bit numbers, so a check against
// the upper limit alone would let them through.
INSTANTIATE_TEST_SUITE_P(Lengths, FramingError,
                         ::testing::Values(BadLength{12, 0}, BadLength{0, 0}, BadLength{15, 4},
                                           BadLength{10219, 2000}, BadLength{0xFFFFFFFFu, 100},
                                           BadLength{0x80000010u, 100}));

TEST_F(PeerConnection, PeerClosingInsideTheHeaderGivesZero)
{
    ASSERT_EQ("OK", peer.command("half " + hexWords({40, 32}).substr(0, 20)));  // 10 bytes
    std::vector<uint8_t> buf(1024);
    // A close by the peer is reported as 0 and not as -1, even when part of a header had already
    // arrived.
    EXPECT_EQ(0, receive(buf));
}

TEST_F(PeerConnection, PeerClosingInsideTheBodyGivesZero)
{
    ASSERT_EQ("OK", peer.command("half " + hexWords({40, 32, 0, 0, 1, 2})));  // 24 of 40
    std::vector<uint8_t> buf(1024);
    // The whole 16-byte header and 8 of the 24 body bytes arrive. The incomplete frame is not
    // handed out as a short message.
    EXPECT_EQ(0, receive(buf));
}

TEST_F(PeerConnection, SmallBufferIsRefusedBeforeReading)
{
    ASSERT_EQ("OK", peer.command("frame 0 0 01"));
    std::vector<uint8_t> buf(15);
    // 15 bytes cannot hold even the short header. The call must fail before it reads anything,
    // because bytes taken now would be missing from the next frame.
    EXPECT_EQ(-1, receive(buf));
    std::vector<uint8_t> big(64);
    // 32 header bytes and one payload byte: the frame is still complete, so the refused call
    // consumed nothing.
    EXPECT_EQ(33, receive(big));
}

TEST_F(PeerConnection, ByteReceiveRefusesCountsItCannotHold)
{
    uint8_t small[8];
    CommPathTxRxArg arg = {nullptr, small, 8};
    // The first count is larger than the caller's 8 bytes. Counts of 0 and 10241 are refused even
    // when no buffer is passed.
    EXPECT_EQ(-1, recvBytesFromCommunicationPath(&path, 9, &arg));
    EXPECT_EQ(-1, recvBytesFromCommunicationPath(&path, 0, nullptr));
    EXPECT_EQ(-1, recvBytesFromCommunicationPath(&path, 10241, nullptr));
}

TEST_F(PeerConnection, SendToAResetPeerFailsWithoutSigpipe)
{
    ASSERT_EQ("OK", peer.command("reset"));
    std::vector<uint8_t> frame(64, 0);
    // 32 bytes of payload and the 32-byte header fill the 64-byte buffer exactly.
    ASSERT_EQ(64, msgAttachPhyHeader(frame.data(), 64, 32, 0));
    CommPathTxRxArg arg = {nullptr, frame.data(), 64};
    int r = 0;
    // The first send may still be accepted before the reset is seen.
    for (int i = 0; i < 50 && r >= 0; i++) {
        // Up to 50 tries with 10 ms between them give the reset about half a second to arrive.
        r = sendTCPCommunicationPath(&path, &arg);
        if (r >= 0)
            usleep(10000);
    }
    EXPECT_EQ(-1, r);
    // Which of the two appears depends on whether this send is the first to notice the reset or
    // comes after it was already reported.
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
    // The failed send itself moves the path from open to broken.
    EXPECT_EQ(COMM_PATH_STATE_BROKEN, getCommunicationPathState(&path));
}

// Empty on purpose: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt a blocked call, so a handler has to exist.
void onSignal(int) {}

TEST_F(PeerConnection, InterruptedSendIsContinuedUntilTheWholeBufferIsOut)
{
    // Many frames in one buffer; the peer stops reading so the send blocks,
    // and signals cut the blocked send short several times.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = 0; // no restart: a blocked send returns what it sent
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    ASSERT_EQ("OK", peer.command("stopread"));
    // Small socket buffers, so that most of the data waits in the send.
    int small = 4096;
    ASSERT_EQ(0, setsockopt(path.ipInfo.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

    // 9968 bytes of payload plus a 32-byte header make 10000 per frame, 3000000 bytes for all 300.
    const int frames = 300, payload = 10000 - 32;
    std::vector<uint8_t> all;
    for (int f = 0; f < frames; f++) {
        // The payload is written at the front and the buffer has 32 bytes to spare, which
        // msgAttachPhyHeader needs to add the header; it returns the full 10000.
        std::vector<uint8_t> one(payload + 32);
        for (int i = 0; i < payload; i++)
            one[i] = (uint8_t)(f + i);
        ASSERT_EQ(payload + 32, msgAttachPhyHeader(one.data(), (int32_t)one.size(), payload, 0));
        all.insert(all.end(), one.begin(), one.end());
    }
    // Starts at -2, which is neither a byte count nor the error result, so a send that never
    // finished cannot pass for one that did.
    std::atomic<int> result{-2};
    pthread_t sender;
    std::atomic<bool> started{false};
    std::thread t([&] {
        sender = pthread_self();
        // Set after sender is written, so the main thread cannot use the thread id before it is
        // valid.
        started = true;
        CommPathTxRxArg arg = {nullptr, all.data(), (int32_t)all.size()};
        result = sendTCPCommunicationPath(&path, &arg);
    });
    while (!started)
        usleep(1000);
    for (int i = 0; i < 5; i++) {
        // The pause lets the send block again before the next signal, so each one can interrupt a
        // fresh wait.
        usleep(50000);
        pthread_kill(sender, SIGUSR1);
    }
    ASSERT_EQ("OK", peer.command("resumeread"));
    t.join();
    // Restored only after the join, since a signal delivered to the thread under the default
    // action would end the whole program.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ((int)all.size(), result.load());
    // The peer finds 300 whole frames and none bad. A send that resumed at the wrong offset after
    // an interruption would have shifted every header behind that point.
    ASSERT_EQ("COUNT 300 BYTES 3000000 BAD 0", peer.command("count 300 20"));
}

TEST(CommunicationPathOpen, RolesNeedTheirPorts)
{
    struct Case {
        int32_t type, task;
        const char *what;
    } cases[] = {
        {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, "client without destination port"},
        {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, "server without source port"},
        {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_RECEIVER, "receiver without source port"},
        {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, "multicast member without port"},
        {COMM_PATH_TYPE_TCP, 7, "unknown task"},
    };
    for (const Case &c : cases) {
        CommunicationPath p{};
        CommunicationPathParams params = {c.type, c.task, 0};
        ASSERT_EQ(0, fillCommunicationPathOperations(&p, c.type));
        // A missing port or an unknown task is not noticed here; init accepts the record and only
        // the open refuses it.
        ASSERT_EQ(0, p.init(&p, &params));
        EXPECT_EQ(-1, p.open(&p, nullptr)) << c.what;
        // A failed open must leave -1 and not a stale descriptor number, because a later close or
        // send goes by this field.
        EXPECT_EQ(-1, p.ipInfo.socket) << c.what;
    }
}

TEST(CommunicationPathOpen, ConnectToAClosedPortFailsAndKeepsNoSocket)
{
    // A port that was just free: nothing listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, bind(probe, (sockaddr *)&a, sizeof a));
    socklen_t len = sizeof a;
    getsockname(probe, (sockaddr *)&a, &len);
    close(probe);

    CommunicationPath p{};
    ASSERT_EQ(0, initTCPCommunicationPath(&p, nullptr));
    ASSERT_EQ(0, setPathIPDestination(&p.ipInfo, &kLoopback, ntohs(a.sin_port)));
    EXPECT_EQ(-1, openTCPCommunicationPath(&p, nullptr));
    EXPECT_EQ(-1, p.ipInfo.socket);
    // With no socket there is nothing to close, and the call says so with -1.
    EXPECT_EQ(-1, closeTCPCommunicationPath(&p, nullptr));
}

namespace {

// A listener on loopback that never accepts, its queue filled by fillers:
// the kernel then drops further SYNs, as a station that just died would.
// The listening socket, or -1; *a is its address.
int swallowingListener(sockaddr_in *a, std::vector<int> *fillers)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    *a = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof *a;
    if (l < 0 || bind(l, (sockaddr *)a, sizeof *a) != 0 || getsockname(l, (sockaddr *)a, &len) != 0 ||
        listen(l, 0) != 0) {
        if (l >= 0)
            close(l);
        return -1;
    }
    // Four attempts are more than a queue of length 0 can take, so some stay pending. They are
    // non-blocking because a blocking connect would hang here once the queue is full. The caller
    // has to keep these sockets open as long as the queue must stay full, and close them and the
    // listener afterwards.
    for (int i = 0; i < 4; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, (sockaddr *)a, sizeof *a);
        fillers->push_back(c);
    }
    // Lets the handshakes that still find room complete, so that the queue is full when the caller
    // connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return l;
}

} // namespace

TEST(CommunicationPathOpen, ConnectToAPeerThatSwallowsItsSynsGivesUpAndAGoodOneIsBlocking)
{
    sockaddr_in a;
    std::vector<int> fillers;
    int l = swallowingListener(&a, &fillers);
    ASSERT_GE(l, 0);

    PathIPInfo client{};
    ASSERT_EQ(0, initTCPPath(&client, nullptr));
    ASSERT_EQ(0, setPathIPDestination(&client, &kLoopback, ntohs(a.sin_port)));
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(-1, openTCPPath(&client, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    // openTCPPath takes no time-out argument, so its wait is measured against the built-in
    // constant, with 3 s of slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(COMM_PATH_CONNECT_TIMEOUT_MS + 3000));
    EXPECT_EQ(-1, client.socket);

    // Room again: the connect goes through, and the socket is blocking once
    // more, with the client's time-outs.
    for (int c : fillers)
        close(c);
    close(l);
    l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The new listener needs the very same port, and remains of the earlier connections could
    // otherwise make the bind fail.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(0, bind(l, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(l, 4));
    // The record is opened again without a new init, so a failed open has to keep the destination
    // and the other settings.
    ASSERT_EQ(0, openTCPPath(&client, nullptr));
    // A connect with a time limit works on a non-blocking socket. If the flag stayed set, later
    // sends and receives would return at once instead of waiting for their time-outs.
    EXPECT_EQ(0, fcntl(client.socket, F_GETFL) & O_NONBLOCK);
    timeval tv;
    socklen_t tl = sizeof tv;
    ASSERT_EQ(0, getsockopt(client.socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl));
    EXPECT_EQ(30, tv.tv_sec);
    EXPECT_NE(0u, client.sourcePort) << "the local address is filled in";
    EXPECT_EQ(0, closeTCPPath(&client));
    close(l);
}

TEST(CommunicationPathOpen, SignalsDuringABoundedConnectDoNotStretchItsWait)
{
    // A peer that swallows its SYNs, as above, and a signal to the
    // connecting thread every 100 ms: the wait still ends at its time-out,
    // not only once the signals stop.
    sockaddr_in a;
    std::vector<int> fillers;
    int l = swallowingListener(&a, &fillers);
    ASSERT_GE(l, 0);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = 0;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);

    const int timeoutMs = 600;
    PathIPInfo client{};
    ASSERT_EQ(0, initTCPPath(&client, nullptr));
    ASSERT_EQ(0, setPathIPDestination(&client, &kLoopback, ntohs(a.sin_port)));
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::atomic<int> result{-2}, error{0};
    std::atomic<long> tookMs{-1};
    pthread_t connecting;
    std::thread t([&] {
        connecting = pthread_self();
        started = true;
        auto start = std::chrono::steady_clock::now();
        // errno belongs to each thread, so it is cleared and read in the thread that connects,
        // then passed on through an atomic. It is copied before the clock is read again, as
        // another call could change it.
        errno = 0;
        result = openTCPClientPath(&client, nullptr, timeoutMs);
        error = errno;
        tookMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        done = true;
    });
    while (!started)
        usleep(1000);
    // Signals for up to 5 s, far beyond the time-out.
    for (int i = 0; i < 50 && !done; i++) {
        // The thread id stays valid until the join, even if the connect ends just before the
        // signal is sent.
        pthread_kill(connecting, SIGUSR1);
        usleep(100000);
    }
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(ETIMEDOUT, error.load());
    // The limit is 600 + 1500 = 2100 ms, while signals may go on for 5 s. A wait that began anew
    // with its full 600 ms after each interruption would outlast the signals and miss this limit
    // by far.
    EXPECT_LT(tookMs.load(), timeoutMs + 1500) << "the signals stretched the connect's wait";
    EXPECT_EQ(-1, client.socket);
    for (int c : fillers)
        close(c);
    close(l);
}

TEST(CommunicationPathOpen, ServerAcceptsWithClientOptions)
{
    // Servers need a fixed port: take one that was just free.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, bind(probe, (sockaddr *)&a, sizeof a));
    socklen_t len = sizeof a;
    getsockname(probe, (sockaddr *)&a, &len);
    close(probe);
    uint16_t port = ntohs(a.sin_port);

    PathIPInfo server{};
    CommunicationPathParams sp = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, 0};
    ASSERT_EQ(0, initTCPPath(&server, &sp));
    // A server has to listen on a known port, so the setter already refuses 0 for it, long before
    // the open.
    ASSERT_EQ(-1, setPathIPSource(&server, &kLoopback, 0));
    ASSERT_EQ(0, setPathIPSource(&server, &kLoopback, port));
    ASSERT_EQ(0, openTCPPath(&server, nullptr));
    EXPECT_EQ(-1, setupPathIPInfo(&server, -1)); // a server knows its address

    PathIPInfo client{};
    ASSERT_EQ(0, initTCPPath(&client, nullptr));
    // Without parameters a TCP path takes the client role.
    ASSERT_EQ(COMM_PATH_TASK_TCP_CLIENT, client.task);
    ASSERT_EQ(0, setPathIPDestination(&client, &kLoopback, port));
    ASSERT_EQ(0, openTCPPath(&client, nullptr));
    // The kernel completes the handshake while the connection waits in the listener's queue, so
    // the connect above can return before this accept and one thread is enough.
    int fd = acceptTCPPath(&server);
    ASSERT_GE(fd, 0);
    linger l;
    socklen_t ll = sizeof l;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &ll));
    // Lingering switched on with 0 seconds makes a close reset the connection at once and drop
    // unsent data, so no finished connection keeps the port occupied.
    EXPECT_EQ(1, l.l_onoff);
    EXPECT_EQ(0, l.l_linger);
    timeval tv;
    socklen_t tl = sizeof tv;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl));
    // Accepted sockets wait at most 1 s in a receive but 30 s in a send, the same send limit that
    // a client gets.
    EXPECT_EQ(1, tv.tv_sec);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl));
    EXPECT_EQ(30, tv.tv_sec);

    const char hello[] = "hello";
    CommPathTxRxArg out = {nullptr, (void *)hello, 5};
    EXPECT_EQ(5, sendToTCPPath(&client, &out));
    char in[16];
    // The copy borrows the client's type and role; only the descriptor is exchanged. The accepted
    // socket belongs to the test, which closes fd itself below.
    PathIPInfo accepted = client;
    accepted.socket = fd;
    CommPathTxRxArg arg = {nullptr, in, sizeof in};
    // The plain receive returns what has arrived, 5 bytes, and does not wait to fill the 16.
    EXPECT_EQ(5, recvFromTCPPath(&accepted, &arg));
    EXPECT_EQ(0, memcmp(in, hello, 5));

    PathIPInfo udp{};
    ASSERT_EQ(0, initUDPPath(&udp, nullptr));
    EXPECT_EQ(-1, acceptTCPPath(&udp));
    close(fd);
    EXPECT_EQ(0, closeTCPPath(&client));
    EXPECT_EQ(0, closeTCPPath(&server));
    // A record that was already closed answers -1, so the descriptor number is not closed a second
    // time when something else may be using it.
    EXPECT_EQ(-1, closeTCPPath(&server));
}

TEST(CommunicationPathUDP, SenderAndBoundReceiverOnLoopback)
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, bind(probe, (sockaddr *)&a, sizeof a));
    socklen_t len = sizeof a;
    getsockname(probe, (sockaddr *)&a, &len);
    close(probe);
    uint16_t port = ntohs(a.sin_port);

    CommunicationPath rx{};
    CommunicationPathParams rp = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_RECEIVER, 0};
    ASSERT_EQ(0, fillCommunicationPathOperations(&rx, COMM_PATH_TYPE_UDP));
    ASSERT_EQ(0, rx.init(&rx, &rp));
    ASSERT_EQ(0, setPathIPSource(&rx.ipInfo, &kLoopback, port));
    // The receiver must be bound before the first datagram goes out, since UDP does not keep one
    // for a port that nobody holds.
    ASSERT_EQ(0, rx.open(&rx, nullptr));

    CommunicationPath tx{};
    ASSERT_EQ(0, fillCommunicationPathOperations(&tx, COMM_PATH_TYPE_UDP));
    ASSERT_EQ(0, tx.init(&tx, nullptr));
    ASSERT_EQ(COMM_PATH_TASK_UDP_SENDER, tx.ipInfo.task);
    ASSERT_EQ(0, tx.open(&tx, nullptr));

    // No destination yet: refused.
    char msg[] = "datagram";
    CommPathTxRxArg arg = {nullptr, msg, 8};
    EXPECT_EQ(-1, tx.send(&tx, &arg));

    // With an explicit address, the send prints where it goes.
    sockaddr_in *to = nullptr;
    // Given a null pointer, the helper allocates the address and hands it over; the test frees it
    // at the end.
    ASSERT_EQ(0, setCommPathTxRxArgDestination(&to, &kLoopback, port));
    arg.address = to;
    testing::internal::CaptureStdout();
    EXPECT_EQ(8, tx.send(&tx, &arg));
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    // The comparison covers the whole output, so any change to the printed line, or a second line,
    // fails here.
    EXPECT_EQ("UDP send To destination = [127.0.0.1 : " + std::to_string(port) + "]\n", printed);

    // A bound receiver reports the sender through the caller's address.
    sockaddr_in from = {};
    char in[32];
    CommPathTxRxArg r = {&from, in, sizeof in};
    // The buffer has 32 bytes, but a datagram is received as a unit, so the result is its own size
    // of 8.
    ASSERT_EQ(8, rx.recvMsg(&rx, &r));
    EXPECT_EQ(&from, r.address);
    EXPECT_EQ(htonl(kLoopback), from.sin_addr.s_addr);
    EXPECT_NE(0, from.sin_port);

    // Without an address the sender becomes the path's destination.
    arg.address = nullptr;
    ASSERT_EQ(0, setPathIPDestination(&tx.ipInfo, &kLoopback, port));
    EXPECT_EQ(8, tx.send(&tx, &arg));
    CommPathTxRxArg r2 = {nullptr, in, sizeof in};
    ASSERT_EQ(8, rx.recv(&rx, &r2));
    EXPECT_EQ(kLoopback, rx.ipInfo.destinationIP);
    // The sender used the same socket both times, so the port equals the one in the first report.
    // With destination and port filled in, the receiver's record now points back at the sender.
    EXPECT_EQ(ntohs(from.sin_port), rx.ipInfo.destinationPort);

    free(to);
    EXPECT_EQ(0, tx.close(&tx, nullptr));
    EXPECT_EQ(0, rx.close(&rx, nullptr));
    EXPECT_EQ(-1, rx.close(&rx, nullptr));
}

TEST(CommunicationPathTables, OnlyTcpAndUdpHaveOperations)
{
    CommunicationPath p{};
    for (int32_t type : {-1, 0, 3, 6, 8, 9, 1000, INT32_MIN})
        EXPECT_EQ(-1, fillCommunicationPathOperations(&p, type)) << type;
    // Eight refused types have left the record untouched; a partly filled set of operations would
    // be worse than none.
    EXPECT_EQ(nullptr, p.init);
    ASSERT_EQ(0, fillCommunicationPathOperations(&p, COMM_PATH_TYPE_TCP));
    EXPECT_EQ(&recvMsgTCPCommunicationPath, p.recvMsg);
    // A record can be filled again, and the UDP functions then replace the TCP ones.
    ASSERT_EQ(0, fillCommunicationPathOperations(&p, COMM_PATH_TYPE_UDP));
    EXPECT_EQ(&recvMsgUDPCommunicationPath, p.recvMsg);
    EXPECT_EQ(-1, fillCommunicationPathOperations(nullptr, COMM_PATH_TYPE_TCP));
}

TEST(CommunicationPathOperations, NullsAndEmptyBuffersFail)
{
    CommunicationPath p{};
    ASSERT_EQ(0, initTCPCommunicationPath(&p, nullptr));
    char b[4];
    CommPathTxRxArg zero = {nullptr, b, 0};
    CommPathTxRxArg none = {nullptr, nullptr, 4};
    CommPathTxRxArg ok = {nullptr, b, 4};
    EXPECT_EQ(-1, sendTCPCommunicationPath(&p, &ok)); // no socket
    EXPECT_EQ(-1, recvTCPCommunicationPath(&p, &ok));
    EXPECT_EQ(-1, sendTCPCommunicationPath(nullptr, &ok));
    // 0 is an ordinary descriptor number, so a missing socket has to be marked with -1, and the
    // checks below must fail because of their arguments.
    p.ipInfo.socket = 0; // any descriptor: the arguments are checked first
    EXPECT_EQ(-1, sendTCPCommunicationPath(&p, &zero));
    EXPECT_EQ(-1, sendTCPCommunicationPath(&p, &none));
    EXPECT_EQ(-1, recvTCPCommunicationPath(&p, &zero));
    // Refused arguments say nothing about the connection, so the state must not become broken as
    // it does after a failed send.
    EXPECT_EQ(COMM_PATH_STATE_ADDED, p.state);
    p.ipInfo.socket = -1;
    EXPECT_EQ(-1, initTCPCommunicationPath(nullptr, nullptr));
}

TEST(PathAddresses, SettersCheckTypeAndRole)
{
    PathIPInfo b{};
    uint32_t ip = 0x0A000001;
    EXPECT_EQ(-1, setPathIPSource(&b, &ip, 1)); // type 0
    CommunicationPathParams mc = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, 0};
    ASSERT_EQ(0, initUDPPath(&b, &mc));
    // A destination needs a port even for a multicast member, and the refused call is followed by
    // one that works on the same record.
    EXPECT_EQ(-1, setPathIPDestination(&b, &ip, 0));
    EXPECT_EQ(0, setPathIPDestination(&b, &ip, 5000));
    EXPECT_EQ(ip, b.destinationIP);
    EXPECT_EQ(5000, b.destinationPort);
    // A null address with port 0 is accepted as the source of a multicast member and stored as 0,
    // unlike the server role, where port 0 is refused.
    EXPECT_EQ(0, setPathIPSource(&b, nullptr, 0));
    EXPECT_EQ(0u, b.sourceIP);
    EXPECT_EQ(-1, setupPathIPInfo(&b, -1)); // no socket
}

TEST(PathAddresses, SocketAddressIsFilledInNetworkOrder)
{
    sockaddr_in *a = nullptr;
    uint32_t ip = 0xC0A80102;
    ASSERT_EQ(0, setCommPathTxRxArgDestination(&a, &ip, 0x1234));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(AF_INET, a->sin_family);
    const uint8_t *port = (const uint8_t *)&a->sin_port;
    const uint8_t *addr = (const uint8_t *)&a->sin_addr;
    EXPECT_EQ(0x12, port[0]);
    EXPECT_EQ(0x34, port[1]);
    EXPECT_EQ(192, addr[0]);
    EXPECT_EQ(2, addr[3]);
    sockaddr_in *same = a;
    // An address that already exists is reused, so the pointer stays the same and nothing leaks; a
    // null IP overwrites the old one with 0.
    ASSERT_EQ(0, setCommPathTxRxArgDestination(&a, nullptr, 0));
    EXPECT_EQ(same, a);
    EXPECT_EQ(0u, a->sin_addr.s_addr);
    free(a);
    EXPECT_EQ(-1, setCommPathTxRxArgDestination(nullptr, &ip, 1));
}

TEST(PathAddresses, TextOfABlock)
{
    PathIPInfo b{};
    b.type = 3;
    char text[PATH_IP_INFO_STR_SIZE];
    // Filled with a marker so that the check below can tell that a refused record leaves the
    // caller's buffer alone.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(-1, pathIPInfoToStr(text, &b));
    EXPECT_EQ('x', text[0]);
    EXPECT_EQ(-1, describePathIPInfo(&b));

    b.type = 4;
    b.task = 1;
    b.sourceIP = kLoopback;
    b.sourcePort = 40000;
    b.destinationIP = 0x0A000105;
    b.destinationPort = 5001;
    b.socket = 12;
    ASSERT_EQ(0, pathIPInfoToStr(text, &b));
    char expect[PATH_IP_INFO_STR_SIZE];
    // The text starts with the address of the record itself, so the expected string has to be
    // built at run time.
    snprintf(expect, sizeof expect,
             "Path: %p\n\t\ttype=4\n\t\ttask=1\n\t\tsource = [127.0.0.1 : 40000]\n"
             "\t\tdestination = [10.0.1.5 : 5001]\n\t\tsocket = 12\n",
             (void *)&b);
    EXPECT_STREQ(expect, text);
    EXPECT_EQ(0, describePathIPInfo(&b));
    EXPECT_EQ(-1, describePathInfo(nullptr));
    CommPathTxRxArg arg{};
    // The call hands back the pointer it was given, even for an argument whose fields are all
    // empty.
    EXPECT_EQ(&arg, showCommPathTxRxArg(&arg));
}

} // namespace
