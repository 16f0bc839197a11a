/*
 * OS abstraction layer: threads, processes, files, memory, environment,
 * dynamic libraries, sockets, clocks and the trace buffer. Most functions
 * are thin wrappers returning what the wrapped call returns.
 */
#ifndef KORA_BOARDCOMM_ABSSYSTEM_H
#define KORA_BOARDCOMM_ABSSYSTEM_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Thread and library handles hold a whole pointer-sized value; -1 fails. */
typedef intptr_t AbsThread;
/* Same underlying type as AbsThread, so the compiler does not notice when one kind of handle is
   passed for the other. Storing either in a 32-bit variable would drop the upper half on a 64-bit
   system. */
typedef intptr_t AbsLibrary;
/* Takes and returns one untyped pointer, the shape of a pthread start routine; AbsTimerThread in
   AbsTimer.cpp matches it. */
typedef void *(*AbsThreadEntry)(void *argument);

/* Threads */
AbsThread AbsCreateThread(AbsThreadEntry entry, int32_t ignored, void *argument,
                          int32_t priorityClass);
/* absTimerShutdown raises its stop flag before calling this; joining a loop that has not been told
   to stop would block for good. */
int32_t AbsJoinThread(AbsThread thread);
int32_t AbsTerminateThread(AbsThread thread);
AbsThread AbsGetCurrentThread(void);
/* Takes the class index 0..3, not a native priority number; absPriorityForClass gives the native
   value for a policy. */
int32_t AbsSetThreadPriority(AbsThread thread, int32_t priorityClass);
int32_t AbsGetThreadPriority(AbsThread thread);
/* The thread mask is 32 bits wide while the process masks below are 64, so a process mask has to
   be narrowed before it can be used here. */
int32_t AbsSetTreadAffinity(AbsThread thread, uint32_t mask);
int32_t AbsGetTreadAffinity(AbsThread thread, uint32_t *mask);
/* A plain 32-bit id, not the pointer-sized AbsThread handle that the thread calls above take. */
int32_t AbsGetCurrentThreadId(void);
int32_t AbsSuspendThread(AbsThread thread);
int32_t AbsResumeThread(AbsThread thread);
int32_t AbsGetThreadContext(AbsThread thread, void *context);
int32_t AbsSetThreadContext(AbsThread thread, const void *context);
/* Priority within a policy for a class 0..3 (-1 for another class). */
int32_t absPriorityForClass(int32_t policy, int32_t priorityClass);

/* Processes */
int32_t AbsCreateProcess(const char *program, const char *arguments);
int32_t AbsGetCurrentProcessId(void);
int32_t AbsGetCurrentProcess(void);
int32_t AbsTerminateProcess(void);
int32_t AbsSetProcessPriority(int32_t ignored, int32_t priorityClass);
int32_t AbsGetProcessPriority(void);
/* Hands back two values through the pointers, so the return value is left for the status. The same
   policy and priority pair can be passed to AbsSetPriorityScheme to restore it later. */
int32_t AbsGetPriorityScheme(pid_t pid, int32_t *policy, int32_t *priority);
int32_t AbsSetPriorityScheme(pid_t pid, int32_t policy, int32_t priority);
int32_t AbsGetProcessAffinityMask(int32_t ignored, uint64_t *processMask, uint64_t *systemMask);
int32_t AbsSetProcessAffinityMask(int32_t ignored, int32_t ignored2, uint64_t mask);
pid_t AbsFork(void);
int32_t AbsExecVe(const char *path, char *const argv[], char *const envp[]);
pid_t AbsWaitPid(pid_t pid, int *status, int options);
int32_t AbsSetPgid(pid_t pid, pid_t pgid);
pid_t AbsGetPgid(pid_t pid);
/* Handlers of this type get the signal number only. The timer code needs siginfo_t for its overrun
   count, so it installs its handlers with sigaction instead. */
typedef void (*AbsSignalHandler)(int);
AbsSignalHandler AbsSignal(int signal, AbsSignalHandler handler);
/* Refuses pids of 0 and below, which would reach whole process groups. */
int32_t AbsKill(pid_t pid, int signal);

/* Files and memory */
FILE *AbsOpenFile(const char *path, const char *mode);
size_t AbsReadFile(void *buffer, size_t size, size_t count, FILE *stream);
size_t AbsWriteFile(const void *buffer, size_t size, size_t count, FILE *stream);
/* The attribute counts parameters from 1: the format is the second and the checked arguments start
   at the third, so mismatched conversions are reported at compile time. */
int AbsFprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t AbsSeekFile(FILE *stream, long offset, int whence);
long AbsTellFile(FILE *stream);
int32_t AbsCloseFile(FILE *stream);
int32_t AbsEofFile(FILE *stream);
/* Keep the result in an int: stored in a char, the end marker could no longer be told from a data
   byte of 0xFF. */
int32_t AbsGetcFile(FILE *stream);
char *AbsGetsFile(char *buffer, int size, FILE *stream);
int32_t AbsPutcFile(int c, FILE *stream);
int32_t AbsFlushFile(FILE *stream);
int32_t AbsStatFile(FILE *stream, struct stat *info);
int32_t AbsAccessFile(const char *path, int mode);
int32_t AbsStatFs(const char *path, struct statfs *info);
int32_t AbsDeleteFile(const char *path);
int32_t AbsRmDir(const char *path);
int32_t AbsChDir(const char *path);
char *AbsCurDir(char *buffer, size_t size);
int32_t AbsMkDir(const char *path);
char *AbsNormalizeFileName(char *text);
int32_t AbsCopyFile(const char *source, const char *destination);
int32_t AbsLoadBinaryFile(const char *path, void *address, uint32_t length);

