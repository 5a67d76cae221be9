// Event dumps: the calling thread's event log written to ".rne" files on
// failures, at exit and (with TWK_RNE_DUMP_PATH set) at the end of threads.
//
// This module sits below almost everything (the assertion path calls it), so
// the dump itself, which also runs inside crash handlers, uses only system
// calls; the set-up takes the temporary directory and the user name from the
// library's getters.

#include "base/rnedump.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_mem.h"
#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_msg.h"
#include "base/gen_tmp.h"
#include "base/gen_walk.h"
#include "base/kitel.h"

namespace {

bool g_init_done = false;
char* g_dump_dir = nullptr;      // from TWK_RNE_DUMP_PATH, absolute
char* g_fallback_dir = nullptr;  // under the temporary directory

// The marker channel: the bytes 0x01 to 0x0F.
const char kMarkerChannel[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};

std::string absolute(const char* path) {
    if (path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string out = cwd;
    if (out.empty() || out.back() != '/') out += '/';
    while (path[0] == '.' && path[1] == '/') path += 2;
    if (path[0] == '.' && path[1] == 0) {
        if (out.size() > 1) out.pop_back();
        return out;
    }
    return out + path;
}

// The dump directory, made when missing (one level, 0700 and then widened
// to KITEL_DUMP_DIR_MODE less the umask) and reached by a walk of its path
// (gen_walk_dir): a directory or link that
// another user put in a shared directory under that name, on its way, or
// where a link of ours leads, is refused (EEXIST): the dumps would then go
// where they chose, now or whenever they change what lies below it. Why
// goes to walk (when given). 0, or -1 with errno. Only system calls: the
// crash handlers call it.
int make_dir(const char* dir, gen_walk_result* walk = nullptr) {
    const int fd = gen_walk_dir(dir, GEN_WALK_MAKE_LAST, KITEL_DUMP_DIR_MODE, walk);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

std::string user_name() {
    char* user = gen_get_user_name();
    std::string out = user ? user : "";
    gen_delete(user);
    return out;
}

std::string host_name() {
    char host[256];
    if (gethostname(host, sizeof host) != 0) return "localhost";
    host[sizeof host - 1] = 0;
    return host;
}

}  // namespace

void RNEDump_Init() {
    if (g_init_done) return;
    g_init_done = true;
    int saved_errno = errno;
    KITEL_LogInt32(kMarkerChannel, 1);
    const char* env = getenv("TWK_RNE_DUMP_PATH");
    if (env && *env) {
        std::string dir = absolute(env);
        g_dump_dir = strdup(dir.c_str());
        // Child processes inherit the absolute form.
        setenv("TWK_RNE_DUMP_PATH", g_dump_dir, 1);
        gen_walk_result walk;
        if (make_dir(g_dump_dir, &walk) == 0) {
            RNEDump_InstallHandlers();
            KITEL_SetDumpDirectory(g_dump_dir);
            atexit(RNEDump_DumpIfEnabled);
        } else if (walk.refused) {
            char why[sizeof walk.level + 128];
            gen_walk_explain(&walk, why, sizeof why);
            gen_warning("The event-log dump directory %s is not used: %s", g_dump_dir, why);
        }
    } else {
        const char* tmp = gen_tmpdir_hook(nullptr);
        if (!tmp) {
            errno = saved_errno;
            return;
        }
        std::string base = tmp;
        if (base.size() > 1 && base.back() == '/') base.pop_back();
        char name[1024];
        snprintf(name, sizeof name, "TWK_RNE_%s_%s_%d", host_name().c_str(), user_name().c_str(),
                 static_cast<int>(getpid()));
        base += '/';
        base += name;
        for (int n = 0; n < 10000; ++n) {
            char path[4352];
            snprintf(path, sizeof path, "%s_%04d", base.c_str(), n);
            if (access(path, F_OK) != 0) {
                g_fallback_dir = strdup(path);
                break;
            }
        }
    }
    errno = saved_errno;
}

int RNEDump_DoOnAbortDump(char** dir_out, const char* what) {
    if (dir_out) *dir_out = nullptr;
    int saved_errno = errno;
    const char* prog = gen_getprogname();
    char* dir = g_dump_dir ? g_dump_dir : g_fallback_dir;
    if (!dir) return -1;
    // The fallback directory has a predictable name in a shared directory:
    // it is made private, and one that someone else made is not used. Both
    // are reached by a walk of their path, which refuses another user's
    // level on the way.
    int rc = dir == g_dump_dir ? make_dir(dir) : gen_mkdir_private(dir);
    if (rc != 0) {
        errno = saved_errno;
        return rc;
    }
    KITEL_LogString("rnedump", "RNEDump_DoOnAbortDump: about to call KITEL_DumpAllRNEFiles");
    if (what) KITEL_LogString("rnedump", what);
    KITEL_DumpAllRNEFiles(dir);
    // Formatted on the stack and written straight to the descriptor: this
    // also runs inside crash handlers, where stdio's locks and buffers may be
    // in any state, and termination signals wait meanwhile: a standard error
    // that takes nothing is not waited for long.
    char notice[8192];
    rc = snprintf(notice, sizeof notice, "Program \"%s\" has %s. RNE logs of this event are in %s\n",
                  prog ? prog : "N/A", what ? what : "encountered an error", dir);
    if (rc > 0) {
        size_t len = static_cast<size_t>(rc) < sizeof notice ? static_cast<size_t>(rc) : sizeof notice - 1;
        gen_crash_write_stderr(notice, len);
    }
    if (dir_out) *dir_out = dir;
    errno = saved_errno;
    return rc;
}

void RNEDump_DumpIfEnabled() {
    if (!g_dump_dir) return;
    KITEL_LogString("rnedump", "RNEDump_DumpIfEnabled: about to call KITEL_DumpAllRNEFiles");
    KITEL_DumpAllRNEFiles(g_dump_dir);
}

const char* RNEDump_DumpDirectory() { return g_dump_dir; }
const char* RNEDump_FallbackDirectory() { return g_fallback_dir; }

void RNEDump_InstallHandlers() {
    gen_crash_set_signal(SIGILL, RNEDump_SignalHandler);
    gen_crash_set_signal(SIGFPE, RNEDump_SignalHandler);
    gen_crash_set_signal(SIGSEGV, RNEDump_SignalHandler);
    gen_set_unhandled_exception_filter(RNEDump_UnhandledExceptionFilter);
}

GEN_CRASH_HANDLER void RNEDump_SignalHandler(int signo) {
    KITEL_LogUInt64("rnedump_abort_signal", static_cast<u64>(signo));
    RNEDump_DoOnAbortDump(nullptr, "aborted");
    // Inside a signal handler: no exit handlers, stdio or allocation.
    gen_crash_exit(1);
}

long RNEDump_UnhandledExceptionFilter(gen_exception_pointers* pointers) {
    if (pointers && pointers->record) {
        const gen_exception_record* r = pointers->record;
        KITEL_LogUInt64("EXCEPTION_RECORD__ExceptionCode", r->code);
        KITEL_LogUInt64("EXCEPTION_RECORD__ExceptionFlags", r->flags);
        KITEL_LogInt64("EXCEPTION_RECORD__ExceptionAddress", r->address);
        u32 count = r->parameter_count < 15 ? r->parameter_count : 15;
        for (u32 i = 0; i < count; ++i) KITEL_LogInt64("EXCEPTION_RECORD__ExceptionParameters", r->parameters[i]);
    }
    if (pointers && pointers->context) {
        const gen_exception_context* c = pointers->context;
        KITEL_LogInt64("CONTEXT_RECORD__Rip", c->rip);
        KITEL_LogInt64("CONTEXT_RECORD__LastBranchToRip", c->last_branch_to_rip);
        KITEL_LogInt64("CONTEXT_RECORD__LastBranchFromRip", c->last_branch_from_rip);
        KITEL_LogInt64("CONTEXT_RECORD__LastExceptionToRip", c->last_exception_to_rip);
        KITEL_LogInt64("CONTEXT_RECORD__LastExceptionFromRip", c->last_exception_from_rip);
    }
    RNEDump_DoOnAbortDump(nullptr, "caught an unhandled signal");
    return GEN_EXC_EXECUTE_HANDLER;
}
