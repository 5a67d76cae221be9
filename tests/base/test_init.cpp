// Library start-up and shutdown. Start-up does several things only once per
// process, so every case runs in a child process of its own (a death test
// that ends with exit, so that the exit handlers run as in a real program).
#include "base/gen_init.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_switch.h"
#include "base/kitel.h"
#include "test_kitel_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The cases set this switch through the environment variable TWK_GSW_InitTestSwitch or through the
// options -TWKXInitTestSwitch, which sets it, and -TWKZInitTestSwitch, which clears it, and read
// it back by the name InitTestSwitch.
GSWITCH_DECLARE(InitTestSwitch, 0);

namespace {

// Checks inside a child: a failure is written to standard error and makes
// the child exit with code 1 (the parent then shows the text).
bool g_failed = false;

// A failure is only recorded, not acted on at once, so every later check in the same child still
// runs and prints its own line; finish turns the record into the exit code.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        g_failed = true;
    }
}

void check_eq(const std::string& actual, const std::string& expected, const std::string& what) {
    check(actual == expected, what + ": got [" + actual + "], expected [" + expected + "]");
}

// Maps null to "<null>", so a missing name can be compared and printed, since building a
// std::string from a null pointer is undefined.
std::string str(const char* s) { return s != nullptr ? s : "<null>"; }

// Flushing first puts every CHECK FAILED line into the text the parent sees. std::exit, unlike
// _exit, runs the exit handlers, so gen_destruct and report_shutdown run and their line is there
// for EXPECT_EXIT to match.
[[noreturn]] void finish() {
    std::fflush(stderr);
    std::exit(g_failed ? 1 : 0);
}

// The texts logged on a channel by the calling thread, oldest first.
std::vector<std::string> logged(const char* channel) {
    std::vector<std::string> out;
    // Reads the calling thread's live log only, so records made on other threads never show up
    // here.
    kitel_test::Log log = kitel_test::read_live(KITEL_ThreadLog());
    for (const auto& r : log.records) {
        if (r.channel == channel && r.has_text) out.push_back(r.text);
    }
    return out;
}

// An argument vector that start-up may rearrange.
struct Args {
    // Mimics a real argv: ptrs points into the strings of storage and ends with one extra null,
    // which argc does not count.
    explicit Args(std::vector<std::string> a) : storage(std::move(a)) {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    // Reads through ptrs and argc, not storage, because start-up may take pointers out and lower
    // argc. For example, the six-argument vector below is left with five once the switch option is
    // gone.
    std::vector<std::string> remaining() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i) out.push_back(ptrs[size_t(i)]);
        return out;
    }
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    int argc;
};

// Brackets keep empty arguments and inner spaces visible: {"b c", ""} becomes "[b c][]".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
}

// Registered before gen_init, so it runs after gen_destruct at exit; it
// reports what shutdown did.
void report_shutdown() {
    // The parent matches this line's counts. A repeated gen_destruct counts as entered again and
    // as returning early.
    int entered = 0, returning = 0, early = 0;
    for (const auto& t : logged("indgeninit")) {
        entered += t == "gen_destruct: entered";
        returning += t == "gen_destruct: returning";
        early += t == "gen_destruct: returning early";
    }
    std::fprintf(stderr, "shutdown done=%d entered=%d returning=%d early=%d\n", gen_destruct_done() ? 1 : 0,
                 entered, returning, early);
}

void StartupRecordsProgramAppliesSwitchesAndLogsArgumentsChild() {
    // With the variable unset, only the command line can set the switch, so its value source must
    // read "Command Line".
    unsetenv("TWK_GSW_InitTestSwitch");
    std::atexit(report_shutdown);
    check(gen_getprogname() == nullptr, "no program name before start-up");
    check(KITEL_RingSize() == 0, "no event log before start-up");
    Args args({"/opt/x/tool", "a", "b c", "-TWKXInitTestSwitch", "", "d"});
    // errno is set beforehand so the later check shows that gen_init clears it, rather than simply
    // leaving it alone.
    errno = EINVAL;
    gen_init(&args.argc, args.ptrs.data(), 0, 0);
    check_eq(str(gen_getprogname()), "tool", "program name");
    check_eq(str(gen_program_path()), "/opt/x/tool", "program path");
    // Only the switch option is taken out; the empty argument stays, and argc drops from 6 to 5.
    check_eq(joined(args.remaining()), "[/opt/x/tool][a][b c][][d]", "switch option removed");
    check(args.ptrs[size_t(args.argc)] == nullptr, "vector still ends with null");
    check(GSWITCH(InitTestSwitch), "switch set from the command line");
    GSwitch* sw = GSwitch_FindByName("InitTestSwitch");
    check(sw != nullptr, "switch registered");
    if (sw != nullptr) check_eq(GSwitch_ValueSourceName(sw), "Command Line", "value source");
    check(KITEL_RingSize() != 0, "main thread's event log created");
    check(errno == 0, "errno cleared");
    auto lines = logged("PROGRAM_ARGS");
    check(lines.size() == 1, "one PROGRAM_ARGS line");
    // Arguments are joined by single spaces. "b c" is quoted for its space, the empty argument
    // leaves two spaces in a row, and the removed switch option is absent.
    if (!lines.empty()) check_eq(lines[0], "/opt/x/tool a \"b c\"  d", "PROGRAM_ARGS text");
    check(!gen_destruct_done(), "shutdown not run yet");
    finish();
}

