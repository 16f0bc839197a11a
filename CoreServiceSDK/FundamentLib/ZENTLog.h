/* The system's log function. Lines read
 *   SECONDS.MICROS|LEVEL|SOURCE|LINE|MESSAGE
 * ERROR in red on standard error, WARNING in green, INFO and DEBUG plain on
 * standard output. SOURCE is the part of the caller's path after its last
 * '/'. The caller's format carries its own "\n". */
#ifndef ZENT_LOG_H
#define ZENT_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZENTLOG_ERROR 0
#define ZENTLOG_WARNING 1
#define ZENTLOG_INFO 2
#define ZENTLOG_DEBUG 3

/* DEBUG messages with a non-zero category mask print only when every bit of
 * the mask is set here. 0 at start; the host program sets it. */
extern uint32_t Debug_Level;

#if defined(__GNUC__) || defined(__clang__)
#define ZENTLOG_PRINTF_ATTR __attribute__((format(printf, 5, 6)))
#else
#define ZENTLOG_PRINTF_ATTR
#endif

void LOGprintf(uint32_t mask, const char *file, int line, int level, const char *format, ...)
    ZENTLOG_PRINTF_ATTR;

#ifdef __cplusplus
}
#endif

#endif /* ZENT_LOG_H */
