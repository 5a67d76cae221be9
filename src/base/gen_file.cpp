// File and directory helpers.
#include "base/gen_file.h"

#include "base/gen_io.h"
#include "base/gen_io_internal.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 8192;

bool empty(const char* p) {
    return !p || !*p;
}

// The path as the directory tests and mkdir use it: a root gets its
// separator, any other path longer than one character loses one trailing
// separator. A new string.
char* adjust_dir_path(const char* path) {
    size_t len = strlen(path);
    if (gen_is_root_path(path, len)) {
        if (gen_is_path_sep(path[len - 1])) return gen_strdup(path);
        return gen_strjoin_char(path, '/', "");
    }
    char* copy = gen_strdup(path);
    if (len > 1 && gen_is_path_sep(copy[len - 1])) copy[len - 1] = '\0';
    return copy;
}

// path without its trailing separators (a root stays itself) into out; false
// when it does not fit. No allocation.
bool copy_without_trailing_separators(const char* path, char (&out)[4096]) {
    size_t len = strlen(path);
    while (len > 1 && gen_is_path_sep(path[len - 1])) --len;
    if (len >= sizeof out) return false;
    memcpy(out, path, len);
    out[len] = '\0';
    return true;
}

// Frees a string and returns value (for one-line cleanups).
template <typename T>
T free_and(char* s, T value) {
    gen_delete(s);
    return value;
}

// Closes fd; errno stays as it was.
void close_keeping_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

bool is_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads like gen_read, repeating a read that fails with EINVAL a few times.
// Unbounded, a descriptor that always fails so would hang the caller.
i64 read_retrying(int fd, void* buf, i64 count) {
    i64 n = -1;
    for (int attempt = 0; attempt <= 10; ++attempt) {
        errno = 0;
        n = gen_read(fd, buf, count);
        if (n >= 0 || errno != EINVAL) break;
    }
    return n;
}

// Applies a permission change to path; returns the mode the file had.
template <typename F>
u32 chmod_with(const char* path, u32 base, F change) {
    u32 old = gen_get_mode(path, &base);
    if (!empty(path)) chmod(path, static_cast<mode_t>(change(base) & 07777));
    return old;
}

using DirId = std::pair<dev_t, ino_t>;

char* find_in_tree(const char* dir, const char* name, int access_mode, bool recurse,
                   std::vector<DirId>& visited) {
    char* candidate = gen_path_join(dir, name);
    if (gen_vp_access(candidate, access_mode) == 0 && gen_isdir(candidate) == 0)
        return candidate;
    gen_delete(candidate);
    if (!recurse) return nullptr;
    // Directories reached again through a symbolic link are not searched twice
    // (a link to an ancestor would recurse forever).
    struct stat st;
    if (stat(dir, &st) != 0) return nullptr;
    for (const DirId& id : visited)
        if (id.first == st.st_dev && id.second == st.st_ino) return nullptr;
    visited.emplace_back(st.st_dev, st.st_ino);

    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) return nullptr;
    gen_dir_set_pattern(&it, true, nullptr);
    char* found = nullptr;
    while (!found && gen_dir_next(&it))
        if (it.is_dir) found = find_in_tree(it.path, name, access_mode, true, visited);
    gen_dir_close(&it);
    return found;
}

// Removes the plain files of dir that keep() does not spare.
template <typename Keep>
int remove_files_if(const char* dir, const char* ext, Keep keep) {
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) return 0;
    gen_dir_set_pattern(&it, false, ext);
    gen_dir_set_options(&it, true, true, true);
    while (gen_dir_next(&it))
        if (!keep(it.path)) gen_remove_file(it.path);
    gen_dir_close(&it);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory iterator
// ---------------------------------------------------------------------------

bool gen_dir_open(gen_dir_iter* it, const char* dir) {
    if (!it) return false;
    memset(it, 0, sizeof *it);
    if (!dir || gen_isdir(dir) != 1) return false;
    it->dir = gen_strdup(dir);
    it->skip_dots = true;
    return true;
}

void gen_dir_set_pattern(gen_dir_iter* it, bool dirs_only, const char* ext) {
    if (!it) return;
    it->dirs_only = dirs_only;
    gen_delete(it->ext);
    it->ext = ext ? gen_strdup(ext) : nullptr;
}

