// kora-test-labels: threaded
// kora-test-timeout: 300
// The voice engine on the simulated rig: values set through the variable
// store's callbacks, sounds played through the real ALSA library on the
// simulated card, the audio power through the FPGA interface on the
// simulated register file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EFBVar.h"
#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/CBS/Voice/Voice.h"
#include "Firmware/HardwareEngine/CBS/Voice/voice_rig.h"
#include "Firmware/HardwareEngine/fpga_rig.h"

using kora_test::Knobs;
using kora_test::SimSoundCard;
using voicerig::rateOf;
using voicerig::waitFor;

// The comm thread stands in here: subscriptions are recorded, and a test may
// answer one at once, as an engine that replies straight away would.
namespace {
// Guards the list and the hook below. COMMTHREAD_subscribeParameter takes it during VOICE_Init,
// and the tests take it whenever they read or change either one.
std::mutex gSubscribeMutex;
std::vector<int> gSubscribed;
std::function<void(int)> gOnSubscribe;
} // namespace

// C linkage lets this definition answer the engine's own subscribe calls. The hook is copied under
// the mutex and called after the mutex is released, so a hook may itself subscribe or change
// gOnSubscribe without deadlocking. It runs on the caller's thread, inside VOICE_Init.
extern "C" int COMMTHREAD_subscribeParameter(int rxIndex)
{
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> g(gSubscribeMutex);
        gSubscribed.push_back(rxIndex);
        hook = gOnSubscribe;
    }
    if (hook)
        hook(rxIndex);
    return 0;
}

namespace {

// In bytes: 41060, which is 10265 frames of 4 bytes. With periods of 2048 frames (8192 bytes) that
// needs six periods, so a whole play counts 6 * 2048 = 12288 frames and ends in 8092 bytes of
// silence.
const int kShort = 5 * 8192 + 100; // five full periods and a padded one
// 1048576 bytes are 262144 frames, exactly 128 periods. Nothing is padded, so a play that ran to
// its end has exactly kLong / 4 frames.
const int kLong = 1 << 20;         // far more than the pipe and ALSA buffers hold

// Choices that must be made before VOICE_Init runs: settings of the simulated card, whether the
// torso board has the audio power register, and whether the captured samples go through a FIFO the
// test can hold up.
struct Options {
    Knobs knobs;
    bool audioRegister = true;
    bool heldCapture = false;
};

// A board as far as the voice engine sees it: variable store, FPGA with a
// torso board in slot 0 and a head board in slot 1, sound files, the card.
class Board {
public:
    // Builds everything in the order VOICE_Init needs, since that call already looks up the power
    // register, loads sounds and plays the startup sound: files first, then card, variable store,
    // FPGA and register. A test therefore finds the startup sound as play 0.
    explicit Board(const Options &o = Options())
    {
        rig.boards({FPGA_BOARD_TORSO, FPGA_BOARD_HEAD, 0});
        const std::string &root = rig.root;
        for (int id : {3, 5, 6, 7, 12})
            samples[{1, id}] = voicerig::writeSound(root, 1, id, kShort);
        samples[{1, 20}] = voicerig::writeSound(root, 1, 20, kLong);
        // The UA table has ids 1 to 5. Number 4 is the long one, for the test that needs a UA
        // sound still playing when a speech request arrives.
        for (int id = 1; id <= 5; id++)
            samples[{2, id}] = voicerig::writeSound(root, 2, id, id == 4 ? kLong : kShort);
        // Twelve files make six breath pairs, pair n owning ids 2n-1 and 2n. Each is 24576 bytes,
        // exactly three periods, so breath sounds are played without padding.
        for (int id = 1; id <= 12; id++)
            samples[{0, id}] = voicerig::writeSound(root, 0, id, 3 * 8192);
        samples[{3, 1}] = voicerig::writeSound(root, 3, 1, kShort);

        Knobs knobs = o.knobs;
        // The FIFO has to be named in the knobs before the card is built from them.
        if (o.heldCapture) {
            held = std::make_unique<voicerig::HeldCapture>(root + "/capture.fifo");
            knobs["capture"] = root + "/capture.fifo";
        }
        card = std::make_unique<SimSoundCard>(knobs);
        if (held)
            voicerig::captureIntoFifo(*card);
        card->use();

        EFBVAR_Init();
        FPGA_Init(nullptr);
        // Without this register VOICE_Init leaves GLOBAL_VOICE_params.audioConfig null, which is
        // the state the test with audioRegister = false looks at.
        if (o.audioRegister) {
            FPGABoard *torso = FPGA_GetBoard(0);
            FPGA_CreateRegister(GLOBAL_FPGA_data.torsoDefinition, "audio_config",
                                torso->registerCount, torso, 1);
        }
        {
            // Leaves in the list just the subscriptions VOICE_Init makes, whatever an earlier
            // board in the same process recorded.
            std::lock_guard<std::mutex> g(gSubscribeMutex);
            gSubscribed.clear();
        }
        EXPECT_EQ(VOICE_Init(), 0);
    }

    // The engine keeps its state in globals, so what one test leaves behind would reach the next
    // board. The runner is stopped first because it uses the card and the buffers released below
    // it.
    ~Board()
    {
        stopRunner();
        if (held)
            held->release();
        VOICE_CloseSoundDevice();
        // Pointer and size are cleared together. A size left over from this board would make a
        // later one believe it still had a buffer.
        std::free(GLOBAL_VOICE_data.padBuffer);
        GLOBAL_VOICE_data.padBuffer = nullptr;
        GLOBAL_VOICE_data.padBufferBytes = 0;
        for (SoundBuffer &s : GLOBAL_VOICEFILES_sounds)
            VOICEFILES_ReleaseSoundBuffer(&s);
        // Priority -1 means that no request waits. Together with id -1 it is the {-1, -1} that
        // request() reports for an idle engine.
        __atomic_store_n(&GLOBAL_VOICE_data.requestedPriority, -1, __ATOMIC_RELAXED);
        GLOBAL_VOICE_data.requestedId = -1;
        // A test may end with the patient speed at something other than 1, which leaves this flag
        // at 0, and the next board's sounds would then be dropped.
        __atomic_store_n(&GLOBAL_voiceRun, 1, __ATOMIC_RELAXED);
        FPGA_Destroy();
        // The hook goes too, or the next board's VOICE_Init would be answered by a test that is
        // over.
        std::lock_guard<std::mutex> g(gSubscribeMutex);
        gOnSubscribe = nullptr;
    }

