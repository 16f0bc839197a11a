// Test helper: the simulated simulation engine (sim/engine/kora-sim-engine)
// as a child process driven through its control channel. Header-only and
// free of the board's encoders: the engine is the far end of the link and
// must stay independent of the code under test.
//
//   kora_test::SimEngine engine;
//   ASSERT_TRUE(engine.start({"HW_SNDID_SPEECH 1 1 3"})) << engine.error();
//   ... connect the board to 127.0.0.1:engine.port() ...
//   ASSERT_TRUE(engine.waitFor([](const kora_test::EngineDump &d) {
//       return d.sub("HW_SNDID_SPEECH") != nullptr; }, 10)) << engine.log();
//   engine.command("set HW_SNDID_SPEECH 4");
//
// Each command opens its own connection to the control socket, so several
// threads may send commands at once. The engine dies with the thread that
// started it (PR_SET_PDEATHSIG): start it from the test's main thread.
#ifndef KORA_TESTS_SIM_ENGINE_SIMENGINE_H
#define KORA_TESTS_SIM_ENGINE_SIMENGINE_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kora_test {

// What the engine's "dump" reported.
struct EngineDump {
    struct Sub {
        std::string name;
        int id = -1;
        std::string group; // as the table gives it: "0".."7", "Nus" or "echo"
        int scale = 0;
    };
    struct Pub {
        std::string name;
        int id = -1;
    };
    struct Rx {
        std::string name; // "#ID" for an id the board never published
        std::string value; // as the engine printed it
        double number = 0;
        long count = 0;
    };
    std::vector<Sub> subs;
    std::vector<Pub> pubs;
    std::vector<Rx> rx;
    std::vector<int> unsubs, unpubs;
    int connections = 0;

    const Sub *sub(const std::string &name) const
    {
        for (const Sub &s : subs)
            if (s.name == name)
                return &s;
        return nullptr;
    }
    const Pub *pub(const std::string &name) const
    {
        for (const Pub &p : pubs)
            if (p.name == name)
                return &p;
        return nullptr;
    }
    const Rx *received(const std::string &name) const
    {
        for (const Rx &r : rx)
            if (r.name == name)
                return &r;
        return nullptr;
    }
};

struct SimEngineOptions {
    std::vector<std::string> extraArgs; // e.g. {"--period", "50"}, {"--group", "2"}
    std::string program;                // default: the engine in the source tree
    double startSeconds = 10;           // limit for the port file to appear
};

class SimEngine {
public:
    using Clock = std::chrono::steady_clock;

    using Options = SimEngineOptions;

    SimEngine() = default;
    SimEngine(const SimEngine &) = delete;
    SimEngine &operator=(const SimEngine &) = delete;
    ~SimEngine()
    {
        stop();
        removeDir();
    }

