// kora-test-labels: threaded
// The comm task's router running in the test process on the simulated CAN
// buses and a UDP link on loopback: transmission on the link each board was
// last heard on, delivery by data type, transfers both ways, datagrams of
// any length from any sender, clients in other processes (one killed while
// registered, one killed holding the mailbox locks, one asking to be
// signalled), forged registrations, and
// diagnostics mode. Each scenario runs in a process, IPC namespace and
// network namespace of its own.
#include "commtask_rig.h"

#include "Abs.h"

#include <fstream>
#include <iterator>
#include <sstream>

using namespace kora_test;

namespace {

const char kBothBuses[] =
    "  <NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>\n"
    "  <NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/>\n";

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t lineCount(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Starts the router in this process and connects the client half to it.
bool startRouter() {
    if (AbsCreateThread(CommTask_run, 0, nullptr, 1) == -1) return false;
    return connectClient(10000) && waitFor([] { return commServerReceiving() == 1; }, 10000);
}

struct Got {
    int result = COMM_NOTHING_PENDING;
    uint16_t type = 0xFFFF;
    uint8_t board = 0xFF;
    std::vector<uint8_t> bytes;
};

// The next message or transfer for this process within timeoutMs.
Got receiveWithin(int timeoutMs, uint32_t size = 8) {
    Got g;
    std::vector<uint8_t> buffer(size);
    waitFor(
        [&] {
            uint32_t length = size;
            g.result = Receive(&g.type, &g.board, buffer.data(), &length);
            if (g.result == COMM_OK) g.bytes.assign(buffer.begin(), buffer.begin() + length);
            return g.result != COMM_NOTHING_PENDING;
        },
        timeoutMs);
    return g;
}

void expectFrame(BoardPort &port, uint16_t id, std::initializer_list<uint8_t> bytes, const char *what) {
    struct can_frame f;
    ASSERT_TRUE(port.receive(&f, 5000)) << what;
    EXPECT_EQ(f.can_id, id) << what;
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.can_dlc), std::vector<uint8_t>(bytes)) << what;
}

// A one-record datagram from the router: {count 1, sequence, message}.
void expectDatagram(UdpPeer &peer, uint16_t id, uint8_t first, uint32_t *sequence, const char *what) {
    uint8_t buffer[512];
    ssize_t n = peer.receive(buffer, sizeof buffer, 5000);
    ASSERT_EQ(n, 20) << what;
    CommMessage m;
    ASSERT_EQ(ethernetParseDatagram(buffer, 20, &m, 1, sequence), 1) << what;
    EXPECT_EQ(m.identifier, id) << what;
    EXPECT_EQ(m.data[0], first) << what;
}

// Kills the helpers a scenario started, however it ends.
struct HelperGuard {
    std::vector<pid_t> pids;
    ~HelperGuard() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitHelper(p, 10000);
        }
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
}

// ------------------------------------------------------------ client processes

volatile sig_atomic_t gSignalled = 0;