    // The variable's callback runs before this returns, on the calling thread, so a test can look
    // at request() straight afterwards. The ASSERT leaves this helper alone, not the test that
    // called it.
    void set(const char *name, float value)
    {
        int index = EFBVAR_FindRxByName(name);
        ASSERT_GE(index, 0) << name;
        EXPECT_EQ(EFBVAR_SetRxValue(index, value), 0);
    }

    // The waiting request as {priority, id}.
    std::pair<int, int> request()
    {
        // Both halves are read under the voice lock, so a callback on another thread can't slip in
        // between and pair one request's priority with another's id.
        lockZENTMutex(&GLOBAL_VOICE_data.lock);
        std::pair<int, int> r{__atomic_load_n(&GLOBAL_VOICE_data.requestedPriority, __ATOMIC_RELAXED),
                              GLOBAL_VOICE_data.requestedId};
        unlockZENTMutex(&GLOBAL_VOICE_data.lock);
        return r;
    }

    // VOICE_Run over and over on a thread of its own, as the board main does.
    void startRunner()
    {
        runnerStop = false;
        runner = std::thread([this] {
            // The flag is looked at between steps, so stopping waits for the VOICE_Run under way
            // to return.
            while (!runnerStop) {
                VOICE_Run();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Once this returns no thread is inside VOICE_Run and the card's log stands still. A second
    // call finds nothing to join and does nothing, so a test may stop the runner itself and leave
    // the destructor to call it again.
    void stopRunner()
    {
        if (!runner.joinable())
            return;
        VOICE_Shutdown();
        runnerStop = true;
        runner.join();
    }

    std::vector<voicerig::Play> plays() const { return voicerig::plays(*card); }
    // The written files have a sample rate of their own per type and id, so the list of rates
    // tells which sounds were played and in what order.
    std::vector<int> rates() const { return voicerig::playedRates(*card); }

    // The bytes of every play of an unheld card, in order (4-byte frames).
    std::vector<std::string> playBytes() const
    {
        // The capture is one unbroken stream, so it is cut up by the frames each play wrote:
        // frames * 2 bytes per sample * channels. With a held capture, wait until all those bytes
        // have come through the FIFO first, because substr throws when a start lies beyond the
        // end.
        std::vector<std::string> out;
        std::string all = held ? held->bytes() : card->captured();
        size_t at = 0;
        for (const voicerig::Play &p : plays()) {
            size_t n = static_cast<size_t>(p.frames()) * 2 * p.channels;
            out.push_back(all.substr(at, n));
            at += n;
        }
        return out;
    }

    // Ask just for sounds the constructor wrote: operator[] would quietly add an empty string for
    // any other pair.
    const std::string &sound(int type, int id) { return samples[{type, id}]; }

    // Members are destroyed in reverse order, so the rig, whose root directory holds the sound
    // files and the FIFO, goes last, after the card and the held capture.
    fpgarig::Rig rig;
    std::unique_ptr<voicerig::HeldCapture> held;
    std::unique_ptr<SimSoundCard> card;
    std::map<std::pair<int, int>, std::string> samples;
    std::thread runner;
    // Atomic because the test thread sets it while the runner reads it.
    std::atomic<bool> runnerStop{false};
};

// The sound of a play is the file's samples, the last period padded with
// silence.
void expectSamples(const std::string &played, const std::string &file)
{
    ASSERT_GE(played.size(), file.size()) << "sound shorter than its file";
    // Finds the first differing byte instead of comparing the strings whole, so a failure names an
    // offset rather than printing tens of kilobytes of samples. The length check above keeps the
    // index inside played.
    size_t diff = 0;
    while (diff < file.size() && played[diff] == file[diff])
        diff++;
    EXPECT_EQ(diff, file.size()) << "samples differ from byte " << diff;
    // When the sound fills its last period exactly there is no tail, and the search from the end
    // gives npos, which passes.
    size_t tail = played.find_first_not_of('\0', file.size());
    EXPECT_EQ(tail, std::string::npos) << "padding not silent at byte " << tail;
}

class VoiceEngine : public testing::Test {};

} // namespace

TEST_F(VoiceEngine, InitialisationSubscribesPowersOffAndPlaysTheStartupSound)
{
    Board b;
    // The comparison below is exact, so both the order and the number of subscriptions are fixed.
    // HW_PATSPEED is not subscribed here, although setting it does reach the engine.
    const char *const order[] = {"HW_SNDID_SPEECH",  "HW_UA_SPEECH", "HW_SNDID_BREATH_HEAD",
                                 "HW_SNDVOL_THROAT", "HW_FAL",       "HW_FAR",
                                 "HW_SNDVOL_SPEECH", "HW_UA_SCRIPT_SOUND", "HW_TEETH_BROKEN"};
    std::vector<int> want;
    for (const char *n : order)
        want.push_back(EFBVAR_FindRxByName(n));
    {
        std::lock_guard<std::mutex> g(gSubscribeMutex);
        EXPECT_EQ(gSubscribed, want);
    }
    float v = 0;
    EXPECT_EQ(EFBVAR_GetRxValue(EFBVAR_FindRxByName("HW_SNDID_SPEECH"), &v), 1);
    EXPECT_EQ(v, -1.0f);
    EXPECT_EQ(EFBVAR_GetRxValue(EFBVAR_FindRxByName("HW_TEETH_BROKEN"), &v), 1);
    EXPECT_EQ(v, 0.0f);

    // Startup: speech 3 at 30 % (raw 38 of 0-127), whole, padded.
    ASSERT_EQ(b.rates(), std::vector<int>{rateOf(1, 3)});
    expectSamples(b.playBytes()[0], b.sound(1, 3));
    // 30 % of 127 is 38.1, cut to 38, on the left and right channels alike.
    EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(38L, 38L));
    EXPECT_EQ(b.card->mixer("LO DAC"), std::make_pair(1L, 1L));
    // One period of stereo 16-bit frames, the most that the padded last period can need.
    EXPECT_EQ(GLOBAL_VOICE_data.padBufferBytes, 4 * GLOBAL_VOICE_data.periodFrames);
    EXPECT_EQ(b.request(), std::make_pair(-1, -1));

    // Power: 0 written at initialisation, 15 at the first step, once.
    EXPECT_EQ(b.rig.writes(0, b.rig.torso, "audio_config"), 1);
    EXPECT_EQ(b.rig.value(0, b.rig.torso, "audio_config"), 0);
    EXPECT_EQ(GLOBAL_initPower, 0);
    auto t0 = std::chrono::steady_clock::now();
    // The first step switches the power on and takes about a second over it. GLOBAL_initPower then
    // keeps later steps from doing so again, which is why most other tests set it to 1 before they
    // step.
    EXPECT_EQ(VOICE_Run(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(GLOBAL_initPower, 1);
    EXPECT_EQ(b.rig.value(0, b.rig.torso, "audio_config"), 15);
    VOICE_Run();
    // One write from initialisation and one from the first step; the second step added none.
    EXPECT_EQ(b.rig.writes(0, b.rig.torso, "audio_config"), 2);
}

TEST_F(VoiceEngine, WithoutTheAudioRegisterTheFirstStepSaysSo)
{
    Options o;
    o.audioRegister = false;
    Board b(o);
    EXPECT_EQ(GLOBAL_VOICE_params.audioConfig, nullptr);
    testing::internal::CaptureStdout();
    VOICE_Run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("|VOICE: Error getting control register\n"), std::string::npos) << out;
    // The flag is set although there was no register to write, so the error is not repeated by
    // later steps.
    EXPECT_EQ(GLOBAL_initPower, 1);
    // Sounds still play.
    b.set("HW_SNDID_SPEECH", 5);
    VOICE_Run();
    EXPECT_EQ(b.rates().back(), rateOf(1, 5));
}

TEST_F(VoiceEngine, RequestsFromTheWatchedVariables)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Step {
        const char *name;
        float value;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::pair<int, int> request; // {priority, id}
    };
    // Priorities are 1 for speech, 2 for UA and 3 for teeth. A waiting request gives way to a
    // higher one, a waiting speech also to a newer speech, and a lower one is turned away. Ids are
    // cut to whole numbers, 12.9 to 12 and 4.7 to 4, and 1e12 stops at the largest int.
    const Case cases[] = {
        {"speech 12.9 asks for 12", {{"HW_SNDID_SPEECH", 12.9f}}, {1, 12}},
        {"speech 0 is only stored", {{"HW_SNDID_SPEECH", 0.0f}}, {-1, -1}},
        {"negative speech is only stored", {{"HW_SNDID_SPEECH", -4.0f}}, {-1, -1}},
        {"speech NaN is only stored", {{"HW_SNDID_SPEECH", nan}}, {-1, -1}},
        {"speech id beyond int saturates", {{"HW_SNDID_SPEECH", 1e12f}}, {1, 2147483647}},
        {"a later speech replaces a waiting one",
         {{"HW_SNDID_SPEECH", 5}, {"HW_SNDID_SPEECH", 6}}, {1, 6}},
        {"speech while UA waits is stored, not asked for",
         {{"HW_UA_SCRIPT_SOUND", 3}, {"HW_UA_SPEECH", 1}, {"HW_SNDID_SPEECH", 5}}, {2, 3}},
        {"UA replaces a waiting speech",
         {{"HW_SNDID_SPEECH", 5}, {"HW_UA_SCRIPT_SOUND", 3}, {"HW_UA_SPEECH", 1}}, {2, 3}},
        {"UA without a script sound asks for nothing", {{"HW_UA_SPEECH", 1}}, {-1, -1}},
        {"UA with script 0 asks for nothing",
         {{"HW_UA_SCRIPT_SOUND", 0}, {"HW_UA_SPEECH", 1}}, {-1, -1}},
        {"UA with a NaN script asks for nothing",
         {{"HW_UA_SCRIPT_SOUND", nan}, {"HW_UA_SPEECH", 1}}, {-1, -1}},
        {"UA trigger 2.5 counts as rising",
         {{"HW_UA_SCRIPT_SOUND", 4.7f}, {"HW_UA_SPEECH", 2.5f}}, {2, 4}},
        {"teeth replaces a waiting speech",
         {{"HW_SNDID_SPEECH", 5}, {"HW_TEETH_BROKEN", 1}}, {3, 1}},
        {"teeth replaces a waiting UA",
         {{"HW_UA_SCRIPT_SOUND", 3}, {"HW_UA_SPEECH", 1}, {"HW_TEETH_BROKEN", 1}}, {3, 1}},
        {"teeth other than exactly 1 asks for nothing", {{"HW_TEETH_BROKEN", 0.99f}}, {-1, -1}},
        {"nothing replaces a waiting teeth request",
         {{"HW_TEETH_BROKEN", 1}, {"HW_SNDID_SPEECH", 5}, {"HW_UA_SCRIPT_SOUND", 3},
          {"HW_UA_SPEECH", 1}},
         {3, 1}},
        {"flows and breath alone ask for nothing outside a step",
         {{"HW_SNDID_BREATH_HEAD", 2}, {"HW_FAL", 30}, {"HW_FAR", -3}}, {-1, -1}},
    };
    Board b;
    GLOBAL_initPower = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the previous case left waiting. The trigger then goes to 0 so that the next
        // nonzero value counts as rising, and the script goes to -1 so that a UA case has to bring
        // its own. The second reset makes sure the case starts without a request.
        VOICE_Reset(1);
        b.set("HW_UA_SPEECH", 0);
        b.set("HW_UA_SCRIPT_SOUND", -1);
        b.set("HW_TEETH_BROKEN", 0);
        VOICE_Reset(1);
        for (const Step &s : c.steps)
            b.set(s.name, s.value);
        EXPECT_EQ(b.request(), c.request);
    }
    // The speech id is stored whatever happens to the request.
    EXPECT_EQ(GLOBAL_VOICE_params.speechId, 5.0f);
}

// A board main may let its periodic thread sleep while the engine is idle:
// every change a callback takes in is told to the wake handler (so a breath
// crossing is still checked at once), and the idle check says when a step
// would only look.
static std::atomic<int> gWakes{0};
// The handler is a plain function without an argument, so the count has to live outside the test.
static void countWake() { gWakes++; }

TEST_F(VoiceEngine, EveryChangeWakesTheBoardMainAndIdleSaysWhenAStepWouldOnlyLook)
{
    Board b;
    GLOBAL_initPower = 0;
    EXPECT_EQ(VOICE_IsIdle(), 0) << "the first step still has the power to switch on";
    GLOBAL_initPower = 1;
    VOICE_Reset(1);
    EXPECT_EQ(VOICE_IsIdle(), 1);
    // Zeroed before the handler is installed, so the counts below start from the first change that
    // follows.
    gWakes = 0;
    VOICE_SetWakeHandler(countWake);
    b.set("HW_FAL", 30);
    b.set("HW_FAR", -3);
    b.set("HW_SNDID_BREATH_HEAD", 2);
    EXPECT_EQ(gWakes.load(), 3) << "a flow change that asks for nothing still needs a step";
    // Stopping and resuming each need a step as well: 3 wakes so far become 5.
    b.set("HW_PATSPEED", 2);
    b.set("HW_PATSPEED", 1);
    EXPECT_EQ(gWakes.load(), 5);
    b.set("HW_SNDID_SPEECH", 5);
    EXPECT_EQ(gWakes.load(), 6);
    EXPECT_EQ(VOICE_IsIdle(), 0) << "a request waits";
    // With no handler the next change is still taken in, just not told. This also leaves no
    // handler behind for later tests.
    VOICE_SetWakeHandler(nullptr);
    b.set("HW_SNDID_SPEECH", 6);
    EXPECT_EQ(gWakes.load(), 6);
    VOICE_Reset(1);
    EXPECT_EQ(VOICE_IsIdle(), 1);
}

TEST_F(VoiceEngine, UaTriggerAsksOnceUntilItHasBeenZeroAgain)
{
    Board b;
    GLOBAL_initPower = 1;
    b.set("HW_UA_SCRIPT_SOUND", 3);
    b.set("HW_UA_SPEECH", 0);
    b.set("HW_UA_SPEECH", 1);
    EXPECT_EQ(b.request(), std::make_pair(2, 3));
    VOICE_Run(); // plays UA 3
    EXPECT_EQ(b.request(), std::make_pair(-1, -1));
    // Neither a repeated 1 nor a fall to 0.5 passes through zero, so the trigger still counts as
    // up and the sound is not asked for twice.
    b.set("HW_UA_SPEECH", 1);
    b.set("HW_UA_SPEECH", 0.5f);
    EXPECT_EQ(b.request(), std::make_pair(-1, -1)) << "still up: no new request";
    b.set("HW_UA_SPEECH", 0);
    b.set("HW_UA_SPEECH", 1);
    EXPECT_EQ(b.request(), std::make_pair(2, 3));
    VOICE_Run();
    std::vector<int> want = {rateOf(1, 3), rateOf(2, 3), rateOf(2, 3)};
    EXPECT_EQ(b.rates(), want);
    auto bytes = b.playBytes();
    expectSamples(bytes[1], b.sound(2, 3));
    expectSamples(bytes[2], b.sound(2, 3));
}

TEST_F(VoiceEngine, BreathSoundsFollowTheFlowSumThroughBothThresholds)
{
    struct Case {
        const char *what;
        float breath;
        // A crossing is judged on the sum of both flows as a step finds it, compared with the sum
        // at the step before. Setting the two one after the other is therefore no crossing of its
        // own.
        std::vector<std::pair<float, float>> flows; // {fal, far} per step
        std::vector<int> throat;                    // throat ids played, in order
    };
    // Rising above 10 plays the pair's first sound, 2n-1, and falling below -10 its second, 2n:
    // pair 2 gives 3 and 4, and staying at 12 adds nothing. The cut comes after the sum, so 2.9
    // gives 2 * 2.9 - 1 = 4.8 and plays 4. Pair 7 would need ids 13 and 14. After a NaN sum, even
    // the fall to -12 is no crossing.
    const Case cases[] = {
        {"pair 2: 0, 12, 12, -12, -12", 2, {{0, 0}, {12, 0}, {6, 6}, {-12, 0}, {-2, -10}}, {3, 4}},
        {"pair 1 and back up", 1, {{0, 0}, {11, 0}, {-11, 0}, {20, 0}}, {1, 2, 1}},
        {"exactly 10 is no crossing", 3, {{0, 0}, {10, 0}, {0, -10}, {0, 0}}, {}},
        {"no pair selected", -1, {{0, 0}, {12, 0}, {-12, 0}}, {}},
        {"pair 2.9 truncates its ids", 2.9f, {{0, 0}, {12, 0}}, {4}},
        {"pair 7 names no file", 7, {{0, 0}, {12, 0}, {-12, 0}}, {}},
        {"NaN flows start nothing", 2, {{0, 0}, {std::nanf(""), 0}, {-12, 0}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board for each case, so the log holds the startup sound and this case's breaths
        // and nothing else.
        Board b;
        GLOBAL_initPower = 1;
        b.set("HW_SNDID_BREATH_HEAD", c.breath);
        for (auto f : c.flows) {
            b.set("HW_FAL", f.first);
            b.set("HW_FAR", f.second);
            EXPECT_EQ(VOICE_Run(), 0);
        }
        std::vector<int> want = {rateOf(1, 3)};
        for (int id : c.throat)
            want.push_back(rateOf(0, id));
        EXPECT_EQ(b.rates(), want);
        auto bytes = b.playBytes();
        // Play 0 is the startup sound, hence i + 1. The second bound keeps a case with too few
        // plays from indexing past the end after the check above has reported it.
        for (size_t i = 0; i < c.throat.size() && i + 1 < bytes.size(); i++)
            expectSamples(bytes[i + 1], b.sound(0, c.throat[i]));
        EXPECT_EQ(b.request(), std::make_pair(-1, -1));
    }
}

TEST_F(VoiceEngine, BreathWaitsWhileAnotherRequestWaits)
{
    Board b;
    GLOBAL_initPower = 1;
    b.set("HW_SNDID_BREATH_HEAD", 2);
    // Gives the engine a sum from before the flow, so that the 12 below is a real crossing when
    // the next step compares the two.
    VOICE_Run();
    b.set("HW_SNDID_SPEECH", 5);
    b.set("HW_FAL", 12);
    VOICE_Run(); // speech 5 waits: the crossing is seen but not asked for
    VOICE_Run(); // the sum is 12 already: no crossing left
    std::vector<int> want = {rateOf(1, 3), rateOf(1, 5)};
    EXPECT_EQ(b.rates(), want);
}

TEST_F(VoiceEngine, VolumesOfTheTypes)
{
    Board b;
    GLOBAL_initPower = 1;
    // The throat volume sets all four types and the speech volume just its own, so the order
    // counts: a later throat value would overwrite the 20 set for speech.
    b.set("HW_SNDVOL_THROAT", 50);
    EXPECT_EQ(GLOBAL_VOICE_params.throatVolume, 50.0f);
    EXPECT_EQ(GLOBAL_VOICE_params.speechVolume, 50.0f);
    EXPECT_EQ(GLOBAL_VOICE_params.uaVolume, 50.0f);
    EXPECT_EQ(GLOBAL_VOICE_params.teethVolume, 50.0f);
    b.set("HW_SNDVOL_SPEECH", 20);
    EXPECT_EQ(GLOBAL_VOICE_params.speechVolume, 20.0f);
    EXPECT_EQ(GLOBAL_VOICE_params.uaVolume, 50.0f);

    struct Play {
        const char *name;
        float value;
        long raw;
    };
    // 0-127: 50 % gives 63, 20 % gives 25.
    const Play plays[] = {{"HW_SNDID_SPEECH", 5, 25}, {"HW_TEETH_BROKEN", 1, 63}};
    for (const Play &p : plays) {
        SCOPED_TRACE(p.name);
        b.set(p.name, p.value);
        VOICE_Run();
        EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(p.raw, p.raw));
    }
    // Not a number: kept, so later sounds do not go silent.
    b.set("HW_SNDVOL_THROAT", std::nanf(""));
    b.set("HW_SNDVOL_SPEECH", std::nanf(""));
    EXPECT_EQ(GLOBAL_VOICE_params.speechVolume, 20.0f);
    EXPECT_EQ(GLOBAL_VOICE_params.teethVolume, 50.0f);
    b.set("HW_SNDID_SPEECH", 6);
    VOICE_Run();
    EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(25L, 25L));
    EXPECT_EQ(b.rates().back(), rateOf(1, 6));
    // The frame count shows the sound was played whole, not merely started at the right rate.
    EXPECT_EQ(b.plays().back().frames(), 6 * 2048);

    // A volume of 0 or below mutes: the sound is consumed without a write,
    // and the next sound with a volume plays again.
    b.set("HW_SNDVOL_SPEECH", -5);
    size_t writes = b.card->writes().size();
    b.set("HW_SNDID_SPEECH", 7);
    VOICE_Run();
    EXPECT_EQ(b.card->writes().size(), writes);
    EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(0L, 0L));
    b.set("HW_SNDVOL_SPEECH", 40);
    // The same id as the muted one: setting a value that has not changed still asks for its sound.
    b.set("HW_SNDID_SPEECH", 7);
    VOICE_Run();
    EXPECT_EQ(b.rates().back(), rateOf(1, 7));
    EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(50L, 50L));
}

