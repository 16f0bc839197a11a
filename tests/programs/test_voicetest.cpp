// The voicetest program itself on the simulated sound card: command line,
// output lines, exit statuses and what reaches the card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/alsa/SimSoundCard.h"

// Tests that run the real voicetest binary as a child process and judge it from outside. Each test
// sets up a simulated card and, where it needs them, files in a temporary folder, then calls
// voicetest(), which forks, collects both output streams and reaps the child. Only after that does
// the test compare exit status, printed lines and timing, or read back the samples the card
// captured.
extern char **environ;

using kora_test::SimSoundCard;

namespace {

// What one run left behind. A status still at -1 means no process was started, because the pipes
// could not be made.
struct Outcome {
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
    double seconds = 0;
};

// Runs voicetest with args; ALSA_CONFIG_PATH points at conf (if given). A
// run still going after limitSec (when above 0) is killed: status 1009.
Outcome voicetest(const std::vector<std::string> &args, const std::string &conf = "",
              const std::string &cwd = "", double limitSec = 0)
{
    // The environment and argument arrays are finished before the fork, since tests start runs
    // from several threads and the child may then make only async-signal-safe calls.
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) != 0)
            env.push_back(*e);
    // An inherited ALSA_CONFIG_PATH was dropped above, so with an empty conf the child sees no
    // such variable at all.
    if (!conf.empty())
        env.push_back("ALSA_CONFIG_PATH=" + conf);
    // These hold pointers into the strings of env, prog and args, so none of those may change
    // before execve.
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string prog = std::string(KORA_BINARY_DIR) + "/programs/voicetest";
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // Close-on-exec keeps a run started at the same time in another thread from inheriting these
    // ends. An inherited write end would hold back end of file until that other program exits. The
    // copies dup2 makes on 1 and 2 do not carry the flag.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // 127 stands for both a failed chdir and a failed execve. _exit skips the exit handlers
        // and stdio buffers copied from the test process.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    Outcome r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    // Gives the next poll timeout and enforces the limit on the way. Without a limit, or once the
    // child is killed, it is a flat minute. Otherwise it is the time left, rounded up: 0.0005 s
    // gives 0 + 1 = 1 ms, so poll never gets 0 and spins just before the deadline.
    auto pollMs = [&] {
        if (limitSec <= 0 || killed)
            return 60000;
        double left = limitSec - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) {
            kill(pid, SIGKILL); // the pipes close as it dies
            killed = true;
            return 60000;
        }
        return static_cast<int>(left * 1000) + 1;
    };
    // Both pipes are drained together, because a child blocked on a full stderr pipe would never
    // finish its stdout.
    while (open > 0) {
        int ready = poll(fds, 2, pollMs());
        // A timeout ends the loop only when no deadline is pending. With one pending, the loop
        // goes round again and pollMs does the killing.
        if (ready < 0 || (ready == 0 && (limitSec <= 0 || killed)))
            break;
        if (ready == 0)
            continue; // the limit is checked again
        for (auto &f : fds) {
            // A finished pipe has fd -1, which poll ignores. POLLHUP can come without POLLIN, and
            // the read is still needed then to meet the end of file.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof(buf));
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                open--;
            } else {
                (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed at the limit dies of SIGKILL, signal 9, hence 1009.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

// Lines not written through the log (the program's own printf lines).
std::vector<std::string> plainLines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.find("|INFO|") == std::string::npos)
            lines.push_back(l);
    return lines;
}

// Wall-clock time of the first log line holding text, in seconds.
double logTime(const std::string &out, const std::string &text)
{
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.find(text) != std::string::npos && l.find("|INFO|") != std::string::npos) {
            long sec = 0, usec = 0;
            // The fraction is read as a whole number of microseconds, so its leading zeros do no
            // harm: "12.000345|" gives 12 and 345, which is 12.000345.
            std::sscanf(l.c_str(), "%ld.%ld|", &sec, &usec);
            return static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
        }
    }
    // Not found. Callers assert a value above 0 before subtracting two times.
    return -1;
}

