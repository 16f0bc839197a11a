/*
 * Formats one log line and writes it to standard error or standard output, depending on its level.
 * Debug lines are first filtered by category bits. The line is built in a stack buffer, and only
 * one that does not fit is formatted a second time, in a heap buffer of the measured size. If that
 * allocation fails the line is dropped, and callers get no result either way.
 */
#include "ZENTLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

uint32_t Debug_Level = 0;

namespace {

struct LevelStyle {
    const char *name;
    const char *colour; // "" for plain lines
    bool toStderr;
};

LevelStyle styleOf(int level)
{
    switch (level) {
    case ZENTLOG_ERROR: return {"ERROR", "\x1b[31m", true};
    case ZENTLOG_WARNING: return {"WARNING", "\x1b[32m", false};
    case ZENTLOG_INFO: return {"INFO", "", false};
    case ZENTLOG_DEBUG: return {"DEBUG", "", false};
    default: return {"UNDEFINED", "", false};
    }
}

} // namespace

extern "C" void LOGprintf(uint32_t mask, const char *file, int line, int level,
                          const char *format, ...)
{
    // With mask 6 and Debug_Level 2 the result is 2, not 6, so the line is dropped. Mask 0 and the
    // other levels skip this test.
    if (level == ZENTLOG_DEBUG && mask != 0 && (Debug_Level & mask) != mask) return;

    const char *source = file != nullptr ? file : "";
    const char *slash = strrchr(source, '/');
    if (slash != nullptr) source = slash + 1;

    struct timeval now;
    gettimeofday(&now, nullptr);

    LevelStyle st = styleOf(level);
    const char *reset = st.colour[0] != '\0' ? "\x1b[m" : "";

    // The prefix is formatted on its own and the caller's format only with the
    // caller's arguments, so a '%' in a path is printed, never interpreted.
    // The whole line goes out in one write so that threads do not interleave.
    char small[512];
    char *buf = small;
    size_t cap = sizeof small;
    char *heap = nullptr;

    for (int attempt = 0; attempt < 2; ++attempt) {
        int n = snprintf(buf, cap, "%s%d.%06d|%s|%s|%d|", st.colour, static_cast<int>(now.tv_sec),
                         static_cast<int>(now.tv_usec), st.name, source, line);
        if (n < 0) return;
        size_t len = static_cast<size_t>(n);
        int m = 0;
        if (format != nullptr) {
            va_list ap;
            va_start(ap, format);
            // va_start is repeated per attempt because vsnprintf consumes the list. When the
            // prefix alone fills the buffer, the null target with size 0 just measures the
            // message.
            m = vsnprintf(len < cap ? buf + len : nullptr, len < cap ? cap - len : 0, format, ap);
            va_end(ap);
            if (m < 0) m = 0;
        }
        size_t resetLen = strlen(reset);
        size_t total = len + static_cast<size_t>(m) + resetLen;
        // Strictly less, to leave room for the terminating NUL: a total of 600 fails at 512, then
        // fits the 601 bytes allocated below.
        if (total < cap) {
            memcpy(buf + len + static_cast<size_t>(m), reset, resetLen + 1);
            fwrite(buf, 1, total, st.toStderr ? stderr : stdout);
            break;
        }
        if (attempt == 1) break;
        heap = static_cast<char *>(malloc(total + 1));
        if (heap == nullptr) break;
        buf = heap;
        cap = total + 1;
    }
    free(heap);
}
