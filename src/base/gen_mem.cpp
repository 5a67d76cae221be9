// Memory hooks, process exit, fatal errors, assertions, scratch buffers and
// counted string arrays. This object file also replaces the global operator
// new and delete, so every class allocation goes through gen_alloc_hooks.
#include "base/gen_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/gen_io.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/rnedump.h"

// Built with AddressSanitizer, whose leak check runs at exit.
#if GEN_ADDRESS_SANITIZER
#define GEN_LEAK_CHECK 1
#include <sanitizer/lsan_interface.h>
#endif

gen_alloc_hooks_t gen_alloc_hooks = {gen_calloc_checked, gen_realloc_checked, gen_free};
gen_exit_fn_t gen_exit_hook = gen_exit;
volatile u8 gen_exiting = 0;

namespace {

// Calls the exit routine slot; if a replacement returns, ends the process
// anyway so that fatal paths never continue.
[[noreturn]] void leave(int code) {
    gen_exit_hook(code);
    _exit(code);
}


[[noreturn]] void fatal_size_overflow(u64 count, u64 size) {
    gen_fatal(3, "Attempt to allocate %#zx * %#zx bytes\n", static_cast<size_t>(count),
              static_cast<size_t>(size));
}

// count * size, or the end of the process when it does not fit 64 bits.
u64 checked_bytes(u64 count, u64 size) {
    u64 total;
    if (__builtin_mul_overflow(count, size, &total)) fatal_size_overflow(count, size);
    return total;
}

struct ScratchEntry {
    u64 capacity;
    char* buffer;
};

ScratchEntry* scratch_ring = nullptr;
u32 scratch_length = 0;
i32 scratch_index = -1;

}  // namespace

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

void* gen_calloc_checked(u64 count, u64 size) {
    if (count == 0) return nullptr;
    const u64 total = checked_bytes(count, size);
    void* block = std::calloc(count, size);
    if (block == nullptr) gen_out_of_memory(total);
    return block;
}

void* gen_realloc_checked(void* block, i64 size) {
    if (size <= 0) {
        gen_alloc_hooks.free_fn(block);
        return nullptr;
    }
    if (block == nullptr) return gen_new(static_cast<u64>(size));
    void* grown = std::realloc(block, static_cast<size_t>(size));
    if (grown == nullptr) gen_out_of_memory(static_cast<u64>(size));
    return grown;
}

void gen_free(void* block) {
    if (block != nullptr) std::free(block);
}

void gen_free_noop(void*) {}

void* gen_pages_calloc(u64 count, u64 size) {
    const u64 total = checked_bytes(count, size);
    if (total == 0) return nullptr;
#if GEN_ADDRESS_SANITIZER
    // The sanitizer's allocator maps large blocks afresh as well, and it
    // guards their ends and reports them when they leak.
    void* block = gen_calloc_checked(count, size);
    gen_sanitizer_huge_pages(block, total);
    return block;
#else
    // Anonymous pages read as zero and are given memory when first written.
    void* block =
        mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) gen_out_of_memory(total);
    return block;
#endif
}

void gen_sanitizer_huge_pages(void* block, u64 bytes) {
#if GEN_ADDRESS_SANITIZER
    // Only the whole pages inside the block: its first and last page may be
    // shared with the allocator's header or another block. The advice may
    // be refused (a kernel without huge pages); nothing depends on it.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    if (block != nullptr && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void gen_pages_free(void* block, u64 count, u64 size) {
    // Once the process is ending nothing is released, as with the table.
    if (block == nullptr || gen_exiting) return;
#if GEN_ADDRESS_SANITIZER
    (void)count;
    (void)size;
    gen_free(block);
#else
    munmap(block, static_cast<size_t>(checked_bytes(count, size)));
#endif
}

