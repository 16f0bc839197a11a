// Core service protocol agent: tree, advertise generators, receive handlers
// and payload decoders.

#include "CoreServiceProtocolAgent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Turns the core data general service's daemon records, name and local lists into advertise
// messages, and turns received ones back into host-order payloads. A generator has the request's
// source write its records straight into the caller's buffer behind a 12-byte head, converts the
// words in place and hands the result to the advertise sub-protocol for its headers. A receive
// handler strips the headers, converts in the same buffer and checks the count. Only after that
// can the decoders at the end read the payload. One layout table, indexed by list kind, drives
// both directions for the six lists.
static_assert(sizeof(CoreServiceDaemonRecord) == CS_DAEMON_RECORD_BYTES, "daemon record");
// Records travel as raw struct bytes, so each size must equal the sum of its wire fields, here 4 +
// 128 = 132. Compiler padding or a changed field would shift every record after the first, and
// these checks stop the build instead.
static_assert(sizeof(CSPatientAdInfo) == 132, "patient advertisement");
static_assert(sizeof(CSPatientProfileAdInfo) == 388, "patient profile advertisement");
static_assert(sizeof(CSSimulatorAdInfo) == 140, "simulator advertisement");
static_assert(sizeof(CSServiceAdInfo) == 264, "service advertisement");
static_assert(sizeof(CSScenarioAdInfo) == 144, "scenario advertisement");

namespace {

constexpr int kWord = 4;
constexpr int kHead = CS_PAYLOAD_HEAD_BYTES;
constexpr int kHeaders = CS_MSG_HEADER_BYTES;
constexpr int kDaemon = CS_DAEMON_RECORD_BYTES;

struct TextField {
    int offset;
    int bytes;
};

// One list kind on the wire.
struct ListLayout {
    int code;
    int recordBytes;
    int words;            // leading 32-bit words converted per record
    TextField text[2];    // byte strings; bytes 0 = none
};

// Indexed directly by CS_KIND_*, so the rows must keep that order. In each row the converted words
// end exactly where the first text field starts: three words are 12 bytes, the offset of the
// simulator's name. A word added to a record needs its count raised here too.
constexpr ListLayout kLists[CS_KIND_COUNT] = {
    {CS_ADV_CMD_PATIENT_LIST, sizeof(CSPatientAdInfo), 1,
     {{offsetof(CSPatientAdInfo, name), CS_NAME_BYTES}, {0, 0}}},
    {CS_ADV_CMD_PATIENT_PROFILE_LIST, sizeof(CSPatientProfileAdInfo), 1,
     {{offsetof(CSPatientProfileAdInfo, name), CS_NAME_BYTES},
      {offsetof(CSPatientProfileAdInfo, path), CS_PATH_BYTES}}},
    {CS_ADV_CMD_SCENARIO_FILE_LIST, sizeof(CSScenarioFileAdInfo), 1,
     {{offsetof(CSScenarioFileAdInfo, name), CS_NAME_BYTES},
      {offsetof(CSScenarioFileAdInfo, path), CS_PATH_BYTES}}},
    {CS_ADV_CMD_SIMULATOR_LIST, sizeof(CSSimulatorAdInfo), 3,
     {{offsetof(CSSimulatorAdInfo, name), CS_NAME_BYTES}, {0, 0}}},
    {CS_ADV_CMD_SERVICE_LIST, sizeof(CSServiceAdInfo), 2,
     {{offsetof(CSServiceAdInfo, text), CS_TEXT_BYTES}, {0, 0}}},
    {CS_ADV_CMD_SCENARIO_LIST, sizeof(CSScenarioAdInfo), 4,
     {{offsetof(CSScenarioAdInfo, name), CS_NAME_BYTES}, {0, 0}}},
};

// Words are copied with memcpy because the payload is a plain byte buffer that need not be aligned
// for a 32-bit access.
void putHostWord(uint8_t *p, int32_t v) { std::memcpy(p, &v, kWord); }

int32_t getHostWord(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, kWord);
    return v;
}

