// The view-path layer: the view root and its further trees as one directory tree.
#include "base/gen_viewpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_path_internal.h"
#include "base/gen_str.h"

namespace {

// Process-wide state of the view. trees[0] is the view root and trees[1..count-1] are the further
// trees, searched in that order; in redirect mode the trees are read instead as pairs (0,1), (2,3)
// and so on. active is set only by gen_viewpathing, and only when at least one tree was read and
// the working directory was found. list_read keeps V_get_vpath from reading the list twice until
// V_reset clears it.
struct ViewState {
    bool active = false;
    int mode = GEN_VP_OFF;
    // True in SLOW mode. Write-only opens then count as read-write, so a file found only in a
    // further tree is copied into the root before it is written.
    bool write_copies = true;
    bool debug = false;
    // Taken from TWK_VP_XSW. Bit 1 makes V_get_vpath ignore an alternate root.
    int xsw_flags = 0;
    bool redirect_mode = false;
    bool list_read = false;
    // Allocated once with V_MAX_TREES slots. Slots 0..count-1 hold new strings from gen_full_path.
    char** trees = nullptr;  // V_MAX_TREES slots
    int count = 0;
    char* root_as_resolved = nullptr;
    // The first list entry as written, kept when it is absolute and differs from its resolved
    // form. V_relative_to_root also accepts names under this spelling.
    char* alternate_root = nullptr;
    // The working directory as the layer tracks it: from getcwd at start, then updated by
    // V_set_cwd. Relative names are joined to it.
    char* cwd = nullptr;
    // A copy of the tree list, cut in place at its separators while it is parsed.
    char list_text[V_BUFFER_SIZE];
};

// The only instance; nothing here locks it.
ViewState g_vp;

// Both separators are accepted, so a tree matches a name that spells its separators either way.
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, so the comparison does not depend on the locale.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void report(u32 code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_message_hook(code, format, args);
    va_end(args);
}

// A missing file or a non-directory component means "try the next tree". Any other error stops the
// search there.
bool missing_errno(int e) { return e == ENOENT || e == ENOTDIR; }

// The name with the root marker ('^' or "^/...") expanded; only while active.
std::string expand_root(const char* path) {
    // Only '^' alone or '^' followed by a separator counts; "^abc" is left as is. Examples: "^"
    // gives trees[0]; "^//src/x" skips both slashes and joins "src/x" to trees[0]. path must not
    // be null.
    if (gen_vp_active() && path[0] == '^' && (path[1] == '\0' || is_sep(path[1]))) {
        const char* rest = path + 1;
        while (is_sep(*rest)) ++rest;
        if (*rest == '\0') return g_vp.trees[0];
        char* joined = gen_path_join(g_vp.trees[0], rest);
        std::string result(joined);
        gen_delete(joined);
        return result;
    }
    return path;
}

std::string join_tree(int i, const char* rel) {
    char* joined = gen_path_join(g_vp.trees[i], rel);
    std::string result(joined);
    gen_delete(joined);
    return result;
}

// Canonical form of a '/' path: no empty or "." components, ".." folded into
// the component before it (and dropped directly under the root). False, with
// the text unchanged, when it has more than V_MAX_COMPONENTS components.
bool normalise_slash_path(std::string& path) {
    // Example: "/a/./b/../c//" becomes "/a/c", and "../x/.." becomes "..". "/.." becomes "/"
    // because ".." is dropped under the root. An empty text becomes ".".
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t components = 0;
    size_t i = 0;
    // The loop runs through i == size so that a last component with no trailing '/' is still
    // taken.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) {
            // Components are counted before "." and ".." are folded. parts is separate from path,
            // so a false return leaves path untouched.
            if (++components > size_t(V_MAX_COMPONENTS)) return false;
            std::string comp = path.substr(i, j - i);
            if (comp == "..") {
                if (!parts.empty() && parts.back() != "..") {
                    parts.pop_back();
                } else if (!absolute) {
                    parts.push_back(comp);
                }
            } else if (comp != ".") {
                parts.push_back(comp);
            }
        }
        i = j + 1;
    }
    std::string out;
    if (absolute) out.push_back('/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k].data(), parts[k].size());
    }
    if (out.empty()) out.push_back('.');
    path.swap(out);
    return true;
}

