// Advisory lock files between processes.
//
// The lock is the exclusive creation of the lock file. Its owner keeps the
// file open with an exclusive flock for as long as it holds the lock, so
// other processes can tell a lock held by a live owner (the flock is taken)
// from one left behind by an owner that died (the kernel dropped its flock).
// A held lock is never broken; a lock file left behind is broken when its
// owner's process is gone on this machine, or when it is older than the
// caller's maximum age.
#include "base/gen_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/kitel.h"

namespace {

const char kChannel[] = "gen_lockfile";
// Longest disk identity text accepted from a lock file (NUL included); a
// longer length field marks a damaged file, judged by its age only.
const u32 kMaxIdLength = 4096;

struct HeldNode {
    gen_lock_t* lock;
    HeldNode* next;
};

HeldNode* g_held = nullptr;
// The list taken over at exit; kept reachable, since its memory is no
// longer released then.
HeldNode* g_held_at_exit = nullptr;
bool g_atexit_registered = false;

bool g_disk_id_known = false;
bool g_disk_id_ok = false;
u64 g_disk_id = 0;
char g_disk_id_text[32];

// The first 16 hex digits of a machine-id file (32 hex digits and a newline);
// false when the file is missing or is not such an id.
bool read_machine_id(const char* file, u64* id) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[33];
    ssize_t n = read(fd, text, 32);
    close(fd);
    if (n != 32) return false;
    u64 value = 0;
    bool nonzero = false;
    for (int i = 0; i < 32; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        if (digit) nonzero = true;
        if (i < 16) value = (value << 4) | static_cast<u64>(digit);
    }
    if (!nonzero) return false;
    *id = value;
    return true;
}

const char* disk_id_text() {
    if (!g_disk_id_text[0]) {
        u64 id = 0;
        gen_disk_id(&id);
        gen_snprintf(g_disk_id_text, sizeof g_disk_id_text, "Disk%I64x", id);
    }
    return g_disk_id_text;
}