// A temporary folder for one test's sound files, removed with everything in it when the test ends.
class Sounds {
public:
    Sounds() : dir(kora_test::makeTempDir("vt")) {}
    ~Sounds() { kora_test::removeTree(dir); }
    // Returns the full path, ready to be passed as a program argument.
    std::string put(const std::string &name, const kora_test::Wav &w)
    {
        w.write(dir + "/" + name);
        return dir + "/" + name;
    }
    std::string dir;
};

} // namespace

TEST(Voicetest, VersionSwitchAnywhere)
{
    SimSoundCard card;
    Sounds s;
    kora_test::Wav w;
    w.samples = kora_test::pattern(400);
    std::string good = s.put("good.wav", w);
    // The switch stands alone, last, first and in the place of a file. The second line also names
    // a playable file, so an empty capture shows that the switch wins over playing.
    const std::vector<std::vector<std::string>> lines = {
        {"-v"}, {"1", good, "-v"}, {"-v", "1", good}, {"0", "-v"}};
    for (auto &args : lines) {
        Outcome r = voicetest(args, card.conf);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1.7.4\n");
    }
    EXPECT_EQ(card.captured(), "") << "nothing is played before the version";
}

TEST(Voicetest, TooFewArgumentsDoNothing)
{
    SimSoundCard card;
    // "-vx" must not be taken for "-v", so it counts as a single ordinary argument.
    for (auto &args : std::vector<std::vector<std::string>>{{}, {"1"}, {"-vx"}}) {
        Outcome r = voicetest(args, card.conf);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Voicetest, MissingFileThenGoodFile)
{
    SimSoundCard card;
    Sounds s;
    kora_test::Wav w;
    w.samples = kora_test::pattern(30000);
    std::string good = s.put("good.wav", w);
    std::string missing = s.dir + "/missing.wav";
    std::string other = s.put("text.wav", kora_test::Wav{});
    // Replaces the sound just written with plain text; the put above served to get the path.
    kora_test::writeFile(other, "this is not a sound file at all, just some text\n");

    // In a file position "-vx" is treated as a file name and refused like the others.
    Outcome r = voicetest({"1", missing, other, "-vx", good}, card.conf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plainLines(r.out), (std::vector<std::string>{
                                     "Play sound [" + missing + "]",
                                     "Sound file [" + missing + "] format is not supported",
                                     "Play sound [" + other + "]",
                                     "Sound file [" + other + "] format is not supported",
                                     "Play sound [-vx]",
                                     "Sound file [-vx] format is not supported",
                                     "Play sound [" + good + "]",
                                     "VOICE: _PlaySound priority = 0",
                                 }));
    EXPECT_EQ(card.captured(), w.samples);
    // No pause after a refused file, two seconds after the played one.
    double tMissing = logTime(r.out, "VOICEFILES: LoadSound " + missing);
    double tGood = logTime(r.out, "VOICEFILES: LoadSound " + good);
    ASSERT_GT(tMissing, 0);
    ASSERT_GT(tGood, 0);
    // Three refusals lie between these two log lines, so a two-second pause after even one of them
    // would break the bound.
    EXPECT_LT(tGood - tMissing, 1.0);
    // A little under two seconds, to leave room for timer differences.
    EXPECT_GE(r.seconds, 1.9);
}

TEST(Voicetest, FlagDecidesMonoExpansion)
{
    // One card per run, so that captures from parallel runs cannot mix.
    SimSoundCard c1, c0, cText, c257;
    Sounds s;
    kora_test::Wav w;
    w.channels = 1;
    w.samples = kora_test::pattern(10000);
    std::string mono = s.put("mono.wav", w);
    // The four runs sleep after their file; run them side by side.
    auto a = std::async(std::launch::async, [&] { return voicetest({"1", mono}, c1.conf); });
    auto b = std::async(std::launch::async, [&] { return voicetest({"0", mono}, c0.conf); });
    auto c = std::async(std::launch::async, [&] { return voicetest({"abc", mono}, cText.conf); });
    auto d = std::async(std::launch::async, [&] { return voicetest({"257", mono}, c257.conf); });
    // get() waits for each program to end, so the captures below are complete.
    for (auto *f : {&a, &b, &c, &d})
        EXPECT_EQ(f->get().status, 0);
    EXPECT_EQ(c1.captured(), kora_test::duplicated(w.samples, 2));
    EXPECT_NE(c1.lines("hw_params").at(0).find("channels=2"), std::string::npos);
    // 257 is 0x101; its low 8 bits are 1, so it must act like flag 1. "abc" below must act like 0.
    EXPECT_EQ(c257.captured(), kora_test::duplicated(w.samples, 2)) << "FLAG keeps 8 bits";
    for (SimSoundCard *k : {&c0, &cText}) {
        EXPECT_EQ(k->captured(), w.samples);
        EXPECT_NE(k->lines("hw_params").at(0).find("channels=1"), std::string::npos);
    }
}

TEST(Voicetest, HalfExpandedFileIsRefusedAndFreed)
{
    SimSoundCard card;
    Sounds s;
    kora_test::Wav w;
    w.channels = 1;
    w.samples = kora_test::pattern(2049);
    std::string odd = s.put("odd.wav", w);
    Outcome r = voicetest({"1", odd}, card.conf);
    // A leak of the refused samples would fail the run under the sanitizer.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plainLines(r.out), (std::vector<std::string>{
                                     "Play sound [" + odd + "]",
                                     "Sound file [" + odd + "] format is not supported"}));
    // Even as the last file, a refused one brings no two-second pause.
    EXPECT_LT(r.seconds, 1.9);
}

