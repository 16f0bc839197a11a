// kora-test-labels: threaded
// kora-test-timeout: 120
// The phy's daemons on real loopback sockets: the TCP daemon handing its
// connections to paths, a task that refuses them, the UDP daemon, daemon
// information, start and stop warnings, restarts by the maintenance thread,
// and stops that never hang on a blocked accept or a bound receiver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTPhy.h"

namespace {

// Kept in host byte order: the socket helpers pass it through htonl, while the phy's setup calls
// take a pointer to it as it stands.
const uint32_t kLoopback = 0x7F000001;
typedef std::vector<unsigned char> Bytes;

// Polls pred about every 5 ms. pred may run many times, so its side effects must bear repeating. A
// true result ends the polling at once, so whatever that call captured is still there for the
// caller.
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return pred();
}

// Runs f on another thread; false when it has not returned within the limit
// (the test then fails instead of hanging; the thread is left behind).
bool returnsWithin(const std::function<void()> &f, int timeoutMs)
{
    // Shared because the detached thread may outlive this call after a timeout and must still find
    // a live promise to fulfil.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fut = done->get_future();
    // f and done are captured by value for the same reason. A detached thread with a promise is
    // used because the future of std::async would block in its destructor until f returned, which
    // defeats the time limit.
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

// Appends v with its highest byte first, whatever the host's order: 0x01020304 becomes 01 02 03
// 04.
void putBig(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((unsigned char)(v >> s));
}

// Reads a word in host order, through memcpy because the offset need not be aligned. It checks no
// bounds: at + 4 must lie within b, so the tests assert the size first.
uint32_t hostAt(const Bytes &b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Builds a wire frame of four big-endian header words and the payload. The first word counts the
// whole frame: a 20-byte payload gives 36.
Bytes shortFrame(uint32_t cls, const Bytes &payload)
{
    Bytes f;
    putBig(f, (uint32_t)(16 + payload.size()));
    putBig(f, 16);
    putBig(f, cls);
    putBig(f, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname tells which one. The
// socket is closed again so that the daemon can bind the number itself. TCP and UDP ports are
// separate, hence the type.
uint16_t freePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, (struct sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close or keep, or -1 when the connection fails,
// so it can be retried inside waitFor.
int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Limits a later recv on this socket to five seconds, so a silent peer cannot hang a test.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class ZENTPhyDaemonTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initZENTPhy(&phy)); }
    // The phy is destroyed while the kept client sockets are still open. EXPECT rather than ASSERT
    // lets the loop close them even when the destroy fails.
    void TearDown() override
    {
        EXPECT_EQ(0, destroyZENTPhy(&phy));
        for (int fd : fds)
            close(fd);
    }

    // Hands fd to TearDown for closing. Negative values pass through unrecorded, so failed
    // connection attempts can be wrapped too.
    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    // Polls the slot until a message arrives and returns its bytes, or an empty vector after the
    // timeout. Callers detect the timeout by checking the size.
    Bytes nextMessage(int32_t slot, int timeoutMs = 5000)
    {
        Bytes out;
        waitFor(
            [&] {
                unsigned char buf[ZENT_LOCAL_MESSAGE_MAX];
                // Built anew for each attempt, so nothing a failed receive may have changed
                // carries over to the next.
                CommPathTxRxArg m = {nullptr, buf, (int32_t)sizeof buf};
                int n = recvFromZENTPhy(&phy, slot, &m);
                if (n > 0)
                    out.assign(buf, buf + n);
                return n > 0;
            },
            timeoutMs);
        return out;
    }

    // Counts only slots from ZENT_PHY_FIRST_CONNECTION_SLOT up, leaving out the daemons' own
    // paths. The sum is a count because hasCommunicationPath is taken to give 0 or 1.
    int connectionSlots()
    {
        int n = 0;
        for (int32_t s = ZENT_PHY_FIRST_CONNECTION_SLOT; s < ZENT_PHY_MAX_PATHS; s++)
            n += hasCommunicationPath(&phy, s);
        return n;
    }

    ZENTPhy phy;
    std::vector<int> fds;
};

TEST(ZENTPhyDaemonTable, RowsOfTheNineDaemons)
{
    const ZENTPhyDaemonTableRow expect[ZENT_PHY_DAEMONS] = {
        {4, 0, 16}, {5, 3, 16}, {5, 2, 16}, {4, 0, 16}, {4, 0, 16},
        {-1, -1, 0}, {-1, -1, 0}, {4, 0, 16}, {4, 0, 16}};
    for (int i = 0; i < ZENT_PHY_DAEMONS; i++) {
        EXPECT_EQ(expect[i].pathType, zent_phy_daemon_table[i].pathType) << i;
        EXPECT_EQ(expect[i].task, zent_phy_daemon_table[i].task) << i;
        EXPECT_EQ(expect[i].infoSize, zent_phy_daemon_table[i].infoSize) << i;
    }
}

TEST_F(ZENTPhyDaemonTest, TCPDaemonGivesEveryConnectionItsPathAndStopsFromAccept)
{
    uint16_t port = freePort(SOCK_STREAM);
    ASSERT_EQ(0, setupTCPDaemon(&phy, 0, nullptr, &kLoopback, port));
    CommunicationDaemon *d = getCommunicationDaemon(&phy, 0);
    EXPECT_STREQ("TCP Daemon Process 0", d->name);
    EXPECT_EQ(0, d->anyAddress);
    ASSERT_EQ(0, startZENTPhy(&phy));
    EXPECT_TRUE(isCommunicationDaemonRunning(d));

    int a = -1;
    // Retried because the daemon's thread may not be listening yet when startZENTPhy returns. Once
    // this succeeds, the second connection needs no retry.
    ASSERT_TRUE(waitFor([&] { return (a = keep(connectTo(port))) >= 0; }));
    int b = keep(connectTo(port));
    ASSERT_GE(b, 0);
    // The kernel completes a connect before the daemon accepts it, so the slots have to be waited
    // for.
    ASSERT_TRUE(waitFor([&] { return connectionSlots() == 2; }));
    // Accepted paths are TCP clients with their own send tunnel, running.
    for (int32_t slot : {9, 10}) {
        CommunicationPath *p = getCommunicationPath(&phy, slot);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(COMM_PATH_TASK_TCP_CLIENT, p->ipInfo.task);
        EXPECT_NE(nullptr, p->txTunnel);
        EXPECT_TRUE(isCommunicationPathRunning(p));
    }
    Bytes f = shortFrame(1, Bytes(20, 7));
    ASSERT_EQ((ssize_t)f.size(), send(a, f.data(), f.size(), 0));
    // Client a connected first and so is expected in slot 9, with b in slot 10.
    Bytes got = nextMessage(9);
    // The 36-byte frame loses its 16-byte wire header and gains a 12-byte local one: 12 + 20 = 32.
    // The local header holds the class at offset 0 and the receiving slot at offset 8, in host
    // order.
    ASSERT_EQ(32u, got.size());
    EXPECT_EQ(1u, hostAt(got, 0));
    EXPECT_EQ(9u, hostAt(got, 8));

    // The stop wakes the blocked accept and ends every path thread.
    bool stopped = returnsWithin([&] { EXPECT_EQ(0, stopZENTPhy(&phy)); }, 5000);
    ASSERT_TRUE(stopped) << "stopZENTPhy hung";
    EXPECT_FALSE(isCommunicationDaemonRunning(d));
    EXPECT_EQ(-1, connectTo(port)); // nobody listens any more
}

// Incremented on the daemon's thread and read by the test, hence the atomic builtins. Relaxed
// order is enough, as no other data is published through the counter.
int refusals = 0;

int refuseTask(CommunicationDaemon *, int32_t)
{
    __atomic_add_fetch(&refusals, 1, __ATOMIC_RELAXED);
    return -1; // leaves the slot behind for the loop to free
}

// Thread entry with the signature threadFunc needs; it runs the phy's own accept loop with
// refuseTask in place of the usual task.
void *refusingDaemon(void *d)
{
    _runTCPDaemon((CommunicationDaemon *)d, refuseTask);
    return nullptr;
}

TEST_F(ZENTPhyDaemonTest, RefusedConnectionsLeaveNeitherSlotNorSocket)
{
    uint16_t port = freePort(SOCK_STREAM);
    ASSERT_EQ(7, setupTCPDaemon(&phy, 7, "Refusing Daemon", &kLoopback, port));
    // Replaced after the setup and before the start, while no thread of this daemon is running.
    getCommunicationDaemon(&phy, 7)->threadFunc = refusingDaemon;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, startCommunicationDaemon(&phy, 7));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Start Communication Daemon [Refusing Daemon]")) << log;
    // Reset before the first client connects, so the count below holds even when the test is
    // repeated in one process.
    __atomic_store_n(&refusals, 0, __ATOMIC_RELAXED);
    for (int i = 0; i < 20; i++) {
        int c = -1;
        ASSERT_TRUE(waitFor([&] { return (c = connectTo(port)) >= 0; }));
        char byte;
        EXPECT_LE(recv(c, &byte, 1, 0), 0); // closed by the phy
        close(c);
    }
    EXPECT_TRUE(waitFor([] { return __atomic_load_n(&refusals, __ATOMIC_RELAXED) == 20; }));
    EXPECT_TRUE(waitFor([&] { return connectionSlots() == 0; }));
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopCommunicationDaemon(&phy, 7)); }, 5000));
}

