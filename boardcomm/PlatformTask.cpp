// The platform task and the board operations built on the comm task's
// client half. The list is written only by the platform task's thread;
// queries read it without a lock, so every count they use is clamped by the
// list module first.
#include "PlatformTask.h"

#include "Abs.h"
#include "CommTask.h"
#include "DscProtocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

uint16_t gCrcRetryCount = DSC_CRC_RETRY_DEFAULT;

namespace {

std::atomic<DscInfoList *> gList{nullptr};  // m_DSCInfosList
std::mutex gInitMutex;                       // guards the first mapping of the list

uint8_t crc8_table[256];
std::once_flag made_table;

// Every operation is for one board; answers of others are not ours.
bool fromBoard(uint16_t dataType, uint8_t sender, uint8_t boardId) {
    return dataType == DSC_DATA_TYPE && sender == boardId;
}

void sendToBoard(void *, uint8_t boardId, const uint8_t *data, uint16_t length) {
    SendData(DSC_DATA_TYPE, boardId, data, length);
}

// A whole file in memory. The size is what was really read: a file that is
// empty, unreadable (a directory) or shorter than it first claimed is
// refused before anything is sent to the board.
struct Image {
    FILE *file = nullptr;
    uint8_t *bytes = nullptr;
    size_t size = 0;
    ~Image() {
        free(bytes);
        if (file) fclose(file);
    }
};

int openImage(const char *path, Image *image) {
    image->file = path ? fopen(path, "rb") : nullptr;
    if (!image->file) {
        fprintf(stderr, "Unable to open file %s", path ? path : "(null)");
        return COMM_NOT_OPENED;
    }
    // Only a regular file has a size to trust (a directory opens, and its
    // end lies far beyond anything it can give).
    struct stat st;
    long size = -1;
    if (fstat(fileno(image->file), &st) == 0 && S_ISREG(st.st_mode) &&
        fseek(image->file, 0, SEEK_END) == 0)
        size = ftell(image->file);
    if (size <= 0 || fseek(image->file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "Unable to read file %s", path);
        return COMM_NOT_OPENED;
    }
    image->bytes = static_cast<uint8_t *>(malloc(static_cast<size_t>(size) + 1));
    if (!image->bytes) {
        fprintf(stderr, "Memory error!");
        return COMM_NO_MEMORY;
    }
    image->size = static_cast<size_t>(size);
    return COMM_OK;
}

int readImage(const char *path, Image *image) {
    size_t got = fread(image->bytes, 1, image->size, image->file);
    if (got != image->size) {
        fprintf(stderr, "Unable to read file %s", path);
        return COMM_NOT_OPENED;
    }
    return COMM_OK;
}

// One poll of the client mailbox with an 8-byte buffer. Empty polls count
// down a transfer's wait; anything else taken (a message of another board,
// a transfer that does not fit) does not.
enum class Poll { Empty, Message, Other };

Poll pollBoard(uint16_t *dataType, uint8_t *sender, uint8_t data[8]) {
    uint32_t length = 8;
    memset(data, 0, 8);
    const int rc = Receive(dataType, sender, data, &length);
    if (rc == COMM_NOTHING_PENDING) return Poll::Empty;
    return rc == COMM_OK && length > 0 ? Poll::Message : Poll::Other;
}

// Waits for the board's answer to CAN firmware packet seq: 1 acknowledged,
// 0 wrong acknowledgement or no answer within the countdown.
int awaitCanAck(uint8_t boardId, uint8_t seq) {
    for (int countdown = DSC_CAN_ACK_POLLS; countdown > 0;) {
        uint16_t type = 0;
        uint8_t sender = 0, b[8];
        const Poll got = pollBoard(&type, &sender, b);
        if (got == Poll::Empty) {
            --countdown;
            AbsUsleep(1000);
            continue;
        }
        if (got != Poll::Message || !fromBoard(type, sender, boardId)) continue;
        if (b[0] == DSC_MSG_FW_ACK) return b[1] == seq ? 1 : 0;
        if (b[0] == DSC_MSG_BOOT_STATUS) {
            if (b[6] == 0) printf("Bootloader waiting\n");
            else if (b[6] == 1) printf("Bootloader updating\n");
            else if (b[6] == 2) printf("Bootloader waiting, will not jump\n");
        }
    }
    return 0;
}

// Sends Ethernet firmware packet and waits for its acknowledgement, resending
// when the countdown runs out. As the transfer has always done, the limits
// are tested before the acknowledgement: a packet acknowledged only after its
// last permitted send fails.
int sendEthPacket(uint8_t boardId, const uint8_t *packet, uint32_t length, int sendLimit) {
    const uint8_t seq = packet[1];
    int sendsLeft = sendLimit < 1 ? 1 : sendLimit;
    int crcErrors = 0, countdown = 0;
    for (;;) {
        bool acknowledged = false;
        if (countdown == 0) {
            --sendsLeft;
            fprintf(stderr, "Sending FIRMWARE Packet, seq: %d\n", seq);
            SendDataExt(0, boardId, packet, length);
            countdown = DSC_ETH_ACK_POLLS;
        }
        uint16_t type = 0;
        uint8_t sender = 0, b[8];
        const Poll got = pollBoard(&type, &sender, b);
        if (got == Poll::Empty) {
            --countdown;
            AbsUsleep(1000);
        } else if (got == Poll::Message && fromBoard(type, sender, boardId)) {
            if (b[0] == DSC_MSG_FW_ACK) {
                if (b[1] == seq)
                    acknowledged = true;
                else
                    fprintf(stderr, "ERROR received: %d %d\n", seq, b[1]);
            } else if (b[0] == DSC_MSG_CRC_ERROR) {
                fprintf(stderr, "CRC Error\n");
                ++crcErrors;
            }
        }
        if (sendsLeft <= 0 || crcErrors >= gCrcRetryCount) return 0;
        if (acknowledged) return 1;
    }
}

uint8_t sequenceByte(uint8_t number, size_t offset, size_t chunk, size_t size) {
    return static_cast<uint8_t>(number | (offset + chunk >= size ? DSC_SEQ_LAST : 0));
}

const DscInfoList *list() { return gList.load(std::memory_order_acquire); }

}  // namespace

