// Test support for the board daemon's IPC code: every scenario runs in a
// process of its own (optionally in a new System V IPC namespace, so that it
// sees fresh keys and ids and leaves nothing behind), and scenarios start
// helper processes from the same test program.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kora_test {

enum class Isolation { Child, ParentDone, Skip };

inline std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

inline std::string currentTestName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

constexpr int kUnshareFailed = 77;

// Re-runs the current test in a fresh child process (in a new IPC namespace
// when newIpc). In that child it returns Child and the test body goes on;
// in the parent it waits for the child and reports its result.
inline Isolation isolate(bool newIpc, std::string *why) {
    const std::string name = currentTestName();
    const char *marker = getenv("KORA_ISOLATED");
    if (marker && name == marker) return Isolation::Child;
    if (newIpc && geteuid() != 0) {
        *why = "needs root to run the scenario in its own IPC namespace (unshare --ipc)";
        return Isolation::Skip;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork failed: ") + strerror(errno);
        return Isolation::Skip;
    }
    if (pid == 0) {
        if (newIpc && unshare(CLONE_NEWIPC) != 0) _exit(kUnshareFailed);
        setenv("KORA_ISOLATED", name.c_str(), 1);
        std::string self = selfExe();
        std::string filter = "--gtest_filter=" + name;
        execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUnshareFailed) {
        *why = "cannot create an IPC namespace here (unshare --ipc failed)";
        return Isolation::Skip;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed in its own process (status " << status << ")";
    return Isolation::ParentDone;
}

#define KORA_ISOLATED(newIpc)                                                   \
    do {                                                                        \
        std::string why_;                                                       \
        ::kora_test::Isolation r_ = ::kora_test::isolate((newIpc), &why_);      \
        if (r_ == ::kora_test::Isolation::Skip) GTEST_SKIP() << why_;           \
        if (r_ == ::kora_test::Isolation::ParentDone) return;                   \
    } while (0)

// A scenario in a fresh process and a fresh IPC namespace.
#define KORA_IN_OWN_IPC_NAMESPACE() KORA_ISOLATED(true)
// A scenario in a fresh process (fresh process-wide tables).
#define KORA_IN_OWN_PROCESS() KORA_ISOLATED(false)

// ------------------------------------------------------------ helper processes

// Starts this test program as helper `role` with arguments; the helper runs
// the file's helper function instead of the tests (see KORA_HELPERS).
// The child's program and environment are made before the fork: a test
// may fork from one thread while others run, and the child may then only
// make async-signal-safe calls until it execs (a lock of the allocator or
// of the environment held by another thread at the fork stays held in it).
inline pid_t spawnHelper(const std::string &role, const std::vector<std::string> &args = {}) {
    std::ostringstream joined;
    for (size_t i = 0; i < args.size(); ++i) joined << (i ? " " : "") << args[i];
    std::vector<std::string> envWords;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "KORA_HELPER=", 12) != 0 && strncmp(*e, "KORA_HELPER_ARGS=", 17) != 0)
            envWords.push_back(*e);
    envWords.push_back("KORA_HELPER=" + role);
    envWords.push_back("KORA_HELPER_ARGS=" + joined.str());
    std::vector<char *> envp;
    for (auto &w : envWords) envp.push_back(const_cast<char *>(w.c_str()));
    envp.push_back(nullptr);
    const std::string self = selfExe();
    char *argv[] = {const_cast<char *>(self.c_str()), nullptr};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

// Where each thread of a process that overran its time is waiting (kernel
// wait channel and system call), printed before it is killed, so that a
// hang seen once on a loaded machine can still be told apart afterwards.
inline void describeStuckProcess(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(base.c_str());
    if (!tasks) return;
    fprintf(stderr, "process %d overran its time:\n", static_cast<int>(pid));
    for (struct dirent *e; (e = readdir(tasks)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        auto slurp = [&](const char *what) {
            std::ifstream in(base + "/" + e->d_name + "/" + what);
            std::string text;
            std::getline(in, text);
            return text;
        };
        fprintf(stderr, "  thread %s (%s): wchan %s, syscall %s\n", e->d_name, slurp("comm").c_str(),
                slurp("wchan").c_str(), slurp("syscall").c_str());
    }
    closedir(tasks);
}

// Exit status of a helper, -1 when it had to be killed after timeoutMs.
inline int waitHelper(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            describeStuckProcess(pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::vector<std::string> helperArgs() {
    std::vector<std::string> out;
    std::istringstream in(getenv("KORA_HELPER_ARGS") ? getenv("KORA_HELPER_ARGS") : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Waits until pred() holds or timeoutMs passes; returns pred().
inline bool waitFor(const std::function<bool()> &pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string makeTempDir() {
    char tmpl[] = "/tmp/kora-bc-XXXXXX";
    char *d = mkdtemp(tmpl);
    return d ? d : "";
}

inline void removeTree(const std::string &dir) {
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace kora_test

// One per test file, after its helper function: a process started by
// spawnHelper runs fn(role, args) and exits with its result.
#define KORA_HELPERS(fn)                                                             \
    static const int kora_helper_dispatch_ = [] {                                    \
        const char *role_ = getenv("KORA_HELPER");                                   \
        if (role_ && role_[0]) {                                                     \
            std::string r_(role_);                                                   \
            unsetenv("KORA_HELPER");                                                 \
            fflush(stdout);                                                          \
            _exit(fn(r_, ::kora_test::helperArgs()));                                \
        }                                                                            \
        return 0;                                                                    \
    }()