TEST_F(ZENTPhyDaemonTest, StartAndStopWarnings)
{
    uint16_t port = freePort(SOCK_STREAM);
    ASSERT_EQ(0, setupTCPDaemon(&phy, 0, "Test Daemon", &kLoopback, port));
    // Not configured: nothing to do.
    EXPECT_EQ(0, startCommunicationDaemon(&phy, 5));
    EXPECT_EQ(0, stopCommunicationDaemon(&phy, 5));
    // Daemon 5 is a valid index without a setup and gives 0; 9 lies past the last index, 8, and is
    // an error.
    EXPECT_EQ(-1, startCommunicationDaemon(&phy, 9));

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, stopCommunicationDaemon(&phy, 0));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Communication Daemon [Test Daemon] is already stopped !"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Communication Daemon [Test Daemon] is stopped !")) << log;

    ASSERT_EQ(0, startCommunicationDaemon(&phy, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, startCommunicationDaemon(&phy, 0));
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Communication Daemon [Test Daemon] is already running !"))
        << log;
    // A running daemon cannot be set up anew.
    EXPECT_EQ(-1, setupTCPDaemon(&phy, 0, nullptr, &kLoopback, port));
    int c = -1;
    // A connection that gets through shows the daemon is listening, so the stop below meets a
    // working accept loop and not a thread still starting up.
    EXPECT_TRUE(waitFor([&] { return (c = keep(connectTo(port))) >= 0; }));
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopCommunicationDaemon(&phy, 0)); }, 5000));
}

