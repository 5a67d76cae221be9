// Plain string functions over NUL-terminated byte strings.
#include "base/gen_str.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

inline bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII only: bytes outside 'A' to 'Z' pass unchanged.
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Room for length bytes plus the terminator.
char* alloc_text(u64 length) {
    return static_cast<char*>(gen_new(length + 1));
}

// Three-way comparison of signed characters over at most limit characters
// (limit < 0: no limit), optionally case folded. A text that ends first is
// smaller. Null counts as the empty text.
int compare_signed(const char* a, const char* b, i64 limit, bool nocase) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (i64 i = 0; limit < 0 || i < limit; ++i) {
        char ca = nocase ? fold(a[i]) : a[i];
        char cb = nocase ? fold(b[i]) : b[i];
        if (ca == '\0' && cb == '\0') return 0;
        if (ca == '\0') return -1;
        if (cb == '\0') return 1;
        // Bytes compare as signed char, so bytes from 0x80 sort before ASCII, whereas gen_strcmp,
        // using strcmp, sorts them after. "a" against "ab": a ends first, -1.
        if (static_cast<signed char>(ca) < static_cast<signed char>(cb)) return -1;
        if (static_cast<signed char>(ca) > static_cast<signed char>(cb)) return 1;
    }
    return 0;
}

// Equality over at most limit characters (limit < 0: whole texts); both
// texts ending together before the limit counts as equal.
bool equal_prefix(const char* a, const char* b, i64 limit, bool nocase) {
    // A limit of 0 compares nothing and gives true; a shorter text differs from a longer one at
    // its NUL.
    for (i64 i = 0; limit < 0 || i < limit; ++i) {
        char ca = nocase ? fold(a[i]) : a[i];
        char cb = nocase ? fold(b[i]) : b[i];
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
    return true;
}

// A null prefix matches any text, null included; a null text matches no non-null prefix. limit
// caps the prefix length: with limit 2, "abc" has the prefix "abd".
int prefix_test(const char* text, const char* prefix, u64 limit, bool nocase) {
    if (prefix == nullptr) return 1;
    if (text == nullptr) return 0;
    u64 n = std::strlen(prefix);
    if (n > limit) n = limit;
    for (u64 i = 0; i < n; ++i) {
        char ct = nocase ? fold(text[i]) : text[i];
        char cp = nocase ? fold(prefix[i]) : prefix[i];
        if (ct != cp) return 0;  // also stops at the end of text
    }
    return 1;
}

bool matches_at(const char* text, const char* needle, size_t n, bool nocase) {
    for (size_t i = 0; i < n; ++i) {
        if ((nocase ? fold(text[i]) : text[i]) != (nocase ? fold(needle[i]) : needle[i])) return false;
    }
    return true;
}

// Tries each start in turn; an empty needle matches at the start of text.
char* find_first(const char* text, const char* needle, bool nocase) {
    size_t tn = std::strlen(text), nn = std::strlen(needle);
    if (nn > tn) return nullptr;
    for (size_t i = 0; i + nn <= tn; ++i) {
        if (matches_at(text + i, needle, nn, nocase)) return const_cast<char*>(text + i);
    }
    return nullptr;
}

char* find_last(const char* text, const char* needle, bool nocase) {
    size_t tn = std::strlen(text), nn = std::strlen(needle);
    if (nn > tn) return nullptr;
    // Counts down from tn - nn, the last start that fits, so the rightmost match wins; an empty
    // needle matches at the terminator.
    for (size_t i = tn - nn + 1; i-- > 0;) {
        if (matches_at(text + i, needle, nn, nocase)) return const_cast<char*>(text + i);
    }
    return nullptr;
}

// Joins count parts (null parts are empty) into one new string.
char* join_parts(const char* const* parts, int count) {
    // count must not exceed 9, the size of lengths; null parts add nothing.
    u64 lengths[9];
    u64 total = 0;
    for (int i = 0; i < count; ++i) {
        lengths[i] = parts[i] != nullptr ? std::strlen(parts[i]) : 0;
        total += lengths[i];
    }
    char* out = alloc_text(total);
    char* p = out;
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > 0) std::memcpy(p, parts[i], lengths[i]);
        p += lengths[i];
    }
    *p = '\0';
    return out;
}

