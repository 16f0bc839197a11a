// Multicast members in a network namespace of their own: the test runs
// itself again under "unshare -n", where it brings up a loopback that
// carries multicast, so it needs no real network and collides with nobody.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "DataCrossBar/CommunicationPath.h"

namespace {

const uint32_t kLoopback = 0x7F000001;
const uint32_t kGroup = 0xEFFF0A01; // 239.255.10.1
const uint16_t kPort = 47000;

// Returns everything the command printed. The status is -1 if it could not be started, otherwise
// the wait status from pclose(), which needs WIFEXITED and WEXITSTATUS to read.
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
    // The pipe is emptied before pclose() waits, because a child blocked on a full pipe would
    // never exit.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A harmless command first finds out whether a namespace can be made, so missing rights lead to a
// skip and not a failure. After that, any failure of the inner run counts.
TEST(MulticastPath, MembersInTheirOwnNetworkNamespace)
{
    int status = 0;
    run("unshare -n true 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "cannot make a network namespace here (unshare -n needs CAP_SYS_ADMIN); "
                        "multicast members not tested";
    char self[PATH_MAX];
    // readlink() writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The inner tests carry the DISABLED_ prefix to stay out of ordinary runs, hence the flag that
    // enables them. The variable is what their SetUp() looks for.
    std::string out = run(std::string("KORA_IN_OWN_NETNS=1 unshare -n ") + self +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter='MulticastInNamespace.*' 2>&1",
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // A filter that matches nothing also exits with 0, so the number of tests is checked too. It
    // must be raised when a test is added to the inner fixture.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 3 tests.")) << out;
}

// Group memberships of lo as the kernel lists them ("%08X" of the group in
// network order read as a host word).
bool loJoined(uint32_t group)
{
    std::ifstream f("/proc/net/igmp");
    std::string line, device;
    char hexGroup[16];
    // On a little-endian host 0xEFFF0A01 turns into 0x010AFFEF, and "010AFFEF" is the text to look
    // for.
    uint32_t net = htonl(group);
    snprintf(hexGroup, sizeof hexGroup, "%08X", net);
    while (std::getline(f, line)) {
        // Lines without a leading tab name a device, and the tabbed lines after them list its
        // groups. The device is therefore remembered from line to line.
        if (!line.empty() && line[0] != '\t') {
            std::istringstream s(line);
            std::string idx;
            s >> idx >> device;
            continue;
        }
        if (device == "lo" && line.find(hexGroup) != std::string::npos)
            return true;
    }
    return false;
}

class MulticastInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This check comes before the commands below, which would otherwise change the links and
        // routes of the real host.
        ASSERT_NE(nullptr, getenv("KORA_IN_OWN_NETNS")) << "runs only inside its own namespace";
        int status = system("ip link set lo up && ip link set lo multicast on && "
                            "ip route replace 224.0.0.0/4 dev lo");
        ASSERT_EQ(0, status);
    }

    // Prepares a member without opening it. The source address selects the interface to join on
    // and its port may stay 0; the destination holds the group and the port to listen on.
    static void member(CommunicationPath &p)
    {
        CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, 0};
        ASSERT_EQ(0, fillCommunicationPathOperations(&p, COMM_PATH_TYPE_UDP));
        ASSERT_EQ(0, p.init(&p, &params));
        ASSERT_EQ(0, setPathIPSource(&p.ipInfo, &kLoopback, 0));
        ASSERT_EQ(0, setPathIPDestination(&p.ipInfo, &kGroup, kPort));
    }

    static void sendToGroup(const char *text)
    {
        CommunicationPath s{};
        ASSERT_EQ(0, fillCommunicationPathOperations(&s, COMM_PATH_TYPE_UDP));
        ASSERT_EQ(0, s.init(&s, nullptr));
        // The socket exists only after the open, so the interface option has to be set after it.
        ASSERT_EQ(0, s.open(&s, nullptr));
        // Multicast goes out of lo in this namespace.
        in_addr iface;
        iface.s_addr = htonl(kLoopback);
        ASSERT_EQ(0, setsockopt(s.ipInfo.socket, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface));
        ASSERT_EQ(0, setPathIPDestination(&s.ipInfo, &kGroup, kPort));
        CommPathTxRxArg arg = {nullptr, (void *)text, (int32_t)strlen(text)};
        ASSERT_EQ((int)strlen(text), s.send(&s, &arg));
        EXPECT_EQ(0, s.close(&s, nullptr));
    }
};

