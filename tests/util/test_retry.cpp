// Retry handlers: time-limit specifications, time limits and the time-to-die
// limit on a hand-set tick, conditions and their ownership, and the waits of
// the event-loop handler.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "util/idle_notifier.h"
#include "util/ut_retry.h"
#include "util/ut_tick.h"

namespace {

// The hand-set tick that fakeTick returns; SetUp installs fakeTick as the tick source, so handlers
// see time move only through advance.
i32 fake_now = 0;
i32 fakeTick() { return fake_now; }
// Moves the hand-set tick on, wrapping like the real one.
void advance(i32 ms) { fake_now = i32(u32(fake_now) + u32(ms)); }

// Every message sent through gen_message_hook while a RetryTest runs, kept as its code and
// formatted text; SetUp empties it.
std::vector<std::pair<u32, std::string>> messages;
// Formats with the caller's va_list into a heap string, copies that into the vector and frees the
// heap string at once.
void captureMessage(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    messages.emplace_back(code, text);
    gen_free(text);
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 0x7ffff000 is 4095 below the largest signed i32, so any wait of more than about four
        // seconds crosses the wrap.
        fake_now = 0x7ffff000;  // near the wrap of the signed tick
        ut_set_tick_source(fakeTick);
        saved_hook = gen_message_hook;
        gen_message_hook = captureMessage;
        messages.clear();
    }
    // All handlers share the time-to-die, which is set here through the class and not an object,
    // so it goes back to -1. Otherwise a value set by one test would end the handlers of the next.
    // The hook and the tick source are restored as well.
    void TearDown() override {
        RetryHandler::setTimeToDie(-1);
        gen_message_hook = saved_hook;
        ut_set_tick_source(nullptr);
    }
    gen_message_fn_t saved_hook = nullptr;
};

// A handler whose wait does nothing.
class Plain : public RetryHandler {
public:
    using RetryHandler::RetryHandler;
    void wait() override {}
};

// Answers with allow. Through optional pointers it counts how often it was asked and whether it
// was destroyed. The counters outlive it, so a deletion done by a handler can still be observed.
class Flag : public RetryCondition {
public:
    explicit Flag(bool allow, int* checks = nullptr, int* deleted = nullptr)
        : allow(allow), checks(checks), deleted(deleted) {}
    ~Flag() override {
        if (deleted) ++*deleted;
    }
    bool check() override {
        if (checks) ++*checks;
        return allow;
    }
    bool allow;
    int* checks;
    int* deleted;
};

// The cases expect a spec from 1 to 999999 to count in units of 15000 ms, capped at the largest
// i32: 143165 gives 2147475000, while 143166 would pass the cap. A spec above 1000000 gives its
// excess in ms, so 1060000 gives 60000. Exactly 1000000 gives the cap, -1 acts as 1, and 0 or -2
// mean no limit (-1).
TEST_F(RetryTest, TimeLimitSpecifications) {
    const struct {
        int spec;
        int ms;
    } cases[] = {
        {-1, 15000},     {1, 15000},           {4, 60000},          {1000000, 2147483647},
        {1000001, 1},    {1060000, 60000},     {143165, 2147475000}, {143166, 2147483647},
        {0, -1},         {-2, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryHandler::timeLimitOf(c.spec), c.ms) << c.spec;
        Plain h(c.spec);
        EXPECT_EQ(h.getTimeLimit(), c.ms) << c.spec;
    }
    // A default-built handler has no limit, and its start tick reads all ones.
    Plain none;
    EXPECT_EQ(none.getTimeLimit(), -1);
    EXPECT_EQ(none.getStartTick(), 0xffffffffu);
}