// Where tree (as stored) contains name: the rest after the tree and its
// separators ("" for the tree itself), or npos. Letters compare
// case-insensitively only under the Windows path forms.
size_t tree_prefix(const char* tree, const char* name, bool any_case) {
    // Example: tree "/v/root" and name "/v/root//src/a.c" give 9, and the rest is "src/a.c". Name
    // "/v/rootx" gives npos, because the match must end at a separator. Tree "/" with name "/usr"
    // gives 1, since the tree already ends in a separator.
    size_t n = std::strlen(tree);
    for (size_t i = 0; i < n; ++i) {
        char a = tree[i], b = name[i];
        if (b == '\0') return std::string::npos;
        bool same = (is_sep(a) && is_sep(b)) || a == b || (any_case && ascii_lower(a) == ascii_lower(b));
        if (!same) return std::string::npos;
    }
    if (name[n] != '\0' && !is_sep(name[n]) && !(n > 0 && is_sep(tree[n - 1]))) {
        return std::string::npos;
    }
    while (is_sep(name[n])) ++n;
    return n;
}

// Parents of name missing in the view root but present in the view are
// created there, outermost first. 0 when the parent exists afterwards.
int make_parent_in_root(const char* name) {
    // access checks the real file system (the root side), and gen_vp_access checks the whole view.
    // A parent that is missing in both gives -1.
    char* parent = gen_path_dirname(name);
    if (!parent) return 0;
    int rc = 0;
    if (::access(parent, F_OK) != 0) {
        if (gen_vp_access(parent, 0) != 0) {
            rc = -1;
        } else if (std::strcmp(parent, name) == 0) {
            rc = -1;
        } else {
            // Outer directories are made before inner ones. V_mkdir_like takes each one's mode
            // from its copy in the view.
            rc = make_parent_in_root(parent);
            if (rc == 0) rc = V_mkdir_like(parent);
        }
    }
    gen_delete(parent);
    return rc;
}

// Copies a file that exists only in a further tree into the view root.
int copy_up(const char* name) {
    if (make_parent_in_root(name) != 0) return -1;
    // The name is missing in the root, so this read-only open resolves to the first further tree
    // that has it.
    int in = gen_vp_open_resolved(name, O_RDONLY, 0);
    if (in < 0) return -1;
    gen_stat64_t rec;
    // The source's permission bits are used, or 0644 when fstat fails. Adding 0222 keeps the copy
    // writable for the write that follows.
    u32 mode = gen_fstat64(in, &rec) == 0 ? (rec.mode & 07777) : 0644;
    int out = gen_open(name, O_WRONLY | O_CREAT | O_TRUNC, int(mode | 0222));
    bool ok = out >= 0;
    if (ok) {
        char buf[8192];
        for (;;) {
            i64 n = gen_read(in, buf, sizeof buf);
            // A read that fails with EINVAL or EINTR is tried again; any other failure ends the
            // copy.
            if (n < 0 && (errno == EINVAL || errno == EINTR)) continue;
            if (n == 0) break;
            if (n < 0) {
                ok = false;
                break;
            }
            i64 done = 0;
            while (done < n) {
                i64 w = gen_write(out, buf + done, n - done);
                if (w < 0 && (errno == EINVAL || errno == EINTR)) continue;
                // A write of zero bytes also counts as failure; otherwise the partial-write loop
                // could spin.
                if (w <= 0) {
                    ok = false;
                    break;
                }
                done += w;
            }
            if (!ok) break;
        }
    }
    // errno is saved before the closes, so that they cannot hide the cause of a read or write
    // failure.
    int saved = errno;
    ::close(in);
    // A failing close of the copy turns success into failure. After an earlier failure, that
    // failure's errno is kept.
    if (out >= 0 && ::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (g_vp.debug) gen_info("Copied file to %s", name);
        return 0;
    }
    if (g_vp.debug) {
        errno = saved;
        report(GEN_MSG_FATAL + GEN_MSG_ERRNO, "Unable to copy file to %s", name);
    }
    // The partial copy is removed from the root, so a later lookup falls back to the further tree
    // again.
    if (out >= 0) ::unlink(name);
    errno = saved;
    return -1;
}

