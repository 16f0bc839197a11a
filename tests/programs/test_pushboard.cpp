// kora-test-labels: slow
// kora-test-timeout: 200
// Pushboard: the reading of firmware file names and versions, and the real
// program's options, board selection, retries and exit statuses. The runs
// that look at boards find a stand-in daemon: this test creates the
// daemon's three shared mailboxes and the DSC information list itself (in
// its own IPC namespace), so the board table is exactly what it writes.
#define PUSHBOARD_NO_MAIN
#include "programs/Pushboard.cpp"

#include "../boardcomm/isolation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace kora_test;

namespace {

const std::string kPushboard = std::string(KORA_BINARY_DIR) + "/programs/Pushboard";
const std::string kFlashkit = std::string(KORA_BINARY_DIR) + "/sim/flashkit/flashkit";

// ------------------------------------------------------------ name parsing

struct VersionCase {
    const char *name;
    int version;
};

TEST(PushboardNames, VersionIsReadAfterTheMarkerAndEncodedInSixteenBits) {
    const std::vector<VersionCase> cases = {
        {"3_DSC_v1.2.10.bin", 1 * 2048 + 2 * 64 + 10},
        {"3_DSC_V2.3.10.bin", 4298},
        {"4_x_v1.0.0.bin", 2048},
        {"4_x_v31.31.63.bin", 0xFFFF},
        {"3_DSC.bin", 0},            // no marker
        {"3_DSC_v1.2.bin", 0},       // a number missing
        {"3_DSC_vx.2.3.bin", 0},
        {"3_DSC_v32.0.0.bin", 0},    // does not fit the five bits
        {"3_DSC_v1.32.0.bin", 0},
        {"3_DSC_v1.2.64.bin", 0},
        {"3_DSC_v-1.2.3.bin", 0},
        {"3_DSC_v99999999999.1.1.bin", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(getParameter(c.name, 2), c.version) << c.name;
    EXPECT_EQ(getParameter("3_x.bin", 3), 0);
    EXPECT_EQ(getParameter(nullptr, 2), 0);
}

struct IdCase {
    const char *name;
    int id;        // getParameter(name, 1)
    int valid;     // validateFwFileName(name, 3)
};

TEST(PushboardNames, BoardIdIsTheLeadingDecimalNumber) {
    const std::vector<IdCase> cases = {
        {"3_DSC_v1.2.10.bin", 3, 1},
        {"20.bin", 20, 1},
        {"21.bin", -1, 0},
        {"0_x.bin", -1, 0},
        {"19_x.txt", 19, 0},
        {"x3.bin", -1, 0},
        {"-3.bin", -1, 0},
        {" 3.bin", -1, 0},
        {"99999999999999999999.bin", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getParameter(c.name, 1), c.id) << c.name;
        EXPECT_EQ(validateFwFileName(c.name, 3), c.valid) << c.name;
    }
    EXPECT_EQ(validateFwFileName("readme.txt", 2), 0);
    EXPECT_EQ(validateFwFileName("x.bin", 1), 1);
    EXPECT_EQ(validateFwFileName(nullptr, 0), 0);
}

// ------------------------------------------------------- the real program

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countLines(const std::string &text) {
    int n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

// One run of Pushboard from a directory of its own that holds links to the
// program and the stand-in upload program, and the firmware folder "fw".
struct PushRun {
    std::vector<std::string> args;       // after the program name; "@" is the case folder
    std::vector<std::string> files;      // created in fw/
    std::map<std::string, std::string> env;
    bool withUploader = true;
    std::string argv0;                   // default: the linked program's full path
    // results
    int status = -2;
    std::string output;
    std::string uploads;  // the upload program's log

    std::string dir;
    void prepare() {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(symlink(kPushboard.c_str(), (dir + "/Pushboard").c_str()), 0);
        if (withUploader) {
            ASSERT_EQ(symlink(kFlashkit.c_str(), (dir + "/flashkit").c_str()), 0);
        }
        ASSERT_EQ(mkdir((dir + "/fw").c_str(), 0755), 0);
        for (const auto &f : files) std::ofstream(dir + "/fw/" + f) << "KDSCFW\x01\x08image";
    }
    void run() {
        std::vector<std::string> words;
        words.push_back(argv0.empty() ? dir + "/Pushboard" : argv0);
        for (const auto &a : args) words.push_back(a == "@" ? dir + "/fw" : a);
        // Everything the child needs is made here: the runs fork from many
        // threads at once, and a child may only make async-signal-safe
        // calls before exec (a lock another thread held at the fork, in the
        // allocator or the environment, would never be released in it).
        std::map<std::string, std::string> vars;
        for (char **e = environ; *e; ++e) {
            const char *eq = strchr(*e, '=');
            if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
        vars["FLASHKIT_LOG"] = dir + "/uploads.log";
        for (const auto &e : env) vars[e.first] = e.second;
        std::vector<std::string> envWords;
        for (const auto &v : vars) envWords.push_back(v.first + "=" + v.second);
        std::vector<char *> argv, envp;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        for (auto &w : envWords) envp.push_back(const_cast<char *>(w.c_str()));
        envp.push_back(nullptr);
        const std::string program = dir + "/Pushboard", outPath = dir + "/out.txt";
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        status = waitHelper(pid, 60000);
        output = readFile(dir + "/out.txt");
        uploads = readFile(dir + "/uploads.log");
    }
    ~PushRun() { removeTree(dir); }
};

// Runs every case at once (each run spends seconds looking at the boards).
void runAll(std::vector<PushRun> &runs) {
    for (auto &r : runs) r.prepare();
    std::vector<std::future<void>> done;
    for (auto &r : runs) done.push_back(std::async(std::launch::async, [&r] { r.run(); }));
    for (auto &d : done) d.get();
}

struct StatusCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> files;
    int status;
    int uploads;
};

TEST(PushboardProgram, OptionsAndPathsEndWithTheirStatus) {
    KORA_IN_OWN_IPC_NAMESPACE();  // runs that look for the daemon find none
    const std::vector<StatusCase> cases = {
        {"no arguments", {}, {}, 90, 0},
        {"no -p", {"-t", "20"}, {}, 90, 0},
        {"timeout 19", {"-p", "@", "-t", "19"}, {}, 90, 0},
        {"timeout 601", {"-p", "@", "-t", "601"}, {}, 90, 0},
        {"timeout not a number", {"-p", "@", "-t", "abc"}, {}, 90, 0},
        {"-h", {"-h", "-p", "@"}, {}, 255, 0},
        {"board 21", {"-p", "@", "-b", "21"}, {"3_x.bin"}, 95, 0},
        {"negative board", {"-p", "@", "-b", "-1"}, {"3_x.bin"}, 95, 0},
        {"board 20 is never selected", {"-p", "@", "-b", "20"}, {"20_x.bin"}, 94, 0},
        {"board without a file", {"-p", "@", "-b", "5"}, {"3_x.bin"}, 94, 0},
        {"missing path", {"-p", "/nonexistent/kora/fw"}, {}, 91, 0},
        {"empty directory", {"-p", "@"}, {}, 89, 0},
        {"no .bin", {"-p", "@"}, {"readme.txt"}, 97, -1},
        {"board id 25 in a name", {"-p", "@"}, {"25_x.bin"}, 96, 0},
        {"name without a board id", {"-p", "@"}, {"x.bin"}, 96, 0},
        {"file without a slash", {"-p", "fw/3.bin"}, {"3.bin"}, -1, -1},
        {"unknown options are ignored", {"-x", "-p", "@", "-t", "20", "-t", "600"}, {}, 89, 0},
        // Board numbers too large for any integer are far above 20, never
        // "every board" nor some small board.
        {"board beyond every integer", {"-p", "@", "-b", "99999999999999999999"}, {"3_x.bin"}, 95, 0},
        {"board 2^32 + 3", {"-p", "@", "-b", "4294967299"}, {"3_x.bin"}, 95, 0},
    };
    std::vector<PushRun> runs(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        runs[i].args = cases[i].args;
        runs[i].files = cases[i].files;
        runs[i].env["FLASHKIT_STATUS"] = "0";
    }
    runAll(runs);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].status >= 0) {
            EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].what;
        }
        if (cases[i].uploads >= 0) {
            EXPECT_EQ(countLines(runs[i].uploads), cases[i].uploads) << cases[i].what;
        }
        EXPECT_NE(runs[i].output.find("Pushboard Version 14.08.20"), std::string::npos)
            << cases[i].what;
    }
    EXPECT_NE(runs[0].output.find("Usage: "), std::string::npos);
    EXPECT_NE(runs[0].output.find("(use CTRL-C to terminate"), std::string::npos);
    EXPECT_NE(runs[6].output.find("Invalid Board ID 21."), std::string::npos);
    EXPECT_NE(runs[10].output.find("Directory /nonexistent/kora/fw does not exists."),
              std::string::npos);
    // "fw/3.bin" has a slash: accepted and uploaded with the path as given.
    EXPECT_EQ(runs[15].status, 0);
    EXPECT_EQ(runs[15].uploads, "flashkit 3 fw/3.bin 300\n");
}

