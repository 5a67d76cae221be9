// Message output with severity codes, the printf-style front ends, formatting
// into newly allocated strings, and the system's printf engine.
//
// Formats everywhere in the system are printf formats that also accept the
// length modifiers I64 ("%I64d", "%I64u", "%I64x", "%I64X") and z ("%zu",
// "%#zx"). Never hand such a format to the C library's printf directly: use
// gen_vsnprintf (or the functions below), which translate it first.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "base/gen_types.h"

// Message output codes. A code above 100 means the same severity with the
// system's error text (of errno) appended, e.g. GEN_MSG_FATAL + GEN_MSG_ERRNO.
enum : u32 {
    GEN_MSG_PLAIN_NAMED = 0,  // program name, no prefix, counted
    GEN_MSG_DISASTER = 1,
    GEN_MSG_FATAL = 2,
    GEN_MSG_ERROR = 3,
    GEN_MSG_WARNING = 4,
    GEN_MSG_INFO = 5,
    GEN_MSG_PLAIN = 6,  // no program name, no prefix, not counted
    GEN_MSG_ERRNO = 100,
};

extern "C" {

typedef void (*gen_message_fn_t)(u32 code, const char* format, va_list args);
typedef void (*gen_debug_print_fn_t)(const char* format, va_list args);

// The output routine slot used by every front end and fatal path.
extern gen_message_fn_t gen_message_hook;
// The output routine slot used only by the located assertion report.
extern gen_message_fn_t gen_assert_message_hook;
// The debug-print slot (default gen_vfprintf_stderr).
extern gen_debug_print_fn_t gen_debug_print_hook;

// Nonzero while the message on its way gives the reason the run ends (the
// fatal paths, the assertion reports, a program's own end of service). An
// output routine that sends messages elsewhere than standard error writes
// such a message to standard error as well (gen_domessage): whoever started
// the program learns why it ended, whatever else was told of it.
extern thread_local int gen_message_ends_run;
// Reports through gen_message_hook (gen_assert_message_hook when assert is
// set) with gen_message_ends_run set.
void gen_vmessage_ending_run(u32 code, const char* format, va_list args, int assert_hook);
// gen_error with the reason the run ends (code 3).
void gen_error_ending_run(const char* format, ...);

// Per-severity message counters (indices 0..6) and the total of indices 0..3.
extern u32 gen_error_count[7];
extern u32 gen_error_total;

// The stored program name: the executable's base name without ".exe";
// null until set.
const char* gen_getprogname(void);
// Replaces the stored program name with a copy of name (null clears it).
void gen_setprogname(const char* name);

// The default output routine.
void gen_domessage(u32 code, const char* format, va_list args);

// Front ends.
void gen_error(const char* format, ...);        // code 3
void gen_warning(const char* format, ...);      // code 4
void gen_info(const char* format, ...);         // code 5
void gen_message(const char* format, ...);      // code 6
void gen_error_errno(const char* format, ...);  // code 102; the process goes on
void gen_debug_print(const char* format, ...);

// Formatted output to streams.
void gen_vfprintf_stderr(const char* format, va_list args);
int gen_vfprintf(FILE* stream, const char* format, va_list args);
int gen_fprintf(FILE* stream, const char* format, ...);

// Formatting into newly allocated strings (released through free_fn).
char* gen_asprintf(const char* format, va_list args);  // null for a null format
char* gen_strdup_printf(const char* format, ...);
char* gen_vsprintf_alloc(const char* format, va_list args);  // never null
char* gen_sprintf_alloc(const char* format, ...);

// The printf engine: vsnprintf semantics (returns the full length of the
// expansion, writes at most size bytes including the terminating NUL) with the
// I64 and z length modifiers accepted.
int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int gen_snprintf(char* buffer, size_t size, const char* format, ...);

// Writes value with "%I64x" (kind 'x') or "%I64d" (kind 'd') into buffer
// (at least 21 bytes) and returns buffer.
char* gen_str64(char* buffer, u64 value, char kind);

}  // extern "C"
