// Fatal signals delivered as exceptions: one dispatcher per fault signal on an
// alternate stack, the per-signal handlers, the unhandled-exception filter
// and the translation of a signal into an exception record and context.
//
// Everything the dispatcher touches is a lock-free atomic or on its own
// stack; it allocates nothing, and while the hooks run the thread gets no
// new event log (which would take a mutex and allocate).

#include "base/gen_crash_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/kitel.h"

#if GEN_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

// gen_crash_switch_stack(fn, arg, top): calls fn(arg) with the stack pointer
// at top (aligned to 16) and returns to the caller's stack. Its unwind
// information leads from fn back to its caller, so that a stack walk from
// inside fn still reaches the frames (and a signal's context) it left.
extern "C" void gen_crash_switch_stack(void (*fn)(void*), void* arg, void* top);
#if defined(__x86_64__)
#define GEN_CRASH_HAS_STACK_SWITCH 1
__asm__(R"(
    .text
    .p2align 4
    .type gen_crash_switch_stack, @function
gen_crash_switch_stack:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    mov %rdx, %rsp
    mov %rdi, %rax
    mov %rsi, %rdi
    call *%rax
    mov %rbp, %rsp
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size gen_crash_switch_stack, .-gen_crash_switch_stack
)");
#elif defined(__aarch64__)
#define GEN_CRASH_HAS_STACK_SWITCH 1
__asm__(R"(
    .text
    .p2align 2
    .type gen_crash_switch_stack, %function
gen_crash_switch_stack:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    mov sp, x2
    mov x3, x0
    mov x0, x1
    blr x3
    mov sp, x29
    .cfi_def_cfa_register sp
    ldp x29, x30, [sp], #16
    .cfi_def_cfa_offset 0
    .cfi_restore x29
    .cfi_restore x30
    ret
    .cfi_endproc
    .size gen_crash_switch_stack, .-gen_crash_switch_stack
)");
#else
#define GEN_CRASH_HAS_STACK_SWITCH 0
#endif

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The signals whose handler removes what the process leaves behind and ends
// it (twk_shm_remove_on_signals): held off while a report is written.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kMaxSignal = 65;
constexpr size_t kAltStackSize = 256 * 1024;

std::atomic<gen_exception_filter_t> g_filter{nullptr};
std::atomic<gen_crash_signal_fn> g_handlers[kMaxSignal];
std::atomic<bool> g_installed[kMaxSignal];
// Each fault signal's action before the dispatcher took it.
struct sigaction g_before[kMaxSignal];
// The thread that is handling a fault, writing a report or running the
// termination cleanups (0: none). One at a time: the others wait.
std::atomic<long> g_owner{0};
// When a termination signal began to wait for the owner (0: none).
std::atomic<i64> g_termination_since{0};
// Standard error took nothing for GEN_CRASH_STDERR_WAIT_MS: later writes
// do not wait for it.
std::atomic<bool> g_stderr_stuck{false};

// The innermost gen_crash_guarded of the thread that is running, or null:
// a fault signal on the thread jumps back to it.
thread_local sigjmp_buf* t_guard = nullptr;
// The signals that a process sent to the thread while it ran guarded (the
// fault signals are unblocked there), one of each fault signal as the kernel
// keeps them: no fault of the guarded call, they are sent again, with their
// senders, once the guard has ended. A zero signal number: none.
thread_local siginfo_t t_deferred[std::size(kFaultSignals)];

long this_thread() { return static_cast<long>(syscall(SYS_gettid)); }

void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

enum class Claim { kClaimed, kMine, kTimedOut };

// Makes the calling thread the owner, waiting while another thread is, until
// limit (gen_crash_clock_ms). The owner mostly ends the process; when it
// goes on instead (a handler that returns, a reported error), the next
// waiting thread takes over. kMine when the calling thread is the owner
// already. Only async-signal-safe calls.
Claim claim_owner(long me, i64 limit) {
    for (;;) {
        long expected = 0;
        if (g_owner.compare_exchange_strong(expected, me)) return Claim::kClaimed;
        if (expected == me) return Claim::kMine;
        if (gen_crash_clock_ms() >= limit) return Claim::kTimedOut;
        pause_ms(1);
    }
}
// The alternate stack a thread was given; a thread other than the main one
// releases it when it ends, so that threads that come and go leave no
// stacks behind, and puts back the (smaller) one it had before, which its
// owner (a sanitizer's thread set-up, say) releases in turn. The release is
// a pthread key's destructor, not a thread_local object's: registering the
// latter allocates, and glibc ends the process when that fails (as under a
// tight address-space limit), where a key only makes the set-up fail.
struct AltStack {
    void* mem = nullptr;
    bool ready = false;
    stack_t previous = {};
};
thread_local AltStack t_altstack;
pthread_key_t g_altstack_key;
bool g_altstack_key_made = false;
pthread_once_t g_altstack_key_once = PTHREAD_ONCE_INIT;

