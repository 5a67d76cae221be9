// Program entry: the choice of start-up mode from the command line, the
// version-information option and the router-mode main loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/gen_init.h"
#include "base/gen_msg.h"
#include "formats/json/js_value.h"
#include "host/standalone/plugin_main.h"
#include "util/idle_notifier.h"

namespace {

struct RunResult {
    int code;
    std::string out;  // standard output
    std::string err;  // standard error
};

RunResult run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = trace_plugin_run(&argc, argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    return {code, testing::internal::GetCapturedStdout(), err};
}

const std::string kStandaloneError = "Error: tp may not be run as a standalone program.\n";

JsValue* testCapabilities() {
    JsValue* o = JsValue_NewObject();
    JsValue_ObjAddBool(o, "Plugin Supports Test", 1);
    JsValue_ObjAddInt32(o, "Plugin Test Version", 1);
    return o;
}

// A router whose answers are scripted per loop pass.
struct FakeRouter {
    bool startup_ok = true;
    int end_after = 1000;         // serviceEnded answers true from this call on
    const char* lost = nullptr;   // what routerLost answers
    int checks = 0;               // serviceEnded calls
    int registered = 0;
    int destroyed = 0;
    int whiteboard_connects = 0;
    std::vector<std::string> startup_args;
};
FakeRouter* fake = nullptr;

const TracePluginRouter fake_router = {
    [](int argc, char** argv) { return trace_plugin_has_router_args(argc, argv); },
    [](int* argc, char** argv) {
        for (int i = 0; i < *argc; i++) fake->startup_args.push_back(argv[i]);
        // Takes its option and the option's value off, as the router does.
        for (int i = 1; i + 1 < *argc; i++) {
            if (strcmp(argv[i], "-connect_servicerouter") != 0) continue;
            for (int j = i; j + 2 <= *argc; j++) argv[j] = argv[j + 2];
            *argc -= 2;
            break;
        }
        return fake->startup_ok;
    },
    [](RetryHandler*) { fake->whiteboard_connects++; },
    []() { fake->registered++; },
    []() {
        const bool ended = fake->checks++ >= fake->end_after;
        // A pass waits up to a second for socket activity, and the fake has
        // no socket: a posted (empty) completion ends the next pass's wait
        // at once, as a router's message would.
        if (!ended) IdleNotifier::get()->postCompletion(nullptr, 0, 0, nullptr);
        return ended;
    },
    []() { return fake->lost; },
    []() { fake->destroyed++; },
    []() { return false; },
};

class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool started = false;
        if (!started) {
            started = true;
            static char path[4096];
            ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
            path[n > 0 ? n : 0] = 0;
            char* argv[] = {path, nullptr};
            int argc = 1;
            gen_init(&argc, argv, 0, 0);
        }
        gen_setprogname("tp");
        version_info_provider = nullptr;
        trace_plugin_set_router(nullptr);
    }
    void TearDown() override {
        version_info_provider = nullptr;
        trace_plugin_set_router(nullptr);
        fake = nullptr;
    }
};

}  // namespace

