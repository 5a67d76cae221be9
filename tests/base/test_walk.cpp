// The walk of a path level by level (gen_walk.h), the helpers that make and
// open through it, and the sweep of output files a killed writer left.
//
// Another user's names are made as root and given to uid 65534 (nobody)
// with lchown; without root those cases are skipped and the ordinary ones
// still run.
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_walk.h"
#include "host/test_temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

bool root() { return geteuid() == 0; }

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the directory open on fd is the one path names.
bool sameDir(int fd, const std::string& path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A tree under a directory of the test's own:
//   shared/            a shared directory (01777) of root's, as /tmp is
//     bob/             nobody's directory, open to all
//       sub/           root's directory below it
//     nlink -> rootonly        nobody's link to root's private directory
//     nlink_rel -> ../rootonly the same, relative
//     mine/            root's own directory there, with sub/ and file
//     mylink -> mine   root's own link there
//   nshared/           a shared directory of nobody's own
//     link -> rootonly its owner's link
//   rootonly/          root's private directory (0700)
//   plain/theirs/      nobody's directory where only root may write
//   open/theirs/, open/mine/   in a directory open to all, without the sticky bit
//   group/theirs/      in a directory its group may write
//   tobob -> shared/bob        root's link to nobody's directory
//   chain -> shared/nlink      root's link to nobody's link
//   own -> shared/mine         root's link to its own directory
//   dangling -> nowhere, tofile -> shared/mine/file, loop -> loop
//   rel -> shared/mine (relative), chained -> rel/sub
//   long, too_long: links of 3,000 and 4,000 characters (./././...)
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        top_ = host_test::makeTempDir("twk_walk");
        ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
        for (const char* d : {"shared", "shared/bob", "shared/bob/sub", "shared/mine", "shared/mine/sub", "nshared",
                              "rootonly", "plain", "plain/theirs", "open", "open/theirs", "open/mine", "group",
                              "group/theirs"})
            ASSERT_EQ(mkdir(p(d).c_str(), 0755), 0) << d;
        ASSERT_EQ(chmod(p("shared").c_str(), 01777) | chmod(p("nshared").c_str(), 01777), 0);
        ASSERT_EQ(chmod(p("shared/bob").c_str(), 0777) | chmod(p("rootonly").c_str(), 0700), 0);
        ASSERT_EQ(chmod(p("open").c_str(), 0777) | chmod(p("group").c_str(), 0775), 0);
        std::ofstream(p("shared/mine/file")) << "a file";
        link("shared/nlink", p("rootonly"));
        link("shared/nlink_rel", "../rootonly");
        link("shared/mylink", p("shared/mine"));
        link("nshared/link", p("rootonly"));
        link("tobob", p("shared/bob"));
        link("chain", p("shared/nlink"));
        link("own", p("shared/mine"));
        link("dangling", p("nowhere"));
        link("tofile", p("shared/mine/file"));
        link("loop", p("loop"));
        link("rel", "shared/mine");
        link("chained", p("rel") + "/sub");
        std::string dots;
        for (int i = 0; i < 1500; ++i) dots += "./";
        link("long", dots + "shared/mine");
        for (int i = 1500; i < 2040; ++i) dots += "./";
        link("too_long", dots + "shared");
        if (!root()) return;
        for (const char* theirs : {"shared/bob", "shared/nlink", "shared/nlink_rel", "nshared", "nshared/link",
                                   "plain/theirs", "open/theirs", "group/theirs"})
            ASSERT_EQ(lchown(p(theirs).c_str(), kNobody, kNobody), 0) << theirs;
    }
    void TearDown() override {
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
    }

    std::string p(const std::string& rel) const { return top_ + "/" + rel; }
    void link(const char* name, const std::string& to) { ASSERT_EQ(symlink(to.c_str(), p(name).c_str()), 0) << name; }
    void enter(const std::string& dir) {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        if (cwd_.empty()) cwd_ = here;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // What the other user's places and root's private one hold: nothing
    // may ever be made there.
    void expectUntouched() {
        EXPECT_EQ(host_test::dirEntries(p("shared/bob")), std::vector<std::string>{"sub"});
        EXPECT_EQ(host_test::dirEntries(p("shared/bob/sub")), std::vector<std::string>{});
        EXPECT_EQ(host_test::dirEntries(p("rootonly")), std::vector<std::string>{});
    }

    std::string top_, cwd_;
};