// -1 becomes the default, written back; anything outside 0..4 fails.
bool resolveMode(int *mode, int fallback)
{
    if (!mode)
        return false;
    // The default is stored before the rest of the generator runs, so the caller's mode stays
    // replaced even if generation fails later.
    if (*mode == -1)
        *mode = fallback;
    return *mode >= 0 && *mode <= ZENT_BYTE_ORDER_MAX;
}

// Checks only the request and its source pointer. Each generator tests the callbacks it uses
// itself, so a source without getName can still serve the lists.
bool requestUsable(const CoreServiceAdvertiseRequest *r) { return r && r->source; }

// Room left for the payload once the two headers are reserved; the tree
// needs capacity > payload at each level, so the payload may use at most
// capacity - 12 bytes.
int64_t payloadRoom(const int *capacity) { return static_cast<int64_t>(*capacity) - kHeaders; }

// Wraps `length` payload bytes as advertise command `code`.
int wrapAdvertise(ZENTProtocolAgent *agent, int code, uint8_t *buffer, int length, int *capacity, int mode)
{
    // The lookup starts from the protocol-2 agent. The core service agent and its advertise
    // sub-protocol share id 2, so a root passed here would be searched one level too high.
    ZENTProtocolAgent *adv = findProtocolAgentSubProtocol(agent, CS_ADVERTISE_PROTOCOL_ID, ZENT_PROTOCOL_NO_ID);
    if (!adv || !adv->capsulate)
        return -1;
    const int rc = adv->capsulate(adv, ZENT_PROTOCOL_NO_ID, code, buffer, length, capacity, mode);
    return rc < 0 ? -1 : rc;
}

// Common body of the six list generators. Records are laid out and converted where they will be
// sent, so after a failure the buffer may hold a partly written or partly converted payload and
// must not be sent. The kind is used as an index unchecked; the callers pass constants.
int generateList(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                 uint8_t *buffer, int *capacity, int kind)
{
    if (!agent || !requestUsable(request) || !request->source->getListInfo || !buffer || !capacity)
        return -1;
    if (!resolveMode(mode, CS_LIST_DEFAULT_MODE))
        return -1;
    const ListLayout &lay = kLists[kind];
    // A capacity of 1024 leaves 1012 bytes for the payload and 1000 for records. A capacity of 24
    // leaves 0, which still allows an empty list.
    const int64_t recordRoom = payloadRoom(capacity) - kHead;
    if (recordRoom < 0)
        return -1;
    const int count = request->source->getListInfo(request->service, kind, buffer + kHead,
                                                   static_cast<int>(recordRoom));
    // The source's count is checked against the room it was given. The product is taken in 64
    // bits, and once it passes, the int arithmetic for the payload length cannot overflow: 7
    // patients give 12 + 7 * 132 = 936.
    if (count < 0 || static_cast<int64_t>(count) * lay.recordBytes > recordRoom)
        return -1;
    const int payload = kHead + count * lay.recordBytes;

    putHostWord(buffer, request->xbarId);
    putHostWord(buffer + kWord, request->serviceKey);
    putHostWord(buffer + 2 * kWord, count);
    if (protoMsgFourBytesHostToNetwork(buffer, kHead, *mode) != 0)
        return -1;
    uint8_t *rec = buffer + kHead;
    for (int i = 0; i < count; ++i, rec += lay.recordBytes) {
        // Replaces whatever the source put there, and has to come before the conversion so that
        // the word is converted with the rest of the record.
        if (kind == CS_KIND_SERVICE)
            putHostWord(rec + kWord, -1);  // the service record's second word is fixed
        // Stops at the leading words. Converting further would reorder the characters of the text
        // fields.
        if (protoMsgFourBytesHostToNetwork(rec, lay.words * kWord, *mode) != 0)
            return -1;
    }
    return wrapAdvertise(agent, lay.code, buffer, payload, capacity, *mode);
}

