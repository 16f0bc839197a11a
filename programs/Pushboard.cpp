// Pushboard: installs firmware files on the DSC boards. It reads the board
// inventory the daemon publishes, picks the files by board id and version
// from a directory (or takes one file) and has each installed by the upload
// program lying next to it, started with an argument vector (never through
// a shell, so no file name can change what is run).
#include "Abs.h"
#include "CommTask.h"
#include "PlatformTask.h"

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kVersion[] = "14.08.20";
constexpr int kPathMax = 512;       // characters kept of every path
constexpr int kMaxBoards = 20;      // the board table
constexpr int kMaxEntries = 20;     // directory entries considered
constexpr int kNeverBefore = 4298;  // board 10 at 2.3.10 or below is never installed

enum Status {
    kOk = 0,
    kDirFailed = 89,
    kUsage = 90,
    kNoPath = 91,
    kNoAppDir = 92,
    kNoUploader = 93,
    kNoFile = 94,
    kBadBoard = 95,
    kBadId = 96,
    kNoBin = 97,
    kUploadFailedBase = 98,
    kHelp = 255,
    kInterrupted = 130,
};

struct InstallerState {
    int pathType;  // 0 missing, 1 file, 2 directory
    int force;
    int retryCount;
    unsigned boardId;  // 0: every board found by file name
    int timeout;
    int pathGiven;
    char appDir[kPathMax + 1];
    char uploader[kPathMax + 1];
    char fwPath[kPathMax + 1];
    char fileName[kPathMax + 1];
    DscBoardRecord boards[kMaxBoards];
    int boardCount;
};

volatile sig_atomic_t gInterrupted = 0;
volatile pid_t gUploadPid = 0;

[[maybe_unused]] void onInterrupt(int) {
    gInterrupted = 1;
    pid_t child = gUploadPid;
    if (child > 0) kill(child, SIGINT);
}

// snprintf into a fixed buffer; false (and nothing usable) when it did not fit.
bool format(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool format(char *out, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, size, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The decimal number a name begins with; -1 when it does not begin with a
// digit or the number is absurdly long.
int leadingNumber(const char *name) {
    if (!name || name[0] < '0' || name[0] > '9') return -1;
    long v = 0;
    for (const char *p = name; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 100000) return -1;
    }
    return static_cast<int>(v);
}

// Options are decimal; anything else reads as 0, as atoi would. A number
// too large either way saturates: it must never read as 0 ("every board").
long decimal(const char *text) {
    if (!text) return 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return end == text ? 0 : v;
}

void printUsage(const char *program) {
    printf("\nUsage: %s -p <Firmware's directory/file path> -f -n <Counts> -t <20 to 600 seconds> \n",
           program);
    printf(" (use CTRL-C to terminate %s)\n\n", program);
    printf("\n");
}

}  // namespace

// ------------------------------------------------------------------- tools

static int fileExists(const char *path) {
    if (!path) return 0;
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    fclose(f);
    return 1;
}

static int getPathType(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return 2;
    if (S_ISREG(st.st_mode)) return 1;
    return 0;
}

[[maybe_unused]] static int validateFwFileName(const char *name, int checks) {
    if (!name) return 0;
    if ((checks & 1) && !strstr(name, ".bin")) return 0;
    if (checks & 2) {
        int id = leadingNumber(name);
        if (id < 1 || id > kMaxBoards) return 0;
    }
    return 1;
}

// kind 1: the leading board id (1..20, else -1). kind 2: the version after
// "_v"/"_V" encoded as a x 2048 + b x 64 + c, 0 when there is none or it
// does not fit the 5/5/6 bits a board reports (a lying name is not
// compared as some other version).
static int getParameter(const char *name, int kind) {
    if (!name) return kind == 1 ? -1 : 0;
    if (kind == 1) {
        int id = leadingNumber(name);
        return id >= 1 && id <= kMaxBoards ? id : -1;
    }
    if (kind != 2) return 0;
    const char *marker = strstr(name, "_v");
    if (!marker) marker = strstr(name, "_V");
    if (!marker) return 0;
    int a = -1, b = -1, c = -1;
    if (sscanf(marker + 2, "%d.%d.%d", &a, &b, &c) != 3) return 0;
    if (a < 0 || a > 31 || b < 0 || b > 31 || c < 0 || c > 63) return 0;
    printf("\nPushboard: New Firmware Version is %d.%d.%d", a, b, c);
    return a * 2048 + b * 64 + c;
}

