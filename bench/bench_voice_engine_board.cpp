// The whole board on the simulated rig: the board main (programs/kora-board)
// as its own process, connected to the simulated engine, playing on the
// simulated sound card, with a torso and a head board in the register file.
//
//   engine value to first sample  the engine's control channel sends a speech
//                                 id; until the first write of that sound at
//                                 the card (p50, p99, max over REQUESTS)
//   long sound                    CPU time of the board main while it plays
//                                 120 s of 16-bit stereo 44100 Hz, against
//                                 aplay playing the same file on the same card
//   at rest                       CPU of the board main per second, connected
//                                 and silent, over 10 s
//
// CPU times are the sum of every thread's run time (/proc/PID/task/*/
// schedstat) for the board main, and the child's rusage for aplay.
//
// Usage: bench_voice_engine_board [REQUESTS]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchResult.h"
#include "../tests/sim/alsa/SimSoundCard.h"
#include "../tests/sim/engine/SimEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeWav(const std::string &path, int channels, int rate, size_t bytes, unsigned seed)
{
    kora_test::Wav w;
    w.channels = static_cast<int16_t>(channels);
    w.rate = rate;
    w.samples = kora_test::pattern(bytes, seed);
    w.write(path);
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    return pid;
}

// Run time of each thread of pid so far, in seconds, by thread id.
std::vector<std::pair<std::string, double>> threadTimes(pid_t pid)
{
    std::vector<std::pair<std::string, double>> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        std::ifstream name(dir + "/" + e->d_name + "/comm");
        unsigned long long ns = 0;
        std::string comm;
        std::getline(name, comm);
        if (in >> ns)
            out.push_back({std::string(e->d_name) + " " + comm, static_cast<double>(ns) / 1e9});
    }
    closedir(d);
    return out;
}

// Run time of every thread of pid so far, in seconds.
double runTime(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    double total = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    closedir(d);
    return total;
}

// Lines of the card's event log with the time they were first seen.
class LogTail {
public:
    explicit LogTail(const std::string &path) : path_(path), thread_([this] { run(); }) {}
    ~LogTail()
    {
        stop_ = true;
        thread_.join();
    }
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_.size();
    }
    std::vector<Line> since(size_t from)
    {
        std::lock_guard<std::mutex> g(m_);
        if (from >= lines_.size())
            return {};
        return std::vector<Line>(lines_.begin() + static_cast<long>(from), lines_.end());
    }

