// The audio output driving the simulated sound card through the real ALSA
// library: what reaches the card, the mixer settings, the blocks of the
// playback loop and the recovery from failed writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "Firmware/HardwareEngine/CBS/Voice/VoiceOutput.h"
#include "sim/alsa/SimSoundCard.h"

using kora_test::SimSoundCard;

namespace {

// A sound record over bytes the test keeps.
SoundBuffer soundOf(std::string &bytes, int channels, int bits, int rate)
{
    // The record borrows the bytes of the string. The string has to outlive it and must not be
    // resized while the record is in use.
    SoundBuffer s;
    VOICEFILES_InitSoundBuffer(&s);
    s.data = reinterpret_cast<uint8_t *>(&bytes[0]);
    s.size = static_cast<int32_t>(bytes.size());
    s.channels = channels;
    s.bitsPerSample = bits;
    s.sampleRate = rate;
    s.bigEndian = 0;
    // The type selects the volume when a playback is given none of its own; for speech that is
    // GLOBAL_VOICE_params.speechVolume.
    s.type = SOUND_TYPE_SPEECH;
    return s;
}

// The output keeps its device, buffers and settings in globals, so whatever a test changes is put
// back here, also after an ASSERT has left the test early.
class VoiceOutput : public testing::Test {
protected:
    void TearDown() override
    {
        VOICE_CloseSoundDevice();
        // The tests point this at a vector on their own stack, which is gone by now; a later
        // playback must not find the old address.
        GLOBAL_VOICE_data.padBuffer = nullptr;
        GLOBAL_VOICE_data.padBufferBytes = 0;
        // -1 lies below the priorities used for playing here, so it stops no playback.
        GLOBAL_VOICE_data.requestedPriority = -1;
        GLOBAL_VOICE_params.speechVolume = 30.0f;
    }
};

} // namespace

TEST_F(VoiceOutput, TestPlaybackSendsTheSamplesAtThirtyPercent)
{
    SimSoundCard card;
    card.use();
    // 88200 bytes are 22050 frames of 4 bytes, one second of sound. This is not a whole number of
    // 2048-frame periods, so the match below also covers a short last write.
    std::string bytes = kora_test::pattern(88200);
    SoundBuffer s = soundOf(bytes, 2, 16, 22050);
    EXPECT_EQ(VOICE_RunTest(&s), 0);
    EXPECT_EQ(card.captured(), bytes);
    auto hw = card.lines("hw_params");
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_NE(hw[0].find("format=S16_LE channels=2"), std::string::npos) << hw[0];
    // 30 percent of the range 0 to 127 is 38.1, which is cut to 38 for both channels.
    EXPECT_EQ(card.mixer("PCM"), std::make_pair(38L, 38L));
    EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(1L, 1L));
    EXPECT_EQ(GLOBAL_VOICE_data.periodFrames, 2048);
    // Closed again, record zeroed.
    EXPECT_EQ(GLOBAL_VOICE_device.pcm, nullptr);
    EXPECT_EQ(VOICE_CloseSoundDevice(), -1);
}

