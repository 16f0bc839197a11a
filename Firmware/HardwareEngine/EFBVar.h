/* The patient variable store: the board's local copy of the patient
 * variables, in three fixed tables of 240 records each.
 *
 *   Rx  values received from the simulation engine; setting one calls the
 *       callbacks registered on it
 *   Tx  values the board produces; setting one marks it dirty so that the
 *       comm thread sends it
 *   In  input values with callbacks, not exchanged with the engine
 *
 * Variables are created by name at initialisation and then addressed by
 * index. The store owns the Rx variables "HW_RESET" (index 0) and
 * "HW_PATSPEED" (index 1) with their handlers, and the reset callbacks.
 *
 * Locks: each table has a reader/writer lock. Writers (create, set, reset,
 * touch, EFBVAR_GetTxValue) hold the write lock, readers (find, get, copy)
 * the read lock. Rx and In callbacks run on the setting thread while that
 * table's write lock is held: a callback must not call operations of its
 * own table, but may touch the other tables. The only nesting is the Rx
 * write lock followed by the Tx write lock.
 *
 * Results: 0 (or an index) on success, -1 on failure; EFBVAR_GetRxValue
 * returns 1 on success. */
#ifndef KORA_HWENGINE_EFBVAR_H
#define KORA_HWENGINE_EFBVAR_H

#include <stdint.h>

#include "CoreServiceSDK/FundamentLib/ZENTThread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFBVAR_MAX_VARIABLES 240
#define EFBVAR_NAME_LEN 48      /* record name, NUL-terminated: 47 characters */
#define EFBVAR_COPY_NAME_LEN 32 /* names in copies and on the network: 31 + NUL */
#define EFBVAR_MAX_CALLBACKS 20
#define EFBVAR_MAX_RESET_CALLBACKS 20

/* Called as function(index in its table, new value, context). */
typedef void (*EFBVarCallback)(int index, float value, void *context);
/* Called with the new reset state. */
typedef void (*EFBVarResetCallback)(int state);

typedef struct EFBVarCallbackSlot {
    int32_t active; /* 1 = in use; slots fill front to back, never emptied */
    void *context;
    EFBVarCallback function;
} EFBVarCallbackSlot;

typedef struct EFBVariable {
    char name[EFBVAR_NAME_LEN];
    float value;
    uint32_t simTag;  /* first word of the subscription / publication entry */
    int32_t dirty;    /* Tx: 1 until read out after a change; Rx, In: 0 */
    int32_t idValid;  /* 1 once the engine assigned simId */
    int32_t simId;    /* subscription (Rx) or publication (Tx) id; -1 = none */
    uint32_t aux;     /* given at creation; 1 for In variables */
    uint32_t updates; /* sets since creation */
    uint32_t timeMs;  /* EFBTIME_GetTimeMS at the last set; 0 until then */
    EFBVarCallbackSlot callbacks[EFBVAR_MAX_CALLBACKS];
} EFBVariable;

typedef struct EFBVarTable {
    EFBVariable vars[EFBVAR_MAX_VARIABLES];
    int32_t count;    /* records in use */
    int32_t capacity; /* 240 after EFBVAR_Init */
} EFBVarTable;

extern EFBVarTable GLOBAL_EFBVAR_RxArray;
extern EFBVarTable GLOBAL_EFBVAR_TxArray;
extern EFBVarTable GLOBAL_EFBVAR_InArray;
extern DataLock GLOBAL_EFBVAR_DatalockRx;
extern DataLock GLOBAL_EFBVAR_DatalockTx;
extern DataLock GLOBAL_EFBVAR_DatalockIn;

/* Last value of "HW_PATSPEED" (-1.0 at start) and of "HW_RESET" as an
 * integer (1 at start). Other threads read them through the getters. */
extern float GLOBAL_EFBVAR_PatientSpeed;
extern int32_t GLOBAL_EFBVAR_ResetState;
extern EFBVarResetCallback GLOBAL_EFBVAR_ResetCallbacks[EFBVAR_MAX_RESET_CALLBACKS];
extern int32_t GLOBAL_EFBVAR_RegisteredCallbacks;

/* Empties the tables and creates "HW_RESET" and "HW_PATSPEED". Runs before
 * any other call of the store; may run again (the tables start over). 0. */
