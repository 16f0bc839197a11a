// kora-xbar as a real process: the options it refuses, and two nodes in a
// network namespace of their own finding each other, carrying lines over a
// negotiated flow to the echo service and back, and stopping on SIGTERM.
#include "../boardcomm/commtask_rig.h"

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

const std::string kNode = std::string(KORA_BINARY_DIR) + "/programs/kora-xbar";

// A file that can't be opened gives an empty string, not an error, so a caller may poll a log that
// the child has yet to create and simply finds no match.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// kora-xbar with args, its standard output and error in out.
pid_t startNode(const std::vector<std::string> &args, const std::string &out) {
    // The pointers borrow the text held by kNode and args; both outlive the fork, and the child
    // execs from its own copy of that memory.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kNode.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child empties the file, not the parent: right after the call a reused path may still
        // show the previous run's text. Callers wait for the exit first or give each node its own
        // log.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(kNode.c_str(), argv.data());
        // Reached only if execv fails. 127 matches neither status the tests expect (2 for refused
        // options, 0 for a clean end), so a missing program can't pass as either.
        _exit(127);
    }
    return pid;
}

}  // namespace

TEST(KoraXbar, RefusesOptionsItCannotUse) {
    const std::string dir = makeTempDir();
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"no options", {}},
        {"no address", {"-id", "0x10000"}},
        {"an id with low bits set is no node id", {"-id", "0x10001", "-ip", "127.0.0.1"}},
        {"id 0", {"-id", "0", "-ip", "127.0.0.1"}},
        {"an id with bit 31", {"-id", "0x80010000", "-ip", "127.0.0.1"}},
        {"a short address", {"-id", "0x10000", "-ip", "127.0.1"}},
        {"port 0", {"-id", "0x10000", "-ip", "127.0.0.1", "-tcp", "0"}},
        {"port 65536", {"-id", "0x10000", "-ip", "127.0.0.1", "-udp", "65536"}},
        {"a group without a port", {"-id", "0x10000", "-ip", "127.0.0.1", "-group", "239.255.77.1"}},
        {"-send without text", {"-id", "0x10000", "-ip", "127.0.0.1", "-send", "0x20000"}},
        {"an unknown option", {"-id", "0x10000", "-ip", "127.0.0.1", "-verbose"}},
    };
    for (const auto &c : cases) {
        // The cases share one output file, which works because each process is waited for before
        // its text is read and the next one starts.
        pid_t pid = startNode(c.args, dir + "/out");
        EXPECT_EQ(waitHelper(pid, 20000), 2) << c.what;
        EXPECT_NE(readFile(dir + "/out").find("usage: kora-xbar"), std::string::npos) << c.what;
    }
    removeTree(dir);
}

TEST(KoraXbar, TwoNodesFindEachOtherAndEchoOverAFlow) {
    KORA_IN_OWN_PROCESS();
    KORA_IN_OWN_NETWORK();
    // The namespace's loopback carries the signalling group.
    ASSERT_EQ(system("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
    const std::string dir = makeTempDir();
    const std::vector<std::string> signalling = {"-ip", "127.0.0.1", "-group", "239.255.77.1:7002"};
    std::vector<std::string> far = {"-id", "0x20000", "-tcp", "7200", "-udp", "7201", "-echo"};
    far.insert(far.end(), signalling.begin(), signalling.end());
    pid_t echo = startNode(far, dir + "/far.log");
    ASSERT_TRUE(waitFor([&] { return readFile(dir + "/far.log").find("up on") != std::string::npos; }, 20000))
        << readFile(dir + "/far.log");

    // Each -send takes two arguments, node and text. No shell splits them, so "first line" stays
    // one argument despite its space.
    std::vector<std::string> near = {"-id", "0x10000", "-tcp", "7100", "-udp", "7101",
                                     "-send", "0x20000", "first line", "-send", "0x20000", "second",
                                     "-for", "40"};
    near.insert(near.end(), signalling.begin(), signalling.end());
    pid_t talker = startNode(near, dir + "/near.log");
    EXPECT_EQ(waitHelper(talker, 60000), 0) << readFile(dir + "/near.log");
    const std::string said = readFile(dir + "/near.log");
    EXPECT_NE(said.find("\"first line\" came back from node 0x20000"), std::string::npos) << said;
    EXPECT_NE(said.find("\"second\" came back from node 0x20000"), std::string::npos) << said;
    const std::string farSaid = readFile(dir + "/far.log");
    EXPECT_NE(farSaid.find("from node 0x10000 accepted"), std::string::npos) << farSaid;
    // One "(sent)" for each -send of the talker: a lost line would give 1, a repeated echo 3.
    EXPECT_EQ(countOf(farSaid, "(sent)"), 2) << farSaid;

    kill(echo, SIGTERM);
    // A node killed by the signal itself would give 128 + 15 = 143, so 0 shows that it handled
    // SIGTERM.
    EXPECT_EQ(waitHelper(echo, 20000), 0) << "stops on SIGTERM";
    // The log is read afresh, as farSaid was taken before the stop.
    EXPECT_NE(readFile(dir + "/far.log").find("node 0x20000 stopped"), std::string::npos);
    removeTree(dir);
}
