// The service thread behind the asynchronous readers and writers.
//
// Operations are tried at once on the caller's thread; what cannot finish
// there is handed to one service thread that waits for the descriptors with
// poll() and finishes them. The thread holds the table lock while it reads or
// writes, so cancel() returning means the buffers of withdrawn operations are
// no longer touched. Each finished operation posts its completion routine to
// the event loop that started it.
#include "util/async_io_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gen_crash_signal.h"
#include "base/gen_mem.h"
#include "util/ut_tick.h"

namespace aio {

namespace {

struct Op {
    u64 id;
    int fd;
    bool write;
    char* read_buf;           // read: the caller's buffer
    u32 read_size;
    std::vector<char> data;  // write: own copy
    size_t done;              // write: bytes written so far
    UTOverlapped* block;
    UTCompletionRoutine routine;
    IdleNotifier* notifier;
};

class Engine {
public:
    static Engine& get() {
        // Never destroyed: the thread may still wait when the process ends.
        // A child made by fork() has no service thread: it gets an engine of
        // its own (the parent's copy is left alone).
        static Engine* engine = nullptr;
        static pid_t owner = 0;
        if (!engine || owner != getpid()) {
            engine = new Engine();
            owner = getpid();
        }
        return *engine;
    }

    void add(Op* op) {
        bool start = false;
        {
            std::lock_guard<std::mutex> hold(_lock);
            op->id = ++_next_id;
            _ops.push_back(op);
            start = !_started;
            _started = true;
        }
        // Outside the lock: a thread that cannot be made ends the program,
        // and its exit handlers may still cancel operations.
        if (start) startThread("the I/O service thread", &Engine::run, this).detach();
        wake();
    }

    void cancel(int fd, std::vector<char>* unwritten) {
        std::lock_guard<std::mutex> hold(_lock);
        for (size_t i = 0; i < _ops.size();) {
            Op* op = _ops[i];
            if (op->fd != fd) {
                ++i;
                continue;
            }
            if (op->write && unwritten && op->done < op->data.size())
                unwritten->insert(unwritten->end(), op->data.begin() + (long)op->done, op->data.end());
            delete op;
            _ops.erase(_ops.begin() + (long)i);
        }
        wake();
    }

    int pending() {
        std::lock_guard<std::mutex> hold(_lock);
        return (int)_ops.size();
    }

