// The register access library stand-in and its register file: definitions,
// handles, the meaning of write, set and reset, board masks, sharing the
// file between mappings and processes, and the kora-fpga tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FpgaRegisterFile.h"
#include "RegisterAccess.h"

namespace {

// Builds a path from the KORA_SOURCE_DIR macro, so the tests read the definition files of the
// source tree and not copies made elsewhere.
std::string src(const char *file)
{
    return std::string(KORA_SOURCE_DIR) + "/sim/fpga/" + file;
}

// Owns one scratch directory for the length of a scope and removes it with all its content at the
// end. Pass it by reference: a copy would share the path, and its destructor would delete the
// directory under the first owner.
class TempDir {
public:
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a string literal.
        char tmpl[] = "/tmp/kora-regaccess-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(nullptr, d);
        path = d ? d : "/tmp";
    }
    ~TempDir()
    {
        if (system(("rm -rf " + path).c_str()) != 0) ADD_FAILURE();
    }
};

// Hands over the length explicitly. The result is null when the text is refused as a whole;
// otherwise the caller must release it with destroyRegisterDefinition.
RegisterDefinition *fromText(const std::string &text)
{
    return createRegisterDefinitionFromText(text.data(), text.size());
}

// Loads each shipped file and visits its registers by index from 0 to count - 1, so a register
// added to or dropped from a file shows up as a wrong count: 135 for the torso and 83 for the
// head.
TEST(RegisterDefinitions, ShippedFilesHoldTheBoardsRegisters)
{
    struct Case {
        const char *file;
        int count; /* the board's table less reserved_1..6, plus audio_config */
        int boardType;
    } cases[] = {{"KoraIoTorso.xml", 140 - 6 + 1, 3}, {"KoraIoHead.xml", 88 - 6 + 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        RegisterDefinition *d = createRegisterDefinition(src(c.file).c_str());
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.count, getRegisterDefinitionCount(d));
        EXPECT_EQ(c.boardType, getRegisterDefinitionBoardType(d));
        // Indexed by register address: an entry already true means that two names would alias the
        // same word.
        bool seen[FPGASIM_WORDS] = {};
        for (int i = 0; i < c.count; i++) {
            RegisterInfo info;
            ASSERT_EQ(0, getRegisterDefinitionInfo(d, i, &info));
            EXPECT_LT(info.address, FPGASIM_WORDS);
            EXPECT_FALSE(seen[info.address]) << info.name << " shares an address";
            seen[info.address] = true;
            EXPECT_EQ(nullptr, strstr(info.name, "reserved_"));
        }
        RegisterHandle *bt = createRegisterHandle(d, "board_type");
        RegisterInfo info;
        ASSERT_EQ(0, getRegisterHandleInfo(bt, &info));
        EXPECT_EQ(3, info.address); /* the same word on both boards */
        EXPECT_EQ(REGACCESS_RO, info.access);
        // The board type appears twice in a definition, as an attribute of the whole and as the
        // reset value of board_type. Both must agree, for example 3 and 3 for the torso.
        EXPECT_EQ(c.boardType, info.reset);
        destroyRegisterHandle(bt);
        EXPECT_EQ(nullptr, createRegisterHandle(d, "reserved_1"));
        EXPECT_EQ(nullptr, createRegisterHandle(d, "BOARD_TYPE")); /* exact names */
        RegisterInfo none;
        // Indices are valid from 0 to count - 1, so both the count itself and -1 are refused.
        EXPECT_EQ(-1, getRegisterDefinitionInfo(d, c.count, &none));
        EXPECT_EQ(-1, getRegisterDefinitionInfo(d, -1, &none));
        destroyRegisterDefinition(d);
    }
}

