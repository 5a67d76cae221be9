// Number conversion, checksums, hexadecimal, escapes and quoting, byte order
// and stream copies.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"

namespace {

// Takes ownership of a string returned by the library.
std::string take(char* s) {
    // A null result becomes "<null>" so it compares like any string; any other result is freed
    // with gen_alloc_hooks.free_fn once it has been copied.
    if (s == nullptr) return "<null>";
    std::string r(s);
    gen_alloc_hooks.free_fn(s);
    return r;
}

std::vector<std::string> g_messages;

// Used as gen_message_hook: stores each message as "code:text", formatted into 512 bytes.
void capture_message(u32 code, const char* format, va_list args) {
    char buffer[512];
    gen_vsnprintf(buffer, sizeof buffer, format, args);
    g_messages.push_back(std::to_string(code) + ":" + buffer);
}

// While an instance lives, messages go to g_messages instead of their usual output. The
// constructor empties the list and installs capture_message, and the destructor puts back the hook
// it found.
class MessageCapture {
public:
    MessageCapture() : saved_(gen_message_hook) {
        g_messages.clear();
        gen_message_hook = capture_message;
    }
    ~MessageCapture() { gen_message_hook = saved_; }

private:
    gen_message_fn_t saved_;
};

// ---------------------------------------------------------------------------
// Number conversion
// ---------------------------------------------------------------------------

struct Conv64Case {
    const char* text;
    int base;
    i64 value;  // compared as u64 for gen_strtoull
    int end;    // offset of *end
    int err;    // errno after the call
};

// Base 0 detects "0x" and a leading 0 for octal. "0x" with no hex digit after it converts nothing
// and leaves end at the start, not after the 0. On overflow the result clamps to INT64_MAX or
// INT64_MIN with ERANGE, yet end still moves past every digit (30 for the 30-digit case).
// Backspace counts as white space. Bases 1 and 37 set EINVAL and convert nothing.
TEST(NumConvert, Strtoll) {
    const Conv64Case cases[] = {
        {" -0x1F", 0, -31, 6, 0},
        {"0x", 16, 0, 0, 0},
        {"0x", 0, 0, 0, 0},
        {"9223372036854775807", 10, INT64_MAX, 19, 0},
        {"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
        {"-9223372036854775808", 10, INT64_MIN, 20, 0},
        {"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
        {"123456789012345678901234567890x", 10, INT64_MAX, 30, ERANGE},
        {"-0x8000000000000000", 16, INT64_MIN, 19, 0},
        {"0x8000000000000000", 16, INT64_MAX, 18, ERANGE},
        {"\b42", 10, 42, 3, 0},  // backspace is skipped like white space
        {"\t\n\v\f\r 7", 10, 7, 7, 0},
        {"+17", 0, 17, 3, 0},
        {"0777", 0, 511, 4, 0},
        {"089", 0, 0, 1, 0},  // octal stops at 8
        {"zZ", 36, 35 * 36 + 35, 2, 0},
        {"123abc", 10, 123, 3, 0},
        {"-", 10, 0, 0, 0},
        {"", 10, 0, 0, 0},
        {"12", 1, 0, 0, EINVAL},
        {"12", 37, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" base " + std::to_string(c.base));
        char* end = nullptr;
        // Reset before each call, because a successful conversion must leave errno at 0 and an
        // earlier case may have set it.
        errno = 0;
        i64 v = gen_strtoll(c.text, &end, c.base);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(errno, c.err);
        errno = 0;
        // A null end pointer is accepted and gives the same value.
        EXPECT_EQ(gen_strtoll(c.text, nullptr, c.base), c.value);
    }
}

// A leading minus is accepted and negates modulo 2^64, so "-1" gives all ones and "-0x10" gives
// 2^64 - 16. A magnitude past 2^64 - 1, with or without a sign, clamps to all ones with ERANGE.
// Sixty-four binary ones fit exactly.
TEST(NumConvert, Strtoull) {
    const Conv64Case cases[] = {
        {"-1", 10, -1, 2, 0},
        {"18446744073709551615", 10, -1, 20, 0},
        {"18446744073709551616", 10, -1, 20, ERANGE},
        {"-18446744073709551616", 10, -1, 21, ERANGE},
        {"0xFFFFFFFFFFFFFFFF", 16, -1, 18, 0},
        {"0x1FFFFFFFFFFFFFFFF", 0, -1, 19, ERANGE},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, -1, 64, 0},
        {"-0x10", 0, -16, 5, 0},
        {"\b 99", 10, 99, 4, 0},
        {"0X", 16, 0, 0, 0},
        {"5", 0, 5, 1, 0},
        {"9", 37, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" base " + std::to_string(c.base));
        char* end = nullptr;
        errno = 0;
        u64 v = gen_strtoull(c.text, &end, c.base);
        EXPECT_EQ(v, static_cast<u64>(c.value));
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(errno, c.err);
    }
}

// gen_strtoul works in 32 bits: past 4294967295 it clamps with ERANGE, and "-4294967295" negates
// modulo 2^32 to 1.
TEST(NumConvert, Strtoul32BitAndStrtoi) {
    struct Case {
        const char* text;
        int base;
        u32 value;
        int end;
        int err;
    };
    const Case cases[] = {
        {"4294967295", 10, 0xFFFFFFFFu, 10, 0},
        {"4294967296", 10, 0xFFFFFFFFu, 10, ERANGE},
        {"99999999999", 0, 0xFFFFFFFFu, 11, ERANGE},
        {"-1", 10, 0xFFFFFFFFu, 2, 0},
        {"-4294967295", 10, 1, 11, 0},
        {"0xffffffff", 0, 0xFFFFFFFFu, 10, 0},
        {"0x100000000", 16, 0xFFFFFFFFu, 11, ERANGE},
        {"0x", 0, 0, 0, 0},
        {"  017", 0, 15, 5, 0},
        {"abc", 10, 0, 0, 0},
        {"12", 40, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(gen_strtoul(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(errno, c.err);
    }
    // Preset to a non-null value, so the check shows that null text stores nullptr in end and
    // returns 0, where the 64-bit forms end the process.
    char* end = reinterpret_cast<char*>(1);
    EXPECT_EQ(gen_strtoul(nullptr, &end, 10), 0u);
    EXPECT_EQ(end, nullptr);
    // gen_strtoi does not clamp to int: 4294967295 comes back as -1 and 2147483648 as INT_MIN.
    EXPECT_EQ(gen_strtoi("4294967295", nullptr, 10), -1);
    EXPECT_EQ(gen_strtoi("2147483648", nullptr, 10), INT_MIN);
    EXPECT_EQ(gen_strtoi("-12", nullptr, 10), -12);
}

TEST(NumConvert, NullTextEndsTheProcess) {
    // Unlike gen_strtoul, both 64-bit converters treat null text as fatal and exit with code 1.
    EXPECT_EXIT(gen_strtoll(nullptr, nullptr, 10), testing::ExitedWithCode(1),
                "fatal: gen_strtoll\\(\\): str is NULL");
    EXPECT_EXIT(gen_strtoull(nullptr, nullptr, 10), testing::ExitedWithCode(1),
                "fatal: gen_strtoull\\(\\): str is NULL");
}

TEST(NumConvert, Abs64) {
    EXPECT_EQ(gen_abs64(-5), 5);
    EXPECT_EQ(gen_abs64(5), 5);
    // INT64_MIN has no positive counterpart in i64, so it comes back unchanged; one above it gives
    // INT64_MAX.
    EXPECT_EQ(gen_abs64(INT64_MIN), INT64_MIN);
    EXPECT_EQ(gen_abs64(INT64_MIN + 1), INT64_MAX);
}

// Digits only, no terminator: the byte after them is left as it was.
TEST(NumConvert, DecimalWritesExactlyTheDigits) {
    // Eleven bytes hold up to ten digits of a u32 plus one '#' sentinel, which must survive; the
    // returned length gives the digit count.
    const struct {
        u32 n;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {1000000000u, "1000000000"}, {4294967295u, "4294967295"}};
    for (const auto& c : cases) {
        char out[11];
        memset(out, '#', sizeof out);
        const u32 len = gen_decimal(c.n, out);
        EXPECT_EQ(std::string(out, len), c.text);
        EXPECT_EQ(out[len], '#') << c.text;
    }
}

// ---------------------------------------------------------------------------
// Checksums and hexadecimal
// ---------------------------------------------------------------------------

TEST(NumChecksum, Crc32CheckValueAndContinuation) {
    const char* check = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789"; an empty input gives 0.
    EXPECT_EQ(gen_crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(gen_crc32(check, 0), 0u);
    u32 head = gen_crc32(check, 4);
    // gen_crc32 returns the finished, inverted value, while the update routines take and return
    // the raw register. The head is therefore inverted before the update continues, and the result
    // is inverted after.
    EXPECT_EQ(~gen_crc32_update(check + 4, 5, ~head), 0xCBF43926u);
    // With 0xEDB88320, the reflected CRC-32 polynomial, the general routine matches gen_crc32.
    EXPECT_EQ(~gen_crc32_update_poly(check, 9, 0xFFFFFFFFu, 0xEDB88320u), 0xCBF43926u);
    // Reflected CRC-32C (Castagnoli) through the general routine.
    EXPECT_EQ(~gen_crc32_update_poly(check, 9, 0xFFFFFFFFu, 0x82F63B78u), 0xE3069283u);
}

TEST(NumChecksum, UnreflectedRegisterUpdate) {
    const char* check = "123456789";
    // The MSB-first register update with published check values:
    // CRC-32/MPEG-2 (no final inversion) and CRC-32/BZIP2 (inverted).
    u32 r = 0xFFFFFFFFu;
    // The register starts at all ones and is updated in place through the pointer.
    gen_crc16_poly(check, 9, &r, 0x04C11DB7u);
    EXPECT_EQ(r, 0x0376E6E7u);
    EXPECT_EQ(~r, 0xFC891918u);
    // gen_crc16 keeps all 32 bits of the register and continues from *crc.
    u32 whole = 0x1234;
    // Feeding 3 and then 6 bytes must equal one 9-byte pass, so all state lives in *crc. gen_crc16
    // must also equal gen_crc16_poly given 0x10211021, and a result above 0xFFFF shows the upper
    // bits are kept.
    gen_crc16(check, 9, &whole);
    u32 split = 0x1234;
    gen_crc16(check, 3, &split);
    gen_crc16(check + 3, 6, &split);
    EXPECT_EQ(whole, split);
    u32 same = 0x1234;
    gen_crc16_poly(check, 9, &same, 0x10211021u);
    EXPECT_EQ(whole, same);
    EXPECT_GT(whole, 0xFFFFu);
}

TEST(NumChecksum, HexEncodeDecode) {
    const u8 bytes[] = {0x12, 0xAB};
    // Each byte is written low nibble first, so 0x12 becomes "21" and 0xAB becomes "ba". Zero
    // bytes give an empty string, not null.
    EXPECT_EQ(take(gen_hex_encode(bytes, 2)), "21ba");
    EXPECT_EQ(take(gen_hex_encode(bytes, 0)), "");

    int count = -1;
    // Decoding reads digit pairs in the same nibble order and reports the byte count; upper- and
    // lower-case digits both work.
    u8* decoded = gen_hex_decode("21ba", &count);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(decoded[0], 0x12);
    EXPECT_EQ(decoded[1], 0xAB);
    gen_alloc_hooks.free_fn(decoded);

    decoded = gen_hex_decode("21BA5", &count);  // odd last digit ignored
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(decoded[1], 0xAB);
    gen_alloc_hooks.free_fn(decoded);

    // A non-hex digit fails the whole decode with nullptr. An empty text also returns nullptr and
    // sets count to 0.
    EXPECT_EQ(gen_hex_decode("21bg", &count), nullptr);
    EXPECT_EQ(gen_hex_decode("", &count), nullptr);
    EXPECT_EQ(count, 0);

    const struct {
        char c;
        int value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
    // '/' and ':' sit just outside '0' to '9' and must give -1, like 'g'.
    for (const auto& d : digits) EXPECT_EQ(gen_hex_digit_value(d.c), d.value) << d.c;

    u8 all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<u8>(i);
    // All 256 byte values round-trip through encode and decode.
    char* text = gen_hex_encode(all, 256);
    decoded = gen_hex_decode(text, &count);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(std::memcmp(decoded, all, 256), 0);
    gen_alloc_hooks.free_fn(decoded);
    gen_alloc_hooks.free_fn(text);
}

// ---------------------------------------------------------------------------
// Escapes and quoting
// ---------------------------------------------------------------------------

TEST(NumQuote, ParseEscape) {
    struct Case {
        const char* text;
        int value;
        int advance;
    };
    // gen_parse_escape returns the value and moves the cursor past what it used. Octal takes at
    // most three digits, stops at a non-octal digit ("\18" gives 1) and keeps the low 8 bits, so
    // 0777 = 511 becomes 0xFF. \x takes at most two hex digits and gives 0 when there are none. An
    // unknown escape gives its letter, a trailing lone backslash gives 0 after one step, and the
    // byte 0xC3 comes back as 195, not negative.
    const Case cases[] = {
        {"a", 'a', 1},       {"\\n", 10, 2},     {"\\r", 13, 2},     {"\\t", 9, 2},
        {"\\v", 11, 2},      {"\\f", 12, 2},     {"\\b", 8, 2},      {"\\a", 7, 2},
        {"\\?", '?', 2},     {"\\\\", '\\', 2},  {"\\\"", '"', 2},   {"\\'", '\'', 2},
        {"\\101", 'A', 4},   {"\\1012", 'A', 4}, {"\\18", 1, 2},     {"\\777", 0xFF, 4},
        {"\\x41", 'A', 4},   {"\\x4g", 4, 3},    {"\\x", 0, 2},      {"\\x123", 0x12, 4},
        {"\\q", 'q', 2},     {"\\", 0, 1},       {"\xC3", 0xC3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        EXPECT_EQ(gen_parse_escape(&cursor), c.value);
        EXPECT_EQ(cursor - c.text, c.advance);
    }
}

TEST(NumQuote, QuoteAndEscapeForms) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // gen_escape names the common controls and writes codes 1 to 3 as short octal. It uses all
    // three digits only when an octal digit follows, since "\12" would read back as code 10; other
    // controls are copied raw. gen_quote_double escapes both quote kinds but leaves a newline as
    // it is, and gen_quote_with with false wraps without escaping.
    const Case cases[] = {
        {take(gen_escape("a\nb\t\"'\\")), "a\\nb\\t\\\"\\'\\\\"},
        {take(gen_escape("\a\b\v\f\r")), "\\a\\b\\v\\f\\r"},
        {take(gen_escape("\x01x\x02\x03")), "\\1x\\2\\3"},
        {take(gen_escape("\x04\x1f")), "\x04\x1f"},  // other controls copied
        // Before an octal digit the code is written with all three digits.
        {take(gen_escape("\x01" "2")), "\\0012"},
        {take(gen_escape("\x03" "7")), "\\0037"},
        {take(gen_escape("\x02" "8")), "\\28"},
        {take(gen_quote_double("it's \"x\"\n")), "\"it\\'s \\\"x\\\"\n\""},
        {take(gen_quote_single("a\\b")), "'a\\\\b'"},
        {take(gen_quote_with("ab", '|', false)), "|ab|"},
        {take(gen_quote_double("")), "\"\""},
        {take(gen_escape(nullptr)), "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(NumQuote, EscapeThenUnescapeGivesTheTextBack) {
    std::vector<std::string> texts = {"plain", "a\"b'c\\d", "tab\tnl\nbell\a"};
    // Every control code next to every digit and a letter.
    for (int c = 1; c < 32; ++c) {
        // Covers each control code from 1 to 31 next to each digit and 'x', where the short-octal
        // rule matters; escaping and both quote forms must each give the text back through their
        // inverse.
        for (char next : std::string("0123456789x")) texts.push_back(std::string(1, static_cast<char>(c)) + next);
    }
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        char* escaped = gen_escape(t.c_str());
        EXPECT_EQ(take(gen_unescape(escaped)), t);
        gen_alloc_hooks.free_fn(escaped);
        char* quoted = gen_quote_double(t.c_str());
        EXPECT_EQ(take(gen_unquote(quoted)), t);
        gen_alloc_hooks.free_fn(quoted);
        quoted = gen_quote_single(t.c_str());
        EXPECT_EQ(take(gen_unquote(quoted)), t);
        gen_alloc_hooks.free_fn(quoted);
    }
}

TEST(NumQuote, Unquote) {
    // gen_unquote removes unescaped quotes of either kind and resolves escapes even in unquoted
    // text; inside single quotes a double quote is literal.
    EXPECT_EQ(take(gen_unquote("\"a\"b\"")), "ab");  // every unescaped quote dropped
    EXPECT_EQ(take(gen_unquote("")), "");
    EXPECT_EQ(take(gen_unquote(nullptr)), "<null>");
    EXPECT_EQ(take(gen_unquote("'it\\'s'")), "it's");
    EXPECT_EQ(take(gen_unquote("'say \"hi\"'")), "say \"hi\"");
    EXPECT_EQ(take(gen_unquote("no\\tquote")), "no\tquote");
    // With false, escapes stay as written. The single and double forms drop only their own quote
    // kind and still resolve escapes outside the quotes, so "\x41" gives "A".
    EXPECT_EQ(take(gen_unquote_with("a\"b\\n", '"', false)), "ab\\n");
    EXPECT_EQ(take(gen_unquote_single("'x'\\x41")), "xA");
    EXPECT_EQ(take(gen_unquote_double("\"x\"'")), "x'");
    EXPECT_EQ(take(gen_unescape("\\\"q\\\"")), "\"q\"");

    // gen_strip_single_quotes drops a leading single quote and a matching trailing one, and
    // tolerates a missing close. It unquotes double-quoted text along with its escapes, and leaves
    // text that does not start with a quote unchanged.
    EXPECT_EQ(take(gen_strip_single_quotes("'abc'")), "abc");
    EXPECT_EQ(take(gen_strip_single_quotes("'abc")), "abc");
    EXPECT_EQ(take(gen_strip_single_quotes("'")), "");
    EXPECT_EQ(take(gen_strip_single_quotes("\"a\\\"b\"")), "a\"b");
    EXPECT_EQ(take(gen_strip_single_quotes("x'y'")), "x'y'");
    EXPECT_EQ(take(gen_strip_single_quotes(nullptr)), "<null>");
}

TEST(NumQuote, NeedsQuotesAndQuoteIfNeeded) {
    // A space or a double quote needs quoting; a single quote alone does not, and neither does
    // empty or null text.
    EXPECT_TRUE(gen_needs_quotes("a b"));
    EXPECT_TRUE(gen_needs_quotes("a\"b"));
    EXPECT_FALSE(gen_needs_quotes("a'b"));
    EXPECT_FALSE(gen_needs_quotes(""));
    EXPECT_FALSE(gen_needs_quotes(nullptr));

    // With false, the text is wrapped in single quotes and an inner ' is written as '\'' (close,
    // escaped quote, reopen); "it's" is quoted even though gen_needs_quotes accepts a lone single
    // quote. With true, the text goes in double quotes with backslashes before " and $. Path
    // characters such as / - . , @ : stay unquoted.
    EXPECT_EQ(take(gen_quote_if_needed("a b", false)), "'a b'");
    EXPECT_EQ(take(gen_quote_if_needed("ab", false)), "ab");
    EXPECT_EQ(take(gen_quote_if_needed("/tmp/x-1.2,y@z:w", true)), "/tmp/x-1.2,y@z:w");
    EXPECT_EQ(take(gen_quote_if_needed("it's", false)), "'it'\\''s'");
    EXPECT_EQ(take(gen_quote_if_needed("a \"b\" $c", true)), "\"a \\\"b\\\" \\$c\"");
    EXPECT_EQ(take(gen_quote_if_needed(nullptr, false)), "<null>");
}

// The shell must read a quoted word back as the original text.
TEST(NumQuote, QuoteIfNeededSurvivesThePosixShell) {
    // Each word is run through the POSIX shell with popen as the argument of printf '%s', which
    // adds no newline, so the output must equal the text byte for byte. The list covers
    // expansions, globs, tilde, comments, bang, braces and redirections, in both quoting styles.
    const char* texts[] = {"a b",         "it's here", "'",           "''a'b'",    "$HOME",
                           "`id`",        "$(id)",     "a\"b\" c",    "back\\slash", "semi;colon&",
                           "tab\there",   "new\nline", "*",           "~",         "#comment",
                           "x > y | z",   "plain",     "!bang",       "{a,b}",     "\\\" '\\''"};
    for (bool escaped_double : {false, true}) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::string(text) + (escaped_double ? " (double)" : " (single)"));
            std::string quoted = take(gen_quote_if_needed(text, escaped_double));
            std::string command = "printf '%s' " + quoted;
            FILE* shell = popen(command.c_str(), "r");
            ASSERT_NE(shell, nullptr);
            std::string out;
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, shell)) > 0) out.append(buffer, n);
            // A zero status from pclose shows that the shell ran the command without error.
            EXPECT_EQ(pclose(shell), 0);
            EXPECT_EQ(out, text) << "quoted as: " << quoted;
        }
    }
}

// ---------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------

TEST(NumByteOrder, WordsAndSwaps) {
    u8 out[4];
    // true writes the most significant byte first. The call returns 1 on success and 0 for a null
    // output.
    EXPECT_EQ(gen_u32_to_bytes(0x11223344u, out, true), 1);
    EXPECT_EQ(std::memcmp(out, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(gen_u32_to_bytes(0x11223344u, out, false), 1);
    EXPECT_EQ(std::memcmp(out, "\x44\x33\x22\x11", 4), 0);
    EXPECT_EQ(gen_u32_to_bytes(1, nullptr, true), 0);

    u32 value = 0;
    const u8 in[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The reverse reads four bytes in the given order; a null pointer on either side returns 0.
    EXPECT_EQ(gen_u32s_from_order(in, &value, true), 1);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(gen_u32s_from_order(in, &value, false), 1);
    EXPECT_EQ(value, 0xEFBEADDEu);
    EXPECT_EQ(gen_u32s_from_order(nullptr, &value, false), 0);
    EXPECT_EQ(gen_u32s_from_order(in, nullptr, false), 0);

    EXPECT_EQ(gen_swap16(0x1234), 0x3412);
    EXPECT_EQ(gen_swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(gen_swap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(NumByteOrder, SwitchEndian) {
    // Failures are reported at error level (code 3) through the message hook, which is captured
    // here.
    MessageCapture capture;
    u8 bytes[6] = {1, 2, 3, 4, 5, 6};
    // 4 does not divide 6, so the call fails with 0 and leaves the bytes untouched.
    EXPECT_EQ(gen_switch_endian(bytes, 6, 4), 0);
    const u8 unchanged[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(bytes, unchanged, 6), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "3:[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
    EXPECT_EQ(gen_switch_endian(bytes, 6, 0), 0);
    EXPECT_EQ(gen_switch_endian(nullptr, 4, 4), 0);
    // A zero unit and a null buffer each add one more message.
    EXPECT_EQ(g_messages.size(), 3u);

    // Each group of unit_size bytes is reversed in place: units of 2 swap pairs, then units of 3
    // turn {2,1,4} into {4,1,2} and {3,6,5} into {5,6,3}; unit 1 succeeds with no change.
    EXPECT_EQ(gen_switch_endian(bytes, 6, 2), 1);
    const u8 pairs[6] = {2, 1, 4, 3, 6, 5};
    EXPECT_EQ(std::memcmp(bytes, pairs, 6), 0);
    EXPECT_EQ(gen_switch_endian(bytes, 6, 3), 1);
    const u8 triples[6] = {4, 1, 2, 5, 6, 3};
    EXPECT_EQ(std::memcmp(bytes, triples, 6), 0);
    EXPECT_EQ(gen_switch_endian(bytes, 6, 1), 1);
    EXPECT_EQ(std::memcmp(bytes, triples, 6), 0);
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

class StreamCopy : public testing::Test {
protected:
    // Anonymous temporary files, removed when closed. A failed ASSERT in SetUp stops the test
    // before its body runs.
    void SetUp() override {
        in_ = std::tmpfile();
        out_ = std::tmpfile();
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        std::fclose(in_);
        std::fclose(out_);
    }
    void fill(const std::string& data) {
        std::fwrite(data.data(), 1, data.size(), in_);
        // Rewound so that the copy reads from the first byte.
        std::rewind(in_);
    }
    std::string output() {
        // Flushed first so that bytes still in the stdio buffer are in the file before it is read
        // back.
        std::fflush(out_);
        std::rewind(out_);
        std::string r;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) r.append(buffer, n);
        return r;
    }
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

TEST_F(StreamCopy, OddCountLeavesTheInputRightAfterTheCopiedBytes) {
    fill("abcdefgh");
    // A return of 0 means success. After 3 bytes the input sits exactly at offset 3, so the copy
    // reads no more than asked and the next copy continues at 'd'.
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, 3), 0);
    EXPECT_EQ(std::ftell(in_), 3);
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, 1), 0);
    EXPECT_EQ(output(), "abcd");
    EXPECT_EQ(std::fgetc(in_), 'e');
}

TEST_F(StreamCopy, WholeStreamLargeCountsAndShortInput) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
    fill(data);
    // 2049 copies part of the input, then -1 copies everything left; together they give all 3000
    // bytes.
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, 2049), 0);
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, -1), 0);
    EXPECT_EQ(output(), data);

    std::rewind(in_);
    // A count of 0 copies nothing and leaves the input where it was.
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, 0), 0);
    EXPECT_EQ(std::ftell(in_), 0);
    // Asking for 5000 bytes of a 3000-byte input returns -1.
    EXPECT_EQ(gen_copy_stream_bytes(in_, out_, 5000), -1);
}

