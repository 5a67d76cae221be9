// Opening the files a user names: regular files only.
#include "base/gen_input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = gen_not_regular_reason(st.st_mode);
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        *error = strerror(errno);
        close(fd);
    }
    return f;
}
