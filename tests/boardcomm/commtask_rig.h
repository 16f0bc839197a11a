// Test rig of the comm task: a simulated CAN hub, board-side CAN sockets
// and UDP peers, a fresh network namespace with loopback up, and the
// network-adapter file.
#pragma once

#include "CanSocket.h"
#include "CommTask.h"
#include "isolation.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

namespace kora_test {

// Moves the calling process into a network namespace of its own with the
// loopback interface up; false (with why) where that is not possible.
inline bool enterOwnNetwork(std::string *why) {
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot create a network namespace: ") + strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    if (!up) *why = "cannot bring up loopback in the new network namespace";
    return up;
}

#define KORA_IN_OWN_NETWORK()                                  \
    do {                                                       \
        std::string whyNet_;                                   \
        if (!::kora_test::enterOwnNetwork(&whyNet_)) {         \
            ADD_FAILURE() << whyNet_;                          \
            return;                                            \
        }                                                      \
    } while (0)

const std::string kHubProgram = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub";

// A hub serving can0 and can1 in a fresh directory, named by KORA_CAN_SIM.
class SimHub {
public:
    SimHub() {
        dir_ = makeTempDir();
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 1);
            execl(kHubProgram.c_str(), kHubProgram.c_str(), dir_.c_str(), "can0", "can1",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        ready_ = waitFor([&] { return access((dir_ + "/hub.sock").c_str(), F_OK) == 0; }, 10000);
        setenv(CAN_SIM_ENV, dir_.c_str(), 1);
    }
    ~SimHub() {
        unsetenv(CAN_SIM_ENV);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitHelper(pid_, 10000);
        }
        removeTree(dir_);
    }
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A board's end of one simulated bus, outside the daemon's device table.
class BoardPort {
public:
    explicit BoardPort(const char *bus) {
        fd_ = canSocketOpen();
        if (fd_ < 0) return;
        canSocketSetNonBlocking(fd_);
        struct sockaddr_can a;
        memset(&a, 0, sizeof a);
        a.can_family = AF_CAN;
        a.can_ifindex = canSocketInterfaceIndex(fd_, bus);
        if (a.can_ifindex <= 0 || canSocketBind(fd_, &a) != 0) {
            canSocketClose(fd_);
            fd_ = -1;
        }
    }
    ~BoardPort() {
        if (fd_ >= 0) canSocketClose(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(uint16_t id, std::initializer_list<uint8_t> bytes) {
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = id;
        for (uint8_t b : bytes) f.data[f.can_dlc++] = b;
        return sendFrame(f);
    }
    bool sendFrame(const struct can_frame &f) {
        for (int i = 0; i < 5000; ++i) {
            if (canSocketSend(fd_, &f, nullptr) == CAN_FRAME_SIZE) return true;
            usleep(200);
        }
        return false;
    }
    bool receive(struct can_frame *f, int timeoutMs) {
        return waitFor([&] { return canSocketReceive(fd_, f) == CAN_FRAME_SIZE; }, timeoutMs);
    }

private:
    int fd_ = -1;
};

// A UDP socket on loopback with a port of its own.
class UdpPeer {
public:
    UdpPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    ~UdpPeer() { close(fd_); }
    ssize_t sendTo(uint16_t port, const void *bytes, size_t length) {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(fd_, bytes, length, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    // The next datagram within timeoutMs; -1 when none came.
    ssize_t receive(uint8_t *buffer, size_t size, int timeoutMs) {
        ssize_t n = -1;
        waitFor([&] { return (n = recv(fd_, buffer, size, 0)) >= 0; }, timeoutMs);
        return n;
    }

private:
    int fd_ = -1;
};

// One record datagram of count messages.
inline std::vector<uint8_t> recordDatagram(std::initializer_list<CommMessage> records,
                                           uint32_t sequence) {
    std::vector<uint8_t> out(ETH_BUFFER_SIZE);
    int n = ethernetEncodeDatagram(records.begin(), static_cast<uint32_t>(records.size()), sequence,
                                   out.data(), static_cast<uint32_t>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

inline CommMessage boardMessage(uint16_t type, uint8_t board, std::initializer_list<uint8_t> bytes) {
    CommMessage m;
    memset(&m, 0, sizeof m);
    m.identifier = COMM_IDENTIFIER(type, board);
    for (uint8_t b : bytes) m.data[m.length++] = b;
    return m;
}

// Writes the adapter file into dir and names it in HC_CONFIG_FILE.
inline std::string writeAdapterFile(const std::string &dir, const std::string &adapters) {
    std::string path = dir + "/adapters.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config>\n" << adapters << "</Config>\n";
    setenv(NET_CONFIG_ENV, path.c_str(), 1);
    return path;
}

// Connects the client half once the router has made its mailboxes.
inline bool connectClient(int timeoutMs) {
    return waitFor([] { return CommTask_Init() == COMM_OK; }, timeoutMs);
}

}  // namespace kora_test
