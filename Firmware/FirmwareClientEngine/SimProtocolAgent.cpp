// Simulation protocol agent: tree, generators and receive handlers.

#include "SimProtocolAgent.h"

#include <cstdint>
#include <cstring>

namespace {

// Builds and checks simulation messages, driven by one layout record per payload kind. Most
// generators lay a host-order payload at the start of the caller's buffer through one shared
// routine, convert its numeric words in place and then have the headers put in front, by the agent
// tree or by hand. Most receive handlers share the reverse path: headers off, head converted,
// count checked, entries converted in place. The tree itself is a root agent with a control and a
// data sub-protocol, whose command tables name the receive handlers.
constexpr int kWord = 4;
constexpr int kDefaultMode = 0;

// Layout of one payload kind: head words, then count entries of which the
// first entryWords words are numeric.
struct PayloadLayout {
    int subProtocol;
    int code;
    // The count is the last head word, so it lies at offset 4 in a head of two words and at offset
    // 8 in a head of three.
    int headWords;   // simKey, [reserved,] count
    int entryBytes;
    // Bytes after these words are copied without conversion. When the words fill the whole entry,
    // all entries are converted in a single pass.
    int entryWords;  // leading words converted per entry
};

constexpr PayloadLayout kSubscribe = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_SUBSCRIBE, 2,
                                      sizeof(SimSubscriptionEntry), SIM_SUBSCRIPTION_ENTRY_WORDS};
constexpr PayloadLayout kPublish = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_PUBLISH, 2,
                                    sizeof(SimPublicationEntry), SIM_PUBLICATION_ENTRY_WORDS};
// The one kind with three head words: the reserved word sits between simKey and count.
constexpr PayloadLayout kUpdate = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_UPDATE, 3,
                                   sizeof(SimUpdateEntry), SIM_UPDATE_ENTRY_WORDS};
// Here and in the unpublish layout an entry is a single 4-byte sub ID.
constexpr PayloadLayout kUnsubscribe = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_UNSUBSCRIBE, 2, 4, 1};
constexpr PayloadLayout kUnpublish = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_UNPUBLISH, 2, 4, 1};
constexpr PayloadLayout kSubscribeReply = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_SUBSCRIBE_REPLY, 2,
                                           sizeof(SimSubscribeReplyEntry),
                                           SIM_SUBSCRIBE_REPLY_ENTRY_WORDS};
constexpr PayloadLayout kPublishReply = {SIM_DATA_PROTOCOL_ID, SIM_DATA_CMD_PUBLISH_REPLY, 2,
                                         sizeof(SimPublishReplyEntry), SIM_PUBLISH_REPLY_ENTRY_WORDS};

// Copies byte by byte because an address inside a message buffer need not be aligned for an
// int32_t.
void putHostWord(uint8_t *p, int32_t v) { std::memcpy(p, &v, kWord); }

int32_t getHostWord(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, kWord);
    return v;
}

// -1 becomes the default mode, written back; anything outside 0..4 fails.
bool resolveMode(int *mode)
{
    if (!mode)
        return false;
    if (*mode == -1)
        *mode = kDefaultMode;
    return *mode >= 0 && *mode <= ZENT_BYTE_ORDER_MAX;
}

