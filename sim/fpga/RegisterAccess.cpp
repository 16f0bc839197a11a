#include "RegisterAccess.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include <tinyxml2.h>

#include "FpgaRegisterFile.h"

// Registers stay in file order. An index counts accepted entries only, so a skipped element leaves
// no gap.
struct RegisterDefinition {
    int boardType = 0;
    std::vector<RegisterInfo> registers;
};

// Owns the register file, shared or private; destroyRegisterAccessor closes it before freeing the
// struct.
struct RegisterAccessor {
    FpgaRegisterFile *file;
};

struct RegisterHandle {
    RegisterInfo info;
};

namespace {

// A missing attribute counts as "rw". The comparison is exact, so "RW" is refused.
bool parseAccess(const char *text, uint16_t *out)
{
    if (!text || strcmp(text, "rw") == 0) *out = REGACCESS_RW;
    else if (strcmp(text, "ro") == 0) *out = REGACCESS_RO;
    else if (strcmp(text, "wo") == 0) *out = REGACCESS_WO;
    else return false;
    return true;
}

// One <register> element into info; false (with the reason) for a bad one.
bool parseRegister(const tinyxml2::XMLElement *e, RegisterInfo *info, const char **why)
{
    memset(info, 0, sizeof *info);
    const char *name = e->Attribute("name");
    if (!name || !*name) {
        *why = "no name";
        return false;
    }
    // The NUL needs a place too: 47 characters fit the 48-byte field, 48 are refused.
    if (strlen(name) >= sizeof info->name) {
        *why = "name too long";
        return false;
    }
    memcpy(info->name, name, strlen(name) + 1);
    unsigned address = 0;
    if (e->QueryUnsignedAttribute("address", &address) != tinyxml2::XML_SUCCESS ||
        address >= FPGASIM_WORDS) {
        *why = "bad address";
        return false;
    }
    // tinyxml2 leaves the variable alone when the attribute is absent, so 16 stands as the
    // default; an attribute that is present but unreadable is an error.
    unsigned width = 16;
    tinyxml2::XMLError err = e->QueryUnsignedAttribute("width", &width);
    if ((err != tinyxml2::XML_SUCCESS && err != tinyxml2::XML_NO_ATTRIBUTE) || width < 1 ||
        width > 16) {
        *why = "bad width";
        return false;
    }
    unsigned reset = 0;
    err = e->QueryUnsignedAttribute("reset", &reset);
    if ((err != tinyxml2::XML_SUCCESS && err != tinyxml2::XML_NO_ATTRIBUTE) || reset > 0xFFFF) {
        *why = "bad reset value";
        return false;
    }
    if (!parseAccess(e->Attribute("access"), &info->access)) {
        *why = "bad access";
        return false;
    }
    info->address = (uint16_t)address;
    info->width = (uint16_t)width;
    // Bits above the width are dropped: width 4 with reset 0x1F stores 0x0F.
    info->reset = (uint16_t)(reset & ((1u << width) - 1u));
    return true;
}

RegisterDefinition *buildDefinition(tinyxml2::XMLDocument &doc, const char *source)
{
    const tinyxml2::XMLElement *root = doc.FirstChildElement("registerDefinition");
    if (!root) {
        fprintf(stderr, "regaccess: %s: no registerDefinition element\n", source);
        return nullptr;
    }
    RegisterDefinition *def = new (std::nothrow) RegisterDefinition;
    if (!def) return nullptr;
    // A boardType that is absent, unreadable or outside 0 to 0xFFFF leaves the definition at type
    // 0 without a message.
    int type = 0;
    if (root->QueryIntAttribute("boardType", &type) == tinyxml2::XML_SUCCESS && type >= 0 &&
        type <= 0xFFFF)
        def->boardType = type;
    // Counts register elements, bad ones included, so the message gives the element's position
    // from 1, not a text line.
    int line = 0;
    for (const tinyxml2::XMLElement *e = root->FirstChildElement("register"); e;
         e = e->NextSiblingElement("register")) {
        line++;
        RegisterInfo info;
        const char *why = "";
        if (!parseRegister(e, &info, &why)) {
            fprintf(stderr, "regaccess: %s: register %d skipped: %s\n", source, line, why);
            continue;
        }
        def->registers.push_back(info);
    }
    return def;
}

// Clearing the lowest set bit must leave nothing: 0x08 & 0x07 is 0 and gives slot 3, while 0x0C &
// 0x0B leaves 0x08 and gives -1. Mask 0 is tested first because __builtin_ctz is undefined for it.
int slotOfSingleMask(uint8_t mask)
{
    if (mask == 0 || (mask & (mask - 1)) != 0) return -1;
    return __builtin_ctz(mask);
}

// The shift is done in unsigned int, so width 16 gives 0x10000 - 1 = 0xFFFF.
uint16_t widthMask(const RegisterInfo &info)
{
    return (uint16_t)((1u << info.width) - 1u);
}

int modify(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value,
           int op)
{
    if (!accessor || !handle || mask == 0) return -1;
    if (handle->info.access == REGACCESS_RO) return -1;
    int result = 0;
    for (int slot = 0; slot < FPGASIM_SLOTS; slot++) {
        if ((mask & (1u << slot)) &&
            accessFpgaRegister(accessor->file, op, slot, handle->info.address, value,
                               widthMask(handle->info)) < 0)
            result = -1;  // the register file cannot be reached
    }
    return result;
}

}  // namespace

