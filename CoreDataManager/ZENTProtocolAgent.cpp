// Protocol agent: dispatch tree, header chain and byte-order conversions.

#include "ZENTProtocolAgent.h"

#include <cstdarg>
#include <cstring>

namespace {

// Builds and takes apart messages whose routing headers sit in front of the payload in one buffer,
// edited in place. Receiving enters at translate on the root, which brings the headers to host
// order if so configured; each level then looks up the next agent or command in its sorted arrays,
// until a receive handler and an action run. Sending goes the other way through capsulate, up the
// parent pointers to the root. Agents are stored inside their parent's array, so adding one is
// followed by a repair of the pointers to the stored records. Sub-protocols and commands must be
// registered before messages can use them.
constexpr int kGrowth = 8;
constexpr int kCmdHdr = ZENT_PROTOCOL_CMD_HEADER_BYTES;
constexpr int kSubHdr = ZENT_PROTOCOL_SUBCMD_HEADER_BYTES;

// The proto helpers fail on a mode outside this range, while the two header-chain walks further
// down only skip the conversion and still check the header.
bool modeValid(int mode) { return mode >= 0 && mode <= ZENT_BYTE_ORDER_MAX; }

// ---------------------------------------------------------------------------
// Byte order. A numeric field is first laid out big-endian; the link's
// transport step is then undone in advance: mode 1 links swap the two bytes
// of every 16-bit unit, mode 2 links reverse every 32-bit unit, so the bytes
// handed to them are permuted the same way (each permutation is its own
// inverse). Mode 4 keeps host order. Everything is done on byte positions,
// so the result does not depend on the host's byte order.

void permuteForLink(uint8_t *p, int n, int mode)
{
    // Modes 0, 3 and 4 match neither branch and leave the bytes as they are. A tail shorter than a
    // full unit is also left alone, which is why a lone 16-bit value cannot be prepared for mode
    // 2.
    if (mode == ZENT_BYTE_ORDER_SWAP16_LINK) {
        for (int i = 0; i + 1 < n; i += 2) {
            uint8_t t = p[i];
            p[i] = p[i + 1];
            p[i + 1] = t;
        }
    } else if (mode == ZENT_BYTE_ORDER_SWAP32_LINK) {
        for (int i = 0; i + 3 < n; i += 4) {
            uint8_t t0 = p[i], t1 = p[i + 1];
            p[i] = p[i + 3];
            p[i + 1] = p[i + 2];
            p[i + 2] = t1;
            p[i + 3] = t0;
        }
    }
}

void putBE32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void putBE16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t getBE16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// memcpy works at any alignment, so fields may be read from any offset of a message buffer; a cast
// to uint32_t pointer would need an aligned address.
uint32_t loadHost32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void storeHost32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

uint16_t loadHost16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void storeHost16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

// Region loops with the mode decided once; the big-endian case compiles to
// a byte-swap (or nothing) per word on either kind of host.
void region32(uint8_t *p, int length, int mode, bool toNetwork)
{
    // The length must be a positive multiple of 4, which the callers check: each pass touches four
    // bytes without testing for a partial word. An unknown mode falls to the default and changes
    // nothing.
    switch (mode) {
    case ZENT_BYTE_ORDER_BIG_ENDIAN:
    case ZENT_BYTE_ORDER_BIG_ENDIAN_ALT:
        if (toNetwork)
            for (int i = 0; i < length; i += 4)
                putBE32(p + i, loadHost32(p + i));
        else
            for (int i = 0; i < length; i += 4)
                storeHost32(p + i, getBE32(p + i));
        break;
    case ZENT_BYTE_ORDER_SWAP16_LINK:
        if (toNetwork) {
            // Combines the big-endian layout and the 16-bit swap in one step: 0x11223344 is 11 22
            // 33 44 in big-endian order and is stored as 22 11 44 33. The other branch reads the
            // same positions back.
            for (int i = 0; i < length; i += 4) {
                const uint32_t v = loadHost32(p + i);
                p[i] = static_cast<uint8_t>(v >> 16);
                p[i + 1] = static_cast<uint8_t>(v >> 24);
                p[i + 2] = static_cast<uint8_t>(v);
                p[i + 3] = static_cast<uint8_t>(v >> 8);
            }
        } else {
            for (int i = 0; i < length; i += 4) {
                const uint32_t v = (static_cast<uint32_t>(p[i + 1]) << 24) | (static_cast<uint32_t>(p[i]) << 16) |
                                   (static_cast<uint32_t>(p[i + 3]) << 8) | static_cast<uint32_t>(p[i + 2]);
                storeHost32(p + i, v);
            }
        }
        break;
    case ZENT_BYTE_ORDER_SWAP32_LINK:
        if (toNetwork) {
            // Big-endian order followed by a 32-bit reversal is plain little-endian order, so
            // 0x11223344 is stored as 44 33 22 11 on either kind of host.
            for (int i = 0; i < length; i += 4) {
                const uint32_t v = loadHost32(p + i);
                p[i] = static_cast<uint8_t>(v);
                p[i + 1] = static_cast<uint8_t>(v >> 8);
                p[i + 2] = static_cast<uint8_t>(v >> 16);
                p[i + 3] = static_cast<uint8_t>(v >> 24);
            }
        } else {
            for (int i = 0; i < length; i += 4) {
                const uint32_t v = (static_cast<uint32_t>(p[i + 3]) << 24) | (static_cast<uint32_t>(p[i + 2]) << 16) |
                                   (static_cast<uint32_t>(p[i + 1]) << 8) | static_cast<uint32_t>(p[i]);
                storeHost32(p + i, v);
            }
        }
        break;
    default:  // host order
        break;
    }
}

// Gives the same bytes as one pass of region32. The order matters: the permutation must act on the
// big-endian layout, not on the host's layout.
void word32ToNetwork(uint8_t *p, int mode)
{
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    putBE32(p, loadHost32(p));
    permuteForLink(p, 4, mode);
}

// Undoes word32ToNetwork in reverse order: the permutation first, then the big-endian read. In
// mode 1 the bytes 22 11 44 33 become 11 22 33 44 and yield 0x11223344.
void word32ToHost(uint8_t *p, int mode)
{
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    uint8_t t[4];
    std::memcpy(t, p, 4);
    permuteForLink(t, 4, mode);
    storeHost32(p, getBE32(t));
}

// 16-bit values: not defined for mode 2 (callers check).
void word16ToNetwork(uint8_t *p, int mode)
{
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    putBE16(p, loadHost16(p));
    permuteForLink(p, 2, mode);
}

void word16ToHost(uint8_t *p, int mode)
{
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    uint8_t t[2] = {p[0], p[1]};
    permuteForLink(t, 2, mode);
    storeHost16(p, getBE16(t));
}

// Command header: bytes 0 and 1 are plain bytes, code at 2 (16-bit), length
// at 4 (32-bit). Sub-command header: the first 4 bytes of the same layout.
void headerToNetwork(uint8_t *h, int n, int mode)
{
    // Host mode needs no work, since the header was written with the host stores in the first
    // place.
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    // The header is assembled in a scratch copy and permuted as a whole, so the two plain bytes
    // move as well. Id 5, sub id 127, code 0x0102 and length 12 give 05 7F 01 02 00 00 00 0C; mode
    // 1 turns that into 7F 05 02 01 00 00 0C 00 and mode 2 into 02 01 7F 05 0C 00 00 00. For a
    // sub-command header only the first four bytes are filled and copied back.
    uint8_t t[kCmdHdr];
    t[0] = h[0];
    t[1] = h[1];
    putBE16(t + 2, loadHost16(h + 2));
    if (n == kCmdHdr)
        putBE32(t + 4, loadHost32(h + 4));
    permuteForLink(t, n, mode);
    std::memcpy(h, t, static_cast<size_t>(n));
}

void headerToHost(uint8_t *h, int n, int mode)
{
    if (mode == ZENT_BYTE_ORDER_HOST)
        return;
    // The permutation must be undone before any field is read, because in modes 1 and 2 even the
    // id bytes are not at their own offsets until then.
    uint8_t t[kCmdHdr];
    std::memcpy(t, h, static_cast<size_t>(n));
    permuteForLink(t, n, mode);
    h[0] = t[0];
    h[1] = t[1];
    storeHost16(h + 2, getBE16(t + 2));
    if (n == kCmdHdr)
        storeHost32(h + 4, getBE32(t + 4));
}

// Host-order header fields of a buffer.
int16_t hdrCode(const uint8_t *h) { return static_cast<int16_t>(loadHost16(h + 2)); }
uint32_t hdrLength(const uint8_t *h) { return loadHost32(h + 4); }

// Fields are written in host order; the root converts the whole chain later. Only the low 16 bits
// of the code are kept, so -1 is stored as 0xFFFF and hdrCode reads it back as -1.
void writeSubHeader(uint8_t *h, int subProtocolId, int code)
{
    h[0] = 0;
    h[1] = static_cast<uint8_t>(subProtocolId);
    storeHost16(h + 2, static_cast<uint16_t>(code));
}

void writeCommandHeader(uint8_t *h, int id, int subProtocolId, int code, uint32_t length)
{
    h[0] = static_cast<uint8_t>(id);
    h[1] = static_cast<uint8_t>(subProtocolId);
    storeHost16(h + 2, static_cast<uint16_t>(code));
    storeHost32(h + 4, length);
}

// Checks of a host-order command header against the bytes held.
bool commandHeaderValid(const ZENTProtocolAgent *agent, const uint8_t *b, int length)
{
    // An agent without an id accepts any protocol id here, as does a null agent; otherwise the
    // first byte must name this very agent.
    if (agent && agent->id != ZENT_PROTOCOL_NO_ID && b[0] != agent->id)
        return false;
    // The length field counts the whole message with its headers, so it must equal the number of
    // bytes held exactly; a truncated or padded message is refused.
    if (hdrLength(b) != static_cast<uint32_t>(length))
        return false;
    // Together with the next test this demands exactly one target: either a command code with sub
    // id 127, or a sub id with code 0x7fff. Neither and both are refused.
    if (b[1] == ZENT_PROTOCOL_NO_ID && hdrCode(b) == ZENT_PROTOCOL_NO_COMMAND)
        return false;
    if (b[1] != ZENT_PROTOCOL_NO_ID && hdrCode(b) != ZENT_PROTOCOL_NO_COMMAND)
        return false;
    return true;
}

// The result points into the array's own storage, so it must not be kept across an insertion,
// which may move the records.
ZENTProtocolAgent *subAt(ZENTProtocolAgent *agent, int index)
{
    return static_cast<ZENTProtocolAgent *>(agent->subProtocols.getAtIndex(&agent->subProtocols, index));
}

ZENTProtocolCommand *cmdAt(ZENTProtocolAgent *agent, int index)
{
    return static_cast<ZENTProtocolCommand *>(agent->commands.getAtIndex(&agent->commands, index));
}

int subCount(ZENTProtocolAgent *agent)
{
    // A zeroed array has no function pointers. Counting it as empty lets the loops over
    // sub-protocols run on an agent that is destroyed or whose set-up failed.
    if (!agent->subProtocols.sortedGetSize)
        return 0;
    int n = agent->subProtocols.sortedGetSize(&agent->subProtocols);
    return n > 0 ? n : 0;
}

int cmdCount(ZENTProtocolAgent *agent)
{
    if (!agent->commands.sortedGetSize)
        return 0;
    int n = agent->commands.sortedGetSize(&agent->commands);
    return n > 0 ? n : 0;
}

// A negative configured capacity selects the default of 8.
int capacityOr8(int32_t requested) { return requested < 0 ? 8 : requested; }

} // namespace

