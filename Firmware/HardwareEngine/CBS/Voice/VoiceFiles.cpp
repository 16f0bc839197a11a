#include "VoiceFiles.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BoardPath.h"
#include "CoreServiceSDK/FundamentLib/ZENTLog.h"

#define VF_SOURCE "Firmware/HardwareEngine/CBS/Voice/VoiceFiles"
#define VF_LOG(...) LOGprintf(0, VF_SOURCE, __LINE__, ZENTLOG_INFO, __VA_ARGS__)

SoundBuffer GLOBAL_VOICEFILES_sounds[VOICEFILES_TABLE_SIZE];

namespace {

// Samples are read in blocks of this many bytes; with mono expansion the
// load result is twice the length of the last block.
constexpr int kBlockBytes = 1024;
// Bytes asked of the file at a time: a whole number of blocks.
constexpr int kPieceBytes = 256 * kBlockBytes;
// RIFF header up to the fmt size, then at most a 35-byte fmt body and the
// next chunk header.
constexpr int kHeadBytes = 20;
constexpr int kMaxFmtBytes = 35;

int32_t le32(const unsigned char *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

int16_t le16(const unsigned char *p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

// Writes each sample of in twice, left then right; false when the block
// cannot be expanded (a width other than 8 or 16 bits, or half a 16-bit
// sample).
bool expandBlock(const unsigned char *in, size_t n, int bits, unsigned char *out)
{
    if (bits == 8) {
        for (size_t i = 0; i < n; i++) {
            out[2 * i] = in[i];
            out[2 * i + 1] = in[i];
        }
        return true;
    }
    if (bits == 16 && n % 2 == 0) {
        // Sample bytes are moved as they are, whatever their byte order.
        for (size_t i = 0; i < n; i += 2) {
            uint16_t v;
            std::memcpy(&v, in + i, 2);
            uint32_t pair = static_cast<uint32_t>(v) | static_cast<uint32_t>(v) << 16;
            std::memcpy(out + 2 * i, &pair, 4);
        }
        return true;
    }
    return false;
}

// Checks the header and stores its fields in the record, in the order of
// the file; on success *dataSize holds the declared sample bytes and
// *headBytes the bytes before them.
bool parseHeader(FILE *f, SoundBuffer *rec, int32_t *dataSize, long long *headBytes)
{
    unsigned char h[kHeadBytes + kMaxFmtBytes + 8];
    if (std::fread(h, 1, kHeadBytes, f) != static_cast<size_t>(kHeadBytes))
        return false;
    // The fmt size decides how much more is read: a negative or oversized
    // one is refused before anything is read on its word.
    int32_t fmtSize = le32(h + 16);
    if (fmtSize < 0 || fmtSize > kMaxFmtBytes)
        return false;
    size_t more = static_cast<size_t>(fmtSize) + 8;
    if (std::fread(h + kHeadBytes, 1, more, f) != more)
        return false;

    if (std::memcmp(h, "RIFF", 4) == 0)
        rec->bigEndian = 0;
    else if (std::memcmp(h, "RIFX", 4) == 0)
        rec->bigEndian = 1;
    else
        return false;
    if (std::memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    rec->containerFormat = 0;
    if (std::memcmp(h + 12, "fmt ", 4) != 0)
        return false;
    // Only the two sizes a PCM fmt chunk can have; the record keeps the
    // tags already recognised.
    if (fmtSize != 16 && fmtSize != 18)
        return false;
    if (le16(h + 20) != 1)
        return false;
    rec->audioFormat = 0;
    int16_t channels = le16(h + 22);
    if (channels > 2)
        return false;
    rec->channels = channels;
    rec->sampleRate = le32(h + 24);
    int16_t blockAlign = le16(h + 32);
    int16_t bits = le16(h + 34);
    if (blockAlign != channels * (bits / 8))
        return false;
    if (bits > 16)
        return false;
    rec->bitsPerSample = bits;
    const unsigned char *chunk = h + kHeadBytes + fmtSize;
    if (std::memcmp(chunk, "data", 4) != 0)
        return false;
    *dataSize = le32(chunk + 4);
    *headBytes = kHeadBytes + static_cast<long long>(more);
    return *dataSize > 0;
}

// Opens path for reading if it is a regular file, and gives its size. The
// open does not wait (a FIFO without a writer would hold it for ever) and
// the type is checked before anything is read (a FIFO with a silent writer
// would hold the first read): FIFOs, devices, sockets and folders are
// refused. A regular file is then read with ordinary blocking reads.
FILE *openRegularFile(const char *path, long long *fileSize)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int flags;
    FILE *f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (flags = fcntl(fd, F_GETFL)) >= 0 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    *fileSize = static_cast<long long>(st.st_size);
    return f;
}

// Sample bytes to load for a data chunk declared as `declared` bytes when
// `present` sample bytes follow the header in the file. A file that ends
// early loads with the missing part silent, but the silence is bounded by
// what the file holds: at most as many silent bytes as sample bytes
// present, so a sound is never more than twice the samples really in the
// file (four times with mono expansion), whatever the header claims. 0: the
// file holds no sample at all, which is refused like an empty data chunk.
int32_t boundedDataSize(int32_t declared, long long present)
{
    if (present <= 0)
        return 0;
    long long limit = 2 * present;
    return static_cast<long long>(declared) > limit ? static_cast<int32_t>(limit) : declared;
}

} // namespace

extern "C" SoundBuffer *VOICEFILES_InitSoundBuffer(SoundBuffer *record)
{
    if (!record)
        return nullptr;
    record->data = nullptr;
    record->size = 0;
    record->sampleRate = -1;
    record->channels = -1;
    record->bitsPerSample = -1;
    record->containerFormat = -1;
    record->audioFormat = -1;
    record->bigEndian = -1;
    record->type = -1;
    record->expandMono = 1;
    return record;
}

extern "C" int VOICEFILES_GetSoundFileName(char *buffer, int type, int id)
{
    if (!buffer || id <= 0)
        return -1;
    const char *folder;
    switch (type) {
    case SOUND_TYPE_THROAT:
        folder = VOICEFILES_THROAT_FOLDER;
        break;
    case SOUND_TYPE_SPEECH:
        folder = id < VOICEFILES_FIRST_VOCALIZATION_ID ? VOICEFILES_SPEECH_FOLDER
                                                       : VOICEFILES_VOCALIZATION_FOLDER;
        break;
    case SOUND_TYPE_UA:
        folder = VOICEFILES_UA_FOLDER;
        break;
    case SOUND_TYPE_TEETH:
        folder = VOICEFILES_TEETH_FOLDER;
        break;
    default:
        return -1;
    }
    std::snprintf(buffer, VOICEFILES_NAME_MAX, "%s%d.wav", folder, id);
    return 0;
}

extern "C" int VOICEFILES_LoadSound(SoundBuffer *record, const char *path)
{
    if (!record || !path)
        return -1;
    VF_LOG("VOICEFILES: LoadSound %s\n", path);
    long long fileSize = 0;
    FILE *f = openRegularFile(path, &fileSize);
    if (!f)
        return -1;

    int32_t dataSize = 0;
    long long headBytes = 0;
    if (!parseHeader(f, record, &dataSize, &headBytes)) {
        std::fclose(f);
        return -1;
    }
    // The header is not trusted for the allocation (the vocalization folder
    // takes files from outside): the file's size bounds it.
    dataSize = boundedDataSize(dataSize, fileSize - headBytes);
    if (dataSize <= 0) {
        std::fclose(f);
        return -1;
    }
    const bool expand = record->expandMono == 1 && record->channels == 1;
    const long long bytes = expand ? 2LL * dataSize : static_cast<long long>(dataSize);
    if (bytes > INT32_MAX) {
        std::fclose(f);
        return -1;
    }
    // Zero-filled: 16-bit silence for bytes never read (the tail of a short
    // 8-bit file is set to its silence below).
    uint8_t *buf = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(bytes), 1));
    if (!buf) {
        std::fclose(f);
        return -1;
    }
    record->size = static_cast<int32_t>(bytes);

