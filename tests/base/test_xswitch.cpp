// Tests of the numbered switch table: lookups, setting and queueing,
// override files and their order, switch groups through the loader slot,
// the whiteboard slots, and the implication rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_init.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_xswitch.h"
#include "base/test_child_run.h"

namespace {

std::vector<std::string> g_messages;

void capture(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
    gen_free(text);
}

// The whiteboard as the slots see it.
struct FakeWhiteboard {
    bool router = true;
    bool launched = false;
    bool accept = true;
    std::vector<std::string> calls;
    xswitch_bool_callback_fn callback = nullptr;
    std::vector<std::string> env;
};
FakeWhiteboard g_wb;

bool fake_router_present() { return g_wb.router; }
void* fake_get_whiteboard() { return &g_wb; }
bool fake_add_callback(void* wb, const char* group, xswitch_bool_callback_fn cb) {
    static_cast<FakeWhiteboard*>(wb)->callback = cb;
    g_wb.calls.push_back(std::string("callback ") + group);
    return true;
}
bool fake_register(void* wb, const char* group, bool flag, bool use_disk, const char* file, bool request_changes,
                   bool quiet) {
    static_cast<FakeWhiteboard*>(wb)->calls.push_back(std::string("register ") + group + " " + std::to_string(flag) +
                                                      std::to_string(use_disk) + (file ? file : "-") +
                                                      std::to_string(request_changes) + std::to_string(quiet));
    return g_wb.accept;
}
bool fake_set(void* wb, const char* group, const char* name, u8 value, bool send) {
    static_cast<FakeWhiteboard*>(wb)->calls.push_back(std::string("set ") + group + " " + name + "=" +
                                                      std::to_string(value) + (send ? " send" : ""));
    return true;
}
bool fake_launched() { return g_wb.launched; }
void fake_router_env(const char* name, const char* value) { g_wb.env.push_back(std::string(name) + "=" + value); }

class XSwitchTest : public ::testing::Test {
protected:
    std::string dir;
    gen_message_fn_t saved = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/twk_xsw_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        gen_switch_table_init();
        xswitch_release();
        gen_xswitch_hooks = gen_xswitch_hooks_t{};
        g_wb = FakeWhiteboard{};
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved;
        gen_xswitch_hooks = gen_xswitch_hooks_t{};
        xswitch_release();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string put(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    void install_whiteboard() {
        gen_xswitch_hooks.router_present = fake_router_present;
        gen_xswitch_hooks.get_whiteboard = fake_get_whiteboard;
        gen_xswitch_hooks.add_bool_callback = fake_add_callback;
        gen_xswitch_hooks.register_group = fake_register;
        gen_xswitch_hooks.set_bool_value = fake_set;
        gen_xswitch_hooks.was_launched_by_service_router = fake_launched;
        gen_xswitch_hooks.router_set_environment = fake_router_env;
    }
};

TEST_F(XSwitchTest, LookupByNumberAndName) {
    struct Case {
        const char* text;
        i32 want;
    } cases[] = {
        {"2431", 2431},
        {"2431 ", 2431},
        {"2431\t\n", 2431},
        {"TraceSeparateMarkerStream", 2431},
        {"tracesEPARATEmarkerSTREAM", 2431},
        {"00488", 488},
        {"5751", 5751},
        {"0", 0},
        {"   ", 0},  // whitespace only is the number 0
        {"5752", -1},
        {"-1", -1},
        {" 2431", -1},  // a leading blank makes it a name
        {"2431x", -1},
        {"4294967297", -1},  // no wrap-around into the valid range
        {"99999999999999999999488", -1},
        {"", -1},
        {nullptr, -1},
        {"NoSuchSwitch", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(gen_switch_lookup(c.text), c.want) << (c.text ? c.text : "<null>");
    EXPECT_STREQ(gen_switch_name(2431), "TraceSeparateMarkerStream");
    EXPECT_STREQ(gen_switch_name(XSW_TraceBytestreamInPluginCheck), "TraceBytestreamInPluginCheck");
    EXPECT_EQ(gen_switch_name(0), nullptr);
    EXPECT_EQ(gen_switch_name(5752), nullptr);
    EXPECT_EQ(gen_switch_name(-3), nullptr);
    EXPECT_EQ(gen_switch_name(460), nullptr);  // a switch without a name
}

TEST_F(XSwitchTest, DefaultsAfterInit) {
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceBytestreamInPlugin));
    EXPECT_FALSE(GEN_XSWITCH(XSW_EtbTriggerPos));
    EXPECT_FALSE(GEN_XSWITCH(XSW_WDTaskTrace));
    EXPECT_TRUE(GEN_XSWITCH(460));
    EXPECT_FALSE(GEN_XSWITCH(1));
    gen_switch_values[XSW_EtbTriggerPos] = 1;
    gen_switch_table_init();  // starts over from the defaults
    EXPECT_FALSE(GEN_XSWITCH(XSW_EtbTriggerPos));
}

TEST_F(XSwitchTest, SetQueuesUntilTheWhiteboardIsJoined) {
    EXPECT_FALSE(gen_switch_set("NoSuchSwitch", 1));
    EXPECT_TRUE(gen_switch_set("TraceTSSmoothing", 1));  // already 1: nothing to publish
    EXPECT_EQ(xswitch_pending_count(), 0u);
    EXPECT_TRUE(gen_switch_set("tracetssmoothing", 0));
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    EXPECT_TRUE(gen_switch_set_number(XSW_EtbTriggerPos, 2));
    EXPECT_EQ(gen_switch_values[XSW_EtbTriggerPos], 2);
    EXPECT_FALSE(gen_switch_set_number(460, 0));  // no name
    EXPECT_FALSE(gen_switch_set_number(0, 1));
    EXPECT_EQ(xswitch_pending_count(), 2u);
    // Stand-alone: no router, so joining fails and the queue stays.
    EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, false, false));
    install_whiteboard();
    g_wb.router = false;
    EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, false, false));
    EXPECT_TRUE(g_wb.calls.empty());
    EXPECT_EQ(xswitch_pending_count(), 2u);
}

