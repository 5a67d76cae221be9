// Target addresses under the process-wide address mode.
#include "base/gen_addr.h"

#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

// Every function below reads this at call time, so gadr_set_mode changes how addresses already
// stored are printed, compared and added; it starts in 32-bit mode.
u32 g_mode = GADR_MODE_32BIT;

// Both words set to this form the invalid marker that gadr_set_invalid writes and that
// gadr_check_format always accepts.
const u32 kAll = 0xFFFFFFFFu;

// In the 16-bit modes the low word holds the offset in bits 0-15 and the segment above it: low
// 0x12345678 gives offset 0x5678, segment 0x1234.
inline u32 off(const gadr* a) { return a->low & 0xFFFF; }
inline u32 seg(const gadr* a) { return a->low >> 16; }
inline u64 wide(const gadr* a) { return static_cast<u64>(a->high) << 32 | a->low; }
inline void set_wide(gadr* a, u64 v) {
    a->low = static_cast<u32>(v);
    a->high = static_cast<u32>(v >> 32);
}
// Replaces the offset, keeping the segment bits of the low word.
inline void set_off(gadr* a, u32 offset) { a->low = (a->low & 0xFFFF0000u) | (offset & 0xFFFF); }

template <class T>
int cmp(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool is_power_of_two(u32 v) { return v && !(v & (v - 1)); }

// Index of the highest set bit, -1 for 0: 8 gives 3 and so does 12; the 64-bit multiply and divide
// use it as a shift count.
int highest_bit(u32 v) {
    int n = -1;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

char* text_buffer() { return gen_scratch_buffer(8, 32); }

// a + n (n already in the mode's width) with the 16-bit modes touching the
// offset only.
void add_offset_only(gadr* out, const gadr* a, u64 n) {
    // Works on a copy so out may be a. Signed callers pass n sign-extended, so 32-bit truncation
    // still wraps right: 0x10 plus -1 gives 0xF. In the 16-bit modes offset 0xFFFF plus 1 gives
    // 0x0000 with the segment unchanged.
    gadr r = *a;
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        set_off(&r, off(a) + static_cast<u32>(n));
        r.high = 0;
        break;
    case GADR_MODE_64BIT:
        set_wide(&r, wide(a) + n);
        break;
    default:
        r.low = a->low + static_cast<u32>(n);
        r.high = 0;
        break;
    }
    *out = r;
}

}  // namespace

// ---- Mode --------------------------------------------------------------------

u32 gadr_set_mode(u32 mode) {
    // The old mode is returned so a caller can switch temporarily and restore it; the new value is
    // stored without any check.
    u32 old = g_mode;
    g_mode = mode;
    return old;
}
u32 gadr_get_mode(void) { return g_mode; }
bool gadr_mode_is_16bit(void) { return g_mode == GADR_MODE_16BIT; }
bool gadr_mode_is_16bit_16seg(void) { return g_mode == GADR_MODE_16BIT_16SEG; }
bool gadr_mode_is_32bit(void) { return g_mode == GADR_MODE_32BIT; }
bool gadr_mode_is_64bit(void) { return g_mode == GADR_MODE_64BIT; }

// Modes are numbered 0 to 3 in the order of these names; any other value reports an error.
const char* adr_name_from_mode(u32 mode) {
    switch (mode) {
    case 0: return "16bit";
    case 1: return "16bit-16seg";
    case 2: return "32bit";
    case 3: return "64bit";
    }
    gen_error("[adr_name_from_mode]: unknown mode!");
    return "unknown";
}

// This and gadr_mode_from_encoding are inverses over modes 0-3 and encodings 2, 66, 4 and 8; an
// unknown input reports an error and falls back to the 32-bit value on each side.
u8 gadr_encoding_from_mode(u32 mode) {
    switch (mode) {
    case 0: return 2;
    case 1: return 66;
    case 2: return 4;
    case 3: return 8;
    }
    gen_error("[gadr_encoding_from_mode]: unknown mode!");
    return 4;
}

