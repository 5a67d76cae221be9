// File access wrappers and safe I/O.
#include "base/gen_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_file.h"
#include "base/gen_io_internal.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_path_internal.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "base/gen_tmp.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"

namespace {

// An interrupted call is made again, at most 10 more times.
constexpr int kRetries = 10;

template <class Call, class Failed>
auto retry_eintr(Call call, Failed failed) {
    errno = 0;
    auto r = call();
    for (int i = 0; i < kRetries && failed(r) && errno == EINTR; ++i) {
        errno = 0;
        r = call();
    }
    return r;
}

void report(u32 code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_message_hook(code, format, args);
    va_end(args);
}

void fill_stat(gen_stat64_t* rec, const struct stat& st) {
    std::memset(rec, 0, sizeof *rec);
    rec->dev = u64(st.st_dev);
    rec->mode = u32(st.st_mode);
    rec->nlink = i32(st.st_nlink);
    rec->uid = i32(st.st_uid);
    rec->gid = i32(st.st_gid);
    rec->rdev = u64(st.st_rdev);
    rec->size32 = u32(u64(st.st_size));
    rec->atime = i64(st.st_atime);
    rec->mtime = i64(st.st_mtime);
    rec->ctime = i64(st.st_ctime);
    rec->ino = u64(st.st_ino);
    rec->size = i64(st.st_size);
}

// The mode with 'e' (close-on-exec) put right after its first letter, where
// the C library is sure to see it.
std::string cloexec_mode(const char* mode) {
    std::string m(mode);
    if (m.find('e') == std::string::npos) m.insert(m.empty() ? 0 : 1, 1, 'e');
    return m;
}

const char* or_null_text(const char* s) { return s ? s : "(null)"; }

// Where an output file is made: the directory that holds it and its name
// there. The directory is one the writer holds (the at forms: it walked
// there once and makes every file of its output from that descriptor), or
// one that a walk of the path reached for this file alone
// (gen_walk_to_parent: another user's level on the way is refused), which
// the place then closes. A path whose links are followed (a user's own
// choice of a child's output) is opened as it stands, from the working
// directory.
struct Place {
    int dir = AT_FDCWD;
    const char* name = nullptr;
    char name_buf[NAME_MAX + 1];
    bool walked = false;  // dir is the place's own

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (!walked) return;
        const int saved = errno;
        ::close(dir);
        errno = saved;
    }
};

// The place of path as it stands (links followed).
void place_as_given(Place* at, const char* path) {
    at->dir = AT_FDCWD;
    at->name = path;
}

// Walks to the directory of path; false with errno (EEXIST for a refused
// level, EISDIR for a path that ends with a separator or in no name).
bool find_place(Place* at, const char* path) {
    const size_t len = std::strlen(path);
    if (len > 0 && path[len - 1] == '/') {
        errno = EISDIR;
        return false;
    }
    const int dir = gen_walk_to_parent(path, at->name_buf, sizeof at->name_buf, nullptr);
    if (dir < 0) return false;
    at->dir = dir;
    at->name = at->name_buf;
    at->walked = true;
    return true;
}

// The place name in the directory that the caller holds open on dir_fd;
// false with errno for a name that is no single name there (EINVAL for
// one with a separator or none at all, EISDIR for "." and "..") or a
// directory that is not open (EBADF).
bool place_in(Place* at, int dir_fd, const char* name) {
    if (dir_fd < 0) {
        errno = EBADF;
        return false;
    }
    if (!name || !*name || std::strchr(name, '/')) {
        errno = EINVAL;
        return false;
    }
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EISDIR;
        return false;
    }
    at->dir = dir_fd;
    at->name = name;
    return true;
}

// The last name of a path (a temporary or final name in its directory).
const char* last_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int open_at(const Place& at, int flags, int mode) {
    return retry_eintr([&] { return ::openat(at.dir, at.name, flags | O_CLOEXEC, mode); },
                       [](int fd) { return fd < 0; });
}

// Tries at an open with O_CREAT that finds the name taken by the exclusive
// open and missing by the plain one, before it makes the file where a link
// that leads nowhere leads.
constexpr int kMakeTries = 8;

// The open of every file that an open may make (O_CREAT in flags), name in
// the directory open on dir (AT_FDCWD: a path). What it makes is made
// owner-only (mode's owner bits, 0600 for 0666) by an exclusive open, and
// *made says so; with widen it is then given the bits that mode would have
// given it (gen_widen_made), else the caller gives it its bits once it
// knows them. What is there already is opened as it is (flags without
// O_CREAT), never made again. A link that leads nowhere, which an
// exclusive open never follows, is followed where flags let it be, as
// open(2) would. The descriptor (close-on-exec), or -1 with errno.
int open_making(int dir, const char* name, int flags, int mode, bool widen, bool* made) {
    *made = false;
    Place at;
    at.dir = dir;
    at.name = name;
    if (!(flags & O_CREAT)) return open_at(at, flags, mode);
    const int owner_only = mode & 0700;
    int fd = -1;
    if (flags & O_EXCL) {
        fd = open_at(at, flags, owner_only);
        *made = fd >= 0;
    } else {
        for (int i = 0; i < kMakeTries && fd < 0; ++i) {
            fd = open_at(at, flags | O_EXCL, owner_only);
            if (fd >= 0) {
                *made = true;
                break;
            }
            if (errno != EEXIST) return -1;
            fd = open_at(at, flags & ~O_CREAT, 0);
            if (fd < 0 && errno != ENOENT) return -1;
        }
        if (fd < 0) {
            fd = open_at(at, flags, owner_only);
            struct stat st;
            *made = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 077) == 0;
        }
    }
    if (fd >= 0 && *made && widen) {
        const int saved = errno;
        gen_widen_made(fd, dir, name, u32(mode));
        errno = saved;
    }
    return fd;
}