TEST_F(XSwitchTest, JoiningPublishesTheQueueThenEveryChange) {
    install_whiteboard();
    gen_switch_set("tracetssmoothing", 0);
    gen_switch_set("5175", 1);
    g_wb.accept = false;
    g_wb.launched = true;
    EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, true, true));
    EXPECT_EQ(xswitch_get_group(), nullptr);
    EXPECT_EQ(xswitch_pending_count(), 2u);
    EXPECT_EQ(g_wb.calls, (std::vector<std::string>{"callback XSwitch", "register XSwitch 10-11"}));

    g_wb.calls.clear();
    g_wb.accept = true;
    g_wb.launched = false;
    // A queued value that was changed since (by a file) is put back.
    gen_switch_values[XSW_TraceTSSmoothing] = 1;
    EXPECT_TRUE(xswitch_connect_whiteboard(nullptr, false, false));
    ASSERT_NE(xswitch_get_group(), nullptr);
    EXPECT_EQ(xswitch_pending_count(), 0u);
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    EXPECT_EQ(g_wb.calls, (std::vector<std::string>{"callback XSwitch", "register XSwitch 00-00",
                                                     "set XSwitch tracetssmoothing=0 send",
                                                     "set XSwitch 5175=1 send"}));

    g_wb.calls.clear();
    gen_switch_set_number(XSW_IntelTaskTrace, 1);
    gen_switch_set("IntelTaskTrace", 1);  // unchanged: not published again
    xswitch_publish_number(xswitch_get_group(), 460, 1);  // no name: nothing
    EXPECT_EQ(g_wb.calls, (std::vector<std::string>{"set XSwitch IntelTaskTrace=1 send"}));
    EXPECT_EQ(xswitch_pending_count(), 0u);

    // Changes from the whiteboard are taken without publishing, and the
    // rules run after each.
    g_wb.calls.clear();
    ASSERT_NE(g_wb.callback, nullptr);
    g_wb.callback(nullptr, "WDTaskTrace", 1);
    EXPECT_TRUE(GEN_XSWITCH(XSW_WDTaskTrace));
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    g_wb.callback(nullptr, "NotASwitch", 1);
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceSeparateMarkerStream));
    g_wb.callback(nullptr, "0", 1);  // number 0 is no switch
    EXPECT_EQ(gen_switch_values[0], 0);
    EXPECT_TRUE(g_wb.calls.empty());
    EXPECT_TRUE(xswitch_connect_whiteboard(nullptr, false, false));  // joined once
    EXPECT_TRUE(g_wb.calls.empty());
}

TEST_F(XSwitchTest, OverrideFileLines) {
    gen_switch_values[XSW_IntelTaskTrace] = 1;
    std::string path = put("a.xsw",
                           "# comment\n"
                           "\n"
                           "   WDTaskTrace   7\n"
                           "TraceTSSmoothing yes\n"
                           "5175 -3\n"
                           "EtbTriggerPos\n"
                           "IntelTaskTrace 0\n"
                           "TraceStringBeforeError 99999999999999999999\n"
                           "Bogus 1\n"
                           "\tDecodeITMasData 0 trailing words\r\n");
    xswitch_read_override_file(path.c_str());
    EXPECT_EQ(gen_switch_values[XSW_WDTaskTrace], 1);
    EXPECT_EQ(gen_switch_values[XSW_TraceTSSmoothing], 0);  // "yes" reads as 0
    EXPECT_EQ(gen_switch_values[XSW_ETM4TraceToFile], 1);
    EXPECT_EQ(gen_switch_values[XSW_EtbTriggerPos], 0);  // no value: skipped
    EXPECT_EQ(gen_switch_values[XSW_IntelTaskTrace], 0);
    EXPECT_EQ(gen_switch_values[XSW_TraceStringBeforeError], 1);
    EXPECT_EQ(gen_switch_values[XSW_DecodeITMasData], 0);
    EXPECT_EQ(xswitch_pending_count(), 0u);  // file values are not published
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:Ignoring unknown option \"Bogus\" in \"" + path + "\"");
    xswitch_read_override_file((dir + "/missing.xsw").c_str());
    EXPECT_EQ(g_messages.size(), 1u);
}

