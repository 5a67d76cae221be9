// Child processes with captured output, argument vectors and the pipes and
// launcher beneath them.
//
// A child is identified by its process id carried as a 32-bit int (0 or -1
// means none). UTCommand starts a program with optional pipes for its standard
// input, output and error, an optional working directory and added environment
// variables, collects its output while it runs, waits for it with a time limit
// and reports its exit status (the exit code, or 128 + the signal number for a
// child ended by a signal). Process creation itself is in util/ut_spawn.h.
#pragma once

#include "base/gen_types.h"
#include "util/ut_buffer.h"
#include "util/ut_list.h"
#include "util/ut_string.h"

// The calling side of a pipe or file: a descriptor that is closed on
// destruction unless borrowed.
class UTStreamHandle {
public:
    explicit UTStreamHandle(int fd, bool borrowed = false);
    ~UTStreamHandle();
    UTStreamHandle(const UTStreamHandle&) = delete;
    UTStreamHandle& operator=(const UTStreamHandle&) = delete;

    // At most size - 1 bytes, NUL-terminated; false at once once a transfer
    // has failed, and a failure (or the end of the data) closes the stream.
    bool read(i32* count, void* buffer, i32 size);
    // Writes what the descriptor takes in one call (waiting for room).
    bool write(i32* count, const void* data, i32 length);
    // Bytes are waiting, or they cannot be told.
    bool hasInput();

    bool isOpen() const { return _ok != 0; }
    void markClosed() { _ok = 0; }
    void setBorrowed(bool borrowed) { _borrowed = borrowed ? 1 : 0; }
    bool isBorrowed() const { return _borrowed != 0; }
    int fd() const { return _fd; }
    int osHandle() const { return _os; }

private:
    int _fd;
    u8 _borrowed;
    u8 _ok = 1;
    int _os;
};

// ---------------------------------------------------------------------------
// Argument vectors: arrays of allocated texts ended by a null entry.
// ---------------------------------------------------------------------------

// Words separated by blanks and tabs; '"' and '\'' quote (the other kind
// stays inside); a backslash keeps the next character with it (escapes: the
// pair is decoded). dashFirst puts '-' before the first word.
char** ut_string_to_argv(const char* text, int* count, bool dashFirst, bool escapes);
char** ut_argv_dup(char* const* argv, int count);
void ut_argv_free(char** argv);
void ut_argv_insert(char*** argv, int* count, int index, const char* text);
void ut_argv_insert_all(char*** argv, int* count, int index, const char* const* texts);
// Drops the entry without freeing its text.
void ut_argv_remove(char** argv, int* count, int index);
bool ut_argv_remove_option(char** argv, int* count, const char* option);
char* ut_argv_remove_option_value(char** argv, int* count, const char* option);
void ut_prefix_dash(char** text);
UTStringList* ut_string_to_list(const char* text, bool dashFirst);
bool ut_command_line_too_long(const char* text);

// ---------------------------------------------------------------------------
// Pipes and launching
// ---------------------------------------------------------------------------

// A pipe: *server the writing end, *client the reading end, both close-on-exec;
// both -1 on failure.
void ut_create_pipe(int* server, int* client);

// Starts argv[0] (from its second character with skipFirstChar) with pipes for
// the requested streams (a non-null out parameter requests one). The caller's
// ends come back as new UTStreamHandles; with stderrToStdout the child's error
// goes into the output pipe and *err is set to null. Environment pairs are
// put in front of the inherited environment (earlier entries win).
bool ut_spawn_with_pipes(char** argv, int count, const char* directory, int* pid, UTStreamHandle** in,
                         UTStreamHandle** out, UTStreamHandle** err, bool stderrToStdout, bool skipFirstChar,
                         const UTStringList* envNames, const UTStringList* envValues);
bool ut_spawn_argv_with_pipes(char** argv, int count, bool skipFirstChar, const char* directory,
                              const UTStringList* envNames, const UTStringList* envValues, int* pid,
                              UTStreamHandle** in, UTStreamHandle** out, UTStreamHandle** err,
                              bool stderrToStdout);
bool ut_spawn_string_with_pipes(const char* command, const char* directory, int* pid, UTStreamHandle** in,
                                UTStreamHandle** out, UTStreamHandle** err, bool stderrToStdout);

// ---------------------------------------------------------------------------
// UTCommand
// ---------------------------------------------------------------------------

class UTCommand {
public:
    // What a poll waits for.
    enum : u32 { WAIT_INPUT = 1, WAIT_STDOUT = 2, WAIT_STDERR = 4, WAIT_PROCESS = 8 };

    // count -1: up to the null end. Keeps a copy.
    UTCommand(char* const* argv, int count);
    // Split with ut_string_to_argv (no dash, no escapes); null: no arguments.
    explicit UTCommand(const char* command);
    virtual ~UTCommand();

    UTCommand(const UTCommand&) = delete;
    UTCommand& operator=(const UTCommand&) = delete;