void gen_dir_set_options(gen_dir_iter* it, bool files_only, bool skip_dots, bool skip_vcs) {
    if (!it) return;
    it->files_only = files_only;
    it->skip_dots = skip_dots;
    it->skip_vcs = skip_vcs;
}

const char* gen_dir_next_raw(gen_dir_iter* it) {
    if (!it || !it->dir) return nullptr;
    if (!it->handle) {
        it->handle = opendir(it->dir);  // close-on-exec
        if (!it->handle) return nullptr;
    }
    errno = 0;
    struct dirent* d = readdir(static_cast<DIR*>(it->handle));
    gen_delete(it->path);
    it->path = nullptr;
    if (!d) {
        it->name = nullptr;
        it->is_dir = it->is_link = false;
        return nullptr;
    }
    it->name = d->d_name;
    it->path = gen_path_join_rel(it->dir, d->d_name);
    struct stat st;
    switch (d->d_type) {
    case DT_DIR:
        it->is_dir = true;
        it->is_link = false;
        break;
    case DT_REG:
        it->is_dir = it->is_link = false;
        break;
    default:
        // Links, and file systems that do not report the type.
        it->is_link = is_link(it->path);
        it->is_dir = stat(it->path, &st) == 0 && S_ISDIR(st.st_mode);
        break;
    }
    return it->name;
}

const char* gen_dir_next(gen_dir_iter* it) {
    while (const char* name = gen_dir_next_raw(it)) {
        if (it->is_dir) {
            if (it->files_only) continue;
            if (it->skip_dots && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) continue;
            if (it->skip_vcs && (strcmp(name, "CVS") == 0 || strcmp(name, ".svn") == 0))
                continue;
        } else {
            if (it->dirs_only) continue;
            if (it->ext && !gen_path_has_extension(name, it->ext)) continue;
        }
        return name;
    }
    return nullptr;
}

void gen_dir_close(gen_dir_iter* it) {
    if (!it) return;
    if (it->handle) closedir(static_cast<DIR*>(it->handle));
    gen_delete(it->dir);
    gen_delete(it->ext);
    gen_delete(it->path);
    memset(it, 0, sizeof *it);
}

int gen_dir_list(const char* dir, char*** out) {
    if (out) *out = nullptr;
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) {
        gen_dir_close(&it);
        return 0;
    }
    it.skip_dots = false;
    int count = 0;
    int room = 32;
    char** list = out ? static_cast<char**>(gen_alloc_hooks.calloc_fn(room + 1, sizeof(char*)))
                      : nullptr;
    while (gen_dir_next(&it)) {
        if (list) {
            if (count == room) {
                room *= 2;
                list = static_cast<char**>(
                    gen_alloc_hooks.realloc_fn(list, static_cast<i64>((room + 1) * sizeof(char*))));
            }
            list[count] = gen_strdup(it.path);
            list[count + 1] = nullptr;
        }
        ++count;
    }
    gen_dir_close(&it);
    if (out) *out = list;
    return count;
}

bool gen_dir_is_empty(const char* dir) {
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) {
        gen_dir_close(&it);
        return false;
    }
    bool none = gen_dir_next(&it) == nullptr;
    gen_dir_close(&it);
    return none;
}

bool gen_is_vcs_name(const char* name) {
    return name && (strcmp(name, "CVS") == 0 || strcmp(name, "mvc.log") == 0 ||
                    strcmp(name, ".svn") == 0);
}

char* gen_find_file_in_tree(const char* dir, const char* name, int access_mode, bool recurse) {
    if (empty(dir) || empty(name) || !gen_path_is_bare_name(name)) return nullptr;
    if (gen_isdir(dir) != 1) return nullptr;
    std::vector<DirId> visited;
    return find_in_tree(dir, name, access_mode, recurse, visited);
}

// ---------------------------------------------------------------------------
// Tests and times
// ---------------------------------------------------------------------------

