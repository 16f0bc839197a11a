// kora-test-labels: threaded
// The registry segment "AbsSh", its lock "AbsSem", and the named segments,
// semaphores, mutexes and critical sections kept in it. Every scenario runs
// in its own IPC namespace, so keys and ids start fresh.
#include "Abs.h"
#include "isolation.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>

using namespace kora_test;

namespace {

union SemArg {
    int val;
    struct semid_ds *buf;
};

// The keys used here, such as 0xEFB08000, lie above the largest signed int, and key_t is a signed
// type, so the conversion is spelled out once here.
key_t keyOf(uint32_t k) { return static_cast<key_t>(k); }

// Size 0 without IPC_CREAT makes shmget a pure lookup, so asking never creates the segment. The
// kernel reports the size that was requested, not one rounded up to pages, which lets callers
// compare exact numbers. A result of 0 means that no segment could be found or read.
size_t segmentSizeAtKey(uint32_t key) {
    int id = shmget(keyOf(key), 0, 0);
    if (id < 0) return 0;
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
}

// Gives -1 for a key without a semaphore, which keeps "absent" apart from a semaphore that stands
// at 0.
int semValueAtKey(uint32_t key) {
    int id = semget(keyOf(key), 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Asks by id, not by key. Linux still answers for a removed segment while somebody has it mapped,
// so a caller must detach its own mappings before it takes true to mean "not deleted".
bool segmentExists(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A counter in a named segment, incremented under a named mutex or critical
// section by several processes.
constexpr int kIncrements = 20000;

// The read and the write of the counter are separate steps on purpose, and volatile keeps the
// compiler from merging or dropping them. If two holders were ever inside together, one would
// write back an old value and the final total would fall short.
void hammer(volatile uint32_t *counter, bool useCritical, int32_t lock) {
    for (int i = 0; i < kIncrements; ++i) {
        if (useCritical)
            AbsEnterCritical(lock);
        else
            AbsWaitMutex(lock);
        uint32_t v = *counter;
        // Yields on every 64th round, 313 times in 20000, while the lock is held and the value
        // just read is not yet written back.
        if ((i & 63) == 0) sched_yield();  // widen the window a lost update needs
        *counter = v + 1;
        if (useCritical)
            AbsLeaveCritical(lock);
        else
            AbsReleaseMutex(lock);
    }
}

// Body of the child processes, chosen by role. The exit code tells the parent what happened: 0 for
// a finished role, 3 or 4 when a lock or segment could not be had, 99 for an unknown role. Files
// serve as signals between the processes, and only their existence counts, not their text.
int helper(const std::string &role, const std::vector<std::string> &args) {
    if (role == "hold-lock") {  // takes the registry lock and never gives it back
        AbsSystem();
        if (absRegistryLock() != 0) return 3;
        // Written only after the lock was taken, so a parent that sees the file knows the lock is
        // held.
        std::ofstream(args.at(0)) << "held\n";
        // pause returns after a handled signal, hence the loop: the process must stay alive, still
        // holding the lock, until the parent kills it.
        for (;;) pause();
    }
    if (role == "counter") {  // counter mutex|critical
        bool critical = args.at(0) == "critical";
        // The parent created the lock and the counter under these same names, so the child reaches
        // the same entries without being handed any id.
        int32_t lock = critical ? AbsCreateCritical("counter-lock") : AbsCreateMutex(0, "counter-lock");
        auto *counter = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("counter", 4));
        if (lock < 0 || !counter) return 3;
        hammer(counter, critical, lock);
        return 0;
    }
    if (role == "attach-and-stay") {  // attach, report, wait for the word to close
        AbsSystem();
        // Reported after attaching, so the parent can rely on this process being counted in the
        // registry already.
        std::ofstream(args.at(0)) << "attached\n";
        while (!fileExists(args.at(1))) usleep(1000);
        AbsSystemClose();
        return 0;
    }
    if (role == "hold") {  // hold mutex|critical NAME READY-FILE: takes it, keeps it
        bool critical = args.at(0) == "critical";
        int32_t lock = critical ? AbsCreateCritical(args.at(1).c_str())
                                : AbsCreateMutex(0, args.at(1).c_str());
        if (lock < 0) return 3;
        // Both calls return 1 once the lock is taken. The separate exit code 4 tells a failed wait
        // from a failed creation.
        if ((critical ? AbsEnterCritical(lock) : AbsWaitMutex(lock)) != 1) return 4;
        std::ofstream(args.at(2)) << "held\n";
        // The fourth argument is optional. The ready file is already written here, so the parent
        // learns that the lock is held before the main thread goes away.
        if (args.size() > 3 && args.at(3) == "end-main") {
            // Another thread keeps the process (and the lock) alive after
            // its main thread ended.
            std::thread([] {
                for (;;) pause();
            }).detach();
            // The raw exit system call ends just the calling thread, where _exit would end the
            // whole process. The detached thread has to exist before this, or the process would
            // end with its last thread and drop out of the scenario.
            syscall(SYS_exit, 0);  // this thread only, as pthread_exit ends it
        }
        for (;;) pause();
    }
    // Unlike "hold", this role frees the mutex and then ends normally, so that its pid becomes
    // available again without a lock left behind.
    if (role == "hold-until") {  // hold-until NAME READY-FILE GO-FILE: takes, gives back, ends
        int32_t lock = AbsCreateMutex(0, args.at(0).c_str());
        if (lock < 0 || AbsWaitMutex(lock) != 1) return 3;
        std::ofstream(args.at(1)) << "held\n";
        while (!fileExists(args.at(2))) usleep(1000);
        AbsReleaseMutex(lock);
        return 0;
    }
    if (role == "take") {  // take NAME GOT-FILE: takes the mutex, says so, keeps it
        int32_t lock = AbsCreateMutex(0, args.at(0).c_str());
        if (lock < 0 || AbsWaitMutex(lock) != 1) return 3;
        std::ofstream(args.at(1)) << "got\n";
        for (;;) pause();
    }
    return 99;
}

// Reads the one-letter state from /proc, for instance 'T' for stopped. The line looks like "123
// (name) T ...", and the name may itself hold spaces or brackets, so the search goes for the last
// ')' and takes the character two places on. Gives '?' when the process is gone, since the line is
// then empty.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

// A child process with the given pid (clone3 with set_tid), -1 when the
// kernel refuses one.
pid_t forkWithPid(pid_t pid) {
    // Must match the layout the kernel expects for clone3: eleven 64-bit fields, 88 bytes. The
    // size is passed with the call, so adding, dropping or reordering a field changes what the
    // kernel reads.
    struct {
        uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
            setTidSize, cgroup;
    } args;
    memset(&args, 0, sizeof args);
    pid_t want = pid;
    // With SIGCHLD as exit signal the child can be waited for like one made by fork.
    args.exitSignal = SIGCHLD;
    // The kernel reads the wanted pid through this pointer, as an array of one entry.
    args.setTid = reinterpret_cast<uintptr_t>(&want);
    args.setTidSize = 1;
    // The child gets a copy of the stdio buffers. Text still waiting in them could otherwise be
    // printed by both processes.
    fflush(stdout);
    fflush(stderr);
    // With no flags and no stack given this behaves like fork: it returns twice, with 0 in the
    // child, which runs on in its own copy of the caller's memory.
    return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace

KORA_HELPERS(helper);

TEST(AbsRegistry, KeysAndSizesOfRegistryAndFirstMailbox) {
    KORA_IN_OWN_IPC_NAMESPACE();
    AbsSystem();
    EXPECT_EQ(AbsGetVersion(), 0x00020001u);
    EXPECT_EQ(segmentSizeAtKey(0xEFB08000u), 836960u);
    EXPECT_EQ(semValueAtKey(0xEFB08001u), 1);
    AbsRegistry *reg = getSystemRef()->registry;
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->magic, 0xEFB08000u);
    // The registry lists itself: slot 0 of the segment table is the registry segment and slot 0 of
    // the semaphore table is its lock. That is why both counts start at 1 and the first named
    // object lands in slot 1.
    EXPECT_STREQ(reg->shm[0].name, "AbsSh");
    EXPECT_EQ(reg->shm[0].attachCount, 1u);
    EXPECT_EQ(reg->shm[0].id, getSystemRef()->registryShmId);
    EXPECT_STREQ(reg->sem[0].name, "AbsSem");
    EXPECT_EQ(reg->shmCount, 1u);
    EXPECT_EQ(reg->semCount, 1u);

    // The comm task's first mailbox: 12-byte messages, count 4.
    int32_t mb = AbsCreateMailbox("CANBUS_MGMT_MB", 12, 4);
    ASSERT_GE(mb, 0);
    // 12 bytes times 4 messages plus 20 more bytes make 68.
    EXPECT_EQ(segmentSizeAtKey(0xEFB10000u), 12u * 4u + 20u);
    EXPECT_EQ(semValueAtKey(0xEFB20001u), 0);
    EXPECT_STREQ(reg->shm[1].name, "CANBUS_MGMT_MBSM");
    EXPECT_STREQ(reg->sem[1].name, "CANBUS_MGMT_MBSEM");
    // Segments and semaphores draw their key numbers from one counter. The mailbox's segment took
    // number 0 (0xEFB10000) and its semaphore number 1 (0xEFB20001), which leaves the counter at
    // 2.
    EXPECT_EQ(reg->keyCounter, 2u);

    // Owner and group only.
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(keyOf(0xEFB10000u), 0, 0), IPC_STAT, &ds), 0);
    // The mask drops the status flags that Linux keeps in the same field above the permission
    // bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660);
    AbsSystemClose();
    EXPECT_EQ(shmget(keyOf(0xEFB08000u), 0, 0), -1) << "the last close removes AbsSh";
    EXPECT_EQ(semget(keyOf(0xEFB08001u), 0, 0), -1) << "the last close removes AbsSem";
}

TEST(AbsRegistry, CloseKeepsRegistryWhileAnotherProcessIsAttached) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    pid_t other = spawnHelper("attach-and-stay", {dir + "/attached", dir + "/go"});
    // The helper has to be attached before this process is, otherwise the count of 2 checked below
    // would depend on timing.
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/attached"); }, 20000));
    AbsSystem();
    EXPECT_EQ(getSystemRef()->registry->shm[0].attachCount, 2u);
    AbsSystemClose();
    EXPECT_GE(shmget(keyOf(0xEFB08000u), 0, 0), 0);
    EXPECT_GE(semget(keyOf(0xEFB08001u), 0, 0), 0);
    std::ofstream(dir + "/go") << "go\n";
    // Waiting for the exit proves that the helper's close has returned, so the lookup that follows
    // cannot run ahead of the removal.
    EXPECT_EQ(waitHelper(other, 20000), 0);
    EXPECT_EQ(shmget(keyOf(0xEFB08000u), 0, 0), -1);
    removeTree(dir);
}

