#include "FpgaRegisterFile.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

struct FpgaRegisterFile {
    FpgaSimFileLayout *map;
    std::string path;
    int fd = -1;                     // kept open to see the file's size; -1 private
    std::atomic<int> cut{0};         // 1 after an access found the file cut short
};

namespace {

// The file is mapped shared, so another process can shorten it under us
// (a rig script recreating it, an operator's truncate), and any access to
// a page past the new end raises SIGBUS. Each access therefore runs under
// a guard: a SIGBUS inside one ends that access with -1 instead of the
// process, and the file is marked cut until it has its full size again.
thread_local sigjmp_buf *tGuard = nullptr;
struct sigaction gPreviousBus;
std::once_flag gBusHandlerOnce;

void onBus(int sig, siginfo_t *info, void *context)
{
    if (sigjmp_buf *guard = tGuard) {
        tGuard = nullptr;
        // The jump leaves the handler without the return that would put the
        // access's signal mask back, and a handler in front of ours (a
        // sanitizer's) runs us with every signal blocked: put the mask of
        // the interrupted access back here, or the thread would never see a
        // stop request or a timer again. The mask is not saved at sigsetjmp:
        // that would cost every access a system call.
        if (context) {
            pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t *>(context)->uc_sigmask, nullptr);
        } else {
            sigset_t bus;
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        }
        siglongjmp(*guard, 1);
    }
    // Not a register access: whatever handled SIGBUS before does.
    if (gPreviousBus.sa_flags & SA_SIGINFO) {
        if (gPreviousBus.sa_sigaction) gPreviousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (gPreviousBus.sa_handler == SIG_IGN && info && info->si_code <= 0)
        return;  // sent by a process, and ignored before us: still ignored
    if (gPreviousBus.sa_handler == SIG_DFL || gPreviousBus.sa_handler == SIG_IGN) {
        // Its default course, also for a SIGBUS sent by a process, which
        // would not come again if we merely returned.
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    gPreviousBus.sa_handler(sig);
}

void installBusHandler()
{
    std::call_once(gBusHandlerOnce, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onBus;
        // NODEFER: leaving the handler by siglongjmp must not leave SIGBUS
        // blocked (a fault with it blocked ends the process).
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &gPreviousBus);
    });
}

bool wholeAgain(FpgaRegisterFile *file)
{
    struct stat st;
    return file->fd >= 0 && fstat(file->fd, &st) == 0 &&
           (size_t)st.st_size >= sizeof(FpgaSimFileLayout);
}

// Runs access(), which touches the mapping, under the guard; fallback when
// the file is cut short.
template <typename R, typename F> R guarded(FpgaRegisterFile *file, R fallback, F access)
{
    if (file->fd < 0) return access();
    if (file->cut.load(std::memory_order_acquire)) {
        if (!wholeAgain(file)) return fallback;
        file->cut.store(0, std::memory_order_release);
        fprintf(stderr, "regaccess: register file %s is whole again\n", file->path.c_str());
    }
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        struct stat st;
        long long size = fstat(file->fd, &st) == 0 ? (long long)st.st_size : -1;
        if (file->cut.exchange(1) == 0)
            fprintf(stderr,
                    "regaccess: register file %s was cut to %lld bytes (it needs %zu): register "
                    "access fails until it is whole again\n",
                    file->path.c_str(), size, sizeof(FpgaSimFileLayout));
        return fallback;
    }
    tGuard = &jump;
    R result = access();
    tGuard = nullptr;
    return result;
}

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
        if (ftruncate(fd, (off_t)sizeof(FpgaSimFileLayout)) != 0) goto fail;
        fresh = true;
    } else if ((size_t)st.st_size != sizeof(FpgaSimFileLayout)) {
        fprintf(stderr, "regaccess: %s is not a register file (size %lld)\n", path,
                (long long)st.st_size);
        errno = EINVAL;
        goto fail;
    }
    {
        void *m = mmap(nullptr, sizeof(FpgaSimFileLayout), PROT_READ | PROT_WRITE, MAP_SHARED,
                       fd, 0);
        if (m == MAP_FAILED) goto fail;
        FpgaSimFileLayout *map = static_cast<FpgaSimFileLayout *>(m);
        if (fresh) {
            writeHeader(&map->header);
        } else if (!headerMatches(&map->header)) {
            fprintf(stderr, "regaccess: %s has a foreign header\n", path);
            munmap(m, sizeof(FpgaSimFileLayout));
            errno = EINVAL;
            goto fail;
        }
        flock(fd, LOCK_UN);
        FpgaRegisterFile *f = new (std::nothrow) FpgaRegisterFile;
        if (!f) {
            munmap(m, sizeof(FpgaSimFileLayout));
            close(fd);
            return nullptr;
        }
        f->map = map;
        f->path = path;
        f->fd = fd;
        installBusHandler();
        return f;
    }
