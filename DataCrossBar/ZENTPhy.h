/* The phy: the physical layer of a data cross bar node. It owns a table of
 * 128 communication path slots, runs up to nine communication daemons
 * (listening or datagram endpoints through which neighbours reach the
 * node), gives every connected path a receive and a send thread, and
 * translates between wire frames (phy header, see PhyHeader.h) and the
 * node's local messages, so that the agents of the node only exchange local
 * messages through data tunnels. A maintenance thread reaps stopped paths,
 * restarts daemons that are not running and refreshes the interface list.
 *
 * Slots 0 ... 8 are the daemons' (their IDs stay reserved for the phy's
 * whole life); paths made for connections take slots from 9 upward.
 *
 * Local message (host order; what agents put into and take from tunnels):
 *   0  messageClass   0 data, 1 connection agent, 2 routing, 3 flow control
 *   4  payloadType    as on the wire
 *   8  pathIndex      the path it came from or goes to
 *  12  hasPhyHeader   8 bits, then 3 reserved bytes (classes 0 and 3 only)
 *  16  route0..route3 (classes 0 and 3 only)
 *  32  hasSender      (classes 0 and 3 only) 1: senderIP and senderPort follow
 *  36  senderIP       (only with hasSender)
 *  40  senderPort     16 bits (only with hasSender)
 * The payload follows after 12 bytes (classes 1 and 2), 36 bytes (classes 0
 * and 3) or 42 bytes (hasSender 1).
 *
 * Paths and their threads: a path slot stays valid while any call of this
 * module uses it; deleting a slot first ends the slot's threads and waits
 * for every call still inside it. A CommunicationPath pointer got from
 * getCommunicationPath is only good until the slot is deleted. */
#ifndef KORA_DATAXBAR_ZENTPHY_H
#define KORA_DATAXBAR_ZENTPHY_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTResourceArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommPathTxRxArg.h"
#include "DataCrossBar/CommunicationDataTunnel.h"
#include "DataCrossBar/CommunicationPath.h"
#include "DataCrossBar/RawCommunicationPath.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

#define ZENT_PHY_MAX_PATHS 128
#define ZENT_PHY_DAEMONS 9
#define ZENT_PHY_FIRST_CONNECTION_SLOT 9 /* slots 0 ... 8 belong to the daemons */
#define ZENT_PHY_NAME_SIZE 128
#define ZENT_PHY_NETIF_CAPACITY 32
#define ZENT_PHY_NO_PATH_TYPE 8 /* getCommunicationPathType of an empty slot */

/* Local message header sizes and limits. */
#define ZENT_LOCAL_SHORT_HEADER_SIZE 12  /* classes 1 and 2 */
#define ZENT_LOCAL_HEADER_SIZE 36        /* classes 0 and 3 */
#define ZENT_LOCAL_SENDER_HEADER_SIZE 42 /* classes 0 and 3 with hasSender 1 */
#define ZENT_LOCAL_MESSAGE_MAX 10240     /* largest local message a receive makes */
/* Largest raw read of a path without a framed receive: with its 36-byte
 * local header, and later a 16-byte flow prefix, it still fits the 10218
 * bytes flow receivers take. */
#define ZENT_PHY_RAW_RECV_MAX 10202
#define ZENT_PHY_MAX_FRAME PHY_MAX_RX_FRAME /* largest frame sent or accepted: 10218 */

#define ZENT_PHY_DAEMON_INFO_SIZE 16 /* {number, 16, IPv4 address, port} */

/* The local message header as a plain record (host order). Only the first
 * 12, 36 or 42 bytes exist in a message (see above); never copy
 * sizeof(ZENTLocalMessageHeader) bytes out of a shorter message. */
typedef struct ZENTLocalMessageHeader {
    int32_t messageClass;
    int32_t payloadType;
    int32_t pathIndex;
    uint8_t hasPhyHeader;
    uint8_t reserved[3];
    uint32_t route0;
    uint32_t route1;
    uint32_t route2;
    uint32_t route3;
    int32_t hasSender;
    uint32_t senderIP;   /* host order */
    uint16_t senderPort; /* host order */
} ZENTLocalMessageHeader;

#define ZENT_LOCAL_OFFSET_CLASS 0
#define ZENT_LOCAL_OFFSET_TYPE 4
#define ZENT_LOCAL_OFFSET_PATH 8
#define ZENT_LOCAL_OFFSET_HAS_PHY_HEADER 12
#define ZENT_LOCAL_OFFSET_ROUTE0 16
#define ZENT_LOCAL_OFFSET_HAS_SENDER 32
#define ZENT_LOCAL_OFFSET_SENDER_IP 36
#define ZENT_LOCAL_OFFSET_SENDER_PORT 40

