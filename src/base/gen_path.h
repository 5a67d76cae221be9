// Plain functions over path text: joining, canonical forms, absolute and
// relative forms, the parts of a path, comparisons, and the process-wide facts
// that paths are resolved against (home, working directory, host name).
//
// Paths are narrow strings. Both '/' and '\\' are separators on input; the
// canonical form is written with the preferred separator, '/' by default on
// this platform. Setting the preferred separator to '\\' also switches on the
// Windows path forms: drive prefixes ("C:"), UNC prefixes ("//server"),
// ASCII case-insensitive path comparisons and ';' as the path-list separator.
// With '/' (the default) paths compare byte for byte, a leading "//" is just a
// doubled separator and path lists use ':'.
//
// Results that are paths are new strings from the allocator hooks, owned by
// the caller (release with gen_delete). Results that are parts of an argument
// (base name, last component, extension) point into the argument. Null
// arguments are accepted everywhere.
#pragma once

#include <cstddef>

#include "base/gen_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Separator and path forms
// ---------------------------------------------------------------------------

// Sets the preferred separator: '/' or '\\'; any other character is ignored.
void gen_path_set_separator(char sep);
// The preferred separator.
char gen_path_separator(void);
// True while the Windows path forms are on (preferred separator '\\').
bool gen_path_windows_forms(void);
// The separator of path lists: ':' normally, ';' with the Windows forms.
char gen_path_list_separator(void);

// ---------------------------------------------------------------------------
// Joining (all return a new string or null)
// ---------------------------------------------------------------------------

// dir + separator + name, canonicalised ("." when that is empty). An absolute
// name (not beginning with '~') is copied as it stands; a null or empty dir
// gives a copy of name as it stands.
char* gen_path_join(const char* dir, const char* name);
// The same; the third argument is ignored.
char* gen_path_join_n(const char* dir, const char* name, int ignored);
// Like gen_path_join, but an empty name gives a copy of dir, and an absolute
// name (home-prefixed forms included) a copy of name.
char* gen_path_join_rel(const char* dir, const char* name);
// gen_path_join, then dir is released.
char* gen_path_join_free(char* dir, const char* name);
// gen_path_join_rel, then dir is released.
char* gen_path_join_rel_free(char* dir, const char* name);
// gen_path_join_rel(gen_path_join_rel(a, b), c).
char* gen_path_join_rel3(const char* a, const char* b, const char* c);
// gen_path_join(gen_path_join_rel(a, b), c).
char* gen_path_join3(const char* a, const char* b, const char* c);
// gen_path_join(gen_path_join_rel3(a, b, c), d).
char* gen_path_join4(const char* a, const char* b, const char* c, const char* d);

// ---------------------------------------------------------------------------
// Canonical form (in place)
// ---------------------------------------------------------------------------

// No "." components, no doubled separators, ".." folded into the component
// before it, the preferred separator throughout. A trailing separator stays.
void gen_path_canonicalize(char* path);
// The same rules with '/' as the only separator, no prefixes, no conversion.
void gen_path_canonicalize_plain(char* path);

// ---------------------------------------------------------------------------
// Absolute and relative forms
// ---------------------------------------------------------------------------

// Non-empty and begins with a separator, has ':' second (Windows forms), or
// is '~' alone or begins with "~/" or "~\\".
bool gen_path_is_absolute(const char* p);
// The same, except that every path beginning with '~' counts as absolute.
bool gen_path_is_absolute_tilde(const char* p);
// Absolute, canonical form: URLs unchanged, "~" expanded from HOME, relative
// paths joined to the working directory.
char* gen_abs_path(const char* path);
// Like gen_abs_path, but a relative path is joined to base when it is given.
char* gen_abs_path_from(const char* base, const char* path);
// The full path as the system forms it: absolute and canonical, without
// resolving links. Null, with errno, when it cannot be formed (the working
// directory unknown) or would be 1,024 characters or longer (ENAMETOOLONG);
// never the argument as it was. An empty path gives an empty copy.
char* gen_full_path(const char* path);
// to_path relative to from_dir, with at most max_up ".." steps; null when
// there is no such form. With use_full_paths, full paths are tried too.
char* gen_path_make_relative(const char* from_dir, const char* to_path, bool use_full_paths,
                             int max_up);
