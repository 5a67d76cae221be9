// Asynchronous readers and writers of descriptors, their worker threads and the
// delayed release of their control blocks.
#include "util/async_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/gen_crash_signal.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_switch.h"
#include "util/async_io_engine.h"
#include "util/ut_stdio_client.h"

// On: the end of a stream crosses a worker's pipe as the end of the pipe
// (after the worker's end flag is set). Off: as one byte 0xFF written last.
GSWITCH_DECLARE(NoIOListenerThreadEOFChar, 1);

namespace {

constexpr i32 kBufferSize = 16384;
constexpr char kEndByte = (char)0xFF;

int workerWaitMs = 60000;
UTOverlappedFreeHook freeHook = nullptr;

void reportTo(CommonIOListener* client, const char* text) {
    if (client) client->reportError(text);
}

// A failure of a constructor goes to the message system, not to the client:
// the client may still be under construction (the standard streams' readers
// and writers are made by their client's constructor), when its reportError
// cannot be called yet.
// Names what failed and the system's reason (errno of the failed call).
void reportConstructionFailure(const char* text) {
    gen_error("%s: %s", text, strerror(errno));
}

// Waits until fd is ready for events; false when woken through wake_fd or
// when fd cannot be waited on.
bool waitReady(int fd, short events, int wake_fd) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, wake_fd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (wake_fd >= 0 && p[1].revents) return false;
        if (p[0].revents & POLLNVAL) return false;
        if (p[0].revents) return true;
    }
}

bool stopRequested(IOWorkerBlock* b) {
    std::lock_guard<std::mutex> hold(b->stop_lock);
    return b->stop;
}

