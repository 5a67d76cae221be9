// Temporary directory, temporary names and exclusive temporary files.
#include "base/gen_tmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"

gen_tmpdir_fn_t gen_tmpdir_hook = gen_tmpdir;

namespace {

const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
const char kTemplate[] = "tw_XXXXXXXxxxx.yyy";
const int kPidPlaces = 7;
const int kCounterLimit = 0xFFFFF;

const char* g_tmpdir = nullptr;
bool g_tmpdir_owned = false;
int g_name_counter = 0;
const char* g_second_dir = nullptr;

bool readable_dir(const char* dir) { return dir && *dir && gen_vp_access_read(dir, 3) == 0; }

const char* skip_dot(const char* ext) { return ext && *ext == '.' ? ext + 1 : ext; }

// Raises the process-wide counter (1 .. 0xFFFFF, then 1 again) and writes it
// in base 32 without leading zeros, followed by '.'. Returns the length.
int next_counter_text(char* out) {
    if (++g_name_counter > kCounterLimit) g_name_counter = 1;
    int n = 0;
    bool started = false;
    for (int shift = 15; shift >= 0; shift -= 5) {
        int d = (g_name_counter >> shift) & 31;
        if (d || started || shift == 0) {
            out[n++] = kDigits[d];
            started = true;
        }
    }
    out[n++] = '.';
    out[n] = 0;
    return n;
}

// One base name being varied: the fixed head (directory and, for the
// template form, "tw_" and the process id) and room for the varying tail.
struct Base {
    char* text = nullptr;  // head + tail, NUL-terminated
    size_t head = 0;       // length of the fixed part
};

// Builds the first base of dir. The builder form starts with the name as it
// stands; the template form starts with the first counter (written later).
void make_base(Base* b, const char* dir, const char* builder) {
    char* joined;
    if (builder) {
        joined = gen_path_join(dir, builder);
    } else {
        joined = gen_path_join(dir, kTemplate);
    }
    size_t len = strlen(joined);
    // Room for the counter tail ("vvvv." and NUL) in either form.
    b->text = static_cast<char*>(gen_new(len + 8));
    memcpy(b->text, joined, len + 1);
    gen_delete(joined);
    if (builder) {
        if (len == 0 || b->text[len - 1] != '.') {
            b->text[len++] = '.';
            b->text[len] = 0;
        }
        // The counter replaces the whole base name.
        const char* last = gen_path_basename(b->text);
        b->head = last ? static_cast<size_t>(last - b->text) : 0;
    } else {
        // The template's last component begins with "tw_"; its seven X
        // places get the process id, most significant digit first.
        char* name = b->text + len - (sizeof(kTemplate) - 1);
        u32 pid = static_cast<u32>(gen_getpid());
        for (int i = 0; i < kPidPlaces; ++i) name[3 + i] = kDigits[(pid >> (30 - 5 * i)) & 31];
        b->head = static_cast<size_t>(name + 3 + kPidPlaces - b->text);
        b->text[b->head] = 0;
    }
}

void set_tail(Base* b, const char* tail) { strcpy(b->text + b->head, tail); }

// Writes base + '.'-less extension into out (caller buffer of
// GEN_TMPNAM_BUFSIZE bytes, or an allocated one of cap bytes).
bool compose(char* out, size_t cap, const char* base, const char* ext) {
    size_t lb = strlen(base);
    size_t le = ext ? strlen(ext) : 0;
    if (lb + le + 1 > cap) return false;
    memcpy(out, base, lb);
    if (le) memcpy(out + lb, ext, le);
    out[lb + le] = 0;
    return true;
}

}  // namespace

const char* gen_tmpdir(const char* hint) {
    if (g_tmpdir && !hint) return g_tmpdir;
    if (g_tmpdir_owned) gen_delete(const_cast<char*>(g_tmpdir));
    g_tmpdir = nullptr;
    g_tmpdir_owned = false;
    const char* tmp = gen_getenv_nonempty("TMP");
    const char* temp = gen_getenv_nonempty("TEMP");
    const char* tmpdir = gen_getenv_nonempty("TMPDIR");
    if (readable_dir(tmp)) {
        g_tmpdir = tmp;
    } else if (readable_dir(temp)) {
        g_tmpdir = temp;
    } else if (readable_dir(hint)) {
        g_tmpdir = gen_strdup(hint);
        g_tmpdir_owned = true;
    } else if (readable_dir(tmpdir)) {
        g_tmpdir = tmpdir;
    } else if (access("/tmp", 0) == 0) {
        g_tmpdir = "/tmp";
    } else {
        g_tmpdir = gen_dot_dir();
    }
    // Environment values may change under us; keep a copy of our own.
    if (!g_tmpdir_owned) {
        g_tmpdir = gen_strdup(g_tmpdir);
        g_tmpdir_owned = true;
    }
    return g_tmpdir;
}

