/*
 * Keeps simulated FPGA registers in a memory-mapped layout that several processes can share, or in
 * a private anonymous mapping for one. Opening creates or checks the header under a file lock;
 * after that no lock is taken, and all access goes through atomic loads and stores.
 * accessFpgaRegister is the counted and logged way in, while peek and poke touch the value alone.
 * The log is a ring in which the sequence number of an entry tells readers whether its contents
 * can be used.
 */
#include "FpgaRegisterFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

// The path stays empty for a private register file. The mapping belongs to this object and is
// released by closeFpgaRegisterFile.
struct FpgaRegisterFile {
    FpgaSimFileLayout *map;
    std::string path;
};

namespace {

// Acquire and release work as a pair: whoever loads a value stored this way also sees what the
// writer stored before it. The log's sequence check depends on that order.
template <typename T> T load(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> void store(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bool validWord(int slot, int address)
{
    return slot >= 0 && slot < FPGASIM_SLOTS && address >= 0 && address < FPGASIM_WORDS;
}

void writeHeader(FpgaSimHeader *h)
{
    memcpy(h->magic, FPGASIM_MAGIC, sizeof h->magic);
    h->byteOrder = FPGASIM_BYTE_ORDER;
    h->version = FPGASIM_VERSION;
    h->slots = FPGASIM_SLOTS;
    h->words = FPGASIM_WORDS;
    h->logEntries = FPGASIM_LOG_ENTRIES;
    h->logNext = 0;
}

// logNext is left out of the comparison because it changes with use; the other fields fix the
// layout, and a difference in one of them would make the offsets wrong.
bool headerMatches(const FpgaSimHeader *h)
{
    return memcmp(h->magic, FPGASIM_MAGIC, sizeof h->magic) == 0 &&
           h->byteOrder == FPGASIM_BYTE_ORDER && h->version == FPGASIM_VERSION &&
           h->slots == FPGASIM_SLOTS && h->words == FPGASIM_WORDS &&
           h->logEntries == FPGASIM_LOG_ENTRIES;
}

}  // namespace

extern "C" {

// Returns the full length of the path even if it did not fit, as snprintf does, so the caller must
// compare it with size. A non-empty FPGASIM_ENV variable is taken as it is, without the KORA_ROOT
// prefix.
int getFpgaRegisterFilePath(char *buf, int size)
{
    if (!buf || size <= 0) return -1;
    const char *env = getenv(FPGASIM_ENV);
    int n;
    if (env && *env) {
        n = snprintf(buf, (size_t)size, "%s", env);
    } else {
        const char *root = getenv("KORA_ROOT");
        n = snprintf(buf, (size_t)size, "%s%s", root ? root : "", FPGASIM_DEFAULT_PATH);
    }
    return n < 0 ? -1 : n;
}

FpgaRegisterFile *openFpgaRegisterFile(const char *path)
{
    char def[4096];
    if (!path) {
        int n = getFpgaRegisterFilePath(def, (int)sizeof def);
        if (n < 0 || n >= (int)sizeof def) return nullptr;
        path = def;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // Creation and the header check happen under the file lock, so two
    // processes opening a fresh file never both write the header.
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return nullptr;
    }
    struct stat st;
    bool fresh = false;
    if (fstat(fd, &st) != 0) goto fail;
    if (st.st_size == 0) {
        // Growing the empty file fills it with zeros, so registers, counters and log sequence
        // numbers all start at 0 and only the header needs writing.
        if (ftruncate(fd, (off_t)sizeof(FpgaSimFileLayout)) != 0) goto fail;
        fresh = true;
    } else if ((size_t)st.st_size != sizeof(FpgaSimFileLayout)) {
        fprintf(stderr, "regaccess: %s is not a register file (size %lld)\n", path,
                (long long)st.st_size);
        goto fail;
    }
    {
        // The block keeps these variables out of the scope of the fail label, since C++ does not
        // let a goto jump past an initialisation.
        void *m = mmap(nullptr, sizeof(FpgaSimFileLayout), PROT_READ | PROT_WRITE, MAP_SHARED,
                       fd, 0);
        if (m == MAP_FAILED) goto fail;
        FpgaSimFileLayout *map = static_cast<FpgaSimFileLayout *>(m);
        if (fresh) {
            writeHeader(&map->header);
        } else if (!headerMatches(&map->header)) {
            fprintf(stderr, "regaccess: %s has a foreign header\n", path);
            munmap(m, sizeof(FpgaSimFileLayout));
            goto fail;
        }
        // Released once the header is complete, so the next opener finds a full header to check.
        // The mapping outlives the closed descriptor.
        flock(fd, LOCK_UN);
        close(fd);
        FpgaRegisterFile *f = new (std::nothrow) FpgaRegisterFile;
        if (!f) {
            munmap(m, sizeof(FpgaSimFileLayout));
            return nullptr;
        }
        f->map = map;
        f->path = path;
        return f;
    }
fail:
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
}

FpgaRegisterFile *openPrivateFpgaRegisterFile(void)
{
    // Anonymous pages start as zeros, like a fresh file, and no other process can open them by
    // name, so the header is written without a lock.
    void *m = mmap(nullptr, sizeof(FpgaSimFileLayout), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    FpgaRegisterFile *f = new (std::nothrow) FpgaRegisterFile;
    if (!f) {
        munmap(m, sizeof(FpgaSimFileLayout));
        return nullptr;
    }
    f->map = static_cast<FpgaSimFileLayout *>(m);
    writeHeader(&f->map->header);
    return f;
}

void closeFpgaRegisterFile(FpgaRegisterFile *file)
{
    if (!file) return;
    munmap(file->map, sizeof(FpgaSimFileLayout));
    delete file;
}

const char *getFpgaRegisterFileName(const FpgaRegisterFile *file)
{
    return file ? file->path.c_str() : "";
}

int clearFpgaRegisterFile(FpgaRegisterFile *file)
{
    if (!file) return -1;
    for (int s = 0; s < FPGASIM_SLOTS; s++) {
        FpgaSimSlot *slot = &file->map->slot[s];
        for (int a = 0; a < FPGASIM_WORDS; a++) {
            store(&slot->value[a], (uint16_t)0);
            store(&slot->writes[a], 0u);
            store(&slot->reads[a], 0u);
        }
    }
    // Sequence number 0 is enough to empty an entry: getFpgaRegisterLogEntry expects n + 1 and
    // turns it down whatever the other fields still hold.
    for (int i = 0; i < FPGASIM_LOG_ENTRIES; i++) store(&file->map->log[i].seq, 0u);
    store(&file->map->header.logNext, 0u);
    return 0;
}

// Gives 0 to 65535, or -1 for a bad slot or address, and leaves the counters and the log as they
// are, so a test can look without leaving a trace.
int peekFpgaRegister(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return load(&file->map->slot[slot].value[address]);
}

int pokeFpgaRegister(FpgaRegisterFile *file, int slot, int address, uint16_t value)
{
    if (!file || !validWord(slot, address)) return -1;
    store(&file->map->slot[slot].value[address], value);
    return 0;
}

// The counter is 32 bits wide and unsigned; the 64-bit result keeps its whole range apart from the
// -1 for errors.
int64_t getFpgaRegisterWrites(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return load(&file->map->slot[slot].writes[address]);
}

int64_t getFpgaRegisterReads(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return load(&file->map->slot[slot].reads[address]);
}

// Counts accesses logged since the last clear, not entries still held; older ones are overwritten
// once the ring is full.
uint32_t getFpgaRegisterLogCount(FpgaRegisterFile *file)
{
    return file ? load(&file->map->header.logNext) : 0;
}

int getFpgaRegisterLogEntry(FpgaRegisterFile *file, uint32_t n, FpgaSimLogEntry *out)
{
    if (!file || !out) return -1;
    const FpgaSimLogEntry *e = &file->map->log[n % FPGASIM_LOG_ENTRIES];
    // The sequence number is stored last by the writer: a matching number
    // read before and after the fields means the entry was not overwritten.
    uint32_t seq = load(&e->seq);
    // Entry n carries n + 1, which keeps 0 free for empty. After FPGASIM_LOG_ENTRIES further
    // accesses the same place holds a higher number, so asking for the old n fails.
    if (seq != n + 1) return -1;
    FpgaSimLogEntry copy;
    copy.seq = seq;
    copy.op = load(&e->op);
    copy.slot = load(&e->slot);
    copy.address = load(&e->address);
    copy.operand = load(&e->operand);
    copy.result = load(&e->result);
    if (load(&e->seq) != seq) return -1;
    *out = copy;
    return 0;
}

// Returns the register's value after the operation, or -1 for bad arguments. An unknown op returns
// before anything is counted or logged.
int accessFpgaRegister(FpgaRegisterFile *file, int op, int slot, int address, uint16_t operand,
                       uint16_t valueMask)
{
    if (!file || !validWord(slot, address)) return -1;
    FpgaSimSlot *s = &file->map->slot[slot];
    uint16_t *v = &s->value[address];
    uint16_t x = operand & valueMask;
    uint16_t after;
    switch (op) {
    case FPGASIM_OP_READ:
        after = load(v);
        // A read has no operand, so the log shows the value read as both operand and result.
        x = after;
        __atomic_fetch_add(&s->reads[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_WRITE:
        after = x;
        store(v, x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_SET:
        // The fetch returns the old value, and applying x again gives the new one without a second
        // load, which might already show another process's change. Setting 0x0002 in 0x0005 gives
        // 0x0007.
        after = (uint16_t)(__atomic_fetch_or(v, x, __ATOMIC_ACQ_REL) | x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_RESET:
        // The complement is cast back to 16 bits because ~ works on int. Resetting 0x0002 in
        // 0x0007 gives 0x0005.
        after = (uint16_t)(__atomic_fetch_and(v, (uint16_t)~x, __ATOMIC_ACQ_REL) & (uint16_t)~x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    default:
        return -1;
    }
    // The atomic increment gives each access its own number, and so its own place in the ring,
    // even with several processes writing.
    uint32_t n = __atomic_fetch_add(&file->map->header.logNext, 1u, __ATOMIC_ACQ_REL);
    FpgaSimLogEntry *e = &file->map->log[n % FPGASIM_LOG_ENTRIES];
    // Zero marks the entry as unfinished while its fields change, and the final store of n + 1
    // publishes it. In another order a reader could accept a mix of old and new fields.
    store(&e->seq, 0u);
    store(&e->op, (uint8_t)op);
    store(&e->slot, (uint8_t)slot);
    store(&e->address, (uint16_t)address);
    store(&e->operand, x);
    store(&e->result, after);
    store(&e->seq, n + 1);
    return after;
}

}  // extern "C"
