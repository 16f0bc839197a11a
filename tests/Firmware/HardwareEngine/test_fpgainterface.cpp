// kora-test-labels: threaded
// The FPGA interface against the simulated register file: board query,
// register maps, queued, polled and direct access, the FPGA thread driven
// by hand-made timer ticks, and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "EFBTime.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "FPGARegisterMaps.h"
#include "Firmware/HardwareEngine/fpga_rig.h"

using fpgarig::cached;
using fpgarig::queueCount;
using fpgarig::Rig;
using fpgarig::tick;
using fpgarig::waitFor;

namespace {

// Each test gets its own simulated register file and scheduler, but no interface until it calls
// init() with the board types it wants. Except where a test starts the scheduler, nothing runs the
// FPGA thread on its own: requests pile up in the queue until tick() or drain() lets the thread
// work, which is why tests can check the state before and after a request is performed.
class Fpga : public ::testing::Test {
protected:
    Rig rig;
    Scheduler sched;
    std::string initOutput;

    void SetUp() override { ASSERT_EQ(0, initScheduler(&sched)); }

    // The board types go into the register file first, because FPGA_Init queries the slots and
    // creates the boards from what it reads there. A test may call this more than once, since
    // FPGA_Init tears down a live interface. A failed ASSERT in here leaves only this helper, not
    // the test that called it.
    void init(const std::vector<int> &types)
    {
        rig.boards(types);
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, FPGA_Init(&sched));
        initOutput = testing::internal::GetCapturedStdout();
    }

    // The interface goes before the scheduler because its timer is registered there. Tests that
    // already called FPGA_Destroy pass too, as a second call also returns 0.
    void TearDown() override
    {
        EXPECT_EQ(0, FPGA_Destroy());
        deleteScheduler(&sched);
    }

    // A missing register is recorded as a failure but nullptr is still returned, so a test that
    // goes on to dereference the result stops only if it has its own ASSERT_NE.
    FPGARegisterElement *reg(const char *name, int slot)
    {
        FPGARegisterElement *e = FPGA_GetRegister(name, slot);
        EXPECT_NE(nullptr, e) << name << " slot " << slot;
        return e;
    }

    // Ticks until the queue is empty and the last request was performed
    // (seen through cond), within bounds.
    bool drain(const std::function<bool()> &cond = [] { return true; })
    {
        // An empty queue alone does not show that the last request has taken effect, so callers
        // that check a result pass a cond looking at that result. With the default cond only the
        // queue is awaited.
        return waitFor([&] {
            tick();
            return queueCount() == 0 && cond();
        });
    }
};

TEST_F(Fpga, BoardQueryFindsTheSlots)
{
    // The scan ends at the first slot of type 0, while an unknown type is skipped. For {2, 7, 3,
    // 0} it reads four slots and creates boards in 0 and 2, yet the board count is 1 because
    // counting stops at the gap in slot 1. For {0, 3} one read ends the scan and the board in slot
    // 1 is never found. A full rack ends after eight reads without any 0.
    struct Case {
        std::vector<int> types;
        int slotsRead;
        int numBoards;
        std::vector<int> slotTypes; /* type per slot, 0 = empty */
    } cases[] = {
        {{3, 2, 0}, 3, 2, {3, 2, 0, 0, 0, 0, 0, 0}},
        {{0, 3}, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{2, 7, 3, 0}, 4, 1, {2, 0, 3, 0, 0, 0, 0, 0}}, /* unknown type leaves a gap */
        {{3, 3, 3, 3, 2, 2, 2, 2}, 8, 8, {3, 3, 3, 3, 2, 2, 2, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.types));
        std::vector<int> all(c.types);
        // Padding to eight entries makes each case state the type of every slot, so no board of
        // the case before can remain in the register file.
        all.resize(8, 0);
        init(all);
        EXPECT_EQ(c.numBoards, FPGA_GetNumBoards());
        for (int s = 0; s < 8; s++) {
            FPGABoard *b = FPGA_GetBoard(s);
            if (c.slotTypes[(size_t)s] == 0) {
                EXPECT_EQ(nullptr, b) << s;
                continue;
            }
            ASSERT_NE(nullptr, b) << s;
            EXPECT_EQ(c.slotTypes[(size_t)s], b->type);
            EXPECT_EQ(1 << s, b->mask);
            int n = b->type == FPGA_BOARD_TORSO ? 140 : 88;
            EXPECT_EQ(n, b->registerCount);
            EXPECT_EQ(n, b->registers.getSize(&b->registers));
        }
        // Asking again reads the same slots and keeps the boards.
        FPGABoard *first = FPGA_GetBoard(0);
        testing::internal::CaptureStdout();
        // The result is the number of slots read, not of boards found: 3 for {3, 2, 0}, where the
        // terminating empty slot counts as well. The unchanged pointer shows that an occupied slot
        // is not allocated again, so register pointers already handed out stay valid.
        EXPECT_EQ(c.slotsRead, FPGA_QueryBoards());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(first, FPGA_GetBoard(0));
        EXPECT_EQ(0, FPGA_Destroy());
        EXPECT_EQ(0, FPGA_GetNumBoards());
    }
}

