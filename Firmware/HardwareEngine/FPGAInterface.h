/* The FPGA interface: finds the torso and head I/O boards in the eight
 * slots behind the FPGA, makes a register object for every register of each
 * board, and offers three ways to use them:
 *
 *   direct  FPGADEAMON_*: read, write, set or reset now, on the caller's thread
 *   queued  FPGA_Write, FPGA_Set, FPGA_Reset, FPGA_QueueRead: a request goes
 *           into a 100-entry queue that the FPGA thread works off every tick
 *   polled  FPGA_ScheduleRead, FPGA_Read: the FPGA thread re-reads a register
 *           whenever its period has passed; callers read the cached value
 *
 * Slot n holds the board with mask 1 << n. A register handle is a pointer to
 * a register element; it stays valid until FPGA_Destroy.
 *
 * Locks: FPGADeamonLock serialises every call into the register access
 * library; queueLock guards the queue; valueLock the cached values and the
 * polling fields. Callers never hold two of them. The FPGA thread holds
 * valueLock while queueing a poll; it performs requests holding none of
 * the others.
 *
 * Set and reset are the register access library's: OR and AND-NOT of the
 * value's bits (RegisterAccess.h). */
#ifndef KORA_HWENGINE_FPGAINTERFACE_H
#define KORA_HWENGINE_FPGAINTERFACE_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "RegisterAccess.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_MAX_BOARDS 8
#define FPGA_QUEUE_SIZE 100
#define FPGA_REGISTER_NAME_LEN 48
/* Room kept on every board for registers the board main adds after the
 * table (such as "audio_config"), so adding them never moves the elements. */
#define FPGA_SPARE_REGISTERS 8

#define FPGA_BOARD_HEAD 2
#define FPGA_BOARD_TORSO 3

#define FPGA_OP_READ 0
#define FPGA_OP_WRITE 1
#define FPGA_OP_SET 2
#define FPGA_OP_RESET 3

#define FPGA_KORA_CODE_TORSO 257
#define FPGA_KORA_CODE_HEAD 258
#define FPGA_KORA_NAME_LEN 64
#define FPGA_KORA_DESCRIPTION_LEN 128

#define FPGA_TIMER_NAME "FPGA Interface"
#define FPGA_TIMER_PERIOD_US 12000

typedef struct FPGARegister {
    char name[FPGA_REGISTER_NAME_LEN]; /* own copy, NUL-terminated */
    uint16_t value;        /* last value read or written */
    uint32_t lastReadMs;   /* EFBTIME_GetTimeMS of the last poll; creation time at first */
    uint32_t readPeriodMs; /* poll period; 0 = not polled */
    int32_t index;         /* position in the board's table */
    RegisterHandle *handle; /* NULL: created without a handle */
    uint8_t mask;          /* the board's mask */
} FPGARegister;

/* An item of a board's registers; a pointer to it is a register handle. */
typedef struct FPGARegisterElement {
    uint32_t key;      /* index + (board mask << 16) */
    FPGARegister *reg;
} FPGARegisterElement;

typedef struct FPGABoard {
    int32_t type;          /* FPGA_BOARD_HEAD or FPGA_BOARD_TORSO */
    uint8_t mask;          /* 1 << slot */
    int32_t registerCount; /* 88 head, 140 torso */
    ZENTArray registers;   /* FPGARegisterElement items */
} FPGABoard;

typedef struct FPGARequest {
    FPGARegisterElement *element;
    uint16_t value;
    int32_t operation; /* FPGA_OP_* */
} FPGARequest;

/* What FPGA_GetKORARegisters appends per register. */
typedef struct FPGAKORARegisterItem {
    uint32_t key;
    FPGARegisterElement *element;
} FPGAKORARegisterItem;

/* What FPGA_GetAllKORAInfo appends per board. */
typedef struct FPGAKORAInfo {
    int32_t code; /* FPGA_KORA_CODE_TORSO or FPGA_KORA_CODE_HEAD */
    char name[FPGA_KORA_NAME_LEN];
    char description[FPGA_KORA_DESCRIPTION_LEN];
    int32_t mask;
} FPGAKORAInfo;

typedef struct FPGAData {
    SchedulerTimer *timer; /* "FPGA Interface" timer, first field: the thread's argument */
    FPGABoard *boards[FPGA_MAX_BOARDS]; /* by slot; NULL = empty */
    FPGARequest queue[FPGA_QUEUE_SIZE];
    RegisterAccessor *accessor;         /* made from the torso definition */
    RegisterDefinition *headDefinition; /* "/FPGA/KoraIoHead.xml" */
    RegisterDefinition *torsoDefinition; /* "/FPGA/KoraIoTorso.xml" */
    int32_t queueCount; /* requests waiting, 0 to 100 */
    int32_t queueHead;  /* oldest request */
    int32_t queueTail;  /* where the next goes */
    DataLock queueLock;
    DataLock valueLock;
} FPGAData;