// Names opened through the redirection pairs.
std::string resolve_redirect(const char* path) {
    // Redirect mode. The name is made absolute against the tracked cwd. For each pair, its place
    // under the first tree is looked up under the second; a pair whose first tree gives no
    // relative name is skipped. Example: with the pair "/a" "/b", "/a/x.c" gives "/b/x.c" when
    // that exists.
    std::string name = path;
    if (!gen_path_is_absolute(path) && g_vp.cwd) {
        char* joined = gen_path_join(g_vp.cwd, path);
        name = joined;
        gen_delete(joined);
    }
    for (int i = 0; i + 1 < g_vp.count; i += 2) {
        char* rel = gen_path_make_relative(g_vp.trees[i], name.c_str(), false, 3);
        if (!rel) continue;
        std::string candidate = join_tree(i + 1, rel);
        gen_delete(rel);
        errno = 0;
        if (::access(candidate.c_str(), F_OK) == 0) {
            if (g_vp.debug) gen_info("Located file: %s", candidate.c_str());
            return candidate;
        }
        // An error other than "missing" also returns this candidate, so the caller's open reports
        // the real error.
        if (!missing_errno(errno)) return candidate;
    }
    return name;
}

// Purpose of an fopen mode.
int fopen_purpose(const char* mode) {
    // Only r t n b c e and w are recognised. Any other letter ('+', 'a', 'x') makes the purpose
    // read-write. Examples: "rb" is READ; "w" is WRITE in FAST mode and READ_WRITE in SLOW mode;
    // "r+" and "a" are READ_WRITE, so the file is copied up before it is updated.
    bool writing = false;
    for (const char* c = mode; *c; ++c) {
        switch (*c) {
            case 'r':
            case 't':
            case 'n':
            case 'b':
            case 'c':
            case 'e':
                break;
            case 'w':
                writing = true;
                break;
            default:
                return V_PURPOSE_READ_WRITE;
        }
    }
    if (!writing) return V_PURPOSE_READ;
    return g_vp.write_copies ? V_PURPOSE_READ_WRITE : V_PURPOSE_WRITE;
}

// The name as a full path for the containment tests of the chain functions.
std::string full_name(const char* path) {
    std::string name;
    if (gen_vp_active()) {
        name = path;
    } else {
        char* full = gen_full_path(path);
        name = full ? full : "";
        gen_delete(full);
    }
    // Cut to 1023 bytes, the same limit V_get_vpath puts on each tree.
    if (name.size() > 1023) name.resize(1023);
    return name;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Start and state
// ---------------------------------------------------------------------------

void gen_viewpathing(int mode) {
    // Parsed as decimal and only stored here; it is read when the first tree of the list is taken.
    if (const char* xsw = std::getenv("TWK_VP_XSW")) {
        if (*xsw) g_vp.xsw_flags = int(u32(std::strtoul(xsw, nullptr, 10)));
    }
    if (env_set("TWK_VP_DEBUG")) g_vp.debug = true;
    // TWK_VP_OFF overrides any on mode, and then TWK_VP_SLOW turns FAST into SLOW. The debug flag
    // set just above is never cleared.
    if (mode != GEN_VP_OFF && env_set("TWK_VP_OFF")) {
        if (g_vp.debug) {
            gen_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "TWK_VP_OFF");
        }
        mode = GEN_VP_OFF;
    }
    if (mode == GEN_VP_FAST && env_set("TWK_VP_SLOW")) {
        if (g_vp.debug) {
            gen_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "TWK_VP_SLOW");
        }
        mode = GEN_VP_SLOW;
    }
    if (mode == GEN_VP_SLOW || mode == GEN_VP_FAST) {
        if (mode == GEN_VP_SLOW) {
            if (g_vp.debug) gen_info("Viewpathing support is ON (SLOW).");
            g_vp.write_copies = true;
        } else {
            if (g_vp.debug) gen_info("Viewpathing support is ON (FAST).");
            g_vp.write_copies = false;
        }
        g_vp.mode = mode;
        // The tree list is read only once. A later call with an on mode changes only mode and
        // write_copies.
        if (!g_vp.active) {
            int saved = errno;
            V_get_vpath();
            if (g_vp.count >= 1) {
                char cwd[V_BUFFER_SIZE];
                if (::getcwd(cwd, sizeof cwd)) {
                    g_vp.cwd = gen_strdup(cwd);
                    g_vp.active = true;
                } else {
                    gen_warning("Viewpathing stays off: cannot get the working directory");
                }
            }
            // errno is restored because getenv, path resolution and getcwd may change it.
            errno = saved;
        }
        return;
    }
    // An unknown mode is reported through gen_error; the code after it turns the view off and
    // releases its state.
    if (mode != GEN_VP_OFF) gen_error("Illegal viewpath option passed to gen_viewpathing");
    if (g_vp.debug) gen_info("Viewpathing support is OFF.");
    g_vp.mode = GEN_VP_OFF;
    V_reset();
}

