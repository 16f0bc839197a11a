/*
 * Checks a store of named float variables held in three tables, Rx, Tx and In, together with its
 * millisecond clock. The store is process-wide, so the fixture initialises it again before each
 * test and empties the two lists that its callbacks write to. Setting an Rx or In variable runs
 * the callbacks in its slots; through them a write to Rx variable 0 reaches the reset callbacks
 * and a write to variable 1 sets the patient speed. Tx variables carry a dirty flag that setting
 * raises and reading clears. Results are checked through the functions and also directly in the
 * global tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "EFBTime.h"
#include "EFBVar.h"

namespace {

// The store takes plain function pointers, so record and onReset are static and write to static
// lists. Those lists outlive a single test, which is why SetUp clears them.
class EfbVar : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, EFBVAR_Init());
        calls().clear();
        resets().clear();
    }

public:
    struct Call {
        int index;
        float value;
        void *context;
        // The patient speed at the moment of the call. It shows whether the store's own handler
        // had already run.
        float speedSeen;
    };
    static std::vector<Call> &calls()
    {
        static std::vector<Call> c;
        return c;
    }
    static std::vector<int> &resets()
    {
        static std::vector<int> r;
        return r;
    }
    static void record(int index, float value, void *context)
    {
        // The speed is read from inside the callback, so the getter has to work while a set is
        // still in progress.
        calls().push_back({index, value, context, EFBVAR_GetPatientSpeed()});
    }
    static void onReset(int state) { resets().push_back(state); }
};

std::string nameOf(int len, char fill = 'a')
{
    std::string s;
    // The letters run through the alphabet and start again after 26, so a 31-letter name starting
    // at A ends in E. A cut in the wrong place then changes the text and not only its length.
    for (int i = 0; i < len; i++) s.push_back((char)(fill + i % 26));
    return s;
}

TEST_F(EfbVar, InitCreatesSystemVariablesAndReAddReturnsExisting)
{
    // Initialising leaves two variables, so the first Rx variable a test adds gets index 2.
    EXPECT_EQ(2, EFBVAR_GetRxSize());
    EXPECT_EQ(0, EFBVAR_FindRxByName("HW_RESET"));
    EXPECT_EQ(1, EFBVAR_FindRxByName("HW_PATSPEED"));
    EXPECT_EQ(-1, EFBVAR_FindRxByName("hw_patspeed")); /* case-sensitive */
    EXPECT_EQ(240, GLOBAL_EFBVAR_RxArray.capacity);

    // Creating it again changes nothing: same index, value still -1.
    EXPECT_EQ(1, EFBVAR_AddRxVariable("HW_PATSPEED", 5.0f, 9, 9));
    float v = 0;
    EXPECT_EQ(1, EFBVAR_GetRxValue(1, &v));
    EXPECT_EQ(-1.0f, v);
    EXPECT_EQ(2, EFBVAR_GetRxSize());

    // A second callback goes to slot 1; both run, slot 0 (the store's own
    // handler) first, so it has stored the speed when ours runs.
    int marker = 0;
    EFBVAR_AddRxCallback(1, &marker, record);
    EXPECT_EQ(1, GLOBAL_EFBVAR_RxArray.vars[1].callbacks[1].active);
    ASSERT_EQ(0, EFBVAR_SetRxValue(1, 2.0f));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ(1, calls()[0].index);
    EXPECT_EQ(2.0f, calls()[0].value);
    EXPECT_EQ(&marker, calls()[0].context);
    EXPECT_EQ(2.0f, calls()[0].speedSeen);
    EXPECT_EQ(2.0f, EFBVAR_GetPatientSpeed());
}

