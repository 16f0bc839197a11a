// Threads, processes, files, environment, libraries, sockets, clocks and the
// trace buffer of the OS abstraction layer.
#include "AbsSystem.h"

#include "AbsRegistry.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

// ---------------------------------------------------------------- threads

int32_t absPriorityForClass(int32_t policy, int32_t priorityClass) {
    // Classes 0 to 3 run from lowest to highest within the range of the given policy. With the
    // Linux SCHED_FIFO range of 1 to 99 they give 1, 48, 50 and 99, since (99 - 1) / 2 is 49.
    // Other classes give -1, which callers must treat as "no priority".
    int lo = sched_get_priority_min(policy);
    int hi = sched_get_priority_max(policy);
    switch (priorityClass) {
    case 0: return lo;
    case 1: return (hi - lo) / 2 - 1;
    case 2: return (hi - lo) / 2 + 1;
    case 3: return hi;
    default: return -1;
    }
}

// Returns the thread as an integer handle, or -1 when entry is null or a pthread call fails. The
// thread is created joinable, so its resources are held until AbsJoinThread collects it.
AbsThread AbsCreateThread(AbsThreadEntry entry, int32_t, void *argument, int32_t priorityClass) {
    if (!entry) return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    // FIFO and a priority by class; the inherit-scheduling setting stays at
    // its default, so the new thread runs with its creator's scheduling.
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = absPriorityForClass(SCHED_FIFO, priorityClass);
    // An unknown class yields -1 here; the attribute then keeps its default priority and the
    // thread is still created.
    if (param.sched_priority >= 0) pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    return static_cast<AbsThread>(thread);
}

// The thread's own result is dropped. The return value is the pthread error number itself, and
// errno is not the place to look for it.
int32_t AbsJoinThread(AbsThread thread) {
    return pthread_join(static_cast<pthread_t>(thread), nullptr);
}

int32_t AbsTerminateThread(AbsThread thread) {
    pthread_t t = static_cast<pthread_t>(thread);
    // pthread_exit does not return, so a thread that ends itself gets no result from this call.
    // For another thread the cancel is a request: with the default settings it takes effect at the
    // target's next cancellation point, so the target may still be running afterwards and has to
    // be joined.
    if (pthread_equal(t, pthread_self())) pthread_exit(nullptr);
    return pthread_cancel(t);
}

AbsThread AbsGetCurrentThread(void) { return static_cast<AbsThread>(pthread_self()); }

int32_t AbsSetThreadPriority(AbsThread thread, int32_t priorityClass) {
    pthread_t t = static_cast<pthread_t>(thread);
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(t, &policy, &param) != 0) return -1;
    // The thread keeps its current policy and the class is mapped within that policy's range. An
    // unknown class is not filtered out as in AbsCreateThread: its -1 goes to
    // pthread_setschedparam, whose error number is returned.
    param.sched_priority = absPriorityForClass(policy, priorityClass);
    return pthread_setschedparam(t, policy, &param);
}

int32_t AbsGetThreadPriority(AbsThread thread) {
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(static_cast<pthread_t>(thread), &policy, &param) != 0) return 1;
    // Reverses absPriorityForClass by trying the classes in ascending order; the first match wins.
    // A priority between the classes, such as 30 under SCHED_FIFO, matches none and is reported as
    // class 1, as is a failed query.
    for (int32_t c = 0; c <= 3; ++c)
        if (param.sched_priority == absPriorityForClass(policy, c)) return c;
    return 1;
}

int32_t AbsSetTreadAffinity(AbsThread thread, uint32_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Bit n stands for CPU n, so mask 0x5 selects CPUs 0 and 2. CPUs from 32 up cannot be named. A
    // mask of 0 leaves the set empty, which the kernel refuses. The constant is unsigned because
    // the shift reaches bit 31.
    for (int n = 0; n < 32; ++n)
        if (mask & (1u << n)) CPU_SET(n, &set);
    return pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof set, &set);
}

