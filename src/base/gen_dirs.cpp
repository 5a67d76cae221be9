// Program, install and configuration directories, the configuration-file
// search orders, the user's name and short hashed names.
#include "base/gen_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/gen_dirs_internal.h"
#include "base/gen_file.h"
#include "base/gen_init.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/gen_textfile.h"
#include "base/gen_viewpath.h"

namespace {

// Resolves and caches, in one file-scope DirState, the directories a program works from: its own
// directory found through PATH, and install roots per supported install type, which follow
// .redirect_host32 files and a marker file. It also yields build-tree or install layouts for
// configuration, defaults and target directories, and the user's configuration and
// application-data directories. Most getters fill their cache on first call and return that cached
// string, which the caller must not free; finders and name builders return new strings the caller
// frees. Configuration-file lookups walk user, extra, install-config and site-default directories
// in a fixed order and stop at the first usable candidate. The user's name and hashed short names
// for fixed-size buffers complete it, and gen_dirs_forget_all drops every cache.
const char kRedirectHost32[] = ".redirect_host32";
const char kRedirectTools[] = ".redirect_tools";
const char kRtosMarker[] = ".rtos_is_korvantis";
// Overrides the path read from a .redirect_tools file, but only when that file exists and is
// non-empty.
const char kRedirectToolsEnv[] = "TWK_REDIRECT_TOOLS_PATH";
// When set and non-empty, it replaces the computed user configuration directory.
const char kUserConfigEnv[] = "TWK_VAL_CFG_DIR";
const char kCreateFailed[] = "Couldn't create user config directory: ";
// Format arguments are the calling function's name and the stored program path, or "(null)".
const char kNullWarning[] =
    "%s(): for %s returns NULL\n\tmost likely gen_init() was not called with the correct argv[0] value";

// Index of a supported install type in the per-type caches, or -1.
int type_index(int type) { return type >= 2 && type <= 4 ? type - 2 : -1; }

// Holds every cache of this file. The char* members own their strings and are freed through
// set_slot. The three-element arrays are indexed by type_index, so slot 0 belongs to install type
// 2. The ints are tri-state: -1 means not yet computed, else 0 or 1. The warned_ flags let each
// warning print at most once until gen_dirs_forget_all.
struct DirState {
    char* progdir = nullptr;
    char* progdir_path = nullptr;
    char* installdir[3] = {};
    char* sitedefault[3] = {};
    char* installconfig[3] = {};
    char* targetdir = nullptr;
    char* userconfig = nullptr;
    char* userversion = nullptr;
    char* appdata = nullptr;
    char* user_name = nullptr;  // 257-byte buffer once filled
    int build_tree = -1;
    int build_tree2 = -1;
    int ide_sequence = -1;
    bool user_created = false;
    bool env_applied = false;
    bool rtos_tested = false;
    bool rtos_present = false;
    bool host64 = false;
    bool warned_progdir = false;
    bool warned_installdir_null = false;
    bool warned_installdir_type = false;
    bool warned_installconfig_type = false;
    bool warned_sitedefault_type = false;
};

// A single instance shared by every function below; each function fills its own members lazily.
DirState g;

// Takes ownership of value and frees the previous string, so a slot never leaks when replaced;
// passing null just clears it.
void set_slot(char*& slot, char* value) {
    gen_delete(slot);
    slot = value;
}

// Used only in warnings, so that a missing program path prints as "(null)".
const char* stored_argv0() {
    const char* p = gen_program_path();
    return p != nullptr ? p : "(null)";
}

// gen_isdir can report values other than 0 and 1; only 1 counts as a directory here.
bool is_dir(const char* path) { return gen_isdir(path) == 1; }

bool is_dir_join(const char* dir, const char* name) { return gen_isdir_join(dir, name) == 1; }

// The directory whose layout decides for dir: the first line of its
// ".redirect_host32", else dir itself (a new string).
char* layout_base(const char* dir) {
    // gen_progdir_file resolves a relative redirect against dir and yields null for an absent or
    // empty file, in which case dir is kept.
    char* line = gen_progdir_file(dir, kRedirectHost32);
    return line != nullptr ? line : gen_strdup(dir);
}

bool base_is_build_tree(const char* base) {
    // An install root holds target/ or defaults/ directly, while a build output directory sits
    // beside a ../src tree that holds both target and configuration. Example: /b/out with
    // /b/src/target and /b/src/configuration, and no /b/out/target, is a build tree.
    if (is_dir_join(base, "target") || is_dir_join(base, "defaults")) return false;
    return is_dir_join(base, "../src/target") && is_dir_join(base, "../src/configuration");
}

char* make_create_message(const char* dir) { return gen_sprintf_alloc("%s%s", kCreateFailed, dir); }

// The configuration directory under root in either layout.
char* layout_dir(const char* root, bool build_tree, const char* build_form, const char* install_form) {
    // Example: root /opt/t with install_form "config" gives /opt/t/config; in a build tree, root
    // /b/out with build_form "../src/target" gives /b/out/../src/target.
    return gen_path_join(root, build_tree ? build_form : install_form);
}

// A candidate {dir}/{name} that passes test (a new string), or null.
template <typename Test>
char* try_candidate(const char* dir, const char* name, Test test) {
    // A null dir, as a failed getter returns, just skips this candidate.
    if (dir == nullptr) return nullptr;
    char* path = gen_path_join(dir, name);
    // On success, ownership of path passes to the caller; otherwise path is freed here.
    if (path != nullptr && test(path)) return path;
    gen_delete(path);
    return nullptr;
}

// An absolute name, checked alone: it exists, is no directory and passes.
template <typename Test>
char* absolute_candidate(const char* name, Test test) {
    // Any nonzero gen_isdir result rejects the name, and so does a failed existence check with
    // mode 0, before test runs.
    if (gen_isdir(name) != 0 || gen_vp_access(name, 0) != 0 || !test(name)) return nullptr;
    return gen_strdup(name);
}

// The mode is handed on to gen_config_file_usable, so mode 1 also accepts an executable found by
// gen_exe_exists.
bool typed_test(const char* path, int mode) { return gen_config_file_usable(path, mode); }

// The typed search after the user directories and the extra directory.
char* find_in_types(const int* types, bool defaults_only, const char* name, int mode) {
    auto test = [mode](const char* p) { return typed_test(p, mode); };
    // Install configuration directories of every listed type come before any site-default
    // directory; defaults_only leaves only the second pass. The types list ends at a 0 entry.
    if (!defaults_only) {
        for (const int* t = types; *t != 0; ++t) {
            if (char* found = try_candidate(gen_getinstallconfigdir(*t), name, test)) return found;
        }
    }
    for (const int* t = types; *t != 0; ++t) {
        if (char* found = try_candidate(gen_getsitedefaultconfigdir(*t), name, test)) return found;
    }
    return nullptr;
}

char* find_in_user_dirs(const char* name, int mode) {
    auto test = [mode](const char* p) { return typed_test(p, mode); };
    // The per-version directory is searched before the plain user directory; neither is created
    // here, since create is false.
    if (char* found = try_candidate(gen_getuserversionconfigdir(false, nullptr), name, test)) return found;
    return try_candidate(gen_getuserconfigdir(false, nullptr), name, test);
}

// The login name of the effective user from the user database, else from
// the environment.
std::string query_user_name() {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[4096];
    // Reentrant lookup into a fixed 4096-byte buffer; an error, a missing entry or an empty name
    // falls through to the environment.
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_name != nullptr && result->pw_name[0] != '\0') {
        return result->pw_name;
    }
    // USER wins over LOGNAME; if both are missing, the result is an empty string, which callers
    // treat as failure.
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = gen_getenv_nonempty(var);
        if (v != nullptr) return v;
    }
    return std::string();
}

