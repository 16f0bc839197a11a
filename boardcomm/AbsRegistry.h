/*
 * OS abstraction layer: the system-wide registry of named objects.
 *
 * One System V segment ("AbsSh", key 0xEFB08000) holds the tables of named
 * shared-memory segments, semaphores, mutexes, critical sections and timers;
 * the semaphore "AbsSem" (key 0xEFB08001) is its lock. Every process that
 * uses the layer maps the same bytes, so the layout below is binding and is
 * the same on the 32-bit board and on a 64-bit PC. Nothing that only makes
 * sense inside one process (pointers, timer_t, signal actions) lives in it.
 */
#ifndef KORA_BOARDCOMM_ABSREGISTRY_H
#define KORA_BOARDCOMM_ABSREGISTRY_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ABS_VERSION 0x00020001u
#define ABS_REGISTRY_MAGIC 0xEFB08000u
#define ABS_REGISTRY_KEY 0xEFB08000u
#define ABS_REGISTRY_LOCK_KEY 0xEFB08001u
#define ABS_SHM_KEY_BASE 0xEFB10000u
#define ABS_SEM_KEY_BASE 0xEFB20000u
#define ABS_REGISTRY_SIZE 836960u
#define ABS_TIMEOUT 0x0EFB0001

#define ABS_NAME_SIZE 64
#define ABS_MAX_SHM 160
#define ABS_MAX_SEM 256
#define ABS_MAX_MUTEX 16
#define ABS_MAX_CRITICAL 10240
#define ABS_MAX_TIMER 32
#define ABS_MAX_TIMER_PIDS 64
#define ABS_MAX_MAILBOX 32

/* Permissions of every System V object the layer creates: owner and group.
 * Client processes of the daemon run as root or in the daemon's group. */
#ifndef ABS_IPC_MODE
#define ABS_IPC_MODE 0660
#endif

/* One registry table entry: {id or index, name, attach count}. */
typedef struct AbsRegistryEntry {
    int32_t id;
    char name[ABS_NAME_SIZE];
    uint32_t attachCount;
} AbsRegistryEntry;

/* A mutex shared between processes, built on a futex word so that it has the
 * same 24 bytes on every target. state is 0 when free, else the owner's pid
 * with bit 31 set once a process may wait on it; ownerPid repeats the owner.
 * A mutex whose owner died holding it is taken over by a waiter. */
typedef struct AbsSharedMutex {
    uint32_t state;
    int32_t ownerPid;
    uint32_t reserved[4];
} AbsSharedMutex;

/* A timer as every process sees it. Callback, argument, thread, system timer
 * and signal action of the creator are kept in the creating process only;
 * the fields of the same names here are informational. */
typedef struct AbsTimerEntry {
    uint32_t timerId;          /* 0: copy of the system timer id */
    uint32_t threadHandle;     /* 4 */
    uint32_t callback;         /* 8: unused across processes */
    int32_t argument;          /* 12 */
    int32_t creatorPid;        /* 16: process that created the timer */
    uint32_t creatorStart;     /* 20: its start time (low 32 bits of clock
                                  ticks since boot), 0 = not recorded */
    uint64_t dueTime;          /* 24: ns of the real-time clock */
    uint64_t period;           /* 32: ns, 0 = one-shot */
    uint8_t armed;             /* 40 */
    uint8_t pending;           /* 41 */
    uint8_t repeatOverruns;    /* 42 */
    uint8_t inUse;             /* 43: 1 while the entry holds a timer */
    int32_t signalNumber;      /* 44 */
    char name[ABS_NAME_SIZE];  /* 48 */
    uint32_t attachedCount;    /* 112 */
    int32_t attachedPids[ABS_MAX_TIMER_PIDS]; /* 116 */
    uint32_t systemTimer;      /* 372 */
    uint8_t immediate;         /* 376 */
    uint8_t reserved1[3];      /* 377 */
    uint32_t altStack;         /* 380: unused across processes */
    /* 384: start-time fingerprint of each attached process, beside its pid,
       so that a pid the kernel gave to another process is never signalled
       (0 = not recorded). The signal action of the creator stays in the
       creating process, so these bytes are free for it. */
    uint16_t attachedStart[ABS_MAX_TIMER_PIDS];
    uint8_t savedAction[12];   /* 512: unused across processes */
    uint32_t reserved2;        /* 524 */
} AbsTimerEntry;

