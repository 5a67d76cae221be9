// Memory hooks, the process exit routine, fatal errors and assertions,
// scratch buffers and counted arrays of owned strings.
//
// All memory of the system is obtained and released through the allocator
// table gen_alloc_hooks, but for page blocks (below); allocation never
// returns null to a caller (running out of memory ends the process with code
// 3). The global operator new/delete of the whole program are replaced by
// gen_new/gen_delete (see gen_mem.cpp).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "base/gen_types.h"

// GEN_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer (g++ and
// clang say so differently), else 0.
#if defined(__SANITIZE_ADDRESS__)
#define GEN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GEN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef GEN_ADDRESS_SANITIZER
#define GEN_ADDRESS_SANITIZER 0
#endif

extern "C" {

// ---------------------------------------------------------------------------
// Allocator table
// ---------------------------------------------------------------------------

typedef void* (*gen_calloc_fn_t)(u64 count, u64 size);
typedef void* (*gen_realloc_fn_t)(void* block, i64 size);
typedef void (*gen_free_fn_t)(void* block);

struct gen_alloc_hooks_t {
    gen_calloc_fn_t calloc_fn;    // zeroed block of count * size bytes
    gen_realloc_fn_t realloc_fn;  // resize a block (null block: new block)
    gen_free_fn_t free_fn;        // release a block (null allowed)
};

// The process-wide allocator table. Assign the slots before the first
// allocation; a block must be released through the table that produced it.
extern gen_alloc_hooks_t gen_alloc_hooks;

// The process exit routine slot; every fatal path leaves through it.
// A replacement must not return (if it does, the process ends with _exit).
typedef void (*gen_exit_fn_t)(int code);
extern gen_exit_fn_t gen_exit_hook;

// Set by the first gen_exit call; from then on releasing memory does nothing.
extern volatile u8 gen_exiting;

// Allocation.
void* gen_calloc_checked(u64 count, u64 size);
void* gen_realloc_checked(void* block, i64 size);
void gen_free(void* block);
void gen_free_noop(void* block);
void* gen_realloc_array(void* block, i64 count, i64 size);
void gen_free_ptr(void** slot);
void* gen_memdup(const void* bytes, u64 n);
void* gen_new(u64 size);
void* gen_new_array(u64 size);
void gen_delete(void* block);
void gen_delete_array(void* block);
void* gen_new_nothrow(u64 size, const void* ignored);
void* gen_new_array_nothrow(u64 size, const void* ignored);

// Page blocks: zeroed blocks of whole pages taken straight from the system
// (outside the allocator table), for large tables that are filled from the
// front or here and there. A page takes memory only once it is written, and
// gen_pages_free gives the whole block back to the system at once, whereas
// the C allocator may hand out a block it had before (whose every page its
// calloc then clears) and keep a freed one. Running out of memory ends the
// process as every allocation does. Null for a count or size of 0. (Built
// with AddressSanitizer, they are its allocator's blocks, which it maps
// afresh too, so that it guards their ends and reports them when leaked.)
void* gen_pages_calloc(u64 count, u64 size);
// Releases a page block; count and size as allocated (null allowed).
void gen_pages_free(void* block, u64 count, u64 size);
// Built with AddressSanitizer: lets the kernel back a large zeroed heap block
// (a page block, a log ring) with huge pages. The leak check at exit reads
// every page of every live block, and pages never written then fault once
// per 2 MB instead of once per 4 KB (a decoder's blocks, some 29 MB, cost
// about 7,000 faults per run before). Does nothing in other builds, whose
// page blocks are not heap.
void gen_sanitizer_huge_pages(void* block, u64 bytes);
// Gives the memory that the C allocator holds free back to the system, as
// far as it can: after a large part of the process has gone (a decoder with
// its connection), so that the process does not keep its size for good.
void gen_release_free_memory(void);

// Ending the process.
[[noreturn]] void gen_out_of_memory(u64 requested);
// code != 0: fatal message (message code 2) and exit with code;
// code == 0: plain message with program name (message code 0) and exit 0.
[[noreturn]] void gen_fatal(int code, const char* format, ...);
[[noreturn]] void gen_vfatal(int code, const char* format, va_list args);
// Fatal message with the system's error text of errno (message code 102).
[[noreturn]] void gen_perror_exit(int code, const char* format, ...);
[[noreturn]] void gen_exit_success(void);
[[noreturn]] void gen_exit(int code);
// From now on an exception that nothing catches, on any thread, ends the
// program through gen_fatal with exit code 1 and a message that names it
// (what() of a standard exception). Other ways into std::terminate (a pure
// virtual call) still reach the handler that was set before (abort, which a
// crash report catches).
void gen_fatal_on_uncaught_exceptions(void);

// Assertions.
// Reports "assertion: <text>" (message code 0), dumps the event log, exits 1.
[[noreturn]] void gen_assert_fail(const char* format, ...);
void gen_assert_check(int condition, const char* expression, const char* file, int line, int id);
void gen_assert_message(const char* format, ...);

// Scratch buffers: a process-wide ring of reusable buffers (main thread only).
char* gen_scratch_buffer(int ring_length, u64 size);
char* gen_scratch_buffer_zeroed(int ring_length, u64 size);
char* gen_scratch_strdup(int ring_length, const char* text);

// Counted arrays of owned strings.
void gen_strarray_init(char*** array, u32* count);
void gen_strarray_free(char*** array, u32* count);
char* gen_strarray_append(char*** array, u32* count, const char* text);
char* gen_strarray_append_n(char*** array, u32* count, const char* text, i64 n);
void gen_strarray_copy(char*** out, u32* out_count, char* const* source, u32 n, bool terminate);
int gen_strarray_find(char* const* array, int count, const char* text, bool case_sensitive);

}  // extern "C"

// Count value of gen_strarray_copy: count the entries up to the first null.
#define GEN_STRARRAY_NULL_TERMINATED 0xFFFFFFFFu

// GEN_ASSERT(condition, format, ...): when the condition is false, reports
// "<program>: assertion: <text>", dumps the event log and exits with code 1.
#define GEN_ASSERT(condition, ...)          \
    do {                                    \
        if (!(condition)) {                 \
            gen_assert_fail(__VA_ARGS__);   \
        }                                   \
    } while (0)

// GEN_CHECK(expression): located assertion naming the expression, file and line.
#define GEN_CHECK(expression) \
    gen_assert_check((expression) ? 1 : 0, #expression, __FILE__, __LINE__, 0)

// PERROR_EXIT(code, format, ...): fatal message with the system error text
// of errno appended, then exit with code.
#define PERROR_EXIT(...) gen_perror_exit(__VA_ARGS__)