TEST(AbsRegistry, WrongMagicIsWipedRightMagicIsKept) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // Creating the segment by hand, at the size the registry uses, makes AbsSystem find an
    // existing one and judge it by its content.
    int id = shmget(keyOf(0xEFB08000u), 836960, IPC_CREAT | 0660);
    ASSERT_GE(id, 0);
    auto *reg = static_cast<AbsRegistry *>(shmat(id, nullptr, 0));
    memset(reg, 0x5A, sizeof *reg);  // stale garbage, wrong magic
    AbsSystem();
    AbsRegistry *mine = getSystemRef()->registry;
    // With the 0x5A filling the count would read 0x5A5A5A5A. A count of 1 and zeros in distant
    // tables show that the old content was cleared and the registry entered itself again.
    EXPECT_EQ(mine->shmCount, 1u);
    EXPECT_EQ(mine->criticalInUse[100], 0);
    EXPECT_EQ(mine->timers[5].inUse, 0);
    int32_t keep = AbsCreateSharedMemory("keep", 32);
    ASSERT_GE(keep, 0);
    // Simulate a crash of the only user: the entry survives the next attach.
    mine->shm[0].attachCount = 0;
    mine->sem[0].attachCount = 0;
    AbsSystemClose();  // brings counts to zero: segment and semaphore go
    // A newly created segment is filled with zeros by the kernel, so only the fields that matter
    // are set: the right magic, and a count of 2 that covers slot 0 and the entry "keep" in slot
    // 1. If AbsSystem wiped it, the lookup by name would find nothing.
    int again = shmget(keyOf(0xEFB08000u), 836960, IPC_CREAT | 0660);
    auto *second = static_cast<AbsRegistry *>(shmat(again, nullptr, 0));
    second->magic = 0xEFB08000u;
    second->shmCount = 2;
    strcpy(second->shm[1].name, "keep");
    second->shm[1].id = keep;
    second->shm[1].attachCount = 1;
    AbsSystem();
    EXPECT_EQ(AbsAttachSharedMemory("keep"), keep) << "a registry with the right magic is kept";
    shmdt(reg);
    shmdt(second);
}

