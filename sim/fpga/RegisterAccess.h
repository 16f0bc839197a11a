/* Register access library (simulated). On the board this library comes with
 * the FPGA; here it keeps the registers in a register file that other
 * processes can map (see FpgaRegisterFile.h), so the rig and the tests can
 * put boards into slots and watch what the engine writes.
 *
 * Register definitions are XML files (KoraIoHead.xml, KoraIoTorso.xml):
 *
 *   <registerDefinition board="torso" boardType="3" version="1">
 *     <register name="control" address="0x00B" width="16" access="rw" reset="0"/>
 *     ...
 *   </registerDefinition>
 *
 *   name     at most REGACCESS_NAME_LEN - 1 characters; the first of a name wins
 *   address  16-bit word offset in a board's window, below FPGASIM_WORDS
 *   width    bits decoded, 1 to 16; values are masked to it
 *   access   "rw", "ro" (only the board changes it) or "wo" (reads give 0)
 *   reset    value the rig loads when a board of this kind is put in a slot
 *
 * Boards are addressed by a board mask: slot n has mask 1 << n (n = 0..7).
 * Reads take exactly one board; writes, sets and resets act on every board
 * whose bit is in the mask. Mask 0 or a mask of 256 and above is refused.
 *
 * Operations on a register value v with operand x (x masked to the width):
 *   write  v = x
 *   set    v = v | x      (turns on the bits of x)
 *   reset  v = v & ~x     (turns off the bits of x)
 * Each is one atomic step on the register file, so a set and a reset from
 * different threads or processes never lose each other's bits. Writes, sets
 * and resets of a read-only register change nothing and fail.
 *
 * Results: handles are NULL on failure; int results are 0 (or a value) on
 * success and -1 on failure. Every call accepts NULL handles and fails. */
#ifndef KORA_SIM_REGISTER_ACCESS_H
#define KORA_SIM_REGISTER_ACCESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REGACCESS_NAME_LEN 48

#define REGACCESS_RW 0
#define REGACCESS_RO 1
#define REGACCESS_WO 2

typedef struct RegisterDefinition RegisterDefinition;
typedef struct RegisterAccessor RegisterAccessor;
typedef struct RegisterHandle RegisterHandle;

/* Reads a definition file. NULL when the file is missing, is not well-formed
 * XML or has no registerDefinition element; single bad register entries are
 * skipped with a message on standard error. */
RegisterDefinition *createRegisterDefinition(const char *xmlPath);
/* Same from text in memory (length bytes, need not be NUL-terminated). */
RegisterDefinition *createRegisterDefinitionFromText(const char *text, unsigned long length);
void destroyRegisterDefinition(RegisterDefinition *definition);

/* Opens the register file (FPGASIM_ENV, else the default location under
 * KORA_ROOT; a private in-memory file when neither can be opened). NULL
 * for a NULL definition. */
RegisterAccessor *createRegisterAccessor(RegisterDefinition *definition);
void destroyRegisterAccessor(RegisterAccessor *accessor);

/* A handle for the register of that name (exact, case-sensitive), or NULL.
 * The handle keeps its own copy of the register's description, so it stays
 * valid after the definition is destroyed. */
RegisterHandle *createRegisterHandle(RegisterDefinition *definition, const char *name);
void destroyRegisterHandle(RegisterHandle *handle);

/* The value (0 to 65535) of the register on the single board of mask;
 * -1 on bad arguments. */
int readRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask);
int writeRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value);
int setRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value);
int resetRegister(RegisterAccessor *accessor, RegisterHandle *handle, uint8_t mask, uint16_t value);

/* ---- Descriptions, for the rig and its tools ------------------------- */

typedef struct RegisterInfo {
    char name[REGACCESS_NAME_LEN];
    uint16_t address;
    uint16_t width;
    uint16_t access;  /* REGACCESS_RW, _RO, _WO */
    uint16_t reset;
} RegisterInfo;

/* Number of registers in the definition (-1 for NULL), the board type it
 * declares (boardType attribute, 0 when absent), and the i-th register in
 * file order (-1 when i is out of range). */
int getRegisterDefinitionCount(const RegisterDefinition *definition);
int getRegisterDefinitionBoardType(const RegisterDefinition *definition);
int getRegisterDefinitionInfo(const RegisterDefinition *definition, int i, RegisterInfo *out);
int getRegisterHandleInfo(const RegisterHandle *handle, RegisterInfo *out);

#ifdef __cplusplus
}
#endif

#endif /* KORA_SIM_REGISTER_ACCESS_H */
