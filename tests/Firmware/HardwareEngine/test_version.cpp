// Version string and the "-v" switch.
#include <gtest/gtest.h>

#include "Firmware/HardwareEngine/Version.h"

TEST(Version, String)
{
    EXPECT_STREQ(VERSION_GetVersion(), "1.7.4");
}

TEST(Version, OnlyAnExactDashVIsTheSwitch)
{
    // The rows try a longer word, a capital V, a lone dash, a trailing space and a double dash.
    // The last row has "-v" only in slot 0, the program name, which doesn't count.
    const char *notSwitch[][4] = {
        {"prog", "-vx", "v", "--v"}, {"prog", "-V", "-", "-v "}, {"-v", "1", "2", "3"}};
    for (auto &args : notSwitch)
        EXPECT_EQ(VERSION_processCommandLine(4, const_cast<char **>(args)), 0);
    // With a count of 0 the null array must not be read.
    EXPECT_EQ(VERSION_processCommandLine(0, nullptr), 0);
}

TEST(VersionDeathTest, DashVPrintsAndExits)
{
    const char *first[] = {"prog", "-v"};
    const char *last[] = {"prog", "1", "a.wav", "-v"};
    EXPECT_EXIT(VERSION_processCommandLine(2, const_cast<char **>(first)),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(VERSION_processCommandLine(4, const_cast<char **>(last)),
                testing::ExitedWithCode(0), "");
}