void release_altstack(void* stack) {
    AltStack& mine = *static_cast<AltStack*>(stack);
    if (!mine.mem || this_thread() == getpid()) return;
    if (sigaltstack(&mine.previous, nullptr) == 0) munmap(mine.mem, kAltStackSize);
    mine = AltStack();
}

void make_altstack_key() { g_altstack_key_made = pthread_key_create(&g_altstack_key, release_altstack) == 0; }
constexpr int kMaxCleanups = 8;
std::atomic<void (*)(void)> g_cleanups[kMaxCleanups];
std::atomic<int> g_cleanup_when[kMaxCleanups];  // GEN_CLEANUP_ON_* of the slot's function

// The registered names: blocks of entries, each block made (outside any
// handler) when every entry of the blocks before is in use, and put at the
// head of the list whole; blocks are never freed, so a handler can walk the
// list at any moment. An entry's state says who may touch it: a thread that
// takes it from kHeld (with a compare-and-swap) is the only one to remove or
// let go of its name.
constexpr int kNamesPerBlock = 64;
enum : int { kNameFree, kNameFilling, kNameHeld, kNameTaken };

struct NameBlock;

}  // namespace

struct gen_cleanup_name {
    std::atomic<int> state;
    pid_t pid;  // the process that registered it
    gen_cleanup_name_kind kind;
    char* name;
    // A file or directory: the directory that holds it (a descriptor of the
    // entry's own) and the identity of what was made under the name.
    int dir_fd;
    dev_t dev;
    ino_t ino;
};

namespace {

struct NameBlock {
    gen_cleanup_name entries[kNamesPerBlock];
    NameBlock* next;  // set before the block is put in the list
};
std::atomic<NameBlock*> g_name_blocks{nullptr};
std::atomic<bool> g_names_exit_registered{false};

gen_cleanup_name* claim_free_name() {
    for (NameBlock* b = g_name_blocks.load(); b; b = b->next)
        for (gen_cleanup_name& e : b->entries) {
            int expected = kNameFree;
            if (e.state.compare_exchange_strong(expected, kNameFilling)) return &e;
        }
    return nullptr;
}

// Removes the name of e, which the caller has taken; only system calls. A
// file or directory goes only while its name still leads to what was made.
void remove_entry_name(const gen_cleanup_name& e) {
    struct stat st;
    const bool still_made = (e.kind == GEN_NAME_FILE || e.kind == GEN_NAME_DIR) &&
                            fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == e.dev &&
                            st.st_ino == e.ino;
    switch (e.kind) {
        case GEN_NAME_FILE:
            if (still_made) unlinkat(e.dir_fd, e.name, 0);
            break;
        case GEN_NAME_DIR:
            if (still_made) unlinkat(e.dir_fd, e.name, AT_REMOVEDIR);
            break;
        case GEN_NAME_SHM:
        case GEN_NAME_SHM_MARKED: {
            shm_unlink(e.name);
            if (e.kind != GEN_NAME_SHM_MARKED) break;
            static const char kMark[] = ".owner";
            char mark[256];
            const size_t n = strnlen(e.name, sizeof mark - sizeof kMark);
            memcpy(mark, e.name, n);
            memcpy(mark + n, kMark, sizeof kMark);
            shm_unlink(mark);
            break;
        }
    }
}

// Removes the name of e when this process holds it; only system calls.
void remove_name(gen_cleanup_name& e, pid_t self, bool dirs) {
    if (e.state.load() != kNameHeld || e.pid != self || (e.kind == GEN_NAME_DIR) != dirs) return;
    int expected = kNameHeld;
    if (!e.state.compare_exchange_strong(expected, kNameTaken)) return;
    // The name's copy stays allocated: a handler frees nothing.
    remove_entry_name(e);
}

void remove_names_at_exit() { gen_cleanup_remove_names(); }

// Runs, once, the cleanups whose mask has a bit of when; the registered
// names go first.
void run_cleanups(int when) {
    gen_cleanup_remove_names();
    for (int i = 0; i < kMaxCleanups; ++i) {
        if (!(g_cleanup_when[i].load() & when)) continue;
        if (void (*fn)(void) = g_cleanups[i].exchange(nullptr)) fn();
    }
}


// Ends the process by the signal's default action (core dump and all),
// after the crash cleanups.
[[noreturn]] GEN_CRASH_HANDLER void die_by_default(int signo) {
    run_cleanups(GEN_CLEANUP_ON_CRASH);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    raise(signo);  // pending while the handler blocks it
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + signo);
}

