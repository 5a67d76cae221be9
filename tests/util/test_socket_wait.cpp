// Event loop waiting: sockets over real socket pairs, object descriptors,
// posted completions, the dispatch order inside one pass, and descriptors
// that are not open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/gen_switch.h"
#include "util/idle_notifier.h"

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// Each handler appends "name.kind" here, so a test can check the order across listeners; WaitTest
// clears it in SetUp.
std::vector<std::string> events;

long msSince(Clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Two connected descriptors. -1 marks an end that is closed or was never opened, so close may be
// called more than once.
struct Pair {
    int a = -1, b = -1;
    void close() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        a = b = -1;
    }
};

// On failure both ends stay -1, which callers catch with ASSERT_GE.
Pair unixPair() {
    Pair p;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        p.a = fds[0];
        p.b = fds[1];
    }
    return p;
}

// Loopback TCP pair, used where a test sends out-of-band data. The address is zero-initialised, so
// port 0 lets the system pick a free port, which getsockname reads back before the connect.
Pair tcpPair() {
    Pair p;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(server, (sockaddr*)&addr, sizeof addr) != 0 || listen(server, 1) != 0 ||
        getsockname(server, (sockaddr*)&addr, &len) != 0) {
        ::close(server);
        return p;
    }
    p.b = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(p.b, (sockaddr*)&addr, sizeof addr) != 0) {
        ::close(server);
        ::close(p.b);
        p.b = -1;
        return p;
    }
    // Accepts the queued connection, then closes the listening socket; the accepted socket is not
    // affected.
    p.a = accept(server, nullptr, nullptr);
    ::close(server);
    // TCP_NODELAY on the sending end, so small writes such as a lone urgent byte go out at once.
    int one = 1;
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return p;
}

// Waits until fd reports one of the events (so that loopback traffic has
// arrived before a pass looks at it).
void awaitEvent(int fd, short what) {
    // Gives up after 2000 ms. The result is not checked, so late traffic shows up later as a
    // failed expectation.
    pollfd p{fd, what, 0};
    poll(&p, 1, 2000);
}

// The listener's answers are plain fields that a test sets, and each of its handlers appends to
// events.
class TestSocket : public SocketListener {
public:
    TestSocket(std::string name, int fd) : name(std::move(name)), fd(fd) {}
    bool isValid() override { return valid; }
    i32 getSocket() override {
        ++socket_calls;
        return fd;
    }
    bool wantsRead() override { return want_read; }
    bool wantsWrite() override { return want_write; }
    bool wantsException() override { return want_except; }
    bool hasBufferedInput() override { return buffered; }
    bool hasPendingOutput() override { return pending; }
    bool needsBlockingRestored() override { return restore; }
    // Drains everything available without blocking. A recv result of 0 marks the peer's close; any
    // other non-positive result just ends the loop.
    void onReadable() override {
        char buf[256];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                data.append(buf, (size_t)n);
                continue;
            }
            if (n == 0) eof = true;
            break;
        }
        record("readable");
    }
    void onWritable() override { record("writable"); }
    // Reads the urgent byte, so the exceptional condition clears and is not reported again in
    // later passes.
    void onException() override {
        char c;
        recv(fd, &c, 1, MSG_OOB | MSG_DONTWAIT);
        record("exception");
    }
    // Clears its own flag, so the buffered-input and pending-output handlers each run once for
    // every time a test sets the flag.
    void onBufferedInput() override {
        buffered = false;
        record("buffered");
    }
    void onPending() override {
        pending = false;
        record("pending");
    }
    // The action runs after the event is recorded, so changes it makes to the notifier appear
    // after it in events.
    void record(const char* what) {
        events.push_back(name + "." + what);
        if (action) action(what);
    }

    std::string name;
    int fd;
    bool valid = true, want_read = true, want_write = false, want_except = false;
    bool buffered = false, pending = false, restore = false;
    int socket_calls = 0;
    std::string data;
    bool eof = false;
    std::function<void(const std::string&)> action;
};

