// The prefix map beside the view-path layer: which listed directory a path
// lies under, and its path relative to that directory.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_path_internal.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"

namespace {

// Two parallel arrays share one index: entry i is resolved[i], with spelled[i] as a second form
// tried on lookup. The slot at index count is kept null in both arrays.
struct PrefixMap {
    char** resolved = nullptr;  // stored forms, null-terminated
    char** spelled = nullptr;   // written forms where they differ, else null
    int count = 0;
    int capacity = 0;
    bool keep_relative = false;
    bool use_view_root = false;
};

PrefixMap g_map;

// Either separator counts, so Windows-style and POSIX-style entries trim and match alike.
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Room for at least `more` further entries and the terminating null.
void reserve(int more) {
    // The check keeps capacity strictly above count plus more, which leaves the slot for the
    // terminating null.
    if (g_map.capacity - g_map.count > more) return;
    // The table grows by at least 138 slots, or by more + 1 when that is larger. From empty with
    // more = 3, slots = 138.
    int slots = g_map.count + (more + 1 > 138 ? more + 1 : 138);
    g_map.resolved = static_cast<char**>(
        gen_alloc_hooks.realloc_fn(g_map.resolved, i64(sizeof(char*)) * slots));
    g_map.spelled = static_cast<char**>(
        gen_alloc_hooks.realloc_fn(g_map.spelled, i64(sizeof(char*)) * slots));
    // New slots start null, so the terminator and unused entries never hold stale pointers after
    // realloc.
    for (int i = g_map.capacity; i < slots; ++i) {
        g_map.resolved[i] = nullptr;
        g_map.spelled[i] = nullptr;
    }
    g_map.capacity = slots;
}

// Forms that are equal except for letter case are treated as duplicates when
// gen_path_windows_forms() is set.
bool same_entry(const char* a, const char* b) {
    return gen_path_windows_forms() ? gen_strieq(a, b) != 0 : std::strcmp(a, b) == 0;
}

// Parses list into the table (the table is already freed when it should be).
int parse_list(const char* list, bool resolve, bool canonicalize, int** index_map, int* index_count) {
    if (index_map) *index_map = nullptr;
    if (index_count) *index_count = 0;
    if (!list || !*list) return 0;
    const bool want_map = index_map && index_count;

    std::vector<std::string> elements;
    size_t start = 0;
    // Every separator ends an element, so empty elements are kept. "a;;b," gives four elements:
    // "a", "", "b" and "".
    for (size_t i = 0;; ++i) {
        if (list[i] == ';' || list[i] == ',' || list[i] == '\0') {
            elements.emplace_back(list + start, i - start);
            start = i + 1;
            if (list[i] == '\0') break;
        }
    }
    int* map = nullptr;
    if (want_map) {
        map = static_cast<int*>(gen_new(sizeof(int) * elements.size()));
        // Each element defaults to -1. An element skipped because it has no full path keeps that
        // -1.
        for (size_t k = 0; k < elements.size(); ++k) map[k] = -1;
        *index_map = map;
        *index_count = int(elements.size());
    }
    // Every entry of the list is taken; the arrays grow as needed.
    reserve(int(elements.size()));

    int added = 0;
    for (size_t k = 0; k < elements.size(); ++k) {
        // Trailing separators are dropped, but one character is always kept, so "/" stays "/".
        std::string entry = elements[k];
        while (entry.size() > 1 && is_sep(entry.back())) entry.pop_back();
        if (entry.empty()) {
            if (map) map[k] = -2;
            continue;
        }
        char* stored = nullptr;
        if (resolve) {
            // gen_full_path is called only when the caller asked to resolve; gen_vp_set_prefix_map
            // asks, gen_vp_add_prefix_map does not.
            stored = gen_full_path(entry.c_str());
            if (stored == nullptr) {
                // An entry without a full path could only match by chance.
                gen_warning("Prefix map entry '%s' is left out: %s", entry.c_str(), std::strerror(errno));
                continue;
            }
        } else {
            int existing = -1;
            // Duplicates are searched only when an index map is wanted. The search also sees
            // entries added earlier from the same list.
            if (want_map) {
                for (int i = 0; i < g_map.count; ++i) {
                    if (same_entry(g_map.resolved[i], entry.c_str())) {
                        existing = i;
                        break;
                    }
                }
            }
            if (existing >= 0) {
                map[k] = existing;
                continue;
            }
            stored = gen_path_dup_string(entry);
        }
        if (canonicalize) gen_path_canonicalize(stored);
        char* spelled = nullptr;
        // The written form is kept only for an absolute entry whose stored form differs from it,
        // so lookups also match paths spelled the way the list wrote them.
        if (gen_path_is_absolute(entry.c_str()) && std::strcmp(entry.c_str(), stored) != 0) {
            spelled = gen_path_dup_string(entry);
        }
        g_map.resolved[g_map.count] = stored;
        g_map.spelled[g_map.count] = spelled;
        ++g_map.count;
        ++added;
        if (map) map[k] = -1;
    }
    // The terminator is rewritten after every parse, including when nothing was added.
    g_map.resolved[g_map.count] = nullptr;
    g_map.spelled[g_map.count] = nullptr;
    return added;
}

}  // namespace