int gen_isdir(const char* path) {
    if (empty(path)) return -1;
    char* p = adjust_dir_path(path);
    struct stat st;
    int r = stat(p, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
    gen_delete(p);
    return r;
}

int gen_isdir_join(const char* dir, const char* name) {
    char* p = gen_path_join_rel(dir, name);
    return free_and(p, gen_isdir(p));
}

int gen_exe_exists(const char* name) {
    if (empty(name)) return -1;
    struct stat st;
    if (stat(name, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

bool gen_file_exists(const char* path) {
    int saved = errno;
    bool r = !empty(path) && gen_vp_access(path, 0) == 0;
    errno = saved;
    return r;
}

int gen_file_newer(const char* a, const char* b) {
    gen_stat64_t sa, sb;
    if (empty(a) || gen_stat64(a, &sa) != 0) return -1;
    if (empty(b) || gen_stat64(b, &sb) != 0) return 1;
    return sa.mtime > sb.mtime ? 1 : 0;
}

int gen_file_modified_after(const char* path, i64 t) {
    gen_stat64_t s;
    if (empty(path) || gen_stat64(path, &s) != 0) return -1;
    return s.mtime > t ? 1 : 0;
}

int gen_set_file_times(const char* path, i64 atime, i64 mtime, bool now) {
    if (empty(path)) {
        errno = EINVAL;
        return -1;
    }
    if (now) return utimensat(AT_FDCWD, path, nullptr, 0);
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(atime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    return utimensat(AT_FDCWD, path, times, 0);
}

int gen_copy_file_times(const char* from, const char* to) {
    int saved = errno;
    gen_stat64_t s;
    int r = -1;
    if (!empty(from) && gen_stat64(from, &s) == 0) r = gen_set_file_times(to, s.atime, s.mtime, false);
    errno = saved;
    return r;
}

int gen_is_symlink(const char* path) {
    return !empty(path) && is_link(path) ? 1 : 0;
}

int gen_readlink(const char* path, char* buf, int size) {
    if (empty(path) || !buf || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = readlink(path, buf, static_cast<size_t>(size));
    if (n < 0) return -1;
    if (n >= size) {  // the target would be cut: refuse rather than return part of it
        buf[size - 1] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Permissions
// ---------------------------------------------------------------------------

u32 gen_get_mode(const char* path, u32* mode) {
    gen_stat64_t s;
    bool ok = !empty(path) && gen_stat64(path, &s) == 0;
    if (mode && *mode == 0) *mode = ok ? s.mode : 0664;
    return ok ? s.mode : 0;
}

u32 gen_chmod_clear_read(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return m & ~0444u; });
}

u32 gen_chmod_clear_write(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return m & ~0222u; });
}

u32 gen_chmod_add_read(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return m | 0440u; });
}

u32 gen_chmod_add_write(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return m | 0220u; });
}

u32 gen_chmod_add_read_write(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return m | 0660u; });
}

u32 gen_chmod_owner_write_only(const char* path, u32 base) {
    return chmod_with(path, base, [](u32 m) { return (m & ~0022u) | 0200u; });
}

u32 gen_chmod_add_exec(const char* path) {
    return chmod_with(path, 0, [](u32 m) { return m | 0110u; });
}

u32 gen_copy_mode(const char* to, const char* from) {
    u32 mode = gen_get_mode(from, nullptr);
    if (mode != 0 && !empty(to)) chmod(to, static_cast<mode_t>(mode & 07777));
    return mode;
}

// ---------------------------------------------------------------------------
// Creating and removing
// ---------------------------------------------------------------------------