// Whether what has the place's name (entry: what was opened there; null:
// what lstat finds) is not to be written where it is. Another user's name in
// a shared directory (gen_name_planted) never is: what is written would be
// theirs to read. Nor, in a directory that others can write, is anything
// but a regular file with a single link (a link is refused by the open,
// which follows none): a FIFO, a device or a socket there may be a way to
// another user, and a second link may lead to a file elsewhere that the
// writer did not choose, even where it is the writer's own (one that anyone
// may link in). A path whose links are followed (a user's own choice) is
// judged by its owner only. errno is kept.
bool taken(const Place& at, const struct stat* entry, int how) {
    if (at.dir == AT_FDCWD ? gen_name_planted(at.name, entry) : gen_name_planted_at(at.dir, at.name, entry))
        return true;
    if ((how & GEN_OUTPUT_FOLLOW_LINKS) || at.dir == AT_FDCWD || !gen_in_shared_dir_at(at.dir, nullptr)) return false;
    struct stat st;
    if (!entry) {
        const int saved = errno;
        const bool found = ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        errno = saved;
        if (!found) return false;
        entry = &st;
    }
    if (S_ISLNK(entry->st_mode)) return false;
    return !S_ISREG(entry->st_mode) || entry->st_nlink > 1;
}

// The bits a new output file of the GEN_OUTPUT_ flags of how is to get in
// the directory dir (the system's for 0666, less the write bits of its
// group and others with GEN_OUTPUT_OWNER_WRITES).
u32 new_output_mode(int dir, const char* name, int how) {
    u32 mode = gen_made_mode_at(dir, name, 0666);
    if (how & GEN_OUTPUT_OWNER_WRITES) mode &= ~u32(022);
    return mode;
}

// With GEN_OUTPUT_OWNER_WRITES, the regular file of the writer's own open on
// fd, found where it is (not made here), loses the write bits of its group
// and of others.
void restrict_writes(int fd, int how) {
    struct stat st;
    if (!(how & GEN_OUTPUT_OWNER_WRITES) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return;
    if (st.st_mode & 022) ::fchmod(fd, (st.st_mode & 07777) & ~mode_t(022));
}

// Opens the place where it is: write-only, created when missing. A name
// that is taken (what another user put there in a shared directory, or
// anything but a regular file of a single link in a directory that others
// can write) is not opened (EEXIST). That is looked at before the open (a
// device is not opened at all), and again at what was opened where no
// link is followed, since the name may have been taken between the two.
// A file made here is made 0600; its bits (new_output_mode) go to
// *end_mode when given, for the caller to give it later, else it gets them
// at once. *end_mode stays -1 for what was there.
int open_output_in_place(const Place& at, int how, i64* end_mode = nullptr) {
    // A file is emptied only once what was opened has been judged: a name
    // taken between the look and the open keeps what it holds.
    int flags = O_WRONLY | O_CREAT | ((how & GEN_OUTPUT_APPEND) ? O_APPEND : 0);
    if (!(how & GEN_OUTPUT_FOLLOW_LINKS)) flags |= O_NOFOLLOW;
    if (taken(at, nullptr, how)) {
        errno = EEXIST;
        return -1;
    }
    // O_NONBLOCK only for the open itself: a FIFO without a reader then fails
    // at once (ENXIO) instead of holding the program until one comes.
    bool made = false;
    const int fd = open_making(at.dir, at.name, flags | O_NONBLOCK, 0666, false, &made);
    if (fd < 0) return -1;
    struct stat st;
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !(how & GEN_OUTPUT_FOLLOW_LINKS) && taken(at, &st, how)) err = EEXIST;
    if (err == 0 && !(how & GEN_OUTPUT_APPEND) && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (!made) {
        restrict_writes(fd, how);
    } else if (end_mode) {
        *end_mode = new_output_mode(at.dir, at.name, how);
    } else {
        ::fchmod(fd, mode_t(new_output_mode(at.dir, at.name, how)));
    }
    return fd;
}

// The temporary name of a GEN_OUTPUT_WHOLE output is registered with the
// clean-ups until the file takes its name or goes: a termination signal, a
// crash or the exit (a fatal error) removes it then, in the directory f
// holds and only while the name leads to f's file, and the handlers of the
// termination signals are installed for that. False with errno when it
// cannot be registered.
bool add_pending(gen_output_file* f) {
    struct stat made;
    if (::fstat(f->fd, &made) != 0) return false;
    f->temp_entry = gen_cleanup_add_name_at(f->dir_fd, last_name(f->temp_path), GEN_NAME_FILE, &made);
    if (!f->temp_entry) return false;
    twk_shm_remove_on_signals();
    return true;
}

// The permission bits that the new file fd, made 0600 to take the place of
// name in dir, is to end with: those of the regular file that has the name
// now (as an editor's save keeps them), else those of a new file
// (new_output_mode). The new file always belongs to its writer. A file of
// the writer's own hands on its bits and its group (a chmod made during a
// run is kept). A file of another user's (one planted in a shared
// directory, say) hands on no bit that a new file of the writer would not
// have, and its group only when the writer belongs to it: nobody can make
// the writer's output theirs, or open to them, by putting a file under its
// name first. Nor does a file of the writer's own in a shared directory
// (sticky, as /tmp): another user may have put it there as a hard link to
// one of the writer's files elsewhere that is open to all. Where the group
// is not kept the new file has the writer's group (or a setgid
// directory's), and that group gets no more than others, so that no group
// reads what only the old one could. With GEN_OUTPUT_OWNER_WRITES in how,
// neither the group nor others may write it. The group is given to fd
// here, while it is still its owner's alone; the bits are the caller's to
// give.
mode_t replaced_mode(int dir, const char* name, int fd, int how) {
    const mode_t fresh = mode_t(new_output_mode(dir, name, how));
    struct stat old, made;
    if (::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode) || ::fstat(fd, &made) != 0)
        return fresh;
    const bool own = old.st_uid == made.st_uid;
    const bool trusted = own && !gen_in_shared_dir_at(dir, nullptr);
    mode_t mode = old.st_mode & 0777;
    bool group_kept = made.st_gid == old.st_gid;
    // (group_member looks at the supplementary groups only.)
    const bool member = ::getegid() == old.st_gid || ::group_member(old.st_gid);
    if (!group_kept && (own || member)) group_kept = ::fchown(fd, uid_t(-1), old.st_gid) == 0;
    if (!group_kept) mode = (mode & ~mode_t(070)) | ((mode & 07) << 3);
    // Last, so that not even the group's share of others' bits makes it
    // wider (with an access control list the group bits are its mask).
    if (!trusted) mode &= fresh;
    if (how & GEN_OUTPUT_OWNER_WRITES) mode &= ~mode_t(022);
    return mode;
}

