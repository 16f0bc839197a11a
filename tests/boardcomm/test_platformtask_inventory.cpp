// kora-test-labels: threaded slow
// kora-test-timeout: 240
// End to end: KORAMAIN, simulated DSC boards on can0, can1 and UDP and the
// installer as real processes. The boards are listed with their partitions
// and files; bad input from the buses leaves the inventory as it was and the
// daemon serving; images go over CAN and over UDP (the board checks every
// packet's CRC and sequence) and the board reports its new version.
#include "dsc_rig.h"

using namespace kora_test;

namespace {

// File sizes and checksums as the simulated boards report them.
uint32_t simSize(int board, int partition, int file) { return 1000 * (partition + 1) + 10 * file + board; }
uint8_t simChecksum(int board, int partition, int file) {
    return static_cast<uint8_t>(board * 31 + partition * 7 + file);
}

TEST(PlatformTaskEndToEnd, BoardsListedBadInputIgnoredImagesInstalledOverCanAndUdp) {
    const std::vector<std::string> boards = {"7,type=3,hw=2,fw=1.2.10,link=can0",
                                             "8,type=4,fw=1.0.0,link=can1,partitions=1,files=2",
                                             "9,type=5,fw=1.1.0,link=udp,badcrc=1"};
    KORA_DSC_SCENARIO(rig, boards);

    ASSERT_TRUE(waitFor([&] {
        return rig.listedComplete(7, 2, 3) && rig.listedComplete(8, 1, 2) &&
               rig.listedComplete(9, 2, 3);
    }, 60000)) << rig.daemonLog();
    uint8_t count = 0;
    ASSERT_EQ(GetNbDSC(&count), 0);
    EXPECT_EQ(count, 3);
    DscBoardRecord r;
    ASSERT_EQ(GetDSCInfo(7, &r), 0);
    EXPECT_EQ(r.boardType, 3);
    EXPECT_EQ(r.hwVersion, 2);
    EXPECT_EQ(dscRecordFirmware(&r), 2186);
    for (int k = 0; k < 2; ++k)
        for (int f = 0; f < 3; ++f) {
            uint32_t size = 0;
            uint8_t sum = 0;
            EXPECT_EQ(GetDSCFileSize(9, k, f, &size), 0);
            EXPECT_EQ(size, simSize(9, k, f));
            EXPECT_EQ(CalculateFileChecksum(9, k, f, &sum), 0);
            EXPECT_EQ(sum, simChecksum(9, k, f));
        }
    uint32_t size = 0;
    EXPECT_EQ(GetDSCFileSize(8, 1, 0, &size), 1);
    EXPECT_EQ(GetDSCFileSize(8, 0, 2, &size), 2);

    // Bad input on the buses and the UDP port: frames longer than 8 bytes,
    // records of boards that are not listed, duplicate announcements, board
    // ids out of range, datagrams of any length.
    DscInfoList before;
    memcpy(&before, rig.list(), sizeof before);
    const std::vector<std::string> junk = {
        "raw can0 20E 6 00070302aa10",           // a duplicate announcement: refreshed in place
        "raw can0 20E 6 00070302aa10",
        "raw can0 210 6 00070309aa11",           // board 8's identifier naming board 7
        "raw can0 20F 6 00070309aa11",           // direction bit of the controller
        "raw can0 200 6 000003020a10",           // announcement of board 0
        "raw can1 23C 2 0502",                   // partitions from unlisted board 30
        "raw can1 23C 8 0300000100000001",       // file information from board 30
        "raw can0 20E 12 00070309aaaa0000",      // length 12
        "raw can0 20E 15 0b070302aa106300",      // length 15
        "udpraw 01",
        "udpraw 0100000001000000",                              // count 1, no record
        "udpraw 010000000100000012020c00000c0102030405060708", // record length 12
        "udpraw " + std::string(600, 'a'),
        "raw can0 20E 8 0b070302aa104d00",       // sentinel: receive errors 77
    };
    for (const auto &j : junk) ASSERT_EQ(rig.control(j), "ok\n") << j;
    ASSERT_TRUE(waitFor([&] {
        uint16_t rx = 0, tx = 0;
        return GetDSCRxTxError(7, &rx, &tx) == 0 && rx == 77;
    }, 10000)) << rig.daemonLog();
    ASSERT_EQ(GetDSCInfo(7, &r), 0);
    EXPECT_EQ(r.boardType, 3);
    EXPECT_EQ(r.hwVersion, 2);
    EXPECT_EQ(dscRecordFirmware(&r), 0x10AA);
    EXPECT_EQ(GetDSCInfo(30, &r), 8);
    EXPECT_EQ(GetDSCInfo(0, &r), 8);
    EXPECT_EQ(rig.list()->nbDSC, 3);
    EXPECT_EQ(memcmp(&before.files, &rig.list()->files, sizeof before.files), 0);
    // The board's own next announcement puts its real version back: the
    // daemon still serves.
    ASSERT_EQ(rig.control("announce 7"), "ok\n");
    ASSERT_TRUE(waitFor([&] { return GetDSCInfo(7, &r) == 0 && dscRecordFirmware(&r) == 2186; }, 10000));

    // Over CAN: the installer sees the inventory and installs the newer image.
    rig.writeImage("7_DSC_v2.4.11.bin", 4363, 1001);
    int rc = rig.pushboard({"-p", rig.dir() + "/fw", "-t", "20"}, {}, "push-can.txt");
    const std::string out = slurp(rig.dir() + "/push-can.txt");
    ASSERT_EQ(rc, 0) << out << rig.boardsLog();
    EXPECT_NE(out.find("CANInterface: Number of boards = 3"), std::string::npos) << out;
    EXPECT_NE(out.find("CANInterface: ID: 7, TYPE: 3, HWVER: 2, FWVER: 2186"), std::string::npos);
    EXPECT_NE(out.find("Successfully uploaded 7_DSC_v2.4.11.bin to board ID 7."), std::string::npos);
    // The closing reset reaches the board just after the installer ends.
    EXPECT_TRUE(waitFor([&] { return rig.boardField(7, "fw") == 4363; }, 10000));
    EXPECT_EQ(rig.boardField(7, "received"), 1001);
    EXPECT_EQ(rig.boardField(7, "transfers"), 1);
    ASSERT_TRUE(waitFor([&] { return GetDSCInfo(7, &r) == 0 && dscRecordFirmware(&r) == 4363; }, 10000));
    // The board restarted and was asked for its files again.
    EXPECT_TRUE(waitFor([&] { return rig.listedComplete(7, 2, 3); }, 10000));

    // Over UDP with a CRC error reported once: the packet is sent again and
    // the board takes the image whole, every packet's CRC checked.
    rig.writeImage("9_DSC_v1.1.5.bin", 2117, 300);
    rc = rig.pushboard({"-p", rig.dir() + "/fw", "-b", "9", "-t", "20"},
                       {{"FLASHKIT_ETH_BOARDS", "9"}}, "push-udp.txt");
    const std::string udp = slurp(rig.dir() + "/push-udp.txt");
    ASSERT_EQ(rc, 0) << udp << rig.boardsLog();
    EXPECT_NE(udp.find("CRC Error"), std::string::npos);
    EXPECT_EQ(rig.boardField(9, "crc_errors_sent"), 1);
    EXPECT_EQ(rig.boardField(9, "received"), 300);
    EXPECT_TRUE(waitFor([&] { return rig.boardField(9, "fw") == 2117; }, 10000));
    ASSERT_TRUE(waitFor([&] { return GetDSCInfo(9, &r) == 0 && dscRecordFirmware(&r) == 2117; }, 10000));
    // The other boards were left alone.
    EXPECT_EQ(rig.boardField(8, "resets"), 0);
}

}  // namespace