int32_t AbsGetTreadAffinity(AbsThread thread, uint32_t *mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int rc = pthread_getaffinity_np(static_cast<pthread_t>(thread), sizeof set, &set);
    // On failure *mask keeps its old value, so callers must check the result first. CPUs above 31
    // are left out of the mask.
    if (rc == 0 && mask) {
        *mask = 0;
        for (int n = 0; n < 32; ++n)
            if (CPU_ISSET(n, &set)) *mask |= 1u << n;
    }
    return rc;
}

int32_t AbsGetCurrentThreadId(void) { return 0; }
int32_t AbsSuspendThread(AbsThread) { return 0; }
int32_t AbsResumeThread(AbsThread) { return 0; }
int32_t AbsGetThreadContext(AbsThread, void *) { return 0; }
int32_t AbsSetThreadContext(AbsThread, const void *) { return 0; }

// ---------------------------------------------------------------- processes

int32_t AbsCreateProcess(const char *program, const char *arguments) {
    // Null arguments run nothing and give 0, the same value as a command that ended successfully.
    if (!arguments) return 0;
    // Callers hand over whole command lines, so the shell runs them.
    std::string command = program ? std::string(program) + " " + arguments : std::string(arguments);
    // Blocks until the command has finished. The result is a wait status and not a process id: on
    // Linux a command that exits with 3 gives 768, to be unpacked with WEXITSTATUS.
    return system(command.c_str());
}

int32_t AbsGetCurrentProcessId(void) { return static_cast<int32_t>(getpid()); }
int32_t AbsGetCurrentProcess(void) { return 0; }
int32_t AbsTerminateProcess(void) { return 0; }

int32_t AbsSetProcessPriority(int32_t, int32_t priorityClass) {
    int nice;
    switch (priorityClass) {
    case 0: nice = 20; break;  // the kernel clamps this to 19
    case 1: nice = 0; break;
    case 2: nice = -10; break;
    case 3: nice = -20; break;
    default: nice = 0; break;
    }
    // The first parameter is ignored and the caller itself is changed. Success is 1 and failure 0,
    // the reverse of most calls here. Going to a negative nice value normally needs privilege, so
    // classes 2 and 3 can fail for ordinary users.
    return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 1 : 0;
}

int32_t AbsGetProcessPriority(void) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    // Maps back just the nice values that AbsSetProcessPriority sets. Others, such as 5, count as
    // class 1.
    switch (nice) {
    case -10: return 2;
    case 19:  // class 0 asks for 20, which the kernel stores as 19
    case 20: return 0;
    case -20: return 3;
    default: return 1;
    }
}

int32_t AbsGetPriorityScheme(pid_t pid, int32_t *policy, int32_t *priority) {
    int p = sched_getscheduler(pid);
    if (p < 0) return -1;
    struct sched_param param;
    if (sched_getparam(pid, &param) != 0) return -1;
    // The outputs are written after both queries have succeeded, so a failure leaves them
    // untouched. Either pointer may be null.
    if (policy) *policy = p;
    if (priority) *priority = param.sched_priority;
    return 0;
}

int32_t AbsSetPriorityScheme(pid_t pid, int32_t policy, int32_t priority) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    // This is the raw scheduler priority for the given policy, not a class from 0 to 3.
    param.sched_priority = priority;
    return sched_setscheduler(pid, policy, &param);
}

int32_t AbsGetProcessAffinityMask(int32_t, uint64_t *processMask, uint64_t *systemMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    if (processMask) {
        *processMask = 0;
        // The set is cleared beforehand, so CPUs the kernel does not report stay 0. Bits 32 to 63
        // of the result are always 0.
        for (int n = 0; n < 32; ++n)
            if (CPU_ISSET(n, &set)) *processMask |= 1ull << n;
    }
    if (systemMask) {
        // Builds one bit per configured processor: 4 processors give 0xF. Shifting a 64-bit value
        // by 64 or more is undefined, hence the separate case for 64 and up, and a count that
        // sysconf cannot tell gives 0.
        long n = sysconf(_SC_NPROCESSORS_CONF);
        *systemMask = n >= 64 ? ~0ull : (n <= 0 ? 0 : (1ull << n) - 1);
    }
    return 1;
}