// Failure has two levels. A file or text that is unusable as a whole gives a null definition,
// while a bad entry is only dropped, with a message, and the definition around it is still
// created.
TEST(RegisterDefinitions, BadFilesAndEntries)
{
    EXPECT_EQ(nullptr, createRegisterDefinition("/nonexistent/KoraIoHead.xml"));
    EXPECT_EQ(nullptr, createRegisterDefinition(nullptr));
    EXPECT_EQ(nullptr, createRegisterDefinitionFromText(nullptr, 0));
    // Each capture has to be closed by GetCapturedStderr before the next one begins. Here the text
    // is thrown away, since only the null results matter.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, fromText("<registerDefinition><register"));
    EXPECT_EQ(nullptr, fromText("<other/>"));
    EXPECT_EQ(nullptr, fromText(""));
    testing::internal::GetCapturedStderr();

    // One register element and whether it survives parsing. The rows sit on both sides of the
    // limits: address 1023 is kept and 1024 dropped, width 1 is kept while 0 and 17 are dropped,
    // and a reset value of 65536 no longer fits 16 bits.
    struct Entry {
        const char *xml;
        bool kept;
    } entries[] = {
        {"<register name='a' address='0x10'/>", true},
        {"<register name='b' address='1023' width='1' access='wo' reset='3'/>", true},
        {"<register address='1'/>", false},
        {"<register name='' address='1'/>", false},
        {"<register name='c'/>", false},
        {"<register name='d' address='1024'/>", false},
        {"<register name='e' address='-1'/>", false},
        {"<register name='f' address='1' width='0'/>", false},
        {"<register name='g' address='1' width='17'/>", false},
        {"<register name='h' address='1' access='rx'/>", false},
        {"<register name='i' address='1' reset='65536'/>", false},
        {"<register name='j' address='one'/>", false},
        {"<register name='01234567890123456789012345678901234567890123456' address='2'/>", true},  /* 47 characters */
        {"<register name='012345678901234567890123456789012345678901234567' address='2'/>", false}, /* 48 */
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.xml);
        testing::internal::CaptureStderr();
        // Each entry gets a document of its own, so the register count is 1 if it was kept and 0
        // if it was dropped.
        RegisterDefinition *d =
            fromText(std::string("<registerDefinition>") + e.xml + "</registerDefinition>");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, d);
        bool kept = getRegisterDefinitionCount(d) == 1;
        EXPECT_EQ(e.kept, kept);
        // A message must appear exactly when an entry is dropped: silence for a lost register and
        // noise for a good one both fail.
        EXPECT_EQ(kept, err.empty());
        destroyRegisterDefinition(d);
    }
    // Two entries share the name x to show which one a lookup finds. The first also has a reset
    // value wider than its 4 bits: 255 & 0xF gives 15.
    RegisterDefinition *d = fromText("<registerDefinition>"
                                     "<register name='x' address='5' width='4' reset='255'/>"
                                     "<register name='x' address='6'/></registerDefinition>");
    RegisterHandle *h = createRegisterHandle(d, "x");
    RegisterInfo info;
    ASSERT_EQ(0, getRegisterHandleInfo(h, &info));
    EXPECT_EQ(5, info.address); /* the first of a name wins */
    EXPECT_EQ(0xF, info.reset); /* masked to the width */
    // The definition goes first on purpose: the handle must carry its own register data, as the
    // next call still reads it.
    destroyRegisterDefinition(d);
    EXPECT_EQ(0, getRegisterHandleInfo(h, &info)); /* outlives its definition */
    destroyRegisterHandle(h);
}

// Gives each test a new register file reached in two ways: acc goes through the library as the
// engine does, and view looks at the same file directly. A test can thus act on one side and check
// on the other. The directory is a member, so it is removed only after TearDown has closed both
// mappings.
class Access : public ::testing::Test {
public:
    TempDir dir;
    RegisterDefinition *def = nullptr;
    RegisterAccessor *acc = nullptr;
    FpgaRegisterFile *view = nullptr;
    // One handle for each kind of register in the definition below: full width, read-only, 4 bits
    // wide and write-only, at addresses 10 to 13.
    RegisterHandle *rw = nullptr, *ro = nullptr, *narrow = nullptr, *wo = nullptr;

    void SetUp() override
    {
        // Must come before createRegisterAccessor, which takes no path and finds the register file
        // through this variable. The view below is opened with the same path, otherwise the two
        // would not share any registers.
        setenv(FPGASIM_ENV, (dir.path + "/regs").c_str(), 1);
        def = fromText("<registerDefinition>"
                       "<register name='rw' address='10'/>"
                       "<register name='ro' address='11' access='ro'/>"
                       "<register name='narrow' address='12' width='4'/>"
                       "<register name='wo' address='13' access='wo'/>"
                       "</registerDefinition>");
        acc = createRegisterAccessor(def);
        ASSERT_NE(nullptr, acc);
        view = openFpgaRegisterFile((dir.path + "/regs").c_str());
        ASSERT_NE(nullptr, view);
        rw = createRegisterHandle(def, "rw");
        ro = createRegisterHandle(def, "ro");
        narrow = createRegisterHandle(def, "narrow");
        wo = createRegisterHandle(def, "wo");
    }
    void TearDown() override
    {
        for (RegisterHandle *h : {rw, ro, narrow, wo}) destroyRegisterHandle(h);
        destroyRegisterAccessor(acc);
        closeFpgaRegisterFile(view);
        destroyRegisterDefinition(def);
        // The variable belongs to the whole process, so leaving it set would point later tests at
        // a directory that is about to be deleted.
        unsetenv(FPGASIM_ENV);
    }
};

