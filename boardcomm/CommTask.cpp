// The server half of the comm task: the router thread and the receive thread.
#include "CommTask.h"

#include "Abs.h"
#include "CommMailbox.h"
#include "canbus.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "board messages are copied to CAN frames and mailboxes as they lie in memory");

namespace {

// Server mailboxes; opened by the router thread before the receive thread
// starts, and never changed afterwards.
int32_t MGMT_MB = -1, TO_SEND_MB = -1, TO_SEND_FW_MB = -1, m_IPC_RX_MB = -1, m_IPC_TX_MB = -1;
int mIPCEnable = 0, mCan1Enable = 0, mETHEnable = 0;
int mEthDeviceHandle = -1;
NetworkAdapterRecord *mNetworkAdapterList = nullptr;
uint8_t mNetworkAdapterListSize = 0;

// The receive thread opens the CAN devices again while the router may be
// sending on them.
std::atomic<int> mCan0DeviceHandle{-1};
std::atomic<int> mCan1DeviceHandle{-1};
std::atomic<int> gReceiving{0};

// The client list: changed by the router thread, walked by the receive
// thread while delivering. gClientListMutex guards the nodes and their
// mailbox handles; a node's mailbox is deleted only after the node is out of
// the list and no other node shares it.
std::mutex gClientListMutex;
CommClientNode *m_ClientListHead = nullptr;

constexpr int kIpcBurst = 255;      // messages taken from "IPC_RX_MB" per step
constexpr uint16_t kMaxKey = 0xFF;  // listening keys are data types, or a header's low byte

// ------------------------------------------------------------ signalling

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// A registered process is signalled only while it still holds the mailbox
// it made when registering, and through a descriptor of that very process
// taken at registration where the kernel offers one: once a client has
// ended, its pid may belong to anyone. Pids of 0 and below never register.
void notifyClient(const CommClientNode *node) {
    if (node->pid <= 0 || !commMailboxHeldBy(node->clientMQ, node->pid)) return;
#ifdef SYS_pidfd_send_signal
    if (node->pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, node->pidfd, SIGUSR1, nullptr, 0);
        return;
    }
#endif
    AbsKill(node->pid, SIGUSR1);
}

// ------------------------------------------------------------ client list

CommClientNode *findNode(int32_t pid, int dataType) {
    for (CommClientNode *n = m_ClientListHead; n; n = n->next)
        if (n->pid == pid && (dataType < 0 || n->dataType == dataType)) return n;
    return nullptr;
}

bool mailboxShared(const CommClientNode *except, int32_t mailbox) {
    for (CommClientNode *n = m_ClientListHead; n; n = n->next)
        if (n != except && n->clientMQ == mailbox) return true;
    return false;
}

// Drops the nodes of clients that ended without deregistering (or never
// were a process holding their mailbox), deleting their mailboxes; the
// number of mailboxes given back. Such nodes otherwise keep their mailboxes
// for good, and the daemon has room for few. This process's own nodes (a
// client half in the daemon) are always kept.
int dropEndedClients() {
    std::vector<CommClientNode *> gone;
    std::vector<int32_t> mailboxes;
    const int32_t self = static_cast<int32_t>(getpid());
    {
        std::lock_guard<std::mutex> guard(gClientListMutex);
        for (CommClientNode **p = &m_ClientListHead; *p;) {
            CommClientNode *n = *p;
            if (n->pid != self && !commMailboxHeldBy(n->clientMQ, n->pid)) {
                *p = n->next;
                gone.push_back(n);
            } else {
                p = &n->next;
            }
        }
        // The nodes of one process share its mailbox and go together.
        for (CommClientNode *n : gone)
            if (!mailboxShared(nullptr, n->clientMQ) &&
                std::find(mailboxes.begin(), mailboxes.end(), n->clientMQ) == mailboxes.end())
                mailboxes.push_back(n->clientMQ);
    }
    for (int32_t mailbox : mailboxes) AbsDeleteMailbox(mailbox);
    for (CommClientNode *n : gone) {
        verbPrintf("CommTask: client ended: ID%i datatype:%i\n", n->pid, n->dataType);
        if (n->pidfd >= 0) close(n->pidfd);
        free(n);
    }
    return static_cast<int>(mailboxes.size());
}