extern FPGAData GLOBAL_FPGA_data;
extern DataLock FPGADeamonLock;
extern Scheduler GLOBAL_FPGA_Scheduler;

/* Lifecycle. A NULL scheduler selects GLOBAL_FPGA_Scheduler (initialised by
 * the first FPGA_Init that uses it). FPGA_Destroy stops and joins the FPGA
 * thread before it frees the boards, registers and library objects, and
 * then takes the timer off its scheduler (so destroy the interface before
 * deleting that scheduler). FPGA_Init after FPGA_Destroy starts over, any
 * number of times; FPGA_Init on a live interface destroys it first. */
int FPGA_Init(Scheduler *scheduler);
int FPGA_Start(Scheduler *scheduler);
int FPGA_Stop(Scheduler *scheduler);
int FPGA_Destroy(void);
int FPGA_UpdateFirmware(void); /* nothing to do: 0 */
int FPGA_ResetKORA(void);      /* nothing to do: 0 */

/* Reads board_type of every slot and creates the boards found; the number
 * of slots read (the slot that answered 0, plus 1, or 8). */
int FPGA_QueryBoards(void);
/* A board of that kind in slot 0 to 7 with its register table: 140 / 88;
 * 0 when the slot is taken already or the board cannot be allocated; -1
 * for a slot outside 0 to 7. */
int FPGA_InitTorsoIORegisters(int slot);
int FPGA_InitHeadIORegisters(int slot);
/* Appends a register to the board; withHandle 1 asks the library for a
 * handle. 0, or -1 (no memory, the spare room used up, NULL board or name). */
int FPGA_CreateRegister(RegisterDefinition *definition, const char *name, int index,
                        FPGABoard *board, int withHandle);

int FPGA_GetNumBoards(void); /* occupied slots from 0 to the first empty one */
FPGABoard *FPGA_GetBoard(int slot); /* NULL: empty or outside 0 to 7 */
/* First register on the board in slot whose name equals name ignoring case;
 * NULL when there is none, the slot is empty or outside 0 to 7, or name is NULL. */
FPGARegisterElement *FPGA_GetRegister(const char *name, int slot);
/* Appends one FPGAKORARegisterItem per register of the board of mask
 * (slot = highest set bit) to array, whose elements must be that size.
 * 0, or -1 for mask 0 or above 255, an empty slot, or a missing or
 * mismatched array. */
int FPGA_GetKORARegisters(int mask, ZENTArray *array);
/* Appends one FPGAKORAInfo per torso or head board, slots from 0 to the
 * first empty one. 0, or -1 for a missing or mismatched array. */
int FPGA_GetAllKORAInfo(ZENTArray *array);

/* Queued and cached access; -1 for a NULL register. The queueing calls
 * return the new number of waiting requests, -1 when the queue is full (a
 * write then leaves the cache alone). */
int FPGA_Write(FPGARegisterElement *reg, int value);
int FPGA_Set(FPGARegisterElement *reg, int value);
int FPGA_Reset(FPGARegisterElement *reg, int value);
int FPGA_QueueRead(FPGARegisterElement *reg);
/* out = cached value; 0 (out untouched when the element has no record), -1
 * for NULL arguments. */
int FPGA_Read(FPGARegisterElement *reg, uint16_t *out);
/* Polls the register every periodMs; refused (-1) when a period is set
 * already and periodMs is not shorter, or periodMs is negative. Queues an
 * immediate read: the FPGA_QueueRead result. */
int FPGA_ScheduleRead(FPGARegisterElement *reg, int periodMs);

/* Direct access under FPGADeamonLock. A missing register or handle reads 0
 * and ignores writes. The write calls return -1 (no information). */
int16_t FPGADEAMON_ReadRegister(FPGARegisterElement *reg);
int FPGADEAMON_WriteRegister(FPGARegisterElement *reg, int value);
int FPGADEAMON_SetRegister(FPGARegisterElement *reg, int value);
int FPGADEAMON_ResetRegister(FPGARegisterElement *reg, int value);

/* The FPGA thread; arg is &GLOBAL_FPGA_data. */
void *FPGA_runFPGAThread(void *arg);
/* One cycle of the FPGA thread: queue the polls that are due, then perform
 * every waiting request. The thread calls it on each timer tick. */
void FPGA_ProcessTick(void);

#ifdef __cplusplus
}
#endif

#endif /* KORA_HWENGINE_FPGAINTERFACE_H */
