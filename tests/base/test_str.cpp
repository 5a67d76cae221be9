// String functions: null rules, comparisons, searches, tokenizers,
// concatenation, URLs, wildcard matching, word parsing, classes and hashes.
#include "base/gen_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/gen_mem.h"

namespace {

// Takes ownership of a returned string and gives it back as a comparable
// value ("<null>" for null).
std::string take(char* s) {
    // Releases with gen_delete, so every string passed in must come from the library's allocator.
    if (s == nullptr) return "<null>";
    std::string v(s);
    gen_delete(s);
    return v;
}

// Short alias so that null arguments fit in the tables.
const char* N = nullptr;

}  // namespace

TEST(StrCompare, NullRulesTable) {
    struct Case {
        const char* name;
        int got;
        int expected;
    } cases[] = {
        {"streq null null", gen_streq(N, N), 1},
        {"streq null empty", gen_streq(N, ""), 0},
        {"streq equal", gen_streq("ab", "ab"), 1},
        {"strieq folded", gen_strieq("AbC", "aBc"), 1},
        {"strieq null", gen_strieq("a", N), 0},
        {"strneq n=0", gen_strneq("abc", "xyz", 0), 1},
        {"strneq prefix", gen_strneq("abcd", "abce", 3), 1},
        {"strneq differ", gen_strneq("abcd", "abce", 4), 0},
        {"strneq end together", gen_strneq("ab", "ab", 10), 1},
        {"strneq one ends", gen_strneq("ab", "abc", 10), 0},
        {"strneq negative whole", gen_strneq("abc", "abd", -1), 0},
        {"strneq null", gen_strneq(N, "a", 0), 0},
        {"strnieq", gen_strnieq("ABx", "aby", 2), 1},
        {"strcmp null as empty", gen_strcmp(N, ""), 0},
        {"strcmp unsigned", gen_strcmp("\x80", "a") > 0, 1},
        {"stricmp equal folded", gen_stricmp("HeLLo", "hello"), 0},
        {"stricmp shorter smaller", gen_stricmp("ab", "abc"), -1},
        {"stricmp longer bigger", gen_stricmp("abc", N), 1},
        {"stricmp signed", gen_stricmp("\x80", "a"), -1},
        {"stricmp folds before compare", gen_stricmp("B", "a"), 1},
        {"strncmp n<=0", gen_strncmp("a", "b", 0), 0},
        {"strncmp within n", gen_strncmp("abX", "abY", 2), 0},
        {"strncmp sign only", gen_strncmp("a", "z", 1), -1},
        {"strncmp signed bytes", gen_strncmp("\x80", "a", 1), -1},
        {"strncmp case", gen_strncmp("a", "A", 1), 1},
        {"strnicmp", gen_strnicmp("abcD", "ABCe", 4), -1},
        {"strnicmp null", gen_strnicmp(N, "", 5), 0},
    };
    // The table fixes these rules. For streq, two nulls are equal but null differs from "", while
    // strcmp treats null as "". strcmp compares bytes unsigned (0x80 above 'a'), while stricmp and
    // strncmp compare them signed (0x80 below 'a'). stricmp folds case before comparing, so "B" >
    // "a" although 'B' < 'a'. strneq is true for n = 0, and a negative n compares whole strings.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(StrSearch, PrefixSuffixAndFind) {
    struct Case {
        const char* name;
        int got;
        int expected;
    } cases[] = {
        {"prefix null null", gen_strprefix(N, N), 1},
        {"prefix null text", gen_strprefix(N, "a"), 0},
        {"prefix empty", gen_strprefix("abc", ""), 1},
        {"prefix longer than text", gen_strprefix("ab", "abc"), 0},
        {"prefix yes", gen_strprefix("abc", "ab"), 1},
        {"nprefix limits prefix", gen_strnprefix("abX", "abc", 2), 1},
        {"nprefix full", gen_strnprefix("abX", "abc", 3), 0},
        {"prefix nocase", gen_strprefix_nocase("HELLO", "he"), 1},
        {"nprefix nocase", gen_strnprefix_nocase("HEx", "hey", 2), 1},
        {"prefix case", gen_strprefix("HELLO", "he"), 0},
        {"suffix null suffix", gen_strsuffix(N, N), 1},
        {"suffix null text", gen_strsuffix(N, "a"), 0},
        {"suffix longer", gen_strsuffix("c", "abc"), 0},
        {"suffix yes", gen_strsuffix("file.cpp", ".cpp"), 1},
        {"suffix no", gen_strsuffix("file.cpp", ".CPP"), 0},
    };
    // Arguments are the text first, then the prefix or suffix. A null text matches only a null
    // prefix or suffix. The nprefix forms compare only the first n characters of the prefix.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    const char* text = "abcABCabc";
    EXPECT_EQ(gen_strstr(text, "bc"), text + 1);
    // Empty needles differ by function: strstr gives null, and stristr gives the start of the text
    // unless the text is empty too. strrstr gives the end of the text, text + 9.
    EXPECT_EQ(gen_strstr(text, ""), nullptr);
    EXPECT_EQ(gen_strstr(text, "zz"), nullptr);
    EXPECT_EQ(gen_strstr(N, "a"), nullptr);
    EXPECT_EQ(gen_stristr(text, "CA"), text + 2);
    EXPECT_EQ(gen_stristr(text, ""), text);
    EXPECT_EQ(gen_stristr("", ""), nullptr);
    EXPECT_EQ(gen_stristr(text, N), nullptr);
    EXPECT_EQ(gen_strrstr(text, "abc"), text + 6);
    EXPECT_EQ(gen_strrstr(text, ""), text + 9);
    EXPECT_EQ(gen_strrstr(text, "abcd"), nullptr);
    EXPECT_EQ(gen_strristr(text, "ABC"), text + 6);
    // Both "cAB" at offset 2 and "Cab" at offset 5 match without regard to case; searching from
    // the right returns 5.
    EXPECT_EQ(gen_strristr(text, "cab"), text + 5);
    EXPECT_EQ(gen_strrstr("ab", "abc"), nullptr);  // needle longer than text
}