TEST(AbsRegistry, SharedMemoryByName) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // A null name gives 0 and not the -1 of other refusals. It registers nothing either: the next
    // segment still lands in slot 1.
    EXPECT_EQ(AbsCreateSharedMemory(nullptr, 10), 0);
    int32_t id = AbsCreateSharedMemory("seg", 100);
    ASSERT_GE(id, 0);
    EXPECT_EQ(AbsCreateSharedMemory("seg", 100), id);
    EXPECT_EQ(AbsAttachSharedMemory("seg"), id);
    // Two creations and one attach under the same name count as three users of one entry.
    EXPECT_EQ(getSystemRef()->registry->shm[1].attachCount, 3u);
    EXPECT_EQ(AbsCreateSharedMemory("seg", 4096), -1) << "a registered segment that is too small";
    EXPECT_EQ(AbsAttachSharedMemory("absent"), -1);

    EXPECT_EQ(AbsConnectSharedMemory("seg", 4096), nullptr) << "registered, but too small";
    EXPECT_EQ(getSystemRef()->registry->shm[1].attachCount, 3u) << "a refused connect keeps none";

    auto *a = static_cast<char *>(AbsConnectSharedMemory("seg", 100));
    auto *b = static_cast<char *>(AbsGetSharedMemoryPointer(id));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    strcpy(a, "shared bytes");
    EXPECT_STREQ(b, "shared bytes");
    // Both mappings go before the deletes, because a removed segment would stay visible by id for
    // as long as it is mapped.
    shmdt(a);
    shmdt(b);

    // The count stands at 4 here: two creations, one attach and the successful connect. Fetching a
    // pointer by id added none. The loop takes it from 4 to 1 and checks before each step that the
    // segment is still there, and the delete after the loop removes it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(segmentExists(id)) << "delete " << i;
        EXPECT_EQ(AbsDeleteSharedMemory(id), 0);
    }
    EXPECT_EQ(AbsDeleteSharedMemory(id), 0);  // connect added one more attach
    EXPECT_FALSE(segmentExists(id));
    EXPECT_EQ(AbsDeleteSharedMemory(id), 0) << "unknown ids are ignored";
    EXPECT_EQ(AbsDeleteSharedMemory(-1), 0);
    EXPECT_EQ(getSystemRef()->registry->shmCount, 1u);

    // Names of up to 63 characters are accepted. A longer one is refused instead of cut short,
    // which could make two different names meet in one entry.
    std::string longest(63, 'n'), tooLong(64, 'n');
    EXPECT_GE(AbsCreateSharedMemory(longest.c_str(), 8), 0);
    EXPECT_EQ(AbsCreateSharedMemory(tooLong.c_str(), 8), -1);
    EXPECT_EQ(AbsCreateSemaphore(0, 1, tooLong.c_str()), -1);
    EXPECT_EQ(AbsCreateMutex(0, tooLong.c_str()), -1);
}