// Lets go of the temporary name of f's file; the file is removed under it
// when remove is set (it never took its final name). The directory f held
// for it is closed.
void release_temp_file(gen_output_file* f, bool remove) {
    if (f->temp_path) {
        // A name that a clean-up took is gone already.
        gen_cleanup_release_name(f->temp_entry, remove);
        f->temp_entry = nullptr;
        gen_delete(f->temp_path);
        f->temp_path = nullptr;
    }
    if (f->dir_fd >= 0) ::close(f->dir_fd);
    f->dir_fd = -1;
}

// The temporary name of an output file: ".<name>" and this, the X
// characters filled by gen_mkstemp_at.
constexpr char kTempSuffix[] = ".XXXXXX";

// Makes a new file beside the place's name under a temporary name, 0600:
// nobody else can open it before it has its bits. With temp_out the file
// keeps that name (returned in *temp_out) and carries an exclusive flock
// while it is open, which tells a later run's sweep
// (gen_output_remove_leftovers) that its writer is alive; it stays 0600
// until its writer gives it its bits at the close. Otherwise it is given
// the bits it is to end with (replaced_mode) and renamed over the name at
// once; with end_mode those bits go there instead, for the caller to give
// it later (it keeps 0600 until then). What is in the name's place decides
// first: a symbolic link is refused (ELOOP), a directory too (EISDIR), and
// a FIFO or device is opened where it is (*temp_out stays empty).
int open_output_fresh(const Place& at, int how, std::string* temp_out, i64* end_mode = nullptr) {
    struct stat st;
    if (::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) return open_output_in_place(at, how, end_mode);
    } else if (errno != ENOENT) {
        return -1;
    }
    std::string temp = ".";
    temp += at.name;
    temp += kTempSuffix;
    // From here until the temporary name is renamed away or handed on (and
    // registered by the caller, which holds them off as well), a
    // termination signal waits: it never finds the name made and unknown.
    GenTerminationSignalsHeld held;
    const int fd = gen_mkstemp_at(at.dir, temp.data(), O_WRONLY, 0600);
    if (fd < 0) return -1;
    if (temp_out) {
        // A sweep holds the lock of a file it judges only for a moment.
        ::flock(fd, LOCK_EX);
        *temp_out = temp.c_str();
        return fd;
    }
    // The bits of the file it replaces, given before the rename: the name
    // never leads to the new file with other bits than those.
    const mode_t mode = replaced_mode(at.dir, at.name, fd, how);
    if (end_mode)
        *end_mode = mode;
    else
        ::fchmod(fd, mode);
    // rename replaces whatever has the name by then, a link planted since
    // the check above too, and never writes into it.
    if (::renameat(at.dir, temp.c_str(), at.dir, at.name) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(at.dir, temp.c_str(), 0);
        errno = err;
        return -1;
    }
    return fd;
}

// Seconds since its last change before a temporary file that no live writer
// holds locked counts as left over: a writer locks its file a moment after
// making it.
constexpr time_t kLeftoverAge = 30;

// Whether entry has the form of a temporary name of name's output.
bool temp_name_of(const char* entry, const char* name) {
    const size_t n = std::strlen(name), x = sizeof kTempSuffix - 2;  // the X characters
    if (entry[0] != '.' || std::strncmp(entry + 1, name, n) != 0 || entry[1 + n] != '.') return false;
    const char* tail = entry + 2 + n;
    if (std::strlen(tail) != x) return false;
    for (size_t i = 0; i < x; ++i)
        if (!std::isalnum(static_cast<unsigned char>(tail[i]))) return false;
    return true;
}

// Opens the output at its place with the GEN_OUTPUT_ flags of how (all but
// GEN_OUTPUT_WHOLE and GEN_OUTPUT_BUFFERED, which the records add).
// A file made there gets its bits at once, or with end_mode they go there
// (-1: none to give; the file was there or is 0600 for good).
int open_output_placed(const Place& at, int how, i64* end_mode = nullptr) {
    if (how & (GEN_OUTPUT_APPEND | GEN_OUTPUT_FOLLOW_LINKS)) return open_output_in_place(at, how, end_mode);
    if (how & GEN_OUTPUT_FRESH) return gen_create_fresh_file_at(at.dir, at.name, false);
    return open_output_fresh(at, how, nullptr, end_mode);
}

// Sets f up as closed, for an open with how.
void clear_output(gen_output_file* f, const char* what, int how) {
    f->fd = -1;
    f->stream = nullptr;
    f->path = nullptr;
    f->what = what ? what : "the output file";
    f->written = 0;
    f->error = 0;
    f->temp_path = nullptr;
    f->temp_entry = nullptr;
    f->dir_fd = -1;
    f->how = how;
    f->source_mode = 0777;
    f->source_gid = -1;
    f->source_known = false;
    f->bits_at_close = false;
    f->end_mode = -1;
}