TEST_F(VoiceEngine, PatientSpeedOtherThanOneSilencesAndDrops)
{
    Board b;
    GLOBAL_initPower = 1;
    b.set("HW_PATSPEED", 2.0f);
    EXPECT_EQ(__atomic_load_n(&GLOBAL_voiceRun, __ATOMIC_RELAXED), 0);
    const size_t before = b.card->writes().size();
    // Requests are still taken in while the engine is silenced; it is the step that throws them
    // away. The teeth request has replaced the speech by then, so {3, 1} is what waits before each
    // step.
    for (int i = 0; i < 3; i++) {
        b.set("HW_SNDID_SPEECH", 5);
        b.set("HW_TEETH_BROKEN", 0);
        b.set("HW_TEETH_BROKEN", 1);
        EXPECT_EQ(b.request(), std::make_pair(3, 1));
        // The card is prepared again when its queue is thrown away, so a longer list of these log
        // lines is the sign of the drop.
        size_t drops = b.card->lines("prepare").size();
        VOICE_Run();
        EXPECT_EQ(b.request(), std::make_pair(-1, -1));
        EXPECT_GT(b.card->lines("prepare").size(), drops) << "queued samples dropped";
    }
    EXPECT_EQ(b.card->writes().size(), before);
    for (float speed : {0.0f, 1.0001f, -1.0f, std::nanf("")}) {
        b.set("HW_PATSPEED", speed);
        EXPECT_EQ(__atomic_load_n(&GLOBAL_voiceRun, __ATOMIC_RELAXED), 0) << speed;
    }
    b.set("HW_PATSPEED", 1.0f);
    b.set("HW_SNDID_SPEECH", 6);
    VOICE_Run();
    // None of the requests dropped while silenced comes back once the speed is 1 again.
    std::vector<int> want = {rateOf(1, 3), rateOf(1, 6)};
    EXPECT_EQ(b.rates(), want);
}