TEST_F(Fpga, InitMessages)
{
    init({3, 2, 0});
    // The whole text is compared, so an added, missing or reordered message fails. Only the torso
    // board reports its allocation and register count; the head board prints a single line.
    EXPECT_EQ("FPGA: Init\n"
              "FPGAInterface: Torso I/O board\n"
              "FPGA Interface: allocate board\n"
              "FPGA Interface: Board allocated create registers\n"
              "FPGA Interface: Registers created 140\n"
              "FPGAInterface: Head I/O board\n"
              "FPGA: End Init\n",
              initOutput);
    ASSERT_NE(nullptr, GLOBAL_FPGA_data.timer);
    EXPECT_STREQ("FPGA Interface", GLOBAL_FPGA_data.timer->name);
    EXPECT_EQ(12000, GLOBAL_FPGA_data.timer->period);
    EXPECT_EQ(GLOBAL_FPGA_data.timer, getTimerByName(&sched, "FPGA Interface"));
}

TEST_F(Fpga, BoardCreationRefusesBadAndTakenSlots)
{
    init({3, 0});
    // Valid slots are 0 to 7, so 8 is the first one past the end.
    for (int bad : {-1, 8, 9, 100}) {
        EXPECT_EQ(-1, FPGA_InitTorsoIORegisters(bad)) << bad;
        EXPECT_EQ(-1, FPGA_InitHeadIORegisters(bad)) << bad;
        EXPECT_EQ(nullptr, FPGA_GetBoard(bad)) << bad;
    }
    testing::internal::CaptureStdout();
    // An occupied slot gives 0 and keeps its board, unlike the -1 for a slot out of range. On
    // success the result is the number of registers created, 88 for a head board and 140 for a
    // torso board.
    EXPECT_EQ(0, FPGA_InitHeadIORegisters(0)); /* taken */
    EXPECT_EQ(88, FPGA_InitHeadIORegisters(3));
    EXPECT_EQ(140, FPGA_InitTorsoIORegisters(5));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("Registers created 140"));
    EXPECT_EQ(FPGA_BOARD_TORSO, FPGA_GetBoard(0)->type);
    EXPECT_EQ(FPGA_BOARD_HEAD, FPGA_GetBoard(3)->type);
    // Boards now sit in slots 0, 3 and 5, but slot 1 is empty and ends the count.
    EXPECT_EQ(1, FPGA_GetNumBoards()); /* counted up to the first empty slot */
    EXPECT_EQ(-1, FPGA_CreateRegister(rig.torso, "x", 0, nullptr, 1));
    EXPECT_EQ(-1, FPGA_CreateRegister(rig.torso, nullptr, 0, FPGA_GetBoard(0), 1));
}