// The sample width, channel count and byte order of the record decide the format requested from
// the card. The bytes themselves pass through unswapped, big-endian ones included.
TEST_F(VoiceOutput, FormatsReachTheCard)
{
    struct Case {
        // Only the value 1 selects big-endian here; 7 is treated like 0.
        int channels, bits, bigEndian;
        const char *format;
    };
    const Case cases[] = {
        {1, 8, 0, "format=U8 channels=1"},
        {2, 8, 0, "format=U8 channels=2"},
        {1, 16, 0, "format=S16_LE channels=1"},
        {2, 16, 1, "format=S16_BE channels=2"},
        {2, 16, 7, "format=S16_LE channels=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        SimSoundCard card;
        card.use();
        // 5000 divides evenly by the frame sizes used here, 1, 2 and 4 bytes, so no partial frame
        // is left over and the capture can equal the input.
        std::string bytes = kora_test::pattern(5000);
        SoundBuffer s = soundOf(bytes, c.channels, c.bits, 16000);
        s.bigEndian = c.bigEndian;
        VOICE_RunTest(&s);
        auto hw = card.lines("hw_params");
        ASSERT_EQ(hw.size(), 1u);
        EXPECT_NE(hw[0].find(c.format), std::string::npos) << hw[0];
        EXPECT_EQ(card.captured(), bytes);
    }
}

// Runs a file through the loader and on to the card, to show that both sides agree on the channel
// count after an expansion.
TEST_F(VoiceOutput, MonoFilesExpandedOrKept)
{
    for (int bits : {8, 16}) {
        for (uint8_t flag : {1, 0}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, flag " << int(flag));
            SimSoundCard card;
            card.use();
            std::string dir = kora_test::makeTempDir("mono");
            kora_test::Wav w;
            w.channels = 1;
            w.bits = static_cast<int16_t>(bits);
            w.samples = kora_test::pattern(6000, static_cast<unsigned>(bits));
            w.write(dir + "/m.wav");
            SoundBuffer s;
            VOICEFILES_InitSoundBuffer(&s);
            s.type = SOUND_TYPE_SPEECH;
            s.expandMono = flag;
            // Not compared with 0, because an expanded load returns a positive number: 6000 bytes
            // end in a block of 880, which gives 1760.
            ASSERT_GE(VOICEFILES_LoadSound(&s, (dir + "/m.wav").c_str()), 0);
            VOICE_RunTest(&s);
            // Only after the playback, which reads the samples straight from this record.
            VOICEFILES_ReleaseSoundBuffer(&s);
            kora_test::removeTree(dir);
            auto hw = card.lines("hw_params");
            ASSERT_EQ(hw.size(), 1u);
            EXPECT_NE(hw[0].find(flag ? "channels=2" : "channels=1"), std::string::npos);
            EXPECT_EQ(card.captured(), flag ? kora_test::duplicated(w.samples, bits / 8) : w.samples);
        }
    }
}

// The raw value is the minimum plus the given percentage of the range, with the fraction dropped:
// 75 percent on -50..50 is -50 + 75 = 25, and 0.5 percent of 127 is 0.635, so 0.
TEST_F(VoiceOutput, VolumeRawValues)
{
    struct Case {
        long min, max;
        float volume;
        // The switch follows the requested volume, not the raw value: 0.5 percent gives raw 0 with
        // the switch on, whereas 0, negative values and NaN turn it off.
        long raw, sw;
    };
    const Case cases[] = {
        {0, 127, 30.0f, 38, 1},   {0, 255, 30.0f, 76, 1},  {0, 127, 0.0f, 0, 0},
        {10, 200, 0.0f, 10, 0},   {10, 200, -5.0f, 10, 0}, {0, 127, 100.0f, 127, 1},
        {0, 127, 0.5f, 0, 1},     {-50, 50, 75.0f, 25, 1},
        // Out of range or not a number: kept on the element's range.
        {0, 127, 250.0f, 127, 1}, {0, 127, NAN, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " on " << c.min << ".." << c.max);
        // The switch starts at the opposite of the expected value, so a call that leaves it alone
        // fails the check.
        SimSoundCard card(kora_test::Knobs{{"volume_min", std::to_string(c.min)},
                           {"volume_max", std::to_string(c.max)},
                           {"volume_init", std::to_string(c.max)},
                           {"switch_init", c.sw ? "0" : "1"}});
        card.use();
        ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
        EXPECT_GE(VOICE_SetVolume(&GLOBAL_VOICE_device, c.volume), 0);
        EXPECT_EQ(card.mixer("PCM"), std::make_pair(c.raw, c.raw));
        EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(c.sw, c.sw));
        VOICE_CloseSoundDevice();
    }
    EXPECT_EQ(VOICE_SetVolume(nullptr, 30.0f), -1);
}

