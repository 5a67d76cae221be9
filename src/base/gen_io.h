// File access wrappers and safe I/O.
//
// Opens retry while a call fails with EINTR (at most 10 more times), and every
// descriptor or stream opened here is close-on-exec, so child processes never
// inherit it. Sizes and offsets are 64-bit. The safe I/O functions report
// every failed read, write, close and seek through message output so that
// their callers need not; gen_fopen_or_die and the safe seeks end the process.
#pragma once

#include <fcntl.h>

#include <cstdio>

#include "base/gen_types.h"

// Windows distinguishes text and binary opens; here every open is binary.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_TEXT
#define O_TEXT 0
#endif

extern "C" {

// The library's stat record, with 64-bit sizes and times.
struct gen_stat64_t {
    u64 dev;       // device number
    u32 mode;      // file type and permission bits (type mask 0xF000, directory 0x4000)
    i32 nlink;
    i32 uid;
    i32 gid;
    u64 rdev;
    u32 size32;    // low 32 bits of the size
    u32 blksize;   // always 0
    u32 blocks;    // always 0
    i64 atime;     // seconds since 1970
    i64 mtime;
    i64 ctime;
    u64 ino;
    i64 size;      // size in bytes
    u64 reserved;  // always 0
};

// A mapped file region; view is the start of the whole mapping (which may
// begin before the address returned by the map call).
struct gen_mapped_region {
    u64 size;
    void* view;
};

// ---------------------------------------------------------------------------
// Opening (null path: -1 for descriptors, null for streams)
// ---------------------------------------------------------------------------

// open(2) with the EINTR retry and O_CLOEXEC.
int gen_open(const char* path, int flags, int mode);
// Create or truncate, write-only, close-on-exec.
int gen_creat(const char* path, int mode);
// fopen with the EINTR retry; the stream is close-on-exec.
FILE* gen_fopen_noinherit(const char* path, const char* mode);
// freopen with the EINTR retry; any null argument gives null.
FILE* gen_freopen(const char* path, const char* mode, FILE* stream);

// View-path opens (see gen_viewpath.h); with the layer off these are the
// plain opens above.
int gen_vp_open(const char* path, int flags, int mode);
int gen_vp_creat(const char* path, int mode);
FILE* gen_vp_fopen(const char* path, const char* mode);
FILE* gen_vp_freopen(const char* path, const char* mode, FILE* stream);
// fclose unless f is null or the process exit has begun (then 0).
int gen_vp_fclose(FILE* f);

// Opens a file that the program writes as its output (transcripts, copies of
// decode output, saved records): write-only, close-on-exec, always a new file
// of the writer's, made 0600 and then given mode 0666 (less the umask, or
// as a default access control list of its directory gives it) before the
// name leads to it. It takes the permission
// bits and group of a regular file of the writer's own that it replaces (as
// an editor's save keeps them); of another user's file, and of any file in a
// shared directory (gen_in_shared_dir), only the bits that a new file would
// have too, and another user's group only when the writer belongs to it.
// Where the old group is not kept, the group gets no more than others. It is made under a
// temporary name in its directory (".<name>.XXXXXX") and then renamed over
// the path, so that what had the name before, a hard link to a file
// elsewhere too, is replaced and never written into. A symbolic link in the last place of the path is never
// followed: the open fails with ELOOP and the link's target stays untouched;
// a directory fails with EISDIR. A FIFO or device in the place is opened
// where it is (it has no contents to replace); a FIFO without a reader fails
// with ENXIO instead of waiting for one, and one that another user put in a
// shared directory (gen_name_planted) with EEXIST, since what is written
// into it would be theirs. The directory that holds it is reached by a walk
// of the path (gen_walk_to_parent, gen_walk.h), which refuses another user's
// level on the way with EEXIST too, and the file is made, renamed and opened
// from that directory's descriptor. The descriptor (blocking), or -1
// with errno and nothing left behind. Every place that opens a file for
// writing uses this or one of the wrappers below.
//
// Each has an at form, for a writer that walked to its output directory
// once (gen_walk_dir) and holds it open: name is a single name in the
// directory open on dir_fd, and the file is made, renamed and opened there,
// so that every file of a writer's output (its temporary names and marks
// too) lands in the one directory it judged, however its path is changed
// meanwhile. The path form is a walk of the path's directory and then the
// at form. A name with a separator, or none, fails with EINVAL, "." and
// ".." with EISDIR.
int gen_open_output(const char* path);

// How an output file is opened (flags, or-ed; 0 is gen_open_output).
enum {
    // Keep what the file holds and write at its end.
    GEN_OUTPUT_APPEND = 1,
    // The path is one a user named for a child process's output (it may be
    // /dev/null or a link the user made on purpose): a link is followed to
    // what it names. Never for files the program creates for itself.
    GEN_OUTPUT_FOLLOW_LINKS = 2,
    // gen_output_open_how only: writes are gathered in a stream buffer and
    // reach the file when it fills, at gen_output_flush and at the close
    // (for files written a few bytes at a time).
    GEN_OUTPUT_BUFFERED = 4,
    // gen_output_open_how only: a failed open is not reported; the caller
    // says it in its own words (error tells why).
    GEN_OUTPUT_QUIET_OPEN = 8,
    // A file of the program's own under a name it chose (a temporary file):
    // created afresh and exclusively, mode 0600, as gen_create_fresh_file
    // does; anything in the way that is not a regular file of this user (a
    // file another user made first, a link) fails the open with EEXIST and
    // is neither written nor followed.
    GEN_OUTPUT_FRESH = 16,
    // gen_output_open_how only, for a file written whole in one go (a saved
    // record, a replay's output): the file stays under its temporary name
    // while it is written and takes the path's place at gen_output_close
    // only when every write went well (with the permission bits of the
    // file it replaces then). A failed file is removed at the close, and one
    // never closed at the process's exit, crash or termination signal
    // (SIGTERM, SIGINT, SIGHUP, whose handlers this installs); what had the
    // name before stays as it was, so that no half-written file ever has the
    // name. Without it the new file takes the name at the open (for files
    // that grow while the program runs: a recording cut short stays there).
    // The file under its temporary name is locked (flock) while it is open,
    // so that one a killed writer left can be told from one being written
    // (gen_output_remove_leftovers).
    GEN_OUTPUT_WHOLE = 32,
    // A file that its owner alone may write (a transcript's, which a replay
    // takes as its owner's input), whatever the umask (000 would make a new
    // file 0666) and whatever the file it replaces allowed: neither its
    // group nor others get the write bit. A file written where it is (a
    // FIFO, a device, an appended file) keeps its bits, except a regular
    // file of the writer's own, which loses those two.
    GEN_OUTPUT_OWNER_WRITES = 64,
    // gen_output_open_how only, for a file made from input files that are
    // told while it is written (gen_output_readable_as: a decode's output,
    // whose code comes from the program files it reads as it goes): a file
    // made here stays its owner's alone (0600) until its close, which gives
    // it its bits, no more readable than every file told by then. A
    // GEN_OUTPUT_WHOLE file is kept so in any case.
    GEN_OUTPUT_SOURCED = 128,
};
// gen_open_output with the GEN_OUTPUT_APPEND, GEN_OUTPUT_FOLLOW_LINKS,
// GEN_OUTPUT_FRESH and GEN_OUTPUT_OWNER_WRITES flags of how. An appended file, or one whose links are
// followed, is opened where it is: write-only, created when missing, emptied
// unless appended to; what another user put under the name in a shared
// directory (a file, FIFO or link) fails with EEXIST.
int gen_open_output_how(const char* path, int how);
int gen_open_output_at(int dir_fd, const char* name, int how);
// A stream ("w", or "a" with GEN_OUTPUT_APPEND) over gen_open_output_how, for
// callers that hand a FILE* on; null with errno.
FILE* gen_fopen_output(const char* path, int how);
// Why gen_open_output failed, for messages: ELOOP as "it is a symbolic link,
// which is not followed", ENXIO as "it is a FIFO that no one reads", EEXIST
// as a name taken by a link or another user's file, else
// the system's text of err.
const char* gen_open_output_reason(int err);
// Reports (as an error) that path could not be opened as output:
// "Cannot create <what> <path>: <reason>".
void gen_output_report_open_failure(const char* what, const char* path, int err);

// An output file whose every write is checked. The first failure is reported
// once, as an error naming the file and the system's reason, and nothing more
// is written to it afterwards (what was written before stays).
struct gen_cleanup_name;  // gen_crash_signal.h

struct gen_output_file {
    int fd = -1;                // -1 when closed
    FILE* stream = nullptr;     // the buffer over fd (GEN_OUTPUT_BUFFERED), else null
    char* path = nullptr;       // owned; null when closed
    const char* what = nullptr; // the file's role in messages ("the transcript file")
    u64 written = 0;            // bytes written since it was opened
    int error = 0;              // errno of the first failure; 0 while all went well
    char* temp_path = nullptr;  // GEN_OUTPUT_WHOLE: the name it is written under until the close
    gen_cleanup_name* temp_entry = nullptr;  // temp_path's registration with the clean-ups
    int dir_fd = -1;            // GEN_OUTPUT_WHOLE: the directory it takes its name in (a descriptor of its own)
    int how = 0;                // the GEN_OUTPUT_ flags it was opened with
    // gen_output_readable_as: the permission bits of what it is made from,
    // and their group (-1: none, only what all may read counts)
    u32 source_mode = 0777;
    i64 source_gid = -1;
    bool source_known = false;
    // The file was made here 0600 and gets its bits at its close (a
    // GEN_OUTPUT_WHOLE or GEN_OUTPUT_SOURCED one): end_mode, or where that
    // is -1, those of the file it replaces then.
    bool bits_at_close = false;
    i64 end_mode = -1;

    bool isOpen() const { return fd >= 0; }
};
// Opens path with gen_open_output. False, with the failure reported and f
// closed (error set), when it cannot be opened. what is not copied.
bool gen_output_open(gen_output_file* f, const char* path, const char* what);
// The same with the GEN_OUTPUT_ flags of how.
bool gen_output_open_how(gen_output_file* f, const char* path, const char* what, int how);
// The at form: name in the directory open on dir_fd, which messages call
// dir (f's path is dir joined with name). A GEN_OUTPUT_WHOLE file holds a
// descriptor of that directory of its own, in which it takes its name at
// the close.
bool gen_output_open_at(gen_output_file* f, int dir_fd, const char* dir, const char* name, const char* what,
                        int how);
// What f holds is made from a file whose permission bits and group are
// source_mode and source_gid (a replay's output from the session's raw
// trace and program files, a session from a snapshot's files): f's file is
// no more readable than that file when it takes its bits at its close
// (after it took the bits of a file it replaces). Its group and others get
// no bit that the source does not give them; where the file's group is not
// the source's, the group gets only what the source gives all. The owner's
// bits stay. Called again (one output made from several files), the
// narrowest wins. A file made here (GEN_OUTPUT_WHOLE, GEN_OUTPUT_SOURCED)
// is its owner's alone until then; one written where it was is narrowed at
// once. Only a regular file of the writer's own is changed.
void gen_output_readable_as(gen_output_file* f, u32 source_mode, u32 source_gid);
// gen_output_readable_as for the output file ctx (a gen_output_file*) while
// it is open, in the form of a gen_judged_input_seen (gen_input_file.h): an
// output that carries the code of every program file the run reads watches
// them with it (gen_judged_inputs_watch).
void gen_output_source_seen(void* ctx, u32 source_mode, u32 source_gid);
// Writes all bytes. False when f is not open or has failed before (nothing
// is written), or when this write fails (reported; f then counts as failed).
bool gen_output_write(gen_output_file* f, const void* data, size_t count);
// Writes the formatted text (the library's formats, gen_msg.h) as
// gen_output_write does.
bool gen_output_printf(gen_output_file* f, const char* format, ...);
// Hands what a buffered file holds to the system; false as gen_output_write.
bool gen_output_flush(gen_output_file* f);
// Cuts a regular file back to length bytes (to drop a record that could not
// be written whole); false when that fails.
bool gen_output_truncate(gen_output_file* f, u64 length);
// Closes f (a failed close is reported like a failed write); false when f
// failed at any time. A GEN_OUTPUT_WHOLE file then takes its name, or is
// removed when it failed (a failed rename is reported as a failed write).
// The record is cleared but for error.
bool gen_output_close(gen_output_file* f);
// Closes the count files together, for outputs that belong together (the
// files of a session): when every one of them went well, the GEN_OUTPUT_WHOLE
// ones take their names at once at the end, with the termination signals
// held off, so that the names never show a part of the set; when any failed,
// every GEN_OUTPUT_WHOLE one is removed and its name keeps what it had. False
// when any failed. Each record is cleared but for error.
bool gen_output_close_all(gen_output_file* files, size_t count);
// Closes f without keeping what was written: a GEN_OUTPUT_WHOLE file is
// removed and its name keeps what it had (for a caller that gives up on the
// output after a failure of its own); other files are closed as they are.
void gen_output_discard(gen_output_file* f);

// Removes what writers of path as a GEN_OUTPUT_WHOLE file left under its
// temporary names (".<name>.XXXXXX" beside it) when they were killed
// outright (SIGKILL): only regular files of the effective user with exactly
// that form of name and one link, unchanged for 30 seconds, that no live
// writer holds locked. The number removed; errno is kept.
int gen_output_remove_leftovers(const char* path);
// The same for name in the directory open on dir_fd.
int gen_output_remove_leftovers_at(int dir_fd, const char* name);

// Marks the stream's descriptor inheritable by child processes or not.
void gen_set_inherit(FILE* f, bool inherit);

// ---------------------------------------------------------------------------
// Positions and stat
// ---------------------------------------------------------------------------

i64 gen_ftell64(FILE* f);                         // -1 on failure
int gen_fseek64(FILE* f, i64 offset, int whence); // 0 on success
i64 gen_lseek64(int fd, i64 offset, int whence);

// 0 or -1; the record is filled in every case (zeros after a failure). The
// file is never opened (a FIFO or device would block).
int gen_stat64(const char* path, gen_stat64_t* rec);
int gen_fstat64(int fd, gen_stat64_t* rec);
// As above, failing with ERANGE when the size does not fit in 32 bits.
int gen_stat32(const char* path, gen_stat64_t* rec);
int gen_fstat32(int fd, gen_stat64_t* rec);
// The size from gen_stat64, or -1.
i64 gen_file_size64(const char* path);

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------

// The granularity at which mappings begin (the page size).
u64 gen_map_granularity(void);
// Maps length bytes at offset of path (length 0: up to the end of the file).
// Returns the address of offset, null on failure; *out receives the region to
// pass to gen_unmap_region.
void* gen_map_file_region(const char* path, u64 length, u64 offset, bool read_only,
                          bool copy_on_write, gen_mapped_region** out);
// The same over an open descriptor. A read-only or copy-on-write map beyond
// the end of the file fails; a writable shared map extends the file, with
// the new part reserved on disk (ENOSPC when the disk cannot hold it).
void* gen_map_handle_region(int fd, u64 length, u64 offset, bool read_only, bool copy_on_write,
                            gen_mapped_region** out);
// Unmaps and frees the region; -1 for null or a failed unmap.
int gen_unmap_region(gen_mapped_region* r);

// ---------------------------------------------------------------------------
// Copies and identity
// ---------------------------------------------------------------------------

// Copies the whole file and its permission bits; 0 or -1. A failed read or
// write removes the partial target (a regular file only; a device or FIFO
// target is never unlinked) and gives -1.
int gen_copy_file(const char* from, const char* to);
// The two names denote the same file (same device and inode, or the same
// full path when either does not exist). Both null: true.
bool gen_same_file_by_path(const char* a, const char* b);
u8 gen_same_file_by_path_u8(const char* a, const char* b);
// False at once when the base names differ; else gen_same_file_by_path.
bool gen_same_file_by_name(const char* a, const char* b);
// Link operations: not provided by this library; always -1 (ENOSYS).
int gen_link_file(const char* from, const char* to);
int gen_symlink_file(const char* from, const char* to);

// ---------------------------------------------------------------------------
// Safe I/O (name null: the anonymous wording of the messages)
// ---------------------------------------------------------------------------

// Opens path or ends the process with "Unable to open <what> '<path>' for
// input|output" and the system's error text (exit code 1). Mode "a" seeks to
// the end. A directory is refused with EISDIR.
FILE* gen_fopen_or_die(const char* path, const char* what, const char* mode);
// fread; fewer than one item read reports "Error reading from '<name>'".
int gen_safe_fread(const char* name, void* buf, int size, int count, FILE* f);
// Reads up to size bytes into buf (allocated zeroed when null); returns buf.
void* gen_safe_fread_alloc(const char* name, FILE* f, void* buf, int size);
// fwrite; fewer than count items reports "Error writing to '<name>'".
int gen_safe_fwrite(const char* name, const void* buf, int size, int count, FILE* f);
int gen_safe_fclose(const char* name, const char* what, FILE* f);
// Seeks or ends the process with "seek failed to ..." (exit code 1).
int gen_safe_fseek(const char* name, FILE* f, int offset, int whence);
int gen_safe_fseek64(const char* name, FILE* f, i64 offset, int whence);
// read/write of at most 0xFFFFFFFF bytes; a larger count is reported and
// limited to that (never cut to its low 32 bits). Negative counts: -1 EINVAL.
i64 gen_read(int fd, void* buf, i64 count);
i64 gen_write(int fd, const void* buf, i64 count);
// Writes all count bytes, repeating interrupted and partial writes; false on
// a failed write (errno tells; a write of nothing sets EIO). It calls only
// write(2), so signal handlers and out-of-memory paths may use it.
bool gen_write_all(int fd, const void* buf, size_t count);
i64 gen_safe_fread64(const char* name, void* buf, u64 size, u64 count, FILE* f);
i64 gen_safe_fwrite64(const char* name, const void* buf, u64 size, u64 count, FILE* f);

}  // extern "C"
