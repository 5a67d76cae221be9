// Event loop: registration tables, idlers, timers and one-shot alarms, driven
// by a hand-set clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/idle_notifier.h"
#include "util/ut_tick.h"

namespace {

// Value returned by fakeTick once installed as the tick source. Tests move it by hand, so timers
// fire at exact, repeatable ticks.
i32 fake_now = 0;
i32 fakeTick() {
    return fake_now;
}

// Shared log of callbacks in the order they ran; SetUp clears it before each fixture test.
std::vector<std::string> calls;

// Logs its name, then runs the optional action with the notifier that called it. This lets one
// idler change the set during a pass.
class RecordingIdler final : public Idler {
public:
    RecordingIdler(std::string name, bool nested_ok = true) : name(std::move(name)), nested_ok(nested_ok) {}
    void idle(IdleNotifier* n) override {
        calls.push_back(name);
        if (action) action(n);
    }
    bool runInNestedLoop() override { return nested_ok; }
    std::string name;
    bool nested_ok;
    std::function<void(IdleNotifier*)> action;
};

// Logs "name@now" with the tick the notifier passed in, then runs the optional action.
class RecordingTimer : public TimerListener {
public:
    explicit RecordingTimer(std::string name, bool nested_ok = true) : name(std::move(name)), nested_ok(nested_ok) {}
    void timerExpired(int now) override {
        calls.push_back(name + "@" + std::to_string(now));
        if (action) action();
    }
    bool runInNestedLoop() override { return nested_ok; }
    std::string name;
    bool nested_ok;
    std::function<void()> action;
};

// Valid listener that never wants reads or writes; used only to test registration.
class NullSocket : public SocketListener {
public:
    bool isValid() override { return true; }
    i32 getSocket() override { return 0; }
    bool wantsRead() override { return false; }
    bool wantsWrite() override { return false; }
    bool hasBufferedInput() override { return false; }
    bool hasPendingOutput() override { return false; }
    void onReadable() override {}
    void onWritable() override {}
    void onBufferedInput() override {}
    void onPending() override {}
};

class LoopTest : public ::testing::Test {
protected:
    // Each test starts at tick 1000 on the fake clock. TearDown passes null to put the real clock
    // back.
    void SetUp() override {
        fake_now = 1000;
        ut_set_tick_source(fakeTick);
        calls.clear();
    }
    void TearDown() override { ut_set_tick_source(nullptr); }
    // One loop iteration: idlers first, then timers, both with the same nested flag.
    void pass(bool nested = false) {
        n.notifyIdle(nested);
        n.notifyTimers(nested);
    }
    IdleNotifier n;
};

// ---------------------------------------------------------------------------
// Tick
// ---------------------------------------------------------------------------

TEST(Tick, SignedDifferenceSurvivesWrap) {
    // Each case is a, b and the expected signed 32-bit a - b. For example, 0x80000005 - 0x7FFFFFFB
    // wraps to 10 rather than a huge value.
    struct Case {
        i32 a, b, diff;
    } cases[] = {
        {10, 3, 7},
        {3, 10, -7},
        {(i32)0x80000005, (i32)0x7FFFFFFB, 10},  // across the sign boundary
        {4, -6, 10},                              // across zero (the 32-bit wrap)
        {(i32)0x7FFFFFFF, (i32)0x80000000, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ut_tick_diff(c.a, c.b), c.diff) << c.a << " - " << c.b;
}

TEST(Tick, SourceCanBeReplacedAndRestored) {
    ut_set_tick_source(fakeTick);
    fake_now = 12345;
    EXPECT_EQ(ut_tick_ms(), 12345);
    // Setting a source returns the previous one. Null restores the real clock, which the monotonic
    // reading stays within a second of.
    EXPECT_EQ(ut_set_tick_source(nullptr), &fakeTick);
    i32 a = ut_tick_ms();
    i32 b = ut_tick_ms_monotonic();
    EXPECT_LE(ut_tick_diff(b, a), 1000);
    EXPECT_GE(ut_tick_diff(b, a), 0);
}

TEST(Tick, WallClockCountsFrom1601) {
    // 1 January 2020 is 13222310400 s after 1 January 1601.
    EXPECT_GT(ut_time_ms(), 13222310400LL * 1000);
    i64 us = ut_time_us();
    i64 ms = ut_time_ms();
    // Microseconds are read first, so their millisecond value can be no later than the later ms
    // reading, and less than a second behind it.
    EXPECT_LE(us / 1000, ms);
    EXPECT_LT(ms - us / 1000, 1000);
}

// ---------------------------------------------------------------------------
// Idlers
// ---------------------------------------------------------------------------

TEST_F(LoopTest, IdlersRunOncePerPassInAddressOrderWithSmallAndLargeSets) {
    // The same expectations are checked at several set sizes, from 3 up to 40.
    for (int count : {3, 15, 16, 40}) {
        IdleNotifier local;
        std::vector<std::unique_ptr<RecordingIdler>> idlers;
        for (int i = 0; i < count; ++i) idlers.push_back(std::make_unique<RecordingIdler>(std::to_string(i)));
        // Add in reverse and twice: the set keeps one of each, ordered by address.
        for (int i = count - 1; i >= 0; --i) local.addIdler(idlers[(size_t)i].get());
        for (auto& idler : idlers) local.addIdler(idler.get());
        std::vector<RecordingIdler*> by_address;
        for (auto& idler : idlers) by_address.push_back(idler.get());
        // Expected call order is the idlers sorted by pointer value.
        std::sort(by_address.begin(), by_address.end());
        std::vector<std::string> expected;
        for (RecordingIdler* idler : by_address) expected.push_back(idler->name);

        calls.clear();
        local.notifyIdle(false);
        EXPECT_EQ(calls, expected) << count << " idlers";
        // Each idler counts once, despite being added twice.
        EXPECT_EQ(local.numListeners(), count);
    }
}

TEST_F(LoopTest, IdlerRemovedByAnEarlierIdlerIsSkippedAndAddedOneWaits) {
    RecordingIdler a("a"), b("b"), late("late");
    // The idler at the lower address runs first in a pass.
    RecordingIdler* first = &a < &b ? &a : &b;
    RecordingIdler* second = first == &a ? &b : &a;
    // Removing the second idler before its turn skips it. The idler added mid-pass only runs in
    // the next pass.
    first->action = [&](IdleNotifier* notifier) {
        notifier->removeIdler(second);
        notifier->addIdler(&late);
    };
    n.addIdler(&a);
    n.addIdler(&b);
    n.notifyIdle(false);
    EXPECT_EQ(calls, std::vector<std::string>{first->name});
    calls.clear();
    first->action = nullptr;
    n.notifyIdle(false);
    EXPECT_EQ(calls.size(), 2u);  // first and late
    // Unordered because the address order of late and first is not fixed.
    EXPECT_THAT(calls, ::testing::UnorderedElementsAre(first->name, "late"));
}

TEST_F(LoopTest, NestedPassRunsOnlyIdlersThatAllowIt) {
    RecordingIdler yes("yes", true), no("no", false);
    n.addIdler(&yes);
    n.addIdler(&no);
    // A nested pass skips idlers whose runInNestedLoop returns false. Removing an idler twice is
    // harmless.
    n.notifyIdle(true);
    EXPECT_EQ(calls, std::vector<std::string>{"yes"});
    calls.clear();
    n.removeIdler(&yes);
    n.removeIdler(&yes);
    n.notifyIdle(false);
    EXPECT_EQ(calls, std::vector<std::string>{"no"});
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

TEST_F(LoopTest, EqualDueTicksFireInInsertionOrderAfterEarlierOnes) {
    // Due ticks: a, b and c at 1010, later at 1011, early at 1005.
    RecordingTimer a("a"), b("b"), c("c"), early("early"), later("later");
    n.addTimer(&a, 10);
    n.addTimer(&b, 10);
    n.addTimer(&later, 11);
    n.addTimer(&c, 10);
    n.addTimer(&early, 5);
    // At 1009 only early is due. At 1010 a, b and c fire in insertion order, while later is still
    // waiting.
    fake_now += 9;
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"early@1009"}));
    calls.clear();
    fake_now += 1;
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"a@1010", "b@1010", "c@1010"}));
    // Fired timers stay registered, because they repeat.
    EXPECT_EQ(n.numListeners(), 5);
}

