// kora-test-labels: threaded slow
// kora-test-timeout: 400
// The board main end to end on the simulated rig: the simulated engine
// drives patient variables over the board's real link, the board main runs
// as its own process, and what it plays reaches the simulated sound card
// through the real ALSA library; the register file stands in for the FPGA.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/CBS/Voice/voice_rig.h"
#include "Firmware/HardwareEngine/fpga_rig.h"
#include "sim/engine/SimEngine.h"

using voicerig::rateOf;
using voicerig::waitFor;

namespace {

const int kShort = 5 * 8192 + 100;
const int kLong = 1 << 20;

// The board main as a child process, its output in a file.
class BoardProcess {
public:
    ~BoardProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string> &args, const std::string &logPath)
    {
        log_ = logPath;
        std::string program = std::string(KORA_BINARY_DIR) + "/programs/kora-board";
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fd);
        return pid_ > 0;
    }

    std::string log() const { return kora_test::readFile(log_); }
    bool waitForLog(const std::string &text, int ms = 15000) const
    {
        return waitFor([&] { return log().find(text) != std::string::npos; }, ms);
    }

    void terminate(int sig = SIGTERM) const
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    // SIGTERM, then the exit status within the bound (-1: still running,
    // killed); a second call gives the first one's status.
    int stop(int ms = 10000)
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int status = -1;
        bool ended = waitFor(
            [&] {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) != pid_)
                    return false;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            ms);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        status_ = ended ? status : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

// The rig and the board on it, connected and past its first step.
class BoardOnRig : public testing::Test {
protected:
    void SetUp() override
    {
        rig = std::make_unique<fpgarig::Rig>();
        rig->boards({FPGA_BOARD_TORSO, FPGA_BOARD_HEAD, 0});
        const std::string &root = rig->root;
        for (int id : {3, 6, 7})
            sound[{1, id}] = voicerig::writeSound(root, 1, id, kShort);
        // Mono: the card gets it as two identical channels.
        sound[{1, 5}] = voicerig::writeSound(root, 1, 5, kShort / 2, 1);
        sound[{1, 20}] = voicerig::writeSound(root, 1, 20, kLong);
        for (int id = 1; id <= 5; id++)
            sound[{2, id}] = voicerig::writeSound(root, 2, id, kShort);
        for (int id = 1; id <= 12; id++)
            sound[{0, id}] = voicerig::writeSound(root, 0, id, 3 * 8192);
        sound[{3, 1}] = voicerig::writeSound(root, 3, 1, kShort);

        held = std::make_unique<voicerig::HeldCapture>(root + "/capture.fifo");
        card = std::make_unique<kora_test::SimSoundCard>(
            kora_test::Knobs{{"capture", root + "/capture.fifo"}});
        voicerig::captureIntoFifo(*card);
        card->use();

        std::vector<std::string> table;
        const std::pair<const char *, float> vars[] = {
            {"HW_PATSPEED", 1},       {"HW_SNDID_SPEECH", -1},    {"HW_SNDVOL_SPEECH", 30},
            {"HW_UA_SPEECH", 0},      {"HW_UA_SCRIPT_SOUND", -1}, {"HW_SNDID_BREATH_HEAD", -1},
            {"HW_SNDVOL_THROAT", 30}, {"HW_FAL", 0},              {"HW_FAR", 0},
            {"HW_TEETH_BROKEN", 0}};
        for (auto &v : vars)
            table.push_back(std::string(v.first) + " 1 0 " + std::to_string(v.second));
        ASSERT_TRUE(engine.start(table)) << engine.error();
        ASSERT_TRUE(board.start({"-i", "127.0.0.1", "-simid", "1", "-port",
                                 std::to_string(engine.port())},
                                root + "/board.log"));
        ASSERT_TRUE(board.waitForLog("kora-board: running")) << board.log();
        ASSERT_TRUE(engine.waitFor(
            [](const kora_test::EngineDump &d) { return d.sub("HW_TEETH_BROKEN") != nullptr; }, 20))
            << engine.log();
        // The first step switched the power on; the startup sound is done.
        ASSERT_TRUE(board.waitForLog("VOICE: Turn on Power"));
        ASSERT_TRUE(waitPlayed(1, 3, 1));
    }

    void TearDown() override
    {
        held->release();
        EXPECT_EQ(board.stop(), 0) << "the board stops cleanly on SIGTERM";
        engine.stop();
        card.reset();
        held.reset();
        rig.reset();
    }

    void set(const std::string &name, float value)
    {
        ASSERT_TRUE(engine.command("set " + name + " " + std::to_string(value))) << engine.error();
    }

    // Values of different variables that arrive within one tick of their
    // update group are applied in the board's own order: a value the next
    // one depends on is awaited in the board's log (the line it logs).
    void setSeen(const std::string &name, float value, const std::string &line)
    {
        auto count = [&] {
            std::string l = board.log();
            size_t n = 0;
            for (size_t at = l.find(line); at != std::string::npos; at = l.find(line, at + 1))
                n++;
            return n;
        };
        const size_t before = count();
        set(name, value);
        ASSERT_TRUE(waitFor([&] { return count() > before; })) << line;
    }