TEST_F(EfbVar, InitAgainStartsOver)
{
    EFBVAR_AddTxVariable("T", 1, 0, 0);
    EFBVAR_AddInVariable("I", 1);
    EFBVAR_RegisterReset(onReset);
    // This moves the reset state from 1 to 0, so the 1 found after the second Init proves that the
    // state was set back.
    EFBVAR_SetRxValue(0, 0.0f);
    ASSERT_EQ(0, EFBVAR_Init());
    EXPECT_EQ(2, EFBVAR_GetRxSize());
    EXPECT_EQ(0, EFBVAR_GetTxSize());
    EXPECT_EQ(0, EFBVAR_GetInSize());
    EXPECT_EQ(1, EFBVAR_GetResetState());
    EXPECT_EQ(-1.0f, EFBVAR_GetPatientSpeed());
    // The reset callbacks are dropped as well, so whoever needs them has to register again after
    // an Init.
    EXPECT_EQ(0, GLOBAL_EFBVAR_RegisteredCallbacks);
}

// Gives the three tables one shape so that a single loop can test them. The add functions take
// different arguments, and the small wrappers below even that out.
struct TableOps {
    const char *name;
    int (*add)(const char *, float);
    int (*find)(const char *);
    int (*size)();
};
int addRx(const char *n, float v) { return EFBVAR_AddRxVariable(n, v, 1, 2); }
int addTx(const char *n, float v) { return EFBVAR_AddTxVariable(n, v, 1, 2); }
int addIn(const char *n, float v) { return EFBVAR_AddInVariable(n, v); }

TEST_F(EfbVar, TablesHold240AndRefuseThe241st)
{
    const TableOps tables[] = {
        {"Rx", addRx, EFBVAR_FindRxByName, EFBVAR_GetRxSize},
        {"Tx", addTx, EFBVAR_FindTxByName, EFBVAR_GetTxSize},
        {"In", addIn, EFBVAR_FindInByName, EFBVAR_GetInSize},
    };
    for (const TableOps &t : tables) {
        SCOPED_TRACE(t.name);
        // Rx starts at 2 and the others at 0. The system variables therefore use up two of the 240
        // places in the Rx table.
        int start = t.size();
        for (int i = start; i < 240; i++) {
            std::string n = "VAR_" + std::to_string(i);
            ASSERT_EQ(i, t.add(n.c_str(), (float)i));
        }
        EXPECT_EQ(-1, t.add("ONE_TOO_MANY", 0));
        EXPECT_EQ(240, t.size());
        // Existing names are still found and "created" while full.
        EXPECT_EQ(239, t.add("VAR_239", 0));
        EXPECT_EQ(239, t.find("VAR_239"));
        EXPECT_EQ(-1, t.find("ONE_TOO_MANY"));
        EXPECT_EQ(-1, t.add(nullptr, 0));
        EXPECT_EQ(-1, t.find(nullptr));
    }
}

TEST_F(EfbVar, NewRecordFields)
{
    int rx = EFBVAR_AddRxVariable("RX_A", 3.5f, 11, 12);
    int tx = EFBVAR_AddTxVariable("TX_A", 4.5f, 21, 22);
    int in = EFBVAR_AddInVariable("IN_A", 5.5f);
    // The pointers lead straight into the global tables, so these are the stored records and not
    // copies.
    struct Expect {
        const EFBVariable *v;
        float value;
        uint32_t simTag, aux;
        int32_t dirty;
    } cases[] = {
        {&GLOBAL_EFBVAR_RxArray.vars[rx], 3.5f, 11, 12, 0},
        {&GLOBAL_EFBVAR_TxArray.vars[tx], 4.5f, 21, 22, 1},
        {&GLOBAL_EFBVAR_InArray.vars[in], 5.5f, 0, 1, 0},
    };
    for (const Expect &c : cases) {
        EXPECT_EQ(c.value, c.v->value);
        EXPECT_EQ(c.simTag, c.v->simTag);
        EXPECT_EQ(c.aux, c.v->aux);
        EXPECT_EQ(c.dirty, c.v->dirty);
        // No network id yet: simId is -1 and idValid is 0 until an id is set.
        EXPECT_EQ(-1, c.v->simId);
        EXPECT_EQ(0, c.v->idValid);
        // The start value does not count as an update and gets no time stamp. Both fields stay 0
        // until the first set.
        EXPECT_EQ(0u, c.v->updates);
        EXPECT_EQ(0u, c.v->timeMs);
        for (const EFBVarCallbackSlot &s : c.v->callbacks) EXPECT_EQ(0, s.active);
    }
}