extern "C" {

// Freeing first also clears keep_relative, so relative lookup paths are joined with the working
// directory. Since the table starts empty, the returned count equals the number of entries added.
int gen_vp_set_prefix_map(const char* list, bool canonicalize) {
    gen_vp_free_prefix_map();
    parse_list(list, true, canonicalize, nullptr, nullptr);
    return g_map.count;
}

int gen_vp_add_prefix_map(const char* list, bool canonicalize, bool append, int** index_map,
                          int* index_count) {
    if (!append) gen_vp_free_prefix_map();
    // The flag stays set until the table is freed. It makes lookups compare relative paths as
    // written.
    g_map.keep_relative = true;
    // The return value is the number of entries added by this call, not the total count.
    return parse_list(list, false, canonicalize, index_map, index_count);
}

char* gen_vp_prefix_lookup(const char* path, int* index) {
    return gen_vp_prefix_lookup_in(path, index, g_map.resolved, g_map.spelled, g_map.count, -1);
}

char* gen_vp_prefix_lookup_in(const char* path, int* index, char** resolved, char** spelled,
                              int count, int keep_relative) {
    if (index) *index = -1;
    if (!path) return nullptr;
    // A keep_relative of -1, as gen_vp_prefix_lookup passes, means the table's own flag decides.
    bool keep = keep_relative >= 0 ? keep_relative != 0 : g_map.keep_relative;
    // In view mode the arrays are not consulted at all: the index is 0 and the answer is relative
    // to the view root.
    if (g_map.use_view_root && gen_vp_active()) {
        if (index) *index = 0;
        return V_relative_to_root(path);
    }
    if (count <= 0 || !resolved) return nullptr;
    char* absolute = nullptr;
    const char* p = path;
    if (!keep && !gen_path_is_absolute(path)) {
        const char* cwd = gen_path_cwd_or_null();
        // When the working directory is unknown, the relative path is compared as written.
        if (cwd) {
            absolute = gen_path_join(cwd, path);
            p = absolute;
        }
    }
    char* result = nullptr;
    // The first matching entry wins, and its resolved form is tried before its written form.
    for (int i = 0; i < count && !result; ++i) {
        if (resolved[i]) result = V_relative_under(resolved[i], p);
        if (!result && spelled && spelled[i]) result = V_relative_under(spelled[i], p);
        if (result && index) *index = i;
    }
    gen_delete(absolute);
    return result;
}

char* V_relative_under(const char* prefix, const char* path) {
    if (!prefix || !path) return nullptr;
    size_t n = std::strlen(prefix);
    while (n > 0 && is_sep(prefix[n - 1])) --n;
    bool fold = V_is_drive_path(prefix);
    for (size_t i = 0; i < n; ++i) {
        char a = prefix[i], b = path[i];
        if (b == '\0') return nullptr;
        // For a drive prefix, OR-ing 0x20 folds ASCII letter case.
        if (fold ? ((a | 0x20) != (b | 0x20)) : a != b) return nullptr;
    }
    const char* rest = path + n;
    if (*rest == '\0') return gen_strdup(".");
    // This check stops "/srcx" from matching prefix "/src". Path "/src//lib/a" gives "lib/a", and
    // "/src/" gives ".".
    if (!is_sep(*rest)) return nullptr;
    while (is_sep(*rest)) ++rest;
    return gen_strdup(*rest ? rest : ".");
}

bool V_is_drive_path(const char* p) {
    if (!p || !is_alpha(p[0])) return false;
    // "C:\\dir" is accepted, but "C:/dir" is not, because it has no ":\\".
    if (p[1] == ':' && p[2] == '\0') return true;
    const char* colon = std::strstr(p, ":\\");
    if (!colon) return false;
    for (const char* q = p; q < colon; ++q) {
        if (*q == '\\') return false;
    }
    return true;
}

void gen_vp_prefix_use_view(void) { g_map.use_view_root = true; }

// The returned arrays are the table's own. Freeing the table or growing it through reserve
// invalidates them.
int gen_vp_get_prefix_map(char*** resolved, char*** spelled) {
    if (resolved) *resolved = g_map.resolved;
    if (spelled) *spelled = g_map.spelled;
    return g_map.count;
}

void gen_vp_free_prefix_map(void) {
    for (int i = 0; i < g_map.count; ++i) {
        gen_delete(g_map.resolved[i]);
        gen_delete(g_map.spelled[i]);
    }
    gen_delete(g_map.resolved);
    gen_delete(g_map.spelled);
    g_map.resolved = nullptr;
    g_map.spelled = nullptr;
    g_map.count = 0;
    g_map.capacity = 0;
    // use_view_root is not reset here, so view mode outlives freeing the table.
    g_map.keep_relative = false;
}

}  // extern "C"