    std::vector<voicerig::Play> plays() const { return voicerig::plays(*card); }

    // Play number n (from 1) is sound (type, id) with all its frames.
    bool waitPlayed(int type, int id, size_t n, int ms = 15000)
    {
        const std::string &s = sound[{type, id}];
        const bool mono = type == 1 && id == 5;
        const long frames = static_cast<long>(s.size()) / (mono ? 2 : 4);
        return waitFor(
            [&] {
                auto p = plays();
                return p.size() >= n && p[n - 1].rate == rateOf(type, id) && p[n - 1].frames() >= frames;
            },
            ms);
    }

    // What reached the card per play, once the board has closed the card.
    std::vector<std::string> playBytes()
    {
        std::vector<std::string> out;
        std::string all = held->bytes();
        size_t at = 0;
        for (const voicerig::Play &p : plays()) {
            size_t n = static_cast<size_t>(p.frames()) * 2 * p.channels;
            out.push_back(all.substr(at, n));
            at += n;
        }
        return out;
    }

    std::unique_ptr<fpgarig::Rig> rig;
    std::unique_ptr<voicerig::HeldCapture> held;
    std::unique_ptr<kora_test::SimSoundCard> card;
    kora_test::SimEngine engine;
    BoardProcess board;
    std::map<std::pair<int, int>, std::string> sound;
};

// The play's bytes are the file's samples (mono files doubled), the last
// period padded with silence.
bool carries(const std::string &played, const std::string &file, bool mono)
{
    std::string want = mono ? kora_test::duplicated(file, 2) : file;
    return played.size() >= want.size() && played.compare(0, want.size(), want) == 0 &&
           played.find_first_not_of('\0', want.size()) == std::string::npos;
}

} // namespace

TEST_F(BoardOnRig, ValueAtTheEnginePlaysTheFileAtTheVolumeOfItsType)
{
    struct Set {
        const char *name;
        float value;
        const char *seen; // what the board logs on arrival, "" nothing
    };
    struct Case {
        const char *what;
        std::vector<Set> sets;
        int type, id;
        long raw; // "PCM" of 0-127 while it played
    };
    const Case cases[] = {
        {"mono speech at 30 %", {{"HW_SNDID_SPEECH", 5, ""}}, 1, 5, 38},
        {"UA at the throat volume 50 %",
         {{"HW_SNDVOL_THROAT", 50, "VOICE: Volume set"},
          {"HW_UA_SCRIPT_SOUND", 3, "VOICE: UA Value 3.000000"},
          {"HW_UA_SPEECH", 1, ""}},
         2, 3, 63},
        {"teeth at 50 %", {{"HW_TEETH_BROKEN", 1, ""}}, 3, 1, 63},
        {"speech at its own 20 %",
         {{"HW_SNDVOL_SPEECH", 20, "VOICE: Set speech volume"}, {"HW_SNDID_SPEECH", 6, ""}}, 1, 6, 25},
        {"breath pair 1 rising",
         {{"HW_SNDID_BREATH_HEAD", 1, "VOICE: Play throat 1.000000"}, {"HW_FAL", 8, ""},
          {"HW_FAR", 4, ""}},
         0, 1, 63},
    };
    size_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Set &s : c.sets) {
            if (*s.seen)
                setSeen(s.name, s.value, s.seen);
            else
                set(s.name, s.value);
        }
        ASSERT_TRUE(waitPlayed(c.type, c.id, ++n)) << board.log().size();
        EXPECT_EQ(card->mixer("PCM"), std::make_pair(c.raw, c.raw));
    }
    // The board publishes the audio power it reads back.
    EXPECT_TRUE(waitFor([&] {
        double power = 0;
        return engine.get("HW_AUDIO_POWER", &power) && power == 15;
    }));
    // The card is closed at the stop: then every byte has reached it.
    ASSERT_EQ(board.stop(), 0);
    auto bytes = playBytes();
    ASSERT_EQ(bytes.size(), n);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        const Case &c = cases[i];
        EXPECT_TRUE(carries(bytes[i + 1], sound[{c.type, c.id}], c.type == 1 && c.id == 5));
    }
    // Power: 0 at initialisation, 15 at the first step.
    EXPECT_EQ(rig->value(0, rig->torso, "audio_config"), 15);
    EXPECT_EQ(rig->writes(0, rig->torso, "audio_config"), 2);
}