TEST(PushboardProgram, ProgramDirectoryAndUploaderMustBeFound) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::vector<PushRun> runs(4);
    runs[0].args = {"-p", "@"};
    runs[0].argv0 = "Pushboard";  // no directory in the program name
    runs[1].args = {"-p", "@"};
    runs[1].withUploader = false;
    runs[2].args = {"-p", "3.bin"};  // a bare file name
    runs[3].args = {"-p", "./3.bin"};
    for (auto &r : runs) r.env["FLASHKIT_STATUS"] = "0";
    runAll(runs);
    EXPECT_EQ(runs[0].status, 92);
    EXPECT_EQ(runs[1].status, 93);
    EXPECT_NE(runs[1].output.find("Application flashkit is missing within directory"),
              std::string::npos);
    // The bare name does not exist in the run's directory: 91. With the file
    // there, it gets the hint and 94; "./3.bin" is uploaded.
    EXPECT_EQ(runs[2].status, 91);
    PushRun bare;
    bare.args = {"-p", "3.bin"};
    bare.env["FLASHKIT_STATUS"] = "0";
    bare.prepare();
    std::ofstream(bare.dir + "/3.bin") << "x";
    bare.run();
    EXPECT_EQ(bare.status, 94);
    EXPECT_NE(bare.output.find("Hint!!! Prepend \"./\""), std::string::npos);
    PushRun dotted;
    dotted.args = {"-p", "./3.bin", "-t", "45"};
    dotted.env["FLASHKIT_STATUS"] = "0";
    dotted.prepare();
    std::ofstream(dotted.dir + "/3.bin") << "x";
    dotted.run();
    EXPECT_EQ(dotted.status, 0);
    EXPECT_EQ(dotted.uploads, "flashkit 3 ./3.bin 45\n");
}

