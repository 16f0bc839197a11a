/*
 * Message moves between the comm task and its mailboxes that never wait:
 * the router and the receive thread poll several mailboxes and must not
 * stop on one whose semaphore lags behind its ring (a sender that died
 * between storing a message and counting it).
 */
#ifndef KORA_BOARDCOMM_COMMMAILBOX_H
#define KORA_BOARDCOMM_COMMMAILBOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the oldest message of mailbox into out (room for size bytes; the
 * mailbox's message size must not exceed it) and removes it: 1, or 0 when
 * none is waiting or the mailbox is not open. */
int commMailboxTake(int32_t mailbox, void *out, uint32_t size);
/* 1 when process pid made the mailbox's segment and a process other than
 * this mapping still has it mapped (the client is alive and attached),
 * else 0. */
int commMailboxHeldBy(int32_t mailbox, int32_t pid);
/* Waits up to timeoutMs for a message in mailbox without taking it: 1 when
 * one is waiting, 0 otherwise. */
int commMailboxWait(int32_t mailbox, uint32_t timeoutMs);
/* The message size of an open mailbox, 0 otherwise. */
uint32_t commMailboxMessageSize(int32_t mailbox);

#ifdef __cplusplus
}
#endif

#endif
