// The board's link to the simulation engine, as the simulation data client
// runs it: a raw path to the engine, a subscribe for three patient
// variables, the engine's reply and updates decoded by the protocol agent
// tree, one update sent back, then an unsubscribe that lets the engine
// close the link before the path is wound up.
//
// Usage: kora-engine-link-demo PORT [UPDATES [SECONDS]]
//   PORT     the engine's port on 127.0.0.1
//   UPDATES  update messages to wait for (default 3)
//   SECONDS  limit for the whole exchange (default 10)
// Exit status 0 when the reply and the updates arrived and the engine
// closed the link after the unsubscribe, 1 otherwise, 2 for bad arguments.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/RawCommunicationPath.h"
#include "Firmware/FirmwareClientEngine/CoreConversation.h"
#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first octet is the most significant byte: 0x7F is 127 and the last byte is 1, which gives
// 127.0.0.1.
const uint32_t kLoopback = 0x7F000001;
// 7 << 16 is 0x00070000. The subscribe, the update and the unsubscribe all carry this same key.
const int32_t kSimKey = 7 << 16;       // simulation reference 7
// Used both for generating the message bodies and for the phy header in front of them, so the two
// agree. The generators take the mode through a pointer, hence the local copies at each call.
const int kMode = ZENT_BYTE_ORDER_BIG_ENDIAN;
const char *const kNames[3] = {"HW_RESET", "HW_PATSPEED", "HW_SNDID_SPEECH"};
// Microseconds, paired by index with kNames: HW_RESET is asked for every 50 ms, HW_PATSPEED every
// 100 ms and HW_SNDID_SPEECH every 200 ms.
const int32_t kPeriods[3] = {50000, 100000, 200000};

// What the actions learnt from the engine.
struct LinkState {
    bool replied = false;
    int updates = 0;
    // Filled in the order the reply lists its entries. Updates look their names up here, and the
    // unsubscribe takes its range of ids from the size.
    std::vector<std::string> subNames; // index = the board's sub id - 1
};