TEST_F(Fpga, RegisterMapsByIndexAndKey)
{
    init({3, 2, 0});
    struct Case {
        int slot;
        int index;
        const char *name;
    } cases[] = {
        {0, 0, "major_rev_number"},      {0, 3, "board_type"},
        {0, 12, "errors"},               {0, 67, "pneumatic_valves_enable"},
        {0, 68, "audio_dac1_write_addr_data"}, {0, 94, "audio_dac9_read_data"},
        {0, 95, "audio_dac_gpio"},       {0, 108, "ddr3_data_read_byte0"},
        {0, 139, "audio_channel_loop_mode"},   {1, 25, "right_eye_dilation_motor_control"},
        {1, 29, "right_eye_blink_motor_control"}, {1, 56, "left_eye_tilt_motor_status"},
        {1, 57, "right_eye_dilation_motor_vref"}, {1, 64, "left_eye_tilt_motor_vref"},
        {1, 87, "ir_gesture_sensor_i2c_address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FPGABoard *b = FPGA_GetBoard(c.slot);
        ASSERT_NE(nullptr, b);
        auto *e = static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, c.index));
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ(c.name, e->reg->name);
        // The key holds the register index in its low 16 bits and the slot's mask above them.
        // Index 25 in slot 1 gives 25 + (2 << 16) = 131097, so equal indexes on different boards
        // never share a key.
        EXPECT_EQ((uint32_t)c.index + ((uint32_t)(1 << c.slot) << 16), e->key);
        EXPECT_EQ(c.index, e->reg->index);
        EXPECT_EQ(1 << c.slot, e->reg->mask);
        EXPECT_NE(nullptr, e->reg->handle);
        EXPECT_EQ(0u, e->reg->readPeriodMs);
        EXPECT_EQ(e, FPGA_GetRegister(c.name, c.slot));
    }
    // Torso indexes run from 0 to 139, so 140 is the first without a name.
    EXPECT_EQ(nullptr, FPGA_GetTorsoRegisterName(140));
    EXPECT_EQ(nullptr, FPGA_GetHeadRegisterName(-1));
}

TEST_F(Fpga, NameLookupIsPerSlotAndIgnoresCase)
{
    init({3, 2, 0});
    // One name can have a different index on each board type: mon_12v is 23 on the torso and 18 on
    // the head. fan_duty_cycle exists on the head only, slot 2 is empty here, and 8, 9 and -1 are
    // no slots at all; each of these gives nullptr rather than a register of another board.
    struct Case {
        const char *name;
        int slot;
        int index; /* -1: not found */
    } cases[] = {
        {"MONITORING", 1, 10}, {"monitoring", 0, 10}, {"Mon_12V", 0, 23},
        {"mon_12v", 1, 18},    {"software_resets", 0, 31}, {"software_resets", 1, 23},
        {"accelerometer_read_data", 0, 36}, {"accelerometer_read_data", 1, 79},
        {"fan_duty_cycle", 0, -1},          {"fan_duty_cycle", 1, 74},
        {"monitoring", 2, -1},              {"monitoring", 8, -1},
        {"monitoring", 9, -1},              {"monitoring", -1, -1},
        {"no_such_register", 0, -1},        {"", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " slot " + std::to_string(c.slot));
        FPGARegisterElement *e = FPGA_GetRegister(c.name, c.slot);
        if (c.index < 0) {
            EXPECT_EQ(nullptr, e);
        } else {
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(c.index, e->reg->index);
            EXPECT_EQ(1 << c.slot, e->reg->mask);
        }
    }
    EXPECT_EQ(nullptr, FPGA_GetRegister(nullptr, 0));
}

TEST_F(Fpga, ReservedRegistersHaveNoHandle)
{
    init({3, 2, 0});
    // Every other register of both tables is in its board's definition.
    for (int slot : {0, 1}) {
        FPGABoard *b = FPGA_GetBoard(slot);
        ASSERT_NE(nullptr, b);
        for (int i = 0; i < b->registers.getSize(&b->registers); i++) {
            auto *e = static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i));
            // Indexes 4 to 9 are the registers named reserved_1 to reserved_6, hence the 3 + i
            // further down.
            bool reserved = i >= 4 && i <= 9;
            EXPECT_EQ(reserved, e->reg->handle == nullptr) << slot << " " << e->reg->name;
        }
    }
    for (int slot : {0, 1}) {
        for (int i = 1; i <= 6; i++) {
            std::string n = "reserved_" + std::to_string(i);
            FPGARegisterElement *e = reg(n.c_str(), slot);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(nullptr, e->reg->handle);
            EXPECT_EQ(3 + i, e->reg->index);
        }
    }
    FPGARegisterElement *r3 = reg("reserved_3", 0);
    // The rig puts something at the word behind it: the register still reads 0.
    pokeFpgaRegister(rig.regs, 0, 6, 99);
    // The log count is taken before any access through the interface. Finding it unchanged later
    // proves that neither the direct calls nor the queued ones touched the register file.
    uint32_t before = getFpgaRegisterLogCount(rig.regs);
    EXPECT_EQ(0, FPGADEAMON_ReadRegister(r3));
    EXPECT_EQ(-1, FPGADEAMON_WriteRegister(r3, 5));
    FPGADEAMON_SetRegister(r3, 5);
    FPGADEAMON_ResetRegister(r3, 5);
    EXPECT_EQ(before, getFpgaRegisterLogCount(rig.regs)); /* never reached the library */
    EXPECT_EQ(99, peekFpgaRegister(rig.regs, 0, 6));
    // Queued: the cache takes the write, a read brings back 0.
    EXPECT_EQ(1, FPGA_Write(r3, 5));
    EXPECT_EQ(5, cached(r3));
    EXPECT_EQ(2, FPGA_QueueRead(r3));
    EXPECT_TRUE(drain([&] { return cached(r3) == 0; }));
    EXPECT_EQ(before, getFpgaRegisterLogCount(rig.regs));
}

