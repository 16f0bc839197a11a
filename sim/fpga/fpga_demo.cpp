// kora-fpga-demo: brings up the FPGA interface on the simulated register
// file the way the board main does, and exercises the three kinds of
// access; kora-fpga then shows what reached the registers.
//
//   kora-fpga-demo      (KORA_ROOT / KORA_FPGA_SIM locate the definitions
//                        and the register file)
// Exit status 0 when every write was seen on the boards, 1 when not or when
// the definitions or the register file cannot be opened, 2 for bad usage.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <thread>

#include "BoardPath.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "FpgaRegisterFile.h"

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

const char kUsage[] =
    "usage: kora-fpga-demo\n"
    "  Brings the FPGA interface up on the simulated register file with a torso\n"
    "  board in slot 0 and a head board in slot 1 (see kora-fpga board), writes,\n"
    "  sets, resets and reads some registers, and checks what reached them.\n"
    "  KORA_ROOT locates FPGA/KoraIoHead.xml and FPGA/KoraIoTorso.xml;\n"
    "  KORA_FPGA_SIM (else $KORA_ROOT/FPGA/fpga-sim.regs) the register file.\n";

// What the FPGA interface is going to open, checked first so that a missing
// file is named with its reason instead of showing up as missing boards.
bool inputsReadable()
{
    bool ok = true;
    for (const char *file : {"/FPGA/KoraIoHead.xml", "/FPGA/KoraIoTorso.xml"}) {
        char path[BOARDPATH_MAX];
        BOARDPATH_Make(path, sizeof path, file);
        if (access(path, R_OK) != 0) {
            fprintf(stderr, "kora-fpga-demo: %s: %s\n", path, strerror(errno));
            ok = false;
        }
    }
    errno = 0;
    FpgaRegisterFile *regs = openFpgaRegisterFile(nullptr);
    if (!regs) {
        int why = errno;
        char path[4096];
        getFpgaRegisterFilePath(path, (int)sizeof path);
        fprintf(stderr, "kora-fpga-demo: register file %s: %s\n", path,
                why ? strerror(why) : "not a register file");
        ok = false;
    }
    closeFpgaRegisterFile(regs);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        fprintf(stderr, "kora-fpga-demo: %s %s\n",
                argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1]);
        fputs(kUsage, stderr);
        return 2;
    }
    if (!inputsReadable()) return 1;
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
