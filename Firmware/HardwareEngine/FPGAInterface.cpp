#include "FPGAInterface.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "BoardPath.h"
#include "EFBTime.h"
#include "FPGARegisterMaps.h"

// queueLock guards the request ring; valueLock guards the cached values, the polling times and the
// register arrays of the boards.
FPGAData GLOBAL_FPGA_data;
// Held around register accesses and around creating or destroying register handles, so the FPGA
// thread and direct callers take turns in the library.
DataLock FPGADeamonLock;
Scheduler GLOBAL_FPGA_Scheduler;

namespace {

const char kHeadPath[] = "/FPGA/KoraIoHead.xml";
const char kTorsoPath[] = "/FPGA/KoraIoTorso.xml";

pthread_once_t locksOnce = PTHREAD_ONCE_INIT;
bool globalSchedulerReady = false;
// Set while the interface is initialised: FPGA_Destroy and a second
// FPGA_Init must tear down what the first one built.
bool live = false;
bool threadStarted = false;
pthread_t fpgaThread;
// Where FPGA_Init put the timer: teardown takes it off again, or every
// init after a destroy would leave one more on the scheduler until it is full.
Scheduler *timerScheduler = nullptr;
int stopRequested = 0;

// The locks live as long as the process: callers may still hold handles
// and call into the interface around FPGA_Destroy and FPGA_Init.
void createLocks()
{
    initDataLock(&GLOBAL_FPGA_data.queueLock);
    initDataLock(&GLOBAL_FPGA_data.valueLock);
    initDataLock(&FPGADeamonLock);
}

// Boards are published once complete and read without a lock.
FPGABoard *boardAt(int slot)
{
    // The acquire load pairs with the release store in setBoard: whoever sees the pointer also
    // sees the finished register table behind it.
    return __atomic_load_n(&GLOBAL_FPGA_data.boards[slot], __ATOMIC_ACQUIRE);
}

void setBoard(int slot, FPGABoard *b)
{
    __atomic_store_n(&GLOBAL_FPGA_data.boards[slot], b, __ATOMIC_RELEASE);
}

bool stopping()
{
    return __atomic_load_n(&stopRequested, __ATOMIC_ACQUIRE) != 0;
}

Scheduler *chooseScheduler(Scheduler *scheduler)
{
    return scheduler ? scheduler : &GLOBAL_FPGA_Scheduler;
}

// Appends to the ring and returns the number of requests now waiting, so success is at least 1; a
// full ring gives -1 and leaves the queue unchanged. Only the element pointer is stored, so the
// element must stay in place until the request is drained.
int queueRequest(FPGARegisterElement *element, uint16_t value, int32_t operation)
{
    FPGAData &d = GLOBAL_FPGA_data;
    lockForWrite(&d.queueLock);
    if (d.queueCount >= FPGA_QUEUE_SIZE) {
        unlockFromWrite(&d.queueLock);
        return -1;
    }
    FPGARequest &r = d.queue[d.queueTail];
    r.element = element;
    r.value = value;
    r.operation = operation;
    d.queueTail = (d.queueTail + 1) % FPGA_QUEUE_SIZE;
    // Taken while the lock is held; read later, the count could already include other callers'
    // requests or the thread's draining.
    int count = ++d.queueCount;
    unlockFromWrite(&d.queueLock);
    return count;
}

// Null for registers created without a handle; the hardware access functions then do nothing, or
// read 0.
RegisterHandle *handleOf(FPGARegisterElement *reg)
{
    return reg && reg->reg ? reg->reg->handle : nullptr;
}

// Library results outside 0..65535 mean the access failed: read as 0.
uint16_t readHandle(RegisterHandle *h, uint8_t mask)
{
    if (!h || !GLOBAL_FPGA_data.accessor) return 0;
    lockForWrite(&FPGADeamonLock);
    int v = readRegister(GLOBAL_FPGA_data.accessor, h, mask);
    unlockFromWrite(&FPGADeamonLock);
    return v < 0 ? 0 : (uint16_t)v;
}

// Performs the access at once on the calling thread, bypassing the queue. The register's mask
// selects the board, as registers of the same name on different boards differ in it. An op other
// than write or set is carried out as a reset.
void modifyRegister(FPGARegisterElement *reg, int value, int op)
{
    RegisterHandle *h = handleOf(reg);
    RegisterAccessor *a = GLOBAL_FPGA_data.accessor;
    if (!h || !a) return;
    uint16_t v = (uint16_t)value;
    lockForWrite(&FPGADeamonLock);
    if (op == FPGA_OP_WRITE) writeRegister(a, h, reg->reg->mask, v);
    else if (op == FPGA_OP_SET) setRegister(a, h, reg->reg->mask, v);
    else resetRegister(a, h, reg->reg->mask, v);
    unlockFromWrite(&FPGADeamonLock);
}

// Expects a board already taken out of its slot. The handles and register records are separate
// allocations that the array does not own, so they go before the array holding the pointers to
// them.
void freeBoard(FPGABoard *b)
{
    int n = b->registers.getSize ? b->registers.getSize(&b->registers) : 0;
    for (int i = 0; i < n; i++) {
        FPGARegisterElement *e =
            static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i));
        if (!e || !e->reg) continue;
        if (e->reg->handle) {
            lockForWrite(&FPGADeamonLock);
            destroyRegisterHandle(e->reg->handle);
            unlockFromWrite(&FPGADeamonLock);
        }
        free(e->reg);
        e->reg = nullptr;
    }
    deleteZENTArray(&b->registers);
    free(b);
}

