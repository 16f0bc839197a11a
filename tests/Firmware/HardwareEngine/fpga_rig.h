// A private FPGA rig for one test: a temp KORA_ROOT with the register
// definitions, its own register file, and a scheduler whose "FPGA
// Interface" timer the test can tick by hand.
#ifndef KORA_TESTS_FPGA_RIG_H
#define KORA_TESTS_FPGA_RIG_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FPGAInterface.h"
#include "FpgaRegisterFile.h"
#include "RegisterAccess.h"

namespace fpgarig {

inline std::string readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty string and no error. Binary mode keeps the bytes
    // unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    // An existing file is replaced. The stream closes at the end of the function, so the text can
    // be read back as soon as the call returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Bounded wait for a condition; true when it came true in time.
inline bool waitFor(const std::function<bool()> &cond, int timeoutMs = 5000)
{
    // The steady clock is not moved by changes of the system time. The condition is tested before
    // the time, so it runs at least once even with a timeout of 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The rig owns the register file, both definitions and its directory, and releases them in the
// destructor, so it must not be copied. KORA_ROOT and the register file variable belong to the
// whole process, so only one rig may live at a time.
class Rig {
public:
    std::string root;
    std::string regsPath;
    FpgaRegisterFile *regs = nullptr;
    RegisterDefinition *head = nullptr;
    RegisterDefinition *torso = nullptr;

    // definitions: false leaves /FPGA without the XML files.
    explicit Rig(bool definitions = true)
    {
        // mkdtemp writes the final name into this array, so it has to be writable. The result
        // points into it and is copied to root.
        char tmpl[] = "/tmp/kora-fpga-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_NE(nullptr, d);
        root = d ? d : "/tmp";
        EXPECT_EQ(0, system(("mkdir -p " + root + "/FPGA").c_str()));
        std::string src = std::string(KORA_SOURCE_DIR) + "/sim/fpga/";
        if (definitions) {
            writeFile(root + "/FPGA/KoraIoHead.xml", readFile(src + "KoraIoHead.xml"));
            writeFile(root + "/FPGA/KoraIoTorso.xml", readFile(src + "KoraIoTorso.xml"));
        }
        // The rig's own definitions come from the source tree, so names can be looked up even when
        // the temp directory has no XML files.
        head = createRegisterDefinition((src + "KoraIoHead.xml").c_str());
        torso = createRegisterDefinition((src + "KoraIoTorso.xml").c_str());
        regsPath = root + "/FPGA/fpga-sim.regs";
        // Code under test that takes its paths from these variables must be started after the rig
        // is built.
        setenv("KORA_ROOT", root.c_str(), 1);
        setenv(FPGASIM_ENV, regsPath.c_str(), 1);
        regs = openFpgaRegisterFile(regsPath.c_str());
        EXPECT_NE(nullptr, regs);
    }

    ~Rig()
    {
        // The register file lies in the directory removed below, so it is closed first.
        closeFpgaRegisterFile(regs);
        destroyRegisterDefinition(head);
        destroyRegisterDefinition(torso);
        unsetenv("KORA_ROOT");
        unsetenv(FPGASIM_ENV);
        if (system(("rm -rf " + root).c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
    }

    int address(RegisterDefinition *def, const char *name) const
    {
        RegisterHandle *h = createRegisterHandle(def, name);
        RegisterInfo info;
        // info is filled only on success. A name that has no register gives -1 in place of an
        // address.
        int a = getRegisterHandleInfo(h, &info) == 0 ? info.address : -1;
        destroyRegisterHandle(h);
        return a;
    }

    // The board types the slots answer, from slot 0 on.
    void boards(const std::vector<int> &types)
    {
        // The address comes from the head definition and is used for each slot, whatever board the
        // slot is to answer as.
        int a = address(head, "board_type");
        // Slots not listed keep their value, and entries past the eighth are ignored.
        for (size_t s = 0; s < types.size() && s < 8; s++)
            pokeFpgaRegister(regs, (int)s, a, (uint16_t)types[s]);
    }

    int value(int slot, RegisterDefinition *def, const char *name)
    {
        return peekFpgaRegister(regs, slot, address(def, name));
    }
    void poke(int slot, RegisterDefinition *def, const char *name, int v)
    {
        // Registers are 16 bits wide, so only the low half of v is kept: -1 is stored as 0xFFFF.
        pokeFpgaRegister(regs, slot, address(def, name), (uint16_t)v);
    }
    long long writes(int slot, RegisterDefinition *def, const char *name)
    {
        return (long long)getFpgaRegisterWrites(regs, slot, address(def, name));
    }
    long long reads(int slot, RegisterDefinition *def, const char *name)
    {
        return (long long)getFpgaRegisterReads(regs, slot, address(def, name));
    }
};

// One firing of the FPGA timer, as the scheduler would do it.
inline void tick()
{
    SchedulerTimer *t = GLOBAL_FPGA_data.timer;
    ASSERT_NE(nullptr, t);
    // The count changes under the pair's lock and the broadcast follows before the unlock. A
    // waiter that checks the count under the same lock cannot miss the tick.
    lockZENTCondMutexPair(&t->pair);
    t->count++;
    broadcastZENTCondMutex(&t->pair);
    unlockZENTCondMutexPair(&t->pair);
}

inline int queueCount()
{
    // The count is copied under the read lock, so it may already be out of date when the caller
    // looks at it.
    lockForRead(&GLOBAL_FPGA_data.queueLock);
    int n = GLOBAL_FPGA_data.queueCount;
    unlockFromRead(&GLOBAL_FPGA_data.queueLock);
    return n;
}

inline uint16_t cached(FPGARegisterElement *e)
{
    // This value stays when the read stores nothing, so a failed read shows up in a comparison.
    uint16_t v = 0xDEAD;
    FPGA_Read(e, &v);
    return v;
}

}  // namespace fpgarig

#endif
