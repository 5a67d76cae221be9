// Ascii message bodies: writers, the field search and readers, time stamps.
#include "ide/transport/qtp_ascii.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

namespace {

// Appends n bytes at the write position. The position is moved first, and the buffer pointer is
// taken only after that move, so the copy lands in the buffer as it stands afterwards. An empty
// append leaves the body untouched.
void putText(QTPMessage* m, const char* text, size_t n) {
    if (n == 0) return;
    UTBuffer& b = m->body;
    int off = b.writeOffset();
    b.seekWrite(off + int(n));
    std::memcpy(b.data() + off, text, n);
}

// A null text appends nothing, so writers that add a trailing space still add just the space.
void putText(QTPMessage* m, const char* text) {
    if (text) putText(m, text, std::strlen(text));
}

void putName(QTPMessage* m, const char* name) {
    putText(m, name);
    putText(m, ":", 1);
}

// Writes lowercase hex with a "0x" prefix and a trailing space; for example, 255 gives "0xff ".
void putHex32(QTPMessage* m, u32 v) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "0x%x ", v);
    putText(m, buf, size_t(n));
}

// The high half has no padding and the low half is padded to eight digits, so 0x100000002 gives
// "0x100000002 " and 5 gives "0x000000005 "; both still parse as one run of hex digits.
void putHex64(QTPMessage* m, u64 v) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "0x%x%08x ", u32(v >> 32), u32(v));
    putText(m, buf, size_t(n));
}

// A null string is written as the bare word "null ", which ascii_read_string recognises. Otherwise
// a backslash or quote gets a backslash before it and a newline becomes backslash-n, so a"b is
// written as "a\"b" followed by a space.
void putQuoted(QTPMessage* m, const char* text) {
    if (!text) {
        putText(m, "null ", 5);
        return;
    }
    std::string s;
    // Reserves room for the two quotes and the trailing space.
    s.reserve(std::strlen(text) + 3);
    s.push_back('"');
    for (const char* p = text; *p; p++) {
        if (*p == '\\' || *p == '"') {
            s.push_back('\\');
            s.push_back(*p);
        } else if (*p == '\n') {
            s += "\\n";
        } else {
            s.push_back(*p);
        }
    }
    s += "\" ";
    putText(m, s.data(), s.size());
}

}  // namespace

void ascii_put_token(QTPMessage* m, const char* text) {
    putText(m, text);
    putText(m, " ", 1);
}

void ascii_put_raw(QTPMessage* m, const char* text) { putText(m, text); }

// Nothing is written for a null pointer, a count of zero or less, or bytes whose first byte is
// zero. Otherwise exactly count bytes are copied, with no separator after them.
void ascii_put_bytes(QTPMessage* m, const char* bytes, int count) {
    if (!bytes || count <= 0 || bytes[0] == 0) return;
    putText(m, bytes, size_t(count));
}

void ascii_put_u32(QTPMessage* m, u32 v) { putHex32(m, v); }
void ascii_put_u64(QTPMessage* m, u64 v) { putHex64(m, v); }

void ascii_put_field_u32(QTPMessage* m, const char* name, u32 v) {
    putName(m, name);
    putHex32(m, v);
}

void ascii_put_field_u64(QTPMessage* m, const char* name, u64 v) {
    putName(m, name);
    putHex64(m, v);
}

void ascii_put_string(QTPMessage* m, const char* text) { putQuoted(m, text); }

void ascii_put_field_string(QTPMessage* m, const char* name, const char* text) {
    putName(m, name);
    putQuoted(m, text);
}

void ascii_put_field_token(QTPMessage* m, const char* name, const char* text) {
    putName(m, name);
    putText(m, text);
    putText(m, " ", 1);
}

// The text goes between the quotes as it stands, without the escapes putQuoted adds, so the
// reader's quotedAt ends it at its first quote.
void ascii_put_quoted_token(QTPMessage* m, const char* text) {
    putText(m, "\"", 1);
    putText(m, text);
    putText(m, "\" ", 2);
}

void ascii_put_field_quoted_token(QTPMessage* m, const char* name, const char* text) {
    putName(m, name);
    ascii_put_quoted_token(m, text);
}

// A count of 3 gives "(0x3 )[ "; a negative count gives just "[ ", which openArrayAt reads as an
// array of count 0.
void ascii_begin_array_value(QTPMessage* m, i32 count) {
    if (count >= 0) {
        putText(m, "(", 1);
        putHex32(m, u32(count));
        putText(m, ")", 1);
    }
    putText(m, "[ ", 2);
}

