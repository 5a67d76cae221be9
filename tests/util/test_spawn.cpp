// Process creation: command lines and their split, scripts through the shell,
// command texts with a working directory, running to a file, waiting for
// children, the shell command line and the browser helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_tmp.h"
#include "util/ut_command.h"
#include "util/ut_spawn.h"

namespace {

// Copies the whole file through its stream buffer in binary mode. A file that cannot be opened
// yields an empty string, which the browser test relies on while it polls for the opener's output.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed, and so flushed, at the end of this statement, so the text is
// complete before chmod runs or a child reads the file. exec adds read and execute bits for all
// users (0755).
void writeFile(const std::string& path, const std::string& text, bool exec = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (exec) chmod(path.c_str(), 0755);
}

// Each test gets a fresh directory that TearDown removes with all its contents.
class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place and creates the directory, so tmpl holds the real
        // name afterwards.
        char tmpl[] = "/tmp/twk_spawn_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

TEST(CommandLine, BuiltLineAndItsSplit) {
    const char* argv[] = {"p", "ab", "a b", "x\"y", "dir\\", nullptr};
    char* line = ut_build_command_line("p", const_cast<char* const*>(argv));
    EXPECT_STREQ(line, "\"p\" ab \"a b\" \"x\\\"y\" \"dir\\\\\"");
    gen_free(line);

    // Every argument comes back from the split as it was given.
    const char* tricky[] = {"/bin/tool", "a\\\\\"b c", "end\\\\", "", "&", "in\"side", "\\\\server\\share",
                            "tab\tx",     "plain",     nullptr};
    // The round trip runs with ampersand quoting on and off. The setter returns the previous
    // setting, which is put back after each pass so later code sees it unchanged. n must be 9, the
    // entries before nullptr, so argv[0] and the empty argument both survive the split.
    for (bool ampersand : {true, false}) {
        bool old = ut_set_ampersand_quoting(ampersand);
        char* built = ut_build_command_line("/bin/tool", const_cast<char* const*>(tricky));
        int n = 0;
        char** back = ut_command_line_to_argv(built, &n);
        ASSERT_EQ(n, 9) << built;
        for (int i = 0; i < n; ++i) EXPECT_STREQ(back[i], tricky[i]) << built;
        EXPECT_EQ(back[n], nullptr);
        ut_argv_free(back);
        gen_free(built);
        ut_set_ampersand_quoting(old);
    }
    // With quoting on, an argument holding & is wrapped in quotes. With it off, the same argument
    // stays bare.
    const char* amp[] = {"p", "a&b", nullptr};
    char* quoted = ut_build_command_line("p", const_cast<char* const*>(amp));
    EXPECT_STREQ(quoted, "\"p\" \"a&b\"");
    gen_free(quoted);
    bool old = ut_set_ampersand_quoting(false);
    char* bare = ut_build_command_line("p", const_cast<char* const*>(amp));
    EXPECT_STREQ(bare, "\"p\" a&b");
    gen_free(bare);
    ut_set_ampersand_quoting(old);
}

// Starts a program with its output into a pipe and returns what it wrote.
std::string spawnOutput(const std::function<bool(int* pid, int out)>& start, int* status = nullptr) {
    // O_CLOEXEC closes both pipe ends on exec, so only the descriptor the spawn installs as the
    // child's output stays open in the child.
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int pid = 0;
    bool ok = start(&pid, fds[1]);
    // The parent's copy of the write end must be closed first. Otherwise read never sees end of
    // file, because a writer would remain in this process.
    close(fds[1]);
    std::string got;
    char buf[1024];
    ssize_t n;
    while (ok && (n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(fds[0]);
    // A failed start returns the marker without waiting, so no pid of 0 is passed to the wait.
    if (!ok) return "<failed>";
    // The wait (-1 means no limit) only tells that the child ended. The exit status comes from the
    // separate reap that follows.
    EXPECT_EQ(ut_wait_child_exit(pid, -1), 0);
    int st = ut_reap_child(pid);
    if (status) *status = st;
    return got;
}

TEST_F(SpawnTest, ShellScriptRunsThroughTheShell) {
    std::string script = path("run.sh");
    // The script has no execute bit, yet its output shows it ran with "arg" as $1.
    writeFile(script, "echo script:$1\n");  // not executable on purpose
    const char* argv[] = {script.c_str(), "arg", nullptr};
    EXPECT_EQ(spawnOutput([&](int* pid, int out) {
                  return ut_spawn_program(script.c_str(), const_cast<char* const*>(argv), nullptr, pid, -1, out, -1,
                                          0, nullptr);
              }),
              "script:arg\n");
}

TEST_F(SpawnTest, EnvironmentBlockAndDirectory) {
    // The block is a run of NAME=value entries, each ending in NUL. An extra NUL closes the list.
    // Building the std::string with sizeof keeps the embedded NULs, which a C string would cut at
    // the first one. The temporary lives until the call returns.
    const char block[] = "TWK_SP_A=1\0TWK_SP_A=2\0TWK_SP_B=x y\0";
    const char* argv[] = {"sh", "-c", "echo $TWK_SP_A,$TWK_SP_B,${HOME:-none}; pwd", nullptr};
    std::string out = spawnOutput([&](int* pid, int o) {
        return ut_spawn_program("sh", const_cast<char* const*>(argv), dir.c_str(), pid, -1, o, -1, 0,
                                std::string(block, sizeof block).data());
    });
    // The first entry of a name wins; nothing else is inherited.
    EXPECT_EQ(out, "1,x y,none\n" + dir + "\n");
}

TEST_F(SpawnTest, StandardStreamsGivenAsEachOthersNumbers) {
    // The child's output is the given descriptor even when its number is 0.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Descriptor 0 is saved, then replaced by the pipe's write end. Output and error are both
    // passed as 0, so the child must write into that pipe.
    int saved = dup(0);
    ASSERT_EQ(dup2(fds[1], 0), 0);
    // Descriptor 0 now holds the write end. Closing fds[1] here, and restoring 0 after the spawn,
    // leaves the writers only in the child, so the read loop below ends when the child exits.
    close(fds[1]);
    char line[] = "sh -c 'echo to-out; echo to-err >&2'";
    int pid = 0;
    bool ok = ut_spawn_command(line, &pid, -1, 0, 0, 0);
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(ok);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    close(fds[0]);
    EXPECT_EQ(got, "to-out\nto-err\n");
    EXPECT_EQ(ut_wait_child_exit(pid, -1), 0);
    EXPECT_EQ(ut_reap_child(pid), 0);
}

TEST_F(SpawnTest, CommandTexts) {
    std::string sub = path("my dir");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string out = path("out.txt");
    struct {
        std::string command;
        std::string expected;
    } cases[] = {
        {"cd '" + sub + "' ; pwd", sub + "\n"},
        {"  printf '%s|' 'a b' \"c d\" 'x\"y' 'back\\' e", "a b|c d|x\"y|back\\|e|"},
        {"sh -c 'echo \"$0\" it'\\''s'", "sh it's\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ut_run_to_file(c.command.c_str(), out.c_str()), 0) << c.command;
        EXPECT_EQ(readFile(out), c.expected) << c.command;
    }
    int pid = 0;
    // These calls fail: a cd with no command after it, a cd followed only by blanks, blank text,
    // an unclosed quote and a missing program. pid stays 0 through all of them.
    EXPECT_FALSE(ut_spawn_command("cd somewhere", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command("cd /tmp ;  ", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command("   ", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command("\"unclosed prog", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command("/nonexistent/prog", &pid, -1, -1, -1, 0));
    EXPECT_EQ(pid, 0);
}

TEST_F(SpawnTest, RunToFileReplacesAnOlderLongerFile) {
    std::string out = path("out.txt");
    writeFile(out, std::string(100, 'z'));
    // The old 100-byte file is truncated, so only "short\n" remains. The result is the child's
    // exit code, 5. It is -1 when the program cannot start or the output file cannot be created.
    EXPECT_EQ(ut_run_to_file("sh -c 'echo short; exit 5'", out.c_str()), 5);
    EXPECT_EQ(readFile(out), "short\n");
    EXPECT_EQ(ut_run_to_file("/nonexistent/prog", out.c_str()), -1);
    EXPECT_EQ(ut_run_to_file("true", path("no/such/dir/file").c_str()), -1);
}

// The file a user names for a command's output may be a device or a link
// the user made: both are written through.
TEST_F(SpawnTest, RunToFileTakesDevNullAndAUsersLink) {
    EXPECT_EQ(ut_run_to_file("echo gone", "/dev/null"), 0);
    const std::string target = path("target.txt");
    writeFile(target, "old");
    // named.txt links to target.txt. Writing through the link replaces "old" in the target with
    // the command's output alone.
    ASSERT_EQ(symlink(target.c_str(), path("named.txt").c_str()), 0);
    EXPECT_EQ(ut_run_to_file("echo through", path("named.txt").c_str()), 0);
    EXPECT_EQ(readFile(target), "through\n");
}

TEST_F(SpawnTest, ShellToFileWithInputPipeAndDirectory) {
    std::string out = path("log.txt");
    writeFile(out, "before\n");
    // The file is opened for append, so the child's output lands after "before".
    FILE* f = fopen(out.c_str(), "a");
    ASSERT_NE(f, nullptr);
    int pid = 0;
    UTStreamHandle* in = nullptr;
    ASSERT_TRUE(ut_spawn_shell_to_file("sh -c 'pwd; cat; echo e >&2'", &pid, &in, true, true, f, true,
                                       dir.c_str()));
    ASSERT_NE(in, nullptr);
    i32 n = 0;
    EXPECT_TRUE(in->write(&n, "typed\n", 6));
    EXPECT_EQ(n, 6);
    // Deleting the handle closes the child's input. cat then sees end of file and the shell can
    // exit; the wait below would not return before this.
    delete in;  // the end of the child's input
    EXPECT_EQ(ut_wait_child_exit(pid, -1), 0);
    EXPECT_EQ(ut_reap_child(pid), 0);
    fclose(f);
    // The expected text shows three things: the child ran in dir, the typed text came back through
    // cat, and its standard error reached the same file.
    EXPECT_EQ(readFile(out), "before\n" + dir + "\ntyped\ne\n");

    // Without a FILE, or with an empty command, nothing is started.
    EXPECT_FALSE(ut_spawn_shell_to_file("true", &pid, nullptr, true, false, nullptr, false, nullptr));
    EXPECT_FALSE(ut_spawn_shell_to_file("", &pid, nullptr, true, false, stdout, false, nullptr));

    std::string viaPath = path("path.txt");
    ASSERT_TRUE(ut_spawn_shell_to_path("echo appended", &pid, nullptr, true, false, viaPath.c_str(), false,
                                       nullptr));
    EXPECT_EQ(ut_wait_child_exit(pid, -1), 0);
    ut_reap_child(pid);
    EXPECT_EQ(readFile(viaPath), "appended\n");
}

// A shell that sleeps and exits with code. With code 0 the shell becomes the
// sleep itself, so that killing the child leaves no orphaned sleep holding
// the test's output open.
int startSleeper(const char* seconds, int code = 0) {
    // With code 0, exec turns the shell into sleep itself. Otherwise the shell stays alive so it
    // can run exit with the code after the sleep.
    std::string script = code == 0 ? std::string("exec sleep ") + seconds
                                   : std::string("sleep ") + seconds + "; exit " + std::to_string(code);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int pid = 0;
    EXPECT_TRUE(ut_spawn_program("/bin/sh", const_cast<char* const*>(argv), nullptr, &pid, -1, -1, -1, 0, nullptr));
    return pid;
}

// Every kill callback in this file appends here. The first WaitForChild test expects exactly one
// entry, from its own kill.
std::vector<std::pair<int, std::string>> killed;
void recordKill(int handle, const char* name) {
    killed.emplace_back(handle, name);
}

TEST(WaitForChild, TimeOutWarnKillAndGone) {
    int pid = startSleeper("30");
    // ms 0, no warning, no kill: false at once, the child still runs.
    EXPECT_FALSE(ut_wait_for_child(pid, "sleeper", 0, false, false, nullptr));
    EXPECT_EQ(kill(pid, 0), 0);

    testing::internal::CaptureStderr();
    // Waiting 10 ms, warning and killing: the warning names the handle and the limit, and the
    // callback gets the pid and name. kill(pid, 0) still succeeds on an unreaped zombie, so -1
    // afterwards shows the child was also reaped.
    EXPECT_TRUE(ut_wait_for_child(pid, "sleeper", 10, true, true, recordKill));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": sleeper (handle=" + std::to_string(pid) + ") took more than 10 msecs to shut down, "
                       "terminating process\n"),
              std::string::npos)
        << err;
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].first, pid);
    EXPECT_EQ(killed[0].second, "sleeper");
    EXPECT_EQ(kill(pid, 0), -1);

    int quick = startSleeper("0");
    // A limit of -1 waits as long as needed, and a null name is accepted.
    EXPECT_TRUE(ut_wait_for_child(quick, nullptr, -1, true, false, nullptr));
    EXPECT_EQ(kill(quick, 0), -1);
    // Not a child (any more): the wait fails, and says so; nothing is killed.
    errno = 0;
    // The quick child was already reaped by the previous wait. So this wait fails with ECHILD and
    // calls no callback, as the unchanged count at the end confirms.
    EXPECT_FALSE(ut_wait_for_child(quick, "gone", 100, true, true, recordKill));
    EXPECT_EQ(errno, ECHILD);
    // Never a child: this process's parent.
    errno = 0;
    EXPECT_FALSE(ut_wait_for_child(static_cast<int>(getppid()), "parent", 10, false, true, recordKill));
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(kill(getppid(), 0), 0);
    EXPECT_EQ(killed.size(), 1u);
}

TEST(WaitForChild, NoneValuesNeverSignalAnything) {
    // 0 and -1 mean "no child": a kill must not reach this process's group.
    for (int none : {0, -1}) {
        errno = 0;
        EXPECT_FALSE(ut_wait_for_child(none, "none", 10, false, true, recordKill));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ut_wait_child_exit(0, 10), -1);
    EXPECT_EQ(ut_reap_child(-1), -1);
}

TEST(WaitForChild, ChildrenAndAnyChild) {
    UTChildRecord kids[2] = {UTChildRecord("one", (u32)startSleeper("0.1")),
                             UTChildRecord(UTString("two"), (u32)startSleeper("0"))};
    // Within 5000 ms both children end, and each record's done becomes 1. With 10 ms the 30 s
    // sleeper is still running, so the call fails and done stays 0.
    EXPECT_TRUE(ut_wait_for_children(2, kids, 5000, false, false));
    EXPECT_EQ(kids[0].done, 1);
    EXPECT_EQ(kids[1].done, 1);

    int slow = startSleeper("30");
    UTChildRecord stuck[1] = {UTChildRecord("slow", (u32)slow)};
    EXPECT_FALSE(ut_wait_for_children(1, stuck, 10, false, false));
    EXPECT_EQ(stuck[0].done, 0);

    int fast = startSleeper("0.1", 4);
    int handles[2] = {slow, fast};
    int code = -1;
    // The call returns the first listed child that exits, along with its code. It returns 0 when
    // none ends within the limit, and -1 for a handle already reaped or for 0.
    EXPECT_EQ(ut_wait_any_child(&code, false, 5000, handles, 2), fast);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(ut_wait_any_child(&code, false, 20, &slow, 1), 0);
    EXPECT_EQ(ut_wait_any_child(&code, false, 20, &fast, 1), -1);  // reaped already
    int none = 0;
    EXPECT_EQ(ut_wait_any_child(&code, false, 20, &none, 1), -1);

    int a = startSleeper("0", 1);
    int b = startSleeper("0.2", 2);
    int both[2] = {a, b};
    // With true as the second argument it still returns a with code 1. b's end is seen by a
    // zero-timeout wait afterwards, and its code 2 comes only from the reap.
    EXPECT_EQ(ut_wait_any_child(&code, true, 5000, both, 2), a);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ut_wait_child_exit(b, 0), 0);  // ended, still to be reaped
    EXPECT_EQ(ut_reap_child(b), 2);

    // A zero limit with killing on ends the 30 s sleeper here, so it does not outlive the test. A
    // null callback is allowed.
    EXPECT_TRUE(ut_wait_for_child(slow, "slow", 0, false, true, nullptr));
}

TEST_F(SpawnTest, ShellCommandLineAndScript) {
    std::string out = path("out.txt");
    // In the shell, 'it''s' is two adjacent quoted pieces giving its, and "x\\y" in double quotes
    // gives x\y. The wrapped line must reach /bin/sh intact through ut_run_to_file's own parsing.
    const char* commands[] = {"echo \"a  b\" | tr a A", "echo 'it''s' \"x\\\\y\"", "printf %s end\\\\"};
    const char* expected[] = {"A  b\n", "its x\\y\n", "end\\"};
    for (int i = 0; i < 3; ++i) {
        char* line = ut_shell_command_line(commands[i]);
        EXPECT_EQ(std::string(line).rfind("/bin/sh -c ", 0), 0u);
        EXPECT_EQ(ut_run_to_file(line, out.c_str()), 0) << line;
        EXPECT_EQ(readFile(out), expected[i]) << line;
        gen_free(line);
    }

    char* commandLine = nullptr;
    // The script file is executable and the returned command line runs it, giving exit code 6. The
    // caller removes the file and frees both strings.
    char* script = ut_write_command_script("echo from script; exit 6", &commandLine);
    ASSERT_NE(script, nullptr);
    ASSERT_NE(commandLine, nullptr);
    struct stat st;
    ASSERT_EQ(stat(script, &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(ut_run_to_file(commandLine, out.c_str()), 6);
    EXPECT_EQ(readFile(out), "from script\n");
    unlink(script);
    gen_delete(script);
    gen_free(commandLine);
}

// The moment between the test of a temporary name and the creation of the
// file: while armed, the first name in the armed directory that is tested and
// found free is taken by "another user" right after the test, with a hard
// link to a file of theirs (owned by the given user). access() of this
// program is this stand-in; it tests as access() does.
std::string g_plant_dir;
std::string g_plant_from;
std::string g_planted;
std::string g_tmp_dir;
// Installed as gen_tmpdir_hook, this puts temporary names under the fixture's tmp directory.
const char* testTmpDir(const char*) { return g_tmp_dir.c_str(); }

}  // namespace

// C linkage makes this program's calls to access land here. faccessat with flags 0 checks the same
// way access does. Only a failed check under g_plant_dir links the file, and the directory is
// cleared first so just one name is taken. errno is restored so a failing link does not change
// what the caller sees.
extern "C" int access(const char* path, int mode) noexcept {
    const int r = faccessat(AT_FDCWD, path, mode, 0);
    const int saved = errno;
    if (r != 0 && !g_plant_dir.empty() && std::string(path).rfind(g_plant_dir + "/", 0) == 0) {
        g_plant_dir.clear();
        if (link(g_plant_from.c_str(), path) == 0) g_planted = path;
    }
    errno = saved;
    return r;
}

namespace {

TEST_F(SpawnTest, CommandScriptIsNeverAFilePlantedUnderItsName) {
    // The planted file's owner: this user (the file is then replaced, not
    // written), or another one (the script is then not made at all).
    for (uid_t owner : {geteuid(), uid_t(65534)}) {
        SCOPED_TRACE(owner);
        const std::string victim = path("theirs.sh");
        writeFile(victim, "echo planted\n", true);
        if (chown(victim.c_str(), owner, gid_t(-1)) != 0) {
            // Only root gives a file to another user; the case of this
            // user's own file has run by now.
            unlink(victim.c_str());
            GTEST_SKIP() << "cannot give the planted file another owner here (not root?)";
        }
        g_tmp_dir = path("tmp");
        ASSERT_EQ(mkdir(g_tmp_dir.c_str(), 0700), 0);
        // The hook and the plant directory are reset right after the script is written, so later
        // temporary names are created normally.
        const gen_tmpdir_fn_t old = gen_tmpdir_hook;
        gen_tmpdir_hook = testTmpDir;
        g_plant_from = victim;
        g_plant_dir = g_tmp_dir;
        g_planted.clear();
        char* commandLine = nullptr;
        char* script = ut_write_command_script("echo ours", &commandLine);
        gen_tmpdir_hook = old;
        g_plant_dir.clear();
        ASSERT_FALSE(g_planted.empty()) << "the stand-in planted nothing";

        EXPECT_EQ(readFile(victim), "echo planted\n") << "the planted file was written";
        if (owner == geteuid()) {
            ASSERT_NE(script, nullptr);
            EXPECT_EQ(std::string(script), g_planted);
            std::string out = path("out.txt");
            EXPECT_EQ(ut_run_to_file(commandLine, out.c_str()), 0);
            EXPECT_EQ(readFile(out), "ours\n");
            struct stat mine, theirs;
            ASSERT_EQ(stat(script, &mine), 0);
            ASSERT_EQ(stat(victim.c_str(), &theirs), 0);
            // The script keeps the planted name but is a new inode, so the hard link was replaced,
            // not written through. No group or other write bits are set (022).
            EXPECT_NE(mine.st_ino, theirs.st_ino) << "the script is the planted file";
            EXPECT_EQ(mine.st_mode & 022, 0u) << "only its maker may write it";
        } else {
            EXPECT_EQ(script, nullptr) << "a name someone else holds is not used";
            EXPECT_EQ(commandLine, nullptr);
        }
        // If a script exists it sits at the planted name. If not, the planted link is still there
        // and must go.
        if (script) unlink(script);
        if (!script) unlink(g_planted.c_str());
        gen_delete(script);
        gen_free(commandLine);
        unlink(victim.c_str());
        rmdir(g_tmp_dir.c_str());
    }
}

TEST_F(SpawnTest, BrowserCommandsWithAndWithoutAnOpener) {
    const char* oldPath = getenv("PATH");
    std::string saved = oldPath ? oldPath : "";

    // PATH holds only the fixture directory, so no opener is found. Every browser helper then
    // fails, and the error is set to the library's text.
    setenv("PATH", dir.c_str(), 1);  // no opener here yet
    const char* error = nullptr;
    EXPECT_EQ(ut_default_browser_command(nullptr, &error), nullptr);
    EXPECT_STREQ(error, UT_BROWSER_ERROR_TEXT);
    EXPECT_EQ(ut_browser_command_for("http://x", nullptr, nullptr), nullptr);
    EXPECT_FALSE(ut_open_in_browser("http://x", &error, nullptr));
    EXPECT_FALSE(ut_open_url("http://x"));

    std::string opened = path("opened.txt");
    writeFile(path("xdg-open"), "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n", true);
    error = nullptr;
    char* browser = ut_default_browser_command(nullptr, &error);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(error, nullptr);
    // The opener found on PATH is quoted, followed by a "%1" placeholder. The per-URL command puts
    // the URL in its place.
    EXPECT_EQ(std::string(browser), "\"" + path("xdg-open") + "\" \"%1\"");
    char* forUrl = ut_browser_command_for("http://host/a?b=1", &error, nullptr);
    EXPECT_EQ(std::string(forUrl), "\"" + path("xdg-open") + "\" \"http://host/a?b=1\"");
    EXPECT_TRUE(ut_open_url("http://host/page one"));
    setenv("PATH", saved.c_str(), 1);
    // The opener runs without being waited for. Polling up to 200 times 10 ms gives it two seconds
    // to append the URL.
    for (int i = 0; i < 200 && readFile(opened).empty(); ++i) usleep(10000);
    EXPECT_EQ(readFile(opened), "http://host/page one\n");
    gen_free(browser);
    gen_free(forUrl);
}

TEST(Spawn, Flags) {
    EXPECT_FALSE(ut_hidden_console());
    // The setter returns the previous value, false. The flag is set back to false so other tests
    // start from it.
    EXPECT_FALSE(ut_set_hidden_console(true));
    EXPECT_TRUE(ut_hidden_console());
    ut_set_hidden_console(false);
    EXPECT_STREQ(ut_program_name(), "VORNE");
}

}  // namespace
