// The message-output hook: how messages are prefixed, counted and flagged on
// their way to the client's command pane, and when they go to standard error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "host/plugin/trace_plugin.h"

namespace {

// One call to printToCommandPane as the client saw it. The text is copied into a std::string, so
// it stays valid after the call returns.
struct Printed {
    bool error;
    std::string text;
};

// A client that records every pane print and ignores every other call. Setting disconnected makes
// isDisconnected report true. Setting reenter makes each print raise one more message through the
// route, so a message can arise while one is being sent.
class RecordingClient : public TracePluginInterface {
public:
    std::vector<Printed> printed;
    bool disconnected = false;
    bool reenter = false;

    void sendDecodeResponse(DecodeResult*) override {}
    void printToCommandPane(bool error, const char* text) override {
        printed.push_back({error, text});
        // This nested warning is raised from inside a print. The test that sets reenter expects it
        // on standard error, not in printed.
        if (reenter) route(4, "nested %d", 1);  // e.g. the client's own write failing
    }
    void printToCommandPaneOnce(int, const char*) override {}
    void notifyUserOfTraceProblem(const char*, const char*) override {}
    void sendAddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return disconnected; }

    // Packs the variadic arguments into a va_list for trace_output_route, as a message hook would
    // receive them. The list is used only during the call, so va_end follows at once.
    void route(u32 code, const char* format, ...) {
        va_list args;
        va_start(args, format);
        trace_output_route(this, code, format, args);
        va_end(args);
    }
};

// gen_error_count and gen_error_total are process-wide and keep growing across tests. SetUp
// snapshots them, so counted and totalCounted report only what has risen since then.
class OutputHook : public ::testing::Test {
protected:
    void SetUp() override {
        gen_setprogname("tp");
        // The snapshot holds seven counters, codes 0 to 6. The loop at 100 checks exactly these
        // codes.
        memcpy(counts_before, gen_error_count, sizeof(counts_before));
        total_before = gen_error_total;
    }
    // Resets errno so that a value left by one test cannot reach the next.
    void TearDown() override { errno = 0; }
    // Unsigned subtraction, so a counter that did not move gives 0.
    u32 counted(int code) const { return gen_error_count[code] - counts_before[code]; }
    u32 totalCounted() const { return gen_error_total - total_before; }

    RecordingClient client;
    u32 counts_before[7];
    u32 total_before;
};

// One row of the table test. It gives the code and format to route, the errno to set first, the
// text the pane must get, its error flag, the one counter that must rise, and whether the total
// rises.
struct HookCase {
    u32 code;
    const char* format;
    int errno_value;
    const char* expected;  // %E stands for strerror(errno_value)
    bool error_flag;
    int counted_as;        // -1: not counted
    bool in_total;
};

}  // namespace

// Example row: 106 with ENOENT must give "tp: open x: " plus strerror(ENOENT), with no newline
// added and the count under 6 only. By contrast, 102 with errno 0 gets no error text, and 50 and
// 100 raise no counter.
TEST_F(OutputHook, PrefixesNewlinesFlagsAndCounters) {
    const HookCase cases[] = {
        {4, "disk %s full", 0, "tp: warning: disk x full\n", false, 4, false},
        {3, "bad value %s\n", 0, "tp: error: bad value x\n", true, 3, true},
        {5, "note %s", 0, "tp: info: note x\n", false, 5, false},
        {1, "gone %s", 0, "tp: disaster: gone x\n", true, 1, true},
        {6, "plain %s", 0, "plain x", false, 6, false},
        {0, "assertion: %s", 0, "tp: assertion: x\n", true, 0, true},
        {106, "open %s", ENOENT, "tp: open x: %E", false, 6, false},
        {102, "read %s", 0, "tp: fatal: read x\n", true, 2, true},
        {103, "write %s", EACCES, "tp: error: write x: %E", true, 3, true},
        {50, "odd %s", 0, "tp: odd x\n", false, -1, false},
        {100, "hundred %s", EPERM, "tp: hundred x\n", false, -1, false},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.format);
        // Called again for each row, so the counters are measured per message rather than over the
        // whole loop.
        SetUp();
        client.printed.clear();
        // Set just before routing, because the hook reads errno for rows that ask for error text.
        errno = c.errno_value;
        client.route(c.code, c.format, "x");
        ASSERT_EQ(client.printed.size(), 1u);
        std::string expected = c.expected;
        size_t at = expected.find("%E");
        // Puts the C library's own wording for the number in place of %E, so the expected text
        // does not depend on that wording.
        if (at != std::string::npos) expected.replace(at, 2, strerror(c.errno_value));
        EXPECT_EQ(client.printed[0].text, expected);
        EXPECT_EQ(client.printed[0].error, c.error_flag);
        // Every counter from 0 to 6 is checked, so a message counted under the wrong code fails.
        // For example, row 102 may raise counter 2 alone.
        for (int code = 0; code < 7; code++) EXPECT_EQ(counted(code), code == c.counted_as ? 1u : 0u) << code;
        EXPECT_EQ(totalCounted(), c.in_total ? 1u : 0u);
        // Only rows whose expected text holds error text expect errno to be cleared afterwards.
        if (at != std::string::npos) {
            EXPECT_EQ(errno, 0);  // the error number is consumed
        }
    }
}

