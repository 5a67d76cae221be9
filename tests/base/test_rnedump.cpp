// Event dumps: set-up, the abort dump and its notice, the at-exit dump. The
// set-up runs once per process, so each scenario runs in a fresh process.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_crash_signal.h"
#include "base/gen_dirs.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/kitel.h"
#include "base/rnedump.h"
#include "base/test_kitel_reader.h"

namespace {

#define CHECK_OR_EXIT(cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(1);                                                         \
        }                                                                     \
    } while (0)

std::string make_temp_dir() {
    char tmpl[] = "/tmp/twk_rnedump_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dump_file(const std::string& dir) {
    return dir + "/" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".rne";
}

bool has_text(const kitel_test::Log& log, const std::string& channel, const std::string& text) {
    for (const auto& r : log.records)
        if (r.channel == channel && r.text == text) return true;
    return false;
}

// The fallback directory's name without its number: TWK_RNE_{host}_{user}_{pid}.
std::string fallback_stem(const std::string& tmp) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char* user = gen_get_user_name();
    std::string stem = tmp + "/TWK_RNE_" + host + "_" + (user ? user : "") + "_" + std::to_string(getpid());
    gen_free(user);
    return stem;
}

// No TWK_RNE_DUMP_PATH, and a fresh temporary directory (the first of the
// variables the temporary-directory getter reads): returned.
std::string fallback_set_up() {
    std::string tmp = make_temp_dir();
    CHECK_OR_EXIT(!tmp.empty());
    unsetenv("TWK_RNE_DUMP_PATH");
    unsetenv("TMP");
    unsetenv("TEMP");
    setenv("TMPDIR", tmp.c_str(), 1);
    return tmp;
}

std::string g_abs_dir;

void check_at_exit() {
    // Runs after the at-exit dump (handlers run in reverse order).
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump_file(g_abs_dir)));
    if (log.ok && has_text(log, "rnedump", "RNEDump_DumpIfEnabled: about to call KITEL_DumpAllRNEFiles"))
        fprintf(stderr, "ATEXIT-OK\n");
    std::string cmd = "rm -rf '" + g_abs_dir.substr(0, g_abs_dir.size() - 6) + "'";
    (void)!system(cmd.c_str());
}

// A relative TWK_RNE_DUMP_PATH becomes absolute (also for child processes);
// the abort dump writes the thread's log there and names the directory.
void dump_path_scenario() {
    std::string base = make_temp_dir();
    CHECK_OR_EXIT(!base.empty() && chdir(base.c_str()) == 0);
    g_abs_dir = base + "/dumps";
    setenv("TWK_RNE_DUMP_PATH", "dumps", 1);
    gen_setprogname("tracer");
    atexit(check_at_exit);
    RNEDump_Init();
    CHECK_OR_EXIT(std::string(getenv("TWK_RNE_DUMP_PATH")) == g_abs_dir);
    CHECK_OR_EXIT(RNEDump_DumpDirectory() && RNEDump_DumpDirectory() == g_abs_dir);
    CHECK_OR_EXIT(KITEL_GetDumpDirectory() && KITEL_GetDumpDirectory() == g_abs_dir);
    CHECK_OR_EXIT(is_dir(g_abs_dir));
    char* out = reinterpret_cast<char*>(1);
    int rc = RNEDump_DoOnAbortDump(&out, "encountered an assertion failure");
    CHECK_OR_EXIT(rc > 0);
    CHECK_OR_EXIT(out && out == g_abs_dir);
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump_file(g_abs_dir)));
    CHECK_OR_EXIT(log.ok);
    const char marker[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    CHECK_OR_EXIT(!log.records.empty() && log.records[0].type == 6 && log.records[0].channel == marker &&
                  log.records[0].value == 1);
    CHECK_OR_EXIT(has_text(log, "rnedump", "RNEDump_DoOnAbortDump: about to call KITEL_DumpAllRNEFiles"));
    CHECK_OR_EXIT(has_text(log, "rnedump", "encountered an assertion failure"));
    exit(0);
}

