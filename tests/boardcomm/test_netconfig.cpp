// The comm task's network-adapter file: what each kind of entry gives, and
// the codes for a file that is missing, empty, malformed, without a root or
// listing more adapters than the count can hold.
#include "NetConfig.h"

#include "CommMessage.h"
#include "CommVerbose.h"
#include "isolation.h"

#include <fstream>

using namespace kora_test;

namespace {

struct Parsed {
    int result;
    std::vector<NetworkAdapterRecord> records;
    std::string out;
};

Parsed parse(const std::string &text) {
    Parsed p;
    NetworkAdapterRecord *list = nullptr;
    uint8_t count = 0xEE;
    setVerboseMode(1);
    testing::internal::CaptureStdout();
    p.result = parseNetworkAdapterList(text.data(), static_cast<uint32_t>(text.size()), &list, &count);
    p.out = testing::internal::GetCapturedStdout();
    setVerboseMode(0);
    if (list) p.records.assign(list, list + count);
    else EXPECT_EQ(count, 0);
    freeNetworkAdapterList(list);
    return p;
}

std::string doc(const std::string &adapters) { return "<Config>" + adapters + "</Config>"; }

}  // namespace

TEST(NetConfig, EntriesGiveTypeHandleAndPort) {
    Parsed p = parse(doc("<NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>"
                         "<Other type=\"ETH\" deviceHandle=\"x\"/>"
                         "<NetworkAdapter type=\"CAN\" deviceHandle=\"can1\" port=\"junk\"/>"
                         "<NetworkAdapter type=\"ETH\" deviceHandle=\"eth0\" port=\"4001\" peer=\"192.168.1.20\"/>"
                         "<NetworkAdapter type=\"IPC\" deviceHandle=\"0123456789abcdef\" port=\"70000\"/>"
                         "<NetworkAdapter type=\"ETH\" deviceHandle=\"eth1\" port=\"-5\"/>"));
    ASSERT_EQ(p.result, COMM_OK) << p.out;
    ASSERT_EQ(p.records.size(), 5u) << "only NetworkAdapter elements count";
    const struct {
        uint8_t type;
        const char *handle;
        uint16_t port;
    } want[] = {{NET_ADAPTER_CAN, "can0", 0},
                {NET_ADAPTER_CAN, "can1", 0},
                {NET_ADAPTER_ETH, "eth0", 4001},
                {NET_ADAPTER_IPC, "0123456789abcdef", 0},
                {NET_ADAPTER_ETH, "eth1", 0}};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(p.records[k].type, want[k].type) << k;
        EXPECT_STREQ(p.records[k].deviceHandle, want[k].handle) << k;
        EXPECT_EQ(p.records[k].port, want[k].port) << k << ": a port that is no port counts as absent";
        EXPECT_EQ(p.records[k].peer, k == 2 ? 0xC0A80114u : 0u) << k << ": the peer, host byte order";
    }
    EXPECT_EQ(p.out, "");
    // Any root name; no adapters at all is a valid, empty list.
    p = parse("<?xml version=\"1.0\"?><Whatever/>");
    EXPECT_EQ(p.result, COMM_OK);
    EXPECT_TRUE(p.records.empty());
}

TEST(NetConfig, BadEntriesAreInvalid) {
    const struct {
        const char *adapters;
        const char *line;
    } cases[] = {
        {"<NetworkAdapter type=\"USB\" deviceHandle=\"can0\"/>", "Invalid network type for network #0"},
        {"<NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/><NetworkAdapter deviceHandle=\"can1\"/>",
         "Invalid network type for network #1"},
        {"<NetworkAdapter type=\"CAN\" deviceHandle=\"0123456789abcdefg\"/>",
         "Invalid network handle length for network #0"},
        {"<NetworkAdapter type=\"ETH\" port=\"4001\"/>", "Invalid network handle length for network #0"},
        {"<NetworkAdapter type=\"ETH\" deviceHandle=\"eth0\" peer=\"192.168.1\"/>",
         "Invalid peer address for network #0\n"},
        {"<NetworkAdapter type=\"ETH\" deviceHandle=\"eth0\" peer=\"board-pc\"/>",
         "Invalid peer address for network #0\n"},
        {"<NetworkAdapter type=\"ETH\" deviceHandle=\"eth0\" peer=\"0.0.0.0\"/>",
         "Invalid peer address for network #0\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(doc(c.adapters));
        EXPECT_EQ(p.result, COMM_INVALID_CONFIG) << c.adapters;
        EXPECT_EQ(p.out, c.line) << c.adapters;
    }
    // More adapters than the one-byte count can hold.
    std::string many;
    for (int i = 0; i < 256; ++i) many += "<NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>";
    Parsed p = parse(doc(many));
    EXPECT_EQ(p.result, COMM_INVALID_CONFIG);
    EXPECT_TRUE(p.records.empty());
    EXPECT_NE(p.out.find("Too many network adapters: 256"), std::string::npos) << p.out;
    many.resize(many.size() - strlen("<NetworkAdapter type=\"CAN\" deviceHandle=\"can0\"/>"));
    p = parse(doc(many));
    EXPECT_EQ(p.result, COMM_OK);
    EXPECT_EQ(p.records.size(), 255u);
}

TEST(NetConfig, UnreadableFilesAreMissing) {
    const std::string parseError =
        "failed to parse config file please verify HC_CONFIG_FILE environment variable\n";
    for (const char *text : {"", "   \n", "<Config><NetworkAdapter type=\"CAN\"", "<?xml version=\"1.0\"?>",
                             "<!-- only a comment -->", "not xml at all", "<a></b>"}) {
        Parsed p = parse(text);
        EXPECT_EQ(p.result, COMM_CONFIG_MISSING) << text;
        EXPECT_EQ(p.out, parseError) << text;
    }

    // Through the environment variable.
    std::string dir = makeTempDir();
    NetworkAdapterRecord *list = nullptr;
    uint8_t count = 9;
    setVerboseMode(1);
    unsetenv(NET_CONFIG_ENV);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getNetworkAdapterList(&list, &count), COMM_CONFIG_MISSING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Variable:HC_CONFIG_FILE is not set\n");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    setenv(NET_CONFIG_ENV, (dir + "/absent.xml").c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getNetworkAdapterList(&list, &count), COMM_CONFIG_MISSING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), parseError);
    std::ofstream(dir + "/empty.xml").close();
    setenv(NET_CONFIG_ENV, (dir + "/empty.xml").c_str(), 1);
    EXPECT_EQ(getNetworkAdapterList(&list, &count), COMM_CONFIG_MISSING);
    std::ofstream(dir + "/good.xml") << doc("<NetworkAdapter type=\"ETH\" deviceHandle=\"eth0\"/>");
    setenv(NET_CONFIG_ENV, (dir + "/good.xml").c_str(), 1);
    ASSERT_EQ(getNetworkAdapterList(&list, &count), COMM_OK);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].deviceHandle, "eth0");
    freeNetworkAdapterList(list);
    setVerboseMode(0);
    unsetenv(NET_CONFIG_ENV);
    removeTree(dir);
}
