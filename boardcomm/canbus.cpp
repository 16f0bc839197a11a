// CAN bus device table over the CAN socket calls.
#include "canbus.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// Indexes the table directly, so the handle must already have been checked.
static bool accMaskSupported(int handle) {
    return mCan_dev[handle].accMask == CAN_ACC_MASK_EXT || mCan_dev[handle].accMask == CAN_ACC_MASK_STD;
}

// The slot of deviceNumber, appending one when it has none; -1 when the
// number is negative or all slots are taken.
static int reserveSlot(int deviceNumber) {
    if (deviceNumber < 0) return -1;
    // A known number gets its old slot back, so adding a device twice uses one entry. Handles
    // follow the order of adding: devices 0 and 2 get handles 0 and 1.
    for (int i = 0; i < mTotalCanDev; ++i)
        if (mCan_dev[i].deviceNumber == deviceNumber) return i;
    if (mTotalCanDev >= CAN_MAX_DEVICES) return -1;
    int h = mTotalCanDev;
    memset(&mCan_ifr[h], 0, sizeof mCan_ifr[h]);
    memset(&mCan_addr[h], 0, sizeof mCan_addr[h]);
    mCan_dev[h].state = -1;
    mCan_dev[h].deviceNumber = deviceNumber;
    mCan_dev[h].mode = 0;
    mCan_dev[h].accMask = CAN_ACC_MASK_STD;
    mSocketCan[h] = -1;
    // Raising the count is what makes the handle valid, so it comes after the slot is filled.
    mTotalCanDev = h + 1;
    return h;
}

int canDeviceCreate(int deviceNumber) { return reserveSlot(deviceNumber); }

// Returns 0 for a valid handle and -1 otherwise, so compare the result with 0 rather than using it
// as a truth value.
int canDeviceIsValid(int handle) { return (handle >= 0 && handle < mTotalCanDev) ? 0 : -1; }

int canDeviceOpen(int handle) {
    if (canDeviceIsValid(handle) != 0) return -1;
    if (mSocketCan[handle] >= 0) {  // reopening: the previous socket goes first
        canSocketClose(mSocketCan[handle]);
        mSocketCan[handle] = -1;
        mCan_dev[handle].state = -1;
    }
    int fd = canSocketOpen();
    if (fd < 0) {
        fprintf(stderr, "CAN OpenDevice() socket() error: %s\n", strerror(errno));
        return -1;
    }
    mSocketCan[handle] = fd;
    canSocketDisableLoopback(fd);
    canSocketSetNonBlocking(fd);

    char number[16];
    memset(&mCan_ifr[handle], 0, sizeof mCan_ifr[handle]);
    // Device 0 becomes "can0". The largest int gives 13 characters, which fits IFNAMSIZ.
    snprintf(mCan_ifr[handle].ifr_name, IFNAMSIZ, "can%s",
             itoa(mCan_dev[handle].deviceNumber, number, 10));
    int index = canSocketInterfaceIndex(fd, mCan_ifr[handle].ifr_name);
    if (index < 0) {
        perror("SIOCGIFINDEX");
        // A failed lookup gives 1, not -1, and leaves the socket in the slot with state -1; the
        // next open or close of this handle closes it.
        return 1;
    }
    mCan_ifr[handle].ifr_ifindex = index;

    memset(&mCan_addr[handle], 0, sizeof mCan_addr[handle]);
    mCan_addr[handle].can_family = AF_CAN;
    mCan_addr[handle].can_ifindex = index;
    if (canSocketBind(fd, &mCan_addr[handle]) != 0) {
        fprintf(stderr, "CAN OpenDevice() bind() error: %s\n", strerror(errno));
        canSocketClose(fd);
        mSocketCan[handle] = -1;
        return -1;
    }
    // State turns 0 only after the bind succeeded.
    mCan_dev[handle].state = 0;
    return 0;
}

// Returns 0 for an unknown handle or a closed device too, so closing twice does no harm.
int canDeviceClose(int handle) {
    if (canDeviceIsValid(handle) == 0 && mSocketCan[handle] >= 0) {
        canSocketClose(mSocketCan[handle]);
        mSocketCan[handle] = -1;
        mCan_dev[handle].state = -1;
    }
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

// Copies the stored address into the caller's buffer; it is all zeros until an open has found the
// interface.
struct sockaddr_can *canDeviceGetSocketInfo(struct sockaddr_can *address, int handle) {
    if (!address || canDeviceIsValid(handle) != 0) return nullptr;
    memcpy(address, &mCan_addr[handle], sizeof *address);
    return address;
}

int canDeviceGetAccMaskValue(int handle) {
    return canDeviceIsValid(handle) == 0 ? mCan_dev[handle].accMask : -1;
}

// Minus one means either an invalid handle or a device without a socket.
int canDeviceGetSocketValue(int handle) {
    return canDeviceIsValid(handle) == 0 ? mSocketCan[handle] : -1;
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

// Returns 1 when the whole frame was sent, -1 on an error and -2 on a short write.
int canbus_SendData(int handle, const struct can_frame *frame) {
    if (canDeviceIsValid(handle) != 0 || !frame) return -1;
    struct can_frame out = *frame;
    // Masks a copy, so the caller's frame is unchanged. With the 0x7FF mask set by reserveSlot,
    // the flag bits above the identifier go too: 0x80000123 is sent as 0x123.
    out.can_id &= static_cast<canid_t>(mCan_dev[handle].accMask);
    ssize_t n = canSocketSend(mSocketCan[handle], &out, &mCan_addr[handle]);
    if (n < 0) {
        // Saved first because fprintf may change errno before the queue check below.
        int e = errno;
        fprintf(stderr, "CAN SendData() errno:%i error : %s\n", e, strerror(e));
        if (e == ENOBUFS) fprintf(stderr, "TX Queue Full, data will be lost.\n");
        return -1;
    }
    if (n >= CAN_FRAME_SIZE) return 1;
    fprintf(stderr, "write: incomplete CAN frame\n");
    return -2;
}

// Returns 1 with a frame and 0 otherwise, so an empty queue and a failed read look the same. The
// caller's frame is written only on success.
int canbus_ReceiveData(int handle, struct can_frame *frame) {
    if (canDeviceIsValid(handle) != 0 || !frame) {
        fprintf(stderr, "CAN ReceiveData(): invalid handle\n");
        return 0;
    }
    struct can_frame in;
    ssize_t n = canSocketReceive(mSocketCan[handle], &in);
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