TEST_F(Fpga, WriteIsCachedAtOnceAndReachesTheBoardOnATick)
{
    init({3, 2, 0});
    FPGARegisterElement *dac = reg("dac1", 0);
    EXPECT_EQ(1, FPGA_Write(dac, 7));
    EXPECT_EQ(7, cached(dac));
    EXPECT_EQ(0, rig.value(0, rig.torso, "dac1")); /* the thread has not run */
    EXPECT_EQ(0, rig.writes(0, rig.torso, "dac1"));
    EXPECT_TRUE(drain([&] { return rig.value(0, rig.torso, "dac1") == 7; }));
    EXPECT_EQ(1, rig.writes(0, rig.torso, "dac1"));
    EXPECT_EQ(0, rig.value(1, rig.torso, "dac1")); /* the same word of the next slot is untouched */

    // Same name on two boards: each write goes to its own slot.
    FPGARegisterElement *t = reg("control", 0), *h = reg("control", 1);
    FPGA_Write(t, 0x11);
    FPGA_Write(h, 0x22);
    // Waiting for the head board's write is enough: the torso board's write was queued before it
    // and is therefore already done.
    EXPECT_TRUE(drain([&] { return rig.value(1, rig.head, "control") == 0x22; }));
    EXPECT_EQ(0x11, rig.value(0, rig.torso, "control"));
}

TEST_F(Fpga, SetAndResetAreOrAndAndNot)
{
    init({3, 0});
    FPGARegisterElement *c = reg("control", 0);
    // Traced through: 0x00F0 | 0x000F = 0x00FF, and 0x00FF & ~0x0030 = 0x00CF after the two queued
    // requests. The direct calls then give 0x00CF | 0x8000 = 0x80CF and 0x80CF & ~0x0001 = 0x80CE.
    rig.poke(0, rig.torso, "control", 0x00F0);
    FPGA_Set(c, 0x000F);
    FPGA_Reset(c, 0x0030);
    EXPECT_TRUE(drain([&] { return rig.writes(0, rig.torso, "control") == 2; }));
    EXPECT_EQ(0x00CF, rig.value(0, rig.torso, "control"));
    FPGADEAMON_SetRegister(c, 0x8000);
    FPGADEAMON_ResetRegister(c, 0x0001);
    EXPECT_EQ(0x80CE, rig.value(0, rig.torso, "control"));
    FPGADEAMON_WriteRegister(c, 0x1234);
    EXPECT_EQ(0x1234, rig.value(0, rig.torso, "control"));
    EXPECT_EQ(0, cached(c)); /* neither sets nor direct access touch the cache */
}

TEST_F(Fpga, DirectAndQueuedReads)
{
    init({3, 2, 0});
    FPGARegisterElement *fan = reg("fan_tach_speed", 1);
    rig.poke(1, rig.head, "fan_tach_speed", 0xFFFE);
    // The same word reads differently by path: the direct read returns it signed, so 0xFFFE is -2,
    // while the cache keeps the unsigned 16-bit value 0xFFFE.
    EXPECT_EQ(-2, FPGADEAMON_ReadRegister(fan)); /* signed 16-bit */
    EXPECT_EQ(0, cached(fan));                   /* direct reads leave the cache */
    EXPECT_EQ(1, FPGA_QueueRead(fan));
    EXPECT_TRUE(drain([&] { return cached(fan) == 0xFFFE; }));
    EXPECT_EQ(0, FPGADEAMON_ReadRegister(nullptr));
    FPGARegisterElement orphan = {0, nullptr};
    EXPECT_EQ(0, FPGADEAMON_ReadRegister(&orphan));
    // 77 is a marker: for an element without a register FPGA_Read returns 0 but leaves the output
    // untouched, so a return of 0 does not prove that a value was delivered.
    uint16_t v = 77;
    EXPECT_EQ(0, FPGA_Read(&orphan, &v));
    EXPECT_EQ(77, v);
}