// NVPATH is used first; only when it is unset or empty is NVSRPATH used, and that also turns on
// redirect mode. Entries are separated by ':' or ';'. Empty entries are skipped. Entries past
// V_MAX_TREES are ignored.
void V_get_vpath(void) {
    if (g_vp.list_read) return;
    g_vp.list_read = true;
    const char* list = std::getenv("NVPATH");
    if (!list || !*list) {
        const char* sr = std::getenv("NVSRPATH");
        if (!sr || !*sr) return;
        list = sr;
        g_vp.redirect_mode = true;
    }
    size_t len = std::strlen(list);
    // Checked before copying, because list_text holds V_BUFFER_SIZE bytes including the NUL.
    if (len >= size_t(V_BUFFER_SIZE)) {
        // Taking only part of the list would silently change which trees the
        // view holds; refuse it as a whole.
        gen_warning("V_get_vpath:  view path list of %d characters exceeds %d; view-pathing stays off",
                    int(len), V_BUFFER_SIZE - 1);
        g_vp.redirect_mode = false;
        return;
    }
    std::memcpy(g_vp.list_text, list, len + 1);
    if (!g_vp.trees) g_vp.trees = static_cast<char**>(gen_new(sizeof(char*) * V_MAX_TREES));

    bool drives = gen_path_windows_forms();
    char* p = g_vp.list_text;
    while (*p && g_vp.count < V_MAX_TREES) {
        char* start = p;
        // A drive name ("C:/x") keeps its ':'.
        if (drives && (is_alpha(p[0]) || is_digit(p[0])) && p[1] == ':' && is_sep(p[2])) p += 2;
        while (*p && *p != ':' && *p != ';') ++p;
        bool more = *p != '\0';
        *p = '\0';
        const char* rest = more ? p + 1 : p;
        if (*start) {
            // Each entry is resolved to a full path. An entry that does not resolve to an absolute
            // path is warned about and skipped; counting goes on with the next entry.
            char* full = gen_full_path(start);
            if (!full || !gen_path_is_absolute(full)) {
                gen_warning("V_get_vpath:  Cannot resolve vpath node '%s', error near '%s'", start, rest);
                gen_delete(full);
            } else {
                size_t n = std::strlen(full);
                // Each tree is cut to 1023 bytes and loses its trailing separators, except a lone
                // "/". Example: "/v/root//" becomes "/v/root".
                if (n > 1023) full[n = 1023] = '\0';
                while (n > 1 && is_sep(full[n - 1])) full[--n] = '\0';
                g_vp.trees[g_vp.count++] = full;
                if (g_vp.debug) gen_info("Adding viewpath node %d: %s", g_vp.count, full);
                if (g_vp.count == 1) {
                    g_vp.root_as_resolved = gen_strdup(full);
                    // An absolute first entry whose resolved form differs (for example through a
                    // symbolic link) is kept as the alternate root, unless bit 1 of TWK_VP_XSW is
                    // set.
                    if (gen_path_is_absolute(start) && std::strcmp(start, full) != 0) {
                        if (g_vp.xsw_flags & 1) {
                            if (g_vp.debug) gen_info("Ignoring alternate root: %s", start);
                        } else {
                            g_vp.alternate_root = gen_strdup(start);
                            if (g_vp.debug) gen_info("Using alternate root: %s", start);
                        }
                    }
                }
            }
        }
        if (!more) break;
        p = const_cast<char*>(rest);
    }
}