// Writes the bytes to the worker's destination; gives up when the destination
// fails or the worker is told to stop.
bool copyOut(IOWorkerBlock* b, const char* p, size_t n) {
    while (n > 0) {
        long w = aio::writeQuiet(b->destination, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(b->destination, POLLOUT, b->wake_fd)) return false;
                continue;
            }
            // The owner of a writer's worker reports why its output stopped.
            if (!b->input) b->write_error.store(errno != 0 ? errno : EIO);
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Copies source to destination with blocking calls until the source ends, a
// read or write fails, or the stop flag is seen.
void ioWorkerThread(std::shared_ptr<IOWorkerBlock> b) {
    sigset_t all;
    sigfillset(&all);
    // Faults stay deliverable, on a stack of their own: a crash here is
    // reported like one on the main thread.
    gen_crash_prepare_thread(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<char> buf((size_t)kBufferSize);
    bool done = false;
    while (!done) {
        if (!waitReady(b->source, POLLIN, b->wake_fd)) break;
        ssize_t n;
        do {
            n = ::read(b->source, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        // A source in non-blocking mode that another reader emptied first.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && b->input) b->read_error.store(errno != 0 ? errno : EIO);
        if (n <= 0) break;
        bool last = false;
        if (!b->input && !b->eof_by_flag && buf[(size_t)n - 1] == kEndByte) {
            --n;
            last = true;
        }
        if (n > 0 && !copyOut(b.get(), buf.data(), (size_t)n)) break;
        if (last) break;
        done = stopRequested(b.get());
    }
    if (b->input) {
        // Announce the end of the source: the end flag (or the marker byte),
        // then the end of the pipe, which completes the loop's read.
        if (b->eof_by_flag) {
            std::lock_guard<std::mutex> hold(b->end_lock);
            b->end = true;
        } else {
            char end = kEndByte;
            copyOut(b.get(), &end, 1);
        }
        close(b->destination);
    } else {
        close(b->source);
    }
    std::lock_guard<std::mutex> hold(b->done_lock);
    b->done = true;
    b->done_cv.notify_all();
}

// Waits for a worker at most ms; a worker that does not end is left running
// (it holds its own reference to the block).
// True when it ended in time.
bool joinWorker(std::thread& thread, IOWorkerBlock* b, int ms) {
    std::unique_lock<std::mutex> hold(b->done_lock);
    bool ended = b->done_cv.wait_for(hold, std::chrono::milliseconds(ms), [b] { return b->done; });
    hold.unlock();
    if (ended) {
        thread.join();
    } else {
        thread.detach();
    }
    return ended;
}

void wakeWorker(IOWorkerBlock* b) {
    if (b->wake_fd < 0) return;
    u64 one = 1;
    ssize_t n = ::write(b->wake_fd, &one, sizeof one);
    (void)n;
}

// Tells a worker to stop copying, even in the middle of a wait.
void stopWorker(IOWorkerBlock* b) {
    {
        std::lock_guard<std::mutex> hold(b->stop_lock);
        b->stop = true;
    }
    wakeWorker(b);
}

bool workerDone(IOWorkerBlock* b) {
    std::lock_guard<std::mutex> hold(b->done_lock);
    return b->done;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

IOWorkerBlock::~IOWorkerBlock() {
    if (wake_fd >= 0) close(wake_fd);
}

int async_io_set_worker_wait_ms(int ms) {
    int old = workerWaitMs;
    workerWaitMs = ms;
    return old;
}

// ---------------------------------------------------------------------------
// Control blocks and the completion routine
// ---------------------------------------------------------------------------

void ioCompletionRoutine(u32, u32 bytes, UTOverlapped* block) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (notifier) notifier->asyncIOComplete(block, bytes);
}

UTOverlapped* allocOverlapped() {
    return (UTOverlapped*)gen_calloc_checked(1, sizeof(UTOverlapped));
}

void freeOverlappedLater(UTOverlapped* block) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier || !block) return;
    notifier->addTimer(new FreeOverlappedListener(block), 30000);
}

void setOverlappedFreeHook(UTOverlappedFreeHook hook) {
    freeHook = hook;
}

void FreeOverlappedListener::timerExpired(int) {
    IdleNotifier* notifier = getIdleNotifier() ? getIdleNotifier() : IdleNotifier::get();
    if (notifier) notifier->removeTimer(this);
    if (freeHook) freeHook(_block);
    gen_free(_block);
    delete this;
}

ListenerDeleteGuard::ListenerDeleteGuard(GenericIOInputListener* listener) : _listener(listener) {
    listener->_delete_guard = this;
}

ListenerDeleteGuard::~ListenerDeleteGuard() {
    if (!deleted) _listener->_delete_guard = nullptr;
}

// ---------------------------------------------------------------------------
// GenericIOInputListener
// ---------------------------------------------------------------------------

GenericIOInputListener::GenericIOInputListener(UTHandle handle, CommonIOListener* client, bool direct)
    : _client(client), _direct(direct), _eof_by_flag(GSWITCH(NoIOListenerThreadEOFChar)) {
    _buffer = (char*)gen_calloc_checked(1, kBufferSize);
    if (!direct) {
        _worker = std::make_shared<IOWorkerBlock>();
        _worker->input = true;
        _worker->eof_by_flag = _eof_by_flag;
        _worker->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            reportConstructionFailure("Failed to create pipe");
        } else {
            _read_handle = fds[0];
            // The worker's end never blocks it for good: a stop wakes it.
            setNonBlocking(fds[1]);
            _pipe_client = fds[1];
            _worker->source = handle;
            _worker->destination = fds[1];
            char what[64];
            snprintf(what, sizeof what, "the thread that reads descriptor %d", handle);
            _thread = aio::startThread(what, ioWorkerThread, _worker);
            _have_thread = true;
            _worker_started = true;
        }
    } else {
        _read_handle = handle;
    }
    _overlapped = allocOverlapped();
    if (_read_handle != UT_NO_HANDLE) {
        IdleNotifier* notifier = IdleNotifier::get();
        if (notifier) {
            notifier->addAsyncIOListener(this);
            _registered = true;
        }
        startRead();
    }
}

GenericIOInputListener::~GenericIOInputListener() {
    if (_worker) {
        stopWorker(_worker.get());
        if (_have_thread) joinWorker(_thread, _worker.get(), workerWaitMs);
        if (!_worker_started && _pipe_client != UT_NO_HANDLE) close(_pipe_client);
        _pipe_client = UT_NO_HANDLE;
    }
    if (_read_handle != UT_NO_HANDLE) {
        aio::cancel(_read_handle);
        if (!_direct) close(_read_handle);
    }
    if (_registered) {
        IdleNotifier* notifier = IdleNotifier::get();
        if (notifier) notifier->removeAsyncIOListener(this);
    }
    freeOverlappedLater(_overlapped);
    if (_delete_guard) _delete_guard->deleted = true;
    gen_free(_buffer);
}

bool GenericIOInputListener::startRead() {
    u32 error = 0;
    _bytes_transferred = 0;
    _overlapped->internal = UT_ERROR_IO_PENDING;
    _overlapped->internal_high = 0;
    if (aio::startRead(_read_handle, _buffer, 1, _overlapped, ioCompletionRoutine, IdleNotifier::get(), &error)) {
        _read_outstanding = true;
        return true;
    }
    if (error == UT_ERROR_BROKEN_PIPE) endOnce();
    return false;
}

void GenericIOInputListener::markAtEnd() {
    _at_end = true;
    if (_client) _client->onInputAtEnd(this);
}

void GenericIOInputListener::endOnce() {
    if (!_at_end) markAtEnd();
}

i32 GenericIOInputListener::setMaxRead(i32 n) {
    i32 old = _max_read;
    if (n > kBufferSize) n = kBufferSize;
    if (n < 1) n = 1;
    _max_read = n;
    return old;
}

void GenericIOInputListener::setReady(bool ready) {
    if (_read_handle != UT_NO_HANDLE) _ready = ready;
}

bool GenericIOInputListener::peek(i32* avail, bool* broken) {
    *avail = 0;
    *broken = false;
    int n = 0;
    if (_read_handle == UT_NO_HANDLE || ioctl(_read_handle, FIONREAD, &n) != 0) return false;
    if (n > 0) {
        *avail = n;
        return true;
    }
    // Nothing waiting, yet readable: the other end is gone.
    pollfd p{_read_handle, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
        *broken = true;
        return false;
    }
    return true;
}

bool GenericIOInputListener::workerEnded() {
    if (_direct || !_worker || !_eof_by_flag) return false;
    std::lock_guard<std::mutex> hold(_worker->end_lock);
    return _worker->end;
}

bool GenericIOInputListener::syncRead(char* into, i32 n, i32* got) {
    ssize_t r;
    for (;;) {
        r = ::read(_read_handle, into, (size_t)n);
        if (r >= 0 || errno == EINTR) {
            if (r >= 0) break;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        // A descriptor in non-blocking mode: wait for the data.
        pollfd p{_read_handle, POLLIN, 0};
        poll(&p, 1, -1);
    }
    if (r < 0) {
        if (_read_failure == 0) _read_failure = errno != 0 ? errno : EIO;
        *got = 0;
        return false;
    }
    *got = (i32)r;
    return true;
}

int GenericIOInputListener::readFailure() const {
    // The worker's reason comes first: the pipe from it only ended.
    if (_worker) {
        const int e = _worker->read_error.load();
        if (e != 0) return e;
    }
    return _read_failure;
}

void GenericIOInputListener::onIOComplete() {
    ListenerDeleteGuard guard(this);
    _read_outstanding = false;
    bool carried = _bytes_transferred > 0;
    _bytes_transferred = 0;

    i32 avail = 0;
    bool broken = false;
    peek(&avail, &broken);
    if (broken && _direct) {
        endOnce();
        if (guard.deleted) return;
    }

    i32 got = 0;
    i32 limit = _max_read - 1;
    if (avail > limit) avail = limit;
    if (avail > 0 && !syncRead(_buffer + 1, avail, &got)) {
        if (_direct) endOnce();
        return;
    }

    // The worker announced the end and everything it wrote has been read.
    if (workerEnded()) {
        i32 rest = 0;
        bool gone = false;
        peek(&rest, &gone);
        if (rest == 0) {
            endOnce();
            if (guard.deleted) return;
        }
    }

    char* data = carried ? _buffer : _buffer + 1;
    i32 count = got + (carried ? 1 : 0);
    if (count == 0) return;

    if (!_direct && !_eof_by_flag && data[count - 1] == kEndByte) {
        --count;
        endOnce();
        if (guard.deleted) return;
    }

    if (count > 0 && _client) {
        _in_callback = true;
        _client->onInput(this, data, count);
        if (guard.deleted) return;
        _in_callback = false;
    }

    if (carried && !_at_end) {
        startRead();
        if (guard.deleted) return;
    }
}

i32 GenericIOInputListener::read(void* buffer, i32 size) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (size <= 0 || !notifier || _at_end || _read_handle == UT_NO_HANDLE) return 0;
    char* out = (char*)buffer;
    i32 got = 0;
    bool worker_marker = !_direct && !_eof_by_flag;

    if (!_in_callback && _read_outstanding) {
        notifier->waitForAsyncIO(this);
        _read_outstanding = false;
        bool carried = _bytes_transferred > 0;
        _bytes_transferred = 0;
        if (!carried) {
            if (_overlapped->internal != 0 || workerEnded()) {
                endOnce();
                return 0;
            }
        } else if (worker_marker && _buffer[0] == kEndByte) {
            endOnce();
            return 0;
        } else {
            out[got++] = _buffer[0];
        }
    }

    if (got == 0) {
        i32 one = 0;
        if (!syncRead(out, 1, &one)) return 0;
        if (one == 0) {
            endOnce();
            return 0;
        }
        if (worker_marker && out[0] == kEndByte) {
            endOnce();
            return 0;
        }
        got = 1;
    }

    if (!_at_end && got < size) {
        i32 avail = 0;
        bool broken = false;
        peek(&avail, &broken);
        if (avail > kBufferSize) avail = kBufferSize;
        if (avail > size - got) avail = size - got;
        i32 more = 0;
        if (avail > 0 && syncRead(out + got, avail, &more)) {
            got += more;
            if (more > 0 && worker_marker && out[got - 1] == kEndByte) {
                --got;
                endOnce();
            }
        }
    }
    if (!_at_end && workerEnded()) {
        i32 rest = 0;
        bool gone = false;
        peek(&rest, &gone);
        if (rest == 0) endOnce();
    }

    if (!_in_callback && !_at_end) startRead();
    return got;
}

// ---------------------------------------------------------------------------
// GenericIOOutputWriter
// ---------------------------------------------------------------------------

GenericIOOutputWriter::GenericIOOutputWriter(UTHandle handle, CommonIOListener* client, bool direct)
    : _client(client), _direct(direct), _eof_by_flag(GSWITCH(NoIOListenerThreadEOFChar)) {
    if (!direct) {
        _worker = std::make_shared<IOWorkerBlock>();
        _worker->input = false;
        _worker->eof_by_flag = _eof_by_flag;
        _worker->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            reportConstructionFailure("Failed to create pipe");
        } else {
            _write_handle = fds[1];
            setNonBlocking(fds[1]);
            _pipe_client = fds[0];
            _worker->source = fds[0];
            _worker->destination = handle;
            char what[64];
            snprintf(what, sizeof what, "the thread that writes descriptor %d", handle);
            _thread = aio::startThread(what, ioWorkerThread, _worker);
            _have_thread = true;
            _worker_started = true;
        }
    } else {
        _write_handle = handle;
        if (handle != UT_NO_HANDLE) setNonBlocking(handle);
    }
    _overlapped = allocOverlapped();
    _overlapped->offset = 0xFFFFFFFFu;
    _overlapped->offset_high = 0xFFFFFFFFu;
    if (_write_handle != UT_NO_HANDLE) {
        IdleNotifier* notifier = IdleNotifier::get();
        if (notifier) {
            notifier->addAsyncIOListener(this);
            _registered = true;
        }
    }
}

