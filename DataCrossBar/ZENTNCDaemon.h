/* NC daemon of a data cross bar node (daemon number 4): a TCP daemon for
 * plain clients that speak the phy framing themselves. Every accepted
 * connection becomes a sub address of the node with a flow whose messages
 * carry the phy header.
 *
 * A client is not a node and is not trusted with the node's addressing:
 * frames it sends always name its own sub address as sender, and frames it
 * addresses to this node reach only its own flow.
 *
 * Addresses and ports are host order (see CommunicationPath.h). */
#ifndef KORA_DATAXBAR_ZENTNCDAEMON_H
#define KORA_DATAXBAR_ZENTNCDAEMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;
struct ZENTPhy;
struct CommunicationDaemon;

#define NC_DAEMON_NUMBER 4
#define NC_DAEMON_NAME "Nude Client TCP Daemon Process"

/* A TCP daemon in slot = number whose thread runs runNCDaemon; name NULL:
 * the phy's default. The number, or -1. */
int setupNCDaemon(struct ZENTPhy *phy, int32_t number, const char *name, const uint32_t *address,
                  uint16_t port);
/* advertiseTCPDaemon's result. */
int advertiseNCDaemon(struct ZENTPhy *phy, int32_t number, const uint32_t *address);
/* startTCPDaemon's result. */
int startNCDaemon(struct CommunicationDaemon *daemon);
/* Thread body (argument: the daemon): the phy's TCP daemon loop with
 * ncDaemonTask for every connection. Returns NULL. */
void *runNCDaemon(void *daemon);
/* Per-connection task: opens the connection's flow and starts the path;
 * the start result, or -1 (the path is deleted then). */
int ncDaemonTask(struct CommunicationDaemon *daemon, int32_t slot);

/* Flow of an accepted NC connection in phy slot path: a new sub address
 * with its neighbour, TxRx agent and flow (policy 16 set). The flow ID, or
 * -1 (nothing is left behind). */
int openDataXBarNCFlow(struct ZENTDataXBar *node, int32_t path);
/* closeDataXBarFlow's result; the sub address's record forgets the flow. */
int closeDataXBarNCFlow(struct ZENTDataXBar *node, int32_t flow);

#ifdef __cplusplus
}
#endif

#endif