static int getFwVersion(const InstallerState *state, int boardId) {
    int n = state->boardCount < kMaxBoards ? state->boardCount : kMaxBoards;
    for (int i = 0; i < n; ++i)
        if (state->boards[i].boardId == boardId) return dscRecordFirmware(&state->boards[i]);
    return 0;
}

static void resetTerminal(void) {
    printf("\33[2J");
    printf("\33[1;1H ***DSC Pulse Register Value Display Utility v%s***", kVersion);
    printf("\33[8;1H ***Available boards***");
}

// Fills the board table from the daemon's list (three looks, a second
// apart, while the list may still be filling). With more boards than the
// table holds, the first twenty are kept; the table is zeroed first, so no
// record is ever left unset.
static int searchBoards(DscBoardRecord *records) {
    memset(records, 0, sizeof(DscBoardRecord) * kMaxBoards);
    if (CommTask_Init() != 0 || PlatformTask_Init() != 0) return 0;
    int copied = 0;
    uint8_t count = 0;
    for (int pass = 0; pass < 3 && !gInterrupted; ++pass) {
        if (pass > 0) AbsSleep(1);
        DscBoardRecord all[DSC_LIST_ROOM];
        uint8_t room = DSC_LIST_ROOM;
        memset(all, 0, sizeof all);
        copied = 0;
        if (GetDSCsInfos(all, &room) == 0) copied = room < kMaxBoards ? room : kMaxBoards;
        memset(records, 0, sizeof(DscBoardRecord) * kMaxBoards);
        memcpy(records, all, sizeof(DscBoardRecord) * static_cast<size_t>(copied));
        GetNbDSC(&count);
        resetTerminal();
        printf("\33[9;1H CANInterface: Number of boards = %d\n", count);
        for (int i = 0; i < copied; ++i)
            printf("\33[%d;1H [%d] CANInterface: ID: %d, TYPE: %d, HWVER: %d, FWVER: %d \n", 10 + i, i,
                   records[i].boardId, records[i].boardType, records[i].hwVersion,
                   dscRecordFirmware(&records[i]));
        fflush(stdout);
    }
    int n = count < kMaxBoards ? count : kMaxBoards;
    return n < copied ? n : copied;
}

static int searchFwFile(InstallerState *state) {
    if (getPathType(state->fwPath) != 2) return 0;
    DIR *dir = opendir(state->fwPath);
    if (!dir) return 0;
    int selected = 0;
    for (int k = 0; k < kMaxEntries; ++k) {
        struct dirent *e = readdir(dir);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        int id = leadingNumber(e->d_name);
        if (id == static_cast<int>(state->boardId) && id >= 1 && id <= 19 &&
            strstr(e->d_name, ".bin") && format(state->fileName, sizeof state->fileName, "%s", e->d_name))
            selected = 1;
    }
    closedir(dir);
    return selected;
}

// Runs the upload program once: its exit status, -1 when it could not be
// started or did not end normally. CTRL-C is passed on to it and waited for.
static int runUploader(const InstallerState *state, int boardId, const char *file) {
    char id[16], timeout[16];
    snprintf(id, sizeof id, "%d", boardId);
    snprintf(timeout, sizeof timeout, "%d", state->timeout);
    char *const argv[] = {const_cast<char *>(state->uploader), id, const_cast<char *>(file), timeout,
                          nullptr};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        execv(state->uploader, argv);
        _exit(127);
    }
    gUploadPid = pid;
    if (gInterrupted) kill(pid, SIGINT);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    gUploadPid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Up to retryCount runs; 0 at the first success, else the last status.