TEST_F(BoardOnRig, HigherPriorityStopsTheSoundWithinOnePeriod)
{
    held->hold();
    setSeen("HW_UA_SCRIPT_SOUND", 3, "VOICE: UA Value 3.000000");
    set("HW_SNDID_SPEECH", 20);
    ASSERT_TRUE(waitFor([&] {
        auto p = plays();
        return p.size() == 2 && p[1].rate == rateOf(1, 20) && !p[1].writes.empty();
    }));
    // Held: the speech blocks once the pipe and ALSA's buffer are full.
    size_t n = 0;
    ASSERT_TRUE(waitFor([&] {
        size_t now = plays()[1].writes.size();
        bool still = now == n;
        n = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return still && plays()[1].writes.size() == now;
    }));
    set("HW_UA_SPEECH", 1);
    // The request crossed the link: now the speech may go on.
    ASSERT_TRUE(board.waitForLog("VOICE: Play Sound 2, 3"));
    held->release();
    ASSERT_TRUE(waitPlayed(2, 3, 3));
    auto p = plays();
    EXPECT_LE(p[1].writes.size(), n + 1) << "at most the write under way";
    EXPECT_LT(p[1].frames(), kLong / 4);
    // A lower priority waits: speech during UA plays after it.
    set("HW_UA_SPEECH", 0);
    setSeen("HW_UA_SCRIPT_SOUND", 4, "VOICE: UA Value 4.000000");
    held->hold();
    set("HW_UA_SPEECH", 1);
    ASSERT_TRUE(waitFor([&] {
        auto q = plays();
        return q.size() == 4 && q[3].rate == rateOf(2, 4) && !q[3].writes.empty();
    }));
    set("HW_SNDID_SPEECH", 6);
    held->release();
    ASSERT_TRUE(waitPlayed(1, 6, 5));
    EXPECT_EQ(plays()[3].frames(), 6 * 2048) << "UA 4 whole (padded)";
}

TEST_F(BoardOnRig, PatientSpeedOtherThanOneSilencesAndDrops)
{
    set("HW_PATSPEED", 2);
    ASSERT_TRUE(board.waitForLog("VOICE: Patient Speed Set to 2.000000"));
    set("HW_SNDID_SPEECH", 5);
    // A value that logs on arrival, sent after the speech id: once it is
    // there, so is the speech request (or they came in the same tick).
    setSeen("HW_UA_SCRIPT_SOUND", 2, "VOICE: UA Value 2.000000");
    // Two paused steps drop the queue (and the request) each.
    const size_t prepares = card->lines("prepare").size();
    ASSERT_TRUE(waitFor([&] { return card->lines("prepare").size() >= prepares + 2; }));
    set("HW_PATSPEED", 1);
    ASSERT_TRUE(board.waitForLog("VOICE: Patient Speed Set to 1.000000"));
    set("HW_SNDID_SPEECH", 6);
    ASSERT_TRUE(waitPlayed(1, 6, 2));
    auto p = plays();
    ASSERT_EQ(p.size(), 2u) << "speech 5 was dropped, not kept for later";
}

TEST_F(BoardOnRig, LinkDropsAndComesBackWhileASoundPlays)
{
    held->hold();
    set("HW_SNDID_SPEECH", 20);
    ASSERT_TRUE(waitFor([&] {
        auto p = plays();
        return p.size() == 2 && p[1].rate == rateOf(1, 20) && !p[1].writes.empty();
    }));
    ASSERT_TRUE(engine.command("drop")) << engine.error();
    held->release();
    // The sound finishes.
    ASSERT_TRUE(waitPlayed(1, 20, 2, 30000));
    // The board reconnects on its own and subscribes again.
    ASSERT_TRUE(engine.command("wait conn 2 30")) << engine.error() << board.log().size();
    ASSERT_TRUE(engine.command("wait sub HW_TEETH_BROKEN 20")) << engine.error();
    set("HW_SNDID_SPEECH", 7);
    ASSERT_TRUE(waitPlayed(1, 7, 3));
}

TEST_F(BoardOnRig, StopDuringASoundEndsItWithinOnePeriod)
{
    held->hold();
    set("HW_SNDID_SPEECH", 20);
    size_t n = 0;
    ASSERT_TRUE(waitFor([&] {
        auto p = plays();
        if (p.size() != 2 || p[1].rate != rateOf(1, 20) || p[1].writes.empty())
            return false;
        size_t now = p[1].writes.size();
        bool still = now == n;
        n = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return still && plays()[1].writes.size() == now;
    }));
    board.terminate();
    ASSERT_TRUE(board.waitForLog("kora-board: SIGTERM, stopping"));
    held->release();
    EXPECT_EQ(board.stop(), 0);
    auto p = plays();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_LE(p[1].writes.size(), n + 1) << "at most the write under way";
    EXPECT_NE(board.log().find("kora-board: stopped"), std::string::npos);
}

TEST_F(BoardOnRig, SigintStopsItCleanlyToo)
{
    board.terminate(SIGINT);
    ASSERT_TRUE(board.waitForLog("kora-board: SIGINT, stopping")) << board.log();
    EXPECT_EQ(board.stop(), 0);
    EXPECT_NE(board.log().find("kora-board: stopped"), std::string::npos);
}
