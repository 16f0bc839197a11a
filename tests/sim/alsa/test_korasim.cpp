// The simulated sound card with ALSA's own tools, which are built without
// sanitizers: the plugins must load into them, capture what aplay plays,
// and keep the mixer settings amixer makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/alsa/SimSoundCard.h"

using kora_test::SimSoundCard;

namespace {

// Each test makes its own SimSoundCard, runs aplay or amixer through the shell with
// ALSA_CONFIG_PATH pointing at that card's configuration, and then reads the outcome back through
// the card object. The commands are separate processes, so a result seen here has left the tool
// that made it. sh() gives the command's exit status, or -1 when the shell did not exit normally.
int sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(KoraSimCard, AplayReachesTheCapture)
{
    SimSoundCard card;
    kora_test::Wav w;
    w.rate = 44100;
    w.samples = kora_test::pattern(44100);
    w.write(card.dir + "/a.wav");
    ASSERT_EQ(sh("ALSA_CONFIG_PATH=" + card.conf + " aplay -q -D hw:0,0 " + card.dir +
                 "/a.wav >" + card.dir + "/aplay.out 2>&1"),
              0)
        << kora_test::readFile(card.dir + "/aplay.out");
    std::string got = card.captured();
    // aplay fills its last period with silence.
    ASSERT_GE(got.size(), w.samples.size());
    EXPECT_EQ(got.substr(0, w.samples.size()), w.samples);
    // Anything past the pattern must be zero bytes, which is silence in S16_LE.
    EXPECT_EQ(got.substr(w.samples.size()), std::string(got.size() - w.samples.size(), '\0'));
    auto hw = card.lines("hw_params");
    // A single hw_params line means the stream was configured once.
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_NE(hw[0].find("format=S16_LE channels=2 rate=44100"), std::string::npos) << hw[0];
}

TEST(KoraSimCard, AmixerSettingsOutliveTheProcess)
{
    // The raised maximum makes room for 200 and shows up again in the limits that amixer prints
    // below.
    SimSoundCard card(kora_test::Knobs{{"volume_max", "255"}});
    std::string env = "ALSA_CONFIG_PATH=" + card.conf + " ";
    ASSERT_EQ(sh(env + "amixer -q -D hw:0 sset PCM 200"), 0);
    ASSERT_EQ(sh(env + "amixer -q -D hw:0 sset 'LO DAC' off"), 0);
    EXPECT_EQ(card.mixer("PCM"), std::make_pair(200L, 200L));
    // A switch turned off reads back as 0 on both channels.
    EXPECT_EQ(card.mixer("LO DAC"), std::make_pair(0L, 0L));
    ASSERT_EQ(sh(env + "amixer -D hw:0 sget PCM >" + card.dir + "/get.out"), 0);
    EXPECT_NE(kora_test::readFile(card.dir + "/get.out").find("Limits: Playback 0 - 255"),
              std::string::npos);
}

TEST(KoraSimCard, FaultsReachThePlayer)
{
    SimSoundCard card(kora_test::Knobs{{"faults", "1+=EIO"}});
    kora_test::Wav w;
    w.samples = kora_test::pattern(20000);
    w.write(card.dir + "/a.wav");
    EXPECT_NE(sh("ALSA_CONFIG_PATH=" + card.conf + " aplay -q -D hw:0,0 " + card.dir +
                 "/a.wav >/dev/null 2>&1"),
              0);
    EXPECT_EQ(card.captured(), "");
    // The failed write is still logged, so the player got as far as writing.
    EXPECT_FALSE(card.lines("write 1 frames").empty());
}
