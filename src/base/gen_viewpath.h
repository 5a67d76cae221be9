// The view-path layer: a set of directory trees that act as one.
//
// The first tree (the view root) is where files are written; a file missing
// there is read from the first further tree that has it at the same relative
// path. The trees come from NVPATH (or NVSRPATH for the redirection form,
// where trees are taken in pairs and names under the first of a pair are
// redirected to the second). With the layer off, every operation here is the
// plain operation on the name as given.
//
// Beside the layer sits a table of directory prefixes that tells under which
// listed directory a path lies and its path relative to it.
#pragma once

#include <cstdio>

#include "base/gen_io.h"
#include "base/gen_types.h"

// Modes of gen_viewpathing.
enum : int {
    GEN_VP_OFF = 0,
    GEN_VP_SLOW = 1,  // names opened for writing only are copied into the view root first
    GEN_VP_FAST = 2,  // names opened for writing only are written as named
};

// Purposes of V_resolve.
enum : int {
    V_PURPOSE_READ = 0,
    V_PURPOSE_READ_WRITE = 1,
    V_PURPOSE_WRITE = 2,
};

// Most trees the layer holds; most components of a path it canonicalises;
// size of its fixed text buffers.
enum : int {
    V_MAX_TREES = 128,
    V_MAX_COMPONENTS = 128,
    V_BUFFER_SIZE = 1024,
};

extern "C" {

// ---------------------------------------------------------------------------
// Start and state
// ---------------------------------------------------------------------------

// Starts (mode 1 or 2) or stops (mode 0) the layer. TWK_VP_OFF turns it off,
// TWK_VP_SLOW lowers FAST to SLOW, TWK_VP_DEBUG reports what it does,
// TWK_VP_XSW bit 0 ignores an alternate spelling of the view root.
void gen_viewpathing(int mode);
// Reads the tree list from the environment (once until V_reset).
void V_get_vpath(void);
// Frees the tree state and deactivates the layer.
void V_reset(void);
// The layer is on with at least one tree.
bool gen_vp_active(void);
// NVPATH, or null when unset or empty.
const char* gen_vp_getenv_nvpath(void);
// Not provided: reports an error, *out = null, 0.
int gen_getviewpathnodes(char*** out);
// The number of trees and tree i (null outside 0..count-1).
int gen_vp_tree_count(void);
const char* gen_vp_tree(int i);

// ---------------------------------------------------------------------------
// Resolved operations ('^' and "^/x" name the view root)
// ---------------------------------------------------------------------------

// access(2); the execute bit is asked as the read bit.
int gen_vp_access(const char* path, int mode);
int gen_vp_access_read(const char* path, int mode);
int gen_vp_open_resolved(const char* path, int flags, int pmode);
// gen_vp_creat, gen_vp_open, gen_vp_fopen, gen_vp_freopen, gen_vp_fclose are
// declared in gen_io.h.
FILE* gen_vp_fopen_resolved(const char* path, const char* mode);
// fopen with the EINTR retry and close-on-exec, never resolved.
FILE* gen_vp_fopen_plain(const char* path, const char* mode);
int gen_vp_stat(const char* path, gen_stat64_t* rec);
// unlink(2); a file that exists only in a further tree fails with EPERM.
int gen_vp_unlink(const char* path);
// chdir(2); a directory that exists only in a further tree is created in the
// view root first. Always empties the cached working directory.
int gen_vp_chdir(const char* path);

// Plain wrappers (null name: -1).
int gen_access(const char* path, int mode);
int gen_chdir(const char* path);
int gen_unlink(const char* path);

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// The name to use for purpose (V_PURPOSE_*); a new string.
char* V_resolve(const char* path, int purpose);
// The path relative to the view root, "." for the root, null outside it.
char* V_relative_to_root(const char* path);
// Canonical form in place with '/' only ("." for an empty result). More than
// V_MAX_COMPONENTS components: reported, and the path is left unchanged.
char* V_compath(char* path);
// Canonical form in place of an absolute path; a relative path ends the
// process. ".." directly under the root stays at the root.
char* V2_compath(char* path);
// The name's place in the view root, or null outside every tree.
char* gen_vp_to_root(const char* path);
// The same relative path in the next tree of the chain, when it exists there.
char* gen_vp_next_in_chain(const char* path);
// mkdir of one level, with the mode of the directory as the view shows it.
int V_mkdir_like(const char* dir);
// Updates the layer's working directory after a change of directory.
void V_set_cwd(const char* dir);
// stat in the view: the name, then the same relative path in further trees.
int V_stat_in_view(const char* path, gen_stat64_t* rec);

// ---------------------------------------------------------------------------
// Prefix map
// ---------------------------------------------------------------------------

// Replaces the table by the entries of list (';' or ',' separated), each
// stored as its full path. Returns the new count.
int gen_vp_set_prefix_map(const char* list, bool canonicalize);
// Adds the entries of list as written (replacing the table unless append).
// With index_map and index_count, *index_map (new array of *index_count
// ints) tells per list element: the index of an equal entry already present,
// -1 for an entry added, -2 for an empty element.
int gen_vp_add_prefix_map(const char* list, bool canonicalize, bool append, int** index_map,
                          int* index_count);
// The path relative to the first table entry that contains it (new string),
// its index in *index; null and -1 when none does.
char* gen_vp_prefix_lookup(const char* path, int* index);
// The same over the given arrays; keep_relative >= 0 overrides the table's flag.
char* gen_vp_prefix_lookup_in(const char* path, int* index, char** resolved, char** spelled,
                              int count, int keep_relative);
// The rest of path under prefix, "." for the prefix itself, null outside it.
char* V_relative_under(const char* prefix, const char* path);
// p is a drive path ("C:" alone or with ":\\" and no '\\' before it).
bool V_is_drive_path(const char* p);
// Lookups answer relative to the view root while the layer is on.
void gen_vp_prefix_use_view(void);
// The table's arrays (not copied) and its count.
int gen_vp_get_prefix_map(char*** resolved, char*** spelled);
// Frees the table.
void gen_vp_free_prefix_map(void);

}  // extern "C"