void registerClient(const CommClientInfo &info) {
    int32_t mailbox = -1;
    {
        std::lock_guard<std::mutex> guard(gClientListMutex);
        if (findNode(info.pid, info.dataType)) return;
        if (CommClientNode *same = findNode(info.pid, -1)) mailbox = same->clientMQ;
    }
    if (mailbox < 0) {
        char name[64];
        snprintf(name, sizeof name, COMM_CLIENT_MB_FORMAT, info.pid);
        mailbox = AbsCreateMailbox(name, sizeof(CommMessage), COMM_CLIENT_MB_COUNT);
        if (mailbox < 0 && dropEndedClients() > 0)
            mailbox = AbsCreateMailbox(name, sizeof(CommMessage), COMM_CLIENT_MB_COUNT);
        if (mailbox < 0) {
            verbPrintf("CommTask_run: error mq_open wrecvClientInfo->clientMQ errno:%i\n", errno);
            return;  // a client without a mailbox cannot be served
        }
        verbPrintf("CommTask_run: wrecvClientInfo->clientMQ success:%i\n", mailbox);
    }
    auto *node = static_cast<CommClientNode *>(calloc(1, sizeof(CommClientNode)));
    if (!node) return;
    node->pid = info.pid;
    node->dataType = info.dataType;
    node->action = info.action;
    node->notify = info.notify;
    node->clientMQ = mailbox;
    node->pidfd = info.notify ? pidfdOpen(info.pid) : -1;
    verbPrintf("CommTask: Adding client info: ID%i datatype: %02i\n", info.pid, info.dataType);
    std::lock_guard<std::mutex> guard(gClientListMutex);
    node->next = m_ClientListHead;
    m_ClientListHead = node;
}

void deregisterClient(const CommClientInfo &info) {
    CommClientNode *gone = nullptr;
    bool deleteMailbox = false;
    {
        std::lock_guard<std::mutex> guard(gClientListMutex);
        for (CommClientNode **p = &m_ClientListHead; *p; p = &(*p)->next) {
            if ((*p)->pid == info.pid && (*p)->dataType == info.dataType) {
                gone = *p;
                *p = gone->next;
                break;
            }
        }
        if (!gone) return;
        // The other data types of the process are still served through it.
        deleteMailbox = !mailboxShared(gone, gone->clientMQ);
    }
    if (deleteMailbox) AbsDeleteMailbox(gone->clientMQ);
    if (gone->pidfd >= 0) close(gone->pidfd);
    free(gone);
}

void handleClientInfo(const CommClientInfo &info) {
    verbPrintf("CommTask: New client info: ID%i datatype:%i\n", info.pid, info.dataType);
    // A pid of 0 or below names process groups, not a client; no key above
    // a byte is ever delivered.
    if (info.pid <= 0 || info.dataType > kMaxKey) {
        verbPrintf("CommTask: client info refused: ID%i datatype:%i\n", info.pid, info.dataType);
        return;
    }
    if (info.action == COMM_ACTION_REGISTER)
        registerClient(info);
    else
        deregisterClient(info);
}

// ------------------------------------------------------------ routing

void routeToBoard(CommMessage *m) {
    const uint8_t board = static_cast<uint8_t>(COMM_ID_BOARD(m->identifier));
    const uint8_t link = GetCanIDSrc(board);
    m->identifier |= COMM_ID_DIRECTION;
    if (m->length > COMM_MAX_DATA) {
        // Not a board message: no frame or record can carry it.
        verbPrintf("CommTask: message for board %i with length %i not sent\n", board, m->length);
        return;
    }
    switch (link) {
    case COMM_LINK_ALL:
        SendOnCAN(m, mCan0DeviceHandle.load());
        SendOnCAN(m, mCan1DeviceHandle.load());
        if (mETHEnable) SendOnETH(m, mEthDeviceHandle);
        break;
    case COMM_LINK_CAN0:
        SendOnCAN(m, mCan0DeviceHandle.load());
        break;
    case COMM_LINK_CAN1:
        SendOnCAN(m, mCan1DeviceHandle.load());
        break;
    case COMM_LINK_ETH:
        SendOnETH(m, mEthDeviceHandle);
        break;
    default:
        break;
    }
    if (mIPCEnable) SendOnIPC(m);
}

void sendFirmware(CommFirmwareMessage *m) {
    m->identifier |= COMM_ID_DIRECTION;
    if (mETHEnable) SendOnETHExt(m, mEthDeviceHandle);
}

int createServerMailbox(const char *name, const char *label, uint32_t size, uint32_t count,
                        int32_t *handle) {
    *handle = AbsCreateMailbox(name, size, count);
    if (*handle < 0) {
        verbPrintf("CommTask_Init: error mq_open %s errno:%i\n", label, errno);
        return COMM_MAILBOX_FAILED;
    }
    verbPrintf("CommTask_Init: %s success:%i\n", label, *handle);
    return COMM_OK;
}