static int uploadWithRetries(const InstallerState *state, int boardId, const char *file) {
    int status = -1;
    for (int attempt = 0; attempt < state->retryCount && !gInterrupted; ++attempt) {
        status = runUploader(state, boardId, file);
        if (status == 0) return 0;
    }
    return status == 0 ? -1 : status;
}

static int failedStatus(int status, int boardId) {
    if (gInterrupted) return kInterrupted;
    return status >= 85 && status <= 87 ? status : kUploadFailedBase + boardId;
}

static int uploadDir(InstallerState *state) {
    int result = kDirFailed;
    DIR *dir = opendir(state->fwPath);
    if (!dir) return kDirFailed;
    for (int k = 0; k < kMaxEntries && !gInterrupted; ++k) {
        struct dirent *e = readdir(dir);
        if (!e) break;
        const char *name = e->d_name;
        if (name[0] == '.') continue;
        const int id = leadingNumber(name);
        const bool hasBin = strstr(name, ".bin") != nullptr;
        const int current = getFwVersion(state, id);
        if (id == 10 && current >= 1 && current <= kNeverBefore) {
            result = kOk;
            continue;
        }
        if (!hasBin) {
            result = kNoBin;
            break;
        }
        if (id < 1 || id > 19) {
            result = kBadId;
            break;
        }
        if (!state->force) {
            const int wanted = getParameter(name, 2);
            printf("\nNEW firmware version %X\n", wanted);
            if (wanted != 0) {
                printf("\nCurrent firmware version %X\n", current);
                if (wanted == current) {
                    result = kOk;
                    continue;
                }
            }
        }
        char file[kPathMax + 1];
        if (!format(file, sizeof file, "%s/%s", state->fwPath, name)) {
            printf("\nPushboard: Path of %s is longer than %d characters.\n", name, kPathMax);
            result = kNoFile;
            break;
        }
        const int status = uploadWithRetries(state, id, file);
        if (status == 0) {
            printf("\nPushboard: Successfully uploaded %s to board ID %d.\n", name, id);
            result = kOk;
            continue;
        }
        printf("\nPushboard: Failed to upload %s to board ID %d.\n", name, id);
        closedir(dir);
        return failedStatus(status, id);
    }
    closedir(dir);
    return gInterrupted ? kInterrupted : result;
}

static int uploadFile(InstallerState *state) {
    const char *name = state->fileName;
    const int id = leadingNumber(name);
    const bool hasBin = strstr(name, ".bin") != nullptr;
    const int current = getFwVersion(state, id);
    if (id == 10 && current >= 1 && current <= kNeverBefore) return hasBin ? kOk : kNoBin;
    if (!hasBin) return kNoBin;
    if (id < 1 || id > 19) return kBadId;
    const int status = uploadWithRetries(state, id, state->fwPath);
    if (status == 0) {
        printf("\nPushboard: Successfully uploaded %s to board ID %d:\n", state->fwPath, id);
        return kOk;
    }
    printf("\nPushboard: Failed to upload %s to board ID %d:\n", state->fwPath, id);
    return failedStatus(status, id);
}

// ------------------------------------------------------------------- main

