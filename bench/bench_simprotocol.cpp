// Simulation protocol throughput: an update message of 200 entries encoded
// by m_g_update_simulator, decoded by m_r_update_simulator, and dispatched
// through the board's tree (root without id -> 4 -> 2 -> update), each
// against a hand-written memcpy + htonl loop doing the same byte work,
// measured in the same run. Prints messages/s and the ratio.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"
#include "BenchResult.h"

namespace {

constexpr int kEntries = 200;
// The three head words take 12 bytes and each entry another 12, so 200 entries give 2412 payload
// bytes, and the 12 header bytes bring the whole message to 2424.
constexpr int kPayload = 12 + 12 * kEntries;
constexpr int kMessage = kPayload + 12;

// Every measured result is stored here; a volatile store must be carried out, so the compiler
// cannot drop the result as unused.
volatile uint32_t gSink;

// The clock is read once per 2000 calls, which keeps its cost out of the figure. The last batch
// may run past 0.5 s, so the rate divides by the time really elapsed. Warm-up calls are not
// counted in n.
template <typename F> double messagesPerSecond(F &&body)
{
    using clock = std::chrono::steady_clock;
    // Warm up, then run for about 0.5 s in batches.
    for (int i = 0; i < 1000; ++i)
        body();
    long n = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 2000; ++i)
            body();
        n += 2000;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.5);
    return n / elapsed;
}

// Reference encoder: head words, entries copied then swapped, 12 header bytes.
int handEncode(uint8_t *buf, int32_t key, const SimUpdateEntry *entries, int count)
{
    // The payload is written through a uint32_t pointer, so buf must be 4-byte aligned; the offset
    // of 12 keeps that alignment.
    uint32_t *w = reinterpret_cast<uint32_t *>(buf + 12);
    w[0] = htonl(static_cast<uint32_t>(key));
    w[1] = 0;
    w[2] = htonl(static_cast<uint32_t>(count));
    // The raw copy relies on SimUpdateEntry being exactly three 32-bit words, which also lets the
    // loop below swap float values as plain words.
    std::memcpy(w + 3, entries, static_cast<size_t>(count) * 12);
    for (int i = 0; i < count * 3; ++i)
        w[3 + i] = htonl(w[3 + i]);
    // The length counts the headers as well as the payload, so 200 entries give 12 + 12 + 2400 =
    // 2424.
    const uint32_t total = htonl(static_cast<uint32_t>(12 + 12 + count * 12));
    buf[0] = 4;
    buf[1] = 2;
    buf[2] = 0x7f;
    buf[3] = 0xff;
    std::memcpy(buf + 4, &total, 4);
    buf[8] = 0;
    buf[9] = 127;
    buf[10] = 0;
    buf[11] = 3;
    return 12 + 12 + count * 12;
}

// Reference decoder: strip both headers, swap every payload word, check.
int handDecode(uint8_t *buf, int length)
{
    uint32_t total;
    std::memcpy(&total, buf + 4, 4);
    // The length field covers the whole message, so a truncated or overlong one is refused before
    // anything is moved.
    if (static_cast<int>(ntohl(total)) != length)
        return -1;
    // Source and destination overlap, hence memmove. This overwrites the headers, so the same
    // buffer cannot be decoded twice without restoring the message first.
    std::memmove(buf, buf + 12, static_cast<size_t>(length - 12));
    uint32_t *w = reinterpret_cast<uint32_t *>(buf);
    const int words = (length - 12) / 4;
    for (int i = 0; i < words; ++i)
        w[i] = ntohl(w[i]);
    // The words are in host order by now. The second word must be zero and the count must account
    // for the whole payload: 12 + 12 * 200 = 2412 = 2424 - 12.
    if (w[1] != 0 || 12 + 12 * static_cast<int>(w[2]) != length - 12)
        return -1;
    return length - 12;
}

}  // namespace