// Header off, then the three head words converted. Returns the payload
// length, or -1.
int receiveHead(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    if (!command || !msg || !msg->data || msg->length < 0)
        return -1;
    // Stripping the headers changes the record to describe the payload alone, which is why data
    // and length are read again from msg afterwards.
    if (ripProtocolMsgHeader(msg) != 0)
        return -1;
    if (msg->length < kHead)
        return -1;
    // Converts in place, so a message may go through its handler only once; a second pass would
    // strip and convert again.
    if (protoMsgFourBytesNetworkToHost(msg->data, kHead, mode) != 0)
        return -1;
    return msg->length;
}

// The declared count against the bytes there, in 64-bit so that no count
// from the wire can wrap: the list payload is exactly head + count records.
bool listLengthMatches(int length, int32_t count, int recordBytes)
{
    // Two simulator records need exactly 12 + 2 * 140 = 292 bytes; 291 or 293 fails. An empty list
    // is the bare 12-byte head.
    return count >= 0 &&
           static_cast<int64_t>(kHead) + static_cast<int64_t>(count) * recordBytes == length;
}

int receiveList(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode, int kind)
{
    const int length = receiveHead(command, msg, mode);
    if (length < 0)
        return -1;
    const ListLayout &lay = kLists[kind];
    uint8_t *p = static_cast<uint8_t *>(msg->data);
    // The count is readable only now, since receiveHead has put the head words in host order.
    const int32_t count = getHostWord(p + 2 * kWord);
    if (!listLengthMatches(length, count, lay.recordBytes))
        return -1;
    uint8_t *rec = p + kHead;
    for (int32_t i = 0; i < count; ++i, rec += lay.recordBytes) {
        // The exact length match above keeps every record inside the payload, so neither this
        // conversion nor the forced NUL can reach past its end.
        if (protoMsgFourBytesNetworkToHost(rec, lay.words * kWord, mode) != 0)
            return -1;
        // A name may fill its field without a NUL; readers copy up to one.
        for (const TextField &t : lay.text)
            if (t.bytes > 0)
                rec[t.offset + t.bytes - 1] = '\0';
    }
    return length;
}

// The self-claim's daemon records must fit in the payload.
bool selfclaimFits(int length, int32_t count)
{
    // Uses <= where the lists use ==, because the name follows the records. Three records need 12
    // + 48 = 60 bytes, so a 72-byte payload leaves 12 for the name.
    return count >= 0 &&
           static_cast<int64_t>(kHead) + static_cast<int64_t>(count) * kDaemon <= length;
}


// Builds a sub-protocol in a scratch record and adds it; the added copy is
// the live one, so the scratch is only torn down when adding failed.
int addBuilt(ZENTProtocolAgent *parent, int (*build)(ZENTProtocolAgent *, void *), void *owner)
{
    ZENTProtocolAgent scratch;
    // A build function has to clean up after itself when it fails, as initZENTCSProtocolAgent
    // does, because the scratch is not destroyed on this path.
    if (build(&scratch, owner) != 0)
        return -1;
    if (addZENTProtocolAgentSubProtocol(parent, &scratch) != 0) {
        destroyZENTProtocolAgent(&scratch);
        return -1;
    }
    return 0;
}

// Sets up an inner node of the tree, which holds sub-protocols but no commands of its own. On
// failure the agent is already destroyed, so callers return at once without destroying it again.
int initAgent(ZENTProtocolAgent *agent, uint8_t id, int subCapacity, void *owner)
{
    ZENTProtocolAgentConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.id = id;
    cfg.subProtocolCapacity = subCapacity;
    cfg.commandCapacity = 0;
    cfg.owner = owner;
    cfg.convertHeaders = 1;
    if (initZENTProtocolAgent(agent, &cfg) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    return 0;
}

// Leaves the message untouched, headers included, and returns 0 rather than a payload length. The
// advertise decoders therefore cannot be used on a message handled this way.
int acceptAndIgnore(ZENTProtocolCommand *, ProtocolMsgTxRxArg *, int) { return 0; }

} // namespace

