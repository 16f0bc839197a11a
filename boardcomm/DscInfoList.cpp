// The DSC information list. The segment is shared with processes that only
// read it, and anything may have scribbled on it, so every count taken from
// it is clamped before it indexes a table.
#include "DscInfoList.h"

#include <string.h>

namespace {

inline uint8_t clampU8(uint8_t value, uint8_t max) { return value > max ? max : value; }

bool validIndex(const DscInfoList *list, int index) {
    return list && index >= 0 && index < dscListCount(list);
}

// The board's index and partition checked; DSC_OK or the result code.
int locate(const DscInfoList *list, uint8_t boardId, uint8_t partition, int *index) {
    *index = dscListFind(list, boardId);
    if (*index < 0) return DSC_NOT_LISTED;
    if (partition >= dscListPartitionCount(list, *index)) return DSC_BAD_PARTITION;
    return DSC_OK;
}

}  // namespace

uint16_t dscRecordFirmware(const DscBoardRecord *record) {
    return record ? static_cast<uint16_t>(record->fwVersion[0] | (record->fwVersion[1] << 8)) : 0;
}

void dscRecordSetFirmware(DscBoardRecord *record, uint16_t version) {
    if (!record) return;
    record->fwVersion[0] = static_cast<uint8_t>(version & 0xFF);
    record->fwVersion[1] = static_cast<uint8_t>(version >> 8);
}

uint8_t dscListCount(const DscInfoList *list) {
    return list ? clampU8(list->nbDSC, DSC_LIST_ROOM) : 0;
}

int dscListFind(const DscInfoList *list, uint8_t boardId) {
    const uint8_t n = dscListCount(list);
    for (uint8_t i = 0; i < n; ++i)
        if (list->boards[i].boardId == boardId) return i;
    return -1;
}

uint8_t dscListPartitionCount(const DscInfoList *list, int index) {
    if (!list || index < 0 || index >= DSC_LIST_ROOM) return 0;
    return clampU8(list->files[index].partitionCount, DSC_MAX_PARTITIONS);
}

uint8_t dscListFileCount(const DscInfoList *list, int index, uint8_t partition) {
    if (!list || index < 0 || index >= DSC_LIST_ROOM || partition >= DSC_MAX_PARTITIONS) return 0;
    return clampU8(list->files[index].partitions[partition].fileCount, DSC_MAX_FILES);
}

int dscListAdd(DscInfoList *list, const uint8_t record[DSC_RECORD_SIZE]) {
    if (!list || !record) return -1;
    const uint8_t n = dscListCount(list);
    if (n >= DSC_LIST_MAX_BOARDS) return -1;
    memcpy(&list->boards[n], record, DSC_RECORD_SIZE);
    list->alive[n] = DSC_ALIVE_NEW;
    list->rxErrors[n] = 0;
    // The slot may have held a board that was dropped: its files are not
    // this board's. (The transmit count waits for the first health report.)
    memset(&list->files[n], 0, sizeof list->files[n]);
    list->nbDSC = static_cast<uint8_t>(n + 1);
    return n;
}

void dscListRemove(DscInfoList *list, int index) {
    if (!validIndex(list, index)) return;
    const int last = dscListCount(list) - 1;
    if (index != last) {
        list->boards[index] = list->boards[last];
        list->files[index] = list->files[last];
        list->alive[index] = list->alive[last];
        list->rxErrors[index] = list->rxErrors[last];
        list->txErrors[index] = list->txErrors[last];
    }
    list->nbDSC = static_cast<uint8_t>(last);
}

int dscListStorePartitionCount(DscInfoList *list, int index, uint8_t count) {
    if (!validIndex(list, index)) return -1;
    list->files[index].partitionCount = clampU8(count, DSC_MAX_PARTITIONS);
    return 0;
}

int dscListStoreFileCount(DscInfoList *list, int index, uint8_t partition, uint8_t count) {
    if (!validIndex(list, index) || partition >= DSC_MAX_PARTITIONS) return -1;
    list->files[index].partitions[partition].fileCount = clampU8(count, DSC_MAX_FILES);
    return 0;
}

int dscListStoreFile(DscInfoList *list, int index, uint8_t partition, uint8_t file,
                     uint32_t size, uint8_t checksum) {
    if (!validIndex(list, index) || partition >= DSC_MAX_PARTITIONS || file >= DSC_MAX_FILES)
        return -1;
    list->files[index].partitions[partition].checksum[file] = checksum;
    list->files[index].partitions[partition].size[file] = size;
    return 0;
}

int dscListGetRecords(const DscInfoList *list, DscBoardRecord *records, uint8_t *count) {
    if (!list || !records || !count) return DSC_NULL_POINTER;
    const uint8_t n = dscListCount(list);
    if (*count < n) return DSC_NO_ROOM;
    memcpy(records, list->boards, static_cast<size_t>(n) * sizeof(DscBoardRecord));
    *count = n;
    return DSC_OK;
}

int dscListGetRecord(const DscInfoList *list, uint8_t boardId, DscBoardRecord *record) {
    if (!list || !record) return DSC_NULL_POINTER;
    int i = dscListFind(list, boardId);
    if (i < 0) return DSC_NOT_LISTED;
    *record = list->boards[i];
    return DSC_OK;
}

int dscListGetPartitions(const DscInfoList *list, uint8_t boardId, uint8_t *count) {
    if (!list || !count) return DSC_NULL_POINTER;
    int i = dscListFind(list, boardId);
    if (i < 0) return DSC_NOT_LISTED;
    *count = dscListPartitionCount(list, i);
    return DSC_OK;
}

int dscListGetFileCount(const DscInfoList *list, uint8_t boardId, uint8_t partition,
                        uint16_t *count) {
    if (!list || !count) return DSC_NULL_POINTER;
    int i = 0;
    int rc = locate(list, boardId, partition, &i);
    if (rc != DSC_OK) return rc;
    *count = dscListFileCount(list, i, partition);
    return DSC_OK;
}

int dscListGetFileSize(const DscInfoList *list, uint8_t boardId, uint8_t partition, uint8_t file,
                       uint32_t *size) {
    if (!list || !size) return DSC_NULL_POINTER;
    int i = 0;
    int rc = locate(list, boardId, partition, &i);
    if (rc != DSC_OK) return rc;
    if (file >= dscListFileCount(list, i, partition)) return DSC_BAD_FILE;
    *size = list->files[i].partitions[partition].size[file];
    return DSC_OK;
}

int dscListGetFileChecksum(const DscInfoList *list, uint8_t boardId, uint8_t partition,
                           uint8_t file, uint8_t *checksum) {
    if (!list || !checksum) return DSC_NULL_POINTER;
    int i = 0;
    int rc = locate(list, boardId, partition, &i);
    if (rc != DSC_OK) return rc;
    if (file >= dscListFileCount(list, i, partition)) return DSC_BAD_FILE;
    *checksum = static_cast<uint8_t>(list->files[i].partitions[partition].checksum[file]);
    return DSC_OK;
}

int dscListGetErrors(const DscInfoList *list, uint8_t boardId, uint16_t *receiveErrors,
                     uint16_t *transmitErrors) {
    if (!list || !receiveErrors || !transmitErrors) return DSC_NULL_POINTER;
    int i = dscListFind(list, boardId);
    if (i < 0) return DSC_NOT_LISTED;
    *receiveErrors = list->rxErrors[i];
    *transmitErrors = list->txErrors[i];
    return DSC_OK;
}
