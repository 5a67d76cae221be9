// Numbers, checksums, quoting and byte order.
#include "base/gen_num.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"

namespace {

// Zero-filled allocation through the allocator hooks, so every string built in it is already
// NUL-terminated past the last written byte; callers release it through free_fn.
char* new_string(u64 bytes) { return static_cast<char*>(gen_alloc_hooks.calloc_fn(1, bytes)); }

// Value of c as a digit of bases up to 36, or 36 when it is none.
int digit_value(unsigned char c) {
    // Letters of either case count 10 to 35, so comparing the result with the base rejects
    // non-digits and digits too large for the base alike: under base 16, 'g' gives 16 and ends the
    // scan.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 36;
}

bool is_hex_x(char c) { return c == 'x' || c == 'X'; }

// The 64-bit conversion shared by gen_strtoll and gen_strtoull.
struct Parsed64 {
    // The magnitude as read, with no sign applied; the callers negate it themselves.
    u64 value;
    bool negative;
    // Set once a further digit would not fit; later digits are still consumed, so end lands after
    // the whole digit run, but they no longer change value.
    bool overflow;
    // Base outside 0 and 2..36; callers then return 0 without looking at the other fields.
    bool bad_base;
};

Parsed64 parse64(const char* text, char** end, int base, bool signed_limit) {
    Parsed64 r{0, false, false, false};
    const char* p = text;
    while (*p == ' ' || (*p >= 8 && *p <= 13)) ++p;
    if (*p == '-') {
        r.negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    // Tested after the sign has been consumed, but end is reset to the very start of text, before
    // any whitespace or sign.
    if (base != 0 && (base < 2 || base > 36)) {
        errno = EINVAL;
        if (end != nullptr) *end = const_cast<char*>(text);
        r.bad_base = true;
        return r;
    }
    // The "0x" prefix is skipped even when no hex digit follows; no digit is then read and end
    // falls back to text.
    if (base == 16) {
        if (p[0] == '0' && is_hex_x(p[1])) p += 2;
    } else if (base == 0) {
        if (p[0] == '0' && is_hex_x(p[1])) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            // The leading '0' stays in place as the first octal digit, so "0" alone parses as zero
            // with end just after it.
            base = 8;
        } else {
            base = 10;
        }
    }
    const u64 ubase = static_cast<u64>(base);
    const u64 limit = UINT64_MAX / ubase;
    bool any = false;
    for (;; ++p) {
        int d = digit_value(static_cast<unsigned char>(*p));
        if (d >= base) break;
        any = true;
        if (r.overflow) continue;
        // Coarse test for signed results: a value already at limit grows to at least limit*base
        // with one more digit, which exceeds 2^63 in every base from 2 to 36, so no representable
        // value is lost; gen_strtoll does the exact magnitude check.
        if (signed_limit) {
            if (r.value >= limit) {
                r.overflow = true;
                continue;
            }
        } else if (r.value > limit || (r.value == limit && static_cast<u64>(d) > UINT64_MAX % ubase)) {
            // Exact unsigned test: in base 10, limit is 1844674407370955161 and UINT64_MAX % 10 is
            // 5, so "18446744073709551615" is accepted and "18446744073709551616" overflows.
            r.overflow = true;
            continue;
        }
        r.value = r.value * ubase + static_cast<u64>(d);
    }
    // Like strtoul: end lands after every digit read, overflowed ones included, or goes back to
    // text when no digit was found.
    if (end != nullptr) *end = const_cast<char*>(any ? p : text);
    return r;
}

// Table of the reflected CRC-32 with the standard polynomial.
constexpr std::array<u32, 256> make_crc32_table() {
    // Entry i is byte i shifted through eight reflected steps, so gen_crc32_update needs one
    // lookup per byte; the table is built at compile time.
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<u32, 256> kCrc32Table = make_crc32_table();

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The escape of c under escape_controls, or 0 when it is copied as it is.
char control_escape(unsigned char c) {
    // The letters are those gen_parse_escape decodes back to the same codes.
    switch (c) {
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case 7: return 'a';
        case 8: return 'b';
        case 11: return 'v';
        case 12: return 'f';
        default: return 0;
    }
}

// Characters that a POSIX shell reads literally in an unquoted word.
bool shell_safe(unsigned char c) {
    // Bytes from 0x80 on count as safe, so multi-byte UTF-8 text alone never forces quoting.
    if (c >= 0x80) return true;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also matches the terminating NUL of its set, which the c != '\0' test rules out.
    return std::strchr("_@%+=:,./-", c) != nullptr && c != '\0';
}

}  // namespace

extern "C" {

u32 gen_strtoul(const char* text, char** end, int base) {
    if (text == nullptr) {
        if (end != nullptr) *end = nullptr;
        return 0;
    }
    // The 32-bit unsigned long of the original platform: exact overflow test,
    // '-' negates modulo 2^32, no digits leave end at the start.
    const char* p = text;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    if (base != 0 && (base < 2 || base > 36)) {
        errno = EINVAL;
        if (end != nullptr) *end = const_cast<char*>(text);
        return 0;
    }
    // Base 0 only chooses the base here; the "0x" prefix itself is skipped below, together with
    // the explicit base 16 case.
    if (base == 0) {
        if (p[0] != '0') {
            base = 10;
        } else if (is_hex_x(p[1])) {
            base = 16;
        } else {
            base = 8;
        }
    }
    if (base == 16 && p[0] == '0' && is_hex_x(p[1])) p += 2;
    const u32 ubase = static_cast<u32>(base);
    const u32 limit = UINT32_MAX / ubase;
    u32 value = 0;
    bool any = false;
    bool overflow = false;
    for (;; ++p) {
        int d = digit_value(static_cast<unsigned char>(*p));
        if (d >= base) break;
        any = true;
        // Exact test: in base 10, limit is 429496729 and UINT32_MAX % 10 is 5, so "4294967295"
        // fits and "4294967296" overflows; overflowing digits still advance p.
        if (value < limit || (value == limit && static_cast<u32>(d) <= UINT32_MAX % ubase)) {
            value = value * ubase + static_cast<u32>(d);
        } else {
            overflow = true;
        }
    }
    if (end != nullptr) *end = const_cast<char*>(any ? p : text);
    // With no digits the result is 0 and errno is untouched, even after a sign.
    if (!any) return 0;
    if (overflow) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    // Negation in 32 bits: "-1" gives 0xFFFFFFFF and "-5" gives 4294967291.
    return negative ? 0u - value : value;
}

int gen_strtoi(const char* text, char** end, int base) {
    // For instance "4294967295" and "-1" both give -1.
    return static_cast<int>(gen_strtoul(text, end, base));
}

i64 gen_strtoll(const char* text, char** end, int base) {
    // gen_fatal ends the process, so parse64 is never given a null text.
    if (text == nullptr) gen_fatal(1, "gen_strtoll(): str is NULL\n");
    Parsed64 r = parse64(text, end, base, true);
    if (r.bad_base) return 0;
    // A negative result may reach 2^63 (INT64_MIN) while a positive one stops at 2^63-1:
    // "9223372036854775808" gives ERANGE and INT64_MAX, "-9223372036854775808" is exact.
    const u64 max_magnitude = r.negative ? (u64{1} << 63) : (u64{1} << 63) - 1;
    if (r.overflow || r.value > max_magnitude) {
        errno = ERANGE;
        return r.negative ? INT64_MIN : INT64_MAX;
    }
    // For a magnitude of 2^63, 0 - r.value is 2^63 in u64, which converts to INT64_MIN.
    return r.negative ? static_cast<i64>(0 - r.value) : static_cast<i64>(r.value);
}

u64 gen_strtoull(const char* text, char** end, int base) {
    if (text == nullptr) gen_fatal(1, "gen_strtoull(): str is NULL\n");
    Parsed64 r = parse64(text, end, base, false);
    if (r.bad_base) return 0;
    if (r.overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    // A negative sign wraps without ERANGE: "-1" gives UINT64_MAX.
    return r.negative ? 0 - r.value : r.value;
}

i64 gen_abs64(i64 value) {
    if (value == INT64_MIN) return value;
    return value < 0 ? -value : value;
}

u32 gen_decimal(u32 n, char* out) {
    // Ten digits hold the largest u32, 4294967295.
    char digits[10];
    u32 k = 0;
    // The do-while writes "0" for n = 0; for 305 digits collects 5, 0, 3 and the copy below
    // reverses them to "305", returning 3.
    do {
        digits[k++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (u32 i = 0; i < k; i++) out[i] = digits[k - 1 - i];
    return k;
}

void gen_crc16(const void* data, u64 length, u32* crc) { gen_crc16_poly(data, length, crc, 0x10211021u); }

void gen_crc16_poly(const void* data, u64 length, u32* crc, u32 polynomial) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 r = *crc;
    for (u64 i = 0; i < length; ++i) {
        // Each byte enters the top 8 bits and is taken most significant bit first; feedback
        // depends on the top bit of register XOR data, so no separate shift-in step is needed.
        u32 d = static_cast<u32>(bytes[i]) << 24;
        for (int k = 0; k < 8; ++k) {
            r = ((r ^ d) & 0x80000000u) ? (r << 1) ^ polynomial : r << 1;
            d <<= 1;
        }
    }
    *crc = r;
}

u32 gen_crc32_update(const void* data, i64 length, u32 crc) {
    const u8* bytes = static_cast<const u8*>(data);
    // The low byte of crc XOR data selects the table entry and the rest of the register shifts
    // right by 8.
    for (i64 i = 0; i < length; ++i) crc = kCrc32Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Start value all ones and final inversion, as the standard CRC-32 requires: "123456789" gives
// 0xCBF43926.
u32 gen_crc32(const void* data, i64 length) { return ~gen_crc32_update(data, length, 0xFFFFFFFFu); }

u32 gen_crc32_update_poly(const void* data, i64 length, u32 crc, u32 polynomial) {
    const u8* bytes = static_cast<const u8*>(data);
    for (i64 i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // Bit at a time; with 0xEDB88320 this matches gen_crc32_update, and other reflected
        // polynomials fit in the same place.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
    }
    return crc;
}

char* gen_hex_encode(const u8* bytes, int n) {
    // n <= 0 gives a new empty string, not null, and is tested before bytes is.
    if (n <= 0) return new_string(1);
    if (bytes == nullptr) return nullptr;
    static const char kDigits[] = "0123456789abcdef";
    char* out = new_string(2 * static_cast<u64>(n) + 1);
    for (int i = 0; i < n; ++i) {
        // Low nibble first: 0xAB gives 'b' then 'a', the order gen_hex_decode reads back.
        out[2 * i] = kDigits[bytes[i] & 0xF];
        out[2 * i + 1] = kDigits[bytes[i] >> 4];
    }
    return out;
}

int gen_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

u8* gen_hex_decode(const char* text, int* count) {
    if (text == nullptr) {
        *count = 0;
        return nullptr;
    }
    // An odd last character is ignored by count; the buffer holds length bytes, more than the
    // count bytes written.
    int length = gen_strlen(text);
    *count = length / 2;
    if (length == 0) return nullptr;
    u8* out = static_cast<u8*>(gen_alloc_hooks.calloc_fn(1, static_cast<u64>(length)));
    for (int i = 0; i < *count; ++i) {
        int low = gen_hex_digit_value(text[2 * i]);
        int high = gen_hex_digit_value(text[2 * i + 1]);
        // *count already holds length / 2 when a bad digit returns null.
        if (low < 0 || high < 0) {
            gen_alloc_hooks.free_fn(out);
            return nullptr;
        }
        // "ba" gives low 11 and high 10, so 11 + 160 = 171 = 0xAB.
        out[i] = static_cast<u8>(low + 16 * high);
    }
    return out;
}

u8 gen_parse_escape(const char** cursor) {
    const char* p = *cursor;
    if (*p != '\\') {
        *cursor = p + 1;
        return static_cast<u8>(*p);
    }
    // A backslash ending the text gives 0 and leaves the cursor on the NUL, so a loop over the
    // text stops.
    if (p[1] == '\0') {
        *cursor = p + 1;
        return 0;
    }
    char c = p[1];
    p += 2;
    u8 result;
    switch (c) {
        case 'n': result = 10; break;
        case 'r': result = 13; break;
        case 't': result = 9; break;
        case 'v': result = 11; break;
        case 'f': result = 12; break;
        case 'b': result = 8; break;
        case 'a': result = 7; break;
        case 'x': {
            unsigned value = 0;
            // At most two hex digits: "\x414" gives 0x41 and leaves the '4'; "\x" with none gives
            // 0.
            for (int k = 0; k < 2 && gen_hex_digit_value(*p) >= 0; ++k, ++p) {
                value = value * 16 + static_cast<unsigned>(gen_hex_digit_value(*p));
            }
            result = static_cast<u8>(value);
            break;
        }
        default:
            if (is_octal(c)) {
                unsigned value = static_cast<unsigned>(c - '0');
                // Up to three octal digits in all; "\777" is 511, kept to its low 8 bits, 0xFF.
                for (int k = 0; k < 2 && is_octal(*p); ++k, ++p) value = value * 8 + static_cast<unsigned>(*p - '0');
                result = static_cast<u8>(value & 0xFF);
            } else {
                result = static_cast<u8>(c);  // '?', '\\', '"', '\'' and any other character
            }
            break;
    }
    *cursor = p;
    return result;
}

char* gen_quote_with(const char* text, char quote, bool escape_controls) {
    if (text == nullptr) return nullptr;
    // First pass: the size of the result.
    u64 size = 3;
    for (const char* p = text; *p;) {
        int n = gen_mblen(p);
        // Sequences of two or more bytes, as gen_mblen measures them, are copied whole so none of
        // their bytes is escaped.
        if (n >= 2) {
            size += static_cast<u64>(n);
            p += n;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        if (c == '\\' || c == '"' || c == '\'') {
            size += 2;
        } else if (escape_controls && control_escape(c)) {
            size += 2;
        } else if (escape_controls && c >= 1 && c <= 3) {
            // Backslash plus up to three octal digits, the longest form of codes 1..3.
            size += 4;
        } else {
            size += 1;
        }
    }
    char* out = new_string(size);
    char* o = out;
    if (quote != '\0') *o++ = quote;
    for (const char* p = text; *p;) {
        int n = gen_mblen(p);
        if (n >= 2) {
            std::memcpy(o, p, static_cast<size_t>(n));
            o += n;
            p += n;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        if (c == '\\' || c == '"' || c == '\'') {
            *o++ = '\\';
            *o++ = static_cast<char>(c);
        } else if (escape_controls && control_escape(c)) {
            *o++ = '\\';
            *o++ = control_escape(c);
        } else if (escape_controls && c >= 1 && c <= 3) {
            // "\1" before an octal digit would read back as another code, so
            // the escape is written with all three octal digits there.
            *o++ = '\\';
            // p has already moved on, so this tests the next input character: code 1 before '7'
            // becomes "\0017", since "\17" would read back as 15.
            if (is_octal(*p)) {
                *o++ = '0';
                *o++ = '0';
            }
            *o++ = static_cast<char>('0' + c);
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    if (quote != '\0') *o++ = quote;
    *o = '\0';
    return out;
}

char* gen_quote_double(const char* text) { return gen_quote_with(text, '"', false); }
char* gen_quote_single(const char* text) { return gen_quote_with(text, '\'', false); }
char* gen_escape(const char* text) { return gen_quote_with(text, '\0', true); }

char* gen_unquote_with(const char* text, char quote, bool decode) {
    if (text == nullptr) return nullptr;
    // Dropping quotes and decoding escapes never lengthen the text, so strlen + 1 bytes suffice.
    char* out = new_string(std::strlen(text) + 1);
    char* o = out;
    for (const char* p = text; *p;) {
        // The quote test comes before decoding, but gen_parse_escape consumes a backslash with the
        // character after it, so an escaped quote survives while bare quotes anywhere in the text
        // are dropped.
        if (quote != '\0' && *p == quote) {
            ++p;
        } else if (decode) {
            *o++ = static_cast<char>(gen_parse_escape(&p));
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return out;
}

char* gen_unquote(const char* text) {
    if (text == nullptr) return nullptr;
    if (text[0] == '\0') return new_string(1);
    // The first character picks the quote; any other start means no quote is dropped and only
    // escapes are decoded.
    if (text[0] == '"' || text[0] == '\'') return gen_unquote_with(text, text[0], true);
    return gen_unquote_with(text, '\0', true);
}

char* gen_unquote_single(const char* text) { return gen_unquote_with(text, '\'', true); }
char* gen_unquote_double(const char* text) { return gen_unquote_with(text, '"', true); }
char* gen_unescape(const char* text) { return gen_unquote_with(text, '\0', true); }

bool gen_needs_quotes(const char* text) {
    return text != nullptr && (std::strchr(text, ' ') != nullptr || std::strchr(text, '"') != nullptr);
}

char* gen_quote_if_needed(const char* text, bool escaped_double) {
    if (text == nullptr) return nullptr;
    bool needed = gen_needs_quotes(text);
    // Beyond spaces and '"', any character outside the shell-safe set forces quoting.
    for (const char* p = text; *p && !needed; ++p) needed = !shell_safe(static_cast<unsigned char>(*p));
    if (!needed) return gen_strdup(text);

    u64 size = 3;
    // Worst case per character: 2 (backslash and character) in double quotes, 4 (the '\''
    // sequence) in single quotes, plus 3 for the quotes and NUL.
    for (const char* p = text; *p; ++p) size += escaped_double ? 2 : 4;
    char* out = new_string(size);
    char* o = out;
    if (escaped_double) {
        // Inside double quotes the shell gives \ " $ ` a meaning; a backslash
        // before each keeps it literal (and gen_unquote reads it back too).
        *o++ = '"';
        for (const char* p = text; *p; ++p) {
            if (*p == '\\' || *p == '"' || *p == '$' || *p == '`') *o++ = '\\';
            *o++ = *p;
        }
        *o++ = '"';
    } else {
        // Nothing is special inside single quotes; a single quote itself
        // closes the quoted part, adds an escaped quote and reopens it.
        *o++ = '\'';
        for (const char* p = text; *p; ++p) {
            if (*p == '\'') {
                // For instance it's becomes 'it'\''s'.
                std::memcpy(o, "'\\''", 4);
                o += 4;
            } else {
                *o++ = *p;
            }
        }
        *o++ = '\'';
    }
    *o = '\0';
    return out;
}

char* gen_strip_single_quotes(const char* text) {
    if (text == nullptr) return nullptr;
    if (text[0] == '\'') {
        const char* rest = text + 1;
        size_t n = std::strlen(rest);
        // The closing quote is dropped only when present; "'" alone gives an empty string, and
        // nothing inside is unescaped.
        if (n > 0 && rest[n - 1] == '\'') --n;
        return gen_strndup(rest, static_cast<i64>(n));
    }
    if (text[0] == '"') return gen_unquote(text);
    return gen_strdup(text);
}

int gen_u32_to_bytes(u32 value, u8* out, bool big_endian) {
    if (out == nullptr) return 0;
    for (int i = 0; i < 4; ++i) {
        // 0x11223344 gives bytes 11 22 33 44 big-endian and 44 33 22 11 little-endian.
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out[i] = static_cast<u8>(value >> shift);
    }
    return 1;
}

int gen_u32s_from_order(const u8* in, u32* value, bool big_endian) {
    if (in == nullptr || value == nullptr) return 0;
    u32 v = 0;
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        v |= static_cast<u32>(in[i]) << shift;
    }
    *value = v;
    return 1;
}

int gen_switch_endian(void* buffer, u64 size, u64 unit) {
    // Rejecting unit 0 also keeps the modulo from dividing by zero; size 0 passes and changes
    // nothing.
    if (buffer == nullptr || unit == 0 || size % unit != 0) {
        gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
        return 0;
    }
    u8* bytes = static_cast<u8*>(buffer);
    for (u64 at = 0; at < size; at += unit) {
        // i < j leaves unit 1 unchanged; unit 4 turns bytes 1 2 3 4 into 4 3 2 1 in each group.
        for (u64 i = 0, j = unit - 1; i < j; ++i, --j) {
            u8 t = bytes[at + i];
            bytes[at + i] = bytes[at + j];
            bytes[at + j] = t;
        }
    }
    return 1;
}

u16 gen_swap16(u16 value) { return __builtin_bswap16(value); }
u32 gen_swap32(u32 value) { return __builtin_bswap32(value); }
u64 gen_swap64(u64 value) { return __builtin_bswap64(value); }

int gen_copy_stream_bytes(FILE* in, FILE* out, i64 count) {
    char block[1024];
    for (;;) {
        size_t want = sizeof block;
        // A negative count sets no limit; otherwise want shrinks to what is still owed.
        if (count >= 0) {
            if (count == 0) return 0;
            if (static_cast<u64>(count) < want) want = static_cast<size_t>(count);
        }
        size_t got = std::fread(block, 1, want, in);
        // Bytes of a final partial block are written before the short read is judged.
        if (got > 0 && std::fwrite(block, 1, got, out) != got) return -2;
        // fread does not tell end of file from a read error: either is success when copying to the
        // end, and -1 when a count was still owed.
        if (got < want) return count < 0 ? 0 : -1;
        // When count reaches 0 the next pass returns 0 without another read.
        if (count > 0) count -= static_cast<i64>(got);
    }
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Text shown on a terminal

namespace {

// The length of the well-formed UTF-8 character at text[i] (2 to 4), or 0.
size_t utf8_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    u32 cp = 0;
    // C0 and C1 never lead since they begin only overlong two-byte forms; F5 and up would go past
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is no character.
    if (text.size() - i < n) return 0;
    // E0 80 80 decodes to 0, below 0x800, and ED A0 80 to the surrogate U+D800; both are rejected
    // below and come out as \xHH bytes.
    for (size_t k = 1; k < n; k++) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are no
    // characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Walks the text: plain runs go to copy(begin, length), escapes to
// escape(text); stops early (false) when escape returns false.
template <class Copy, class Escape>
bool walk_controls(std::string_view text, bool keep_layout, Copy copy, Escape escape) {
    // run is the start of the bytes not yet handed to copy; plain text is passed on in one call
    // before each escape and at the end.
    size_t run = 0;
    char buf[8];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        const char* esc = nullptr;
        if (c < 0x20 || c == 0x7F) {
            // A kept newline or tab stays inside the current run and is copied as it is.
            if (keep_layout && (c == '\n' || c == '\t')) {
                i++;
                continue;
            }
            // Other C0 controls and DEL become \xHH, e.g. ESC as "\x1b".
            esc = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
            if (esc == nullptr) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                esc = buf;
            }
        } else if (c >= 0x80) {
            n = utf8_length(text, i);
            if (n == 0) {
                n = 1;
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                esc = buf;
            } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
                esc = buf;
            }
        }
        if (esc == nullptr) {
            i += n;
            continue;
        }
        // Flushes the plain text before the escape so the output keeps the input order.
        if (i > run) copy(run, i - run);
        if (!escape(esc)) return false;
        i += n;
        run = i;
    }
    if (text.size() > run) copy(run, text.size() - run);
    return true;
}

}  // namespace

std::string gen_escape_controls(std::string_view text, bool keep_layout) {
    std::string out;
    out.reserve(text.size());
    // The escape callback always returns true, so the whole text is walked.
    walk_controls(
        text, keep_layout, [&](size_t at, size_t n) { out.append(text.data() + at, n); },
        [&](const char* esc) {
            out += esc;
            return true;
        });
    return out;
}

bool gen_has_controls(std::string_view text, bool keep_layout) {
    // Returning false at the first escape stops the walk, so it returns false exactly when
    // something would be escaped.
    return !walk_controls(
        text, keep_layout, [](size_t, size_t) {}, [](const char*) { return false; });
}