TEST_F(MulticastInNamespace, DISABLED_MemberJoinsReceivesAndLeaves)
{
    CommunicationPath p{};
    member(p);
    ASSERT_EQ(0, p.open(&p, nullptr));
    EXPECT_TRUE(loJoined(kGroup));
    // The source block keeps the interface the group was joined on.
    EXPECT_EQ(kLoopback, p.ipInfo.sourceIP);
    timeval tv;
    socklen_t tl = sizeof tv;
    ASSERT_EQ(0, getsockopt(p.ipInfo.socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl));
    // A member waits at most 3 seconds for a datagram, so a lost one fails the test instead of
    // hanging it.
    EXPECT_EQ(3, tv.tv_sec);

    sendToGroup("to the group");
    char buf[64];
    CommPathTxRxArg in = {nullptr, buf, sizeof buf};
    // The datagram was sent before this call, but the kernel queued it because the group was
    // already joined.
    ASSERT_EQ(12, p.recvMsg(&p, &in));
    EXPECT_EQ(0, memcmp(buf, "to the group", 12));

    EXPECT_EQ(0, p.close(&p, nullptr));
    EXPECT_EQ(-1, p.ipInfo.socket);
    EXPECT_FALSE(loJoined(kGroup));
    EXPECT_EQ(-1, p.close(&p, nullptr));
}

// Both members bind the same port, which works only if the open lets it be shared. Each socket
// gets its own copy of the datagram.
TEST_F(MulticastInNamespace, DISABLED_TwoMembersShareTheGroupPort)
{
    CommunicationPath a{}, b{};
    member(a);
    member(b);
    ASSERT_EQ(0, a.open(&a, nullptr));
    ASSERT_EQ(0, b.open(&b, nullptr));
    sendToGroup("both");
    for (CommunicationPath *p : {&a, &b}) {
        char buf[16];
        CommPathTxRxArg in = {nullptr, buf, sizeof buf};
        EXPECT_EQ(4, p->recv(p, &in));
    }
    EXPECT_EQ(0, a.close(&a, nullptr));
    // Each socket's membership counts separately, so the kernel leaves the group only when the
    // last one closes.
    EXPECT_TRUE(loJoined(kGroup)); // b is still a member
    EXPECT_EQ(0, b.close(&b, nullptr));
    EXPECT_FALSE(loJoined(kGroup));
}

// One block serves both directions: the group is its destination for sending, and multicast
// loopback brings the datagram back to the same socket.
TEST_F(MulticastInNamespace, DISABLED_MemberSendsThroughItsInterfaceAndHearsItself)
{
    PathIPInfo block{};
    CommunicationPathParams params = {COMM_PATH_TYPE_UDP, COMM_PATH_TASK_UDP_MCAST, 0};
    ASSERT_EQ(0, initUDPPath(&block, &params));
    ASSERT_EQ(0, setPathIPSource(&block, &kLoopback, 0));
    ASSERT_EQ(0, setPathIPDestination(&block, &kGroup, kPort));
    ASSERT_EQ(0, openUDPPath(&block));
    const char hello[] = "loop";
    CommPathTxRxArg out = {nullptr, (void *)hello, 4};
    ASSERT_EQ(4, sendToUDPPath(&block, &out));
    char buf[16];
    CommPathTxRxArg in = {nullptr, buf, sizeof buf};
    ASSERT_EQ(4, recvFromUDPPath(&block, &in));
    EXPECT_EQ(0, memcmp(buf, "loop", 4));
    // A datagram from someone else does not turn the group into a unicast
    // destination.
    EXPECT_EQ(kGroup, block.destinationIP);
    EXPECT_EQ(kPort, block.destinationPort);
    EXPECT_EQ(0, closeUDPPath(&block));
    EXPECT_FALSE(loJoined(kGroup));
}

} // namespace