TEST(AbsRegistry, ConnectLooksUpFirstThenCreates) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // Attaching first keeps any output of the first attach out of the captured text, which is
    // compared exactly.
    AbsSystem();
    // The printed trace shows which path a connect takes. A miss prints this pair twice, because
    // the creation that follows does its own lookup by name, while a hit prints it once.
    const std::string lookup = "AbsAttachSharedMemory 1\nAbsAttachSharedMemory 2\n";
    testing::internal::CaptureStdout();
    void *fresh = AbsConnectSharedMemory("connected", 64);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lookup + lookup)
        << "the lookup, then the creation";
    ASSERT_NE(fresh, nullptr);
    testing::internal::CaptureStdout();
    void *again = AbsConnectSharedMemory("connected", 64);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lookup) << "found by the lookup alone";
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(getSystemRef()->registry->shm[1].attachCount, 2u);
    shmdt(fresh);
    shmdt(again);
}

TEST(AbsRegistry, ExclusiveCreationSkipsKeysInUse) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // Left behind by an earlier registry that was wiped.
    int old = shmget(keyOf(0xEFB10000u), 64, IPC_CREAT | 0660);
    ASSERT_GE(old, 0);
    auto *oldBytes = static_cast<char *>(shmat(old, nullptr, 0));
    strcpy(oldBytes, "old owner");
    int oldSem = semget(keyOf(0xEFB20001u), 1, IPC_CREAT | 0660);
    ASSERT_GE(oldSem, 0);

    int32_t id = AbsCreateSharedMemory("fresh", 64);
    ASSERT_GE(id, 0);
    EXPECT_NE(id, old);
    // Key number 0 is taken, so the segment moves on to number 1, and the semaphore then gets
    // number 2 from the same counter.
    EXPECT_EQ(shmget(keyOf(0xEFB10001u), 0, 0), id);
    int32_t sem = AbsCreateSemaphore(0, 1, "fresh-sem");
    ASSERT_GE(sem, 0);
    EXPECT_NE(sem, oldSem);
    EXPECT_EQ(semget(keyOf(0xEFB20002u), 0, 0), sem);

    auto *fresh = static_cast<char *>(AbsGetSharedMemoryPointer(id));
    // Overwriting all 64 bytes of the new segment must leave the old text alone, which shows that
    // the two really are separate memory.
    memset(fresh, 0xFF, 64);
    EXPECT_STREQ(oldBytes, "old owner");
    shmdt(fresh);
    shmdt(oldBytes);
}

TEST(AbsRegistry, FullTablesAndCorruptCounts) {
    KORA_IN_OWN_IPC_NAMESPACE();
    AbsRegistry *reg = getSystemRef()->registry;
    // Starts at 1 because slot 0 already belongs to the registry segment: 159 creations fill the
    // table of 160.
    for (int i = 1; i < 160; ++i)
        ASSERT_GE(AbsCreateSharedMemory(("s" + std::to_string(i)).c_str(), 8), 0) << i;
    EXPECT_EQ(AbsCreateSharedMemory("one-too-many", 8), -1);
    EXPECT_EQ(reg->shmCount, 160u);

    // The id of a mutex is its index in the table, handed out from the lowest slot up, so the
    // sixteen valid ids are 0 to 15.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(AbsCreateMutex(0, ("m" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(AbsCreateMutex(0, "m16"), -1) << "the 17th mutex";

    // Counts far beyond the tables, as a corrupt segment would hold them.
    reg->shmCount = 0xFFFFFFFFu;
    reg->semCount = 0x7FFFFFFFu;
    reg->mutexCount = 1000;
    reg->criticalCount = 99999;
    // Creation must treat a count beyond the table as "full" and not write behind its end, while
    // the lookup of "s5" below must still search the slots that exist.
    EXPECT_EQ(AbsCreateSharedMemory("after-corruption", 8), -1);
    EXPECT_GE(AbsAttachSharedMemory("s5"), 0);
    EXPECT_EQ(AbsCreateSemaphore(0, 1, "sem-after-corruption"), -1);
    EXPECT_EQ(AbsCreateMutex(0, "mx"), -1);
    EXPECT_EQ(AbsCreateCritical("cx"), -1);
    testing::internal::CaptureStdout();
    AbsInfo();
    std::string info = testing::internal::GetCapturedStdout();
    // The listing shows the counts cut to the table sizes, 160 segments and 10240 critical
    // sections, not the raw values stored above.
    EXPECT_NE(info.find("Shared memory 160\n"), std::string::npos);
    EXPECT_NE(info.find("Critical 10240\n"), std::string::npos);
    // A mutex index stored in the table that is out of range is not followed.
    reg->mutexCount = 16;
    // The name "m3" is still in its slot but now leads to index 4000. The creation by name finds
    // the entry and must refuse the index it holds, just as a direct wait on 4000 is refused.
    reg->mutex[3].id = 4000;
    EXPECT_EQ(AbsWaitMutex(4000), -1);
    EXPECT_EQ(AbsCreateMutex(0, "m3"), -1);
}

