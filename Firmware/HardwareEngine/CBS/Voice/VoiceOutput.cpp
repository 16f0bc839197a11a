#include "VoiceOutput.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

#define VOICE_SOURCE "Firmware/HardwareEngine/CBS/Voice/Voice"
#define VOICE_LOG(...) LOGprintf(0, VOICE_SOURCE, __LINE__, ZENTLOG_INFO, __VA_ARGS__)

VoiceDevice GLOBAL_VOICE_device;
// A period of 0 makes VOICE_PlaybackLoop refuse to play until a configuration has succeeded, and a
// requested priority of -1 lets a sound of priority 0 run undisturbed.
VoiceData GLOBAL_VOICE_data = {0, nullptr, -1, -1, PTHREAD_MUTEX_INITIALIZER, 0, 0};
// The values are positional and follow the field order of VoiceParams, so a field added there
// needs its value at the same place here. The four volumes start at 30 percent.
VoiceParams GLOBAL_VOICE_params = {
    -1, -1.0f, -1, 30.0f, -1, 0.0f, -1, -1.0f, -1, 30.0f, -1, 0.0f, -1, 0.0f,
    0.0f, -1, -1.0f, 30.0f, -1, 0.0f, 30.0f, nullptr,
};

namespace {

// Indexed by the PCM state number, from SND_PCM_STATE_OPEN (0) to SND_PCM_STATE_DISCONNECTED (8),
// so the order must not change.
const char *const kStateWords[] = {
    "SOUND_STATE_OPEN",    "SOUND_STATE_SETUP",   "SOUND_STATE_PREPARED",
    "SOUND_STATE_RUNNING", "SOUND_STATE_XRUN",    "SOUND_STATE_DRAINING",
    "SOUND_STATE_PAUSED",  "SOUND_STATE_SUSPENDED", "SOUND_STATE_DISCONNECTED",
};

void logState(int state)
{
    // States beyond the word table are logged as a plain number.
    const char *word = VOICE_StateWord(state);
    if (word)
        VOICE_LOG("VOICE: %s\n", word);
    else
        VOICE_LOG("VOICE: State = %d\n", state);
}

// The output is on when there is no switch to say otherwise.
bool outputEnabled(const VoiceDevice *dev)
{
    snd_mixer_elem_t *sw = dev->switchElement;
    if (!sw || !snd_mixer_selem_has_playback_switch(sw))
        return true;
    int on = 0;
    // The left front channel stands for the whole switch because VOICE_SetVolume sets all channels
    // together. A switch that cannot be read counts as off, so stopOutput drops instead of
    // waiting.
    if (snd_mixer_selem_get_playback_switch(sw, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0)
        return false;
    return on != 0;
}

// Whole periods a write may carry at this point of a sound: as many as the
// card's buffer has room for, short of one period, while a whole buffer of
// the sound or more is still to come; else one. A card that plays as fast
// as it is fed takes a long sound in a few writes instead of one per
// period; one that plays in real time has room for one period per wake-up
// once its buffer is full, so there it still gets one period a write. The
// last buffer of a sound goes period by period, its last period padded, as
// a short sound does. A write never fills the whole buffer: a card whose
// position then came round to where it stood would look as if it had
// played nothing, and the write would wait for room forever.
long long periodsPerWrite(snd_pcm_t *pcm, long long rest, long long readSize,
                          snd_pcm_uframes_t bufferFrames, snd_pcm_uframes_t periodFrames)
{
    if (bufferFrames <= periodFrames || periodFrames == 0 ||
        rest / readSize < static_cast<long long>(bufferFrames / periodFrames))
        return 1;
    snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
    if (room <= 0)
        return 1;  // an error shows on the write, which recovers
    snd_pcm_uframes_t fit = static_cast<snd_pcm_uframes_t>(room);
    if (fit > bufferFrames - periodFrames)
        fit = bufferFrames - periodFrames;  // past an underrun the card reports more
    long long n = static_cast<long long>(fit / periodFrames);
    return n > 1 ? n : 1;
}

// Muted output has nothing worth waiting for: it is dropped, not drained.
void stopOutput(VoiceDevice *dev)
{
    if (!dev->pcm)
        return;
    // Draining blocks until the queued samples have been played; dropping discards them at once.
    if (outputEnabled(dev))
        snd_pcm_drain(dev->pcm);
    else
        snd_pcm_drop(dev->pcm);
}

float volumeOfTypeLocked(int type)
{
    switch (type) {
    case SOUND_TYPE_THROAT:
        return GLOBAL_VOICE_params.throatVolume;
    case SOUND_TYPE_UA:
        return GLOBAL_VOICE_params.uaVolume;
    case SOUND_TYPE_TEETH:
        return GLOBAL_VOICE_params.teethVolume;
    case SOUND_TYPE_SPEECH:
    default:
        return GLOBAL_VOICE_params.speechVolume;
    }
}

// The voice engine's variable callbacks change the volumes under lock while
// a sound may be starting on the playback thread.
float volumeOfType(int type)
{
    VoiceData *d = &GLOBAL_VOICE_data;
    if (!d->lockReady)
        return volumeOfTypeLocked(type);
    lockZENTMutex(&d->lock);
    float v = volumeOfTypeLocked(type);
    unlockZENTMutex(&d->lock);
    return v;
}

// Brings the card into a state that accepts a new sound: leftovers of a running one are thrown
// away, and an underrun is recovered from. The caller has already checked that the PCM is open.
void preWriteCheck(VoiceDevice *dev)
{
    int state = snd_pcm_state(dev->pcm);
    logState(state);
    if (state == SND_PCM_STATE_RUNNING) {
        VOICE_LOG("VOICE: Still running drop and prepare\n");
        snd_pcm_drop(dev->pcm);
        snd_pcm_prepare(dev->pcm);
    } else if (state == SND_PCM_STATE_XRUN) {
        VOICE_Recover();
    }
}

} // namespace

extern "C" const char *VOICE_StateWord(int state)
{
    if (state < 0 || state >= static_cast<int>(sizeof(kStateWords) / sizeof(kStateWords[0])))
        return nullptr;
    return kStateWords[state];
}

extern "C" snd_mixer_elem_t *VOICE_FindMixerElement(snd_mixer_t *mixer, const char *name)
{
    if (!mixer || !name)
        return nullptr;
    // Compares names alone, so of several elements with the same name the first in mixer order
    // wins. The element belongs to the mixer and is gone once that is closed.
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
        const char *n = snd_mixer_selem_get_name(e);
        if (n && std::strcmp(n, name) == 0)
            return e;
    }
    return nullptr;
}

