// kora-test-labels: threaded slow
// kora-test-timeout: 120
// The transfers packet by packet, against stand-ins for the router's
// mailboxes: a responder thread takes what the transfer queues for the
// board and answers into the client mailbox as the router would deliver a
// board's answer. Checks chunking, sequence bytes, commands, lengths, the
// running CRC-8, and the failures: a wrong acknowledgement, a send limit
// reached (a limit of 0 counts as 1 rather than sending for ever), CRC
// errors up to the retry count.
#include "Abs.h"
#include "CommTask.h"
#include "PlatformTask.h"
#include "isolation.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace kora_test;

namespace {

struct Packet {
    uint16_t identifier;
    std::vector<uint8_t> data;
};

// The router's three mailboxes; what clients queue is collected here.
class FakeRouter {
public:
    bool start() {
        send_ = AbsCreateMailbox(COMM_SEND_MB_NAME, sizeof(CommMessage), COMM_SEND_MB_COUNT);
        fw_ = AbsCreateMailbox(COMM_FW_SEND_MB_NAME, sizeof(CommFirmwareMessage), COMM_FW_SEND_MB_COUNT);
        mgmt_ = AbsCreateMailbox(COMM_MGMT_MB_NAME, sizeof(CommClientInfo), COMM_MGMT_MB_COUNT);
        return send_ >= 0 && fw_ >= 0 && mgmt_ >= 0 && CommTask_Init() == 0;
    }
    // Answers each packet with answer(packet) (nothing when empty) until stopped.
    void serve(std::function<std::vector<uint8_t>(const Packet &)> answer) {
        stop_ = false;
        thread_ = std::thread([this, answer] {
            int32_t client = -1;
            while (!stop_) {
                void *p = nullptr;
                Packet packet;
                if (AbsNewMessageMailbox(mgmt_)) AbsReceiveMailbox(mgmt_, 1, &p);
                p = nullptr;
                if (AbsNewMessageMailbox(send_) && AbsReceiveMailbox(send_, 1, &p) && p) {
                    CommMessage m;
                    memcpy(&m, p, sizeof m);
                    packet = {m.identifier, std::vector<uint8_t>(m.data, m.data + (m.length > 8 ? 8 : m.length))};
                } else if (AbsNewMessageMailbox(fw_) && AbsReceiveMailbox(fw_, 1, &p) && p) {
                    CommFirmwareMessage m;
                    memcpy(&m, p, sizeof m);
                    packet = {static_cast<uint16_t>(m.identifier | 0x8000),  // marks the firmware mailbox
                              std::vector<uint8_t>(m.data, m.data + (m.length > 131 ? 131 : m.length))};
                } else {
                    AbsUsleep(200);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    packets_.push_back(packet);
                }
                std::vector<uint8_t> reply = answer(packet);
                if (reply.empty()) continue;
                if (client < 0) {
                    char name[64];
                    snprintf(name, sizeof name, COMM_CLIENT_MB_FORMAT, static_cast<int>(getpid()));
                    client = AbsConnectMailbox(name);
                }
                CommMessage r;
                memset(&r, 0, sizeof r);
                r.identifier = COMM_IDENTIFIER(2, 7);
                r.length = static_cast<uint16_t>(reply.size());
                memcpy(r.data, reply.data(), reply.size());
                AbsSendMailbox(client, &r);
            }
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex_);
        return packets_.size();
    }
    // Stops once at least atLeast packets came (the last ones may still be
    // in the mailbox when a transfer returns), or after 5 s.
    std::vector<Packet> finish(size_t atLeast) {
        waitFor([&] { return count() >= atLeast; }, 5000);
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Packet> out;
        out.swap(packets_);
        return out;
    }

private:
    int32_t send_ = -1, fw_ = -1, mgmt_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards packets_
    std::vector<Packet> packets_;
};

std::string writeFile(const std::vector<uint8_t> &bytes) {
    char path[] = "/tmp/kora-image-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "";
    close(fd);
    return path;
}

std::vector<uint8_t> ackFirmware(const Packet &p) {
    if (p.data.size() >= 2 && (p.data[0] == 12 || p.data[0] == 10)) return {10, p.data[1]};
    return {};
}

TEST(PlatformTaskTransfer, CanImageInChunksOfFourWithSequenceAndCommands) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeRouter router;
    ASSERT_TRUE(router.start());
    const std::string image = writeFile({1, 2, 3, 4, 5, 6, 7, 8, 9});
    router.serve(ackFirmware);
    EXPECT_EQ(UpdateDSCFirmware(7, image.c_str()), 0);
    std::vector<Packet> sent = router.finish(5);
    const std::vector<std::vector<uint8_t>> expected = {
        {2}, {12, 0x00, 1, 2, 3, 4}, {10, 0x01, 5, 6, 7, 8}, {10, 0x82, 9}, {2}};
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].identifier, COMM_IDENTIFIER(2, 7)) << k;
        EXPECT_EQ(sent[k].data, expected[k]) << k;
    }

    // An acknowledgement of the wrong packet fails the transfer; no reset
    // follows, the board stays in its boot loader.
    router.serve([](const Packet &p) -> std::vector<uint8_t> {
        if (p.data.size() >= 2 && p.data[0] == 12) return {10, 0x01};
        return {};
    });
    EXPECT_EQ(UpdateDSCFirmware(7, image.c_str()), 4);
    sent = router.finish(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data[0], 12);
    unlink(image.c_str());
}