typedef const char *(*NameAt)(int index);
typedef int (*HasHandleAt)(int index);

// Creates a board and its register table; the board is published in its
// slot only once every register exists.
int createBoard(int slot, int32_t type, int32_t count, RegisterDefinition *def, NameAt nameAt,
                HasHandleAt hasHandle, bool verbose)
{
    if (slot < 0 || slot >= FPGA_MAX_BOARDS) return -1;
    if (boardAt(slot)) return 0;
    if (verbose) puts("FPGA Interface: allocate board");
    FPGABoard *b = static_cast<FPGABoard *>(calloc(1, sizeof(FPGABoard)));
    if (!b) return 0;
    if (verbose) puts("FPGA Interface: Board allocated create registers");
    b->type = type;
    // One bit per slot: slot 0 gives 0x01, slot 3 gives 0x08.
    b->mask = (uint8_t)(1u << slot);
    b->registerCount = count;
    // Fixed capacity: growing would move the elements, and handed-out
    // handles and queued requests point at them.
    if (initZENTArray(&b->registers, count + FPGA_SPARE_REGISTERS, 0,
                      (int)sizeof(FPGARegisterElement)) != 0) {
        free(b);
        return 0;
    }
    for (int i = 0; i < count; i++)
        FPGA_CreateRegister(def, nameAt(i), i, b, hasHandle(i));
    if (verbose) printf("FPGA Interface: Registers created %d\n", b->registers.getSize(&b->registers));
    setBoard(slot, b);
    return count;
}

// The thread's waits are limited in time, so it notices the flag even if the timer no longer
// ticks. The flag is cleared only after the join; cleared earlier, the thread could miss it, and
// left set, it would end the next thread at once.
void stopThread()
{
    if (!threadStarted) return;
    __atomic_store_n(&stopRequested, 1, __ATOMIC_RELEASE);
    joinZENTThread(fpgaThread, nullptr);
    threadStarted = false;
    __atomic_store_n(&stopRequested, 0, __ATOMIC_RELEASE);
}

void teardown()
{
    FPGAData &d = GLOBAL_FPGA_data;
    stopThread();
    // Queued requests point at registers about to be freed.
    lockForWrite(&d.queueLock);
    d.queueCount = d.queueHead = d.queueTail = 0;
    unlockFromWrite(&d.queueLock);
    for (int slot = 0; slot < FPGA_MAX_BOARDS; slot++) {
        FPGABoard *b = boardAt(slot);
        if (!b) continue;
        // The FPGA thread is joined: nothing walks the board any more.
        setBoard(slot, nullptr);
        freeBoard(b);
    }
    // The thread that waited on the timer is joined: the record can go.
    if (d.timer && timerScheduler) delTimer(timerScheduler, FPGA_TIMER_NAME);
    timerScheduler = nullptr;
    lockForWrite(&FPGADeamonLock);
    destroyRegisterAccessor(d.accessor);
    destroyRegisterDefinition(d.headDefinition);
    destroyRegisterDefinition(d.torsoDefinition);
    d.accessor = nullptr;
    d.headDefinition = nullptr;
    d.torsoDefinition = nullptr;
    unlockFromWrite(&FPGADeamonLock);
    d.timer = nullptr;
    live = false;
}

}  // namespace

