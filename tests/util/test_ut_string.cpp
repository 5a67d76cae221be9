/*
 * Exercises UTString, a reference-counted string whose copies share one representation until a
 * character-changing call gives the changed copy its own. Null and empty strings point at two
 * distinct static texts that are never allocated or freed. AllocRecorder swaps the calloc and free
 * entries of gen_alloc_hooks to record blocks, so tests can check growth sizes and that
 * allocations and frees balance. Other tests pin down comparison order, hashing, search, editing
 * edges, wrapping, quoting and printf-style formatting, including calls whose source text lies
 * inside the string being changed.
 */
#include "util/ut_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/gen_mem.h"

namespace {

// Records the sizes of blocks obtained through the allocator table while
// installed (a fixed array: recording must not allocate itself).
struct AllocRecorder {
    // Sizes of only the first 64 blocks; count keeps counting past that, so check count before
    // reading sizes.
    static inline u64 sizes[64];
    static inline int count = 0;
    static inline int frees = 0;
    // The hooks in place at construction, forwarded to so that blocks stay real. Only one recorder
    // may be live at a time: a second would save these recording functions as the ones to forward
    // to.
    static inline gen_calloc_fn_t savedCalloc = nullptr;
    static inline gen_free_fn_t savedFree = nullptr;

    static void* recordCalloc(u64 n, u64 size) {
        if (count < 64) sizes[count] = n * size;
        count++;
        return savedCalloc(n, size);
    }
    // Freeing null is not counted, so it cannot unbalance the totals.
    static void recordFree(void* block) {
        if (block) frees++;
        savedFree(block);
    }
    AllocRecorder() {
        count = frees = 0;
        savedCalloc = gen_alloc_hooks.calloc_fn;
        savedFree = gen_alloc_hooks.free_fn;
        gen_alloc_hooks.calloc_fn = recordCalloc;
        gen_alloc_hooks.free_fn = recordFree;
    }
    ~AllocRecorder() {
        gen_alloc_hooks.calloc_fn = savedCalloc;
        gen_alloc_hooks.free_fn = savedFree;
    }
};

// Builds from length rather than stopping at the NUL, so a wrong length shows up in comparisons.
std::string S(const UTString& s) { return std::string(s.c_str(), size_t(s.length())); }

TEST(UTString, NullAndEmptyStringsAreSharedStaticTexts) {
    UTString a;
    UTString b("x");
    // Assigning a null pointer makes the string null again, sharing the null text with a
    // default-constructed string.
    b = static_cast<const char*>(nullptr);
    UTString e("");
    // A zero count gives the empty text, not a copy of "abc".
    UTString e2("abc", 0);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(e.c_str(), e2.c_str());
    EXPECT_NE(a.c_str(), e.c_str());
    EXPECT_TRUE(a.isNull());
    EXPECT_FALSE(e.isNull());
    EXPECT_EQ(a.length(), 0);
    EXPECT_EQ(e.length(), 0);
    EXPECT_STREQ(a.c_str(), "");
    // Null and empty compare equal, although their texts differ.
    EXPECT_TRUE(a == e);
    UTString c;
    c.assign("abc");
    c.clear();
    EXPECT_TRUE(c.isNull());
    // Releasing every reference to the static texts never frees them.
    {
        AllocRecorder rec;
        // Copying and destroying null and empty strings never calls the allocator.
        for (int i = 0; i < 100; i++) {
            UTString n;
            UTString m(n);
            UTString x("");
        }
        EXPECT_EQ(rec.count, 0);
        EXPECT_EQ(rec.frees, 0);
    }
}

TEST(UTString, CopyOnWriteKeepsEarlierCopiesUnchanged) {
    UTString a("hello");
    // The representation word changes with sharing: 40 alone, 72 once b shares it, and 40 again
    // after b's append gives b its own representation (56).
    EXPECT_EQ(a.repWord(), 40u);  // plain, one reference
    UTString b(a);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.repWord(), 72u);
    b.append(" world");
    EXPECT_EQ(S(a), "hello");
    EXPECT_EQ(S(b), "hello world");
    EXPECT_EQ(b.repWord(), 56u);  // growable, one reference
    EXPECT_EQ(a.repWord(), 40u);

