// Opening the files a user names: regular files only.
#include "base/gen_input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_viewpath.h"

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

}  // namespace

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
        const char* kind = kindOf(st.st_mode);
        *error = kind != nullptr ? std::string("is ") + kind + ", not a regular file" : "is not a regular file";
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