// p (of length len) is a drive root or a share root (Windows forms), or
// consists only of separators.
bool gen_is_root_path(const char* p, size_t len);
// inner lies within outer (or is outer).
bool gen_path_is_within(const char* inner, const char* outer);

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

// A new string cut at the last separator (or ':' with the Windows forms);
// null when there is none.
char* gen_path_dirname(const char* p);
// The part after the last separator (or after a drive prefix).
const char* gen_path_basename(const char* p);
// The part after the last separator or ':'.
const char* gen_path_last_component(const char* p);
bool gen_path_is_bare_name(const char* p);
bool gen_path_is_bare_component(const char* p);
// A copy of the first component after any leading separators.
char* gen_path_first_component(const char* p);
// Where the first component ends; for a single component, the last leading
// separator or null.
const char* gen_path_after_first_component(const char* p);
int gen_path_count_components(const char* p);

// ---------------------------------------------------------------------------
// Extensions
// ---------------------------------------------------------------------------

// An extension is the text after the last '.' of the base name; dots that
// lead the base name begin none (".bashrc" has no extension, ".a.b" has "b").

// The extension, or null; "so"/"sa" for shared objects with version suffixes
// ("x.so.1.2").
const char* gen_path_extension(const char* p);
// p has the extension ext (any extension when ext is null); ASCII
// case-insensitive; a leading '.' of ext is ignored.
bool gen_path_has_extension(const char* p, const char* ext);
// p without its extension (when it has one), then "." and ext unless ext is
// null ("/tmp/.bashrc" with ".lock" gives "/tmp/.bashrc.lock").
char* gen_path_set_extension(const char* p, const char* ext);
char* gen_path_add_extension(const char* p, const char* ext);
// The length of name without its extension and the '.' before it.
size_t gen_path_stem_length(const char* name);
bool gen_path_same_stem(const char* a, const char* b);
char* gen_path_basename_with_extension(const char* p, const char* ext);
// dir + separator + stem of path's base name + suffix + "." + ext.
char* gen_path_derive(const char* dir, const char* path, const char* suffix, const char* ext);
// p with the extension of VORNESYM (default ".sym").
char* gen_path_symbol_file(const char* p);

// ---------------------------------------------------------------------------
// Comparisons (false for a null argument)
// ---------------------------------------------------------------------------

bool gen_path_is_prefix(const char* dir, const char* p);
bool gen_path_is_child(const char* dir, const char* p);
bool gen_path_same_directory(const char* a, const char* b);
bool gen_path_equal(const char* a, const char* b);
bool gen_path_basename_is(const char* p, const char* name);
bool gen_path_ends_with(const char* path, const char* tail, bool case_sensitive);

// ---------------------------------------------------------------------------
// Home, working directory, host and system
// ---------------------------------------------------------------------------

// The value of HOME (empty counts as unset), or null.
const char* gen_home_dir(void);
// The working directory (cached). Ends the process with "Could not get
// current working directory." when it cannot be determined.
const char* gen_getcwd(void);
// Empties the working-directory cache (after every change of directory).
void gen_getcwd_forget(void);
// The constant ".".
const char* gen_dot_dir(void);
// The host name (cached once non-empty), or "" when unknown.
const char* gen_hostname(void);
// The fully qualified host name.
const char* gen_full_hostname(bool use_cache);
// For slot 0 or 1: the system's name and version ("Linux 6.1.0"); null otherwise.
const char* gen_os_version_name(int slot);

// ---------------------------------------------------------------------------
// Path lists
// ---------------------------------------------------------------------------

// The next element of a path list (gen_path_list_separator). Copies up to max
// characters into out (max + 1 bytes) and returns where the element ended, or
// null when no element was left.
const char* gen_path_list_next(const char* list, char* out, int max);
// Puts the program's directory in front of PATH.
void gen_path_prepend_progdir(void);

}  // extern "C"
