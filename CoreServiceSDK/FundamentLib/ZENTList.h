/*
 * ZENTList: singly linked list of byte buffers that the list allocates and
 * frees. New nodes always go at the tail. Never locks: its owner
 * serialises access.
 */
#ifndef KORA_FUNDAMENT_ZENTLIST_H
#define KORA_FUNDAMENT_ZENTLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZENTListNode ZENTListNode;
struct ZENTListNode {
    int32_t size;        /* bytes of data */
    void *data;          /* NULL when size is 0 */
    ZENTListNode *next;  /* NULL at the tail */
};

typedef struct ZENTList ZENTList;
struct ZENTList {
    int32_t count;
    ZENTListNode *head;

    int (*populate)(ZENTList *l, int n);
    void *(*add)(ZENTList *l, int index, int size);
    void *(*set)(ZENTList *l, int index, int size);
    void *(*get)(ZENTList *l, int index, int *sizeOut);
    int (*remove)(ZENTList *l, int index);
    int (*delete_)(ZENTList *l);
    int (*getSize)(ZENTList *l);
};

int initZENTList(ZENTList *l);
int initVList(ZENTList *l);
int deleteZENTList(ZENTList *l);

/* Appends n empty nodes to an empty list. */
int populateVList(ZENTList *l, int n);
/* Appends a node with a buffer of size bytes (not cleared) and returns the
 * buffer; index is only checked against count. Size 0 adds a node and
 * returns NULL. */
void *addToVList(ZENTList *l, int index, int size);
/* Replaces node index by a fresh node of size bytes at the tail. */
void *setToVList(ZENTList *l, int index, int size);
void *getFromVList(ZENTList *l, int index, int *sizeOut);
int removeFromVList(ZENTList *l, int index);
int deleteVList(ZENTList *l);
int getVListSize(ZENTList *l);

#ifdef __cplusplus
}
#endif

#endif