std::string home_directory() {
    // gen_home_dir comes first, and the password entry's home is the fallback; an empty result
    // means none was found.
    const char* home = gen_home_dir();
    if (home != nullptr) return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    return std::string();
}

}  // namespace

void gen_dirs_forget_all() {
    // Each owned string is freed before the struct is reset, since assigning a fresh DirState
    // alone would drop the pointers without freeing them.
    set_slot(g.progdir, nullptr);
    set_slot(g.progdir_path, nullptr);
    for (int i = 0; i < 3; ++i) {
        set_slot(g.installdir[i], nullptr);
        set_slot(g.sitedefault[i], nullptr);
        set_slot(g.installconfig[i], nullptr);
    }
    set_slot(g.targetdir, nullptr);
    set_slot(g.userconfig, nullptr);
    set_slot(g.userversion, nullptr);
    set_slot(g.appdata, nullptr);
    set_slot(g.user_name, nullptr);
    // Also resets the tri-states to -1 and clears every warned_ flag, so later calls recompute
    // everything and may warn again.
    g = DirState();
}

extern "C" {

// ---------------------------------------------------------------------------
// Program directory and program files
// ---------------------------------------------------------------------------

char* gen_getprogdir(void) {
    // A found directory is cached for good. A failure is not cached, so each call searches again,
    // but the warning appears only once.
    if (g.progdir != nullptr) return g.progdir;
    // Searches for the program path as given, through PATH when it is a bare name, without looking
    // in the program directory, and resolves its directory to a full path.
    g.progdir = gen_find_program_dir(gen_program_path(), false, true);
    if (g.progdir == nullptr && !g.warned_progdir) {
        g.warned_progdir = true;
        gen_warning(kNullWarning, "gen_getprogdir", stored_argv0());
    }
    return g.progdir;
}

// The directory is stored as gen_full_path gives it; other caches built from the previous program
// directory are kept.
void gen_setprogdir(const char* path) { set_slot(g.progdir, gen_full_path(path)); }

char* gen_find_in_path(const char* name, bool search_progdir, bool resolve) {
    char* found = nullptr;
    // A null, empty or path-like name skips all searching: it is made absolute and must name an
    // existing executable.
    if (name == nullptr || *name == '\0' || !gen_path_is_bare_name(name)) {
        found = gen_abs_path(name);
        if (found == nullptr || gen_exe_exists(found) != 1) {
            gen_delete(found);
            return nullptr;
        }
    } else {
        // For a bare name, the program directory, when requested, is tried before any PATH
        // element.
        if (search_progdir) {
            char* p = gen_progdir_join(name);
            if (p != nullptr && gen_exe_exists(p) == 1) return p;
            gen_delete(p);
        }
        // Without PATH there is no search, and the result is null.
        const char* path_var = gen_getenv("PATH", nullptr);
        if (path_var == nullptr) return nullptr;
        const char sep = gen_path_list_separator();
        const char* start = path_var;
        // Walks PATH element by element and stops at the first executable. For example, PATH
        // "/a::/b" with separator ':' tries /a/name, skips the empty element, then tries /b/name.
        while (found == nullptr) {
            const char* end = std::strchr(start, sep);
            std::string dir = end != nullptr ? std::string(start, size_t(end - start)) : std::string(start);
            // An empty element would name the working directory, which is not searched.
            if (!dir.empty()) {
                char* p = gen_path_join(dir.c_str(), name);
                if (p != nullptr && gen_exe_exists(p) == 1) {
                    found = p;
                } else {
                    gen_delete(p);
                }
            }
            if (end == nullptr) break;
            start = end + 1;
        }
        if (found == nullptr) return nullptr;
    }
    // Only the directory part is made full; the last component of the found path is kept as it is.
    if (resolve) {
        char* dir = gen_path_dirname(found);
        if (dir != nullptr) {
            // A directory whose full path cannot be formed keeps the path as found.
            char* full = gen_full_path(dir);
            char* resolved = full != nullptr ? gen_path_join(full, gen_path_last_component(found)) : nullptr;
            gen_delete(full);
            gen_delete(dir);
            if (resolved != nullptr) set_slot(found, resolved);
        }
    }
    return found;
}

char* gen_find_program_dir(const char* name, bool search_progdir, bool resolve) {
    // Returns a new string the caller frees; for example, a name found as /usr/bin/tool yields
    // /usr/bin.
    char* path = gen_find_in_path(name, search_progdir, resolve);
    if (path == nullptr) return nullptr;
    char* dir = gen_path_dirname(path);
    gen_delete(path);
    return dir;
}

// Returns the same cached string as gen_getprogdir, which callers must not free.
char* gen_progdir_alias(void) { return gen_getprogdir(); }

// Returns a new string, or null when the program directory is unknown.
char* gen_progdir_join(const char* name) {
    const char* dir = gen_getprogdir();
    return dir != nullptr ? gen_path_join(dir, name) : nullptr;
}

char* gen_progdir_path(void) {
    if (g.progdir_path == nullptr) {
        const char* dir = gen_getprogdir();
        // Cached only once the program directory is known; until then each call retries.
        if (dir != nullptr) g.progdir_path = gen_path_join(dir, gen_getprogname());
    }
    return g.progdir_path;
}

char* gen_progdir_file(const char* dir, const char* name) {
    if (dir == nullptr || name == nullptr) return nullptr;
    // A missing file, or one whose content is empty, yields null. Relative content is resolved
    // against dir, not against the working directory.
    char* line = gen_read_file_in(dir, nullptr, name, nullptr);
    if (line == nullptr) return nullptr;
    char* result = nullptr;
    if (*line != '\0') result = gen_abs_path_from(dir, line);
    gen_delete(line);
    return result;
}

// ---------------------------------------------------------------------------
// Layout tests
// ---------------------------------------------------------------------------

bool gen_dir_is_build_tree(const char* dir) {
    // A null or empty dir is never a build tree.
    if (dir == nullptr || *dir == '\0') return false;
    // When dir holds a .redirect_host32 file, the test runs on its target, so a redirected program
    // directory takes its layout from that target.
    char* base = layout_base(dir);
    bool result = base != nullptr && base_is_build_tree(base);
    gen_delete(base);
    return result;
}

bool gen_running_in_build_tree(void) {
    // Both cached flags test the same program directory, and each is computed once, on its first
    // call.
    if (g.build_tree < 0) g.build_tree = gen_dir_is_build_tree(gen_getprogdir()) ? 1 : 0;
    return g.build_tree != 0;
}

bool gen_running_in_build_tree2(void) {
    if (g.build_tree2 < 0) g.build_tree2 = gen_dir_is_build_tree(gen_getprogdir()) ? 1 : 0;
    return g.build_tree2 != 0;
}

bool gen_has_ide_sequence_file(void) {
    if (g.ide_sequence < 0) {
        // Found afresh rather than taken from the cached program directory, so gen_setprogdir does
        // not affect this test.
        char* dir = gen_find_program_dir(gen_program_path(), false, true);
        bool present = false;
        if (dir != nullptr) {
            // Example: build output /b/out checks
            // /b/out/../src/configuration/defaults/.ide_sequence, while install root /opt/t checks
            // /opt/t/defaults/.ide_sequence.
            const char* sub = gen_dir_is_build_tree(dir) ? "../src/configuration/defaults/.ide_sequence"
                                                         : "defaults/.ide_sequence";
            char* path = gen_path_join(dir, sub);
            // Only existence matters (mode 0), and the result is cached whether the file is
            // present or not.
            present = gen_vp_access(path, 0) == 0;
            gen_delete(path);
            gen_delete(dir);
        }
        g.ide_sequence = present ? 1 : 0;
    }
    return g.ide_sequence != 0;
}

// ---------------------------------------------------------------------------
// Installation roots
// ---------------------------------------------------------------------------

const char* gen_host_dir_name(void) { return "win64"; }

char* gen_getinstalldir(int type) {
    int i = type_index(type);
    // Types outside 2..4 return null and warn once.
    if (i < 0) {
        if (!g.warned_installdir_type) {
            g.warned_installdir_type = true;
            gen_warning("gen_getinstalldir(): Unsupported install type");
        }
        return nullptr;
    }
    if (g.installdir[i] != nullptr) return g.installdir[i];
    // For any type other than GEN_INSTALL_IDE, the marker test runs before the root is chosen.
    // gen_rtos_marker_present itself asks for the GEN_INSTALL_IDE root, which skips this step and
    // so cannot recurse.
    if (type != GEN_INSTALL_IDE && !g.rtos_tested) gen_rtos_marker_present();
    char* progdir = gen_getprogdir();
    if (progdir == nullptr) {
        if (!g.warned_installdir_null) {
            g.warned_installdir_null = true;
            gen_warning(kNullWarning, "gen_getinstalldir", stored_argv0());
        }
        return nullptr;
    }
    // A .redirect_host32 in the program directory names the root; without one, the program
    // directory itself is the root.
    char* line = gen_progdir_file(progdir, kRedirectHost32);
    if (line != nullptr) {
        g.installdir[i] = line;
    } else if (type != GEN_INSTALL_IDE && g.rtos_present) {
        // Left uncached so that gen_setinstalldir_rtos can still choose the root.
        return progdir;
    } else {
        g.installdir[i] = gen_strdup(progdir);
    }
    return g.installdir[i];
}

bool gen_rtos_marker_present(void) {
    if (!g.rtos_tested) {
        g.rtos_tested = true;
        // rtos_tested is set before the lookup, so the gen_getinstalldir call inside cannot start
        // this test again. The marker counts as present when the file yields a non-empty line.
        char* line = gen_progdir_file(gen_getinstalldir(GEN_INSTALL_IDE), kRtosMarker);
        g.rtos_present = line != nullptr;
        gen_delete(line);
    }
    return g.rtos_present;
}

bool gen_setinstalldir_rtos(const char* dir) {
    // Allowed only when the marker is present.
    if (dir == nullptr || !gen_rtos_marker_present()) return false;
    int i = type_index(GEN_INSTALL_TOOLS);
    // Once a root is cached in this slot, a later call only reports whether dir names the same
    // file as that root.
    if (g.installdir[i] != nullptr) return gen_same_file_by_path(dir, g.installdir[i]);
    g.installdir[i] = gen_strdup(dir);
    // The config and site-default caches of GEN_INSTALL_TOOLS and GEN_INSTALL_THIRD are dropped,
    // so they are rebuilt from the new root.
    for (int t : {GEN_INSTALL_TOOLS, GEN_INSTALL_THIRD}) {
        set_slot(g.sitedefault[type_index(t)], nullptr);
        set_slot(g.installconfig[type_index(t)], nullptr);
    }
    return true;
}

char* gen_get_redirect_tools_dir(const char* dir, bool ignore_env) {
    if (dir == nullptr) return nullptr;
    char* line = gen_read_file_in(dir, nullptr, kRedirectTools, nullptr);
    // Without a non-empty .redirect_tools file there is no redirect, and the environment variable
    // is then ignored as well.
    if (line == nullptr || *line == '\0') {
        gen_delete(line);
        return nullptr;
    }
    const char* env = ignore_env ? nullptr : gen_getenv_nonempty(kRedirectToolsEnv);
    // Unless ignore_env is set, the environment value replaces the file's value; either one is
    // resolved against dir when it is relative.
    char* result = gen_abs_path_from(dir, env != nullptr ? env : line);
    gen_delete(line);
    return result;
}

const char* gen_redirect_tools_env_name(void) { return kRedirectToolsEnv; }

bool gen_prefer_host64(void) {
    // Records the preference and always returns true, so gen_tool_path always tries host64 first
    // when asked to.
    g.host64 = true;
    return true;
}

char* gen_tool_path(const char* name, const char* dir, bool try_host64) {
    if (dir == nullptr) dir = gen_getinstalldir(GEN_INSTALL_TOOLS);
    if (try_host64 && gen_prefer_host64()) {
        // Example: dir /opt/t and name cc try /opt/t/host64/cc first. If that is not executable,
        // the plain /opt/t/cc is returned without an existence check.
        char* p = gen_path_join3(dir, "host64", name);
        if (p != nullptr && gen_exe_exists(p) == 1) return p;
        gen_delete(p);
    }
    return gen_path_join(dir, name);
}

// ---------------------------------------------------------------------------
// Configuration directories
// ---------------------------------------------------------------------------

char* gen_getinstallconfigdir(int type) {
    int i = type_index(type);
    if (i < 0) {
        if (!g.warned_installconfig_type) {
            g.warned_installconfig_type = true;
            gen_warning("gen_getinstallconfigdir(): Unsupported install type");
        }
        return nullptr;
    }
    if (g.installconfig[i] == nullptr) {
        // A null root leaves the slot empty, so a later call retries.
        const char* root = gen_getinstalldir(type);
        if (root == nullptr) return nullptr;
        // The layout is judged from the root of this type, redirect included, so roots of
        // different types can differ in layout.
        g.installconfig[i] =
            layout_dir(root, gen_dir_is_build_tree(root), "../src/configuration/twk_internal", "config");
    }
    return g.installconfig[i];
}

char* gen_getideconfigdir(void) {
    int i = type_index(GEN_INSTALL_IDE);
    if (g.installconfig[i] == nullptr) {
        const char* root = gen_getinstalldir(GEN_INSTALL_IDE);
        if (root == nullptr) return nullptr;
        // Unlike gen_getinstallconfigdir, the layout here comes from the program directory through
        // gen_running_in_build_tree, not from the root. This function fills the same
        // GEN_INSTALL_IDE slot that gen_getinstallconfigdir uses.
        g.installconfig[i] =
            layout_dir(root, gen_running_in_build_tree(), "../src/configuration/twk_internal", "config");
    }
    return g.installconfig[i];
}

char* gen_getsitedefaultconfigdir(int type) {
    int i = type_index(type);
    if (i < 0) {
        if (!g.warned_sitedefault_type) {
            g.warned_sitedefault_type = true;
            gen_warning("gen_getsitedefaultconfigdir(): Unsupported install type");
        }
        return nullptr;
    }
    if (g.sitedefault[i] == nullptr) {
        const char* root = gen_getinstalldir(type);
        if (root == nullptr) return nullptr;
        // Example: install root /opt/t gives /opt/t/defaults, while build output /b/out gives
        // /b/out/../src/configuration/defaults.
        g.sitedefault[i] =
            layout_dir(root, gen_dir_is_build_tree(root), "../src/configuration/defaults", "defaults");
    }
    return g.sitedefault[i];
}

char* gen_getsitedefaultconfigdir_fwd(int type) { return gen_getsitedefaultconfigdir(type); }

char* gen_gettargetdir(void) {
    if (g.targetdir == nullptr) {
        // Always taken from the GEN_INSTALL_TOOLS root.
        const char* root = gen_getinstalldir(GEN_INSTALL_TOOLS);
        if (root == nullptr) return nullptr;
        g.targetdir = layout_dir(root, gen_dir_is_build_tree(root), "../src/target", "target");
    }
    return g.targetdir;
}

char* gen_getuserconfigdir(bool create, char** error_out) {
    if (error_out != nullptr) *error_out = nullptr;
    const char* env = gen_getenv_nonempty(kUserConfigEnv);
    // The variable is copied in through gen_setuserconfigdir, and env_applied then stops repeats.
    // Because gen_setuserconfigdir and gen_reset_config_dirs clear env_applied, the variable is
    // applied again on the next call after either, as long as it stays set.
    if (env != nullptr && !g.env_applied) {
        gen_setuserconfigdir(env);
        g.env_applied = true;
    } else if (g.userconfig == nullptr) {
        // Without the variable, the default is {appdata}/TWK, computed only while no directory is
        // held.
        const char* appdata = gen_get_appdata_dir();
        if (appdata != nullptr) g.userconfig = gen_path_join(appdata, "TWK");
    }
    // Creation is attempted until one attempt succeeds. A failure leaves user_created false and
    // hands back a new message that the caller frees.
    if (create && !g.user_created && g.userconfig != nullptr) {
        if (gen_mkdir(g.userconfig, 0755) == 0) {
            g.user_created = true;
        } else if (error_out != nullptr) {
            *error_out = make_create_message(g.userconfig);
        }
    }
    return g.userconfig;
}

void gen_setuserconfigdir(const char* dir) {
    // A null or empty dir keeps the current directory.
    if (dir == nullptr || *dir == '\0') return;
    set_slot(g.userconfig, gen_strdup(dir));
    // The per-version directory lives under the user directory, so it is dropped and rebuilt on
    // demand, and creation is retried for the new path.
    set_slot(g.userversion, nullptr);
    g.user_created = false;
    g.env_applied = false;
}

char* gen_getuserversionconfigdir(bool create, char** error_out) {
    if (error_out != nullptr) *error_out = nullptr;
    if (g.userversion == nullptr) {
        const char* user = gen_getuserconfigdir(create, nullptr);
        if (user == nullptr) return nullptr;
        char name[32];
        // Example: major version 7 names the subdirectory v7.
        std::snprintf(name, sizeof name, "v%d", gen_version_major());
        // gen_getuserconfigdir may have replaced the per-version directory.
        set_slot(g.userversion, gen_path_join(user, name));
    }
    // mkdir is tried on every call that asks for creation, not only the first; only a nonzero
    // result produces a message.
    if (create && g.userversion != nullptr && gen_mkdir(g.userversion, 0755) != 0 && error_out != nullptr) {
        *error_out = make_create_message(g.userversion);
    }
    return g.userversion;
}

void gen_reset_config_dirs(void) {
    // Clears the user directories, the GEN_INSTALL_IDE config and site-default caches, and the
    // target directory. Install roots, the program directory and the other types' caches stay.
    int i = type_index(GEN_INSTALL_IDE);
    set_slot(g.userconfig, nullptr);
    set_slot(g.userversion, nullptr);
    set_slot(g.installconfig[i], nullptr);
    set_slot(g.sitedefault[i], nullptr);
    set_slot(g.targetdir, nullptr);
    g.user_created = false;
    g.env_applied = false;
}

// ---------------------------------------------------------------------------
// Finding a configuration file
// ---------------------------------------------------------------------------

bool gen_config_file_usable(const char* path, int mode) {
    // Mode 1 passes either through gen_vp_access or when gen_exe_exists finds an executable at
    // path.
    return gen_vp_access(path, mode) == 0 || (mode == 1 && gen_exe_exists(path) == 1);
}

char* gen_find_install_file(const int* types, const char* name, int mode) {
    if (types == nullptr || name == nullptr) return nullptr;
    auto test = [mode](const char* p) { return typed_test(p, mode); };
    // An absolute name is never joined to a root.
    if (gen_path_is_absolute(name)) return absolute_candidate(name, test);
    // Tries the install roots themselves, in the order of types up to the 0 entry; the first
    // usable {root}/{name} wins.
    for (const int* t = types; *t != 0; ++t) {
        if (char* found = try_candidate(gen_getinstalldir(*t), name, test)) return found;
    }
    return nullptr;
}

char* gen_find_config_file_by_types(const int* types, bool defaults_only, const char* name, int mode) {
    if (types == nullptr || name == nullptr) return nullptr;
    auto test = [mode](const char* p) { return typed_test(p, mode); };
    if (gen_path_is_absolute(name)) return absolute_candidate(name, test);
    // Search order: the per-version user directory, the user directory, the install config
    // directories of all types, then the site defaults of all types. defaults_only keeps only the
    // last group.
    if (!defaults_only) {
        if (char* found = find_in_user_dirs(name, mode)) return found;
    }
    return find_in_types(types, defaults_only, name, mode);
}

char* gen_find_config_file(const int* types, const char* extra_dir, bool defaults_only, const char* name,
                           int mode) {
    if (name == nullptr) return nullptr;
    auto test = [mode](const char* p) { return typed_test(p, mode); };
    if (gen_path_is_absolute(name)) return absolute_candidate(name, test);
    if (!defaults_only) {
        if (char* found = find_in_user_dirs(name, mode)) return found;
    }
    // extra_dir comes after the user directories and before any typed directory. It is searched
    // even with defaults_only, and a null value skips it.
    if (char* found = try_candidate(extra_dir, name, test)) return found;
    // Without types, the search ends after extra_dir.
    if (types == nullptr) return nullptr;
    return find_in_types(types, defaults_only, name, mode);
}

char* gen_find_config_file_in(const char* name, int mode, bool defaults_only, const char** first_dirs,
                              const char** last_dirs, char** error_out) {
    if (error_out != nullptr) *error_out = nullptr;
    if (name == nullptr) return nullptr;
    // Here a candidate must pass gen_vp_access and must not be a directory, which differs from the
    // typed searches.
    auto test = [mode](const char* p) { return gen_vp_access(p, mode) == 0 && gen_isdir(p) == 0; };
    if (gen_path_is_absolute(name)) return absolute_candidate(name, test);
    if (!defaults_only) {
        char* message = nullptr;
        // Unlike the typed searches, this search creates both user directories along the way.
        const char* version_dir = gen_getuserversionconfigdir(true, &message);
        if (char* found = try_candidate(version_dir, name, test)) {
            gen_delete(message);
            return found;
        }
        char* user_message = nullptr;
        const char* user_dir = gen_getuserconfigdir(true, &user_message);
        // Only one creation message survives: the per-version one when that creation failed, else
        // the user directory's; the other is freed. The caller owns the survivor through
        // error_out.
        if (message == nullptr) {
            message = user_message;
        } else {
            gen_delete(user_message);
        }
        if (error_out != nullptr) {
            *error_out = message;
        } else {
            gen_delete(message);
        }
        if (char* found = try_candidate(user_dir, name, test)) return found;
    }
    // Order after the user directories: first_dirs, the GEN_INSTALL_IDE config directory unless
    // defaults_only, its site-default directory, then last_dirs. Both lists end at a null entry
    // and may themselves be null.
    for (const char** d = first_dirs; d != nullptr && *d != nullptr; ++d) {
        if (char* found = try_candidate(*d, name, test)) return found;
    }
    if (!defaults_only) {
        if (char* found = try_candidate(gen_getideconfigdir(), name, test)) return found;
    }
    if (char* found = try_candidate(gen_getsitedefaultconfigdir(GEN_INSTALL_IDE), name, test)) return found;
    for (const char** d = last_dirs; d != nullptr && *d != nullptr; ++d) {
        if (char* found = try_candidate(*d, name, test)) return found;
    }
    return nullptr;
}

char* gen_config_file_name(const char* dir, const char* name, bool fallback_to_name, bool use_override) {
    // Example: dir /c and name app try /c/override/app.cfg, then /c/twk.cfg, then /c/app.cfg. The
    // first two are chosen only if they pass gen_vp_access with mode 4.
    if (use_override) {
        char* joined = gen_path_join3(dir, "override", name);
        char* p = gen_path_set_extension(joined, ".cfg");
        gen_delete(joined);
        if (p != nullptr && gen_vp_access(p, 4) == 0) return p;
        gen_delete(p);
    }
    char* p = gen_path_join(dir, "twk.cfg");
    // Without fallback_to_name, twk.cfg is returned unchecked; the final name-based path is never
    // checked.
    if (!fallback_to_name || (p != nullptr && gen_vp_access(p, 4) == 0)) return p;
    gen_delete(p);
    char* joined = gen_path_join(dir, name);
    char* result = gen_path_set_extension(joined, ".cfg");
    gen_delete(joined);
    return result;
}

// ---------------------------------------------------------------------------
// User and system
// ---------------------------------------------------------------------------

char* gen_get_user_name(void) {
    enum { NAME_BUFFER = 257 };
    if (g.user_name == nullptr) {
        std::string name = query_user_name();
        // A name that does not fit the buffer counts as a failed query.
        if (name.empty() || name.size() >= NAME_BUFFER) return nullptr;
        // The buffer is zero-filled and the name is shorter than it, so the copy stays terminated.
        g.user_name = static_cast<char*>(gen_alloc_hooks.calloc_fn(NAME_BUFFER, 1));
        std::memcpy(g.user_name, name.data(), name.size());
    }
    // Each call returns a new copy the caller frees. A failed query is not cached and is retried
    // on the next call.
    return g.user_name[0] != '\0' ? gen_strdup(g.user_name) : nullptr;
}

char* gen_get_appdata_dir(void) {
    if (g.appdata != nullptr) return g.appdata;
    const char* xdg = gen_getenv_nonempty("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute and already a directory.
    if (xdg != nullptr && gen_path_is_absolute(xdg) && is_dir(xdg)) {
        g.appdata = gen_strdup(xdg);
        return g.appdata;
    }
    std::string home = home_directory();
    if (!home.empty()) {
        // Made only in a home of the user's own: a run with another user's
        // HOME (a sudo that keeps it) must not leave that user a directory
        // they cannot write.
        struct stat home_st;
        const bool own_home = ::stat(home.c_str(), &home_st) == 0 && home_st.st_uid == geteuid();
        char* config = gen_path_join(home.c_str(), ".config");
        // An existing ~/.config is used as it is; a missing one is created with mode 0700, but
        // only in a home the user owns.
        if (config != nullptr && (is_dir(config) || (own_home && gen_mkdir(config, 0700) == 0))) {
            g.appdata = config;
            return g.appdata;
        }
        gen_delete(config);
        // Failing that, the home directory itself is used.
        if (is_dir(home.c_str())) {
            g.appdata = gen_strdup(home.c_str());
            return g.appdata;
        }
    }
    const char* progdir = gen_getprogdir();
    if (progdir == nullptr) return nullptr;
    // The last resort is beside the program: {progdir}/../Users/{user or default}. Each level must
    // be made by gen_mkdir returning 0; otherwise appdata stays null and the next call retries.
    char* users = gen_path_join(progdir, "../Users");
    if (users != nullptr && gen_mkdir(users, 0755) == 0) {
        char* user = gen_get_user_name();
        char* dir = gen_path_join(users, user != nullptr ? user : "default");
        gen_delete(user);
        if (dir != nullptr && gen_mkdir(dir, 0755) == 0) {
            g.appdata = dir;
        } else {
            gen_delete(dir);
        }
    }
    gen_delete(users);
    return g.appdata;
}

// Renames through gen_rename and returns its result unchanged.
int gen_move_file_transacted(const char* from, const char* to) { return gen_rename(from, to); }

// ---------------------------------------------------------------------------
// Short names
// ---------------------------------------------------------------------------

u32 gen_name_hash(const char* text) {
    u32 h = 0;
    if (text == nullptr) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Rotates left by 7, then XORs in the byte. Example: "ab" gives 0x61 after the first byte,
        // and then 0x61 rotated to 0x3080, XOR 0x62, gives 0x30e2. Null and empty text both give
        // 0.
        h = ((h << 7) | (h >> 25)) ^ *p;
    }
    return h;
}

char* gen_hashed_name(const char* name, int size, bool hash_tail_only) {
    // size must leave room for 8 hex digits, at least one tail character and the terminator.
    if (size <= 9) return nullptr;
    if (name == nullptr) name = "";
    size_t len = std::strlen(name);
    size_t tail_len = size_t(size - 9);
    // The tail is the last size-9 characters of name. For example, size 64 keeps up to 55
    // characters, so a 70-character name loses its first 15.
    const char* tail = len > tail_len ? name + (len - tail_len) : name;
    // With hash_tail_only, the hash covers only the kept part, so two names with the same tail
    // give the same result; otherwise the whole name is hashed.
    u32 h = gen_name_hash(hash_tail_only ? tail : name);
    char* out = static_cast<char*>(gen_alloc_hooks.calloc_fn(u64(size), 1));
    // 8 hex digits plus at most size-9 tail characters fill at most size-1 bytes.
    gen_snprintf(out, size_t(size), "%08x%s", h, tail);
    for (char* p = out; *p != '\0'; ++p) {
        // Separator characters become '@', so the result is a single path component; for example,
        // name "/a/b" gives the hash followed by "@a@b".
        if (*p == '/' || *p == '\\' || *p == ':') *p = '@';
    }
    out[size - 1] = '\0';
    return out;
}

// Uses a 64-byte result and hashes only the tail.
char* gen_hashed_name_default(const char* name) { return gen_hashed_name(name, 64, true); }

}  // extern "C"
