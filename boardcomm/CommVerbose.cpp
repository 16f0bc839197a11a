// Verbose printing of the comm task and the platform task.
#include "CommVerbose.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {
std::atomic<int> gVerboseMode{0};  // set from the daemon's command line
}

void setVerboseMode(int flag) { gVerboseMode.store(flag ? 1 : 0, std::memory_order_relaxed); }

int getVerboseMode(void) { return gVerboseMode.load(std::memory_order_relaxed); }

int verbPrintf(const char *format, ...) {
    if (!getVerboseMode() || !format) return 0;
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    // Lines of several threads are read from a pipe by whoever watches the
    // daemon: push each one out as it is made.
    fflush(stdout);
    return n;
}
