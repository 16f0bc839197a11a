/*
 * Diagnostic printing of the comm task and the platform task: lines reach
 * standard output only in verbose mode (KORAMAIN -verbose).
 */
#ifndef KORA_BOARDCOMM_COMMVERBOSE_H
#define KORA_BOARDCOMM_COMMVERBOSE_H

#ifdef __cplusplus
extern "C" {
#endif

void setVerboseMode(int flag);
int getVerboseMode(void);
/* printf to standard output while verbose mode is on; the number of
 * characters printed, 0 when off. */
int verbPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