typedef struct AbsRegistry {
    uint32_t magic;
    uint16_t keyCounter;
    uint16_t reserved0;
    uint32_t shmCount;
    AbsRegistryEntry shm[ABS_MAX_SHM];
    uint32_t reserved1;
    uint32_t semCount;
    AbsRegistryEntry sem[ABS_MAX_SEM];
    uint32_t mutexCount;
    AbsRegistryEntry mutex[ABS_MAX_MUTEX];
    int32_t mutexInUse[ABS_MAX_MUTEX];
    AbsSharedMutex mutexes[ABS_MAX_MUTEX];
    uint32_t criticalCount;
    AbsRegistryEntry critical[ABS_MAX_CRITICAL];
    uint8_t criticalInUse[ABS_MAX_CRITICAL];
    /* 0 free, else the pid of the process inside */
    uint32_t spinlocks[ABS_MAX_CRITICAL];
    uint32_t timerCount;
    AbsTimerEntry timers[ABS_MAX_TIMER];
} AbsRegistry;

struct AbsMailboxRing;

/* A mailbox as this process holds it. capacity, messageSize and
 * segmentSize are the values checked when the ring was mapped; the ring
 * header in shared memory is never trusted again after that. */
typedef struct AbsMailboxSlot {
    int32_t slotIndex;
    int32_t semId;
    int32_t shmId;
    struct AbsMailboxRing *ring; /* null: free slot */
    uint32_t capacity;
    uint32_t messageSize;
    size_t segmentSize;
} AbsMailboxSlot;

typedef void (*AbsTimerCallback)(int32_t argument);

typedef struct AbsTimerAttach {
    AbsTimerCallback callback;
    int32_t argument;
    int32_t attached;
    void *altStack;
    struct sigaction savedAction;
    int32_t savedValid;
} AbsTimerAttach;

/* One per process. */
typedef struct AbsProcessState {
    uint32_t version;
    uint64_t tickRate;
    AbsMailboxSlot mailboxSlots[ABS_MAX_MAILBOX];
    int32_t mailboxCount;
    AbsRegistry *registry;
    int32_t registryLock;
    int32_t registryShmId;
    int32_t refCount;
    AbsTimerAttach timerAttach[ABS_MAX_TIMER];
    int32_t pid;
} AbsProcessState;

/* Lifecycle */
void AbsSystem(void);
AbsProcessState *getSystemRef(void);
void AbsSystemClose(void);
uint32_t AbsGetVersion(void);
void AbsInfo(void);
void init_tick(void);
void get_tick(void);

/* Shared memory */
int32_t AbsCreateSharedMemory(const char *name, uint32_t size);
int32_t AbsAttachSharedMemory(const char *name);
void *AbsConnectSharedMemory(const char *name, uint32_t size);
void *AbsGetSharedMemoryPointer(int32_t id);
void *AbsSetSharedMemoryPointer(int32_t id, void *address);
int32_t AbsDeleteSharedMemory(int32_t id);

/* Semaphores and events */
int32_t AbsCreateSemaphore(int32_t initial, int32_t create, const char *name);
int32_t AbsOpenSemaphore(const char *name);
int32_t AbsWaitSemaphore(int32_t id, uint32_t timeoutMs);
int32_t AbsReleaseSemaphore(int32_t id, int32_t count, int32_t *previous);
int32_t AbsDeleteSemaphore(int32_t id);
int32_t AbsCreateEvent(int32_t ignored, int32_t initiallySet, const char *name);
int32_t AbsSetEvent(int32_t event);
int32_t AbsWaitEvent(int32_t event, uint32_t timeoutMs);
int32_t AbsDeleteEvent(int32_t event);
int32_t AbsResetEvent(int32_t event);

/* Mutexes and critical sections */
int32_t AbsCreateMutex(int32_t ignored, const char *name);
int32_t AbsWaitMutex(int32_t index);
int32_t AbsReleaseMutex(int32_t index);
int32_t AbsDeleteMutex(int32_t index);
int32_t AbsCreateCritical(const char *name);
int32_t AbsEnterCritical(int32_t index);
int32_t AbsTryEnterCritical(int32_t index);
int32_t AbsLeaveCritical(int32_t index);
int32_t AbsDeleteCritical(int32_t index);

/* Locks (a named 4-byte segment; no exclusion) */
int32_t AbsCreateLock(const char *name);
void *AbsSetLock(int32_t lock);
void *AbsResetLock(int32_t lock);
int32_t AbsTryLock(int32_t lock);
int32_t AbsDeleteLock(int32_t lock);
int32_t CompareExchange(volatile int32_t *target, int32_t exchange, int32_t comparand);

/* Inside the layer: the registry lock (0 taken, -1 failed), the registry of
 * this process (null when it cannot be attached), and a table count read
 * from shared memory clamped to the table's size. */
int absRegistryLock(void);
/* Takes the registry lock only when it is free at once (0), else -1; safe
 * inside a signal handler. */
int absRegistryTryLock(void);
void absRegistryUnlock(void);
AbsRegistry *absRegistry(void);
/* The process record when one exists, without creating it. */
AbsProcessState *absStateIfAny(void);
uint32_t absBoundedCount(uint32_t count, uint32_t max);
int absNameFits(const char *name);
void absCopyName(char *field, const char *name);
/* Real size of a System V segment, 0 when it is gone. */
size_t absSegmentSize(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