i64 monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put_u32(unsigned char* p, u32 v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

u32 get_u32(const unsigned char* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// Reads up to n bytes, retrying short reads; returns the count read.
size_t read_full(int fd, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Opens a lock file for reading. -1 when it is absent, unreadable, or held
// by a live owner (its exclusive flock is taken); otherwise the descriptor,
// carrying a shared flock that keeps a new owner from writing meanwhile.
int open_unheld(const char* name) {
    int fd = gen_vp_open(name, O_RDONLY, 0);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
    }
    return fd;
}

// The header of a lock file: owner pid (when 4 bytes could be read), the
// identity text (when the length is non-zero and the whole text was read).
struct Header {
    bool have_pid = false;
    u32 pid = 0;
    u32 length = 0;
    char* text = nullptr;  // NUL-terminated copy, or null
};

void read_header(int fd, Header* h) {
    unsigned char word[4];
    if (read_full(fd, word, 4) != 4) return;
    h->have_pid = true;
    h->pid = get_u32(word);
    if (read_full(fd, word, 4) != 4) return;
    h->length = get_u32(word);
    if (h->length == 0 || h->length > kMaxIdLength) return;
    char* text = static_cast<char*>(gen_new(h->length + 1));
    if (read_full(fd, text, h->length) != h->length) {
        gen_delete(text);
        return;
    }
    text[h->length] = 0;
    h->text = text;
}

// Whether name still names the file open on fd.
bool same_file(int fd, const char* name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes a lock file; a file already gone counts as removed.
bool remove_lock_file(const char* name) { return gen_vp_unlink(name) == 0 || errno == ENOENT; }

void held_remove(gen_lock_t* lock) {
    for (HeldNode** p = &g_held; *p; p = &(*p)->next) {
        if ((*p)->lock == lock) {
            HeldNode* node = *p;
            *p = node->next;
            gen_delete(node);
            return;
        }
    }
}

}  // namespace

char* gen_lock_file_name(const char* path) {
    if (!path || !*path) return nullptr;
    char* name = gen_path_set_extension(path, ".lock");
    if (!name) return nullptr;
    size_t n = strlen(path);
    char last = path[n - 1];
    if ((last == '/' || last == '\\' || last == ':') && strlen(name) >= n) name[n - 1] = '_';
    return name;
}

bool gen_disk_id(u64* out) {
    if (!g_disk_id_known) {
        // The machine's identity, so that a lock file on a shared disk tells
        // which machine made it: the first 64 bits of the machine id. The
        // device number of "/" is only the last resort: it says nothing
        // about the machine (containers and clones share it).
        u64 id = 0;
        for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            if (read_machine_id(file, &id)) {
                g_disk_id = id;
                g_disk_id_ok = true;
                break;
            }
        }
        struct stat st;
        if (!g_disk_id_ok && (stat("/", &st) == 0 || stat(".", &st) == 0)) {
            g_disk_id = static_cast<u64>(st.st_dev);
            g_disk_id_ok = true;
        }
        g_disk_id_known = true;
    }
    if (out) *out = g_disk_id_ok ? g_disk_id : 0;
    return g_disk_id_ok;
}

bool gen_break_stale_lock(const char* lock_name, int max_age, const char* disk_id,
                          gen_lock_t** rlock_out) {
    if (rlock_out) *rlock_out = nullptr;
    if (!lock_name) return true;
    int fd = open_unheld(lock_name);
    if (fd < 0) return true;
    Header h;
    read_header(fd, &h);
    close(fd);

    bool removal_failed = false;
    int removal_errno = 0;
    bool owner_check_gave_up = false;
    if (h.text && disk_id && gen_stricmp(h.text, disk_id) == 0 && !gen_process_alive(h.pid)) {
        // Same machine, dead owner. Serialise with other breakers through the
        // lock's own lock, then make sure the file is still the one judged.
        char* rname = gen_strcat2(lock_name, "._rlock");
        gen_lock_t* rlock = nullptr;
        bool have_rlock = gen_lockfile_wait(rname, &rlock, 0, -1);
        gen_delete(rname);
        if (rlock_out) {
            *rlock_out = rlock;
        } else if (rlock) {
            gen_unlockfile(rlock);
        }
        int fd2 = have_rlock ? open_unheld(lock_name) : -1;
        if (fd2 < 0) {
            owner_check_gave_up = true;
        } else {
            Header again;
            read_header(fd2, &again);
            if (again.have_pid && again.pid == h.pid && again.length != 0 && same_file(fd2, lock_name)) {
                if (!remove_lock_file(lock_name)) {
                    removal_failed = true;
                    removal_errno = errno;
                }
            }
            gen_delete(again.text);
            close(fd2);
        }
    }
    gen_delete(h.text);
    if (removal_failed) {
        errno = removal_errno;
        return false;
    }
    if (max_age == -1) return true;
    if (owner_check_gave_up) return true;

    // Age: only a file not held by a live owner is broken.
    int fd3 = open_unheld(lock_name);
    if (fd3 < 0) return true;
    gen_stat64_t st;
    bool removed_ok = true;
    if (gen_fstat64(fd3, &st) == 0) {
        i64 age = static_cast<i64>(time(nullptr)) - st.mtime;
        if (age > max_age && same_file(fd3, lock_name)) {
            if (h.have_pid) {
                gen_warning("Breaking lock from pid %d%s, on %s. It is %I64d seconds old.\n",
                            static_cast<int>(h.pid), "", lock_name, age);
            } else {
                gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lock_name, max_age);
            }
            removed_ok = remove_lock_file(lock_name);
        }
    }
    int saved = errno;
    close(fd3);
    errno = saved;
    return removed_ok;
}

