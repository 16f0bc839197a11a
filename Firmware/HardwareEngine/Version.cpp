/*
 * Scans the arguments for an exact -v, prints the version and ends the process through exit, which
 * flushes standard output first.
 */
#include "Version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const char *VERSION_GetVersion(void)
{
    return "1.7.4";
}

extern "C" int VERSION_processCommandLine(int argc, char **argv)
{
    if (!argv)
        return 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i] && std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s\n", VERSION_GetVersion());
            std::exit(0);
        }
    }
    return 0;
}
