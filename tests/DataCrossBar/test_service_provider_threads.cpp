// kora-test-labels: threaded
// Service provider and service array under several threads: the agent pool
// and the service table are changed and read at once, and destroy runs the
// release functions without holding the provider's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include "DataCrossBar/ServiceProvider.h"
#include "DataCrossBar/ZENTServiceArray.h"

namespace {

struct AgentKey {
    int32_t id;
    int32_t client;
};

struct Agent {
    int32_t client;
    int32_t flow;
};

int byClient(const void *key, const void *element)
{
    const int32_t a = static_cast<const AgentKey *>(key)->client;
    const int32_t b = static_cast<const AgentKey *>(element)->client;
    return (a > b) - (a < b);
}

ServiceProviderConfig keyedConfig(int capacity)
{
    ServiceProviderConfig c;
    std::memset(&c, 0, sizeof(c));
    c.serviceId = 0;
    std::strcpy(c.name, "WebService");
    c.agentCapacity = capacity;
    c.agentSize = sizeof(Agent);
    c.agentKeySize = sizeof(AgentKey);
    c.agentCompare = byClient;
    return c;
}

// The web service's decline stops agent threads that remove their own agent
// from the provider. Destroy must not hold the provider's lock while a
// release runs, or such a thread would wait for it forever.
int releaseFromAnotherThread(ServiceProvider *p, int id, void *, va_list args)
{
    int *freed = va_arg(args, int *);
    bool busy = false;
    std::thread t([&] {
        if (pthread_mutex_trylock(&p->lock) != 0) {
            busy = true;
            return;
        }
        if (removeServiceProviderAgent(p, id) == 0)
            ++*freed;
        pthread_mutex_unlock(&p->lock);
    });
    t.join();
    return busy ? -1 : 0;
}

TEST(ServiceProviderThreads, DestroyReleasesWithoutHoldingTheLock)
{
    ServiceProvider p;
    ServiceProviderConfig c = keyedConfig(8);
    ASSERT_EQ(initServiceProvider(&p, &c), 0);
    for (int client = 1; client <= 3; ++client) {
        AgentKey k{-1, client};
        ASSERT_GE(addServiceProviderAgent(&p, &k), 0);
    }
    int freed = 0;
    EXPECT_EQ(destroyServiceProvider(&p, releaseFromAnotherThread, &freed), 0);
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(p.active, 0);
}

// Each thread adds agents under keys of its own, finds them by key, removes
// every second one; in the end exactly the kept ones are there, each found
// under its own key.
TEST(ServiceProviderThreads, AgentsAddedAndRemovedAtOnce)
{
    ServiceProvider p;
    ServiceProviderConfig c = keyedConfig(0);
    ASSERT_EQ(initServiceProvider(&p, &c), 0);
    constexpr int kThreads = 4, kPerThread = 60;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int client = t * 1000 + i;
                AgentKey k{-1, client};
                const int id = addServiceProviderAgent(&p, &k);
                if (id < 0) {
                    ++errors;
                    continue;
                }
                lockZENTResourceArray(&p.agents);
                auto *a = static_cast<Agent *>(findServiceProviderAgent(&p, &k));
                if (a && a == getServiceProviderAgent(&p, id))
                    a->client = client;
                else
                    ++errors;
                unlockZENTResourceArray(&p.agents);
                if (i % 2 == 1 && removeServiceProviderAgent(&p, id) != 0)
                    ++errors;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(getServiceProviderAgentNumber(&p), kThreads * kPerThread / 2);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            AgentKey k{-1, t * 1000 + i};
            auto *a = static_cast<Agent *>(findServiceProviderAgent(&p, &k));
            if (i % 2 == 1) {
                EXPECT_EQ(a, nullptr);
            } else {
                ASSERT_NE(a, nullptr) << k.client;
                EXPECT_EQ(a->client, k.client);
            }
        }
    EXPECT_EQ(destroyServiceProvider(&p, nullptr), 0);
}

// Writers register, replace and remove services in ranges of their own
// while a reader looks everything up; every pointer the reader sees is one
// that was registered.
TEST(ServiceArrayThreads, RegisterAndLookUpAtOnce)
{
    ZENTServiceArray array;
    const int32_t capacity = 64;
    ASSERT_EQ(initZENTServiceArray(&array, &capacity), 0);
    constexpr int kWriters = 4, kIds = 12, kRounds = 200;
    std::vector<ServiceProvider> providers(2 * kWriters);
    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    auto known = [&](ServiceProvider *p) {
        for (auto &q : providers)
            if (&q == p)
                return true;
        return false;
    };
    std::thread reader([&] {
        while (!done.load())
            for (int id = 0; id < kWriters * kIds; ++id) {
                ServiceProvider *p = getZENTServiceArrayService(&array, id);
                if (p && !known(p))
                    ++errors;
            }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const int id = w * kIds + r % kIds;
                ServiceProvider *p = &providers[static_cast<size_t>(2 * w + r % 2)];
                if (addZENTServiceArrayService(&array, id, p) != id)
                    ++errors;
                if (getZENTServiceArrayService(&array, id) != p)
                    ++errors;
                if (r % 3 == 0 && removeZENTServiceArrayService(&array, id) != 0)
                    ++errors;
            }
        });
    }
    for (auto &th : writers)
        th.join();
    done = true;
    reader.join();
    EXPECT_EQ(errors.load(), 0);
    // Round r touched id r % kIds last at the highest r with that rest.
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kIds; ++k) {
            int last = k;
            while (last + kIds < kRounds)
                last += kIds;
            ServiceProvider *expect =
                last % 3 == 0 ? nullptr : &providers[static_cast<size_t>(2 * w + last % 2)];
            EXPECT_EQ(getZENTServiceArrayService(&array, w * kIds + k), expect) << w << "/" << k;
        }
    EXPECT_EQ(destroyZENTServiceArray(&array), 0);
}

}  // namespace
