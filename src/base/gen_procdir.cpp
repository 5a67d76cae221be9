// Per-process deletable directories and their data files.

#include "base/gen_procdir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_lock.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_tmp.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"

// Declared for the programs that share these directories; not read here.
GSWITCH_DECLARE(TWKSDIncludesDockerContainerID, 1);

namespace {

constexpr const char kPrefix[] = "TWKSD_";
constexpr const char kDataPrefix[] = "DATA_PID_";
constexpr const char kAlternatePrefix[] = "ALTERNATE_PID_";
constexpr int kStaleSeconds = 100;
constexpr int kCleanWaitSeconds = 30;

char* g_root = nullptr;
char* g_session_root = nullptr;
int g_counter = 0;

std::string user_name() {
    char* user = gen_get_user_name();
    std::string out = user ? user : "";
    gen_delete(user);
    return out;
}

// The '_'-separated tokens of text (empty tokens are skipped).
std::vector<std::string> tokens(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == '_') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A token read as a process id (0 when it is not a number).
u32 pid_of(const std::string& token) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(token.c_str(), &end, 10);
    if (errno || end == token.c_str() || v <= 0 || v > 0x7FFFFFFF) return 0;
    return static_cast<u32>(v);
}

bool ended_or_self(u32 pid) { return !gen_process_alive(pid) || static_cast<int>(pid) == gen_getpid(); }

// What lies under a root's name: nothing, a directory of this user, or
// something that is not to be touched (a symbolic link, which could lead
// anywhere, someone else's directory, a plain file). The roots have
// predictable names in a shared directory, where anyone can plant them.
enum class RootState { Missing, Own, Foreign };

RootState root_state(const char* root, bool report) {
    std::string bare = root;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st;
    if (lstat(bare.c_str(), &st) != 0) return RootState::Missing;
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return RootState::Own;
    if (report) {
        const char* what = S_ISLNK(st.st_mode)  ? "is a symbolic link"
                           : S_ISDIR(st.st_mode) ? "belongs to another user"
                                                 : "is no directory";
        gen_warning("The deletable directory '%s' %s; nothing in it is removed.", root, what);
    }
    return RootState::Foreign;
}

// The root is a directory of this user, not empty, not "/".
bool usable_root(const char* root) {
    return root && *root && gen_stricmp(root, "/") != 0 && root_state(root, false) == RootState::Own;
}

// The names of a directory's entries, "." and ".." left out.
std::vector<std::string> entries(const char* dir) {
    std::vector<std::string> out;
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) return out;
    while (const char* name = gen_dir_next_raw(&it))
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) out.push_back(name);
    gen_dir_close(&it);
    return out;
}

// A data file of the root that collecting and walking take.
bool data_file_selected(const std::string& entry, const char* name) {
    if (entry.compare(0, sizeof kDataPrefix - 1, kDataPrefix) != 0) return false;
    std::vector<std::string> t = tokens(entry.c_str() + sizeof kDataPrefix - 1);
    if (t.empty()) return true;
    if (!ended_or_self(pid_of(t[0]))) return false;
    return t.size() >= 2 && name && gen_stricmp(t[1].c_str(), name) == 0;
}

// The name of pid's data file in the root.
std::string data_file_name(const char* name, int pid) {
    char* file = gen_deletable_data_file_name(name, pid);
    std::string text = file;
    gen_delete(file);
    return text;
}

// The root, held (O_PATH) while its files are made, rewritten and removed
// through it: walked to once, made private first with make, else taken only
// as this user's own directory (no link). -1 when it cannot be.
int hold_root(const char* root, bool make) {
    if (make) return gen_hold_private_dir(root);
    char name[NAME_MAX + 1];
    const int parent = gen_walk_to_parent(root, name, sizeof name, nullptr);
    if (parent < 0) return -1;
    int fd = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        close(fd);
        fd = -1;
    }
    close(parent);
    return fd;
}

// Reads the file name in the directory open on dir whole.
bool read_file_at(int dir, const char* name, std::vector<u8>& out) {
    const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return false;
    }
    u8 buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

const char* gen_deletable_prefix(void) { return kPrefix; }

