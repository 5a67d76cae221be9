// Memory hooks, the exit routine, fatal paths, assertions, scratch buffers and
// counted string arrays.
#include "base/gen_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/gen_msg.h"
#include "base/gen_str.h"

using ::testing::ExitedWithCode;

namespace {

// Counts releases through the table while installed.
struct CountingFree {
    static inline int releases = 0;
    static void release(void* block) {
        ++releases;
        gen_free(block);
    }
    gen_free_fn_t saved = gen_alloc_hooks.free_fn;
    CountingFree() {
        releases = 0;
        gen_alloc_hooks.free_fn = release;
    }
    ~CountingFree() { gen_alloc_hooks.free_fn = saved; }
};

void* failing_calloc(u64, u64) { return nullptr; }

// Blocks that a dying child still holds: kept reachable so that a leak
// checker does not count them.
void* kept_block = nullptr;

[[noreturn]] __attribute__((noinline)) void throw_int() { throw 42; }
[[noreturn]] __attribute__((noinline)) void throw_runtime_error() { throw std::runtime_error("broken inside noexcept"); }

}  // namespace

TEST(Alloc, ZeroCountSizeAndZeroing) {
    EXPECT_EQ(gen_calloc_checked(0, 16), nullptr);
    // gen_new(0) asks for one element of 0 bytes: a real block, never null.
    void* empty = gen_new(0);
    EXPECT_NE(empty, nullptr);
    gen_delete(empty);

    unsigned char* block = static_cast<unsigned char*>(gen_new(4096));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
    gen_delete(block);

    // Class code gets zeroed storage through the replaced operator new.
    struct Plain {
        int a[64];
    };
    Plain* p = new Plain;  // default-initialised: members left as allocated
    for (int v : p->a) EXPECT_EQ(v, 0);
    delete p;
}

TEST(Alloc, ReallocCheckedEdgeCases) {
    CountingFree counting;
    void* block = gen_calloc_checked(1, 32);
    EXPECT_EQ(gen_realloc_checked(block, 0), nullptr);
    EXPECT_EQ(CountingFree::releases, 1);

    char* fresh = static_cast<char*>(gen_realloc_checked(nullptr, 100));
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(fresh[i], 0);
    std::memcpy(fresh, "keep", 5);
    fresh = static_cast<char*>(gen_realloc_array(fresh, 50, 100));
    EXPECT_STREQ(fresh, "keep");

    void* slot = fresh;
    gen_free_ptr(&slot);
    EXPECT_EQ(slot, nullptr);
    gen_free_ptr(nullptr);  // a null slot pointer is ignored

    const char bytes[] = {1, 0, 2};
    char* dup = static_cast<char*>(gen_memdup(bytes, 3));
    EXPECT_EQ(std::memcmp(dup, bytes, 3), 0);
    gen_delete(dup);
    EXPECT_EQ(gen_memdup(nullptr, 3), nullptr);
}

TEST(AllocDeathTest, OutOfMemoryReportIsExact) {
    struct Case {
        u64 size;
        const char* digits;
    } cases[] = {{1024, "0000000000000400"}, {0x12345, "0000000000012345"}, {0xAB, "00000000000000AB"}};
    for (const Case& c : cases) {
        // A calloc hook that fails: gen_new must not hand null back.
        EXPECT_EXIT(
            {
                gen_setprogname("tool");
                gen_alloc_hooks.calloc_fn = failing_calloc;
                gen_new(c.size);
            },
            ExitedWithCode(3),
            std::string("^tool: fatal: Out of memory \\(0x") + c.digits + " bytes requested\\)\n$");
    }
    // Without a program name the line starts with "fatal:".
    EXPECT_EXIT(gen_out_of_memory(16), ExitedWithCode(3),
                "^fatal: Out of memory \\(0x0000000000000010 bytes requested\\)\n$");
}