// Write replaces the value, set turns on the operand's bits and reset turns them off, each limited
// to the register's width. The rest of the test covers registers whose access kind forbids one
// direction.
TEST_F(Access, WriteSetResetSemantics)
{
    // The rows build on each other, so their order matters. For rw, 0x0F0F with 0xF000 set is
    // 0xFF0F, and resetting 0x0F00 leaves 0xF00F. For narrow only the low 4 bits count: 0x1234
    // stores 4, setting 0xFFF8 adds 8 to give 0xC, and resetting 0xFFF4 removes 4 to leave 8.
    struct Step {
        const char *what;
        int (*op)(RegisterAccessor *, RegisterHandle *, uint8_t, uint16_t);
        // A pointer to member lets a row name a handle of the fixture; the loop resolves it on the
        // running test object.
        RegisterHandle *Access::*reg;
        uint16_t operand;
        int rc;
        int after;
    } steps[] = {
        {"write", writeRegister, &Access::rw, 0x0F0F, 0, 0x0F0F},
        {"set", setRegister, &Access::rw, 0xF000, 0, 0xFF0F},
        {"reset", resetRegister, &Access::rw, 0x0F00, 0, 0xF00F},
        {"set nothing", setRegister, &Access::rw, 0, 0, 0xF00F},
        {"reset all", resetRegister, &Access::rw, 0xFFFF, 0, 0},
        {"narrow write", writeRegister, &Access::narrow, 0x1234, 0, 0x4},
        {"narrow set", setRegister, &Access::narrow, 0xFFF8, 0, 0xC},
        {"narrow reset", resetRegister, &Access::narrow, 0xFFF4, 0, 0x8},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        RegisterHandle *h = this->*s.reg;
        EXPECT_EQ(s.rc, s.op(acc, h, 0x04, s.operand));
        EXPECT_EQ(s.after, readRegister(acc, h, 0x04));
        RegisterInfo info;
        getRegisterHandleInfo(h, &info);
        // Mask 0x04 is bit 2, so the value must be found in slot 2 when seen through the other
        // mapping.
        EXPECT_EQ(s.after, peekFpgaRegister(view, 2, info.address));
    }
    // Read-only: the engine cannot change it, the board (rig) can.
    pokeFpgaRegister(view, 2, 11, 0x00AA);
    // An attempt to change a read-only register is an error, not a silent no-op, and the poked
    // 0x00AA must survive all three.
    EXPECT_EQ(-1, writeRegister(acc, ro, 0x04, 1));
    EXPECT_EQ(-1, setRegister(acc, ro, 0x04, 1));
    EXPECT_EQ(-1, resetRegister(acc, ro, 0x04, 0xFF));
    EXPECT_EQ(0x00AA, readRegister(acc, ro, 0x04));
    // Neither the poke nor the three refused calls count as engine writes.
    EXPECT_EQ(0, getFpgaRegisterWrites(view, 2, 11));
    // Write-only: reads give 0.
    EXPECT_EQ(0, writeRegister(acc, wo, 0x04, 77));
    // The value does reach the register; only the engine's view of it is hidden, and reading it
    // gives 0 and not the error value -1.
    EXPECT_EQ(77, peekFpgaRegister(view, 2, 13));
    EXPECT_EQ(0, readRegister(acc, wo, 0x04));
}