// Callers build result from first, so first is freed only after that argument has been evaluated.
char* release_first(char* first, char* result) {
    if (first != nullptr) gen_alloc_hooks.free_fn(first);
    return result;
}

bool is_word_or_underscore(char c) { return gen_is_word_char(c) || c == '_'; }

}  // namespace

// ---------------------------------------------------------------------------
// Character classes
// ---------------------------------------------------------------------------

int gen_isspace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
int gen_isalnum(int c) { return ascii_alpha(c) || ascii_digit(c); }
int gen_isupper(int c) { return c >= 'A' && c <= 'Z'; }
int gen_isblank(int c) { return c == ' ' || c == '\t'; }
// Negative values (high bytes as signed char) count as separators, as do control characters,
// space, ';' and 127 upward.
int gen_is_separator_char(int c) { return c < 33 || c == ';' || c >= 127; }
int gen_is_path_sep(int c) { return c == '/' || c == '\\'; }
// A high byte counts as a word character with either sign, so the bytes of multi-byte characters
// belong to words whether char is signed or not.
int gen_is_word_char(int c) { return ascii_alpha(c) || ascii_digit(c) || c == '$' || c < 0 || c >= 0x80; }
// Unlike gen_isspace, '\r' and '\f' are not white here.
int gen_is_white_class(int c) { return (c == '\t' || c == '\n' || c == ' ') ? 2 : 0; }

int gen_is_operator_class(int c) {
    // The NUL check is needed because strchr finds the terminator of its set when c is 0.
    return (c != '\0' && std::strchr("=><:!+-*/|&", c) != nullptr) ? 9 : 0;
}

// -1 for NUL, 0 for word characters and '_', 2 for tab, newline and space, 3 for anything else.
int gen_char_class(int c) {
    if (c == '\0') return -1;
    if (gen_is_word_char(c) || c == '_') return 0;
    if (gen_is_white_class(c)) return 2;
    return 3;
}

// ---------------------------------------------------------------------------
// Whole-string tests
// ---------------------------------------------------------------------------

int gen_isblankstr(const char* text) {
    // The empty text counts as blank; null does not.
    if (text == nullptr) return 0;
    for (; *text != '\0'; ++text) {
        if (!gen_isblank(*text)) return 0;
    }
    return 1;
}

int gen_utf8_bom_len(const char* text) {
    if (text == nullptr) return 0;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // The && chain stops at the first byte that differs, so a shorter text is never read past its
    // NUL.
    return (t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) ? 3 : 0;
}

int gen_strlen(const char* text) {
    size_t n = std::strlen(text);
    // Lengths above INT_MAX are reported through gen_error.
    if (n > static_cast<size_t>(INT_MAX)) gen_error("result of strlen() call truncated");
    return static_cast<int>(n);
}

// 0 for upper-case letters only, 1 for lower only, 2 for both, 3 for none or null: "ABC1" gives 0.
// Only ASCII letters count.
int gen_str_case_kind(const char* text) {
    if (text == nullptr) return 3;
    bool upper = false, lower = false;
    for (; *text != '\0'; ++text) {
        if (*text >= 'A' && *text <= 'Z') upper = true;
        if (*text >= 'a' && *text <= 'z') lower = true;
    }
    if (upper && lower) return 2;
    if (upper) return 0;
    if (lower) return 1;
    return 3;
}

