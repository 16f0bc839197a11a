// kora-test-labels: threaded
// The phy's path table and its translation between local messages and wire
// frames, both as pure functions and through real loopback TCP and UDP
// paths whose far ends are plain sockets writing hand-made big-endian bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

// Kept in host order: socket addresses need htonl() around it, while the phy's setup functions
// take a pointer to it as it stands.
const uint32_t kLoopback = 0x7F000001;
typedef std::vector<unsigned char> Bytes;

// Polls every 5 ms and stops at the first success, which matters for predicates with side effects
// such as taking a message from a tunnel. The extra call after the deadline catches a condition
// that came true during the last sleep, and means the predicate runs even with a timeout of 0.
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Shifting makes the result the same on any host: 44 becomes 00 00 00 2C.
void putBig(Bytes &b, uint32_t v)
{
    b.push_back((unsigned char)(v >> 24));
    b.push_back((unsigned char)(v >> 16));
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// Copies the word in the machine's own byte order, which is how local messages hold their header
// fields.
void putHost(Bytes &b, uint32_t v)
{
    unsigned char w[4];
    memcpy(w, &v, 4);
    b.insert(b.end(), w, w + 4);
}

// Goes through memcpy because offsets need not be aligned, for example 42 + i in a message with a
// sender. The caller must make sure that four bytes exist at the offset.
uint32_t hostAt(const Bytes &b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// A wire frame: {total, headerLength, class, type, extra header words},
// then payload; total may be forced to a lie.
Bytes wireFrame(uint32_t headerLength, uint32_t cls, uint32_t type,
                const std::vector<uint32_t> &extraHeader, const Bytes &payload,
                int64_t totalOverride = -1)
{
    // The header length is written exactly as given, so a caller can state 64 over a real header
    // of 16 bytes. The total is computed, for example 16 + 4 * 4 + 68 = 100, unless an override of
    // 0 or more replaces it. The override is 64 bits wide so that -1 can mean "none" while each
    // 32-bit value stays usable.
    Bytes f;
    uint32_t total = (uint32_t)(16 + 4 * extraHeader.size() + payload.size());
    putBig(f, totalOverride >= 0 ? (uint32_t)totalOverride : total);
    putBig(f, headerLength);
    putBig(f, cls);
    putBig(f, type);
    for (uint32_t w : extraHeader)
        putBig(f, w);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Counts upwards from the seed and wraps after 255, so neighbouring bytes differ and a shifted or
// byte-swapped payload shows up in a comparison.
Bytes payloadOf(size_t n, unsigned char seed = 1)
{
    Bytes p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(seed + i);
    return p;
}

// Local messages as the agents build them (host order).
Bytes shortMessage(uint32_t cls, uint32_t type, int32_t slot, const Bytes &payload)
{
    // The local header here is 12 bytes: class at 0, type at 4, slot at 8. The slot has no place
    // in the wire frame, whose four leading words are total, header length, class and type.
    Bytes m;
    putHost(m, cls);
    putHost(m, type);
    putHost(m, (uint32_t)slot);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Builds the 36-byte local header: class, type and slot in bytes 0 to 11, the hasPhyHeader byte at
// 12 with three zero bytes after it, four route words from 16 to 31, and hasSender at 32. With
// hasSender at 0 the payload begins at 36; a sender address would push it to 42.
Bytes dataMessage(uint32_t cls, uint32_t type, int32_t slot, uint8_t hasPhyHeader,
                  const uint32_t (&route)[4], const Bytes &payload)
{
    Bytes m;
    putHost(m, cls);
    putHost(m, type);
    putHost(m, (uint32_t)slot);
    m.push_back(hasPhyHeader);
    m.push_back(0);
    m.push_back(0);
    m.push_back(0);
    for (uint32_t r : route)
        putHost(m, r);
    putHost(m, 0); // hasSender
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

/* ---- Pure translation ------------------------------------------------- */

TEST(ZENTPhyTranslation, ClassOneMessageOf40BytesBecomesA44ByteFrame)
{
    // Seven words make 28 bytes of payload: 12 + 28 = 40 locally and 16 + 28 = 44 on the wire.
    // Each word has four different bytes, so a wrong swap can't go unseen.
    Bytes payload;
    for (uint32_t w = 1; w <= 7; w++)
        putHost(payload, 0x01020300u + w);
    Bytes m = shortMessage(1, 2, 9, payload);
    ASSERT_EQ(40u, m.size());
    unsigned char frame[128];
    ASSERT_EQ(44, buildZENTPhyFrame(m.data(), (int32_t)m.size(), frame, sizeof frame));
    Bytes expect;
    // Total 44, header length 16, class 1, type 2. Slot 9 does not appear, because it has a
    // meaning on the sending side alone.
    for (uint32_t w : {44u, 16u, 1u, 2u})
        putBig(expect, w);
    for (uint32_t w = 1; w <= 7; w++)
        putBig(expect, 0x01020300u + w);
    EXPECT_EQ(expect, Bytes(frame, frame + 44));
    // The caller's message is left as it was.
    EXPECT_EQ(shortMessage(1, 2, 9, payload), m);
}

TEST(ZENTPhyTranslation, DataMessagesGoFramedOrBare)
{
    // The third word has all bits set, to see that such a value passes through the header
    // unchanged.
    const uint32_t route[4] = {7, 8, 0xFFFFFFFFu, 3};
    Bytes payload;
    // Lays each 16-bit value down low byte first, as a little-endian host stores it: 0x1122
    // becomes 22 11. Payload type 1 must turn that into 11 22 on the wire.
    for (uint16_t u : {0x1122, 0x3344, 0x5566})
        payload.insert(payload.end(), {(unsigned char)(u & 0xFF), (unsigned char)(u >> 8)});
    unsigned char frame[256];

    // hasPhyHeader 0: the payload only, converted by its type.
    Bytes bare = dataMessage(0, 1, 9, 0, route, payload);
    // Six bytes come out of a 42-byte message: the whole 36-byte local header is dropped and no
    // wire header takes its place.
    ASSERT_EQ(6, buildZENTPhyFrame(bare.data(), (int32_t)bare.size(), frame, sizeof frame));
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), Bytes(frame, frame + 6));

    // hasPhyHeader 1: 32-byte header with the routing words.
    Bytes framed = dataMessage(3, 0, 9, 1, route, payload);
    // 32 bytes of header plus 6 of payload. The type is 0 this time, so the payload bytes go out
    // in the order they were stored.
    ASSERT_EQ(38, buildZENTPhyFrame(framed.data(), (int32_t)framed.size(), frame, sizeof frame));
    Bytes expect = wireFrame(32, 3, 0, {7, 8, 0xFFFFFFFFu, 3}, payload);
    EXPECT_EQ(expect, Bytes(frame, frame + 38));
}

TEST(ZENTPhyTranslation, UnsendableMessagesAreRefused)
{
    const uint32_t route[4] = {0, 0, 0, 0};
    unsigned char frame[ZENT_LOCAL_MESSAGE_MAX];
    // The two oversized cases show that the limit applies to the frame, not to the local message:
    // for class 1, 10203 payload bytes make a local message of 10215 bytes, below 10218, but a
    // frame of 10219.
    struct Case {
        const char *what;
        Bytes message;
    } cases[] = {
        {"class 4", shortMessage(4, 0, 9, payloadOf(8))},
        {"negative class", shortMessage(0xFFFFFFFFu, 0, 9, payloadOf(8))},
        {"class 0 shorter than its header", shortMessage(0, 0, 9, payloadOf(8))},
        {"too short for any header", Bytes{1, 0, 0, 0}},
        // 10219 bytes on the wire: one more than a receiver takes.
        {"class 1 frame one byte too long", shortMessage(1, 0, 9, payloadOf(10219 - 16))},
        {"class 0 frame one byte too long", dataMessage(0, 0, 9, 1, route, payloadOf(10219 - 32))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(-1, buildZENTPhyFrame(c.message.data(), (int32_t)c.message.size(), frame,
                                        sizeof frame))
            << c.what;
    // The boundary from the other side: 10202 payload bytes and a 16-byte header give exactly
    // 10218, which is still accepted.
    Bytes largest = shortMessage(1, 0, 9, payloadOf(10218 - 16));
    EXPECT_EQ(10218, buildZENTPhyFrame(largest.data(), (int32_t)largest.size(), frame, sizeof frame));
}

TEST(ZENTPhyTranslation, FramesBecomeLocalMessages)
{
    // 68 bytes are 17 whole 32-bit units, so the conversion for type 2 leaves no odd bytes at the
    // end.
    Bytes payload = payloadOf(68); // 32 + 68 = 100-byte frame
    Bytes f = wireFrame(32, 0, 2, {1, 2, 3, 4}, payload);
    ASSERT_EQ(100u, f.size());

    // Over UDP the sender follows: 42-byte header.
    struct sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(0x7F000001);
    sender.sin_port = htons(40123);
    Bytes b = f;
    // Translation happens in place and the header grows from 32 to 42 bytes, so the buffer needs
    // room beyond the 100 bytes of the frame.
    b.resize(200);
    // The arguments are the buffer, its capacity, the length of the frame in it, the slot to write
    // into the message and the sender. 42 + 68 gives 110.
    ASSERT_EQ(110, translateZENTPhyFrame(b.data(), (int32_t)b.size(), 100, 12, &sender));
    EXPECT_EQ(0u, hostAt(b, 0));
    EXPECT_EQ(2u, hostAt(b, 4));
    EXPECT_EQ(12u, hostAt(b, 8));
    // A message made from a wire frame is marked as having had a header; the raw paths in the last
    // test leave this byte 0.
    EXPECT_EQ(1, b[12]);
    EXPECT_EQ(1u, hostAt(b, 16));
    EXPECT_EQ(4u, hostAt(b, 28));
    // hasSender is set, so an address in host order follows at 36 and a 16-bit port at 40, and the
    // payload starts at 42.
    EXPECT_EQ(1u, hostAt(b, 32));
    EXPECT_EQ(0x7F000001u, hostAt(b, 36));
    uint16_t port;
    memcpy(&port, b.data() + 40, 2);
    EXPECT_EQ(40123, port);
    // Payload type 2: 32-bit units back in host order.
    for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
        // The expected value is worked out from the untouched payload, since b was overwritten by
        // the translation.
        uint32_t net;
        memcpy(&net, payload.data() + i, 4);
        EXPECT_EQ(ntohl(net), hostAt(b, 42 + i)) << i;
    }

    // Over TCP no sender: 36 bytes of header, 104 in all.
    b = f;
    b.resize(200);
    ASSERT_EQ(104, translateZENTPhyFrame(b.data(), (int32_t)b.size(), 100, 12, nullptr));
    EXPECT_EQ(0u, hostAt(b, 32));

    // Class 2 with a 16-byte header: 12-byte local header.
    Bytes r = wireFrame(16, 2, 0, {}, payloadOf(20));
    // For this class the header shrinks from 16 to 12 bytes, so a 36-byte frame becomes a 32-byte
    // message and the payload has to move forward.
    r.resize(64);
    ASSERT_EQ(32, translateZENTPhyFrame(r.data(), (int32_t)r.size(), 36, 3, nullptr));
    EXPECT_EQ(2u, hostAt(r, 0));
    EXPECT_EQ(3u, hostAt(r, 8));
    EXPECT_EQ(payloadOf(20), Bytes(r.begin() + 12, r.begin() + 32));

    // A longer header than its class needs: the extra words are skipped.
    Bytes x = wireFrame(36, 3, 0, {5, 6, 7, 8, 99}, payloadOf(4));
    x.resize(64);
    // The wire header is 36 bytes: 16 fixed, 16 of route and the extra word 99. The local header
    // is also 36 bytes, so the 4 payload bytes end at 40 again, while 99 gives way to hasSender.
    ASSERT_EQ(40, translateZENTPhyFrame(x.data(), (int32_t)x.size(), 40, 9, nullptr));
    EXPECT_EQ(payloadOf(4), Bytes(x.begin() + 36, x.begin() + 40));
}

TEST(ZENTPhyTranslation, LyingOrHostileFramesAreRefused)
{
    // Each case breaks one rule about the header. The two totals of 40 and 20 stand over frames
    // that are really 24 bytes long, so a total is refused whether it is too large or too small.
    // 0xFFFFFFF0 is a multiple of 4 but would turn into -16 if taken as a signed number, so it
    // must be caught by its range.
    struct Case {
        const char *what;
        Bytes frame;
    } cases[] = {
        {"shorter than 16 bytes", Bytes{0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0, 1}},
        {"total above the bytes received", wireFrame(16, 1, 0, {}, payloadOf(8), 40)},
        {"total below the bytes received", wireFrame(16, 1, 0, {}, payloadOf(8), 20)},
        {"header length 12", wireFrame(12, 1, 0, {}, payloadOf(8))},
        {"header length past the end", wireFrame(64, 1, 0, {}, payloadOf(8))},
        {"header length 0xFFFFFFF0", wireFrame(0xFFFFFFF0u, 1, 0, {}, payloadOf(8))},
        {"header length not a multiple of 4", wireFrame(18, 1, 0, {}, payloadOf(8))},
        {"class 4", wireFrame(16, 4, 0, {}, payloadOf(8))},
        {"class 0x80000000", wireFrame(16, 0x80000000u, 0, {}, payloadOf(8))},
        {"class 0 with a short header", wireFrame(16, 0, 0, {}, payloadOf(20))},
        {"class 3 with a short header", wireFrame(28, 3, 0, {1, 2, 3}, payloadOf(4))},
        {"10219 bytes", wireFrame(16, 1, 0, {}, payloadOf(10219 - 16))},
    };
    for (const Case &c : cases) {
        Bytes b = c.frame;
        // The spare 64 bytes rule out a refusal for lack of space; what is left to refuse is the
        // frame itself.
        b.resize(b.size() + 64);
        EXPECT_EQ(-1, translateZENTPhyFrame(b.data(), (int32_t)b.size(), (int32_t)c.frame.size(), 9,
                                            nullptr))
            << c.what;
    }
    // No room for the grown header.
    Bytes f = wireFrame(32, 0, 0, {0, 0, 0, 0}, payloadOf(8));
    // Capacity equals the frame's 40 bytes, but the local form needs 36 + 8 = 44. The call has to
    // fail instead of writing past the end.
    EXPECT_EQ(-1, translateZENTPhyFrame(f.data(), (int32_t)f.size(), (int32_t)f.size(), 9, nullptr));
}

TEST(ZENTPhyTranslation, HeaderLengthOfLocalMessages)
{
    const uint32_t route[4] = {0, 0, 0, 0};
    Bytes withSender = dataMessage(0, 0, 9, 1, route, payloadOf(10));
    // Sets hasSender at offset 32 by hand, which moves the header's end from 36 to 42.
    uint32_t one = 1;
    memcpy(withSender.data() + 32, &one, 4);
    EXPECT_EQ(42, getZENTLocalMessageHeaderLength(withSender.data(), (int32_t)withSender.size()));
    // The flag announces 42 header bytes but the stated length is 40, so there is no complete
    // header to measure.
    EXPECT_EQ(-1, getZENTLocalMessageHeaderLength(withSender.data(), 40));
    // Length equal to the header is enough: a message with an empty payload is still valid, here
    // and for the 12-byte header below.
    EXPECT_EQ(36, getZENTLocalMessageHeaderLength(dataMessage(3, 0, 9, 1, route, {}).data(), 36));
    EXPECT_EQ(12, getZENTLocalMessageHeaderLength(shortMessage(2, 0, 9, {}).data(), 12));
    EXPECT_EQ(-1, getZENTLocalMessageHeaderLength(shortMessage(5, 0, 9, {}).data(), 12));
}

/* ---- Path table --------------------------------------------------------- */

class ZENTPhyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initZENTPhy(&phy)); }
    // The phy is destroyed before the test's own sockets are closed, so its path threads are ended
    // while the far ends still exist, unless the test closed them earlier.
    void TearDown() override
    {
        EXPECT_EQ(0, destroyZENTPhy(&phy));
        for (int fd : fds)
            close(fd);
    }

    // Returns -1 for a slot without a path, which keeps a freed slot apart from one that is merely
    // stopped.
    int32_t slotState(int32_t slot)
    {
        CommunicationPath *p = getCommunicationPath(&phy, slot);
        return p != nullptr ? getCommunicationPathState(p) : -1;
    }

    // Registers a descriptor for TearDown(), so it is closed even when an ASSERT leaves the test
    // early. A descriptor that a test closes itself must be taken off the list again.
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }

    // A loopback TCP listener; its port in *port.
    int listener(uint16_t *port)
    {
        int fd = keep(socket(AF_INET, SOCK_STREAM, 0));
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof a));
        EXPECT_EQ(0, listen(fd, 4));
        // The port was bound as 0, so the number the kernel picked has to be read back.
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        *port = ntohs(a.sin_port);
        return fd;
    }

    int udpSocket(uint16_t *port)
    {
        int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof a));
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        *port = ntohs(a.sin_port);
        // Limits each receive to 5 s, so a datagram that doesn't arrive fails the test instead of
        // hanging it.
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }

    // An outgoing TCP path of the phy, connected to a plain socket.
    int32_t connectedTCP(int *peer)
    {
        uint16_t port = 0;
        int l = listener(&port);
        // Connecting before accept() works in one thread because the kernel completes the
        // handshake for a listening socket and queues the connection.
        int32_t slot = setupTCPClient(&phy, &kLoopback, port);
        EXPECT_GE(slot, ZENT_PHY_FIRST_CONNECTION_SLOT);
        *peer = keep(accept(l, nullptr, nullptr));
        // The same 5 s limit on the far end; readExactly() then returns what it has so far.
        timeval tv = {5, 0};
        setsockopt(*peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return slot;
    }

    // send() may take part of the data, so the loop continues from where it stopped. A failed
    // ASSERT here leaves this helper and marks the test as failed, but the calling test goes on.
    static void writeAll(int fd, const Bytes &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }

    // TCP has no message boundaries, so the bytes are collected over as many reads as it takes. On
    // end of stream, error or timeout the result is cut to the bytes received; callers see this as
    // a shorter or empty vector.
    static Bytes readExactly(int fd, size_t n)
    {
        Bytes b(n);
        size_t done = 0;
        while (done < n) {
            ssize_t r = recv(fd, b.data() + done, n - done, 0);
            if (r <= 0)
                break;
            done += (size_t)r;
        }
        b.resize(done);
        return b;
    }

    // Next local message from the path's own receive tunnel, or empty.
    Bytes nextMessage(int32_t slot, int timeoutMs = 5000)
    {
        // Polls the path's tunnel and stops at the first message, so later ones stay queued for
        // the next call. Tests also call it with a short timeout to check that nothing more
        // arrives.
        Bytes out;
        waitFor(
            [&] {
                unsigned char buf[ZENT_LOCAL_MESSAGE_MAX];
                // Built anew for each attempt, so the stated length is the full buffer size each
                // time.
                CommPathTxRxArg m = {nullptr, buf, (int32_t)sizeof buf};
                int n = recvFromZENTPhy(&phy, slot, &m);
                if (n > 0)
                    out.assign(buf, buf + n);
                return n > 0;
            },
            timeoutMs);
        return out;
    }

    ZENTPhy phy;
    std::vector<int> fds;
};

