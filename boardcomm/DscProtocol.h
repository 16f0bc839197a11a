/*
 * The controller's side of the DSC board protocol on the information list:
 * what one board message changes in the list and what it is answered with,
 * and the health watch that drops a silent board. No I/O of its own: the
 * answers go out through the caller's send function, so the platform task
 * and tests drive the same code.
 */
#ifndef KORA_BOARDCOMM_DSCPROTOCOL_H
#define KORA_BOARDCOMM_DSCPROTOCOL_H

#include "DscInfoList.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Commands, controller to board. */
#define DSC_CMD_ACK_ANNOUNCE 1
#define DSC_CMD_RESET 2
#define DSC_CMD_FILE_INFO 3
#define DSC_CMD_FILE_COUNT 4
#define DSC_CMD_PARTITIONS 5
#define DSC_CMD_FILE_START 6
#define DSC_CMD_FILE_DATA 7
#define DSC_CMD_FW_NEXT 10
#define DSC_CMD_FW_FIRST 12
/* Commands, board to controller. */
#define DSC_MSG_ANNOUNCE 0
#define DSC_MSG_FILE_INFO 3
#define DSC_MSG_FILE_COUNT 4
#define DSC_MSG_PARTITIONS 5
#define DSC_MSG_FW_ACK 10
#define DSC_MSG_HEALTH 11
#define DSC_MSG_CRC_ERROR 13
#define DSC_MSG_BOOT_STATUS 14

#define DSC_DATA_TYPE 2
#define DSC_SEQ_LAST 0x80u
#define DSC_SEQ_MASK 0x7Fu
/* Passes of the platform task's loop between two health checks. */
#define DSC_HEALTH_PASSES 7001u

typedef void (*DscSendFn)(void *context, uint8_t boardId, const uint8_t *data, uint16_t length);

/* Acts on one message of data type 2 from board sender (the id of the
 * message identifier). Messages shorter than their command needs, records
 * naming another board than their sender, board id 0, and replies from
 * boards that are not listed change nothing. Returns the command acted on,
 * -1 when the message was ignored. */
int dscHandleBoardMessage(DscInfoList *list, uint8_t sender, const uint8_t *data,
                          uint32_t length, DscSendFn send, void *context);

/* One health check: clears the alive counters up to the first silent board
 * and removes that board. Returns its id, -1 when none was removed. */
int dscHealthCheck(DscInfoList *list);

/* One pass of the loop: counts the pass and runs the check on the pass after
 * the counter reached DSC_HEALTH_PASSES. Returns what the check returned,
 * -1 on the other passes. */
int dscHealthPass(DscInfoList *list, uint32_t *passCounter);

#ifdef __cplusplus
}
#endif

#endif
