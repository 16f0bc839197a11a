// Client half of the comm task against the router's mailboxes made by the
// test itself (no router runs): what SendData, SendDataExt and the
// registrations put into them, and how Receive takes messages and
// multi-packet transfers from the client mailbox. Each scenario runs in a
// process and IPC namespace of its own.
#include "commtask_rig.h"

#include "Abs.h"

using namespace kora_test;

namespace {

// The router's side of the mailboxes.
struct RouterBoxes {
    int32_t mgmt = AbsCreateMailbox(COMM_MGMT_MB_NAME, sizeof(CommClientInfo), COMM_MGMT_MB_COUNT);
    int32_t send = AbsCreateMailbox(COMM_SEND_MB_NAME, sizeof(CommMessage), COMM_SEND_MB_COUNT);
    int32_t fw = AbsCreateMailbox(COMM_FW_SEND_MB_NAME, sizeof(CommFirmwareMessage), COMM_FW_SEND_MB_COUNT);
    bool ok() const { return mgmt >= 0 && send >= 0 && fw >= 0; }
};

template <typename T>
bool take(int32_t mailbox, T *out) {
    void *p = nullptr;
    if (!AbsNewMessageMailbox(mailbox) || AbsReceiveMailbox(mailbox, 0, &p) != 1 || !p) return false;
    memcpy(out, p, sizeof *out);
    return true;
}

// The client mailbox of this process, as the router would write into it.
int32_t ownClientBox() {
    char name[64];
    snprintf(name, sizeof name, COMM_CLIENT_MB_FORMAT, static_cast<int>(getpid()));
    return AbsConnectMailbox(name);
}

void put(int32_t box, const CommMessage &m) { ASSERT_EQ(AbsSendMailbox(box, &m), 1); }

CommMessage header(uint16_t type, uint8_t board, uint32_t total) {
    return boardMessage(COMM_DATA_TYPE_MULTI, board,
                        {static_cast<uint8_t>(type), 0, static_cast<uint8_t>(total),
                         static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total >> 16),
                         static_cast<uint8_t>(total >> 24)});
}

// Packet k of a transfer of bytes (7 per packet) as SendData makes it.
CommMessage packet(uint16_t type, uint8_t board, const std::vector<uint8_t> &bytes, uint32_t k) {
    CommMessage m = boardMessage(type, board, {});
    uint32_t offset = k * 7, n = std::min<uint32_t>(7, static_cast<uint32_t>(bytes.size()) - offset);
    m.data[0] = static_cast<uint8_t>((k & 0x7F) | (offset + n == bytes.size() ? 0x80 : 0));
    memcpy(m.data + 1, bytes.data() + offset, n);
    m.length = static_cast<uint16_t>(1 + n);
    return m;
}

uint32_t packetsOf(size_t total) { return static_cast<uint32_t>((total + 6) / 7); }

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

struct Got {
    int result;
    uint16_t type = 0xFFFF;
    uint8_t board = 0xFF;
    uint32_t length;
    std::vector<uint8_t> bytes;
};

Got receive(uint32_t size) {
    Got g;
    std::vector<uint8_t> buffer(size ? size : 1);
    g.length = size;
    g.result = Receive(&g.type, &g.board, buffer.data(), &g.length);
    if (g.result == COMM_OK) g.bytes.assign(buffer.begin(), buffer.begin() + g.length);
    return g;
}

}  // namespace

