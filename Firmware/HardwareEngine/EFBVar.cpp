/*
 * Keeps three fixed tables of named float values (Rx, Tx and In), each guarded by its own
 * DataLock. EFBVAR_Init must run first; after that a variable is added or found by name once and
 * reached by its index. Setting an Rx or In value runs the callbacks attached to it, whereas
 * setting a Tx value marks it dirty until EFBVAR_GetTxValue takes it. Two Rx variables are wired
 * to handlers here: "HW_RESET" passes a changed reset state to the registered functions, and
 * "HW_PATSPEED" updates the patient speed.
 */
#include "EFBVar.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "EFBTime.h"

// Records are appended and not removed one by one, so an index stays valid until EFBVAR_Init
// empties the tables.
EFBVarTable GLOBAL_EFBVAR_RxArray;
EFBVarTable GLOBAL_EFBVAR_TxArray;
EFBVarTable GLOBAL_EFBVAR_InArray;
DataLock GLOBAL_EFBVAR_DatalockRx;
DataLock GLOBAL_EFBVAR_DatalockTx;
DataLock GLOBAL_EFBVAR_DatalockIn;

float GLOBAL_EFBVAR_PatientSpeed = -1.0f;
// Starts at 1, so a first "HW_RESET" value of 1 changes nothing, while 0 is handled as a change.
int32_t GLOBAL_EFBVAR_ResetState = 1;
// Filled from the front; GLOBAL_EFBVAR_RegisteredCallbacks is both the number in use and the next
// free place. Both are changed under resetLock.
EFBVarResetCallback GLOBAL_EFBVAR_ResetCallbacks[EFBVAR_MAX_RESET_CALLBACKS];
int32_t GLOBAL_EFBVAR_RegisteredCallbacks = 0;