TEST(StrTokenize, StrtokAndStrsep) {
    char text[] = ",,a,b";
    // Seeded with a non-null value, so the test can see whether the call overwrites it.
    char* next = reinterpret_cast<char*>(1);
    // Leading delimiters are skipped and the comma after "a" is cut, so next points at "b". After
    // the last token, next becomes null.
    char* tok = gen_strtok_r(text, ",", &next);
    EXPECT_STREQ(tok, "a");
    EXPECT_STREQ(next, "b");
    tok = gen_strtok_r(next, ",", &next);
    EXPECT_STREQ(tok, "b");
    EXPECT_EQ(next, nullptr);
    char* untouched = text;
    // A null text returns null and leaves the position untouched.
    EXPECT_EQ(gen_strtok_r(nullptr, ",", &untouched), nullptr);
    EXPECT_EQ(untouched, text);

    char only_delims[] = ",,,";
    EXPECT_EQ(gen_strtok_r(only_delims, ",", &next), nullptr);
    EXPECT_EQ(next, nullptr);
    char no_delims[] = "a,b";
    // A null delimiter set returns the whole text as one token and sets next to null.
    EXPECT_STREQ(gen_strtok_r(no_delims, nullptr, &next), "a,b");
    EXPECT_EQ(next, nullptr);

    char sep_text[] = ",a";
    // strsep does not skip delimiters, so the leading comma yields an empty token.
    tok = gen_strsep(sep_text, ",", &next);
    EXPECT_STREQ(tok, "");  // empty token, no skipping
    EXPECT_STREQ(next, "a");
    tok = gen_strsep(next, ",", &next);
    EXPECT_STREQ(tok, "a");
    EXPECT_EQ(next, nullptr);
    char empty[] = "";
    untouched = text;
    EXPECT_EQ(gen_strsep(empty, ",", &untouched), nullptr);
    EXPECT_EQ(untouched, text);
    char any[] = "x";
    // Unlike strtok_r, a null delimiter set here returns null and also clears the position.
    EXPECT_EQ(gen_strsep(any, nullptr, &untouched), nullptr);
    EXPECT_EQ(untouched, nullptr);
}

