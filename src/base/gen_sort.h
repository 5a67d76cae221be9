// Sorting with a context argument, a pseudo-random generator with its own
// arithmetic, the program's version numbers and installation sequence number,
// and helpers for text whose characters may be longer than one byte in the
// current locale.
#pragma once

#include "base/gen_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// Comparison of two elements (or of a key and an element): <0, 0, >0.
typedef int (*gen_compare_fn)(void* context, const void* a, const void* b);
// Exchange of two elements of size bytes.
typedef void (*gen_swap_fn)(void* a, void* b, u64 size);

// In-place quicksort of count elements of size bytes (size must not be 0);
// a null swap means gen_swap_bytes.
void gen_sort_r(void* context, void* base, u64 count, u64 size, gen_compare_fn compare, gen_swap_fn swap);
// The same order, with equal elements kept in their order before sorting.
void gen_stable_sort_r(void* context, void* base, u64 count, u64 size, gen_compare_fn compare,
                       gen_swap_fn swap);
// An element of the sorted array that compares equal to key, or null;
// compare receives (context, key, element).
void* gen_bsearch_r(void* context, const void* key, const void* base, u64 count, u64 size,
                    gen_compare_fn compare);
// Exchanges size bytes, 4 at a time when a, b and size are multiples of 4.
void gen_swap_bytes(void* a, void* b, u64 size);
// gen_strcmp of *(const char**)a and *(const char**)b, for arrays of strings.
int gen_strptr_compare(void* context, const void* a, const void* b);

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

// The generator state stands for the number high * 65536 + low.
struct gen_random_state_t {
    i32 low;
    i32 high;
};

// Seeds the process-wide generator.
void gen_srandom(u32 seed);
void gen_random_seed_state(u32 seed, gen_random_state_t* state);
// Seeds from the current calendar time in seconds.
void gen_srandom_from_clock(void);
// The next number of the process-wide generator (seeded from the clock on
// first use when not seeded); X' = (15016 X + 1000999) mod 2029052025.
int gen_random(void);
int gen_random_next(gen_random_state_t* state);

// ---------------------------------------------------------------------------
// Version numbers and installation sequence
// ---------------------------------------------------------------------------

// Parses the program's version text (version_stamp(2)) once; true when the
// numbers come from it or were already known. Without a usable text the
// major number becomes 7.
bool gen_parse_version(void);
// gen_parse_version, then minor and patch through the pointers; returns major.
int gen_version_numbers(u32* minor, u32* patch);
int gen_version_major(void);
// The version text ("Version 2022.1 ...") or its short form ("V2022.1").
const char* gen_version_string(bool short_form);
// The installation sequence number: the first line of ".comp_sequence" (else
// ".sequence") in the tools' site-default configuration directory, 149 when
// neither holds a number of at least 1. Computed once.
int gen_install_sequence(void);
// 149 for "v50", 219 for "v54", 1000000 for any other name and for null.
int gen_sequence_default(const char* release);

// The same steps over a given version text and directory (the functions above
// pass the program's version text and configuration directory).
bool gen_parse_version_from(const char* text);
int gen_version_numbers_from(const char* text, u32* minor, u32* patch);
const char* gen_version_string_from(const char* text, bool short_form);
int gen_install_sequence_in(const char* dir);
// Forgets the parsed version numbers and the sequence number, so that the
// next call computes them again.
void gen_version_reset(void);

// ---------------------------------------------------------------------------
// Text with characters of several bytes
// ---------------------------------------------------------------------------

// The standard setlocale; with a locale given, the maximum character length
// setting becomes MB_CUR_MAX of the new locale (8 when setlocale failed).
char* gen_setlocale(int category, const char* locale);
int gen_mb_cur_max(void);
// True for a byte from 0x80.
bool gen_is_mb_lead(char c);
// -1 for null, 0 at the NUL, 1 below 0x80, else the character's length in
// the current locale (1 when it is not a valid character).
int gen_mblen(const char* text);
// The character boundary that the mode selects near byte position:
// 0, the last character wholly within the first position bytes;
// 1, the character that contains byte position;
// 2, the first character that starts after byte position.
// offset, index and length receive the character's byte offset, the number
// of characters before it and its length. Null for a null text.
const char* gen_mb_locate(const char* text, int position, int mode, bool stop_on_invalid, int* offset,
                          int* index, int* length);
// Fixed-mode entry points; the offset, index and length forms give
// GEN_MB_NULL_RESULT for a null text.
#define GEN_MB_NULL_RESULT (-0x10000000LL)
const char* gen_mb_fit_ptr(const char* text, int position);
const char* gen_mb_at_ptr(const char* text, int position);
const char* gen_mb_next_ptr(const char* text, int position);
i64 gen_mb_fit_offset(const char* text, int position);
i64 gen_mb_at_offset(const char* text, int position);
i64 gen_mb_next_offset(const char* text, int position);
i64 gen_mb_fit_index(const char* text, int position);
i64 gen_mb_at_index(const char* text, int position);
i64 gen_mb_next_index(const char* text, int position);
i64 gen_mb_fit_len(const char* text, int position);
i64 gen_mb_at_len(const char* text, int position);
i64 gen_mb_next_len(const char* text, int position);
// The number of 16-bit units before the terminating 0; 0 for null.
int gen_wcslen16(const u16* text);
// A new string with the characters in reverse order (characters of several
// bytes kept whole); null for a null or empty text or one that the current
// locale cannot convert.
char* gen_mb_reverse(const char* text);

}  // extern "C"
