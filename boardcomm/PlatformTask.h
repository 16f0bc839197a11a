/*
 * The platform task: the daemon's second thread, which keeps the inventory
 * of the DSC boards (the information list "0x00EFBEFB") from their
 * announcements, replies and health reports, and the board operations any
 * client process can run: queries of the list, the reset, the firmware
 * transfer over CAN and over the Ethernet link, and the plain file transfer.
 *
 * The transfers run in the calling thread and hold a listener registration
 * for data type 2 for their duration, so they belong in a client process
 * (the upload program), not in the daemon, whose platform task holds the
 * same registration.
 */
#ifndef KORA_BOARDCOMM_PLATFORMTASK_H
#define KORA_BOARDCOMM_PLATFORMTASK_H

#include "DscInfoList.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packets per transfer step and waits (milliseconds of empty polls). */
#define DSC_CAN_CHUNK 4
#define DSC_ETH_CHUNK 128
#define DSC_FILE_CHUNK 6
#define DSC_CAN_ACK_POLLS 8000
#define DSC_ETH_ACK_POLLS 1000
#define DSC_CRC_RETRY_DEFAULT 10

extern uint16_t gCrcRetryCount;

/* Thread entry (AbsThreadEntry); returns only when its set-up fails. */
void *PlatformTask_run(void *argument);
/* Creates or attaches the list without clearing it: 0, or 9. */
int PlatformTask_Init(void);
/* The mapped list of this process, null before PlatformTask_Init. */
DscInfoList *PlatformTask_List(void);

int GetNbDSC(uint8_t *count);
int GetDSCsInfos(DscBoardRecord *records, uint8_t *count);
int GetDSCInfo(uint8_t boardId, DscBoardRecord *record);
int GetNbPartition(uint8_t boardId, uint8_t *count);
int GetNbFile(uint8_t boardId, uint8_t partition, uint16_t *count);
int GetDSCFileSize(uint8_t boardId, uint8_t partition, uint8_t file, uint32_t *size);
int CalculateFileChecksum(uint8_t boardId, uint8_t partition, uint8_t file, uint8_t *checksum);
int GetDSCRxTxError(uint8_t boardId, uint16_t *receiveErrors, uint16_t *transmitErrors);

int ResetDSC(uint8_t boardId);
/* 0, 4 (transfer failed), 5 (no memory), 7 (file not opened or unreadable). */
int UpdateDSCFirmware(uint8_t boardId, const char *path);
/* As above over the Ethernet link; a sendLimit below 1 counts as 1. */
int UpdateDSCFirmwareExt(uint8_t boardId, const char *path, int sendLimit);
int SendFile(uint8_t boardId, int ignored, uint8_t fileId, const char *path);
uint16_t SetCrcRetryCount(uint16_t count);
int InitDiagnostic(void);
int CloseDiagnostic(void);

void init_crc8(void);
uint8_t crc8(uint8_t *crc, uint8_t byte);

#ifdef __cplusplus
}
#endif

#endif
