// Message output: codes, prefixes, counters, hooks; the printf engine and the
// allocating formatters.
#include "base/gen_msg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/gen_mem.h"

using ::testing::ExitedWithCode;

namespace {

// Packs the arguments into a va_list and calls gen_domessage itself rather than going through
// gen_message_hook, so these checks see the default output path.
void call_domessage(u32 code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_domessage(code, format, args);
    va_end(args);
}

// Packs the arguments the same way for gen_asprintf, which takes a va_list; this lets a test pass
// a null format.
char* call_asprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_asprintf(format, args);
    va_end(args);
    return text;
}

// Runs fn with standard error captured and returns what was written.
template <typename Fn>
std::string capture_stderr(Fn fn) {
    // Uses googletest's internal capture of standard error; only one capture can be active at a
    // time, so fn must not start another.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Every test here starts with the program name "tool", which is why expected lines begin "tool: ".
// TearDown clears the name and puts gen_domessage back as the hook, so a test that installs its
// own hook cannot leak it into later tests.
class MessageOutput : public ::testing::Test {
protected:
    void SetUp() override { gen_setprogname("tool"); }
    void TearDown() override {
        gen_setprogname(nullptr);
        gen_message_hook = gen_domessage;
    }
};

}  // namespace

// The code picks the label and the counter: 0 to 6 give no label, disaster, fatal, error, warning,
// info and bare text; 7 and 9 fall back to the plain "tool: " prefix and move no counter; a code
// above 100 reports as code minus 100 with ": " and the errno text appended, so 104 counts as a
// warning. Only indices 0 to 3 add to gen_error_total. A null format prints the prefix alone, with
// no newline.
TEST_F(MessageOutput, CodesPrefixesAndCounters) {
    struct Case {
        u32 code;
        int err;
        const char* format;
        const char* expected;
        int counted_index;  // -1: no counter moves
        // True for the codes counted as errors (indices 0 to 3); gen_error_total must then rise by
        // exactly one.
        bool in_total;
    } cases[] = {
        {0, 0, "x", "tool: x\n", 0, true},
        {1, 0, "x", "tool: disaster: x\n", 1, true},
        {2, 0, "x", "tool: fatal: x\n", 2, true},
        {3, 0, "x", "tool: error: x\n", 3, true},
        {4, 0, "x\n", "tool: warning: x\n", 4, false},
        {5, 0, "x", "tool: info: x\n", 5, false},
        {6, 0, "x", "x\n", 6, false},
        {7, 0, "x", "tool: x\n", -1, false},
        {9, 0, "x", "tool: x\n", -1, false},
        {104, 0, "x", "tool: warning: x\n", 4, false},
        {102, ENOENT, "Error reading from 'f'", "tool: fatal: Error reading from 'f': No such file or directory\n",
         2, true},
        // The system text follows the formatted text directly, even after a newline.
        {103, ENOENT, "x\n", "tool: error: x\n: No such file or directory\n", 3, true},
        {3, 0, "", "tool: error: \n", 3, true},
        {3, 0, nullptr, "tool: error: ", 3, true},
        {102, EACCES, nullptr, "tool: fatal: : Permission denied\n", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The counters are process-wide and keep counting across cases and tests, so each case
        // snapshots them and checks deltas rather than absolute values.
        u32 counts[7];
        std::memcpy(counts, gen_error_count, sizeof counts);
        u32 total = gen_error_total;
        // Set before every case, since a code above 100 reads errno and a value left by an earlier
        // case would change the text.
        errno = c.err;
        std::string out = capture_stderr([&] { call_domessage(c.code, c.format); });
        EXPECT_EQ(out, c.expected);
        // Every index other than counted_index must stay the same, which catches a code that moves
        // the wrong counter or two at once.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(gen_error_count[i], counts[i] + (i == c.counted_index ? 1 : 0)) << i;
        EXPECT_EQ(gen_error_total, total + (c.in_total ? 1 : 0));
        // Once a code above 100 has reported a nonzero errno, the call leaves errno at 0.
        if (c.code > 100 && c.err != 0) {
            EXPECT_EQ(errno, 0);  // consumed by the report
        }
    }
}

// A message ends with exactly one line end, whether the format or a value
// written into it brings the newline, also past the length of the event-log
// copy.
TEST_F(MessageOutput, OneLineEndWhereverTheNewlineComesFrom) {
    // The newline is added only when the text lacks one: "%s" with "x\n" keeps a single newline,
    // "%s\n" with "" gives a lone newline, and the inner newline of "two\nlines\n" stays as
    // written.
    const std::string longText(5000, 'y');
    const std::string longLine = longText + "\n";
    struct Case {
        const char* format;
        const char* value;
        std::string expected;
    } cases[] = {
        {"%s", "x\n", "tool: warning: x\n"},
        {"%s", "x", "tool: warning: x\n"},
        {"a %s\n", "x", "tool: warning: a x\n"},
        {"%s", "two\nlines\n", "tool: warning: two\nlines\n"},
        {"%s", "", "tool: warning: \n"},
        {"%s\n", "", "tool: warning: \n"},
        {"%s", longLine.c_str(), "tool: warning: " + longText + "\n"},
        {"%s", longText.c_str(), "tool: warning: " + longText + "\n"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 characters so a failing long case does not print 5000 y's.
        SCOPED_TRACE(c.expected.substr(0, 40));
        std::string out = capture_stderr([&] { call_domessage(GEN_MSG_WARNING, c.format, c.value); });
        EXPECT_EQ(out, c.expected);
    }
}

// A message may quote text from outside: the terminal gets its control
// characters as escapes, whatever path brought the text (the program's own
// newlines and tabs stay), also in a message longer than the line buffer.
TEST_F(MessageOutput, ControlCharactersReachTheTerminalEscaped) {
    const std::string longText(5000, 'y');
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"member \"\x1b]0;title\x07\x1b[2J\"", "tool: warning: member \"\\x1b]0;title\\x07\\x1b[2J\"\n"},
        {"a\tb\nc\rd", "tool: warning: a\tb\nc\\rd\n"},
        {"csi \xc2\x9b and \x9b", "tool: warning: csi \\u009b and \\x9b\n"},
        {longText + "\x1b", "tool: warning: " + longText + "\\x1b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 40));
        EXPECT_EQ(capture_stderr([&] { call_domessage(GEN_MSG_WARNING, "%s", c.value.c_str()); }), c.expected);
    }
}

// An empty name and a null name both drop the "name: " part but keep the label, and code 0 then
// prints bare text. The last check shows gen_setprogname keeps its own copy, so the caller's
// string need not outlive the call.
TEST_F(MessageOutput, ProgramNameForms) {
    gen_setprogname("");
    EXPECT_EQ(capture_stderr([] { gen_warning("x"); }), "warning: x\n");
    EXPECT_EQ(capture_stderr([] { call_domessage(0, "x"); }), "x\n");
    gen_setprogname(nullptr);
    EXPECT_EQ(gen_getprogname(), nullptr);
    EXPECT_EQ(capture_stderr([] { gen_error("e%d", 1); }), "error: e1\n");
    const char* name = "tool2";
    gen_setprogname(name);
    EXPECT_STREQ(gen_getprogname(), "tool2");
    EXPECT_NE(gen_getprogname(), name);  // a copy is stored
}

// The front ends accept the engine's formats, %I64u included (1 << 40 = 1099511627776);
// gen_message adds no prefix, and gen_error_errno reports at fatal level with the errno text yet
// returns to the caller.
TEST_F(MessageOutput, FrontEnds) {
    EXPECT_EQ(capture_stderr([] { gen_warning("cannot find %s", "x"); }), "tool: warning: cannot find x\n");
    EXPECT_EQ(capture_stderr([] { gen_info("n=%I64u", static_cast<u64>(1) << 40); }),
              "tool: info: n=1099511627776\n");
    EXPECT_EQ(capture_stderr([] { gen_message("done"); }), "done\n");
    errno = ENOENT;
    EXPECT_EQ(capture_stderr([] { gen_error_errno("Error reading from '%s'", "f"); }),
              "tool: fatal: Error reading from 'f': No such file or directory\n");
    // The process goes on after gen_error_errno; errno is spent.
    EXPECT_EQ(errno, 0);
    // Other messages keep errno for the caller.
    errno = EINTR;
    // A warning leaves errno as the caller set it.
    capture_stderr([] { gen_warning("w"); });
    EXPECT_EQ(errno, EINTR);
}

namespace {
// Every hooked message is recorded here as "code:text|", in call order; each test clears it before
// use.
std::string hooked;
// Used as gen_message_hook: formats into 128 bytes, enough for the short test messages, and
// records the code and text instead of writing.
void record_hook(u32 code, const char* format, va_list args) {
    char text[128];
    gen_vsnprintf(text, sizeof text, format, args);
    hooked += std::to_string(code) + ":" + text + "|";
}
// Used as gen_debug_print_hook, which gets no code, so its records are tagged "debug:".
void record_debug(const char* format, va_list args) {
    char text[128];
    gen_vsnprintf(text, sizeof text, format, args);
    hooked += std::string("debug:") + text + "|";
}
}  // namespace

// With a hook installed, no front end writes to stderr, and each passes its own code: error 3,
// warning 4, info 5, message 6, error_errno 102.
TEST_F(MessageOutput, HookReceivesEveryFrontEnd) {
    hooked.clear();
    gen_message_hook = record_hook;
    errno = 0;
    std::string out = capture_stderr([] {
        gen_error("a%d", 1);
        gen_warning("b");
        gen_info("c");
        gen_message("d");
        gen_error_errno("e");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(hooked, "3:a1|4:b|5:c|6:d|102:e|");

    // gen_debug_print has its own hook, which the fixture's TearDown does not restore, so it is
    // saved here and put back right after the call.
    hooked.clear();
    gen_debug_print_fn_t saved = gen_debug_print_hook;
    gen_debug_print_hook = record_debug;
    gen_debug_print("%I64x", static_cast<u64>(0xabc));
    gen_debug_print_hook = saved;
    EXPECT_EQ(hooked, "debug:abc|");
    // With the saved hook back, the debug text reaches stderr as formatted, without the
    // program-name prefix.
    EXPECT_EQ(capture_stderr([] { gen_debug_print("v=%d\n", 5); }), "v=5\n");
}

TEST(PrintfEngine, TranslatesI64AndZ) {
    struct Case {
        const char* format;
        u64 value;
        size_t size;
        const char* expected;
    } cases[] = {
        {"%I64x|%#zx", 0x1234567890ull, 255, "1234567890|0xff"},
        {"%I64X %zu", 0xabcdef0123ull, 42, "ABCDEF0123 42"},
        {"%I64d|%zd", static_cast<u64>(-5), static_cast<size_t>(-1), "-5|-1"},
        {"%I64u", ~0ull, 0, "18446744073709551615"},
        {"[%-8I64x][%5zu]", 0xfeull, 7, "[fe      ][    7]"},
        {"%016I64X%zx", 0xABull, 0, "00000000000000AB0"},
        {"%%I64d %I64d", 3, 0, "%I64d 3"},
        {"%I32d/%Iu", 77, 12, "77/12"},
        {"%llx %zx", 0x10, 0x20, "10 20"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // The return is the length of the full result without its terminator, checked against the
        // strlen of the expected text.
        int n = gen_snprintf(buffer, sizeof buffer, c.format, c.value, c.size);
        EXPECT_STREQ(buffer, c.expected) << c.format;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected))) << c.format;
    }
    // Truncation keeps vsnprintf semantics: full length returned, buffer terminated.
    char small[4];
    // 123456 needs 6 characters; the 4-byte buffer holds "123" and the terminator, and 6 is still
    // returned.
    EXPECT_EQ(gen_snprintf(small, sizeof small, "%I64d", static_cast<i64>(123456)), 6);
    EXPECT_STREQ(small, "123");
    // A null format returns -1 and leaves the buffer holding an empty string.
    EXPECT_EQ(gen_snprintf(small, sizeof small, nullptr), -1);
    EXPECT_STREQ(small, "");
}

TEST(PrintfEngine, LongFormatsAndExpansions) {
    // A format longer than the translation's local buffer.
    std::string format(600, '.');
    format += "%I64d";
    // The 600 dots plus "%I64d" exceed that buffer. The result is freed with gen_delete.
    char* text = gen_strdup_printf(format.c_str(), static_cast<i64>(-42));
    EXPECT_EQ(std::string(text), std::string(600, '.') + "-42");
    gen_delete(text);

    // A 5000-character expansion comes back whole from every allocating form.
    std::string big(5000, 'x');
    // Marked ends reveal a copy that drops or shifts characters at either edge.
    big[0] = 'A';
    big[4999] = 'Z';
    char* a = gen_strdup_printf("%s", big.c_str());
    char* b = gen_sprintf_alloc("<%s>%I64x", big.c_str(), static_cast<u64>(0xff));
    EXPECT_EQ(std::string(a), big);
    EXPECT_EQ(std::string(b), "<" + big + ">ff");
    gen_delete(a);
    gen_delete(b);
}

namespace {
int hooked_callocs = 0;
// Counts the call and forwards it to gen_calloc_checked, so the formatter still gets its memory.
void* counting_calloc(u64 count, u64 size) {
    ++hooked_callocs;
    return gen_calloc_checked(count, size);
}
}  // namespace

// Each allocating form calls gen_alloc_hooks.calloc_fn once for its result, so the count is
// exactly 2. The original hook goes back before the checks, and the strings are freed with the
// table's free_fn.
TEST(PrintfEngine, AllocatingFormsUseTheTable) {
    gen_calloc_fn_t saved = gen_alloc_hooks.calloc_fn;
    gen_alloc_hooks.calloc_fn = counting_calloc;
    hooked_callocs = 0;
    char* a = gen_sprintf_alloc("%d", 1);
    char* b = gen_strdup_printf("%d", 2);
    gen_alloc_hooks.calloc_fn = saved;
    EXPECT_EQ(hooked_callocs, 2);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "2");
    gen_alloc_hooks.free_fn(a);
    gen_alloc_hooks.free_fn(b);
}

