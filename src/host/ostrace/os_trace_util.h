// Small services shared by the operating-system trace helpers: symbol
// ranges, task records made on demand, task names taken from the bytes of a
// task id, and the reading of their configuration files.
#pragma once

#include "base/gen_types.h"

class ConfigFile;
class TracePlugin;
struct TraceTaskInfo;

// The address of a symbol the trace server resolved, its end (address plus
// size) through `end` when given. All ones when the name was never
// registered (the plug-in warns), 0 when it was not resolved.
u64 osth_symbol_range(TracePlugin* plugin, const char* name, u64* end);

// True when a symbol address counts as resolved: neither 0 nor all ones.
inline bool osth_resolved(u64 address) { return address != 0 && address != ~0ULL; }

// The name that a task id spells: its four low bytes, least significant
// first, each byte outside 0x20..0x7E ending the text, trailing spaces
// removed. A new string from the allocator hooks; may be empty.
char* osth_task_name_from_id(u64 tid);

// The application information's task with the Thread id (task-id high part
// | t); when there is none, a record with that id in AddressSpace aid is made,
// named `name` or, without one, by osth_task_name_from_id (an empty result
// becomes `empty_name` when that is given, else stays empty), recorded and
// sent to the client through TracePlugin::addTaskInfo, and looked up again.
TraceTaskInfo* osth_ensure_task(TracePlugin* plugin, u64 t, u64 aid, const char* name, const char* empty_name);

// Reads a helper's configuration file into `file`. When the file is there
// but cannot be used, reports the error "Failed to read <what> from
// "<path>": <reason>" and returns false: it is not a regular file (a
// directory, a FIFO, a device), it cannot be read, it has errors (reported
// above it), or it holds no settings at all (empty, or comments only).
bool osth_read_config(ConfigFile* file, const char* path, const char* what);