TEST_F(LoopTest, LatePassFiresPeriodicTimerOnceAndReArmsFromThatPass) {
    RecordingTimer t("t");
    n.addTimer(&t, 10);
    // The timer fires once, not three times, and re-arms from this pass: due at 1035 + 10 = 1045,
    // not at 1020.
    fake_now += 35;  // three intervals and a half late
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"t@1035"}));
    calls.clear();
    fake_now += 9;
    pass();
    EXPECT_TRUE(calls.empty());
    fake_now += 1;
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"t@1045"}));
}

TEST_F(LoopTest, IntervalZeroFiresInEveryPass) {
    RecordingTimer t("t");
    n.addTimer(&t, 0);
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(calls.size(), 3u);
    // A zero-interval timer is always due, so the wait until the next timer is 0.
    EXPECT_EQ(n.timeUntilNextTimer(false), 0);
}

TEST_F(LoopTest, TimersFireOnTimeAcrossTheTickWrap) {
    // Start ticks just before the sign boundary and just before the 32-bit wrap.
    for (i32 start : {(i32)0x7FFFFFF0, (i32)-16, (i32)-1}) {
        IdleNotifier local;
        fake_now = start;
        RecordingTimer soon("soon"), far("far");
        local.addTimer(&far, 40);
        local.addTimer(&soon, 20);
        calls.clear();
        // The sum is done in u32, so moving past the sign boundary or past -1 wraps rather than
        // overflowing a signed value.
        fake_now = (i32)((u32)start + 19);
        local.notifyTimers(false);
        EXPECT_TRUE(calls.empty()) << start;
        EXPECT_EQ(local.timeUntilNextTimer(false), 1) << start;
        fake_now = (i32)((u32)start + 20);
        local.notifyTimers(false);
        ASSERT_EQ(calls.size(), 1u) << start;
        EXPECT_EQ(calls[0].substr(0, 5), "soon@");
        fake_now = (i32)((u32)start + 40);
        local.notifyTimers(false);
        // At +40 far, due at +40 since it was added, runs before soon, whose re-arm at +20 also
        // lands on +40.
        ASSERT_EQ(calls.size(), 3u) << start;  // far, then soon again (re-armed at +20)
        EXPECT_EQ(calls[1].substr(0, 4), "far@");
        EXPECT_EQ(calls[2].substr(0, 5), "soon@");
    }
}