// Opens f's file at its place (path names it in messages). A
// GEN_OUTPUT_WHOLE file holds a descriptor of the place's directory of its
// own, in which it takes its name at the close.
void open_placed_output(gen_output_file* f, const Place& at, const char* path) {
    const int how = f->how;
    const bool whole = (how & GEN_OUTPUT_WHOLE) && !(how & (GEN_OUTPUT_APPEND | GEN_OUTPUT_FOLLOW_LINKS | GEN_OUTPUT_FRESH));
    if (whole) {
        // The temporary name is made and registered as one step.
        GenTerminationSignalsHeld held;
        std::string temp;
        f->fd = open_output_fresh(at, how, &temp);
        f->bits_at_close = f->fd >= 0 && !temp.empty();
        if (f->fd >= 0 && !temp.empty()) {
            f->temp_path = gen_strdup((std::string(path, size_t(last_name(path) - path)) + temp).c_str());
            f->dir_fd = ::fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
            if (f->dir_fd < 0 || !add_pending(f)) {
                const int err = errno;
                ::close(f->fd);
                f->fd = -1;
                ::unlinkat(at.dir, temp.c_str(), 0);
                release_temp_file(f, false);
                errno = err;
            }
        }
    } else if (how & GEN_OUTPUT_SOURCED) {
        f->fd = open_output_placed(at, how, &f->end_mode);
        f->bits_at_close = f->fd >= 0 && f->end_mode >= 0;
    } else {
        f->fd = open_output_placed(at, how);
    }
    if (f->fd >= 0 && (how & GEN_OUTPUT_BUFFERED)) {
        f->stream = ::fdopen(f->fd, (how & GEN_OUTPUT_APPEND) ? "a" : "w");
        if (!f->stream) {
            const int err = errno;
            ::close(f->fd);
            f->fd = -1;
            release_temp_file(f, true);
            errno = err;
        }
    }
}

// The end of an open of f named path: false, with the failure reported
// unless GEN_OUTPUT_QUIET_OPEN, when it failed.
bool opened_output(gen_output_file* f, const char* path) {
    if (f->fd < 0) {
        f->error = errno != 0 ? errno : EIO;
        if (!(f->how & GEN_OUTPUT_QUIET_OPEN)) gen_output_report_open_failure(f->what, path, f->error);
        return false;
    }
    f->path = gen_strdup(path);
    return true;
}

