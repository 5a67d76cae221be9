// Opening the files a user names: regular files only.
#include "base/gen_input_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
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

std::string foreign_reason(uid_t uid) {
    return "is " + user_text(uid) + " in a directory that others can write, who may have put it there";
}

std::string foreign_link_reason(uid_t uid) {
    return "is a symbolic link of " + user_text(uid) +
           " in a directory that others can write, which is not followed: whoever put it there chose where it leads";
}

// The stream over fd (opened non-blocking) for reading; null with the
// reason in *error, fd closed.
FILE* stream(int fd, std::string* error) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (FILE* f = fdopen(fd, "rb")) return f;
    *error = strerror(errno);
    close(fd);
    return nullptr;
}

// How a file is opened to be read: non-blocking, so that opening a FIFO
// without a writer returns at once (the judgement refuses it before anything
// is read). A mark is only looked at (O_PATH, which opens a link as the
// link): nothing is opened, not even a FIFO.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int kLookFlags = O_PATH;

// Opens what has name in the directory open on dir_fd with flags, never
// following a link, and judges it there: an entry that the directory's
// sharers may have put there (gen_entry_trusted) is refused, whatever it is;
// a link that may be trusted is not opened, its text goes to *link for the
// caller to follow (*error empty); anything but a regular file is refused.
// The descriptor of the regular file, or -1 with the reason in *error.
int open_entry(int dir_fd, const char* name, int flags, std::string* error, std::string* link) {
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0) {
        *error = strerror(errno);
        return -1;
    }
    for (int races = 0;; ++races) {
        int fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC);
        // A link fails the open that would read: it is opened as the link
        // itself, judged, and read through its own descriptor, so that a
        // link put in its place meanwhile is not followed for the one judged.
        const bool as_link = fd < 0 && errno == ELOOP;
        if (as_link) fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            const int err = errno;
            if (fd >= 0) close(fd);
            if (as_link && err == ENOENT && races < GEN_WALK_MAX_RACES) continue;  // gone meanwhile
            *error = err == ENOENT ? "does not exist" : strerror(err);
            return -1;
        }
        if (as_link && !S_ISLNK(st.st_mode)) {
            // Swapped between the two opens: looked at again.
            close(fd);
            if (races < GEN_WALK_MAX_RACES) continue;
            *error = strerror(EAGAIN);
            return -1;
        }
        if (!gen_entry_trusted(&st, &dir)) {
            *error = S_ISLNK(st.st_mode) ? foreign_link_reason(st.st_uid) : foreign_reason(st.st_uid);
        } else if (S_ISLNK(st.st_mode)) {
            char text[4096];
            const ssize_t n = readlinkat(fd, "", text, sizeof text);
            if (n > 0 && static_cast<size_t>(n) < sizeof text) {
                link->assign(text, static_cast<size_t>(n));
                error->clear();
            } else {
                *error = n == 0 ? "does not exist" : strerror(n < 0 ? errno : ENAMETOOLONG);
            }
        } else if (!S_ISREG(st.st_mode)) {
            *error = gen_not_regular_reason(st.st_mode);
        } else {
            return fd;
        }
        close(fd);
        return -1;
    }
}

// Why the walk to a file's directory failed, to follow the file's name.
std::string walk_reason(const gen_walk_result& walk) {
    if (walk.refused) return std::string(walk.level) + " " + gen_planted_level_reason;
    if (walk.err == ENOENT) return "does not exist";
    if (walk.err == EISDIR) return gen_not_regular_reason(S_IFDIR);
    return std::string("cannot be reached: ") + walk.level + ": " + strerror(walk.err);
}

