/*
 * Answers questions about the torso and head boards' registers from two constant string tables. A
 * caller passes an index. The name functions check it against the board's register count and
 * return the string at that position, while the handle functions hand it with the same count to
 * one shared helper that works from the number alone and does not look at a name. A name's place
 * in its initialiser decides its index; the numbers beside the entries are comments that the
 * compiler does not check. There is no changing state, so calls need no lock and may come in any
 * order from any thread.
 */
#include "FPGARegisterMaps.h"

namespace {

// Tables in index order; indices have no gaps.
const char *const kTorsoNames[] = {
    "major_rev_number", /* 0 */
    "uptime", /* 1 */
    "minor_rev_number", /* 2 */
    "board_type", /* 3 */
    "reserved_1", /* 4 */
    "reserved_2", /* 5 */
    "reserved_3", /* 6 */
    "reserved_4", /* 7 */
    "reserved_5", /* 8 */
    "reserved_6", /* 9 */
    "monitoring", /* 10 */
    "control", /* 11 */
    "errors", /* 12 */
    "mon_adc1", /* 13 */
    "mon_adc2", /* 14 */
    "mon_adc3", /* 15 */
    "mon_adc4", /* 16 */
    "mon_adc5", /* 17 */
    "mon_adc6", /* 18 */
    "mon_adc7", /* 19 */
    "mon_adc8", /* 20 */
    "mon_adc9", /* 21 */
    "mon_12v_dsc", /* 22 */
    "mon_12v", /* 23 */
    "mon_5v", /* 24 */
    "mon_3v3", /* 25 */
    "mon_1v5", /* 26 */
    "mon_dac_adc_diag1", /* 27 */
    "mon_dac_adc_diag2", /* 28 */
    "diag_spi_wr_error_counter", /* 29 */
    "diag_spi_rd_error_counter", /* 30 */
    "software_resets", /* 31 */
    "board_id_change_counter", /* 32 */
    "accelerometer_write_addr_data", /* 33 */
    "magnetometer_write_addr_data", /* 34 */
    "accelerometer_read_addr", /* 35 */
    "accelerometer_read_data", /* 36 */
    "magnetometer_read_addr", /* 37 */
    "magnetometer_read_data", /* 38 */
    "accelerometer_magnetometer_i2c_status", /* 39 */
    "gpio", /* 40 */
    "gpio_config", /* 41 */
    "dac1", /* 42 */
    "dac2", /* 43 */
    "dac3", /* 44 */
    "dac_adc_diag1", /* 45 */
    "dac4", /* 46 */
    "dac5", /* 47 */
    "dac6", /* 48 */
    "dac_adc_diag2", /* 49 */
    "dac7", /* 50 */
    "dac8", /* 51 */
    "dac9", /* 52 */
    "dac1_2_3_ranges", /* 53 */
    "dac4_5_6_ranges", /* 54 */
    "dac7_8_9_ranges", /* 55 */
    "valve_spikehold_powerup_turn_on_time", /* 56 */
    "valve_spikehold_flow_duty_cycle1", /* 57 */
    "valve_spikehold_flow_duty_cycle2", /* 58 */
    "valve_spikehold_flow_duty_cycle3", /* 59 */
    "valve_spikehold_flow_duty_cycle4", /* 60 */
    "valve_spikehold_flow_duty_cycle5", /* 61 */
    "valve_spikehold_20khz_duty_cycle1", /* 62 */
    "valve_spikehold_20khz_duty_cycle2", /* 63 */
    "valve_spikehold_20khz_duty_cycle3", /* 64 */
    "valve_spikehold_20khz_duty_cycle4", /* 65 */
    "valve_spikehold_20khz_duty_cycle5", /* 66 */
    "pneumatic_valves_enable", /* 67 */
    "audio_dac1_write_addr_data", /* 68 */
    "audio_dac1_read_addr", /* 69 */
    "audio_dac1_read_data", /* 70 */
    "audio_dac2_write_addr_data", /* 71 */
    "audio_dac2_read_addr", /* 72 */
    "audio_dac2_read_data", /* 73 */
    "audio_dac3_write_addr_data", /* 74 */
    "audio_dac3_read_addr", /* 75 */
    "audio_dac3_read_data", /* 76 */
    "audio_dac4_write_addr_data", /* 77 */
    "audio_dac4_read_addr", /* 78 */
    "audio_dac4_read_data", /* 79 */
    "audio_dac5_write_addr_data", /* 80 */
    "audio_dac5_read_addr", /* 81 */
    "audio_dac5_read_data", /* 82 */
    "audio_dac6_write_addr_data", /* 83 */
    "audio_dac6_read_addr", /* 84 */
    "audio_dac6_read_data", /* 85 */
    "audio_dac7_write_addr_data", /* 86 */
    "audio_dac7_read_addr", /* 87 */
    "audio_dac7_read_data", /* 88 */
    "audio_dac8_write_addr_data", /* 89 */
    "audio_dac8_read_addr", /* 90 */
    "audio_dac8_read_data", /* 91 */
    "audio_dac9_write_addr_data", /* 92 */
    "audio_dac9_read_addr", /* 93 */
    "audio_dac9_read_data", /* 94 */
    "audio_dac_gpio", /* 95 */
    "ddr3_control", /* 96 */
    "ddr3_status", /* 97 */
    "ddr3_addr_lsb", /* 98 */
    "ddr3_addr_msb", /* 99 */
    "ddr3_data_to_write_byte0", /* 100 */
    "ddr3_data_to_write_byte1", /* 101 */
    "ddr3_data_to_write_byte2", /* 102 */
    "ddr3_data_to_write_byte3", /* 103 */
    "ddr3_data_to_write_byte4", /* 104 */
    "ddr3_data_to_write_byte5", /* 105 */
    "ddr3_data_to_write_byte6", /* 106 */
    "ddr3_data_to_write_byte7", /* 107 */
    "ddr3_data_read_byte0", /* 108 */
    "ddr3_data_read_byte1", /* 109 */
    "ddr3_data_read_byte2", /* 110 */
    "ddr3_data_read_byte3", /* 111 */
    "ddr3_data_read_byte4", /* 112 */
    "ddr3_data_read_byte5", /* 113 */
    "ddr3_data_read_byte6", /* 114 */
    "ddr3_data_read_byte7", /* 115 */
    "audio_file_id", /* 116 */
    "audio_file_size_lsb", /* 117 */
    "audio_file_size_msb", /* 118 */
    "audio_file_ddr3_address_lsb", /* 119 */
    "audio_file_ddr3_address_msb", /* 120 */
    "audio_channel1_file_id", /* 121 */
    "audio_channel2_file_id", /* 122 */
    "audio_channel3_file_id", /* 123 */
    "audio_channel4_file_id", /* 124 */
    "audio_channel5_file_id", /* 125 */
    "audio_channel6_file_id", /* 126 */
    "audio_channel7_file_id", /* 127 */
    "audio_channel8_file_id", /* 128 */
    "audio_channel9_file_id", /* 129 */
    "audio_file_number_of_bytes_downloaded_lsb", /* 130 */
    "audio_file_number_of_bytes_downloaded_msb", /* 131 */
    "audio_file_download_finished", /* 132 */
    "audio_file_play", /* 133 */
    "audio_file_id_diagnostic", /* 134 */
    "audio_file_ddr3_start_address_diagnostic_lsb", /* 135 */
    "audio_file_ddr3_start_address_diagnostic_msb", /* 136 */
    "audio_file_ddr3_size_in_bytes_diagnostic_lsb", /* 137 */
    "audio_file_ddr3_size_in_bytes_diagnostic_msb", /* 138 */
    "audio_channel_loop_mode", /* 139 */
};

// Entries 0 to 12 are the same as in the torso table; from 13 on the two differ, and a shared name
// can sit elsewhere: software_resets is 31 on the torso and 23 here. An index is therefore
// meaningful only together with its board. The eight motors take four entries each from 25, in the
// order control, step period, number of steps, status, so motor m starts at 25 + 4 * m. The vref
// entries from 57 keep that motor order: left eye pan is m = 6, with control at 49 and vref at 63.
const char *const kHeadNames[] = {
    "major_rev_number", /* 0 */
    "uptime", /* 1 */
    "minor_rev_number", /* 2 */
    "board_type", /* 3 */
    "reserved_1", /* 4 */
    "reserved_2", /* 5 */
    "reserved_3", /* 6 */
    "reserved_4", /* 7 */
    "reserved_5", /* 8 */
    "reserved_6", /* 9 */
    "monitoring", /* 10 */
    "control", /* 11 */
    "errors", /* 12 */
    "mon_right_photosensor", /* 13 */
    "mon_left_photosensor", /* 14 */
    "mon_heatsink_temperature", /* 15 */
    "mon_expansion_input", /* 16 */
    "mon_teeth_strain_gauge", /* 17 */
    "mon_12v", /* 18 */
    "mon_min12v", /* 19 */
    "mon_5va", /* 20 */
    "spi_a_wr_error_counter", /* 21 */
    "spi_a_rd_error_counter", /* 22 */
    "software_resets", /* 23 */
    "board_id_change_counter", /* 24 */
    "right_eye_dilation_motor_control", /* 25 */
    "right_eye_dilation_motor_step_period", /* 26 */
    "right_eye_dilation_motor_number_of_steps", /* 27 */
    "right_eye_dilation_motor_status", /* 28 */
    "right_eye_blink_motor_control", /* 29 */
    "right_eye_blink_motor_step_period", /* 30 */
    "right_eye_blink_motor_number_of_steps", /* 31 */
    "right_eye_blink_motor_status", /* 32 */
    "right_eye_pan_motor_control", /* 33 */
    "right_eye_pan_motor_step_period", /* 34 */
    "right_eye_pan_motor_number_of_steps", /* 35 */
    "right_eye_pan_motor_status", /* 36 */
    "right_eye_tilt_motor_control", /* 37 */
    "right_eye_tilt_motor_step_period", /* 38 */
    "right_eye_tilt_motor_number_of_steps", /* 39 */
    "right_eye_tilt_motor_status", /* 40 */
    "left_eye_dilation_motor_control", /* 41 */
    "left_eye_dilation_motor_step_period", /* 42 */
    "left_eye_dilation_motor_number_of_steps", /* 43 */
    "left_eye_dilation_motor_status", /* 44 */
    "left_eye_blink_motor_control", /* 45 */
    "left_eye_blink_motor_step_period", /* 46 */
    "left_eye_blink_motor_number_of_steps", /* 47 */
    "left_eye_blink_motor_status", /* 48 */
    "left_eye_pan_motor_control", /* 49 */
    "left_eye_pan_motor_step_period", /* 50 */
    "left_eye_pan_motor_number_of_steps", /* 51 */
    "left_eye_pan_motor_status", /* 52 */
    "left_eye_tilt_motor_control", /* 53 */
    "left_eye_tilt_motor_step_period", /* 54 */
    "left_eye_tilt_motor_number_of_steps", /* 55 */
    "left_eye_tilt_motor_status", /* 56 */
    "right_eye_dilation_motor_vref", /* 57 */
    "right_eye_blink_motor_vref", /* 58 */
    "right_eye_pan_motor_vref", /* 59 */
    "right_eye_tilt_motor_vref", /* 60 */
    "left_eye_dilation_motor_vref", /* 61 */
    "left_eye_blink_motor_vref", /* 62 */
    "left_eye_pan_motor_vref", /* 63 */
    "left_eye_tilt_motor_vref", /* 64 */
    "valve_powerup_turn_on_time", /* 65 */
    "valve_forehead_flow_duty_cycle", /* 66 */
    "valve_eye_flow_duty_cycle", /* 67 */
    "valve_ear_flow_duty_cycle", /* 68 */
    "valve_nose_flow_duty_cycle", /* 69 */
    "valve_mouth_flow_duty_cycle", /* 70 */
    "teeth_strain_gauge_amplifier_first_gain", /* 71 */
    "teeth_strain_gauge_amplifier_second_gain", /* 72 */
    "teeth_strain_gauge_amplifier_offset", /* 73 */
    "fan_duty_cycle", /* 74 */
    "fan_tach_speed", /* 75 */
    "accelerometer_write_addr_data", /* 76 */
    "magnetometer_write_addr_data", /* 77 */
    "accelerometer_read_addr", /* 78 */
    "accelerometer_read_data", /* 79 */
    "magnetometer_read_addr", /* 80 */
    "magnetometer_read_data", /* 81 */
    "accelerometer_magnetometer_i2c_status", /* 82 */
    "ir_gesture_sensor_write_addr_data", /* 83 */
    "ir_gesture_sensor_read_addr", /* 84 */
    "ir_gesture_sensor_read_data", /* 85 */
    "ir_gesture_sensor_i2c_status", /* 86 */
    "ir_gesture_sensor_i2c_address", /* 87 */
};
// The array takes its length from its initialiser, so this is what ties it to the count that the
// range checks use. Dropping a comma joins two neighbouring strings into one and leaves 139
// entries, which stops the build here. Only the number of entries is checked: two swapped names
// still compile and would silently exchange their indices.
static_assert(sizeof kTorsoNames / sizeof kTorsoNames[0] == FPGA_TORSO_REGISTER_COUNT,
              "torso table has 140 registers");
// With only 87 names, index 87 would still pass the range check in FPGA_GetHeadRegisterName and
// read past the end of the array. Adding a head register means changing the table and
// FPGA_HEAD_REGISTER_COUNT together.
static_assert(sizeof kHeadNames / sizeof kHeadNames[0] == FPGA_HEAD_REGISTER_COUNT,
              "head table has 88 registers");

// Serves both boards; count is the only thing that differs between them. The answer has three
// values and -1 counts as true in a condition, so callers have to compare with 1 instead of
// testing for non-zero. Index 100 gives 1 with the torso count of 140 and -1 with the head count
// of 88.
int hasHandle(int index, int count)
{
    // Has to come before the reserved test: an index of -1 or 500 lies outside the reserved span
    // too and would otherwise be answered with 1.
    if (index < 0 || index >= count) return -1;
    // Both ends of the span are included: 3 gives 1, 4 and 9 give 0, 10 gives 1. One span is
    // enough for both boards because the reserved names hold the same positions in both tables.
    return index >= FPGA_FIRST_RESERVED_REGISTER && index <= FPGA_LAST_RESERVED_REGISTER ? 0 : 1;
}

}  // namespace

