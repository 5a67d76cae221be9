// Child processes with captured output, argument vectors, pipes and the
// launcher with pipes.
#include "util/ut_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "util/async_io_engine.h"
#include "util/ut_spawn.h"
#include "util/ut_tick.h"

extern char** environ;

namespace {

// Bytes taken per read from an output pipe; drainStream allocates its block once per stream with
// one byte to spare beyond this.
constexpr int kReadBlock = 8192;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Sets O_NONBLOCK only when it is missing. A failed F_GETFL leaves the descriptor as it is.
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Splits a text into words (see ut_string_to_argv).
std::vector<std::string> splitWords(const char* text, bool escapes) {
    std::vector<std::string> words;
    if (!text) return words;
    const char* p = text;
    for (;;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        std::string w;
        char quote = 0;
        // A blank ends the word only outside quotes. An unclosed quote runs to the end of the
        // text.
        while (*p && (quote || !isBlank(*p))) {
            if (quote && *p == quote) {
                quote = 0;
                ++p;
            } else if (!quote && (*p == '"' || *p == '\'')) {
                quote = *p++;
            } else if (*p == '\\' && p[1]) {
                // Reached only for a backslash that has a following character; a backslash at the
                // very end of the text falls through to the plain branches below.
                if (escapes) {
                    const char* c = p;
                    w += (char)gen_parse_escape(&c);
                    p = c;
                } else {
                    w += p[0];
                    w += p[1];
                    p += 2;
                }
            } else if (escapes) {
                const char* c = p;
                w += (char)gen_parse_escape(&c);
                p = c;
            } else {
                w += *p++;
            }
        }
        words.push_back(w);
    }
    return words;
}

// Returns a null-terminated array of fresh copies sized words.size()+1, so an empty list still
// gives a one-slot array holding only the terminator; ut_argv_free releases it.
char** vectorOf(const std::vector<std::string>& words) {
    char** argv = (char**)gen_calloc_checked(words.size() + 1, sizeof(char*));
    for (size_t i = 0; i < words.size(); ++i) argv[i] = gen_strdup(words[i].c_str());
    return argv;
}

// Counts up to the null terminator; a null array counts as zero.
int countOf(char* const* argv) {
    int n = 0;
    while (argv && argv[n]) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTStreamHandle
// ---------------------------------------------------------------------------

UTStreamHandle::UTStreamHandle(int fd, bool borrowed) : _fd(fd), _borrowed(borrowed ? 1 : 0), _os(fd) {}

// A borrowed descriptor is left open.
UTStreamHandle::~UTStreamHandle() {
    if (!_borrowed && _fd >= 0) close(_fd);
}

// Reads at most size-1 bytes so a NUL can always follow the data, making the buffer a C string.
bool UTStreamHandle::read(i32* count, void* buffer, i32 size) {
    if (count) *count = 0;
    if (!_ok || !buffer || size <= 0) return false;
    ssize_t n;
    for (;;) {
        n = ::read(_fd, buffer, (size_t)(size - 1));
        // Retries only on EINTR; other errors fall through to the checks below.
        if (n >= 0 || errno != EINTR) break;
    }
    // On a non-blocking descriptor with nothing ready, waits in poll without a time limit and then
    // reads again, so this call returns only once data, end of file or an error arrives.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{_fd, POLLIN, 0};
        poll(&p, 1, -1);
        return read(count, buffer, size);
    }
    // End of file or a real error clears _ok, after which every later read and write returns false
    // at once; the buffer is left as an empty string.
    if (n <= 0) {
        _ok = 0;
        ((char*)buffer)[0] = 0;
        return false;
    }
    ((char*)buffer)[n] = 0;
    if (count) *count = (i32)n;
    return true;
}

// Makes one write attempt, which may be partial; count reports how much was taken so that callers
// loop over the rest, as writeInput does.
bool UTStreamHandle::write(i32* count, const void* data, i32 length) {
    if (count) *count = 0;
    if (!_ok) return false;
    if (length <= 0) return true;
    long n;
    do {
        n = aio::writeQuiet(_fd, data, (unsigned long)length);
    } while (n < 0 && errno == EINTR);
    // A full pipe reports success with count 0, leaving the caller to wait and retry.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // no room now
    if (n < 0) {
        _ok = 0;
        return false;
    }
    if (count) *count = (i32)n;
    return true;
}

bool UTStreamHandle::hasInput() {
    int n = 0;
    // A failed query is reported as input pending.
    if (ioctl(_fd, FIONREAD, &n) != 0) return true;
    return n > 0;
}

// ---------------------------------------------------------------------------
// Argument vectors
// ---------------------------------------------------------------------------

char** ut_string_to_argv(const char* text, int* count, bool dashFirst, bool escapes) {
    // Example: "a 'b c'" with dashFirst gives count 2 and the words -a and b c.
    std::vector<std::string> words = splitWords(text, escapes);
    if (dashFirst && !words.empty()) words[0] = "-" + words[0];
    if (count) *count = (int)words.size();
    return vectorOf(words);
}

// A negative count means counting up to the null terminator; the copy is always null-terminated
// and holds new copies of the strings.
char** ut_argv_dup(char* const* argv, int count) {
    if (count < 0) count = countOf(argv);
    char** copy = (char**)gen_calloc_checked((u64)count + 1, sizeof(char*));
    for (int i = 0; i < count; ++i) copy[i] = gen_strdup(argv[i]);
    return copy;
}

// Frees each string up to the terminator, so the array must be null-terminated.
void ut_argv_free(char** argv) {
    if (!argv) return;
    for (char** p = argv; *p; ++p) gen_free(*p);
    gen_free(argv);
}

// Builds a new array with room for one more entry plus the terminator. Existing string pointers
// are moved across rather than duplicated, and only the old array itself is freed. An index equal
// to count appends; out-of-range indexes change nothing.
void ut_argv_insert(char*** argv, int* count, int index, const char* text) {
    if (!argv || !count || index < 0 || index > *count) return;
    char** old = *argv;
    char** grown = (char**)gen_calloc_checked((u64)*count + 2, sizeof(char*));
    for (int i = 0; i < index; ++i) grown[i] = old[i];
    grown[index] = gen_strdup(text ? text : "");
    for (int i = index; i < *count; ++i) grown[i + 1] = old[i];
    gen_free(old);
    *argv = grown;
    *count += 1;
}

// Inserting each text at index+i keeps the texts in their given order, e.g. x,y inserted at index
// 1 of a,b give a,x,y,b.
void ut_argv_insert_all(char*** argv, int* count, int index, const char* const* texts) {
    if (!texts) return;
    for (int i = 0; texts[i]; ++i) ut_argv_insert(argv, count, index + i, texts[i]);
}

// Shifts later pointers down, and the loop's last step moves the terminator. The removed string is
// not freed, so callers that own it free it themselves.
void ut_argv_remove(char** argv, int* count, int index) {
    if (!argv || !count || index < 0 || index >= *count) return;
    for (int i = index; i < *count; ++i) argv[i] = argv[i + 1];
    *count -= 1;
    argv[*count] = nullptr;
}

// Removes only the first exact match and frees its string.
bool ut_argv_remove_option(char** argv, int* count, const char* option) {
    if (!argv || !count || !option) return false;
    for (int i = 0; i < *count; ++i) {
        if (argv[i] && strcmp(argv[i], option) == 0) {
            char* dropped = argv[i];
            ut_argv_remove(argv, count, i);
            gen_free(dropped);
            return true;
        }
    }
    return false;
}

char* ut_argv_remove_option_value(char** argv, int* count, const char* option) {
    if (!argv || !count || !option) return nullptr;
    // Stops one short of the end because the option must be followed by its value; an option in
    // last place is left alone.
    for (int i = 0; i + 1 < *count; ++i) {
        if (argv[i] && strcmp(argv[i], option) == 0) {
            // The copy is taken before removal because both strings are freed below; the caller
            // owns the returned copy.
            char* value = gen_strdup(argv[i + 1]);
            char* a = argv[i];
            char* b = argv[i + 1];
            // Removing at i twice takes the option and then the value that slid into its place.
            ut_argv_remove(argv, count, i);
            ut_argv_remove(argv, count, i);
            gen_free(a);
            gen_free(b);
            return value;
        }
    }
    return nullptr;
}

void ut_prefix_dash(char** text) {
    if (!text) return;
    // A null text becomes just "-".
    char* dashed = gen_strcat2("-", *text ? *text : "");
    gen_free(*text);
    *text = dashed;
}

UTStringList* ut_string_to_list(const char* text, bool dashFirst) {
    // Unlike ut_string_to_argv, escapes are always decoded here; text with no words gives null
    // rather than an empty list.
    std::vector<std::string> words = splitWords(text, true);
    if (words.empty()) return nullptr;
    if (dashFirst) words[0] = "-" + words[0];
    UTStringList* list = new UTStringList();
    for (const std::string& w : words) list->append(w.c_str());
    return list;
}

bool ut_command_line_too_long(const char* text) {
    return text && strlen(text) >= 32000;
}

// ---------------------------------------------------------------------------
// Pipes and launching
// ---------------------------------------------------------------------------

void ut_create_pipe(int* server, int* client) {
    int fds[2];
    // O_CLOEXEC closes both ends across exec. fds[0] is the read end and is returned as client;
    // fds[1] is the write end and is returned as server. On failure both are -1.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *server = -1;
        *client = -1;
        return;
    }
    *client = fds[0];
    *server = fds[1];
}

