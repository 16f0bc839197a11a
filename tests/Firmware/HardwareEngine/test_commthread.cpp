// Comm thread without its thread: the command line and address setters
// with their printed lines, and the client interface over the variable
// store (ids 0-239 Rx, 240-479 Tx, anything else refused or skipped).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreServiceSDK/FundamentLib/Scheduler.h"
#include "Firmware/HardwareEngine/CommThread.h"
#include "Firmware/HardwareEngine/EFBVar.h"

namespace {

// Calls the comm thread's functions directly on the test's own thread and checks return values,
// globals and printed text. The set-up tests work on the process-wide address and reference, which
// stay from one call to the next. The full scheduler is tried in a child process, since the
// failure it provokes ends the process. The client interface tests use fixed ids, because their
// fixture fills the variable store anew each time.
int runCommandLine(std::vector<std::string> args, std::string *printed = nullptr)
{
    // args is taken by value so that argv can point into strings that may be written to.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int r = COMMTHREAD_processCommandLine(int(args.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return r;
}

TEST(CommThreadSetup, CommandLineChoosesAddressAndReference)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t ip;
        int32_t ref;
    } cases[] = {
        {{"board", "-i", "10.1.2.3", "-simid", "7"}, 0x0a010203u, 7},
        {{"board", "-simid", "7", "-i", "10.1.2.3"}, 0x0a010203u, 7},
        {{"board", "-i", "10.1.2.3", "-simid"}, 0x0a010203u, 1},  // -simid without a value
        {{"board", "-i"}, 0x7f000001u, 1},                        // fewer than three arguments
        {{"board"}, 0x7f000001u, 1},
        {{"board", "-x", "-i", "10.0.0.9"}, 0x0a000009u, 1},      // anything else is skipped
        {{"board", "-simid7", "3", "-ii", "10.0.0.9"}, 0x7f000001u, 1}, // options match exactly
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        COMMTHREAD_setSimID(99);
        EXPECT_EQ(0, runCommandLine(c.args));
        EXPECT_EQ(c.ip, GLOBAL_COMMTHREAD_ipAddr);
        EXPECT_EQ(c.ref, GLOBAL_COMMTHREAD_SimRef);
    }
}

TEST(CommThreadSetup, SetIPReadsFourDecimalPartsModulo256AndSaysSo)
{
    // Each part becomes one byte, the first part highest: 300 modulo 256 is 44, hence the 0x2c
    // ending row one. Missing parts count as 0, a fifth is ignored, and 9x reads as 9.
    struct Case {
        const char *text;
        uint32_t ip;
    } cases[] = {
        {"192.168.1.300", 0xc0a8012cu}, {"127.0.0.1", 0x7f000001u}, {"10.1", 0x0a010000u},
        {"", 0u},                       {"1.2.3.4.5", 0x01020304u}, {"9x.2.3.4", 0x09020304u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, COMMTHREAD_setIP(c.text));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.ip, GLOBAL_COMMTHREAD_ipAddr);
        char want[200];
        // The text is echoed as given, 300 included, while %x drops leading zeros: the line for
        // 10.1 ends in a010000.
        snprintf(want, sizeof want, "COMMTHREAD: Set IP %s\nCOMMTHREAD: IP Address = %s %x\n", c.text, c.text,
                 c.ip);
        EXPECT_EQ(want, out);
    }
    EXPECT_EQ(-1, COMMTHREAD_setIP(nullptr));
}

TEST(CommThreadSetupDeathTest, AFullSchedulerEndsTheProcessForEitherTimer)
{
    // Makes the child run the test program afresh up to the expected exit, instead of carrying on
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int free : {0, 1}) {
        SCOPED_TRACE(free);
        Scheduler s;
        ASSERT_EQ(0, initScheduler(&s));
        for (int i = 0; i < SCHEDULER_MAX_TIMERS - free; ++i)
            ASSERT_NE(nullptr, addTimer(&s, -1, ("T" + std::to_string(i)).c_str(), 0, 12000, 0));
        // With one slot free the "RHM Client" timer fits and "Comm Thread"
        // does not: that failure ends the process too.
        EXPECT_EXIT(COMMTHREAD_initCommThread(&s), testing::ExitedWithCode(255), "");
        // The exit happened in the child, so this process still has its scheduler to release.
        deleteScheduler(&s);
    }
}