// Writes the registers a filter may have changed back into the signal's context.
void apply_context(const gen_exception_context* c, void* uc) {
    if (!c || !uc) return;
#if defined(__x86_64__)
    mcontext_t& m = static_cast<ucontext_t*>(uc)->uc_mcontext;
    m.gregs[REG_RIP] = static_cast<greg_t>(c->rip);
    m.gregs[REG_RSP] = static_cast<greg_t>(c->rsp);
    m.gregs[REG_RBP] = static_cast<greg_t>(c->rbp);
    m.gregs[REG_RAX] = static_cast<greg_t>(c->rax);
#elif defined(__aarch64__)
    mcontext_t& m = static_cast<ucontext_t*>(uc)->uc_mcontext;
    m.pc = c->rip;
    m.sp = c->rsp;
    m.regs[29] = c->rbp;
    m.regs[0] = c->rax;
#endif
}

// The action a fault signal had before the dispatcher, when that was a
// handler; null for the default action or none.
const struct sigaction* handler_before(int signo) {
    if (signo <= 0 || signo >= kMaxSignal) return nullptr;
    const struct sigaction& before = g_before[signo];
    if (before.sa_flags & SA_SIGINFO) return before.sa_sigaction ? &before : nullptr;
    return before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN ? &before : nullptr;
}

#if GEN_CRASH_HAS_STACK_SWITCH
// The fault-handling stack: its lowest usable byte (an unmapped guard page
// lies below), or null when it could not be made. Made once, when the
// dispatcher is armed; only the owner runs on it.
std::atomic<char*> g_handling_stack{nullptr};
// Several times what the deepest report takes (some 40 KiB in any build),
// so that larger signal frames and other unwinders still find room; a
// multiple of every page size (4, 16 or 64 KiB).
constexpr size_t kHandlingStackSize = 256 * 1024;
// The guard page's size: the system's page size (16 or 64 KiB on some
// AArch64 systems, where a guard of 4 KiB would leave the stack's bottom
// unaligned and the stack unmade). Set before g_handling_stack.
size_t g_guard_size = 0;

void make_handling_stack() {
    static std::atomic<bool> made{false};
    if (made.exchange(true)) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || kHandlingStackSize % static_cast<size_t>(page) != 0) return;
    const size_t guard = static_cast<size_t>(page);
    // Address space only: its pages are taken as a handling reaches them.
    void* mem = mmap(nullptr, kHandlingStackSize + guard, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    char* base = static_cast<char*>(mem) + guard;
    if (mprotect(base, kHandlingStackSize, PROT_READ | PROT_WRITE) != 0) {
        munmap(mem, kHandlingStackSize + guard);
        return;
    }
    g_guard_size = guard;
    g_handling_stack.store(base);
}

bool on_handling_stack(const char* base) {
    const char* sp = static_cast<const char*>(__builtin_frame_address(0));
    return sp >= base && sp < base + kHandlingStackSize;
}

// What runs on the handling stack, and the sanitizer's view of the stack
// it left (an address-sanitizer build is told of both switches, so that it
// neither reports the other stack's frames nor clears the wrong one).
struct Switched {
    void (*fn)(void*);
    void* arg;
    char* base;
    const void* left_bottom;
    size_t left_size;
    sigset_t mask;  // the signal mask to put back once the stack is the alternate one
};

GEN_CRASH_HANDLER void on_the_handling_stack(void* arg) {
    Switched& s = *static_cast<Switched*>(arg);
#if GEN_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(nullptr, &s.left_bottom, &s.left_size);
#endif
    // The thread's alternate stack while fn runs: a fault here gets its
    // frame below the frames of fn, not at the top of a stack that holds
    // the first fault's frame. The guard page counts as part of it: a fault
    // there (the stack run out) is then no entry onto the alternate stack,
    // which the kernel would begin at its top, over the frames of fn; it
    // finds no room below and ends the process instead.
    stack_t own;
    memset(&own, 0, sizeof own);
    own.ss_sp = s.base - g_guard_size;
    own.ss_size = g_guard_size + kHandlingStackSize;
    sigaltstack(&own, nullptr);
    pthread_sigmask(SIG_SETMASK, &s.mask, nullptr);
    s.fn(s.arg);
#if GEN_ADDRESS_SANITIZER
    __sanitizer_start_switch_fiber(nullptr, s.left_bottom, s.left_size);
#endif
}

// Runs fn(arg) on the handling stack; the caller is the owner. In place
// when it is there already or the stack could not be made.
GEN_CRASH_HANDLER void run_on_handling_stack(void (*fn)(void*), void* arg) {
    char* const base = g_handling_stack.load();
    stack_t before;
    if (!base || on_handling_stack(base) || sigaltstack(nullptr, &before) != 0) {
        fn(arg);
        return;
    }
    // Every signal is held until the handling stack is the alternate one:
    // until then a signal whose handler runs on the alternate stack (a
    // profiler's, a library's, a fault signal sent meanwhile) would begin
    // its frame at the top of the thread's alternate stack, over the frame
    // of the fault being handled and the frames that lead here.
    Switched s = {fn, arg, base, nullptr, 0, {}};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &s.mask);
