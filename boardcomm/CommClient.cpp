// The client half of the comm task.
#include "CommClient.h"

#include "Abs.h"
#include "CommLinkMap.h"
#include "CommMailbox.h"
#include "CommVerbose.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <bitset>
#include <mutex>
#include <vector>

namespace {

constexpr int kSendAttempts = 10;

// Connections and registrations of this process.
std::mutex gClientMutex;
int32_t gSendMB = -1, gFwMB = -1, gMgmtMB = -1, gIpcRxMB = -1, gIpcTxMB = -1;
int32_t m_Client_MB = -1;
std::bitset<65536> gRegistered;  // data types this process registered

// Transfer state of Receive (one reader per process).
struct Transfer {
    bool active = false;
    uint16_t identifier = 0;  // board and data type of the packets
    uint32_t expected = 0;
    uint32_t packets = 0;
    std::vector<uint8_t> bytes;
    // A transfer given up: its remaining packets are dropped until the last.
    bool skipping = false;
    uint16_t skipIdentifier = 0;
};
std::mutex gReceiveMutex;
Transfer gTransfer;

int connectOne(const char *name, const char *label, int32_t *handle, bool required) {
    if (*handle >= 0) return COMM_OK;
    *handle = AbsConnectMailbox(name);
    if (*handle >= 0) {
        verbPrintf("CommTask_Init: %s success:%i\n", label, *handle);
        return COMM_OK;
    }
    verbPrintf("CommTask_Init: error mq_open %s errno:%i\n", label, errno);
    return required ? COMM_MAILBOX_FAILED : COMM_OK;
}

void clientName(char *name, size_t size) {
    snprintf(name, size, COMM_CLIENT_MB_FORMAT, static_cast<int>(AbsGetCurrentProcessId()));
}

// Sends a registration or deregistration; true when it was queued.
bool sendClientInfo(uint16_t dataType, uint16_t action, int32_t notify, const char *who) {
    CommClientInfo info;
    memset(&info, 0, sizeof info);
    info.pid = AbsGetCurrentProcessId();
    info.dataType = dataType;
    info.action = action;
    info.notify = notify;
    if (gMgmtMB >= 0 && AbsSendMailbox(gMgmtMB, &info) == 1) return true;
    // The mailbox send says nothing in errno: a refused put is a full box.
    int e = gMgmtMB >= 0 ? EAGAIN : ENOENT;
    verbPrintf("CommTask_Init: MGMT_MB :%i\n", gMgmtMB);
    verbPrintf("%s: error sending client info errno:%i\n", who, e);
    return false;
}

int putRetrying(int32_t mailbox, const CommMessage *message) {
    for (int i = 0; i < kSendAttempts; ++i) {
        if (AbsSendMailbox(mailbox, message) == 1) return COMM_OK;
        AbsMsleep(1);
    }
    return COMM_MAILBOX_FULL;
}

void resetTransfer(Transfer *t) {
    t->active = false;
    t->expected = 0;
    t->packets = 0;
    t->bytes.clear();
}

void abandonTransfer(Transfer *t) {
    t->skipping = true;
    t->skipIdentifier = t->identifier;
    resetTransfer(t);
}

}  // namespace

int CommTask_Init(void) {
    std::lock_guard<std::mutex> guard(gClientMutex);
    // Mailboxes already connected by an earlier, partly failed call are kept,
    // so that retrying until the router is up does not use up slots.
    int result = COMM_OK;
    if (connectOne(COMM_SEND_MB_NAME, "TO_SEND_MB", &gSendMB, true) != COMM_OK)
        result = COMM_MAILBOX_FAILED;
    if (connectOne(COMM_FW_SEND_MB_NAME, "TO_SEND_FW_MB", &gFwMB, true) != COMM_OK)
        result = COMM_MAILBOX_FAILED;
    if (connectOne(COMM_MGMT_MB_NAME, "MGMT_MB", &gMgmtMB, true) != COMM_OK)
        result = COMM_MAILBOX_FAILED;
    // These exist only in diagnostics mode.
    connectOne(COMM_IPC_RX_MB_NAME, "m_IPC_RX_MB", &gIpcRxMB, false);
    connectOne(COMM_IPC_TX_MB_NAME, "m_IPC_TX_MB", &gIpcTxMB, false);
    // The router's own client list is not touched: in the daemon it holds
    // the registrations of every other process.
    commLinkMapFill(COMM_LINK_ALL);
    return result;
}

int RegisterListener(uint16_t dataType) { return RegisterListenerCB(dataType, nullptr); }

