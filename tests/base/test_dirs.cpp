// Program, install and configuration directories, in a temporary tree that
// stands for the program's installation.
#include "base/gen_dirs.h"
#include "base/gen_dirs_internal.h"
#include "base/gen_init.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_sort.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tests the library's lookup of the program directory, installation roots, configuration
// directories and per-user directories, along with its file searches, short hashed names and
// version stamps, all inside a fresh temporary tree per test. The DirsTest fixture saves and
// clears the environment variables the library reads, points HOME into the tree, routes library
// messages into g_warnings through a replaced message hook, names the program "tool", and calls
// gen_dirs_forget_all so no cached directory leaks between tests. TearDown undoes these steps in
// reverse, and helpers build directories, files and executables relative to the tree root.
// ConfigSearchTest adds a user configuration directory and a program in bin for the configuration
// file searches.
std::vector<std::string> g_warnings;

// Message hook installed by SetUp; each message is stored as "code:text", so the warning checks
// compare strings such as "4:gen_getinstalldir(): ..." with the numeric code in front.
void capture_message(u32 code, const char* format, va_list args) {
    // Longer messages are cut to what fits this buffer by the size passed to gen_vsnprintf.
    char text[2048];
    gen_vsnprintf(text, sizeof text, format, args);
    g_warnings.push_back(std::to_string(code) + ":" + text);
}

// Takes a new string from the library and releases it.
std::string take(char* s) {
    // A null result becomes the text "<null>" so expectations can compare null and non-null
    // results as plain strings.
    std::string out = s != nullptr ? s : "<null>";
    gen_delete(s);
    return out;
}

// Unlike take, nothing is released, so this is for strings the library keeps, such as cached
// directories.
std::string str(const char* s) { return s != nullptr ? s : "<null>"; }

// Every variable the tests set or clear; SetUp saves and unsets each one and TearDown restores it,
// so a test never inherits the caller's environment.
const char* const kEnvVars[] = {"TWK_VAL_CFG_DIR", "XDG_CONFIG_HOME", "TWK_REDIRECT_TOOLS_PATH", "PATH",
                                "HOME"};

class DirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and the
        // name is then copied into root_.
        char tmpl[] = "/tmp/twk_dirs_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* v : kEnvVars) {
            const char* value = getenv(v);
            // Only variables that existed are saved; TearDown unsets the rest rather than leaving
            // them at a test's value.
            if (value != nullptr) saved_env_[v] = value;
            unsetenv(v);
        }
        // The per-user directories must never reach the real home.
        setenv("HOME", p("home").c_str(), 1);
        // The directory must exist because the application data fallback creates ".config" under
        // HOME.
        mkdirs("home");
        // The old hook is kept so TearDown can put it back after the tests have captured warnings.
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture_message;
        g_warnings.clear();
        saved_name_ = str(gen_getprogname());
        gen_setprogname("tool");
        // Clears every cached directory and warned-once flag, so each test starts from an unknown
        // program directory.
        gen_dirs_forget_all();
    }
    void TearDown() override {
        // Cleared first, while the test's program path is still set, so no cache built from the
        // temporary tree outlives it.
        gen_dirs_forget_all();
        gen_set_program_path(nullptr);
        // "<null>" is str's sentinel for a program name that was unset, which is restored as a
        // null name.
        gen_setprogname(saved_name_ == "<null>" ? nullptr : saved_name_.c_str());
        gen_message_hook = saved_hook_;
        for (const char* v : kEnvVars) {
            auto it = saved_env_.find(v);
            if (it != saved_env_.end()) {
                setenv(v, it->second.c_str(), 1);
            } else {
                unsetenv(v);
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // An empty relative path yields the root itself, with no trailing slash.
    std::string p(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
    void mkdirs(const std::string& rel) const { fs::create_directories(p(rel)); }
    void write(const std::string& rel, const std::string& content = "x\n") const {
        // Parent directories are made first, so a file can be written at any depth in one call.
        fs::create_directories(fs::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << content;
    }
    void exe(const std::string& rel) const {
        write(rel, "#!/bin/sh\n");
        // Only an executable file counts as a program for the PATH and install-file searches.
        chmod(p(rel).c_str(), 0755);
    }
    // The program runs as {root}/{dir}/tool.
    void program_in(const std::string& dir) const {
        exe(dir + "/tool");
        // The stored path names the file just created, so the program directory resolves to
        // {root}/{dir}.
        gen_set_program_path(p(dir + "/tool").c_str());
    }
    int warnings_containing(const std::string& text) const {
        int n = 0;
        // Each warning that contains the text counts once, however often the text occurs in it.
        for (const auto& w : g_warnings) n += w.find(text) != std::string::npos;
        return n;
    }

    std::string root_;
    std::map<std::string, std::string> saved_env_;
    gen_message_fn_t saved_hook_ = nullptr;
    std::string saved_name_;
};

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST_F(DirsTest, SourceTreeLayoutTable) {
    // One layout per row: directories to make, files with their contents, and whether bin should
    // count as a build tree.
    struct Case {
        const char* what;
        std::vector<std::string> dirs;
        std::map<std::string, std::string> files;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"installation", {"bin/target", "bin/defaults"}, {}, false},
        {"build tree", {"bin", "src/target", "src/configuration"}, {}, true},
        {"target beside a build tree", {"bin/target", "src/target", "src/configuration"}, {}, false},
        {"defaults beside a build tree", {"bin/defaults", "src/target", "src/configuration"}, {}, false},
        {"configuration missing", {"bin", "src/target"}, {}, false},
        {"target missing", {"bin", "src/configuration"}, {}, false},
        {"redirect to a build tree",
         {"bin/target", "deep/host", "deep/src/target", "deep/src/configuration"},
         {{"bin/.redirect_host32", "../deep/host\n"}},
         true},
        {"redirect to an installation",
         {"bin", "src/target", "src/configuration", "inst/target"},
         {{"bin/.redirect_host32", "../inst\n"}},
         false},
        {"empty redirect file is ignored",
         {"bin", "src/target", "src/configuration"},
         {{"bin/.redirect_host32", ""}},
         true},
    };
    for (const Case& c : cases) {
        // Each row starts from an empty tree, because the directories of one row would change the
        // result of the next.
        fs::remove_all(p("bin"));
        fs::remove_all(p("src"));
        fs::remove_all(p("deep"));
        fs::remove_all(p("inst"));
        for (const auto& d : c.dirs) mkdirs(d);
        for (const auto& [f, content] : c.files) write(f, content);
        // bin is a build tree only when it holds neither target nor defaults and its parent has
        // both src/target and src/configuration; a non-empty .redirect_host32 instead makes the
        // redirected directory's parent decide, e.g. "../deep/host" read in bin gives
        // {root}/deep/host, whose parent holds the build-tree layout.
        EXPECT_EQ(gen_dir_is_build_tree(p("bin").c_str()), c.expected) << c.what;
    }
    // A null directory is never a build tree.
    EXPECT_FALSE(gen_dir_is_build_tree(nullptr));
}

TEST_F(DirsTest, RunningInBuildTreeAndIdeSequence) {
    mkdirs("src/target");
    mkdirs("src/configuration/defaults");
    program_in("bin");
    // No marker exists yet in src/configuration/defaults, the marker directory of a build tree.
    EXPECT_FALSE(gen_has_ide_sequence_file());
    EXPECT_TRUE(gen_running_in_build_tree());
    EXPECT_TRUE(gen_running_in_build_tree2());
    // Cached: a later change of the layout is not seen.
    mkdirs("bin/target");
    write("src/configuration/defaults/.ide_sequence", "1\n");
    EXPECT_TRUE(gen_running_in_build_tree());
    EXPECT_TRUE(gen_running_in_build_tree2());
    // The marker check is cached as well, so the marker written just above is not seen.
    EXPECT_FALSE(gen_has_ide_sequence_file());

    // Dropping the caches makes the next calls look at the layout again.
    gen_dirs_forget_all();
    // Now an installation: the marker is looked for under "defaults".
    write("bin/defaults/.ide_sequence", "1\n");
    EXPECT_TRUE(gen_has_ide_sequence_file());
    // bin/target now exists, so the directory is no longer a build tree.
    EXPECT_FALSE(gen_running_in_build_tree());
}

// ---------------------------------------------------------------------------
// Program directory
// ---------------------------------------------------------------------------

TEST_F(DirsTest, FindInPathTakesTheFirstPathDirectoryHoldingTheProgram) {
    mkdirs("a");
    exe("b/tool");
    // The program copy in the working directory only shows that the search does not find it there.
    exe("cwd/tool");  // the working directory is never searched
    const std::string old_cwd = fs::current_path();
    ASSERT_EQ(chdir(p("cwd").c_str()), 0);
    // The working directory is cached by the library, so it must be forgotten after each chdir for
    // relative PATH elements to resolve against the new one.
    gen_getcwd_forget();

    setenv("PATH", (p("a") + ":" + p("b")).c_str(), 1);
    // The first element has no tool, so the second wins; gen_find_program_dir returns the
    // directory rather than the file.
    EXPECT_EQ(take(gen_find_program_dir("tool", false, true)), p("b"));
    // Without resolving, an absolute PATH element still gives an absolute result.
    EXPECT_EQ(take(gen_find_in_path("tool", false, false)), p("b/tool"));

    // Empty elements do not mean the working directory.
    setenv("PATH", (":" + p("a") + "::").c_str(), 1);
    // Both empty elements are skipped, so cwd/tool is not found and the only real element, a, has
    // no tool.
    EXPECT_EQ(take(gen_find_in_path("tool", false, true)), "<null>");

    // A relative element gives a relative result unless resolved.
    setenv("PATH", "../b", 1);
    // "../b" is returned as written when the third argument is false.
    EXPECT_EQ(take(gen_find_in_path("tool", false, false)), "../b/tool");
    // Resolved against the working directory {root}/cwd, "../b" becomes {root}/b.
    EXPECT_EQ(take(gen_find_in_path("tool", false, true)), p("b/tool"));

    // A directory of that name is not a program.
    mkdirs("a/tool");
    setenv("PATH", (p("a") + ":" + p("b")).c_str(), 1);
    // a/tool is a directory, so the search goes on to b.
    EXPECT_EQ(take(gen_find_in_path("tool", false, true)), p("b/tool"));

    unsetenv("PATH");
    // With PATH unset there is nowhere to search.
    EXPECT_EQ(take(gen_find_in_path("tool", false, true)), "<null>");

    // The working directory is restored and forgotten again so later tests do not resolve against
    // cwd.
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    gen_getcwd_forget();
}

TEST_F(DirsTest, FindInPathWithDirectoryPartOrProgramDirectory) {
    exe("b/tool");
    exe("prog/helper");
    program_in("prog");
    setenv("PATH", p("b").c_str(), 1);
    // A name with a directory part is only checked, never searched for.
    EXPECT_EQ(take(gen_find_in_path(p("b/tool").c_str(), false, true)), p("b/tool"));
    EXPECT_EQ(take(gen_find_in_path(p("b/none").c_str(), true, true)), "<null>");
    // A relative name with a directory part is checked only as written, and x/tool does not exist
    // there.
    EXPECT_EQ(take(gen_find_in_path("x/tool", true, true)), "<null>");
    // Null and empty names give no result, even with the program directory included.
    EXPECT_EQ(take(gen_find_in_path(nullptr, true, true)), "<null>");
    EXPECT_EQ(take(gen_find_in_path("", true, true)), "<null>");
    // The program directory comes before PATH when asked for.
    exe("prog/tool2");
    exe("b/tool2");
    // With the second argument true the program directory is searched before PATH, so prog wins
    // over b.
    EXPECT_EQ(take(gen_find_in_path("tool2", true, true)), p("prog/tool2"));
    EXPECT_EQ(take(gen_find_in_path("tool2", false, true)), p("b/tool2"));
    // helper exists only in the program directory, which is searched only when the second argument
    // is true.
    EXPECT_EQ(take(gen_find_in_path("helper", false, true)), "<null>");
}

TEST_F(DirsTest, ProgramDirectoryWarnsOnceWhileUnknown) {
    // The expected warning names the stored program path, which is printed as (null) while none is
    // set.
    const std::string text =
        "gen_getprogdir(): for (null) returns NULL\n\tmost likely gen_init() was not called with the "
        "correct argv[0] value";
    EXPECT_EQ(gen_getprogdir(), nullptr);
    // The second failing call adds nothing: the warning is issued once until the caches are
    // forgotten.
    EXPECT_EQ(gen_getprogdir(), nullptr);
    ASSERT_EQ(g_warnings.size(), 1u);
    // The hook sees message code 4 followed by the formatted text.
    EXPECT_EQ(g_warnings[0], "4:" + text);

    // A stored path naming a missing file: the same, with that path.
    gen_dirs_forget_all();
    g_warnings.clear();
    gen_set_program_path(p("bin/missing").c_str());
    EXPECT_EQ(gen_getprogdir(), nullptr);
    // Both derived results fail with the directory, and no further warning is added, as the count
    // below shows.
    EXPECT_EQ(gen_progdir_join("x"), nullptr);
    EXPECT_EQ(gen_progdir_path(), nullptr);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_NE(g_warnings[0].find("for " + p("bin/missing") + " returns NULL"), std::string::npos);

    // Once the program exists the directory is found and cached.
    exe("bin/missing");
    EXPECT_EQ(str(gen_getprogdir()), p("bin"));
    EXPECT_EQ(str(gen_progdir_alias()), p("bin"));
    EXPECT_EQ(take(gen_progdir_join("x.cfg")), p("bin/x.cfg"));
    // The path of the program is the stored path's directory joined with the program name set in
    // SetUp, "tool", not the name of the file created.
    EXPECT_EQ(str(gen_progdir_path()), p("bin/tool"));
    gen_set_program_path(p("elsewhere").c_str());
    // After a success the directory is cached, so a new stored path has no effect.
    EXPECT_EQ(str(gen_getprogdir()), p("bin"));

    // An explicit directory replaces the cache and is normalized, so other/../set becomes
    // {root}/set.
    gen_setprogdir(p("other/../set").c_str());
    EXPECT_EQ(str(gen_getprogdir()), p("set"));
    // Still only the warning from the missing file.
    EXPECT_EQ(g_warnings.size(), 1u);
}

TEST_F(DirsTest, ProgdirFileReadsTheFirstLineAgainstTheDirectory) {
    mkdirs("d");
    // Only the first line is used; "../x/y" read in d gives {root}/x/y.
    write("d/rel", "../x/y\nsecond\n");
    // The trailing carriage return is removed along with the newline.
    write("d/abs", p("z") + "\r\n");
    write("d/empty", "");
    write("d/blank_line", "\nlater\n");
    EXPECT_EQ(take(gen_progdir_file(p("d").c_str(), "rel")), p("x/y"));
    EXPECT_EQ(take(gen_progdir_file(p("d").c_str(), "abs")), p("z"));
    EXPECT_EQ(take(gen_progdir_file(p("d").c_str(), "empty")), "<null>");
    // A blank first line gives no result, even when a later line has text.
    EXPECT_EQ(take(gen_progdir_file(p("d").c_str(), "blank_line")), "<null>");
    EXPECT_EQ(take(gen_progdir_file(p("d").c_str(), "missing")), "<null>");
    // A null directory gives no result.
    EXPECT_EQ(take(gen_progdir_file(nullptr, "rel")), "<null>");
}

// ---------------------------------------------------------------------------
// Installation roots and configuration directories
// ---------------------------------------------------------------------------

TEST_F(DirsTest, InstallRootsOfAnInstallation) {
    program_in("bin");
    // In an installation the three supported types all share the program directory as their root.
    for (int type : {2, 3, 4}) EXPECT_EQ(str(gen_getinstalldir(type)), p("bin")) << type;
    // The installation's configuration directory is config under the root, and the IDE
    // configuration directory is the same one.
    EXPECT_EQ(str(gen_getinstallconfigdir(2)), p("bin/config"));
    EXPECT_EQ(str(gen_getideconfigdir()), p("bin/config"));
    EXPECT_EQ(str(gen_getsitedefaultconfigdir(3)), p("bin/defaults"));
    EXPECT_EQ(str(gen_getsitedefaultconfigdir_fwd(4)), p("bin/defaults"));
    EXPECT_EQ(str(gen_gettargetdir()), p("bin/target"));
    // Nothing here is unsupported or missing, so no warning is issued.
    EXPECT_TRUE(g_warnings.empty());

    // Cached: a redirect file that appears later changes nothing.
    write("bin/.redirect_host32", "../inst\n");
    EXPECT_EQ(str(gen_getinstalldir(2)), p("bin"));
    EXPECT_EQ(str(gen_getinstallconfigdir(2)), p("bin/config"));
}

TEST_F(DirsTest, InstallRootsFollowARelativeRedirect) {
    // The redirect is read relative to bin, so "../far/inst" names {root}/far/inst.
    write("bin/.redirect_host32", "../far/inst\n");
    mkdirs("src/target");
    mkdirs("src/configuration");
    program_in("bin");
    // The program directory has the layout of a build tree, but its redirect
    // names an installation (which need not exist); the redirect decides.
    for (int type : {2, 3, 4}) EXPECT_EQ(str(gen_getinstalldir(type)), p("far/inst")) << type;
    EXPECT_EQ(str(gen_getinstallconfigdir(3)), p("far/inst/config"));
    EXPECT_EQ(str(gen_gettargetdir()), p("far/inst/target"));
    // The redirect names a directory whose parent has no build-tree layout, so the program is not
    // in a build tree.
    EXPECT_FALSE(gen_running_in_build_tree());
}

TEST_F(DirsTest, ConfigurationDirectoriesOfABuildTree) {
    mkdirs("src/target");
    mkdirs("src/configuration");
    program_in("bin");
    // In a build tree the configuration directories lie under src/configuration, not under the
    // program directory.
    EXPECT_EQ(str(gen_getinstallconfigdir(4)), p("src/configuration/twk_internal"));
    EXPECT_EQ(str(gen_getideconfigdir()), p("src/configuration/twk_internal"));
    EXPECT_EQ(str(gen_getsitedefaultconfigdir(2)), p("src/configuration/defaults"));
    // The target directory is src/target beside the program directory.
    EXPECT_EQ(str(gen_gettargetdir()), p("src/target"));
}

TEST_F(DirsTest, UnsupportedInstallTypesWarnOncePerGetter) {
    program_in("bin");
    // Only types 2, 3 and 4 are shown to be supported; 1 and 5 fall just outside.
    EXPECT_EQ(gen_getinstalldir(1), nullptr);
    EXPECT_EQ(gen_getinstalldir(5), nullptr);
    EXPECT_EQ(gen_getinstallconfigdir(0), nullptr);
    EXPECT_EQ(gen_getinstallconfigdir(-3), nullptr);
    EXPECT_EQ(gen_getsitedefaultconfigdir(1), nullptr);
    EXPECT_EQ(gen_getsitedefaultconfigdir(7), nullptr);
    // Two bad calls per getter give one warning each, because each getter warns once.
    ASSERT_EQ(g_warnings.size(), 3u);
    EXPECT_EQ(g_warnings[0], "4:gen_getinstalldir(): Unsupported install type");
    EXPECT_EQ(g_warnings[1], "4:gen_getinstallconfigdir(): Unsupported install type");
    EXPECT_EQ(g_warnings[2], "4:gen_getsitedefaultconfigdir(): Unsupported install type");
}

TEST_F(DirsTest, InstallRootWithoutProgramDirectoryWarnsOnce) {
    EXPECT_EQ(gen_getinstalldir(2), nullptr);
    EXPECT_EQ(gen_getinstalldir(4), nullptr);
    EXPECT_EQ(gen_getinstallconfigdir(2), nullptr);
    EXPECT_EQ(gen_gettargetdir(), nullptr);
    // The program directory lookup underneath warns once, however many getters call it.
    EXPECT_EQ(warnings_containing("gen_getprogdir(): for (null) returns NULL"), 1);
    // The install root getter adds its own warning, also only once.
    EXPECT_EQ(warnings_containing("gen_getinstalldir(): for (null) returns NULL\n\tmost likely gen_init()"), 1);
}

TEST_F(DirsTest, RtosMarkerLeavesTheToolsRootOpen) {
    // A non-empty marker file counts as present.
    write("bin/.rtos_is_korvantis", "yes\n");
    mkdirs("rtos");
    program_in("bin");
    EXPECT_TRUE(gen_rtos_marker_present());
    // Not cached: still the program directory, and still settable.
    EXPECT_EQ(str(gen_getinstalldir(2)), p("bin"));
    EXPECT_EQ(str(gen_getinstallconfigdir(2)), p("bin/config"));
    // A null directory is refused.
    EXPECT_FALSE(gen_setinstalldir_rtos(nullptr));
    EXPECT_TRUE(gen_setinstalldir_rtos(p("rtos").c_str()));
    EXPECT_EQ(str(gen_getinstalldir(2)), p("rtos"));
    // The type-2 configuration cache was emptied; type 4 is unaffected.
    EXPECT_EQ(str(gen_getinstallconfigdir(2)), p("rtos/config"));
    EXPECT_EQ(str(gen_getinstalldir(4)), p("bin"));
    // Once set, only the same directory is accepted.
    EXPECT_TRUE(gen_setinstalldir_rtos((p("rtos") + "/../rtos").c_str()));
    // A different directory is refused once a root has been set, and the root stays as it was.
    EXPECT_FALSE(gen_setinstalldir_rtos(p("bin").c_str()));
    EXPECT_EQ(str(gen_getinstalldir(2)), p("rtos"));
}

TEST_F(DirsTest, WithoutRtosMarkerTheToolsRootIsFixed) {
    // An empty marker file is treated as no marker at all.
    write("bin/.rtos_is_korvantis", "");  // empty: no marker
    mkdirs("rtos");
    program_in("bin");
    EXPECT_FALSE(gen_rtos_marker_present());
    // Without the marker the root cannot be replaced.
    EXPECT_FALSE(gen_setinstalldir_rtos(p("rtos").c_str()));
    EXPECT_EQ(str(gen_getinstalldir(2)), p("bin"));
}

TEST_F(DirsTest, RedirectToolsDirectoryAndToolPath) {
    mkdirs("d");
    // Without a .redirect_tools file there is no tools directory.
    EXPECT_EQ(take(gen_get_redirect_tools_dir(p("d").c_str(), false)), "<null>");
    setenv("TWK_REDIRECT_TOOLS_PATH", "../fromenv", 1);
    // The variable only applies where the file exists.
    EXPECT_EQ(take(gen_get_redirect_tools_dir(p("d").c_str(), false)), "<null>");
    write("d/.redirect_tools", "../tools\n");
    // With the file present the variable wins when the second argument is false; "../fromenv" is
    // taken relative to d.
    EXPECT_EQ(take(gen_get_redirect_tools_dir(p("d").c_str(), false)), p("fromenv"));
    // With the second argument true the file's first line is used instead, and "../tools" gives
    // {root}/tools.
    EXPECT_EQ(take(gen_get_redirect_tools_dir(p("d").c_str(), true)), p("tools"));
    setenv("TWK_REDIRECT_TOOLS_PATH", "", 1);
    // An empty variable counts as unset, so the file's line applies again.
    EXPECT_EQ(take(gen_get_redirect_tools_dir(p("d").c_str(), false)), p("tools"));
    EXPECT_STREQ(gen_redirect_tools_env_name(), "TWK_REDIRECT_TOOLS_PATH");

    program_in("bin");
    // With no host64 subdirectory, the tool path is the program directory joined with the name,
    // whether or not the file exists.
    EXPECT_EQ(take(gen_tool_path("cc", nullptr, true)), p("bin/cc"));
    exe("bin/host64/cc");
    // A program in the host64 subdirectory is preferred when the third argument is true.
    EXPECT_EQ(take(gen_tool_path("cc", nullptr, true)), p("bin/host64/cc"));
    EXPECT_EQ(take(gen_tool_path("cc", nullptr, false)), p("bin/cc"));
    // A given directory replaces the program directory, and there is no host64 copy there.
    EXPECT_EQ(take(gen_tool_path("cc", p("d").c_str(), true)), p("d/cc"));
    EXPECT_TRUE(gen_prefer_host64());
    EXPECT_STREQ(gen_host_dir_name(), "win64");
}

// ---------------------------------------------------------------------------
// Per-user directories
// ---------------------------------------------------------------------------

TEST_F(DirsTest, UserConfigDirectoryFromVariableOrApplicationData) {
    mkdirs("xdg");
    setenv("XDG_CONFIG_HOME", p("xdg").c_str(), 1);
    // An empty value is ignored, so the XDG directory decides.
    setenv("TWK_VAL_CFG_DIR", "", 1);  // empty counts as unset
    // An absolute XDG_CONFIG_HOME naming an existing directory serves as the application data
    // directory.
    EXPECT_EQ(str(gen_get_appdata_dir()), p("xdg"));
    EXPECT_EQ(str(gen_getuserconfigdir(false, nullptr)), p("xdg/TWK"));
    // With the first argument false the path is returned but not created.
    EXPECT_FALSE(fs::exists(p("xdg/TWK")));
    const std::string version_dir = p("xdg/TWK/v" + std::to_string(gen_version_major()));
    // Asking to create the version directory makes both it and the missing xdg/TWK above it.
    EXPECT_EQ(str(gen_getuserversionconfigdir(true, nullptr)), version_dir);
    EXPECT_TRUE(fs::is_directory(version_dir));

    // The variable, once set, is taken over on the next call.
    setenv("TWK_VAL_CFG_DIR", p("cfg").c_str(), 1);
    // A non-null sentinel shows that a successful call writes nullptr into the error pointer.
    char* error = reinterpret_cast<char*>(1);
    EXPECT_EQ(str(gen_getuserconfigdir(true, &error)), p("cfg"));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(fs::is_directory(p("cfg")));
    // The version directory is derived from the new user directory.
    EXPECT_EQ(str(gen_getuserversionconfigdir(false, nullptr)),
              p("cfg/v" + std::to_string(gen_version_major())));

    // gen_setuserconfigdir wins until the variable is applied again.
    unsetenv("TWK_VAL_CFG_DIR");
    // An explicit directory overrides what the variable and the application data would give.
    gen_setuserconfigdir(p("set").c_str());
    EXPECT_EQ(str(gen_getuserconfigdir(false, nullptr)), p("set"));
    // An empty directory is ignored, so the previous setting stays.
    gen_setuserconfigdir("");
    EXPECT_EQ(str(gen_getuserconfigdir(false, nullptr)), p("set"));
    // Resetting drops the explicit setting; with the variable unset the user directory comes from
    // the cached application data directory again.
    gen_reset_config_dirs();
    EXPECT_EQ(str(gen_getuserconfigdir(false, nullptr)), p("xdg/TWK"));
}

TEST_F(DirsTest, UserConfigDirectoryCreationFailureIsReportedAndRetried) {
    setenv("TWK_VAL_CFG_DIR", p("missing/cfg").c_str(), 1);
    char* error = nullptr;
    // Creation fails because the parent "missing" does not exist, yet the path is still returned.
    EXPECT_EQ(str(gen_getuserconfigdir(true, &error)), p("missing/cfg"));
    // The error is a new string that the caller must release, which take does.
    EXPECT_EQ(take(error), "Couldn't create user config directory: " + p("missing/cfg"));
    EXPECT_EQ(str(gen_getuserversionconfigdir(true, &error)), p("missing/cfg/v" + std::to_string(gen_version_major())));
    EXPECT_EQ(take(error), "Couldn't create user config directory: " + p("missing/cfg/v" + std::to_string(gen_version_major())));

    mkdirs("missing");
    // The failure was not cached, so once the parent exists the same call creates the directory
    // and clears the error.
    EXPECT_EQ(str(gen_getuserconfigdir(true, &error)), p("missing/cfg"));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(fs::is_directory(p("missing/cfg")));
    EXPECT_EQ(str(gen_getuserversionconfigdir(true, &error)), p("missing/cfg/v" + std::to_string(gen_version_major())));
    EXPECT_EQ(error, nullptr);
}

TEST_F(DirsTest, ApplicationDataFallsBackToTheHomeConfigDirectory) {
    // A relative XDG directory is ignored, which leaves HOME/.config.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
    EXPECT_EQ(str(gen_get_appdata_dir()), p("home/.config"));
    // The fallback directory is created when it is missing.
    EXPECT_TRUE(fs::is_directory(p("home/.config")));
    // Cached for the process.
    mkdirs("xdg");
    setenv("XDG_CONFIG_HOME", p("xdg").c_str(), 1);
    // The application data directory is cached, so the new variable is not seen.
    EXPECT_EQ(str(gen_get_appdata_dir()), p("home/.config"));

    gen_dirs_forget_all();
    // An absolute path that names no directory is ignored as well.
    setenv("XDG_CONFIG_HOME", p("missing").c_str(), 1);  // not a directory: ignored
    EXPECT_EQ(str(gen_get_appdata_dir()), p("home/.config"));
}

// Run with another user's HOME (as under a sudo that keeps it), the program
// makes no ".config" there that the user could not write: the home itself
// serves where it has none, and one that it has is used.
TEST_F(DirsTest, ApplicationDataIsNeverMadeInAnotherUsersHome) {
    // Changing a directory's owner needs root, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "a home of another user needs root";
    // The home now belongs to another user ID, distinct from root's.
    ASSERT_EQ(chown(p("home").c_str(), 4321, 4321), 0);
    // With no .config there, the home itself is returned and nothing is created in it.
    EXPECT_EQ(str(gen_get_appdata_dir()), p("home"));
    EXPECT_FALSE(fs::exists(p("home/.config")));
    gen_dirs_forget_all();
    mkdirs("home/.config");
    // An existing .config is used even in a home the user does not own.
    EXPECT_EQ(str(gen_get_appdata_dir()), p("home/.config"));
}

TEST_F(DirsTest, UserNameIsTheEffectiveUsersLoginName) {
    // The name is a new string the caller releases, which take does.
    std::string name = take(gen_get_user_name());
    struct passwd* pw = getpwuid(geteuid());
    if (pw != nullptr) {
        EXPECT_EQ(name, pw->pw_name);
    } else {
        // Without a password entry only a non-empty name can be checked.
        EXPECT_NE(name, "");
    }
    // A new copy every time.
    char* a = gen_get_user_name();
    char* b = gen_get_user_name();
    // Two calls return separate allocations, so each must be released on its own.
    EXPECT_NE(a, b);
    gen_delete(a);
    gen_delete(b);
}

// ---------------------------------------------------------------------------
// Finding configuration files
// ---------------------------------------------------------------------------

class ConfigSearchTest : public DirsTest {
protected:
    void SetUp() override {
        DirsTest::SetUp();
        // Per-user files are looked up in {root}/user, and its version subdirectory comes first.
        setenv("TWK_VAL_CFG_DIR", p("user").c_str(), 1);
        mkdirs("user");
        program_in("bin");
        // Relative to the root, for use with p and write.
        version_ = "user/v" + std::to_string(gen_version_major());
    }
    std::string version_;
};

TEST_F(ConfigSearchTest, UserDirectoryShadowsInstallationShadowsDefaults) {
    // The type list ends at 0; type 2 gives the installation at bin.
    const int types[] = {2, 0};
    for (const char* dir : {"user", "bin/config", "bin/defaults"}) write(std::string(dir) + "/a.cfg");

    // The user copy shadows both installation copies.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "a.cfg", 4)), p("user/a.cfg"));
    // With the second argument true only the defaults directory is searched.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, true, "a.cfg", 4)), p("bin/defaults/a.cfg"));
    fs::remove(p("user/a.cfg"));
    // With the user copy gone the installation's config directory is next.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "a.cfg", 4)), p("bin/config/a.cfg"));
    fs::remove(p("bin/config/a.cfg"));
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "a.cfg", 4)), p("bin/defaults/a.cfg"));
    fs::remove(p("bin/defaults/a.cfg"));
    // Once every copy is gone the search gives no result.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "a.cfg", 4)), "<null>");
}

