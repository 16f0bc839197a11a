#include "Voice.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommThread.h"
#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "EFBVar.h"
#include "FPGAInterface.h"

#define VOICE_SOURCE "Firmware/HardwareEngine/CBS/Voice/Voice"
#define VOICE_LOG(...) LOGprintf(0, VOICE_SOURCE, __LINE__, ZENTLOG_INFO, __VA_ARGS__)

uint8_t GLOBAL_voiceRun = 1;
int32_t GLOBAL_initPower = 0;

namespace {

// Above every sound type: a playback of any priority stops on it.
const int32_t kPriorityStop = SOUND_TYPE_TEETH + 1;
const int32_t kNoRequest = -1;

// Set by VOICE_Shutdown, cleared by VOICE_Init.
uint8_t shutdownRequested = 0;

VoiceData &data() { return GLOBAL_VOICE_data; }

int32_t requestedPriority()
{
    return __atomic_load_n(&GLOBAL_VOICE_data.requestedPriority, __ATOMIC_ACQUIRE);
}

// Caller holds lock. The playback loop watches the priority without it.
void setRequest(int32_t priority, int32_t id)
{
    data().requestedId = id;
    __atomic_store_n(&data().requestedPriority, priority, __ATOMIC_RELEASE);
}

void lockVoice() { lockZENTMutex(&data().lock); }
void unlockVoice() { unlockZENTMutex(&data().lock); }

// The watched variables in the order they are created and subscribed.
struct Watched {
    const char *name;
    float initial; // value the variable is created with
    int32_t VoiceParams::*index;
};

const Watched kWatched[] = {
    {"HW_SNDID_SPEECH", -1.0f, &VoiceParams::speechIdVar},
    {"HW_UA_SPEECH", 0.0f, &VoiceParams::uaTriggerVar},
    {"HW_SNDID_BREATH_HEAD", -1.0f, &VoiceParams::breathIdVar},
    {"HW_SNDVOL_THROAT", 0.0f, &VoiceParams::throatVolumeVar},
    {"HW_FAL", 0.0f, &VoiceParams::falVar},
    {"HW_FAR", 0.0f, &VoiceParams::farVar},
    {"HW_SNDVOL_SPEECH", 0.0f, &VoiceParams::speechVolumeVar},
    {"HW_UA_SCRIPT_SOUND", -1.0f, &VoiceParams::uaScriptVar},
    {"HW_TEETH_BROKEN", 0.0f, &VoiceParams::teethVar},
};

// Settings and last values as they are before anything was received; the
// indices are filled in as the variables are created.
void resetParams(VoiceParams *p)
{
    void *audio = p->audioConfig;
    *p = VoiceParams{
        -1, -1.0f, -1, 30.0f, -1, 0.0f, -1, -1.0f, -1, 30.0f, -1, 0.0f, -1, 0.0f,
        0.0f, -1, -1.0f, 30.0f, -1, 0.0f, 30.0f, audio,
    };
}

// A volume that is not a number would mute every later sound of its type
// without anyone having asked for silence: it is not taken.
bool volumeUsable(float value, const char *what)
{
    if (!std::isnan(value))
        return true;
    VOICE_LOG("VOICE: %s volume is not a number, kept\n", what);
    return false;
}

void makePadBuffer()
{
    VoiceData &d = data();
    std::free(d.padBuffer);
    d.padBuffer = nullptr;
    d.padBufferBytes = 0;
    if (d.periodFrames <= 0 || d.periodFrames > INT32_MAX / 4)
        return;
    const int32_t bytes = 4 * d.periodFrames;
    d.padBuffer = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(bytes)));
    if (d.padBuffer)
        d.padBufferBytes = bytes;
}

// Breath trigger of the periodic step; caller holds lock.
void checkBreath(VoiceParams *p)
{
    const float sum = p->fal + p->far;
    if (requestedPriority() < 0 && p->breathId > 0.0f) {
        if (sum > VOICE_FLOW_THRESHOLD && p->lastFlowSum < VOICE_FLOW_THRESHOLD)
            setRequest(SOUND_TYPE_THROAT, EFBVAR_FloatToInt(2.0f * p->breathId - 1.0f));
        else if (sum < -VOICE_FLOW_THRESHOLD && p->lastFlowSum > -VOICE_FLOW_THRESHOLD)
            setRequest(SOUND_TYPE_THROAT, EFBVAR_FloatToInt(2.0f * p->breathId));
    }
    p->lastFlowSum = sum;
}

} // namespace

