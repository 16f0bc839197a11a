// The DSC information list and the controller's side of the board protocol:
// what each board message stores and is answered with, the bounds on counts
// and indices a board can send, the health watch, and the CRC-8.
#include "DscProtocol.h"
#include "PlatformTask.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace {

struct Sent {
    uint8_t board;
    std::vector<uint8_t> data;
};

void record(void *ctx, uint8_t board, const uint8_t *data, uint16_t length) {
    static_cast<std::vector<Sent> *>(ctx)->push_back({board, std::vector<uint8_t>(data, data + length)});
}

class DscListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = std::make_unique<DscInfoList>();
        memset(list_.get(), 0, sizeof(DscInfoList));
    }
    int feed(uint8_t sender, std::vector<uint8_t> b) {
        return dscHandleBoardMessage(list_.get(), sender, b.data(), static_cast<uint32_t>(b.size()),
                                     record, &sent_);
    }
    void announce(uint8_t id, uint16_t fw = 0x100A) {
        feed(id, {0, id, 3, 2, static_cast<uint8_t>(fw), static_cast<uint8_t>(fw >> 8)});
    }
    std::vector<std::vector<uint8_t>> sentTo(uint8_t board) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &s : sent_)
            if (s.board == board) out.push_back(s.data);
        return out;
    }
    std::unique_ptr<DscInfoList> list_;
    std::vector<Sent> sent_;
};

using Bytes = std::vector<std::vector<uint8_t>>;

TEST_F(DscListTest, AnnouncementListsOnceAndIsAlwaysAnswered) {
    announce(7);
    announce(7);
    ASSERT_EQ(list_->nbDSC, 1);
    DscBoardRecord r;
    ASSERT_EQ(dscListGetRecord(list_.get(), 7, &r), 0);
    EXPECT_EQ(r.boardType, 3);
    EXPECT_EQ(r.hwVersion, 2);
    EXPECT_EQ(dscRecordFirmware(&r), 0x100A);
    EXPECT_EQ(list_->alive[0], DSC_ALIVE_NEW);
    EXPECT_EQ(sentTo(7), (Bytes{{1}, {5}, {1}, {5}}));
    // A board restarted on new firmware announces the version it now runs.
    announce(7, 0x110B);
    ASSERT_EQ(dscListGetRecord(list_.get(), 7, &r), 0);
    EXPECT_EQ(dscRecordFirmware(&r), 0x110B);
    EXPECT_EQ(list_->nbDSC, 1);
}

TEST_F(DscListTest, PartitionsFilesAndSizesFillInAndAreQueriedWithinBounds) {
    announce(7);
    sent_.clear();
    feed(7, {5, 2});
    EXPECT_EQ(sentTo(7), (Bytes{{4, 0, 0}, {4, 1, 0}}));
    sent_.clear();
    feed(7, {4, 1, 3});
    Bytes expected;
    for (uint8_t k = 0; k < 2; ++k)
        for (uint8_t l = 0; l < 3; ++l) expected.push_back({3, k, l, 0, 0, 0, 0, 0});
    EXPECT_EQ(sentTo(7), expected);
    feed(7, {3, 1, 2, 0x34, 0x12, 0, 0, 0x5A});

    uint8_t partitions = 0;
    uint16_t files = 0;
    uint32_t size = 0;
    uint8_t checksum = 0;
    EXPECT_EQ(dscListGetPartitions(list_.get(), 7, &partitions), 0);
    EXPECT_EQ(partitions, 2);
    EXPECT_EQ(dscListGetFileCount(list_.get(), 7, 1, &files), 0);
    EXPECT_EQ(files, 3);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 1, 2, &size), 0);
    EXPECT_EQ(size, 0x1234u);
    EXPECT_EQ(dscListGetFileChecksum(list_.get(), 7, 1, 2, &checksum), 0);
    EXPECT_EQ(checksum, 0x5A);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 2, 0, &size), DSC_BAD_PARTITION);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 1, 3, &size), DSC_BAD_FILE);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 8, 0, 0, &size), DSC_NOT_LISTED);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 1, 2, nullptr), DSC_NULL_POINTER);
}