TEST(PrintfEngine, AsprintfNullFormat) {
    // This is a plain test with no fixture, so it sets and clears the program name itself.
    gen_setprogname("tool");
    // A non-null sentinel, so the check proves that the call stored nullptr.
    char* result = reinterpret_cast<char*>(1);
    std::string out = capture_stderr([&] { result = call_asprintf(nullptr); });
    gen_setprogname(nullptr);
    EXPECT_EQ(result, nullptr);
    // A null format is reported at error level with the function's name, and the call returns
    // nullptr.
    EXPECT_EQ(out, "tool: error: [gen_asprintf]: Format was NULL (illegal).\n");
}

TEST(StreamOutput, VfprintfCountsAndNulls) {
    // A null stream or a null format returns -1. Otherwise the count of characters written comes
    // back: 3 for "-1:" plus 3000.
    EXPECT_EQ(gen_fprintf(nullptr, "x"), -1);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gen_fprintf(f, nullptr), -1);
    std::string big(3000, 'q');
    EXPECT_EQ(gen_fprintf(f, "%I64d:%s", static_cast<i64>(-1), big.c_str()), 3003);
    std::rewind(f);
    // The buffer is zeroed and at most 3999 bytes are read, so it stays terminated.
    char back[4000] = {};
    size_t n = std::fread(back, 1, sizeof back - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(back, n), "-1:" + big);
}

