// kora-board [-i ADDRESS] [-simid N] [-port N] [-find NAME [-find-wait S]
//            [-node N] [-find-if ADDRESS]] [-v]: the board main of the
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
// "-find NAME" looks the engine up by name on the training network instead
// of taking "-i": the board joins as core service node N ("-node", default
// 2, 1 to 32767) on the interface "-find-if" (default 127.0.0.1), listens
// for engines advertising themselves (the default advertisement and
// signalling groups of the core service router) for up to "-find-wait"
// seconds (default 10, 1 to 3600), and connects to the first engine whose
// name begins with NAME ("" takes the first engine heard). When none is
// heard the comm thread connects to the configured address ("-i", or
// 127.0.0.1 and port 55580). The node stays on the network while the board
// runs.
//
// Exit status: 0 after a clean stop, 1 when the engine could not be brought
// up, 2 for a bad port or a bad look-up option (the comm thread ends the process with its own
// status on its failures).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "CommThread.h"
#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/CBS/Voice/Voice.h"
#include "Version.h"

namespace {

// How often the voice engine's periodic step runs: one tick of the
// engine's timers.
const int32_t kVoicePeriodUs = 12000;
// How long the idle voice thread sleeps when nothing tells it of a change:
// every change a callback takes in wakes it at once, so this only bounds
// the wait for the card's state checks.
const int32_t kVoiceIdleUs = 500000;
// How often the main thread looks at the audio power it publishes.
const long kWatchPeriodNs = 500L * 1000 * 1000;

ZENTCondMutexPair gVoiceWake;
int gVoiceStop = 0; // written and read under gVoiceWake's mutex
int gVoiceKick = 0; // a change came in since the step began; same mutex

// The voice engine's wake handler: runs on the callback's thread.
void kickVoice()
{
    lockZENTCondMutexPair(&gVoiceWake);
    gVoiceKick = 1;
    unlockZENTCondMutexPair(&gVoiceWake);
    signalZENTCondMutex(&gVoiceWake);
}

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
        // A change that comes in during the step keeps the mark set, so the
        // next step follows at once (a breath crossing during a sound is
        // still seen after it).
        lockZENTCondMutexPair(&gVoiceWake);
        gVoiceKick = 0;
        unlockZENTCondMutexPair(&gVoiceWake);
        VOICE_Run();
        // Idle, the thread sleeps until a change comes in: at rest the
        // board then has one thread fewer waking every period. Cut short
        // by the main thread when it stops.
        const int32_t wait = VOICE_IsIdle() ? kVoiceIdleUs : kVoicePeriodUs;
        lockZENTCondMutexPair(&gVoiceWake);
        if (!gVoiceStop && !gVoiceKick)
            waitZENTCondForDuration(&gVoiceWake, wait);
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

// The text after "option", or NULL when the option is not given.
const char *textOption(int argc, char **argv, const char *option)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], option) == 0)
            return argv[i + 1];
    return nullptr;
}

// A number option in [low, high]: its value, fallback when absent, -1 when bad.
long numberOption(int argc, char **argv, const char *option, long low, long high, long fallback)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], option) != 0)
            continue;
        if (i + 1 >= argc) {
            fprintf(stderr, "kora-board: %s needs a value\n", option);
            return -1;
        }
        errno = 0;
        char *end = nullptr;
        long v = strtol(argv[i + 1], &end, 10);
        if (errno != 0 || end == argv[i + 1] || *end != '\0' || v < low || v > high) {
            fprintf(stderr, "kora-board: bad %s '%s' (%ld to %ld)\n", option, argv[i + 1], low, high);
            return -1;
        }
        return v;
    }
    return fallback;
}

struct FindOptions {
    const char *name = nullptr; // NULL: no look-up
    long waitSeconds = 10;
    long node = 2;
    uint32_t interface = 0x7F000001u;
};