TEST_F(ZENTPhyTest, TableReservesTheDaemonSlots)
{
    // Slot 0 lies in the daemon range, 127 is the last slot and 128 is just outside. An empty slot
    // and an impossible one give the same answer, and a negative slot below gives a null pointer.
    EXPECT_EQ(ZENT_PHY_NO_PATH_TYPE, getCommunicationPathType(&phy, 0));
    EXPECT_EQ(ZENT_PHY_NO_PATH_TYPE, getCommunicationPathType(&phy, 127));
    EXPECT_EQ(ZENT_PHY_NO_PATH_TYPE, getCommunicationPathType(&phy, 128));
    EXPECT_EQ(0, hasCommunicationPath(&phy, 3));
    EXPECT_EQ(nullptr, getCommunicationPath(&phy, -1));

    // Connections start above the daemons.
    EXPECT_EQ(9, addCommunicationPath(&phy, -1, nullptr));
    EXPECT_EQ(-1, addCommunicationPath(&phy, 9, nullptr));
    // A daemon slot is taken by number, once.
    EXPECT_EQ(3, addCommunicationPath(&phy, 3, nullptr));
    EXPECT_EQ(-1, addCommunicationPath(&phy, 3, nullptr));
    EXPECT_EQ(-1, addCommunicationPath(&phy, 200, nullptr));
    EXPECT_EQ(0, delCommunicationPath(&phy, 3));
    EXPECT_EQ(-1, delCommunicationPath(&phy, 3));
    EXPECT_EQ(0, hasCommunicationPath(&phy, 3));
    // Its ID stays reserved: a new connection never lands there.
    EXPECT_EQ(10, addCommunicationPath(&phy, -1, nullptr));
    EXPECT_EQ(3, addCommunicationPath(&phy, 3, nullptr));

    // A reused slot is told apart by its generation.
    uint32_t g9 = 0, g = 0;
    // The generation is read while the path exists; asking for that of the empty slot 11 fails.
    ASSERT_EQ(0, getCommunicationPathGeneration(&phy, 9, &g9));
    EXPECT_EQ(-1, getCommunicationPathGeneration(&phy, 11, &g));
    // A holder of an outdated generation must not be able to close or delete whatever lives in the
    // slot now, so a value one off is refused by both calls and the path survives.
    EXPECT_EQ(-1, closeCommunicationPathOfGeneration(&phy, 9, g9 + 1, nullptr));
    EXPECT_EQ(-1, delCommunicationPathOfGeneration(&phy, 9, g9 + 1));
    EXPECT_EQ(1, hasCommunicationPath(&phy, 9));
    EXPECT_EQ(0, closeCommunicationPathOfGeneration(&phy, 9, g9, nullptr));
    EXPECT_EQ(0, delCommunicationPathOfGeneration(&phy, 9, g9));
    EXPECT_EQ(0, hasCommunicationPath(&phy, 9));

    // 119 connection slots in all.
    int added = 1; // slot 10
    while (addCommunicationPath(&phy, -1, nullptr) >= 0)
        added++;
    // Slot 9 was freed above and is free to be handed out again, so the loop fills 9 and 11 to
    // 127; together with slot 10 that makes 119. The loop ends when the table is full and the call
    // returns a negative number.
    EXPECT_EQ(ZENT_PHY_MAX_PATHS - ZENT_PHY_DAEMONS, added);
    EXPECT_EQ(0, delCommunicationPath(&phy, 50));
    // 50 is the single free connection slot at this point, so the new path can't land anywhere
    // else.
    EXPECT_EQ(50, addCommunicationPath(&phy, -1, nullptr));
}