bool gen_lockfile(const char* path, gen_lock_t** lock_out, int wait_seconds, int max_age_seconds,
                  bool* error) {
    bool error_local = false;
    if (!error) error = &error_local;
    *error = false;
    if (lock_out) *lock_out = nullptr;
    const char* disk_id = disk_id_text();
    char* name = gen_lock_file_name(path);
    KITEL_LogPrintf(kChannel, "%s", path ? path : "(null)");
    if (!name || !lock_out) {
        *error = true;
        gen_delete(name);
        return false;
    }
    i64 start = monotonic_ms();
    int fd = -1;
    for (;;) {
        gen_lock_t* rlock = nullptr;
        if (!gen_break_stale_lock(name, max_age_seconds, disk_id, &rlock)) {
            int err = errno;
            *error = true;
            gen_warning("Unable to remove stale lock file: %s (errno=%d)", name, err);
            KITEL_LogPrintf(kChannel, "remove_stale_lock failed (errno=%d)", err);
            if (rlock) gen_unlockfile(rlock);
            gen_delete(name);
            return false;
        }
        if (gen_vp_access(name, 0) != 0) {
            fd = gen_open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
                }
                unsigned char head[8];
                u32 len = static_cast<u32>(strlen(disk_id) + 1);
                put_u32(head, static_cast<u32>(gen_getpid()));
                put_u32(head + 4, len);
                ssize_t ignored = write(fd, head, 4);
                ignored = write(fd, head + 4, 4);
                ignored = write(fd, disk_id, len);
                (void)ignored;
            } else if (errno == ENOENT || errno == ENOTDIR || errno == ENOSPC || errno == EDQUOT) {
                *error = true;
                KITEL_LogString(kChannel, "CreateFile failed");
                if (rlock) gen_unlockfile(rlock);
                gen_delete(name);
                return false;
            }
        }
        if (rlock && !gen_unlockfile(rlock)) gen_warning("gen_lockfile: Not able to remove lock's lock");
        if (fd >= 0) break;
        if (wait_seconds == 0) break;
        if (wait_seconds > 0 && monotonic_ms() - start >= static_cast<i64>(wait_seconds) * 1000) break;
        KITEL_LogString(kChannel, "sleep");
        gen_sleep_ms(100);
    }
    bool locked = fd >= 0;
    if (locked) {
        size_t n = strlen(name);
        gen_lock_t* lock = static_cast<gen_lock_t*>(gen_new(sizeof(gen_lock_t) + n + 1));
        char* stored = reinterpret_cast<char*>(lock + 1);
        memcpy(stored, name, n + 1);
        lock->fd = fd;
        lock->owner_pid = gen_getpid();
        lock->name = stored;
        HeldNode* node = static_cast<HeldNode*>(gen_new(sizeof(HeldNode)));
        node->lock = lock;
        node->next = g_held;
        g_held = node;
        if (!g_atexit_registered) {
            g_atexit_registered = true;
            atexit(gen_unlock_all_file_locks);
        }
        *lock_out = lock;
    }
    KITEL_LogString(kChannel, locked ? "locked" : "lock failed");
    gen_delete(name);
    return locked;
}

bool gen_lockfile_wait(const char* path, gen_lock_t** lock_out, int wait_seconds, int max_age_seconds) {
    return gen_lockfile(path, lock_out, wait_seconds, max_age_seconds, nullptr);
}

bool gen_unlockfile(gen_lock_t* lock) {
    if (!lock) return false;
    bool ok = false;
    if (lock->fd >= 0) {
        // The lock file goes with its handle. Only the process that took the
        // lock removes it (a forked child shares the handle, not the lock),
        // and only while the name still refers to that file.
        if (lock->owner_pid == gen_getpid() && same_file(lock->fd, lock->name)) gen_vp_unlink(lock->name);
        ok = close(lock->fd) == 0;
    }
    held_remove(lock);
    gen_delete(lock);
    KITEL_LogString(kChannel, ok ? "unlocked" : "failed to unlock");
    return ok;
}

void gen_unlock_all_file_locks(void) {
    KITEL_LogString(kChannel, "gen_unlock_all_file_locks: called");
    HeldNode* list = g_held;
    g_held = nullptr;
    g_held_at_exit = list;
    // From here on the process is ending: memory is no longer released.
    gen_alloc_hooks.free_fn = gen_free_noop;
    for (HeldNode* node = list; node; node = node->next) gen_unlockfile(node->lock);
    KITEL_LogString(kChannel, "gen_unlock_all_file_locks: returning");
}
