// Voice engine figures on the simulated sound card, the engine in this
// process and its periodic step on a thread of its own every 12 ms:
//
//   value to first sample  a speech id set through the variable store until
//                          the first write of that sound reaches the card
//                          (p50, p99, max over 200 requests)
//   preemption             a UA request during a long speech played at the
//                          card's real pace, until the speech stops being
//                          written and until the UA sound's first write,
//                          against one playback period
//   long sound             CPU time of loading a 120 s sound, and of loading
//                          and playing it, on the playing thread
//
// The card's capture is a FIFO read by this program, either as fast as it
// comes or at the pace of a real card (one period of bytes per period); the
// card's event log is followed with a time stamp per line.
//
// Usage: bench_voice_engine [REQUESTS] [CUTS]
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "BenchResult.h"
#include "EFBVar.h"
#include "Firmware/HardwareEngine/CBS/Voice/Voice.h"
#include "../tests/Firmware/HardwareEngine/CBS/Voice/voice_rig.h"

// No comm thread here: subscriptions go nowhere.
extern "C" int COMMTHREAD_subscribeParameter(int) { return 0; }

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads the capture FIFO; paced: one period of bytes per period of time.
class Reader {
public:
    Reader(const std::string &path, size_t periodBytes, Clock::duration period)
        : periodBytes_(periodBytes), period_(period)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            std::exit(1);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd_ < 0)
            std::exit(1);
        fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(periodBytes));
        thread_ = std::thread([this] { run(); });
    }
    ~Reader()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    void paced(bool on) { paced_ = on; }

private:
    void run()
    {
        std::vector<char> buf(1 << 16);
        auto next = Clock::now();
        while (!stop_) {
            size_t want = paced_ ? periodBytes_ : buf.size();
            size_t got = 0;
            while (!stop_ && got < want) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 2) <= 0 || !(p.revents & POLLIN)) {
                    if (p.revents & POLLHUP)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (!paced_)
                        break;
                    continue;
                }
                ssize_t n = read(fd_, buf.data(), want - got);
                if (n > 0)
                    got += static_cast<size_t>(n);
            }
            if (paced_) {
                next += period_;
                std::this_thread::sleep_until(next);
            } else {
                next = Clock::now();
            }
        }
    }

    size_t periodBytes_;
    Clock::duration period_;
    int fd_ = -1;
    std::atomic<bool> paced_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Follows the card's event log, stamping each line when it is seen.
class LogTail {
public:
    explicit LogTail(const std::string &path) : path_(path)
    {
        thread_ = std::thread([this] { run(); });
    }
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
        char buf[4096];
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

bool isSetupOf(const std::string &line, int rate)
{
    unsigned r = 0;
    if (std::sscanf(line.c_str(), "hw_params format=%*s channels=%*u rate=%u", &r) != 1)
        return false;
    return static_cast<int>(r - r % 10) == rate;
}

bool isWrite(const std::string &line) { return line.compare(0, 6, "write ") == 0; }

void set(const char *name, float value) { EFBVAR_SetRxValue(EFBVAR_FindRxByName(name), value); }

// Also the p50 and p99 as RESULT lines against limit; goal is the bound on
// p99 / limit ("-" for none).
void printFigures(const char *what, std::vector<double> v, double limit, const char *goal)
{
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    std::printf("%-34s n=%zu p50 %.2f ms  p99 %.2f ms  max %.2f ms  (against %.1f ms)\n", what,
                v.size(), at(0.50), at(0.99), v.back(), limit);
    char figure[160];
    std::snprintf(figure, sizeof figure, "voice engine: %s p50 (vs %.1f ms)", what, limit);
    benchResult(figure, at(0.50), limit, "ms", "-");
    std::snprintf(figure, sizeof figure, "voice engine: %s p99 (vs %.1f ms)", what, limit);
    benchResult(figure, at(0.99), limit, "ms", goal);
}

// Polls until cond or the deadline; false on timeout.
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

} // namespace

