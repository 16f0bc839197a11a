// Firmware transfer of an image (default 256 KB) to a simulated DSC board
// through the daemon: over CAN (4-byte chunks, one acknowledged packet at a
// time) and over the UDP link (128-byte chunks). The transfer's own pacing
// is one 1-ms poll sleep per empty look at the mailbox, so an acknowledged
// packet costs at least about 1 ms; the figure is the time per packet
// beyond the transfer's fixed 3 s of sleeps, against that 1 ms.
// Needs root for its IPC and network namespaces (the daemon's UDP port).
// Usage: bench_dsc_transfer [KILOBYTES] [can|udp|both]
#include "Abs.h"
#include "BenchResult.h"
#include "CommTask.h"
#include "PlatformTask.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

pid_t launch(const std::vector<std::string> &words, const std::string &log) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(words[0].c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

void report(const char *link, size_t bytes, size_t chunk, int rc, double seconds) {
    const size_t packets = (bytes + chunk - 1) / chunk;
    const double moving = seconds - 3.0;  // the transfer sleeps 2 s before and 1 s after
    printf("%-4s %7zu bytes %6zu packets: result %d, %.2f s (%.2f s moving), %.3f ms per packet, "
           "%.2fx the 1 ms pacing, %.1f KB/s\n",
           link, bytes, packets, rc, seconds, moving, moving * 1000.0 / packets,
           moving * 1000.0 / packets / 1.0, bytes / 1024.0 / moving);
    if (rc != 0) return;  // a failed transfer has no figure
    char figure[96];
    snprintf(figure, sizeof figure, "firmware %zu KB over %s, time per packet vs the 1 ms pacing",
             bytes / 1024, link);
    benchResult(figure, moving * 1000.0 / packets, 1.0, "ms", "-");
}

}  // namespace

int main(int argc, char **argv) {
    const size_t kb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    const std::string which = argc > 2 ? argv[2] : "both";
    if (geteuid() != 0 || unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0 || !loopbackUp()) {
        fprintf(stderr, "bench_dsc_transfer: needs root for its IPC and network namespaces\n");
        return 0;
    }
    char tmpl[] = "/tmp/kora-bench-dsc-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/net.xml")
        << "<Config><NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>"
           "<NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/>"
           "<NetworkAdapter type=\"ETH\" deviceHandle=\"lo\" port=\"4001\"/></Config>\n";
    setenv("KORA_CAN_SIM", dir.c_str(), 1);
    setenv("HC_CONFIG_FILE", (dir + "/net.xml").c_str(), 1);
    std::vector<pid_t> pids;
    pids.push_back(launch({KORA_BINARY_DIR "/sim/can/kora-can-hub", dir, "can0", "can1"}, dir + "/hub.log"));
    for (int i = 0; i < 500 && access((dir + "/hub.sock").c_str(), F_OK) != 0; ++i) usleep(10000);
    pids.push_back(launch({KORA_BINARY_DIR "/programs/KORAMAIN"}, dir + "/daemon.log"));
    pids.push_back(launch({"/usr/bin/python3", KORA_SOURCE_DIR "/sim/dsc/kora-dsc-board", "--board",
                           "7,link=can0", "--board", "9,link=udp"},
                          dir + "/boards.log"));
    std::string image(kb * 1024, '\0');
    for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<char>(k * 131 + 7);
    std::ofstream(dir + "/image.bin", std::ios::binary) << image;

    AbsSystem();
    while (CommTask_Init() != 0) AbsSleep(1);
    AbsSleep(2);  // the boards announce themselves and are heard on their links
    if (which != "udp") {
        double t0 = now();
        int rc = UpdateDSCFirmware(7, (dir + "/image.bin").c_str());
        report("CAN", image.size(), DSC_CAN_CHUNK, rc, now() - t0);
    }
    if (which != "can") {
        double t0 = now();
        int rc = UpdateDSCFirmwareExt(9, (dir + "/image.bin").c_str(), 5);
        report("UDP", image.size(), DSC_ETH_CHUNK, rc, now() - t0);
    }
    fflush(stdout);
    for (pid_t p : pids) kill(p, SIGTERM);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    return 0;
}
