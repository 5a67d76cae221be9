// Services of the process and the host, over POSIX.
#include "base/gen_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_textfile.h"
#include "base/gen_tmp.h"
#include "base/gen_viewpath.h"

// Handed to posix_spawn below, so the shell started by gen_run_command_flags inherits the current
// environment, including any changes made through gen_setenv.
extern char** environ;

// Read by gen_num_host_processors: only while it is on may TWK_NUM_HOST_PROCESSORS override the
// processor count.
GSWITCH_DECLARE(HostProcessorsEnvVariable, 1);

namespace {

// Written as the first line of each response file; gen_expand_response_file drops this line and
// unlinks the file after reading it.
const char kRemoveAtatfile[] = "-remove_atatfile";

// Milliseconds truncated to 32 bits, e.g. tv_sec 5 and tv_nsec 250000000 give 5250; because
// differences are taken in unsigned arithmetic, one wrap of the counter still yields the right
// elapsed time.
u32 monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u);
}

// Makes a fresh, empty temporary file and returns its name (new string), or
// null when none can be made.
char* make_temp_file_name() {
    const char* dir = gen_tmpdir_hook(nullptr);
    if (!dir) return nullptr;
    char* name = gen_sprintf_alloc("%s/twk_atat_XXXXXX", dir);
    // mkstemp replaces the XXXXXX and creates the file exclusively, so the name is reserved; the
    // file is closed and reopened by name when it is written.
    int fd = mkstemp(name);
    if (fd < 0) {
        gen_free_ptr(reinterpret_cast<void**>(&name));
        return nullptr;
    }
    close(fd);
    return name;
}

// One static buffer, overwritten by each gen_path_identity call; callers that keep an identity
// take a copy with gen_path_identity_copy.
u32 g_path_identity[3];

// Buffers of expanded response files: the arguments point into them and live
// as long as the process, so they are kept here rather than dropped.
struct RetainedBuffer {
    char* data;
    RetainedBuffer* next;
};
RetainedBuffer* g_response_buffers = nullptr;

// Nodes are pushed at the front of the list and nothing in this file frees them, so every retained
// buffer stays reachable.
void retain_buffer(char* data) {
    auto* r = static_cast<RetainedBuffer*>(gen_alloc_hooks.calloc_fn(1, sizeof(RetainedBuffer)));
    r->data = data;
    r->next = g_response_buffers;
    g_response_buffers = r;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

const char* gen_getenv(const char* name, const char* deflt) {
    if (!name) return deflt;
    const char* v = std::getenv(name);
    // An empty value counts as unset, so deflt is returned for it as well.
    return (v && *v) ? v : deflt;
}

const char* gen_getenv_nonempty(const char* name) {
    if (!name || !*name) return nullptr;
    return gen_getenv(name, nullptr);
}

// Only a whole decimal string from 1 to max is taken: with max 1000, "250" gives 250, while "0",
// "12ms" or "5000" warn and give deflt.
int gen_getenv_ms(const char* name, int deflt, int max, const char* who, const char* purpose) {
    const char* v = gen_getenv_nonempty(name);
    if (!v) return deflt;
    char* end = nullptr;
    // errno is saved and restored so that a failed strtol does not change the caller's errno.
    const int saved = errno;
    errno = 0;
    const long ms = strtol(v, &end, 10);
    const bool ok = errno == 0 && end != v && *end == '\0' && ms >= 1 && ms <= max;
    errno = saved;
    if (ok) return int(ms);
    gen_warning("Ignoring %s=\"%s\": not a number of milliseconds from 1 to %d; %s given %d ms %s.\n", name, v, max, who,
                deflt, purpose);
    return deflt;
}

bool gen_setenv(const char* name, const char* value) {
    if (!name || !*name) return false;
    // A null value removes the variable instead of setting it.
    if (!value) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

// ---------------------------------------------------------------------------
// Process
// ---------------------------------------------------------------------------

int gen_getpid(void) { return static_cast<int>(getpid()); }

namespace {

// The fields of /proc/<pid>/stat behind the command name (which sits in
// parentheses and may hold blanks), starting with the state; 0 when the file
// is missing (errno ENOENT), -1 when it cannot be read, 1 when read.
int read_proc_stat(u32 pid, char* buf, size_t size, const char** fields) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // A single read of at most size-1 bytes leaves room for the terminating NUL.
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    // The last ')' is used because the command name may itself contain ')': in "12 (a) b) S 1", it
    // is the one before " S".
    const char* close_paren = strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ') return -1;
    *fields = close_paren + 2;
    return 1;
}

}  // namespace

bool gen_process_alive(u32 pid) {
    // 0 and ids beyond the pid_t range are rejected, since kill with 0 would address the caller's
    // own process group.
    if (pid == 0 || pid > static_cast<u32>(INT32_MAX)) return false;
    // Signal 0 only tests whether the process exists; EPERM means it exists but belongs to another
    // user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;  // EPERM: someone else's
    // A zombie (ended, not yet reaped by its parent) still answers kill but
    // runs no more: its state in /proc/<pid>/stat is 'Z' (or 'X' while it is
    // being reaped).
    char buf[512];
    const char* fields = nullptr;
    int r = read_proc_stat(pid, buf, sizeof buf, &fields);
    if (r == 0) return false;  // gone meanwhile
    if (r < 0) return true;    // no /proc: trust kill
    return fields[0] != 'Z' && fields[0] != 'X';
}

u64 gen_process_start_ticks(u32 pid) {
    if (pid == 0 || pid > static_cast<u32>(INT32_MAX)) return 0;
    char buf[1024];
    const char* p = nullptr;
    if (read_proc_stat(pid, buf, sizeof buf, &p) != 1) return 0;
    // The start time is field 22; the state is field 3.
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (!p) return 0;
        ++p;
    }
    char* end = nullptr;
    unsigned long long ticks = strtoull(p, &end, 10);
    // The start time in clock ticks since boot, or 0 when the field does not parse.
    return end != p ? static_cast<u64>(ticks) : 0;
}

