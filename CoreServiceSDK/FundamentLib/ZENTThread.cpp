/*
 * Wraps POSIX threads, thread-specific data, mutexes, condition variables and reader/writer locks,
 * mostly by checking the pointer and passing the platform result on. The part with logic of its
 * own is the wait pair, which joins a mutex, a condition and a mark. A waiter locks the pair,
 * checks the mark and waits; a waker locks it, sets the mark and signals. Timed waits turn a
 * duration into an absolute wall-clock deadline through the time helpers, and the sleep function
 * is such a wait on a given or temporary pair.
 */
#include "ZENTThread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "ZENTTime.h"

extern "C" {

/* ---- Threads ---------------------------------------------------------- */

int createZENTThread(pthread_t *thread, ZENTThreadEntry entry, void *arg)
{
    if (entry == nullptr) return -1;
    pthread_t t;
    // The handle goes to a local first, so the caller's variable changes only on success. The new
    // thread may run before that variable is written, so entry should use getZENTThread for its
    // own handle.
    int rc = pthread_create(&t, nullptr, entry, arg);
    if (rc == 0 && thread != nullptr) *thread = t;
    return rc;
}

void exitZENTThread(void *value)
{
    pthread_exit(value);
}

pthread_t getZENTThread(void)
{
    return pthread_self();
}

pthread_t getZENTThreadID(void)
{
    return pthread_self();
}

int joinZENTThread(pthread_t thread, void **value)
{
    // Zero is treated as "no thread", which lets a cleanup path join a handle that was never
    // filled in. In this case and the self-join case, value is not written.
    if (thread == 0) return 0;
    // A thread cannot join itself; detaching lets its resources go when it ends.
    if (pthread_equal(thread, pthread_self())) return pthread_detach(thread);
    return pthread_join(thread, value);
}

int detachZENTThread(pthread_t thread)
{
    if (thread == 0) return 0;
    return pthread_detach(thread);
}

int destroyZENTThread(void)
{
    return 0;
}

int createZENTThreadKey(pthread_key_t *key)
{
    if (key == nullptr) return -1;
    // The destructor runs at thread end for each non-NULL value, so stored values must come from
    // malloc. Deleting the key does not run it, and setting a new value does not free the old one.
    return pthread_key_create(key, destroyZENTThreadData);
}

int destroyZENTThreadKey(pthread_key_t key)
{
    return pthread_key_delete(key);
}

int setZENTThreadData(pthread_key_t key, void *value)
{
    return pthread_setspecific(key, value);
}

void *getZENTThreadData(pthread_key_t key)
{
    return pthread_getspecific(key);
}

void destroyZENTThreadData(void *value)
{
    free(value);
}

int setZENTThreadHighPrioritySchedule(void)
{
    struct sched_param param;
    memset(&param, 0, sizeof param);
    // The platform reports an unsupported policy as -1, hence the check below. Real-time
    // scheduling usually needs a privilege, so callers should expect a refusal.
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (param.sched_priority < 0) return -1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : -1;
}

/* ---- Mutexes and condition variables --------------------------------- */

pthread_mutex_t *createZENTMutex(void)
{
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

int freeZENTMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    // The memory is freed whatever destroy returns, so the pointer is dead after this call even
    // when the result is an error. The mutex must be unlocked by then.
    int rc = pthread_mutex_destroy(mutex);
    free(mutex);
    return rc;
}

int initZENTMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    return pthread_mutex_init(mutex, nullptr);
}

int initZENTRecursiveMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    int rc = pthread_mutex_init(mutex, &attr);
    // The attributes are only read during initialisation; destroying them does not affect the
    // mutex.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int destroyZENTMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    return pthread_mutex_destroy(mutex);
}

int lockZENTMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    return pthread_mutex_lock(mutex);
}

int unlockZENTMutex(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) return -1;
    return pthread_mutex_unlock(mutex);
}

int initZENTCond(pthread_cond_t *cond)
{
    if (cond == nullptr) return -1;
    return pthread_cond_init(cond, nullptr);
}

int destroyZENTCond(pthread_cond_t *cond)
{
    if (cond == nullptr) return -1;
    return pthread_cond_destroy(cond);
}

int signalZENTCond(pthread_cond_t *cond)
{
    if (cond == nullptr) return -1;
    return pthread_cond_signal(cond);
}

int broadcastZENTCond(pthread_cond_t *cond)
{
    if (cond == nullptr) return -1;
    return pthread_cond_broadcast(cond);
}

int initZENTCondMutexPair(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    pair->mark = -1;
    if (pthread_mutex_init(&pair->mutex, nullptr) != 0) return -1;
    if (pthread_cond_init(&pair->cond, nullptr) != 0) {
        // Undoes the first half, so a failed initialisation leaves nothing for the caller to
        // destroy.
        pthread_mutex_destroy(&pair->mutex);
        return -1;
    }
    return 0;
}