extern "C" int VOICE_Init(void)
{
    VoiceData &d = data();
    VoiceParams *p = &GLOBAL_VOICE_params;

    // The comm thread runs already: a value may arrive on its thread as soon
    // as a callback is registered, so the lock, the request fields and the
    // settings exist before the first registration.
    if (!d.lockReady) {
        initZENTMutex(&d.lock);
        d.lockReady = 1;
    }
    __atomic_store_n(&shutdownRequested, 0, __ATOMIC_RELEASE);
    lockVoice();
    setRequest(kNoRequest, -1);
    resetParams(p);
    unlockVoice();

    const int speed = EFBVAR_AddRxVariable("HW_PATSPEED", -1.0f, 0, 0);
    if (speed != -1)
        EFBVAR_AddRxCallback(speed, nullptr, VOICE_SetPatientSpeed);

    for (const Watched &w : kWatched) {
        // Never a table lock while holding lock: create first, then store.
        const int index = EFBVAR_AddRxVariable(w.name, w.initial, 0, 0);
        lockVoice();
        p->*w.index = index;
        unlockVoice();
        if (index == -1)
            continue;
        EFBVAR_AddRxCallback(index, p, VOICE_SetVoice);
        COMMTHREAD_subscribeParameter(index);
    }

    FPGARegisterElement *audio = FPGA_GetRegister("audio_config", 0);
    lockVoice();
    p->audioConfig = audio;
    unlockVoice();
    FPGADEAMON_WriteRegister(audio, VOICE_AUDIO_POWER_OFF);

    VOICE_LOG("VOICE: Open Sound Device\n");
    VOICE_OpenSoundDevice();
    VOICE_SetSoundParameters(nullptr);

    makePadBuffer();

    VOICE_LOG("VOICE: Set Volume\n");
    VOICE_SetVolume(&GLOBAL_VOICE_device, 30.0f);

    VOICE_LOG("VOICE: Preload sounds\n");
    // A second initialisation starts over: the table's old samples go.
    for (SoundBuffer &s : GLOBAL_VOICEFILES_sounds)
        VOICEFILES_ReleaseSoundBuffer(&s);
    VOICEFILES_PreloadSounds();

    GLOBAL_initPower = 0;
    VOICE_PlaySound(SOUND_TYPE_SPEECH, VOICE_STARTUP_SOUND, VOICE_STARTUP_VOLUME);
    return 0;
}

extern "C" int VOICE_Run(void)
{
    VoiceParams *p = &GLOBAL_VOICE_params;
    if (__atomic_load_n(&shutdownRequested, __ATOMIC_ACQUIRE))
        return 0;

    if (GLOBAL_initPower == 0) {
        // The amplifier is powered once the startup sound has long gone, so
        // that switching it on makes no click over a sound.
        zentUSleep(1000000);
        if (p->audioConfig) {
            VOICE_LOG("VOICE: Turn on Power\n");
            FPGADEAMON_WriteRegister(static_cast<FPGARegisterElement *>(p->audioConfig),
                                     VOICE_AUDIO_POWER_ON);
        } else {
            VOICE_LOG("VOICE: Error getting control register\n");
        }
        GLOBAL_initPower = 1;
    }

    if (!__atomic_load_n(&GLOBAL_voiceRun, __ATOMIC_ACQUIRE)) {
        VOICE_Reset(1);
        return 0;
    }

    snd_pcm_t *pcm = GLOBAL_VOICE_device.pcm;
    const int state = pcm ? static_cast<int>(snd_pcm_state(pcm)) : -1;
    lockVoice();
    if (pcm)
        VOICE_HandleState(state, 0);
    checkBreath(p);
    if (data().requestedId < 0) {
        unlockVoice();
        return 0;
    }
    const int32_t id = data().requestedId;
    const int32_t priority = requestedPriority();
    VOICE_LOG("VOICE: Time to play a sound id %d type %d\n", id, priority);
    VOICE_LOG("VOICE: Start playing new sound\n");
    setRequest(kNoRequest, -1);
    unlockVoice();
    VOICE_PlaySound(priority, id, -1.0f);
    return 0;
}

extern "C" int VOICE_PlaySound(int type, int id, float volume)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    VOICE_LOG("VOICE: Play - Checksound %d %d\n", type, id);
    SoundBuffer *sound = VOICEFILES_GetSound(type, id);
    if (!sound)
        return -1;
    std::printf("VOICE: _PlaySound priority = %d\n", type);

    int result = -1;
    if (VOICE_SetSoundParameters(sound) >= 0) {
        VOICE_LOG("VOICE: Sound good to go....time to play %ld\n",
                  static_cast<long>(dev->pcm ? snd_pcm_avail_update(dev->pcm) : 0));
        result = static_cast<int>(VOICE_PlaybackLoop(sound, type, volume));
    }

    VOICE_LOG("VOICE: Finished playing release sound\n");
    VOICEFILES_ReleaseSound(sound);
    VOICE_LOG("VOICE: No longer playing\n");

    // A sound cut short by a higher priority is not left to play out what
    // the card still holds (up to a whole buffer): it is dropped.
    if (requestedPriority() > type && dev->pcm)
        snd_pcm_drop(dev->pcm);
    else
        VOICE_StopOutput();
    snd_mixer_elem_t *sw = dev->switchElement;
    if (!sw) {
        VOICE_LOG("VOICE: Unmute PCM Device\n");
    } else if (snd_mixer_selem_has_playback_switch(sw)) {
        snd_mixer_selem_set_playback_switch_all(sw, 1);
        VOICE_LOG("VOICE: Unmute PCM Device\n");
    }
    VOICE_LOG("VOICE: Play - Checksound %d %d End\n\n", type, id);
    return result;
}

