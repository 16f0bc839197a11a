// A simulated CAN hub for tests: kora-can-hub serving some buses in a fresh
// directory, named by KORA_CAN_SIM while the object lives.
#pragma once

#include "boardcomm/isolation.h"

#include "CanSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <initializer_list>
#include <string>

namespace kora_test {

// Starts a hub program in a child process, waits up to 10 s for its socket to answer and points
// this process at it through an environment variable. Callers check ready() before use, since the
// constructor does not report a failed start itself. The variable is shared by the whole process,
// so destroying one object unsets it for any other still alive.
inline const std::string &canHubBinary() {
    static const std::string path = std::string(KORA_BINARY_DIR) + "/sim/can/kora-can-hub";
    return path;
}

class SimHub {
public:
    explicit SimHub(std::initializer_list<const char *> buses = {"can0", "can1"},
                    const std::string &dir = "") {
        // A directory passed in is left in place by the destructor, so a later hub can be started
        // in it.
        dir_ = dir.empty() ? makeTempDir() : dir;
        owned_ = dir.empty();
        log_ = dir_ + "/hub-" + std::to_string(++count()) + ".log";
        std::vector<std::string> args(buses.begin(), buses.end());
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(canHubBinary().c_str()));
            argv.push_back(const_cast<char *>(dir_.c_str()));
            for (std::string &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails; _exit skips the exit handlers and stream buffers copied
            // from the parent.
            _exit(127);
        }
        ready_ = waitFor([&] { return live(); }, 10000);
        setenv(CAN_SIM_ENV, dir_.c_str(), 1);
    }
    ~SimHub() {
        unsetenv(CAN_SIM_ENV);
        stop();
        if (owned_) removeTree(dir_);
    }
    // Ends the hub with SIGTERM; its exit status.
    int stop(int sig = SIGTERM) {
        // Makes a second call, such as the destructor's after an explicit stop(), return the saved
        // status. It also covers a failed fork, where kill() on -1 would signal every process it
        // may reach.
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        status_ = waitHelper(pid_, 10000);
        pid_ = -1;
        return status_;
    }
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }
    const std::string &log() const { return log_; }

    // True when a socket is bound at the hub's path (not one a dead hub left).
    bool live() const {
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/hub.sock", dir_.c_str());
        // Connecting a datagram socket sends nothing to the hub, and it is refused when only the
        // socket file remains.
        bool ok = connect(probe, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(probe);
        return ok;
    }

private:
    // Numbers the logs across all objects, so hubs sharing a directory keep separate files.
    static int &count() {
        static int n = 0;
        return n;
    }
    std::string dir_, log_;
    bool owned_ = true;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ready_ = false;
};

}  // namespace kora_test