// client TYPE DIR NAME MODE: registers for TYPE and writes DIR/NAME.ready.
// MODE read: logs "board type byte0" per message to DIR/NAME.log until the
// one-byte message 0xEE. MODE hold: never reads, and writes
// DIR/NAME.signal when told (SIGUSR1) that its mailbox overflowed.
// victim DIR: a bystander; SIGUSR1 would end it.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role == "victim") {
        std::ofstream(args.at(0) + "/victim.ready") << "ready\n";
        for (;;) pause();
    }
    if (role == "locker") {
        // As a client killed inside a send leaves them: the writers' locks
        // of the send and management mailboxes taken and naming it.
        const uint32_t self = static_cast<uint32_t>(getpid());
        for (const char *name : {COMM_SEND_MB_NAME, COMM_MGMT_MB_NAME}) {
            int32_t mb = AbsConnectMailbox(name);
            if (mb < 0) return 2;
            const AbsMailboxSlot &slot = getSystemRef()->mailboxSlots[mb];
            auto *lock = reinterpret_cast<uint8_t *>(slot.ring) + ABS_MAILBOX_HEADER_SIZE +
                         static_cast<size_t>(slot.capacity) * slot.messageSize;
            lock[0] = 1;
            lock[1] = static_cast<uint8_t>(self);
            lock[2] = static_cast<uint8_t>(self >> 8);
            lock[3] = static_cast<uint8_t>(self >> 16);
        }
        std::ofstream(args.at(0) + "/locker.ready") << "ready\n";
        for (;;) pause();
    }
    if (role != "client") return 99;
    const uint16_t type = static_cast<uint16_t>(std::stoi(args.at(0)));
    const std::string base = args.at(1) + "/" + args.at(2);
    const bool hold = args.at(3) == "hold";
    if (!connectClient(20000)) return 2;
    // The management mailbox holds three registrations: several clients
    // starting at once try again.
    int r = COMM_NOT_FOUND;
    waitFor(
        [&] {
            r = hold ? RegisterListenerCB(type, [](int) { gSignalled = 1; }) : RegisterListener(type);
            return r == COMM_OK;
        },
        20000);
    if (r != COMM_OK) return 3;
    std::ofstream(base + ".ready") << "ready\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string log;  // written at the end: the client drains as fast as it can
    while (std::chrono::steady_clock::now() < deadline) {
        if (hold) {
            if (gSignalled) {
                std::ofstream(base + ".signal") << "signalled\n";
                gSignalled = 0;
            }
            usleep(1000);
            continue;
        }
        uint16_t t;
        uint8_t board, data[8];
        uint32_t length = sizeof data;
        r = Receive(&t, &board, data, &length);
        if (r == COMM_NOTHING_PENDING) {
            usleep(100);
            continue;
        }
        if (r != COMM_OK || length == 0) continue;
        log += std::to_string(board) + " " + std::to_string(t) + " " + std::to_string(data[0]) + "\n";
        if (length == 1 && data[0] == 0xEE) {
            std::ofstream(base + ".log") << log;
            DeregisterListener(type);
            return 0;
        }
    }
    return hold ? 0 : 4;
}

}  // namespace

KORA_HELPERS(helper);