extern "C" {

RegisterDefinition *createRegisterDefinition(const char *xmlPath)
{
    if (!xmlPath) return nullptr;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(xmlPath) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "regaccess: %s: %s\n", xmlPath, doc.ErrorStr());
        return nullptr;
    }
    return buildDefinition(doc, xmlPath);
}

RegisterDefinition *createRegisterDefinitionFromText(const char *text, unsigned long length)
{
    if (!text) return nullptr;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text, (size_t)length) != tinyxml2::XML_SUCCESS) return nullptr;
    return buildDefinition(doc, "(text)");
}

void destroyRegisterDefinition(RegisterDefinition *definition)
{
    delete definition;
}

RegisterAccessor *createRegisterAccessor(RegisterDefinition *definition)
{
    if (!definition) return nullptr;
    // Without the shared file the registers move to private memory: the engine can still run, but
    // other processes see none of its accesses.
    FpgaRegisterFile *file = openFpgaRegisterFile(nullptr);
    if (!file) {
        char path[512];
        getFpgaRegisterFilePath(path, (int)sizeof path);
        fprintf(stderr, "regaccess: register file %s cannot be opened; registers are private "
                        "to this process\n",
                path);
        file = openPrivateFpgaRegisterFile();
        if (!file) return nullptr;
    }
    RegisterAccessor *a = new (std::nothrow) RegisterAccessor;
    // No accessor owns the file yet, so it has to be closed here.
    if (!a) {
        closeFpgaRegisterFile(file);
        return nullptr;
    }
    a->file = file;
    return a;
}

void destroyRegisterAccessor(RegisterAccessor *accessor)
{
    if (!accessor) return;
    closeFpgaRegisterFile(accessor->file);
    delete accessor;
}

RegisterHandle *createRegisterHandle(RegisterDefinition *definition, const char *name)
{
    if (!definition || !name) return nullptr;
    for (const RegisterInfo &info : definition->registers) {
        // The comparison stops at the field size; stored names hold their NUL within it, so a
        // longer name cannot match.
        if (strncmp(info.name, name, sizeof info.name) == 0) {
            RegisterHandle *h = new (std::nothrow) RegisterHandle;
            if (h) h->info = info;
            return h;
        }
    }
    return nullptr;
}

void destroyRegisterHandle(RegisterHandle *handle)
{
    delete handle;
}

int readRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask)
{
    if (!accessor || !handle) return -1;
    int slot = slotOfSingleMask(mask);
    if (slot < 0) return -1;
    int v = accessFpgaRegister(accessor->file, FPGASIM_OP_READ, slot, handle->info.address, 0,
                               widthMask(handle->info));
    if (v < 0) return -1;
    // Tested after the access, so reading a write-only register is still counted and logged
    // although its value is hidden.
    if (handle->info.access == REGACCESS_WO) return 0;
    return v & widthMask(handle->info);
}

int writeRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value)
{
    return modify(accessor, handle, mask, value, FPGASIM_OP_WRITE);
}

int setRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value)
{
    return modify(accessor, handle, mask, value, FPGASIM_OP_SET);
}

int resetRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value)
{
    return modify(accessor, handle, mask, value, FPGASIM_OP_RESET);
}

int getRegisterDefinitionCount(const RegisterDefinition *definition)
{
    return definition ? (int)definition->registers.size() : -1;
}

int getRegisterDefinitionBoardType(const RegisterDefinition *definition)
{
    return definition ? definition->boardType : -1;
}

int getRegisterDefinitionInfo(const RegisterDefinition *definition, int i, RegisterInfo *out)
{
    if (!definition || !out || i < 0 || i >= (int)definition->registers.size()) return -1;
    *out = definition->registers[(size_t)i];
    return 0;
}

int getRegisterHandleInfo(const RegisterHandle *handle, RegisterInfo *out)
{
    if (!handle || !out) return -1;
    *out = handle->info;
    return 0;
}

}  // extern "C"
