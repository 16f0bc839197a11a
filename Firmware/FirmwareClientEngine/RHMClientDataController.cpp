// RHM client data controller: requests, replies, updates and the passes.
#include "RHMClientDataController.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "CoreConversation.h"
#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "SEDataSubscriptionGroup.h"

// Keeps two sets of variables for one simulator link: an incoming set whose values arrive in
// update messages, and an outgoing set whose values are read from the client and sent. Subscribe
// and publish requests only send a message; their variables are filed when the reply arrives,
// while local entries are filed at once without a message. Arriving updates mark values dirty for
// the subscription pass to hand to the client. The publication pass gathers outgoing values in the
// pending list, which a separate call then sends. Initialisation must come first, since it sets
// the flag the other controller calls test.
static_assert(sizeof(RHMClientDataEntry) <= RHMCLIENT_ENTRY_BYTES, "controller entry fits its slot");
// These bounds tie the entry limits to the buffers: a full chunk from sendInChunks must fit one
// message, and the reply to a full request must fit one received frame. Raising a limit or
// widening an entry has to keep them true.
static_assert(12 + 8 + 44 * RHMCLIENT_MAX_SUBSCRIBE_ENTRIES <= SIM_MSG_BUFFER_BYTES, "subscribe fits");
static_assert(PHY_HEADER_LENGTH + 12 + 8 + 52 * RHMCLIENT_MAX_SUBSCRIBE_ENTRIES <= PHY_MAX_RX_FRAME,
              "subscribe reply fits a frame");
static_assert(12 + 8 + 40 * RHMCLIENT_MAX_PUBLISH_ENTRIES <= SIM_MSG_BUFFER_BYTES, "publish fits");
static_assert(PHY_HEADER_LENGTH + 12 + 8 + 48 * RHMCLIENT_MAX_PUBLISH_ENTRIES <= PHY_MAX_RX_FRAME,
              "publish reply fits a frame");
static_assert(12 + 12 + 12 * RHMCLIENT_MAX_UPDATE_ENTRIES <= SIM_MSG_BUFFER_BYTES, "update fits");
static_assert(12 + 8 + 4 * RHMCLIENT_MAX_SUBID_ENTRIES <= SIM_MSG_BUFFER_BYTES, "sub id list fits");

