// Board paths under KORA_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Firmware/HardwareEngine/BoardPath.h"

// The root is put directly in front of the path with no separator added, and an empty root counts
// as none. The variable is removed at the end because later tests share the environment.
TEST(BoardPath, RootGoesInFront)
{
    char buf[BOARDPATH_MAX];
    unsetenv("KORA_ROOT");
    ASSERT_NE(BOARDPATH_Make(buf, sizeof(buf), "/Sounds/UA/1.wav"), nullptr);
    EXPECT_STREQ(buf, "/Sounds/UA/1.wav");
    setenv("KORA_ROOT", "/tmp/rig", 1);
    EXPECT_EQ(BOARDPATH_Make(buf, sizeof(buf), "/Sounds/UA/1.wav"), buf);
    EXPECT_STREQ(buf, "/tmp/rig/Sounds/UA/1.wav");
    setenv("KORA_ROOT", "", 1);
    BOARDPATH_Make(buf, sizeof(buf), "/FPGA/KoraIoHead.xml");
    EXPECT_STREQ(buf, "/FPGA/KoraIoHead.xml");
    unsetenv("KORA_ROOT");
}

TEST(BoardPath, RefusesWhatDoesNotFit)
{
    // "/tmp/rig/a" needs 10 characters and the NUL, 11 bytes, and fits. The sound path would need
    // 25, and it is refused with an emptied buffer instead of a cut path.
    char small[12];
    setenv("KORA_ROOT", "/tmp/rig", 1);
    EXPECT_EQ(BOARDPATH_Make(small, sizeof(small), "/Sounds/UA/1.wav"), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(BOARDPATH_Make(small, sizeof(small), "/a"), small);
    EXPECT_STREQ(small, "/tmp/rig/a");
    EXPECT_EQ(BOARDPATH_Make(small, 0, "/a"), nullptr);
    EXPECT_EQ(BOARDPATH_Make(nullptr, 10, "/a"), nullptr);
    EXPECT_EQ(BOARDPATH_Make(small, sizeof(small), nullptr), nullptr);
    unsetenv("KORA_ROOT");
}