TEST(StrDup, CopiesAndSlots) {
    EXPECT_EQ(take(gen_strdup(N)), "<null>");
    EXPECT_EQ(take(gen_strdup("abc")), "abc");
    EXPECT_EQ(take(gen_strndup("abcdef", 3)), "abc");
    EXPECT_EQ(take(gen_strndup("ab", 10)), "ab");
    EXPECT_EQ(take(gen_strndup("ab", 0)), "");
    // A negative length gives null, while a length of 0 gives an empty copy.
    EXPECT_EQ(take(gen_strndup("ab", -1)), "<null>");
    EXPECT_EQ(take(gen_strndup(N, 3)), "<null>");
    // Only ASCII letters change case; the high byte passes through.
    EXPECT_EQ(take(gen_strdup_lower("AbC-1\xC4")), "abc-1\xC4");
    EXPECT_EQ(take(gen_strdup_upper("aBc-1z")), "ABC-1Z");
    EXPECT_EQ(take(gen_strdup_upper(N)), "<null>");

    char* slot = gen_strdup("old");
    slot = gen_strdup_free(slot, "new");
    EXPECT_STREQ(slot, "new");
    // The old string is also the source here, and the result is still its first two characters.
    slot = gen_strndup_free(slot, slot, 2);  // the argument may be the old string
    EXPECT_STREQ(slot, "ne");
    char* same = slot;
    // Setting the slot to its own pointer keeps the same allocation.
    gen_strset(&slot, slot);  // the very pointer: nothing changes
    EXPECT_EQ(slot, same);
    gen_strset(&slot, "set");
    EXPECT_STREQ(slot, "set");
    // The source points inside the slot's own string, and the new value is "e".
    gen_strnset(&slot, slot + 1, 1);
    EXPECT_STREQ(slot, "e");
    // Setting null releases the string and leaves the slot null.
    gen_strset(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
}

TEST(StrConcat, NullAndEmptyPartsTable) {
    struct Case {
        const char* name;
        char* got;
        const char* expected;
    } cases[] = {
        {"cat2 empty+null", gen_strcat2("", N), "<null>"},
        {"cat2 empty+empty", gen_strcat2("", ""), ""},
        {"cat2 null+b", gen_strcat2(N, "b"), "b"},
        {"cat2 a+null", gen_strcat2("a", N), "a"},
        {"cat2 a+b", gen_strcat2("a", "b"), "ab"},
        {"ncat2 null a", gen_strncat2(N, "bcd", 2), "bc"},
        {"ncat2 n<=0", gen_strncat2("a", "bcd", 0), "a"},
        {"ncat2 cut", gen_strncat2("a", "bcd", 2), "abc"},
        {"ncat2 short b", gen_strncat2("a", "b", 5), "ab"},
        {"cat3 null middle", gen_strcat3("a", N, "c"), "ac"},
        {"cat3 null first", gen_strcat3(N, "b", "c"), "bc"},
        {"cat3 null last", gen_strcat3("a", "b", N), "ab"},
        {"cat3 empty middle", gen_strcat3("a", "", "c"), "ac"},
        {"cat3 all null", gen_strcat3(N, N, N), "<null>"},
        {"join", gen_strjoin_char("a", '/', "b"), "a/b"},
        {"join null a", gen_strjoin_char(N, '/', "b"), "b"},
        {"join nul sep", gen_strjoin_char("a", '\0', "b"), "ab"},
        {"join null b", gen_strjoin_char("a", '/', N), "a"},
        {"join empty b", gen_strjoin_char("a", '/', ""), "a/"},
        {"cat4", gen_strcat4("a", N, "c", "d"), "acd"},
        {"cat5 all null", gen_strcat5(N, N, N, N, N), ""},
        {"cat6", gen_strcat6("1", "2", "3", "4", "5", "6"), "123456"},
        {"cat7", gen_strcat7("1", "2", N, "4", "5", "6", "7"), "124567"},
        {"cat8", gen_strcat8("1", "2", "3", "4", "5", "6", "7", "8"), "12345678"},
        {"cat9", gen_strcat9("1", "2", "3", "4", "5", "6", "7", "8", "9"), "123456789"},
        {"cat_int", gen_strcat_int("n", -12), "n-12"},
        {"cat_int null", gen_strcat_int(N, 7), "7"},
        {"join_int min", gen_strjoin_char_int("v", '=', INT32_MIN), "v=-2147483648"},
        {"join_int max", gen_strjoin_char_int("v", ':', INT32_MAX), "v:2147483647"},
        {"join_int neg", gen_strjoin_char_int("v", '=', -1), "v=-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(take(c.got), c.expected) << c.name;
}

namespace {
// Counts calls through the free hook that the test below installs.
int releases = 0;
void counting_free(void* block) {
    ++releases;
    gen_free(block);
}
}  // namespace

TEST(StrConcat, FreeFormsReleaseFirstAfterBuilding) {
    gen_free_fn_t saved = gen_alloc_hooks.free_fn;
    gen_alloc_hooks.free_fn = counting_free;
    releases = 0;
    // No test macros while the hook counts: they allocate and release too.
    char* a = gen_strdup("ab");
    // The result must be built before the old first part is released, since here that part is also
    // the second part: "ab" doubled gives "abab".
    a = gen_strcat2_free(a, a);  // the first argument may also be a part
    std::string doubled = a;
    a = gen_strncat2_free(a, "xyz", 1);
    a = gen_strcat3_free(a, a, "-");
    a = gen_strjoin_char_free(a, '/', "j");
    a = gen_strcat4_free(a, "1", N, "2");
    a = gen_strcat5_free(a, "", "", "", "3");
    a = gen_strcat6_free(a, N, N, N, N, "4");
    a = gen_strcat7_free(a, N, N, N, N, N, "5");
    a = gen_strcat8_free(a, N, N, N, N, N, N, "6");
    a = gen_strcat9_free(a, N, N, N, N, N, N, N, "7");
    a = gen_strcat_int_free(a, 8);
    a = gen_strjoin_char_int_free(a, ',', 9);
    // Each of the 12 calls in the chain releases its old first argument once, so releases reaches
    // 12. Trace: abab, ababx, then ababx twice with "-", then "/j", "12", "3" and so on up to
    // ",9".
    int after_chain = releases;
    char* none = gen_strcat2_free(nullptr, "x");  // a null first part is not released
    int after_null = releases;
    gen_alloc_hooks.free_fn = saved;
    EXPECT_EQ(doubled, "abab");
    EXPECT_EQ(std::string(a), "ababxababx-/j12345678,9");
    EXPECT_EQ(after_chain, 12);
    EXPECT_EQ(after_null, 12);
    gen_delete(a);
    gen_delete(none);
}

TEST(StrClasses, CharacterClassesAndStringTests) {
    // The expectations pin down the sets. isspace includes '\f' but not '\v'. Separators include
    // 127 and high bytes such as 0xC3. Word characters include '$' and high bytes but not '_'.
    EXPECT_TRUE(gen_isspace('\f'));
    EXPECT_FALSE(gen_isspace('\v'));
    EXPECT_TRUE(gen_isalnum('z') && gen_isalnum('7'));
    EXPECT_FALSE(gen_isalnum('_'));
    EXPECT_FALSE(gen_isupper('a'));
    EXPECT_TRUE(gen_isblank('\t'));
    EXPECT_FALSE(gen_isblank('\n'));
    EXPECT_TRUE(gen_is_separator_char(' '));
    EXPECT_TRUE(gen_is_separator_char(';'));
    EXPECT_TRUE(gen_is_separator_char(static_cast<signed char>(0xC3)));
    EXPECT_TRUE(gen_is_separator_char(127));
    EXPECT_FALSE(gen_is_separator_char('!'));
    EXPECT_TRUE(gen_is_path_sep('\\') && gen_is_path_sep('/'));
    EXPECT_TRUE(gen_is_word_char('$'));
    EXPECT_TRUE(gen_is_word_char(static_cast<signed char>(0x80)));
    EXPECT_FALSE(gen_is_word_char('_'));
    EXPECT_EQ(gen_is_white_class('\n'), 2);
    EXPECT_EQ(gen_is_white_class('\r'), 0);
    for (char c : std::string("=><:!+-*/|&")) EXPECT_EQ(gen_is_operator_class(c), 9) << c;
    EXPECT_EQ(gen_is_operator_class('%'), 0);
    EXPECT_EQ(gen_is_operator_class('\0'), 0);
    EXPECT_EQ(gen_char_class('_'), 0);
    EXPECT_EQ(gen_char_class(static_cast<signed char>(0xE9)), 0);
    EXPECT_EQ(gen_char_class(' '), 2);
    EXPECT_EQ(gen_char_class('\0'), -1);
    EXPECT_EQ(gen_char_class('.'), 3);

    EXPECT_EQ(gen_isblankstr(N), 0);
    EXPECT_EQ(gen_isblankstr(""), 1);
    EXPECT_EQ(gen_isblankstr(" \t "), 1);
    EXPECT_EQ(gen_isblankstr(" \n"), 0);
    EXPECT_EQ(gen_utf8_bom_len("\xEF\xBB\xBFx"), 3);
    EXPECT_EQ(gen_utf8_bom_len("\xEF\xBB"), 0);
    EXPECT_EQ(gen_utf8_bom_len(N), 0);
    EXPECT_EQ(gen_strlen("hello"), 5);
    // The expectations give 0 when all letters are upper case, 1 when all are lower case, 2 for
    // mixed case, and 3 for no letters or null; digits do not count.
    EXPECT_EQ(gen_str_case_kind("A1b"), 2);
    EXPECT_EQ(gen_str_case_kind("123"), 3);
    EXPECT_EQ(gen_str_case_kind(N), 3);
    EXPECT_EQ(gen_str_case_kind("AB1"), 0);
    EXPECT_EQ(gen_str_case_kind("ab1"), 1);

    struct Quote {
        const char* text;
        int expected;
    } quotes[] = {
        {"", '"'},         {"plain", 0},         {"a b", '"'},     {"a(b", '"'},    {"x;y", '"'},
        {"say\"hi", '\''}, {"it's", '"'},        {"a'b\"c", 0},    {"`cmd x`", 0},  {"a\tb", '"'},
        {"'a b'", '"'},
    };
    // The expected quote is '"' for empty text or text with a space, tab, parenthesis or
    // semicolon, and also for an apostrophe or a text already in single quotes. It is '\'' when
    // the text holds a double quote, and 0 for plain words, text with both quote kinds, or
    // backticks.
    for (const Quote& q : quotes) EXPECT_EQ(gen_shell_quote_char(q.text), q.expected) << q.text;
}

TEST(StrUrl, Parts) {
    // A ':' or '/' anywhere before "://" means the text is not a URL, as the two rejected cases
    // show.
    EXPECT_EQ(gen_is_url("x://y/z"), 1);
    EXPECT_EQ(gen_is_url("c:/x://y"), 0);
    EXPECT_EQ(gen_is_url("a/b://c"), 0);
    EXPECT_EQ(gen_is_url("plain"), 0);
    EXPECT_EQ(gen_is_url(N), 0);

    u64 length = 99;
    const char* url = "http://host:80/path/x";
    // The host part points into the URL just past "://" and runs up to the next '/', here 7
    // characters for "host:80". Host and scheme are returned as new copies, while the path is a
    // pointer into the URL.
    EXPECT_EQ(gen_url_host_part(url, &length), url + 7);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(take(gen_url_host(url)), "host:80");
    EXPECT_STREQ(gen_url_path(url), "/path/x");
    EXPECT_EQ(take(gen_url_scheme(url)), "http");
    const char* bare = "file://server";
    // Without a path, the result is the empty tail at the end of the text rather than null.
    EXPECT_EQ(gen_url_path(bare), bare + std::strlen(bare));
    EXPECT_EQ(take(gen_url_host(bare)), "server");
    EXPECT_EQ(gen_url_host_part("no url", &length), nullptr);
    EXPECT_EQ(take(gen_url_host("no url")), "<null>");
    EXPECT_EQ(gen_url_path("no url"), nullptr);
    EXPECT_EQ(take(gen_url_scheme("no url")), "<null>");
}

TEST(StrWildmatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        int length;
        int case_sensitive;
        int expected;
    } cases[] = {
        {"a*c", "abbc", 4, 1, 1},
        {"a*c", "abbcd", 4, 1, 1},  // only the first length characters count
        {"a*c", "abbcd", 5, 1, 0},
        {"ABC", "abc", 3, 0, 1},
        {"ABC", "abc", 3, 1, 0},
        {"1@", "1`", 2, 0, 0},  // only letters fold
        {"a?c", "axc", 3, 1, 1},
        {"a?c", "ac", 2, 1, 0},
        {"*", "", 0, 1, 1},
        {"", "", 0, 1, 1},
        {"", "a", 1, 1, 0},
        {"a", "", 0, 1, 0},
        {"*c", "*bc", 3, 1, 1},  // a '*' facing a literal '*' still backtracks
        {"*a*", "*xyz", 4, 1, 0},
        {"**b", "aab", 3, 1, 1},
        {"a*b*c", "aXbYbZc", 7, 1, 1},
        {"a*b*c", "aXbYbZ", 6, 1, 0},
        {"*.CPP", "main.cpp", 8, 0, 1},
        {"?", "*", 1, 1, 1},
        {"a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 40, 1, 0},
    };
    // The last case has seven stars and 40 a's but no b, so every way of spreading the text over
    // the stars must be rejected before 0 comes back.
    for (const Case& c : cases) {
        EXPECT_EQ(gen_wildmatch(c.pattern, c.text, c.length, c.case_sensitive), c.expected)
            << c.pattern << " vs " << c.text << " len " << c.length;
    }
}

TEST(StrParseWord, Table) {
    struct Case {
        const char* text;
        const char* word;
        const char* rest;  // null: the text ended
    } cases[] = {
        {"cmd arg1 arg2", "cmd", "arg1 arg2"},
        {"single", "single", nullptr},
        {"\"a b\" c", "a b", "c"},
        {"\"", "", nullptr},
        {"\"\"", "", nullptr},
        {"x\"a b\"y z", "x\"a b\"y", "z"},
        {"a\\\"b c", "a\\\"b", "c"},  // escaped quote does not toggle; backslash stays
        {"\\\\ x", "\\\\", "x"},
        {"\"\"\"q\"\"\" r", "\"q\"", "r"},  // outer quotes off, then the copy's own quotes
        {" lead", "", "lead"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        char* word = nullptr;
        // Seeded with a non-null value, so a null rest must come from the call.
        char* rest = reinterpret_cast<char*>(1);
        gen_parse_word(c.text, &word, &rest);
        EXPECT_EQ(take(word), c.word) << c.text;
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.text;
        } else {
            EXPECT_STREQ(rest, c.rest) << c.text;
        }
    }
}

TEST(StrCharClassInContext, Table) {
    struct Case {
        char previous, c, next;
        int escapes, comments, expected;
    } cases[] = {
        {'a', '\0', 'b', 1, 1, 0},  {'\\', 'a', 'b', 1, 1, 8}, {'x', '\\', 'y', 0, 1, 13},
        {' ', '_', ' ', 0, 0, 1},   {' ', '$', ' ', 0, 0, 1},  {'a', '\t', 'b', 0, 0, 2},
        {'a', '-', 'b', 0, 0, 9},   {'*', '/', 'a', 0, 0, 13}, {'a', '/', '*', 0, 1, 10},
        {'/', '*', 'a', 0, 1, 10},  {'a', '*', 'b', 0, 1, 13}, {'a', '\'', 's', 0, 0, 1},
        {' ', '\'', 's', 0, 0, 13}, {'a', ';', 'b', 0, 0, 3},  {'a', ',', 'b', 0, 0, 4},
        {'f', '(', ')', 0, 0, 12},  {'(', ')', ' ', 0, 0, 12}, {'f', '(', 'x', 0, 0, 5},
        {'(', '+', 'x', 0, 0, 5},   {' ', '{', '}', 0, 0, 12}, {' ', '{', 'a', 0, 0, 6},
        {' ', '[', ']', 0, 0, 12},  {' ', ']', ' ', 0, 0, 13}, {'[', '.', ' ', 0, 0, 7},
        {'a', '.', 'b', 0, 0, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gen_char_class_in_context(c.previous, c.c, c.next, c.escapes, c.comments), c.expected)
            << "'" << c.previous << c.c << c.next << "'";
    }
}

TEST(StrHash, Hash9) {
    // Reference computed by the documented steps for a short text.
    const u32 table[16] = {0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0, 0x66999966, 0xCC3333CC,
                           0xAA5555AA, 0x00FFFF00, 0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0,
                           0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF};
    // For each byte: sign-extend it, XOR it with the table entry picked by h % 16, add that to a,
    // and add a to h. The top bit is cleared at the end.
    auto reference = [&](const std::string& s) {
        u32 h = 0, a = 0;
        for (char ch : s) {
            a += static_cast<u32>(static_cast<i32>(static_cast<signed char>(ch))) ^ table[h % 16];
            h += a;
        }
        return h & 0x7FFFFFFF;
    };
    EXPECT_EQ(gen_str_hash9("", 0), 0u);
    EXPECT_EQ(gen_str_hash9("abc", 3), reference("abc"));
    // Both high bytes are negative as signed char, so sign extension changes the sums.
    EXPECT_EQ(gen_str_hash9("\xF0\x80z", 3), reference("\xF0\x80z"));  // signed bytes
    EXPECT_LT(gen_str_hash9("abcdefghi", 9), 0x80000000u);

    // Long texts sample nine positions: 0,1,2, half-1..half+1, the last three.
    const char* ten = "0123456789";
    // With length 10 the half is 5, so the sampled positions are 0, 1, 2, 4, 5, 6, 7, 8 and 9.
    // Position 3 is skipped, and the sampled text is "012456789".
    EXPECT_EQ(gen_str_hash9(ten, 10), gen_str_hash9("0124456789", 10));  // position 3 unsampled
    EXPECT_NE(gen_str_hash9(ten, 10), gen_str_hash9("0123457789", 10));  // position 5 sampled
    EXPECT_EQ(gen_str_hash9(ten, 10), reference("012456789"));

    // The padded form uses every character and pads short texts to nine.
    EXPECT_EQ(gen_str_hash9_padded("abc", 3), gen_str_hash9("abc      ", 9));
    EXPECT_EQ(gen_str_hash9_padded("", 0), reference("         "));
    EXPECT_EQ(gen_str_hash9_padded(ten, 10), reference(ten));
}
