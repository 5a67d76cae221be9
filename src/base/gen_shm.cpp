// Named shared-memory segments on POSIX shared memory.
//
// A segment is a POSIX shared-memory object named "/TWK_<key>"; its id in this
// process is the descriptor from shm_open. The segment table (63 buckets keyed
// by id) remembers, per open segment, the view attached last and whether this
// process made the name. A second table maps every live view to its length,
// which munmap needs and a bare address does not tell.
#include "base/gen_shm.h"

#include "base/gen_crash_signal.h"
#include "base/gen_shm_internal.h"

#include "base/gen_mem.h"
#include "base/gen_msg.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kBuckets = 63;
constexpr u32 kNoKey = 0xFFFFFFFFu;

struct ShmRecord {
    u32 id;
    void* view;
    ShmRecord* next;
    u32 key;
    bool owned;        // this process created the name
    pid_t owner_pid;   // the process that created it (a forked child must not unlink it)
};

struct ShmView {
    void* addr;
    size_t length;
    ShmView* next;
};

// The keys of the names this process created and still holds, for the
// signal handler, which must not walk the segment table (the signal may
// arrive while the table is being changed). 0 marks a free slot; a key is
// never 0, since the pid is part of it.
constexpr unsigned kSignalSlots = 64;
std::atomic<u32> g_signal_keys[kSignalSlots];
std::atomic<pid_t> g_signal_pids[kSignalSlots];
struct sigaction g_previous_actions[3];
const int kCleanupSignals[3] = {SIGTERM, SIGINT, SIGHUP};
bool g_signal_handlers_installed;

void remember_owned_key(u32 key) {
    for (auto& slot : g_signal_keys) {
        u32 expected = 0;
        if (slot.compare_exchange_strong(expected, key)) {
            g_signal_pids[&slot - g_signal_keys].store(getpid());
            return;
        }
    }
}

void forget_owned_key(u32 key) {
    for (auto& slot : g_signal_keys) {
        u32 expected = key;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// "/TWK_<key>" without the formatting functions of the C library, which a
// signal handler must not call.
void signal_safe_name(u32 key, char* out) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + key % 10);
        key /= 10;
    } while (key != 0);
    std::memcpy(out, "/TWK_", 5);
    int i = 5;
    while (n > 0) out[i++] = digits[--n];
    out[i] = '\0';
}

void remove_names_on_signal(int signo, siginfo_t* info, void* context) {
    const pid_t self = getpid();
    char name[20];
    for (unsigned i = 0; i < kSignalSlots; ++i) {
        const u32 key = g_signal_keys[i].load();
        if (key == 0 || g_signal_pids[i].load() != self) continue;
        signal_safe_name(key, name);
        shm_unlink(name);
        g_signal_keys[i].store(0);
    }
    for (unsigned i = 0; i < 3; ++i) {
        if (kCleanupSignals[i] != signo) continue;
        const struct sigaction& previous = g_previous_actions[i];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction != nullptr) {
                previous.sa_sigaction(signo, info, context);
                return;
            }
        } else if (previous.sa_handler == SIG_IGN) {
            return;
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
            previous.sa_handler(signo);
            return;
        }
    }
    // The default action: end the process by the same signal.
    signal(signo, SIG_DFL);
    raise(signo);
}

ShmRecord* g_buckets[kBuckets];
ShmView* g_views;
u16 g_counter;
u32 g_pid;
bool g_pid_known;
bool g_atexit_registered;