TEST_F(VoiceOutput, BlocksWithAndWithoutPadBuffer)
{
    // 16-bit stereo at 44100 Hz with a 2048-frame period: read size 8192.
    std::string bytes = kora_test::pattern(20000);
    // Filled with 0xAA so that leftovers would show: the captured tail has to be zero, which means
    // the output must clear the part behind the last samples.
    std::vector<uint8_t> pad(4 * 2048, 0xAA);
    struct Case {
        const char *name;
        // The size the output is told, and the one it has to go by. The last case announces 4096
        // bytes, less than the 8192 of one period, so the buffer may not be used.
        int32_t padBytes;
        // In frames: 20000 / 4 = 5000 = 2048 + 2048 + 904. With a usable pad buffer the last write
        // is filled up to 2048 frames, making 3 * 8192 = 24576 bytes in all.
        std::vector<long> writes;
        size_t captured;
    };
    const Case cases[] = {
        {"no pad buffer", 0, {2048, 2048, 904}, 20000},
        {"pad buffer", 4 * 2048, {2048, 2048, 2048}, 3 * 8192},
        // Sized for a smaller period than the card gave: a plain last block.
        {"pad buffer too small", 4 * 1024, {2048, 2048, 904}, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimSoundCard card;
        card.use();
        GLOBAL_VOICE_data.padBuffer = c.padBytes ? pad.data() : nullptr;
        GLOBAL_VOICE_data.padBufferBytes = c.padBytes;
        SoundBuffer s = soundOf(bytes, 2, 16, 44100);
        VOICE_RunTest(&s);
        EXPECT_EQ(card.writes(), c.writes);
        std::string got = card.captured();
        ASSERT_EQ(got.size(), c.captured);
        EXPECT_EQ(got.substr(0, 20000), bytes);
        EXPECT_EQ(got.substr(20000), std::string(c.captured - 20000, '\0'));
    }
}

// A failed write is followed by a new set-up of the card and the same block again, so nothing is
// lost or played twice. The sound is five full blocks and 100 bytes, which are 25 frames.
TEST_F(VoiceOutput, RecoveryRepeatsTheFailedBlock)
{
    // The numbers count write attempts, repeats included. In the last entry attempt 1 fails and 2
    // delivers the first block, then 3 and 4 both fail, so the second block gets through on its
    // third try.
    for (const char *fault : {"2=EPIPE", "2=EIO", "2=XRUN", "1=EIO,3=EPIPE,4=XRUN"}) {
        SCOPED_TRACE(fault);
        SimSoundCard card(kora_test::Knobs{{"faults", fault}});
        card.use();
        std::string bytes = kora_test::pattern(5 * 8192 + 100);
        SoundBuffer s = soundOf(bytes, 2, 16, 22050);
        VOICE_RunTest(&s);
        // writes() lists the successful writes and lines("write") all attempts. Three faults
        // therefore mean 9 lines, 6 writes and 4 hw_free calls.
        EXPECT_EQ(card.writes(), (std::vector<long>{2048, 2048, 2048, 2048, 2048, 25}));
        EXPECT_EQ(card.captured(), bytes);
        // Every failure was followed by a new set-up of the card.
        EXPECT_EQ(card.lines("hw_free").size(), card.lines("write").size() - 6 + 1)
            << "one hw_free per recovery plus the close";
    }
}

// A sound longer than the card's buffer goes in writes of as many whole
// periods as the buffer has room for, one short of the whole buffer; its
// last buffer goes period by period with the padded last period. A failed
// large write is repeated whole. The card receives the same bytes either way.
TEST_F(VoiceOutput, LongSoundGoesInWritesOfSeveralPeriods)
{
    std::vector<uint8_t> pad(4 * 2048, 0xAA);
    std::string bytes = kora_test::pattern(40 * 8192 + 100);
    // The buffer holds 32768 / 2048 = 16 periods, so a large write has 15. The sound takes 41
    // periods with its padded end: two large writes cover 30, and the remaining 11 fit the buffer
    // and go one at a time.
    std::vector<long> want = {15 * 2048, 15 * 2048};
    want.insert(want.end(), 11, 2048);
    for (const char *fault : {"", "2=EPIPE", "1=EIO,3=XRUN"}) {
        SCOPED_TRACE(fault);
        SimSoundCard card(kora_test::Knobs{{"faults", fault}});
        card.use();
        GLOBAL_VOICE_data.padBuffer = pad.data();
        GLOBAL_VOICE_data.padBufferBytes = static_cast<int32_t>(pad.size());
        SoundBuffer s = soundOf(bytes, 2, 16, 44100);
        VOICE_RunTest(&s);
        auto hw = card.lines("hw_params");
        ASSERT_FALSE(hw.empty());
        // The expected writes hold for this period and buffer size alone, so another set-up ends
        // the test here instead of giving confusing counts.
        ASSERT_NE(hw[0].find("period=2048 buffer=32768"), std::string::npos) << hw[0];
        EXPECT_EQ(card.writes(), want);
        std::string got = card.captured();
        ASSERT_EQ(got.size(), 41u * 8192);
        EXPECT_EQ(got.substr(0, bytes.size()), bytes);
        EXPECT_EQ(got.substr(bytes.size()), std::string(41 * 8192 - bytes.size(), '\0'));
    }
}

// Calls the loop directly, because VOICE_RunTest() would hide the error code. The order is fixed:
// open the device, set the parameters for the sound, then play.
TEST_F(VoiceOutput, DeviceThatKeepsFailingIsGivenUp)
{
    SimSoundCard card(kora_test::Knobs{{"faults", "3+=EIO"}});
    card.use();
    std::string bytes = kora_test::pattern(10 * 8192);
    SoundBuffer s = soundOf(bytes, 2, 16, 22050);
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    ASSERT_GE(VOICE_SetSoundParameters(&s), 0);
    // The second argument is the priority of this playback. The negative volume means that none
    // was given, and the volume of the sound's type applies.
    EXPECT_EQ(VOICE_PlaybackLoop(&s, 0, -1.0f), -EIO);
    EXPECT_EQ(card.writes().size(), 2u);
    // The third block: first try and VOICE_MAX_BLOCK_RETRIES more, then no
    // later block is tried.
    EXPECT_EQ(card.lines("write").size(), 2u + 1 + VOICE_MAX_BLOCK_RETRIES);
    VOICE_CloseSoundDevice();
    EXPECT_EQ(card.captured(), bytes.substr(0, 2 * 8192));
}

// Both mixer elements are needed. If one is missing, opening reports -1 and gives up the whole
// mixer, but the PCM stays open and usable, so the caller still has to close the device.
TEST_F(VoiceOutput, MissingElementsClosesTheMixerAndStillPlays)
{
    for (const char *gone : {"lodac", "pcm"}) {
        SCOPED_TRACE(gone);
        // The starting volume of 5 differs from the 38 that a 30 percent setting would give, so a
        // volume that was changed after all would be noticed.
        SimSoundCard card(kora_test::Knobs{{gone, "false"}, {"volume_init", "5"}});
        card.use();
        ASSERT_EQ(VOICE_OpenSoundDevice(), -1);
        EXPECT_NE(GLOBAL_VOICE_device.pcm, nullptr);
        EXPECT_EQ(GLOBAL_VOICE_device.mixer, nullptr);
        EXPECT_EQ(GLOBAL_VOICE_device.volumeElement, nullptr);
        EXPECT_EQ(GLOBAL_VOICE_device.switchElement, nullptr);
        // No mixer left to touch: the switch result (none) is 0.
        EXPECT_EQ(VOICE_SetVolume(&GLOBAL_VOICE_device, 30.0f), 0);
        VOICE_CloseSoundDevice();
        EXPECT_EQ(GLOBAL_VOICE_device.pcm, nullptr);

        // The test playback goes on without the mixer and plays the sound.
        std::string bytes = kora_test::pattern(9000);
        SoundBuffer s = soundOf(bytes, 2, 16, 22050);
        EXPECT_EQ(VOICE_RunTest(&s), 0);
        EXPECT_EQ(card.captured(), bytes);
        // Looks at the element that does exist: it too keeps its starting value, since the mixer
        // was closed as a whole.
        if (std::string(gone) == "lodac")
            EXPECT_EQ(card.mixer("PCM"), std::make_pair(5L, 5L));
        else
            EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(1L, 1L));
    }
}

