// Background reads and writes on descriptors, finished by a service thread that
// posts each completion routine to an event loop (IdleNotifier::postCompletion).
//
// This stands in for the operating system's overlapped I/O: an operation is
// started with its control block and completion routine, is tried at once and,
// when the descriptor is not ready, is finished later by the service thread.
// Either way the routine runs on the loop's thread inside one of its waits.
// Before the routine is posted the block's internal field gets the status (0,
// or an error number of async_io.h) and internal_high the byte count.
#pragma once

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/gen_types.h"
#include "util/async_io.h"

namespace aio {

// Reads up to n bytes into buf (which must stay valid until the completion or
// a cancel). A read at the end of the data completes with 0 bytes and status
// UT_ERROR_BROKEN_PIPE. False, with *error set, when it cannot start.
bool startRead(int fd, void* buf, u32 n, UTOverlapped* block, UTCompletionRoutine routine,
               IdleNotifier* notifier, u32* error);

// Writes all n bytes (copied here; the caller's buffer is free at once).
// False, with *error set (UT_ERROR_NO_DATA when nobody reads the pipe), when
// it cannot start; nothing was written then.
bool startWrite(int fd, const void* data, u32 n, UTOverlapped* block, UTCompletionRoutine routine,
                IdleNotifier* notifier, u32* error);

// Withdraws every operation on fd; no completion is posted for them and the
// service thread no longer touches their buffers when this returns. The bytes
// that cancelled writes had not written yet are appended to *unwritten.
void cancel(int fd, std::vector<char>* unwritten = nullptr);

// Number of operations under way (for tests).
int pending();

// write() that neither raises SIGPIPE nor leaves it pending for this thread.
long writeQuiet(int fd, const void* data, unsigned long n);

// Writes everything, waiting for room at most ms in all (-1: no limit). False
// when the descriptor fails (errno set) or the time is up (ETIMEDOUT).
bool writeAllBlocking(int fd, const void* data, unsigned long n, int ms = -1);

// Error number of errno for a failed read or write.
u32 errorFromErrno(int e);

// Ends the program (gen_fatal, exit code 3) because the thread named by what
// ("the I/O service thread") could not be started; error is the system's
// reason.
[[noreturn]] void threadNotStarted(const char* what, int error);

// Starts a thread that reading and writing cannot do without. When none can
// be made (no memory for its stack, the limit of threads reached) the program
// ends through threadNotStarted: going on without it would leave data unread
// or unwritten for good.
template <class... Args>
std::thread startThread(const char* what, Args&&... args) {
    try {
        return std::thread(std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        threadNotStarted(what, e.code().value());
    }
}

}  // namespace aio