// Only a regular file of at most 1 MiB is read as an override file. A FIFO
// (which would block the open for good), a device that never ends
// (/dev/zero, directly or through a link), a directory and a larger file are
// refused at once, by name and with the reason, and none of their settings
// is taken; a missing or empty file says nothing.
TEST_F(XSwitchTest, OverrideFileOnlyRegularAndBounded) {
    const std::string fifo = dir + "/fifo.xsw", link = dir + "/zero.xsw", sub = dir + "/sub.xsw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Settings first, then more text than the bound allows.
    const std::string large = put("large.xsw", "WDTaskTrace 1\n" + std::string(1u << 20, '#') + "\n");
    const struct {
        std::string path;
        const char* reason;  // null: nothing said
    } cases[] = {
        {fifo, "is a FIFO, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {link, "is a character device, not a regular file"},
        {sub, "is a directory, not a regular file"},
        {large, "is longer than 1048576 bytes"},
        {put("empty.xsw", ""), nullptr},
        {dir + "/absent.xsw", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        g_messages.clear();
        gen_switch_values[XSW_WDTaskTrace] = 0;
        xswitch_read_override_file(c.path.c_str());
        EXPECT_EQ(gen_switch_values[XSW_WDTaskTrace], 0);
        if (c.reason == nullptr) {
            EXPECT_TRUE(g_messages.empty());
            continue;
        }
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].rfind("3:The switch override file " + c.path + " " + c.reason, 0), 0u)
            << g_messages[0];
    }
}

// An override file that cannot be reached is passed over with a warning: a
// directory on its way that the user may not search (whether the file is
// there cannot be told, as with a HOME that sudo kept for another user), or
// a file where a directory should be. One that is there but cannot be read
// stays an error. None gives its settings. The reader runs as another user
// than the files' owner where the test may change users.
TEST_F(XSwitchTest, UnreachableOverrideFileIsOnlyAWarning) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0), 0);  // searched by nobody but root
    put("plain", "");
    const std::string locked = put("locked.xsw", "WDTaskTrace 1\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const struct {
        std::string path;
        std::string said;
    } cases[] = {
        {closed + "/x.xsw", "4:The switch override file " + closed +
                                "/x.xsw cannot be reached: Permission denied; it is passed over"},
        {dir + "/plain/x.xsw",
         "4:The switch override file " + dir + "/plain/x.xsw cannot be reached: Not a directory; it is passed over"},
        {locked, "3:The switch override file " + locked + " Permission denied; its settings are not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const test_child::Run r = test_child::run([&] {
            test_child::become_another_user();
            g_messages.clear();
            gen_switch_values[XSW_WDTaskTrace] = 0;
            xswitch_read_override_file(c.path.c_str());
            for (const std::string& m : g_messages) std::fprintf(stderr, "%s\n", m.c_str());
            _exit(gen_switch_values[XSW_WDTaskTrace] == 0 ? 0 : 11);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        EXPECT_EQ(r.err, c.said + "\n");
    }
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
}

// The group-file slot: records the files asked for and answers from a list.
std::vector<std::string> g_group_paths;
std::vector<std::string> g_group_users;
std::string g_group_readable;

bool fake_group_reader(const char* path, const char* user) {
    g_group_paths.push_back(path);
    g_group_users.push_back(user);
    if (g_group_readable != path) return false;
    xswitch_apply_group_setting("TraceTSSmoothing", 0, false, path);
    xswitch_apply_group_setting("Unknown", 1, true, path);
    xswitch_apply_group_setting("Silent", 1, false, path);
    return true;
}

