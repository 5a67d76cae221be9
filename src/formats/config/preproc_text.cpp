// Text helpers of the configuration preprocessor: blanks, comments, words,
// identifiers, numbers, quoting and escapes.
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_num.h"
#include "base/gen_sort.h"
#include "formats/config/preproc.h"
#include "util/ut_list.h"

namespace {

// Only space and tab are blanks; a newline is not.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// '/' counts as a word character, so a path such as a/b/c is read as one word.
bool isWordChar(char c) { return isLetter(c) || pp_is_digit(c) || c == '_' || c == '/'; }

// The extra byte is zeroed by calloc, so copying n bytes in always leaves a terminated text.
char* allocText(u64 n) { return static_cast<char*>(gen_calloc_checked(n + 1, 1)); }

// Length of the character at p: more than 1 only for a valid multi-byte
// character of the current locale.
int charLen(const char* p) {
    // A byte below 0x80 is one character without asking the locale.
    if (static_cast<unsigned char>(*p) < 0x80) return 1;
    int n = gen_mblen(p);
    // An invalid or zero-length result counts as one byte, so every scan still moves forward.
    if (n < 1) return 1;
    // Never step over the terminating NUL.
    for (int i = 1; i < n; i++) {
        // A multi-byte sequence cut short by the end of the text counts only the bytes before the
        // NUL.
        if (!p[i]) return i;
    }
    return n;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* pp_skip_blanks(const char* p) {
    while (isBlank(*p)) p++;
    return p;
}

const char* pp_trim_end(const char* s) {
    const char* e = s + std::strlen(s);
    while (e > s && isBlank(e[-1])) e--;
    return e;
}

// Returns where the text before an unquoted '#' ends, with the blanks in front of the '#' dropped.
// For `a = "x#y"  # c` it points just after `"x#y"`. With no comment it points at the terminating
// NUL.
const char* pp_comment_start(const char* s) {
    bool dq = false, sq = false;
    const char* p = s;
    for (; *p; p++) {
        char c = *p;
        // Inside quotes a backslash skips the next character, so \" and \' do not close the quote.
        if ((dq || sq) && c == '\\') {
            if (p[1]) p++;
            continue;
        }
        // A double quote inside single quotes is plain text, and so is the reverse.
        if (c == '"' && !sq) {
            dq = !dq;
        } else if (c == '\'' && !dq) {
            sq = !sq;
        } else if (c == '#' && !dq && !sq) {
            while (p > s && isBlank(p[-1])) p--;
            return p;
        }
    }
    return p;
}

// A word may also begin with '"'; pp_word_end then reads it as a quoted word.
bool pp_is_word_start(char c) { return isLetter(c) || pp_is_digit(c) || c == '_' || c == '"'; }

const char* pp_word_end(const char* p) {
    // A quoted word ends after its closing quote, or stops before a newline or NUL if it is never
    // closed.
    if (*p == '"') {
        p++;
        while (*p && *p != '"' && *p != '\n') {
            // A backslash escapes any next character except a newline, which still ends the word.
            if (*p == '\\' && p[1] && p[1] != '\n') p++;
            p++;
        }
        return *p == '"' ? p + 1 : p;
    }
    while (isWordChar(*p)) p++;
    return p;
}

// The quotes of a quoted word are dropped, but its escapes are copied as written and not decoded.
// For "ab" the copy is ab.
char* pp_word_dup(const char* p, const char** end) {
    const char* e = pp_word_end(p);
    if (end) *end = e;
    const char* b = p;
    const char* stop = e;
    if (*p == '"') {
        b = p + 1;
        // The closing quote is dropped only when it is really there.
        if (stop > b && stop[-1] == '"') stop--;
    }
    char* out = allocText(u64(stop - b));
    std::memcpy(out, b, size_t(stop - b));
    return out;
}

bool pp_is_ident_start(char c) { return isLetter(c) || c == '_'; }

const char* pp_ident_end(const char* p) {
    // When p does not start an identifier the end is p itself, so pp_ident_dup returns an empty
    // text.
    if (!pp_is_ident_start(*p)) return p;
    while (isLetter(*p) || pp_is_digit(*p) || *p == '_') p++;
    return p;
}

char* pp_ident_dup(const char* p, const char** end) {
    const char* e = pp_ident_end(p);
    if (end) *end = e;
    char* out = allocText(u64(e - p));
    std::memcpy(out, p, size_t(e - p));
    return out;
}

bool pp_is_digit(char c) { return c >= '0' && c <= '9'; }

const char* pp_number_end(const char* p) {
    const char* end = p;
    pp_number_value(p, &end);
    return end;
}

// Base 0 lets the number's prefix choose the radix. With no digits read, end is left at p.
u64 pp_number_value(const char* p, const char** end) {
    char* e = const_cast<char*>(p);
    // A null p gives 0, and *end is set to null.
    u64 v = p ? gen_strtoull(p, &e, 0) : 0;
    if (end) *end = e;
    return v;
}

const char* pp_hex_end(const char* p) {
    const char* end = p;
    pp_hex_value(p, &end);
    return end;
}

u64 pp_hex_value(const char* p, const char** end) {
    char* e = const_cast<char*>(p);
    u64 v = p ? gen_strtoull(p, &e, 16) : 0;
    if (end) *end = e;
    return v;
}

const char* pp_size_end(const char* p) {
    const char* end = p;
    pp_size_value(p, &end);
    return end;
}

u64 pp_size_value(const char* p, const char** end) {
    const char* e = p;
    u64 v = pp_number_value(p, &e);
    // A unit letter counts only after at least one digit was read. For "4K" the result is 4096 and
    // end points past the K. For "K" alone end stays at p.
    if (e != p) {
        switch (*e) {
        case 'K': v <<= 10; e++; break;
        case 'M': v <<= 20; e++; break;
        case 'G': v <<= 30; e++; break;
        default: break;
        }
    }
    if (end) *end = e;
    return v;
}

// Gives the letter that follows a backslash when c is written as an escape, or 0 when c is written
// as itself.
char pp_escape_letter(char c) {
    switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    // These three control codes escape as themselves, so pp_unescape reads them back through its
    // default case.
    case 1:
    case 2:
    case 3: return c;
    default: return 0;
    }
}

bool pp_is_quote(char c) { return c == '"'; }

// Multi-byte characters are stepped over whole, so none of their bytes can be taken for a quote or
// a backslash.
const char* pp_quoted_end(const char* p) {
    if (*p == '"') p++;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) {
            p += 2;
            continue;
        }
        // The result is just past the closing quote, or at the NUL if the text is never closed.
        p += charLen(p);
    }
    return *p == '"' ? p + 1 : p;
}