extern "C" {

int FPGA_Init(Scheduler *scheduler)
{
    FPGAData &d = GLOBAL_FPGA_data;
    puts("FPGA: Init");
    pthread_once(&locksOnce, createLocks);
    if (live) teardown();
    if (!scheduler) {
        // Initialised once: a second initialisation would drop the timers
        // other modules put on it.
        if (!globalSchedulerReady) {
            initScheduler(&GLOBAL_FPGA_Scheduler);
            globalSchedulerReady = true;
        }
        scheduler = &GLOBAL_FPGA_Scheduler;
    }

    // A path that does not fit is not cut short into another file's name:
    // that definition is then missing.
    char path[BOARDPATH_MAX];
    RegisterDefinition *head =
        createRegisterDefinition(BOARDPATH_Make(path, sizeof path, kHeadPath));
    RegisterDefinition *torso =
        createRegisterDefinition(BOARDPATH_Make(path, sizeof path, kTorsoPath));
    if (!head || !torso) puts("FPGAInterface: Error creating FPGA Definition");
    RegisterAccessor *accessor = createRegisterAccessor(torso);
    if (!accessor) puts("FPGA Interface: Error create FPGA Accessor");

    lockForWrite(&FPGADeamonLock);
    d.headDefinition = head;
    d.torsoDefinition = torso;
    d.accessor = accessor;
    unlockFromWrite(&FPGADeamonLock);
    for (int slot = 0; slot < FPGA_MAX_BOARDS; slot++) setBoard(slot, nullptr);
    lockForWrite(&d.queueLock);
    d.queueCount = d.queueHead = d.queueTail = 0;
    unlockFromWrite(&d.queueLock);
    live = true;

    FPGA_QueryBoards();

    d.timer = addTimer(scheduler, -1, FPGA_TIMER_NAME, 0, FPGA_TIMER_PERIOD_US, 0);
    if (!d.timer) {
        puts("FPGAInterface: Error adding timer");
    } else {
        timerScheduler = scheduler;
        if (createZENTThread(&fpgaThread, FPGA_runFPGAThread, &d) == 0) threadStarted = true;
    }
    puts("FPGA: End Init");
    return 0;
}

int FPGA_Start(Scheduler *scheduler)
{
    return startScheduler(nullptr, chooseScheduler(scheduler));
}

int FPGA_Stop(Scheduler *scheduler)
{
    return stopScheduler(chooseScheduler(scheduler));
}

int FPGA_Destroy(void)
{
    pthread_once(&locksOnce, createLocks);
    teardown();
    return 0;
}

int FPGA_UpdateFirmware(void) { return 0; }
int FPGA_ResetKORA(void) { return 0; }

// Probes the slots in order by reading board_type with one mask bit at a time. Type 0 ends the
// search, and a failed read also counts as 0. A nonzero type that is neither head nor torso leaves
// its slot empty, yet probing goes on, so a gap can precede a later board.
int FPGA_QueryBoards(void)
{
    FPGAData &d = GLOBAL_FPGA_data;
    lockForWrite(&FPGADeamonLock);
    RegisterHandle *boardType = createRegisterHandle(d.headDefinition, "board_type");
    unlockFromWrite(&FPGADeamonLock);
    int slot = 0;
    for (; slot < FPGA_MAX_BOARDS; slot++) {
        uint16_t type = readHandle(boardType, (uint8_t)(1u << slot));
        if (type == 0) break;
        if (type == FPGA_BOARD_HEAD) {
            puts("FPGAInterface: Head I/O board");
            FPGA_InitHeadIORegisters(slot);
        } else if (type == FPGA_BOARD_TORSO) {
            puts("FPGAInterface: Torso I/O board");
            FPGA_InitTorsoIORegisters(slot);
        }
    }
    lockForWrite(&FPGADeamonLock);
    destroyRegisterHandle(boardType);
    unlockFromWrite(&FPGADeamonLock);
    return slot < FPGA_MAX_BOARDS ? slot + 1 : FPGA_MAX_BOARDS;
}

int FPGA_InitTorsoIORegisters(int slot)
{
    return createBoard(slot, FPGA_BOARD_TORSO, FPGA_TORSO_REGISTER_COUNT,
                       GLOBAL_FPGA_data.torsoDefinition, FPGA_GetTorsoRegisterName,
                       FPGA_TorsoRegisterHasHandle, true);
}

int FPGA_InitHeadIORegisters(int slot)
{
    return createBoard(slot, FPGA_BOARD_HEAD, FPGA_HEAD_REGISTER_COUNT,
                       GLOBAL_FPGA_data.headDefinition, FPGA_GetHeadRegisterName,
                       FPGA_HeadRegisterHasHandle, false);
}

// Can also add registers to a board already in use, up to the spare capacity reserved by
// createBoard. The board owns the new record once the array has accepted the element; on failure
// the handle and the record are released here.
int FPGA_CreateRegister(RegisterDefinition *definition, const char *name, int index,
                        FPGABoard *board, int withHandle)
{
    if (!board || !name) return -1;
    FPGARegister *r = static_cast<FPGARegister *>(calloc(1, sizeof(FPGARegister)));
    if (!r) return -1;
    // Cuts long names to fit; the zeroed allocation supplies the terminating NUL.
    memcpy(r->name, name, strnlen(name, FPGA_REGISTER_NAME_LEN - 1));
    r->value = 0;
    r->lastReadMs = EFBTIME_GetTimeMS();
    r->readPeriodMs = 0;
    r->index = index;
    r->mask = board->mask;
    if (withHandle == 1) {
        lockForWrite(&FPGADeamonLock);
        r->handle = createRegisterHandle(definition, name);
        unlockFromWrite(&FPGADeamonLock);
    }
    FPGARegisterElement e;
    // Slot mask in the upper half, index in the lower: index 5 on slot 2 (mask 4) gives 0x40005.
    // Keys stay distinct across boards as long as the index fits in 16 bits.
    e.key = (uint32_t)index + ((uint32_t)board->mask << 16);
    e.reg = r;
    // The FPGA thread walks the registers under valueLock.
    lockForWrite(&GLOBAL_FPGA_data.valueLock);
    int rc = board->registers.add(&board->registers, -1, &e);
    unlockFromWrite(&GLOBAL_FPGA_data.valueLock);
    if (rc != 0) {
        if (r->handle) {
            lockForWrite(&FPGADeamonLock);
            destroyRegisterHandle(r->handle);
            unlockFromWrite(&FPGADeamonLock);
        }
        free(r);
        return -1;
    }
    return 0;
}

// Counts up to the first empty slot: with boards in slots 0, 1 and 3 the result is 2.
int FPGA_GetNumBoards(void)
{
    int n = 0;
    while (n < FPGA_MAX_BOARDS && boardAt(n)) n++;
    return n;
}

FPGABoard *FPGA_GetBoard(int slot)
{
    if (slot < 0 || slot >= FPGA_MAX_BOARDS) return nullptr;
    return boardAt(slot);
}

// Returns the first match, ignoring case. The pointer remains usable after the lock is released
// because the array never grows, but only until teardown frees the board.
FPGARegisterElement *FPGA_GetRegister(const char *name, int slot)
{
    FPGABoard *b = FPGA_GetBoard(slot);
    if (!b || !name) return nullptr;
    // Registers may still be added to the board (FPGA_CreateRegister).
    FPGARegisterElement *found = nullptr;
    lockForRead(&GLOBAL_FPGA_data.valueLock);
    int n = b->registers.getSize(&b->registers);
    for (int i = 0; i < n && !found; i++) {
        FPGARegisterElement *e =
            static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i));
        if (e && e->reg && strcasecmp(e->reg->name, name) == 0) found = e;
    }
    unlockFromRead(&GLOBAL_FPGA_data.valueLock);
    return found;
}

