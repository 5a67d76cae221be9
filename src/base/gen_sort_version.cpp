// The program's version numbers, parsed from its version text, and the
// installation sequence number.
#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_num.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/gen_textfile.h"

namespace {

// 0 means not yet parsed; any value above 0, the default 7 included, makes gen_parse_version_from
// return at once.
int g_major = 0;
int g_minor = 0;
int g_patch = 0;
char g_version_buffer[128];
// -1 means not yet read.
int g_install_sequence = -1;

}  // namespace

extern "C" {

bool gen_parse_version_from(const char* text) {
    // Once a major number is known the text is ignored, so a different text takes effect only
    // after gen_version_reset; after a failed parse has set 7, later calls return true.
    if (g_major > 0) return true;
    // Parsing starts at the first digit: "Version 2022.1 x" gives major 2022, minor 1 after the
    // next '.', and stops at the space with patch left 0.
    const char* p = text != nullptr ? std::strpbrk(text, "0123456789") : nullptr;
    if (p == nullptr) {
        g_major = 7;
        return false;
    }
    // Base 0 as everywhere in the library: a leading 0 selects octal, so
    // "08.1" gives 0 and therefore the default major number.
    char* end = nullptr;
    g_major = gen_strtoi(p, &end, 0);
    if (g_major == 0) {
        g_major = 7;
        return false;
    }
    if (*end != '.') return true;
    g_minor = gen_strtoi(end + 1, &end, 0);
    if (*end != '.') return true;
    g_patch = gen_strtoi(end + 1, &end, 0);
    if (g_patch < 0) {
        g_patch = 0;
        return false;
    }
    return true;
}

const char* gen_version_string_from(const char* text, bool short_form) {
    if (text != nullptr && !gen_isblankstr(text)) {
        if (!short_form) return text;
        if (gen_strnieq(text, "Version ", 8)) {
            // The short form replaces the 8-byte prefix with "V" (%.120s keeps it within the
            // buffer) and drops trailing blanks: "Version 2022.1 " becomes "V2022.1".
            std::snprintf(g_version_buffer, sizeof g_version_buffer, "V%.120s", text + 8);
            size_t n = std::strlen(g_version_buffer);
            while (n > 0 && (g_version_buffer[n - 1] == ' ' || g_version_buffer[n - 1] == '\t')) --n;
            g_version_buffer[n] = '\0';
            return g_version_buffer;
        }
    }
    // A blank or missing text, or a short form without the prefix, is rebuilt from the numbers,
    // with the patch only when non-zero. The buffer is shared, so the next call overwrites the
    // returned text.
    gen_parse_version_from(text);
    const char* prefix = short_form ? "V" : "Version ";
    if (g_patch != 0) {
        std::snprintf(g_version_buffer, sizeof g_version_buffer, "%s%d.%d.%d", prefix, g_major, g_minor, g_patch);
    } else {
        std::snprintf(g_version_buffer, sizeof g_version_buffer, "%s%d.%d", prefix, g_major, g_minor);
    }
    return g_version_buffer;
}

int gen_install_sequence_in(const char* dir) {
    // The first result is kept for the process, whatever dir later calls pass.
    if (g_install_sequence != -1) return g_install_sequence;
    int value = 0;
    if (dir != nullptr) {
        char* line = gen_read_file_in(dir, nullptr, ".comp_sequence", nullptr);
        if (line == nullptr) line = gen_read_file_in(dir, nullptr, ".sequence", nullptr);
        if (line != nullptr) {
            // Only the leading decimal number counts; a missing file or a value below 1 leaves the
            // default 149.
            value = gen_strtoi(line, nullptr, 10);
            gen_alloc_hooks.free_fn(line);
        }
    }
    if (value < 1) value = gen_sequence_default("v50");
    g_install_sequence = value;
    return value;
}

int gen_sequence_default(const char* release) {
    if (release != nullptr && std::strcmp(release, "v50") == 0) return 149;
    if (release != nullptr && std::strcmp(release, "v54") == 0) return 219;
    return 1000000;
}

void gen_version_reset(void) {
    g_major = 0;
    g_minor = 0;
    g_patch = 0;
    g_install_sequence = -1;
}

int gen_version_numbers_from(const char* text, u32* minor, u32* patch) {
    gen_parse_version_from(text);
    if (minor != nullptr) *minor = static_cast<u32>(g_minor);
    if (patch != nullptr) *patch = static_cast<u32>(g_patch);
    return g_major;
}

}  // extern "C"
