// CAN bus device table over the CAN socket calls.
//
// The router thread sends on a device while the receive thread may open it
// again: a slot's socket, interface request and address change only under
// the slot's lock held exclusively, and only once the new socket is bound,
// so a send or receive meanwhile uses the old socket, never a closed one or
// a half-written address. The slot count is published with release order
// after the slot is filled.
#include "canbus.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

// Keeps a small table of CAN interfaces and moves classic frames through the socket calls. A
// handle is an index into parallel arrays holding the interface request, address, record and
// descriptor of one device. canbus_init reserves a slot and opens it, after which send and receive
// look up the descriptor by handle. Closing releases the socket but keeps the slot, so a handle
// stays valid and can be opened again.
struct ifreq mCan_ifr[CAN_MAX_DEVICES];
struct sockaddr_can mCan_addr[CAN_MAX_DEVICES];
CanDeviceRecord mCan_dev[CAN_MAX_DEVICES];
// Minus one marks a slot without a socket, as 0 is a valid descriptor.
int mSocketCan[CAN_MAX_DEVICES] = {-1, -1, -1, -1, -1};
int mTotalCanDev = 0;

namespace {
std::shared_mutex gSlotLock[CAN_MAX_DEVICES];  // socket, ifr and address of each slot
std::mutex gTableMutex;                       // appending slots

int totalDevices() { return __atomic_load_n(&mTotalCanDev, __ATOMIC_ACQUIRE); }
}  // namespace

// Indexes the table directly, so the handle must already have been checked.
static bool accMaskSupported(int handle) {
    return mCan_dev[handle].accMask == CAN_ACC_MASK_EXT || mCan_dev[handle].accMask == CAN_ACC_MASK_STD;
}

// The slot of deviceNumber, appending one when it has none; -1 when the
// number is negative or all slots are taken.
static int reserveSlot(int deviceNumber) {
    if (deviceNumber < 0) return -1;
    std::lock_guard<std::mutex> guard(gTableMutex);
    const int total = totalDevices();
    for (int i = 0; i < total; ++i)
        if (mCan_dev[i].deviceNumber == deviceNumber) return i;
    if (total >= CAN_MAX_DEVICES) return -1;
    int h = total;
    {
        std::unique_lock<std::shared_mutex> slot(gSlotLock[h]);
        memset(&mCan_ifr[h], 0, sizeof mCan_ifr[h]);
        memset(&mCan_addr[h], 0, sizeof mCan_addr[h]);
        mCan_dev[h].state = -1;
        mCan_dev[h].deviceNumber = deviceNumber;
        mCan_dev[h].mode = 0;
        mCan_dev[h].accMask = CAN_ACC_MASK_STD;
        mSocketCan[h] = -1;
    }
    __atomic_store_n(&mTotalCanDev, h + 1, __ATOMIC_RELEASE);
    return h;
}

int canDeviceCreate(int deviceNumber) { return reserveSlot(deviceNumber); }

int canDeviceIsValid(int handle) { return (handle >= 0 && handle < totalDevices()) ? 0 : -1; }

int canDeviceOpen(int handle) {
    if (canDeviceIsValid(handle) != 0) return -1;
    // The new socket is made complete on the side; the slot keeps serving
    // with its old socket until the swap below, and keeps it when the new
    // one cannot be made.
    int fd = canSocketOpen();
    if (fd < 0) {
        fprintf(stderr, "CAN OpenDevice() socket() error: %s\n", strerror(errno));
        return -1;
    }
    canSocketDisableLoopback(fd);
    canSocketSetNonBlocking(fd);

    char number[16];
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, IFNAMSIZ, "can%s", itoa(mCan_dev[handle].deviceNumber, number, 10));
    int index = canSocketInterfaceIndex(fd, ifr.ifr_name);
    if (index < 0) {
        perror("SIOCGIFINDEX");
        std::unique_lock<std::shared_mutex> slot(gSlotLock[handle]);
        if (mSocketCan[handle] < 0) {
            // A first open keeps its (unbound) socket, as the lookup left it.
            mSocketCan[handle] = fd;
            memcpy(mCan_ifr[handle].ifr_name, ifr.ifr_name, IFNAMSIZ);
        } else {
            slot.unlock();
            canSocketClose(fd);
        }
        return 1;
    }
    ifr.ifr_ifindex = index;

    struct sockaddr_can address;
    memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    if (canSocketBind(fd, &address) != 0) {
        fprintf(stderr, "CAN OpenDevice() bind() error: %s\n", strerror(errno));
        canSocketClose(fd);
        return -1;
    }
    int old;
    {
        std::unique_lock<std::shared_mutex> slot(gSlotLock[handle]);
        old = mSocketCan[handle];
        mSocketCan[handle] = fd;
        mCan_ifr[handle] = ifr;
        mCan_addr[handle] = address;
        mCan_dev[handle].state = 0;
    }
    // Nobody holds the old socket any more: every user holds the slot lock.
    if (old >= 0) canSocketClose(old);
    return 0;
}

