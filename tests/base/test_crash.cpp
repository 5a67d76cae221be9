// Crash self-report: real faults in child processes (death tests re-run the
// test in a fresh process), with and without the tools beside the program.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/resource.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_crash.h"
#include "base/gen_crash_signal.h"
#include "base/gen_init.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_switch.h"
#include "base/gen_tmp.h"
#include "base/kitel.h"
#include "base/rnedump.h"
#include "base/test_child_run.h"
#include "base/test_kitel_reader.h"
#include "host/test_temp_dir.h"

namespace {

#define CHECK_OR_EXIT(cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(99);                                                        \
        }                                                                     \
    } while (0)

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ---- Faults ----------------------------------------------------------------

// Left without sanitizer checks, so that the faulting store stays within the
// function's first bytes in every build (the report test locates it there).
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_to_0x10() {
    volatile int* volatile p = reinterpret_cast<int*>(0x10);
    *p = 5;
}

__attribute__((noinline)) int recurse_then_fault(int depth) {
    volatile int keep = depth;  // read after the call: no loop, one frame per level
    if (depth == 0) {
        write_to_0x10();
        return 0;
    }
    int r = recurse_then_fault(depth - 1);
    __asm__ volatile("" ::: "memory");
    return r + keep;
}

volatile int g_overflow_limit = 1 << 30;  // never reached: the stack runs out first

__attribute__((noinline)) int overflow(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_overflow_limit) return 0;
    return overflow(depth + 1) + pad[0];
}

void print_signal(int signo) { fprintf(stderr, "CALLBACK %d\n", signo); }

// ---- Fixture ---------------------------------------------------------------

// A program directory with the program file in it; TMP points there too, so
// the report file lands in it. The death-test child runs SetUp again and
// takes the parent's directory from the environment.
class CrashReport : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* inherited = getenv("TWK_CRASH_TEST_DIR");
        if (inherited) {
            dir_ = inherited;
        } else {
            char tmpl[] = "/tmp/twk_crash_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
            setenv("TWK_CRASH_TEST_DIR", dir_.c_str(), 1);
        }
        setenv("TMP", dir_.c_str(), 1);
        unsetenv("TWK_RNE_DUMP_PATH");
    }
    void TearDown() override {
        unsetenv("TWK_CRASH_TEST_DIR");
        unsetenv("TWK_CRASH_REPORT_DIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    // The crash-report tool: keeps its arguments and a copy of the report
    // (an earlier copy goes now), then deletes the report as its option asks.
    void add_crashrep() {
        unlink((dir_ + "/got.xml").c_str());
        write_script(dir_ + "/crashrep",
                     "d=$(dirname \"$0\")\necho \"$@\" > \"$d/crashrep.args\"\ncp \"$2\" \"$d/got.xml\"\nrm -f \"$2\"\n");
    }
    void add_crashfmt() { write_script(dir_ + "/crashfmt", "echo \"CRASHFMT $*\" >&2\n"); }
    // The real crash-report tool beside the program, under the name tool;
    // it saves reports into the directory returned (TWK_CRASH_REPORT_DIR).
    std::string add_real_crashrep(const std::string& tool = "crashrep") {
        std::filesystem::copy_file(CRASHREP_PATH, dir_ + "/" + tool, std::filesystem::copy_options::overwrite_existing);
        const std::string saved = dir_ + "/saved";
        setenv("TWK_CRASH_REPORT_DIR", saved.c_str(), 1);
        return saved;
    }
    // In the child: the program lives in the directory.
    void start_program() {
        std::string prog = dir_ + "/prog";
        std::ofstream(prog) << "";
        gen_set_program_path(prog.c_str());
        gen_setprogname("prog");
    }
    std::string dir_;
};

}  // namespace

// ---- Pure tables -------------------------------------------------------------

TEST(CrashNames, ExceptionNamesAndSignals) {
    struct Case {
        u32 code;
        const char* name;
        int signo;
    } cases[] = {
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", SIGSEGV},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION", SIGILL},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION", SIGILL},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND", SIGFPE},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW", SIGFPE},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO", 0},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW", 0},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT", 0},
        {0xC0000008u, "EXCEPTION_INVALID_HANDLE", 0},
        {0xE06D7363u, nullptr, 0},
        {0x40000015u, nullptr, 0},
        {0u, nullptr, 0},
    };
    for (const Case& c : cases) {
        const char* name = selfstack_exception_name(c.code);
        if (c.name) {
            EXPECT_STREQ(name, c.name) << std::hex << c.code;
        } else {
            EXPECT_EQ(name, nullptr) << std::hex << c.code;
        }
        EXPECT_EQ(selfstack_signal_of_exception(c.code), c.signo) << std::hex << c.code;
    }
}

// The exception made from each fault signal and code.
TEST(CrashNames, ExceptionsFromSignals) {
    struct Case {
        int signo;
        int si_code;
        u32 code;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, GEN_EXC_ACCESS_VIOLATION},
        {SIGBUS, BUS_ADRALN, GEN_EXC_DATATYPE_MISALIGNMENT},
        {SIGBUS, BUS_ADRERR, GEN_EXC_IN_PAGE_ERROR},
        {SIGFPE, FPE_INTDIV, GEN_EXC_INT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_INTOVF, GEN_EXC_INT_OVERFLOW},
        {SIGFPE, FPE_FLTDIV, GEN_EXC_FLT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_FLTINV, GEN_EXC_FLT_INVALID_OPERATION},
        {SIGFPE, FPE_FLTUND, GEN_EXC_FLT_UNDERFLOW},
        {SIGILL, ILL_ILLOPC, GEN_EXC_ILLEGAL_INSTRUCTION},
        {SIGILL, ILL_PRVOPC, GEN_EXC_PRIV_INSTRUCTION},
        {SIGABRT, SI_TKILL, GEN_EXC_FATAL_APP_EXIT},
    };
    for (const Case& c : cases) {
        siginfo_t info = {};
        info.si_signo = c.signo;
        info.si_code = c.si_code;
        info.si_addr = reinterpret_cast<void*>(0x40);
        gen_exception_record record;
        gen_exception_context context;
        gen_exception_from_signal(c.signo, &info, nullptr, &record, &context);
        EXPECT_EQ(record.code, c.code) << c.signo << "/" << c.si_code;
        EXPECT_EQ(record.flags, static_cast<u32>(c.si_code));
        if (c.code == GEN_EXC_ACCESS_VIOLATION) {
            ASSERT_EQ(record.parameter_count, 2u);
            EXPECT_EQ(record.parameters[1], 0x40u);
        }
    }
}

// A signal that a process sent (si_code 0 or below) has no data address:
// the place of si_addr holds the sender's pid. The sender is kept when the
// kind of signal carries it; a fault of the thread (si_code above 0, the
// kernel's own among them) is no sent signal.
TEST(CrashNames, SentSignalsHaveASenderAndNoAddress) {
    struct Case {
        int signo;
        int si_code;
        bool sent;
        i32 sender;
    } cases[] = {
        {SIGSEGV, SI_USER, true, 4242},   {SIGSEGV, SI_QUEUE, true, 4242}, {SIGSEGV, SI_TKILL, true, 4242},
        {SIGBUS, SI_USER, true, 4242},    {SIGILL, SI_QUEUE, true, 4242},  {SIGSEGV, SI_TIMER, true, 0},
        {SIGSEGV, SEGV_MAPERR, false, 0}, {SIGBUS, BUS_ADRERR, false, 0},  {SIGSEGV, SI_KERNEL, false, 0},
    };
    for (const Case& c : cases) {
        siginfo_t info = {};
        info.si_signo = c.signo;
        info.si_code = c.si_code;
        info.si_pid = 4242;  // shares its place with si_addr
        const u64 addr = reinterpret_cast<u64>(info.si_addr);
        gen_exception_record record;
        gen_exception_from_signal(c.signo, &info, nullptr, &record, nullptr);
        EXPECT_EQ(record.sent, c.sent) << c.signo << "/" << c.si_code;
        EXPECT_EQ(record.sender, c.sender) << c.signo << "/" << c.si_code;
        if (c.sent) {
            EXPECT_EQ(record.parameter_count, 0u) << c.signo << "/" << c.si_code;
        } else if (c.si_code != SI_KERNEL) {
            ASSERT_EQ(record.parameter_count, 2u) << c.signo << "/" << c.si_code;
            EXPECT_EQ(record.parameters[1], addr);
        }
    }
}

// ---- Crashes -------------------------------------------------------------------

// No crash-report tool: the report goes to standard error, the user reads the
// hint, the signal callback gets the signal and the process exits with 1.
TEST_F(CrashReport, AccessViolationWithoutToolsGoesToStandardError) {
    EXPECT_EXIT(
        {
            start_program();
            selfstack_set_signal_callback(print_signal);
            selfstack_catch_signals(true);
            CHECK_OR_EXIT(selfstack_report_file() == nullptr && selfstack_tools_available() == 2);
            write_to_0x10();
        },
        testing::ExitedWithCode(1),
        "^<troubleinfo version=\"1\">\n"
        "<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo><addr>0x[0-9a-f]{16}</addr>"
        "<access>write</access><addr>0x0000000000000010</addr></signal>\n"
        "<stacktrace>\n(<frame><addr>0x[0-9a-f]{16}</addr></frame>\n)+</stacktrace>\n"
        "<prog>prog</prog><host>68</host><version>[0-9]+</version>\n"
        "<rundir>/tmp/twk_crash_[^<]*</rundir>\n"
        "(.|\n)*</troubleinfo>\n"
        "(.|\n)*An internal error has occurred\\.(.|\n)*"
        "The xml output has been included above\\.(.|\n)*CALLBACK 11\n");
}

// With the crash-report tool: the report file is handed to it with
// "--delete"; the report names the dump directory and starts its stack at the
// faulting function. The event-dump hooks installed before are replaced.
TEST_F(CrashReport, CrashReportToolReceivesTheReport) {
    add_crashrep();
    setenv("TWK_RNE_DUMP_PATH", (dir_ + "/rne").c_str(), 1);
    EXPECT_EXIT(
        {
            start_program();
            RNEDump_Init();
            selfstack_set_feature(12);
            selfstack_catch_signals(true);
            CHECK_OR_EXIT(gen_crash_get_signal(SIGSEGV) == nullptr);
            CHECK_OR_EXIT(selfstack_report_file() != nullptr);
            CHECK_OR_EXIT(std::string(selfstack_crashrep_command()) ==
                          dir_ + "/crashrep --delete " + selfstack_report_file());
            CHECK_OR_EXIT(selfstack_formatter_command() == nullptr);
            fprintf(stderr, "REPORT %s\n", selfstack_report_file());
            // The function's address in this process, for the parent.
            std::ofstream(dir_ + "/fn.txt") << reinterpret_cast<u64>(&write_to_0x10);
            recurse_then_fault(3);
        },
        testing::ExitedWithCode(1), "REPORT .*\\.xml\n(.|\n)*has caught a signal");
    unsetenv("TWK_RNE_DUMP_PATH");
    std::string report = read_text(dir_ + "/got.xml");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(read_text(dir_ + "/crashrep.args").substr(0, 9), "--delete ");
    EXPECT_NE(report.find("<rnepath>" + dir_ + "/rne</rnepath>\n"), std::string::npos) << report;
    EXPECT_NE(report.find("<prog>prog</prog><feature>12</feature><host>68</host>"), std::string::npos);
    // The first frame is the faulting instruction inside write_to_0x10,
    // followed by the recursion's frames.
    size_t at = report.find("<frame><addr>0x");
    ASSERT_NE(at, std::string::npos);
    u64 pc = std::stoull(report.substr(at + 15, 16), nullptr, 16);
    u64 fn = std::stoull(read_text(dir_ + "/fn.txt"));
    EXPECT_GE(pc, fn);
    EXPECT_LT(pc, fn + 256);
    EXPECT_GE(count_of(report, "<frame>"), 5);
    // The report file itself is gone (the tool deleted it).
    std::string args = read_text(dir_ + "/crashrep.args");
    std::string file = args.substr(9, args.find('\n') - 9);
    EXPECT_FALSE(exists(file));
}