u32 gadr_mode_from_encoding(u8 encoding) {
    switch (encoding) {
    case 2: return 0;
    case 66: return 1;
    case 4: return 2;
    case 8: return 3;
    }
    gen_error("[gadr_mode_from_encoding]: unknown mode!");
    return 2;
}

// Only a 2-byte address with a 2-byte segment selects the segmented mode; without a segment, sizes
// 2, 4 and 8 give modes 0, 2 and 3; anything else errors and yields 2.
u32 gadr_get_mode_for_adr_byte_size(int size, int segment_size) {
    if (segment_size == 2 && size == 2) return 1;
    if (segment_size == 0) {
        if (size == 2) return 0;
        if (size == 4) return 2;
        if (size == 8) return 3;
    }
    gen_error("[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
    return 2;
}

// ---- Construction --------------------------------------------------------------

void gadr_from_u32(gadr* a, u32 value) {
    a->low = value;
    a->high = 0;
}
void gadr_from_u64(gadr* a, u64 value) { set_wide(a, value); }
void gadr_set_zero(gadr* a) { a->low = a->high = 0; }
void gadr_set_invalid(gadr* a) { a->low = a->high = kAll; }
void gadr_copy(gadr* dst, const gadr* src) { *dst = *src; }
u64 gadr_to_u64(const gadr* a) { return wide(a); }
void gadr_sign_extend(gadr* a) {
    // Only in 64-bit mode and only for a value that fits the low word with bit 31 set: 0x80000000
    // becomes 0xFFFFFFFF_80000000.
    if (g_mode == GADR_MODE_64BIT && a->high == 0 && (a->low & 0x80000000u)) a->high = kAll;
}

// ---- Text ------------------------------------------------------------------------

const char* gadr_to_string(const gadr* a) {
    // Fixed-width text, the 64-bit halves joined by an underscore as in 0x00000001_00000000; the
    // segmented mode prints a nonzero segment first, segment 0x12 offset 0x34 giving 0x00120034.
    char* buf = text_buffer();
    switch (g_mode) {
    case GADR_MODE_16BIT:
        gen_snprintf(buf, 32, "0x%04x", off(a));
        break;
    case GADR_MODE_16BIT_16SEG:
        if (seg(a)) {
            gen_snprintf(buf, 32, "0x%04x%04x", seg(a), off(a));
        } else {
            gen_snprintf(buf, 32, "0x%04x", off(a));
        }
        break;
    case GADR_MODE_64BIT:
        gen_snprintf(buf, 32, "0x%08x_%08x", a->high, a->low);
        break;
    default:
        gen_snprintf(buf, 32, "0x%08x", a->low);
        break;
    }
    return buf;
}

// Leading zeros are dropped except in the part after a segment or a nonzero high word, which keeps
// its width: high 1, low 0x10 gives 0x1_00000010.
const char* gadr_to_short_string(const gadr* a) {
    char* buf = text_buffer();
    switch (g_mode) {
    case GADR_MODE_16BIT:
        gen_snprintf(buf, 32, "0x%x", off(a));
        break;
    case GADR_MODE_16BIT_16SEG:
        if (seg(a)) {
            gen_snprintf(buf, 32, "0x%x%04x", seg(a), off(a));
        } else {
            gen_snprintf(buf, 32, "0x%x", off(a));
        }
        break;
    case GADR_MODE_64BIT:
        if (a->high) {
            gen_snprintf(buf, 32, "0x%x_%08x", a->high, a->low);
        } else {
            gen_snprintf(buf, 32, "0x%x", a->low);
        }
        break;
    default:
        gen_snprintf(buf, 32, "0x%x", a->low);
        break;
    }
    return buf;
}

// The marker passes in every mode, and a 16-bit address must have no segment bits unless its low
// word is all ones. On rejection only the high word is cleared.
bool gadr_check_format(gadr* a, bool report) {
    if (a->low == kAll && a->high == kAll) return true;
    const char* warning = nullptr;
    switch (g_mode) {
    case GADR_MODE_16BIT:
        if (a->high == 0 && (seg(a) == 0 || a->low == kAll)) return true;
        warning = "gadr: invalid 16bit address format";
        break;
    case GADR_MODE_16BIT_16SEG:
        if (a->high == 0) return true;
        warning = "gadr: invalid 16bit_16seg address format";
        break;
    case GADR_MODE_64BIT:
        return true;
    default:
        if (a->high == 0) return true;
        warning = "gadr: invalid 32bit address format";
        break;
    }
    if (report) gen_warning("%s", warning);
    a->high = 0;
    return false;
}

// ---- Scanning ----------------------------------------------------------------------

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const char* gadr_scan_hex(const char* text, u32* low, u32* high) {
    u32 lo = 0, hi = 0;
    const char* end = text;
    if (text) {
        const char* p = text;
        while (*p == ' ' || (*p >= 8 && *p <= 13)) ++p;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
        int n = 0;
        u64 value = 0;
        // Up to eight digits fill the low word; only after exactly eight may an underscore and up
        // to eight more follow, shifting the first group up: "0x00000001_00000002" gives high 1,
        // low 2, and "123456789" gives high 1, low 0x23456789.
        while (n < 8 && hex_value(*p) >= 0) {
            value = value << 4 | static_cast<u64>(hex_value(*p++));
            ++n;
        }
        // With no digit read, end stays at text and both results are 0, which gadr_scan_next uses
        // to tell that nothing was read.
        if (n > 0) {
            end = p;
            if (n == 8) {
                const char* q = p;
                if (*q == '_') ++q;
                if (is_alnum(*q)) {
                    int more = 0;
                    while (more < 8 && hex_value(*q) >= 0) {
                        value = value << 4 | static_cast<u64>(hex_value(*q++));
                        ++more;
                    }
                    if (more > 0) end = q;
                }
            }
            lo = static_cast<u32>(value);
            hi = static_cast<u32>(value >> 32);
        }
    }
    if (low) *low = lo;
    if (high) *high = hi;
    return end;
}

const char* gadr_scan(const char* text, u32 scale, gadr* a) {
    u32 lo = 0, hi = 0;
    const char* end = gadr_scan_hex(text, &lo, &hi);
    if (scale == 0) scale = 1;  // a scale of 0 would divide by zero
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        a->high = 0;
        // The quotient is cut to 16 bits, dropping any segment: 0x12345678 with scale 2 gives
        // 0x091A2B3C, stored as 0x2B3C.
        a->low = (lo / scale) & 0xFFFF;
        break;
    case GADR_MODE_64BIT:
        // A scale other than 1 reports an error, yet the undivided value is still stored.
        if (scale != 1) gen_error("[gadr_scan]: illegal scale factor");
        a->low = lo;
        a->high = hi;
        break;
    default:
        a->high = 0;
        a->low = lo / scale;
        break;
    }
    return end;
}