TEST_F(ConfigSearchTest, SearchOrderTable) {
    // Each row: where copies of the file are, and which one each finder takes.
    struct Case {
        std::vector<std::string> present;
        // nullptr in an expectation column stands for the version directory under the user
        // directory.
        const char* by_types;     // types {1, 3, 2}, not defaults_only
        const char* with_extra;   // the same with the extra directory "extra"
        const char* defaults;     // with extra, defaults_only
    };
    const std::string v = version_;
    const std::vector<Case> cases = {
        {{v, "user", "extra", "bin/config", "bin/defaults"}, nullptr, nullptr, "extra"},
        {{"user", "extra", "bin/config"}, "user", "user", "extra"},
        {{"extra", "bin/config", "bin/defaults"}, "bin/config", "extra", "extra"},
        {{"bin/config", "bin/defaults"}, "bin/config", "bin/config", "bin/defaults"},
        {{"bin/config"}, "bin/config", "bin/config", "<null>"},
        {{}, "<null>", "<null>", "<null>"},
    };
    // Type 1 is unsupported and skipped, while 3 and 2 both give bin, so bin/config is searched.
    const int types[] = {1, 3, 2, 0};  // the unsupported type is skipped
    for (const Case& c : cases) {
        // Every row starts with no copies anywhere, so only its own files decide.
        for (const char* d : {"user", "extra", "bin/config", "bin/defaults"}) fs::remove(p(std::string(d) + "/f.x"));
        fs::remove(p(v + "/f.x"));
        for (const auto& d : c.present) write(d + "/f.x");
        auto expect = [&](const char* rel) {
            if (rel == nullptr) return p(v + "/f.x");
            if (std::string(rel) == "<null>") return std::string("<null>");
            return p(std::string(rel) + "/f.x");
        };
        const std::string where = "present: " + std::to_string(c.present.size());
        EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "f.x", 4)), expect(c.by_types)) << where;
        EXPECT_EQ(take(gen_find_config_file(types, p("extra").c_str(), false, "f.x", 4)), expect(c.with_extra))
            << where;
        EXPECT_EQ(take(gen_find_config_file(types, p("extra").c_str(), true, "f.x", 4)), expect(c.defaults))
            << where;
    }
    // The unsupported type warns only once, though the rows ask for it many times.
    EXPECT_EQ(warnings_containing("gen_getinstallconfigdir(): Unsupported install type"), 1);
    // A null type list gives no result, and the same holds for the install file search below.
    EXPECT_EQ(take(gen_find_config_file_by_types(nullptr, false, "f.x", 4)), "<null>");
    EXPECT_EQ(take(gen_find_install_file(nullptr, "tool", 0)), "<null>");
}