TEST_F(LoopTest, CallbackRemovingAnotherDueTimerPreventsItsCallback) {
    RecordingTimer a("a"), b("b");
    // a was added first with the same due tick, so it runs first and removes b. b is never called,
    // and its interval reads -1 once it is unregistered.
    a.action = [&] { n.removeTimer(&b); };
    n.addTimer(&a, 5);
    n.addTimer(&b, 5);
    fake_now += 5;
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"a@1005"}));
    EXPECT_EQ(n.timerInterval(&b), -1);
}

TEST_F(LoopTest, TimerAddedWhereARemovedOneWasDoesNotFireEarly) {
    // The first callback removes x (freeing its entry) and adds y, whose entry
    // may take x's memory; y is due in 1000 ms and must not fire in this pass.
    for (int round = 0; round < 20; ++round) {
        IdleNotifier local;
        RecordingTimer a("a"), x("x"), y("y");
        a.action = [&] {
            local.removeTimer(&x);
            local.addTimer(&y, 1000);
        };
        // Both intervals are 0, so a and x are due in the first pass at 1000.
        local.addTimer(&a, 0);
        local.addTimer(&x, 0);
        calls.clear();
        local.notifyTimers(false);
        EXPECT_EQ(calls, (std::vector<std::string>{"a@1000"})) << "round " << round;
        local.removeTimer(&a);
        local.removeTimer(&y);
    }
}

TEST_F(LoopTest, CallbacksMayAddRemoveAndResetTimersDuringAPass) {
    RecordingTimer a("a"), b("b"), c("c");
    a.action = [&] {
        n.removeTimer(&a);     // itself
        n.addTimer(&c, 0);     // added during the pass: not taken by it
        n.resetTimer(&b, 50);  // b was due in this pass; its new entry is not
    };
    n.addTimer(&a, 1);
    n.addTimer(&b, 1);
    fake_now += 1;
    // At 1001 only a runs: b's reset inside a's callback moves it to 1051, and c joined after the
    // pass began.
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"a@1001"}));
    calls.clear();
    // The next pass at the same tick takes c.
    pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"c@1001"}));
    EXPECT_EQ(n.timerInterval(&b), 50);
    EXPECT_EQ(n.timeUntilNextTimer(false), 0);  // c, interval 0
}

