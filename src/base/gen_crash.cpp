// Crash self-report: the prepared tool commands, the report writer (the
// unhandled-exception filter), running the tools, stack walks and stack logs.
//
// The report is written from a signal handler, possibly after a fault inside
// the allocator or stdio, on the fault-handling stack (gen_crash_signal.h),
// which holds its deepest frames several times over. Everything it needs
// that can be made beforehand is made when the report is armed, the report
// file included: it is created fresh and private then and its descriptor
// kept, so that the handler opens nothing by name in the shared temporary
// directory. The writer formats into
// stack buffers and writes with write(2), reads the module list from
// /proc/self/maps with read(2), allocates nothing and takes no lock (its
// event-log lines go only into a log the thread already has). What may read
// memory the crash damaged (the stack walk from the faulting context, the
// event-log dump, the command log) runs guarded (gen_crash_guarded): a second
// fault there ends that part, and the report is still closed and handed
// over. After a crash the tools run through a raw fork and execve, the
// messages are written with write(2), and the process ends with _exit
// (gen_crash_exit): no exit handlers, no stdio. A report file that no report
// was written into is removed at exit.
//
// Termination signals wait while a report is written and handed to its tool,
// so every wait there is bounded: a tool gets 10 s, standard error 2 s
// without taking anything (gen_crash_write_stderr), and once a termination
// signal waits, both end at most 2 s after it came. A tool that has not ended
// then is asked to end and killed a second later; the report stays in
// its file and is named on standard error, as when the tool fails. When the
// process ends by a termination signal before the report was handed over
// (the signal's thread gave up waiting), the signal's clean-up does the same.

#include "base/gen_crash.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unwind.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_io.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_shm.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_tmp.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"
#include "base/kitel.h"
#include "base/rnedump.h"

GSWITCH_DECLARE(MoreSelfStackDiagnostics, 0);
GSWITCH_DECLARE(ListDLLsInSelfStackDump, 0);

namespace {

constexpr int kTroubleinfoVersion = 1;
constexpr int kHostCode = 68;
constexpr int kMaxReportFrames = 50;
constexpr int kCmdLogCapacity = 300;
constexpr int kMaxBacktrace = 256;

// Names tried for the report file: a name found free may be taken (by a
// planted link, say) before the file is made.
constexpr int kReportFileTries = 3;

// Prepared values.
bool g_prepared = false;
char* g_report_file = nullptr;
// The report file, made with the name: its descriptor, its identity (to tell
// whether the name still leads to it), the process that made it (a forked
// child must neither write into it nor remove it), and the directory it was
// made in (walked to once and held: the file is looked at and removed there
// by its name in it, never by its path walked again) with that name.
struct ReportFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    int dir = -1;
    char name[NAME_MAX + 1] = {};
};
ReportFile g_report;
bool g_exit_removal_registered = false;
// The report file as the termination-signal cleanup sees it: a copy of the
// name and identity, stored before either flag below is set and changed only
// while both are clear, so that a signal at any moment reads a whole one.
struct SignalReportFile {
    char name[4096];
    ReportFile file;
};
SignalReportFile g_signal_report;
// The file holds nothing yet: a termination signal removes it.
std::atomic<bool> g_signal_report_armed{false};
// The file holds a whole report that is neither handed over nor named yet:
// a termination signal that ends the process first names it.
std::atomic<bool> g_report_pending{false};
// "An internal error has occurred." was said for the current report.
std::atomic<bool> g_told{false};
// The tool running on the report (0: none), which a termination signal
// stops before it names the report.
std::atomic<pid_t> g_tool_pid{0};
char* g_crashrep_cmd = nullptr;
char* g_formatter_cmd = nullptr;
int g_crashrep_present = -1;  // -1 until known

bool g_auto_report = true;
bool g_report_after_message = false;
int g_feature = -100;
selfstack_signal_fn g_signal_callback = nullptr;
selfstack_cmdlog_fn g_cmdlog = nullptr;
const char* g_error_text = nullptr;
bool g_filter_installed = false;
int g_skip_stack_logs = 0;
// Whether the last report went to the report file (and not to stderr).
bool g_report_in_file = false;
// A reported error's crash-report tool: whether it ran, and its result.
bool g_error_tool_ran = false;
int g_error_tool_rc = -1;

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Where the report goes: a descriptor, whether a write to it failed, and
// whether the lines are also logged (not when a report is written again).
struct Out {
    int fd;
    bool failed;
    bool log;
    bool in_stacktrace = false;  // <stacktrace> written, </stacktrace> not yet
};

// One piece of the report: written to the output and logged on "SELFSTACK".
void emit(Out& out, const char* format, ...) {
    char line[6144];
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    const bool written = out.fd == 2 ? gen_crash_write_stderr(line, len) : gen_write_all(out.fd, line, len);
    if (!written) out.failed = true;
    if (out.log) KITEL_LogString("SELFSTACK", line);
}

// Text escaped for XML element content, into out (always terminated).
const char* xml_escape(const char* in, char* out, size_t size) {
    size_t o = 0;
    if (size == 0) return "";
    for (; in && *in; ++in) {
        const char* rep = nullptr;
        switch (*in) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            default: break;
        }
        size_t need = rep ? strlen(rep) : 1;
        if (o + need >= size) break;
        if (rep) {
            memcpy(out + o, rep, need);
        } else {
            out[o] = *in;
        }
        o += need;
    }
    out[o] = 0;
    return out;
}

// A command-line word: as it stands when it holds only characters the shell
// takes literally, else single-quoted.
std::string shell_word(const char* text) {
    bool plain = *text != 0;
    for (const char* p = text; *p; ++p)
        if (!(isalnum(static_cast<unsigned char>(*p)) || strchr("_./:+-=,@%", *p))) plain = false;
    if (plain) return text;
    char* q = gen_quote_arg(text);
    std::string out = q;
    gen_free(q);
    return out;
}

// ---------------------------------------------------------------------------
// Report parts
// ---------------------------------------------------------------------------

