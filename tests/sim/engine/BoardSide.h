// Test helper: a board-side raw socket client for the simulated engine. It
// lays out and reads the frames itself, byte by byte, so that the engine is
// checked against the wire layout and not against the board's own encoders.
#ifndef KORA_TESTS_SIM_ENGINE_BOARDSIDE_H
#define KORA_TESTS_SIM_ENGINE_BOARDSIDE_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kora_test {

using Bytes = std::vector<uint8_t>;

// Most significant byte first whatever the host's order: 0x01020304 is appended as 01 02 03 04.
inline void put32(Bytes &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((uint8_t)(v >> shift));
}

// Does no bounds check: the caller must know that at + 4 bytes exist, which is why the readers
// below check sizes before they call it.
inline uint32_t get32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// The field takes 32 bytes whatever the name's length. A longer name is cut to 31 bytes, so the
// last byte stays zero and getName() finds an end.
inline void putName(Bytes &b, const std::string &name)
{
    for (size_t i = 0; i < 32; i++)
        b.push_back(i < name.size() && i < 31 ? (uint8_t)name[i] : 0);
}

// Stops at the first zero byte or after 32 bytes, so a field without a terminator is still read
// within its bounds.
inline std::string getName(const Bytes &b, size_t at)
{
    std::string s;
    for (size_t i = 0; i < 32 && b[at + i] != 0; i++)
        s += (char)b[at + i];
    return s;
}

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, where a cast
// would give 1.
inline uint32_t floatBits(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

inline float bitsFloat(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

// A whole frame: 32-byte phy header (class 0, the given payload type) and a
// simulation message {4, sub, 0x7fff, length}{0, 127, code} payload.
inline Bytes simFrame(int sub, int code, const Bytes &payload, uint32_t payloadType = 0)
{
    Bytes f;
    // The total counts this word itself, the 32-byte phy header and the 12-byte message header. An
    // empty payload gives 44, the smallest total receive() accepts.
    put32(f, (uint32_t)(32 + 12 + payload.size()));
    put32(f, 32);
    put32(f, 0);
    put32(f, payloadType);
    for (int i = 0; i < 4; i++)
        put32(f, 0xFFFFFFFF);
    f.push_back(4);
    f.push_back((uint8_t)sub);
    f.push_back(0x7f);
    f.push_back(0xff);
    // This second length leaves out the phy header: with 8 payload bytes it is 20, while the total
    // above is 52.
    put32(f, (uint32_t)(12 + payload.size()));
    f.push_back(0);
    f.push_back(127);
    f.push_back((uint8_t)(code >> 8));
    f.push_back((uint8_t)code);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

struct Variable {
    std::string name;
    int32_t tag;
    int32_t group;
};

inline Bytes subscribeFrame(uint32_t key, const std::vector<Variable> &vars)
{
    Bytes p;
    put32(p, key);
    put32(p, (uint32_t)vars.size());
    for (const Variable &v : vars) {
        put32(p, (uint32_t)v.tag);
        put32(p, (uint32_t)v.group);
        // Only subscribe entries carry this extra word, which makes them 44 bytes against 40 in
        // publishFrame().
        put32(p, 0);
        putName(p, v.name);
    }
    return simFrame(2, 1, p);
}

inline Bytes publishFrame(uint32_t key, const std::vector<Variable> &vars)
{
    Bytes p;
    put32(p, key);
    put32(p, (uint32_t)vars.size());
    for (const Variable &v : vars) {
        put32(p, (uint32_t)v.tag);
        put32(p, (uint32_t)v.group);
        putName(p, v.name);
    }
    return simFrame(2, 2, p);
}

// The word goes out exactly as it stands, so a float has to pass through floatBits() first; plain
// assignment would convert its value.
struct UpdateEntry {
    int32_t id;
    int32_t scale;
    uint32_t word;
};

inline Bytes updateFrame(uint32_t key, const std::vector<UpdateEntry> &entries)
{
    Bytes p;
    put32(p, key);
    // Holds the place between key and count, so that the count lands at offset 8, where
    // updateEntries() reads it too.
    put32(p, 0);
    put32(p, (uint32_t)entries.size());
    for (const UpdateEntry &e : entries) {
        put32(p, (uint32_t)e.id);
        put32(p, (uint32_t)e.scale);
        put32(p, e.word);
    }
    return simFrame(2, 3, p);
}

// The caller picks the code; the payload is the key, the number of ids, then one word for each id.
inline Bytes idListFrame(int code, uint32_t key, const std::vector<int32_t> &ids)
{
    Bytes p;
    put32(p, key);
    put32(p, (uint32_t)ids.size());
    for (int32_t id : ids)
        put32(p, (uint32_t)id);
    return simFrame(2, code, p);
}

// One received simulation message, headers checked.
struct SimMessage {
    // The -1 values stay until receive() succeeds; a failed receive() leaves the message as it
    // was.
    int sub = -1;
    int code = -1;
    Bytes payload;
};

// The entries of a subscribe (52-byte) or publish (48-byte) reply.
struct ReplyEntry {
    int32_t tag, group, reserved, scale;
    uint32_t value;
    std::string name;
};

// An empty result means either no entries or a payload of the wrong size. The key is stored before
// the full size check, so it can be set even when the entries are refused.
inline std::vector<ReplyEntry> replyEntries(const SimMessage &m, uint32_t *key = nullptr)
{
    std::vector<ReplyEntry> out;
    // Any code other than 0x101 is read with the publish layout, so the caller should check m.code
    // itself.
    const bool sub = m.code == 0x101;
    const size_t size = sub ? 52 : 48;
    if (m.payload.size() < 8)
        return out;
    if (key != nullptr)
        *key = get32(m.payload, 0);
    const uint32_t count = get32(m.payload, 4);
    // The size must match exactly, which keeps the reads below in bounds: a subscribe reply with 2
    // entries has 8 + 2 * 52 = 112 bytes.
    if (m.payload.size() != 8 + size * count)
        return out;
    for (uint32_t i = 0; i < count; i++) {
        const size_t at = 8 + size * i;
        ReplyEntry e;
        e.tag = (int32_t)get32(m.payload, at);
        e.group = (int32_t)get32(m.payload, at + 4);
        e.reserved = sub ? (int32_t)get32(m.payload, at + 8) : 0;
        // Without the reserved word, each later field of a publish entry sits 4 bytes earlier.
        e.scale = (int32_t)get32(m.payload, at + (sub ? 12 : 8));
        e.value = get32(m.payload, at + (sub ? 16 : 12));
        e.name = getName(m.payload, at + (sub ? 20 : 16));
        out.push_back(e);
    }
    return out;
}

inline std::vector<UpdateEntry> updateEntries(const SimMessage &m, uint32_t *key = nullptr)
{
    std::vector<UpdateEntry> out;
    if (m.payload.size() < 12)
        return out;
    if (key != nullptr)
        *key = get32(m.payload, 0);
    const uint32_t count = get32(m.payload, 8);
    if (m.payload.size() != 12 + 12 * count)
        return out;
    for (uint32_t i = 0; i < count; i++)
        out.push_back({(int32_t)get32(m.payload, 12 + 12 * i), (int32_t)get32(m.payload, 16 + 12 * i),
                       get32(m.payload, 20 + 12 * i)});
    return out;
}

// The board's end of the link: a TCP client on loopback.
class BoardSide {
public:
    using Clock = std::chrono::steady_clock;

    ~BoardSide() { disconnect(); }

    // 0 on success, else the errno of the connect.
    int connectTo(int port)
    {
        // Drops the old socket and its unread bytes, so that half a frame from an earlier
        // connection cannot be taken for the start of a new one.
        disconnect();
        buf_.clear();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return errno;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            // Saved first, because the close() in disconnect() may change errno.
            int e = errno;
            disconnect();
            return e;
        }
        return 0;
    }

    void disconnect()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

    bool sendBytes(const Bytes &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed link into an error instead of a SIGPIPE that would end the test.
            ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return true;
    }

    // The next simulation message within `seconds`; false on time-out, end
    // of stream or a malformed frame (then closed() or lastError() tell).
    bool receive(SimMessage *m, double seconds = 5)
    {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
        for (;;) {
            if (buf_.size() >= 32) {
                const uint32_t total = get32(buf_, 0);
                // At least 44 bytes guarantees the 12 message header bytes read below. A frame
                // refused here stays in the buffer, so further calls fail too until connectTo()
                // clears it.
                if (total < 44 || total > 65536 || get32(buf_, 4) != 32)
                    return false;
                if (buf_.size() >= total) {
                    Bytes msg(buf_.begin() + 32, buf_.begin() + total);
                    // Removed before the message header is checked, so after a refusal there the
                    // next call goes on with the following frame.
                    buf_.erase(buf_.begin(), buf_.begin() + total);
                    if (msg[0] != 4 || msg[2] != 0x7f || msg[3] != 0xff || get32(msg, 4) != msg.size() ||
                        msg[9] != 127)
                        return false;
                    m->sub = msg[1];
                    m->code = msg[10] << 8 | msg[11];
                    m->payload.assign(msg.begin() + 12, msg.end());
                    return true;
                }
            }
            if (!fill(until))
                return false;
        }
    }

    // True when the engine closed the link (end of stream or reset) within
    // `seconds`; unread messages before the end are skipped.
    bool waitClosed(double seconds = 5, int *error = nullptr)
    {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
        // Each successful fill() is thrown away until one fails; closed_ then tells an ended link
        // from a time-out.
        while (fill(until))
            buf_.clear();
        // 0 after an orderly end or a time-out, the errno of recv() after a reset.
        if (error != nullptr)
            *error = lastError_;
        return closed_;
    }

private:
    // Reads more bytes; false on time-out, end of stream or error.
    bool fill(Clock::time_point until)
    {
        closed_ = false;
        lastError_ = 0;
        for (;;) {
            // Worked out again on each round, so interrupted calls do not extend the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r < 0 && errno == EINTR)
                continue;
            // A poll that timed out goes back to the deadline check, which reports it.
            if (r <= 0)
                continue;
            uint8_t chunk[16384];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed_ = true;
                lastError_ = n < 0 ? errno : 0;
                return false;
            }
            // TCP keeps no frame boundaries: a chunk may hold part of a frame or several, and
            // receive() cuts them apart.
            buf_.insert(buf_.end(), chunk, chunk + n);
            return true;
        }
    }

    int fd_ = -1;
    // Bytes read but not yet used; they survive a time-out in receive(), so a later call can
    // complete the frame.
    Bytes buf_;
    // This and lastError_ describe the latest fill() only, which resets both at its start.
    bool closed_ = false;
    int lastError_ = 0;
};

} // namespace kora_test

#endif
