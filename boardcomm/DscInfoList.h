/*
 * The DSC information list: the inventory of the DSC boards as the platform
 * task publishes it in the shared segment "0x00EFBEFB" (51908 bytes), and
 * the bounded reads and writes of that layout.
 *
 * Every process that maps the segment sees the same bytes, so the layout is
 * fixed: one-byte fields, the firmware version as two little-endian bytes at
 * an odd offset, the file tables as u32 and the error counts as u16 at
 * naturally aligned offsets. Counts read back from the segment are never
 * trusted: every reader clamps them to the room of the tables.
 */
#ifndef KORA_BOARDCOMM_DSCINFOLIST_H
#define KORA_BOARDCOMM_DSCINFOLIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSC_INFO_LIST_NAME "0x00EFBEFB"
#define DSC_INFO_LIST_SIZE 51908u
#define DSC_LIST_ROOM 32        /* records in the layout */
#define DSC_LIST_MAX_BOARDS 31  /* boards the platform task stores */
#define DSC_MAX_PARTITIONS 2
#define DSC_MAX_FILES 100
#define DSC_ALIVE_NEW 99        /* a new board survives the first health check */
#define DSC_RECORD_SIZE 5

/* Result codes shared with the platform task's query functions. */
#define DSC_OK 0
#define DSC_BAD_PARTITION 1
#define DSC_BAD_FILE 2
#define DSC_NO_ROOM 5
#define DSC_NULL_POINTER 7
#define DSC_NOT_LISTED 8

/* One board: id, type, hardware version, firmware version (u16 LE). */
typedef struct DscBoardRecord {
    uint8_t boardId;
    uint8_t boardType;
    uint8_t hwVersion;
    uint8_t fwVersion[2];
} DscBoardRecord;

typedef struct DscPartitionFiles {
    uint8_t fileCount;
    uint8_t reserved[3];
    uint32_t checksum[DSC_MAX_FILES]; /* the board's checksum byte, widened */
    uint32_t size[DSC_MAX_FILES];
} DscPartitionFiles;

typedef struct DscBoardFiles {
    uint8_t partitionCount;
    uint8_t reserved[3];
    DscPartitionFiles partitions[DSC_MAX_PARTITIONS];
} DscBoardFiles;

typedef struct DscInfoList {
    uint8_t nbDSC;
    DscBoardRecord boards[DSC_LIST_ROOM];
    uint8_t reserved[3];
    DscBoardFiles files[DSC_LIST_ROOM];
    uint8_t alive[DSC_LIST_ROOM];
    uint16_t rxErrors[DSC_LIST_ROOM];
    uint16_t txErrors[DSC_LIST_ROOM];
} DscInfoList;

#ifdef __cplusplus
static_assert(sizeof(DscBoardRecord) == 5, "board record");
static_assert(sizeof(DscPartitionFiles) == 804, "partition files");
static_assert(sizeof(DscBoardFiles) == 1612, "board files");
static_assert(offsetof(DscInfoList, boards) == 1, "records");
static_assert(offsetof(DscInfoList, files) == 164, "file information");
static_assert(offsetof(DscInfoList, alive) == 51748, "alive counters");
static_assert(offsetof(DscInfoList, rxErrors) == 51780, "receive errors");
static_assert(offsetof(DscInfoList, txErrors) == 51844, "transmit errors");
static_assert(sizeof(DscInfoList) == DSC_INFO_LIST_SIZE, "list size");
#endif

uint16_t dscRecordFirmware(const DscBoardRecord *record);
void dscRecordSetFirmware(DscBoardRecord *record, uint16_t version);

/* Board count as stored, clamped to the record room. */
uint8_t dscListCount(const DscInfoList *list);
/* Index of the listed board, -1 when absent. */
int dscListFind(const DscInfoList *list, uint8_t boardId);
/* Stored counts of a listed board, clamped to the tables. */
uint8_t dscListPartitionCount(const DscInfoList *list, int index);
uint8_t dscListFileCount(const DscInfoList *list, int index, uint8_t partition);

/* Writers (the platform task only). dscListAdd appends the 5-byte record
 * (alive 99, receive errors 0) and gives its index, -1 when 31 boards are
 * listed. dscListRemove moves the last board into index. The stores refuse
 * (-1) what has no room; counts above the room are stored clamped. */
int dscListAdd(DscInfoList *list, const uint8_t record[DSC_RECORD_SIZE]);
void dscListRemove(DscInfoList *list, int index);
int dscListStorePartitionCount(DscInfoList *list, int index, uint8_t count);
int dscListStoreFileCount(DscInfoList *list, int index, uint8_t partition, uint8_t count);
int dscListStoreFile(DscInfoList *list, int index, uint8_t partition, uint8_t file,
                     uint32_t size, uint8_t checksum);

/* Queries with the platform task's result codes. */
int dscListGetRecords(const DscInfoList *list, DscBoardRecord *records, uint8_t *count);
int dscListGetRecord(const DscInfoList *list, uint8_t boardId, DscBoardRecord *record);
int dscListGetPartitions(const DscInfoList *list, uint8_t boardId, uint8_t *count);
int dscListGetFileCount(const DscInfoList *list, uint8_t boardId, uint8_t partition,
                        uint16_t *count);
int dscListGetFileSize(const DscInfoList *list, uint8_t boardId, uint8_t partition, uint8_t file,
                       uint32_t *size);
int dscListGetFileChecksum(const DscInfoList *list, uint8_t boardId, uint8_t partition,
                           uint8_t file, uint8_t *checksum);
int dscListGetErrors(const DscInfoList *list, uint8_t boardId, uint16_t *receiveErrors,
                     uint16_t *transmitErrors);

#ifdef __cplusplus
}
#endif

#endif