int32_t AbsSetProcessAffinityMask(int32_t, int32_t, uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int n = 0; n < 32; ++n)
        if (mask & (1ull << n)) CPU_SET(n, &set);
    // Pid 0 is the caller, which on Linux means the calling thread; threads it creates later
    // inherit the set.
    sched_setaffinity(0, sizeof set, &set);
    return 1;
}

pid_t AbsFork(void) { return fork(); }
int32_t AbsExecVe(const char *path, char *const argv[], char *const envp[]) {
    return execve(path, argv, envp);
}
pid_t AbsWaitPid(pid_t pid, int *status, int options) { return waitpid(pid, status, options); }
int32_t AbsSetPgid(pid_t pid, pid_t pgid) { return setpgid(pid, pgid); }
pid_t AbsGetPgid(pid_t pid) { return getpgid(pid); }
AbsSignalHandler AbsSignal(int sig, AbsSignalHandler handler) { return signal(sig, handler); }

int32_t AbsKill(pid_t pid, int sig) {
    // kill gives 0 and negative ids a wider meaning: the caller's process group, another group, or
    // with -1 every process it may signal. They are refused here with errno set, so the caller
    // sees an ordinary failed kill.
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

// ---------------------------------------------------------------- files

FILE *AbsOpenFile(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}
size_t AbsReadFile(void *buffer, size_t size, size_t count, FILE *stream) {
    return stream ? fread(buffer, size, count, stream) : 0;
}
size_t AbsWriteFile(const void *buffer, size_t size, size_t count, FILE *stream) {
    return stream ? fwrite(buffer, size, count, stream) : 0;
}
int AbsFprintf(FILE *stream, const char *format, ...) {
    if (!stream || !format) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}
int32_t AbsSeekFile(FILE *stream, long offset, int whence) {
    return stream ? fseek(stream, offset, whence) : -1;
}
long AbsTellFile(FILE *stream) { return stream ? ftell(stream) : -1; }
int32_t AbsCloseFile(FILE *stream) { return stream ? fclose(stream) : -1; }
// A null stream counts as being at its end, so a loop that reads until end of file stops.
int32_t AbsEofFile(FILE *stream) { return stream ? feof(stream) : 1; }
int32_t AbsGetcFile(FILE *stream) { return stream ? fgetc(stream) : EOF; }
char *AbsGetsFile(char *buffer, int size, FILE *stream) {
    return stream ? fgets(buffer, size, stream) : nullptr;
}
int32_t AbsPutcFile(int c, FILE *stream) { return stream ? fputc(c, stream) : EOF; }
// Null is passed on here, unlike in the neighbouring calls: fflush then flushes all open output
// streams.
int32_t AbsFlushFile(FILE *stream) { return fflush(stream); }
int32_t AbsStatFile(FILE *stream, struct stat *info) {
    // fstat sees what has reached the descriptor. Bytes still in the stream's buffer are missing
    // from the size until AbsFlushFile has run.
    return stream ? fstat(fileno(stream), info) : -1;
}
int32_t AbsAccessFile(const char *path, int mode) { return access(path, mode); }
int32_t AbsStatFs(const char *path, struct statfs *info) { return statfs(path, info); }
int32_t AbsDeleteFile(const char *path) { return unlink(path); }
int32_t AbsRmDir(const char *path) { return rmdir(path); }
int32_t AbsChDir(const char *path) { return chdir(path); }
char *AbsCurDir(char *buffer, size_t size) { return getcwd(buffer, size); }
// The process umask is taken off these bits: with umask 022 the directory gets 0755.
int32_t AbsMkDir(const char *path) { return mkdir(path, 0775); }

char *AbsNormalizeFileName(char *text) {
    // Rewrites the text in place and returns the same pointer, so the buffer must be writable.
    // Null is passed through.
    for (char *p = text; p && *p; ++p)
        if (*p == '\\') *p = '/';
    return text;
}

// Returns 0 on success, 1 when the source cannot be opened, 2 for the destination, 3 for a read
// error and 4 for a write error. After 3 or 4 a partial destination file remains.
int32_t AbsCopyFile(const char *source, const char *destination) {
    FILE *in = AbsOpenFile(source, "rb");
    if (!in) return 1;
    // Opened after the source, because "wb" empties an existing file; a missing source thus leaves
    // the destination as it was.
    FILE *out = AbsOpenFile(destination, "wb");
    if (!out) {
        fclose(in);
        return 2;
    }
    char block[1024];
    int32_t result = 0;
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n > 0 && fwrite(block, 1, n, out) != n) {
            result = 4;
            break;
        }
        // A short block means end of file or an error, and ferror tells them apart. A file of
        // exactly 2048 bytes takes three reads: 1024, 1024 and 0.
        if (n < sizeof block) {
            if (ferror(in)) result = 3;
            break;
        }
    }
    fclose(in);
    // Buffered data may be written out as late as this fclose, so a full disk can show up here
    // first. An earlier error code is kept.
    if (fclose(out) != 0 && result == 0) result = 4;
    return result;
}

