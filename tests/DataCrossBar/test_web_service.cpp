// kora-test-labels: threaded
// kora-test-timeout: 300
// Web service: a node's web daemon relays real HTTP exchanges between curl
// and a python web server on loopback; agents, flows and sub addresses are
// given back when the connections end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataCrossBar/ZENTDataXBar.h"
#include "DataCrossBar/ZENTWebService.h"
#include "node_test_kit.h"

extern char **environ;

namespace {

using node_kit::freePort;
using node_kit::kLoopback;
using node_kit::waitFor;
const int32_t kNodeId = 0x00050000;

bool onPath(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

int connectTo(uint16_t port)
{
    return node_kit::connectLoopback(port, 10);
}

// Everything until the peer closes (or 10 s of silence).
std::string readAll(int fd)
{
    std::string got;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One plain HTTP/1.0 GET; reads the answer up to its Content-Length and
// closes, as a browser does. The body, or "" on failure.
std::string httpGet(uint16_t port, const std::string &path)
{
    int fd = connectTo(port);
    if (fd < 0)
        return "";
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string got;
    char buf[16384];
    size_t bodyAt = std::string::npos, length = 0;
    for (;;) {
        if (bodyAt != std::string::npos && got.size() >= bodyAt + length)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        if (bodyAt == std::string::npos) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                bodyAt = end + 4;
                size_t cl = got.find("Content-Length: ");
                length = cl != std::string::npos && cl < end ? strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
            }
        }
    }
    close(fd);
    if (bodyAt == std::string::npos || got.size() < bodyAt + length)
        return "";
    return got.substr(bodyAt, length);
}

// Standard output (and error) of the process go to a file while a test
// runs, so that the agents' lines can be read back.
class OutputCapture {
public:
    void start(const std::string &path)
    {
        path_ = path;
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    void stop()
    {
        if (savedOut_ < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    std::string text()
    {
        fflush(stdout);
        fflush(stderr);
        return readFile(path_);
    }
    size_t count(const std::string &needle)
    {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::string path_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// python3 -m http.server on loopback serving dir; port 0 lets it choose.
class PythonWebServer {
public:
    bool start(const std::string &dir)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        std::vector<std::string> words = {"python3", "-u", "-m", "http.server", "0",
                                          "--bind", "127.0.0.1", "--directory", dir};
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int r = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (r != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        // "Serving HTTP on 127.0.0.1 port N (http://...) ..."
        std::string line;
        pollfd p = {out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) > 0) {
                char c[256];
                ssize_t n = read(out[0], c, sizeof c);
                if (n <= 0)
                    break;
                line.append(c, static_cast<size_t>(n));
            }
        }
        fd_ = out[0];
        size_t at = line.find(" port ");
        if (at == std::string::npos)
            return false;
        port_ = static_cast<uint16_t>(atoi(line.c_str() + at + 6));
        return port_ != 0;
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

int runCurl(const std::string &url, const std::string &outFile)
{
    std::vector<std::string> words = {"curl", "-s", "-S", "--max-time", "30", "-o", outFile, url};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int openDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    }
    return n;
}

ZENTDataXBar *makeNode()
{
    ZENTDataXBar *node = createZENTDataXBar();
    if (node == nullptr)
        return nullptr;
    ZENTDataXBarConfig c;
    memset(&c, 0, sizeof c);
    c.id = kNodeId;
    c.type = 4;
    snprintf(c.name, sizeof c.name, "web node");
    c.mcastBaseIP = 0xEFFF4E00;
    c.portBase = 47800;
    c.interfaceIP = kLoopback;
    if (initZENTDataXBar(node, &c) != 0) {
        discardZENTDataXBar(node);
        return nullptr;
    }
    return node;
}

void endNode(ZENTDataXBar *node)
{
    if (node == nullptr)
        return;
    stopZENTDataXBar(node);
    destroyZENTDataXBar(node);
    discardZENTDataXBar(node);
}

// Flows and TxRx agents in use, read under their owners' locks.
int flowsInUse(ZENTDataXBar *node)
{
    lockDataXBarFlowControlAgent(&node->flowControl);
    int n = getZENTResourceArrayInuseSize(&node->flowControl.flows);
    unlockDataXBarFlowControlAgent(&node->flowControl);
    return n;
}

int txrxInUse(ZENTDataXBar *node)
{
    lockDataXBarTxRxAgentArray(&node->txrxAgents);
    int n = getZENTResourceArrayInuseSize(&node->txrxAgents.agents);
    unlockDataXBarTxRxAgentArray(&node->txrxAgents);
    return n;
}

class WebServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onPath("curl") || !onPath("python3"))
            GTEST_SKIP() << "curl or python3 is not installed (scripts/setup installs both)";
        char tmpl[] = "/tmp/kora-web-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        files_ = {{"small.txt", "hello from the web server\n"},
                  {"f15000.bin", randomBytes(15000, 1)},
                  {"f100000.bin", randomBytes(100000, 2)}};
        for (auto &f : files_)
            writeFile(dir_ + "/" + f.first, f.second);
        ASSERT_TRUE(server_.start(dir_)) << "python web server did not start";
        capture_.start(dir_ + "/output.txt");
        node_ = makeNode();
        ASSERT_NE(node_, nullptr);
        listenPort_ = freePort();
        ASSERT_GE(setDataXBarWebService(node_, &kLoopback, listenPort_, &kLoopback, server_.port()), 0);
        provider_ = getZENTServiceArrayService(&node_->serviceArray, WEB_SERVICE_ID);
        ASSERT_NE(provider_, nullptr);
        ASSERT_EQ(startZENTDataXBar(node_), 0);
        ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node_->phy, WEB_DAEMON_NUMBER)), 0);
        // Listening once the daemon's path is open (a probe connection would
        // make an agent of its own and print its lines into the output).
        CommunicationDaemon *daemon = getCommunicationDaemon(&node_->phy, WEB_DAEMON_NUMBER);
        ASSERT_TRUE(waitFor([daemon] {
            return getCommunicationPathState(getCommunicationDaemonPath(daemon)) == COMM_PATH_STATE_OPEN;
        }, 5000)) << "web daemon does not listen";
    }

    void TearDown() override
    {
        endNode(node_);
        node_ = nullptr;
        std::string out = dir_.empty() ? "" : capture_.text();
        capture_.stop();
        if (HasFailure() && !out.empty())
            fprintf(stderr, "--- output (last 3000 bytes) ---\n%s\n",
                    out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
        server_.stop();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            (void)system(cmd.c_str());
        }
    }

    // Nothing of any connection left: agents, flows, TxRx agents.
    bool allReleased()
    {
        return getServiceProviderAgentNumber(provider_) == 0 && flowsInUse(node_) == 0 &&
               txrxInUse(node_) == 0;
    }

    std::string url(const std::string &file)
    {
        return "http://127.0.0.1:" + std::to_string(listenPort_) + "/" + file;
    }

    std::string dir_;
    std::vector<std::pair<std::string, std::string>> files_;
    PythonWebServer server_;
    OutputCapture capture_;
    ZENTDataXBar *node_ = nullptr;
    ServiceProvider *provider_ = nullptr;
    uint16_t listenPort_ = 0;
};

