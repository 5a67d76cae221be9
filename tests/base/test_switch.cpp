// Feature switches: defaults, environment, ".gsw" file and command-line
// overrides, run-time changes, hand-over to children and libraries.
//
// Registration and initialisation happen once per process, so every scenario
// runs in a fresh process: a copy of this test program in a temporary
// directory (so that its ".gsw" file is its own), started with the scenario's
// steps and arguments in the environment. The copy runs SwitchChild.Run,
// which prints "@@" lines that the parent checks.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_switch.h"

extern char** environ;

GSWITCH_DECLARE(TwkTestFoo, 0);
GSWITCH_DECLARE(TwkTestOn, 1);

namespace {

// ---------------------------------------------------------------------------
// Child side
// ---------------------------------------------------------------------------

void child_message(u32 code, const char* format, va_list args) {
    // The buffer holds 1023 characters plus the terminator, so a longer message reaches the parent
    // cut short.
    char buffer[1024];
    gen_vsnprintf(buffer, sizeof buffer, format, args);
    // Each library message becomes one "@@MSG<code>" line. A newline is added only when the text
    // lacks one, so messages() sees one line per message. The emptiness test keeps strlen(buffer)
    // - 1 from indexing before the buffer.
    std::printf("@@MSG%u %s%s", code, buffer, buffer[0] && buffer[std::strlen(buffer) - 1] == '\n' ? "" : "\n");
    std::fflush(stdout);
}

// Empty text yields no parts rather than one empty part. getline also drops a trailing empty
// field: "a,b," gives two parts, while ",a" gives "" and "a".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Prints "name=0|1 Source", the exact form that the parent's expected strings use, such as
// "TwkTestFoo=0 Compiled In".
void report_switch(const char* name, GSwitch* record) {
    int value = GSwitch_Get(record) ? 1 : 0;
    std::printf("@@%s=%d %s\n", name, value, GSwitch_ValueSourceName(record));
}

void report_env(const char* name) {
    // Reads TWK_GSW_<name> from this process's own environment, which shows whether the library
    // exported a switch value there.
    const char* value = std::getenv((std::string("TWK_GSW_") + name).c_str());
    std::printf("@@ENV %s=%s\n", name, value ? value : "<unset>");
}

void run_child_steps() {
    // The hook is set before any step, so every library message reaches stdout in order with the
    // step output.
    gen_message_hook = child_message;
    const char* joined_args = std::getenv("TWK_SWITCH_TEST_ARGS");
    // Arguments come joined by the 0x1f byte, mirroring the join in run_scenario. An unset or
    // empty variable gives no arguments.
    std::vector<std::string> arg_strings = split(joined_args ? joined_args : "", '\x1f');
    std::vector<char*> argv;
    // argv[0] is always "prog", so every ARGV line begins with "prog".
    argv.push_back(const_cast<char*>("prog"));
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argc leaves out the terminating null. GSwitch_InitFromArgs may lower it when it takes
    // options out.
    i32 argc = static_cast<i32>(argv.size() - 1);

    // These records are static so they keep their state from one step to the next. They are not
    // declared through GSWITCH_DECLARE, which makes them the "loose" records that the loose and
    // register_loose steps use.
    static GSwitch loose_off = {"TwkTestLooseOff", 0, nullptr, 0, 0, 0, 0, "loose.cpp", 1};
    static GSwitch loose_on = {"TwkTestLooseOn", 1, nullptr, 0, 0, 0, 0, "loose.cpp", 2};

    // The variable is never null here, because SwitchChild.Run skips when it is unset. Steps are
    // comma-separated, and a step's arguments are colon-separated fields.
    for (const std::string& step : split(std::getenv("TWK_SWITCH_TEST_STEPS"), ',')) {
        std::vector<std::string> f = split(step, ':');
        if (step == "read") {
            // Reading through GSWITCH before init is a case the RuntimeChanges test expects the
            // library to warn about once the value is later changed.
            std::printf("@@READ=%d\n", GSWITCH(TwkTestFoo) ? 1 : 0);
        } else if (step == "set1" || step == "set0") {
            GSWITCH_SET(TwkTestFoo, step == "set1");
        } else if (step == "init") {
            // Recognised options are removed from argv in place and argc is updated. The ARGV line
            // lists what remains and flags argv[argc] when it is not null.
            GSwitch_InitFromArgs(&argc, argv.data());
            std::string rest;
            for (i32 i = 0; i < argc; ++i) rest += std::string(i ? "|" : "") + argv[static_cast<size_t>(i)];
            std::printf("@@ARGV %s%s\n", rest.c_str(), argv[static_cast<size_t>(argc)] == nullptr ? "" : " (not terminated)");
        } else if (step == "report") {
            report_switch("TwkTestFoo", &gsw_TwkTestFoo);
            report_switch("TwkTestOn", &gsw_TwkTestOn);
            std::string passon;
            // Walks the library's linked list of options meant for child programs, in list order.
            for (GSwitchPassOn* e = GSwitch_PassOnOptions(); e; e = e->next) passon += std::string(" ") + e->option;
            std::printf("@@PASSON%s\n", passon.c_str());
        } else if (f.size() == 2 && f[0] == "env") {
            report_env(f[1].c_str());
        } else if (f.size() == 2 && f[0] == "childenv") {
            // What a program started now sees in its environment.
            std::string command = "printf '%s' \"${TWK_GSW_" + f[1] + "-<unset>}\"";
            FILE* sh = popen(command.c_str(), "r");
            char buffer[64] = {0};
            // At most 63 bytes are read. If popen failed, n is 0 and the value prints as empty.
            size_t n = sh ? std::fread(buffer, 1, sizeof buffer - 1, sh) : 0;
            buffer[n] = '\0';
            if (sh) pclose(sh);
            std::printf("@@CHILDENV %s=%s\n", f[1].c_str(), buffer);
        } else if (f.size() == 4 && f[0] == "setbyname") {
            // Fields are setbyname:name:number:flag. The RuntimeChanges cases show their effect:
            // "Unknown:1:0" is refused as unknown, while "Unknown:0:1" succeeds and exports
            // TWK_GSW_Unknown=0.
            bool ok = GSwitch_SetByName(f[1].c_str(), static_cast<u8>(std::atoi(f[2].c_str())), f[3] == "1");
            std::printf("@@SETBYNAME=%d\n", ok ? 1 : 0);
        } else if (step == "loose") {
            // After init these reads log an error for each record yet return the compiled
            // defaults, which gives "LOOSE 0 1".
            int off = GSwitch_Get(&loose_off) ? 1 : 0;
            int on = GSwitch_Get(&loose_on) ? 1 : 0;
            std::printf("@@LOOSE %d %d\n", off, on);
            // After init this set is reported as an error and the value stays 0. Before init the
            // same set makes the next read give 1.
            GSwitch_Set(&loose_off, 1);
            std::printf("@@LOOSE %d\n", GSwitch_Get(&loose_off) ? 1 : 0);
        } else if (step == "register_loose") {
            // Registering after init ends the process with exit code 1, as the
            // UnregisteredRecordAfterInitialisation test expects.
            GSwitch_Register(&loose_off);
        } else if (step == "addargs") {
            i32 n = 2;
            // Three slots leave args[2] null as the terminator. The array comes from the library's
            // allocation hooks because GSwitch_AddArgsToArgv receives &args and may replace it.
            char** args = static_cast<char**>(gen_alloc_hooks.calloc_fn(3, sizeof(char*)));
            args[0] = const_cast<char*>("tool");
            args[1] = const_cast<char*>("file");
            // The pass-on options go in after args[0], so "tool" stays first and "file" last.
            GSwitch_AddArgsToArgv(&n, &args, true);
            std::string all;
            for (i32 i = 0; i < n; ++i) all += std::string(i ? "|" : "") + args[i];
            std::printf("@@ADDARGS %d %s%s\n", n, all.c_str(), args[n] == nullptr ? "" : " (not terminated)");
            for (i32 i = 1; i < n - 1; ++i) gen_alloc_hooks.free_fn(args[i]);  // the inserted copies
            gen_alloc_hooks.free_fn(args);
        } else if (step == "socallback") {
            // argc is passed as 3, which leaves out the trailing null.
            char* so_argv[] = {const_cast<char*>("host"), const_cast<char*>("-TWKXTwkTestFoo"),
                               const_cast<char*>("-TWKArgZTwkTestOn"), nullptr};
            GSwitch_SORegistrationCallback("/lib/libplugin.so", 3, so_argv);
            char* again[] = {const_cast<char*>("host"), const_cast<char*>("-TWKZTwkTestFoo"), nullptr};
            // A second callback with -TWKZ must not change anything: the report still shows
            // TwkTestFoo=1 from the first call's command line.
            GSwitch_SORegistrationCallback("/lib/libplugin.so", 2, again);
        } else if (step == "count") {
            i32 count = 0;
            GSwitch** all = nullptr;
            // GSwitch_GetAll fills an allocated array of records, which the caller frees with
            // free_fn.
            GSwitch_GetAll(&count, &all);
            int ours = 0;
            for (i32 i = 0; i < count; ++i) {
                // Counts how many table entries are one of the three known records. The lower-case
                // lookup on the next print checks that FindByName ignores case.
                ours += all[i] == &gsw_TwkTestFoo || all[i] == &gsw_TwkTestOn || all[i] == GSwitch_FindByName("SampleGSwitch");
            }
            gen_alloc_hooks.free_fn(all);
            std::printf("@@COUNT %d %s\n", ours, GSwitch_FindByName("twktestfoo") == &gsw_TwkTestFoo ? "found" : "missing");
        } else {
            // An unknown step name prints a line instead of being silently skipped, so a typo
            // shows up in the output.
            std::printf("@@UNKNOWN STEP %s\n", step.c_str());
        }
        // Flushing after every step keeps earlier lines in the pipe even when a later step ends
        // the process, as register_loose does.
        std::fflush(stdout);
    }
}

TEST(SwitchChild, Run) {
    // In an ordinary test run this test is skipped; it works only in the copy that run_scenario
    // starts.
    if (std::getenv("TWK_SWITCH_TEST_STEPS") == nullptr) GTEST_SKIP() << "runs only as a scenario child";
    run_child_steps();
}

// ---------------------------------------------------------------------------
// Parent side
// ---------------------------------------------------------------------------

struct Scenario {
    std::string steps = "init,report";
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value"
    // A null pointer writes no .gsw file, while an empty string writes an empty one.
    const char* gsw = nullptr;     // content of the switch file, or none
};

struct ChildResult {
    // Stays -1 when the directory, pipe or spawn cannot be set up.
    int exit_code = -1;
    std::vector<std::string> lines;  // the "@@" lines without the marker
    std::string output;

