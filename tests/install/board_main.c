/* A board main built outside the tree: only the installed headers and
 * `pkg-config --cflags --libs kora-hwengine`. It drives each layer of the
 * library through its C interface and prints one line per check. Run with
 * KORA_ROOT set to a scratch folder holding Sounds/Speech/1.wav.
 *
 * "board_main engine -i ADDRESS -simid N" then brings the whole engine up
 * in the board's order, as an outer board main does: variable store, FPGA
 * interface with "audio_config" added to the board in slot 0 before it
 * starts, the engine's address from the command line, comm thread, voice
 * engine (startup sound), and two periodic steps, the first of which
 * powers the audio. That needs the rig: a sound card through
 * ALSA_CONFIG_PATH, a register file with a board in slot 0
 * (KORA_FPGA_SIM), the definition files and Sounds/Speech/3.wav under
 * KORA_ROOT. No engine is needed: the comm thread is sent to a port that
 * refuses, and keeps trying. */
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "Firmware/HardwareEngine/BoardPath.h"
#include "Firmware/HardwareEngine/CBS/Voice/Voice.h"
#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "Firmware/HardwareEngine/CommThread.h"
#include "Firmware/HardwareEngine/EFBVar.h"
#include "Firmware/HardwareEngine/FPGAInterface.h"
#include "Firmware/HardwareEngine/Version.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures;

static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        failures++;
}

static float seen = -1.0f;

static void onValue(int index, float value, void *context)
{
    (void)index;
    (void)context;
    seen = value;
}

/* A loopback port that refuses connections while the socket stays bound
 * (bound, never listening): the comm thread has no engine to reach. 0 when
 * none could be had. */
static int refusingPort(void)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return 0;
    }
    return ntohs(a.sin_port); /* fd stays open to the end of the process */
}

/* The board's order of calls, through the installed library only. */
static void engine(int argc, char **argv)
{
    FPGABoard *torso;
    FPGARegisterElement *audio;
    int port = refusingPort();

    check(EFBVAR_Init() == 0, "engine: variable store");
    check(FPGA_Init(NULL) == 0, "engine: FPGA interface");
    torso = FPGA_GetBoard(0);
    check(torso != NULL && FPGA_CreateRegister(GLOBAL_FPGA_data.torsoDefinition, "audio_config",
                                               torso->registerCount, torso, 1) == 0,
          "engine: audio_config added to the board in slot 0");
    audio = FPGA_GetRegister("audio_config", 0);
    check(audio != NULL, "engine: audio_config found");
    check(FPGA_Start(NULL) == 0, "engine: FPGA thread started");
    COMMTHREAD_processCommandLine(argc, argv);
    check(port > 0, "engine: a refusing port for the comm thread");
    GLOBAL_COMMTHREAD_ipPort = port;
    check(COMMTHREAD_initCommThread(&GLOBAL_FPGA_Scheduler) == 0, "engine: comm thread");
    check(VOICE_Init() == 0, "engine: voice engine (startup sound played)");
    check(FPGADEAMON_ReadRegister(audio) == VOICE_AUDIO_POWER_OFF, "engine: audio power off");
    check(VOICE_Run() == 0 && VOICE_Run() == 0, "engine: two periodic steps");
    check(FPGADEAMON_ReadRegister(audio) == VOICE_AUDIO_POWER_ON, "engine: audio power on");
    VOICE_Shutdown();
    VOICE_CloseSoundDevice();
}

int main(int argc, char **argv)
{
    static const char defs[] =
        "<registerDefinition board=\"torso\" boardType=\"3\" version=\"1\">"
        "<register name=\"control\" address=\"0x00B\" width=\"16\" access=\"rw\" reset=\"0\"/>"
        "</registerDefinition>";
    char path[BOARDPATH_MAX];
    char name[VOICEFILES_NAME_MAX];
    ZENTArray array;
    SoundBuffer sound;
    RegisterDefinition *definition;
    float value = 0.0f;
    int v = 7, index, *got;

    VERSION_processCommandLine(argc, argv);
    check(strcmp(VERSION_GetVersion(), "1.7.4") == 0, "version 1.7.4");

    if (argc > 1 && strcmp(argv[1], "engine") == 0) {
        engine(argc, argv);
        printf("board main: %d failure(s)\n", failures);
        fflush(stdout);
        /* The comm thread and the scheduler run to the end of the process,
         * as on the board: no exit handlers under them. */
        _exit(failures == 0 ? 0 : 1);
    }

    memset(&array, 0, sizeof array);
    check(initZENTArray(&array, 4, 4, (int)sizeof(int)) == 0 && array.add(&array, -1, &v) == 0 &&
              (got = (int *)array.get(&array, -1)) != NULL && *got == 7,
          "foundation array");
    deleteZENTArray(&array);

    check(EFBVAR_Init() == 0, "variable store initialised");
    index = EFBVAR_AddRxVariable("HW_SNDID_SPEECH", 0.0f, 0, 0);
    check(index >= 0 && EFBVAR_FindRxByName("HW_SNDID_SPEECH") == index, "Rx variable created");
    EFBVAR_AddRxCallback(index, NULL, onValue); /* its result is -1 whatever happens */
    check(EFBVAR_SetRxValue(index, 3.0f) == 0 &&
              seen == 3.0f && EFBVAR_GetRxValue(index, &value) == 1 && value == 3.0f,
          "Rx value set, callback called, value read back");

    check(VOICEFILES_GetSoundFileName(name, SOUND_TYPE_SPEECH, 1) == 0 &&
              strcmp(name, "/Sounds/Speech/1.wav") == 0,
          "speech file name");
    check(BOARDPATH_Make(path, sizeof path, name) != NULL, "board path of the speech file");
    VOICEFILES_InitSoundBuffer(&sound);
    sound.expandMono = 0;
    check(VOICEFILES_LoadSound(&sound, path) == 0 && sound.channels == 1 && sound.bitsPerSample == 16 &&
              sound.sampleRate == 22050 && sound.size > 0,
          "speech file loaded: mono, 16 bits, 22050 Hz");
    VOICEFILES_ReleaseSoundBuffer(&sound);

    definition = createRegisterDefinitionFromText(defs, sizeof defs - 1);
    check(definition != NULL, "register definition read");
    destroyRegisterDefinition(definition);

    printf("board main: %d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