TEST_F(Fpga, QueueHolds100Requests)
{
    init({3, 0});
    FPGARegisterElement *dac = reg("dac2", 0);
    // No tick runs in this loop, so the returned queue length equals i. Writes to the same
    // register are not merged; each takes its own place, which the 100 board writes counted below
    // confirm.
    for (int i = 1; i <= 100; i++) ASSERT_EQ(i, FPGA_Write(dac, i));
    // The 101st is refused, whatever its kind, and a refused write leaves
    // the cache with what will reach the board.
    EXPECT_EQ(-1, FPGA_Write(dac, 555));
    EXPECT_EQ(100, cached(dac));
    EXPECT_EQ(-1, FPGA_Set(dac, 1));
    EXPECT_EQ(-1, FPGA_Reset(dac, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, FPGA_QueueRead(dac));
    EXPECT_EQ("FPGAInterface: Queue Overflow\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, FPGA_Write(dac, 556));
    // The thread works them off in order: the board ends at the last value.
    EXPECT_TRUE(drain([&] { return rig.writes(0, rig.torso, "dac2") == 100; }));
    EXPECT_EQ(100, rig.value(0, rig.torso, "dac2"));
    EXPECT_EQ(1, FPGA_Write(dac, 5));
}

TEST_F(Fpga, ScheduleReadRules)
{
    init({3, 0});
    FPGARegisterElement *adc = reg("mon_adc1", 0);
    // Once a period is set, only a shorter one is accepted. After 500, both 800 and another 500
    // are refused, 200 replaces it, and 199 replaces that. A negative period is refused and leaves
    // the current one in force, so the fastest poll asked for wins.
    struct Step {
        int period;
        bool accepted;
        uint32_t periodAfter;
    } steps[] = {
        {500, true, 500}, {800, false, 500}, {500, false, 500},
        {200, true, 200}, {-5, false, 200},  {199, true, 199},
    };
    int queued = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.period);
        int rc = FPGA_ScheduleRead(adc, s.period);
        if (s.accepted) {
            // Nothing ticks in this test, so the queue grows by one for each accepted period, and
            // a refused one adds nothing.
            EXPECT_EQ(++queued, rc); /* an immediate read was queued */
        } else {
            EXPECT_EQ(-1, rc);
        }
        EXPECT_EQ(s.periodAfter, adc->reg->readPeriodMs);
    }
    EXPECT_EQ(-1, FPGA_ScheduleRead(nullptr, 100));
    FPGARegisterElement orphan = {0, nullptr};
    EXPECT_EQ(-1, FPGA_ScheduleRead(&orphan, 100));
    // The first period on a fresh register may be anything, even 0.
    EXPECT_EQ(queued + 1, FPGA_ScheduleRead(reg("mon_adc2", 0), 0));
}

TEST_F(Fpga, PolledRegistersFollowTheBoard)
{
    // Type 7 is unknown, so slot 2 stays empty and FPGA_GetNumBoards would stop at 2. Polling has
    // to visit slot 3 all the same; a loop bounded by that count would never refresh the second
    // torso board.
    init({3, 2, 7, 3, 0}); /* the torso board in slot 3 sits behind a gap */
    FPGARegisterElement *near = reg("mon_5v", 0);
    FPGARegisterElement *far = reg("mon_5v", 3);
    rig.poke(0, rig.torso, "mon_5v", 100);
    rig.poke(3, rig.torso, "mon_5v", 300);
    ASSERT_EQ(1, FPGA_ScheduleRead(near, 20));
    ASSERT_EQ(2, FPGA_ScheduleRead(far, 20));
    EXPECT_TRUE(drain([&] { return cached(near) == 100 && cached(far) == 300; }));
    // The board changes; polls pick it up once the period has passed.
    rig.poke(0, rig.torso, "mon_5v", 101);
    rig.poke(3, rig.torso, "mon_5v", 301);
    EXPECT_TRUE(waitFor([&] {
        tick();
        return cached(near) == 101 && cached(far) == 301;
    }));
    // The FPGA thread is still alive and updates the read time, so the field is copied out under
    // the value lock. The 5000 below is a loose bound that only shows the stamp is recent.
    lockForRead(&GLOBAL_FPGA_data.valueLock);
    uint32_t last = far->reg->lastReadMs;
    unlockFromRead(&GLOBAL_FPGA_data.valueLock);
    EXPECT_LT(EFBTIME_GetDelta(last), 5000u);
    // An unpolled register is never read by the thread.
    EXPECT_EQ(0, rig.reads(0, rig.torso, "mon_3v3"));
}

