// The board's link to the simulated engine, both as real processes on
// loopback: the link demo subscribes, receives the reply and the updates,
// sends an update back and unsubscribes; the engine's log shows what it
// received. Also the demo's bounded failures (no engine, too few updates).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEngine = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-sim-engine";
const std::string kDemo = std::string(KORA_BINARY_DIR) + "/sim/engine/kora-engine-link-demo";

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A child process with its standard output and error in a file.
class Child {
public:
    bool start(const std::vector<std::string> &argv, const std::string &out)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            pid_ = -1;
        return pid_ > 0;
    }

    // Exit status once it ended within seconds, else -1 (still running).
    int wait(double seconds)
    {
        auto until = Clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
        while (pid_ > 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (Clock::now() > until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class EngineLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kora-engine-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        for (const char *f : {"/port", "/engine.log", "/demo.log", "/port.tmp"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }

    // Starts the engine and returns its port (0 when it did not come up).
    int startEngine(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {"python3", kEngine, "--port-file", dir + "/port", "--period", "50",
                                         "--once"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!engine.start(argv, dir + "/engine.log"))
            return 0;
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            int port = atoi(readFile(dir + "/port").c_str());
            if (port > 0)
                return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    int runDemo(int port, const std::string &updates, const std::string &seconds)
    {
        if (!demo.start({kDemo, std::to_string(port), updates, seconds}, dir + "/demo.log"))
            return -2;
        return demo.wait(30);
    }

    std::string dir;
    Child engine, demo;
};

TEST_F(EngineLink, SubscribeReplyAndUpdatesFlowBothWays)
{
    const int port = startEngine();
    ASSERT_GT(port, 0) << readFile(dir + "/engine.log");
    EXPECT_EQ(0, runDemo(port, "3", "10")) << readFile(dir + "/demo.log");
    // After the unsubscribe the engine closes the link and ends by itself.
    EXPECT_EQ(0, engine.wait(10)) << readFile(dir + "/engine.log");

    const std::string log = readFile(dir + "/engine.log");
    EXPECT_TRUE(contains(log, "engine: subscribe key 0x00070000, 3 variables: "
                              "HW_RESET (tag 1, period 50000 us), HW_PATSPEED (tag 2, period 100000 us), "
                              "HW_SNDID_SPEECH (tag 3, period 200000 us)\n"))
        << log;
    EXPECT_TRUE(contains(log, "engine: subscribe reply: 3 variables, sub 1=HW_RESET 2=HW_PATSPEED 3=HW_SNDID_SPEECH\n"))
        << log;
    EXPECT_TRUE(contains(log, "engine: update from board, key 0x00070000: sub 1 = 36.5 (scale 0)\n")) << log;
    EXPECT_TRUE(contains(log, "engine: unsubscribe: HW_RESET HW_PATSPEED HW_SNDID_SPEECH\n")) << log;
    EXPECT_FALSE(contains(log, "refused")) << log;
    EXPECT_FALSE(contains(log, "bad frame")) << log;

    // The board decoded the reply (tags and periods echoed, scale 1 for the
    // sound id) and the engine's changing values, in order.
    const std::string out = readFile(dir + "/demo.log");
    for (const char *line :
         {"demo:   sub 1 HW_RESET: tag 1, period 50000 us, scale 0, initial value 0\n",
          "demo:   sub 2 HW_PATSPEED: tag 2, period 100000 us, scale 0, initial value 1\n",
          "demo:   sub 3 HW_SNDID_SPEECH: tag 3, period 200000 us, scale 1, initial value 3\n",
          "demo: update 1 from the engine: HW_RESET=1 HW_PATSPEED=1.5 HW_SNDID_SPEECH=4\n",
          "demo: update 2 from the engine: HW_RESET=0 HW_PATSPEED=2 HW_SNDID_SPEECH=5\n",
          "demo: update 3 from the engine: HW_RESET=1 HW_PATSPEED=2.5 HW_SNDID_SPEECH=3\n",
          "demo: the engine closed the link\n", "demo: raw path wound up\n"})
        EXPECT_TRUE(contains(out, line)) << "missing: " << line << out;
    EXPECT_FALSE(contains(out, "refused")) << out;
}

// The demo gives up within its limit when the engine stops sending, and
// when nothing listens on the port; it never hangs.
TEST_F(EngineLink, DemoFailsWithinItsLimit)
{
    const int port = startEngine({"--updates", "1"});
    ASSERT_GT(port, 0) << readFile(dir + "/engine.log");
    auto t0 = Clock::now();
    EXPECT_EQ(1, runDemo(port, "3", "2")) << readFile(dir + "/demo.log");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 15.0);
    EXPECT_TRUE(contains(readFile(dir + "/demo.log"), "(got the reply, 1)")) << readFile(dir + "/demo.log");
    // The board closed the link: the engine of a single link ends.
    EXPECT_EQ(0, engine.wait(10)) << readFile(dir + "/engine.log");
    EXPECT_TRUE(contains(readFile(dir + "/engine.log"), "engine: board closed the link\n"));

    // A port bound but not listening: the connection is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
    t0 = Clock::now();
    EXPECT_EQ(1, runDemo(ntohs(a.sin_port), "3", "2"));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 15.0);
    close(s);
    EXPECT_TRUE(contains(readFile(dir + "/demo.log"), "demo: no engine on 127.0.0.1:")) << readFile(dir + "/demo.log");
}

} // namespace
