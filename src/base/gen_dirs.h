// Where the program is installed and where its files live: the directory of
// the running program, the installation roots by install type, the per-user
// application-data and configuration directories, the site-default,
// installation-configuration and target directories, the search orders that
// find a configuration file in them, the user's name, short hashed names and
// the program's version stamps.
//
// Install types: 2 the tools root, 3 a third root, 4 the IDE's root; every
// other value is unsupported. All three resolve to the same directory: the
// first line of {program directory}/.redirect_host32 (relative to the program
// directory) when that file gives one, else the program directory.
//
// A directory has the source-tree layout (the program runs from a build tree)
// when neither "target" nor "defaults" is a directory in it while both
// "../src/target" and "../src/configuration" are. A ".redirect_host32" file
// in it names the directory to examine instead.
//
// Results called "cached" belong to the library and must not be released;
// "new" strings belong to the caller (release with gen_delete). Caches fill on
// first successful use; a null result is computed again on the next call.
#pragma once

#include "base/gen_types.h"

// Install types.
enum : int {
    GEN_INSTALL_TOOLS = 2,
    GEN_INSTALL_THIRD = 3,
    GEN_INSTALL_IDE = 4,
};

// Sizes of the version stamps: fields with the what-string marker "@(#)" and
// their templates (the text as built, without the marker).
enum : int {
    GEN_STAMP_FIELD_SIZE = 384,
    GEN_STAMP_TEMPLATE_SIZE = 380,
    GEN_STAMP_VERSION_OFFSET = 26,  // the version number in the product stamp
    GEN_BUILD_RECORD_SIZE = 40,
};