    // Every character-changing operation leaves the other copy alone.
    UTString c(b);
    c.setCharAt(0, 'J');
    UTString d(b);
    d.erase(0, 6);
    UTString e(b);
    e.replace(0, 5, "bye");
    UTString f(b);
    // Returns the old character; writing NUL at 4 also truncates the length to 4.
    EXPECT_EQ(f.replaceCharAt(4, 0), 'o');
    EXPECT_EQ(S(b), "hello world");
    EXPECT_EQ(S(c), "Jello world");
    EXPECT_EQ(S(d), "world");
    EXPECT_EQ(S(e), "bye world");
    EXPECT_EQ(S(f), "hell");
    EXPECT_EQ(f.length(), 4);
}

TEST(UTString, AppendingOneCharacterAtATimeDoublesTheRoom) {
    UTString s("");
    AllocRecorder rec;
    // Each next need is 2 × the previous + 8 (2, 12, 32, ... 632), and each block is 2 × need + 31
    // bytes, 35 for the first.
    for (int i = 0; i < 1000; i++) s.append(char('a' + i % 26));
    // Representations made for 2, 12, 32, 72, 152, 312 and 632 bytes: each
    // takes 2 x need + 31 bytes.
    ASSERT_EQ(rec.count, 7);
    const u64 needs[] = {2, 12, 32, 72, 152, 312, 632};
    for (int i = 0; i < 7; i++) EXPECT_EQ(rec.sizes[i], 2 * needs[i] + 31) << i;
    // Every block but the last, which s still holds, is freed; the starting "" is static and never
    // freed.
    EXPECT_EQ(rec.frees, 6);
    EXPECT_EQ(s.length(), 1000);
    EXPECT_EQ(s[999], char('a' + 999 % 26));
    EXPECT_EQ(s.repWord(), 56u);
}

TEST(UTString, TextFromInsideTheStringItselfStaysValid) {
    UTString s("abc");
    // Each call reads its argument from s's own storage; the results show the source is used
    // before that storage is replaced or moved.
    s.append(s.c_str());
    EXPECT_EQ(S(s), "abcabc");
    s.append(s);  // growable and unshared now: appended in place
    EXPECT_EQ(S(s), "abcabcabcabc");
    s.append(s.c_str() + 9, 3);
    EXPECT_EQ(S(s), "abcabcabcabcabc");
    s.assign(s.c_str() + 12);
    EXPECT_EQ(S(s), "abc");
    s.assignConcat(s.c_str(), "-", s.c_str() + 1);
    EXPECT_EQ(S(s), "abc-bc");
    s.replace(0, 1, s.c_str() + 4);
    EXPECT_EQ(S(s), "bcbc-bc");
    s.appendInQuotes(s.c_str(), 2);
    EXPECT_EQ(S(s), "bcbc-bc\"bc\"");
    // Both %s arguments point at the old text, so formatting must finish before the new text
    // replaces it.
    s.printf("<%s|%s>", s.c_str(), s.c_str());
    EXPECT_EQ(S(s), "<bcbc-bc\"bc\"|bcbc-bc\"bc\">");
    s.assign("xy");
    s.appendPrintf("%s%s", s.c_str(), s.c_str());
    EXPECT_EQ(S(s), "xyxyxy");
}

TEST(UTString, CompareOrdersTheFirstByteSigned) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"\xE9", "a", -1},    // first byte: 0xE9 counts as negative
        {"xa", "x\xE9", -1},  // later bytes: unsigned order
        {"abc", "abc", 0},
        {"", "", 0},
        {"ab", "abc", -1},
        {"b", "a", 1},
        {nullptr, "", 0},
    };
    for (const Case& c : cases) {
        // Each case is also checked swapped, so the sign must flip; null compares like the empty
        // text.
        int r = UTString::compare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " vs " << c.b;
        int back = UTString::compare(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
    UTString e(""), n, x("x");
    EXPECT_TRUE(e == static_cast<const char*>(nullptr));
    EXPECT_TRUE(n == static_cast<const char*>(nullptr));
    EXPECT_TRUE(x != static_cast<const char*>(nullptr));
    EXPECT_FALSE(x < static_cast<const char*>(nullptr));
    EXPECT_TRUE(x == "x");
    EXPECT_TRUE(UTString("\xE9") < UTString("a"));
}

TEST(UTString, HashIsTheElfHash) {
    // ((97 << 4) + 98) << 4 + 99 = 26499, and 26499 % 1000 = 499, so the argument acts as the
    // modulus.
    EXPECT_EQ(UTString("abc").hash(1000), (97 * 256 + 98 * 16 + 99) % 1000);
    EXPECT_EQ(UTString("").hash(7), 0);
    // Long texts fold the high nibble back: the value stays below 2^28.
    UTString longText("abcdefghijklmnopqrstuvwxyz\xFF\xFE");
    // 28 characters shift bits past the top nibble; the folded result must still be under 2^28.
    int h = longText.hash(0xFFFFFFFFu);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 1 << 28);
}