int destroyZENTCondMutexPair(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    // Both parts are destroyed even if the first fails; the mutex error takes precedence in the
    // result.
    int rc = pthread_mutex_destroy(&pair->mutex);
    int rc2 = pthread_cond_destroy(&pair->cond);
    return rc != 0 ? rc : rc2;
}

int lockZENTCondMutexPair(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    return pthread_mutex_lock(&pair->mutex);
}

int unlockZENTCondMutexPair(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    return pthread_mutex_unlock(&pair->mutex);
}

// Reads the mark without locking, so the caller holds the pair's mutex when another thread may set
// it. A result of -1 can mean a NULL pair or a mark still at its initial value.
int checkZENTCondMutexPair(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    return pair->mark;
}

// Wakes nobody. Set the mark while holding the pair's mutex and then signal, so that a waiter
// cannot check the old mark and fall asleep after the signal.
int markZENTCondMutexPair(ZENTCondMutexPair *pair, int32_t value)
{
    if (pair == nullptr) return -1;
    pair->mark = value;
    return 0;
}

int waitZENTCond(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    // The mutex is released during the wait and held again on return. Wake-ups can be spurious, so
    // callers recheck the mark in a loop.
    return pthread_cond_wait(&pair->cond, &pair->mutex);
}

int waitZENTCondTill(ZENTCondMutexPair *pair, const struct timespec *deadline)
{
    if (pair == nullptr || deadline == nullptr) return -1;
    // The pair's condition uses the default clock, so the deadline is wall-clock time and a change
    // of the system time shifts the wait. The mutex is held again on return, also after a
    // time-out.
    return pthread_cond_timedwait(&pair->cond, &pair->mutex, deadline);
}

int waitZENTCondForDuration(ZENTCondMutexPair *pair, int32_t usec)
{
    if (pair == nullptr) return -1;
    // A negative duration gives a deadline already past: an immediate time-out.
    struct timeval now, end;
    if (gettimeofday(&now, nullptr) != 0 || incrtime(&now, usec, &end) != 0) return -1;
    struct timespec deadline;
    deadline.tv_sec = end.tv_sec;
    // Microseconds to nanoseconds: 10 s 900000 us plus 250000 us is 11 s 150000 us, which gives
    // tv_nsec 150000000.
    deadline.tv_nsec = static_cast<long>(end.tv_usec) * 1000;
    return pthread_cond_timedwait(&pair->cond, &pair->mutex, &deadline);
}

int signalZENTCondMutex(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    return pthread_cond_signal(&pair->cond);
}

int broadcastZENTCondMutex(ZENTCondMutexPair *pair)
{
    if (pair == nullptr) return -1;
    return pthread_cond_broadcast(&pair->cond);
}

int zentUSleep(int32_t usec, ZENTCondMutexPair *pair)
{
    if (usec < 0) return -1;
    struct timespec deadline;
    // The deadline is fixed once, before the loop, so a repeated wait does not lengthen the sleep.
    if (futurecondtime(&deadline, usec) != 0) return -1;

    ZENTCondMutexPair own;
    ZENTCondMutexPair *p = pair;
    if (p == nullptr) {
        if (initZENTCondMutexPair(&own) != 0) return -1;
        p = &own;
    }

    // A return of 0 (a signal, or a spurious wake-up) ends the sleep early:
    // that is how a caller holding the pair cuts it short.
    int rc;
    // The function locks the pair itself, so the caller must not already hold its mutex, which is
    // not recursive.
    pthread_mutex_lock(&p->mutex);
    do {
        // EINVAL ends the loop too, as the same arguments would fail again at once and spin.
        rc = pthread_cond_timedwait(&p->cond, &p->mutex, &deadline);
    } while (rc != 0 && rc != ETIMEDOUT && rc != EINVAL);
    pthread_mutex_unlock(&p->mutex);

    if (p == &own) destroyZENTCondMutexPair(&own);
    // Only an expired deadline counts as a full sleep; a wake-up leaves rc at 0 and is reported as
    // -1.
    return rc == ETIMEDOUT ? 0 : -1;
}

/* ---- Reader/writer locks --------------------------------------------- */

int initDataLock(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_init(lock, nullptr);
}

int destroyDataLock(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_destroy(lock);
}

// Waits until every reader and writer has left. A thread holding the read lock must release it
// first, or it waits for itself.
int lockForWrite(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_wrlock(lock);
}

int unlockFromWrite(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_unlock(lock);
}

// Several threads can hold this at once, and each needs its own unlockFromRead.
int lockForRead(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_rdlock(lock);
}

int unlockFromRead(DataLock *lock)
{
    if (lock == nullptr) return -1;
    return pthread_rwlock_unlock(lock);
}

} // extern "C"