// Wraps `length` payload bytes at the start of buffer as a command of the
// given sub-protocol. With an agent the tree writes and converts the
// headers; without one they are written here the same way.
int wrapPayload(ZENTProtocolAgent *sim, int subProtocol, int code, uint8_t *buffer, int length,
                int *capacity, int mode)
{
    if (sim) {
        ZENTProtocolAgent *sub = findProtocolAgentSubProtocol(sim, subProtocol, ZENT_PROTOCOL_NO_ID);
        if (!sub || !sub->capsulate)
            return -1;
        const int rc = sub->capsulate(sub, ZENT_PROTOCOL_NO_ID, code, buffer, length, capacity, mode);
        return rc < 0 ? -1 : rc;
    }
    // Subtracted in 64 bits so that no capacity can overflow it, and tested before the payload is
    // moved.
    if (static_cast<int64_t>(*capacity) - length < SIM_MSG_HEADER_BYTES)
        return -1;
    const int total = length + SIM_MSG_HEADER_BYTES;
    // The payload occupies the bytes the headers need, so it moves up before any header byte is
    // written. Source and target can overlap, which rules out memcpy.
    std::memmove(buffer + SIM_MSG_HEADER_BYTES, buffer, static_cast<size_t>(length));
    const uint16_t noCommand = ZENT_PROTOCOL_NO_COMMAND;
    const uint16_t code16 = static_cast<uint16_t>(code);
    // The length word covers headers and payload together. The multi-byte fields are written in
    // host order and converted by the call below, which therefore has to come last.
    const uint32_t total32 = static_cast<uint32_t>(total);
    buffer[0] = SIM_PROTOCOL_ID;
    buffer[1] = static_cast<uint8_t>(subProtocol);
    std::memcpy(buffer + 2, &noCommand, 2);
    std::memcpy(buffer + 4, &total32, 4);
    buffer[8] = 0;
    buffer[9] = ZENT_PROTOCOL_NO_ID;
    std::memcpy(buffer + 10, &code16, 2);
    if (headerToNetworkProtocolAgent(nullptr, buffer, total, mode) != 0)
        return -1;
    *capacity = total;
    // On this path *capacity has changed from the buffer size to the message length, so a caller
    // that reuses the buffer must set it again.
    return total;
}

// Lays {head words} + entries of `entries` and wraps them.
int generateEntries(ZENTProtocolAgent *sim, int *mode, const PayloadLayout &lay,
                    const int32_t *head, ZENTArray *entries, uint8_t *buffer, int *capacity)
{
    if (!buffer || !capacity || !entries || !entries->get)
        return -1;
    const int count = getVArraySize(entries);
    // An empty list is refused here, although the receiving side accepts a count of 0.
    if (count <= 0)
        return -1;
    // Each element must hold at least one whole entry.
    if (getVArrayElementSize(entries) < lay.entryBytes)
        return -1;
    const int64_t headBytes = static_cast<int64_t>(lay.headWords) * kWord;
    // Worked out in 64 bits, so a huge count fails the capacity test instead of wrapping. Once
    // that test has passed, payload fits an int and the casts below hold. Room for the headers is
    // not part of this test; it is left to the wrapping step.
    const int64_t payload = headBytes + static_cast<int64_t>(count) * lay.entryBytes;
    if (payload > *capacity)
        return -1;
    if (!resolveMode(mode))
        return -1;

    // Head must hold headWords - 1 values. An update writes simKey at offset 0, reserved at 4 and
    // the count at 8; the other kinds write simKey at 0 and the count at 4.
    for (int i = 0; i + 1 < lay.headWords; ++i)
        putHostWord(buffer + i * kWord, head[i]);
    putHostWord(buffer + (lay.headWords - 1) * kWord, count);
    uint8_t *p = buffer + headBytes;
    const void *all = getAllFromVArray(entries);
    // Elements exactly as wide as an entry are copied as one block. Wider ones are copied singly,
    // keeping the first entryBytes of each.
    if (getVArrayElementSize(entries) == lay.entryBytes && all) {
        std::memcpy(p, all, static_cast<size_t>(payload - headBytes));
    } else {
        for (int i = 0; i < count; ++i, p += lay.entryBytes) {
            const void *e = entries->get(entries, i);
            if (!e)
                return -1;
            std::memcpy(p, e, static_cast<size_t>(lay.entryBytes));
        }
    }

    // Conversion starts only after all host-order words are in place. From here on the count is
    // taken from the local variable, since the one in the buffer may be swapped.
    if (protoMsgFourBytesHostToNetwork(buffer, static_cast<int>(headBytes), *mode) != 0)
        return -1;
    p = buffer + headBytes;
    if (lay.entryWords * kWord == lay.entryBytes) {
        if (protoMsgFourBytesHostToNetwork(p, static_cast<int>(payload - headBytes), *mode) != 0)
            return -1;
    } else {
        // Steps by whole entries but converts just the leading words, so the bytes behind them
        // keep their order.
        for (int i = 0; i < count; ++i, p += lay.entryBytes)
            if (protoMsgFourBytesHostToNetwork(p, lay.entryWords * kWord, *mode) != 0)
                return -1;
    }
    return wrapPayload(sim, lay.subProtocol, lay.code, buffer, static_cast<int>(payload), capacity,
                       *mode);
}