/* The daemon table: which path type and task each daemon number has and
 * how many bytes its daemon-info record takes (0: none). */
typedef struct ZENTPhyDaemonTableRow {
    int32_t pathType;
    int32_t task;
    int32_t infoSize;
} ZENTPhyDaemonTableRow;

extern const ZENTPhyDaemonTableRow zent_phy_daemon_table[ZENT_PHY_DAEMONS];

/* Network-interface entry of the phy's interface list (ordered by name). */
typedef struct ZENTNetworkInterfaceEntry {
    char name[ZENT_PHY_NAME_SIZE];
    int32_t up; /* 1 when the interface is up */
    struct sockaddr_in address;
} ZENTNetworkInterfaceEntry;

/* Visitor of getZENTPhyNetIFInfo: callback(visitor, entry) for each entry. */
typedef struct ZENTPhyNetIFVisitor ZENTPhyNetIFVisitor;
struct ZENTPhyNetIFVisitor {
    int (*callback)(ZENTPhyNetIFVisitor *visitor, const ZENTNetworkInterfaceEntry *entry);
    void *arg;
};

typedef struct CommunicationDaemon CommunicationDaemon;
typedef struct ZENTPhy ZENTPhy;

/* Body of a daemon's own thread; its argument is the daemon record. */
typedef void *(*CommunicationDaemonThreadFunc)(void *daemon);
/* Per-connection task of the TCP daemon loop: the daemon and the new slot
 * (initialised TCP client path, state 2). 0 when the task took the slot
 * over; -1 when it did not (the loop then deletes the slot if the task did
 * not). */
typedef int (*CommunicationDaemonTask)(CommunicationDaemon *daemon, int32_t slot);

struct CommunicationDaemon {
    int32_t number;   /* equal to its path slot; -1 = not configured */
    int32_t reserved; /* -1 */
    char name[ZENT_PHY_NAME_SIZE];
    CommunicationPath *path;
    uint8_t running; /* read and write through the accessors below */
    CommunicationDaemonThreadFunc threadFunc;
    pthread_t threads[2];
    CommunicationDataTunnel *rxTunnel;
    CommunicationDataTunnel *txTunnel;
    uint8_t anyAddress; /* 1 when set up with address 0 */
    PathIPInfo addressCopy; /* what the node advertises for the daemon */
    ZENTPhy *phy;           /* the phy the daemon belongs to */
};

/* Bookkeeping of one path slot, guarded by the phy's pathLock. */
typedef struct ZENTPhyPathControl {
    uint32_t generation; /* steps on every add: tells a reused slot apart */
    int32_t users;       /* calls of this module inside the slot's path */
    int32_t liveThreads; /* path threads still in their bodies */
    uint8_t recvStarted; /* handles still to be joined */
    uint8_t sendStarted;
    uint8_t deleting;     /* a delete is ending threads and waiting for users */
    uint8_t closeDeferred; /* closed while in use: the socket goes at the last use */
} ZENTPhyPathControl;

typedef int (*ZENTPhyMsgFunc)(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg);

struct ZENTPhy {
    ZENTResourceArray paths; /* 128 CommunicationPath slots */
    pthread_mutex_t pathLock; /* recursive; guards paths and control */
    CommunicationDaemon daemons[ZENT_PHY_DAEMONS];
    uint32_t policyFlags; /* bit 0: a service policy is in force */
    struct sockaddr_in policy; /* local address outgoing TCP connections bind */
    ZENTSortedArray netInterfaces; /* ZENTNetworkInterfaceEntry by name */
    pthread_mutex_t netIfLock; /* recursive; guards netInterfaces */
    ZENTPhyMsgFunc recv;
    ZENTPhyMsgFunc send;
    void *(*run)(void *phy);
    pthread_t thread;
    uint8_t running; /* 1 from initialisation until stopZENTPhy */
    struct ZENTDataXBar *node;
    /* Internal. */
    ZENTPhyPathControl control[ZENT_PHY_MAX_PATHS];
    pthread_mutex_t daemonOpLock;     /* serialises starting and stopping daemons */
    pthread_mutex_t daemonSocketLock; /* a daemon thread's close against a stop's shutdown */
    ZENTCondMutexPair maintenancePair; /* cuts the maintenance sleep short at stop */
    ZENTCondMutexPair joinPair; /* mark: 0 no thread, 1 started, 2 being joined, 3 joined */
    uint8_t initialised;
};

