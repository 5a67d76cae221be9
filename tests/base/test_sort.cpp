// Sorting, binary search, the random generator, version numbers and text with
// characters of several bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_mem.h"
#include "base/gen_sort.h"

namespace {

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

struct CountingContext {
    // Counts comparator calls; the sort hands this object back as the context argument.
    int compares = 0;
    int swaps = 0;
};

// Builds the three-way result from comparisons rather than x - y, so random values near the int
// limits cannot overflow. A null context is allowed, so the same comparator also serves sorts that
// do not count.
int compare_int(void* context, const void* a, const void* b) {
    if (context != nullptr) ++static_cast<CountingContext*>(context)->compares;
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// An element of 3 bytes (not a multiple of 4, so swaps go byte by byte).
struct Triple {
    u8 hi;
    u8 mid;
    u8 lo;
};
// Ensures there is no padding, so the element size passed to the sort is 3 bytes.
static_assert(sizeof(Triple) == 3);

int compare_triple(void*, const void* a, const void* b) {
    // Packs the three bytes into a 24-bit key with hi most significant, so the difference of two
    // keys always fits in an int.
    auto key = [](const void* p) {
        const auto* t = static_cast<const Triple*>(p);
        return (t->hi << 16) | (t->mid << 8) | t->lo;
    };
    return key(a) - key(b);
}

// Builds six inputs of length n: sorted, reversed, all equal, organ pipe, four distinct keys and
// full-range random. v is reused, and each shape overwrites the previous one only after that one
// has been copied into the list.
std::vector<std::vector<int>> input_shapes(int n, std::mt19937& rng) {
    std::vector<std::vector<int>> shapes;
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    shapes.push_back(v);  // sorted
    std::reverse(v.begin(), v.end());
    shapes.push_back(v);  // reversed
    shapes.push_back(std::vector<int>(static_cast<size_t>(n), 7));  // all equal
    // min(i, n - i) rises and then falls; for n = 6 it gives 0 1 2 3 2 1.
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = std::min(i, n - i);
    shapes.push_back(v);  // organ pipe
    for (auto& x : v) x = static_cast<int>(rng() % 4);
    shapes.push_back(v);  // few distinct keys
    // rng() yields unsigned 32-bit values, and converting those above INT_MAX to int makes them
    // negative.
    for (auto& x : v) x = static_cast<int>(rng());
    shapes.push_back(v);  // random, with negative values
    return shapes;
}

TEST(Sort, OrdersEveryShapeAroundTheThresholds) {
    std::mt19937 rng(12345);
    // Sizes 0 to 2 cover trivial inputs. The groups 5 to 7 and 35 to 37 sit on either side of the
    // thresholds named in the test, and the larger sizes exercise the general path.
    for (int n : {0, 1, 2, 5, 6, 7, 35, 36, 37, 100, 1000, 5000}) {
        int shape_no = 0;
        // Each shape is taken by value, so the sort works on a copy and the trace can number it.
        for (auto v : input_shapes(n, rng)) {
            SCOPED_TRACE("n=" + std::to_string(n) + " shape " + std::to_string(shape_no++));
            auto expected = v;
            std::sort(expected.begin(), expected.end());
            // The expected result comes from std::sort. The swap argument is null here, while
            // OddElementSizesContextAndOwnSwap passes its own.
            gen_sort_r(nullptr, v.data(), v.size(), sizeof(int), compare_int, nullptr);
            EXPECT_EQ(v, expected);
        }
    }
}

// Repeated keys cost n log n comparisons, not n squared: 100,000 keys of only
// 0 and 1 took tens of millions of comparisons (seconds) with a two-way
// partition. The bound is on comparisons, so the test does not depend on the
// machine's speed.
TEST(Sort, RepeatedKeysStayNearLinearithmic) {
    // log2(100000) is about 16.6, so n log2 n is near 1.7 million comparisons. The 40 * n bound of
    // 4 million allows more than twice that, while a quadratic count for n = 100000 would run into
    // billions.
    const int n = 100000;
    std::mt19937 rng(7);
    struct Case {
        const char* name;
        int distinct;
    } cases[] = {{"two keys", 2}, {"three keys", 3}, {"one key", 1}, {"random", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> v(n);
        // A distinct count of 0 means unrestricted random keys; otherwise keys are taken modulo
        // the number of distinct values.
        for (auto& x : v) x = c.distinct ? static_cast<int>(rng() % c.distinct) : static_cast<int>(rng());
        auto expected = v;
        std::sort(expected.begin(), expected.end());
        CountingContext counting;
        gen_sort_r(&counting, v.data(), v.size(), sizeof(int), compare_int, nullptr);
        EXPECT_EQ(v, expected);
        EXPECT_LT(counting.compares, 40 * n);
    }
    // The stable sort with many equal keys keeps their order.
    std::vector<std::pair<int, int>> pairs(n);
    // Each pair holds a key of 0 or 1 and its original index. compare_int reads only the int at
    // the start of the element, which is the key, so the index shows whether equal keys kept their
    // order.
    for (int i = 0; i < n; ++i) pairs[i] = {static_cast<int>(rng() % 2), i};
    auto expected = pairs;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    gen_stable_sort_r(nullptr, pairs.data(), pairs.size(), sizeof pairs[0], compare_int, nullptr);
    EXPECT_EQ(pairs, expected);
}

TEST(Sort, SmallRangesUseTheExchangeSort) {
    // Five elements: every pair is compared exactly once (10 comparisons).
    int five[] = {4, 1, 3, 5, 2};
    CountingContext counting;
    gen_sort_r(&counting, five, 5, sizeof(int), compare_int, nullptr);
    // Five elements form 5 * 4 / 2 = 10 pairs, so exactly 10 comparisons means each pair was
    // compared once.
    EXPECT_EQ(counting.compares, 10);
    EXPECT_EQ(std::vector<int>(five, five + 5), (std::vector<int>{1, 2, 3, 4, 5}));
}

// The callback receives no context, so calls are counted in a static member. It forwards to
// gen_swap_bytes so the elements still move.
struct SwapRecorder {
    static int calls;
    static void swap(void* a, void* b, u64 size) {
        ++calls;
        gen_swap_bytes(a, b, size);
    }
};
int SwapRecorder::calls = 0;

TEST(Sort, OddElementSizesContextAndOwnSwap) {
    std::mt19937 rng(99);
    std::vector<Triple> v(300);
    for (auto& t : v) t = Triple{static_cast<u8>(rng()), static_cast<u8>(rng()), static_cast<u8>(rng())};
    gen_sort_r(nullptr, v.data(), v.size(), sizeof(Triple), compare_triple, nullptr);
    // Triples have no reference sort, so the order is checked pair by pair with the same
    // comparator.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LE(compare_triple(nullptr, &v[i - 1], &v[i]), 0) << i;

    std::vector<int> w = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    // Reset first, because the static counter keeps its value across sorts.
    SwapRecorder::calls = 0;
    CountingContext counting;
    gen_sort_r(&counting, w.data(), w.size(), sizeof(int), compare_int, SwapRecorder::swap);
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    // A reversed input cannot become sorted without moving elements, so the supplied swap must
    // have been called.
    EXPECT_GT(SwapRecorder::calls, 0);
    EXPECT_GT(counting.compares, 0);
}

// seq records the input position and only key is compared. A stable sort must therefore keep seq
// ascending within each key.
struct Record {
    int key;
    int seq;
};

int compare_record_key(void*, const void* a, const void* b) {
    // Keys stay below 50, so the subtraction cannot overflow.
    return static_cast<const Record*>(a)->key - static_cast<const Record*>(b)->key;
}

TEST(Sort, StableSortKeepsTheOrderOfEqualKeys) {
    std::mt19937 rng(7);
    // The sizes mix small and large inputs, with 64 and 65 on either side of a power of two. The
    // key counts give all-equal, few and many repeats.
    for (int n : {5, 50, 64, 65, 1000, 4000}) {
        for (int keys : {1, 3, 50}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " keys=" + std::to_string(keys));
            std::vector<Record> v(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = Record{static_cast<int>(rng() % static_cast<unsigned>(keys)), i};
            auto expected = v;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Record& a, const Record& b) { return a.key < b.key; });
            gen_stable_sort_r(nullptr, v.data(), v.size(), sizeof(Record), compare_record_key, nullptr);
            bool same = true;
            // Both fields must match std::stable_sort, so any reordering of equal keys shows up
            // through seq.
            for (size_t i = 0; i < v.size(); ++i) same = same && v[i].key == expected[i].key && v[i].seq == expected[i].seq;
            EXPECT_TRUE(same);
        }
    }
}

TEST(Sort, BinarySearch) {
    std::vector<int> v = {1, 3, 5, 7, 9, 11, 13};
    CountingContext counting;
    int key = 5;
    // With zero elements the comparator is never called and the result is null.
    EXPECT_EQ(gen_bsearch_r(&counting, &key, v.data(), 0, sizeof(int), compare_int), nullptr);
    EXPECT_EQ(counting.compares, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        key = v[i];
        EXPECT_EQ(gen_bsearch_r(nullptr, &key, v.data(), v.size(), sizeof(int), compare_int), &v[i]);
    }
    // Missing keys below the range (0), between elements (2 and 8) and above the range (14) all
    // give null.
    for (int missing : {0, 2, 8, 14}) {
        EXPECT_EQ(gen_bsearch_r(nullptr, &missing, v.data(), v.size(), sizeof(int), compare_int), nullptr);
    }
}

TEST(Sort, SwapBytesAndStringPointers) {
    // Sixteen bytes including the terminating NUL at index 15, aligned so the first swap can move
    // four bytes at a time.
    alignas(4) char buffer[16] = "abcdefghijklmno";
    gen_swap_bytes(buffer, buffer + 8, 8);  // aligned, four at a time
    EXPECT_EQ(std::string(buffer, 16), std::string("ijklmno\0abcdefgh", 16));
    gen_swap_bytes(buffer + 1, buffer + 9, 6);  // unaligned, byte by byte
    // Bytes 1 to 6 (jklmno) trade places with bytes 9 to 14 (bcdefg); the bytes at indexes 0, 7, 8
    // and 15 stay put.
    EXPECT_EQ(std::string(buffer, 16), std::string("ibcdefg\0ajklmnoh", 16));
    gen_swap_bytes(buffer, buffer + 4, 3);
    // The three bytes ibc at indexes 0 to 2 swap with efg at 4 to 6, leaving d and everything
    // after it in place.
    EXPECT_EQ(std::string(buffer, 16), std::string("efgdibc\0ajklmnoh", 16));

    const char* words[] = {"pear", nullptr, "apple", "", "fig"};
    // The elements are pointers, so gen_strptr_compare receives pointers to pointers.
    gen_sort_r(nullptr, words, 5, sizeof(const char*), gen_strptr_compare, nullptr);
    // Null counts as the empty text.
    EXPECT_TRUE(words[0] == nullptr || words[0][0] == '\0');
    // Null and the empty string compare equal, so either may come first and both orders are
    // accepted.
    EXPECT_TRUE(words[1] == nullptr || words[1][0] == '\0');
    EXPECT_STREQ(words[2], "apple");
    EXPECT_STREQ(words[3], "fig");
    EXPECT_STREQ(words[4], "pear");
}

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

TEST(Random, SequenceFromSeedZero) {
    gen_srandom(0);
    EXPECT_EQ(gen_random(), 1000999);
    EXPECT_EQ(gen_random(), 828637808);
    EXPECT_EQ(gen_random(), 679308627);

    gen_random_state_t state;
    gen_random_seed_state(0, &state);
    EXPECT_EQ(gen_random_next(&state), 1000999);
    // The state holds the last value split into halves: 15 * 65536 + 17959 = 1000999, which is the
    // value just returned.
    EXPECT_EQ(state.high, 15);
    EXPECT_EQ(state.low, 17959);
}

TEST(Random, FollowsTheLinearCongruence) {
    const i64 modulus = 30960LL * 65536 + 57465;
    // The seeds include the 16-bit boundary and values with the top bit set. The seed is split
    // into the low 16 bits and the next 15 bits, so its top bit is dropped.
    for (u32 seed : {1u, 42u, 0xFFFFu, 0x10000u, 0x7FFF1234u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        gen_random_state_t state;
        gen_random_seed_state(seed, &state);
        EXPECT_EQ(state.low, static_cast<i32>(seed & 0xFFFF));
        EXPECT_EQ(state.high, static_cast<i32>((seed >> 16) & 0x7FFF));
        // Computed in 64 bits: x stays below the modulus, which is under 2^31, so 15016 * x stays
        // under 2^45.
        i64 x = static_cast<i64>(state.high) * 65536 + state.low;
        for (int k = 0; k < 2000; ++k) {
            x = (15016 * x + 1000999) % modulus;
            // ASSERT stops at the first divergence instead of reporting every later step of a
            // broken sequence.
            ASSERT_EQ(gen_random_next(&state), x) << "step " << k;
        }
    }
}

TEST(Random, SameSeedSameSequence) {
    gen_srandom(2024);
    std::vector<int> first;
    for (int i = 0; i < 50; ++i) first.push_back(gen_random());
    gen_srandom(2024);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(gen_random(), first[static_cast<size_t>(i)]);
    gen_srandom(2025);
    int differ = 0;
    for (int i = 0; i < 50; ++i) differ += gen_random() != first[static_cast<size_t>(i)];
    // A different seed must change most of the 50 values; the margin allows a few chance matches.
    EXPECT_GT(differ, 40);
}

// ---------------------------------------------------------------------------
// Version numbers and installation sequence
// ---------------------------------------------------------------------------

TEST(Version, NumbersAndTextForms) {
    struct Case {
        const char* text;
        bool parsed;
        int major, minor, patch;
        const char* long_form;  // null: the text itself
        const char* short_form;
    };
    const Case cases[] = {
        {"2022.1 build 17", true, 2022, 1, 0, nullptr, "V2022.1"},
        {nullptr, false, 7, 0, 0, "Version 7.0", "V7.0"},
        {"   ", false, 7, 0, 0, "Version 7.0", "V7.0"},
        {"no digits", false, 7, 0, 0, nullptr, "V7.0"},
        {"08.1", false, 7, 0, 0, nullptr, "V7.0"},
        {"Version 3.4.5 \t ", true, 3, 4, 5, nullptr, "V3.4.5"},
        {"version 9.2", true, 9, 2, 0, nullptr, "V9.2"},
        {"release 0x10.2.3", true, 16, 2, 3, nullptr, "V16.2.3"},
        {"5.1.-3", false, 5, 1, 0, nullptr, "V5.1"},
        {"12", true, 12, 0, 0, nullptr, "V12.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Each case starts from a cleared state, so a result parsed in an earlier case cannot
        // answer.
        gen_version_reset();
        EXPECT_EQ(gen_parse_version_from(c.text), c.parsed);
        EXPECT_TRUE(gen_parse_version_from(c.text));  // known from now on
        // Preset to 99 so the test can see that both outputs are written. This holds even when the
        // parse failed and the 7.0.0 default applies.
        u32 minor = 99, patch = 99;
        EXPECT_EQ(gen_version_numbers_from(c.text, &minor, &patch), c.major);
        EXPECT_EQ(static_cast<int>(minor), c.minor);
        EXPECT_EQ(static_cast<int>(patch), c.patch);
        // As the table shows, the long form is the given text itself unless the text is null or
        // only blanks. In that case it is "Version 7.0".
        EXPECT_STREQ(gen_version_string_from(c.text, false), c.long_form ? c.long_form : c.text);
        EXPECT_STREQ(gen_version_string_from(c.text, true), c.short_form);
    }
    gen_version_reset();
    std::string long_text = "Version " + std::string(200, 'x');
    // The short form keeps at most 120 characters after the V, even when the text after "Version "
    // is 200 characters long.
    EXPECT_EQ(std::string(gen_version_string_from(long_text.c_str(), true)), "V" + std::string(120, 'x'));
}

class InstallSequence : public testing::Test {
protected:
    void SetUp() override {
        gen_version_reset();
        // mkdtemp replaces the XXXXXX in place, so the array must be writable. Each test gets its
        // own empty directory.
        char pattern[] = "/tmp/twk_seq_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Both files a test may create are removed first, because rmdir needs an empty directory.
        // The version state is reset so a cached sequence does not carry into later tests.
        unlink((dir_ + "/.comp_sequence").c_str());
        unlink((dir_ + "/.sequence").c_str());
        rmdir(dir_.c_str());
        gen_version_reset();
    }
    // An ASSERT inside this void helper returns only from the helper, not from the test.
    void write(const char* name, const char* text) {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir_;
};

TEST_F(InstallSequence, FilesInOrderAndDefault) {
    // With neither file present, the sequence falls back to 149.
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 149);

    gen_version_reset();
    write(".sequence", "300\nignored\n");
    // Only the leading number of .sequence counts; the second line is ignored.
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 300);

    gen_version_reset();
    write(".comp_sequence", "412");
    // With both files present, .comp_sequence wins, giving 412 rather than 300.
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 412);
    // Computed once: the files no longer matter.
    unlink((dir_ + "/.comp_sequence").c_str());
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 412);

