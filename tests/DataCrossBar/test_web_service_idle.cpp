// kora-test-labels: threaded slow
// kora-test-timeout: 120
// Web service: a connection whose server stays silent for longer than a
// sub address's neighbour and route live without traffic (16 s) still gets
// its answer: the flow's own alive acknowledges keep them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTWebService.h"
#include "node_test_kit.h"

namespace {

using node_kit::freePort;
using node_kit::kLoopback;
using node_kit::waitFor;

// A negative result means no connection yet, so the caller can simply ask again until a descriptor
// comes back.
int connectTo(uint16_t port)
{
    return node_kit::connectLoopback(port, 45);
}

// The request goes from this thread to the node's listening port, the node passes it on to the
// plain server thread, and the answer takes the same way back. The server's pause of 34 s is more
// than twice the 16 s lifetime, so a single refresh during the wait would not be enough.
TEST(WebServiceIdle, SilentServerLongerThanANeighbourLivesStillAnswers)
{
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlate!";
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    // The bind above left the port at 0, so the kernel chose one; reading the name back is how the
    // test learns it.
    socklen_t l = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    const uint16_t serverPort = ntohs(a.sin_port);
    // Written by the server thread and read by this one, hence atomic.
    std::atomic<bool> requested{false};
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[1024];
        if (recv(fd, buf, sizeof buf, 0) > 0)
            requested = true;
        // The server thinks for 34 s: well past the 16 s of the sub address's
        // neighbour and route.
        std::this_thread::sleep_for(std::chrono::seconds(34));
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
    });

    ZENTDataXBar *node = createZENTDataXBar();
    ASSERT_NE(node, nullptr);
    ZENTDataXBarConfig c;
    // Fields not set below stay zero rather than holding stack garbage.
    memset(&c, 0, sizeof c);
    c.id = 0x00060000;
    c.type = 4;
    snprintf(c.name, sizeof c.name, "idle web node");
    c.interfaceIP = kLoopback;
    ASSERT_EQ(initZENTDataXBar(node, &c), 0);
    const uint16_t listenPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort), 0);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    int fd = -1;
    // The daemon may need a moment before it listens, so connecting is retried for up to 5 s; the
    // descriptor is stored inside the condition, so the successful attempt is the one kept.
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
    const char req[] = "GET /slow HTTP/1.0\r\n\r\n";
    // The minus one keeps the string's terminating zero byte off the wire.
    ASSERT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), (ssize_t)(sizeof req - 1));
    std::string got;
    char buf[1024];
    // TCP may deliver the answer in pieces, so reading goes on until its full length is there, or
    // until the stream ends or fails.
    while (got.size() < answer.size()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The thread uses lfd, answer and requested by reference, so it has to finish before the
    // listener is closed and the locals go away.
    server.join();
    close(lfd);
    EXPECT_TRUE(requested.load());
    EXPECT_EQ(got, answer);
    stopZENTDataXBar(node);
    destroyZENTDataXBar(node);
    discardZENTDataXBar(node);
}

} // namespace
