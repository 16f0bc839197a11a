// voicetest FLAG FILE [FILE ...]: plays WAV files one after the other
// through the board's audio output. FLAG 1 expands mono files to two
// channels. "-v" anywhere prints the version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "Firmware/HardwareEngine/CBS/Voice/VoiceOutput.h"
#include "Firmware/HardwareEngine/Version.h"

int main(int argc, char **argv)
{
    VERSION_processCommandLine(argc, argv);
    if (argc < 3)
        return 0;
    // Parsed without error check: anything that is not a number reads as 0.
    const uint8_t flag = static_cast<uint8_t>(std::strtol(argv[1], nullptr, 10));
    for (int i = 2; i < argc; i++) {
        std::printf("Play sound [%s]\n", argv[i]);
        SoundBuffer sound;
        VOICEFILES_InitSoundBuffer(&sound);
        sound.type = SOUND_TYPE_SPEECH;
        sound.expandMono = flag;
        if (VOICEFILES_LoadSound(&sound, argv[i]) == -1) {
            std::printf("Sound file [%s] format is not supported\n", argv[i]);
            // A sound refused half way may already hold samples.
            VOICEFILES_ReleaseSoundBuffer(&sound);
            continue;
        }
        VOICE_RunTest(&sound);
        VOICEFILES_ReleaseSoundBuffer(&sound);
        std::fflush(stdout);
        sleep(2);
    }
    return 0;
}
