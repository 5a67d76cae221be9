// Option strings, the trigger-position annotation and the path-prefix map.
#include "host/model/plugin_helpers.h"

#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"

namespace {

// Marker that getTriggerPosition and setTriggerPosition search for; sizeof minus one is its length
// without the terminating null, so the number is read from just after it.
const char kTriggerTag[] = "\n%trigger_pos=";

// Both slash kinds count as separators on every platform, so prefixes and paths may mix them.
bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

char* normalizeOptionString(const char* text, bool strip_all_white) {
    if (text == nullptr) return nullptr;
    size_t n = std::strlen(text);
    // The output never grows past the input, so n + 1 zeroed bytes always hold it and its
    // terminator.
    char* out = static_cast<char*>(gen_calloc_checked(n + 1, 1));
    size_t len = 0;
    bool in_comment = false;
    bool comment_at_line_start = false;
    // Starts true so that a comment at the very start of the text counts as filling its line.
    bool prev_newline = true;
    bool seen_non_white = false;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '%') {
            in_comment = true;
            comment_at_line_start = prev_newline;
            continue;
        }
        // A '%' never reaches this line, so "%%x\n" still sees the line start. The newline that
        // ends a comment sets this, marking the next line's start.
        prev_newline = c == '\n';
        if (in_comment) {
            if (c != '\n') continue;
            in_comment = false;
            // A comment that fills its line vanishes with its newline.
            if (comment_at_line_start) continue;
        }
        // White space before the first other character is always dropped, newlines included.
        // Example with strip_all_white false: "  :a %c\n:b" gives ":a \n:b", because the trailing
        // comment keeps its newline.
        if (gen_is_white_class(static_cast<unsigned char>(c))) {
            if (strip_all_white || !seen_non_white) continue;
        } else {
            seen_non_white = true;
        }
        out[len++] = c;
    }
    out[len] = '\0';
    return out;
}

bool hasOption(const char* text, const char* option) {
    if (text == nullptr || option == nullptr || *option == '\0') return false;
    size_t n = std::strlen(option);
    // An earlier occurrence may be the start of a longer option (":trace" in
    // ":tracebuf=1:trace"); look on until a whole one is found.
    for (const char* p = std::strstr(text, option); p != nullptr; p = std::strstr(p + 1, option)) {
        // A match followed by anything else, such as '=' of a valued option or a letter, does not
        // count. So searching ":a" in ":a=1" is false.
        char next = p[n];
        if (next == '\0' || next == '$' || next == '%' || next == ':') return true;
    }
    return false;
}

bool getTriggerPosition(char* text, double* position) {
    if (text == nullptr || position == nullptr) return false;
    char* tag = std::strstr(text, kTriggerTag);
    if (tag == nullptr) return false;
    *tag = '\0';
    return std::sscanf(tag + sizeof(kTriggerTag) - 1, "%lf", position) == 1;
}

char* setTriggerPosition(const char* text, double position) {
    if (text == nullptr) return nullptr;
    // Works on a copy because text is const. Cutting at the first tag drops any older annotation,
    // so repeated calls leave only one.
    char* copy = gen_strdup(text);
    char* tag = std::strstr(copy, kTriggerTag);
    if (tag != nullptr) *tag = '\0';
    // "%%" prints the '%' of kTriggerTag and %lf prints six decimals: 0.5 gives
    // "\n%trigger_pos=0.500000", which getTriggerPosition reads back.
    char* result = gen_sprintf_alloc("%s\n%%trigger_pos=%lf", copy, position);
    gen_free(copy);
    return result;
}

// ---------------------------------------------------------------------------
// TracePathMap
// ---------------------------------------------------------------------------

TracePathMap::TracePathMap(const TracePathMap& other) { assign(other); }

TracePathMap& TracePathMap::operator=(const TracePathMap& other) {
    assign(other);
    return *this;
}

TracePathMap::~TracePathMap() { clear(); }

void TracePathMap::add(const char* from, const char* to) {
    if (count == capacity) {
        // Capacity runs 0, 5, 10, 20, …, doubling once it is in use.
        i32 grown = capacity == 0 ? 5 : capacity * 2;
        entries = static_cast<TracePathMapEntry*>(
            gen_realloc_array(entries, grown, static_cast<i64>(sizeof(TracePathMapEntry))));
        capacity = grown;
    }
    // Each entry owns copies of both texts, which clear frees.
    entries[count].from = gen_strdup(from);
    entries[count].to = gen_strdup(to);
    ++count;
}

void TracePathMap::assign(const TracePathMap& other) {
    // Without this check clear would free the entries of other before they are copied.
    if (&other == this) return;
    clear();
    for (i32 i = 0; i < other.count; ++i) add(other.entries[i].from, other.entries[i].to);
}

void TracePathMap::clear() {
    for (i32 i = 0; i < count; ++i) {
        gen_free(entries[i].from);
        gen_free(entries[i].to);
    }
    gen_free(entries);
    entries = nullptr;
    count = 0;
    capacity = 0;
}

bool TracePathMap::pathUnderPrefix(const char* path, const char* prefix) {
    if (path == nullptr || prefix == nullptr) return false;
    size_t n = std::strlen(prefix);
    if (std::strncmp(path, prefix, n) != 0) return false;
    // "/src" holds "/src/a.c" but not "/srcx/a.c", nor "/src" itself. The prefix "/src/" holds
    // "/src/a.c" through its own trailing separator.
    return is_sep(path[n]) || (n > 0 && is_sep(prefix[n - 1]));
}

void TracePathMap::convertSlashes(char* path, bool to_backslash) {
    if (path == nullptr) return;
    for (char* p = path; *p != '\0'; ++p)
        if (is_sep(*p)) *p = to_backslash ? '\\' : '/';
}

bool TracePathMap::mapPath(const char* path, char** out) const {
    for (i32 i = 0; i < count; ++i) {
        const TracePathMapEntry* e = &entries[i];
        // Entries without a target are skipped. The first match in the order of add wins.
        if (e->to == nullptr || !pathUnderPrefix(path, e->from)) continue;
        const char* rest = path + std::strlen(e->from);
        // One separator after the prefix is dropped so the join below places exactly one.
        if (is_sep(*rest)) ++rest;
        size_t to_len = std::strlen(e->to);
        bool to_ends_in_sep = to_len > 0 && is_sep(e->to[to_len - 1]);
        char* result;
        // Example: from "/src", to "out", path "/src/a/b.c": rest is "a/b.c", and "out" gains the
        // platform separator before it.
        if (to_ends_in_sep || to_len == 0 || *rest == '\0') {
            result = gen_strcat2(e->to, rest);
        } else {
            char sep[2] = {gen_path_separator(), '\0'};
            result = gen_strcat3(e->to, sep, rest);
        }
        // A null from the concatenation becomes an empty new text, so a match always yields
        // something to free.
        if (result == nullptr) result = gen_strdup("");
        // Uniform separators: forward for absolute POSIX and home paths. A
        // relative result takes backslashes only under the Windows path forms,
        // since '\\' is no separator on this platform.
        bool posix_form = result[0] == '/' || result[0] == '~' || !gen_path_windows_forms();
        convertSlashes(result, !posix_form);
        if (out != nullptr)
            *out = result;
        else
            gen_free(result);
        return true;
    }
    return false;
}