    gen_version_reset();
    write(".comp_sequence", "0");
    // .sequence still holds 300 here, yet a .comp_sequence of 0 or junk gives 149. An unusable
    // .comp_sequence therefore does not fall through to .sequence.
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 149);
    gen_version_reset();
    write(".comp_sequence", "junk");
    EXPECT_EQ(gen_install_sequence_in(dir_.c_str()), 149);

    EXPECT_EQ(gen_sequence_default("v50"), 149);
    EXPECT_EQ(gen_sequence_default("v54"), 219);
    EXPECT_EQ(gen_sequence_default("v55"), 1000000);
    EXPECT_EQ(gen_sequence_default(nullptr), 1000000);
}

// ---------------------------------------------------------------------------
// Characters of several bytes
// ---------------------------------------------------------------------------

TEST(Multibyte, SingleByteTextPositions) {
    // Each case carries the function's name so a failure message says which function failed. Every
    // function in the table must also return GEN_MB_NULL_RESULT for a null text.
    struct Case {
        i64 (*fn)(const char*, int);
        const char* name;
        int position;
        i64 expected;
    };
    const Case cases[] = {
        {gen_mb_fit_offset, "fit_offset", 3, 2},  {gen_mb_fit_offset, "fit_offset", 4, 3},
        {gen_mb_fit_offset, "fit_offset", 0, 0},  {gen_mb_fit_offset, "fit_offset", -5, 0},
        {gen_mb_at_offset, "at_offset", 1, 1},    {gen_mb_at_offset, "at_offset", 9, 3},
        {gen_mb_next_offset, "next_offset", 1, 2}, {gen_mb_next_offset, "next_offset", 0, 1},
        {gen_mb_next_offset, "next_offset", 7, 3}, {gen_mb_fit_index, "fit_index", 3, 2},
        {gen_mb_at_index, "at_index", 2, 2},      {gen_mb_next_index, "next_index", 0, 1},
        {gen_mb_fit_len, "fit_len", 2, 1},        {gen_mb_at_len, "at_len", 9, 0},
    };
    for (const auto& c : cases) {
        // On "abc", positions past the end are clamped, so at_offset(9) gives 3, the NUL. Negative
        // positions give 0, as fit_offset(-5) shows.
        EXPECT_EQ(c.fn("abc", c.position), c.expected) << c.name << " at " << c.position;
        EXPECT_EQ(c.fn(nullptr, c.position), GEN_MB_NULL_RESULT) << c.name;
    }
    const char* text = "abc";
    EXPECT_EQ(gen_mb_fit_ptr(text, 3), text + 2);
    EXPECT_EQ(gen_mb_at_ptr(text, 1), text + 1);
    EXPECT_EQ(gen_mb_next_ptr(text, 1), text + 2);
    EXPECT_EQ(gen_mb_fit_ptr(nullptr, 1), nullptr);
    // Null gives -1 while the empty string gives 0, so the two cases can be told apart.
    EXPECT_EQ(gen_mblen(nullptr), -1);
    EXPECT_EQ(gen_mblen(""), 0);
    EXPECT_EQ(gen_mblen("a"), 1);
    EXPECT_TRUE(gen_is_mb_lead('\x80'));
    EXPECT_FALSE(gen_is_mb_lead('\x7f'));

    char* reversed = gen_mb_reverse("abc");
    EXPECT_STREQ(reversed, "cba");
    // The reversed copy comes from the allocation hooks, so it is released through the same hooks.
    gen_alloc_hooks.free_fn(reversed);
    EXPECT_EQ(gen_mb_reverse(""), nullptr);
    EXPECT_EQ(gen_mb_reverse(nullptr), nullptr);

    const u16 wide[] = {0x41, 0xD83D, 0xDE00, 0};
    // The length counts 16-bit units up to the zero, so the two units after 0x41 count separately,
    // giving 3.
    EXPECT_EQ(gen_wcslen16(wide), 3);
    EXPECT_EQ(gen_wcslen16(nullptr), 0);
}