extern "C" int VOICE_OpenSoundDevice(void)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    // Forgets any handles without closing them, so the device must be closed before this is
    // called. It also sets lastState to 0, which equals SND_PCM_STATE_OPEN: VOICE_HandleState
    // therefore does nothing for OPEN until another state has been passed to it.
    std::memset(dev, 0, sizeof(*dev));
    VOICE_LOG("VOICE: Open Sound Device\n");

    // Mode 0 opens the PCM blocking, so snd_pcm_writei waits for room in the card's buffer; this
    // is what paces the playback loop.
    int err = snd_pcm_open(&dev->pcm, "hw:0,0", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        VOICE_LOG("VOICE: Open Sound Failed error %d\n", err);
        std::exit(err);
    }
    VOICE_LOG("VOICE: Open pcm success %d\n", err);

    err = snd_mixer_open(&dev->mixer, 0);
    if (err < 0) {
        VOICE_LOG("VOICE: Open Mixer Failed error %d\n", err);
        std::exit(err);
    }
    VOICE_LOG("VOICE: Open Mixer Success %d\n", err);

    // The order is fixed: attach the card, register the simple element class, then load. The
    // elements searched for below do not exist before the load. An early return leaves the PCM and
    // the mixer open for VOICE_CloseSoundDevice to release.
    err = snd_mixer_attach(dev->mixer, "hw:0");
    if (err < 0)
        return err;
    err = snd_mixer_selem_register(dev->mixer, nullptr, nullptr);
    if (err < 0)
        return err;
    err = snd_mixer_load(dev->mixer);
    if (err < 0)
        return err;
    VOICE_LOG("VOICE: Attach mixer success %d\n", err);

    dev->volumeElement = VOICE_FindMixerElement(dev->mixer, "PCM");
    dev->switchElement = VOICE_FindMixerElement(dev->mixer, "LO DAC");
    if (!dev->volumeElement || !dev->switchElement) {
        VOICE_LOG("VOICE: element failed\n");
        snd_mixer_close(dev->mixer);
        // The elements went with the mixer: nothing may use them again.
        dev->mixer = nullptr;
        dev->volumeElement = nullptr;
        dev->switchElement = nullptr;
        return -1;
    }
    VOICE_LOG("VOICE: Leave Open Sound Device\n");
    return 0;
}