bool gadr_scan_next(char** text, u32 scale, gadr* a) {
    if (!text || !*text) return false;
    const char* end = gadr_scan(*text, scale, a);
    // Reading succeeded when the scan consumed any character; the text pointer moves past what was
    // read either way.
    bool read = end != *text;
    *text = const_cast<char*>(end);
    return read;
}

// ---- Arithmetic ------------------------------------------------------------------------

void gadr_add(gadr* out, const gadr* a, const gadr* b) {
    // The result is built in r and written last, so out may alias a or b.
    gadr r;
    switch (g_mode) {
    case GADR_MODE_16BIT:
        r.low = (off(a) + off(b)) & 0xFFFF;
        r.high = 0;
        break;
    case GADR_MODE_16BIT_16SEG:
        // Segment and offset add separately, each wrapping at 16 bits with no carry between them:
        // 0x0001FFFF plus 0x00000001 gives 0x00010000, while 16-bit mode above drops the segments.
        r.low = ((seg(a) + seg(b)) & 0xFFFF) << 16 | ((off(a) + off(b)) & 0xFFFF);
        r.high = 0;
        break;
    case GADR_MODE_64BIT:
        set_wide(&r, wide(a) + wide(b));
        break;
    default:
        r.low = a->low + b->low;
        r.high = 0;
        break;
    }
    *out = r;
}

