// Target addresses: modes and encodings, text forms, scanning, arithmetic,
// comparisons, predicates, alignment and range positions in every mode.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/gen_addr.h"
#include "base/gen_msg.h"

namespace {

// Filled by capture while a test runs, one entry per message as the code in decimal, a colon and
// the formatted text, e.g. "3:[gadr_scan]: illegal scale factor"; SetUp empties it so each test
// starts with none.
std::vector<std::string> g_messages;

// Installed as gen_message_hook by SetUp, so every message the address functions emit lands in
// g_messages instead of going out; the text is formatted into a 512-byte buffer first.
void capture(u32 code, const char* format, va_list args) {
    char buf[512];
    gen_vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back(std::to_string(code) + ":" + buf);
}

// Builds an address from one 64-bit value: (1 << 32) + 16 gives low 16 and high 1, as
// ConstructionAndSignExtension checks.
gadr A(u64 v) {
    gadr a;
    gadr_from_u64(&a, v);
    return a;
}

// Reads both words back as one 64-bit value so each check compares against a single expected
// number.
u64 V(const gadr& a) { return gadr_to_u64(&a); }

// The all-ones value that gadr_set_invalid produces; Predicates shows which modes treat it, or
// only part of it, as the invalid marker.
const u64 kInvalid = ~0ull;

// The address mode is set through gadr_set_mode and stays set after a test ends, so the fixture
// records it before each test and puts it back after, together with the message hook; without
// that, a test ending in mode 0 would change the results of the next.
class AddrTest : public testing::Test {
protected:
    // The hook is saved before capture replaces it, and the mode read here is the one
    // ModesNamesAndEncodings expects to be 2.
    void SetUp() override {
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
        saved_mode_ = gadr_get_mode();
    }
    // Runs even when an expectation failed, so a replaced hook or a changed mode never reaches a
    // later test.
    void TearDown() override {
        gen_message_hook = saved_hook_;
        gadr_set_mode(saved_mode_);
    }
    // Swapping with an empty vector hands over everything collected and leaves g_messages empty,
    // so the next take sees only newer messages.
    std::vector<std::string> take_messages() {
        std::vector<std::string> m;
        m.swap(g_messages);
        return m;
    }
    gen_message_fn_t saved_hook_ = nullptr;
    // Only a default; SetUp overwrites it with the mode in force at the start.
    u32 saved_mode_ = 2;
};

}  // namespace

// gadr_set_mode returns the previous mode: 2 at the start, then 3 after the first call. Mode 1
// counts as 16bit-16seg and not as plain 16bit.
TEST_F(AddrTest, ModesNamesAndEncodings) {
    EXPECT_EQ(saved_mode_, 2u);  // the mode at start
    EXPECT_EQ(gadr_set_mode(3), 2u);
    EXPECT_TRUE(gadr_mode_is_64bit());
    EXPECT_EQ(gadr_set_mode(1), 3u);
    EXPECT_TRUE(gadr_mode_is_16bit_16seg());
    EXPECT_FALSE(gadr_mode_is_16bit());

    const char* names[] = {"16bit", "16bit-16seg", "32bit", "64bit"};
    // Encodings indexed by mode; the loop checks the mapping in both directions for all four
    // modes.
    const u8 encodings[] = {2, 66, 4, 8};
    for (u32 m = 0; m < 4; ++m) {
        EXPECT_STREQ(adr_name_from_mode(m), names[m]);
        EXPECT_EQ(gadr_encoding_from_mode(m), encodings[m]);
        EXPECT_EQ(gadr_mode_from_encoding(encodings[m]), m);
    }
    // Address byte size and segment byte size pick the mode: 2 and 0 give 0, 2 and 2 give 1, 4 and
    // 0 give 2, 8 and 0 give 3.
    struct {
        int size, seg;
        u32 mode;
    } sizes[] = {{2, 0, 0}, {2, 2, 1}, {4, 0, 2}, {8, 0, 3}};
    for (auto& s : sizes) EXPECT_EQ(gadr_get_mode_for_adr_byte_size(s.size, s.seg), s.mode);
    EXPECT_TRUE(take_messages().empty());

    // Unknown inputs fall back rather than fail: the name "unknown", encoding 4 and mode 2, each
    // with one code-3 message; the five messages arrive in call order.
    EXPECT_STREQ(adr_name_from_mode(4), "unknown");
    EXPECT_EQ(gadr_encoding_from_mode(7), 4);
    EXPECT_EQ(gadr_mode_from_encoding(3), 2u);
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(4, 2), 2u);
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(3, 0), 2u);
    EXPECT_EQ(take_messages(), (std::vector<std::string>{
                                   "3:[adr_name_from_mode]: unknown mode!",
                                   "3:[gadr_encoding_from_mode]: unknown mode!",
                                   "3:[gadr_mode_from_encoding]: unknown mode!",
                                   "3:[gadr_get_mode_for_adr_byte_size]: bad adr parameters",
                                   "3:[gadr_get_mode_for_adr_byte_size]: bad adr parameters",
                               }));
}