GenericIOOutputWriter::~GenericIOOutputWriter() {
    finish();
    if (_registered) {
        IdleNotifier* notifier = IdleNotifier::get();
        if (notifier) notifier->removeAsyncIOListener(this);
    }
    freeOverlappedLater(_overlapped);
    gen_free(_queue);
}

int GenericIOOutputWriter::finish() {
    if (_finished) return failure();
    _finished = true;
    if (_write_handle != UT_NO_HANDLE) {
        // Take back what the write under way has not written yet, and write it
        // and the queue here.
        std::vector<char> rest;
        aio::cancel(_write_handle, &rest);
        if (_busy) {
            rest.insert(rest.end(), _queue, _queue + _queue_length);
            // The last of the output: when it cannot be written (the reader
            // has gone, the device is full, nothing was taken in time) the
            // writer has failed.
            if (!rest.empty() && !_broken &&
                !aio::writeAllBlocking(_write_handle, rest.data(), rest.size(), workerWaitMs))
                noteFailure(errno);
        }
        _busy = false;
    }
    if (_worker) {
        if (_eof_by_flag) {
            std::lock_guard<std::mutex> hold(_worker->end_lock);
            _worker->end = true;
        } else if (_write_handle != UT_NO_HANDLE) {
            char end = kEndByte;
            if (!aio::writeAllBlocking(_write_handle, &end, 1, workerWaitMs)) noteFailure(errno);
        }
        // The end of the pipe lets the worker finish once it has copied everything.
        if (_write_handle != UT_NO_HANDLE) close(_write_handle);
        // A worker that ran closes its own end of the pipe. One that has not
        // copied everything in time is told to stop: what it still holds is
        // lost, and the writer has failed.
        if (_have_thread && !joinWorker(_thread, _worker.get(), workerWaitMs)) {
            stopWorker(_worker.get());
            noteFailure(ETIMEDOUT);
        }
        _have_thread = false;
        if (!_worker_started && _pipe_client != UT_NO_HANDLE) close(_pipe_client);
        _pipe_client = UT_NO_HANDLE;
    }
    // Nothing is written after this; the handle is the caller's in direct
    // mode and was closed above otherwise.
    _write_handle = UT_NO_HANDLE;
    return failure();
}