TEST_F(ZENTPhyTest, TemplatesAndInitialisation)
{
    CommunicationPath tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    // The parameters are the path type, its task and a third number; type and task together choose
    // what kind of endpoint is set up.
    CommunicationPathParams server = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_SERVER, 0};
    ASSERT_EQ(0, initTCPPath(&tmpl.ipInfo, &server));
    int32_t slot = addCommunicationPath(&phy, -1, &tmpl);
    CommunicationPath *p = getCommunicationPath(&phy, slot);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(COMM_PATH_TYPE_TCP, getCommunicationPathType(&phy, slot));
    // The template was zeroed and knows neither phy nor slot, so owner and index must be filled in
    // when it is added. The send function, on the other hand, comes along from the template's TCP
    // setup.
    EXPECT_EQ(&phy, p->owner);
    EXPECT_EQ(slot, p->index);
    EXPECT_EQ(COMM_PATH_STATE_ADDED, p->state);
    EXPECT_TRUE(p->send == sendTCPCommunicationPath);

    int32_t bare = addCommunicationPath(&phy, -1, nullptr);
    CommunicationPathParams udp = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_SENDER, 1};
    ASSERT_EQ(0, initCommunicationPath(&phy, bare, &udp));
    p = getCommunicationPath(&phy, bare);
    EXPECT_EQ(COMM_PATH_STATE_INIT, p->state);
    // Initialising gives the path tunnels of its own and makes them the ones in use.
    // linkCommunicationPath() can later point the receive side elsewhere, and the own tunnel
    // remains to fall back on.
    EXPECT_NE(nullptr, p->ownTxTunnel);
    EXPECT_EQ(p->ownTxTunnel, p->txTunnel);
    EXPECT_NE(nullptr, p->ownRxTunnel);
    EXPECT_EQ(p->ownRxTunnel, p->rxTunnel);
    EXPECT_NE(nullptr, p->rxLock);
    // A second init of a set-up path is refused only once it is open.
    EXPECT_EQ(0, openCommunicationPath(&phy, bare, nullptr));
    EXPECT_EQ(COMM_PATH_STATE_OPEN, p->state);
    EXPECT_EQ(-1, initCommunicationPath(&phy, bare, &udp));
    // Type 7 is neither the TCP nor the UDP type, so the path stays without a setup.
    CommunicationPathParams unknown = {7, 0, 0};
    int32_t other = addCommunicationPath(&phy, -1, nullptr);
    EXPECT_EQ(-1, initCommunicationPath(&phy, other, &unknown));

    // Closing twice: the second is refused.
    EXPECT_EQ(0, closeCommunicationPath(&phy, bare, nullptr));
    EXPECT_EQ(COMM_PATH_STATE_CLOSED, p->state);
    // The state is already CLOSED, so a repeated close reports failure; the path still occupies
    // its slot until it is deleted.
    EXPECT_EQ(-1, closeCommunicationPath(&phy, bare, nullptr));
    EXPECT_EQ(0, delCommunicationPath(&phy, bare));
    EXPECT_EQ(ZENT_PHY_NO_PATH_TYPE, getCommunicationPathType(&phy, bare));
}

