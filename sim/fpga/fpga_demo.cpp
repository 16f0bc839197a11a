// kora-fpga-demo: brings up the FPGA interface on the simulated register
// file the way the board main does, and exercises the three kinds of
// access; kora-fpga then shows what reached the registers.
//
//   kora-fpga-demo      (KORA_ROOT / KORA_FPGA_SIM locate the definitions
//                        and the register file)
// Exit status 0 when every write was seen on the boards, else 1.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "EFBVar.h"
#include "FPGAInterface.h"

namespace {

bool waitCached(FPGARegisterElement *e, uint16_t want)
{
    for (int i = 0; i < 500; i++) {
        uint16_t v = 0;
        FPGA_Read(e, &v);
        if (v == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

int main()
{
    EFBVAR_Init();
    FPGA_Init(nullptr);
    FPGA_Start(nullptr);
    int boards = FPGA_GetNumBoards();
    printf("demo: %d board(s) found\n", boards);
    FPGABoard *torso = FPGA_GetBoard(0);
    if (!torso || torso->type != FPGA_BOARD_TORSO || !FPGA_GetBoard(1)) {
        printf("demo: expected a torso board in slot 0 and a head board in slot 1\n");
        return 1;
    }
    // The board main's addition to the torso board: the audio power register.
    FPGA_CreateRegister(GLOBAL_FPGA_data.torsoDefinition, "audio_config", torso->registerCount,
                        torso, 1);

    bool ok = true;
    FPGARegisterElement *control = FPGA_GetRegister("control", 0);
    FPGARegisterElement *dac1 = FPGA_GetRegister("dac1", 0);
    FPGARegisterElement *audio = FPGA_GetRegister("audio_config", 0);
    FPGARegisterElement *fan = FPGA_GetRegister("FAN_DUTY_CYCLE", 1);
    FPGARegisterElement *mon = FPGA_GetRegister("mon_5v", 0);
    FPGARegisterElement *rev = FPGA_GetRegister("major_rev_number", 1);

    FPGA_Write(control, 0x0003);
    FPGA_Set(control, 0x0100);
    FPGA_Write(dac1, 2048);
    FPGADEAMON_WriteRegister(audio, 15);
    FPGADEAMON_WriteRegister(fan, 0x4C);
    FPGADEAMON_ResetRegister(fan, 0x08);
    printf("demo: queued control=0x0003, set control|=0x0100, dac1=2048; wrote audio_config=15,"
           " fan_duty_cycle=0x4c then reset bit 0x08\n");

    FPGA_ScheduleRead(mon, 20);
    FPGA_QueueRead(control);
    ok = waitCached(control, 0x0103) && ok;
    uint16_t monValue = 0, controlValue = 0;
    FPGA_Read(mon, &monValue);
    FPGA_Read(control, &controlValue);
    printf("demo: control read back 0x%04x (queued read), mon_5v polled every 20 ms = %u\n",
           controlValue, monValue);
    printf("demo: head board major_rev_number (direct read) = %d, fan_duty_cycle = 0x%04x\n",
           FPGADEAMON_ReadRegister(rev), (unsigned)(uint16_t)FPGADEAMON_ReadRegister(fan));
    ok = ok && (uint16_t)FPGADEAMON_ReadRegister(fan) == 0x44 &&
         FPGADEAMON_ReadRegister(audio) == 15;

    FPGA_Stop(nullptr);
    FPGA_Destroy();
    printf("demo: FPGA interface stopped and destroyed%s\n", ok ? "" : " (writes missing!)");
    return ok ? 0 : 1;
}