TEST_F(AddrTest, ConstructionAndSignExtension) {
    gadr a = A((1ull << 32) + 16);
    EXPECT_EQ(a.low, 16u);
    EXPECT_EQ(a.high, 1u);
    // Both words become all ones, which V reads as kInvalid.
    gadr_set_invalid(&a);
    EXPECT_EQ(V(a), kInvalid);
    gadr_from_u32(&a, 0x80000000u);
    // Sign extension acts only in mode 3, where bit 31 fills the high word: 0x80000000 becomes
    // 0xFFFFFFFF80000000, while 0x7FFFFFFF keeps a zero high word.
    gadr_sign_extend(&a);  // mode 2: nothing
    EXPECT_EQ(V(a), 0x80000000ull);
    gadr_set_mode(3);
    gadr_sign_extend(&a);
    EXPECT_EQ(V(a), 0xFFFFFFFF80000000ull);
    gadr_from_u32(&a, 0x7FFFFFFFu);
    gadr_sign_extend(&a);
    EXPECT_EQ(V(a), 0x7FFFFFFFull);
}

// The full form pads to the mode's width and the short form drops leading zeros; mode 3 separates
// the words with an underscore. Mode 0 prints only the low 16 bits, and mode 1 prints a zero
// segment as just the offset, so 0x0000ABCD gives "0xabcd" in both forms.
TEST_F(AddrTest, TextForms) {
    struct Case {
        u32 mode;
        u64 value;
        const char* full;
        const char* shortest;
    } cases[] = {
        {0, 0x12, "0x0012", "0x12"},
        {0, 0xABCD1234, "0x1234", "0x1234"},  // only the offset counts
        {1, 0x12340056, "0x12340056", "0x12340056"},
        {1, 0x00050006, "0x00050006", "0x50006"},
        {1, 0x0000ABCD, "0xabcd", "0xabcd"},
        {2, 255, "0x000000ff", "0xff"},
        {3, (1ull << 32) + 16, "0x00000001_00000010", "0x1_00000010"},
        {3, 0x10, "0x00000000_00000010", "0x10"},
    };
    for (const Case& c : cases) {
        gadr_set_mode(c.mode);
        gadr a = A(c.value);
        EXPECT_STREQ(gadr_to_string(&a), c.full) << c.mode << " " << c.value;
        EXPECT_STREQ(gadr_to_short_string(&a), c.shortest) << c.mode << " " << c.value;
    }
    // Eight texts in a row stay intact.
    gadr_set_mode(2);
    // All eight pointers are kept and read only after the last call, so the text functions must
    // not hand back one buffer that each call overwrites.
    std::vector<const char*> texts;
    for (u32 i = 0; i < 8; ++i) {
        gadr a = A(i);
        texts.push_back(gadr_to_short_string(&a));
    }
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(std::string(texts[i]), "0x" + std::to_string(i));
}

