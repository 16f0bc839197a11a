/* Communication path: one IPv4 socket endpoint of the data cross bar with
 * the operations of its transport (TCP server or client; UDP multicast
 * member, bound receiver or sender), and the framed receive that cuts a TCP
 * byte stream into phy-header frames.
 *
 * Addresses: every IPv4 address in these records and every "pointer to an
 * IPv4 address" argument is a uint32_t number in host order, first octet in
 * the top byte (127.0.0.1 is 0x7F000001); ports are host order too. They are
 * converted to network order only at the socket calls.
 *
 * A path's state and running flag are read and written by its worker
 * threads and its owner: go through getCommunicationPathState and
 * isCommunicationPathRunning rather than reading the fields while threads
 * run. */
#ifndef KORA_DATAXBAR_COMMUNICATIONPATH_H
#define KORA_DATAXBAR_COMMUNICATIONPATH_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "CommPathTxRxArg.h"
#include "CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_PATH_TYPE_TCP 4
#define COMM_PATH_TYPE_UDP 5
#define COMM_PATH_TYPES 9 /* operation tables have entries 0 ... 8 */

#define COMM_PATH_TASK_TCP_SERVER 0
#define COMM_PATH_TASK_TCP_CLIENT 1
#define COMM_PATH_TASK_UDP_MCAST 2
#define COMM_PATH_TASK_UDP_RECEIVER 3
#define COMM_PATH_TASK_UDP_SENDER 4

#define COMM_PATH_STATE_ADDED 0       /* phy slot taken, not initialised */
#define COMM_PATH_STATE_INIT 1
#define COMM_PATH_STATE_OPEN 2
#define COMM_PATH_STATE_TRANSFERRING 3 /* a send or receive has succeeded */
#define COMM_PATH_STATE_BROKEN 4       /* peer closed, reset, broken pipe, framing error */
#define COMM_PATH_STATE_CLOSED 6
#define COMM_PATH_STATE_STOPPED 7      /* threads joined */
#define COMM_PATH_STATE_DELETED 8      /* phy slot deleted */

#define COMM_PATH_MAX_RECV_BYTES 10240 /* largest byte receive */
#define PATH_IP_INFO_STR_SIZE 256      /* room pathIPInfoToStr needs */
#define COMM_PATH_CONNECT_TIMEOUT_MS 3000 /* longest wait for a TCP connect */

typedef struct PathIPInfo {
    int32_t type;            /* 4 TCP, 5 UDP */
    int32_t task;            /* role within the type, see above */
    uint32_t sourceIP;       /* local address */
    uint32_t destinationIP;  /* peer address; the group for multicast */
    uint16_t sourcePort;
    uint16_t destinationPort;
    int32_t socket;          /* -1 when none */
} PathIPInfo;

typedef struct CommunicationPathParams {
    int32_t type;
    int32_t task;
    uint8_t withTxTunnel; /* 1: the path makes its own send tunnel */
} CommunicationPathParams;

typedef struct CommunicationPath CommunicationPath;
struct ZENTPhy;

typedef int (*CommPathInitFunc)(CommunicationPath *path, const CommunicationPathParams *params);
/* openArg: NULL, or a record that starts with an IPv4 socket address (the
 * local address a TCP client binds); UDP ignores it. */
typedef int (*CommPathOpenFunc)(CommunicationPath *path, const void *openArg);
typedef int (*CommPathTxRxFunc)(CommunicationPath *path, CommPathTxRxArg *arg);
typedef int (*CommPathCloseFunc)(CommunicationPath *path, void *arg);

struct CommunicationPath {
    CommPathInitFunc init;
    CommPathOpenFunc open;
    CommPathTxRxFunc recv;
    CommPathTxRxFunc send;
    CommPathCloseFunc close;
    CommPathTxRxFunc recvMsg;
    PathIPInfo ipInfo;
    int32_t index;           /* phy slot 0 ... 127; -1 standalone or free */
    int32_t state;
    pthread_t sendThread;
    pthread_t recvThread;
    CommunicationDataTunnel *rxTunnel;    /* where received frames go, or NULL */
    CommunicationDataTunnel *ownRxTunnel; /* made by the path, freed at destruction */
    pthread_mutex_t *rxLock;              /* held while handing over a frame, or NULL */
    CommunicationDataTunnel *ownTxTunnel;
    CommunicationDataTunnel *txTunnel;    /* where the send thread takes frames */
    uint8_t running;                      /* 1 while the worker threads should run */
    struct ZENTPhy *owner;
    /* Bookkeeping of a raw path's worker threads and descriptor (zero on
     * other paths): users of the socket (the owner and each live worker),
     * whether the owner's hold was given up, and which threads still need
     * a join. */
    int32_t socketUsers;
    uint8_t closeRequested;
    uint8_t recvJoinable;
    uint8_t sendJoinable;
    /* Last drain marker the send thread reached (raw paths). */
    uint32_t drainSeen;
};

/* Per-type operation tables; only entries 4 (TCP) and 5 (UDP) are filled. */
extern CommPathInitFunc const zent_phy_path_init[COMM_PATH_TYPES];
extern CommPathOpenFunc const zent_phy_path_open[COMM_PATH_TYPES];
extern CommPathTxRxFunc const zent_phy_path_send[COMM_PATH_TYPES];
extern CommPathTxRxFunc const zent_phy_path_recv[COMM_PATH_TYPES];
extern CommPathTxRxFunc const zent_phy_path_recvmsg[COMM_PATH_TYPES];
extern CommPathCloseFunc const zent_phy_path_close[COMM_PATH_TYPES];