void freeClientList() {
    std::lock_guard<std::mutex> guard(gClientListMutex);
    while (CommClientNode *n = m_ClientListHead) {
        m_ClientListHead = n->next;
        if (n->pidfd >= 0) close(n->pidfd);
        free(n);
    }
}

}  // namespace

// ------------------------------------------------------------ transmit

int SendOnCAN(const CommMessage *message, int handle) {
    if (!message) return -1;
    struct can_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.can_id = message->identifier;
    uint8_t length = static_cast<uint8_t>(message->length & 0xFF);
    if (length > COMM_MAX_DATA) return -1;
    frame.can_dlc = length;
    memcpy(frame.data, message->data, length);
    return canbus_SendData(handle, &frame);
}

int SendOnETH(CommMessage *message, int socket) {
    if (!message) return -1;
    message->identifier |= COMM_ID_DIRECTION;
    if (ethernet_SendData(0, message) < 0) return -1;
    return ethernet_Send(socket);
}

int SendOnETHExt(CommFirmwareMessage *message, int socket) {
    if (!message) return -1;
    message->identifier |= COMM_ID_DIRECTION;
    return ethernet_SendDataExt(socket, message, sizeof(CommFirmwareMessage));
}

int SendOnIPC(const CommMessage *message) {
    if (!message || m_IPC_TX_MB < 0) return 0;
    return AbsSendMailbox(m_IPC_TX_MB, message);
}

int InitComm(void) {
    int result = COMM_OK;
    int h0 = canbus_init(0);
    if (h0 < 0) {
        verbPrintf("Error initializing canbus bus %i\n", 0);
        result = COMM_CAN_FAILED;
    }
    int h1 = canbus_init(1);
    if (h1 < 0) {
        verbPrintf("Error initializing canbus bus %i\n", 1);
        result = COMM_CAN_FAILED;
    }
    mCan0DeviceHandle.store(h0);
    mCan1DeviceHandle.store(h1);
    return result;
}

// ------------------------------------------------------------ receive

int ProcessReceiveData(uint16_t identifier, const uint8_t *data, uint16_t length) {
    if (identifier & COMM_ID_DIRECTION) return COMM_OK;  // a controller's own message
    if (!data && length) return COMM_OK;
    if (length > COMM_MAX_DATA) return COMM_OK;  // not a board message
    const uint16_t type = COMM_ID_TYPE(identifier);
    // A multi-packet header is delivered to the listeners of the transfer's
    // real data type.
    uint16_t key = type;
    if (type == COMM_DATA_TYPE_MULTI) key = length >= 1 ? data[0] : 0;
    CommMessage m;
    memset(&m, 0, sizeof m);
    m.identifier = static_cast<uint16_t>((identifier & 0xFEu) | (type << COMM_ID_TYPE_SHIFT));
    m.length = length;
    if (length) memcpy(m.data, data, length);

    int result = COMM_OK;
    std::lock_guard<std::mutex> guard(gClientListMutex);
    for (CommClientNode *n = m_ClientListHead; n; n = n->next) {
        if (n->dataType != key) continue;
        if (AbsSendMailbox(n->clientMQ, &m) == 1) continue;
        verbPrintf("CommRXTask: error sending packet to client errno:%i\n", EAGAIN);
        result = COMM_MAILBOX_FULL;
        if (n->notify) notifyClient(n);
    }
    return result;
}

int ReceiveOnCAN(void) {
    int delivered = 0;
    struct can_frame frame;
    const int h0 = mCan0DeviceHandle.load();
    if (h0 >= 0 && canbus_ReceiveData(h0, &frame) == 1) {
        uint16_t id = static_cast<uint16_t>(frame.can_id & CAN_ACC_MASK_STD);
        ProcessReceiveData(id, frame.data, frame.can_dlc);
        SetCanIDSrc(static_cast<uint8_t>(COMM_ID_BOARD(id)), COMM_LINK_CAN0);
        ++delivered;
    }
    const int h1 = mCan1DeviceHandle.load();
    if (mCan1Enable && h1 >= 0 && canbus_ReceiveData(h1, &frame) == 1) {
        uint16_t id = static_cast<uint16_t>(frame.can_id & CAN_ACC_MASK_STD);
        ProcessReceiveData(id, frame.data, frame.can_dlc);
        SetCanIDSrc(static_cast<uint8_t>(COMM_ID_BOARD(id)), COMM_LINK_CAN1);
        ++delivered;
    }
    return delivered;
}