// Every level is judged as it is reached: a directory or link of another
// user's where others may write (sticky or not) is refused, named as
// reached, whether it is named as it stands, lies on the way, is where a
// link of this user's leads, or is a link in the middle of a chain of
// links; and so is a level below which the last levels are still to be
// made, which are then not made. Another user's directory where only this
// user may write, and a link of a shared directory's owner, are not such a
// level. Ordinary paths (this user's directories and links, relative ones,
// levels to make) are walked to their directory.
TEST_F(WalkTest, EveryLevelOnTheWayIsJudged) {
    enum Outcome { kReached, kRefused, kFailed };
    struct Case {
        const char* what;
        std::string path;
        int make;
        Outcome outcome;
        std::string level;  // reached: the directory; refused or failed: the level named
        int err = 0;        // failed: errno
        bool other = false; // needs another user
    } cases[] = {
        // ordinary
        {"this user's directory in a shared one", p("shared/mine"), GEN_WALK_EXISTING, kReached, p("shared/mine")},
        {"through this user's link there", p("shared/mylink/sub"), GEN_WALK_EXISTING, kReached, p("shared/mine/sub")},
        {"this user's link to its own directory", p("own"), GEN_WALK_EXISTING, kReached, p("shared/mine")},
        {"a private directory", p("rootonly"), GEN_WALK_EXISTING, kReached, p("rootonly")},
        {"a relative path", "shared/mine/sub", GEN_WALK_EXISTING, kReached, p("shared/mine/sub")},
        {"doubled separators, dots and a trailing separator", top_ + "//shared/./mine//sub/../sub/",
         GEN_WALK_EXISTING, kReached, p("shared/mine/sub")},
        {"the root", "/", GEN_WALK_EXISTING, kReached, "/"},
        {"a chain of this user's links, one relative", p("chained/../sub"), GEN_WALK_EXISTING, kReached,
         p("shared/mine/sub")},
        {"a link of 3,000 characters", p("long/sub"), GEN_WALK_EXISTING, kReached, p("shared/mine/sub")},
        {"the last level made", p("own/new"), GEN_WALK_MAKE_LAST, kReached, p("shared/mine/new")},
        {"every missing level made", "own/a/b/c", GEN_WALK_MAKE_ALL, kReached, p("shared/mine/a/b/c")},
        {"many missing levels made", "own/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20", GEN_WALK_MAKE_ALL,
         kReached, p("shared/mine/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20")},
        {"another user's directory where only this user writes", p("plain/theirs"), GEN_WALK_EXISTING, kReached,
         p("plain/theirs"), 0, true},
        {"a link of the shared directory's owner", p("nshared/link"), GEN_WALK_EXISTING, kReached, p("rootonly"), 0,
         true},
        // refused
        {"another user's directory named as it stands", p("shared/bob"), GEN_WALK_EXISTING, kRefused,
         p("shared/bob"), 0, true},
        {"another user's directory with a trailing separator", p("shared/bob/"), GEN_WALK_EXISTING, kRefused,
         p("shared/bob"), 0, true},
        {"this user's directory below another user's", p("shared/bob/sub"), GEN_WALK_EXISTING, kRefused,
         p("shared/bob"), 0, true},
        {"a level to make below another user's directory", p("shared/bob/new"), GEN_WALK_MAKE_ALL, kRefused,
         p("shared/bob"), 0, true},
        {"a level to make below this user's link to another user's directory", "tobob/new", GEN_WALK_MAKE_LAST,
         kRefused, p("shared/bob"), 0, true},
        {"this user's link to another user's link", p("chain"), GEN_WALK_EXISTING, kRefused, p("shared/nlink"), 0,
         true},
        {"a level to make below that chain", p("chain/new"), GEN_WALK_MAKE_ALL, kRefused, p("shared/nlink"), 0, true},
        {"another user's relative link", p("shared/nlink_rel"), GEN_WALK_EXISTING, kRefused, p("shared/nlink_rel"),
         0, true},
        {"back up into another user's directory", p("shared/mine/../bob/sub"), GEN_WALK_EXISTING, kRefused,
         p("shared/bob"), 0, true},
        {"a relative path through another user's link", "./shared/nlink", GEN_WALK_EXISTING, kRefused,
         p("shared/nlink"), 0, true},
        {"a level to make below another user's link", p("shared/nlink/new"), GEN_WALK_MAKE_LAST, kRefused,
         p("shared/nlink"), 0, true},
        {"doubled separators on the way to another user's directory", top_ + "//shared//bob///sub",
         GEN_WALK_EXISTING, kRefused, p("shared/bob"), 0, true},
        {"another user's directory where all may write, without the sticky bit", p("open/theirs"),
         GEN_WALK_EXISTING, kRefused, p("open/theirs"), 0, true},
        {"another user's directory where the group may write", p("group/theirs"), GEN_WALK_EXISTING, kRefused,
         p("group/theirs"), 0, true},
        // failed
        {"a missing level that is not to be made", p("own/missing/sub"), GEN_WALK_MAKE_LAST, kFailed,
         p("shared/mine/missing"), ENOENT},
        {"a file", p("shared/mine/file"), GEN_WALK_MAKE_LAST, kFailed, p("shared/mine/file"), ENOTDIR},
        {"a link that leads nowhere is not made", p("dangling"), GEN_WALK_MAKE_ALL, kFailed, p("nowhere"), ENOENT},
        {"a link to a file", p("tofile"), GEN_WALK_EXISTING, kFailed, p("shared/mine/file"), ENOTDIR},
        {"a loop of links", p("loop/x"), GEN_WALK_MAKE_ALL, kFailed, p("loop"), ELOOP},
        {"an empty path", "", GEN_WALK_MAKE_ALL, kFailed, "", ENOENT},
        {"a path too long", "/" + std::string(5000, 'x'), GEN_WALK_MAKE_ALL, kFailed, "", ENAMETOOLONG},
        {"a link whose text does not fit in front of the rest", p("too_long/mine"), GEN_WALK_EXISTING, kFailed,
         p("too_long"), ENAMETOOLONG},
    };
    enter(top_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other && !root()) continue;
        gen_walk_result r;
        errno = 0;
        const int fd = gen_walk_dir(c.path.c_str(), c.make, 0755, &r);
        if (c.outcome == kReached) {
            ASSERT_GE(fd, 0) << strerror(errno) << " at " << r.level;
            EXPECT_TRUE(sameDir(fd, c.level));
            EXPECT_EQ(std::string(r.level), c.level);
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.outcome == kRefused ? EEXIST : c.err);
            EXPECT_EQ(r.err, errno);
            EXPECT_EQ(r.refused, c.outcome == kRefused);
            if (!c.level.empty()) {
                EXPECT_EQ(std::string(r.level), c.level);
            }
        }
    }
    expectUntouched();
    struct stat st;
    EXPECT_NE(lstat(p("nowhere").c_str(), &st), 0) << "made through the link";
    EXPECT_NE(lstat(p("shared/mine/missing").c_str(), &st), 0);
    EXPECT_EQ(gen_walk_dir(nullptr, GEN_WALK_MAKE_ALL, 0755, nullptr), -1);
}