TEST_F(VoiceEngine, BadIdsAndMissingFilesLeaveTheNextRequestPlaying)
{
    Board b;
    GLOBAL_initPower = 1;
    // Files missing now: speech 6 (deleted between request and play) and the
    // preloaded UA 2, which plays from memory.
    ASSERT_EQ(unlink((b.rig.root + "/Sounds/Speech/6.wav").c_str()), 0);
    ASSERT_EQ(unlink((b.rig.root + "/Sounds/UA/2.wav").c_str()), 0);
    struct Bad {
        const char *what;
        std::vector<std::pair<const char *, float>> steps;
    };
    // Each of these passes the callback and is refused at the play. Speech 0.5 is above 0, so it
    // asks, but is cut to id 0. The UA rows lower the trigger before raising it, since the row
    // before may have left it up.
    const Bad bad[] = {
        {"speech with no file", {{"HW_SNDID_SPEECH", 99}}},
        {"speech file gone", {{"HW_SNDID_SPEECH", 6}}},
        {"speech id beyond every name", {{"HW_SNDID_SPEECH", 3e9f}}},
        {"speech 0.5 names id 0", {{"HW_SNDID_SPEECH", 0.5f}}},
        {"UA above the table", {{"HW_UA_SCRIPT_SOUND", 6}, {"HW_UA_SPEECH", 0}, {"HW_UA_SPEECH", 1}}},
        {"UA far above", {{"HW_UA_SCRIPT_SOUND", 1e30f}, {"HW_UA_SPEECH", 0}, {"HW_UA_SPEECH", 1}}},
        {"breath pair beyond the files",
         {{"HW_SNDID_BREATH_HEAD", 1e9f}, {"HW_FAL", 0}, {"HW_FAL", 20}}},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.what);
        const size_t writes = b.card->writes().size();
        for (auto &s : c.steps) {
            b.set(s.first, s.second);
            // Both flows must be seen by a step of their own; setting 0 and 20 without one in
            // between would show the engine just the 20.
            if (std::string(s.first) == "HW_FAL")
                VOICE_Run();
        }
        VOICE_Run();
        EXPECT_EQ(b.request(), std::make_pair(-1, -1)) << "request gone";
        EXPECT_EQ(b.card->writes().size(), writes);
        // Deselects the breath pair so that a later flow change in this test can't ask for its
        // sound.
        b.set("HW_SNDID_BREATH_HEAD", -1);
        b.set("HW_SNDID_SPEECH", 5);
        VOICE_Run();
        EXPECT_EQ(b.rates().back(), rateOf(1, 5));
        EXPECT_EQ(b.plays().back().frames(), 6 * 2048);
    }
    // Refused in turn: a speech without a file, a type above the last, a type below the first, a
    // teeth sound other than 1, and a UA id below 1.
    EXPECT_EQ(VOICE_PlaySound(1, 99, -1.0f), -1);
    EXPECT_EQ(VOICE_PlaySound(4, 1, -1.0f), -1);
    EXPECT_EQ(VOICE_PlaySound(-1, 1, -1.0f), -1);
    EXPECT_EQ(VOICE_PlaySound(3, 2, -1.0f), -1);
    EXPECT_EQ(VOICE_PlaySound(2, 0, -1.0f), -1);

    // The preloaded UA 2 plays though its file is gone.
    b.set("HW_UA_SCRIPT_SOUND", 2);
    b.set("HW_UA_SPEECH", 0);
    b.set("HW_UA_SPEECH", 1);
    VOICE_Run();
    EXPECT_EQ(b.rates().back(), rateOf(2, 2));
    expectSamples(b.playBytes().back(), b.sound(2, 2));
    EXPECT_GT(VOICE_PlaySound(3, 1, 70.0f), 0);
    // 70 % of 127 is 88.9, cut to 88: the volume passed in is used rather than the stored one.
    EXPECT_EQ(b.card->mixer("PCM"), std::make_pair(88L, 88L));
}