int ReceiveOnETH(void) {
    if (mEthDeviceHandle < 0 || ethernet_Receive(mEthDeviceHandle) <= 0) return 0;
    int delivered = 0;
    CommMessage m;
    while (ethernet_ReceiveData(0, &m) == 1) {
        ProcessReceiveData(m.identifier, m.data, m.length);
        SetCanIDSrc(static_cast<uint8_t>(COMM_ID_BOARD(m.identifier)), COMM_LINK_ETH);
        ++delivered;
    }
    return delivered;
}

int ReceiveOnIPC(void) {
    int delivered = 0;
    CommMessage m;
    while (delivered < kIpcBurst && commMailboxTake(m_IPC_RX_MB, &m, sizeof m)) {
        ProcessReceiveData(m.identifier, m.data, m.length > COMM_MAX_DATA ? COMM_MAX_DATA : m.length);
        ++delivered;
    }
    return delivered;
}

namespace {

// The receive thread's pause after a walk without traffic. The links are
// sockets, so the thread sleeps in poll() until one has input (bounded, so
// that a device opened again is picked up); the IPC mailbox is memory and is
// polled every 500 microseconds in diagnostics mode.
constexpr int kIdleInputWaitMs = 100;

void waitForInput() {
    if (mIPCEnable) {
        AbsUsleep(500);
        return;
    }
    struct pollfd fds[3];
    nfds_t n = 0;
    bool can = false, eth = false;
    for (int k = 0; k < mNetworkAdapterListSize; ++k) {
        can = can || mNetworkAdapterList[k].type == NET_ADAPTER_CAN;
        eth = eth || mNetworkAdapterList[k].type == NET_ADAPTER_ETH;
    }
    // Only what a walk reads: can1 is read only with the CAN1 flag.
    int fd0 = can ? canDeviceGetSocketValue(mCan0DeviceHandle.load()) : -1;
    int fd1 = can && mCan1Enable ? canDeviceGetSocketValue(mCan1DeviceHandle.load()) : -1;
    int fdEth = eth ? mEthDeviceHandle : -1;
    for (int fd : {fd0, fd1, fdEth})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    if (n == 0) {
        AbsUsleep(500);
        return;
    }
    if (poll(fds, n, kIdleInputWaitMs) < 0 && errno != EINTR) AbsUsleep(500);
}

}  // namespace

void *CommRXTask(void *) {
    // Opening a device again replaces its socket only once the new one is
    // bound, so the router's sends meanwhile go out on the old one.
    int h0 = canbus_init(0);
    int h1 = canbus_init(1);
    if (h0 >= 0) mCan0DeviceHandle.store(h0);
    if (h1 >= 0) mCan1DeviceHandle.store(h1);
    if (h0 < 0 || h1 < 0) {
        if (h0 < 0) verbPrintf("Error initializing canbus bus %i\n", 0);
        if (h1 < 0) verbPrintf("Error initializing canbus bus %i\n", 1);
        verbPrintf("Error initializing communication\n");
        return nullptr;
    }
    gReceiving.store(1);
    for (;;) {
        int delivered = 0;
        for (int k = 0; k < mNetworkAdapterListSize; ++k) {
            switch (mNetworkAdapterList[k].type) {
            case NET_ADAPTER_CAN:
                delivered += ReceiveOnCAN();
                break;
            case NET_ADAPTER_ETH:
                delivered += ReceiveOnETH();
                break;
            case NET_ADAPTER_IPC:
                delivered += ReceiveOnIPC();
                break;
            default:
                break;
            }
        }
        // One frame per adapter and walk: pausing after a walk that found
        // traffic would cap a bus at 2000 frames a second, below what a busy
        // bus carries, and the socket would start dropping frames.
        if (delivered == 0) waitForInput();
    }
    return nullptr;
}

// ------------------------------------------------------------ router