// ------------------------------------------------------------------ the list

int PlatformTask_Init(void) {
    std::lock_guard<std::mutex> guard(gInitMutex);
    if (gList.load(std::memory_order_relaxed)) return COMM_OK;
    int32_t id = AbsCreateSharedMemory(DSC_INFO_LIST_NAME, DSC_INFO_LIST_SIZE);
    if (id < 0) {
        verbPrintf("error AbsCreateSharedMemory\n");
        return COMM_CAN_FAILED;
    }
    void *p = AbsGetSharedMemoryPointer(id);
    if (!p) {
        verbPrintf("error AbsGetSharedMemoryPointer\n");
        return COMM_CAN_FAILED;
    }
    gList.store(static_cast<DscInfoList *>(p), std::memory_order_release);
    return COMM_OK;
}

DscInfoList *PlatformTask_List(void) { return gList.load(std::memory_order_acquire); }

void *PlatformTask_run(void *) {
    verbPrintf("PlatformTask_Init\n");
    if (PlatformTask_Init() != COMM_OK) {
        verbPrintf("error initializing platform\n");
        return nullptr;
    }
    DscInfoList *l = PlatformTask_List();
    memset(l, 0, sizeof *l);
    verbPrintf("begin platform_run\n");
    while (CommTask_Init() != COMM_OK) {
        verbPrintf("wait for comm task to be initialized\n");
        AbsSleep(1);
    }
    // Clients starting with the daemon may fill the management mailbox for
    // a moment; without this registration no board would ever be heard.
    while (RegisterListener(DSC_DATA_TYPE) != COMM_OK) AbsSleep(1);
    // A pass of the loop is about a millisecond, and the health watch counts
    // passes. Once nothing has come for kQuietPasses passes, the task sleeps
    // on its mailbox instead (woken at once by the next message) and counts
    // the milliseconds slept as passes: a thousand wake-ups a second would
    // cost the daemon about a percent of a core at rest.
    constexpr int kQuietPasses = 20;
    constexpr uint32_t kQuietWaitMs = 50;
    uint32_t passes = 0;
    int quiet = 0;
    for (;;) {
        uint16_t type = 0;
        uint8_t sender = 0, b[8];
        uint32_t length = 8;
        const int rc = Receive(&type, &sender, b, &length);
        if (rc == COMM_OK && length > 0 && type == DSC_DATA_TYPE)
            dscHandleBoardMessage(l, sender, b, length > 8 ? 8 : length, sendToBoard, nullptr);
        quiet = rc == COMM_NOTHING_PENDING ? quiet + 1 : 0;
        if (quiet > kQuietPasses) {
            const uint64_t start = AbsGetTimeNs();
            WaitReceive(kQuietWaitMs);
            uint64_t slept = (AbsGetTimeNs() - start) / 1000000u;
            if (slept > kQuietWaitMs) slept = kQuietWaitMs;
            for (uint64_t k = 0; k < (slept ? slept : 1); ++k) dscHealthPass(l, &passes);
            continue;
        }
        AbsUsleep(1000);
        dscHealthPass(l, &passes);
    }
    return nullptr;
}

