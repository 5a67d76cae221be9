// Message logs: line cutting and growing, line feeds, pending lines, hex
// values, time-stamped file lines.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/full_targets.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "ide/transport/qtp_log.h"

namespace {

// Collects every (channel, text) pair that QTPLog passes to the event sink, in order. SetUp clears
// it, so each test sees only its own events.
std::vector<std::pair<std::string, std::string>> g_events;
void sink(const char* channel, const char* text) { g_events.emplace_back(channel, text); }

// Keeps each line that QTPLog hands to writeLine, so the tests can compare whole lines, trailing
// line feed included.
struct Lines : QTPLog {
    std::vector<std::string> lines;
    void writeLine(const char* text) override { lines.push_back(text); }
};

// Installs the sink before each test and removes it afterwards, so no event reaches g_events
// outside a test.
struct LogTest : ::testing::Test {
    void SetUp() override {
        g_events.clear();
        QTPLog::setEventSink(sink);
    }
    void TearDown() override { QTPLog::setEventSink(nullptr); }
};

// The normal log stops at 16383 characters, one short of the 16384 that capacity() reports. Once
// it is full, printf adds nothing. At logEnd the last character becomes the line feed, so the line
// is 16382 'a' plus "\n". In full message mode the line holds all 200002 characters plus "|7\n".
// Afterwards capacity() is still 16384 and length() is back to 0.
TEST_F(LogTest, CutAtCapacityUnlessFullMessageMode) {
    std::string big(20000, 'a');
    Lines l;
    l.logStart(nullptr);
    l.append(big.c_str());
    l.printf("%s", "more");  // no room: nothing
    EXPECT_EQ(l.length(), 16383u);
    l.logEnd(nullptr);
    ASSERT_EQ(l.lines.size(), 1u);
    EXPECT_EQ(l.lines[0], std::string(16382, 'a') + "\n");  // last character replaced by the line feed

    Lines f;
    f.setFullMessageMode(true);
    std::string huge(100000, 'b');
    f.logStart(nullptr);
    f.append(huge.c_str());
    f.printf("%s|%d", huge.c_str(), 7);
    f.logEnd(nullptr);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], huge + huge + "|7\n");
    EXPECT_EQ(f.capacity(), 16384u);
    EXPECT_EQ(f.length(), 0u);
}

// A line that already ends in a line feed is written as it is; any other line gets one. The event
// text has no line feed. With a null originator the event channel is "NULL originator".
TEST_F(LogTest, LineFeedsEventsAndPendingLines) {
    Lines l;
    l.logStart(nullptr);
    l.append("with lf\n");
    l.logEnd(nullptr);
    l.logStart(nullptr);
    l.append("without");
    l.logEnd(nullptr);
    ASSERT_EQ(l.lines.size(), 2u);
    EXPECT_EQ(l.lines[0], "with lf\n");
    EXPECT_EQ(l.lines[1], "without\n");
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0], std::make_pair(std::string("NULL originator"), std::string("with lf")));
    EXPECT_EQ(g_events[1].second, "without");

    // Text left over from before logStart raises two events, the second on "QTPLogError", and is
    // thrown away.
    g_events.clear();
    l.append("left over");
    l.logStart(nullptr);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].second, "logStart called but still have log data");
    EXPECT_EQ(g_events[1].first, "QTPLogError");
    EXPECT_EQ(l.length(), 0u);

    // The expected text shows lower-case hex with "0x" and no zero padding. Only the first call's
    // flag is true, and only it can supply the ", " after 0x0; the later ", " comes from append.
    l.hexWords(0, true);
    l.hexWords(0xABC, false);
    l.append(", ");
    l.hexWords64(0x100000000ull, false);
    EXPECT_STREQ(l.text(), "0x0, 0xabc, 0x100000000");
    l.logEnd(nullptr);
}

// The inner block ends the log's lifetime before the file is read, so the line must be in the file
// by then. The regex asks for HH:MM:SS, six digits of microseconds, ": ", then the text.
TEST_F(LogTest, TimestampedFileLine) {
    char path[] = "/tmp/qtp_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        TimestampedQTPFileLog log(path);
        ASSERT_TRUE(log.isOpen());
        log.logStart(nullptr);
        log.append("SEND: X: a:0x1");
        log.logEnd(nullptr);
    }
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    // The file is removed before the check, so a failed match still cleans up.
    unlink(path);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}: SEND: X: a:0x1\n")))
        << buf;
}

// Collects the messages that report formats while it is installed as gen_message_hook.
std::vector<std::string> g_reported;
// Formats into a buffer from gen_vsprintf_alloc, copies it into a std::string, then frees the
// buffer with gen_delete. The u32 argument is ignored.
void report(u32, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_reported.push_back(text);
    gen_delete(text);
}

// The log file is the program's own: a link planted in its place is not
// followed, and a log whose writes fail says so once, with the file and the
// reason, and writes nothing more.
TEST_F(LogTest, FileLogRefusesLinksAndSaysAFailedWriteOnce) {
    char dir[] = "/tmp/qtp_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // victim holds "keep", and link is a symbolic link to it at the log's path. If the link were
    // followed, "keep" would change.
    const std::string victim = std::string(dir) + "/victim", link = std::string(dir) + "/log";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    g_reported.clear();
    // The hook is saved here and restored before any assertion, so a failing assertion cannot
    // leave report installed.
    const gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = report;
    {
        QTPFileLog log(link.c_str());
        EXPECT_FALSE(log.isOpen());
        log.writeLine("not written\n");
    }
    std::vector<std::string> reported = g_reported;
    g_reported.clear();
    FullDeviceNode full(dir);
    if (full.ok()) {
        QTPFileLog log(full.path().c_str());
        EXPECT_TRUE(log.isOpen());
        log.writeLine("one\n");
        log.writeLine("two\n");
    }
    gen_message_hook = saved;
    // Exactly one report comes from the link case, so writeLine on the log that never opened adds
    // none.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Cannot create the transport log " + link + ": it is a symbolic link, which is not followed");
    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keep");
    if (full.ok()) {
        // Two writes fail, yet only one report appears.
        ASSERT_EQ(g_reported.size(), 1u);
        EXPECT_EQ(g_reported[0], "Cannot write the transport log " + full.path() +
                                     ": No space left on device; nothing more is written to it");
    }
    // Cleanup runs before the skip, so the directory is removed even when no full device node can
    // be made.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    if (!full.ok()) GTEST_SKIP() << "no device node of the full device can be made here (not root?)";
}

}  // namespace