char* gen_tmpnam_core(const char* dir, char* out1, const char* ext1, char* out2, const char* ext2,
                      char* out3, const char* ext3) {
    ext1 = skip_dot(ext1);
    ext2 = skip_dot(ext2);
    ext3 = skip_dot(ext3);
    const char* second = g_second_dir;
    g_second_dir = nullptr;
    const char* builder = gen_getenv_nonempty("BUILDER_TEMPORARY_NAME");

    Base b1, b2;
    make_base(&b1, dir, builder);
    make_base(&b2, second ? second : dir, builder);

    bool allocated = out1 == nullptr;
    size_t cap1 = GEN_TMPNAM_BUFSIZE;
    if (allocated) {
        cap1 = strlen(b1.text) + 8 + (ext1 ? strlen(ext1) : 0);
        out1 = static_cast<char*>(gen_new(cap1));
    }
    bool done1 = false, done2 = out2 == nullptr, done3 = out3 == nullptr;
    bool fits = true;
    bool first_as_is = builder != nullptr;
    for (int tries = 0; fits && tries < kCounterLimit;) {
        if (first_as_is) {
            first_as_is = false;
        } else {
            char tail[8];
            next_counter_text(tail);
            set_tail(&b1, tail);
            set_tail(&b2, tail);
            ++tries;
        }
        if (!done1) {
            if (!compose(out1, cap1, b1.text, ext1)) {
                fits = false;
                break;
            }
            if (gen_file_exists(out1)) continue;
            done1 = true;
        }
        if (!done2) {
            if (!compose(out2, GEN_TMPNAM_BUFSIZE, b2.text, ext2)) {
                fits = false;
                break;
            }
            if (gen_file_exists(out2)) continue;
            done2 = true;
        }
        if (out3) {
            if (!compose(out3, GEN_TMPNAM_BUFSIZE, b1.text, ext3)) {
                fits = false;
                break;
            }
            if (gen_file_exists(out3)) continue;
            done3 = true;
        }
        break;
    }
    gen_delete(b1.text);
    gen_delete(b2.text);
    if (done1 && done2 && done3) return out1;
    if (allocated) gen_delete(out1);
    return nullptr;
}

char* gen_tmpnam_in_tmpdir(const char* hint, char* out1, const char* ext1, char* out2,
                           const char* ext2, char* out3, const char* ext3) {
    const char* dir = gen_tmpdir_hook(hint);
    return gen_tmpnam_core(dir, out1, ext1, out2, ext2, out3, ext3);
}

char* gen_tmpnam(const char* hint, char* out, const char* ext) {
    return gen_tmpnam_in_tmpdir(hint, out, ext, nullptr, nullptr, nullptr, nullptr);
}

char* gen_tmpnam_pair(const char* hint, char* out1, const char* ext1, const char* dir2,
                      const char* ext2) {
    char second[GEN_TMPNAM_BUFSIZE];
    const char* dir = gen_tmpdir_hook(hint);
    g_second_dir = dir2;
    char* r = gen_tmpnam_core(dir, out1, ext1, second, ext2, nullptr, nullptr);
    g_second_dir = nullptr;
    return r;
}

