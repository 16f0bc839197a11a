/*
 * The client half of the comm task, linked into every process that talks to
 * the boards (the platform task inside the daemon among them).
 *
 *   CommTask_Init()             once; retry (e.g. every second) until 0
 *   RegisterListener(type)      for every data type wanted
 *   Receive(...) / SendData()   poll and send
 *   DeregisterListener(type)    at the end
 *
 * All registered data types of a process share its one mailbox
 * "/COMMMGR_CLIENT<pid>"; Receive gives whatever comes next and says its
 * data type.
 */
#ifndef KORA_BOARDCOMM_COMMCLIENT_H
#define KORA_BOARDCOMM_COMMCLIENT_H

#include "CommMessage.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CommNotifyHandler)(int signal);

/* Connects to the router's mailboxes: 0, or 10 when "CANBUS_SEND_MB",
 * "ETH_FW_SEND_MB" or "CANBUS_MGMT_MB" is missing. Sets every link map entry
 * of this process to "every link". */
int CommTask_Init(void);
/* RegisterListenerCB(dataType, null). */
int RegisterListener(uint16_t dataType);
/* Creates the client mailbox (when this process has none yet) and
 * registers dataType; with a handler, SIGUSR1 is caught by it and the
 * router signals this process when its mailbox overflows. 0, or 8 when the
 * mailbox cannot be created or the registration not sent. */
int RegisterListenerCB(uint16_t dataType, CommNotifyHandler handler);
/* Deregisters dataType; the client mailbox is deleted with the last
 * registered data type. The result of the delete (0), 0 while other types
 * stay registered, 8 when the deregistration could not be sent. */
int DeregisterListener(uint16_t dataType);
/*
 * Takes the next message or multi-packet transfer from the client mailbox.
 * On entry *length is the size of buffer. Results:
 *   0  delivered: *dataType, *boardId and *length (bytes in buffer) set;
 *   1  buffer too small: *length is the size needed. For a transfer header
 *      the transfer goes on with the next call (give a larger buffer); a
 *      single message that did not fit is consumed;
 *   2  nothing pending (also in the middle of a transfer: call again);
 *   4  sequence error: the transfer is abandoned.
 * Transfer state is kept per process between calls; call from one thread.
 */
int Receive(uint16_t *dataType, uint8_t *boardId, uint8_t *buffer, uint32_t *length);
/* Waits up to timeoutMs for a message in the client mailbox without taking
 * it: 1 when one is waiting, 0 otherwise (also without a mailbox). Lets a
 * client sleep between messages instead of polling Receive. */
int WaitReceive(uint32_t timeoutMs);
/* Queues data for a board: up to 8 bytes as one message, more as a
 * multi-packet transfer. 0, or 13 when "CANBUS_SEND_MB" stayed full (each
 * message is tried 10 times 1 ms apart), 7 for null data with a length. */
int SendData(uint16_t dataType, uint8_t boardId, const uint8_t *data, uint32_t length);
/* Queues a firmware message (data type 2, at most 131 bytes, more is
 * refused with 5) for the UDP link: 0, or 13 when "ETH_FW_SEND_MB" is full. */
int SendDataExt(int ignored, uint8_t boardId, const uint8_t *data, uint32_t length);
/* Diagnostics mode: injects a message as if a board had sent it (0 or 13;
 * 10 without "IPC_RX_MB"; at most 8 bytes, more is refused with 5). */
int ToProcessFromCAN(uint16_t identifier, const uint8_t *data, uint16_t length);
/* Diagnostics mode: the next message the router transmitted (direction bit
 * set): 0 with *identifier, *length and data (8 bytes of room), or 2 when
 * none is waiting (also without "IPC_TX_MB"). */
int ToSendToCAN(uint16_t *identifier, uint8_t *data, uint16_t *length);

#ifdef __cplusplus
}
#endif

#endif
