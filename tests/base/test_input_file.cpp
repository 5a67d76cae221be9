// The judged opening of a file that input names (open_judged_input_file) and
// the judgement of a mark by its presence (gen_input_mark_at): what is read
// where others can write, and that ordinary paths (links of the user's own,
// relative paths, "..") still lead where they did. The cases with another
// user's files are made as root and given to uid 65534 (nobody), and where a
// user reads who is not root, to uids 65532 and 65533 (no login names
// needed); without root they are skipped, saying so.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// What open_judged_input_file reads at path as the user uid (its group
// uid, and the group group besides), in a child process made so; "" when
// the child could not become that user.
std::string judgedAs(uid_t uid, gid_t group, const std::string& path) {
    if (uid == geteuid()) return judged(path);
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const gid_t groups[] = {group};
        if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(96);
        const std::string read = judged(path);
        _exit(write(out[1], read.data(), read.size()) == ssize_t(read.size()) ? 0 : 97);
    }
    close(out[1]);
    std::string read;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) read.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read : "";
}

// A tree of the test's own: plain/ (0755) with the file "own", links of the
// user's own to it (absolute, relative, through a chain, in a loop) and a
// FIFO; shared/ (01777, as /tmp) with the user's own file "own" and link
// "ownlink" to it, and (as root) nobody's directory "theirs" holding a file
// of the user's own, nobody's file "theirs_file", the user's own link to it
// and nobody's link "theirs_link" to the user's own file. A link is
// followed and what it leads to judged in its turn, wherever it is; one of
// another user's where others can write is not followed.
TEST(InputFile, AJudgedOpenFollowsLinksAndJudgesWhereTheyLead) {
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
    ASSERT_EQ(symlink("theirs_file", (shared + "/ownlink_theirs").c_str()), 0);
    ASSERT_EQ(symlink("own", (shared + "/theirs_link").c_str()), 0);
    ASSERT_EQ(mkfifo((plain + "/fifo").c_str(), 0600), 0);
    const std::string theirs_file =
        "is user nobody's (uid 65534) in a directory that others can write, who may have put it there";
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
        {shared + "/ownlink", "shared own", false},
        {shared + "/ownlink_theirs", "refused: leads to " + shared + "/theirs_file, which " + theirs_file, true},
        {shared + "/theirs_link",
         "refused: is a symbolic link of user nobody's (uid 65534) in a directory that others can write, which is "
         "not followed: whoever put it there chose where it leads",
         true},
        {shared + "/theirs/mine", "refused: " + shared +
                                      "/theirs on its way is another user's in a shared directory, who can swap what "
                                      "lies below it",
         true},
        {shared + "/theirs_file", "refused: " + theirs_file, true},
    };
    if (root) {
        ASSERT_EQ(mkdir((shared + "/theirs").c_str(), 0755), 0);
        writeText(shared + "/theirs/mine", "mine below theirs");
        ASSERT_EQ(chown((shared + "/theirs").c_str(), kNobody, kNobody), 0);
        writeText(shared + "/theirs_file", "theirs");
        ASSERT_EQ(chown((shared + "/theirs_file").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(lchown((shared + "/theirs_link").c_str(), kNobody, kNobody), 0);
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
    EXPECT_EQ(judged("../shared/ownlink"), "shared own");
    ASSERT_EQ(chdir(cwd), 0);
    std::system(("rm -rf '" + top + "'").c_str());
}

// In a directory that others can write, what has a name is taken when it
// belongs to the user who reads, to root or to the directory's owner, a file
// as a level on its way and a link, which is followed and what it leads to
// judged in its turn; what a third user put there is refused. Three users
// beside root: a user (uid 65532) and a colleague (65533), who share a group
// (65531), and a third (nobody, 65534). The tree:
//   lab/      the colleague's, 2775, of the shared group: the colleague's,
//             the user's, root's and the third user's files; the
//             colleague's links to the colleague's file, to the third
//             user's file and in a loop; the third user's link; root's
//             directory and the third user's, each with a file of root's
//   sys/      root's, 2775, of the shared group (a shared software
//             directory): root's file and the third user's
//   proj/     root's, 2775, of nobody's group: root's links to a file in a
//             directory only root may read and to the third user's file in
//             a sticky directory (sticky/), and the third user's link
TEST(InputFile, InASharedDirectoryTheUserRootAndTheDirectorysOwnerAreTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "files and runs of other users need root";
    constexpr uid_t kUser = 65532, kColleague = 65533;
    constexpr gid_t kGroup = 65531;
    const std::string top = host_test::makeTempDir("input_owners");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string lab = top + "/lab", sys = top + "/sys", proj = top + "/proj", priv = top + "/private",
                      sticky = top + "/sticky";
    const auto dir = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    const auto file = [](const std::string& path, uid_t uid, const std::string& text) {
        writeText(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), 0644), 0) << path;
    };
    const auto link = [](const std::string& to, const std::string& path, uid_t uid) {
        ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    };
    dir(lab, kColleague, kGroup, 02775);
    file(lab + "/colleague.elf", kColleague, "the colleague's");
    file(lab + "/own.elf", kUser, "the user's own");
    file(lab + "/root.elf", 0, "root's");
    file(lab + "/third.elf", kNobody, "the third user's");
    link("colleague.elf", lab + "/clink", kColleague);
    link(lab + "/third.elf", lab + "/clink_third", kColleague);
    link("loop2", lab + "/loop1", kColleague);
    link("loop1", lab + "/loop2", kColleague);
    link("colleague.elf", lab + "/tlink", kNobody);
    dir(lab + "/rootdir", 0, 0, 0755);
    file(lab + "/rootdir/file", 0, "root's below root's");
    dir(lab + "/thirddir", kNobody, kNobody, 0755);
    file(lab + "/thirddir/file", 0, "root's below the third user's");
    dir(sys, 0, kGroup, 02775);
    file(sys + "/prog", 0, "root's program");
    file(sys + "/third", kNobody, "the third user's program");
    dir(priv, 0, 0, 0700);
    file(priv + "/file", 0, "root's private");
    ASSERT_EQ(chmod((priv + "/file").c_str(), 0600), 0);
    dir(sticky, 0, 0, 01777);
    file(sticky + "/theirs", kNobody, "the third user's");
    dir(proj, 0, kNobody, 02775);
    link(priv + "/file", proj + "/rootlink", 0);
    link("../sticky/theirs", proj + "/rootlink_third", 0);
    link(priv + "/file", proj + "/tlink", kNobody);

    const std::string third = "is user nobody's (uid 65534) in a directory that others can write, who may have put "
                              "it there";
    const std::string third_link = "is a symbolic link of user nobody's (uid 65534) in a directory that others can "
                                   "write, which is not followed: whoever put it there chose where it leads";
    struct Case {
        const char* what;
        uid_t reader;
        std::string path;
        std::string read;  // or "refused: ..."
    } cases[] = {
        {"the colleague's file in the colleague's lab", kUser, lab + "/colleague.elf", "the colleague's"},
        {"the user's own file there", kUser, lab + "/own.elf", "the user's own"},
        {"root's file there", kUser, lab + "/root.elf", "root's"},
        {"a third user's file there", kUser, lab + "/third.elf", "refused: " + third},
        {"the user's file there, read by the colleague", kColleague, lab + "/own.elf",
         "refused: is user 65532's in a directory that others can write, who may have put it there"},
        {"the colleague's link to the colleague's file", kUser, lab + "/clink", "the colleague's"},
        {"the colleague's link to the third user's file", kUser, lab + "/clink_third",
         "refused: leads to " + lab + "/third.elf, which " + third},
        {"the third user's link to the colleague's file", kUser, lab + "/tlink", "refused: " + third_link},
        {"the colleague's links in a loop", kUser, lab + "/loop1", "refused: " + std::string(strerror(ELOOP))},
        {"below root's directory in the lab", kUser, lab + "/rootdir/file", "root's below root's"},
        {"below the third user's directory there", kUser, lab + "/thirddir/file",
         "refused: " + lab +
             "/thirddir on its way is another user's in a shared directory, who can swap what lies below it"},
        {"root's file in root's shared directory", kUser, sys + "/prog", "root's program"},
        {"a third user's file there", kUser, sys + "/third", "refused: " + third},
        {"root's own link in its project directory to its private file", 0, proj + "/rootlink", "root's private"},
        {"root's own link there to another user's file in a sticky directory", 0, proj + "/rootlink_third",
         "refused: leads to " + sticky + "/theirs, which " + third},
        {"another user's link there to root's private file", 0, proj + "/tlink", "refused: " + third_link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judgedAs(c.reader, kGroup, c.path), c.read);
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

// A mark counts by its presence: anything under its name where only its
// owner may write the directory; where others can, only what a read there
// would take: a regular file of the user's own, or a link of the user's own
// to one, the link judged where it leads; anything else refuses.
TEST(InputFile, AMarkWhereOthersCanWriteIsTakenOnlyAsAReadThereWouldTakeIt) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("input_mark");
    enum Kind { kNone, kOwnFile, kOwnLinkNowhere, kOwnFifo, kTheirFile, kOwnLinkToOwn, kTheirLink, kOwnLinkToTheirs };
    struct Case {
        const char* what;
        mode_t dir_mode;
        Kind kind;
        int result;
        std::string why;
    };
    const Case cases[] = {
        {"none where the group writes", 0775, kNone, 0, ""},
        {"own file where the group writes", 0775, kOwnFile, 1, ""},
        {"own link to an own file where the group writes", 0775, kOwnLinkToOwn, 1, ""},
        {"own link that leads nowhere where the group writes", 0775, kOwnLinkNowhere, -1,
         "is a symbolic link that leads nowhere"},
        {"own FIFO where all write", 0777, kOwnFifo, -1, "is a FIFO, not a regular file"},
        {"nobody's file where the group writes", 0775, kTheirFile, -1, "is user nobody's (uid 65534)"},
        {"nobody's link to an own file where the group writes", 0775, kTheirLink, -1,
         "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, which is not "
         "followed"},
        {"own link to nobody's file where the group writes", 0775, kOwnLinkToTheirs, -1, "leads to "},
        {"own link that leads nowhere where the owner alone writes", 0755, kOwnLinkNowhere, 1, ""},
        {"nobody's file where the owner alone writes", 0755, kTheirFile, 1, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool theirs = c.kind == kTheirFile || c.kind == kTheirLink || c.kind == kOwnLinkToTheirs;
        if (theirs && !root) {
            std::printf("skipped \"%s\": a file of another user needs root\n", c.what);
            continue;
        }
        const std::string dir = top + "/d" + std::to_string(n++), mark = dir + "/mark", target = dir + "/target";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (c.kind == kOwnFile || c.kind == kTheirFile) writeText(mark, "");
        if (c.kind == kOwnLinkToOwn || c.kind == kTheirLink || c.kind == kOwnLinkToTheirs) writeText(target, "");
        if (c.kind == kOwnLinkNowhere) {
            ASSERT_EQ(symlink("elsewhere", mark.c_str()), 0);
        } else if (c.kind == kOwnLinkToOwn || c.kind == kTheirLink || c.kind == kOwnLinkToTheirs) {
            ASSERT_EQ(symlink("target", mark.c_str()), 0);
        } else if (c.kind == kOwnFifo) {
            ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
        }
        if (c.kind == kTheirFile || c.kind == kTheirLink) {
            ASSERT_EQ(lchown(mark.c_str(), kNobody, kNobody), 0);
        } else if (c.kind == kOwnLinkToTheirs) {
            ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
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
        if (c.kind == kOwnLinkToTheirs) {
            EXPECT_EQ(why, "leads to " + target +
                               ", which is user nobody's (uid 65534) in a directory that others can write, who may "
                               "have put it there");
        }
        if (c.result > 0 && c.kind == kOwnLinkNowhere) {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not followed";
        }
        close(fd);
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