TEST_F(ConfigSearchTest, InstallFileAndAbsoluteNames) {
    const int types[] = {4, 0};
    // The fourth type's root is bin, which holds the executable "tool" made in SetUp.
    EXPECT_EQ(take(gen_find_install_file(types, "tool", 1)), p("bin/tool"));
    EXPECT_EQ(take(gen_find_install_file(types, "none", 0)), "<null>");
    // An absolute name is checked alone: it must exist and not be a directory.
    write("elsewhere/abs.cfg");
    mkdirs("elsewhere/dir.cfg");
    // An absolute name is returned when the file exists, without any type's directories being
    // searched.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, p("elsewhere/abs.cfg").c_str(), 4)),
              p("elsewhere/abs.cfg"));
    // An absolute name that is a directory or does not exist gives no result.
    EXPECT_EQ(take(gen_find_config_file(types, nullptr, false, p("elsewhere/dir.cfg").c_str(), 0)), "<null>");
    EXPECT_EQ(take(gen_find_config_file(types, nullptr, false, p("elsewhere/no.cfg").c_str(), 0)), "<null>");
    // The install file search checks an absolute name the same way.
    EXPECT_EQ(take(gen_find_install_file(types, p("elsewhere/abs.cfg").c_str(), 0)), p("elsewhere/abs.cfg"));
    // Mode 1 also accepts a file that exists without execute permission.
    write("bin/config/data.bin");
    chmod(p("bin/config/data.bin").c_str(), 0644);
    // With mode 1 a file without execute permission is still found.
    EXPECT_EQ(take(gen_find_config_file_by_types(types, false, "data.bin", 1)), p("bin/config/data.bin"));
}