TEST_F(EfbVar, GetterResultsAndBadIndices)
{
    int rx = EFBVAR_AddRxVariable("RX", 1.25f, 0, 0);
    int tx = EFBVAR_AddTxVariable("TX", 2.25f, 0, 0);
    int in = EFBVAR_AddInVariable("IN", 3.25f);
    // On success the Rx getter gives 1 while the other two give 0. A caller that handles more than
    // one table should therefore test for -1.
    struct Getter {
        const char *what;
        int (*get)(int, float *);
        int index;
        int ok;
        float value;
        int size;
    } getters[] = {
        {"Rx", EFBVAR_GetRxValue, rx, 1, 1.25f, EFBVAR_GetRxSize()},
        {"Tx", EFBVAR_GetTxValue, tx, 0, 2.25f, EFBVAR_GetTxSize()},
        {"In", EFBVAR_GetInValue, in, 0, 3.25f, EFBVAR_GetInSize()},
    };
    for (const Getter &g : getters) {
        SCOPED_TRACE(g.what);
        float v = 0;
        EXPECT_EQ(g.ok, g.get(g.index, &v));
        EXPECT_EQ(g.value, v);
        // g.size is the first unused index and lies inside the array, so the check has to use the
        // number of variables and not only the capacity of 240.
        for (int bad : {-1, g.size, 240, 100000, std::numeric_limits<int>::min()}) {
            float untouched = 42.0f;
            EXPECT_EQ(-1, g.get(bad, &untouched)) << bad;
            EXPECT_EQ(42.0f, untouched);
        }
        EXPECT_EQ(-1, g.get(g.index, nullptr));
    }
    struct Setter {
        int (*set)(int, float);
        int size;
    } setters[] = {{EFBVAR_SetRxValue, EFBVAR_GetRxSize()},
                   {EFBVAR_SetTxValue, EFBVAR_GetTxSize()},
                   {EFBVAR_SetInValue, EFBVAR_GetInSize()}};
    for (const Setter &s : setters)
        for (int bad : {-1, s.size, 240}) EXPECT_EQ(-1, s.set(bad, 1.0f));

    float v = 7, t = 7;
    uint32_t ms = 7;
    // A bad index gives 0, the same as success, so the result tells nothing. Only the untouched
    // outputs show that no value was read.
    EXPECT_EQ(0, EFBVAR_GetRxValueAndTime(999, &v, &ms));
    EXPECT_EQ(7.0f, v);
    EXPECT_EQ(7u, ms);
    EXPECT_EQ(0, EFBVAR_GetRxValueAndTime(-1, &t, nullptr));
    EXPECT_EQ(-1, EFBVAR_IsTxDirty(-1));
    EXPECT_EQ(-1, EFBVAR_IsTxDirty(EFBVAR_GetTxSize()));
    EXPECT_EQ(-1, EFBVAR_GetNextDirtyVar());
    EXPECT_EQ(-1, EFBVAR_GetDirtyCount());
}

TEST_F(EfbVar, TxDirtyFollowsSetAndRead)
{
    int tx = EFBVAR_AddTxVariable("TX", 0, 0, 0);
    EXPECT_EQ(1, EFBVAR_IsTxDirty(tx)); /* new Tx variables are sent once */
    float v;
    // Reading is what clears the flag, so whoever reads a Tx value takes over the duty to send it.
    EXPECT_EQ(0, EFBVAR_GetTxValue(tx, &v));
    EXPECT_EQ(0, EFBVAR_IsTxDirty(tx));
    EFBVariable copy;
    memset(&copy, 0, sizeof copy);
    EFBVAR_CopyTxVar(tx, &copy); /* copying does not clear */
    EXPECT_EQ(0, EFBVAR_IsTxDirty(tx));
    EXPECT_EQ(0, EFBVAR_SetTxValue(tx, 9.0f));
    EXPECT_EQ(1, EFBVAR_IsTxDirty(tx));
    // The copy shows the flag as it was and leaves it raised in the table.
    EFBVAR_CopyTxVar(tx, &copy);
    EXPECT_EQ(1, copy.dirty);
    EXPECT_EQ(1, EFBVAR_IsTxDirty(tx));
    // Only the set is counted. Creating, reading and copying leave the number alone.
    EXPECT_EQ(1u, GLOBAL_EFBVAR_TxArray.vars[tx].updates);
    EXPECT_NE(0u, GLOBAL_EFBVAR_TxArray.vars[tx].timeMs);
    EFBVAR_GetTxValue(tx, &v);
    // The variable was read just before and is clean, so the raised flag comes from this call,
    // without a new value being set.
    EXPECT_EQ(0, EFBVAR_TouchTxVars());
    EXPECT_EQ(1, EFBVAR_IsTxDirty(tx));
}