    // Tries the operation once; true when it has finished (and was posted).
    // Called with the lock held, or for an operation not yet in the table.
    static bool attempt(Op* op, short revents);
    static void finish(Op* op, u32 status, u32 bytes);

private:
    Engine() {
        _wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    void wake() {
        u64 one = 1;
        ssize_t n = ::write(_wake_fd, &one, sizeof one);
        (void)n;
    }

    void run();

    std::mutex _lock;
    std::vector<Op*> _ops;
    u64 _next_id = 0;
    bool _started = false;
    int _wake_fd = -1;
};

bool Engine::attempt(Op* op, short revents) {
    if (revents & POLLNVAL) {
        finish(op, UT_ERROR_INVALID_HANDLE, op->write ? (u32)op->done : 0);
        return true;
    }
    if (!op->write) {
        ssize_t n;
        do {
            n = ::read(op->fd, op->read_buf, op->read_size);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
            finish(op, errorFromErrno(errno), 0);
        } else if (n == 0 && op->read_size > 0) {
            finish(op, UT_ERROR_BROKEN_PIPE, 0);
        } else {
            finish(op, 0, (u32)n);
        }
        return true;
    }
    while (op->done < op->data.size()) {
        long n = writeQuiet(op->fd, op->data.data() + op->done, op->data.size() - op->done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
            finish(op, errorFromErrno(errno), (u32)op->done);
            return true;
        }
        op->done += (size_t)n;
    }
    finish(op, 0, (u32)op->done);
    return true;
}

void Engine::finish(Op* op, u32 status, u32 bytes) {
    op->block->internal = status;
    op->block->internal_high = bytes;
    op->notifier->postCompletion(op->routine, status, bytes, op->block);
}

void Engine::run() {
    sigset_t all;
    sigfillset(&all);
    // Faults stay deliverable, on a stack of their own: a crash here is
    // reported like one on the main thread.
    gen_crash_prepare_thread(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    std::vector<u64> ids;
    for (;;) {
        fds.clear();
        ids.clear();
        {
            std::lock_guard<std::mutex> hold(_lock);
            for (Op* op : _ops) {
                fds.push_back(pollfd{op->fd, (short)(op->write ? POLLOUT : POLLIN), 0});
                ids.push_back(op->id);
            }
        }
        fds.push_back(pollfd{_wake_fd, POLLIN, 0});
        int r = poll(fds.data(), (nfds_t)fds.size(), -1);
        if (r < 0) continue;
        if (fds.back().revents) {
            u64 count;
            ssize_t n = ::read(_wake_fd, &count, sizeof count);
            (void)n;
        }
        std::lock_guard<std::mutex> hold(_lock);
        for (size_t k = 0; k + 1 < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            // The operation may have been withdrawn while we waited.
            for (size_t i = 0; i < _ops.size(); ++i) {
                Op* op = _ops[i];
                if (op->id != ids[k]) continue;
                if (attempt(op, fds[k].revents)) {
                    delete op;
                    _ops.erase(_ops.begin() + (long)i);
                }
                break;
            }
        }
    }
}

bool readable(int fd, bool* invalid) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    *invalid = r > 0 && (p.revents & POLLNVAL);
    return r > 0 && !*invalid;
}

}  // namespace

u32 errorFromErrno(int e) {
    switch (e) {
        case EPIPE:
            return UT_ERROR_NO_DATA;
        case EBADF:
            return UT_ERROR_INVALID_HANDLE;
        default:
            return (u32)e;
    }
}

void threadNotStarted(const char* what, int error) {
    gen_fatal(3, "Cannot start %s: %s", what, strerror(error));
}

long writeQuiet(int fd, const void* data, unsigned long n) {
    sigset_t pipe_set, old, pending_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending_set);
    bool was_pending = sigismember(&pending_set, SIGPIPE);
    ssize_t r = ::write(fd, data, n);
    int e = errno;
    if (r < 0 && e == EPIPE && !was_pending) {
        // Take the signal that this write raised for this thread.
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return (long)r;
}

bool writeAllBlocking(int fd, const void* data, unsigned long n, int ms) {
    const char* p = (const char*)data;
    i32 start = ut_tick_ms();
    while (n > 0) {
        long w = writeQuiet(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int left = -1;
                if (ms >= 0) {
                    left = ms - ut_tick_diff(ut_tick_ms(), start);
                    if (left <= 0) {
                        errno = ETIMEDOUT;
                        return false;
                    }
                }
                pollfd q{fd, POLLOUT, 0};
                poll(&q, 1, left);
                continue;
            }
            return false;
        }
        p += w;
        n -= (unsigned long)w;
    }
    return true;
}

bool startRead(int fd, void* buf, u32 n, UTOverlapped* block, UTCompletionRoutine routine,
               IdleNotifier* notifier, u32* error) {
    if (fd < 0 || !notifier || !block) {
        *error = UT_ERROR_INVALID_HANDLE;
        return false;
    }
    Op* op = new Op{0, fd, false, (char*)buf, n, {}, 0, block, routine, notifier};
    bool invalid = false;
    if (readable(fd, &invalid) || invalid) {
        if (invalid) {
            delete op;
            *error = UT_ERROR_INVALID_HANDLE;
            return false;
        }
        // Ready now: finish here and post, so the routine still runs in a wait.
        if (Engine::attempt(op, POLLIN)) {
            delete op;
            return true;
        }
    }
    Engine::get().add(op);
    return true;
}

bool startWrite(int fd, const void* data, u32 n, UTOverlapped* block, UTCompletionRoutine routine,
                IdleNotifier* notifier, u32* error) {
    if (fd < 0 || !notifier || !block) {
        *error = UT_ERROR_INVALID_HANDLE;
        return false;
    }
    Op* op = new Op{0, fd, true, nullptr, 0, std::vector<char>((const char*)data, (const char*)data + n), 0,
                    block, routine, notifier};
    // First try at once; a failure before any byte went out means the write
    // could not start at all.
    while (op->done < op->data.size()) {
        long w = writeQuiet(fd, op->data.data() + op->done, op->data.size() - op->done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w < 0) {
            if (op->done == 0) {
                *error = errorFromErrno(errno);
                delete op;
                return false;
            }
            Engine::finish(op, errorFromErrno(errno), (u32)op->done);
            delete op;
            return true;
        }
        op->done += (size_t)w;
    }
    if (op->done == op->data.size()) {
        Engine::finish(op, 0, (u32)op->done);
        delete op;
        return true;
    }
    Engine::get().add(op);
    return true;
}

void cancel(int fd, std::vector<char>* unwritten) {
    Engine::get().cancel(fd, unwritten);
}

int pending() {
    return Engine::get().pending();
}

}  // namespace aio