TEST_F(WebServiceTest, CurlGetsEveryFileByteIdenticalThroughTheNode)
{
    for (auto &f : files_) {
        SCOPED_TRACE(f.first);
        std::string out = dir_ + "/got-" + f.first;
        ASSERT_EQ(runCurl(url(f.first), out), 0);
        EXPECT_EQ(readFile(out), f.second);
    }
    // Answers larger than a frame went through in pieces a flow message can
    // carry, each one handed to the flow.
    std::string text = capture_.text();
    size_t pieces = 0;
    for (size_t at = text.find("Web Agent  recv "); at != std::string::npos;
         at = text.find("Web Agent  recv ", at + 1)) {
        int n = atoi(text.c_str() + at + 16);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, WEB_AGENT_MAX_PIECE);
        ++pieces;
    }
    EXPECT_GE(pieces, 1u + 2u + 10u);
    EXPECT_EQ(capture_.count("Web Agent  recv "), capture_.count("Web Agent  Send "));
    EXPECT_GE(capture_.count("Web Agent receive "), files_.size());
}

TEST_F(WebServiceTest, ServerClosingEndsBothThreadsAndTheFlow)
{
    std::string out = dir_ + "/got";
    ASSERT_EQ(runCurl(url("f15000.bin"), out), 0);
    ASSERT_EQ(readFile(out), files_[1].second);
    // python's server closes after each answer: the out thread ends, the in
    // thread with it, the flow closes and the agent goes back.
    EXPECT_TRUE(waitFor([this] { return capture_.count("[ Recv From Server ] Process Quits !") == 1; },
                        10000));
    EXPECT_TRUE(waitFor([this] { return capture_.count("[ Send To Server ] Process Quits !") == 1; },
                        10000));
    EXPECT_TRUE(waitFor([this] { return allReleased(); }, 10000))
        << "agents " << getServiceProviderAgentNumber(provider_) << " flows "
        << flowsInUse(node_) << " txrx " << txrxInUse(node_);
}

