// The view-path layer: off, on with two trees (SLOW and FAST), redirection,
// and its canonicalisers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_viewpath.h"

namespace {

// Every message routed through the hook lands here as "code:text"; each test clears it first, so
// assertions can compare the exact sequence and count of reports.
std::vector<std::string> g_messages;

// The signature matches gen_message_fn_t. The text is formatted into a 2048-byte buffer, and a
// null format leaves it empty, so that entry reads just "code:".
void capture(u32 code, const char* format, va_list args) {
    char buf[2048] = "";
    if (format) gen_vsnprintf(buf, sizeof buf, format, args);
    g_messages.push_back(std::to_string(code) + ":" + buf);
}

// Takes a char* returned by the layer and releases it with gen_delete when the temporary ends;
// str() maps null to "<null>" so a null result can be compared as a string.
struct Owned {
    char* p;
    explicit Owned(char* s) : p(s) {}
    ~Owned() { gen_delete(p); }
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// A view root and one further tree under a temporary directory. The layer is
// started by each test and stopped afterwards.
class ViewPathTest : public ::testing::Test {
protected:
    // top is the mkdtemp directory; root and base are the two trees under it; cwd_before is
    // restored in TearDown before top is removed.
    std::string top, root, base, cwd_before;
    gen_message_fn_t saved_hook = nullptr;