int RegisterListenerCB(uint16_t dataType, CommNotifyHandler handler) {
    std::lock_guard<std::mutex> guard(gClientMutex);
    char name[64];
    clientName(name, sizeof name);
    int32_t notify = 0;
    if (handler) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
            verbPrintf("\ncan't catch SIGUSR1\n");
        } else {
            // The router only needs to know that a handler is there.
            notify = static_cast<int32_t>(reinterpret_cast<uintptr_t>(handler));
            if (notify == 0) notify = 1;
        }
    }
    verbPrintf("RegisterListener: registering client: %i %s\n",
               static_cast<int>(AbsGetCurrentProcessId()), name);
    // One mailbox serves every data type of the process; making it again
    // would throw away what is queued for the types already registered.
    if (m_Client_MB < 0) m_Client_MB = AbsCreateMailbox(name, sizeof(CommMessage), COMM_CLIENT_MB_COUNT);
    if (m_Client_MB < 0) {
        verbPrintf("RegisterListener: error mq_open clientMQ errno:%i\n", errno);
        return COMM_NOT_FOUND;
    }
    verbPrintf("RegisterListener: clientMQ success:%i\n", m_Client_MB);
    if (!sendClientInfo(dataType, COMM_ACTION_REGISTER, notify, "RegisterListener"))
        return COMM_NOT_FOUND;
    gRegistered.set(dataType);
    return COMM_OK;
}

int DeregisterListener(uint16_t dataType) {
    int32_t toDelete = -1;
    bool sent;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        sent = sendClientInfo(dataType, COMM_ACTION_DEREGISTER, 0, "DeregisterListener");
        if (sent) verbPrintf("DeregisterListener - datatype:%i\n", dataType);
        gRegistered.reset(dataType);
        // The mailbox is shared by all registered types: it goes with the last.
        if (gRegistered.none() && m_Client_MB >= 0) {
            toDelete = m_Client_MB;
            m_Client_MB = -1;
        }
    }
    if (toDelete < 0) return sent ? COMM_OK : COMM_NOT_FOUND;
    // Not while a Receive or WaitReceive of another thread reads the mailbox.
    std::lock_guard<std::mutex> guard(gReceiveMutex);
    gTransfer = Transfer();
    return AbsDeleteMailbox(toDelete);
}

int Receive(uint16_t *dataType, uint8_t *boardId, uint8_t *buffer, uint32_t *length) {
    if (!dataType || !boardId || !buffer || !length) return COMM_NOT_OPENED;
    std::lock_guard<std::mutex> guard(gReceiveMutex);
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> clientGuard(gClientMutex);
        mailbox = m_Client_MB;
    }
    Transfer &t = gTransfer;
    for (;;) {
        CommMessage m;
        if (!commMailboxTake(mailbox, &m, sizeof m)) return COMM_NOTHING_PENDING;
        const unsigned type = COMM_ID_TYPE(m.identifier);
        const unsigned board = COMM_ID_BOARD(m.identifier);
        const uint32_t len = m.length > COMM_MAX_DATA ? COMM_MAX_DATA : m.length;
        const bool last = len > 0 && (m.data[0] & 0x80u);

        if (type == COMM_DATA_TYPE_MULTI) {
            // {data type u16 LE, total length u32 LE}; a new header ends
            // whatever transfer was going on.
            t.skipping = false;
            resetTransfer(&t);
            uint32_t total = len >= 6 ? (static_cast<uint32_t>(m.data[2]) |
                                         static_cast<uint32_t>(m.data[3]) << 8 |
                                         static_cast<uint32_t>(m.data[4]) << 16 |
                                         static_cast<uint32_t>(m.data[5]) << 24)
                                      : 0;
            if (total == 0) return COMM_SEQUENCE_ERROR;
            t.active = true;
            t.identifier = COMM_IDENTIFIER(m.data[0], board);
            t.expected = total;
            if (*length < total) {
                *length = total;
                return COMM_BUFFER_TOO_SMALL;  // the transfer goes on with the next call
            }
            continue;
        }
        if (t.skipping && m.identifier == t.skipIdentifier) {
            if (last) t.skipping = false;
            continue;
        }
        if (t.active && m.identifier == t.identifier) {
            if (*length < t.expected) {
                *length = t.expected;
                abandonTransfer(&t);
                if (last) t.skipping = false;
                return COMM_BUFFER_TOO_SMALL;
            }
            // Packets are numbered 0..127 and wrap, counted per transfer.
            uint32_t n = len > 0 ? len - 1 : 0;
            if (len == 0 || (m.data[0] & 0x7Fu) != (t.packets & 0x7Fu) ||
                t.bytes.size() + n > t.expected) {
                abandonTransfer(&t);
                if (last) t.skipping = false;
                return COMM_SEQUENCE_ERROR;
            }
            t.bytes.insert(t.bytes.end(), m.data + 1, m.data + 1 + n);
            t.packets++;
            if (t.bytes.size() == t.expected) {
                memcpy(buffer, t.bytes.data(), t.expected);
                *dataType = static_cast<uint16_t>(type);
                *boardId = static_cast<uint8_t>(board);
                *length = t.expected;
                // Packets beyond the announced total are not data of anything.
                if (!last) {
                    abandonTransfer(&t);
                } else {
                    resetTransfer(&t);
                }
                return COMM_OK;
            }
            if (last) {
                resetTransfer(&t);
                return COMM_SEQUENCE_ERROR;  // ended short of its total
            }
            continue;
        }
        // A single message (or one of another board or type in the middle of
        // a transfer, which goes on undisturbed).
        if (*length < len) {
            *length = len;
            return COMM_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, m.data, len);
        *dataType = static_cast<uint16_t>(type);
        *boardId = static_cast<uint8_t>(board);
        *length = len;
        return COMM_OK;
    }
}