// Decoding stops at the first unescaped '"' or at the NUL. The result points at the NUL written
// into dest, so the length is the result minus dest.
char* pp_unescape(char* dest, const char* src) {
    const char* p = src;
    if (*p == '"') p++;
    char* d = dest;
    while (*p && *p != '"') {
        if (*p != '\\') {
            int n = charLen(p);
            // dest never runs ahead of p, so an in-place copy is safe.
            std::memmove(d, p, size_t(n));
            d += n;
            p += n;
            continue;
        }
        // The byte after the backslash picks the escape.
        char c = p[1];
        if (!c) {  // a backslash that ends the text stays
            *d++ = '\\';
            p++;
            break;
        }
        // Both the backslash and its letter are consumed before decoding.
        p += 2;
        // Any other letter stands for itself: "\$" gives "$" and "\"" gives '"', the inverse of
        // pp_quote.
        switch (c) {
        case 'a': *d++ = 7; break;
        case 'b': *d++ = 8; break;
        case 'f': *d++ = 12; break;
        case 'n': *d++ = 10; break;
        case 'r': *d++ = 13; break;
        case 't': *d++ = 9; break;
        case 'v': *d++ = 11; break;
        // Up to two hex digits are read: "\x7z" gives byte 7 followed by 'z'.
        case 'x': {
            int v = 0, n = 0;
            while (n < 2 && hexDigit(*p) >= 0) {
                v = v * 16 + hexDigit(*p++);
                n++;
            }
            // "\x" without digits stays the letter: a zero byte here would
            // silently cut the text short.
            *d++ = n ? char(v) : 'x';
            break;
        }
        // A leading digit 0 to 3 takes up to two more octal digits, so the value is at most
        // 3*64+7*8+7 = 255 and fits a byte. "\101" gives 65. "\0" writes a zero byte, which ends
        // the text as a C string.
        case '0':
        case '1':
        case '2':
        case '3': {
            int v = c - '0';
            // Only the digits 0 to 7 continue an octal escape; "\18" gives byte 1 followed by '8'.
            for (int n = 0; n < 2 && *p >= '0' && *p <= '7'; n++) v = v * 8 + (*p++ - '0');
            *d++ = char(v);
            break;
        }
        default: *d++ = c; break;
        }
    }
    *d = 0;
    return d;
}