// The temporary files that killed writers of name's output left in the
// directory open on dir (gen_output_remove_leftovers).
int remove_leftovers(int dir, const char* name) {
    int removed = 0;
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!listing && list_fd >= 0) ::close(list_fd);
    const time_t now = ::time(nullptr);
    while (listing) {
        const struct dirent* e = ::readdir(listing);
        if (!e) break;
        if (!temp_name_of(e->d_name, name)) continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        // Only a file of this user's that no live writer holds locked and
        // that has not changed for a while, and only while this sweep holds
        // its lock and the name still leads to it (not to a file that took
        // the name since it was opened).
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            opened.st_nlink == 1 && opened.st_mtime <= now - kLeftoverAge && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino && ::unlinkat(dir, e->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    if (listing) ::closedir(listing);
    return removed;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

int gen_open(const char* path, int flags, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    bool made;
    return open_making(AT_FDCWD, path, flags, mode, true, &made);
}

int gen_creat(const char* path, int mode) {
    return gen_open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

int gen_open_output(const char* path) { return gen_open_output_how(path, 0); }

int gen_open_output_how(const char* path, int how) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    Place at;
    if (how & GEN_OUTPUT_FOLLOW_LINKS)
        place_as_given(&at, path);
    else if (!find_place(&at, path))
        return -1;
    return open_output_placed(at, how);
}

int gen_open_output_at(int dir_fd, const char* name, int how) {
    Place at;
    if (!place_in(&at, dir_fd, name)) return -1;
    return open_output_placed(at, how);
}

FILE* gen_fopen_output(const char* path, int how) {
    const int fd = gen_open_output_how(path, how);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, (how & GEN_OUTPUT_APPEND) ? "a" : "w");
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

const char* gen_open_output_reason(int err) {
    if (err == ELOOP) return "it is a symbolic link, which is not followed";
    if (err == ENXIO) return "it is a FIFO that no one reads";
    if (err == EEXIST) return "the name is taken by a link or a file not of this user's, which is left alone";
    return strerror(err);
}

void gen_output_report_open_failure(const char* what, const char* path, int err) {
    report(GEN_MSG_ERROR, "Cannot create %s %s: %s", what ? what : "the output file", or_null_text(path),
           gen_open_output_reason(err != 0 ? err : EIO));
}

bool gen_output_open(gen_output_file* f, const char* path, const char* what) {
    return gen_output_open_how(f, path, what, 0);
}

bool gen_output_open_how(gen_output_file* f, const char* path, const char* what, int how) {
    clear_output(f, what, how);
    Place at;
    if (!path || !*path) {
        errno = EINVAL;
    } else if (how & GEN_OUTPUT_FOLLOW_LINKS) {
        place_as_given(&at, path);
        open_placed_output(f, at, path);
    } else if (find_place(&at, path)) {
        open_placed_output(f, at, path);
    }
    return opened_output(f, path);
}

bool gen_output_open_at(gen_output_file* f, int dir_fd, const char* dir, const char* name, const char* what,
                        int how) {
    clear_output(f, what, how);
    char* path = dir && *dir ? gen_path_join(dir, name ? name : "") : gen_strdup(name ? name : "");
    Place at;
    if (place_in(&at, dir_fd, name)) open_placed_output(f, at, path);
    const bool ok = opened_output(f, path);
    gen_delete(path);
    return ok;
}

// Reports the first failure of f and stops writing to it.
static void output_failed(gen_output_file* f, int err) {
    if (f->error != 0) return;
    f->error = err != 0 ? err : EIO;
    report(GEN_MSG_ERROR, "Cannot write %s %s: %s; nothing more is written to it", f->what,
           f->path ? f->path : "(null)", strerror(f->error));
}

bool gen_output_write(gen_output_file* f, const void* data, size_t count) {
    if (f->fd < 0 || f->error != 0) return false;
    if (count == 0) return true;
    errno = 0;
    const bool ok = f->stream ? std::fwrite(data, 1, count, f->stream) == count : gen_write_all(f->fd, data, count);
    if (!ok) {
        output_failed(f, errno);
        return false;
    }
    f->written += count;
    return true;
}

bool gen_output_printf(gen_output_file* f, const char* format, ...) {
    if (f->fd < 0 || f->error != 0) return false;
    va_list args;
    va_start(args, format);
    char* text = gen_vsprintf_alloc(format, args);
    va_end(args);
    const bool ok = gen_output_write(f, text, std::strlen(text));
    gen_delete(text);
    return ok;
}

bool gen_output_flush(gen_output_file* f) {
    if (f->fd < 0 || f->error != 0) return false;
    errno = 0;
    if (f->stream && std::fflush(f->stream) != 0) {
        output_failed(f, errno);
        return false;
    }
    return true;
}

bool gen_output_truncate(gen_output_file* f, u64 length) {
    if (f->fd < 0) return false;
    if (f->stream && std::fflush(f->stream) != 0) return false;
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::ftruncate(f->fd, off_t(length)) != 0) return false;
    if (::lseek(f->fd, off_t(length), SEEK_SET) < 0) return false;
    f->written = length;
    return true;
}

// mode, of f's file whose group is gid, no more readable than its sources
// allow (gen_output_readable_as).
static mode_t readers_limited(const gen_output_file* f, mode_t mode, gid_t gid) {
    if (!f->source_known) return mode;
    const u32 others = f->source_mode & 07;
    const u32 group = f->source_gid >= 0 && u32(gid) == u32(f->source_gid) ? (f->source_mode & 070) : others << 3;
    return mode & (0700 | group | others);
}

// Narrows the bits of f's file, one written where it was, to what its
// sources allow; one made here has none for others until its close.
static void limit_readers(const gen_output_file* f) {
    struct stat st;
    if (f->bits_at_close || !f->source_known || f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return;
    const mode_t mode = readers_limited(f, st.st_mode & 07777, st.st_gid);
    if (mode != (st.st_mode & 07777)) ::fchmod(f->fd, mode);
}

// Gives f's file, made here 0600, the bits it is to end with: those known
// at its open, else those of the file whose place it is about to take, no
// more readable than its sources.
static void give_bits(gen_output_file* f) {
    if (!f->bits_at_close || f->fd < 0) return;
    f->bits_at_close = false;
    const mode_t mode =
        f->end_mode >= 0 ? mode_t(f->end_mode) : replaced_mode(f->dir_fd, last_name(f->path), f->fd, f->how);
    struct stat st;
    if (::fstat(f->fd, &st) == 0) ::fchmod(f->fd, readers_limited(f, mode, st.st_gid));
}

void gen_output_readable_as(gen_output_file* f, u32 source_mode, u32 source_gid) {
    if (!f->source_known) {
        f->source_mode = source_mode & 0777;
        f->source_gid = source_gid;
    } else {
        if (f->source_gid != i64(source_gid)) {
            // Two groups: each is given only what all may read.
            f->source_mode &= ~u32(070) | ((f->source_mode & 07) << 3);
            source_mode &= ~u32(070) | ((source_mode & 07) << 3);
            f->source_gid = -1;
        }
        f->source_mode &= source_mode & 0777;
    }
    f->source_known = true;
    limit_readers(f);
}

void gen_output_source_seen(void* ctx, u32 source_mode, u32 source_gid) {
    gen_output_file* f = static_cast<gen_output_file*>(ctx);
    if (f->isOpen()) gen_output_readable_as(f, source_mode, source_gid);
}

// Closes f's descriptor (a failed close is reported like a failed write). A
// whole file takes the permission bits of the file it is about to replace,
// no more readable than its source.
static void close_output_descriptor(gen_output_file* f) {
    // A whole file that failed is removed: it keeps its 0600.
    if (!f->temp_path || f->error == 0) give_bits(f);
    if (f->stream) {
        // After a failure nothing more is written: what the buffer still
        // holds is dropped (that failure was reported already).
        if (f->error != 0) __fpurge(f->stream);
        errno = 0;
        if (std::fclose(f->stream) != 0 && errno != EINTR) output_failed(f, errno);
    } else if (f->fd >= 0 && ::close(f->fd) != 0 && errno != EINTR) {
        output_failed(f, errno);
    }
    f->stream = nullptr;
    f->fd = -1;
}

// A closed whole file takes its name when named is set and it did not fail;
// otherwise it goes. Then the record is cleared but for error.
static void end_output(gen_output_file* f, bool named) {
    // A temporary name that a clean-up took (the exit of a process ending
    // early, after a fatal error was reported) was removed unfinished: the
    // file was never made, and there is nothing more to say of it.
    if (f->temp_path && !gen_cleanup_name_held(f->temp_entry) && f->error == 0) f->error = ENOENT;
    if (f->temp_path && named && f->error == 0 &&
        ::renameat(f->dir_fd, last_name(f->temp_path), f->dir_fd, last_name(f->path)) != 0)
        output_failed(f, errno);
    release_temp_file(f, !named || f->error != 0);
    gen_delete(f->path);  // a gen_strdup block
    f->path = nullptr;
    f->written = 0;
}

bool gen_output_close(gen_output_file* f) {
    close_output_descriptor(f);
    // The file takes its name only when it is whole; a failed one goes.
    end_output(f, true);
    return f->error == 0;
}

bool gen_output_close_all(gen_output_file* files, size_t count) {
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        close_output_descriptor(&files[i]);
        ok = ok && files[i].error == 0;
    }
    // Every name at once as far as the termination signals go: their
    // clean-up finds all the files under their temporary names or none.
    GenTerminationSignalsHeld held;
    for (size_t i = 0; i < count; ++i) {
        end_output(&files[i], ok);
        ok = ok && files[i].error == 0;
    }
    return ok;
}

void gen_output_discard(gen_output_file* f) {
    // One that has its name already keeps it, with its bits.
    if (!f->temp_path) give_bits(f);
    if (f->stream) {
        __fpurge(f->stream);
        std::fclose(f->stream);
    } else if (f->fd >= 0) {
        ::close(f->fd);
    }
    f->stream = nullptr;
    f->fd = -1;
    release_temp_file(f, true);
    gen_delete(f->path);
    f->path = nullptr;
    f->written = 0;
}

int gen_output_remove_leftovers(const char* path) {
    if (!path || !*path) return 0;
    const int saved = errno;
    Place at;
    const int removed = find_place(&at, path) ? remove_leftovers(at.dir, at.name) : 0;
    errno = saved;
    return removed;
}

int gen_output_remove_leftovers_at(int dir_fd, const char* name) {
    const int saved = errno;
    Place at;
    const int removed = place_in(&at, dir_fd, name) ? remove_leftovers(at.dir, at.name) : 0;
    errno = saved;
    return removed;
}

// The open(2) flags of a stream mode that may make its file ("w", "a",
// with "+" and "x"), or 0 for one that only opens ("r").
static int making_flags(const char* mode) {
    const bool plus = std::strchr(mode, '+') != nullptr;
    const int access = plus ? O_RDWR : O_WRONLY;
    const int excl = std::strchr(mode, 'x') ? O_EXCL : 0;
    if (mode[0] == 'w') return access | O_CREAT | O_TRUNC | excl;
    if (mode[0] == 'a') return access | O_CREAT | O_APPEND | excl;
    return 0;
}

FILE* gen_fopen_noinherit(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m = cloexec_mode(mode);
    if (const int flags = making_flags(mode); flags != 0) {
        // A file the stream makes is made as gen_open makes one.
        const int fd = gen_open(path, flags, 0666);
        if (fd < 0) return nullptr;
        m.erase(std::remove(m.begin(), m.end(), 'x'), m.end());
        FILE* f = ::fdopen(fd, m.c_str());
        if (!f) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
        return f;
    }
    FILE* f = retry_eintr([&] { return std::fopen(path, m.c_str()); },
                          [](FILE* s) { return s == nullptr; });
    if (f) gen_set_inherit(f, false);
    return f;
}

FILE* gen_freopen(const char* path, const char* mode, FILE* stream) {
    if (!path || !mode || !stream) {
        errno = EINVAL;
        return nullptr;
    }
    // A file the stream makes is made as gen_open makes one, and the stream
    // is reopened onto that file (through its descriptor's name, which
    // leads to it whatever has its path by then).
    int made = -1;
    char through[64];
    std::string m = mode;
    if (const int flags = making_flags(mode); flags != 0) {
        made = gen_open(path, flags, 0666);
        if (made < 0) return nullptr;
        std::snprintf(through, sizeof through, "/proc/self/fd/%d", made);
        struct stat st;
        if (::stat(through, &st) == 0) path = through;
        // Made already: "x" would refuse it.
        m.erase(std::remove(m.begin(), m.end(), 'x'), m.end());
    }
    // A reopened stream keeps its inheritance: standard streams reopened onto
    // files are meant to reach child processes.
    FILE* f = retry_eintr([&] { return std::freopen(path, m.c_str(), stream); },
                          [](FILE* s) { return s == nullptr; });
    if (made >= 0) {
        const int err = errno;
        ::close(made);
        errno = err;
    }
    return f;
}

void gen_set_inherit(FILE* f, bool inherit) {
    if (!f) return;
    int fd = ::fileno(f);
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return;
    int wanted = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    if (wanted != flags) ::fcntl(fd, F_SETFD, wanted);
}

// ---------------------------------------------------------------------------
// Positions and stat
// ---------------------------------------------------------------------------

i64 gen_ftell64(FILE* f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    return i64(::ftello(f));
}

int gen_fseek64(FILE* f, i64 offset, int whence) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    return ::fseeko(f, off_t(offset), whence) == 0 ? 0 : -1;
}