int initZENTPhy(ZENTPhy *phy);
int destroyZENTPhy(ZENTPhy *phy);
/* 0, or the OR of the failing starts. */
int startZENTPhy(ZENTPhy *phy);
/* 0, or -1 when something could not be stopped. Every thread the phy
 * started has ended when it returns. */
int stopZENTPhy(ZENTPhy *phy);
void *runZENTPhy(void *phy);
int joinZENTPhy(ZENTPhy *phy);
int describeZENTPhy(ZENTPhy *phy);

/* Path table. */
int addCommunicationPath(ZENTPhy *phy, int32_t slot, const CommunicationPath *templatePath);
int initCommunicationPath(ZENTPhy *phy, int32_t slot, const CommunicationPathParams *params);
int openCommunicationPath(ZENTPhy *phy, int32_t slot, const void *openArg);
/* While the path is in use by its threads or a call, the connection is shut
 * down at once and the socket closed after the last use. */
int closeCommunicationPath(ZENTPhy *phy, int32_t slot, void *arg);
int delCommunicationPath(ZENTPhy *phy, int32_t slot);
/* As delCommunicationPath, but only while the slot still holds the path of
 * that generation (control[slot].generation read under pathLock when the
 * caller took the slot): a reused slot is left alone. */
int delCommunicationPathOfGeneration(ZENTPhy *phy, int32_t slot, uint32_t generation);
/* As closeCommunicationPath, but only the path of that generation. */
int closeCommunicationPathOfGeneration(ZENTPhy *phy, int32_t slot, uint32_t generation,
                                       void *arg);
/* The slot's generation into *generation; 0, or -1 when the slot is free. */
int getCommunicationPathGeneration(ZENTPhy *phy, int32_t slot, uint32_t *generation);
CommunicationPath *getCommunicationPath(ZENTPhy *phy, int32_t slot);
int hasCommunicationPath(ZENTPhy *phy, int32_t slot);
int getCommunicationPathType(ZENTPhy *phy, int32_t slot);
/* Sets the path's receive tunnel (when link->rxTunnel is set) under the
 * path's rxLock: once it returns the receive thread puts only into the new
 * tunnel. noRxLock is accepted, but the lock stays (the receive thread may
 * hold it). */
int linkCommunicationPath(ZENTPhy *phy, int32_t slot, const RawPathLink *link);
/* Gives the path its own receive tunnel back; once it returns nothing more
 * reaches the tunnel linked before. */
int unlinkCommunicationPath(ZENTPhy *phy, int32_t slot);
/* Hands on a message that the path delivered into `former`, the tunnel it
 * was linked to before, to the tunnel it is linked to now, as its receive
 * thread would have done (under the path's rxLock): the put's result; 0
 * when the path is still linked to former or to nothing; -1 without such a
 * path. For frames that raced ahead of a link. */
int forwardToCommunicationPathTunnel(ZENTPhy *phy, int32_t slot,
                                     const CommunicationDataTunnel *former, CommPathTxRxArg *msg);
int startCommunicationPath(ZENTPhy *phy, int32_t slot);
/* Ends the path's threads (shutting the connection down) and joins them;
 * state 7. 0 also when they had ended by themselves. */
int stopCommunicationPath(ZENTPhy *phy, int32_t slot);
void *runCommunicationPathRecv(void *path);
void *runCommunicationPathSend(void *path);

/* Local message -> wire frame, sent on slot (-1: the message's pathIndex).
 * The message in msg is left as it is. On a UDP path msg->address, when
 * set, is the datagram's destination (a reply to a sender). Bytes sent, or
 * -1 (also for a frame over 10218 bytes, which receivers refuse). */
int sendToCommunicationPath(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg);
/* One frame from the slot's path into msg->buffer (msg->length bytes) as a
 * local message; msg->address, when set, receives the sender. The local
 * message's length (also in msg->length), 0 when nothing came (time-out, a
 * 0-byte datagram), -1 on error or a refused frame. */
int recvFromCommunicationPath(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg);
int sendToZENTPhy(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg);
int recvFromZENTPhy(ZENTPhy *phy, int32_t slot, CommPathTxRxArg *msg);

/* The translations without a socket. Frame -> local message in place:
 * received bytes of a frame at the start of buffer (room bytes); sender
 * NULL when the path reports none. The local message's length, or -1 when
 * the frame is refused. */
