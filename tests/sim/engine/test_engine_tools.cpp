// kora-test-labels: threaded
// The engine's tools as a person runs them: kora-sim-engine,
// kora-engine-ctl and kora-engine-link-demo answer -h/--help, refuse bad
// numbers and unknown options naming what was wrong, and name the path and
// the reason when a file or socket cannot be opened; never a traceback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine/SimEngine.h"

// Each test here starts a real program as a child process and checks how it exits and what it
// prints. Tools::check() feeds rows of arguments to Tools::run(), which redirects the child's
// standard streams to files in a temporary directory made for that test and reads them back. Every
// run() in a test reuses the same three files, so runs must follow one another rather than
// overlap. Where a tool needs a live engine to talk to, the test starts one through SimEngine.
extern char **environ;

namespace {

using kora_test::SimEngine;

// The engine and its control client are scripts in the source tree, started through python3; the
// demo is a binary from the build tree, started directly.
const std::string kEngine = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-sim-engine";
const std::string kCtl = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-engine-ctl";
const std::string kDemo = std::string(KORA_BINARY_DIR) + "/sim/engine/kora-engine-link-demo";

// A file that cannot be opened reads as an empty string, which lets a caller poll for a file that
// does not exist yet.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Outcome of one run: status stays -1 when the program could not be started, is -2 when it ran out
// of time, and is otherwise the exit code or 128 plus the signal number.
struct Result {
    int status = -1;
    std::string out, err;
};

class Tools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/kora-engine-tools-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        // Names a test did not create fail to unlink, which does no harm. A new file used by a
        // test has to be added here, or rmdir() fails on the non-empty directory.
        for (const char *f : {"/out", "/err", "/in", "/table", "/plain", "/port", "/ctl"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }

    // Runs a program to its end (at most `seconds`; killed after that).
    Result run(const std::vector<std::string> &argv, const std::string &input = "", double seconds = 20)
    {
        // The temporary stream closes at the end of this statement, so the input is on disk before
        // the child opens it. With empty input the child meets end of file at once instead of
        // reading the test's own standard input.
        std::ofstream(dir + "/in") << input;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, (dir + "/in").c_str(), O_RDONLY, 0);
        // O_TRUNC drops the output of the previous run. Output and errors go to separate files
        // because check() looks for its text in one or the other.
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The pointers refer to the strings in argv, which outlive the spawn call; the list must
        // end with a null pointer.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        Result r;
        // The p variant searches PATH, so a plain "python3" works as well as a full path. It
        // returns the error number, and any value but 0 leaves no child to wait for.
        int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return r;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
        int st = 0;
        // With WNOHANG the call returns 0 while the child still runs, so the loop can watch the
        // time limit as well.
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                // This wait blocks until the killed child is reaped. The -2 then keeps the code
                // below from reporting the kill as 128 + 9 = 137.
                waitpid(pid, &st, 0);
                r.status = -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (r.status != -2)
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = readFile(dir + "/out");
        r.err = readFile(dir + "/err");
        return r;
    }

    // One row for check(): args follow the program's own argv, and text may appear anywhere in the
    // stream. An empty text matches any output, leaving the status and the traceback check to
    // decide.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text; // in standard output for status 0, else in standard error
    };

    // Runs the program with each case's arguments.
    void check(const std::vector<std::string> &program, const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            std::vector<std::string> argv = program;
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string shown;
            for (const auto &a : c.args)
                shown += " '" + a + "'";
            // Names the failing row in the messages of this pass. The quotes make an empty
            // argument visible as ''.
            SCOPED_TRACE(program.back() + shown);
            Result r = run(argv);
            EXPECT_EQ(c.status, r.status) << r.out << r.err;
            const std::string &where = c.status == 0 ? r.out : r.err;
            EXPECT_NE(std::string::npos, where.find(c.text))
                << "wanted: " << c.text << "\nout: " << r.out << "\nerr: " << r.err;
            EXPECT_EQ(std::string::npos, (r.out + r.err).find("Traceback")) << r.err;
        }
    }

    std::string dir;
};