#if GEN_ADDRESS_SANITIZER
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, base, kHandlingStackSize);
#endif
    gen_crash_switch_stack(on_the_handling_stack, &s, base + kHandlingStackSize);
#if GEN_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    // Back on the thread's own stack (no longer on the handling one, so the
    // change is allowed): its alternate stack as it was.
    if (!(before.ss_flags & SS_DISABLE)) before.ss_flags = 0;
    sigaltstack(&before, nullptr);
}
#else
// No switch for this processor: the handling runs where the signal came.
void make_handling_stack() {}
void run_on_handling_stack(void (*fn)(void*), void* arg) { fn(arg); }
#endif

// A fault being handled, and what follows once its handling returns.
struct Fault {
    int signo;
    siginfo_t* info;
    void* uc;
    // The signal's handler from before the dispatcher takes it now.
    const struct sigaction* before;
};

// The handling proper, on the handling stack: the per-signal handler, the
// filter, or the end of the process. Returns when execution goes on.
GEN_CRASH_HANDLER void handle_fault(void* arg) {
    Fault& f = *static_cast<Fault*>(arg);
    const int signo = f.signo;
    gen_crash_signal_fn handler = nullptr;
    if (signo > 0 && signo < kMaxSignal) handler = g_handlers[signo].exchange(nullptr);
    if (handler) {
        // As the runtime does: the handler is reset to the default before it
        // runs; when it returns, execution goes on (a repeated hardware fault
        // then reaches the filter).
        handler(signo);
        return;
    }
    gen_exception_filter_t filter = g_filter.load();
    if (filter) {
        gen_exception_record record;
        gen_exception_context context;
        gen_exception_from_signal(signo, f.info, f.uc, &record, &context);
        gen_exception_pointers pointers = {&record, &context, signo};
        if (filter(&pointers) == GEN_EXC_CONTINUE_EXECUTION) {
            apply_context(&context, f.uc);
            return;
        }
    } else if (const struct sigaction* before = handler_before(signo)) {
        // No report takes the fault, and the signal had a handler of its own
        // before (a sanitizer's, say): after the crash cleanups that handler
        // takes it (back on the thread's stack), and the signal is its own
        // from now on, as it would have been without the dispatcher.
        run_cleanups(GEN_CLEANUP_ON_CRASH);
        g_installed[signo].store(false);
        sigaction(signo, before, nullptr);
        f.before = before;
        return;
    }
    die_by_default(signo);
}

GEN_CRASH_HANDLER void dispatch(int signo, siginfo_t* info, void* uc) {
    // A fault inside a guarded call ends that call (gen_crash_guarded). An
    // address-sanitizer build's siglongjmp first clears the stack's shadow
    // of the frames it leaves (which may allocate: a fault in the walk
    // after a crash inside the allocator could then wait on its lock).
    if (sigjmp_buf* guard = t_guard) {
        // Only the process's own doing ends the call: a fault (si_code above
        // 0: the kernel's), or a signal it raised (abort in the unwinder,
        // say). A signal another process sent (kill, sigqueue) waits for the
        // guard's end instead of being lost in it.
        if (!info || info->si_code > 0 || info->si_pid == getpid()) {
            t_guard = nullptr;
            siglongjmp(*guard, 1);
        }
        for (size_t i = 0; i < std::size(kFaultSignals); ++i)
            if (kFaultSignals[i] == signo && t_deferred[i].si_signo == 0) t_deferred[i] = *info;
        return;
    }
    int saved_errno = errno;
    // SIGTERM, SIGINT and SIGHUP are blocked from here on (the handler's
    // mask): the report is written whole, and the cleanups still run when
    // the report ends the process (gen_crash_exit).
    // A fault inside the handling of a fault gives up at once. Another
    // thread's fault, or a termination signal taken by another thread,
    // waits; the first handler mostly ends the process, and when it has not
    // in time (it is stuck), this fault does.
    switch (claim_owner(this_thread(), gen_crash_clock_ms() + GEN_CRASH_FAULT_WAIT_MS)) {
        case Claim::kClaimed: break;
        case Claim::kMine:
            // Sent by another process to the thread handling a fault (or
            // taken by it when the handling unblocked the signal it had
            // pending): no fault of the handling, which goes on to its end
            // (a report is finished, saved and named, and the process ends
            // as the first fault ends it).
            if (info && info->si_code <= 0 && info->si_pid != getpid()) {
                errno = saved_errno;
                return;
            }
            die_by_default(signo);
        case Claim::kTimedOut: die_by_default(signo);
    }
    // The fault may have struck inside the allocator or the event log's
    // creation of a log, with their locks held: the hooks below log only into
    // a log the thread already has.
    const bool no_new_log_before = KITEL_SetNoNewLog(true);
    Fault fault = {signo, info, uc, nullptr};
    run_on_handling_stack(handle_fault, &fault);
    KITEL_SetNoNewLog(no_new_log_before);
    g_owner.store(0);
    errno = saved_errno;
    if (const struct sigaction* before = fault.before) {
        if (before->sa_flags & SA_SIGINFO) {
            before->sa_sigaction(signo, info, uc);
        } else {
            before->sa_handler(signo);
        }
    }
}

