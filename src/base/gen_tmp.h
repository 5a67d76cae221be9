// Temporary directory and temporary names: the choice of the temporary
// directory (through a replaceable hook), names there that no file has yet
// (one name, or a set of related names with other extensions or in a second
// directory), names beside a given file, temporary subdirectories, and
// exclusive creation from a template with a bounded number of tries.
//
// Names are only tested, never reserved; use gen_mkstemp where another process
// might race for the same name.
#pragma once

#include <cstdio>

#include "base/gen_types.h"

extern "C" {

// Size of the caller buffers that the name functions fill (out1, out2, out3).
// A name that would not fit in this many bytes (NUL included) is never
// written; the call then gives null.
#define GEN_TMPNAM_BUFSIZE 256

// The slot that gives the temporary directory; every temporary name takes its
// directory through it. Initially gen_tmpdir.
typedef const char* (*gen_tmpdir_fn_t)(const char* hint);
extern gen_tmpdir_fn_t gen_tmpdir_hook;

// The temporary directory: the first of $TMP, $TEMP (empty counts as unset),
// hint and $TMPDIR that is a readable directory, else "/tmp" when it exists,
// else ".". The result is cached; a non-null hint recomputes it. Not to be
// freed.
const char* gen_tmpdir(const char* hint);

// Makes a name base in dir (the current directory for null) and returns the
// first base + ext1 that does not exist, while base + ext2 in the second
// directory (see gen_tmpnam_pair; dir otherwise) and base + ext3 do not exist
// either, when out2 / out3 are given. A leading '.' of an extension is
// skipped; a null extension adds nothing after the base's '.'. Caller buffers
// must hold GEN_TMPNAM_BUFSIZE bytes; a null out1 gives a new string owned by
// the caller (release with gen_delete). Null when no name was found.
char* gen_tmpnam_core(const char* dir, char* out1, const char* ext1, char* out2, const char* ext2,
                      char* out3, const char* ext3);
// gen_tmpnam_core in gen_tmpdir_hook(hint).
char* gen_tmpnam_in_tmpdir(const char* hint, char* out1, const char* ext1, char* out2,
                           const char* ext2, char* out3, const char* ext3);
// One name in the temporary directory.
char* gen_tmpnam(const char* hint, char* out, const char* ext);
// A name in the temporary directory whose base, with ext2, is also free in dir2.
char* gen_tmpnam_pair(const char* hint, char* out1, const char* ext1, const char* dir2,
                      const char* ext2);
// A name (new string) in the directory of file (the current directory when
// file has no directory part; the temporary directory for a null file).
char* gen_tmpnam_beside(const char* file, const char* ext);

// The path (new string) of a temporary subdirectory "tw<pid:%04X>aa" .. that
// does not exist yet, or null when all 1,296 names are taken.
char* gen_tmp_subdir_name(const char* hint);
// gen_tmp_subdir_name and gen_mkdir_at(mode) of it; null when that fails.
char* gen_make_tmp_subdir(const char* hint, int mode);

// Up to 3 tries of filling the template's trailing X characters and creating
// the file exclusively (O_RDWR | O_CREAT | O_EXCL, mode 0600). Returns the
// descriptor (the template then holds the name) or -1 (the template is left
// as it was).
int gen_mkstemp(char* tmpl);
// The same with the access flags (O_RDWR or O_WRONLY, or-ed with others
// such as O_CLOEXEC) and the mode of the new file, which is made with its
// owner's bits alone and then widened to mode less the umask
// (gen_widen_made); errno tells why it failed. The template's directory is walked to once
// (gen_walk_to_parent: another user's level on the way fails with EEXIST)
// and the file is made in it (gen_mkstemp_at).
int gen_mkstemp_mode(char* tmpl, int flags, int mode);
// The same with tmpl a name in the directory open on dir_fd (AT_FDCWD: the
// working directory).
int gen_mkstemp_at(int dir_fd, char* tmpl, int flags, int mode);
// gen_mkstemp, then fdopen with mode; null when no file was made.
FILE* gen_mkstemp_fopen(char* tmpl, const char* mode);

}  // extern "C"