TEST_F(Fpga, KoraQueries)
{
    init({3, 2, 2, 0});
    ZENTArray items;
    // The element size must match the item type the query appends. The array made with size 4
    // further down is refused and stays empty.
    ASSERT_EQ(0, initZENTArray(&items, 0, 16, (int)sizeof(FPGAKORARegisterItem)));
    // The argument is a board mask, not a slot number: 4 is 1 << 2 and selects slot 2.
    EXPECT_EQ(0, FPGA_GetKORARegisters(4, &items));
    ASSERT_EQ(88, items.getSize(&items));
    for (int i = 0; i < 88; i++) {
        auto *it = static_cast<FPGAKORARegisterItem *>(items.get(&items, i));
        EXPECT_EQ((uint32_t)i + (4u << 16), it->key);
        EXPECT_EQ(it->key, it->element->key);
        EXPECT_EQ(4, it->element->reg->mask);
    }
    items.reset(&items);
    EXPECT_EQ(0, FPGA_GetKORARegisters(3, &items)); /* log2 truncated: slot 1 */
    EXPECT_EQ(88, items.getSize(&items));
    items.reset(&items);
    // 0 and -1 select no board, 8 means slot 3, which is empty here, and 256, 257 and 1 << 20 lie
    // beyond slot 7. Each is refused without adding items.
    for (int bad : {0, -1, 8, 256, 257, 1 << 20}) {
        EXPECT_EQ(-1, FPGA_GetKORARegisters(bad, &items)) << bad;
    }
    EXPECT_EQ(0, items.getSize(&items));
    EXPECT_EQ(-1, FPGA_GetKORARegisters(1, nullptr));
    ZENTArray wrong;
    ASSERT_EQ(0, initZENTArray(&wrong, 0, 16, 4));
    EXPECT_EQ(-1, FPGA_GetKORARegisters(1, &wrong));
    EXPECT_EQ(-1, FPGA_GetAllKORAInfo(&wrong));
    EXPECT_EQ(0, wrong.getSize(&wrong));

    ZENTArray infos;
    ASSERT_EQ(0, initZENTArray(&infos, 0, 4, (int)sizeof(FPGAKORAInfo)));
    EXPECT_EQ(0, FPGA_GetAllKORAInfo(&infos));
    ASSERT_EQ(3, infos.getSize(&infos));
    struct {
        int code;
        const char *name;
        // Each name ends in board type and slot, and the mask is 1 << slot. The two head boards
        // share a code, so only slot and mask tell them apart.
        int mask;
    } want[] = {{257, "KORA Torso IO 3 - 0", 1},
                {258, "KORA Head IO 2 - 1", 2},
                {258, "KORA Head IO 2 - 2", 4}};
    for (int i = 0; i < 3; i++) {
        auto *info = static_cast<FPGAKORAInfo *>(infos.get(&infos, i));
        EXPECT_EQ(want[i].code, info->code);
        EXPECT_STREQ(want[i].name, info->name);
        EXPECT_STREQ(want[i].name, info->description);
        EXPECT_EQ(want[i].mask, info->mask);
    }
    EXPECT_EQ(-1, FPGA_GetAllKORAInfo(nullptr));
    deleteZENTArray(&items);
    deleteZENTArray(&wrong);
    deleteZENTArray(&infos);
}