// The line end a value brings counts: no empty line after it.
TEST_F(OutputHook, OneLineEndWhenTheValueEndsTheLine) {
    // Three values are routed: one that ends with a newline, one that does not, and an empty one.
    // Each must end with exactly one newline.
    client.route(4, "%s", "pending synchronize\n");
    client.route(4, "%s", "no end");
    client.route(4, "%s", "");
    ASSERT_EQ(client.printed.size(), 3u);
    EXPECT_EQ(client.printed[0].text, "tp: warning: pending synchronize\n");
    EXPECT_EQ(client.printed[1].text, "tp: warning: no end\n");
    EXPECT_EQ(client.printed[2].text, "tp: warning: \n");
}

TEST_F(OutputHook, ErrorTextOnlyWhenAskedForAndErrnoKeptOtherwise) {
    errno = EIO;
    // Code 4 asks for no error text, so EIO must neither appear in the message nor be cleared.
    client.route(4, "no error text");
    ASSERT_EQ(client.printed.size(), 1u);
    EXPECT_EQ(client.printed[0].text, "tp: warning: no error text\n");
    EXPECT_EQ(errno, EIO);
}

TEST_F(OutputHook, NoProgramNameWhenNoneIsSet) {
    // With no program name set, the "tp: " prefix is dropped. The name is restored before the
    // ASSERT, because a failing ASSERT returns early and would otherwise leave it unset for later
    // tests.
    gen_setprogname(nullptr);
    client.route(3, "x");
    gen_setprogname("tp");
    ASSERT_EQ(client.printed.size(), 1u);
    EXPECT_EQ(client.printed[0].text, "error: x\n");
}

TEST_F(OutputHook, WithoutAConnectedClientTheDefaultRoutineWrites) {
    // A disconnected client must receive nothing; the text goes to standard error instead.
    client.disconnected = true;
    testing::internal::CaptureStderr();
    client.route(4, "to stderr %d", 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(client.printed.empty());
    EXPECT_NE(err.find("to stderr 7"), std::string::npos) << err;

    // No client at all: same path.
    testing::internal::CaptureStderr();
    // The lambda takes an ellipsis because a va_list can only be made inside a variadic function.
    // It passes a null client.
    [] (u32 code, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        trace_output_route(nullptr, code, fmt, args);
        va_end(args);
    }(4, "null client %d", 8);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("null client 8"), std::string::npos) << err;
}

TEST_F(OutputHook, AMessageRaisedWhileSendingDoesNotLoop) {
    // The outer message reaches the pane once, and the nested one reaches standard error. The
    // single entry in printed shows the nested message was not sent back to the pane.
    client.reenter = true;
    testing::internal::CaptureStderr();
    client.route(4, "outer");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(client.printed.size(), 1u);
    EXPECT_EQ(client.printed[0].text, "tp: warning: outer\n");
    EXPECT_NE(err.find("nested 1"), std::string::npos) << err;
}