int FPGA_GetKORARegisters(int mask, ZENTArray *array)
{
    if (mask <= 0 || mask > 0xFF) return -1;
    // The element size must match, since add receives only a pointer to the item and goes by the
    // array's own size.
    if (!array || !array->add || array->elementSize != (int)sizeof(FPGAKORARegisterItem))
        return -1;
    // The highest set bit picks the slot: 0x04 gives 31 - 29 = 2, and so does 0x06. The range
    // check above keeps out 0, for which __builtin_clz is undefined.
    int slot = 31 - __builtin_clz((unsigned)mask); /* log2, truncated */
    FPGABoard *b = FPGA_GetBoard(slot);
    if (!b) return -1;
    lockForRead(&GLOBAL_FPGA_data.valueLock);
    int n = b->registers.getSize(&b->registers);
    for (int i = 0; i < n; i++) {
        FPGARegisterElement *e =
            static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i));
        if (!e) continue;
        FPGAKORARegisterItem item;
        memset(&item, 0, sizeof item);
        item.key = e->key;
        item.element = e;
        array->add(array, -1, &item);
    }
    unlockFromRead(&GLOBAL_FPGA_data.valueLock);
    return 0;
}

// Appends one entry per head or torso board and stops at the first empty slot; boards of another
// type are skipped.
int FPGA_GetAllKORAInfo(ZENTArray *array)
{
    if (!array || !array->add || array->elementSize != (int)sizeof(FPGAKORAInfo)) return -1;
    for (int slot = 0; slot < FPGA_MAX_BOARDS; slot++) {
        FPGABoard *b = boardAt(slot);
        if (!b) break;
        const char *format;
        int32_t code;
        if (b->type == FPGA_BOARD_HEAD) {
            format = "KORA Head IO %d - %d";
            code = FPGA_KORA_CODE_HEAD;
        } else if (b->type == FPGA_BOARD_TORSO) {
            format = "KORA Torso IO %d - %d";
            code = FPGA_KORA_CODE_TORSO;
        } else {
            continue;
        }
        FPGAKORAInfo info;
        memset(&info, 0, sizeof info);
        info.code = code;
        snprintf(info.name, sizeof info.name, format, (int)b->type, slot);
        snprintf(info.description, sizeof info.description, format, (int)b->type, slot);
        info.mask = b->mask;
        array->add(array, -1, &info);
    }
    return 0;
}