TEST_F(VoiceOutput, SwitchOffConsumesTheSoundWithoutWriting)
{
    SimSoundCard card;
    card.use();
    std::string bytes = kora_test::pattern(30000);
    SoundBuffer s = soundOf(bytes, 2, 16, 22050);
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    ASSERT_GE(VOICE_SetSoundParameters(&s), 0);
    // The playback below gives no volume, so it takes this one. Zero turns the switch off, and the
    // loop returns 0 without sending a block.
    GLOBAL_VOICE_params.speechVolume = 0.0f;
    EXPECT_EQ(VOICE_PlaybackLoop(&s, 0, -1.0f), 0);
    EXPECT_TRUE(card.lines("write").empty());
    EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(0L, 0L));
    // An explicit volume wins over the type's volume.
    EXPECT_GT(VOICE_PlaybackLoop(&s, 0, 50.0f), 0);
    // 50 percent of 127 is 63.5, cut to 63.
    EXPECT_EQ(card.mixer("PCM"), std::make_pair(63L, 63L));
    // 30000 bytes are 7500 frames: three periods of 2048 and a rest of 1356.
    EXPECT_EQ(card.writes().size(), 4u);
}

TEST_F(VoiceOutput, HigherPriorityRequestStopsThePlayback)
{
    SimSoundCard card;
    card.use();
    std::string bytes = kora_test::pattern(30000);
    SoundBuffer s = soundOf(bytes, 2, 16, 22050);
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    ASSERT_GE(VOICE_SetSoundParameters(&s), 0);
    // The request is in place before the loop starts, and 2 is above the playback's own priority
    // of 1, so not even the first block goes out.
    __atomic_store_n(&GLOBAL_VOICE_data.requestedPriority, 2, __ATOMIC_RELAXED);
    EXPECT_EQ(VOICE_PlaybackLoop(&s, 1, -1.0f), 0);
    EXPECT_TRUE(card.lines("write").empty());
    // Equal priority does not stop it.
    EXPECT_GT(VOICE_PlaybackLoop(&s, 2, -1.0f), 0);
    EXPECT_EQ(card.writes().size(), 4u);
}