class Utf8Locale : public testing::Test {
protected:
    void SetUp() override {
        // The locale name is copied into a string, because the pointer setlocale returns may be
        // overwritten by the next setlocale call.
        saved_ = std::setlocale(LC_CTYPE, nullptr);
        if (gen_setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { gen_setlocale(LC_CTYPE, saved_.c_str()); }
    std::string saved_;
};

TEST_F(Utf8Locale, CharacterBoundaries) {
    EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
    // a (0), e-acute (1-2), euro sign (3-5), b (6), NUL (7)
    const char* text = "a\xC3\xA9\xE2\x82\xAC" "b";
    EXPECT_EQ(gen_mblen(text + 1), 2);
    EXPECT_EQ(gen_mblen(text + 3), 3);
    EXPECT_EQ(gen_mblen(text + 2), 1);  // a trail byte alone is one invalid byte
    struct Case {
        int position;
        i64 fit, at, next, fit_index, at_len;
    };
    // For each byte position the table gives: fit, the start of the character before the one
    // holding the position; at, the start of that character; next, the start of the following one;
    // fit_index, the index of the character starting at fit; at_len, the byte length at at.
    // Position 4, inside the euro sign, gives 1, 3, 6, 1 and 3. Positions 7 and 8 resolve to the
    // NUL.
    const Case cases[] = {
        {0, 0, 0, 1, 0, 1}, {1, 0, 1, 3, 0, 2}, {2, 0, 1, 3, 0, 2}, {3, 1, 3, 6, 1, 3},
        {4, 1, 3, 6, 1, 3}, {5, 1, 3, 6, 1, 3}, {6, 3, 6, 7, 2, 1}, {7, 6, 7, 7, 3, 0},
        {8, 7, 7, 7, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(gen_mb_fit_offset(text, c.position), c.fit);
        EXPECT_EQ(gen_mb_at_offset(text, c.position), c.at);
        EXPECT_EQ(gen_mb_next_offset(text, c.position), c.next);
        EXPECT_EQ(gen_mb_fit_index(text, c.position), c.fit_index);
        EXPECT_EQ(gen_mb_at_len(text, c.position), c.at_len);
    }
    char* reversed = gen_mb_reverse(text);
    EXPECT_STREQ(reversed, "b\xE2\x82\xAC\xC3\xA9" "a");
    gen_alloc_hooks.free_fn(reversed);
    EXPECT_EQ(gen_mb_reverse("a\xFF"), nullptr);  // not convertible
}

// Far from the start of the text, the result must still be a character start.
TEST_F(Utf8Locale, BoundariesDeepInsideLongCharacters) {
    const std::string smile = "\xF0\x9F\x98\x80";
    std::string text = "abc" + smile + smile + "z";  // characters at 0,1,2,3,7,11
    for (int position = 0; position <= 13; ++position) {
        SCOPED_TRACE(position);
        // Positions 3 to 6 lie in the first four-byte character, so fit is 2, the c before it.
        // Position 11 (z) gives 7, and position 12 (the NUL) gives 11. Position 13 is past the end
        // and gives the NUL's own offset, 12.
        i64 expected_fit = position < 1 ? 0 : position < 2 ? 0 : position < 3 ? 1 : position < 7 ? 2
                         : position < 11 ? 3 : position < 12 ? 7 : position < 13 ? 11 : 12;
        EXPECT_EQ(gen_mb_fit_offset(text.c_str(), position), expected_fit);
        i64 at = gen_mb_at_offset(text.c_str(), position);
        // at may be any character start, including 12, the NUL.
        EXPECT_TRUE(at == 0 || at == 1 || at == 2 || at == 3 || at == 7 || at == 11 || at == 12) << at;
    }
}

}  // namespace