TEST(UTString, SubstrFindAndRfind) {
    UTString hello("hello");
    // A length of -1 runs to the end. A start at or past the length, a negative start, or a zero
    // length gives a null string.
    EXPECT_EQ(S(hello.substr(2, -1)), "llo");
    EXPECT_EQ(S(hello.substr(1, 2)), "el");
    EXPECT_TRUE(hello.substr(5, 1).isNull());
    EXPECT_TRUE(hello.substr(-1, 1).isNull());
    EXPECT_TRUE(hello.substr(1, 0).isNull());
    // A substring covering the whole text shares the original's storage.
    EXPECT_EQ(hello.substr(0, 99).c_str(), hello.c_str());  // shared
    EXPECT_EQ(S(hello.substr(3, 99)), "lo");

    EXPECT_EQ(hello.find('l'), 2);
    EXPECT_EQ(hello.find('l', 3), 3);
    EXPECT_EQ(hello.find('z'), -1);
    // The terminator is found at index 5, the length.
    EXPECT_EQ(hello.find('\0'), 5);
    EXPECT_EQ(hello.find("lo"), 3);
    EXPECT_EQ(hello.find("l", 4), -1);

    UTString t("abcab");
    // Results fit the second argument bounding where a match ends: with 4, the match at 3 (ending
    // at 5) is excluded and 0 is found.
    EXPECT_EQ(t.rfind("ab", -1), 3);
    EXPECT_EQ(t.rfind("ab", 4), 0);
    EXPECT_EQ(t.rfind("ab", 1), -1);   // longer than end
    EXPECT_EQ(t.rfind("ab", 6), -1);   // end beyond the length
    EXPECT_EQ(t.rfind("zz", -1), -1);

    char out[8];
    std::memset(out, 'X', sizeof out);
    // Writes "lo" with its terminator and returns 3; the (2, 0) call returns 2 with 'h' first.
    EXPECT_EQ(hello.copyTo(out, -1, 3), 3);  // "lo" and the NUL
    EXPECT_STREQ(out, "lo");
    EXPECT_EQ(hello.copyTo(out, 2, 0), 2);
    EXPECT_EQ(out[0], 'h');
}

TEST(UTString, EraseAndReplaceEdges) {
    UTString s("abcdef");
    s.erase(2, 2);
    EXPECT_EQ(S(s), "abef");
    // A length of -1 erases to the end.
    s.erase(1, -1);
    EXPECT_EQ(S(s), "a");
    s.erase(5, 1);  // outside: nothing
    EXPECT_EQ(S(s), "a");
    UTString r("abcdef");
    r.replace(4, 99, "XYZ");
    EXPECT_EQ(S(r), "abcdXYZ");
    // Replacing at the length appends; one past it changes nothing.
    r.replace(7, 0, "!");  // at the very end
    EXPECT_EQ(S(r), "abcdXYZ!");
    r.replace(8 + 1, 0, "no");
    EXPECT_EQ(S(r), "abcdXYZ!");
    r.replace(0, 4, "");
    EXPECT_EQ(S(r), "XYZ!");
    EXPECT_EQ(r.length(), 4);
    // Writing NUL shortens the length to 2, so the next append starts there.
    r.setCharAt(2, 0);
    EXPECT_EQ(r.length(), 2);
    r.append("q");
    EXPECT_EQ(S(r), "XYq");
}