ShmRecord* find_record(u32 id) {
    for (ShmRecord* r = g_buckets[id % kBuckets]; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// Removes the names of the segments this process created and still holds.
void unlink_owned_names() {
    pid_t self = getpid();
    char name[32];
    for (unsigned b = 0; b < kBuckets; ++b)
        for (ShmRecord* r = g_buckets[b]; r; r = r->next)
            if (r->owned && r->owner_pid == self) {
                twk_shm_name(r->key, name, sizeof name);
                shm_unlink(name);
                forget_owned_key(r->key);
                r->owned = false;
            }
}

void register_segment(u32 id, u32 key, bool owned) {
    if (find_record(id)) {
        gen_error("twk_shmseg_create: id collision");
        return;
    }
    auto* r = static_cast<ShmRecord*>(gen_new(sizeof(ShmRecord)));
    r->id = id;
    r->view = nullptr;
    r->key = key;
    r->owned = owned;
    r->owner_pid = getpid();
    r->next = g_buckets[id % kBuckets];
    g_buckets[id % kBuckets] = r;
    if (owned) remember_owned_key(key);
    if (owned && !g_atexit_registered) {
        g_atexit_registered = true;
        atexit(unlink_owned_names);
        gen_crash_add_cleanup(unlink_owned_names);  // a crash ends without atexit
    }
}

void remember_view(void* addr, size_t length) {
    auto* v = static_cast<ShmView*>(gen_new(sizeof(ShmView)));
    v->addr = addr;
    v->length = length;
    v->next = g_views;
    g_views = v;
}

// Takes the view of addr out of the view table; 0 when it is not there.
size_t forget_view(void* addr) {
    for (ShmView** p = &g_views; *p; p = &(*p)->next) {
        if ((*p)->addr == addr) {
            ShmView* v = *p;
            size_t length = v->length;
            *p = v->next;
            gen_delete(v);
            return length;
        }
    }
    return 0;
}

}  // namespace

void twk_shm_name(u32 key, char* out, unsigned out_size) {
    snprintf(out, out_size, "/TWK_%u", key);
}

u32 twk_shm_make_key() {
    if (!g_pid_known) {
        g_pid = static_cast<u32>(getpid());
        g_pid_known = true;
    }
    for (;;) {
        u32 key = (static_cast<u32>(g_counter) << 16) | g_pid;
        ++g_counter;
        if (key != kNoKey) return key;
    }
}

void twk_shm_set_key_state(u16 counter, u32 pid) {
    g_counter = counter;
    g_pid = pid;
    g_pid_known = pid != 0;
}

i32 twk_shmseg_create(u32* key, u32 size, int create) {
    if (!key) {
        errno = EINVAL;
        return -1;
    }
    char name[32];
    if (!create) {
        twk_shm_name(*key, name, sizeof name);
        // Without O_CREAT a missing key fails and creates nothing.
        int fd = shm_open(name, O_RDWR, 0);
        if (fd < 0 && errno == EACCES) fd = shm_open(name, O_RDONLY, 0);
        if (fd < 0) return -1;
        register_segment(static_cast<u32>(fd), *key, false);
        return fd;
    }
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    // Every counter value is tried at most once: when a whole cycle finds each
    // name taken, no key is free.
    for (u32 attempt = 0; attempt <= 0xFFFF; ++attempt) {
        *key = twk_shm_make_key();
        twk_shm_name(*key, name, sizeof name);
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            int saved = errno;
            close(fd);
            shm_unlink(name);
            errno = saved;
            return -1;
        }
        register_segment(static_cast<u32>(fd), *key, true);
        return fd;
    }
    gen_error("twk_shmseg_create: no free key for a new shared-memory segment");
    errno = EEXIST;
    return -1;
}

void* twk_shmseg_attach(i32 id, int read_only) {
    // Only segments of the table are mapped: a stale id may name a descriptor
    // that has since been reused for some other file.
    if (id < 0 || !find_record(static_cast<u32>(id))) {
        errno = EBADF;
        return nullptr;
    }
    struct stat st;
    if (fstat(id, &st) != 0 || st.st_size <= 0) {
        if (errno == 0) errno = EINVAL;
        return nullptr;
    }
    size_t length = static_cast<size_t>(st.st_size);
    int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    void* addr = mmap(nullptr, length, prot, MAP_SHARED, id, 0);
    if (addr == MAP_FAILED) return nullptr;
    remember_view(addr, length);
    if (ShmRecord* r = find_record(static_cast<u32>(id))) r->view = addr;
    return addr;
}

// Unlinks and returns the record whose view is address, or null.
static ShmRecord* take_record_of_view(void* address) {
    for (unsigned b = 0; b < kBuckets; ++b)
        for (ShmRecord** p = &g_buckets[b]; *p; p = &(*p)->next)
            if ((*p)->view == address) {
                ShmRecord* r = *p;
                *p = r->next;
                return r;
            }
    return nullptr;
}

