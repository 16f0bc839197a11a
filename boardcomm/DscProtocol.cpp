// The DSC board protocol, controller side. Everything here comes from the
// boards, so each command is acted on only when the message holds the bytes
// it names, and every partition, file and board index is checked against the
// list's room before it is used.
#include "DscProtocol.h"

#include "CommTask.h"

#include <string.h>

namespace {

// Bytes each board command needs, command byte included.
int neededLength(uint8_t command) {
    switch (command) {
    case DSC_MSG_ANNOUNCE: return 6;
    case DSC_MSG_FILE_INFO: return 8;
    case DSC_MSG_FILE_COUNT: return 3;
    case DSC_MSG_PARTITIONS: return 2;
    case DSC_MSG_HEALTH: return 8;
    default: return -1;
    }
}

uint32_t u32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void sendCommand(DscSendFn send, void *context, uint8_t board, uint8_t command, uint16_t length,
                 uint8_t b1 = 0, uint8_t b2 = 0) {
    if (!send) return;
    uint8_t out[8] = {command, b1, b2, 0, 0, 0, 0, 0};
    send(context, board, out, length);
}

// Announcement: a new board is appended; a listed one is refreshed, since a
// board that restarted (after a firmware update, say) announces what it now
// runs. Either way it is acknowledged and asked for its partitions.
int onAnnounce(DscInfoList *list, uint8_t sender, const uint8_t *b, DscSendFn send, void *ctx) {
    verbPrintf("boardID1 m_DSCInfosList->nbDSC:%i\n", dscListCount(list));
    int at = dscListFind(list, b[1]);
    if (at >= 0) {
        memcpy(&list->boards[at], b + 1, DSC_RECORD_SIZE);
    } else if (dscListAdd(list, b + 1) < 0) {
        verbPrintf("TOO MUCH DSC!");
    }
    sendCommand(send, ctx, sender, DSC_CMD_ACK_ANNOUNCE, 1);
    sendCommand(send, ctx, sender, DSC_CMD_PARTITIONS, 1);
    return DSC_MSG_ANNOUNCE;
}

int onFileInfo(DscInfoList *list, int at, const uint8_t *b) {
    const uint32_t size = u32le(b + 3);
    verbPrintf("****************FILE_INFO partitionID:%i fileId:%i filesize:%i\n", b[1], b[2],
               static_cast<int>(size));
    return dscListStoreFile(list, at, b[1], b[2], size, b[7]) == 0 ? DSC_MSG_FILE_INFO : -1;
}

// Number of files of one partition: stored, then the information of every
// file is asked for every partition the board has.
int onFileCount(DscInfoList *list, int at, uint8_t sender, const uint8_t *b, DscSendFn send,
                void *ctx) {
    verbPrintf("****************GET_NB_FILE partition:%i nbfile:%i\n", b[1], b[2]);
    if (dscListStoreFileCount(list, at, b[1], b[2]) != 0) return -1;
    const uint8_t files = dscListFileCount(list, at, b[1]);
    const uint8_t partitions = dscListPartitionCount(list, at);
    for (uint8_t k = 0; k < partitions; ++k)
        for (uint8_t l = 0; l < files; ++l)
            sendCommand(send, ctx, sender, DSC_CMD_FILE_INFO, 8, k, l);
    return DSC_MSG_FILE_COUNT;
}

int onPartitions(DscInfoList *list, int at, uint8_t sender, const uint8_t *b, DscSendFn send,
                 void *ctx) {
    verbPrintf("****************GET_NB_PARTITION wBoardId:%i\n", sender);
    dscListStorePartitionCount(list, at, b[1]);
    verbPrintf("Nb partition:%i\n", b[1]);
    const uint8_t partitions = dscListPartitionCount(list, at);
    for (uint8_t k = 0; k < partitions; ++k)
        sendCommand(send, ctx, sender, DSC_CMD_FILE_COUNT, 3, k);
    return DSC_MSG_PARTITIONS;
}

// Health report: a listed board is counted alive (saturating, so that a
// chatty board never wraps to "silent"); an unlisted one is taken in once.
int onHealth(DscInfoList *list, uint8_t sender, const uint8_t *b, DscSendFn send, void *ctx) {
    verbPrintf("****************BOARD_HEALTH boardID:%i, RX Error :%i, TX Error:%i\n", sender, b[6],
               b[7]);
    int at = dscListFind(list, sender);
    if (at >= 0) {
        if (list->alive[at] < 0xFF) list->alive[at]++;
        list->rxErrors[at] = b[6];
        list->txErrors[at] = b[7];
        return DSC_MSG_HEALTH;
    }
    at = dscListAdd(list, b + 1);
    if (at < 0) return -1;
    list->txErrors[at] = 0;
    sendCommand(send, ctx, sender, DSC_CMD_PARTITIONS, 1);
    return DSC_MSG_HEALTH;
}

}  // namespace

int dscHandleBoardMessage(DscInfoList *list, uint8_t sender, const uint8_t *data,
                          uint32_t length, DscSendFn send, void *context) {
    if (!list || !data || length == 0 || length > 8) return -1;
    const int needed = neededLength(data[0]);
    if (needed < 0 || length < static_cast<uint32_t>(needed) || sender == 0) return -1;
    const uint8_t command = data[0];
    if (command == DSC_MSG_ANNOUNCE || command == DSC_MSG_HEALTH) {
        // The record names the board; one naming another board than its
        // sender could never be completed (replies are matched on the
        // sender) and would let one board fill the list with copies.
        if (data[1] != sender) return -1;
        return command == DSC_MSG_ANNOUNCE ? onAnnounce(list, sender, data, send, context)
                                           : onHealth(list, sender, data, send, context);
    }
    const int at = dscListFind(list, sender);
    if (at < 0) return -1;  // replies of boards that are not listed have no entry
    switch (command) {
    case DSC_MSG_FILE_INFO: return onFileInfo(list, at, data);
    case DSC_MSG_FILE_COUNT: return onFileCount(list, at, sender, data, send, context);
    case DSC_MSG_PARTITIONS: return onPartitions(list, at, sender, data, send, context);
    default: return -1;
    }
}

int dscHealthCheck(DscInfoList *list) {
    const uint8_t n = dscListCount(list);
    for (uint8_t t = 0; t < n; ++t) {
        if (list->alive[t] != 0) {
            list->alive[t] = 0;
            continue;
        }
        const int id = list->boards[t].boardId;
        verbPrintf("****************BOARD_HEALTH DeadBoard boardID:%i\n", id);
        dscListRemove(list, t);
        return id;
    }
    return -1;
}

int dscHealthPass(DscInfoList *list, uint32_t *passCounter) {
    if (!list || !passCounter) return -1;
    if (*passCounter >= DSC_HEALTH_PASSES) {
        *passCounter = 0;
        return dscHealthCheck(list);
    }
    ++*passCounter;
    return -1;
}
