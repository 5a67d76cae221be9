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
// namespace) and the segment's inode. The maker keeps its mark open with an
// exclusive flock for as long as the segment lives; the kernel drops the lock
// however the maker ends. The start-up sweep judges and removes a segment
// only while it holds that lock itself, and only when the mark says this
// program made it and the maker has ended: segments of the trace server, of
// users and of other programs carry no mark and are never touched, whatever
// their key or age.
#include "base/gen_shm.h"

#include "base/gen_crash_signal.h"
#include "base/gen_shm_internal.h"

#include "base/gen_file.h"
#include "base/gen_input_file.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_process.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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
    gen_cleanup_name* cleanup;  // the names' entry for the clean-ups of signals and crashes, or null
    pid_t owner_pid;   // the process that created it (a forked child must not unlink it)
    int mark_fd;       // the locked mark of a segment this process made, or -1
};

struct ShmView {
    void* addr;
    size_t length;
    ShmView* next;
};

struct sigaction g_previous_actions[3];
bool g_signal_handlers_installed;

// Where the system keeps the shared-memory objects, under their names
// without the leading '/'.
constexpr char kShmDir[] = "/dev/shm";

// The suffix that turns a segment's name into the name of its mark.
constexpr char kMarkSuffix[] = ".owner";

// "/TWK_<key>" and then suffix (out: at least 32 bytes).
void signal_safe_name(u32 key, const char* suffix, char* out) {
    std::memcpy(out, "/TWK_", 5);
    u32 i = 5 + gen_decimal(key, out + 5);
    while (*suffix) out[i++] = *suffix++;
    out[i] = '\0';
}

// Removes the name of a segment this process made, and its mark when the
// process holds the mark's lock (a mark it does not hold is not its own).
void unlink_segment_and_mark(u32 key, bool has_mark) {
    char name[32];
    signal_safe_name(key, "", name);
    shm_unlink(name);
    if (!has_mark) return;
    signal_safe_name(key, kMarkSuffix, name);
    shm_unlink(name);
}