extern "C" {

// The pointer refers to a string literal, so it stays valid for the whole run and must not be
// freed or written to.
const char *FPGA_GetTorsoRegisterName(int index)
{
    // Both bounds are tested before the array is read, as index is signed. 139 gives
    // "audio_channel_loop_mode"; 140 and -1 give a null pointer.
    return index >= 0 && index < FPGA_TORSO_REGISTER_COUNT ? kTorsoNames[index] : nullptr;
}

// The table has no null entries, so a caller counting up from 0 can take the first null pointer as
// the end of the board's registers.
const char *FPGA_GetHeadRegisterName(int index)
{
    // 87 gives "ir_gesture_sensor_i2c_address" and 88 a null pointer, although 88 is a valid index
    // on the torso board.
    return index >= 0 && index < FPGA_HEAD_REGISTER_COUNT ? kHeadNames[index] : nullptr;
}

// Indices 88 to 139 get 1 here but -1 from the head function, so the call has to match the kind of
// board.
int FPGA_TorsoRegisterHasHandle(int index) { return hasHandle(index, FPGA_TORSO_REGISTER_COUNT); }
int FPGA_HeadRegisterHasHandle(int index) { return hasHandle(index, FPGA_HEAD_REGISTER_COUNT); }

}  // extern "C"
