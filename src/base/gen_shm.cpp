// Named shared-memory segments on POSIX shared memory.
//
// A segment is a POSIX shared-memory object named "/TWK_<key>"; its id in this
// process is the descriptor from shm_open. The segment table (63 buckets keyed
// by id) remembers, per open segment, the view attached last and whether this
// process made the name. A second table maps every live view to its length,
// which munmap needs and a bare address does not tell.
//
// Every segment this process creates gets a mark beside it, the object
// "/TWK_<key>.owner", which names its maker (process id, start time, pid
// namespace) and the segment's inode. The start-up sweep removes a segment
// only when its mark says this program made it and the maker has ended:
// segments of the trace server, of users and of other programs carry no mark
// and are never touched, whatever their key or age.
#include "base/gen_shm.h"

#include "base/gen_crash_signal.h"
#include "base/gen_shm_internal.h"

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_process.h"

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

// The suffix that turns a segment's name into the name of its mark.
constexpr char kMarkSuffix[] = ".owner";

// "/TWK_<key>" and then suffix, without the formatting functions of the C
// library, which a signal handler must not call (out: at least 32 bytes).
void signal_safe_name(u32 key, const char* suffix, char* out) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + key % 10);
        key /= 10;
    } while (key != 0);
    std::memcpy(out, "/TWK_", 5);
    int i = 5;
    while (n > 0) out[i++] = digits[--n];
    while (*suffix) out[i++] = *suffix++;
    out[i] = '\0';
}

// Removes the name of a segment this process made, and its mark. Only
// system calls: the signal handler uses it.
void unlink_segment_and_mark(u32 key) {
    char name[32];
    signal_safe_name(key, "", name);
    shm_unlink(name);
    signal_safe_name(key, kMarkSuffix, name);
    shm_unlink(name);
}