// ---------------------------------------------------------------------------
// Byte-order helpers

extern "C" int protoFourBytesHostToNetwork(void *value, int mode)
{
    if (!value || !modeValid(mode))
        return -1;
    word32ToNetwork(static_cast<uint8_t *>(value), mode);
    return 0;
}

extern "C" int protoFourBytesNetworkToHost(void *value, int mode)
{
    if (!value || !modeValid(mode))
        return -1;
    word32ToHost(static_cast<uint8_t *>(value), mode);
    return 0;
}

// The length is in bytes: 12 converts three words in place. Zero, negative or uneven lengths fail
// before any byte is changed.
extern "C" int protoMsgFourBytesHostToNetwork(void *region, int length, int mode)
{
    if (!region || !modeValid(mode) || length <= 0 || length % 4 != 0)
        return -1;
    region32(static_cast<uint8_t *>(region), length, mode, true);
    return 0;
}

extern "C" int protoMsgFourBytesNetworkToHost(void *region, int length, int mode)
{
    if (!region || !modeValid(mode) || length <= 0 || length % 4 != 0)
        return -1;
    region32(static_cast<uint8_t *>(region), length, mode, false);
    return 0;
}

// Mode 2 is refused because its reversal moves bytes across a whole 32-bit unit: where a 16-bit
// value must go depends on its position and its neighbour, which a single value does not show.
extern "C" int protoTwoBytesHostToNetwork(void *value, int mode)
{
    if (!value || !modeValid(mode) || mode == ZENT_BYTE_ORDER_SWAP32_LINK)
        return -1;
    word16ToNetwork(static_cast<uint8_t *>(value), mode);
    return 0;
}