// A refused format gives a negative result but leaves the device usable, so a later valid set-up
// succeeds without opening it again.
TEST_F(VoiceOutput, ConfigurationRefusals)
{
    SimSoundCard card;
    card.use();
    EXPECT_EQ(VOICE_SetSoundParameters(nullptr), -1); // no device open
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    std::string bytes = kora_test::pattern(4000);
    SoundBuffer s24 = soundOf(bytes, 2, 24, 22050);
    EXPECT_LT(VOICE_SetSoundParameters(&s24), 0);
    // VOICE_RunTest() opens and closes the device on its own, so the one opened above is closed
    // first.
    VOICE_CloseSoundDevice();
    // Its result is 0 although the format is refused, so the missing write lines are the real
    // evidence.
    EXPECT_EQ(VOICE_RunTest(&s24), 0);
    EXPECT_TRUE(card.lines("write").empty()) << "a 24-bit sound is not played";
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    SoundBuffer none = soundOf(bytes, 0, 16, 22050);
    EXPECT_LT(VOICE_SetSoundParameters(&none), 0);
    // The default format still configures afterwards.
    EXPECT_GE(VOICE_SetSoundParameters(nullptr), 0);
    auto hw = card.lines("hw_params");
    ASSERT_FALSE(hw.empty());
    // Looks at the last entry, since earlier set-ups may be in the log too. With a device open, a
    // null sound means 16-bit little-endian stereo.
    EXPECT_NE(hw.back().find("format=S16_LE channels=2"), std::string::npos);

    // Nothing to play: no writes.
    SoundBuffer empty = soundOf(bytes, 2, 16, 22050);
    empty.size = 0;
    // A size of 0 and a null data pointer are each enough for a refusal, which is why the second
    // check restores a positive size.
    EXPECT_EQ(VOICE_PlaybackLoop(&empty, 0, -1.0f), -1);
    empty.data = nullptr;
    empty.size = 100;
    EXPECT_EQ(VOICE_PlaybackLoop(&empty, 0, -1.0f), -1);
    EXPECT_TRUE(card.lines("write").empty());

    EXPECT_GE(VOICE_CloseSoundDevice(), 0);
    EXPECT_EQ(VOICE_CloseSoundDevice(), -1);
    EXPECT_EQ(VOICE_RunTest(nullptr), 0) << "opens and closes, plays nothing";
}

TEST_F(VoiceOutput, NegativeHeaderFieldsAreNotPlayed)
{
    // A WAV header with channels -1, 8-bit samples of width -8 and block
    // align 1 passes the loader; its product must not pass for a 1-byte
    // frame while the card takes 4-byte frames.
    SimSoundCard card;
    card.use();
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    // A null sound sets the card to 16-bit stereo, 2 * 2 = 4 bytes a frame. The record below gives
    // -1 * -8 / 8 = 1, so the signs have to be checked one by one and not just in the product.
    ASSERT_GE(VOICE_SetSoundParameters(nullptr), 0);
    std::string bytes = kora_test::pattern(4000);
    SoundBuffer s = soundOf(bytes, -1, -8, 22050);
    EXPECT_EQ(VOICE_PlaybackLoop(&s, 0, -1.0f), -1);
    EXPECT_TRUE(card.lines("write").empty());
}