int twk_shmseg_detach(void* address) {
    // A null address is no view; it must not match a segment never attached.
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    if (ShmRecord* r = take_record_of_view(address)) {
        close(static_cast<int>(r->id));
        if (r->owned && r->owner_pid == getpid()) {
            char name[32];
            twk_shm_name(r->key, name, sizeof name);
            shm_unlink(name);
            forget_owned_key(r->key);
        }
        gen_delete(r);
    }
    size_t length = forget_view(address);
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    return munmap(address, length) == 0 ? 0 : -1;
}

u64 twk_shmseg_view_size(const void* address) {
    if (!address) return 0;
    for (ShmView* v = g_views; v; v = v->next)
        if (v->addr == address) return v->length;
    return 0;
}

i64 twk_shmseg_read(i32 id, u64 offset, void* buffer, u64 length) {
    if (id < 0 || !find_record(static_cast<u32>(id)) || (length > 0 && !buffer)) {
        errno = EBADF;
        return -1;
    }
    // Reading through the descriptor instead of a view: bytes that the
    // segment's owner has cut off meanwhile give a short read, where a view
    // would fault.
    u8* out = static_cast<u8*>(buffer);
    u64 got = 0;
    while (got < length) {
        const ssize_t n = pread(id, out + got, static_cast<size_t>(length - got), static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<u64>(n);
    }
    return static_cast<i64>(got);
}

void twk_shm_remove_on_signals(void) {
    if (g_signal_handlers_installed) return;
    g_signal_handlers_installed = true;
    for (unsigned i = 0; i < 3; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = remove_names_on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(kCleanupSignals[i], &sa, &g_previous_actions[i]);
    }
}

namespace {

// Seconds since its last change before a segment can be judged stale.
constexpr time_t kStaleAge = 30;

// Whether a process that may have made key is running: the key's low 16 bits
// are the pid's; its high 16 bits hold the counter ORed with the pid's high
// bits, so every pid whose high bits lie within them is a candidate.
bool key_maker_may_run(u32 key) {
    long pid_max = 4194304;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        long value = 0;
        if (std::fscanf(f, "%ld", &value) == 1 && value > 0) pid_max = value;
        std::fclose(f);
    }
    const u32 low = key & 0xFFFFu;
    u32 high_mask = 0;
    for (u32 bit = 0; bit < 16; ++bit)
        if ((static_cast<u64>(1) << (bit + 16)) < static_cast<u64>(pid_max)) high_mask |= 1u << bit;
    const u32 high = (key >> 16) & high_mask;
    // Every subset of the high bits, the empty one included.
    for (u32 sub = high;; sub = (sub - 1) & high) {
        const pid_t pid = static_cast<pid_t>((sub << 16) | low);
        if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) return true;
        if (sub == 0) break;
    }
    return false;
}

}  // namespace

int twk_shm_remove_stale(void) {
    return twk_shm_remove_stale_selected(nullptr);
}

int twk_shm_remove_stale_selected(bool (*select)(u32 key)) {
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    const uid_t me = geteuid();
    const time_t now = time(nullptr);
    int removed = 0;
    while (struct dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "TWK_", 4) != 0) continue;
        const char* digits = e->d_name + 4;
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(digits, &end, 10);
        if (errno != 0 || end == digits || *end != '\0' || digits[0] == '0' || value > 0xFFFFFFFFul) continue;
        const u32 key = static_cast<u32>(value);
        if (select && !select(key)) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        // A segment made moments ago may belong to a process that made its
        // key from another pid (tests do), so only older ones are judged.
        if (st.st_mtime > now - kStaleAge) continue;
        if (key_maker_may_run(key)) continue;
        char name[32];
        twk_shm_name(key, name, sizeof name);
        if (shm_unlink(name) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

int twk_shmget(u32* key, u32 size, int create) {
    return twk_shmseg_create(key, size, create);
}

void* twk_shmat(int id, int read_only) {
    return twk_shmseg_attach(id, read_only);
}

int twk_shmdt(void* address) {
    return twk_shmseg_detach(address);
}
