// Tests of the numbered switch table's group file read as a configuration
// file: direct and group matches, unknown switches, badly formed files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "base/test_child_run.h"
#include "formats/config/config_file.h"

namespace {

std::vector<std::string> g_messages;

void capture(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
    gen_free(text);
}

class GroupFileTest : public ::testing::Test {
protected:
    std::string dir;
    gen_message_fn_t saved = nullptr;

    static void SetUpTestSuite() { ConfigFile warm("warm-up", nullptr, false); }
    void SetUp() override {
        char tmpl[] = "/tmp/twk_xswg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        gen_switch_table_init();
        saved = gen_message_hook;
        gen_message_hook = capture;
        g_messages.clear();
    }
    void TearDown() override {
        gen_message_hook = saved;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string put(const std::string& text) {
        std::string path = dir + "/xswitch_groups.udb";
        std::ofstream(path) << text;
        return path;
    }
};

const char kGroups[] =
    "groups {\n"
    "    team { names = { \"ann\", \"TESTER\" } }\n"
    "    others { names = { \"zed\" } }\n"
    "    broken { }\n"
    "}\n";

TEST_F(GroupFileTest, SettingsApplyDirectlyOrThroughAGroup) {
    std::string path = put(std::string(kGroups) +
                           "switches {\n"
                           "    TraceTSSmoothing { value = false groups = { \"team\" } }\n"
                           "    EtbTriggerPos { value = true names = { \"tester\" } }\n"
                           "    WDTaskTrace { value = true groups = { \"others\" } }\n"
                           "    IntelTaskTrace { value = true groups = { \"nosuchgroup\", \"team\" } }\n"
                           "    5175 { value = on names = { \"x\", \"Tester\" } }\n"
                           "    NotASwitchViaGroup { value = true groups = { \"team\" } }\n"
                           "    NotASwitchDirect { value = true names = { \"tester\" } }\n"
                           "    WDMultipleELFTrace { names = { \"tester\" } }\n"
                           "}\n");
    gen_switch_values[XSW_WDMultipleELFTrace] = 1;
    EXPECT_TRUE(config_xswitch_read_group_file(path.c_str(), "Tester"));
    EXPECT_FALSE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    EXPECT_TRUE(GEN_XSWITCH(XSW_EtbTriggerPos));
    EXPECT_FALSE(GEN_XSWITCH(XSW_WDTaskTrace));  // not the user's group
    EXPECT_TRUE(GEN_XSWITCH(XSW_IntelTaskTrace));
    EXPECT_TRUE(GEN_XSWITCH(XSW_ETM4TraceToFile));
    EXPECT_FALSE(GEN_XSWITCH(XSW_WDMultipleELFTrace));  // value missing: false
    EXPECT_EQ(xswitch_pending_count(), 0u);  // group values are not published
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "4:Ignoring unknown option \"NotASwitchDirect\" in \"" + path + "\"");
    EXPECT_EQ(g_messages[1],
              "4:\"" + path + ":switches.WDMultipleELFTrace\": is missing required int32 attribute \"value\"");
}

TEST_F(GroupFileTest, GroupWithoutNamesIsReported) {
    std::string path = put(std::string(kGroups) +
                           "switches { TraceTSSmoothing { value = false groups = { \"broken\" } } }\n");
    EXPECT_TRUE(config_xswitch_read_group_file(path.c_str(), "tester"));
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:\"" + path + ":groups.broken\": is missing required str_list attribute \"names\"");
}

TEST_F(GroupFileTest, FilesThatDoNotCount) {
    // Badly formed: a warning, and the file still counts as read.
    std::string path = put("switches { TraceTSSmoothing { value = false names = { \"tester\" } } }\n");
    EXPECT_TRUE(config_xswitch_read_group_file(path.c_str(), "tester"));
    EXPECT_TRUE(GEN_XSWITCH(XSW_TraceTSSmoothing));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "4:" + path + " exists but is badly formed.\n");
    // A file that fails to parse, and a missing one, are not read.
    g_messages.clear();
    path = put("groups { }\nswitches {\n");
    EXPECT_FALSE(config_xswitch_read_group_file(path.c_str(), "tester"));
    unlink(path.c_str());
    EXPECT_FALSE(config_xswitch_read_group_file(path.c_str(), "tester"));
}

// A group file that is there but is no regular file (a FIFO would block the
// open for good, /dev/zero never ends) is refused at once, by name and with
// the reason, and counts as not read, as a missing one does.
TEST_F(GroupFileTest, OnlyARegularFileIsRead) {
    const std::string path = dir + "/xswitch_groups.udb";
    const struct {
        const char* what;
        int (*place)(const char* path);
        const char* reason;
    } cases[] = {
        {"a FIFO", [](const char* p) { return mkfifo(p, 0600); }, "is a FIFO, not a regular file"},
        {"a link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); },
         "is a character device, not a regular file"},
        {"a directory", [](const char* p) { return mkdir(p, 0700); }, "is a directory, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.place(path.c_str()), 0);
        g_messages.clear();
        EXPECT_FALSE(config_xswitch_read_group_file(path.c_str(), "tester"));
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], "3:The switch group file " + path + " " + c.reason + "; it is not used");
        ASSERT_EQ(remove(path.c_str()), 0);
    }
}

// A group file that cannot be reached (a directory on its way that the user
// may not search) is passed over with a warning; one that is there but
// cannot be read stays an error. Both count as not read, so that the next
// directory's file is looked for. The reader runs as another user than the
// files' owner where the test may change users.
TEST_F(GroupFileTest, UnreachableFileIsOnlyAWarning) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0), 0);  // searched by nobody but root
    const std::string locked = put(std::string(kGroups) + "switches { TraceTSSmoothing { value = false } }\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const struct {
        std::string path;
        std::string said;
    } cases[] = {
        {closed + "/xswitch_groups.udb", "4:The switch group file " + closed +
                                             "/xswitch_groups.udb cannot be reached: Permission denied; it is passed over"},
        {locked, "3:The switch group file " + locked + " Permission denied; it is not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const test_child::Run r = test_child::run([&] {
            test_child::become_another_user();
            g_messages.clear();
            const bool read = config_xswitch_read_group_file(c.path.c_str(), "tester");
            for (const std::string& m : g_messages) std::fprintf(stderr, "%s\n", m.c_str());
            _exit(read ? 11 : 0);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        EXPECT_EQ(r.err, c.said + "\n");
    }
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
}

TEST_F(GroupFileTest, InstallFillsTheLoaderSlot) {
    gen_xswitch_hooks.read_group_file = nullptr;
    config_xswitch_install();
    EXPECT_EQ(gen_xswitch_hooks.read_group_file, &config_xswitch_read_group_file);
    gen_xswitch_hooks.read_group_file = nullptr;
}

}  // namespace