fail:
    int why = errno;
    flock(fd, LOCK_UN);
    close(fd);
    errno = why;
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
    if (file->fd >= 0) close(file->fd);
    delete file;
}

const char *getFpgaRegisterFileName(const FpgaRegisterFile *file)
{
    return file ? file->path.c_str() : "";
}

int clearFpgaRegisterFile(FpgaRegisterFile *file)
{
    if (!file) return -1;
    return guarded(file, -1, [file] {
        for (int s = 0; s < FPGASIM_SLOTS; s++) {
            FpgaSimSlot *slot = &file->map->slot[s];
            for (int a = 0; a < FPGASIM_WORDS; a++) {
                store(&slot->value[a], (uint16_t)0);
                store(&slot->writes[a], 0u);
                store(&slot->reads[a], 0u);
            }
        }
        for (int i = 0; i < FPGASIM_LOG_ENTRIES; i++) store(&file->map->log[i].seq, 0u);
        store(&file->map->header.logNext, 0u);
        return 0;
    });
}

int peekFpgaRegister(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return guarded(file, -1, [=] { return (int)load(&file->map->slot[slot].value[address]); });
}

int pokeFpgaRegister(FpgaRegisterFile *file, int slot, int address, uint16_t value)
{
    if (!file || !validWord(slot, address)) return -1;
    return guarded(file, -1, [=] {
        store(&file->map->slot[slot].value[address], value);
        return 0;
    });
}

int64_t getFpgaRegisterWrites(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return guarded(file, (int64_t)-1,
                   [=] { return (int64_t)load(&file->map->slot[slot].writes[address]); });
}

int64_t getFpgaRegisterReads(FpgaRegisterFile *file, int slot, int address)
{
    if (!file || !validWord(slot, address)) return -1;
    return guarded(file, (int64_t)-1,
                   [=] { return (int64_t)load(&file->map->slot[slot].reads[address]); });
}

uint32_t getFpgaRegisterLogCount(FpgaRegisterFile *file)
{
    if (!file) return 0;
    return guarded(file, 0u, [file] { return load(&file->map->header.logNext); });
}

int getFpgaRegisterLogEntry(FpgaRegisterFile *file, uint32_t n, FpgaSimLogEntry *out)
{
    if (!file || !out) return -1;
    return guarded(file, -1, [=] {
        const FpgaSimLogEntry *e = &file->map->log[n % FPGASIM_LOG_ENTRIES];
        // The sequence number is stored last by the writer: a matching number
        // read before and after the fields means the entry was not overwritten.
        uint32_t seq = load(&e->seq);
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
    });
}

static int accessWord(FpgaRegisterFile *file, int op, int slot, int address, uint16_t operand,
                      uint16_t valueMask)
{
    FpgaSimSlot *s = &file->map->slot[slot];
    uint16_t *v = &s->value[address];
    uint16_t x = operand & valueMask;
    uint16_t after;
    switch (op) {
    case FPGASIM_OP_READ:
        after = load(v);
        x = after;
        __atomic_fetch_add(&s->reads[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_WRITE:
        after = x;
        store(v, x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_SET:
        after = (uint16_t)(__atomic_fetch_or(v, x, __ATOMIC_ACQ_REL) | x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    case FPGASIM_OP_RESET:
        after = (uint16_t)(__atomic_fetch_and(v, (uint16_t)~x, __ATOMIC_ACQ_REL) & (uint16_t)~x);
        __atomic_fetch_add(&s->writes[address], 1u, __ATOMIC_RELAXED);
        break;
    default:
        return -1;
    }
    uint32_t n = __atomic_fetch_add(&file->map->header.logNext, 1u, __ATOMIC_ACQ_REL);
    FpgaSimLogEntry *e = &file->map->log[n % FPGASIM_LOG_ENTRIES];
    store(&e->seq, 0u);
    store(&e->op, (uint8_t)op);
    store(&e->slot, (uint8_t)slot);
    store(&e->address, (uint16_t)address);
    store(&e->operand, x);
    store(&e->result, after);
    store(&e->seq, n + 1);
    return after;
}

int accessFpgaRegister(FpgaRegisterFile *file, int op, int slot, int address, uint16_t operand,
                       uint16_t valueMask)
{
    if (!file || !validWord(slot, address)) return -1;
    return guarded(file, -1,
                   [=] { return accessWord(file, op, slot, address, operand, valueMask); });
}

}  // extern "C"
