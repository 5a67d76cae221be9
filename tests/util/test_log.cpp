// Logging helpers: muting and unmuting of busy call sites on a hand-set
// clock, the statistics timer and its switch, "Stack" scopes, and the scopes
// of the event loop's notify operations.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/test_kitel_reader.h"
#include "util/idle_notifier.h"
#include "util/ut_log.h"

extern char** environ;

namespace {

using kitel_test::Record;

i64 fake_ms = 5000000;
i64 fakeClock() { return fake_ms; }

std::vector<Record> allRecords() { return kitel_test::read_live(KITEL_ThreadLog()).records; }

// Records written since the mark, optionally only those on one channel.
std::vector<Record> since(size_t mark, const std::string& channel = "") {
    std::vector<Record> all = allRecords();
    std::vector<Record> out;
    for (size_t i = mark; i < all.size(); i++)
        if (channel.empty() || all[i].channel == channel) out.push_back(all[i]);
    return out;
}

class LogSpamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ms += 100000;  // every test starts well after the last
        LogSpamControl::setClock(fakeClock);
        ASSERT_NE(KITEL_ThreadLog(), nullptr);
    }
    void TearDown() override { LogSpamControl::setClock(nullptr); }

    // Calls allow n times; returns how many answered true.
    static int calls(LogSpamControl& c, int n) {
        int allowed = 0;
        for (int i = 0; i < n; i++) allowed += c.allow();
        return allowed;
    }
};

TEST_F(LogSpamTest, AFullBatchWithinTheThresholdMutesTheSite) {
    LogSpamControl c("void Site::busy()", "Stats__void Site::busy()", 25, 100);
    EXPECT_STREQ(c.name(), "void Site::busy()");
    size_t mark = allRecords().size();
    // The first check only notes its time: there was no earlier check.
    EXPECT_EQ(calls(c, 100), 100);
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(calls(c, 99), 99);
    EXPECT_TRUE(since(mark, "LogSpam").empty());

    EXPECT_FALSE(c.allow());  // the 200th call: a whole batch in 0 ms
    EXPECT_FALSE(c.enabled());
    EXPECT_EQ(c.blocked(), 1u);
    EXPECT_EQ(c.total(), 200u);
    EXPECT_GT(c.muteNumber(), 0u);
    std::vector<Record> spam = since(mark, "LogSpam");
    ASSERT_EQ(spam.size(), 1u);
    EXPECT_EQ(spam[0].text, std::to_string(c.muteNumber()) + ": void Site::busy(), logging disabled");

    // Mute numbers count over all sites.
    LogSpamControl other("other", "Stats__other", 25, 10);
    calls(other, 20);
    EXPECT_EQ(other.muteNumber(), c.muteNumber() + 1);
}

TEST_F(LogSpamTest, TheThresholdIsInclusive) {
    const struct {
        i64 gap;
        bool muted;
    } cases[] = {{0, true}, {25, true}, {26, false}, {1000, false}};
    for (const auto& k : cases) {
        LogSpamControl c("site", "Stats__site", 25, 100);
        calls(c, 100);  // first check
        for (int batch = 0; batch < 3; batch++) {
            fake_ms += k.gap;
            calls(c, 100);
        }
        EXPECT_EQ(!c.enabled(), k.muted) << "gap " << k.gap;
        fake_ms += 100000;
    }
}

TEST_F(LogSpamTest, AQuietGapUnmutesAndReportsTheBlockedCalls) {
    LogSpamControl c("quiet", "Stats__quiet", 25, 100);
    calls(c, 200);
    ASSERT_FALSE(c.enabled());
    EXPECT_EQ(calls(c, 4), 0);  // still within the threshold
    EXPECT_EQ(c.blocked(), 5u);
    size_t mark = allRecords().size();
    fake_ms += 26;
    EXPECT_TRUE(c.allow());
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.blocked(), 5u);
    std::vector<Record> spam = since(mark, "LogSpam");
    ASSERT_EQ(spam.size(), 1u);
    EXPECT_EQ(spam[0].text, std::to_string(c.muteNumber()) + ": quiet, logging enabled, 5 calls blocked");
}

TEST_F(LogSpamTest, ABusyMutedSiteWaitsForTheStatisticsTimerToClearItsCount) {
    LogSpamControl c("busy", "Stats__busy", 25, 100);
    calls(c, 200);
    ASSERT_FALSE(c.enabled());
    calls(c, 150);  // a full batch more while muted
    fake_ms += 30;
    EXPECT_FALSE(c.allow());  // the count of 151 keeps it muted despite the gap
    EXPECT_EQ(c.count(), 151u);

    size_t mark = allRecords().size();
    logStatsTimer.timerExpired(0);
    EXPECT_EQ(c.count(), 0u);
    std::vector<Record> stats = since(mark, "Stats__busy");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].type, u32(KITEL_REC_INT64));
    EXPECT_EQ(stats[0].value, 151u);

    fake_ms += 30;
    EXPECT_TRUE(c.allow());
    std::vector<Record> spam = since(mark, "LogSpam");
    ASSERT_EQ(spam.size(), 1u);
    // Every call refused since the control was made: 1 + 150 + 1.
    EXPECT_EQ(spam[0].text, std::to_string(c.muteNumber()) + ": busy, logging enabled, 152 calls blocked");
}