TEST(InitDeathTest, StartupRecordsProgramAppliesSwitchesAndLogsArguments) {
    // Exit code 0 means no check failed. The pattern shows that the exit handler's gen_destruct
    // ran exactly once to completion.
    EXPECT_EXIT(StartupRecordsProgramAppliesSwitchesAndLogsArgumentsChild(), ::testing::ExitedWithCode(0), "shutdown done=1 entered=1 returning=1 early=0");
}

void ShutdownRunsOnceAndLaterCallsReturnEarlyChild() {
    std::atexit(report_shutdown);
    Args args({"/opt/x/tool"});
    gen_init(&args.argc, args.ptrs.data(), 0, 0);
    gen_destruct();
    check(gen_destruct_done(), "shutdown done");
    // This second explicit call must only log its entry and return early.
    gen_destruct();
    auto lines = logged("indgeninit");
    check_eq(joined(lines),
             "[gen_destruct: entered][gen_destruct: returning][gen_destruct: entered]"
             "[gen_destruct: returning early]",
             "shutdown log");
    finish();  // the exit handler's call returns early too
}

TEST(InitDeathTest, ShutdownRunsOnceAndLaterCallsReturnEarly) {
    // Three entries: two explicit calls plus the exit handler's. Only the first completes; the
    // other two return early.
    EXPECT_EXIT(ShutdownRunsOnceAndLaterCallsReturnEarlyChild(), ::testing::ExitedWithCode(0), "shutdown done=1 entered=3 returning=1 early=2");
}

void ProgramNameDropsExeExtensionKeepsSpellingChild() {
    std::atexit(report_shutdown);
    struct Case {
        const char* argv0;
        bool windows_forms;
        const char* name;
    };
    const Case cases[] = {
        {"/tools\\Tool.EXE", false, "Tool"},
        {"/a/b/prog.exe", false, "prog"},
        {"/a/b/lib.so.1", false, "lib.so.1"},
        {"/a/b/archive.exe.gz", false, "archive.exe.gz"},  // only a last ".exe" goes
        {"D:\\tools\\Tool.EXE", true, "Tool"},
    };
    // Later calls recompute the name and path; the once-only steps
    // (switches, thread log, exit handler) are not repeated.
    for (const Case& c : cases) {
        gen_path_set_separator(c.windows_forms ? '\\' : '/');
        Args args({c.argv0});
        gen_init_core(&args.argc, args.ptrs.data(), 0, 0);
        check_eq(str(gen_getprogname()), c.name, c.argv0);
        // For these absolute argv[0] values, the program path is argv[0] exactly as spelled.
        check_eq(str(gen_program_path()), c.argv0, std::string("path of ") + c.argv0);
    }
    // The separator is put back to '/' before the later call and before the exit handlers run.
    gen_path_set_separator('/');
    // Takes the name without any argument vector. The last ".exe" is dropped, which leaves
    // "named".
    gen_init_from_name("/x/named.exe", 0, 0);
    check_eq(str(gen_getprogname()), "named", "gen_init_from_name");
    // Only gen_init_core and gen_init_from_name ran here, and neither logs the command line.
    check(logged("PROGRAM_ARGS").empty(), "gen_init_core logs no command line");
    finish();
}

TEST(InitDeathTest, ProgramNameDropsExeExtensionKeepsSpelling) {
    EXPECT_EXIT(ProgramNameDropsExeExtensionKeepsSpellingChild(), ::testing::ExitedWithCode(0), "shutdown done=1 entered=1 returning=1 early=0");
}