int WaitReceive(uint32_t timeoutMs) {
    std::lock_guard<std::mutex> receiveGuard(gReceiveMutex);
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        mailbox = m_Client_MB;
    }
    return mailbox < 0 ? 0 : commMailboxWait(mailbox, timeoutMs);
}

int SendData(uint16_t dataType, uint8_t boardId, const uint8_t *data, uint32_t length) {
    if (!data && length) return COMM_NOT_OPENED;
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        mailbox = gSendMB;
    }
    if (mailbox < 0) return COMM_MAILBOX_FAILED;
    CommMessage m;
    memset(&m, 0, sizeof m);
    if (length <= COMM_MAX_DATA) {
        m.identifier = COMM_IDENTIFIER(dataType, boardId);
        m.length = static_cast<uint16_t>(length);
        if (length) memcpy(m.data, data, length);
        return putRetrying(mailbox, &m);
    }
    m.identifier = COMM_IDENTIFIER(COMM_DATA_TYPE_MULTI, boardId);
    m.length = 6;
    m.data[0] = static_cast<uint8_t>(dataType);
    m.data[1] = static_cast<uint8_t>(dataType >> 8);
    m.data[2] = static_cast<uint8_t>(length);
    m.data[3] = static_cast<uint8_t>(length >> 8);
    m.data[4] = static_cast<uint8_t>(length >> 16);
    m.data[5] = static_cast<uint8_t>(length >> 24);
    if (putRetrying(mailbox, &m) != COMM_OK) return COMM_MAILBOX_FULL;
    uint32_t offset = 0;
    for (uint32_t packet = 0; offset < length; ++packet) {
        uint32_t n = length - offset < 7 ? length - offset : 7;
        memset(&m, 0, sizeof m);
        m.identifier = COMM_IDENTIFIER(dataType, boardId);
        m.length = static_cast<uint16_t>(1 + n);
        m.data[0] = static_cast<uint8_t>((packet & 0x7Fu) | (offset + n == length ? 0x80u : 0u));
        memcpy(m.data + 1, data + offset, n);
        if (putRetrying(mailbox, &m) != COMM_OK) return COMM_MAILBOX_FULL;
        offset += n;
    }
    return COMM_OK;
}

int SendDataExt(int, uint8_t boardId, const uint8_t *data, uint32_t length) {
    if (!data && length) return COMM_NOT_OPENED;
    if (length > COMM_FW_MAX_DATA) return COMM_NO_MEMORY;
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        mailbox = gFwMB;
    }
    if (mailbox < 0) return COMM_MAILBOX_FAILED;
    CommFirmwareMessage m;
    memset(&m, 0, sizeof m);
    m.identifier = COMM_IDENTIFIER(COMM_DATA_TYPE_DSC, boardId);
    m.length = static_cast<uint16_t>(length);
    if (length) memcpy(m.data, data, length);
    return AbsSendMailbox(mailbox, &m) == 1 ? COMM_OK : COMM_MAILBOX_FULL;
}

int ToProcessFromCAN(uint16_t identifier, const uint8_t *data, uint16_t length) {
    if (!data && length) return COMM_NOT_OPENED;
    if (length > COMM_MAX_DATA) return COMM_NO_MEMORY;
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        mailbox = gIpcRxMB;
    }
    if (mailbox < 0) return COMM_MAILBOX_FAILED;
    CommMessage m;
    memset(&m, 0, sizeof m);
    m.identifier = identifier;
    m.length = length;
    if (length) memcpy(m.data, data, length);
    return AbsSendMailbox(mailbox, &m) == 1 ? COMM_OK : COMM_MAILBOX_FULL;
}

int ToSendToCAN(uint16_t *identifier, uint8_t *data, uint16_t *length) {
    if (!identifier || !data || !length) return COMM_NOT_OPENED;
    int32_t mailbox;
    {
        std::lock_guard<std::mutex> guard(gClientMutex);
        mailbox = gIpcTxMB;
    }
    CommMessage m;
    if (!commMailboxTake(mailbox, &m, sizeof m)) return COMM_NOTHING_PENDING;
    m.identifier |= COMM_ID_DIRECTION;
    *identifier = m.identifier;
    *length = m.length > COMM_MAX_DATA ? COMM_MAX_DATA : m.length;
    memcpy(data, m.data, COMM_MAX_DATA);
    return COMM_OK;
}
