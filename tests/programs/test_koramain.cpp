// kora-test-labels: slow
// kora-test-timeout: 240
// KORAMAIN as a real process: its options, its start without a
// configuration, and the daemon on the simulated CAN buses and a UDP link
// serving client processes (two of one data type, one of another, one
// killed while registered) while strangers send datagrams of any length.
// Each scenario runs in a process, IPC namespace and network namespace of
// its own.
#include "../boardcomm/commtask_rig.h"

#include "Abs.h"

#include <sys/shm.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace kora_test;

namespace {

const std::string kDaemon = std::string(KORA_BINARY_DIR) + "/programs/KORAMAIN";

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// KORAMAIN with one argument (or none), its output in files of dir.
class Daemon {
public:
    Daemon(const std::string &dir, const char *argument) : out_(dir + "/daemon.out"), err_(dir + "/daemon.err") {
        // The files are emptied here, not in the child: the checks start at
        // once and must not read what the daemon before this one wrote.
        const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o, 1);
            dup2(e, 2);
            if (argument)
                execl(kDaemon.c_str(), kDaemon.c_str(), argument, static_cast<char *>(nullptr));
            else
                execl(kDaemon.c_str(), kDaemon.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (o >= 0) close(o);
        if (e >= 0) close(e);
    }
    ~Daemon() {
        if (running()) kill(pid_, SIGKILL);
        if (pid_ > 0) waitHelper(pid_, 10000);
    }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    int wait(int timeoutMs) {
        if (!exited_) {
            status_ = waitHelper(pid_, timeoutMs);
            exited_ = true;
        }
        return status_;
    }
    std::string out() const { return readFile(out_); }
    bool said(const std::string &text, int timeoutMs) {
        return waitFor([&] { return out().find(text) != std::string::npos; }, timeoutMs);
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

bool registryExists() { return shmget(static_cast<key_t>(ABS_REGISTRY_KEY), 0, 0) >= 0; }

// client TYPE DIR NAME: registers for TYPE, writes DIR/NAME.ready, logs
// "board type byte0" per message to DIR/NAME.log until the one-byte message
// 0xEE, then sends {0x5A} to board 21 with data type TYPE and deregisters.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role != "client") return 99;
    const uint16_t type = static_cast<uint16_t>(std::stoi(args.at(0)));
    const std::string base = args.at(1) + "/" + args.at(2);
    if (!connectClient(30000)) return 2;
    if (!waitFor([&] { return RegisterListener(type) == COMM_OK; }, 20000)) return 3;
    std::ofstream(base + ".ready") << "ready\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
        uint16_t t;
        uint8_t board, data[8];
        uint32_t length = sizeof data;
        int r = Receive(&t, &board, data, &length);
        if (r == COMM_NOTHING_PENDING) {
            usleep(200);
            continue;
        }
        if (r != COMM_OK || length == 0) continue;
        // Kept in memory until the end: the client drains its mailbox as
        // fast as the bus fills it.
        log += std::to_string(board) + " " + std::to_string(t) + " " + std::to_string(data[0]) + "\n";
        if (length == 1 && data[0] == 0xEE) {
            std::ofstream(base + ".log") << log;
            const uint8_t reply = 0x5A;
            int sent = SendData(type, 21, &reply, 1);
            DeregisterListener(type);
            return sent == COMM_OK ? 0 : 5;
        }
    }
    return 4;
}

}  // namespace

KORA_HELPERS(helper);

TEST(Koramain, VersionOptionEndsBeforeTouchingTheRegistry) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    for (const char *option : {"-v"}) {
        Daemon d(dir, option);
        EXPECT_EQ(d.wait(10000), 1);
        EXPECT_EQ(d.out(), "KORAMAIN version 1.0.32.0\n");
    }
    EXPECT_FALSE(registryExists()) << "no registry for a version query";
    // Anything else starts the daemon, verbose only with -verbose...
    const struct {
        const char *argument;
        bool verbose;
    } starts[] = {{"-vx", false}, {"-V", false}, {nullptr, false}, {"-verbose", true}, {"-verbosely", true}};
    for (const auto &s : starts) {
        unsetenv(NET_CONFIG_ENV);
        Daemon d(dir, s.argument);
        const char *what = s.argument ? s.argument : "(none)";
        ASSERT_TRUE(d.said("KORAMAIN v1.0.32.0 starting...\n", 10000)) << what;
        if (s.verbose) {
            // ... where the router says why it ends, and the platform task
            // waits for it while the daemon lives on.
            EXPECT_TRUE(d.said("Variable:HC_CONFIG_FILE is not set\n", 10000)) << d.out();
            EXPECT_TRUE(d.said("wait for comm task to be initialized", 15000)) << d.out();
            EXPECT_NE(d.out().find("KORAMAIN in verbose mode\n"), std::string::npos) << d.out().substr(0, 300);
            EXPECT_TRUE(d.running());
        } else {
            EXPECT_EQ(d.out().find("version"), std::string::npos) << what;
        }
    }
    EXPECT_TRUE(registryExists());
    removeTree(dir);
}