TEST(CommRouter, RoutesOnTheLearnedLinkAndDeliversByType) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), std::string(kBothBuses) +
                                    "  <NetworkAdapter type=\"ETH\" deviceHandle=\"lo\"/>\n");
    BoardPort can0("can0"), can1("can1");
    ASSERT_TRUE(can0.ok() && can1.ok());
    UdpPeer peer, stranger;
    ASSERT_TRUE(startRouter());
    ASSERT_EQ(RegisterListener(2), COMM_OK);
    ASSERT_EQ(RegisterListener(4), COMM_OK);
    ASSERT_TRUE(waitFor([] { return commServerClientCount(-1) == 2; }, 5000));

    // Nothing heard of board 5 yet: both buses; no UDP peer yet.
    const uint8_t aa = 0xAA, bb = 0xBB, cc = 0xCC;
    ASSERT_EQ(SendData(2, 5, &aa, 1), COMM_OK);
    expectFrame(can0, 0x20B, {0xAA}, "unlearned board on can0");
    expectFrame(can1, 0x20B, {0xAA}, "unlearned board on can1");

    // A datagram from the peer: its records are delivered and their boards
    // learned on the UDP link.
    std::vector<uint8_t> d = recordDatagram({boardMessage(2, 9, {0x91, 0x92}), boardMessage(4, 10, {})}, 77);
    ASSERT_EQ(peer.sendTo(ETH_DEFAULT_PORT, d.data(), d.size()), 32);
    Got g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.board, 9);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x91, 0x92}));
    g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 4);
    EXPECT_EQ(g.board, 10);
    EXPECT_TRUE(g.bytes.empty());
    ASSERT_TRUE(waitFor([] { return GetCanIDSrc(10) == COMM_LINK_ETH; }, 5000));
    EXPECT_EQ(ethernetLastSequence(), 77u);

    uint32_t s1 = 0, s2 = 0;
    ASSERT_EQ(SendData(2, 5, &bb, 1), COMM_OK);
    expectFrame(can0, 0x20B, {0xBB}, "all links: can0");
    expectFrame(can1, 0x20B, {0xBB}, "all links: can1");
    expectDatagram(peer, 0x20B, 0xBB, &s1, "all links: one-record datagram");

    // Board 5 heard on can1: from now on can1 only.
    ASSERT_TRUE(can1.send(0x20A, {0x55}));
    g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.board, 5);
    ASSERT_TRUE(waitFor([] { return GetCanIDSrc(5) == COMM_LINK_CAN1; }, 5000));
    ASSERT_EQ(SendData(2, 5, &cc, 1), COMM_OK);
    ASSERT_EQ(SendData(2, 7, &cc, 1), COMM_OK);
    expectFrame(can1, 0x20B, {0xCC}, "learned on can1");
    expectFrame(can1, 0x20F, {0xCC}, "board 7 everywhere");
    expectFrame(can0, 0x20F, {0xCC}, "can0 saw nothing for board 5 before board 7");
    expectDatagram(peer, 0x20F, 0xCC, &s2, "the UDP peer neither");
    EXPECT_EQ(s2, s1 + 1) << "sequence numbers count the datagrams";

    // A frame with the direction bit set, one of a type nobody listens to
    // and one claiming 15 data bytes are not delivered.
    ASSERT_TRUE(can0.send(0x20D, {1}));
    ASSERT_TRUE(can0.send(0x30C, {2}));
    struct can_frame tooLong;
    memset(&tooLong, 0, sizeof tooLong);
    tooLong.can_id = 0x40C;
    tooLong.can_dlc = 15;  // no classic frame carries more than 8 bytes
    ASSERT_TRUE(can0.sendFrame(tooLong));
    ASSERT_TRUE(can0.send(0x40C, {3}));
    g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 4);
    EXPECT_EQ(g.board, 6);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{3}));

    // A client's 20 bytes leave as a header and three packets.
    const std::vector<uint8_t> twenty = pattern(20);
    ASSERT_EQ(SendData(2, 8, twenty.data(), 20), COMM_OK);
    expectFrame(can0, 0x511, {2, 0, 20, 0, 0, 0}, "transfer header");
    for (int k = 0; k < 3; ++k) {
        struct can_frame f;
        ASSERT_TRUE(can0.receive(&f, 5000));
        EXPECT_EQ(f.can_id, 0x211u);
        EXPECT_EQ(f.data[0], k == 2 ? 0x82 : k);
        EXPECT_EQ(f.can_dlc, k == 2 ? 7 : 8);
    }
    expectDatagram(peer, 0x511, 2, &s1, "the header on the UDP link too");
    for (int k = 0; k < 3; ++k) expectDatagram(peer, 0x211, k == 2 ? 0x82 : k, &s1, "a packet on the UDP link");

    // A board's 1000-byte transfer reaches the client whole (packet numbers
    // wrap past 127).
    const std::vector<uint8_t> big = pattern(1000);
    ASSERT_TRUE(can0.send(0x506, {2, 0, 0xE8, 0x03, 0, 0}));
    for (uint32_t k = 0, offset = 0; offset < big.size(); ++k) {
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = 0x206;
        uint32_t n = std::min<uint32_t>(7, static_cast<uint32_t>(big.size()) - offset);
        f.data[0] = static_cast<uint8_t>((k & 0x7F) | (offset + n == big.size() ? 0x80 : 0));
        memcpy(f.data + 1, big.data() + offset, n);
        f.can_dlc = static_cast<uint8_t>(n + 1);
        ASSERT_TRUE(can0.sendFrame(f));
        offset += n;
        usleep(600);  // the bus's pace: one frame per receive walk
    }
    g = receiveWithin(10000, 1024);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.board, 3);
    EXPECT_EQ(g.bytes, big);

    // Datagrams of any length from any sender: dropped, and the sender does
    // not become the peer.
    setVerboseMode(1);
    testing::internal::CaptureStdout();
    std::vector<std::vector<uint8_t>> junk = {{}, {1}, std::vector<uint8_t>(7, 0xFF),
                                              std::vector<uint8_t>(31, 0), std::vector<uint8_t>(300, 0x41)};
    junk.push_back(recordDatagram({boardMessage(2, 11, {1})}, 1));
    junk.back()[10] = 9;  // a record claiming nine data bytes
    junk.push_back(recordDatagram({boardMessage(2, 11, {1}), boardMessage(2, 11, {2})}, 1));
    junk.back()[0] = 3;  // 32 bytes announcing three records
    std::vector<uint8_t> over(8 + 12 * 21, 0);
    over[0] = 21;  // 21 records do not fit the 250-byte buffer
    junk.push_back(over);
    junk.push_back(recordDatagram({}, 5));  // well-formed but carries nothing
    for (const auto &j : junk) ASSERT_EQ(stranger.sendTo(ETH_DEFAULT_PORT, j.data(), j.size()), static_cast<ssize_t>(j.size()));
    d = recordDatagram({boardMessage(2, 9, {0x93})}, 78);
    ASSERT_EQ(peer.sendTo(ETH_DEFAULT_PORT, d.data(), d.size()), 20);
    g = receiveWithin(5000);
    std::string out = testing::internal::GetCapturedStdout();
    setVerboseMode(0);
    ASSERT_EQ(g.result, COMM_OK) << "the next delivery is the peer's";
    EXPECT_EQ(g.board, 9);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x93}));
    size_t errors = 0;
    for (size_t at = 0; (at = out.find("#ERROR with recfrm, msg truncated.\n", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(errors, 7u) << out;
    EXPECT_NE(out.find("\nClient disconnected.\n"), std::string::npos) << out;
    ASSERT_EQ(SendData(2, 9, &aa, 1), COMM_OK);
    expectDatagram(peer, 0x213, 0xAA, &s1, "still the peer");
    uint8_t buffer[64];
    EXPECT_LT(stranger.receive(buffer, sizeof buffer, 0), 0) << "the stranger gets nothing";

    // Any sender of a well-formed datagram becomes the peer (there is no
    // configured peer to pin).
    d = recordDatagram({boardMessage(2, 12, {0x12})}, 1);
    ASSERT_EQ(stranger.sendTo(ETH_DEFAULT_PORT, d.data(), d.size()), 20);
    ASSERT_EQ(receiveWithin(5000).board, 12);
    ASSERT_EQ(SendData(2, 12, &aa, 1), COMM_OK);
    expectDatagram(stranger, 0x219, 0xAA, &s1, "the new peer");

    // Deregistering one type keeps the other served through the shared
    // mailbox.
    ASSERT_EQ(DeregisterListener(4), COMM_OK);
    ASSERT_TRUE(waitFor([] { return commServerClientCount(4) == 0; }, 5000));
    ASSERT_TRUE(can0.send(0x40C, {4}));
    ASSERT_TRUE(can0.send(0x20C, {5}));
    g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{5}));
}