TEST_F(VoiceEngine, UaMissingAtPreloadIsRefusedAndTheNextPlays)
{
    Board b;
    GLOBAL_initPower = 1;
    // A table entry without samples: the card cannot be set up for it.
    SoundBuffer *ua5 = &GLOBAL_VOICEFILES_sounds[4];
    VOICEFILES_ReleaseSoundBuffer(ua5);
    // Set after the release, so the entry counts as a UA sound whatever the release does to its
    // type, and it is the samples that are lacking.
    ua5->type = SOUND_TYPE_UA;
    EXPECT_EQ(VOICE_PlaySound(2, 5, -1.0f), -1);
    b.set("HW_SNDID_SPEECH", 7);
    VOICE_Run();
    EXPECT_EQ(b.rates().back(), rateOf(1, 7));
}

TEST_F(VoiceEngine, CardWhoseWritesKeepFailing)
{
    Options o;
    // Makes writes fail with EIO from the first one on, so the startup sound fails as well. That
    // is why stdout is captured before the board is built.
    o.knobs = {{"faults", "1+=EIO"}};
    testing::internal::CaptureStdout();
    Board b(o);
    GLOBAL_initPower = 1;
    b.set("HW_SNDID_SPEECH", 5);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VOICE_Run(), 0);
    // The retries are bounded, so a broken card can hold up the periodic thread for a limited time
    // only.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::string out = testing::internal::GetCapturedStdout();
    // Each sound is tried once and VOICE_MAX_BLOCK_RETRIES times more.
    auto p = b.plays();
    // An ASSERT, because the lines below index both plays: the startup sound and speech 5.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].rate, rateOf(1, 3));
    EXPECT_EQ(p[1].rate, rateOf(1, 5));
    EXPECT_EQ(p[0].failed, 1 + VOICE_MAX_BLOCK_RETRIES);
    EXPECT_EQ(p[1].failed, 1 + VOICE_MAX_BLOCK_RETRIES);
    EXPECT_NE(out.find("|VOICE: ERROR ret -5 EPIPE 32 EIO 5\n"), std::string::npos);
    EXPECT_NE(out.find("sound abandoned"), std::string::npos);
    // And the next request is taken and tried too.
    b.set("HW_TEETH_BROKEN", 1);
    VOICE_Run();
    EXPECT_EQ(b.plays().back().rate, rateOf(3, 1));
    EXPECT_EQ(b.request(), std::make_pair(-1, -1));
}

