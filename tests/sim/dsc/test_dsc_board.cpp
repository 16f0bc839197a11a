// The simulated DSC boards on their own, driven from here as the controller
// would drive them: a board on the simulated CAN bus announces itself,
// answers the questions for partitions, files and sizes, takes a firmware
// image in its boot loader and checks its sequence; a board on UDP checks
// each firmware packet's CRC. Bad options end with a clear message.
#include "PlatformTask.h"
#include "canbus.h"

#include "../../boardcomm/isolation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

const std::string kBoards = std::string(KORA_SOURCE_DIR) + "/sim/dsc/kora-dsc-board";
const std::string kHub = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub";

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t launch(const std::vector<std::string> &words, const std::string &log) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(words[0].c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    const char *message;
};

TEST(DscBoardSim, BadOptionsEndWithAClearMessage) {
    const std::string dir = makeTempDir();
    const std::vector<OptionCase> cases = {
        {{"--help"}, 0, "FAULT is one of"},
        {{}, 2, "no boards"},
        {{"--board", "x"}, 2, "must start with the board id"},
        {{"--board", "200"}, 2, "board id must be 1..127"},
        {{"--board", "7,link=can9"}, 2, "link must be can0, can1 or udp"},
        {{"--board", "7,fw=1.2"}, 2, "version must be a.b.c"},
        {{"--board", "7,fw=40.0.0"}, 2, "version out of range"},
        {{"--board", "7,colour=red"}, 2, "unknown board field"},
        {{"--board", "7", "--health-period", "0"}, 2, "--health-period must be above 0"},
        {{"--board", "7", "--bogus"}, 2, "unrecognized arguments"},
        {{"--board", "7"}, 1, "need --can-dir or KORA_CAN_SIM"},
    };
    unsetenv("KORA_CAN_SIM");
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> words = {"/usr/bin/python3", kBoards};
        words.insert(words.end(), cases[i].args.begin(), cases[i].args.end());
        const std::string log = dir + "/out" + std::to_string(i);
        int status = waitHelper(launch(words, log), 20000);
        EXPECT_EQ(status, cases[i].status) << cases[i].message;
        EXPECT_NE(slurp(log).find(cases[i].message), std::string::npos) << slurp(log);
    }
    removeTree(dir);
}

struct can_frame frame(uint16_t id, std::initializer_list<uint8_t> bytes) {
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    for (uint8_t b : bytes) f.data[f.can_dlc++] = b;
    return f;
}

// The next frame from board 7 with the given command, skipping its
// periodic announcements and health reports and the other board's frames.
bool nextAnswer(int handle, uint8_t command, struct can_frame *f, int timeoutMs) {
    return waitFor([&] {
        return canbus_ReceiveData(handle, f) == 1 && f->can_id == 0x20Eu && f->data[0] == command;
    }, timeoutMs);
}

TEST(DscBoardSim, CanBoardAnnouncesAnswersAndTakesAnImage) {
    KORA_IN_OWN_PROCESS();  // the CAN device table is process-wide
    const std::string dir = makeTempDir();
    pid_t hub = launch({kHub, dir, "can0", "can1"}, dir + "/hub.log");
    ASSERT_TRUE(waitFor([&] { return access((dir + "/hub.sock").c_str(), F_OK) == 0; }, 10000));
    setenv("KORA_CAN_SIM", dir.c_str(), 1);
    int can0 = canbus_init(0);
    ASSERT_GE(can0, 0);
    pid_t boards = launch({"/usr/bin/python3", kBoards, "--board", "7,type=3,hw=2,fw=1.2.10,partitions=2,files=3",
                           "--board", "8,late=300"},
                          dir + "/boards.log");
    struct can_frame f;
    ASSERT_TRUE(nextAnswer(can0, 0, &f, 10000)) << slurp(dir + "/boards.log");
    EXPECT_EQ(f.can_id, 0x20Eu);  // board 7, data type 2, from a board
    ASSERT_EQ(f.can_dlc, 6);
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 6), (std::vector<uint8_t>{0, 7, 3, 2, 0x8A, 0x08}));

    auto ask = [&](std::initializer_list<uint8_t> bytes, uint8_t expected, struct can_frame *answer) {
        struct can_frame q = frame(0x20F, bytes);
        if (canbus_SendData(can0, &q) != 1) return false;
        return nextAnswer(can0, expected, answer, 5000);
    };
    ASSERT_TRUE(ask({5}, 5, &f));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.can_dlc), (std::vector<uint8_t>{5, 2}));
    // A board that answers late: not before its delay.
    {
        struct can_frame q = frame(0x211, {5});
        ASSERT_EQ(canbus_SendData(can0, &q), 1);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] {
            return canbus_ReceiveData(can0, &f) == 1 && f.can_id == 0x210u && f.data[0] == 5;
        }, 5000));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    }
    ASSERT_TRUE(ask({4, 1, 0}, 4, &f));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.can_dlc), (std::vector<uint8_t>{4, 1, 3}));
    ASSERT_TRUE(ask({3, 1, 2, 0, 0, 0, 0, 0}, 3, &f));
    ASSERT_EQ(f.can_dlc, 8);
    EXPECT_EQ(f.data[3] | (f.data[4] << 8), 2000 + 20 + 7);

    // Reset into the boot loader, then an image of 6 bytes in two packets.
    ASSERT_TRUE(ask({2}, 14, &f));
    ASSERT_TRUE(ask({12, 0x00, 'K', 'D', 'S', 'C'}, 10, &f));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 2), (std::vector<uint8_t>{10, 0x00}));
    // Out of sequence: not taken, answered with something else than its byte.
    ASSERT_TRUE(ask({10, 0x85, 'F', 'W'}, 10, &f));
    EXPECT_NE(f.data[1], 0x85);
    ASSERT_TRUE(ask({10, 0x81, 'F', 'W'}, 10, &f));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 2), (std::vector<uint8_t>{10, 0x81}));
    // The closing reset starts the image: the board announces itself again.
    ASSERT_TRUE(ask({2}, 0, &f));
    EXPECT_NE(slurp(dir + "/boards.log").find("runs the new image (6 bytes)"), std::string::npos);

    kill(boards, SIGTERM);
    waitHelper(boards, 5000);
    kill(hub, SIGTERM);
    waitHelper(hub, 5000);
    removeTree(dir);
}