TEST_F(ZENTPhyDaemonTest, DaemonInformationAndAdvertising)
{
    uint16_t tcpPort = freePort(SOCK_STREAM);
    uint16_t udpPort = freePort(SOCK_DGRAM);
    ASSERT_EQ(0, setupTCPDaemon(&phy, 0, nullptr, &kLoopback, tcpPort));
    ASSERT_EQ(1, setupUDPDaemon(&phy, 1, "UDP Routing Daemon", &kLoopback, udpPort, 0));
    EXPECT_STREQ("UDP Routing Daemon", getCommunicationDaemon(&phy, 1)->name);

    uint32_t words[8];
    // In: the room in bytes. Out: the bytes used, here two daemons of 16 each, 32 in all. The
    // return value is the number of daemons.
    int32_t size = sizeof words;
    ASSERT_EQ(2, getZENTPhyDaemonInfo(&phy, words, &size));
    EXPECT_EQ(32, size);
    // Each entry is four host-order words: daemon index, entry size, address and port. The second
    // daemon therefore starts at words[4].
    EXPECT_EQ(0u, words[0]);
    EXPECT_EQ(16u, words[1]);
    EXPECT_EQ(kLoopback, words[2]);
    EXPECT_EQ(tcpPort, words[3]);
    EXPECT_EQ(1u, words[4]);
    EXPECT_EQ(16u, words[5]);
    // Room for one entry while two are due: the call fails instead of returning a partial list.
    size = 16;
    EXPECT_EQ(-1, getZENTPhyDaemonInfo(&phy, words, &size));

    const uint32_t advertised = 0x0A000005; // 10.0.0.5, a parsed value only
    EXPECT_EQ(0, advertiseTCPDaemon(&phy, 0, &advertised));
    EXPECT_EQ(0, advertiseUDPDDaemon(&phy, 1, &advertised));
    // The call must match the daemon's kind: 1 is UDP and 0 is TCP. Daemon 3 fails because it was
    // not set up, though its table row equals that of daemon 0.
    EXPECT_EQ(-1, advertiseTCPDaemon(&phy, 1, &advertised));
    EXPECT_EQ(-1, advertiseUDPDDaemon(&phy, 0, &advertised));
    EXPECT_EQ(-1, advertiseTCPDaemon(&phy, 3, &advertised));
    size = sizeof words;
    ASSERT_EQ(2, getZENTPhyDaemonInfo(&phy, words, &size));
    // Advertising replaces the reported address only; the port stays the one given at setup.
    EXPECT_EQ(advertised, words[2]);
    EXPECT_EQ(tcpPort, words[3]);
    EXPECT_EQ(advertised, words[6]);
    EXPECT_EQ(udpPort, words[7]);

    uint32_t one[4];
    EXPECT_EQ(16, getCommunicationDaemonInfo(getCommunicationDaemon(&phy, 1), one, sizeof one));
    EXPECT_EQ(-1, getCommunicationDaemonInfo(getCommunicationDaemon(&phy, 1), one, 8));
    EXPECT_EQ(-1, getCommunicationDaemonInfo(getCommunicationDaemon(&phy, 4), one, sizeof one));
}