bool ut_spawn_with_pipes(char** argv, int count, const char* directory, int* pid, UTStreamHandle** in,
                         UTStreamHandle** out, UTStreamHandle** err, bool stderrToStdout, bool skipFirstChar,
                         const UTStringList* envNames, const UTStringList* envValues) {
    // Outputs are cleared first, so every failure path leaves null handles and pid -1.
    if (pid) *pid = -1;
    if (in) *in = nullptr;
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (!argv || count <= 0 || !argv[0]) return false;

    // Ends: [0] the child's, [1] ours, for input, output and error.
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    bool ok = true;
    // For input, the child takes the read end and we keep the write end; for output and error it
    // is the other way round.
    if (in) {
        int server, client;
        ut_create_pipe(&server, &client);
        ends[0][0] = client;
        ends[0][1] = server;
        // Any pipe failure makes ok false, which skips the spawn but still reaches the cleanup
        // that closes whatever ends were made.
        ok = ok && server >= 0;
    }
    if (out) {
        int server, client;
        ut_create_pipe(&server, &client);
        ends[1][0] = server;
        ends[1][1] = client;
        ok = ok && server >= 0;
    }
    if (err && !stderrToStdout) {
        int server, client;
        ut_create_pipe(&server, &client);
        ends[2][0] = server;
        ends[2][1] = client;
        ok = ok && server >= 0;
    }
    // With stderrToStdout, the child's error goes to the same write end as its output, which is -1
    // when out was not requested.
    int childErr = stderrToStdout ? ends[1][0] : ends[2][0];

    // The added variables in front of the inherited ones.
    std::string block;
    // Each entry is name=value followed by a NUL, and one more NUL closes the block, so it ends in
    // two NULs. A name whose value list has run short gets an empty value.
    bool haveBlock = envNames && !envNames->isEmpty();
    if (haveBlock) {
        UTStringListNode* n = envNames->head();
        UTStringListNode* v = envValues ? envValues->head() : nullptr;
        for (; n; n = n->next, v = v ? v->next : nullptr) {
            block += n->text.c_str() ? n->text.c_str() : "";
            block += '=';
            if (v && v->text.c_str()) block += v->text.c_str();
            block += '\0';
        }
        for (char** e = environ; e && *e; ++e) {
            block += *e;
            block += '\0';
        }
        block += '\0';
    }

    int child = 0;
    // skipFirstChar drops the first character of the program name only; argv itself goes to the
    // child unchanged.
    const char* program = skipFirstChar && argv[0][0] ? argv[0] + 1 : argv[0];
    if (ok) {
        ok = ut_spawn_program(program, argv, directory, &child, ends[0][0], ends[1][0], childErr,
                              UT_DETACHED_PROCESS, haveBlock ? block.data() : nullptr);
    }
    // Our copies of the child's ends are closed in every case. Once the child holds the only write
    // ends, its exit gives end of file on our read ends.
    for (auto& e : ends) {
        if (e[0] >= 0) close(e[0]);
    }
    // On failure our own ends are closed too.
    if (!ok) {
        for (auto& e : ends) {
            if (e[1] >= 0) close(e[1]);
        }
        return false;
    }
    // Each kept end is wrapped in a handle that closes it when deleted.
    if (in) *in = new UTStreamHandle(ends[0][1]);
    if (out) *out = new UTStreamHandle(ends[1][1]);
    if (err && !stderrToStdout) *err = new UTStreamHandle(ends[2][1]);
    if (pid) *pid = child;
    return true;
}

