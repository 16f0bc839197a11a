// kora-fpga: looks at and changes the simulated FPGA register file, as the
// boards behind the FPGA would.
//
//   kora-fpga [-f FILE] [-d DIR] COMMAND ...
//     init                     create the register file (or clear it)
//     board SLOT head|torso|none|N
//                              put a board into a slot: its board_type and
//                              the reset values of its definition
//     boards                   board_type of every slot
//     list [SLOT] [-a]         registers of the boards present, with values and
//                              the engine's write and read counts (-a: all,
//                              else only registers the engine touched or non-zero)
//     read SLOT NAME           value of one register
//     write SLOT NAME VALUE    store a value as the board would (no access rules)
//     log [N]                  the last N (default 32) engine accesses
//
//   FILE defaults to $KORA_FPGA_SIM, else $KORA_ROOT/FPGA/fpga-sim.regs;
//   DIR (KoraIoHead.xml, KoraIoTorso.xml) defaults to $KORA_ROOT/FPGA.
//   Exit status: 0 done, 1 failed, 2 bad usage.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "FpgaRegisterFile.h"
#include "RegisterAccess.h"

namespace {

// Works on one register file per run: main parses the options, opens the file, loads the two board
// definitions into a Tool and runs one command on it. To find a register, the commands read the
// slot's board type from the file, pick the definition for that type and take the address from it.
// Values are then peeked or poked at that address directly, without the accessor calls of
// RegisterAccess.h. The file must be open and the definitions loaded before a command runs, and
// main releases both afterwards.
const int kHeadType = 2;
const int kTorsoType = 3;

// Has no destructor: main closes regs and destroys head and torso itself. An empty file selects
// the default register file, and head or torso is NULL when its XML could not be loaded.
struct Tool {
    std::string file;
    std::string dir;
    FpgaRegisterFile *regs = nullptr;
    RegisterDefinition *head = nullptr;
    RegisterDefinition *torso = nullptr;
    // Used when the head definition is not loaded or names no board_type register.
    int boardTypeAddress = 3;
};

const char kUsage[] =
    "usage: kora-fpga [-f FILE] [-d DIR] init | board SLOT head|torso|none|N | boards |\n"
    "       list [SLOT] [-a] | read SLOT NAME | write SLOT NAME VALUE | log [N]\n"
    "  FILE  the register file (default $KORA_FPGA_SIM, else $KORA_ROOT/FPGA/fpga-sim.regs)\n"
    "  DIR   where KoraIoHead.xml and KoraIoTorso.xml are (default $KORA_ROOT/FPGA)\n"
    "  SLOT  0 to 7; N a board type, VALUE 0 to 65535 (decimal or 0x hex);\n"
    "        log shows the last N (1 to 256, default 32) engine accesses\n"
    "  Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Returns the exit status for bad usage, so callers can end with "return usage()".
int usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// A bad argument: says which and what was wanted, then the usage.
int bad(const char *what, const char *value, const char *wanted)
{
    fprintf(stderr, "kora-fpga: bad %s '%s' (%s)\n", what, value ? value : "", wanted);
    return usage();
}

// Accepts s only if the whole text is a number within min to max; *out is untouched on failure.
// Base 0 lets strtol take the base from the prefix, so 0x1F gives 31.
bool parseNumber(const char *s, long min, long max, long *out)
{
    // strtol would turn an empty string into 0 with nothing left over, which would pass the checks
    // below.
    if (!s || !*s) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseSlot(const char *s, int *slot)
{
    long v;
    if (!parseNumber(s, 0, FPGASIM_SLOTS - 1, &v)) {
        fprintf(stderr, "kora-fpga: bad slot '%s' (0 to %d)\n", s ? s : "", FPGASIM_SLOTS - 1);
        return false;
    }
    *slot = (int)v;
    return true;
}

// Either definition may end up NULL; the lookups below cope with that. The board_type address
// comes from the head definition alone and is used for every slot, because it has to be known
// before the kind of board is.
void loadDefinitions(Tool &t)
{
    t.head = createRegisterDefinition((t.dir + "/KoraIoHead.xml").c_str());
    t.torso = createRegisterDefinition((t.dir + "/KoraIoTorso.xml").c_str());
    RegisterHandle *h = createRegisterHandle(t.head, "board_type");
    RegisterInfo info;
    if (getRegisterHandleInfo(h, &info) == 0) t.boardTypeAddress = info.address;
    destroyRegisterHandle(h);
}

// Gives NULL for type 0, for other types and for a definition that did not load, so callers must
// handle it: listSlot skips the slot, while findRegister and registerName fall back to the head
// definition.
RegisterDefinition *definitionOf(Tool &t, int type)
{
    if (type == kHeadType) return t.head;
    if (type == kTorsoType) return t.torso;
    return nullptr;
}

// Reads the register file on each call, so a type changed by another process is seen at once.
int boardType(Tool &t, int slot)
{
    return peekFpgaRegister(t.regs, slot, t.boardTypeAddress);
}

const char *typeName(int type)
{
    if (type == kHeadType) return "head I/O board";
    if (type == kTorsoType) return "torso I/O board";
    if (type == 0) return "empty (ends the board query)";
    return "unknown board";
}

bool findRegister(Tool &t, int slot, const char *name, RegisterInfo *out)
{
    RegisterDefinition *def = definitionOf(t, boardType(t, slot));
    // With no definition for the slot's type, the head definition supplies the names, so
    // board_type can still be read on an empty slot if that definition lists it.
    if (!def) def = t.head;
    RegisterHandle *h = createRegisterHandle(def, name);
    bool ok = getRegisterHandleInfo(h, out) == 0;
    destroyRegisterHandle(h);
    if (!ok) fprintf(stderr, "kora-fpga: no register '%s' on slot %d\n", name, slot);
    return ok;
}

int cmdBoard(Tool &t, int argc, char **argv)
{
    int slot;
    // argc and argv start after the command word, so argv[0] is the slot.
    if (argc != 2) return usage();
    if (!parseSlot(argv[0], &slot)) return usage();
    long type;
    if (strcmp(argv[1], "head") == 0) type = kHeadType;
    else if (strcmp(argv[1], "torso") == 0) type = kTorsoType;
    else if (strcmp(argv[1], "none") == 0) type = 0;
    else if (!parseNumber(argv[1], 0, 0xFFFF, &type))
        return bad("board", argv[1], "head, torso, none or a type 0 to 65535");
    RegisterDefinition *def = definitionOf(t, (int)type);
    // The count is -1 for a NULL definition, so for "none" or another type number the loop does
    // nothing and only board_type is stored.
    for (int i = 0; i < getRegisterDefinitionCount(def); i++) {
        RegisterInfo info;
        if (getRegisterDefinitionInfo(def, i, &info) == 0)
            pokeFpgaRegister(t.regs, slot, info.address, info.reset);
    }
    // Must follow the loop: if the definition lists board_type, its reset value would otherwise
    // replace the type chosen here.
    pokeFpgaRegister(t.regs, slot, t.boardTypeAddress, (uint16_t)type);
    printf("slot %d (mask 0x%02x): board_type %ld, %s\n", slot, 1u << slot, type,
           typeName((int)type));
    return 0;
}

int cmdBoards(Tool &t)
{
    for (int slot = 0; slot < FPGASIM_SLOTS; slot++) {
        int type = boardType(t, slot);
        printf("slot %d (mask 0x%02x): board_type %d, %s\n", slot, 1u << slot, type,
               typeName(type));
    }
    return 0;
}

void listSlot(Tool &t, int slot, bool all)
{
    int type = boardType(t, slot);
    RegisterDefinition *def = definitionOf(t, type);
    if (!def) return;
    printf("slot %d: %s\n", slot, typeName(type));
    for (int i = 0; i < getRegisterDefinitionCount(def); i++) {
        RegisterInfo info;
        if (getRegisterDefinitionInfo(def, i, &info) != 0) continue;
        int v = peekFpgaRegister(t.regs, slot, info.address);
        long long w = (long long)getFpgaRegisterWrites(t.regs, slot, info.address);
        long long r = (long long)getFpgaRegisterReads(t.regs, slot, info.address);
        // Without -a a register is hidden only if it still holds its reset value and has no
        // counted access. One with reset 0x10 that now holds 0 is therefore listed.
        if (!all && v == info.reset && w == 0 && r == 0) continue;
        printf("  %-46s 0x%03x  %5d (0x%04x)  writes %lld reads %lld\n", info.name, info.address,
               v, v, w, r);
    }
}

int cmdList(Tool &t, int argc, char **argv)
{
    bool all = false;
    // -1 stands for all slots; if several slots are given, the last one counts.
    int only = -1;
    for (int i = 0; i < argc; i++) {
        // A dash followed by a digit is not taken for an option, so "-1" goes to parseSlot and is
        // reported as a bad slot.
        if (strcmp(argv[i], "-a") == 0) all = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0' && (argv[i][1] < '0' || argv[i][1] > '9')) {
            fprintf(stderr, "kora-fpga: unknown option %s\n", argv[i]);
            return usage();
        } else if (!parseSlot(argv[i], &only)) return usage();
    }
    for (int slot = 0; slot < FPGASIM_SLOTS; slot++)
        if (only < 0 || only == slot) listSlot(t, slot, all);
    return 0;
}

int cmdRead(Tool &t, int argc, char **argv)
{
    int slot;
    RegisterInfo info;
    if (argc != 2 || !parseSlot(argv[0], &slot)) return usage();
    if (!findRegister(t, slot, argv[1], &info)) return 1;
    int v = peekFpgaRegister(t.regs, slot, info.address);
    printf("%d\n", v);
    return 0;
}

int cmdWrite(Tool &t, int argc, char **argv)
{
    int slot;
    long v;
    RegisterInfo info;
    if (argc != 3 || !parseSlot(argv[0], &slot)) return usage();
    if (!parseNumber(argv[2], 0, 0xFFFF, &v)) return bad("value", argv[2], "0 to 65535");
    if (!findRegister(t, slot, argv[1], &info)) return 1;
    // The access and width in info are not consulted here: a read-only register can be written
    // too, which is how the rig plays the board's part.
    return pokeFpgaRegister(t.regs, slot, info.address, (uint16_t)v) == 0 ? 0 : 1;
}

// Goes by the board type the slot has now, so older log entries are named after the current board,
// even if another one was there when they were logged.
const char *registerName(Tool &t, int slot, int address)
{
    // Static so that the returned name outlives the call; the next call overwrites it, so use the
    // result before calling again.
    static RegisterInfo info;
    RegisterDefinition *def = definitionOf(t, boardType(t, slot));
    if (!def) def = t.head;
    for (int i = 0; i < getRegisterDefinitionCount(def); i++)
        if (getRegisterDefinitionInfo(def, i, &info) == 0 && info.address == address)
            return info.name;
    return "?";
}

int cmdLog(Tool &t, int argc, char **argv)
{
    long want = 32;
    if (argc > 1) return usage();
    if (argc == 1 && !parseNumber(argv[0], 1, FPGASIM_LOG_ENTRIES, &want))
        return bad("count", argv[0], "1 to 256");
    // Indexed by the entry's op and padded to five characters to keep the columns aligned.
    static const char *const ops[] = {"read ", "write", "set  ", "reset"};
    uint32_t count = getFpgaRegisterLogCount(t.regs);
    // The comparison keeps the unsigned subtraction from wrapping: with 100 accesses and want 32
    // the loop runs from 68 to 99, with 10 accesses from 0 to 9.
    uint32_t first = count > (uint32_t)want ? count - (uint32_t)want : 0;
    for (uint32_t n = first; n < count; n++) {
        FpgaSimLogEntry e;
        // Skips entries that cannot be fetched or whose op would index past ops, so fewer lines
        // than asked for may appear.
        if (getFpgaRegisterLogEntry(t.regs, n, &e) != 0 || e.op > 3 || e.slot >= FPGASIM_SLOTS)
            continue;
        printf("#%-6u %s slot %u %-40s 0x%04x -> 0x%04x\n", n, ops[e.op], e.slot,
               registerName(t, e.slot, e.address), e.operand, e.result);
    }
    printf("%u engine accesses in all\n", count);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Tool t;
    const char *root = getenv("KORA_ROOT");
    t.dir = std::string(root ? root : "") + "/FPGA";
    int i = 1;
    // Stops at the first argument without a dash, so options after the command, such as -a, are
    // left to the command.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        const bool file = strcmp(argv[i], "-f") == 0;
        if (!file && strcmp(argv[i], "-d") != 0) {
            fprintf(stderr, "kora-fpga: unknown option %s\n", argv[i]);
            return usage();
        }
        // An empty FILE is refused because t.file.empty() later means that no -f was given.
        if (i + 1 >= argc || !argv[i + 1][0]) {
            fprintf(stderr, "kora-fpga: %s needs %s\n", argv[i], file ? "a file" : "a directory");
            return usage();
        }
        (file ? t.file : t.dir) = argv[++i];
    }
    if (i >= argc) return usage();
    const char *cmd = argv[i++];
    // Checked before the register file is opened, so a mistyped command gives status 2 without
    // touching it.
    static const char *const known[] = {"init", "board", "boards", "list", "read", "write", "log"};
    bool isKnown = false;
    for (const char *k : known) isKnown = isKnown || strcmp(cmd, k) == 0;
    if (!isKnown) {
        fprintf(stderr, "kora-fpga: unknown command %s\n", cmd);
        return usage();
    }
    // Cleared so that an open that fails without setting errno is reported as "not a register
    // file".
    errno = 0;
    t.regs = openFpgaRegisterFile(t.file.empty() ? nullptr : t.file.c_str());
    if (!t.regs) {
        // Saved first, since the path lookup below may change errno.
        int why = errno;
        char path[4096];
        if (t.file.empty()) getFpgaRegisterFilePath(path, (int)sizeof path);
        fprintf(stderr, "kora-fpga: cannot open register file %s: %s\n",
                t.file.empty() ? path : t.file.c_str(),
                why ? strerror(why) : "not a register file");
        return 1;
    }
    loadDefinitions(t);
    int rc;
    int n = argc - i;
    char **rest = argv + i;
    // init and boards take no arguments; with extra ones they match no branch and end in usage().
    if (strcmp(cmd, "init") == 0 && n == 0) {
        rc = clearFpgaRegisterFile(t.regs) == 0 ? 0 : 1;
        if (rc == 0) printf("register file %s cleared\n", getFpgaRegisterFileName(t.regs));
    } else if (strcmp(cmd, "board") == 0) rc = cmdBoard(t, n, rest);
    else if (strcmp(cmd, "boards") == 0 && n == 0) rc = cmdBoards(t);
    else if (strcmp(cmd, "list") == 0) rc = cmdList(t, n, rest);
    else if (strcmp(cmd, "read") == 0) rc = cmdRead(t, n, rest);
    else if (strcmp(cmd, "write") == 0) rc = cmdWrite(t, n, rest);
    else if (strcmp(cmd, "log") == 0) rc = cmdLog(t, n, rest);
    else rc = usage();
    // The branches set rc instead of returning, so each command passes through this cleanup.
    destroyRegisterDefinition(t.head);
    destroyRegisterDefinition(t.torso);
    closeFpgaRegisterFile(t.regs);
    return rc;
}