TEST(CommClient, SendDataFramesMessagesAndTransfers) {
    KORA_IN_OWN_IPC_NAMESPACE();
    RouterBoxes boxes;
    ASSERT_TRUE(boxes.ok());
    ASSERT_EQ(CommTask_Init(), COMM_OK);
    EXPECT_EQ(GetCanIDSrc(5), COMM_LINK_ALL) << "a connected client sends on every link";

    const std::vector<uint8_t> eight = pattern(8);
    ASSERT_EQ(SendData(2, 3, eight.data(), 8), COMM_OK);
    CommMessage m;
    ASSERT_TRUE(take(boxes.send, &m));
    EXPECT_EQ(m.identifier, 0x206);
    EXPECT_EQ(m.length, 8);
    EXPECT_EQ(0, memcmp(m.data, eight.data(), 8));
    EXPECT_FALSE(take(boxes.send, &m)) << "eight bytes are one message";

    const std::vector<uint8_t> twenty = pattern(20);
    ASSERT_EQ(SendData(4, 9, twenty.data(), 20), COMM_OK);
    ASSERT_TRUE(take(boxes.send, &m));
    EXPECT_EQ(m.identifier, 0x512);
    ASSERT_EQ(m.length, 6);
    const uint8_t headerBytes[6] = {4, 0, 20, 0, 0, 0};
    EXPECT_EQ(0, memcmp(m.data, headerBytes, 6));
    const struct {
        uint16_t length;
        uint8_t sequence;
    } packets[] = {{8, 0x00}, {8, 0x01}, {7, 0x82}};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(take(boxes.send, &m)) << k;
        EXPECT_EQ(m.identifier, 0x412);
        EXPECT_EQ(m.length, packets[k].length);
        EXPECT_EQ(m.data[0], packets[k].sequence);
        EXPECT_EQ(0, memcmp(m.data + 1, twenty.data() + 7 * k, m.length - 1));
    }

    // Sequence bytes wrap from 127 to 0 in a long transfer.
    const std::vector<uint8_t> long1000 = pattern(1000);
    ASSERT_EQ(SendData(2, 1, long1000.data(), 1000), COMM_OK);
    ASSERT_TRUE(take(boxes.send, &m));
    EXPECT_EQ(m.identifier, 0x502);
    for (uint32_t k = 0; k < packetsOf(1000); ++k) {
        ASSERT_TRUE(take(boxes.send, &m)) << k;
        EXPECT_EQ(m.data[0] & 0x7F, static_cast<int>(k % 128));
    }

    // A full send mailbox: ten tries a millisecond apart, then 13.
    for (int i = 0; i < COMM_SEND_MB_COUNT - 1; ++i) ASSERT_EQ(SendData(2, 3, eight.data(), 1), COMM_OK);
    EXPECT_EQ(SendData(2, 3, eight.data(), 1), COMM_MAILBOX_FULL);
    EXPECT_EQ(SendData(2, 3, nullptr, 4), COMM_NOT_OPENED);

    // Firmware messages: data type 2, up to 131 bytes, one attempt.
    const std::vector<uint8_t> chunk = pattern(131);
    ASSERT_EQ(SendDataExt(0, 7, chunk.data(), 131), COMM_OK);
    CommFirmwareMessage fw;
    ASSERT_TRUE(take(boxes.fw, &fw));
    EXPECT_EQ(fw.identifier, 0x20E);
    EXPECT_EQ(fw.length, 131);
    EXPECT_EQ(0, memcmp(fw.data, chunk.data(), 131));
    EXPECT_EQ(SendDataExt(0, 7, chunk.data(), 132), COMM_NO_MEMORY) << "never cut short";
    for (int i = 0; i < COMM_FW_SEND_MB_COUNT - 1; ++i) ASSERT_EQ(SendDataExt(0, 7, chunk.data(), 3), COMM_OK);
    EXPECT_EQ(SendDataExt(0, 7, chunk.data(), 3), COMM_MAILBOX_FULL);
}

