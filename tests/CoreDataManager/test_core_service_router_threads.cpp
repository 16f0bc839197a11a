// kora-test-labels: threaded
// kora-test-timeout: 60
// Core service router components with threads of their own: a component
// whose thread asks the router's queries must be able to end that thread
// from its stop operation, whether the router is stopped or destroyed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <vector>

#include "CoreDataManager/CoreServiceRouter.h"
#include "CoreDataManager/cdgs_fixture.h"
#include "DataCrossBar/PhyHeader.h"
#include "DataCrossBar/ZENTDataXBarFlow.h"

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

// One datagram of `payload` bytes with its phy header, to the loopback port.
bool sendDatagram(uint16_t port, size_t payload)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    std::vector<uint8_t> frame(32 + payload, 0x5A);
    msgAttachPhyHeader(frame.data(), static_cast<int32_t>(frame.size()), static_cast<int32_t>(payload), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                    static_cast<ssize_t>(frame.size());
    close(fd);
    return ok;
}

uint16_t freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Up to deadlineMs for one message in the service's tunnel: its length, or
// 0. The tunnel blocks its taker, so a watcher wakes it at the deadline
// (a woken tunnel stays woken: the last receive of a test only).
int receiveWithin(CoreServiceRouter *r, int deadlineMs)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watcher([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return done; }))
            commDataTunnelWakeFunc(&r->service->tunnel);
    });
    std::vector<uint8_t> buffer(CDGS_MESSAGE_BYTES);
    CommPathTxRxArg msg;
    msg.address = nullptr;
    msg.buffer = buffer.data();
    msg.length = static_cast<int32_t>(buffer.size());
    int32_t flow = -1, word = -1;
    const int n = recvFromDataXBarAppDataTunnel(r->dataXBar, &r->service->tunnel, &flow, &word, &msg);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watcher.join();
    return n > 0 ? n : 0;
}

// Once the service is stopped its tunnel hears nothing more: the info
// desk's flow must not keep delivering into it (the tunnel is destroyed
// with the service while the node lives on).
TEST(CoreServiceRouterThreads, StoppedServiceNoLongerHearsItsInfoDesk)
{
    CoreServiceRouter *r = makeRouter(5);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(startZENTDataXBar(r->dataXBar), 0);
    const uint16_t port = freeUdpPort();
    ASSERT_EQ(setCDGSInfoDeskDaemonService(r->service, INADDR_LOOPBACK, port), 0);
    ASSERT_EQ(startCDGSInfoDeskDaemonService(r->service), 0);
    ASSERT_TRUE(sendDatagram(port, 40));
    EXPECT_EQ(receiveWithin(r, 3000), 40);

    EXPECT_EQ(stopZENTCoreDataGeneralServiceLgt(r->service), 0);
    EXPECT_EQ(getCDGSDaemonServicePath(r->service, CS_DAEMON_INFO_DESK)->state, CDGS_DAEMON_CONFIGURED);
    ASSERT_TRUE(sendDatagram(port, 44));
    EXPECT_EQ(receiveWithin(r, 1500), 0) << "the stopped service's tunnel still gets the info desk's datagrams";
    EXPECT_EQ(destroyZENTCoreServiceRouter(r), 0);
    discardZENTCoreServiceRouter(r);
}

} // namespace
