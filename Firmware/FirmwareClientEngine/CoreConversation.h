/*
 * Core conversation: copies the decoded (host-order) payload of a
 * simulation message into a caller's ZENTArray, and copies clinical event
 * records word by word.
 *
 * A message converter takes the payload exactly as a receive handler left
 * it (the handler has checked the declared count against the bytes held)
 * and an output record whose first word receives the payload's simKey.
 * Names are copied bounded to their 32-byte field and always end with a NUL.
 */
#ifndef KORA_FWCLIENT_CORECONVERSATION_H
#define KORA_FWCLIENT_CORECONVERSATION_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "Firmware/FirmwareClientEngine/SimProtocolRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Output of the subscribe, publish, unsubscribe, unpublish and reply
 * converters. The array's element size must be that of the element record
 * appended (44, 40, 4, 52 or 48 bytes). */
typedef struct CoreconvEntriesOut {
    int32_t    simKey;   /* out */
    ZENTArray *array;    /* appended to; null: only the key is delivered */
} CoreconvEntriesOut;

/* Output of the update converter; elements are SimUpdateEntry {subId, 0,
 * value as float}. */
typedef struct CoreconvUpdateOut {
    int32_t    simKey;   /* out */
    int32_t    updated;  /* receives 1 */
    ZENTArray *array;
} CoreconvUpdateOut;

int coreconvSubscribeSimulator(const void *payload, CoreconvEntriesOut *out);
int coreconvPublishSimulator(const void *payload, CoreconvEntriesOut *out);
int coreconvUnsubscribeSimulator(const void *payload, CoreconvEntriesOut *out);
int coreconvUnpublishSimulator(const void *payload, CoreconvEntriesOut *out);
int coreconvUpdateSimulator(const void *payload, CoreconvUpdateOut *out);
int coreconvSubscribeSimulatorReply(const void *payload, CoreconvEntriesOut *out);
int coreconvPublishSimulatorReply(const void *payload, CoreconvEntriesOut *out);
int coreconvConnectSimulator(const void *payload, void *out);
int coreconvDisconnectSimulator(const void *payload, void *out);
int coreconvPauseSimulator(const void *payload, void *out);

/* Value words. Received: scale 0 carries float bits; otherwise an update
 * gives integer / scale in floating point and a reply the integer quotient
 * (truncated toward zero) as float. A scale of any value, including 0 and
 * -1 with INT32_MIN, is safe. */
float coreconvUpdateValue(int32_t scale, SimValueWord word);
float coreconvReplyValue(int32_t scale, SimValueWord word);

/* Sent: scale 0 keeps the float bits; otherwise the signed 32-bit integer
 * scale * value (float product) truncated toward zero, saturated to the
 * int32 range, NaN giving 0, as the board's ARM converts. */
SimValueWord coreconvScaledValueWord(int32_t scale, float value);
/* The one saturating float-to-int32 conversion used for value words. */
int32_t coreconvSaturatingFloatToInt32(float value);

/* Event converters: copy the record word by word; -1 when either is null. */
int coreconvEvtPacingSimulator(const void *src, void *dst);               /* 4 words */
int coreconvEvtDefibSimulator(const void *src, void *dst);                /* 3 words */
int coreconvEvtNeedleDecompSimulator(const void *src, void *dst);         /* 3 words */
int coreconvEvtMultilateralDetectSimulator(const void *src, void *dst);   /* 4 words */
int coreconvEvtGenericEventSimulator(const void *src, void *dst);         /* 4 words */
int coreconvEvtChestTubeSimulator(const void *src, void *dst);            /* 4 words */
int coreconvEvtHemCtrlSimulator(const void *src, void *dst);              /* 4 words */
int coreconvEvtCuffPressSimulator(const void *src, void *dst);            /* 4 words */
int coreconvEvtPulseDetectSimulator(const void *src, void *dst);          /* 4 words */
int coreconvEvtUnilateralDetectSimulator(const void *src, void *dst);     /* 3 words */
int coreconvEvtChestCompSimulator(const void *src, void *dst);            /* 3 words */
int coreconvEvtSpO2ProbeSimulator(const void *src, void *dst);            /* 3 words */
int coreconvEvtConnectSimulator(const void *src, void *dst);              /* 3 words */
int coreconvEvtDefibCalibSimulator(const void *src, void *dst);           /* 3 words */
int coreconvEvtVentilateSimulator(const void *src, void *dst);            /* 3 words */
int coreconvEvtIntubateSimulator(const void *src, void *dst);             /* 3 words */

#ifdef __cplusplus
}
#endif

#endif
