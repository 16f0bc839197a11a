// kora-test-labels: threaded slow
// kora-test-timeout: 300
// End to end: failed uploads. A board that acknowledges the wrong packet
// fails every attempt, which the installer repeats up to its count and
// passes the upload program's status on; a failed first attempt is
// followed by a good one; a board that never answers over UDP fails after
// its sends. An installer stopped with CTRL-C in the middle of a transfer
// leaves the daemon's registry usable: the next run installs the image.
#include "dsc_rig.h"

using namespace kora_test;

namespace {

int lines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(PlatformTaskEndToEnd, FailedUploadsRetriedAndInterruptedRunLeavesTheDaemonUsable) {
    const std::vector<std::string> boards = {"6,link=can0,wrongack", "7,link=can1,fw=1.0.0",
                                             "9,link=udp,mute"};
    KORA_DSC_SCENARIO(rig, boards);
    // Board 9 answers nothing at all, so it is never listed.
    ASSERT_TRUE(waitFor([&] { return rig.listedComplete(6, 2, 3) && rig.listedComplete(7, 2, 3); },
                        60000))
        << rig.daemonLog();
    const std::string log = rig.dir() + "/uploads.log";

    // Wrong acknowledgement: every attempt fails with the transfer status.
    rig.writeImage("6_DSC_v1.0.1.bin", 2049, 64);
    int rc = rig.pushboard({"-p", rig.dir() + "/fw/6_DSC_v1.0.1.bin", "-n", "3", "-t", "20"},
                           {{"FLASHKIT_LOG", log}}, "push-6.txt");
    EXPECT_EQ(rc, 86) << slurp(rig.dir() + "/push-6.txt");
    EXPECT_EQ(lines(slurp(log)), 3);
    EXPECT_NE(slurp(rig.dir() + "/push-6.txt").find("Failed to upload"), std::string::npos);
    EXPECT_EQ(rig.boardField(6, "transfers"), 0);

    // A board over UDP that never answers: each packet is sent its limit.
    unlink(log.c_str());
    rig.writeImage("9_DSC.bin", 2050, 10);
    rc = rig.pushboard({"-p", rig.dir() + "/fw/9_DSC.bin", "-n", "1", "-t", "20"},
                       {{"FLASHKIT_LOG", log}, {"FLASHKIT_ETH_BOARDS", "9"},
                        {"FLASHKIT_SEND_LIMIT", "2"}}, "push-9.txt");
    const std::string out9 = slurp(rig.dir() + "/push-9.txt");
    EXPECT_EQ(rc, 86) << out9;
    EXPECT_EQ(lines(slurp(log)), 1);

    // The first attempt fails (told to), the second installs the image.
    unlink(log.c_str());
    rig.writeImage("7_DSC_v1.0.2.bin", 2050, 40);
    rc = rig.pushboard({"-p", rig.dir() + "/fw/7_DSC_v1.0.2.bin", "-t", "20"},
                       {{"FLASHKIT_LOG", log}, {"FLASHKIT_STATUS", "87:1"}}, "push-7.txt");
    EXPECT_EQ(rc, 0) << slurp(rig.dir() + "/push-7.txt");
    EXPECT_EQ(lines(slurp(log)), 2);
    // The closing reset reaches the board just after the installer ends.
    EXPECT_TRUE(waitFor([&] { return rig.boardField(7, "fw") == 2050; }, 10000));

    // CTRL-C in the middle of a transfer of a larger image.
    unlink((rig.dir() + "/fw/7_DSC_v1.0.2.bin").c_str());
    rig.writeImage("7_DSC_v1.0.3.bin", 2051, 6000);
    const std::string image = rig.dir() + "/fw/7_DSC_v1.0.3.bin";
    pid_t push = rig.startPushboard({"-p", image, "-t", "20"}, {}, "push-int.txt");
    ASSERT_TRUE(waitFor([&] { return rig.boardField(7, "received") > 400; }, 60000))
        << slurp(rig.dir() + "/push-int.txt");
    kill(push, SIGINT);
    EXPECT_EQ(waitHelper(push, 20000), 130);
    const long stoppedAt = rig.boardField(7, "received");
    EXPECT_LT(stoppedAt, 6000);
    EXPECT_EQ(rig.boardField(7, "boot"), 1);  // left in its boot loader, as after any failure
    unlink(log.c_str());
    rc = rig.pushboard({"-p", image, "-t", "20"}, {{"FLASHKIT_LOG", log}}, "push-again.txt");
    EXPECT_EQ(rc, 0) << slurp(rig.dir() + "/push-again.txt");
    EXPECT_EQ(lines(slurp(log)), 1);  // at the first attempt
    EXPECT_EQ(rig.boardField(7, "received"), 6000);
    EXPECT_TRUE(waitFor([&] { return rig.boardField(7, "fw") == 2051; }, 10000));
    DscBoardRecord r;
    EXPECT_TRUE(waitFor([&] { return GetDSCInfo(7, &r) == 0 && dscRecordFirmware(&r) == 2051; }, 10000));
}

}  // namespace
