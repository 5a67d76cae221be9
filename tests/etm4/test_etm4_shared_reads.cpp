// What a replay reads where others can write: the session's directory is
// opened once and every file is read from it; the program files that its
// initialisation file names, the file of the working directory taken in place
// of a missing one, and the marks are judged as the session's own files are.
// In a directory that its group or others can write, only a file or link of
// the replaying user's, of root's or of the directory's owner is taken, a
// link followed and what it leads to judged in its turn; elsewhere links,
// relative paths and ".." work as before. The cases with another user's
// files need root (the other user is nobody, uid 65534; a user and a
// colleague who are not root are uids 65532 and 65533).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/gen_mem.h"
#include "base/test_child_run.h"
#include "etm4_fixture_support.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"
#include "shared_dir_support.h"

namespace {

using shared_dirs::kColleague;
using shared_dirs::kDecoded;
using shared_dirs::kNobody;
using shared_dirs::kSharedGroup;
using shared_dirs::kUser;
using shared_dirs::kWithoutCode;
using shared_dirs::make_dir;
using shared_dirs::Replay;
using shared_dirs::replay_from;
using shared_dirs::write_session;

// What the replay r did with its program file, named program: read it
// (refusal empty), or refused it for that reason, the code missing.
void expect_program_read(const Replay& r, const std::string& program, const std::string& refusal) {
    if (refusal.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.output, kDecoded) << r.err;
        return;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.output, kWithoutCode) << "the code was read";
    EXPECT_NE(r.err.find("Program file " + program + " " + refusal), std::string::npos) << r.err;
}

void copy_program(const std::string& to) {
    etm4fixture::write_text(to, etm4fixture::read_text(etm4fixture::fixture_path("demo", "demo.elf")));
}

void chown_to(const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }

// The program file is named by path; what lies there decides. In the project
// directory (the group may write it, setgid, not sticky) the user's own
// regular file is read, and the user's own link is followed; another user's
// file, or another user's link to a file only this user may read, is
// refused, named with the reason, and its code is missing (exit 1, the
// output without it). So is a file below another user's directory in a
// sticky shared directory, where a link of the user's own leads there, and
// another user's file there that the user's own link in the project
// directory leads to. Elsewhere the user's own links and relative paths
// with ".." are read as before.
TEST(SharedReads, AProgramFileIsReadOnlyWhereNoOneElseCouldHavePutIt) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("shared_program");
    const std::string project = top + "/project", sticky = top + "/sticky", plain = top + "/plain",
                      secret = top + "/secret";
    make_dir(project, 02775, geteuid(), root ? kNobody : getegid());
    make_dir(sticky, 01777);
    make_dir(plain, 0755);
    make_dir(secret, 0700);
    copy_program(secret + "/demo.elf");
    copy_program(plain + "/demo.elf");
    struct Case {
        const char* what;
        std::string program;                 // as init.json names it
        std::function<void()> plant;         // puts what lies there
        bool needs_root;                     // files of another user's
        std::string refusal;                 // "" when the code is read
    };
    const std::string their_dir = sticky + "/theirs";
    const Case cases[] = {
        {"the user's own file in the project directory", project + "/own.elf",
         [&] { copy_program(project + "/own.elf"); }, false, ""},
        {"another user's link there to a file only this user may read", project + "/linked.elf",
         [&] {
             ASSERT_EQ(symlink((secret + "/demo.elf").c_str(), (project + "/linked.elf").c_str()), 0);
             chown_to(project + "/linked.elf", kNobody);
         },
         true,
         "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, which is not "
         "followed"},
        {"the user's own link there", project + "/ownlink.elf",
         [&] { ASSERT_EQ(symlink((secret + "/demo.elf").c_str(), (project + "/ownlink.elf").c_str()), 0); }, false,
         ""},
        {"the user's own link there to another user's file in a sticky directory", project + "/tosticky.elf",
         [&] {
             copy_program(sticky + "/planted.elf");
             chown_to(sticky + "/planted.elf", kNobody);
             ASSERT_EQ(symlink((sticky + "/planted.elf").c_str(), (project + "/tosticky.elf").c_str()), 0);
         },
         true,
         "leads to " + sticky +
             "/planted.elf, which is user nobody's (uid 65534) in a directory that others can write"},
        {"another user's file there", project + "/theirs.elf",
         [&] {
             copy_program(project + "/theirs.elf");
             chown_to(project + "/theirs.elf", kNobody);
         },
         true, "is user nobody's (uid 65534) in a directory that others can write, who may have put it there"},
        {"the user's own file below another user's directory in a sticky one", their_dir + "/demo.elf",
         [&] {
             make_dir(their_dir, 0755, kNobody, kNobody);
             copy_program(their_dir + "/demo.elf");
             chown_to(their_dir + "/demo.elf", geteuid());
         },
         true, their_dir + " on its way is another user's in a shared directory"},
        {"the user's own link elsewhere that leads there", plain + "/via.elf",
         [&] { ASSERT_EQ(symlink((their_dir + "/demo.elf").c_str(), (plain + "/via.elf").c_str()), 0); }, true,
         their_dir + " on its way is another user's in a shared directory"},
        {"the user's own link elsewhere to the user's own file", plain + "/own_link.elf",
         [&] { ASSERT_EQ(symlink("demo.elf", (plain + "/own_link.elf").c_str()), 0); }, false, ""},
        {"a relative path through \"..\"", "../plain/demo.elf", [] {}, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            std::printf("skipped \"%s\": files of another user need root\n", c.what);
            continue;
        }
        c.plant();
        const std::string session = plain + "/session" + std::to_string(n++);
        write_session(session, c.program);
        const Replay r = replay_from(session, sticky);
        expect_program_read(r, c.program, c.refusal);
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

// In a shared directory, files and links of root's and of the directory's
// owner are taken as the user's own are, and what another user put there is
// refused beside each:
// - root's session in its project directory (its group, nobody's, may
//   write it) names its program file through root's own link there to a
//   directory only root may read; nobody's link there is refused;
// - a user's session names a program file in a colleague's lab directory
//   (2775, the group they share), the colleague's own file; a third user's
//   file there is refused;
// - the user's session names root's program file in a directory of root's
//   that the shared group may write (as a system's shared software
//   directory often is); a third user's file there is refused.
// Those taken were refused before, each with exit code 1 and the output
// without the code (288 bytes).
TEST(SharedReads, FilesOfRootAndOfTheDirectorysOwnerAreTakenWhereOthersCanWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "files and runs of other users need root";
    const std::string top = host_test::makeTempDir("shared_owners");
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string project = top + "/project", secret = top + "/secret", lab = top + "/lab", sys = top + "/sys",
                      home = top + "/home";
    make_dir(project, 02775, 0, kNobody);
    make_dir(secret, 0700);
    make_dir(lab, 02775, kColleague, kSharedGroup);
    make_dir(sys, 02775, 0, kSharedGroup);
    make_dir(home, 0755, kUser, kUser);
    copy_program(secret + "/demo.elf");
    ASSERT_EQ(symlink((secret + "/demo.elf").c_str(), (project + "/root_link.elf").c_str()), 0);
    ASSERT_EQ(symlink((secret + "/demo.elf").c_str(), (project + "/nobody_link.elf").c_str()), 0);
    chown_to(project + "/nobody_link.elf", kNobody);
    const std::pair<std::string, uid_t> programs[] = {{lab + "/colleague.elf", kColleague},
                                                      {lab + "/third.elf", kNobody},
                                                      {sys + "/root.elf", 0},
                                                      {sys + "/third.elf", kNobody}};
    for (const auto& [path, owner] : programs) {
        copy_program(path);
        chown_to(path, owner);
    }
    const std::string third = "is user nobody's (uid 65534) in a directory that others can write, who may have put "
                              "it there";
    struct Case {
        const char* what;
        uid_t replayer;
        std::string program;
        std::string refusal;  // "" when the code is read
    };
    const Case cases[] = {
        {"root's own link in its project directory", 0, project + "/root_link.elf", ""},
        {"nobody's link there", 0, project + "/nobody_link.elf",
         "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, which is not "
         "followed"},
        {"the colleague's file in the colleague's lab", kUser, lab + "/colleague.elf", ""},
        {"a third user's file there", kUser, lab + "/third.elf", third},
        {"root's file in root's directory that the group may write", kUser, sys + "/root.elf", ""},
        {"a third user's file there", kUser, sys + "/third.elf", third},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session in the replayer's own place: root's in its project
        // directory, the user's in the user's home.
        const std::string session = (c.replayer == 0 ? project : home) + "/session" + std::to_string(n++);
        write_session(session, c.program);
        if (c.replayer != 0) {
            for (const char* f : {"", "/init.json", "/messages.json", "/data.bin"}) chown_to(session + f, c.replayer);
        }
        const Replay r = replay_from(session, "/", c.replayer);
        expect_program_read(r, c.program, c.refusal);
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

// A program file that does not exist is taken from the working directory,
// which says so naming the file taken; in a working directory that others can
// write (sticky, as /tmp) the user's own file or link there is taken:
// another user's file or link is refused with the reason beside the missing
// file, and the code stays missing.
TEST(SharedReads, AMissingProgramFileIsTakenFromTheWorkingDirectoryOnlyWhenNoOtherUserPutItThere) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("shared_cwd");
    const std::string cwd = top + "/tmp", plain = top + "/plain";
    make_dir(cwd, 01777);
    make_dir(plain, 0755);
    const std::string named = top + "/gone/prog.elf", taken = cwd + "/prog.elf";
    write_session(plain + "/session", named);
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needs_root;
        std::string said;  // in the messages
        int exit_code;
        off_t output;
    };
    const Case cases[] = {
        {"nothing of that name", [] {}, false, "Program file " + named + " does not exist: the code", 1,
         kWithoutCode},
        {"the user's own file", [&] { copy_program(taken); }, false,
         "warning: Program file " + named + " does not exist: " + taken +
             ", the file of that name in the working directory, is read in its place",
         0, kDecoded},
        {"another user's file",
         [&] {
             copy_program(taken);
             chown_to(taken, kNobody);
         },
         true,
         "Program file " + named + " does not exist; the file of that name in the working directory, " + taken +
             ", is user nobody's (uid 65534)",
         1, kWithoutCode},
        {"the user's own link",
         [&] { ASSERT_EQ(symlink(etm4fixture::fixture_path("demo", "demo.elf").c_str(), taken.c_str()), 0); }, false,
         "warning: Program file " + named + " does not exist: " + taken +
             ", the file of that name in the working directory, is read in its place",
         0, kDecoded},
        {"another user's link",
         [&] {
             ASSERT_EQ(symlink(etm4fixture::fixture_path("demo", "demo.elf").c_str(), taken.c_str()), 0);
             chown_to(taken, kNobody);
         },
         true, taken + ", is a symbolic link of user nobody's (uid 65534) in a directory that others can write", 1,
         kWithoutCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            std::printf("skipped \"%s\": files of another user need root\n", c.what);
            continue;
        }
        unlink(taken.c_str());
        unlink((plain + "/session/replay_output.bin").c_str());
        c.plant();
        const Replay r = replay_from(plain + "/session", cwd);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.output, c.output) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

// The marks "incomplete" and "decode_to_end" and the output keys count by
// their presence. In a session directory that its group may write, the
// user's own regular mark, or the user's own link to a regular file, is
// honoured as before; another user's mark or link refuses the replay (exit
// 255, nothing decoded, no output) rather than be honoured. In a directory
// that only its owner may write, another user's mark is honoured as before.
TEST(SharedReads, AMarkOfAnotherUsersIsRefusedNotHonoured) {
    const bool root = geteuid() == 0;
    const std::string top = host_test::makeTempDir("shared_marks");
    const std::string program = etm4fixture::fixture_path("demo", "demo.elf");
    enum Kind { Own, Theirs, Link, TheirLink };
    struct Case {
        const char* mark;
        Kind kind;
        mode_t dir_mode;
        int exit_code;      // 255: refused
        std::string said;  // in the messages
    };
    const std::string incomplete = "is incomplete: its recording could not write every file";
    const std::string theirs = "is user nobody's (uid 65534) in a directory that others can write";
    const std::string link = "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, "
                             "which is not followed";
    const Case cases[] = {
        {"incomplete", Own, 02775, 1, incomplete},
        {"incomplete", Theirs, 02775, 255, theirs},
        {"incomplete", Link, 02775, 1, incomplete},
        {"incomplete", TheirLink, 02775, 255, link},
        {"incomplete", Theirs, 0755, 1, incomplete},
        {"decode_to_end", Own, 02775, 0, ""},
        {"decode_to_end", Theirs, 02775, 255, theirs},
        {"decode_to_end", Link, 0777, 0, ""},
        {"decode_to_end", TheirLink, 0777, 255, link},
        {"decode_to_end", Theirs, 0755, 0, ""},
        {"output_keys.txt", Theirs, 02775, 255, theirs},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string trace = std::string(c.mark) + (c.kind == Own      ? " of the user's own"
                                                         : c.kind == Theirs ? " of nobody's"
                                                         : c.kind == Link   ? " as the user's own link"
                                                                            : " as nobody's link");
        SCOPED_TRACE(trace);
        if ((c.kind == Theirs || c.kind == TheirLink) && !root) {
            std::printf("skipped \"%s\": files of another user need root\n", trace.c_str());
            continue;
        }
        const std::string session = top + "/session" + std::to_string(n++);
        write_session(session, program);
        const std::string mark = session + "/" + c.mark;
        if (c.kind == Link || c.kind == TheirLink) {
            etm4fixture::write_text(top + "/target", std::string(c.mark) == "decode_to_end" ? kDecodeToEndText : "");
            ASSERT_EQ(symlink((top + "/target").c_str(), mark.c_str()), 0);
            if (c.kind == TheirLink) chown_to(mark, kNobody);
        } else {
            etm4fixture::write_text(mark, std::string(c.mark) == "decode_to_end" ? kDecodeToEndText : "");
            if (c.kind == Theirs) chown_to(mark, kNobody);
        }
        ASSERT_EQ(chmod(session.c_str(), c.dir_mode), 0);
        const Replay r = replay_from(session);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 255) {
            const std::string fatal = "etm4_trace_plugin: fatal: Cannot replay " + session + ": " + mark + " " +
                                      c.said +
                                      (c.kind == Theirs ? ", who may have put it there\n"
                                                        : ": whoever put it there chose where it leads\n");
            EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
            EXPECT_EQ(r.output, -1) << "an output was written";
        } else {
            EXPECT_EQ(r.output, kDecoded) << r.err;
            if (!c.said.empty()) {
                EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            }
        }
    }
    std::system(("rm -rf '" + top + "'").c_str());
}

// Another user swaps the session's name, in a directory the group may
// write, between a file of theirs and a directory of theirs holding a session
// (RENAME_EXCHANGE) while the replays run. The walk of the name finds either
// their directory (refused) or a file (no directory): each replay is refused
// whole and none reads their initialisation file, which once happened when
// the name was opened again after the walk. Beside it, the user's own
// session under the same name, unswapped, replays.
TEST(SharedReads, ASessionSwappedBetweenAFileAndADirectoryIsNeverReadThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "the swapper runs as another user (nobody), which needs root";
    const std::string top = host_test::makeTempDir("shared_swap");
    const std::string project = top + "/project", name = project + "/session", other = project + "/other";
    make_dir(project, 02775, geteuid(), kNobody);
    write_session(name, etm4fixture::fixture_path("demo", "demo.elf"));
    const Replay own = replay_from(name);
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(own.output, kDecoded);
    std::system(("rm -rf '" + name + "'").c_str());

    // Their session is the demo's with a member this program does not know,
    // which a replay that reads it names.
    write_session(name, etm4fixture::fixture_path("demo", "demo.elf"));
    std::string init = etm4fixture::read_text(name + "/init.json");
    init.insert(init.find('{') + 1, "\"swappers_member\": 1,");
    etm4fixture::write_text(name + "/init.json", init);
    etm4fixture::write_text(other, "theirs\n");
    for (const char* f : {"", "/init.json", "/messages.json", "/data.bin"}) chown_to(name + f, kNobody);
    chown_to(other, kNobody);

    shared_dirs::NobodySwapper swapper;
    swapper.start(name, other);
    const int rounds = GEN_ADDRESS_SANITIZER ? 30 : 200;
    int read_theirs = 0, refused = 0;
    std::string last;
    for (int i = 0; i < rounds; ++i) {
        const Replay r = replay_from(name);
        if (r.err.find("swappers_member") != std::string::npos) ++read_theirs, last = r.err;
        if (r.exit_code == 255 && r.err.find("fatal: Cannot replay " + name + ": ") != std::string::npos) ++refused;
    }
    swapper.stop();
    EXPECT_EQ(read_theirs, 0) << last;
    EXPECT_EQ(refused, rounds);
    std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
