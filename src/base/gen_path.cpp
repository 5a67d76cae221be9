// Path text: joining, canonical forms, parts, comparisons and the process-wide
// facts that paths are resolved against.
#include "base/gen_path.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_path_internal.h"

namespace {

// The preferred separator; '\\' switches the Windows path forms on.
char g_sep = '/';

// Both separators are accepted in every mode, whatever g_sep is.
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool win_forms() { return g_sep == '\\'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Characters of two paths match: case-insensitively under the Windows forms.
inline bool path_char_eq(char a, char b) {
    // Only ASCII letters are folded.
    return win_forms() ? ascii_lower(a) == ascii_lower(b) : a == b;
}

// A component-ending character besides the separators: ':' under the Windows forms.
inline bool is_sep_or_colon(char c) { return is_sep(c) || (c == ':' && win_forms()); }

// A shorter text fails where its NUL meets the other's character; equal texts stop together at
// their shared NUL.
bool ascii_ieq(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

// Paths equal in the current path forms.
bool path_text_eq(const char* a, const char* b) {
    return win_forms() ? ascii_ieq(a, b) : std::strcmp(a, b) == 0;
}

// Length of the common beginning of p that equals prefix, or -1 when prefix
// is not a beginning of p.
bool path_starts_with(const char* p, const char* prefix, size_t n) {
    // Returns true only when the first n characters of p match prefix under path_char_eq; a p
    // shorter than n fails at its NUL.
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\0' || !path_char_eq(p[i], prefix[i])) return false;
    }
    return true;
}

// '~' alone, or "~/..." or "~\\...".
bool is_home_prefixed(const char* p) { return p && p[0] == '~' && (p[1] == '\0' || is_sep(p[1])); }

// A drive prefix exists only under the Windows forms.
bool has_drive_prefix(const char* p) { return win_forms() && p && is_alpha(p[0]) && p[1] == ':'; }

// ".txt" and "txt" are treated alike.
const char* skip_dot(const char* ext) { return (ext && ext[0] == '.') ? ext + 1 : ext; }

// Canonical form shared by the native and the plain entries.
void canonicalize(char* path, bool native) {
    if (!path) return;
    size_t len = std::strlen(path);
    // The native form turns backslashes into '/' first so folding sees one separator; the plain
    // form keeps backslashes as ordinary characters.
    if (native) {
        for (size_t i = 0; i < len; ++i) {
            if (path[i] == '\\') path[i] = '/';
        }
    }

    // Root: a UNC server or a drive prefix (Windows forms), then one '/'.
    size_t pos = 0;
    if (native && win_forms()) {
        // A UNC root keeps "//server" whole so ".." cannot climb above it; a drive letter is
        // upper-cased, "c:/x" giving "C:/x".
        if (path[0] == '/' && path[1] == '/') {
            pos = 2;
            while (path[pos] != '\0' && path[pos] != '/') ++pos;
        } else if (is_alpha(path[0]) && path[1] == ':') {
            path[0] = ascii_upper(path[0]);
            pos = 2;
        }
    }
    bool rooted = false;
    if (path[pos] == '/') {
        rooted = true;
        ++pos;
    }
    const char* body = path + pos;
    size_t body_len = len - pos;
    // A trailing slash is remembered; body_len > 1 keeps a lone "/" from being doubled.
    bool trailing = body_len > 1 && body[body_len - 1] == '/';

    // Components, folded on a stack. A leading "." of a relative body stays
    // (so "./x" keeps its meaning) unless a ".." follows it; leading ".." of a
    // relative body survive; ".." directly under a root are dropped.
    std::vector<std::string> stack;
    // keep_leading_dot is set for a relative body starting with "./" or equal to ".".
    bool keep_leading_dot = !rooted && body[0] == '.' && (body[1] == '/' || body[1] == '\0');
    size_t i = 0;
    bool first = true;
    // <= body_len so the last component, with no slash after it, is read too.
    while (i <= body_len) {
        size_t j = i;
        while (j < body_len && body[j] != '/') ++j;
        std::string comp(body + i, j - i);
        i = j + 1;
        // Empty components from "//" or a trailing slash are skipped.
        if (comp.empty()) {
            first = false;
            continue;
        }
        if (comp == ".") {
            if (first && keep_leading_dot) stack.push_back(comp);
            first = false;
            continue;
        }
        first = false;
        if (comp == "..") {
            // The kept leading dot gives way to a "..": "./../x" becomes "../x".
            if (!stack.empty() && stack.back() == ".") stack.pop_back();
            if (stack.empty()) {
                if (!rooted) stack.push_back(comp);
            } else if (stack.back() == "..") {
                stack.push_back(comp);
            } else {
                stack.pop_back();
            }
            continue;
        }
        stack.push_back(comp);
    }

    std::string out;
    for (size_t k = 0; k < stack.size(); ++k) {
        if (k) out += '/';
        out += stack[k];
    }
    // The trailing slash comes back only when something is left: "a/./b/../c/" gives "a/c/".
    if (trailing && !out.empty()) out += '/';
    // Every component comes from the input and they are joined by single slashes, so the result
    // fits in place of the body.
    std::memcpy(path + pos, out.c_str(), out.size() + 1);

    // Separators go back to '\\' when that is the preferred one; the plain form keeps '/'.
    if (native && g_sep != '/') {
        for (char* q = path; *q; ++q) {
            if (*q == '/') *q = g_sep;
        }
    }
}

// The working-directory cache; empty until filled.
char g_cwd[4097];

// The host-name caches.
char g_hostname[256];
// Filled by gen_full_hostname with the short name or the canonical name found for it.
char g_full_hostname[1024];

// Plain computation of a relative path; both arguments absolute.
char* make_relative_plain(const char* from, const char* to, int max_up) {
    // Both paths must be absolute; relative ones give null here and are retried as full paths by
    // gen_path_make_relative.
    if (!gen_path_is_absolute(from) || !gen_path_is_absolute(to)) return nullptr;
    size_t cut_from = 0, cut_to = 0;
    size_t last_cut = 0;
    bool stripped = false;
    size_t i = 0;
    while (from[i] != '\0' && to[i] != '\0') {
        char a = from[i], b = to[i];
        bool same = (is_sep(a) && is_sep(b)) || path_char_eq(a, b);
        if (!same) break;
        // A cut is set after each shared separator except at index 0 and one directly after the
        // previous cut, so paths sharing only the root get no cut and give null.
        if (is_sep(a) && i != 0 && i != last_cut) {
            last_cut = i + 1;
            cut_from = cut_to = i + 1;
            stripped = true;
        }
        ++i;
    }
    // Cuts where one path ends at the other's separator or both end: from "/a" to "/a/b" leaves
    // from_rest "" and to_rest "b".
    if (from[i] == '\0' && to[i] == '\0') {
        cut_from = cut_to = i;
        stripped = true;
    } else if (from[i] == '\0' && is_sep(to[i])) {
        cut_from = i;
        cut_to = i + 1;
        stripped = true;
    } else if (to[i] == '\0' && is_sep(from[i])) {
        cut_from = i + 1;
        cut_to = i;
        stripped = true;
    }
    if (!stripped) return nullptr;
    const char* from_rest = from + cut_from;
    const char* to_rest = to + cut_to;
    // from is inside to's tree or equal: the rest of to, or "." for equal paths.
    if (*from_rest == '\0') return gen_strdup(*to_rest ? to_rest : ".");
    if (max_up == 0) return nullptr;
    // One ".." per component left in from: from "/a/b" to "/a/c/d" leaves "b" and "c/d", giving
    // "../c/d".
    int n = gen_path_count_components(from_rest);
    // More components than max_up give null, and max_up 0 allows none.
    if (n > max_up || gen_path_is_absolute(from_rest)) return nullptr;
    char* up = gen_strdup("..");
    if (n == 2) {
        gen_delete(up);
        up = gen_path_join("..", "..");
    } else {
        for (int k = 1; k < n; ++k) up = gen_path_join_free(up, "..");
    }
    char* result = gen_path_join(up, to_rest);
    gen_delete(up);
    return result;
}

}  // namespace

// Internal: the working directory without ending the process; null on failure.
const char* gen_path_cwd_or_null(void) {
    // An empty cache means unfilled; a failure leaves it empty so the next call tries again, and
    // 4096 leaves room for the NUL.
    if (g_cwd[0] == '\0') {
        if (!::getcwd(g_cwd, 4096)) {
            g_cwd[0] = '\0';
            return nullptr;
        }
    }
    return g_cwd;
}

// Internal: a new string holding text.
char* gen_path_dup_string(const std::string& text) {
    // Allocated with gen_new; the other functions here release such strings with gen_delete.
    char* p = static_cast<char*>(gen_new(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

extern "C" {

void gen_path_set_separator(char sep) {
    // Any other character is ignored and the separator stays as it was.
    if (sep == '/' || sep == '\\') g_sep = sep;
}

char gen_path_separator(void) { return g_sep; }

bool gen_path_windows_forms(void) { return win_forms(); }

// ';' under the Windows forms, ':' otherwise, as gen_path_list_next splits.
char gen_path_list_separator(void) { return win_forms() ? ';' : ':'; }

// ---------------------------------------------------------------------------
// Joining
// ---------------------------------------------------------------------------

char* gen_path_join(const char* dir, const char* name) {
    // An absolute name replaces dir, except one starting with '~', which is joined under dir.
    if (name && name[0] != '~' && gen_path_is_absolute(name)) return gen_strdup(name);
    // An empty or null dir gives a copy of name, not canonicalized.
    if (!dir || !*dir) return gen_strdup(name);
    std::string text(dir);
    bool name_empty = !name || !*name;
    // dir is non-empty here, so back() is valid; a separator is added only when dir lacks one and
    // something follows.
    if (!is_sep(text.back()) && !name_empty) text += g_sep;
    if (name) text += name;
    char* result = gen_path_dup_string(text);
    gen_path_canonicalize(result);
    // Joining "a" and ".." folds to "", returned as ".".
    if (*result == '\0') {
        gen_delete(result);
        return gen_strdup(".");
    }
    return result;
}

// The third argument is not used.
char* gen_path_join_n(const char* dir, const char* name, int /*ignored*/) {
    return gen_path_join(dir, name);
}

char* gen_path_join_rel(const char* dir, const char* name) {
    // An empty name gives dir unchanged, and an absolute name, '~' forms included, is returned
    // uncanonicalized.
    if (!name || !*name) return gen_strdup(dir);
    if (!dir || !*dir) return gen_strdup(name);
    if (gen_path_is_absolute(name)) return gen_strdup(name);
    return gen_path_join(dir, name);
}

// Takes ownership of dir and deletes it after the join.
char* gen_path_join_free(char* dir, const char* name) {
    char* result = gen_path_join(dir, name);
    gen_delete(dir);
    return result;
}

char* gen_path_join_rel_free(char* dir, const char* name) {
    char* result = gen_path_join_rel(dir, name);
    gen_delete(dir);
    return result;
}

char* gen_path_join_rel3(const char* a, const char* b, const char* c) {
    return gen_path_join_rel_free(gen_path_join_rel(a, b), c);
}

// The first two parts are joined by gen_path_join_rel's rules, the third by gen_path_join's.
char* gen_path_join3(const char* a, const char* b, const char* c) {
    return gen_path_join_free(gen_path_join_rel(a, b), c);
}

char* gen_path_join4(const char* a, const char* b, const char* c, const char* d) {
    return gen_path_join_free(gen_path_join_rel3(a, b, c), d);
}

// ---------------------------------------------------------------------------
// Canonical form
// ---------------------------------------------------------------------------

void gen_path_canonicalize(char* path) { canonicalize(path, true); }

void gen_path_canonicalize_plain(char* path) { canonicalize(path, false); }

// ---------------------------------------------------------------------------
// Absolute and relative forms
// ---------------------------------------------------------------------------

bool gen_path_is_absolute(const char* p) {
    if (!p || !*p) return false;
    if (is_sep(p[0])) return true;
    // Under the Windows forms any ':' in second place counts, as in "C:x".
    if (win_forms() && p[1] == ':') return true;
    // "~" and "~/x" count as absolute, "~user" does not.
    return is_home_prefixed(p);
}

bool gen_path_is_absolute_tilde(const char* p) {
    // Any leading '~' counts, "~user" included.
    if (p && p[0] == '~') return true;
    return gen_path_is_absolute(p);
}

char* gen_abs_path(const char* path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup("");
    // Text that gen_is_url accepts is returned unchanged.
    if (gen_is_url(path)) return gen_strdup(path);
    // With HOME unset or empty, "~/x" falls through as an absolute path and is canonicalized with
    // its '~' kept.
    const char* home = is_home_prefixed(path) ? gen_home_dir() : nullptr;
    if (home) {
        const char* rest = path + 1;
        while (is_sep(*rest)) ++rest;
        if (*rest == '\0') {
            char* result = gen_strdup(home);
            gen_path_canonicalize(result);
            return result;
        }
        return gen_path_join(home, rest);
    }
    // gen_getcwd ends the process when the working directory cannot be read.
    if (!gen_path_is_absolute(path)) return gen_path_join(gen_getcwd(), path);
    char* result = gen_strdup(path);
    gen_path_canonicalize(result);
    return result;
}

char* gen_abs_path_from(const char* base, const char* path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup("");
    // A null base or a home-prefixed path is resolved as gen_abs_path does.
    if (!base || is_home_prefixed(path)) return gen_abs_path(path);
    if (gen_path_is_absolute(path)) {
        char* result = gen_strdup(path);
        gen_path_canonicalize(result);
        return result;
    }
    return gen_path_join(base, path);
}

char* gen_full_path(const char* path) {
    if (!path || !*path) return gen_strdup(path);
    char* result = nullptr;
    // No '~' expansion: only a separator or drive prefix makes the path absolute here.
    if (is_sep(path[0]) || has_drive_prefix(path)) {
        result = gen_strdup(path);
        gen_path_canonicalize(result);
    } else {
        const char* cwd = gen_path_cwd_or_null();
        if (!cwd) return nullptr;  // errno from getcwd
        // A name beginning with '~' is an ordinary relative name here.
        std::string text(cwd);
        if (!is_sep(text.back())) text += '/';
        text += path;
        result = gen_path_dup_string(text);
        gen_path_canonicalize(result);
    }
    // Results of 1024 characters or more are refused with ENAMETOOLONG.
    if (std::strlen(result) >= 1024) {
        gen_delete(result);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return result;
}

char* gen_path_make_relative(const char* from_dir, const char* to_path, bool use_full_paths,
                             int max_up) {
    if (!from_dir || !to_path) return nullptr;
    char* result = make_relative_plain(from_dir, to_path, max_up);
    // Retried with full paths, e.g. when relative arguments or paths sharing only the root make
    // the plain form give null.
    if (!result && use_full_paths) {
        char* f = gen_full_path(from_dir);
        char* t = gen_full_path(to_path);
        result = make_relative_plain(f, t, max_up);
        gen_delete(f);
        gen_delete(t);
    }
    return result;
}

bool gen_is_root_path(const char* p, size_t len) {
    if (!p || len == 0) return false;
    // Outside the Windows forms a root is made only of separators: "/" or "//".
    if (!win_forms()) {
        for (size_t i = 0; i < len; ++i) {
            if (!is_sep(p[i])) return false;
        }
        return true;
    }
    // "C:" or "C:\".
    if ((len == 2 || len == 3) && is_alpha(p[0]) && p[1] == ':') return true;
    if (len < 2 || !is_sep(p[0]) || !is_sep(p[1])) return false;
    size_t first = 0;
    for (size_t i = 2; i < len; ++i) {
        if (is_sep(p[i])) {
            first = i;
            break;
        }
    }
    // "\\srv" and "\\srv\" have no share and are no roots; "\\srv\share" and "\\srv\share\" are,
    // "\\srv\share\x" is not.
    if (first == 0 || first == len - 1) return false;
    for (size_t i = first + 1; i < len; ++i) {
        if (is_sep(p[i])) return i == len - 1;
    }
    return true;
}

bool gen_path_is_within(const char* inner, const char* outer) {
    if (!inner || !outer) return false;
    // Identical texts are within each other without canonicalizing.
    if (std::strcmp(inner, outer) == 0) return true;
    char* in = gen_strdup(inner);
    char* out = gen_strdup(outer);
    gen_path_canonicalize(in);
    gen_path_canonicalize(out);
    for (char* s : {in, out}) {
        size_t n = std::strlen(s);
        // Trailing separators are trimmed except on roots, so "/a/" and "/a" compare alike.
        if (!gen_is_root_path(s, n)) {
            while (n > 1 && is_sep(s[n - 1])) s[--n] = '\0';
        }
    }
    size_t n = std::strlen(out);
    bool result = false;
    // The prefix must end at a component boundary: "/a/b" is within "/a", "/ab" is not.
    if (path_starts_with(in, out, n)) {
        char next = in[n];
        // A root outer ("/", "C:\\") ends with its separator already.
        result = next == '\0' || is_sep(next) || n == 1 || (n > 0 && is_sep(out[n - 1]));
    }
    gen_delete(in);
    gen_delete(out);
    return result;
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

char* gen_path_dirname(const char* p) {
    if (!p) return nullptr;
    const char* cut = nullptr;
    for (const char* q = p; *q; ++q) {
        // Finds the last separator, or colon under the Windows forms.
        if (is_sep_or_colon(*q)) cut = q;
    }
    if (!cut) return nullptr;
    size_t n = size_t(cut - p);
    // The separator is kept for a root or after a drive colon, the colon itself too: "/x" gives
    // "/", "C:x" gives "C:", "C:\x" gives "C:\", "a/b" gives "a"; without any the result is null.
    if (cut == p || *cut == ':' || (cut > p && cut[-1] == ':' && win_forms())) ++n;
    return gen_strndup(p, i64(n));
}

const char* gen_path_basename(const char* p) {
    if (!p) return nullptr;
    const char* last = nullptr;
    for (const char* q = p; *q; ++q) {
        if (is_sep(*q)) last = q;
    }
    // A trailing separator gives an empty base name.
    if (last) return last + 1;
    // "C:x" gives "x" under the Windows forms.
    if (has_drive_prefix(p)) return p + 2;
    return p;
}

const char* gen_path_last_component(const char* p) {
    if (!p) return nullptr;
    const char* last = nullptr;
    for (const char* q = p; *q; ++q) {
        // Under the Windows forms a colon also ends a component.
        if (is_sep_or_colon(*q)) last = q;
    }
    return last ? last + 1 : p;
}

bool gen_path_is_bare_name(const char* p) { return p && *p && gen_path_basename(p) == p; }

bool gen_path_is_bare_component(const char* p) {
    return p && *p && gen_path_last_component(p) == p;
}

char* gen_path_first_component(const char* p) {
    if (!p) return nullptr;
    while (is_sep(*p)) ++p;
    const char* e = p;
    while (*e && !is_sep(*e)) {
        if (*e == ':' && win_forms()) {
            ++e;
            break;
        }
        ++e;
    }
    return gen_strndup(p, i64(e - p));
}

const char* gen_path_after_first_component(const char* p) {
    if (!p) return nullptr;
    const char* start = p;
    while (is_sep(*start)) ++start;
    const char* e = start;
    while (*e && !is_sep(*e)) {
        if (*e == ':' && win_forms()) {
            ++e;
            break;
        }
        ++e;
    }
    // Points at the separator after the first component ("a/b" gives "/b", "C:x" gives "x"); a
    // single component gives the path from its last leading separator ("/a" gives "/a") or null
    // ("a").
    if (*e != '\0') return e;
    // A single component: the last leading separator, if any.
    return start > p ? start - 1 : nullptr;
}

int gen_path_count_components(const char* p) {
    if (!p || !*p) return 0;
    int n = 0;
    size_t len = 0;
    for (const char* q = p; *q; ++q, ++len) {
        // "a/b", "/a/b" and "a/b/" all count 2; "/" and "a" count 1.
        if (is_sep(*q)) ++n;
    }
    if (!is_sep(p[0])) ++n;
    if (n >= 2 && is_sep(p[len - 1])) --n;
    return n;
}

// ---------------------------------------------------------------------------
// Extensions
// ---------------------------------------------------------------------------

namespace {

// The '.' that begins the extension of a base name, or null. Dots leading
// the name do not begin one: ".bashrc" has none, ".config.json" has "json".
const char* extension_dot(const char* name) {
    while (*name == '.') ++name;
    // The last dot gives the extension: "a.tar.gz" has "gz".
    return std::strrchr(name, '.');
}

}  // namespace

const char* gen_path_extension(const char* p) {
    if (!p) return nullptr;
    const char* base = gen_path_basename(p);
    const char* dot = extension_dot(base);
    if (!dot) return nullptr;
    const char* ext = dot + 1;
    // A numeric extension at least five characters into p may be a version after ".so" or ".sa";
    // up to two digit runs are stepped over.
    if (is_digit(*ext) && ext - p >= 5) {
        // Shared objects with one or two numeric version components.
        long i = long(std::strlen(p)) - 1;
        for (int run = 0; run < 2; ++run) {
            long end = i;
            while (i >= 3 && is_digit(p[i])) --i;
            // The search stops at a run with no digit or no dot before it.
            if (i == end || p[i] != '.') break;
            // p[i] is the '.' before a digit run; is it preceded by ".so"/".sa"?
            if (i >= 3 && p[i - 3] == '.' && p[i - 2] == 's' && (p[i - 1] == 'o' || p[i - 1] == 'a')) {
                // "libx.so.1.2" gives "so", a literal and not a pointer into p; "libx.so.1.2.3"
                // keeps "3".
                return p[i - 1] == 'o' ? "so" : "sa";
            }
            --i;
        }
    }
    return ext;
}

bool gen_path_has_extension(const char* p, const char* ext) {
    const char* e = gen_path_extension(p);
    if (!e) return false;
    if (!ext) return true;
    // Always case-insensitive with the dot optional; a null ext matches any extension.
    return ascii_ieq(e, skip_dot(ext));
}

char* gen_path_set_extension(const char* p, const char* ext) {
    // A null p gives ext without its dot.
    if (!p) return gen_strdup(skip_dot(ext));
    std::string text(p);
    const char* base = gen_path_basename(p);
    const char* dot = extension_dot(base);
    // The dot is searched only in the base name, so dots in directories stay: "dir/a.tar.gz" with
    // "zip" gives "dir/a.tar.zip"; a null ext just removes the extension.
    if (dot) text.resize(size_t(dot - p));
    if (ext) {
        text += '.';
        text += skip_dot(ext);
    }
    return gen_path_dup_string(text);
}

char* gen_path_add_extension(const char* p, const char* ext) {
    if (!ext) return gen_strdup(p);
    if (!p) return gen_strdup(ext);
    std::string text(p);
    text += '.';
    text += skip_dot(ext);
    return gen_path_dup_string(text);
}

size_t gen_path_stem_length(const char* name) {
    if (!name) return 0;
    const char* dot = extension_dot(name);
    // ".bashrc" keeps all 7 characters as its stem; "a.tar.gz" has a stem of 5.
    return dot ? size_t(dot - name) : std::strlen(name);
}

bool gen_path_same_stem(const char* a, const char* b) {
    if (!a || !b) return false;
    const char* ba = gen_path_basename(a);
    const char* bb = gen_path_basename(b);
    size_t na = gen_path_stem_length(ba);
    size_t nb = gen_path_stem_length(bb);
    // Compared byte by byte, case included.
    return na == nb && std::memcmp(ba, bb, na) == 0;
}

char* gen_path_basename_with_extension(const char* p, const char* ext) {
    return gen_path_set_extension(gen_path_basename(p), ext);
}

char* gen_path_derive(const char* dir, const char* path, const char* suffix, const char* ext) {
    // A null path gives ext joined under dir.
    if (!path) return gen_path_join(dir, ext);
    std::string text;
    if (dir && *dir) {
        text = dir;
        text += g_sep;
    }
    const char* base = gen_path_basename(path);
    text.append(base, gen_path_stem_length(base));
    if (suffix) text += suffix;
    if (ext) {
        text += '.';
        text += skip_dot(ext);
    }
    char* result = gen_path_dup_string(text);
    // Dir "out", path "src/a.c", suffix "_t", ext "o" give "out/a_t.o"; without dir the text is
    // left uncanonicalized.
    if (dir) gen_path_canonicalize(result);
    return result;
}

char* gen_path_symbol_file(const char* p) {
    // A non-empty environment value gives the extension, ".sym" otherwise.
    const char* ext = std::getenv("VORNESYM");
    if (!ext || !*ext) ext = ".sym";
    return gen_path_set_extension(p, ext);
}

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

bool gen_path_is_prefix(const char* dir, const char* p) {
    if (!dir || !p) return false;
    size_t n = std::strlen(dir);
    if (!path_starts_with(p, dir, n)) return false;
    // "/a" is a prefix of "/a/b" but not of "/ab" nor of "/a" itself.
    return is_sep(p[n]) || (n > 0 && is_sep(dir[n - 1]));
}

bool gen_path_is_child(const char* dir, const char* p) {
    if (!dir || !p) return false;
    size_t n = std::strlen(dir);
    if (!path_starts_with(p, dir, n)) return false;
    const char* rest = p + n;
    // Separators after the prefix are skipped; without a trailing separator on dir at least one
    // must follow.
    if (n > 0 && is_sep(dir[n - 1])) {
        while (is_sep(*rest)) ++rest;
    } else {
        if (!is_sep(*rest)) return false;
        while (is_sep(*rest)) ++rest;
    }
    // Only a direct child: "/a/b" is a child of "/a", but "/a", "/a/b/" and "/a/b/c" are not.
    if (*rest == '\0') return false;
    for (; *rest; ++rest) {
        if (is_sep_or_colon(*rest)) return false;
    }
    return true;
}

bool gen_path_same_directory(const char* a, const char* b) {
    if (!a || !b) return false;
    // Skips the common beginning; what is left of each must hold no separator or colon.
    while (*a && *b && path_char_eq(*a, *b)) {
        ++a;
        ++b;
    }
    for (const char* s : {a, b}) {
        for (; *s; ++s) {
            // "/x/a.c" and "/x/b.c" share a directory; "/x/a.c" and "/y/a.c" do not.
            if (is_sep_or_colon(*s)) return false;
        }
    }
    return true;
}

bool gen_path_equal(const char* a, const char* b) {
    if (!a || !b) return false;
    return path_text_eq(a, b);
}

bool gen_path_basename_is(const char* p, const char* name) {
    if (!p || !name) return false;
    const char* base = gen_path_basename(p);
    // An empty base name never matches.
    return *base && std::strcmp(base, name) == 0;
}

bool gen_path_ends_with(const char* path, const char* tail, bool case_sensitive) {
    if (!path || !tail) return false;
    std::string forms[2];
    const char* srcs[2] = {path, tail};
    for (int k = 0; k < 2; ++k) {
        char* c = gen_strdup(srcs[k]);
        gen_path_canonicalize(c);
        forms[k] = c;
        gen_delete(c);
        // A leading separator on both makes the match fall on a component boundary: "/src/a.c"
        // ends with "a.c", "/src/ba.c" does not.
        if (forms[k].empty() || forms[k][0] != g_sep) forms[k].insert(forms[k].begin(), g_sep);
    }
    std::string& p = forms[0];
    std::string& t = forms[1];
    // Leading "." and ".." components of the tail say nothing about the path.
    for (;;) {
        size_t skip = 0;
        // Leading "../" and "./" are dropped until one component would be all that is left:
        // "../x/a.c" is matched as "/x/a.c".
        if (t.compare(1, 2, "..") == 0 && (t.size() == 3 || is_sep(t[3]))) {
            skip = 3;
        } else if (t.compare(1, 1, ".") == 0 && (t.size() == 2 || is_sep(t[2]))) {
            skip = 2;
        }
        if (skip == 0 || skip == t.size()) break;
        t.erase(0, skip);
    }
    if (t.size() > p.size()) return false;
    const char* end = p.c_str() + (p.size() - t.size());
    return case_sensitive ? std::strcmp(end, t.c_str()) == 0 : ascii_ieq(end, t.c_str());
}

// ---------------------------------------------------------------------------
// Home, working directory, host and system
// ---------------------------------------------------------------------------

const char* gen_home_dir(void) {
    // Read each time: a value kept from the first call would go on naming a
    // home that a later HOME has replaced.
    const char* v = std::getenv("HOME");
    return v && *v ? v : nullptr;
}

const char* gen_getcwd(void) {
    const char* cwd = gen_path_cwd_or_null();
    // Never report some other directory as the working directory.
    if (!cwd) gen_fatal(1, "Could not get current working directory.");
    return cwd;
}

// Clearing the cache makes the next call read the working directory again.
void gen_getcwd_forget(void) { g_cwd[0] = '\0'; }

const char* gen_dot_dir(void) { return "."; }

const char* gen_hostname(void) {
    if (g_hostname[0] == '\0') {
        char buf[256] = {0};
        // Reading size - 1 bytes into a zeroed buffer keeps a NUL at the end; a failure leaves the
        // cache empty so the next call retries.
        if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
            std::memcpy(g_hostname, buf, sizeof buf);
        }
    }
    return g_hostname;
}

const char* gen_full_hostname(bool use_cache) {
    // use_cache false always looks the name up again.
    if (use_cache && g_full_hostname[0] != '\0') return g_full_hostname;
    std::strncpy(g_full_hostname, gen_hostname(), sizeof g_full_hostname - 1);
    g_full_hostname[sizeof g_full_hostname - 1] = '\0';
    // A name that already holds a dot, or is empty, is returned without a lookup.
    if (std::strchr(g_full_hostname, '.') || g_full_hostname[0] == '\0') return g_full_hostname;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    if (::getaddrinfo(g_full_hostname, nullptr, &hints, &info) == 0 && info) {
        if (info->ai_canonname && info->ai_canonname[0]) {
            std::strncpy(g_full_hostname, info->ai_canonname, 1023);
            g_full_hostname[1023] = '\0';
        }
        ::freeaddrinfo(info);
    }
    return g_full_hostname;
}

const char* gen_os_version_name(int slot) {
    // Both slots hold the same text, each computed once and kept for the process.
    static char* names[2] = {nullptr, nullptr};
    if (slot != 0 && slot != 1) return nullptr;
    if (!names[slot]) {
        std::string text;
        utsname u;
        if (::uname(&u) == 0) {
            text = u.sysname;
            text += ' ';
            text += u.release;
        } else {
            text = "Linux";
        }
        names[slot] = gen_path_dup_string(text);
    }
    return names[slot];
}

// ---------------------------------------------------------------------------
// Path lists
// ---------------------------------------------------------------------------

const char* gen_path_list_next(const char* list, char* out, int max) {
    if (!list) return nullptr;
    // Empty entries are skipped: "a::b" yields "a", then "b", then null.
    char sep = gen_path_list_separator();
    while (*list == sep) ++list;
    if (*list == '\0') return nullptr;
    if (max < 0) max = 0;
    int n = 0;
    while (*list && *list != sep) {
        // Characters past max are consumed but dropped, so out needs max + 1 bytes for the NUL.
        if (n < max) out[n++] = *list;
        ++list;
    }
    out[n] = '\0';
    // The returned pointer rests on the separator or the end, from where the next call goes on.
    return list;
}

}  // extern "C"