// With true as second argument, a value wider than the mode gives false, one code-4 warning and a
// cleared high word; with false the result is the same but silent. Mode 0 accepts 0xFFFFFFFF yet
// refuses 0x00010000, and mode 2 accepts kInvalid despite its high word.
TEST_F(AddrTest, CheckFormat) {
    struct Case {
        u32 mode;
        u64 value;
        bool ok;
        const char* warning;
    } cases[] = {
        {0, 0x1234, true, nullptr},
        {0, 0xFFFFFFFF, true, nullptr},
        {0, 0x00010000, false, "4:gadr: invalid 16bit address format"},
        {0, 1ull << 32, false, "4:gadr: invalid 16bit address format"},
        {1, 0x12345678, true, nullptr},
        {1, (1ull << 32) | 5, false, "4:gadr: invalid 16bit_16seg address format"},
        {2, 0xFFFFFFF0, true, nullptr},
        {2, (7ull << 32) | 5, false, "4:gadr: invalid 32bit address format"},
        {2, kInvalid, true, nullptr},
        {3, (7ull << 32) | 5, true, nullptr},
    };
    for (const Case& c : cases) {
        gadr_set_mode(c.mode);
        gadr a = A(c.value);
        EXPECT_EQ(gadr_check_format(&a, true), c.ok) << c.mode << " " << c.value;
        auto m = take_messages();
        if (c.warning) {
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0], c.warning);
            EXPECT_EQ(a.high, 0u);
            // Rebuilt from the case value because the first check cleared a's high word.
            gadr b = A(c.value);
            EXPECT_FALSE(gadr_check_format(&b, false));
            EXPECT_TRUE(take_messages().empty());
        } else {
            EXPECT_TRUE(m.empty());
            EXPECT_EQ(V(a), c.value);
        }
    }
}