// The stand-in daemon: the three mailboxes a client connects to and the DSC
// information list holding the given boards.
class FakeDaemon {
public:
    bool start(const std::vector<std::pair<uint8_t, uint16_t>> &boards) {
        if (AbsCreateMailbox(COMM_SEND_MB_NAME, 12, 256) < 0) return false;
        if (AbsCreateMailbox(COMM_FW_SEND_MB_NAME, 135, 16) < 0) return false;
        if (AbsCreateMailbox(COMM_MGMT_MB_NAME, 12, 4) < 0) return false;
        if (PlatformTask_Init() != 0) return false;
        list_ = PlatformTask_List();
        memset(list_, 0, sizeof *list_);
        for (auto &b : boards) {
            uint8_t rec[5] = {b.first, 1, 1, static_cast<uint8_t>(b.second),
                              static_cast<uint8_t>(b.second >> 8)};
            dscListAdd(list_, rec);
        }
        return true;
    }
    void setVersion(uint8_t id, uint16_t version) {
        dscRecordSetFirmware(&list_->boards[dscListFind(list_, id)], version);
    }
    DscInfoList *list_ = nullptr;
};

struct UploadCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string told;  // FLASHKIT_STATUS
    int status;
    int uploads;
};

TEST(PushboardProgram, BoardVersionsRetriesAndStatuses) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start({{4, 2048}, {10, 4298}, {7, 2186}}));
    const std::vector<UploadCase> cases = {
        {"board 10 at 4298 is never installed", {"-p", "@"}, {"10_board.bin"}, "0", 0, 0},
        {"same version skipped", {"-p", "@"}, {"4_x_v1.0.0.bin"}, "0", 0, 0},
        {"same version forced", {"-p", "@", "-f"}, {"4_x_v1.0.0.bin"}, "0", 0, 1},
        {"newer version installed", {"-p", "@"}, {"7_x_v1.2.11.bin"}, "0", 0, 1},
        {"board not listed is installed", {"-p", "@"}, {"5_x_v1.0.0.bin"}, "0", 0, 1},
        {"default two attempts, status passed on", {"-p", "@"}, {"7_x.bin"}, "86", 86, 2},
        {"-n 3", {"-p", "@", "-n", "3"}, {"7_x.bin"}, "85", 85, 3},
        {"-n 0 is one attempt", {"-p", "@", "-n", "0"}, {"7_x.bin"}, "87", 87, 1},
        {"-n 15 is ten", {"-p", "@", "-n", "15"}, {"7_x.bin"}, "86", 86, 10},
        {"-n -3 is ten", {"-p", "@", "-n", "-3"}, {"7_x.bin"}, "86", 86, 10},
        {"other statuses give 98 + id", {"-p", "@"}, {"7_x.bin"}, "3", 105, 2},
        {"-b picks the board's file", {"-p", "@", "-b", "7", "-t", "20"}, {"7_a.bin", "4_b.bin"}, "0", 0, 1},
        {"single file, no version check", {"-p", "@/4_x_v1.0.0.bin"}, {"4_x_v1.0.0.bin"}, "0", 0, 1},
        {"single file failing", {"-p", "@/7_x.bin"}, {"7_x.bin"}, "87", 87, 2},
        {"single file for board 10 at 4298", {"-p", "@/10_x.bin"}, {"10_x.bin"}, "0", 0, 0},
    };
    std::vector<PushRun> runs(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        runs[i].files = cases[i].files;
        runs[i].env["FLASHKIT_STATUS"] = cases[i].told;
    }
    for (auto &r : runs) r.prepare();
    for (size_t i = 0; i < cases.size(); ++i)
        for (const auto &a : cases[i].args)
            runs[i].args.push_back(a[0] == '@' ? runs[i].dir + "/fw" + a.substr(1) : a);
    std::vector<std::future<void>> done;
    for (auto &r : runs) done.push_back(std::async(std::launch::async, [&r] { r.run(); }));
    for (auto &d : done) d.get();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].what << "\n" << runs[i].output;
        EXPECT_EQ(countLines(runs[i].uploads), cases[i].uploads) << cases[i].what;
    }
    // The inventory as the installer shows it.
    EXPECT_NE(runs[0].output.find("CANInterface: Number of boards = 3"), std::string::npos);
    EXPECT_NE(runs[0].output.find("ID: 10, TYPE: 1, HWVER: 1, FWVER: 4298"), std::string::npos);
    // The upload program gets board, file and timeout as three arguments.
    EXPECT_EQ(runs[11].uploads, "flashkit 7 " + runs[11].dir + "/fw/7_a.bin 20\n");

    daemon.setVersion(10, 4299);
    PushRun later;
    later.files = {"10_board.bin"};
    later.env["FLASHKIT_STATUS"] = "0";
    later.prepare();
    later.args = {"-p", later.dir + "/fw"};
    later.run();
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(countLines(later.uploads), 1);
}