TEST_F(EfbVar, SetStampsUpdatesAndTime)
{
    int rx = EFBVAR_AddRxVariable("RX", 0, 0, 0);
    uint32_t before = EFBTIME_GetTimeMS();
    EFBVAR_SetRxValue(rx, 1.0f);
    EFBVAR_SetRxValue(rx, 2.0f);
    uint32_t after = EFBTIME_GetTimeMS();
    float v = 0;
    uint32_t ms = 0;
    EXPECT_EQ(0, EFBVAR_GetRxValueAndTime(rx, &v, &ms));
    EXPECT_EQ(2.0f, v);
    // Both times are measured from before. A stamp older than that fails: with before 1000 and
    // after 1002, a stamp of 900 counts as 900, which is more than 2.
    EXPECT_LE(EFBTIME_DeltaFrom(ms, before), EFBTIME_DeltaFrom(after, before));
    EXPECT_EQ(2u, GLOBAL_EFBVAR_RxArray.vars[rx].updates);
}

TEST_F(EfbVar, CallbackSlotsFillFrontToBackAndStopAt20)
{
    int rx = EFBVAR_AddRxVariable("RX", 0, 0, 0);
    int in = EFBVAR_AddInVariable("IN", 0);
    struct Case {
        const char *what;
        int index;
        int (*addCb)(int, void *, EFBVarCallback);
        int (*set)(int, float);
    } cases[] = {{"Rx", rx, EFBVAR_AddRxCallback, EFBVAR_SetRxValue},
                 {"In", in, EFBVAR_AddInCallback, EFBVAR_SetInValue}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        calls().clear();
        // The store keeps these pointers after the loop has ended, so the array is static. Each
        // element has its own address, which tells the callbacks apart.
        static int ctx[21];
        // The result is -1 for accepted and refused callbacks alike. That the 21st was refused
        // shows only in the 20 calls counted below.
        for (int i = 0; i < 21; i++) EXPECT_EQ(-1, c.addCb(c.index, &ctx[i], record));
        EXPECT_EQ(-1, c.addCb(-1, &ctx[0], record));
        EXPECT_EQ(-1, c.addCb(240, &ctx[0], record));
        EXPECT_EQ(0, c.set(c.index, 4.0f));
        ASSERT_EQ(20u, calls().size());
        for (int i = 0; i < 20; i++) EXPECT_EQ(&ctx[i], calls()[(size_t)i].context) << i;
    }
}

TEST_F(EfbVar, ResetHandlingSequence)
{
    int tx = EFBVAR_AddTxVariable("TX", 0, 0, 0);
    float v;
    // The result is the present reset state, 1 after an Init, and not a slot number. The same
    // function registered twice is kept twice, hence the pairs in the steps below.
    EXPECT_EQ(1, EFBVAR_RegisterReset(onReset));
    EXPECT_EQ(1, EFBVAR_RegisterReset(onReset));
    // The steps build on one another: each starts from the state the one before left behind, so
    // they cannot be reordered or run singly.
    struct Step {
        float value;
        std::vector<int> calls; /* reset callbacks expected */
        int state;
        int txDirty;
    } steps[] = {
        {1.0f, {}, 1, 0},       /* same as the start state: nothing */
        {0.0f, {0, 0}, 0, 1},   /* reset: every Tx variable resent */
        {0.0f, {}, 0, 0},       /* unchanged */
        {2.7f, {2, 2}, 2, 0},   /* truncated to 2 */
        {2.7f, {2, 2}, 2, 0},   /* 2.0 != 2.7: runs again, as the state compares as float */
        {-1.9f, {-1, -1}, -1, 0},
        {NAN, {0, 0}, 0, 0},    /* NaN converts to 0 but is not 0.0: no resend */
        {1e20f, {INT32_MAX, INT32_MAX}, INT32_MAX, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value);
        // Reading clears the flag that an earlier step may have raised, so txDirty shows the
        // effect of this step alone.
        EFBVAR_GetTxValue(tx, &v); /* clean */
        resets().clear();
        EXPECT_EQ(0, EFBVAR_SetRxValue(0, s.value));
        EXPECT_EQ(s.calls, resets());
        EXPECT_EQ(s.state, EFBVAR_GetResetState());
        EXPECT_EQ(s.txDirty, EFBVAR_IsTxDirty(tx));
    }
}