// Queues the write and puts the value in the cache straight away, so FPGA_Read can return it
// before the board has it. Only the low 16 bits count: 70000 becomes 4464.
int FPGA_Write(FPGARegisterElement *reg, int value)
{
    if (!reg) return -1;
    int count = queueRequest(reg, (uint16_t)value, FPGA_OP_WRITE);
    // A refused write never reaches the board, so the cache keeps what the
    // board holds.
    if (count < 0) return -1;
    lockForWrite(&GLOBAL_FPGA_data.valueLock);
    if (reg->reg) reg->reg->value = (uint16_t)value;
    unlockFromWrite(&GLOBAL_FPGA_data.valueLock);
    return count;
}

// Leaves the cache alone, unlike FPGA_Write; the effect shows in FPGA_Read only after a later
// queued read has been performed.
int FPGA_Set(FPGARegisterElement *reg, int value)
{
    if (!reg) return -1;
    return queueRequest(reg, (uint16_t)value, FPGA_OP_SET);
}

int FPGA_Reset(FPGARegisterElement *reg, int value)
{
    if (!reg) return -1;
    return queueRequest(reg, (uint16_t)value, FPGA_OP_RESET);
}

// Returns without waiting for the result: the value reaches the cache when the FPGA thread drains
// the request.
int FPGA_QueueRead(FPGARegisterElement *reg)
{
    if (!reg) return -1;
    int count = queueRequest(reg, 0, FPGA_OP_READ);
    if (count < 0) puts("FPGAInterface: Queue Overflow");
    return count;
}

int FPGA_Read(FPGARegisterElement *reg, uint16_t *out)
{
    if (!reg || !out) return -1;
    lockForRead(&GLOBAL_FPGA_data.valueLock);
    if (reg->reg) *out = reg->reg->value;
    unlockFromRead(&GLOBAL_FPGA_data.valueLock);
    return 0;
}

// A register already polled accepts only a shorter period, so one caller cannot slow down
// another's polling. With 100 in force, 50 is taken and 100 or 200 is refused with -1. A period of
// 0 ends the polling. An accepted call also queues one read immediately.
int FPGA_ScheduleRead(FPGARegisterElement *reg, int periodMs)
{
    if (!reg || !reg->reg || periodMs < 0) return -1;
    lockForWrite(&GLOBAL_FPGA_data.valueLock);
    FPGARegister *r = reg->reg;
    if (r->readPeriodMs > 0 && (uint32_t)periodMs >= r->readPeriodMs) {
        unlockFromWrite(&GLOBAL_FPGA_data.valueLock);
        return -1;
    }
    r->readPeriodMs = (uint32_t)periodMs;
    unlockFromWrite(&GLOBAL_FPGA_data.valueLock);
    // Queued after valueLock is released, so the new period stays in force even if the queue is
    // full and this returns -1.
    return FPGA_QueueRead(reg);
}

// Reads the board directly and leaves the cache untouched. The signed result keeps all 16 bits:
// 0xFFFF comes back as -1, and casting to uint16_t restores 65535.
int16_t FPGADEAMON_ReadRegister(FPGARegisterElement *reg)
{
    RegisterHandle *h = handleOf(reg);
    if (!h) return 0;
    return (int16_t)readHandle(h, reg->reg->mask);
}

int FPGADEAMON_WriteRegister(FPGARegisterElement *reg, int value)
{
    modifyRegister(reg, value, FPGA_OP_WRITE);
    return -1;
}