// Bit n of a mask selects slot n. Writes, sets and resets take several boards at once, a read
// exactly one, and a null accessor, handle or definition is refused with an error result.
TEST_F(Access, BoardMasks)
{
    EXPECT_EQ(0, writeRegister(acc, rw, 0x81, 5)); /* slots 0 and 7 at once */
    for (int s = 0; s < 8; s++)
        EXPECT_EQ(s == 0 || s == 7 ? 5 : 0, peekFpgaRegister(view, s, 10)) << s;
    // Reads each slot with its own single-bit mask, so the engine's side must agree with the view
    // checked just before.
    for (int s = 0; s < 8; s++) EXPECT_EQ(s == 0 || s == 7 ? 5 : 0, readRegister(acc, rw, (uint8_t)(1 << s)));
    // A read takes one board; mask 0 is no board.
    EXPECT_EQ(-1, readRegister(acc, rw, 0x81));
    EXPECT_EQ(-1, readRegister(acc, rw, 0));
    EXPECT_EQ(-1, writeRegister(acc, rw, 0, 1));
    EXPECT_EQ(-1, setRegister(acc, rw, 0, 1));
    EXPECT_EQ(-1, resetRegister(acc, rw, 0, 1));
    EXPECT_EQ(-1, readRegister(nullptr, rw, 1));
    EXPECT_EQ(-1, readRegister(acc, nullptr, 1));
    EXPECT_EQ(-1, writeRegister(nullptr, rw, 1, 1));
    EXPECT_EQ(-1, writeRegister(acc, nullptr, 1, 1));
    EXPECT_EQ(nullptr, createRegisterAccessor(nullptr));
    EXPECT_EQ(nullptr, createRegisterHandle(nullptr, "rw"));
    EXPECT_EQ(nullptr, createRegisterHandle(def, nullptr));
}

// Accesses through the library are counted for each register and logged in order, with the operand
// and the resulting value. Mask 0x02 means slot 1 throughout.
TEST_F(Access, CountersAndLog)
{
    writeRegister(acc, rw, 0x02, 3);
    setRegister(acc, rw, 0x02, 4);
    readRegister(acc, rw, 0x02);
    // Set counts as a write too, so one write and one set give 2.
    EXPECT_EQ(2, getFpgaRegisterWrites(view, 1, 10));
    EXPECT_EQ(1, getFpgaRegisterReads(view, 1, 10));
    ASSERT_EQ(3u, getFpgaRegisterLogCount(view));
    // The expected log: writing 3 gives 3, setting 4 gives 3 | 4 = 7, and a read records the value
    // it saw as both operand and result.
    struct {
        uint8_t op;
        uint16_t operand, result;
    } want[] = {{FPGASIM_OP_WRITE, 3, 3}, {FPGASIM_OP_SET, 4, 7}, {FPGASIM_OP_READ, 7, 7}};
    for (uint32_t n = 0; n < 3; n++) {
        FpgaSimLogEntry e;
        ASSERT_EQ(0, getFpgaRegisterLogEntry(view, n, &e));
        // Entries are asked for by an index from 0, but their sequence numbers start at 1.
        EXPECT_EQ(n + 1, e.seq);
        EXPECT_EQ(want[n].op, e.op);
        EXPECT_EQ(1, e.slot);
        EXPECT_EQ(10, e.address);
        EXPECT_EQ(want[n].operand, e.operand);
        EXPECT_EQ(want[n].result, e.result);
    }
    FpgaSimLogEntry e;
    // Three accesses fill indices 0 to 2, so index 3 does not exist yet.
    EXPECT_EQ(-1, getFpgaRegisterLogEntry(view, 3, &e));
    // The ring keeps the last FPGASIM_LOG_ENTRIES accesses.
    for (int i = 0; i < FPGASIM_LOG_ENTRIES; i++) writeRegister(acc, rw, 0x02, (uint16_t)i);
    // Indices keep counting from the first access and are not positions in the ring. After the
    // loop the oldest index still held is 3, so index 0 is refused, and the newest is 3 +
    // FPGASIM_LOG_ENTRIES - 1.
    EXPECT_EQ(-1, getFpgaRegisterLogEntry(view, 0, &e));
    ASSERT_EQ(0, getFpgaRegisterLogEntry(view, 3 + FPGASIM_LOG_ENTRIES - 1, &e));
    EXPECT_EQ(FPGASIM_LOG_ENTRIES - 1, e.operand);
    // Clearing empties the log as well as the registers.
    EXPECT_EQ(0, clearFpgaRegisterFile(view));
    EXPECT_EQ(0u, getFpgaRegisterLogCount(view));
    EXPECT_EQ(0, peekFpgaRegister(view, 1, 10));
}