// The store's own handlers sit in slot 0 of the system variables and can
// also be called by hand with (index, value).
TEST_F(EfbVar, SystemHandlersAreTheCallbacksAndCallableDirectly)
{
    // The handlers take only the index and the value, so they are cast to the callback type, which
    // has a context as well.
    EXPECT_EQ((EFBVarCallback)EFBVAR_HandleReset, GLOBAL_EFBVAR_RxArray.vars[0].callbacks[0].function);
    EXPECT_EQ((EFBVarCallback)EFBVAR_HandlePatientSpeed,
              GLOBAL_EFBVAR_RxArray.vars[1].callbacks[0].function);
    EXPECT_EQ(nullptr, GLOBAL_EFBVAR_RxArray.vars[0].callbacks[0].context);
    EFBVAR_RegisterReset(onReset);
    // Called directly, the handler does the whole job: it runs the registered callback and moves
    // the state from 1 to 0.
    EFBVAR_HandleReset(0, 0.0f);
    EXPECT_EQ(std::vector<int>{0}, resets());
    EXPECT_EQ(0, EFBVAR_GetResetState());
    EFBVAR_HandlePatientSpeed(1, 1.0f);
    EXPECT_EQ(1.0f, EFBVAR_GetPatientSpeed());
}

TEST_F(EfbVar, The21stResetRegistrationIsIgnored)
{
    for (int i = 0; i < 20; i++) EXPECT_EQ(1, EFBVAR_RegisterReset(onReset));
    // The full list cannot be told from the result, which is the state again. Only the count and
    // the number of calls show that this registration was dropped.
    EXPECT_EQ(1, EFBVAR_RegisterReset(onReset)); /* ignored, still the state */
    EXPECT_EQ(20, GLOBAL_EFBVAR_RegisteredCallbacks);
    EFBVAR_SetRxValue(0, 0.0f);
    EXPECT_EQ(20u, resets().size());
    EXPECT_EQ(0, EFBVAR_RegisterReset(onReset)); /* reports the new state */
    EXPECT_EQ(0, EFBVAR_RegisterReset(nullptr)); /* NULL is not stored */
    EXPECT_EQ(20, GLOBAL_EFBVAR_RegisteredCallbacks);
}

// A plain C++ cast of NaN or of a float outside the int range is undefined, so the conversion has
// to catch both. 2147483520 is the largest float below 2^31 and must still pass unchanged.
TEST(EfbVarConvert, SaturatingFloatToInt)
{
    struct {
        float in;
        int32_t out;
    } cases[] = {{0.0f, 0},          {2.7f, 2},          {-2.7f, -2},
                 {NAN, 0},           {-NAN, 0},          {INFINITY, INT32_MAX},
                 {-INFINITY, INT32_MIN}, {3e9f, INT32_MAX}, {-3e9f, INT32_MIN},
                 {2147483520.0f, 2147483520}, {16777216.0f, 16777216}};
    for (auto &c : cases) EXPECT_EQ(c.out, EFBVAR_FloatToInt(c.in)) << c.in;
}

