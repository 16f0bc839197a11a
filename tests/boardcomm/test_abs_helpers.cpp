// kora-test-labels: threaded
// The OS layer's helpers: environment, dynamic libraries, file copies,
// file mapping, processes and priorities, threads, affinity, clocks and
// sleeps, the trace buffer, addresses.
#include "Abs.h"
#include "isolation.h"

#include <arpa/inet.h>
#include <math.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

using namespace kora_test;

namespace {

// A missing file also reads as an empty string, so a test that expects an empty file has to check
// separately that it exists.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the bytes are in the file when the statement ends and the function
// under test can open it at once.
void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test an empty directory of its own. TearDown runs after a failed assertion or a skip
// as well, so nothing is left behind in either case.
class AbsFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override { removeTree(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

}  // namespace

struct EnvCase {
    const char *assignment;
    int32_t result;
    // A null name marks an assignment that is refused, for which there is no variable to read
    // back.
    const char *name;
    const char *value;
};

class AbsSetEnvCases : public ::testing::TestWithParam<EnvCase> {};

// The name ends at the first equals sign and the rest belongs to the value, so KORA_T_A=b=c sets
// KORA_T_A to b=c.
TEST_P(AbsSetEnvCases, SplitsAtTheFirstEqualsSign) {
    const EnvCase c = GetParam();
    EXPECT_EQ(AbsSetEnv(c.assignment), c.result);
    if (c.name) {
        EXPECT_STREQ(AbsGetEnv(c.name), c.value);
    }
}

// The cases also fix that a second assignment replaces the first and that KORA_T_B= leaves a
// variable with an empty value, not an unset one. A missing equals sign, an empty name and a null
// pointer are refused with -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbsSetEnvCases,
    ::testing::Values(EnvCase{"KORA_T_A=b=c", 0, "KORA_T_A", "b=c"},
                      EnvCase{"KORA_T_A=replaced", 0, "KORA_T_A", "replaced"},
                      EnvCase{"KORA_T_B=", 0, "KORA_T_B", ""},
                      EnvCase{"KORA_T_NOEQUALS", -1, nullptr, nullptr},
                      EnvCase{"=value", -1, nullptr, nullptr}, EnvCase{nullptr, -1, nullptr, nullptr}));

// One dot anywhere in the name is enough to leave it as it is; codec becomes ./codec.so, but
// codec.so.1 stays.
TEST(AbsHelpers, LibraryNamesWithoutADotGetDotSlashAndSo) {
    char path[64];
    ASSERT_EQ(absLibraryPath("codec", path, sizeof path), 0);
    EXPECT_STREQ(path, "./codec.so");
    ASSERT_EQ(absLibraryPath("codec.so.1", path, sizeof path), 0);
    EXPECT_STREQ(path, "codec.so.1");
    // The 70 letters with ./ and .so and the closing zero need 76 bytes, more than the 64 of the
    // buffer, and the result is an error instead of a shortened path.
    EXPECT_EQ(absLibraryPath(std::string(70, 'x').c_str(), path, sizeof path), -1);
    // A failed load gives the handle -1, and looking up a symbol with that handle gives null.
    EXPECT_EQ(AbsLoadDynamicLibrary(nullptr), -1);
    EXPECT_EQ(AbsGetProcAddress(-1, "cos"), nullptr);
}

// Puts a copy of the maths library under the name codec.so into the test's directory and loads it
// as codec from there, so a found symbol can be called to prove the load.
TEST_F(AbsFiles, LibraryWithoutADotIsLoadedFromTheCurrentDirectory) {
    std::string libm;
    // The first one found: this program's own architecture comes first.
    for (const char *p : {
#if defined(__arm__)
             "/lib/arm-linux-gnueabihf/libm.so.6",
#endif
             "/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
             "/lib/arm-linux-gnueabihf/libm.so.6", "/lib64/libm.so.6"})
        if (access(p, R_OK) == 0) {
            libm = p;
            break;
        }
    if (libm.empty()) GTEST_SKIP() << "no libm.so.6 to copy";
    ASSERT_EQ(AbsCopyFile(libm.c_str(), path("codec.so").c_str()), 0);
    // The current directory belongs to the whole process, so it is kept here and put back after
    // the two loads.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(AbsChDir(dir_.c_str()), 0);
    AbsLibrary lib = AbsLoadDynamicLibrary("codec");
    AbsLibrary missing = AbsLoadDynamicLibrary("nothing-here");
    // Goes back before the handles are checked: a failed ASSERT leaves the test, and later tests
    // would then run in a directory that has been removed.
    ASSERT_EQ(AbsChDir(cwd), 0);
    ASSERT_NE(lib, -1);
    EXPECT_EQ(missing, -1);
    auto cosine = reinterpret_cast<double (*)(double)>(AbsGetProcAddress(lib, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(AbsUnloadDynamicLibrary(lib), 0);
    // The full path contains dots, so it reaches the loader unchanged and does not depend on the
    // current directory.
    AbsLibrary withDot = AbsLoadDynamicLibrary(libm.c_str());
    EXPECT_NE(withDot, -1);
    if (withDot != -1) AbsUnloadDynamicLibrary(withDot);
}

// The result tells where a copy stopped: 0 done, 1 the source does not open, 2 the target cannot
// be created, 3 reading failed, 4 writing failed.
TEST_F(AbsFiles, CopyFileResults) {
    writeFile(path("empty"), "");
    EXPECT_EQ(AbsCopyFile(path("empty").c_str(), path("empty.copy").c_str()), 0);
    // Needed beside the comparison below, because readFile() also gives an empty string for a file
    // that is not there.
    EXPECT_EQ(access(path("empty.copy").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(path("empty.copy")), "");
    std::string big;
    // The low byte of i * 7 runs through all 256 values, zero included, so a copy that stopped at
    // a zero byte or changed line ends would differ.
    for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>(i * 7));
    writeFile(path("big"), big);
    EXPECT_EQ(AbsCopyFile(path("big").c_str(), path("big.copy").c_str()), 0);
    EXPECT_EQ(readFile(path("big.copy")), big);
    EXPECT_EQ(AbsCopyFile(path("absent").c_str(), path("x").c_str()), 1);
    EXPECT_EQ(AbsCopyFile(path("big").c_str(), path("no/such/dir").c_str()), 2);
    // Linux lets a directory be opened for reading but refuses to read it as a file, so this gets
    // past the open and fails in the read.
    EXPECT_EQ(AbsCopyFile(dir_.c_str(), path("from-a-directory").c_str()), 3);
    if (access("/dev/full", W_OK) == 0) {
        // Writes to this device fail as on a full disk, although opening it succeeds.
        EXPECT_EQ(AbsCopyFile(path("big").c_str(), "/dev/full"), 4);
    }
}

TEST_F(AbsFiles, FilesAndDirectories) {
    char name[] = "a\\b\\c.wav";
    EXPECT_STREQ(AbsNormalizeFileName(name), "a/b/c.wav");
    // With the umask at 0 the directory gets exactly the mode that AbsMkDir asks for; under the
    // common umask 022 the 0775 checked below would come out as 0755. The old mask is put back
    // right after the call.
    mode_t old = umask(0);
    EXPECT_EQ(AbsMkDir(path("made").c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
    EXPECT_EQ(AbsRmDir(path("made").c_str()), 0);
    EXPECT_EQ(AbsOpenFile(nullptr, "r"), nullptr);
    EXPECT_EQ(AbsOpenFile(path("f").c_str(), nullptr), nullptr);
    FILE *f = AbsOpenFile(path("f").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    // The text 12-ab with its newline is 6 bytes, and the z behind it makes the 7 that the
    // position and the size must show.
    EXPECT_EQ(AbsFprintf(f, "%d-%s\n", 12, "ab"), 6);
    EXPECT_EQ(AbsPutcFile('z', f), 'z');
    // The size is asked of the system, which does not see bytes still in the stream's buffer, so
    // the flush has to come first.
    EXPECT_EQ(AbsFlushFile(f), 0);
    EXPECT_EQ(AbsTellFile(f), 7);
    EXPECT_EQ(AbsStatFile(f, &st), 0);
    EXPECT_EQ(st.st_size, 7);
    // A stream opened for update needs a seek or a flush between writing and reading.
    EXPECT_EQ(AbsSeekFile(f, 0, SEEK_SET), 0);
    char line[16];
    EXPECT_STREQ(AbsGetsFile(line, sizeof line, f), "12-ab\n");
    EXPECT_EQ(AbsGetcFile(f), 'z');
    // The end-of-file flag is set by a read that finds nothing more, so this read has to come
    // before AbsEofFile.
    EXPECT_EQ(AbsGetcFile(f), EOF);
    EXPECT_NE(AbsEofFile(f), 0);
    EXPECT_EQ(AbsCloseFile(f), 0);
    EXPECT_EQ(AbsAccessFile(path("f").c_str(), R_OK), 0);
    EXPECT_EQ(AbsDeleteFile(path("f").c_str()), 0);
    EXPECT_EQ(AbsAccessFile(path("f").c_str(), F_OK), -1);
}

TEST_F(AbsFiles, BinaryFilesMapAtTheirAddressButNeverOverAMapping) {
    const long page = sysconf(_SC_PAGESIZE);
    writeFile(path("blob"), std::string(static_cast<size_t>(page), 'B'));
    // A free address: reserve a range, then give it back.
    void *spot = mmap(nullptr, page * 4, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(spot, MAP_FAILED);
    // The range was free a moment ago, so the fixed address can be used as long as nothing else is
    // mapped in between.
    munmap(spot, page * 4);
    int fd = AbsLoadBinaryFile(path("blob").c_str(), spot, static_cast<uint32_t>(page));
    // The result is a file descriptor that stays open; the test unmaps the memory and closes the
    // descriptor itself.
    ASSERT_GE(fd, 0);
    // The last byte of the page shows that the whole length was mapped.
    EXPECT_EQ(static_cast<char *>(spot)[page - 1], 'B');
    static_cast<char *>(spot)[0] = 'w';  // private and writable
    EXPECT_EQ(readFile(path("blob"))[0], 'B');
    // The same address again: already mapped, refused, and left intact.
    EXPECT_EQ(AbsLoadBinaryFile(path("blob").c_str(), spot, static_cast<uint32_t>(page)), -1);
    EXPECT_EQ(static_cast<char *>(spot)[0], 'w');
    EXPECT_EQ(AbsLoadBinaryFile(nullptr, spot, 16), -1);
    // The second half maps at the same address, which would be refused while this mapping stands.
    munmap(spot, page);
    close(fd);

    // Segment files tmp/NNN/<segment> relative to the current directory.
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tmp/007").c_str(), 0755), 0);
    writeFile(path("tmp/007/text"), std::string(static_cast<size_t>(page), 'T'));
    AbsSegmentDescriptor seg[2];
    // The second descriptor stays zeroed and the first gets just an address and a size, no file
    // name; the 'T' found further down shows that the first one maps the file text.
    memset(seg, 0, sizeof seg);
    seg[0].address = spot;
    seg[0].size = static_cast<uint32_t>(page);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The success message goes to standard output and is part of what is checked.
    testing::internal::CaptureStdout();
    // The number 7 selects the directory tmp/007, so it is written with three digits.
    int last = AbsLoadBinaryFiles(2, seg, 7);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_GE(last, 0) << out;
    EXPECT_NE(out.find("Memory map successful base=0x"), std::string::npos) << out;
    EXPECT_EQ(static_cast<char *>(spot)[10], 'T');
    munmap(spot, page);
    if (last >= 0) close(last);
}

TEST_F(AbsFiles, ProcessesRunThroughTheShell) {
    EXPECT_EQ(AbsCreateProcess("sh", nullptr), 0);
    // The result is a raw wait status as from system(), not an exit code: exit 3 arrives as 768 on
    // Linux and has to be decoded first.
    int status = AbsCreateProcess(nullptr, "exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Program and arguments are joined with a space and given to the shell, which is why the
    // redirection works.
    EXPECT_EQ(AbsCreateProcess("echo", ("joined > " + path("out")).c_str()), 0);
    EXPECT_EQ(readFile(path("out")), "joined\n");
    EXPECT_EQ(AbsGetCurrentProcessId(), getpid());
    // The handle of the own process is 0, the value that the priority and affinity tests pass for
    // it.
    EXPECT_EQ(AbsGetCurrentProcess(), 0);
}

// For kill(), pid 0 means the caller's process group, -1 all processes it may signal, and other
// negative numbers a group. A pid that was never set must not reach any of these.
TEST(AbsHelpers, SignalsAreNeverSentToPidZeroOrBelow) {
    // Cleared so that the EINVAL checked below can only come from the call in between.
    errno = 0;
    EXPECT_EQ(AbsKill(0, SIGTERM), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(AbsKill(-1, SIGTERM), -1);
    EXPECT_EQ(AbsKill(-getpgrp(), SIGTERM), -1);
    // Signal 0 sends nothing and just checks that the process exists.
    EXPECT_EQ(AbsKill(getpid(), 0), 0);
}

TEST(AbsHelpers, ProcessPriorityClassesRoundTrip) {
    // The nice value would stay changed for the tests that follow, and without privilege it could
    // not be lowered again.
    KORA_IN_OWN_PROCESS();
    for (int32_t c : {1, 0, 2, 3, 1}) {
        // Success is 1 here, not 0. Coming back from class 0 lowers the nice value, which needs
        // privilege, so the test is skipped where that is denied.
        if (AbsSetProcessPriority(0, c) != 1) GTEST_SKIP() << "may not change the nice value here";
        EXPECT_EQ(AbsGetProcessPriority(), c) << "class " << c;
    }
    ASSERT_EQ(AbsSetProcessPriority(0, 0), 1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19) << "nice 20 is clamped to 19";
    // An unknown class is not an error: it sets nice 0 and still reports success.
    ASSERT_EQ(AbsSetProcessPriority(0, 9), 1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
}

TEST(AbsHelpers, ThreadsAndPriorityClasses) {
    // On Linux the range is 1 to 99, so the classes 0 to 3 come to 1, 48, 50 and 99.
    const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(absPriorityForClass(SCHED_FIFO, 0), lo);
    EXPECT_EQ(absPriorityForClass(SCHED_FIFO, 1), (hi - lo) / 2 - 1);
    EXPECT_EQ(absPriorityForClass(SCHED_FIFO, 2), (hi - lo) / 2 + 1);
    EXPECT_EQ(absPriorityForClass(SCHED_FIFO, 3), hi);
    EXPECT_EQ(absPriorityForClass(SCHED_FIFO, 4), -1);

    // Static because the lambda has to convert to a plain function pointer and so cannot capture a
    // local variable.
    static std::atomic<AbsThread> seen{0};
    auto entry = [](void *arg) -> void * {
        seen.store(AbsGetCurrentThread());
        *static_cast<int *>(arg) = 42;
        return nullptr;
    };
    int value = 0;
    AbsThread t = AbsCreateThread(entry, 0, &value, 3);
    ASSERT_NE(t, -1);
    // The join comes before value is read; it orders the thread's write before the read, so a
    // plain int is enough.
    EXPECT_EQ(AbsJoinThread(t), 0);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(seen.load(), t) << "the handle holds the whole thread id";
    EXPECT_EQ(AbsCreateThread(nullptr, 0, nullptr, 0), -1);
    // Normal threads have one priority, the minimum: class 0.
    EXPECT_EQ(AbsGetThreadPriority(AbsGetCurrentThread()), 0);
    EXPECT_EQ(AbsGetCurrentThreadId(), 0);

    uint32_t mask = 0;
    ASSERT_EQ(AbsGetTreadAffinity(AbsGetCurrentThread(), &mask), 0);
    EXPECT_NE(mask, 0u);
    uint64_t processMask = 0, systemMask = 0;
    EXPECT_EQ(AbsGetProcessAffinityMask(0, &processMask, &systemMask), 1);
    long n = sysconf(_SC_NPROCESSORS_CONF);
    // Shifting a 64-bit one by 64 is undefined, so 64 processors or more are handled apart. Four
    // processors give 0xF.
    EXPECT_EQ(systemMask, n >= 64 ? ~0ull : (1ull << n) - 1);
    EXPECT_EQ(processMask & ~systemMask, 0u);
    // This thread has not been pinned on its own, so its mask equals that of the process.
    EXPECT_EQ(processMask, mask);
}

TEST(AbsHelpers, ClocksSleepsAndTrace) {
    KORA_IN_OWN_IPC_NAMESPACE();  // every time function attaches the registry first
    struct timeval tv;
    // Taken before AbsGetTime, so the difference cannot be negative unless the clocks disagree;
    // being unsigned it would then wrap to a huge number and fail. Two seconds leave room for a
    // loaded machine.
    gettimeofday(&tv, nullptr);
    uint64_t us = AbsGetTime();
    uint64_t wall = static_cast<uint64_t>(tv.tv_sec) * 1000000u + tv.tv_usec;
    EXPECT_LT(us - wall, 2000000u);
    EXPECT_LT(AbsGetTimeNs() / 1000u - us, 2000000u);
    double ms = 0;
    // The return value is in microseconds and the same moment goes out in milliseconds through the
    // pointer.
    double r = AbsReadClock(&ms);
    EXPECT_NEAR(ms, r / 1000.0, 1.0);
    // Without a buffer the call hands out storage of its own; with one it fills that and returns
    // it.
    struct timeval *shared = AbsGetTimeofday(nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(AbsGetTimeofday(&tv), &tv);

    auto t0 = std::chrono::steady_clock::now();
    // A sleep may last longer than asked on a busy machine, so these checks set lower bounds and
    // no upper ones.
    AbsMsleep(5);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
    t0 = std::chrono::steady_clock::now();
    AbsMsleep(0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(900)) << "one 1-ms step";
    t0 = std::chrono::steady_clock::now();
    AbsUsleep(2000);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(2000));

    AbsTraceInit();
    // Tracing is off after AbsTraceInit, so this store must not move the position.
    AbsTraceStore(1, 2, 3);
    EXPECT_EQ(AbsTraceEnd(), 0) << "disabled";
    AbsTraceEnable();
    // Records 0 to 63 take the first 64 stores, and stores 64 to 69 overwrite records 0 to 5. So
    // record 5 holds the values for 69, while record 6 still has tag 6 from the first round.
    for (int i = 0; i < 70; ++i) AbsTraceStore(i, i * 2, i * 3);
    EXPECT_EQ(AbsTraceEnd(), 6) << "the 65th store starts again at record 0";
    EXPECT_EQ(absTraceRecord(0)->tag, 64);
    EXPECT_EQ(absTraceRecord(5)->value2, 69 * 3);
    EXPECT_EQ(absTraceRecord(6)->tag, 6);
    EXPECT_EQ(absTraceRecord(64), nullptr);
    AbsTraceStart();
    EXPECT_EQ(AbsTraceEnd(), 0);
    AbsTraceDisable();
    EXPECT_EQ(AbsTraceEnd(), 0);
}

TEST(AbsHelpers, AddressesAndByteOrder) {
    // The longest dotted address has 15 characters, and the closing zero fills the 16.
    char text[16];
    EXPECT_STREQ(AbsIpToString(htonl(0x7F000001u), text), "127.0.0.1");
    EXPECT_EQ(AbsInetAddr("10.1.2.3"), htonl(0x0A010203u));
    uint32_t a = 0;
    AbsGetIpByName(&a, "127.0.0.1");
    EXPECT_EQ(a, htonl(0x7F000001u));
    // A recognisable value, to show that a failed lookup leaves the result alone. Names under
    // .invalid are reserved and do not resolve.
    uint32_t untouched = 0x11223344u;
    AbsGetIpByName(&untouched, "no-such-host.invalid");
    EXPECT_EQ(untouched, 0x11223344u);
    EXPECT_EQ(Abshtons(0x1234), htons(0x1234));
    EXPECT_EQ(Absntohl(Abshtonl(0x12345678u)), 0x12345678u);
    uint32_t mine[4];
    // Goes in as the room in the array and comes back as the number of addresses found.
    int32_t count = 4;
    AbsGetHostIp(mine, &count);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 4);
}