// Slots run from 0 to 7 and addresses from 0 to FPGASIM_WORDS - 1. Each call has to check both
// before it touches the mapping, since a value outside would land in another register or beyond
// the file.
TEST(RegisterFile, BadSlotsAndAddresses)
{
    FpgaRegisterFile *f = openPrivateFpgaRegisterFile();
    ASSERT_NE(nullptr, f);
    struct {
        int slot, address;
    } bad[] = {{-1, 0}, {8, 0}, {0, -1}, {0, FPGASIM_WORDS}, {100, 100000}};
    for (auto &b : bad) {
        EXPECT_EQ(-1, peekFpgaRegister(f, b.slot, b.address));
        EXPECT_EQ(-1, pokeFpgaRegister(f, b.slot, b.address, 1));
        EXPECT_EQ(-1, getFpgaRegisterWrites(f, b.slot, b.address));
        EXPECT_EQ(-1, accessFpgaRegister(f, FPGASIM_OP_WRITE, b.slot, b.address, 1, 0xFFFF));
    }
    // The slot and address are valid here; it is the operation code 9 that is refused.
    EXPECT_EQ(-1, accessFpgaRegister(f, 9, 0, 0, 1, 0xFFFF));
    EXPECT_EQ(-1, peekFpgaRegister(nullptr, 0, 0));
    EXPECT_STREQ("", getFpgaRegisterFileName(f));
    closeFpgaRegisterFile(f);
}

// First a child process changes a register and the parent sees it through its own mapping, then
// come the files that must not be opened, and last the choice of the default path.
TEST(RegisterFile, SharedBetweenProcessesAndCheckedOnOpen)
{
    TempDir dir;
    std::string path = dir.path + "/regs";
    FpgaRegisterFile *a = openFpgaRegisterFile(path.c_str());
    ASSERT_NE(nullptr, a);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the file by its path and does not use the inherited mapping, so the test
        // covers two independent openings.
        FpgaRegisterFile *b = openFpgaRegisterFile(path.c_str());
        int rc = b && pokeFpgaRegister(b, 5, 77, 0xBEEF) == 0 ? 0 : 1;
        // _exit ends the child at once. Returning would run the TempDir destructor and delete the
        // directory under the parent, and plain exit would flush buffers inherited from it a
        // second time.
        _exit(rc);
    }
    int status = 0;
    // Waiting comes before the peek, so the child's poke is complete by then.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0xBEEF, peekFpgaRegister(a, 5, 77));
    closeFpgaRegisterFile(a);

    // A file of another size or with a foreign header is never taken over.
    std::string small = dir.path + "/small";
    FILE *f = fopen(small.c_str(), "w");
    fputs("not a register file", f);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, openFpgaRegisterFile(small.c_str()));
    std::string foreign = dir.path + "/foreign";
    f = fopen(foreign.c_str(), "w");
    // Exactly the size of a real register file, so the size check passes and only the header can
    // give it away.
    std::string junk(sizeof(FpgaSimFileLayout), 'x');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
    EXPECT_EQ(nullptr, openFpgaRegisterFile(foreign.c_str()));
    testing::internal::GetCapturedStderr();
    // Missing parent directories are not created; opening just fails.
    EXPECT_EQ(nullptr, openFpgaRegisterFile((dir.path + "/no/such/dir/regs").c_str()));

    // Default location: KORA_FPGA_SIM, else under KORA_ROOT.
    char buf[256];
    setenv("KORA_ROOT", "/some/root", 1);
    unsetenv(FPGASIM_ENV);
    // The result is the length of the path without its terminator.
    EXPECT_EQ((int)strlen("/some/root/FPGA/fpga-sim.regs"), getFpgaRegisterFilePath(buf, sizeof buf));
    EXPECT_STREQ("/some/root/FPGA/fpga-sim.regs", buf);
    // KORA_ROOT is still set at this point, which shows that KORA_FPGA_SIM takes precedence over
    // it.
    setenv(FPGASIM_ENV, "/x/y", 1);
    getFpgaRegisterFilePath(buf, sizeof buf);
    EXPECT_STREQ("/x/y", buf);
    char tiny[4];
    // Four bytes hold "/x/" and the terminator. The result is still the full length of "/x/y", so
    // a result not below the buffer size tells the caller that the path was cut.
    EXPECT_EQ(4, getFpgaRegisterFilePath(tiny, sizeof tiny)); /* cut, NUL-terminated */
    EXPECT_STREQ("/x/", tiny);
    unsetenv(FPGASIM_ENV);
    unsetenv("KORA_ROOT");
}