// With a peer named in the adapter file, a well-formed datagram from any
// other address is dropped: its records reach no client and its sender never
// becomes the peer that board messages go to.
TEST(CommRouter, APinnedPeerIsTheOnlySenderTaken) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), std::string(kBothBuses) +
                                    "  <NetworkAdapter type=\"ETH\" deviceHandle=\"lo\" peer=\"127.0.0.1\"/>\n");
    // The stranger sends from another loopback address.
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(stranger, reinterpret_cast<struct sockaddr *>(&from), sizeof from), 0);
    struct sockaddr_in daemon;
    memset(&daemon, 0, sizeof daemon);
    daemon.sin_family = AF_INET;
    daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon.sin_port = htons(ETH_DEFAULT_PORT);
    UdpPeer peer;
    ASSERT_TRUE(startRouter());
    ASSERT_EQ(RegisterListener(2), COMM_OK);
    ASSERT_TRUE(waitFor([] { return commServerClientCount(-1) == 1; }, 5000));

    setVerboseMode(1);
    testing::internal::CaptureStdout();
    std::vector<uint8_t> d = recordDatagram({boardMessage(2, 9, {0x51})}, 1);
    ASSERT_EQ(sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&daemon), sizeof daemon),
              20);
    d = recordDatagram({boardMessage(2, 9, {0x52})}, 2);
    ASSERT_EQ(peer.sendTo(ETH_DEFAULT_PORT, d.data(), d.size()), 20);
    Got g = receiveWithin(5000);
    std::string out = testing::internal::GetCapturedStdout();
    setVerboseMode(0);
    ASSERT_EQ(g.result, COMM_OK);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>{0x52})) << "the stranger's record was delivered";
    EXPECT_NE(out.find("UDP link: datagram from 127.0.0.2 dropped: not the configured peer\n"), std::string::npos)
        << out;

    // The peer's answer goes to the peer; the stranger still gets nothing,
    // however often it writes.
    for (int i = 0; i < 3; ++i)
        sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&daemon), sizeof daemon);
    uint32_t s = 0;
    const uint8_t aa = 0xAA;
    ASSERT_EQ(SendData(2, 9, &aa, 1), COMM_OK);
    expectDatagram(peer, 0x213, 0xAA, &s, "the pinned peer");
    uint8_t buffer[64];
    EXPECT_LT(recv(stranger, buffer, sizeof buffer, 0), 0) << "the stranger got a datagram";
    EXPECT_EQ(receiveWithin(300).result, COMM_NOTHING_PENDING) << "a stranger's record was delivered";
    close(stranger);
}