// The working directory's own levels are judged too: a relative path from
// inside another user's directory is refused, naming that directory, and
// nothing is made there; from this user's own directory it is walked.
TEST_F(WalkTest, ARelativePathIsJudgedFromTheRoot) {
    if (!root()) GTEST_SKIP() << "names of another user need root";
    enter(p("shared/bob/sub"));
    gen_walk_result r;
    EXPECT_EQ(gen_walk_dir("new", GEN_WALK_MAKE_LAST, 0755, &r), -1);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(std::string(r.level), p("shared/bob"));
    EXPECT_EQ(gen_walk_dir(".", GEN_WALK_EXISTING, 0, &r), -1);
    EXPECT_EQ(gen_create_fresh_file("file", false), -1);
    EXPECT_EQ(errno, EEXIST);
    expectUntouched();
    enter(p("shared/mine"));
    const int fd = gen_walk_dir("new", GEN_WALK_MAKE_LAST, 0700, &r);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(r.made);
    EXPECT_TRUE(sameDir(fd, p("shared/mine/new")));
    close(fd);
    // A second walk finds it there and makes nothing.
    const int again = gen_walk_dir("new", GEN_WALK_MAKE_LAST, 0700, &r);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(r.made);
    close(again);
}

// A walker who is neither root nor the owner of the shared directories
// (uid 4322) takes a level of root's, its own, or the directory owner's, as
// root does, in a shared directory of root's (shared/) or of another user's
// (nshared/, nobody's), and refuses one that a third user (nobody, or 4323)
// put there. A walk from a directory held (gen_walk_to_parent_at) judges
// alike, and names its levels from that directory's path.
TEST_F(WalkTest, TheUserRootAndTheDirectorysOwnerAreTrustedByEveryWalker) {
    if (!root()) GTEST_SKIP() << "names of other users need root";
    constexpr uid_t kWalker = 4322, kThird = 4323;
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    const auto dir = [&](const char* name, uid_t owner) {
        ASSERT_EQ(mkdir(p(name).c_str(), 0755), 0) << name;
        ASSERT_EQ(lchown(p(name).c_str(), owner, owner), 0) << name;
    };
    dir("nshared/roots", 0);
    dir("nshared/owners", kNobody);
    dir("nshared/walkers", kWalker);
    dir("nshared/thirds", kThird);
    dir("shared/roots", 0);
    dir("shared/walkers", kWalker);
    dir("shared/thirds", kThird);
    link("nshared/owners_link", p("shared/roots"));
    ASSERT_EQ(lchown(p("nshared/owners_link").c_str(), kNobody, kNobody), 0);
    link("nshared/thirds_link", p("shared/roots"));
    ASSERT_EQ(lchown(p("nshared/thirds_link").c_str(), kThird, kThird), 0);
    struct Case {
        const char* path;
        bool reached;
        const char* refused_level = "";  // named when refused
    } cases[] = {
        {"nshared/roots", true},
        {"nshared/owners", true},
        {"nshared/walkers", true},
        {"nshared/owners_link", true},
        {"nshared/thirds", false, "nshared/thirds"},
        {"nshared/thirds_link", false, "nshared/thirds_link"},
        {"shared/roots", true},
        {"shared/walkers", true},
        {"shared/bob", false, "shared/bob"},
        {"shared/thirds", false, "shared/thirds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        const pid_t walker = fork();
        if (walker == 0) {
            close(result[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(kWalker, kWalker, kWalker) != 0 ||
                setresuid(kWalker, kWalker, kWalker) != 0)
                _exit(96);
            // The path's own walk, and one from the directory of top_ held.
            gen_walk_result r, from;
            char name[256];
            const int top = gen_walk_dir(top_.c_str(), GEN_WALK_EXISTING, 0, nullptr);
            const int fd = gen_walk_dir(p(c.path).c_str(), GEN_WALK_EXISTING, 0, &r);
            const int at = gen_walk_to_parent_at(top, (std::string(c.path) + "/x").c_str(), name, sizeof name, &from);
            const std::string said = std::to_string(fd >= 0) + std::to_string(at >= 0) + r.level + "\n" + from.level;
            _exit(write(result[1], said.data(), said.size()) == ssize_t(said.size()) && top >= 0 ? 0 : 97);
        }
        close(result[1]);
        std::string said;
        char buf[8192];
        for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
        close(result[0]);
        int status = 0;
        ASSERT_EQ(waitpid(walker, &status, 0), walker);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string level = c.reached ? std::string() : p(c.refused_level);
        const std::string expected = c.reached ? "11" : "00" + level + "\n" + level;
        if (c.reached) {
            EXPECT_EQ(said.substr(0, 2), "11") << said;
        } else {
            EXPECT_EQ(said, expected);
        }
    }
}

// What a refusal or failure is called, after "<path>: ": another user's
// name as it stands is a name taken, a level on the way or where a link
// leads is named; the path's own name that is no directory says what it is.
TEST_F(WalkTest, EachStopIsExplained) {
    const std::string on_way = " on its way is another user's in a shared directory, who can swap what lies below it";
    struct Case {
        std::string path;
        std::string said;
        bool other = false;
    } cases[] = {
        {p("shared/bob"), "the name is taken by a link or a file not of this user's, which is left alone", true},
        {p("shared/nlink"), "the name is taken by a link or a file not of this user's, which is left alone", true},
        {p("shared/bob/sub"), p("shared/bob") + on_way, true},
        {p("tobob"), p("shared/bob") + on_way, true},
        {p("chain"), p("shared/nlink") + on_way, true},
        {p("shared/mine/file"), "it is not a directory"},
        {p("dangling"), "it is a symbolic link that leads nowhere"},
        {p("tofile"), "it is a symbolic link to something other than a directory"},
        {p("own/missing/deeper"), "No such file or directory"},
        {p("loop"), "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.other && !root()) continue;
        gen_walk_result r;
        ASSERT_EQ(gen_walk_dir(c.path.c_str(), GEN_WALK_MAKE_LAST, 0755, &r), -1);
        char said[5000];
        gen_walk_explain(&r, said, sizeof said);
        EXPECT_EQ(std::string(said), c.said);
    }
    expectUntouched();
}

// The helpers that make a file or a directory by its path walk to its
// directory first, so that none of them makes anything below another
// user's level, or where a chain of links through one leads (EEXIST), and
// all of them work through this user's own links.
TEST_F(WalkTest, EveryHelperThatMakesByPathWalksThere) {
    struct Helper {
        const char* name;
        int (*make)(const std::string& path);  // 0, or -1 with errno
    } helpers[] = {
        {"gen_create_fresh_file",
         [](const std::string& path) {
             const int fd = gen_create_fresh_file(path.c_str(), false);
             return fd < 0 ? -1 : close(fd);
         }},
        {"gen_mkdir_private", [](const std::string& path) { return gen_mkdir_private(path.c_str()); }},
        {"gen_open_output",
         [](const std::string& path) {
             const int fd = gen_open_output(path.c_str());
             return fd < 0 ? -1 : close(fd);
         }},
        {"gen_open_output_how, appending",
         [](const std::string& path) {
             const int fd = gen_open_output_how(path.c_str(), GEN_OUTPUT_APPEND);
             return fd < 0 ? -1 : close(fd);
         }},
        {"gen_open_output_how, fresh",
         [](const std::string& path) {
             const int fd = gen_open_output_how(path.c_str(), GEN_OUTPUT_FRESH);
             return fd < 0 ? -1 : close(fd);
         }},
        {"gen_output_open_how, whole",
         [](const std::string& path) {
             gen_output_file f;
             if (!gen_output_open_how(&f, path.c_str(), "the test file", GEN_OUTPUT_WHOLE | GEN_OUTPUT_QUIET_OPEN))
                 return errno = f.error, -1;
             gen_output_write(&f, "x", 1);
             return gen_output_close(&f) ? 0 : -1;
         }},
    };
    int n = 0;
    for (const Helper& h : helpers) {
        SCOPED_TRACE(h.name);
        const std::string name = "made" + std::to_string(n++);
        if (root()) {
            for (const std::string& refused : {p("tobob/") + name, p("chain/") + name, p("shared/bob/sub/") + name}) {
                errno = 0;
                EXPECT_EQ(h.make(refused), -1) << refused;
                EXPECT_EQ(errno, EEXIST) << refused;
            }
        }
        EXPECT_EQ(h.make(p("shared/mylink/") + name), 0) << strerror(errno);
        struct stat st;
        EXPECT_EQ(lstat(p("shared/mine/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    expectUntouched();
}

// The directory is held from the walk to the use: a directory swapped for
// another user's link after the walk does not take what is made. The file
// made afresh, and an output file that takes its name only at its close,
// end up in the directory that was judged, and the link's target gets
// nothing.
TEST_F(WalkTest, NothingSwappedAfterTheWalkTakesTheFile) {
    if (!root()) GTEST_SKIP() << "names of another user need root";
    const std::string swap = p("shared/mine"), kept = p("shared/mine.judged");
    auto swapForTheirLink = [&] {
        ASSERT_EQ(rename(swap.c_str(), kept.c_str()), 0);
        ASSERT_EQ(symlink(p("shared/bob").c_str(), swap.c_str()), 0);
        ASSERT_EQ(lchown(swap.c_str(), kNobody, kNobody), 0);
    };
    auto swapBack = [&] {
        ASSERT_EQ(unlink(swap.c_str()), 0);
        ASSERT_EQ(rename(kept.c_str(), swap.c_str()), 0);
    };

    const int dir = gen_walk_dir(swap.c_str(), GEN_WALK_EXISTING, 0, nullptr);
    ASSERT_GE(dir, 0);
    swapForTheirLink();
    const int fd = gen_create_fresh_file_at(dir, "fresh", false);
    EXPECT_GE(fd, 0);
    close(fd);
    close(dir);
    EXPECT_EQ(readText(kept + "/fresh"), "");
    EXPECT_EQ(access((kept + "/fresh").c_str(), F_OK), 0);
    swapBack();

    gen_output_file out;
    ASSERT_TRUE(gen_output_open_how(&out, (swap + "/whole.bin").c_str(), "the test file", GEN_OUTPUT_WHOLE));
    EXPECT_TRUE(gen_output_write(&out, "whole", 5));
    swapForTheirLink();
    EXPECT_TRUE(gen_output_close(&out));
    EXPECT_EQ(readText(kept + "/whole.bin"), "whole");
    expectUntouched();
    swapBack();
    for (const std::string& e : host_test::dirEntries(swap)) EXPECT_NE(e[0], '.') << e << " left behind";
}

// A link is judged as it is read: in a directory open to all without the
// sticky bit, another user may put a link of theirs in the place of this
// user's link at any moment, also between the walk's look at the link and
// its reading of it. A second process of that user does so over and over
// (to root's private directory, which the walk takes when nothing on the
// way is another user's) while root puts its own link back and walks
// through it: each walk ends at root's link's target or is refused, never
// at the other user's target.
TEST_F(WalkTest, ALinkSwappedWhileItIsReadIsJudgedAsRead) {
    if (!root()) GTEST_SKIP() << "names of another user need root";
    const std::string name = p("open/link"), theirs = p("open/theirs.tmp"), mine = p("open/mine.tmp");
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        const auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
            unlink(theirs.c_str());
            if (symlink(p("rootonly").c_str(), theirs.c_str()) == 0) rename(theirs.c_str(), name.c_str());
        }
        _exit(0);
    }
    // The other user's process ends with the test, however it ends.
    struct Ended {
        pid_t pid;
        ~Ended() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ended{other};
    int walks = 0, refused = 0, taken = 0, wrong = 0, failed = 0;
    std::string failure;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(2)) {
        unlink(mine.c_str());
        ASSERT_EQ(symlink(p("open/mine").c_str(), mine.c_str()), 0);
        if (rename(mine.c_str(), name.c_str()) != 0) continue;
        gen_walk_result r;
        const int fd = gen_walk_dir(name.c_str(), GEN_WALK_EXISTING, 0, &r);
        ++walks;
        if (fd < 0 && r.refused) {
            ++refused;
            continue;
        }
        if (fd < 0) {
            ++failed;
            failure = std::string(strerror(r.err)) + " at " + r.level;
            continue;
        }
        if (sameDir(fd, p("open/mine"))) {
            ++taken;
        } else {
            ++wrong;
        }
        close(fd);
    }
    EXPECT_EQ(wrong, 0) << "of " << walks << " walks, " << refused << " refused, " << taken << " taken";
    EXPECT_EQ(failed, 0) << failure;
    // (How many the other user's link refused depends on how the two
    // processes are scheduled: on one core, few.)
    EXPECT_GT(taken, 0);
    expectUntouched();
}

// A private directory is made 0700 from its directory's descriptor; an
// existing one of this user's is made 0700, one of another user's or a link
// in its place is refused.
TEST_F(WalkTest, PrivateDirectoriesAreMadeFromTheHeldDirectory) {
    const int dir = gen_walk_dir(p("shared/mine").c_str(), GEN_WALK_EXISTING, 0, nullptr);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(gen_mkdir_private_at(dir, "made"), 0);
    EXPECT_EQ(chmod(p("shared/mine/sub").c_str(), 0777), 0);
    EXPECT_EQ(gen_mkdir_private_at(dir, "sub"), 0);
    ASSERT_EQ(symlink(p("shared/mine/sub").c_str(), p("shared/mine/link").c_str()), 0);
    errno = 0;
    EXPECT_EQ(gen_mkdir_private_at(dir, "link"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    if (root()) {
        ASSERT_EQ(mkdir(p("shared/mine/theirs").c_str(), 0777), 0);
        ASSERT_EQ(chown(p("shared/mine/theirs").c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(gen_mkdir_private_at(dir, "theirs"), -1);
        EXPECT_EQ(errno, EPERM);
    }
    close(dir);
    for (const char* d : {"made", "sub"}) {
        struct stat st;
        ASSERT_EQ(lstat(p(std::string("shared/mine/") + d).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
}

// A private directory is judged by its owner and by who may write it, not
// by its exact mode: in a setgid directory (a HOME that its group shares,
// 2755) the user's own directory made there takes the setgid bit (02700)
// and is taken at once, as is one left from before; one whose permission
// bits are wider is narrowed to 0700 keeping that bit. Another user's, or
// one that its group or others may write when it is held, is refused.
TEST_F(WalkTest, APrivateDirectoryIsJudgedByItsOwnerAndWriteBits) {
    const std::string home = p("shared/mine/home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 02755), 0);
    const int dir = gen_walk_dir(home.c_str(), GEN_WALK_EXISTING, 0, nullptr);
    ASSERT_GE(dir, 0);
    const struct {
        const char* name;
        mode_t before;  // 0: none there
        bool others;    // another user's (needs root)
        mode_t after;   // 0: refused
    } cases[] = {
        {"made", 0, false, 02700},
        {"left", 02700, false, 02700},
        {"wider", 02775, false, 02700},
        {"theirs", 02700, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home + "/" + c.name;
        if (c.others && !root()) continue;
        if (c.before != 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
            if (c.others) {
                ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
            }
        }
        errno = 0;
        const int held = gen_hold_private_dir_at(dir, c.name);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (c.after == 0) {
            EXPECT_EQ(held, -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(st.st_mode & 07777, c.before) << "left as it was";
            continue;
        }
        EXPECT_GE(held, 0) << strerror(errno);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        if (held >= 0) close(held);
    }
    close(dir);
}

// What writers of an output file left under its temporary names when they
// were killed goes, and nothing else: not a file still locked by a live
// writer, nor one changed lately (a writer locks its file a moment after
// making it), nor another user's, a link, a directory, a file with a second
// link, or a name of another form.
TEST_F(WalkTest, OnlyLeftoversOfKilledWritersAreSwept) {
    const std::string dir = p("shared/mine"), out = dir + "/replay_output.bin";
    const time_t old = time(nullptr) - 60;
    auto make = [&](const std::string& name, bool aged) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "part";
        if (aged) {
            struct timespec t[2] = {{old, 0}, {old, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
        }
        return path;
    };
    const std::vector<std::string> gone = {".replay_output.bin.Ab3dE9", ".replay_output.bin.000000"};
    for (const std::string& name : gone) make(name, true);
    std::vector<std::string> kept = {".replay_output.bin.fresh0", ".replay_output.bin.abc", ".replay_output.bin.abcdefg",
                                     "replay_output.bin.abcdef",  ".replay_output.bin.ab-def", ".other.bin.abcdef",
                                     ".replay_output.bin.locked", ".replay_output.bin.linked"};
    make(kept[0], false);
    for (size_t i = 1; i < kept.size(); ++i) make(kept[i], true);
    // A live writer's lock, on a description of its own as another process's would be.
    const int writer = open((dir + "/" + kept[6]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    ASSERT_EQ(::link((dir + "/" + kept[7]).c_str(), (dir + "/second").c_str()), 0);
    kept.push_back("second");
    ASSERT_EQ(symlink(make("target", true).c_str(), (dir + "/.replay_output.bin.symlnk").c_str()), 0);
    kept.push_back("target");
    kept.push_back(".replay_output.bin.symlnk");
    ASSERT_EQ(mkdir((dir + "/.replay_output.bin.dirxyz").c_str(), 0700), 0);
    kept.push_back(".replay_output.bin.dirxyz");
    if (root()) {
        kept.push_back(".replay_output.bin.theirs");
        ASSERT_EQ(chown(make(kept.back(), true).c_str(), kNobody, kNobody), 0);
    }
    errno = 1234;
    EXPECT_EQ(gen_output_remove_leftovers(out.c_str()), int(gone.size()));
    EXPECT_EQ(errno, 1234);
    for (const std::string& name : gone) EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name;
    std::vector<std::string> left = host_test::dirEntries(dir);
    for (const std::string& name : kept)
        EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " was removed";
    close(writer);
    // Once its writer has gone, the locked one goes too.
    EXPECT_EQ(gen_output_remove_leftovers(out.c_str()), 1);
    // Nothing is swept below another user's level.
    if (root()) {
        make("../bob/.replay_output.bin.Ab3dE9", true);
        EXPECT_EQ(gen_output_remove_leftovers((p("shared/bob") + "/replay_output.bin").c_str()), 0);
        EXPECT_EQ(access((p("shared/bob") + "/.replay_output.bin.Ab3dE9").c_str(), F_OK), 0);
    }
}

// An output file written whole is locked under its temporary name while it
// is open, so that a sweep running meanwhile leaves it, however old.
TEST_F(WalkTest, AnOutputBeingWrittenIsNotSwept) {
    const std::string out = p("shared/mine/replay_output.bin");
    gen_output_file f;
    ASSERT_TRUE(gen_output_open_how(&f, out.c_str(), "the test file", GEN_OUTPUT_WHOLE));
    ASSERT_NE(f.temp_path, nullptr);
    const time_t old = time(nullptr) - 3600;
    struct timespec t[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.temp_path, t, 0), 0);
    EXPECT_EQ(gen_output_remove_leftovers(out.c_str()), 0);
    EXPECT_TRUE(gen_output_write(&f, "all", 3));
    EXPECT_TRUE(gen_output_close(&f));
    EXPECT_EQ(readText(out), "all");
}

}  // namespace
