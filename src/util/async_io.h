// Asynchronous readers and writers of descriptors, served by the event loop.
//
// GenericIOInputListener reads a descriptor and GenericIOOutputWriter writes
// one without blocking the loop's thread. Their operations are overlapped-style:
// an operation is started, runs in the background, and its completion routine
// runs on the loop's thread inside a wait of the loop (IdleNotifier), which
// then dispatches the listener's onIOComplete.
//
// A descriptor that can be served directly (a pipe to a child process, a socket)
// is used as it is ("direct"). One that must not be touched in non-blocking ways
// (the process's standard streams, shared with other processes) gets a worker
// thread and a pipe: the worker copies between the real descriptor and the pipe
// with ordinary blocking calls, and the loop's thread works on the pipe.
//
// Both classes tell a CommonIOListener (util/ut_stdio_client.h) what they read,
// when input ends and what went wrong.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/gen_types.h"
#include "util/idle_notifier.h"
#include "util/socket_wait.h"

class CommonIOListener;
class ListenerDeleteGuard;

// The control block of one operation: its final status and byte count, the
// file offset (both halves all-ones mean "append at the end"), and a spare word.
struct UTOverlapped {
    u64 internal;       // status of the finished operation: 0, or an error number
    u64 internal_high;  // bytes transferred by the finished operation
    u32 offset;
    u32 offset_high;
    u64 event;
};
static_assert(sizeof(UTOverlapped) == 32, "control blocks are 32 bytes");

// Error numbers carried in completions and control blocks.
enum : u32 {
    UT_ERROR_INVALID_HANDLE = 6,
    UT_ERROR_BROKEN_PIPE = 109,  // the other end is gone (a read at end of data)
    UT_ERROR_NO_DATA = 232,      // the pipe is being closed (a write to a pipe nobody reads)
    UT_ERROR_IO_PENDING = 997,
};

// State shared between an object and its worker thread.
struct IOWorkerBlock {
    UTHandle source = UT_NO_HANDLE;       // read by the worker
    UTHandle destination = UT_NO_HANDLE;  // written by the worker
    bool input = false;                   // true for a listener's worker, false for a writer's
    std::mutex stop_lock;
    bool stop = false;
    std::mutex end_lock;
    bool end = false;

    // Wakes a worker waiting on its descriptors when stop is set.
    int wake_fd = -1;
    // Set when the worker has finished; the owner waits on it with a limit.
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;
    // Whether the worker took the "end" announcement of this run from a marker
    // byte (computed once at construction from the feature switch).
    bool eof_by_flag = true;
    // A writer's worker: errno of the write to the destination that failed
    // (the worker then ends), 0 while all went well.
    std::atomic<int> write_error{0};
    // A listener's worker: errno of the read of the source that failed (the
    // worker then ends as at the end of the source), 0 while all went well.
    std::atomic<int> read_error{0};

    ~IOWorkerBlock();
};

// Reads a descriptor; keeps one 1-byte read outstanding and, when it completes,
// reads everything else that is waiting and hands it to the client.
class GenericIOInputListener : public AsyncIOListener {
public:
    GenericIOInputListener(UTHandle handle, CommonIOListener* client, bool direct);
    ~GenericIOInputListener() override;

    GenericIOInputListener(const GenericIOInputListener&) = delete;
    GenericIOInputListener& operator=(const GenericIOInputListener&) = delete;

    bool isValid() override { return _read_handle != UT_NO_HANDLE; }
    UTOverlapped* getOverlapped() override { return _overlapped; }
    void onIOComplete() override;
    void setBytesTransferred(u32 count) override { _bytes_transferred = count; }
    bool isReady() override { return _ready; }
    UTHandle getThreadPipeHandle() override { return _direct ? 0 : _pipe_client; }

    virtual bool atEnd() { return _at_end; }
    // Largest delivery = min(n, 16384), at least 1; returns the old value.
    virtual i32 setMaxRead(i32 n);

    // A synchronous read for callers outside the client's onInput: the byte of
    // the outstanding read, then whatever is waiting (at most size bytes).
    // Returns the count; 0 at end, for size 0, or without an event loop.
    i32 read(void* buffer, i32 size);
    // While false, the event loop leaves a completed read waiting.
    void setReady(bool ready);
    // Marks the end of the input and tells the client.
    void markAtEnd();
    // errno of the read that failed and so ended the input (a directory
    // read, an I/O error), 0 when the input ended at its end or goes on.
    int readFailure() const;

    bool isDirect() const { return _direct; }
    UTHandle readHandle() const { return _read_handle; }

private:
    friend class ListenerDeleteGuard;
    bool startRead();
    // Marks the end once: the client hears of it only the first time.
    void endOnce();
    // Bytes waiting at the read handle; false (with *broken when the other end
    // is gone) when none can be told.
    bool peek(i32* avail, bool* broken);
    bool workerEnded();
    bool syncRead(char* into, i32 n, i32* got);

