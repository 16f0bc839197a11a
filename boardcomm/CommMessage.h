/*
 * Board messages of the comm task: the records that travel through its
 * mailboxes, over CAN and over the UDP link, the status codes of the
 * daemon's functions and the names of the shared mailboxes.
 *
 * Every host of this code (the ARM board, x86 PCs) is little-endian, and the
 * mailbox records are copied as they lie in memory; the UDP link encodes its
 * datagrams byte by byte (EthernetLink.h).
 */
#ifndef KORA_BOARDCOMM_COMMMESSAGE_H
#define KORA_BOARDCOMM_COMMMESSAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the comm task and the platform task. */
#define COMM_OK 0
#define COMM_BUFFER_TOO_SMALL 1  /* Receive: the total is stored in length */
#define COMM_NOTHING_PENDING 2
#define COMM_SEQUENCE_ERROR 4    /* transfer or sequence failure */
#define COMM_NO_MEMORY 5
#define COMM_NOT_OPENED 7        /* file not opened or null pointer */
#define COMM_NOT_FOUND 8         /* board not found; registration failed */
#define COMM_CAN_FAILED 9
#define COMM_MAILBOX_FAILED 10
#define COMM_INVALID_CONFIG 11
#define COMM_CONFIG_MISSING 12
#define COMM_MAILBOX_FULL 13

/* Mailboxes: names, message sizes and counts. */
#define COMM_MGMT_MB_NAME "CANBUS_MGMT_MB"
#define COMM_SEND_MB_NAME "CANBUS_SEND_MB"
#define COMM_FW_SEND_MB_NAME "ETH_FW_SEND_MB"
#define COMM_IPC_RX_MB_NAME "IPC_RX_MB"
#define COMM_IPC_TX_MB_NAME "IPC_TX_MB"
#define COMM_CLIENT_MB_FORMAT "/COMMMGR_CLIENT%d" /* with the client's pid */
#define COMM_MGMT_MB_COUNT 4
#define COMM_SEND_MB_COUNT 256
#define COMM_FW_SEND_MB_COUNT 16
#define COMM_IPC_MB_COUNT 256
#define COMM_CLIENT_MB_COUNT 256

/* Identifier bits (the 11-bit CAN identifier). */
#define COMM_ID_DIRECTION 0x0001u /* 1: sent by the controller */
#define COMM_ID_BOARD_SHIFT 1
#define COMM_ID_BOARD_MASK 0x7Fu
#define COMM_ID_TYPE_SHIFT 8
#define COMM_ID_TYPE_MASK 0x7u
#define COMM_DATA_TYPE_DSC 2      /* the DSC board protocol */
#define COMM_DATA_TYPE_MULTI 5    /* header of a multi-packet transfer */
#define COMM_MAX_DATA 8
#define COMM_FW_MAX_DATA 131

/* Identifier of a message of dataType for (or from) boardId, direction 0. */
#define COMM_IDENTIFIER(dataType, boardId) \
    ((uint16_t)((((uint32_t)(boardId) & COMM_ID_BOARD_MASK) << COMM_ID_BOARD_SHIFT) | \
                (((uint32_t)(dataType) & COMM_ID_TYPE_MASK) << COMM_ID_TYPE_SHIFT)))
#define COMM_ID_BOARD(identifier) (((identifier) >> COMM_ID_BOARD_SHIFT) & COMM_ID_BOARD_MASK)
#define COMM_ID_TYPE(identifier) (((identifier) >> COMM_ID_TYPE_SHIFT) & COMM_ID_TYPE_MASK)

/* The board message: identifier, number of data bytes (0..8), data. */
typedef struct CommMessage {
    uint16_t identifier;
    uint16_t length;
    uint8_t data[COMM_MAX_DATA];
} CommMessage;

/* A firmware message (only through "ETH_FW_SEND_MB", sent as one 135-byte
 * datagram): the same header, data type 2, then 131 data bytes. */
typedef struct __attribute__((packed)) CommFirmwareMessage {
    uint16_t identifier;
    uint16_t length;
    uint8_t data[COMM_FW_MAX_DATA];
} CommFirmwareMessage;

/* What a client tells the router through "CANBUS_MGMT_MB". */
#define COMM_ACTION_DEREGISTER 0
#define COMM_ACTION_REGISTER 1
typedef struct CommClientInfo {
    int32_t pid;
    uint16_t dataType;
    uint16_t action;
    int32_t notify; /* non-zero: the client handles SIGUSR1 */
} CommClientInfo;

#ifdef __cplusplus
static_assert(sizeof(CommMessage) == 12, "board message");
static_assert(sizeof(CommFirmwareMessage) == 135, "firmware message");
static_assert(sizeof(CommClientInfo) == 12, "client information");
#else
_Static_assert(sizeof(CommMessage) == 12, "board message");
_Static_assert(sizeof(CommFirmwareMessage) == 135, "firmware message");
_Static_assert(sizeof(CommClientInfo) == 12, "client information");
#endif

#ifdef __cplusplus
}
#endif

#endif
