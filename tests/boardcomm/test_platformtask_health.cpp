// kora-test-labels: threaded slow
// kora-test-timeout: 240
// End to end: a board that falls silent is dropped by the daemon's health
// watch (checks about 7 s apart; a board is dropped at the second check
// after its last report), the last board takes its place, and the board is
// listed again with its files once it speaks again. Two boards with one id
// are listed once.
#include "dsc_rig.h"

using namespace kora_test;

namespace {

TEST(PlatformTaskEndToEnd, SilentBoardDroppedAndListedAgainWhenItReturns) {
    const std::vector<std::string> boards = {"3,link=can0", "4,link=can1,partitions=1,files=1",
                                             "5,link=can0", "5,link=can1,type=9"};
    KORA_DSC_SCENARIO(rig, boards);
    ASSERT_TRUE(waitFor([&] {
        return rig.listedComplete(3, 2, 3) && rig.listedComplete(4, 1, 1) &&
               rig.listedComplete(5, 2, 3);
    }, 60000)) << rig.daemonLog();
    EXPECT_EQ(rig.list()->nbDSC, 3);  // the duplicate id 5 is listed once
    const int index4 = dscListFind(rig.list(), 4);
    const bool fourWasNotLast = index4 < rig.list()->nbDSC - 1;

    ASSERT_EQ(rig.control("fault 4 silent"), "ok\n");
    const auto silent = std::chrono::steady_clock::now();
    // Two checks about 7 s apart: the first after the last report finds the
    // board alive, the second drops it, 7 to 14 s after it fell silent.
    ASSERT_TRUE(waitFor([&] { return dscListFind(rig.list(), 4) < 0; }, 25000)) << rig.daemonLog();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - silent).count();
    EXPECT_GT(after, 5.5) << "the health checks come too often";
    EXPECT_LT(after, 16.0) << "the health checks come too seldom";
    EXPECT_NE(rig.daemonLog().find("BOARD_HEALTH DeadBoard boardID:4"), std::string::npos);
    EXPECT_EQ(rig.list()->nbDSC, 2);
    EXPECT_GE(dscListFind(rig.list(), 3), 0);
    EXPECT_GE(dscListFind(rig.list(), 5), 0);
    if (fourWasNotLast) {
        // The last board moved into the dropped board's index, files and all.
        EXPECT_EQ(dscListFind(rig.list(), 5), index4);
        EXPECT_TRUE(rig.listedComplete(5, 2, 3));
    }
    DscBoardRecord r;
    EXPECT_EQ(GetDSCInfo(4, &r), 8);

    ASSERT_EQ(rig.control("clear 4"), "ok\n");
    ASSERT_EQ(rig.control("announce 4"), "ok\n");
    EXPECT_TRUE(waitFor([&] { return rig.listedComplete(4, 1, 1); }, 10000));
    // The boards that kept reporting were never dropped.
    EXPECT_EQ(rig.daemonLog().find("DeadBoard boardID:3"), std::string::npos);
    EXPECT_EQ(rig.daemonLog().find("DeadBoard boardID:5"), std::string::npos);
}

}  // namespace