TEST_F(ZENTPhyTest, ServicePolicyAndInterfaces)
{
    struct sockaddr_in policy;
    memset(&policy, 0, sizeof policy);
    policy.sin_family = AF_INET;
    policy.sin_addr.s_addr = htonl(0x7F000002); // another loopback address
    // Number 2 is refused where number 1 is accepted and shows up as bit 0 of policyFlags.
    EXPECT_EQ(-1, setZENTPhyServicePolicy(&phy, 2, &policy));
    ASSERT_EQ(0, setZENTPhyServicePolicy(&phy, 1, &policy));
    EXPECT_EQ(1u, phy.policyFlags & 1u);
    struct sockaddr_in out;
    // One byte less than a sockaddr_in, so the result would not fit and nothing may be copied.
    EXPECT_EQ(-1, getZENTPhyServicePolicy(&phy, 1, &out, 15));
    ASSERT_EQ(0, getZENTPhyServicePolicy(&phy, 1, &out, sizeof out));
    EXPECT_EQ(0, memcmp(&policy, &out, sizeof out));
    // An outgoing connection binds the policy's address.
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    // Seen from the accepted socket, the peer is the phy's end of the connection, so this reads
    // the address that the phy bound. Without the policy it would normally be 127.0.0.1.
    ASSERT_EQ(0, getpeername(peer, (struct sockaddr *)&local, &len));
    EXPECT_EQ(htonl(0x7F000002), local.sin_addr.s_addr);
    EXPECT_EQ(0, delCommunicationPath(&phy, slot));
    // A null policy clears the setting and its flag bit.
    EXPECT_EQ(0, setZENTPhyServicePolicy(&phy, 1, nullptr));
    EXPECT_EQ(0u, phy.policyFlags & 1u);

    // Every IPv4 interface is listed (by name), loopback among them.
    int n = checkZENTNetworkInterfaces(&phy.netInterfaces);
    ASSERT_GE(n, 1);
    struct Seen {
        std::vector<std::string> names;
        bool loopbackUp = false;
    } seen;
    ZENTPhyNetIFVisitor visitor;
    visitor.arg = &seen;
    // The callback captures nothing and reaches its results through the visitor's arg field. It
    // returns 0 for each entry, and the count below confirms that all entries were visited.
    visitor.callback = [](ZENTPhyNetIFVisitor *v, const ZENTNetworkInterfaceEntry *e) {
        Seen *s = (Seen *)v->arg;
        s->names.push_back(e->name);
        if (ntohl(e->address.sin_addr.s_addr) == 0x7F000001 && e->up == 1)
            s->loopbackUp = true;
        return 0;
    };
    EXPECT_EQ(0, getZENTPhyNetIFInfo(&phy, &visitor));
    EXPECT_EQ((size_t)n, seen.names.size());
    EXPECT_TRUE(seen.loopbackUp);
    EXPECT_TRUE(std::is_sorted(seen.names.begin(), seen.names.end()));
    ZENTPhyNetIFVisitor empty = {nullptr, nullptr};
    // A visitor without a callback is refused rather than called through a null pointer.
    EXPECT_EQ(-1, getZENTPhyNetIFInfo(&phy, &empty));
}