TEST_F(ConfigSearchTest, SearchByDirectoryLists) {
    const std::string first = p("first"), last = p("last");
    // Both lists end at nullptr.
    const char* first_dirs[] = {first.c_str(), nullptr};
    const char* last_dirs[] = {last.c_str(), nullptr};
    for (const char* d : {"user", "first", "bin/config", "bin/defaults", "last"}) write(std::string(d) + "/n.cfg");
    auto find = [&](bool defaults_only) {
        char* error = nullptr;
        std::string r = take(gen_find_config_file_in("n.cfg", 4, defaults_only, first_dirs, last_dirs, &error));
        EXPECT_EQ(error, nullptr);
        return r;
    };
    // Order without defaults_only: the user directories, first_dirs, the installation's config,
    // defaults, then last_dirs.
    EXPECT_EQ(find(false), p("user/n.cfg"));
    // With defaults_only the user directories and the installation's config are skipped, so
    // first_dirs comes first.
    EXPECT_EQ(find(true), p("first/n.cfg"));
    fs::remove(p("user/n.cfg"));
    EXPECT_EQ(find(false), p("first/n.cfg"));
    // A directory of that name does not count.
    fs::remove(p("first/n.cfg"));
    mkdirs("first/n.cfg");
    // A directory named n.cfg is passed over, and the search goes on to bin/config.
    EXPECT_EQ(find(false), p("bin/config/n.cfg"));
    // In the defaults-only search the skipped directory leaves bin/defaults next.
    EXPECT_EQ(find(true), p("bin/defaults/n.cfg"));
    fs::remove(p("bin/config/n.cfg"));
    fs::remove(p("bin/defaults/n.cfg"));
    // last_dirs is reached only when every earlier place lacks the file.
    EXPECT_EQ(find(false), p("last/n.cfg"));
    // A null name gives no result, and a null error pointer is accepted.
    EXPECT_EQ(take(gen_find_config_file_in(nullptr, 4, false, first_dirs, last_dirs, nullptr)), "<null>");
    // The user directories are created by this search.
    EXPECT_TRUE(fs::is_directory(p(version_)));
}