// The handle passed to the ObjectListener base is what getHandle returns until setHandle replaces
// it.
class PipeObject : public ObjectListener {
public:
    PipeObject(std::string name, int fd) : ObjectListener(fd), name(std::move(name)) {}
    bool isActive() override { return active; }
    UTHandle getHandle() override { return _handle; }
    // Draining the byte keeps the pipe from being ready again in the next pass.
    void signalled() override {
        char buf[64];
        ssize_t got = read(_handle, buf, sizeof buf);  // the tests write one byte
        (void)got;
        events.push_back(name + ".signalled");
    }
    void setHandle(UTHandle h) { _handle = h; }
    std::string name;
    bool active = true;
};

class RecordingIdler final : public Idler {
public:
    void idle(IdleNotifier*) override { events.push_back("idle"); }
    bool runInNestedLoop() override { return true; }
};

class RecordingTimer : public TimerListener {
public:
    explicit RecordingTimer(bool nested_ok = true) : nested_ok(nested_ok) {}
    void timerExpired(int) override { events.push_back("timer"); }
    bool runInNestedLoop() override { return nested_ok; }
    bool nested_ok;
};

// Registers all switches first, so the lookup by name can find this one. A failing ASSERT_NE
// returns only from this helper, and the switch is then left unchanged.
void setStarvationFix(bool on) {
    GSwitch_RegisterAll();
    GSwitch* sw = GSwitch_FindByName("FixSocketActivityStarvation");
    ASSERT_NE(sw, nullptr);
    GSwitch_Set(sw, on ? 1 : 0);
}

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        p = unixPair();
        ASSERT_GE(p.a, 0);
    }
    void TearDown() override { p.close(); }
    // One pass of the main loop.
    void mainPass(int timeout = 1000) {
        // Idle first, then timers, then sockets with dispatching on and not nested.
        // DispatchOrderOfOnePass depends on this order.
        n.notifyIdle(false);
        n.notifyTimers(false);
        n.notifySocketActivity(timeout, true, false);
    }
    IdleNotifier n;
    Pair p;
};

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

TEST_F(WaitTest, DataFromThePeerRunsTheReadableHandlerInTheSamePass) {
    TestSocket s("s", p.a);
    n.addSocketListener(&s);
    ASSERT_EQ(write(p.b, "hello", 5), 5);
    auto start = Clock::now();
    // Finishing under 500 ms of a 1000 ms timeout shows that the data ended the wait, and the
    // handler ran inside this same call.
    n.notifySocketActivity(1000, true, false);
    EXPECT_LT(msSince(start), 500);
    EXPECT_THAT(events, ElementsAre("s.readable"));
    EXPECT_EQ(s.data, "hello");
}

TEST_F(WaitTest, PeerCloseIsDeliveredAsReadable) {
    // For both kinds of pair, closing the peer makes the local end readable, with recv returning
    // 0.
    for (bool tcp : {false, true}) {
        Pair q = tcp ? tcpPair() : unixPair();
        ASSERT_GE(q.a, 0) << (tcp ? "tcp" : "unix");
        IdleNotifier local;
        TestSocket s("s", q.a);
        local.addSocketListener(&s);
        ::close(q.b);
        q.b = -1;
        events.clear();
        auto start = Clock::now();
        local.notifySocketActivity(1000, true, false);
        EXPECT_LT(msSince(start), 500);
        EXPECT_THAT(events, ElementsAre("s.readable")) << (tcp ? "tcp" : "unix");
        EXPECT_TRUE(s.eof);
        q.close();
    }
}

