// The sound-card rig tools a person runs (korasim-card, kora-demo-wav),
// through the real programs: help, refused numbers and options with a
// message naming what was wrong, and files that cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/alsa/SimSoundCard.h"

// Runs two command-line programs as child processes and compares exit status and error text with
// tables of expected refusals, then checks what good runs print and write. A table row holds
// arguments with placeholders; check() expands them against the scratch folder, passes them to
// run() and matches the Outcome that comes back. Every test gets its own folder, made in SetUp and
// removed in TearDown, but the rows of one table share it.
extern char **environ;

namespace {

// Status stays -1 when no child was started, because a pipe or the spawn failed.
struct Outcome {
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
};

// Runs program with args and collects both output streams (bounded: 30 s).
Outcome run(const std::string &program, const std::vector<std::string> &args)
{
    Outcome r;
    int out[2], err[2];
    // Close-on-exec keeps these four descriptors out of the program. The copies that dup2 makes on
    // 1 and 2 do not carry the flag, so they stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The pointers borrow from program and args, which outlive the spawn call.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        // Both pipes are drained together, so the child cannot block on one full pipe while the
        // parent waits on the other. The 30 s limit applies to each wait and starts again after
        // output.
        while (open > 0 && poll(fds, 2, 30000) > 0) {
            for (auto &f : fds) {
                // POLLHUP counts too: a closed pipe with nothing left to read can report it
                // without POLLIN, and the read that returns 0 is what ends the stream.
                if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = read(f.fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll() ignores an entry with a negative descriptor, so a finished stream no
                    // longer wakes the loop.
                    f.fd = -1;
                    open--;
                } else {
                    (&f == &fds[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        int status = 0;
        // A stream still open here means that poll timed out or failed. Without the kill, waitpid
        // could wait forever; with it, the status becomes 1000 + 9 = 1009.
        if (open > 0)
            kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Exit statuses end at 255, so the offset of 1000 keeps a death by signal from matching an
        // expected exit status.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

// The programs come from the source tree, while plugins() points into the build tree.
std::string tool(const char *name) { return std::string(KORA_SOURCE_DIR) + "/sim/alsa/" + name; }
std::string plugins() { return std::string(KORA_BINARY_DIR) + "/sim/alsa"; }

struct Case {
    const char *what;
    std::vector<std::string> args; // "@DIR" stands for a scratch folder
    int status;
    const char *message; // on standard error ("" for none expected)
};

class RigTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kora_test::makeTempDir("rigtools");
        // A plain file gives the "@DIR/file/card" row a parent that cannot hold a folder.
        kora_test::writeFile(dir_ + "/file", "not a folder");
    }
    void TearDown() override { kora_test::removeTree(dir_); }
    std::vector<std::string> expand(const std::vector<std::string> &args) const
    {
        std::vector<std::string> r;
        for (auto a : args) {
            // Each pass searches from the start again, so the loop ends only because the
            // replacement does not itself contain "@DIR". The same holds for "@PLUGINS" below.
            for (size_t p; (p = a.find("@DIR")) != std::string::npos;)
                a.replace(p, 4, dir_);
            for (size_t p; (p = a.find("@PLUGINS")) != std::string::npos;)
                a.replace(p, 8, plugins());
            r.push_back(a);
        }
        return r;
    }
    // Uses EXPECT throughout, so one failing row does not hide the rows after it. The message is
    // matched as a substring, so a row needs to give only the telling part.
    void check(const char *program, const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            Outcome o = run(tool(program), expand(c.args));
            EXPECT_EQ(o.status, c.status) << program << ": " << c.what << "\n" << o.err;
            EXPECT_NE(o.err.find(c.message), std::string::npos)
                << program << ": " << c.what << ": expected \"" << c.message << "\" in:\n" << o.err;
            // Python prints this word for an uncaught exception and then exits with 1, a status
            // that some rows expect, so the status alone would not show a crash.
            EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << program << ": " << c.what;
        }
    }
    std::string dir_;
};

// Rows expecting 2 have arguments that are wrong in themselves; rows expecting 1 have well-formed
// arguments that fail against the file system. The volume_init=128 row sets no limits, so it also
// pins the default range of 0 to 127.
TEST_F(RigTools, CardToolRefusesWhatItCannotUse)
{
    check("korasim-card", {
        {"no arguments", {}, 2, "expected DIR and PLUGIN_DIR"},
        {"unknown option", {"-q", "@DIR", "@PLUGINS"}, 2, "unknown option '-q'"},
        {"unknown key", {"@DIR", "@PLUGINS", "speed=3"}, 2, "unknown key 'speed'"},
        {"not key=value", {"@DIR", "@PLUGINS", "fast"}, 2, "expected key=value, got 'fast'"},
        {"period not a number", {"@DIR", "@PLUGINS", "period_min=64k"}, 2, "period_min '64k' is not a whole number"},
        {"period zero", {"@DIR", "@PLUGINS", "period_max=0"}, 2, "period_max 0 is below 1"},
        {"number too long", {"@DIR", "@PLUGINS", "volume_max=99999999999"}, 2, "volume_max '99999999999'"},
        {"periods crossed", {"@DIR", "@PLUGINS", "period_min=512", "period_max=256"}, 2,
         "period_min 512 is above period_max 256"},
        {"volume start outside", {"@DIR", "@PLUGINS", "volume_init=128"}, 2, "volume_init 128 is outside 0 to 127"},
        {"switch not 0 or 1", {"@DIR", "@PLUGINS", "switch_init=2"}, 2, "switch_init '2' is not 0 or 1"},
        {"sink unknown", {"@DIR", "@PLUGINS", "sink=speaker"}, 2, "sink 'speaker'"},
        {"mixer flag", {"@DIR", "@PLUGINS", "lodac=yes"}, 2, "lodac 'yes' is not true or false"},
        {"fault kind", {"@DIR", "@PLUGINS", "faults=2=EBUSY"}, 2, "faults '2=EBUSY'"},
        {"fault index 0", {"@DIR", "@PLUGINS", "faults=0=EIO"}, 2, "faults '0=EIO'"},
        {"quote in a path", {"@DIR", "@PLUGINS", "capture=@DIR/a\"b"}, 2, "capture '"},
        {"no plugins there", {"@DIR", "@DIR"}, 1, "no libasound_module_pcm_korasim.so there"},
        {"folder cannot be made", {"@DIR/file/card", "@PLUGINS"}, 1, "cannot create '"},
    });
}

// "inf" is expected to fail the range check, not the number check, and "-1" to be read as seconds
// although it starts with a dash like "-q".
TEST_F(RigTools, DemoSoundToolRefusesWhatItCannotUse)
{
    check("kora-demo-wav", {
        {"no arguments", {}, 2, "OUT.wav"},
        {"unknown option", {"--loud", "@DIR/a.wav"}, 2, "unrecognized arguments: --loud"},
        {"unknown option alone", {"--loud"}, 2, "unrecognized arguments: --loud"},
        {"unknown short option", {"-q", "@DIR/a.wav", "1"}, 2, "unrecognized arguments: -q"},
        {"seconds not a number", {"@DIR/a.wav", "two"}, 2, "'two' is not a number"},
        {"seconds not finite", {"@DIR/a.wav", "inf"}, 2, "inf is not above 0"},
        {"seconds negative", {"@DIR/a.wav", "-1"}, 2, "-1 is not above 0"},
        {"seconds too many", {"@DIR/a.wav", "601"}, 2, "601 is not above 0 and at most 600"},
        {"folder missing", {"@DIR/none/a.wav"}, 1, "cannot write '"},
        {"target is a folder", {"@DIR"}, 1, "Is a directory"},
    });
}

TEST_F(RigTools, HelpAndGoodArgumentsWork)
{
    for (const char *program : {"korasim-card", "kora-demo-wav"}) {
        for (const char *flag : {"-h", "--help"}) {
            Outcome o = run(tool(program), {flag});
            EXPECT_EQ(o.status, 0) << program << " " << flag;
            EXPECT_NE(o.out.find(program), std::string::npos) << program << " " << flag << ":\n" << o.out;
        }
    }
    // Sizes and knobs reach the files.
    Outcome wav = run(tool("kora-demo-wav"), {dir_ + "/a.wav", "0.5"});
    ASSERT_EQ(wav.status, 0) << wav.err;
    // A 44-byte header, then half a second as 11025 two-byte units (22050 a second): 22094 bytes.
    EXPECT_EQ(kora_test::readFile(dir_ + "/a.wav").size(), 44u + 2u * 11025u);
    // The values are awkward on purpose: faults contains "=", a comma and a space, the path has
    // "&" and "|", and volume_init=-5 is in range only because volume_min is lowered to -10.
    Outcome card = run(tool("korasim-card"),
                       {dir_ + "/card", plugins(), "faults=1=EPIPE, 3+=XRUN", "volume_min=-10",
                        "volume_init=-5", "capture=" + dir_ + "/a&b|c.raw"});
    ASSERT_EQ(card.status, 0) << card.err;
    // Standard output must be exactly the path of the written configuration, with nothing around
    // it.
    EXPECT_EQ(card.out, dir_ + "/card/asound.conf\n");
    std::string conf = kora_test::readFile(dir_ + "/card/asound.conf");
    EXPECT_NE(conf.find("faults \"1=EPIPE, 3+=XRUN\""), std::string::npos) << conf;
    EXPECT_NE(conf.find("file \"" + dir_ + "/a&b|c.raw\""), std::string::npos) << conf;
    EXPECT_NE(conf.find("volume_init -5"), std::string::npos) << conf;
}

} // namespace