// Maps a file at exactly address; never over an existing mapping.
static int mapAt(const char *path, void *address, size_t length) {
    if (!path || length == 0) return -1;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    // Writes to a private mapping go to copies of the pages and not to the file, which is why a
    // read-only descriptor is enough for PROT_WRITE.
    int flags = MAP_PRIVATE;
#ifdef MAP_FIXED_NOREPLACE
    flags |= MAP_FIXED_NOREPLACE;
#endif
    void *p = mmap(address, length, PROT_READ | PROT_WRITE | PROT_EXEC, flags, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    // Without MAP_FIXED_NOREPLACE, or on a kernel that does not know it, the address is a mere
    // hint and the mapping may land elsewhere. It is then undone and reported as a failure.
    if (p != address) {
        munmap(p, length);
        close(fd);
        return -1;
    }
    return fd;
}

int32_t AbsLoadBinaryFile(const char *path, void *address, uint32_t length) {
    return mapAt(path, address, length);
}

int32_t AbsLoadBinaryFiles(int32_t count, const AbsSegmentDescriptor *segments, int32_t number) {
    static const char *const kNames[6] = {"text", "rodata", "data", "bss", "pdata", "pbss"};
    if (!segments) return -1;
    if (count > 6) count = 6;
    // Stays -1 when there is nothing to map, for instance when every size is 0. Otherwise the
    // result is the descriptor of the last file mapped.
    int32_t result = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (segments[i].size == 0) continue;
        char path[64];
        // The path is relative to the working directory; number 7 and the first segment give
        // "tmp/007/text".
        snprintf(path, sizeof path, "tmp/%03d/%s", number, kNames[i]);
        uintptr_t base = reinterpret_cast<uintptr_t>(segments[i].address);
        size_t length = segments[i].size;
        // The fourth segment is stretched to the start of the fifth when there is a gap. With base
        // 0x1000, size 0x200 and the next segment at 0x3000, length becomes 0x2000. If the next
        // one starts lower or closer, the given size stands.
        if (i == 3 && i + 1 < count) {
            uintptr_t next = reinterpret_cast<uintptr_t>(segments[i + 1].address);
            if (next > base && next - base > length) length = next - base;
        }
        int fd = mapAt(path, segments[i].address, length);
        if (fd < 0) {
            printf("Memory map problem base=0x%" PRIxPTR " size=0x%zx\n", base, length);
            return -1;
        }
        printf("Memory map successful base=0x%" PRIxPTR " size=0x%zx\n", base, length);
        result = fd;
    }
    return result;
}