extern "C" void VOICE_StopOutput(void)
{
    stopOutput(&GLOBAL_VOICE_device);
}

extern "C" void VOICE_Recover(void)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    if (!dev->pcm)
        return;
    // The stream has to be stopped before its hardware set-up can be freed, and freeing removes
    // the configuration, so the stored one is installed again before the card can be prepared.
    snd_pcm_drop(dev->pcm);
    snd_pcm_hw_free(dev->pcm);
    if (dev->hwParams)
        snd_pcm_hw_params(dev->pcm, dev->hwParams);
    snd_pcm_prepare(dev->pcm);
}

extern "C" void VOICE_HandleState(int state, int muteOnXrun)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    // Acts on changes only. What is stored at the end is the state passed in, not the one the
    // action led to, so a state is acted on again only after a different one has come between.
    if (!dev->pcm || state == dev->lastState)
        return;
    logState(state);
    switch (state) {
    case SND_PCM_STATE_OPEN:
        if (dev->hwParams)
            snd_pcm_hw_params(dev->pcm, dev->hwParams);
        break;
    case SND_PCM_STATE_SETUP:
        snd_pcm_prepare(dev->pcm);
        break;
    case SND_PCM_STATE_XRUN:
        // The mute outlasts the recovery; the volume comes back with the next VOICE_SetVolume,
        // which VOICE_PlaybackLoop calls for each sound it plays.
        if (muteOnXrun)
            VOICE_SetVolume(dev, 0.0f);
        VOICE_Recover();
        break;
    default:
        break;
    }
    dev->lastState = state;
}

