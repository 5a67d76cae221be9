// Asynchronous readers and writers over pipes, direct and through worker
// threads, driven by passes of the process-wide event loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gen_switch.h"
#include "util/async_io.h"
#include "util/async_io_engine.h"
#include "util/idle_notifier.h"
#include "util/ut_stdio_client.h"
#include "util/ut_tick.h"

namespace {

// Records what the readers and writers hand over.
class RecordingClient : public CommonIOListener {
public:
    void handleInput(const char*, i32) override {}
    void writeString(const char*) override {}
    void writeData(const void*, i32) override {}
    void writeStringAndWait(const char*, bool) override {}
    void writeDataAndWait(const void*, i32, bool) override {}
    void reportError(const char* text) override { errors.push_back(text); }
    bool inputAtEnd() override { return false; }
    void setInputReady(bool) override {}
    bool onInput(GenericIOInputListener* listener, const char* data, i32 length) override {
        data_ += std::string(data, (size_t)length);
        chunks.push_back(length);
        if (on_input) on_input(listener);
        return true;
    }
    void onInputAtEnd(GenericIOInputListener*) override { ++ends; }

    std::string data_;
    std::vector<i32> chunks;
    std::vector<std::string> errors;
    int ends = 0;
    std::function<void(GenericIOInputListener*)> on_input;
};

// Runs passes of the loop until cond holds or about ms have passed.
bool pumpUntil(const std::function<bool()>& cond, int ms = 10000) {
    IdleNotifier* n = IdleNotifier::get();
    i32 start = ut_tick_ms_monotonic();
    while (!cond()) {
        if (ut_tick_diff(ut_tick_ms_monotonic(), start) > ms) return false;
        n->notifyIdle(false);
        n->notifyTimers(false);
        n->notifySocketActivity(20, true, false);
    }
    return true;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (r >= 0) close(r);
        r = -1;
    }
    void closeWrite() {
        if (w >= 0) close(w);
        w = -1;
    }
    void put(const std::string& s) const { ASSERT_TRUE(aio::writeAllBlocking(w, s.data(), s.size())); }
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Reads everything from fd until its end, in a thread.
struct Drain {
    std::string got;
    std::thread t;
    explicit Drain(int fd, int delay_ms = 0) {
        t = std::thread([this, fd, delay_ms] {
            if (delay_ms) usleep((useconds_t)delay_ms * 1000);
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        });
    }
    std::string finish() {
        t.join();
        return got;
    }
};

// Readers, direct and through a worker: every byte once, in order, in chunks
// no larger than the largest delivery, and one end notice.
struct ReaderCase {
    bool direct;
    size_t bytes;
    i32 max_read;  // 0: the default
};

class ReaderDelivery : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderDelivery, EveryByteOnceThenOneEndNotice) {
    const ReaderCase c = GetParam();
    Pipe p;
    RecordingClient client;
    auto* l = new GenericIOInputListener(p.r, &client, c.direct);
    if (c.max_read) {
        EXPECT_EQ(l->setMaxRead(c.max_read), 16384);
    }
    std::string text = pattern(c.bytes);
    std::thread writer([&] {
        p.put(text);
        p.closeWrite();
    });
    EXPECT_TRUE(pumpUntil([&] { return client.ends > 0; }));
    writer.join();
    EXPECT_EQ(client.data_.size(), text.size());
    EXPECT_TRUE(client.data_ == text);
    i32 limit = c.max_read ? c.max_read : 16384;
    for (i32 n : client.chunks) EXPECT_LE(n, limit);
    EXPECT_TRUE(l->atEnd());
    // Further passes bring no more notices or data.
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(client.ends, 1);
    EXPECT_EQ(client.data_.size(), text.size());
    delete l;
}

INSTANTIATE_TEST_SUITE_P(AsyncIO, ReaderDelivery,
                         ::testing::Values(ReaderCase{true, 5, 0}, ReaderCase{true, 100000, 0},
                                           ReaderCase{true, 3000, 100}, ReaderCase{false, 5, 0},
                                           ReaderCase{false, 100000, 0}, ReaderCase{false, 3000, 100},
                                           ReaderCase{false, 0, 0}));

TEST(AsyncIO, ReaderDeletedInsideOnInputIsNotTouchedAgain) {
    for (bool direct : {true, false}) {
        Pipe p;
        RecordingClient client;
        GenericIOInputListener* l = new GenericIOInputListener(p.r, &client, direct);
        int calls = 0;
        client.on_input = [&](GenericIOInputListener* which) {
            ++calls;
            EXPECT_EQ(which, l);
            delete which;
            l = nullptr;
        };
        p.put("first");
        EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
        p.put("second");
        p.closeWrite();
        pumpUntil([] { return false; }, 200);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(client.ends, 0);
    }
}