    u64 _bytes_transferred = 0;
    CommonIOListener* _client;
    char* _buffer;
    i32 _max_read = 16384;
    UTOverlapped* _overlapped = nullptr;
    bool _direct;
    UTHandle _read_handle = UT_NO_HANDLE;
    int _read_failure = 0;  // errno of a failed read of the read handle
    std::shared_ptr<IOWorkerBlock> _worker;
    std::thread _thread;
    bool _have_thread = false;     // a thread to join
    bool _worker_started = false;  // the worker ran and owns its end of the pipe
    UTHandle _pipe_client = UT_NO_HANDLE;  // worker's end of the pipe (owned by the worker once it runs)
    bool _at_end = false;
    bool _in_callback = false;
    bool _ready = true;
    ListenerDeleteGuard* _delete_guard = nullptr;
    bool _registered = false;
    bool _read_outstanding = false;
    bool _eof_by_flag;
};

// Writes a descriptor. Data handed over while a write is under way wait in a
// queue and leave in one write when it completes.
class GenericIOOutputWriter : public AsyncIOListener {
public:
    GenericIOOutputWriter(UTHandle handle, CommonIOListener* client, bool direct);
    ~GenericIOOutputWriter() override;

    GenericIOOutputWriter(const GenericIOOutputWriter&) = delete;
    GenericIOOutputWriter& operator=(const GenericIOOutputWriter&) = delete;

    bool isValid() override { return _write_handle != UT_NO_HANDLE; }
    UTOverlapped* getOverlapped() override { return _overlapped; }
    void onIOComplete() override;
    void setBytesTransferred(u32 count) override { _bytes_transferred = count; }
    bool isReady() override { return true; }
    UTHandle getThreadPipeHandle() override { return _direct ? 0 : _pipe_client; }

    // Direct: a write found the other end gone. Worker mode: the worker has ended
    // (or never ran).
    virtual bool hasEnded();

    // Starts writing a copy of the data, or queues it while a write is under way.
    void write(const void* data, i32 length);
    bool isBusy() const { return _busy; }
    // Returns when the data are written; only completion routines run meanwhile.
    void writeBlocking(const void* data, i32 length);

    bool isDirect() const { return _direct; }
    bool isBroken() const { return _broken; }
    // errno of the first write to the handle that failed (a full device, a
    // reader gone: EPIPE), 0 while every write went through. With a worker
    // the failure shows once the worker has met it.
    int failure() const;
    // Writes out everything waiting, ends the worker and writes nothing
    // more; returns failure(), which is then final. The destructor does it
    // when it has not been done.
    int finish();
    UTHandle writeHandle() const { return _write_handle; }

private:
    void startWrite(const char* data, i32 length);
    // Keeps the first failure (errno; 0 counts as EIO).
    void noteFailure(int err);

    u64 _bytes_transferred = 0;
    CommonIOListener* _client;
    char* _queue = nullptr;
    i32 _queue_length = 0;
    i32 _queue_capacity = 0;
    UTOverlapped* _overlapped = nullptr;
    UTHandle _write_handle = UT_NO_HANDLE;
    bool _direct;
    bool _broken = false;
    std::shared_ptr<IOWorkerBlock> _worker;
    std::thread _thread;
    bool _have_thread = false;     // a thread to join
    bool _worker_started = false;  // the worker ran and owns its end of the pipe
    UTHandle _pipe_client = UT_NO_HANDLE;
    bool _busy = false;
    bool _registered = false;
    bool _eof_by_flag;
    bool _finished = false;
    int _failure = 0;  // errno of a failed write of the direct mode (or of the queue)
};

// The completion routine of every read and write of the two classes: marks the
// owner of the block completed in the process-wide event loop.
void ioCompletionRoutine(u32 error, u32 bytes, UTOverlapped* block);

// A zeroed control block from the allocator hooks.
UTOverlapped* allocOverlapped();
// Frees the block 30000 ms from now (a completion may still name it); without
// a process-wide event loop the block is kept.
void freeOverlappedLater(UTOverlapped* block);
typedef void (*UTOverlappedFreeHook)(UTOverlapped* block);
// A routine called with each block just before it is freed; none by default.
void setOverlappedFreeHook(UTOverlappedFreeHook hook);

// Frees a control block when its timer expires, then deletes itself.
class FreeOverlappedListener : public TimerListener {
public:
    explicit FreeOverlappedListener(UTOverlapped* block) : _block(block) {}
    ~FreeOverlappedListener() override {}
    void timerExpired(int now) override;
    bool runInNestedLoop() override { return true; }

private:
    UTOverlapped* _block;
};

// Sentinel of a running onIOComplete: the destructor of the listener sets
// deleted, so that the operation stops touching it.
class ListenerDeleteGuard {
public:
    explicit ListenerDeleteGuard(GenericIOInputListener* listener);
    ~ListenerDeleteGuard();
    bool deleted = false;

private:
    GenericIOInputListener* _listener;
};

// How long the destructors wait for a worker thread (60000 ms); tests shorten it.
// Returns the previous value.
int async_io_set_worker_wait_ms(int ms);