int gen_sleep(u32 seconds) { return gen_sleep_ms(seconds * 1000u); }

int gen_sleep_ms(u32 ms) {
    // Splits into seconds and nanoseconds, e.g. 1500 ms becomes {1, 500000000}.
    timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    // On EINTR, nanosleep writes the remaining time back into req, so each retry sleeps only what
    // is left; the result is always 0.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return 0;
}

int gen_yield(void) {
    sched_yield();
    return 0;
}

bool gen_set_low_priority(int low) {
    // Any low of 1 or more sets niceness 19, anything else sets 0; going back to 0 can fail for an
    // unprivileged process, and then the result is false.
    return setpriority(PRIO_PROCESS, 0, low >= 1 ? 19 : 0) == 0;
}

int gen_run_command(char* command_line) { return gen_run_command_flags(command_line, ""); }

int gen_run_command_flags(char* command_line, const char* flags) {
    if (!command_line) return -1;
    const bool quiet = flags && std::strchr(flags, 'q') != nullptr;
    // Flushing first keeps this process's buffered output ahead of the child's output.
    std::fflush(stdout);
    std::fflush(stderr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // In quiet mode the child's descriptors 0, 1 and 2 are opened on /dev/null.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The strings are local arrays because the argv array of posix_spawn takes non-const char*.
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, command_line, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so the number is copied
        // into errno.
        errno = rc;
        return -1;
    }
    return gen_wait_exit_status(pid);
}

int gen_wait_exit_status(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal follows the shell convention, e.g. SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

char* gen_quote_arg(const char* arg) {
    // Null or empty gives a new empty string, not a pair of quotes.
    if (!arg || !*arg) return gen_strdup("");
    // Two enclosing quotes, one byte per character and four per embedded quote: "it's" needs 2+3+4
    // = 9 bytes plus the NUL and becomes 'it'\''s'.
    u64 n = 2;
    for (const char* p = arg; *p; ++p) n += (*p == '\'') ? 4 : 1;
    char* out = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, n + 1));
    char* o = out;
    *o++ = '\'';
    for (const char* p = arg; *p; ++p) {
        if (*p == '\'') {
            std::memcpy(o, "'\\''", 4);
            o += 4;
        } else {
            *o++ = *p;
        }
    }
    *o++ = '\'';
    *o = '\0';
    return out;
}

int gen_execv_quoted(const char* path, char** argv) {
    if (!path || !argv) {
        errno = EINVAL;
        return -1;
    }
    // execv returns only on failure, with errno set, so reaching the next line always means -1.
    execv(path, argv);
    return -1;
}

void gen_set_cpu_time_limit(u32 seconds) {
    rlimit lim;
    if (getrlimit(RLIMIT_CPU, &lim) != 0) gen_fatal(1, "could not query information of job object: %d", errno);
    lim.rlim_cur = seconds;
    // The soft limit is capped at the hard limit, because setrlimit rejects a soft limit above it;
    // either failure ends the process.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < seconds) lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_CPU, &lim) != 0) gen_fatal(1, "could not set information of job object: %d", errno);
}