int canDeviceClose(int handle) {
    if (canDeviceIsValid(handle) != 0) return 0;
    int old;
    {
        std::unique_lock<std::shared_mutex> slot(gSlotLock[handle]);
        old = mSocketCan[handle];
        mSocketCan[handle] = -1;
        mCan_dev[handle].state = -1;
    }
    if (old >= 0) canSocketClose(old);
    return 0;
}

// Returns the handle, or -1 on failure. A failed open keeps the slot reserved, and adding the same
// number again retries in it.
int canDeviceAdd(int deviceNumber) {
    int handle = reserveSlot(deviceNumber);
    if (handle < 0) return -1;
    fprintf(stderr, "[CAN Bus Info] - Opening device %d                         : ", deviceNumber);
    int result = canDeviceOpen(handle);
    if (result == 0) {
        fprintf(stderr, "[CAN Bus Info] - Setting the Mode and AccMask             : ");
        if (accMaskSupported(handle)) {
            fprintf(stderr, "OK\n");
            return handle;
        }
        result = -1;
    }
    fprintf(stderr, "KO with ERROR = %d\n", result);
    return -1;
}

int canDeviceSetMode(int handle) {
    if (canDeviceIsValid(handle) != 0) return -1;
    return accMaskSupported(handle) ? 0 : -1;
}

struct sockaddr_can *canDeviceGetSocketInfo(struct sockaddr_can *address, int handle) {
    if (!address || canDeviceIsValid(handle) != 0) return nullptr;
    std::shared_lock<std::shared_mutex> slot(gSlotLock[handle]);
    memcpy(address, &mCan_addr[handle], sizeof *address);
    return address;
}

int canDeviceGetAccMaskValue(int handle) {
    return canDeviceIsValid(handle) == 0 ? mCan_dev[handle].accMask : -1;
}

int canDeviceGetSocketValue(int handle) {
    if (canDeviceIsValid(handle) != 0) return -1;
    std::shared_lock<std::shared_mutex> slot(gSlotLock[handle]);
    return mSocketCan[handle];
}

int canbus_init(int deviceNumber) {
    int handle = canDeviceAdd(deviceNumber);
    if (handle >= 0)
        fprintf(stderr, "Success: Added Canbus Device for device id: %d\n", deviceNumber);
    else
        fprintf(stderr, "Error: Unable to Add Canbus Device for device id: %d\n", deviceNumber);
    return handle;
}

int canbus_Close(int handle) { return canDeviceClose(handle); }

int canbus_SendData(int handle, const struct can_frame *frame) {
    if (canDeviceIsValid(handle) != 0 || !frame) return -1;
    struct can_frame out = *frame;
    out.can_id &= static_cast<canid_t>(mCan_dev[handle].accMask);
    ssize_t n;
    {
        std::shared_lock<std::shared_mutex> slot(gSlotLock[handle]);
        n = canSocketSend(mSocketCan[handle], &out, &mCan_addr[handle]);
    }
    if (n < 0) {
        int e = errno;
        fprintf(stderr, "CAN SendData() errno:%i error : %s\n", e, strerror(e));
        if (e == ENOBUFS) fprintf(stderr, "TX Queue Full, data will be lost.\n");
        return -1;
    }
    if (n >= CAN_FRAME_SIZE) return 1;
    fprintf(stderr, "write: incomplete CAN frame\n");
    return -2;
}

int canbus_ReceiveData(int handle, struct can_frame *frame) {
    if (canDeviceIsValid(handle) != 0 || !frame) {
        fprintf(stderr, "CAN ReceiveData(): invalid handle\n");
        return 0;
    }
    struct can_frame in;
    ssize_t n;
    {
        std::shared_lock<std::shared_mutex> slot(gSlotLock[handle]);
        n = canSocketReceive(mSocketCan[handle], &in);
    }
    if (n < 0) return 0;
    if (n < CAN_FRAME_SIZE) {
        fprintf(stderr, "CAN ReceiveData(): incomplete CAN frame\n");
        return 0;
    }
    // Classic frames carry at most 8 data bytes; anything else is not a frame.
    if (in.can_dlc > 8) return 0;
    *frame = in;
    return 1;
}

char *itoa(int value, char *text, int base) {
    // The table mirrors around '0' at index 35, so a negative remainder finds its digit without
    // negating the value, which would overflow for the smallest int.
    static const char kDigits[] =
        "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
    if (!text) return text;
    if (base < 2 || base > 36) {
        text[0] = '\0';
        return text;
    }
    char *p = text;
    int before;
    // Digits come out lowest first. For -17 in base 10 the remainders -7 and -1 pick '7' and '1',
    // the sign follows, and the swap below turns "71-" into "-17". Zero still yields one digit
    // because the test is at the end.
    do {
        before = value;
        value /= base;
        *p++ = kDigits[35 + (before - value * base)];
    } while (value);
    // The last value divided keeps the sign of the input. The caller's buffer must hold digits,
    // sign and terminator, up to 34 bytes in base 2.
    if (before < 0) *p++ = '-';
    *p-- = '\0';
    for (char *q = text; q < p; ++q, --p) {
        char c = *q;
        *q = *p;
        *p = c;
    }
    return text;
}