TEST_F(XSwitchTest, OverrideFilesAndGroupsInOrder) {
    // The program directory is the test's own; its user configuration
    // directory comes from TWK_VAL_CFG_DIR.
    std::string user_dir = dir + "/user";
    ASSERT_EQ(mkdir(user_dir.c_str(), 0755), 0);
    setenv("TWK_VAL_CFG_DIR", user_dir.c_str(), 1);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    gen_init_from_name(exe, 0, 0);
    gen_message_hook = capture;
    g_messages.clear();
    const char* progdir = gen_progdir_alias();
    ASSERT_NE(progdir, nullptr);
    ASSERT_STREQ(gen_getuserconfigdir(false, nullptr), user_dir.c_str());
    char* xsw = gen_path_set_extension(gen_getprogname(), ".xsw");
    std::string prog_file = std::string(progdir) + "/" + xsw;
    std::string user_file = user_dir + "/" + xsw;
    gen_free(xsw);
    std::ofstream(prog_file) << "TraceTSSmoothing 1\nWDTaskTrace 1\nIntelTaskTrace 1\n";
    std::ofstream(user_file) << "TraceTSSmoothing 0\nIntelTaskTrace 0\n";

    gen_xswitch_hooks.read_group_file = fake_group_reader;
    g_group_paths.clear();
    g_group_users.clear();
    g_group_readable = "";
    xswitch_load_override_files();
    unlink(prog_file.c_str());
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceTSSmoothing));  // the user directory comes last
    EXPECT_FALSE(GEN_XSWITCH(XSW_IntelTaskTrace));
    EXPECT_TRUE(GEN_XSWITCH(XSW_WDTaskTrace));
    ASSERT_FALSE(g_group_paths.empty());
    EXPECT_EQ(g_group_paths[0], user_dir + "/xswitch_groups.udb");
    char* user = gen_get_user_name();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(g_group_users[0], user);
    gen_free(user);

    // The first group file that reads is the only one used.
    gen_switch_table_init();
    g_group_paths.clear();
    g_group_readable = user_dir + "/xswitch_groups.udb";
    xswitch_load_groups();
    EXPECT_EQ(g_group_paths.size(), 1u);
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:Ignoring unknown option \"Unknown\" in \"" + g_group_readable + "\"");
    EXPECT_EQ(xswitch_pending_count(), 0u);
    unsetenv("TWK_VAL_CFG_DIR");
    gen_reset_config_dirs();
}

TEST_F(XSwitchTest, ImplicationRules) {
    // With 460 on (its default) the marker stream and bytestream switches
    // come back on whatever a file said.
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    gen_switch_values[XSW_TraceBytestreamInPlugin] = 0;
    gen_switch_apply_implications();
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceSeparateMarkerStream));
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceBytestreamInPlugin));
    EXPECT_TRUE(GEN_XSWITCH(5183));
    EXPECT_TRUE(GEN_XSWITCH(3061));
    EXPECT_FALSE(GEN_XSWITCH(XSW_AbortReconOnFailedIndirectBranch));

    // With 460 off they stay as they are.
    gen_switch_table_init();
    gen_switch_values[460] = 0;
    gen_switch_values[XSW_TraceSeparateMarkerStream] = 0;
    gen_switch_apply_implications();
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceSeparateMarkerStream));
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceBytestreamInPlugin));
    EXPECT_EQ(xswitch_pending_count(), 0u);  // rules never publish
}

TEST_F(XSwitchTest, ValidationConfigDirectoryRule) {
    install_whiteboard();
    unsetenv("TWK_VAL_CFG_DIR");
    // 1558 on blocks the rule.
    gen_switch_values[1299] = 1;
    gen_switch_values[1558] = 1;
    gen_switch_apply_implications();
    for (i32 n : {187, 1297, 1298, 1028, 188, 1366}) EXPECT_TRUE(GEN_XSWITCH(n)) << n;
    EXPECT_EQ(std::getenv("TWK_VAL_CFG_DIR"), nullptr);

    gen_switch_values[1558] = 0;
    gen_switch_apply_implications();
    std::string want = std::string(gen_getcwd()) + "/val_cfg";
    ASSERT_NE(std::getenv("TWK_VAL_CFG_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("TWK_VAL_CFG_DIR")), want);
    EXPECT_EQ(g_wb.env, (std::vector<std::string>{"TWK_VAL_CFG_DIR=" + want}));

    // Already set: nothing changes.
    setenv("TWK_VAL_CFG_DIR", "/elsewhere", 1);
    gen_switch_apply_implications();
    EXPECT_STREQ(std::getenv("TWK_VAL_CFG_DIR"), "/elsewhere");
    EXPECT_EQ(g_wb.env.size(), 1u);

    // Without a router only the process environment is set.
    unsetenv("TWK_VAL_CFG_DIR");
    g_wb.router = false;
    gen_switch_table_init();
    gen_switch_values[787] = 1;
    gen_switch_apply_implications();
    EXPECT_TRUE(GEN_XSWITCH(XSW_AbortReconOnFailedIndirectBranch));
    EXPECT_NE(std::getenv("TWK_VAL_CFG_DIR"), nullptr);
    EXPECT_EQ(g_wb.env.size(), 1u);
    EXPECT_TRUE(g_messages.empty());
    unsetenv("TWK_VAL_CFG_DIR");
}

}  // namespace