void gadr_add_to(gadr* a, const gadr* b) {
    // Unlike gadr_add, the 16-bit modes here add only b's offset and keep a's segment bits.
    if (g_mode == GADR_MODE_16BIT || g_mode == GADR_MODE_16BIT_16SEG) {
        set_off(a, off(a) + off(b));
        a->high = 0;
        return;
    }
    gadr_add(a, a, b);
}

void gadr_add_to_if_valid(gadr* a, const gadr* b) {
    if (gadr_is_valid(a)) gadr_add_to(a, b);
}

void gadr_add_int(gadr* out, const gadr* a, int n) {
    add_offset_only(out, a, static_cast<u64>(static_cast<i64>(n)));
}
void gadr_add_u64(gadr* out, const gadr* a, u64 n) { add_offset_only(out, a, n); }
void gadr_add_int_to(gadr* a, int n) { gadr_add_int(a, a, n); }
void gadr_add_u64_to(gadr* a, u64 n) { gadr_add_u64(a, a, n); }
void gadr_add_int_to_if_valid(gadr* a, int n) {
    if (gadr_is_valid(a)) gadr_add_int_to(a, n);
}

void gadr_sub(gadr* out, const gadr* a, const gadr* b) {
    gadr r;
    switch (g_mode) {
    case GADR_MODE_16BIT:
        r.low = (off(a) - off(b)) & 0xFFFF;
        r.high = 0;
        break;
    case GADR_MODE_16BIT_16SEG:
        r.low = ((seg(a) - seg(b)) & 0xFFFF) << 16 | ((off(a) - off(b)) & 0xFFFF);
        r.high = 0;
        break;
    case GADR_MODE_64BIT:
        set_wide(&r, wide(a) - wide(b));
        break;
    default:
        r.low = a->low - b->low;
        r.high = 0;
        break;
    }
    *out = r;
}

void gadr_sub_from(gadr* a, const gadr* b) { gadr_sub(a, a, b); }

void gadr_sub_int(gadr* out, const gadr* a, int n) {
    // Negation happens in 64 bits, so adding the result subtracts n in every width: 0x10 minus 1
    // in 32-bit mode gives 0xF.
    add_offset_only(out, a, static_cast<u64>(-static_cast<i64>(n)));
}
void gadr_sub_u64(gadr* out, const gadr* a, u64 n) { add_offset_only(out, a, 0 - n); }
void gadr_sub_int_from(gadr* a, int n) { gadr_sub_int(a, a, n); }
void gadr_sub_u64_from(gadr* a, u64 n) { gadr_sub_u64(a, a, n); }

int gadr_diff(const gadr* a, const gadr* b) {
    if (g_mode == GADR_MODE_16BIT || g_mode == GADR_MODE_16BIT_16SEG) {
        // The wrapped difference read as signed in the mode's width: offsets 0x0001 minus 0xFFFF
        // give 2. Outside the 16-bit modes only the low words count, also in 64-bit mode.
        return static_cast<i16>(static_cast<u16>(off(a) - off(b)));
    }
    return static_cast<i32>(a->low - b->low);
}

u64 gadr_diff_u64(const gadr* a, const gadr* b) {
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        // The 16-bit difference is sign-extended, so 0 minus 1 gives all 64 bits set, while the
        // 32-bit case below stays unsigned and gives 0xFFFFFFFF.
        return static_cast<u64>(static_cast<i64>(static_cast<i16>(static_cast<u16>(off(a) - off(b)))));
    case GADR_MODE_64BIT:
        return wide(a) - wide(b);
    default:
        return static_cast<u32>(a->low - b->low);
    }
}

void gadr_mul(gadr* a, u32 factor) {
    // The invalid marker stays invalid in every mode; 0 is outside the
    // contract and changes nothing.
    if (factor <= 1 || gadr_is_invalid(a)) return;
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        // The product wraps at 16 bits and the segment is kept: offset 0x9000 times 2 gives
        // 0x2000.
        set_off(a, off(a) * factor);
        break;
    case GADR_MODE_64BIT:
        set_wide(a, wide(a) << highest_bit(factor));
        break;
    default:
        a->low *= factor;
        a->high = 0;
        break;
    }
}

