// Crash self-report: when an armed program crashes, an XML report of the
// failure (what and where, the call stack, the loaded modules, the program
// and its build) is written, the event log is dumped (rnedump.h), and then
// the crash-report tool "crashrep" beside the executable receives the report,
// or a message is printed and the formatting tool "crashfmt" runs on it, or
// the user is told how to report it. When a tool that ran fails and leaves the
// report in its file (crashrep that cannot save it, say), the user is told
// how to report it all the same, by the file's name. So is he when a tool
// does not end in time (10 s, or 2 s after a termination signal came): it is
// then stopped, and the report kept.
//
// Crashes are fault signals delivered through the unhandled-exception filter
// of gen_crash_signal.h; selfstack_report_error writes the same kind of
// report for an error without crashing. Either report is written on the
// stack that gen_crash_signal.h sets aside for fault handling, whatever
// stack the thread had, and a fault signal that another process sends
// meanwhile ends neither: the report is finished, handed over and named, and
// a crash's process ends with 1 all the same.
//
// Report layout:
//   <troubleinfo version="1">
//   <signal><signo>NAME or decimal code</signo><addr>0x%016x</addr>
//     [<access>read|write</access><addr>0x%016x</addr>]              (a fault)
//     [<sent><pid>N</pid></sent> or <sent/>]   (sent by another process, N when known)
//   </signal>                                                        (crash)
//   <rnepath>dump directory</rnepath>                                (crash)
//   <error>text</error>                                    (reported error)
//   <stacktrace> <frame><addr>0x%016x</addr></frame>... </stacktrace>
//     or <nostacktrace/>
//   [<loadedmodules> <module><name>..</name><start>..</start><size>..</size></module>... </loadedmodules>]
//   [<cmdlog> <cmd>..</cmd>... </cmdlog>]
//   <prog>..</prog><feature>..</feature><host>68</host><version>N</version>
//   <rundir>..</rundir> <builddir>..</builddir> <what>..</what> <timeslot slot="n">v</timeslot>...
//   </troubleinfo>
// Texts are escaped for XML ('&', '<', '>', '"').
#pragma once

#include "base/gen_crash_signal.h"
#include "base/gen_types.h"