extern "C" {

// A new row needs the array size changed here and in the header, and the counts in the matching
// init function kept in step. The same holds for the advertise table.
const ZENTProtocolCommand zent_cs_cloudcomp_cmd[6] = {
    {CS_CC_CMD_SERVICE_LIST, nullptr, m_r_cc_service_list, nullptr, nullptr},
    {CS_CC_CMD_SERVICE_REQ, nullptr, m_r_cc_service_req, nullptr, nullptr},
    {CS_CC_CMD_SERVICE_GRANTED, nullptr, m_r_cc_service_granted, nullptr, nullptr},
    {CS_CC_CMD_SERVICE_DENIED, nullptr, m_r_cc_service_denied, nullptr, nullptr},
    {CS_CC_CMD_SERVICE_PROBE, nullptr, m_r_cc_service_probe, nullptr, nullptr},
    {CS_CC_CMD_SERVICE_PROBE_REPLY, nullptr, m_r_cc_service_probe_reply, nullptr, nullptr},
};

const ZENTProtocolCommand zent_cs_advertise_cmd[7] = {
    {CS_ADV_CMD_SELFCLAIM, nullptr, m_r_cdgs_selfclaim, nullptr, nullptr},
    {CS_ADV_CMD_PATIENT_LIST, nullptr, m_r_cdgs_patientlist, nullptr, nullptr},
    {CS_ADV_CMD_PATIENT_PROFILE_LIST, nullptr, m_r_cdgs_patientprofilelist, nullptr, nullptr},
    {CS_ADV_CMD_SCENARIO_FILE_LIST, nullptr, m_r_cdgs_scenariofilelist, nullptr, nullptr},
    {CS_ADV_CMD_SIMULATOR_LIST, nullptr, m_r_cdgs_simulatorlist, nullptr, nullptr},
    {CS_ADV_CMD_SERVICE_LIST, nullptr, m_r_cdgs_servicelist, nullptr, nullptr},
    {CS_ADV_CMD_SCENARIO_LIST, nullptr, m_r_cdgs_scenariolist, nullptr, nullptr},
};

int initZENTCSCloudCompProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    return initZENTProtocolLeafAgent(agent, owner, CS_CLOUDCOMP_PROTOCOL_ID, 6, zent_cs_cloudcomp_cmd, 6);
}

int initZENTCSAdvertiseProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    return initZENTProtocolLeafAgent(agent, owner, CS_ADVERTISE_PROTOCOL_ID, 7, zent_cs_advertise_cmd, 7);
}

