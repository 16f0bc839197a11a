// Test helpers for the voice engine on the simulated rig: sound files whose
// rate names them, the card's log cut into plays, and a capture that the
// test can hold back (a FIFO), so that a sound really takes time to play.
#ifndef KORA_TESTS_VOICE_RIG_H
#define KORA_TESTS_VOICE_RIG_H

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../sim/alsa/SimSoundCard.h"

namespace voicerig {

// Bounded wait for a condition; true when it came true in time.
inline bool waitFor(const std::function<bool()> &cond, int timeoutMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every sound file of a test gets its own rate, so the card's set-up line
// says which sound is playing.
inline int rateOf(int type, int id) { return 8000 + type * 4000 + id * 100; }

inline const char *folderOf(int type)
{
    static const char *const folders[] = {"/Sounds/Throat/", "/Sounds/Speech/", "/Sounds/UA/",
                                          "/Sounds/Teeth/"};
    return folders[type];
}

// Writes sound id of type under root: 16-bit, channels as given, bytes of
// samples; returns the samples.
inline std::string writeSound(const std::string &root, int type, int id, size_t bytes,
                              int channels = 2)
{
    std::string dir = root + folderOf(type);
    std::string cmd = "mkdir -p '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    kora_test::Wav w;
    w.channels = static_cast<int16_t>(channels);
    w.rate = rateOf(type, id);
    w.samples = kora_test::pattern(bytes, static_cast<unsigned>(type * 100 + id));
    w.write(dir + std::to_string(id) + ".wav");
    return w.samples;
}

// One configuration of the card and the writes that followed it.
struct Play {
    int rate = 0;
    int channels = 0;
    std::vector<long> writes; // frames of accepted writes
    int failed = 0;           // writes refused by the card
    long frames() const
    {
        long n = 0;
        for (long w : writes)
            n += w;
        return n;
    }
};

// The card's log cut at every hw_params line; set-ups without any write
// attempt (initialisation, recovery) are left out.
inline std::vector<Play> plays(const kora_test::SimSoundCard &card)
{
    std::vector<Play> out;
    Play cur;
    bool open = false;
    auto flush = [&]() {
        if (open && (!cur.writes.empty() || cur.failed))
            out.push_back(cur);
    };
    bool afterFailure = false;
    for (const std::string &l : card.logLines()) {
        unsigned rate = 0, ch = 0;
        if (std::sscanf(l.c_str(), "hw_params format=%*s channels=%u rate=%u", &ch, &rate) == 2) {
            // The card is asked for a rate near the file's with the hint
            // "above": it gives one more than asked.
            rate -= rate % 10;
            // A recovery after a failed write installs the same set-up
            // again: same sound.
            if (open && afterFailure)
                continue;
            flush();
            cur = Play();
            cur.rate = static_cast<int>(rate);
            cur.channels = static_cast<int>(ch);
            open = true;
            continue;
        }
        unsigned long n = 0, frames = 0;
        char rest[16] = {0};
        int k = std::sscanf(l.c_str(), "write %lu frames %lu %15s", &n, &frames, rest);
        if (k == 2) {
            cur.writes.push_back(static_cast<long>(frames));
            afterFailure = false;
        } else if (k == 3) {
            cur.failed++;
            afterFailure = true;
        } else if (l.compare(0, 5, "drain") == 0 || l.compare(0, 5, "close") == 0) {
            afterFailure = false;
        }
    }
    flush();
    return out;
}

// The rates of the plays, in order.
inline std::vector<int> playedRates(const kora_test::SimSoundCard &card)
{
    std::vector<int> r;
    for (const Play &p : plays(card))
        r.push_back(p.rate);
    return r;
}

// The card's capture file is opened without truncation, which makes ALSA
// refuse an existing file (and write a new one beside it); a FIFO must be
// opened as it is.
inline void captureIntoFifo(const kora_test::SimSoundCard &card)
{
    std::string text = kora_test::readFile(card.conf);
    const std::string from = "truncate false", to = "truncate true";
    size_t at = text.find(from);
    if (at == std::string::npos)
        std::abort();
    text.replace(at, from.size(), to);
    kora_test::writeFile(card.conf, text);
}

// A capture FIFO that the test reads on its own thread; while held, nothing
// is read and the player blocks once the pipe and the ALSA file buffer are
// full. Open it before the card is opened (the writer's open waits for a
// reader).
class HeldCapture {
public:
    explicit HeldCapture(const std::string &path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            std::abort();
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd_ < 0)
            std::abort();
        reader_ = std::thread([this] { run(); });
    }
    ~HeldCapture()
    {
        stop_ = true;
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    HeldCapture(const HeldCapture &) = delete;
    HeldCapture &operator=(const HeldCapture &) = delete;

    void hold() { held_ = true; }
    void release() { held_ = false; }
    std::string bytes() const
    {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(m_);
        return data_.size();
    }

private:
    void run()
    {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            if (held_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) {
                // No writer yet, or it closed: nothing to read for now.
                if (p.revents & POLLHUP)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n > 0) {
                std::lock_guard<std::mutex> g(m_);
                data_.append(buf.data(), static_cast<size_t>(n));
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> held_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::string data_;
    std::thread reader_;
};

} // namespace voicerig

#endif