void gadr_div(gadr* a, u32 divisor) {
    if (divisor <= 1 || gadr_is_invalid(a)) return;
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        set_off(a, off(a) / divisor);
        break;
    case GADR_MODE_64BIT:
        set_wide(a, wide(a) >> highest_bit(divisor));
        break;
    default:
        a->low /= divisor;
        a->high = 0;
        break;
    }
}

void gadr_align_down(gadr* a, u32 alignment) {
    // The remainder form accepts any nonzero alignment: 0x1007 aligned to 4 gives 0x1004. In
    // 64-bit mode only the low word changes.
    if (alignment == 0 || gadr_is_invalid(a)) return;
    if (g_mode == GADR_MODE_16BIT || g_mode == GADR_MODE_16BIT_16SEG) {
        set_off(a, off(a) - off(a) % alignment);
    } else {
        a->low -= a->low % alignment;
    }
}

void gadr_align_up(gadr* a, u32 alignment) {
    if (alignment == 0 || gadr_is_invalid(a)) return;
    if (!is_power_of_two(alignment)) gen_warning("gadr_align_up: expected alignment to be power of 2");
    // For a power of two, 0 - alignment masks off the low bits: 16 gives 0xFFFFFFF0. In 64-bit
    // mode the rounding carry may reach the high word, so 0x00000000_FFFFFFF1 aligned to 16 gives
    // 0x00000001_00000000.
    u32 mask = 0u - alignment;
    switch (g_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        set_off(a, (off(a) + alignment - 1) & mask);
        break;
    case GADR_MODE_64BIT:
        set_wide(a, wide(a) + (alignment - 1));
        a->low &= mask;
        break;
    default:
        a->low = (a->low + alignment - 1) & mask;
        break;
    }
}

// ---- Comparisons and predicates -------------------------------------------------------

int gadr_compare(const gadr* a, const gadr* b) {
    // The segmented mode takes the default branch and compares the whole low word, segment first;
    // 16-bit mode compares offsets only and 32-bit mode ignores the high word.
    switch (g_mode) {
    case GADR_MODE_16BIT: return cmp(off(a), off(b));
    case GADR_MODE_64BIT: return cmp(wide(a), wide(b));
    default: return cmp(a->low, b->low);
    }
}
bool gadr_lt(const gadr* a, const gadr* b) { return gadr_compare(a, b) < 0; }
bool gadr_le(const gadr* a, const gadr* b) { return gadr_compare(a, b) <= 0; }
bool gadr_eq(const gadr* a, const gadr* b) { return gadr_compare(a, b) == 0; }
bool gadr_ne(const gadr* a, const gadr* b) { return gadr_compare(a, b) != 0; }

int gadr_compare_u64(const gadr* a, u64 v) {
    if (g_mode == GADR_MODE_64BIT && a->high) return cmp(wide(a), v);
    if (g_mode == GADR_MODE_16BIT) return cmp(static_cast<u64>(off(a)), v);
    return cmp(static_cast<u64>(a->low), v);
}

int gadr_compare_u32(const gadr* a, u32 v) {
    // A nonzero high word in 64-bit mode puts the address above every 32-bit value.
    if (g_mode == GADR_MODE_64BIT && a->high) return 1;
    if (g_mode == GADR_MODE_16BIT) return cmp(off(a), v);
    return cmp(a->low, v);
}
bool gadr_lt_u32(const gadr* a, u32 v) { return gadr_compare_u32(a, v) < 0; }
bool gadr_le_u32(const gadr* a, u32 v) { return gadr_compare_u32(a, v) <= 0; }

