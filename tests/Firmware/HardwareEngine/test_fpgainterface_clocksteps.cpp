// kora-test-labels: threaded
// kora-test-timeout: 120
// The FPGA thread on a running scheduler while the wall clock is set
// forward and back: queued writes keep reaching the board. This program
// defines gettimeofday itself, so every caller in the process sees the real
// wall clock plus an offset the test moves, as after an operator or a time
// source set the clock.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "FPGAInterface.h"
#include "Firmware/HardwareEngine/fpga_rig.h"

#include "CoreServiceSDK/FundamentLib/wall_clock_offset.h"

namespace {

using fpgarig::Rig;
using fpgarig::waitFor;

// Steps in both directions, the 1-hour step and its correction first: each
// time a value written after the step reaches the register file, and so do
// the next ones, round after round (the rhythm goes on, not one late tick).
TEST(FpgaClockStep, QueuedWritesReachTheBoardAfterStepsBothWays)
{
    Rig rig;
    Scheduler sched;
    ASSERT_EQ(0, initScheduler(&sched));
    rig.boards({3, 0});
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, FPGA_Init(&sched));
    testing::internal::GetCapturedStdout();
    FPGARegisterElement *gpio = FPGA_GetRegister("gpio", 0);
    ASSERT_NE(nullptr, gpio);
    pthread_t thread;
    ASSERT_EQ(0, startScheduler(&thread, &sched));

    struct Step {
        const char *what;
        int64_t offsetUs; // wall clock against the real one after the step
    } const steps[] = {
        {"none yet", 0},
        {"forward one hour", 3600LL * 1000000},
        {"back again (the correction)", 0},
        {"back one hour", -3600LL * 1000000},
        {"back a minute more", -3660LL * 1000000},
    };
    int value = 0x100;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        gWallOffsetUs = st.offsetUs;
        for (int round = 0; round < 5; round++) {
            ++value;
            ASSERT_GE(FPGA_Write(gpio, static_cast<uint16_t>(value)), 1);
            // A tick comes every 12 ms: two seconds is a lot of them.
            ASSERT_TRUE(waitFor([&] { return rig.value(0, rig.torso, "gpio") == value; }, 2000))
                << "write " << value << " never reached the board; it holds "
                << rig.value(0, rig.torso, "gpio");
        }
    }
    gWallOffsetUs = 0;
    EXPECT_EQ(0, FPGA_Stop(&sched));
    joinZENTThread(thread, nullptr);
    EXPECT_EQ(0, FPGA_Destroy());
    deleteScheduler(&sched);
}

} // namespace
