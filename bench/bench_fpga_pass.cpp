// One pass of the FPGA thread (FPGA_ProcessTick) with all 228 registers of a
// torso and a head board polled, against the simulated register file:
// time per pass, and heap allocations per pass after start-up, counted by
// replacing malloc and friends (operator new goes through malloc).
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "EFBVar.h"
#include "FPGAInterface.h"
#include "FpgaRegisterFile.h"
#include "BenchResult.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {

using Clock = std::chrono::steady_clock;

bool copyFile(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    FILE *out = fopen(to.c_str(), "wb");
    bool ok = in && out;
    char buf[4096];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    if (in) fclose(in);
    if (out) fclose(out);
    return ok;
}

struct Result {
    double usPerPass;
    double allocsPerPass;
};

// passes passes; sleepMs between them (outside the timing) lets periods expire.
Result measure(int passes, int sleepMs)
{
    FPGA_ProcessTick(); /* warm-up */
    long before = allocations.load();
    double total = 0;
    for (int i = 0; i < passes; i++) {
        if (sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        auto t0 = Clock::now();
        FPGA_ProcessTick();
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    long after = allocations.load();
    return {total / passes, (double)(after - before) / passes};
}

void schedule(int periodMs, int howMany)
{
    int done = 0;
    for (int slot = 0; slot < 2; slot++) {
        FPGABoard *b = FPGA_GetBoard(slot);
        for (int i = 0; b && i < b->registers.getSize(&b->registers); i++) {
            auto *e = static_cast<FPGARegisterElement *>(b->registers.get(&b->registers, i));
            FPGA_ScheduleRead(e, done < howMany ? periodMs : 0);
            done++;
        }
    }
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/kora-bench-fpga-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    std::string fpga = root + "/FPGA";
    mkdir(fpga.c_str(), 0777);
    std::string src = std::string(KORA_SOURCE_DIR) + "/sim/fpga/";
    if (!copyFile(src + "KoraIoHead.xml", fpga + "/KoraIoHead.xml") ||
        !copyFile(src + "KoraIoTorso.xml", fpga + "/KoraIoTorso.xml"))
        return 1;
    setenv("KORA_ROOT", root.c_str(), 1);
    setenv(FPGASIM_ENV, (fpga + "/fpga-sim.regs").c_str(), 1);
    FpgaRegisterFile *regs = openFpgaRegisterFile(nullptr);
    pokeFpgaRegister(regs, 0, 3, 3); /* torso in slot 0 */
    pokeFpgaRegister(regs, 1, 3, 2); /* head in slot 1 */

    // Messages ("Queue Overflow" on every over-full pass) go to /dev/null.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);

    EFBVAR_Init();
    Scheduler sched;
    initScheduler(&sched); /* never started: the FPGA thread stays idle */
    FPGA_Init(&sched);
    int registers = 0;
    for (int s = 0; s < 8; s++)
        if (FPGA_GetBoard(s)) registers += FPGA_GetBoard(s)->registers.getSize(&FPGA_GetBoard(s)->registers);

    schedule(60000, 228);           /* all polled, none due */
    Result scan = measure(2000, 0);
    schedule(1, 228);               /* all due every pass: 100 reads, 128 overflows */
    Result full = measure(200, 2);
    schedule(0, 0);                 /* stop polling */
    schedule(1, 100);               /* 100 due: exactly a full queue */
    Result hundred = measure(200, 2);

    fflush(stdout);
    dup2(saved, 1);
    printf("FPGA thread pass, %d registers on 2 boards, all polled:\n", registers);
    printf("  none due (scan only)         %8.2f us/pass   %.2f allocations/pass\n",
           scan.usPerPass, scan.allocsPerPass);
    printf("  100 due (full queue of reads) %8.2f us/pass   %.2f allocations/pass\n",
           hundred.usPerPass, hundred.allocsPerPass);
    printf("  all 228 due (128 overflow)   %8.2f us/pass   %.2f allocations/pass\n",
           full.usPerPass, full.allocsPerPass);
    benchResult("FPGA thread pass, none due", scan.usPerPass, 0, "us/pass", "-");
    benchResult("FPGA thread pass, 100 due", hundred.usPerPass, 0, "us/pass", "-");
    benchResult("FPGA thread pass, all 228 due", full.usPerPass, 0, "us/pass", "-");

    FPGA_Destroy();
    deleteScheduler(&sched);
    closeFpgaRegisterFile(regs);
    std::string rm = "rm -rf " + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