TEST_F(RetryTest, TimeLimitCountsFromStartAcrossTheTickWrap) {
    // 1060000 gives 60000 ms. The retry is allowed at 59999 ms after start and refused at exactly
    // 60000, so the limit counts as reached when the elapsed time equals it, even though the tick
    // turned negative in between.
    Plain h(1060000);
    h.start();
    EXPECT_EQ(h.getStartTick(), u32(fake_now));
    advance(59999);  // wraps past the largest signed tick
    EXPECT_LT(fake_now, 0);
    EXPECT_TRUE(h.retryOp());
    advance(1);
    EXPECT_FALSE(h.retryOp());
    // restart takes the current tick as the new start, so the same handler may retry again.
    h.restart();
    EXPECT_TRUE(h.retryOp());
    h.finish();

    // A limit changed afterwards applies to the running wait.
    h.setTimeLimit(10);
    // Only 10 ms after the restart, the new 10 ms limit is already used up. So setTimeLimit
    // measures against the start kept from restart, and finish did not clear that start.
    advance(10);
    EXPECT_FALSE(h.retryOp());
}

TEST_F(RetryTest, NoTimeLimitRetriesForEverEvenPastTheTimeToDie) {
    Plain h;
    h.start();
    EXPECT_EQ(h.getStartTick(), 0xffffffffu);  // nothing started
    // The time-to-die of 1 has passed 5000 ms later, yet a handler with no limit still retries.
    RetryHandler::setTimeToDie(1);
    advance(5000);
    EXPECT_TRUE(RetryHandler::isTimeToDie());
    EXPECT_TRUE(h.retryOp());
}

TEST_F(RetryTest, TimeToDieEndsEveryHandlerWithALimit) {
    Plain h(1060000);
    h.start();
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    // With a value of 2, the time-to-die arrives only when more than 2000 ms have passed on the
    // tick: it has not arrived at 2000 and has at 2001.
    RetryHandler::setTimeToDie(2);
    advance(2000);
    EXPECT_FALSE(RetryHandler::isTimeToDie());  // not more than the limit yet
    EXPECT_TRUE(h.retryOp());
    advance(1);
    EXPECT_TRUE(RetryHandler::isTimeToDie());
    EXPECT_FALSE(h.retryOp());
    // Setting -1 withdraws the time-to-die, and the same handler, still inside its 60000 ms,
    // retries again.
    RetryHandler::setTimeToDie(-1);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    EXPECT_TRUE(h.retryOp());
}

TEST_F(RetryTest, ConditionsAreAskedMostRecentFirstAndAnyNoStops) {
    int older_checks = 0, newer_checks = 0;
    Flag older(true, &older_checks), newer(true, &newer_checks);
    Plain h;
    // Both conditions allow, so each one is asked exactly once per retryOp.
    EXPECT_TRUE(h.installCondition(&older));
    EXPECT_TRUE(h.installCondition(&newer));
    EXPECT_TRUE(h.retryOp());
    EXPECT_EQ(older_checks, 1);
    EXPECT_EQ(newer_checks, 1);

    // Once the newer one says no, retryOp returns false without asking the older one.
    newer.allow = false;
    EXPECT_FALSE(h.retryOp());
    EXPECT_EQ(newer_checks, 2);
    EXPECT_EQ(older_checks, 1);  // the newer one decided first

    // A condition says no even with the time limit far away.
    Plain limited(4);
    // A spec of 4 is 60000 ms, so only the condition can stop this retry. The same condition
    // object is installed on two handlers at once.
    limited.start();
    limited.installCondition(&newer);
    EXPECT_FALSE(limited.retryOp());
    EXPECT_TRUE(limited.removeCondition(&newer));

    // A second removal of the same condition reports false.
    EXPECT_TRUE(h.removeCondition(&newer));
    EXPECT_FALSE(h.removeCondition(&newer));
    EXPECT_TRUE(h.retryOp());
    EXPECT_TRUE(h.removeCondition(&older));
    EXPECT_EQ(h.conditionCount(), 0u);
    // Installs matched by removals produce no message.
    EXPECT_TRUE(messages.empty());
}

