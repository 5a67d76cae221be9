// Clients of the asynchronous readers and writers: blocking reads through the
// event loop, waiting writes, the standard streams and a child's pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/gen_mem.h"
#include "util/async_io_engine.h"
#include "util/idle_notifier.h"
#include "util/ut_command.h"
#include "util/ut_stdio_client.h"
#include "util/ut_tick.h"

namespace {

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

class TestStdIO : public StdIOListener {
public:
    TestStdIO(int in, int out, int err) : StdIOListener(in, out, err) {}
    void handleInput(const char* data, i32 length) override { input.append(data, (size_t)length); }
    void reportError(const char* text) override { errors += text; }
    std::string input;
    std::string errors;
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void closeWrite() {
        close(w);
        w = -1;
    }
};

std::string readAll(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    return got;
}

class CountingIdler : public Idler {
public:
    void idle(IdleNotifier*) override { ++count; }
    bool runInNestedLoop() override { return true; }
    int count = 0;
};

TEST(StdIOListener, BlockingReadReturnsTheFirstDeliveryAndRestoresTheLimit) {
    Pipe in;
    TestStdIO io(in.r, UT_NO_HANDLE, UT_NO_HANDLE);
    ASSERT_TRUE(aio::writeAllBlocking(in.w, "abcd", 4));
    char buf[10] = {};
    EXPECT_EQ(io.readStdin(buf, 10, true), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(io.streams().in->setMaxRead(16384), 16384);

    // More than wanted: the read takes exactly what fits, the rest stays for
    // the next reader (here: the client's handleInput).
    ASSERT_TRUE(aio::writeAllBlocking(in.w, "0123456789ABC", 13));
    char six[6] = {};
    EXPECT_EQ(io.readStdin(six, 6, true), 6);
    EXPECT_EQ(std::string(six, 6), "012345");
    EXPECT_TRUE(pumpUntil([&] { return io.input == "6789ABC"; }));
    EXPECT_EQ(io.readStdin(buf, 0, true), 0);
}

TEST(StdIOListener, DataWithoutAWaitingReadGoToHandleInputThenTheEnd) {
    Pipe in;
    TestStdIO io(in.r, UT_NO_HANDLE, UT_NO_HANDLE);
    ASSERT_TRUE(aio::writeAllBlocking(in.w, "line 1\nline 2\n", 14));
    in.closeWrite();
    EXPECT_TRUE(pumpUntil([&] { return io.inputAtEnd(); }));
    EXPECT_EQ(io.input, "line 1\nline 2\n");

    // At end: a blocking read returns 0 without running a pass.
    CountingIdler idler;
    IdleNotifier::get()->addIdler(&idler);
    char buf[8];
    EXPECT_EQ(io.readStdin(buf, 8, true), 0);
    EXPECT_EQ(io.readStdin(buf, 8, false), 0);
    EXPECT_EQ(idler.count, 0);
    IdleNotifier::get()->removeIdler(&idler);
}

// An input whose read fails ends as one at its end does, after the data that
// came before, and keeps the reason; one that ends at its end has none.
TEST(StdIOListener, AnInputThatCannotBeReadEndsWithTheReason) {
    struct Case {
        const char* name;
        std::function<int()> open_input;  // the descriptor read, and its data
        std::string data;
        int failure;
    };
    const Case cases[] = {
        {"a pipe closed by its writer",
         [] {
             int fds[2];
             EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
             EXPECT_TRUE(aio::writeAllBlocking(fds[1], "data", 4));
             close(fds[1]);
             return fds[0];
         },
         "data", 0},
        {"a directory", [] { return open("/", O_RDONLY | O_CLOEXEC); }, "", EISDIR},
        // The peer went with bytes it had not read.
        {"a socket reset by its peer",
         [] {
             int fds[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
             EXPECT_EQ(write(fds[0], "x", 1), 1);
             EXPECT_TRUE(aio::writeAllBlocking(fds[1], "data", 4));
             close(fds[1]);
             return fds[0];
         },
         "data", ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.open_input();
        ASSERT_GE(fd, 0);
        {
            TestStdIO io(fd, UT_NO_HANDLE, UT_NO_HANDLE);
            EXPECT_TRUE(pumpUntil([&] { return io.inputAtEnd(); }));
            EXPECT_EQ(io.input, c.data);
            EXPECT_EQ(io.inputFailure(), c.failure) << strerror(io.inputFailure());
        }
        close(fd);
    }
}

TEST(StdIOListener, NotReadyInputWaitsUntilReadyAgain) {
    Pipe in;
    TestStdIO io(in.r, UT_NO_HANDLE, UT_NO_HANDLE);
    io.setInputReady(false);
    ASSERT_TRUE(aio::writeAllBlocking(in.w, "later", 5));
    pumpUntil([] { return false; }, 150);
    EXPECT_EQ(io.input, "");
    io.setInputReady(true);
    EXPECT_TRUE(pumpUntil([&] { return io.input == "later"; }));
}

class CountingTimer : public TimerListener {
public:
    void timerExpired(int) override { ++count; }
    int count = 0;
};

TEST(StdIOListener, WaitingWritesWithAndWithoutTheLoop) {
    Pipe out, err;
    std::string gotOut, gotErr;
    std::thread drainOut([&] {
        usleep(100000);  // the writer has to wait for this reader
        gotOut = readAll(out.r);
    });
    std::thread drainErr([&] { gotErr = readAll(err.r); });
    std::string big(200000, 'q');
    CountingTimer timer;
    {
        TestStdIO io(UT_NO_HANDLE, out.w, err.w);
        IdleNotifier::get()->addTimer(&timer, 1);
        // runLoop true: timers keep running while the writer is busy.
        io.writeDataAndWait(big.data(), (i32)big.size(), true);
        EXPECT_FALSE(io.streams().out->isBusy());
        EXPECT_GT(timer.count, 0);
        IdleNotifier::get()->removeTimer(&timer);
        // runLoop false: only completions run.
        io.writeStringAndWait("tail\n", false);
        EXPECT_FALSE(io.streams().out->isBusy());
        io.writeString("queued ");
        io.writeData("bytes", 5);
        io.writeStderrString("e1 ");
        io.writeStderrData("e2 ", 3);
        io.writeStderrStringAndWait("e3 ", true);
        io.writeStderrDataAndWait("e4", 2, false);
        EXPECT_EQ(io.readStdin(nullptr, 4, true), 0);  // no reader
        EXPECT_TRUE(io.inputAtEnd());
        EXPECT_EQ(io.errors, "");
    }
    close(out.w);
    out.w = -1;
    close(err.w);
    err.w = -1;
    drainOut.join();
    drainErr.join();
    EXPECT_TRUE(gotOut == big + "tail\nqueued bytes");
    EXPECT_EQ(gotErr, "e1 e2 e3 e4");
}

// The real standard streams, in a child process whose standard input is a pipe.
void standardStreamsRun() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) _exit(2);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(out[1]);
    {
        // A reader whose worker waits for input is stopped by its destructor.
        TestStdIO* io = new TestStdIO(0, 1, 2);
        delete io;
    }
    if (write(in[1], "hello", 5) != 5) _exit(3);
    close(in[1]);
    class Echo : public StdIOListener {
    public:
        void handleInput(const char* data, i32 length) override { got.append(data, (size_t)length); }
        void reportError(const char*) override {}
        std::string got;
    };
    bool ok;
    {
        Echo echo;
        ok = pumpUntil([&] { return echo.inputAtEnd(); }, 5000);
        echo.writeStringAndWait(("got:" + echo.got).c_str(), false);
        ok = ok && echo.got == "hello";
    }
    dup2(2, 1);
    std::string back = readAll(out[0]);
    if (!ok || back != "got:hello") fprintf(stderr, "ok=%d back=[%s]\n", ok, back.c_str());
    _exit(ok && back == "got:hello" ? 0 : 1);
}

TEST(StdIOListener, StandardStreams) {
    EXPECT_EXIT(standardStreamsRun(), ::testing::ExitedWithCode(0), "");
}

class TestCommandListener : public UTCommandListener {
public:
    void handleInput(const char* data, i32 length) override { out.append(data, (size_t)length); }
    void handleError(const char* data, i32 length) override { err.append(data, (size_t)length); }
    void reportError(const char* text) override { errors += text; }
    void onFinished() override { ++finished_calls; }
    std::string out, err, errors;
    int finished_calls = 0;
};

UTCommand* shellCommand(const char* script, bool in) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    UTCommand* cmd = new UTCommand(const_cast<char* const*>(argv), -1);
    cmd->setCollectStdout(true);
    cmd->setCollectStderr(true);
    cmd->setWantStdin(in);
    return cmd;
}

// With no descriptor left for the pipes of its reader and writer (every
// number up to the limit taken), the standard streams' client is still made:
// the failures are named on standard error, not handed to the client, whose
// own part is not made yet while its base makes the reader and writer.
TEST(StdIOListenerDeathTest, NoDescriptorsLeftForThePipesIsNamed) {
    if (GEN_ADDRESS_SANITIZER) {
        // The sanitizers test whether memory can be read by writing it into a
        // pipe of their own, which cannot be made here either: they would
        // take every object for a broken one.
        GTEST_SKIP() << "no descriptors left for the sanitizers' own pipes";
    }
    EXPECT_EXIT(
        {
            Pipe p;
            rlimit few;
            few.rlim_cur = few.rlim_max = 64;
            if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(98);
            while (open("/dev/null", O_RDONLY) >= 0) {
            }
            if (errno != EMFILE) _exit(97);
            TestStdIO io(p.r, p.w, UT_NO_HANDLE);
            _exit(io.errors.empty() && !io.streams().in->isValid() && !io.streams().out->isValid() ? 0 : 96);
        },
        testing::ExitedWithCode(0),
        "error: Failed to create pipe: Too many open files\n.*error: Failed to create pipe: Too many open files\n");
}

TEST(UTCommandListener, OutputAndErrorThenOneFinishedNotice) {
    TestCommandListener listener;
    UTCommand* unstarted = shellCommand("true", false);
    EXPECT_FALSE(listener.attach(unstarted));
    delete unstarted;

    UTCommand* cmd = shellCommand("printf out; printf err >&2; sleep 0.1; printf more", false);
    ASSERT_TRUE(cmd->start());
    ASSERT_TRUE(listener.attach(cmd));
    EXPECT_EQ(cmd->waitMask(), (u32)UTCommand::WAIT_PROCESS);
    EXPECT_TRUE(pumpUntil([&] { return listener.finished(); }));
    EXPECT_EQ(listener.out, "outmore");
    EXPECT_EQ(listener.err, "err");
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(listener.finished_calls, 1);
    EXPECT_TRUE(listener.inputAtEnd());
    EXPECT_TRUE(cmd->wait(5000));
    EXPECT_EQ(cmd->exitStatus(), 0);
}

TEST(UTCommandListener, InputToTheChildLoggedAndReadBack) {
    char logName[] = "/tmp/twk_cmdlog_XXXXXX";
    int fd = mkstemp(logName);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        TestCommandListener listener;
        UTCommand* cmd = shellCommand("head -c 11; echo; head -c 1 >/dev/null; echo bye >&2", true);
        ASSERT_TRUE(cmd->start());
        ASSERT_TRUE(listener.attach(cmd));
        listener.setLogFile(true, logName);
        listener.writeString("hello ");
        listener.writeDataAndWait("world", 5, true);
        listener.setLogFile(false, nullptr);
        listener.writeStringAndWait("unlogged", false);

        // Output reaches the test either through its own reads or, when the
        // listener's background read got there first, through the listener's
        // input callback: every byte exactly once and in order.
        char buf[32] = {};
        std::string got;
        while (listener.out.size() + got.size() < 12) {
            i32 n = listener.readStdout(buf, sizeof buf, true);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        // The child writes its error output only after one more byte of input.
        listener.writeStringAndWait("!", false);
        char ebuf[8] = {};
        i32 en = listener.readStderr(ebuf, 8, false);
        ASSERT_GE(en, 0);
        EXPECT_TRUE(pumpUntil([&] { return listener.finished(); }));
        EXPECT_EQ(listener.out + got, "hello world\n");
        EXPECT_EQ(std::string(ebuf, (size_t)en) + listener.err, "bye\n");
    }
    std::ifstream log(logName);
    std::stringstream s;
    s << log.rdbuf();
    EXPECT_EQ(s.str(), "hello world");
    unlink(logName);
}

// The input log is the program's own file: a link planted under its name is
// not followed (its target keeps its bytes) and nothing is logged.
TEST(UTCommandListener, InputLogRefusesAPlantedLink) {
    char dir[] = "/tmp/twk_cmdlog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string victim = std::string(dir) + "/victim", link = std::string(dir) + "/log";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    {
        TestCommandListener listener;
        UTCommand* cmd = shellCommand("cat >/dev/null", true);
        ASSERT_TRUE(cmd->start());
        ASSERT_TRUE(listener.attach(cmd));
        listener.setLogFile(true, link.c_str());
        EXPECT_FALSE(listener.parts().logging);
        listener.writeStringAndWait("not logged", false);
    }
    std::ifstream in(victim);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "keep");
    unlink(link.c_str());
    unlink(victim.c_str());
    rmdir(dir);
}

}  // namespace