// Common part of every receive handler: header off, then the head checked
// and converted, then the declared count checked against the bytes held
// (64-bit, so a count from the wire cannot wrap), and only then the entries
// converted. Returns the payload length or -1.
int receiveEntries(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode,
                   const PayloadLayout &lay, bool reservedMustBeZero)
{
    if (!command || !msg || !msg->data || msg->length < 0)
        return -1;
    if (ripProtocolMsgHeader(msg) != 0)
        return -1;
    // Pointer and length are read after the headers are off, so that the checks below measure the
    // payload alone.
    uint8_t *p = static_cast<uint8_t *>(msg->data);
    const int length = msg->length;
    const int headBytes = lay.headWords * kWord;
    if (length < headBytes)
        return -1;
    // The head has to be converted before the count in it can be read. Its length was checked
    // first, so this stays within the message.
    if (protoMsgFourBytesNetworkToHost(p, headBytes, mode) != 0)
        return -1;
    if (reservedMustBeZero && getHostWord(p + kWord) != 0)
        return -1;
    const int32_t count = getHostWord(p + headBytes - kWord);
    if (count < 0)
        return -1;
    // Three 4-byte sub IDs after an 8-byte head need exactly 20 bytes; 16 or 24 are refused. In 32
    // bits a count of 1073741824 times 4 would wrap to 0, and a bare 8-byte head would pass.
    const int64_t expected = static_cast<int64_t>(headBytes) + static_cast<int64_t>(count) * lay.entryBytes;
    if (expected != length)
        return -1;
    uint8_t *e = p + headBytes;
    if (lay.entryWords * kWord == lay.entryBytes) {
        // All-numeric entries: one pass over the rest.
        if (count > 0 && protoMsgFourBytesNetworkToHost(e, length - headBytes, mode) != 0)
            return -1;
    } else {
        // The length match above keeps this walk inside the payload, whatever count the message
        // declared.
        for (int32_t i = 0; i < count; ++i, e += lay.entryBytes)
            if (protoMsgFourBytesNetworkToHost(e, lay.entryWords * kWord, mode) != 0)
                return -1;
    }
    // The head is included, so success gives at least 8 even when there are no entries.
    return length;
}


} // namespace

extern "C" {

const ZENTProtocolCommand zent_sim_ctrl_cmd[1] = {
    {SIM_CTRL_CMD_PAUSE, nullptr, m_r_pause_simulator, nullptr, nullptr},
};

// Five of these handlers return the payload length on success, while the two reply handlers return
// 0.
const ZENTProtocolCommand zent_sim_data_cmd[7] = {
    {SIM_DATA_CMD_SUBSCRIBE, nullptr, m_r_subscribe_simulator, nullptr, nullptr},
    {SIM_DATA_CMD_PUBLISH, nullptr, m_r_publish_simulator, nullptr, nullptr},
    {SIM_DATA_CMD_UPDATE, nullptr, m_r_update_simulator, nullptr, nullptr},
    {SIM_DATA_CMD_SUBSCRIBE_REPLY, nullptr, m_r_subscribe_simulator_reply, nullptr, nullptr},
    {SIM_DATA_CMD_PUBLISH_REPLY, nullptr, m_r_publish_simulator_reply, nullptr, nullptr},
    {SIM_DATA_CMD_UNSUBSCRIBE, nullptr, m_r_unsubscribe_simulator, nullptr, nullptr},
    {SIM_DATA_CMD_UNPUBLISH, nullptr, m_r_unpublish_simulator, nullptr, nullptr},
};

int initZENTSimCtrlProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    return initZENTProtocolLeafAgent(agent, owner, SIM_CTRL_PROTOCOL_ID, 3, zent_sim_ctrl_cmd, 1);
}

int initZENTSimDataProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    return initZENTProtocolLeafAgent(agent, owner, SIM_DATA_PROTOCOL_ID, 258, zent_sim_data_cmd, 7);
}

int initZENTSimProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    if (!agent)
        return -1;
    ZENTProtocolAgentConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.id = SIM_PROTOCOL_ID;
    cfg.subProtocolCapacity = 5;
    cfg.commandCapacity = 0;
    cfg.owner = owner;
    cfg.convertHeaders = 1;
    if (initZENTProtocolAgent(agent, &cfg) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    // Each sub-protocol is built in a scratch record; the added copy is the
    // live one, so the scratch is only torn down when adding failed.
    ZENTProtocolAgent scratch;
    // No teardown of scratch is needed on this failure, because the builder has already destroyed
    // it.
    if (initZENTSimCtrlProtocolAgent(&scratch, owner) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    if (addZENTProtocolAgentSubProtocol(agent, &scratch) != 0) {
        destroyZENTProtocolAgent(&scratch);
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    // Scratch is overwritten without being destroyed first: what it held now belongs to the
    // control agent added to the tree.
    if (initZENTSimDataProtocolAgent(&scratch, owner) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    if (addZENTProtocolAgentSubProtocol(agent, &scratch) != 0) {
        destroyZENTProtocolAgent(&scratch);
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    return 0;
}

int destroyZENTSimProtocolAgent(ZENTProtocolAgent *agent)
{
    return destroyZENTProtocolAgent(agent);
}

// Climbs from a command to the root agent and checks each link by address. Both lookups must lead
// back to the very same records, so a copy of a command or of a sub-protocol gives null even when
// its ids match.
ZENTProtocolAgent *findSimProtocolAgent(ZENTProtocolCommand *command, void *unused)
{
    (void)unused;
    if (!command || !command->agent)
        return nullptr;
    ZENTProtocolAgent *a = command->agent;
    ZENTProtocolAgent *p = a->parent;
    if (!p || p->id != SIM_PROTOCOL_ID)
        return nullptr;
    if (getProtocolAgentSubProtocol(p, a->id) != a)
        return nullptr;
    if (getProtocolAgentCommand(a, command->code) != command)
        return nullptr;
    return p;
}

// Adds headers only, so the payload must already be in the byte order that mode selects. Mode is
// passed by value: the default chosen for -1 is not reported back, unlike in the generators.
int capsulateInSimDataProtocol(ZENTProtocolAgent *sim, int code, uint8_t *buffer, int length,
                               int *capacity, int mode)
{
    if (!buffer || !capacity || length < 0)
        return -1;
    if (mode == -1)
        mode = kDefaultMode;
    return wrapPayload(sim, SIM_DATA_PROTOCOL_ID, code, buffer, length, capacity, mode);
}

int m_g_connect_simulator(ZENTProtocolAgent *, int *, const void *, uint8_t *, int *) { return 0; }
int m_g_disconnect_simulator(ZENTProtocolAgent *, int *, const void *, uint8_t *, int *) { return 0; }

int m_g_pause_simulator(ZENTProtocolAgent *sim, int *mode, const SimPauseRequest *request,
                        uint8_t *buffer, int *capacity)
{
    constexpr int payload = 2 * kWord;
    // Tests room for the two payload words only; wrapping checks the space for the headers.
    if (!request || !buffer || !capacity || *capacity < payload)
        return -1;
    if (!resolveMode(mode))
        return -1;
    putHostWord(buffer, request->words[0]);
    putHostWord(buffer + kWord, request->words[1]);
    if (protoMsgFourBytesHostToNetwork(buffer, payload, *mode) != 0)
        return -1;
    return wrapPayload(sim, SIM_CTRL_PROTOCOL_ID, SIM_CTRL_CMD_PAUSE, buffer, payload, capacity, *mode);
}

int m_g_subscribe_simulator(ZENTProtocolAgent *sim, int *mode, const SimSubscribeRequest *request,
                            uint8_t *buffer, int *capacity)
{
    if (!request)
        return -1;
    // Only simKey is passed on, because the count that follows it comes from the array's size.
    const int32_t head[1] = {request->simKey};
    return generateEntries(sim, mode, kSubscribe, head, request->entries, buffer, capacity);
}

int m_g_publish_simulator(ZENTProtocolAgent *sim, int *mode, const SimPublishRequest *request,
                          uint8_t *buffer, int *capacity)
{
    if (!request)
        return -1;
    const int32_t head[1] = {request->simKey};
    return generateEntries(sim, mode, kPublish, head, request->entries, buffer, capacity);
}

int m_g_update_simulator(ZENTProtocolAgent *sim, int *mode, const SimUpdateRequest *request,
                         uint8_t *buffer, int *capacity)
{
    if (!request)
        return -1;
    // Reserved is sent as given, but the update handler here refuses a message in which it is not
    // 0.
    const int32_t head[2] = {request->simKey, request->reserved};
    return generateEntries(sim, mode, kUpdate, head, request->entries, buffer, capacity);
}

int m_g_unsubscribe_simulator(ZENTProtocolAgent *sim, int *mode, const SimUnsubscribeRequest *request,
                              uint8_t *buffer, int *capacity)
{
    if (!request)
        return -1;
    const int32_t head[1] = {request->simKey};
    return generateEntries(sim, mode, kUnsubscribe, head, request->subIds, buffer, capacity);
}

int m_g_unpublish_simulator(ZENTProtocolAgent *sim, int *mode, const SimUnpublishRequest *request,
                            uint8_t *buffer, int *capacity)
{
    if (!request)
        return -1;
    const int32_t head[1] = {request->simKey};
    return generateEntries(sim, mode, kUnpublish, head, request->subIds, buffer, capacity);
}

int m_r_connect_simulator(ZENTProtocolCommand *, ProtocolMsgTxRxArg *, int) { return 0; }
int m_r_disconnect_simulator(ZENTProtocolCommand *, ProtocolMsgTxRxArg *, int) { return 0; }

// Takes the headers off and returns 0, not a length. The payload is neither measured nor
// converted, so its words stay in the order in which they arrived.
int m_r_pause_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int)
{
    if (!command || !msg || !msg->data || msg->length < 0)
        return -1;
    return ripProtocolMsgHeader(msg) == 0 ? 0 : -1;
}

int m_r_subscribe_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveEntries(command, msg, mode, kSubscribe, false);
}

int m_r_publish_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveEntries(command, msg, mode, kPublish, false);
}

int m_r_update_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    // The one handler that asks for the reserved word to be 0; the other layouts have no such
    // word.
    return receiveEntries(command, msg, mode, kUpdate, true);
}

int m_r_unsubscribe_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveEntries(command, msg, mode, kUnsubscribe, false);
}

int m_r_unpublish_simulator(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveEntries(command, msg, mode, kUnpublish, false);
}

int m_r_subscribe_simulator_reply(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    // The payload length is reduced to 0 on success, so a caller that needs it reads msg->length
    // instead.
    return receiveEntries(command, msg, mode, kSubscribeReply, false) < 0 ? -1 : 0;
}

int m_r_publish_simulator_reply(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveEntries(command, msg, mode, kPublishReply, false) < 0 ? -1 : 0;
}

} // extern "C"
