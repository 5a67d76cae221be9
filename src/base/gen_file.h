// File and directory helpers: a directory iterator with filters, listing and
// recursive search, directory tests, creating directory chains, removing files
// and trees, renaming and moving with a copy fallback, copying with
// permissions, touching, file times, permission bits and a byte-wise compare.
//
// Every function accepts a null or empty path and then fails. Operations
// return 0 on success and -1 on failure with errno as the failing call left
// it; tests return true/false or 1/0/-1 as each says. Names are opened,
// tested and removed through the view-path layer (gen_viewpath.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "base/gen_types.h"

extern "C" {

// A directory iterator, owned by the caller (usually on its stack). Open it
// with gen_dir_open, set filters after opening, and always close it.
struct gen_dir_iter {
    char* dir;         // copy of the directory path
    const char* name;  // current entry's name (valid until the next step)
    char* path;        // current entry's full path (owned, replaced at each step)
    bool is_dir;       // the entry is a directory (a link to one counts)
    bool is_link;      // the entry is a symbolic link
    bool dirs_only;    // plain files are passed over
    bool files_only;   // directories are passed over
    bool skip_dots;    // "." and ".." are passed over (set by gen_dir_open)
    bool skip_vcs;     // directories named "CVS" or ".svn" are passed over
    char* ext;         // when set, only plain files with this extension
    void* handle;      // the system's directory stream, null until the first step
};

// ---------------------------------------------------------------------------
// Directory iterator
// ---------------------------------------------------------------------------

// Clears the record; false for a null dir or one that is not a directory.
bool gen_dir_open(gen_dir_iter* it, const char* dir);
// Sets dirs_only and the extension filter (copied; null for none).
void gen_dir_set_pattern(gen_dir_iter* it, bool dirs_only, const char* ext);
void gen_dir_set_options(gen_dir_iter* it, bool files_only, bool skip_dots, bool skip_vcs);
// The next entry, unfiltered; null at the end or on failure.
const char* gen_dir_next_raw(gen_dir_iter* it);
// The next entry that passes the filters; its full path is in it->path.
const char* gen_dir_next(gen_dir_iter* it);
// Releases everything and clears the record (harmless after a failed open).
void gen_dir_close(gen_dir_iter* it);
// The number of entries of dir, "." and ".." included. With out, *out gets a
// null-terminated array of their full paths (release each and the array).
// 0 and *out null when dir cannot be opened.
int gen_dir_list(const char* dir, char*** out);
// No entries besides "." and ".."; false when dir cannot be opened.
bool gen_dir_is_empty(const char* dir);
// name is "CVS", "mvc.log" or ".svn".
bool gen_is_vcs_name(const char* name);
// The full path of a plain file called name (a bare name) in dir or, with
// recurse, below it, accessible with access_mode; null when not found.
char* gen_find_file_in_tree(const char* dir, const char* name, int access_mode, bool recurse);

// ---------------------------------------------------------------------------
// Tests and times
// ---------------------------------------------------------------------------

// 1 for a directory, 0 for anything else or a missing path, -1 for a null or
// empty path. One trailing separator is ignored.
int gen_isdir(const char* path);
int gen_isdir_join(const char* dir, const char* name);
// -1 for null, empty or missing, 0 for a directory, 1 for anything else.
// The name is taken as it stands (no extension is added).
int gen_exe_exists(const char* name);
// The name exists in the view; errno is preserved.
bool gen_file_exists(const char* path);
// -1 when a cannot be stat'ed, 1 when b cannot, else whether a is newer.
int gen_file_newer(const char* a, const char* b);
// -1 when path cannot be stat'ed, else whether it was modified after t.
int gen_file_modified_after(const char* path, i64 t);
// Sets access and modification times (seconds), or both to now.
int gen_set_file_times(const char* path, i64 atime, i64 mtime, bool now);
// Gives to the times of from; errno is preserved.
int gen_copy_file_times(const char* from, const char* to);
// 1 when path is a symbolic link, else 0.
int gen_is_symlink(const char* path);
// The link's target into buf (terminated); its length, or -1.
int gen_readlink(const char* path, char* buf, int size);

// ---------------------------------------------------------------------------
// Permissions (each returns the mode the file had; base 0 means the file's
// current mode)
// ---------------------------------------------------------------------------

// The file's mode, 0 when it cannot be stat'ed. When mode is not null and
// *mode is 0, *mode receives the file's mode, or 0664 when the stat fails.
u32 gen_get_mode(const char* path, u32* mode);
u32 gen_chmod_clear_read(const char* path, u32 base);        // without 0444
u32 gen_chmod_clear_write(const char* path, u32 base);       // without 0222
u32 gen_chmod_add_read(const char* path, u32 base);          // with 0440
u32 gen_chmod_add_write(const char* path, u32 base);         // with 0220
u32 gen_chmod_add_read_write(const char* path, u32 base);    // with 0660
u32 gen_chmod_owner_write_only(const char* path, u32 base);  // without 0022, with 0200
u32 gen_chmod_add_exec(const char* path);                    // with 0110
// to gets from's permission bits; returns from's mode, 0 (nothing changed)
// when from cannot be stat'ed.
u32 gen_copy_mode(const char* to, const char* from);

// ---------------------------------------------------------------------------
// Creating and removing
// ---------------------------------------------------------------------------

// Everything the program makes (files, directories, segments) is made
// owner-only in the call that makes it (a file 0600, a directory 0700, or
// fewer of the owner's bits where mode has fewer) and only then, on its
// descriptor, given the bits it is to end with: nobody else can open it in
// between and keep a descriptor that reads or writes what comes after.
//
// The process's umask, read without changing it (umask(2) cannot be read
// without setting it, for a moment, for every thread); 077 where it cannot
// be read, so that nothing made by its light is wider than it would be. Only
// system calls, no allocation.
u32 gen_umask(void);
// The permission bits that the system gives what is made with mode (its
// permission bits) under name in the directory open on dir_fd (AT_FDCWD:
// name is a path from the working directory; name's last component need not
// exist): mode less the umask, or, where that directory has a default
// access control list (the umask is not used there), mode narrowed by the
// list's owner, mask (or group) and other entries, as the system narrows it.
// Only system calls, no allocation.
u32 gen_made_mode_at(int dir_fd, const char* name, u32 mode);
// Gives what was just made owner-only (open on fd: a file, or a directory
// opened to read, whose group and others have no bits yet) under name in
// the directory open on dir_fd the bits that making it with mode would have
// given it (gen_made_mode_at); a directory keeps the setgid bit it took
// from a setgid parent. It only adds bits. 0, or -1 with errno.
int gen_widen_made(int fd, int dir_fd, const char* name, u32 mode);
// One level, name in the directory open on dir_fd (AT_FDCWD: a path from
// the working directory), made 0700 (mode's owner bits) and then, once it
// is opened and found to be the directory made, widened to the bits mode
// gives it (gen_widen_made). 0, or -1 with errno (EEXIST when anything has
// the name). Only system calls, no allocation: crash handlers use it.
int gen_mkdir_at(int dir_fd, const char* name, int mode);
// One level (gen_mkdir_at); an existing directory is success, an existing
// non-directory -1.
int gen_mkdir(const char* path, int mode);
// One level, for a directory only this user may use (scratch and dump
// directories under a shared temporary directory): created 0700 (02700 in
// a setgid directory); an existing one is accepted only when it is a real
// directory (no symbolic link) owned by the effective user, and its
// permission bits are then made 0700 (a setgid bit stays). The directory that holds it is
// reached by gen_walk_to_parent (gen_walk.h), which refuses another user's
// level on the way (EEXIST), and the level is made from its descriptor. 0,
// or -1 with errno (EPERM for a directory of someone else, ENOTDIR for
// anything else). Only system calls, no allocation: crash handlers use it.
int gen_mkdir_private(const char* path);
// The same for the name name in the directory open on dir_fd.
int gen_mkdir_private_at(int dir_fd, const char* name);
// gen_mkdir_private, and the directory so made or taken is opened (O_PATH,
// close-on-exec) from the directory that holds it, for a writer that makes
// and removes its files in it through that descriptor: its descriptor, or
// -1 with errno (EPERM for a directory that is not the one judged there,
// a link put in its place meanwhile among them). What is opened is judged
// by its owner (the effective user) and its write bits (none for its group
// or others), not by its exact mode: 02700 is as private as 0700.
int gen_hold_private_dir(const char* path);
int gen_hold_private_dir_at(int dir_fd, const char* name);
// Creates path afresh for writing (O_RDWR with read_write, else O_WRONLY),
// mode 0600, close-on-exec, never through a symbolic link: an existing
// regular file of the effective user is removed and created anew; anything
// else in the way fails with EEXIST, and so does another user's level on
// the way to its directory (reached by gen_walk_to_parent, the file made
// from that directory's descriptor). The descriptor, or -1. Only system
// calls, no allocation: crash handlers use it.
int gen_create_fresh_file(const char* path, bool read_write);
// The same for the name name in the directory open on dir_fd.
int gen_create_fresh_file_at(int dir_fd, const char* name, bool read_write);
// Whether the directory that holds path's last component (trailing
// separators ignored) is one that others share: its group or others may
// write it, sticky (as /tmp and /dev/shm) or not (a project directory that
// a group shares). Its owner goes to *owner when given. errno is kept. Only
// system calls, no allocation.
bool gen_in_shared_dir(const char* path, uid_t* owner);
// The same for the directory that st (from stat) describes.
bool gen_dir_stat_shared(const struct stat* st);
// The same for the directory open on dir_fd.
bool gen_in_shared_dir_at(int dir_fd, uid_t* owner);
// Whether an entry of a directory may be trusted there: a level on the way
// of a path, a link, or the file at its end, entry (from lstat, or fstat of
// what was opened under the name without following a link) in the directory
// that dir describes. In a shared directory (gen_dir_stat_shared) only an
// entry of the effective user's, of root's or of the directory's owner is:
// anyone else who may write there may have put it there, and decides what it
// holds, what lies below it and where it leads. Elsewhere every entry is.
// The system judges links in sticky directories by the same owners
// (fs.protected_symlinks), root aside, which a system need not have on. Only
// reads its arguments and the effective user.
bool gen_entry_trusted(const struct stat* entry, const struct stat* dir);
// Whether path's last component (trailing separators ignored; a link itself,
// not followed) is another user's in a shared directory (gen_in_shared_dir):
// one that gen_entry_trusted does not trust there, so someone else put it
// there (a FIFO, a link, a directory, a file). Whatever is written through
// such a name is theirs to read or to place, and the name is not used. entry, when given, is what the name stands for (fstat of
// what was opened under it without following a link); else lstat tells.
// False when nothing has the name; errno is kept. The system refuses the
// same for FIFOs, files and links where fs.protected_fifos,
// protected_regular and protected_symlinks are set, which a system need not
// have. Only system calls, no allocation: crash handlers use it.
bool gen_name_planted(const char* path, const struct stat* entry);
// The same for the name name in the directory open on dir_fd.
bool gen_name_planted_at(int dir_fd, const char* name, const struct stat* entry);
// Why a path below another user's level in a shared directory is not used,
// to follow the level's name.
extern const char gen_planted_level_reason[];
// Makes the file open on fd at least offset + length bytes long with every
// byte in that range backed by storage (posix_fallocate). A file that is
// written through a shared mapping needs this: a page the file system cannot
// store raises SIGBUS at the write, where ftruncate alone reserves nothing.
// 0, or -1 with errno (ENOSPC on a full disk); on failure the file's size is
// as it was. Only system calls: no allocation.
int gen_reserve_file_space(int fd, u64 offset, u64 length);
// Creates the missing parents first; the result is that of the last level.
int gen_mkdir_p(const char* path, int mode);
// True for a null or empty path, an existing directory, or when the whole
// chain could be created.
bool gen_mkdir_p_ok(const char* path, int mode);
// Removes a file (a read-only one too) or a symbolic link; never a directory.
int gen_remove_file(const char* path);
// Removes every entry of dir (failures of single entries are ignored), and
// with remove_top dir itself (its rmdir result). Symbolic links are removed,
// never followed.
int gen_remove_tree_core(const char* dir, bool remove_top);
int gen_remove_tree(const char* dir);
int gen_remove_tree_contents(const char* dir);
// Remove the plain files directly in dir (all / sparing up to three full
// paths / with extension ext); 0.
int gen_remove_files(const char* dir);
int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2,
                            const char* keep3);