extern "C" int VOICE_SetSoundParameters(const SoundBuffer *sound)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    VOICE_LOG("VOICE: Set Sound Parameters\n");
    if (!dev->pcm) {
        VOICE_LOG("VOICE: Set Sound Parameters FAIL %d\n", -1);
        return -1;
    }
    // Allocated once and reused for later sounds, because VOICE_Recover needs the last
    // configuration. VOICE_CloseSoundDevice frees it.
    if (!dev->hwParams) {
        if (snd_pcm_hw_params_malloc(&dev->hwParams) < 0 || !dev->hwParams) {
            dev->hwParams = nullptr;
            VOICE_LOG("VOICE: Set Sound Parameters FAIL %d\n", -1);
            return -1;
        }
        VOICE_LOG("VOICE: SetSound alloc params\n");
    }
    snd_pcm_t *pcm = dev->pcm;
    snd_pcm_hw_params_t *hw = dev->hwParams;
    int ret = 0;

    // Starts again from everything the card can do, so no limit from the previous sound remains.
    // The results are OR-ed: a negative one sets the sign bit, and ret then stays negative through
    // all later steps.
    ret |= snd_pcm_hw_params_any(pcm, hw);
    VOICE_LOG("VOICE: SetSound allow params ANY  %d\n", ret);
    ret |= snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    VOICE_LOG("VOICE: SetSound set access RW_INTERLEAVED %d\n", ret);

    unsigned int resample = 0;
    ret |= snd_pcm_hw_params_get_rate_resample(pcm, hw, &resample);
    snd_pcm_uframes_t frames = VOICE_PERIOD_FRAMES;
    int dir = 0;
    if (ret < 0) {
        ret |= snd_pcm_hw_params_set_period_size_near(pcm, hw, &frames, &dir);
        VOICE_LOG("VOICE: SetSound Frames %d ret  %d dir %d\n", static_cast<int>(frames), ret, dir);
        snd_pcm_hw_params_get_period_size(hw, &frames, &dir);
        VOICE_LOG("VOICE: Set Sound Parameters FAIL %d\n", -1);
        ret = -1;
    } else {
        if (!resample) {
            ret |= snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
            VOICE_LOG("VOICE: SetSound enable resampling %d\n", ret);
        } else {
            VOICE_LOG("VOICE: SetSound resampling is enabled %d\n", ret);
        }
        // The card may not offer the requested period and picks a near one, written back into
        // frames.
        ret |= snd_pcm_hw_params_set_period_size_near(pcm, hw, &frames, &dir);
        VOICE_LOG("VOICE: SetSound Frames %d ret  %d dir %d\n", static_cast<int>(frames), ret, dir);
        ret |= snd_pcm_hw_params_get_period_size(hw, &frames, &dir);
        if (ret < 0) {
            VOICE_LOG("VOICE: Set Sound Parameters FAIL %d\n", -1);
            ret = -1;
        } else {
            VOICE_LOG("VOICE: Set Sound Parameters SUCCESS %d  Frames = %ld\n", ret,
                      static_cast<long>(frames));
            // The playback loop cuts its blocks by the period the card granted, not by the one
            // asked for.
            GLOBAL_VOICE_data.periodFrames = static_cast<int32_t>(frames);
        }
    }

    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned int channels = 2;
    unsigned int rate = 22050;
    if (sound) {
        // WAV samples of 8 bits are unsigned and have no byte order; those of 16 bits are signed
        // and follow the container's. Another width makes ret -1, which further OR-ing cannot
        // change, while the remaining steps still run with the default format.
        if (sound->bitsPerSample == 8) {
            format = SND_PCM_FORMAT_U8;
        } else if (sound->bitsPerSample == 16) {
            format = sound->bigEndian == 1 ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
        } else {
            ret = -1;
        }
        channels = static_cast<unsigned int>(sound->channels);
        rate = static_cast<unsigned int>(sound->sampleRate);
    }
    ret |= snd_pcm_hw_params_set_format(pcm, hw, format);
    VOICE_LOG("VOICE: SetSound Format [%d] %d\n", static_cast<int>(format), ret);
    ret |= snd_pcm_hw_params_set_channels(pcm, hw, channels);
    VOICE_LOG("VOICE: SetSound channel [%d] %d\n", static_cast<int>(channels), ret);

    // The call overwrites actual with the rate chosen, so rate keeps the target for the log.
    unsigned int actual = rate;
    dir = 1;
    ret |= snd_pcm_hw_params_set_rate_near(pcm, hw, &actual, &dir);
    VOICE_LOG("VOICE: SetSound sample rate  [target %d actual %d]  ret  %d dir %d\n",
              static_cast<int>(rate), static_cast<int>(actual), ret, dir);

    // ALSA refuses new hardware parameters on a running stream, so what is still queued is played
    // out or dropped first.
    stopOutput(dev);
    ret |= snd_pcm_hw_params(pcm, hw);
    VOICE_LOG("VOICE: SetSound Parameters %d \n", ret);
    VOICE_LOG("VOICE: Exit Set Sound Parameters\n\n");
    return ret;
}