    // Read in large pieces: fread fills every request until the end of the
    // file, so cutting a piece into 1024-byte blocks gives the same blocks
    // (and the same result) as reading them one by one.
    int result = 0;
    int32_t done = 0;
    std::vector<unsigned char> piece(expand ? kPieceBytes : 0);
    while (done < dataSize) {
        int32_t want = dataSize - done < kPieceBytes ? dataSize - done : kPieceBytes;
        size_t got;
        if (!expand) {
            got = std::fread(buf + done, 1, static_cast<size_t>(want), f);
        } else {
            got = std::fread(piece.data(), 1, static_cast<size_t>(want), f);
            for (size_t at = 0; at < got; at += kBlockBytes) {
                size_t n = got - at < static_cast<size_t>(kBlockBytes) ? got - at : kBlockBytes;
                // Written straight into the samples: exactly twice the block.
                if (expandBlock(piece.data() + at, n, record->bitsPerSample,
                                buf + 2 * (static_cast<size_t>(done) + at)))
                    result = static_cast<int>(2 * n);
                else
                    result = -1;
            }
        }
        if (got == 0)
            break;
        done += static_cast<int32_t>(got);
        if (got < static_cast<size_t>(want))
            break;
    }
    if (done < dataSize) {
        // The file ended early: the rest plays as silence, which for 8-bit
        // samples (unsigned) is the middle value, not 0.
        const size_t from = expand ? 2 * static_cast<size_t>(done) : static_cast<size_t>(done);
        if (record->bitsPerSample == 8)
            std::memset(buf + from, 0x80, static_cast<size_t>(bytes) - from);
    }
    if (expand)
        record->channels = 2;