TEST_F(StreamCopy, ShortWriteIsReported) {
    fill("some bytes");
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    char tmpl[] = "/tmp/twk_num_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::unique_ptr<FullDeviceNode> node(new FullDeviceNode(tmpl));
    FILE* full = node->ok() ? std::fopen(node->path().c_str(), "w") : nullptr;
    // If the node cannot be made or opened, what was made so far is removed before the test is
    // skipped.
    if (full == nullptr) {
        node.reset();
        rmdir(tmpl);
        GTEST_SKIP() << "cannot make a device node here";
    }
    // The stream is unbuffered, so a failing write shows up inside gen_copy_stream_bytes instead
    // of at fclose; a short write returns -2.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(gen_copy_stream_bytes(in_, full, -1), -2);
    std::fclose(full);
    // The node is released before the directory is removed.
    node.reset();
    rmdir(tmpl);
}

}  // namespace

// Text shown on a terminal: control characters (C0, DEL, C1 as UTF-8) and
// bytes that are no part of a UTF-8 character become escapes; characters of
// other scripts, backslashes and (with keep_layout) newlines and tabs stay.
TEST(EscapeControls, EveryControlAndStrayByteIsEscaped) {
    const struct {
        std::string text;
        bool keep_layout;
        std::string escaped;
    } cases[] = {
        {"plain \\ text", false, "plain \\ text"},
        {"\x1b[2J\x07\x7f", false, "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0x", 5), false, "nul\\x00x"},
        {"line\nnext\ttab\rcr", false, "line\\nnext\\ttab\\rcr"},
        {"line\nnext\ttab\rcr", true, "line\nnext\ttab\\rcr"},
        {"\xc2\x9b\xc2\x80\xc2\x9f\xc2\xa0", false, "\\u009b\\u0080\\u009f\xc2\xa0"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\x9b\xc0\x80\xed\xa0\x80\xe2\x82", false, "\\x9b\\xc0\\x80\\xed\\xa0\\x80\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(gen_escape_controls(c.text, c.keep_layout), c.escaped);
        // gen_has_controls is true exactly when escaping would change the text.
        EXPECT_EQ(gen_has_controls(c.text, c.keep_layout), c.escaped != c.text);
    }
}
