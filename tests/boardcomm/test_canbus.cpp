// CAN bus device: the device table, frames through the simulated bus between
// processes, the 11-bit mask, the hub's handling of strangers and bad
// datagrams, the send/dump tool, and itoa. Each scenario that touches the
// process-wide device table runs in a process of its own.
#include "canbus.h"
#include "isolation.h"

#include <limits.h>
#include <sys/un.h>

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

// Drives the CAN device calls against real processes: a forked hub, helper copies of the test
// acting as peers, and the command-line tool. A scenario first starts the hub, which also sets the
// environment variable naming its directory, and then opens devices; canbus_init returns a table
// slot that serves as the handle for sending, receiving and closing. Frames travel from that
// handle through the hub to the other members of the same bus. Since processes start at their own
// pace, marker files and polling with time limits order the steps. Scenarios without a hub unset
// the variable and check refusals and error texts instead.
const std::string kHub = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub";
const std::string kTool = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can";

// A hub serving can0 and can1 in a fresh directory, named by KORA_CAN_SIM.
class SimHub {
public:
    SimHub() {
        dir_ = makeTempDir();
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            execl(kHub.c_str(), kHub.c_str(), dir_.c_str(), "can0", "can1",
                  static_cast<char *>(nullptr));
            // Leaves with _exit so that a failed exec does not run the parent's exit handlers in
            // the child. The socket then never appears, and ready_ stays false once the wait below
            // runs out.
            _exit(127);
        }
        // The hub counts as up when its socket file exists. Tests assert ready() before they open
        // a device, so a hub that did not start fails there and not in a later, less clear check.
        ready_ = waitFor([&] { return access((dir_ + "/hub.sock").c_str(), F_OK) == 0; }, 10000);
        // Set in this process, so programs started later inherit it; the dump command below finds
        // the bus this way, without a -d option.
        setenv(CAN_SIM_ENV, dir_.c_str(), 1);
    }
    ~SimHub() {
        unsetenv(CAN_SIM_ENV);
        // The guard matters when fork failed: pid_ is then -1, and kill(-1, ...) would signal
        // every process the user may signal. The hub is waited for before its directory is
        // removed, so it is not still working in there.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitHelper(pid_, 10000);
        }
        removeTree(dir_);
    }
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// can_dlc starts at zero and doubles as the write index, so it ends as the byte count: {0xDE,
// 0xAD} fills data[0] and data[1] and leaves can_dlc at 2. The list must not exceed the 8 bytes of
// data.
struct can_frame frameOf(canid_t id, std::initializer_list<uint8_t> bytes) {
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    for (uint8_t b : bytes) f.data[f.can_dlc++] = b;
    return f;
}

// Any result other than 1 is retried, errors included, so an unusable handle costs 5000 waits of
// 200 microseconds, at least one second, before false comes back.
bool sendRetrying(int handle, const struct can_frame &f) {
    for (int i = 0; i < 5000; ++i) {
        if (canbus_SendData(handle, &f) == 1) return true;
        usleep(200);  // transmit queue full: it drains within moments
    }
    return false;
}

// Polls because canbus_ReceiveData returns 0 at once when nothing is queued. On false, the frame
// must not be read.
bool receiveWithin(int handle, struct can_frame *f, int timeoutMs) {
    return waitFor([&] { return canbus_ReceiveData(handle, f) == 1; }, timeoutMs);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Body of the peer process that spawnHelper starts. The return value tells the waiting test which
// step failed: 3 opening, 4 sending, 5 no answer received, 6 sending the reply, 99 an unknown
// role.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role == "sender") {  // sender COUNT READY-FILE: waits for the file, then sends
        int count = std::stoi(args.at(0));
        int h = canbus_init(0);
        if (h < 0) return 3;
        // Written only after canbus_init succeeded, so the test knows this process is on the bus.
        // The second file works the other way round: no frame is sent until the test says it is
        // ready to read.
        std::ofstream(args.at(1) + ".joined") << "joined\n";
        while (access(args.at(1).c_str(), F_OK) != 0) usleep(1000);
        // The counter travels in both the identifier and the data, so the receiver can detect loss
        // or reordering. For i = 299 the identifier is 0xF800 | 0x12B = 0xF92B, which should
        // arrive as 0x12B, and the first two data bytes are 0x2B and 0x01, low byte first.
        for (int i = 0; i < count; ++i) {
            // Bits above the 11-bit identifier are set on purpose.
            struct can_frame f = frameOf(0xF800u | static_cast<canid_t>(i % 0x800),
                                         {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xC3});
            if (!sendRetrying(h, f)) return 4;
        }
        // Answers one frame, then is done.
        struct can_frame in;
        if (!receiveWithin(h, &in, 10000)) return 5;
        // Adding one proves the reply was made from the received frame: 41 comes back as 42, under
        // the identifier that arrived here.
        struct can_frame back = frameOf(in.can_id, {static_cast<uint8_t>(in.data[0] + 1)});
        return sendRetrying(h, back) ? 0 : 6;
    }
    return 99;
}

}  // namespace