// gadr_scan_hex skips leading whitespace and an optional 0x or 0X, reads hex digits into a low and
// high word and stops at the first other character; an underscore with no digit after it is not
// used. At most 16 digits are read: "123456789abcdef012" stops after 16, and ten digits
// "1000000000" give high 0x10, low 0.
TEST_F(AddrTest, ScanHex) {
    struct Case {
        const char* text;
        u32 low, high;
        int used;  // characters used
    } cases[] = {
        {"0x00000001_00000010", 16, 1, 19},
        {"1000000000", 0, 0x10, 10},
        {"12345678g", 0x12345678, 0, 8},
        {"12345678_", 0x12345678, 0, 8},
        {" \t\n0XfF rest", 0xFF, 0, 7},
        {"123456789abcdef012", 0x9abcdef0, 0x12345678, 16},
        {"123", 0x123, 0, 3},
        {"zz", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at 7 so that the cases with no digits prove the scan writes zeros.
        u32 lo = 7, hi = 7;
        const char* end = gadr_scan_hex(c.text, &lo, &hi);
        EXPECT_EQ(lo, c.low) << c.text;
        EXPECT_EQ(hi, c.high) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

// gadr_scan divides by the scale and cuts to the mode: in mode 2, 0x100 with scale 4 gives 0x40;
// in mode 1, 0x12345678 / 2 is 0x091A2B3C, kept as 0x2B3C. Mode 3 refuses any scale but 1 with a
// message.
TEST_F(AddrTest, ScanByModeAndScale) {
    gadr a;
    gadr_set_mode(3);
    gadr_scan("0x00000001_00000010", 1, &a);
    EXPECT_EQ(V(a), (1ull << 32) + 16);
    EXPECT_TRUE(take_messages().empty());
    gadr_scan("0x00000001_00000010", 4, &a);  // stored unscaled
    EXPECT_EQ(V(a), (1ull << 32) + 16);
    EXPECT_EQ(take_messages(), std::vector<std::string>{"3:[gadr_scan]: illegal scale factor"});

    gadr_set_mode(2);
    gadr_scan("0x100", 4, &a);
    EXPECT_EQ(V(a), 0x40u);
    gadr_scan("0x00000001_00000010", 1, &a);  // the high word is dropped
    EXPECT_EQ(V(a), 0x10u);
    gadr_set_mode(1);
    gadr_scan("0x12345678", 2, &a);
    EXPECT_EQ(V(a), (0x12345678u / 2) & 0xFFFF);

    // gadr_scan_next advances p past each value it reads; at "x" it returns false and leaves p on
    // the space before it.
    char text[] = "10 20 x";
    char* p = text;
    gadr_set_mode(2);
    ASSERT_TRUE(gadr_scan_next(&p, 1, &a));
    EXPECT_EQ(V(a), 0x10u);
    ASSERT_TRUE(gadr_scan_next(&p, 1, &a));
    EXPECT_EQ(V(a), 0x20u);
    EXPECT_FALSE(gadr_scan_next(&p, 1, &a));
    EXPECT_STREQ(p, " x");
}

// Mode 1 traced: segments 1 + 2 = 3 and offsets 0xFFF0 + 0x20 wrap to 0x10, giving 0x00030010;
// add_to keeps a's segment 1. Mode 3: 0x20 - 0xFFFFFFF0 borrows into the high word, giving
// 0xFFFFFFFF00000030.
TEST_F(AddrTest, ArithmeticWrapsByMode) {
    struct Case {
        u32 mode;
        u64 a, b;
        u64 add, add_to, b_minus_a;
    } cases[] = {
        // 16-bit: offsets wrap at 16 bits.
        {0, 0xFFF0, 0x20, 0x10, 0x10, 0x30},
        // segment:offset: add and sub work on both parts, add_to on the
        // offset only; each part wraps on its own.
        {1, 0x0001FFF0, 0x00020020, 0x00030010, 0x00010010, 0x00010030},
        // 32-bit: wraps at 32 bits, high word stays 0.
        {2, 0xFFFFFFF0, 0x20, 0x10, 0x10, 0x30},
        // 64-bit: carry and borrow between the words.
        {3, 0xFFFFFFF0, 0x20, 0x100000010, 0x100000010, 0xFFFFFFFF00000030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        gadr_set_mode(c.mode);
        gadr a = A(c.a), b = A(c.b), r;
        gadr_add(&r, &a, &b);
        EXPECT_EQ(V(r), c.add);
        // add_to and sub_from change their first argument, so r is reset from a or b before each.
        r = a;
        gadr_add_to(&r, &b);
        EXPECT_EQ(V(r), c.add_to);
        gadr_sub(&r, &b, &a);
        EXPECT_EQ(V(r), c.b_minus_a);
        r = b;
        gadr_sub_from(&r, &a);
        EXPECT_EQ(V(r), c.b_minus_a);
    }
}

// Mode 0 traced: 0x0008 - 0x10 wraps to offset 0xFFF8 and the segment bits 0x0005 stay, and
// 0x100000010 adds only 0x10. Mode 3 sign-extends n, so 8 - 0x10 becomes 0xFFFFFFFFFFFFFFF8.
TEST_F(AddrTest, IntegerOperandsAndDifferences) {
    struct Case {
        u32 mode;
        u64 a;
        int n;
        u64 plus, minus;   // a + n, a - n
        u64 plus_u64;      // a + (u64)0x1_0000_0010
    } cases[] = {
        {0, 0x00050008, -0x10, 0x0005FFF8, 0x00050018, 0x00050018},  // segment bits left alone
        {1, 0x00050008, -0x10, 0x0005FFF8, 0x00050018, 0x00050018},  // segment kept
        {2, 0x00000008, -0x10, 0xFFFFFFF8, 0x18, 0x18},
        {3, 0x00000008, -0x10, 0xFFFFFFFFFFFFFFF8, 0x18, 0x100000018},  // sign-extended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        gadr_set_mode(c.mode);
        gadr a = A(c.a), r;
        gadr_add_int(&r, &a, c.n);
        EXPECT_EQ(V(r), c.plus);
        gadr_sub_int(&r, &a, c.n);
        EXPECT_EQ(V(r), c.minus);
        gadr_add_u64(&r, &a, 0x100000010ull);
        EXPECT_EQ(V(r), c.plus_u64);
        // r is both input and output. Outside mode 3 only the low 32 bits are compared with the
        // start value.
        gadr_sub_u64(&r, &r, 0x100000010ull);
        EXPECT_EQ(V(r) & (c.mode == 3 ? ~0ull : 0xFFFFFFFFull), c.a);
        r = a;
        gadr_add_int_to(&r, c.n);
        EXPECT_EQ(V(r), c.plus);
        gadr_sub_int_from(&r, c.n);
        EXPECT_EQ(V(r), c.a);
        gadr_add_u64_to(&r, 1);
        gadr_sub_u64_from(&r, 1);
        EXPECT_EQ(V(r), c.a);
    }
    // The _if_valid forms leave an invalid address alone.
    for (u32 mode = 0; mode < 4; ++mode) {
        gadr_set_mode(mode);
        gadr bad = A(kInvalid), one = A(1);
        gadr_add_int_to_if_valid(&bad, 5);
        gadr_add_to_if_valid(&bad, &one);
        EXPECT_TRUE(gadr_is_invalid(&bad)) << mode;
        gadr good = A(2);
        gadr_add_int_to_if_valid(&good, 5);
        gadr_add_to_if_valid(&good, &one);
        EXPECT_EQ(V(good), 8u) << mode;
    }

    // Differences: signed 16-bit in the 16-bit modes, 32-bit low words, 64-bit.
    gadr lo = A(0x10), hi = A(0x100000020);
    gadr_set_mode(0);
    gadr x = A(0xFFF0), y = A(0x10);
    // Mode 0 gives a signed 16-bit difference: 0x10 - 0xFFF0 wraps to 0x20, and the reverse is
    // -0x20, which gadr_diff_u64 returns as 64-bit two's complement.
    EXPECT_EQ(gadr_diff(&y, &x), 0x20);
    EXPECT_EQ(gadr_diff(&x, &y), -0x20);
    EXPECT_EQ(gadr_diff_u64(&x, &y), static_cast<u64>(-0x20));
    gadr_set_mode(2);
    // Mode 2 uses the low words only: 0x10 - 0x20 is -0x10, and gadr_diff_u64 gives 0xFFFFFFF0,
    // wrapped at 32 bits with no sign extension.
    EXPECT_EQ(gadr_diff(&lo, &hi), -0x10);
    EXPECT_EQ(gadr_diff_u64(&lo, &hi), 0xFFFFFFF0u);
    gadr_set_mode(3);
    EXPECT_EQ(gadr_diff_u64(&hi, &lo), 0x100000010u);
    EXPECT_EQ(gadr_diff_u64(&lo, &hi), static_cast<u64>(-0x100000010ll));
}

// Each result is cut to the mode: 0x4321 * 0x10 = 0x43210 keeps 0x3210 in mode 0, mode 1 keeps
// segment 7, and in mode 3 aligning 0x1FFFFFFF1 up to 0x10 carries into the high word to give
// 0x200000000.
TEST_F(AddrTest, ScalingAndAlignment) {
    struct Case {
        u32 mode;
        u64 a;
        u32 k;
        u64 mul, div, down, up;
    } cases[] = {
        {0, 0x4321, 0x10, 0x3210, 0x0432, 0x4320, 0x4330},
        {1, 0x00074321, 0x10, 0x00073210, 0x00070432, 0x00074320, 0x00074330},
        {2, 0x87654321, 0x10, 0x76543210, 0x08765432, 0x87654320, 0x87654330},
        {3, 0x87654321, 0x10, 0x876543210, 0x08765432, 0x87654320, 0x87654330},
        {3, 0x1FFFFFFF1, 0x10, 0x1FFFFFFF10, 0x1FFFFFFF, 0x1FFFFFFF0, 0x200000000},
        {2, 0x1001, 1, 0x1001, 0x1001, 0x1001, 0x1001},
        {2, 0x1001, 0x1000, 0x1001000, 0x1, 0x1000, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.a));
        gadr_set_mode(c.mode);
        gadr r = A(c.a);
        gadr_mul(&r, c.k);
        EXPECT_EQ(V(r), c.mul);
        r = A(c.a);
        gadr_div(&r, c.k);
        EXPECT_EQ(V(r), c.div);
        r = A(c.a);
        gadr_align_down(&r, c.k);
        EXPECT_EQ(V(r), c.down);
        r = A(c.a);
        gadr_align_up(&r, c.k);
        EXPECT_EQ(V(r), c.up);
    }
    EXPECT_TRUE(take_messages().empty());
    // The invalid marker and alignment 0 change nothing, in every mode; the
    // marker stays invalid under scaling too.
    for (u32 mode = 0; mode < 4; ++mode) {
        gadr_set_mode(mode);
        gadr r = A(kInvalid);
        gadr_align_up(&r, 0x1000);
        gadr_align_down(&r, 0x1000);
        gadr_mul(&r, 4);
        gadr_div(&r, 4);
        EXPECT_EQ(V(r), kInvalid) << mode;
        r = A(0x1234);
        gadr_align_up(&r, 0);
        gadr_align_down(&r, 0);
        EXPECT_EQ(V(r), 0x1234u) << mode;
    }
    // An alignment of 12 is no power of two: align_up logs a code-4 warning, and align_down still
    // rounds 25 to a multiple, 24.
    gadr_set_mode(2);
    gadr r = A(0x1001);
    gadr_align_up(&r, 12);
    EXPECT_EQ(take_messages(), std::vector<std::string>{"4:gadr_align_up: expected alignment to be power of 2"});
    r = A(25);
    gadr_align_down(&r, 12);
    EXPECT_EQ(V(r), 24u);
}

// Mode 0 compares offsets only, 0x0001 against 0x0002; mode 1 compares whole low words, so the
// segment decides; mode 2 ignores the high word, so 0x100000001 counts as 1, below 2.
TEST_F(AddrTest, ComparisonsByMode) {
    struct Case {
        u32 mode;
        u64 a, b;
        int cmp;
    } cases[] = {
        {0, 0x00020001, 0x00010002, -1},  // offsets only
        {1, 0x00020001, 0x00010002, 1},   // low words
        {2, 0x100000001, 0x2, -1},         // high word ignored
        {3, 0x100000001, 0x2, 1},
        {3, 0x100000001, 0x100000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.a));
        gadr_set_mode(c.mode);
        gadr a = A(c.a), b = A(c.b);
        EXPECT_EQ(gadr_compare(&a, &b), c.cmp);
        EXPECT_EQ(gadr_compare(&b, &a), -c.cmp);
        EXPECT_EQ(gadr_lt(&a, &b), c.cmp < 0);
        EXPECT_EQ(gadr_le(&a, &b), c.cmp <= 0);
        EXPECT_EQ(gadr_eq(&a, &b), c.cmp == 0);
        EXPECT_EQ(gadr_ne(&a, &b), c.cmp != 0);
    }
    // In mode 3 an address with a set high word is above every 32-bit bound. In mode 0 only the
    // offset counts, so 0x00090005 equals 5.
    gadr_set_mode(3);
    gadr big = A(0x100000005), small = A(5);
    EXPECT_EQ(gadr_compare_u64(&big, 0x100000005ull), 0);
    EXPECT_EQ(gadr_compare_u64(&big, 0x200000000ull), -1);
    EXPECT_EQ(gadr_compare_u64(&small, 0x100000000ull), -1);
    EXPECT_EQ(gadr_compare_u32(&big, 0xFFFFFFFF), 1);
    EXPECT_FALSE(gadr_lt_u32(&big, 0xFFFFFFFF));
    EXPECT_TRUE(gadr_le_u32(&small, 5));
    EXPECT_FALSE(gadr_lt_u32(&small, 5));
    gadr_set_mode(0);
    gadr seg = A(0x00090005);
    EXPECT_EQ(gadr_compare_u32(&seg, 5), 0);
    EXPECT_EQ(gadr_compare_u64(&seg, 6), -1);

    // min and max: values and pointers.
    gadr_set_mode(3);
    // gadr_min and gadr_max write to out and return it. In mode 2 p's high word 3 is ignored, so p
    // counts as 1: the max is q and the min is 1 with the high word cleared.
    gadr out;
    EXPECT_EQ(V(gadr_min(&out, &big, &small)), 5u);
    EXPECT_EQ(V(out), 5u);
    EXPECT_EQ(V(gadr_max(&out, &big, &small)), 0x100000005u);
    EXPECT_EQ(gadr_min_ptr(&big, &small), &small);
    EXPECT_EQ(gadr_max_ptr(&big, &small), &big);
    gadr_set_mode(2);
    gadr p = A(0x300000001), q = A(2);
    EXPECT_EQ(V(gadr_max(&out, &p, &q)), 2u);
    EXPECT_EQ(V(gadr_min(&out, &p, &q)), 1u);  // high word cleared
    EXPECT_TRUE(take_messages().empty());
    // In mode 0 gadr_min_ptr logs a code-3 message and still returns &p.
    gadr_set_mode(0);
    EXPECT_EQ(gadr_min_ptr(&p, &q), &p);
    EXPECT_EQ(take_messages(), std::vector<std::string>{"3:gadr: unimplemented 16bit case"});
}

// In mode 0 invalid means an offset of 0xFFFF whatever the bits above; 0x10000 has offset 0 but is
// neither zero nor set. Mode 1 counts offset 0 as zero in any segment. In mode 2 a value with only
// the high word set is zero_or_invalid without being zero, invalid or set.
TEST_F(AddrTest, Predicates) {
    // zero, invalid, zero_or_invalid, set
    struct Case {
        u32 mode;
        u64 a;
        bool zero, invalid, zero_or_invalid, set;
    } cases[] = {
        {0, 0, true, false, true, false},
        {0, 0xFFFF, false, true, true, false},
        {0, 0x1FFFF, false, true, true, false},
        {0, 0xFFFFFFFF, false, true, true, false},
        {0, 0x10000, false, false, false, false},  // offset 0, but the low word is not
        {0, 0x12, false, false, false, true},
        {1, 0x50000, true, false, false, false},  // offset 0, any segment
        {1, 0x5FFFF, false, true, true, false},
        {1, 0x50001, false, false, false, true},
        {2, 0, true, false, true, false},
        {2, 0xFFFFFFFF, false, true, true, false},
        {2, 0x1FFFFFFFF, false, true, true, false},
        {2, 0x100000000, false, false, true, false},
        {3, 0x100000000, false, false, false, true},
        {3, 0xFFFFFFFF, false, false, false, true},
        {3, kInvalid, false, true, true, false},
        {3, 0, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.a));
        gadr_set_mode(c.mode);
        gadr a = A(c.a);
        EXPECT_EQ(gadr_is_zero(&a), c.zero);
        EXPECT_EQ(gadr_is_nonzero(&a), !c.zero);
        EXPECT_EQ(gadr_is_invalid(&a), c.invalid);
        EXPECT_EQ(gadr_is_valid(&a), !c.invalid);
        EXPECT_EQ(gadr_is_zero_or_invalid(&a), c.zero_or_invalid);
        EXPECT_EQ(gadr_is_set(&a), c.set);
    }
}

// In mode 0 the result is true when b - a, as a signed 16-bit number, is zero or positive: 0x10 -
// 0xFFF0 gives 0x20, true; 0 - 0x7FFF gives 0x8001, negative, false. In mode 3 a difference of
// 0x100000010 passes while 0x200000010 does not.
TEST_F(AddrTest, NotBeforeAllowsWrapPastTheTop) {
    struct Case {
        u32 mode;
        u64 a, b;
        bool not_before;
    } cases[] = {
        {0, 0x10, 0x10, true},
        {0, 0x10, 0x08, false},
        {0, 0xFFF0, 0x0010, true},   // b wrapped past the top
        {0, 0x8001, 0x0000, true},   // 0 - 0x8001 is 0x7FFF as a signed 16-bit number
        {0, 0x8000, 0x0000, false},  // -32768
        {0, 0x7FFF, 0x0000, false},
        {2, 0xFFFFFFF0, 0x10, true},
        {2, 0x10, 0x08, false},
        {3, 0xFFFFFFFF00000000, 0x10, true},
        {3, 0xFFFFFFFE00000000, 0x10, false},
        {3, 0x100000000, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        gadr_set_mode(c.mode);
        gadr a = A(c.a), b = A(c.b);
        EXPECT_EQ(gadr_not_before(&a, &b), c.not_before) << c.mode << " " << c.a << " " << c.b;
    }
}

// gadr_in_range gives 0 for start <= x < end, 1 at or past end and -1 before start; x equal to end
// gives 1. A range from 0xFFFFFF00 to 0x10 wraps and is accepted, so 0x08 lies inside it.
TEST_F(AddrTest, RangePositions) {
    struct Case {
        u32 mode;
        u64 x, start, end;
        int pos;
        bool warns;
    } cases[] = {
        {2, 0x10, 0x10, 0x20, 0, false},
        {2, 0x20, 0x10, 0x20, 1, false},
        {2, 0x0F, 0x10, 0x20, -1, false},
        // An accepted wrapped range (shorter than half the space).
        {2, 0xFFFFFFF0, 0xFFFFFF00, 0x10, 0, false},
        {2, 0x08, 0xFFFFFF00, 0x10, 0, false},
        {2, 0x20, 0xFFFFFF00, 0x10, -1, false},
        // Not accepted: a value between end and start is silent, others warn.
        {2, 9, 16, 8, -1, false},
        {2, 4, 16, 8, -1, true},
        {2, 20, 16, 8, 1, true},
        // 16-bit numbers on the offsets.
        {0, 0x5FFF8, 0xFFF0, 0x10, 0, false},
        {0, 0x20, 0xFFF0, 0x10, -1, false},
        {0, 0x4, 0x10, 0x8, -1, true},
        // 64-bit: wrapped ranges are accepted from the top 4 GiB to the bottom 4 GiB.
        {3, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFF00000000, 0x100, 0, false},
        {3, 0x80, 0xFFFFFFFF00000000, 0x100, 0, false},
        {3, 0x100000000, 0xFFFFFFFF00000000, 0x100, -1, false},
        {3, 0x200000010, 0x200000000, 0x100000000, 1, true},
        {3, 0x180000000, 0x100000000, 0x200000000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.x));
        gadr_set_mode(c.mode);
        gadr x = A(c.x), s = A(c.start), e = A(c.end);
        EXPECT_EQ(gadr_in_range(&x, &s, &e), c.pos);
        auto m = take_messages();
        if (c.warns) {
            EXPECT_EQ(m, std::vector<std::string>{"4:gadr: invalid range"});
        } else {
            EXPECT_TRUE(m.empty());
        }
    }
}

// The end is start plus length, wrapped to the mode: 0xFFFFFF00 + 0x110 gives 0x10, so 0xFFFFFFF0
// is inside; with 0xF0 the end equals x, giving 1.
TEST_F(AddrTest, RangeVariantsWithLengthsAndU32Bounds) {
    gadr_set_mode(2);
    gadr x = A(0xFFFFFFF0), s = A(0xFFFFFF00);
    EXPECT_EQ(gadr_in_range_len(&x, &s, 0x110), 0);  // end wraps to 0x10
    EXPECT_EQ(gadr_in_range_len(&x, &s, 0xF0), 1);
    EXPECT_EQ(gadr_in_range_len_u64(&x, &s, 0xF1), 0);
    EXPECT_EQ(gadr_in_range_u32(&x, 0xFFFFFF00, 0x10), 0);
    EXPECT_EQ(gadr_in_range_u32_len(&x, 0xFFFFFFF0, 1), 0);
    EXPECT_EQ(gadr_in_range_u32_len(&x, 0xFFFFFFF1, -1), -1);  // end below start, x between: silent

    // Mode 0 works on offsets: 0xFFE0 + 0x30 wraps to end 0x10, so offset 0xFFF0 is inside, and
    // the bound 0x1FFE0 counts as 0xFFE0.
    gadr_set_mode(0);
    gadr y = A(0x7FFF0);  // offset 0xFFF0
    gadr t = A(0xFFE0);
    EXPECT_EQ(gadr_in_range_len(&y, &t, 0x30), 0);  // end wraps at 16 bits
    EXPECT_EQ(gadr_in_range_u32(&y, 0x1FFE0, 0x10), 0);
    EXPECT_EQ(gadr_in_range_u32_len(&y, 0xFFF0, 1), 0);

    // In mode 3 lengths carry into the high word: 0x100000000 + 0x20 ends past 0x100000010, while
    // length 0x10 ends exactly at it, giving 1.
    gadr_set_mode(3);
    gadr hi = A(0x100000010), lo = A(0x100000000);
    EXPECT_EQ(gadr_in_range_len(&hi, &lo, 0x20), 0);
    EXPECT_EQ(gadr_in_range_len(&hi, &lo, 0x10), 1);
    EXPECT_EQ(gadr_in_range_len_u64(&hi, &lo, 0x100000000ull), 0);
    EXPECT_EQ(gadr_in_range_u32(&hi, 0, 0xFFFFFFFF), 1);  // beyond every 32-bit range
    // 0xFFFFFFFF + 0x20 is 0x10000001F, so 0x100000010 falls inside.
    EXPECT_EQ(gadr_in_range_u32_len(&hi, 0xFFFFFFFF, 0x20), 0);  // 64-bit end for a high x
    gadr small = A(0x10);
    EXPECT_EQ(gadr_in_range_u32_len(&small, 0x8, 0x10), 0);
    // None of the range calls in this test, wrapped ones included, logs a message.
    EXPECT_TRUE(take_messages().empty());
}