TEST_F(ZENTPhyDaemonTest, UDPDaemonStopsPromptlyAndTheMaintenanceStartsItAgain)
{
    uint16_t port = freePort(SOCK_DGRAM);
    ASSERT_EQ(1, setupUDPDaemon(&phy, 1, nullptr, &kLoopback, port, 0));
    EXPECT_STREQ("UDP Daemon Process 1", getCommunicationDaemon(&phy, 1)->name);
    ASSERT_EQ(0, startZENTPhy(&phy));
    CommunicationDaemon *d = getCommunicationDaemon(&phy, 1);
    ASSERT_TRUE(isCommunicationDaemonRunning(d));

    int s = keep(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    auto claim = [&] {
        Bytes f = shortFrame(2, Bytes(12, 3));
        sendto(s, f.data(), f.size(), 0, (struct sockaddr *)&to, sizeof to);
        Bytes none;
        // UDP really sends an empty datagram, and recvfrom then returns 0, which the receiver must
        // not mistake for a closed connection.
        sendto(s, none.data(), 0, 0, (struct sockaddr *)&to, sizeof to); // dropped
    };
    claim();
    Bytes got = nextMessage(1);
    // The 28-byte datagram, 16 of header and 12 of payload, arrives as 12 + 12 = 24 bytes.
    ASSERT_EQ(24u, got.size());
    EXPECT_EQ(2u, hostAt(got, 0));
    EXPECT_EQ(1u, hostAt(got, 8));

    // The bound receiver waits in recvfrom: the stop must not wait for it.
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopCommunicationDaemon(&phy, 1)); }, 3000));
    EXPECT_EQ(COMM_PATH_STATE_STOPPED, getCommunicationPathState(getCommunicationPath(&phy, 1)));
    // The daemon's slot stays; within five maintenance passes it runs again.
    EXPECT_TRUE(waitFor([&] { return isCommunicationDaemonRunning(d); }, 8000));
    // A datagram sent before the restarted daemon has bound its socket is lost, so each round
    // sends again and waits only 200 ms for the result.
    ASSERT_TRUE(waitFor([&] {
        claim();
        return nextMessage(1, 200).size() == 24u;
    }));
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopZENTPhy(&phy)); }, 5000));
}

TEST_F(ZENTPhyDaemonTest, TCPDaemonThatCannotListenIsStartedAgainLater)
{
    uint16_t port = freePort(SOCK_STREAM);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    // Occupies the port with a listening socket, so the daemon's attempt to listen there must
    // fail.
    ASSERT_EQ(0, bind(blocker, (struct sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(blocker, 1));

    ASSERT_EQ(0, setupTCPDaemon(&phy, 0, nullptr, &kLoopback, port));
    CommunicationDaemon *d = getCommunicationDaemon(&phy, 0);
    // Capturing starts before the phy does, because the daemon's thread may print its failure at
    // any moment after the start.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, startZENTPhy(&phy));
    // Its thread ends by itself and says so.
    EXPECT_TRUE(waitFor([&] { return !isCommunicationDaemonRunning(d); }));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Open TCP Daemon path failed ...")) << log;

    // Closed before the first connection attempt; otherwise the blocker itself could answer and
    // pass for the daemon.
    close(blocker);
    int c = -1;
    EXPECT_TRUE(waitFor([&] { return (c = keep(connectTo(port))) >= 0; }, 8000));
    EXPECT_TRUE(isCommunicationDaemonRunning(d));
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopZENTPhy(&phy)); }, 5000));
}

