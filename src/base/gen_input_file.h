// Opening the files a user names (initialisation files, program files,
// configuration files and the files they include): only a regular file is
// opened. A FIFO would block the process for ever, a
// directory or a device such as /dev/zero would be read as endless or empty
// content; they are refused with a reason instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "base/gen_types.h"

// Opens path for binary reading (through the view path when one is active),
// not inherited by child processes, without ever blocking in open. Null with
// the reason in *error ("does not exist", "is a directory, not a file", ...)
// when it cannot be opened or is not a regular file.
FILE* open_input_file(const char* path, std::string* error);

// Opens the file name in the directory open on dir_fd (O_PATH will do; one
// that a walk reached, gen_walk.h) as open_input_file opens a path, for
// input that the program takes as its user's own (a transcript it replays),
// judged by the rule of a level of a path (gen_entry_trusted): in a
// directory that others than its owner may write (its group or others have
// the write bit, sticky or not; the user's own directory too), anyone who
// may write it may have put a file of theirs under the name, or a link to a
// file only this user may read. There only a file or link of the effective
// user's, of root's or of the directory's owner is taken. A link, wherever
// it is, is followed by the walk from the directory that holds it, each
// level on its way judged, and what it leads to is judged in its turn, as
// far as 40 links. The check is made on what was opened, so nothing can be
// swapped in between. Null with the reason in *error ("is user nobody's
// (uid 65534) in a directory that others can write, who may have put it
// there", "is a symbolic link of user nobody's (uid 65534) in a directory
// that others can write, which is not followed: ...", "is a FIFO, not a
// regular file", "does not exist", "<level> on its way is another user's in
// a shared directory, ..." for a level refused on a link's way, "leads to
// PATH, which is ..." for a file refused where a link leads).
FILE* open_input_file_at(int dir_fd, const char* name, std::string* error);

// Opens the file at path for input that the program takes on the strength of
// other input (a program file that an initialisation file or a transcript
// names, or the file of the working directory taken in its place), judged as
// open_input_file_at judges a file in its directory: the path is walked to the
// file's directory level by level as gen_walk_dir walks (a relative one from
// the root through the working directory), and a level that another user put
// in a directory that others can write is refused; the file is then opened
// from the descriptor of its directory and judged, and a link there followed
// and judged, as open_input_file_at does. Null with the reason in *error:
// "does not exist" when the file or a directory on its way is missing,
// "<level> on its way is another user's in a shared directory, ..." for a
// refused level, and the reasons of open_input_file_at. The view path, when
// active, is resolved first.
FILE* open_judged_input_file(const char* path, std::string* error);

// Told the permission bits and group (fstat) of a file that
// open_judged_input_file opened: a program file, whose code a decode copies
// into its output, which is then to be no more readable than it.
using gen_judged_input_seen = void (*)(void* ctx, u32 mode, u32 gid);
// From now on seen(ctx, ...) is told of every file open_judged_input_file
// opens, and at once of each it opened before (the run may still read its
// code from a file it opened then), until gen_judged_inputs_unwatch. The
// calls come from the thread that opens, one at a time.
void gen_judged_inputs_watch(gen_judged_input_seen seen, void* ctx);
void gen_judged_inputs_unwatch(gen_judged_input_seen seen, void* ctx);

// A mark in the directory open on dir_fd: a file whose presence alone says
// something, judged as a file read there would be, though nothing is opened.
// In a directory that others than its owner may write, only a regular file
// that open_input_file_at would take counts (one of the effective user's, of
// root's or of the directory's owner, or such a link to one), and anything
// else under the name refuses: -1 with the reason in *error ("is user
// nobody's (uid 65534) in a directory that others can write, ...", "is a
// FIFO, not a regular file", "is a symbolic link that leads nowhere", ...).
// Elsewhere whatever has the name is there (a link is not followed).
// 1 when there, with what has the name (not followed) in *st; 0 when nothing
// has it.
int gen_input_mark_at(int dir_fd, const char* name, struct stat* st, std::string* error);

// Why something of this mode (from stat) is refused where a regular file is
// wanted, to follow its name: "is a FIFO, not a regular file", ...
const char* gen_not_regular_reason(mode_t mode);

// Whether path cannot be reached at all: a directory on its way cannot be
// searched (so that whether the file is there cannot be told) or is no
// directory. Returns that reason (EACCES or ENOTDIR), else 0: the file is
// there (or surely missing), and what could not be opened is the file itself.
// An optional file that cannot be reached is passed over with a warning.
int gen_input_file_unreachable(const char* path);
