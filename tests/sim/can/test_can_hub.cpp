// The simulated CAN hub: a member that never reads loses only its own
// frames, senders without an address are strangers, and the hub and the
// send/dump tool as a person runs them (help, bad arguments, one hub per
// directory, a hub removing only its own socket).
#include "SimHub.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

const std::string kTool = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can";

// One member socket on bus, -1 when it cannot join.
int member(const char *bus) {
    int fd = canSocketOpen();
    if (fd < 0) return -1;
    canSocketSetNonBlocking(fd);
    struct sockaddr_can a;
    memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    a.can_ifindex = canSocketInterfaceIndex(fd, bus);
    if (a.can_ifindex <= 0 || canSocketBind(fd, &a) != 0) {
        canSocketClose(fd);
        return -1;
    }
    return fd;
}

struct can_frame frameOf(uint32_t n) {
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = n & 0x7FF;
    f.can_dlc = 4;
    memcpy(f.data, &n, sizeof n);
    return f;
}

uint32_t numberOf(const struct can_frame &f) {
    uint32_t n;
    memcpy(&n, f.data, sizeof n);
    return n;
}

bool sendFrame(int fd, const struct can_frame &f) {
    return waitFor([&] { return canSocketSend(fd, &f, nullptr) == CAN_FRAME_SIZE; }, 5000);
}

bool receiveFrame(int fd, struct can_frame *f) {
    return waitFor([&] { return canSocketReceive(fd, f) == CAN_FRAME_SIZE; }, 5000);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
    int status;
    std::string out, err;
};

// Runs a shell command line, collecting its output and exit status; one
// that would run on (a hub that should have been refused) is ended.
ToolRun run(const std::string &dir, const std::string &command) {
    static int n = 0;
    const std::string base = dir + "/run" + std::to_string(++n);
    int rc = system(("timeout 20 " + command + " >" + base + ".out 2>" + base + ".err </dev/null").c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(base + ".out"), readFile(base + ".err")};
}

}  // namespace

