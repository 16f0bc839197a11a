/* Preloaded into every test process of the armhf tree under qemu-arm: an
 * exec of an armhf program goes to the host kernel, which cannot start it
 * without a binfmt handler, so the exec calls of this process start such a
 * program through the emulator instead:
 *
 *   PROGRAM ARGS...  ->  qemu-arm -L ROOT -0 ARGV0 PROGRAM ARGS...
 *
 * ROOT is the emulator's library prefix, whose etc/ld.so.preload names this
 * library, so the programs started that way carry it too. Anything else
 * (host programs, scripts) is started as asked. KORA_QEMU names the emulator
 * and KORA_QEMU_ROOT the prefix; without them every call is passed on.
 * system() and popen() run the host shell, whose own children cannot be
 * reached from here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

typedef int (*execve_fn)(const char *, char *const[], char *const[]);
typedef int (*spawn_fn)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                        const posix_spawnattr_t *, char *const[], char *const[]);

#define SHIM_MAX_ARGS 4096
#define EM_ARM_MACHINE 40

/* The calls passed on, looked up once at load: a lookup after a fork of a
 * threaded process could wait for a loader lock that no thread will free. */
static execve_fn realExecve, realExecvpe;
static spawn_fn realSpawn, realSpawnp;

__attribute__((constructor)) static void shimInit(void)
{
    realExecve = (execve_fn)dlsym(RTLD_NEXT, "execve");
    realExecvpe = (execve_fn)dlsym(RTLD_NEXT, "execvpe");
    realSpawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
    realSpawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
}

/* 1 when path is a 32-bit little-endian ARM ELF file. */
static int isArmProgram(const char *path)
{
    unsigned char h[20];
    ssize_t n;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    do {
        n = read(fd, h, sizeof h);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == (ssize_t)sizeof h && memcmp(h, "\177ELF", 4) == 0 && h[4] == 1 && h[5] == 1 &&
           (h[18] | (h[19] << 8)) == EM_ARM_MACHINE;
}

/* Finds file on PATH as execvp would; 0 with the path in out, or -1. */
static int searchPath(const char *file, char *out, size_t size)
{
    const char *path = getenv("PATH");
    if (strchr(file, '/')) {
        if (strlen(file) >= size)
            return -1;
        strcpy(out, file);
        return 0;
    }
    if (!path)
        path = "/bin:/usr/bin";
    while (*path) {
        const char *end = strchr(path, ':');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        if (len + 1 + strlen(file) < size) {
            memcpy(out, path, len);
            out[len] = '/';
            strcpy(out + len + 1, file);
            if (access(out, X_OK) == 0)
                return 0;
        }
        if (!end)
            break;
        path = end + 1;
    }
    return -1;
}

/* Builds the emulator's command line in argvOut (room for SHIM_MAX_ARGS);
 * returns the emulator's path, or NULL when path is no armhf program or
 * the emulator is not configured. */
static const char *throughEmulator(const char *path, char *const argv[], char **argvOut)
{
    const char *qemu = getenv("KORA_QEMU");
    const char *root = getenv("KORA_QEMU_ROOT");
    size_t i, n = 0;
    if (!qemu || !*qemu || !root || !*root || !isArmProgram(path))
        return NULL;
    while (argv[n])
        n++;
    if (n + 7 > SHIM_MAX_ARGS)
        return NULL;
    argvOut[0] = (char *)qemu;
    argvOut[1] = (char *)"-L";
    argvOut[2] = (char *)root;
    argvOut[3] = (char *)"-0";
    argvOut[4] = (char *)(n > 0 ? argv[0] : path);
    argvOut[5] = (char *)path;
    for (i = 1; i < n; i++)
        argvOut[5 + i] = argv[i];
    argvOut[5 + (n > 0 ? n : 1)] = NULL;
    return qemu;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    char *args[SHIM_MAX_ARGS];
    const char *qemu = throughEmulator(path, argv, args);
    return qemu ? realExecve(qemu, args, envp) : realExecve(path, argv, envp);
}

int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }

int execvpe(const char *file, char *const argv[], char *const envp[])
{
    char found[4096];
    if (searchPath(file, found, sizeof found) == 0 && isArmProgram(found))
        return execve(found, argv, envp);
    return realExecvpe(file, argv, envp);
}

int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

/* The list forms; -1 with E2BIG past SHIM_MAX_ARGS - 8 arguments. */
#define COLLECT_ARGS(first, ap, args)                                   \
    do {                                                                \
        size_t k = 0;                                                   \
        args[k++] = (char *)(first);                                    \
        while ((args[k] = va_arg(ap, char *)) != NULL)                  \
            if (++k >= SHIM_MAX_ARGS - 8) {                             \
                va_end(ap);                                             \
                errno = E2BIG;                                          \
                return -1;                                              \
            }                                                           \
    } while (0)

int execl(const char *path, const char *arg, ...)
{
    char *args[SHIM_MAX_ARGS];
    va_list ap;
    va_start(ap, arg);
    COLLECT_ARGS(arg, ap, args);
    va_end(ap);
    return execve(path, args, environ);
}

int execlp(const char *file, const char *arg, ...)
{
    char *args[SHIM_MAX_ARGS];
    va_list ap;
    va_start(ap, arg);
    COLLECT_ARGS(arg, ap, args);
    va_end(ap);
    return execvpe(file, args, environ);
}

int execle(const char *path, const char *arg, ...)
{
    char *args[SHIM_MAX_ARGS];
    char *const *envp;
    va_list ap;
    va_start(ap, arg);
    COLLECT_ARGS(arg, ap, args);
    envp = va_arg(ap, char *const *);
    va_end(ap);
    return execve(path, args, envp);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    char *args[SHIM_MAX_ARGS];
    const char *qemu = throughEmulator(path, argv, args);
    return qemu ? realSpawn(pid, qemu, actions, attr, args, envp)
                : realSpawn(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    char found[4096];
    if (searchPath(file, found, sizeof found) == 0 && isArmProgram(found))
        return posix_spawn(pid, found, actions, attr, argv, envp);
    return realSpawnp(pid, file, actions, attr, argv, envp);
}