int FPGADEAMON_SetRegister(FPGARegisterElement *reg, int value)
{
    modifyRegister(reg, value, FPGA_OP_SET);
    return -1;
}

int FPGADEAMON_ResetRegister(FPGARegisterElement *reg, int value)
{
    modifyRegister(reg, value, FPGA_OP_RESET);
    return -1;
}

// Runs one polling and draining pass. Polling comes first, so reads that fall due are performed in
// the same pass if the queue has room.
void FPGA_ProcessTick(void)
{
    FPGAData &d = GLOBAL_FPGA_data;

    // Polling: every board, also those after an empty slot.
    lockForWrite(&d.valueLock);
    uint32_t now = EFBTIME_GetTimeMS();
    for (int slot = 0; slot < FPGA_MAX_BOARDS; slot++) {
        FPGABoard *b = boardAt(slot);
        if (!b) continue;
        int n = b->registers.size;
        FPGARegisterElement *all = static_cast<FPGARegisterElement *>(b->registers.data);
        for (int i = 0; i < n; i++) {
            FPGARegister *r = all[i].reg;
            if (!r || r->readPeriodMs == 0) continue;
            // Strictly greater: with a period of 100, a delta of 100 still waits and 101 queues
            // the read.
            if (EFBTIME_DeltaFrom(now, r->lastReadMs) > r->readPeriodMs) {
                // Takes queueLock while valueLock is held. Code holding queueLock must therefore
                // never take valueLock, or the two could deadlock.
                FPGA_QueueRead(&all[i]);
                // Advanced even when the queue refused the read, so the next attempt comes a full
                // period later instead of on every tick.
                r->lastReadMs = now;
            }
        }
    }
    unlockFromWrite(&d.valueLock);

    // Draining: the waiting requests are taken out in one step and
    // performed without queueLock, so callers can queue meanwhile and no
    // lock is ever held while another is taken here.
    FPGARequest work[FPGA_QUEUE_SIZE];
    int n = 0;
    lockForWrite(&d.queueLock);
    while (d.queueCount > 0) {
        // Cannot overrun work: the ring holds at most FPGA_QUEUE_SIZE requests and the lock keeps
        // new ones out during the copy. Taking them from the head keeps the order in which they
        // were queued.
        work[n++] = d.queue[d.queueHead];
        d.queueHead = (d.queueHead + 1) % FPGA_QUEUE_SIZE;
        d.queueCount--;
    }
    unlockFromWrite(&d.queueLock);
    for (int i = 0; i < n; i++) {
        FPGARegisterElement *e = work[i].element;
        switch (work[i].operation) {
        case FPGA_OP_READ: {
            uint16_t v = (uint16_t)FPGADEAMON_ReadRegister(e);
            // Taken only after the hardware read has finished, so callers of FPGA_Read do not wait
            // for the board.
            lockForWrite(&d.valueLock);
            if (e && e->reg) e->reg->value = v;
            unlockFromWrite(&d.valueLock);
            break;
        }
        case FPGA_OP_WRITE:
            FPGADEAMON_WriteRegister(e, work[i].value);
            break;
        case FPGA_OP_SET:
            FPGADEAMON_SetRegister(e, work[i].value);
            break;
        case FPGA_OP_RESET:
            FPGADEAMON_ResetRegister(e, work[i].value);
            break;
        default:
            break;
        }
    }
}

void *FPGA_runFPGAThread(void *arg)
{
    FPGAData *d = static_cast<FPGAData *>(arg);
    SchedulerTimer *timer = d ? d->timer : nullptr;
    if (!timer) return nullptr;
    int32_t last = 0;
    // In the scheduler's own wait the thread wakes once per firing, by its
    // own clock, and ends the tick itself: no scheduler thread wakes it.
    Scheduler *scheduler = getTimerScheduler(timer);
    while (!stopping()) {
        if (scheduler) {
            const int32_t before = last;
            waitSchedulerTimer(scheduler, timer, &last, 15000);
            if (stopping()) break;
            if (last == before) continue;
        } else {
            lockZENTCondMutexPair(&timer->pair);
            int32_t wait = 15000;
            while (timer->count == last && !stopping()) {
                waitZENTCondForDuration(&timer->pair, wait);
                wait = 13500;
            }
            last = timer->count;
            unlockZENTCondMutexPair(&timer->pair);
            if (stopping()) break;
        }
        FPGA_ProcessTick();
    }
    return nullptr;
}

}  // extern "C"