// Counts and indices a board sends beyond the list's room: stored clamped or
// refused, and the questions sent stay within what can be stored.
TEST_F(DscListTest, CountsAndIndicesBeyondTheRoomAreClampedOrRefused) {
    announce(7);
    sent_.clear();
    feed(7, {5, 200});
    EXPECT_EQ(list_->files[0].partitionCount, DSC_MAX_PARTITIONS);
    EXPECT_EQ(sentTo(7).size(), 2u);
    sent_.clear();
    feed(7, {4, 0, 255});
    EXPECT_EQ(list_->files[0].partitions[0].fileCount, DSC_MAX_FILES);
    EXPECT_EQ(sentTo(7).size(), 2u * DSC_MAX_FILES);
    sent_.clear();
    EXPECT_EQ(feed(7, {4, 2, 5}), -1);  // no partition 2
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(feed(7, {3, 2, 0, 1, 0, 0, 0, 1}), -1);
    EXPECT_EQ(feed(7, {3, 0, 100, 1, 0, 0, 0, 1}), -1);
    // A list another process scribbled on is still read within bounds.
    list_->files[0].partitionCount = 250;
    list_->files[0].partitions[1].fileCount = 250;
    uint32_t size = 0;
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 1, 99, &size), 0);
    EXPECT_EQ(dscListGetFileSize(list_.get(), 7, 1, 100, &size), DSC_BAD_FILE);
    list_->nbDSC = 255;
    EXPECT_EQ(dscListCount(list_.get()), DSC_LIST_ROOM);
}

struct IgnoredCase {
    const char *what;
    uint8_t sender;
    std::vector<uint8_t> bytes;
};

