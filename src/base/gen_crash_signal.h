// Fatal signals delivered as exceptions.
//
// The diagnostics of this library (event dumps, the crash self-report) were
// designed around two kinds of crash hooks: the runtime's per-signal handlers
// for SIGILL, SIGFPE and SIGSEGV, and one process-wide "unhandled exception"
// filter that sees every other fault with its exception record (code,
// address, parameters) and the register context. This module provides both on
// top of POSIX signals:
//
// - One dispatcher is installed with sigaction (SA_SIGINFO, SA_ONSTACK) for
//   the fault signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. It runs on
//   an alternate signal stack (made for the thread that installs it, and for
//   any other thread that calls gen_crash_thread_altstack or
//   gen_crash_prepare_thread), so that a stack overflow can still be
//   reported.
// - A per-signal handler (gen_crash_set_signal) runs first when one is set for
//   the signal; like the runtime's, it is reset to the default before it is
//   called.
// - Otherwise the unhandled-exception filter (gen_set_unhandled_exception_filter)
//   receives the exception made from the signal (gen_exception_from_signal).
//   GEN_EXC_CONTINUE_EXECUTION resumes with the (possibly changed) context;
//   any other result, or no filter at all, ends the process by the signal's
//   default action.
// - The handling of a fault (its handler or the filter) runs on a stack of
//   its own, made when the dispatcher is armed (256 KiB above an unmapped
//   guard page), whatever alternate stack the thread has: one that a
//   library or a sanitizer made for it may be far too small for a report.
//   While it runs there, that stack (its guard page included) is the
//   thread's alternate stack, so that a second fault's frame goes below the
//   handling's own frames, never over them (a fault with no room left ends
//   the process); the thread's own is put back when the handling returns.
//   One thread at a time handles a fault, so one stack serves the process.
//   (On a processor without the switch, x86-64 and AArch64 have it, the
//   handling runs where the signal came.)
// - A second fault on the thread that is already handling one ends the
//   process by the default action at once, unless it comes inside
//   gen_crash_guarded, which it then ends; a fault on another thread waits
//   for the first handler to end the process (or to return), at most
//   GEN_CRASH_FAULT_WAIT_MS, and then ends it by its own default action.
// - A fault signal that another process sends (kill, sigqueue) to the
//   thread that is handling a fault ends nothing: it is ignored there, and
//   the handling (a report, say) goes on to its end.
// - A fault that no handler or filter takes (gen_crash_catch_faults arms
//   the dispatcher without either) ends the process by the signal's default
//   action after the crash cleanups: what it registered goes first. When
//   the signal had a handler before the dispatcher, that handler takes it
//   after the cleanups instead.
// - While a fault is handled, SIGTERM, SIGINT and SIGHUP are held off: on
//   the handling thread they stay blocked, and the termination cleanups that
//   another thread runs for them wait for the report (which ends the process
//   through gen_crash_exit, running the crash cleanups), at most
//   GEN_CRASH_REPORT_WAIT_MS from the signal's coming. Every wait of a
//   report ends earlier once a termination signal waits for it
//   (gen_crash_wait_limit), so that the signal ends the process within
//   seconds, whatever the report's tool or standard error do.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include "base/gen_types.h"

// Marks a function that runs in a fault's signal handler and ends the
// process, or calls one that does: an address-sanitizer build would first
// call its no-return hook there, which takes the allocator's lock, and the
// fault may have come while that lock was held (a termination signal or a
// crash inside malloc), which would hang the handler for good.
#define GEN_CRASH_HANDLER __attribute__((no_sanitize("address")))