extern "C" {

// Arming: selfstack_catch_signal for SIGILL, SIGFPE (when include_fpe) and
// SIGSEGV.
void selfstack_catch_signals(bool include_fpe);
// Prepares the report values, resets the signal's own handler to the default
// (so that the fault reaches the filter; this removes the event dumps'
// handler) and installs selfstack_write_troubleinfo as the unhandled-exception
// filter the first time.
void selfstack_catch_signal(int signo);

void selfstack_set_auto_report(bool on);           // true at start
void selfstack_set_report_after_message(bool on);  // false at start
void selfstack_set_feature(int feature);           // -100 (none) at start
bool selfstack_get_auto_report(void);
bool selfstack_get_report_after_message(void);
int selfstack_get_feature(void);

// Called with the signal number after a crash report, before the exit.
typedef void (*selfstack_signal_fn)(int signo);
void selfstack_set_signal_callback(selfstack_signal_fn callback);

// The command-log provider: fills commands (up to capacity, 300) with the
// most recent commands and sets *count. Higher layers set it; nothing in this
// library does.
typedef void (*selfstack_cmdlog_fn)(int* count, const char** commands, int capacity);
void selfstack_set_cmdlog_callback(selfstack_cmdlog_fn callback);

// feature: the feature number; mode 2 and 3 switch auto-report off, mode 3
// reports after a message. Then arms, in mode 0 only when the crash-report
// tool is there.
void selfstack_configure(int feature, int mode);

// Prepares, once: the report file (a temporary name with extension "xml",
// created there and then, fresh, mode 0600, its descriptor kept for the
// handler), the crash-report command "{crashrep} --delete {report}" and, when
// crashfmt and the program's symbol file "{program}.dnm" are there, the
// formatter command "{crashfmt} --stderr --noxml {report} {program}". Without
// crashrep, or when no report file can be made, there is neither a report
// file nor a command. Runs nothing. A report file that holds no report is
// removed at exit; one that received a reported error's report is left to
// the tools or the user, and the next report gets a new file.
void selfstack_run_crashrep(void);
// The prepared values (null when absent).
const char* selfstack_report_file(void);
const char* selfstack_crashrep_command(void);
const char* selfstack_formatter_command(void);

// Prepares; 3 when the crash-report command exists, else 2.
int selfstack_tools_available(void);
// The crash-report tool exists (cached).
bool selfstack_crashrep_present(void);
// New paths {program directory}/crashrep and {program directory}/crashfmt
// when they exist, else null.
char* selfstack_crashrep_path(void);
char* selfstack_crashfmt_path(void);

// The unhandled-exception filter that writes the report into the report
// file (standard error without one; a report that does not reach the file
// whole goes to standard error after all). A crash ends the process through
// gen_crash_exit with 1 (no exit handlers); a reported error resumes with
// the result register set to 1 (GEN_EXC_CONTINUE_EXECUTION), after handing
// the report to the crash-report tool when auto-report is on (the rest is
// selfstack_report_error's).
long selfstack_write_troubleinfo(gen_exception_pointers* pointers);
// Writes a report with an error element instead of a signal, runs the tools
// and returns. Termination signals wait until the report is written and
// handed to the crash-report tool (within the limits above); the messages
// and the formatting tool follow without holding them (through gen_error).
// While another thread's report does not end (GEN_CRASH_FAULT_WAIT_MS) no
// report is written: only "An internal error has occurred." is said.
void selfstack_report_error(const char* text);
// Runs or names the tools after a report (see the file comment).
void selfstack_run_tools(void);

// The 22 named exception codes give their names ("EXCEPTION_ACCESS_VIOLATION"
// ...); other codes give null.
const char* selfstack_exception_name(u32 code);
// The signal of an exception code: access violation 11, illegal and
// privileged instruction 4, the seven floating-point exceptions 8, else 0.
int selfstack_signal_of_exception(u32 code);

// Stack walks. There is no debug-help library: the walk is the unwinder's
// from the context's instruction pointer on, as raw addresses. Every read
// of the walk is guarded (gen_crash_guarded): a fault ends the walk with
// the frames it reached. The context's instruction pointer is the first
// frame. When the unwinder cannot get past it: a pc whose code cannot be
// read (a call to a bad address) is followed by the return address that the
// call left (top of the stack, or link register) when it lies in executable
// code after a call instruction, and the unwinder goes on from that caller;
// failing that, the frame-pointer chain from the context's frame pointer is
// taken while each step holds (such a return address, a frame further up
// the stack). Nothing else is guessed.
typedef void (*selfstack_start_fn)(bool ok, void* user);
typedef void (*selfstack_frame_fn)(u64 pc, void* user);
typedef void (*selfstack_end_fn)(void* user);
typedef void (*selfstack_diag_fn)(const char* text, void* user);
struct selfstack_callbacks {
    selfstack_start_fn on_start;
    selfstack_frame_fn on_frame;
    selfstack_end_fn on_end;
    selfstack_diag_fn on_diag;  // only while MoreSelfStackDiagnostics is on
};
// on_start(true), on_frame for at most max_frames frames from the context's
// instruction pointer on, on_end; on_start(false) alone when no walk is
// possible. Every callback may be null.
void selfstack_walk(const gen_exception_context* context, int max_frames, const selfstack_callbacks* callbacks,
                    void* user);
// The walk from the caller of selfstack_walk_here.
void selfstack_walk_here(int max_frames, const selfstack_callbacks* callbacks, void* user);

// Logs text on an event-log channel with the call stack appended, one
// "\n0x%I64x" per frame from the caller of this function on, after skip
// further frames, at most max_frames of them. While the skip counter is above 0 the
// text is logged without a stack and the counter counts down.
void selfstack_log_with_stack(const char* channel, const char* text, int skip, int max_frames);
void selfstack_skip_stack_logs(int n);

}  // extern "C"