int EFBVAR_Init(void);

/* Index of the existing variable of that name (nothing changes then), else
 * of a new record; -1 when the table is full or name is NULL. Names are cut
 * to 47 characters; a name is matched on what the record holds. */
int EFBVAR_AddRxVariable(const char *name, float value, uint32_t simTag, uint32_t aux);
int EFBVAR_AddTxVariable(const char *name, float value, uint32_t simTag, uint32_t aux);
int EFBVAR_AddInVariable(const char *name, float value);

/* Index of the first variable with exactly that name, or -1. */
int EFBVAR_FindRxByName(const char *name);
int EFBVAR_FindTxByName(const char *name);
int EFBVAR_FindInByName(const char *name);

/* Puts the callback into the variable's first free slot; nothing happens
 * for a bad index, a NULL function or when all 20 slots are used. -1. */
int EFBVAR_AddRxCallback(int index, void *context, EFBVarCallback function);
int EFBVAR_AddInCallback(int index, void *context, EFBVarCallback function);

int EFBVAR_SetRxValue(int index, float value);                 /* 0 / -1 */
int EFBVAR_GetRxValue(int index, float *out);                  /* 1 / -1 */
int EFBVAR_GetRxValueAndTime(int index, float *value, uint32_t *timeMs); /* 0 */
int EFBVAR_SetTxValue(int index, float value);                 /* 0 / -1 */
int EFBVAR_GetTxValue(int index, float *out);  /* 0 / -1; clears dirty */
int EFBVAR_SetInValue(int index, float value);                 /* 0 / -1 */
int EFBVAR_GetInValue(int index, float *out);                  /* 0 / -1 */
int EFBVAR_IsTxDirty(int index);               /* 0 / 1, -1 for a bad index */
int EFBVAR_TouchTxVars(void);                  /* every Tx dirty; 0 */
int EFBVAR_GetRxSize(void);
int EFBVAR_GetTxSize(void);
int EFBVAR_GetInSize(void);
int EFBVAR_GetNextDirtyVar(void); /* not implemented: -1 */
int EFBVAR_GetDirtyCount(void);   /* not implemented: -1 */

/* Copies name (at most 31 characters and a NUL, the rest of the field
 * zeroed), value, simTag, dirty, simId, aux, updates and timeMs into out;
 * idValid and the callbacks of out are left alone. Nothing is copied for a
 * bad index or NULL out. Does not clear dirty. -1. */
int EFBVAR_CopyRxVar(int index, EFBVariable *out);
int EFBVAR_CopyTxVar(int index, EFBVariable *out);

/* simId = id and idValid = 1; 0, or -1 for a bad index. */
int EFBVAR_SetSubID(int rxIndex, int32_t id);
int EFBVAR_SetPubID(int txIndex, int32_t id);

/* Forgets every network id; Tx variables become dirty, Rx ones clean. 0. */
int EFBVAR_Reset(void);

/* A table's read lock around a walk over many variables. */
int EFBVAR_lockRxForRead(void);
int EFBVAR_unlockRxFromRead(void);
int EFBVAR_lockTxForRead(void);
int EFBVAR_unlockTxFromRead(void);

/* Appends a reset callback (a 21st is ignored); the current reset state. */
int EFBVAR_RegisterReset(EFBVarResetCallback function);
/* Callbacks of "HW_RESET" and "HW_PATSPEED". They are registered as
 * variable callbacks, hence the context (unused); C++ callers may also call
 * them as handler(index, value). */
#ifdef __cplusplus
#define EFBVAR_UNUSED_CONTEXT = nullptr
#else
#define EFBVAR_UNUSED_CONTEXT
#endif
void EFBVAR_HandleReset(int index, float value, void *context EFBVAR_UNUSED_CONTEXT);
void EFBVAR_HandlePatientSpeed(int index, float value, void *context EFBVAR_UNUSED_CONTEXT);
float EFBVAR_GetPatientSpeed(void);
int EFBVAR_GetResetState(void);

/* The one conversion of network values to integers: truncation toward
 * zero, saturating at the 32-bit limits, NaN giving 0. */
int32_t EFBVAR_FloatToInt(float value);

#ifdef __cplusplus
}
#endif

#endif /* KORA_HWENGINE_EFBVAR_H */
