// Path functions in both separator modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gen_dirs.h"
#include "base/gen_lock.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_process.h"

namespace {

// Owns a returned string; null stays distinguishable from "".
struct Owned {
    // Holds whatever the call under test returned, including null; each test wraps a result in a
    // temporary Owned, so str() copies the text before the destructor hands the pointer to
    // gen_delete at the end of the full expression.
    char* p;
    explicit Owned(char* s) : p(s) {}
    ~Owned() { gen_delete(p); }
    // Maps null to the text "<null>" so the expectation tables can spell a missing result as a
    // string; a result whose real text were "<null>" would compare equal to it too.
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// Same mapping as Owned::str for pointers the test does not free, such as the results of basename
// and extension lookups and the inputs printed beside a failing case.
std::string S(const char* p) { return p ? std::string(p) : std::string("<null>"); }

// Runs each test with the given separator and restores '/'.
class PathTest : public ::testing::Test {
protected:
    // The separator is set through a call that takes no object, so it outlives a test; resetting
    // it here keeps a test that switched to backslash from changing the cases of the next test.
    void TearDown() override { gen_path_set_separator('/'); }
    // Called partway through a test, so the cases before the call run with '/' and the cases after
    // it with '\\'.
    static void windows() { gen_path_set_separator('\\'); }
};

// gen_path_canonicalize rewrites its argument in place, so the literal is first copied into a
// writable 256-byte buffer; each input must fit in it with its terminator.
std::string canon(const char* in) {
    char buf[256];
    std::strcpy(buf, in);
    gen_path_canonicalize(buf);
    return buf;
}

struct Pair {
    const char* in;
    const char* out;
};

// In backslash mode the drive letter is upper-cased and "//srv/share" stays a server root, so ".."
// stops there. Tracing "../a/../../b": the first ".." is kept, "a" is cancelled by the next "..",
// and the last ".." has nothing to cancel, giving "..\\..\\b".
TEST_F(PathTest, CanonicalFormWindowsSeparator) {
    windows();
    const Pair cases[] = {
        {"/../x", "\\x"},
        {"./x", ".\\x"},
        {"a/b/", "a\\b\\"},
        {"a//b/", "a\\b\\"},
        {"//srv/share/../x", "\\\\srv\\x"},
        {"c:/x/./y", "C:\\x\\y"},
        {"c:x/../..", "C:.."},
        {"a/..", ""},
        {"./../x", "..\\x"},
        {"../a/../../b", "..\\..\\b"},
        {"a\\b\\..\\c", "a\\c"},
    };
    for (const Pair& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

// With '/' a ".." directly under the root is dropped ("/../x" gives "/x"), but in a relative path
// spare ".." steps stay: "a/b/../../.." cancels b and a and keeps one "..". Backslashes turn into
// '/', and a trailing "/." goes while a trailing "/" stays.
TEST_F(PathTest, CanonicalFormSlashSeparator) {
    const Pair cases[] = {
        {"/../x", "/x"},
        {"./x", "./x"},
        {"a/b/", "a/b/"},
        {"a//b/", "a/b/"},
        // No UNC or drive forms here: "//" is a doubled separator.
        {"//srv/share/../x", "/srv/x"},
        {"c:/x/./y", "c:/x/y"},
        {"a\\b\\..\\c", "a/c"},
        {"a/./b/.", "a/b"},
        {"/./a/./b", "/a/b"},
        {"x//", "x/"},
        {"/", "/"},
        {"a/b/../../..", ".."},
        {"", ""},
    };
    for (const Pair& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

// The plain variant still removes "." and ".." steps, but in either mode it keeps backslashes and
// the lower-case drive letter as written.
TEST_F(PathTest, CanonicalPlainKeepsBackslashesAndDriveCase) {
    char a[] = "c:/x/../y\\z";
    gen_path_canonicalize_plain(a);
    EXPECT_STREQ(a, "c:/y\\z");
    windows();
    char b[] = "c:/x/./y";
    gen_path_canonicalize_plain(b);
    EXPECT_STREQ(b, "c:/x/y");
}

struct JoinCase {
    const char* dir;
    const char* name;
    const char* out;
};

// A null or empty dir returns name untouched, even "a/./b" or "a//b"; an absolute name such as
// "/x" replaces dir, and "~/x" does not. Otherwise the join is canonicalized, so "a" plus ".."
// gives "." rather than an empty string. Two nulls give null.
TEST_F(PathTest, JoinBothModes) {
    const JoinCase slash[] = {
        {"/a", "b/../c", "/a/c"}, {"a", "..", "."},       {"d", "~/x", "d/~/x"},
        {"d", "/x", "/x"},        {nullptr, "a/./b", "a/./b"}, {"", "a//b", "a//b"},
        {"a/", "b", "a/b"},       {"a", "", "a"},          {"a", nullptr, "a"},
        {nullptr, nullptr, "<null>"},
    };
    for (const JoinCase& c : slash) {
        EXPECT_EQ(Owned(gen_path_join(c.dir, c.name)).str(), c.out) << S(c.dir) << " + " << S(c.name);
    }
    // Joined results use '\\' here, but a name that replaces dir ("/x", or the drive form "c:x")
    // comes back exactly as written.
    windows();
    const JoinCase win[] = {
        {"C:\\a", "b/../c", "C:\\a\\c"}, {"a", "..", "."},           {"d", "~/x", "d\\~\\x"},
        {"d", "/x", "/x"},               {nullptr, "a/./b", "a/./b"}, {"d", "c:x", "c:x"},
    };
    for (const JoinCase& c : win) {
        EXPECT_EQ(Owned(gen_path_join(c.dir, c.name)).str(), c.out) << S(c.dir) << " + " << S(c.name);
    }
}

// Unlike gen_path_join, the rel forms treat "~/x" as a starting point that replaces "/a" and skip
// empty parts. join4 traced: "/b" restarts the path, "c" appends, and "../d" cancels "c", giving
// "/b/d". join_free is handed dir, so only its result is wrapped here.
TEST_F(PathTest, JoinRelativeAndConvenienceForms) {
    EXPECT_EQ(Owned(gen_path_join_rel("/a", "")).str(), "/a");
    EXPECT_EQ(Owned(gen_path_join_rel("", "b")).str(), "b");
    EXPECT_EQ(Owned(gen_path_join_rel("/a", "~/x")).str(), "~/x");
    EXPECT_EQ(Owned(gen_path_join_rel("/a", "b/./c")).str(), "/a/b/c");
    EXPECT_EQ(Owned(gen_path_join3("/a", "b", "c")).str(), "/a/b/c");
    EXPECT_EQ(Owned(gen_path_join4("/a", "/b", "c", "../d")).str(), "/b/d");
    EXPECT_EQ(Owned(gen_path_join_rel3("a", "", "c")).str(), "a/c");
    char* dir = gen_path_join("/x", "y");
    EXPECT_EQ(Owned(gen_path_join_free(dir, "z")).str(), "/x/y/z");
}

// "~" alone or followed by a separator counts as absolute, while "~user" needs the _tilde variant.
// Drive forms count only in backslash mode, where any single character before ':' qualifies, as
// "1:x" shows.
TEST_F(PathTest, AbsoluteTests) {
    EXPECT_TRUE(gen_path_is_absolute("/x"));
    EXPECT_TRUE(gen_path_is_absolute("\\x"));
    EXPECT_TRUE(gen_path_is_absolute("~"));
    EXPECT_TRUE(gen_path_is_absolute("~/x"));
    EXPECT_FALSE(gen_path_is_absolute("~user/x"));
    EXPECT_TRUE(gen_path_is_absolute_tilde("~user/x"));
    EXPECT_FALSE(gen_path_is_absolute("c:x"));  // a plain name here
    EXPECT_FALSE(gen_path_is_absolute(""));
    EXPECT_FALSE(gen_path_is_absolute(nullptr));
    windows();
    EXPECT_TRUE(gen_path_is_absolute("c:x"));
    EXPECT_TRUE(gen_path_is_absolute("1:x"));
}

TEST_F(PathTest, AbsPathForms) {
    EXPECT_EQ(Owned(gen_abs_path(nullptr)).str(), "<null>");
    EXPECT_EQ(Owned(gen_abs_path("")).str(), "");
    EXPECT_EQ(Owned(gen_abs_path("http://host/a/../b")).str(), "http://host/a/../b");
    EXPECT_EQ(Owned(gen_abs_path("/a/./b/../c")).str(), "/a/c");
    std::string cwd = gen_getcwd();
    EXPECT_EQ(Owned(gen_abs_path("x/../y")).str(), cwd + "/y");
    EXPECT_EQ(Owned(gen_abs_path_from("/base", "x")).str(), "/base/x");
    EXPECT_EQ(Owned(gen_abs_path_from("/base", "/x/./y")).str(), "/x/y");
    EXPECT_EQ(Owned(gen_abs_path_from(nullptr, "/x")).str(), "/x");
    EXPECT_EQ(Owned(gen_full_path("a/../b")).str(), cwd + "/b");
    // gen_full_path does not expand a leading "~"; it treats it as an ordinary relative name under
    // the working directory.
    EXPECT_EQ(Owned(gen_full_path("~/x")).str(), cwd + "/~/x");
}

// A full path of 1,024 characters or more cannot be formed: the caller gets
// null and ENAMETOOLONG, never the relative name back as if it were full.
TEST_F(PathTest, FullPathTooLongIsAFailure) {
    const std::string cwd = gen_getcwd();
    // Sized so that cwd, one '/' and these characters total 1,023; for a cwd of "/home/u" (7
    // characters) that is 1,015 'n's, and one more character reaches 1,024 and fails.
    const std::string fits(1023 - cwd.size() - 1, 'n');  // cwd + '/' + fits: 1,023 characters
    struct Case {
        std::string in;
        std::string out;  // "<null>" for a failure
    } cases[] = {
        {fits, cwd + "/" + fits},
        {fits + "n", "<null>"},
        {std::string(1100, 'n'), "<null>"},
        {"/" + std::string(1022, 'a'), "/" + std::string(1022, 'a')},
        {"/" + std::string(1023, 'a'), "<null>"},
        // Canonical form first: the ".." steps bring it back below the limit.
        {"/x/" + std::string(1100, 'b') + "/../y", "/x/y"},
    };
    for (const Case& c : cases) {
        // Cleared before each call so the ENAMETOOLONG check sees what this call set, not a value
        // left by an earlier case.
        errno = 0;
        Owned full(gen_full_path(c.in.c_str()));
        EXPECT_EQ(full.str(), c.out) << c.in.size();
        if (c.out == "<null>") {
            EXPECT_EQ(errno, ENAMETOOLONG) << c.in.size();
        }
    }
    // Callers see the failure: the identity of an over-long name is unknown
    // rather than that of its relative spelling.
    EXPECT_EQ(gen_path_identity(std::string(1100, 'n').c_str()), nullptr);
}

// EXPECT_EXIT runs each block in a child process, so the HOME change and the value looked up there
// never reach the parent. With HOME "/home/u/", "~//x/./y" loses the doubled separator and "."
// after expansion, while "~" alone keeps HOME's trailing slash. Without HOME, tilde forms come
// back unchanged.
TEST_F(PathTest, HomePrefixExpandsFromHomeOrStays) {
    // HOME is looked up once found, so each variant runs in its own process.
    EXPECT_EXIT(
        {
            setenv("HOME", "/home/u/", 1);
            Owned a(gen_abs_path("~"));
            Owned b(gen_abs_path("~//x/./y"));
            std::exit(a.str() == "/home/u/" && b.str() == "/home/u/x/y" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("HOME");
            Owned a(gen_abs_path("~"));
            Owned b(gen_abs_path("~/x"));
            std::exit(a.str() == "~" && b.str() == "~/x" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct RelCase {
    const char* from;
    const char* to;
    int max_up;
    const char* out;
};

// max_up caps the ".." steps: going from "/a/b/c/d" to "/a/x" climbs out of d, c and b, so a cap
// of 3 works and 2 gives null. Relative inputs (with full paths off), different first components
// and different case all give null; a trailing slash on from is ignored.
TEST_F(PathTest, MakeRelative) {
    const RelCase slash[] = {
        {"/a/b", "/a/c/d", 5, "../c/d"},
        {"/a/b", "/a/c/d", 0, "<null>"},
        {"/x", "/y", 5, "<null>"},
        {"/a/b", "/a/b", 0, "."},
        {"/a/b", "/a/b/c", 0, "c"},
        {"/a/b/", "/a/b", 0, "."},
        {"/a/b/c/d", "/a/x", 3, "../../../x"},
        {"/a/b/c/d", "/a/x", 2, "<null>"},
        {"/a/b/c", "/a/x", 2, "../../x"},
        {"a/b", "a/c", 5, "<null>"},
        {"/A/b", "/a/c", 5, "<null>"},  // case matters here
    };
    for (const RelCase& c : slash) {
        EXPECT_EQ(Owned(gen_path_make_relative(c.from, c.to, false, c.max_up)).str(), c.out)
            << c.from << " -> " << c.to;
    }
    // In backslash mode the result uses '\\', and the comparison ignores case and separator style
    // ("C:\\A\\b" against "c:/a/c"); different drives give null.
    windows();
    const RelCase win[] = {
        {"/a/b", "/a/c/d", 5, "..\\c\\d"},
        {"C:\\A\\b", "c:/a/c", 5, "..\\c"},
        {"C:\\a", "D:\\a", 5, "<null>"},
    };
    for (const RelCase& c : win) {
        EXPECT_EQ(Owned(gen_path_make_relative(c.from, c.to, false, c.max_up)).str(), c.out)
            << c.from << " -> " << c.to;
    }
}

// With the third argument false the relative "x" cannot be related to a full path; with true it is
// taken under the working directory, one ".." up from cwd/x reaches cwd, and "sub/f" follows.
TEST_F(PathTest, MakeRelativeWithFullPaths) {
    std::string cwd = gen_getcwd();
    std::string to = cwd + "/sub/f";
    EXPECT_EQ(Owned(gen_path_make_relative("x", to.c_str(), false, 5)).str(), "<null>");
    EXPECT_EQ(Owned(gen_path_make_relative("x", to.c_str(), true, 5)).str(), "../sub/f");
}

// The length is passed separately from the string. With '/', "/" and "//" are roots, while "C:" is
// not.
TEST_F(PathTest, RootPaths) {
    EXPECT_TRUE(gen_is_root_path("/", 1));
    EXPECT_TRUE(gen_is_root_path("//", 2));
    EXPECT_FALSE(gen_is_root_path("/a", 2));
    EXPECT_FALSE(gen_is_root_path("C:", 2));
    // In backslash mode a drive with nothing or only a separator after it is a root, and so is the
    // drive-relative "C:x"; a server path needs both server and share, and "/" alone is not a
    // root.
    windows();
    struct {
        const char* p;
        bool root;
    } cases[] = {
        {"C:", true},           {"C:x", true},       {"C:\\", true},
        {"C:\\x", false},       {"\\\\srv\\share", true}, {"\\\\srv\\share\\", true},
        {"\\\\srv\\share\\x", false}, {"\\\\srv", false}, {"\\\\srv\\", false},
        {"/", false},
    };
    for (auto& c : cases) EXPECT_EQ(gen_is_root_path(c.p, std::strlen(c.p)), c.root) << c.p;
}

// Inputs are compared in canonical form, so "/a/./b" lies within "/a//". Matching stops at
// component boundaries ("/ab" is not within "/a"), and a path lies within itself. Case counts with
// '/' and is ignored in backslash mode.
TEST_F(PathTest, Within) {
    EXPECT_TRUE(gen_path_is_within("/a/b", "/a"));
    EXPECT_TRUE(gen_path_is_within("/a/b/", "/a/b"));
    EXPECT_TRUE(gen_path_is_within("/a/./b", "/a//"));
    EXPECT_TRUE(gen_path_is_within("/a", "/"));
    EXPECT_FALSE(gen_path_is_within("/ab", "/a"));
    EXPECT_FALSE(gen_path_is_within("/A/b", "/a"));
    EXPECT_FALSE(gen_path_is_within(nullptr, "/a"));
    windows();
    EXPECT_TRUE(gen_path_is_within("c:\\A\\b", "C:/a"));
    EXPECT_TRUE(gen_path_is_within("C:\\x", "C:\\"));
}

// dirname gives null for a bare name, and "C:a" is bare with '/'. basename and last_component are
// read through S and not freed. A trailing separator adds no component, while "/" alone counts as
// one.
TEST_F(PathTest, Components) {
    const Pair dirnames[] = {{"a", "<null>"}, {"/a", "/"}, {"a/b/", "a/b"}, {"a\\b\\c", "a\\b"},
                             {"C:a", "<null>"}};
    for (const Pair& c : dirnames) EXPECT_EQ(Owned(gen_path_dirname(c.in)).str(), c.out) << c.in;
    EXPECT_EQ(S(gen_path_basename("a/b\\c")), "c");
    EXPECT_EQ(S(gen_path_basename("C:x")), "C:x");
    EXPECT_EQ(S(gen_path_last_component("a:b")), "a:b");
    EXPECT_EQ(gen_path_count_components("a/b"), 2);
    EXPECT_EQ(gen_path_count_components("/a/b"), 2);
    EXPECT_EQ(gen_path_count_components("a/b/"), 2);
    EXPECT_EQ(gen_path_count_components("/"), 1);
    EXPECT_EQ(gen_path_count_components(""), 0);
    EXPECT_EQ(Owned(gen_path_first_component("//a/b")).str(), "a");
    const char* p = "a/b";
    EXPECT_EQ(gen_path_after_first_component(p), p + 1);
    const char* q = "//a";
    EXPECT_EQ(gen_path_after_first_component(q), q + 1);
    EXPECT_EQ(gen_path_after_first_component("a"), nullptr);
    EXPECT_TRUE(gen_path_is_bare_name("x.c"));
    EXPECT_FALSE(gen_path_is_bare_name("d/x.c"));
    EXPECT_FALSE(gen_path_is_bare_name(""));

    // In backslash mode a drive prefix is its own component: dirname of "C:a" is "C:", the first
    // component of "C:x\\y" is "C:", and for "C:x" the rest starts at the "x", two characters in.
    windows();
    const Pair win_dirnames[] = {{"C:a", "C:"}, {"C:\\a", "C:\\"}, {"/a", "/"}, {"a", "<null>"}};
    for (const Pair& c : win_dirnames) EXPECT_EQ(Owned(gen_path_dirname(c.in)).str(), c.out) << c.in;
    EXPECT_EQ(S(gen_path_basename("C:x")), "x");
    EXPECT_EQ(S(gen_path_last_component("a:b")), "b");
    EXPECT_EQ(Owned(gen_path_first_component("C:x\\y")).str(), "C:");
    const char* r = "C:x";
    EXPECT_EQ(gen_path_after_first_component(r), r + 2);
    EXPECT_FALSE(gen_path_is_bare_component("C:x"));
}

// Numeric parts after "so" or "sa" point back to it ("lib.so.1.2" gives "so"), though "x.so.1.2.3"
// gives "3" and a non-numeric "1a" is taken as is. A dot inside a directory never counts, and
// "name." gives an empty extension, distinct from null.
TEST_F(PathTest, Extensions) {
    const Pair exts[] = {
        {"lib.so.1.2", "so"},   {"x.so.1.2.3", "3"},  {"a.b/c", "<null>"}, {"file.tar.gz", "gz"},
        {"libx.sa.2", "sa"},    {"x.so.1", "so"},     {"so.1", "1"},       {"a/b.c\\d", "<null>"},
        {"lib.so.1a", "1a"},    {"v.2", "2"},         {"name.", ""},
    };
    for (const Pair& c : exts) EXPECT_EQ(S(gen_path_extension(c.in)), c.out) << c.in;
    // The wanted extension matches without regard to case or a leading dot, and null asks only
    // whether any extension exists; "x.cc" does not match "c", since the whole extension must
    // match.
    EXPECT_TRUE(gen_path_has_extension("x.UDB", ".udb"));
    EXPECT_TRUE(gen_path_has_extension("x.c", nullptr));
    EXPECT_FALSE(gen_path_has_extension("x", nullptr));
    EXPECT_FALSE(gen_path_has_extension("x.cc", "c"));

    // set_extension takes the new extension with or without its dot and removes it for null; with
    // a null path it yields the bare "o". gen_path_derive builds dir, source stem, suffix and
    // extension: "out", "src/x.c", "_t", ".o" gives "out/x_t.o"; with no source the extension
    // becomes a component of the canonical dir.
    EXPECT_EQ(Owned(gen_path_set_extension("a/b.c", "o")).str(), "a/b.o");
    EXPECT_EQ(Owned(gen_path_set_extension("a.d/b", ".o")).str(), "a.d/b.o");
    EXPECT_EQ(Owned(gen_path_set_extension("a/b.c", nullptr)).str(), "a/b");
    EXPECT_EQ(Owned(gen_path_set_extension(nullptr, ".o")).str(), "o");
    EXPECT_EQ(Owned(gen_path_add_extension("a.c", ".o")).str(), "a.c.o");
    EXPECT_EQ(Owned(gen_path_add_extension(nullptr, ".o")).str(), ".o");
    EXPECT_EQ(Owned(gen_path_add_extension("a", nullptr)).str(), "a");
    EXPECT_EQ(gen_path_stem_length("a.b.c"), 3u);
    EXPECT_EQ(gen_path_stem_length("abc"), 3u);
    EXPECT_TRUE(gen_path_same_stem("d/x.c", "e/x.h"));
    EXPECT_FALSE(gen_path_same_stem("d/x.c", "e/xy.h"));
    EXPECT_EQ(Owned(gen_path_basename_with_extension("d/x.c", "o")).str(), "x.o");
    EXPECT_EQ(Owned(gen_path_derive("out", "src/x.c", "_t", ".o")).str(), "out/x_t.o");
    EXPECT_EQ(Owned(gen_path_derive(nullptr, "src/x.c", nullptr, "o")).str(), "x.o");
    EXPECT_EQ(Owned(gen_path_derive("out/./a", nullptr, nullptr, "e")).str(), "out/a/e");
}

// Dots that lead a base name begin no extension: "/tmp/.bashrc" is locked by
// "/tmp/.bashrc.lock", not by "/tmp/.lock" that every dot-file there would
// share. Dots in directories never count.
TEST_F(PathTest, LeadingDotsBeginNoExtension) {
    // Tracing "/tmp/..a.b": both leading dots are skipped, so the extension is "b" and the stem
    // "..a". For "/a/.." every character of the name is a dot, so there is no extension and
    // ".lock" is simply appended.
    struct Case {
        const char* path;
        const char* extension;   // gen_path_extension
        const char* with_lock;   // gen_path_set_extension(path, ".lock")
        const char* without;     // gen_path_set_extension(path, nullptr)
    } cases[] = {
        {"/tmp/.bashrc", "<null>", "/tmp/.bashrc.lock", "/tmp/.bashrc"},
        {".bashrc", "<null>", ".bashrc.lock", ".bashrc"},
        {"..bashrc", "<null>", "..bashrc.lock", "..bashrc"},
        {"/tmp/.config.json", "json", "/tmp/.config.lock", "/tmp/.config"},
        {"/tmp/..a.b", "b", "/tmp/..a.lock", "/tmp/..a"},
        {"/a.d/.x/name", "<null>", "/a.d/.x/name.lock", "/a.d/.x/name"},
        {"/a.d/b", "<null>", "/a.d/b.lock", "/a.d/b"},
        {"/a/b.c", "c", "/a/b.lock", "/a/b"},
        {"/a/b.", "", "/a/b.lock", "/a/b"},
        {"/a/.", "<null>", "/a/..lock", "/a/."},
        {"/a/..", "<null>", "/a/...lock", "/a/.."},
        {"/a/...", "<null>", "/a/....lock", "/a/..."},
        {"noext", "<null>", "noext.lock", "noext"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S(gen_path_extension(c.path)), c.extension) << c.path;
        EXPECT_EQ(Owned(gen_path_set_extension(c.path, ".lock")).str(), c.with_lock) << c.path;
        EXPECT_EQ(Owned(gen_path_set_extension(c.path, nullptr)).str(), c.without) << c.path;
    }
    // The leading dot stays in the stem, so ".a.b" has a stem of two characters, ".a".
    EXPECT_EQ(gen_path_stem_length(".bashrc"), 7u);
    EXPECT_EQ(gen_path_stem_length(".a.b"), 2u);
    EXPECT_FALSE(gen_path_same_stem("/d/.profile", "/e/.bashrc"));
    EXPECT_EQ(Owned(gen_path_derive("out", "src/.rc", nullptr, "o")).str(), "out/.rc.o");
    // Two dot-files of one directory get two lock files.
    EXPECT_EQ(Owned(gen_lock_file_name("/tmp/.bashrc")).str(), "/tmp/.bashrc.lock");
    EXPECT_EQ(Owned(gen_lock_file_name("/tmp/.profile")).str(), "/tmp/.profile.lock");
}

// With the variable unset the symbol file takes ".sym"; when set, its value replaces that suffix.
// It is unset again at the end because this test runs in the shared test process.
TEST_F(PathTest, SymbolFileFollowsEnvironment) {
    unsetenv("VORNESYM");
    EXPECT_EQ(Owned(gen_path_symbol_file("d/x.elf")).str(), "d/x.sym");
    setenv("VORNESYM", ".dbg", 1);
    EXPECT_EQ(Owned(gen_path_symbol_file("d/x.elf")).str(), "d/x.dbg");
    unsetenv("VORNESYM");
}

// is_prefix is strict (a path is not its own prefix) and stops at component boundaries; is_child
// accepts exactly one level below. In ends_with the third argument true makes case count, a
// pattern with "." or leading ".." steps still matches, and a pattern longer than the path fails.
TEST_F(PathTest, Comparisons) {
    EXPECT_TRUE(gen_path_is_prefix("/a", "/a/b"));
    EXPECT_TRUE(gen_path_is_prefix("/a/", "/a/b"));
    EXPECT_FALSE(gen_path_is_prefix("/a", "/ab"));
    EXPECT_FALSE(gen_path_is_prefix("/a", "/a"));
    EXPECT_FALSE(gen_path_is_prefix("/A", "/a/b"));

    EXPECT_TRUE(gen_path_is_child("/a", "/a/b"));
    EXPECT_TRUE(gen_path_is_child("/a/", "/a//b"));
    EXPECT_FALSE(gen_path_is_child("/a", "/a/b/c"));
    EXPECT_FALSE(gen_path_is_child("/a", "/a"));
    EXPECT_FALSE(gen_path_is_child("/a/", "/a/"));
    EXPECT_FALSE(gen_path_is_child("/a", "/ab"));

    EXPECT_TRUE(gen_path_same_directory("/a/x", "/a/y"));
    EXPECT_FALSE(gen_path_same_directory("/a/x", "/b/x"));
    EXPECT_FALSE(gen_path_same_directory("/a/x", "/a/b/x"));

    EXPECT_FALSE(gen_path_equal("/A", "/a"));
    EXPECT_TRUE(gen_path_basename_is("d/x.c", "x.c"));
    EXPECT_FALSE(gen_path_basename_is("d/", ""));

    EXPECT_TRUE(gen_path_ends_with("/a/b/c.c", "b/c.c", true));
    EXPECT_TRUE(gen_path_ends_with("/a/b/c.c", "../b/./c.c", true));
    EXPECT_FALSE(gen_path_ends_with("/a/xb/c.c", "b/c.c", true));
    EXPECT_FALSE(gen_path_ends_with("/a/B/c.c", "b/c.c", true));
    EXPECT_TRUE(gen_path_ends_with("/a/B/c.c", "b/c.c", false));
    EXPECT_FALSE(gen_path_ends_with("c.c", "/a/c.c", true));

    // In backslash mode equality and prefixes ignore case, and ends_with accepts either separator
    // in path and pattern.
    windows();
    EXPECT_TRUE(gen_path_equal("C:\\A", "c:\\a"));
    EXPECT_TRUE(gen_path_is_prefix("C:\\Work", "c:\\work\\x"));
    EXPECT_FALSE(gen_path_is_child("C:", "C:\\a:b"));
    EXPECT_TRUE(gen_path_ends_with("C:/a/b/c.c", "b\\c.c", true));
}

// Empty elements between ':' are skipped; at most 3 characters are copied into out, which leaves
// room for the terminator, the rest of a long element is skipped, and the returned pointer rests
// on the next separator. Null comes back once only separators remain.
TEST_F(PathTest, PathListElements) {
    const char* list = "::a:bcdef::";
    char out[4];
    const char* p = gen_path_list_next(list, out, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(out, "a");
    p = gen_path_list_next(p, out, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(out, "bcd");  // cut, the rest of the element skipped
    EXPECT_EQ(*p, ':');
    EXPECT_EQ(gen_path_list_next(p, out, 3), nullptr);
    // In backslash mode ';' separates elements, so the ':' of a drive stays inside "C:\\x", which
    // is then cut to three characters.
    windows();
    p = gen_path_list_next("C:\\x;D:\\y", out, 3);
    EXPECT_STREQ(out, "C:\\");
    EXPECT_EQ(*p, ';');
}

TEST_F(PathTest, WorkingDirectoryFollowsChanges) {
    std::string before = gen_getcwd();
    char tmpl[] = "/tmp/twk_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    // gen_getcwd keeps its answer, so after chdir it must be told to forget or it would still
    // report the old directory.
    gen_getcwd_forget();
    char real[4096];
    // The returned directory is compared with the resolved form of the temporary directory, since
    // getcwd reports resolved paths.
    ASSERT_NE(realpath(tmpl, real), nullptr);
    EXPECT_STREQ(gen_getcwd(), real);
    ASSERT_EQ(chdir(before.c_str()), 0);
    gen_getcwd_forget();
    EXPECT_EQ(gen_getcwd(), before);
    rmdir(tmpl);
    EXPECT_STREQ(gen_dot_dir(), ".");
}

TEST_F(PathTest, LostWorkingDirectoryIsFatalNotReplaced) {
    // The child enters a temporary directory and removes it so the working directory can no longer
    // be read; the expected end is exit code 1 with the message, while code 9 marks a failed
    // setup.
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/twk_path_XXXXXX";
            if (!mkdtemp(tmpl) || chdir(tmpl) != 0 || rmdir(tmpl) != 0) std::exit(9);
            gen_getcwd_forget();
            gen_getcwd();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Could not get current working directory\\.");
}

TEST_F(PathTest, ProgramDirectoryGoesFirstInPath) {
    // Run in a child so the changes to PATH stay out of the test process. The program directory is
    // placed before the old PATH with ':' between; when PATH is unset, PATH becomes the directory
    // alone.
    EXPECT_EXIT(
        {
            setenv("PATH", "/usr/bin:/bin", 1);
            gen_setprogdir("/opt/tool/bin");
            gen_path_prepend_progdir();
            bool first = std::string(getenv("PATH")) == "/opt/tool/bin:/usr/bin:/bin";
            unsetenv("PATH");
            gen_path_prepend_progdir();
            bool alone = std::string(getenv("PATH")) == "/opt/tool/bin";
            std::exit(first && alone ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PathTest, HostAndSystemNames) {
    EXPECT_GT(std::strlen(gen_hostname()), 0u);
    EXPECT_GT(std::strlen(gen_full_hostname(false)), 0u);
    // Compares the two returned pointers rather than their text, so repeated calls must hand back
    // the same stored string.
    EXPECT_EQ(gen_full_hostname(true), gen_full_hostname(true));
    // Index 0 must yield a name and index 1 must start with "Linux" (rfind at position 0), while
    // index 2 must yield null.
    ASSERT_NE(gen_os_version_name(0), nullptr);
    EXPECT_EQ(std::string(gen_os_version_name(1)).rfind("Linux", 0), 0u);
    EXPECT_EQ(gen_os_version_name(2), nullptr);
}

}  // namespace
