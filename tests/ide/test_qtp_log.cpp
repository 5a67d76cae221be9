// Message logs: line cutting and growing, line feeds, pending lines, hex
// values, time-stamped file lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include "ide/transport/qtp_log.h"

namespace {

std::vector<std::pair<std::string, std::string>> g_events;
void sink(const char* channel, const char* text) { g_events.emplace_back(channel, text); }

struct Lines : QTPLog {
    std::vector<std::string> lines;
    void writeLine(const char* text) override { lines.push_back(text); }
};

struct LogTest : ::testing::Test {
    void SetUp() override {
        g_events.clear();
        QTPLog::setEventSink(sink);
    }
    void TearDown() override { QTPLog::setEventSink(nullptr); }
};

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

    g_events.clear();
    l.append("left over");
    l.logStart(nullptr);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].second, "logStart called but still have log data");
    EXPECT_EQ(g_events[1].first, "QTPLogError");
    EXPECT_EQ(l.length(), 0u);

    l.hexWords(0, true);
    l.hexWords(0xABC, false);
    l.append(", ");
    l.hexWords64(0x100000000ull, false);
    EXPECT_STREQ(l.text(), "0x0, 0xabc, 0x100000000");
    l.logEnd(nullptr);
}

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
    unlink(path);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}: SEND: X: a:0x1\n")))
        << buf;
}

}  // namespace