i64 gen_lseek64(int fd, i64 offset, int whence) { return i64(::lseek(fd, off_t(offset), whence)); }

int gen_stat64(const char* path, gen_stat64_t* rec) {
    gen_stat64_t local;
    if (!rec) rec = &local;
    std::memset(rec, 0, sizeof *rec);
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    fill_stat(rec, st);
    return 0;
}

int gen_fstat64(int fd, gen_stat64_t* rec) {
    gen_stat64_t local;
    if (!rec) rec = &local;
    std::memset(rec, 0, sizeof *rec);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    fill_stat(rec, st);
    return 0;
}

int gen_stat32(const char* path, gen_stat64_t* rec) {
    gen_stat64_t local;
    if (!rec) rec = &local;
    if (gen_stat64(path, rec) != 0) return -1;
    if (u64(rec->size) > 0xFFFFFFFFull) {
        errno = ERANGE;
        return -1;
    }
    return 0;
}

int gen_fstat32(int fd, gen_stat64_t* rec) {
    gen_stat64_t local;
    if (!rec) rec = &local;
    if (gen_fstat64(fd, rec) != 0) return -1;
    if (u64(rec->size) > 0xFFFFFFFFull) {
        errno = ERANGE;
        return -1;
    }
    return 0;
}

i64 gen_file_size64(const char* path) {
    gen_stat64_t rec;
    return gen_stat64(path, &rec) == 0 ? rec.size : -1;
}

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------

u64 gen_map_granularity(void) {
    static u64 granularity = 0;
    if (granularity == 0) {
        long page = ::sysconf(_SC_PAGESIZE);
        granularity = page > 0 ? u64(page) : 4096;
    }
    return granularity;
}

