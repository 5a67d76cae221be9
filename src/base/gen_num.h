// Numbers, checksums, quoting and byte order: text-to-number conversion with
// the library's own rules for null texts, bases and overflow; CRC routines;
// hexadecimal encoding of byte strings; backslash escapes and quoting; byte
// order conversion; and a block copy between streams.
//
// Every returned string is new (allocator hooks) and released by the caller
// through free_fn; null in gives null out unless said otherwise.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/gen_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Number conversion
// ---------------------------------------------------------------------------

// 32-bit strtoul: null text gives 0 (and *end = null); overflow gives
// 0xFFFFFFFF with errno ERANGE; a '-' sign negates in 32 bits.
u32 gen_strtoul(const char* text, char** end, int base);
// gen_strtoul's result taken as a signed int (values from 2^31 are negative).
int gen_strtoi(const char* text, char** end, int base);
// 64-bit conversions; a null text ends the process (exit code 1). Leading
// space and codes 8..13 are skipped; bad bases give 0 with errno EINVAL.
i64 gen_strtoll(const char* text, char** end, int base);
u64 gen_strtoull(const char* text, char** end, int base);
// Absolute value; the most negative value is returned unchanged.
i64 gen_abs64(i64 value);
// Writes the decimal digits of n to out (room for 10) without a
// terminator and returns how many: no allocation, so a signal handler may
// use it.
u32 gen_decimal(u32 n, char* out);

// ---------------------------------------------------------------------------
// Checksums and hexadecimal
// ---------------------------------------------------------------------------

// Unreflected update of the 32-bit register *crc (polynomial 0x10211021).
void gen_crc16(const void* data, u64 length, u32* crc);
void gen_crc16_poly(const void* data, u64 length, u32* crc, u32 polynomial);
// The standard CRC-32 (ISO-HDLC / zlib / PNG).
u32 gen_crc32(const void* data, i64 length);
// Reflected register update without initial or final inversion; to continue a
// gen_crc32 value v: ~gen_crc32_update(more, n, ~v).
u32 gen_crc32_update(const void* data, i64 length, u32 crc);
u32 gen_crc32_update_poly(const void* data, i64 length, u32 crc, u32 polynomial);

// 2n lower-case digits, each byte low nibble first (0xAB -> "ba").
char* gen_hex_encode(const u8* bytes, int n);
// 0..15 for a hex digit, -1 otherwise.
int gen_hex_digit_value(char c);
// Inverse of gen_hex_encode; *count = length / 2; null for an empty text or a
// bad digit.
u8* gen_hex_decode(const char* text, int* count);

// ---------------------------------------------------------------------------
// Escapes and quoting
// ---------------------------------------------------------------------------

// Reads one character at *cursor, decoding one backslash escape (\n \r \t \v
// \f \b \a, \? \\ \" \', up to three octal digits, \x and up to two hex
// digits; any other escaped character stands for itself), and advances.
u8 gen_parse_escape(const char** cursor);
// Escaping copy: backslash, '"' and '\'' always escaped; with escape_controls
// also newline, CR, tab, BEL, BS, VT, FF and the codes 1..3; enclosed in quote
// when quote is not NUL. Characters of several bytes are copied whole.
char* gen_quote_with(const char* text, char quote, bool escape_controls);
char* gen_quote_double(const char* text);
char* gen_quote_single(const char* text);
char* gen_escape(const char* text);
// Drops every unescaped occurrence of quote (when not NUL); with decode every
// other character is read with gen_parse_escape, without it copied.
char* gen_unquote_with(const char* text, char quote, bool decode);
// Quote taken from the first character ('"' or '\''), escapes decoded; an
// empty text gives a new empty string.
char* gen_unquote(const char* text);
char* gen_unquote_single(const char* text);
char* gen_unquote_double(const char* text);
char* gen_unescape(const char* text);
// True when the text holds a space or '"'; false for null.
bool gen_needs_quotes(const char* text);
// A word that a POSIX shell reads back as the text: a plain copy when nothing
// in it is special to the shell; otherwise in double quotes with \ " $ `
// escaped (escaped_double) or in single quotes with each ' written as '\''.
char* gen_quote_if_needed(const char* text, bool escaped_double);
// '\''-quoted text: the inside; '"'-quoted text: gen_unquote; else a copy.
char* gen_strip_single_quotes(const char* text);

// ---------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------

// 0 for a null pointer; else the conversion and 1.
int gen_u32_to_bytes(u32 value, u8* out, bool big_endian);
int gen_u32s_from_order(const u8* in, u32* value, bool big_endian);
// Reverses every unit-sized piece of the buffer; 0 (with an error message)
// for a null buffer, unit 0 or a size that unit does not divide.
int gen_switch_endian(void* buffer, u64 size, u64 unit);
u16 gen_swap16(u16 value);
u32 gen_swap32(u32 value);
u64 gen_swap64(u64 value);

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

// Copies count bytes (count < 0: up to the end of in) in blocks of at most
// 1024 bytes; 0 on success, -1 when in ends early, -2 on a short write.
int gen_copy_stream_bytes(FILE* in, FILE* out, i64 count);

}  // extern "C"

// Text that came from outside (a file, a message, the command line), as it
// may be shown on a terminal: every control character is written as an
// escape, so that none of it moves the cursor, retitles the window or ends
// the line it is said on. C0 controls and DEL as \n, \r, \t or \xHH; the C1
// controls (U+0080 to U+009F) as \u0080 to \u009f; a byte that is no part
// of a well-formed UTF-8 character as \xHH. Every other character, the
// backslash included, is copied. With keep_layout, newline and tab (which
// the program's own messages lay out with) are copied too.
std::string gen_escape_controls(std::string_view text, bool keep_layout = false);
// True when gen_escape_controls would change the text.
bool gen_has_controls(std::string_view text, bool keep_layout = false);