TEST_F(ConfigSearchTest, SearchByDirectoryListsReportsUncreatableUserDirectory) {
    setenv("TWK_VAL_CFG_DIR", p("nowhere/user").c_str(), 1);
    // The user directories are derived again from the new variable instead of the cached
    // {root}/user.
    gen_reset_config_dirs();
    write("bin/defaults/n.cfg");
    char* error = nullptr;
    // Failing to create the user directories does not stop the search, which still finds the
    // defaults copy.
    EXPECT_EQ(take(gen_find_config_file_in("n.cfg", 4, false, nullptr, nullptr, &error)), p("bin/defaults/n.cfg"));
    // The error names the version directory, the one the search tried to create.
    EXPECT_EQ(take(error), "Couldn't create user config directory: " + p("nowhere/user/v" +
                                                                          std::to_string(gen_version_major())));
}

TEST_F(ConfigSearchTest, ConfigFileNameInOneDirectory) {
    const std::string d = p("cd");
    mkdirs("cd");
    struct Case {
        std::vector<std::string> present;
        bool fallback, use_override;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{}, true, true, "cd/prog.cfg"},
        {{}, false, true, "cd/twk.cfg"},  // unchecked
        {{"cd/twk.cfg"}, true, true, "cd/twk.cfg"},
        {{"cd/override/prog.cfg", "cd/twk.cfg"}, true, true, "cd/override/prog.cfg"},
        {{"cd/override/prog.cfg", "cd/twk.cfg"}, true, false, "cd/twk.cfg"},
        {{"cd/override/prog.cfg"}, true, false, "cd/prog.cfg"},
    };
    for (const Case& c : cases) {
        fs::remove_all(p("cd"));
        mkdirs("cd");
        for (const auto& f : c.present) write(f);
        EXPECT_EQ(take(gen_config_file_name(d.c_str(), "prog.exe", c.fallback, c.use_override)), p(c.expected))
            << c.expected;
    }
}