TEST_F(Tools, EngineRefusesBadArguments)
{
    std::ofstream(dir + "/table") << "HW_A 1 0 0\n# fine\nHW_B 1 x 0\n";
    std::ofstream(dir + "/plain") << "not a socket\n";
    // A port that is taken.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one and getsockname() reads it back.
    // The socket stays open until the cases are done, or the last one would find the port free.
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(s, 1));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
    const std::string taken = std::to_string(ntohs(a.sin_port));

    // The parent directory does not exist either, so creating a file or socket there fails just as
    // reading does.
    const std::string missing = dir + "/no/such";
    // Status 2 stands for refused arguments, 1 for a file, socket or port that cannot be used. For
    // "xus" the message names only 'x', the part before the unit.
    check({"python3", kEngine},
          {
              {{"-h"}, 0, "usage: kora-sim-engine"},
              {{"--help"}, 0, "Control channel (--control PATH)"},
              {{"--port", "70000"}, 2, "argument --port: bad port number '70000' (0 to 65535)"},
              {{"--port", "x"}, 2, "argument --port: bad port number 'x'"},
              {{"--period", "0"}, 2, "argument --period: bad period '0'"},
              {{"--updates", "-1"}, 2, "argument --updates: bad update count '-1'"},
              {{"--group", "9"}, 2, "argument --group: bad group '9' (0 to 7)"},
              {{"--group", "xus"}, 2, "argument --group: bad group period 'x'"},
              {{"--reply-max", "0"}, 2, "argument --reply-max: bad entry count '0'"},
              {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
              {{"--port"}, 2, "argument --port: expected one argument"},
              {{"--table", missing}, 1, "kora-sim-engine: cannot read table " + missing + ": No such file or directory"},
              {{"--table", dir + "/table"}, 1, "kora-sim-engine: " + dir + "/table:3: bad scale 'x'"},
              {{"--log", missing}, 1, "kora-sim-engine: cannot open log file " + missing + ": No such file or directory"},
              {{"--control", missing}, 1,
               "kora-sim-engine: cannot open control socket " + missing + ": No such file or directory"},
              {{"--control", dir + "/plain"}, 1, "cannot use control socket " + dir + "/plain: exists and is not a socket"},
              {{"--port-file", missing}, 1, "kora-sim-engine: cannot write port file " + missing + ": No such file"},
              {{"--port", taken}, 1, "kora-sim-engine: cannot listen on 127.0.0.1:" + taken + ": Address already in use"},
          });
    close(s);
}

// A second engine on a live control socket is refused and leaves it alone;
// one left behind by a dead engine is taken over.
TEST_F(Tools, ControlSocketBelongsToOneEngine)
{
    SimEngine first;
    ASSERT_TRUE(first.start()) << first.error();
    // An engine that wrongly started up would not exit by itself; run() would kill it after 20 s
    // and give -2 instead of 1.
    Result r = run({"python3", kEngine, "--control", first.controlPath()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot use control socket " + first.controlPath() +
                                            ": another engine listens there"))
        << r.err;
    ASSERT_TRUE(first.command("status")) << first.error();

    // A socket file nobody listens on.
    const std::string stale = dir + "/ctl";
    // bind() creates the socket file and close() does not remove it, which leaves the same thing
    // behind as an engine that died.
    int u = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
    ASSERT_EQ(0, bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a));
    close(u);
    // This engine has its own socket, which must still exist after the engine on the stale path
    // has quit.
    SimEngine second;
    ASSERT_TRUE(second.start()) << second.error();
    r = run({"python3", kCtl, second.controlPath(), "status"});
    EXPECT_EQ(0, r.status);
    // The engine on the stale path, through kora-engine-ctl: it answers,
    // quits, and removes only its own socket.
    std::thread engine([&] { run({"python3", kEngine, "--control", stale, "--port-file", dir + "/port"}, "", 30); });
    // Waits for the port file to have content, for 500 rounds of 10 ms, about 5 s.
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
        up = !readFile(dir + "/port").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    Result q;
    // run() cannot be used here: the engine in the thread is still writing to the output files
    // that a second run() would truncate.
    q.status = ::system(("python3 " + kCtl + " " + stale + " quit >/dev/null 2>&1").c_str());
    // The engine must have ended before the checks below can tell whether it removed its socket.
    engine.join();
    EXPECT_EQ(0, q.status);
    EXPECT_NE(0, access(stale.c_str(), F_OK)) << "the engine left its socket behind";
    EXPECT_EQ(0, access(second.controlPath().c_str(), F_OK));
}