void RelativeProgramNameTakesTheExecutablesPathChild() {
    char exe[4096];
    // readlink writes no terminator, so one byte is kept free for it. On failure n is -1, and the
    // terminator goes at index 0.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    check(n > 0, "readlink");
    exe[n > 0 ? n : 0] = '\0';
    Args args({"tool", "x"});
    // "tool" contains no separator, so the path comes from the running executable rather than from
    // argv[0].
    gen_init(&args.argc, args.ptrs.data(), 0, 0);
    check_eq(str(gen_program_path()), exe, "program path from the executable");
    check_eq(str(gen_getprogname()), gen_path_basename(exe), "program name from the executable");
    // The logged line is the vector as given.
    auto lines = logged("PROGRAM_ARGS");
    check_eq(joined(lines), "[tool x]", "PROGRAM_ARGS");
    finish();
}

TEST(InitDeathTest, RelativeProgramNameTakesTheExecutablesPath) {
    // An empty pattern matches any standard error; only the exit code is judged.
    EXPECT_EXIT(RelativeProgramNameTakesTheExecutablesPathChild(), ::testing::ExitedWithCode(0), "");
}

void SwitchesFromEnvironmentAndArgumentLogSwitchedOffChild() {
    setenv("TWK_GSW_InitTestSwitch", "1", 1);
    // The option clears the KitelLogArgsOnStartup switch, and with it start-up logs no
    // PROGRAM_ARGS line.
    Args args({"/opt/x/tool", "-TWKZKitelLogArgsOnStartup", "a"});
    gen_init(&args.argc, args.ptrs.data(), 0, 0);
    check(GSWITCH(InitTestSwitch), "switch set from the environment");
    GSwitch* sw = GSwitch_FindByName("InitTestSwitch");
    // No command-line option names InitTestSwitch, so the value it has was taken from the
    // environment.
    if (sw != nullptr) check_eq(GSwitch_ValueSourceName(sw), "Environment Variable", "value source");
    check_eq(joined(args.remaining()), "[/opt/x/tool][a]", "switch option removed");
    check(logged("PROGRAM_ARGS").empty(), "nothing logged with KitelLogArgsOnStartup off");
    finish();
}

TEST(InitDeathTest, SwitchesFromEnvironmentAndArgumentLogSwitchedOff) {
    EXPECT_EXIT(SwitchesFromEnvironmentAndArgumentLogSwitchedOffChild(), ::testing::ExitedWithCode(0), "");
}

void CommandLineOverridesEnvironmentChild() {
    setenv("TWK_GSW_InitTestSwitch", "1", 1);
    Args args({"/opt/x/tool", "-TWKZInitTestSwitch"});
    gen_init(&args.argc, args.ptrs.data(), 0, 0);
    // The command-line option wins over the environment's "1" and clears the switch.
    check(!GSWITCH(InitTestSwitch), "switch cleared from the command line");
    GSwitch* sw = GSwitch_FindByName("InitTestSwitch");
    if (sw != nullptr) check_eq(GSwitch_ValueSourceName(sw), "Command Line", "value source");
    auto lines = logged("PROGRAM_ARGS");
    // The consumed switch option leaves only the program path in the logged line.
    check_eq(joined(lines), "[/opt/x/tool]", "switch option not logged");
    finish();
}

TEST(InitDeathTest, CommandLineOverridesEnvironment) {
    EXPECT_EXIT(CommandLineOverridesEnvironmentChild(), ::testing::ExitedWithCode(0), "");
}

void EmptyOrMissingArgumentVectorChild() {
    int argc = 0;
    // A vector holding just its terminating null, as with argc 0. The program path then falls back
    // to the executable's absolute path.
    char* argv[] = {nullptr};
    gen_init(&argc, argv, 0, 0);
    check(gen_program_path() != nullptr && gen_program_path()[0] == '/', "path from the executable");
    check(logged("PROGRAM_ARGS").empty(), "nothing logged without arguments");
    // Null count and vector pointers are accepted as well, and the program name still comes out
    // non-empty.
    gen_init(nullptr, nullptr, 0, 0);
    check(gen_getprogname() != nullptr && *gen_getprogname() != '\0', "name from the executable");
    finish();
}

TEST(InitDeathTest, EmptyOrMissingArgumentVector) {
    EXPECT_EXIT(EmptyOrMissingArgumentVectorChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
