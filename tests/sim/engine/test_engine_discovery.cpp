// kora-test-labels: threaded
// kora-test-timeout: 180
// The board main finds the simulated engine by name on the rig: the engine
// advertises itself (its own encoder), "kora-board -find NAME" learns it,
// prints the line of the found engine and its link comes up; a name nobody
// advertises leaves the board on its configured address. The test program
// runs again under "unshare -n", in a namespace whose loopback carries the
// multicast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/fpga_rig.h"
#include "sim/alsa/SimSoundCard.h"
#include "sim/engine/SimEngine.h"

namespace {

// Only standard output is captured, so callers add "2>&1" for the rest. The status is the raw one
// from pclose, to be read with WIFEXITED and WEXITSTATUS, or -1 when the command could not be
// started. Reading to the end before pclose keeps a command with much output from blocking on a
// full pipe.
std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Tries cond about every 20 ms, and once more after the time is up in case this thread woke late.
// A true result is returned at once without calling cond again, which Board::stop needs: its
// condition reaps the child and would fail a second time.
template <typename F> bool eventually(F cond, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(EngineDiscovery, InItsOwnNetworkNamespace)
{
    int status = 0;
    // A trial run: without the right to make a namespace the test is skipped, not failed.
    run("unshare -n true 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "cannot make a network namespace here (unshare -n needs CAP_SYS_ADMIN)";
    run("ip -V 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "the ip tool is missing";
    char self[PATH_MAX];
    // readlink writes no NUL, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The two tests carry the DISABLED_ prefix so that a plain run of this program leaves them
    // out. The filter and the flag bring them back in the inner run, and the variable tells SetUp
    // where it is.
    std::string out = run(std::string("KORA_IN_OWN_NETNS=1 unshare -n ") + self +
                              " --gtest_also_run_disabled_tests --gtest_filter='BoardFindsEngine.*' 2>&1",
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The exit status alone would not show that both tests ran. The number has to follow when a
    // BoardFindsEngine test is added or removed.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 2 tests.")) << out;
}

// Discovery options the engine refuses before it starts: an address that is
// no multicast group, a node number outside 1 to 32767, a bad interface.
TEST(EngineDiscovery, BadDiscoveryOptionsAreRefused)
{
    const std::string engine = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-sim-engine --advertise x ";
    // Each entry is added to an otherwise plain command line, so the refusal is due to that
    // option. 0 and 32768 lie just outside the node range.
    const char *bad[] = {"--advertise-group 10.0.0.1", "--advertise-group 239.255.70.1:0",
                         "--signal-group nonsense", "--node 0", "--node 32768", "--interface 300.1.2.3",
                         "--advertise-period 5"};
    for (const char *b : bad) {
        int status = 0;
        const std::string out = run(engine + b + " 2>&1", &status);
        // Exit status 2 is the refusal; another status, or death by a signal, fails.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << b << ": " << out;
    }
}

// The board main as a child process, its output in a file.
class Board {
public:
    // Also ends the child when a test leaves early; after an earlier stop() it does nothing more.
    ~Board() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &logPath)
    {
        log_ = logPath;
        std::vector<std::string> all = {std::string(KORA_BINARY_DIR) + "/programs/kora-board"};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of all, which must stay unchanged until execv. The
        // list has to end in a null pointer.
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The file starts empty, so text from an earlier run cannot match. Close-on-exec drops
        // this descriptor in the board, while the copies made by dup2 stay open as its output.
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            // The kernel kills the board if the thread that forked it dies, so a crashed test
            // leaves no process behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffers copied from
            // the parent. start() has returned true by then, and the failure shows as 127 from
            // stop().
            _exit(127);
        }
        close(fd);
        return pid_ > 0;
    }

    std::string log() const { return kora_test::readFile(log_); }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop()
    {
        // A later call gives the status kept from the first one, or -1 if no board was started.
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10);
        if (!ended) {
            kill(pid_, SIGKILL);
            // The killed child still has to be reaped, or it would remain as a zombie.
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        status_ = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

class BoardFindsEngine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, getenv("KORA_IN_OWN_NETNS")) << "runs only inside its own namespace";
        // A new namespace has its loopback down and no routes. The multicast route sends the
        // advertisements over it, where both engine and board listen.
        ASSERT_EQ(0, system("ip link set lo up && ip link set lo multicast on && "
                            "ip route replace 224.0.0.0/4 dev lo"));
        rig = std::make_unique<fpgarig::Rig>();
        rig->boards({FPGA_BOARD_TORSO, FPGA_BOARD_HEAD, 0});
        card = std::make_unique<kora_test::SimSoundCard>();
        card->use();
    }

    void TearDown() override
    {
        // The board ends first, while the engine, card and rig it uses still exist. Its log lies
        // under the rig's root, so it is read before the rig goes. A board that was not started
        // counts as a failure here, as stop() then gives -1.
        EXPECT_EQ(board.stop(), 0) << board.log();
        engine.stop();
        card.reset();
        rig.reset();
    }

    bool startEngine(const std::string &name, int node)
    {
        kora_test::SimEngineOptions o;
        o.extraArgs = {"--advertise", name, "--node", std::to_string(node), "--advertise-period", "500"};
        return engine.start({"HW_PATSPEED 1 0 1"}, o);
    }

    std::unique_ptr<fpgarig::Rig> rig;
    std::unique_ptr<kora_test::SimSoundCard> card;
    kora_test::SimEngine engine;
    Board board;
};

TEST_F(BoardFindsEngine, DISABLED_ByNameAndTheLinkComesUp)
{
    ASSERT_TRUE(startEngine("Kora Engine Seven", 7)) << engine.error();
    ASSERT_TRUE(board.start({"-find", "Kora Engine", "-find-wait", "15"}, rig->root + "/board.log"));
    // The board is asked for "Kora Engine" while the engine advertises "Kora Engine Seven", so
    // part of the name is enough, and the line shows the name that was asked for.
    const std::string line = "CommThread: Found Simulation Engine Kora Engine (70001) [127.0.0.1]:" +
                             std::to_string(engine.port()) + "\n";
    EXPECT_TRUE(eventually([&] { return board.log().find(line) != std::string::npos; }, 20)) << board.log();
    EXPECT_TRUE(engine.command("wait link 20")) << engine.error() << "\n" << board.log();
    // A link alone does not show that the two understand each other; the board's subscription to
    // HW_PATSPEED does.
    EXPECT_TRUE(engine.waitFor([](const kora_test::EngineDump &d) { return d.sub("HW_PATSPEED") != nullptr; }, 20))
        << engine.log();
}

TEST_F(BoardFindsEngine, DISABLED_FallsBackToTheConfiguredAddress)
{
    ASSERT_TRUE(startEngine("Other Engine", 8)) << engine.error();
    // The engine has to be running first, since its port goes into the board's arguments. "Kora"
    // does not occur in "Other Engine", so the search runs out and the board turns to -i and
    // -port.
    ASSERT_TRUE(board.start({"-find", "Kora", "-find-wait", "2", "-i", "127.0.0.1", "-port",
                             std::to_string(engine.port())},
                            rig->root + "/board.log"));
    EXPECT_TRUE(eventually(
        [&] { return board.log().find("kora-board: no engine named 'Kora' heard") != std::string::npos; }, 20))
        << board.log();
    EXPECT_EQ(board.log().find("Found Simulation Engine"), std::string::npos);
    EXPECT_TRUE(engine.command("wait link 20")) << engine.error() << "\n" << board.log();
}

} // namespace
