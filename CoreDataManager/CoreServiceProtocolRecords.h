/*
 * Wire records of the core service protocol: the daemon record of a
 * self-claim and the six advertisement records of the list messages.
 *
 * On the wire the leading words of each record are 32-bit values converted
 * by the byte-order mode; the text fields are byte strings and never
 * converted. In memory (after a receive handler, before a generator) the
 * words are in host order. A received text field always ends in a NUL: the
 * handlers force one into its last byte.
 */
#ifndef KORA_COREDATA_CORESERVICEPROTOCOLRECORDS_H
#define KORA_COREDATA_CORESERVICEPROTOCOLRECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CS_PROTOCOL_ID             2
#define CS_CLOUDCOMP_PROTOCOL_ID   1
#define CS_ADVERTISE_PROTOCOL_ID   2

/* Advertise commands. */
#define CS_ADV_CMD_SELFCLAIM              1
#define CS_ADV_CMD_PATIENT_LIST           2
#define CS_ADV_CMD_PATIENT_PROFILE_LIST   3
#define CS_ADV_CMD_SCENARIO_FILE_LIST     4
#define CS_ADV_CMD_SIMULATOR_LIST         5
#define CS_ADV_CMD_SERVICE_LIST           6
#define CS_ADV_CMD_SCENARIO_LIST          7

/* Cloud computing commands (accepted and ignored). */
#define CS_CC_CMD_SERVICE_LIST         1
#define CS_CC_CMD_SERVICE_REQ          2
#define CS_CC_CMD_SERVICE_GRANTED      3
#define CS_CC_CMD_SERVICE_DENIED       4
#define CS_CC_CMD_SERVICE_PROBE        5
#define CS_CC_CMD_SERVICE_PROBE_REPLY  6

/* List kinds: index = list command code - 2. */
#define CS_KIND_PATIENT           0
#define CS_KIND_PATIENT_PROFILE   1
#define CS_KIND_SCENARIO_FILE     2
#define CS_KIND_SIMULATOR         3
#define CS_KIND_SERVICE           4
#define CS_KIND_SCENARIO          5
#define CS_KIND_COUNT             6

/* Every message: command header (8) + sub-command header (4). */
#define CS_MSG_HEADER_BYTES       12
/* Self-claim and list payloads start with three words. */
#define CS_PAYLOAD_HEAD_BYTES     12
#define CS_NAME_BYTES             128
#define CS_PATH_BYTES             256
#define CS_TEXT_BYTES             256

/* Daemon types of a self-claim. */
#define CS_DAEMON_ADVERTISE   0
#define CS_DAEMON_INFO_DESK   1
#define CS_DAEMON_THIRD       2
#define CS_DAEMON_TYPES       3
#define CS_DAEMON_RECORD_BYTES 16

typedef struct CoreServiceDaemonRecord {
    int32_t  type;       /* 0 advertise, 1 info desk, 2 the third daemon */
    int32_t  length;     /* 16 */
    uint32_t address;    /* IPv4 */
    int32_t  port;
} CoreServiceDaemonRecord;

/* Code 2: one word converted. */
typedef struct CSPatientAdInfo {
    int32_t reference;
    char    name[CS_NAME_BYTES];
} CSPatientAdInfo;

/* Codes 3 and 4: one word converted. */
typedef struct CSPatientProfileAdInfo {
    int32_t reference;
    char    name[CS_NAME_BYTES];
    char    path[CS_PATH_BYTES];
} CSPatientProfileAdInfo;

typedef CSPatientProfileAdInfo CSScenarioFileAdInfo;

/* Code 5: three words converted. */
typedef struct CSSimulatorAdInfo {
    int32_t reference;
    int32_t word1;
    int32_t word2;
    char    name[CS_NAME_BYTES];
} CSSimulatorAdInfo;

/* Code 6: two words converted; the second is -1 on the wire. */
typedef struct CSServiceAdInfo {
    int32_t reference;
    int32_t reserved;
    char    text[CS_TEXT_BYTES];
} CSServiceAdInfo;

/* Code 7: four words converted. */
typedef struct CSScenarioAdInfo {
    int32_t patientReference;
    int32_t reference;
    int32_t word2;
    int32_t word3;
    char    name[CS_NAME_BYTES];
} CSScenarioAdInfo;

#ifdef __cplusplus
}
#endif

#endif
