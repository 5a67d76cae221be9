// Process creation, command lines, the shell, the default browser and waiting
// for children.
#include "util/ut_spawn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_textfile.h"
#include "base/gen_tmp.h"
#include "base/gen_viewpath.h"
#include "base/gen_walk.h"
#include "base/kitel.h"
#include "util/ut_command.h"
#include "util/ut_tick.h"

// Used as the child's environment whenever ut_spawn is given no environment block.
extern char** environ;

// Handed back through the error pointer of ut_default_browser_command and ut_browser_command_for
// when no absolute path to xdg-open is found.
const char* const UT_BROWSER_ERROR_TEXT = "Error: Could not find xdg-open to start the default HTML browser.";

namespace {

constexpr const char* kShell = "/bin/sh";
// The KITEL channel that every wait function in this file logs to.
constexpr const char* kWaitChannel = "ut_waitpid";

// Swapped by ut_set_hidden_console, which hands back the old value; ut_spawn_shell_to_file sets it
// around its spawn and then restores it.
bool hiddenConsole = false;
// When true, needsQuotes also quotes any argument that contains '&'.
bool ampersandQuoting = true;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Appends an argument so that the command-line split gives it back unchanged.
void appendQuoted(std::string& out, const char* arg) {
    // Backslashes are counted and written out only when the next character is known, because their
    // meaning depends on it. Backslashes before a '"' are doubled and one more escapes the quote:
    // a\"b becomes "a\\\"b". Backslashes before any other character stay as they are: a\b becomes
    // "a\b".
    out += '"';
    size_t backslashes = 0;
    for (const char* p = arg; *p; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += *p;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

bool needsQuotes(const char* arg) {
    // An empty argument must be quoted, or it would leave no word at all in the line.
    if (!*arg) return true;
    if (arg[strlen(arg) - 1] == '\\') return true;
    for (const char* p = arg; *p; ++p) {
        // A blank would split the argument, and a bare '"' would switch quoting on in the split.
        if (*p == ' ' || *p == '\t' || *p == '"') return true;
        if (*p == '&' && ampersandQuoting) return true;
    }
    return false;
}

// A program name without a directory part is looked for in PATH.
std::string resolveProgram(const char* name) {
    // Returns an empty string for a null or empty name; ut_spawn treats an empty result as
    // failure.
    if (!name || !*name) return std::string();
    if (strchr(name, '/')) {
        if (name[0] == '/') return name;
        // Absolute, or not at all: the child may start in another directory.
        char* full = gen_full_path(name);
        // If gen_full_path fails, the result is empty and the spawn is refused.
        std::string r = full ? full : "";
        gen_free(full);
        return r;
    }
    const char* path = getenv("PATH");
    if (path) {
        std::string list = path;
        size_t start = 0;
        // PATH is split on ':' and empty entries are skipped. The first candidate that is a
        // regular file with execute permission wins. For "a::b" the dirs tried are "a" and then
        // "b".
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = list.substr(start, end - start);
            start = end + 1;
            if (dir.empty()) continue;
            std::string cand = dir + "/" + name;
            struct stat st;
            if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
                // A relative PATH entry is made absolute for the same reason as a relative name
                // with a slash.
                if (cand[0] == '/') return cand;
                char* full = gen_full_path(cand.c_str());
                std::string r = full ? full : "";
                gen_free(full);
                return r;
            }
            if (end == list.size()) break;
        }
    }
    // If there is no match or no PATH, the name is returned unchanged and without a slash.
    // ut_default_browser_command uses the missing leading '/' to tell this case apart.
    return name;
}

// "NAME=value" texts of an environment block, the first of each name kept.
std::vector<char*> environmentOf(const char* block) {
    // The block is a run of NUL-terminated strings that ends with an empty one. The pointers refer
    // into the block itself, so the block must stay alive until posix_spawn has used them.
    std::vector<char*> envp;
    std::vector<std::string> names;
    for (const char* p = block; *p; p += strlen(p) + 1) {
        const char* eq = strchr(p, '=');
        // An entry without '=' uses its whole text as its name.
        std::string name = eq ? std::string(p, (size_t)(eq - p)) : std::string(p);
        bool seen = false;
        for (const std::string& n : names) {
            if (n == name) {
                seen = true;
                break;
            }
        }
        // Later duplicates are dropped. With "A=1", "A=2", the child sees only A=1.
        if (seen) continue;
        names.push_back(name);
        envp.push_back(const_cast<char*>(p));
    }
    // posix_spawn needs the null terminator at the end of envp.
    envp.push_back(nullptr);
    return envp;
}

int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
    // Returns -1 with errno set when the kernel refuses the call. ut_wait_child_exit then falls
    // back to sleeping and looking again.
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the child has ended (without reaping it): 1 yes, 0 no, -1 no such child.
int childEnded(int pid) {
    siginfo_t info;
    // The info is zeroed first because, with WNOHANG and no child ended yet, waitid returns 0 and
    // leaves si_pid alone. A zero si_pid then reads as "still running".
    memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child reapable, so ut_reap_child can still collect its status afterwards.
    // A failure such as ECHILD (not a child of this process) gives -1.
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
    return info.si_pid == pid ? 1 : 0;
}

int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // Death by a signal is reported as 128 plus the signal number, as shells do; SIGKILL gives
    // 137. A status that is neither an exit nor a signal gives -1.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Judges the result of a wait for one child; see ut_wait_for_child.
bool waitResult(int handle, const char* name, int ms, bool warn, bool kill, UTKillCallback callback, int result) {
    // The result is the code from ut_wait_child_exit: 0 means ended, 258 means the time ran out,
    // and any other value is a failed wait. The answer is true only when the child is gone and has
    // been reaped.
    if (!name) name = "";
    if (result == 0) {
        KITEL_Printf(kWaitChannel, "%s (handle=%d) exited", name, handle);
        // The child has ended but is still a zombie until it is reaped here.
        ut_reap_child(handle);
        return true;
    }
    if (result == 258) {
        if (warn) {
            char* text = gen_sprintf_alloc("%s: %s (handle=%d) took more than %d msecs to shut down%s\n",
                                           ut_program_name(), name, handle, ms, kill ? ", terminating process" : "");
            KITEL_Printf(kWaitChannel, "%s", text);
            gen_fprintf(stderr, "%s", text);
            fflush(stderr);
            gen_free(text);
        }
        if (!kill) return false;
        KITEL_Printf(kWaitChannel, "TerminateProcess(%d)", handle);
        // The callback runs while the process still exists, before SIGKILL.
        if (callback) callback(handle, name);
        ::kill(handle, SIGKILL);
        // This blocks until the killed child is collected; SIGKILL cannot be caught, so the wait
        // ends.
        ut_reap_child(handle);
        return true;
    }
    // The wait itself failed: handle is no child of this process (never was,
    // or was reaped already) or no process at all. Nothing is known of its
    // end, so it is not reported as gone.
    int error = handle <= 0 ? EINVAL : ECHILD;
    KITEL_Printf(kWaitChannel, "%s (handle=%d) wait returned %d", name, handle, result);
    // errno is set after the logging, so nothing done in KITEL_Printf can overwrite it.
    errno = error;
    return false;
}

}  // namespace

