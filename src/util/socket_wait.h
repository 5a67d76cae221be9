// What the event loop waits on: socket listeners, object listeners (a
// descriptor that becomes readable when its object is signalled) and
// asynchronous I/O listeners, with the handle and window types they use.
//
// One poll() per pass of the loop watches every socket a listener wants, every
// active object descriptor and the loop's completion descriptor (an eventfd);
// see IdleNotifier::notifySocketActivity in util/idle_notifier.h.
#pragma once

#include <cstdint>

#include "base/gen_types.h"
#include "util/ut_lifetime.h"

class IdleNotifier;

// A waitable handle: a file descriptor.
typedef int UTHandle;
constexpr UTHandle UT_NO_HANDLE = -1;

// A window handle. There are no windows here; window values are only stored
// and handed back. The no-window value is 0xFFFFFFFF widened with zeros.
typedef std::uintptr_t UTWindow;
constexpr UTWindow UT_NO_WINDOW = (UTWindow)0xFFFFFFFFu;

// Routine that empties the socket notification messages of a window.
typedef void (*UTMessageDrainFn)(UTWindow window);

// The control block of one outstanding asynchronous read or write; it
// identifies its listener in a completion. Defined by the asynchronous I/O code.
struct UTOverlapped;

// A completion routine: posted from any thread with IdleNotifier::postCompletion
// and run on the loop's thread inside its waits.
typedef void (*UTCompletionRoutine)(u32 error, u32 bytes, UTOverlapped* block);

// A socket watched by the loop.
class SocketListener {
public:
    virtual ~SocketListener() {}
    virtual bool isValid() = 0;                  // the socket is open and usable
    virtual i32 getSocket() = 0;                 // the socket's descriptor
    virtual bool wantsRead() = 0;                // readability and incoming connections
    virtual bool wantsWrite() = 0;               // writability
    virtual bool wantsException() { return false; }  // urgent data
    virtual bool hasBufferedInput() = 0;         // input already buffered: handle without waiting
    virtual bool hasPendingOutput() = 0;         // pending work: handle without waiting
    virtual bool needsBlockingRestored() { return false; }  // socket must be blocking after the wait
    virtual void onReadable() = 0;
    virtual void onWritable() = 0;
    virtual void onException() {}
    virtual void onBufferedInput() = 0;
    virtual void onPending() = 0;
};

// A descriptor waited on for readability ("signalled").
class ObjectListener : public DeleteAble {
public:
    ObjectListener() : _handle(UT_NO_HANDLE) {}
    explicit ObjectListener(UTHandle handle) : _handle(handle) {}
    ~ObjectListener() override {}
    virtual bool isActive() = 0;       // include the handle in the next wait
    virtual UTHandle getHandle() = 0;  // the descriptor to wait on
    virtual void signalled() = 0;      // the descriptor became readable (or hung up)

protected:
    UTHandle _handle;
};

// An asynchronous read or write whose completion is delivered through the loop.
class AsyncIOListener : public DeleteAble {
public:
    ~AsyncIOListener() override {}
    virtual bool isValid() = 0;                       // the listener's handle is open
    virtual UTOverlapped* getOverlapped() = 0;        // block of its outstanding operation
    virtual void onIOComplete() = 0;                  // handle the finished operation
    virtual void setBytesTransferred(u32 count) = 0;  // byte count of the finished operation
    virtual bool isReady() = 0;                       // the completion may be handled now
    virtual UTHandle getThreadPipeHandle() = 0;       // worker pipe handle, UT_NO_HANDLE if none
};

// Empties the socket notification messages of a window: with no window
// messages on this platform it does nothing. The default message drain.
void drainSocketMessages(UTWindow window);
