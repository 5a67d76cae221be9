// Target addresses: gadr holds an address of the debugged target as two
// 32-bit words, interpreted under one process-wide address mode:
//   0 "16bit"        only the low 16 bits of the low word count (the offset)
//   1 "16bit-16seg"  the low word holds segment (upper 16 bits) and offset
//   2 "32bit"        the low word (the mode at start)
//   3 "64bit"        high * 2^32 + low
// Text forms, scanning, arithmetic, comparisons, alignment and range tests all
// follow the mode: 16-bit parts wrap at 16 bits, mode 2 at 32 bits (high word
// kept 0), mode 3 is 64-bit. Nothing here fails: bad modes, encodings,
// sizes, scale factors and ranges are reported as errors or warnings and the
// operation goes on with a stated result.
#pragma once

#include "base/gen_types.h"

extern "C" {

struct gadr {
    u32 low;
    u32 high;
};

enum : u32 {
    GADR_MODE_16BIT = 0,
    GADR_MODE_16BIT_16SEG = 1,
    GADR_MODE_32BIT = 2,
    GADR_MODE_64BIT = 3,
};

// ---- Mode ------------------------------------------------------------------
u32 gadr_set_mode(u32 mode);  // returns the previous mode
u32 gadr_get_mode(void);
bool gadr_mode_is_16bit(void);
bool gadr_mode_is_16bit_16seg(void);
bool gadr_mode_is_32bit(void);
bool gadr_mode_is_64bit(void);
// "16bit", "16bit-16seg", "32bit", "64bit"; another mode: error, "unknown".
const char* adr_name_from_mode(u32 mode);
// Encodings 2, 66, 4, 8; another mode: error, 4.
u8 gadr_encoding_from_mode(u32 mode);
// The mode of an encoding; another value: error, mode 2.
u32 gadr_mode_from_encoding(u8 encoding);
// (2,0) -> 0, (2,2) -> 1, (4,0) -> 2, (8,0) -> 3; anything else: error, 2.
u32 gadr_get_mode_for_adr_byte_size(int size, int segment_size);

// ---- Construction ------------------------------------------------------------
void gadr_from_u32(gadr* a, u32 value);
void gadr_from_u64(gadr* a, u64 value);
void gadr_set_zero(gadr* a);
void gadr_set_invalid(gadr* a);  // both words 0xFFFFFFFF
void gadr_copy(gadr* dst, const gadr* src);
u64 gadr_to_u64(const gadr* a);
// Mode 3: a high word of 0 becomes 0xFFFFFFFF when bit 31 of the low word is set.
void gadr_sign_extend(gadr* a);

// ---- Text (from a ring of 8 scratch buffers: valid until 8 more texts) -------
const char* gadr_to_string(const gadr* a);        // fixed width
const char* gadr_to_short_string(const gadr* a);  // shortest
// True for the invalid marker and for an address without bits beyond its
// mode; otherwise the high word is cleared, a warning given when report is
// set, and the result is false.
bool gadr_check_format(gadr* a, bool report);

// ---- Scanning ------------------------------------------------------------------
// Reads blanks, an optional "0x", up to 8 hex digits; after exactly 8 an
// optional '_' and up to 8 further digits, the whole forming one number whose
// upper part goes into *high. Returns the position after the last character
// used (text itself when no digit was read).
const char* gadr_scan_hex(const char* text, u32* low, u32* high);
// gadr_scan_hex, then the value divided by scale and stored by mode (mode 3
// takes no scale other than 1: error, stored unscaled).
const char* gadr_scan(const char* text, u32 scale, gadr* a);
// Scans at *text and moves *text past what was read; whether anything was.
bool gadr_scan_next(char** text, u32 scale, gadr* a);

// ---- Arithmetic ----------------------------------------------------------------
void gadr_add(gadr* out, const gadr* a, const gadr* b);
void gadr_add_to(gadr* a, const gadr* b);
void gadr_add_to_if_valid(gadr* a, const gadr* b);
void gadr_add_int(gadr* out, const gadr* a, int n);
void gadr_add_u64(gadr* out, const gadr* a, u64 n);
void gadr_add_int_to(gadr* a, int n);
void gadr_add_u64_to(gadr* a, u64 n);
void gadr_add_int_to_if_valid(gadr* a, int n);
void gadr_sub(gadr* out, const gadr* a, const gadr* b);
void gadr_sub_from(gadr* a, const gadr* b);
void gadr_sub_int(gadr* out, const gadr* a, int n);
void gadr_sub_u64(gadr* out, const gadr* a, u64 n);
void gadr_sub_int_from(gadr* a, int n);
void gadr_sub_u64_from(gadr* a, u64 n);
int gadr_diff(const gadr* a, const gadr* b);
u64 gadr_diff_u64(const gadr* a, const gadr* b);
// Scale a valid address up or down by a power of two (nothing for 1 or 0).
void gadr_mul(gadr* a, u32 factor);
void gadr_div(gadr* a, u32 divisor);
void gadr_align_down(gadr* a, u32 alignment);
void gadr_align_up(gadr* a, u32 alignment);

// ---- Comparisons and predicates ----------------------------------------------
int gadr_compare(const gadr* a, const gadr* b);
bool gadr_lt(const gadr* a, const gadr* b);
bool gadr_le(const gadr* a, const gadr* b);
bool gadr_eq(const gadr* a, const gadr* b);
bool gadr_ne(const gadr* a, const gadr* b);
int gadr_compare_u64(const gadr* a, u64 v);
int gadr_compare_u32(const gadr* a, u32 v);
bool gadr_lt_u32(const gadr* a, u32 v);
bool gadr_le_u32(const gadr* a, u32 v);
gadr gadr_min(gadr* out, const gadr* a, const gadr* b);
gadr gadr_max(gadr* out, const gadr* a, const gadr* b);
const gadr* gadr_min_ptr(const gadr* a, const gadr* b);
const gadr* gadr_max_ptr(const gadr* a, const gadr* b);
bool gadr_is_zero(const gadr* a);
bool gadr_is_nonzero(const gadr* a);
bool gadr_is_invalid(const gadr* a);
bool gadr_is_valid(const gadr* a);
bool gadr_is_zero_or_invalid(const gadr* a);
bool gadr_is_set(const gadr* a);
// Whether b is at or after a, allowing b to have wrapped past the top.
bool gadr_not_before(const gadr* a, const gadr* b);

// ---- Ranges: -1 below, 0 inside, 1 above the half-open range [start, end) ----
int gadr_range_check16(u16 x, u16 start, u16 end);
int gadr_range_check32(u32 x, u32 start, u32 end);
int gadr_range_check64(const gadr* x, const gadr* start, const gadr* end);
void gadr_report_invalid_range(void);
int gadr_in_range(const gadr* x, const gadr* start, const gadr* end);
int gadr_in_range_u32(const gadr* x, u32 start, u32 end);
int gadr_in_range_len(const gadr* x, const gadr* start, int length);
int gadr_in_range_len_u64(const gadr* x, const gadr* start, u64 length);
int gadr_in_range_u32_len(const gadr* x, u32 start, int length);

}  // extern "C"
