// Named shared-memory segments exchanged with the trace server.
//
// A segment is known between processes by its key (a u32; the system-wide name
// is "/TWK_<key>") and inside this process by its segment id, a small
// non-negative integer. The calls follow the System V pattern: get (create or
// open by key), attach (map a view) and detach (unmap a view; the detach of the
// view that was attached last also releases the segment in this process).
#pragma once

#include "base/gen_types.h"

extern "C" {

// Creates a new segment (create != 0) under a fresh key, which is stored in
// *key, or opens the existing segment of *key (create == 0; size is then
// ignored; see twk_shmseg_open). Returns the segment id, or -1 on failure.
// Opening a key that no one created fails and leaves nothing behind.
i32 twk_shmseg_create(u32* key, u32 size, int create);

// Opens the existing segment of key, as twk_shmseg_create does with create
// == 0. Never blocks: what has the name and is not a regular file (a FIFO,
// say) is refused with errno ENODEV, and *why (when given) then says what it
// is ("is a FIFO, not a regular file", to follow the segment's path). A
// segment owned by neither this process's effective user nor root (anyone
// may take a name in /dev/shm first) is refused with errno EPERM, and *why
// names its owner (the text lasts until the thread's next call). For other
// failures *why is null and errno tells.
i32 twk_shmseg_open(u32 key, const char** why);

// Maps the whole segment, read-only or writable. Returns the view's address,
// or null on failure. Attaching the same id again gives a second view.
void* twk_shmseg_attach(i32 id, int read_only);

// Releases a segment opened (twk_shmseg_open, twk_shmseg_create) that has
// no view, as the detach of its view would: one whose attach failed (an
// empty segment, say) keeps its descriptor open until then. errno is kept.
// Returns 0, or -1 with errno EBADF when id names no such segment.
int twk_shmseg_close(i32 id);

// Unmaps a view. When it is the view recorded for a segment, the segment is
// released in this process too (and its name and mark removed when this
// process made it). Returns 0, or -1 when the unmapping fails.
int twk_shmseg_detach(void* address);

// The length in bytes of a view returned by twk_shmseg_attach (the whole
// segment as its maker sized it), or 0 when address is no such view.
u64 twk_shmseg_view_size(const void* address);

// Reserves storage for bytes [offset, offset + length) of a segment this
// process opened (id), so that writing them through a view cannot fault: a
// segment is made at its full size without storage, and a page that a full
// /dev/shm cannot hold raises SIGBUS at the first write into it. Writers of
// large segments reserve as they fill them. Returns 0, or -1 with errno
// (ENOSPC when /dev/shm has no room, EBADF when id names no open segment).
int twk_shmseg_reserve(i32 id, u64 offset, u64 length);

// Grows the reserved space of a segment from its edge `have` towards `want`:
// up when want > have, down when want < have (a table that grows from the
// segment's end). Where /dev/shm is full it takes as much next to `have` as
// there is, halving the request, but never stops short of `least` (between
// have and want). Returns the new edge (want, or one between least and want),
// or -1 with errno when not even `least` can be had.
i64 twk_shmseg_reserve_toward(i32 id, u64 have, u64 want, u64 least);

// Writes the path of the segment of key ("/dev/shm/TWK_<key>") into out (at
// least 32 bytes), for messages that name it.
void twk_shmseg_path(u32 key, char* out, unsigned out_size);

// Copies length bytes from offset of the segment into buffer. Returns the
// number copied, fewer when the segment ends before (its owner may shrink it
// at any time), or -1 when id names no open segment or the read fails. Unlike
// reading a view, it never faults on a segment cut short.
i64 twk_shmseg_read(i32 id, u64 offset, void* buffer, u64 length);

// Makes SIGTERM, SIGINT and SIGHUP remove the names (and marks) of the
// segments this process created, however many, and every other name
// registered with gen_cleanup_add_name (temporary files of outputs written
// whole, say), and run the cleanups registered for them
// (gen_crash_add_cleanup with GEN_CLEANUP_ON_TERMINATION), before the signal
// takes its course (a handler installed before is still called; otherwise the
// signal's default action ends the process). A signal ignored when this is
// called stays ignored. A crash (a fault signal that no report or handler
// takes) removes them too, and then ends the process by the signal's
// default action (gen_crash_catch_faults).
void twk_shm_remove_on_signals(void);

// Removes the segments that processes of this program created and left
// behind when they were killed outright. Every segment this program creates
// carries a mark (the object "/TWK_<key>.owner" beside it) naming its maker
// by process id, start time and pid namespace, and the segment's inode, and
// stays locked by its maker while the segment lives. A segment is removed
// only when its mark is there, describes it, names a maker that has ended,
// is locked by nobody else, and it has not changed for 30 seconds; a segment
// without a mark (the trace server's, a user's, another program's, whatever
// its key or age) is never touched. Marks whose maker has ended are removed
// too. Returns the number of segments removed.
int twk_shm_remove_stale(void);

// The same three operations under their System V-style names.
int twk_shmget(u32* key, u32 size, int create);
void* twk_shmat(int id, int read_only);
int twk_shmdt(void* address);

}  // extern "C"