/* ---- Over loopback TCP ------------------------------------------------ */

TEST_F(ZENTPhyTest, ConnectToAPeerThatSwallowsItsSynsGivesUp)
{
    // A listener that never accepts: once its queue is full the kernel
    // drops further SYNs, as a dead station would.
    uint16_t port = 0;
    int l = listener(&port);
    // Calling listen() again on the same socket shrinks its queue from 4 to the smallest size.
    ASSERT_EQ(0, listen(l, 0));
    // These connections are there to occupy the queue. They are non-blocking, because a connect
    // that hangs would stop the test itself, and their results don't matter.
    for (int i = 0; i < 4; i++) {
        int c = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(port);
        connect(c, (struct sockaddr *)&a, sizeof a);
    }
    // Gives the kernel time to finish the handshakes, so that the queue is full before the phy
    // tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, setupTCPClient(&phy, &kLoopback, port));
    // The attempt has to end by the phy's own timeout, with 3 s to spare for a slow machine; the
    // kernel's own retries would normally take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ZENT_PHY_CONNECT_TIMEOUT_MS + 3000));
    // Nothing is left of the attempt.
    EXPECT_EQ(0, hasCommunicationPath(&phy, ZENT_PHY_FIRST_CONNECTION_SLOT));
}

TEST_F(ZENTPhyTest, TCPPathSendsFramesAndBarePayloads)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));

    Bytes payload;
    for (uint32_t w = 1; w <= 7; w++)
        putHost(payload, w * 0x01010101u);
    Bytes identity = shortMessage(1, 2, slot, payload);
    CommPathTxRxArg m = {nullptr, identity.data(), (int32_t)identity.size()};
    // The result is the length of the local message, 40, although 44 bytes reach the peer: the
    // call reports what was handed over, not what the wire carries.
    EXPECT_EQ(40, sendToZENTPhy(&phy, slot, &m));
    Bytes expect;
    for (uint32_t w : {44u, 16u, 1u, 2u})
        putBig(expect, w);
    for (uint32_t w = 1; w <= 7; w++)
        putBig(expect, w * 0x01010101u);
    EXPECT_EQ(expect, readExactly(peer, 44));

    // Slot -1 takes the path from a class-0 message; a bare payload goes
    // out as it is.
    const uint32_t route[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // The slot stands in the message itself at offset 8, which is what the send with slot -1 goes
    // by. hasPhyHeader is 0, so the peer sees the five characters with nothing before them.
    Bytes bare = dataMessage(0, 0, slot, 0, route, Bytes{'G', 'E', 'T', ' ', '/'});
    m = {nullptr, bare.data(), (int32_t)bare.size()};
    EXPECT_GT(sendToZENTPhy(&phy, -1, &m), 0);
    EXPECT_EQ((Bytes{'G', 'E', 'T', ' ', '/'}), readExactly(peer, 5));
    // Class 1 cannot name its path in the message.
    m = {nullptr, identity.data(), (int32_t)identity.size()};
    EXPECT_EQ(-1, sendToZENTPhy(&phy, -1, &m));
    // Refused before it can reach the tunnel: over the frame limit.
    Bytes big = shortMessage(1, 0, slot, payloadOf(10219 - 16));
    m = {nullptr, big.data(), (int32_t)big.size()};
    EXPECT_EQ(-1, sendToZENTPhy(&phy, slot, &m));
    // The refusals above concern single messages; the path itself must still be running.
    EXPECT_TRUE(waitFor([&] { return slotState(slot) == COMM_PATH_STATE_TRANSFERRING; }));
}