int gen_remove_files_with_extension(const char* dir, const char* ext);

// ---------------------------------------------------------------------------
// Moving and copying
// ---------------------------------------------------------------------------

// Renames a non-directory onto a name that is not a directory, replacing it.
// A failed rename leaves both names as they were.
int gen_rename(const char* from, const char* to);
// gen_rename, or a copy (gen_copy_file) and removal of from when the copy
// succeeded. The result of the last step taken.
int gen_move_file(const char* from, const char* to);
// Moves every plain file of src_dir into dst_dir ("*" or null ext: every
// file; else only those with the extension); 0.
int gen_move_files(const char* src_dir, const char* dst_dir, const char* ext);
// Copies the bytes of from into to (created or truncated). A failed read or
// write removes the partial target (a regular file only; a device or FIFO
// target is never unlinked) and gives -1; a copy of a file onto itself
// (EINVAL), which would otherwise truncate it, gives -1 too.
int gen_copy_file_plain(const char* from, const char* to);
// gen_copy_file_plain, then to gets from's permission bits.
int gen_copy_file_with_mode(const char* from, const char* to);
// As gen_copy_file_with_mode; a regular file that cannot be opened for
// writing (a read-only one) is removed and created once more. A target that
// is no regular file (a device, FIFO or socket node, a symbolic link) is never
// removed or replaced: the copy fails.
int gen_copy_file_replace(const char* from, const char* to);
// Creates an empty file, or sets an existing file's times to now (a read-only
// file too, which stays read-only).
int gen_touch(const char* path);
// 0 when the contents are equal, 1 when they differ, -1 on an error (a file
// that cannot be opened is reported).
int gen_compare_files(const char* a, const char* b);

}  // extern "C"