// At most 64 descriptors are watched, and -1 entries are skipped; without any descriptor the call
// just sleeps and reports the whole timeout.
u32 gen_wait_readable(u32 timeout_ms, int count, const int* sockets) {
    pollfd fds[64];
    int n = 0;
    for (int i = 0; sockets && i < count && n < 64; ++i) {
        if (sockets[i] == -1) continue;
        fds[n].fd = sockets[i];
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
    }
    if (n == 0) {
        gen_sleep_ms(timeout_ms);
        return timeout_ms;
    }
    const u32 start = monotonic_ms();
    // poll takes an int, so larger timeouts are clamped to INT32_MAX.
    int timeout = timeout_ms > static_cast<u32>(INT32_MAX) ? INT32_MAX : static_cast<int>(timeout_ms);
    int rc = poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc > 0) {
        u32 elapsed = monotonic_ms() - start;
        // When something is readable, the elapsed milliseconds are returned, raised to 1 so that
        // they are never 0; otherwise the full timeout is returned.
        if (elapsed <= timeout_ms) return elapsed == 0 ? 1 : elapsed;
    }
    return timeout_ms;
}

// ---------------------------------------------------------------------------
// Response files
// ---------------------------------------------------------------------------

intptr_t gen_write_response_file(char** args, int limit) {
    i64 total = 0;
    for (char** a = args; a && *a; ++a) total += static_cast<i64>(std::strlen(*a)) + 1;
    // Each argument counts its length plus one for its newline; a limit above that total is
    // returned unchanged and no file is written.
    if (limit > total) return limit;

    char* name = make_temp_file_name();
    if (!name) gen_fatal(1, "Can't even make a name for @@file\n");
    // The name is in the temporary directory: a link planted there in the
    // meantime is not followed.
    gen_output_file f;
    if (!gen_output_open_how(&f, name, "the response file", GEN_OUTPUT_BUFFERED | GEN_OUTPUT_QUIET_OPEN))
        gen_fatal(1, "Can't open %s for writing: %s\n", name, gen_open_output_reason(f.error));
    gen_output_printf(&f, "%s\n", kRemoveAtatfile);
    // One argument per line, so each argument must fit on a single line to be read back as one
    // argument.
    for (char** a = args; *a; ++a) gen_output_printf(&f, "%s\n", *a);
    // A failed write or close was reported with its reason.
    if (!gen_output_close(&f)) gen_fatal(1, "Can't write %s\n", name);

    // The argument vector shrinks to "@@name" followed by a null, so args must have at least two
    // slots; the new first argument's address is the result.
    args[0] = gen_strcat2("@@", name);
    args[1] = nullptr;
    gen_delete(name);
    return reinterpret_cast<intptr_t>(args[0]);
}

char** gen_expand_response_files(char** argv, int argc, int* new_argc) {
    *new_argc = argc;
    char** current = argv;
    // Scanning starts after the program name; the expansion moves i past the inserted lines, so
    // lines read from a file are not expanded again.
    for (int i = 1; i < *new_argc; ++i) {
        if (!current[i] || std::strncmp(current[i], "@@", 2) != 0) continue;
        char** expanded = gen_expand_response_file(current[i] + 2, current, &i, new_argc);
        if (!expanded) continue;
        // Intermediate arrays are freed, never the caller's own argv.
        if (current != argv) gen_alloc_hooks.free_fn(current);
        current = expanded;
    }
    return current;
}