TEST_F(MainTest, CommandLinesThatAreNoModeEndWithTheStandaloneError) {
    const std::vector<std::vector<std::string>> lines = {
        {"tp"},
        {"tp", "-foo", "bar"},
        {"tp", "-replay", "dir", "extra"},          // replay needs exactly three arguments
        {"tp", "x", "-init_file", "f.json"},       // only right behind the program path
        {"tp", "-transcript_dir", "dir"},          // a transcript of no mode
        {"tp", "-XTracePluginVersionInfo"},        // no provider registered
    };
    for (const auto& line : lines) {
        RunResult r = run(line);
        // A command line the program cannot run is a failure: it says so on
        // standard error (standard output carries only messages), shows how
        // it is used and exits non-zero.
        EXPECT_EQ(r.code, 2) << line.size();
        EXPECT_EQ(r.err.substr(0, kStandaloneError.size()), kStandaloneError) << line.size();
        EXPECT_NE(r.err.find("Usage: tp -init_file FILE"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("tp -replay DIR"), std::string::npos) << r.err;
        // This build has no router: its usage offers no router mode.
        EXPECT_EQ(r.err.find("router mode"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// "-h" or "--help" anywhere asks for the usage: it goes to standard output
// and the program ends with 0, whatever else the command line holds.
TEST_F(MainTest, HelpIsTheUsageOnStandardOutput) {
    const std::vector<std::vector<std::string>> lines = {
        {"tp", "-h"},
        {"tp", "--help"},
        {"tp", "-replay", "--help"},
        {"tp", "-init_file", "f.json", "-h"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.back());
        RunResult r = run(line);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out,
                  "Usage: tp -init_file FILE [-transcript_dir DIR]   (stand-alone mode: JSON messages on standard "
                  "input)\n"
                  "       tp -replay DIR   (replay mode)\n"
                  "       tp -h | --help   (this text)\n");
        EXPECT_EQ(r.err, "");
    }
    // With router support the usage shows router mode too.
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\n       tp -connect_servicerouter PORT [-transcript_dir DIR]   (router mode)\n"),
              std::string::npos)
        << r.out;
}

// An option without its argument (the last argument, or another option
// behind it) is named with the argument it needs, before any mode starts:
// on standard error, with the usage, exit code 2.
TEST_F(MainTest, AnOptionWithoutItsArgumentIsNamed) {
    const struct {
        std::vector<std::string> line;
        const char* said;
    } cases[] = {
        {{"tp", "-init_file"}, "Error: -init_file needs its argument FILE (the initialisation file).\n"},
        {{"tp", "-replay"}, "Error: -replay needs its argument DIR (the directory of the transcript to replay).\n"},
        {{"tp", "-init_file", "f.json", "-transcript_dir"},
         "Error: -transcript_dir needs its argument DIR (the directory that receives the transcript).\n"},
        {{"tp", "-init_file", "-transcript_dir", "dir"},
         "Error: -init_file needs its argument FILE (the initialisation file).\n"},
        {{"tp", "-connect_servicerouter"}, "Error: -connect_servicerouter needs its argument PORT (the service "
                                           "router's port).\n"},
        {{"tp", "-sr_connect_servicerouter_host"},
         "Error: -sr_connect_servicerouter_host needs its argument HOST (the service router's host).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        RunResult r = run(c.line);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.substr(0, strlen(c.said)), c.said);
        EXPECT_NE(r.err.find("Usage: tp -init_file FILE"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("may not be run as a standalone program"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Not even router mode starts.
    FakeRouter f;
    fake = &f;
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "-connect_servicerouter", "5", "-transcript_dir"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(f.startup_args.empty());
}

TEST_F(MainTest, VersionInformationWhereverTheOptionStands) {
    version_info_provider = testCapabilities;
    const std::vector<std::vector<std::string>> lines = {
        {"-XTracePluginVersionInfo"},
        {"tp", "-XTracePluginVersionInfo"},
        {"tp", "-init_file", "f.json", "-XTracePluginVersionInfo"},
        {"tp", "-sr_connect_servicerouter_port", "1", "-XTracePluginVersionInfo"},
    };
    for (const auto& line : lines) {
        RunResult r = run(line);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "{ \"Plugin Supports Test\" : true, \"Plugin Test Version\" : 1 }\n");
    }
    // Case matters.
    RunResult r = run({"tp", "-xtracepluginversioninfo"});
    EXPECT_EQ(r.err.substr(0, kStandaloneError.size()), kStandaloneError);
    EXPECT_EQ(r.code, 2);
}

TEST_F(MainTest, InitFileThatCannotBeLoaded) {
    RunResult r = run({"tp", "-init_file", "/nonexistent/init.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed to initialize from /nonexistent/init.json: does not exist\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(MainTest, RouterOptionsWithoutRouterSupportFailClearly) {
    RunResult r = run({"tp", "-sr_connect_servicerouter_host", "localhost"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no router support"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(MainTest, RouterStartupFailureExitsWithOne) {
    FakeRouter f;
    fake = &f;
    f.startup_ok = false;
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "-connect_servicerouter", "-sr_x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(f.registered, 0);
    EXPECT_EQ(f.checks, 0);
    ASSERT_EQ(f.startup_args.size(), 3u);
}

// The one main loop of router mode: passes until the router's stop rule says
// the service has ended (the rule itself is the router client's, tested with
// the real one in tests/ide), then the router client goes.
TEST_F(MainTest, RouterLoopRunsUntilTheServiceEnds) {
    FakeRouter f;
    fake = &f;
    f.end_after = 2;
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "-connect_servicerouter", "x"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(f.registered, 1);
    EXPECT_EQ(f.whiteboard_connects, 1);
    EXPECT_EQ(f.checks, 3);  // two passes, then the end
    EXPECT_EQ(f.destroyed, 1);
}

// Losing the router is a failure: its reason on standard error, exit code 1,
// and the router client is still taken down.
TEST_F(MainTest, RouterLostIsReportedWithItsReasonAndExitsWithOne) {
    FakeRouter f;
    fake = &f;
    f.end_after = 1;
    f.lost = "[handleRead]: peer has closed connection";
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "-connect_servicerouter", "x"});
    EXPECT_EQ(r.err,
              "tp: error: The connection to the ServiceRouter was lost: [handleRead]: peer has closed connection.\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(f.destroyed, 1);
}

// What the router leaves of the command line is taken by no one: each
// argument is named in a warning, and the service runs as usual.
TEST_F(MainTest, ArgumentsTheRouterLeavesAreNamedInWarnings) {
    FakeRouter f;
    fake = &f;
    f.end_after = 1;
    trace_plugin_set_router(&fake_router);
    RunResult r = run({"tp", "-connect_servicerouter", "x", "-bogus"});
    EXPECT_EQ(r.err, "tp: warning: Ignoring the unknown argument \"-bogus\"\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(f.registered, 1);
}
