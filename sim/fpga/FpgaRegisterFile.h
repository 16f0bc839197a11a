/* The simulated FPGA register file: the registers of the eight board slots
 * in one file that every process of the rig maps shared, so the rig says
 * which boards sit in which slots and watches what the engine does.
 *
 * Location: the file named by the environment variable KORA_FPGA_SIM, else
 * "$KORA_ROOT/FPGA/fpga-sim.regs". Opening a missing or empty file creates
 * it. A file whose header does not match is refused (never overwritten).
 *
 * Layout (little-endian; the rig runs on little-endian hosts only):
 *   header  FpgaSimHeader, 64 bytes
 *   slots   FPGASIM_SLOTS x FpgaSimSlot (values, write and read counters)
 *   log     FPGASIM_LOG_ENTRIES x FpgaSimLogEntry, a ring of the last
 *           engine accesses; entry n % FPGASIM_LOG_ENTRIES holds access n
 *
 * All fields are read and written with atomic operations; the engine's
 * accesses go through RegisterAccess.h, the rig's through the poke calls
 * below (which ignore access rules and are neither counted nor logged).
 *
 * A file cut short by another process while it is mapped makes every
 * access fail (-1; 0 for the log count) with one message on standard error,
 * until it has its full size again; the process is never ended by it. */
#ifndef KORA_SIM_FPGA_REGISTER_FILE_H
#define KORA_SIM_FPGA_REGISTER_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPGASIM_ENV "KORA_FPGA_SIM"
#define FPGASIM_DEFAULT_PATH "/FPGA/fpga-sim.regs"
#define FPGASIM_MAGIC "KORAFPGA"
#define FPGASIM_VERSION 1u
#define FPGASIM_BYTE_ORDER 0x01020304u
#define FPGASIM_SLOTS 8
#define FPGASIM_WORDS 1024
#define FPGASIM_LOG_ENTRIES 256

/* Log operations */
#define FPGASIM_OP_READ 0
#define FPGASIM_OP_WRITE 1
#define FPGASIM_OP_SET 2
#define FPGASIM_OP_RESET 3

typedef struct FpgaSimHeader {
    char magic[8];        /* FPGASIM_MAGIC, no NUL */
    uint32_t byteOrder;   /* FPGASIM_BYTE_ORDER as the writer stored it */
    uint32_t version;     /* FPGASIM_VERSION */
    uint32_t slots;       /* FPGASIM_SLOTS */
    uint32_t words;       /* FPGASIM_WORDS */
    uint32_t logEntries;  /* FPGASIM_LOG_ENTRIES */
    uint32_t logNext;     /* number of accesses logged so far */
    uint32_t reserved[8];
} FpgaSimHeader;

typedef struct FpgaSimSlot {
    uint16_t value[FPGASIM_WORDS];
    uint32_t writes[FPGASIM_WORDS]; /* engine writes, sets and resets */
    uint32_t reads[FPGASIM_WORDS];  /* engine reads */
} FpgaSimSlot;

typedef struct FpgaSimLogEntry {
    uint32_t seq;      /* access number + 1; 0 = never written */
    uint8_t op;        /* FPGASIM_OP_* */
    uint8_t slot;
    uint16_t address;
    uint16_t operand;  /* value written, or value read */
    uint16_t result;   /* register value after the access */
} FpgaSimLogEntry;

typedef struct FpgaSimFileLayout {
    FpgaSimHeader header;
    FpgaSimSlot slot[FPGASIM_SLOTS];
    FpgaSimLogEntry log[FPGASIM_LOG_ENTRIES];
} FpgaSimFileLayout;

#ifdef __cplusplus
static_assert(sizeof(FpgaSimHeader) == 64, "register file header is 64 bytes");
static_assert(sizeof(FpgaSimSlot) == FPGASIM_WORDS * 10, "slot block size");
static_assert(sizeof(FpgaSimLogEntry) == 12, "log entry is 12 bytes");
static_assert(sizeof(FpgaSimFileLayout) ==
                  64 + FPGASIM_SLOTS * FPGASIM_WORDS * 10 + FPGASIM_LOG_ENTRIES * 12,
              "register file layout has no padding");
#endif

typedef struct FpgaRegisterFile FpgaRegisterFile;

/* Maps the register file at path (NULL: the location above), creating it
 * when missing. NULL when it cannot be opened, has the wrong size or header. */
FpgaRegisterFile *openFpgaRegisterFile(const char *path);
/* A private register file in memory, all zero. */
FpgaRegisterFile *openPrivateFpgaRegisterFile(void);
void closeFpgaRegisterFile(FpgaRegisterFile *file);
/* The path of the default location into buf (size bytes, cut safely);
 * the length it needs, or -1. */
int getFpgaRegisterFilePath(char *buf, int size);
/* The mapped path, "" for a private file. */
const char *getFpgaRegisterFileName(const FpgaRegisterFile *file);

/* Zeroes every value, counter and the log. */
int clearFpgaRegisterFile(FpgaRegisterFile *file);

/* The rig's side: value of a word (-1 for a bad slot or address), storing
 * one (0 / -1), and the engine's counters of a word. */
int peekFpgaRegister(FpgaRegisterFile *file, int slot, int address);
int pokeFpgaRegister(FpgaRegisterFile *file, int slot, int address, uint16_t value);
int64_t getFpgaRegisterWrites(FpgaRegisterFile *file, int slot, int address);
int64_t getFpgaRegisterReads(FpgaRegisterFile *file, int slot, int address);

/* Number of accesses logged so far, and access n (0-based) when it is still
 * in the ring (0), else -1. */
uint32_t getFpgaRegisterLogCount(FpgaRegisterFile *file);
int getFpgaRegisterLogEntry(FpgaRegisterFile *file, uint32_t n, FpgaSimLogEntry *out);

/* The engine's side (used by RegisterAccess): one access on one word,
 * counted and logged; the register value after it, or -1.
 * op is FPGASIM_OP_*; valueMask limits what write, set and reset change. */
int accessFpgaRegister(FpgaRegisterFile *file, int op, int slot, int address, uint16_t operand,
                       uint16_t valueMask);

#ifdef __cplusplus
}
#endif

#endif /* KORA_SIM_FPGA_REGISTER_FILE_H */