TEST_F(ZENTPhyTest, TCPPathReceivesAndDropsHostileFramesInStep)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));

    // Complete frames that lie or break the class rules: dropped, the
    // stream stays in step and the path goes on.
    writeAll(peer, wireFrame(64, 1, 0, {}, payloadOf(32)));       // header past the end
    // In each of these four frames the total matches the bytes sent. That is what lets the
    // receiver find the start of the next frame after dropping one.
    writeAll(peer, wireFrame(16, 5, 0, {}, payloadOf(8)));        // class 5
    writeAll(peer, wireFrame(18, 1, 0, {}, payloadOf(8)));        // not a multiple of 4
    writeAll(peer, wireFrame(16, 3, 0, {}, payloadOf(8)));        // class 3, short header
    Bytes good = wireFrame(32, 0, 0, {1, 2, 3, 4}, payloadOf(68)); // 100 bytes
    writeAll(peer, good);

    // The first message to come out is already the good one, so nothing was delivered for the four
    // frames before it. Its 32-byte wire header grows to 36, giving 36 + 68 = 104 bytes.
    Bytes got = nextMessage(slot);
    ASSERT_EQ(104u, got.size());
    EXPECT_EQ(0u, hostAt(got, 0));
    EXPECT_EQ((uint32_t)slot, hostAt(got, 8));
    EXPECT_EQ(1, got[12]);
    EXPECT_EQ(3u, hostAt(got, 24));
    // Over TCP there is no sender to report; the connection itself says who it is.
    EXPECT_EQ(0u, hostAt(got, 32));
    EXPECT_EQ(payloadOf(68), Bytes(got.begin() + 36, got.end()));
    // A short wait is enough to see that no late message follows from the dropped frames.
    EXPECT_TRUE(nextMessage(slot, 200).empty());
    EXPECT_EQ(COMM_PATH_STATE_TRANSFERRING, slotState(slot));
}

TEST_F(ZENTPhyTest, FramesOverTheLimitCloseTheStreamAndTheSlotIsReaped)
{
    // Freeing the slot is the maintenance thread's work, so the phy must be started for the wait
    // below to succeed.
    ASSERT_EQ(0, startZENTPhy(&phy)); // maintenance thread, no daemons
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    // A frame one byte too long: the length word is refused after 16 bytes
    // and the rest cannot be found again, so the path closes.
    Bytes f = wireFrame(16, 1, 0, {}, payloadOf(10219 - 16));
    writeAll(peer, f);
    EXPECT_TRUE(waitFor([&] { return !hasCommunicationPath(&phy, slot); }, 5000));
    EXPECT_TRUE(readExactly(peer, 1).empty()); // the phy closed its end
}

TEST_F(ZENTPhyTest, PeerClosingStopsThePathAndMaintenanceFreesTheSlot)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    writeAll(peer, wireFrame(16, 2, 2, {}, payloadOf(8)));
    // The 24-byte frame arrives as 12 + 8 = 20 bytes. Taking it first proves that the path was
    // working before the peer goes away.
    ASSERT_EQ(20u, nextMessage(slot).size());
    shutdown(peer, SHUT_RDWR);
    // The phy has not been started yet, so there is no maintenance thread to free the slot and the
    // STOPPED state can be observed without a race.
    EXPECT_TRUE(waitFor([&] { return slotState(slot) == COMM_PATH_STATE_STOPPED; }));
    // Sending into a stopped path fails.
    Bytes m = shortMessage(2, 0, slot, payloadOf(4));
    CommPathTxRxArg a = {nullptr, m.data(), (int32_t)m.size()};
    EXPECT_EQ(-1, sendToZENTPhy(&phy, slot, &a));
    // Starting the phy now brings in the maintenance thread, which finds the stopped path and
    // removes it.
    ASSERT_EQ(0, startZENTPhy(&phy));
    EXPECT_TRUE(waitFor([&] { return !hasCommunicationPath(&phy, slot); }, 3000));
}