// If the second sub-protocol cannot be added, the whole agent is destroyed, including the first.
// After -1 the caller has nothing left to tear down.
int initZENTCSProtocolAgent(ZENTProtocolAgent *agent, void *owner)
{
    if (!agent || initAgent(agent, CS_PROTOCOL_ID, 3, owner) != 0)
        return -1;
    if (addBuilt(agent, initZENTCSCloudCompProtocolAgent, owner) != 0 ||
        addBuilt(agent, initZENTCSAdvertiseProtocolAgent, owner) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    return 0;
}

int destroyZENTCSProtocolAgent(ZENTProtocolAgent *agent)
{
    return destroyZENTProtocolAgent(agent);
}

int initCoreServiceLgtProtocolAgent(ZENTProtocolAgent *root, void *owner)
{
    if (!root || initAgent(root, ZENT_PROTOCOL_NO_ID, 2, owner) != 0)
        return -1;
    // The core service agent is built complete with both its sub-protocols in the scratch record,
    // then added to the root as one subtree. Pointers to agents taken during the build must not be
    // kept.
    if (addBuilt(root, initZENTCSProtocolAgent, owner) != 0) {
        destroyZENTProtocolAgent(root);
        return -1;
    }
    return 0;
}

int getCoreServiceAdRecordSize(int kind)
{
    return kind >= 0 && kind < CS_KIND_COUNT ? kLists[kind].recordBytes : -1;
}

// Writes the records first and the name last, since the name's position depends on how many bytes
// of records the source delivered.
int m_g_cdgs_selfclaim(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                       uint8_t *buffer, int *capacity)
{
    if (!agent || !requestUsable(request) || !request->source->getDaemonInfo || !request->source->getName ||
        !buffer || !capacity || *capacity <= kHead - 1)
        return -1;
    if (!resolveMode(mode, CS_SELFCLAIM_DEFAULT_MODE))
        return -1;
    const int64_t room = payloadRoom(capacity);
    if (room < kHead)
        return -1;
    // Goes in as the room available and comes back as the bytes written, which must be exactly 16
    // for each record counted.
    int daemonBytes = static_cast<int>(room - kHead);
    const int count = request->source->getDaemonInfo(request->service, buffer + kHead, &daemonBytes);
    if (count < 0 || static_cast<int64_t>(count) * kDaemon != daemonBytes || daemonBytes > room - kHead)
        return -1;

    // The name goes after the records, padded to whole words; it must fit
    // in what is left.
    const char *name = request->source->getName(request->service);
    // A null name fails the whole claim, while an empty one is accepted and adds no bytes. The
    // pointer is read again further down, so the source must keep it valid until then.
    if (!name)
        return -1;
    const int64_t left = room - kHead - daemonBytes;
    // Scanning stops one byte past the room left, which is enough to detect a name that is too
    // long: with 8 bytes left, a 20-character name measures 9, pads to 12 and fails.
    const size_t len = strnlen(name, static_cast<size_t>(left) + 1);
    // Rounds up to a multiple of 4: 8 stays 8, 9 becomes 12, 0 stays 0.
    const int64_t padded = (static_cast<int64_t>(len) + 3) / 4 * 4;
    if (padded > left)
        return -1;

    putHostWord(buffer, request->xbarId);
    putHostWord(buffer + kWord, request->serviceKey);
    putHostWord(buffer + 2 * kWord, count);
    // Head and daemon records consist of words alone, so one call converts them together. The name
    // is copied in afterwards and so keeps its byte order.
    if (protoMsgFourBytesHostToNetwork(buffer, kHead + daemonBytes, *mode) != 0)
        return -1;
    uint8_t *n = buffer + kHead + daemonBytes;
    std::memcpy(n, name, len);
    std::memset(n + len, 0, static_cast<size_t>(padded) - len);
    // Three daemons and a 9-character name make a payload of 12 + 48 + 12 = 72 bytes.
    return wrapAdvertise(agent, CS_ADV_CMD_SELFCLAIM, buffer, static_cast<int>(kHead + daemonBytes + padded),
                         capacity, *mode);
}

// The list generators differ only in the kind they pass, which selects the command code, record
// size and word count from kLists.
int m_g_cdgs_patientlist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                         uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_PATIENT);
}

int m_g_cdgs_patientprofilelist(ZENTProtocolAgent *agent, int *mode,
                                const CoreServiceAdvertiseRequest *request, uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_PATIENT_PROFILE);
}

int m_g_cdgs_scenariofilelist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                              uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_SCENARIO_FILE);
}

int m_g_cdgs_simulatorlist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                           uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_SIMULATOR);
}

int m_g_cdgs_servicelist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                         uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_SERVICE);
}

int m_g_cdgs_scenariolist(ZENTProtocolAgent *agent, int *mode, const CoreServiceAdvertiseRequest *request,
                          uint8_t *buffer, int *capacity)
{
    return generateList(agent, mode, request, buffer, capacity, CS_KIND_SCENARIO);
}

// Only the identity, the count and the daemon records are words; the name
// after them is a byte string and stays as it came.
int m_r_cdgs_selfclaim(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    const int length = receiveHead(command, msg, mode);
    if (length < 0)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(msg->data);
    const int32_t count = getHostWord(p + 2 * kWord);
    if (!selfclaimFits(length, count))
        return -1;
    // An empty claim has nothing to convert. Otherwise the fit check has bounded count * 16 by the
    // payload length, so the product stays within an int.
    if (count > 0 && protoMsgFourBytesNetworkToHost(p + kHead, count * kDaemon, mode) != 0)
        return -1;
    return length;
}

int m_r_cdgs_patientlist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_PATIENT);
}

int m_r_cdgs_patientprofilelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_PATIENT_PROFILE);
}

// Scenario file and patient profile records share one 388-byte layout, so the length check cannot
// tell the two lists apart. Only the command code, through the handler bound to it, does.
int m_r_cdgs_scenariofilelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_SCENARIO_FILE);
}

int m_r_cdgs_simulatorlist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_SIMULATOR);
}