// With the clock at or past the start the result is the difference; otherwise it is the clock
// value itself. From 0xFFFFFFF0 to 5 this gives 5 and not the 21 ms that really went by.
TEST(EfbTime, DeltaRuleAndWrap)
{
    struct {
        uint32_t now, start, delta;
    } cases[] = {
        {100, 40, 60}, {100, 100, 0}, {40, 100, 40}, /* wrapped: the clock itself */
        {5, 0xFFFFFFF0u, 5}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
    };
    for (auto &c : cases) EXPECT_EQ(c.delta, EFBTIME_DeltaFrom(c.now, c.start));

    uint32_t before = EFBTIME_GetTimeMS();
    uint32_t d = EFBTIME_GetDelta(0xFFFFFFFFu); /* start above the clock */
    uint32_t after = EFBTIME_GetTimeMS();
    // The bounds hold only if the clock did not wrap between the two readings and was not equal to
    // the start value, which would give 0.
    if (after >= before && before != 0xFFFFFFFFu) {
        EXPECT_GE(d, before);
        EXPECT_LE(d, after);
    }
    EXPECT_LT(EFBTIME_GetDelta(EFBTIME_GetTimeMS()), 1000u);
}

TEST(EfbTime, MillisecondsOfTheWallClock)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The multiplication wraps at 32 bits on purpose, as the clock value does. Both sides must
    // wrap in the same way to be comparable.
    uint32_t expect = (uint32_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
    EXPECT_LT(EFBTIME_DeltaFrom(EFBTIME_GetTimeMS(), expect), 1000u);
}

TEST_F(EfbVar, CopiesCarryAtMost31NameCharactersAndANul)
{
    struct {
        int len;
        int kept;
    } cases[] = {{0, 0}, {5, 5}, {31, 31}, {32, 31}, {40, 31}, {47, 31}};
    // The names of 32, 40 and 47 letters share their first 31, yet each gets its own record. Their
    // copies all carry the same name, so a copy's name alone does not identify a long-named
    // variable.
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string name = nameOf(c.len, 'A');
        int rx = EFBVAR_AddRxVariable(name.c_str(), 6.5f, 77, 88);
        ASSERT_GE(rx, 0);
        EFBVAR_SetSubID(rx, 1234);
        EFBVAR_SetRxValue(rx, 6.5f);
        EFBVariable out;
        // The fill value shows which bytes the copy writes. It is neither 0 nor a letter, so a
        // forgotten NUL or an untouched field is noticed.
        memset(&out, 0xAB, sizeof out);
        // The result is -1 even though the copy succeeds, the same as for a bad index below.
        // Success can only be seen in the record.
        EXPECT_EQ(-1, EFBVAR_CopyRxVar(rx, &out));
        EXPECT_EQ(name.substr(0, (size_t)c.kept), std::string(out.name));
        // The rest of the name field has to be zero up to its end, not just the one byte after the
        // text.
        for (size_t i = (size_t)c.kept; i < sizeof out.name; i++) ASSERT_EQ(0, out.name[i]) << i;
        EXPECT_EQ(6.5f, out.value);
        EXPECT_EQ(77u, out.simTag);
        EXPECT_EQ(88u, out.aux);
        EXPECT_EQ(1234, out.simId);
        EXPECT_EQ(1u, out.updates);
        EXPECT_NE(0u, out.timeMs);
        // idValid and the callbacks of the caller's record are not copied.
        int32_t mark;
        memset(&mark, 0xAB, sizeof mark);
        EXPECT_EQ(mark, out.idValid);
        EXPECT_EQ(mark, out.callbacks[0].active);
    }
    EFBVariable out;
    memset(&out, 0x5A, sizeof out);
    EFBVariable same = out;
    EXPECT_EQ(-1, EFBVAR_CopyRxVar(-1, &out));
    EXPECT_EQ(-1, EFBVAR_CopyTxVar(0, &out)); /* Tx table empty */
    // The whole record is compared byte by byte, so a refused copy must not have changed even a
    // part of it.
    EXPECT_EQ(0, memcmp(&same, &out, sizeof out));
    EXPECT_EQ(-1, EFBVAR_CopyRxVar(0, nullptr));
}

