// Event dumps: write the calling thread's event log to ".rne" files when
// something goes wrong and tell the user where they are.
#pragma once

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