void install(int signo) {
    if (g_installed[signo].exchange(true)) return;
    gen_crash_thread_altstack();
    make_handling_stack();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kTerminationSignals) sigaddset(&sa.sa_mask, s);
    sigaction(signo, &sa, &g_before[signo]);
}

u32 fpe_code(int si_code) {
    switch (si_code) {
        case FPE_INTDIV: return GEN_EXC_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return GEN_EXC_INT_OVERFLOW;
        case FPE_FLTDIV: return GEN_EXC_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return GEN_EXC_FLT_OVERFLOW;
        case FPE_FLTUND: return GEN_EXC_FLT_UNDERFLOW;
        case FPE_FLTRES: return GEN_EXC_FLT_INEXACT_RESULT;
        case FPE_FLTSUB: return GEN_EXC_ARRAY_BOUNDS_EXCEEDED;
        default: return GEN_EXC_FLT_INVALID_OPERATION;
    }
}

}  // namespace

bool gen_crash_is_fault_signal(int signo) {
    for (int s : kFaultSignals)
        if (s == signo) return true;
    return false;
}

gen_exception_filter_t gen_set_unhandled_exception_filter(gen_exception_filter_t filter) {
    gen_exception_filter_t old = g_filter.exchange(filter);
    for (int s : kFaultSignals) install(s);
    return old;
}

gen_exception_filter_t gen_get_unhandled_exception_filter(void) { return g_filter.load(); }

gen_crash_signal_fn gen_crash_set_signal(int signo, gen_crash_signal_fn handler) {
    if (!gen_crash_is_fault_signal(signo)) return nullptr;
    gen_crash_signal_fn old = g_handlers[signo].exchange(handler);
    if (handler) install(signo);
    return old;
}

bool gen_crash_add_cleanup(void (*fn)(void), int when) {
    if (!fn) return false;
    for (int i = 0; i < kMaxCleanups; ++i) {
        void (*expected)(void) = nullptr;
        if (g_cleanups[i].compare_exchange_strong(expected, fn)) {
            g_cleanup_when[i].store(when);
            return true;
        }
        if (expected == fn) {
            g_cleanup_when[i].fetch_or(when);
            return true;
        }
    }
    return false;
}

GEN_CRASH_HANDLER void gen_crash_exit(int code) {
    run_cleanups(GEN_CLEANUP_ON_CRASH);
    _exit(code);
}

void gen_crash_run_termination_cleanups(void) {
    // The registered names go at once (a crash report does not need them);
    // a report being written on another thread is then given time to finish
    // (its handler mostly ends the process, running the crash cleanups). It
    // cuts its own waits short now that this signal waits (gen_crash_wait_limit);
    // when it is stuck all the same, the cleanups below run and the signal
    // takes its course.
    gen_cleanup_remove_names();
    const i64 now = gen_crash_clock_ms();
    i64 since = 0;  // an earlier signal's moment, when one waits already
    if (g_termination_since.compare_exchange_strong(since, now)) since = now;
    const Claim claim = claim_owner(this_thread(), since + GEN_CRASH_REPORT_WAIT_MS);
    run_cleanups(GEN_CLEANUP_ON_TERMINATION);
    if (claim == Claim::kClaimed) g_owner.store(0);
    // When the process goes on (a handler installed before took the signal),
    // nothing waits any more.
    g_termination_since.store(0);
}

i64 gen_crash_clock_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