// ---------------------------------------------------------------------------
// Renames, short names, version stamps
// ---------------------------------------------------------------------------

TEST_F(DirsTest, TransactedMoveReplacesTheTargetOrLeavesBoth) {
    write("from", "new");
    write("to", "old");
    // Zero means success: the source is gone and the target holds the source's contents.
    EXPECT_EQ(gen_move_file_transacted(p("from").c_str(), p("to").c_str()), 0);
    EXPECT_FALSE(fs::exists(p("from")));
    std::ifstream in(p("to"));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "new");
    // A second move fails because the source no longer exists, and the target is left as it was.
    EXPECT_NE(gen_move_file_transacted(p("from").c_str(), p("to").c_str()), 0);
    EXPECT_TRUE(fs::exists(p("to")));
}

TEST(ShortNames, HashRotatesSevenBitsPerByte) {
    const std::vector<std::pair<const char*, u32>> cases = {
        {"", 0}, {"a", 0x61}, {"ab", 0x30e2}, {"abcde", 0x1c58f263}, {"hello world", 0x91251151},
    };
    for (const auto& [text, hash] : cases) EXPECT_EQ(gen_name_hash(text), hash) << text;
    EXPECT_EQ(gen_name_hash(nullptr), 0u);
    // Bytes are read as unsigned; 0xff sign-extended would set the high bits before the XOR.
    EXPECT_EQ(gen_name_hash("\xff\x80"), (0xffu << 7) ^ 0x80u);  // bytes are unsigned
}

