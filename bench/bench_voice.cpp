// Sound figures: loading a large WAV file with VOICEFILES_LoadSound against
// libsndfile (as is and with mono expansion), and the CPU time of playing a
// long file with voicetest against aplay on the same simulated sound card.
//
// libsndfile is opened at run time, so only this program depends on it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "BenchResult.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes a 44-byte PCM header followed by dataBytes of 16-bit noise. The header sizes are 32-bit
// fields, so 36 + dataBytes must fit in 32 bits. If the file cannot be created the whole program
// exits.
void writeWav(const std::string &path, int channels, int rate, size_t dataBytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::exit(1);
    // WAV fields are little-endian, so the lowest byte goes first whatever the host order: 44100
    // (0xAC44) in four bytes becomes 44 AC 00 00.
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            std::fputc(static_cast<int>((v >> (8 * i)) & 0xff), f);
    };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out the first 8 bytes of the file, so the 44-byte header contributes
    // 36.
    le(static_cast<uint32_t>(36 + dataBytes), 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    le(16, 4);
    le(1, 2);
    le(static_cast<uint32_t>(channels), 2);
    le(static_cast<uint32_t>(rate), 4);
    // Bytes per second: 44100 Hz * 2 channels * 2 bytes = 176400 for the stereo files. The next
    // field is the size of one frame, 4 bytes there.
    le(static_cast<uint32_t>(rate * channels * 2), 4);
    le(static_cast<uint32_t>(channels * 2), 2);
    le(16, 2);
    std::fwrite("data", 1, 4, f);
    le(static_cast<uint32_t>(dataBytes), 4);
    std::vector<int16_t> chunk(1 << 16);
    // The fixed seed gives the same samples on every run. The unsigned arithmetic wraps at 32
    // bits, and the upper half is used because the low bits of such a generator repeat quickly.
    uint32_t x = 1;
    for (size_t done = 0; done < dataBytes;) {
        for (auto &s : chunk) {
            x = x * 1103515245u + 12345u;
            s = static_cast<int16_t>(x >> 16);
        }
        // The last chunk is cut to what is left. The 120 s file of 21168000 bytes takes 161 full
        // chunks of 131072 bytes and then 65408.
        size_t n = std::min(dataBytes - done, chunk.size() * 2);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

// Reading the file once brings it into the page cache, so the timed loads measure the loaders
// rather than the disk. A file that cannot be opened is skipped silently.
void warm(const std::string &path)
{
    std::vector<char> buf(1 << 20);
    FILE *f = std::fopen(path.c_str(), "rb");
    while (f && std::fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    if (f)
        std::fclose(f);
}

struct SndFile {
    SNDFILE *(*open)(const char *, int, SF_INFO *) = nullptr;
    sf_count_t (*readfShort)(SNDFILE *, short *, sf_count_t) = nullptr;
    int (*close)(SNDFILE *) = nullptr;
    bool load()
    {
        // The handle is not closed, because the three function pointers are valid only while the
        // library stays loaded.
        void *h = dlopen("libsndfile.so.1", RTLD_NOW);
        if (!h)
            return false;
        open = reinterpret_cast<decltype(open)>(dlsym(h, "sf_open"));
        readfShort = reinterpret_cast<decltype(readfShort)>(dlsym(h, "sf_readf_short"));
        close = reinterpret_cast<decltype(close)>(dlsym(h, "sf_close"));
        // A library lacking one of the symbols counts as not found, so callers can use all three
        // pointers once load() returns true.
        return open && readfShort && close;
    }
};

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Best of a few runs, in seconds.
template <typename F> double best(int runs, F f)
{
    // Starts above any real time, so the first run replaces it. The minimum is kept because other
    // activity on the machine can only make a run slower.
    double b = 1e30;
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        f();
        b = std::min(b, seconds(t0, Clock::now()));
    }
    return b;
}

// The timed part covers initialising, loading and releasing the buffer. expectBytes is the size
// after expansion: a 50 MB mono file loaded with expand set must give 100 MB.
double loadOurs(const std::string &path, uint8_t expand, size_t expectBytes)
{
    return best(3, [&] {
        SoundBuffer rec;
        VOICEFILES_InitSoundBuffer(&rec);
        rec.expandMono = expand;
        int r = VOICEFILES_LoadSound(&rec, path.c_str());
        if (r < 0 || static_cast<size_t>(rec.size) != expectBytes)
            std::exit(2);
        VOICEFILES_ReleaseSoundBuffer(&rec);
    });
}

double loadSndfile(SndFile &sf, const std::string &path, bool expand)
{
    return best(3, [&] {
        SF_INFO info;
        // libsndfile wants the format field zero when opening a file for reading, except for raw
        // files.
        std::memset(&info, 0, sizeof(info));
        SNDFILE *s = sf.open(path.c_str(), SFM_READ, &info);
        if (!s)
            std::exit(3);
        // A frame holds one sample per channel, so the buffer needs frames * channels shorts,
        // while sf_readf_short takes and returns frames.
        size_t n = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
        short *buf = static_cast<short *>(std::malloc(n * sizeof(short)));
        if (sf.readfShort(s, buf, info.frames) != info.frames)
            std::exit(3);
        sf.close(s);
        if (expand) {
            // Each sample is written to both channels. This assumes a mono file, where n equals
            // the frame count.
            short *two = static_cast<short *>(std::malloc(2 * n * sizeof(short)));
            for (size_t i = 0; i < n; i++)
                two[2 * i] = two[2 * i + 1] = buf[i];
            std::free(buf);
            buf = two;
        }
        // The volatile copy uses a result of the work, so the compiler cannot treat the buffer as
        // unused. It needs at least one sample, or n - 1 would wrap.
        volatile short keep = buf[n - 1];
        (void)keep;
        std::free(buf);
    });
}

// CPU time (user + sys) of one run of argv with ALSA_CONFIG_PATH=conf.
double cpuOf(const std::vector<std::string> &args, const std::string &conf)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so it affects the child alone and this process keeps its own ALSA
        // configuration.
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit avoids flushing stdio buffers inherited from the
        // parent, and the nonzero status makes the parent report the failure.
        _exit(127);
    }
    int st = 0;
    rusage ru;
    // wait4 returns the usage of this one child, so earlier runs do not add to the figure.
    wait4(pid, &st, 0, &ru);
    // A program that stopped early would show a misleadingly small CPU time, so a failed run ends
    // the benchmark.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(4);
    }
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kora-bench-voice-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::string stereo = dir + "/stereo.wav", mono = dir + "/mono.wav",
                      longWav = dir + "/long.wav";
    // With the default of 100 this is 104857600 bytes. The mono file gets half of it, so that once
    // expanded it is as large as the stereo one.
    const size_t bytes = mb << 20;
    writeWav(stereo, 2, 44100, bytes);
    writeWav(mono, 1, 44100, bytes / 2);
    warm(stereo);
    warm(mono);

    SndFile sf;
    if (!sf.load()) {
        std::fprintf(stderr, "libsndfile.so.1 not found\n");
        return 1;
    }
    // The loader logs each file; its figures go to standard error.
    double ours = loadOurs(stereo, 0, bytes);
    double theirs = loadSndfile(sf, stereo, false);
    double oursMono = loadOurs(mono, 1, bytes);
    double theirsMono = loadSndfile(sf, mono, true);
    const double m = static_cast<double>(bytes) / (1 << 20);
    // Speeds are size over time, so the ratio of speeds is the inverted ratio of times: above 1
    // means VOICEFILES_LoadSound is faster. The mono figures count the bytes in the file, not the
    // expanded ones.
    std::fprintf(stderr, "WAV load, %zu MB 16-bit stereo: VOICEFILES_LoadSound %.0f MB/s, "
                         "libsndfile sf_readf_short %.0f MB/s, speed ratio ours/libsndfile %.2f\n",
                 mb, m / ours, m / theirs, theirs / ours);
    std::fprintf(stderr, "WAV load, %zu MB 16-bit mono expanded to %zu MB stereo: "
                         "VOICEFILES_LoadSound %.0f MB/s, libsndfile + copy %.0f MB/s, speed ratio ours/libsndfile %.2f\n",
                 mb / 2, mb, m / 2 / oursMono, m / 2 / theirsMono, theirsMono / oursMono);
    char figure[96];
    std::snprintf(figure, sizeof figure, "WAV load %zu MB 16-bit stereo (vs libsndfile)", mb);
    benchResult(figure, m / ours, m / theirs, "MB/s", ">=1.5");
    std::snprintf(figure, sizeof figure, "WAV load %zu MB mono, expanded (vs libsndfile + copy)", mb / 2);
    benchResult(figure, m / 2 / oursMono, m / 2 / theirsMono, "MB/s", "-");
    std::remove(stereo.c_str());
    std::remove(mono.c_str());

    // Playback: 120 s of 16-bit stereo at 44100 Hz on the simulated card.
    writeWav(longWav, 2, 44100, 120u * 44100 * 4);
    warm(longWav);
    const std::string top = KORA_SOURCE_DIR, build = KORA_BINARY_DIR;
    // The card keeps what reaches it in a capture file, as the tests' card
    // does. It must be a fresh name each time: the card never writes over an
    // existing file (an existing capture, or /dev/null, would make it open
    // a new numbered file beside it), so each run's capture is removed.
    struct Card {
        const char *what, *goal;
        std::string capture;
    };
    const Card cards[] = {
        {"voicetest CPU, 120 s on the simulated card (vs aplay)", "<=1.0", dir + "/card/capture.raw"},
        // In memory, writing to the card costs next to nothing per write:
        // what is left is mostly each program's own start and set-up.
        {"voicetest CPU, 120 s, card capture in memory (vs aplay)", "-", "/dev/shm/" +
             dir.substr(dir.rfind('/') + 1) + "-capture.raw"},
    };
    for (const Card &c : cards) {
        // The script's first output line is taken as the path of the ALSA configuration, which
        // cpuOf hands to both players so that they use the same card.
        std::string cmd = top + "/sim/alsa/korasim-card " + dir + "/card " + build +
                          "/sim/alsa pcm_log=" + dir + "/card/pcm.log state=" + dir +
                          "/card/mixer.state capture=" + c.capture;
        FILE *p = popen(cmd.c_str(), "r");
        char conf[4096] = {0};
        if (!p || !std::fgets(conf, sizeof(conf), p))
            return 1;
        pclose(p);
        // strcspn gives the position of the newline, or the end of the string if there is none, so
        // the write stays in bounds either way.
        conf[std::strcspn(conf, "\n")] = '\0';
        double vt = 1e30, ap = 1e30;
        // The two players take turns, so a slow drift in machine load touches both, and the best
        // of three runs is kept for each.
        for (int i = 0; i < 3; i++) {
            vt = std::min(vt, cpuOf({build + "/programs/voicetest", "1", longWav}, conf));
            std::remove(c.capture.c_str());
            ap = std::min(ap, cpuOf({"aplay", "-q", "-D", "hw:0,0", longWav}, conf));
            std::remove(c.capture.c_str());
        }
        std::fprintf(stderr, "Playback of 120 s 16-bit stereo 44100 Hz on the simulated card (capture %s), "
                             "CPU user+sys: voicetest %.3f s, aplay %.3f s, ratio voicetest/aplay %.2f\n",
                     c.capture.c_str(), vt, ap, vt / ap);
        // These are CPU seconds, so lower is better and a ratio of at most 1.0 means voicetest
        // costs no more than aplay.
        benchResult(c.what, vt, ap, "s", c.goal);
    }
    // Removes the long file, the card's files and the logs together. The capture in /dev/shm lies
    // outside this directory and is already removed after each run.
    std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