void gen_release_free_memory(void) {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void* gen_realloc_array(void* block, i64 count, i64 size) {
    i64 total;
    // An overflowing product must not reach realloc_fn, where it would wrap
    // to a small or negative size (and a negative size releases the block).
    if (__builtin_mul_overflow(count, size, &total))
        fatal_size_overflow(static_cast<u64>(count), static_cast<u64>(size));
    return gen_alloc_hooks.realloc_fn(block, total);
}

void gen_free_ptr(void** slot) {
    if (slot == nullptr) return;
    gen_alloc_hooks.free_fn(*slot);
    *slot = nullptr;
}

void* gen_memdup(const void* bytes, u64 n) {
    if (bytes == nullptr) return nullptr;
    void* copy = gen_new(n);
    if (n > 0) std::memcpy(copy, bytes, n);
    return copy;
}

void* gen_new(u64 size) {
    // A replacement calloc_fn that reports failure by returning null must not
    // hand null to callers, who never test for it.
    void* block = gen_alloc_hooks.calloc_fn(1, size);
    if (block == nullptr) gen_out_of_memory(size);
    return block;
}

void* gen_new_array(u64 size) { return gen_new(size); }
void gen_delete(void* block) { gen_alloc_hooks.free_fn(block); }
void gen_delete_array(void* block) { gen_alloc_hooks.free_fn(block); }
void* gen_new_nothrow(u64 size, const void*) { return gen_new(size); }
void* gen_new_array_nothrow(u64 size, const void*) { return gen_new_array(size); }

// ---------------------------------------------------------------------------
// Ending the process
// ---------------------------------------------------------------------------

void gen_out_of_memory(u64 requested) {
    const char* name = gen_getprogname();
    if (name != nullptr) {
        gen_write_all(2, name, std::strlen(name));
        gen_write_all(2, ": ", 2);
    }
    static const char head[] = "fatal: Out of memory (0x";
    static const char tail[] = " bytes requested)\n";
    static const char digits[] = "0123456789ABCDEF";
    char hex[16];
    for (int i = 15; i >= 0; --i) {
        hex[i] = digits[requested & 0xF];
        requested >>= 4;
    }
    gen_write_all(2, head, sizeof head - 1);
    gen_write_all(2, hex, sizeof hex);
    gen_write_all(2, tail, sizeof tail - 1);
    leave(3);
}

void gen_vfatal(int code, const char* format, va_list args) {
    gen_vmessage_ending_run(code != 0 ? GEN_MSG_FATAL : GEN_MSG_PLAIN_NAMED, format, args, 0);
    leave(code);
}

void gen_fatal(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vfatal(code, format, args);
}

void gen_perror_exit(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vmessage_ending_run(GEN_MSG_ERRNO + GEN_MSG_FATAL, format, args, 0);
    va_end(args);
    leave(code);
}

void gen_exit_success(void) { leave(0); }

namespace {

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void fatal_uncaught_exception() {
    if (std::exception_ptr pending = std::current_exception()) {
        try {
            std::rethrow_exception(pending);
        } catch (const std::exception& e) {
            gen_fatal(1, "Internal error: an exception was not handled: %s", e.what());
        } catch (...) {
            gen_fatal(1, "Internal error: an exception of unknown type was not handled");
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

void gen_fatal_on_uncaught_exceptions(void) {
    std::terminate_handler previous = std::set_terminate(fatal_uncaught_exception);
    if (previous != fatal_uncaught_exception) previous_terminate = previous;
}

void gen_exit(int code) {
    if (gen_exiting) _exit(code);
    gen_exiting = 1;
#ifdef GEN_LEAK_CHECK
    // The leak check looks at what the process holds now, while its owners
    // still hold it. The check at exit would come after the exit handlers,
    // whose releases do nothing (below), and count all of it as leaked, so
    // that a fatal exit would end with leak reports and the sanitizer's exit
    // code instead of its own. The check runs only once.
    __lsan_do_leak_check();
#endif
    // Exit handlers and static destructors run next; releasing memory from
    // now on does nothing, so nothing can fault on a block freed twice or
    // freed by a handler that runs after its owner.
    gen_alloc_hooks.free_fn = gen_free_noop;
    std::exit(code);
}

// ---------------------------------------------------------------------------
// Assertions
// ---------------------------------------------------------------------------

void gen_assert_fail(const char* format, ...) {
    char* joined = gen_strcat2("assertion: ", format);
    va_list args;
    va_start(args, format);
    gen_vmessage_ending_run(GEN_MSG_PLAIN_NAMED, joined, args, 0);
    va_end(args);
    gen_alloc_hooks.free_fn(joined);
    RNEDump_DoOnAbortDump(nullptr, "encountered an assertion failure");
    leave(1);
}

namespace {

// The located assertion report: gen_assert_message's line, which ends the run.
void assert_report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vmessage_ending_run(GEN_MSG_PLAIN, format, args, 1);
    va_end(args);
}

}  // namespace

void gen_assert_check(int condition, const char* expression, const char* file, int line, int id) {
    if (condition) return;
    char id_text[32] = "";
    if (id != 0) gen_snprintf(id_text, sizeof id_text, "[%d] ", id);
    const char* name = gen_getprogname();
    if (name == nullptr) name = "";
    const char* tail = name[0] != '\0' ? " in " : "";
    if (expression != nullptr && std::strcmp(expression, "x") != 0) {
        assert_report("Assertion (%s) %sfailed in '%s' on line %d%s%s", expression, id_text, file, line, tail,
                      name);
    } else {
        assert_report("Assertion %sfailed in '%s' on line %d%s%s", id_text, file, line, tail, name);
    }
    RNEDump_DoOnAbortDump(nullptr, "encountered an assertion failure");
    leave(1);
}

void gen_assert_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_assert_message_hook(GEN_MSG_PLAIN, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Scratch buffers
// ---------------------------------------------------------------------------

char* gen_scratch_buffer(int ring_length, u64 size) {
    if (size == 0) return nullptr;
    // A ring of no entries cannot hand anything out; use at least one.
    if (ring_length < 1 && scratch_length == 0) ring_length = 1;
    if (ring_length > 0 && static_cast<u32>(ring_length) > scratch_length) {
        scratch_ring = static_cast<ScratchEntry*>(gen_realloc_array(
            scratch_ring, ring_length, static_cast<i64>(sizeof(ScratchEntry))));
        for (u32 i = scratch_length; i < static_cast<u32>(ring_length); ++i)
            scratch_ring[i] = ScratchEntry{0, nullptr};
        scratch_length = static_cast<u32>(ring_length);
    }
    ++scratch_index;
    if (static_cast<u32>(scratch_index) >= scratch_length) scratch_index = 0;
    ScratchEntry& entry = scratch_ring[scratch_index];
    if (entry.capacity < size) {
        entry.buffer =
            static_cast<char*>(gen_alloc_hooks.realloc_fn(entry.buffer, static_cast<i64>(size)));
        entry.capacity = size;
    }
    return entry.buffer;
}

char* gen_scratch_buffer_zeroed(int ring_length, u64 size) {
    char* buffer = gen_scratch_buffer(ring_length, size);
    if (buffer != nullptr) std::memset(buffer, 0, size);
    return buffer;
}

char* gen_scratch_strdup(int ring_length, const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* buffer = gen_scratch_buffer(ring_length, n);
    std::memcpy(buffer, text, n);
    return buffer;
}

// ---------------------------------------------------------------------------
// Counted string arrays
// ---------------------------------------------------------------------------

void gen_strarray_init(char*** array, u32* count) {
    *array = nullptr;
    *count = 0;
}

void gen_strarray_free(char*** array, u32* count) {
    if (array == nullptr) return;
    if (*array != nullptr) {
        for (u32 i = 0; i < *count; ++i) gen_alloc_hooks.free_fn((*array)[i]);
        gen_alloc_hooks.free_fn(*array);
    }
    *array = nullptr;
    *count = 0;
}

namespace {

char* strarray_push(char*** array, u32* count, char* copy) {
    *array = static_cast<char**>(
        gen_realloc_array(*array, static_cast<i64>(*count) + 1, static_cast<i64>(sizeof(char*))));
    (*array)[*count] = copy;
    ++*count;
    return copy;
}

}  // namespace

char* gen_strarray_append(char*** array, u32* count, const char* text) {
    return strarray_push(array, count, gen_strdup(text));
}

char* gen_strarray_append_n(char*** array, u32* count, const char* text, i64 n) {
    return strarray_push(array, count, gen_strndup(text, n));
}

void gen_strarray_copy(char*** out, u32* out_count, char* const* source, u32 n, bool terminate) {
    if (source == nullptr) {
        *out = nullptr;
        if (out_count != nullptr) *out_count = 0;
        return;
    }
    if (n == GEN_STRARRAY_NULL_TERMINATED) {
        n = 0;
        while (source[n] != nullptr) ++n;
    }
    u64 slots = static_cast<u64>(n) + (terminate ? 1 : 0);
    char** copy = nullptr;
    if (slots > 0) copy = static_cast<char**>(gen_new(slots * sizeof(char*)));
    for (u32 i = 0; i < n; ++i) copy[i] = gen_strdup(source[i]);
    *out = copy;
    if (out_count != nullptr) *out_count = n;
}

int gen_strarray_find(char* const* array, int count, const char* text, bool case_sensitive) {
    if (array == nullptr || text == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        if (case_sensitive ? gen_streq(array[i], text) : gen_strieq(array[i], text)) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Global operator new and delete: zeroed, never null, through the table.
// (The over-aligned forms stay with the runtime: calloc_fn cannot promise
// alignments beyond the fundamental one.)
// ---------------------------------------------------------------------------

void* operator new(std::size_t size) { return gen_new(size); }
void* operator new[](std::size_t size) { return gen_new_array(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return gen_new_nothrow(size, nullptr);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return gen_new_array_nothrow(size, nullptr);
}
void operator delete(void* block) noexcept { gen_delete(block); }
void operator delete[](void* block) noexcept { gen_delete_array(block); }
void operator delete(void* block, std::size_t) noexcept { gen_delete(block); }
void operator delete[](void* block, std::size_t) noexcept { gen_delete_array(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { gen_delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { gen_delete_array(block); }