extern "C" int protoTwoBytesNetworkToHost(void *value, int mode)
{
    if (!value || !modeValid(mode) || mode == ZENT_BYTE_ORDER_SWAP32_LINK)
        return -1;
    word16ToHost(static_cast<uint8_t *>(value), mode);
    return 0;
}

extern "C" int protoMsgTwoBytesHostToNetwork(void *region, int length, int mode)
{
    if (!region || !modeValid(mode) || mode == ZENT_BYTE_ORDER_SWAP32_LINK || length <= 0 ||
        length % 2 != 0)
        return -1;
    // Each value is handled alone, which is correct in mode 1 because the swap never crosses a
    // 16-bit unit; a length of 6 converts three values.
    uint8_t *p = static_cast<uint8_t *>(region);
    for (int i = 0; i < length; i += 2)
        word16ToNetwork(p + i, mode);
    return 0;
}

extern "C" int protoMsgTwoBytesNetworkToHost(void *region, int length, int mode)
{
    if (!region || !modeValid(mode) || mode == ZENT_BYTE_ORDER_SWAP32_LINK || length <= 0 ||
        length % 2 != 0)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(region);
    for (int i = 0; i < length; i += 2)
        word16ToHost(p + i, mode);
    return 0;
}

// The pointer must have eight bytes behind it. Nothing checks the contents here; the id, length
// and target rules are applied by the agent-level functions.
extern "C" int protoCommandHeaderHostToNetwork(void *header, int mode)
{
    if (!header || !modeValid(mode))
        return -1;
    headerToNetwork(static_cast<uint8_t *>(header), kCmdHdr, mode);
    return 0;
}