namespace {

// Guards the reset callbacks and the reset state against registrations
// from other threads while "HW_RESET" is being handled.
pthread_mutex_t resetLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t locksOnce = PTHREAD_ONCE_INIT;

void createLocks()
{
    initDataLock(&GLOBAL_EFBVAR_DatalockRx);
    initDataLock(&GLOBAL_EFBVAR_DatalockTx);
    initDataLock(&GLOBAL_EFBVAR_DatalockIn);
}

// Fields read without the table lock (count, value, timeMs, dirty) are
// stored and loaded atomically, so those lock-free readers never see a
// torn or stale-forever value.
template <typename T> T loadRelaxed(const T *p)
{
    // The generic builtin is used because T may be float, which __atomic_load_n does not accept.
    T v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
template <typename T> void storeRelaxed(T *p, T v)
{
    __atomic_store(p, &v, __ATOMIC_RELAXED);
}

// Ties a table to the lock that guards it, so the shared helpers below cannot take the wrong one.
struct Table {
    EFBVarTable *t;
    DataLock *lock;
};

Table rx() { return {&GLOBAL_EFBVAR_RxArray, &GLOBAL_EFBVAR_DatalockRx}; }
Table tx() { return {&GLOBAL_EFBVAR_TxArray, &GLOBAL_EFBVAR_DatalockTx}; }
Table in() { return {&GLOBAL_EFBVAR_InArray, &GLOBAL_EFBVAR_DatalockIn}; }

// count is published with release after the new record is complete, and
// read with acquire: a lock-free reader that sees an index also sees the
// whole record (modules create variables while the comm thread runs).
int loadCount(const EFBVarTable *t)
{
    return __atomic_load_n(&t->count, __ATOMIC_ACQUIRE);
}

bool validIndex(const EFBVarTable *t, int index)
{
    // Rejects negative numbers too, so the -1 of a failed find or add can be passed on and is
    // refused there.
    return index >= 0 && index < loadCount(t);
}

// Names are held as at most EFBVAR_NAME_LEN - 1 characters; a longer name
// is known by its first EFBVAR_NAME_LEN - 1 characters.
bool nameMatches(const EFBVariable *v, const char *name)
{
    // The check for the end of the stored name prevents prefix matches: "HW_RES" agrees with
    // "HW_RESET" in 6 characters, but the stored name goes on with 'E'. As n is at most
    // EFBVAR_NAME_LEN - 1, name[n] stays inside the array.
    size_t n = strnlen(name, EFBVAR_NAME_LEN - 1);
    return strncmp(v->name, name, n) == 0 && v->name[n] == '\0';
}

// The caller holds the table's lock, for reading or writing; a relaxed load is enough because of
// that.
int findLocked(const EFBVarTable *t, const char *name)
{
    int count = loadRelaxed(&t->count);
    for (int i = 0; i < count; i++)
        if (nameMatches(&t->vars[i], name)) return i;
    return -1;
}

int find(Table tb, const char *name)
{
    if (!name) return -1;
    lockForRead(tb.lock);
    int i = findLocked(tb.t, name);
    unlockFromRead(tb.lock);
    return i;
}

// Returns the index of the record called name, creating it if needed. An existing record keeps its
// value, tags and callbacks, and the arguments are ignored. A full table or a NULL name gives -1.
int add(Table tb, const char *name, float value, uint32_t simTag, uint32_t aux, int32_t dirty)
{
    if (!name) return -1;
    // Looked up again under the write lock, so two creators of one name
    // still end with a single record.
    lockForWrite(tb.lock);
    int i = findLocked(tb.t, name);
    if (i < 0) {
        int count = tb.t->count;
        if (count < EFBVAR_MAX_VARIABLES) {
            EFBVariable *v = &tb.t->vars[count];
            // EFBVAR_Init resets just the count, so this place may still hold an old record.
            // Clearing it removes the old callbacks and also terminates the name copied below.
            memset(v, 0, sizeof *v);
            size_t n = strnlen(name, EFBVAR_NAME_LEN - 1);
            memcpy(v->name, name, n);
            v->value = value;
            v->simTag = simTag;
            v->dirty = dirty;
            v->idValid = 0;
            v->simId = -1;
            v->aux = aux;
            v->updates = 0;
            v->timeMs = 0;
            __atomic_store_n(&tb.t->count, count + 1, __ATOMIC_RELEASE);
            i = count;
        }
    }
    unlockFromWrite(tb.lock);
    return i;
}

int addCallback(Table tb, int index, void *context, EFBVarCallback function)
{
    if (!function) return -1;
    lockForWrite(tb.lock);
    if (validIndex(tb.t, index)) {
        EFBVarCallbackSlot *slots = tb.t->vars[index].callbacks;
        // Takes the first free slot. The same function added twice occupies two slots and is
        // called twice; with every slot taken nothing is stored.
        for (int s = 0; s < EFBVAR_MAX_CALLBACKS; s++) {
            if (!slots[s].active) {
                slots[s].context = context;
                slots[s].function = function;
                slots[s].active = 1;
                break;
            }
        }
    }
    unlockFromWrite(tb.lock);
    return -1;
}

// Callbacks run on the setter's thread with the table's write lock held, so they should be short,
// and one that sets a value in the same table would ask for a lock its thread already holds. They
// run at every set, even when the value is unchanged; a handler that cares about changes has to
// compare for itself.
int setWithCallbacks(Table tb, int index, float value)
{
    lockForWrite(tb.lock);
    if (!validIndex(tb.t, index)) {
        unlockFromWrite(tb.lock);
        return -1;
    }
    EFBVariable *v = &tb.t->vars[index];
    storeRelaxed(&v->value, value);
    v->updates++;
    // Value, counter and time are stored before the callbacks run, so a callback already finds the
    // new ones in the record.
    storeRelaxed(&v->timeMs, EFBTIME_GetTimeMS());
    // Slots fill front to back and are never emptied: the first free one
    // ends the occupied ones.
    for (int s = 0; s < EFBVAR_MAX_CALLBACKS && v->callbacks[s].active; s++) {
        const EFBVarCallbackSlot &slot = v->callbacks[s];
        if (slot.function) slot.function(index, value, slot.context);
    }
    unlockFromWrite(tb.lock);
    return 0;
}

// ok is the result for success, which differs between the tables: 1 for Rx, 0 for In. On failure
// the result is -1 and out is not written.
int getValue(Table tb, int index, float *out, int ok)
{
    if (!out) return -1;
    lockForRead(tb.lock);
    int rc = -1;
    if (validIndex(tb.t, index)) {
        *out = tb.t->vars[index].value;
        rc = ok;
    }
    unlockFromRead(tb.lock);
    return rc;
}

// Copies the data fields under the read lock, so they belong to one state of the record. The
// callbacks and idValid of out are left as they were, and an invalid index leaves all of out
// alone.
int copyVar(Table tb, int index, EFBVariable *out)
{
    if (!out) return -1;
    lockForRead(tb.lock);
    if (validIndex(tb.t, index)) {
        const EFBVariable *v = &tb.t->vars[index];
        // Network names are NUL-terminated within 32 bytes.
        memset(out->name, 0, sizeof out->name);
        memcpy(out->name, v->name, strnlen(v->name, EFBVAR_COPY_NAME_LEN - 1));
        out->value = v->value;
        out->simTag = v->simTag;
        out->dirty = loadRelaxed(&v->dirty);
        out->simId = v->simId;
        out->aux = v->aux;
        out->updates = v->updates;
        out->timeMs = v->timeMs;
    }
    unlockFromRead(tb.lock);
    return -1;
}

int setNetworkId(Table tb, int index, int32_t id)
{
    lockForWrite(tb.lock);
    int rc = -1;
    if (validIndex(tb.t, index)) {
        tb.t->vars[index].simId = id;
        // Marks simId as assigned; EFBVAR_Reset clears the mark and puts -1 back.
        tb.t->vars[index].idValid = 1;
        rc = 0;
    }
    unlockFromWrite(tb.lock);
    return rc;
}

// The caller holds the write lock. Setting the count to 0 is enough to hide the records; add
// clears each place when it is used again.
void clearTable(Table tb)
{
    EFBVarTable *t = tb.t;
    storeRelaxed(&t->count, 0);
    t->capacity = EFBVAR_MAX_VARIABLES;
}

}  // namespace

extern "C" {

int32_t EFBVAR_FloatToInt(float value)
{
    if (isnan(value)) return 0;
    // As a float, 2147483647 rounds up to 2147483648, the first value that no longer fits, so >=
    // catches exactly what would overflow. 3e9 becomes INT32_MAX, and -2.7 is cut to -2.
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return (int32_t)value;
}

int EFBVAR_Init(void)
{
    // The locks are made once per process: initialising a lock that may
    // still be held (or is merely initialised) again is undefined.
    pthread_once(&locksOnce, createLocks);
    // All three tables are emptied as one step. The order Rx before Tx matches EFBVAR_HandleReset,
    // which touches the Tx table while the Rx lock is held, and resetLock comes after the table
    // locks in both places; another order could deadlock.
    lockForWrite(&GLOBAL_EFBVAR_DatalockRx);
    lockForWrite(&GLOBAL_EFBVAR_DatalockTx);
    lockForWrite(&GLOBAL_EFBVAR_DatalockIn);
    clearTable(rx());
    clearTable(tx());
    clearTable(in());
    pthread_mutex_lock(&resetLock);
    // Earlier registrations are lost, so modules have to register their reset functions after this
    // call.
    GLOBAL_EFBVAR_RegisteredCallbacks = 0;
    memset(GLOBAL_EFBVAR_ResetCallbacks, 0, sizeof GLOBAL_EFBVAR_ResetCallbacks);
    __atomic_store_n(&GLOBAL_EFBVAR_ResetState, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&resetLock);
    storeRelaxed(&GLOBAL_EFBVAR_PatientSpeed, -1.0f);
    unlockFromWrite(&GLOBAL_EFBVAR_DatalockIn);
    unlockFromWrite(&GLOBAL_EFBVAR_DatalockTx);
    unlockFromWrite(&GLOBAL_EFBVAR_DatalockRx);

    // Added after the unlocking because the add functions take the Rx lock themselves. Creating a
    // variable runs no callback, so the reset state stays 1 although "HW_RESET" starts at 0.
    int reset = EFBVAR_AddRxVariable("HW_RESET", 0.0f, 0, 0);
    EFBVAR_AddRxCallback(reset, nullptr, EFBVAR_HandleReset);
    int speed = EFBVAR_AddRxVariable("HW_PATSPEED", -1.0f, 0, 0);
    EFBVAR_AddRxCallback(speed, nullptr, EFBVAR_HandlePatientSpeed);
    return 0;
}

int EFBVAR_AddRxVariable(const char *name, float value, uint32_t simTag, uint32_t aux)
{
    return add(rx(), name, value, simTag, aux, 0);
}

int EFBVAR_AddTxVariable(const char *name, float value, uint32_t simTag, uint32_t aux)
{
    // A new Tx variable starts dirty, so EFBVAR_IsTxDirty reports it before its value has been set
    // for the first time.
    return add(tx(), name, value, simTag, aux, 1);
}

int EFBVAR_AddInVariable(const char *name, float value)
{
    return add(in(), name, value, 0, 1, 0);
}

int EFBVAR_FindRxByName(const char *name) { return find(rx(), name); }
int EFBVAR_FindTxByName(const char *name) { return find(tx(), name); }
int EFBVAR_FindInByName(const char *name) { return find(in(), name); }

int EFBVAR_AddRxCallback(int index, void *context, EFBVarCallback function)
{
    return addCallback(rx(), index, context, function);
}

int EFBVAR_AddInCallback(int index, void *context, EFBVarCallback function)
{
    return addCallback(in(), index, context, function);
}

int EFBVAR_SetRxValue(int index, float value) { return setWithCallbacks(rx(), index, value); }
int EFBVAR_SetInValue(int index, float value) { return setWithCallbacks(in(), index, value); }
int EFBVAR_GetRxValue(int index, float *out) { return getValue(rx(), index, out, 1); }
int EFBVAR_GetInValue(int index, float *out) { return getValue(in(), index, out, 0); }

// Takes no lock, so a callback may use it while the setter holds the Rx lock. The two loads are
// separate: value and time can come from different sets if one happens in between. An invalid
// index leaves both outputs untouched, so the caller gives them a start value.
int EFBVAR_GetRxValueAndTime(int index, float *value, uint32_t *timeMs)
{
    EFBVarTable *t = &GLOBAL_EFBVAR_RxArray;
    if (validIndex(t, index)) {
        if (value) *value = loadRelaxed(&t->vars[index].value);
        if (timeMs) *timeMs = loadRelaxed(&t->vars[index].timeMs);
    }
    return 0;
}

int EFBVAR_SetTxValue(int index, float value)
{
    Table tb = tx();
    lockForWrite(tb.lock);
    int rc = -1;
    if (validIndex(tb.t, index)) {
        EFBVariable *v = &tb.t->vars[index];
        storeRelaxed(&v->value, value);
        v->updates++;
        // Set even when the new value equals the old one.
        storeRelaxed(&v->dirty, 1);
        storeRelaxed(&v->timeMs, EFBTIME_GetTimeMS());
        rc = 0;
    }
    unlockFromWrite(tb.lock);
    return rc;
}

int EFBVAR_GetTxValue(int index, float *out)
{
    if (!out) return -1;
    Table tb = tx();
    // A write lock although the value is only read, because the dirty flag is cleared in the same
    // step. Otherwise a set between the two could lose its flag and its value would go unnoticed.
    lockForWrite(tb.lock);
    int rc = -1;
    if (validIndex(tb.t, index)) {
        *out = tb.t->vars[index].value;
        storeRelaxed(&tb.t->vars[index].dirty, 0);
        rc = 0;
    }
    unlockFromWrite(tb.lock);
    return rc;
}

// Gives 1 for dirty, 0 for already taken and -1 for an invalid index, so the result must not be
// used as a plain truth value.
int EFBVAR_IsTxDirty(int index)
{
    EFBVarTable *t = &GLOBAL_EFBVAR_TxArray;
    if (!validIndex(t, index)) return -1;
    return loadRelaxed(&t->vars[index].dirty);
}

int EFBVAR_TouchTxVars(void)
{
    Table tb = tx();
    lockForWrite(tb.lock);
    for (int i = 0; i < tb.t->count; i++) storeRelaxed(&tb.t->vars[i].dirty, 1);
    unlockFromWrite(tb.lock);
    return 0;
}

int EFBVAR_GetRxSize(void) { return loadCount(&GLOBAL_EFBVAR_RxArray); }
int EFBVAR_GetTxSize(void) { return loadCount(&GLOBAL_EFBVAR_TxArray); }
int EFBVAR_GetInSize(void) { return loadCount(&GLOBAL_EFBVAR_InArray); }
int EFBVAR_GetNextDirtyVar(void) { return -1; }
int EFBVAR_GetDirtyCount(void) { return -1; }

int EFBVAR_CopyRxVar(int index, EFBVariable *out) { return copyVar(rx(), index, out); }
int EFBVAR_CopyTxVar(int index, EFBVariable *out) { return copyVar(tx(), index, out); }
int EFBVAR_SetSubID(int rxIndex, int32_t id) { return setNetworkId(rx(), rxIndex, id); }
int EFBVAR_SetPubID(int txIndex, int32_t id) { return setNetworkId(tx(), txIndex, id); }

// Forgets the network ids and sets the flags for a fresh start: Rx clean, Tx dirty. Names, values
// and callbacks stay.
int EFBVAR_Reset(void)
{
    // Runs to the maximum because the count may be read under the lock only once inside. Each lock
    // is released after one record, so other threads get in between and the two are not held
    // together; the reset is therefore not a single step for them.
    for (int i = 0; i < EFBVAR_MAX_VARIABLES; i++) {
        lockForWrite(&GLOBAL_EFBVAR_DatalockRx);
        if (i < GLOBAL_EFBVAR_RxArray.count) {
            EFBVariable *v = &GLOBAL_EFBVAR_RxArray.vars[i];
            storeRelaxed(&v->dirty, 0);
            v->simId = -1;
            v->idValid = 0;
        }
        unlockFromWrite(&GLOBAL_EFBVAR_DatalockRx);
        lockForWrite(&GLOBAL_EFBVAR_DatalockTx);
        if (i < GLOBAL_EFBVAR_TxArray.count) {
            EFBVariable *v = &GLOBAL_EFBVAR_TxArray.vars[i];
            storeRelaxed(&v->dirty, 1);
            v->simId = -1;
            v->idValid = 0;
        }
        unlockFromWrite(&GLOBAL_EFBVAR_DatalockTx);
    }
    return 0;
}

int EFBVAR_lockRxForRead(void) { return lockForRead(&GLOBAL_EFBVAR_DatalockRx); }
int EFBVAR_unlockRxFromRead(void) { return unlockFromRead(&GLOBAL_EFBVAR_DatalockRx); }
int EFBVAR_lockTxForRead(void) { return lockForRead(&GLOBAL_EFBVAR_DatalockTx); }
int EFBVAR_unlockTxFromRead(void) { return unlockFromRead(&GLOBAL_EFBVAR_DatalockTx); }

// Returns the current reset state, also when the function is NULL or the list is full. The new
// function is not called for that state, so the caller has to act on the returned value.
int EFBVAR_RegisterReset(EFBVarResetCallback function)
{
    puts("EFBVAR: Register reset");
    pthread_mutex_lock(&resetLock);
    if (function && GLOBAL_EFBVAR_RegisteredCallbacks < EFBVAR_MAX_RESET_CALLBACKS)
        GLOBAL_EFBVAR_ResetCallbacks[GLOBAL_EFBVAR_RegisteredCallbacks++] = function;
    // Read under the same lock as the registration: a change made by EFBVAR_HandleReset either
    // finds the new function in the list or is already in the state returned here.
    int state = GLOBAL_EFBVAR_ResetState;
    pthread_mutex_unlock(&resetLock);
    return state;
}

// Runs as an Rx callback, so the Rx write lock is held throughout, also during the registered
// functions.
void EFBVAR_HandleReset(int index, float value, void *context)
{
    (void)index;
    (void)context;
    EFBVarResetCallback calls[EFBVAR_MAX_RESET_CALLBACKS];
    pthread_mutex_lock(&resetLock);
    // "HW_RESET" may be set to the same value again and again; the functions are called only for a
    // change. From state 1, a value of 1 returns here, while 0 stores state 0, calls each function
    // with 0 and marks the Tx variables dirty.
    if ((float)GLOBAL_EFBVAR_ResetState == value) {
        pthread_mutex_unlock(&resetLock);
        return;
    }
    int32_t state = EFBVAR_FloatToInt(value);
    __atomic_store_n(&GLOBAL_EFBVAR_ResetState, state, __ATOMIC_RELAXED);
    int n = GLOBAL_EFBVAR_RegisteredCallbacks;
    memcpy(calls, GLOBAL_EFBVAR_ResetCallbacks, sizeof calls);
    pthread_mutex_unlock(&resetLock);
    // Called outside the registration lock, so a callback may register.
    for (int i = 0; i < n; i++)
        if (calls[i]) calls[i](state);
    // Comes after the functions, so Tx variables they have added or read in the meantime are
    // marked dirty too.
    if (value == 0.0f) EFBVAR_TouchTxVars();
}

void EFBVAR_HandlePatientSpeed(int index, float value, void *context)
{
    (void)index;
    (void)context;
    // Runs under the Rx lock, but EFBVAR_GetPatientSpeed reads without one, hence the atomic
    // access.
    if (loadRelaxed(&GLOBAL_EFBVAR_PatientSpeed) != value)
        storeRelaxed(&GLOBAL_EFBVAR_PatientSpeed, value);
}

float EFBVAR_GetPatientSpeed(void) { return loadRelaxed(&GLOBAL_EFBVAR_PatientSpeed); }

int EFBVAR_GetResetState(void)
{
    return __atomic_load_n(&GLOBAL_EFBVAR_ResetState, __ATOMIC_RELAXED);
}

}  // extern "C"