int CommTask_Init_Server(void) {
    int result = COMM_OK;
    int r;
    if ((r = createServerMailbox(COMM_MGMT_MB_NAME, "MGMT_MB", sizeof(CommClientInfo),
                                 COMM_MGMT_MB_COUNT, &MGMT_MB)) != COMM_OK)
        result = r;
    if ((r = createServerMailbox(COMM_SEND_MB_NAME, "TO_SEND_MB", sizeof(CommMessage),
                                 COMM_SEND_MB_COUNT, &TO_SEND_MB)) != COMM_OK)
        result = r;
    if ((r = createServerMailbox(COMM_FW_SEND_MB_NAME, "TO_SEND_FW_MB", sizeof(CommFirmwareMessage),
                                 COMM_FW_SEND_MB_COUNT, &TO_SEND_FW_MB)) != COMM_OK)
        result = r;
    if (mIPCEnable) {
        if ((r = createServerMailbox(COMM_IPC_RX_MB_NAME, "m_IPC_RX_MB", sizeof(CommMessage),
                                     COMM_IPC_MB_COUNT, &m_IPC_RX_MB)) != COMM_OK)
            result = r;
        if ((r = createServerMailbox(COMM_IPC_TX_MB_NAME, "m_IPC_TX_MB", sizeof(CommMessage),
                                     COMM_IPC_MB_COUNT, &m_IPC_TX_MB)) != COMM_OK)
            result = r;
    }
    freeClientList();

    int h0 = canbus_init(0);
    mCan0DeviceHandle.store(h0);
    if (h0 >= 0) {
        verbPrintf("Succeed initializing canbus bus %i\n", 0);
    } else {
        verbPrintf("Error initializing canbus bus %i\n", 0);
        result = COMM_CAN_FAILED;
    }
    if (mCan1Enable) {
        int h1 = canbus_init(1);
        mCan1DeviceHandle.store(h1);
        if (h1 >= 0) {
            verbPrintf("Succeed initializing canbus bus %i\n", 1);
        } else {
            verbPrintf("Error initializing canbus bus %i\n", 1);
            result = COMM_CAN_FAILED;
        }
    }
    if (!mIPCEnable) {
        for (int k = 0; k < mNetworkAdapterListSize; ++k) {
            const NetworkAdapterRecord &a = mNetworkAdapterList[k];
            if (a.type != NET_ADAPTER_ETH) continue;
            ethernetSetPeerFilter(a.peer);
            mEthDeviceHandle = ethernet_init(a.deviceHandle, a.port ? a.port : ETH_DEFAULT_PORT, 0);
            if (mEthDeviceHandle >= 0) {
                mETHEnable = 1;
                verbPrintf("Succeed initializing Ethernet Link %i, handle:%d\n", 0, mEthDeviceHandle);
            } else {
                verbPrintf("Error initializing Ethernet %i\n", 0);
            }
            break;
        }
    }
    return result;
}

void *CommTask_run(void *) {
    mIPCEnable = mCan1Enable = mETHEnable = 0;
    mNetworkAdapterListSize = 0;
    if (getNetworkAdapterList(&mNetworkAdapterList, &mNetworkAdapterListSize) != COMM_OK)
        return nullptr;
    for (int k = 0; k < mNetworkAdapterListSize; ++k) {
        const NetworkAdapterRecord &a = mNetworkAdapterList[k];
        if (a.type == NET_ADAPTER_IPC) mIPCEnable = 1;
        if (a.type == NET_ADAPTER_CAN && strcmp(a.deviceHandle, "can1") == 0) mCan1Enable = 1;
    }
    if (mIPCEnable) verbPrintf("\n Diagnostics IPC mode enable.\n");
    CommTask_Init_Server();
    if (AbsCreateThread(CommRXTask, 0, &m_ClientListHead, 1) == -1) {
        verbPrintf("\n Can't create RX communication thread");
        return nullptr;
    }
    verbPrintf("\n RX Communication Thread created successfully\n");

    // Idle passes sleep 1 ms; after kQuietPasses of them the router waits
    // on the send mailbox instead, woken at once by a message for a board
    // and at the latest after kQuietWaitMs for registrations and firmware.
    constexpr int kQuietPasses = 100;
    constexpr uint32_t kQuietWaitMs = 10;
    int idle = 0;
    for (;;) {
        CommClientInfo info;
        bool busy = false;
        if (commMailboxTake(MGMT_MB, &info, sizeof info)) {
            handleClientInfo(info);
            busy = true;
        }
        CommMessage m;
        if (commMailboxTake(TO_SEND_MB, &m, sizeof m)) {
            routeToBoard(&m);
            idle = 0;
            continue;
        }
        CommFirmwareMessage fw;
        if (commMailboxTake(TO_SEND_FW_MB, &fw, sizeof fw)) {
            sendFirmware(&fw);
            idle = 0;
            continue;
        }
        if (busy) idle = 0;
        if (++idle <= kQuietPasses)
            AbsMsleep(1);
        else
            commMailboxWait(TO_SEND_MB, kQuietWaitMs);
    }
    return nullptr;
}

int commServerClientCount(int dataType) {
    std::lock_guard<std::mutex> guard(gClientListMutex);
    int n = 0;
    for (CommClientNode *c = m_ClientListHead; c; c = c->next)
        if (dataType < 0 || c->dataType == dataType) ++n;
    return n;
}

int commServerReceiving(void) { return gReceiving.load(); }