// 0, or -1 after a message for a bad option.
int findOptions(int argc, char **argv, FindOptions *f)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-find") == 0 && i + 1 >= argc) {
            fprintf(stderr, "kora-board: -find needs a name\n");
            return -1;
        }
    f->name = textOption(argc, argv, "-find");
    f->waitSeconds = numberOption(argc, argv, "-find-wait", 1, 3600, 10);
    f->node = numberOption(argc, argv, "-node", 1, 32767, 2);
    if (f->waitSeconds < 0 || f->node < 0)
        return -1;
    const char *iface = textOption(argc, argv, "-find-if");
    if (iface) {
        struct in_addr a;
        if (inet_pton(AF_INET, iface, &a) != 1) {
            fprintf(stderr, "kora-board: bad -find-if '%s'\n", iface);
            return -1;
        }
        f->interface = ntohl(a.s_addr);
    }
    return 0;
}

// Joins the training network and waits for the engine. The router stays
// up (its node keeps the board known on the network); NULL when it could
// not be started.
CoreServiceRouter *findEngine(const FindOptions &f)
{
    CoreServiceRouter *router = createZENTCoreServiceRouter();
    if (!router) {
        puts("kora-board: cannot make the core service router");
        return nullptr;
    }
    CoreServiceRouterConfig c;
    memset(&c, 0, sizeof(c));
    c.dataXBar.id = static_cast<int32_t>(f.node) << 16;
    c.dataXBar.type = 1;
    snprintf(c.dataXBar.name, sizeof(c.dataXBar.name), "kora-board");
    c.dataXBar.mcastBaseIP = 0xEFFF4700u; // own groups: 239.255.71.n
    c.dataXBar.portBase = 56000;
    c.dataXBar.interfaceIP = f.interface;
    c.service.name = "kora-board";
    c.service.advertiseAddress = CSRT_DEFAULT_ADVERTISE_GROUP;
    c.service.advertisePort = CSRT_DEFAULT_ADVERTISE_PORT;
    c.service.advertiseFurther = static_cast<int32_t>(f.interface);
    c.service.advertisePeriodUs = 2000000;
    const uint32_t signal = CSRT_DEFAULT_SIGNAL_GROUP;
    if (initZENTCoreServiceRouter(router, &c) != 0) {
        puts("kora-board: cannot set up the core service router");
        discardZENTCoreServiceRouter(router);
        return nullptr;
    }
    if (setZENTCoreServiceRouterAdvDaemon(router, &signal, CSRT_DEFAULT_SIGNAL_PORT, &f.interface) < 0 ||
        startZENTCoreServiceRouter(router) != 0) {
        puts("kora-board: cannot start the core service router");
        destroyZENTCoreServiceRouter(router);
        discardZENTCoreServiceRouter(router);
        return nullptr;
    }
    printf("kora-board: looking for engine '%s' for up to %ld s\n", f.name, f.waitSeconds);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec step = {0, 100L * 1000 * 1000};
    for (;;) {
        if (COMMTHREAD_findSimulationEngine(router, f.name) == 1)
            return router;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= f.waitSeconds)
            break;
        nanosleep(&step, nullptr);
    }
    printf("kora-board: no engine named '%s' heard, using the configured address\n", f.name);
    return router;
}

} // namespace

int main(int argc, char **argv)
{
    VERSION_processCommandLine(argc, argv);
    const int port = portOption(argc, argv);
    if (port < 0)
        return 2;
    FindOptions find;
    if (findOptions(argc, argv, &find) != 0)
        return 2;
    sigset_t stopSignals;
    blockStopSignals(&stopSignals);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    initZENTCondMutexPair(&gVoiceWake);
    VOICE_SetWakeHandler(kickVoice);

    EFBVAR_Init();
    const int audioPower = EFBVAR_AddTxVariable("HW_AUDIO_POWER", 0.0f, 0, 0);

    FPGA_Init(nullptr);
    FPGARegisterElement *audio = addAudioRegister();
    FPGA_Start(nullptr);

    COMMTHREAD_processCommandLine(argc, argv);
    if (port > 0)
        GLOBAL_COMMTHREAD_ipPort = port;
    // The configured address stays in place when no engine is heard.
    if (find.name)
        (void)findEngine(find);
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