extern "C" int protoCommandHeaderNetworkToHost(void *header, int mode)
{
    if (!header || !modeValid(mode))
        return -1;
    headerToHost(static_cast<uint8_t *>(header), kCmdHdr, mode);
    return 0;
}

// Same conversion as for the command header but cut off after the code, so exactly four bytes are
// read and written.
extern "C" int protoSubCommandHeaderHostToNetwork(void *header, int mode)
{
    if (!header || !modeValid(mode))
        return -1;
    headerToNetwork(static_cast<uint8_t *>(header), kSubHdr, mode);
    return 0;
}

extern "C" int protoSubCommandHeaderNetworkToHost(void *header, int mode)
{
    if (!header || !modeValid(mode))
        return -1;
    headerToHost(static_cast<uint8_t *>(header), kSubHdr, mode);
    return 0;
}

// ---------------------------------------------------------------------------
// Comparators

extern "C" int sortProtocolAgentSubProtocol(const void *key, const void *element)
{
    const unsigned a = static_cast<const ZENTProtocolAgent *>(key)->id;
    const unsigned b = static_cast<const ZENTProtocolAgent *>(element)->id;
    return (a > b) - (a < b);
}

extern "C" int sortProtocolAgentCommand(const void *key, const void *element)
{
    // Three-way: a difference of two arbitrary int32 codes could overflow.
    const int32_t a = static_cast<const ZENTProtocolCommand *>(key)->code;
    const int32_t b = static_cast<const ZENTProtocolCommand *>(element)->code;
    return (a > b) - (a < b);
}

// ---------------------------------------------------------------------------
// Set-up

extern "C" int initZENTProtocolAgent(ZENTProtocolAgent *agent, const ZENTProtocolAgentConfig *config)
{
    if (!agent)
        return -1;
    // The previous contents are overwritten without being released, so an agent that is in use
    // must be destroyed before it is set up again. Without a config the agent has id 127, no
    // owner, room for 8 entries in each array and no header conversion.
    std::memset(agent, 0, sizeof(*agent));
    agent->owner = nullptr;
    agent->parent = nullptr;
    agent->id = ZENT_PROTOCOL_NO_ID;
    int subCap = 8, cmdCap = 8;
    bool convert = false;
    if (config) {
        agent->id = config->id;
        agent->owner = config->owner;
        subCap = capacityOr8(config->subProtocolCapacity);
        cmdCap = capacityOr8(config->commandCapacity);
        // Only the exact value 1 switches the conversion on; any other value leaves both header
        // functions null, and capsulate and translate then work on the headers as they stand.
        convert = config->convertHeaders == 1;
    }
    agent->capsulate = capsulateProtocolAgent;
    agent->translate = translateProtocolAgent;
    agent->headerToNetwork = convert ? headerToNetworkProtocolAgent : nullptr;
    agent->headerToHost = convert ? headerToHostProtocolAgent : nullptr;

    // A missing sub-protocol array would make every later lookup fail in
    // obscure ways; refuse the agent instead.
    if (initZENTSortedArray(&agent->subProtocols, subCap, kGrowth, sizeof(ZENTProtocolAgent),
                            sortProtocolAgentSubProtocol) != 0) {
        std::memset(&agent->subProtocols, 0, sizeof(agent->subProtocols));
        return -1;
    }
    if (initZENTSortedArray(&agent->commands, cmdCap, kGrowth, sizeof(ZENTProtocolCommand),
                            sortProtocolAgentCommand) != 0) {
        // The first array already exists at this point and has to be released. Zeroing both
        // afterwards makes a later destroy of this agent return 0 without touching them.
        deleteZENTSortedArray(&agent->subProtocols);
        std::memset(&agent->subProtocols, 0, sizeof(agent->subProtocols));
        std::memset(&agent->commands, 0, sizeof(agent->commands));
        return -1;
    }
    return 0;
}

extern "C" int destroyZENTProtocolAgent(ZENTProtocolAgent *agent)
{
    if (!agent)
        return -1;
    // A deleted sorted array has its comparator cleared: already destroyed.
    if (!agent->subProtocols.compare || !agent->subProtocols.sortedDelete)
        return 0;
    // Results are combined with OR, so one failure does not stop the teardown but still makes the
    // return value non-zero.
    int rc = 0;
    // Children are destroyed before the array is deleted, because their records live in its
    // storage and hold arrays of their own. The recursion thus releases the tree from the leaves
    // upwards.
    const int nsub = subCount(agent);
    for (int i = 0; i < nsub; ++i) {
        ZENTProtocolAgent *sub = subAt(agent, i);
        if (sub)
            rc |= destroyZENTProtocolAgent(sub);
    }
    rc |= agent->subProtocols.sortedDelete(&agent->subProtocols);
    std::memset(&agent->subProtocols, 0, sizeof(agent->subProtocols));
    if (agent->commands.compare && agent->commands.sortedDelete) {
        const int ncmd = cmdCount(agent);
        for (int i = 0; i < ncmd; ++i) {
            ZENTProtocolCommand *c = cmdAt(agent, i);
            if (c)
                rc |= destroyZENTProtocolCommand(c);
        }
        rc |= agent->commands.sortedDelete(&agent->commands);
        std::memset(&agent->commands, 0, sizeof(agent->commands));
    }
    // The message functions are cleared too, so a parent or child that tests the pointer before
    // calling stops there. The id and the parent pointer keep their values.
    agent->capsulate = nullptr;
    agent->translate = nullptr;
    agent->headerToNetwork = nullptr;
    agent->headerToHost = nullptr;
    agent->owner = nullptr;
    return rc;
}