void* gen_map_handle_region(int fd, u64 length, u64 offset, bool read_only, bool copy_on_write,
                            gen_mapped_region** out) {
    if (out) *out = nullptr;
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    u64 size = u64(st.st_size);
    if (length == 0) {
        if (offset >= size) {
            errno = EINVAL;
            return nullptr;
        }
        length = size - offset;
    }
    if (offset + length < offset) {
        errno = EINVAL;
        return nullptr;
    }
    if (offset + length > size) {
        // A read-only mapping cannot reach past the end of the file (touching
        // such pages would fault); a writable one extends the file.
        if (read_only || copy_on_write) {
            errno = EINVAL;
            return nullptr;
        }
        // The new part is reserved, not only sized: a page of it that a
        // full disk cannot hold would raise SIGBUS at the first write.
        if (gen_reserve_file_space(fd, size, offset + length - size) != 0) return nullptr;
    }
    u64 granularity = gen_map_granularity();
    u64 delta = offset % granularity;
    int prot = read_only && !copy_on_write ? PROT_READ : PROT_READ | PROT_WRITE;
    int flags = copy_on_write ? MAP_PRIVATE : MAP_SHARED;
    void* view = ::mmap(nullptr, size_t(length + delta), prot, flags, fd, off_t(offset - delta));
    if (view == MAP_FAILED) return nullptr;
    gen_mapped_region* region = static_cast<gen_mapped_region*>(gen_new(sizeof(gen_mapped_region)));
    region->size = length + delta;
    region->view = view;
    if (out) *out = region;
    return static_cast<char*>(view) + delta;
}

