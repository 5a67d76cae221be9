// Services of the process and the host: environment, process ids and
// liveness, sleeping and priority, running a command line, quoting arguments,
// response files ("@@file"), a CPU-time limit, processor count, free disk
// space and physical memory, version tests, the current time, file sizes and
// a path identity hash.
#pragma once

#include "base/gen_types.h"

extern "C" {

// Environment.
// An unset or empty variable gives deflt.
const char* gen_getenv(const char* name, const char* deflt);
// Null for a null or empty name, else gen_getenv(name, null).
const char* gen_getenv_nonempty(const char* name);
// A time limit in milliseconds from the variable name: deflt when it is unset
// or empty; a value that is no number from 1 to max is named in a warning
// ("...; <who> given <deflt> ms <purpose>.") and deflt is used.
int gen_getenv_ms(const char* name, int deflt, int max, const char* who, const char* purpose);
// False for a null or empty name; a null value removes the variable.
bool gen_setenv(const char* name, const char* value);

// Process.
int gen_getpid(void);
// Whether a process with this id exists (one the caller may not signal counts).
bool gen_process_alive(u32 pid);
// When the process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat): together with the id it names one process, since an id
// is reused only by a process that starts later. 0 when it cannot be read.
u64 gen_process_start_ticks(u32 pid);
int gen_sleep(u32 seconds);
int gen_sleep_ms(u32 ms);
int gen_yield(void);
// low >= 1: the lowest scheduling priority; else the normal one.
bool gen_set_low_priority(int low);

// Runs a command line through the shell and waits for it; the result is its
// exit status (128 + signal when a signal ended it), or -1 when no process
// could be started. A 'q' in flags sends the child's standard streams to
// /dev/null.
int gen_run_command(char* command_line);
int gen_run_command_flags(char* command_line, const char* flags);
// Waits for the child pid to end (repeating interrupted waits): its exit
// status, 128 + the signal's number when a signal ended it, or -1. Only
// waitpid is called, so crash handlers may use it.
int gen_wait_exit_status(int pid);

// The argument as one argument of a shell command line (new string): an empty
// argument gives an empty string; otherwise single-quoted, with every single
// quote written as '\'' so that the shell reads back the original text.
char* gen_quote_arg(const char* arg);
// Executes path with argv as given (on this platform the arguments reach the
// program unchanged, so no quoting is needed); returns -1 on failure.
int gen_execv_quoted(const char* path, char** argv);
// Limits the process's CPU time (RLIMIT_CPU) to seconds.
void gen_set_cpu_time_limit(u32 seconds);

// Waits until one of the sockets (entries of -1 skipped) can be read or the
// timeout passes. Returns the elapsed milliseconds (at least 1) when a socket
// became readable within the timeout, otherwise the timeout.
u32 gen_wait_readable(u32 timeout_ms, int count, const int* sockets);

// Response files: one argument per line; "-remove_atatfile" deletes the file
// after reading. On a command line, "@@path" names a response file.
intptr_t gen_write_response_file(char** args, int limit);
char** gen_expand_response_files(char** argv, int argc, int* new_argc);
char** gen_expand_response_file(const char* file, char** argv, int* index, int* argc);

// Host.
int gen_num_host_processors(void);
u64 gen_disk_free_bytes(const char* path);
u64 gen_total_physical_memory(void);
// Whether path lies on a file system of type "MVFS" (never, on this platform).
bool gen_is_mvfs(const char* path);
bool gen_os_is_win98_or_me(void);
bool gen_os_is_xp_or_later(void);
bool gen_os_is_vista_or_later(void);
bool gen_os_is_win8_or_later(void);

i64 gen_time(i64* t);
// Size of a file as a 32-bit value; -1 when it cannot be stat'ed or is larger.
int gen_file_size(const char* path);
int gen_truncate_file(const char* path, long size);
int gen_truncate_fd(int fd, long size);

// Three 32-bit hashes of a file's full path, in a process-wide record that the
// next call overwrites; null when the full path cannot be made.
const u32* gen_path_identity(const char* path);
u32* gen_path_identity_copy(const u32* id);
bool gen_path_identity_equal(const u32* a, const u32* b);

}  // extern "C"
