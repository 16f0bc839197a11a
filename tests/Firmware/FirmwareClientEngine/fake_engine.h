// Test helper: a scripted engine peer on 127.0.0.1. It accepts one board
// connection at a time, cuts what the board sends into phy frames and
// keeps the simulation messages, and sends whatever frames a test gives it.
// Every wait is bounded.
#ifndef KORA_TESTS_FWCLIENT_FAKE_ENGINE_H
#define KORA_TESTS_FWCLIENT_FAKE_ENGINE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_messages.h"

// One background thread does the receiving: run polls the listener and the current connection,
// gathers bytes and queues each parsed message in got_, while the test's own thread takes messages
// out through waitMessage and writes frames straight to the socket through send. The mutex m_
// guards conn_ and got_, and cv_ wakes waiters after a receive; the counters are atomics and are
// read without the lock. A connection's descriptor is closed by the reader thread, or by the
// destructor once that thread is joined, so a receive in progress keeps a valid descriptor.
class FakeEngine {
public:
    FakeEngine()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
        a.sin_port = 0;
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 4);
        socklen_t n = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeEngine()
    {
        // run tests this flag between polls that last at most 20 ms, so the join is short. After
        // it nothing else touches conn_, and no lock is needed.
        stop_ = true;
        thread_.join();
        if (conn_ >= 0)
            close(conn_);
        close(listen_);
    }

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Bytes the board has sent so far, over every connection.
    long bytesReceived() const { return bytes_.load(); }
    bool connected()
    {
        std::lock_guard<std::mutex> g(m_);
        return conn_ >= 0;
    }

    bool send(const simmsg::Bytes &frame)
    {
        std::lock_guard<std::mutex> g(m_);
        if (conn_ < 0)
            return false;
        size_t off = 0;
        while (off < frame.size()) {
            // A stream socket may take part of the data, hence the offset. MSG_NOSIGNAL makes a
            // write to a closed connection return an error instead of raising SIGPIPE, which would
            // end the test process.
            ssize_t w = ::send(conn_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += size_t(w);
        }
        return true;
    }

    bool sendMessage(uint16_t code, const simmsg::Bytes &payload)
    {
        return send(simmsg::frame(simmsg::message(code, payload)));
    }

    // Ends the board's connection (FIN). The reader thread, which may be in
    // a receive on it, closes the descriptor when it sees the end.
    void closeConnection()
    {
        std::lock_guard<std::mutex> g(m_);
        if (conn_ >= 0)
            shutdown(conn_, SHUT_RDWR);
    }

    // The next message of that code the board sent, within seconds.
    bool waitMessage(int code, simmsg::Parsed *out, double seconds = 5.0)
    {
        std::unique_lock<std::mutex> g(m_);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            // The oldest match is taken and removed, so a second wait for the same code needs
            // another message. Messages with other codes stay queued.
            for (auto it = got_.begin(); it != got_.end(); ++it) {
                if (it->code == code) {
                    if (out)
                        *out = *it;
                    got_.erase(it);
                    return true;
                }
            }
            if (cv_.wait_until(g, until) == std::cv_status::timeout)
                return false;
        }
    }

    void forget()
    {
        std::lock_guard<std::mutex> g(m_);
        got_.clear();
    }

    bool waitAccepted(int n, double seconds = 5.0)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while (accepted_.load() < n) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    void run()
    {
        simmsg::Bytes buf;
        while (!stop_) {
            int fd;
            {
                std::lock_guard<std::mutex> g(m_);
                fd = conn_;
            }
            pollfd p[2] = {{listen_, POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(p, fd >= 0 ? 2 : 1, 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                int c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    // The count rises after conn_ is set, under one lock, so a test returning from
                    // waitAccepted can send at once. The buffer is emptied because half a frame
                    // from the old connection would be read as the start of a new one.
                    std::lock_guard<std::mutex> g(m_);
                    if (conn_ >= 0)
                        close(conn_);
                    conn_ = c;
                    buf.clear();
                    accepted_++;
                }
                // fd was read before the accept and may just have been closed, so the loop starts
                // again with the new conn_.
                continue;
            }
            if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t chunk[65536];
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                std::lock_guard<std::mutex> g(m_);
                if (n <= 0) {
                    if (conn_ == fd) {
                        close(conn_);
                        conn_ = -1;
                    }
                    continue;
                }
                bytes_ += n;
                buf.insert(buf.end(), chunk, chunk + n);
                while (buf.size() >= 32) {
                    // The first word counts the whole frame, header included: a 12-byte message
                    // gives 44, so parse gets 12 bytes and 44 leave the buffer. An incomplete
                    // frame waits for the next receive.
                    uint32_t total = simmsg::getBe32(buf.data());
                    if (total < 32 || buf.size() < total)
                        break;
                    got_.push_back(simmsg::parse(buf.data() + 32, total - 32));
                    buf.erase(buf.begin(), buf.begin() + total);
                }
                cv_.notify_all();
            }
        }
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    int conn_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<long> bytes_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<simmsg::Parsed> got_;
    std::thread thread_;
};

// Polls cond until it holds or the time is up.
template <typename F> bool eventually(F cond, double seconds = 5.0)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep, even with a limit of 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

#endif