const char* gen_get_deletable_root(void) {
    if (g_root) return g_root;
    // The user's own runtime directory when there is one: nobody else can
    // plant names there, as they can in the shared temporary directory.
    const char* runtime = gen_getenv_nonempty("XDG_RUNTIME_DIR");
    const char* tmp = runtime && gen_isdir(runtime) == 1 ? runtime : gen_tmpdir_hook(nullptr);
    if (!tmp) return nullptr;
    std::string dir = std::string(kPrefix) + user_name() + "/";
    g_root = gen_path_join(tmp, dir.c_str());
    return g_root;
}

const char* gen_get_session_data_root(void) {
    if (g_session_root) return g_session_root;
    const char* tmp = gen_tmpdir_hook(nullptr);
    if (!tmp) return nullptr;
    std::string root = tmp;
    if (root.empty() || root.back() != '/') root += '/';
    root += std::string("TWKSessionData_") + gen_hostname() + "_" + user_name() + "/";
    g_session_root = gen_strdup(root.c_str());
    return g_session_root;
}

char* gen_create_deletable_dir(const char* name, int mode, int pid) {
    const char* root = gen_get_deletable_root();
    if (!root) {
        gen_error("Internal error: Could not find TWK user directory.");
        return nullptr;
    }
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, -1, kStaleSeconds)) return nullptr;
    // The root is walked to once and held: the directory and its mark are
    // made in it.
    const int root_fd = hold_root(root, true);
    if (root_fd < 0) {
        gen_unlockfile(lock);
        return nullptr;
    }
    if (pid == -1) pid = gen_getpid();
    std::string prefix = std::to_string(pid) + "_";
    if (name) prefix += std::string(name) + "_";
    std::string leaf;
    struct stat st;
    do {
        leaf = prefix + std::to_string(++g_counter);
        // Any entry of that name is passed over, not only a directory: a
        // plain file would make the directory impossible to create.
    } while (fstatat(root_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    const std::string path = std::string(root) + leaf;
    char* result = nullptr;
    if (gen_mkdir_at(root_fd, leaf.c_str(), mode) != 0) {
        gen_error("Internal error: Temporary directory '%s' could not be created", path.c_str());
    } else {
        const int made = openat(root_fd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int marker = made >= 0 ? gen_open_output_at(made, "dont_delete", 0) : -1;
        if (marker >= 0) close(marker);
        if (made >= 0) close(made);
        result = gen_strdup(path.c_str());
    }
    close(root_fd);
    gen_unlockfile(lock);
    return result;
}

char* gen_create_deletable_dir_self(const char* name, int mode) { return gen_create_deletable_dir(name, mode, -1); }

bool gen_clean_deletable_root(const char* root) {
    if (!root) return true;
    if (!*root || gen_stricmp(root, "/") == 0) return false;
    switch (root_state(root, true)) {
    case RootState::Missing: return true;  // nothing to clean
    case RootState::Foreign: return false;
    case RootState::Own: break;
    }
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, kCleanWaitSeconds, kStaleSeconds)) return false;
    bool ok = true;
    const int self = gen_getpid();
    for (const std::string& entry : entries(root)) {
        if (entry.compare(0, sizeof kDataPrefix - 1, kDataPrefix) == 0) continue;
        std::string e = entry;
        if (e.compare(0, 4, "PID_") == 0) e.erase(0, 4);
        std::vector<std::string> t = tokens(e.c_str());
        u32 owner = t.empty() ? 0 : pid_of(t[0]);
        bool remove = owner == 0 || ended_or_self(owner);
        if (!remove) continue;
        std::string path = std::string(root) + entry;
        struct stat st;
        const bool there = lstat(path.c_str(), &st) == 0;
        // Only this user's entries: another user's are not ours to remove.
        if (there && st.st_uid != geteuid()) continue;
        // A symbolic link is a file here: the link goes, never its target.
        bool is_file = there && !S_ISDIR(st.st_mode);
        if (is_file) {
            if (gen_remove_file(path.c_str()) != 0) ok = false;
            continue;
        }
        gen_lock_t* dir_lock = nullptr;
        if (gen_lockfile_wait(path.c_str(), &dir_lock, kCleanWaitSeconds, kStaleSeconds)) {
            for (const std::string& inner : entries(path.c_str())) {
                if (inner.compare(0, sizeof kAlternatePrefix - 1, kAlternatePrefix) != 0) continue;
                u32 alt = pid_of(inner.substr(sizeof kAlternatePrefix - 1));
                if (alt != 0 && gen_process_alive(alt) && static_cast<int>(alt) != self) {
                    remove = false;
                    break;
                }
            }
            gen_unlockfile(dir_lock);
        }
        if (remove) gen_remove_tree(path.c_str());
    }
    if (gen_dir_is_empty(root) && rmdir(root) != 0) ok = false;
    gen_unlockfile(lock);
    return ok;
}