TEST(AbsRegistry, InfoListsTheRegistry) {
    KORA_IN_OWN_IPC_NAMESPACE();
    AbsCreateSharedMemory("info-seg", 16);
    AbsCreateSemaphore(0, 1, "info-sem");
    AbsCreateMutex(0, "info-mutex");
    AbsCreateCritical("info-critical");
    testing::internal::CaptureStdout();
    AbsInfo();
    std::string out = testing::internal::GetCapturedStdout();
    // Two segments and two semaphores are listed because the registry's own entries count. The ids
    // of segments and semaphores come from the kernel and vary, so those patterns stop at "Id: ",
    // while a mutex id is a table index and can be checked as 0.
    EXPECT_NE(out.find("Abstraction version 2.1\nAttached count 1\nShared memory 2\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Name: info-seg Attached: 1 Id: "), std::string::npos);
    EXPECT_NE(out.find("Timers 0\nSemaphores 2\nName: AbsSem Attached 1 Id: "), std::string::npos);
    EXPECT_NE(out.find("Name: info-sem Attached 1 Id: "), std::string::npos);
    EXPECT_NE(out.find("Mutex 1\nName: info-mutex Attached 1 Id: 0\nCritical 1\n"),
              std::string::npos)
        << out;
}

TEST(AbsRegistry, SemaphoresAndEvents) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // With 0 as second argument a missing name is only looked up and reported as -1. The calls
    // that pass 1 create it.
    EXPECT_EQ(AbsCreateSemaphore(0, 0, "absent"), -1);
    EXPECT_EQ(AbsOpenSemaphore(nullptr), -1);
    int32_t s = AbsCreateSemaphore(0, 1, "sem");
    ASSERT_GE(s, 0);
    EXPECT_EQ(AbsOpenSemaphore("sem"), s);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(AbsWaitSemaphore(s, 5), ABS_TIMEOUT);
    // Only the lower bound is checked, since a loaded machine may wake the waiter much later than
    // 5 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
    int32_t previous = 77;
    // The third argument receives the value from before the release, here 0. The two units added
    // are used up by the next two waits.
    EXPECT_EQ(AbsReleaseSemaphore(s, 2, &previous), 0);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(AbsWaitSemaphore(s, 5), 0);
    // A timeout of 0 means waiting without limit, not a quick try. This returns at once only
    // because one unit is left from the release of two.
    EXPECT_EQ(AbsWaitSemaphore(s, 0), 0);
    EXPECT_EQ(AbsReleaseSemaphore(s, 0, nullptr), -1) << "a zero count would wait for zero";

    // A blocking wait is released from another thread.
    std::thread releaser([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        AbsReleaseSemaphore(s, 1, nullptr);
    });
    EXPECT_EQ(AbsWaitSemaphore(s, 0), 0);
    releaser.join();

    // Waits on a removed semaphore fail at once instead of spinning.
    int32_t gone = AbsCreateSemaphore(0, 1, "gone");
    // Removed directly through the kernel, so the registry still lists the name and the waits have
    // to notice the loss themselves.
    semctl(gone, 0, IPC_RMID);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(AbsWaitSemaphore(gone, 0), -1);
    EXPECT_EQ(AbsWaitSemaphore(gone, 10000), -1);
    // The limit of 5 seconds lies well under the 10 seconds given as timeout, so a wait that
    // simply ran out its time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(AbsWaitSemaphore(-1, 0), -1);

    int32_t e = AbsCreateEvent(0, 1, "event");
    ASSERT_GE(e, 0);
    // A new event lets exactly one wait through, and the second one times out.
    EXPECT_EQ(AbsWaitEvent(e, 5), 0);
    EXPECT_EQ(AbsWaitEvent(e, 5), ABS_TIMEOUT);
    EXPECT_EQ(AbsSetEvent(e), 0);
    // The reset reports success but does not take back the set before it: the following wait still
    // gets through. Code that relies on a reset to cancel a signal would be surprised.
    EXPECT_EQ(AbsResetEvent(e), 0);
    EXPECT_EQ(AbsWaitEvent(e, 5), 0);

    // Two opens need two deletes.
    EXPECT_EQ(AbsDeleteSemaphore(s), 0);
    EXPECT_GE(semctl(s, 0, GETVAL), 0);
    EXPECT_EQ(AbsDeleteSemaphore(s), 0);
    EXPECT_EQ(semctl(s, 0, GETVAL), -1);
}

TEST(AbsRegistry, KilledLockHolderDoesNotFreezeTheRegistry) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    pid_t holder = spawnHelper("hold-lock", {dir + "/held"});
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/held"); }, 20000));
    EXPECT_EQ(semValueAtKey(0xEFB08001u), 0);
    kill(holder, SIGKILL);
    // A killed helper is reported as 128 plus the signal number, 137 here. The wait must come
    // before the next check, because the kernel undoes the semaphore operation only when the
    // process exits.
    EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
    EXPECT_EQ(semValueAtKey(0xEFB08001u), 1) << "the kernel gave the lock back";
    alarm(30);  // a frozen registry fails the scenario instead of hanging it
    EXPECT_GE(AbsCreateSharedMemory("after-the-crash", 16), 0);
    alarm(0);
    removeTree(dir);
}