TEST_F(Fpga, AddedRegisterDoesNotMoveTheOthers)
{
    init({3, 0});
    FPGABoard *b = FPGA_GetBoard(0);
    FPGARegisterElement *first = reg("major_rev_number", 0);
    // Callers keep pointers to elements inside this array, so adding a register must not
    // reallocate it; otherwise every pointer held so far would dangle.
    void *storage = b->registers.data;
    ASSERT_EQ(0, FPGA_CreateRegister(GLOBAL_FPGA_data.torsoDefinition, "audio_config", 140, b, 1));
    EXPECT_EQ(storage, b->registers.data);
    EXPECT_EQ(first, FPGA_GetRegister("major_rev_number", 0));
    FPGARegisterElement *audio = reg("audio_config", 0);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(140u + (1u << 16), audio->key);
    FPGADEAMON_WriteRegister(audio, 15);
    EXPECT_EQ(15, rig.value(0, rig.torso, "audio_config"));
}

TEST_F(Fpga, NullArguments)
{
    init({3, 0});
    FPGARegisterElement *c = reg("control", 0);
    uint16_t v = 0;
    EXPECT_EQ(-1, FPGA_Read(nullptr, &v));
    EXPECT_EQ(-1, FPGA_Read(c, nullptr));
    EXPECT_EQ(-1, FPGA_Write(nullptr, 1));
    EXPECT_EQ(-1, FPGA_Set(nullptr, 1));
    EXPECT_EQ(-1, FPGA_Reset(nullptr, 1));
    EXPECT_EQ(-1, FPGA_QueueRead(nullptr));
    EXPECT_EQ(-1, FPGADEAMON_WriteRegister(nullptr, 1));
    EXPECT_EQ(0, queueCount());
    EXPECT_EQ(0, FPGA_UpdateFirmware());
    EXPECT_EQ(0, FPGA_ResetKORA());
}

TEST_F(Fpga, RealSchedulerDrivesTheThread)
{
    init({3, 0});
    pthread_t thread;
    ASSERT_EQ(0, startScheduler(&thread, &sched));
    FPGARegisterElement *c = reg("gpio", 0);
    // The scheduler's thread is already running and may take requests at any moment, so only a
    // lower bound is checked.
    EXPECT_GE(FPGA_Write(c, 0x55), 1);
    EXPECT_TRUE(waitFor([&] { return rig.value(0, rig.torso, "gpio") == 0x55; }));
    // The join waits for the scheduler thread to end, so FPGA_Stop comes first. Both must be done
    // before TearDown deletes the scheduler that thread uses.
    EXPECT_EQ(0, FPGA_Stop(&sched));
    joinZENTThread(thread, nullptr);
}

TEST_F(Fpga, DestroyStopsTheThreadAndInitStartsOver)
{
    init({3, 2, 0});
    FPGARegisterElement *c = reg("control", 0);
    FPGA_Write(c, 3);
    auto start = std::chrono::steady_clock::now();
    // No tick ever arrives in this test, so FPGA_Destroy has to end a waiting thread by itself.
    // The time limit catches a shutdown that hangs until something else wakes it.
    EXPECT_EQ(0, FPGA_Destroy());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(nullptr, GLOBAL_FPGA_data.timer);
    EXPECT_EQ(0, queueCount()); /* queued pointers were dropped with the boards */
    EXPECT_EQ(nullptr, FPGA_GetBoard(0));
    EXPECT_EQ(0, rig.writes(0, rig.torso, "control"));
    EXPECT_EQ(0, FPGA_Destroy()); /* twice is harmless */
    init({2, 0});
    EXPECT_EQ(FPGA_BOARD_HEAD, FPGA_GetBoard(0)->type);
    // A live interface is torn down by a second FPGA_Init.
    init({3, 0});
    EXPECT_EQ(FPGA_BOARD_TORSO, FPGA_GetBoard(0)->type);
    EXPECT_EQ(1, FPGA_GetNumBoards());
}

// Init and destroy, round after round on one running scheduler (more
// rounds than it has timer slots): every round's FPGA thread starts, its
// queued writes reach the register file, and no timer is left behind.
TEST_F(Fpga, InitAfterDestroyRoundAfterRound)
{
    pthread_t thread;
    ASSERT_EQ(0, startScheduler(&thread, &sched));
    for (int round = 1; round <= 30; round++) {
        SCOPED_TRACE(round);
        init({3, 0});
        ASSERT_NE(nullptr, getTimerByName(&sched, FPGA_TIMER_NAME));
        FPGARegisterElement *gpio = reg("gpio", 0);
        ASSERT_NE(nullptr, gpio);
        // The value differs in each round, 0x101 and then 0x102, because the register file
        // outlives the interface. With a constant value the wait below could be satisfied by what
        // the previous round wrote.
        EXPECT_GE(FPGA_Write(gpio, 0x100 + round), 1);
        EXPECT_TRUE(waitFor([&] { return rig.value(0, rig.torso, "gpio") == 0x100 + round; }))
            << "the queued write never reached the board";
        EXPECT_EQ(0, FPGA_Destroy());
        EXPECT_EQ(nullptr, getTimerByName(&sched, FPGA_TIMER_NAME));
    }
    for (int i = 0; i < SCHEDULER_MAX_TIMERS; i++) EXPECT_EQ(nullptr, getTimerByIndex(&sched, i)) << i;
    EXPECT_EQ(0, FPGA_Stop(&sched));
    joinZENTThread(thread, nullptr);
}

