/*
 * The UDP link of the comm task to one peer. A record datagram is
 *   count (u32 LE, only the low 16 bits are read), sequence (u32 LE),
 *   count x 12-byte board messages (identifier u16 LE, length u16 LE, data).
 * Firmware messages leave as bare 135-byte datagrams. Every send goes to the
 * sender of the last well-formed datagram that carried at least one record
 * (from the configured peer address only, when one is set); until one
 * arrives nothing is sent.
 *
 * Receiving (ethernet_Receive, ethernet_ReceiveData) belongs to the receive
 * thread, sending (ethernet_SendData, ethernet_Send, ethernet_SendDataExt)
 * to the router thread; the peer address between them is locked.
 */
#ifndef KORA_BOARDCOMM_ETHERNETLINK_H
#define KORA_BOARDCOMM_ETHERNETLINK_H

#include "CommMessage.h"

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ETH_DEFAULT_PORT 4001
#define ETH_BUFFER_SIZE 250
#define ETH_HEADER_SIZE 8
#define ETH_RECORD_SIZE 12
#define ETH_MAX_RECORDS ((ETH_BUFFER_SIZE - ETH_HEADER_SIZE) / ETH_RECORD_SIZE) /* 20 */
#define ETH_FW_DATAGRAM_SIZE 135

/* The UDP socket bound to port on deviceName (the broadcast option instead
 * of the device binding when broadcast is non-zero); negative on failure. */
int ethernet_init(const char *deviceName, uint16_t port, int broadcast);
/* Reads one datagram without waiting. The byte count of a well-formed
 * datagram, whose records ethernet_ReceiveData then gives; 0 for an empty
 * datagram; -1 when nothing was read or the datagram was dropped. */
int ethernet_Receive(int socket);
/* The next record of the last datagram: 1, or 0 when none is left. */
int ethernet_ReceiveData(int ignored, CommMessage *message);
/* Appends a record to the pending datagram: 12, or -1 when it is full. */
int ethernet_SendData(int ignored, const CommMessage *message);
/* Sends the pending datagram with the next sequence number and empties it:
 * the bytes sent, 0 when nothing was pending, -1 on failure or without a
 * peer. */
int ethernet_Send(int socket);
/* Sends length raw bytes to the peer as one datagram: the bytes sent, -1 on
 * failure or without a peer. */
int ethernet_SendDataExt(int socket, const void *data, uint32_t length);

/* Decodes a record datagram: the number of records written to records (at
 * most maxRecords), or -1 when the datagram is malformed (shorter than the
 * header, length other than 8 + 12 x count, more than maxRecords records, or
 * a record announcing more than 8 data bytes). */
int ethernetParseDatagram(const uint8_t *bytes, uint32_t length, CommMessage *records,
                          uint32_t maxRecords, uint32_t *sequence);
/* Encodes count records with sequence into out (room for outSize bytes):
 * the datagram's length, or -1 when it does not fit. */
int ethernetEncodeDatagram(const CommMessage *records, uint32_t count, uint32_t sequence,
                           uint8_t *out, uint32_t outSize);
/* The peer (1 known, 0 not yet) and the last sequence number received. */
int ethernetGetPeer(struct sockaddr_in *peer);
uint32_t ethernetLastSequence(void);
/* Takes datagrams only from address (host byte order) from now on; 0 takes
 * any sender again. Others are dropped before they are read as records, and
 * so never become the peer. ethernetReset keeps the filter. */
void ethernetSetPeerFilter(uint32_t address);
/* Forgets the peer, the buffers and the counters (a fresh link). */
void ethernetReset(void);

#ifdef __cplusplus
}
#endif

#endif
