/* The manikin's sounds: the sound record, file names by sound type and id,
 * the WAV loader (with optional expansion of mono sounds to two channels)
 * and the table of sounds loaded once at start. */
#ifndef VOICE_FILES_H
#define VOICE_FILES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sound types; also the playback priorities of the voice engine. */
#define SOUND_TYPE_THROAT 0
#define SOUND_TYPE_SPEECH 1
#define SOUND_TYPE_UA 2
#define SOUND_TYPE_TEETH 3

/* Board folders of the sounds (KORA_ROOT is put in front on a host). */
#define VOICEFILES_THROAT_FOLDER "/Sounds/Throat/"
#define VOICEFILES_SPEECH_FOLDER "/Sounds/Speech/"
#define VOICEFILES_UA_FOLDER "/Sounds/UA/"
#define VOICEFILES_TEETH_FOLDER "/Sounds/Teeth/"
#define VOICEFILES_VOCALIZATION_FOLDER "/var/www/html/lyra/vocalizations/"
/* Speech ids from here on live in the vocalization folder. */
#define VOICEFILES_FIRST_VOCALIZATION_ID 9000

#define VOICEFILES_MAX_THROAT 12
#define VOICEFILES_MAX_UA 5
#define VOICEFILES_MAX_TEETH 1
/* Preloaded table: UA 1-5 in entries 0-4, teeth 1 in 5, throat 1-12 in 6-17. */
#define VOICEFILES_TABLE_SIZE 18
#define VOICEFILES_TEETH_ENTRY 5
#define VOICEFILES_THROAT_BASE 5 /* entry of throat id n is 5 + n */

/* A buffer of this size holds every sound file name. */
#define VOICEFILES_NAME_MAX 256

/* One sound's samples and format. */
typedef struct SoundBuffer {
    uint8_t *data;           /* interleaved frames as sent to the card; owned. Read
                                only: a loaded file's samples may be a read-only
                                mapping of it; give them back with
                                VOICEFILES_ReleaseSound(Buffer), never free() */
    int32_t size;            /* bytes in data */
    int32_t sampleRate;      /* frames per second */
    int32_t channels;        /* 1 or 2; 2 after mono expansion */
    int32_t bitsPerSample;   /* 8 or 16 for playable sounds */
    int32_t containerFormat; /* 0 once a WAVE container was recognised */
    int32_t audioFormat;     /* 0 once PCM samples were recognised */
    int32_t bigEndian;       /* 0 "RIFF", 1 "RIFX": byte order of 16-bit samples */
    int32_t type;            /* SOUND_TYPE_* */
    uint8_t expandMono;      /* 1: expand one-channel files to two channels */
} SoundBuffer;

extern SoundBuffer GLOBAL_VOICEFILES_sounds[VOICEFILES_TABLE_SIZE];

/* Sets every field to its initial value; returns record (NULL for NULL). */
SoundBuffer *VOICEFILES_InitSoundBuffer(SoundBuffer *record);

/* Writes folder + id + ".wav" for sound id of type into buffer (at least
 * VOICEFILES_NAME_MAX bytes); 0, or -1 writing nothing for a NULL buffer,
 * id <= 0 or an unknown type. The name is the board path. */
int VOICEFILES_GetSoundFileName(char *buffer, int type, int id);

/* Loads the WAV file at path into record. -1 on failure; otherwise 0 when
 * the samples were copied as they are, or twice the byte count of the last
 * block for an expanded mono file (-1 when a block could not be expanded;
 * the samples are attached to the record then and must be released). */
int VOICEFILES_LoadSound(SoundBuffer *record, const char *path);

/* The record of sound id of type, or NULL. Speech sounds are loaded from
 * disk into a new record the caller frees with VOICEFILES_ReleaseSound;
 * the others are entries of the preloaded table. */
SoundBuffer *VOICEFILES_GetSound(int type, int id);

/* Frees a speech record from VOICEFILES_GetSound with its samples; leaves
 * table entries alone. 0. */
int VOICEFILES_ReleaseSound(SoundBuffer *record);

/* Frees the samples of a caller-owned record and re-initialises it;
 * returns record (NULL for NULL). */
SoundBuffer *VOICEFILES_ReleaseSoundBuffer(SoundBuffer *record);

/* Fills GLOBAL_VOICEFILES_sounds; a file that fails leaves its entry
 * without samples. Returns the number of entries that hold samples. */
int VOICEFILES_PreloadSounds(void);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_FILES_H */
