// A whole board network for one scenario, as real processes: the simulated
// CAN hub (can0, can1), KORAMAIN with a configuration of both buses and the
// UDP link on the loopback interface, and a set of simulated DSC boards with
// their control socket. Call it inside a fresh IPC namespace (the daemon's
// mailboxes and list are System V objects); start() also moves the scenario
// into a fresh network namespace, so port 4001 is its own.
#pragma once

#include "PlatformTask.h"
#include "isolation.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kora_test {

// The path comes from a build-time macro; the string is built on the first call and later calls
// share it by reference.
inline const std::string &binDir() {
    static const std::string d = KORA_BINARY_DIR;
    return d;
}

// A file that cannot be opened reads as an empty string, so the log getters can be called before a
// process has written its log.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The integer after "key": in the board rig's JSON state, -1 when absent;
// true/false read as 1/0.
inline long jsonField(const std::string &json, const std::string &key) {
    // The pattern holds exactly one space after the colon, so the rig's JSON must be written that
    // way for a key to be found.
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return -1;
    // Skips the key with its two quotes, the colon and the space: for id the pattern is six
    // characters, 2 + 4.
    at += key.size() + 4;
    if (json.compare(at, 4, "true") == 0) return 1;
    if (json.compare(at, 5, "false") == 0) return 0;
    // strtol stops at the comma or brace behind the number; text that is not a number reads as 0,
    // not as -1.
    return strtol(json.c_str() + at, nullptr, 10);
}

// A new network namespace starts with its loopback interface down, and the UDP link on lo cannot
// work until this has run. The socket carries no data; the ioctls just need one to act on.
inline bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    // The flags are written back only if they were read first, so that the interface keeps its
    // other flags.
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

class DscRig {
public:
    // Stops the processes in the reverse order of their start, and removes the directory last
    // because their sockets and logs lie in it. Pids still at -1 are passed over, so a rig whose
    // start() failed halfway cleans up too. With KORA_KEEP_RIG set, even to an empty value, the
    // directory stays for a look at the logs.
    ~DscRig() {
        stop(boards_);
        stop(daemon_);
        stop(hub_);
        if (getenv("KORA_KEEP_RIG") == nullptr) removeTree(dir_);
    }