TEST(PlatformTaskTransfer, FileTransferHeaderAndPackets) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeRouter router;
    ASSERT_TRUE(router.start());
    const std::string file = writeFile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string odd = writeFile({1, 2, 3, 4, 5, 6, 7, 8, 9});
    router.serve([](const Packet &) { return std::vector<uint8_t>{}; });
    EXPECT_EQ(SendFile(7, 0, 3, file.c_str()), 0);
    EXPECT_EQ(SendFile(7, 0, 4, odd.c_str()), 0);
    EXPECT_EQ(ResetDSC(7), 0);
    std::vector<Packet> sent = router.finish(7);
    const std::vector<std::vector<uint8_t>> expected = {
        {6, 3, 0, 12, 0, 0, 0, 0}, {7, 0x00, 1, 2, 3, 4, 5, 6}, {7, 0x81, 7, 8, 9, 10, 11, 12},
        {6, 4, 0, 9, 0, 0, 0, 0},  {7, 0x00, 1, 2, 3, 4, 5, 6}, {7, 0x81, 7, 8, 9},
        {2}};
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k].data, expected[k]) << k;
    unlink(file.c_str());
    unlink(odd.c_str());
}

TEST(PlatformTaskTransfer, EthernetImageCarriesTheRunningCrcAndFailsAtItsLimits) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeRouter router;
    ASSERT_TRUE(router.start());
    std::vector<uint8_t> bytes(300);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 1);
    const std::string image = writeFile(bytes);

    router.serve(ackFirmware);
    EXPECT_EQ(UpdateDSCFirmwareExt(7, image.c_str(), 3), 0);
    std::vector<Packet> sent = router.finish(6);
    // Reset as a record and as a firmware message, three packets, reset.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].identifier, COMM_IDENTIFIER(2, 7));
    EXPECT_EQ(sent[0].data, std::vector<uint8_t>{2});
    EXPECT_EQ(sent[1].data, std::vector<uint8_t>{2});
    EXPECT_NE(sent[1].identifier & 0x8000, 0);
    uint8_t crc = 0;
    const uint8_t seqs[3] = {0x00, 0x01, 0x82};
    const size_t sizes[3] = {128, 128, 44};
    size_t offset = 0;
    for (int k = 0; k < 3; ++k) {
        const Packet &p = sent[2 + k];
        EXPECT_NE(p.identifier & 0x8000, 0) << k;
        ASSERT_EQ(p.data.size(), sizes[k] + 3) << k;
        EXPECT_EQ(p.data[0], k == 0 ? 12 : 10);
        EXPECT_EQ(p.data[1], seqs[k]);
        for (size_t b = 0; b < sizes[k]; ++b) crc8(&crc, bytes[offset + b]);
        EXPECT_EQ(p.data[2], crc) << "the CRC covers the image from its start, packet " << k;
        EXPECT_TRUE(std::equal(p.data.begin() + 3, p.data.end(), bytes.begin() + offset));
        offset += sizes[k];
    }
    EXPECT_EQ(sent[5].data, std::vector<uint8_t>{2});
    EXPECT_NE(sent[5].identifier & 0x8000, 0);

    // A limit of 1 (and 0, which counts as 1): the first packet is sent
    // once and the transfer fails, however the board answers.
    for (int limit : {1, 0, -5}) {
        router.serve(ackFirmware);
        EXPECT_EQ(UpdateDSCFirmwareExt(7, image.c_str(), limit), 4) << limit;
        sent = router.finish(3);
        EXPECT_EQ(sent.size(), 3u) << limit;
    }

    // CRC errors: the packet fails once they reach the retry count.
    SetCrcRetryCount(2);
    router.serve([](const Packet &p) -> std::vector<uint8_t> {
        if (p.data.size() >= 2 && p.data[0] == 12) return {13};
        return {};
    });
    EXPECT_EQ(UpdateDSCFirmwareExt(7, image.c_str(), 10), 4);
    sent = router.finish(4);
    EXPECT_EQ(sent.size(), 4u);  // two resets, the packet sent twice
    SetCrcRetryCount(DSC_CRC_RETRY_DEFAULT);
    unlink(image.c_str());
}

