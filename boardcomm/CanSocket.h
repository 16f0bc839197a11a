/*
 * The few socket calls of the CAN device, with two backends:
 *  - SocketCAN raw sockets (the board, or vcan), the default;
 *  - the simulated CAN bus, when the environment variable KORA_CAN_SIM names
 *    the directory of a running hub (sim/can/kora-can-hub). Each simulated
 *    socket is a Unix datagram socket that asks the hub's socket for a bus
 *    and joins it; the hub answers the join from a port of its own for this
 *    member, to which the socket then connects. The hub carries 16-byte
 *    can_frame records to every other member of the same bus.
 * The backend is fixed when a socket is opened.
 */
#ifndef KORA_BOARDCOMM_CANSOCKET_H
#define KORA_BOARDCOMM_CANSOCKET_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#if defined(__has_include)
#if __has_include(<linux/can.h>)
#include <linux/can.h>
#include <linux/can/raw.h>
#define KORA_HAVE_LINUX_CAN 1
#endif
#endif

#ifndef KORA_HAVE_LINUX_CAN
/* Minimal classic CAN definitions for systems without the kernel headers. */
typedef uint32_t canid_t;
struct can_frame {
    canid_t can_id;
    uint8_t can_dlc;
    uint8_t __pad;
    uint8_t __res0;
    uint8_t __res1;
    uint8_t data[8] __attribute__((aligned(8)));
};
struct sockaddr_can {
    sa_family_t can_family;
    int can_ifindex;
    union {
        struct {
            canid_t rx_id, tx_id;
        } tp;
    } can_addr;
};
#define CAN_RAW 1
#define SOL_CAN_BASE 100
#define SOL_CAN_RAW (SOL_CAN_BASE + CAN_RAW)
#define CAN_RAW_LOOPBACK 3
#endif

#ifndef AF_CAN
#define AF_CAN 29
#endif
#ifndef PF_CAN
#define PF_CAN AF_CAN
#endif

#define CAN_FRAME_SIZE 16

#ifdef __cplusplus
extern "C" {
#endif

/* Simulated bus: the hub's socket file in the KORA_CAN_SIM directory and
 * its control datagrams (28 bytes; frames are exactly CAN_FRAME_SIZE). */
#define CAN_SIM_ENV "KORA_CAN_SIM"
#define CAN_SIM_HUB_SOCKET "hub.sock"
#define CAN_SIM_MAGIC 0x4E41434Bu /* "KCAN" */
#define CAN_SIM_QUERY 1u          /* interface index of a bus name */
#define CAN_SIM_JOIN 2u           /* start receiving a bus */
#define CAN_SIM_LEAVE 3u
#define CAN_SIM_REPLY 0x80u       /* or'ed into the op of a reply */
#define CAN_SIM_NAME_SIZE 16

typedef struct CanSimControl {
    uint32_t magic;
    uint32_t op;
    int32_t ifindex; /* reply: > 0 known bus, <= 0 unknown */
    char name[CAN_SIM_NAME_SIZE]; /* query: the bus; join: a tag. A reply
                                     echoes the request's. */
} CanSimControl;

#ifdef __cplusplus
static_assert(sizeof(struct can_frame) == CAN_FRAME_SIZE, "can_frame is 16 bytes");
static_assert(sizeof(CanSimControl) == 28, "control datagram");
#else
_Static_assert(sizeof(struct can_frame) == CAN_FRAME_SIZE, "can_frame is 16 bytes");
_Static_assert(sizeof(CanSimControl) == 28, "control datagram");
#endif

/* 1 when new sockets use the simulated bus. */
int canSocketSimulated(void);
int canSocketOpen(void);
int canSocketDisableLoopback(int fd);
int canSocketSetNonBlocking(int fd);
/* Interface index (> 0) of a CAN interface name, -1 with errno set. */
int canSocketInterfaceIndex(int fd, const char *name);
int canSocketBind(int fd, const struct sockaddr_can *address);
ssize_t canSocketSend(int fd, const struct can_frame *frame, const struct sockaddr_can *address);
/* Never waits; -1 with EAGAIN when nothing is pending. */
ssize_t canSocketReceive(int fd, struct can_frame *frame);
int canSocketClose(int fd);

#ifdef __cplusplus
}
#endif

#endif