TEST_F(WaitTest, TimerShortensTheWaitButOnlyOneThatMayFireInThatPass) {
    TestSocket s("s", p.a);
    n.addSocketListener(&s);
    RecordingTimer timer(true);
    // The timer's 20 ms count from its adding: the start is taken before it,
    // so that a delay between the two cannot make the wait look shorter.
    auto start = Clock::now();
    n.addTimer(&timer, 20);
    n.notifySocketActivity(1000, true, false);
    long waited = msSince(start);
    EXPECT_LT(waited, 500);
    // 15 rather than 20 allows for clock granularity. Staying under 500 shows the timer ended the
    // wait, not the 1000 ms timeout.
    EXPECT_GE(waited, 15);
    // The check on events further down also covers this part: the call only shortened the wait and
    // did not run the timer.
    n.removeTimer(&timer);

    // An alarm-like timer does not shorten a nested wait.
    RecordingTimer alarm_like(false);
    n.addTimer(&alarm_like, 20);
    start = Clock::now();
    // A nested pass: the 20 ms timer refuses nested passes, so the wait runs its full 150 ms. The
    // bound of 120 allows for clock granularity.
    n.notifySocketActivity(150, true, true);
    EXPECT_GE(msSince(start), 120);
    EXPECT_TRUE(events.empty());
}

TEST_F(WaitTest, ZeroTimeoutReturnsWithoutWaiting) {
    TestSocket s("s", p.a);
    n.addSocketListener(&s);
    RecordingTimer later;
    n.addTimer(&later, 5000);
    auto start = Clock::now();
    // Ten zero-timeout passes finish well under a second, and the 5000 ms timer neither shortens
    // them nor fires.
    for (int i = 0; i < 10; ++i) n.notifySocketActivity(0, true, false);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_TRUE(events.empty());
}

TEST_F(WaitTest, NonDispatchingPassesRecordOnlyWithPollAlwaysAndTheNextPassDispatchesAtOnce) {
    TestSocket s("s", p.a);
    n.addSocketListener(&s);
    ASSERT_EQ(write(p.b, "x", 1), 1);

    n.notifySocketActivity(0, false, false);  // returns before looking
    // Entry 0 of the socket table is s; only a pass that polls records its readable flag.
    EXPECT_FALSE(n.socketTable().flag(0, IdleNotifier::SOCK_READABLE));
    EXPECT_FALSE(n.anySocketPending());

    // With poll-always set, a non-dispatching pass still polls and keeps the result for a later
    // pass.
    n.setPollAlways(true);
    n.notifySocketActivity(0, false, false);  // polls, records, runs nothing
    EXPECT_TRUE(n.socketTable().flag(0, IdleNotifier::SOCK_READABLE));
    EXPECT_TRUE(n.anySocketPending());
    EXPECT_TRUE(events.empty());

    auto start = Clock::now();
    n.notifySocketActivity(1000, true, false);  // leftover handler, no wait
    EXPECT_LT(msSince(start), 500);
    EXPECT_THAT(events, ElementsAre("s.readable"));
}

TEST_F(WaitTest, NegativeTimeoutWaitsForActivityRegardlessOfTimers) {
    TestSocket s("s", p.a);
    n.addSocketListener(&s);
    RecordingTimer soon;
    // A 5 ms timer would end a timed wait. With -1 the wait ignores it and lasts until the
    // writer's byte arrives about 60 ms later.
    n.addTimer(&soon, 5);
    // The writer notes when it writes: the wait must not end before that,
    // however the threads happen to be scheduled.
    Clock::time_point written;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        written = Clock::now();
        ASSERT_EQ(write(p.b, "y", 1), 1);
    });
    n.notifySocketActivity(-1, true, false);
    const Clock::time_point returned = Clock::now();
    writer.join();
    EXPECT_GE(returned, written);
    EXPECT_THAT(events, ElementsAre("s.readable"));
}

TEST_F(WaitTest, InvalidListenerIsFlaggedWithoutTouchingItsSocket) {
    // The invalid listener is reported as readable, and also as writable because it wants writes.
    // This happens long before the 1000 ms timeout, and getSocket is never called.
    TestSocket s("s", -1);
    s.valid = false;
    s.want_write = true;
    n.addSocketListener(&s);
    auto start = Clock::now();
    n.notifySocketActivity(1000, true, false);
    EXPECT_LT(msSince(start), 500);
    EXPECT_THAT(events, ElementsAre("s.readable", "s.writable"));
    EXPECT_EQ(s.socket_calls, 0);
}