i64 gen_crash_termination_since(void) {
    const i64 since = g_termination_since.load();
    if (since != 0) return since;
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (int s : kTerminationSignals) {
        if (!sigismember(&pending, s)) continue;
        // Held off, an ignored signal stays pending, but it will end nothing.
        struct sigaction now;
        if (sigaction(s, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
        i64 expected = 0;
        const i64 seen = gen_crash_clock_ms();
        return g_termination_since.compare_exchange_strong(expected, seen) ? seen : expected;
    }
    return 0;
}

i64 gen_crash_wait_limit(i64 limit) {
    const i64 since = gen_crash_termination_since();
    if (since != 0 && since + GEN_CRASH_TERMINATION_GRACE_MS < limit) return since + GEN_CRASH_TERMINATION_GRACE_MS;
    return limit;
}

bool gen_crash_write_stderr(const void* text, size_t length) {
    const int saved_errno = errno;
    // SIGPIPE held off for the write; one that the write raised is taken
    // back, so that a reader that has gone fails the write, and nothing else.
    sigset_t pipe_set, previous, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    const char* p = static_cast<const char*>(text);
    bool broken_pipe = false;
    // A wait that ran out before: what standard error takes at once goes.
    i64 limit = g_stderr_stuck.load() ? 0 : gen_crash_clock_ms() + GEN_CRASH_STDERR_WAIT_MS;
    while (length > 0) {
        struct pollfd out = {2, POLLOUT, 0};
        const i64 left = gen_crash_wait_limit(limit) - gen_crash_clock_ms();
        // In steps, so that a termination signal held off meanwhile is seen.
        const int ready = poll(&out, 1, left > 0 ? static_cast<int>(left < 50 ? left : 50) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && left > 0) continue;
        if (ready == 0) g_stderr_stuck.store(true);
        if (ready <= 0 || (out.revents & POLLNVAL)) break;
        // At most PIPE_BUF at a time: a pipe that polls writable takes that
        // much without blocking.
        const ssize_t n = write(2, p, length < PIPE_BUF ? length : PIPE_BUF);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            broken_pipe = n < 0 && errno == EPIPE;
            break;
        }
        p += n;
        length -= static_cast<size_t>(n);
        // Standard error takes again: it gets the full wait anew.
        g_stderr_stuck.store(false);
        limit = gen_crash_clock_ms() + GEN_CRASH_STDERR_WAIT_MS;
    }
    if (broken_pipe && !was_pending) {
        const struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    return length == 0;
}

gen_report_claim gen_crash_begin_report(sigset_t* saved_mask) {
    sigset_t hold;
    sigemptyset(&hold);
    for (int s : kTerminationSignals) sigaddset(&hold, s);
    pthread_sigmask(SIG_BLOCK, &hold, saved_mask);
    switch (claim_owner(this_thread(), gen_crash_clock_ms() + GEN_CRASH_FAULT_WAIT_MS)) {
        case Claim::kClaimed: return GEN_REPORT_CLAIMED;
        case Claim::kMine: return GEN_REPORT_NESTED;
        case Claim::kTimedOut: break;
    }
    return GEN_REPORT_BUSY;
}

void gen_crash_end_report(gen_report_claim claim, const sigset_t* saved_mask) {
    if (claim == GEN_REPORT_CLAIMED) g_owner.store(0);
    // A termination signal that waited is taken here.
    pthread_sigmask(SIG_SETMASK, saved_mask, nullptr);
    if (claim == GEN_REPORT_CLAIMED) g_termination_since.store(0);
}

void gen_crash_on_handling_stack(void (*fn)(void* arg), void* arg) {
    make_handling_stack();
    if (g_owner.load() == this_thread()) {
        run_on_handling_stack(fn, arg);
    } else {
        fn(arg);
    }
}

void gen_crash_catch_faults(void) {
    for (int s : kFaultSignals) install(s);
}

void gen_start_up_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}

namespace {

// Registers the copy of a name with the directory descriptor and identity
// of a file or directory (-1 and zeros for a shared-memory name).
gen_cleanup_name* add_name(const char* name, gen_cleanup_name_kind kind, int dir_fd, const struct stat* made) {
    char* copy = gen_strdup(name);
    gen_cleanup_name* e = claim_free_name();
    while (!e) {
        auto* block = static_cast<NameBlock*>(gen_new(sizeof(NameBlock)));  // zeroed: every entry free
        block->entries[0].state.store(kNameFilling);
        NameBlock* head = g_name_blocks.load();
        do {
            block->next = head;
        } while (!g_name_blocks.compare_exchange_weak(head, block));
        e = &block->entries[0];
    }
    e->pid = getpid();
    e->kind = kind;
    e->name = copy;
    e->dir_fd = dir_fd;
    e->dev = made ? made->st_dev : 0;
    e->ino = made ? made->st_ino : 0;
    e->state.store(kNameHeld);  // the fields above are set before
    if (!g_names_exit_registered.exchange(true)) atexit(remove_names_at_exit);
    return e;
}

}  // namespace

gen_cleanup_name* gen_cleanup_add_name(const char* name, gen_cleanup_name_kind kind) {
    if (!name || (kind != GEN_NAME_SHM && kind != GEN_NAME_SHM_MARKED)) return nullptr;
    return add_name(name, kind, -1, nullptr);
}

gen_cleanup_name* gen_cleanup_add_name_at(int dir_fd, const char* name, gen_cleanup_name_kind kind,
                                          const struct stat* made) {
    if (!name || !made || (kind != GEN_NAME_FILE && kind != GEN_NAME_DIR)) return nullptr;
    const int held = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return nullptr;
    return add_name(name, kind, held, made);
}

bool gen_cleanup_forget_name(gen_cleanup_name* entry) { return gen_cleanup_release_name(entry, false); }

bool gen_cleanup_release_name(gen_cleanup_name* entry, bool remove) {
    if (!entry) return false;
    int expected = kNameHeld;
    if (!entry->state.compare_exchange_strong(expected, kNameFilling)) return false;
    const int saved = errno;
    if (remove) remove_entry_name(*entry);
    if (entry->dir_fd >= 0) close(entry->dir_fd);
    errno = saved;
    entry->dir_fd = -1;
    gen_delete(entry->name);
    entry->name = nullptr;
    entry->state.store(kNameFree);
    return true;
}

bool gen_cleanup_name_held(const gen_cleanup_name* entry) {
    return entry && entry->state.load() == kNameHeld;
}

const int gen_termination_signals[3] = {SIGTERM, SIGINT, SIGHUP};

GenTerminationSignalsHeld::GenTerminationSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signo : gen_termination_signals) sigaddset(&held, signo);
    pthread_sigmask(SIG_BLOCK, &held, &m_previous);
}