// Messages that must change nothing and send nothing.
TEST_F(DscListTest, MalformedAndForeignMessagesChangeNothing) {
    announce(7);
    const std::vector<IgnoredCase> cases = {
        {"reply from a board that is not listed", 9, {5, 2}},
        {"file count from a board that is not listed", 9, {4, 0, 3}},
        {"file information from a board that is not listed", 9, {3, 0, 0, 1, 0, 0, 0, 1}},
        {"short announcement", 8, {0, 8, 1}},
        {"short health report", 8, {11, 8, 1, 1, 0, 8}},
        {"short file information", 7, {3, 0, 0, 1}},
        {"announcement naming another board", 8, {0, 9, 1, 1, 0, 8}},
        {"health report naming another board", 8, {11, 9, 1, 1, 0, 8, 0, 0}},
        {"board id 0", 0, {0, 0, 1, 1, 0, 8}},
        {"unknown command", 7, {99, 1, 2}},
        {"empty message", 7, {}},
        {"longer than a board message", 8, {0, 8, 1, 1, 0, 8, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        DscInfoList before;
        memcpy(&before, list_.get(), sizeof before);
        sent_.clear();
        EXPECT_EQ(feed(c.sender, c.bytes), -1) << c.what;
        EXPECT_EQ(memcmp(&before, list_.get(), sizeof before), 0) << c.what;
        EXPECT_TRUE(sent_.empty()) << c.what;
    }
}

TEST_F(DscListTest, TheThirtySecondBoardIsRefusedButStillAnswered) {
    for (uint8_t id = 1; id <= DSC_LIST_MAX_BOARDS; ++id) announce(id);
    ASSERT_EQ(list_->nbDSC, DSC_LIST_MAX_BOARDS);
    sent_.clear();
    announce(40);
    EXPECT_EQ(list_->nbDSC, DSC_LIST_MAX_BOARDS);
    EXPECT_EQ(sentTo(40), (Bytes{{1}, {5}}));
    sent_.clear();
    feed(41, {11, 41, 1, 1, 0, 8, 0, 0});
    EXPECT_EQ(list_->nbDSC, DSC_LIST_MAX_BOARDS);
    EXPECT_TRUE(sent_.empty());
    feed(40, {5, 2});  // the refused board's reply has no entry to write
    EXPECT_EQ(dscListFind(list_.get(), 40), -1);
}

TEST_F(DscListTest, HealthReportCountsListedBoardsAndTakesInNewOnes) {
    announce(7);
    list_->txErrors[1] = 77;  // left by a board that was dropped
    feed(7, {11, 7, 3, 2, 0x0A, 0x10, 4, 5});
    EXPECT_EQ(list_->alive[0], DSC_ALIVE_NEW + 1);
    EXPECT_EQ(list_->rxErrors[0], 4);
    EXPECT_EQ(list_->txErrors[0], 5);
    sent_.clear();
    feed(9, {11, 9, 1, 1, 0, 8, 6, 6});
    ASSERT_EQ(list_->nbDSC, 2);
    EXPECT_EQ(list_->boards[1].boardId, 9);
    EXPECT_EQ(list_->alive[1], DSC_ALIVE_NEW);
    EXPECT_EQ(list_->rxErrors[1], 0);
    EXPECT_EQ(list_->txErrors[1], 0);
    EXPECT_EQ(sentTo(9), (Bytes{{5}}));
    // The alive counter saturates instead of wrapping to "silent".
    list_->alive[0] = 255;
    feed(7, {11, 7, 3, 2, 0x0A, 0x10, 0, 0});
    EXPECT_EQ(list_->alive[0], 255);
}

TEST_F(DscListTest, HealthWatchDropsASilentBoardAtTheSecondCheck) {
    announce(3);
    announce(4);
    announce(5);
    feed(4, {5, 1});
    feed(5, {5, 2});
    EXPECT_EQ(dscHealthCheck(list_.get()), -1);  // first check: every board new
    feed(3, {11, 3, 3, 2, 0x0A, 0x10, 0, 0});
    feed(5, {11, 5, 3, 2, 0x0A, 0x10, 0, 0});
    // Board 4 sent nothing between the checks: dropped, the last board moves in.
    EXPECT_EQ(dscHealthCheck(list_.get()), 4);
    ASSERT_EQ(list_->nbDSC, 2);
    EXPECT_EQ(list_->boards[1].boardId, 5);
    EXPECT_EQ(list_->files[1].partitionCount, 2);
    // At most one board per check; boards after the dropped one keep their
    // counters until the next check.
    EXPECT_EQ(dscHealthCheck(list_.get()), 3);
    EXPECT_EQ(dscHealthCheck(list_.get()), -1);
    EXPECT_EQ(dscHealthCheck(list_.get()), 5);
    EXPECT_EQ(list_->nbDSC, 0);
    EXPECT_EQ(dscHealthCheck(list_.get()), -1);
}

TEST_F(DscListTest, HealthPassRunsTheCheckOnThePassAfterTheCounterReachesItsLimit) {
    announce(3);
    list_->alive[0] = 0;
    uint32_t passes = 0;
    for (uint32_t k = 0; k < DSC_HEALTH_PASSES; ++k) ASSERT_EQ(dscHealthPass(list_.get(), &passes), -1);
    EXPECT_EQ(list_->nbDSC, 1);
    EXPECT_EQ(dscHealthPass(list_.get(), &passes), 3);
    EXPECT_EQ(passes, 0u);
}

TEST_F(DscListTest, RecordsCopyNeedsRoom) {
    for (uint8_t id = 1; id <= 3; ++id) announce(id);
    DscBoardRecord out[3];
    uint8_t room = 2;
    EXPECT_EQ(dscListGetRecords(list_.get(), out, &room), DSC_NO_ROOM);
    room = 3;
    ASSERT_EQ(dscListGetRecords(list_.get(), out, &room), 0);
    EXPECT_EQ(room, 3);
    EXPECT_EQ(out[2].boardId, 3);
}

TEST(DscCrc8, MatchesTheSmbusParameters) {
    uint8_t crc = 0;
    EXPECT_EQ(crc8(&crc, 0x01), 0x07);
    // The check value of the CRC-8/SMBUS parameters over "123456789".
    crc = 0;
    for (const char *p = "123456789"; *p; ++p) crc8(&crc, static_cast<uint8_t>(*p));
    EXPECT_EQ(crc, 0xF4);
}

TEST(DscQueries, WithoutAListNothingIsListed) {
    DscBoardRecord r;
    uint8_t n = 9;
    EXPECT_EQ(GetNbDSC(&n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GetNbDSC(nullptr), 7);
    EXPECT_EQ(GetDSCInfo(7, &r), 8);
    EXPECT_EQ(SetCrcRetryCount(3), 3);
    EXPECT_EQ(gCrcRetryCount, 3);
}

TEST(DscTransfers, UnreadableFilesAreRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(UpdateDSCFirmware(7, "/nonexistent/kora/fw.bin"), 7);
    EXPECT_EQ(UpdateDSCFirmwareExt(7, "/nonexistent/kora/fw.bin", 3), 7);
    EXPECT_EQ(SendFile(7, 0, 1, "/nonexistent/kora/fw.bin"), 7);
    EXPECT_EQ(UpdateDSCFirmware(7, "/"), 7);  // a directory opens but cannot be read
    char empty[] = "/tmp/kora-empty-XXXXXX";
    int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(UpdateDSCFirmware(7, empty), 7);
    unlink(empty);
}

}  // namespace