TEST(CommClient, RegistrationsAndAFullManagementMailbox) {
    KORA_IN_OWN_IPC_NAMESPACE();
    EXPECT_EQ(CommTask_Init(), COMM_MAILBOX_FAILED) << "no router yet";
    EXPECT_EQ(RegisterListener(2), COMM_NOT_FOUND) << "nowhere to register";
    RouterBoxes boxes;
    ASSERT_TRUE(boxes.ok());
    ASSERT_EQ(CommTask_Init(), COMM_OK) << "a retry connects once the router is up";

    setVerboseMode(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RegisterListener(2), COMM_OK);
    EXPECT_EQ(RegisterListenerCB(4, [](int) {}), COMM_OK);
    EXPECT_EQ(RegisterListener(6), COMM_OK);
    EXPECT_EQ(RegisterListener(7), COMM_NOT_FOUND) << "the management mailbox holds three";
    std::string out = testing::internal::GetCapturedStdout();
    setVerboseMode(0);
    char name[64];
    snprintf(name, sizeof name, "/COMMMGR_CLIENT%d", static_cast<int>(getpid()));
    EXPECT_NE(out.find("RegisterListener: registering client: " + std::to_string(getpid()) + " " + name + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RegisterListener: error sending client info errno:"), std::string::npos) << out;
    EXPECT_NE(out.find("CommTask_Init: MGMT_MB :"), std::string::npos) << out;

    CommClientInfo info;
    const struct {
        uint16_t type;
        bool notify;
    } expected[] = {{2, false}, {4, true}, {6, false}};
    for (const auto &e : expected) {
        ASSERT_TRUE(take(boxes.mgmt, &info));
        EXPECT_EQ(info.pid, getpid());
        EXPECT_EQ(info.dataType, e.type);
        EXPECT_EQ(info.action, COMM_ACTION_REGISTER);
        EXPECT_EQ(info.notify != 0, e.notify);
    }

    // Every type shares the one client mailbox, which goes with the last.
    int32_t box = ownClientBox();
    ASSERT_GE(box, 0);
    EXPECT_EQ(DeregisterListener(2), COMM_OK);
    ASSERT_TRUE(take(boxes.mgmt, &info));
    EXPECT_EQ(info.action, COMM_ACTION_DEREGISTER);
    EXPECT_EQ(info.dataType, 2);
    put(box, boardMessage(4, 3, {0x44}));
    Got g = receive(8);
    ASSERT_EQ(g.result, COMM_OK) << "the mailbox outlives one deregistration";
    EXPECT_EQ(g.type, 4);
    EXPECT_EQ(DeregisterListener(4), COMM_OK);
    EXPECT_EQ(DeregisterListener(6), COMM_OK);
    EXPECT_EQ(receive(8).result, COMM_NOTHING_PENDING) << "no mailbox left to read";
}

TEST(CommClient, ReceiveTakesMessagesAndTransfers) {
    KORA_IN_OWN_IPC_NAMESPACE();
    RouterBoxes boxes;
    ASSERT_TRUE(boxes.ok());
    ASSERT_EQ(CommTask_Init(), COMM_OK);
    ASSERT_EQ(RegisterListener(2), COMM_OK);
    int32_t box = ownClientBox();
    ASSERT_GE(box, 0);

    EXPECT_EQ(receive(8).result, COMM_NOTHING_PENDING);

    // A single message, and one too large for the buffer (consumed).
    put(box, boardMessage(2, 3, {1, 2, 3}));
    Got g = receive(8);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.board, 3);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{1, 2, 3}));
    put(box, boardMessage(2, 3, {1, 2, 3}));
    g = receive(2);
    EXPECT_EQ(g.result, COMM_BUFFER_TOO_SMALL);
    EXPECT_EQ(g.length, 3u);
    EXPECT_EQ(receive(8).result, COMM_NOTHING_PENDING);
    // A length field beyond the record is not followed.
    CommMessage liar = boardMessage(2, 4, {9, 9, 9, 9, 9, 9, 9, 9});
    liar.length = 300;
    put(box, liar);
    g = receive(64);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.length, 8u);

    // A header announcing 20 bytes to an 8-byte buffer: 1 with the total,
    // and the transfer goes on with a larger buffer.
    const std::vector<uint8_t> twenty = pattern(20);
    put(box, header(2, 6, 20));
    for (uint32_t k = 0; k < 3; ++k) put(box, packet(2, 6, twenty, k));
    g = receive(8);
    EXPECT_EQ(g.result, COMM_BUFFER_TOO_SMALL);
    EXPECT_EQ(g.length, 20u);
    g = receive(20);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.board, 6);
    EXPECT_EQ(g.bytes, twenty);

    // A transfer over 896 bytes wraps its packet numbers; a briefly empty
    // mailbox in the middle does not fail it.
    const std::vector<uint8_t> big = pattern(1000);
    put(box, header(2, 6, 1000));
    uint32_t k = 0;
    for (; k < 100; ++k) put(box, packet(2, 6, big, k));
    EXPECT_EQ(receive(1024).result, COMM_NOTHING_PENDING);
    // A message of another board in between is delivered on its own.
    put(box, boardMessage(2, 9, {0x99}));
    g = receive(1024);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.board, 9);
    for (; k < packetsOf(1000); ++k) put(box, packet(2, 6, big, k));
    g = receive(1024);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.bytes, big);

    // Broken transfers end with 4 and leave nothing behind: the next message
    // is taken on its own.
    struct Broken {
        const char *what;
        std::function<void()> send;
    };
    const Broken broken[] = {
        {"a packet out of sequence",
         [&] {
             put(box, header(2, 6, 20));
             put(box, packet(2, 6, twenty, 0));
             put(box, packet(2, 6, twenty, 2));
         }},
        {"a packet without its sequence byte",
         [&] {
             put(box, header(2, 6, 20));
             put(box, boardMessage(2, 6, {}));
         }},
        {"more bytes than announced",
         [&] {
             put(box, header(2, 6, 10));
             put(box, packet(2, 6, twenty, 0));
             put(box, packet(2, 6, twenty, 1));
         }},
        {"a last packet short of the total",
         [&] {
             put(box, header(2, 6, 30));
             put(box, packet(2, 6, twenty, 0));
             put(box, packet(2, 6, twenty, 1));
             put(box, packet(2, 6, twenty, 2));
         }},
        {"a header announcing nothing", [&] { put(box, header(2, 6, 0)); }},
    };
    for (const Broken &b : broken) {
        b.send();
        g = receive(64);
        EXPECT_EQ(g.result, COMM_SEQUENCE_ERROR) << b.what;
        // What is left of the broken transfer is dropped, not delivered.
        put(box, boardMessage(2, 7, {0x77}));
        do {
            g = receive(64);
        } while (g.result == COMM_SEQUENCE_ERROR);
        ASSERT_EQ(g.result, COMM_OK) << b.what;
        EXPECT_EQ(g.board, 7) << b.what;
        EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x77})) << b.what;
        EXPECT_EQ(receive(64).result, COMM_NOTHING_PENDING) << b.what;
    }
    Got nulls;
    uint32_t len = 8;
    EXPECT_EQ(Receive(nullptr, &nulls.board, nullptr, &len), COMM_NOT_OPENED);
}