bool ut_set_hidden_console(bool on) {
    bool old = hiddenConsole;
    hiddenConsole = on;
    return old;
}

bool ut_hidden_console() {
    return hiddenConsole;
}

bool ut_set_ampersand_quoting(bool on) {
    bool old = ampersandQuoting;
    ampersandQuoting = on;
    return old;
}

bool ut_ampersand_quoting() {
    return ampersandQuoting;
}

const char* ut_program_name() {
    const char* name = gen_getprogname();
    // gen_getprogname may give null; this fixed name then appears in the wait warnings.
    return name ? name : "VORNE";
}

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

char** ut_command_line_to_argv(const char* line, int* count) {
    // A null line is treated as empty. An empty line gives an array holding only the terminator,
    // with a count of 0.
    std::vector<std::string> words;
    const char* p = line ? line : "";
    while (isBlank(*p)) ++p;
    if (*p) {
        // The program word: a double-quoted text or up to the next blank.
        std::string w;
        // The program word follows simpler rules than the other words. Quotes only mark its ends
        // and backslashes are kept literally, so "C:\d\x" x gives the word C:\d\x.
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') w += *p++;
            if (*p == '"') ++p;
        } else {
            while (*p && !isBlank(*p)) w += *p++;
        }
        words.push_back(w);
    }
    for (;;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        std::string w;
        bool quoted = false;
        // In later words, '"' switches quoting, and blanks inside a quoted stretch stay in the
        // word. The loop is entered only on a non-blank character, so "" yields an empty word.
        while (*p && (quoted || !isBlank(*p))) {
            if (*p == '\\') {
                size_t n = 0;
                while (*p == '\\') {
                    ++n;
                    ++p;
                }
                // Backslashes are copied literally unless a '"' follows. Before a '"', n
                // backslashes give n/2, and an odd n also gives a literal quote. For example,
                // a\\\"b (three backslashes) gives a\"b. With two backslashes, a\\"b c" gives a\b
                // c, because the quote then switches quoting.
                if (*p == '"') {
                    w.append(n / 2, '\\');
                    if (n % 2) {
                        w += '"';
                        ++p;
                    }
                } else {
                    w.append(n, '\\');
                }
                continue;
            }
            if (*p == '"') {
                quoted = !quoted;
                ++p;
                continue;
            }
            w += *p++;
        }
        words.push_back(w);
    }
    // The array and every word are newly allocated, and the array ends in a null pointer;
    // ut_argv_free releases it, as ut_spawn does.
    char** argv = (char**)gen_calloc_checked(words.size() + 1, sizeof(char*));
    for (size_t i = 0; i < words.size(); ++i) argv[i] = gen_strdup(words[i].c_str());
    if (count) *count = (int)words.size();
    return argv;
}

