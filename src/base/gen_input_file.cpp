// Opening the files a user names: regular files only.
#include "base/gen_input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_viewpath.h"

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

// The stream over fd (opened non-blocking) when it is a regular file, and
// with own_only one of the effective user's; null with the reason in
// *error, fd closed.
FILE* input_stream(int fd, bool own_only, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
    } else if (own_only && st.st_uid != geteuid()) {
        *error = "is " + user_text(st.st_uid) + " in a directory that others can write, who may have put it there";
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

}  // namespace

FILE* open_input_file_at(int dir_fd, const char* name, std::string* error) {
    if (name == nullptr || *name == '\0') {
        *error = "no file name given";
        return nullptr;
    }
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0) {
        *error = strerror(errno);
        return nullptr;
    }
    const bool writable_by_others = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // the checks on what was opened refuse it before anything is read.
    const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (writable_by_others ? O_NOFOLLOW : 0));
    if (fd < 0) {
        *error = errno == ENOENT ? "does not exist"
                 : errno == ELOOP && writable_by_others
                     ? "is a symbolic link in a directory that others can write, which is not followed: whoever put "
                       "it there chose where it leads"
                     : strerror(errno);
        return nullptr;
    }
    return input_stream(fd, writable_by_others, error);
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
