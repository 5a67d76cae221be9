// Advisory lock files between processes: one lock file per protected file
// ('x.port' is locked by 'x.lock'). A lock file is created exclusively and
// carries its owner's process id and the disk identity of the machine that
// made it; the owner keeps it open with an exclusive flock, so while the
// owner lives the file is never judged stale. A lock file whose owner has
// died on this machine, or that is older than a given age and not held, is
// broken. Every lock still held is released at process exit.
#pragma once

#include "base/gen_types.h"

extern "C" {

// A held lock. Allocated by gen_lockfile; released by gen_unlockfile.
struct gen_lock_t {
    int fd;            // the open lock file (-1: none)
    int owner_pid;     // the process that took the lock
    const char* name;  // the lock file's name, stored in the same allocation
};

// The name (new string) of the lock file that guards path: the extension of
// path replaced by ".lock"; a trailing '/', '\\' or ':' becomes '_'.
char* gen_lock_file_name(const char* path);

// Takes the lock of path. wait_seconds: -1 waits without limit, 0 tries once,
// n > 0 keeps trying (100 ms apart) for n seconds. max_age_seconds: a lock
// file not held by a live owner and older than this is broken; -1 never.
// true: *lock_out holds the lock. false: *lock_out is null and *error
// (optional) tells a hard error (a stale lock that could not be removed, a
// lock file that could not be created because its directory is missing or
// the disk is full) from a lock held by someone else until the wait ended.
bool gen_lockfile(const char* path, gen_lock_t** lock_out, int wait_seconds, int max_age_seconds,
                  bool* error);
// gen_lockfile without the error flag.
bool gen_lockfile_wait(const char* path, gen_lock_t** lock_out, int wait_seconds,
                       int max_age_seconds);
// Releases a lock: removes and closes its file and frees the record. False
// for null or when the close fails.
bool gen_unlockfile(gen_lock_t* lock);
// Releases every lock still held (registered with atexit when the first lock
// is taken). Memory is no longer released from then on.
void gen_unlock_all_file_locks(void);

// The identity of this machine, which lock files record: the first 64 bits of
// /etc/machine-id (or /var/lib/dbus/machine-id); without either, the device
// number of the root directory (of the current directory when that cannot be
// read). Fetched once. False and 0 when none can be had.
bool gen_disk_id(u64* out);

// Checks a lock file for staleness and removes it when stale: its owner died
// on this machine (same disk_id text), or it is older than max_age seconds.
// A lock file held by a live owner is left alone. The lock's own lock taken
// on the way (lock_name + ".lock") is returned in *rlock_out for the caller to
// release. False only when a stale lock file could not be removed.
bool gen_break_stale_lock(const char* lock_name, int max_age, const char* disk_id,
                          gen_lock_t** rlock_out);

}  // extern "C"