    void setCommandLine(const char* command);
    void setArgv(char* const* argv, int count);
    void appendArg(const char* text);
    void insertArg(const char* text, int index);
    void replaceArg(const char* text, int index);
    void setDirectory(const char* directory);
    void addEnvironment(const char* name, const char* value);
    void setFlag(bool killOnDestroy) { _kill_on_destroy = killOnDestroy; }
    void setWaitOnDestroy(bool on) { _wait_on_destroy = on; }
    void setSkipFirstChar(bool on) { _skip_first_char = on; }
    void setWantStdin(bool on) { _want_stdin = on; }
    void setCollectStdout(bool on);
    void setCollectStderr(bool on);
    void setStderrToStdout(bool on);
    void setAddLibraryPath() { _add_library_path = true; }
    void setNoAmpersandQuoting() { _no_ampersand_quoting = true; }

    bool start();
    bool isExecuting() const { return _is_executing; }
    // One step of output collection, waiting at most ms; false when nothing runs.
    bool poll(int ms);
    // True when the child has finished and its output is complete; ms < 0: no limit.
    bool wait(int ms);
    bool terminate();
    int exitStatus();
    int exitCode() { return exitStatus(); }

    const char* stdoutData(int* length);
    const char* stderrData(int* length);
    char* stdoutText(int* length);
    char* stderrText(int* length);
    char* readLine(int ms, bool fromStdout);
    char* readStdoutLine(int ms) { return readLine(ms, true); }
    char* readStderrLine(int ms) { return readLine(ms, false); }
    char* nextStdoutLine(int ms) { return nextLine(ms, true); }
    char* nextStderrLine(int ms) { return nextLine(ms, false); }

    bool writeInput(const void* data, int length);
    bool writeInputText(const char* text);

    UTStreamHandle* stdinHandle() const { return _stdin_handle; }
    UTStreamHandle* stdoutHandle() const { return _stdout_handle; }
    UTStreamHandle* stderrHandle() const { return _stderr_handle; }
    char** argv() const { return _argv; }
    int argc() const { return _argc; }
    const char* program() const { return _argv ? _argv[0] : nullptr; }
    void stopWaitingForOutput() { _wait_mask &= ~(u32)(WAIT_INPUT | WAIT_STDOUT | WAIT_STDERR); }
    void compactOutput();

    i32 childPid() const { return _child_pid; }
    u32 waitMask() const { return _wait_mask; }

private:
    friend int ut_get_process_id(UTCommand* command, bool realPid);
    char* nextLine(int ms, bool fromStdout);
    // Reads what one stream offers now; false when the stream has ended.
    bool drainStream(bool out, bool* any);
    void finishReads();
    void endStream(bool out);
    void reapIfExited(bool block);
    void closeProcess();

    char** _argv = nullptr;
    int _argc = -1;
    bool _stderr_to_stdout = false;
    char* _directory = nullptr;
    bool _kill_on_destroy = true;
    bool _wait_on_destroy = false;
    bool _skip_first_char = false;
    bool _want_stdin = false;
    bool _collect_stdout = false;
    bool _collect_stderr = false;
    bool _add_library_path = false;
    i32 _child_pid = -1;
    bool _is_executing = false;
    UTBuffer* _stdout_data = nullptr;
    UTBuffer* _stderr_data = nullptr;
    UTStreamHandle* _stdin_handle = nullptr;
    UTStreamHandle* _stdout_handle = nullptr;
    UTStreamHandle* _stderr_handle = nullptr;
    UTStringList* _env_names = nullptr;
    UTStringList* _env_values = nullptr;
    u32 _wait_mask = 0;
    bool _have_exit_status = false;
    i32 _exit_status = -1;
    u32 _poll_count = 0;
    int _stdin_os = -1;
    int _stdout_os = -1;
    int _stderr_os = -1;
    int _process_fd = -1;  // a descriptor that becomes readable when the child ends
    char* _stdout_block = nullptr;
    char* _stderr_block = nullptr;
    bool _no_ampersand_quoting = false;
};

// The child's process id (with or without realPid: they are the same here).
int ut_get_process_id(UTCommand* command, bool realPid);

// Runs a command text, waiting without limit, and hands back copies of the
// collected outputs (for each non-null out parameter) and the exit status.
bool ut_run_command_capture(const char* command, char** out, char** err, int* outLength, int* errLength,
                            int* exitStatus);
// The result is the collected error text (when wanted and not empty; *hadStderr
// is then true) followed by the output text.
bool ut_run_command_output(UTString* result, const char* command, bool wantStdout, bool wantStderr,
                           bool* hadStderr, int* exitStatus);

// Starts the IDE's debugger on a process; see the source for the defaults.
bool ut_debug_process_in_ide(int pid, const char* idePath, const char* options);
bool ut_debug_self_in_ide(const char* idePath, const char* options);

// A descriptor that becomes readable when the child ends, or -1 when the
// system offers none.
int ut_open_process_fd(int pid);
