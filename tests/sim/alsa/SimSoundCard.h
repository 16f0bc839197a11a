// Test helpers: a simulated sound card in a temporary folder (ALSA
// configuration, capture file, device log, mixer state) and small WAV
// files written by the tests.
#ifndef KORA_TESTS_SIM_SOUND_CARD_H
#define KORA_TESTS_SIM_SOUND_CARD_H

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kora_test {

inline std::string makeTempDir(const char *tag)
{
    std::string tmpl = std::string("/tmp/kora-") + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        std::abort();
    return buf.data();
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void removeTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

// The simulated card of sim/alsa behind "hw:0,0" and "hw:0". Knobs are the
// keys of korasim-card (faults, period_min, volume_max, lodac ...).
using Knobs = std::map<std::string, std::string>;

class SimSoundCard {
public:
    explicit SimSoundCard(const Knobs &knobs = Knobs())
    {
        dir = makeTempDir("card");
        capture = dir + "/capture.raw";
        pcmLog = dir + "/pcm.log";
        state = dir + "/mixer.state";
        conf = dir + "/asound.conf";
        std::map<std::string, std::string> v = {
            {"PLUGIN_DIR", std::string(KORA_BINARY_DIR) + "/sim/alsa"},
            {"CAPTURE", capture}, {"SINK", "kora_card"}, {"PCM_LOG", pcmLog},
            {"FAULTS", ""}, {"PERIOD_MIN", "64"}, {"PERIOD_MAX", "65536"},
            {"STATE", state}, {"VOLUME_MIN", "0"}, {"VOLUME_MAX", "127"},
            {"VOLUME_INIT", ""}, {"SWITCH_INIT", "1"}, {"WITH_PCM", "true"},
            {"WITH_LODAC", "true"}};
        for (auto &kv : knobs) {
            std::string key;
            for (char c : kv.first)
                key += static_cast<char>(c == '_' ? '_' : std::toupper(static_cast<unsigned char>(c)));
            if (key == "PCM" || key == "LODAC")
                key = "WITH_" + key;
            v[key] = kv.second;
        }
        if (v["VOLUME_INIT"].empty())
            v["VOLUME_INIT"] = v["VOLUME_MIN"];
        std::string text = readFile(std::string(KORA_SOURCE_DIR) + "/sim/alsa/korasim.conf.in");
        for (auto &kv : v) {
            std::string key = "@" + kv.first + "@";
            for (size_t pos; (pos = text.find(key)) != std::string::npos;)
                text.replace(pos, key.size(), kv.second);
        }
        writeFile(conf, text);
    }
    ~SimSoundCard() { removeTree(dir); }
    SimSoundCard(const SimSoundCard &) = delete;
    SimSoundCard &operator=(const SimSoundCard &) = delete;

    // Points this process's ALSA at the card.
    void use() const { setenv("ALSA_CONFIG_PATH", conf.c_str(), 1); }

    std::string captured() const { return readFile(capture); }

    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(pcmLog));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // Frames of every accepted write, in order.
    std::vector<long> writes() const
    {
        std::vector<long> w;
        for (auto &l : logLines()) {
            unsigned long n, frames;
            char rest[16] = {0};
            int k = std::sscanf(l.c_str(), "write %lu frames %lu %15s", &n, &frames, rest);
            if (k == 2)
                w.push_back(static_cast<long>(frames));
        }
        return w;
    }

    // Lines of a kind ("write", "hw_params", ...).
    std::vector<std::string> lines(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (auto &l : logLines())
            if (l.compare(0, kind.size(), kind) == 0)
                out.push_back(l);
        return out;
    }

    // Mixer state: "PCM" and "LO DAC" values (left, right); -1 when absent.
    std::pair<long, long> mixer(const std::string &elem) const
    {
        std::istringstream in(readFile(state));
        for (std::string l; std::getline(in, l);) {
            if (l.compare(0, elem.size() + 1, elem + " ") == 0) {
                long a = -1, b = -1;
                std::sscanf(l.c_str() + elem.size() + 1, "%ld %ld", &a, &b);
                return {a, b};
            }
        }
        return {-1, -1};
    }

    std::string dir, conf, capture, pcmLog, state;
};

// A WAV file put together field by field, so a test can make any header.
struct Wav {
    std::string tag = "RIFF";
    std::string form = "WAVE";
    std::string fmtId = "fmt ";
    int32_t fmtSize = 16;
    int16_t audioFormat = 1;
    int16_t channels = 2;
    int32_t rate = 22050;
    int16_t blockAlign = -1; // -1: channels * bits / 8
    int16_t bits = 16;
    std::string between;     // chunk bytes between "fmt " and "data"
    std::string dataId = "data";
    int64_t dataSize = -1;   // -1: samples.size()
    std::string samples;

    static void le(std::string &s, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    }

    std::string bytes() const
    {
        std::string fmt;
        le(fmt, static_cast<uint16_t>(audioFormat), 2);
        le(fmt, static_cast<uint16_t>(channels), 2);
        le(fmt, static_cast<uint32_t>(rate), 4);
        le(fmt, static_cast<uint32_t>(rate * channels * (bits / 8)), 4);
        int16_t ba = blockAlign >= 0 ? blockAlign : static_cast<int16_t>(channels * (bits / 8));
        le(fmt, static_cast<uint16_t>(ba), 2);
        le(fmt, static_cast<uint16_t>(bits), 2);
        // The body is as long as the declared size says (up to a limit), so
        // that an 18- or 20-byte fmt chunk really carries its extra bytes.
        int32_t body = fmtSize >= 16 && fmtSize <= 64 ? fmtSize : 16;
        while (static_cast<int32_t>(fmt.size()) < body)
            fmt += '\0';
        std::string s = tag;
        std::string rest = form + fmtId;
        le(rest, static_cast<uint32_t>(fmtSize), 4);
        rest += fmt + between + dataId;
        le(rest, static_cast<uint32_t>(dataSize >= 0 ? dataSize : static_cast<int64_t>(samples.size())), 4);
        rest += samples;
        le(s, static_cast<uint32_t>(rest.size()), 4);
        return s + rest;
    }

    void write(const std::string &path) const { writeFile(path, bytes()); }
};

// count bytes of a simple pattern, different at every offset.
inline std::string pattern(size_t count, unsigned seed = 1)
{
    std::string s(count, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Mono samples of width bytes, each written twice.
inline std::string duplicated(const std::string &mono, int width)
{
    std::string out;
    for (size_t i = 0; i + width <= mono.size(); i += width) {
        out += mono.substr(i, width);
        out += mono.substr(i, width);
    }
    return out;
}

} // namespace kora_test

#endif