TEST_F(VoiceEngine, LogLinesOfARequestAndItsPlay)
{
    Board b;
    GLOBAL_initPower = 1;
    testing::internal::CaptureStdout();
    b.set("HW_UA_SCRIPT_SOUND", 3);
    b.set("HW_UA_SPEECH", 1);
    VOICE_Run();
    b.set("HW_PATSPEED", 2);
    b.set("HW_SNDVOL_THROAT", 40);
    b.set("HW_SNDVOL_SPEECH", 40);
    b.set("HW_SNDID_BREATH_HEAD", 2);
    std::string out = testing::internal::GetCapturedStdout();
    const char *const lines[] = {
        "|VOICE: UA Value 3.000000\n",
        "|VOICE: Play Sound 2, 3\n",
        "|VOICE: Time to play a sound id 3 type 2\n",
        "|VOICE: Start playing new sound\n",
        "|VOICE: Play - Checksound 2 3\n",
        "VOICE: _PlaySound priority = 2\n",
        "|VOICE: Sound good to go....time to play ",
        "|VOICE: Finished playing release sound\n",
        "|VOICE: No longer playing\n",
        "|VOICE: Unmute PCM Device\n",
        "|VOICE: Play - Checksound 2 3 End\n\n",
        "|VOICE: Patient Speed Set to 2.000000. \n",
        "|VOICE: Volume set\n",
        "|VOICE: Set speech volume\n",
        "|VOICE: Play throat 2.000000\n",
    };
    // Each search begins where the last line was found, which is what checks the order. A line
    // that isn't found leaves the position alone, so the rest are still looked for.
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = out.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_NE(out.find("|Voice|"), std::string::npos) << "source name";
}

