// flashkit: a stand-in for the outside firmware upload program that the
// installer starts as "flashkit BOARD FILE TIMEOUT". It really transfers the
// image to the board through the daemon with the platform task's transfer
// functions, as the real program would.
//
// Environment:
//   FLASHKIT_LOG=FILE          append "flashkit BOARD FILE TIMEOUT" per run
//   FLASHKIT_STATUS=STATUS[:N] end with STATUS (85..87 to fail, 0 to pass)
//                              without a transfer, on every run or on the
//                              first N runs (counted by the lines in
//                              FLASHKIT_LOG)
//   FLASHKIT_ETH_BOARDS=ID,... boards reached over the Ethernet link
//   FLASHKIT_SEND_LIMIT=N      sends per Ethernet packet (default 5)
// Statuses: 0 installed; 85 file not readable, 86 transfer failed, 87 the
// daemon is not reachable or the arguments are wrong.
#include "Abs.h"
#include "CommTask.h"
#include "PlatformTask.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kFileStatus = 85;
constexpr int kTransferStatus = 86;
constexpr int kSetupStatus = 87;

bool number(const char *text, long min, long max, long *out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!text[0] || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

int runsLogged(const char *log) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

bool listed(const char *list, long id) {
    if (!list) return false;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty() && strtol(item.c_str(), nullptr, 10) == id) return true;
    return false;
}

// The status this run is told to end with, -1 for a real transfer.
int toldStatus(const char *log) {
    const char *told = getenv("FLASHKIT_STATUS");
    if (!told || !told[0]) return -1;
    long status = strtol(told, nullptr, 10);
    const char *colon = strchr(told, ':');
    if (colon && log && runsLogged(log) > strtol(colon + 1, nullptr, 10)) return -1;
    return static_cast<int>(status & 0xFF);
}

}  // namespace

int main(int argc, char **argv) {
    long board = 0, timeout = 0;
    if (argc != 4 || !number(argv[1], 1, 127, &board) || !number(argv[3], 1, 100000, &timeout)) {
        fprintf(stderr, "usage: flashkit BOARD(1..127) FILE TIMEOUT-SECONDS\n");
        return kSetupStatus;
    }
    const char *log = getenv("FLASHKIT_LOG");
    if (log && log[0]) {
        FILE *f = fopen(log, "a");
        if (f) {
            fprintf(f, "flashkit %s %s %s\n", argv[1], argv[2], argv[3]);
            fclose(f);
        }
    }
    printf("flashkit: board %ld, file %s, timeout %ld s\n", board, argv[2], timeout);
    const int told = toldStatus(log);
    if (told >= 0) {
        printf("flashkit: told to end with %d\n", told);
        return told;
    }
    uint64_t start = AbsGetTime();
    while (CommTask_Init() != 0) {
        if (AbsGetTime() - start > static_cast<uint64_t>(timeout) * 1000000u) {
            fprintf(stderr, "flashkit: the daemon's mailboxes did not appear\n");
            return kSetupStatus;
        }
        AbsSleep(1);
    }
    const bool eth = listed(getenv("FLASHKIT_ETH_BOARDS"), board);
    long sendLimit = 5;
    if (const char *s = getenv("FLASHKIT_SEND_LIMIT")) sendLimit = strtol(s, nullptr, 10);
    int rc = eth ? UpdateDSCFirmwareExt(static_cast<uint8_t>(board), argv[2], static_cast<int>(sendLimit))
                 : UpdateDSCFirmware(static_cast<uint8_t>(board), argv[2]);
    printf("\nflashkit: %s transfer to board %ld ended with %d\n", eth ? "Ethernet" : "CAN", board, rc);
    AbsSystemClose();
    if (rc == 0) return 0;
    return rc == 7 ? kFileStatus : rc == 4 ? kTransferStatus : kSetupStatus;
}