namespace {

// The smaller (want_min) or larger of two addresses; ties give a.
const gadr* pick(const gadr* a, const gadr* b, bool want_min) {
    int c;
    if (g_mode == GADR_MODE_64BIT) {
        c = gadr_compare(a, b);
    } else {
        // The 16-bit mode reports an error but still compares full low words, as the segmented and
        // 32-bit modes do.
        if (g_mode == GADR_MODE_16BIT) gen_error("gadr: unimplemented 16bit case");
        c = cmp(a->low, b->low);
    }
    if (want_min) return c <= 0 ? a : b;
    return c >= 0 ? a : b;
}

gadr pick_value(gadr* out, const gadr* a, const gadr* b, bool want_min) {
    gadr r = *pick(a, b, want_min);
    // Outside 64-bit mode the copied value has its high word cleared; the _ptr variants return the
    // chosen pointer untouched.
    if (g_mode != GADR_MODE_64BIT) r.high = 0;
    *out = r;
    return r;
}

}  // namespace

gadr gadr_min(gadr* out, const gadr* a, const gadr* b) { return pick_value(out, a, b, true); }
gadr gadr_max(gadr* out, const gadr* a, const gadr* b) { return pick_value(out, a, b, false); }
const gadr* gadr_min_ptr(const gadr* a, const gadr* b) { return pick(a, b, true); }
const gadr* gadr_max_ptr(const gadr* a, const gadr* b) { return pick(a, b, false); }

bool gadr_is_zero(const gadr* a) {
    // The segmented mode ignores the segment, so 0x00120000 counts as zero.
    if (g_mode == GADR_MODE_16BIT_16SEG) return off(a) == 0 && a->high == 0;
    return a->low == 0 && a->high == 0;
}
bool gadr_is_nonzero(const gadr* a) { return !gadr_is_zero(a); }

bool gadr_is_invalid(const gadr* a) {
    switch (g_mode) {
    // In 16-bit mode any offset 0xFFFF is invalid whatever the segment bits; 32-bit mode looks at
    // the low word alone and 64-bit mode needs both words all ones.
    case GADR_MODE_16BIT: return off(a) == 0xFFFF || a->low == kAll;
    case GADR_MODE_16BIT_16SEG: return off(a) == 0xFFFF;
    case GADR_MODE_64BIT: return a->low == kAll && a->high == kAll;
    default: return a->low == kAll;
    }
}
bool gadr_is_valid(const gadr* a) { return !gadr_is_invalid(a); }

bool gadr_is_zero_or_invalid(const gadr* a) {
    switch (g_mode) {
    case GADR_MODE_16BIT: return a->low == 0 || off(a) == 0xFFFF || a->low == kAll;
    // Zero here tests the whole low word, unlike gadr_is_zero, while invalid tests the offset.
    case GADR_MODE_16BIT_16SEG: return a->low == 0 || off(a) == 0xFFFF;
    case GADR_MODE_64BIT: return (a->low == 0 && a->high == 0) || (a->low == kAll && a->high == kAll);
    default: return a->low == 0 || a->low == kAll;
    }
}

bool gadr_is_set(const gadr* a) {
    switch (g_mode) {
    case GADR_MODE_16BIT: return off(a) != 0 && off(a) != 0xFFFF && a->low != kAll;
    case GADR_MODE_16BIT_16SEG: return off(a) != 0 && off(a) != 0xFFFF;
    case GADR_MODE_64BIT: return !gadr_is_zero_or_invalid(a);
    default: return a->low != 0 && a->low != kAll;
    }
}

bool gadr_not_before(const gadr* a, const gadr* b) {
    switch (g_mode) {
    case GADR_MODE_16BIT:
        // b counts as not before a when it is numerically at or above a, or up to half the space
        // ahead after wrapping: a 0xFFF0 and b 0x0010 differ by 0x20.
        return off(b) >= off(a) || static_cast<i16>(static_cast<u16>(off(b) - off(a))) >= 0;
    case GADR_MODE_64BIT:
        // 64-bit mode allows only the wrap from a high word of all ones to a high word of zero.
        return wide(b) >= wide(a) || (a->high == kAll && b->high == 0);
    default:
        return b->low >= a->low || static_cast<i32>(b->low - a->low) >= 0;
    }
}

// ---- Ranges ------------------------------------------------------------------------------

void gadr_report_invalid_range(void) { gen_warning("gadr: invalid range"); }