// Copies instead of casting the pointer, so the payload needs no particular alignment. No byte
// swapping happens here: the word must already be in host order.
int32_t word(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A value word as the board reads it (the core conversation's rules).
SimValueWord valueWord(const uint8_t *p)
{
    // The bits are copied unchanged, because how they are to be read depends on the scale word
    // stored separately in the entry.
    SimValueWord w;
    memcpy(&w, p, 4);
    return w;
}

// A name that fills the whole field has no terminating zero, so the scan is bounded by the field
// size as well.
std::string nameField(const uint8_t *p)
{
    size_t n = 0;
    while (n < SIM_NAME_BYTES && p[n] != 0)
        n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Receive handlers have left the host-order payload: simKey, count, then
// the 52-byte entries; their lengths were checked against the count.
int onSubscribeReply(LinkState *s, const ProtocolMsgTxRxArg *msg)
{
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    const int32_t count = word(p + 4);
    printf("demo: subscribe reply, key 0x%08x, %d variables\n", (unsigned)word(p), (int)count);
    for (int32_t i = 0; i < count; i++) {
        // Entries start after the two leading words: entry 1 is at 8 + 52 = 60 and its name at 80.
        // Within an entry the tag is at 0, the period at 4, the scale at 12, the value at 16 and
        // the name at 20.
        const uint8_t *e = p + 8 + 52 * i;
        std::string name = nameField(e + 20);
        s->subNames.push_back(name);
        printf("demo:   sub %zu %s: tag %d, period %d us, scale %d, initial value %g\n",
               s->subNames.size(), name.c_str(), (int)word(e), (int)word(e + 4), (int)word(e + 12),
               (double)coreconvReplyValue(word(e + 12), valueWord(e + 16)));
    }
    // Set for an empty reply too: what ends the wait is the arrival of the reply, not the number
    // of variables in it.
    s->replied = true;
    return 0;
}

// The count is at offset 8 and the 12-byte entries follow at 12, each made of sub id, scale and
// value. Entry 2, for example, starts at 12 + 24 = 36.
int onUpdate(LinkState *s, const ProtocolMsgTxRxArg *msg)
{
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    const int32_t count = word(p + 8);
    std::string line;
    for (int32_t i = 0; i < count; i++) {
        const uint8_t *e = p + 12 + 12 * i;
        const int32_t subId = word(e);
        // Sub ids start at 1, so both ends are checked before indexing with subId - 1. An update
        // that comes before the reply finds no names and is printed with "?".
        const bool known = subId >= 1 && (size_t)subId <= s->subNames.size();
        char text[96];
        snprintf(text, sizeof text, " %s=%g", known ? s->subNames[subId - 1].c_str() : "?",
                 (double)coreconvUpdateValue(word(e + 4), valueWord(e + 8)));
        line += text;
    }
    // Counts messages, not variables: an update with three entries adds one.
    s->updates++;
    printf("demo: update %d from the engine:%s\n", s->updates, line.c_str());
    return 0;
}

// Installed for the simulation agent's commands by buildTree. The owner is the LinkState that was
// handed over when the agents were initialised, which is how results get back to Demo.
int engineAction(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg)
{
    LinkState *s = static_cast<LinkState *>(owner);
    if (s == nullptr || findSimProtocolAgent(command, nullptr) == nullptr)
        return -1;
    switch (command->code) {
    case SIM_DATA_CMD_SUBSCRIBE_REPLY:
        return onSubscribeReply(s, msg);
    case SIM_DATA_CMD_UPDATE:
        return onUpdate(s, msg);
    default:
        printf("demo: engine message 0x%x, %d payload bytes: not used here\n", (unsigned)command->code,
               (int)msg->length);
        return 0;
    }
}

// A generated message (at the start of buf) gets its phy header and goes to
// the send thread through direction 1.
bool sendMessage(CommunicationDataTunnel *tx, std::vector<uint8_t> &buf, int length)
{
    // The header needs room beyond the message itself, so callers allocate PHY_HEADER_LENGTH more
    // than the capacity they give the generator. The result is the full frame length, or negative
    // on failure.
    int n = msgAttachPhyHeader(buf.data(), (int32_t)buf.size(), length, kMode);
    if (n < 0)
        return false;
    CommPathTxRxArg m = {nullptr, buf.data(), n};
    // The function names are from the tunnel's point of view: recvFunc puts data into it and
    // sendFunc takes data out. Anything but the full frame length counts as failure.
    return tx->recvFunc(tx, 1, &m) == n;
}

// Runs the exchange in a fixed order: protocol tree, link, subscribe, updates, unsubscribe,
// closing. The loops in run read state_ directly after receiveOne, without a lock, so they rely on
// the actions running inside the dispatch.
class Demo {
public:
    // Covers the early returns of run. After a successful run the resources are already released
    // and this second call does nothing.
    ~Demo() { windUp(); }

    int run(uint16_t port, int wantUpdates, double seconds)
    {
        // One limit for the whole exchange, not for each step. The cast is needed because a
        // duration in double does not convert implicitly to the clock's integer ticks.
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
        if (!buildTree() || !openLink(port))
            return 1;
        if (!subscribe())
            return 1;
        while (!(state_.replied && state_.updates >= wantUpdates)) {
            // The deadline and the link are only looked at when no frame came, so frames already
            // queued are still handled after the link has gone down.
            if (!receiveOne(0.1) && (Clock::now() > deadline_ || !isCommunicationPathRunning(&path_))) {
                printf("demo: link lost or no reply and %d updates within %g s (got %s, %d)\n", wantUpdates, seconds,
                       state_.replied ? "the reply" : "no reply", state_.updates);
                return 1;
            }
        }
        if (!updateBack() || !unsubscribe())
            return 1;
        // The engine closes the link once the board holds no subscription:
        // then everything sent before has reached it.
        while (isCommunicationPathRunning(&path_)) {
            if (Clock::now() > deadline_) {
                printf("demo: the engine did not close the link\n");
                return 1;
            }
            // Keeps taking frames while waiting, so updates still on their way are decoded; the
            // short wait lets the loop look at the link again soon.
            receiveOne(0.05);
        }
        printf("demo: the engine closed the link\n");
        windUp();
        printf("demo: raw path wound up\n");
        return 0;
    }

private:
    bool buildTree()
    {
        ZENTProtocolAgentConfig rc;
        memset(&rc, 0, sizeof rc);
        rc.id = ZENT_PROTOCOL_NO_ID;
        rc.subProtocolCapacity = 6;
        rc.commandCapacity = 0;
        rc.owner = &state_;
        rc.convertHeaders = 1;
        if (initZENTProtocolAgent(&root_, &rc) != 0)
            return false;
        rootMade_ = true;
        ZENTProtocolAgent scratch;
        if (initZENTSimProtocolAgent(&scratch, &state_) != 0)
            return false;
        // scratch is destroyed here only if adding it fails. After a successful add, the agent to
        // use is the one held by root_, which is why it is fetched again below and the action is
        // set on that one.
        if (addZENTProtocolAgentSubProtocol(&root_, &scratch) != 0) {
            destroyZENTSimProtocolAgent(&scratch);
            return false;
        }
        sim_ = getProtocolAgentSubProtocol(&root_, SIM_PROTOCOL_ID);
        if (sim_ == nullptr)
            return false;
        resetProtocolAgentAction(sim_, engineAction);
        return true;
    }

    bool openLink(uint16_t port)
    {
        CommunicationDataTunnelParams rp;
        memset(&rp, 0, sizeof rp);
        rp.mode = COMM_TUNNEL_MODE_DIR0;
        // Timed, so that receiveOne regains control after 50 ms without data and can check its
        // time limit.
        rp.blocking = COMM_TUNNEL_TIMED;
        rp.timeoutUs = 50000;
        CommunicationDataTunnelParams tp;
        memset(&tp, 0, sizeof tp);
        tp.mode = COMM_TUNNEL_MODE_DIR1;
        tp.blocking = COMM_TUNNEL_BLOCKING;
        if (initCommunicationDataTunnel(&rx_, &rp) != 0)
            return false;
        rxMade_ = true;
        if (initCommunicationDataTunnel(&tx_, &tp) != 0)
            return false;
        txMade_ = true;
        if (setupTCPCommunicationPath(&path_, &kLoopback, port) != 0 ||
            openRawCommunicationPath(&path_, nullptr) < 0) {
            const int why = errno; // the path keeps the connect's errno
            printf("demo: no engine on 127.0.0.1:%u: %s\n", (unsigned)port, strerror(why));
            // Has to be done here: pathMade_ is not set yet, so windUp would skip the path.
            destroyRawCommunicationPath(&path_);
            return false;
        }
        // Set before linking and starting, so that a failure in either still gets the path closed
        // and destroyed by windUp.
        pathMade_ = true;
        RawPathLink link = {&rx_, &tx_, 0};
        if (linkRawCommunicationPath(&path_, &link) != 0 || startRawCommunicationPath(&path_) != 0)
            return false;
        printf("demo: raw path to 127.0.0.1:%u open\n", (unsigned)port);
        return true;
    }

    bool subscribe()
    {
        ZENTArray entries;
        if (initZENTArray(&entries, 4, 4, sizeof(SimSubscriptionEntry)) != 0)
            return false;
        for (int i = 0; i < 3; i++) {
            SimSubscriptionEntry e;
            memset(&e, 0, sizeof e);
            // Tags are 1 to 3 and the period goes into the group field. Clearing the entry first
            // leaves no undefined bytes in the fields not set here.
            e.simTag = i + 1;
            e.group = kPeriods[i];
            snprintf(e.name, sizeof e.name, "%s", kNames[i]);
            entries.add(&entries, -1, &e);
        }
        SimSubscribeRequest req = {kSimKey, &entries};
        std::vector<uint8_t> buf(SIM_MSG_BUFFER_BYTES + PHY_HEADER_LENGTH);
        int mode = kMode;
        // Leaves out the PHY_HEADER_LENGTH bytes at the end of buf, so even a message of full
        // capacity can still get its header.
        int cap = SIM_MSG_BUFFER_BYTES;
        int n = m_g_subscribe_simulator(sim_, &mode, &req, buf.data(), &cap);
        // Released before the result is checked, so the failure path does not leak it; the message
        // is in buf by now.
        deleteZENTArray(&entries);
        if (n < 0 || !sendMessage(&tx_, buf, n)) {
            printf("demo: subscribe could not be built or queued\n");
            return false;
        }
        printf("demo: subscribe sent, key 0x%08x: %s (tag 1, %d us), %s (tag 2, %d us), %s (tag 3, %d us); "
               "%d bytes\n",
               (unsigned)kSimKey, kNames[0], (int)kPeriods[0], kNames[1], (int)kPeriods[1], kNames[2],
               (int)kPeriods[2], n);
        return true;
    }

    bool updateBack()
    {
        ZENTArray entries;
        if (initZENTArray(&entries, 2, 2, sizeof(SimUpdateEntry)) != 0)
            return false;
        SimUpdateEntry e;
        // Sub 1 is the first variable of the reply. The value is stored through the float member,
        // together with scale 0.
        e.subId = 1;
        e.scale = 0;
        e.value.f = 36.5f;
        entries.add(&entries, -1, &e);
        SimUpdateRequest req = {kSimKey, 0, &entries};
        std::vector<uint8_t> buf(SIM_MSG_BUFFER_BYTES + PHY_HEADER_LENGTH);
        int mode = kMode;
        int cap = SIM_MSG_BUFFER_BYTES;
        int n = m_g_update_simulator(sim_, &mode, &req, buf.data(), &cap);
        deleteZENTArray(&entries);
        if (n < 0 || !sendMessage(&tx_, buf, n)) {
            printf("demo: update could not be built or queued\n");
            return false;
        }
        printf("demo: update sent to the engine: sub 1 = 36.5 (scale 0)\n");
        return true;
    }

    bool unsubscribe()
    {
        ZENTArray ids;
        if (initZENTArray(&ids, 4, 4, sizeof(int32_t)) != 0)
            return false;
        // Names every id the reply assigned, for example 1, 2 and 3 for three variables, because
        // the engine closes the link only when no subscription is left.
        for (int32_t id = 1; id <= (int32_t)state_.subNames.size(); id++)
            ids.add(&ids, -1, &id);
        SimUnsubscribeRequest req = {kSimKey, &ids};
        std::vector<uint8_t> buf(SIM_MSG_BUFFER_BYTES + PHY_HEADER_LENGTH);
        int mode = kMode;
        int cap = SIM_MSG_BUFFER_BYTES;
        int n = m_g_unsubscribe_simulator(sim_, &mode, &req, buf.data(), &cap);
        deleteZENTArray(&ids);
        if (n < 0 || !sendMessage(&tx_, buf, n)) {
            printf("demo: unsubscribe could not be built or queued\n");
            return false;
        }
        printf("demo: unsubscribe sent for sub 1 to %zu\n", state_.subNames.size());
        return true;
    }

    // Takes one frame from direction 0 (waiting at most `wait` seconds, and
    // never past the deadline) and dispatches it; false once the deadline
    // passed without any frame.
    bool receiveOne(double wait = 1e9)
    {
        // The default of 1e9 seconds simply means "until the deadline". On a nanosecond clock it
        // is 1e18 ticks, which a signed 64-bit count (about 9.2e18) can still hold.
        const auto until = std::min(deadline_, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(wait)));
        std::vector<uint8_t> &buf = rxBuffer_;
        while (Clock::now() < until) {
            CommPathTxRxArg m = {nullptr, buf.data(), (int32_t)buf.size()};
            int n = rx_.sendFunc(&rx_, 0, &m);
            // Nothing arrived in this try; the loop tries again until the time is up.
            if (n <= 0)
                continue;
            if (msgIsFlowControlMessage(&m) != 0)
                return true; // flow control is no business of the data client
            int32_t type = -1;
            int len = msgDetachPhyHeader(buf.data(), (int32_t)buf.size(), n, &type);
            // type comes from the phy header and is the byte order the tree decodes with. Its
            // initial -1 fails this check if the header did not supply one.
            if (len < 0 || type < 0 || type > ZENT_BYTE_ORDER_MAX) {
                printf("demo: frame of %d bytes refused\n", n);
                // True means that a frame was taken, not that it was usable: a refused frame is
                // reported and the exchange goes on.
                return true;
            }
            ProtocolMsgTxRxArg msg = {0, buf.data(), len};
            if (translateProtocolAgent(&root_, &msg, type) < 0)
                printf("demo: message of %d bytes refused by the protocol tree\n", len);
            return true;
        }
        return false;
    }

    void windUp()
    {
        // The path goes first because it is linked to both tunnels, then the tunnels, then the
        // tree. Each flag is cleared after its release, so calling this again is harmless.
        if (pathMade_) {
            closeRawCommunicationPath(&path_, nullptr);
            stopRawCommunicationPath(&path_);
            destroyRawCommunicationPath(&path_);
            pathMade_ = false;
        }
        if (rxMade_)
            destroyCommunicationDataTunnel(&rx_);
        if (txMade_)
            destroyCommunicationDataTunnel(&tx_);
        rxMade_ = txMade_ = false;
        if (rootMade_)
            destroyZENTProtocolAgent(&root_);
        rootMade_ = false;
    }

    LinkState state_;
    ZENTProtocolAgent root_{};
    // Points to the agent held by root_, so it is not released separately and must not be used
    // after root_ is destroyed.
    ZENTProtocolAgent *sim_ = nullptr;
    CommunicationPath path_{};
    CommunicationDataTunnel rx_{}, tx_{};
    // Messages are decoded in place, so the data an action sees is overwritten by the next
    // receive; whatever has to last is copied, as the names are.
    std::vector<uint8_t> rxBuffer_ = std::vector<uint8_t>(PHY_RX_BUFFER_SIZE); // reused by every receive
    // Each is true only while the matching object needs releasing.
    bool rootMade_ = false, rxMade_ = false, txMade_ = false, pathMade_ = false;
    Clock::time_point deadline_;
};

} // namespace

const char kUsage[] =
    "usage: kora-engine-link-demo PORT [UPDATES [SECONDS]]\n"
    "  PORT     the engine's port on 127.0.0.1 (1 to 65535)\n"
    "  UPDATES  update messages to wait for (0 to 1000, default 3)\n"
    "  SECONDS  limit for the whole exchange (more than 0, below 3600, default 10)\n"
    "Exit status 0 when the reply and the updates arrived and the engine closed\n"
    "the link after the unsubscribe, 1 otherwise, 2 for bad arguments.\n";

int main(int argc, char **argv)
{
    // Runs before the argument count is checked, so "5000 --help" prints the usage and ends with
    // 0. The first option found decides.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        // Numbers are never negative here, so a leading '-' is an option.
        if (argv[i][0] == '-') {
            fprintf(stderr, "kora-engine-link-demo: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "kora-engine-link-demo: %s\n%s", argc < 2 ? "no port given" : "too many arguments", kUsage);
        return 2;
    }
    char *end = nullptr;
    long port = strtol(argv[1], &end, 10);
    // end == argv[1] catches text without digits, *end a tail such as in "80x". A number too large
    // for long is clamped by strtol and then fails the range check.
    if (end == argv[1] || *end != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "kora-engine-link-demo: bad port '%s' (1 to 65535)\n", argv[1]);
        return 2;
    }
    long updates = argc > 2 ? strtol(argv[2], &end, 10) : 3;
    if (argc > 2 && (end == argv[2] || *end != 0 || updates < 0 || updates > 1000)) {
        fprintf(stderr, "kora-engine-link-demo: bad update count '%s' (0 to 1000)\n", argv[2]);
        return 2;
    }
    double seconds = argc > 3 ? strtod(argv[3], &end) : 10.0;
    // Written as a negated range so that "nan", which strtod accepts, is refused: both comparisons
    // are false for it. "inf" fails the upper bound.
    if (argc > 3 && (end == argv[3] || *end != 0 || !(seconds > 0 && seconds < 3600))) {
        fprintf(stderr, "kora-engine-link-demo: bad time limit '%s' (seconds, more than 0 and below 3600)\n", argv[3]);
        return 2;
    }
    // Line buffering makes each progress line appear at once even when the output goes to a pipe
    // or a file. It has to be set before the first output to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Demo demo;
    return demo.run((uint16_t)port, (int)updates, seconds);
}