extern "C" {

// ---------------------------------------------------------------------------
// Program directory and program files
// ---------------------------------------------------------------------------

// Cached: the directory of the running program, gen_find_program_dir of the
// stored program path (gen_program_path). The first null result in the
// process warns that gen_init() was probably not called with argv[0].
char* gen_getprogdir(void);
// Replaces the program directory with the full path of path.
void gen_setprogdir(const char* path);
// New: where the executable name lies. A name with a directory part (or null
// or empty) is taken absolute and must exist. A bare name is looked for in
// the program directory (with search_progdir; returned unresolved) and then
// in the directories of PATH in order; the working directory is not searched.
// With resolve, the directory part of the result becomes its full path.
char* gen_find_in_path(const char* name, bool search_progdir, bool resolve);
// New: the directory part of gen_find_in_path's result, or null.
char* gen_find_program_dir(const char* name, bool search_progdir, bool resolve);
// The same as gen_getprogdir.
char* gen_progdir_alias(void);
// New: {program directory}/{name}.
char* gen_progdir_join(const char* name);
// Cached: {program directory}/{program name}.
char* gen_progdir_path(void);
// New: the first line of {dir}/{name}, made absolute against dir; null when
// the file is missing, unreadable or its first line is empty.
char* gen_progdir_file(const char* dir, const char* name);

// ---------------------------------------------------------------------------
// Layout tests
// ---------------------------------------------------------------------------

// dir (through its ".redirect_host32") has the source-tree layout. Not cached.
bool gen_dir_is_build_tree(const char* dir);
// The program directory has the source-tree layout; cached. The second
// accessor keeps a cache of its own and gives the same answer.
bool gen_running_in_build_tree(void);
bool gen_running_in_build_tree2(void);
// Cached: {program dir}/defaults/.ide_sequence (in a build tree
// {program dir}/../src/configuration/defaults/.ide_sequence) is accessible.
bool gen_has_ide_sequence_file(void);

// ---------------------------------------------------------------------------
// Installation roots
// ---------------------------------------------------------------------------

// The name of the host's directory in an installation.
const char* gen_host_dir_name(void);
// Cached: the installation root of type 2, 3 or 4; null (with one warning per
// process) for other types and while the program directory is unknown. While
// the RTOS marker is present and there is no ".redirect_host32" line, types 2
// and 3 give the program directory without caching it.
char* gen_getinstalldir(int type);
// Cached: ".rtos_is_korvantis" in the type-4 root holds a line.
bool gen_rtos_marker_present(void);
// With the RTOS marker present: makes dir the type-2 root (releasing the
// type-2 and type-3 configuration caches) unless one is cached, in which case
// the result says whether dir names the same directory.
bool gen_setinstalldir_rtos(const char* dir);
// New: the first line of {dir}/.redirect_tools, or TWK_REDIRECT_TOOLS_PATH
// when set (unless ignore_env), made absolute against dir; null without the
// file's line.
char* gen_get_redirect_tools_dir(const char* dir, bool ignore_env);
// "TWK_REDIRECT_TOOLS_PATH".
const char* gen_redirect_tools_env_name(void);
// True; records that the 64-bit host directory is preferred.
bool gen_prefer_host64(void);
// New: {dir}/host64/{name} when try_host64 and it exists, else {dir}/{name}
// (unchecked). A null dir is the type-2 root.
char* gen_tool_path(const char* name, const char* dir, bool try_host64);

// ---------------------------------------------------------------------------
// Configuration directories
// ---------------------------------------------------------------------------

// Cached, types 2, 3, 4 (others: null and one warning per getter):
// {root}/config, or {root}/../src/configuration/twk_internal in a build tree.
char* gen_getinstallconfigdir(int type);
// Cached: the same forms on the type-4 root, chosen by the program
// directory's layout; shares its cache with gen_getinstallconfigdir(4).
char* gen_getideconfigdir(void);
// Cached: {root}/defaults, or {root}/../src/configuration/defaults.
char* gen_getsitedefaultconfigdir(int type);
char* gen_getsitedefaultconfigdir_fwd(int type);
// Cached: {type-2 root}/target, or {type-2 root}/../src/target.
char* gen_gettargetdir(void);
// Cached: TWK_VAL_CFG_DIR when set and not empty, else
// {application data}/TWK. With create, the directory is made (one level)
// until that succeeds once; a failure stores a new message
// "Couldn't create user config directory: <dir>" in *error_out.
char* gen_getuserconfigdir(bool create, char** error_out);
// Replaces the user configuration directory (null or empty: nothing) and
// forgets the per-version one; TWK_VAL_CFG_DIR is applied again afterwards.
void gen_setuserconfigdir(const char* dir);
// Cached: {user config}/v{major version}. With create it is made on every
// call; failures as gen_getuserconfigdir.
char* gen_getuserversionconfigdir(bool create, char** error_out);
// Forgets the user and per-version directories, the type-4 configuration
// and site-default directories and the target directory.
void gen_reset_config_dirs(void);

// ---------------------------------------------------------------------------
// Finding a configuration file (each returns a new path or null)
// ---------------------------------------------------------------------------
// An absolute name is checked alone. Lists of install types end with 0; a
// type whose directory is null is skipped. Earlier directories shadow later
// ones: user directories, installation configuration, site defaults.

// gen_vp_access(path, mode) succeeds, or mode is 1 and the file exists.
bool gen_config_file_usable(const char* path, int mode);
// In the roots of the types.
char* gen_find_install_file(const int* types, const char* name, int mode);
// Per-version user dir, user dir and the installation configuration dirs of
// the types (all left out with defaults_only), then the site-default dirs.
char* gen_find_config_file_by_types(const int* types, bool defaults_only, const char* name,
                                    int mode);
// Per-version user dir and user dir (unless defaults_only), extra_dir, then
// gen_find_config_file_by_types.
char* gen_find_config_file(const int* types, const char* extra_dir, bool defaults_only,
                           const char* name, int mode);
// Per-version user dir and user dir (unless defaults_only; both are created,
// a failure reported through *error_out), first_dirs, the IDE configuration
// dir (unless defaults_only), the type-4 site-default dir, last_dirs. The
// lists end with null. A candidate must be accessible and not a directory.
char* gen_find_config_file_in(const char* name, int mode, bool defaults_only,
                              const char** first_dirs, const char** last_dirs, char** error_out);
// New: {dir}/override/{name}.cfg when readable (with use_override), then
// {dir}/twk.cfg when readable or when fallback_to_name is clear, else
// {dir}/{name}.cfg unchecked.
char* gen_config_file_name(const char* dir, const char* name, bool fallback_to_name,
                           bool use_override);

// ---------------------------------------------------------------------------
// User and system
// ---------------------------------------------------------------------------

// New: the login name of the effective user, or null.
char* gen_get_user_name(void);
// Cached: the per-user application-data directory: XDG_CONFIG_HOME when it
// is an absolute directory, else ~/.config (made when missing), else the home
// directory, else {program dir}/../Users/{user name} (made). Null when none.
char* gen_get_appdata_dir(void);
// Renames from onto to, replacing it, in one step; 0 on success.
int gen_move_file_transacted(const char* from, const char* to);

// ---------------------------------------------------------------------------
// Short names
// ---------------------------------------------------------------------------

// h = rotate_left(h, 7) ^ byte for each byte; 0 for null.
u32 gen_name_hash(const char* text);
// New, size bytes: 8 hex digits of the hash (of the tail, or of the whole
// name) followed by the tail (the last size - 9 characters), with '/', '\\'
// and ':' replaced by '@'. Null when size is 9 or less.
char* gen_hashed_name(const char* name, int size, bool hash_tail_only);
char* gen_hashed_name_default(const char* name);

// ---------------------------------------------------------------------------
// Version stamps
// ---------------------------------------------------------------------------

// The product stamp: 1 the text after the marker; 2 the text from the
// version number on; 3 the same as 2 but null while it equals its template;
// anything else the whole field.
const char* version_stamp(int selector);
// The customer, build-directory and version-control stamps: 1 the text after
// the marker; 3 the same but null while it equals its template; anything else
// the whole field.
const char* version_customer_stamp(int selector);
const char* version_directory_stamp(int selector);
const char* version_vcinfo_stamp(int selector);
// stamp + offset when stamp (after its marker) differs from tmpl, else null.
// A stamp that ends where the template holds only a blank is unchanged.
const char* version_stamp_changed(const char* stamp, const char* tmpl, int offset);
// Time slot 0..9 of the build record (big-endian words); 0xFFFFFFFF for any
// other slot.
u32 version_field(int slot);

}  // extern "C"