// Without TWK_RNE_DUMP_PATH: the fallback directory under the temporary
// directory skips names that exist and is made only by the dump; the notice
// has the defaults for a missing program name and phrase.
void fallback_scenario() {
    std::string tmp = fallback_set_up();
    gen_setprogname(nullptr);
    std::string stem = fallback_stem(tmp);
    CHECK_OR_EXIT(mkdir((stem + "_0000").c_str(), 0700) == 0);
    RNEDump_Init();
    CHECK_OR_EXIT(RNEDump_DumpDirectory() == nullptr);
    CHECK_OR_EXIT(KITEL_GetDumpDirectory() == nullptr);
    CHECK_OR_EXIT(RNEDump_FallbackDirectory() && RNEDump_FallbackDirectory() == stem + "_0001");
    CHECK_OR_EXIT(!is_dir(stem + "_0001"));
    char* out = nullptr;
    RNEDump_DoOnAbortDump(&out, nullptr);
    CHECK_OR_EXIT(out && out == stem + "_0001");
    CHECK_OR_EXIT(is_dir(out));
    struct stat st;
    CHECK_OR_EXIT(stat(out, &st) == 0 && (st.st_mode & 0777) == 0700);
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump_file(out)));
    CHECK_OR_EXIT(log.ok && has_text(log, "rnedump", "RNEDump_DoOnAbortDump: about to call KITEL_DumpAllRNEFiles"));
    std::string cmd = "rm -rf '" + tmp + "'";
    (void)!system(cmd.c_str());
    _exit(0);
}

// Names planted in the shared temporary directory are never used: a fallback
// directory someone else made gets no dump, and a symbolic link planted under
// a dump file's name is not followed.
void planted_scenario() {
    std::string tmp = fallback_set_up();
    RNEDump_Init();
    std::string fallback = RNEDump_FallbackDirectory();
    CHECK_OR_EXIT(fallback == fallback_stem(tmp) + "_0000");

    // Another user's directory of that name (as root the test can make one).
    CHECK_OR_EXIT(mkdir(fallback.c_str(), 0777) == 0);
    bool other_owner = chown(fallback.c_str(), 4242, 4242) == 0;
    char* out = reinterpret_cast<char*>(1);
    if (other_owner) {
        CHECK_OR_EXIT(RNEDump_DoOnAbortDump(&out, "x") == -1 && out == nullptr);
        CHECK_OR_EXIT(access(dump_file(fallback).c_str(), F_OK) != 0);
        CHECK_OR_EXIT(chown(fallback.c_str(), getuid(), getgid()) == 0);
    }

    // Our own directory, but a link to a victim file under the dump's name.
    std::string victim = tmp + "/victim";
    FILE* f = fopen(victim.c_str(), "w");
    CHECK_OR_EXIT(f && fputs("keep", f) >= 0 && fclose(f) == 0);
    CHECK_OR_EXIT(symlink(victim.c_str(), dump_file(fallback).c_str()) == 0);
    RNEDump_DoOnAbortDump(&out, "x");
    struct stat st;
    CHECK_OR_EXIT(stat(victim.c_str(), &st) == 0 && st.st_size == 4);
    CHECK_OR_EXIT(lstat(dump_file(fallback).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    // An older dump file of our own is replaced, not appended to or kept.
    CHECK_OR_EXIT(unlink(dump_file(fallback).c_str()) == 0);
    f = fopen(dump_file(fallback).c_str(), "w");
    CHECK_OR_EXIT(f && fputs(std::string(1 << 20, 'z').c_str(), f) >= 0 && fclose(f) == 0);
    RNEDump_DoOnAbortDump(&out, "x");
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump_file(fallback)));
    CHECK_OR_EXIT(log.ok);
    std::string cmd = "rm -rf '" + tmp + "'";
    (void)!system(cmd.c_str());
    fprintf(stderr, "PLANTED-OK\n");
    _exit(0);
}

// What another user put in a shared directory: a link of theirs to a
// directory of ours, or a directory of theirs, under the dump directory's
// name, or a directory of theirs on its way; or a link of ours leads to a
// directory of theirs (with the dump directory still to be made below it),
// or to a link of theirs to a directory of ours.
enum class Planted { kLink, kDirectory, kLevel, kOurLinkToTheirs, kOurLinkToTheirLink };