TEST(CommRouter, ClientsInOtherProcesses) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), kBothBuses);
    BoardPort can0("can0");
    ASSERT_TRUE(can0.ok());
    ASSERT_TRUE(startRouter());
    const std::string dir = hub.dir();
    struct Client {
        const char *name, *type, *mode;
        pid_t pid;
    } clients[] = {{"a", "4", "read", 0}, {"b", "4", "read", 0}, {"c", "3", "read", 0},
                   {"killed", "4", "read", 0}, {"hold", "4", "hold", 0}};
    HelperGuard guard;
    for (Client &c : clients) guard.pids.push_back(c.pid = spawnHelper("client", {c.type, dir, c.name, c.mode}));
    pid_t victim = spawnHelper("victim", {dir});
    guard.pids.push_back(victim);
    for (Client &c : clients)
        ASSERT_TRUE(waitFor([&] { return access((dir + "/" + c.name + ".ready").c_str(), F_OK) == 0; }, 30000))
            << c.name;
    ASSERT_TRUE(waitFor([&] { return access((dir + "/victim.ready").c_str(), F_OK) == 0; }, 30000));
    ASSERT_TRUE(waitFor([] { return commServerClientCount(-1) == 5; }, 10000));

    // A client killed while registered stays listed; forged registrations
    // for pids 0 and -1 are refused, one for a bystander is taken but the
    // bystander holds no mailbox and is never signalled.
    ASSERT_EQ(kill(clients[3].pid, SIGKILL), 0);
    EXPECT_EQ(waitHelper(clients[3].pid, 10000), 128 + SIGKILL);
    int32_t mgmt = AbsConnectMailbox(COMM_MGMT_MB_NAME);
    ASSERT_GE(mgmt, 0);
    for (int32_t pid : {0, -1, static_cast<int32_t>(victim)}) {
        CommClientInfo forged = {pid, 4, COMM_ACTION_REGISTER, 1};
        ASSERT_TRUE(waitFor([&] { return AbsSendMailbox(mgmt, &forged) == 1; }, 5000));
    }
    ASSERT_TRUE(waitFor([] { return commServerClientCount(-1) == 6; }, 10000));
    EXPECT_EQ(commServerClientCount(4), 5);

    // 300 messages of type 4 at the bus's pace overflow the mailboxes of the
    // dead client, the holder and the bystander.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(can0.send(0x404, {static_cast<uint8_t>(i), 0x44}));
        usleep(1000);
    }
    ASSERT_TRUE(can0.send(0x306, {0x33}));
    usleep(600);
    ASSERT_TRUE(can0.send(0x404, {0xEE}));
    usleep(600);
    ASSERT_TRUE(can0.send(0x306, {0xEE}));
    for (int k : {0, 1, 2}) EXPECT_EQ(waitHelper(clients[k].pid, 30000), 0) << clients[k].name;

    for (const char *name : {"a", "b"}) {
        std::string log = readFile(dir + "/" + name + ".log");
        std::ostringstream want;
        for (int i = 0; i < 300; ++i) want << "2 4 " << (i & 0xFF) << "\n";
        want << "2 4 238\n";
        EXPECT_TRUE(log == want.str()) << name << " got " << lineCount(log) << " of 301 lines";
    }
    EXPECT_EQ(readFile(dir + "/c.log"), "3 3 51\n3 3 238\n") << "type 3 sees only type 3";
    EXPECT_TRUE(waitFor([&] { return access((dir + "/hold.signal").c_str(), F_OK) == 0; }, 10000))
        << "an overflowing client that asked is signalled";
    EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the bystander was not signalled";
    EXPECT_TRUE(waitFor([] { return commServerClientCount(3) == 0; }, 10000)) << "c deregistered";
}