/* Segment descriptor of AbsLoadBinaryFiles (process-local). */
typedef struct AbsSegmentDescriptor {
    /* With 8-byte pointers these 32 bytes put address at offset 32 and size at offset 40, and
       padding brings the structure to 48 bytes. With 4-byte pointers the offsets are 32 and 36. */
    uint8_t reserved[32];
    void *address;
    uint32_t size;
} AbsSegmentDescriptor;
/* The first and last arguments have the same type, so swapping them compiles without complaint. */
int32_t AbsLoadBinaryFiles(int32_t count, const AbsSegmentDescriptor *segments, int32_t number);

void *AbsMalloc(size_t size);
void AbsFree(void *pointer);
void *AbsVirtualAlloc(size_t size);
void AbsVirtualFree(void *pointer);
int32_t AbsMemLock(const void *address, size_t length);
int32_t AbsMemUnlock(const void *address, size_t length);
int32_t AbsMemLockAll(void);
int32_t AbsMemUnlockAll(void);
int32_t IncreaseQuota(void);
int32_t AbsRegisterSource(void);
int32_t AbsReportEvent(void);
int32_t AbsDerigisterSource(void);
int32_t AbsWaitMultiple(void);
int32_t AbsCloseHandle(void);
int32_t AbsGetLastError(void);

/* Environment, libraries, errors */
char *AbsGetEnv(const char *name);
/* Name and value travel in one string, unlike the two arguments of setenv. */
int32_t AbsSetEnv(const char *assignment);
AbsLibrary AbsLoadDynamicLibrary(const char *name);
void *AbsGetProcAddress(AbsLibrary library, const char *symbol);
int32_t AbsUnloadDynamicLibrary(AbsLibrary library);
/* The file AbsLoadDynamicLibrary opens for name; 0, or -1 when it does not fit. */
int32_t absLibraryPath(const char *name, char *path, size_t size);
int32_t AbsGetErrno(void);
void AbsSetErrno(int32_t value);

/* Network */
int32_t AbsNetworkStart(void);
int32_t AbsNetworkStop(void);
int32_t AbsNetGetLastError(void);
int32_t AbsGetHostName(char *name, size_t size);
/* Each 32-bit pattern is a possible IPv4 address, so the return type has no spare value that could
   mean failure and nothing else. */
uint32_t AbsInetAddr(const char *text);
int32_t AbsSocket(int domain, int type, int protocol);
int32_t AbsBind(int socket, const struct sockaddr *address, socklen_t length);
ssize_t AbsRecv(int socket, void *buffer, size_t length, int flags);
ssize_t AbsRecvfrom(int socket, void *buffer, size_t length, int flags, struct sockaddr *from,
                    socklen_t *fromLength);
ssize_t AbsSend(int socket, const void *buffer, size_t length, int flags);
ssize_t AbsSendto(int socket, const void *buffer, size_t length, int flags,
                  const struct sockaddr *to, socklen_t toLength);
int32_t AbsConnect(int socket, const struct sockaddr *address, socklen_t length);
int32_t AbsListen(int socket, int backlog);
int32_t AbsShutdown(int socket, int how);
int32_t AbsAccept(int socket, struct sockaddr *address, socklen_t *length);
int32_t AbsClosesocket(int socket);
int32_t AbsIoctlSocket(int socket, unsigned long request, void *argument);
/* Follows select: count is the highest descriptor plus one, and the sets are overwritten with the
   result, so they must be rebuilt before each call. */
int32_t AbsSelect(int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                  struct timeval *timeout);
int32_t AbsGetSockName(int socket, struct sockaddr *address, socklen_t *length);
int32_t AbsSetSocketOption(int socket, int level, int option, const void *value, socklen_t length);
void AbsGetIpByName(uint32_t *address, const char *name);
void AbsGetHostIp(uint32_t *addresses, int32_t *count);
char *AbsIpToString(uint32_t address, char *text);
uint16_t Abshtons(uint16_t value);
uint32_t Abshtonl(uint32_t value);
uint16_t Absntohs(uint16_t value);
uint32_t Absntohl(uint32_t value);

/* Sleeping and time (real-time clock) */
void AbsSleep(uint32_t seconds);
void AbsMsleep(uint32_t milliseconds);
/* The 32-bit argument limits one sleep to about 4294 seconds. The timer thread uses this call for
   its 100 microsecond polling step. */
void AbsUsleep(uint32_t microseconds);
/* AbsSetTimer multiplies this by 1000 before adding nanoseconds, so it relies on the result being
   in microseconds. */
uint64_t AbsGetTime(void);
uint64_t AbsGetTimeNs(void);
double AbsReadClock(double *milliseconds);
struct timeval *AbsGetTimeofday(struct timeval *time);

/* Trace buffer */
typedef struct AbsTraceRecord {
    /* A 32-bit millisecond count wraps after about 49.7 days. */
    uint32_t elapsedMs;
    int32_t tag;
    int32_t value1;
    int32_t value2;
} AbsTraceRecord;
/* Each record is four 4-byte fields, so 64 of them take 1024 bytes. */
#define ABS_TRACE_RECORDS 64
void AbsTraceInit(void);
void AbsTraceEnable(void);
void AbsTraceDisable(void);
void AbsTraceStart(void);
void AbsTraceStore(int32_t tag, int32_t value1, int32_t value2);
int32_t AbsTraceEnd(void);
/* Record k of the buffer (null out of range). */
const AbsTraceRecord *absTraceRecord(int32_t k);

#ifdef __cplusplus
}
#endif

#endif
