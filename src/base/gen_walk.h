// Walking a path level by level from held directory descriptors.
//
// Whatever the program writes as a user who may be root (transcripts, the
// replay output, event logs, crash reports, sessions of the tools, every
// output file) reaches its directory through gen_walk_dir: the path is
// walked one name at a time, each name opened from the descriptor of the
// directory before it without following a link, each link read and followed
// by the walk itself. A level (a directory or a link on the way, or a level
// that a link leads through) that belongs neither to the effective user, nor
// to root, nor to the owner of the directory that holds it, where that
// directory may be written by its group or others (a shared directory such
// as /tmp, sticky or not), is refused (gen_entry_trusted): whoever put it
// there decides what lies below it and where it leads, now or whenever they
// change it. Missing levels are made
// from the descriptors held, and the file is then made or opened relative
// to the directory's descriptor, so that nothing can be swapped between the
// judgement and the use. The kernel's own protection of links in sticky
// directories (fs.protected_symlinks) is not relied on; it may be off.
//
// A relative path is walked from the root through the working directory,
// so that the working directory's own levels are judged too. Only system
// calls, no allocation (a crash handler may reach it through
// gen_create_fresh_file); the walk takes about 4 KiB of stack.
#pragma once

#include <cstddef>

extern "C" {

// Which missing levels gen_walk_dir makes (never a level that a link names:
// a link that leads nowhere stays so).
enum {
    GEN_WALK_EXISTING = 0,   // none: a missing level fails with ENOENT
    GEN_WALK_MAKE_LAST = 1,  // the last level only (its parent must exist)
    GEN_WALK_MAKE_ALL = 2,   // every missing level of the path as given
};

// The most links one walk follows, as the system's own resolution does;
// so many are followed to reach one file (gen_input_file.h). And the tries
// at one name that changes under the walk (made, removed, swapped between
// looking at it and opening it) before it gives up (EAGAIN).
enum { GEN_WALK_MAX_LINKS = 40, GEN_WALK_MAX_RACES = 16 };

// Where a walk ended, and why when it failed.
struct gen_walk_result {
    int err = 0;                // 0, or the errno of the failure (EEXIST when refused)
    bool refused = false;       // a level is another user's in a directory others can write
    bool at_name = false;       // it ended at the path's last name, or at what that name leads to
    bool through_link = false;  // ... and that name is a link
    bool made = false;          // the walk made the path's last level
    // Links followed: by this walk, and by gen_walk_to_parent_at from what
    // the result held before it (so that one open following link after
    // link through it keeps one count of GEN_WALK_MAX_LINKS).
    int links = 0;
    // The level the walk ended at, as reached (links replaced by what they
    // lead to; the working directory's path in front of a relative one):
    // the directory on success, else the level that failed or was refused.
    char level[4096] = {};
};

// Walks path (its first len bytes) to a directory and returns a descriptor
// of it (O_PATH, close-on-exec), or -1 with errno (also in out->err).
// make says which missing levels are made: 0700, then widened to mode less
// the umask (gen_mkdir_at).
// Refused levels fail with EEXIST. A path with more than 40 links on its
// way fails with ELOOP, one whose text grows beyond 4095 bytes with
// ENAMETOOLONG, one that is not there or not a directory with ENOENT or
// ENOTDIR. out may be null.
int gen_walk_dir_n(const char* path, size_t len, int make, int mode, gen_walk_result* out);
// The same for the whole of path.
int gen_walk_dir(const char* path, int make, int mode, gen_walk_result* out);
// Walks to the directory that holds path's last name (its trailing
// separators ignored; a bare name is in the working directory) without
// making anything, and copies that name into name (NAME_MAX + 1 bytes).
// The directory's descriptor, or -1 with errno: EISDIR when path ends in
// no name ("/", ".", ".."), ENAMETOOLONG when the name does not fit.
int gen_walk_to_parent(const char* path, char* name, size_t name_size, gen_walk_result* out);
// The same with a relative path walked from the directory open on dir_fd
// (O_PATH will do), one that a walk reached and judged, as a link's text in
// that directory leads; an absolute one from the root; AT_FDCWD as
// gen_walk_to_parent. Its levels are named from that directory's path as
// the system tells it now. It counts links on from out->links. A ".." (in
// any walk) is judged as it stands now, with every level above it up to the
// root: a directory may have been moved into another's since it was judged.
int gen_walk_to_parent_at(int dir_fd, const char* path, char* name, size_t name_size, gen_walk_result* out);
// Why a walk of path failed, for a message after "<path>: ": a refused
// level that is path's own name is "the name is taken by a link or a file
// not of this user's, which is left alone"; another is "<level> on its way
// is another user's in a shared directory, who can swap what lies below
// it"; path's own name that is no directory "it is not a directory", "it
// is a symbolic link that leads nowhere" or "it is a symbolic link to
// something other than a directory"; anything else the system's text.
// Written into out (cut to size).
void gen_walk_explain(const gen_walk_result* r, char* out, size_t size);

}  // extern "C"
