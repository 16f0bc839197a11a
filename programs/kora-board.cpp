// kora-board [-i ADDRESS] [-simid N] [-port N] [-v]: the board main of the
// hardware engine. Brings the engine up in its fixed order (variable store, FPGA
// interface, the engine's address, comm thread, voice engine), runs the
// voice engine's periodic step on a thread of its own, and stops cleanly on
// SIGTERM or SIGINT.
//
// Before the voice engine starts, the board in slot 0 gets the register
// "audio_config" that powers the audio amplifier: no register map has it,
// and it must be added before any handle of that board is handed out.
//
// The board also publishes one value of its own, "HW_AUDIO_POWER": the
// value of "audio_config" as read back from the board (0 off, 15 on).
//
// "-port N" (1 to 65535, default 55580) is the board's own addition: the
// engine's TCP port, for rigs where the engine does not listen on the
// default.
//
// Exit status: 0 after a clean stop, 1 when the engine could not be brought
// up, 2 for a bad port (the comm thread ends the process with its own
// status on its failures).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "CommThread.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/CBS/Voice/Voice.h"
#include "Version.h"

namespace {

// How often the voice engine's periodic step runs: one tick of the
// engine's timers.
const int32_t kVoicePeriodUs = 12000;
// How often the main thread looks at the audio power it publishes.
const long kWatchPeriodNs = 500L * 1000 * 1000;

ZENTCondMutexPair gVoiceWake;
int gVoiceStop = 0; // written and read under gVoiceWake's mutex

bool voiceStopping()
{
    lockZENTCondMutexPair(&gVoiceWake);
    bool stop = gVoiceStop != 0;
    unlockZENTCondMutexPair(&gVoiceWake);
    return stop;
}

void *voiceThread(void *)
{
    pthread_setname_np(pthread_self(), "voice");
    while (!voiceStopping()) {
        VOICE_Run();
        // Cut short by the main thread when it stops.
        lockZENTCondMutexPair(&gVoiceWake);
        if (!gVoiceStop)
            waitZENTCondForDuration(&gVoiceWake, kVoicePeriodUs);
        unlockZENTCondMutexPair(&gVoiceWake);
    }
    return nullptr;
}

// The audio power register on the board in slot 0, added after the board's
// own table. Returns its handle, or NULL when slot 0 holds no board.
FPGARegisterElement *addAudioRegister()
{
    FPGABoard *board = FPGA_GetBoard(0);
    if (!board) {
        puts("kora-board: no board in slot 0, the audio power cannot be switched");
        return nullptr;
    }
    RegisterDefinition *definition = board->type == FPGA_BOARD_HEAD
                                         ? GLOBAL_FPGA_data.headDefinition
                                         : GLOBAL_FPGA_data.torsoDefinition;
    if (FPGA_CreateRegister(definition, "audio_config", board->registerCount, board, 1) != 0) {
        puts("kora-board: cannot add audio_config to the board in slot 0");
        return nullptr;
    }
    return FPGA_GetRegister("audio_config", 0);
}

// Signals are taken by the main thread only: every thread started from here
// on inherits the mask.
void blockStopSignals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
    // A peer that goes away must not end the board through a write.
    signal(SIGPIPE, SIG_IGN);
}

// The value of "-port", 0 when it is not given, -1 when it is bad.
int portOption(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-port") != 0)
            continue;
        if (i + 1 >= argc) {
            fprintf(stderr, "kora-board: -port needs a value\n");
            return -1;
        }
        errno = 0;
        char *end = nullptr;
        long v = strtol(argv[i + 1], &end, 10);
        if (errno != 0 || end == argv[i + 1] || *end != '\0' || v < 1 || v > 65535) {
            fprintf(stderr, "kora-board: bad port '%s' (1 to 65535)\n", argv[i + 1]);
            return -1;
        }
        return static_cast<int>(v);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    VERSION_processCommandLine(argc, argv);
    const int port = portOption(argc, argv);
    if (port < 0)
        return 2;
    sigset_t stopSignals;
    blockStopSignals(&stopSignals);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    initZENTCondMutexPair(&gVoiceWake);

    EFBVAR_Init();
    const int audioPower = EFBVAR_AddTxVariable("HW_AUDIO_POWER", 0.0f, 0, 0);

    FPGA_Init(nullptr);
    FPGARegisterElement *audio = addAudioRegister();
    FPGA_Start(nullptr);

    COMMTHREAD_processCommandLine(argc, argv);
    if (port > 0)
        GLOBAL_COMMTHREAD_ipPort = port;
    COMMTHREAD_initCommThread(&GLOBAL_FPGA_Scheduler);

    VOICE_Init();
    pthread_t voice;
    if (createZENTThread(&voice, voiceThread, nullptr) != 0) {
        puts("kora-board: cannot start the voice thread");
        return 1;
    }
    puts("kora-board: running");

    int16_t published = -1;
    int sig = 0;
    const struct timespec watch = {0, kWatchPeriodNs};
    for (;;) {
        if (audio) {
            int16_t now = FPGADEAMON_ReadRegister(audio);
            if (now != published) {
                EFBVAR_SetTxValue(audioPower, static_cast<float>(now));
                published = now;
            }
        }
        sig = sigtimedwait(&stopSignals, nullptr, &watch);
        if (sig == SIGTERM || sig == SIGINT)
            break;
    }

    printf("kora-board: %s, stopping\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    VOICE_Shutdown();
    lockZENTCondMutexPair(&gVoiceWake);
    gVoiceStop = 1;
    signalZENTCondMutex(&gVoiceWake);
    unlockZENTCondMutexPair(&gVoiceWake);
    joinZENTThread(voice, nullptr);

    // What is queued on the card plays out; the card is closed.
    VOICE_CloseSoundDevice();
    puts("kora-board: stopped");
    fflush(stdout);
    // The comm thread, its agent and the scheduler have no end of their own
    // on the board: they run until the process ends, and the process ends
    // here without running exit handlers under them.
    _exit(0);
}
