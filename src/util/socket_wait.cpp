// The wait of one pass of the event loop, the dispatch of flagged socket,
// object and asynchronous I/O listeners, and the completion queue.
//
// One poll() per pass watches the sockets (readable, writable, urgent data;
// hang-up and error count as readable, and as writable for a listener that
// waits to write), the active object descriptors (readable = signalled) and the
// eventfd on which completion routines are posted. Completion routines run on
// the loop's thread right after the poll, before any handler.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/gen_msg.h"
#include "base/gen_switch.h"
#include "util/idle_notifier.h"
#include "util/ut_log.h"

// On: a pass whose leftover socket handlers ran ends at once, and object and
// asynchronous I/O handlers run at the start of a pass whose socket handlers
// had nothing to do. Off: any handler of any kind ends the pass before the wait.
GSWITCH_DECLARE(FixSocketActivityStarvation, 1);

void drainSocketMessages(UTWindow) {
    // No window messages exist here; socket readiness is learnt from poll().
}

namespace {

void sleepMs(int ms) {
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void IdleNotifier::reportWaitFailure(int error, int fd) {
    if (fd >= 0) {
        gen_fprintf(stderr, "Wait failed: descriptor %d: %s\n", fd, strerror(error));
    } else {
        gen_fprintf(stderr, "Wait failed: %s\n", strerror(error));
    }
    fflush(stderr);
}

bool IdleNotifier::restoreBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (flags & O_NONBLOCK) return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    return true;
}

// ---------------------------------------------------------------------------
// One wait
// ---------------------------------------------------------------------------

void IdleNotifier::notifySocketActivity(int timeoutMs, bool dispatch, bool nested) {
    static LogSpamControl spam("void IdleNotifier::notifySocketActivity(signed int, bool, bool)",
                               "Stats__void IdleNotifier::notifySocketActivity(signed int, bool, bool)", 25, 100);
    LogStackScope scope("void IdleNotifier::notifySocketActivity(signed int, bool, bool)", spam.allow());
    int timeout = timeoutMs;
    bool ready = false;

    // Leftovers of the previous pass.
    if (dispatch) {
        if (dispatchPending()) return;
        if (GSWITCH(FixSocketActivityStarvation) && dispatchObjectsAndAsyncIO()) timeout = 0;
    } else if (anySocketPending()) {
        timeout = 0;
    }

    if (timeout > 0) {
        int t = timeUntilNextTimer(nested);
        if (t >= 0 && t < timeout) timeout = t;
    }

    if (!dispatch && timeout <= 0 && !_poll_always) return;

    _sockets.enter();
    _objects.enter();
    _restore.clear();
    _pollfds.clear();
    _pollrefs.clear();

    // Sockets. An invalid socket that wants something is flagged at once.
    for (i32 i = 0; i < _sockets.count(); ++i) {
        SocketListener* l = _sockets.item(i);
        if (!l) continue;
        short events = 0;
        bool valid = l->isValid();
        auto want = [&](bool wanted, short event, auto flag) {
            if (!wanted) return;
            if (valid) {
                events |= event;
            } else {
                _sockets.setFlag(i, flag, true);
                ready = true;
                timeout = 0;
            }
        };
        want(l->wantsWrite(), POLLOUT, SOCK_WRITABLE);
        want(l->wantsException(), POLLPRI, SOCK_EXCEPTION);
        want(l->wantsRead(), POLLIN, SOCK_READABLE);
        if (l->hasBufferedInput()) {
            ready = true;
            timeout = 0;
        }
        if (events == 0 || !valid) continue;
        int fd = l->getSocket();
        if (l->needsBlockingRestored()) _restore.push_back(fd);
        auto& slot = _sockets.at(i);
        if (slot.bad_fd == fd) continue;  // found not open before and reported
        slot.bad_fd = -1;
        _pollfds.push_back(pollfd{fd, events, 0});
        _pollrefs.push_back(PollRef{0, i});
    }

    // Object descriptors.
    for (i32 j = 0; j < _objects.count(); ++j) {
        ObjectListener* o = _objects.item(j);
        if (!o || !o->isActive()) continue;
        int fd = o->getHandle();
        auto& slot = _objects.at(j);
        if (slot.bad_fd == fd) continue;
        slot.bad_fd = -1;
        _pollfds.push_back(pollfd{fd, POLLIN, 0});
        _pollrefs.push_back(PollRef{1, j});
    }

    // Completion routines.
    _pollfds.push_back(pollfd{_completion_fd, POLLIN, 0});
    _pollrefs.push_back(PollRef{2, 0});

    int r = poll(_pollfds.data(), (nfds_t)_pollfds.size(), timeout < 0 ? -1 : timeout);
    bool completions = false;
    if (r < 0) {
        int error = errno;
        if (error != EINTR) {
            // Report a failure once per run of equal failures, and let the pass
            // take its time, so that a wait that fails every time neither floods
            // standard error nor spins.
            if (error != _last_wait_error) reportWaitFailure(error, -1);
            _last_wait_error = error;
            if (timeout != 0) sleepMs(timeout > 0 ? timeout : 100);
        }
    } else {
        _last_wait_error = 0;
        for (size_t k = 0; k < _pollfds.size() && r > 0; ++k) {
            short rev = _pollfds[k].revents;
            if (rev == 0) continue;
            const PollRef& ref = _pollrefs[k];
            int fd = _pollfds[k].fd;
            if (ref.kind == 2) {
                completions = true;
                continue;
            }
            if (rev & POLLNVAL) {
                // Not an open descriptor: report it once and leave the entry out
                // of later waits while it gives this descriptor.
                reportWaitFailure(EBADF, fd);
                if (ref.kind == 0) {
                    _sockets.at(ref.index).bad_fd = fd;
                } else {
                    _objects.at(ref.index).bad_fd = fd;
                }
                continue;
            }
            if (ref.kind == 1) {
                if (_objects.item(ref.index) && (rev & (POLLIN | POLLHUP | POLLERR))) {
                    _objects.setFlag(ref.index, 0, true);
                    ready = true;
                }
                continue;
            }
            if (!_sockets.item(ref.index)) continue;
            short events = _pollfds[k].events;
            bool any = false;
            if ((events & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR))) {
                _sockets.setFlag(ref.index, SOCK_READABLE, true);
                any = true;
            }
            if ((events & POLLPRI) && (rev & (POLLPRI | POLLERR))) {
                _sockets.setFlag(ref.index, SOCK_EXCEPTION, true);
                any = true;
            }
            if ((events & POLLOUT) && (rev & (POLLOUT | POLLHUP | POLLERR))) {
                _sockets.setFlag(ref.index, SOCK_WRITABLE, true);
                any = true;
            }
            if (any) ready = true;
        }
    }