TEST(CanHub, MemberThatNeverReadsDoesNotStopTheBus) {
    SimHub hub({"can0"});
    ASSERT_TRUE(hub.ready());
    int sender = member("can0");
    int reader = member("can0");
    int silent = member("can0");  // joins, then never reads a frame
    ASSERT_GE(sender, 0);
    ASSERT_GE(reader, 0);
    ASSERT_GE(silent, 0);
    // Far more than the hub could ever hold for the silent member: every
    // frame still reaches the reader, in order.
    constexpr uint32_t kFrames = 30000, kBatch = 100;
    uint32_t next = 0, wrong = 0;
    for (uint32_t batch = 0; batch < kFrames; batch += kBatch) {
        for (uint32_t i = batch; i < batch + kBatch; ++i) ASSERT_TRUE(sendFrame(sender, frameOf(i))) << i;
        for (uint32_t i = batch; i < batch + kBatch; ++i) {
            struct can_frame f;
            ASSERT_TRUE(receiveFrame(reader, &f)) << "frame " << i << " never arrived";
            if (numberOf(f) != next) ++wrong;
            next = numberOf(f) + 1;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // A member joining now is served too.
    int late = member("can0");
    ASSERT_GE(late, 0);
    ASSERT_TRUE(sendFrame(sender, frameOf(kFrames)));
    struct can_frame f;
    ASSERT_TRUE(receiveFrame(late, &f));
    EXPECT_EQ(numberOf(f), kFrames);
    ASSERT_TRUE(receiveFrame(reader, &f));
    EXPECT_EQ(numberOf(f), kFrames);
    // The silent member got what its queue holds: the first frames.
    ASSERT_EQ(canSocketReceive(silent, &f), CAN_FRAME_SIZE);
    EXPECT_EQ(numberOf(f), 0u);
    for (int fd : {sender, reader, silent, late}) canSocketClose(fd);
    EXPECT_EQ(hub.stop(), 0);
    EXPECT_NE(readFile(hub.log()).find(" dropped"), std::string::npos);
}

TEST(CanHub, SendersWithoutAnAddressAreStrangers) {
    SimHub hub({"can0"});
    ASSERT_TRUE(hub.ready());
    int sender = member("can0");
    int reader = member("can0");
    ASSERT_GE(sender, 0);
    ASSERT_GE(reader, 0);
    // An unbound socket asks to join and sends a frame; another unbound
    // socket sends one too.
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s/hub.sock", hub.dir().c_str());
    auto *dest = reinterpret_cast<struct sockaddr *>(&to);
    CanSimControl join;
    memset(&join, 0, sizeof join);
    join.magic = CAN_SIM_MAGIC;
    join.op = CAN_SIM_JOIN;
    join.ifindex = 1;
    int stranger = socket(AF_UNIX, SOCK_DGRAM, 0);
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct can_frame bad = frameOf(0xBAD);
    EXPECT_EQ(sendto(stranger, &join, sizeof join, 0, dest, sizeof to), 28);
    EXPECT_EQ(sendto(stranger, &bad, sizeof bad, 0, dest, sizeof to), 16);
    EXPECT_EQ(sendto(other, &bad, sizeof bad, 0, dest, sizeof to), 16);
    // Then a member's frame: it is the first the reader gets.
    ASSERT_TRUE(sendFrame(sender, frameOf(7)));
    struct can_frame f;
    ASSERT_TRUE(receiveFrame(reader, &f));
    EXPECT_EQ(numberOf(f), 7u) << "a stranger's frame reached the bus";
    close(stranger);
    close(other);
    canSocketClose(sender);
    canSocketClose(reader);
    EXPECT_EQ(hub.stop(), 0);
    EXPECT_NE(readFile(hub.log()).find("1 frames in, 1 delivered, 0 dropped, 0 malformed, 3 from strangers"),
              std::string::npos)
        << readFile(hub.log());
}

TEST(CanHub, OneHubPerDirectoryAndItRemovesOnlyItsOwnSocket) {
    std::string dir = makeTempDir();
    const std::string sock = dir + "/hub.sock";
    {
        SimHub first({"can0"}, dir);
        ASSERT_TRUE(first.ready());
        ToolRun second = run(dir, canHubBinary() + " " + dir + " can0");
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("kora-can-hub: " + dir + ": another hub is running there"),
                  std::string::npos)
            << second.err;
        int m = member("can0");
        EXPECT_GE(m, 0) << "the first hub still serves";
        canSocketClose(m);
        EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
    }
    EXPECT_EQ(access(sock.c_str(), F_OK), 0) << "a killed hub leaves its socket";
    {
        SimHub again({"can0"}, dir);
        ASSERT_TRUE(again.ready()) << "a socket left by a dead hub is no obstacle";
        int m = member("can0");
        EXPECT_GE(m, 0);
        canSocketClose(m);
        // Something else takes the path: the hub must leave it alone.
        ASSERT_EQ(unlink(sock.c_str()), 0);
        int squatter = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        ASSERT_EQ(bind(squatter, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(again.stop(), 0);
        EXPECT_EQ(access(sock.c_str(), F_OK), 0) << "another's socket was removed";
        close(squatter);
    }
    unlink(sock.c_str());
    {
        SimHub last({"can0"}, dir);
        ASSERT_TRUE(last.ready());
        EXPECT_EQ(last.stop(), 0);
        EXPECT_NE(access(sock.c_str(), F_OK), 0) << "a hub that ends removes its own socket";
    }
    removeTree(dir);
}

struct ToolCase {
    const char *args;  // @HUB, @CAN: the programs; @D: a fresh directory
    int status;
    const char *said;  // expected in the output (standard output for help)
};

class CanTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(CanTools, AnswerHelpAndNameWhatIsWrong) {
    const ToolCase c = GetParam();
    std::string dir = makeTempDir();
    std::string args = c.args;
    for (size_t at; (at = args.find("@D")) != std::string::npos;) args.replace(at, 2, dir);
    for (size_t at; (at = args.find("@HUB")) != std::string::npos;) args.replace(at, 4, canHubBinary());
    for (size_t at; (at = args.find("@CAN")) != std::string::npos;) args.replace(at, 4, kTool);
    ToolRun r = run(dir, "env -u KORA_CAN_SIM " + args);
    EXPECT_EQ(r.status, c.status) << args << "\n" << r.err;
    std::string said = c.said;
    for (size_t at; (at = said.find("@D")) != std::string::npos;) said.replace(at, 2, dir);
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << args << "\nout: " << r.out << "\nerr: " << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "") << "help goes to standard output";
    }
    removeTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanTools,
    ::testing::Values(
        ToolCase{"@HUB -h", 0, "usage: kora-can-hub DIR [BUS...]"},
        ToolCase{"@HUB --help", 0, "usage: kora-can-hub DIR [BUS...]"},
        ToolCase{"@HUB", 2, "usage: kora-can-hub"},
        ToolCase{"@HUB --fast @D", 2, "unknown option --fast"},
        ToolCase{"@HUB @D can0 averyveryverylongbusname", 2, "bad bus name 'averyveryverylongbusname'"},
        ToolCase{"@HUB @D can0 can0", 2, "bus can0 named twice"},
        ToolCase{"@HUB @D/missing/deeper can0", 1, "@D/missing/deeper/hub.lock: No such file or directory"},
        ToolCase{"@CAN -h", 0, "usage: kora-can [-d DIR] send"},
        ToolCase{"@CAN --help", 0, "usage: kora-can [-d DIR] send"},
        ToolCase{"@CAN -x send can0 1#00", 2, "unknown option -x"},
        ToolCase{"@CAN -d @D dump can0 -n many", 2, "bad count 'many'"},
        ToolCase{"@CAN -d @D dump can0 -t -5", 2, "bad time '-5'"},
        ToolCase{"@CAN -d @D dump can0 -q 1", 2, "unknown option -q"},
        ToolCase{"@CAN -d @D play can0", 2, "unknown command play"},
        ToolCase{"@CAN -d @D send can0 12G#00", 2, "bad frame 12G#00"},
        ToolCase{"@CAN -d @D send can0 1#00", 1, "@D/hub.sock: "},
        ToolCase{"@CAN -d @D/none dump can0 -n 1", 1, "@D/none/hub.sock: "}));
