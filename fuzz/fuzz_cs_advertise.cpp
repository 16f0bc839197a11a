// Arbitrary messages through a core data general service's receive tree: a
// root without an id holding the core service protocol, with actions that
// decode each self-claim and hand each list advertisement to an information
// list refreshed by the sender's identity, as the service does.
//
// Input: byte 0 selects the byte-order mode (values past 4 are kept, as an
// invalid mode from a phy header would be); the rest is the message.

#include <cstdint>
#include <cstring>

#include "CoreDataManager/CSInformationList.h"
#include "CoreDataManager/CoreServiceProtocolAgent.h"

namespace {

// One record shape for every kind: identity words, reference, the first
// text field.
struct Info {
    int32_t ttl;
    int32_t key1;
    int32_t key2;
    int32_t reference;
    char text[CS_NAME_BYTES];
};

int sortInfo(const void *key, const void *element)
{
    const auto *a = static_cast<const Info *>(key);
    const auto *b = static_cast<const Info *>(element);
    if (a->key1 != b->key1)
        return a->key1 < b->key1 ? -1 : 1;
    if (a->key2 != b->key2)
        return a->key2 < b->key2 ? -1 : 1;
    return (a->reference > b->reference) - (a->reference < b->reference);
}

int textOffset(int kind)
{
    switch (kind) {
    case CS_KIND_SIMULATOR: return 12;
    case CS_KIND_SERVICE: return 8;
    case CS_KIND_SCENARIO: return 16;
    default: return 4;
    }
}

int fromAd(CSInformationList *l, void *out, const void *in)
{
    const int kind = static_cast<int>(reinterpret_cast<intptr_t>(l->user));
    auto *r = static_cast<Info *>(out);
    const auto *a = static_cast<const uint8_t *>(in);
    int32_t ref;
    std::memcpy(&ref, a + (kind == CS_KIND_SCENARIO ? 4 : 0), 4);
    r->reference = ref;
    r->key1 = r->key2 = static_cast<int32_t>(static_cast<uint32_t>(ref) & 0xffff0000u);
    std::memcpy(r->text, a + textOffset(kind), sizeof(r->text) - 1);
    r->text[sizeof(r->text) - 1] = '\0';
    return 0;
}

int toAd(CSInformationList *, void *, const void *) { return -1; }

int keyStep(CSInformationList *, void *k, int step)
{
    auto *r = static_cast<Info *>(k);
    r->reference = 0;
    // Keys come from the input: step them without overflowing.
    const uint32_t by = step == CS_INFO_KEY_AFTER ? 1u : step == CS_INFO_KEY_RESTORE ? 0xffffffffu : 0u;
    r->key2 = static_cast<int32_t>(static_cast<uint32_t>(r->key2) + by);
    return 0;
}

int checkKey(CSInformationList *, const void *k, const void *e)
{
    const auto *a = static_cast<const Info *>(k);
    const auto *b = static_cast<const Info *>(e);
    return a->key1 == b->key1 && a->key2 == b->key2;
}

struct Service {
    CSInformationList lists[CS_KIND_COUNT];
    ZENTProtocolAgent root;
    int received = 0;
};

int onSelfclaim(ZENTProtocolCommand *, void *owner, ProtocolMsgTxRxArg *msg)
{
    CoreServiceSelfclaimInfo info;
    if (getCoreServiceSelfclaimInfo(msg, &info) != 0)
        return -1;
    int slots = 0;
    for (int i = 0; i < info.daemonCount && i < 64; ++i) {
        CoreServiceDaemonRecord d;
        slots += getCoreServiceSelfclaimDaemon(msg, i, &d) >= 0;
    }
    static_cast<Service *>(owner)->received += slots + static_cast<int>(std::strlen(info.name));
    return 0;
}

int onList(ZENTProtocolCommand *command, void *owner, ProtocolMsgTxRxArg *msg)
{
    const int kind = command->code - CS_ADV_CMD_PATIENT_LIST;
    CoreServiceAdListInfo info;
    if (getCoreServiceAdListInfo(msg, kind, &info) != 0)
        return -1;
    auto *s = static_cast<Service *>(owner);
    Info key{};
    key.key1 = info.xbarId;
    key.key2 = info.serviceKey;
    refreshKeyCSInformationList(&s->lists[kind], &key, info.count, info.records);
    ttlAllCSInformationListEntries(&s->lists[kind]);
    return 0;
}

Service *makeService()
{
    auto *s = new Service();
    for (int k = 0; k < CS_KIND_COUNT; ++k) {
        CSInformationListConfig c;
        std::memset(&c, 0, sizeof(c));
        c.capacity = 8;
        c.recordSize = sizeof(Info);
        c.advertisementSize = getCoreServiceAdRecordSize(k);
        c.initialTtl = 8;
        c.toAdvertisement = toAd;
        c.fromAdvertisement = fromAd;
        c.key = keyStep;
        c.checkKey = checkKey;
        c.sort = sortInfo;
        c.user = reinterpret_cast<void *>(static_cast<intptr_t>(k));
        c.maxEntries = 256;
        initCSInformationList(&s->lists[k], &c);
    }
    initCoreServiceLgtProtocolAgent(&s->root, s);
    ZENTProtocolAgent *adv = findProtocolAgentSubProtocol(&s->root, CS_PROTOCOL_ID, CS_ADVERTISE_PROTOCOL_ID,
                                                          ZENT_PROTOCOL_NO_ID);
    const ProtocolCommandActionEntry actions[7] = {
        {CS_ADV_CMD_SELFCLAIM, onSelfclaim},       {CS_ADV_CMD_PATIENT_LIST, onList},
        {CS_ADV_CMD_PATIENT_PROFILE_LIST, onList}, {CS_ADV_CMD_SCENARIO_FILE_LIST, onList},
        {CS_ADV_CMD_SIMULATOR_LIST, onList},       {CS_ADV_CMD_SERVICE_LIST, onList},
        {CS_ADV_CMD_SCENARIO_LIST, onList},
    };
    setProtocolAgentCommandAction(adv, 7, actions);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Service *service = makeService();
    if (size < 1 || size > 20000)
        return 0;
    const int mode = data[0] % 8;
    const size_t n = size - 1;
    // Exactly n bytes on the heap, so any read past the message is seen.
    uint8_t *buf = new uint8_t[n ? n : 1];
    if (n)
        std::memcpy(buf, data + 1, n);
    ProtocolMsgTxRxArg msg{0, buf, static_cast<int32_t>(n)};
    (void)service->root.translate(&service->root, &msg, mode);
    delete[] buf;
    return 0;
}