[[maybe_unused]] static int pushboardMain(int argc, char **argv, InstallerState *state) {
    printf("\nPushboard Version %s\n", kVersion);
    state->retryCount = 2;
    state->timeout = 300;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "hfp:n:b:t:")) != -1) {
        switch (c) {
        case 'p':
            printf("\nPath is = %s\n", optarg);
            snprintf(state->fwPath, sizeof state->fwPath, "%s", optarg);  // at most 512 kept
            state->pathGiven = 1;
            break;
        case 'f':
            printf("\nIgnore firmware version\n");
            state->force = 1;
            break;
        case 'n': {
            printf("\nRetry Count is = %s\n", optarg);
            long n = decimal(optarg);
            state->retryCount = n == 0 ? 1 : (n < 0 || n > 10) ? 10 : static_cast<int>(n);
            break;
        }
        case 'b': {
            printf("\nUpdate Specific Board ID(%s)'s Firmware.\n", optarg);
            // An id is an int read as unsigned (negative ids lie above 20);
            // one beyond an int lies above 20 as well, not on its low bits.
            long v = decimal(optarg);
            state->boardId = v < INT_MIN || v > INT_MAX ? static_cast<unsigned>(INT_MAX)
                                                        : static_cast<unsigned>(static_cast<int>(v));
            break;
        }
        case 't': {
            printf("\nFetus detection Timeout value %s seconds\n", optarg);
            long t = decimal(optarg);
            state->timeout = (t < 0 || t > 100000) ? 0 : static_cast<int>(t);
            break;
        }
        case 'h':
            printf("\nPushboard Version %s\n", kVersion);
            return kHelp;
        default:
            break;  // unknown options are ignored
        }
    }
    if (argc < 2 || !state->pathGiven || state->timeout < 20 || state->timeout > 600) {
        printUsage(argv[0]);
        return kUsage;
    }
    if (state->boardId > static_cast<unsigned>(kMaxBoards)) {
        printf("\nPushboard: Invalid Board ID %d.", static_cast<int>(state->boardId));
        return kBadBoard;
    }
    if (state->boardId != 0) {
        if (!searchFwFile(state)) return kNoFile;
        char joined[kPathMax + 1];
        if (!format(joined, sizeof joined, "%s/%s", state->fwPath, state->fileName) ||
            getPathType(joined) != 1)
            return kNoFile;
        memcpy(state->fwPath, joined, sizeof joined);
        printf("\nPushboard: Upload firmware file %s.\n", state->fwPath);
    }
    state->pathType = getPathType(state->fwPath);
    if (state->pathType == 0) {
        printf("\nPushboard: Directory %s does not exists.", state->fwPath);
        return kNoPath;
    }
    char program[kPathMax + 1];
    snprintf(program, sizeof program, "%s", argv[0]);
    char *slash = strrchr(program, '/');
    if (!slash) {
        printf("\nPushboard: Can't get Application's directory path");
        return kNoAppDir;
    }
    *slash = '\0';
    snprintf(state->appDir, sizeof state->appDir, "%s", program);
    if (!format(state->uploader, sizeof state->uploader, "%s/flashkit", state->appDir) ||
        !fileExists(state->uploader)) {
        if (!format(state->uploader, sizeof state->uploader, "%s/flashkit_arm", state->appDir) ||
            !fileExists(state->uploader)) {
            printf("\nPushboard: Application flashkit is missing within directory %s\n",
                   state->uploader);
            return kNoUploader;
        }
    }
    state->boardCount = searchBoards(state->boards);
    if (state->pathType == 2) {
        printf("\nPushboard: Upload firmware from directory.");
        return uploadDir(state);
    }
    const char *last = strrchr(state->fwPath, '/');
    if (!last || strlen(last + 1) < 3) {
        printf("\nPushboard: Path must contain valid file name. Given path is %s.\n Hint!!! Prepend "
               "\"./\" in front of file name (e.g. -p ./DSC_XYZ.bin) , if file is present in the same "
               "directory as this application.\n",
               state->fwPath);
        return kNoFile;
    }
    snprintf(state->fileName, sizeof state->fileName, "%s", last + 1);
    printf("\nPushboard: Upload firmware file.");
    return uploadFile(state);
}

#ifndef PUSHBOARD_NO_MAIN
int main(int argc, char **argv) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    static InstallerState state;  // zeroed: every field and the board table
    int rc = pushboardMain(argc, argv, &state);
    fflush(stdout);
    // Give back this process's hold on the shared objects, so that an
    // interrupted run leaves the registry as a finished one does.
    if (absStateIfAny()) AbsSystemClose();
    return rc;
}
#endif