    // Starts hub, daemon and boards; false (with why) when a piece failed.
    bool start(const std::vector<std::string> &boards, std::string *why) {
        // This must come before the first launch: the children inherit the namespace of the
        // process that forks them.
        if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
            *why = "cannot make a network namespace";
            return false;
        }
        // launch() opens its log files in this directory, so it has to exist before the first
        // child.
        dir_ = makeTempDir();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the daemon starts.
        std::ofstream(dir_ + "/net.xml")
            << "<Config>\n <NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>\n"
               " <NetworkAdapter type=\"CAN\" deviceHandle=\"can1\"/>\n"
               " <NetworkAdapter type=\"ETH\" deviceHandle=\"lo\" port=\"4001\"/>\n</Config>\n";
        // Both variables are set in this process, and the programs launched below inherit them.
        setenv("KORA_CAN_SIM", dir_.c_str(), 1);
        setenv("HC_CONFIG_FILE", (dir_ + "/net.xml").c_str(), 1);
        hub_ = launch({binDir() + "/sim/can/kora-can-hub", dir_, "can0", "can1"}, "hub.log");
        // The socket file serves as the sign that the hub is up; the daemon and the boards start
        // after it.
        if (!waitFor([&] { return access((dir_ + "/hub.sock").c_str(), F_OK) == 0; }, 10000)) {
            *why = "the hub did not start";
            return false;
        }
        daemon_ = launch({binDir() + "/programs/KORAMAIN", "-verbose"}, "daemon.log");
        // The interpreter is named by its full path because launch() uses execv, which does not
        // search PATH.
        std::vector<std::string> rig = {"/usr/bin/python3",
                                        std::string(KORA_SOURCE_DIR) + "/sim/dsc/kora-dsc-board",
                                        "--control", dir_ + "/boards.sock", "--health-period",
                                        "0.5"};
        for (const auto &b : boards) {
            rig.push_back("--board");
            rig.push_back(b);
        }
        boards_ = launch(rig, "boards.log");
        // control() connects to this socket, so start() does not go on until it exists.
        if (!waitFor([&] { return access((dir_ + "/boards.sock").c_str(), F_OK) == 0; }, 10000)) {
            *why = "the simulated boards did not start: " + slurp(dir_ + "/boards.log");
            return false;
        }
        if (PlatformTask_Init() != 0 || !PlatformTask_List()) {
            *why = "cannot map the DSC information list";
            return false;
        }
        // Links so that Pushboard finds the upload program in its directory.
        if (symlink((binDir() + "/programs/Pushboard").c_str(), (dir_ + "/Pushboard").c_str()) != 0 ||
            symlink((binDir() + "/sim/flashkit/flashkit").c_str(), (dir_ + "/flashkit").c_str()) != 0) {
            *why = "cannot link the installer";
            return false;
        }
        // writeImage() puts its files here and does not create the directory itself.
        mkdir((dir_ + "/fw").c_str(), 0755);
        return true;
    }

    const std::string &dir() const { return dir_; }
    const DscInfoList *list() const { return PlatformTask_List(); }
    std::string daemonLog() const { return slurp(dir_ + "/daemon.log"); }
    std::string boardsLog() const { return slurp(dir_ + "/boards.log"); }

    // One command to the board rig; its one-line answer.
    std::string control(const std::string &command) {
        // Each command gets a connection of its own. If the connection or the write fails, or no
        // answer comes, the result is an empty string.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        // The socket path has to fit into sun_path, 108 bytes on Linux;
        // /tmp/kora-bc-XXXXXX/boards.sock takes 31.
        snprintf(a.sun_path, sizeof a.sun_path, "%s/boards.sock", dir_.c_str());
        std::string answer;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
            std::string line = command + "\n";
            if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                // The limit of five seconds holds for one read, not for the whole answer.
                struct timeval tv = {5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[4096];
                // An answer may come in pieces, so reading goes on until a newline is in it, and
                // the newline stays in the result. End of stream, an error or the timeout ends the
                // loop with what has arrived so far.
                for (ssize_t n; answer.find('\n') == std::string::npos &&
                                (n = read(fd, buf, sizeof buf)) > 0;)
                    answer.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        return answer;
    }
    // An unanswered command gives an empty string, in which no key is found, so -1 means either no
    // answer or no such key.
    long boardField(int id, const std::string &key) {
        return jsonField(control("state " + std::to_string(id)), key);
    }

    // Whether a board is listed with all of its partitions' files known.
    bool listedComplete(uint8_t id, uint8_t partitions, uint16_t files) const {
        const DscInfoList *l = list();
        uint8_t p = 0;
        if (GetNbPartition(id, &p) != 0 || p != partitions) return false;
        for (uint8_t k = 0; k < partitions; ++k) {
            uint16_t n = 0;
            if (GetNbFile(id, k, &n) != 0 || n != files) return false;
            for (uint8_t f = 0; f < files; ++f) {
                uint32_t size = 0;
                // A size of 0 counts as not known yet, as does a failed query.
                if (GetDSCFileSize(id, k, f, &size) != 0 || size == 0) return false;
            }
        }
        return l != nullptr;
    }

    // An image is six letters of magic, the version with its low byte first (0x0102 gives 02 01),
    // then filler 3, 10, 17 and so on, which repeats after 256 bytes. A size below 8 still gives
    // the 8 bytes of the header.
    void writeImage(const std::string &name, uint16_t version, size_t size) {
        std::string image = "KDSCFW";
        image.push_back(static_cast<char>(version & 0xFF));
        image.push_back(static_cast<char>(version >> 8));
        for (size_t k = 0; image.size() < size; ++k) image.push_back(static_cast<char>(k * 7 + 3));
        std::ofstream(dir_ + "/fw/" + name, std::ios::binary) << image;
    }

    // Starts Pushboard with args and extra environment; output in out.
    pid_t startPushboard(const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, const std::string &out) {
        std::vector<std::string> words = {dir_ + "/Pushboard"};
        words.insert(words.end(), args.begin(), args.end());
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the extra variables reach Pushboard but not the test or later
            // children.
            for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
            int fd = open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execv(words[0].c_str(), argv.data());
            // A failed exec shows as status 127; _exit keeps the forked copy from running the test
            // program's exit handlers.
            _exit(127);
        }
        return pid;
    }
    // The result is Pushboard's exit status, 128 plus the signal that ended it, or -1 when it
    // overran timeoutMs and was killed.
    int pushboard(const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env, const std::string &out,
                  int timeoutMs = 90000) {
        return waitHelper(startPushboard(args, env, out), timeoutMs);
    }

private:
    pid_t launch(const std::vector<std::string> &words, const std::string &log) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execv(words[0].c_str(), argv.data());
            // launch() has returned the pid by then, so a program that cannot be run shows up in
            // start() as a wait that times out.
            _exit(127);
        }
        return pid;
    }
    static void stop(pid_t pid) {
        // A pid of -1 means the process was not started; kill(-1) would signal every process this
        // one may signal.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (waitHelper(pid, 5000) < 0) kill(pid, SIGKILL);
    }

    std::string dir_;
    // The destructor takes -1 as not launched, so these must hold it until launch() returns a pid.
    pid_t hub_ = -1, daemon_ = -1, boards_ = -1;
};

// A scenario needs root for its namespaces.
#define KORA_DSC_SCENARIO(rig, boards)                 \
    KORA_IN_OWN_IPC_NAMESPACE();                       \
    ::kora_test::DscRig rig;                           \
    do {                                               \
        std::string why_;                              \
        if (!rig.start((boards), &why_)) FAIL() << why_; \
    } while (0)

}  // namespace kora_test
