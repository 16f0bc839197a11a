// Singly linked list of byte buffers.

#include "ZENTList.h"

#include <cstdlib>
#include <cstring>

namespace {

void freeNode(ZENTListNode *n) {
    std::free(n->data);
    std::free(n);
}

// A detached node with a buffer of size bytes (none for 0), or NULL.
ZENTListNode *newNode(int size) {
    auto *n = static_cast<ZENTListNode *>(std::calloc(1, sizeof(ZENTListNode)));
    if (!n) return nullptr;
    if (size > 0) {
        n->data = std::malloc(static_cast<size_t>(size));
        if (!n->data) {
            std::free(n);
            return nullptr;
        }
    }
    n->size = size;
    return n;
}

// Walks to the last link by address, so an empty list, where that link is head itself, needs no
// special case. The cost grows with the length of the list.
void appendNode(ZENTList *l, ZENTListNode *n) {
    n->next = nullptr;
    ZENTListNode **link = &l->head;
    while (*link) link = &(*link)->next;
    *link = n;
    l->count++;
}

// Resolves -1 to the last node; -1 when the index is out of range.
int nodeIndex(const ZENTList *l, int index) {
    // With count 3, -1 gives 2, 0 to 2 stay as they are, and 3 or -2 gives -1. An empty list
    // refuses even -1.
    if (index < -1 || l->count <= 0 || index >= l->count) return -1;
    return index == -1 ? l->count - 1 : index;
}

void unlinkAndFree(ZENTList *l, int index) {
    // link is the address of the pointer that leads to the victim, so removing index 0 rewrites
    // head in the same way as any other link.
    ZENTListNode **link = &l->head;
    for (int i = 0; i < index && *link; ++i) link = &(*link)->next;
    ZENTListNode *victim = *link;
    if (!victim) return;
    *link = victim->next;
    freeNode(victim);
    l->count--;
}

}  // namespace

extern "C" {

int initZENTList(ZENTList *l) {
    if (!l) return -1;
    // Overwrites the record without freeing anything, so a list that still holds nodes must go
    // through deleteVList first or they leak.
    std::memset(l, 0, sizeof *l);
    l->populate = populateVList;
    l->add = addToVList;
    l->set = setToVList;
    l->get = getFromVList;
    l->remove = removeFromVList;
    l->delete_ = deleteVList;
    l->getSize = getVListSize;
    return 0;
}

int initVList(ZENTList *l) { return initZENTList(l); }

int deleteZENTList(ZENTList *l) { return deleteVList(l); }

int populateVList(ZENTList *l, int n) {
    if (!l || l->count != 0 || l->head || n <= 0) return -1;
    // Keeping the tail link here avoids the walk from head that appendNode would repeat for every
    // node.
    ZENTListNode **tail = &l->head;
    for (int i = 0; i < n; ++i) {
        ZENTListNode *node = newNode(0);
        if (!node) {
            // Nodes already linked are freed again, so a failed call leaves the list empty, never
            // half filled.
            deleteVList(l);
            return -1;
        }
        *tail = node;
        tail = &node->next;
        l->count++;
    }
    return 0;
}

void *addToVList(ZENTList *l, int index, int size) {
    if (!l || size < 0 || index < -1 || index > l->count) return nullptr;
    ZENTListNode *node = newNode(size);
    if (!node) return nullptr;
    // New nodes always go at the tail.
    appendNode(l, node);
    return node->data;
}

// The replacement does not keep its index: with nodes A, B, C, setting index 0 yields B, C, new.
// Pointers into the old buffer become invalid.
void *setToVList(ZENTList *l, int index, int size) {
    if (!l || size < 0) return nullptr;
    int at = nodeIndex(l, index);
    if (at < 0) return nullptr;
    // Allocate first so that a failure leaves the old node in place.
    ZENTListNode *node = newNode(size);
    if (!node) return nullptr;
    unlinkAndFree(l, at);
    appendNode(l, node);
    return node->data;
}

// A node of size 0 also returns NULL, but stores 0 in *sizeOut; on failure *sizeOut is left
// untouched.
void *getFromVList(ZENTList *l, int index, int *sizeOut) {
    if (!l) return nullptr;
    int at = nodeIndex(l, index);
    if (at < 0) return nullptr;
    ZENTListNode *n = l->head;
    for (int i = 0; i < at && n; ++i) n = n->next;
    if (!n) return nullptr;
    if (sizeOut) *sizeOut = n->size;
    return n->data;
}

int removeFromVList(ZENTList *l, int index) {
    if (!l) return -1;
    int at = nodeIndex(l, index);
    if (at < 0) return -1;
    unlinkAndFree(l, at);
    return 0;
}

int deleteVList(ZENTList *l) {
    if (!l) return -1;
    ZENTListNode *n = l->head;
    while (n) {
        // The successor must be read before freeNode releases the node that holds it.
        ZENTListNode *next = n->next;
        freeNode(n);
        n = next;
    }
    l->head = nullptr;
    l->count = 0;
    return 0;
}

int getVListSize(ZENTList *l) { return l ? l->count : -1; }

}  // extern "C"
