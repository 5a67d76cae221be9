// Option strings, trigger-position annotations and the path-prefix map.
#include "host/model/plugin_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_path.h"

namespace {

// Copies a string that the helpers allocate, then frees the original with gen_free. A null result
// becomes "<null>", which no expected string equals.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    gen_free(text);
    return s;
}

TEST(NormalizeOptionString, DropsCommentsAndWhiteSpace) {
    // With strip_all, every space, tab and newline goes. Without it, only white space before the
    // first option goes, and a comment runs from '%' to the end of its line. The space before a
    // trailing comment and that line's newline stay, while a whole comment line goes together with
    // its newline.
    struct Case {
        const char* text;
        bool strip_all;
        const char* expected;
    } cases[] = {
        {"a b\n% note\n:data", true, "ab:data"},
        {"  :data % c\n:trace", false, ":data \n:trace"},
        {"% whole line\n:a\n%another\n:b", false, ":a\n:b"},
        {"\t \n:a\t:b", false, ":a\t:b"},
        {":a\r\n:b", true, ":a\r:b"},            // a carriage return is not white
        {":a %c1\n%c2\n:b", false, ":a \n:b"},   // a comment line after a trailing one
        {":a %%c\n:b", true, ":a:b"},
        {"% unterminated", false, ""},
        {"", true, ""},
        {"100%", false, "100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(normalizeOptionString(c.text, c.strip_all)), c.expected) << c.text;
    // A null input gives null, not an empty string.
    EXPECT_EQ(normalizeOptionString(nullptr, true), nullptr);
}

TEST(HasOption, FindsWholeOptionsOnly) {
    // A match counts only when it ends the text or is followed by ':', '$' or '%'. Otherwise the
    // search goes on, so ":tracebuf=1:trace" still finds ":trace" at its second place.
    struct Case {
        const char* text;
        const char* option;
        bool expected;
    } cases[] = {
        {":data=off:trace", ":data=off", true},
        {":data=offset", ":data=off", false},
        {":trace", ":trace", true},
        {":trace$x", ":trace", true},
        {":trace%c", ":trace", true},
        {":traceX", ":trace", false},
        {":tracebuf=1:trace", ":trace", true},  // a later whole occurrence counts
        {":tracebuf=1:tracer", ":trace", false},
        {"", ":trace", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hasOption(c.text, c.option), c.expected) << c.text << " / " << c.option;
    // A null text or a null option gives false.
    EXPECT_FALSE(hasOption(nullptr, ":a"));
    EXPECT_FALSE(hasOption(":a", nullptr));
}

TEST(TriggerPosition, AnnotationIsCutOffAndReplaced) {
    // A writable array, because getTriggerPosition cuts the annotation off in place. The text then
    // ends before the newline that preceded the annotation.
    char text[] = ":data\n:trace\n%trigger_pos=42.500000";
    double pos = 0;
    EXPECT_TRUE(getTriggerPosition(text, &pos));
    EXPECT_DOUBLE_EQ(pos, 42.5);
    EXPECT_STREQ(text, ":data\n:trace");

    char plain[] = ":data\n:trace";
    // With no annotation the function returns false and leaves pos as it was.
    pos = -1;
    EXPECT_FALSE(getTriggerPosition(plain, &pos));
    EXPECT_STREQ(plain, ":data\n:trace");
    EXPECT_EQ(pos, -1);

    char garbage[] = ":a\n%trigger_pos=x";
    EXPECT_FALSE(getTriggerPosition(garbage, &pos));
    EXPECT_STREQ(garbage, ":a");  // the annotation goes even when unreadable
    EXPECT_FALSE(getTriggerPosition(nullptr, &pos));
    // A null text or a null pos gives false.
    EXPECT_FALSE(getTriggerPosition(text, nullptr));

    // The value is written with six decimals after a newline. An existing annotation is replaced
    // rather than added to.
    EXPECT_EQ(take(setTriggerPosition(":a", 10)), ":a\n%trigger_pos=10.000000");
    EXPECT_EQ(take(setTriggerPosition(":a\n%trigger_pos=3.000000", 75.25)), ":a\n%trigger_pos=75.250000");
    EXPECT_EQ(setTriggerPosition(nullptr, 1), nullptr);

    // Round trip.
    std::string set = take(setTriggerPosition(":x:y", 12.125));
    std::string copy = set;
    EXPECT_TRUE(getTriggerPosition(copy.data(), &pos));
    EXPECT_DOUBLE_EQ(pos, 12.125);
    EXPECT_STREQ(copy.c_str(), ":x:y");
}

TEST(PathMap, PrefixesApplyOnlyAtDirectoryBoundaries) {
    // A prefix applies only when the path continues past it with a separator, or when the prefix
    // itself ends in one. "/build" alone and "/buildx/a.c" do not match, while "/build/" does.
    // Backslashes count as separators, and the comparison is case-sensitive.
    struct Case {
        const char* path;
        const char* prefix;
        bool expected;
    } cases[] = {
        {"/build/src/a.c", "/build", true},  {"/build", "/build", false},   {"/buildx/a.c", "/build", false},
        {"/build/a.c", "/build/", true},     {"C:\\b\\a.c", "C:\\b", true}, {"/b/a.c", "/B", false},
        {"/build/", "/build", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TracePathMap::pathUnderPrefix(c.path, c.prefix), c.expected) << c.path << " / " << c.prefix;
}

TEST(PathMap, FirstApplyingPairRewritesThePath) {
    TracePathMap map;
    // "/build/sub" is added before "/build" because the pairs are tried in the order they were
    // added and the first match wins.
    map.add("/build/sub", "/mirror/sub");
    map.add("/build", "/home/user/src/");
    map.add("C:\\proj", "/work/proj");
    map.add("/rel", "relative\\dir");

    // Traces: "/build/other/x.elf" joins the target's trailing slash without doubling it, yet the
    // doubled slash of "/build//x.elf" stays doubled. A Windows-style source under an absolute
    // target gets forward slashes throughout.
    struct Case {
        const char* path;
        const char* expected;  // null: no mapping
    } cases[] = {
        {"/build/sub/x.elf", "/mirror/sub/x.elf"},
        {"/build/other/x.elf", "/home/user/src/other/x.elf"},
        {"/build//x.elf", "/home/user/src//x.elf"},
        {"C:\\proj\\bin\\x.elf", "/work/proj/bin/x.elf"},
        {"/rel/a\\b", "relative/dir/a/b"},
        {"/build", nullptr},
        {"/buildings/x", nullptr},
        {"/elsewhere/x", nullptr},
    };
    for (const Case& c : cases) {
        // out stays null when no pair applies.
        char* out = nullptr;
        bool mapped = map.mapPath(c.path, &out);
        EXPECT_EQ(mapped, c.expected != nullptr) << c.path;
        if (c.expected != nullptr) {
            EXPECT_EQ(take(out), c.expected) << c.path;
        } else {
            EXPECT_EQ(out, nullptr) << c.path;
        }
    }
}

TEST(PathMap, RelativeResultsTakeBackslashesOnlyUnderWindowsForms) {
    TracePathMap map;
    map.add("/src", "rel/dir");
    map.add("/home", "~/x");
    // With the separator set to a backslash, a relative target gets backslashes throughout. A
    // target starting with '~' keeps forward slashes.
    gen_path_set_separator('\\');
    char* out = nullptr;
    ASSERT_TRUE(map.mapPath("/src/a/b.c", &out));
    std::string windows = take(out);
    ASSERT_TRUE(map.mapPath("/home/a", &out));
    std::string home = take(out);
    // Restored before the checks so that later tests see the default '/'.
    gen_path_set_separator('/');
    EXPECT_EQ(windows, "rel\\dir\\a\\b.c");
    EXPECT_EQ(home, "~/x/a");
}

TEST(PathMap, CopiesAreDeepAndGrowthKeepsOrder) {
    TracePathMap map;
    char from[16], to[16];
    // After twelve adds the capacity has grown from 5 to 20. The entries keep the order they were
    // added in, since "/f11" is still entry 11.
    for (int i = 0; i < 12; ++i) {
        std::snprintf(from, sizeof(from), "/f%d", i);
        std::snprintf(to, sizeof(to), "/t%d", i);
        map.add(from, to);
        if (i == 0) {
            EXPECT_EQ(map.capacity, 5);
        }
    }
    EXPECT_EQ(map.capacity, 20);
    // The copy owns its own strings: its first pointer differs, and it still maps after the
    // original is cleared.
    TracePathMap copy(map);
    EXPECT_EQ(copy.count, 12);
    EXPECT_NE(copy.entries[0].from, map.entries[0].from);
    map.clear();
    EXPECT_EQ(map.count, 0);
    char* out = nullptr;
    EXPECT_FALSE(map.mapPath("/f11/x", &out));
    ASSERT_TRUE(copy.mapPath("/f11/x", &out));
    EXPECT_EQ(take(out), "/t11/x");
    // Assigning a map to itself keeps its twelve entries.
    copy.assign(copy);
    EXPECT_EQ(copy.count, 12);
    map = copy;
    EXPECT_STREQ(map.entries[11].to, "/t11");

    char path[] = "a\\b/c";
    // true turns every slash into a backslash, and false turns every backslash into a slash.
    TracePathMap::convertSlashes(path, true);
    EXPECT_STREQ(path, "a\\b\\c");
    TracePathMap::convertSlashes(path, false);
    EXPECT_STREQ(path, "a/b/c");
}

}  // namespace