TEST(AllocDeathTest, OverflowingSizesAreRefused) {
    // 2^40 * 2^40: the halved product of a pre-test would itself wrap to 0
    // and slip through; the exact check refuses it.
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_calloc_checked(1ull << 40, 1ull << 40);
        },
        ExitedWithCode(3), "^tool: fatal: Attempt to allocate 0x10000000000 \\* 0x10000000000 bytes\n$");
    EXPECT_EXIT(gen_calloc_checked(UINT64_MAX, 2), ExitedWithCode(3),
                "Attempt to allocate 0xffffffffffffffff \\* 0x2 bytes");
    // An array growth whose count * size overflows must neither wrap to a small
    // block nor release the caller's block.
    EXPECT_EXIT(
        {
            kept_block = gen_new(8);
            gen_realloc_array(kept_block, INT64_MAX / 2, 4);
        },
        ExitedWithCode(3), "Attempt to allocate 0x3fffffffffffffff \\* 0x4 bytes");
}

// Page blocks read as zero over their whole length, whatever was freed
// before them, and can be written anywhere; the size checks and the
// out-of-memory exit are those of every allocation.
TEST(PageBlocks, ReadAsZeroAndTakeWritesThroughout) {
    EXPECT_EQ(gen_pages_calloc(0, 4096), nullptr);
    EXPECT_EQ(gen_pages_calloc(4096, 0), nullptr);
    gen_pages_free(nullptr, 1, 4096);  // nothing to release
    const u64 n = 3 * 4096 + 100;  // not a whole number of pages
    for (int round = 0; round < 3; ++round) {
        unsigned char* block = static_cast<unsigned char*>(gen_pages_calloc(n, 1));
        ASSERT_NE(block, nullptr);
        for (u64 i = 0; i < n; ++i) ASSERT_EQ(block[i], 0) << "round " << round << ", byte " << i;
        std::memset(block, 0xA5, n);  // the next round's block must not show it
        gen_pages_free(block, n, 1);
    }
}

namespace {
// The "VmFlags:" line of /proc/self/smaps for the mapping that holds addr
// ("" when none does).
std::string mapping_flags(const void* addr) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(addr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' '))
            inside = start <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}
}  // namespace

// Built with AddressSanitizer, a page block is a heap block whose whole
// pages are marked for huge pages (the leak check at exit reads every page
// of it); in other builds, or under a kernel without huge pages, there is
// no mark.
TEST(PageBlocks, OnlySanitizerBuildsMarkThemForHugePages) {
    const bool marked = GEN_ADDRESS_SANITIZER && access("/sys/kernel/mm/transparent_hugepage", F_OK) == 0;
    const u64 n = (6u << 20) + 100;
    unsigned char* block = static_cast<unsigned char*>(gen_pages_calloc(n, 1));
    ASSERT_NE(block, nullptr);
    for (const u64 offset : {u64(4096), n / 2, n - 4096 - 100}) {
        const std::string flags = mapping_flags(block + offset);
        ASSERT_NE(flags, "") << "offset " << offset;
        EXPECT_EQ(flags.find(" hg") != std::string::npos, marked)
            << "offset " << offset << ": " << flags;
    }
    block[n - 1] = 1;  // still writable to its last byte
    gen_pages_free(block, n, 1);
}

TEST(PageBlocksDeathTest, SizesBeyondReachEndTheProcess) {
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_pages_calloc(1ull << 40, 1ull << 40);
        },
        ExitedWithCode(3), "^tool: fatal: Attempt to allocate 0x10000000000 \\* 0x10000000000 bytes\n$");
    // The sanitizer's allocator, which serves page blocks in its builds,
    // reports a size beyond its reach in its own way.
    if (GEN_ADDRESS_SANITIZER) return;
    // More than any address space holds: refused by the system.
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_pages_calloc(1ull << 62, 1);
        },
        ExitedWithCode(3), "^tool: fatal: Out of memory \\(0x4000000000000000 bytes requested\\)\n$");
}