void remove_names_on_signal(int signo, siginfo_t* info, void* context) {
    // The names of the segments this process made (registered with the
    // clean-ups, however many), and whatever else the program registered
    // there (temporary files, an unused crash report file).
    gen_crash_run_termination_cleanups();
    for (unsigned i = 0; i < 3; ++i) {
        if (gen_termination_signals[i] != signo) continue;
        const struct sigaction& previous = g_previous_actions[i];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction != nullptr) {
                previous.sa_sigaction(signo, info, context);
                return;
            }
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

// Removes the name and mark of a segment this process made, while it still
// holds the mark's lock, and then lets the lock go. The signal handler
// forgets the key first, with the clean-up signals held off: the names are
// removed once, here.
void release_owned_names(ShmRecord* r) {
    GenTerminationSignalsHeld held;
    // Names a clean-up took have been removed already; they may since be
    // another process's.
    const bool still_ours = !r->cleanup || gen_cleanup_forget_name(r->cleanup);
    r->cleanup = nullptr;
    if (still_ours) unlink_segment_and_mark(r->key, r->mark_fd >= 0);
    r->owned = false;
    if (r->mark_fd >= 0) close(r->mark_fd);
    r->mark_fd = -1;
}

// Removes the names of the segments this process created and still holds.
void unlink_owned_names() {
    pid_t self = getpid();
    for (unsigned b = 0; b < kBuckets; ++b)
        for (ShmRecord* r = g_buckets[b]; r; r = r->next)
            if (r->owned && r->owner_pid == self) release_owned_names(r);
}

// mark_fd: the locked mark of a segment this process made (-1: none).
void register_segment(u32 id, u32 key, bool owned, int mark_fd) {
    if (find_record(id)) {
        gen_error("twk_shmseg_create: id collision");
        if (mark_fd >= 0) close(mark_fd);
        return;
    }
    auto* r = static_cast<ShmRecord*>(gen_new(sizeof(ShmRecord)));
    r->id = id;
    r->view = nullptr;
    r->key = key;
    r->owned = owned;
    r->owner_pid = getpid();
    r->mark_fd = mark_fd;
    r->next = g_buckets[id % kBuckets];
    g_buckets[id % kBuckets] = r;
    r->cleanup = nullptr;
    if (owned) {
        char name[32];
        twk_shm_name(key, name, sizeof name);
        r->cleanup = gen_cleanup_add_name(name, mark_fd >= 0 ? GEN_NAME_SHM_MARKED : GEN_NAME_SHM);
    }
    if (owned && !g_atexit_registered) {
        g_atexit_registered = true;
        atexit(unlink_owned_names);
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

// Whether entry of dir_fd (not followed when a link) names the file open on fd.
bool names_file(int dir_fd, const char* entry, int fd) {
    struct stat open_st, named_st;
    return fstat(fd, &open_st) == 0 && fstatat(dir_fd, entry, &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

// Marks the segment just made under key (segment_fd) as this process's and
// returns the mark's descriptor, which carries an exclusive flock and must
// stay open as long as the segment lives; -1 without a mark. *busy then tells
// a mark that another process holds locked (a sweeper removing it, or a maker
// whose segment of that name someone else removed): this key is not to be
// used. Without a mark for other reasons the segment works all the same; it
// only is not recovered should this process be killed outright.
int take_mark(u32 key, int segment_fd, bool* busy) {
    *busy = false;
    struct stat st;
    if (fstat(segment_fd, &st) != 0) return -1;
    char ns[64];
    pid_namespace("/proc/self", ns, sizeof ns);
    const u32 pid = static_cast<u32>(getpid());
    char text[256];
    int len = snprintf(text, sizeof text, kMarkFormat, pid, static_cast<unsigned long long>(gen_process_start_ticks(pid)),
                       ns[0] ? ns : "-", static_cast<unsigned long long>(st.st_ino));
    if (len <= 0 || len >= static_cast<int>(sizeof text)) return -1;
    char name[32], path[48];
    signal_safe_name(key, kMarkSuffix, name);
    snprintf(path, sizeof path, "%s%s", kShmDir, name);
    // A mark already there is a leftover of a maker that has ended (the
    // segment's name was free). It is taken over in place, not removed and
    // made anew: whoever removes a mark by name must hold its lock, or it
    // could remove the mark of a maker that made it meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool made = true;
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = shm_open(name, O_RDWR, 0);
            if (fd < 0 && errno == ENOENT) continue;  // a sweeper removed it meanwhile
        }
        if (fd < 0) return -1;
        struct stat mark_st;
        if (!made && (fstat(fd, &mark_st) != 0 || !S_ISREG(mark_st.st_mode) || mark_st.st_uid != geteuid())) {
            close(fd);  // not a mark of this user's: left alone
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Only a sweeper can hold a mark just made, and it leaves an
            // empty one alone: the name is still this one's.
            if (made) shm_unlink(name);
            close(fd);
            *busy = true;
            return -1;
        }
        // A sweeper that held the lock before may have removed the mark.
        if (!names_file(AT_FDCWD, path, fd)) {
            close(fd);
            continue;
        }
        if (ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(len), 0) == len) return fd;
        shm_unlink(name);
        close(fd);
        return -1;
    }
    return -1;
}

// Reads the mark open on fd; false when it is no regular file of this user
// or does not say what a mark says.
bool read_mark(int fd, ShmMark* mark) {
    struct stat st;
    char text[256];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size < static_cast<off_t>(sizeof text))
        n = pread(fd, text, sizeof text - 1, 0);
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

namespace {

// Makes a new segment of size bytes under a fresh key (stored in *key),
// marks and registers it; its id, or -1.
i32 make_segment(u32* key, u32 size) {
    char name[32];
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
        bool busy = false;
        const int mark_fd = take_mark(*key, fd, &busy);
        if (busy) {
            // Another process holds the mark of this key: the key is left
            // to it. Nobody else removes a segment without a mark.
            close(fd);
            shm_unlink(name);
            continue;
        }
        register_segment(static_cast<u32>(fd), *key, true, mark_fd);
        return fd;
    }
    gen_error("twk_shmseg_create: no free key for a new shared-memory segment");
    errno = EEXIST;
    return -1;
}

// What has the name of key's segment (not followed when a link), for an open
// that failed; errno is kept.
bool lstat_segment(u32 key, struct stat* st) {
    const int err = errno;
    char path[48];
    twk_shmseg_path(key, path, sizeof path);
    const bool found = lstat(path, st) == 0;
    errno = err;
    return found;
}

// Refuses what has a segment's name and is no segment: ENODEV (mmap's own
// answer for what cannot be mapped), and what it is in *why.
i32 refuse_no_segment(mode_t mode, const char** why) {
    if (why) *why = gen_not_regular_reason(mode);
    errno = ENODEV;
    return -1;
}

// Refuses a segment of another user than this process's own or root: its
// bytes are whatever they chose to put there (a name anyone may take first
// in /dev/shm), and a decode would take them as its trace. EPERM, and its
// owner in *why.
i32 refuse_foreign_segment(uid_t owner, const char** why) {
    if (why) {
        static thread_local char text[160];
        char name[64] = "";
        struct passwd pw, *found = nullptr;
        char buffer[1024];
        if (getpwuid_r(owner, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
            snprintf(name, sizeof name, "%s ", found->pw_name);
        snprintf(text, sizeof text, "is owned by user %s(uid %u), not by this program's user or root", name,
                 static_cast<unsigned>(owner));
        *why = text;
    }
    errno = EPERM;
    return -1;
}

}  // namespace

i32 twk_shmseg_open(u32 key, const char** why) {
    if (why) *why = nullptr;
    char name[32];
    twk_shm_name(key, name, sizeof name);
    // Without O_CREAT a missing key fails and creates nothing. Without
    // blocking: a FIFO under the name would hold a read-only open until a
    // writer came, which may be never; it is refused below, as anything else
    // that is not a regular file.
    int fd = shm_open(name, O_RDWR | O_NONBLOCK, 0);
    if (fd < 0 && errno == EACCES) fd = shm_open(name, O_RDONLY | O_NONBLOCK, 0);
    struct stat st;
    if (fd < 0) {
        // A directory, socket or link under the name fails the open; it is
        // named for what it is as well.
        if (errno == ENOENT || !lstat_segment(key, &st) || S_ISREG(st.st_mode)) return -1;
        return refuse_no_segment(st.st_mode, why);
    }
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse_no_segment(st.st_mode, why);
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        close(fd);
        return refuse_foreign_segment(st.st_uid, why);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    register_segment(static_cast<u32>(fd), key, false, -1);
    return fd;
}

i32 twk_shmseg_create(u32* key, u32 size, int create) {
    if (!key) {
        errno = EINVAL;
        return -1;
    }
    if (!create) return twk_shmseg_open(*key, nullptr);
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    // The clean-up signals wait until the new segment is registered: their
    // handler then removes it and its mark, where a segment half made (its
    // mark not yet written) would stay behind for good.
    GenTerminationSignalsHeld held;
    return make_segment(key, size);
}

void* twk_shmseg_attach(i32 id, int read_only) {
    // Only segments of the table are mapped: a stale id may name a descriptor
    // that has since been reused for some other file.
    if (id < 0 || !find_record(static_cast<u32>(id))) {
        errno = EBADF;
        return nullptr;
    }
    struct stat st;
    if (fstat(id, &st) != 0) return nullptr;
    if (st.st_size <= 0) {
        // Nothing to map (mmap's own answer for a length of 0).
        errno = EINVAL;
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

// Releases a segment taken out of the table: its descriptor is closed, and
// its name and mark removed when this process made it.
static void release_record(ShmRecord* r) {
    close(static_cast<int>(r->id));
    if (r->owned && r->owner_pid == getpid()) release_owned_names(r);
    if (r->mark_fd >= 0) close(r->mark_fd);  // a forked child's copy
    gen_delete(r);
}

int twk_shmseg_close(i32 id) {
    if (id >= 0)
        for (ShmRecord** p = &g_buckets[static_cast<u32>(id) % kBuckets]; *p; p = &(*p)->next)
            if ((*p)->id == static_cast<u32>(id) && (*p)->view == nullptr) {
                ShmRecord* r = *p;
                *p = r->next;
                const int err = errno;
                release_record(r);
                errno = err;
                return 0;
            }
    errno = EBADF;
    return -1;
}

int twk_shmseg_detach(void* address) {
    // A null address is no view; it must not match a segment never attached.
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    if (ShmRecord* r = take_record_of_view(address)) release_record(r);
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

int twk_shmseg_reserve(i32 id, u64 offset, u64 length) {
    if (id < 0 || !find_record(static_cast<u32>(id))) {
        errno = EBADF;
        return -1;
    }
    return gen_reserve_file_space(id, offset, length);
}

i64 twk_shmseg_reserve_toward(i32 id, u64 have, u64 want, u64 least) {
    const bool up = want > have;
    while (want != have) {
        const int rc = up ? twk_shmseg_reserve(id, have, want - have) : twk_shmseg_reserve(id, want, have - want);
        if (rc == 0) return static_cast<i64>(want);
        if (errno != ENOSPC || (up ? want <= least : want >= least)) return -1;
        want = up ? std::max(least, have + (want - have) / 2) : std::min(least, want + (have - want) / 2);
    }
    return static_cast<i64>(have);
}

void twk_shmseg_path(u32 key, char* out, unsigned out_size) {
    char name[32];
    twk_shm_name(key, name, sizeof name);
    snprintf(out, out_size, "%s%s", kShmDir, name);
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
    gen_crash_catch_faults();
    for (unsigned i = 0; i < 3; ++i) {
        // A signal ignored at start (nohup, trap '' HUP) stays ignored: it
        // neither ends the process nor takes its segments away.
        if (sigaction(gen_termination_signals[i], nullptr, &g_previous_actions[i]) != 0) continue;
        if (!(g_previous_actions[i].sa_flags & SA_SIGINFO) && g_previous_actions[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = remove_names_on_signal;
        sa.sa_flags = SA_SIGINFO;
        // One clean-up at a time: the others wait until it is done.
        sigemptyset(&sa.sa_mask);
        for (int signo : gen_termination_signals) sigaddset(&sa.sa_mask, signo);
        sigaction(gen_termination_signals[i], &sa, nullptr);
    }
}

namespace {

// Seconds since its last change before a segment can be judged stale: a
// process that has just made one and ended may have handed its key on (tests
// do), and its reader is given time to open it.
constexpr time_t kStaleAge = 30;

// Called between judging what to remove under a key and removing it (tests).
void (*g_sweep_hook)(u32 key);

void before_removal(u32 key) {
    if (g_sweep_hook) g_sweep_hook(key);
}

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

// Judges the segment and mark of key in the shared-memory directory dir_fd
// (seen from the mark's entry when from_mark) and removes what is stale.
// Returns 1 when it removed the segment, else 0.
//
// Judging and removing are one step that no maker slips into: both happen
// while this sweep holds the mark's lock, which a live maker holds for as
// long as its segment lives, and only while the mark is still the file under
// its name (a sweeper that held the lock before may have removed it and a
// maker made a new one). The mark goes first: while the segment is still
// there, nobody can make a new segment of that key, and a segment without a
// mark is never touched.
int sweep_key(int dir_fd, u32 key, bool from_mark) {
    char segment[32], mark_entry[40];
    snprintf(segment, sizeof segment, "TWK_%u", key);
    snprintf(mark_entry, sizeof mark_entry, "TWK_%u%s", key, kMarkSuffix);
    // Unmarked: not made by this program (or made moments ago and not yet
    // marked). Never touched.
    const int fd = openat(dir_fd, mark_entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    ShmMark mark;
    bool remove_mark = false, remove_segment = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(dir_fd, mark_entry, fd) && read_mark(fd, &mark) &&
        !maker_may_run(mark)) {
        struct stat st;
        if (fstatat(dir_fd, segment, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A mark whose segment has gone: left by a maker that ended
            // between removing the one and the other.
            remove_mark = errno == ENOENT;
        } else if (!from_mark) {
            // The mark must describe the segment under that name now: a
            // name that a later maker took for a segment of its own is not
            // ours, and only the leftover mark goes.
            remove_mark = true;
            remove_segment = S_ISREG(st.st_mode) && st.st_uid == geteuid() && static_cast<u64>(st.st_ino) == mark.ino;
            if (remove_segment && st.st_mtime > time(nullptr) - kStaleAge) remove_mark = remove_segment = false;
        }
    }
    int removed = 0;
    if (remove_mark) {
        before_removal(key);
        unlinkat(dir_fd, mark_entry, 0);
        if (remove_segment && unlinkat(dir_fd, segment, 0) == 0) removed = 1;
    }
    close(fd);
    return removed;
}

}  // namespace

void twk_shm_set_sweep_hook(void (*hook)(u32 key)) {
    g_sweep_hook = hook;
}

int twk_shm_remove_stale(void) {
    return twk_shm_remove_stale_selected(nullptr);
}

int twk_shm_remove_stale_selected(bool (*select)(u32 key)) {
    DIR* dir = opendir(kShmDir);
    if (!dir) return 0;
    const int dir_fd = dirfd(dir);
    int removed = 0;
    while (struct dirent* e = readdir(dir)) {
        // Marks are looked at from their segment's entry, or when alone.
        u32 key = 0;
        const bool is_mark = key_of_entry(e->d_name, kMarkSuffix, &key);
        if (!is_mark && !key_of_entry(e->d_name, "", &key)) continue;
        if (select && !select(key)) continue;
        removed += sweep_key(dir_fd, key, is_mark);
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