int main(int argc, char **argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
    const int cuts = argc > 2 ? std::atoi(argv[2]) : 40;

    char tmpl[] = "/tmp/kora-bench-voice-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("KORA_ROOT", root.c_str(), 1);
    const int rate = 22050;
    const size_t periodBytes = 2048 * 4;
    const auto period = std::chrono::nanoseconds(2048LL * 1000000000LL / rate);
    const int uaRate = 16000;
    auto wav = [&](int type, int id, size_t bytes, int fileRate) {
        std::string dir = root + voicerig::folderOf(type);
        std::system(("mkdir -p '" + dir + "'").c_str());
        kora_test::Wav w;
        w.rate = fileRate;
        w.samples = kora_test::pattern(bytes, static_cast<unsigned>(type * 100 + id));
        w.write(dir + std::to_string(id) + ".wav");
    };
    wav(1, 3, periodBytes, rate);
    wav(1, 5, 3 * periodBytes, rate);
    wav(1, 20, 30 * rate * 4, rate); // 30 s
    wav(2, 1, 3 * periodBytes, uaRate);
    wav(1, 30, 120u * 44100 * 4, 44100); // 120 s at 44100 Hz

    kora_test::SimSoundCard card(kora_test::Knobs{{"capture", root + "/capture.fifo"}});
    voicerig::captureIntoFifo(card);
    card.use();
    Reader reader(root + "/capture.fifo", periodBytes, period);
    LogTail log(card.pcmLog);

    EFBVAR_Init();
    VOICE_Init();
    GLOBAL_initPower = 1;
    std::atomic<bool> stop{false};
    std::thread voice([&] {
        while (!stop) {
            VOICE_Run();
            std::this_thread::sleep_for(std::chrono::microseconds(12000));
        }
    });

    // Value to first sample.
    std::vector<double> latency;
    for (int i = 0; i < requests; i++) {
        size_t from = log.size();
        auto t0 = Clock::now();
        set("HW_SNDID_SPEECH", 5);
        Clock::time_point first{};
        bool ok = waitUntil(
            [&] {
                bool setup = false;
                for (auto &l : log.since(from)) {
                    if (isSetupOf(l.text, rate))
                        setup = true;
                    else if (setup && isWrite(l.text)) {
                        first = l.at;
                        return true;
                    }
                }
                return false;
            },
            2000);
        if (ok)
            latency.push_back(ms(first - t0));
        // Let the sound end before the next request.
        waitUntil([&] { return GLOBAL_VOICE_data.requestedId < 0; }, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 11));
    }

    // Preemption at the card's pace.
    std::mt19937 rng(7);
    std::vector<double> cut, uaStart;
    set("HW_UA_SCRIPT_SOUND", 1);
    for (int i = 0; i < cuts; i++) {
        reader.paced(true);
        set("HW_UA_SPEECH", 0);
        size_t from = log.size();
        set("HW_SNDID_SPEECH", 20);
        // The speech is being written at the card's pace.
        waitUntil(
            [&] {
                int writes = 0;
                for (auto &l : log.since(from))
                    writes += isWrite(l.text);
                return writes >= 12;
            },
            5000);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
        size_t at = log.size();
        auto t0 = Clock::now();
        set("HW_UA_SPEECH", 1);
        // What the card holds of the cut speech is dropped; the simulated
        // card's capture buffer is written out only at the next set-up, so
        // from here it is taken at once, as a dropped buffer would be.
        reader.paced(false);
        Clock::time_point stopped{}, started{};
        bool ok = waitUntil(
            [&] {
                bool ua = false;
                stopped = {};
                for (auto &l : log.since(at)) {
                    if (stopped == Clock::time_point{} && !isWrite(l.text))
                        stopped = l.at;
                    if (isSetupOf(l.text, uaRate))
                        ua = true;
                    else if (ua && isWrite(l.text)) {
                        started = l.at;
                        return true;
                    }
                }
                return false;
            },
            5000);
        if (getenv("KORA_BENCH_TRACE") && i == 0)
            for (auto &l : log.since(at))
                std::fprintf(stderr, "TRACE %8.2f %s\n", ms(l.at - t0), l.text.c_str());
        if (ok) {
            cut.push_back(ms(stopped - t0));
            uaStart.push_back(ms(started - t0));
        }
        waitUntil([&] { return GLOBAL_VOICE_data.requestedId < 0; }, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    stop = true;
    voice.join();
    reader.paced(false);

    // A long sound on this thread: loading it, and loading and playing it.
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double c0 = cpu();
    VOICEFILES_ReleaseSound(VOICEFILES_GetSound(SOUND_TYPE_SPEECH, 30));
    const double loadCpu = cpu() - c0;
    c0 = cpu();
    VOICE_PlaySound(SOUND_TYPE_SPEECH, 30, -1.0f);
    const double playCpu = cpu() - c0;
    VOICE_Shutdown();
    VOICE_CloseSoundDevice();

    std::printf("voice engine on the simulated card (period 2048 frames at %d Hz = %.1f ms)\n",
                rate, ms(period));
    // In this process a value needs no group to reach the engine: one tick
    // is the whole budget, and the sound's set-up comes on top of it.
    printFigures("value to first sample", latency, 12.0, "-");
    printFigures("UA request to speech stopped", cut, ms(period), "<=1");
    printFigures("UA request to first UA write", uaStart, 2 * ms(period) + 12.0, "<=1");
    std::printf("%-34s load %.3f s, load and play %.3f s (CPU of the playing thread)\n",
                "long sound 120 s 44100 Hz", loadCpu, playCpu);
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
