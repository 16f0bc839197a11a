/*
 * ZENTArray: growable array of fixed-size records, ZENTSortedArray on top
 * of it, and the free-standing binary-search helpers.
 *
 * Records are owned by the caller; the initialiser fills in the operation
 * slots and callers call through the record (a.add(&a, -1, &elem)) or call
 * the named function, which is the same thing. Elements are plain bytes.
 * Int results are 0 on success and -1 on failure; pointer results are NULL
 * on failure. Index -1 means the last element where an operation takes it.
 *
 * The C++ keyword "delete" cannot name a member, so the delete slot of
 * every container is called delete_.
 */
#ifndef KORA_FUNDAMENT_ZENTARRAY_H
#define KORA_FUNDAMENT_ZENTARRAY_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Comparison of a key (laid out like an element, at least its key part)
 * with an element: negative, zero or positive as the key sorts before,
 * equal to or after the element. */
typedef int (*ZENTCompareFunc)(const void *key, const void *element);

typedef struct ZENTArray ZENTArray;
struct ZENTArray {
    int32_t initialCapacity;   /* elements requested at initialisation */
    int32_t expandStep;        /* elements added per growth; 0 = fixed */
    int32_t capacity;          /* elements allocated */
    int32_t size;              /* elements in use */
    int32_t elementSize;       /* bytes per element */
    void *data;                /* capacity x elementSize bytes, or NULL */
    pthread_mutex_t *arrayLock; /* recursive mutex, or NULL = no locking */

    int (*add)(ZENTArray *a, int index, const void *element);
    int (*set)(ZENTArray *a, int index, const void *element);
    int (*delete_)(ZENTArray *a);
    void *(*get)(ZENTArray *a, int index);
    int (*remove)(ZENTArray *a, int index);
    int (*reset)(ZENTArray *a);
    int (*expand)(ZENTArray *a);
    int (*getSize)(ZENTArray *a);
    int (*getElementSize)(ZENTArray *a);
    int (*getCapacity)(ZENTArray *a);
    void *(*getAll)(ZENTArray *a);
    int (*setLock)(ZENTArray *a, pthread_mutex_t *mutex);
    int (*lock)(ZENTArray *a);
    int (*unlock)(ZENTArray *a);
};

int initZENTArray(ZENTArray *a, int initialCapacity, int expandStep, int elementSize);
int deleteZENTArray(ZENTArray *a);

int addToVArray(ZENTArray *a, int index, const void *element);
int setToVArray(ZENTArray *a, int index, const void *element);
int deleteVArray(ZENTArray *a);
void *getFromVArray(ZENTArray *a, int index);
int removeFromVArray(ZENTArray *a, int index);
int resetVArray(ZENTArray *a);
int expandVArray(ZENTArray *a);
int getVArraySize(ZENTArray *a);
int getVArrayElementSize(ZENTArray *a);
int getVArrayCapacity(ZENTArray *a);
void *getAllFromVArray(ZENTArray *a);
int setVArrayLock(ZENTArray *a, pthread_mutex_t *mutex);
int lockVArray(ZENTArray *a);
int unlockVArray(ZENTArray *a);

/* Sorted array: ascending under compare, no two elements equal. The
 * embedded array keeps the plain operations. */
typedef struct ZENTSortedArray ZENTSortedArray;
struct ZENTSortedArray {
    ZENTArray array;
    ZENTCompareFunc compare;

    int (*sortedAdd)(ZENTSortedArray *s, const void *element);
    int (*sortedSet)(ZENTSortedArray *s, const void *element);
    int (*locate)(ZENTSortedArray *s, const void *key, int *indexOut);
    int (*sortedDelete)(ZENTSortedArray *s);
    int (*sortedReset)(ZENTSortedArray *s);
    void *(*sortedGet)(ZENTSortedArray *s, const void *key);
    void *(*getAtIndex)(ZENTSortedArray *s, int index);
    int (*removeAtIndex)(ZENTSortedArray *s, int index);
    int (*sortedRemove)(ZENTSortedArray *s, const void *key);
    int (*sortedGetSize)(ZENTSortedArray *s);
    int (*sortedGetElementSize)(ZENTSortedArray *s);
    int (*sortedGetCapacity)(ZENTSortedArray *s);
    void *(*sortedGetAll)(ZENTSortedArray *s);
    int (*sortedSetLock)(ZENTSortedArray *s, pthread_mutex_t *mutex);
    int (*sortedLock)(ZENTSortedArray *s);
    int (*sortedUnlock)(ZENTSortedArray *s);
};

int initZENTSortedArray(ZENTSortedArray *s, int initialCapacity, int expandStep,
                        int elementSize, ZENTCompareFunc compare);
int deleteZENTSortedArray(ZENTSortedArray *s);

int addToVSortedArray(ZENTSortedArray *s, const void *element);
int setToVSortedArray(ZENTSortedArray *s, const void *element);
/* Found: *indexOut = index, returns index. Not found: *indexOut = the
 * insertion position, returns -1. indexOut may be NULL. */
int locateInVSortedArray(ZENTSortedArray *s, const void *key, int *indexOut);
int deleteVSortedArray(ZENTSortedArray *s);
int resetVSortedArray(ZENTSortedArray *s);
void *getFromVSortedArray(ZENTSortedArray *s, const void *key);
void *getAtIndexVSortedArray(ZENTSortedArray *s, int index);
int removeFromIndexVSortedArray(ZENTSortedArray *s, int index);
int removeFromVSortedArray(ZENTSortedArray *s, const void *key);
int getVSortedArraySize(ZENTSortedArray *s);
int getVSortedArrayElementSize(ZENTSortedArray *s);
int getVSortedArrayCapacity(ZENTSortedArray *s);
void *getAllFromVSortedArray(ZENTSortedArray *s);
int setVSortedArrayLock(ZENTSortedArray *s, pthread_mutex_t *mutex);
int lockVSortedArray(ZENTSortedArray *s);
int unlockVSortedArray(ZENTSortedArray *s);

/* Index of the first element greater than key (count when none is), or -1
 * for bad arguments. */
int blocate(const void *key, const void *base, int count, int elementSize,
            ZENTCompareFunc compare);
/* 0 and *indexOut = index when found; -1 and *indexOut = insertion
 * position when not (0 for an empty range). */
int bsearchfind(const void *key, const void *base, int count, int elementSize,
                int *indexOut, ZENTCompareFunc compare);
/* As bsearchfind, but an empty range stores -1 and a miss leaves *indexOut
 * untouched. */
int bsearchonly(const void *key, const void *base, int count, int elementSize,
                int *indexOut, ZENTCompareFunc compare);

#ifdef __cplusplus
}
#endif

#endif
