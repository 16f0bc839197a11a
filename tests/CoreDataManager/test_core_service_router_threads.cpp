// kora-test-labels: threaded
// kora-test-timeout: 60
// Core service router components with threads of their own: a component
// whose thread asks the router's queries must be able to end that thread
// from its stop operation, whether the router is stopped or destroyed.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreDataManager/cdgs_fixture.h"

namespace {

using cdgs::key;

CoreServiceRouter *makeRouter(int number)
{
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    if (!r)
        return nullptr;
    CoreServiceRouterConfig c;
    std::memset(&c, 0, sizeof(c));
    c.dataXBar.id = key(number);
    c.dataXBar.type = 1;
    std::strcpy(c.dataXBar.name, "router");
    c.dataXBar.mcastBaseIP = 0xEFFF4600u;
    c.dataXBar.portBase = 56000;
    c.dataXBar.interfaceIP = 0x7F000001u;
    c.service.name = "router";
    c.service.advertiseAddress = 0xEFFF4601u;
    c.service.advertisePort = 55590;
    c.service.advertiseFurther = 0x7F000001;
    if (initZENTCoreServiceRouter(r, &c) != 0) {
        discardZENTCoreServiceRouter(r);
        return nullptr;
    }
    return r;
}

// A component that polls the router's service list on a thread of its own
// and joins that thread (waiting at most 3 s) when it is stopped.
struct Poller {
    CoreServiceRouter *router = nullptr;
    pthread_t thread{};
    std::atomic<bool> quit{false};
    std::atomic<long> attempts{0};
    std::atomic<bool> joinTimedOut{false};
    bool running = false;

    static void *run(void *arg)
    {
        Poller *p = static_cast<Poller *>(arg);
        CSRouterServiceListReceiver rcv;
        rcv.append = [](CSRouterServiceListReceiver *, const CSRouterServiceListEntry *) { return 0; };
        rcv.context = nullptr;
        while (!p->quit.load()) {
            p->attempts.fetch_add(1);
            csrtGetCoreServiceList(p->router, &rcv);
        }
        return nullptr;
    }
    int start()
    {
        running = pthread_create(&thread, nullptr, run, this) == 0;
        return running ? 0 : -1;
    }
    int stop()
    {
        if (!running)
            return 0;
        // Make sure the thread is about to ask a query while the caller
        // of stop is inside the router, then ask it to end.
        const long seen = attempts.load();
        const timespec pause = {0, 1000000};
        for (int i = 0; i < 2000 && attempts.load() <= seen; ++i)
            nanosleep(&pause, nullptr);
        quit.store(true);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 3;
        if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
            joinTimedOut.store(true);
            return -1;
        }
        running = false;
        return 0;
    }
    // Ends the thread for good once the router let go of it.
    void reap()
    {
        if (running) {
            quit.store(true);
            pthread_join(thread, nullptr);
            running = false;
        }
    }
};

Poller *gPoller = nullptr;

CoreServiceRouterComponent pollerComponent()
{
    CoreServiceRouterComponent c;
    std::memset(&c, 0, sizeof(c));
    std::strcpy(c.name, "poller");
    c.create = [](CoreServiceRouterComponent *) -> void * { return gPoller; };
    c.start = [](CoreServiceRouterComponent *self, void *) { return static_cast<Poller *>(self->instance)->start(); };
    c.stop = [](CoreServiceRouterComponent *self, void *) { return static_cast<Poller *>(self->instance)->stop(); };
    return c;
}

// The component is marked started as the router's start does; the router's
// own start needs a multicast-capable network, which this test does not.
void startByHand(CoreServiceRouter *r)
{
    CoreServiceRouterComponent *stored = getCoreServiceRouterComponent(r, "poller");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->start(stored, nullptr), 0);
    stored->state = 1;
}

TEST(CoreServiceRouterThreads, ComponentStopCanJoinAThreadThatAsksTheRouter)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        Poller poller;
        gPoller = &poller;
        CoreServiceRouter *r = makeRouter(5);
        ASSERT_NE(r, nullptr);
        poller.router = r;
        CoreServiceRouterComponent c = pollerComponent();
        ASSERT_EQ(addCoreServiceRouterComponent(r, &c, nullptr), 0);
        startByHand(r);
        const int rc = destroy ? destroyZENTCoreServiceRouter(r) : stopZENTCoreServiceRouter(r);
        EXPECT_FALSE(poller.joinTimedOut.load()) << "the component's thread was left waiting for the router";
        EXPECT_EQ(rc, 0);
        poller.reap();
        if (!destroy) {
            EXPECT_EQ(destroyZENTCoreServiceRouter(r), 0);
        }
        discardZENTCoreServiceRouter(r);
        gPoller = nullptr;
    }
}

} // namespace