extern "C" {

// Exception codes (the values of the original platform, so that reports and
// tools keep their meaning).
enum : u32 {
    GEN_EXC_ACCESS_VIOLATION = 0xC0000005u,
    GEN_EXC_DATATYPE_MISALIGNMENT = 0x80000002u,
    GEN_EXC_BREAKPOINT = 0x80000003u,
    GEN_EXC_SINGLE_STEP = 0x80000004u,
    GEN_EXC_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu,
    GEN_EXC_FLT_DENORMAL_OPERAND = 0xC000008Du,
    GEN_EXC_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
    GEN_EXC_FLT_INEXACT_RESULT = 0xC000008Fu,
    GEN_EXC_FLT_INVALID_OPERATION = 0xC0000090u,
    GEN_EXC_FLT_OVERFLOW = 0xC0000091u,
    GEN_EXC_FLT_STACK_CHECK = 0xC0000092u,
    GEN_EXC_FLT_UNDERFLOW = 0xC0000093u,
    GEN_EXC_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    GEN_EXC_INT_OVERFLOW = 0xC0000095u,
    GEN_EXC_PRIV_INSTRUCTION = 0xC0000096u,
    GEN_EXC_IN_PAGE_ERROR = 0xC0000006u,
    GEN_EXC_ILLEGAL_INSTRUCTION = 0xC000001Du,
    GEN_EXC_NONCONTINUABLE_EXCEPTION = 0xC0000025u,
    GEN_EXC_STACK_OVERFLOW = 0xC00000FDu,
    GEN_EXC_INVALID_DISPOSITION = 0xC0000026u,
    GEN_EXC_GUARD_PAGE = 0x80000001u,
    GEN_EXC_INVALID_HANDLE = 0xC0000008u,
    // abort(): an application's fatal exit (this code has no report name).
    GEN_EXC_FATAL_APP_EXIT = 0x40000015u,
};

// Filter results.
enum : long {
    GEN_EXC_CONTINUE_EXECUTION = -1,
    GEN_EXC_CONTINUE_SEARCH = 0,
    GEN_EXC_EXECUTE_HANDLER = 1,
};

// The exception made from a fault signal.
struct gen_exception_record {
    u32 code;             // one of the codes above
    u32 flags;            // the signal's si_code
    u64 address;          // where the fault happened (the instruction pointer)
    u32 parameter_count;  // access violations: 2 (write flag, data address)
    u64 parameters[15];
    // A signal that a process sent (kill, sigqueue, tgkill: si_code 0 or
    // below) rather than a fault of the thread: it has no data address
    // (parameter_count 0), and sender is the sending process, or 0 when the
    // signal does not tell it.
    bool sent;
    i32 sender;
};

// The registers a report needs. The last-branch fields have no source on
// this platform and stay 0.
struct gen_exception_context {
    u64 rip;  // instruction pointer
    u64 rsp;  // stack pointer
    u64 rbp;  // frame pointer
    u64 rax;  // first result register
    u64 last_branch_to_rip;
    u64 last_branch_from_rip;
    u64 last_exception_to_rip;
    u64 last_exception_from_rip;
    void* native;  // the signal's ucontext_t, or null
};

struct gen_exception_pointers {
    gen_exception_record* record;    // may be null
    gen_exception_context* context;  // may be null
    int signo;                       // the signal, 0 when none
};

typedef long (*gen_exception_filter_t)(gen_exception_pointers* pointers);
typedef void (*gen_crash_signal_fn)(int signo);

// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
bool gen_crash_is_fault_signal(int signo);

// Sets the unhandled-exception filter (null: none) and returns the previous
// one. Installs the dispatcher for every fault signal.
gen_exception_filter_t gen_set_unhandled_exception_filter(gen_exception_filter_t filter);
gen_exception_filter_t gen_get_unhandled_exception_filter(void);

// Sets the per-signal handler of a fault signal (null: back to the default,
// so that the filter sees the signal) and returns the previous one. Other
// signals are ignored (null is returned).
gen_crash_signal_fn gen_crash_set_signal(int signo, gen_crash_signal_fn handler);
gen_crash_signal_fn gen_crash_get_signal(int signo);

// When a cleanup below runs (a mask of these).
enum : int {
    // When a crash ends the process (gen_crash_exit).
    GEN_CLEANUP_ON_CRASH = 1,
    // When SIGTERM, SIGINT or SIGHUP ends it (gen_crash_run_termination_cleanups,
    // from the handler of twk_shm_remove_on_signals). Such a signal may come
    // at any moment: the function may rely only on what was stored before.
    GEN_CLEANUP_ON_TERMINATION = 2,
};
// Work that must still be done when a crash or a termination signal ends the
// process without exit handlers (removing names that would outlive the
// process, say). Each function must be async-signal-safe and runs at most
// once; at most 8 are kept, and one added twice is kept once (with both
// masks). False when there is no room.
bool gen_crash_add_cleanup(void (*fn)(void), int when = GEN_CLEANUP_ON_CRASH);
// Ends the process from a crash handler: runs the crash cleanups above, then
// _exit(code). No exit handlers, stdio or allocation: after heap or stdio
// damage these could deadlock or fault again.
[[noreturn]] void gen_crash_exit(int code);
// Runs the cleanups for termination signals (async-signal-safe); while a
// fault is being handled or a report written on another thread, it waits for
// that first, at most GEN_CRASH_REPORT_WAIT_MS.
void gen_crash_run_termination_cleanups(void);

// The waits around a report, in milliseconds.
enum : int {
    // The longest a termination signal waits for a report (or a crash)
    // being handled on another thread, from its coming; then its cleanups
    // run and it ends the process all the same.
    GEN_CRASH_REPORT_WAIT_MS = 5000,
    // Once a termination signal waits, the report's own waits (its tool,
    // standard error) end at the latest this long after the signal came.
    GEN_CRASH_TERMINATION_GRACE_MS = 2000,
    // The longest a fault or a reported error waits for another thread's
    // report: longer than a report takes with all of its own limits.
    GEN_CRASH_FAULT_WAIT_MS = 30000,
    // The longest standard error may take nothing before a report gives up
    // waiting for it (gen_crash_write_stderr).
    GEN_CRASH_STDERR_WAIT_MS = 2000,
};

// The monotonic clock in milliseconds (async-signal-safe).
i64 gen_crash_clock_ms(void);
// The moment (gen_crash_clock_ms) a termination signal began to wait for the
// report or crash being handled, or 0: one whose cleanups wait on another
// thread, or one held off and pending on the calling thread (counted from
// when this first sees it; an ignored one does not count).
// Async-signal-safe.
i64 gen_crash_termination_since(void);
// The end of a report's wait that would end at limit: limit, or earlier
// when a termination signal waits (GEN_CRASH_TERMINATION_GRACE_MS after it
// came). Async-signal-safe.
i64 gen_crash_wait_limit(i64 limit);
// Writes to standard error without stdio (async-signal-safe): waits while it
// takes nothing at most GEN_CRASH_STDERR_WAIT_MS (and never past
// gen_crash_wait_limit), and after such a wait ran out, later writes wait
// no more until one goes through whole. A reader that has gone raises no
// SIGPIPE. False when not all of it was written.
bool gen_crash_write_stderr(const void* text, size_t length);

// A report written outside a fault handler (a reported error): blocks
// SIGTERM, SIGINT and SIGHUP on the calling thread (the previous mask goes
// into saved_mask) and makes termination cleanups and faults on other threads
// wait until gen_crash_end_report (the former at most
// GEN_CRASH_REPORT_WAIT_MS). Waits itself while another thread handles a
// fault or a report, at most GEN_CRASH_FAULT_WAIT_MS. The result goes to
// gen_crash_end_report.
enum gen_report_claim : int {
    GEN_REPORT_CLAIMED = 0,  // the report is this thread's
    GEN_REPORT_NESTED = 1,   // the calling thread is already handling a fault
    GEN_REPORT_BUSY = 2,     // another thread's report did not end in time: write none
};
gen_report_claim gen_crash_begin_report(sigset_t* saved_mask);
void gen_crash_end_report(gen_report_claim claim, const sigset_t* saved_mask);

// Arms the fault signals without a filter or handler: a crash then runs the
// crash cleanups (the registered names go) and ends the process by the
// signal's default action, as without the dispatcher (core dump and exit
// status alike), or hands the signal on to the handler it had before (a
// sanitizer's, say), which keeps it from then on. A filter or handler set
// later takes the faults as usual.
void gen_crash_catch_faults(void);

// The program's start-up signal set-up, run once by the library start-up
// (gen_init_core) before the first file is written: SIGXFSZ is ignored, so
// that a file-size limit (RLIMIT_FSIZE) makes a write or a reservation fail
// with EFBIG, which the writer handles as the write error it is, instead of
// ending the process.
void gen_start_up_signals(void);

// The signals that end the process with the termination clean-ups:
// SIGTERM, SIGINT and SIGHUP.
extern const int gen_termination_signals[3];

// Names that must not outlive the process that made them (temporary files,
// shared-memory segments, a directory made for an output). Each crash and
// termination clean-up above removes first every name that the process
// registered here and still holds, however many; so does the exit. The
// handlers only walk storage made before (a list of blocks that registering
// grows): registering and forgetting may happen on any thread at any time.
// A forked child removes none of its parent's names.
enum gen_cleanup_name_kind : int {
    GEN_NAME_FILE = 0,        // unlinkat(2) in its directory
    GEN_NAME_SHM = 1,         // shm_unlink(3)
    GEN_NAME_SHM_MARKED = 2,  // shm_unlink(3) of the name, then of the name + ".owner"
    GEN_NAME_DIR = 3,         // unlinkat(2) AT_REMOVEDIR in its directory (only an empty one goes), after all the others
};
struct gen_cleanup_name;
// Registers a copy of name (allocated here, through gen_new), a
// shared-memory name (GEN_NAME_SHM, GEN_NAME_SHM_MARKED); a file or a
// directory is registered with gen_cleanup_add_name_at (null here). Never
// from a signal handler.
gen_cleanup_name* gen_cleanup_add_name(const char* name, gen_cleanup_name_kind kind);
// Registers the file or directory (GEN_NAME_FILE, GEN_NAME_DIR) that the
// process made as name in the directory open on dir_fd, made its identity
// (fstat of what was made). The entry holds a descriptor of that directory
// of its own (a duplicate of dir_fd, which the caller may close), and the
// clean-up removes the name there, never by a path walked again, and only
// while it still leads to what was made: whatever took the name since (a
// rename in a directory that others can write) is left. Null when the
// descriptor cannot be duplicated or the kind is no file or directory.
// Never from a signal handler.
gen_cleanup_name* gen_cleanup_add_name_at(int dir_fd, const char* name, gen_cleanup_name_kind kind,
                                          const struct stat* made);
// Lets go of a registered name without removing it: the caller removes it,
// renames it or keeps it. False when a clean-up took it first (and removed
// it): the name may be another process's by now. Null: false.
bool gen_cleanup_forget_name(gen_cleanup_name* entry);
// The same, and with remove the name is removed first, as the clean-up
// would remove it (a file or directory in its directory, only while the
// name still leads to what was made); errno is kept.
bool gen_cleanup_release_name(gen_cleanup_name* entry, bool remove);
// Whether entry is still registered: false once a clean-up took it (and
// removed its name). Null: false.
bool gen_cleanup_name_held(const gen_cleanup_name* entry);
// Removes every name this process registered and still holds
// (async-signal-safe).
void gen_cleanup_remove_names(void);

// Gives the calling thread an alternate signal stack (once per thread); false
// when none could be made. A thread other than the main one releases it when
// it ends.
bool gen_crash_thread_altstack(void);
// For a worker thread that can crash: gives it an alternate signal stack, so
// that a stack overflow there is reported too, and takes the fault signals
// out of blocked (the mask the thread is about to set, when it blocks
// signals): a fault that is blocked ends the process without any report.
void gen_crash_prepare_thread(sigset_t* blocked);

// Fills the exception record and context from a signal's siginfo_t and
// ucontext_t (either may be null).
void gen_exception_from_signal(int signo, const siginfo_t* info, void* ucontext, gen_exception_record* record,
                               gen_exception_context* context);

// Runs fn(arg) on the fault-handling stack (see above; made now when it
// was not), as the fault handling does, when the calling thread is the one
// handling a fault or writing a report (gen_crash_begin_report); fn runs
// where it is called otherwise, and also when it is on that stack already
// or the stack could not be made. Async-signal-safe.
void gen_crash_on_handling_stack(void (*fn)(void* arg), void* arg);

// Runs fn(arg) so that a fault signal on the calling thread while it runs
// ends fn instead of the process: the dispatcher, which takes the fault
// signals, jumps back here (they are unblocked meanwhile, also inside a
// fault's handler) and the signal mask is put back. For reads that may meet
// unmapped memory (a stack walk from a ruined context, say); fn must hold no
// lock that it would leave held. Guards may nest. Async-signal-safe. Only
// the process's own doing ends fn (a fault, or a signal it raised, as abort
// does); a fault signal that another process sends meanwhile is taken after
// the guard, as it would have been without it.
enum gen_guard_result : int {
    GEN_GUARD_DONE = 0,         // fn returned
    GEN_GUARD_FAULTED = 1,      // a fault ended fn
    GEN_GUARD_UNAVAILABLE = 2,  // the dispatcher does not take SIGSEGV and SIGBUS: fn did not run
};
gen_guard_result gen_crash_guarded(void (*fn)(void* arg), void* arg);
// Copies size bytes at address into out through gen_crash_guarded: false,
// with out unspecified, when they cannot all be read.
bool gen_crash_read_memory(u64 address, void* out, size_t size);

// The context of the caller: its return address as the instruction pointer,
// with the stack and frame pointers of this call.
void gen_capture_context(gen_exception_context* context);

}  // extern "C"

// Holds the termination signals off on the calling thread while it lives
// (the mask before is put back at its end, errno kept): a step that makes,
// renames or removes names is then never cut in half by their clean-up.
class GenTerminationSignalsHeld {
public:
    GenTerminationSignalsHeld();
    ~GenTerminationSignalsHeld();
    GenTerminationSignalsHeld(const GenTerminationSignalsHeld&) = delete;
    GenTerminationSignalsHeld& operator=(const GenTerminationSignalsHeld&) = delete;

private:
    sigset_t m_previous;
};