GenTerminationSignalsHeld::~GenTerminationSignalsHeld() {
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = saved;
}

void gen_cleanup_remove_names(void) {
    const int saved = errno;
    const pid_t self = getpid();
    // Files first: a directory goes only once it is empty.
    for (bool dirs : {false, true})
        for (NameBlock* b = g_name_blocks.load(); b; b = b->next)
            for (gen_cleanup_name& e : b->entries) remove_name(e, self, dirs);
    errno = saved;
}

gen_crash_signal_fn gen_crash_get_signal(int signo) {
    if (!gen_crash_is_fault_signal(signo)) return nullptr;
    return g_handlers[signo].load();
}

bool gen_crash_thread_altstack(void) {
    AltStack& mine = t_altstack;
    if (mine.ready) return true;
    stack_t old;
    if (sigaltstack(nullptr, &old) != 0) {
        memset(&old, 0, sizeof old);
        old.ss_flags = SS_DISABLE;
    }
    if (!(old.ss_flags & SS_DISABLE) && old.ss_size >= kAltStackSize) {
        mine.ready = true;  // the thread has a large enough one already
        return true;
    }
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackSize);
        return false;
    }
    mine.mem = mem;
    mine.previous = old;
    if (old.ss_flags & SS_DISABLE) {
        mine.previous.ss_sp = nullptr;
        mine.previous.ss_size = 0;
    }
    // The key that releases the stack when the thread ends; without it the
    // stack is given back at once.
    pthread_once(&g_altstack_key_once, make_altstack_key);
    if (!g_altstack_key_made || pthread_setspecific(g_altstack_key, &mine) != 0) {
        if (sigaltstack(&mine.previous, nullptr) == 0) munmap(mem, kAltStackSize);
        mine = AltStack();
        return false;
    }
    mine.ready = true;
    return true;
}

void gen_crash_prepare_thread(sigset_t* blocked) {
    gen_crash_thread_altstack();
    if (blocked)
        for (int s : kFaultSignals) sigdelset(blocked, s);
}