bool gen_clean_deletable_dirs(void) {
    if (!gen_clean_deletable_root(gen_get_deletable_root())) return false;
    return gen_clean_deletable_root(gen_get_session_data_root());
}

bool gen_add_deletable_alternate_pid(const char* dir, int pid) {
    if (!dir) return false;
    char name[64];
    snprintf(name, sizeof name, "ALTERNATE_PID_%d", pid);
    char* path = gen_path_join(dir, name);
    bool ok = gen_touch(path) == 0;
    gen_delete(path);
    return ok;
}

bool gen_path_in_deletable_root(const char* path) {
    const char* root = gen_get_deletable_root();
    return root && path && gen_path_is_prefix(root, path);
}

char* gen_deletable_data_file_name(const char* name, int pid) {
    // Sized by the text itself: a negative id takes 11 characters.
    return gen_sprintf_alloc("DATA_PID_%d_%s_", pid, name ? name : "");
}

int gen_set_deletable_data_pid(const char* name, u32 length, const void* data, int pid) {
    const char* root = gen_get_deletable_root();
    if (!root) {
        gen_error("Internal error: Could not find TWK user directory.");
        return -1;
    }
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, -1, kStaleSeconds)) {
        gen_warning("gen_set_deletable_data_pid failed to lock deletable dir.");
        return -1;
    }
    const int root_fd = hold_root(root, true);
    if (root_fd < 0) {
        gen_warning("gen_set_deletable_data_pid failed to create deletable dir.");
        gen_unlockfile(lock);
        return -1;
    }
    if (pid == -1) pid = gen_getpid();
    const std::string file = data_file_name(name, pid);
    // The record goes to the end of this process's data file; a link
    // planted under its name is not followed. A record that cannot be
    // written whole is cut off again, so that the file stays readable.
    gen_output_file f;
    const bool opened = gen_output_open_at(&f, root_fd, root, file.c_str(), "the deletable data file",
                                           GEN_OUTPUT_APPEND | GEN_OUTPUT_QUIET_OPEN);
    close(root_fd);
    if (!opened) {
        gen_error("Internal error: Data file '%s%s' could not be opened: %s", root, file.c_str(),
                  gen_open_output_reason(f.error));
        gen_unlockfile(lock);
        return -1;
    }
    gen_stat64_t before;
    const i64 start = gen_fstat64(f.fd, &before) == 0 ? before.size : -1;
    u8 len_bytes[4];
    gen_u32_to_bytes(length, len_bytes, false);
    bool whole = gen_output_write(&f, len_bytes, 4) && gen_output_write(&f, data, length);
    if (!whole && start >= 0) gen_output_truncate(&f, u64(start));
    whole = gen_output_close(&f) && whole;
    const int rc = whole ? 0 : -1;
    gen_unlockfile(lock);
    return rc;
}

int gen_set_deletable_data(const char* name, u32 length, const void* data) {
    return gen_set_deletable_data_pid(name, length, data, -1);
}

int gen_remove_deletable_data(const char* name, u32 length, const void* data) {
    const char* root = gen_get_deletable_root();
    if (!root) return -1;
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, -1, kStaleSeconds)) return -1;
    const std::string file = data_file_name(name, gen_getpid());
    std::vector<u8> bytes;
    int rc = -1;
    // The file is read, rewritten or removed in the root, walked to once.
    const int root_fd = hold_root(root, false);
    if (root_fd >= 0 && read_file_at(root_fd, file.c_str(), bytes)) {
        size_t pos = 0;
        while (pos + 4 <= bytes.size()) {
            u32 len = 0;
            gen_u32s_from_order(bytes.data() + pos, &len, false);
            // A length running past the end is a damaged file: no record there.
            if (len > bytes.size() - pos - 4) break;
            if (len == length && (length == 0 || memcmp(bytes.data() + pos + 4, data, length) == 0)) {
                size_t rec = 4 + static_cast<size_t>(len);
                if (rec == bytes.size()) {
                    rc = unlinkat(root_fd, file.c_str(), 0) == 0 ? 0 : -1;
                } else {
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                bytes.begin() + static_cast<std::ptrdiff_t>(pos + rec));
                    gen_output_file f;
                    if (gen_output_open_at(&f, root_fd, root, file.c_str(), "the deletable data file", 0)) {
                        gen_output_write(&f, bytes.data(), bytes.size());
                        rc = gen_output_close(&f) ? 0 : -1;
                    }
                }
                break;
            }
            pos += 4 + static_cast<size_t>(len);
        }
    }
    if (root_fd >= 0) close(root_fd);
    gen_unlockfile(lock);
    return rc;
}