// Same as ut_spawn_with_pipes, with the arguments in a different order.
bool ut_spawn_argv_with_pipes(char** argv, int count, bool skipFirstChar, const char* directory,
                              const UTStringList* envNames, const UTStringList* envValues, int* pid,
                              UTStreamHandle** in, UTStreamHandle** out, UTStreamHandle** err,
                              bool stderrToStdout) {
    return ut_spawn_with_pipes(argv, count, directory, pid, in, out, err, stderrToStdout, skipFirstChar, envNames,
                               envValues);
}

// The command is split without escape decoding, and the temporary vector is freed whether or not
// the spawn worked.
bool ut_spawn_string_with_pipes(const char* command, const char* directory, int* pid, UTStreamHandle** in,
                                UTStreamHandle** out, UTStreamHandle** err, bool stderrToStdout) {
    int count = 0;
    char** argv = ut_string_to_argv(command, &count, false, false);
    bool ok = ut_spawn_with_pipes(argv, count, directory, pid, in, out, err, stderrToStdout, false, nullptr,
                                  nullptr);
    ut_argv_free(argv);
    return ok;
}

// Returns a pidfd, which poll reports readable once the process ends. It returns -1 where the
// system lacks the call or the pid is not positive. Close-on-exec is set afterwards.
int ut_open_process_fd(int pid) {
#ifdef SYS_pidfd_open
    if (pid <= 0) return -1;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// ---------------------------------------------------------------------------
// UTCommand
// ---------------------------------------------------------------------------

UTCommand::UTCommand(char* const* argv, int count) {
    // A null argv is refused; count may be negative to count up to the terminator.
    GEN_ASSERT(argv != nullptr, "argv != NULL");
    setArgv(argv, count);
}

UTCommand::UTCommand(const char* command) {
    setCommandLine(command);
}

// A child is killed only when _kill_on_destroy is set and the process is still unreaped. With
// _wait_on_destroy, the command waits without a time limit for the child and its pipes; otherwise
// a killed child is reaped at once.
UTCommand::~UTCommand() {
    bool killed = false;
    if (_kill_on_destroy && _is_executing && (_wait_mask & WAIT_PROCESS) && _child_pid > 0) {
        kill(_child_pid, SIGKILL);
        killed = true;
    }
    if (_wait_on_destroy) {
        wait(-1);
    } else if (killed) {
        ut_reap_child(_child_pid);
    }
    closeProcess();
    gen_free(_stdout_block);
    gen_free(_stderr_block);
    ut_argv_free(_argv);
    gen_free(_directory);
    delete _stdout_data;
    delete _stderr_data;
    delete _stdin_handle;
    delete _stdout_handle;
    // stdout and stderr must never share one handle, or the deletes below would free it twice.
    if (_stderr_handle) GEN_ASSERT(_stderr_handle != _stdout_handle, "_stderr_handle != _stdout_handle");
    delete _stderr_handle;
    delete _env_names;
    delete _env_values;
}

void UTCommand::setCommandLine(const char* command) {
    ut_argv_free(_argv);
    _argv = ut_string_to_argv(command, &_argc, false, false);
}

// The copy is made before the old vector is freed, so passing this command's own argv is allowed.
void UTCommand::setArgv(char* const* argv, int count) {
    char** copy = ut_argv_dup(argv, count);
    ut_argv_free(_argv);
    _argv = copy;
    _argc = countOf(_argv);
}

// Resetting a negative _argc first keeps ut_argv_insert from refusing the index.
void UTCommand::appendArg(const char* text) {
    if (!text) return;
    if (_argc < 0) _argc = 0;
    ut_argv_insert(&_argv, &_argc, _argc, text);
}

void UTCommand::insertArg(const char* text, int index) {
    if (!text) return;
    if (_argc < 0) _argc = 0;
    ut_argv_insert(&_argv, &_argc, index, text);
}

// Only existing positions can be replaced, and the old string is freed.
void UTCommand::replaceArg(const char* text, int index) {
    if (!text || index < 0 || index >= _argc) return;
    gen_free(_argv[index]);
    _argv[index] = gen_strdup(text);
}

void UTCommand::setDirectory(const char* directory) {
    gen_free(_directory);
    _directory = directory ? gen_strdup(directory) : nullptr;
}

// Names and values are appended together to two parallel lists, which ut_spawn_with_pipes walks in
// step.
void UTCommand::addEnvironment(const char* name, const char* value) {
    if (!_env_names) _env_names = new UTStringList();
    if (!_env_values) _env_values = new UTStringList();
    _env_names->append(name);
    _env_values->append(value);
}

void UTCommand::setCollectStdout(bool on) {
    _collect_stdout = on;
    if (on && !_stdout_data) _stdout_data = new UTBuffer();
    if (!on) {
        delete _stdout_data;
        _stdout_data = nullptr;
    }
}

// Turning collection on clears _stderr_to_stdout, so collecting stderr and sending it to stdout
// exclude each other.
void UTCommand::setCollectStderr(bool on) {
    _collect_stderr = on;
    if (on) {
        if (!_stderr_data) _stderr_data = new UTBuffer();
        _stderr_to_stdout = false;
    } else {
        delete _stderr_data;
        _stderr_data = nullptr;
    }
}

// Turning this on also drops any stderr already collected, along with its buffer.
void UTCommand::setStderrToStdout(bool on) {
    _stderr_to_stdout = on;
    if (on) setCollectStderr(false);
}

// A command that is already running or has no arguments cannot start. The spawn works on a copy of
// argv, so the stored vector stays as it is.
bool UTCommand::start() {
    if (_is_executing || !_argv || _argc <= 0) return false;
    char** args = ut_argv_dup(_argv, _argc);

    // Puts the program's directory on LD_LIBRARY_PATH. That is the directory of an absolute path,
    // or else where gen_find_program_dir finds the program, appended after any current value; e.g.
    // a current /opt/lib and a program /usr/x/bin/tool give /opt/lib:/usr/x/bin.
    if (_add_library_path) {
        const char* prog = _skip_first_char && _argv[0][0] ? _argv[0] + 1 : _argv[0];
        char* dir = nullptr;
        if (prog[0] == '/') {
            dir = gen_path_dirname(prog);
        } else {
            dir = gen_find_program_dir(prog, false, true);
        }
        if (dir && *dir) {
            const char* current = getenv("LD_LIBRARY_PATH");
            char* value = current ? gen_sprintf_alloc("%s:%s", current, dir) : gen_strdup(dir);
            addEnvironment("LD_LIBRARY_PATH", value);
            gen_free(value);
        }
        gen_free(dir);
    }

    // The previous quoting setting is restored right after the spawn, so the change covers only
    // this launch.
    bool oldQuoting = ut_set_ampersand_quoting(!_no_ampersand_quoting);
    int pid = -1;
    // Handles are requested only for the streams this command wants; stderr shares stdout's pipe
    // when _stderr_to_stdout is set.
    _is_executing = ut_spawn_with_pipes(args, _argc, _directory, &pid, _want_stdin ? &_stdin_handle : nullptr,
                                        _collect_stdout ? &_stdout_handle : nullptr,
                                        _collect_stderr ? &_stderr_handle : nullptr, _stderr_to_stdout,
                                        _skip_first_char, _env_names, _env_values);
    ut_set_ampersand_quoting(oldQuoting);
    ut_argv_free(args);
    if (!_is_executing) return false;

    // Fresh run state: there is no exit status yet, and the mask starts with the process bit
    // alone, gaining a bit for each pipe opened below.
    _child_pid = pid;
    _have_exit_status = false;
    _exit_status = -1;
    _wait_mask = WAIT_PROCESS;
    _process_fd = ut_open_process_fd(pid);
    // The pipes are made non-blocking so that drainStream and UTStreamHandle::write return instead
    // of stalling when a pipe is empty or full.
    if (_stdin_handle) {
        _stdin_os = _stdin_handle->osHandle();
        setNonBlocking(_stdin_os);
    }
    if (_stdout_handle) {
        _wait_mask |= WAIT_STDOUT;
        _stdout_os = _stdout_handle->osHandle();
        setNonBlocking(_stdout_os);
    }
    if (_stderr_handle) {
        _wait_mask |= WAIT_STDERR;
        _stderr_os = _stderr_handle->osHandle();
        setNonBlocking(_stderr_os);
    }
    return true;
}

// Clearing the bit stops poll from watching this stream.
void UTCommand::endStream(bool out) {
    _wait_mask &= ~(u32)(out ? WAIT_STDOUT : WAIT_STDERR);
    UTStreamHandle* h = out ? _stdout_handle : _stderr_handle;
    if (h) h->markClosed();
}

// Makes one non-blocking read into a per-stream block allocated on first use. Data is appended to
// the stream's buffer when one exists and sets *any, returning true; true also comes back when
// nothing is ready yet. End of file or an error ends the stream and returns false.
bool UTCommand::drainStream(bool out, bool* any) {
    int fd = out ? _stdout_os : _stderr_os;
    char*& block = out ? _stdout_block : _stderr_block;
    UTBuffer* data = out ? _stdout_data : _stderr_data;
    if (!block) block = (char*)gen_calloc_checked(1, kReadBlock + 1);
    ssize_t n;
    do {
        n = ::read(fd, block, kReadBlock);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (data) data->appendText(block, (int)n);
        *any = true;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    endStream(out);
    return false;
}

// Does nothing once the process bit is clear. A result of 258 from ut_wait_child_exit leaves the
// process pending. A result of 0 reaps the child and keeps its status, and any other result
// records -1, which counts as no status. In both of those cases the process bit is cleared.
void UTCommand::reapIfExited(bool block) {
    if (!(_wait_mask & WAIT_PROCESS) || _child_pid <= 0) return;
    int ended = ut_wait_child_exit(_child_pid, block ? -1 : 0);
    if (ended == 258) return;
    int status = ended == 0 ? ut_reap_child(_child_pid) : -1;
    _have_exit_status = status >= 0;
    _exit_status = status;
    _wait_mask &= ~(u32)WAIT_PROCESS;
}

// Resetting the descriptor to -1 lets this run again from the destructor without closing twice.
void UTCommand::closeProcess() {
    if (_process_fd >= 0) close(_process_fd);
    _process_fd = -1;
}

void UTCommand::finishReads() {
    // Whatever is still in the pipes without waiting for more.
    for (int k = 0; k < 2; ++k) {
        bool out = k == 0;
        if (!(_wait_mask & (out ? WAIT_STDOUT : WAIT_STDERR))) continue;
        // Keeps reading until a read finds nothing ready, so any stays false, or the stream ends
        // and drainStream returns false.
        bool any = true;
        while (any) {
            any = false;
            if (!drainStream(out, &any)) break;
        }
    }
}

// Runs one step of the event loop. It returns false only when called after the run is over; the
// call that sees everything finish still returns true, and the next one returns false.
bool UTCommand::poll(int ms) {
    if (!_is_executing || _child_pid <= 0) {
        finishReads();
        return false;
    }
    if (_wait_mask != 0) {
        ++_poll_count;
        std::vector<pollfd> fds;
        std::vector<int> kinds;  // 2 output, 4 error, 8 process, 1 input
        bool any = false;
        // A stream that yields data right away ends this call with true before anything blocks,
        // and stderr is then not tried in the same call. A stream that is merely empty joins the
        // poll set; a stream that has ended is left out.
        for (int k = 0; k < 2 && !any; ++k) {
            bool out = k == 0;
            if (!(_wait_mask & (out ? WAIT_STDOUT : WAIT_STDERR))) continue;
            // Data that are there at once end the pass.
            if (drainStream(out, &any) && !any) {
                fds.push_back(pollfd{out ? _stdout_os : _stderr_os, POLLIN, 0});
                kinds.push_back(out ? WAIT_STDOUT : WAIT_STDERR);
            }
        }
        if (any) return true;
        // On odd-numbered calls with both pipes in the set, the order is swapped, so the stream
        // drained first after poll alternates.
        if (fds.size() == 2 && (_poll_count & 1)) {
            std::swap(fds[0], fds[1]);
            std::swap(kinds[0], kinds[1]);
        }
        // A negative ms waits without a limit.
        int timeout = ms < 0 ? -1 : ms;
        if (_wait_mask & WAIT_PROCESS) {
            // A child that has already ended is reaped here, before anything blocks.
            reapIfExited(false);
            if (_wait_mask & WAIT_PROCESS) {
                // Without a pidfd, the wait is capped at 10 ms so that the non-blocking check
                // after poll notices the exit soon; e.g. ms 1000 becomes 10.
                if (_process_fd >= 0) {
                    fds.push_back(pollfd{_process_fd, POLLIN, 0});
                    kinds.push_back(WAIT_PROCESS);
                } else if (timeout < 0 || timeout > 10) {
                    timeout = 10;  // no process descriptor: look again soon
                }
            }
        }
        // writeInput sets WAIT_INPUT so this call wakes as soon as the child's stdin pipe can take
        // more.
        if ((_wait_mask & WAIT_INPUT) && _stdin_os >= 0) {
            fds.push_back(pollfd{_stdin_os, POLLOUT, 0});
            kinds.push_back(WAIT_INPUT);
        }
        // Skips poll when everything has already finished, e.g. both pipes have ended and the
        // child was reaped above.
        if (_wait_mask != 0) {
            int r = ::poll(fds.data(), (nfds_t)fds.size(), timeout);
            if (r > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    if (kinds[i] == WAIT_STDOUT || kinds[i] == WAIT_STDERR) {
                        bool got = false;
                        drainStream(kinds[i] == WAIT_STDOUT, &got);
                    } else if (kinds[i] == WAIT_PROCESS) {
                        // A readable pidfd means the process has ended, so the blocking reap here
                        // collects its status.
                        reapIfExited(true);
                    }
                }
            } else if (r < 0 && errno != EINTR) {
                // A poll failure other than an interrupt gives up on every stream and on the
                // process, which ends the run below.
                _wait_mask = 0;
            }
            if (_process_fd < 0) reapIfExited(false);
        }
    }
    // Once nothing is left to wait for, the run is over: the pidfd is closed and the pid is reset
    // to -1, as exitStatus expects.
    if (_wait_mask == 0) {
        closeProcess();
        _is_executing = false;
        _child_pid = -1;
    }
    return true;
}

// A command that is not running gives false at once. With a negative ms, it polls in one-second
// steps until poll reports the run over, then returns true.
bool UTCommand::wait(int ms) {
    if (!_is_executing) return false;
    if (ms < 0) {
        while (poll(1000)) {
        }
        return true;
    }
    // Otherwise it polls in steps of at most 1000 ms until ms has passed; e.g. ms 2500 gives steps
    // of 1000, 1000 and then about 500. A final poll(0) settles the state. A child still running
    // gives false; otherwise pending output is read.
    i32 start = ut_tick_ms();
    int step = ms < 1000 ? ms : 1000;
    for (;;) {
        if (!poll(step)) break;
        int elapsed = ut_tick_diff(ut_tick_ms(), start);
        if (elapsed >= ms) break;
        step = ms - elapsed;
        if (step > 1000) step = 1000;
        if (step < 0) step = 0;
    }
    poll(0);
    if (_is_executing) return false;
    finishReads();
    return true;
}

// Only sends SIGKILL to an unreaped child; reaping and the exit status come from later poll or
// wait calls.
bool UTCommand::terminate() {
    if (!_is_executing || _child_pid <= 0 || !(_wait_mask & WAIT_PROCESS)) return false;
    kill(_child_pid, SIGKILL);
    return true;
}

// Valid only after the run is over. A run without a status, e.g. one ended by a poll failure,
// warns and returns 0, so 0 alone does not prove success.
int UTCommand::exitStatus() {
    GEN_ASSERT(!_is_executing, "!_is_executing");
    GEN_ASSERT(_child_pid == -1, "_child_pid == -1");
    if (!_have_exit_status) {
        gen_warning("Unable to get exit status of program");
        return 0;
    }
    return _exit_status;
}

// Valid only while stdout is being collected; length counts the unread bytes, starting at the
// buffer's read position.
const char* UTCommand::stdoutData(int* length) {
    GEN_ASSERT(_collect_stdout, "_collect_stdout");
    if (length) *length = _stdout_data ? _stdout_data->readable() : 0;
    return _stdout_data ? _stdout_data->readPtr() : nullptr;
}

const char* UTCommand::stderrData(int* length) {
    GEN_ASSERT(_collect_stderr, "_collect_stderr");
    if (length) *length = _stderr_data ? _stderr_data->readable() : 0;
    return _stderr_data ? _stderr_data->readPtr() : nullptr;
}

// Copies the unread bytes into a fresh NUL-terminated string that the caller frees, leaving the
// buffer's read position alone. No buffer gives null with length 0; an empty buffer gives an empty
// string.
static char* textCopy(UTBuffer* data, int* length) {
    if (length) *length = 0;
    if (!data) return nullptr;
    int n = data->readable();
    char* text = (char*)gen_calloc_checked((u64)n + 1, 1);
    if (n > 0) memcpy(text, data->readPtr(), (size_t)n);
    if (length) *length = n;
    return text;
}

char* UTCommand::stdoutText(int* length) {
    return textCopy(_stdout_data, length);
}

char* UTCommand::stderrText(int* length) {
    return textCopy(_stderr_data, length);
}

// A line already buffered is returned at once. Otherwise it polls with the remaining time and
// tries again after each poll; e.g. ms 300 with 120 ms gone polls for 180. A negative ms polls in
// one-second steps with no limit. Null comes back at the time limit or once poll reports the run
// over.
char* UTCommand::readLine(int ms, bool fromStdout) {
    UTBuffer* data = fromStdout ? _stdout_data : _stderr_data;
    if (!data) return nullptr;
    char* line = data->readLine(false);
    if (line) return line;
    i32 start = ut_tick_ms();
    for (;;) {
        int left = ms < 0 ? 1000 : ms - ut_tick_diff(ut_tick_ms(), start);
        if (left < 0) left = 0;
        bool running = poll(left);
        line = data->readLine(false);
        if (line || !running || (ms >= 0 && ut_tick_diff(ut_tick_ms(), start) >= ms)) return line;
    }
}

// Makes a single poll of up to ms, then a poll(0), and on this last try passes true to readLine,
// unlike the earlier call.
char* UTCommand::nextLine(int ms, bool fromStdout) {
    UTBuffer* data = fromStdout ? _stdout_data : _stderr_data;
    if (!data) return nullptr;
    char* line = data->readLine(false);
    if (line) return line;
    poll(ms);
    poll(0);
    return data->readLine(true);
}

// A command without a stdin pipe gives false; empty input succeeds at once.
bool UTCommand::writeInput(const void* data, int length) {
    if (!_stdin_handle) return false;
    if (!data || length <= 0) return true;
    const char* p = (const char*)data;
    _wait_mask |= WAIT_INPUT;
    bool ok = true;
    // A full pipe makes write report 0 bytes, and poll then waits up to a second for room. If the
    // run ends before all input is taken, the result is false. The WAIT_INPUT bit lasts only for
    // this call.
    while (length > 0) {
        i32 n = 0;
        if (!_stdin_handle->write(&n, p, length)) {
            ok = false;
            break;
        }
        p += n;
        length -= n;
        // Keep the child's output flowing while it takes its input.
        if (length > 0 && !poll(1000)) {
            ok = false;
            break;
        }
    }
    _wait_mask &= ~(u32)WAIT_INPUT;
    return ok;
}

bool UTCommand::writeInputText(const char* text) {
    return writeInput(text, text ? (int)strlen(text) : 0);
}

// Drops bytes already read from both buffers.
void UTCommand::compactOutput() {
    if (_stdout_data) _stdout_data->compact();
    if (_stderr_data) _stderr_data->compact();
}

// A null command gives -1; once a run ends, the stored pid is -1 as well.
int ut_get_process_id(UTCommand* command, bool) {
    return command ? command->_child_pid : -1;
}

// ---------------------------------------------------------------------------
// Run and capture
// ---------------------------------------------------------------------------

bool ut_run_command_capture(const char* command, char** out, char** err, int* outLength, int* errLength,
                            int* exitStatus) {
    // Streams are collected only for a non-null out and err, and the strings handed back are
    // copies the caller frees with gen_free. A command that cannot start or wait gives false and
    // leaves the outputs unset.
    UTCommand cmd(command);
    cmd.setCollectStdout(out != nullptr);
    cmd.setCollectStderr(err != nullptr);
    if (!cmd.start()) return false;
    if (!cmd.wait(-1)) return false;
    if (exitStatus) *exitStatus = cmd.exitStatus();
    if (out) *out = cmd.stdoutText(outLength);
    if (err) *err = cmd.stderrText(errLength);
    return true;
}

bool ut_run_command_output(UTString* result, const char* command, bool wantStdout, bool wantStderr,
                           bool* hadStderr, int* exitStatus) {
    // The result holds the stderr text first, then the stdout text; hadStderr is set only for
    // non-empty stderr.
    char* out = nullptr;
    char* err = nullptr;
    if (hadStderr) *hadStderr = false;
    if (!ut_run_command_capture(command, wantStdout ? &out : nullptr, wantStderr ? &err : nullptr, nullptr,
                                nullptr, exitStatus))
        return false;
    std::string text;
    if (err && *err) {
        text += err;
        if (hadStderr) *hadStderr = true;
    }
    if (out) text += out;
    if (result) *result = text.c_str();
    gen_free(out);
    gen_free(err);
    return true;
}

// ---------------------------------------------------------------------------
// Self-debugging
// ---------------------------------------------------------------------------

namespace {
void spinOnce() {}
// Calls go through a volatile function pointer, so each pass of the wait loop below must load it
// and make the call.
void (*volatile spinRoutine)() = spinOnce;
}  // namespace

// Without idePath, the default is a path under the installation directory, and false comes back
// unless gen_exe_exists gives 1 for it.
bool ut_debug_process_in_ide(int pid, const char* idePath, const char* options) {
    char* path = nullptr;
    if (idePath) {
        path = gen_strdup(idePath);
    } else {
        path = gen_path_join_rel(gen_getinstalldir(4), "../win64-ide/vorne");
        if (gen_exe_exists(path) != 1) {
            gen_free(path);
            return false;
        }
    }
    // The command line is the path, the options (or a default set) and then the pid, split later
    // without escape decoding; e.g. path /x/ide and pid 123 with the default options give "/x/ide
    // -sr_private -nosplash -P 123".
    char* text = gen_sprintf_alloc("%s %s %d", path, options ? options : "-sr_private -nosplash -P", pid);
    UTCommand* command = new UTCommand(text);
    command->setFlag(false);
    bool ok = command->start();
    delete command;
    gen_free(text);
    gen_free(path);
    if (!ok) return false;
    // Only when the target is this same process does it wait for the attach; any other pid returns
    // true as soon as the launch succeeds.
    if (pid == gen_getpid()) {
        // Give the debugger time to attach and stop this process.
        gen_sleep(1);
        // The loop makes 0x8FFFFFFF calls, about 2.4 billion.
        for (u32 i = 0; i < 0x8FFFFFFFu; ++i) spinRoutine();
    }
    return true;
}

// Uses the current process id as the pid.
bool ut_debug_self_in_ide(const char* idePath, const char* options) {
    return ut_debug_process_in_ide(gen_getpid(), idePath, options);
}