// Releases all the view state. Because list_read is cleared, a later gen_viewpathing call with an
// on mode reads the environment again.
void V_reset(void) {
    if (g_vp.trees) {
        for (int i = 0; i < V_MAX_TREES; ++i) gen_delete(g_vp.trees[i]);
        gen_delete(g_vp.trees);
    }
    gen_delete(g_vp.cwd);
    gen_delete(g_vp.root_as_resolved);
    gen_delete(g_vp.alternate_root);
    g_vp.trees = nullptr;
    g_vp.cwd = nullptr;
    g_vp.root_as_resolved = nullptr;
    g_vp.alternate_root = nullptr;
    g_vp.count = 0;
    g_vp.active = false;
    g_vp.redirect_mode = false;
    // A later start reads the list again.
    g_vp.list_read = false;
}

bool gen_vp_active(void) { return g_vp.active && g_vp.count >= 1; }

const char* gen_vp_getenv_nvpath(void) {
    const char* v = std::getenv("NVPATH");
    return (v && *v) ? v : nullptr;
}

int gen_getviewpathnodes(char*** out) {
    gen_error("[gen_getviewpathnodes]: not implemented");
    if (out) *out = nullptr;
    return 0;
}

int gen_vp_tree_count(void) { return gen_vp_active() ? g_vp.count : 0; }

// Index 0 is the view root. An index out of range, or an inactive view, gives null.
const char* gen_vp_tree(int i) {
    if (!gen_vp_active() || i < 0 || i >= g_vp.count) return nullptr;
    return g_vp.trees[i];
}

// ---------------------------------------------------------------------------
// Plain wrappers
// ---------------------------------------------------------------------------

int gen_access(const char* path, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return ::access(path, mode);
}

int gen_chdir(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The cached working directory is forgotten before the change, whether or not chdir then
    // succeeds.
    gen_getcwd_forget();
    return ::chdir(path);
}

int gen_unlink(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return ::unlink(path);
}

// ---------------------------------------------------------------------------
// Resolved operations
// ---------------------------------------------------------------------------

int gen_vp_access(const char* path, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The execute bit (1) is tested as read (4). Example: mode 1 becomes 4, and mode 3 becomes 6.
    if (mode & 1) mode = (mode & ~1) | 4;
    if (!gen_vp_active()) return ::access(path, mode);
    std::string name = expand_root(path);
    errno = 0;
    int r = ::access(name.c_str(), mode);
    if (r == 0) return r;
    int e = errno;
    // A write test succeeds when the name is missing in the root but exists anywhere in the view.
    // Any other failure of a write test is returned as it is.
    if (mode & 2) {
        // Writing a file that exists only in a further tree is allowed: the
        // write copies it into the view root.
        if (missing_errno(e) && gen_vp_access(name.c_str(), 0) == 0) return 0;
        errno = e;
        return r;
    }
    if (!missing_errno(e)) return r;
    // A name outside the root gets the root's error.
    char* rel = V_relative_to_root(name.c_str());
    if (!rel) {
        errno = e;
        return r;
    }
    // The further trees are tried in order, stopping at the first success or the first error other
    // than "missing". errno comes from the last tree tried.
    for (int i = 1; i < g_vp.count; ++i) {
        std::string candidate = join_tree(i, rel);
        errno = 0;
        r = ::access(candidate.c_str(), mode);
        e = errno;
        if (r == 0 || !missing_errno(e)) break;
    }
    gen_delete(rel);
    errno = e;
    return r;
}

// The write bit is cleared, so this form never succeeds through the copy-into-root rule.
int gen_vp_access_read(const char* path, int mode) { return gen_vp_access(path, mode & ~2); }

int gen_vp_open_resolved(const char* path, int flags, int pmode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!gen_vp_active()) return gen_open(path, flags, pmode);
    int purpose = V_PURPOSE_READ;
    int access_mode = flags & O_ACCMODE;
    // O_RDWR or any O_APPEND open is read-write, so the file is copied into the root first.
    // O_WRONLY uses the root name as is in FAST mode. O_RDONLY searches the further trees.
    if (access_mode == O_RDWR || (flags & O_APPEND)) {
        purpose = V_PURPOSE_READ_WRITE;
    } else if (access_mode == O_WRONLY) {
        purpose = g_vp.write_copies ? V_PURPOSE_READ_WRITE : V_PURPOSE_WRITE;
    }
    char* name = V_resolve(path, purpose);
    int fd = gen_open(name, flags, pmode);
    // errno from the open is kept across the release of the resolved name.
    int saved = errno;
    gen_delete(name);
    errno = saved;
    return fd;
}

