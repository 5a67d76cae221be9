// Cost of one empty pass of the event loop (idlers, timers not yet due, and a
// wait with timeout 0 over a few idle sockets and an object descriptor),
// against the bare poll() of the same descriptors as the baseline.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/gen_switch.h"
#include "util/idle_notifier.h"

namespace {

// Listener that always asks to be polled for reading and never reports buffered input or pending
// output, so each pass only polls its descriptor; onReadable does nothing and never reads, so a
// byte written to the partner end stays queued until read elsewhere.
class IdleSocket : public SocketListener {
public:
    explicit IdleSocket(int fd) : fd(fd) {}
    bool isValid() override { return true; }
    i32 getSocket() override { return fd; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool hasBufferedInput() override { return false; }
    bool hasPendingOutput() override { return false; }
    void onReadable() override {}
    void onWritable() override {}
    void onBufferedInput() override {}
    void onPending() override {}
    int fd;
};

// Wraps the read end of the pipe; nothing is written to the pipe here, so it is never readable and
// signalled should not run.
class IdleObject : public ObjectListener {
public:
    explicit IdleObject(int fd) : ObjectListener(fd) {}
    bool isActive() override { return true; }
    UTHandle getHandle() override { return _handle; }
    void signalled() override {}
};

// count goes up on every idle call, so it records how often the loop ran this idler.
class NopIdler final : public Idler {
public:
    void idle(IdleNotifier*) override { ++count; }
    bool runInNestedLoop() override { return true; }
    long count = 0;
};

class NopTimer : public TimerListener {
public:
    void timerExpired(int) override {}
};

struct Setup {
    Setup() {
        // The static lambda runs GSwitch_InitFromArgs once per process, although a Setup is built
        // for every benchmark.
        static bool switches_ready = [] {
            char name[] = "bench_event_loop";
            char* argv[] = {name, nullptr};
            i32 argc = 1;
            GSwitch_InitFromArgs(&argc, argv);
            return true;
        }();
        (void)switches_ready;
        // Four socket pairs: only fds[0] of each gets a listener, while both ends stay in pairs,
        // so pairs[1] is the partner that BM_BusyPass writes into to make pairs[0] readable.
        for (int i = 0; i < 4; ++i) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
            pairs.push_back(fds[0]);
            pairs.push_back(fds[1]);
            sockets.push_back(new IdleSocket(fds[0]));
        }
        if (pipe(pipefd) != 0) abort();
        object = new IdleObject(pipefd[0]);
    }
    // Listeners are deleted before their descriptors are closed.
    ~Setup() {
        for (auto* s : sockets) delete s;
        delete object;
        for (int fd : pairs) close(fd);
        close(pipefd[0]);
        close(pipefd[1]);
    }
    std::vector<int> pairs;
    std::vector<IdleSocket*> sockets;
    int pipefd[2];
    IdleObject* object;
};

void BM_BarePoll(benchmark::State& state) {
    Setup setup;
    std::vector<pollfd> fds;
    for (auto* s : setup.sockets) fds.push_back(pollfd{s->fd, POLLIN, 0});
    fds.push_back(pollfd{setup.pipefd[0], POLLIN, 0});
    fds.push_back(pollfd{setup.pipefd[1], 0, 0});  // stands in for the completion descriptor
    for (auto _ : state) {
        // Timeout 0 makes poll return at once whether or not anything is ready.
        benchmark::DoNotOptimize(poll(fds.data(), (nfds_t)fds.size(), 0));
    }
}
BENCHMARK(BM_BarePoll);

void BM_EmptyPass(benchmark::State& state) {
    Setup setup;
    IdleNotifier loop;
    NopIdler idlers[2];
    NopTimer timers[2];
    for (auto& i : idlers) loop.addIdler(&i);
    // With an interval of 60000, these timers are not due during the run.
    for (auto& t : timers) loop.addTimer(&t, 60000);
    for (auto* s : setup.sockets) loop.addSocketListener(s);
    loop.addObjectListener(setup.object);
    for (auto _ : state) {
        // Idlers, then timers, then the socket wait make one pass.
        loop.notifyIdle(false);
        loop.notifyTimers(false);
        loop.notifySocketActivity(0, true, false);
    }
    state.counters["listeners"] = loop.numListeners() + 1;
}
BENCHMARK(BM_EmptyPass);

// A pass that fires an interval-0 timer and one readable socket handler.
void BM_BusyPass(benchmark::State& state) {
    Setup setup;
    IdleNotifier loop;
    NopTimer every_pass;
    loop.addTimer(&every_pass, 0);
    for (auto* s : setup.sockets) loop.addSocketListener(s);
    char byte = 'x';
    for (auto _ : state) {
        // The byte makes pairs[0], which has an IdleSocket, readable for the socket pass; the read
        // afterwards drains it so every iteration starts from an empty socket.
        benchmark::DoNotOptimize(write(setup.pairs[1], &byte, 1));
        loop.notifyTimers(false);
        loop.notifySocketActivity(0, true, false);
        benchmark::DoNotOptimize(read(setup.pairs[0], &byte, 1));
    }
}
BENCHMARK(BM_BusyPass);

}  // namespace