extern "C" ZENTProtocolAgent *getProtocolAgentSubProtocol(ZENTProtocolAgent *agent, int id)
{
    // The range test comes before the narrowing cast; without it an id of 261 would be cut to 5
    // and find the wrong agent. Null means not found or not searchable, and a found pointer is
    // valid only until the next insertion.
    if (!agent || id == ZENT_PROTOCOL_NO_ID || id < 0 || id > 255 || !agent->subProtocols.sortedGet)
        return nullptr;
    ZENTProtocolAgent key;
    std::memset(&key, 0, sizeof(key));
    key.id = static_cast<uint8_t>(id);
    return static_cast<ZENTProtocolAgent *>(agent->subProtocols.sortedGet(&agent->subProtocols, &key));
}

extern "C" int hasSubProtocol(ZENTProtocolAgent *agent, int id)
{
    return getProtocolAgentSubProtocol(agent, id) ? 1 : 0;
}

extern "C" ZENTProtocolAgent *findProtocolAgentSubProtocol(ZENTProtocolAgent *agent, int id, ...)
{
    if (!agent || id == ZENT_PROTOCOL_NO_ID)
        return nullptr;
    // The list of ids must end with 127, since nothing else stops the reading of arguments. Each
    // id is looked up in the agent found before it, and the first miss ends the walk with null. If
    // the first id is already 127, the result is null, not the agent itself.
    va_list ap;
    va_start(ap, id);
    ZENTProtocolAgent *cur = agent;
    int next = id;
    while (next != ZENT_PROTOCOL_NO_ID) {
        cur = getProtocolAgentSubProtocol(cur, next);
        if (!cur)
            break;
        next = va_arg(ap, int);
    }
    va_end(ap);
    return cur;
}

extern "C" ZENTProtocolCommand *getProtocolAgentCommand(ZENTProtocolAgent *agent, int code)
{
    if (!agent || code == ZENT_PROTOCOL_NO_COMMAND || !agent->commands.sortedGet)
        return nullptr;
    // Only the code matters to the comparator, so the rest of the key stays zero. The full int is
    // compared, and received codes arrive as signed 16-bit values, so a command must be registered
    // with a code from -32768 to 32767 to be reached by a message.
    ZENTProtocolCommand key;
    std::memset(&key, 0, sizeof(key));
    key.code = code;
    return static_cast<ZENTProtocolCommand *>(agent->commands.sortedGet(&agent->commands, &key));
}

extern "C" int hasProtocolCommand(ZENTProtocolAgent *agent, int code)
{
    return getProtocolAgentCommand(agent, code) ? 1 : 0;
}

// Rewrites the links one level down: the parent of each direct sub-protocol and the agent of each
// command. Deeper levels are not visited. It is needed whenever the agent record itself has a new
// address, with that address as the second argument.
extern "C" int changeProtocolAgentParent(ZENTProtocolAgent *agent, ZENTProtocolAgent *address)
{
    if (!agent)
        return -1;
    const int nsub = subCount(agent);
    for (int i = 0; i < nsub; ++i) {
        ZENTProtocolAgent *sub = subAt(agent, i);
        if (sub)
            sub->parent = address;
    }
    const int ncmd = cmdCount(agent);
    for (int i = 0; i < ncmd; ++i) {
        ZENTProtocolCommand *c = cmdAt(agent, i);
        if (c)
            c->agent = address;
    }
    return 0;
}

extern "C" int addZENTProtocolAgentSubProtocol(ZENTProtocolAgent *agent, ZENTProtocolAgent *sub)
{
    if (!agent || !sub || sub->id == ZENT_PROTOCOL_NO_ID || !agent->subProtocols.sortedAdd)
        return -1;
    // A duplicate id is refused, since a header byte must lead to a single agent.
    if (hasSubProtocol(agent, sub->id))
        return -1;
    // Both fields are set before the insertion so that the stored record has them. The owner goes
    // into this one agent only; sub-protocols already added below it keep the owner they have.
    sub->parent = agent;
    sub->owner = agent->owner;
    const int rc = agent->subProtocols.sortedAdd(&agent->subProtocols, sub);
    // The insertion may have moved every stored sub-protocol: point their
    // children and commands at the current records.
    const int nsub = subCount(agent);
    for (int i = 0; i < nsub; ++i) {
        ZENTProtocolAgent *s = subAt(agent, i);
        if (s)
            changeProtocolAgentParent(s, s);
    }
    return rc;
}