int translateZENTPhyFrame(void *buffer, int32_t room, int32_t received, int32_t slot,
                          const struct sockaddr_in *sender);
/* Local message -> frame into frame (room bytes). The frame length, or -1. */
int buildZENTPhyFrame(const void *message, int32_t length, void *frame, int32_t room);
/* 12, 36 or 42 for a well-formed local message of length bytes, else -1. */
int getZENTLocalMessageHeaderLength(const void *message, int32_t length);

/* Outgoing paths: slot, or -1. A TCP client's connect gives up after
 * ZENT_PHY_CONNECT_TIMEOUT_MS (a peer that swallows its SYNs must not hold
 * the caller for the 30 s send time-out). */
#define ZENT_PHY_CONNECT_TIMEOUT_MS 2000
int setupTCPClient(ZENTPhy *phy, const uint32_t *ip, uint16_t port);
int setupUDPClient(ZENTPhy *phy, const uint32_t *ip, uint16_t port);
int setupUDPServer(ZENTPhy *phy, const uint32_t *ip, uint16_t port);
int setupUDPMCastClient(ZENTPhy *phy, const uint32_t *group, uint16_t port,
                        const uint32_t *interfaceIP);

/* Daemons. */
int initCommunicationDaemon(ZENTPhy *phy, int32_t number);
int setupTCPDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *ip,
                   uint16_t port);
/* The slot, or -1. */
int setupUDPDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *ip,
                   uint16_t port, int32_t asSender);
int setupUDPMCastDaemon(ZENTPhy *phy, int32_t number, const char *name, const uint32_t *group,
                        uint16_t port, const uint32_t *interfaceIP);
int startCommunicationDaemon(ZENTPhy *phy, int32_t number);
int stopCommunicationDaemon(ZENTPhy *phy, int32_t number);
int startTCPDaemon(CommunicationDaemon *daemon);
int startUDPDaemon(CommunicationDaemon *daemon);
int startUDPMCastDaemon(CommunicationDaemon *daemon);
void *runTCPDaemon(void *daemon);
void *runUDPMCastDaemonRecv(void *daemon);
void *runUDPMCastDaemonSend(void *daemon);
/* The TCP daemon loop with its per-connection task (runTCPDaemon runs it
 * with tcpDaemonTask): listens on the daemon's path, accepts until the
 * daemon's running is cleared (stopCommunicationDaemon wakes the accept),
 * then closes the listening socket. A loop that ends by itself clears the
 * daemon's running, so that the maintenance thread starts it again. 0, or
 * -1 when the listening path could not be opened. */
int _runTCPDaemon(CommunicationDaemon *daemon, CommunicationDaemonTask task);
int tcpDaemonTask(CommunicationDaemon *daemon, int32_t slot);
int advertiseTCPDaemon(ZENTPhy *phy, int32_t number, const uint32_t *ip);
int advertiseUDPDDaemon(ZENTPhy *phy, int32_t number, const uint32_t *ip);
CommunicationDaemon *getCommunicationDaemon(ZENTPhy *phy, int32_t number);
CommunicationPath *getCommunicationDaemonPath(CommunicationDaemon *daemon);
/* Race-free access to a daemon's running flag. */
int isCommunicationDaemonRunning(const CommunicationDaemon *daemon);
void setCommunicationDaemonRunning(CommunicationDaemon *daemon, int running);
/* record: at least 16 bytes, four host-order 32-bit words {number, 16,
 * IPv4 address, port}. 16, 0 (not TCP or UDP), or -1. */
int getCommunicationDaemonInfo(CommunicationDaemon *daemon, void *record, int32_t size);
/* Records of every configured daemon; *size in: room, out: bytes written.
 * The number of records, or -1. */
int getZENTPhyDaemonInfo(ZENTPhy *phy, void *buffer, int32_t *size);

/* Service policy: kind 1 = a 16-byte IPv4 socket address that outgoing TCP
 * connections bind (policy NULL clears it). */
int setZENTPhyServicePolicy(ZENTPhy *phy, int32_t kind, const void *policy);
int getZENTPhyServicePolicy(ZENTPhy *phy, int32_t kind, void *out, int32_t size);

/* Refreshes the list (its installed lock held): the number of entries, or
 * -1. */
int checkZENTNetworkInterfaces(ZENTSortedArray *list);
int sortZENTPhyNetworkInterfaceEntry(const void *key, const void *element);
int getZENTPhyNetIFInfo(ZENTPhy *phy, ZENTPhyNetIFVisitor *visitor);

#ifdef __cplusplus
}
#endif

#endif