namespace {

const char *const kSource = "Firmware/FirmwareClientEngine/RHMClientDataController";
constexpr int kTempCapacity = 128;
constexpr int kTempGrowth = 64;

// Holds a set's recursive mutex for a scope.
class SetLock {
public:
    explicit SetLock(ZENTDataSubscription *set) : set_(set) { lockZENTDataSubscription(set_); }
    ~SetLock() { unlockZENTDataSubscription(set_); }
    // Not copyable, because a copy would unlock the same mutex a second time when it went out of
    // scope.
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;

private:
    ZENTDataSubscription *set_;
};

// A ZENTArray that is deleted when the scope ends.
class TempArray {
public:
    TempArray(int capacity, int growth, int elementSize)
    {
        ok_ = initZENTArray(&a_, capacity, growth, elementSize) == 0;
    }
    ~TempArray()
    {
        // Only an array that was really set up is deleted, so a failed init needs no clean-up from
        // the caller.
        if (ok_)
            deleteZENTArray(&a_);
    }
    TempArray(const TempArray &) = delete;
    TempArray &operator=(const TempArray &) = delete;
    // To be checked before get() is used, as the array is usable only after a successful init.
    bool ok() const { return ok_; }
    ZENTArray *get() { return &a_; }

private:
    ZENTArray a_;
    bool ok_ = false;
};

// Common guard of the controller calls: it accepts null and turns false again as soon as
// destruction begins.
bool ready(const RHMClientDataController *c) { return c && c->initialised == 1; }

// A name field as it may go on the wire: at most 31 characters and a NUL,
// the rest of the field zeroed.
void copyName(char *dst, const char *src)
{
    // Counting stops at 31 characters, so a source field without a NUL is not read past that
    // point, and a null source gives an all-zero field. A 40-character name keeps its first 31.
    size_t n = 0;
    if (src)
        while (n < SIM_NAME_BYTES - 1 && src[n] != '\0')
            ++n;
    // Skipped for length 0 because src may then be null, which memcpy does not allow.
    if (n)
        std::memcpy(dst, src, n);
    // Clears at least one byte, since n is at most SIM_NAME_BYTES - 1; that byte is the
    // terminator.
    std::memset(dst + n, 0, SIM_NAME_BYTES - n);
}

// Copies the bit pattern instead of converting the number: 1.0f becomes 0x3F800000, not 1. The
// sets hold values as plain words, and bitsFloat is the way back.
uint32_t floatBits(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

float bitsFloat(uint32_t w)
{
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

// Gives -1 for a null array or one whose function table is not filled in, so callers can refuse
// both along with an empty one by testing for less than 1.
int elementCount(ZENTArray *a) { return a && a->getSize ? getVArraySize(a) : -1; }

// ---- Sending ---------------------------------------------------------------

// Builds one message with gen(request) and hands it to the owner.
template <typename Request, typename Gen>
int generateAndSend(RHMClientDataController *c, Gen gen, const Request *request)
{
    // Without a send callback every request fails here, before a message is built.
    if (!c->send)
        return -1;
    uint8_t buffer[RHMCLIENT_FRAME_BUFFER_BYTES];
    int mode = -1;
    int capacity = SIM_MSG_BUFFER_BYTES;
    // The generator fills in the mode and returns the message length; zero or less means that
    // nothing was built and nothing is sent.
    const int n = gen(c->simAgent, &mode, request, buffer, &capacity);
    if (n <= 0)
        return -1;
    // The message points into this function's stack buffer, so the send callback must be finished
    // with the bytes, or have copied them, when it returns.
    ProtocolMsgTxRxArg msg = {0, buffer, n};
    const int r = c->send(c->owner, 1, mode, &msg);
    // Any non-negative result of the callback counts as success and becomes 0, which lets callers
    // combine results with a bitwise or.
    return r < 0 ? -1 : 0;
}

// Sends the elements of `all` in messages of at most `most` entries; the
// request record points at the array each message uses.
template <typename Request, typename Gen>
int sendInChunks(RHMClientDataController *c, Gen gen, Request request, ZENTArray *Request::*field,
                 ZENTArray *all, int most)
{
    // An empty list is an error here; sendUpdates, for which having nothing to send is normal,
    // tests for that before calling.
    const int count = elementCount(all);
    if (count <= 0)
        return -1;
    // A list that fits in one message is used directly, without a copy.
    if (count <= most) {
        request.*field = all;
        return generateAndSend(c, gen, &request);
    }
    const int size = getVArrayElementSize(all);
    int r = 0;
    // With 70 elements and a limit of 30, the starts are 0, 30 and 60 and the chunks hold 30, 30
    // and 10 elements.
    for (int start = 0; start < count; start += most) {
        const int n = count - start < most ? count - start : most;
        TempArray chunk(n, 0, size);
        // Leaving here does not take back the chunks already sent, so -1 can also mean that part
        // of the list went out.
        if (!chunk.ok())
            return -1;
        for (int i = 0; i < n; ++i)
            if (chunk.get()->add(chunk.get(), -1, all->get(all, start + i)) != 0)
                return -1;
        request.*field = chunk.get();
        // Results are 0 or -1, so the or keeps any failure while the remaining chunks are still
        // sent.
        r |= generateAndSend(c, gen, &request);
    }
    return r;
}

// Copies the plain ID list into an array because the generators take their entries from one. The
// flag picks only the kind of message; the local sets are not touched.
int sendSubIds(RHMClientDataController *c, bool unsubscribe, int count, const int32_t *ids)
{
    TempArray a(count, 0, sizeof(int32_t));
    if (!a.ok())
        return -1;
    for (int i = 0; i < count; ++i)
        if (a.get()->add(a.get(), -1, &ids[i]) != 0)
            return -1;
    SimSubIdRequest req = {c->simKey, nullptr};
    if (unsubscribe)
        return sendInChunks(c, m_g_unsubscribe_simulator, req, &SimSubIdRequest::subIds, a.get(),
                            RHMCLIENT_MAX_SUBID_ENTRIES);
    return sendInChunks(c, m_g_unpublish_simulator, req, &SimSubIdRequest::subIds, a.get(),
                        RHMCLIENT_MAX_SUBID_ENTRIES);
}

// Integer words for entries of non-zero scale, then one update (or more).
int sendUpdates(RHMClientDataController *c, ZENTArray *entries)
{
    // Nothing to send counts as success, so a pending list left empty by a quiet pass is no error.
    const int count = elementCount(entries);
    if (count <= 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        SimUpdateEntry *e = static_cast<SimUpdateEntry *>(entries->get(entries, i));
        // The conversion is done in place: entries of non-zero scale must hold a float on entry
        // and hold the integer word afterwards. Entries of scale 0 keep their float bits.
        if (e && e->scale != 0)
            e->value = coreconvScaledValueWord(e->scale, e->value.f);
    }
    SimUpdateRequest req = {c->simKey, 0, nullptr};
    return sendInChunks(c, m_g_update_simulator, req, &SimUpdateRequest::entries, entries,
                        RHMCLIENT_MAX_UPDATE_ENTRIES);
}

// ---- Sets ----------------------------------------------------------------------

int initSet(ZENTDataSubscription *set, SchedulerTimer *timer)
{
    // Both sets get the same configuration. The SE group functions given here are what makes it
    // valid to cast their groups to ZENTSEDataSubscriptionGroup elsewhere.
    const ZENTDataSubscriptionConfig cfg = {SE_GROUP_TYPE,
                                            RHMCLIENT_ENTRY_BYTES,
                                            DATASUB_SET_PLAIN,
                                            128,
                                            -1,
                                            -1,
                                            SE_GROUP_CONFIGURED_SIZE,
                                            0,
                                            initZENTSEDataSubscriptionGroup,
                                            destroyZENTSEDataSubscriptionGroup,
                                            addSEDataSubscriptionToGroup,
                                            delSEDataSubscriptionFromGroup};
    if (initZENTDataSubscriptionAgent(set, &cfg) != 0)
        return -1;
    // The groups come from a fixed table and are in place before the timer is attached. If a step
    // fails the set is destroyed again, so the caller only has to undo what it set up itself.
    for (const DataSubscriptionGroupDef &def : zent_datactrl_simsub_grp) {
        if (set->addGroup(set, &def) < 0) {
            destroyZENTDataSubscriptionAgent(set);
            return -1;
        }
    }
    if (set->setTimer(set, timer) != 0) {
        destroyZENTDataSubscriptionAgent(set);
        return -1;
    }
    return 0;
}

// Looks a group up by its period alone; the other key fields stay zero. The result may be null and
// has to be checked.
ZENTSEDataSubscriptionGroup *groupOfPeriod(ZENTDataSubscription *set, int32_t period)
{
    const DataSubscriptionGroupDef key = {0, period, 0};
    return static_cast<ZENTSEDataSubscriptionGroup *>(getGroupZENTDataSubscriptionArray(set, &key));
}

// The cast relies on head being at the start of RHMClientDataEntry and on the set's slots being
// RHMCLIENT_ENTRY_BYTES wide. Callers hold the set's lock for as long as they use the pointer.
RHMClientDataEntry *entryOf(ZENTDataSubscription *set, int32_t subId)
{
    return reinterpret_cast<RHMClientDataEntry *>(getZENTDataSubscriptionBySubID(set, subId));
}

struct ClientIds {
    // Stays -1 when the client cannot supply an ID; the publication pass leaves out entries with a
    // negative local ID.
    int32_t localId = -1;
    int32_t integerValued = 0;
};

// Both callbacks are optional and may fail; the defaults then stand, and the variable can still be
// filed. It is called before the set's lock is taken.
ClientIds askClient(RHMClientInterface *client, const char *name)
{
    ClientIds ids;
    if (!client)
        return ids;
    if (client->variableId) {
        int32_t id = -1;
        if (client->variableId(client, name, &id) >= 0)
            ids.localId = id;
    }
    if (client->integerFlag) {
        int32_t flag = 0;
        // Brought down to exactly 0 or 1 because the publication pass compares the word with 1.
        if (client->integerFlag(client, name, &flag) >= 0)
            ids.integerValued = flag != 0 ? 1 : 0;
    }
    return ids;
}

// What one filed variable needs: the key, the period, and the words.
struct Filing {
    const char *alias;   // may be empty
    const char *name;
    int32_t *period;     // in: requested, out: used
    int32_t mode;
    uint32_t value;
    int32_t scale;
};

// Adds (or moves) the variable in the set and stores the controller's
// words; the caller holds the set's lock. The sub ID, or -1.
int fileEntry(ZENTDataSubscription *set, const Filing &f, const ClientIds &ids)
{
    DataSubscriptionIDInfo key;
    std::memset(&key, 0, sizeof key);
    key.subId = -1;
    copyName(key.alias, f.alias);
    copyName(key.name, f.name);
    key.variableKey = DATASUB_NO_KEY;
    const int id = set->add(set, f.period, &key);
    if (id < 0)
        return -1;
    RHMClientDataEntry *e = entryOf(set, id);
    // The group is looked up by the period stored in the entry, because the set may use another
    // period than the one requested.
    ZENTSEDataSubscriptionGroup *g = e ? groupOfPeriod(set, e->head.group) : nullptr;
    if (!e || !g)
        return -1;
    e->head.mode = f.mode;
    e->localId = ids.localId;
    e->integerValued = ids.integerValued;
    // dirty is left as it is (a negative word is not stored).
    const SEGroupValues v = {ids.localId, f.value, -1, f.scale};
    if (g->set(g, id, &v) != 0)
        return -1;
    return id;
}

// Gives the client the sub ID first and then the starting value. It runs after the set's lock is
// released, and also for names the client does not know, so localId can be -1.
void tellClient(RHMClientInterface *client, bool incoming, const char *name, int32_t localId, int32_t subId,
                uint32_t value)
{
    if (!client)
        return;
    RHMClientSetSubIdFunc tell = incoming ? client->setSubscriptionId : client->setPublicationId;
    if (tell)
        tell(client, name, localId, subId);
    if (client->setValues)
        client->setValues(client, 1, &localId, &value);
}

int removeById(ZENTDataSubscription *set, int32_t subId)
{
    if (subId < 0)
        return -1;
    // The lock spans both lookup and removal, so the entry cannot change between building the key
    // and using it.
    SetLock hold(set);
    RHMClientDataEntry *e = entryOf(set, subId);
    if (!e)
        return -1;
    DataSubscriptionIDInfo key;
    std::memset(&key, 0, sizeof key);
    key.subId = subId;
    key.variableKey = e->head.variableKey;
    // The key gets its own copies of the names, so it does not depend on the entry while that is
    // being removed.
    std::memcpy(key.alias, e->head.alias, sizeof key.alias);
    std::memcpy(key.name, e->head.name, sizeof key.name);
    return set->remove(set, &key) == 0 ? 0 : -1;
}

// Returns the alias, not the name. For entries filed from replies the two are equal, but a local
// entry without an alias gives an empty string and still succeeds. The buffer must have
// SIM_NAME_BYTES bytes, since the whole field is written.
int idToName(ZENTDataSubscription *set, int32_t subId, char *buffer)
{
    if (!buffer)
        return -1;
    SetLock hold(set);
    RHMClientDataEntry *e = entryOf(set, subId);
    if (!e)
        return -1;
    copyName(buffer, e->head.alias);
    return 0;
}

// Writes the ID only when the name is found; on failure the caller's word is left as it was.
int nameToId(ZENTDataSubscription *set, const char *name, int32_t *subId)
{
    if (!name || !subId)
        return -1;
    SetLock hold(set);
    DataSubscriptionEntry *e = getZENTDataSubscriptionByVarname(set, name);
    if (!e)
        return -1;
    *subId = e->subId;
    return 0;
}

// Payload check for reply actions: the handler has matched the count to
// the length, but the action is public and checks again before reading.
bool payloadHolds(const ProtocolMsgTxRxArg *msg, int headBytes, int entryBytes)
{
    if (!msg || !msg->data || msg->length < headBytes)
        return false;
    int32_t count;
    // The count is the last word of the head, hence headBytes - 4; memcpy avoids depending on the
    // payload's alignment.
    std::memcpy(&count, static_cast<const uint8_t *>(msg->data) + headBytes - 4, sizeof count);
    if (count < 0)
        return false;
    // Worked out in 64 bits so that a huge count cannot wrap round to a matching length. For a
    // head of 8 and entries of 52 bytes, a count of 2 needs exactly 112 bytes; a shorter or longer
    // payload is refused.
    return static_cast<int64_t>(headBytes) + static_cast<int64_t>(count) * entryBytes == msg->length;
}

template <typename Record>
int fileReply(RHMClientDataController *c, bool incoming, ZENTArray *records)
{
    ZENTDataSubscription *set = incoming ? &c->incoming : &c->outgoing;
    const int n = getVArraySize(records);
    int last = -1;
    for (int i = 0; i < n; ++i) {
        const Record *r = static_cast<const Record *>(records->get(records, i));
        if (!r)
            return -1;
        char name[SIM_NAME_BYTES];
        copyName(name, r->name);
        const ClientIds ids = askClient(c->client, name);
        // A copy, because filing may write the period actually used back through the pointer.
        int32_t period = r->group;
        const Filing f = {name, name, &period, incoming ? RHMCLIENT_MODE_INCOMING : RHMCLIENT_MODE_ON_CHANGE,
                          floatBits(r->value.f), r->scale};
        int id;
        {
            // Only the filing is locked; the client is asked before and told after, so its
            // callbacks do not run under the lock here.
            SetLock hold(set);
            id = fileEntry(set, f, ids);
        }
        if (id < 0) {
            LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                      "%s reply entry %d (%.31s, period %d) refused: the rest of the reply is dropped\n",
                      incoming ? "Subscribe" : "Publish", i, name, (int)r->group);
            return -1;
        }
        tellClient(c->client, incoming, name, ids.localId, id, floatBits(r->value.f));
        last = id;
    }
    return last;
}

} // namespace

extern "C" {

// ---- Set-up ----------------------------------------------------------------------

int initRHMClientDataController(RHMClientDataController *c, const RHMClientDataControllerConfig *config)
{
    if (!c || !config || !config->timer)
        return -1;
    // Clearing everything also keeps the initialised flag at 0 until the last step, so a
    // controller whose set-up failed is refused by the other calls.
    std::memset(c, 0, sizeof *c);
    c->simRef = config->simRef;
    c->simKey = config->simKey;
    c->timerPeriod = config->timerPeriod;
    c->timer = config->timer;
    c->spare = config->spare;
    c->client = config->client;
    c->owner = config->owner;
    c->send = config->send;
    c->simAgent = config->simAgent;
    // The steps below undo the earlier ones in reverse order when they fail, so a failed call
    // leaves nothing allocated. client and send may be null: lookups then give defaults and
    // sending fails.
    if (initZENTArray(&c->pending, kTempCapacity, kTempGrowth, sizeof(SimUpdateEntry)) != 0)
        return -1;
    if (initSet(&c->incoming, c->timer) != 0) {
        deleteZENTArray(&c->pending);
        return -1;
    }
    if (initSet(&c->outgoing, c->timer) != 0) {
        destroyZENTDataSubscriptionAgent(&c->incoming);
        deleteZENTArray(&c->pending);
        return -1;
    }
    c->initialised = 1;
    return 0;
}

int destroyRHMClientDataController(RHMClientDataController *c)
{
    if (!ready(c))
        return -1;
    // Cleared before anything is released, so that later calls, including a second destroy, are
    // refused. The remaining steps all run even if one fails.
    c->initialised = 0;
    int r = deleteZENTArray(&c->pending);
    r |= destroyZENTDataSubscriptionAgent(&c->incoming);
    r |= destroyZENTDataSubscriptionAgent(&c->outgoing);
    return r;
}

// ---- Requests ------------------------------------------------------------------------

int rhmclictrlSubscribeSimulator(RHMClientDataController *c, int32_t simKey, ZENTArray *entries)
{
    // The element size is checked because the array's storage is read below as plain
    // SimSubscriptionEntry records; another size would misplace every record after the first.
    if (!ready(c) || simKey != c->simKey || elementCount(entries) < 1 ||
        getVArrayElementSize(entries) != sizeof(SimSubscriptionEntry))
        return -1;
    return addRHMClientDataControllerDataSESubscription(
        c, getVArraySize(entries), static_cast<const SimSubscriptionEntry *>(getAllFromVArray(entries)));
}

int rhmclictrlPublishSimulator(RHMClientDataController *c, int32_t simKey, ZENTArray *entries)
{
    if (!ready(c) || simKey != c->simKey || elementCount(entries) < 1 ||
        getVArrayElementSize(entries) != sizeof(SimPublicationEntry))
        return -1;
    return addRHMClientDataControllerDataSEPublication(
        c, getVArraySize(entries), static_cast<const SimPublicationEntry *>(getAllFromVArray(entries)));
}

int rhmclictrlUpdateSimulator(RHMClientDataController *c, int32_t simKey, int32_t marker, ZENTArray *entries)
{
    (void)marker;
    if (!ready(c) || simKey != c->simKey || elementCount(entries) < 1 ||
        getVArrayElementSize(entries) != sizeof(SimUpdateEntry))
        return -1;
    return addRHMClientDataControllerDataSEUpdate(
        c, getVArraySize(entries), static_cast<const SimUpdateEntry *>(getAllFromVArray(entries)));
}

// Deletes the IDs one at a time, so each goes out in a message of its own and a failing ID does
// not stop the rest. An empty list is accepted and gives 0.
static int forEachId(RHMClientDataController *c, int32_t simKey, ZENTArray *ids,
                     int (*del)(RHMClientDataController *, int, const int32_t *))
{
    if (!ready(c) || simKey != c->simKey || elementCount(ids) < 0 ||
        getVArrayElementSize(ids) != sizeof(int32_t))
        return -1;
    int r = 0;
    const int n = getVArraySize(ids);
    for (int i = 0; i < n; ++i) {
        int32_t id;
        std::memcpy(&id, ids->get(ids, i), sizeof id);
        r |= del(c, 1, &id);
    }
    return r;
}

int rhmclictrlUnsubscribeSimulator(RHMClientDataController *c, int32_t simKey, ZENTArray *subIds)
{
    return forEachId(c, simKey, subIds, delRHMClientDataControllerDataSESubscription);
}

int rhmclictrlUnpublishSimulator(RHMClientDataController *c, int32_t simKey, ZENTArray *subIds)
{
    return forEachId(c, simKey, subIds, delRHMClientDataControllerDataSEPublication);
}

int rhmclictrlPauseSimulator(RHMClientDataController *c, int32_t simKey, const SimPauseRequest *request)
{
    // A pause changes nothing in the sets; it is only checked against the link's key and passed
    // on.
    if (!ready(c) || simKey != c->simKey || !request)
        return -1;
    return generateAndSend(c, m_g_pause_simulator, request);
}

// ---- SE functions -----------------------------------------------------------------------

int addRHMClientDataControllerDataSESubscription(RHMClientDataController *c, int count,
                                                 const SimSubscriptionEntry *entries)
{
    if (!ready(c) || count < 1 || !entries)
        return -1;
    TempArray a(count, 0, sizeof(SimSubscriptionEntry));
    if (!a.ok())
        return -1;
    for (int i = 0; i < count; ++i) {
        SimSubscriptionEntry e;
        e.simTag = entries[i].simTag;
        e.group = entries[i].group;
        e.reserved = entries[i].reserved;
        // Names are copied afresh so that bytes after the NUL in the caller's field do not reach
        // the message.
        copyName(e.name, entries[i].name);
        if (a.get()->add(a.get(), -1, &e) != 0)
            return -1;
    }
    SimSubscribeRequest req = {c->simKey, nullptr};
    return sendInChunks(c, m_g_subscribe_simulator, req, &SimSubscribeRequest::entries, a.get(),
                        RHMCLIENT_MAX_SUBSCRIBE_ENTRIES);
}

int addRHMClientDataControllerDataSEPublication(RHMClientDataController *c, int count,
                                                const SimPublicationEntry *entries)
{
    if (!ready(c) || count < 1 || !entries)
        return -1;
    TempArray a(count, 0, sizeof(SimPublicationEntry));
    if (!a.ok())
        return -1;
    for (int i = 0; i < count; ++i) {
        SimPublicationEntry e;
        e.simTag = entries[i].simTag;
        e.group = entries[i].group;
        copyName(e.name, entries[i].name);
        if (a.get()->add(a.get(), -1, &e) != 0)
            return -1;
    }
    SimPublishRequest req = {c->simKey, nullptr};
    return sendInChunks(c, m_g_publish_simulator, req, &SimPublishRequest::entries, a.get(),
                        RHMCLIENT_MAX_PUBLISH_ENTRIES);
}

static int delSE(RHMClientDataController *c, bool incoming, int count, const int32_t *subIds)
{
    if (!ready(c) || count < 1 || !subIds)
        return -1;
    // The local entries are removed whether or not the message could be sent, so -1 may still mean
    // that they are gone from the set.
    int r = sendSubIds(c, incoming, count, subIds);
    ZENTDataSubscription *set = incoming ? &c->incoming : &c->outgoing;
    for (int i = 0; i < count; ++i)
        r |= removeById(set, subIds[i]);
    return r;
}

int delRHMClientDataControllerDataSESubscription(RHMClientDataController *c, int count, const int32_t *subIds)
{
    return delSE(c, true, count, subIds);
}

int delRHMClientDataControllerDataSEPublication(RHMClientDataController *c, int count, const int32_t *subIds)
{
    return delSE(c, false, count, subIds);
}

int addRHMClientDataControllerDataSEUpdate(RHMClientDataController *c, int count, const SimUpdateEntry *entries)
{
    if (!ready(c))
        return -1;
    // No count together with no entries asks for the pending list to be sent; just one of the two
    // missing is an error.
    if (count < 1 || !entries) {
        if (count < 1 && !entries)
            return sendUpdates(c, &c->pending) < 0 ? -1 : 0;
        return -1;
    }
    // A working copy is needed because sendUpdates converts scaled values in place, while the
    // caller's entries are const.
    TempArray a(count, 0, sizeof(SimUpdateEntry));
    if (!a.ok())
        return -1;
    for (int i = 0; i < count; ++i)
        if (a.get()->add(a.get(), -1, &entries[i]) != 0)
            return -1;
    return sendUpdates(c, a.get()) < 0 ? -1 : 0;
}

// Sends what the last publication pass gathered. Call it once after each pass: scaled entries are
// converted in place, and the list is emptied only when the next pass starts.
int sendRHMClientDataControllerPendingUpdates(RHMClientDataController *c)
{
    if (!ready(c))
        return -1;
    return sendUpdates(c, &c->pending) < 0 ? -1 : 0;
}

// Stores arriving values and marks them dirty, but does not call the client; the subscription pass
// does that. Returns how many were stored, which can be 0 for a valid message.
int seUpdateRHMClientData(RHMClientDataController *c, int32_t simKey, int32_t updated, ZENTArray *entries)
{
    (void)updated;
    if (!ready(c) || simKey != c->simKey || elementCount(entries) < 1 ||
        getVArrayElementSize(entries) != sizeof(SimUpdateEntry))
        return -1;
    const int n = getVArraySize(entries);
    int stored = 0, unknown = 0;
    int32_t firstUnknown = -1;
    {
        SetLock hold(&c->incoming);
        for (int i = 0; i < n; ++i) {
            const SimUpdateEntry *u = static_cast<const SimUpdateEntry *>(entries->get(entries, i));
            // Negative IDs are skipped silently and are not counted as unknown.
            if (!u || u->subId < 0)
                continue;
            RHMClientDataEntry *e = entryOf(&c->incoming, u->subId);
            ZENTSEDataSubscriptionGroup *g = e ? groupOfPeriod(&c->incoming, e->head.group) : nullptr;
            // Dirty is set to 1 for the subscription pass, and the scale of -1 leaves the filed
            // scale as it is.
            const SEGroupValues v = {e ? e->localId : -1, floatBits(u->value.f), 1, -1};
            if (!g || g->set(g, u->subId, &v) != 0) {
                if (unknown++ == 0)
                    firstUnknown = u->subId;
                continue;
            }
            ++stored;
        }
    }
    // One line covers the whole message, however many IDs were unknown, and it is written after
    // the lock is released.
    if (unknown)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Update for %d unknown sub id(s) (first %d) dropped\n", unknown, (int)firstUnknown);
    return stored;
}

// ---- Local entries ---------------------------------------------------------------------

static int addLocal(RHMClientDataController *c, bool incoming, const RHMClientDataDescriptor *d)
{
    if (!ready(c) || !d || !d->name || !d->group)
        return -1;
    int32_t mode = RHMCLIENT_MODE_INCOMING;
    if (!incoming) {
        // The requested word chooses the mode: a request for a group of its
        // own files the variable in group 0, where the passes leave it.
        if (*d->group != 0) {
            // The caller's group word is both input and output. DATASUB_NO_KEY gives a variable
            // that is never sent, another non-zero word gives one sent whenever its group is
            // processed, and both change the word to 0. A word of 0 means send on change, in the
            // default group if one is given.
            mode = *d->group == DATASUB_NO_KEY ? RHMCLIENT_MODE_NEVER : RHMCLIENT_MODE_ALWAYS;
            *d->group = 0;
        } else {
            mode = RHMCLIENT_MODE_ON_CHANGE;
            if (d->defaultGroup)
                *d->group = *d->defaultGroup;
        }
    }
    char name[SIM_NAME_BYTES];
    copyName(name, d->name);
    const ClientIds ids = askClient(c->client, name);
    const uint32_t value = d->value ? *d->value : 0;
    const Filing f = {d->alias ? d->alias : "", name, d->group, mode, value, d->scale ? *d->scale : 0};
    ZENTDataSubscription *set = incoming ? &c->incoming : &c->outgoing;
    int id;
    {
        SetLock hold(set);
        id = fileEntry(set, f, ids);
    }
    if (id < 0)
        return -1;
    tellClient(c->client, incoming, name, ids.localId, id, value);
    return id;
}

// Files into the incoming set although it is called a publication: here the names are the reverse
// of the SE functions, whose publications are outgoing.
int addRHMClientDataControllerDataPublication(RHMClientDataController *c, const RHMClientDataDescriptor *d)
{
    return addLocal(c, true, d);
}

int addRHMClientDataControllerDataSubscription(RHMClientDataController *c, const RHMClientDataDescriptor *d)
{
    return addLocal(c, false, d);
}

// Removes only the local entry; unlike the SE delete functions it sends no message.
int delRHMClientDataControllerDataPublication(RHMClientDataController *c, int32_t subId)
{
    return ready(c) ? removeById(&c->incoming, subId) : -1;
}

int delRHMClientDataControllerDataSubscription(RHMClientDataController *c, int32_t subId)
{
    return ready(c) ? removeById(&c->outgoing, subId) : -1;
}

// ---- Maps ---------------------------------------------------------------------------------

int rhmclictrlSimulatorSubscriptionIDToName(RHMClientDataController *c, int32_t subId, char *buffer)
{
    return ready(c) ? idToName(&c->incoming, subId, buffer) : -1;
}

int rhmclictrlSimulatorSubscriptionNameToID(RHMClientDataController *c, const char *name, int32_t *subId)
{
    return ready(c) ? nameToId(&c->incoming, name, subId) : -1;
}

int rhmclictrlSimulatorPublicationIDToName(RHMClientDataController *c, int32_t subId, char *buffer)
{
    return ready(c) ? idToName(&c->outgoing, subId, buffer) : -1;
}

int rhmclictrlSimulatorPublicationNameToID(RHMClientDataController *c, const char *name, int32_t *subId)
{
    return ready(c) ? nameToId(&c->outgoing, name, subId) : -1;
}

// ---- Actions ------------------------------------------------------------------------------

int actRHMClientDataControllerSubscribeSimulatorReply(ZENTProtocolCommand *command, RHMClientDataController *c,
                                                      ProtocolMsgTxRxArg *msg)
{
    if (!findSimProtocolAgent(command, nullptr) || !ready(c) || !payloadHolds(msg, 8, 52))
        return -1;
    TempArray records(kTempCapacity, kTempGrowth, sizeof(SimSubscribeReplyEntry));
    if (!records.ok())
        return -1;
    CoreconvEntriesOut out = {0, records.get()};
    if (coreconvSubscribeSimulatorReply(msg->data, &out) != 0)
        return -1;
    const int r = fileReply<SimSubscribeReplyEntry>(c, true, records.get());
    // Set once the records have been handled, even if one was refused; the earlier error returns
    // leave the length unchanged.
    msg->length = 0;
    return r;
}

int actRHMClientDataControllerPublishSimulatorReply(ZENTProtocolCommand *command, RHMClientDataController *c,
                                                    ProtocolMsgTxRxArg *msg)
{
    if (!findSimProtocolAgent(command, nullptr) || !ready(c) || !payloadHolds(msg, 8, 48))
        return -1;
    TempArray records(kTempCapacity, kTempGrowth, sizeof(SimPublishReplyEntry));
    if (!records.ok())
        return -1;
    CoreconvEntriesOut out = {0, records.get()};
    if (coreconvPublishSimulatorReply(msg->data, &out) != 0)
        return -1;
    const int r = fileReply<SimPublishReplyEntry>(c, false, records.get());
    msg->length = 0;
    return r;
}

int actRHMClientDataControllerUpdateSimulator(ZENTProtocolCommand *command, RHMClientDataController *c,
                                              ProtocolMsgTxRxArg *msg)
{
    if (!findSimProtocolAgent(command, nullptr) || !ready(c) || !payloadHolds(msg, 12, 12))
        return -1;
    TempArray updates(kTempCapacity, kTempGrowth, sizeof(SimUpdateEntry));
    if (!updates.ok())
        return -1;
    CoreconvUpdateOut out = {0, 0, updates.get()};
    if (coreconvUpdateSimulator(msg->data, &out) != 0)
        return -1;
    const int r = seUpdateRHMClientData(c, out.simKey, 1, updates.get());
    // The call also fails for an update without entries, so the keys are compared again to log
    // only a real mismatch.
    if (r < 0 && out.simKey != c->simKey)
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Update with key 0x%x for a link of key 0x%x dropped\n", (unsigned)out.simKey,
                  (unsigned)c->simKey);
    msg->length = 0;
    return r;
}

// ---- Passes --------------------------------------------------------------------------------

int processRHMClientDataControllerSESubscription(RHMClientDataController *c, int32_t tick)
{
    if (!ready(c) || tick < 0)
        return -1;
    RHMClientInterface *client = c->client;
    // Without a client to take them, dirty values simply stay marked for a later pass.
    if (!client || !client->setValues)
        return 0;
    int r = 0;
    // Held across the client's setValues calls, so during the pass other threads cannot change or
    // remove the entries being delivered.
    SetLock hold(&c->incoming);
    const int groups = getGroupCountZENTDataSubscription(&c->incoming);
    for (int gi = 0; gi < groups; ++gi) {
        auto *g = static_cast<ZENTSEDataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&c->incoming, gi));
        // A group is due when the tick is a multiple of its divider: with a divider of 6, at ticks
        // 0, 6 and 12. A divider of zero or less is never due, and testing it first avoids
        // dividing by zero.
        if (!g || g->head.divider <= 0 || tick % g->head.divider != 0)
            continue;
        const int n = getSEDataSubscriptionGroupSize(g);
        // The dirty words are matched to the members by index, so a group where the counts differ
        // is passed over.
        if (n <= 0 || getVArraySize(&g->dirty) != n)
            continue;
        // Most passes find nothing waiting: scan the dirty words directly.
        const int32_t *dirty = static_cast<const int32_t *>(getAllFromVArray(&g->dirty));
        for (int i = 0; dirty && i < n; ++i) {
            if (dirty[i] != 1)
                continue;
            SEGroupValues v;
            if (getSEDataSubscriptionAtIndex(g, i, nullptr, &v) != 0)
                continue;
            r |= client->setValues(client, 1, &v.localId, &v.value);
            // Cleared whether or not the client accepted the value; a refusal shows only in the
            // return value and is not retried. The scale of -1 keeps the stored one.
            v.dirty = 0;
            v.scale = -1;
            setSEDataSubscriptionAtIndex(g, i, &v);
            // Fetched again because the array's storage may have changed during the client call or
            // the store.
            dirty = static_cast<const int32_t *>(getAllFromVArray(&g->dirty));
        }
    }
    return r;
}