TEST_F(LoopTest, RegistrationOfUnknownAndRepeatedTimers) {
    RecordingTimer t("t"), never("never");
    // An unknown timer has interval -1, cannot be reset or removed, and with no timers at all the
    // wait is -1.
    EXPECT_EQ(n.timerInterval(&never), -1);
    EXPECT_FALSE(n.resetTimer(&never, 10));
    EXPECT_FALSE(n.removeTimer(&never));
    EXPECT_EQ(n.numListeners(), 0);
    EXPECT_EQ(n.timeUntilNextTimer(false), -1);

    n.addTimer(&t, 7);
    n.addTimer(&t, 7);  // two entries
    // Adding a timer records the notifier on the listener.
    EXPECT_EQ(t.getIdleNotifier(), &n);
    EXPECT_EQ(n.numListeners(), 2);
    fake_now += 7;
    pass();
    EXPECT_EQ(calls.size(), 2u);
    // Resetting drops every entry for t and adds a single one with the new interval.
    EXPECT_TRUE(n.resetTimer(&t, 3));  // both go, one comes
    EXPECT_EQ(n.numListeners(), 1);
    EXPECT_EQ(n.timeUntilNextTimer(false), 3);
    EXPECT_TRUE(n.removeTimer(&t));
    EXPECT_EQ(n.numListeners(), 0);
}

TEST_F(LoopTest, NestedPassTakesOnlyNestedTimersAndTheyAloneShortenItsWait) {
    // outer allows only top-level passes and inner allows nested ones. timeUntilNextTimer counts
    // only the timers the given kind of pass may run: 5 for top level, 30 for nested.
    RecordingTimer outer("outer", false), inner("inner", true);
    n.addTimer(&outer, 5);
    n.addTimer(&inner, 30);
    EXPECT_EQ(n.timeUntilNextTimer(false), 5);
    EXPECT_EQ(n.timeUntilNextTimer(true), 30);
    fake_now += 40;
    // At 1040 the nested pass runs only inner. The top-level pass then runs outer; inner re-armed
    // to 1070, so it does not repeat.
    pass(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"inner@1040"}));
    calls.clear();
    pass(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"outer@1040"}));

    IdleNotifier only_outer;
    only_outer.addTimer(&outer, 5);
    // With no nested-capable timer, a nested wait is -1.
    EXPECT_EQ(only_outer.timeUntilNextTimer(true), -1);
}

// ---------------------------------------------------------------------------
// Alarms
// ---------------------------------------------------------------------------

int alarms_destroyed = 0;

// Constructing one registers it with the process-wide notifier, due after ms. The destructor
// counts every deletion.
class RecordingAlarm : public AlarmHandler {
public:
    RecordingAlarm(std::string name, int ms) : AlarmHandler(ms), name(std::move(name)) {}
    ~RecordingAlarm() override { ++alarms_destroyed; }
    void alarm() override { calls.push_back(name); }
    std::string name;
};