int GetNbDSC(uint8_t *count) {
    if (!count) return COMM_NOT_OPENED;
    *count = dscListCount(list());
    return COMM_OK;
}

int GetDSCsInfos(DscBoardRecord *records, uint8_t *count) {
    const DscInfoList *l = list();
    if (!l) {
        if (!records || !count) return COMM_NOT_OPENED;
        *count = 0;
        return COMM_OK;
    }
    return dscListGetRecords(l, records, count);
}

int GetDSCInfo(uint8_t boardId, DscBoardRecord *record) {
    return list() ? dscListGetRecord(list(), boardId, record) : DSC_NOT_LISTED;
}

int GetNbPartition(uint8_t boardId, uint8_t *count) {
    return list() ? dscListGetPartitions(list(), boardId, count) : DSC_NOT_LISTED;
}

int GetNbFile(uint8_t boardId, uint8_t partition, uint16_t *count) {
    return list() ? dscListGetFileCount(list(), boardId, partition, count) : DSC_NOT_LISTED;
}

int GetDSCFileSize(uint8_t boardId, uint8_t partition, uint8_t file, uint32_t *size) {
    return list() ? dscListGetFileSize(list(), boardId, partition, file, size) : DSC_NOT_LISTED;
}

int CalculateFileChecksum(uint8_t boardId, uint8_t partition, uint8_t file, uint8_t *checksum) {
    return list() ? dscListGetFileChecksum(list(), boardId, partition, file, checksum)
                  : DSC_NOT_LISTED;
}

int GetDSCRxTxError(uint8_t boardId, uint16_t *receiveErrors, uint16_t *transmitErrors) {
    return list() ? dscListGetErrors(list(), boardId, receiveErrors, transmitErrors)
                  : DSC_NOT_LISTED;
}

// ------------------------------------------------------------- board actions

int ResetDSC(uint8_t boardId) {
    const uint8_t reset = DSC_CMD_RESET;
    SendData(DSC_DATA_TYPE, boardId, &reset, 1);
    return COMM_OK;
}

int UpdateDSCFirmware(uint8_t boardId, const char *path) {
    Image image;
    int rc = openImage(path, &image);
    if (rc != COMM_OK) return rc;
    rc = readImage(path, &image);
    if (rc != COMM_OK) return rc;
    ResetDSC(boardId);
    AbsSleep(2);
    RegisterListener(DSC_DATA_TYPE);
    uint8_t command = DSC_CMD_FW_FIRST, number = 0;
    for (size_t offset = 0; offset < image.size; offset += DSC_CAN_CHUNK) {
        const size_t chunk = image.size - offset < DSC_CAN_CHUNK ? image.size - offset : DSC_CAN_CHUNK;
        uint8_t packet[2 + DSC_CAN_CHUNK];
        packet[0] = command;
        packet[1] = sequenceByte(number, offset, DSC_CAN_CHUNK, image.size);
        memcpy(packet + 2, image.bytes + offset, chunk);
        SendData(DSC_DATA_TYPE, boardId, packet, static_cast<uint32_t>(chunk + 2));
        command = DSC_CMD_FW_NEXT;
        if (!awaitCanAck(boardId, packet[1])) {
            DeregisterListener(DSC_DATA_TYPE);
            return COMM_SEQUENCE_ERROR;
        }
        number = static_cast<uint8_t>((number + 1) & DSC_SEQ_MASK);
    }
    DeregisterListener(DSC_DATA_TYPE);
    AbsSleep(1);
    ResetDSC(boardId);
    return COMM_OK;
}