TEST_F(WebServiceTest, ManyConnectionsInTurnLeaveNothingBehind)
{
    // More connections than the provider has agent records (256) and than
    // the node has sub addresses (255): each must be given back.
    const int kConnections = 300;
    for (int i = 0; i < kConnections; ++i) {
        std::string body = httpGet(listenPort_, "/small.txt");
        ASSERT_EQ(body, files_[0].second) << "request " << i;
    }
    EXPECT_TRUE(waitFor([this] { return allReleased(); }, 15000))
        << "agents " << getServiceProviderAgentNumber(provider_) << " flows "
        << flowsInUse(node_) << " txrx " << txrxInUse(node_);
    // A last one still works.
    EXPECT_EQ(httpGet(listenPort_, "/f15000.bin"), files_[1].second);
}

TEST_F(WebServiceTest, SeveralClientsAtOnce)
{
    const int kClients = 6;
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { bodies[i] = httpGet(listenPort_, i % 2 ? "/f100000.bin" : "/f15000.bin"); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(bodies[i], i % 2 ? files_[2].second : files_[1].second) << "client " << i;
    EXPECT_TRUE(waitFor([this] { return allReleased(); }, 15000));
}

TEST_F(WebServiceTest, RequestsAndDeclinesWithWrongWordsAreRefused)
{
    DataXBarServiceRequest request;
    memset(&request, 0, sizeof request);
    request.node = node_;
    struct Case {
        const char *what;
        int32_t word0;
        int32_t serviceId;
    } cases[] = {{"first word not 0", 1, 0}, {"service 2", 0, 2}, {"service -1", 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        request.word0 = c.word0;
        request.tail.serviceId = c.serviceId;
        request.tail.agentId = 0;
        request.tail.flowId = -1;
        EXPECT_EQ(declineWebService(provider_, &request, &request.tail), -1);
    }
    request.word0 = 1;
    request.tail.serviceId = 0;
    request.tail.flowId = 0;
    EXPECT_EQ(requireWebService(provider_, &request, &request.tail), -1);
    EXPECT_EQ(declineWebService(nullptr, &request, &request.tail), -1);
    EXPECT_EQ(requireWebService(provider_, nullptr, &request.tail), -1);
    // A decline of an agent that does not exist names it and changes nothing.
    request.word0 = 0;
    request.tail.agentId = 17;
    EXPECT_EQ(declineWebService(provider_, &request, &request.tail), 17);
    EXPECT_EQ(getServiceProviderAgentNumber(provider_), 0);
}

// An echo server in the test: reads exactly n bytes, sends them back and
// closes. Bytes of the web client reach it in order, in pieces of any size.
TEST(WebServiceEcho, UploadReachesTheServerInOrderAndComesBack)
{
    const std::string payload = randomBytes(60000, 7);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t l = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    const uint16_t serverPort = ntohs(a.sin_port);
    std::string received;
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[8192];
        while (received.size() < payload.size()) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
        send(fd, received.data(), received.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        readAll(fd);
        close(fd);
    });

    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort), 0);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
    // In bursts, so that the node's receive reads pieces of every size.
    for (size_t at = 0; at < payload.size(); at += 7001) {
        size_t n = std::min<size_t>(7001, payload.size() - at);
        ASSERT_EQ(send(fd, payload.data() + at, n, MSG_NOSIGNAL), (ssize_t)n);
    }
    std::string back;
    char buf[16384];
    while (back.size() < payload.size()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        back.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    server.join();
    close(lfd);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload) << "upload reordered or changed";
    EXPECT_TRUE(back == payload) << "echo changed";
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    EXPECT_TRUE(waitFor([&] { return getServiceProviderAgentNumber(provider) == 0; }, 10000));
    endNode(node);
}