// Another thread holds the locks of stdout and stderr for ever, as a thread
// interrupted inside stdio would; an exit handler would print. The report,
// its messages and the tool must not wait for those locks, and the process
// ends without running exit handlers. The alarm turns a deadlock into a
// failure instead of a hang.
void* hold_stdio(void*) {
    flockfile(stdout);
    flockfile(stderr);
    for (;;) pause();
    return nullptr;
}
void exit_handler() { (void)!write(2, "EXIT HANDLER RAN\n", 17); }
void crash_with_stdio_locked(bool tool) {
    alarm(20);
    atexit(exit_handler);
    selfstack_catch_signals(true);
    CHECK_OR_EXIT((selfstack_report_file() != nullptr) == tool);
    pthread_t t;
    pthread_create(&t, nullptr, hold_stdio, nullptr);
    while (ftrylockfile(stderr) == 0) {
        funlockfile(stderr);
        usleep(1000);
    }
    write_to_0x10();
}

TEST_F(CrashReport, CrashEndsWithoutStdioOrExitHandlers) {
    EXPECT_EXIT(
        {
            start_program();
            crash_with_stdio_locked(false);
        },
        testing::ExitedWithCode(1),
        "</troubleinfo>\nprog: error: An internal error has occurred\\.\n"
        "prog: error: The xml output has been included above\\.\n$");
    add_crashrep();
    EXPECT_EXIT(
        {
            start_program();
            crash_with_stdio_locked(true);
        },
        testing::ExitedWithCode(1), "^$");
    EXPECT_NE(read_text(dir_ + "/got.xml").find("</troubleinfo>"), std::string::npos);
}

// A fault taken inside the allocator, with its locks held by the thread
// itself: the report and the end of the process must not allocate (nor
// must an address-sanitizer build's hook before a call that never returns,
// which asks the C library for the stack's bounds, and that allocates).
// The fault comes at a random moment of a loop of allocations of the sizes
// the C library asks for there (a FILE, a line buffer), whose refills take
// the allocator's lock; the watchdog turns a hang into a failure.
void* volatile g_blocks[64];  // (not optimized away)
void* fault_main_thread_soon(void* main_thread) {
    usleep(1000 + static_cast<useconds_t>(rand() % 4000));
    pthread_kill(*static_cast<pthread_t*>(main_thread), SIGSEGV);
    return nullptr;
}
TEST_F(CrashReport, FaultInsideTheAllocatorEndsTheProcess) {
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const test_child::Run r = test_child::run([this, run] {
            start_program();
            selfstack_catch_signals(true);
            srand(static_cast<unsigned>(run));
            pthread_t main_thread = pthread_self();  // (this frame never returns)
            pthread_t t;
            CHECK_OR_EXIT(pthread_create(&t, nullptr, fault_main_thread_soon, &main_thread) == 0);
            for (;;) {
                for (int i = 0; i < 64; ++i) g_blocks[i] = malloc(i % 2 ? 120 : 472);
                for (void* b : g_blocks) free(b);
            }
        });
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find("</troubleinfo>\n"), std::string::npos) << r.err;
    }
}

// Without exit handlers, the shared-memory segments the process made, and
// the other names it registered, are still removed when a crash ends it:
// after a crash report, and where no report is armed (the crash clean-ups
// asked for with the termination signals' ones), whose crash still ends the
// process by the signal itself.
TEST_F(CrashReport, CrashRemovesTheProcessSegments) {
    struct Case {
        const char* what;
        bool armed;
    } cases[] = {{"crash report armed", true}, {"no crash report", false}};
    for (const Case& c : cases) {
        const std::string key_file = dir_ + "/key";
        const std::string temporary = dir_ + "/.output.tmp";
        unlink(key_file.c_str());
        auto child = [&] {
            start_program();
            if (c.armed) selfstack_catch_signals(true);
            twk_shm_remove_on_signals();
            u32 key = 0;
            CHECK_OR_EXIT(twk_shmseg_create(&key, 4096, 1) >= 0);
            std::ofstream(key_file) << key;
            CHECK_OR_EXIT(exists("/dev/shm/TWK_" + std::to_string(key)));
            CHECK_OR_EXIT(exists("/dev/shm/TWK_" + std::to_string(key) + ".owner"));
            std::ofstream(temporary) << "cut short";
            struct stat made;
            CHECK_OR_EXIT(stat(temporary.c_str(), &made) == 0);
            const int dir = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            CHECK_OR_EXIT(gen_cleanup_add_name_at(dir, ".output.tmp", GEN_NAME_FILE, &made) != nullptr);
            close(dir);
            // No core dump is left behind.
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            write_to_0x10();
        };
        if (c.armed) {
            EXPECT_EXIT(child(), testing::ExitedWithCode(1), "") << c.what;
        } else {
            // Killed by the signal; a sanitizer build's handler, which had
            // the signal before, takes it after the clean-up and exits with 1.
            EXPECT_EXIT(
                child(),
                [](int status) {
                    return GEN_ADDRESS_SANITIZER ? WIFEXITED(status) && WEXITSTATUS(status) == 1
                                                 : WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
                },
                GEN_ADDRESS_SANITIZER ? "AddressSanitizer: SEGV" : "")
                << c.what;
        }
        std::string key = read_text(key_file);
        EXPECT_FALSE(key.empty()) << c.what;  // (not ASSERT: the death-test child runs this too)
        EXPECT_FALSE(exists("/dev/shm/TWK_" + key)) << c.what;
        EXPECT_FALSE(exists("/dev/shm/TWK_" + key + ".owner")) << c.what;  // nor its owner mark
        EXPECT_FALSE(exists(temporary)) << c.what;
    }
}