char* ut_build_command_line(const char* program, char* const* argv) {
    (void)program;
    std::string line;
    // argv[0] is wrapped in quotes as it is, matching how the split reads the program word. The
    // other arguments are quoted only when needsQuotes asks for it, using appendQuoted's rules so
    // that ut_command_line_to_argv gives them back unchanged. A null argv gives an empty line.
    if (argv && argv[0]) {
        line += '"';
        line += argv[0];
        line += '"';
        for (int i = 1; argv[i]; ++i) {
            line += ' ';
            if (needsQuotes(argv[i])) {
                appendQuoted(line, argv[i]);
            } else {
                line += argv[i];
            }
        }
    }
    return gen_strdup(line.c_str());
}

// ---------------------------------------------------------------------------
// Creating processes
// ---------------------------------------------------------------------------

bool ut_spawn(const char* app, char* commandLine, const char* directory, int* pid, int in, int out, int err,
              u32 flags, const char* env) {
    (void)flags;  // no consoles here: detached and new-console children are alike
    // pid stays 0 unless the spawn succeeds.
    if (pid) *pid = 0;
    int argc = 0;
    char** argv = ut_command_line_to_argv(commandLine, &argc);
    // app, if given, names the file to run; otherwise the first word of the line does. In both
    // cases the child's argv is the split of the line, argv[0] included.
    std::string path = resolveProgram(app ? app : (argc > 0 ? argv[0] : nullptr));
    if (path.empty()) {
        ut_argv_free(argv);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked,
    // whatever this thread has set.
    sigset_t none, all;
    // The empty set clears the mask. The full set minus SIGKILL and SIGSTOP is every signal whose
    // handling can be reset; those two cannot be changed.
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Standard streams: copies above the standard numbers first, so that one
    // stream given as another's number is not overwritten before it is used.
    int given[3] = {in, out, err};
    int copies[3] = {-1, -1, -1};
    // If no stream is given, the child inherits all three of this process's streams. If any is
    // given, the ones not given are opened on /dev/null.
    bool any = in != -1 || out != -1 || err != -1;
    bool ok = true;
    if (any) {
        for (int i = 0; i < 3; ++i) {
            if (given[i] != -1) {
                // Example of why copies are made: with in=1 and out=0, dup2(1,0) would overwrite
                // descriptor 0 before dup2(0,1) reads it. Copies numbered 10 or higher cannot be
                // standard targets. They are close-on-exec, and dup2 onto 0–2 clears that flag on
                // the targets.
                copies[i] = fcntl(given[i], F_DUPFD_CLOEXEC, 10);
            } else {
                copies[i] = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            }
            // A failed copy or /dev/null open skips the spawn, and the function then returns
            // false.
            if (copies[i] < 0) ok = false;
        }
        for (int i = 0; i < 3 && ok; ++i) posix_spawn_file_actions_adddup2(&actions, copies[i], i);
    }
    // The directory change takes place in the child before exec, which is why resolveProgram made
    // the program path absolute first.
    if (ok && directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);

    std::vector<char*> envp;
    if (env) envp = environmentOf(env);

    pid_t child = 0;
    int rc = ok ? posix_spawn(&child, path.c_str(), &actions, &attr, argv, env ? envp.data() : environ) : -1;
    for (int c : copies) {
        // The parent's copies are closed whether or not the spawn worked; the child has its own
        // after dup2.
        if (c >= 0) close(c);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ut_argv_free(argv);
    if (rc != 0) return false;
    if (pid) *pid = (int)child;
    return true;
}

bool ut_spawn_program(const char* program, char* const* argv, const char* directory, int* pid, int in, int out,
                      int err, u32 flags, const char* env) {
    if (pid) *pid = 0;
    if (!program || !argv || !argv[0]) return false;
    // The argument array becomes one line here, and ut_spawn splits it back. The quoting rules
    // make this round trip give back the same words.
    char* line = ut_build_command_line(program, argv);
    bool ok;
    // The shell is used only when both program and argv[0] end in .sh. The line then reads
    // "/bin/sh" "<argv0>" args…, and kShell is resolved as the program.
    if (gen_path_has_extension(program, "sh") && gen_path_has_extension(argv[0], "sh")) {
        // A shell script runs through the shell.
        char* shellLine = gen_strcat3("\"", kShell, "\" ");
        char* full = gen_strcat2(shellLine, line);
        ok = ut_spawn(kShell, full, directory, pid, in, out, err, flags, env);
        gen_free(shellLine);
        gen_free(full);
    } else {
        ok = ut_spawn(program, line, directory, pid, in, out, err, flags, env);
    }
    gen_free(line);
    return ok;
}

bool ut_spawn_program_here(const char* program, char* const* argv, const char* directory, int* pid, int in,
                           int out, int err, u32 flags) {
    return ut_spawn_program(program, argv, directory, pid, in, out, err, flags, nullptr);
}

bool ut_spawn_program_simple(const char* program, char* const* argv, int* pid, int in, int out, int err,
                             u32 flags) {
    return ut_spawn_program(program, argv, nullptr, pid, in, out, err, flags, nullptr);
}

bool ut_spawn_program_alone(const char* program, int* pid, int in, int out, int err, u32 flags) {
    // The child's argv holds only the program name.
    char* argv[2] = {const_cast<char*>(program), nullptr};
    return ut_spawn_program(program, argv, nullptr, pid, in, out, err, flags, nullptr);
}

bool ut_spawn_command(const char* command, int* pid, int in, int out, int err, u32 flags) {
    if (pid) *pid = 0;
    if (!command) return false;
    const char* p = command;
    while (*p == ' ') ++p;
    if (!*p) return false;

    // Single-quoted parts become double-quoted ones (backslashes before a
    // double quote doubled so that the split keeps them); double-quoted parts
    // and backslash pairs are copied as they are.
    std::string text;
    // This turns shell-style quoting into the syntax of ut_command_line_to_argv. For example,
    // 'a"b' becomes "a\"b", which splits back to a"b.
    while (*p) {
        if (*p == '\'') {
            ++p;
            text += '"';
            size_t backslashes = 0;
            while (*p && *p != '\'') {
                // Backslashes in a single-quoted part are held back until the next character shows
                // whether they must be doubled.
                if (*p == '\\') {
                    ++backslashes;
                } else {
                    text.append(*p == '"' ? backslashes * 2 + 1 : backslashes, '\\');
                    if (*p == '"') {
                        text += '"';
                    } else {
                        text += *p;
                    }
                    backslashes = 0;
                }
                ++p;
            }
            // Trailing backslashes are doubled: 'x\' becomes "x\\", which splits back to x\.
            text.append(backslashes * 2, '\\');
            text += '"';
            if (*p == '\'') ++p;
        } else if (*p == '"') {
            text += *p++;
            while (*p && *p != '"') {
                // A backslash is copied together with the next character, so an escaped quote does
                // not end the double-quoted part.
                if (*p == '\\' && p[1]) text += *p++;
                text += *p++;
            }
            if (*p == '"') text += *p++;
        } else if (*p == '\\' && p[1]) {
            text += *p++;
            text += *p++;
        } else {
            text += *p++;
        }
    }

    std::string directory;
    const char* rest = text.c_str();
    // A leading "cd dir ;" (the form ut_spawn_shell_to_file builds) becomes the child's directory
    // rather than a command. It needs a ';', and something must follow it; otherwise the call
    // fails. The match is made on the converted text and requires exactly "cd ".
    if (strncmp(rest, "cd ", 3) == 0) {
        const char* d = rest + 3;
        while (isBlank(*d)) ++d;
        const char* semi = strchr(d, ';');
        if (!semi) return false;
        const char* e = semi;
        while (e > d && isBlank(e[-1])) --e;
        std::string dir(d, (size_t)(e - d));
        if (!dir.empty() && (dir[0] == '"' || dir[0] == '\'')) {
            char* stripped = gen_strip_single_quotes(dir.c_str());
            dir = stripped ? stripped : "";
            gen_free(stripped);
        }
        rest = semi + 1;
        while (isBlank(*rest)) ++rest;
        if (!*rest) return false;
        directory = dir;
    }

    // The program word.
    std::string program;
    const char* after;
    // A quoted program word ends at the next '"'; if that quote is missing, the call fails. An
    // unquoted word ends at the first blank.
    bool quotedProgram = *rest == '"';
    if (quotedProgram) {
        const char* close = strchr(rest + 1, '"');
        if (!close) return false;
        program.assign(rest + 1, (size_t)(close - rest - 1));
        after = close + 1;
    } else {
        after = rest;
        while (*after && !isBlank(*after)) ++after;
        program.assign(rest, (size_t)(after - rest));
    }
    std::string line;
    // A program ending in .sh is run through the shell, as in ut_spawn_program.
    if (gen_path_has_extension(program.c_str(), "sh")) {
        line = std::string("\"") + kShell + "\" ";
    }
    line += quotedProgram ? "\"" + program + "\"" : program;
    // Everything after the program word is passed on unchanged for ut_spawn to split.
    line += after;
    // ut_spawn takes a writable char*, so the line is copied into a buffer that ends in a NUL.
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back(0);
    return ut_spawn(nullptr, writable.data(), directory.empty() ? nullptr : directory.c_str(), pid, in, out, err,
                    flags, nullptr);
}

int ut_run_to_file(const char* command, const char* file) {
    // Without a file, the child writes to this process's stdout.
    int fd = -1;
    if (file) {
        // The file a user named for the command's output: it may be a
        // device such as /dev/null or a link made on purpose.
        fd = gen_open_output_how(file, GEN_OUTPUT_FOLLOW_LINKS);
        if (fd < 0) {
            gen_output_report_open_failure("the command output file", file, errno);
            return -1;
        }
    }
    int pid = 0;
    int result = -1;
    // Flushing first makes text already buffered here come before the child's output.
    fflush(stdout);
    // stdin is not given, so it becomes /dev/null. The wait has no time limit, and the result is
    // the exit code from statusOf, or -1. If the wait fails, the child is not reaped.
    if (ut_spawn_command(command, &pid, -1, fd >= 0 ? fd : STDOUT_FILENO, STDERR_FILENO, 0)) {
        if (ut_wait_child_exit(pid, -1) == 0) result = ut_reap_child(pid);
    }
    if (fd >= 0) close(fd);
    return result;
}

bool ut_spawn_shell_to_file(const char* command, int* pid, UTStreamHandle** stdinOut, bool outToFile,
                            bool errToFile, FILE* stream, bool unbuffered, const char* directory) {
    if (pid) *pid = 0;
    // The outputs are cleared first so that a caller sees null on every failure path.
    if (stdinOut) *stdinOut = nullptr;
    if (!stream || !command || !*command) return false;
    // Buffering is switched off before the child shares the descriptor, and the flush keeps
    // earlier text in order ahead of the child's.
    if (unbuffered) setvbuf(stream, nullptr, _IONBF, 0);
    fflush(stream);
    int pipeRead = -1, pipeWrite = -1;
    if (stdinOut) {
        int fds[2];
        // The pipe ends are close-on-exec, so the child gets only the read end, which ut_spawn
        // copies onto its stdin.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pipeRead = fds[0];
        pipeWrite = fds[1];
    }
    int streamFd = fileno(stream);
    char* full = nullptr;
    // The directory goes into the line as "cd <dir> ; command", and ut_spawn_command strips it
    // back out as the child's directory.
    if (directory) {
        char* quoted = gen_quote_if_needed(directory, false);
        full = gen_sprintf_alloc("cd %s ; %s", quoted, command);
        gen_free(quoted);
    }
    bool oldHidden = ut_set_hidden_console(true);
    bool ok = ut_spawn_command(full ? full : command, pid, pipeRead, outToFile ? streamFd : -1,
                               errToFile ? streamFd : -1, UT_DETACHED_PROCESS);
    ut_set_hidden_console(oldHidden);
    gen_free(full);
    // The parent no longer needs the read end; keeping it would hold the pipe open after the child
    // exits.
    if (pipeRead >= 0) close(pipeRead);
    if (!ok) {
        if (pipeWrite >= 0) close(pipeWrite);
        return false;
    }
    // On success the caller owns the write end, wrapped in the handle; if stdinOut was null, the
    // child's stdin is /dev/null instead.
    if (stdinOut) *stdinOut = new UTStreamHandle(pipeWrite, false);
    return true;
}

bool ut_spawn_shell_to_path(const char* command, int* pid, UTStreamHandle** stdinOut, bool outToFile,
                            bool errToFile, const char* path, bool unbuffered, const char* directory) {
    FILE* stream = stdout;
    if (path) {
        // Appended to; a path a user named (see ut_run_to_file).
        stream = gen_fopen_output(path, GEN_OUTPUT_APPEND | GEN_OUTPUT_FOLLOW_LINKS);
        if (!stream) {
            gen_output_report_open_failure("the command output file", path, errno);
            return false;
        }
    }
    bool ok = ut_spawn_shell_to_file(command, pid, stdinOut, outToFile, errToFile, stream, unbuffered, directory);
    // The stream can be closed at once because the spawned child holds its own copy of the
    // descriptor.
    if (path) fclose(stream);
    return ok;
}

// ---------------------------------------------------------------------------
// Waiting
// ---------------------------------------------------------------------------

int ut_wait_child_exit(int pid, int ms) {
    // The answer is 0 when the child has ended (it is left unreaped), 258 when ms ran out, and -1
    // when pid is not a child of this process. A negative ms waits without limit, and 0 only looks
    // once.
    if (pid <= 0) return -1;
    int ended = childEnded(pid);
    if (ended < 0) return -1;
    if (ended) return 0;
    if (ms == 0) return 258;
    int fd = pidfdOpen(pid);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        i32 start = ut_tick_ms();
        for (;;) {
            // The remaining time is worked out again on each pass, so an EINTR restart waits only
            // for what is left. For ms=100 with 30 elapsed, poll gets 70.
            int left = ms < 0 ? -1 : ms - ut_tick_diff(ut_tick_ms(), start);
            if (ms >= 0 && left < 0) left = 0;
            int r = poll(&p, 1, left);
            // The loop stops when the descriptor is readable, when poll fails with something other
            // than EINTR, or once a pass with zero time left has run.
            if (r > 0 || (r < 0 && errno != EINTR) || left == 0) break;
        }
        close(fd);
    } else {
        // No process descriptors: look every few milliseconds.
        i32 start = ut_tick_ms();
        while (childEnded(pid) == 0 && (ms < 0 || ut_tick_diff(ut_tick_ms(), start) < ms)) gen_sleep_ms(5);
    }
    // The final answer comes from the child's actual state, not from how the loop ended.
    ended = childEnded(pid);
    return ended < 0 ? -1 : (ended ? 0 : 258);
}

int ut_reap_child(int pid) {
    if (pid <= 0) return -1;
    int raw = 0;
    pid_t r;
    do {
        // This blocks until the child ends and is retried after signals. A pid that is not a child
        // of this process gives -1.
        r = waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? statusOf(raw) : -1;
}

bool ut_wait_for_child(int handle, const char* name, int ms, bool warn, bool kill, UTKillCallback callback) {
    KITEL_Printf(kWaitChannel,
                 "ut_wait_for_child: pid=%d,name='%s', timeout=%d, warn_if_no_exit=%s, kill_if_no_exit=%s", handle,
                 name ? name : "(null)", ms, warn ? "true" : "false", kill ? "true" : "false");
    // A timeout of 0 makes this an immediate check, which then becomes a warning or kill.
    int result = ut_wait_child_exit(handle, ms);
    return waitResult(handle, name, ms, warn, kill, callback, result);
}

bool ut_wait_for_children(int count, UTChildRecord* children, int ms, bool warn, bool kill) {
    KITEL_Printf(kWaitChannel, "ut_wait_for_children: num_children=%d,timeout=%d,warn_if_no_exit=%s,kill_if_no_exit=%s",
                 count, ms, warn ? "true" : "false", kill ? "true" : "false");
    bool last = false;
    // Each child gets the full ms in turn, so the total wait can reach count times ms.
    for (int i = 0; i < count; ++i) {
        UTChildRecord& c = children[i];
        KITEL_Printf(kWaitChannel, "ut_wait_for_children: WaitForSingleObject(%d,%d)", (int)c.handle, ms);
        int result = ut_wait_child_exit((int)c.handle, ms);
        KITEL_Printf(kWaitChannel, "ut_wait_for_children: WaitForSingleObject(%d,%d) returns %d", (int)c.handle, ms,
                     result);
        last = waitResult((int)c.handle, c.name.c_str(), ms, warn, kill, nullptr, result);
        // Only the last child's result is returned; done marks each child that ended or was
        // killed. No kill callback is passed.
        if (last) c.done = 1;
    }
    return last;
}

int ut_wait_any_child(int* exitCode, bool waitAll, int ms, const int* handles, int count) {
    if (!handles || count <= 0) return -1;
    for (int i = 0; i < count; ++i) {
        // Every handle must be a child of this process; otherwise the answer is -1 before any
        // waiting.
        if (handles[i] <= 0 || childEnded(handles[i]) < 0) return -1;
    }
    i32 start = ut_tick_ms();
    for (;;) {
        int first = -1;
        int ended = 0;
        for (int i = 0; i < count; ++i) {
            if (childEnded(handles[i]) == 1) {
                ++ended;
                if (first < 0) first = i;
            }
        }
        // With waitAll, the call returns only once every child has ended, and then it reaps and
        // reports handles[0] alone. Otherwise it reaps the first ended child in array order.
        if (waitAll ? ended == count : first >= 0) {
            int which = waitAll ? 0 : first;
            int code = ut_reap_child(handles[which]);
            if (code < 0) return -1;
            if (exitCode) *exitCode = code;
            return handles[which];
        }
        // A negative ms keeps left at 1000, so the loop runs until the condition holds. Otherwise
        // a spent limit gives 0.
        int left = ms < 0 ? 1000 : ms - ut_tick_diff(ut_tick_ms(), start);
        if (left <= 0) return 0;
        // Wait on the first child that still runs, at most a short step, so
        // that each of the others is looked at again soon.
        int step = left < 20 ? left : 20;
        for (int i = 0; i < count; ++i) {
            if (childEnded(handles[i]) == 0) {
                ut_wait_child_exit(handles[i], step);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The shell
// ---------------------------------------------------------------------------

char* ut_shell_command_line(const char* command) {
    if (!command) command = "";
    std::string line = std::string(kShell) + " -c ";
    // A command with no single quote is wrapped in single quotes, for example /bin/sh -c
    // '/tmp/x.sh'. Otherwise it is double-quoted with appendQuoted's backslash rules.
    if (!strchr(command, '\'')) {
        line += '\'';
        line += command;
        line += '\'';
    } else {
        appendQuoted(line, command);
    }
    return gen_strdup(line.c_str());
}

char* ut_write_command_script(const char* command, char** commandLine) {
    if (commandLine) *commandLine = nullptr;
    // The caller owns and frees the returned name. On any failure the result is null and the
    // command line stays null.
    char* name = gen_tmpnam_beside(nullptr, "sh");
    if (!name) return nullptr;
    // The name was free when it was chosen, but another user may make a
    // file under it before this one does and rewrite the script before it
    // runs: the script is created exclusively, and a file or link in its
    // place is neither written nor followed. Its directory is walked to
    // once: the script is made, made executable and (when it could not be
    // written whole) removed there.
    char leaf[NAME_MAX + 1];
    const int dir = gen_walk_to_parent(name, leaf, sizeof leaf, nullptr);
    const char* slash = strrchr(name, '/');
    // This is the parent text given to gen_output_open_at: "/tmp/a.sh" gives "/tmp", "/a.sh" gives
    // "/", and a bare name gives "".
    const std::string dir_text = !slash ? "" : slash == name ? "/" : std::string(name, size_t(slash - name));
    gen_output_file script;
    if (dir < 0 || !gen_output_open_at(&script, dir, dir_text.c_str(), leaf, "the command script", GEN_OUTPUT_FRESH)) {
        if (dir < 0) gen_output_report_open_failure("the command script", name, errno);
        if (dir >= 0) close(dir);
        gen_delete(name);
        return nullptr;
    }
    if (command) gen_output_write(&script, command, strlen(command));
    struct stat st;
    // Owner and group execute bits are added to the current mode, only when the write had no
    // error; a failed fchmod is not reported.
    if (script.error == 0 && fstat(script.fd, &st) == 0) fchmod(script.fd, (st.st_mode & 07777) | 0110);
    if (!gen_output_close(&script)) {
        unlinkat(dir, leaf, 0);  // the part that was written is of no use
        close(dir);
        gen_delete(name);
        return nullptr;
    }
    close(dir);
    // The command line runs the script through the shell; see ut_shell_command_line.
    if (commandLine) *commandLine = ut_shell_command_line(name);
    return name;
}

// ---------------------------------------------------------------------------
// The browser
// ---------------------------------------------------------------------------

char* ut_default_browser_command(const char*, const char** error) {
    std::string opener = resolveProgram("xdg-open");
    // An empty result, or a bare name without '/', means xdg-open was not found in PATH.
    if (opener.empty() || opener[0] != '/') {
        if (error) *error = UT_BROWSER_ERROR_TEXT;
        return nullptr;
    }
    // The result is a template whose "%1" stands for what is to be opened.
    std::string command = "\"" + opener + "\" \"%1\"";
    return gen_strdup(command.c_str());
}

char* ut_browser_command_for(const char* url, const char** error, const char* passed) {
    char* browser = ut_default_browser_command(passed, error);
    if (!browser) return nullptr;
    if (!url) url = "";
    std::string command = browser;
    gen_free(browser);
    size_t at = command.find("%1");
    if (at != std::string::npos) {
        // Only the first "%1" is replaced, and the URL is inserted as it is inside the template's
        // quotes: page.html gives "/usr/bin/xdg-open" "page.html".
        command.replace(at, 2, url);
    } else if (*url) {
        command += ' ';
        command += url;
    }
    return gen_strdup(command.c_str());
}

bool ut_open_in_browser(const char* url, const char** error, const char* passed) {
    char* command = ut_browser_command_for(url, error, passed);
    if (!command) return false;
    UTCommand* cmd = new UTCommand((const char*)nullptr);
    cmd->setCommandLine(command);
    cmd->setFlag(false);
    bool ok = cmd->start();
    // The command object is deleted right after start, whatever start returned.
    delete cmd;
    gen_free(command);
    return ok;
}

bool ut_open_url(const char* document) {
    if (!document || !*document) return false;
    std::string opener = resolveProgram("xdg-open");
    if (opener.empty() || opener[0] != '/') return false;
    // The opener runs in the background of a shell that ends at once, so that
    // nothing is left for this process to wait for.
    char* argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"),
                    const_cast<char*>("\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &"),
                    const_cast<char*>(opener.c_str()), const_cast<char*>(document), nullptr};
    char* line = ut_build_command_line(kShell, argv);
    int pid = 0;
    bool ok = ut_spawn(kShell, line, nullptr, &pid, -1, -1, -1, 0, nullptr);
    gen_free(line);
    if (!ok) return false;
    // This waits only for the short-lived shell. Its exit code 0 means the background opener was
    // launched, not that the document opened.
    return ut_wait_child_exit(pid, -1) == 0 && ut_reap_child(pid) == 0;
}
