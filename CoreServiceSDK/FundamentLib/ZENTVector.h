/*
 * ZENTVector: variable-length byte records in one buffer with an index of
 * element headers; ZENTSortedVector keeps the headers in key order (the key
 * lives in the header bytes after length and offset). Removal only marks
 * bytes free; they are compacted (defrag) when an append would run past the
 * buffer and before every growth. Never locks.
 */
#ifndef KORA_FUNDAMENT_ZENTVECTOR_H
#define KORA_FUNDAMENT_ZENTVECTOR_H

#include <stdint.h>

#include "ZENTArray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start of every element header; headerSize - 8 owner bytes follow. */
typedef struct ZENTVectorElementHeader {
    int32_t length;  /* bytes */
    int32_t offset;  /* position in the buffer */
} ZENTVectorElementHeader;

typedef struct ZENTVector ZENTVector;
struct ZENTVector {
    int32_t initialBytes;
    int32_t expandStep;     /* initialBytes / 2 */
    int32_t capacity;       /* buffer bytes allocated */
    int32_t count;          /* elements */
    int32_t usedBytes;      /* sum of the element lengths */
    int32_t end;            /* first byte after the last element written */
    unsigned char *buffer;
    int32_t headerSize;     /* at least 8 */
    ZENTArray headers;      /* element headers in index order */
    ZENTSortedArray byOffset; /* copies of the headers ordered by offset */

    int (*add)(ZENTVector *v, int index, const void *source, int length);
    int (*expand)(ZENTVector *v);
    void *(*get)(ZENTVector *v, int index, int *lengthOut);
    int (*set)(ZENTVector *v, int index, const void *source, int length);
    int (*remove)(ZENTVector *v, int index);
    int (*getSize)(ZENTVector *v);
    int (*getCapacity)(ZENTVector *v);
    int (*destroy)(ZENTVector *v);
    int (*defrag)(ZENTVector *v);
};

/* headerSize below 8 becomes 8. */
int initZENTVector(ZENTVector *v, int initialBytes, int initialCount, int headerSize);
int destroyZENTVector(ZENTVector *v);

/* source NULL zero-fills the new element. */
int addToVVector(ZENTVector *v, int index, const void *source, int length);
int expandVVector(ZENTVector *v);
void *getFromVVector(ZENTVector *v, int index, int *lengthOut);
/* length may be shorter than the element: the rest is zero-filled. */
int setToVVector(ZENTVector *v, int index, const void *source, int length);
int removeFromVVector(ZENTVector *v, int index);
int getVVectorSize(ZENTVector *v);
int getVVectorCapacity(ZENTVector *v);
int destroyVVector(ZENTVector *v);
int defragVVector(ZENTVector *v);
/* Offset of the first header minus offset of the second. */
int sortVVectorElementHeader(const void *a, const void *b);

typedef struct ZENTSortedVector ZENTSortedVector;
struct ZENTSortedVector {
    ZENTVector vector;
    ZENTCompareFunc compare;  /* (key pointer, header pointer) */

    int (*locate)(ZENTSortedVector *s, const void *key, int *indexOut);
    /* keyHeader gets the new element's length and offset written into it. */
    int (*add)(ZENTSortedVector *s, void *keyHeader, const void *source, int length);
    void *(*getAtIndex)(ZENTSortedVector *s, int index, int *lengthOut);
    void *(*get)(ZENTSortedVector *s, const void *key, int *lengthOut);
    int (*setAtIndex)(ZENTSortedVector *s, int index, const void *source, int length);
    int (*set)(ZENTSortedVector *s, const void *key, const void *source, int length);
    int (*removeAtIndex)(ZENTSortedVector *s, int index);
    int (*remove)(ZENTSortedVector *s, const void *key);
    int (*getSize)(ZENTSortedVector *s);
    int (*getCapacity)(ZENTSortedVector *s);
    int (*destroy)(ZENTSortedVector *s);
};

int initZENTSortedVector(ZENTSortedVector *s, int initialBytes, int initialCount,
                         int headerSize, ZENTCompareFunc compare);
int destroyZENTSortedVector(ZENTSortedVector *s);

int locateInVSortedVector(ZENTSortedVector *s, const void *key, int *indexOut);
int addToVSortedVector(ZENTSortedVector *s, void *keyHeader, const void *source, int length);
void *getFromVSortedVectorAtIndex(ZENTSortedVector *s, int index, int *lengthOut);
void *getFromVSortedVector(ZENTSortedVector *s, const void *key, int *lengthOut);
int setToVSortedVectorAtIndex(ZENTSortedVector *s, int index, const void *source, int length);
int setToVSortedVector(ZENTSortedVector *s, const void *key, const void *source, int length);
int removeFromVSortedVectorAtIndex(ZENTSortedVector *s, int index);
int removeFromVSortedVector(ZENTSortedVector *s, const void *key);
int getVSortedVectorSize(ZENTSortedVector *s);
int getVSortedVectorCapacity(ZENTSortedVector *s);
int destroyVSortedVector(ZENTSortedVector *s);

#ifdef __cplusplus
}
#endif

#endif