int m_r_cdgs_servicelist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_SERVICE);
}

int m_r_cdgs_scenariolist(ZENTProtocolCommand *command, ProtocolMsgTxRxArg *msg, int mode)
{
    return receiveList(command, msg, mode, CS_KIND_SCENARIO);
}

int m_r_cc_service_list(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode) { return acceptAndIgnore(c, m, mode); }
int m_r_cc_service_req(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode) { return acceptAndIgnore(c, m, mode); }
int m_r_cc_service_granted(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode) { return acceptAndIgnore(c, m, mode); }
int m_r_cc_service_denied(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode) { return acceptAndIgnore(c, m, mode); }
int m_r_cc_service_probe(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode) { return acceptAndIgnore(c, m, mode); }
int m_r_cc_service_probe_reply(ZENTProtocolCommand *c, ProtocolMsgTxRxArg *m, int mode)
{
    return acceptAndIgnore(c, m, mode);
}

// Expects a payload already converted by m_r_cdgs_selfclaim. All checks come before the first
// write, so info is unchanged on failure.
int getCoreServiceSelfclaimInfo(const ProtocolMsgTxRxArg *msg, CoreServiceSelfclaimInfo *info)
{
    if (!msg || !msg->data || !info || msg->length < kHead)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    const int32_t count = getHostWord(p + 2 * kWord);
    if (!selfclaimFits(msg->length, count))
        return -1;
    std::memset(info, 0, sizeof(*info));
    info->xbarId = getHostWord(p);
    info->serviceKey = getHostWord(p + kWord);
    info->daemonCount = count;
    // The name is whatever follows the records, NUL-padded by the sender;
    // copied up to its NUL or the field's last byte.
    const int64_t at = kHead + static_cast<int64_t>(count) * kDaemon;
    const size_t rest = static_cast<size_t>(msg->length - at);
    // The payload's end bounds the scan as well as the field, because a name whose length is a
    // multiple of 4 arrives without a NUL. With 12 bytes left the limit is 12; with 200 it is 127.
    const size_t limit = rest < sizeof(info->name) - 1 ? rest : sizeof(info->name) - 1;
    const size_t len = strnlen(reinterpret_cast<const char *>(p + at), limit);
    std::memcpy(info->name, p + at, len);
    info->name[len] = '\0';
    return 0;
}

int getCoreServiceSelfclaimDaemon(const ProtocolMsgTxRxArg *msg, int index, CoreServiceDaemonRecord *out)
{
    if (!msg || !msg->data || !out || msg->length < kHead || index < 0)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    const int32_t count = getHostWord(p + 2 * kWord);
    if (!selfclaimFits(msg->length, count) || index >= count)
        return -1;
    // Copied before the type and length checks, so out may be overwritten even when the result is
    // -1. Record 1 starts at byte 12 + 16 = 28.
    std::memcpy(out, p + kHead + static_cast<size_t>(index) * kDaemon, sizeof(*out));
    if (out->type < 0 || out->type >= CS_DAEMON_TYPES || out->length != kDaemon)
        return -1;
    // The type, not the position in the message, picks the slot, so records may come in any order.
    // Two records of the same type return the same slot.
    return out->type;
}

int getCoreServiceAdListInfo(const ProtocolMsgTxRxArg *msg, int kind, CoreServiceAdListInfo *info)
{
    if (!msg || !msg->data || !info || kind < 0 || kind >= CS_KIND_COUNT || msg->length < kHead)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    const int32_t count = getHostWord(p + 2 * kWord);
    // The payload does not name its kind, so the caller must pass the one belonging to the command
    // received. A kind with another record size fails here unless the list is empty.
    if (!listLengthMatches(msg->length, count, kLists[kind].recordBytes))
        return -1;
    info->xbarId = getHostWord(p);
    info->serviceKey = getHostWord(p + kWord);
    info->count = count;
    info->recordSize = kLists[kind].recordBytes;
    // Points into the message instead of copying, so the records can be read only while the
    // message buffer lives. Record i starts at i * recordSize.
    info->records = p + kHead;
    return 0;
}

} // extern "C"