TEST_F(ZENTPhyTest, CloseWhileThreadsRunAndStopOfEveryPath)
{
    std::vector<int32_t> slots;
    for (int i = 0; i < 4; i++) {
        int peer = -1;
        slots.push_back(connectedTCP(&peer));
        ASSERT_EQ(0, startCommunicationPath(&phy, slots.back()));
    }
    // A close from another thread while the receive thread waits on the
    // socket: shut down at once, the threads leave and stop the path.
    EXPECT_EQ(0, closeCommunicationPath(&phy, slots[0], nullptr));
    EXPECT_TRUE(waitFor([&] { return slotState(slots[0]) == COMM_PATH_STATE_STOPPED; }, 3000));
    // A delete of a running path ends its threads itself.
    EXPECT_EQ(0, delCommunicationPath(&phy, slots[1]));
    EXPECT_EQ(0, hasCommunicationPath(&phy, slots[1]));
    // The phy's stop ends the rest, promptly.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, stopZENTPhy(&phy));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The paths have stopped but still hold their slots: for a removed path slotState() would give
    // -1.
    EXPECT_EQ(COMM_PATH_STATE_STOPPED, slotState(slots[2]));
    EXPECT_EQ(COMM_PATH_STATE_STOPPED, slotState(slots[3]));
    // A stopped phy starts no new path threads.
    int peer = -1;
    // A stopped phy can still set up a connection; what it refuses is starting threads for it.
    int32_t late = connectedTCP(&peer);
    EXPECT_EQ(-1, startCommunicationPath(&phy, late));
}

TEST_F(ZENTPhyTest, LinkedReceiveTunnelGetsTheMessagesUntilUnlinked)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    CommunicationDataTunnel *agent = createCommunicationDataTunnel(nullptr);
    ASSERT_NE(nullptr, agent);
    RawPathLink link = {agent, nullptr, 1};
    // Linked before the start, so even the first message goes to the agent's tunnel and not to the
    // path's own.
    ASSERT_EQ(0, linkCommunicationPath(&phy, slot, &link));
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    writeAll(peer, wireFrame(16, 1, 2, {}, payloadOf(20)));
    unsigned char buf[ZENT_LOCAL_MESSAGE_MAX];
    int n = -1;
    EXPECT_TRUE(waitFor([&] {
        CommPathTxRxArg m = {nullptr, buf, (int32_t)sizeof buf};
        // The result is kept in n outside the lambda, because the message's length is checked
        // after the wait.
        n = commDataTunnelTakeOrDrop(agent, 0, &m);
        return n > 0;
    }));
    // A 12-byte header and 20 bytes of payload.
    EXPECT_EQ(32, n);
    EXPECT_EQ(0, unlinkCommunicationPath(&phy, slot));
    // From here on the agent's tunnel can go: the path feeds its own.
    destroyCommunicationDataTunnel(agent);
    free(agent);
    writeAll(peer, wireFrame(16, 1, 2, {}, payloadOf(20)));
    EXPECT_EQ(32u, nextMessage(slot).size());
}