// An answer that ends with the server's close (no Content-Length): once the
// node has handed everything over, the client sees the end of the stream
// too, well before the node would give up on it.
TEST(WebServiceEcho, ClientSeesTheEndOfAnAnswerEndedByTheServersClose)
{
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + randomBytes(45000, 9);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t l = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    const uint16_t serverPort = ntohs(a.sin_port);
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[1024];
        recv(fd, buf, sizeof buf, 0);
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
    });
    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort), 0);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
    const char req[] = "GET /stream HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), (ssize_t)(sizeof req - 1));
    auto t0 = std::chrono::steady_clock::now();
    std::string got = readAll(fd); // up to the end of the stream
    auto took = std::chrono::steady_clock::now() - t0;
    close(fd);
    server.join();
    close(lfd);
    EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
    EXPECT_LT(took, std::chrono::seconds(5));
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    EXPECT_TRUE(waitFor([&] { return getServiceProviderAgentNumber(provider) == 0; }, 10000));
    endNode(node);
}

// A web server nobody can reach: the require still names an agent, but the
// connection is not served; the agent is given back and the client's
// connection ends instead of hanging.
TEST(WebServiceUnreachable, ConnectionIsEndedAndTheAgentGivenBack)
{
    const int fdsBefore = openDescriptors();
    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    const uint16_t deadPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, deadPort), 0);
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    // More connections than the phy has connection slots (119): a refused
    // connection gives its slot and socket back.
    for (int i = 0; i < 130; ++i) {
        SCOPED_TRACE(i);
        int fd = -1;
        ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        auto t0 = std::chrono::steady_clock::now();
        readAll(fd); // ends when the node closes the connection
        close(fd);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    EXPECT_TRUE(waitFor([&] {
        return getServiceProviderAgentNumber(provider) == 0 && flowsInUse(node) == 0 &&
               txrxInUse(node) == 0;
    }, 10000));
    endNode(node);
    EXPECT_EQ(openDescriptors(), fdsBefore) << "descriptors left behind";
}

// A connection the node cannot serve gives back its own slot only: other
// users of the phy that take a slot just freed by it keep theirs.
TEST(WebServiceUnreachable, RefusedConnectionsDeleteOnlyTheirOwnSlots)
{
    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    const uint16_t deadPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, deadPort), 0);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    // Other users of the phy keep taking slots and check each is still
    // theirs a moment later.
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t) {
        others.emplace_back([&] {
            while (!done.load()) {
                const int slot = addCommunicationPath(&node->phy, -1, nullptr);
                if (slot < 0) {
                    std::this_thread::yield();
                    continue;
                }
                uint32_t generation = 0, now = 0;
                getCommunicationPathGeneration(&node->phy, slot, &generation);
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
                while (std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                if (getCommunicationPathGeneration(&node->phy, slot, &now) != 0 || now != generation)
                    ++lost;
                else
                    delCommunicationPathOfGeneration(&node->phy, slot, generation);
            }
        });
    }
    for (int i = 0; i < 200 && lost.load() == 0; ++i) {
        SCOPED_TRACE(i);
        int fd = -1;
        ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
        readAll(fd); // ends when the node closes the connection
        close(fd);
    }
    done = true;
    for (std::thread &t : others)
        t.join();
    EXPECT_EQ(lost.load(), 0) << "slots of others deleted by the web daemon";
    endNode(node);
}