// A dump directory that another user put in a shared directory, or one below
// a level of theirs there (they could swap it for a link later), or one
// where a link of ours leads into or through a level of theirs, is not used:
// neither the live logs nor a dump go there or where the link leads, nothing
// is made below their level, and a warning says why. Needs root (the name is
// given to another user).
void planted_dump_dir_scenario(Planted planted) {
    std::string shared = make_temp_dir();
    CHECK_OR_EXIT(!shared.empty() && chmod(shared.c_str(), 01777) == 0);
    const std::string ours = shared + "/ours", lvl = shared + "/lvl";
    std::string dumps = shared + "/dumps", theirs = dumps;
    CHECK_OR_EXIT(mkdir(ours.c_str(), 0700) == 0);
    if (planted == Planted::kLink) CHECK_OR_EXIT(symlink(ours.c_str(), dumps.c_str()) == 0);
    if (planted == Planted::kDirectory) CHECK_OR_EXIT(mkdir(dumps.c_str(), 0777) == 0);
    if (planted == Planted::kLevel) {
        CHECK_OR_EXIT(mkdir(lvl.c_str(), 0755) == 0);
        theirs = lvl;
        dumps = lvl + "/rne";
    }
    if (planted == Planted::kOurLinkToTheirs) {
        CHECK_OR_EXIT(mkdir(lvl.c_str(), 0777) == 0 && symlink(lvl.c_str(), dumps.c_str()) == 0);
        theirs = lvl;
        dumps += "/rne";
    }
    if (planted == Planted::kOurLinkToTheirLink) {
        theirs = lvl;
        CHECK_OR_EXIT(symlink(ours.c_str(), lvl.c_str()) == 0 && symlink(lvl.c_str(), dumps.c_str()) == 0);
    }
    CHECK_OR_EXIT(lchown(theirs.c_str(), 65534, 65534) == 0);
    setenv("TWK_RNE_DUMP_PATH", dumps.c_str(), 1);
    gen_setprogname("tracer");
    RNEDump_Init();
    KITEL_LogString("test", "a record");
    CHECK_OR_EXIT(KITEL_GetDumpDirectory() == nullptr);
    char* out = reinterpret_cast<char*>(1);
    CHECK_OR_EXIT(RNEDump_DoOnAbortDump(&out, "x") == -1 && out == nullptr);
    DIR* d = opendir(planted == Planted::kLink || planted == Planted::kOurLinkToTheirLink ? ours.c_str()
                                                                                         : theirs.c_str());
    CHECK_OR_EXIT(d != nullptr);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    CHECK_OR_EXIT(entries == 0);
    std::string cmd = "rm -rf '" + shared + "'";
    (void)!system(cmd.c_str());
    fprintf(stderr, "PLANTED-DIR-OK\n");
    _exit(0);
}

// A dump directory that cannot be made: no dump, no notice, no hooks.
void bad_dir_scenario() {
    setenv("TWK_RNE_DUMP_PATH", "/proc/no/such/dir", 1);
    RNEDump_Init();
    CHECK_OR_EXIT(KITEL_GetDumpDirectory() == nullptr);
    char* out = reinterpret_cast<char*>(1);
    CHECK_OR_EXIT(RNEDump_DoOnAbortDump(&out, "x") == -1);
    CHECK_OR_EXIT(out == nullptr);
    fprintf(stderr, "BAD-DIR-OK\n");
    _exit(0);
}

// The dump files of a directory: name -> parsed log.
std::vector<std::pair<std::string, kitel_test::Log>> dumps_in(const std::string& dir) {
    std::vector<std::pair<std::string, kitel_test::Log>> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Dumps only: the live logs are mapped files "{pid}_{tid}_map.rne" there.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".rne" && name.find("_map") == std::string::npos)
            out.emplace_back(name, kitel_test::parse(kitel_test::read_file(dir + "/" + name)));
    }
    closedir(d);
    return out;
}

bool has_value(const kitel_test::Log& log, const std::string& channel, u64 value) {
    for (const auto& r : log.records)
        if (r.channel == channel && r.value == value) return true;
    return false;
}

// Faults in the child that the crash hooks must catch.
__attribute__((noinline)) void write_through_null() {
    volatile int* volatile p = nullptr;  // the compiler cannot see that it is null
    *p = 1;
}

void* fault_thread(void*) {
    KITEL_LogString("test", "fault thread");
    write_through_null();
    return nullptr;
}

// Set-up from the inherited TWK_RNE_DUMP_PATH, then a fault of the chosen kind.
void crash_scenario(int kind) {
    gen_setprogname("tracer");
    RNEDump_Init();
    KITEL_LogString("test", "before the fault");
    if (kind == 0) write_through_null();
    if (kind == 1) {
        pthread_t t;
        pthread_create(&t, nullptr, fault_thread, nullptr);
        pthread_join(t, nullptr);
    }
    if (kind == 2) abort();
    _exit(7);
}

