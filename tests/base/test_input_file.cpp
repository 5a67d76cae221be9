// The judged opening of a file that input names (open_judged_input_file) and
// the judgement of a mark by its presence (gen_input_mark_at): what is read
// where others can write, and that ordinary paths (links of the user's own,
// relative paths, "..") still lead where they did. The cases with another
// user's files are made as root and given to uid 65534 (nobody); without
// root they are skipped, saying so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/gen_input_file.h"
#include "host/test_temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

void writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// What open_judged_input_file reads at path, or "refused: REASON".
std::string judged(const std::string& path) {
    std::string why;
    FILE* f = open_judged_input_file(path.c_str(), &why);
    if (f == nullptr) return "refused: " + why;
    char text[64] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return std::string(text, n);
}

// A tree of the test's own: plain/ (0755) with the file "own", links of the
// user's own to it (absolute, relative, through a chain, in a loop) and a
// FIFO; shared/ (01777, as /tmp) with the user's own file "own" and link
// "ownlink", and (as root) nobody's directory "theirs" holding a file of the
// user's own.
TEST(InputFile, AJudgedOpenFollowsOwnLinksOnlyWhereNoOneElseCanWrite) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("input_file");
    const std::string plain = top + "/plain", shared = top + "/shared";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeText(plain + "/own", "plain own");
    writeText(shared + "/own", "shared own");
    ASSERT_EQ(symlink((plain + "/own").c_str(), (plain + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("own", (plain + "/rel").c_str()), 0);
    ASSERT_EQ(symlink("rel", (plain + "/chain").c_str()), 0);
    ASSERT_EQ(symlink("loop", (plain + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("../shared/own", (plain + "/to_shared").c_str()), 0);
    ASSERT_EQ(symlink("own", (shared + "/ownlink").c_str()), 0);
    ASSERT_EQ(mkfifo((plain + "/fifo").c_str(), 0600), 0);
    const std::string link_refused =
        "refused: is a symbolic link in a directory that others can write, which is not followed: whoever put it "
        "there chose where it leads";
    struct Case {
        std::string path;
        std::string read;  // what is read, or "refused: ..."
        bool needs_root;
    };
    const Case cases[] = {
        {plain + "/own", "plain own", false},
        {plain + "/abs", "plain own", false},
        {plain + "/chain", "plain own", false},
        {plain + "/../plain/./rel", "plain own", false},
        {plain + "/to_shared", "shared own", false},
        {plain + "/loop", "refused: " + std::string(strerror(ELOOP)), false},
        {plain + "/fifo", "refused: is a FIFO, not a regular file", false},
        {plain + "/none", "refused: does not exist", false},
        {plain + "/gone/own", "refused: does not exist", false},
        {plain + "/own/x", "refused: cannot be reached: " + plain + "/own: " + strerror(ENOTDIR), false},
        {plain, "refused: is a directory, not a regular file", false},
        {shared + "/own", "shared own", false},
        {shared + "/ownlink", link_refused, false},
        {shared + "/theirs/mine", "refused: " + shared +
                                      "/theirs on its way is another user's in a shared directory, who can swap what "
                                      "lies below it",
         true},
        {shared + "/theirs_file",
         "refused: is user nobody's (uid 65534) in a directory that others can write, who may have put it there",
         true},
    };
    if (root) {
        ASSERT_EQ(mkdir((shared + "/theirs").c_str(), 0755), 0);
        writeText(shared + "/theirs/mine", "mine below theirs");
        ASSERT_EQ(chown((shared + "/theirs").c_str(), kNobody, kNobody), 0);
        writeText(shared + "/theirs_file", "theirs");
        ASSERT_EQ(chown((shared + "/theirs_file").c_str(), kNobody, kNobody), 0);
    }
    for (const Case& c : cases) {
        if (c.needs_root && !root) {
            std::printf("skipped %s: a file of another user needs root\n", c.path.c_str());
            continue;
        }
        EXPECT_EQ(judged(c.path), c.read) << c.path;
    }
    // A relative path is walked from the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(plain.c_str()), 0);
    EXPECT_EQ(judged("rel"), "plain own");
    EXPECT_EQ(judged("../shared/ownlink"), link_refused);
    ASSERT_EQ(chdir(cwd), 0);
    std::system(("rm -rf '" + top + "'").c_str());
}

// A mark counts by its presence: anything under its name where only its
// owner may write the directory; where others can, only a regular file of
// the user's own, anything else refusing.
TEST(InputFile, AMarkWhereOthersCanWriteIsTakenOnlyAsTheUsersOwnRegularFile) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("input_mark");
    struct Case {
        const char* what;
        mode_t dir_mode;
        int kind;  // 0 none, 1 own file, 2 own link, 3 own FIFO, 4 nobody's file
        int result;
        std::string why;
    };
    const Case cases[] = {
        {"none where the group writes", 0775, 0, 0, ""},
        {"own file where the group writes", 0775, 1, 1, ""},
        {"own link where the group writes", 0775, 2, -1, "is a symbolic link in a directory that others can write"},
        {"own FIFO where all write", 0777, 3, -1, "is a FIFO, not a regular file"},
        {"nobody's file where the group writes", 0775, 4, -1, "is user nobody's (uid 65534)"},
        {"own link where the owner alone writes", 0755, 2, 1, ""},
        {"nobody's file where the owner alone writes", 0755, 4, 1, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == 4 && !root) {
            std::printf("skipped \"%s\": a file of another user needs root\n", c.what);
            continue;
        }
        const std::string dir = top + "/d" + std::to_string(n++), mark = dir + "/mark";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (c.kind == 1 || c.kind == 4) writeText(mark, "");
        if (c.kind == 2) {
            ASSERT_EQ(symlink("elsewhere", mark.c_str()), 0);
        } else if (c.kind == 3) {
            ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
        } else if (c.kind == 4) {
            ASSERT_EQ(chown(mark.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st;
        std::string why;
        EXPECT_EQ(gen_input_mark_at(fd, "mark", &st, &why), c.result) << why;
        if (c.result < 0) {
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }
        if (c.result > 0 && c.kind == 2) {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not followed";
        }
        close(fd);
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