namespace {

// The range position of x in [start, end); accepted tells whether a wrapped
// range (end < start) is one the caller may use.
template <class T>
int range_position(T x, T start, T end, bool accepted) {
    // -1 below the range, 0 inside, 1 at or past end: start 0x10, end 0x20 gives 0 for 0x1F and 1
    // for 0x20.
    if (start <= end) {
        if (x < start) return -1;
        return x >= end ? 1 : 0;
    }
    // A wrapped range covers start up to the top and zero up to end; an x between end and start is
    // below it.
    bool in_wrapped_part = x >= start || x < end;
    if (!in_wrapped_part) return -1;
    if (accepted) return 0;
    gadr_report_invalid_range();
    return x < start ? -1 : 1;
}

}  // namespace

int gadr_range_check16(u16 x, u16 start, u16 end) {
    // Wrapping is accepted when end - start, read as signed 16 bits, is not negative: start 0xFFF0
    // and end 0x0010 differ by 0x20, so 0xFFF8 is inside.
    bool accepted = static_cast<i16>(static_cast<u16>(end - start)) >= 0;
    return range_position<u16>(x, start, end, accepted);
}

int gadr_range_check32(u32 x, u32 start, u32 end) {
    bool accepted = static_cast<i32>(end - start) >= 0;
    return range_position<u32>(x, start, end, accepted);
}

int gadr_range_check64(const gadr* x, const gadr* start, const gadr* end) {
    bool accepted = start->high == kAll && end->high == 0;
    return range_position<u64>(wide(x), wide(start), wide(end), accepted);
}

int gadr_in_range(const gadr* x, const gadr* start, const gadr* end) {
    switch (g_mode) {
    case GADR_MODE_16BIT:
        return gadr_range_check16(static_cast<u16>(off(x)), static_cast<u16>(off(start)), static_cast<u16>(off(end)));
    case GADR_MODE_64BIT: return gadr_range_check64(x, start, end);
    default: return gadr_range_check32(x->low, start->low, end->low);
    }
}

int gadr_in_range_u32(const gadr* x, u32 start, u32 end) {
    if (g_mode == GADR_MODE_64BIT && x->high) return 1;
    if (g_mode == GADR_MODE_16BIT) {
        return gadr_range_check16(static_cast<u16>(off(x)), static_cast<u16>(start), static_cast<u16>(end));
    }
    return gadr_range_check32(x->low, start, end);
}

int gadr_in_range_len(const gadr* x, const gadr* start, int length) {
    // A negative length is sign-extended before the end is computed; length 0 gives an empty range
    // in which even start yields 1.
    return gadr_in_range_len_u64(x, start, static_cast<u64>(static_cast<i64>(length)));
}

int gadr_in_range_len_u64(const gadr* x, const gadr* start, u64 length) {
    switch (g_mode) {
    case GADR_MODE_16BIT: {
        u16 s = static_cast<u16>(off(start));
        // The end wraps in 16 bits: start 0xFFF0 with length 0x20 gives end 0x0010, a wrapped
        // range that gadr_range_check16 accepts.
        return gadr_range_check16(static_cast<u16>(off(x)), s, static_cast<u16>(s + length));
    }
    case GADR_MODE_64BIT: {
        gadr end;
        set_wide(&end, wide(start) + length);
        return gadr_range_check64(x, start, &end);
    }
    default:
        return gadr_range_check32(x->low, start->low, static_cast<u32>(start->low + length));
    }
}

int gadr_in_range_u32_len(const gadr* x, u32 start, int length) {
    u64 len = static_cast<u64>(static_cast<i64>(length));
    // An x beyond 32 bits is checked in 64 bits against a range starting below 4 GiB, so it is
    // inside only when start plus length passes it.
    if (g_mode == GADR_MODE_64BIT && x->high) {
        gadr s, e;
        gadr_from_u32(&s, start);
        set_wide(&e, static_cast<u64>(start) + len);
        return gadr_range_check64(x, &s, &e);
    }
    if (g_mode == GADR_MODE_16BIT) {
        u16 s = static_cast<u16>(start);
        return gadr_range_check16(static_cast<u16>(off(x)), s, static_cast<u16>(s + len));
    }
    return gadr_range_check32(x->low, start, static_cast<u32>(start + len));
}