// A client killed while it held the writers' lock of the send and the
// management mailboxes: the others still send to the boards and register.
TEST(CommRouter, ClientKilledHoldingTheMailboxLocksLeavesTheOthersServed) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), kBothBuses);
    BoardPort can0("can0");
    ASSERT_TRUE(can0.ok());
    ASSERT_TRUE(startRouter());
    const std::string dir = hub.dir();
    HelperGuard guard;
    pid_t locker = spawnHelper("locker", {dir});
    guard.pids.push_back(locker);
    ASSERT_TRUE(waitFor([&] { return access((dir + "/locker.ready").c_str(), F_OK) == 0; }, 30000));
    ASSERT_EQ(kill(locker, SIGKILL), 0);
    EXPECT_EQ(waitHelper(locker, 10000), 128 + SIGKILL);

    const uint8_t byte = 0x5A;
    EXPECT_EQ(SendData(2, 5, &byte, 1), COMM_OK);
    expectFrame(can0, 0x20B, {0x5A}, "sent past the dead writer's lock");
    pid_t client = spawnHelper("client", {"3", dir, "after", "read"});
    guard.pids.push_back(client);
    ASSERT_TRUE(waitFor([&] { return access((dir + "/after.ready").c_str(), F_OK) == 0; }, 30000));
    ASSERT_TRUE(waitFor([] { return commServerClientCount(3) == 1; }, 10000)) << "registered";
    ASSERT_TRUE(can0.send(0x306, {0xEE}));
    EXPECT_EQ(waitHelper(client, 30000), 0);
    EXPECT_EQ(readFile(dir + "/after.log"), "3 3 238\n");
}

// Every registration costs the daemon a mailbox of its own, and it has room
// for few. Clients that ended without deregistering (an upload program
// interrupted mid-transfer, registrations naming pids that are no process)
// must not use that room up for those still to come.
TEST(CommRouter, EndedClientsDoNotUseUpTheMailboxes) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), kBothBuses);
    BoardPort can0("can0");
    ASSERT_TRUE(can0.ok());
    ASSERT_TRUE(startRouter());
    int32_t mgmt = AbsConnectMailbox(COMM_MGMT_MB_NAME);
    ASSERT_GE(mgmt, 0);
    // Pids above the system's pid limit never name a process.
    for (int32_t k = 0; k < 2 * ABS_MAX_MAILBOX; ++k) {
        CommClientInfo gone = {4000000 + k, 4, COMM_ACTION_REGISTER, 0};
        ASSERT_TRUE(waitFor([&] { return AbsSendMailbox(mgmt, &gone) == 1; }, 5000)) << k;
    }

    const std::string dir = hub.dir();
    HelperGuard guard;
    pid_t live = spawnHelper("client", {"3", dir, "live", "read"});
    guard.pids.push_back(live);
    ASSERT_TRUE(waitFor([&] { return access((dir + "/live.ready").c_str(), F_OK) == 0; }, 30000));
    ASSERT_TRUE(waitFor([] { return commServerClientCount(3) == 1; }, 10000))
        << "a living client was refused its mailbox";
    ASSERT_TRUE(can0.send(0x306, {0xEE}));
    EXPECT_EQ(waitHelper(live, 30000), 0);
    EXPECT_EQ(readFile(dir + "/live.log"), "3 3 238\n");
}

TEST(CommRouter, DiagnosticsModeCopiesTrafficAndOpensNoUdpSocket) {
    KORA_IN_OWN_IPC_NAMESPACE();
    KORA_IN_OWN_NETWORK();
    SimHub hub;
    ASSERT_TRUE(hub.ready());
    writeAdapterFile(hub.dir(), std::string(kBothBuses) +
                                    "  <NetworkAdapter type=\"ETH\" deviceHandle=\"lo\" port=\"4005\"/>\n"
                                    "  <NetworkAdapter type=\"IPC\" deviceHandle=\"diag\"/>\n");
    BoardPort can0("can0");
    ASSERT_TRUE(can0.ok());
    ASSERT_TRUE(startRouter());
    ASSERT_EQ(RegisterListener(2), COMM_OK);
    ASSERT_TRUE(waitFor([] { return commServerClientCount(2) == 1; }, 5000));

    const uint8_t in[3] = {7, 8, 9};
    ASSERT_EQ(ToProcessFromCAN(0x206, in, 3), COMM_OK);
    Got g = receiveWithin(5000);
    ASSERT_EQ(g.result, COMM_OK) << "injected as if heard from board 3";
    EXPECT_EQ(g.board, 3);
    EXPECT_EQ(g.bytes, (std::vector<uint8_t>(in, in + 3)));

    const uint8_t outByte = 0x42;
    ASSERT_EQ(SendData(2, 4, &outByte, 1), COMM_OK);
    expectFrame(can0, 0x209, {0x42}, "still sent on CAN");
    uint16_t id = 0, length = 0;
    uint8_t data[8];
    ASSERT_TRUE(waitFor([&] { return ToSendToCAN(&id, data, &length) == COMM_OK; }, 5000));
    EXPECT_EQ(id, 0x209);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(data[0], 0x42);

    // The configured port is free: no UDP socket in diagnostics mode.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(4005);
    EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    close(s);
}