char** gen_expand_response_file(const char* file, char** argv, int* index, int* argc) {
    char* data = nullptr;
    u32 size = 0;
    // When the file cannot be read, null is returned and the caller leaves the @@ argument in
    // place.
    if (gen_read_file(file, &data, &size) != 0 || !data) return nullptr;

    // Split into lines in place: runs of '\n'/'\r' end a line, leading white
    // space is skipped, empty lines vanish.
    char** lines = nullptr;
    u32 nlines = 0;
    u32 cap = 0;
    bool remove = false;
    char* p = data;
    char* end = data + size;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        char* start = p;
        while (p < end && *p != '\n' && *p != '\r' && *p != '\0') ++p;
        char* line_end = p;
        while (p < end && (*p == '\n' || *p == '\r' || *p == '\0')) ++p;
        if (line_end == start) continue;
        *line_end = '\0';
        // The marker may appear on any line; it only requests removal and is not passed on as an
        // argument.
        if (std::strcmp(start, kRemoveAtatfile) == 0) {
            remove = true;
            continue;
        }
        if (nlines == cap) {
            cap = cap ? cap * 2 : 16;
            lines = static_cast<char**>(gen_realloc_array(lines, cap, sizeof(char*)));
        }
        lines[nlines++] = start;
    }

    const int at = *index;
    const int old_argc = *argc;
    // The file's own argument is replaced by its lines.
    const int new_count = old_argc - 1 + static_cast<int>(nlines);
    // Two spare slots, one of them for the terminating null pointer.
    char** out = static_cast<char**>(gen_alloc_hooks.calloc_fn(static_cast<u64>(new_count) + 2, sizeof(char*)));
    int k = 0;
    for (int i = 0; i < at; ++i) out[k++] = argv[i];
    for (u32 i = 0; i < nlines; ++i) out[k++] = lines[i];
    for (int i = at + 1; i < old_argc; ++i) out[k++] = argv[i];
    out[k] = nullptr;
    gen_alloc_hooks.free_fn(lines);

    *argc = new_count;
    // Continue the caller's scan after the inserted lines (an empty file
    // leaves the index before the next original argument).
    *index = at + static_cast<int>(nlines) - 1;
    if (remove) gen_vp_unlink(file);
    retain_buffer(data);
    return out;
}

// ---------------------------------------------------------------------------
// Host
// ---------------------------------------------------------------------------

int gen_num_host_processors(void) {
    if (GSWITCH(HostProcessorsEnvVariable)) {
        if (const char* v = gen_getenv("TWK_NUM_HOST_PROCESSORS", nullptr)) {
            // Base 0 also accepts hexadecimal and octal, so "0x10" gives 16; zero, negative or
            // unparsable values fall back to sysconf.
            long n = std::strtol(v, nullptr, 0);
            if (n > 0 && n <= INT32_MAX) return static_cast<int>(n);
        }
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // At least 1, even when sysconf fails.
    return n > 0 ? static_cast<int>(n) : 1;
}

u64 gen_disk_free_bytes(const char* path) {
    struct statvfs st;
    if (!path || statvfs(path, &st) != 0) return 0;
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    return static_cast<u64>(st.f_bavail) * static_cast<u64>(st.f_frsize);
}

u64 gen_total_physical_memory(void) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<u64>(pages) * static_cast<u64>(page);
}

bool gen_is_mvfs(const char*) { return false; }

// The version tests ask about Windows releases; this is not Windows.
bool gen_os_is_win98_or_me(void) { return false; }
bool gen_os_is_xp_or_later(void) { return false; }
bool gen_os_is_vista_or_later(void) { return false; }
bool gen_os_is_win8_or_later(void) { return false; }

i64 gen_time(i64* t) {
    i64 now = static_cast<i64>(std::time(nullptr));
    if (t) *t = now;
    return now;
}

int gen_file_size(const char* path) {
    gen_stat64_t st;
    if (!path || gen_vp_stat(path, &st) != 0) return -1;
    // Sizes above INT32_MAX give -1 so that the result fits an int.
    if (st.size < 0 || st.size > INT32_MAX) return -1;
    return static_cast<int>(st.size);
}

int gen_truncate_file(const char* path, long size) {
    if (!path) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = gen_truncate_fd(fd, size);
    // errno from the truncate is kept across close, which could overwrite it.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int gen_truncate_fd(int fd, long size) {
    // An interrupted ftruncate is retried; any other error gives -1.
    while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

const u32* gen_path_identity(const char* path) {
    char* full = gen_full_path(path);
    if (!full) return nullptr;
    u32 h1 = 0, h2 = 0, h3 = 0;
    int i = 0;
    // Three polynomial hashes over the full path, the first one over at most 15 bytes: "/a" gives
    // h2 = 47*53 + 97 = 2588.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(full); *p; ++p, ++i) {
        if (i < 15) h1 = h1 * 47u + *p;
        h2 = h2 * 53u + *p;
        h3 = h3 * 97u + *p;
    }
    gen_delete(full);
    g_path_identity[0] = h1;
    g_path_identity[1] = h2;
    g_path_identity[2] = h3;
    return g_path_identity;
}

u32* gen_path_identity_copy(const u32* id) {
    if (!id) return nullptr;
    return static_cast<u32*>(gen_memdup(id, 3 * sizeof(u32)));
}

bool gen_path_identity_equal(const u32* a, const u32* b) {
    // A null identity never compares equal, not even to another null.
    if (!a || !b) return false;
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // extern "C"