extern "C" int VOICE_SetVolume(VoiceDevice *device, float volume)
{
    if (!device)
        return -1;
    VOICE_LOG("VOICE: SetVolume %f [%p %p %p]\n", static_cast<double>(volume),
              static_cast<void *>(device), static_cast<void *>(device->volumeElement),
              static_cast<void *>(&device->switchElement));
    // Runs before the switch is changed: samples queued while the output was on are played to
    // their end at the old volume instead of being cut off.
    stopOutput(device);

    int result = 0;
    snd_mixer_elem_t *sw = device->switchElement;
    const bool on = volume > 0.0f;
    if (sw) {
        if (snd_mixer_selem_has_playback_switch(sw)) {
            result = snd_mixer_selem_set_playback_switch_all(sw, on ? 1 : 0);
            VOICE_LOG(on ? "VOICE: Unmute PCM Device\n" : "VOICE: Mute PCM Device\n");
        } else {
            result = -1;
        }
        if (on)
            VOICE_LOG("VOICE: UnMute the PCM playback %d\n", result);
        else
            VOICE_LOG("VOICE: Mute the PCM playback %d\n", result);
    }

    snd_mixer_elem_t *vol = device->volumeElement;
    if (vol) {
        long min = 0, max = 0;
        int r = snd_mixer_selem_get_playback_volume_range(vol, &min, &max);
        VOICE_LOG("VOICE: SetVolume get range %d %ld %ld\n", r, min, max);
        // For example, with an element range of 0 to 127 a volume of 30 gives 127 * 30 / 100 + 0 =
        // 38.1, set as 38. A volume of 0 gives the minimum.
        float f = static_cast<float>(max - min) * volume / 100.0f + static_cast<float>(min);
        // A volume from outside the 0-100 range (or not a number) must not
        // turn into an undefined conversion: keep it on the element's range.
        long raw;
        if (!(f > static_cast<float>(min)))
            raw = min;
        else if (f >= static_cast<float>(max))
            raw = max;
        else
            raw = static_cast<long>(f);
        int s = snd_mixer_selem_set_playback_volume_all(vol, raw);
        VOICE_LOG("VOICE: SetVolume set volume %d %ld\n", s, raw);
        result = r | s;
    }
    return result;
}

extern "C" int VOICE_CloseSoundDevice(void)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    if (!dev->pcm)
        return -1;
    if (dev->hwParams)
        snd_pcm_hw_params_free(dev->hwParams);
    int ret = snd_pcm_drain(dev->pcm);
    ret |= snd_pcm_close(dev->pcm);
    if (dev->mixer)
        ret |= snd_mixer_close(dev->mixer);
    std::memset(dev, 0, sizeof(*dev));
    // The voice lock is not the card's: the voice engine's variable
    // callbacks stay registered and keep taking it after the card is closed.
    return ret;
}