TEST_F(VoiceOutput, StateCheckActsOnceOnEachNewState)
{
    // Makes the first write fail as an underrun, which brings the real PCM into the XRUN state
    // that the handler is then given.
    SimSoundCard card(kora_test::Knobs{{"faults", "1=XRUN"}});
    card.use();
    std::string bytes = kora_test::pattern(8192);
    SoundBuffer s = soundOf(bytes, 2, 16, 22050);
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    ASSERT_GE(VOICE_SetSoundParameters(&s), 0);
    // Turns the switch on first; otherwise the muting checked below could not be told from a
    // switch that was off all along.
    ASSERT_EQ(VOICE_SetVolume(&GLOBAL_VOICE_device, 30.0f), 0);
    snd_pcm_t *pcm = GLOBAL_VOICE_device.pcm;
    snd_pcm_prepare(pcm);
    // 2048 frames of 4 bytes are exactly the 8192 bytes of the pattern, so the write does not read
    // past its end.
    ASSERT_EQ(snd_pcm_writei(pcm, bytes.data(), 2048), -EPIPE);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);

    // XRUN: muted, then set up again and prepared.
    VOICE_HandleState(SND_PCM_STATE_XRUN, 1);
    EXPECT_EQ(GLOBAL_VOICE_device.lastState, SND_PCM_STATE_XRUN);
    EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(0L, 0L));
    EXPECT_EQ(card.lines("hw_free").size(), 1u);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    // The same state again is left alone.
    size_t events = card.logLines().size();
    VOICE_HandleState(SND_PCM_STATE_XRUN, 1);
    // An unchanged log shows that the second call did not reach the card at all. The handler
    // compares the state with lastState, which the first call had set.
    EXPECT_EQ(card.logLines().size(), events);

    // SETUP: prepared.
    snd_pcm_drop(pcm);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
    // SETUP differs from the remembered XRUN, so the handler acts again.
    VOICE_HandleState(snd_pcm_state(pcm), 1);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(GLOBAL_VOICE_device.lastState, SND_PCM_STATE_SETUP);
}

// The words are indexed by ALSA's state numbers, 0 for open up to 8 for disconnected; anything
// outside gives a null pointer, which a caller has to expect before printing.
TEST_F(VoiceOutput, StateWordsAndElementLookup)
{
    EXPECT_STREQ(VOICE_StateWord(0), "SOUND_STATE_OPEN");
    EXPECT_STREQ(VOICE_StateWord(4), "SOUND_STATE_XRUN");
    EXPECT_STREQ(VOICE_StateWord(8), "SOUND_STATE_DISCONNECTED");
    EXPECT_EQ(VOICE_StateWord(9), nullptr);
    EXPECT_EQ(VOICE_StateWord(-1), nullptr);
    EXPECT_EQ(VOICE_FindMixerElement(nullptr, "PCM"), nullptr);

    SimSoundCard card;
    card.use();
    ASSERT_EQ(VOICE_OpenSoundDevice(), 0);
    snd_mixer_t *m = GLOBAL_VOICE_device.mixer;
    EXPECT_EQ(VOICE_FindMixerElement(m, nullptr), nullptr);
    // Names have to match in full: neither a beginning such as "PC" nor a trailing space finds an
    // element.
    EXPECT_EQ(VOICE_FindMixerElement(m, "PC"), nullptr);
    EXPECT_EQ(VOICE_FindMixerElement(m, "LO DAC "), nullptr);
    // The lookup gives the very elements that opening the device stored, so both refer to the same
    // mixer controls.
    EXPECT_EQ(VOICE_FindMixerElement(m, "PCM"), GLOBAL_VOICE_device.volumeElement);
    EXPECT_EQ(VOICE_FindMixerElement(m, "LO DAC"), GLOBAL_VOICE_device.switchElement);
}