void GenericIOOutputWriter::noteFailure(int err) {
    if (_failure == 0) _failure = err != 0 ? err : EIO;
}

int GenericIOOutputWriter::failure() const {
    // The worker's reason comes first: once it has given up, writes into
    // its pipe fail with EPIPE as well.
    if (_worker) {
        const int e = _worker->write_error.load();
        if (e != 0) return e;
    }
    return _failure;
}

void GenericIOOutputWriter::startWrite(const char* data, i32 length) {
    u32 error = 0;
    _busy = true;
    _overlapped->internal = UT_ERROR_IO_PENDING;
    _overlapped->internal_high = 0;
    if (aio::startWrite(_write_handle, data, (u32)length, _overlapped, ioCompletionRoutine, IdleNotifier::get(),
                        &error))
        return;
    // Nothing will complete: the writer must not stay busy.
    _busy = false;
    if (error == UT_ERROR_BROKEN_PIPE || error == UT_ERROR_NO_DATA) {
        _broken = true;
        noteFailure(EPIPE);
    } else {
        noteFailure(EIO);
        char text[1024];
        gen_snprintf(text, sizeof text, "WriteFileEx failed: %d\n", (int)error);
        reportTo(_client, text);
    }
}

void GenericIOOutputWriter::write(const void* data, i32 length) {
    if (!data || length <= 0 || _write_handle == UT_NO_HANDLE) return;
    if (_busy) {
        const i64 need = (i64)_queue_length + length;
        if (need > _queue_capacity) {
            // The queue is one write's worth and a write's length is an i32:
            // more than that cannot be queued.
            if (need > INT32_MAX) {
                noteFailure(EFBIG);
                reportTo(_client, "GenericIOOutputWriter: more than 2 GiB of output is waiting to be written; the rest is dropped");
                return;
            }
            i64 cap = _queue_capacity ? _queue_capacity : 256;
            while (cap < need) cap *= 2;
            if (cap > INT32_MAX) cap = INT32_MAX;
            _queue = (char*)gen_realloc_checked(_queue, cap);
            _queue_capacity = (i32)cap;
        }
        memcpy(_queue + _queue_length, data, (size_t)length);
        _queue_length += length;
        return;
    }
    startWrite((const char*)data, length);
}

void GenericIOOutputWriter::onIOComplete() {
    if (_overlapped->internal == UT_ERROR_BROKEN_PIPE || _overlapped->internal == UT_ERROR_NO_DATA) {
        _broken = true;
        noteFailure(EPIPE);
    } else if (_overlapped->internal != 0 && _overlapped->internal != UT_ERROR_IO_PENDING) {
        noteFailure(EIO);
    }
    if (_queue_length > 0) {
        // The queue goes out in one write (the write keeps its own copy).
        i32 n = _queue_length;
        _queue_length = 0;
        startWrite(_queue, n);
    } else {
        _busy = false;
    }
}

void GenericIOOutputWriter::writeBlocking(const void* data, i32 length) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier) return;
    while (_busy && _registered) notifier->waitForAsyncWrite(this);
    write(data, length);
    while (_busy && _registered) notifier->waitForAsyncWrite(this);
}

bool GenericIOOutputWriter::hasEnded() {
    if (_direct) return _broken;
    if (!_have_thread) return true;
    if (workerDone(_worker.get())) {
        _thread.join();
        _have_thread = false;
        return true;
    }
    return false;
}