int gen_shell_quote_char(const char* text) {
    size_t n = std::strlen(text);
    // A text in backquotes needs no quote character; an empty text gets '"'.
    if (n > 0 && text[0] == '`' && text[n - 1] == '`') return 0;
    bool dq = false, sq = false, special = (n == 0);
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '"') dq = true;
        else if (c == '\'') sq = true;
        else if (c == '(' || c == ')' || c == ';' || c == ' ' || (c >= '\t' && c <= '\r'))
            special = true;
    }
    // Whitespace, parentheses or ';' ask for '"' even when the text holds '"'; otherwise the quote
    // kind the text lacks is chosen, so "it's" gives '"', and both kinds or neither give 0.
    if (special) return '"';
    if (dq && !sq) return '\'';
    if (sq && !dq) return '"';
    return 0;
}

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

int gen_streq(const char* a, const char* b) {
    // Null equals only null.
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

int gen_strieq(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return equal_prefix(a, b, -1, true);
}

int gen_strneq(const char* a, const char* b, i64 n) {
    if (a == nullptr || b == nullptr) return a == b;
    return equal_prefix(a, b, n, false);
}

int gen_strnieq(const char* a, const char* b, i64 n) {
    if (a == nullptr || b == nullptr) return a == b;
    return equal_prefix(a, b, n, true);
}

int gen_strcmp(const char* a, const char* b) {
    // Null compares as the empty text; bytes compare unsigned, as strcmp does.
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

int gen_stricmp(const char* a, const char* b) { return compare_signed(a, b, -1, true); }

int gen_strncmp(const char* a, const char* b, int n) {
    // A count of 0 or less compares nothing, so the texts count as equal.
    if (n <= 0) return 0;
    return compare_signed(a, b, n, false);
}

int gen_strnicmp(const char* a, const char* b, i64 n) {
    if (n <= 0) return 0;
    return compare_signed(a, b, n, true);
}

// ---------------------------------------------------------------------------
// Prefixes, suffixes and searches
// ---------------------------------------------------------------------------

int gen_strprefix(const char* text, const char* prefix) { return prefix_test(text, prefix, ~0ull, false); }
// ~0ull as the limit means the whole prefix.
int gen_strnprefix(const char* text, const char* prefix, u32 n) { return prefix_test(text, prefix, n, false); }
int gen_strprefix_nocase(const char* text, const char* prefix) { return prefix_test(text, prefix, ~0ull, true); }
int gen_strnprefix_nocase(const char* text, const char* prefix, u32 n) {
    return prefix_test(text, prefix, n, true);
}

int gen_strsuffix(const char* text, const char* suffix) {
    // An empty suffix matches any non-null text.
    if (suffix == nullptr) return 1;
    if (text == nullptr) return 0;
    size_t tn = std::strlen(text), sn = std::strlen(suffix);
    if (sn > tn) return 0;
    return std::memcmp(text + tn - sn, suffix, sn) == 0;
}

char* gen_strstr(const char* text, const char* needle) {
    // An empty needle gives null here, whereas strstr would return text.
    if (text == nullptr || needle == nullptr || needle[0] == '\0') return nullptr;
    return const_cast<char*>(std::strstr(text, needle));
}

char* gen_stristr(const char* text, const char* needle) {
    // An empty text gives null here, while an empty needle with a non-empty text gives text
    // itself.
    if (text == nullptr || needle == nullptr || text[0] == '\0') return nullptr;
    return find_first(text, needle, true);
}

char* gen_strrstr(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr) return nullptr;
    // An empty needle gives a pointer to the terminator.
    return find_last(text, needle, false);
}

char* gen_strristr(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr) return nullptr;
    return find_last(text, needle, true);
}

// ---------------------------------------------------------------------------
// Tokenizers
// ---------------------------------------------------------------------------