TEST_F(ZENTPhyTest, DeleteWhileOtherThreadsSendReceiveAndClose)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    std::atomic<bool> stop{false};
    // Keeps emptying the peer's socket. Without it the kernel's buffers would fill and the path's
    // sends would stall. The loop ends when the deletion closes the connection.
    std::thread drain([&] {
        unsigned char buf[4096];
        while (recv(peer, buf, sizeof buf, 0) > 0) {
        }
    });
    std::thread feed([&] {
        Bytes f = wireFrame(16, 2, 0, {}, payloadOf(40));
        // Ends either at the stop flag or when the connection is gone; MSG_NOSIGNAL makes that an
        // error result and not a signal that kills the process.
        while (!stop && send(peer, f.data(), f.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::vector<std::thread> users;
    std::atomic<int> sent{0};
    for (int i = 0; i < 4; i++) {
        // The index is captured by value because the loop changes it while the threads start. Each
        // thread builds its own messages, so the phy is what they share.
        users.emplace_back([&, i] {
            Bytes m = shortMessage(2, 0, slot, payloadOf(64));
            const uint32_t route[4] = {1, 2, 3, 4};
            Bytes d = dataMessage(0, 0, slot, 1, route, payloadOf(64));
            while (!stop) {
                CommPathTxRxArg a = {nullptr, m.data(), (int32_t)m.size()};
                if (sendToZENTPhy(&phy, slot, &a) > 0)
                    sent++;
                // Direct sends and receives beside the path's own threads.
                CommPathTxRxArg b = {nullptr, d.data(), (int32_t)d.size()};
                // Results are ignored here and below, since the path vanishes in the middle of the
                // loop and failing is then correct. What counts is that the calls return and touch
                // nothing that was freed.
                sendToCommunicationPath(&phy, slot, &b);
                unsigned char buf[ZENT_LOCAL_MESSAGE_MAX];
                CommPathTxRxArg r = {nullptr, buf, (int32_t)sizeof buf};
                recvFromZENTPhy(&phy, slot, &r);
                if (i == 0)
                    getCommunicationPathType(&phy, slot);
            }
        });
    }
    // Waiting for more than 100 accepted messages makes sure that the deletion strikes while
    // traffic is flowing, not before the threads have begun.
    EXPECT_TRUE(waitFor([&] { return sent > 100; }));
    EXPECT_EQ(0, delCommunicationPath(&phy, slot));
    // Lets the users go on calling with the slot after its path is gone, before they are told to
    // stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread &t : users)
        t.join();
    feed.join();
    drain.join();
    EXPECT_EQ(0, hasCommunicationPath(&phy, slot));
}

/* ---- Over loopback UDP ------------------------------------------------ */

TEST_F(ZENTPhyTest, UDPServerReportsTheSenderAndDropsBadDatagramsOnly)
{
    uint16_t port = 0;
    // A throwaway socket finds a free port: the kernel picks the number, and the socket is closed
    // so that the phy can bind it. The address in a is kept as the destination for the datagrams.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, bind(probe, (struct sockaddr *)&a, sizeof a));
    socklen_t len = sizeof a;
    getsockname(probe, (struct sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    close(probe);
    int32_t slot = setupUDPServer(&phy, &kLoopback, port);
    ASSERT_GE(slot, ZENT_PHY_FIRST_CONNECTION_SLOT);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));

    uint16_t senderPort = 0;
    int sender = udpSocket(&senderPort);
    auto sendDatagram = [&](const Bytes &b) {
        ASSERT_EQ((ssize_t)b.size(),
                  sendto(sender, b.data(), b.size(), 0, (struct sockaddr *)&a, sizeof a));
    };
    sendDatagram(Bytes());                                         // 0 bytes
    sendDatagram(wireFrame(16, 1, 0, {}, payloadOf(10219 - 16)));  // one byte too long
    // The frame is really 24 bytes long but claims 200; in a datagram the true length is known
    // from the receive call.
    sendDatagram(wireFrame(16, 1, 0, {}, payloadOf(8), 200));      // total lies
    sendDatagram(wireFrame(40, 1, 0, {}, payloadOf(8)));           // header past the end
    sendDatagram(wireFrame(16, 9, 0, {}, payloadOf(8)));           // class 9
    Bytes big(20000, 0);                                           // truncated at the buffer
    sendDatagram(big);
    sendDatagram(wireFrame(32, 0, 0, {1, 2, 3, 4}, payloadOf(68))); // 100 bytes

    // Six datagrams came before the good one, and none of them may show up. Unlike on a TCP
    // stream, an oversized one spoils nothing after it, because each datagram stands alone.
    Bytes got = nextMessage(slot);
    ASSERT_EQ(110u, got.size());
    EXPECT_EQ(1u, hostAt(got, 32));
    EXPECT_EQ(0x7F000001u, hostAt(got, 36));
    uint16_t p;
    memcpy(&p, got.data() + 40, 2);
    // The port is that of the test's socket, in host order, so a reader of the message could
    // answer it.
    EXPECT_EQ(senderPort, p);
    EXPECT_EQ(payloadOf(68), Bytes(got.begin() + 42, got.end()));
    EXPECT_TRUE(nextMessage(slot, 200).empty());
    EXPECT_TRUE(isCommunicationPathRunning(getCommunicationPath(&phy, slot)));
    EXPECT_EQ(COMM_PATH_STATE_TRANSFERRING, slotState(slot));
    // The bound receiver has no send thread; its stop is prompt.
    auto start = std::chrono::steady_clock::now();
    // No datagram is on its way at this point, so the stop has to wake a receive thread that is
    // waiting for one.
    EXPECT_EQ(0, stopCommunicationPath(&phy, slot));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ZENTPhyTest, UDPClientSendsFramesToItsDestination)
{
    uint16_t port = 0;
    int receiver = udpSocket(&port);
    int32_t slot = setupUDPClient(&phy, &kLoopback, port);
    ASSERT_GE(slot, ZENT_PHY_FIRST_CONNECTION_SLOT);
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    const uint32_t route[4] = {11, 12, 13, 14};
    Bytes m = dataMessage(3, 0, slot, 1, route, payloadOf(20));
    CommPathTxRxArg a = {nullptr, m.data(), (int32_t)m.size()};
    // Again the local length, 36 + 20 = 56, while the frame on the wire has 32 + 20 = 52 bytes.
    EXPECT_EQ((int)m.size(), sendToZENTPhy(&phy, slot, &a));
    unsigned char buf[256];
    ssize_t n = recv(receiver, buf, sizeof buf, 0);
    // A failed receive gives -1; the condition turns that into an empty vector and not a range
    // that ends before it begins.
    EXPECT_EQ(wireFrame(32, 3, 0, {11, 12, 13, 14}, payloadOf(20)), Bytes(buf, buf + (n > 0 ? n : 0)));
}

TEST_F(ZENTPhyTest, UDPServerAnswersTheAddressAMessageNames)
{
    uint16_t port = 0;
    int probe = udpSocket(&port);
    close(probe);
    // udpSocket() had registered the descriptor through keep(). It is closed already and its
    // number may be used again by the next socket, so TearDown() must not close it a second time.
    fds.pop_back();
    int32_t slot = setupUDPServer(&phy, &kLoopback, port);
    ASSERT_GE(slot, ZENT_PHY_FIRST_CONNECTION_SLOT);
    uint16_t clientPort = 0;
    int client = udpSocket(&clientPort);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(clientPort);
    const uint32_t route[4] = {1, 2, 3, 4};
    Bytes m = dataMessage(0, 0, slot, 0, route, payloadOf(77));
    CommPathTxRxArg a = {&to, m.data(), (int32_t)m.size()};
    // Slot -1 takes the path from the message, and the address beside it names the receiver. The
    // path was not started, so the send needs no thread of the path, and the result is the 77
    // bytes of bare payload rather than the local length of 113.
    EXPECT_EQ(77, sendToZENTPhy(&phy, -1, &a));
    unsigned char buf[256];
    ssize_t n = recv(client, buf, sizeof buf, 0);
    EXPECT_EQ(payloadOf(77), Bytes(buf, buf + (n > 0 ? n : 0)));
    // Without an address a bound receiver has nobody to send to.
    a.address = nullptr;
    EXPECT_EQ(-1, sendToZENTPhy(&phy, -1, &a));
}

TEST_F(ZENTPhyTest, RawPathsWrapAtMost10202BytesInALocalHeader)
{
    int peer = -1;
    int32_t slot = connectedTCP(&peer);
    // A plain client's path reads bytes, not frames.
    getCommunicationPath(&phy, slot)->recvMsg = nullptr;
    // Started after recvMsg was cleared, so the receive thread finds the raw mode from its first
    // read.
    ASSERT_EQ(0, startCommunicationPath(&phy, slot));
    // 15000 bytes are more than one message may carry, so at least two must arrive.
    writeAll(peer, payloadOf(15000));
    Bytes first = nextMessage(slot);
    ASSERT_GT(first.size(), 36u);
    EXPECT_LE(first.size(), 36u + 10202u);
    EXPECT_EQ(0u, hostAt(first, 0));
    EXPECT_EQ((uint32_t)slot, hostAt(first, 8));
    // hasPhyHeader is 0, since these bytes came without a wire header. The route words are
    // therefore all ones and not values taken from the data.
    EXPECT_EQ(0, first[12]);
    EXPECT_EQ(0xFFFFFFFFu, hostAt(first, 16));
    EXPECT_EQ(0u, hostAt(first, 32));
    // Every byte arrives, in order, in pieces no larger than that.
    Bytes all(first.begin() + 36, first.end());
    // Where the stream is cut depends on timing, so the number of pieces isn't checked, only their
    // size. An empty result means 5 s without data and ends the loop.
    while (all.size() < 15000) {
        Bytes next = nextMessage(slot);
        ASSERT_FALSE(next.empty());
        EXPECT_LE(next.size(), 36u + 10202u);
        all.insert(all.end(), next.begin() + 36, next.end());
    }
    EXPECT_EQ(payloadOf(15000), all);
}

} // namespace
