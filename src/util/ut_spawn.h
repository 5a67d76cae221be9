// Process creation, command lines, the shell, the default browser and waiting
// for children.
//
// A child is identified by its process id carried as a 32-bit int ("pid");
// 0 or -1 means none. Command lines are single texts in which arguments are
// separated by blanks; an argument holding blanks or double quotes is written
// in double quotes, a double quote inside as \" and backslashes before a
// double quote doubled. ut_spawn splits a command line back by the same rules.
#pragma once

#include <cstdio>

#include "base/gen_types.h"
#include "util/ut_string.h"

class UTStreamHandle;

// Creation flags (kept for callers; a child here never gets a console window).
enum : u32 { UT_DETACHED_PROCESS = 8, UT_CREATE_NEW_CONSOLE = 16 };

// While set, a child that would be created without a console gets a hidden one.
bool ut_set_hidden_console(bool on);  // returns the previous value
bool ut_hidden_console();
// Whether ut_spawn_program quotes arguments containing '&' (true at start).
bool ut_set_ampersand_quoting(bool on);  // returns the previous value
bool ut_ampersand_quoting();

// One child for ut_wait_for_children.
struct UTChildRecord {
    u32 handle = 0;
    UTString name;
    u8 done = 0;
    u32 spare = 0;
    UTChildRecord() {}
    UTChildRecord(const UTString& n, u32 h) : handle(h), name(n) {}
    UTChildRecord(const char* n, u32 h) : handle(h), name(n) {}
};

// Creates a process. app: the program to run (a bare name is looked for in
// PATH); null: the first word of the command line. The command line is split
// into the arguments. in/out/err: descriptors for the child's standard streams;
// when any is not -1, the others that are -1 get /dev/null; all -1: the child
// shares this process's. env: "NAME=value" texts each ended by NUL, the block
// ended by an empty text; null: this process's environment. *pid gets the
// child (0 on failure).
bool ut_spawn(const char* app, char* commandLine, const char* directory, int* pid, int in, int out, int err,
              u32 flags, const char* env);
// Builds the command line from the vector (the program and argv[0] in double
// quotes) and starts it. A shell script (extension "sh") named by both the
// program and argv[0] runs through /bin/sh.
bool ut_spawn_program(const char* program, char* const* argv, const char* directory, int* pid, int in, int out,
                      int err, u32 flags, const char* env);
bool ut_spawn_program_here(const char* program, char* const* argv, const char* directory, int* pid, int in,
                           int out, int err, u32 flags);
bool ut_spawn_program_simple(const char* program, char* const* argv, int* pid, int in, int out, int err,
                             u32 flags);
bool ut_spawn_program_alone(const char* program, int* pid, int in, int out, int err, u32 flags);
// The command line ut_spawn_program builds (a new text).
char* ut_build_command_line(const char* program, char* const* argv);
// Splits a command line as ut_spawn does; the vector ends with a null entry.
char** ut_command_line_to_argv(const char* line, int* count);

// Starts a command text: single-quoted parts become double-quoted ones, a
// leading "cd dir ; " names the working directory, a program with extension
// "sh" runs through /bin/sh.
bool ut_spawn_command(const char* command, int* pid, int in, int out, int err, u32 flags);
// Runs the command with its output in the file (created or emptied; null: this
// process's standard output) and gives its exit code, or -1.
int ut_run_to_file(const char* command, const char* file);
// Starts the command with output and/or error going to the stream; with
// stdinOut a pipe to the child's input is handed back.
bool ut_spawn_shell_to_file(const char* command, int* pid, UTStreamHandle** stdinOut, bool outToFile,
                            bool errToFile, FILE* stream, bool unbuffered, const char* directory);
bool ut_spawn_shell_to_path(const char* command, int* pid, UTStreamHandle** stdinOut, bool outToFile,
                            bool errToFile, const char* path, bool unbuffered, const char* directory);

// Waits up to ms (-1: no limit) for one of the children (all of them with
// waitAll); gives the child that ended, with its exit code, 0 on time-out, -1
// on failure.
int ut_wait_any_child(int* exitCode, bool waitAll, int ms, const int* handles, int count);
typedef void (*UTKillCallback)(int handle, const char* name);
// True when the child is gone (or was terminated with kill), false when it
// still runs after ms, and false with errno ECHILD when handle is no child of
// this process (EINVAL for 0 or a negative handle): the wait failed.
bool ut_wait_for_child(int handle, const char* name, int ms, bool warn, bool kill, UTKillCallback callback);
bool ut_wait_for_children(int count, UTChildRecord* children, int ms, bool warn, bool kill);

// "/bin/sh -c " and the command quoted for ut_spawn_command.
char* ut_shell_command_line(const char* command);
// Writes the command into a new executable script in the temporary directory;
// gives its name and (commandLine) the shell command line that runs it.
char* ut_write_command_script(const char* command, char** commandLine);

// The command that opens a document in the user's browser ("%1" stands for
// the document), or null with *error set to a text (not printed).
char* ut_default_browser_command(const char* ignored, const char** error);
char* ut_browser_command_for(const char* url, const char** error, const char* passed);
bool ut_open_in_browser(const char* url, const char** error, const char* passed);
// Opens a document or URL with the desktop's opener; true when it was started.
bool ut_open_url(const char* document);
const char* ut_program_name();

// Error text of the browser look-up.
extern const char* const UT_BROWSER_ERROR_TEXT;

// Waits up to ms (-1: no limit) for the child to end without reaping it.
// 0 ended, 258 time-out, -1 failure (no such child).
int ut_wait_child_exit(int pid, int ms);
// Reaps an ended child; its exit status (code, or 128 + signal), -1 on failure.
int ut_reap_child(int pid);