class CommThreadInterface : public ::testing::Test {
protected:
    // The returned indexes are asserted because the tests build ids on them: Rx index 3 is id 3,
    // Tx index 1 is id 241.
    void SetUp() override
    {
        ASSERT_EQ(0, EFBVAR_Init()); // HW_RESET 0, HW_PATSPEED 1
        ASSERT_EQ(2, EFBVAR_AddRxVariable("RX_TWO", 0.0f, 0, 0));
        ASSERT_EQ(3, EFBVAR_AddRxVariable("RX_THREE", 0.0f, 0, 0));
        ASSERT_EQ(0, EFBVAR_AddTxVariable("TX_ZERO", 1.5f, 0, 0));
        ASSERT_EQ(1, EFBVAR_AddTxVariable("TX_ONE", 2.5f, 0, 0));
    }
    uint32_t bits(float f)
    {
        uint32_t w;
        memcpy(&w, &f, 4);
        return w;
    }
    // Starts from -99, which no test stores, so a read that delivers nothing cannot pass for a
    // real 0.
    float rx(int i)
    {
        float f = -99;
        EFBVAR_GetRxValue(i, &f);
        return f;
    }
};

TEST_F(CommThreadInterface, VariableIdsSplitAt240)
{
    // -7 is no valid id; finding it again after a failed look-up shows the output was left alone.
    int32_t id = -7;
    EXPECT_EQ(1, COMMTHREAD_getCommClientVariableID(nullptr, "RX_THREE", &id));
    EXPECT_EQ(3, id);
    EXPECT_EQ(1, COMMTHREAD_getCommClientVariableID(nullptr, "TX_ZERO", &id));
    EXPECT_EQ(240, id);
    EXPECT_EQ(1, COMMTHREAD_getCommClientVariableID(nullptr, "TX_ONE", nullptr));
    id = -7;
    EXPECT_EQ(-1, COMMTHREAD_getCommClientVariableID(nullptr, "NOBODY", &id));
    EXPECT_EQ(-7, id);
    EXPECT_EQ(-1, COMMTHREAD_getCommClientVariableID(nullptr, nullptr, &id));

    // Id 240 is Tx index 0: no subscription id for it, but a publication id.
    EXPECT_EQ(-1, COMMTHREAD_setCommClientVariableSubscriptionID(nullptr, "TX_ZERO", 240, 5));
    EXPECT_EQ(0, COMMTHREAD_setCommClientVariablePublicationID(nullptr, "TX_ZERO", 240, 5));
    // Publication takes Tx ids only: 3 lies in the Rx half, and 480 is one past the last Tx id.
    EXPECT_EQ(-1, COMMTHREAD_setCommClientVariablePublicationID(nullptr, "RX_THREE", 3, 6));
    EXPECT_EQ(-1, COMMTHREAD_setCommClientVariablePublicationID(nullptr, "X", 480, 6));
    EXPECT_EQ(0, COMMTHREAD_setCommClientVariableSubscriptionID(nullptr, "RX_THREE", 3, 9));
    EXPECT_EQ(-1, COMMTHREAD_setCommClientVariableSubscriptionID(nullptr, "X", -1, 9));
    EFBVariable v;
    EFBVAR_CopyTxVar(0, &v);
    EXPECT_EQ(5, v.simId);
    EFBVAR_CopyRxVar(3, &v);
    EXPECT_EQ(9, v.simId);
}

TEST_F(CommThreadInterface, SetValuesTouchesRxIdsOnly)
{
    // One id of each kind: 3 is Rx, 250 would be Tx index 10, 900 lies above both tables and -4
    // below. The call still returns 0.
    const int32_t ids[] = {3, 250, 900, -4};
    const uint32_t values[] = {bits(7.0f), bits(8.0f), bits(9.0f), bits(10.0f)};
    EXPECT_EQ(0, COMMTHREAD_setCommClientValues(nullptr, 4, ids, values));
    EXPECT_EQ(7.0f, rx(3));
    EXPECT_EQ(0.0f, rx(2));
    float tx = 0;
    // Passes only when the read gives -1: index 10 was never added, and writing to id 250 must not
    // create it.
    ASSERT_EQ(0, EFBVAR_GetTxValue(10, &tx) == -1 ? 0 : 1);
    ASSERT_EQ(0, EFBVAR_GetTxValue(0, &tx));
    EXPECT_EQ(1.5f, tx);
}

TEST_F(CommThreadInterface, GetValuesReadsBothTablesAndClearsTxDirty)
{
    // The dirty mark is checked before the read, or its absence afterwards would prove nothing.
    ASSERT_EQ(0, EFBVAR_SetTxValue(1, 4.25f));
    ASSERT_EQ(1, EFBVAR_IsTxDirty(1));
    const int32_t ids[] = {241, 1, 900, 3};
    // Distinct presets show which slots were written: the 13 beside id 900 must survive.
    uint32_t values[4] = {11, 12, 13, 14};
    EXPECT_EQ(0, COMMTHREAD_getCommClientValues(nullptr, 4, ids, values));
    EXPECT_EQ(bits(4.25f), values[0]);
    EXPECT_EQ(0, EFBVAR_IsTxDirty(1));
    EXPECT_EQ(bits(rx(1)), values[1]);
    EXPECT_EQ(13u, values[2]); // skipped
    EXPECT_EQ(bits(0.0f), values[3]);
}

} // namespace
