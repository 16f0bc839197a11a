/*
 * The comm task: the router between the boards (CAN buses can0 and can1, a
 * UDP link to one peer, and in diagnostics mode an IPC channel) and the
 * client processes of the controller.
 *
 * Server half (runs in KORAMAIN): CommTask_run is the router thread; it
 * reads the network-adapter configuration, creates the shared mailboxes,
 * opens the links, starts the receive thread CommRXTask and then forever
 * handles registrations from "CANBUS_MGMT_MB" and transmits what clients put
 * into "CANBUS_SEND_MB" and "ETH_FW_SEND_MB", each message on the link its
 * board was last heard on. The receive thread delivers every message heard
 * from a board to the mailboxes of the clients registered for its data type.
 *
 * Client half: CommClient.h. Both halves print through verbPrintf.
 */
#ifndef KORA_BOARDCOMM_COMMTASK_H
#define KORA_BOARDCOMM_COMMTASK_H

#include "CommClient.h"
#include "CommLinkMap.h"
#include "CommMessage.h"
#include "CommVerbose.h"
#include "EthernetLink.h"
#include "NetConfig.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One registration as the router keeps it. Several nodes of one process (one
 * per data type) share one mailbox. */
typedef struct CommClientNode {
    int32_t pid;
    uint16_t dataType;
    uint16_t action;
    int32_t notify;
    struct CommClientNode *next;
    int32_t clientMQ; /* mailbox handle, shared by the nodes of one pid */
    int32_t pidfd;    /* the registered process, for signalling; -1 none */
} CommClientNode;

/* Thread entry of the router; returns only when its set-up fails. */
void *CommTask_run(void *argument);
/* Creates the shared mailboxes and opens the links: 0, 9 (a CAN device
 * failed) or 10 (a mailbox failed); the last failure wins. */
int CommTask_Init_Server(void);
/* Thread entry of the receive thread (argument: the client list head, as
 * CommTask_run passes it; unused). */
void *CommRXTask(void *argument);
/* Delivers one message heard from a board to the registered clients: 0, or
 * 13 when a client mailbox was full. */
int ProcessReceiveData(uint16_t identifier, const uint8_t *data, uint16_t length);
/* One receive step on the CAN devices, the UDP socket, "IPC_RX_MB": the
 * number of messages delivered. */
int ReceiveOnCAN(void);
int ReceiveOnETH(void);
int ReceiveOnIPC(void);
/* Transmit one message: as a CAN frame on a device handle (the result of
 * canbus_SendData), as a one-record datagram, as a 135-byte firmware
 * datagram (bytes sent or -1), as a copy into "IPC_TX_MB" (1 or 0). The
 * direction bit is set by the sender functions. */
int SendOnCAN(const CommMessage *message, int handle);
int SendOnETH(CommMessage *message, int socket);
int SendOnETHExt(CommFirmwareMessage *message, int socket);
int SendOnIPC(const CommMessage *message);
/* Opens CAN devices 0 and 1: 0, or 9 when one failed. */
int InitComm(void);

/* Observation for tests and benchmarks: registrations the router holds
 * (all data types when dataType is negative), and 1 once the router's
 * receive thread serves its adapters. */
int commServerClientCount(int dataType);
int commServerReceiving(void);

#ifdef __cplusplus
}
#endif

#endif