    for (int fd : _restore) restoreBlocking(fd);
    _restore.clear();
    _objects.leave();

    if (completions) runCompletions();

    if (dispatch && ready) dispatchPending();
    _sockets.leave();
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

bool IdleNotifier::dispatchPending() {
    bool ran = false;
    _sockets.enter();
    for (i32 i = 0; i < _sockets.count(); ++i) {
        // Each handler may remove any listener; an entry that became null
        // gets none of its further handlers.
        if (!_sockets.item(i)) continue;
        if (_sockets.flag(i, SOCK_READABLE)) {
            _sockets.setFlag(i, SOCK_READABLE, false);
            _sockets.item(i)->onReadable();
            ran = true;
            if (!_sockets.item(i)) continue;
        }
        if (_sockets.flag(i, SOCK_EXCEPTION)) {
            _sockets.setFlag(i, SOCK_EXCEPTION, false);
            _sockets.item(i)->onException();
            ran = true;
            if (!_sockets.item(i)) continue;
        }
        if (_sockets.flag(i, SOCK_WRITABLE)) {
            _sockets.setFlag(i, SOCK_WRITABLE, false);
            _sockets.item(i)->onWritable();
            ran = true;
            if (!_sockets.item(i)) continue;
        }
        if (_sockets.item(i)->hasBufferedInput()) {
            _sockets.item(i)->onBufferedInput();
            ran = true;
            if (!_sockets.item(i)) continue;
        }
        if (_sockets.item(i)->hasPendingOutput()) {
            _sockets.item(i)->onPending();
            ran = true;
        }
    }
    _sockets.leave();
    if (GSWITCH(FixSocketActivityStarvation)) return ran;
    bool others = dispatchObjectsAndAsyncIO();
    return ran || others;
}

bool IdleNotifier::dispatchObjectsAndAsyncIO() {
    bool ran = false;
    _objects.enter();
    for (i32 i = 0; i < _objects.count(); ++i) {
        if (!_objects.item(i) || !_objects.flag(i, 0)) continue;
        _objects.setFlag(i, 0, false);
        _objects.item(i)->signalled();
        ran = true;
    }
    _objects.leave();

    _async.enter();
    for (i32 i = 0; i < _async.count(); ++i) {
        AsyncIOListener* a = _async.item(i);
        if (!a || !_async.flag(i, 0)) continue;
        if (!a->isReady()) continue;  // keeps its flag for a later pass
        _async.setFlag(i, 0, false);
        a->onIOComplete();
        ran = true;
    }
    _async.leave();
    return ran;
}

bool IdleNotifier::anySocketPending() {
    for (i32 i = 0; i < _sockets.count(); ++i) {
        SocketListener* l = _sockets.item(i);
        if (!l) continue;
        if (_sockets.flag(i, SOCK_READABLE) || _sockets.flag(i, SOCK_WRITABLE) || _sockets.flag(i, SOCK_EXCEPTION))
            return true;
        if (l->hasBufferedInput() || l->hasPendingOutput()) return true;
    }
    return false;
}

void IdleNotifier::setSocketWindow(UTWindow window) {
    // Only the window value and the registered marks are kept; there is no
    // window to register sockets with.
    _sockwin = window;
    for (i32 i = 0; i < _sockets.count(); ++i) {
        SocketListener* l = _sockets.item(i);
        if (!l || !l->isValid() || _sockets.flag(i, SOCK_OUTSIDE_WINDOW)) continue;
        _sockets.setFlag(i, SOCK_OUTSIDE_WINDOW, true);
    }
}

// ---------------------------------------------------------------------------
// Asynchronous I/O
// ---------------------------------------------------------------------------

void IdleNotifier::postCompletion(UTCompletionRoutine routine, u32 error, u32 bytes, UTOverlapped* block) {
    {
        std::lock_guard<std::mutex> hold(_completion_lock);
        _completions.push_back(Completion{routine, error, bytes, block});
    }
    u64 one = 1;
    ssize_t n = write(_completion_fd, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
}

bool IdleNotifier::runCompletions() {
    u64 count;
    ssize_t n = read(_completion_fd, &count, sizeof count);
    (void)n;
    std::vector<Completion> batch;
    {
        std::lock_guard<std::mutex> hold(_completion_lock);
        batch.swap(_completions);
    }
    for (const Completion& c : batch) {
        if (c.routine) c.routine(c.error, c.bytes, c.block);
    }
    return !batch.empty();
}

bool IdleNotifier::waitCompletions(int timeoutMs) {
    pollfd p{_completion_fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r > 0) return runCompletions();
    return false;
}

void IdleNotifier::asyncIOComplete(UTOverlapped* block, u32 bytes) {
    _async.enter();
    for (i32 i = 0; i < _async.count(); ++i) {
        AsyncIOListener* a = _async.item(i);
        if (!a || a->getOverlapped() != block) continue;
        _async.setFlag(i, 0, true);
        a->setBytesTransferred(bytes);
    }
    _async.leave();
}

void IdleNotifier::waitForAsyncIO(AsyncIOListener* listener) {
    if (!listener) return;
    _async.enter();
    i32 idx = _async.find(listener);
    if (idx < 0) {
        _async.leave();
        return;
    }
    if (_async.flag(idx, 0)) {
        _async.setFlag(idx, 0, false);
    } else {
        bool done = false;
        while (!done) {
            waitCompletions(-1);
            for (i32 i = 0; i < _async.count(); ++i) {
                AsyncIOListener* a = _async.item(i);
                if (!a || !_async.flag(i, 0)) continue;
                _async.setFlag(i, 0, false);
                if (a == listener) {
                    done = true;
                    break;
                }
                a->onIOComplete();
            }
            // A listener removed meanwhile will never be marked: stop waiting.
            if (!done && _async.find(listener) < 0) done = true;
        }
    }
    _async.leave();
}

void IdleNotifier::waitForAsyncWrite(AsyncIOListener* listener) {
    if (!listener) return;
    _async.enter();
    i32 idx = _async.find(listener);
    if (idx < 0) {
        _async.leave();
        return;
    }
    while (!_async.flag(idx, 0)) {
        waitCompletions(-1);
        if (_async.item(idx) != listener) {  // removed meanwhile
            _async.leave();
            return;
        }
    }
    _async.setFlag(idx, 0, false);
    listener->onIOComplete();
    _async.leave();
}

UTOverlapped* IdleNotifier::findAsyncIOByPipeHandle(UTHandle pipe) {
    if (pipe == UT_NO_HANDLE) return nullptr;
    for (i32 i = 0; i < _async.count(); ++i) {
        AsyncIOListener* a = _async.item(i);
        if (a && a->getThreadPipeHandle() == pipe) return a->getOverlapped();
    }
    return nullptr;
}