void *AbsMalloc(size_t size) { return malloc(size); }
void AbsFree(void *pointer) { free(pointer); }
void *AbsVirtualAlloc(size_t size) {
    void *p = nullptr;
    long page = sysconf(_SC_PAGESIZE);
    // The block starts on a page boundary, with 4096 assumed when sysconf fails. posix_memalign
    // memory is released with free, as AbsVirtualFree does.
    if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, size) != 0) return nullptr;
    return p;
}
void AbsVirtualFree(void *pointer) { free(pointer); }
// The comparison turns the system's 0 for success into 1, and its -1 into 0; the three calls below
// do the same.
int32_t AbsMemLock(const void *address, size_t length) { return mlock(address, length) == 0; }
int32_t AbsMemUnlock(const void *address, size_t length) { return munlock(address, length) == 0; }
// MCL_FUTURE also locks memory mapped later, so later allocations can fail once the lock limit is
// reached.
int32_t AbsMemLockAll(void) { return mlockall(MCL_CURRENT | MCL_FUTURE) == 0; }
int32_t AbsMemUnlockAll(void) { return munlockall() == 0; }
int32_t IncreaseQuota(void) { return 0; }
int32_t AbsRegisterSource(void) { return 0; }
int32_t AbsReportEvent(void) { return 0; }
int32_t AbsDerigisterSource(void) { return 0; }
int32_t AbsWaitMultiple(void) { return 0; }
int32_t AbsCloseHandle(void) { return 0; }
int32_t AbsGetLastError(void) { return 0; }

// ---------------------------------------------------------------- environment, libraries

char *AbsGetEnv(const char *name) { return name ? getenv(name) : nullptr; }

int32_t AbsSetEnv(const char *assignment) {
    if (!assignment) return -1;
    // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets it to an empty value. Text
    // without '=' or with nothing before it is refused.
    const char *eq = strchr(assignment, '=');
    if (!eq || eq == assignment) return -1;
    char *copy = strdup(assignment);
    if (!copy) return -1;
    copy[eq - assignment] = '\0';
    int rc = setenv(copy, copy + (eq - assignment) + 1, 1);
    // setenv has made its own copies of name and value, so the working copy can go.
    free(copy);
    return rc;
}

