// Library start-up and shutdown.
//
// The program's entry calls gen_init once, first thing after its static
// initialisers, with its argument count and vector. Start-up sets the
// program's signals up (gen_start_up_signals: a file-size limit is a write
// error, not the end of the process), records the program's path and name
// (used by message output and the directory lookups of gen_dirs.h),
// registers the feature switches and applies their command-line options
// (which are taken out of the vector), creates the main thread's event log, sets up the view-path layer, registers gen_destruct with
// atexit and sets up event dumps; gen_init finally logs the command line on
// the event-log channel "PROGRAM_ARGS".
//
// Shutdown is gen_destruct, which runs once from the exit handlers.
#pragma once

#include "base/gen_types.h"

extern "C" {

// gen_init_core, then the command line (switch options already removed) is
// logged on "PROGRAM_ARGS" while the feature switch KitelLogArgsOnStartup is
// on. The program's entry passes 0 and 0 for the last two arguments;
// view_path_mode is that of gen_viewpathing (0 off, 1 slow, 2 fast).
void gen_init(int* argc, char** argv, int ignored, int view_path_mode);

// gen_init_core with a vector holding only name (count 1); nothing is logged.
void gen_init_from_name(const char* name, int ignored, int view_path_mode);

// The start-up steps. May run more than once: later calls recompute the
// program's path and name and redo the view-path and hook steps, but the
// switch initialisation, the thread-log creation and the exit-handler
// registration happen only on the first call.
void gen_init_core(int* argc, char** argv, int ignored, int view_path_mode);

// Registers gen_destruct with atexit (the first time only), sets up event
// dumps and clears errno.
void gen_init_hook(const char* program_path, int ignored);

// Lowering the process's memory priority has no counterpart on this
// platform; this does nothing.
void gen_set_memory_priority(void);

// Creates the calling thread's event log.
void gen_create_thread_log(void);

// Shutdown: logs on the channel "indgeninit", releases the view-path layer's
// tables. Runs once; later calls only log that they return early.
void gen_destruct(void);

// True once gen_destruct has done its work.
bool gen_destruct_done(void);

// The stored program path: argv[0] when it was absolute, else the running
// executable's file name; null before start-up (owned by the library).
const char* gen_program_path(void);

// Replaces the stored program path with a copy of path (null clears it).
// Start-up sets it; code that uses the library without start-up may set it.
void gen_set_program_path(const char* path);

}  // extern "C"