char* gen_strtok_r(char* text, const char* delimiters, char** next) {
    if (text == nullptr) return nullptr;
    if (delimiters == nullptr) delimiters = "";
    // Leading delimiters are skipped, so runs of them never yield empty tokens: "  a,b" with " ,"
    // returns "a" and *next points at "b". *next becomes null at the end, and a null text returns
    // without writing it.
    text += std::strspn(text, delimiters);
    char* end = text + std::strcspn(text, delimiters);
    if (*end != '\0') {
        *end = '\0';
        *next = end + 1;
    } else {
        *next = nullptr;
    }
    // Only delimiters were left: null.
    return text[0] != '\0' ? text : nullptr;
}

char* gen_strsep(char* text, const char* delimiters, char** next) {
    // Unlike gen_strtok_r, leading delimiters are not skipped: ",b" with "," returns an empty
    // token and *next at "b". A null or empty text returns null without writing *next.
    if (text == nullptr || text[0] == '\0') return nullptr;
    if (delimiters == nullptr) {
        *next = nullptr;
        return nullptr;
    }
    char* end = text + std::strcspn(text, delimiters);
    if (*end != '\0') {
        *end = '\0';
        *next = end + 1;
    } else {
        *next = nullptr;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Duplication
// ---------------------------------------------------------------------------

char* gen_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = std::strlen(text);
    char* copy = alloc_text(n);
    std::memcpy(copy, text, n);
    return copy;
}

char* gen_strndup(const char* text, i64 n) {
    // Allocates n + 1 bytes whatever the text's length but copies only up to the first NUL within
    // n bytes; a negative n gives null.
    if (text == nullptr || n < 0) return nullptr;
    char* copy = alloc_text(static_cast<u64>(n));
    size_t len = strnlen(text, static_cast<size_t>(n));
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// The copy is made before old is freed, so text may point into old.
char* gen_strdup_free(char* old, const char* text) { return release_first(old, gen_strdup(text)); }

char* gen_strndup_free(char* old, const char* text, int n) {
    return release_first(old, gen_strndup(text, n));
}

void gen_strset(char** slot, const char* text) {
    // Giving a slot its own pointer leaves it unchanged; otherwise the copy is made before the old
    // value is freed.
    if (*slot == text) return;
    char* old = *slot;
    *slot = gen_strdup(text);
    gen_alloc_hooks.free_fn(old);
}

void gen_strnset(char** slot, const char* text, int n) {
    // The copy is made before the old value is freed, so text may lie inside it.
    char* old = *slot;
    *slot = gen_strndup(text, n);
    gen_alloc_hooks.free_fn(old);
}

char* gen_strdup_lower(const char* text) {
    char* copy = gen_strdup(text);
    if (copy != nullptr) {
        for (char* p = copy; *p != '\0'; ++p) *p = fold(*p);
    }
    return copy;
}

char* gen_strdup_upper(const char* text) {
    char* copy = gen_strdup(text);
    if (copy != nullptr) {
        for (char* p = copy; *p != '\0'; ++p) {
            // ASCII letters only, as in gen_strdup_lower.
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
        }
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Concatenation
// ---------------------------------------------------------------------------

char* gen_strcat2(const char* a, const char* b) {
    // A null or empty side gives a copy of the other; both null gives null.
    if (a == nullptr || a[0] == '\0') return gen_strdup(b);
    if (b == nullptr || b[0] == '\0') return gen_strdup(a);
    const char* parts[] = {a, b};
    return join_parts(parts, 2);
}

char* gen_strncat2(const char* a, const char* b, i64 n) {
    // Takes at most n bytes of b: ("ab", "cdef", 2) gives "abcd". With a empty, the result is
    // gen_strndup of b, null for a null b.
    if (a == nullptr || a[0] == '\0') return gen_strndup(b, n);
    if (b == nullptr || n <= 0) return gen_strdup(a);
    size_t an = std::strlen(a);
    char* out = alloc_text(an + static_cast<u64>(n));
    std::memcpy(out, a, an);
    size_t bn = strnlen(b, static_cast<size_t>(n));
    std::memcpy(out + an, b, bn);
    out[an + bn] = '\0';
    return out;
}

char* gen_strcat3(const char* a, const char* b, const char* c) {
    // A null part drops out and the other two go through gen_strcat2; empty parts are simply
    // copied by join_parts.
    if (a == nullptr) return gen_strcat2(b, c);
    if (b == nullptr) return gen_strcat2(a, c);
    if (c == nullptr) return gen_strcat2(a, b);
    const char* parts[] = {a, b, c};
    return join_parts(parts, 3);
}

char* gen_strjoin_char(const char* a, char separator, const char* b) {
    // ("dir", '/', "f") gives "dir/f". A null a gives a copy of b without the separator, a NUL
    // separator joins plainly, and a null b gives a copy of a.
    if (a == nullptr) return gen_strdup(b);
    if (separator == '\0') return gen_strcat2(a, b);
    if (b == nullptr) return gen_strdup(a);
    const char sep[2] = {separator, '\0'};
    const char* parts[] = {a, sep, b};
    return join_parts(parts, 3);
}

char* gen_strcat4(const char* a, const char* b, const char* c, const char* d) {
    // Null parts count as empty.
    const char* parts[] = {a, b, c, d};
    return join_parts(parts, 4);
}

char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e) {
    const char* parts[] = {a, b, c, d, e};
    return join_parts(parts, 5);
}

char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f) {
    const char* parts[] = {a, b, c, d, e, f};
    return join_parts(parts, 6);
}

char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g) {
    const char* parts[] = {a, b, c, d, e, f, g};
    return join_parts(parts, 7);
}

char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h) {
    const char* parts[] = {a, b, c, d, e, f, g, h};
    return join_parts(parts, 8);
}