/* Copies the six operations of type into path; -1 for a type outside
 * 0 ... 8 or one without operations. */
int fillCommunicationPathOperations(CommunicationPath *path, int32_t type);

/* State and running flag, safe against the path's own threads. */
int32_t getCommunicationPathState(const CommunicationPath *path); /* -1 for NULL */
void setCommunicationPathState(CommunicationPath *path, int32_t state);
/* Moves an initialised, open or transferring path to state 4. */
void markCommunicationPathBroken(CommunicationPath *path);
int isCommunicationPathRunning(const CommunicationPath *path);

int initTCPCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params);
int initUDPCommunicationPath(CommunicationPath *path, const CommunicationPathParams *params);
/* Connect (client) or listen (server) result; -1 on failure. A client's
 * connect gives up after COMM_PATH_CONNECT_TIMEOUT_MS: a peer that
 * swallows its SYNs (a station that just died) must not hold the caller for
 * the 30 s send time-out. */
int openTCPCommunicationPath(CommunicationPath *path, const void *localAddress);
int openUDPCommunicationPath(CommunicationPath *path, const void *unused);
/* Multicast member: the last socket-option result; -1 on failure. */
int openUDPMulticastPath(PathIPInfo *block);
/* Bytes sent, or -1. A TCP send goes on until the whole buffer is out; any
 * failure moves the path to state 4. Sends never raise SIGPIPE. */
int sendTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int sendUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
/* Bytes received, 0 when the peer closed, -1. */
int recvTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int recvUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int recvMsgTCPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int recvMsgUDPCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
int closeTCPCommunicationPath(CommunicationPath *path, void *arg);
int closeUDPCommunicationPath(CommunicationPath *path, void *arg);

/* Framed receive of one phy-header frame into arg->buffer (arg->length
 * bytes, at least 16). Returns the bytes stored (the whole frame, or the
 * first arg->length bytes of a longer one, whose rest is read and dropped),
 * 0 when the peer closed, -1 on error. A length word below 16 or above
 * 10218 is a framing error: -1 with errno EPROTO, after the 16 header bytes
 * were consumed; the stream is then out of step and the caller closes. */
int recvMsgFromCommunicationPath(CommunicationPath *path, CommPathTxRxArg *arg);
/* Exactly count (1 ... 10240) bytes into arg->buffer (at least count bytes
 * long), or dropped when arg is NULL. count, 0 when the peer closed first,
 * -1 on error or once the path is closed. */
int recvBytesFromCommunicationPath(CommunicationPath *path, int32_t count, CommPathTxRxArg *arg);

/* ip may be NULL (address 0). */
int setPathIPSource(PathIPInfo *block, const uint32_t *ip, uint16_t port);
int setPathIPDestination(PathIPInfo *block, const uint32_t *ip, uint16_t port);
/* Fills missing addresses from the socket (-1: the stored one). 0, 1 when a
 * lookup failed, -1 on bad arguments. */
int setupPathIPInfo(PathIPInfo *block, int32_t socket);
/* Allocates *address (free() it) when NULL, then fills it. */
int setCommPathTxRxArgDestination(struct sockaddr_in **address, const uint32_t *ip, uint16_t port);
/* text must hold PATH_IP_INFO_STR_SIZE bytes. */
int pathIPInfoToStr(char *text, const PathIPInfo *block);
int describePathIPInfo(const PathIPInfo *block);
int describePathInfo(const CommunicationPath *path);
CommPathTxRxArg *showCommPathTxRxArg(CommPathTxRxArg *arg);

/* The same operations on a bare address block. */
int initTCPPath(PathIPInfo *block, const CommunicationPathParams *params);
int openTCPPath(PathIPInfo *block, const void *localAddress);
/* A TCP client's open: the client options (receive time-out 1 s, send
 * time-out 30 s, linger on with 0 s), bound to local's address when it is
 * not NULL or 0, and a connect that waits at most timeoutMs (errno
 * ETIMEDOUT then). The socket enters the block only once connected. 0 or
 * -1. */
int openTCPClientPath(PathIPInfo *block, const struct sockaddr_in *local, int timeoutMs);
int sendToTCPPath(PathIPInfo *block, CommPathTxRxArg *arg);
int recvFromTCPPath(PathIPInfo *block, CommPathTxRxArg *arg);
int closeTCPPath(PathIPInfo *block);
int initUDPPath(PathIPInfo *block, const CommunicationPathParams *params);
int openUDPPath(PathIPInfo *block);
int sendToUDPPath(PathIPInfo *block, CommPathTxRxArg *arg);
int recvFromUDPPath(PathIPInfo *block, CommPathTxRxArg *arg);
int closeUDPPath(PathIPInfo *block);
/* One connection on a TCP server block, with the client options (receive
 * time-out 1 s, send time-out 30 s, linger on with 0 s): the new socket, or
 * -1. */
int acceptTCPPath(PathIPInfo *block);

#ifdef __cplusplus
}
#endif

#endif