// A web flow is raw bytes on a sub address with record flag 0, ready at
// once; closing it gives the sub address, its agent and the flow back.
TEST(WebFlow, OpenMakesARawReadyFlowAndCloseGivesEverythingBack)
{
    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    const int slot = addCommunicationPath(&node->phy, -1, nullptr);
    ASSERT_GE(slot, ZENT_PHY_FIRST_CONNECTION_SLOT);
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 1};
    ASSERT_GE(initCommunicationPath(&node->phy, slot, &params), 0);

    const int flow = openDataXBarWebFlow(node, slot);
    ASSERT_GE(flow, 0);
    const int32_t b = getDataXBarFlowRemoteXBarID(&node->flowControl, flow);
    EXPECT_EQ(b, kNodeId | 1);
    DataXBarIDInfo r;
    ASSERT_EQ(copyDataXBarLocalIDInfo(node, b, &r), 0);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.address, b);
    EXPECT_EQ(r.flow, flow);
    EXPECT_EQ(r.flag & 0xFF, 0) << "web bytes carry no phy header";
    EXPECT_EQ(r.agentSlot, locateDataXBarTxRxAgentSlot(node, kNodeId, b));
    EXPECT_GE(r.agentSlot, 0);
    uint8_t v = 0xFF;
    ASSERT_EQ(getDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_HEADER, &v, 1), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(getDataXBarFlowPolicy(&node->flowControl, flow, DATAXBAR_FLOW_POLICY_KEEP, &v, 1), 0);
    EXPECT_EQ(v, DATAXBAR_FLOW_POLICY_KEEP);
    EXPECT_EQ(isDataXBarFlowReady(&node->flowControl, flow), 1);

    EXPECT_EQ(closeDataXBarWebFlow(node, flow), 0);
    EXPECT_EQ(flowsInUse(node), 0);
    EXPECT_TRUE(waitFor([&] { return locateDataXBarTxRxAgentSlot(node, kNodeId, b) < 0; }, 3000));
    EXPECT_NE(copyDataXBarLocalIDInfo(node, b, &r), 0) << "sub address not given back";
    EXPECT_EQ(closeDataXBarWebFlow(node, -1), -1);
    EXPECT_EQ(openDataXBarWebFlow(nullptr, slot), -1);
    EXPECT_EQ(openDataXBarWebFlow(node, 500), -1);
    endNode(node);
}

// A web server whose listen queue is full swallows connection requests: the
// node gives up on it after a few seconds and ends the client, and the
// daemon goes on serving the next client instead of waiting out 30 s.
TEST(WebServiceUnreachable, ServerSwallowingConnectsHoldsNoClientLong)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t l = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    const uint16_t serverPort = ntohs(a.sin_port);
    // One connection nobody accepts fills the queue.
    int filler = connectTo(serverPort);
    ASSERT_GE(filler, 0);

    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    ASSERT_GE(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort), 0);
    ASSERT_EQ(startZENTDataXBar(node), 0);
    ASSERT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int fd = -1;
        ASSERT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
        auto t0 = std::chrono::steady_clock::now();
        readAll(fd); // ends when the node closes the connection
        close(fd);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    }
    ServiceProvider *provider = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    EXPECT_TRUE(waitFor([&] { return getServiceProviderAgentNumber(provider) == 0; }, 5000));
    auto t0 = std::chrono::steady_clock::now();
    endNode(node);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    close(filler);
    close(lfd);
}

// The phy's start leaves the web daemon alone (it counts as running); it
// listens only once its owner starts it.
TEST(WebServiceDaemon, AcceptsOnlyAfterStartWebDaemon)
{
    char tmpl[] = "/tmp/kora-webd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    OutputCapture capture;
    capture.start(dir + "/output.txt");
    ZENTDataXBar *node = makeNode();
    ASSERT_NE(node, nullptr);
    const uint16_t listenPort = freePort();
    const uint16_t serverPort = freePort();
    EXPECT_EQ(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort),
              WEB_DAEMON_NUMBER);
    // A second web service on the node is refused; the first stays.
    ServiceProvider *first = getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID);
    EXPECT_EQ(setDataXBarWebService(node, &kLoopback, listenPort, &kLoopback, serverPort), -1);
    EXPECT_EQ(getZENTServiceArrayService(&node->serviceArray, WEB_SERVICE_ID), first);
    EXPECT_EQ(startZENTDataXBar(node), 0);
    EXPECT_TRUE(waitFor([&] {
        return capture.count("Communication Daemon [WEB Daemon Process] is already running !") >= 1;
    }, 3000));
    // Not listening yet, also after a maintenance pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int early = connectTo(listenPort);
    EXPECT_LT(early, 0);
    if (early >= 0)
        close(early);
    EXPECT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), 0);
    int fd = -1;
    EXPECT_TRUE(waitFor([&] { return (fd = connectTo(listenPort)) >= 0; }, 5000));
    if (fd >= 0)
        close(fd);
    // A second start would make a second accept loop nobody joins.
    EXPECT_EQ(startWebDaemon(getCommunicationDaemon(&node->phy, WEB_DAEMON_NUMBER)), -1);
    // The stop ends the daemon thread blocked in its accept, at once.
    auto t0 = std::chrono::steady_clock::now();
    endNode(node);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::string out = capture.text();
    capture.stop();
    if (::testing::Test::HasFailure())
        fprintf(stderr, "%s\n", out.c_str());
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

} // namespace