TEST_F(RetryTest, InstallingTwiceIsRefusedWithAWarning) {
    Flag c(true);
    Plain h;
    EXPECT_TRUE(h.installCondition(&c));
    // The refused second install leaves a single entry and produces exactly one message, whose
    // code and text are checked below.
    EXPECT_FALSE(h.installCondition(&c));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 4u);
    EXPECT_EQ(messages[0].second, "Attempting to install a RetryCondition that is already installed.\n");
    EXPECT_EQ(h.conditionCount(), 1u);
    // installOwnedCondition also refuses a condition that is already installed plainly.
    EXPECT_FALSE(h.installOwnedCondition(&c));  // already installed
    // Removal still succeeds, so the refused calls left the entry as it was.
    EXPECT_TRUE(h.removeCondition(&c));
    EXPECT_EQ(h.conditionCount(), 0u);
}

TEST_F(RetryTest, OwnedConditionsAreDeletedAndPlainOnesReported) {
    int owned_deleted = 0, plain_deleted = 0;
    Flag plain(true, nullptr, &plain_deleted);
    {
        // Destroying the handler deletes the owned condition and leaves the plain one. The message
        // below counts 1 although two were installed, so the owned condition is not counted.
        Plain h;
        EXPECT_TRUE(h.installOwnedCondition(new Flag(true, nullptr, &owned_deleted)));
        EXPECT_TRUE(h.installCondition(&plain));
        EXPECT_EQ(h.conditionCount(), 2u);
    }
    EXPECT_EQ(owned_deleted, 1);
    EXPECT_EQ(plain_deleted, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 4u);
    EXPECT_EQ(messages[0].second, "Deleting RetryHandler, but it still has 1 RetryConditions installed on it.\n");

    // An owned condition removed by its user early is still deleted, once.
    messages.clear();
    owned_deleted = 0;
    {
        Plain h;
        Flag* c = new Flag(true, nullptr, &owned_deleted);
        h.installOwnedCondition(c);
        // The count is read only after the handler is gone. It must be exactly 1, and no message
        // appears because nothing is installed any more.
        h.removeCondition(c);
    }
    EXPECT_EQ(owned_deleted, 1);
    EXPECT_TRUE(messages.empty());
}

// ---------------------------------------------------------------------------
// IdleNotifierRetryHandler
// ---------------------------------------------------------------------------

class CountingIdler final : public Idler {
public:
    // Records the notifier it was called for, so the test can check which notifier's pass reached
    // it.
    void idle(IdleNotifier* n) override {
        ++calls;
        last = n;
    }
    // Refusing nested passes is what lets the test show that the idle step of the handler's wait
    // runs at top level.
    bool runInNestedLoop() override { return false; }
    int calls = 0;
    IdleNotifier* last = nullptr;
};

class CountingTimer : public TimerListener {
public:
    explicit CountingTimer(bool nested) : nested(nested) {}
    void timerExpired(int) override { ++calls; }
    bool runInNestedLoop() override { return nested; }
    bool nested;
    int calls = 0;
};