int processRHMClientDataControllerSEPublication(RHMClientDataController *c, int32_t tick)
{
    if (!ready(c) || tick < 0)
        return -1;
    // Emptied before the client is checked, so entries of an earlier pass do not linger when there
    // is nothing to read.
    if (resetVArray(&c->pending) != 0)
        return -1;
    RHMClientInterface *client = c->client;
    if (!client || !client->getValues)
        return 0;
    SetLock hold(&c->outgoing);
    const int groups = getGroupCountZENTDataSubscription(&c->outgoing);
    for (int gi = 0; gi < groups; ++gi) {
        auto *g = static_cast<ZENTSEDataSubscriptionGroup *>(getGroupAtZENTDataSubscription(&c->outgoing, gi));
        if (!g || g->head.divider <= 0 || tick % g->head.divider != 0)
            continue;
        const int n = getSEDataSubscriptionGroupSize(g);
        // current below has DATASUB_MAX_IDS words, so a larger group cannot be read and is
        // skipped.
        if (n <= 0 || n > DATASUB_MAX_IDS)
            continue;
        const int32_t *localIds = static_cast<const int32_t *>(getAllFromVArray(&g->localId));
        if (!localIds)
            continue;
        uint32_t current[DATASUB_MAX_IDS];
        // Values the client leaves unfilled are then read as zero and not as stray stack contents.
        std::memset(current, 0, sizeof(uint32_t) * static_cast<size_t>(n));
        // One call reads the whole group. If it fails, the group is skipped and its last values
        // stay for the next comparison.
        if (client->getValues(client, n, localIds, current) < 0)
            continue;
        if (getVArraySize(&g->value) != n || getVArraySize(&g->scale) != n)
            continue;
        const int32_t *ids = static_cast<const int32_t *>(getAllFromVSortedArray(&g->head.members));
        uint32_t *last = static_cast<uint32_t *>(getAllFromVArray(&g->value));
        const int32_t *scales = static_cast<const int32_t *>(getAllFromVArray(&g->scale));
        if (!ids || !last || !scales)
            continue;
        for (int i = 0; i < n; ++i) {
            const int32_t subId = ids[i];
            SEGroupValues v = {localIds[i], last[i], -1, scales[i]};
            RHMClientDataEntry *e = entryOf(&c->outgoing, subId);
            // A variable the client does not know has no value to read:
            // nothing is sent for it, and its last value stays.
            if (!e || v.localId < 0)
                continue;
            bool send;
            if (e->head.mode == RHMCLIENT_MODE_NEVER) {
                send = false;
            } else if (e->head.mode == RHMCLIENT_MODE_ON_CHANGE) {
                if (e->integerValued == 1) {
                    // Integer words are compared as bits because some are no ordinary float: -1 is
                    // 0xFFFFFFFF, a NaN, which the comparison below would report as changed on
                    // every pass.
                    send = current[i] != v.value;
                } else {
                    const float now = bitsFloat(current[i]);
                    const float last = bitsFloat(v.value);
                    // The tolerance factor is 0, so any difference is sent: 1.5 after 1.5 is not,
                    // 1.6 after 1.5 is. The test is negated so that a NaN, for which every
                    // comparison is false, counts as a change; an unchanged infinity does too, as
                    // its difference is a NaN.
                    send = !(std::fabs(now - last) <= std::fabs(last) * 0.0f);
                }
            } else {
                send = true;
            }
            if (send) {
                SimUpdateEntry u;
                u.subId = subId;
                u.scale = v.scale;
                // Copied as float bits; scaling waits until sendUpdates, which needs the float.
                std::memcpy(&u.value, &current[i], sizeof u.value);
                c->pending.add(&c->pending, -1, &u);
            }
            // Updated even when nothing is sent, so the next pass compares with the value last
            // read, not the one last sent.
            last[i] = current[i];
        }
    }
    return 0;
}

int getRHMClientPatientDataByIDs(void *, int, const int32_t *, uint32_t *)
{
    puts("get VP patient values");
    return 0;
}

int setRHMClientPatientDataByIDs(void *, int, const int32_t *, const uint32_t *) { return 0; }

} // extern "C"