    // Starts the engine with a table (lines "NAME GROUP SCALE INITIAL") in a
    // fresh temporary directory; true once it listens. On false, error()
    // says why and log() holds what the engine printed.
    bool start(const std::vector<std::string> &table = {}, const Options &options = Options())
    {
        if (pid_ > 0) {
            setError("already started");
            return false;
        }
        if (dir_.empty()) {
            char tmpl[] = "/tmp/kora-sim-engine-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                setError(std::string("mkdtemp: ") + strerror(errno));
                return false;
            }
            dir_ = tmpl;
        }
        unlink(portFile().c_str());
        std::string program = options.program;
#ifdef KORA_SOURCE_DIR
        if (program.empty())
            program = std::string(KORA_SOURCE_DIR) + "/sim/engine/kora-sim-engine";
#endif
        std::vector<std::string> argv = {"python3", program, "--port", std::to_string(port_), "--port-file",
                                         portFile(), "--control", controlPath()};
        if (!table.empty()) {
            std::ofstream t(dir_ + "/table");
            for (const std::string &line : table)
                t << line << "\n";
            argv.push_back("--table");
            argv.push_back(dir_ + "/table");
        }
        argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
        return spawn(argv, options.startSeconds);
    }

    // The engine again on the same port (after stop(), e.g. to show the
    // board reconnecting to a new engine process).
    bool restart(const std::vector<std::string> &table = {}, const Options &options = Options())
    {
        stop();
        return start(table, options);
    }

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string controlPath() const { return dir_ + "/control"; }
    // Why the last call failed (per engine object; threads share it).
    std::string error() const
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        return error_;
    }

    // Everything the engine printed so far (its "engine: ..." lines and any
    // error of its own).
    std::string log() const { return readFile(dir_ + "/engine.out"); }

    // Sends one command; true when the engine answered "ok". `reply` gets
    // the lines before the final one; on "err" error() holds the reason.
    // "wait ..." and "sleep ..." get their own time on top of `seconds`.
    bool command(const std::string &line, std::vector<std::string> *reply = nullptr, double seconds = 10) const
    {
        std::vector<std::string> lines;
        if (reply != nullptr)
            reply->clear();
        if (line.compare(0, 5, "wait ") == 0 || line.compare(0, 6, "sleep ") == 0) {
            // Answered after its own time: the limit covers it.
            const size_t last = line.find_last_of(' ');
            char *end = nullptr;
            const double own = strtod(line.c_str() + last + 1, &end);
            seconds += (end != nullptr && *end == 0 && own > 0) ? own : 10;
        }
        if (!exchange(line, &lines, seconds))
            return false;
        const std::string last = lines.back();
        lines.pop_back();
        if (reply != nullptr)
            *reply = lines;
        if (last != "ok") {
            setError(last);
            return false;
        }
        return true;
    }

    bool dump(EngineDump *out) const
    {
        std::vector<std::string> lines;
        if (!command("dump", &lines))
            return false;
        *out = EngineDump();
        for (const std::string &l : lines) {
            std::istringstream in(l);
            std::string kind, name;
            in >> kind;
            if (kind == "sub") {
                EngineDump::Sub s;
                in >> s.name;
                s.id = atoi(field(l, "id=").c_str());
                s.group = field(l, "group=");
                s.scale = atoi(field(l, "scale=").c_str());
                out->subs.push_back(s);
            } else if (kind == "pub") {
                EngineDump::Pub p;
                in >> p.name;
                p.id = atoi(field(l, "id=").c_str());
                out->pubs.push_back(p);
            } else if (kind == "rx") {
                EngineDump::Rx r;
                in >> r.name;
                r.value = field(l, "value=");
                r.number = strtod(r.value.c_str(), nullptr);
                r.count = atol(field(l, "count=").c_str());
                out->rx.push_back(r);
            } else if (kind == "unsub" || kind == "unpub") {
                int id = 0;
                in >> id;
                (kind == "unsub" ? out->unsubs : out->unpubs).push_back(id);
            } else if (kind == "conn") {
                in >> out->connections;
            }
        }
        return true;
    }

    // The last value the board sent for a published name and how many
    // updates carried it; false when none arrived (or on a channel error).
    bool get(const std::string &name, double *value, long *count = nullptr, std::string *text = nullptr) const
    {
        std::vector<std::string> lines;
        if (!command("get " + name, &lines) || lines.size() != 1 || lines[0] == "none")
            return false;
        std::istringstream in(lines[0]);
        std::string word, v;
        long n = 0;
        in >> word >> v >> word >> n;
        if (value != nullptr)
            *value = strtod(v.c_str(), nullptr);
        if (count != nullptr)
            *count = n;
        if (text != nullptr)
            *text = v;
        return true;
    }

    // Polls the dump until the condition holds or the time is up.
    bool waitFor(const std::function<bool(const EngineDump &)> &condition, double seconds) const
    {
        const auto until = Clock::now() + toDuration(seconds);
        for (;;) {
            EngineDump d;
            if (dump(&d) && condition(d))
                return true;
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Polls the engine's output until it holds `text`.
    bool waitForLog(const std::string &text, double seconds) const
    {
        const auto until = Clock::now() + toDuration(seconds);
        while (log().find(text) == std::string::npos) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // True while the engine runs; reaps it once it ended.
    bool running()
    {
        if (pid_ > 0 && reap(0) != -1)
            pid_ = -1;
        return pid_ > 0;
    }

    // SIGTERM, then SIGKILL after `seconds`; returns the exit status (128 +
    // signal for a signal), or -1 when it was not running.
    int stop(double seconds = 5)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = reap(seconds);
        if (status == -1) {
            kill(pid_, SIGKILL);
            status = reap(60);
        }
        pid_ = -1;
        return status;
    }

    // Waits for the engine to end by itself (after "quit"); exit status or
    // -1 when it still runs.
    int wait(double seconds)
    {
        if (pid_ <= 0)
            return -1;
        int status = reap(seconds);
        if (status != -1)
            pid_ = -1;
        return status;
    }

private:
    static std::chrono::steady_clock::duration toDuration(double seconds)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    static std::string readFile(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The text after "key" up to the next blank.
    static std::string field(const std::string &line, const std::string &key)
    {
        size_t at = line.find(" " + key);
        if (at == std::string::npos)
            return std::string();
        at += key.size() + 1;
        return line.substr(at, line.find(' ', at) - at);
    }

    void setError(const std::string &text) const
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        error_ = text;
    }

    std::string portFile() const { return dir_ + "/port"; }

    bool spawn(const std::vector<std::string> &args, double seconds)
    {
        // Everything the child needs is made before fork: after it only
        // async-signal-safe calls.
        const std::string program = findProgram(args[0]);
        if (program.empty()) {
            setError(args[0] + " not found on PATH");
            return false;
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = dir_ + "/engine.out";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            setError("cannot open " + out + ": " + strerror(errno));
            return false;
        }
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            setError(std::string("fork: ") + strerror(errno));
            close(fd);
            return false;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fd);
        pid_ = pid;
        const auto until = Clock::now() + toDuration(seconds);
        for (;;) {
            int port = atoi(readFile(portFile()).c_str());
            if (port > 0) {
                port_ = port;
                return true;
            }
            int status = wait(0);
            if (status != -1) {
                setError("the engine ended with status " + std::to_string(status) + ": " + log());
                return false;
            }
            if (Clock::now() > until) {
                setError("the engine did not write its port file within " + std::to_string(seconds) + " s");
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The program's path as execvp would find it, looked up before fork.
    static std::string findProgram(const std::string &name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        const char *path = getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t at = 0;
        for (;;) {
            const size_t end = dirs.find(':', at);
            std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (end == std::string::npos)
                return std::string();
            at = end + 1;
        }
    }

    int reap(double seconds)
    {
        const auto until = Clock::now() + toDuration(seconds);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return 255; // not our child any more
            if (Clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // One command over its own connection: all lines up to "ok"/"err".
    bool exchange(const std::string &line, std::vector<std::string> *lines, double seconds) const
    {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            setError(std::string("socket: ") + strerror(errno));
            return false;
        }
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = controlPath();
        if (path.size() >= sizeof a.sun_path) {
            close(s);
            setError("control path too long: " + path);
            return false;
        }
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            setError("cannot connect to " + path + ": " + strerror(errno));
            close(s);
            return false;
        }
        const std::string msg = line + "\n";
        size_t sent = 0;
        while (sent < msg.size()) {
            ssize_t n = send(s, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                setError("cannot send to " + path + ": " + strerror(errno));
                close(s);
                return false;
            }
            sent += (size_t)n;
        }
        const auto until = Clock::now() + toDuration(seconds);
        std::string buf;
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                lines->push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                const std::string &l = lines->back();
                if (l == "ok" || l.compare(0, 3, "err") == 0) {
                    close(s);
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                setError("no reply to '" + line + "' within " + std::to_string(seconds) + " s");
                close(s);
                return false;
            }
            pollfd p = {s, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                continue;
            char chunk[4096];
            ssize_t n = recv(s, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                setError("the engine closed the control channel during '" + line + "'");
                close(s);
                return false;
            }
            buf.append(chunk, (size_t)n);
        }
    }

    void removeDir()
    {
        if (dir_.empty())
            return;
        for (const char *f : {"/port", "/port.tmp", "/control", "/engine.out", "/table"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }

    pid_t pid_ = -1;
    int port_ = 0; // 0 until the first start: then restarts keep the port
    std::string dir_;
    mutable std::mutex errorLock_; // guards error_
    mutable std::string error_;
};

} // namespace kora_test

#endif