TEST(Koramain, ServesClientsBoardsAndTheUdpPeer) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    const std::string dir = hub.dir();
    writeAdapterFile(dir,
                     "  <NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>\n"
                     "  <NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/>\n"
                     "  <NetworkAdapter type=\"ETH\" deviceHandle=\"lo\"/>\n");
    BoardPort can0("can0"), can1("can1");
    ASSERT_TRUE(can0.ok() && can1.ok());
    UdpPeer peer, stranger;
    Daemon daemon(dir, "-verbose");
    ASSERT_TRUE(daemon.said("RX Communication Thread created successfully", 15000)) << daemon.out();
    // The platform task's connection sets the daemon's link map to "every
    // link" (two seconds after the start).
    ASSERT_TRUE(daemon.said("RegisterListener: registering client", 15000)) << daemon.out();

    const char *names[] = {"a", "b", "c", "killed"};
    const char *types[] = {"4", "4", "3", "4"};
    pid_t pids[4];
    for (int i = 0; i < 4; ++i) pids[i] = spawnHelper("client", {types[i], dir, names[i]});
    for (const char *n : names)
        ASSERT_TRUE(waitFor([&] { return access((dir + "/" + n + ".ready").c_str(), F_OK) == 0; }, 40000)) << n;
    // The router handles one registration per pass, in the order the clients
    // sent them, which need not be the order they were started in: wait
    // until it has every one.
    for (pid_t p : pids)
        ASSERT_TRUE(daemon.said("Adding client info: ID" + std::to_string(p) + " ", 10000)) << daemon.out();
    ASSERT_EQ(kill(pids[3], SIGKILL), 0);
    EXPECT_EQ(waitHelper(pids[3], 10000), 128 + SIGKILL);

    // Strangers' datagrams of any length, then boards on both buses and the
    // peer; the dead client's mailbox overflows meanwhile.
    std::vector<uint8_t> junk(300);
    for (size_t n = 0; n <= junk.size(); n += 13) {
        for (size_t i = 0; i < n; ++i) junk[i] = static_cast<uint8_t>(n * 31 + i);
        stranger.sendTo(ETH_DEFAULT_PORT, junk.data(), n);
    }
    for (int i = 0; i < 260; ++i) {
        ASSERT_TRUE((i % 2 ? can1 : can0).send(0x408, {static_cast<uint8_t>(i), 0x44}));
        usleep(2000);  // slow enough for a client on a loaded machine to drain
    }
    ASSERT_TRUE(can0.send(0x30A, {0x33}));
    std::vector<uint8_t> d = recordDatagram({boardMessage(4, 30, {0x30, 0x31})}, 1);
    ASSERT_EQ(peer.sendTo(ETH_DEFAULT_PORT, d.data(), d.size()), 20);
    usleep(2000);
    ASSERT_TRUE(can1.send(0x408, {0xEE}));
    usleep(2000);
    ASSERT_TRUE(can0.send(0x30A, {0xEE}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitHelper(pids[i], 60000), 0) << names[i];

    std::ostringstream want4;
    for (int i = 0; i < 260; ++i) want4 << "4 4 " << (i & 0xFF) << "\n";
    want4 << "30 4 48\n4 4 238\n";
    // Frames of one bus keep their order; the two buses and the UDP link
    // interleave as they come.
    auto sorted = [](const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    for (const char *n : {"a", "b"}) {
        std::string log = readFile(dir + "/" + n + ".log");
        std::vector<std::string> got = sorted(log), want = sorted(want4.str()), missing;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::string list;
        for (const auto &m : missing) list += m + "; ";
        EXPECT_TRUE(got == want) << n << ": " << got.size() << " of 262 lines, missing " << list;
        EXPECT_EQ(log.substr(log.size() - 8), "4 4 238\n") << n;
    }
    EXPECT_EQ(readFile(dir + "/c.log"), "5 3 51\n5 3 238\n");

    // Each client's reply to board 21 (never heard: every link) reaches both
    // buses and the peer, never the stranger.
    int frames0 = 0, frames1 = 0, datagrams = 0;
    struct can_frame f;
    while (can0.receive(&f, 3000))
        if (f.can_id == ((21u << 1) | 1u | (4u << 8)) || f.can_id == ((21u << 1) | 1u | (3u << 8))) ++frames0;
    while (can1.receive(&f, 500))
        if (f.data[0] == 0x5A) ++frames1;
    uint8_t buffer[256];
    while (peer.receive(buffer, sizeof buffer, 500) == 20)
        if (buffer[8] == 43 && buffer[12] == 0x5A) ++datagrams;
    EXPECT_EQ(frames0, 3);
    EXPECT_EQ(frames1, 3);
    EXPECT_EQ(datagrams, 3);
    EXPECT_LT(stranger.receive(buffer, sizeof buffer, 0), 0);
    EXPECT_NE(daemon.out().find("#ERROR with recfrm, msg truncated.\n"), std::string::npos);
    EXPECT_NE(daemon.out().find("CommRXTask: error sending packet to client errno:"), std::string::npos)
        << "the dead client's mailbox filled up";
    EXPECT_TRUE(daemon.running());
    if (HasFailure()) {
        std::string out = daemon.out();
        ADD_FAILURE() << "daemon output (end):\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
}