TEST(UTString, Wrapping) {
    struct Case {
        const char* text;
        u32 width;
        const char* first;
        const char* next;
        const char* expected;
        u32 breaks;
    } cases[] = {
        {"abc def ghi", 9, "", "", "abc def\nghi", 1},
        {"abc def ghi", 8, "", "", "abc\ndef ghi", 1},
        {"abc def ghi", 0, "", "", "abc\ndef\nghi", 2},
        {"abcdefghijkl mn", 6, "", "", "abcdefghijkl\nmn", 1},  // long word kept whole
        {"ab\ncd", 80, "", "", "ab\ncd", 1},
        {"one two three", 11, "> ", "  ", "> one two\n  three", 1},
        {"one two three", 10, "> ", "  ", "> one\n  two\n  three", 2},
        {"short", 80, "- ", "  ", "- short", 0},
        {"", 10, "p", "q", "p", 0},
    };
    // Width 8 breaks after "abc" although "abc def" is 7 characters, while width 9 keeps it. Width
    // 0 breaks at every space, an overlong word stays whole, and an existing newline counts as a
    // break.
    for (const Case& c : cases) {
        UTString s(c.text), out;
        // 99 shows the count is set even when it is 0.
        u32 breaks = 99;
        s.wrapped(&out, c.width, c.first, c.next, &breaks);
        EXPECT_EQ(S(out), c.expected) << c.text << " @" << c.width;
        EXPECT_EQ(breaks, c.breaks) << c.text << " @" << c.width;
    }
    UTString w("abc def ghi");
    w.wrap(9, nullptr, nullptr);
    EXPECT_EQ(S(w), "abc def\nghi");
}

TEST(UTString, QuotedForms) {
    UTString s;
    s.appendQuoted("a b\"c\\d");
    EXPECT_EQ(S(s), "\"a b\\\"c\\\\d\"");
    s.clear();
    s.appendQuoted("plain\\path");
    EXPECT_EQ(S(s), "plain\\path");
    s.clear();
    s.appendQuoted("it's");
    EXPECT_EQ(S(s), "\"it's\"");  // single quote itself not escaped
    s.clear();
    // A length of 1 takes only "a", which needs no quotes.
    s.appendQuoted("a b", 1);
    EXPECT_EQ(S(s), "a");

    UTString q;
    q.assignInQuotes("x\"y");
    EXPECT_EQ(S(q), "\"x\\\"y\"");
    // Empty text gives null, but with length 1 it gives a non-null empty string; length 0 gives
    // null.
    q.assignInQuotes("");
    EXPECT_TRUE(q.isNull());
    q.assignInQuotes("", 1);
    EXPECT_FALSE(q.isNull());
    EXPECT_EQ(q.length(), 0);
    q.assignInQuotes("abc", 0);
    EXPECT_TRUE(q.isNull());
}

TEST(UTString, FormattedText) {
    UTString s("old");
    s.printf("%d-%s", 7, "x");
    EXPECT_EQ(S(s), "7-x");
    s.appendPrintf("/%I64d/%I64x/%zu", i64(-5000000000LL), u64(0xABCDEF012345ULL), size_t(42));
    EXPECT_EQ(S(s), "7-x/-5000000000/abcdef012345/42");
    s.printf("a%cb", 0);  // the NUL character is dropped
    EXPECT_EQ(S(s), "ab");
    EXPECT_EQ(s.length(), 2);
    std::string big(5000, 'z');
    // A 5000-character argument must still come out whole.
    s.printf("[%s]", big.c_str());
    EXPECT_EQ(s.length(), 5002);
    EXPECT_EQ(S(s), "[" + big + "]");
}

TEST(UTString, ConcatenationAndExtend) {
    UTString a("foo"), b("bar"), e("");
    EXPECT_EQ(S(a + b), "foobar");
    EXPECT_EQ(S("<" + a), "<foo");
    EXPECT_EQ(S(a + ">"), "foo>");
    // Concatenating empty texts gives empty, not null; two null pointers give null.
    UTString empty = e + "";
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.length(), 0);
    UTString n;
    n.assignConcat(nullptr, nullptr);
    EXPECT_TRUE(n.isNull());

    UTString x("ab");
    // Adds 3 characters at the end, raises the length to 5, and returns where to write them.
    char* p = x.extend(3);
    std::memcpy(p, "cde", 3);
    EXPECT_EQ(S(x), "abcde");
    EXPECT_EQ(x.length(), 5);
}

TEST(UTString, EveryRepresentationIsFreedOnce) {
    AllocRecorder rec;
    {
        UTString a("abc");
        UTString b = a;
        b.append("def");
        UTString c = b.substr(1, 3);
        c.printf("%s%d", b.c_str(), 12345);
        UTString d;
        d = c;
        d.setCharAt(0, 'Q');
        UTString m(std::move(d));
        m.replace(0, 1, "zz");
        UTString w;
        a.wrapped(&w, 2, "-", "+");
    }
    // Blocks freed must equal blocks taken through copies, detaches, moves and wrapping.
    EXPECT_EQ(rec.count, rec.frees);
}

}  // namespace