TEST_F(Tools, CtlReportsRepliesAndFailures)
{
    SimEngine engine;
    ASSERT_TRUE(engine.start({"HW_A 3 10 1"})) << engine.error();
    // A copy of the path, still needed after the engine has been stopped.
    const std::string ctl = engine.controlPath();
    const std::string missing = dir + "/no-engine";
    std::ofstream(dir + "/plain") << "x";
    // All rows talk to the same engine, to which no board connects. So "drop" is refused, and "get
    // HW_A" answers none although the table gives an initial value of 1: get shows what a board
    // sent. Status 1 means the engine answered err, 2 that the arguments or the connection failed.
    check({"python3", kCtl},
          {
              {{"-h"}, 0, "Usage: kora-engine-ctl"},
              {{"--help"}, 0, "Exit status: 0"},
              {{}, 2, "kora-engine-ctl: no control socket given"},
              {{"-t", "x", ctl, "dump"}, 2, "kora-engine-ctl: bad time limit 'x'"},
              {{"-t", "0", ctl, "dump"}, 2, "kora-engine-ctl: bad time limit '0'"},
              {{"-t"}, 2, "kora-engine-ctl: -t needs a number of seconds"},
              {{"--bogus", ctl}, 2, "kora-engine-ctl: unknown option '--bogus'"},
              {{missing, "dump"}, 2, "kora-engine-ctl: cannot connect to " + missing + ": No such file or directory"},
              {{dir + "/plain", "dump"}, 2, "kora-engine-ctl: cannot connect to " + dir + "/plain: Connection refused"},
              {{ctl, "status"}, 0, "link none\nlistening yes\n"},
              {{ctl, "table", "HW_B", "2", "0", "0"}, 0, ""},
              {{ctl, "drop"}, 1, "kora-engine-ctl: drop: err no board connection"},
              {{ctl, "get", "HW_A"}, 0, "none\n"},
              // A wait longer than the reply limit gets its own time.
              {{"-t", "0.5", ctl, "sleep", "1"}, 0, ""},
              {{"-t", "0.5", ctl, "wait", "link", "1"}, 1, "kora-engine-ctl: wait: err timed out after 1 s"},
          });

    // Commands from standard input run in order and stop at the first err.
    Result r = run({"python3", kCtl, ctl}, "# a script\ntable HW_C 1 0 0\n\nget HW_C\nnonsense\ndump\n");
    EXPECT_EQ(1, r.status) << r.err;
    // Only "get HW_C" prints anything: the comment and the blank line are skipped, the table
    // command is silent, and the dump after the failed command must not run.
    EXPECT_EQ("none\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("kora-engine-ctl: nonsense: err unknown command 'nonsense'")) << r.err;
    r = run({"python3", kCtl, ctl}, "status\ndump\n");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("port " + std::to_string(engine.port()) + "\nconn 0\n")) << r.out;

    // The engine gone: the client says so and does not hang.
    ASSERT_EQ(0, engine.stop());
    r = run({"python3", kCtl, ctl, "dump"});
    EXPECT_EQ(2, r.status);
    // The text stops at the colon, so the system's reason for the failure is left open.
    EXPECT_NE(std::string::npos, r.err.find("kora-engine-ctl: cannot connect to " + ctl + ": ")) << r.err;
}

TEST_F(Tools, DemoRefusesBadArguments)
{
    // Port 1 is valid, so those rows get past the port check to the argument after it. An empty
    // argument is a bad port, unlike no argument at all.
    check({kDemo},
          {
              {{"-h"}, 0, "usage: kora-engine-link-demo PORT [UPDATES [SECONDS]]"},
              {{"1", "--help"}, 0, "usage: kora-engine-link-demo"},
              {{}, 2, "no port given"},
              {{"--port", "1"}, 2, "kora-engine-link-demo: unknown option --port"},
              {{"x"}, 2, "bad port 'x' (1 to 65535)"},
              {{""}, 2, "bad port '' (1 to 65535)"},
              {{"70000"}, 2, "bad port '70000'"},
              {{"1", "1001"}, 2, "bad update count '1001' (0 to 1000)"},
              {{"1", "3", "0"}, 2, "bad time limit '0'"},
              {{"1", "3", "1", "4"}, 2, "too many arguments"},
          });
    // Nothing listens: the demo says where and why (on standard output,
    // with its other lines).
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound but never listening, the port refuses connections, while holding it keeps other
    // programs from taking it during the run.
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
    const std::string port = std::to_string(ntohs(a.sin_port));
    Result r = run({kDemo, port, "1", "2"});
    close(s);
    // A failed connection gives 1, unlike the 2 for bad arguments above.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("demo: no engine on 127.0.0.1:" + port + ": Connection refused\n")) << r.out;
}

} // namespace
