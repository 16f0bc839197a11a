/* The argument of every send and receive on a communication path and of
 * every put and take on a data tunnel: a buffer, its size going in and the
 * bytes moved coming out, and an optional IPv4 socket address (the
 * destination of a datagram, or where a receive reports its sender). */
#ifndef KORA_DATAXBAR_COMMPATHTXRXARG_H
#define KORA_DATAXBAR_COMMPATHTXRXARG_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CommPathTxRxArg {
    struct sockaddr_in *address; /* IPv4 socket address, or NULL */
    void *buffer;
    int32_t length; /* in: the buffer's size; out: the bytes transferred */
} CommPathTxRxArg;

#ifdef __cplusplus
}
#endif

#endif