int UpdateDSCFirmwareExt(uint8_t boardId, const char *path, int sendLimit) {
    Image image;
    int rc = openImage(path, &image);
    if (rc != COMM_OK) return rc;
    rc = readImage(path, &image);
    if (rc != COMM_OK) return rc;
    const uint8_t reset = DSC_CMD_RESET;
    SendData(DSC_DATA_TYPE, boardId, &reset, 1);
    SendDataExt(0, boardId, &reset, 1);
    AbsSleep(2);
    RegisterListener(DSC_DATA_TYPE);
    init_crc8();
    uint8_t command = DSC_CMD_FW_FIRST, number = 0, crc = 0;
    for (size_t offset = 0; offset < image.size; offset += DSC_ETH_CHUNK) {
        const size_t chunk = image.size - offset < DSC_ETH_CHUNK ? image.size - offset : DSC_ETH_CHUNK;
        uint8_t packet[3 + DSC_ETH_CHUNK];
        packet[0] = command;
        packet[1] = sequenceByte(number, offset, DSC_ETH_CHUNK, image.size);
        // The CRC runs on over the whole image, never reset between chunks.
        for (size_t k = 0; k < chunk; ++k) crc8(&crc, image.bytes[offset + k]);
        packet[2] = crc;
        memcpy(packet + 3, image.bytes + offset, chunk);
        if (!sendEthPacket(boardId, packet, static_cast<uint32_t>(chunk + 3), sendLimit)) {
            DeregisterListener(DSC_DATA_TYPE);
            return COMM_SEQUENCE_ERROR;
        }
        command = DSC_CMD_FW_NEXT;
        number = static_cast<uint8_t>((number + 1) & DSC_SEQ_MASK);
    }
    DeregisterListener(DSC_DATA_TYPE);
    AbsSleep(1);
    SendDataExt(0, boardId, &reset, 1);
    return COMM_OK;
}

int SendFile(uint8_t boardId, int, uint8_t fileId, const char *path) {
    Image image;
    int rc = openImage(path, &image);
    if (rc != COMM_OK) return rc;
    rc = readImage(path, &image);
    if (rc != COMM_OK) return rc;
    const uint32_t size = static_cast<uint32_t>(image.size);
    uint8_t header[8] = {DSC_CMD_FILE_START, fileId, 0, static_cast<uint8_t>(size),
                         static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                         static_cast<uint8_t>(size >> 24), 0};
    SendData(DSC_DATA_TYPE, boardId, header, sizeof header);
    uint8_t packet[2 + DSC_FILE_CHUNK] = {0};
    uint8_t number = 0;
    for (size_t offset = 0; offset < image.size; offset += DSC_FILE_CHUNK) {
        const size_t chunk =
            image.size - offset < DSC_FILE_CHUNK ? image.size - offset : DSC_FILE_CHUNK;
        const int index = offset == 0 ? 0 : 6;
        printf("wFilePacket index:%i command:%i\n", index, DSC_CMD_FILE_DATA);
        printf("wFilePacket index:%i seq:%i\n", index, number);
        for (int k = 0; k < DSC_FILE_CHUNK; ++k)
            printf("wFilePacket index:%i value:%i\n", k, packet[2 + k]);
        packet[0] = DSC_CMD_FILE_DATA;
        packet[1] = sequenceByte(number, offset, DSC_FILE_CHUNK, image.size);
        memcpy(packet + 2, image.bytes + offset, chunk);
        const uint32_t length = chunk == DSC_FILE_CHUNK ? 8u : static_cast<uint32_t>(chunk + 2);
        SendData(DSC_DATA_TYPE, boardId, packet, length);
        number = static_cast<uint8_t>((number + 1) & DSC_SEQ_MASK);
    }
    return COMM_OK;
}

uint16_t SetCrcRetryCount(uint16_t count) {
    gCrcRetryCount = count;
    return count;
}

int InitDiagnostic(void) { return 0; }
int CloseDiagnostic(void) { return 0; }

// ------------------------------------------------------------------- CRC-8

void init_crc8(void) {
    std::call_once(made_table, [] {
        for (int n = 0; n < 256; ++n) {
            uint8_t c = static_cast<uint8_t>(n);
            for (int bit = 0; bit < 8; ++bit)
                c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
            crc8_table[n] = c;
        }
    });
}

uint8_t crc8(uint8_t *crc, uint8_t byte) {
    init_crc8();
    if (!crc) return 0;
    *crc = crc8_table[byte ^ *crc];
    return *crc;
}