int gen_vp_open(const char* path, int flags, int mode) { return gen_vp_open_resolved(path, flags, mode); }

int gen_vp_creat(const char* path, int pmode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // A new file is always made in the root, under the expanded name.
    if (!gen_vp_active()) return gen_creat(path, pmode);
    std::string name = expand_root(path);
    int fd = gen_creat(name.c_str(), pmode);
    if (fd >= 0) return fd;
    int saved = errno;
    // A parent missing here but present in a further tree is made first.
    char* parent = gen_path_dirname(name.c_str());
    // Only when the parent is missing in the root but present in the view are the parents made,
    // and the create is tried once more. That second try's errno is what the caller sees.
    bool again = parent && ::access(parent, F_OK) != 0 && gen_vp_access(parent, 0) == 0 &&
                 make_parent_in_root(name.c_str()) == 0;
    gen_delete(parent);
    if (again) return gen_creat(name.c_str(), pmode);
    errno = saved;
    return -1;
}

FILE* gen_vp_fopen_resolved(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (!gen_vp_active()) return gen_fopen_noinherit(path, mode);
    char* name = V_resolve(path, fopen_purpose(mode));
    FILE* f = gen_fopen_noinherit(name, mode);
    int saved = errno;
    gen_delete(name);
    errno = saved;
    return f;
}

FILE* gen_vp_fopen(const char* path, const char* mode) { return gen_vp_fopen_resolved(path, mode); }

// The name is opened as given, without view resolution.
FILE* gen_vp_fopen_plain(const char* path, const char* mode) { return gen_fopen_noinherit(path, mode); }

FILE* gen_vp_freopen(const char* path, const char* mode, FILE* stream) {
    if (!path || !mode || !stream) {
        errno = EINVAL;
        return nullptr;
    }
    if (!gen_vp_active()) return gen_freopen(path, mode, stream);
    char* name = V_resolve(path, fopen_purpose(mode));
    FILE* f = gen_freopen(name, mode, stream);
    int saved = errno;
    gen_delete(name);
    errno = saved;
    return f;
}

int gen_vp_fclose(FILE* f) {
    // While gen_exiting is set, the stream is left open and 0 is returned.
    if (!f || gen_exiting) return 0;
    return std::fclose(f);
}

int gen_vp_stat(const char* path, gen_stat64_t* rec) {
    gen_stat64_t local;
    // rec may be null; a local record is filled instead.
    if (!rec) rec = &local;
    if (!path) {
        std::memset(rec, 0, sizeof *rec);
        errno = EINVAL;
        return -1;
    }
    if (!gen_vp_active()) return gen_stat64(path, rec);
    std::string name = expand_root(path);
    if (gen_stat64(name.c_str(), rec) == 0) return 0;
    int e = errno;
    // Unlike gen_vp_access, the further trees are searched whatever error the root gave. The first
    // tree that stats wins; on failure, errno is the root's error.
    char* rel = V_relative_to_root(name.c_str());
    if (!rel) {
        errno = e;
        return -1;
    }
    int r = -1;
    for (int i = 1; i < g_vp.count && r != 0; ++i) {
        r = gen_stat64(join_tree(i, rel).c_str(), rec);
    }
    gen_delete(rel);
    if (r != 0) errno = e;
    return r;
}

int gen_vp_unlink(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!gen_vp_active()) return ::unlink(path);
    std::string name = expand_root(path);
    int r = ::unlink(name.c_str());
    if (r != 0) {
        int e = errno;
        gen_stat64_t rec;
        // The file is found in the view but not in the root, so it lives only in a further tree;
        // the failure is reported as EPERM, since only the root is ever changed.
        if (gen_vp_stat(name.c_str(), &rec) == 0 && gen_stat64(name.c_str(), &rec) != 0) {
            // A file that exists only in a further tree cannot be removed.
            e = EPERM;
        }
        errno = e;
    }
    return r;
}