void* gen_map_file_region(const char* path, u64 length, u64 offset, bool read_only,
                          bool copy_on_write, gen_mapped_region** out) {
    if (out) *out = nullptr;
    int fd = gen_vp_open(path, read_only ? O_RDONLY : O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* p = gen_map_handle_region(fd, length, offset, read_only, copy_on_write, out);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return p;
}

int gen_unmap_region(gen_mapped_region* r) {
    if (!r) {
        errno = EINVAL;
        return -1;
    }
    int rc = ::munmap(r->view, size_t(r->size));
    gen_delete(r);
    return rc == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Copies and identity
// ---------------------------------------------------------------------------

int gen_copy_file_core(const char* from, const char* to, int flags) {
    if (!from || !*from || !to || !*to) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    int in = (flags & GEN_COPY_RESOLVE_SOURCE) ? gen_vp_open_resolved(from, O_RDONLY | O_BINARY, 0)
                                               : gen_vp_open(from, O_RDONLY | O_BINARY, 0);
    if (in < 0) {
        if ((flags & GEN_COPY_REPLACE) && errno == 0) errno = ENOENT;
        return -1;
    }
    // Creating the target truncates it: copying a file onto itself (under
    // any name) would destroy the data it is about to read.
    struct stat sin, sout;
    const bool have_in = ::fstat(in, &sin) == 0;
    if (have_in && ::stat(to, &sout) == 0 && sin.st_dev == sout.st_dev &&
        sin.st_ino == sout.st_ino) {
        ::close(in);
        errno = EINVAL;
        return -1;
    }
    // A target the copy makes (where a link that leads nowhere leads, too)
    // is its owner's alone until it is whole.
    struct stat before;
    bool made = ::stat(to, &before) != 0;
    int out = gen_vp_creat(to, 0600);
    // Replacing means a regular file that cannot be opened for writing (a
    // read-only one) is removed and made anew. Anything else under the name
    // (a device, FIFO or socket node, a directory, a symbolic link) is never
    // removed: the copy fails and leaves it as it was.
    struct stat old_target;
    if (out < 0 && (flags & GEN_COPY_REPLACE) && ::lstat(to, &old_target) == 0 && S_ISREG(old_target.st_mode)) {
        gen_remove_file(to);
        errno = 0;
        made = true;
        out = gen_vp_creat(to, 0600);
        if (out < 0 && errno == 0) errno = EPERM;
    }
    if (out < 0) {
        int saved = errno;
        ::close(in);
        errno = saved;
        return -1;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || !gen_write_all(out, buf, size_t(n))) {
            ok = false;  // a read error is no end of file
            break;
        }
    }
    int saved = errno;
    bool have_out = ::fstat(out, &sout) == 0;
    if (ok && have_out && S_ISREG(sout.st_mode)) {
        if ((flags & GEN_COPY_SOURCE_BITS) && have_in)
            ::fchmod(out, sin.st_mode & 07777);
        else if (made && sout.st_uid == ::geteuid())
            gen_widen_made(out, AT_FDCWD, to, 0666);
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // Only the regular file just written is a partial copy to remove; a
        // device or FIFO target (/dev/full, say) is never unlinked, nor is a
        // name that meanwhile denotes something else.
        struct stat now;
        if (have_out && S_ISREG(sout.st_mode) && ::lstat(to, &now) == 0 && S_ISREG(now.st_mode) &&
            now.st_dev == sout.st_dev && now.st_ino == sout.st_ino) {
            gen_remove_file(to);
        }
        errno = saved;
        return -1;
    }
    return 0;
}

int gen_copy_file(const char* from, const char* to) {
    return gen_copy_file_core(from, to, GEN_COPY_SOURCE_BITS) != 0 ? -1 : 0;
}

bool gen_same_file_by_path(const char* a, const char* b) {
    if (!a || !b) return a == b;
    if (gen_path_equal(a, b)) return true;
    struct stat sa, sb;
    if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    char* fa = gen_full_path(a);
    char* fb = gen_full_path(b);
    bool same = false;
    if (fa && fb) {
        for (char* s : {fa, fb}) {
            size_t n = std::strlen(s);
            if (n > 1 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[n - 1] = '\0';
        }
        same = std::strlen(fa) == std::strlen(fb) && gen_path_equal(fa, fb);
    }
    gen_delete(fa);
    gen_delete(fb);
    return same;
}

u8 gen_same_file_by_path_u8(const char* a, const char* b) { return gen_same_file_by_path(a, b) ? 1 : 0; }

bool gen_same_file_by_name(const char* a, const char* b) {
    const char* ba = gen_path_basename(a);
    const char* bb = gen_path_basename(b);
    if (ba && bb && *ba && *bb && !gen_path_equal(ba, bb)) return false;
    return gen_same_file_by_path(a, b);
}

int gen_link_file(const char* /*from*/, const char* /*to*/) {
    errno = ENOSYS;
    return -1;
}

int gen_symlink_file(const char* /*from*/, const char* /*to*/) {
    errno = ENOSYS;
    return -1;
}

// ---------------------------------------------------------------------------
// Safe I/O
// ---------------------------------------------------------------------------

FILE* gen_fopen_or_die(const char* path, const char* what, const char* mode) {
    const char* direction = "input";
    bool append = false;
    if (mode) {
        const char* letter = std::strpbrk(mode, "rwa");
        if (letter && *letter != 'r') direction = "output";
        append = letter && *letter == 'a';
    }
    FILE* f = nullptr;
    gen_stat64_t rec;
    if (path && gen_vp_stat(path, &rec) == 0 && (rec.mode & 0xF000) == 0x4000) {
        errno = EISDIR;
    } else {
        f = gen_vp_fopen(path, mode);
    }
    if (!f) {
        if (what) {
            PERROR_EXIT(1, "Unable to open %s '%s' for %s", what, or_null_text(path), direction);
        }
        PERROR_EXIT(1, "Unable to open %s for %s", or_null_text(path), direction);
    }
    if (append) gen_fseek64(f, 0, SEEK_END);
    return f;
}

// The reads of gen_safe_fread and gen_safe_fread64 (who names the one
// called): a read of no element at all is fatal.
static i64 safe_fread(const char* who, const char* name, void* buf, u64 size, u64 count, FILE* f) {
    if (!buf) {
        report(GEN_MSG_ERROR, "internal: null buffer passed to %s", who);
        return -1;
    }
    size_t n = 0;
    errno = 0;
    if (f && size > 0 && count > 0) {
        n = std::fread(buf, size_t(size), size_t(count), f);
    } else if (!f) {
        errno = EBADF;
    }
    if (n < 1) {
        if (name) {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error reading from '%s'", name);
        } else {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error reading from file");
        }
    }
    return i64(n);
}

int gen_safe_fread(const char* name, void* buf, int size, int count, FILE* f) {
    return int(safe_fread("gen_safe_fread", name, buf, size > 0 ? u64(size) : 0, count > 0 ? u64(count) : 0, f));
}

void* gen_safe_fread_alloc(const char* name, FILE* f, void* buf, int size) {
    if (size < 0) size = 0;
    if (!buf) buf = gen_new(u64(size));
    size_t n = 0;
    errno = 0;
    if (f && size > 0) {
        n = std::fread(buf, 1, size_t(size), f);
    } else if (!f) {
        errno = EBADF;
    }
    if (n == 0) {
        if (name) {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error reading from '%s'", name);
        } else {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error reading from file");
        }
    }
    return buf;
}

int gen_safe_fwrite(const char* name, const void* buf, int size, int count, FILE* f) {
    size_t n = 0;
    errno = 0;
    if (f && buf && size > 0 && count > 0) {
        n = std::fwrite(buf, size_t(size), size_t(count), f);
    } else if (!f) {
        errno = EBADF;
    }
    if (count > 0 && n < size_t(count)) {
        if (name) {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error writing to '%s'", name);
        } else {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error writing to file");
        }
    }
    return int(n);
}

int gen_safe_fclose(const char* name, const char* what, FILE* f) {
    std::string desc;
    if (what) {
        desc = what;
        if (name) {
            desc += " '";
            desc += name;
            desc += "'";
        }
    } else if (name) {
        desc = name;
    } else {
        desc = "file";
    }
    if (!f) {
        report(GEN_MSG_ERROR, "Attempt to close NULL file %s", desc.c_str());
        return -1;
    }
    errno = 0;
    int rc = std::fclose(f);
    if (rc != 0) report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error closing %s", desc.c_str());
    return rc;
}

int gen_safe_fseek(const char* name, FILE* f, int offset, int whence) {
    int rc = -1;
    errno = 0;
    if (f) {
        rc = std::fseek(f, long(offset), whence);
    } else {
        errno = EBADF;
    }
    if (rc < 0) {
        if (name) PERROR_EXIT(1, "seek failed to %d in '%s'", offset, name);
        PERROR_EXIT(1, "seek failed to %d in file", offset);
    }
    return rc;
}

int gen_safe_fseek64(const char* name, FILE* f, i64 offset, int whence) {
    int rc = -1;
    errno = 0;
    if (f) {
        rc = gen_fseek64(f, offset, whence);
    } else {
        errno = EBADF;
    }
    if (rc < 0) {
        if (name) PERROR_EXIT(1, "seek failed to 0x%I64x in '%s'", offset, name);
        PERROR_EXIT(1, "seek failed to 0x%I64x in file", offset);
    }
    return rc;
}

i64 gen_read(int fd, void* buf, i64 count) {
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (u64(count) > 0xFFFFFFFFull) {
        int saved = errno;
        report(GEN_MSG_ERROR, "gen_read(): count exceeds unsigned 32-bit range");
        errno = saved;
        // Limited, not cut to the low 32 bits: a cut count could be 0 and the
        // read would look like the end of the file.
        count = 0xFFFFFFFF;
    }
    return i64(::read(fd, buf, size_t(count)));
}

i64 gen_write(int fd, const void* buf, i64 count) {
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (u64(count) > 0xFFFFFFFFull) {
        int saved = errno;
        report(GEN_MSG_ERROR, "gen_write(): count exceeds unsigned 32-bit range");
        errno = saved;
        count = 0xFFFFFFFF;
    }
    return i64(::write(fd, buf, size_t(count)));
}

bool gen_write_all(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

i64 gen_safe_fread64(const char* name, void* buf, u64 size, u64 count, FILE* f) {
    return safe_fread("gen_safe_fread64", name, buf, size, count, f);
}

i64 gen_safe_fwrite64(const char* name, const void* buf, u64 size, u64 count, FILE* f) {
    size_t n = 0;
    errno = 0;
    if (f && buf && size > 0 && count > 0) {
        n = std::fwrite(buf, size_t(size), size_t(count), f);
    } else if (!f) {
        errno = EBADF;
    }
    if (count > 0 && n < count) {
        if (name) {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error writing to '%s'", name);
        } else {
            report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Error writing to file");
        }
    }
    return i64(n);
}

}  // extern "C"