extern "C" int addZENTProtocolAgentCommand(ZENTProtocolAgent *agent, const ZENTProtocolCommand *command)
{
    // A command without a receive handler is refused here, and so is the reserved code 0x7fff,
    // which in a header means that no command is named.
    if (!agent || !command || command->code == ZENT_PROTOCOL_NO_COMMAND || !command->receive ||
        !agent->commands.sortedAdd)
        return -1;
    if (hasProtocolCommand(agent, command->code))
        return -1;
    const int rc = agent->commands.sortedAdd(&agent->commands, command);
    if (rc == 0) {
        // The back pointer is written to the stored record, found again by its code, because the
        // caller's command is const and is not the one handed to the handlers later.
        ZENTProtocolCommand *stored = getProtocolAgentCommand(agent, command->code);
        if (stored)
            stored->agent = agent;
    }
    return rc;
}

extern "C" int initZENTProtocolCommand(ZENTProtocolCommand *command, int code, ZENTProtocolReceiveFunc receive)
{
    // The code is not checked against the 16-bit range here. Both actions start as null, in which
    // case translate returns the handler's own result.
    if (!command || code == ZENT_PROTOCOL_NO_COMMAND || !receive)
        return -1;
    command->code = code;
    command->receive = receive;
    command->agent = nullptr;
    command->defaultAction = nullptr;
    command->action = nullptr;
    return 0;
}

extern "C" int destroyZENTProtocolCommand(ZENTProtocolCommand *command)
{
    if (!command)
        return -1;
    command->code = ZENT_PROTOCOL_NO_COMMAND;
    command->receive = nullptr;
    command->defaultAction = nullptr;
    command->action = nullptr;
    return 0;
}

extern "C" int setProtocolAgentCommandAction(ZENTProtocolAgent *agent, int count,
                                             const ProtocolCommandActionEntry *table)
{
    // The count may not exceed the number of registered commands, and a closing 0x7fff entry
    // counts too if the caller includes it.
    if (!agent || !table || count <= 0 || cmdCount(agent) < count)
        return -1;
    for (int i = 0; i < count; ++i) {
        // The cast folds both ways of writing a negative code into one: 0xFFFF and -1 both become
        // -1, the form in which hdrCode delivers it.
        const int code = static_cast<int16_t>(static_cast<uint16_t>(table[i].code));
        // 0x7fff marks the end of a table: what came before stays applied.
        if (code == ZENT_PROTOCOL_NO_COMMAND)
            return 0;
        ZENTProtocolCommand *c = getProtocolAgentCommand(agent, code);
        // An unknown code stops the loop with an error, but the entries before it stay applied. A
        // null action in the table is accepted and makes the command fall back to its
        // defaultAction.
        if (!c)
            return -1;
        c->action = table[i].action;
    }
    return 0;
}

extern "C" int resetProtocolAgentCommandAction(ZENTProtocolAgent *agent, ZENTProtocolActionFunc value)
{
    if (!agent)
        return -1;
    const int ncmd = cmdCount(agent);
    for (int i = 0; i < ncmd; ++i) {
        ZENTProtocolCommand *c = cmdAt(agent, i);
        if (c)
            c->action = value;
    }
    return 0;
}

// Reaches the agent's own commands and those of its direct sub-protocols, but not the levels below
// them. Null restores the default actions.
extern "C" int resetProtocolAgentAction(ZENTProtocolAgent *agent, ZENTProtocolActionFunc value)
{
    if (!agent)
        return -1;
    resetProtocolAgentCommandAction(agent, value);
    const int nsub = subCount(agent);
    for (int i = 0; i < nsub; ++i) {
        ZENTProtocolAgent *s = subAt(agent, i);
        if (s)
            resetProtocolAgentCommandAction(s, value);
    }
    return 0;
}

extern "C" int ripProtocolMsgHeader(ProtocolMsgTxRxArg *msg)
{
    if (!msg || !msg->data || msg->length < kCmdHdr)
        return -1;
    uint8_t *b = static_cast<uint8_t *>(msg->data);
    // Source and target overlap, hence memmove. A message of exactly eight bytes is valid and ends
    // up with length 0.
    std::memmove(b, b + kCmdHdr, static_cast<size_t>(msg->length - kCmdHdr));
    msg->length -= kCmdHdr;
    return 0;
}

extern "C" int showProtocolMsgTxRxArg(const ProtocolMsgTxRxArg *msg)
{
    return (msg && msg->data) ? 0 : -1;
}

// The tag word never becomes an address: a tag turned into a pointer would
// send a datagram through whatever it happened to hold.
extern "C" int msgArgToCommPathTxRxArg(const ProtocolMsgTxRxArg *msg, CommPathTxRxArg *arg)
{
    if (!msg || !arg)
        return -1;
    arg->address = nullptr;
    arg->buffer = msg->data;
    arg->length = msg->length;
    return 0;
}

