// File and directory helpers, in a temporary tree.
#include "base/gen_file.h"
#include "base/full_targets.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects every message the library reports during a test, one "code:text" line each. SetUp
// clears it, so an empty string means nothing at all was reported since the test began.
std::string g_messages;

// Installed as gen_message_hook in SetUp. It formats the message into a 1024-byte buffer and
// appends it with its code, so code 3 with "Could not open file: /x" adds "3:Could not open file:
// /x\n".
void capture_message(u32 code, const char* format, va_list args) {
    char text[1024];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages += std::to_string(code) + ":" + text + "\n";
}

// Gives each test a fresh directory under /tmp and routes library messages into g_messages. Tests
// build their paths through p(), and TearDown removes the whole tree whatever a test left in it.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable
        // array. root_ is only taken after the assert confirms the directory was made.
        char tmpl[] = "/tmp/twk_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The previous hook is saved before it is replaced, so TearDown can put it back.
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture_message;
        g_messages.clear();
    }
    void TearDown() override {
        // The hook is restored before the tree is removed, so later tests get the library's own
        // handling again. The error_code overload keeps remove_all from throwing when something in
        // the tree cannot be removed.
        gen_message_hook = saved_hook_;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Joins a relative name onto the test root. An empty rel gives the root with a trailing
    // separator.
    std::string p(const std::string& rel) const { return root_ + "/" + rel; }

    void write(const std::string& rel, const std::string& content) const {
        // Missing parent directories are made first, so write("d/sub/inner.log", ...) works in an
        // empty tree. The temporary ofstream is flushed and closed at the end of the statement,
        // before any check reads the file.
        fs::create_directories(fs::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << content;
    }

    std::string read(const std::string& rel) const {
        // Returns the file's raw bytes, or an empty string when it cannot be opened, so a missing
        // file and an empty file read the same.
        std::ifstream in(p(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    bool exists(const std::string& rel) const {
        struct stat st;
        // lstat judges a symbolic link itself rather than its target. That is how RemoveFile can
        // see that a link went away while the directory it led to stayed.
        return lstat(p(rel).c_str(), &st) == 0;
    }

    u32 mode_of(const std::string& rel) const {
        struct stat st;
        // stat follows links. Only the permission, setuid, setgid and sticky bits (07777) are
        // kept, without the file type, and 0 is returned when stat fails.
        return stat(p(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // The names an iterator yields, sorted.
    static std::vector<std::string> names(gen_dir_iter* it) {
        std::vector<std::string> out;
        while (const char* n = gen_dir_next(it)) out.push_back(n);
        // The iterator yields entries in directory order, which is not fixed, so the names are
        // sorted. The expected lists are written in byte order, where "." and uppercase letters
        // come before lowercase.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Absolute path of this test's temporary directory, with no trailing separator.
    std::string root_;
    // The hook that was active before SetUp, put back in TearDown.
    gen_message_fn_t saved_hook_ = nullptr;
};

// A table of gen_isdir and gen_exe_exists results. Both give -1 for a null or empty argument. For
// a missing name gen_isdir gives 0 while gen_exe_exists gives -1. In this table gen_exe_exists
// gives 1 only for the regular file and 0 for directories, and "dirlink" shows that both follow a
// link to a directory.
TEST_F(FileTest, IsDirAndExeExists) {
    write("file", "x");
    fs::create_directory(p("dir"));
    fs::create_directory_symlink(p("dir"), p("dirlink"));
    struct Case {
        const char* path;  // relative to the tree; null and "" as they are
        int isdir;
        int exe;
    } cases[] = {
        {nullptr, -1, -1},
        {"", -1, -1},
        {"missing", 0, -1},
        {"file", 0, 1},
        {"dir", 1, 0},
        {"dir/", 1, 0},  // one trailing separator is ignored
        {"dirlink", 1, 0},
        {"file/", 0, -1},
    };
    for (const Case& c : cases) {
        // Only a non-empty path gets the root prefixed, so "dir/" becomes root + "/dir/" and still
        // ends in a separator. A null path stays null.
        std::string full = c.path && *c.path ? p(c.path) : "";
        const char* arg = c.path ? full.c_str() : nullptr;
        // The streamed row name labels a failing expectation; null rows print "(null)".
        EXPECT_EQ(gen_isdir(arg), c.isdir) << (c.path ? c.path : "(null)");
        EXPECT_EQ(gen_exe_exists(arg), c.exe) << (c.path ? c.path : "(null)");
    }
    // "/" is checked outside the table because p() would prefix it with the tree root.
    EXPECT_EQ(gen_isdir("/"), 1);
    // gen_isdir_join takes the directory and the name separately and answers like gen_isdir on the
    // joined path.
    EXPECT_EQ(gen_isdir_join(root_.c_str(), "dir"), 1);
    EXPECT_EQ(gen_isdir_join(root_.c_str(), "file"), 0);
    // No extension is put on a bare name.
    write("tool.exe", "x");
    // Even with "tool.exe" present, asking for "tool" gives -1, the same result as the "missing"
    // row.
    EXPECT_EQ(gen_exe_exists(p("tool").c_str()), -1);
}

// gen_mkdir makes one level and treats an existing directory as success. gen_mkdir_p makes every
// missing level and fails when a regular file lies on the way. gen_mkdir_p_ok reports the same
// outcome as a bool, and takes an empty path as success.
TEST_F(FileTest, MkdirAndChains) {
    write("plain", "x");
    fs::create_directory(p("a"));
    EXPECT_EQ(gen_mkdir(p("a").c_str(), 0755), 0);       // exists: success
    EXPECT_EQ(gen_mkdir(p("plain").c_str(), 0755), -1);  // a file is in the way
    // "n" does not exist, so "n/m" needs two levels and gen_mkdir gives -1.
    EXPECT_EQ(gen_mkdir(p("n/m").c_str(), 0755), -1);    // one level only
    EXPECT_EQ(gen_mkdir(p("new/").c_str(), 0755), 0);
    EXPECT_EQ(gen_isdir(p("new").c_str()), 1);
    EXPECT_EQ(gen_mkdir(nullptr, 0755), -1);

    EXPECT_EQ(gen_mkdir_p(p("a/b/c").c_str(), 0755), 0);
    EXPECT_EQ(gen_isdir(p("a/b/c").c_str()), 1);
    // "plain" is a regular file, so no directory can be made anywhere below it.
    EXPECT_EQ(gen_mkdir_p(p("plain/x/y").c_str(), 0755), -1);

    EXPECT_TRUE(gen_mkdir_p_ok(p("d/e/f").c_str(), 0755));
    EXPECT_EQ(gen_isdir(p("d/e/f").c_str()), 1);
    EXPECT_TRUE(gen_mkdir_p_ok(p("d/e/f").c_str(), 0755));
    EXPECT_TRUE(gen_mkdir_p_ok("", 0755));
    EXPECT_FALSE(gen_mkdir_p_ok(p("plain/x/y").c_str(), 0755));
}

// Each row opens a fresh iterator, sets the pattern (dirs_only and an extension), then sets the
// options (files_only, skip_dots, skip_vcs), and compares the sorted names. The rows show that an
// extension matches with or without its leading dot, and that skip_vcs drops "CVS" and ".svn".
TEST_F(FileTest, IteratorFilters) {
    write("x.udb", "");
    write("y.UDB", "");
    write("z.txt", "");
    fs::create_directory(p("sub"));
    fs::create_directory(p("CVS"));
    fs::create_directory(p(".svn"));
    using V = std::vector<std::string>;
    struct Case {
        bool dirs_only;
        const char* ext;
        bool files_only, skip_dots, skip_vcs;
        V expected;
    } cases[] = {
        {false, nullptr, false, true, false, {".svn", "CVS", "sub", "x.udb", "y.UDB", "z.txt"}},
        {false, nullptr, false, false, false,
         {".", "..", ".svn", "CVS", "sub", "x.udb", "y.UDB", "z.txt"}},
        {false, nullptr, false, true, true, {"sub", "x.udb", "y.UDB", "z.txt"}},
        {false, "udb", true, true, true, {"x.udb", "y.UDB"}},  // any letter case
        {false, ".txt", true, true, true, {"z.txt"}},
        {true, nullptr, false, true, true, {"sub"}},
        {true, "udb", false, true, false, {".svn", "CVS", "sub"}},  // filter is for files
    };
    for (const Case& c : cases) {
        gen_dir_iter it;
        // A new iterator is opened per row because names() reads the previous one to its end.
        ASSERT_TRUE(gen_dir_open(&it, root_.c_str()));
        gen_dir_set_pattern(&it, c.dirs_only, c.ext);
        gen_dir_set_options(&it, c.files_only, c.skip_dots, c.skip_vcs);
        // The row's extension and flags are streamed to tell a failing row apart.
        EXPECT_EQ(names(&it), c.expected) << (c.ext ? c.ext : "-") << c.dirs_only << c.files_only;
        gen_dir_close(&it);
    }

    // Each entry carries its full path and kind.
    gen_dir_iter it;
    ASSERT_TRUE(gen_dir_open(&it, root_.c_str()));
    gen_dir_set_options(&it, false, true, true);
    while (const char* n = gen_dir_next(&it)) {
        // With dots and version-control names skipped, "sub" is the only directory left. So is_dir
        // must be true for it alone, and path is the root joined with the yielded name.
        EXPECT_EQ(std::string(it.path), p(n));
        EXPECT_EQ(it.is_dir, std::string(n) == "sub") << n;
    }
    gen_dir_close(&it);

    // Opening a regular file as a directory fails.
    EXPECT_FALSE(gen_dir_open(&it, p("z.txt").c_str()));
    gen_dir_close(&it);  // harmless after a failed open
    // After an open with a null path fails, gen_dir_next returns null at once, so a caller's loop
    // simply ends.
    EXPECT_FALSE(gen_dir_open(&it, nullptr));
    EXPECT_EQ(gen_dir_next(&it), nullptr);
    gen_dir_close(&it);
}

// gen_dir_list returns the number of entries, "." and ".." included. It fills a null-terminated
// array of full paths; each string and the array itself are released with gen_delete.
TEST_F(FileTest, ListAndEmptiness) {
    fs::create_directory(p("d"));
    write("d/one", "1");
    write("d/two", "2");
    char** list = nullptr;
    EXPECT_EQ(gen_dir_list(p("d").c_str(), &list), 4);  // "." and ".." count
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (char** e = list; *e; ++e) got.push_back(*e);
    std::sort(got.begin(), got.end());
    // "." and ".." come back as the directory itself and its parent, the tree root. For "d" with
    // two files the four paths are root_, d, d/one and d/two.
    EXPECT_EQ(got, (std::vector<std::string>{root_, p("d"), p("d/one"), p("d/two")}));
    for (char** e = list; *e; ++e) gen_delete(*e);
    gen_delete(list);
    // With a null out pointer the entries are only counted; 4 again for "d".
    EXPECT_EQ(gen_dir_list(p("d").c_str(), nullptr), 4);

    // More entries than the first allocation holds.
    fs::create_directory(p("many"));
    for (int i = 0; i < 70; ++i) write("many/f" + std::to_string(i), "");
    // 70 files plus "." and ".." give 72. The loop below checks that the null-terminated array
    // holds as many entries as the returned count.
    EXPECT_EQ(gen_dir_list(p("many").c_str(), &list), 72);
    int n = 0;
    for (char** e = list; *e; ++e, ++n) gen_delete(*e);
    EXPECT_EQ(n, 72);
    gen_delete(list);

    // list is set to a non-null value, the fixture's own address, so the next check shows that a
    // failed listing writes null into it rather than leaving the old pointer.
    list = reinterpret_cast<char**>(this);
    EXPECT_EQ(gen_dir_list(p("missing").c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);

    fs::create_directory(p("empty"));
    // A directory holding only "." and ".." is empty.
    EXPECT_TRUE(gen_dir_is_empty(p("empty").c_str()));
    fs::create_directory(p("empty/CVS"));
    EXPECT_FALSE(gen_dir_is_empty(p("empty").c_str()));  // CVS counts as an entry
    // A missing directory is not reported as empty.
    EXPECT_FALSE(gen_dir_is_empty(p("missing").c_str()));

    // gen_is_vcs_name matches names exactly as written: lowercase "cvs" is no match, and null
    // gives false.
    EXPECT_TRUE(gen_is_vcs_name("CVS"));
    EXPECT_TRUE(gen_is_vcs_name("mvc.log"));
    EXPECT_TRUE(gen_is_vcs_name(".svn"));
    EXPECT_FALSE(gen_is_vcs_name("cvs"));
    EXPECT_FALSE(gen_is_vcs_name(nullptr));
}

// gen_find_file_in_tree returns an allocated path, released with gen_delete, or null when nothing
// matches. With the fourth argument true the search reaches "t/a/b" from "t"; with false it finds
// nothing from "t" but does find the file when started in "t/a/b" itself.
TEST_F(FileTest, FindFileInTree) {
    write("t/a/b/target.cfg", "x");
    fs::create_directory(p("t/c"));
    fs::create_directory(p("t/c/target.cfg"));  // a directory of that name does not count
    // A link back to an ancestor must not make the search run forever.
    fs::create_directory_symlink(p("t"), p("t/a/loop"));
    char* hit = gen_find_file_in_tree(p("t").c_str(), "target.cfg", 0, true);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(std::string(hit), p("t/a/b/target.cfg"));
    gen_delete(hit);
    EXPECT_EQ(gen_find_file_in_tree(p("t").c_str(), "target.cfg", 0, false), nullptr);
    // A name containing a separator never matches, even though "b/target.cfg" exists below "t/a".
    EXPECT_EQ(gen_find_file_in_tree(p("t").c_str(), "b/target.cfg", 0, true), nullptr);
    EXPECT_EQ(gen_find_file_in_tree(p("t").c_str(), "nothing", 0, true), nullptr);
    EXPECT_EQ(gen_find_file_in_tree(p("none").c_str(), "target.cfg", 0, true), nullptr);
    // R_OK, the access() read flag, is passed as the third argument; the file is readable, so it
    // is still found.
    hit = gen_find_file_in_tree(p("t/a/b").c_str(), "target.cfg", R_OK, false);
    ASSERT_NE(hit, nullptr);
    gen_delete(hit);
}

// gen_remove_file removes a read-only file and removes a link to a directory as a link. It gives
// -1 for a directory, a missing name, null or an empty string.
TEST_F(FileTest, RemoveFile) {
    write("ro", "x");
    // Mode 0444 does not stop removal, since removing a name needs write permission on the
    // directory, not on the file.
    chmod(p("ro").c_str(), 0444);
    EXPECT_EQ(gen_remove_file(p("ro").c_str()), 0);
    EXPECT_FALSE(exists("ro"));

    fs::create_directory(p("dir"));
    // A directory is refused, and the check below shows it is left in place.
    EXPECT_EQ(gen_remove_file(p("dir").c_str()), -1);
    EXPECT_TRUE(exists("dir"));

    // A link to a directory is removed as a link.
    fs::create_directory_symlink(p("dir"), p("link"));
    EXPECT_EQ(gen_remove_file(p("link").c_str()), 0);
    EXPECT_FALSE(exists("link"));
    EXPECT_TRUE(exists("dir"));

    EXPECT_EQ(gen_remove_file(p("missing").c_str()), -1);
    EXPECT_EQ(gen_remove_file(nullptr), -1);
    EXPECT_EQ(gen_remove_file(""), -1);
}

// gen_remove_tree removes link entries inside the tree without following them, so
// "outside/keep.txt" keeps its content although "to_outside" and "file_link" lead to it. The CVS
// directory inside the tree goes too.
TEST_F(FileTest, RemoveTreeLeavesLinkedOutsideIntact) {
    write("outside/keep.txt", "precious");
    write("tree/a/b/f1", "1");
    write("tree/f2", "2");
    write("tree/CVS/Entries", "e");
    fs::create_directory_symlink(p("outside"), p("tree/a/to_outside"));
    fs::create_symlink(p("outside/keep.txt"), p("tree/file_link"));
    // A link as the top of the tree goes, what it points to stays.
    fs::create_directory_symlink(p("outside"), p("top_link"));
    EXPECT_EQ(gen_remove_tree(p("top_link").c_str()), 0);
    // Only the link itself is gone; "outside" is checked through keep.txt after the second
    // removal.
    EXPECT_FALSE(exists("top_link"));

    EXPECT_EQ(gen_remove_tree(p("tree").c_str()), 0);
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(read("outside/keep.txt"), "precious");

    write("tree2/x/y", "1");
    write("tree2/z", "2");
    // gen_remove_tree_contents empties the directory, including the nested "x/y", but keeps the
    // directory itself.
    EXPECT_EQ(gen_remove_tree_contents(p("tree2").c_str()), 0);
    EXPECT_TRUE(exists("tree2"));
    EXPECT_TRUE(gen_dir_is_empty(p("tree2").c_str()));

    // A missing tree and a null path both give -1.
    EXPECT_EQ(gen_remove_tree(p("missing").c_str()), -1);
    EXPECT_EQ(gen_remove_tree(nullptr), -1);
}

// fill rewrites all four files, so each step starts from the same set whatever the previous step
// removed.
TEST_F(FileTest, RemoveFilesSelectively) {
    auto fill = [&] {
        for (const char* f : {"d/a.log", "d/b.log", "d/c.txt", "d/sub/inner.log"}) write(f, "x");
    };
    fill();
    // The extension is given without a dot and removes a.log and b.log only.
    EXPECT_EQ(gen_remove_files_with_extension(p("d").c_str(), "log"), 0);
    EXPECT_FALSE(exists("d/a.log"));
    EXPECT_FALSE(exists("d/b.log"));
    EXPECT_TRUE(exists("d/c.txt"));
    EXPECT_TRUE(exists("d/sub/inner.log"));  // only files directly in the directory

    fill();
    // gen_remove_files_except takes the directory followed by paths to keep. Here there is a null
    // between two paths, and both b.log and c.txt survive, so the null does not cut the list
    // short.
    EXPECT_EQ(gen_remove_files_except(p("d").c_str(), p("d/b.log").c_str(), nullptr,
                                      p("d/c.txt").c_str()),
              0);
    EXPECT_FALSE(exists("d/a.log"));
    EXPECT_TRUE(exists("d/b.log"));
    EXPECT_TRUE(exists("d/c.txt"));

    // gen_remove_files removes every file directly in "d" but leaves "sub" and its file.
    EXPECT_EQ(gen_remove_files(p("d").c_str()), 0);
    EXPECT_FALSE(exists("d/b.log"));
    EXPECT_FALSE(exists("d/c.txt"));
    EXPECT_TRUE(exists("d/sub/inner.log"));
}

// gen_rename gives -1 when the source is missing, when a file would go onto a directory, when the
// source is a directory, or when a path is null. On success the source name is gone and the target
// holds the new content.
TEST_F(FileTest, RenameNeverLosesTheTarget) {
    write("target", "old");
    // The source is missing: the rename fails and the target stays.
    EXPECT_EQ(gen_rename(p("missing").c_str(), p("target").c_str()), -1);
    EXPECT_EQ(read("target"), "old");

    write("src", "new");
    EXPECT_EQ(gen_rename(p("src").c_str(), p("target").c_str()), 0);
    EXPECT_EQ(read("target"), "new");
    EXPECT_FALSE(exists("src"));

    fs::create_directory(p("dir"));
    write("src", "s");
    // Both directory cases fail, and the checks below show that neither the file nor the directory
    // was touched.
    EXPECT_EQ(gen_rename(p("src").c_str(), p("dir").c_str()), -1);
    EXPECT_EQ(gen_rename(p("dir").c_str(), p("other").c_str()), -1);
    EXPECT_TRUE(exists("src"));
    EXPECT_TRUE(exists("dir"));
    EXPECT_EQ(gen_rename(nullptr, p("x").c_str()), -1);
}

TEST_F(FileTest, MoveFile) {
    write("a", "alpha");
    // A move within one file system leaves only the new name, with the same content.
    EXPECT_EQ(gen_move_file(p("a").c_str(), p("b").c_str()), 0);
    EXPECT_EQ(read("b"), "alpha");
    EXPECT_FALSE(exists("a"));

    // The copy fails (no such target directory): the source stays.
    EXPECT_EQ(gen_move_file(p("b").c_str(), p("nodir/b").c_str()), -1);
    EXPECT_EQ(read("b"), "alpha");

    // Across file systems the rename fails and the copy takes over.
    char shm_dir[] = "/dev/shm/twk_file_test_XXXXXX";
    // When /dev/shm is absent mkdtemp fails and this step is skipped. The directory lies outside
    // root_, so it is removed here rather than by TearDown.
    if (mkdtemp(shm_dir)) {
        std::string other = std::string(shm_dir) + "/moved";
        EXPECT_EQ(gen_move_file(p("b").c_str(), other.c_str()), 0);
        EXPECT_FALSE(exists("b"));
        std::ifstream in(other);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "alpha");
        fs::remove_all(shm_dir);
    }

    // Each file's content is its own relative path. gen_move_files with "c" moves only the .c
    // files; "*" then moves the remaining regular files, while the CVS directory and its Entries
    // file stay in "s".
    for (const char* f : {"s/one.c", "s/two.c", "s/three.h", "s/CVS/Entries"}) write(f, f);
    fs::create_directory(p("t"));
    EXPECT_EQ(gen_move_files(p("s").c_str(), p("t").c_str(), "c"), 0);
    EXPECT_TRUE(exists("t/one.c"));
    EXPECT_TRUE(exists("t/two.c"));
    EXPECT_TRUE(exists("s/three.h"));
    EXPECT_EQ(gen_move_files(p("s").c_str(), p("t").c_str(), "*"), 0);
    EXPECT_TRUE(exists("t/three.h"));
    EXPECT_TRUE(exists("s/CVS/Entries"));
    EXPECT_FALSE(exists("t/CVS"));
}

TEST_F(FileTest, CopyFamily) {
    // i * 13 cut to a byte runs through all 256 values every 256 bytes, because 13 is odd. Zero
    // bytes and every other value therefore appear throughout the 20000 bytes.
    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    write("src", big);
    chmod(p("src").c_str(), 0751);
    write("dst", "a much longer old content that must be truncated away entirely");

    // The plain copy carries the bytes but not the 0751 mode; the mode-keeping and replacing
    // copies both give the target 0751.
    EXPECT_EQ(gen_copy_file_plain(p("src").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(read("dst"), big);
    EXPECT_NE(mode_of("dst"), 0751u);
    EXPECT_EQ(gen_copy_file_with_mode(p("src").c_str(), p("dst2").c_str()), 0);
    EXPECT_EQ(read("dst2"), big);
    EXPECT_EQ(mode_of("dst2"), 0751u);
    EXPECT_EQ(gen_copy_file_replace(p("src").c_str(), p("dst3").c_str()), 0);
    EXPECT_EQ(mode_of("dst3"), 0751u);

    // A copy onto itself would truncate the source before reading it.
    EXPECT_EQ(gen_copy_file_plain(p("src").c_str(), p("src").c_str()), -1);
    // The failed self-copy left all 20000 source bytes in place.
    EXPECT_EQ(read("src"), big);

    // Reading a directory fails: that is an error, not an empty copy, and the
    // partial target is removed.
    fs::create_directory(p("dir"));
    // Each of the three copy functions is tried with a directory as its source.
    for (auto copy : {gen_copy_file_plain, gen_copy_file_with_mode, gen_copy_file_replace}) {
        EXPECT_EQ(copy(p("dir").c_str(), p("from_dir").c_str()), -1);
        EXPECT_FALSE(exists("from_dir"));
    }

    // errno is cleared first, so ENOENT must come from the failed replacing copy.
    errno = 0;
    EXPECT_EQ(gen_copy_file_replace(p("missing").c_str(), p("x").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A target in a missing directory fails, as does a null source.
    EXPECT_EQ(gen_copy_file_plain(p("src").c_str(), p("nodir/x").c_str()), -1);
    EXPECT_EQ(gen_copy_file_plain(nullptr, p("x").c_str()), -1);
}

// Every copy function, for the tests of failing targets.
struct CopyFunction {
    // Printed in SCOPED_TRACE so a failure names the function.
    const char* name;
    int (*copy)(const char*, const char*);
};
// gen_copy_file is included here as well as the three functions CopyFamily tests.
const CopyFunction kCopies[] = {
    {"gen_copy_file", gen_copy_file},
    {"gen_copy_file_plain", gen_copy_file_plain},
    {"gen_copy_file_with_mode", gen_copy_file_with_mode},
    {"gen_copy_file_replace", gen_copy_file_replace},
};

TEST_F(FileTest, CopyOntoFailingDeviceNeverRemovesIt) {
    // The test is skipped when full.ok() is false. Each copy function writes to full.path() and to
    // a link to it, and must return -1 with ENOSPC. Afterwards the path must still be a character
    // device, and the link must still exist.
    FullDeviceNode full(root_);
    if (!full.ok()) GTEST_SKIP() << "cannot make a device node here";
    write("src", std::string(20000, 'x'));
    ASSERT_EQ(symlink(full.path().c_str(), p("link_to_device").c_str()), 0);
    for (const auto& c : kCopies) {
        for (const std::string& target : {full.path(), p("link_to_device")}) {
            SCOPED_TRACE(std::string(c.name) + " onto " + target);
            // errno is cleared for each attempt, so ENOSPC must come from that copy.
            errno = 0;
            EXPECT_EQ(c.copy(p("src").c_str(), target.c_str()), -1);
            EXPECT_EQ(errno, ENOSPC);
            struct stat st;
            // stat follows the link, so the link row checks the device behind it. The link itself
            // is checked after the inner loop.
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
        EXPECT_TRUE(exists("link_to_device"));
    }
}

// A character device major number that no driver of this machine has
// registered (opening such a node fails with ENXIO), or 0 when none is found.
unsigned unusedCharMajor() {
    // Only the text before "Block devices:" is searched, so block majors are ignored. Majors 3000
    // to 3099 are tried in turn. A number counts as in use when it appears after a newline or a
    // space and is followed by a space, because /proc/devices may pad numbers with leading spaces.
    std::ifstream in("/proc/devices");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string chars = text.substr(0, text.find("Block devices:"));
    for (unsigned major = 3000; major < 3100; ++major)
        if (chars.find("\n" + std::to_string(major) + " ") == std::string::npos &&
            chars.find(" " + std::to_string(major) + " ") == std::string::npos)
            return major;
    // 0 means no free major was found in that range; the caller then drops the device row.
    return 0;
}

// Targets that cannot be opened for writing and are no regular file: the
// replacing copy fails on them and leaves each as it was (it once removed
// them and put a regular file in their place, reporting success).
TEST_F(FileTest, ReplacingCopyNeverReplacesWhatIsNoRegularFile) {
    // Each target must make gen_copy_file_replace return -1 and must keep its file type as lstat
    // sees it.
    write("src", "payload");
    struct Target {
        std::string rel;
        // The expected S_IFMT bits of the target itself, not of what a link leads to.
        mode_t type;
    };
    std::vector<Target> targets;

    // A socket node.
    const std::string sock = p("socket");
    // Binding a Unix socket to a path makes a socket node there. The node stays after the
    // descriptor is closed.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit sun_path; the memcpy copies that NUL too.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    targets.push_back({"socket", S_IFSOCK});
    // A link to it: the link stays a link.
    ASSERT_EQ(symlink(sock.c_str(), p("link_to_socket").c_str()), 0);
    targets.push_back({"link_to_socket", S_IFLNK});
    // A device node of no driver (only where nodes can be made).
    if (unsigned major = unusedCharMajor();
        major != 0 && mknod(p("device").c_str(), S_IFCHR | 0600, makedev(major, 0)) == 0)
        targets.push_back({"device", S_IFCHR});
    else
        std::printf("no device node row: device nodes cannot be made here\n");

    for (const Target& t : targets) {
        SCOPED_TRACE(t.rel);
        // The replacing copy must refuse each target.
        EXPECT_EQ(gen_copy_file_replace(p("src").c_str(), p(t.rel).c_str()), -1);
        struct stat st;
        // lstat is used so the link row is still checked as a link.
        ASSERT_EQ(lstat(p(t.rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, t.type);
    }
    // The link still leads to the socket.
    struct stat st;
    // stat follows the link, and the node it reaches must still be the socket.
    ASSERT_EQ(stat(p("link_to_socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// What replacing is for: a read-only regular file is replaced by the copy.
TEST_F(FileTest, ReplacingCopyReplacesReadOnlyFile) {
    // The plain copy cannot open the 0444 target and fails, leaving "old". The replacing copy then
    // succeeds on the same file.
    if (geteuid() == 0) GTEST_SKIP() << "root opens a read-only file for writing anyway";
    write("src", "new content");
    write("dst", "old");
    ASSERT_EQ(chmod(p("dst").c_str(), 0444), 0);
    EXPECT_EQ(gen_copy_file_plain(p("src").c_str(), p("dst").c_str()), -1);
    EXPECT_EQ(read("dst"), "old");
    EXPECT_EQ(gen_copy_file_replace(p("src").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(read("dst"), "new content");
}

TEST_F(FileTest, CopyOntoFullFilesystemRemovesPartialFile) {
    // The test is skipped when small.ok() is false. 200000 bytes are copied into small.path();
    // every copy function must return -1 with ENOSPC and leave no file at the target. Because of
    // this, each function starts without an existing target.
    SmallFilesystem small(root_);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
    write("src", std::string(200000, 'y'));
    std::string target = small.path() + "/copy";
    for (const auto& c : kCopies) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.copy(p("src").c_str(), target.c_str()), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
    }
}

// gen_compare_files gives 0 for equal content and 1 for any difference, in either argument order.
// "last" differs only in its final byte, and "short" is one byte shorter at 9999 bytes. When a
// file cannot be opened it gives -1 and reports code 3.
TEST_F(FileTest, CompareFiles) {
    std::string body(10000, 'q');
    std::string last = body;
    last.back() = 'r';
    write("a", body);
    write("same", body);
    write("last", last);
    write("short", body.substr(1));
    write("empty1", "");
    write("empty2", "");
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"a", "same", 0}, {"a", "last", 1}, {"last", "a", 1},
        {"a", "short", 1}, {"empty1", "empty2", 0}, {"a", "a", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gen_compare_files(p(c.a).c_str(), p(c.b).c_str()), c.expected)
            << c.a << " vs " << c.b;
    // No comparison that succeeded sent a message.
    EXPECT_EQ(g_messages, "");

    EXPECT_EQ(gen_compare_files(p("a").c_str(), p("missing").c_str()), -1);
    EXPECT_EQ(g_messages, "3:Could not open file: " + p("missing") + "\n");
    // Cleared so the second failure's message is checked on its own, with the missing file as
    // first argument.
    g_messages.clear();
    EXPECT_EQ(gen_compare_files(p("missing").c_str(), p("a").c_str()), -1);
    EXPECT_EQ(g_messages, "3:Could not open file: " + p("missing") + "\n");
}

TEST_F(FileTest, TouchAndTimes) {
    // Touching a missing name creates an empty file.
    EXPECT_EQ(gen_touch(p("new").c_str()), 0);
    EXPECT_TRUE(exists("new"));
    EXPECT_EQ(read("new"), "");

    write("old", "content");
    chmod(p("old").c_str(), 0444);
    // Times are set on a read-only file; stat shows access time 1000 and modification time 2000.
    ASSERT_EQ(gen_set_file_times(p("old").c_str(), 1000, 2000, false), 0);
    struct stat st;
    ASSERT_EQ(stat(p("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000);
    EXPECT_EQ(st.st_mtime, 2000);
    // Touching an existing read-only file moves its modification time to within 60 seconds of now,
    // and leaves its mode and content as they were.
    EXPECT_EQ(gen_touch(p("old").c_str()), 0);
    ASSERT_EQ(stat(p("old").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, time(nullptr) - 60);
    EXPECT_EQ(st.st_mode & 07777, 0444u);  // still read-only
    EXPECT_EQ(read("old"), "content");

    write("older", "x");
    gen_set_file_times(p("older").c_str(), 100, 100, false);
    // gen_file_newer gives 1 when the first file is newer and 0 when it is older. It gives -1 when
    // the first is missing and 1 when only the second is missing.
    EXPECT_EQ(gen_file_newer(p("old").c_str(), p("older").c_str()), 1);
    EXPECT_EQ(gen_file_newer(p("older").c_str(), p("old").c_str()), 0);
    EXPECT_EQ(gen_file_newer(p("missing").c_str(), p("old").c_str()), -1);
    EXPECT_EQ(gen_file_newer(p("old").c_str(), p("missing").c_str()), 1);
    // The comparison is strict: an mtime of 100 is after 99 but not after 100, and a missing file
    // gives -1.
    EXPECT_EQ(gen_file_modified_after(p("older").c_str(), 99), 1);
    EXPECT_EQ(gen_file_modified_after(p("older").c_str(), 100), 0);
    EXPECT_EQ(gen_file_modified_after(p("missing").c_str(), 0), -1);

    // errno is set to an arbitrary value, so the checks show that copying times, successfully or
    // not, and gen_file_exists leave errno alone.
    errno = 1234;
    EXPECT_EQ(gen_copy_file_times(p("older").c_str(), p("new").c_str()), 0);
    EXPECT_EQ(errno, 1234);
    ASSERT_EQ(stat(p("new").c_str(), &st), 0);
    // The target now has the source's modification time of 100.
    EXPECT_EQ(st.st_mtime, 100);
    EXPECT_EQ(gen_copy_file_times(p("missing").c_str(), p("new").c_str()), -1);
    EXPECT_EQ(errno, 1234);

    EXPECT_TRUE(gen_file_exists(p("new").c_str()));
    EXPECT_FALSE(gen_file_exists(p("missing").c_str()));
    EXPECT_EQ(errno, 1234);
    // Touching a name in a missing directory fails.
    EXPECT_EQ(gen_touch(p("nodir/x").c_str()), -1);
}

// Each helper returns the file's full st_mode before the change, S_IFREG plus the start bits. With
// base 0 the change starts from the file's mode, so add_write turns 0444 into 0444 | 0220 = 0664.
// With base 0500 it starts from 0500 instead, giving 0720.
TEST_F(FileTest, PermissionHelpers) {
    using Op = u32 (*)(const char*, u32);
    struct Case {
        const char* name;
        Op op;
        u32 start, base, expected;
    } cases[] = {
        {"clear_read", gen_chmod_clear_read, 0644, 0, 0200},
        {"clear_write", gen_chmod_clear_write, 0664, 0, 0444},
        {"add_read", gen_chmod_add_read, 0200, 0, 0640},
        {"add_write", gen_chmod_add_write, 0444, 0, 0664},
        {"add_read_write", gen_chmod_add_read_write, 0400, 0, 0660},
        {"owner_write_only", gen_chmod_owner_write_only, 0466, 0, 0644},
        {"given base", gen_chmod_add_write, 0444, 0500, 0720},
    };
    write("f", "x");
    for (const Case& c : cases) {
        chmod(p("f").c_str(), c.start);
        u32 had = c.op(p("f").c_str(), c.base);
        EXPECT_EQ(had, S_IFREG | c.start) << c.name;
        EXPECT_EQ(mode_of("f"), c.expected) << c.name;
    }
    chmod(p("f").c_str(), 0640);
    // Here execute is added for owner and group: 0640 | 0110 = 0750. The old full mode is
    // returned.
    EXPECT_EQ(gen_chmod_add_exec(p("f").c_str()), S_IFREG | 0640u);
    EXPECT_EQ(mode_of("f"), 0750u);

    u32 mode = 0;
    // For a missing file the call returns 0 and stores 0664.
    EXPECT_EQ(gen_get_mode(p("missing").c_str(), &mode), 0u);
    EXPECT_EQ(mode, 0664u);
    mode = 0;
    // For an existing file the full st_mode, type bits included, is both returned and stored.
    EXPECT_EQ(gen_get_mode(p("f").c_str(), &mode), S_IFREG | 0750u);
    EXPECT_EQ(mode, S_IFREG | 0750u);
    mode = 0123;  // a mode already given is kept
    gen_get_mode(p("f").c_str(), &mode);
    EXPECT_EQ(mode, 0123u);

    write("g", "y");
    chmod(p("g").c_str(), 0600);
    // The first file takes the second's mode, and the second's full mode is returned. When the
    // second is missing the result is 0 and the first keeps its mode.
    EXPECT_EQ(gen_copy_mode(p("g").c_str(), p("f").c_str()), S_IFREG | 0750u);
    EXPECT_EQ(mode_of("g"), 0750u);
    EXPECT_EQ(gen_copy_mode(p("g").c_str(), p("missing").c_str()), 0u);
    EXPECT_EQ(mode_of("g"), 0750u);
}

TEST_F(FileTest, SymbolicLinks) {
    write("target", "x");
    // The link holds the relative text "target", six characters.
    fs::create_symlink("target", p("link"));
    EXPECT_EQ(gen_is_symlink(p("link").c_str()), 1);
    EXPECT_EQ(gen_is_symlink(p("target").c_str()), 0);
    EXPECT_EQ(gen_is_symlink(nullptr), 0);
    char buf[64];
    // The length 6 is returned, and the buffer ends in a NUL after the link text.
    EXPECT_EQ(gen_readlink(p("link").c_str(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "target");
    EXPECT_EQ(gen_readlink(p("link").c_str(), buf, 4), -1);  // would be cut
    // Reading a file that is not a link gives -1.
    EXPECT_EQ(gen_readlink(p("target").c_str(), buf, sizeof buf), -1);
}

// A name is planted when another user put it in a shared directory (sticky,
// and writable by its group or others, as /tmp): it belongs neither to this
// user, nor to root, nor to the directory's owner. A link is judged itself,
// never what it leads to; a trailing separator changes nothing; errno stays
// as it was. A third user (neither root nor the directory's owner) judges
// so too.
TEST_F(FileTest, ANameIsPlantedWhenAnotherUserPutItInASharedDirectory) {
    // Each case chowns names to other numeric ids, which only root may do.
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    // Plain numeric ids; chown and setresuid accept them with no matching user account.
    constexpr uid_t kOther = 4321, kThird = 4322;
    enum Kind { kNothing, kFile, kLink, kDir };
    struct Case {
        const char* what;
        mode_t dir_mode;
        uid_t dir_owner;
        Kind kind;
        uid_t entry_owner;
        const char* suffix;  // after the name
        bool planted;
        // 0 means root judges in this process; any other id judges in a forked child.
        uid_t judge = 0;  // who asks
    } cases[] = {
        {"another's file in a shared directory", 01777, 0, kFile, kOther, "", true},
        {"another's link to this user's directory", 01777, 0, kLink, kOther, "", true},
        {"the same link named with a trailing separator", 01777, 0, kLink, kOther, "/", true},
        {"another's directory, with trailing separators", 01777, 0, kDir, kOther, "//", true},
        {"another's file where the group may write", 01770, 0, kFile, kOther, "", true},
        {"this user's file in a shared directory", 01777, 0, kFile, 0, "", false},
        {"this user's link", 01777, 0, kLink, 0, "", false},
        {"a file of the shared directory's owner", 01777, kOther, kFile, kOther, "", false},
        {"another's file where nobody else may write", 01755, 0, kFile, kOther, "", false},
        {"another's file where all may write and remove (not sticky)", 0777, 0, kFile, kOther, "", true},
        {"another's FIFO where the group may write (not sticky)", 02770, 0, kFile, kOther, "", true},
        {"a file of the owner of a directory the group may write", 02770, kOther, kFile, kOther, "", false},
        {"nothing under the name", 01777, 0, kNothing, 0, "", false},
        {"root's file in another's shared directory, to a third user", 01777, kOther, kFile, 0, "", false, kThird},
        {"the owner's file there, to a third user", 02777, kOther, kFile, kOther, "", false, kThird},
        {"another's file in root's shared directory, to a third user", 02777, 0, kFile, kOther, "", true, kThird},
        {"the third user's own file there", 01777, 0, kFile, kThird, "", false, kThird},
    };
    // root_ comes from mkdtemp with mode 0700; 0755 lets the third user pass through it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // for the third user
    // A root-owned directory that the link cases point at.
    fs::create_directory(p("mine"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory d0, d1 and so on, so owners and modes never mix.
        const std::string dir = p("d" + std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.dir_owner, 0), 0);
        // mkdir's mode passes through the umask, so chmod after chown sets the exact dir_mode,
        // sticky and setgid bits included.
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const std::string name = dir + "/name";
        int made = 0;
        if (c.kind == kFile) std::ofstream(name) << "x";
        if (c.kind == kLink) made = symlink(p("mine").c_str(), name.c_str());
        if (c.kind == kDir) made = mkdir(name.c_str(), 0777);
        // lchown changes the entry itself, so a link gets the owner while "mine" stays root's.
        if (c.kind != kNothing) made |= lchown(name.c_str(), c.entry_owner, 0);
        ASSERT_EQ(made, 0);
        if (c.judge != 0) {
            // The child drops its supplementary groups and takes the judge's group and user ids
            // before asking. It exits 96 if that fails, which matches neither expected status, and
            // 1 or 0 for the answer otherwise.
            const pid_t judge = fork();
            if (judge == 0) {
                if (setgroups(0, nullptr) != 0 || setresgid(c.judge, c.judge, c.judge) != 0 ||
                    setresuid(c.judge, c.judge, c.judge) != 0) _exit(96);
                _exit(gen_name_planted(name.c_str(), nullptr) ? 1 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(judge, &status, 0), judge);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.planted ? 1 : 0)) << status;
            // Judged rows skip the suffix and errno checks, which run only in this process.
            continue;
        }
        errno = 1234;
        // The name is judged with the row's trailing separators appended, and errno must come back
        // unchanged.
        EXPECT_EQ(gen_name_planted((name + c.suffix).c_str(), nullptr), c.planted);
        EXPECT_EQ(errno, 1234);
        struct stat st;
        if (c.kind == kFile) {
            ASSERT_EQ(lstat(name.c_str(), &st), 0);
            // Passing the lstat result of the name must give the same answer as judging the name
            // alone.
            EXPECT_EQ(gen_name_planted(name.c_str(), &st), c.planted) << "judged by what was opened";
        }
    }
    // A null or empty name is never planted.
    EXPECT_FALSE(gen_name_planted(nullptr, nullptr));
    EXPECT_FALSE(gen_name_planted("", nullptr));
}

}  // namespace