TEST_F(WaitTest, DispatchOrderOfOnePass) {
    // TCP is needed for a, because out-of-band data is sent on it.
    Pair t = tcpPair();
    ASSERT_GE(t.a, 0);
    TestSocket a("a", t.a);
    a.want_write = true;
    a.want_except = true;
    // Reading leaves buffered input and queues output for the same walk.
    a.action = [&](const std::string& what) {
        if (what == "readable") a.buffered = a.pending = true;
    };
    TestSocket b("b", p.a);
    RecordingIdler idler;
    RecordingTimer timer;
    n.addIdler(&idler);
    n.addTimer(&timer, 0);
    n.addSocketListener(&a);
    n.addSocketListener(&b);

    ASSERT_EQ(send(t.b, "data", 4, 0), 4);
    // One urgent byte after the data, so that a has both read and exceptional events in the same
    // pass.
    ASSERT_EQ(send(t.b, "!", 1, MSG_OOB), 1);
    // Waits until the urgent byte has arrived, so the pass sees both events.
    awaitEvent(t.a, POLLPRI);
    ASSERT_EQ(write(p.b, "z", 1), 1);

    // Idle, timer, then each listener in the order it was added. Within a: readable, exception,
    // writable, then the buffered and pending flags its readable handler has just set. Only after
    // that is b visited.
    mainPass();
    EXPECT_THAT(events, ElementsAre("idle", "timer", "a.readable", "a.exception", "a.writable", "a.buffered",
                                    "a.pending", "b.readable"));
    n.removeTimer(&timer);
    t.close();
}

TEST_F(WaitTest, ListenersRemovedOrAddedByAHandlerDuringTheWalk) {
    Pair q = unixPair(), r = unixPair();
    // d has no descriptor and wants no reads, so its pending flag is its only event.
    TestSocket a("a", p.a), b("b", q.a), c("c", r.a), d("d", -1);
    a.want_write = true;
    d.want_read = false;
    d.pending = true;
    a.action = [&](const std::string& what) {
        if (what != "readable") return;
        n.removeSocketListener(&a);  // itself: its writable handler must not run
        n.removeSocketListener(&b);  // a later entry: not called
        n.addSocketListener(&d);     // appended: visited in this walk
    };
    n.addSocketListener(&a);
    n.addSocketListener(&b);
    n.addSocketListener(&c);
    // One byte on each pair, so a, b and c are all readable in this pass.
    for (int fd : {p.b, q.b, r.b}) ASSERT_EQ(write(fd, "m", 1), 1);
    n.notifySocketActivity(1000, true, false);
    // a's writable handler is skipped, b is never called, and d, appended during the walk, runs
    // its pending handler.
    EXPECT_THAT(events, ElementsAre("a.readable", "c.readable", "d.pending"));
    // Of the four entries, only c and d are left.
    ASSERT_EQ(n.socketTable().count(), 2);  // compacted after the walk
    q.close();
    r.close();
}

TEST_F(WaitTest, SocketMadeBlockingAgainWhenTheListenerAsks) {
    TestSocket s("s", p.a);
    s.restore = true;
    n.addSocketListener(&s);
    // Made non-blocking by hand, so the pass has something to restore.
    fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
    n.notifySocketActivity(0, true, false);
    // A single zero-timeout dispatching pass is enough to clear the flag.
    EXPECT_EQ(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);
}

// ---------------------------------------------------------------------------
// Object descriptors and the order of kinds
// ---------------------------------------------------------------------------