namespace {

std::atomic<VoiceWakeHandler> wakeHandler{nullptr};

void wakePeriodicThread()
{
    if (VoiceWakeHandler h = wakeHandler.load(std::memory_order_acquire))
        h();
}

} // namespace

extern "C" void VOICE_SetWakeHandler(VoiceWakeHandler handler)
{
    wakeHandler.store(handler, std::memory_order_release);
}

extern "C" int VOICE_IsIdle(void)
{
    if (__atomic_load_n(&shutdownRequested, __ATOMIC_ACQUIRE))
        return 1;
    if (GLOBAL_initPower == 0 || !data().lockReady)
        return 0;
    lockVoice();
    const bool idle = data().requestedId < 0;
    unlockVoice();
    return idle ? 1 : 0;
}

extern "C" void VOICE_SetVoice(int index, float value, void *context)
{
    VoiceParams *p = context ? static_cast<VoiceParams *>(context) : &GLOBAL_VOICE_params;
    lockVoice();
    const int32_t waiting = requestedPriority();
    if (index == p->speechIdVar) {
        p->speechId = value;
        if (waiting <= SOUND_TYPE_SPEECH && value > 0.0f)
            setRequest(SOUND_TYPE_SPEECH, EFBVAR_FloatToInt(value));
    } else if (index == p->uaScriptVar) {
        VOICE_LOG("VOICE: UA Value %f\n", static_cast<double>(value));
        p->uaScriptSound = value;
    } else if (index == p->breathIdVar) {
        VOICE_LOG("VOICE: Play throat %f\n", static_cast<double>(value));
        p->breathId = value;
    } else if (index == p->teethVar) {
        if (value == 1.0f && waiting <= SOUND_TYPE_UA)
            setRequest(SOUND_TYPE_TEETH, 1);
        p->teethBroken = value;
    } else if (index == p->uaTriggerVar) {
        if (p->uaTrigger == 0.0f && value > 0.0f && p->uaScriptSound > 0.0f &&
            waiting <= SOUND_TYPE_SPEECH) {
            const int32_t id = EFBVAR_FloatToInt(p->uaScriptSound);
            setRequest(SOUND_TYPE_UA, id);
            VOICE_LOG("VOICE: Play Sound %d, %d\n", SOUND_TYPE_UA, id);
        }
        p->uaTrigger = value;
    } else if (index == p->falVar) {
        p->fal = value;
    } else if (index == p->farVar) {
        p->far = value;
    } else if (index == p->throatVolumeVar) {
        VOICE_LOG("VOICE: Volume set\n");
        if (volumeUsable(value, "throat")) {
            p->throatVolume = value;
            p->speechVolume = value;
            p->uaVolume = value;
            p->teethVolume = value;
        }
    } else if (index == p->speechVolumeVar) {
        VOICE_LOG("VOICE: Set speech volume\n");
        if (volumeUsable(value, "speech"))
            p->speechVolume = value;
    }
    unlockVoice();
    wakePeriodicThread();
}

extern "C" void VOICE_SetPatientSpeed(int index, float value, void *context)
{
    (void)index;
    (void)context;
    VOICE_LOG("VOICE: Patient Speed Set to %f. \n", static_cast<double>(value));
    __atomic_store_n(&GLOBAL_voiceRun, static_cast<uint8_t>(value == 1.0f ? 1 : 0),
                     __ATOMIC_RELEASE);
    wakePeriodicThread();
}

extern "C" int VOICE_Reset(int flag)
{
    if (flag != 1)
        return 0;
    if (data().lockReady) {
        lockVoice();
        // A shut-down engine keeps its stop mark, so nothing starts again.
        if (!__atomic_load_n(&shutdownRequested, __ATOMIC_ACQUIRE))
            setRequest(kNoRequest, -1);
        unlockVoice();
    }
    // The card is touched outside lock: callbacks never wait for ALSA.
    snd_pcm_t *pcm = GLOBAL_VOICE_device.pcm;
    if (pcm) {
        snd_pcm_drop(pcm);
        snd_pcm_prepare(pcm);
    }
    return 0;
}

extern "C" int VOICE_Shutdown(void)
{
    __atomic_store_n(&shutdownRequested, 1, __ATOMIC_RELEASE);
    if (data().lockReady) {
        lockVoice();
        setRequest(kPriorityStop, -1);
        unlockVoice();
    }
    return 0;
}
