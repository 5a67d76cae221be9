// Event dumps: write the calling thread's event log to ".rne" files when
// something goes wrong and tell the user where they are.
#pragma once

struct gen_exception_pointers;

// Set-up, once per process (called from the library start-up): writes the
// marker record, and with TWK_RNE_DUMP_PATH set makes that directory absolute
// (also in the environment), creates it, makes it the event log's dump
// directory and registers the at-exit dump; otherwise picks a fallback
// directory under the temporary directory, created only when a dump needs it.
void RNEDump_Init();

// Dump the calling thread's event log into the dump (or fallback) directory
// and print "Program "<name>" has <what>. RNE logs of this event are in <dir>"
// to standard error. dir_out, when given, is set to null first and, after a
// dump, to the directory used (owned by this module). what null stands for
// "encountered an error". Returns the print's result, the failing directory
// creation's result, or -1 when there is no directory.
int RNEDump_DoOnAbortDump(char** dir_out, const char* what);

// At exit: dumps the calling thread's log when the dump directory is set.
void RNEDump_DumpIfEnabled();

// The dump directory (from TWK_RNE_DUMP_PATH) and the fallback directory, or
// null; owned by this module.
const char* RNEDump_DumpDirectory();
const char* RNEDump_FallbackDirectory();

// The crash hooks, installed by the set-up once the dump directory exists:
// RNEDump_SignalHandler becomes the handler of SIGILL, SIGFPE and SIGSEGV,
// and RNEDump_UnhandledExceptionFilter the unhandled-exception filter of the
// other fault signals (SIGBUS, SIGABRT; see gen_crash_signal.h). A filter
// installed later, such as the crash self-report's, replaces it.
void RNEDump_InstallHandlers();
// Logs the signal number on "rnedump_abort_signal", dumps with "aborted" and
// leaves through gen_crash_exit with 1 (no exit handlers: it runs inside a
// signal handler).
void RNEDump_SignalHandler(int signo);
// Logs the exception record and context fields, dumps with "caught an
// unhandled signal" and returns GEN_EXC_EXECUTE_HANDLER, which ends the
// process by the signal.
long RNEDump_UnhandledExceptionFilter(gen_exception_pointers* pointers);