void on_walk_start(bool ok, void* user) {
    Out& out = *static_cast<Out*>(user);
    emit(out, ok ? "<stacktrace>\n" : "<nostacktrace/>\n");
    out.in_stacktrace = ok;
}
void on_walk_frame(u64 pc, void* user) {
    emit(*static_cast<Out*>(user), "<frame><addr>0x%016I64x</addr></frame>\n", pc);
}
void on_walk_end(void* user) {
    Out& out = *static_cast<Out*>(user);
    emit(out, "</stacktrace>\n");
    out.in_stacktrace = false;
}
void on_walk_diag(const char* text, void* user) {
    unsigned long err = static_cast<unsigned long>(errno);
    emit(*static_cast<Out*>(user), "<selfstack_diag>%s (last err %lu)</selfstack_diag>\n", text, err);
}

// One module of /proc/self/maps: consecutive mappings of the same file.
struct Module {
    char name[1024];
    u64 start;
    u64 end;
};

void emit_module(Out& out, const Module& m) {
    char name[2048];
    emit(out, "<module><name>%s</name><start>0x%016I64x</start><size>0x%x</size></module>\n",
         xml_escape(m.name, name, sizeof name), m.start, static_cast<unsigned>(m.end - m.start));
}

// Takes one line of /proc/self/maps into the current module.
void module_line(Out& out, const char* line, Module& cur) {
    unsigned long long lo = 0, hi = 0;
    int path_at = 0;
    if (sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2 || path_at <= 0) return;
    const char* path = line + path_at;
    if (path[0] != '/' && strcmp(path, "[vdso]") != 0) return;  // anonymous, heap, stack
    if (cur.name[0] && strcmp(cur.name, path) == 0) {
        if (hi > cur.end) cur.end = hi;
        return;
    }
    if (cur.name[0]) emit_module(out, cur);
    snprintf(cur.name, sizeof cur.name, "%s", path);
    cur.start = lo;
    cur.end = hi;
}

// Calls line_fn(line) for each line of /proc/self/maps, read with read(2)
// into stack buffers (a line longer than the buffer is cut); none when the
// file cannot be opened.
template <class LineFn>
void for_each_maps_line(LineFn&& line_fn) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buf[4096];
    char line[4096 + 64];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(maps, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                line[used] = 0;
                line_fn(line);
                used = 0;
            } else if (used < sizeof line - 1) {
                line[used++] = buf[i];
            }
        }
    }
    if (used) {
        line[used] = 0;
        line_fn(line);
    }
    close(maps);
}

void emit_modules(Out& out) {
    emit(out, "<loadedmodules>\n");
    Module cur;
    cur.name[0] = 0;
    for_each_maps_line([&](const char* line) { module_line(out, line, cur); });
    if (cur.name[0]) emit_module(out, cur);
    emit(out, "</loadedmodules>\n");
}

void emit_cmdlog(Out& out) {
    if (!g_cmdlog) return;
    const char* commands[kCmdLogCapacity];
    int count = 0;
    g_cmdlog(&count, commands, kCmdLogCapacity);
    if (count <= 0) return;
    if (count > kCmdLogCapacity) count = kCmdLogCapacity;
    char text[4096];
    emit(out, "<cmdlog>\n");
    for (int i = 0; i < count; ++i) emit(out, "<cmd>%s</cmd>\n", xml_escape(commands[i], text, sizeof text));
    emit(out, "</cmdlog>\n");
}

// The text of a stamp after its marker: trailing white space cut, and a
// leading "[Directory]" skipped when asked.
int stamp_text(const char* stamp, bool skip_directory_tag, const char** start) {
    if (!stamp) return -1;
    if (skip_directory_tag && strncmp(stamp, "[Directory]", 11) == 0) stamp += 11;
    size_t n = strlen(stamp);
    while (n > 0 && isspace(static_cast<unsigned char>(stamp[n - 1]))) --n;
    *start = stamp;
    return static_cast<int>(n);
}

void emit_program(Out& out) {
    char text[4096];
    const char* prog = gen_getprogname();
    if (prog) emit(out, "<prog>%s</prog>", xml_escape(prog, text, sizeof text));
    if (g_feature != -100) emit(out, "<feature>%d</feature>", g_feature);
    emit(out, "<host>%d</host><version>%d</version>\n", kHostCode, gen_version_major());
    const char* rundir = gen_getprogdir();
    if (rundir) emit(out, "<rundir>%s</rundir>\n", xml_escape(rundir, text, sizeof text));
    const char* start = nullptr;
    int n = stamp_text(version_directory_stamp(1), true, &start);
    if (n >= 0) {
        char raw[2048];
        snprintf(raw, sizeof raw, "%.*s", n, start);
        emit(out, "<builddir>%s</builddir>\n", xml_escape(raw, text, sizeof text));
    }
    n = stamp_text(version_stamp(1), false, &start);
    if (n >= 0) {
        char raw[2048];
        snprintf(raw, sizeof raw, "%.*s", n, start);
        emit(out, "<what>%s</what>\n", xml_escape(raw, text, sizeof text));
    }
    for (int slot = 0; slot <= 8; ++slot) {
        u32 v = version_field(slot);
        if (v != 0) emit(out, "<timeslot slot=\"%d\">%d</timeslot>\n", slot, static_cast<int>(v));
    }
}

// Everything a crash needs that can be made before it happens.
void warm_caches() {
    // Loads the unwinder and binds what the walk calls now, not inside a
    // handler.
    selfstack_walk_here(4, nullptr, nullptr);
    gen_version_major();
    gen_getprogdir();
    gen_getprogname();
    version_stamp(1);
    version_directory_stamp(1);
    (void)GSWITCH(MoreSelfStackDiagnostics);
    (void)GSWITCH(ListDLLsInSelfStackDump);
}

bool diag_on() { return GSWITCH(MoreSelfStackDiagnostics); }

