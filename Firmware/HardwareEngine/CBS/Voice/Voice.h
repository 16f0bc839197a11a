/* The voice engine: turns changes of a handful of received patient
 * variables into sound requests and plays them through the audio output.
 * Four kinds of sound compete for the one loudspeaker; the sound type is
 * also the priority (0 throat, 1 speech, 2 UA, 3 teeth). A request of
 * higher priority stops the sound playing within one period of the
 * playback loop; at most one request waits, and a new accepted one
 * replaces it.
 *
 * No thread of its own: the board main calls VOICE_Init once (after the
 * variable store, the FPGA interface and the comm thread) and then
 * VOICE_Run periodically on one thread. VOICE_SetVoice and
 * VOICE_SetPatientSpeed are Rx callbacks: they run on the thread that sets
 * received values, while the Rx table's write lock is held.
 *
 * Locks: GLOBAL_VOICE_data.lock guards the request fields and
 * GLOBAL_VOICE_params. Order: the Rx write lock, then lock; the engine never
 * takes a variable-table lock while holding lock. requestedPriority and
 * GLOBAL_voiceRun are read without it (atomic loads). */
#ifndef VOICE_H
#define VOICE_H

#include <stdint.h>

#include "VoiceFiles.h"
#include "VoiceOutput.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sound played at start: speech 3 at 30 %. */
#define VOICE_STARTUP_SOUND 3
#define VOICE_STARTUP_VOLUME 30.0f
/* Values written to "audio_config": off at initialisation, on at the first
 * periodic step. */
#define VOICE_AUDIO_POWER_OFF 0
#define VOICE_AUDIO_POWER_ON 15
/* A flow sum ("HW_FAL" + "HW_FAR") crossing +/- this starts a breath sound. */
#define VOICE_FLOW_THRESHOLD 10.0f

/* 1 while the engine plays (patient speed exactly 1); written by the
 * callback thread, read by the periodic thread, both with __atomic
 * operations. */
extern uint8_t GLOBAL_voiceRun;
/* 0 until the periodic step has switched the audio power on. Periodic
 * thread only (and VOICE_Init before it starts). */
extern int32_t GLOBAL_initPower;

/* Creates and subscribes the watched variables, switches the audio power
 * off, opens and configures the card, preloads the sounds and plays the
 * startup sound. 0. */
int VOICE_Init(void);

/* The periodic step: switches the power on the first time (after 1 s),
 * clears everything while paused, checks the card's state, starts a breath
 * sound when the flow sum crossed a threshold, and plays the waiting
 * request. Blocks for the length of the sound it plays. 0. */
int VOICE_Run(void);

/* Plays sound id of type now; volume above 0 replaces the type's volume.
 * -1 when the sound does not exist or the card cannot be configured for it,
 * else the outcome of the last write. */
int VOICE_PlaySound(int type, int id, float volume);

/* Rx callback of every watched variable; context is &GLOBAL_VOICE_params. */
void VOICE_SetVoice(int index, float value, void *context);
/* Rx callback of "HW_PATSPEED": the engine plays only at exactly 1.0. */
void VOICE_SetPatientSpeed(int index, float value, void *context);

/* flag 1: drops the waiting request and the samples queued on the card;
 * any other flag does nothing. 0. */
int VOICE_Reset(int flag);

/* Called after every change a callback of the engine took in (a watched
 * variable, the patient speed), on the callback's thread and with no lock
 * of the engine held; NULL for none. A board main whose periodic thread
 * sleeps while the engine is idle wakes it from here. */
typedef void (*VoiceWakeHandler)(void);
void VOICE_SetWakeHandler(VoiceWakeHandler handler);
/* 1 when a periodic step now would do nothing but look: the power is on
 * and no request waits (or the engine was shut down); 0 otherwise. The
 * breath check needs a step after each flow change, which the wake handler
 * is told of. Periodic thread only. */
int VOICE_IsIdle(void);

/* For a board main that stops: the sound playing ends within one period
 * (what the card holds of it is dropped), no request is taken any more and
 * VOICE_Run returns at once. VOICE_Init starts the engine over. 0. */
int VOICE_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_H */