char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i) {
    const char* parts[] = {a, b, c, d, e, f, g, h, i};
    return join_parts(parts, 9);
}

// a is read to build the result before it is freed, so the caller passes a string it owns and gets
// the replacement back.
char* gen_strcat2_free(char* a, const char* b) { return release_first(a, gen_strcat2(a, b)); }

char* gen_strncat2_free(char* a, const char* b, i64 n) {
    return release_first(a, gen_strncat2(a, b, n));
}

char* gen_strcat3_free(char* a, const char* b, const char* c) {
    return release_first(a, gen_strcat3(a, b, c));
}

char* gen_strjoin_char_free(char* a, char separator, const char* b) {
    return release_first(a, gen_strjoin_char(a, separator, b));
}

char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d) {
    return release_first(a, gen_strcat4(a, b, c, d));
}

char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e) {
    return release_first(a, gen_strcat5(a, b, c, d, e));
}

char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f) {
    return release_first(a, gen_strcat6(a, b, c, d, e, f));
}

char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g) {
    return release_first(a, gen_strcat7(a, b, c, d, e, f, g));
}

char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h) {
    return release_first(a, gen_strcat8(a, b, c, d, e, f, g, h));
}

char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i) {
    return release_first(a, gen_strcat9(a, b, c, d, e, f, g, h, i));
}

char* gen_strcat_int(const char* a, int n) {
    // 16 bytes hold any int: at most 11 characters with the sign, plus the NUL.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", n);
    return gen_strcat2(a, digits);
}

char* gen_strcat_int_free(char* a, int n) { return release_first(a, gen_strcat_int(a, n)); }

char* gen_strjoin_char_int(const char* a, char separator, i32 n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(n));
    return gen_strjoin_char(a, separator, digits);
}

char* gen_strjoin_char_int_free(char* a, char separator, i32 n) {
    return release_first(a, gen_strjoin_char_int(a, separator, n));
}

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------

int gen_is_url(const char* text) {
    if (text == nullptr) return 0;
    const char* sep = std::strstr(text, "://");
    if (sep == nullptr) return 0;
    return std::strchr(text, ':') == sep && std::strchr(text, '/') == sep + 1;
}