namespace {

// The path of the directory that holds name in the directory open on
// dir_fd, for calls that take a path: "/proc/self/fd/N" for the directory
// itself (an O_PATH one too), followed by name's directory part when name
// has one. False when it does not fit. No allocation.
bool holding_dir_path(int dir_fd, const char* name, char (&out)[4096]) {
    const char* slash = name ? strrchr(name, '/') : nullptr;
    const size_t part = slash == nullptr ? 0 : slash == name ? 1 : size_t(slash - name);
    size_t len = 0;
    if (dir_fd == AT_FDCWD || (slash != nullptr && name[0] == '/')) {
        if (part == 0) {
            out[len++] = '.';
        } else {
            if (part >= sizeof out) return false;
            memcpy(out, name, part);
            len = part;
        }
    } else {
        static const char kFd[] = "/proc/self/fd/";
        memcpy(out, kFd, sizeof kFd - 1);
        len = sizeof kFd - 1;
        len += gen_decimal(u32(dir_fd), out + len);
        if (part > 0) {
            if (len + 1 + part >= sizeof out) return false;
            out[len++] = '/';
            memcpy(out + len, name, part);
            len += part;
        }
    }
    out[len] = '\0';
    return true;
}

// The bits that the default access control list of the directory at path
// leaves to what is made there (its owner, mask or else group, and other
// entries), or -1 when it has none or it cannot be read. No allocation.
int default_acl_bits(const char* path) {
    // The list as the system keeps it: a version (2), then entries of a
    // tag, permissions and an id, each little-endian.
    unsigned char value[2048];
    const ssize_t n = getxattr(path, "system.posix_acl_default", value, sizeof value);
    if (n < 0 && errno == ERANGE) return 0700;  // too long to read here: nothing beyond the owner's
    if (n < 4 || (n - 4) % 8 != 0 || (value[0] | value[1] << 8) != 2) return -1;
    int owner = -1, group = -1, mask = -1, other = -1;
    for (ssize_t at = 4; at < n; at += 8) {
        const int tag = value[at] | value[at + 1] << 8, perm = (value[at + 2] | value[at + 3] << 8) & 7;
        if (tag == 0x01) owner = perm;
        if (tag == 0x04) group = perm;
        if (tag == 0x10) mask = perm;
        if (tag == 0x20) other = perm;
    }
    if (owner < 0 || group < 0 || other < 0) return -1;
    return owner << 6 | (mask >= 0 ? mask : group) << 3 | other;
}

}  // namespace

u32 gen_umask(void) {
    const int saved = errno;
    u32 mask = 077;
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // "Umask:" is the second line; the first holds the command name.
        char text[1024];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        text[n > 0 ? n : 0] = '\0';
        const char* at = strstr(text, "\nUmask:");
        if (at != nullptr) {
            at += 7;
            while (*at == ' ' || *at == '\t') ++at;
            u32 value = 0;
            bool digits = false;
            for (; *at >= '0' && *at <= '7'; ++at, digits = true) value = value * 8 + u32(*at - '0');
            if (digits && (*at == '\n' || *at == '\0')) mask = value & 0777;
        }
    }
    errno = saved;
    return mask;
}

u32 gen_made_mode_at(int dir_fd, const char* name, u32 mode) {
    const int saved = errno;
    char dir[4096];
    const int acl = holding_dir_path(dir_fd, name, dir) ? default_acl_bits(dir) : -1;
    errno = saved;
    mode &= 0777;
    return acl >= 0 ? (mode & u32(acl)) : (mode & ~gen_umask());
}

int gen_widen_made(int fd, int dir_fd, const char* name, u32 mode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    mode_t bits = mode_t(gen_made_mode_at(dir_fd, name, mode));
    if (S_ISDIR(st.st_mode)) bits |= st.st_mode & S_ISGID;
    if ((bits | (st.st_mode & 07777)) == (st.st_mode & 07777)) return 0;  // nothing to add
    return fchmod(fd, bits | (st.st_mode & 07777));
}

int gen_mkdir_at(int dir_fd, const char* name, int mode) {
    if (empty(name)) {
        errno = ENOENT;
        return -1;
    }
    if (mkdirat(dir_fd, name, mode_t(mode) & 0700) != 0) return -1;
    // Widened through what is opened under the name, and only when that is
    // the directory made here (no link, this user's, nothing open to others
    // yet): one another user put in its place meanwhile is left alone.
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        gen_widen_made(fd, dir_fd, name, u32(mode));
    if (fd >= 0) close_keeping_errno(fd);
    return 0;
}

int gen_mkdir(const char* path, int mode) {
    if (empty(path)) {
        errno = ENOENT;
        return -1;
    }
    char* p = adjust_dir_path(path);
    int r = gen_mkdir_at(AT_FDCWD, p, mode);
    if (r != 0 && errno == EEXIST) r = gen_isdir(p) == 1 ? 0 : -1;
    return free_and(p, r != 0 ? -1 : 0);
}