TEST(AbsRegistry, LockLeftAtZeroByAKilledCreatorIsMadeAfresh) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // What a first user killed between creating the lock and setting it up
    // leaves behind: a semaphore at 0 that nobody ever took.
    const int stillborn = semget(keyOf(0xEFB08001u), 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(stillborn, 0);
    ASSERT_EQ(semctl(stillborn, 0, GETVAL), 0);
    alarm(30);  // a frozen registry fails the scenario instead of hanging it
    EXPECT_GE(AbsCreateSharedMemory("after-a-stillborn-lock", 16), 0);
    alarm(0);
    // The old id is dead while the key leads to a semaphore at 1: the lock was replaced, not
    // merely raised to 1.
    EXPECT_EQ(semctl(stillborn, 0, GETVAL), -1) << "the stillborn lock is gone";
    EXPECT_EQ(semValueAtKey(0xEFB08001u), 1);
}

TEST(AbsRegistry, MutexesByNameAndAcrossProcesses) {
    KORA_IN_OWN_IPC_NAMESPACE();
    AbsRegistry *reg = getSystemRef()->registry;
    int32_t m = AbsCreateMutex(0, "counter-lock");
    ASSERT_EQ(m, 0);
    EXPECT_EQ(AbsCreateMutex(0, "counter-lock"), m);
    EXPECT_EQ(reg->mutex[0].attachCount, 2u);
    EXPECT_EQ(AbsCreateMutex(0, nullptr), 1) << "unnamed mutexes are always new";
    EXPECT_EQ(AbsWaitMutex(-1), -1);
    // 16 is the first index behind the table, whereas 5 below is in range but was never handed
    // out. Both are refused.
    EXPECT_EQ(AbsWaitMutex(16), -1);
    EXPECT_EQ(AbsWaitMutex(5), -1) << "a slot that is not in use";
    // Returns 1 for a mutex that was in use and 0 for one already freed. AbsDeleteCritical reports
    // differently: 0, then -1.
    EXPECT_EQ(AbsDeleteMutex(1), 1);
    EXPECT_EQ(AbsDeleteMutex(1), 0);
    EXPECT_EQ(reg->mutexInUse[1], 0);

    auto *counter = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("counter", 4));
    ASSERT_NE(counter, nullptr);
    *counter = 0;
    // The counter is set to zero before either helper starts, or their first increments could be
    // wiped. This process takes part as the third one, so the total must be 3 times 20000, which
    // is 60000.
    pid_t a = spawnHelper("counter", {"mutex"});
    pid_t b = spawnHelper("counter", {"mutex"});
    hammer(counter, false, m);
    EXPECT_EQ(waitHelper(a, 40000), 0);
    EXPECT_EQ(waitHelper(b, 40000), 0);
    EXPECT_EQ(*counter, 3u * kIncrements);
    // A state of 0 means no holder and no leftover waiter mark after all three have finished.
    EXPECT_EQ(reg->mutexes[m].state, 0u);
    EXPECT_EQ(AbsDeleteMutex(m), 1);
    EXPECT_EQ(reg->mutexInUse[m], 1) << "still attached by the first create";
}

TEST(AbsRegistry, CriticalSectionsByNameAndAcrossProcesses) {
    KORA_IN_OWN_IPC_NAMESPACE();
    int32_t c = AbsCreateCritical("counter-lock");
    ASSERT_EQ(c, 0);
    EXPECT_EQ(AbsCreateCritical("counter-lock"), c);
    EXPECT_EQ(getSystemRef()->registry->criticalCount, 1u);
    EXPECT_EQ(AbsTryEnterCritical(c), 1);
    // A critical section is not recursive: a second try fails even for the process that already
    // holds it.
    EXPECT_EQ(AbsTryEnterCritical(c), 0);
    EXPECT_EQ(AbsLeaveCritical(c), 1);
    EXPECT_EQ(AbsEnterCritical(c), 1);
    EXPECT_EQ(AbsLeaveCritical(c), 1);
    EXPECT_EQ(AbsEnterCritical(-1), -1);
    // For a bad id the try gives 0, the same answer as for a busy section, while entering and
    // leaving give -1.
    EXPECT_EQ(AbsTryEnterCritical(-1), 0);
    EXPECT_EQ(AbsLeaveCritical(-1), -1);
    EXPECT_EQ(AbsEnterCritical(10240), -1);
    int32_t other = AbsCreateCritical("other");
    EXPECT_EQ(other, 1);
    EXPECT_EQ(AbsDeleteCritical(other), 0);
    EXPECT_EQ(AbsDeleteCritical(other), -1);
    EXPECT_EQ(AbsCreateCritical("again"), 1) << "a freed slot is taken again";

    auto *counter = static_cast<volatile uint32_t *>(AbsConnectSharedMemory("counter", 4));
    ASSERT_NE(counter, nullptr);
    *counter = 0;
    pid_t a = spawnHelper("counter", {"critical"});
    pid_t b = spawnHelper("counter", {"critical"});
    hammer(counter, true, c);
    EXPECT_EQ(waitHelper(a, 40000), 0);
    EXPECT_EQ(waitHelper(b, 40000), 0);
    EXPECT_EQ(*counter, 3u * kIncrements);
}