// Returns nullptr unless p starts with '"'. The input is not changed.
char* pp_dequote_dup(const char* p, const char** end) {
    if (!p || *p != '"') return nullptr;
    const char* e = pp_quoted_end(p);
    if (end) *end = e;
    // The buffer is sized by the quoted source, which decoding never outgrows.
    char* out = allocText(u64(e - p));
    pp_unescape(out, p);
    return out;
}

// The letter that escapes c in a quoted text written for the reader: the
// escape letters, and '$' as itself, since the reader expands "$NAME" and
// "${NAME}" in strings and leaves an escaped '$' alone.
static char quoted_escape(char c) { return c == '$' ? '$' : pp_escape_letter(c); }

// The result is a freshly allocated quoted text; null input quotes the empty text as "".
char* pp_quote(const char* text) {
    if (!text) text = "";
    // The escape count sizes the buffer as length + escapes + two quotes + NUL. For a$b that is 3
    // + 1 + 3 = 7 bytes, holding "a\$b" and its NUL.
    u64 len = std::strlen(text), escaped = 0;
    for (const char* p = text; *p; p++) {
        if (quoted_escape(*p)) escaped++;
    }
    char* out = static_cast<char*>(gen_calloc_checked(len + 3 + escaped, 1));
    char* d = out;
    *d++ = '"';
    for (const char* p = text; *p;) {
        char e = quoted_escape(*p);
        if (e) {
            *d++ = '\\';
            *d++ = e;
            p++;
            continue;
        }
        // A multi-byte character is copied whole, so its bytes are never looked up as escapes.
        int n = charLen(p);
        std::memcpy(d, p, size_t(n));
        d += n;
        p += n;
    }
    *d++ = '"';
    *d = 0;
    return out;
}

// Takes ownership of text: when a match exists, text is freed and a new buffer is returned, so
// callers must keep only the result. With no match, or an empty or null pattern, text itself comes
// back.
char* pp_replace_all(char* text, const char* pattern, const char* replacement) {
    if (!text || !pattern || !replacement || !*pattern) return text;
    const char* hit = std::strstr(text, pattern);
    if (!hit) return text;
    size_t plen = std::strlen(pattern), rlen = std::strlen(replacement);
    size_t count = 0;
    // Matches are counted left to right without overlap: "aaa" holds one "aa".
    for (const char* p = hit; p; p = std::strstr(p + plen, pattern)) count++;
    size_t tlen = std::strlen(text);
    // Size example: "a.b.c" with "." replaced by "::" needs 5 - 2 + 4 = 7 bytes plus the NUL.
    char* out = allocText(u64(tlen - count * plen + count * rlen));
    char* d = out;
    const char* s = text;
    for (const char* p = hit; p; p = std::strstr(s, pattern)) {
        std::memcpy(d, s, size_t(p - s));
        d += p - s;
        std::memcpy(d, replacement, rlen);
        d += rlen;
        s = p + plen;
    }
    std::strcpy(d, s);
    // The old text is freed only after the new one is complete.
    gen_free(text);
    return out;
}

// A null or empty list is left as it is.
void pp_drop_first(UTStringList* list) {
    if (list && list->head()) list->erase(list->head());
}