// An engine must come up even when the shared file cannot be opened. The accessor then works on a
// private file and says so on stderr; writes and reads behave as usual.
TEST(RegisterFile, AccessorFallsBackToAPrivateFile)
{
    setenv(FPGASIM_ENV, "/no/such/dir/regs", 1);
    RegisterDefinition *def = fromText("<registerDefinition><register name='r' address='1'/>"
                                       "</registerDefinition>");
    // The capture has to surround the creation of the accessor, as that is when the message is
    // printed.
    testing::internal::CaptureStderr();
    RegisterAccessor *acc = createRegisterAccessor(def);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, acc);
    EXPECT_NE(std::string::npos, err.find("private"));
    RegisterHandle *h = createRegisterHandle(def, "r");
    EXPECT_EQ(0, writeRegister(acc, h, 1, 9));
    EXPECT_EQ(9, readRegister(acc, h, 1));
    destroyRegisterHandle(h);
    destroyRegisterAccessor(acc);
    destroyRegisterDefinition(def);
    unsetenv(FPGASIM_ENV);
}

// Another process cuts the register file short while an engine has it
// mapped: accesses to the missing part fail with a message instead of
// ending the engine with SIGBUS, and work again once the file is whole.
TEST(RegisterFile, FileCutShortUnderTheEngineFailsAccessesCleanly)
{
    TempDir dir;
    const std::string path = dir.path + "/regs";
    // Set before the child process below starts, which inherits it; the accessor created there has
    // no other way to learn the path.
    setenv(FPGASIM_ENV, path.c_str(), 1);
    // The statement runs in a child process, so a stray SIGBUS would end only that, and exit codes
    // 3 to 7 tell which stage failed. With the file cut to 4096 bytes even the write to slot 0 is
    // refused, because the log it needs is gone. Once the size is restored slot 0 must still read
    // 5, proving that the refused 7 was not stored. The pattern wants the messages in order: cut,
    // whole again, still running.
    EXPECT_EXIT(
        {
            RegisterDefinition *def = fromText("<registerDefinition><register name='r' "
                                               "address='1'/></registerDefinition>");
            RegisterAccessor *acc = createRegisterAccessor(def);
            RegisterHandle *h = createRegisterHandle(def, "r");
            FpgaRegisterFile *view = openFpgaRegisterFile(path.c_str());
            if (!acc || !h || !view || writeRegister(acc, h, 0x01, 5) != 0 ||
                writeRegister(acc, h, 0x80, 6) != 0)
                exit(3);
            // The header and slot 0 stay; slot 7 and the log are gone.
            if (truncate(path.c_str(), 4096) != 0) exit(4);
            if (readRegister(acc, h, 0x80) != -1 || writeRegister(acc, h, 0x01, 7) != -1 ||
                peekFpgaRegister(view, 7, 1) != -1 || pokeFpgaRegister(view, 7, 1, 1) != -1 ||
                getFpgaRegisterLogCount(view) != 0)
                exit(5);
            if (truncate(path.c_str(), (off_t)sizeof(FpgaSimFileLayout)) != 0) exit(6);
            if (readRegister(acc, h, 0x01) != 5 || writeRegister(acc, h, 0x80, 8) != 0 ||
                peekFpgaRegister(view, 7, 1) != 8)
                exit(7);
            closeFpgaRegisterFile(view);
            destroyRegisterHandle(h);
            destroyRegisterAccessor(acc);
            destroyRegisterDefinition(def);
            fprintf(stderr, "engine still running\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "register file .*/regs was cut to 4096 bytes .*whole again.*engine still running");
    unsetenv(FPGASIM_ENV);
}

// An access that found the file cut leaves the thread's signal mask as it
// was: nothing it had open stays blocked (a stop request or a timer would
// never come again), and what it had blocked stays blocked.
TEST(RegisterFile, CutAccessLeavesTheSignalMaskAsItWas)
{
    TempDir dir;
    const std::string path = dir.path + "/regs";
    // The child blocks SIGUSR2 alone, provokes three failing accesses and then queries its mask.
    // Repeating the access also catches a guard that works only once. Exit code 6 means a signal
    // was left blocked, 7 that the blocked one was opened. Running in a child keeps the changed
    // mask out of the other tests.
    EXPECT_EXIT(
        {
            FpgaRegisterFile *view = openFpgaRegisterFile(path.c_str());
            if (!view || pokeFpgaRegister(view, 7, 1, 1) != 0) exit(3);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR2);
            pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
            if (truncate(path.c_str(), 4096) != 0) exit(4);
            for (int i = 0; i < 3; i++)
                if (peekFpgaRegister(view, 7, 1) != -1) exit(5);
            sigset_t now;
            pthread_sigmask(SIG_BLOCK, nullptr, &now);
            for (int sig : {SIGBUS, SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGRTMIN})
                if (sigismember(&now, sig)) {
                    fprintf(stderr, "signal %d left blocked\n", sig);
                    exit(6);
                }
            if (!sigismember(&now, SIGUSR2)) {
                fprintf(stderr, "SIGUSR2 opened\n");
                exit(7);
            }
            closeFpgaRegisterFile(view);
            fprintf(stderr, "mask as it was\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "mask as it was");
}

// The guard of register accesses leaves every other SIGBUS of the engine
// its usual course: one sent by another process still ends it.
TEST(RegisterFile, OtherBusErrorsStillEndTheProcess)
{
    TempDir dir;
    const std::string path = dir.path + "/regs";
    // The poke comes first so that register accesses have already been made when the signal
    // arrives. SIGBUS is then sent with kill and not raised by a mapping. The predicate accepts
    // any end but exit status 0, so reaching the line after kill fails the test.
    EXPECT_EXIT(
        {
            FpgaRegisterFile *view = openFpgaRegisterFile(path.c_str());
            if (!view || pokeFpgaRegister(view, 0, 1, 1) != 0) exit(3);
            kill(getpid(), SIGBUS);
            fprintf(stderr, "survived\n");
            exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

// Runs a command through the shell and returns its standard output; stderr is included only if the
// command redirects it. The status is the exit code, or -1 if a signal ended the command. If popen
// fails, the status stays as the caller set it.
std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The loop above reads up to end of file first; closing the pipe early could end a command
    // that is still writing.
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Runs the tool as separate processes on one register file, so whatever a command sees of an
// earlier one has passed through that file.
TEST(KoraFpgaTool, BoardsReadWriteListAndLog)
{
    TempDir dir;
    std::string tool = std::string(KORA_BINARY_DIR) + "/sim/fpga/kora-fpga";
    std::string base = tool + " -f " + dir.path + "/regs -d " + KORA_SOURCE_DIR + "/sim/fpga ";
    int st = -1;
    // The order matters: init clears the file, and the two board commands fix which names each
    // slot knows. That is why fan_duty_cycle works on slot 1, a head, and fails on slot 0, a
    // torso. Exit status 1 means the board has no such register, 2 that the arguments are wrong.
    // Values may be given in hex and are printed in decimal: 0x40 comes back as 64.
    struct Cmd {
        std::string args;
        int status;
        std::string expect; /* substring of the output */
    } cmds[] = {
        {"init", 0, "cleared"},
        {"board 0 torso", 0, "slot 0 (mask 0x01): board_type 3, torso I/O board"},
        {"board 1 head", 0, "board_type 2, head I/O board"},
        {"board 8 head", 2, ""},
        {"board -1 head", 2, ""},
        {"board 2 lamp", 2, ""},
        {"read 0 board_type", 0, "3\n"},
        {"read 0 major_rev_number", 0, "1\n"}, /* reset value of the definition */
        {"write 1 fan_duty_cycle 0x40", 0, ""},
        {"read 1 fan_duty_cycle", 0, "64\n"},
        {"read 0 fan_duty_cycle", 1, ""}, /* not on a torso board */
        {"write 1 fan_duty_cycle 65536", 2, ""},
        {"list 1", 0, "fan_duty_cycle"},
        {"boards", 0, "slot 2 (mask 0x04): board_type 0"},
        {"frobnicate", 2, ""},
    };
    for (const Cmd &c : cmds) {
        SCOPED_TRACE(c.args);
        // Drops stderr, so the expected text has to come from standard output.
        std::string out = run(base + c.args + " 2>/dev/null", &st);
        EXPECT_EQ(c.status, st);
        EXPECT_NE(std::string::npos, out.find(c.expect)) << out;
    }
    // What the engine does shows in the log.
    FpgaRegisterFile *f = openFpgaRegisterFile((dir.path + "/regs").c_str());
    ASSERT_NE(nullptr, f);
    // Plays the part of the engine with a single logged write to slot 1, whose board type lets the
    // tool turn address 74 back into a name.
    accessFpgaRegister(f, FPGASIM_OP_WRITE, 1, 74, 0x21, 0xFFFF); /* fan_duty_cycle */
    closeFpgaRegisterFile(f);
    std::string out = run(base + "log", &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, out.find("write slot 1 fan_duty_cycle")) << out;
    // The count is 1 because the tool's own board, read and write commands above are not engine
    // accesses.
    EXPECT_NE(std::string::npos, out.find("1 engine accesses")) << out;
}

// The two tools answer help, and say what was wrong with bad arguments and
// with files they cannot open.
TEST(KoraFpgaTool, HelpAndWhatIsWrong)
{
    TempDir dir;
    const std::string bin = std::string(KORA_BINARY_DIR) + "/sim/fpga/";
    const std::string regs = " -f " + dir.path + "/regs ";
    // Exit status 0 is for help, 2 for a mistake on the command line and 1 for a file that cannot
    // be opened. The messages name the offending argument, and the allowed range where there is
    // one.
    struct Cmd {
        std::string line;
        int status;
        std::string expect;
    } cmds[] = {
        {"kora-fpga -h", 0, "usage: kora-fpga [-f FILE] [-d DIR] init"},
        {"kora-fpga --help", 0, "FILE  the register file"},
        {"kora-fpga -x boards", 2, "kora-fpga: unknown option -x\nusage:"},
        {"kora-fpga -f", 2, "kora-fpga: -f needs a file"},
        {"kora-fpga" + regs + "frobnicate", 2, "kora-fpga: unknown command frobnicate"},
        {"kora-fpga" + regs + "board 9 head", 2, "kora-fpga: bad slot '9' (0 to 7)"},
        {"kora-fpga" + regs + "board 0 lamp", 2, "kora-fpga: bad board 'lamp'"},
        {"kora-fpga" + regs + "write 1 fan_duty_cycle 65536", 2, "kora-fpga: bad value '65536' (0 to 65535)"},
        {"kora-fpga" + regs + "log 0", 2, "kora-fpga: bad count '0' (1 to 256)"},
        {"kora-fpga" + regs + "list -z", 2, "kora-fpga: unknown option -z"},
        {"kora-fpga -f /no/such/dir/regs boards", 1,
         "kora-fpga: cannot open register file /no/such/dir/regs: No such file or directory"},
        {"kora-fpga-demo -h", 0, "usage: kora-fpga-demo"},
        {"kora-fpga-demo --help", 0, "usage: kora-fpga-demo"},
        {"kora-fpga-demo -x", 2, "kora-fpga-demo: unknown option -x"},
        {"kora-fpga-demo now", 2, "kora-fpga-demo: unexpected argument now"},
        {"env KORA_ROOT=/no/such KORA_FPGA_SIM=" + dir.path + "/regs " + bin + "kora-fpga-demo", 1,
         "kora-fpga-demo: /no/such/FPGA/KoraIoHead.xml: No such file or directory"},
    };
    for (const Cmd &c : cmds) {
        SCOPED_TRACE(c.line);
        int st = -1;
        // A line that begins with env already holds the tool's full path after its variable
        // settings; putting the directory in front would break the command.
        const std::string line = c.line.rfind("env ", 0) == 0 ? c.line : bin + c.line;
        // Here stderr is merged into the output, because the messages being checked are printed
        // there.
        std::string out = run(line + " 2>&1", &st);
        EXPECT_EQ(c.status, st) << out;
        EXPECT_NE(std::string::npos, out.find(c.expect)) << out;
    }
    int st = -1;
    // The order of the redirections matters: stderr goes to the pipe first, and only then is
    // standard output discarded. The captured text is therefore stderr alone; the other way round
    // both would be lost and the check would prove nothing.
    EXPECT_EQ("", run(bin + "kora-fpga -h 2>&1 >/dev/null", &st)) << "help goes to standard output";
}

}  // namespace