class RNEDumpCrash : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The death-test child runs SetUp again: it takes the parent's
        // directory from the environment it inherited.
        const char* inherited = getenv("TWK_RNE_DUMP_PATH");
        dir_ = inherited ? inherited : make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        setenv("TWK_RNE_DUMP_PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TWK_RNE_DUMP_PATH");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    // The one dump the child left: its file name and log.
    std::pair<std::string, kitel_test::Log> only_dump() {
        auto all = dumps_in(dir_);
        EXPECT_EQ(all.size(), 1u) << (all.size() > 1 ? all[0].first + " " + all[1].first : "");
        if (all.empty()) return {};
        EXPECT_TRUE(all[0].second.ok) << all[0].second.error;
        return all[0];
    }
    std::string dir_;
};

}  // namespace

// A segmentation fault: the thread's log is dumped with the signal number,
// the notice says "aborted" and the process exits with 1.
TEST_F(RNEDumpCrash, SegmentationFaultDumpsAndExitsWithOne) {
    EXPECT_EXIT(crash_scenario(0), testing::ExitedWithCode(1),
                "Program \"tracer\" has aborted\\. RNE logs of this event are in /.*\n");
    auto [name, log] = only_dump();
    size_t us = name.find('_');
    ASSERT_NE(us, std::string::npos);
    EXPECT_EQ(name.substr(0, us) + ".rne", name.substr(us + 1)) << "main thread: pid equals tid";
    EXPECT_TRUE(has_value(log, "rnedump_abort_signal", SIGSEGV));
    EXPECT_TRUE(has_text(log, "rnedump", "aborted"));
    EXPECT_TRUE(has_text(log, "test", "before the fault"));
}

// A fault on another thread dumps that thread's log, not the main thread's.
TEST_F(RNEDumpCrash, FaultOnWorkerThreadDumpsThatThread) {
    EXPECT_EXIT(crash_scenario(1), testing::ExitedWithCode(1), "has aborted");
    auto [name, log] = only_dump();
    size_t us = name.find('_');
    ASSERT_NE(us, std::string::npos);
    EXPECT_NE(name.substr(0, us) + ".rne", name.substr(us + 1));
    EXPECT_TRUE(has_text(log, "test", "fault thread"));
    EXPECT_FALSE(has_text(log, "test", "before the fault"));
    EXPECT_TRUE(has_value(log, "rnedump_abort_signal", SIGSEGV));
}

// A fault without a signal handler of its own (abort) reaches the
// unhandled-exception filter: the exception is logged, the notice says
// "caught an unhandled signal" and the process ends by the signal.
TEST_F(RNEDumpCrash, AbortReachesTheExceptionFilter) {
    EXPECT_EXIT(crash_scenario(2), testing::KilledBySignal(SIGABRT),
                "Program \"tracer\" has caught an unhandled signal\\.");
    auto [name, log] = only_dump();
    EXPECT_TRUE(has_value(log, "EXCEPTION_RECORD__ExceptionCode", GEN_EXC_FATAL_APP_EXIT));
    EXPECT_TRUE(has_text(log, "rnedump", "caught an unhandled signal"));
    bool rip = false;
    for (const auto& r : log.records)
        if (r.channel == "CONTEXT_RECORD__Rip" && r.value != 0) rip = true;
    EXPECT_TRUE(rip);
}

// Without TWK_RNE_DUMP_PATH no crash hook is installed.
TEST(RNEDump, NoHooksWithoutDumpPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsetenv("TWK_RNE_DUMP_PATH");
    EXPECT_EXIT(
        {
            RNEDump_Init();
            CHECK_OR_EXIT(gen_crash_get_signal(SIGSEGV) == nullptr);
            CHECK_OR_EXIT(gen_get_unhandled_exception_filter() == nullptr);
            write_through_null();
        },
        // Killed by the signal; a sanitizer build's own handler exits with 1.
        [](int status) {
            return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) == 1;
        },
        "^$|AddressSanitizer: SEGV");
}