    bool has(const std::string& line) const {
        for (const auto& l : lines) {
            // Matches whole lines only, not substrings.
            if (l == line) return true;
        }
        return false;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> m;
        for (const auto& l : lines) {
            // rfind(..., 0) == 0 is a prefix test. Messages keep the order they were printed in,
            // so tests compare them in that order.
            if (l.rfind("MSG", 0) == 0) m.push_back(l);
        }
        return m;
    }
};

// Copies this binary into a fresh directory, with an optional swprog.gsw beside it. It then spawns
// the copy with a filtered environment plus the scenario variables, and gathers both output
// streams. Finally it splits the "@@" lines out of that output.
ChildResult run_scenario(const Scenario& s) {
    ChildResult result;
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory name.
    char pattern[] = "/tmp/twk_gsw_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return result;
    std::string dir = pattern;
    std::string program = dir + "/swprog";
    // The switch file must be named after the program, so "swprog" pairs with "swprog.gsw" below.
    std::filesystem::copy_file("/proc/self/exe", program);
    chmod(program.c_str(), 0755);
    if (s.gsw != nullptr) {
        FILE* f = std::fopen((dir + "/swprog.gsw").c_str(), "w");
        std::fputs(s.gsw, f);
        std::fclose(f);
    }

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        // Drops every inherited TWK_GSW_ and TWK_SWITCH_TEST_ variable, whose prefixes are 8 and
        // 16 characters long. The child then sees only what the scenario sets.
        if (std::strncmp(*e, "TWK_GSW_", 8) != 0 && std::strncmp(*e, "TWK_SWITCH_TEST_", 16) != 0) env_strings.push_back(*e);
    }
    std::string joined;
    // Joined with 0x1f to match the split in run_child_steps. For example, {"a","b"} becomes
    // "a\x1fb".
    for (size_t i = 0; i < s.args.size(); ++i) joined += (i ? "\x1f" : "") + s.args[i];
    env_strings.push_back("TWK_SWITCH_TEST_STEPS=" + s.steps);
    env_strings.push_back("TWK_SWITCH_TEST_ARGS=" + joined);
    for (const auto& e : s.env) env_strings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The copy runs only SwitchChild.Run, which carries out the steps.
    std::string filter = "--gtest_filter=SwitchChild.Run";
    char* argv[] = {program.data(), filter.data(), nullptr};
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    // stderr shares the pipe with stdout, so library errors written there also land in output.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end. Otherwise read would never see end-of-file while this
    // process still held the pipe open.
    close(pipe_fds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal is given the exit code 128 plus the signal number.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(pipe_fds[0]);
    std::filesystem::remove_all(dir);

    std::stringstream in(result.output);
    std::string line;
    while (std::getline(in, line)) {
        // The marker may follow other text on the same line. Everything after "@@" is kept as the
        // line.
        size_t at = line.find("@@");
        if (at != std::string::npos) result.lines.push_back(line.substr(at + 2));
    }
    return result;
}

// On failure this prints the child's whole output along with the missing line.
#define EXPECT_LINE(result, text) EXPECT_TRUE((result).has(text)) << "missing \"" << (text) << "\" in:\n" << (result).output

TEST(Switch, PrecedenceOfDefaultEnvironmentFileAndOptions) {
    struct Case {
        const char* env;
        const char* gsw;
        std::vector<std::string> args;
        const char* expected;
    };
    // Each case starts a fresh child and checks one report line. Together the cases show the order
    // default, then environment, then file, then options, and which source is named when a later
    // value equals the current one.
    const Case cases[] = {
        {nullptr, nullptr, {}, "TwkTestFoo=0 Compiled In"},
        {"TWK_GSW_TwkTestFoo=1", nullptr, {}, "TwkTestFoo=1 Environment Variable"},
        {"TWK_GSW_TwkTestFoo=1", "TwkTestFoo 0\n", {}, "TwkTestFoo=0 GSW File"},
        {"TWK_GSW_TwkTestFoo=1", "TwkTestFoo 0\n", {"-TWKXTwkTestFoo"}, "TwkTestFoo=1 Command Line"},
        {nullptr, "TwkTestFoo 1\n", {"-TWKArgZTwkTestFoo"}, "TwkTestFoo=0 Command Line Arg"},
        // The file's value equals the environment's: the source stays.
        {"TWK_GSW_TwkTestFoo=1", "TwkTestFoo 1\n", {}, "TwkTestFoo=1 Environment Variable"},
        // The last line of a name wins.
        {nullptr, "TwkTestFoo 1\nTwkTestFoo 0\n", {}, "TwkTestFoo=0 GSW File"},
        // The last option wins; an option equal to the value keeps the source.
        {nullptr, nullptr, {"-TWKXTwkTestFoo", "-TWKZTwkTestFoo"}, "TwkTestFoo=0 Command Line"},
        {nullptr, nullptr, {"-TWKZTwkTestFoo"}, "TwkTestFoo=0 Compiled In"},
        // Only the exact values "0" and "1" of the environment count.
        {"TWK_GSW_TwkTestFoo=true", nullptr, {}, "TwkTestFoo=0 Compiled In"},
        {"TWK_GSW_TwkTestFoo=10", nullptr, {}, "TwkTestFoo=0 Compiled In"},
        {"TWK_GSW_TwkTestFoo= 1", nullptr, {}, "TwkTestFoo=0 Compiled In"},
        {"TWK_GSW_TwkTestFoo=", nullptr, {}, "TwkTestFoo=0 Compiled In"},
        // Names are compared without regard to case.
        {nullptr, "TWKTESTFOO 1\n", {}, "TwkTestFoo=1 GSW File"},
        {nullptr, nullptr, {"-TWKZtwkteston"}, "TwkTestOn=0 Command Line"},
    };
    for (const auto& c : cases) {
        Scenario s;
        if (c.env) s.env.push_back(c.env);
        s.gsw = c.gsw;
        s.args = c.args;
        ChildResult r = run_scenario(s);
        // Labels the case by its environment entry and file text, with "-" for either when absent.
        SCOPED_TRACE(std::string(c.env ? c.env : "-") + " / " + (c.gsw ? c.gsw : "-"));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_LINE(r, c.expected);
    }
}

TEST(Switch, MalformedSwitchFileLinesAreReportedAndSkipped) {
    Scenario s;
    s.gsw =
        "# a comment\n"
        "   \n"
        "TwkTestFoo 2\n"
        "TwkTestFoo 1 x\n"
        "TwkTestFoo\n"
        "NoSuchSwitch 1\n"
        "TwkTestFoo -0\n"
        "TwkTestFoo +1\n"
        "TwkTestFoo 99999999999\n"
        "TwkTestFoo abc\n"
        "TwkTestFoo -4294967295\n"
        "twkteston 0\r\n"
        "\t TwkTestFoo\t1 \t\n";
    ChildResult r = run_scenario(s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The unknown-name message comes after every line error even though its line came earlier.
    const std::vector<std::string> expected = {
        "MSG4 Invalid switch value 2 on line 3 for switch TwkTestFoo",
        "MSG4 Trailing garbage after switch on line 4 for switch TwkTestFoo",
        "MSG4 Invalid switch format on line 5: TwkTestFoo",
        "MSG4 Trailing garbage after switch on line 7 for switch TwkTestFoo",
        "MSG4 Trailing garbage after switch on line 8 for switch TwkTestFoo",
        "MSG4 Invalid switch value format on line 9 for switch TwkTestFoo",
        "MSG4 Invalid switch value format on line 10 for switch TwkTestFoo",
        "MSG4 Invalid switch value format on line 11 for switch TwkTestFoo",
        "MSG4 Unknown switch specified in .gsw file: NoSuchSwitch",
    };
    EXPECT_EQ(r.messages(), expected) << r.output;
    EXPECT_LINE(r, "TwkTestFoo=1 GSW File");
    EXPECT_LINE(r, "TwkTestOn=0 GSW File");
}

TEST(Switch, OptionsAreTakenOffTheCommandLineAndPassedOn) {
    Scenario s;
    s.steps = "init,report,env:TwkTestFoo,childenv:TwkTestFoo,env:Bar,childenv:Bar,env:Nope,addargs";
    s.env = {"TWK_GSW_TwkTestFoo=1"};
    // "-TWKz" with a lower-case z is not taken, and nothing after "--" is taken. A bare "-TWKX" is
    // rejected with a message and removed.
    s.args = {"a", "-TWKZTwkTestFoo", "-TWKArgXBar", "b", "-TWKXNope", "-TWKX", "-TWKzTwkTestFoo",
              "--", "-TWKXTwkTestFoo"};
    ChildResult r = run_scenario(s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_LINE(r, "ARGV prog|a|b|-TWKzTwkTestFoo|--|-TWKXTwkTestFoo");
    EXPECT_LINE(r, "TwkTestFoo=0 Command Line");
    EXPECT_LINE(r, "ENV TwkTestFoo=0");
    EXPECT_LINE(r, "CHILDENV TwkTestFoo=0");
    EXPECT_LINE(r, "ENV Bar=1");
    EXPECT_LINE(r, "CHILDENV Bar=1");
    EXPECT_LINE(r, "ENV Nope=1");
    // Each taken option is passed on in -TWKArg form, including the unknown Nope, which is also
    // exported as TWK_GSW_Nope=1.
    EXPECT_LINE(r, "PASSON -TWKArgZTwkTestFoo -TWKArgXBar -TWKArgXNope");
    // n is 5: the two original entries plus the three pass-on options placed between them.
    EXPECT_LINE(r, "ADDARGS 5 tool|-TWKArgZTwkTestFoo|-TWKArgXBar|-TWKArgXNope|file");
    // Unknown names are reported for -TWKX/-TWKZ only; -TWKArgX stays silent.
    const std::vector<std::string> expected = {
        "MSG4 No TWK switch found for Nope, ignoring",
        "MSG4 No TWK XSwitch name specified, ignoring argument.",
    };
    EXPECT_EQ(r.messages(), expected) << r.output;
}

TEST(Switch, RuntimeChanges) {
    struct Case {
        const char* steps;
        std::vector<std::string> expected_lines;
        std::vector<std::string> expected_messages;
    };
    // Each case lists lines that must appear and the exact message sequence. An empty sequence
    // means the case produces no messages.
    const Case cases[] = {
        {"read,set1,init,report",
         {"READ=0", "TwkTestFoo=1 Runtime"},
         {"MSG4 Attempting to modify switch TwkTestFoo that was used before being initialized.",
          "MSG4 Changing switch TwkTestFoo which has been used in the past."}},
        {"set1,init,report", {"TwkTestFoo=1 Runtime"}, {}},
        {"set0,init,report", {"TwkTestFoo=0 Compiled In"}, {}},
        {"setbyname:TwkTestFoo:1:0", {"SETBYNAME=0"},
         {"MSG3 Attempted to modify switch by name before initialization is done."}},
        {"init,report,setbyname:twktestfoo:1:0,report,env:twktestfoo",
         {"SETBYNAME=1", "TwkTestFoo=1 Runtime", "ENV twktestfoo=1"},
         {"MSG4 Changing switch TwkTestFoo which has been used in the past."}},
        {"init,setbyname:Unknown:1:0,env:Unknown", {"SETBYNAME=0", "ENV Unknown=<unset>"},
         {"MSG4 Unknown switch name Unknown, ignoring."}},
        {"init,setbyname:Unknown:0:1,env:Unknown,report", {"SETBYNAME=1", "ENV Unknown=0", "PASSON -TWKArgZUnknown"},
         {}},
        {"init,setbyname::1:1", {"SETBYNAME=0"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        Scenario s;
        s.steps = c.steps;
        ChildResult r = run_scenario(s);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        for (const auto& line : c.expected_lines) EXPECT_LINE(r, line);
        EXPECT_EQ(r.messages(), c.expected_messages) << r.output;
    }
}

// A record outside the gathered table read after initialisation is an error
// but yields its own compiled default.
TEST(Switch, UnregisteredRecordAfterInitialisation) {
    Scenario s;
    s.steps = "init,loose";
    ChildResult r = run_scenario(s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_LINE(r, "LOOSE 0 1");
    // After init, setting the loose record does not change what it reads as.
    EXPECT_LINE(r, "LOOSE 0");
    const std::vector<std::string> expected = {
        "MSG3 Unregistered switch TwkTestLooseOff is being used after switch initialization is complete.",
        "MSG3 Unregistered switch TwkTestLooseOn is being used after switch initialization is complete.",
        "MSG3 Unregistered switch TwkTestLooseOff is being modified after switch initialization is complete.",
        "MSG3 Unregistered switch TwkTestLooseOff is being used after switch initialization is complete.",
    };
    EXPECT_EQ(r.messages(), expected) << r.output;

    s.steps = "init,register_loose";
    r = run_scenario(s);
    // Exit code 1 comes from the library ending the process on late registration.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_LINE(r, "MSG2 Switch TwkTestLooseOff being registered after initialization is complete.");

    // Before initialisation such a record is registered by its first read.
    s.steps = "loose,init,count";
    r = run_scenario(s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_LINE(r, "LOOSE 0 1");
    EXPECT_LINE(r, "LOOSE 1");
    // A record that was read and set before init keeps the value set, shown by "LOOSE 1", and the
    // count finds all three known records.
    EXPECT_LINE(r, "COUNT 3 found");
}

TEST(Switch, SharedLibraryCallbackInitialisesOnce) {
    Scenario s;
    s.steps = "socallback,report";
    ChildResult r = run_scenario(s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_LINE(r, "TwkTestFoo=1 Command Line");
    EXPECT_LINE(r, "TwkTestOn=0 Command Line Arg");
}

TEST(Switch, ConflictingDeclarationsEndTheProcess) {
    static std::string other_file;
    static GSwitch other;
    // Same name and line but another file: the process must end, naming both files.
    other = GSwitch{"TwkTestFoo", 0, nullptr, 0, 0, 0, 0, "elsewhere/other.cpp", gsw_TwkTestFoo.line};
    EXPECT_EXIT((GSwitch_RegisterAll(), GSwitch_Register(&other)), testing::ExitedWithCode(1),
                "Error: GSwitch TwkTestFoo is defined in multiple files \\(elsewhere/other.cpp, .*test_switch.cpp\\)");

    // Same file but another line, with the name in other case: the message lists the new line
    // before the original one.
    other = GSwitch{"twktestfoo", 0, nullptr, 0, 0, 0, 0, gsw_TwkTestFoo.file, gsw_TwkTestFoo.line + 7};
    EXPECT_EXIT((GSwitch_RegisterAll(), GSwitch_Register(&other)), testing::ExitedWithCode(1),
                "Error: GSwitch twktestfoo is defined on multiple lines of the same file: .*test_switch.cpp#\\(" +
                    std::to_string(gsw_TwkTestFoo.line + 7) + "," + std::to_string(gsw_TwkTestFoo.line) + "\\)");

    // The same file spelled with other case and separators is the same file:
    // the record shares the canonical one.
    other_file = gsw_TwkTestFoo.file;
    // Turns every '/' into '\' and upper-cases the rest, so the path differs only in spelling.
    for (char& c : other_file) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    other = GSwitch{"TWKTESTFOO", 0, nullptr, 0, 0, 0, 0, other_file.c_str(), gsw_TwkTestFoo.line};
    EXPECT_EXIT(
        {
            GSwitch_RegisterAll();
            GSwitch_Register(&other);
            std::exit(other.real_switch_ptr == &gsw_TwkTestFoo ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Switch, ValueSourceNamesAndSharedLibraryRegistration) {
    const char* names[] = {"Compiled In", "Environment Variable", "GSW File", "Command Line",
                           "Command Line Arg", "Runtime", "Unknown"};
    // Sources 0 to 6 map in order to the names above, and 6 gives "Unknown".
    for (u32 source = 0; source <= 6; ++source) {
        GSwitch record = {"X", 0, nullptr, 0, 0, 0, source, "x.cpp", 1};
        // The record is made its own real switch before its source name is asked for.
        record.real_switch_ptr = &record;
        EXPECT_STREQ(GSwitch_ValueSourceName(&record), names[source]);
    }
    EXPECT_EXIT(
        {
            GSwitch_RegisterSharedLibrary("/no/such.so", nullptr);
            // A library without the callback is left alone.
            void* handle = dlopen("libm.so.6", RTLD_NOW);
            GSwitch_RegisterSharedLibrary("libm.so.6", handle);
            std::exit(handle != nullptr ? 0 : 2);
        },
        testing::ExitedWithCode(0), "error: GSwitch_RegisterSharedLibrary:No shared object handle passed in.");
}

}  // namespace