TEST(ShortNames, HashedNameTable) {
    struct Case {
        const char* name;
        int size;
        bool tail_only;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"config/x.cfg", 64, true, "e30715efconfig@x.cfg"},
        {"C:\\a/b", 64, false, "ab9855f9C@@a@b"},   // '/', '\\' and ':' become '@'
        {"abcde", 12, false, "1c58f263cde"},          // hash of the whole name, last 3 characters
        {"abcde", 12, true, "0018f265cde"},           // hash of the tail only
        {"hello world", 10, true, "00000064d"},
        {"x", 9, true, "<null>"},
        {"x", 0, true, "<null>"},
        {nullptr, 12, true, "00000000"},
    };
    for (const Case& c : cases) {
        char* r = gen_hashed_name(c.name, c.size, c.tail_only);
        if (r != nullptr) {
            // Every non-null result fits in size bytes with its terminator.
            EXPECT_LT(std::strlen(r), size_t(c.size));
        }
        EXPECT_EQ(take(r), c.expected) << str(c.name) << " " << c.size;
    }
    // This result matches the size-64, tail-only row above.
    EXPECT_EQ(take(gen_hashed_name_default("config/x.cfg")), "e30715efconfig@x.cfg");
}

TEST(VersionStamps, FieldsAndSelectors) {
    const char* field = version_stamp(0);
    ASSERT_NE(field, nullptr);
    // Every stamp field starts with the four-character marker "@(#)".
    EXPECT_EQ(std::strncmp(field, "@(#)", 4), 0);
    EXPECT_EQ(std::strlen(field), size_t(GEN_STAMP_FIELD_SIZE - 1));
    // Selector 1 points just past the marker, and selector 2 points at the version text.
    EXPECT_EQ(version_stamp(1), field + 4);
    EXPECT_EQ(version_stamp(2), field + GEN_STAMP_VERSION_OFFSET);
    EXPECT_EQ(std::strncmp(version_stamp(2), "Version ", 8), 0);
    // Selector 7 returns the field itself.
    EXPECT_EQ(version_stamp(7), field);
    // Selector 3 gives text only when the stamp was changed after the build.
    EXPECT_EQ(version_stamp(3), nullptr);  // as built
    EXPECT_GE(gen_version_major(), 1);
    for (auto fn : {version_customer_stamp, version_directory_stamp, version_vcinfo_stamp}) {
        const char* f = fn(0);
        EXPECT_EQ(std::strncmp(f, "@(#)", 4), 0);
        EXPECT_EQ(std::strlen(f), size_t(GEN_STAMP_FIELD_SIZE - 1));
        EXPECT_EQ(fn(1), f + 4);
        // For these stamps selector 2 is the whole field.
        EXPECT_EQ(fn(2), f);
        EXPECT_EQ(fn(3), nullptr);
    }
}

TEST(VersionStamps, PatchedCustomerStampIsSeen) {
    // The field is written to in place, so it is saved first and restored before the test ends.
    char* field = const_cast<char*>(version_customer_stamp(0));
    const std::string saved = field;
    // Overwriting text past the marker makes selector 3 report the stamp as changed.
    std::memcpy(field + 4, "Customer: ACME", 14);
    EXPECT_EQ(version_customer_stamp(3), field + 4);
    std::memcpy(field, saved.data(), saved.size());
    // With the saved contents back, the stamp matches again and selector 3 gives null.
    EXPECT_EQ(version_customer_stamp(3), nullptr);
}

TEST(VersionStamps, ChangedComparesPastTheMarker) {
    struct Case {
        const char* stamp;
        const char* tmpl;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"@(#)abc", "abc", false},
        {"####abc", "abc", false},  // the marker is not compared
        {"@(#)abd", "abc", true},
        {"@(#)abcd", "abc", true},       // longer than the template
        {"@(#)ab", "ab  ", false},       // ends where the template is blank
        {"@(#)ab", "abc ", true},        // ends where the template has text
        {"@(#)", "", false},
    };
    for (const Case& c : cases) {
        const char* r = version_stamp_changed(c.stamp, c.tmpl, 4);
        // A changed stamp returns the text past the offset, otherwise null.
        EXPECT_EQ(r, c.changed ? c.stamp + 4 : nullptr) << c.stamp << " / " << c.tmpl;
    }
    // A null stamp counts as unchanged.
    EXPECT_EQ(version_stamp_changed(nullptr, "x", 4), nullptr);
}

TEST(VersionStamps, BuildRecordSlots) {
    // Slots outside 0 to 9 return all bits set.
    EXPECT_EQ(version_field(10), 0xFFFFFFFFu);
    EXPECT_EQ(version_field(-1), 0xFFFFFFFFu);
    // Slot 0 is the build time, slot 1 the start of that day.
    const u32 built = version_field(0);
    EXPECT_GT(built, 1577836800u);  // after 2020-01-01
    // The build time may be at most one day past the current time.
    EXPECT_LE(built, u32(time(nullptr)) + 86400u);
    // Slot 1 is slot 0 rounded down to a multiple of 86400 seconds, e.g. 86401 gives 86400.
    EXPECT_EQ(version_field(1), built - built % 86400u);
    // The remaining slots of the build record are zero.
    for (int slot = 2; slot <= 9; ++slot) EXPECT_EQ(version_field(slot), 0u) << slot;
}

}  // namespace
