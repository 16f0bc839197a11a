// kora-test-timeout: 120
// kora-comm-client as a real process: refused arguments, a daemon that is
// not there, and the way through KORAMAIN on the simulated buses: a board's
// frame reaches the client's mailbox, and the client's message goes out on
// the bus the board was heard on, with the controller's direction bit.
#include "../../boardcomm/commtask_rig.h"

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

const std::string kClient = std::string(KORA_BINARY_DIR) + "/sim/client/kora-comm-client";
const std::string kDaemon = std::string(KORA_BINARY_DIR) + "/programs/KORAMAIN";

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program started with its output (both streams) in a file; the argument
// vector is made before the fork.
class Program {
public:
    Program(const std::string &program, const std::vector<std::string> &args, const std::string &out)
        : out_(out) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (fd >= 0) close(fd);
    }
    ~Program() {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitHelper(pid_, 10000);
        }
    }
    pid_t pid() const { return pid_; }
    int wait(int timeoutMs) {
        if (status_ == kRunning) status_ = waitHelper(pid_, timeoutMs);
        return status_;
    }
    void stop() {
        if (status_ != kRunning) return;
        kill(pid_, SIGTERM);
        wait(10000);
    }
    std::string out() const { return readFile(out_); }
    bool said(const std::string &text, int timeoutMs) {
        return waitFor([&] { return out().find(text) != std::string::npos; }, timeoutMs);
    }

private:
    static constexpr int kRunning = -1000;
    std::string out_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// The next frame with identifier id on a board's port within timeoutMs; the
// daemon's own traffic (its board queries) is passed over.
bool frameWithId(BoardPort &port, canid_t id, struct can_frame *out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (port.receive(out, static_cast<int>(left.count())) && out->can_id == id) return true;
    }
}

struct RefusedCase {
    std::vector<std::string> args;
    const char *why;
};

}  // namespace

TEST(CommClientTool, RefusesBadArgumentsByName) {
    const std::string dir = makeTempDir();
    const RefusedCase cases[] = {
        {{}, "usage"},
        {{"listen"}, "data types"},
        {{"listen", "8"}, "data types"},
        {{"listen", "3,"}, "data types"},
        {{"listen", "3", "-n", "0"}, "bad option"},
        {{"listen", "3", "-t"}, "usage"},
        {{"send", "3", "12"}, "usage"},
        {{"send", "9", "12", "01"}, "data type 9"},
        {{"send", "3", "128", "01"}, "board 128"},
        {{"send", "3", "12", "0G"}, "not hex"},
        {{"send", "3", "12", "012"}, "not hex"},
        {{"shout"}, "unknown command"},
    };
    for (const RefusedCase &c : cases) {
        Program p(kClient, c.args, dir + "/out");
        EXPECT_EQ(p.wait(10000), 2) << c.why;
        EXPECT_NE(p.out().find(c.why), std::string::npos) << p.out();
    }
    removeTree(dir);
}

TEST(CommClientTool, SaysSoWhenTheDaemonIsNotThere) {
    KORA_IN_OWN_IPC_NAMESPACE();
    const std::string dir = makeTempDir();
    Program p(kClient, {"listen", "3", "-t", "1"}, dir + "/out");
    EXPECT_EQ(p.wait(20000), 3);
    EXPECT_NE(p.out().find("is KORAMAIN running?"), std::string::npos) << p.out();
    removeTree(dir);
}

TEST(CommClientTool, CarriesMessagesBetweenBoardsAndTheClientThroughTheDaemon) {
    KORA_IN_OWN_IPC_NAMESPACE();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(),
                     "<NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>\n"
                     "<NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/>\n");
    BoardPort board12("can0"), board13("can1");
    ASSERT_TRUE(board12.ok() && board13.ok());
    Program daemon(kDaemon, {"-verbose"}, hub.dir() + "/daemon.out");
    // The platform task's own client half registers once the router is up;
    // its CommTask_Init resets the whole link map, so boards are heard after.
    const std::string platform = "New client info: ID" + std::to_string(daemon.pid()) + " datatype:2";
    ASSERT_TRUE(daemon.said(platform, 20000)) << daemon.out();

    Program client(kClient, {"listen", "3,4", "-n", "3", "-t", "20"}, hub.dir() + "/client.out");
    const std::string registered = "New client info: ID" + std::to_string(client.pid()) + " datatype:4";
    ASSERT_TRUE(daemon.said(registered, 20000)) << daemon.out();

    // Boards talk: types 3 and 4 reach the client, type 6 (not registered)
    // does not; a board's frame is heard on its own bus.
    ASSERT_TRUE(board12.send(COMM_IDENTIFIER(3, 12), {1, 2, 3, 4}));
    ASSERT_TRUE(board13.send(COMM_IDENTIFIER(6, 13), {9}));
    ASSERT_TRUE(board13.send(COMM_IDENTIFIER(4, 13), {0xAA, 0xBB}));
    ASSERT_TRUE(board12.send(COMM_IDENTIFIER(3, 12), {}));
    EXPECT_EQ(client.wait(20000), 0) << client.out();
    const std::string got = client.out();
    EXPECT_NE(got.find("type 3 board 12 [4] 01 02 03 04\n"), std::string::npos) << got;
    EXPECT_NE(got.find("type 4 board 13 [2] AA BB\n"), std::string::npos) << got;
    EXPECT_NE(got.find("type 3 board 12 [0] \n"), std::string::npos) << got;
    EXPECT_EQ(got.find("type 6"), std::string::npos) << got;
    EXPECT_LT(got.find("01 02 03 04"), got.find("AA BB")) << "kept in the order the boards sent";

    // The client answers board 13, last heard on can1: the frame goes out
    // there, direction bit set, and not on can0.
    Program send(kClient, {"send", "3", "13", "0A.0B.0C"}, hub.dir() + "/send.out");
    ASSERT_EQ(send.wait(20000), 0) << send.out();
    const canid_t answer = COMM_IDENTIFIER(3, 13) | COMM_ID_DIRECTION;
    struct can_frame f;
    ASSERT_TRUE(frameWithId(board13, answer, &f, 10000));
    ASSERT_EQ(f.can_dlc, 3);
    EXPECT_EQ(f.data[0], 0x0A);
    EXPECT_EQ(f.data[2], 0x0C);
    struct can_frame other;
    EXPECT_FALSE(frameWithId(board12, answer, &other, 300)) << "sent on a bus the board was not heard on";
    daemon.stop();
}