    std::fclose(f);
    record->data = buf;
    VF_LOG("VOICEFILES: Sound Buffer [size %d samplerate %d numchans %d bits per sample %d format %d "
           "audio fmt %d]\n",
           record->size, record->sampleRate, record->channels, record->bitsPerSample,
           record->containerFormat, record->audioFormat);
    VF_LOG("VOICEFILES: Add Sound. Name %s sz %d ret %d\n", path, record->size, result);
    return result;
}

extern "C" SoundBuffer *VOICEFILES_GetSound(int type, int id)
{
    VF_LOG("VOICEFILES: GetSound type %d, id %d\n", type, id);
    if (id <= 0)
        return nullptr;
    switch (type) {
    case SOUND_TYPE_THROAT:
        if (id > VOICEFILES_MAX_THROAT)
            return nullptr;
        return &GLOBAL_VOICEFILES_sounds[VOICEFILES_THROAT_BASE + id];
    case SOUND_TYPE_SPEECH: {
        SoundBuffer *rec = static_cast<SoundBuffer *>(std::malloc(sizeof(SoundBuffer)));
        if (!rec)
            return nullptr;
        char name[VOICEFILES_NAME_MAX];
        char path[BOARDPATH_MAX];
        VOICEFILES_InitSoundBuffer(rec);
        if (VOICEFILES_GetSoundFileName(name, SOUND_TYPE_SPEECH, id) != 0 ||
            !BOARDPATH_Make(path, sizeof(path), name) || VOICEFILES_LoadSound(rec, path) < 0) {
            // A sound that failed half way may already hold samples.
            std::free(rec->data);
            std::free(rec);
            return nullptr;
        }
        rec->type = SOUND_TYPE_SPEECH;
        return rec;
    }
    case SOUND_TYPE_UA: {
        std::puts("VOICEFILES: UA");
        if (id > VOICEFILES_MAX_UA)
            return nullptr;
        std::puts("VOICEFILES: id < MAX FILES");
        SoundBuffer *rec = &GLOBAL_VOICEFILES_sounds[id - 1];
        if (!rec->data)
            std::puts("VOICEFILES: Found a sound but the buffer is NULL");
        return rec;
    }
    case SOUND_TYPE_TEETH:
        return id == 1 ? &GLOBAL_VOICEFILES_sounds[VOICEFILES_TEETH_ENTRY] : nullptr;
    default:
        return nullptr;
    }
}

extern "C" int VOICEFILES_ReleaseSound(SoundBuffer *record)
{
    if (record && record->type == SOUND_TYPE_SPEECH) {
        std::free(record->data);
        std::free(record);
    }
    return 0;
}

extern "C" SoundBuffer *VOICEFILES_ReleaseSoundBuffer(SoundBuffer *record)
{
    if (!record)
        return nullptr;
    std::free(record->data);
    return VOICEFILES_InitSoundBuffer(record);
}

namespace {

int preloadOne(int entry, int type, int id)
{
    char name[VOICEFILES_NAME_MAX];
    char path[BOARDPATH_MAX];
    SoundBuffer *rec = &GLOBAL_VOICEFILES_sounds[entry];
    if (VOICEFILES_GetSoundFileName(name, type, id) != 0)
        return 0;
    const bool placed = BOARDPATH_Make(path, sizeof(path), name) != nullptr;
    std::printf("VOICEFILES: load %s\n", placed ? path : name);
    VOICEFILES_InitSoundBuffer(rec);
    int ret = placed ? VOICEFILES_LoadSound(rec, path) : -1;
    rec->type = type;
    if (ret < 0 && rec->data) {
        // A half-expanded table sound is not kept: its entry stays empty.
        std::free(rec->data);
        rec->data = nullptr;
        rec->size = 0;
    }
    return rec->data ? 1 : 0;
}

} // namespace

extern "C" int VOICEFILES_PreloadSounds(void)
{
    int loaded = 0;
    for (int id = 1; id <= VOICEFILES_MAX_UA; id++)
        loaded += preloadOne(id - 1, SOUND_TYPE_UA, id);
    for (int id = 1; id <= VOICEFILES_MAX_THROAT; id++)
        loaded += preloadOne(VOICEFILES_THROAT_BASE + id, SOUND_TYPE_THROAT, id);
    loaded += preloadOne(VOICEFILES_TEETH_ENTRY, SOUND_TYPE_TEETH, 1);
    return loaded;
}