KORA_HELPERS(helper);

struct ItoaCase {
    int value;
    int base;
    const char *text;
};

class CanItoa : public ::testing::TestWithParam<ItoaCase> {};

TEST_P(CanItoa, WritesDigitsOfTheBase) {
    const ItoaCase c = GetParam();
    // The longest case, INT_MIN in base 2, needs a sign, 32 digits and the terminator, 34 bytes in
    // all.
    char text[40];
    // Filled with a visible character so that a missing terminator shows up in the string
    // comparison instead of being hidden by a zero already there.
    memset(text, 'q', sizeof text);
    EXPECT_EQ(itoa(c.value, text, c.base), text);
    EXPECT_STREQ(text, c.text);
}

// Bases 1 and 37 sit just outside the range 2 to 36 and must give an empty string. INT_MIN is
// included because its magnitude does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanItoa,
    ::testing::Values(ItoaCase{255, 16, "ff"}, ItoaCase{-10, 10, "-10"}, ItoaCase{5, 1, ""},
                      ItoaCase{5, 37, ""}, ItoaCase{0, 10, "0"}, ItoaCase{1, 10, "1"},
                      ItoaCase{35, 36, "z"}, ItoaCase{-255, 16, "-ff"}, ItoaCase{5, 2, "101"},
                      ItoaCase{INT_MAX, 10, "2147483647"}, ItoaCase{INT_MIN, 10, "-2147483648"},
                      ItoaCase{INT_MIN, 2, "-10000000000000000000000000000000"}));

TEST(CanDevice, SixthDeviceIsRefusedWithoutAnOpenAttempt) {
    KORA_IN_OWN_PROCESS();
    unsetenv(CAN_SIM_ENV);
    // Creating a device only reserves a slot and opens nothing. Five devices fill the table, so
    // the later requests for 5 and 6 find no room.
    for (int n = 0; n < 5; ++n) EXPECT_EQ(canDeviceCreate(n), n);
    EXPECT_EQ(canDeviceCreate(3), 3) << "a known device keeps its slot";
    EXPECT_EQ(mTotalCanDev, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(canDeviceAdd(5), -1);
    EXPECT_EQ(canbus_init(6), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Opening device"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: Unable to Add Canbus Device for device id: 6\n"), std::string::npos);
    EXPECT_EQ(canDeviceCreate(-1), -1);
    // State of a slot that was reserved but not opened: no usable state yet, while number, mode
    // and mask already have their values.
    EXPECT_EQ(mCan_dev[2].state, -1);
    EXPECT_EQ(mCan_dev[2].deviceNumber, 2);
    EXPECT_EQ(mCan_dev[2].mode, 0);
    EXPECT_EQ(canDeviceGetAccMaskValue(2), 0x7FF);
    EXPECT_EQ(canDeviceSetMode(2), 0);
    // The mode call depends on the stored mask: it succeeds with 0x7FF and fails with 0x3FF.
    mCan_dev[2].accMask = 0x3FF;
    EXPECT_EQ(canDeviceSetMode(2), -1);
    EXPECT_EQ(canDeviceIsValid(4), 0);
    EXPECT_EQ(canDeviceIsValid(5), -1);
    EXPECT_EQ(canDeviceIsValid(-1), -1);
    EXPECT_EQ(canDeviceGetSocketValue(-1), -1);
    struct sockaddr_can a;
    EXPECT_EQ(canDeviceGetSocketInfo(&a, 7), nullptr);
}

