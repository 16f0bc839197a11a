// Arbitrary bytes as a WAV file for the sound loader, with and without mono
// expansion. The bytes sit in a memory file so that the loader reads them
// through its ordinary path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"

namespace {

int memFile()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("wav", 0);
        if (fd < 0)
            std::abort();
        // The loader logs every file; keep the fuzzer's output readable.
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memFile();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    for (uint8_t expand : {uint8_t(1), uint8_t(0)}) {
        SoundBuffer rec;
        VOICEFILES_InitSoundBuffer(&rec);
        rec.expandMono = expand;
        int r = VOICEFILES_LoadSound(&rec, path);
        if (r >= 0 || rec.data) {
            // Every byte handed out must be there to read.
            if (rec.size < 0)
                std::abort();
            // Whatever the header claims, a sound is at most twice the
            // sample bytes in the file, twice again when expanded.
            if (static_cast<uint64_t>(rec.size) > 4 * static_cast<uint64_t>(size))
                std::abort();
            volatile uint8_t sum = 0;
            for (int32_t i = 0; i < rec.size; i++)
                sum = static_cast<uint8_t>(sum + rec.data[i]);
            (void)sum;
        } else if (rec.size != 0) {
            std::abort();
        }
        VOICEFILES_ReleaseSoundBuffer(&rec);
    }
    return 0;
}
