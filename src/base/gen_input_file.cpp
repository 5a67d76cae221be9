// Opening the files a user names: regular files only.
#include "base/gen_input_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_mem.h"
#include "base/gen_viewpath.h"
#include "base/gen_file.h"
#include "base/gen_walk.h"

const char* gen_not_regular_reason(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a regular file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "is a character device, not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    if (S_ISLNK(mode)) return "is a symbolic link, not a regular file";
    return "is not a regular file";
}

int gen_input_file_unreachable(const char* path) {
    gen_stat64_t st;
    if (path == nullptr || *path == '\0' || gen_vp_stat(path, &st) == 0) return 0;
    return errno == EACCES || errno == ENOTDIR ? errno : 0;
}

namespace {

// "user NAME's (uid N)", or "user N's" where the name is not known.
std::string user_text(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buffer[1024];
    const std::string number = std::to_string(static_cast<unsigned long>(uid));
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return std::string("user ") + found->pw_name + "'s (uid " + number + ")";
    return "user " + number + "'s";
}

const char kLinkRefused[] =
    "is a symbolic link in a directory that others can write, which is not followed: whoever put it there chose "
    "where it leads";

std::string foreign_reason(uid_t uid) {
    return "is " + user_text(uid) + " in a directory that others can write, who may have put it there";
}

// The stream over fd (opened non-blocking) when it is a regular file, and
// with own_only one of the effective user's; null with the reason in
// *error, fd closed.
FILE* input_stream(int fd, bool own_only, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
    } else if (own_only && st.st_uid != geteuid()) {
        *error = foreign_reason(st.st_uid);
    } else if (!S_ISREG(st.st_mode)) {
        *error = gen_not_regular_reason(st.st_mode);
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (FILE* f = fdopen(fd, "rb")) return f;
        *error = strerror(errno);
    }
    close(fd);
    return nullptr;
}

// Opens name in the directory open on dir_fd as open_input_file_at does.
// With link, a link under the name in a directory that is not shared is not
// followed either: its text goes to *link, and null is returned with *error
// empty, for the caller to walk to where it leads.
FILE* open_at(int dir_fd, const char* name, std::string* error, std::string* link) {
    if (name == nullptr || *name == '\0') {
        *error = "no file name given";
        return nullptr;
    }
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0) {
        *error = strerror(errno);
        return nullptr;
    }
    const bool shared = gen_dir_stat_shared(&dir);
    const bool nofollow = shared || link != nullptr;
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // the checks on what was opened refuse it before anything is read.
    const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (fd >= 0) return input_stream(fd, shared, error);
    if (errno == ELOOP && shared) {
        *error = kLinkRefused;
        return nullptr;
    }
    if (errno == ELOOP && link != nullptr) {
        char text[4096];
        const ssize_t n = readlinkat(dir_fd, name, text, sizeof text);
        if (n > 0 && static_cast<size_t>(n) < sizeof text) {
            link->assign(text, static_cast<size_t>(n));
            error->clear();
            return nullptr;
        }
        if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
    }
    *error = errno == ENOENT ? "does not exist" : strerror(errno);
    return nullptr;
}

// Why the walk to a file's directory failed, to follow the file's name.
std::string walk_reason(const gen_walk_result& walk) {
    if (walk.refused) return std::string(walk.level) + " " + gen_planted_level_reason;
    if (walk.err == ENOENT) return "does not exist";
    if (walk.err == EISDIR) return gen_not_regular_reason(S_IFDIR);
    return std::string("cannot be reached: ") + walk.level + ": " + strerror(walk.err);
}

// The most links followed to reach one file, as the walk itself follows.
constexpr int kMaxLinks = 40;

}  // namespace

FILE* open_input_file_at(int dir_fd, const char* name, std::string* error) {
    return open_at(dir_fd, name, error, nullptr);
}

FILE* open_judged_input_file(const char* path, std::string* error) {
    if (path == nullptr || *path == '\0') {
        *error = "no file name given";
        return nullptr;
    }
    std::string current = path;
    if (gen_vp_active()) {
        if (char* resolved = V_resolve(path, V_PURPOSE_READ)) {
            current = resolved;
            gen_delete(resolved);
        }
    }
    for (int links = 0;;) {
        char name[NAME_MAX + 1];
        gen_walk_result walk;
        const int dir = gen_walk_to_parent(current.c_str(), name, sizeof name, &walk);
        if (dir < 0) {
            *error = walk_reason(walk);
            return nullptr;
        }
        std::string link;
        FILE* f = open_at(dir, name, error, &link);
        close(dir);
        if (f != nullptr || link.empty()) return f;
        if (++links > kMaxLinks) {
            *error = strerror(ELOOP);
            return nullptr;
        }
        // What the link leads to is walked and judged in its turn.
        current = link[0] == '/' ? link : std::string(walk.level) + "/" + link;
    }
}

int gen_input_mark_at(int dir_fd, const char* name, struct stat* st, std::string* error) {
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0 || fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        *error = strerror(errno);
        return -1;
    }
    if (!gen_dir_stat_shared(&dir)) return 1;
    if (S_ISLNK(st->st_mode))
        *error = kLinkRefused;
    else if (st->st_uid != geteuid())
        *error = foreign_reason(st->st_uid);
    else if (!S_ISREG(st->st_mode))
        *error = gen_not_regular_reason(st->st_mode);
    else
        return 1;
    return -1;
}

FILE* open_input_file(const char* path, std::string* error) {
    if (path == nullptr || *path == '\0') {
        *error = "no file name given";
        return nullptr;
    }
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // the check below refuses it before anything is read. The name is
    // resolved through the view path when one is active.
    const int fd = gen_vp_open_resolved(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        *error = errno == ENOENT ? "does not exist" : strerror(errno);
        return nullptr;
    }
    return input_stream(fd, false, error);
}