// At start-up other clients may be registering at the same moment and fill
// the management mailbox: the platform task's own registration must still
// reach the router, or no board would ever be heard.
TEST(PlatformTaskStart, RegistersThoughTheManagementMailboxWasFull) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t send = AbsCreateMailbox(COMM_SEND_MB_NAME, sizeof(CommMessage), COMM_SEND_MB_COUNT);
    int32_t fw = AbsCreateMailbox(COMM_FW_SEND_MB_NAME, sizeof(CommFirmwareMessage), COMM_FW_SEND_MB_COUNT);
    int32_t mgmt = AbsCreateMailbox(COMM_MGMT_MB_NAME, sizeof(CommClientInfo), COMM_MGMT_MB_COUNT);
    ASSERT_TRUE(send >= 0 && fw >= 0 && mgmt >= 0);
    const CommClientInfo other = {1, 4, COMM_ACTION_REGISTER, 0};
    int queued = 0;
    while (AbsSendMailbox(mgmt, &other) == 1) ++queued;
    ASSERT_GT(queued, 0);
    ASSERT_NE(AbsCreateThread(PlatformTask_run, 0, nullptr, 1), -1);
    // Its mailbox is made just before it tries to register.
    char name[64];
    snprintf(name, sizeof name, COMM_CLIENT_MB_FORMAT, static_cast<int>(getpid()));
    ASSERT_TRUE(waitFor([&] { return AbsConnectMailbox(name) >= 0; }, 10000));
    AbsMsleep(200);  // let the attempt meet the full mailbox
    ASSERT_TRUE(waitFor(
        [&] {
            void *p = nullptr;
            if (!AbsNewMessageMailbox(mgmt) || !AbsReceiveMailbox(mgmt, 1, &p) || !p) return false;
            CommClientInfo info;
            memcpy(&info, p, sizeof info);
            return info.pid == static_cast<int32_t>(getpid()) && info.dataType == 2 &&
                   info.action == COMM_ACTION_REGISTER;
        },
        10000))
        << "the platform task never registered";
}

}  // namespace