TEST_F(VoiceEngine, AValueArrivingDuringInitialisationIsKept)
{
    // An engine that answers the first subscription at once, on its own
    // thread: the value lands before VOICE_Init has finished.
    std::unique_ptr<Board> b;
    {
        std::lock_guard<std::mutex> g(gSubscribeMutex);
        gOnSubscribe = [](int index) {
            if (index != EFBVAR_FindRxByName("HW_SNDID_SPEECH"))
                return;
            // The value comes from another thread and is waited for inside the subscription.
            // Callbacks run under the voice lock, so a VOICE_Init that held it while subscribing
            // would hang here.
            std::thread agent([index] { EFBVAR_SetRxValue(index, 7.0f); });
            agent.join();
        };
    }
    b = std::make_unique<Board>();
    // The startup sound is played during initialisation too, and it must neither use up nor clear
    // the request that came in meanwhile.
    EXPECT_EQ(b->request(), std::make_pair(1, 7));
    EXPECT_EQ(GLOBAL_VOICE_params.speechId, 7.0f);
    GLOBAL_initPower = 1;
    VOICE_Run();
    EXPECT_EQ(b->rates().back(), rateOf(1, 7));
}

TEST_F(VoiceEngine, UaDuringSpeechCutsItWithinOnePeriod)
{
    Options o;
    o.heldCapture = true;
    Board b(o);
    GLOBAL_initPower = 1;
    // Held after the board is built, so the startup sound has already gone through.
    b.held->hold();
    // The script is set ahead of time and asks for nothing by itself, which leaves the trigger as
    // the single event that interrupts the speech.
    b.set("HW_UA_SCRIPT_SOUND", 3);
    b.set("HW_SNDID_SPEECH", 20);
    b.startRunner();
    // The long speech starts and soon blocks on the held capture.
    ASSERT_TRUE(waitFor([&] {
        auto p = b.plays();
        return p.size() == 2 && p[1].rate == rateOf(1, 20) && !p[1].writes.empty();
    }));
    // Waits until the number of writes stays the same from one poll to the next and over a further
    // 20 ms: the runner is then blocked inside a write, and n is the count it stopped at.
    size_t n = 0;
    ASSERT_TRUE(waitFor([&] {
        size_t now = b.plays()[1].writes.size();
        bool still = now == n;
        n = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return still && b.plays()[1].writes.size() == now;
    }));
    // Asked for while the runner is stuck in its write. Releasing the capture lets that write
    // finish, and the engine has to notice the UA before starting another.
    b.set("HW_UA_SPEECH", 1);
    b.held->release();
    ASSERT_TRUE(waitFor([&] {
        auto p = b.plays();
        return p.size() == 3 && p[2].frames() >= static_cast<long>(b.sound(2, 3).size() / 4);
    }));
    b.stopRunner();
    auto p = b.plays();
    EXPECT_EQ(p[2].rate, rateOf(2, 3));
    // At most the write under way when the request came.
    EXPECT_LE(p[1].writes.size(), n + 1);
    EXPECT_LT(p[1].frames(), kLong / 4) << "the speech was cut";
    // What the card still held of the speech is dropped, not played out.
    auto lines = b.card->logLines();
    // Finds the first log line with the UA's rate and the last write before it. What lies between
    // shows how the card left the speech: a stop throws the queue away, a drain would have played
    // it out.
    size_t ua = 0, lastSpeech = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("rate=" + std::to_string(rateOf(2, 3) + 1)) != std::string::npos) {
            ua = i;
            break;
        }
        if (lines[i].compare(0, 6, "write ") == 0)
            lastSpeech = i;
    }
    // Also guards the range below: if the UA's rate is never found, ua stays 0 and the test ends
    // here instead of building a backward range.
    ASSERT_GT(ua, lastSpeech);
    std::vector<std::string> between(lines.begin() + static_cast<long>(lastSpeech) + 1,
                                     lines.begin() + static_cast<long>(ua));
    EXPECT_NE(std::find(between.begin(), between.end(), "stop"), between.end());
    EXPECT_EQ(std::find(between.begin(), between.end(), "drain"), between.end());
    // The FIFO is read on its own time, so the bytes of all three plays must have arrived before
    // playBytes cuts them up.
    ASSERT_TRUE(waitFor([&] { return b.held->size() >= static_cast<size_t>(p[1].frames() + p[2].frames()) * 4 +
                                                         static_cast<size_t>(p[0].frames()) * 4; }));
    auto bytes = b.playBytes();
    EXPECT_TRUE(bytes[1] == b.sound(1, 20).substr(0, bytes[1].size())) << "speech is a prefix of its file";
    expectSamples(bytes[2], b.sound(2, 3));
}

