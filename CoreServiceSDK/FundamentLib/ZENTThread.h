/* Threads, thread keys, mutexes, condition variables, wait pairs and
 * reader/writer locks: a thin layer over POSIX threads that the rest of the
 * hardware-engine library uses instead of calling the platform directly.
 *
 * Results: most calls pass the platform result straight back (0 or an error
 * number); calls taking a record return -1 when it is NULL. */
#ifndef ZENT_THREAD_H
#define ZENT_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Threads ---------------------------------------------------------- */

typedef void *(*ZENTThreadEntry)(void *arg);

/* Starts a joinable thread on entry(arg). thread may be NULL.
 * -1 when entry is NULL, else the platform create result. */
int createZENTThread(pthread_t *thread, ZENTThreadEntry entry, void *arg);
/* Ends the calling thread with value. */
void exitZENTThread(void *value);
/* The calling thread's handle (both names give the same). */
pthread_t getZENTThread(void);
pthread_t getZENTThreadID(void);
/* 0 for a zero handle; a thread joining itself detaches itself instead;
 * otherwise the join result. value may be NULL. */
int joinZENTThread(pthread_t thread, void **value);
/* 0 for a zero handle, else the detach result. */
int detachZENTThread(pthread_t thread);
/* Nothing to release: 0. */
int destroyZENTThread(void);

/* Thread-specific data. A value stored under a key is a heap block (malloc)
 * that destroyZENTThreadData frees when the thread ends. */
int createZENTThreadKey(pthread_key_t *key);
int destroyZENTThreadKey(pthread_key_t key);
int setZENTThreadData(pthread_key_t key, void *value);
void *getZENTThreadData(pthread_key_t key);
void destroyZENTThreadData(void *value);

/* Switches the calling thread to SCHED_FIFO at its maximum priority.
 * 0, or -1 when refused (the thread keeps its old policy). */
int setZENTThreadHighPrioritySchedule(void);

/* ---- Mutexes and condition variables --------------------------------- */

/* Heap mutex with default attributes, or NULL. */
pthread_mutex_t *createZENTMutex(void);
/* Destroys and frees a createZENTMutex mutex: destroy result; -1 for NULL. */
int freeZENTMutex(pthread_mutex_t *mutex);
int initZENTMutex(pthread_mutex_t *mutex);
/* Recursive type; -1 when the attribute calls fail. */
int initZENTRecursiveMutex(pthread_mutex_t *mutex);
int destroyZENTMutex(pthread_mutex_t *mutex);
int lockZENTMutex(pthread_mutex_t *mutex);
int unlockZENTMutex(pthread_mutex_t *mutex);

int initZENTCond(pthread_cond_t *cond);
int destroyZENTCond(pthread_cond_t *cond);
int signalZENTCond(pthread_cond_t *cond);
int broadcastZENTCond(pthread_cond_t *cond);

/* The unit threads wait on: a mutex, a condition (wall-clock deadlines) and
 * a mark the owner sets to tell a woken thread why it was woken. */
typedef struct ZENTCondMutexPair {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t mark; /* -1 after initialisation */
} ZENTCondMutexPair;

int initZENTCondMutexPair(ZENTCondMutexPair *pair);
int destroyZENTCondMutexPair(ZENTCondMutexPair *pair);
int lockZENTCondMutexPair(ZENTCondMutexPair *pair);
int unlockZENTCondMutexPair(ZENTCondMutexPair *pair);
/* The mark; -1 for a NULL pair. */
int checkZENTCondMutexPair(ZENTCondMutexPair *pair);
int markZENTCondMutexPair(ZENTCondMutexPair *pair, int32_t value);
/* Waits on the pair's condition; the caller holds the pair's mutex. */
int waitZENTCond(ZENTCondMutexPair *pair);
/* Waits until the absolute wall-clock deadline: 0 when signalled,
 * ETIMEDOUT when it expired. */
int waitZENTCondTill(ZENTCondMutexPair *pair, const struct timespec *deadline);
/* Deadline = now + usec (a negative usec times out at once), then as
 * waitZENTCondTill. */
int waitZENTCondForDuration(ZENTCondMutexPair *pair, int32_t usec);
int signalZENTCondMutex(ZENTCondMutexPair *pair);
int broadcastZENTCondMutex(ZENTCondMutexPair *pair);

/* Sleeps usec microseconds, on pair when given (another thread may cut the
 * sleep short by signalling it), else on a private pair.
 * 0 when the whole time passed, -1 otherwise (also usec < 0). */
#ifdef __cplusplus
int zentUSleep(int32_t usec, ZENTCondMutexPair *pair = 0);
#else
int zentUSleep(int32_t usec, ZENTCondMutexPair *pair);
#endif

/* ---- Reader/writer locks --------------------------------------------- */

typedef pthread_rwlock_t DataLock;

int initDataLock(DataLock *lock);
int destroyDataLock(DataLock *lock);
int lockForWrite(DataLock *lock);
int unlockFromWrite(DataLock *lock);
int lockForRead(DataLock *lock);
int unlockFromRead(DataLock *lock);

#ifdef __cplusplus
}
#endif

#endif /* ZENT_THREAD_H */
