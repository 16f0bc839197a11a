// Services without a node for the core data general service and router
// tests: a receiving service, and senders whose messages are built with the
// generators and handed to the receiver as the incoming thread would.
#ifndef KORA_TESTS_CDGS_FIXTURE_H
#define KORA_TESTS_CDGS_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CoreDataManager/CoreDataGeneralServiceLgt.h"

namespace cdgs {

using Bytes = std::vector<uint8_t>;

inline int32_t key(int number) { return static_cast<int32_t>(number) << 16; }

// A service whose identity is {key, key}, the host convention.
struct Service {
    CoreDataGeneralServiceLgt *s = nullptr;
    explicit Service(int number, const char *name = "svc", uint32_t advertise = 0, int32_t infoDeskPort = 0)
    {
        s = createZENTCoreDataGeneralServiceLgt();
        CoreDataGeneralServiceLgtConfig c;
        std::memset(&c, 0, sizeof(c));
        c.serviceKey = key(number);
        c.name = name;
        c.advertiseAddress = advertise;
        c.advertisePort = 55590;
        c.infoDeskPort = infoDeskPort;
        if (initZENTCoreDataGeneralServiceLgt(s, &c) != 0) {
            discardZENTCoreDataGeneralServiceLgt(s);
            s = nullptr;
            return;
        }
        setCDGSLgtXBarID(s, key(number));
    }
    ~Service()
    {
        if (s) {
            destroyZENTCoreDataGeneralServiceLgt(s);
            discardZENTCoreDataGeneralServiceLgt(s);
        }
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // The self-claim (kind -1) or list advertisement of this service in a
    // byte-order mode.
    Bytes message(int kind, int mode) const
    {
        Bytes b(CDGS_MESSAGE_BYTES);
        int m = mode;
        int cap = static_cast<int>(b.size());
        CoreServiceAdvertiseRequest r;
        r.xbarId = s->xbarId;
        r.serviceKey = s->serviceKey;
        r.service = s;
        static const CoreServiceAdvertiseSource source = {
            [](void *sv, void *buf, int *size) {
                return getCoreServiceDaemonInfo(static_cast<CoreDataGeneralServiceLgt *>(sv), buf, size);
            },
            [](void *sv) { return getCDGSName(static_cast<CoreDataGeneralServiceLgt *>(sv)); },
            [](void *sv, int k, void *buf, int size) {
                return getCoreServiceListInfo(static_cast<CoreDataGeneralServiceLgt *>(sv), k, buf, size);
            },
        };
        r.source = &source;
        ZENTProtocolAgent *agent = getCDGSCoreServiceAgent(s);
        const int n = kind < 0 ? m_g_cdgs_selfclaim(agent, &m, &r, b.data(), &cap)
                               : cdgs_adinfo_proc[kind].generator(agent, &m, &r, b.data(), &cap);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

    int32_t simulator(int item, const char *name, int32_t w1 = 11, int32_t w2 = 22)
    {
        CDGSSimulatorInfo r;
        std::memset(&r, 0, sizeof(r));
        r.reference = s->serviceKey | item;
        std::strncpy(r.name, name, sizeof(r.name) - 1);
        r.word1 = w1;
        r.word2 = w2;
        return addCoreServiceSimulatorInfo(s, &r) == 0 ? r.reference : -1;
    }
};

// Hands a message to the service as the incoming thread does (the buffer
// is decoded in place, so each call gets its own copy).
inline int deliver(CoreDataGeneralServiceLgt *to, Bytes message, int mode)
{
    return translateCoreDataGeneralServiceMessage(to, message.data(), static_cast<int>(message.size()), mode);
}

inline int remoteSize(CoreDataGeneralServiceLgt *s, int kind) { return getCSInformationListSize(&s->remote[kind]); }

// The names of the remote simulators in list order.
inline std::vector<std::string> remoteSimulatorNames(CoreDataGeneralServiceLgt *s)
{
    std::vector<std::string> names;
    lockCSInformationList(&s->remote[CS_KIND_SIMULATOR]);
    for (int i = 0; i < getCSInformationListSize(&s->remote[CS_KIND_SIMULATOR]); ++i)
        names.push_back(static_cast<const CDGSSimulatorInfo *>(
                            getCSInformationListEntryAtIndex(&s->remote[CS_KIND_SIMULATOR], i))
                            ->name);
    unlockCSInformationList(&s->remote[CS_KIND_SIMULATOR]);
    return names;
}

inline void putWord(Bytes &b, size_t offset, int32_t v) { std::memcpy(b.data() + offset, &v, 4); }

} // namespace cdgs

#endif
