// Opening the files a user names (initialisation files, program files,
// configuration files and the files they include): only a regular file is
// opened. A FIFO would block the process for ever, a
// directory or a device such as /dev/zero would be read as endless or empty
// content; they are refused with a reason instead.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// Opens path for binary reading (through the view path when one is active),
// not inherited by child processes, without ever blocking in open. Null with
// the reason in *error ("does not exist", "is a directory, not a file", ...)
// when it cannot be opened or is not a regular file.
FILE* open_input_file(const char* path, std::string* error);

// Opens the file name in the directory open on dir_fd (O_PATH will do) as
// open_input_file opens a path, for input that the program takes as its
// user's own (a transcript it replays). In a directory that others than its
// owner may write (its group or others have the write bit, sticky or not;
// the user's own directory too), anyone who may write it may have put a
// file of theirs under the name, or a link to a file only this user may
// read: there only a regular file of the effective user is opened, and a
// link is not followed. Null with the reason in *error ("is user nobody's
// (uid 65534) in a directory that others can write, who may have put it
// there", ...). The check is made on what was opened, so nothing can be
// swapped in between.
FILE* open_input_file_at(int dir_fd, const char* name, std::string* error);

// Why something of this mode (from stat) is refused where a regular file is
// wanted, to follow its name: "is a FIFO, not a regular file", ...
const char* gen_not_regular_reason(mode_t mode);

// Whether path cannot be reached at all: a directory on its way cannot be
// searched (so that whether the file is there cannot be told) or is no
// directory. Returns that reason (EACCES or ENOTDIR), else 0: the file is
// there (or surely missing), and what could not be opened is the file itself.
// An optional file that cannot be reached is passed over with a warning.
int gen_input_file_unreachable(const char* path);