// The kind character selects the reading: 'x' gives lowercase hex, and 'd' reads the bits as
// signed, so all ones prints as -1. The 21-byte buffer fits the longest result,
// "-9223372036854775808", with its terminator, and the buffer itself is returned. A null buffer or
// an unknown kind such as 'u' ends the process with exit code 1.
TEST(Str64, KindsAndFailures) {
    char buffer[21];
    EXPECT_STREQ(gen_str64(buffer, 255, 'x'), "ff");
    EXPECT_EQ(gen_str64(buffer, ~0ull, 'd'), buffer);
    EXPECT_STREQ(buffer, "-1");
    EXPECT_STREQ(gen_str64(buffer, ~0ull, 'x'), "ffffffffffffffff");
    EXPECT_STREQ(gen_str64(buffer, 0x8000000000000000ull, 'd'), "-9223372036854775808");
    // EXPECT_EXIT runs the statement in a child process, so the program name is set inside it; the
    // second check sets none and matches only part of the text.
    EXPECT_EXIT(
        {
            gen_setprogname("tool");
            gen_str64(nullptr, 1, 'x');
        },
        ExitedWithCode(1), "^tool: fatal: gen_str64\\(\\): Buffer to fill is NULL\n$");
    EXPECT_EXIT(gen_str64(buffer, 1, 'u'), ExitedWithCode(1), "gen_str64\\(\\): Unrecognized format character");
}
