/* The board's audio output: the one sound card, opened through ALSA as the
 * playback device "hw:0,0" with its mixer "hw:0". Configures the hardware
 * for each sound, maps volume percentages onto the "PCM" element, mutes
 * with the "LO DAC" switch, and writes a sound to the card period by period
 * with recovery from underruns and I/O errors. Serves the sound test
 * (VOICE_RunTest) and the voice engine, which runs the same playback loop.
 *
 * One thread at a time uses the device and the loop; the only value read
 * across threads is GLOBAL_VOICE_data.requestedPriority (see VoiceData). */
#ifndef VOICE_OUTPUT_H
#define VOICE_OUTPUT_H

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <stdint.h>

#include "VoiceFiles.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Playback loop: a block that keeps failing with -EIO or -EPIPE is retried
 * (after recovery) at most this many times; then the sound is abandoned. */
#define VOICE_MAX_BLOCK_RETRIES 32

/* Period asked for at every configuration, in frames. */
#define VOICE_PERIOD_FRAMES 2048

/* The open sound card; all zero while closed. */
typedef struct VoiceDevice {
    snd_pcm_t *pcm;                    /* "hw:0,0" */
    snd_pcm_hw_params_t *hwParams;     /* last configuration, kept for recovery */
    int32_t lastState;                 /* PCM state last acted on */
    snd_mixer_t *mixer;                /* attached to "hw:0" */
    snd_mixer_elem_t *volumeElement;   /* "PCM": playback volume */
    snd_mixer_elem_t *switchElement;   /* "LO DAC": playback switch (mute) */
} VoiceDevice;

/* Playback context shared with the voice engine. */
typedef struct VoiceData {
    int32_t periodFrames;      /* period of the last successful configuration */
    uint8_t *padBuffer;        /* holds the last, partial period; NULL: none */
    int32_t requestedId;       /* sound waiting to be played, -1 none */
    /* Priority of the waiting sound, -1 none. Written under lock with
     * __atomic_store_n; the playback loop reads it with a relaxed atomic
     * load on every block and stops when it exceeds its own priority. */
    int32_t requestedPriority;
    pthread_mutex_t lock;      /* guards the request fields and GLOBAL_VOICE_params */
    int32_t padBufferBytes;    /* capacity of padBuffer */
    uint8_t lockReady;         /* 1 while lock is initialised */
} VoiceData;

/* Settings and last values of the voice engine; volumes in percent. */
typedef struct VoiceParams {
    int32_t speechIdVar;
    float speechId;
    int32_t speechVolumeVar;
    float speechVolume;
    int32_t uaTriggerVar;
    float uaTrigger;
    int32_t breathIdVar;
    float breathId;
    int32_t throatVolumeVar;
    float throatVolume;
    int32_t falVar;
    float fal;
    int32_t farVar;
    float far;
    float lastFlowSum;
    int32_t uaScriptVar;
    float uaScriptSound;
    float uaVolume;
    int32_t teethVar;
    float teethBroken;
    float teethVolume;
    void *audioConfig; /* FPGA register handle that powers the audio, or NULL */
} VoiceParams;

extern VoiceDevice GLOBAL_VOICE_device;
extern VoiceData GLOBAL_VOICE_data;
extern VoiceParams GLOBAL_VOICE_params;

/* Opens "hw:0,0" and the mixer on "hw:0" and finds "PCM" and "LO DAC".
 * 0; negative when the mixer cannot be attached or loaded; -1 (mixer
 * closed) when an element is missing. Ends the process with the ALSA error
 * as exit status when the PCM or the mixer cannot be opened. */
int VOICE_OpenSoundDevice(void);

/* Configures the card for sound (NULL: 16-bit, 2 channels, 22050 Hz) with
 * a period near VOICE_PERIOD_FRAMES; 0, or negative when a step failed. */
int VOICE_SetSoundParameters(const SoundBuffer *sound);

/* First simple element named exactly name, or NULL. */
snd_mixer_elem_t *VOICE_FindMixerElement(snd_mixer_t *mixer, const char *name);

/* volume in percent: 0 or below mutes, above 0 unmutes; then sets "PCM" to
 * (max - min) * volume / 100 + min. OR of the ALSA results. */
int VOICE_SetVolume(VoiceDevice *device, float volume);

/* -1 when no device is open, else the OR of drain, close and mixer close. */
int VOICE_CloseSoundDevice(void);

/* Opens the device, plays sound to the end at the speech volume of 30 %
 * and closes the device again. 0. */
int VOICE_RunTest(SoundBuffer *sound);

/* ---- Pieces shared with the voice engine ---------------------------- */

/* The log word of a PCM state ("SOUND_STATE_RUNNING" ...), NULL outside 0-8. */
const char *VOICE_StateWord(int state);

/* Drops the queued samples when the "LO DAC" switch is off (or cannot be
 * read), else drains them. */
void VOICE_StopOutput(void);

/* Drop, free the hardware set-up, install the stored parameters, prepare. */
void VOICE_Recover(void);

/* When state differs from lastState: logs it and acts (OPEN: install the
 * parameters, SETUP: prepare, XRUN: mute first when muteOnXrun, then
 * recovery); stores it in lastState. */
void VOICE_HandleState(int state, int muteOnXrun);

/* Plays sound from its start until it ends or a sound of higher priority is
 * requested. volume above 0 replaces the volume of the sound's type.
 * Returns the outcome of the last write (frames or a negative error), 0
 * when nothing was written, -1 when there is nothing to play. */
long VOICE_PlaybackLoop(const SoundBuffer *sound, int priority, float volume);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_OUTPUT_H */