TEST(PushboardProgram, MoreThanTwentyEntriesAreNotConsidered) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start({}));
    PushRun r;
    for (int k = 0; k < 25; ++k) r.files.push_back("3_" + std::to_string(k) + ".bin");
    r.env["FLASHKIT_STATUS"] = "0";
    r.prepare();
    r.args = {"-p", r.dir + "/fw"};
    r.run();
    EXPECT_EQ(r.status, 0);
    // Twenty entries, "." and ".." among them.
    EXPECT_LE(countLines(r.uploads), 20);
    EXPECT_GE(countLines(r.uploads), 18);
}

TEST(PushboardProgram, MoreBoardsThanTheTableHoldsGiveTheFirstTwenty) {
    KORA_IN_OWN_IPC_NAMESPACE();
    FakeDaemon daemon;
    std::vector<std::pair<uint8_t, uint16_t>> boards;
    for (uint8_t id = 1; id <= 25; ++id) boards.push_back({id, 2048});
    ASSERT_TRUE(daemon.start(boards));
    PushRun r;
    r.files = {"19_x_v1.0.0.bin"};  // board 19 is within the first twenty: skipped
    r.env["FLASHKIT_STATUS"] = "0";
    r.prepare();
    r.args = {"-p", r.dir + "/fw"};
    r.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(countLines(r.uploads), 0);
    EXPECT_NE(r.output.find("Number of boards = 25"), std::string::npos);
    EXPECT_NE(r.output.find("[19] CANInterface: ID: 20,"), std::string::npos);
    EXPECT_EQ(r.output.find("[20] CANInterface"), std::string::npos);
}


// Paths that do not fit the installer's 512 characters: the file's path is
// refused whole (94), never cut short, and nothing is uploaded.
TEST(PushboardProgram, FilePathsBeyondTheRoomAreRefused) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::vector<PushRun> runs(2);
    std::string deep;
    for (auto &r : runs) {
        r.env["FLASHKIT_STATUS"] = "0";
        r.prepare();
        // A directory path of about 490 characters, and a name that takes
        // its file's path beyond 512.
        deep = r.dir + "/fw";
        while (deep.size() < 490) {
            deep += "/" + std::string(std::min<size_t>(40, 490 - deep.size()), 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
        }
        std::ofstream(deep + "/7_" + std::string(40, 'x') + ".bin") << "KDSCFW\x01\x08image";
        r.args = {"-p", deep, "-t", "20"};
    }
    runs[1].args.push_back("-b");
    runs[1].args.push_back("7");
    std::vector<std::future<void>> done;
    for (auto &r : runs) done.push_back(std::async(std::launch::async, [&r] { r.run(); }));
    for (auto &d : done) d.get();
    EXPECT_EQ(runs[0].status, 94) << runs[0].output;
    EXPECT_NE(runs[0].output.find("is longer than 512 characters"), std::string::npos) << runs[0].output;
    EXPECT_EQ(runs[1].status, 94) << runs[1].output;
    for (auto &r : runs) EXPECT_EQ(countLines(r.uploads), 0);
}

}  // namespace