int32_t absLibraryPath(const char *name, char *path, size_t size) {
    if (!name || !path) return -1;
    // A dot anywhere means the name is used as given; otherwise "foo" becomes "./foo.so". The "./"
    // matters: dlopen searches the library path for names without a slash.
    int n = strchr(name, '.') ? snprintf(path, size, "%s", name)
                              : snprintf(path, size, "./%s.so", name);
    // snprintf returns the length it needed, so a value of size or more means the path was cut
    // off.
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

AbsLibrary AbsLoadDynamicLibrary(const char *name) {
    char path[4096];
    if (absLibraryPath(name, path, sizeof path) != 0) return -1;
    void *handle = dlopen(path, RTLD_LAZY);
    return handle ? reinterpret_cast<AbsLibrary>(handle) : -1;
}

void *AbsGetProcAddress(AbsLibrary library, const char *symbol) {
    // Besides marking failed loads, 0 and -1 are the glibc pseudo-handles RTLD_DEFAULT and
    // RTLD_NEXT. Passed on, they would make dlsym search other loaded libraries instead of
    // failing.
    if (library == -1 || library == 0 || !symbol) return nullptr;
    return dlsym(reinterpret_cast<void *>(library), symbol);
}

int32_t AbsUnloadDynamicLibrary(AbsLibrary library) {
    if (library == -1 || library == 0) return -1;
    return dlclose(reinterpret_cast<void *>(library));
}

int32_t AbsGetErrno(void) { return errno; }
void AbsSetErrno(int32_t value) { errno = value; }

// ---------------------------------------------------------------- network

int32_t AbsNetworkStart(void) { return 0; }
int32_t AbsNetworkStop(void) { return 0; }
int32_t AbsNetGetLastError(void) { return 0; }
int32_t AbsGetHostName(char *name, size_t size) { return gethostname(name, size); }
// The result is in network byte order. INADDR_NONE reports bad text but is also the value of the
// broadcast address, so the two cannot be told apart.
uint32_t AbsInetAddr(const char *text) { return text ? inet_addr(text) : INADDR_NONE; }
int32_t AbsSocket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int32_t AbsBind(int s, const struct sockaddr *a, socklen_t l) { return bind(s, a, l); }
ssize_t AbsRecv(int s, void *b, size_t l, int f) { return recv(s, b, l, f); }
ssize_t AbsRecvfrom(int s, void *b, size_t l, int f, struct sockaddr *from, socklen_t *fl) {
    return recvfrom(s, b, l, f, from, fl);
}
ssize_t AbsSend(int s, const void *b, size_t l, int f) { return send(s, b, l, f); }
ssize_t AbsSendto(int s, const void *b, size_t l, int f, const struct sockaddr *to, socklen_t tl) {
    return sendto(s, b, l, f, to, tl);
}
int32_t AbsConnect(int s, const struct sockaddr *a, socklen_t l) { return connect(s, a, l); }
int32_t AbsListen(int s, int backlog) { return listen(s, backlog); }
int32_t AbsShutdown(int s, int how) { return shutdown(s, how); }
int32_t AbsAccept(int s, struct sockaddr *a, socklen_t *l) { return accept(s, a, l); }
int32_t AbsClosesocket(int s) { return close(s); }
int32_t AbsIoctlSocket(int s, unsigned long request, void *argument) {
    return ioctl(s, request, argument);
}
int32_t AbsSelect(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
    return select(n, r, w, e, t);
}
int32_t AbsGetSockName(int s, struct sockaddr *a, socklen_t *l) { return getsockname(s, a, l); }
int32_t AbsSetSocketOption(int s, int level, int option, const void *value, socklen_t length) {
    return setsockopt(s, level, option, value, length);
}

void AbsGetIpByName(uint32_t *address, const char *name) {
    if (!address || !name) return;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *list = nullptr;
    // When the name cannot be resolved, *address keeps its old value; callers can preset it to
    // detect that.
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return;
    *address = reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
}

// *count is the array's capacity on entry and the number of addresses stored on return, 0 when the
// lookup fails. With a capacity of 0 or less nothing is written.
void AbsGetHostIp(uint32_t *addresses, int32_t *count) {
    if (!addresses || !count || *count <= 0) return;
    char host[65];
    memset(host, 0, sizeof host);
    int32_t stored = 0;
    // One byte less than the zeroed buffer is offered, so the name is terminated even if
    // gethostname cuts it off.
    if (gethostname(host, 64) == 0) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        // Fixing the socket type keeps getaddrinfo from listing each address once per type, which
        // would fill the array with duplicates.
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *list = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
            for (struct addrinfo *a = list; a && stored < *count; a = a->ai_next)
                addresses[stored++] =
                    reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(list);
        }
    }
    *count = stored;
}

char *AbsIpToString(uint32_t address, char *text) {
    if (!text) return nullptr;
    struct in_addr in;
    in.s_addr = address;
    // The caller's buffer must hold INET_ADDRSTRLEN (16) bytes, and address must be in network
    // byte order, as AbsGetHostIp stores it.
    if (!inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN)) text[0] = '\0';
    return text;
}

uint16_t Abshtons(uint16_t v) { return htons(v); }
uint32_t Abshtonl(uint32_t v) { return htonl(v); }
uint16_t Absntohs(uint16_t v) { return ntohs(v); }
uint32_t Absntohl(uint32_t v) { return ntohl(v); }

// ---------------------------------------------------------------- sleeping and time

static uint64_t realtimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before the multiplication; in 32 bits the product would overflow
    // after 4 seconds.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

static void sleepNs(long ns) {
    // nanosleep refuses a nanosecond part of a full second or more, so 1500000000 is split into 1
    // s and 500000000 ns. A signal can end the nap early; the remainder is not slept.
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    nanosleep(&ts, nullptr);
}

void AbsSleep(uint32_t seconds) {
    getSystemRef();
    for (uint32_t k = 0; k < seconds; ++k) {
        // Each second is measured against the clock in naps of 1 ms, so a nap cut short by a
        // signal does not shorten the total.
        uint64_t start = realtimeNs() / 1000u;
        while (realtimeNs() / 1000u - start < 1000000u) sleepNs(1000000L);
    }
}

