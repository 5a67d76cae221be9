// Per-process deletable directories and data files.
//
// Scratch directories are made under one per-user root in the user's runtime
// directory ($XDG_RUNTIME_DIR) when there is one, else in the temporary
// directory, {temp}/TWKSD_{user}/; the root is private (0700) and one that
// another user made is never used. Each is named after the process that owns it
// ({root}{pid}_{n} or {root}{pid}_{name}_{n}) and holding an empty file
// "dont_delete", so that a later run can delete what dead processes left
// behind. An empty file "ALTERNATE_PID_{pid}" in such a directory keeps it
// alive while that other process lives.
//
// Data files {root}DATA_PID_{pid}_{name}_ hold length-prefixed records (a u32
// little-endian length, then that many bytes); they are only appended to by
// their writer and collected (read and removed) by a later run once the
// writer has ended. A second root, {temp}/TWKSessionData_{host}_{user}/, is
// walked the same way.
//
// Each root is guarded by its lock file (gen_lock.h). Results of -1 or null
// mean failure; nothing here ends the process.
#pragma once

#include "base/gen_types.h"

extern "C" {

// "TWKSD_".
const char* gen_deletable_prefix(void);
// Cached roots (with their trailing separator), or null while there is no
// temporary directory.
const char* gen_get_deletable_root(void);
const char* gen_get_session_data_root(void);

// A new per-process directory (new string), made with mode under the root's
// lock; pid -1 means this process. name may be null.
char* gen_create_deletable_dir(const char* name, int mode, int pid);
char* gen_create_deletable_dir_self(const char* name, int mode);

// Cleans the deletable root and then the session-data root: every entry but
// the data files whose owner (the number before the first '_') has ended or
// is this process is removed, unless it is a directory with an
// ALTERNATE_PID_ file naming another live process. An empty root is removed.
// True when both roots were cleaned.
bool gen_clean_deletable_dirs(void);
// Cleans one root (true for a null or missing root). Links are never
// followed: a root that is a symbolic link, or not a directory of this user,
// is left alone with a warning and gives false; inside, a link is removed
// itself, and entries of other users stay.
bool gen_clean_deletable_root(const char* root);

// Marks dir as also belonging to pid: creates {dir}/ALTERNATE_PID_{pid}.
bool gen_add_deletable_alternate_pid(const char* dir, int pid);
// path lies in the deletable root.
bool gen_path_in_deletable_root(const char* path);

// The data file name "DATA_PID_{pid}_{name}_" (new string).
char* gen_deletable_data_file_name(const char* name, int pid);
// Appends one record to the data file of pid (-1: this process); 0 or -1.
int gen_set_deletable_data_pid(const char* name, u32 length, const void* data, int pid);
int gen_set_deletable_data(const char* name, u32 length, const void* data);
// Removes the first record of this process's data file with these bytes;
// the file goes when it was the only record. 0, or -1 when there is no root,
// no lock, no file or no such record.
int gen_remove_deletable_data(const char* name, u32 length, const void* data);
// Removes this process's data file; -1 without root, lock or root directory.
int gen_delete_deletable_data_file(const char* name);

// Every record of a data file, each in a new buffer of exactly its length
// (release each with gen_free, then the array); *count records. A record cut
// short at the end of the file is left out. With delete_after the file is
// removed afterwards. Null (and *count 0) when the file cannot be opened or
// holds no record.
void** gen_read_deletable_data_file(const char* path, u32* count, bool delete_after);
// The records of every data file of the deletable root whose writer has
// ended (or is this process) and whose name is name (compared without regard
// to case), in directory order; each file is removed after reading.
void** gen_collect_deletable_data(const char* name, u32* count);

// Called for every record; slot is the array entry that holds it: a callback
// that keeps the record sets *slot to null (and then owns it), otherwise it
// is released after the callback.
typedef void (*gen_deletable_data_fn)(const void* record, void** slot);
// The callback for every record of the matching data files of the deletable
// root and then of the session-data root, each file removed after its
// records; the number of records.
int gen_foreach_deletable_data(const char* name, gen_deletable_data_fn callback);
int gen_foreach_deletable_data_in(const char* root, const char* name, gen_deletable_data_fn callback);

}  // extern "C"