TEST_F(VoiceEngine, SpeechDuringUaWaitsForItsEnd)
{
    Options o;
    o.heldCapture = true;
    Board b(o);
    GLOBAL_initPower = 1;
    b.held->hold();
    b.set("HW_UA_SCRIPT_SOUND", 4);
    b.set("HW_UA_SPEECH", 1);
    b.startRunner();
    ASSERT_TRUE(waitFor([&] {
        auto p = b.plays();
        return p.size() == 2 && p[1].rate == rateOf(2, 4) && !p[1].writes.empty();
    }));
    b.set("HW_SNDID_SPEECH", 5);
    // The waiting slot is free although a UA is playing, because the step took that request when
    // it started. The speech is therefore accepted, unlike one that meets a UA still waiting, and
    // it doesn't cut the UA since its priority is lower.
    EXPECT_EQ(b.request(), std::make_pair(1, 5));
    b.held->release();
    ASSERT_TRUE(waitFor([&] {
        auto p = b.plays();
        return p.size() == 3 && p[2].frames() == 6 * 2048;
    }));
    b.stopRunner();
    auto p = b.plays();
    // The equality can be exact because 262144 frames are whole periods and get no padding.
    EXPECT_EQ(p[1].frames(), kLong / 4) << "UA played to its end";
    EXPECT_EQ(p[2].rate, rateOf(1, 5));
}

TEST_F(VoiceEngine, CallbacksAndStepsOnTwoThreads)
{
    // Values arrive on an agent thread while the periodic thread plays; the
    // engine must stay consistent (and race-free under the thread checker).
    Board b;
    GLOBAL_initPower = 1;
    b.startRunner();
    std::thread agent([&] {
        for (int i = 0; i < 200; i++) {
            // Pairs 1 to 6, all of which have files. The flow below swings between 15 and -15,
            // past both thresholds, and the volume stays between 20 and 69, so it never mutes.
            b.set("HW_SNDID_BREATH_HEAD", static_cast<float>(1 + i % 6));
            b.set("HW_FAL", (i % 2) ? 15.0f : -15.0f);
            b.set("HW_SNDVOL_THROAT", static_cast<float>(20 + i % 50));
            if (i % 10 == 0)
                b.set("HW_SNDID_SPEECH", 5);
            if (i % 25 == 0) {
                b.set("HW_UA_SCRIPT_SOUND", 1);
                // Multiples of 25 are even and odd in turn, so the trigger alternates between 0
                // and 1 and rises anew at 25, 75, 125 and 175.
                b.set("HW_UA_SPEECH", static_cast<float>(i % 2));
            }
            if (i == 150)
                b.set("HW_PATSPEED", 2);
            if (i == 170)
                b.set("HW_PATSPEED", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    agent.join();
    // Nothing else here plays speech 12, so its rate shows that the engine still takes requests
    // after the load and after being silenced and resumed.
    b.set("HW_SNDID_SPEECH", 12);
    ASSERT_TRUE(waitFor([&] { return b.rates().back() == rateOf(1, 12); }));
    b.stopRunner();
    EXPECT_GT(b.rates().size(), 3u);
}

TEST_F(VoiceEngine, TheLockOutlivesTheCard)
{
    // The board main closes the card at its stop while the comm thread still
    // delivers values: their callbacks keep running under the voice lock.
    Board b;
    // The destructor closes the device once more, so closing twice has to work as well.
    VOICE_CloseSoundDevice();
    // A result of 0 means the lock was free and has now been taken, so it also shows that the
    // close did not leave it locked. It is given back before set(), whose callback needs it.
    ASSERT_EQ(pthread_mutex_trylock(&GLOBAL_VOICE_data.lock), 0) << "lock destroyed with the card";
    pthread_mutex_unlock(&GLOBAL_VOICE_data.lock);
    b.set("HW_SNDID_SPEECH", 5);
    EXPECT_EQ(b.request(), std::make_pair(1, 5));
}
