// Test helper: runs tests/DataCrossBar/phy_peer.py as a child process and
// talks to it over its standard input and output, one line per command.
#ifndef KORA_TESTS_DATAXBAR_PHYPEER_H
#define KORA_TESTS_DATAXBAR_PHYPEER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// Handed to the child so that python3 is started with the same environment as the test.
extern char **environ;

// One object drives one child. Call listen() or connectTo() first and once, since they create the
// pipes and the process that the other methods use.
class PhyPeer {
public:
    // Starts the peer listening on an ephemeral loopback port; port() then
    // gives it. extra: further command-line words (e.g. "--rcvbuf", "4096").
    bool listen(const std::vector<std::string> &extra = {})
    {
        if (!spawn(extra))
            return false;
        std::string line = readLine(10000);
        if (line.compare(0, 5, "PORT ") != 0)
            return false;
        // For "PORT 40123" the number starts at offset 5. atoi gives 0 for text that is no number,
        // which the check below turns into a failure.
        port_ = atoi(line.c_str() + 5);
        return port_ > 0;
    }

    // Starts the peer connecting to 127.0.0.1:port; true once connected.
    bool connectTo(int port)
    {
        if (!spawn({"--connect", std::to_string(port)}))
            return false;
        return waitConnected();
    }

    // After the code under test connected: waits for the peer's accept.
    bool waitConnected(int timeoutMs = 10000) { return readLine(timeoutMs) == "CONNECTED"; }

    int port() const { return port_; }

    // One command, one reply line ("" when the peer did not answer in time).
    std::string command(const std::string &line, int timeoutMs = 20000)
    {
        // The newline ends the command for the peer. A short write counts as no answer, since the
        // peer would wait for the rest of the line.
        std::string l = line + "\n";
        if (write(toPeer_, l.data(), l.size()) != (ssize_t)l.size())
            return "";
        return readLine(timeoutMs);
    }

    // Asks the child to quit and closes its input, then polls up to 200 times 10 ms, about two
    // seconds, before killing it. This keeps a hung peer from blocking the test run.
    ~PhyPeer()
    {
        if (toPeer_ >= 0) {
            ssize_t ignored = write(toPeer_, "quit\n", 5);
            (void)ignored;
            close(toPeer_);
        }
        if (pid_ > 0) {
            for (int i = 0; i < 200; i++) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                // Waits even after the kill, because an unreaped child would remain as a zombie.
                waitpid(pid_, nullptr, 0);
            }
        }
        if (fromPeer_ >= 0)
            close(fromPeer_);
    }

private:
    bool spawn(const std::vector<std::string> &extra)
    {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 on
        // 0 and 1 do not inherit the flag and stay open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string script = std::string(KORA_SOURCE_DIR) + "/tests/DataCrossBar/phy_peer.py";
        // -u turns off Python's output buffering, without which replies could sit in the child
        // until the wait here times out.
        std::vector<std::string> words = {"python3", "-u", script};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        // argv points into the strings of words, so words must not change before the spawn call.
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int r = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends; while it held out's write end, a read could never
        // report that the child had exited.
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        return r == 0;
    }

    // Returns one line without its newline, or "" on timeout, end of input or error. Bytes read
    // beyond the newline stay in buffer_ for the next call, and a complete buffered line is
    // returned before the time is looked at.
    std::string readLine(int timeoutMs)
    {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 1.9 s to 3.1 s it is 2000 - 800 = 1200 ms.
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeoutMs)
                return "";
            pollfd p = {fromPeer_, POLLIN, 0};
            if (poll(&p, 1, (int)(timeoutMs - spent)) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = read(fromPeer_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, (size_t)n);
        }
    }

    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    int port_ = 0;
    std::string buffer_;
};

#endif
