// Register definition files are read from the board's file system: any
// bytes must give a definition or NULL, and handles only for what is there.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "RegisterAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RegisterDefinition *def =
        createRegisterDefinitionFromText(reinterpret_cast<const char *>(data), size);
    int n = getRegisterDefinitionCount(def);
    for (int i = 0; i < n; i++) {
        RegisterInfo info;
        if (getRegisterDefinitionInfo(def, i, &info) != 0) __builtin_trap();
        if (strnlen(info.name, sizeof info.name) >= sizeof info.name) __builtin_trap();
        if (info.width < 1 || info.width > 16 || info.address >= 1024) __builtin_trap();
        RegisterHandle *h = createRegisterHandle(def, info.name);
        if (!h) __builtin_trap();
        destroyRegisterHandle(h);
    }
    destroyRegisterDefinition(def);
    return 0;
}