// FIFOs among the files: one nobody writes to and one whose writer stays
// silent are refused at once, without waiting, and the next file plays.
TEST(Voicetest, FifoIsRefusedWithoutWaiting)
{
    SimSoundCard card;
    Sounds s;
    kora_test::Wav w;
    w.samples = kora_test::pattern(400);
    std::string good = s.put("good.wav", w);
    std::string lonely = s.dir + "/lonely.wav", silent = s.dir + "/silent.wav";
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
    // Read-write never waits for a reader: this process is the silent writer.
    int writer = ::open(silent.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The limit turns a hang into status 1009 instead of blocking the test.
    Outcome r = voicetest({"1", lonely, silent, good}, card.conf, "", 20.0);
    // Held open until the run is over, so the silent FIFO has a writer throughout and a blocking
    // read would wait, not meet end of file.
    close(writer);
    EXPECT_EQ(r.status, 0) << "1009: killed while waiting on a FIFO";
    EXPECT_EQ(plainLines(r.out), (std::vector<std::string>{
                                     "Play sound [" + lonely + "]",
                                     "Sound file [" + lonely + "] format is not supported",
                                     "Play sound [" + silent + "]",
                                     "Sound file [" + silent + "] format is not supported",
                                     "Play sound [" + good + "]",
                                     "VOICE: _PlaySound priority = 0",
                                 }));
    EXPECT_EQ(card.captured(), w.samples);
}

TEST(Voicetest, CardThatCannotBeOpenedEndsWithTheAlsaError)
{
    // The card's device behind hw:0,0 is not there.
    SimSoundCard card(kora_test::Knobs{{"sink", "kora_no_such_device"}});
    Sounds s;
    kora_test::Wav w;
    w.samples = kora_test::pattern(400);
    std::string good = s.put("good.wav", w);
    Outcome r = voicetest({"1", good, good}, card.conf);
    int err = 0;
    size_t at = r.out.find("VOICE: Open Sound Failed error ");
    // Must stop the test here, as the position is used as an offset into the text.
    ASSERT_NE(at, std::string::npos) << r.out;
    std::sscanf(r.out.c_str() + at, "VOICE: Open Sound Failed error %d", &err);
    EXPECT_LT(err, 0);
    // An exit status keeps only the low 8 bits, so an error of -2 would arrive as 254.
    EXPECT_EQ(r.status, err & 0xff);
    // The first and last match coincide only if the line is not repeated, though the same file was
    // given twice.
    EXPECT_EQ(r.out.find("Play sound [" + good + "]"), r.out.rfind("Play sound [" + good + "]"))
        << "the process ended at the first file";
}