class PairSocket : public SocketListener {
public:
    // fds[0] is the watched end; a test writes into fds[1] to make it readable.
    PairSocket() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~PairSocket() override {
        close(fds[0]);
        close(fds[1]);
    }
    bool isValid() override { return true; }
    i32 getSocket() override { return fds[0]; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool hasBufferedInput() override { return false; }
    bool hasPendingOutput() override { return false; }
    // Reads one byte per call, so a single written byte yields reads == 1.
    void onReadable() override {
        char c;
        if (read(fds[0], &c, 1) == 1) ++reads;
    }
    void onWritable() override {}
    void onBufferedInput() override {}
    void onPending() override {}
    int fds[2] = {-1, -1};
    int reads = 0;
};

// Monotonic milliseconds. Dropping the sub-millisecond part can make a real 40 ms gap read as 39,
// which is why the bounds below are one less.
i64 realMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(IdleNotifierRetryHandler, WithoutNotifiersAWaitSleepsTheInterval) {
    // Given only an interval and no notifier, the handler has no time limit, and its wait just
    // sleeps for the interval.
    IdleNotifierRetryHandler h(40, nullptr);
    EXPECT_EQ(h.notifierCount(), 0u);
    EXPECT_EQ(h.getTimeLimit(), -1);
    i64 before = realMs();
    h.wait();
    EXPECT_GE(realMs() - before, 39);

    // Adding and then removing a notifier leaves none, so the next wait sleeps again, now for 20
    // ms.
    IdleNotifier n;
    h.addNotifier(&n);
    EXPECT_TRUE(h.removeNotifier(&n));
    EXPECT_FALSE(h.removeNotifier(&n));
    h.setInterval(20);
    EXPECT_EQ(h.getInterval(), 20u);
    before = realMs();
    h.wait();
    EXPECT_GE(realMs() - before, 19);
}

TEST(IdleNotifierRetryHandler, AWaitRunsOneNestedPassOnEachNotifier) {
    IdleNotifier a, b;
    CountingIdler idler_a, idler_b;
    a.addIdler(&idler_a);
    b.addIdler(&idler_b);
    CountingTimer nested(true), outer_only(false);
    // Both timers are due at once; the wait decides which of them fires.
    a.addTimer(&nested, 0);
    a.addTimer(&outer_only, 0);
    PairSocket sock;
    b.addSocketListener(&sock);
    ASSERT_EQ(write(sock.fds[1], "x", 1), 1);

    // Spec 1060000 gives a 60000 ms limit. The 5000 ms interval is not spent, because the socket
    // already has data.
    IdleNotifierRetryHandler h(1060000, 5000, &a);
    EXPECT_EQ(h.getTimeLimit(), 60000);
    h.addNotifier(&b);
    h.addNotifier(&b);  // a set: once
    EXPECT_EQ(h.notifierCount(), 2u);

    i64 before = realMs();
    h.wait();
    // The idle step is a top-level one: idlers that refuse nested passes run.
    EXPECT_EQ(idler_a.calls, 1);
    EXPECT_EQ(idler_a.last, &a);
    EXPECT_EQ(idler_b.calls, 1);
    // The timer step is nested: only timers that may run there fire.
    EXPECT_EQ(nested.calls, 1);
    EXPECT_EQ(outer_only.calls, 0);
    // The socket step handles what is ready and returns without the interval.
    EXPECT_EQ(sock.reads, 1);
    EXPECT_LT(realMs() - before, 4000);

    // Timers and the socket listener are taken off before the objects on the stack are destroyed.
    a.removeTimer(&nested);
    a.removeTimer(&outer_only);
    b.removeSocketListener(&sock);
}

TEST(IdleNotifierRetryHandler, ANotifierRemovedDuringAWaitGetsNoPass) {
    // The pass on the lower-addressed notifier removes the other one.
    IdleNotifier pair[2];
    IdleNotifier* first = &pair[0];
    IdleNotifier* second = &pair[1];
    // Interval 0 keeps the wait from sleeping. first is index 0 of one array, so its address is
    // the lower of the two.
    IdleNotifierRetryHandler h(0, first);
    h.addNotifier(second);
    struct Remover final : Idler {
        // Removes the other notifier from inside the first one's pass. Returning true accepts
        // nested passes.
        void idle(IdleNotifier*) override { h->removeNotifier(other); }
        bool runInNestedLoop() override { return true; }
        IdleNotifierRetryHandler* h;
        IdleNotifier* other;
    } remover;
    remover.h = &h;
    remover.other = second;
    first->addIdler(&remover);
    CountingIdler idler;
    second->addIdler(&idler);
    h.wait();
    // The removed notifier got no pass, and the set shrank to one.
    EXPECT_EQ(idler.calls, 0);
    EXPECT_EQ(h.notifierCount(), 1u);
}

}  // namespace