// The table keeps 47 characters of a name. The 60-letter name and its first 47 letters therefore
// mean the same variable, while 46 letters do not match, as the comparison covers the full stored
// name.
TEST_F(EfbVar, LongNamesAreCutAndKnownByWhatTheRecordHolds)
{
    std::string longName = nameOf(60);
    int i = EFBVAR_AddTxVariable(longName.c_str(), 1, 0, 0);
    ASSERT_GE(i, 0);
    EXPECT_EQ(47u, strlen(GLOBAL_EFBVAR_TxArray.vars[i].name));
    EXPECT_EQ(longName.substr(0, 47), GLOBAL_EFBVAR_TxArray.vars[i].name);
    EXPECT_EQ(i, EFBVAR_AddTxVariable(longName.c_str(), 1, 0, 0));
    EXPECT_EQ(i, EFBVAR_FindTxByName(longName.c_str()));
    EXPECT_EQ(i, EFBVAR_FindTxByName(longName.substr(0, 47).c_str()));
    EXPECT_EQ(-1, EFBVAR_FindTxByName(longName.substr(0, 46).c_str()));
    EXPECT_EQ(1, EFBVAR_GetTxSize());
}

TEST_F(EfbVar, NetworkIdsAndReset)
{
    int rx = EFBVAR_AddRxVariable("RX", 0, 0, 0);
    int tx = EFBVAR_AddTxVariable("TX", 0, 0, 0);
    EXPECT_EQ(0, EFBVAR_SetSubID(rx, 5));
    EXPECT_EQ(0, EFBVAR_SetPubID(tx, 6));
    EXPECT_EQ(-1, EFBVAR_SetSubID(-1, 5));
    EXPECT_EQ(-1, EFBVAR_SetPubID(240, 5));
    EXPECT_EQ(5, GLOBAL_EFBVAR_RxArray.vars[rx].simId);
    EXPECT_EQ(1, GLOBAL_EFBVAR_RxArray.vars[rx].idValid);
    EXPECT_EQ(6, GLOBAL_EFBVAR_TxArray.vars[tx].simId);
    float v;
    // The read clears the flag a new Tx variable starts with, so the raised flag checked below has
    // to come from the reset.
    EFBVAR_GetTxValue(tx, &v);
    // The reset forgets the network ids in both tables and marks the Tx variable for sending
    // again, while the Rx variable stays clean.
    EXPECT_EQ(0, EFBVAR_Reset());
    EXPECT_EQ(-1, GLOBAL_EFBVAR_RxArray.vars[rx].simId);
    EXPECT_EQ(0, GLOBAL_EFBVAR_RxArray.vars[rx].idValid);
    EXPECT_EQ(0, GLOBAL_EFBVAR_RxArray.vars[rx].dirty);
    EXPECT_EQ(-1, GLOBAL_EFBVAR_TxArray.vars[tx].simId);
    EXPECT_EQ(0, GLOBAL_EFBVAR_TxArray.vars[tx].idValid);
    EXPECT_EQ(1, EFBVAR_IsTxDirty(tx));
    EXPECT_EQ(1, EFBVAR_FindTxByName("TX") + 1); /* variables are kept */
}

TEST_F(EfbVar, BulkWalkTakesTheReadLockTwice)
{
    int rx = EFBVAR_AddRxVariable("RX", 3, 0, 0);
    // The caller holds the read lock for the whole walk, and the copy and the getter take it again
    // in the same thread. The lock must allow this, or the test would hang here.
    EXPECT_EQ(0, EFBVAR_lockRxForRead());
    EFBVariable out;
    memset(&out, 0, sizeof out);
    EFBVAR_CopyRxVar(rx, &out); /* read lock again, same thread */
    EXPECT_STREQ("RX", out.name);
    float v;
    EXPECT_EQ(1, EFBVAR_GetRxValue(rx, &v));
    // Each lock call needs its own unlock, and this one ends the outer hold.
    EXPECT_EQ(0, EFBVAR_unlockRxFromRead());
    EXPECT_EQ(0, EFBVAR_lockTxForRead());
    EXPECT_EQ(0, EFBVAR_unlockTxFromRead());
}

}  // namespace