TEST(AsyncIO, SynchronousReadTakesPendingByteAndWhatIsWaiting) {
    Pipe p;
    RecordingClient client;
    GenericIOInputListener l(p.r, &client, true);
    p.put("xyz");
    usleep(20000);
    char buf[16] = {};
    EXPECT_EQ(l.read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    // The read restarted the outstanding 1-byte read; more data go to the client.
    p.put("more");
    EXPECT_TRUE(pumpUntil([&] { return client.data_ == "more"; }));
    p.closeWrite();
    EXPECT_EQ(l.read(buf, 10), 0);
    EXPECT_TRUE(l.atEnd());
    EXPECT_EQ(client.ends, 1);
    EXPECT_EQ(l.read(buf, 10), 0);
    EXPECT_EQ(l.read(buf, 0), 0);
}

TEST(AsyncIO, NotReadyReaderKeepsItsCompletionForLater) {
    Pipe p;
    RecordingClient client;
    GenericIOInputListener l(p.r, &client, true);
    l.setReady(false);
    p.put("held");
    pumpUntil([] { return false; }, 150);
    EXPECT_EQ(client.data_, "");
    l.setReady(true);
    EXPECT_TRUE(pumpUntil([&] { return client.data_ == "held"; }));
}

TEST(AsyncIO, InvalidDescriptorGivesNoWorkingReaderOrWriter) {
    RecordingClient client;
    GenericIOInputListener l(UT_NO_HANDLE, &client, true);
    EXPECT_FALSE(l.isValid());
    GenericIOOutputWriter w(UT_NO_HANDLE, &client, true);
    EXPECT_FALSE(w.isValid());
    w.write("x", 1);
    EXPECT_FALSE(w.isBusy());
    char buf[4];
    EXPECT_EQ(l.read(buf, 4), 0);
}

TEST(AsyncIO, WritesHandedToABusyWriterFollowInOrder) {
    Pipe p;
    RecordingClient client;
    auto* w = new GenericIOOutputWriter(p.w, &client, true);
    // More than a pipe holds, so that the first write stays under way.
    std::string first = pattern(300000);
    w->write(first.data(), (i32)first.size());
    EXPECT_TRUE(w->isBusy());
    w->write("one,", 4);
    w->write("two,", 4);
    w->write("three", 5);
    Drain drain(p.r, 50);
    EXPECT_TRUE(pumpUntil([&] { return !w->isBusy(); }));
    delete w;
    p.closeWrite();
    std::string got = drain.finish();
    EXPECT_EQ(got.size(), first.size() + 13);
    EXPECT_TRUE(got == first + "one,two,three");
    EXPECT_TRUE(client.errors.empty());
}

TEST(AsyncIO, WriteBlockingReturnsWhenWritten) {
    Pipe p;
    RecordingClient client;
    GenericIOOutputWriter w(p.w, &client, true);
    std::string text = pattern(200000);
    Drain drain(p.r, 20);
    w.writeBlocking(text.data(), (i32)text.size());
    EXPECT_FALSE(w.isBusy());
    p.closeWrite();
    // The writer has its own handle value only; closing it here ends the drain.
    EXPECT_TRUE(drain.finish() == text);
}

TEST(AsyncIO, WriterToAPipeNobodyReadsIsBrokenWithoutASignal) {
    Pipe p;
    RecordingClient client;
    GenericIOOutputWriter w(p.w, &client, true);
    p.closeRead();
    w.write("lost", 4);
    EXPECT_FALSE(w.isBusy());
    EXPECT_TRUE(w.isBroken());
    EXPECT_TRUE(w.hasEnded());
    EXPECT_TRUE(client.errors.empty());
}

TEST(AsyncIO, WorkerWriterCopiesEverythingBeforeItsDestructorReturns) {
    Pipe p;
    RecordingClient client;
    Drain drain(p.r);
    auto* w = new GenericIOOutputWriter(p.w, &client, false);
    EXPECT_FALSE(w->hasEnded());
    std::string text = pattern(150000);
    for (size_t i = 0; i < text.size(); i += 10000) w->write(text.data() + i, 10000);
    // Some of it may still wait in the queue: the destructor writes it out.
    delete w;
    p.closeWrite();
    std::string got = drain.finish();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

TEST(AsyncIO, WorkerWriterEndsWhenItsDestinationIsGone) {
    Pipe p;
    RecordingClient client;
    GenericIOOutputWriter w(p.w, &client, false);
    p.closeRead();
    w.write("abc", 3);
    EXPECT_TRUE(pumpUntil([&] { return w.hasEnded(); }));
}

TEST(AsyncIO, DestroyingAWriterWithAStuckWorkerReturnsAfterTheLimit) {
    int old = async_io_set_worker_wait_ms(300);
    {
        Pipe p;
        RecordingClient client;
        auto* w = new GenericIOOutputWriter(p.w, &client, false);
        std::string text = pattern(400000);  // far more than the destination takes
        w->write(text.data(), (i32)text.size());
        pumpUntil([] { return false; }, 100);
        i32 start = ut_tick_ms_monotonic();
        delete w;
        i32 took = ut_tick_diff(ut_tick_ms_monotonic(), start);
        EXPECT_LT(took, 5000);
        // Let the stuck worker go: it then ends on its own.
        p.closeRead();
    }
    async_io_set_worker_wait_ms(old);
}

// finish() says whether the last of the output reached its destination:
// everything taken (0), the reader gone while the last write waited (EPIPE),
// a worker whose destination took nothing until the limit (ETIMEDOUT).
TEST(AsyncIO, FinishSaysWhetherTheLastOutputWasWritten) {
    struct Case {
        const char* name;
        bool direct;
        bool drained;      // a reader takes everything
        bool reader_gone;  // the reader goes before finish()
        int expected;
    };
    const Case cases[] = {
        {"direct, all read", true, true, false, 0},
        {"worker, all read", false, true, false, 0},
        {"direct, reader gone", true, false, true, EPIPE},
        {"worker, nothing read in time", false, false, false, ETIMEDOUT},
    };
    const int old = async_io_set_worker_wait_ms(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        RecordingClient client;
        std::unique_ptr<Drain> drain;
        if (c.drained) drain = std::make_unique<Drain>(p.r);
        auto* w = new GenericIOOutputWriter(p.w, &client, c.direct);
        // More than a pipe holds, so that the first write is still under way
        // and the rest waits in the queue when finish() is called.
        const std::string text = pattern(400000);
        w->write(text.data(), 300000);
        w->write(text.data() + 300000, 100000);
        if (c.reader_gone) p.closeRead();
        EXPECT_EQ(w->finish(), c.expected);
        EXPECT_EQ(w->failure(), c.expected) << "final";
        delete w;
        p.closeWrite();
        if (drain) {
            EXPECT_TRUE(drain->finish() == text);
        }
        p.closeRead();  // a stuck worker, told to stop, ends either way
    }
    async_io_set_worker_wait_ms(old);
}

std::vector<UTOverlapped*> freed;
void recordFree(UTOverlapped* block) {
    freed.push_back(block);
}
i32 fakeNow = 0;
i32 fakeTick() {
    return fakeNow;
}

TEST(AsyncIO, ControlBlockOutlivesItsOwnerByThirtySeconds) {
    setOverlappedFreeHook(recordFree);
    ut_tick_source_fn old = ut_set_tick_source(fakeTick);
    fakeNow = 1000;
    UTOverlapped* block;
    {
        Pipe p;
        RecordingClient client;
        GenericIOInputListener l(p.r, &client, true);
        block = l.getOverlapped();
    }
    IdleNotifier* n = IdleNotifier::get();
    fakeNow += 29999;
    n->notifyTimers(false);
    EXPECT_TRUE(std::find(freed.begin(), freed.end(), block) == freed.end());
    fakeNow += 2;
    n->notifyTimers(false);
    EXPECT_TRUE(std::find(freed.begin(), freed.end(), block) != freed.end());
    ut_set_tick_source(old);
    setOverlappedFreeHook(nullptr);
}

// With the end marker byte instead of the end flag, a chunk from the worker
// whose last byte is 0xFF ends the input and the 0xFF is not delivered.
void markerByteRun() {
    int argc = 2;
    char* argv[] = {const_cast<char*>("host"), const_cast<char*>("-TWKZNoIOListenerThreadEOFChar"), nullptr};
    GSwitch_InitFromArgs(&argc, argv);
    Pipe p;
    RecordingClient client;
    GenericIOInputListener l(p.r, &client, false);
    p.put(std::string("abc\xff", 4));
    bool ended = pumpUntil([&] { return client.ends > 0; }, 5000);
    bool ok = ended && client.data_ == "abc" && l.atEnd();
    // The writer's worker drops a trailing marker too and ends.
    Pipe q;
    Drain drain(q.r);
    {
        GenericIOOutputWriter w(q.w, &client, false);
        w.write("data", 4);
        pumpUntil([&] { return !w.isBusy(); }, 5000);
    }
    q.closeWrite();
    std::string drained = drain.finish();
    if (!ok || drained != "data")
        fprintf(stderr, "ended=%d data=[%s] ends=%d drained=[%s]\n", ended, client.data_.c_str(), client.ends,
                drained.c_str());
    _exit(ok && drained == "data" ? 0 : 1);
}

TEST(AsyncIO, MarkerByteEndsWorkerInputWhenTheSwitchIsOff) {
    EXPECT_EXIT(markerByteRun(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
