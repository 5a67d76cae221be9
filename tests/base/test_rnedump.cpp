// Event dumps: set-up, the abort dump and its notice, the at-exit dump. The
// set-up runs once per process, so each scenario runs in a fresh process.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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
    std::string tmp = make_temp_dir();
    CHECK_OR_EXIT(!tmp.empty());
    unsetenv("TWK_RNE_DUMP_PATH");
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("USER", "tester", 1);
    gen_setprogname(nullptr);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string stem = tmp + "/TWK_RNE_" + host + "_tester_" + std::to_string(getpid());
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
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(dump_file(out)));
    CHECK_OR_EXIT(log.ok && has_text(log, "rnedump", "RNEDump_DoOnAbortDump: about to call KITEL_DumpAllRNEFiles"));
    std::string cmd = "rm -rf '" + tmp + "'";
    (void)!system(cmd.c_str());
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

}  // namespace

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

TEST(RNEDump, UncreatableDumpDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(bad_dir_scenario(), testing::ExitedWithCode(0), "^BAD-DIR-OK\n$");
}