TEST(DscBoardSim, UdpBoardChecksTheRunningCrcOfEveryPacket) {
    const std::string dir = makeTempDir();
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0);
    socklen_t len = sizeof me;
    getsockname(udp, reinterpret_cast<struct sockaddr *>(&me), &len);
    struct timeval tv = {5, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    pid_t boards = launch({"/usr/bin/python3", kBoards, "--board", "9,link=udp", "--udp", where},
                          dir + "/boards.log");
    struct sockaddr_in board;
    socklen_t boardLen = sizeof board;
    uint8_t got[256];
    // Records: count 1, sequence, then {identifier, length, 8 data bytes}.
    auto next = [&]() -> int {
        for (;;) {
            ssize_t n = recvfrom(udp, got, sizeof got, 0, reinterpret_cast<struct sockaddr *>(&board), &boardLen);
            if (n != 20) return -1;
            if (got[12] != 11) return got[12];  // not a health report
        }
    };
    ASSERT_EQ(next(), 0) << slurp(dir + "/boards.log");
    EXPECT_EQ(got[8] | (got[9] << 8), 0x212);
    auto send = [&](std::vector<uint8_t> data, bool firmware) {
        std::vector<uint8_t> d;
        if (firmware) {
            d = {0x13, 0x02, static_cast<uint8_t>(data.size()), 0};
            d.insert(d.end(), data.begin(), data.end());
            d.resize(135, 0);
        } else {
            d = {1, 0, 0, 0, 1, 0, 0, 0, 0x13, 0x02, static_cast<uint8_t>(data.size()), 0};
            data.resize(8, 0);
            d.insert(d.end(), data.begin(), data.end());
        }
        sendto(udp, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&board), boardLen);
    };
    send({2}, true);  // reset as a firmware message
    ASSERT_EQ(next(), 14);
    uint8_t crc = 0;
    for (uint8_t b : {1, 2, 3}) crc8(&crc, b);
    send({12, 0x00, static_cast<uint8_t>(crc ^ 0x55), 1, 2, 3}, true);
    EXPECT_EQ(next(), 13);  // CRC error
    send({12, 0x00, crc, 1, 2, 3}, true);
    ASSERT_EQ(next(), 10);
    EXPECT_EQ(got[13], 0x00);
    // The second packet's CRC covers the first packet's bytes too.
    uint8_t alone = 0;
    crc8(&alone, 4);
    send({10, 0x81, alone, 4}, true);
    EXPECT_EQ(next(), 13);
    crc8(&crc, 4);
    send({10, 0x81, crc, 4}, true);
    ASSERT_EQ(next(), 10);
    EXPECT_EQ(got[13], 0x81);
    EXPECT_NE(slurp(dir + "/boards.log").find("image of 4 bytes received"), std::string::npos);
    kill(boards, SIGTERM);
    waitHelper(boards, 5000);
    close(udp);
    removeTree(dir);
}

}  // namespace