// A stack deeper than 50 frames is cut at 50.
TEST_F(CrashReport, DeepStackIsCutAtFifty) {
    add_crashrep();
    EXPECT_EXIT(
        {
            start_program();
            selfstack_catch_signals(true);
            recurse_then_fault(120);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(count_of(read_text(dir_ + "/got.xml"), "<frame>"), 50);
}

// A stack overflow is reported from the alternate signal stack.
TEST_F(CrashReport, StackOverflowIsReported) {
    add_crashrep();
    EXPECT_EXIT(
        {
            start_program();
            selfstack_catch_signals(true);
            overflow(0);
        },
        testing::ExitedWithCode(1), "");
    std::string report = read_text(dir_ + "/got.xml");
    EXPECT_NE(report.find("<signo>EXCEPTION_STACK_OVERFLOW</signo>"), std::string::npos) << report;
    EXPECT_EQ(count_of(report, "<frame>"), 50);
}

// abort() has an exception code without a name: written in decimal.
TEST_F(CrashReport, UnnamedCodeInDecimal) {
    EXPECT_EXIT(
        {
            start_program();
            selfstack_catch_signals(false);
            abort();
        },
        testing::ExitedWithCode(1), "<signal><signo>1073741845</signo><addr>0x[0-9a-f]{16}</addr></signal>\n");
}

// Report after a message: the formatter runs only with the program's symbol
// file; without it the user is told to run the crash-report tool.
TEST_F(CrashReport, ReportAfterMessageNeedsTheSymbolFile) {
    add_crashrep();
    add_crashfmt();
    EXPECT_EXIT(
        {
            start_program();
            selfstack_set_auto_report(false);
            selfstack_set_report_after_message(true);
            selfstack_catch_signals(true);
            CHECK_OR_EXIT(selfstack_formatter_command() == nullptr);
            write_to_0x10();
        },
        testing::ExitedWithCode(1),
        "An internal error has occurred\\.\n.*Run \"crashrep /tmp/twk_crash_[^ ]*\\.xml\" to report this bug\\.");
    EXPECT_FALSE(exists(dir_ + "/got.xml"));

    std::ofstream(dir_ + "/prog.dnm") << "symbols";
    EXPECT_EXIT(
        {
            start_program();
            selfstack_set_auto_report(false);
            selfstack_set_report_after_message(true);
            selfstack_catch_signals(true);
            CHECK_OR_EXIT(std::string(selfstack_formatter_command()) == dir_ + "/crashfmt --stderr --noxml " +
                                                                             selfstack_report_file() + " " + dir_ +
                                                                             "/prog");
            write_to_0x10();
        },
        testing::ExitedWithCode(1),
        "An internal error has occurred\\.\nCRASHFMT --stderr --noxml /tmp/twk_crash_.*\\.xml /tmp/twk_crash_.*/prog\n");
}

// A reported error writes the error element (escaped for XML), runs the tool
// and returns; the process goes on.
TEST_F(CrashReport, ReportedErrorReturns) {
    add_crashrep();
    EXPECT_EXIT(
        {
            start_program();
            selfstack_report_error("bad <thing> & worse");
            fprintf(stderr, "STILL HERE\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "STILL HERE");
    std::string report = read_text(dir_ + "/got.xml");
    EXPECT_EQ(report.rfind("<troubleinfo version=\"1\">\n<error>bad &lt;thing&gt; &amp; worse</error>\n<stacktrace>\n", 0),
              0u)
        << report;
    EXPECT_EQ(report.find("<signal>"), std::string::npos);
    EXPECT_EQ(report.find("<rnepath>"), std::string::npos);
}

// The module list (with its switch) and the command log (with a provider).
std::string g_last_cmds[2] = {"load a.elf", "step <2>"};
void two_commands(int* count, const char** commands, int capacity) {
    if (capacity < 2) return;
    commands[0] = g_last_cmds[0].c_str();
    commands[1] = g_last_cmds[1].c_str();
    *count = 2;
}

void list_modules() {
    setenv("TWK_GSW_ListDLLsInSelfStackDump", "1", 1);
    int argc = 1;
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    GSwitch_InitFromArgs(&argc, argv);
}

TEST_F(CrashReport, ModulesAndCommandLog) {
    EXPECT_EXIT(
        {
            start_program();
            list_modules();
            selfstack_set_cmdlog_callback(two_commands);
            selfstack_catch_signals(true);
            write_to_0x10();
        },
        testing::ExitedWithCode(1),
        "</stacktrace>\n<loadedmodules>\n"
        "(<module><name>[^<]*</name><start>0x[0-9a-f]{16}</start><size>0x[0-9a-f]+</size></module>\n)*"
        "<module><name>[^<]*libc[.-][^<]*</name>(.|\n)*</loadedmodules>\n"
        "<cmdlog>\n<cmd>load a\\.elf</cmd>\n<cmd>step &lt;2&gt;</cmd>\n</cmdlog>\n<prog>");
}

// Configuring: the mode sets the two options; mode 0 arms only with the tool.
TEST_F(CrashReport, ConfigureModes) {
    struct Case {
        int mode;
        bool tool;
        bool armed, auto_report, after_message;
    } cases[] = {
        {0, false, false, true, false}, {0, true, true, true, false},  {1, false, true, true, false},
        {2, false, true, false, false}, {3, false, true, false, true},
    };
    for (const Case& c : cases) {
        if (c.tool) add_crashrep();
        EXPECT_EXIT(
            {
                start_program();
                selfstack_configure(7, c.mode);
                CHECK_OR_EXIT(selfstack_get_feature() == 7);
                CHECK_OR_EXIT(selfstack_get_auto_report() == c.auto_report);
                CHECK_OR_EXIT(selfstack_get_report_after_message() == c.after_message);
                CHECK_OR_EXIT((gen_get_unhandled_exception_filter() == selfstack_write_troubleinfo) == c.armed);
                _exit(0);
            },
            testing::ExitedWithCode(0), "")
            << "mode " << c.mode;
        unlink((dir_ + "/crashrep").c_str());
    }
}

// ---- The report file ------------------------------------------------------

// Whether a command can run as the unprivileged user 65534 (root only).
bool can_run_as_nobody() {
    return geteuid() == 0 && system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

// The report file exists from the moment the report is armed, fresh and
// private, and the handler only writes into it: neither a FIFO (on which
// opening the name at the crash would block for good) nor another user's
// world-writable file (which would receive the report) can be put under the
// name afterwards. The crash is reported into the program's own file, and
// the watchdog turns a hang into a failure.
TEST_F(CrashReport, ReportFileIsMadeWhenArmedAndCannotBeReplaced) {
    struct Case {
        const char* planter;
        bool other_user;
    } cases[] = {{"a FIFO", false}, {"another user's world-writable file", true}};
    for (const Case& c : cases) {
        if (c.other_user && !can_run_as_nobody()) {
            fprintf(stderr, "skipped: %s (needs root and setpriv)\n", c.planter);
            continue;
        }
        add_crashrep();
        // A shared temporary directory like /tmp, reachable for the other
        // user. (The death test's child runs these lines again.)
        std::string tmp = dir_ + "/shared" + std::to_string(&c - cases);
        mkdir(tmp.c_str(), 0777);
        chmod(tmp.c_str(), 01777);
        chmod(dir_.c_str(), 0755);
        EXPECT_EXIT(
            {
                alarm(20);
                setenv("TMP", tmp.c_str(), 1);
                start_program();
                selfstack_catch_signals(true);
                const char* name = selfstack_report_file();
                CHECK_OR_EXIT(name != nullptr && strncmp(name, tmp.c_str(), tmp.size()) == 0);
                struct stat st;
                CHECK_OR_EXIT(lstat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
                              st.st_uid == geteuid() && st.st_size == 0);
                std::ofstream(dir_ + "/name.txt") << name;
                if (c.other_user) {
                    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                                      "'umask 0; : > \"$0\"' '" + std::string(name) + "' 2>/dev/null";
                    CHECK_OR_EXIT(system(cmd.c_str()) != 0);
                } else {
                    CHECK_OR_EXIT(mkfifo(name, 0666) != 0 && errno == EEXIST);
                }
                write_to_0x10();
            },
            testing::ExitedWithCode(1), "")
            << c.planter;
        std::string report = read_text(dir_ + "/got.xml");
        EXPECT_NE(report.find("<signo>EXCEPTION_ACCESS_VIOLATION</signo>"), std::string::npos) << c.planter;
        EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << c.planter;
        EXPECT_FALSE(exists(read_text(dir_ + "/name.txt"))) << c.planter;  // the tool took it
    }
}

// The report file is made in the temporary directory by a walk of its path:
// where $TMP leads, through a link of this user's, into another user's
// directory in a shared directory, or through another user's link there to
// a directory of this user's, no report file is made (they could read the
// report, or choose where it goes); a crash is then reported on standard
// error. A link of this user's to its own directory there is followed.
TEST_F(CrashReport, NoReportFileWhereAnotherUserHoldsALevelOfTheTemporaryDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "names of another user need root";
    const std::string shared = dir_ + "/shared", theirs = shared + "/theirs", their_link = shared + "/their_link",
                      ours = shared + "/ours", link = dir_ + "/tmp_link";
    // (The death test's child runs these lines again.)
    chmod(dir_.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
    mkdir(theirs.c_str(), 0777);
    mkdir(ours.c_str(), 0700);
    (void)!symlink(ours.c_str(), their_link.c_str());
    ASSERT_EQ(chmod(shared.c_str(), 01777) | chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534) | lchown(their_link.c_str(), 65534, 65534), 0);
    const struct {
        std::string to;
        bool made;
    } cases[] = {{theirs, false}, {their_link, false}, {ours, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        add_crashrep();
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
        EXPECT_EXIT(
            {
                alarm(20);
                setenv("TMP", link.c_str(), 1);
                start_program();
                selfstack_catch_signals(true);
                const char* name = selfstack_report_file();
                CHECK_OR_EXIT((name != nullptr) == c.made);
                exit(0);  // the exit removes the unused report file
            },
            testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(host_test::dirEntries(theirs), std::vector<std::string>{});
    EXPECT_EQ(host_test::dirEntries(ours), std::vector<std::string>{});  // an unused report file goes at exit
}

// A name that was free when it was chosen but holds a planted link when the
// file is made is passed over: the report file gets the next name, and the
// link's target is never created.
TEST_F(CrashReport, PlantedLinkAtTheChosenNameIsPassedOver) {
    add_crashrep();
    EXPECT_EXIT(
        {
            alarm(20);
            start_program();
            // The next two names the temporary-name counter gives.
            char* probe = gen_tmpnam(nullptr, nullptr, "xml");
            std::string first = probe;
            gen_delete(probe);
            const size_t at = first.size() - 5;
            CHECK_OR_EXIT(first.compare(at, 5, "1.xml") == 0);
            for (char n = '2'; n <= '3'; ++n) {
                std::string name = first.substr(0, at) + n + ".xml";
                std::string target = dir_ + "/target" + n;
                CHECK_OR_EXIT(symlink(target.c_str(), name.c_str()) == 0);
            }
            selfstack_catch_signals(true);
            const char* name = selfstack_report_file();
            CHECK_OR_EXIT(name != nullptr);
            CHECK_OR_EXIT(std::string(name) == first.substr(0, at) + "4.xml");
            struct stat st;
            CHECK_OR_EXIT(lstat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600);
            write_to_0x10();
        },
        testing::ExitedWithCode(1), "");
    EXPECT_NE(read_text(dir_ + "/got.xml").find("</troubleinfo>\n"), std::string::npos);
    EXPECT_FALSE(exists(dir_ + "/target2"));
    EXPECT_FALSE(exists(dir_ + "/target3"));
}

// A run without a crash leaves no report file behind; a forked child's exit
// leaves its parent's file alone, and a reported error's file, named to the
// user, stays (the next report gets a file of its own, removed at exit).
TEST_F(CrashReport, UnusedReportFilesAreRemovedAtExit) {
    add_crashrep();
    EXPECT_EXIT(
        {
            start_program();
            selfstack_catch_signals(true);
            std::string armed = selfstack_report_file();
            std::ofstream(dir_ + "/armed.txt") << armed;
            pid_t pid = fork();
            if (pid == 0) exit(0);
            int status = 0;
            waitpid(pid, &status, 0);
            CHECK_OR_EXIT(exists(armed));
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string armed = read_text(dir_ + "/armed.txt");
    ASSERT_FALSE(armed.empty());
    EXPECT_FALSE(exists(armed));

    EXPECT_EXIT(
        {
            start_program();
            selfstack_set_auto_report(false);
            selfstack_catch_signals(true);
            std::string first = selfstack_report_file();
            selfstack_report_error("kept for the user");
            CHECK_OR_EXIT(selfstack_report_file() != nullptr);
            std::string second = selfstack_report_file();
            CHECK_OR_EXIT(second != first);
            CHECK_OR_EXIT(std::string(selfstack_crashrep_command()).find(second) != std::string::npos);
            std::ofstream(dir_ + "/first.txt") << first;
            std::ofstream(dir_ + "/second.txt") << second;
            exit(0);
        },
        testing::ExitedWithCode(0), "Run \"crashrep .*\\.xml\" to report this bug\\.");
    std::string first = read_text(dir_ + "/first.txt");
    std::string second = read_text(dir_ + "/second.txt");
    EXPECT_NE(read_text(first).find("<error>kept for the user</error>"), std::string::npos);
    EXPECT_FALSE(exists(second));
}

// The names of the files in dir that end in ".xml".
std::vector<std::string> xml_files(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : host_test::dirEntries(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(name);
    return names;
}

// SIGTERM, SIGINT and SIGHUP end the process without exit handlers; the
// armed report file, unused, goes all the same. A file that is no longer the
// unused report file stays: one that holds something, or another file put
// under its name. The file goes from the directory it was made in, also
// when that directory was moved and another put in its place, which keeps
// its file of the same name. A signal ignored at start stays ignored, and
// the file goes at exit.
TEST_F(CrashReport, TerminationSignalsRemoveTheUnusedReportFile) {
    enum class Before { kNothing, kWritten, kReplaced, kMoved, kIgnored };
    struct Case {
        const char* what;
        int signo;
        Before before;
        const char* kept;  // the file left in the temporary directory, or null
    } cases[] = {
        {"SIGTERM", SIGTERM, Before::kNothing, nullptr},
        {"SIGINT", SIGINT, Before::kNothing, nullptr},
        {"SIGHUP", SIGHUP, Before::kNothing, nullptr},
        {"SIGTERM after something was written into the file", SIGTERM, Before::kWritten, "written"},
        {"SIGTERM after another file took the name", SIGTERM, Before::kReplaced, "another file"},
        {"SIGTERM after the directory was moved and another put in its place", SIGTERM, Before::kMoved,
         "a file of the directory put in its place"},
        {"SIGHUP ignored at start", SIGHUP, Before::kIgnored, nullptr},
    };
    add_crashrep();
    for (const Case& c : cases) {
        const std::string tmp = dir_ + "/tmp" + std::to_string(&c - cases);
        mkdir(tmp.c_str(), 0700);  // (the death test's child runs this line again)
        auto child = [&] {
            alarm(20);
            if (c.before == Before::kIgnored) signal(c.signo, SIG_IGN);
            setenv("TMP", tmp.c_str(), 1);
            start_program();
            selfstack_catch_signals(true);
            const char* name = selfstack_report_file();
            CHECK_OR_EXIT(name != nullptr && strncmp(name, tmp.c_str(), tmp.size()) == 0 && exists(name));
            if (c.before == Before::kWritten) std::ofstream(name) << c.kept;
            if (c.before == Before::kReplaced) {
                const std::string other = tmp + "/other";
                std::ofstream(other) << c.kept;
                CHECK_OR_EXIT(rename(other.c_str(), name) == 0);
            }
            if (c.before == Before::kMoved) {
                CHECK_OR_EXIT(rename(tmp.c_str(), (tmp + ".moved").c_str()) == 0 && mkdir(tmp.c_str(), 0700) == 0);
                std::ofstream(name) << c.kept;
            }
            raise(c.signo);
            CHECK_OR_EXIT(c.before == Before::kIgnored && exists(name));
            exit(0);
        };
        if (c.before == Before::kIgnored) {
            EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.what;
        } else {
            EXPECT_EXIT(child(), testing::KilledBySignal(c.signo), "") << c.what;
        }
        const std::vector<std::string> left = xml_files(tmp);
        EXPECT_EQ(xml_files(tmp + ".moved"), std::vector<std::string>{}) << c.what;
        if (c.kept) {
            ASSERT_EQ(left.size(), 1u) << c.what;
            EXPECT_EQ(read_text(tmp + "/" + left[0]), c.kept) << c.what;
        } else {
            EXPECT_EQ(left, std::vector<std::string>{}) << c.what;
        }
    }
}

// The descriptor this process holds on path, or -1.
int descriptor_of(const std::string& path) {
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
    }
    return -1;
}

// A report that cannot reach its file whole goes to standard error after
// all, and the tools get nothing: the name no longer leads to the file, or
// writing fails (the file's descriptor is replaced by /dev/full, which stands
// in for a full disk). A partly written file is removed.
TEST_F(CrashReport, ReportThatMissesItsFileGoesToStandardError) {
    struct Case {
        const char* what;
        bool remove_name;
    } cases[] = {{"name removed", true}, {"writes fail", false}};
    for (const Case& c : cases) {
        add_crashrep();
        EXPECT_EXIT(
            {
                alarm(20);
                start_program();
                selfstack_catch_signals(true);
                std::string name = selfstack_report_file();
                std::ofstream(dir_ + "/name.txt") << name;
                if (c.remove_name) {
                    unlink(name.c_str());
                } else {
                    int fd = descriptor_of(name);
                    CHECK_OR_EXIT(fd >= 0);
                    int full = open("/dev/full", O_WRONLY);
                    CHECK_OR_EXIT(full >= 0 && dup2(full, fd) == fd);
                }
                write_to_0x10();
            },
            testing::ExitedWithCode(1),
            "^<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_ACCESS_VIOLATION(.|\n)*</troubleinfo>\n"
            "prog: error: An internal error has occurred\\.\n"
            "prog: error: The xml output has been included above\\.\n$")
            << c.what;
        EXPECT_FALSE(exists(dir_ + "/got.xml")) << c.what;
        EXPECT_FALSE(exists(read_text(dir_ + "/name.txt"))) << c.what;
    }
}

// A termination signal that comes while the report is being written waits
// until the report is done: the report is whole, the tool gets it and the
// process ends with the crash's exit code, its segments removed. The signal
// is sent from the middle of the report (the command-log provider runs
// there); it stays pending on the reporting thread, or another thread takes
// it and its cleanup starts (the segment goes) and then waits. A reported
// error's report is finished too, and the signal then ends the process.
struct TermCase {
    const char* what;
    int signo;
    bool other_thread;    // an idle thread that can take the signal
    bool reported_error;  // selfstack_report_error instead of a crash
};
TermCase g_term_case;
std::string g_term_segment;  // /dev/shm path of the process's segment

void* idle_thread(void*) {
    for (;;) pause();
    return nullptr;
}

void signal_in_the_middle(int* count, const char** commands, int capacity) {
    const TermCase& c = g_term_case;
    kill(getpid(), c.signo);
    if (c.other_thread) {
        for (int i = 0; i < 10000 && exists(g_term_segment); ++i) usleep(1000);
        CHECK_OR_EXIT(!exists(g_term_segment));
    } else {
        sigset_t pending;
        CHECK_OR_EXIT(sigpending(&pending) == 0 && sigismember(&pending, c.signo));
    }
    if (capacity < 1) return;
    commands[0] = "after the signal";
    *count = 1;
}

TEST_F(CrashReport, TerminationSignalDuringTheReportWaitsForIt) {
    const TermCase cases[] = {
        {"SIGTERM pending on the reporting thread", SIGTERM, false, false},
        {"SIGTERM taken by another thread", SIGTERM, true, false},
        {"SIGINT taken by another thread", SIGINT, true, false},
        {"SIGHUP pending on the reporting thread", SIGHUP, false, false},
        {"SIGTERM during a reported error", SIGTERM, false, true},
    };
    for (const TermCase& c : cases) {
        add_crashrep();
        std::string key_file = dir_ + "/key";
        unlink(key_file.c_str());
        auto child = [&] {
            alarm(20);
            g_term_case = c;
            start_program();
            selfstack_set_cmdlog_callback(signal_in_the_middle);
            selfstack_catch_signals(true);
            u32 key = 0;
            CHECK_OR_EXIT(twk_shmseg_create(&key, 4096, 1) >= 0);
            std::ofstream(key_file) << key;
            g_term_segment = "/dev/shm/TWK_" + std::to_string(key);
            if (c.other_thread) {
                pthread_t t;
                CHECK_OR_EXIT(pthread_create(&t, nullptr, idle_thread, nullptr) == 0);
            }
            if (c.reported_error) {
                selfstack_report_error("reported");
                _exit(0);
            }
            write_to_0x10();
        };
        if (c.reported_error) {
            EXPECT_EXIT(child(), testing::KilledBySignal(c.signo), "") << c.what;
        } else {
            EXPECT_EXIT(child(), testing::ExitedWithCode(1), "") << c.what;
        }
        std::string report = read_text(dir_ + "/got.xml");
        EXPECT_NE(report.find("<cmd>after the signal</cmd>\n</cmdlog>\n<prog>"), std::string::npos)
            << c.what << "\n" << report;
        EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << c.what;
        std::string key = read_text(key_file);
        EXPECT_FALSE(key.empty()) << c.what;  // (not ASSERT: the death-test child runs this too)
        EXPECT_FALSE(exists("/dev/shm/TWK_" + key)) << c.what;
        EXPECT_FALSE(exists("/dev/shm/TWK_" + key + ".owner")) << c.what;
    }
}

// The tools a crash runs are started from its handler by a plain fork: a
// termination signal that reaches the child before it has become the tool
// (Ctrl-C to the whole process group, say) ends the child by the default
// action; it never runs the parent's clean-up, which would wait there for
// ever for the parent's report, and the parent with it.
TEST_F(CrashReport, TerminationSignalsToTheToolsChildNeverHangTheReport) {
    add_crashrep();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Held off until the report's tool is run, then taken by the
            // tool's child; a process group of its own for the signals.
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
            setpgid(0, 0);
            start_program();
            selfstack_catch_signals(true);
            write_to_0x10();
            _exit(99);
        }
        // SIGTERM to the whole group, over and over, until the crashed
        // process has ended (a watchdog of 10 s).
        int status = 0;
        pid_t ended = 0;
        const auto began = std::chrono::steady_clock::now();
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - began < std::chrono::seconds(10))
            kill(-child, SIGTERM);
        // The crashed process waits for the tool's child: it ends only when
        // that has ended too.
        if (ended == 0) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_EQ(ended, child) << "the crashed process hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

// ---- Bounded waits: a tool that hangs, a standard error nobody reads --------

// Whether process pid has ended (gone, or a zombie), waiting up to 10 s.
bool ended_within_watchdog(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
        usleep(10000);
    }
    return false;
}

// A tool (crashrep, crashfmt) of the tests below: keeps its pid, runs the
// given lines (which may signal the crashed process, its parent) and then
// hangs without holding the test's standard error.
void add_hanging_tool(const std::string& dir, const std::string& lines, const char* tool = "crashrep") {
    unlink((dir + "/tool.pid").c_str());
    write_script(dir + "/" + tool,
                 "d=$(dirname \"$0\")\necho $$ > \"$d/tool.pid\"\n" + lines +
                     "\nexec sleep 3600 </dev/null >/dev/null 2>&1\n");
}

// After the test: a tool still there is ended (a failure unless left is
// expected).
void end_tool(const std::string& dir, bool left = false) {
    const std::string pid = read_text(dir + "/tool.pid");
    if (!pid.empty() && (left || !ended_within_watchdog(std::stoi(pid)))) {
        kill(std::stoi(pid), SIGKILL);
        EXPECT_TRUE(left) << "the tool was left running";
    }
}

// Makes the calling process's standard error a pipe whose buffer is full and
// that nobody reads (reader_gone: whose reader has gone).
void standard_error_full(bool reader_gone) {
    int p[2];
    CHECK_OR_EXIT(pipe(p) == 0);
    CHECK_OR_EXIT(fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
    static const char block[4096] = {};
    while (write(p[1], block, sizeof block) > 0) {
    }
    CHECK_OR_EXIT(fcntl(p[1], F_SETFL, 0) == 0);
    CHECK_OR_EXIT(dup2(p[1], 2) == 2);
    close(p[1]);
    if (reader_gone) close(p[0]);
}

// The report named on standard error ("Run "crashrep NAME" to report this
// bug.") holds a whole report; an empty name when none is named.
std::string named_report(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("error: Run \"crashrep ([^\"]*)\" to report this bug\\.\n"))) return "";
    return m[1];
}

// A crash whose crash-report tool hangs: a termination signal that comes
// meanwhile waits for the tool only a short while (about 3 s; the watchdog
// of 9 s is under the 10 s the tool gets without any signal, and the tool
// would run for an hour); the tool is then asked to end and killed when it
// does not, and the crash ends the process with its exit code. The report
// stays in its file and is named.
TEST_F(CrashReport, HangingToolIsStoppedAndTheReportNamed) {
    struct Case {
        const char* what;
        const char* tool;      // what the tool does before it hangs
        bool other_thread;     // an idle thread that can take the signals
        unsigned watchdog;     // seconds
    } cases[] = {
        {"SIGTERM to the process", "kill -TERM $PPID", false, 9},
        {"SIGHUP to the process", "kill -HUP $PPID", false, 9},
        {"SIGTERM taken by another thread", "kill -TERM $PPID", true, 9},
        {"SIGINT to the process group, which the tool ignores, and SIGTERM too", "trap '' INT TERM\nkill -INT 0", false,
         9},
        {"a second crash on another thread, then SIGTERM", "kill -SEGV $PPID\nsleep 0.2\nkill -TERM $PPID", true, 9},
        {"no signal: the tool's own limit", "", false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        add_hanging_tool(dir_, c.tool);
        const std::string err_file = dir_ + "/err.txt";
        const test_child::Run r = test_child::run([&] {
            alarm(c.watchdog);
            setpgid(0, 0);  // the group that the tool signals
            // Standard error into a file: a tool left running would hold a
            // pipe open, and the test with it.
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            CHECK_OR_EXIT(err >= 0 && dup2(err, 2) == 2);
            start_program();
            selfstack_catch_signals(true);
            if (c.other_thread) {
                pthread_t t;
                CHECK_OR_EXIT(pthread_create(&t, nullptr, idle_thread, nullptr) == 0);
            }
            write_to_0x10();
        });
        const std::string err = read_text(err_file);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << err;
        const std::string report = named_report(err);
        EXPECT_NE(report, "") << err;
        EXPECT_NE(read_text(report).find("</troubleinfo>\n"), std::string::npos) << report;
        EXPECT_EQ(count_of(err, "An internal error has occurred."), 1) << err;
        end_tool(dir_);
    }
}

// Tools that end at once without taking the report, or that cannot be
// started: the crash ends the process at once, and the report stays and is
// named.
TEST_F(CrashReport, ToolThatFailsLeavesTheReportNamed) {
    struct Case {
        const char* what;
        const char* script;
    } cases[] = {
        {"fails at once", "#!/bin/sh\nexit 3\n"},
        {"cannot be executed", "#!/nonexistent/interpreter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir_ + "/crashrep") << c.script;
        chmod((dir_ + "/crashrep").c_str(), 0755);
        const test_child::Run r = test_child::run([&] {
            start_program();
            selfstack_catch_signals(true);
            write_to_0x10();
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
        const std::string report = named_report(r.err);
        EXPECT_NE(read_text(report).find("</troubleinfo>\n"), std::string::npos) << r.err;
    }
}

// Standard error a pipe that nobody reads, full: the report's messages and
// the event dump's notice cannot go, and the crash still ends the process
// with its exit code, by itself or at once on SIGTERM or on SIGINT to its
// group (which the tool ignores); a report in its file is handed to the tool
// or kept. A pipe whose reader has gone raises no SIGPIPE that would end the
// process before its clean-up: the segment goes.
TEST_F(CrashReport, StandardErrorNobodyReadsNeverHoldsTheCrash) {
    enum class Tool { kNone, kSaves, kHangs };
    struct Case {
        const char* what;
        Tool tool;
        bool reader_gone;
        const char* signal = "kill -TERM $PPID";  // what a tool that hangs does first
    } cases[] = {
        {"no tool: the report itself goes to standard error", Tool::kNone, false},
        {"a tool that saves the report", Tool::kSaves, false},
        {"a tool that hangs, and SIGTERM", Tool::kHangs, false},
        {"a tool that hangs, and SIGINT to the process group", Tool::kHangs, false, "trap '' INT\nkill -INT 0"},
        {"no tool, the reader gone", Tool::kNone, true},
        {"a tool that hangs, and SIGTERM, the reader gone", Tool::kHangs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir_ + "/crashrep").c_str());
        if (c.tool == Tool::kSaves) add_crashrep();
        if (c.tool == Tool::kHangs) add_hanging_tool(dir_, c.signal);
        const std::string name_file = dir_ + "/name.txt", key_file = dir_ + "/key";
        unlink(name_file.c_str());
        const test_child::Run r = test_child::run([&] {
            setpgid(0, 0);  // the group that the tool signals
            if (c.tool == Tool::kHangs) alarm(9);  // under the tool's own 10 s
            start_program();
            selfstack_catch_signals(true);
            if (selfstack_report_file()) std::ofstream(name_file) << selfstack_report_file();
            twk_shm_remove_on_signals();
            u32 key = 0;
            CHECK_OR_EXIT(twk_shmseg_create(&key, 4096, 1) >= 0);
            std::ofstream(key_file) << key;
            standard_error_full(c.reader_gone);
            write_to_0x10();
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        const std::string key = read_text(key_file);
        EXPECT_FALSE(key.empty());
        EXPECT_FALSE(exists("/dev/shm/TWK_" + key));
        const std::string report = read_text(name_file);
        if (c.tool == Tool::kHangs) {
            EXPECT_NE(read_text(report).find("</troubleinfo>\n"), std::string::npos) << report;
            end_tool(dir_);
        } else if (c.tool == Tool::kSaves) {
            EXPECT_NE(read_text(dir_ + "/got.xml").find("</troubleinfo>\n"), std::string::npos);
            EXPECT_FALSE(exists(report));
        }
    }
}

// A crash while a reported error's formatting tool runs: the reported
// error has let go of its report file by then, and the crash's report goes
// elsewhere (standard error here, as no new file is made yet), never into
// that file.
TEST_F(CrashReport, CrashWhileAReportedErrorIsFormattedKeepsTheReportsApart) {
    add_crashrep();
    add_hanging_tool(dir_, "kill -SEGV $PPID", "crashfmt");
    std::ofstream(dir_ + "/prog.dnm") << "symbols";
    const std::string name_file = dir_ + "/name.txt";
    const test_child::Run r = test_child::run([&] {
        start_program();
        selfstack_set_auto_report(false);
        selfstack_set_report_after_message(true);
        selfstack_catch_signals(true);
        CHECK_OR_EXIT(selfstack_formatter_command() != nullptr);
        std::ofstream(name_file) << selfstack_report_file();
        selfstack_report_error("first");
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
    const std::string used = read_text(read_text(name_file));
    EXPECT_EQ(count_of(used, "<troubleinfo"), 1) << used;
    EXPECT_NE(used.find("<error>first</error>"), std::string::npos) << used;
    EXPECT_NE(r.err.find("<signal><signo>"), std::string::npos) << r.err;
    end_tool(dir_, true);  // the reported error's tool, left to itself by the crash
}

// A reported error while another thread holds the lock of standard error
// (as a thread interrupted inside stdio would) and takes SIGTERM: its
// clean-up waits for the report, which must not wait for that lock in turn;
// the report is written whole and the signal ends the process. (The
// watchdog of 20 s turns a deadlock into a failure.)
TEST_F(CrashReport, TerminationSignalOnAThreadHoldingStandardErrorEndsAReportedError) {
    const TermCase taken_there = {"SIGTERM taken by the thread holding standard error", SIGTERM, true, true};
    EXPECT_EXIT(
        {
            alarm(20);
            g_term_case = taken_there;
            start_program();
            selfstack_set_cmdlog_callback(signal_in_the_middle);
            twk_shm_remove_on_signals();
            u32 key = 0;
            CHECK_OR_EXIT(twk_shmseg_create(&key, 4096, 1) >= 0);
            g_term_segment = "/dev/shm/TWK_" + std::to_string(key);
            pthread_t t;
            CHECK_OR_EXIT(pthread_create(&t, nullptr, hold_stdio, nullptr) == 0);
            while (ftrylockfile(stderr) == 0) {
                funlockfile(stderr);
                usleep(1000);
            }
            selfstack_report_error("reported");
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM),
        "<error>reported</error>\n(.|\n)*<cmd>after the signal</cmd>(.|\n)*</troubleinfo>\n");
}

// Under a file-size limit (RLIMIT_FSIZE) a write that passes it fails with
// EFBIG instead of ending the process by SIGXFSZ (the start-up ignores the
// signal): the event log's 10 MiB file cannot be made and the log is kept
// in memory; the report reaches the tool when it fits under the limit, and
// goes to standard error, with the hint, when it does not. No file cut short
// is left.
TEST_F(CrashReport, FileSizeLimitIsAWriteErrorForTheReport) {
    struct Case {
        const char* what;
        rlim_t limit;
        bool to_tool;
    } cases[] = {
        {"4 KiB: the report fits, the event dump does not", 4 * 1024, true},
        {"1 KiB: neither the report nor the event dump fits", 1024, false},
    };
    const std::string rne = dir_ + "/rne";
    setenv("TWK_RNE_DUMP_PATH", rne.c_str(), 1);
    for (const Case& c : cases) {
        add_crashrep();
        const test_child::Run r = test_child::run([&] {
            const struct rlimit limit = {c.limit, c.limit};
            CHECK_OR_EXIT(setrlimit(RLIMIT_FSIZE, &limit) == 0);
            gen_init_from_name("prog", 0, 0);
            start_program();
            selfstack_catch_signals(true);
            write_to_0x10();
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << c.what << ": " << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find("warning: The event log cannot be kept in a file in " + rne +
                             ": File too large. It is kept in memory.\n"),
                  std::string::npos)
            << c.what << "\n" << r.err;
        const std::string report = read_text(dir_ + "/got.xml");
        if (c.to_tool) {
            EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(report, "") << c.what;
            EXPECT_TRUE(std::regex_search(r.err, std::regex("<troubleinfo version=\"1\">\n<signal>(.|\n)*</troubleinfo>\n"
                                                            "prog: error: An internal error has occurred\\.\n"
                                                            "prog: error: The xml output has been included above\\.\n$")))
                << c.what << "\n" << r.err;
        }
        // Neither the log's own file nor a dump cut short.
        for (const std::string& name : host_test::dirEntries(rne)) {
            EXPECT_EQ(name.find("_map.rne"), std::string::npos) << c.what << ": " << name;
            struct stat st;
            EXPECT_EQ(stat((rne + "/" + name).c_str(), &st), 0);
            EXPECT_GT(st.st_size, 5816) << c.what << ": " << name;
        }
        std::vector<std::string> left = xml_files(dir_);  // the tool's copy aside
        left.erase(std::remove(left.begin(), left.end(), "got.xml"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{}) << c.what;
    }
    unsetenv("TWK_RNE_DUMP_PATH");
}

// When the crash-report tool cannot save the report (here the real crashrep,
// whose report directory cannot be made), the report stays where it was
// written, whole, and the user is told where.
TEST_F(CrashReport, ReportThatCrashrepCannotSaveIsNamed) {
    std::filesystem::copy_file(CRASHREP_PATH, dir_ + "/crashrep", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir_ + "/file") << "not a directory";
    setenv("TWK_CRASH_REPORT_DIR", (dir_ + "/file/reports").c_str(), 1);
    EXPECT_EXIT(
        {
            start_program();
            selfstack_catch_signals(true);
            std::ofstream(dir_ + "/name.txt") << selfstack_report_file();
            write_to_0x10();
        },
        testing::ExitedWithCode(1),
        "crashrep: cannot use .*/file/reports: not a directory \\(or a symbolic link\\)\n"
        "prog: error: An internal error has occurred\\.\n"
        "prog: error: Run \"crashrep /tmp/twk_crash_[^ ]*\\.xml\" to report this bug\\.\n$");
    unsetenv("TWK_CRASH_REPORT_DIR");
    const std::string name = read_text(dir_ + "/name.txt");
    ASSERT_FALSE(name.empty());
    const std::string report = read_text(name);
    EXPECT_EQ(report.rfind("<troubleinfo version=\"1\">\n<signal>", 0), 0u) << report;
    EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << report;
}

// ---- Faults that ruin the walk's start -------------------------------------

// The saved report of the real crash-report tool (the only file in saved),
// and what the real formatting tool makes of it.
std::string the_saved_report(const std::string& saved) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(saved, ec)) files.push_back(e.path().string());
    return files.size() == 1 ? files[0] : std::string();
}
std::string crashfmt_of(const std::string& report) {
    std::string out;
    FILE* p = popen((std::string(CRASHFMT_PATH) + " --noxml '" + report + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
// The frame addresses of a report, in order.
std::vector<u64> frames_of(const std::string& report) {
    std::vector<u64> out;
    static const std::regex frame("<frame><addr>0x([0-9a-f]{16})</addr></frame>");
    for (std::sregex_iterator it(report.begin(), report.end(), frame), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1].str(), nullptr, 16));
    return out;
}

#if defined(__x86_64__)
// A tail jump to 0x10: nothing of a callee ran, and the top of the stack
// holds the return address of the call that came here.
__attribute__((naked, noinline)) void jump_to_0x10() {
    __asm__("movl $0x10, %eax\n\tjmp *%rax\n");
}
// A function with a frame pointer that moves its stack pointer 32 MiB down,
// past anything mapped, and reads there.
__attribute__((naked, noinline)) void read_32_mib_below_the_stack() {
    __asm__("push %rbp\n\tmov %rsp, %rbp\n\tsub $0x2000000, %rsp\n\tmov (%rsp), %rax\n\tud2\n");
}
// A jump to 0x10 with a stack address on top of the stack and no frame
// pointer: nothing tells the caller.
__attribute__((naked, noinline)) void jump_to_0x10_over_a_stack_address() {
    __asm__("push %rsp\n\txor %ebp, %ebp\n\tmovl $0x10, %eax\n\tjmp *%rax\n");
}
// The same with the stack pointer at an address of the first page.
__attribute__((naked, noinline)) void read_with_the_stack_pointer_at_0x1000() {
    __asm__("push %rbp\n\tmov %rsp, %rbp\n\tmov $0x1000, %rsp\n\tmov (%rsp), %rax\n\tud2\n");
}
#endif

using FaultFn = void (*)();
FaultFn volatile g_fault_target;  // (read at the call: the compiler cannot see it)

// The caller whose frame the report must keep: it calls the target, and
// its return address lies in its first bytes. Left without sanitizer
// checks, which would read the target before the call.
__attribute__((noinline, no_sanitize("address", "undefined"))) void call_fault_target() {
    g_fault_target();
    __asm__ volatile("" ::: "memory");
}

// A call or jump to a bad address, and a stack pointer that points nowhere,
// each made for real in a child: the unwinder faults there (it reads the
// code at the pc and the stack at the stack pointer). The report is whole
// and saved by the real crash-report tool, starts with the faulting pc,
// keeps the caller of the bad call next (the return address the call left,
// or the frame pointer of a function that keeps one), and crashfmt reads it.
// Where nothing tells the caller (a jump with a stack address on top of the
// stack and no frame pointer), the faulting pc stays the only frame. A call
// to data (readable, but not code) keeps its caller as a call to unmapped
// memory does.
TEST_F(CrashReport, BadPcOrStackPointerKeepsTheReportAndTheCaller) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the faults are made with x86-64 instructions";
#else
    // An address that is unmapped in the child when it calls it (below).
    void* unmapped = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    void* readable = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readable, MAP_FAILED);
    static unsigned char data_in_bss[64];
    struct Case {
        const char* what;
        FaultFn target;
        bool pc_is_target;  // frame 0 is the target itself (else inside it)
        int min_frames;     // 1: the caller cannot be told, and no frame is guessed
    } cases[] = {
        {"call through a pointer to unmapped memory", reinterpret_cast<FaultFn>(unmapped), true, 4},
        {"call through a null pointer", nullptr, true, 4},
        {"call to data in .bss", reinterpret_cast<FaultFn>(static_cast<void*>(data_in_bss)), true, 4},
        {"call to a page that is readable but not code", reinterpret_cast<FaultFn>(readable), true, 4},
        {"jump to 0x10", reinterpret_cast<FaultFn>(0x10), false, 4},
        {"jump to 0x10 over a stack address", jump_to_0x10_over_a_stack_address, false, 1},
        {"stack pointer 32 MiB down", read_32_mib_below_the_stack, false, 2},
        {"stack pointer at 0x1000", read_with_the_stack_pointer_at_0x1000, false, 2},
    };
    const std::string saved = add_real_crashrep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(saved);
        const FaultFn target = c.target == reinterpret_cast<FaultFn>(0x10) ? jump_to_0x10 : c.target;
        const test_child::Run r = test_child::run([&] {
            start_program();
            selfstack_catch_signals(true);
            if (target == unmapped) CHECK_OR_EXIT(munmap(unmapped, 4096) == 0);
            g_fault_target = target;
            call_fault_target();
        });
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find("Crash report saved as " + saved + "/"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
        const std::string file = the_saved_report(saved);
        ASSERT_FALSE(file.empty());
        const std::string report = read_text(file);
        ASSERT_GE(report.size(), 15u);
        EXPECT_EQ(report.substr(report.size() - 15), "</troubleinfo>\n") << report;
        EXPECT_NE(report.find("<prog>prog</prog>"), std::string::npos) << report;
        const std::vector<u64> frames = frames_of(report);
        ASSERT_GE(static_cast<int>(frames.size()), c.min_frames) << report;
        const bool jumps = target == jump_to_0x10 || target == jump_to_0x10_over_a_stack_address;
        const u64 fn = reinterpret_cast<u64>(target);
        if (jumps) {
            EXPECT_EQ(frames[0], 0x10u) << report;
        } else if (c.pc_is_target) {
            EXPECT_EQ(frames[0], fn) << report;
        } else {
            EXPECT_GE(frames[0], fn) << report;
            EXPECT_LT(frames[0], fn + 32) << report;
        }
        const u64 caller = reinterpret_cast<u64>(&call_fault_target);
        if (c.min_frames == 1) {
            EXPECT_EQ(frames.size(), 1u) << report;
        } else {
            EXPECT_GE(frames[1], caller) << report;
            EXPECT_LT(frames[1], caller + 256) << report;
        }
        char pc[32];
        snprintf(pc, sizeof pc, "0x%016llx", static_cast<unsigned long long>(frames[0]));
        const std::string formatted = crashfmt_of(file);
        EXPECT_NE(formatted.find("Program prog crashed: EXCEPTION_"), std::string::npos) << formatted;
        EXPECT_NE(formatted.find(std::string("  #0 ") + pc + "\n"), std::string::npos) << formatted;
        EXPECT_EQ(formatted.find("  #1 0x") != std::string::npos, c.min_frames > 1) << formatted;
    }
    munmap(unmapped, 4096);
    munmap(readable, 4096);
#endif
}

// A fault inside the report itself, after its stack (here the command-log
// provider faults): the report keeps what was written, is closed and
// handed to the crash-report tool, and the process ends as after any crash.
void faulting_commands(int*, const char**, int) { write_to_0x10(); }
TEST_F(CrashReport, FaultWhileTheReportIsWrittenClosesIt) {
    add_crashrep();
    const test_child::Run r = test_child::run([this] {
        start_program();
        selfstack_set_cmdlog_callback(faulting_commands);
        selfstack_catch_signals(true);
        recurse_then_fault(3);
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
    const std::string report = read_text(dir_ + "/got.xml");
    EXPECT_TRUE(std::regex_search(report, std::regex("^<troubleinfo version=\"1\">\n<signal>(.|\n)*"
                                                     "</stacktrace>\n</troubleinfo>\n$")))
        << report;
    EXPECT_GE(count_of(report, "<frame>"), 5) << report;
    EXPECT_NE(crashfmt_of(dir_ + "/got.xml").find("  #4 0x"), std::string::npos);
}

// A fault signal that another process sends (kill, sigqueue) carries no
// address: its si_addr holds the sender's pid. It is reported as sent, by
// that process, without an access; one the process raises itself is not
// marked as sent, and has no access either.
TEST_F(CrashReport, SignalSentByAnotherProcessNamesTheSender) {
    enum How { kKill, kSigqueue, kRaise };
    struct Case {
        const char* what;
        How how;
    } cases[] = {{"kill", kKill}, {"sigqueue", kSigqueue}, {"raise", kRaise}};
    add_crashrep();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir_ + "/got.xml").c_str());
        const std::string sender_file = dir_ + "/sender.txt";
        unlink(sender_file.c_str());
        const test_child::Run r = test_child::run([&] {
            start_program();
            selfstack_catch_signals(true);
            if (c.how == kRaise) raise(SIGSEGV);
            const pid_t me = getpid();
            int go[2];
            CHECK_OR_EXIT(pipe(go) == 0);
            const pid_t sender = fork();
            if (sender == 0) {
                char byte;
                if (read(go[0], &byte, 1) != 1) _exit(1);  // once its pid is kept
                if (c.how == kKill) {
                    kill(me, SIGSEGV);
                } else {
                    union sigval value;
                    value.sival_int = 42;
                    sigqueue(me, SIGSEGV, value);
                }
                _exit(0);
            }
            std::ofstream(sender_file) << sender;
            CHECK_OR_EXIT(write(go[1], "g", 1) == 1);
            for (;;) pause();
        });
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
        const std::string report = read_text(dir_ + "/got.xml");
        EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << report;
        EXPECT_EQ(report.find("<access>"), std::string::npos) << report;
        EXPECT_GE(count_of(report, "<frame>"), 1) << report;
        const std::string formatted = crashfmt_of(dir_ + "/got.xml");
        if (c.how == kRaise) {
            EXPECT_EQ(report.find("<sent"), std::string::npos) << report;
            EXPECT_EQ(formatted.find("sent by"), std::string::npos) << formatted;
            continue;
        }
        const std::string sender = read_text(sender_file);
        ASSERT_FALSE(sender.empty());
        EXPECT_TRUE(std::regex_search(report, std::regex("<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo>"
                                                         "<addr>0x[0-9a-f]{16}</addr><sent><pid>" +
                                                         sender + "</pid></sent></signal>\n")))
            << report;
        EXPECT_NE(formatted.find("(sent by process " + sender + ")\n"), std::string::npos) << formatted;
    }
}

// ---- Guarded calls -------------------------------------------------------------

int g_guarded_steps = 0;
void store_to_unmapped(void* page) {
    ++g_guarded_steps;
    *static_cast<volatile int*>(page) = 1;
    ++g_guarded_steps;  // never reached
}
void read_unmapped_then_go_on(void* page) {
    char byte;
    g_guarded_steps += gen_crash_read_memory(reinterpret_cast<u64>(page), &byte, 1) ? 100 : 1;
    ++g_guarded_steps;
}
bool fault_signals_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGSEGV) || sigismember(&now, SIGBUS);
}

// A fault inside a guarded call ends that call and nothing else: the caller
// goes on with its signal mask as it was, an inner guard's fault leaves the
// outer call running, and memory reads tell unmapped or wrapping ranges
// from mapped ones. Without the dispatcher on the fault signals nothing
// runs guarded.
TEST(CrashGuard, FaultEndsOnlyTheGuardedCall) {
    const test_child::Run r = test_child::run([] {
        // A page that nothing can read or write (one unmapped could be
        // mapped again by what follows).
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK_OR_EXIT(page != MAP_FAILED);
        signal(SIGSEGV, SIG_DFL);
        CHECK_OR_EXIT(gen_crash_guarded(store_to_unmapped, page) == GEN_GUARD_UNAVAILABLE && g_guarded_steps == 0);
        gen_crash_catch_faults();
        const u64 value = 0x1122334455667788u;
        u64 copy = 0;
        CHECK_OR_EXIT(gen_crash_read_memory(reinterpret_cast<u64>(&value), &copy, sizeof copy) && copy == value);
        CHECK_OR_EXIT(!gen_crash_read_memory(reinterpret_cast<u64>(page), &copy, sizeof copy));
        CHECK_OR_EXIT(!gen_crash_read_memory(0x10, &copy, sizeof copy));
        CHECK_OR_EXIT(!gen_crash_read_memory(~u64(0) - 3, &copy, sizeof copy));
        // Also with the fault signals blocked, as inside a fault's handler.
        for (bool blocked : {false, true}) {
            sigset_t faults;
            sigemptyset(&faults);
            sigaddset(&faults, SIGSEGV);
            sigaddset(&faults, SIGBUS);
            pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &faults, nullptr);
            g_guarded_steps = 0;
            CHECK_OR_EXIT(gen_crash_guarded(store_to_unmapped, page) == GEN_GUARD_FAULTED && g_guarded_steps == 1);
            CHECK_OR_EXIT(fault_signals_blocked() == blocked);
            g_guarded_steps = 0;
            CHECK_OR_EXIT(gen_crash_guarded(read_unmapped_then_go_on, page) == GEN_GUARD_DONE && g_guarded_steps == 2);
            CHECK_OR_EXIT(fault_signals_blocked() == blocked);
        }
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
}

int g_sent_taken = 0;
void note_sent(int) { ++g_sent_taken; }
// Has another process send this one a SIGBUS and a SIGILL, and waits until
// they are sent.
void bus_error_sent_from_elsewhere(void*) {
    ++g_guarded_steps;
    const pid_t self = getpid();
    const pid_t sender = fork();
    if (sender == 0) _exit(kill(self, SIGBUS) == 0 && kill(self, SIGILL) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(sender, &status, 0) < 0 && errno == EINTR) {
    }
    ++g_guarded_steps;
}
void abort_raised(void*) {
    ++g_guarded_steps;
    raise(SIGABRT);
    ++g_guarded_steps;  // never reached
}

// A fault signal that another process sends while a call runs guarded is no
// fault of the call: the call goes on, and the signal is taken after it as
// without the guard (at once, or when the caller unblocks it). One the
// process raised itself ends the call as a fault does.
TEST(CrashGuard, SignalSentByAnotherProcessOutlivesTheGuard) {
    const test_child::Run r = test_child::run([] {
        gen_crash_catch_faults();
        for (bool blocked : {false, true}) {
            sigset_t bus;
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            sigaddset(&bus, SIGILL);
            pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &bus, nullptr);
            gen_crash_set_signal(SIGBUS, note_sent);
            gen_crash_set_signal(SIGILL, note_sent);
            g_sent_taken = 0;
            g_guarded_steps = 0;
            CHECK_OR_EXIT(gen_crash_guarded(bus_error_sent_from_elsewhere, nullptr) == GEN_GUARD_DONE &&
                          g_guarded_steps == 2);
            CHECK_OR_EXIT(g_sent_taken == (blocked ? 0 : 2));
            pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
            CHECK_OR_EXIT(g_sent_taken == 2);
        }
        g_guarded_steps = 0;
        CHECK_OR_EXIT(gen_crash_guarded(abort_raised, nullptr) == GEN_GUARD_FAULTED && g_guarded_steps == 1);
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
}

// ---- Crashes in worker threads ---------------------------------------------

// A worker thread that has never logged crashes; in the second case glibc
// aborts inside free(), which found the next chunk's header overwritten,
// with the worker's heap arena locked. The handler must neither allocate nor
// take a lock: a new event log for the thread would do both and hang for
// good. The watchdog turns a hang into a failure.
__attribute__((noinline, no_sanitize("address"))) void free_with_the_next_chunk_overwritten() {
    // Larger than the thread cache and the fast bins take: the chunk is
    // checked with its arena's lock held. The overflow clears the size of
    // the chunk behind it (keeping its "previous in use" bit).
    char* volatile a = static_cast<char*>(malloc(4000));
    void* volatile behind = malloc(4000);
    *reinterpret_cast<volatile size_t*>(a + malloc_usable_size(a)) = 1;
    free(a);
    free(behind);
}

enum class WorkerFault { kWrite, kHeapLocked, kOverflow };

void* fault_in_worker(void* arg) {
    switch (*static_cast<WorkerFault*>(arg)) {
        case WorkerFault::kWrite: write_to_0x10(); break;
        case WorkerFault::kHeapLocked: free_with_the_next_chunk_overwritten(); break;
        case WorkerFault::kOverflow: {
            // As the program's own workers do: every other signal blocked.
            sigset_t all;
            sigfillset(&all);
            gen_crash_prepare_thread(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            overflow(0);
            break;
        }
    }
    return nullptr;
}

TEST_F(CrashReport, CrashInAWorkerThreadIsReported) {
    struct Case {
        const char* what;
        WorkerFault fault;
        const char* signo;
    } cases[] = {
        {"fault", WorkerFault::kWrite, "<signo>EXCEPTION_ACCESS_VIOLATION</signo>"},
        {"abort inside free() with the arena locked", WorkerFault::kHeapLocked, "<signo>1073741845</signo>"},
        {"stack overflow in a worker that blocks every other signal", WorkerFault::kOverflow,
         "<signo>EXCEPTION_STACK_OVERFLOW</signo>"},
    };
    for (const Case& c : cases) {
        if (c.fault == WorkerFault::kHeapLocked && GEN_ADDRESS_SANITIZER) {
            // The sanitizer's allocator has no such headers and checks.
            fprintf(stderr, "skipped: %s (address sanitizer)\n", c.what);
            continue;
        }
        add_crashrep();
        EXPECT_EXIT(
            {
                alarm(20);
                start_program();
                selfstack_catch_signals(true);
                pthread_t t;
                WorkerFault fault = c.fault;
                pthread_create(&t, nullptr, fault_in_worker, &fault);
                pthread_join(t, nullptr);
            },
            testing::ExitedWithCode(1), "")
            << c.what;
        std::string report = read_text(dir_ + "/got.xml");
        EXPECT_NE(report.find(c.signo), std::string::npos) << c.what << "\n" << report;
        EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << c.what;
    }
}

// A worker's event log, in a mapped file, is torn down when the worker ends.
// A fault that comes in meanwhile (here SIGSEGV sent to the ending worker,
// at varying points of its end) must find either the whole log or none, and
// never memory that is being unmapped: the report is written every time.
std::atomic<long> g_ending_worker{0};

void* log_and_end(void*) {
    KITEL_LogString("worker", "short-lived");
    g_ending_worker.store(gettid());
    return nullptr;
}

TEST_F(CrashReport, FaultWhileAWorkersLogIsTornDownIsReported) {
    constexpr int kRuns = 24;
    setenv("TWK_RNE_DUMP_PATH", (dir_ + "/rne").c_str(), 1);
    for (int run = 0; run < kRuns; ++run) {
        add_crashrep();
        EXPECT_EXIT(
            {
                alarm(20);
                start_program();
                selfstack_catch_signals(true);
                for (int attempt = 0;; ++attempt) {
                    g_ending_worker.store(0);
                    pthread_t t;
                    CHECK_OR_EXIT(pthread_create(&t, nullptr, log_and_end, nullptr) == 0);
                    long tid;
                    while ((tid = g_ending_worker.load()) == 0) sched_yield();
                    // From just after its last record to well into the
                    // release of its log.
                    for (int spin = 0; spin < ((run + attempt) % 12) * 1500; ++spin) __asm__ volatile("");
                    syscall(SYS_tgkill, getpid(), tid, SIGSEGV);
                    // When the worker was gone before the signal came,
                    // another one goes.
                    pthread_join(t, nullptr);
                }
            },
            testing::ExitedWithCode(1), "")
            << "run " << run;
        std::string report = read_text(dir_ + "/got.xml");
        EXPECT_NE(report.find("</troubleinfo>\n"), std::string::npos) << "run " << run;
    }
    unsetenv("TWK_RNE_DUMP_PATH");
}

// ---- Reports on any stack, whatever is sent meanwhile -----------------------

// The deepest point a report reached in the stack it ran on, written to
// g_stack_use_file as "used size": the signal callback runs on that stack
// once the report has been written and handed over. The stack held only
// zeros before, so the lowest byte that is not zero marks the deepest frame;
// pages that cannot be read at its low end (a guard page) are no room.
char g_stack_use_file[4096];
__attribute__((no_sanitize("address"))) void note_stack_use(int) {
    stack_t ss;
    if (sigaltstack(nullptr, &ss) != 0 || !(ss.ss_flags & SS_ONSTACK)) return;
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(ss.ss_sp);
    size_t size = ss.ss_size;
    for (unsigned char byte; size >= 4096 && !gen_crash_read_memory(reinterpret_cast<u64>(p), &byte, 1);) {
        p += 4096;
        size -= 4096;
    }
    size_t untouched = 0;
    while (untouched < size && p[untouched] == 0) ++untouched;
    char text[64];
    const int n = snprintf(text, sizeof text, "%zu %zu\n", size - untouched, size);
    const int fd = open(g_stack_use_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && n > 0) (void)!write(fd, text, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
}

// The deepest report so far and the stack it ran on, in bytes.
struct StackUse {
    size_t used = 0, size = 0;
    void take(const std::string& file) {
        size_t u = 0, s = 0;
        std::istringstream in(read_text(file));
        if (in >> u >> s && u > used) {
            used = u;
            size = s;
        }
    }
};

// A thread whose alternate signal stack another part of the process made
// (a library, a sanitizer's thread set-up), small, takes a fault.
struct SmallStackFault {
    size_t altstack;
    FaultFn target;
};
void* fault_on_a_small_alternate_stack(void* arg) {
    const SmallStackFault& f = *static_cast<SmallStackFault*>(arg);
    void* mem = mmap(nullptr, f.altstack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_OR_EXIT(mem != MAP_FAILED);
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = f.altstack;
    CHECK_OR_EXIT(sigaltstack(&ss, nullptr) == 0);
    KITEL_LogString("worker", "about to fault");
    g_fault_target = f.target;
    call_fault_target();
    return nullptr;
}

// The report of a fault at 0x10 (a write there, or a jump), saved whole by
// the real crash-report tool into saved (its only file) and read by the
// real formatting tool; the process ended with 1 and said where the report
// is. The report's text.
std::string expect_saved_whole(const test_child::Run& r, const std::string& saved) {
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find("Crash report saved as " + saved + "/"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    const std::string file = the_saved_report(saved);
    EXPECT_FALSE(file.empty()) << r.err;
    if (file.empty()) return "";
    const std::string report = read_text(file);
    EXPECT_TRUE(std::regex_search(report, std::regex("^<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_"
                                                     "ACCESS_VIOLATION</signo><addr>0x[0-9a-f]{16}</addr>"
                                                     "<access>(read|write)</access><addr>0x0000000000000010"
                                                     "</addr></signal>\n<rnepath>[^<]+</rnepath>\n<stacktrace>\n"
                                                     "(<frame><addr>0x[0-9a-f]{16}</addr></frame>\n)+"
                                                     "</stacktrace>\n(.|\n)*<prog>prog</prog>(.|\n)*"
                                                     "</troubleinfo>\n$")))
        << report;
    const std::string formatted = crashfmt_of(file);
    EXPECT_NE(formatted.find("Program prog crashed: EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << formatted;
    EXPECT_NE(formatted.find("  #1 0x"), std::string::npos) << formatted;
    return report;
}

// Whatever alternate stack the faulting thread has (here 16 KiB or 32 KiB,
// made by the thread itself), the report is written whole: its event-log
// dump, its stack (also when the walk itself meets faults, after a jump to
// 0x10), the module list and the command log. The deepest stack a report
// used is kept within half the stack it runs on, so that a machine whose
// signal frames are larger, or another unwinder, still has room.
TEST_F(CrashReport, FaultOnASmallAlternateStackIsReportedWhole) {
    struct Case {
        const char* what;
        size_t altstack;
        FaultFn target;
    } cases[] = {
        {"write to 0x10, 16 KiB", 16 * 1024, write_to_0x10},
        {"write to 0x10, 32 KiB", 32 * 1024, write_to_0x10},
#if defined(__x86_64__)
        {"jump to 0x10, 16 KiB", 16 * 1024, jump_to_0x10},
        {"jump to 0x10, 32 KiB", 32 * 1024, jump_to_0x10},
#endif
    };
    const std::string saved = add_real_crashrep(), rne = dir_ + "/rne";
    setenv("TWK_RNE_DUMP_PATH", rne.c_str(), 1);
    snprintf(g_stack_use_file, sizeof g_stack_use_file, "%s/stack_use", dir_.c_str());
    StackUse deepest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(saved);
        std::filesystem::remove_all(rne);
        unlink(g_stack_use_file);
        const test_child::Run r = test_child::run([&] {
            start_program();
            RNEDump_Init();
            list_modules();
            selfstack_set_cmdlog_callback(two_commands);
            selfstack_set_signal_callback(note_stack_use);
            selfstack_catch_signals(true);
            SmallStackFault fault = {c.altstack, c.target};
            pthread_t t;
            CHECK_OR_EXIT(pthread_create(&t, nullptr, fault_on_a_small_alternate_stack, &fault) == 0);
            pthread_join(t, nullptr);
        });
        const std::string report = expect_saved_whole(r, saved);
        EXPECT_NE(report.find("<loadedmodules>\n<module>"), std::string::npos) << report;
        EXPECT_NE(report.find("<cmdlog>\n<cmd>load a.elf</cmd>"), std::string::npos) << report;
        EXPECT_NE(r.err.find("RNE logs of this event are in " + rne), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::is_empty(rne)) << r.err;
        // The faulting pc, then its caller, then the thread's own frames.
        const std::vector<u64> frames = frames_of(report);
        ASSERT_GE(frames.size(), 3u) << report;
        const u64 caller = reinterpret_cast<u64>(&call_fault_target);
        if (c.target == write_to_0x10) {
            EXPECT_GE(frames[0], reinterpret_cast<u64>(c.target)) << report;
            EXPECT_LT(frames[0], reinterpret_cast<u64>(c.target) + 32) << report;
        } else {
            EXPECT_EQ(frames[0], 0x10u) << report;
        }
        EXPECT_GE(frames[1], caller) << report;
        EXPECT_LT(frames[1], caller + 256) << report;
        deepest.take(g_stack_use_file);
    }
    unsetenv("TWK_RNE_DUMP_PATH");
    ASSERT_GT(deepest.used, 0u);
    EXPECT_LE(deepest.used, deepest.size / 2) << "the report's stack is too small for it";
    RecordProperty("deepest_report_stack", std::to_string(deepest.used));
    printf("deepest report stack: %zu of %zu bytes\n", deepest.used, deepest.size);
}

// A reported error from a thread whose stack is small (32 KiB, less than a
// report takes) is written whole all the same, and the thread goes on.
void* report_error_on_a_small_stack(void*) {
    selfstack_report_error("reported from a small stack");
    return reinterpret_cast<void*>(1);
}
TEST_F(CrashReport, ReportedErrorOnASmallStackIsWrittenWhole) {
    const std::string saved = add_real_crashrep();
    const test_child::Run r = test_child::run([this] {
        start_program();
        selfstack_catch_signals(true);
        pthread_attr_t attr;
        // 32 KiB, or the least the system allows a thread (128 KiB on
        // AArch64, where the test shows less).
        const size_t size = std::max<size_t>(32 * 1024, PTHREAD_STACK_MIN);
        CHECK_OR_EXIT(pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, size) == 0);
        pthread_t t;
        CHECK_OR_EXIT(pthread_create(&t, &attr, report_error_on_a_small_stack, nullptr) == 0);
        void* went_on = nullptr;
        pthread_join(t, &went_on);
        _exit(went_on ? 0 : 2);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find("Crash report saved as " + saved + "/"), std::string::npos) << r.err;
    const std::string file = the_saved_report(saved);
    ASSERT_FALSE(file.empty()) << r.err;
    const std::string report = read_text(file);
    EXPECT_TRUE(std::regex_search(report, std::regex("^<troubleinfo version=\"1\">\n<error>reported from a small "
                                                     "stack</error>\n<stacktrace>\n(.|\n)*</stacktrace>\n(.|\n)*"
                                                     "<prog>prog</prog>(.|\n)*</troubleinfo>\n$")))
        << report;
    EXPECT_NE(crashfmt_of(file).find("Program prog reported an error: reported from a small stack\n"), std::string::npos)
        << crashfmt_of(file);
}

// Where a fault signal sent by another process meets the report.
enum class SentWhen {
    kDuringTheDump,       // while the event-log dump says where its logs are
    kDuringCrashrep,      // while the crash-report tool runs
    kPendingAtTheFault,   // blocked and pending when the fault comes
};

// Sends signo to pid with kill, or with sigqueue (a value).
void send_fault_signal(pid_t pid, int signo, bool queued) {
    if (!queued) {
        kill(pid, signo);
        return;
    }
    union sigval value;
    value.sival_int = 7;
    sigqueue(pid, signo, value);
}

// In the child: standard error becomes a pipe that is full, so that the
// dump's notice waits for it; a helper process waits until the dump has
// begun (its file is there), sends the signal, then empties the pipe and
// passes on what follows the filling to the standard error that was.
void send_during_the_dump(int signo, bool queued) {
    const char* dir = RNEDump_DumpDirectory();
    CHECK_OR_EXIT(dir != nullptr);
    const std::string dump = std::string(dir) + "/" + std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne";
    int p[2];
    CHECK_OR_EXIT(pipe(p) == 0);
    CHECK_OR_EXIT(fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
    static const char kFill[4096] = {};
    size_t filled = 0;
    for (ssize_t n; (n = write(p[1], kFill, sizeof kFill)) > 0;) filled += static_cast<size_t>(n);
    CHECK_OR_EXIT(fcntl(p[1], F_SETFL, 0) == 0);
    const pid_t crashing = getpid();
    const pid_t helper = fork();
    CHECK_OR_EXIT(helper >= 0);
    if (helper == 0) {
        close(p[1]);
        for (int ms = 0; ms < 10000 && !exists(dump); ++ms) usleep(1000);
        send_fault_signal(crashing, signo, queued);
        usleep(100 * 1000);
        char buf[4096];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
            const size_t skip = std::min(filled, static_cast<size_t>(n));
            filled -= skip;
            if (static_cast<size_t>(n) > skip) (void)!write(2, buf + skip, static_cast<size_t>(n) - skip);
        }
        _exit(0);
    }
    close(p[0]);
    CHECK_OR_EXIT(dup2(p[1], 2) == 2);
    close(p[1]);
}

void* write_to_0x10_in_a_worker(void*) {
    write_to_0x10();
    return nullptr;
}

// A fault signal that another process sends while the report is written
// (kill or sigqueue; during the event-log dump, while the crash-report tool
// runs, or pending since before the fault) ends nothing: the report is
// finished, saved by the tool and named, and the process ends with 1 as
// after any crash. So also when the fault is a worker's and the signal
// goes to the main thread, which waits for the worker's report.
TEST_F(CrashReport, FaultSignalSentDuringTheReportEndsNothing) {
    struct Case {
        SentWhen when;
        int signo;
        bool queued;
        bool in_a_worker = false;
    } cases[] = {
        {SentWhen::kDuringTheDump, SIGBUS, false},     {SentWhen::kDuringTheDump, SIGSEGV, true},
        {SentWhen::kDuringTheDump, SIGILL, false},     {SentWhen::kDuringTheDump, SIGFPE, true},
        {SentWhen::kDuringTheDump, SIGABRT, false},    {SentWhen::kDuringCrashrep, SIGBUS, false},
        {SentWhen::kDuringCrashrep, SIGSEGV, false},   {SentWhen::kDuringCrashrep, SIGABRT, false},
        {SentWhen::kDuringCrashrep, SIGBUS, false, true},
        {SentWhen::kPendingAtTheFault, SIGBUS, false}, {SentWhen::kPendingAtTheFault, SIGILL, true},
        {SentWhen::kPendingAtTheFault, SIGABRT, false},
    };
    const std::string saved = add_real_crashrep("crashrep.real"), rne = dir_ + "/rne";
    setenv("TWK_RNE_DUMP_PATH", rne.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signo)) + (c.queued ? " by sigqueue" : " by kill") + ", " +
                     (c.when == SentWhen::kDuringTheDump     ? "during the dump"
                      : c.when == SentWhen::kDuringCrashrep  ? "during crashrep"
                                                             : "pending at the fault") +
                     (c.in_a_worker ? ", fault in a worker" : ""));
        std::filesystem::remove_all(saved);
        std::filesystem::remove_all(rne);
        // The crash-report tool: the real one, after the signal to the
        // program that runs it, when it is the one to send it.
        std::string tool = "exec \"$(dirname \"$0\")/crashrep.real\" \"$@\"\n";
        if (c.when == SentWhen::kDuringCrashrep)
            tool = std::string("kill -s ") + sigabbrev_np(c.signo) + " $PPID\nsleep 0.2\n" + tool;
        write_script(dir_ + "/crashrep", tool);
        const test_child::Run r = test_child::run([&] {
            start_program();
            RNEDump_Init();
            selfstack_catch_signals(true);
            KITEL_LogString("main", "about to fault");
            if (c.when == SentWhen::kDuringTheDump) send_during_the_dump(c.signo, c.queued);
            if (c.when == SentWhen::kPendingAtTheFault) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, c.signo);
                CHECK_OR_EXIT(pthread_sigmask(SIG_BLOCK, &one, nullptr) == 0);
                const pid_t crashing = getpid();
                const pid_t sender = fork();
                if (sender == 0) {
                    send_fault_signal(crashing, c.signo, c.queued);
                    _exit(0);
                }
                CHECK_OR_EXIT(sender > 0 && waitpid(sender, nullptr, 0) == sender);
                sigset_t pending;
                CHECK_OR_EXIT(sigpending(&pending) == 0 && sigismember(&pending, c.signo));
            }
            if (c.in_a_worker) {
                pthread_t t;
                CHECK_OR_EXIT(pthread_create(&t, nullptr, write_to_0x10_in_a_worker, nullptr) == 0);
                pthread_join(t, nullptr);
            }
            write_to_0x10();
        });
        expect_saved_whole(r, saved);
        EXPECT_NE(r.err.find("RNE logs of this event are in " + rne), std::string::npos) << r.err;
    }
    unsetenv("TWK_RNE_DUMP_PATH");
}

// A signal whose handler runs on the alternate stack (a profiler's timer,
// a library's own signal) may come at any moment of a report, also while
// the report moves onto its own stack: its frame never lands over the
// fault's frame or the report's own. A helper floods the faulting thread
// with such a signal from before the fault until the process has ended;
// the report is whole, saved and begins at the faulting store.
std::atomic<int> g_onstack_signals{0};
void count_onstack_signal(int) { g_onstack_signals.fetch_add(1); }

TEST_F(CrashReport, SignalsOnTheAlternateStackDuringTheReportLeaveItWhole) {
    const std::string saved = add_real_crashrep(), rne = dir_ + "/rne";
    setenv("TWK_RNE_DUMP_PATH", rne.c_str(), 1);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(saved);
        std::filesystem::remove_all(rne);
        const test_child::Run r = test_child::run([&] {
            start_program();
            RNEDump_Init();
            selfstack_catch_signals(true);
            KITEL_LogString("main", "about to fault");
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = count_onstack_signal;
            sa.sa_flags = SA_ONSTACK | SA_RESTART;
            sigemptyset(&sa.sa_mask);
            CHECK_OR_EXIT(sigaction(SIGUSR1, &sa, nullptr) == 0);
            const pid_t crashing = getpid();
            const pid_t flooder = fork();
            CHECK_OR_EXIT(flooder >= 0);
            if (flooder == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                // Until the crashed process has gone (this one is then
                // another's child), at most 20 s.
                const auto began = std::chrono::steady_clock::now();
                while (getppid() == crashing && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
                    syscall(SYS_tgkill, crashing, crashing, SIGUSR1);
                _exit(0);
            }
            while (g_onstack_signals.load() < 10) {
            }
            write_to_0x10();
        });
        const std::string report = expect_saved_whole(r, saved);
        const std::vector<u64> frames = frames_of(report);
        ASSERT_FALSE(frames.empty()) << report;
        EXPECT_GE(frames[0], reinterpret_cast<u64>(&write_to_0x10)) << report;
        EXPECT_LT(frames[0], reinterpret_cast<u64>(&write_to_0x10) + 32) << report;
    }
    unsetenv("TWK_RNE_DUMP_PATH");
}

// The alternate stacks of threads that come and go are released when they
// end: 200 threads one after the other add far less than their 200 stacks of
// 256 KiB to the address space.
long vm_size_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

void* take_altstack(void*) {
    sigset_t all;
    sigfillset(&all);
    gen_crash_prepare_thread(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        if (sigismember(&all, s)) return reinterpret_cast<void*>(1);
    }
    stack_t ss;
    if (sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_DISABLE)) return reinterpret_cast<void*>(2);
    return nullptr;
}

TEST(CrashThreads, WorkerStacksAreReleasedWhenThreadsEnd) {
    auto one_thread = [] {
        pthread_t t;
        void* result = nullptr;
        pthread_create(&t, nullptr, take_altstack, nullptr);
        pthread_join(t, &result);
        return result;
    };
    ASSERT_EQ(one_thread(), nullptr);  // fault signals left open, stack made
    long before = vm_size_kib();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(one_thread(), nullptr);
    EXPECT_LT(vm_size_kib() - before, 16 * 1024);
}

// ---- Stack logs ------------------------------------------------------------

__attribute__((noinline)) void log_here(int skip) {
    selfstack_log_with_stack("stacklog", "here", skip, 3);
    __asm__ volatile("" ::: "memory");
}

TEST(CrashStackLog, FramesStartAtTheCallerAndSkipCounterCountsDown) {
    log_here(0);
    selfstack_skip_stack_logs(1);
    log_here(0);
    log_here(1);
    char tmpl[] = "/tmp/twk_stacklog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    KITEL_DumpThreadLog(dir.c_str());
    std::string file = dir + "/" + std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne";
    kitel_test::Log log = kitel_test::parse(kitel_test::read_file(file));
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    ASSERT_TRUE(log.ok) << log.error;
    std::vector<std::string> texts;
    for (const auto& r : log.records)
        if (r.channel == "stacklog") texts.push_back(r.text);
    ASSERT_EQ(texts.size(), 3u);
    // Frame addresses of a logged text.
    auto frames = [](const std::string& text) {
        std::vector<u64> out;
        for (size_t p = text.find("\n0x"); p != std::string::npos; p = text.find("\n0x", p + 1))
            out.push_back(std::stoull(text.substr(p + 3), nullptr, 16));
        return out;
    };
    u64 fn = reinterpret_cast<u64>(&log_here);
    std::vector<u64> first = frames(texts[0]);
    ASSERT_EQ(first.size(), 3u) << texts[0];
    EXPECT_EQ(texts[0].substr(0, 7), "here\n0x");
    EXPECT_GT(first[0], fn);
    EXPECT_LT(first[0], fn + 256);
    EXPECT_EQ(texts[1], "here");  // the skip counter took no stack
    std::vector<u64> skipped = frames(texts[2]);
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_TRUE(skipped[0] < fn || skipped[0] >= fn + 256);  // log_here's frame was skipped
}
