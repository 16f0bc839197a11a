// KORAMAIN: the board communication daemon. Hosts the comm task's router
// and the platform task, each in its own thread, and runs until killed.
#include "Abs.h"
#include "CommTask.h"
#include "PlatformTask.h"

#include <stdio.h>
#include <string.h>

namespace {
const char kVersion[] = "1.0.32.0";
constexpr int kRouterHeadStartSeconds = 2;  // the router's mailboxes exist before the platform task connects
}  // namespace

int main(int argc, char **argv) {
    setVerboseMode(0);
    // Only the first argument counts.
    if (argc > 1) {
        if (strcmp(argv[1], "-v") == 0) {
            printf("KORAMAIN version %s\n", kVersion);
            return 1;
        }
        if (strncmp(argv[1], "-verbose", strlen("-verbose")) == 0) {
            printf("KORAMAIN in verbose mode\n");
            setVerboseMode(1);
        }
    }
    printf("KORAMAIN v%s starting...\n", kVersion);
    fflush(stdout);
    AbsSystem();

    AbsThread comm = AbsCreateThread(CommTask_run, 0, nullptr, 1);
    if (comm == -1)
        verbPrintf("\n Can't create communication thread");
    else
        verbPrintf("\n Communication Thread created successfully\n");
    AbsSleep(kRouterHeadStartSeconds);
    AbsThread platform = AbsCreateThread(PlatformTask_run, 0, nullptr, 1);
    if (platform == -1)
        verbPrintf("\n Can't create platform thread");
    else
        verbPrintf("\n Platform thread created successfully\n");

    if (comm != -1) AbsJoinThread(comm);
    if (platform != -1) AbsJoinThread(platform);
    return 1;
}
