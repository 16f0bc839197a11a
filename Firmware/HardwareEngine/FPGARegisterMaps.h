/* Register maps of the I/O boards behind the FPGA: the name of each
 * register by its index (its position in the board's table, also part of
 * its key) and whether a register access library handle is made for it.
 * Addresses, widths and access rules live in the XML definitions. */
#ifndef KORA_HWENGINE_FPGAREGISTERMAPS_H
#define KORA_HWENGINE_FPGAREGISTERMAPS_H

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_TORSO_REGISTER_COUNT 140
#define FPGA_HEAD_REGISTER_COUNT 88
/* reserved_1 to reserved_6 sit at these indices on both boards */
#define FPGA_FIRST_RESERVED_REGISTER 4
#define FPGA_LAST_RESERVED_REGISTER 9

/* The name at index, or NULL outside the table. */
const char *FPGA_GetTorsoRegisterName(int index);
const char *FPGA_GetHeadRegisterName(int index);
/* 1 when the register at index is made with a library handle, 0 for the
 * reserved registers, -1 outside 0 to 139 (torso) or 0 to 87 (head). */
int FPGA_TorsoRegisterHasHandle(int index);
int FPGA_HeadRegisterHasHandle(int index);

#ifdef __cplusplus
}
#endif

#endif /* KORA_HWENGINE_FPGAREGISTERMAPS_H */