TEST_F(LoopTest, AlarmNeverFiresInANestedPassAndOnceInTheNextTopLevelPass) {
    // get() returns the same process-wide notifier on each call.
    IdleNotifier* g = IdleNotifier::get();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(IdleNotifier::get(), g);
    alarms_destroyed = 0;
    int before = g->numListeners();
    // Not kept by the test: after firing, the alarm deletes itself, as alarms_destroyed later
    // shows.
    new RecordingAlarm("decode", 0);
    fake_now += 100;
    // Nested passes never run the alarm, and it does not count toward the nested wait.
    for (int i = 0; i < 3; ++i) {
        g->notifyIdle(true);
        g->notifyTimers(true);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(g->timeUntilNextTimer(true), -1);
    // The first top-level pass fires and deletes it. A second pass finds nothing, and the listener
    // count is back where it started.
    g->notifyTimers(false);
    EXPECT_EQ(calls, std::vector<std::string>{"decode"});
    EXPECT_EQ(alarms_destroyed, 1);  // deleted itself
    g->notifyTimers(false);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(g->numListeners(), before);
}

TEST_F(LoopTest, AlarmDestroyedBeforeFiringUnregistersAndRestartMovesItsDueTick) {
    IdleNotifier* g = IdleNotifier::get();
    int before = g->numListeners();
    // Due at 1050, and registered at once.
    auto* a = new RecordingAlarm("a", 50);
    EXPECT_EQ(g->numListeners(), before + 1);
    fake_now += 40;
    // restart at tick 1040 moves the due tick to 1040 + 50 = 1090, so the pass at 1060 finds
    // nothing.
    a->restart();  // now due at +90
    fake_now += 20;
    g->notifyTimers(false);
    EXPECT_TRUE(calls.empty());
    // Deleting before it fires unregisters it, so nothing fires even 100 ms later.
    delete a;
    EXPECT_EQ(g->numListeners(), before);
    fake_now += 100;
    g->notifyTimers(false);
    EXPECT_TRUE(calls.empty());
}

TEST_F(LoopTest, AlarmsRegisteredFromAnAlarmRunInALaterPass) {
    IdleNotifier* g = IdleNotifier::get();
    alarms_destroyed = 0;
    // Registers a new alarm from inside alarm(). The new one is not run in that same pass, only in
    // the next; both delete themselves.
    struct Chain : RecordingAlarm {
        using RecordingAlarm::RecordingAlarm;
        void alarm() override {
            RecordingAlarm::alarm();
            new RecordingAlarm("second", 0);
        }
    };
    new Chain("first", 0);
    g->notifyTimers(false);
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    g->notifyTimers(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(alarms_destroyed, 2);
}

// ---------------------------------------------------------------------------
// Socket table and the process-wide notifier
// ---------------------------------------------------------------------------

TEST_F(LoopTest, SocketRegistrationKeepsOneEntryAndCompactsFromTheBack) {
    NullSocket s0, s1, s2;
    n.addSocketListener(&s0);
    n.addSocketListener(&s1);
    n.addSocketListener(&s2);
    n.addSocketListener(&s1);  // old entry nulled, new one appended, then compacted back
    // Reference to the live table, so it reflects the changes below.
    const auto& table = n.socketTable();
    ASSERT_EQ(table.count(), 3);
    EXPECT_EQ(table.item(0), &s0);
    EXPECT_EQ(table.item(1), &s1);
    EXPECT_EQ(table.item(2), &s2);
    n.removeSocketListener(&s0);  // the last entry fills slot 0
    ASSERT_EQ(table.count(), 2);
    EXPECT_EQ(table.item(0), &s2);
    EXPECT_EQ(table.item(1), &s1);
    // numListeners counts socket listeners too.
    EXPECT_EQ(n.numListeners(), 2);
}

TEST(LoopDeathTest, SecondProcessWideNotifierIsAnAssertion) {
    // Once get() has produced the process-wide notifier, constructing another with true fails this
    // assertion, which exits with code 1.
    EXPECT_EXIT(
        {
            IdleNotifier::get();
            new IdleNotifier(true);
        },
        ::testing::ExitedWithCode(1), "!global \\|\\| globalNotifier == 0");
}

TEST(LoopDeathTest, DestroyedProcessWideNotifierIsGoneForGood) {
    // After the process-wide notifier is deleted, get() stays null, even once a new one is made
    // with true. An AlarmHandler then cannot register and exits with code 1. The distinct codes 2
    // and 3 mark which earlier check failed.
    EXPECT_EXIT(
        {
            delete IdleNotifier::get();
            if (IdleNotifier::get() != nullptr) _exit(2);
            // A fresh process-wide notifier may be made now, but get() stays null.
            IdleNotifier again(true);
            if (IdleNotifier::get() != nullptr) _exit(3);
            struct A : AlarmHandler {
                A() : AlarmHandler(0) {}
                void alarm() override {}
            };
            new A();
        },
        ::testing::ExitedWithCode(1), "Unable to get IdleNotifier in AlarmHandler.");
}

}  // namespace