TEST(CommClient, DiagnosticsHelpersNeedTheirMailboxes) {
    KORA_IN_OWN_IPC_NAMESPACE();
    RouterBoxes boxes;
    ASSERT_TRUE(boxes.ok());
    ASSERT_EQ(CommTask_Init(), COMM_OK);
    uint8_t data[8] = {1, 2};
    uint16_t id = 0, length = 0;
    EXPECT_EQ(ToProcessFromCAN(0x206, data, 2), COMM_MAILBOX_FAILED) << "not in diagnostics mode";
    EXPECT_EQ(ToSendToCAN(&id, data, &length), COMM_NOTHING_PENDING);
    int32_t rx = AbsCreateMailbox(COMM_IPC_RX_MB_NAME, sizeof(CommMessage), COMM_IPC_MB_COUNT);
    int32_t tx = AbsCreateMailbox(COMM_IPC_TX_MB_NAME, sizeof(CommMessage), COMM_IPC_MB_COUNT);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    ASSERT_EQ(CommTask_Init(), COMM_OK);
    EXPECT_EQ(ToProcessFromCAN(0x206, data, 9), COMM_NO_MEMORY);
    ASSERT_EQ(ToProcessFromCAN(0x206, data, 2), COMM_OK);
    CommMessage m;
    ASSERT_TRUE(take(rx, &m));
    EXPECT_EQ(m.identifier, 0x206);
    EXPECT_EQ(m.length, 2);
    put(tx, boardMessage(2, 3, {5, 6, 7}));
    ASSERT_EQ(ToSendToCAN(&id, data, &length), COMM_OK);
    EXPECT_EQ(id, 0x207) << "the direction bit is set";
    EXPECT_EQ(length, 3);
    EXPECT_EQ(data[2], 7);
    EXPECT_EQ(ToSendToCAN(&id, data, &length), COMM_NOTHING_PENDING);
    for (int i = 0; i < COMM_IPC_MB_COUNT - 1; ++i) ASSERT_EQ(ToProcessFromCAN(0x206, data, 1), COMM_OK);
    EXPECT_EQ(ToProcessFromCAN(0x206, data, 1), COMM_MAILBOX_FULL);
}