void remove_names_on_signal(int signo, siginfo_t* info, void* context) {
    const pid_t self = getpid();
    for (unsigned i = 0; i < kSignalSlots; ++i) {
        const u32 key = g_signal_keys[i].load();
        if (key == 0 || g_signal_pids[i].load() != self) continue;
        unlink_segment_and_mark(key);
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
    for (unsigned b = 0; b < kBuckets; ++b)
        for (ShmRecord* r = g_buckets[b]; r; r = r->next)
            if (r->owned && r->owner_pid == self) {
                unlink_segment_and_mark(r->key);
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

// The pid namespace of a process ("pid:[4026531836]"), empty when unknown:
// process ids name the same process only within one namespace.
void pid_namespace(const char* proc_dir, char* out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "%s/ns/pid", proc_dir);
    ssize_t n = readlink(path, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// What a mark says: who made the segment and which inode it was.
struct ShmMark {
    u32 pid = 0;
    u64 start = 0;
    char ns[64] = {};
    u64 ino = 0;
};

constexpr char kMarkFormat[] = "TWK shared-memory segment: pid=%u start=%llu ns=%63s ino=%llu\n";

// Writes the mark of the segment just made under key (fd: the segment).
// Without a mark the segment works all the same; it only is not recovered
// should this process be killed outright.
void write_mark(u32 key, int segment_fd) {
    struct stat st;
    if (fstat(segment_fd, &st) != 0) return;
    char ns[64];
    pid_namespace("/proc/self", ns, sizeof ns);
    const u32 pid = static_cast<u32>(getpid());
    char text[256];
    int len = snprintf(text, sizeof text, kMarkFormat, pid, static_cast<unsigned long long>(gen_process_start_ticks(pid)),
                       ns[0] ? ns : "-", static_cast<unsigned long long>(st.st_ino));
    if (len <= 0 || len >= static_cast<int>(sizeof text)) return;
    char name[32];
    signal_safe_name(key, kMarkSuffix, name);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        // The segment's name was free, so a mark of its key is a leftover
        // of a maker that has ended.
        shm_unlink(name);
        fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    if (fd < 0) return;
    const bool written = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    if (!written) shm_unlink(name);
}

// Reads the mark "TWK_<key>.owner" of the shared-memory directory dir_fd;
// false when there is none, it is no regular file of this user or it does
// not say what a mark says.
bool read_mark(int dir_fd, const char* entry, ShmMark* mark) {
    int fd = openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char text[256];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size < static_cast<off_t>(sizeof text))
        n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    unsigned pid = 0;
    unsigned long long start = 0, ino = 0;
    if (sscanf(text, kMarkFormat, &pid, &start, mark->ns, &ino) != 4 || pid == 0) return false;
    mark->pid = pid;
    mark->start = start;
    mark->ino = ino;
    return true;
}

// Whether the maker that a mark names may still run. A maker in another pid
// namespace cannot be asked and counts as running.
bool maker_may_run(const ShmMark& mark) {
    char ns[64];
    pid_namespace("/proc/self", ns, sizeof ns);
    if (std::strcmp(mark.ns, "-") != 0 && ns[0] && std::strcmp(mark.ns, ns) != 0) return true;
    if (!gen_process_alive(mark.pid)) return false;
    // The id of a process that ended may meanwhile name a later one.
    const u64 start = gen_process_start_ticks(mark.pid);
    return mark.start == 0 || start == 0 || start == mark.start;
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
        write_mark(*key, fd);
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
            unlink_segment_and_mark(r->key);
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

// Seconds since its last change before a segment can be judged stale: a
// process that has just made one and ended may have handed its key on (tests
// do), and its reader is given time to open it.
constexpr time_t kStaleAge = 30;

// The key of a directory entry "TWK_<key>" followed by exactly suffix.
bool key_of_entry(const char* entry, const char* suffix, u32* key) {
    if (std::strncmp(entry, "TWK_", 4) != 0) return false;
    const char* digits = entry + 4;
    if (digits[0] < '1' || digits[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(digits, &end, 10);
    if (errno != 0 || end == digits || value > 0xFFFFFFFFul || std::strcmp(end, suffix) != 0) return false;
    *key = static_cast<u32>(value);
    return true;
}

}  // namespace

int twk_shm_remove_stale(void) {
    return twk_shm_remove_stale_selected(nullptr);
}

int twk_shm_remove_stale_selected(bool (*select)(u32 key)) {
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    const int dir_fd = dirfd(dir);
    int removed = 0;
    while (struct dirent* e = readdir(dir)) {
        // Marks are looked at from their segment's entry, or when alone.
        u32 key = 0;
        const bool is_mark = key_of_entry(e->d_name, kMarkSuffix, &key);
        if (!is_mark && !key_of_entry(e->d_name, "", &key)) continue;
        if (select && !select(key)) continue;
        char segment[32], mark_entry[40];
        snprintf(segment, sizeof segment, "TWK_%u", key);
        snprintf(mark_entry, sizeof mark_entry, "TWK_%u%s", key, kMarkSuffix);
        ShmMark mark;
        // Unmarked: not made by this program (or made moments ago and not
        // yet marked). Never touched.
        if (!read_mark(dir_fd, mark_entry, &mark)) continue;
        if (maker_may_run(mark)) continue;
        char name[32];
        struct stat st;
        const bool segment_there = fstatat(dir_fd, segment, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (is_mark) {
            // A mark whose segment has gone: left by a maker that ended
            // between removing the one and the other.
            if (!segment_there && errno == ENOENT) {
                signal_safe_name(key, kMarkSuffix, name);
                shm_unlink(name);
            }
            continue;
        }
        // The mark must describe the segment under that name now: a name
        // that a later maker took for a segment of its own is not ours.
        if (!segment_there || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || static_cast<u64>(st.st_ino) != mark.ino) {
            signal_safe_name(key, kMarkSuffix, name);
            shm_unlink(name);  // the mark is a leftover; the segment stays
            continue;
        }
        if (st.st_mtime > time(nullptr) - kStaleAge) continue;
        signal_safe_name(key, "", name);
        if (shm_unlink(name) == 0) ++removed;
        signal_safe_name(key, kMarkSuffix, name);
        shm_unlink(name);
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