TEST_F(OutputHook, HookWithoutCurrentPluginUsesTheDefaultRoutine) {
    // Precondition: nothing in this test program has set current_plugin.
    ASSERT_EQ(current_plugin, nullptr);
    testing::internal::CaptureStderr();
    [] (u32 code, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        trace_output_hook(code, fmt, args);
        va_end(args);
    }(3, "no plugin %s", "yet");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no plugin yet"), std::string::npos) << err;
}

namespace {

// The client the test's own message hook routes to: connected, so that
// only a message that ends the run reaches standard error.
RecordingClient* g_routed = nullptr;

// Matches the gen_message_fn_t signature, so it can stand in for gen_message_hook. It forwards
// every message to g_routed.
void routeToClient(u32 code, const char* format, va_list args) { trace_output_route(g_routed, code, format, args); }

void endingRun(u32 code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vmessage_ending_run(code, format, args, 0);
    va_end(args);
}

}  // namespace

// The reason the run ends reaches standard error while a client is served
// (its pane gets it too), counted once; other messages go to the pane only.
TEST_F(OutputHook, TheReasonTheRunEndsGoesToStandardErrorAsWell) {
    g_routed = &client;
    // The hook is global, so it is saved here and restored after the capture. Later tests then see
    // the hook they had before.
    const gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = routeToClient;
    testing::internal::CaptureStderr();
    // This error does not end the run, so it must reach the pane only.
    gen_error("an error the run %s", "survives");
    errno = EIO;
    endingRun(GEN_MSG_ERROR, "the router is %s", "gone");
    // The errno flag appends strerror(EIO), which was set just above. The pane's copy of that
    // message has no newline after it.
    endingRun(GEN_MSG_ERRNO + GEN_MSG_FATAL, "cannot read %s", "x");
    const std::string err = testing::internal::GetCapturedStderr();
    gen_message_hook = saved;
    g_routed = nullptr;
    EXPECT_EQ(err, std::string("tp: error: the router is gone\n") + "tp: fatal: cannot read x: " + strerror(EIO) +
                       "\n");
    ASSERT_EQ(client.printed.size(), 3u);
    EXPECT_EQ(client.printed[0].text, "tp: error: an error the run survives\n");
    EXPECT_EQ(client.printed[1].text, "tp: error: the router is gone\n");
    // The error text was the message's: the pane's copy has it too.
    EXPECT_EQ(client.printed[2].text, std::string("tp: fatal: cannot read x: ") + strerror(EIO));
    // Two errors are counted under 3 and one fatal under 2, giving a total of 3. Each message is
    // counted once even though it went to both the pane and standard error.
    EXPECT_EQ(counted(3), 2u);
    EXPECT_EQ(counted(2), 1u);
    EXPECT_EQ(totalCounted(), 3u);
    EXPECT_EQ(gen_message_ends_run, 0);
}

// Every fatal path of the library says why the process ends on standard
// error while a client is served.
TEST_F(OutputHook, FatalPathsSayWhyOnStandardErrorWhileAClientIsServed) {
    // The expected text in says is a regular expression, which is why the parentheses in the
    // gen_assert_check row are escaped.
    struct Case {
        const char* name;
        void (*end)();
        int status;
        const char* says;
    } cases[] = {
        {"gen_fatal", [] { gen_fatal(4, "out of %s", "luck"); }, 4, "tp: fatal: out of luck"},
        {"gen_fatal with 0", [] { gen_fatal(0, "done %d", 1); }, 0, "tp: done 1"},
        {"PERROR_EXIT", [] { errno = ENOSPC; PERROR_EXIT(5, "cannot write %s", "y"); }, 5, "tp: fatal: cannot write y"},
        {"gen_assert_fail", [] { gen_assert_fail("broken %s", "z"); }, 1, "tp: assertion: broken z"},
        {"gen_assert_check", [] { gen_assert_check(0, "a == b", "file.cpp", 12, 0); }, 1,
         "Assertion \\(a == b\\) failed in 'file.cpp' on line 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT runs the statement in a child process. The hooks set inside it therefore
        // leave this process unchanged, and only the child's exit status and standard error are
        // checked.
        EXPECT_EXIT(
            {
                g_routed = &client;
                gen_message_hook = routeToClient;
                gen_assert_message_hook = routeToClient;
                c.end();
            },
            testing::ExitedWithCode(c.status), c.says);
    }
}
