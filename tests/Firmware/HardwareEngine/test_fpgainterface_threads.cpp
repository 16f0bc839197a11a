// kora-test-labels: threaded
// The FPGA thread on a running scheduler while callers queue, read, poll
// and look registers up, and while the variable store's three tables are
// read and written (an Rx callback queueing FPGA writes, as the voice
// engine does); then destroying the interface under way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/fpga_rig.h"

using fpgarig::cached;
using fpgarig::queueCount;
using fpgarig::Rig;
using fpgarig::waitFor;

namespace {

void writeFromCallback(int, float value, void *ctx)
{
    FPGA_Write(static_cast<FPGARegisterElement *>(ctx), (int)value);
}

TEST(FpgaThreads, CallersStoreAndFpgaThreadTogether)
{
    Rig rig;
    rig.boards({3, 2, 0});
    Scheduler sched;
    ASSERT_EQ(0, initScheduler(&sched));
    ASSERT_EQ(0, EFBVAR_Init());
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, FPGA_Init(&sched));
    pthread_t schedThread;
    ASSERT_EQ(0, startScheduler(&schedThread, &sched));

    FPGARegisterElement *dac[3] = {FPGA_GetRegister("dac1", 0), FPGA_GetRegister("dac2", 0),
                                   FPGA_GetRegister("dac3", 0)};
    FPGARegisterElement *ctl = FPGA_GetRegister("control", 1);
    FPGARegisterElement *fan = FPGA_GetRegister("fan_duty_cycle", 1);
    FPGARegisterElement *mon = FPGA_GetRegister("mon_5v", 0);
    for (auto *e : dac) ASSERT_NE(nullptr, e);
    ASSERT_NE(nullptr, ctl);
    ASSERT_NE(nullptr, fan);
    ASSERT_NE(nullptr, mon);
    int rxFan = EFBVAR_AddRxVariable("HW_FAN", 0, 0, 0);
    EFBVAR_AddRxCallback(rxFan, fan, writeFromCallback);
    int tx = EFBVAR_AddTxVariable("HW_OUT", 0, 0, 0);
    int in = EFBVAR_AddInVariable("HW_IN", 0);

    const int kRounds = 1500;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; r++) {
                while (FPGA_Write(dac[w], r) < 0) std::this_thread::yield();
                if (r % 7 == 0) FPGA_Set(ctl, 1 << (w + 4));
                if (r % 11 == 0) FPGA_Reset(ctl, 1 << (w + 4));
            }
        });
    }
    workers.emplace_back([&] {
        for (int r = 0; r < 300; r++) {
            EFBVAR_SetRxValue(rxFan, (float)r);
            EFBVAR_SetTxValue(tx, (float)r);
            EFBVAR_SetInValue(in, (float)r);
        }
    });
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        uint16_t v;
        float f;
        while (!stop.load()) {
            for (auto *e : dac) FPGA_Read(e, &v);
            FPGADEAMON_ReadRegister(mon);
            EFBVAR_GetRxValue(rxFan, &f);
            EFBVAR_GetTxValue(tx, &f);
            EFBVAR_GetInValue(in, &f);
        }
    });
    readers.emplace_back([&] {
        int period = 50;
        while (!stop.load()) {
            FPGA_ScheduleRead(mon, period);
            if (period > 1) period--;
            FPGA_QueueRead(fan);
            rig.poke(0, rig.torso, "mon_5v", period);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    readers.emplace_back([&] {
        ZENTArray items, infos;
        initZENTArray(&items, 0, 64, (int)sizeof(FPGAKORARegisterItem));
        initZENTArray(&infos, 0, 4, (int)sizeof(FPGAKORAInfo));
        while (!stop.load()) {
            FPGA_GetRegister("MONITORING", 1);
            FPGA_GetKORARegisters(1, &items);
            FPGA_GetAllKORAInfo(&infos);
            items.reset(&items);
            infos.reset(&infos);
            FPGA_GetNumBoards();
        }
        deleteZENTArray(&items);
        deleteZENTArray(&infos);
    });
    // The board main adds its register while all of this goes on.
    ASSERT_EQ(0, FPGA_CreateRegister(GLOBAL_FPGA_data.torsoDefinition, "audio_config", 140,
                                     FPGA_GetBoard(0), 1));
    FPGARegisterElement *audio = FPGA_GetRegister("audio_config", 0);
    ASSERT_NE(nullptr, audio);
    FPGA_ScheduleRead(audio, 5);
    for (auto &t : workers) t.join();
    // Every queued write reaches the board; the last one wins.
    EXPECT_TRUE(waitFor([&] {
        return rig.value(0, rig.torso, "dac1") == kRounds - 1 &&
               rig.value(0, rig.torso, "dac2") == kRounds - 1 &&
               rig.value(0, rig.torso, "dac3") == kRounds - 1;
    }, 10000));
    // Writes from the callback may meet a full queue; reads bring the cache
    // back to what the board holds.
    EXPECT_TRUE(waitFor([&] { return rig.value(1, rig.head, "fan_duty_cycle") == cached(fan); }));
    EXPECT_EQ(kRounds, rig.writes(0, rig.torso, "dac1"));
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(kRounds - 1, cached(dac[0]));
    EXPECT_EQ(300u, GLOBAL_EFBVAR_RxArray.vars[rxFan].updates);

    EXPECT_EQ(0, FPGA_Stop(&sched));
    joinZENTThread(schedThread, nullptr);
    EXPECT_EQ(0, FPGA_Destroy());
    testing::internal::GetCapturedStdout();
    deleteScheduler(&sched);
}

TEST(FpgaThreads, DestroyWhileTheThreadWorks)
{
    Rig rig;
    rig.boards({3, 2, 7, 3, 0});
    Scheduler sched;
    ASSERT_EQ(0, initScheduler(&sched));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, FPGA_Init(&sched));
    pthread_t schedThread;
    ASSERT_EQ(0, startScheduler(&schedThread, &sched));
    // Keep the thread busy polling every register of the board behind the
    // gap (more than the queue holds).
    FPGABoard *b = FPGA_GetBoard(3);
    ASSERT_NE(nullptr, b);
    for (int i = 0; i < b->registers.getSize(&b->registers); i++)
        FPGA_ScheduleRead(static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i)), 1);
    FPGARegisterElement *far = FPGA_GetRegister("mon_5v", 3);
    rig.poke(3, rig.torso, "mon_5v", 42);
    EXPECT_TRUE(waitFor([&] { return cached(far) == 42; }));
    // The scheduler keeps running: FPGA_Destroy itself stops the FPGA thread.
    EXPECT_EQ(0, FPGA_Destroy());
    EXPECT_EQ(nullptr, FPGA_GetBoard(3));
    EXPECT_EQ(0, queueCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); /* timer keeps firing: harmless */
    EXPECT_EQ(0, stopScheduler(&sched));
    joinZENTThread(schedThread, nullptr);
    testing::internal::GetCapturedStdout();
    deleteScheduler(&sched);
}

}  // namespace