const char* gen_url_host_part(const char* url, u64* length) {
    if (url == nullptr) return nullptr;
    const char* sep = std::strstr(url, "://");
    if (sep == nullptr) return nullptr;
    const char* host = sep + 3;
    if (length != nullptr) *length = std::strcspn(host, "/");
    return host;
}

char* gen_url_host(const char* url) {
    u64 length = 0;
    const char* host = gen_url_host_part(url, &length);
    return host != nullptr ? gen_strndup(host, static_cast<i64>(length)) : nullptr;
}

const char* gen_url_path(const char* url) {
    u64 length = 0;
    const char* host = gen_url_host_part(url, &length);
    return host != nullptr ? host + length : nullptr;
}

char* gen_url_scheme(const char* url) {
    if (url == nullptr) return nullptr;
    const char* sep = std::strstr(url, "://");
    // The scheme is everything before "://", "http" in the example above.
    return sep != nullptr ? gen_strndup(url, sep - url) : nullptr;
}

// ---------------------------------------------------------------------------
// Matching and words
// ---------------------------------------------------------------------------

int gen_wildmatch(const char* pattern, const char* text, int length, int case_sensitive) {
    // '*' matches any run of characters (also a literal '*'), '?' any one
    // character, anything else itself (ASCII letters case folded when
    // case_sensitive is 0). Matching remembers the last '*' and retries it one
    // character further on a mismatch, which finds a match whenever one exists
    // in O(pattern * text) steps.
    const char* p = pattern;
    int i = 0;
    const char* star_rest = nullptr;
    int star_pos = 0;
    for (;;) {
        if (*p == '*') {
            star_rest = ++p;
            star_pos = i;
            continue;
        }
        if (*p == '\0') {
            // The text ends at length, not at a NUL.
            if (i == length) return 1;
        } else if (i < length) {
            char pc = *p, tc = text[i];
            // Case folding applies only when the pattern character is an ASCII letter, which keeps
            // pairs such as '@' and '`' apart despite OR-ing 0x20.
            bool same = pc == tc || pc == '?' ||
                        (case_sensitive == 0 && ascii_alpha(pc) && (pc | 0x20) == (tc | 0x20));
            if (same) {
                ++p;
                ++i;
                continue;
            }
        }
        // Backtracking: the last '*' takes one more text character. Pattern "a*c" against "abbc"
        // (length 4): '*' first takes nothing, fails twice on 'b', then takes "bb" and matches.
        // With no '*' seen, or the '*' already covering the rest, there is no match.
        if (star_rest == nullptr || star_pos >= length) return 0;
        i = ++star_pos;
        p = star_rest;
    }
}

void gen_parse_word(const char* text, char** word, char** rest) {
    size_t end = 0;
    bool quoted = false;
    for (;;) {
        char c = text[end];
        if (c == '\0') break;
        // A backslash before '"' or '\\' skips both bytes, so an escaped quote neither toggles
        // quoting nor ends the word; the backslash stays in the result.
        if (c == '\\' && (text[end + 1] == '"' || text[end + 1] == '\\')) {
            end += 2;
        } else if (c == '"') {
            quoted = !quoted;
            ++end;
        } else if (c == ' ' && !quoted) {
            break;
        } else {
            ++end;
        }
    }
    char* copy;
    // Surrounding quotes are dropped: for the input "x y" z, with quotes around x y, the word is x
    // y and rest points at z. rest skips exactly one space, is null at the end of text, and the
    // word is a new allocation.
    if (text[0] == '"' && end > 1 && text[end - 1] == '"')
        copy = gen_strndup(text + 1, static_cast<i64>(end) - 2);
    else
        copy = gen_strndup(text, static_cast<i64>(end));
    size_t n = std::strlen(copy);
    // A second pair of quotes left after the first strip is removed too, so a lone '"' becomes the
    // empty word.
    if (n > 0 && copy[0] == '"' && copy[n - 1] == '"') {
        char* inner = gen_strndup(copy + 1, n >= 2 ? static_cast<i64>(n) - 2 : 0);
        gen_alloc_hooks.free_fn(copy);
        copy = inner;
    }
    *word = copy;
    *rest = text[end] == ' ' ? const_cast<char*>(text + end + 1) : nullptr;
}