void gen_exception_from_signal(int signo, const siginfo_t* info, void* ucontext, gen_exception_record* record,
                               gen_exception_context* context) {
    gen_exception_record r;
    gen_exception_context c;
    memset(&r, 0, sizeof r);
    memset(&c, 0, sizeof c);
    bool write = false;
    if (ucontext) {
        c.native = ucontext;
#if defined(__x86_64__)
        const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
        c.rip = static_cast<u64>(m.gregs[REG_RIP]);
        c.rsp = static_cast<u64>(m.gregs[REG_RSP]);
        c.rbp = static_cast<u64>(m.gregs[REG_RBP]);
        c.rax = static_cast<u64>(m.gregs[REG_RAX]);
        write = (m.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write access
#elif defined(__aarch64__)
        const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
        c.rip = m.pc;
        c.rsp = m.sp;
        c.rbp = m.regs[29];
        c.rax = m.regs[0];
#endif
    }
    const int si_code = info ? info->si_code : 0;
    const u64 data = info ? reinterpret_cast<u64>(info->si_addr) : 0;
    r.flags = static_cast<u32>(si_code);
    r.address = c.rip;
    // Sent by a process: si_addr is not there (its place holds the sender's
    // pid and uid), and no access of the thread failed.
    if (info && si_code <= 0) {
        r.sent = true;
        if (si_code == SI_USER || si_code == SI_QUEUE || si_code == SI_TKILL) r.sender = info->si_pid;
    }
    const u32 data_parameters = r.sent ? 0 : 2;
    switch (signo) {
        case SIGSEGV:
            // A fault just below the stack pointer is the stack running into
            // its guard page.
            if (!r.sent && c.rsp > 65536 && data >= c.rsp - 65536 && data < c.rsp + 4096) {
                r.code = GEN_EXC_STACK_OVERFLOW;
            } else {
                r.code = GEN_EXC_ACCESS_VIOLATION;
            }
            r.parameter_count = data_parameters;
            break;
        case SIGBUS:
            if (si_code == BUS_ADRALN) {
                r.code = GEN_EXC_DATATYPE_MISALIGNMENT;
            } else {
                r.code = GEN_EXC_IN_PAGE_ERROR;
                r.parameter_count = data_parameters;
            }
            break;
        case SIGFPE: r.code = fpe_code(si_code); break;
        case SIGILL:
            r.code = (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? GEN_EXC_PRIV_INSTRUCTION
                                                                     : GEN_EXC_ILLEGAL_INSTRUCTION;
            break;
        case SIGABRT: r.code = GEN_EXC_FATAL_APP_EXIT; break;
        default: r.code = 0; break;
    }
    if (r.parameter_count == 2) {
        r.parameters[0] = write ? 1 : 0;
        r.parameters[1] = data;
    }
    if (record) *record = r;
    if (context) *context = c;
}

namespace {

// The dispatcher is the one taking the signal.
bool dispatcher_takes(int signo) {
    struct sigaction now;
    return sigaction(signo, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == dispatch;
}

// The signals that a process sent while the thread ran guarded, sent again
// to the thread with their senders (the mask is the guard's caller's again:
// a signal it blocks, as inside a fault's handler, waits until it is
// unblocked).
void send_deferred_signals() {
    for (siginfo_t& deferred : t_deferred) {
        const int signo = deferred.si_signo;
        if (signo == 0) continue;
        siginfo_t info = deferred;
        deferred.si_signo = 0;
        if (syscall(SYS_rt_tgsigqueueinfo, getpid(), this_thread(), signo, &info) != 0)
            syscall(SYS_tgkill, getpid(), this_thread(), signo);
    }
}

}  // namespace

gen_guard_result gen_crash_guarded(void (*fn)(void* arg), void* arg) {
    if (!dispatcher_takes(SIGSEGV) || !dispatcher_takes(SIGBUS)) return GEN_GUARD_UNAVAILABLE;
    sigjmp_buf here;
    sigjmp_buf* const outer = t_guard;
    // The mask is saved with the jump point and put back by the jump.
    if (sigsetjmp(here, 1) != 0) {
        t_guard = outer;
        send_deferred_signals();
        return GEN_GUARD_FAULTED;
    }
    // Inside a fault's handler the fault signals are blocked: a fault would
    // then end the process whatever its handler. The guard is in place
    // before they are unblocked, and until they are blocked again, so that
    // one that was pending (sent before) is kept for after the guard too.
    sigset_t faults, before;
    sigemptyset(&faults);
    for (int s : kFaultSignals) sigaddset(&faults, s);
    t_guard = &here;
    pthread_sigmask(SIG_UNBLOCK, &faults, &before);
    fn(arg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    t_guard = outer;
    send_deferred_signals();
    return GEN_GUARD_DONE;
}

namespace {

struct MemoryRead {
    const void* from;
    void* to;
    size_t size;
};

// Byte by byte, so that no library copy (an instrumented one, say) reads it.
void copy_bytes(void* arg) {
    const MemoryRead& r = *static_cast<MemoryRead*>(arg);
    const volatile unsigned char* from = static_cast<const volatile unsigned char*>(r.from);
    unsigned char* to = static_cast<unsigned char*>(r.to);
    for (size_t i = 0; i < r.size; ++i) to[i] = from[i];
}

}  // namespace

bool gen_crash_read_memory(u64 address, void* out, size_t size) {
    if (size == 0) return true;
    if (address == 0 || address + size < address) return false;
    MemoryRead r = {reinterpret_cast<const void*>(address), out, size};
    return gen_crash_guarded(copy_bytes, &r) == GEN_GUARD_DONE;
}

__attribute__((noinline)) void gen_capture_context(gen_exception_context* context) {
    if (!context) return;
    memset(context, 0, sizeof *context);
    context->rip = reinterpret_cast<u64>(__builtin_return_address(0));
    context->rbp = reinterpret_cast<u64>(__builtin_frame_address(0));
    context->rsp = context->rbp;
}