// A holder that is only stopped keeps its lock however long it takes; one
// that was killed (reaped, or a zombie not yet reaped) loses it to the next
// process that waits.
TEST(AbsRegistry, LocksOfAKilledHolderAreTakenOverThoseOfAStoppedOneAreNot) {
    KORA_IN_OWN_IPC_NAMESPACE();
    struct Case {
        const char *kind;
        bool reap;
    };
    // The mutex case leaves the killed holder as a zombie while the waiter waits, and the critical
    // case reaps it first, so both ways a dead process can look are covered.
    const Case cases[] = {{"mutex", false}, {"critical", true}};
    std::string dir = makeTempDir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const bool critical = std::string(c.kind) == "critical";
        const std::string name = std::string(c.kind) + "-held";
        const std::string ready = dir + "/" + name;
        int32_t lock = critical ? AbsCreateCritical(name.c_str()) : AbsCreateMutex(0, name.c_str());
        ASSERT_GE(lock, 0);
        pid_t holder = spawnHelper("hold", {c.kind, name, ready});
        ASSERT_TRUE(waitFor([&] { return fileExists(ready); }, 20000));
        AbsRegistry *reg = getSystemRef()->registry;
        const uint32_t word = critical ? reg->spinlocks[lock] : reg->mutexes[lock].state;
        // The lower 31 bits of the lock word hold the holder's pid. The top bit is masked off
        // because it marks waiters and may be set as well.
        EXPECT_EQ(word & 0x7FFFFFFFu, static_cast<uint32_t>(holder)) << "the word names its holder";
        if (critical) {
            EXPECT_EQ(AbsTryEnterCritical(lock), 0);
        }

        kill(holder, SIGSTOP);
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            if ((critical ? AbsEnterCritical(lock) : AbsWaitMutex(lock)) == 1) got.store(true);
        });
        // A false result is the success here: for a second and a half the waiter must not get the
        // lock, although its holder does not run at all.
        EXPECT_FALSE(waitFor([&] { return got.load(); }, 1500)) << "a stopped holder keeps it";
        kill(holder, SIGKILL);
        if (c.reap) {
            EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
        }
        if (!waitFor([&] { return got.load(); }, 10000)) {
            ADD_FAILURE() << "a dead holder keeps its lock";
            // The thread is blocked and cannot be joined, and destroying a joinable std::thread
            // would abort the program. _exit does not flush stdio, so the failure text is written
            // out first.
            waiter.detach();  // stuck for good: end the scenario's process
            fflush(stdout);
            _exit(1);
        }
        waiter.join();
        const uint32_t mine = critical ? reg->spinlocks[lock] : reg->mutexes[lock].state;
        // The lock belongs to the process and not to the thread: the waiter thread took it, yet
        // the word names this process and the main thread may release it below.
        EXPECT_EQ(mine & 0x7FFFFFFFu, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(critical ? AbsLeaveCritical(lock) : AbsReleaseMutex(lock), 1);
        EXPECT_EQ(critical ? AbsTryEnterCritical(lock) : AbsWaitMutex(lock), 1) << "and is free after";
        if (!c.reap) {
            // Collected only now, so the holder stayed a zombie during the whole takeover.
            EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
        }
    }

    // A try finds a critical section whose holder's pid is free.
    int32_t left = AbsCreateCritical("left-behind");
    pid_t gone = spawnHelper("hold", {"critical", "left-behind", dir + "/left"});
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/left"); }, 20000));
    kill(gone, SIGKILL);
    EXPECT_EQ(waitHelper(gone, 10000), 128 + SIGKILL);
    // Nobody waited on this section in the meantime. A single try has to notice that the recorded
    // holder is gone and take over, without any blocking wait.
    EXPECT_EQ(AbsTryEnterCritical(left), 1);
    removeTree(dir);
}

// A process whose main thread ended while another runs on shows as a
// zombie in /proc: it still lives and keeps what it holds.
TEST(AbsRegistry, LocksOfAProcessWhoseMainThreadEndedAreKept) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    for (const char *kind : {"mutex", "critical"}) {
        SCOPED_TRACE(kind);
        const bool critical = std::string(kind) == "critical";
        const std::string name = std::string(kind) + "-main-ended";
        const std::string ready = dir + "/" + name;
        int32_t lock = critical ? AbsCreateCritical(name.c_str()) : AbsCreateMutex(0, name.c_str());
        ASSERT_GE(lock, 0);
        pid_t holder = spawnHelper("hold", {kind, name, ready, "end-main"});
        ASSERT_TRUE(waitFor([&] { return fileExists(ready); }, 20000));
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            if ((critical ? AbsEnterCritical(lock) : AbsWaitMutex(lock)) == 1) got.store(true);
        });
        // The state letter in /proc alone would make this holder look dead, so a takeover based on
        // it would put two owners inside.
        EXPECT_FALSE(waitFor([&] { return got.load(); }, 1500)) << "taken from a live process";
        kill(holder, SIGKILL);
        EXPECT_EQ(waitHelper(holder, 10000), 128 + SIGKILL);
        if (!waitFor([&] { return got.load(); }, 10000)) {
            ADD_FAILURE() << "a dead holder keeps its lock";
            waiter.detach();
            fflush(stdout);
            _exit(1);
        }
        waiter.join();
        EXPECT_EQ(critical ? AbsLeaveCritical(lock) : AbsReleaseMutex(lock), 1);
    }
    removeTree(dir);
}