void AbsMsleep(uint32_t milliseconds) {
    getSystemRef();
    uint64_t start = realtimeNs() / 1000u;
    // The nap comes before the test, so even 0 ms gives up the processor once. The limit is
    // computed in 64 bits because 5000000 ms is already 5000000000 us.
    do {
        sleepNs(1000000L);
    } while (realtimeNs() / 1000u - start < static_cast<uint64_t>(milliseconds) * 1000u);
}

void AbsUsleep(uint32_t microseconds) {
    getSystemRef();
    sleepNs(static_cast<long>(microseconds) * 1000L);
}

uint64_t AbsGetTime(void) {
    getSystemRef();
    return realtimeNs() / 1000u;
}

uint64_t AbsGetTimeNs(void) {
    getSystemRef();
    return realtimeNs();
}

double AbsReadClock(double *milliseconds) {
    uint64_t us = AbsGetTime();
    // Both results come from one clock reading: 1500000 us is returned as such and stored as
    // 1500.0 ms.
    if (milliseconds) *milliseconds = static_cast<double>(us) / 1000.0;
    return static_cast<double>(us);
}

struct timeval *AbsGetTimeofday(struct timeval *time) {
    static struct timeval shared;
    // With a null argument the result lies in a static buffer shared by all threads, and the next
    // such call overwrites it.
    struct timeval *target = time ? time : &shared;
    gettimeofday(target, nullptr);
    return target;
}

// ---------------------------------------------------------------- trace

namespace {
std::mutex gTraceMutex;
struct {
    int32_t enabled;
    int32_t count;
    AbsTraceRecord records[ABS_TRACE_RECORDS];
} gTrace;
// Set by the first record stored in the process and kept from then on. AbsTraceInit and
// AbsTraceStart leave it alone, so elapsed times continue across traces.
uint64_t gTraceStartNs = 0;
bool gTraceStarted = false;
}  // namespace

void AbsTraceInit(void) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    // This clears the enabled flag too, so AbsTraceEnable has to come after AbsTraceInit.
    memset(&gTrace, 0, sizeof gTrace);
}
void AbsTraceEnable(void) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    gTrace.enabled = 1;
}
void AbsTraceDisable(void) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    gTrace.enabled = 0;
}
void AbsTraceStart(void) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    // Rewinds the write position; the old records stay in the array until they are overwritten,
    // and the enabled flag is unchanged.
    gTrace.count = 0;
}

void AbsTraceStore(int32_t tag, int32_t value1, int32_t value2) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace.enabled) return;
    uint64_t now = realtimeNs();
    if (!gTraceStarted) {
        gTraceStarted = true;
        gTraceStartNs = now;
    }
    // When the array is full, writing starts again at slot 0 over the oldest records. The test is
    // made before storing, so count can stand at ABS_TRACE_RECORDS and a just filled buffer is
    // reported whole.
    if (gTrace.count > ABS_TRACE_RECORDS - 1 || gTrace.count < 0) gTrace.count = 0;
    AbsTraceRecord &r = gTrace.records[gTrace.count];
    // Milliseconds in 32 bits wrap to 0 after about 49.7 days.
    r.elapsedMs = static_cast<uint32_t>((now - gTraceStartNs) / 1000000u);
    r.tag = tag;
    r.value1 = value1;
    r.value2 = value2;
    gTrace.count++;
}

int32_t AbsTraceEnd(void) {
    std::lock_guard<std::mutex> g(gTraceMutex);
    // Gives 0 while tracing is disabled, so read the count before AbsTraceDisable. After a wrap it
    // covers the records since slot 0 was reused, not the older ones behind them.
    return gTrace.enabled ? gTrace.count : 0;
}

const AbsTraceRecord *absTraceRecord(int32_t k) {
    // The limit is the array size and not the current count, so slots that are empty or hold older
    // records can be read. The pointer refers to the live buffer, where a later AbsTraceStore may
    // replace the contents.
    if (k < 0 || k >= ABS_TRACE_RECORDS) return nullptr;
    return &gTrace.records[k];
}