// Runs fn(arg) guarded (gen_crash_guarded), or as it is where no guard can
// be had (the dispatcher not armed yet): whether a fault ended it.
bool run_guarded(void (*fn)(void* arg), void* arg) {
    const gen_guard_result r = gen_crash_guarded(fn, arg);
    if (r == GEN_GUARD_UNAVAILABLE) fn(arg);
    return r == GEN_GUARD_FAULTED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options and arming
// ---------------------------------------------------------------------------

void selfstack_set_auto_report(bool on) { g_auto_report = on; }
void selfstack_set_report_after_message(bool on) { g_report_after_message = on; }
void selfstack_set_feature(int feature) { g_feature = feature; }
bool selfstack_get_auto_report(void) { return g_auto_report; }
bool selfstack_get_report_after_message(void) { return g_report_after_message; }
int selfstack_get_feature(void) { return g_feature; }
void selfstack_set_signal_callback(selfstack_signal_fn callback) { g_signal_callback = callback; }
void selfstack_set_cmdlog_callback(selfstack_cmdlog_fn callback) { g_cmdlog = callback; }

void selfstack_catch_signals(bool include_fpe) {
    selfstack_catch_signal(SIGILL);
    if (include_fpe) selfstack_catch_signal(SIGFPE);
    selfstack_catch_signal(SIGSEGV);
}

void selfstack_catch_signal(int signo) {
    selfstack_run_crashrep();
    gen_crash_set_signal(signo, nullptr);
    if (!g_filter_installed) {
        g_filter_installed = true;
        gen_set_unhandled_exception_filter(selfstack_write_troubleinfo);
    }
    warm_caches();  // with the dispatcher in place, the guarded walk's calls too
}

void selfstack_configure(int feature, int mode) {
    g_feature = feature;
    g_auto_report = mode != 2 && mode != 3;
    g_report_after_message = mode == 3;
    if (mode != 0 || (selfstack_tools_available() & 1)) selfstack_catch_signals(true);
}

// ---------------------------------------------------------------------------
// Tools
// ---------------------------------------------------------------------------

namespace {

char* tool_path(const char* name) {
    const char* dir = gen_progdir_alias();
    if (!dir) return nullptr;
    char* path = gen_path_join(dir, name);
    if (gen_exe_exists(path) == 1) return path;
    gen_free(path);
    return nullptr;
}

}  // namespace

char* selfstack_crashrep_path(void) { return tool_path("crashrep"); }
char* selfstack_crashfmt_path(void) { return tool_path("crashfmt"); }

bool selfstack_crashrep_present(void) {
    if (g_crashrep_present < 0) {
        char* path = selfstack_crashrep_path();
        g_crashrep_present = path ? 1 : 0;
        gen_free(path);
    }
    return g_crashrep_present == 1;
}

namespace {

// The file's name in its directory, not followed when a link, is the
// regular file of file's identity. Only system calls: the signal handlers
// ask it.
bool names_report_file(const ReportFile& file) {
    struct stat st;
    return file.dir >= 0 && fstatat(file.dir, file.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == file.dev && st.st_ino == file.ino;
}

// Removes the report file when its name still leads to it; only system calls.
void remove_report_file(const ReportFile& file) {
    if (names_report_file(file)) unlinkat(file.dir, file.name, 0);
}

// The name still leads to the report file this process made: a regular
// file with the kept descriptor's identity. The crash handler asks before it
// hands the name to the tools.
bool report_file_intact() {
    if (g_report.fd < 0 || !g_report_file || getpid() != g_report.pid) return false;
    return names_report_file(g_report);
}

// A report on its way to its tools and to the user: the file it is in (null
// when it went to standard error) with that file's identity, and the tools'
// commands on it (null when absent).
struct Handover {
    const char* file = nullptr;
    ReportFile id;
    const char* crashrep = nullptr;
    const char* formatter = nullptr;
};

// The report just written.
Handover written_report() {
    Handover h;
    if (!g_report_in_file) return h;
    h.file = g_report_file;
    h.id = g_report;
    h.crashrep = g_crashrep_cmd;
    h.formatter = g_formatter_cmd;
    return h;
}

// The name still leads to the report's file (no tool has taken it).
bool still_in_file(const Handover& h) {
    return h.file && getpid() == h.id.pid && names_report_file(h.id);
}

void report_file_on_termination();

// Hands the report file just made to the termination-signal cleanup.
void arm_signal_removal() {
    const size_t length = strlen(g_report_file);
    if (length >= sizeof g_signal_report.name) {
        g_signal_report.name[0] = 0;  // too long to keep: left to the exit handler
        return;
    }
    memcpy(g_signal_report.name, g_report_file, length + 1);
    g_signal_report.file = g_report;
    g_signal_report_armed.store(true);
}

// Lets go of the kept report file: the termination-signal cleanup forgets
// it, and with remove set the file goes too, when its name still leads to it.
void close_report_file(bool remove) {
    g_signal_report_armed.store(false);
    if (remove && report_file_intact()) remove_report_file(g_report);
    close(g_report.fd);
    g_report.fd = -1;
}

// At exit: a report file that holds no report is removed, so that a run
// without a crash leaves nothing behind. Files that hold a report were handed
// over (to the tools or to the user) and are no longer the kept one.
void remove_unused_report_file() {
    if (g_report.fd < 0 || getpid() != g_report.pid) return;
    struct stat st;
    close_report_file(fstat(g_report.fd, &st) == 0 && st.st_size == 0);
}

// Makes the report file: a fresh temporary name with extension "xml",
// created exclusively with mode 0600, never through a link or over someone
// else's file. A name taken between its choice and the creation gives way to
// the next one. False when no file could be made.
bool make_report_file() {
    for (int attempt = 0; attempt < kReportFileTries; ++attempt) {
        char* name = gen_tmpnam(nullptr, nullptr, "xml");
        if (!name) return false;
        // The directory is walked to once (another user's level on the way
        // is refused) and held; the file is made in it.
        ReportFile made;
        made.dir = gen_walk_to_parent(name, made.name, sizeof made.name, nullptr);
        int fd = made.dir >= 0 ? gen_create_fresh_file_at(made.dir, made.name, false) : -1;
        if (fd < 0) {
            int err = errno;
            if (made.dir >= 0) close(made.dir);
            gen_delete(name);
            if (err == EEXIST) continue;
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            unlinkat(made.dir, made.name, 0);
            close(fd);
            close(made.dir);
            gen_delete(name);
            return false;
        }
        // The directory of the report before (handed over by now) goes.
        if (g_report.dir >= 0) close(g_report.dir);
        g_report_file = name;
        made.fd = fd;
        made.dev = st.st_dev;
        made.ino = st.st_ino;
        made.pid = getpid();
        g_report = made;
        if (!g_exit_removal_registered) {
            g_exit_removal_registered = true;
            atexit(remove_unused_report_file);
            // Termination signals end the process without exit handlers:
            // their handler removes the file then, or names the report.
            gen_crash_add_cleanup(report_file_on_termination, GEN_CLEANUP_ON_TERMINATION);
            twk_shm_remove_on_signals();
        }
        arm_signal_removal();
        return true;
    }
    return false;
}

// The report file and the two commands. Without crashrep, or without a
// report file, there is neither.
void make_report_file_and_commands() {
    char* crashrep = selfstack_crashrep_path();
    g_crashrep_present = crashrep ? 1 : 0;
    if (!crashrep) return;
    if (!make_report_file()) {
        gen_free(crashrep);
        return;
    }
    std::string report = shell_word(g_report_file);
    std::string cmd = shell_word(crashrep) + " --delete " + report;
    g_crashrep_cmd = gen_strdup(cmd.c_str());
    gen_free(crashrep);

    char* crashfmt = selfstack_crashfmt_path();
    const char* program = gen_progdir_path();
    if (crashfmt && program) {
        char* symbols = gen_path_set_extension(program, ".dnm");
        if (symbols && gen_vp_access(symbols, 4) == 0) {
            cmd = shell_word(crashfmt) + " --stderr --noxml " + report + " " + shell_word(program);
            g_formatter_cmd = gen_strdup(cmd.c_str());
        }
        gen_free(symbols);
    }
    gen_free(crashfmt);
}

// The report file and commands a reported error used, let go of.
struct UsedReport {
    char* file = nullptr;
    char* crashrep = nullptr;
    char* formatter = nullptr;
};

// After a reported error the report file has been used: it goes to the
// tools or is named to the user (and is theirs then), or it is removed when
// the report went to standard error instead (handed_over false). It is let go
// of at once, so that no later report (a crash on another thread, say) is
// written into it; the caller frees the names. The next report gets a file
// and commands of its own (make_report_file_and_commands).
UsedReport let_go_of_report_file(bool handed_over) {
    UsedReport used;
    if (g_report.fd < 0) return used;
    close_report_file(!handed_over);
    used = {g_report_file, g_crashrep_cmd, g_formatter_cmd};
    g_report_file = g_crashrep_cmd = g_formatter_cmd = nullptr;
    return used;
}

}  // namespace

void selfstack_run_crashrep(void) {
    if (g_prepared) return;
    g_prepared = true;
    make_report_file_and_commands();
}

const char* selfstack_report_file(void) { return g_report_file; }
const char* selfstack_crashrep_command(void) { return g_crashrep_cmd; }
const char* selfstack_formatter_command(void) { return g_formatter_cmd; }

int selfstack_tools_available(void) {
    selfstack_run_crashrep();
    return g_crashrep_cmd ? 3 : 2;
}

namespace {

// gen_error's line on standard error ("prog: error: text"), written with
// write(2) from a stack buffer: a crash handler may not use stdio, the
// message hooks or the allocator.
void crash_error(const char* format, ...) {
    char line[4096];
    size_t n = 0;
    const char* prog = gen_getprogname();
    if (prog && *prog) n = static_cast<size_t>(snprintf(line, sizeof line, "%s: ", prog));
    if (n >= sizeof line) n = sizeof line - 1;
    int m = snprintf(line + n, sizeof line - n, "error: ");
    if (m > 0) n += static_cast<size_t>(m);
    va_list args;
    va_start(args, format);
    m = vsnprintf(line + n, sizeof line - n, format, args);
    va_end(args);
    if (m > 0) n += static_cast<size_t>(m);
    if (n > sizeof line - 2) n = sizeof line - 2;
    line[n++] = '\n';
    gen_crash_write_stderr(line, n);
    line[n - 1] = 0;
    KITEL_LogString("error", line);
}

// The longest a tool may run on a report (less once a termination signal
// waits), and how long one asked to end then has before it is killed.
constexpr int kToolWaitMs = 10000;
constexpr int kToolGraceMs = 1000;

// Starts a command prepared before the crash through /bin/sh with only
// async-signal-safe calls: a raw fork (no fork handlers, which take locks)
// and execve. The shell execs the command, so that the child is the tool
// itself and a signal to it reaches the tool. The child, or -1.
GEN_CRASH_HANDLER pid_t start_tool(const char* command) {
#ifdef SYS_fork
    pid_t pid = static_cast<pid_t>(syscall(SYS_fork));
#else
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
    if (pid != 0) return pid < 0 ? -1 : pid;
    // A termination signal that comes before execve ends the child by
    // the default action (or stays ignored): the parent's handler would
    // wait here for the parent's report to end.
    for (int signo : gen_termination_signals) {
        struct sigaction now;
        if (sigaction(signo, nullptr, &now) != 0) continue;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signo, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char script[] = "eval \"exec $1\"";  // the command as the shell reads it, in place of the shell
    char* argv[] = {sh, dash_c, script, sh, const_cast<char*>(command), nullptr};
    execve(sh, argv, environ);
    _exit(127);
}

// Whether the tool pid has ended, waiting until limit at most (with
// by_termination, a termination signal that waits shortens the wait). The
// tool is not reaped here: its pid stays its own while a termination
// cleanup on another thread may signal it.
bool tool_ended(pid_t pid, i64 limit, bool by_termination) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) return true;
        // Reaped already (by another thread, or by the system when SIGCHLD
        // is ignored).
        if (r < 0 && errno != EINTR) return true;
        const i64 now = gen_crash_clock_ms();
        if (now >= (by_termination ? gen_crash_wait_limit(limit) : limit)) return false;
        const struct timespec pause = {0, 5 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Asks a tool that has not ended to end (crashrep then finishes a copy it
// has begun and removes the report as asked), and kills it when it has not
// after kToolGraceMs. Whether it has ended.
bool stop_tool(pid_t pid) {
    kill(pid, SIGTERM);
    if (tool_ended(pid, gen_crash_clock_ms() + kToolGraceMs, false)) return true;
    kill(pid, SIGKILL);
    return tool_ended(pid, gen_crash_clock_ms() + kToolGraceMs, false);
}

// Runs a tool on the report: it gets kToolWaitMs, less when a termination
// signal waits, and is then stopped. Its exit status (128 + the signal that
// ended it), or -1 when it did not start, was stopped or cannot be told.
int run_tool(const char* command) {
    const pid_t pid = start_tool(command);
    if (pid < 0) return -1;
    g_tool_pid.store(pid);
    const bool in_time = tool_ended(pid, gen_crash_clock_ms() + kToolWaitMs, true);
    const bool ended = in_time || stop_tool(pid);
    g_tool_pid.store(0);
    if (!ended) return -1;  // left as it is: a wait for it could last for ever
    const int status = gen_wait_exit_status(pid);
    return in_time ? status : -1;
}

// "An internal error has occurred.", once per report.
void say_internal_error(void (*error)(const char*, ...)) {
    if (!g_told.exchange(true)) error("An internal error has occurred.");
}

// Names the report in its file to the user, when it is still there and no
// one has handed it over or named it yet.
void name_report(void (*error)(const char*, ...), const Handover& h) {
    if (!g_report_pending.exchange(false) || !still_in_file(h)) return;
    say_internal_error(error);
    error("Run \"crashrep %s\" to report this bug.", h.file);
}

// With auto-report: the crash-report tool gets the report. Whether it ran,
// with its result in *rc.
bool hand_to_crashrep(const Handover& h, int* rc) {
    if (!g_auto_report || !h.file || !h.crashrep) return false;
    *rc = run_tool(h.crashrep);
    return true;
}

// What the user is told after a report, and the formatting tool; ran and
// rc: whether the crash-report tool ran on it before, and its result. When a
// tool fails (crashrep that cannot save the report, say) or is stopped and
// leaves the report where it is, the user is told where, as without the tool.
// in_handler: inside a crash's signal handler.
void tell_user(const Handover& h, bool in_handler, bool ran, int rc) {
    // A report that could not go to its file went to standard error: the
    // tools have nothing to read then.
    const char* report = h.file;
    const char* formatter = report ? h.formatter : nullptr;
    auto error = in_handler ? crash_error : gen_error;
    if (!ran && g_report_after_message && formatter) {
        say_internal_error(error);
        rc = run_tool(formatter);
        ran = true;
    } else if (!ran) {
        say_internal_error(error);
        if (!report) {
            error("The xml output has been included above.");
        } else if (!h.crashrep) {
            error("See %s for details.", report);
        } else {
            name_report(error, h);
        }
    }
    if (ran && rc == 0 && report) {
        g_report_pending.store(false);
        if (getpid() == h.id.pid) remove_report_file(h.id);
    } else if (ran && report) {
        name_report(error, h);
    }
    g_report_pending.store(false);
}

// On SIGTERM, SIGINT or SIGHUP, which end the process without exit
// handlers; only system calls, on what was stored before. The report file is
// removed as at exit, when the name still leads to it and it holds nothing.
// A whole report that was neither handed over nor named is named, as when
// its tool fails, after the tool running on it has been stopped (it may have
// saved the report and removed it by then).
void report_file_on_termination() {
    const SignalReportFile& r = g_signal_report;
    if (g_signal_report_armed.exchange(false) && getpid() == r.file.pid) {
        struct stat held;
        if (fstat(r.file.fd, &held) == 0 && held.st_size == 0) remove_report_file(r.file);
    }
    const pid_t tool = g_tool_pid.load();
    if (tool > 0) stop_tool(tool);
    if (!g_report_pending.exchange(false) || getpid() != r.file.pid || !names_report_file(r.file)) return;
    say_internal_error(crash_error);
    crash_error("Run \"crashrep %s\" to report this bug.", r.name);
}

// The tools after a report; in_handler: inside a crash's signal handler.
void run_tools(bool in_handler) {
    const Handover h = written_report();
    int rc = -1;
    const bool ran = hand_to_crashrep(h, &rc);
    tell_user(h, in_handler, ran, rc);
}

}  // namespace

void selfstack_run_tools(void) {
    g_told.store(false);
    g_report_pending.store(g_report_in_file);
    run_tools(false);
}

// ---------------------------------------------------------------------------
// Names of exceptions
// ---------------------------------------------------------------------------

const char* selfstack_exception_name(u32 code) {
    switch (code) {
        case GEN_EXC_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case GEN_EXC_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        case GEN_EXC_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
        case GEN_EXC_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
        case GEN_EXC_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        case GEN_EXC_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
        case GEN_EXC_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case GEN_EXC_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
        case GEN_EXC_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
        case GEN_EXC_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
        case GEN_EXC_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
        case GEN_EXC_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
        case GEN_EXC_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case GEN_EXC_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
        case GEN_EXC_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        case GEN_EXC_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case GEN_EXC_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case GEN_EXC_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
        case GEN_EXC_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case GEN_EXC_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
        case GEN_EXC_GUARD_PAGE: return "EXCEPTION_GUARD_PAGE";
        case GEN_EXC_INVALID_HANDLE: return "EXCEPTION_INVALID_HANDLE";
        default: return nullptr;
    }
}

int selfstack_signal_of_exception(u32 code) {
    if (code == GEN_EXC_ACCESS_VIOLATION) return SIGSEGV;
    if (code == GEN_EXC_ILLEGAL_INSTRUCTION || code == GEN_EXC_PRIV_INSTRUCTION) return SIGILL;
    if (code >= GEN_EXC_FLT_DENORMAL_OPERAND && code <= GEN_EXC_FLT_UNDERFLOW) return SIGFPE;
    return 0;
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

namespace {

// The report's parts up to the dump (the crash case dumps the event log
// between the signal element and the rnepath element).
void emit_head(Out& out, const gen_exception_record* record, bool is_error) {
    char text[4096];
    const u32 code = record ? record->code : 0;
    emit(out, "<troubleinfo version=\"%d\">\n", kTroubleinfoVersion);
    if (is_error) {
        emit(out, "<error>%s</error>\n", xml_escape(g_error_text, text, sizeof text));
        return;
    }
    const char* name = selfstack_exception_name(code);
    if (name) {
        emit(out, "<signal><signo>%s", name);
    } else {
        emit(out, "<signal><signo>%u", code);
    }
    emit(out, "</signo>");
    emit(out, "<addr>0x%016I64x</addr>", record ? record->address : 0);
    if (record && record->sent) {
        // Sent by another process: who sent it, when the signal tells. One
        // the process raised itself (abort, raise) is its own doing and is
        // not marked. Either has no data address.
        if (record->sender <= 0) {
            emit(out, "<sent/>");
        } else if (record->sender != getpid()) {
            emit(out, "<sent><pid>%d</pid></sent>", record->sender);
        }
    } else if (code == GEN_EXC_ACCESS_VIOLATION && record && record->parameter_count >= 2) {
        emit(out, "<access>%s</access>", record->parameters[0] ? "write" : "read");
        emit(out, "<addr>0x%016I64x</addr>", record->parameters[1]);
    }
    emit(out, "</signal>\n");
}

// The rest of the report, from the rnepath element (when the dump gave a
// directory) on.
void emit_tail(Out& out, const char* dump_dir, const gen_exception_context* kept) {
    char text[4096];
    if (dump_dir) emit(out, "<rnepath>%s</rnepath>\n", xml_escape(dump_dir, text, sizeof text));
    selfstack_callbacks callbacks = {on_walk_start, on_walk_frame, on_walk_end, on_walk_diag};
    selfstack_walk(kept, kMaxReportFrames, &callbacks, &out);
    if (GSWITCH(ListDLLsInSelfStackDump)) emit_modules(out);
    emit_cmdlog(out);
    emit_program(out);
    emit(out, "</troubleinfo>\n");
}

// Parts of the report that read what the crash may have damaged (the event
// logs, the stack, the command log) run guarded: a fault there ends the
// part, not the process, and the report is closed all the same.
struct Tail {
    Out* out;
    const char* dump_dir;
    const gen_exception_context* walk_from;
};
void emit_tail_of(void* arg) {
    const Tail& t = *static_cast<Tail*>(arg);
    emit_tail(*t.out, t.dump_dir, t.walk_from);
}
void emit_tail_guarded(Out& out, const char* dump_dir, const gen_exception_context* walk_from) {
    Tail tail = {&out, dump_dir, walk_from};
    if (!run_guarded(emit_tail_of, &tail)) return;
    // A fault ended the tail: the elements it left open are closed, so that
    // the report stays whole.
    if (out.in_stacktrace) emit(out, "</stacktrace>\n");
    out.in_stacktrace = false;
    emit(out, "</troubleinfo>\n");
}

void dump_event_logs(void* dump_dir) { RNEDump_DoOnAbortDump(static_cast<char**>(dump_dir), "caught a signal"); }
char* dump_event_logs_guarded() {
    char* dump_dir = nullptr;
    run_guarded(dump_event_logs, &dump_dir);
    return dump_dir;
}

}  // namespace

GEN_CRASH_HANDLER long selfstack_write_troubleinfo(gen_exception_pointers* pointers) {
    int saved_errno = errno;
    const gen_exception_record* record = pointers ? pointers->record : nullptr;
    gen_exception_context* context = pointers ? pointers->context : nullptr;
    const u32 code = record ? record->code : 0;
    int signo = selfstack_signal_of_exception(code);
    // Codes outside the table still carry the signal that delivered them.
    if (signo == 0 && pointers) signo = pointers->signo;
    const bool is_error = g_error_text != nullptr;
    // The report file is about to be written: it is no longer an unused one.
    g_signal_report_armed.store(false);
    g_told.store(false);

    // The report file made when the report was armed (only written here:
    // nothing is opened by name in the shared directory), or standard error.
    const bool to_file = report_file_intact();
    Out out = {to_file ? g_report.fd : 2, false, true};
    gen_exception_context kept;
    memset(&kept, 0, sizeof kept);
    if (context) kept = *context;
    const gen_exception_context* walk_from = context ? &kept : nullptr;

    emit_head(out, record, is_error);
    char* dump_dir = is_error ? nullptr : dump_event_logs_guarded();
    emit_tail_guarded(out, dump_dir, walk_from);
    // A report that did not reach its file whole (a full disk, or the name
    // no longer leads to the file) goes to standard error after all; the
    // part in the file is of no use and goes.
    g_report_in_file = to_file && !out.failed && report_file_intact();
    if (to_file && !g_report_in_file) {
        if (report_file_intact()) remove_report_file(g_report);
        Out again = {2, false, false};
        emit_head(again, record, is_error);
        emit_tail_guarded(again, dump_dir, walk_from);
    }
    // Whole in its file: a termination signal that ends the process before
    // the report is handed over names it.
    g_report_pending.store(g_report_in_file);
    const Handover handover = written_report();
    int rc = -1;
    const bool ran = hand_to_crashrep(handover, &rc);

    if (is_error) {
        // The rest (messages, the formatting tool) follows once termination
        // signals are no longer held (selfstack_report_error).
        g_error_tool_ran = ran;
        g_error_tool_rc = rc;
        if (context) {
            *context = kept;
            context->rax = 1;
        }
        errno = saved_errno;
        return GEN_EXC_CONTINUE_EXECUTION;
    }
    tell_user(handover, true, ran, rc);
    if (g_signal_callback) g_signal_callback(signo);
    // Not gen_exit_hook: exit handlers and static destructors may take locks
    // or touch a damaged heap.
    gen_crash_exit(1);
}

namespace {

void write_error_report(void* pointers) { selfstack_write_troubleinfo(static_cast<gen_exception_pointers*>(pointers)); }

}  // namespace

__attribute__((noinline)) void selfstack_report_error(const char* text) {
    selfstack_run_crashrep();
    // Written whole and handed to the crash-report tool: a termination signal
    // waits until that is done (within its limits). What the user is told
    // comes after, through the message output, which may wait for locks that
    // the thread of such a signal holds.
    sigset_t saved_mask;
    const gen_report_claim claim = gen_crash_begin_report(&saved_mask);
    if (claim == GEN_REPORT_BUSY) {
        // Another thread's report is stuck: this one is not written.
        gen_crash_end_report(claim, &saved_mask);
        gen_error("An internal error has occurred.");
        return;
    }
    g_error_text = text ? text : "";
    gen_exception_record record;
    memset(&record, 0, sizeof record);
    gen_exception_context context;
    gen_capture_context(&context);
    record.code = GEN_EXC_INT_DIVIDE_BY_ZERO;
    record.address = context.rip;
    gen_exception_pointers pointers = {&record, &context, 0};
    // On the fault-handling stack, as a crash's report: the caller's stack
    // may be a small one.
    gen_crash_on_handling_stack(write_error_report, &pointers);
    g_error_text = nullptr;
    const Handover handover = written_report();
    const UsedReport used = let_go_of_report_file(g_report_in_file);
    // A termination signal that waited ends the process here, naming the
    // report when it is still to be named.
    gen_crash_end_report(claim, &saved_mask);
    tell_user(handover, false, g_error_tool_ran, g_error_tool_rc);
    gen_delete(used.file);
    gen_delete(used.crashrep);
    gen_delete(used.formatter);
    if (!used.file) return;
    // The next report's file, made while no other report is written.
    const gen_report_claim again = gen_crash_begin_report(&saved_mask);
    if (again != GEN_REPORT_BUSY) make_report_file_and_commands();
    gen_crash_end_report(again, &saved_mask);
}

// ---------------------------------------------------------------------------
// Stack walks
// ---------------------------------------------------------------------------

namespace {

// The frames the unwinder passed, kept as it goes, so that a walk that a
// fault ends keeps those it reached.
struct Unwound {
    u64 pcs[kMaxBacktrace];
    volatile int count;
};

_Unwind_Reason_Code keep_frame(struct _Unwind_Context* frame, void* arg) {
    Unwound& u = *static_cast<Unwound*>(arg);
    if (u.count >= kMaxBacktrace) return _URC_END_OF_STACK;
    u.pcs[u.count] = static_cast<u64>(_Unwind_GetIP(frame));
    u.count = u.count + 1;
    return _URC_NO_REASON;
}

void unwind_into(void* arg) { _Unwind_Backtrace(keep_frame, arg); }

// The unwinder from here on, through the signal's frame when there is one:
// it reads the code and stack of the context, which may be unmapped, so it
// runs guarded (run_guarded). Whether a fault ended it.
__attribute__((noinline)) bool unwind(Unwound& u) {
    u.count = 0;
    return run_guarded(unwind_into, &u);
}

// The index of pc among the unwound frames, or -1.
int index_of(const Unwound& u, u64 pc) {
    for (int i = 0; i < u.count; ++i)
        if (u.pcs[i] == pc) return i;
    return -1;
}

// The executable mappings of the process, read once a walk needs them.
struct CodeRanges {
    static constexpr int kMax = 512;
    u64 lo[kMax], hi[kMax];
    int count = -1;  // -1 until read
    bool cut = false;  // more than kMax: those after are not known
    bool holds(u64 pc) {
        if (count < 0) {
            count = 0;
            for_each_maps_line([this](const char* line) {
                unsigned long long a = 0, b = 0;
                char perms[8] = "";
                if (sscanf(line, "%llx-%llx %7s", &a, &b, perms) != 3 || perms[2] != 'x') return;
                if (count == kMax) {
                    cut = true;
                    return;
                }
                lo[count] = a;
                hi[count] = b;
                ++count;
            });
        }
        for (int i = 0; i < count; ++i)
            if (pc >= lo[i] && pc < hi[i]) return true;
        return false;
    }
    // Surely no code: outside every executable mapping, all of them known.
    bool outside(u64 pc) { return !holds(pc) && !cut; }
};

// Whether ra can be a return address: it lies in executable code, and the
// instruction in front of it, read guarded, is a call.
bool follows_call(u64 ra, CodeRanges& code_ranges) {
    if (!code_ranges.holds(ra)) return false;
#if defined(__x86_64__)
    // call rel32 (E8), or call r/m64 (FF /2) with an optional REX or
    // no-track prefix; the ModRM and SIB bytes give its length.
    unsigned char code[8];
    if (ra < sizeof code || !gen_crash_read_memory(ra - sizeof code, code, sizeof code)) return false;
    const unsigned char* end = code + sizeof code;
    if (end[-5] == 0xE8) return true;
    for (int length = 2; length <= 8; ++length) {
        const unsigned char* insn = end - length;
        const int at = ((insn[0] & 0xF0) == 0x40 || insn[0] == 0x3E) ? 1 : 0;  // the prefix
        if (at + 2 > length || insn[at] != 0xFF || ((insn[at + 1] >> 3) & 7) != 2) continue;
        const int mod = insn[at + 1] >> 6, rm = insn[at + 1] & 7;
        const bool sib = mod != 3 && rm == 4;
        if (sib && at + 3 > length) continue;
        int need = 2 + (sib ? 1 : 0);
        if (mod == 1) need += 1;
        if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && sib && (insn[at + 2] & 7) == 5)) need += 4;
        if (at + need == length) return true;
    }
    return false;
#elif defined(__aarch64__)
    u32 insn = 0;
    if (ra < 4 || !gen_crash_read_memory(ra - 4, &insn, sizeof insn)) return false;
    return (insn & 0xFC000000u) == 0x94000000u      // bl
           || (insn & 0xFFFFFC1Fu) == 0xD63F0000u   // blr
           || (insn & 0xFEFFF800u) == 0xD63F0800u;  // blraa, blrab and the like
#else
    (void)ra;
    return false;
#endif
}

// The return address of a call that went to a bad address (nothing of the
// callee ran): on top of the stack, or in the link register. 0 when there
// is none that a call made.
u64 return_address_of_bad_call(const gen_exception_context& c, CodeRanges& code_ranges) {
#if defined(__x86_64__)
    u64 ra = 0;
    if (!gen_crash_read_memory(c.rsp, &ra, sizeof ra)) return 0;
#elif defined(__aarch64__)
    const u64 ra = c.native ? static_cast<const ucontext_t*>(c.native)->uc_mcontext.regs[30] : 0;
#else
    const u64 ra = 0;
#endif
    return follows_call(ra, code_ranges) ? ra : 0;
}

// An address inside the call instruction that ra returns from.
u64 inside_call(u64 ra) {
#if defined(__aarch64__)
    return ra - 4;
#else
    return ra - 1;
#endif
}

// The context's registers as the frame of its caller once the call to the
// bad address has returned: the unwinder then goes on from the caller. The
// instruction pointer is put inside the call, so that the caller's unwind
// table is the one looked up. restore puts them back.
struct Returned {
    void* native = nullptr;
    u64 pc = 0, sp = 0;
};
Returned return_from_bad_call(void* native, u64 ra) {
    Returned before;
    before.native = native;
#if defined(__x86_64__)
    greg_t* g = static_cast<ucontext_t*>(native)->uc_mcontext.gregs;
    before.pc = static_cast<u64>(g[REG_RIP]);
    before.sp = static_cast<u64>(g[REG_RSP]);
    g[REG_RIP] = static_cast<greg_t>(inside_call(ra));
    g[REG_RSP] = static_cast<greg_t>(before.sp + 8);
#elif defined(__aarch64__)
    mcontext_t& m = static_cast<ucontext_t*>(native)->uc_mcontext;
    before.pc = m.pc;
    before.sp = m.sp;
    m.pc = inside_call(ra);
#else
    (void)ra;
#endif
    return before;
}
void restore(const Returned& before) {
#if defined(__x86_64__)
    greg_t* g = static_cast<ucontext_t*>(before.native)->uc_mcontext.gregs;
    g[REG_RIP] = static_cast<greg_t>(before.pc);
    g[REG_RSP] = static_cast<greg_t>(before.sp);
#elif defined(__aarch64__)
    mcontext_t& m = static_cast<ucontext_t*>(before.native)->uc_mcontext;
    m.pc = before.pc;
    m.sp = before.sp;
#else
    (void)before;
#endif
}

// The frames a walk reports, at most max of them.
struct Reported {
    const selfstack_callbacks& cb;
    void* user;
    int max;
    int count = 0;
    bool add(u64 pc) {
        if (count >= max) return false;
        if (cb.on_frame) cb.on_frame(pc, user);
        ++count;
        return true;
    }
};

// The frame-pointer chain from fp: each record holds the caller's frame
// pointer and a return address. Taken only while each read succeeds, each
// return address follows a call and the chain goes up the stack (by less
// than a stack holds), so that a register that holds no frame pointer ends
// it rather than giving frames that are not there.
void walk_frame_pointers(u64 fp, Reported& out, CodeRanges& code_ranges) {
    constexpr u64 kMaxFrameBytes = 8u << 20;
    for (int steps = 0; steps < kMaxBacktrace; ++steps) {
        u64 record[2];
        if ((fp & 7) != 0 || !gen_crash_read_memory(fp, record, sizeof record)) return;
        if (!follows_call(record[1], code_ranges) || !out.add(record[1])) return;
        if (record[0] <= fp || record[0] - fp > kMaxFrameBytes) return;
        fp = record[0];
    }
}

}  // namespace

__attribute__((noinline)) void selfstack_walk(const gen_exception_context* context, int max_frames,
                                              const selfstack_callbacks* callbacks, void* user) {
    selfstack_callbacks cb = {};
    if (callbacks) cb = *callbacks;
    const bool diag = cb.on_diag && diag_on();
    if (!context) {
        if (diag) cb.on_diag("No context", user);
        if (cb.on_start) cb.on_start(false, user);
        return;
    }
    // The unwinder starts in this function; the context's frame is found by
    // its instruction pointer (after a signal, the unwinder reports the
    // faulting instruction itself).
    Unwound unwound;
    const bool cut = unwind(unwound);
    if (cut && diag) cb.on_diag("The unwinder met unreadable memory", user);
    if (unwound.count <= 0 && !cut) {
        if (diag) cb.on_diag("No frames from backtrace", user);
        if (cb.on_start) cb.on_start(false, user);
        return;
    }
    if (cb.on_start) cb.on_start(true, user);
    Reported out = {cb, user, max_frames};
    // The context's own frame comes first, whatever the unwinder made of it.
    out.add(context->rip);
    const int first = index_of(unwound, context->rip);
    if (first >= 0 && first + 1 < unwound.count) {
        for (int i = first + 1; i < unwound.count && unwound.pcs[i] != 0; ++i)
            if (!out.add(unwound.pcs[i])) break;
    } else {
        // The unwinder did not get past the context's frame: its code or its
        // stack cannot be read (a call or jump to a bad address, a ruined
        // stack pointer), or it is not where the unwinder went.
        if (diag) cb.on_diag("Context not found on the unwound stack", user);
        // A pc outside the process's code (unmapped, or data that cannot be
        // run) was reached by a call or jump to a bad address; after a call,
        // the caller's frame is whole.
        CodeRanges code_ranges;
        unsigned char code = 0;
        const bool bad_pc = !gen_crash_read_memory(context->rip, &code, 1) || code_ranges.outside(context->rip);
        const u64 ra = bad_pc ? return_address_of_bad_call(*context, code_ranges) : 0;
        bool caller_unwound = false;
        if (ra && out.add(ra) && context->native) {
            const Returned before = return_from_bad_call(context->native, ra);
            unwind(unwound);
            restore(before);
            const int at = index_of(unwound, inside_call(ra));
            caller_unwound = at >= 0 && at + 1 < unwound.count;
            for (int i = at + 1; caller_unwound && i < unwound.count && unwound.pcs[i] != 0; ++i)
                if (!out.add(unwound.pcs[i])) break;
        }
        // Otherwise the frame pointers, where the code keeps them: the
        // faulting function's own frame, or the caller's after a bad call.
        if (!caller_unwound) walk_frame_pointers(context->rbp, out, code_ranges);
    }
    if (cb.on_end) cb.on_end(user);
}

__attribute__((noinline)) void selfstack_walk_here(int max_frames, const selfstack_callbacks* callbacks,
                                                   void* user) {
    gen_exception_context context;
    gen_capture_context(&context);
    context.rip = reinterpret_cast<u64>(__builtin_return_address(0));
    selfstack_walk(&context, max_frames, callbacks, user);
    __asm__ volatile("" ::: "memory");  // keeps this frame (no tail call)
}

void selfstack_skip_stack_logs(int n) { g_skip_stack_logs += n; }

__attribute__((noinline)) void selfstack_log_with_stack(const char* channel, const char* text, int skip,
                                                        int max_frames) {
    if (g_skip_stack_logs > 0) {
        --g_skip_stack_logs;
        KITEL_Log(channel, text);
        return;
    }
    void* frames[kMaxBacktrace];
    int n = backtrace(frames, kMaxBacktrace);
    // The caller's frame is the one holding this call's return address (the
    // frames before it belong to this function and whatever wraps backtrace).
    void* caller = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < n; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    first += skip > 0 ? skip : 0;
    std::string out = text ? text : "";
    int written = 0;
    for (int i = first; i < n && written < max_frames; ++i, ++written) {
        char line[32];
        gen_snprintf(line, sizeof line, "\n0x%I64x", reinterpret_cast<u64>(frames[i]));
        out += line;
    }
    KITEL_Log(channel, out.c_str());
    __asm__ volatile("" ::: "memory");
}