int gen_vp_chdir(const char* path) {
    // Forgotten first, even for a null path or a failed change.
    gen_getcwd_forget();
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!gen_vp_active()) return ::chdir(path);
    if (!*path) {
        errno = ENOENT;
        return -1;
    }
    std::string name = expand_root(path);
    // A directory in the root is entered directly, and the tracked cwd follows it.
    if (::chdir(name.c_str()) == 0) {
        V_set_cwd(name.c_str());
        return 0;
    }
    gen_stat64_t rec;
    if (V_stat_in_view(name.c_str(), &rec) != 0) {
        errno = ENOENT;
        return -1;
    }
    // The type bits must equal the directory type, or the result is ENOTDIR.
    if ((rec.mode & 0xF000) != 0x4000) {
        errno = ENOTDIR;
        return -1;
    }
    // A directory that exists only in a further tree is made in the root, parents first, and then
    // entered. Failing to make it gives EPERM.
    if (make_parent_in_root(name.c_str()) != 0 || V_mkdir_like(name.c_str()) != 0) {
        errno = EPERM;
        return -1;
    }
    if (::chdir(name.c_str()) != 0) return -1;
    V_set_cwd(name.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

char* V_resolve(const char* path, int purpose) {
    if (!path) return nullptr;
    if (!gen_vp_active()) return gen_strdup(path);
    if (g_vp.redirect_mode) return gen_path_dup_string(resolve_redirect(path));
    std::string name = expand_root(path);
    errno = 0;
    if (purpose == V_PURPOSE_WRITE || ::access(name.c_str(), F_OK) == 0) {
        return gen_path_dup_string(name);
    }
    if (purpose == V_PURPOSE_READ_WRITE) {
        // errno from the access test is kept, so copy_up's errors do not leak to the caller.
        int saved = errno;
        copy_up(name.c_str());
        errno = saved;
        return gen_path_dup_string(name);
    }
    char* rel = V_relative_to_root(name.c_str());
    if (!rel) return gen_path_dup_string(name);
    for (int i = 1; i < g_vp.count; ++i) {
        std::string candidate = join_tree(i, rel);
        errno = 0;
        if (::access(candidate.c_str(), F_OK) == 0) {
            if (g_vp.debug) gen_info("Located file: %s", candidate.c_str());
            gen_delete(rel);
            return gen_path_dup_string(candidate);
        }
        // A tree that gives an error other than "missing" ends the search with its candidate, so
        // the open reports that error.
        if (!missing_errno(errno)) {
            gen_delete(rel);
            return gen_path_dup_string(candidate);
        }
    }
    gen_delete(rel);
    // Found in no tree: the name itself, so that a create lands in the view
    // root and failures name what the caller asked for.
    return gen_path_dup_string(name);
}

char* V_relative_to_root(const char* path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string name = path;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    // A relative name is joined to the tracked cwd, not to the process's working directory.
    // Example: cwd "/v/root/src" and "../lib/x" give "/v/root/lib/x", so the result is "lib/x".
    // The root itself gives ".".
    if (!gen_path_is_absolute(name.c_str()) && g_vp.cwd) name = std::string(g_vp.cwd) + "/" + name;
    normalise_slash_path(name);
    bool any_case = gen_path_windows_forms();
    size_t at = tree_prefix(g_vp.trees[0], name.c_str(), any_case);
    // The alternate root is tried only when the resolved root does not match.
    if (at == std::string::npos && g_vp.alternate_root) {
        at = tree_prefix(g_vp.alternate_root, name.c_str(), any_case);
    }
    if (at == std::string::npos) return nullptr;
    const char* rest = name.c_str() + at;
    return gen_strdup(*rest ? rest : ".");
}

// Normalises path in place; who names the caller in the error message.
static char* compath_in_place(char* path, const char* who) {
    std::string text = path;
    if (!normalise_slash_path(text)) {
        // On too many components, the error is reported and path is returned unchanged.
        gen_error("[%s]: too many directory components for \"%s\"", who, path);
        return path;
    }
    // Never longer than the input, except "" -> "." (the caller's buffer
    // holds at least two bytes then).
    std::memcpy(path, text.c_str(), text.size() + 1);
    return path;
}

char* V_compath(char* path) {
    if (!path) return path;
    return compath_in_place(path, "V_compath");
}

char* V2_compath(char* path) {
    if (!path || path[0] != '/') {
        // A null or relative path goes to PERROR_EXIT with status 1.
        PERROR_EXIT(1, "INTERNAL ERROR: libvp: chdir: compath2: (1) [%s] not absolute path",
                    path ? path : "(null)");
    }
    return compath_in_place(path, "V2_compath");
}

// Maps a name in any tree to the same place under the root. Example: "/v/base/src/a.c" gives
// "/v/root/src/a.c". A name already under the root is returned as it is. A name under no tree
// gives null. Comparison is case-sensitive, and the first matching tree wins.
char* gen_vp_to_root(const char* path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string name = full_name(path);
    for (int i = 0; i < g_vp.count; ++i) {
        size_t at = tree_prefix(g_vp.trees[i], name.c_str(), false);
        if (at == std::string::npos) continue;
        if (i == 0) return gen_path_dup_string(name);
        const char* rest = name.c_str() + at;
        return gen_path_dup_string(join_tree(0, *rest ? rest : "."));
    }
    return nullptr;
}

// Only the first tree that contains the name is used, and its next tree is checked. Example:
// "/v/root/src/a.c" gives "/v/base/src/a.c" if that exists, else null. The last tree has no next
// tree, so its names give null.
char* gen_vp_next_in_chain(const char* path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string name = full_name(path);
    for (int i = 0; i + 1 < g_vp.count; ++i) {
        size_t at = tree_prefix(g_vp.trees[i], name.c_str(), false);
        if (at == std::string::npos) continue;
        const char* rest = name.c_str() + at;
        std::string candidate = join_tree(i + 1, *rest ? rest : ".");
        if (::access(candidate.c_str(), F_OK) == 0) return gen_path_dup_string(candidate);
        return nullptr;
    }
    return nullptr;
}

int V_mkdir_like(const char* dir) {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    gen_stat64_t rec;
    // The permission bits come from the directory as found in the view (root first, then the
    // further trees); the default is 0777.
    int mode = V_stat_in_view(dir, &rec) == 0 ? int(rec.mode & 07777) : 0777;
    if (gen_mkdir_at(AT_FDCWD, dir, mode) == 0) return 0;
    // An existing directory counts as success. An existing non-directory gives -1 with EEXIST.
    if (errno == EEXIST) {
        struct stat st;
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        errno = EEXIST;
    }
    return -1;
}

void V_set_cwd(const char* dir) {
    if (!dir) return;
    std::string text = dir;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // The path is tracked logically, not through getcwd. Example: cwd "/v/root/src" and "../lib"
    // become "/v/root/lib". A relative name with no tracked cwd is joined to "".
    if (text.empty() || text[0] != '/') text = std::string(g_vp.cwd ? g_vp.cwd : "") + "/" + text;
    normalise_slash_path(text);
    gen_delete(g_vp.cwd);
    g_vp.cwd = gen_path_dup_string(text);
}

int V_stat_in_view(const char* path, gen_stat64_t* rec) {
    gen_stat64_t local;
    if (!rec) rec = &local;
    if (!path) {
        std::memset(rec, 0, sizeof *rec);
        errno = EINVAL;
        return -1;
    }
    // The expanded name is stat'ed first even when the view is off; only an active view goes on to
    // the further trees.
    std::string name = expand_root(path);
    if (gen_stat64(name.c_str(), rec) == 0) return 0;
    if (!gen_vp_active()) return -1;
    int e = errno;
    char buf[V_BUFFER_SIZE];
    size_t n;
    if (name[0] == '/') {
        n = name.size();
        // The absolute form must fit the fixed buffer, NUL included, or the result is
        // ENAMETOOLONG.
        if (n >= sizeof buf) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(buf, name.c_str(), n + 1);
    } else {
        size_t c = std::strlen(g_vp.cwd);
        n = c + 1 + name.size();
        if (n >= sizeof buf) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(buf, g_vp.cwd, c);
        buf[c] = '/';
        std::memcpy(buf + c + 1, name.c_str(), name.size() + 1);
    }
    // The buffer is absolute here, so V2_compath's exit is not reached from this path. The name is
    // then matched against the resolved root alone, case-sensitively, without the alternate root.
    V2_compath(buf);
    size_t at = tree_prefix(g_vp.trees[0], buf, false);
    if (at == std::string::npos) {
        errno = e;
        return -1;
    }
    const char* rest = buf + at;
    for (int i = 1; i < g_vp.count; ++i) {
        if (gen_stat64(join_tree(i, *rest ? rest : ".").c_str(), rec) == 0) return 0;
    }
    // When no further tree has the name, errno is the root's error.
    errno = e;
    return -1;
}

}  // extern "C"