namespace {
int second_exit_code = 0;
void exit_again() { gen_exit(second_exit_code); }
void report_free_slot() {
    std::fprintf(stderr, "free is %s\n", gen_alloc_hooks.free_fn == gen_free_noop ? "noop" : "live");
    kept_block = std::malloc(16);
    gen_delete(kept_block);  // must be left in place (not released)
    static_cast<char*>(kept_block)[0] = 'k';  // a use after free if it was released
}
}  // namespace

TEST(ExitDeathTest, ExitRoutine) {
    // A second exit request from an exit handler ends at once with its code.
    EXPECT_EXIT(
        {
            second_exit_code = 7;
            std::atexit(exit_again);
            gen_exit(5);
        },
        ExitedWithCode(7), "");
    // Once exit has begun, releasing memory does nothing.
    EXPECT_EXIT(
        {
            std::atexit(report_free_slot);
            gen_exit(4);
        },
        ExitedWithCode(4), "free is noop");
    EXPECT_EXIT(gen_exit_success(), ExitedWithCode(0), "");
}

TEST(ExitDeathTest, FatalMessages) {
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_fatal(0, "bye");
        },
        ExitedWithCode(0), "^tool: bye\n$");
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_fatal(4, "broken %I64d", static_cast<i64>(-3));
        },
        ExitedWithCode(4), "^tool: fatal: broken -3\n$");
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            errno = ENOENT;
            PERROR_EXIT(9, "Cannot open '%s'", "f");
        },
        ExitedWithCode(9), "^tool: fatal: Cannot open 'f': No such file or directory\n$");
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            errno = 0;
            PERROR_EXIT(9, "Cannot open '%s'", "f");
        },
        ExitedWithCode(9), "^tool: fatal: Cannot open 'f'\n$");
}

// An exception that nothing catches, thrown on another thread or out of a
// function that must not throw (as on the main thread, which the test
// framework guards), ends the program through
// the fatal path with exit code 1 and names the exception; a way into
// std::terminate without an exception still aborts.
TEST(ExitDeathTest, UncaughtExceptionsEndThroughTheFatalPath) {
    struct Case {
        const char* where;
        void (*raise)();
        const char* expected;
    };
    const Case cases[] = {
        {"another thread",
         [] {
             std::thread t([] { throw std::length_error("broken on a thread"); });
             t.join();
         },
         "^tool: fatal: Internal error: an exception was not handled: broken on a thread\n$"},
        {"a function that must not throw", [] { []() noexcept { throw_runtime_error(); }(); },
         "^tool: fatal: Internal error: an exception was not handled: broken inside noexcept\n$"},
        {"no standard exception",
         [] {
             std::thread t([] { throw_int(); });
             t.join();
         },
         "^tool: fatal: Internal error: an exception of unknown type was not handled\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                gen_setprogname("tool");
                gen_fatal_on_uncaught_exceptions();
                gen_fatal_on_uncaught_exceptions();  // a second call changes nothing
                c.raise();
            },
            ExitedWithCode(1), c.expected)
            << c.where;
    }
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_fatal_on_uncaught_exceptions();
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(AssertDeathTest, AssertReports) {
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            int x = 3;
            GEN_ASSERT(x == 4, "x is %d", x);
        },
        ExitedWithCode(1), "^tool: assertion: x is 3\n");
    // Nothing happens when the condition holds.
    GEN_ASSERT(1 + 1 == 2, "arithmetic");
    gen_assert_check(1, "x", "f.c", 1, 0);

    struct Case {
        const char* name;
        const char* expression;
        int id;
        const char* expected;
    } cases[] = {
        {"tool", "code < 7", 0, "^Assertion \\(code < 7\\) failed in 'a.c' on line 5 in tool\n"},
        {"tool", "x", 0, "^Assertion failed in 'a.c' on line 5 in tool\n"},
        {nullptr, nullptr, 7, "^Assertion \\[7\\] failed in 'a.c' on line 5\n"},
        {"", "p", 2, "^Assertion \\(p\\) \\[2\\] failed in 'a.c' on line 5\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                gen_setprogname(c.name);
                gen_assert_check(0, c.expression, "a.c", 5, c.id);
            },
            ExitedWithCode(1), c.expected)
            << c.expected;
    }
}

