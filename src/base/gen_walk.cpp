// Walking a path level by level from held directory descriptors.
#include "base/gen_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/gen_file.h"
#include "base/gen_io.h"

namespace {

constexpr size_t kTextSize = 4096;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A level as it stands, whatever it is: a link is opened as the link.
constexpr int kLevelFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Whether entry, found in the directory dir, is another user's where
// others may write (gen_entry_trusted): someone else put it there (or owns
// it there), and decides what lies below it or where it leads. The sticky
// bit changes nothing here: what was opened is judged, so a swap of a level
// of this user's own is seen.
bool level_refused(const struct stat& entry, const struct stat& dir) { return !gen_entry_trusted(&entry, &dir); }

// The resolved text of the levels walked so far, kept for messages in the
// caller's result (nothing is kept without one). Text that does not fit is
// cut; the walk does not depend on it.
struct Shown {
    char* text;
    size_t len = 0;
    size_t lost = 0;  // levels that did not fit
    bool rooted = true;  // the text begins at the root

    explicit Shown(gen_walk_result* out) : text(out ? out->level : nullptr) { root(); }
    void root() {
        lost = 0;
        rooted = true;
        len = 1;
        if (text) text[0] = '/', text[1] = '\0';
    }
    // The walk begins at the directory open on fd: its path as the system
    // tells it now (for messages only), else ".".
    void at(int fd) {
        lost = 0;
        rooted = true;
        len = 1;
        if (!text) return;
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(proc, text, kTextSize - 1);
        rooted = n > 0 && text[0] == '/';
        if (rooted) {
            len = static_cast<size_t>(n);
        } else {
            text[0] = '.';
        }
        text[len] = '\0';
    }
    void push(const char* name) {
        const size_t n = strlen(name);
        const size_t sep = len > 1 || !rooted ? 1 : 0;
        if (lost > 0 || len + sep + n >= kTextSize) {
            ++lost;
            return;
        }
        if (text) {
            if (sep) text[len] = '/';
            memcpy(text + len + sep, name, n + 1);
        }
        len += sep + n;
    }
    void pop() {
        if (lost > 0) {
            --lost;
            return;
        }
        if (!text) return;
        char* slash = strrchr(text, '/');
        len = slash && slash != text ? static_cast<size_t>(slash - text) : 1;
        text[len] = '\0';
    }
};

// Ends a walk: the descriptor (or -1 with errno err, also in out).
int finish(int cur, int err, gen_walk_result* out) {
    if (err == 0) {
        if (out) out->err = 0;
        return cur;
    }
    if (cur >= 0) close(cur);
    if (out) out->err = err;
    errno = err;
    return -1;
}

// The directory cur is now the one named by fd (already judged).
void descend(int& cur, struct stat& cur_st, int fd, const struct stat& st) {
    close(cur);
    cur = fd;
    cur_st = st;
}

// The directory name from the directory open on at, held by the walk, with
// what it is in *st: the root, or a directory the caller holds opened anew.
int open_start(int at, const char* name, struct stat* st) {
    const int fd = openat(at, name, kDirFlags);
    if (fd >= 0 && fstat(fd, st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int open_root(struct stat* st) { return open_start(AT_FDCWD, "/", st); }

// Whether the directory open on fd (what it is in st) may be trusted where
// it stands now: each level from it up to the root belongs, in the
// directory above it, to an owner gen_entry_trusted trusts. A ".." leads to
// wherever the directory it climbs from stands now, and one that its group
// may write can be moved by any of the group into a directory of theirs
// (the directory a walk starts from included): what lies above is judged
// again, not taken as judged on the way down. 0 when it may, else the
// errno (EEXIST for a level refused, its descriptor then in *refused for
// the caller to name and close).
int judge_above(int fd, const struct stat& st, int* refused) {
    struct stat root;
    if (stat("/", &root) != 0) return errno;
    int level = openat(fd, ".", kDirFlags);
    struct stat level_st = st;
    for (int depth = 0; level >= 0; ++depth) {
        if (level_st.st_dev == root.st_dev && level_st.st_ino == root.st_ino) break;
        if (depth > 2048) {  // deeper than any path can be written
            close(level);
            return ELOOP;
        }
        struct stat up_st;
        const int up = openat(level, "..", kDirFlags);
        if (up < 0 || fstat(up, &up_st) != 0) {
            const int err = errno;
            if (up >= 0) close(up);
            close(level);
            return err;
        }
        if (!gen_entry_trusted(&level_st, &up_st)) {
            close(up);
            *refused = level;
            return EEXIST;
        }
        close(level);
        level = up;
        level_st = up_st;
    }
    if (level < 0) return errno;
    close(level);
    return 0;
}

// gen_walk_dir_n, a relative path walked from the directory open on from
// (AT_FDCWD: from the root through the working directory), links counted on
// from links_before.
int walk(int from, const char* path, size_t len, int make, int mode, gen_walk_result* out, int links_before) {
    if (out) {
        out->links = links_before;
        out->err = 0;
        out->refused = out->at_name = out->through_link = out->made = false;
        out->level[0] = '\0';
    }
    if (!path || len == 0) return finish(-1, ENOENT, out);
    // The path still to walk lies at the end of rest, which it leaves only
    // at the front: the text of a link takes the place of the link's name,
    // so the tail (and the mark of where link texts end) stays in place.
    char rest[kTextSize];
    if (len >= sizeof rest) return finish(-1, ENAMETOOLONG, out);
    size_t start = sizeof rest - 1 - len;
    memcpy(rest + start, path, len);
    rest[sizeof rest - 1] = '\0';
    if (memchr(rest + start, '\0', len)) return finish(-1, EINVAL, out);
    const bool from_dir = path[0] != '/' && from != AT_FDCWD;
    if (path[0] != '/' && !from_dir) {
        // The working directory's levels are judged as well: the walk
        // begins at the root with the working directory's path in front.
        if (start < 2 || !getcwd(rest, start - 1)) return finish(-1, errno == ERANGE ? ENAMETOOLONG : errno, out);
        const size_t c = strlen(rest);
        if (c == 0 || rest[0] != '/') return finish(-1, ENOENT, out);  // unreachable working directory
        rest[start - 1] = '/';
        memmove(rest + start - 1 - c, rest, c);
        start -= 1 + c;
    }
    size_t link_end = 0;  // rest[start, link_end) came from links
    int links = links_before, races = 0;
    bool final_phase = false;
    Shown shown(out);
    struct stat cur_st;
    // A directory that the caller holds is where its own walk ended: its
    // levels were judged then.
    int cur = from_dir ? open_start(from, ".", &cur_st) : open_root(&cur_st);
    if (cur < 0) return finish(-1, errno, out);
    if (from_dir) shown.at(from);

    for (;;) {
        while (rest[start] == '/') ++start;
        if (rest[start] == '\0') return finish(cur, 0, out);
        const size_t cs = start;
        size_t ce = cs;
        while (rest[ce] != '\0' && rest[ce] != '/') ++ce;
        size_t after = ce;
        while (rest[after] == '/') ++after;
        const bool last_level = rest[after] == '\0';
        const bool from_link = cs < link_end;
        // The path's own last name (link texts only ever come in front of
        // the path's own text): it, and what it leads to, are described as
        // that name.
        if (!from_link && last_level) final_phase = true;
        if (ce - cs > 255) {
            shown.push("...");
            if (out) out->at_name = final_phase;
            return finish(cur, ENAMETOOLONG, out);
        }
        const char saved = rest[ce];
        rest[ce] = '\0';
        const char* name = rest + cs;
        if (strcmp(name, ".") == 0) {
            rest[ce] = saved;
            start = ce;
            continue;
        }
        if (strcmp(name, "..") == 0) {
            // The level above, judged as it stands now up to the root.
            struct stat st;
            const int fd = openat(cur, "..", kDirFlags);
            rest[ce] = saved;
            if (fd < 0 || fstat(fd, &st) != 0) {
                const int err = errno;
                if (fd >= 0) close(fd);
                return finish(cur, err, out);
            }
            int refused = -1;
            if (const int err = judge_above(fd, st, &refused); err != 0) {
                close(fd);
                if (refused >= 0) {
                    shown.at(refused);
                    close(refused);
                    if (out) out->refused = true;
                }
                return finish(cur, err, out);
            }
            descend(cur, cur_st, fd, st);
            shown.pop();
            start = ce;
            continue;
        }
        if (out && final_phase) out->at_name = true;
        // The name is opened as it stands (a link as the link itself), and
        // what was opened is judged and used: a link is read through its
        // own descriptor, so that a link put in its place after the look
        // is not followed for the one judged.
        const int at = openat(cur, name, kLevelFlags);
        struct stat st;
        if (at < 0 || fstat(at, &st) != 0) {
            const int err = errno;
            if (at >= 0) close(at);
            const bool may_make = !from_link && (make == GEN_WALK_MAKE_ALL || (make == GEN_WALK_MAKE_LAST && last_level));
            if (err != ENOENT || !may_make) {
                shown.push(name);
                rest[ce] = saved;
                return finish(cur, err, out);
            }
            // Made 0700 and then widened to mode (gen_mkdir_at).
            const bool made = gen_mkdir_at(cur, name, mode) == 0;
            if (!made && errno != EEXIST) {
                const int mkerr = errno;
                shown.push(name);
                rest[ce] = saved;
                return finish(cur, mkerr, out);
            }
            // Made (or made by someone else meanwhile): looked at again.
            if (out && made && last_level) out->made = true;
            rest[ce] = saved;
            if (!made && ++races > GEN_WALK_MAX_RACES) return finish(cur, EAGAIN, out);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (level_refused(st, cur_st)) {
                close(at);
                shown.push(name);
                if (out) out->refused = true;
                rest[ce] = saved;
                return finish(cur, EEXIST, out);
            }
            // From here on the path's last name is what the link leads to.
            if (out && final_phase) out->through_link = true;
            if (out) out->links = links + 1;
            if (++links > GEN_WALK_MAX_LINKS) {
                close(at);
                shown.push(name);
                rest[ce] = saved;
                return finish(cur, ELOOP, out);
            }
            // The link's text is read into the free room before its name
            // and then takes the name's place.
            const ssize_t n = cs > 1 ? readlinkat(at, "", rest, cs - 1) : -1;
            const int err = n < 0 && cs > 1 ? errno : ENAMETOOLONG;
            close(at);
            if (n <= 0 || static_cast<size_t>(n) >= cs - 1) {
                shown.push(name);
                rest[ce] = saved;
                return finish(cur, n == 0 ? ENOENT : err, out);
            }
            rest[ce] = saved;
            const size_t target = static_cast<size_t>(n);
            memmove(rest + ce - target, rest, target);
            start = ce - target;
            if (link_end < ce) link_end = ce;
            if (rest[start] == '/') {
                close(cur);
                cur = open_root(&cur_st);
                if (cur < 0) return finish(-1, errno, out);
                shown.root();
            }
            continue;
        }
        close(at);
        if (!S_ISDIR(st.st_mode)) {
            shown.push(name);
            rest[ce] = saved;
            return finish(cur, ENOTDIR, out);
        }
        // A directory is opened as one (which mounts what an automounter
        // keeps there) and judged by what was opened.
        const int fd = openat(cur, name, kDirFlags);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode)) {
            const int err = errno;
            if (fd >= 0) close(fd);
            // Swapped between the look and the open: looked at again.
            if ((fd >= 0 || err == ENOENT || err == ENOTDIR || err == ELOOP) && ++races <= GEN_WALK_MAX_RACES) {
                rest[ce] = saved;
                continue;
            }
            shown.push(name);
            rest[ce] = saved;
            return finish(cur, fd >= 0 ? EAGAIN : err, out);
        }
        if (level_refused(opened, cur_st)) {
            close(fd);
            shown.push(name);
            if (out) out->refused = true;
            rest[ce] = saved;
            return finish(cur, EEXIST, out);
        }
        descend(cur, cur_st, fd, opened);
        shown.push(name);
        rest[ce] = saved;
        start = ce;
    }
}

}  // namespace

extern "C" {

int gen_walk_dir_n(const char* path, size_t len, int make, int mode, gen_walk_result* out) {
    return walk(AT_FDCWD, path, len, make, mode, out, 0);
}

int gen_walk_dir(const char* path, int make, int mode, gen_walk_result* out) {
    return gen_walk_dir_n(path, path ? strlen(path) : 0, make, mode, out);
}

int gen_walk_to_parent(const char* path, char* name, size_t name_size, gen_walk_result* out) {
    if (out) out->links = 0;
    return gen_walk_to_parent_at(AT_FDCWD, path, name, name_size, out);
}

int gen_walk_to_parent_at(int dir_fd, const char* path, char* name, size_t name_size, gen_walk_result* out) {
    if (!path || !*path) {
        if (out) out->err = ENOENT;
        errno = ENOENT;
        return -1;
    }
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/') --begin;
    const size_t n = end - begin;
    int err = 0;
    if (n == 0 || (n == 1 && path[begin] == '.') || (n == 2 && path[begin] == '.' && path[begin + 1] == '.'))
        err = EISDIR;
    else if (n >= name_size)
        err = ENAMETOOLONG;
    if (err != 0) {
        if (out) {
            out->err = err;
            out->refused = out->through_link = out->made = false;
            out->at_name = true;
            snprintf(out->level, sizeof out->level, "%s", path);
        }
        errno = err;
        return -1;
    }
    memcpy(name, path + begin, n);
    name[n] = '\0';
    // The directory part keeps its last separator: "/x" is walked from "/".
    const int links = out ? out->links : 0;
    return begin == 0 ? walk(dir_fd, ".", 1, GEN_WALK_EXISTING, 0, out, links)
                      : walk(dir_fd, path, begin, GEN_WALK_EXISTING, 0, out, links);
}

void gen_walk_explain(const gen_walk_result* r, char* out, size_t size) {
    if (!out || size == 0) return;
    if (!r) {
        out[0] = '\0';
        return;
    }
    if (r->refused && r->at_name && !r->through_link)
        snprintf(out, size, "%s", gen_open_output_reason(EEXIST));
    else if (r->refused)
        snprintf(out, size, "%s %s", r->level, gen_planted_level_reason);
    else if (r->at_name && r->through_link && r->err == ENOENT)
        snprintf(out, size, "it is a symbolic link that leads nowhere");
    else if (r->at_name && r->through_link && r->err == ENOTDIR)
        snprintf(out, size, "it is a symbolic link to something other than a directory");
    else if (r->at_name && r->err == ENOTDIR)
        snprintf(out, size, "it is not a directory");
    else
        snprintf(out, size, "%s", strerror(r->err != 0 ? r->err : EIO));
}

}  // extern "C"
