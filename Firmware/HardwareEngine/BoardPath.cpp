/*
 * Builds host paths by plain concatenation, reading the environment afresh on each call and adding
 * no separator.
 */
#include "BoardPath.h"

#include <cstdio>
#include <cstdlib>

extern "C" char *BOARDPATH_Make(char *buffer, size_t size, const char *boardPath)
{
    if (!buffer || size == 0 || !boardPath)
        return nullptr;
    const char *root = std::getenv("KORA_ROOT");
    if (!root)
        root = "";
    int n = std::snprintf(buffer, size, "%s%s", root, boardPath);
    // The count excludes the terminator, so n equal to size already means truncation: 10
    // characters need 11 bytes.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}
