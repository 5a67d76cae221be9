/*
 * Tests for a growable text builder: its growth rule, its constructors, appending (including its
 * own text), handing over its storage, NUL-separated texts, quoting, trimming and erasing, and
 * printf-style formatting. A builder keeps a read position inside its storage. Skip moves it
 * forward, c_str and length describe the unread text from there, and copies and detach take only
 * that part. After most kinds of change, the tests use expectZeroTail to check that every byte
 * after the text, up to the end of the storage, is zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/gen_mem.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

// The builder's length bounds the copy, not the first NUL, so no byte of the builder's text is
// dropped.
std::string S(const UTStrBuf& b) { return std::string(b.c_str(), size_t(b.length())); }

// Every byte from the write position to the end of the storage is zero.
void expectZeroTail(const UTStrBuf& b) {
    // The scan starts at c_str, not storage, because after a skip the text begins part way into
    // the storage; the offset reported is from the storage's start.
    const char* end = b.storage() + b.capacity();
    for (const char* p = b.c_str() + b.length(); p < end; p++)
        ASSERT_EQ(*p, 0) << "offset " << (p - b.storage());
}

// Seven characters and their NUL fit the default capacity of 8; the eighth needs 9 bytes. The
// expected capacities fit doubling plus the appended count: 8*2+1 = 17, then 17*2+9 = 43 when nine
// more would need 18 bytes.
TEST(UTStrBuf, DefaultStorageAndGrowthByDoubling) {
    UTStrBuf b;
    EXPECT_EQ(b.capacity(), 8);
    for (int i = 0; i < 7; i++) b.appendChar(char('a' + i));
    EXPECT_EQ(b.capacity(), 8);
    b.appendChar('h');
    EXPECT_EQ(b.capacity(), 17);
    EXPECT_EQ(S(b), "abcdefgh");
    expectZeroTail(b);
    b.appendChar(0);  // ignored
    EXPECT_EQ(b.length(), 8);
    b.appendN("0123456789", 9);
    EXPECT_EQ(b.capacity(), 17 * 2 + 9);
    EXPECT_EQ(S(b), "abcdefgh012345678");
    expectZeroTail(b);
    b.reserve(100);
    EXPECT_GE(b.capacity(), 101);
    EXPECT_EQ(S(b), "abcdefgh012345678");
    expectZeroTail(b);
}

// The text constructors size the storage to the text plus its NUL: "hello" gives 6 and three
// characters give 4. A count past the text's NUL copies only up to it, and a negative count copies
// nothing.
TEST(UTStrBuf, ConstructorsSizeStorageExactly) {
    UTStrBuf a("hello");
    EXPECT_EQ(a.capacity(), 6);
    // The cast selects the text constructor.
    UTStrBuf n(static_cast<const char*>(nullptr));
    EXPECT_EQ(n.capacity(), 1);
    EXPECT_EQ(n.length(), 0);
    UTStrBuf p("hello", 3);
    EXPECT_EQ(S(p), "hel");
    EXPECT_EQ(p.capacity(), 4);
    UTStrBuf q("hi", 10);
    EXPECT_EQ(S(q), "hi");
    UTStrBuf neg("hi", -1);
    EXPECT_EQ(neg.length(), 0);
    UTStrBuf z(0);
    EXPECT_EQ(z.capacity(), 1);
    z.append("grows");
    EXPECT_EQ(S(z), "grows");

    a.skip(2);
    // After skip(2), only "llo" is copied, into storage of exactly 4 bytes.
    UTStrBuf c(a);  // the unread text only
    EXPECT_EQ(S(c), "llo");
    EXPECT_EQ(c.capacity(), 4);
    UTStrBuf d;
    d = a;
    EXPECT_EQ(S(d), "llo");
    UTStrBuf& self = d;
    // Assignment from itself, through a reference, keeps the text.
    d = self;
    EXPECT_EQ(S(d), "llo");
    UTStrBuf s(UTString("str"));
    EXPECT_EQ(S(s), "str");
    s.assign("other");
    EXPECT_EQ(S(s), "other");
}

TEST(UTStrBuf, AppendNCopiesAtMostTheText) {
    UTStrBuf b;
    b.appendN("ab", 10);
    EXPECT_EQ(S(b), "ab");
    b.appendN("cd", 0);
    b.appendN("cd", -3);
    b.appendN(nullptr, 2);
    EXPECT_EQ(S(b), "ab");
    // The source lies in the storage being appended to. Each call must still double the text, from
    // "ab" to 16 characters, even when the storage is replaced.
    b.append(b.c_str());  // the builder's own text, across a growth
    b.append(b.c_str());
    b.append(b.c_str());
    EXPECT_EQ(S(b), "abababababababab");
    expectZeroTail(b);
}

TEST(UTStrBuf, DetachHandsOverTheUnreadText) {
    UTStrBuf* b = new UTStrBuf("hello");
    b->skip(2);
    // With true, the builder itself is deleted, so b must not be used again. The text is released
    // through the allocator hooks' free function.
    char* text = b->detach(true);  // builder deleted
    EXPECT_STREQ(text, "llo");
    gen_alloc_hooks.free_fn(text);

    UTStrBuf c;
    c.append("xyz");
    char* t2 = c.detach();
    EXPECT_STREQ(t2, "xyz");
    gen_alloc_hooks.free_fn(t2);
}

TEST(UTStrBuf, NulSeparatedTexts) {
    UTStrBuf b;
    b.append("one");
    // The returned pointer is the NUL just written. It counts in the length (3+1+3 = 7), but c_str
    // stops at it, while find searches past it.
    char* nul = b.appendNul();
    b.append("two");
    EXPECT_EQ(nul, b.storage() + 3);
    EXPECT_STREQ(b.c_str(), "one");
    EXPECT_EQ(b.length(), 7);
    EXPECT_EQ(std::memcmp(b.storage(), "one\0two\0", 8), 0);
    EXPECT_EQ(b.find('t'), 4);
    EXPECT_EQ(b.find("two"), 4);
}

// appendQuoted leaves text without spaces, quotes or backslashes bare and wraps the rest in
// quotes, escaping backslash and quote. The count limits the text examined: "ab" stays bare, but
// "ab " gains quotes for its space.
TEST(UTStrBuf, QuotedForms) {
    struct Case {
        const char* text;
        int n;
        const char* quoted;  // appendQuoted
    } cases[] = {
        {"it's", -1, "\"it's\""},
        {"plain", -1, "plain"},
        {"a b\\c\"d", -1, "\"a b\\\\c\\\"d\""},
        {"ab cd", 2, "ab"},
        {"ab cd", 3, "\"ab \""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        UTStrBuf b;
        if (c.n < 0)
            b.appendQuoted(c.text);
        else
            b.appendQuoted(c.text, c.n);
        EXPECT_EQ(S(b), c.quoted) << c.text;
    }
    UTStrBuf b;
    b.appendInQuotes("x\\y");
    b.appendInQuotes("");
    b.appendInQuotes(nullptr);
    EXPECT_EQ(S(b), "\"x\\\\y\"\"\"");
    // The first three bytes of its own text are `"x\`, which come back escaped and quoted as
    // `"\"x\\"`.
    b.appendInQuotes(b.c_str(), 3);  // own text across a growth
    EXPECT_EQ(S(b), "\"x\\\\y\"\"\"\"\\\"x\\\\\"");
    EXPECT_FALSE(UTStrBuf::needsQuoting(nullptr));
    EXPECT_TRUE(UTStrBuf::needsQuoting("a\"", -1));
}

// In erase, offsets count from the read position. A count past the end is cut at the end, -1 means
// up to the end, other negative counts and offsets past the end do nothing.
TEST(UTStrBuf, ConsumingAndEditing) {
    UTStrBuf b(" \t hello world \t ");
    b.trimLeft();
    b.trimRight();
    EXPECT_EQ(S(b), "hello world");
    expectZeroTail(b);
    EXPECT_EQ(b.firstChar(), 'h');
    EXPECT_EQ(b.lastChar(), 'd');
    b.skipOne();
    b.chop();
    EXPECT_EQ(S(b), "ello worl");
    b.erase(4, 1);
    EXPECT_EQ(S(b), "elloworl");
    expectZeroTail(b);
    b.erase(4, 99);
    EXPECT_EQ(S(b), "ello");
    b.erase(1, -2);  // negative other than -1: nothing
    b.erase(9, 1);
    EXPECT_EQ(S(b), "ello");
    b.erase(2, -1);
    EXPECT_EQ(S(b), "el");
    expectZeroTail(b);
    b.skip(10);
    EXPECT_EQ(b.length(), 0);
    EXPECT_EQ(b.firstChar(), 0);
    EXPECT_EQ(b.lastChar(), 0);
    b.skipOne();
    b.chop();
    EXPECT_EQ(b.length(), 0);

    UTStrBuf blanks(" \t  ");
    blanks.trimRight();
    EXPECT_EQ(blanks.length(), 0);

    UTStrBuf h("hello");
    EXPECT_EQ(S(h.substr(1, 3)), "ell");
    EXPECT_EQ(S(h.substr(2)), "llo");
    EXPECT_EQ(S(h.substr(0, 99)), "hello");
    EXPECT_EQ(h.substr(5, 1).length(), 0);
    // An empty result from the end of the text still gets the default capacity of 8.
    EXPECT_EQ(h.substr(5, 1).capacity(), 8);
    char out[8] = {};
    // copyTo takes a count and a start: -1 copies the rest from offset 1, four bytes; the return
    // is the number copied.
    EXPECT_EQ(h.copyTo(out, -1, 1), 4);
    EXPECT_EQ(std::string(out, 4), "ello");
    EXPECT_EQ(h.copyTo(out, 2, 0), 2);
    EXPECT_EQ(h.find('l', 3), 3);
    EXPECT_EQ(h.find('z'), -1);
    EXPECT_EQ(h.find("lo"), 3);
    EXPECT_EQ(h.find("hello!"), -1);
    h.clear();
    EXPECT_EQ(h.length(), 0);
    expectZeroTail(h);
}

// printf appends to the existing text rather than replacing it.
TEST(UTStrBuf, Formatting) {
    UTStrBuf b;
    b.printf("%d-%s", 7, "x");
    b.printf("|%I64u|%#zx", u64(18446744073709551615ULL), size_t(255));
    EXPECT_EQ(S(b), "7-x|18446744073709551615|0xff");
    b.clear();
    b.printf("a%cb", 0);  // the NUL is dropped
    EXPECT_EQ(S(b), "ab");
    b.printf(nullptr);
    EXPECT_EQ(S(b), "ab");
    // An argument that is the builder's own text, with and without growth.
    b.printf("%s%s", b.c_str(), b.c_str());
    EXPECT_EQ(S(b), "ababab");
    std::string big(3000, 'q');
    b.printf("%s", big.c_str());
    EXPECT_EQ(S(b), "ababab" + big);
    expectZeroTail(b);
    // The sink returns the count of characters taken, 1, or -1 when it has no builder.
    EXPECT_EQ(UTStrBuf::formatSink(nullptr, 'x'), -1);
    UTStrBuf s;
    EXPECT_EQ(UTStrBuf::formatSink(&s, 'x'), 1);
    EXPECT_EQ(S(s), "x");
}

}  // namespace