TEST_F(WaitTest, ObjectsAreWaitedOnOnlyWhileActive) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    PipeObject o("o", pipefd[0]);
    // Inactive, with a byte already in the pipe: the 40 ms pass must wait out its time, and the
    // following pass must find nothing.
    o.active = false;
    n.addObjectListener(&o);
    ASSERT_EQ(write(pipefd[1], "s", 1), 1);
    auto start = Clock::now();
    n.notifySocketActivity(40, true, false);
    n.notifySocketActivity(0, true, false);
    // 30 rather than 40 allows for clock granularity.
    EXPECT_GE(msSince(start), 30);
    EXPECT_TRUE(events.empty());

    o.active = true;
    start = Clock::now();
    n.notifySocketActivity(1000, true, false);  // records the signal
    n.notifySocketActivity(1000, true, false);  // runs it, then polls
    // The two passes together stay far under one 1000 ms timeout, so neither of them waited once
    // the pipe was ready.
    EXPECT_LT(msSince(start), 500);
    EXPECT_THAT(events, ElementsAre("o.signalled"));
    // Removal reports whether the listener was present.
    EXPECT_TRUE(n.removeObjectListener(&o));
    EXPECT_FALSE(n.removeObjectListener(&o));
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(WaitTest, SocketAndObjectReadyTogetherUnderBothSettingsOfTheStarvationFix) {
    // The events expected from two passes after a socket byte and a pipe byte are both ready, with
    // the switch on and with it off.
    struct Case {
        bool fix;
        std::vector<std::string> first, second;
    } cases[] = {
        {true, {"s.readable"}, {"o.signalled"}},
        {false, {"s.readable", "o.signalled"}, {}},
    };
    // With the switch on, the socket handler runs first and the object handler only in the next
    // pass. With it off, both run in the first pass and the second has nothing to do.
    for (const Case& c : cases) {
        setStarvationFix(c.fix);
        IdleNotifier local;
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        // s reads p.a in both cases; each case writes one byte, and the handler drains it.
        TestSocket s("s", p.a);
        PipeObject o("o", pipefd[0]);
        local.addSocketListener(&s);
        local.addObjectListener(&o);
        ASSERT_EQ(write(pipefd[1], "s", 1), 1);
        ASSERT_EQ(write(p.b, "d", 1), 1);
        events.clear();
        local.notifySocketActivity(1000, true, false);
        EXPECT_EQ(events, c.first) << "fix " << c.fix;
        events.clear();
        auto start = Clock::now();
        local.notifySocketActivity(300, true, false);
        EXPECT_EQ(events, c.second) << "fix " << c.fix;
        // Only with the switch on is an object handler left over, and that makes the second pass
        // poll instead of waiting 300 ms.
        if (c.fix) {
            EXPECT_LT(msSince(start), 200) << "the pass that ran the object handler polls";
        }
        close(pipefd[0]);
        close(pipefd[1]);
    }
    // Leaves the switch on for later tests.
    setStarvationFix(true);
}

// ---------------------------------------------------------------------------
// Descriptors that are not open
// ---------------------------------------------------------------------------

TEST_F(WaitTest, DescriptorThatIsNotOpenIsReportedOnceAndLeftOutUntilItChanges) {
    // Runs once with an object listener and once with a socket listener, both on the same number
    // that is not open.
    for (bool object : {true, false}) {
        IdleNotifier local;
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        // A high descriptor number that is not open (and that nothing opened
        // meanwhile can take, as new descriptors get the lowest free number).
        int stale = fcntl(pipefd[0], F_DUPFD, 700);
        close(stale);
        PipeObject o("o", stale);
        TestSocket s("s", stale);
        if (object) {
            local.addObjectListener(&o);
        } else {
            local.addSocketListener(&s);
        }
        events.clear();
        ::testing::internal::CaptureStderr();
        auto start = Clock::now();
        // Four passes of 20 ms. The error line must appear once in total, and at least 50 of the
        // 80 ms must still pass.
        for (int i = 0; i < 4; ++i) local.notifySocketActivity(20, true, false);
        long waited = msSince(start);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The expected line ends with the standard error text for EBADF.
        std::string line = "Wait failed: descriptor " + std::to_string(stale) + ": Bad file descriptor\n";
        EXPECT_EQ(err, line) << (object ? "object" : "socket");
        EXPECT_GE(waited, 50) << "the loop must keep waiting, not spin";
        EXPECT_TRUE(events.empty());

        // Given an open descriptor, the listener is watched again.
        ASSERT_EQ(write(pipefd[1], "x", 1), 1);
        Pair q = unixPair();
        ASSERT_EQ(write(q.b, "x", 1), 1);
        // The object gets the pipe's read end and the socket listener a fresh socket; each has one
        // byte waiting.
        if (object) {
            o.setHandle(pipefd[0]);
        } else {
            s.fd = q.a;
        }
        // The object needs two passes, one to record and one to run, while the socket needs one.
        // The second pass has a zero timeout, and the count is 1 in both cases.
        local.notifySocketActivity(1000, true, false);
        local.notifySocketActivity(0, true, false);
        EXPECT_EQ(events.size(), 1u) << (object ? "object" : "socket");
        q.close();
        close(pipefd[0]);
        close(pipefd[1]);
    }
}