TEST(FpgaDefinitionsTest, MissingOrMalformedDefinitionsGiveAnInterfaceWithoutHandles)
{
    const std::string good = "good";
    // A missing or malformed file on either side is a definition error, but the accessor error
    // appears only where the torso definition is unusable. The "bad entries" file parses, so no
    // error is printed, yet its board_type has no usable address and the board in slot 0 is not
    // found.
    struct Case {
        const char *what;
        const char *head;  /* nullptr: missing; "good": the shipped file */
        const char *torso;
        bool definitionError;
        bool accessorError;
        int boards;
    } cases[] = {
        {"both missing", nullptr, nullptr, true, true, 0},
        {"head missing", nullptr, "good", true, false, 0},
        {"torso missing", "good", nullptr, true, true, 0},
        {"malformed", "<registerDefinition><register name=", "good", true, false, 0},
        {"wrong root", "<something/>", "<other/>", true, true, 0},
        {"bad entries", "<registerDefinition><register name='board_type' address='zz'/>"
                        "<register address='1'/></registerDefinition>",
         "good", false, false, 0},
        {"both good", "good", "good", false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(false);
        Scheduler sched;
        ASSERT_EQ(0, initScheduler(&sched));
        std::string src = std::string(KORA_SOURCE_DIR) + "/sim/fpga/";
        // A nullptr returns before the comparison, which needs a real string, and leaves the file
        // absent. The word "good" is replaced by the contents of the shipped definition, and other
        // text is written as it stands. The files must be in place before FPGA_Init reads them.
        auto put = [&](const char *content, const char *file) {
            if (!content) return;
            std::string text = good == content ? fpgarig::readFile(src + file) : content;
            fpgarig::writeFile(rig.root + "/FPGA/" + file, text);
        };
        put(c.head, "KoraIoHead.xml");
        put(c.torso, "KoraIoTorso.xml");
        rig.boards({3, 0});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, FPGA_Init(&sched));
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.definitionError,
                  out.find("FPGAInterface: Error creating FPGA Definition\n") != std::string::npos);
        EXPECT_EQ(c.accessorError,
                  out.find("FPGA Interface: Error create FPGA Accessor\n") != std::string::npos);
        EXPECT_NE(std::string::npos, out.find("FPGA: End Init\n"));
        EXPECT_EQ(c.boards, FPGA_GetNumBoards());
        // Boards made by hand still work, with whatever handles there are.
        testing::internal::CaptureStdout();
        // Slot 4 is free in every case. The register names come from the built-in table, so all
        // 140 are created even when no definition could be loaded; only their handles depend on
        // the files.
        EXPECT_EQ(140, FPGA_InitTorsoIORegisters(4));
        testing::internal::GetCapturedStdout();
        FPGARegisterElement *ctl = FPGA_GetRegister("control", 4);
        ASSERT_NE(nullptr, ctl);
        // The result is not checked because it depends on the case: without a handle the write is
        // refused. The queued write that follows is accepted and cached either way.
        FPGADEAMON_WriteRegister(ctl, 9);
        EXPECT_EQ(1, FPGA_Write(ctl, 10));
        EXPECT_EQ(10, cached(ctl));
        // Only the queue is awaited, since a register without a handle leaves nothing to see in
        // the register file.
        EXPECT_TRUE(waitFor([&] {
            tick();
            return queueCount() == 0;
        }));
        // This test has no fixture, so it tears down each case itself, again the interface before
        // its scheduler.
        EXPECT_EQ(0, FPGA_Destroy());
        deleteScheduler(&sched);
    }
}

}  // namespace
