/* The board's fixed paths ("/Sounds/...", "/FPGA/...") are written as they
 * are on the board. On a host the environment variable KORA_ROOT (default
 * empty) names the folder that stands in for the board's root, so that the
 * rig and the tests keep those files in a tree of their own. */
#ifndef BOARD_PATH_H
#define BOARD_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest host path built here, terminator included. */
#define BOARDPATH_MAX 4096

/* Writes KORA_ROOT followed by boardPath into buffer (size bytes) and returns
 * buffer; NULL when an argument is NULL, size is 0 or the result does not
 * fit (buffer then holds an empty string when size allows). */
char *BOARDPATH_Make(char *buffer, size_t size, const char *boardPath);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_PATH_H */