private:
    void run()
    {
        FILE *f = nullptr;
        std::string partial;
        char buf[65536];
        while (!stop_) {
            if (!f)
                f = std::fopen(path_.c_str(), "r");
            size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
            if (n == 0) {
                if (f)
                    std::clearerr(f);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            auto now = Clock::now();
            partial.append(buf, n);
            std::lock_guard<std::mutex> g(m_);
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                lines_.push_back({now, partial.substr(0, nl)});
                partial.erase(0, nl + 1);
            }
        }
        if (f)
            std::fclose(f);
    }

    std::string path_;
    std::mutex m_;
    std::vector<Line> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <typename F> bool waitUntil(F cond, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Also the p50 and p99 as RESULT lines against limitMs; the goal bounds
// p99 / limitMs.
void printFigures(const char *what, std::vector<double> v, const char *limit, double limitMs)
{
    if (v.empty()) {
        std::printf("%-32s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    std::printf("%-32s n=%zu p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%s)\n", what, v.size(), at(0.5),
                at(0.99), v.back(), limit);
    char figure[160];
    std::snprintf(figure, sizeof figure, "board: %s p50 (vs %s)", what, limit);
    benchResult(figure, at(0.5), limitMs, "ms", "-");
    std::snprintf(figure, sizeof figure, "board: %s p99 (vs %s)", what, limit);
    benchResult(figure, at(0.99), limitMs, "ms", "<=1");
}

bool isWrite(const std::string &l) { return l.compare(0, 6, "write ") == 0; }

long framesWritten(LogTail &log, size_t from)
{
    long n = 0;
    for (auto &l : log.since(from)) {
        unsigned long k = 0, f = 0;
        char rest[8] = {0};
        if (std::sscanf(l.text.c_str(), "write %lu frames %lu %7s", &k, &f, rest) == 2)
            n += static_cast<long>(f);
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string top = KORA_SOURCE_DIR, build = KORA_BINARY_DIR;
    char tmpl[] = "/tmp/kora-bench-board-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("KORA_ROOT", root.c_str(), 1);
    setenv("KORA_FPGA_SIM", (root + "/FPGA/fpga-sim.regs").c_str(), 1);
    std::string sh = "mkdir -p '" + root + "/FPGA' '" + root + "/Sounds/Speech' && cp '" + top +
                     "/sim/fpga/KoraIoHead.xml' '" + top + "/sim/fpga/KoraIoTorso.xml' '" + root +
                     "/FPGA/' && '" + build + "/sim/fpga/kora-fpga' init >/dev/null && '" + build +
                     "/sim/fpga/kora-fpga' board 0 torso >/dev/null && '" + build +
                     "/sim/fpga/kora-fpga' board 1 head >/dev/null";
    if (std::system(sh.c_str()) != 0)
        return 1;
    writeWav(root + "/Sounds/Speech/3.wav", 2, 22050, 8192, 3);
    writeWav(root + "/Sounds/Speech/5.wav", 2, 22050, 3 * 8192, 5);
    writeWav(root + "/Sounds/Speech/6.wav", 2, 22050, 3 * 8192, 6);
    const std::string longWav = root + "/Sounds/Speech/30.wav";
    const size_t longBytes = 120u * 44100 * 4;
    writeWav(longWav, 2, 44100, longBytes, 30);

    kora_test::SimSoundCard card;
    card.use();
    kora_test::SimEngine engine;
    // Every watched variable in the table: names it lacks are answered with
    // 0, and volumes of 0 would mute the card.
    if (!engine.start({"HW_PATSPEED 1 0 1", "HW_SNDID_SPEECH 1 0 -1", "HW_SNDVOL_SPEECH 1 0 30",
                       "HW_SNDVOL_THROAT 1 0 30", "HW_UA_SCRIPT_SOUND 1 0 -1",
                       "HW_SNDID_BREATH_HEAD 1 0 -1"})) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }
    const pid_t board = spawn({build + "/programs/kora-board", "-i", "127.0.0.1", "-simid", "1",
                               "-port", std::to_string(engine.port())},
                              root + "/board.log");
    if (!engine.command("wait sub HW_SNDID_SPEECH 20")) {
        std::fprintf(stderr, "the board did not subscribe: %s\n", engine.error().c_str());
        kill(board, SIGKILL);
        return 1;
    }
    LogTail log(card.pcmLog);
    // Past the first step (power on after 1 s) and the startup sound.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // At rest: connected, silent.
    double r0 = runTime(board);
    auto before = threadTimes(board);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double restSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double rest = (runTime(board) - r0) / restSeconds;
    auto after = threadTimes(board);

    // Engine value to first sample.
    std::vector<double> latency;
    for (int i = 0; i < requests; i++) {
        size_t from = log.size();
        auto s0 = Clock::now();
        // Alternating ids: an unchanged value is no update for the board.
        engine.command(i % 2 ? "set HW_SNDID_SPEECH 6" : "set HW_SNDID_SPEECH 5");
        Clock::time_point first{};
        bool ok = waitUntil(
            [&] {
                bool setup = false;
                for (auto &l : log.since(from)) {
                    if (l.text.compare(0, 9, "hw_params") == 0)
                        setup = true;
                    else if (setup && isWrite(l.text)) {
                        first = l.at;
                        return true;
                    }
                }
                return false;
            },
            3000);
        if (ok)
            latency.push_back(ms(first - s0));
        waitUntil([&] { return framesWritten(log, from) >= 3 * 2048; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 13));
    }

    // A long sound: the board's CPU from the request to the last write.
    size_t from = log.size();
    double b0 = runTime(board);
    engine.command("set HW_SNDID_SPEECH 30");
    waitUntil([&] { return framesWritten(log, from) >= static_cast<long>(longBytes / 4); }, 60000);
    double boardCpu = runTime(board) - b0;

    kill(board, SIGTERM);
    int st = 0;
    waitpid(board, &st, 0);
    engine.command("quit");

    // aplay on the same card, same file.
    double aplayCpu = 1e30;
    for (int i = 0; i < 3; i++) {
        pid_t a = spawn({"aplay", "-q", "-D", "hw:0,0", longWav}, root + "/aplay.log");
        rusage ru;
        int ast = 0;
        wait4(a, &ast, 0, &ru);
        if (!WIFEXITED(ast) || WEXITSTATUS(ast) != 0) {
            std::fprintf(stderr, "aplay failed\n");
            break;
        }
        aplayCpu = std::min(aplayCpu, static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    }

    std::printf("whole board on the simulated rig (board main, engine, card, register file)\n");
    printFigures("engine value to first sample", latency, "limit 12 ms tick + 12 ms group", 24.0);
    std::printf("%-32s board main %.3f s, aplay %.3f s, ratio %.2f (goal <= 1.0)\n",
                "long sound 120 s 44100 Hz CPU", boardCpu, aplayCpu, boardCpu / aplayCpu);
    benchResult("board: main's CPU, 120 s sound on the card (vs aplay)", boardCpu, aplayCpu, "s", "<=1.0");
    // The goal is a share of a core: the baseline is that share.
    benchResult("board: main's CPU at rest (vs 1 % of a core)", 100.0 * rest, 1.0, "% of a core", "<=1");
    std::printf("%-32s %.3f %% of a core (goal < 1 %%); by thread (id name):", "board main at rest CPU",
                100.0 * rest);
    for (auto &a : after)
        for (auto &b : before)
            if (a.first == b.first && a.second - b.second > 0.0005 * restSeconds)
                std::printf(" %s %.2f %%", a.first.c_str(), 100.0 * (a.second - b.second) / restSeconds);
    std::printf("\n");
    std::printf("board main exit status after SIGTERM: %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