    // Unsets every variable the tests set, so no test inherits a mode, a tree list or debug output
    // from the environment or from an earlier test.
    void SetUp() override {
        char tmpl[] = "/tmp/twk_vp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        root = top + "/root";
        base = top + "/base";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        cwd_before = gen_getcwd();
        // The expected modes depend on this: a fresh create asking 0666 gives 0644, and 0444 plus
        // the write bits also gives 0644.
        umask(022);
        for (const char* v : {"NVPATH", "NVSRPATH", "TWK_VP_OFF", "TWK_VP_SLOW", "TWK_VP_DEBUG",
                              "TWK_VP_XSW"}) {
            unsetenv(v);
        }
        saved_hook = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    // The layer is stopped before the hook is restored, so any report it makes while stopping
    // still goes to capture. The separator is reset because some tests switch to '\\'.
    void TearDown() override {
        gen_viewpathing(GEN_VP_OFF);
        gen_message_hook = saved_hook;
        gen_path_set_separator('/');
        ASSERT_EQ(chdir(cwd_before.c_str()), 0);
        gen_getcwd_forget();
        std::string cmd = "rm -rf '" + top + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("NVPATH");
        unsetenv("NVSRPATH");
        unsetenv("TWK_VP_SLOW");
        unsetenv("TWK_VP_OFF");
    }
    // root is listed first, so it is tree 0 and takes creates and copies; base is tree 1 and is
    // only read through.
    void start(int mode) {
        setenv("NVPATH", (root + ":" + base).c_str(), 1);
        gen_viewpathing(mode);
        ASSERT_TRUE(gen_vp_active());
    }
    // The parent directory is taken as everything before the last '/', so p must contain one.
    // chmod sets the mode exactly, whatever the umask.
    static void put(const std::string& p, const std::string& content, mode_t mode = 0644) {
        std::string dir = p.substr(0, p.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    // A file that cannot be opened gives "<missing>", so absence can be asserted as a string.
    static std::string get(const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return "<missing>";
        std::string s;
        int c;
        while ((c = std::fgetc(f)) != EOF) s += char(c);
        std::fclose(f);
        return s;
    }
    // Reads to EOF from wherever the stream stands and leaves it open; the caller closes it.
    static std::string read_stream(FILE* f) {
        std::string s;
        int c;
        while ((c = std::fgetc(f)) != EOF) s += char(c);
        return s;
    }
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
    // The mask keeps the setuid, setgid and sticky bits as well. 0xFFFFFFFF cannot be a masked
    // mode, so a failed stat never equals an expected one.
    static u32 mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? u32(st.st_mode & 07777) : 0xFFFFFFFF;
    }
};

TEST_F(ViewPathTest, OffPassesStraightThrough) {
    put(base + "/only.txt", "base");
    setenv("NVPATH", (root + ":" + base).c_str(), 1);
    // TWK_VP_OFF keeps the layer inactive even though NVPATH lists two trees; it is unset again so
    // the rest of the test runs as usual.
    setenv("TWK_VP_OFF", "1", 1);
    gen_viewpathing(GEN_VP_SLOW);
    EXPECT_FALSE(gen_vp_active());
    unsetenv("TWK_VP_OFF");

    ASSERT_EQ(chdir(root.c_str()), 0);
    // With the layer off, the resolved open creates "x" in the working directory, and the
    // descriptor is expected to carry close-on-exec.
    FILE* f = gen_vp_fopen_resolved("x", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    std::fclose(f);
    EXPECT_TRUE(exists(root + "/x"));

    // Nothing is looked up in further trees, and '^' is an ordinary name.
    EXPECT_EQ(gen_vp_fopen("only.txt", "r"), nullptr);
    EXPECT_EQ(gen_vp_open("only.txt", O_RDONLY, 0), -1);
    EXPECT_EQ(gen_vp_access("only.txt", R_OK), -1);
    gen_stat64_t rec;
    EXPECT_EQ(gen_vp_stat("only.txt", &rec), -1);
    // Off, '^' is left as it stands, V_relative_to_root gives null, the tree count is 0 and
    // gen_vp_fclose(nullptr) returns 0.
    EXPECT_EQ(Owned(V_resolve("^/x", V_PURPOSE_READ)).str(), "^/x");
    EXPECT_EQ(Owned(V_relative_to_root("x")).str(), "<null>");
    EXPECT_EQ(gen_vp_unlink("x"), 0);
    EXPECT_EQ(gen_vp_tree_count(), 0);
    EXPECT_EQ(gen_vp_fclose(nullptr), 0);
}

TEST_F(ViewPathTest, ReadsFallThroughToFurtherTree) {
    put(base + "/a/b.c", "from base");
    put(base + "/tool", "t", 0755);
    start(GEN_VP_SLOW);
    EXPECT_EQ(gen_vp_tree_count(), 2);
    EXPECT_EQ(std::string(gen_vp_tree(0)), root);
    EXPECT_EQ(std::string(gen_vp_tree(1)), base);

    // The name lies under root, where nothing exists; every call below is expected to find the
    // copy in base.
    std::string name = root + "/a/b.c";
    FILE* f = gen_vp_fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "from base");
    std::fclose(f);
    EXPECT_FALSE(exists(root + "/a"));  // reading copies nothing

    int fd = gen_vp_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    gen_stat64_t rec;
    ASSERT_EQ(gen_vp_stat(name.c_str(), &rec), 0);
    // 9 is the length of "from base": stat reports the file in base.
    EXPECT_EQ(rec.size, 9);
    EXPECT_EQ(gen_vp_access(name.c_str(), R_OK), 0);
    // Writing is allowed: it would copy the file up.
    EXPECT_EQ(gen_vp_access(name.c_str(), W_OK), 0);
    EXPECT_EQ(gen_vp_access((root + "/a/none").c_str(), R_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    // The execute bit is asked as the read bit.
    ASSERT_EQ(chmod((base + "/a/b.c").c_str(), 0644), 0);
    EXPECT_EQ(gen_vp_access(name.c_str(), X_OK), 0);
    EXPECT_EQ(gen_vp_access_read(name.c_str(), R_OK | W_OK), 0);

    // Relative names are resolved against the working directory.
    ASSERT_EQ(gen_vp_chdir(root.c_str()), 0);
    EXPECT_EQ(Owned(V_resolve("a/./b.c", V_PURPOSE_READ)).str(), base + "/a/b.c");
    // With root as the working directory, "a/../a/b.c" folds to "a/b.c", and root itself gives
    // ".". base is outside root, so it gives null.
    EXPECT_EQ(Owned(V_relative_to_root("a/../a/b.c")).str(), "a/b.c");
    EXPECT_EQ(Owned(V_relative_to_root(root.c_str())).str(), ".");
    EXPECT_EQ(Owned(V_relative_to_root(base.c_str())).str(), "<null>");
    // root + "x/y" only shares root's text as a prefix with no separator after it, so it counts as
    // outside root.
    EXPECT_EQ(Owned(V_relative_to_root((root + "x/y").c_str())).str(), "<null>");

    // A name found in no tree is the name itself, so a create lands in the root.
    EXPECT_EQ(Owned(V_resolve("new.txt", V_PURPOSE_READ)).str(), "new.txt");
    // The unresolved name is relative to the working directory, root, so O_CREAT|O_EXCL creates
    // the file there and base gets nothing.
    fd = gen_vp_open_resolved("new.txt", O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(root + "/new.txt"));
    EXPECT_FALSE(exists(base + "/new.txt"));
}

TEST_F(ViewPathTest, ReadWriteOpenCopiesUpFirst) {
    // The source is read-only, yet "r+" must succeed, because it opens the copy made in root.
    put(base + "/a/b.c", "original", 0444);
    start(GEN_VP_SLOW);
    std::string name = root + "/a/b.c";
    FILE* f = gen_vp_fopen(name.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "original");
    // The stream is at EOF after the read, so this write lands after the copied text, giving
    // "original+more" in root while base keeps "original".
    std::fputs("+more", f);
    std::fclose(f);
    EXPECT_EQ(get(name), "original+more");
    EXPECT_EQ(get(base + "/a/b.c"), "original");
    // The source's permission bits plus the write bits (under the umask).
    EXPECT_EQ(mode_of(name), 0644u);

    // A deeper chain of missing parents is made as well.
    put(base + "/x/y/z/f", "deep");
    std::string deep = root + "/x/y/z/f";
    int fd = gen_vp_open(deep.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(get(deep), "deep");

    // O_APPEND counts as read-write.
    put(base + "/log", "l1");
    // Write-only with O_APPEND still copies up, so the existing "l1" stays ahead of the appended
    // "l2".
    fd = gen_vp_open((root + "/log").c_str(), O_WRONLY | O_APPEND, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "l2", 2), 2);
    close(fd);
    EXPECT_EQ(get(root + "/log"), "l1l2");
}

TEST_F(ViewPathTest, WriteOnlyCopiesInSlowModeOnly) {
    put(base + "/slow.txt", "s", 0640);
    put(base + "/fast.txt", "f", 0640);
    start(GEN_VP_SLOW);
    // In SLOW mode a write-only open copies the file first, so the copy keeps base's 0640; a fresh
    // create would give 0644.
    FILE* f = gen_vp_fopen((root + "/slow.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(mode_of(root + "/slow.txt"), 0640u);  // made by the copy

    // A second start only switches the write mode.
    gen_viewpathing(GEN_VP_FAST);
    ASSERT_TRUE(gen_vp_active());
    // In FAST mode "wb" creates an empty file in root (0666 & ~022 = 0644) without reading base,
    // which still holds "f".
    f = gen_vp_fopen((root + "/fast.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(mode_of(root + "/fast.txt"), 0644u);  // created fresh
    EXPECT_EQ(get(base + "/fast.txt"), "f");

    // TWK_VP_SLOW lowers FAST to SLOW.
    setenv("TWK_VP_SLOW", "1", 1);
    // FAST is asked for, but with TWK_VP_SLOW set the O_WRONLY|O_TRUNC open still copies, keeping
    // 0640.
    gen_viewpathing(GEN_VP_FAST);
    put(base + "/again.txt", "a", 0640);
    int fd = gen_vp_open((root + "/again.txt").c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mode_of(root + "/again.txt"), 0640u);
}

TEST_F(ViewPathTest, RootMarkerCreateUnlinkAndChdir) {
    start(GEN_VP_SLOW);
    // For a write, '^' stands for tree 0: "^/x/y" becomes root/x/y and a bare "^" becomes root.
    EXPECT_EQ(Owned(V_resolve("^/x/y", V_PURPOSE_WRITE)).str(), root + "/x/y");
    EXPECT_EQ(Owned(V_resolve("^", V_PURPOSE_WRITE)).str(), root);
    FILE* f = gen_vp_fopen("^/made.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(exists(root + "/made.txt"));

    // Create under a directory that exists only in the further tree.
    ASSERT_EQ(mkdir((base + "/d").c_str(), 0750), 0);
    // The parent d exists only in base; the create makes root/d, expected to have 0750 like
    // base's, and then the file in it.
    int fd = gen_vp_creat((root + "/d/new").c_str(), 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(root + "/d/new"));
    EXPECT_EQ(mode_of(root + "/d"), 0750u);
    // A parent found in no tree is not made, so the create fails with ENOENT.
    EXPECT_EQ(gen_vp_creat((root + "/nowhere/new").c_str(), 0644), -1);
    EXPECT_EQ(errno, ENOENT);

    // Unlink: a file only in the further tree cannot be removed.
    put(base + "/far.txt", "x");
    // A file that only base holds cannot be removed through the layer: EPERM, and base keeps it. A
    // second unlink of the removed root file gives ENOENT.
    EXPECT_EQ(gen_vp_unlink((root + "/far.txt").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(exists(base + "/far.txt"));
    EXPECT_EQ(gen_vp_unlink("^/made.txt"), 0);
    EXPECT_FALSE(exists(root + "/made.txt"));
    EXPECT_EQ(gen_vp_unlink("^/made.txt"), -1);
    EXPECT_EQ(errno, ENOENT);

    // Chdir into a directory found only in the further tree creates it.
    ASSERT_EQ(mkdir((base + "/e").c_str(), 0755), 0);
    ASSERT_EQ(gen_vp_chdir(root.c_str()), 0);
    // e exists only in base; chdir makes root/e and enters it, so V_relative_to_root then prefixes
    // "e/".
    ASSERT_EQ(gen_vp_chdir("e"), 0);
    EXPECT_EQ(std::string(gen_getcwd()), root + "/e");
    EXPECT_EQ(Owned(V_relative_to_root("x")).str(), "e/x");
    ASSERT_EQ(gen_vp_chdir(".."), 0);
    EXPECT_EQ(Owned(V_relative_to_root("x")).str(), "x");
    // A missing name gives ENOENT, a file gives ENOTDIR, and an empty name fails as well.
    EXPECT_EQ(gen_vp_chdir("missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gen_vp_chdir("far.txt"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(gen_vp_chdir(""), -1);

    gen_stat64_t rec;
    // With root as the working directory, "far.txt" is found through the view in base, whose file
    // holds one byte.
    ASSERT_EQ(V_stat_in_view("far.txt", &rec), 0);
    EXPECT_EQ(rec.size, 1);
    // A composed name longer than the fixed buffer fails cleanly.
    std::string longname(1100, 'n');
    EXPECT_EQ(V_stat_in_view(longname.c_str(), &rec), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ViewPathTest, ChainFunctions) {
    put(base + "/a/f", "x");
    start(GEN_VP_SLOW);
    // gen_vp_to_root maps a path in base to the same relative path under root. A root path is
    // returned even if missing, and a path outside every tree gives null.
    EXPECT_EQ(Owned(gen_vp_to_root((base + "/a/f").c_str())).str(), root + "/a/f");
    EXPECT_EQ(Owned(gen_vp_to_root((root + "/q").c_str())).str(), root + "/q");
    EXPECT_EQ(Owned(gen_vp_to_root((top + "/other").c_str())).str(), "<null>");
    // gen_vp_next_in_chain gives the next tree's path only when the file exists there; from the
    // last tree it gives null.
    EXPECT_EQ(Owned(gen_vp_next_in_chain((root + "/a/f").c_str())).str(), base + "/a/f");
    EXPECT_EQ(Owned(gen_vp_next_in_chain((root + "/a/g").c_str())).str(), "<null>");
    EXPECT_EQ(Owned(gen_vp_next_in_chain((base + "/a/f").c_str())).str(), "<null>");
}

TEST_F(ViewPathTest, RedirectionPairsWinOverTheName) {
    std::string from = top + "/from", to = top + "/to";
    put(from + "/x.c", "name");
    put(to + "/x.c", "redirected");
    put(from + "/only.c", "only");
    // With an empty tree list, only the NVSRPATH pair ("from;to") makes the layer active.
    setenv("NVPATH", "", 1);
    setenv("NVSRPATH", (from + ";" + to).c_str(), 1);
    gen_viewpathing(GEN_VP_FAST);
    ASSERT_TRUE(gen_vp_active());
    // Both directories hold x.c, and the pair's target wins over the named file.
    FILE* f = gen_vp_fopen((from + "/x.c").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "redirected");
    std::fclose(f);
    // only.c is missing under to, so the name itself is kept.
    EXPECT_EQ(Owned(V_resolve((from + "/only.c").c_str(), V_PURPOSE_READ)).str(), from + "/only.c");
    ASSERT_EQ(chdir(from.c_str()), 0);
    gen_viewpathing(GEN_VP_OFF);
    // The layer is restarted after the chdir because, as the call's note says, the working
    // directory is taken at start; the relative "x.c" then resolves through from to to.
    gen_viewpathing(GEN_VP_FAST);  // cwd taken at start
    EXPECT_EQ(Owned(V_resolve("x.c", V_PURPOSE_READ)).str(), to + "/x.c");
}

TEST_F(ViewPathTest, TreeListParsing) {
    // ':' and ';' both separate; empty names are skipped.
    setenv("NVPATH", (root + "::" + base + ";" + top + "/").c_str(), 1);
    gen_viewpathing(GEN_VP_SLOW);
    ASSERT_EQ(gen_vp_tree_count(), 3);
    EXPECT_EQ(std::string(gen_vp_tree(2)), top);
    gen_viewpathing(GEN_VP_OFF);

    // Drive names keep their ':' under the Windows path forms.
    gen_path_set_separator('\\');
    setenv("NVPATH", "C:/ws;D:/base", 1);
    gen_viewpathing(GEN_VP_SLOW);
    ASSERT_EQ(gen_vp_tree_count(), 2);
    EXPECT_EQ(std::string(gen_vp_tree(0)), "C:\\ws");
    EXPECT_EQ(std::string(gen_vp_tree(1)), "D:\\base");
    EXPECT_EQ(Owned(V_relative_to_root("c:/WS/sub/f")).str(), "sub/f");
    gen_viewpathing(GEN_VP_OFF);
    gen_path_set_separator('/');

    // A list longer than the fixed buffer is refused as a whole, with a warning.
    g_messages.clear();
    std::string list = root;
    while (list.size() < 1100) list += ":" + base;
    setenv("NVPATH", list.c_str(), 1);
    gen_viewpathing(GEN_VP_SLOW);
    EXPECT_FALSE(gen_vp_active());
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].rfind("4:V_get_vpath:", 0), 0u);

    // Illegal modes are reported and act as off; so does an empty list.
    g_messages.clear();
    // 7 is not a mode; the call reports code 3 and the layer acts as off.
    gen_viewpathing(7);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "3:Illegal viewpath option passed to gen_viewpathing");
    setenv("NVPATH", "", 1);
    gen_viewpathing(GEN_VP_SLOW);
    EXPECT_FALSE(gen_vp_active());
    EXPECT_EQ(gen_vp_getenv_nvpath(), nullptr);

    g_messages.clear();
    // nodes is preset to a non-null value, so the later null check proves the call writes it.
    char** nodes = reinterpret_cast<char**>(&list);
    EXPECT_EQ(gen_getviewpathnodes(&nodes), 0);
    EXPECT_EQ(nodes, nullptr);
    EXPECT_EQ(g_messages.at(0), "3:[gen_getviewpathnodes]: not implemented");
}

TEST_F(ViewPathTest, DebugReportsWhatTheLayerDoes) {
    put(base + "/a", "x");
    // Debug output reports the mode, each tree numbered from 1, each located file on every
    // resolve, and a copy only for the read-write purpose.
    setenv("TWK_VP_DEBUG", "1", 1);
    start(GEN_VP_SLOW);
    // Each Owned temporary frees its result at once; only the reports matter here.
    Owned(V_resolve((root + "/a").c_str(), V_PURPOSE_READ));
    Owned(V_resolve((root + "/a").c_str(), V_PURPOSE_READ_WRITE));
    std::vector<std::string> want = {
        "5:Viewpathing support is ON (SLOW).",
        "5:Adding viewpath node 1: " + root,
        "5:Adding viewpath node 2: " + base,
        "5:Located file: " + base + "/a",
        "5:Located file: " + base + "/a",
        "5:Copied file to " + root + "/a",
    };
    EXPECT_EQ(g_messages, want);
    unsetenv("TWK_VP_DEBUG");
}

struct Compath {
    const char* in;
    const char* out;
};

// V_compath rewrites the buffer in place and returns it. "" becomes ".", leading ".." of a
// relative path is kept, ".." above "/" is dropped and a trailing separator goes.
TEST(ViewPathCompath, NormalisesEveryDotComponent) {
    const Compath plain[] = {
        {"", "."},         {"/", "/"},          {"/a//b/./c/../d/", "/a/b/d"}, {"a/../..", ".."},
        {"/../x", "/x"},   {"./", "."},         {"a/./../b", "b"},             {"../../a", "../../a"},
        {"a/b/..", "a"},   {"//x//", "/x"},
    };
    for (const Compath& c : plain) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(V_compath(buf), c.out) << c.in;
    }
    const Compath absolute[] = {
        // Every "." and ".." is folded, also after the first removal.
        {"/a/./b/../c/./d/../e", "/a/c/e"},
        {"/..", "/"},
        {"/../x", "/x"},
        {"/a/", "/a"},
        {"/", "/"},
    };
    // V2_compath takes only absolute paths and folds every dot component, e.g.
    // "/a/./b/../c/./d/../e" gives "/a/c/e".
    for (const Compath& c : absolute) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(V2_compath(buf), c.out) << c.in;
    }
}

TEST(ViewPathCompath, TooManyComponentsFailCleanly) {
    std::string path;
    // V_MAX_COMPONENTS + 2 components plus "/./x" exceeds the limit; both functions return the
    // text unchanged, and each reports once with code 3.
    for (int i = 0; i < V_MAX_COMPONENTS + 2; ++i) path += "/c";
    path += "/./x";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    gen_message_fn_t saved = gen_message_hook;
    // A plain TEST has no fixture, so the hook is installed and restored here.
    gen_message_hook = capture;
    g_messages.clear();
    // V_compath leaves the buffer as it was, so V2_compath gets the same input.
    EXPECT_EQ(std::string(V_compath(buf.data())), path);
    EXPECT_EQ(std::string(V2_compath(buf.data())), path);
    gen_message_hook = saved;
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "3:[V_compath]: too many directory components for \"" + path + "\"");
    EXPECT_EQ(g_messages[1], "3:[V2_compath]: too many directory components for \"" + path + "\"");
}

TEST(ViewPathCompath, RelativePathIsFatalForTheAbsoluteForm) {
    char buf[] = "a/b";
    // A relative path makes V2_compath exit with status 1; EXPECT_EXIT runs it in a child process,
    // and the pattern escapes the parentheses and brackets.
    EXPECT_EXIT(V2_compath(buf), ::testing::ExitedWithCode(1),
                "INTERNAL ERROR: libvp: chdir: compath2: \\(1\\) \\[a/b\\] not absolute path");
}

}  // namespace
