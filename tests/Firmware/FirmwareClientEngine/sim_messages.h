// Test helpers: simulation messages and phy frames laid out by hand, as an
// engine writes them (big-endian words, byte-order mode 0), and a reader of
// the messages the board builds. Written apart from the board's own
// generators so that a fault there shows up here.
#ifndef KORA_TESTS_FWCLIENT_SIM_MESSAGES_H
#define KORA_TESTS_FWCLIENT_SIM_MESSAGES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace simmsg {

using Bytes = std::vector<uint8_t>;

inline void be32(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline uint32_t getBe32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t fbits(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

inline float bitsf(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

inline void name32(Bytes &b, const std::string &name)
{
    for (size_t i = 0; i < 32; ++i)
        b.push_back(i < name.size() ? uint8_t(name[i]) : 0);
}

// {4, 2, 0x7fff, total} {0, 127, code} + payload.
inline Bytes message(uint16_t code, const Bytes &payload)
{
    Bytes m = {4, 2, 0x7f, 0xff};
    be32(m, uint32_t(12 + payload.size()));
    m.push_back(0);
    m.push_back(127);
    m.push_back(uint8_t(code >> 8));
    m.push_back(uint8_t(code));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline Bytes frame(const Bytes &msg, uint32_t payloadType = 0, uint32_t cls = 0)
{
    Bytes f;
    be32(f, uint32_t(32 + msg.size()));
    be32(f, 32);
    be32(f, cls);
    be32(f, payloadType);
    for (int i = 0; i < 4; ++i)
        be32(f, 0xFFFFFFFFu);
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

struct ReplyEntry {
    std::string name;
    int32_t group;
    int32_t scale;
    uint32_t value; // word as it travels
    int32_t tag;
};

// Subscribe reply (52-byte entries) or publish reply (48-byte entries).
inline Bytes replyPayload(bool subscribe, int32_t key, const std::vector<ReplyEntry> &entries,
                          int32_t countOverride = -1)
{
    Bytes p;
    be32(p, uint32_t(key));
    be32(p, uint32_t(countOverride >= 0 ? countOverride : int32_t(entries.size())));
    for (const ReplyEntry &e : entries) {
        be32(p, uint32_t(e.tag));
        be32(p, uint32_t(e.group));
        if (subscribe)
            be32(p, 0);
        be32(p, uint32_t(e.scale));
        be32(p, e.value);
        name32(p, e.name);
    }
    return p;
}

struct UpdateEntry {
    int32_t subId;
    int32_t scale;
    uint32_t value;
};

inline Bytes updatePayload(int32_t key, const std::vector<UpdateEntry> &entries, int32_t countOverride = -1)
{
    Bytes p;
    be32(p, uint32_t(key));
    be32(p, 0);
    be32(p, uint32_t(countOverride >= 0 ? countOverride : int32_t(entries.size())));
    for (const UpdateEntry &e : entries) {
        be32(p, uint32_t(e.subId));
        be32(p, uint32_t(e.scale));
        be32(p, e.value);
    }
    return p;
}

// A message the board built (command header on, mode 0).
struct Parsed {
    bool ok = false;
    int code = -1;
    Bytes payload;
    uint32_t word(size_t i) const { return getBe32(payload.data() + 4 * i); }
    std::string nameAt(size_t offset) const
    {
        std::string s;
        for (size_t i = 0; i < 32 && payload[offset + i]; ++i)
            s += char(payload[offset + i]);
        return s;
    }
};

inline Parsed parse(const uint8_t *m, size_t n)
{
    Parsed r;
    if (n < 12 || m[0] != 4 || m[1] != 2 || m[2] != 0x7f || m[3] != 0xff || getBe32(m + 4) != n ||
        m[9] != 127)
        return r;
    r.code = int(m[10]) << 8 | m[11];
    r.payload.assign(m + 12, m + n);
    r.ok = true;
    return r;
}

} // namespace simmsg

#endif