namespace {
std::string routed;
void route_message(u32 code, const char* format, va_list args) {
    char text[256];
    gen_vsnprintf(text, sizeof text, format, args);
    routed += std::to_string(code) + ":" + text + "|";
}
}  // namespace

TEST(AssertDeathTest, LocatedReportGoesThroughAssertSlot) {
    // The located report uses gen_assert_message_hook (code 6), not the
    // general output slot.
    EXPECT_EXIT(
        {
            gen_assert_message_hook = route_message;
            gen_assert_check(0, "a", "b.c", 9, 0);
        },
        ExitedWithCode(1), "");
    routed.clear();
    gen_message_fn_t saved = gen_assert_message_hook;
    gen_assert_message_hook = route_message;
    gen_assert_message("n=%d", 4);
    gen_assert_message_hook = saved;
    EXPECT_EQ(routed, "6:n=4|");
}

TEST(Scratch, RingReusesBuffers) {
    EXPECT_EQ(gen_scratch_buffer(8, 0), nullptr);
    char* first = gen_scratch_buffer(8, 32);
    std::strcpy(first, "first");
    char* seen[8] = {first};
    for (int i = 1; i < 8; ++i) {
        seen[i] = gen_scratch_buffer(8, 32);
        for (int j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
    }
    EXPECT_STREQ(first, "first");  // untouched while the ring goes round
    // The ninth call comes back to an already used buffer; a later request for
    // a shorter ring still cycles through all 8 entries.
    char* ninth = gen_scratch_buffer(8, 32);
    bool reused = false;
    for (char* s : seen) reused |= (s == ninth);
    EXPECT_TRUE(reused);
    char* again[8];
    for (int i = 0; i < 8; ++i) again[i] = gen_scratch_buffer(4, 32);
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) EXPECT_NE(again[i], again[j]);

    char* zeroed = gen_scratch_buffer_zeroed(8, 64);  // may have grown an old buffer
    for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0);
    EXPECT_STREQ(gen_scratch_strdup(8, "abc"), "abc");
    EXPECT_EQ(gen_scratch_strdup(8, nullptr), nullptr);
}

TEST(StrArray, AppendCopyFindFree) {
    char** array;
    u32 count;
    gen_strarray_init(&array, &count);
    EXPECT_EQ(array, nullptr);
    const char* words[] = {"abc", "Def", "ghi"};
    for (const char* w : words) EXPECT_STREQ(gen_strarray_append(&array, &count, w), w);
    EXPECT_STREQ(gen_strarray_append_n(&array, &count, "xyzzy", 2), "xy");
    ASSERT_EQ(count, 4u);
    EXPECT_NE(array[0], words[0]);  // owned copies

    EXPECT_EQ(gen_strarray_find(array, count, "ABC", false), 0);
    EXPECT_EQ(gen_strarray_find(array, count, "ABC", true), -1);
    EXPECT_EQ(gen_strarray_find(array, count, "Def", true), 1);
    EXPECT_EQ(gen_strarray_find(array, count, nullptr, true), -1);
    EXPECT_EQ(gen_strarray_find(nullptr, 3, "abc", true), -1);

    const char* terminated[] = {"a", "b", "c", nullptr};
    char** copy;
    u32 copied = 99;
    gen_strarray_copy(&copy, &copied, const_cast<char* const*>(terminated), GEN_STRARRAY_NULL_TERMINATED,
                      true);
    ASSERT_EQ(copied, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(copy[i], terminated[i]);
        EXPECT_NE(copy[i], terminated[i]);
    }
    EXPECT_EQ(copy[3], nullptr);
    gen_strarray_free(&copy, &copied);

    gen_strarray_copy(&copy, &copied, nullptr, 3, true);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copied, 0u);

    {
        CountingFree counting;
        gen_strarray_free(&array, &count);
        EXPECT_EQ(CountingFree::releases, 5);  // four entries and the array
    }
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}
