// Service provider and service array: the agent pool, the bounded name copy,
// stop and destroy with release functions, and the service table.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "DataCrossBar/ServiceProvider.h"
#include "DataCrossBar/ZENTServiceArray.h"

namespace {

// Exercises a service provider's agent pool and the table that maps service IDs to providers,
// through C-style calls that report failure as -1 or a null pointer. A zeroed and filled config
// initialises a provider, whose agents are then reached either by slot id or by client key.
// Whatever is initialised has to be destroyed: the fixtures pair the two in SetUp and TearDown,
// the plain tests do it by hand. Release functions read their extra arguments from a va_list, so a
// stop call must pass them in exactly that order and type. The table tests compare provider
// addresses only, which is why bare zeroed providers are enough there.
struct AgentKey {
    int32_t id;
    int32_t client;
};

struct Agent {
    int32_t id;
    int32_t flow;
    char note[24];
};

// Reads both sides as an AgentKey and looks at the client alone, so the id in a search key has no
// influence. The two comparisons give -1, 0 or 1 without the overflow a plain subtraction could
// have: 100 against 200 gives 0 - 1 = -1.
int byClient(const void *key, const void *element)
{
    const int32_t a = static_cast<const AgentKey *>(key)->client;
    const int32_t b = static_cast<const AgentKey *>(element)->client;
    return (a > b) - (a < b);
}

// Zeroing first leaves the host pointers null and the last byte of the name 0, which the strncpy
// bound never overwrites. Without keys the key size is -1 and the comparison null, and agents are
// then added with a null key.
ServiceProviderConfig config(const char *name, int capacity, bool keyed)
{
    ServiceProviderConfig c;
    std::memset(&c, 0, sizeof(c));
    c.serviceId = 5;
    c.word = 0x7fffffff;
    std::strncpy(c.name, name, sizeof(c.name) - 1);
    c.agentCapacity = capacity;
    c.agentSize = sizeof(Agent);
    c.agentKeySize = keyed ? static_cast<int32_t>(sizeof(AgentKey)) : -1;
    c.agentCompare = keyed ? byClient : nullptr;
    return c;
}

struct ProviderTest : ::testing::Test {
    ServiceProvider provider;
    int host = 1, applicant = 2;
    void SetUp() override
    {
        // The config is a local that ends with SetUp, while the two host pointers refer to fixture
        // members that live as long as the provider does.
        ServiceProviderConfig c = config("WebService", 8, true);
        c.host = &host;
        c.applicantHost = &applicant;
        ASSERT_EQ(initServiceProvider(&provider, &c), 0);
    }
    void TearDown() override { destroyServiceProvider(&provider, nullptr); }
    // Returns the new agent's slot id, or -1 on refusal. The key's id is a filler, since byClient
    // does not read it.
    int add(int client)
    {
        AgentKey k{-1, client};
        return addServiceProviderAgent(&provider, &k);
    }
};

TEST(ServiceProviderInit, RefusesMissingArgumentsAndEmptyAgents)
{
    ServiceProvider p;
    // A config that is valid apart from the one value changed below, so each refusal has a single
    // cause.
    ServiceProviderConfig c = config("x", 4, false);
    EXPECT_EQ(initServiceProvider(nullptr, &c), -1);
    EXPECT_EQ(initServiceProvider(&p, nullptr), -1);
    for (int size : {0, -4}) {
        c.agentSize = size;
        EXPECT_EQ(initServiceProvider(&p, &c), -1) << size;
    }
    EXPECT_EQ(getServiceProviderServiceID(nullptr), -1);
    EXPECT_EQ(getServiceProviderHost(nullptr), nullptr);
    EXPECT_EQ(getServiceProviderApplicantHost(nullptr), nullptr);
    EXPECT_EQ(destroyServiceProvider(nullptr, nullptr), -1);
}

// Capacity 0 means 256 agents; the pool does not grow past it.
TEST(ServiceProviderInit, DefaultCapacityHolds256Agents)
{
    ServiceProvider p;
    ServiceProviderConfig c = config("WebService", 0, false);
    ASSERT_EQ(initServiceProvider(&p, &c), 0);
    // Fresh slots are handed out in rising order from 0, and a null key is accepted because this
    // pool is not keyed.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(addServiceProviderAgent(&p, nullptr), i);
    EXPECT_EQ(addServiceProviderAgent(&p, nullptr), -1);
    EXPECT_EQ(getServiceProviderAgentNumber(&p), 256);
    // With the pool full, the slot freed here is the only one left, so the next add has to return
    // 17 again.
    EXPECT_EQ(removeServiceProviderAgent(&p, 17), 0);
    EXPECT_EQ(addServiceProviderAgent(&p, nullptr), 17);
    EXPECT_EQ(destroyServiceProvider(&p, nullptr), 0);
    // A second destroy finds nothing to do.
    EXPECT_EQ(destroyServiceProvider(&p, nullptr), 0);
    EXPECT_EQ(p.active, 0);
}

// A configured name that fills its whole field keeps 255 bytes and a NUL.
TEST(ServiceProviderInit, NameWithoutNulIsCutToTheField)
{
    ServiceProvider p;
    ServiceProviderConfig c = config("", 4, false);
    // Overwrites the terminator that config() left, so the source holds no NUL at all. The
    // comparison below reads p.name as a C string and therefore depends on init having ended it.
    std::memset(c.name, 'n', sizeof(c.name));
    ASSERT_EQ(initServiceProvider(&p, &c), 0);
    EXPECT_EQ(std::string(p.name), std::string(255, 'n'));
    char out[300];
    EXPECT_EQ(getServiceProviderServiceName(&p, out, sizeof(out)), 0);
    EXPECT_EQ(std::strlen(out), 255u);
    destroyServiceProvider(&p, nullptr);
}

TEST_F(ProviderTest, ConfigurationIsKept)
{
    EXPECT_EQ(getServiceProviderServiceID(&provider), 5);
    EXPECT_EQ(provider.word, 0x7fffffff);
    EXPECT_EQ(getServiceProviderHost(&provider), &host);
    EXPECT_EQ(getServiceProviderApplicantHost(&provider), &applicant);
    EXPECT_EQ(provider.active, 1);
    EXPECT_EQ(provider.require, nullptr);
    EXPECT_EQ(provider.decline, nullptr);
    EXPECT_EQ(startServiceProvider(&provider), 0);
}

// The name is copied with its NUL only when the buffer has room for both;
// a buffer exactly the name's length would be overrun by the NUL.
TEST_F(ProviderTest, ServiceNameNeedsRoomForTheNul)
{
    // The length is 10, so size 11 is the smallest that fits and size 10 is one byte short.
    const int len = static_cast<int>(std::strlen("WebService"));
    struct {
        int size;
        int result;
    } cases[] = {{len + 1, 0}, {len + 20, 0}, {len, -1}, {3, -1}, {0, -1}, {-1, -1}};
    for (const auto &c : cases) {
        // The buffer has 42 bytes, more than the largest size passed (30), so a write past the NUL
        // would still land in owned memory and show as a changed '#'.
        std::vector<char> buf(static_cast<size_t>(len + 32), '#');
        EXPECT_EQ(getServiceProviderServiceName(&provider, buf.data(), c.size), c.result) << c.size;
        if (c.result == 0)
            EXPECT_STREQ(buf.data(), "WebService");
        else
            EXPECT_EQ(buf[0], '#') << "nothing written for size " << c.size;
        // Index 10 is where the NUL goes, so index 11 must be untouched whether the call succeeds
        // or fails.
        EXPECT_EQ(buf[static_cast<size_t>(len + 1)], '#') << "no byte past the NUL";
    }
    EXPECT_EQ(getServiceProviderServiceName(nullptr, nullptr, 10), -1);
}

TEST_F(ProviderTest, AgentsByIdAndByKey)
{
    // The declarators run from left to right, so client 100 gets id 0 and client 200 gets id 1.
    const int a = add(100), b = add(200);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    EXPECT_EQ(add(100), -1) << "a key is held by one agent only";
    auto *ra = static_cast<Agent *>(getServiceProviderAgent(&provider, a));
    ASSERT_NE(ra, nullptr);
    // Marks this record so that the last check can tell the two agents' storage apart.
    ra->flow = 42;

    AgentKey k{-1, 100};
    EXPECT_EQ(findServiceProviderAgent(&provider, &k), ra);
    k.client = 300;
    EXPECT_EQ(findServiceProviderAgent(&provider, &k), nullptr);

    // A new key moves the agent; the old key finds nothing.
    EXPECT_EQ(sortServiceProviderAgent(&provider, a, &k), 0);
    EXPECT_EQ(findServiceProviderAgent(&provider, &k), ra);
    // The same key object is turned back to the old client, to show that the move left no second
    // entry behind.
    k.client = 100;
    EXPECT_EQ(findServiceProviderAgent(&provider, &k), nullptr);
    // A refused re-sort needs either a bad id or no key; each is tried with the other argument
    // valid.
    EXPECT_EQ(sortServiceProviderAgent(&provider, -1, &k), -1);
    EXPECT_EQ(sortServiceProviderAgent(&provider, a, nullptr), -1);

    EXPECT_EQ(getServiceProviderAgentNumber(&provider), 2);
    EXPECT_EQ(removeServiceProviderAgent(&provider, a), 0);
    EXPECT_EQ(removeServiceProviderAgent(&provider, a), -1);
    // Id 7 lies inside the capacity of 8 but was never handed out, so being in range is not enough
    // for a removal.
    EXPECT_EQ(removeServiceProviderAgent(&provider, 7), -1);
    EXPECT_EQ(removeServiceProviderAgent(&provider, -1), -1);
    EXPECT_EQ(getServiceProviderAgent(&provider, a), nullptr);
    EXPECT_EQ(getServiceProviderAgentNumber(&provider), 1);
    // Agent b still has the flow it started with: the 42 went to a's record only, and removing a
    // did not disturb b.
    EXPECT_EQ(static_cast<Agent *>(getServiceProviderAgent(&provider, b))->flow, 0);
}

// Each logged number combines agent and call, and the default failAt of -1 matches no agent, so
// nothing fails unless a test asks for it.
struct ReleaseLog {
    std::vector<int> ids;
    int failAt = -1;
};

// Takes a ReleaseLog pointer and then an int from the list, in the order the callers pass them. Id
// 3 with tag 7 is logged as 3007. Logging comes before the result is chosen, so a failing agent is
// recorded too.
int logRelease(ServiceProvider *, int id, void *agent, va_list args)
{
    ReleaseLog *log = va_arg(args, ReleaseLog *);
    const int tag = va_arg(args, int);
    log->ids.push_back(id * 1000 + tag);
    static_cast<Agent *>(agent)->flow = -1;
    return id == log->failAt ? -1 : 0;
}

TEST_F(ProviderTest, StopCallsReleaseForEveryAgentInUse)
{
    for (int c = 1; c <= 4; ++c)
        ASSERT_GE(add(c), 0);
    // Clients 1 to 4 took ids 0 to 3. Removing id 2 leaves a gap that stop has to skip, hence 7,
    // 1007 and 3007 in the log.
    ASSERT_EQ(removeServiceProviderAgent(&provider, 2), 0);

    ReleaseLog log;
    EXPECT_EQ(stopServiceProvider(&provider, logRelease, &log, 7), 0);
    EXPECT_EQ(log.ids, (std::vector<int>{7, 1007, 3007}));
    log = ReleaseLog{};
    log.failAt = 1;
    // The agents are still in use after the first stop, so a second one visits the same three. The
    // failure at id 1 shows only in the overall result.
    EXPECT_EQ(stopServiceProvider(&provider, logRelease, &log, 9), -1);
    EXPECT_EQ(log.ids.size(), 3u) << "one failure does not stop the others";
    // A null release function is allowed and makes stop succeed without any call per agent.
    EXPECT_EQ(stopServiceProvider(&provider, nullptr), 0);
    EXPECT_EQ(getServiceProviderAgentNumber(&provider), 3) << "stop releases nothing by itself";
}

// ---------------------------------------------------------------------------
// Service array

struct ServiceArrayTest : ::testing::Test {
    ZENTServiceArray array;
    ServiceProvider p1{}, p2{}, p3{};
    // A null capacity selects the default table size.
    void SetUp() override { ASSERT_EQ(initZENTServiceArray(&array, nullptr), 0); }
    void TearDown() override { destroyZENTServiceArray(&array); }
};

TEST_F(ServiceArrayTest, RegisterReplaceAndRemove)
{
    EXPECT_EQ(addZENTServiceArrayService(&array, 0, &p1), 0);
    // Success returns the ID itself and not 0, so callers compare with the ID they passed.
    EXPECT_EQ(addZENTServiceArrayService(&array, 9, &p2), 9);
    EXPECT_EQ(getZENTServiceArrayService(&array, 0), &p1);
    EXPECT_EQ(getZENTServiceArrayService(&array, 9), &p2);
    EXPECT_EQ(getZENTServiceArrayService(&array, 3), nullptr);

    // A second provider under a present ID replaces the first in place.
    EXPECT_EQ(addZENTServiceArrayService(&array, 0, &p3), 0);
    EXPECT_EQ(getZENTServiceArrayService(&array, 0), &p3);
    // Three adds were made but only two IDs are present, so the replacement took no slot of its
    // own.
    EXPECT_EQ(getZENTResourceArrayInuseSize(&array.services), 2);

    EXPECT_EQ(removeZENTServiceArrayService(&array, 0), 0);
    EXPECT_EQ(getZENTServiceArrayService(&array, 0), nullptr);
    EXPECT_EQ(removeZENTServiceArrayService(&array, 0), -1);
    EXPECT_EQ(removeZENTServiceArrayService(&array, 4), -1);
    EXPECT_EQ(getZENTServiceArrayService(&array, 9), &p2);
}

TEST_F(ServiceArrayTest, RefusesBadArguments)
{
    EXPECT_EQ(addZENTServiceArrayService(&array, -1, &p1), -1);
    EXPECT_EQ(addZENTServiceArrayService(&array, 1, nullptr), -1);
    EXPECT_EQ(addZENTServiceArrayService(nullptr, 1, &p1), -1);
    EXPECT_EQ(removeZENTServiceArrayService(&array, -1), -1);
    EXPECT_EQ(getZENTServiceArrayService(&array, -1), nullptr);
    EXPECT_EQ(getZENTServiceArrayService(nullptr, 0), nullptr);
    EXPECT_EQ(initZENTServiceArray(nullptr, nullptr), -1);
    // None of the refused adds above left an entry behind.
    EXPECT_EQ(getZENTResourceArrayInuseSize(&array.services), 0);
}

// The table holds 32 services by default (or the given capacity) and does
// not grow; replacing and re-registering after a removal still work.
TEST(ServiceArrayCapacity, FixedAtItsCapacity)
{
    // The capacity is passed by address, which lets null stand for the default.
    const int32_t two = 2;
    struct {
        const int32_t *capacity;
        int entries;
    } cases[] = {{nullptr, 32}, {&two, 2}};
    ServiceProvider p{}, q{};
    for (const auto &c : cases) {
        ZENTServiceArray a;
        ASSERT_EQ(initZENTServiceArray(&a, c.capacity), 0);
        for (int i = 0; i < c.entries; ++i)
            ASSERT_EQ(addZENTServiceArrayService(&a, 100 + i, &p), 100 + i);
        // ID 99 is new and needs a free slot, which a full table lacks. ID 100 on the next line is
        // already present and can be replaced even now.
        EXPECT_EQ(addZENTServiceArrayService(&a, 99, &p), -1) << c.entries;
        EXPECT_EQ(addZENTServiceArrayService(&a, 100, &q), 100);
        EXPECT_EQ(getZENTServiceArrayService(&a, 100), &q);
        // ID 101 exists in both cases (100 to 131, or 100 and 101). Its removal frees the one slot
        // that 99 then takes.
        EXPECT_EQ(removeZENTServiceArrayService(&a, 101), 0);
        EXPECT_EQ(addZENTServiceArrayService(&a, 99, &q), 99);
        EXPECT_EQ(getZENTServiceArrayService(&a, 99), &q);
        EXPECT_EQ(destroyZENTServiceArray(&a), 0);
    }
}

}  // namespace