// A waiter that was stopped while the holder gave the mutex back and ended,
// and a new process under the same pid took it, finds that pid holding it
// when it runs again: that holder lives and keeps the mutex.
TEST(AbsRegistry, MutexTakenUnderAReusedPidIsNotTakenOver) {
    KORA_IN_OWN_IPC_NAMESPACE();
    std::string dir = makeTempDir();
    int32_t m = AbsCreateMutex(0, "reused");
    ASSERT_GE(m, 0);
    AbsRegistry *reg = getSystemRef()->registry;
    pid_t first = spawnHelper("hold-until", {"reused", dir + "/held", dir + "/give-back"});
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/held"); }, 20000));
    pid_t waiter = spawnHelper("take", {"reused", dir + "/got"});
    // The top bit appears once a waiter sleeps. Seeing it before the stop ensures that the waiter
    // met the mutex while the first process held it. The atomic load is needed because other
    // processes change the word.
    ASSERT_TRUE(waitFor([&] { return (__atomic_load_n(&reg->mutexes[m].state, __ATOMIC_ACQUIRE) &
                                      0x80000000u) != 0; },
                        20000))
        << "the waiter sleeps on the mutex";
    kill(waiter, SIGSTOP);
    // The stop signal takes effect with a delay. Releasing the mutex before the waiter has really
    // stopped could let it take the mutex at once, and the scenario would be lost.
    ASSERT_TRUE(waitFor([&] { return processState(waiter) == 'T'; }, 10000));
    std::ofstream(dir + "/give-back") << "go\n";
    // This also reaps the first process. Until then its pid stays occupied and cannot be given to
    // another.
    ASSERT_EQ(waitHelper(first, 10000), 0);

    pid_t second = forkWithPid(first);
    // The child inherits the mapped registry and the mutex id, so it can take the mutex directly.
    // It must never leave this block, or it would run the rest of the test a second time.
    if (second == 0) {
        if (AbsWaitMutex(m) == 1) std::ofstream(dir + "/second") << "held\n";
        for (;;) pause();
    }
    // Choosing a pid needs rights that the environment may not grant, so a refusal skips the test.
    // The stopped waiter is killed first, which works without resuming it.
    if (second < 0) {
        kill(waiter, SIGKILL);
        waitHelper(waiter, 10000);
        GTEST_SKIP() << "cannot start a process under a chosen pid here: " << strerror(errno);
    }
    ASSERT_TRUE(waitFor([&] { return fileExists(dir + "/second"); }, 10000));
    // The waiter stays stopped for a while, as under a debugger or a load
    // of higher priority.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(waiter, SIGCONT);
    // The resumed waiter sees the same pid as before its stop, now belonging to another process,
    // and must go on waiting.
    EXPECT_FALSE(waitFor([&] { return fileExists(dir + "/got"); }, 1500))
        << "taken from the live process holding it under the reused pid";
    kill(second, SIGKILL);
    EXPECT_EQ(waitHelper(second, 10000), 128 + SIGKILL);
    EXPECT_TRUE(waitFor([&] { return fileExists(dir + "/got"); }, 10000))
        << "taken over once that process died holding it";
    // After taking the mutex the waiter sleeps forever, so it has to be killed before it can be
    // collected.
    kill(waiter, SIGKILL);
    waitHelper(waiter, 10000);
    removeTree(dir);
}

TEST(AbsRegistry, UnusableRegistrySegmentFailsCleanly) {
    KORA_IN_OWN_IPC_NAMESPACE();
    // Something else holds the registry key with a segment too small for it.
    int id = shmget(keyOf(0xEFB08000u), 100, IPC_CREAT | 0660);
    ASSERT_GE(id, 0);
    // With no usable registry there is no reference at all, and the calls below have to report -1
    // instead of following a null pointer.
    EXPECT_EQ(getSystemRef(), nullptr);
    EXPECT_EQ(AbsCreateSharedMemory("x", 8), -1);
    EXPECT_EQ(AbsCreateSemaphore(0, 1, "x"), -1);
    EXPECT_EQ(AbsCreateMutex(0, "x"), -1);
    EXPECT_EQ(AbsCreateCritical("x"), -1);
    EXPECT_EQ(AbsCreateMailbox("x", 12, 4), -1);
    EXPECT_EQ(AbsCreateTimer("x"), -1);
    EXPECT_EQ(AbsWaitMutex(0), -1);
    EXPECT_EQ(AbsEnterCritical(0), -1);
    testing::internal::CaptureStdout();
    // Closing without an attached registry only prints a message. The foreign segment keeps its
    // 100 bytes and is not removed.
    AbsSystemClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Abs close with NULL ptr\n");
    EXPECT_EQ(segmentSizeAtKey(0xEFB08000u), 100u) << "left as it was";
}