void ascii_begin_array(QTPMessage* m, const char* name, i32 count) {
    putName(m, name);
    ascii_begin_array_value(m, count);
}

void ascii_end_array(QTPMessage* m) { putText(m, " ] ", 3); }

void ascii_begin_field_struct(QTPMessage* m, const char* name) {
    putName(m, name);
    putText(m, "{ ", 2);
}

void ascii_begin_struct(QTPMessage* m) { putText(m, "{ ", 2); }
void ascii_end_struct(QTPMessage* m) { putText(m, " } ", 3); }

char* ascii_body_start(QTPMessage* m) { return m->body.data() + m->header_size; }

QTPMessage* ascii_message_init(const char* name) {
    QTPMessage* m = new QTPMessage(0, 0, 0, 0, 0, 0, 0, 0);
    if (name && *name) ascii_put_token(m, name);
    // Four zero bytes are written after the text and the write position is moved back onto them,
    // so the text is followed by a zero while the next put still appends right after the name.
    int end = m->body.writeOffset();
    m->body.putU32(0);
    m->body.seekWrite(end);
    return m;
}

QTPMessage* ascii_reader_init(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    // Four zero bytes follow the copied text, so every scan, which stops at a zero byte, ends
    // inside the buffer; a null text gives a message made only of those zeros.
    std::vector<char> bytes(n + 4, 0);
    if (n) std::memcpy(bytes.data(), text, n);
    return QTPMessage::fromBytes(bytes.data(), 0, i32(n + 4));
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

const char* ascii_skip_spaces(const char* p) {
    while (*p == ' ') p++;
    return p;
}

const char* ascii_skip_past_colon(const char* p) {
    while (*p && *p != ':') p++;
    if (*p) p++;
    return ascii_skip_spaces(p);
}

namespace {

// Skips a bare token up to a space, '}' or ']', then the spaces after it. Taking the first
// character unconditionally guarantees progress: a stray '}' at a value position is eaten as a
// one-character token instead of stalling ascii_skip_value.
const char* skipBare(const char* p) {
    if (*p) p++;  // the first character always belongs to the token
    while (*p && *p != ' ' && *p != '}' && *p != ']') p++;
    return ascii_skip_spaces(p);
}

// Only \\, \" and \n are taken as two-character escapes, so an escaped quote does not end the
// string; an unterminated string runs to the zero byte.
const char* skipString(const char* p) {
    p++;  // the opening quote
    while (*p && *p != '"') {
        if (*p == '\\' && (p[1] == '\\' || p[1] == '"' || p[1] == 'n')) {
            p += 2;
        } else {
            p++;
        }
    }
    if (*p == '"') p++;
    return ascii_skip_spaces(p);
}

}  // namespace

// Iterative, so that deeply nested hostile text cannot exhaust the stack.
const char* ascii_skip_value(const char* p) {
    // Returns the position after one value and its trailing spaces. For "{ a:0x1 b:[ 2 ] } x" it
    // pushes '{', steps over a, the colon and 0x1 one character at a time, pushes '[' as a nested
    // value, skips 2, pops at ']' and then at '}', and returns the pointer to x.
    std::vector<char> open;  // '{' or '[' of the containers entered
    bool atValue = true;     // at the start of a value (else inside a container)
    while (true) {
        if (atValue) {
            // A count prefix "(N )" is stepped over only when a ')' follows somewhere in the text;
            // without one, the '(' starts a bare token.
            if (*p == '(') {
                const char* q = p + 1;
                while (*q && *q != ')') q++;
                if (!*q) {
                    p = skipBare(p);
                    atValue = false;
                    if (open.empty()) return p;
                    continue;
                }
                p = ascii_skip_spaces(q + 1);
            }
            if (*p == '"') {
                p = skipString(p);
            } else if (*p == '{' || *p == '[') {
                open.push_back(*p);
                p = ascii_skip_spaces(p + 1);
            } else {
                p = skipBare(p);
            }
            atValue = false;
            if (open.empty()) return p;
            continue;
        }
        // Inside the innermost container.
        if (!*p) return p;  // the end of the text ends every value
        // Inside a struct, names, colons and bare values are stepped over one character at a time.
        // Only a quote or an opening bracket starts a value that is skipped as a whole, so
        // brackets inside strings are not counted.
        if (open.back() == '{') {
            if (*p == '}') {
                open.pop_back();
                p = ascii_skip_spaces(p + 1);
                if (open.empty()) return p;
            } else if (*p == '"' || *p == '{' || *p == '[') {
                atValue = true;
            } else {
                p++;
            }
        } else {
            // Inside an array every item other than ']' is a value of its own, including the '('
            // count prefix of a nested array.
            if (*p == ']') {
                open.pop_back();
                p = ascii_skip_spaces(p + 1);
                if (open.empty()) return p;
            } else {
                atValue = true;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reader state
// ---------------------------------------------------------------------------

namespace {

// Both positions are held as offsets from the start of the body buffer; these helpers turn them
// into pointers and back.
inline const char* cursorOf(QTPMessage* m) { return m->body.readPtr(); }
inline void setCursor(QTPMessage* m, const char* p) { m->body.seekRead(int(p - m->body.data())); }
inline const char* searchOf(QTPMessage* m) { return m->body.data() + m->ascii_search_start; }
inline void setSearch(QTPMessage* m, const char* p) { m->ascii_search_start = i32(p - m->body.data()); }

// The zero byte that ends the text.
const char* textEnd(QTPMessage* m) {
    // Scans from the first body byte up to the write offset; a text with no zero byte in that
    // range ends at the write offset.
    const char* p = m->body.data() + m->header_size;
    const char* limit = m->body.data() + m->body.writeOffset();
    const void* z = p < limit ? std::memchr(p, 0, size_t(limit - p)) : nullptr;
    return z ? static_cast<const char*>(z) : limit;
}

// Puts both the cursor and the search start on the terminating zero, so atEnd holds and every
// later find, read or next call reports missing until a close restores the saved search start.
void exhaust(QTPMessage* m) {
    const char* e = textEnd(m);
    setCursor(m, e);
    setSearch(m, e);
}

// An item list ends at the zero byte or at the bracket that closes the enclosing struct or array.
inline bool atEnd(const char* p) { return *p == 0 || *p == ']' || *p == '}'; }

// The value of a hexadecimal digit, or -1.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses an optional sign, then either "0x" with hex digits or decimal digits, and leaves the
// cursor after them. Without a "0x" prefix or a decimal digit, the cursor returns to the start and
// 0 is returned. Only a lowercase "0x" counts here. A minus negates modulo 2^64, so "-5" gives
// 2^64-5, which reads as 0xfffffffb when cast to u32.
u64 readNumber(QTPMessage* m) {
    const char* p = ascii_skip_spaces(cursorOf(m));
    const char* start = p;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        p++;
    }
    u64 v = 0;
    bool any = false;
    if (p[0] == '0' && p[1] == 'x') {
        p += 2;
        any = true;
        while (true) {
            const int d = hexDigit(*p);
            if (d < 0) break;
            v = v * 16 + u64(d);
            p++;
        }
    } else {
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + u64(*p - '0');
            p++;
            any = true;
        }
    }
    if (!any) {
        setCursor(m, start);
        return 0;
    }
    setCursor(m, p);
    return neg ? u64(0) - v : v;
}

// An unsigned number with its base from its prefix, modulo 2^32.
u32 parseCount(const char* p, const char** end) {
    p = ascii_skip_spaces(p);
    u32 v = 0;
    // An upper or lowercase "0x" gives hex, any other leading 0 gives octal, and anything else
    // gives decimal: "0x10" and "16" both read 16, and "010" reads 8.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        while (true) {
            const int d = hexDigit(*p);
            if (d < 0) break;
            v = v * 16 + u32(d);
            p++;
        }
    } else if (p[0] == '0') {
        while (*p >= '0' && *p <= '7') v = v * 8 + u32(*p++ - '0');
    } else {
        while (*p >= '0' && *p <= '9') v = v * 10 + u32(*p++ - '0');
    }
    *end = p;
    return v;
}

// Opens the array whose value starts at p; returns its count (*said: as
// written).
u32 openArrayAt(QTPMessage* m, const char* p, u32* said) {
    if (said) *said = 0;
    p = ascii_skip_spaces(p);
    // Every element takes at least one character: a count beyond the text
    // that remains cannot be true and would only make callers loop.
    u64 bound = u64(textEnd(m) - p);
    u32 count = 0;
    if (*p == '(') {
        const char* q;
        count = parseCount(p + 1, &q);
        if (said) *said = count;
        q = ascii_skip_spaces(q);
        if (*q) q++;  // the ')'
        q = ascii_skip_spaces(q);
        // A count part that is not followed by '[' leaves the message exhausted, yet the bounded
        // count is still returned, so a caller looping over it sees only missing elements.
        if (*q != '[') {
            exhaust(m);
            return count > bound ? u32(bound) : count;
        }
        p = q;
    } else if (*p == '[') {
        // A bare '[' gives a count of 0, and the warning is raised only when the array is not
        // empty; such an array has to be walked with ascii_next_element until it ends.
        if (*ascii_skip_spaces(p + 1) != ']') gen_warning("unspecified qtp ascii array size");
    } else {
        exhaust(m);
        return 0;
    }
    // Both positions move to the first element, so reading that element counts as in order.
    const char* r = ascii_skip_spaces(p + 1);
    setCursor(m, r);
    setSearch(m, r);
    return count > bound ? u32(bound) : count;
}

// Moves the cursor and the search start to the first field inside the braces; a value that is not
// a struct exhausts the message.
void openStructAt(QTPMessage* m, const char* p) {
    p = ascii_skip_spaces(p);
    if (*p != '{') {
        exhaust(m);
        return;
    }
    const char* r = ascii_skip_spaces(p + 1);
    setCursor(m, r);
    setSearch(m, r);
}

const char* tokenEnd(const char* p) {
    while (*p && *p != ' ') p++;
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

const char* ascii_find_field(QTPMessage* m, const char* name) {
    // A read is in order when the cursor sits at the search start, as it does after the previous
    // field's value has been read to its end.
    const char* s = ascii_skip_spaces(searchOf(m));
    const char* c = ascii_skip_spaces(cursorOf(m));
    const bool inOrder = s == c;
    // A failed search leaves the cursor at the search start.
    setCursor(m, s);
    const size_t n = name ? std::strlen(name) : 0;
    const char* p = s;
    bool first = true;
    while (true) {
        if (atEnd(p)) return nullptr;
        // The name must match whole: "ab" matches "ab:" but not "abc:", because the byte after the
        // compared prefix must be the colon. A null or empty name matches only a field written
        // with an empty name.
        if ((n == 0 || std::strncmp(p, name, n) == 0) && p[n] == ':') {
            const char* v = ascii_skip_spaces(p + n + 1);
            setCursor(m, v);
            // Only a field found at the search start moves it: fields that a
            // scan passed over stay reachable for later out-of-order reads.
            if (inOrder && first) setSearch(m, ascii_skip_value(v));
            return v;
        }
        // A field that does not match is passed over by finding its colon and skipping its value;
        // when no colon is left, the search ends as missing.
        const char* q = p;
        while (*q && *q != ':') q++;
        if (!*q) return nullptr;
        p = ascii_skip_value(q + 1);
        first = false;
    }
}

u32 ascii_read_u32(QTPMessage* m) { return u32(readNumber(m)); }
u64 ascii_read_u64(QTPMessage* m) { return readNumber(m); }

u32 ascii_get_field_u32(QTPMessage* m, const char* name) {
    return ascii_find_field(m, name) ? u32(readNumber(m)) : 0;
}

u64 ascii_get_field_u64(QTPMessage* m, const char* name) { return ascii_find_field(m, name) ? readNumber(m) : 0; }

// The word "null " returns null and moves the cursor past it. A value that does not start with a
// quote also returns null but leaves the cursor in place, so the return value alone does not tell
// the two cases apart.
char* ascii_read_string(QTPMessage* m) {
    const char* p = ascii_skip_spaces(cursorOf(m));
    if (std::strncmp(p, "null ", 5) == 0) {
        setCursor(m, p + 5);
        return nullptr;
    }
    if (*p != '"') return nullptr;
    const char* q = p + 1;
    bool escaped = false;
    while (*q && *q != '"') {
        // A backslash always takes the next byte with it, so an escaped quote never ends the
        // string here.
        if (*q == '\\') {
            escaped = true;
            q++;
            if (*q) q++;
        } else {
            q++;
        }
    }
    size_t n = size_t(q - (p + 1));
    // The zeroed buffer of n+1 bytes always ends in a zero, because decoding only ever shortens
    // the text.
    char* out = static_cast<char*>(gen_calloc_checked(1, n + 1));
    if (!escaped) {
        std::memcpy(out, p + 1, n);
    } else {
        char* d = out;
        for (const char* s = p + 1; s < q; s++) {
            if (*s == '\\') {
                // After a backslash the next byte is copied literally, except n, which becomes a
                // newline; a backslash as the last byte is dropped.
                if (++s >= q) break;
                *d++ = *s == 'n' ? '\n' : *s;
            } else {
                *d++ = *s;
            }
        }
    }
    // An unterminated string leaves the cursor on the zero byte.
    setCursor(m, *q == '"' ? q + 1 : q);
    return out;
}

char* ascii_get_string(QTPMessage* m, const char* name) {
    return ascii_find_field(m, name) ? ascii_read_string(m) : nullptr;
}

// Returns a pointer into the body and a length, not a copy. The token ends only at a space or the
// zero byte, and both positions move past it.
const char* ascii_read_token(QTPMessage* m, int* length) {
    const char* p = ascii_skip_spaces(cursorOf(m));
    const char* q = tokenEnd(p);
    *length = int(q - p);
    const char* r = ascii_skip_spaces(q);
    setCursor(m, r);
    setSearch(m, r);
    return p;
}

// Only the search start moves past the token; the cursor stays on it. A later ascii_read_token
// therefore still returns the token, and an ascii_find_field called before that sees the two
// positions apart and treats its field as out of order.
const char* ascii_peek_token(QTPMessage* m, int* length) {
    const char* p = ascii_skip_spaces(cursorOf(m));
    const char* q = tokenEnd(p);
    *length = int(q - p);
    setSearch(m, ascii_skip_spaces(q));
    return p;
}

// A missing field returns an empty string with length 0. On success only the cursor moves past the
// token, since ascii_find_field has already moved the search start when the field was in order.
const char* ascii_get_field_token(QTPMessage* m, const char* name, int* length) {
    const char* v = ascii_find_field(m, name);
    if (!v) {
        *length = 0;
        return "";
    }
    const char* q = tokenEnd(v);
    *length = int(q - v);
    setCursor(m, ascii_skip_spaces(q));
    return v;
}

namespace {

// The quoted token at p: its start and length, and where it ends.
const char* quotedAt(const char* p, int* length, const char** after) {
    p = ascii_skip_spaces(p);
    // No escapes are decoded, and the token ends at its first quote. A value that does not start
    // with a quote yields length 0 and a null *after, in which case callers leave their positions
    // alone.
    if (*p != '"') {
        *length = 0;
        *after = nullptr;
        return "";
    }
    const char* q = p + 1;
    while (*q && *q != '"') q++;
    *length = int(q - (p + 1));
    *after = ascii_skip_spaces(*q ? q + 1 : q);
    return p + 1;
}

}  // namespace

const char* ascii_read_quoted_token(QTPMessage* m, int* length) {
    const char* after;
    const char* t = quotedAt(cursorOf(m), length, &after);
    if (after) {
        setCursor(m, after);
        setSearch(m, after);
    }
    return t;
}

const char* ascii_get_field_quoted_token(QTPMessage* m, const char* name, int* length) {
    const char* v = ascii_find_field(m, name);
    if (!v) {
        *length = 0;
        return "";
    }
    const char* after;
    const char* t = quotedAt(v, length, &after);
    if (after) setCursor(m, after);
    return t;
}

u32 ascii_get_array(QTPMessage* m, i32* saved, const char* name, u32* said) {
    const char* v = ascii_find_field(m, name);
    *saved = m->ascii_search_start;
    // The saved search start is taken after the find, so when the array field was found in order,
    // closing resumes after the whole array.
    if (!v) {
        if (said) *said = 0;
        exhaust(m);
        return 0;
    }
    return openArrayAt(m, v, said);
}

u32 ascii_open_array(QTPMessage* m, i32* saved, u32* said) {
    *saved = m->ascii_search_start;
    return openArrayAt(m, cursorOf(m), said);
}

// Skips any elements the caller left unread and the closing ']', then restores the search start;
// on an exhausted message the cursor stays on the zero byte.
void ascii_close_array(QTPMessage* m, i32 saved) {
    const char* p = cursorOf(m);
    while (true) {
        p = ascii_skip_spaces(p);
        if (!*p) break;
        if (*p == ']') {
            p = ascii_skip_spaces(p + 1);
            break;
        }
        p = ascii_skip_value(p);
    }
    setCursor(m, p);
    m->ascii_search_start = saved;
}

void ascii_get_struct(QTPMessage* m, i32* saved, const char* name) {
    const char* v = ascii_find_field(m, name);
    *saved = m->ascii_search_start;
    if (!v) {
        exhaust(m);
        return;
    }
    openStructAt(m, v);
}

void ascii_open_struct(QTPMessage* m, i32* saved) {
    *saved = m->ascii_search_start;
    openStructAt(m, cursorOf(m));
}

void ascii_close_struct(QTPMessage* m, i32 saved) {
    const char* p = cursorOf(m);
    while (true) {
        p = ascii_skip_spaces(p);
        if (!*p) break;
        if (*p == '}') {
            p = ascii_skip_spaces(p + 1);
            break;
        }
        // A field left unread: its name up to the colon, then its value.
        const char* q = p;
        while (*q && *q != ':' && *q != '}') q++;
        // Text with no colon before a '}' or the zero byte is not a field, so it is jumped over up
        // to that stopping point.
        if (*q != ':') {
            p = q;
            continue;
        }
        p = ascii_skip_value(q + 1);
    }
    setCursor(m, p);
    m->ascii_search_start = saved;
}

// Unlike ascii_open_struct, this saves no search start and does nothing when no '{' is at the
// cursor.
void ascii_enter_struct(QTPMessage* m) {
    const char* p = ascii_skip_spaces(cursorOf(m));
    if (*p != '{') return;
    const char* r = ascii_skip_spaces(p + 1);
    setCursor(m, r);
    setSearch(m, r);
}

// Iterates fields from the search start whatever their names. *name points at the name inside the
// body, ending at its colon rather than at a zero byte. The value is returned and the search start
// moves past it; at the end of the enclosing struct it returns null.
const char* ascii_next_field(QTPMessage* m, const char** name) {
    const char* p = ascii_skip_spaces(searchOf(m));
    setCursor(m, p);
    *name = nullptr;
    if (atEnd(p)) return nullptr;
    const char* q = p;
    while (*q && *q != ':') q++;
    if (!*q) return nullptr;
    *name = p;
    const char* v = ascii_skip_spaces(q + 1);
    setCursor(m, v);
    setSearch(m, ascii_skip_value(v));
    return v;
}

// Returns each array element in turn and moves the search start past it; at ']' or the zero byte
// it returns null.
const char* ascii_next_element(QTPMessage* m) {
    const char* p = ascii_skip_spaces(searchOf(m));
    setCursor(m, p);
    if (atEnd(p)) return nullptr;
    setSearch(m, ascii_skip_value(p));
    return p;
}

const char* ascii_get_position(QTPMessage* m) { return cursorOf(m); }

// ---------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------

int format_local_time_at(char* buffer, size_t size, const char* suffix, i64 seconds, i64 microseconds) {
    time_t t = time_t(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Each field is kept to its digits ("HH:MM:SS.uuuuuu" is 15 characters),
    // so that the 16-byte buffers of the callers always hold the whole text.
    const unsigned hour = unsigned(tm.tm_hour) % 24u;
    const unsigned minute = unsigned(tm.tm_min) % 60u;
    const unsigned second = unsigned(tm.tm_sec) % 61u;  // 60: a leap second
    // Microseconds are wrapped into range, so -1 gives 999999 and 1000001 gives 1.
    const unsigned micro = unsigned(((microseconds % 1000000) + 1000000) % 1000000);
    // Returns the length snprintf would have written, which is larger than size-1 when the text
    // was truncated.
    return std::snprintf(buffer, size, "%02u:%02u:%02u.%06u%s", hour, minute, second, micro, suffix ? suffix : "");
}

int format_local_time(char* buffer, size_t size, const char* suffix) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to whole microseconds.
    return format_local_time_at(buffer, size, suffix, i64(ts.tv_sec), i64(ts.tv_nsec / 1000));
}

char* new_local_time_string() {
    char* s = static_cast<char*>(gen_calloc_checked(1, 16));
    format_local_time(s, 16, "");
    return s;
}

const char* local_time_string() {
    // A single static buffer serves every caller, and each call overwrites it.
    static char buffer[16];
    format_local_time(buffer, sizeof buffer, "");
    return buffer;
}