TEST(CanDevice, WithoutSocketCanOrSimulatedBusOpeningFails) {
    KORA_IN_OWN_PROCESS();
    unsetenv(CAN_SIM_ENV);
    testing::internal::CaptureStderr();
    EXPECT_EQ(canbus_init(0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // No AF_CAN here gives the socket error; with SocketCAN but no can0 the
    // lookup fails instead.
    bool socketError = err.find("CAN OpenDevice() socket() error: ") != std::string::npos &&
                       err.find("KO with ERROR = -1\n") != std::string::npos;
    bool lookupError = err.find("SIOCGIFINDEX") != std::string::npos &&
                       err.find("KO with ERROR = 1\n") != std::string::npos;
    EXPECT_TRUE(socketError || lookupError) << err;
    EXPECT_NE(err.find("[CAN Bus Info] - Opening device 0                         : "),
              std::string::npos);
    EXPECT_NE(err.find("Error: Unable to Add Canbus Device for device id: 0\n"), std::string::npos);
    struct can_frame f = frameOf(1, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(canbus_SendData(-1, &f), -1);
    // The return value 0 is the same as for an empty socket; only the message on stderr tells a
    // bad handle apart.
    EXPECT_EQ(canbus_ReceiveData(5, &f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CAN ReceiveData(): invalid handle\n");
}

TEST(CanDevice, HandlesOnTheSimulatedBusesAndReopening) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    testing::internal::CaptureStderr();
    int h0 = canbus_init(0);
    int h1 = canbus_init(1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(h0, 0) << err;
    ASSERT_EQ(h1, 1) << err;
    EXPECT_NE(err.find("[CAN Bus Info] - Opening device 0                         : "
                       "[CAN Bus Info] - Setting the Mode and AccMask             : OK\n"
                       "Success: Added Canbus Device for device id: 0\n"),
              std::string::npos)
        << err;
    EXPECT_STREQ(mCan_ifr[1].ifr_name, "can1");
    EXPECT_EQ(mCan_addr[1].can_family, AF_CAN);
    // can1 is the second bus given to the hub, and its interface index is 2.
    EXPECT_EQ(mCan_addr[1].can_ifindex, 2);
    struct sockaddr_can a;
    ASSERT_EQ(canDeviceGetSocketInfo(&a, 1), &a);
    EXPECT_EQ(a.can_ifindex, 2);

    struct can_frame f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(canbus_ReceiveData(h0, &f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an empty socket is not an error";

    // A second init of device 0 reuses slot 0 with a new, working socket.
    EXPECT_EQ(canbus_init(0), 0);
    EXPECT_EQ(mTotalCanDev, 2);
    int tool = canbus_init(2);
    EXPECT_EQ(tool, -1) << "no can2 on this hub";
    EXPECT_EQ(mTotalCanDev, 3) << "the slot stays reserved";

    // can0 and can1 are separate buses.
    ASSERT_EQ(canbus_init(3), -1);
    std::string sender = hub.dir();
    pid_t p = spawnHelper("sender", {"1", hub.dir() + "/go"});
    ASSERT_TRUE(waitFor([&] { return access((hub.dir() + "/go.joined").c_str(), F_OK) == 0; }, 20000));
    std::ofstream(hub.dir() + "/go") << "go\n";
    ASSERT_TRUE(receiveWithin(h0, &f, 10000));
    // The helper's first frame has i = 0, so it was sent with identifier 0xF800 and only the
    // masked 0 remains.
    EXPECT_EQ(f.can_id, 0x000u);
    EXPECT_EQ(canbus_ReceiveData(h1, &f), 0) << "can1 hears nothing of can0";
    struct can_frame reply = frameOf(0x10, {41});
    EXPECT_TRUE(sendRetrying(h0, reply));
    EXPECT_EQ(waitHelper(p, 20000), 0);
    ASSERT_TRUE(receiveWithin(h0, &f, 10000));
    EXPECT_EQ(f.data[0], 42);

    EXPECT_EQ(canbus_Close(h0), 0);
    EXPECT_EQ(canDeviceGetSocketValue(h0), -1);
    EXPECT_EQ(canbus_Close(-1), 0);
    EXPECT_EQ(canbus_SendData(h0, &reply), -1) << "a closed device";
}

// Handles follow the order of first use, not the device number: device 1 opened first gets slot 0,
// and opening it again finds that same slot.
TEST(CanDevice, FirstInitOfDeviceOneTakesSlotZero) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    EXPECT_EQ(canbus_init(1), 0);
    EXPECT_STREQ(mCan_ifr[0].ifr_name, "can1");
    EXPECT_EQ(canbus_init(0), 1) << "device 0 gets a slot of its own";
    EXPECT_STREQ(mCan_ifr[1].ifr_name, "can0");
    EXPECT_EQ(canbus_init(1), 0);
}

TEST(CanDevice, FramesBetweenTwoProcessesWithTheIdentifierMasked) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    int h = canbus_init(0);
    ASSERT_EQ(h, 0);
    // More than 256 frames, so the high counter byte becomes nonzero, yet fewer than 0x800, so no
    // identifier repeats.
    constexpr int kFrames = 300;
    pid_t p = spawnHelper("sender", {std::to_string(kFrames), hub.dir() + "/go"});
    ASSERT_TRUE(waitFor([&] { return access((hub.dir() + "/go.joined").c_str(), F_OK) == 0; }, 20000));
    std::ofstream(hub.dir() + "/go") << "go\n";
    int got = 0, wrong = 0;
    struct can_frame f;
    // The time limit applies to each frame, and the loop stops at the first one that fails to
    // come. A frame lost midway makes those after it count as wrong.
    while (got < kFrames && receiveWithin(h, &f, 10000)) {
        if (f.can_id != static_cast<canid_t>(got % 0x800) || f.can_dlc != 3 ||
            f.data[0] != static_cast<uint8_t>(got) || f.data[1] != static_cast<uint8_t>(got >> 8) ||
            f.data[2] != 0xC3)
            ++wrong;
        ++got;
    }
    EXPECT_EQ(got, kFrames);
    EXPECT_EQ(wrong, 0);
    struct can_frame ask = frameOf(0x7FFu | 0x1000u, {99});
    ASSERT_TRUE(sendRetrying(h, ask));
    EXPECT_EQ(waitHelper(p, 20000), 0);
    ASSERT_TRUE(receiveWithin(h, &f, 10000));
    EXPECT_EQ(f.can_id, 0x7FFu) << "bits above the 11-bit identifier are cleared on send";
    EXPECT_EQ(f.data[0], 100);
}

TEST(CanDevice, HubDropsStrangersAndMalformedDatagrams) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    int h = canbus_init(0);
    ASSERT_EQ(h, 0);
    int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s/hub.sock", hub.dir().c_str());
    struct can_frame f = frameOf(0x55, {1, 2});
    unsigned char junk[40];
    memset(junk, 0xEE, sizeof junk);
    auto *dest = reinterpret_cast<struct sockaddr *>(&to);
    // The byte count only shows that the datagram was delivered to the hub's socket; whether the
    // hub passed it on is checked by the empty receive below.
    EXPECT_EQ(sendto(raw, &f, sizeof f, 0, dest, sizeof to), 16) << "not a member";
    EXPECT_EQ(sendto(raw, junk, 7, 0, dest, sizeof to), 7);
    EXPECT_EQ(sendto(raw, junk, 28, 0, dest, sizeof to), 28) << "bad magic";
    EXPECT_EQ(sendto(raw, junk, 0, 0, dest, sizeof to), 0);
    close(raw);
    // There is no event to wait for when nothing should arrive, so the hub gets a short time to
    // handle the datagrams first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(canbus_ReceiveData(h, &f), 0);

    // The hub still carries frames, and a frame claiming 15 data bytes is
    // not taken for a frame.
    std::string out = hub.dir() + "/dump.txt";
    std::string cmd = kTool + " dump can0 -n 2 -t 10000 > " + out + " 2>" + out + ".err &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Frames sent before the tool has joined would be missed, so its notice on stderr is awaited.
    // The trailing & in the command lets system() return while the tool still runs.
    ASSERT_TRUE(waitFor([&] { return readFile(out + ".err").find("listening on can0") != std::string::npos; }, 10000));
    // Sent first on purpose: the tool stops after two frames, so if this one were counted it would
    // push an expected line out of the dump.
    struct can_frame bad = frameOf(0x66, {});
    bad.can_dlc = 15;
    EXPECT_TRUE(sendRetrying(h, bad));
    EXPECT_TRUE(sendRetrying(h, frameOf(0x123, {0xDE, 0xAD})));
    EXPECT_TRUE(sendRetrying(h, frameOf(0x7FF, {})));
    // The two lines are 25 and 19 bytes long, so 40 bytes are reached only when the second is
    // being written.
    ASSERT_TRUE(waitFor([&] { return readFile(out).size() >= 40; }, 10000));
    EXPECT_EQ(readFile(out), "  can0  123   [2]  DE AD\n  can0  7FF   [0] \n");
}

TEST(CanDevice, ToolSendsFramesToTheDevice) {
    KORA_IN_OWN_PROCESS();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    int h = canbus_init(1);
    ASSERT_EQ(h, 0);
    // Each argument is an identifier, a # and hex data; nothing after the # makes a frame without
    // data.
    std::string cmd = kTool + " -d " + hub.dir() + " send can1 1A4#0102030405060708 00F#";
    ASSERT_EQ(system(cmd.c_str()), 0);
    struct can_frame f;
    ASSERT_TRUE(receiveWithin(h, &f, 10000));
    EXPECT_EQ(f.can_id, 0x1A4u);
    ASSERT_EQ(f.can_dlc, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.data[i], i + 1);
    ASSERT_TRUE(receiveWithin(h, &f, 10000));
    EXPECT_EQ(f.can_id, 0x00Fu);
    EXPECT_EQ(f.can_dlc, 0);
    EXPECT_NE(system((kTool + " send can1 12G#00 2>/dev/null").c_str()), 0) << "bad identifier";
    EXPECT_NE(system((kTool + " send can1 123#001122334455667788 2>/dev/null").c_str()), 0)
        << "nine data bytes";
    EXPECT_NE(system((kTool + " send can9 123#00 2>/dev/null").c_str()), 0) << "unknown bus";
}