/* ---- Multicast, in a network namespace of its own ------------------------ */

const uint32_t kGroup = 0xEFFF0A02; // 239.255.10.2

// Returns the command's stdout; stderr is included only if the command redirects it. status
// receives the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS, or -1 when popen
// fails.
std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so the child is not cut off by a closed pipe while still
    // writing.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(ZENTPhyMulticast, SignallingDaemonInItsOwnNetworkNamespace)
{
    int status = 0;
    // A trial run that finds out whether namespaces can be made, so that lacking the privilege
    // skips the test and does not fail it.
    run("unshare -n true 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "cannot make a network namespace here (unshare -n needs CAP_SYS_ADMIN)";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the string, which is why one byte of the buffer was held back.
    self[n] = '\0';
    std::string out = run(std::string("KORA_IN_OWN_NETNS=1 unshare -n ") + self +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter='ZENTPhyMulticastInNamespace.*' 2>&1",
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The exit status alone is not enough: a filter that matches no test also exits with 0.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << out;
}

TEST(ZENTPhyMulticastInNamespace, DISABLED_DaemonReceivesSendsAndStops)
{
    // The commands below change interfaces and routes, so the test must not go on in the host's
    // own network.
    ASSERT_NE(nullptr, getenv("KORA_IN_OWN_NETNS")) << "runs only inside its own namespace";
    // A new namespace starts with lo down and without routes. The && chain makes the result 0 only
    // if all three commands succeed.
    ASSERT_EQ(0, system("ip link set lo up && ip link set lo multicast on && "
                        "ip route replace 224.0.0.0/4 dev lo"));
    // A fixed port will do, since the new namespace has a port space of its own.
    const uint16_t port = 47010;
    ZENTPhy phy;
    ASSERT_EQ(0, initZENTPhy(&phy));
    ASSERT_EQ(2, setupUDPMCastDaemon(&phy, 2, nullptr, &kGroup, port, &kLoopback));
    EXPECT_STREQ("UDP Signalling Daemon Process 2", getCommunicationDaemon(&phy, 2)->name);
    ASSERT_EQ(0, startZENTPhy(&phy));
    EXPECT_EQ(COMM_PATH_STATE_OPEN, getCommunicationPathState(getCommunicationPath(&phy, 2)));

    // A routing message put into the daemon goes to the group, and comes
    // back to the daemon itself (multicast loop on lo).
    Bytes m;
    // Five host-order words, 20 bytes: a 12-byte local header and two payload words. The 77 at
    // offset 16 is the mark looked for on return.
    for (uint32_t w : {2u, 2u, 2u, 0u, 77u})
        m.insert(m.end(), (unsigned char *)&w, (unsigned char *)&w + 4);
    CommPathTxRxArg a = {nullptr, m.data(), (int32_t)m.size()};
    EXPECT_EQ(20, sendToZENTPhy(&phy, 2, &a));
    Bytes got;
    // Repeats the polling of nextMessage, which belongs to the fixture; this test has a phy of its
    // own and must also destroy it itself.
    EXPECT_TRUE(waitFor([&] {
        unsigned char buf[ZENT_LOCAL_MESSAGE_MAX];
        CommPathTxRxArg r = {nullptr, buf, (int32_t)sizeof buf};
        int k = recvFromZENTPhy(&phy, 2, &r);
        if (k > 0)
            got.assign(buf, buf + k);
        return k > 0;
    }));
    ASSERT_EQ(20u, got.size());
    EXPECT_EQ(2u, hostAt(got, 8));
    EXPECT_EQ(77u, hostAt(got, 16));

    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopCommunicationDaemon(&phy, 2)); }, 5000));
    // Stopping the whole phy must still succeed after its daemon has been stopped separately.
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(0, stopZENTPhy(&phy)); }, 5000));
    EXPECT_EQ(0, destroyZENTPhy(&phy));
}

} // namespace