extern "C" int commPathArgToMsgTxRxArg(const CommPathTxRxArg *arg, ProtocolMsgTxRxArg *msg)
{
    if (!arg || !msg)
        return -1;
    // The data pointer is shared, not duplicated, so both records refer to the same buffer and it
    // must outlive them.
    msg->tag = 0;
    msg->data = arg->buffer;
    msg->length = arg->length;
    return 0;
}

// ---------------------------------------------------------------------------
// Message operations

extern "C" int capsulateProtocolAgent(ZENTProtocolAgent *agent, int subProtocolId, int code,
                                      uint8_t *buffer, int length, int *capacity, int mode)
{
    // On entry capacity is the full size of the buffer, and on success it becomes the message
    // length. The payload starts at offset 0 and must already be in link order, since only headers
    // are converted from here on.
    if (!agent || !buffer || !capacity || length < 0 || *capacity <= length)
        return -1;
    if (subProtocolId == ZENT_PROTOCOL_NO_ID && code == ZENT_PROTOCOL_NO_COMMAND)
        return -1;
    // The target must be registered with this agent, so a message that this tree could not
    // dispatch itself is not built.
    if (code != ZENT_PROTOCOL_NO_COMMAND && !hasProtocolCommand(agent, code))
        return -1;
    if (subProtocolId != ZENT_PROTOCOL_NO_ID && !hasSubProtocol(agent, subProtocolId))
        return -1;
    const int room = *capacity - length;

    if (agent->parent) {
        if (room <= 3 || !agent->parent->capsulate)
            return -1;
        // The bytes are shifted before the header is written over their old place. The parent then
        // gets this agent's id and no command, so each level adds its header in front: a 20-byte
        // payload sent by child 2 of root 5 grows to 24 bytes here and to 32 at the root, whose
        // header reads 5, 2, 0x7fff, 32.
        std::memmove(buffer + kSubHdr, buffer, static_cast<size_t>(length));
        writeSubHeader(buffer, subProtocolId, code);
        return agent->parent->capsulate(agent->parent, agent->id, ZENT_PROTOCOL_NO_COMMAND, buffer,
                                        length + kSubHdr, capacity, mode);
    }

    if (room <= 7)
        return -1;
    int total;
    if (agent->id != ZENT_PROTOCOL_NO_ID) {
        std::memmove(buffer + kCmdHdr, buffer, static_cast<size_t>(length));
        total = length + kCmdHdr;
        writeCommandHeader(buffer, agent->id, subProtocolId, code, static_cast<uint32_t>(total));
    } else {
        // A root without an id adds no level: the child's sub-command header
        // becomes the rest of the command header.
        if (length < kSubHdr)
            return -1;
        // Both fields are read before writeCommandHeader overwrites them. With the same 24 bytes
        // from child 2, the child's four-byte header is replaced by the eight-byte one, giving 28
        // bytes and a header of 2, 127, the command code and 28.
        const uint8_t childSub = buffer[1];
        const uint16_t childCode = loadHost16(buffer + 2);
        std::memmove(buffer + kCmdHdr, buffer + kSubHdr, static_cast<size_t>(length - kSubHdr));
        total = length + kSubHdr;
        writeCommandHeader(buffer, subProtocolId, childSub, childCode, static_cast<uint32_t>(total));
    }
    *capacity = total;
    // Runs last, because the conversion first checks the finished header in host order, including
    // the total length.
    if (agent->headerToNetwork) {
        if (agent->headerToNetwork(agent, buffer, total, mode) != 0)
            return -1;
        return *capacity;
    }
    return total;
}

