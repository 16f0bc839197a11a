/*
 * UniqueIDArray: hands out small integer IDs 0 .. maxIDs-1 with one record
 * per ID (index = ID). A record's first 32-bit field holds its ID while the
 * ID is allocated and -1 while it is free; the rest belongs to the owner.
 * New IDs come first until maxIDs records exist, then freed IDs are reused
 * lowest first. Never locks by itself.
 */
#ifndef KORA_FUNDAMENT_UNIQUEIDARRAY_H
#define KORA_FUNDAMENT_UNIQUEIDARRAY_H

#include <stdint.h>

#include "ZENTArray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UniqueIDArray UniqueIDArray;
struct UniqueIDArray {
    int32_t maxIDs;
    ZENTArray infos;   /* ID records, element size infoSize (at least 4) */

    int (*create)(UniqueIDArray *u);
    int (*recycle)(UniqueIDArray *u, int id);
    void *(*getInfo)(UniqueIDArray *u, int id);
    int (*setInfo)(UniqueIDArray *u, int id, const void *record);
    int (*getSize)(UniqueIDArray *u);
};

/* infoSize below 4 becomes 4. */
int initUniqueIDArray(UniqueIDArray *u, int initialCapacity, int expandStep,
                      int maxIDs, int infoSize);
int destroyUniqueIDArray(UniqueIDArray *u);

int createUniqueID(UniqueIDArray *u);
int recycleUniqueID(UniqueIDArray *u, int id);
void *getUniqueIDInfo(UniqueIDArray *u, int id);
/* record's first field must equal the stored record's ID field. */
int setUniqueIDInfo(UniqueIDArray *u, int id, const void *record);
/* Number of ID records (highest ID handed out + 1); never decreases. */
int getUniqueIDArraySize(UniqueIDArray *u);

#ifdef __cplusplus
}
#endif

#endif
