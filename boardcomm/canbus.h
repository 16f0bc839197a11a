/*
 * CAN bus device: a table of at most five opened CAN interfaces ("can" +
 * device number) and non-blocking send and receive of classic frames with
 * 11-bit identifiers. Diagnostics go to standard error.
 */
#ifndef KORA_BOARDCOMM_CANBUS_H
#define KORA_BOARDCOMM_CANBUS_H

#include "CanSocket.h"

#include <net/if.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAN_MAX_DEVICES 5
#define CAN_ACC_MASK_STD 0x7FF
#define CAN_ACC_MASK_EXT 0x1FFFFFFF

typedef struct CanDeviceRecord {
    int32_t state;        /* -1 until opened, 0 while open */
    int32_t deviceNumber; /* N of canN */
    int32_t mode;
    int32_t accMask;
} CanDeviceRecord;

extern struct ifreq mCan_ifr[CAN_MAX_DEVICES];
extern struct sockaddr_can mCan_addr[CAN_MAX_DEVICES];
extern CanDeviceRecord mCan_dev[CAN_MAX_DEVICES];
extern int mSocketCan[CAN_MAX_DEVICES];
extern int mTotalCanDev;

int canbus_init(int deviceNumber);
int canbus_Close(int handle);
int canbus_SendData(int handle, const struct can_frame *frame);
int canbus_ReceiveData(int handle, struct can_frame *frame);

int canDeviceCreate(int deviceNumber);
int canDeviceIsValid(int handle);
int canDeviceOpen(int handle);
int canDeviceClose(int handle);
int canDeviceAdd(int deviceNumber);
int canDeviceSetMode(int handle);
struct sockaddr_can *canDeviceGetSocketInfo(struct sockaddr_can *address, int handle);
int canDeviceGetAccMaskValue(int handle);
int canDeviceGetSocketValue(int handle);

char *itoa(int value, char *text, int base);

#ifdef __cplusplus
}
#endif

#endif
