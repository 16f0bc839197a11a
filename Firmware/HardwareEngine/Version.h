/* Version of the hardware engine and the "-v" switch of its programs. */
#ifndef VERSION_H
#define VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The constant version string "1.7.4". */
const char *VERSION_GetVersion(void);

/* Looks at argv[1] .. argv[argc - 1]; an argument that is exactly "-v"
 * prints the version and a newline on standard output and ends the process
 * with status 0. Otherwise returns 0. */
int VERSION_processCommandLine(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* VERSION_H */