extern "C" long VOICE_PlaybackLoop(const SoundBuffer *sound, int priority, float volume)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    if (!sound || !dev->pcm)
        return -1;
    const uint8_t *data = sound->data;
    const int32_t size = sound->size;
    if (!data)
        VOICE_LOG("VOICE: Buffer not allocated\n");
    if (size < 1)
        VOICE_LOG("VOICE: Buff Size = %d\n", size);
    if (!data || size < 1)
        return -1;

    const long long bpf = static_cast<long long>(sound->channels) * sound->bitsPerSample / 8;
    const long long readSize = static_cast<long long>(GLOBAL_VOICE_data.periodFrames) * bpf;
    VOICE_LOG("VOICE: Buffer bytespf %d bufsz %d rdsz = %d\n", static_cast<int>(bpf), size,
              static_cast<int>(readSize));
    // A frame of no bytes or no configured period cannot be cut into blocks.
    // Channels and width come from the file header: two negative ones must
    // not multiply into a frame size the card was not set up for.
    if (sound->channels < 1 || sound->bitsPerSample < 1 || bpf < 1 || readSize < 1 ||
        readSize > INT32_MAX)
        return -1;

    preWriteCheck(dev);
    VOICE_SetVolume(dev, volume > 0.0f ? volume : volumeOfType(sound->type));
    // Setting the volume drains (or drops) what is queued, which leaves the
    // card stopped; it must be prepared again or every write is refused.
    if (snd_pcm_state(dev->pcm) == SND_PCM_STATE_SETUP)
        snd_pcm_prepare(dev->pcm);
    const bool enabled = outputEnabled(dev);

    uint8_t *pad = GLOBAL_VOICE_data.padBuffer;
    // The pad buffer was sized at initialisation; a later, larger period
    // does not fit it and is written as a plain last block instead.
    const bool padFits = pad && GLOBAL_VOICE_data.padBufferBytes >= readSize;
    snd_pcm_uframes_t bufferFrames = 0, cardPeriod = 0;
    if (snd_pcm_get_params(dev->pcm, &bufferFrames, &cardPeriod) < 0)
        bufferFrames = 0;  // one period a write
    const snd_pcm_uframes_t periodFrames =
        static_cast<snd_pcm_uframes_t>(GLOBAL_VOICE_data.periodFrames);

    long last = 0;
    long long played = 0;
    int retries = 0;
    while (played < size &&
           __atomic_load_n(&GLOBAL_VOICE_data.requestedPriority, __ATOMIC_RELAXED) <= priority) {
        const long long rest = size - played;
        const uint8_t *src = data + played;
        long long blockBytes;
        snd_pcm_uframes_t frames;
        if (rest > readSize) {
            const long long n =
                enabled ? periodsPerWrite(dev->pcm, rest, readSize, bufferFrames, periodFrames) : 1;
            blockBytes = readSize * n;
            frames = static_cast<snd_pcm_uframes_t>(blockBytes / bpf);
        } else if (rest == readSize || !padFits || bpf > 4) {
            blockBytes = rest;
            frames = static_cast<snd_pcm_uframes_t>(rest / bpf);
        } else {
            std::memset(pad, 0, static_cast<size_t>(readSize));
            std::memcpy(pad, src, static_cast<size_t>(rest));
            src = pad;
            blockBytes = rest;
            frames = static_cast<snd_pcm_uframes_t>(GLOBAL_VOICE_data.periodFrames);
        }
        if (!enabled) {
            played += blockBytes;
            continue;
        }
        snd_pcm_sframes_t n = snd_pcm_writei(dev->pcm, src, frames);
        last = static_cast<long>(n);
        if (n == -EIO || n == -EPIPE) {
            VOICE_LOG("VOICE: ERROR ret %d EPIPE %d EIO %d\n", static_cast<int>(n), EPIPE, EIO);
            VOICE_Recover();
            if (++retries > VOICE_MAX_BLOCK_RETRIES) {
                VOICE_LOG("VOICE: Block failed %d times, sound abandoned\n", retries);
                break;
            }
            continue;
        }
        retries = 0;
        played += blockBytes;
    }
    return last;
}

extern "C" int VOICE_RunTest(SoundBuffer *sound)
{
    VoiceDevice *dev = &GLOBAL_VOICE_device;
    VOICE_LOG("VOICE: Open Sound Device\n");
    VOICE_OpenSoundDevice();
    VOICE_SetVolume(dev, 30.0f);
    GLOBAL_VOICE_params.speechVolume = 30.0f;

    VOICE_HandleState(snd_pcm_state(dev->pcm), 1);

    // Muted while the card is emptied and prepared; the playback loop turns the output on again.
    VOICE_SetVolume(dev, 0.0f);
    snd_pcm_drop(dev->pcm);
    snd_pcm_prepare(dev->pcm);
    dev->lastState = SND_PCM_STATE_PREPARED;

    std::printf("VOICE: _PlaySound priority = %d\n", 0);
    if (sound && VOICE_SetSoundParameters(sound) >= 0) {
        VOICE_LOG("VOICE: Sound good to go....time to play %ld\n",
                  static_cast<long>(snd_pcm_avail_update(dev->pcm)));
        // The negative volume selects the one for the sound's type, for speech the 30 percent set
        // above. With priority 0, a request of 1 or higher would end the test.
        VOICE_PlaybackLoop(sound, 0, -1.0f);
    }
    VOICE_CloseSoundDevice();
    return 0;
}