// Codes: 0 NUL, 1 word (also an apostrophe between word characters, as in don't), 2 white, 3 ';',
// 4 ',', 8 escape, 9 '-', 10 part of a comment delimiter, 12 an empty bracket pair, 5, 6 or 7 an
// opening round, curly or square bracket or a character after one, 13 anything else.
int gen_char_class_in_context(char previous, char c, char next, int escapes, int comments) {
    if (c == '\0') return 0;
    // With escapes, a backslash and the character after it are both class 8, checked before
    // anything else.
    if (escapes && (c == '\\' || previous == '\\')) return 8;
    if (is_word_or_underscore(c)) return 1;
    if (c == '\t' || c == '\n' || c == ' ') return 2;
    if (c == '-') return 9;
    if (c == '/' || c == '*') {
        if (!comments) return 13;
        if (c == '/' && (previous == '*' || next == '*')) return 10;
        if (previous == '/' || next == '/') return 10;
        return 13;
    }
    if (c == '\'') return (is_word_or_underscore(previous) && is_word_or_underscore(next)) ? 1 : 13;
    if (c == ';') return 3;
    if (c == ',') return 4;
    static const struct {
        char open, close;
        int single;
    } brackets[] = {{'(', ')', 5}, {'{', '}', 6}, {'[', ']', 7}};
    for (const auto& b : brackets) {
        // Both halves of "()" are 12; "(+" gives 5 for each, as '+' follows an opening bracket.
        // Word, white, ';' and ',' were classed earlier and never reach here.
        if ((c == b.open && next == b.close) || (previous == b.open && c == b.close)) return 12;
        if (c == b.open || previous == b.open) return b.single;
    }
    return 13;
}

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

namespace {

const u32 hash9_table[16] = {0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0, 0x66999966, 0xCC3333CC,
                             0xAA5555AA, 0x00FFFF00, 0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0,
                             0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF};

// Each byte is widened as signed, so bytes from 0x80 become large u32 values; the low four bits of
// the running hash pick the table entry.
inline void hash9_step(u32& h, u32& a, char c) {
    u32 widened = static_cast<u32>(static_cast<i32>(static_cast<signed char>(c)));
    a += widened ^ hash9_table[h % 16];
    h += a;
}

}  // namespace

u32 gen_str_hash9(const char* text, int length) {
    u32 h = 0, a = 0;
    // A null text or a length of 0 or less gives 0 without hashing.
    if (text == nullptr || length <= 0) return 0;
    if (length <= 9) {
        for (int i = 0; i < length; ++i) hash9_step(h, a, text[i]);
    } else {
        int half = length / 2;
        // Longer texts hash only nine bytes: the first three, three around the middle and the last
        // three. For length 10, half is 5 and positions 0, 1, 2, 4, 5, 6, 7, 8, 9 are used, so
        // texts that differ only elsewhere collide.
        const int positions[9] = {0, 1, 2, half - 1, half, half + 1, length - 3, length - 2, length - 1};
        for (int pos : positions) hash9_step(h, a, text[pos]);
    }
    // The top bit is cleared so the value stays non-negative as an int.
    return h & 0x7FFFFFFF;
}

u32 gen_str_hash9_padded(const char* text, int length) {
    u32 h = 0, a = 0;
    int used = 0;
    if (text != nullptr) {
        for (; used < length; ++used) hash9_step(h, a, text[used]);
    }
    // Shorter texts are padded with spaces to 9, so "ab" hashes as "ab" followed by seven spaces;
    // longer ones hash every byte without sampling, and a null text or a length of 0 or less
    // hashes as nine spaces.
    for (; used < 9; ++used) hash9_step(h, a, ' ');
    return h & 0x7FFFFFFF;
}