int gen_mkdir_private(const char* path) {
    char name[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(path, name, sizeof name, nullptr);
    if (dir < 0) return -1;
    const int r = gen_mkdir_private_at(dir, name);
    close_keeping_errno(dir);
    return r;
}

int gen_mkdir_private_at(int dir_fd, const char* name) {
    if (empty(name)) {
        errno = ENOENT;
        return -1;
    }
    if (mkdirat(dir_fd, name, 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // Its permission bits count; the setgid bit that a directory made in a
    // setgid one takes (02700) stays.
    if ((st.st_mode & 0777) == 0700) return 0;
    // Through what was opened: a link put in its place meanwhile is not
    // followed to something else whose mode would change.
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened;
    int r = -1;
    if (fstat(fd, &opened) != 0) {
        // errno tells
    } else if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev || opened.st_uid != geteuid()) {
        errno = EPERM;  // swapped for something else meanwhile
    } else {
        r = fchmod(fd, (opened.st_mode & 07000) | 0700);
    }
    close_keeping_errno(fd);
    return r;
}

int gen_hold_private_dir(const char* path) {
    char name[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(path, name, sizeof name, nullptr);
    if (dir < 0) return -1;
    const int fd = gen_hold_private_dir_at(dir, name);
    close_keeping_errno(dir);
    return fd;
}

int gen_hold_private_dir_at(int dir_fd, const char* name) {
    if (gen_mkdir_private_at(dir_fd, name) != 0) return -1;
    const int fd = openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Judged by its owner and by who may write it, not by its exact mode:
    // the user's own directory made inside a setgid one is 02700.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) return fd;
    if (fd >= 0) close_keeping_errno(fd);
    errno = EPERM;
    return -1;
}

// Without the sticky bit its sharers may also remove or rename what is in
// it, but a name they put there is theirs all the same.
bool gen_dir_stat_shared(const struct stat* st) {
    return S_ISDIR(st->st_mode) && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool gen_entry_trusted(const struct stat* entry, const struct stat* dir) {
    if (!gen_dir_stat_shared(dir)) return true;
    return entry->st_uid == geteuid() || entry->st_uid == 0 || entry->st_uid == dir->st_uid;
}

namespace {

// The directory that holds path's last component (trailing separators
// ignored; a bare name is in the working directory) into *st; errno is kept.
bool parent_stat(const char* path, struct stat* st) {
    char dir[4096];
    if (empty(path) || !copy_without_trailing_separators(path, dir)) return false;
    char* slash = strrchr(dir, '/');
    if (!slash) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        slash[slash == dir ? 1 : 0] = '\0';
    }
    const int saved = errno;
    const bool found = stat(dir, st) == 0 && S_ISDIR(st->st_mode);
    errno = saved;
    return found;
}

// gen_in_shared_dir of the directory st (when found) describes; its owner
// goes to *owner.
bool shared_dir(bool found, const struct stat& st, uid_t* owner) {
    if (!found || !S_ISDIR(st.st_mode)) return false;
    if (owner) *owner = st.st_uid;
    return gen_dir_stat_shared(&st);
}

}  // namespace

bool gen_in_shared_dir(const char* path, uid_t* owner) {
    struct stat st;
    const bool found = parent_stat(path, &st);
    return shared_dir(found, st, owner);
}

bool gen_in_shared_dir_at(int dir_fd, uid_t* owner) {
    const int saved = errno;
    struct stat st;
    const bool found = fstat(dir_fd, &st) == 0;
    errno = saved;
    return shared_dir(found, st, owner);
}

bool gen_name_planted(const char* path, const struct stat* entry) {
    struct stat st, dir;
    if (!entry) {
        char name[4096];
        const int saved = errno;
        const bool found = !empty(path) && copy_without_trailing_separators(path, name) && lstat(name, &st) == 0;
        errno = saved;
        if (!found) return false;
        entry = &st;
    }
    return parent_stat(path, &dir) && !gen_entry_trusted(entry, &dir);
}

bool gen_name_planted_at(int dir_fd, const char* name, const struct stat* entry) {
    const int saved = errno;
    struct stat st, dir;
    bool found = fstat(dir_fd, &dir) == 0;
    if (found && !entry) {
        found = !empty(name) && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        entry = &st;
    }
    errno = saved;
    return found && !gen_entry_trusted(entry, &dir);
}

const char gen_planted_level_reason[] =
    "on its way is another user's in a shared directory, who can swap what lies below it";

int gen_create_fresh_file(const char* path, bool read_write) {
    // A trailing separator names a directory, never a file to make.
    const size_t len = empty(path) ? 0 : strlen(path);
    if (len > 0 && path[len - 1] == '/') {
        errno = EISDIR;
        return -1;
    }
    char name[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(path, name, sizeof name, nullptr);
    if (dir < 0) return -1;
    const int fd = gen_create_fresh_file_at(dir, name, read_write);
    close_keeping_errno(dir);
    return fd;
}

int gen_create_fresh_file_at(int dir_fd, const char* name, bool read_write) {
    if (empty(name)) {
        errno = ENOENT;
        return -1;
    }
    int flags = (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, name, flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EEXIST;
        return -1;
    }
    if (unlinkat(dir_fd, name, 0) != 0) return -1;
    return openat(dir_fd, name, flags, 0600);
}

int gen_reserve_file_space(int fd, u64 offset, u64 length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (length == 0) return 0;
    int err;
    do {
        err = posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (err == EINTR);
    if (err == 0) return 0;
    // Whatever part was allocated is given back: the file keeps its size.
    if (ftruncate(fd, st.st_size) != 0) {
        // The size stays as the failed call left it; the caller fails anyway.
    }
    errno = err;
    return -1;
}

int gen_mkdir_p(const char* path, int mode) {
    if (empty(path)) {
        errno = ENOENT;
        return -1;
    }
    char* parent = gen_path_dirname(path);
    if (parent && *parent && strcmp(parent, path) != 0 && gen_isdir(parent) < 1)
        gen_mkdir_p(parent, mode);
    gen_delete(parent);
    return gen_mkdir(path, mode);
}

bool gen_mkdir_p_ok(const char* path, int mode) {
    if (empty(path) || gen_isdir(path) == 1) return true;
    char* parent = gen_path_dirname(path);
    bool ok = true;
    if (parent && *parent && strcmp(parent, path) != 0 && gen_isdir(parent) < 1)
        ok = gen_mkdir_p_ok(parent, mode);
    gen_delete(parent);
    return gen_mkdir(path, mode) == 0 && ok;
}

int gen_remove_file(const char* path) {
    if (empty(path)) {
        errno = ENOENT;
        return -1;
    }
    // A symbolic link is removed itself, even when it points to a directory.
    bool link = is_link(path);
    if (!link && gen_isdir(path) != 0) {
        errno = EISDIR;
        return -1;
    }
    if (gen_vp_unlink(path) == 0) return 0;
    if (link) return -1;  // chmod would change the link's target
    int saved = errno;
    u32 old = gen_chmod_add_read_write(path, 0);
    if (gen_vp_unlink(path) == 0) return 0;
    if (old) chmod(path, static_cast<mode_t>(old & 07777));
    errno = saved;
    return -1;
}

int gen_remove_tree_core(const char* dir, bool remove_top) {
    if (empty(dir)) {
        errno = ENOENT;
        return -1;
    }
    // A link to a directory is removed as a link; what it points to stays.
    if (remove_top && is_link(dir)) return gen_vp_unlink(dir);
    gen_dir_iter it;
    if (gen_dir_open(&it, dir)) {
        while (gen_dir_next(&it)) {
            if (it.is_dir && !it.is_link)
                gen_remove_tree(it.path);
            else
                gen_remove_file(it.path);
        }
    }
    gen_dir_close(&it);
    if (!remove_top) return 0;
    char* p = adjust_dir_path(dir);
    return free_and(p, rmdir(p));
}

int gen_remove_tree(const char* dir) {
    return gen_remove_tree_core(dir, true);
}

int gen_remove_tree_contents(const char* dir) {
    return gen_remove_tree_core(dir, false);
}

int gen_remove_files(const char* dir) {
    return remove_files_if(dir, nullptr, [](const char*) { return false; });
}

int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2,
                            const char* keep3) {
    return remove_files_if(dir, nullptr, [&](const char* p) {
        return (keep1 && strcmp(p, keep1) == 0) || (keep2 && strcmp(p, keep2) == 0) ||
               (keep3 && strcmp(p, keep3) == 0);
    });
}

int gen_remove_files_with_extension(const char* dir, const char* ext) {
    return remove_files_if(dir, ext, [](const char*) { return false; });
}

// ---------------------------------------------------------------------------
// Moving and copying
// ---------------------------------------------------------------------------

int gen_rename(const char* from, const char* to) {
    if (empty(from) || empty(to)) {
        errno = ENOENT;
        return -1;
    }
    if (gen_isdir(to) == 1 || gen_isdir(from) != 0) {
        errno = EISDIR;
        return -1;
    }
    // rename replaces an existing target by itself; when it fails, the target
    // is kept (removing it first would lose it whenever the retry fails too).
    return rename(from, to) == 0 ? 0 : -1;
}

int gen_move_file(const char* from, const char* to) {
    if (gen_rename(from, to) == 0) return 0;
    if (gen_isdir(from) != 0 || gen_isdir(to) == 1) return -1;
    if (gen_copy_file(from, to) != 0) return -1;  // the source stays
    return gen_remove_file(from);
}

int gen_move_files(const char* src_dir, const char* dst_dir, const char* ext) {
    if (ext && strcmp(ext, "*") == 0) ext = nullptr;
    gen_dir_iter it;
    if (!gen_dir_open(&it, src_dir) || empty(dst_dir)) {
        gen_dir_close(&it);
        return 0;
    }
    gen_dir_set_pattern(&it, false, ext);
    gen_dir_set_options(&it, true, true, true);
    while (gen_dir_next(&it)) {
        char* target = gen_path_join(dst_dir, gen_path_basename(it.path));
        gen_move_file(it.path, target);
        gen_delete(target);
    }
    gen_dir_close(&it);
    return 0;
}

int gen_copy_file_plain(const char* from, const char* to) {
    return gen_copy_file_core(from, to, GEN_COPY_RESOLVE_SOURCE);
}

int gen_copy_file_with_mode(const char* from, const char* to) {
    return gen_copy_file_core(from, to, GEN_COPY_RESOLVE_SOURCE | GEN_COPY_SOURCE_BITS);
}

int gen_copy_file_replace(const char* from, const char* to) {
    return gen_copy_file_core(from, to, GEN_COPY_RESOLVE_SOURCE | GEN_COPY_REPLACE | GEN_COPY_SOURCE_BITS);
}

int gen_touch(const char* path) {
    if (empty(path)) {
        errno = ENOENT;
        return -1;
    }
    errno = 0;
    int fd = gen_vp_open_resolved(path, O_RDONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EEXIST) return -1;
    errno = 0;
    int r = utimensat(AT_FDCWD, path, nullptr, 0);
    if (r != 0 && errno == EACCES) {
        u32 old = gen_chmod_add_read_write(path, 0);
        r = utimensat(AT_FDCWD, path, nullptr, 0);
        int saved = errno;
        if (old) chmod(path, static_cast<mode_t>(old & 07777));
        errno = saved;
    }
    return r;
}

int gen_compare_files(const char* a, const char* b) {
    const char* names[2] = {a, b};
    gen_stat64_t st[2];
    int fd[2] = {-1, -1};
    // Sizes and bytes both come from the view, so a file found in a further
    // tree compares by what is read from it.
    for (int i = 0; i < 2; ++i) {
        if (empty(names[i]) || gen_vp_stat(names[i], &st[i]) != 0 ||
            (fd[i] = gen_vp_open(names[i], O_RDONLY | O_BINARY, 0)) < 0) {
            gen_error("Could not open file: %s", names[i] ? names[i] : "");
            if (i == 1) close(fd[0]);
            return -1;
        }
    }
    int result = 0;
    if (st[0].size != st[1].size) {
        result = 1;
    } else {
        char buf_a[kCopyChunk], buf_b[kCopyChunk];
        for (;;) {
            i64 na = read_retrying(fd[0], buf_a, sizeof buf_a);
            if (na < 0) {
                result = -1;
                break;
            }
            if (na == 0) break;
            // Read exactly as many bytes of b (a short read is not yet a
            // difference in length).
            i64 nb = 0;
            while (nb < na) {
                i64 n = read_retrying(fd[1], buf_b + nb, na - nb);
                if (n <= 0) break;
                nb += n;
            }
            if (nb != na) {
                result = -1;
                break;
            }
            if (memcmp(buf_a, buf_b, static_cast<size_t>(na)) != 0) {
                result = 1;
                break;
            }
        }
    }
    close(fd[0]);
    close(fd[1]);
    return result;
}