int main()
{
    ZENTProtocolAgent root;
    ZENTProtocolAgentConfig rc;
    std::memset(&rc, 0, sizeof(rc));
    rc.id = 127;
    rc.subProtocolCapacity = 6;
    rc.convertHeaders = 1;
    if (initZENTProtocolAgent(&root, &rc) != 0)
        return 1;
    ZENTProtocolAgent scratch;
    if (initZENTSimProtocolAgent(&scratch, nullptr) != 0 || addZENTProtocolAgentSubProtocol(&root, &scratch) != 0)
        return 1;
    ZENTProtocolAgent *sim = getProtocolAgentSubProtocol(&root, 4);
    ZENTProtocolCommand *update = getProtocolAgentCommand(findProtocolAgentSubProtocol(sim, 2, 127), 3);

    ZENTArray entries;
    initZENTArray(&entries, kEntries, 0, sizeof(SimUpdateEntry));
    // The same entries are kept twice, as a ZENTArray for the agent and as a flat vector for the
    // hand encoder, so both encode identical input. Every third entry has scale 100 and the others
    // 0.
    std::vector<SimUpdateEntry> plain(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        plain[i].subId = i;
        plain[i].scale = (i % 3) ? 0 : 100;
        plain[i].value.f = static_cast<float>(i) * 0.5f;
        addToVArray(&entries, -1, &plain[i]);
    }
    SimUpdateRequest req{7 << 16, 0, &entries};

    std::vector<uint8_t> buf(SIM_MSG_BUFFER_BYTES), wire(SIM_MSG_BUFFER_BYTES), work(SIM_MSG_BUFFER_BYTES);
    int cap = SIM_MSG_BUFFER_BYTES, mode = 0;
    // Besides checking the encoder, this call fills wire, the master message which each decode and
    // dispatch run copies from.
    if (m_g_update_simulator(sim, &mode, &req, wire.data(), &cap) != kMessage) {
        std::fprintf(stderr, "encode failed\n");
        return 1;
    }
    std::vector<uint8_t> ref(SIM_MSG_BUFFER_BYTES);
    handEncode(ref.data(), 7 << 16, plain.data(), kEntries);
    // The comparison is fair only if both encoders produce the same bytes, so a difference ends
    // the program before anything is timed.
    if (std::memcmp(ref.data(), wire.data(), kMessage) != 0) {
        std::fprintf(stderr, "reference encoder disagrees\n");
        return 1;
    }

    const double encAgent = messagesPerSecond([&] {
        // Capacity and mode are passed by address, so each call gets fresh ones and cannot be
        // affected by what an earlier call left there.
        int c = SIM_MSG_BUFFER_BYTES, m = 0;
        gSink = static_cast<uint32_t>(m_g_update_simulator(sim, &m, &req, buf.data(), &c));
    });
    const double encHand = messagesPerSecond([&] {
        gSink = static_cast<uint32_t>(handEncode(buf.data(), 7 << 16, plain.data(), kEntries));
    });

    const double decAgent = messagesPerSecond([&] {
        std::memcpy(work.data(), wire.data(), kMessage);
        // The handler sees the message as the data sub-protocol does: one
        // 8-byte header in front of the payload.
        std::memmove(work.data() + 8, work.data() + 12, kPayload);
        // With one 4-byte piece of header squeezed out, 8 + 2412 = 2420 bytes remain. The extra
        // memmove is part of the agent's measured time.
        ProtocolMsgTxRxArg msg{0, work.data(), kMessage - 4};
        gSink = static_cast<uint32_t>(m_r_update_simulator(update, &msg, 0));
    });
    const double decHand = messagesPerSecond([&] {
        std::memcpy(work.data(), wire.data(), kMessage);
        gSink = static_cast<uint32_t>(handDecode(work.data(), kMessage));
    });

    // Dispatch starts from the complete message at the root, so its time includes finding the way
    // through the tree. Its ratio below is taken against the hand decoder, which does no routing.
    const double dispAgent = messagesPerSecond([&] {
        std::memcpy(work.data(), wire.data(), kMessage);
        ProtocolMsgTxRxArg msg{0, work.data(), kMessage};
        gSink = static_cast<uint32_t>(root.translate(&root, &msg, 0));
    });

    std::printf("simulation protocol, update message of %d entries (%d bytes)\n", kEntries, kMessage);
    std::printf("%-28s %14s %14s %8s\n", "operation", "agent msg/s", "hand msg/s", "ratio");
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "encode (m_g_update)", encAgent, encHand, encAgent / encHand);
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "decode (m_r_update)", decAgent, decHand, decAgent / decHand);
    benchResult("simulation protocol encode (vs hand encoder)", encAgent, encHand, "msgs/s", "-");
    benchResult("simulation protocol decode (vs hand decoder)", decAgent, decHand, "msgs/s", "-");
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "dispatch (translate, tree)", dispAgent, decHand,
                dispAgent / decHand);

    deleteZENTArray(&entries);
    destroyZENTProtocolAgent(&root);
    return 0;
}