char* gen_tmpnam_beside(const char* file, const char* ext) {
    if (!file) return gen_tmpnam_in_tmpdir(nullptr, nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    char* dir = gen_path_dirname(file);
    char* r = gen_tmpnam_core(dir, nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    gen_delete(dir);
    return r;
}

char* gen_tmp_subdir_name(const char* hint) {
    char name[16];
    static const char hex[] = "0123456789ABCDEF";
    u32 pid = static_cast<u32>(gen_getpid()) & 0xFFFF;
    name[0] = 't';
    name[1] = 'w';
    for (int i = 0; i < 4; ++i) name[2 + i] = hex[(pid >> (12 - 4 * i)) & 15];
    name[6] = 'a';
    name[7] = 'a';
    name[8] = 0;
    char* path = gen_path_join(gen_tmpdir_hook(hint), name);
    size_t len = strlen(path);
    char* hi = path + len - 2;
    char* lo = path + len - 1;
    auto advance = [](char* c) {
        if (*c == 'z') {
            *c = '0';
        } else if (*c == '9') {
            *c = 'a';
        } else {
            ++*c;
        }
    };
    gen_stat64_t st;
    while (gen_stat64(path, &st) == 0) {
        if (*lo == '9' && *hi == '9') {
            gen_delete(path);
            return nullptr;
        }
        if (*lo == '9') advance(hi);
        advance(lo);
    }
    return path;
}

char* gen_make_tmp_subdir(const char* hint, int mode) {
    char* path = gen_tmp_subdir_name(hint);
    if (!path) return nullptr;
    if (gen_mkdir_at(AT_FDCWD, path, mode) != 0) {
        gen_delete(path);
        return nullptr;
    }
    return path;
}

namespace {

// Fills the trailing X characters (at least six) with random letters and
// digits, choosing a name that does not exist. False when the template has
// too few X characters or no free name turned up.
bool fill_template(int dir_fd, char* tmpl) {
    static const char chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Output files of several threads take their temporary names here.
    static std::mutex rng_lock;
    static std::mt19937_64 rng{std::random_device{}() ^ (static_cast<u64>(getpid()) << 32)};
    size_t len = strlen(tmpl);
    size_t xs = 0;
    while (xs < len && tmpl[len - 1 - xs] == 'X') ++xs;
    if (xs < 6) {
        errno = EINVAL;
        return false;
    }
    char* place = tmpl + len - xs;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(rng_lock);
            for (size_t i = 0; i < xs; ++i) place[i] = chars[rng() % (sizeof(chars) - 1)];
        }
        struct stat st;
        if (fstatat(dir_fd, tmpl, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno == ENOENT) return true;
        err = errno;  // a directory that cannot be searched: no name will do
        break;
    }
    errno = err;
    return false;
}

}  // namespace

int gen_mkstemp(char* tmpl) { return gen_mkstemp_mode(tmpl, O_RDWR, 0600); }

int gen_mkstemp_mode(char* tmpl, int flags, int mode) {
    if (!tmpl) {
        errno = EINVAL;
        return -1;
    }
    // The directory is walked to once (another user's level on the way is
    // refused), and the name is chosen and the file made in it.
    char name[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(tmpl, name, sizeof name, nullptr);
    if (dir < 0) return -1;
    char* slash = strrchr(tmpl, '/');
    const int fd = gen_mkstemp_at(dir, slash ? slash + 1 : tmpl, flags, mode);
    const int err = errno;
    close(dir);
    errno = err;
    return fd;
}

int gen_mkstemp_at(int dir_fd, char* tmpl, int flags, int mode) {
    if (!tmpl) {
        errno = EINVAL;
        return -1;
    }
    char* saved = gen_strdup(tmpl);
    int fd = -1;
    int err = EEXIST;
    for (int tries = 0; tries < 3; ++tries) {
        if (!fill_template(dir_fd, tmpl)) {
            err = errno;  // no free name, or a directory that cannot be searched
            strcpy(tmpl, saved);
            break;
        }
        // As gen_open: an interrupted open is made again, at most 10 more
        // times; the file is made owner-only and then given mode's bits.
        for (int i = 0; i <= 10; ++i) {
            fd = openat(dir_fd, tmpl, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0700);
            if (fd >= 0 || errno != EINTR) break;
        }
        if (fd >= 0) {
            gen_widen_made(fd, dir_fd, tmpl, u32(mode));
            break;
        }
        err = errno;
        strcpy(tmpl, saved);
        if (err != EEXIST) break;  // another try would fail the same way
    }
    gen_delete(saved);
    if (fd < 0) errno = err;
    return fd;
}

FILE* gen_mkstemp_fopen(char* tmpl, const char* mode) {
    int fd = gen_mkstemp(tmpl);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode ? mode : "w+");
    if (!f) close(fd);
    return f;
}