int gen_delete_deletable_data_file(const char* name) {
    const char* root = gen_get_deletable_root();
    if (!root) return -1;
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, -1, kStaleSeconds)) return -1;
    int rc = -1;
    const int root_fd = hold_root(root, false);
    if (root_fd >= 0) {
        rc = unlinkat(root_fd, data_file_name(name, gen_getpid()).c_str(), 0);
        close(root_fd);
    }
    gen_unlockfile(lock);
    return rc;
}

void** gen_read_deletable_data_file(const char* path, u32* count, bool delete_after) {
    if (count) *count = 0;
    if (!path) return nullptr;
    // Read, and removed as asked, in its directory, walked to once.
    char file[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(path, file, sizeof file, nullptr);
    std::vector<u8> bytes;
    const bool read = dir >= 0 && read_file_at(dir, file, bytes);
    if (read && delete_after) unlinkat(dir, file, 0);
    if (dir >= 0) close(dir);
    if (!read) return nullptr;
    std::vector<void*> records;
    size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        u32 len = 0;
        gen_u32s_from_order(bytes.data() + pos, &len, false);
        if (len > bytes.size() - pos - 4) break;  // cut short: left out
        void* rec = gen_alloc_hooks.calloc_fn(1, len ? len : 1);
        if (len) memcpy(rec, bytes.data() + pos + 4, len);
        records.push_back(rec);
        pos += 4 + static_cast<size_t>(len);
    }
    if (records.empty()) return nullptr;
    void** out = static_cast<void**>(gen_alloc_hooks.calloc_fn(records.size(), sizeof(void*)));
    memcpy(out, records.data(), records.size() * sizeof(void*));
    if (count) *count = static_cast<u32>(records.size());
    return out;
}

namespace {

// Reads and removes every selected data file of root, under its lock.
template <typename Fn>
void walk_data_files(const char* root, const char* name, Fn&& each_file) {
    if (!usable_root(root)) return;
    gen_lock_t* lock = nullptr;
    if (!gen_lockfile_wait(root, &lock, kCleanWaitSeconds, kStaleSeconds)) return;
    for (const std::string& entry : entries(root)) {
        if (!data_file_selected(entry, name)) continue;
        std::string path = std::string(root) + entry;
        u32 n = 0;
        void** records = gen_read_deletable_data_file(path.c_str(), &n, true);
        each_file(records, n);
    }
    if (gen_dir_is_empty(root)) rmdir(root);
    gen_unlockfile(lock);
}

}  // namespace

void** gen_collect_deletable_data(const char* name, u32* count) {
    if (count) *count = 0;
    std::vector<void*> all;
    walk_data_files(gen_get_deletable_root(), name, [&](void** records, u32 n) {
        for (u32 i = 0; i < n; ++i) all.push_back(records[i]);
        gen_delete(records);
    });
    if (all.empty()) return nullptr;
    void** out = static_cast<void**>(gen_alloc_hooks.calloc_fn(all.size(), sizeof(void*)));
    memcpy(out, all.data(), all.size() * sizeof(void*));
    if (count) *count = static_cast<u32>(all.size());
    return out;
}

int gen_foreach_deletable_data_in(const char* root, const char* name, gen_deletable_data_fn callback) {
    int total = 0;
    walk_data_files(root, name, [&](void** records, u32 n) {
        for (u32 i = 0; i < n; ++i) {
            if (callback) callback(records[i], &records[i]);
            gen_delete(records[i]);
        }
        gen_delete(records);
        total += static_cast<int>(n);
    });
    return total;
}

int gen_foreach_deletable_data(const char* name, gen_deletable_data_fn callback) {
    int total = gen_foreach_deletable_data_in(gen_get_deletable_root(), name, callback);
    return total + gen_foreach_deletable_data_in(gen_get_session_data_root(), name, callback);
}