// Opens path with flags, judged: walked to its directory from the directory
// open on from (AT_FDCWD: from the root through the working directory), the
// file there judged (open_entry), and a link there followed in its turn from
// the directory that holds it, as far as GEN_WALK_MAX_LINKS links. The
// descriptor, or -1 with the reason in *error: a file refused at the end of
// a link is named ("leads to PATH, which is ...").
int open_judged(int from, const char* path, int flags, std::string* error) {
    if (path == nullptr || *path == '\0') {
        *error = "no file name given";
        return -1;
    }
    std::string current = path;
    int dir = from;
    // One count of the links followed, on the way and at the end, for the
    // whole open.
    gen_walk_result walk;
    for (bool followed = false;; followed = true) {
        char name[NAME_MAX + 1];
        const int next = gen_walk_to_parent_at(dir, current.c_str(), name, sizeof name, &walk);
        if (dir != from) close(dir);
        if (next < 0) {
            *error = walk_reason(walk);
            return -1;
        }
        dir = next;
        std::string link;
        const int fd = open_entry(dir, name, flags, error, &link);
        if (fd >= 0 || link.empty() || ++walk.links > GEN_WALK_MAX_LINKS) {
            close(dir);
            if (!link.empty()) *error = strerror(ELOOP);
            // Where a link led, the file there is named; one that is not
            // there is missing as the named file would be.
            if (fd < 0 && link.empty() && followed && *error != "does not exist")
                *error = "leads to " + std::string(walk.level) + (strcmp(walk.level, "/") == 0 ? "" : "/") + name +
                         ", which " + *error;
            return fd;
        }
        // The link's text leads on from the directory that holds it.
        current = link;
    }
}

}  // namespace

FILE* open_input_file_at(int dir_fd, const char* name, std::string* error) {
    const int fd = open_judged(dir_fd, name, kReadFlags, error);
    return fd >= 0 ? stream(fd, error) : nullptr;
}

namespace {

// The watchers of the files open_judged_input_file opens, and the
// permission bits and group of each of those files (each pair once).
struct JudgedInputs {
    std::mutex lock;
    std::vector<std::pair<gen_judged_input_seen, void*>> watchers;
    std::vector<std::pair<u32, u32>> seen;
};

JudgedInputs& judged_inputs() {
    static JudgedInputs* inputs = new JudgedInputs;  // never destroyed: opens may come at exit
    return *inputs;
}

void tell_judged_input(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    JudgedInputs& in = judged_inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    const std::pair<u32, u32> file(u32(st.st_mode & 0777), u32(st.st_gid));
    for (const auto& f : in.seen)
        if (f == file) return;
    in.seen.push_back(file);
    for (const auto& w : in.watchers) w.first(w.second, file.first, file.second);
}

}  // namespace

void gen_judged_inputs_watch(gen_judged_input_seen seen, void* ctx) {
    JudgedInputs& in = judged_inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    in.watchers.emplace_back(seen, ctx);
    for (const auto& f : in.seen) seen(ctx, f.first, f.second);
}

void gen_judged_inputs_unwatch(gen_judged_input_seen seen, void* ctx) {
    JudgedInputs& in = judged_inputs();
    std::lock_guard<std::mutex> hold(in.lock);
    for (size_t i = 0; i < in.watchers.size(); ++i)
        if (in.watchers[i].first == seen && in.watchers[i].second == ctx) {
            in.watchers.erase(in.watchers.begin() + std::ptrdiff_t(i));
            return;
        }
}

FILE* open_judged_input_file(const char* path, std::string* error) {
    std::string current = path != nullptr ? path : "";
    if (!current.empty() && gen_vp_active()) {
        if (char* resolved = V_resolve(path, V_PURPOSE_READ)) {
            current = resolved;
            gen_delete(resolved);
        }
    }
    const int fd = open_judged(AT_FDCWD, current.c_str(), kReadFlags, error);
    if (fd >= 0) tell_judged_input(fd);
    return fd >= 0 ? stream(fd, error) : nullptr;
}

int gen_input_mark_at(int dir_fd, const char* name, struct stat* st, std::string* error) {
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0 || fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        *error = strerror(errno);
        return -1;
    }
    if (!gen_dir_stat_shared(&dir)) return 1;
    // Judged as a file read there is, a link that may be trusted by where
    // it leads; nothing is opened.
    const int fd = open_judged(dir_fd, name, kLookFlags, error);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    if (*error != "does not exist") return -1;
    if (!S_ISLNK(st->st_mode)) return 0;  // removed meanwhile
    *error = "is a symbolic link that leads nowhere";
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
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        *error = known ? gen_not_regular_reason(st.st_mode) : strerror(errno);
        close(fd);
        return nullptr;
    }
    return stream(fd, error);
}