TEST(WaitDeathTest, FailingWaitIsReportedOnceAndStillTakesItsTime) {
    // Runs in a child process, so the lowered descriptor limit applies only there. Exit code 0
    // requires the five 10 ms passes to take at least 40 ms despite the failing wait, and stderr
    // must hold the error line exactly once.
    EXPECT_EXIT(
        {
            IdleNotifier local;
            Pair q = unixPair();
            std::vector<TestSocket*> many;
            for (int i = 0; i < 40; ++i) {
                // Forty entries against a limit of 16: poll() rejects an entry count above
                // RLIMIT_NOFILE with EINVAL.
                many.push_back(new TestSocket("s", q.a));
                local.addSocketListener(many.back());
            }
            // More descriptors than the process may have open: poll() fails.
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 16;
            setrlimit(RLIMIT_NOFILE, &lim);
            auto start = Clock::now();
            for (int i = 0; i < 5; ++i) local.notifySocketActivity(10, true, false);
            _exit(msSince(start) >= 40 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "^Wait failed: Invalid argument\n$");
}

// ---------------------------------------------------------------------------
// Completions and asynchronous I/O listeners
// ---------------------------------------------------------------------------

IdleNotifier* completion_loop = nullptr;
// The thread that ran the completion callback, compared later with the test's own thread.
std::thread::id completion_thread;

// Plain function posted as the completion routine. It reaches the notifier through
// completion_loop, which each CompletionTest sets, and passes it the block and the byte count.
void completeOnLoop(u32, u32 bytes, UTOverlapped* block) {
    completion_thread = std::this_thread::get_id();
    completion_loop->asyncIOComplete(block, bytes);
}

// The address of its block field serves as its overlapped pointer. That makes the pointer
// different for each listener and lets it identify the listener to asyncIOComplete and
// findAsyncIOByPipeHandle.
class FakeIO : public AsyncIOListener {
public:
    explicit FakeIO(std::string name, UTHandle pipe = UT_NO_HANDLE) : name(std::move(name)), pipe(pipe) {}
    bool isValid() override { return true; }
    UTOverlapped* getOverlapped() override { return reinterpret_cast<UTOverlapped*>(&block); }
    void onIOComplete() override {
        events.push_back(name + ".complete");
        if (action) action();
    }
    void setBytesTransferred(u32 count) override { bytes = count; }
    bool isReady() override { return ready; }
    UTHandle getThreadPipeHandle() override { return pipe; }
    std::string name;
    UTHandle pipe;
    long block = 0;
    u32 bytes = 0;
    bool ready = true;
    std::function<void()> action;
};

class CompletionTest : public WaitTest {
protected:
    void SetUp() override {
        WaitTest::SetUp();
        completion_loop = &n;
        completion_thread = std::thread::id();
    }
    // Posts from a worker thread after the delay. io is captured by reference, so it must still
    // exist when the worker posts; each test waits for its completions.
    void postLater(FakeIO& io, u32 bytes, int delay_ms) {
        workers.emplace_back([this, &io, bytes, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            n.postCompletion(completeOnLoop, 0, bytes, io.getOverlapped());
        });
    }
    // Workers are joined before the base fixture closes the pair.
    void TearDown() override {
        for (auto& w : workers) w.join();
        WaitTest::TearDown();
    }
    std::vector<std::thread> workers;
};

TEST_F(CompletionTest, PostedCompletionWakesAWaitAndRunsOnTheLoopThread) {
    FakeIO io("io");
    n.addAsyncIOListener(&io);
    postLater(io, 7, 30);
    auto start = Clock::now();
    // Waiting with -1 ends once the posted completion arrives, about 30 ms in. The callback ran on
    // this thread and stored the byte count.
    n.notifySocketActivity(-1, true, false);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(completion_thread, std::this_thread::get_id());
    EXPECT_EQ(io.bytes, 7u);
    EXPECT_TRUE(events.empty());  // the handler runs from a later dispatch

    io.ready = false;  // not ready: the completion waits
    n.notifySocketActivity(0, true, false);
    EXPECT_TRUE(events.empty());
    io.ready = true;
    start = Clock::now();
    // Once ready, the kept completion runs its handler without waiting out the timeout.
    n.notifySocketActivity(1000, true, false);
    EXPECT_LT(msSince(start), 500);
    EXPECT_THAT(events, ElementsAre("io.complete"));
}

TEST_F(CompletionTest, WaitForAsyncIOHandlesOthersButNotTheAwaitedOne) {
    FakeIO a("a"), b("b");
    n.addAsyncIOListener(&b);
    n.addAsyncIOListener(&a);
    // b completes at 10 ms and a at 40 ms.
    postLater(b, 1, 10);
    postLater(a, 2, 40);
    // Meanwhile the wait dispatches b's handler, but for a it only consumes the completion: a's
    // handler does not run, while its byte count is stored.
    n.waitForAsyncIO(&a);
    EXPECT_THAT(events, ElementsAre("b.complete"));
    EXPECT_EQ(a.bytes, 2u);
    EXPECT_FALSE(n.dispatchObjectsAndAsyncIO());  // a's completion was consumed

    // Already completed: returns at once and consumes it.
    n.asyncIOComplete(a.getOverlapped(), 3);
    // a has already completed, so this returns at once and consumes the completion.
    n.waitForAsyncIO(&a);
    EXPECT_FALSE(n.dispatchObjectsAndAsyncIO());

    // Null and unregistered listeners return at once.
    FakeIO stranger("stranger");
    n.waitForAsyncIO(nullptr);
    n.waitForAsyncIO(&stranger);
    n.waitForAsyncWrite(&stranger);
}

TEST_F(CompletionTest, WaitForAsyncWriteRunsTheHandler) {
    FakeIO w("w");
    n.addAsyncIOListener(&w);
    postLater(w, 9, 20);
    n.waitForAsyncWrite(&w);
    EXPECT_THAT(events, ElementsAre("w.complete"));
    EXPECT_EQ(w.bytes, 9u);
}

TEST_F(CompletionTest, WaitEndsWhenTheAwaitedListenerIsRemovedMeanwhile) {
    FakeIO a("a"), b("b");
    // b's handler removes a, which is the listener being awaited.
    b.action = [&] { n.removeAsyncIOListener(&a); };
    n.addAsyncIOListener(&a);
    n.addAsyncIOListener(&b);
    postLater(b, 1, 10);
    n.waitForAsyncIO(&a);  // would otherwise block for ever
    EXPECT_THAT(events, ElementsAre("b.complete"));
}

TEST_F(CompletionTest, FindByPipeHandle) {
    FakeIO direct("direct"), worker("worker", 42);
    n.addAsyncIOListener(&direct);
    n.addAsyncIOListener(&worker);
    // 42 is simply a handle to look up; the lookup returns the overlapped pointer of the matching
    // listener.
    EXPECT_EQ(n.findAsyncIOByPipeHandle(42), worker.getOverlapped());
    EXPECT_EQ(n.findAsyncIOByPipeHandle(43), nullptr);
    // direct has UT_NO_HANDLE, yet looking that value up finds nothing.
    EXPECT_EQ(n.findAsyncIOByPipeHandle(UT_NO_HANDLE), nullptr);
    EXPECT_TRUE(n.removeAsyncIOListener(&worker));
    EXPECT_EQ(n.findAsyncIOByPipeHandle(42), nullptr);
}

}  // namespace
