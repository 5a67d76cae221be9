// The prefix map beside the view-path layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_viewpath.h"

namespace {

// Frees a returned char* with gen_delete at scope end; a null result reads as "<null>".
struct Owned {
    char* p;
    explicit Owned(char* s) : p(s) {}
    ~Owned() { gen_delete(p); }
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

class PrefixMapTest : public ::testing::Test {
protected:
    // Freeing the map and resetting the separator keeps entries and the '\\' form from carrying
    // into the next test.
    void TearDown() override {
        gen_vp_free_prefix_map();
        gen_path_set_separator('/');
    }
    // Gives the rest of path after the matching entry, or "<null>"; index receives the entry's
    // position.
    static std::string lookup(const char* path, int* index) {
        return Owned(gen_vp_prefix_lookup(path, index)).str();
    }
    // Copies n entries of a map returned by the layer and releases it with gen_delete.
    static std::vector<int> map_of(int* map, int n) {
        std::vector<int> v(map, map + n);
        gen_delete(map);
        return v;
    }
};

TEST_F(PrefixMapTest, DriveEntriesCompareWithoutCase) {
    gen_path_set_separator('\\');
    ASSERT_EQ(gen_vp_set_prefix_map("C:\\Work\\", false), 1);
    // index starts at 7 so that a match is seen to write 0 and a miss to write -1.
    int index = 7;
    EXPECT_EQ(lookup("c:\\work\\src\\a.c", &index), "src\\a.c");
    EXPECT_EQ(index, 0);
    // "Workshop" only shares the entry's letters; a match must end at a separator. The entry
    // itself, even with doubled trailing separators, gives ".".
    EXPECT_EQ(lookup("C:\\Workshop\\a.c", &index), "<null>");
    EXPECT_EQ(index, -1);
    EXPECT_EQ(lookup("C:\\Work", &index), ".");
    EXPECT_EQ(lookup("C:\\Work\\\\", &index), ".");
}

TEST_F(PrefixMapTest, OtherEntriesCompareByteForByte) {
    ASSERT_EQ(gen_vp_set_prefix_map("/proj;/other/", false), 2);
    int index = 0;
    // Without a drive, "/PROJ" differs from "/proj"; doubled separators after a prefix are
    // skipped.
    EXPECT_EQ(lookup("/PROJ/x", &index), "<null>");
    EXPECT_EQ(lookup("/proj//x/y", &index), "x/y");
    EXPECT_EQ(index, 0);
    EXPECT_EQ(lookup("/other/z", &index), "z");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(lookup(nullptr, &index), "<null>");
}

TEST_F(PrefixMapTest, RelativePathsAndSpelledForms) {
    std::string cwd = gen_getcwd();
    // Resolved entries: relative lookups are taken from the working directory.
    ASSERT_EQ(gen_vp_set_prefix_map("sub,/tmp/../tmp/q", true), 2);
    char** resolved = nullptr;
    char** spelled = nullptr;
    ASSERT_EQ(gen_vp_get_prefix_map(&resolved, &spelled), 2);
    EXPECT_EQ(std::string(resolved[0]), cwd + "/sub");
    EXPECT_EQ(spelled[0], nullptr);
    EXPECT_EQ(std::string(resolved[1]), "/tmp/q");
    EXPECT_EQ(std::string(spelled[1]), "/tmp/../tmp/q");
    EXPECT_EQ(resolved[2], nullptr);
    int index = 0;
    EXPECT_EQ(lookup("sub/x", &index), "x");
    // The spelled form matches as well, naming entry 1.
    EXPECT_EQ(lookup("/tmp/../tmp/q/z", &index), "z");
    EXPECT_EQ(index, 1);

    // Entries stored as written: relative paths are looked up as given,
    // unless the caller says otherwise.
    gen_vp_add_prefix_map("sub", false, false, nullptr, nullptr);
    EXPECT_EQ(lookup("sub/x", &index), "x");
    char** r = nullptr;
    gen_vp_get_prefix_map(&r, nullptr);
    EXPECT_EQ(Owned(gen_vp_prefix_lookup_in("sub/x", &index, r, nullptr, 1, 0)).str(), "<null>");
}

TEST_F(PrefixMapTest, IndexMapsOfAddedLists) {
    int* map = nullptr;
    int n = 0;
    // In the map, -1 marks an entry newly added and -2 the empty name between ";;", so three names
    // yield two entries.
    EXPECT_EQ(gen_vp_add_prefix_map("a;;b", false, false, &map, &n), 2);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(map_of(map, n), (std::vector<int>{-1, -2, -1}));

    // Appending finds entries already present.
    EXPECT_EQ(gen_vp_add_prefix_map("b,c", false, true, &map, &n), 1);
    EXPECT_EQ(map_of(map, n), (std::vector<int>{1, -1}));
    EXPECT_EQ(gen_vp_get_prefix_map(nullptr, nullptr), 3);

    // Case decides sameness only under the Windows path forms.
    EXPECT_EQ(gen_vp_add_prefix_map("a;A", false, false, &map, &n), 2);
    EXPECT_EQ(map_of(map, n), (std::vector<int>{-1, -1}));
    gen_path_set_separator('\\');
    EXPECT_EQ(gen_vp_add_prefix_map("a;A", false, false, &map, &n), 1);
    EXPECT_EQ(map_of(map, n), (std::vector<int>{-1, 0}));

    // A null list leaves no entries, a null map and a count of 0.
    EXPECT_EQ(gen_vp_add_prefix_map(nullptr, false, false, &map, &n), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(gen_vp_get_prefix_map(nullptr, nullptr), 0);
}

TEST_F(PrefixMapTest, LongListsKeepEveryEntry) {
    std::string list;
    for (int i = 0; i < 300; ++i) list += "/d" + std::to_string(i) + ";";
    // 300 entries plus one appended: the appended entry gets index 300, and the resolved list
    // keeps every entry with null at 301.
    EXPECT_EQ(gen_vp_add_prefix_map(list.c_str(), false, false, nullptr, nullptr), 300);
    EXPECT_EQ(gen_vp_add_prefix_map("/e", false, true, nullptr, nullptr), 1);
    int index = 0;
    EXPECT_EQ(lookup("/d299/f", &index), "f");
    EXPECT_EQ(index, 299);
    EXPECT_EQ(lookup("/e/f", &index), "f");
    EXPECT_EQ(index, 300);
    char** r = nullptr;
    gen_vp_get_prefix_map(&r, nullptr);
    EXPECT_EQ(r[301], nullptr);
}

TEST_F(PrefixMapTest, RelativeUnderAndDrivePaths) {
    // A trailing or doubled separator is allowed, an equal path gives ".", and "/ab" is not under
    // "/a". Drive case is ignored only in the '\\' form.
    EXPECT_EQ(Owned(V_relative_under("/a/", "/a//b")).str(), "b");
    EXPECT_EQ(Owned(V_relative_under("/a", "/a")).str(), ".");
    EXPECT_EQ(Owned(V_relative_under("/a", "/ab")).str(), "<null>");
    EXPECT_EQ(Owned(V_relative_under("/", "/x")).str(), "x");
    EXPECT_EQ(Owned(V_relative_under("C:\\A", "c:\\a\\x")).str(), "x");
    EXPECT_EQ(Owned(V_relative_under("C:/A", "c:/a/x")).str(), "<null>");
    struct {
        const char* p;
        bool drive;
    } cases[] = {{"C:", true},     {"C:\\x", true}, {"x\\C:\\y", false},
                 {"1:\\", false},  {"/x", false},   {"C:/x", false},
                 {"ab:\\x", true}, {"", false}};
    // "C:" and "C:\\x" count as drive paths; "1:\\" and "C:/x" do not.
    for (auto& c : cases) EXPECT_EQ(V_is_drive_path(c.p), c.drive) << c.p;
}

TEST_F(PrefixMapTest, ViewRootAnswersWhileTheLayerIsOn) {
    // Run in a child, so NVPATH, the map and the layer's state end with it. Exit 9 means mkdtemp
    // failed and 1 a wrong answer; with gen_vp_prefix_use_view set, once the layer is on, a path
    // under the view root answers as entry 0.
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/twk_vpp_XXXXXX";
            if (!mkdtemp(tmpl)) std::exit(9);
            setenv("NVPATH", tmpl, 1);
            gen_vp_set_prefix_map("/elsewhere", false);
            gen_vp_prefix_use_view();
            int index = -5;
            Owned off(gen_vp_prefix_lookup("/elsewhere/x", &index));
            bool ok = off.str() == "x" && index == 0;
            gen_viewpathing(GEN_VP_SLOW);
            Owned on(gen_vp_prefix_lookup((std::string(tmpl) + "/y/z").c_str(), &index));
            ok = ok && on.str() == "y/z" && index == 0;
            rmdir(tmpl);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