extern "C" int translateProtocolAgent(ZENTProtocolAgent *agent, ProtocolMsgTxRxArg *msg, int mode)
{
    if (!agent || !msg || !msg->data || msg->length <= 0)
        return -1;
    uint8_t *b = static_cast<uint8_t *>(msg->data);
    // Only the root converts, so the levels below find host order and the bytes are not turned
    // twice. The result can be dropped because the id, length and target rules are tested again
    // below or in the child that takes the message.
    if (!agent->parent && agent->headerToHost)
        (void)agent->headerToHost(agent, b, msg->length, mode);

    if (agent->id == ZENT_PROTOCOL_NO_ID) {
        // The message is passed on unchanged, since its first byte already names the child. An id
        // with no agent gives 0, so the message is ignored rather than reported as an error,
        // unlike an unknown command code.
        ZENTProtocolAgent *sub = getProtocolAgentSubProtocol(agent, b[0]);
        if (!sub || !sub->translate)
            return 0;
        return sub->translate(sub, msg, mode);
    }

    if (msg->length < kCmdHdr || b[0] != agent->id)
        return -1;
    if (hdrLength(b) != static_cast<uint32_t>(msg->length))
        return -1;
    const int code = hdrCode(b);
    if (b[1] == ZENT_PROTOCOL_NO_ID) {
        if (code == ZENT_PROTOCOL_NO_COMMAND)
            return -1;
        ZENTProtocolCommand *cmd = getProtocolAgentCommand(agent, code);
        if (!cmd || !cmd->receive)
            return -1;
        // The handler gets the message with its eight-byte command header still in front, so the
        // payload starts at offset 8. A negative result rejects the message and no action runs.
        const int r = cmd->receive(cmd, msg, mode);
        if (r < 0)
            return -1;
        // An action set from a table wins over the default. The return value of translate is the
        // action's result, or the handler's if there is no action.
        ZENTProtocolActionFunc act = cmd->action ? cmd->action : cmd->defaultAction;
        if (!act)
            return r;
        return act(cmd, agent->owner, msg);
    }

    if (code != ZENT_PROTOCOL_NO_COMMAND)
        return -1;
    ZENTProtocolAgent *sub = getProtocolAgentSubProtocol(agent, b[1]);
    if (!sub || !sub->translate)
        return 0;
    // Folding needs the first sub-command header to be there.
    if (msg->length < kCmdHdr + kSubHdr)
        return -1;
    // The sub-command header at offset 8 is read first, since the move below overwrites it. It is
    // then merged into the command header: 5, 2, 0x7fff, 32 followed by 0, 127, code becomes 2,
    // 127, code, 28, and the 20 payload bytes move from offset 12 to 8. The child therefore sees a
    // complete message of its own. The buffer is changed for good, so it can be translated only
    // once.
    const uint8_t nextSub = b[9];
    const uint16_t nextCode = loadHost16(b + 10);
    const int newLength = msg->length - kSubHdr;
    // The child's id must be copied out of byte 1 before that byte takes the next sub id.
    b[0] = b[1];
    b[1] = nextSub;
    storeHost16(b + 2, nextCode);
    storeHost32(b + 4, static_cast<uint32_t>(newLength));
    std::memmove(b + kCmdHdr, b + kCmdHdr + kSubHdr, static_cast<size_t>(msg->length - kCmdHdr - kSubHdr));
    msg->length = newLength;
    return sub->translate(sub, msg, mode);
}

extern "C" int headerToHostProtocolAgent(ZENTProtocolAgent *agent, uint8_t *buffer, int length, int mode)
{
    // Only bytes that are there are converted.
    if (!buffer || length < kCmdHdr)
        return -1;
    // An invalid mode is not an error here: the header is checked as it stands, without
    // conversion.
    const bool convert = modeValid(mode);
    if (convert)
        headerToHost(buffer, kCmdHdr, mode);
    // The check follows the conversion because it compares host-order fields. On failure the first
    // eight bytes stay converted.
    if (!commandHeaderValid(agent, buffer, length))
        return -1;
    if (buffer[1] == ZENT_PROTOCOL_NO_ID)
        return 0;
    // Each sub-command header must be converted before its sub id can show whether another one
    // follows. The walk stops at id 127, or when fewer than four bytes remain, so it does not read
    // past the message.
    for (int off = kCmdHdr; length - off >= kSubHdr; off += kSubHdr) {
        if (convert)
            headerToHost(buffer + off, kSubHdr, mode);
        if (buffer[off + 1] == ZENT_PROTOCOL_NO_ID)
            break;
    }
    return 0;
}

extern "C" int headerToNetworkProtocolAgent(ZENTProtocolAgent *agent, uint8_t *buffer, int length, int mode)
{
    if (!buffer || length < kCmdHdr)
        return -1;
    // Here the check precedes the conversion, as the fields are in host order only until then; a
    // refused message is left unchanged.
    if (!commandHeaderValid(agent, buffer, length))
        return -1;
    const bool convert = modeValid(mode);
    // Read before the conversion, which in modes 1 and 2 moves the sub id away from byte 1. The
    // loop saves each id for the same reason.
    const bool chain = buffer[1] != ZENT_PROTOCOL_NO_ID;
    if (convert)
        headerToNetwork(buffer, kCmdHdr, mode);
    if (!chain)
        return 0;
    for (int off = kCmdHdr; length - off >= kSubHdr; off += kSubHdr) {
        const uint8_t id = buffer[off + 1];
        if (convert)
            headerToNetwork(buffer + off, kSubHdr, mode);
        if (id == ZENT_PROTOCOL_NO_ID)
            break;
    }
    return 0;
}

extern "C" int initZENTProtocolLeafAgent(ZENTProtocolAgent *agent, void *owner, uint8_t id,
                                         int commandCapacity, const ZENTProtocolCommand *table,
                                         int count)
{
    if (!agent || count < 0 || (count > 0 && !table))
        return -1;
    ZENTProtocolAgentConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.id = id;
    cfg.subProtocolCapacity = 0;
    cfg.commandCapacity = commandCapacity;
    cfg.owner = owner;
    cfg.convertHeaders = 0;
    if (initZENTProtocolAgent(agent, &cfg) != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < count; ++i)
        rc |= addZENTProtocolAgentCommand(agent, &table[i]);
    if (rc != 0) {
        destroyZENTProtocolAgent(agent);
        return -1;
    }
    return 0;
}