// The names of a directory's entries that end in suffix.
std::vector<std::string> entries_ending(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// With TWK_RNE_DUMP_PATH set, the main thread's log lives in a mapped file
// there; a normal exit dumps it and removes that file (a thread that ends
// does the same). A forked child's exit leaves its parent's file alone.
void normal_exit_scenario(const std::string& dir) {
    setenv("TWK_RNE_DUMP_PATH", dir.c_str(), 1);
    gen_setprogname("tracer");
    RNEDump_Init();
    KITEL_LogString("test", "before the exit");
    const std::string map = dir + "/" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + "_map.rne";
    CHECK_OR_EXIT(access(map.c_str(), F_OK) == 0);
    pid_t child = fork();
    if (child == 0) exit(0);
    int status = 0;
    CHECK_OR_EXIT(waitpid(child, &status, 0) == child && WIFEXITED(status));
    CHECK_OR_EXIT(access(map.c_str(), F_OK) == 0);
    fprintf(stderr, "EXITING\n");
    exit(0);
}

TEST(RNEDump, NormalExitLeavesTheDumpAndNoMappedLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's process runs this body again: it finds the directory
    // in the environment.
    const char* kDirVar = "TWK_RNEDUMP_TEST_EXIT_DIR";
    const std::string dir = getenv(kDirVar) ? getenv(kDirVar) : make_temp_dir();
    ASSERT_FALSE(dir.empty());
    setenv(kDirVar, dir.c_str(), 1);
    EXPECT_EXIT(normal_exit_scenario(dir), testing::ExitedWithCode(0), "EXITING\n");
    EXPECT_EQ(entries_ending(dir, "_map.rne"), std::vector<std::string>{});
    // The dump of the exiting thread holds what it logged.
    bool dumped = false;
    for (const std::string& name : entries_ending(dir, ".rne")) {
        kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dir + "/" + name));
        dumped = dumped || (log.ok && has_text(log, "test", "before the exit") &&
                            has_text(log, "rnedump", "RNEDump_DumpIfEnabled: about to call KITEL_DumpAllRNEFiles"));
    }
    EXPECT_TRUE(dumped);
    unsetenv(kDirVar);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(RNEDump, AbortDumpBeforeSetUpDoesNothing) {
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(RNEDump_DoOnAbortDump(&out, "x"), -1);
    EXPECT_EQ(out, nullptr);
    RNEDump_DumpIfEnabled();  // no directory: nothing happens
}

TEST(RNEDump, DumpPathFromEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dump_path_scenario(), testing::ExitedWithCode(0),
                "Program \"tracer\" has encountered an assertion failure\\. RNE logs of this event are in "
                "/.*/dumps\n(.|\n)*ATEXIT-OK");
}

TEST(RNEDump, FallbackDirectoryAndDefaultNotice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fallback_scenario(), testing::ExitedWithCode(0),
                "Program \"N/A\" has encountered an error\\. RNE logs of this event are in /.*/TWK_RNE_.*_0001\n");
}

TEST(RNEDump, PlantedNamesAreNeverUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(planted_scenario(), testing::ExitedWithCode(0), "PLANTED-OK\n$");
}

TEST(RNEDump, ADumpDirectoryAnotherUserPutThereIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "names of other users need root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string taken = "the name is taken by a link or a file not of this user's, which is left alone";
    const std::string on_way =
        "/tmp/twk_rnedump_[^/]*/lvl on its way is another user's in a shared directory, who can swap what lies below it";
    struct Case {
        const char* name;
        Planted planted;
        std::string warning;  // after "is not used: "
    } cases[] = {
        {"a link", Planted::kLink, taken},
        {"a directory", Planted::kDirectory, taken},
        {"a directory on its way", Planted::kLevel, on_way},
        {"our link to their directory", Planted::kOurLinkToTheirs, on_way},
        {"our link to their link", Planted::kOurLinkToTheirLink, on_way},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* dir = c.planted == Planted::kLevel             ? "lvl/rne"
                          : c.planted == Planted::kOurLinkToTheirs ? "dumps/rne"
                                                                   : "dumps";
        EXPECT_EXIT(planted_dump_dir_scenario(c.planted), testing::ExitedWithCode(0),
                    "^tracer: warning: The event-log dump directory /tmp/twk_rnedump_[^/]*/" + std::string(dir) +
                        " is not used: " + c.warning + "\nPLANTED-DIR-OK\n$");
    }
}

TEST(RNEDump, UncreatableDumpDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logs stay in memory, and the user is told so, once.
    EXPECT_EXIT(bad_dir_scenario(), testing::ExitedWithCode(0),
                "^warning: The event log cannot be kept in a file in /proc/no/such/dir: No such file or "
                "directory. It is kept in memory.\nBAD-DIR-OK\n$");
}