bool inStatsList(const LogSpamControl* c) {
    for (UTListNode* n = LogSpamControl::statsList().head(); n; n = n->next)
        if (reinterpret_cast<const LogSpamControl*>(static_cast<UTListValueNode*>(n)->value) == c) return true;
    return false;
}

TEST_F(LogSpamTest, ControlsJoinTheStatisticsListAndLeaveItWhenDestroyed) {
    auto* c = new LogSpamControl("gone", "Stats__gone", 25, 100);
    EXPECT_TRUE(inStatsList(c));
    c->registerForStats();  // once only
    u32 count = LogSpamControl::statsList().count();
    calls(*c, 3);
    size_t mark = allRecords().size();
    logStatsTimer.timerExpired(0);
    ASSERT_EQ(since(mark, "Stats__gone").size(), 1u);
    EXPECT_EQ(since(mark, "Stats__gone")[0].value, 3u);
    delete c;
    EXPECT_EQ(LogSpamControl::statsList().count(), count - 1);
    // The timer must not reach the destroyed control (a sanitizer build
    // would catch the read).
    mark = allRecords().size();
    logStatsTimer.timerExpired(0);
    EXPECT_TRUE(since(mark, "Stats__gone").empty());
}

TEST(LogStats, TimerArmedOnTheProcessWideLoopOnlyWhenTheSwitchIsOn) {
    const char* env = getenv("TWK_GSW_ReportTWKLogStats");
    if (env && std::string(env) == "0") {
        // The child run: nothing was armed.
        EXPECT_FALSE(logStatsTimer.isRegistered());
        EXPECT_EQ(IdleNotifier::get()->timerInterval(&logStatsTimer), -1);
        return;
    }
    // Armed by the static initialiser, before main.
    EXPECT_TRUE(logStatsTimer.isRegistered());
    ASSERT_NE(IdleNotifier::get(), nullptr);
    EXPECT_EQ(IdleNotifier::get()->timerInterval(&logStatsTimer), 1000);
    EXPECT_TRUE(logStatsTimer.runInNestedLoop());

    // Run this test again in a child with the switch off.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++)
        if (std::string(*e).rfind("TWK_GSW_ReportTWKLogStats=", 0) != 0) env_strings.push_back(*e);
    env_strings.push_back("TWK_GSW_ReportTWKLogStats=0");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=LogStats.TimerArmedOnTheProcessWideLoopOnlyWhenTheSwitchIsOn";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Scopes
// ---------------------------------------------------------------------------

TEST(LogStackScope, EntersAndLeavesOnTheStackChannelOnlyWhenEnabled) {
    size_t mark = allRecords().size();
    { LogStackScope off("never", false); }
    EXPECT_TRUE(since(mark).empty());

    u32 depth = KITEL_StackScope.depth;
    {
        LogStackScope outer("outer");
        {
            LogStackScope inner("inner", true);
            EXPECT_EQ(KITEL_StackScope.depth, depth + 2);
        }
    }
    EXPECT_EQ(KITEL_StackScope.depth, depth);
    std::vector<Record> r = since(mark);
    ASSERT_EQ(r.size(), 4u);
    const u32 types[] = {KITEL_REC_ENTER_SCOPE, KITEL_REC_ENTER_SCOPE, KITEL_REC_LEAVE_SCOPE, KITEL_REC_LEAVE_SCOPE};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(r[i].type, types[i]);
        EXPECT_EQ(r[i].channel, "Stack");
    }
    EXPECT_EQ(r[0].text, "outer");
    EXPECT_EQ(r[1].text, "inner");
}

TEST_F(LogSpamTest, NotifyOperationsOpenTheirScopesUntilMuted) {
    IdleNotifier n;
    const struct {
        const char* signature;
        std::function<void()> call;
    } ops[] = {
        {"void IdleNotifier::notifyIdle(bool)", [&] { n.notifyIdle(false); }},
        {"void IdleNotifier::notifyTimers(bool)", [&] { n.notifyTimers(true); }},
        {"void IdleNotifier::notifySocketActivity(signed int, bool, bool)",
         [&] { n.notifySocketActivity(0, true, false); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.signature);
        size_t mark = allRecords().size();
        op.call();
        std::vector<Record> r = since(mark, "Stack");
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].type, u32(KITEL_REC_ENTER_SCOPE));
        EXPECT_EQ(r[0].text, op.signature);
        EXPECT_EQ(r[1].type, u32(KITEL_REC_LEAVE_SCOPE));

        // 25 ms and a check every 100 calls: two batches at one instant mute it.
        for (int i = 0; i < 200; i++) op.call();
        mark = allRecords().size();
        op.call();
        EXPECT_TRUE(since(mark, "Stack").empty());
        fake_ms += 26;
        op.call();
        EXPECT_EQ(since(mark, "Stack").size(), 2u);
        // Its statistics go out under "Stats__" and the signature.
        logStatsTimer.timerExpired(0);
        EXPECT_EQ(since(mark, std::string("Stats__") + op.signature).size(), 1u);
    }
}

}  // namespace
