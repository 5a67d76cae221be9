// The process's event loop.
//
// IdleNotifier owns no thread: a caller drives it one pass at a time by calling
//     notifyIdle(nested); notifyTimers(nested); notifySocketActivity(ms, dispatch, nested);
// The main loop runs top-level passes (nested false, 1000 ms, dispatch true);
// waiting operations run nested passes of the same loop while they wait.
//
// Registered objects are never owned: the loop neither deletes nor tells them
// when it goes away. Registering and removing are allowed inside callbacks.
// Everything here belongs to one thread, except postCompletion, which any
// thread may call.
#pragma once

#include <poll.h>

#include <mutex>
#include <set>
#include <vector>

#include "base/gen_types.h"
#include "util/loop_table.h"
#include "util/socket_wait.h"
#include "util/ut_lifetime.h"
#include "util/ut_tick.h"

// Called once in every pass.
class Idler {
public:
    virtual void idle(IdleNotifier* notifier) = 0;
    virtual bool runInNestedLoop() = 0;  // may run in a nested pass

protected:
    ~Idler() = default;
};

// A timer: due after its interval, re-armed after each expiry until removed.
class TimerListener {
public:
    virtual ~TimerListener() {}
    // The timer is due; now is the tick at which the pass found it due.
    virtual void timerExpired(int now) = 0;
    // May fire in a nested pass.
    virtual bool runInNestedLoop() { return true; }

    IdleNotifier* getIdleNotifier() const { return _notifier; }
    void setIdleNotifier(IdleNotifier* notifier) { _notifier = notifier; }

private:
    IdleNotifier* _notifier = nullptr;
};

// A one-shot timer on the process-wide loop. Allocate it with new: it deletes
// itself after its alarm has run. It never fires inside a nested pass.
class AlarmHandler : public TimerListener {
public:
    explicit AlarmHandler(int ms);
    ~AlarmHandler() override;
    // Makes the alarm due its interval from now again (unless it has fired).
    void restart();
    void timerExpired(int now) override;
    bool runInNestedLoop() override { return false; }
    // The alarm's action.
    virtual void alarm() = 0;

    bool hasFired() const { return fired; }

protected:
    bool fired = false;
};

class IdleNotifier : public DeleteAble {
public:
    // The process-wide notifier, made on first use; null once it was destroyed.
    static IdleNotifier* get();

    explicit IdleNotifier(bool global = false);
    ~IdleNotifier() override;

    IdleNotifier(const IdleNotifier&) = delete;
    IdleNotifier& operator=(const IdleNotifier&) = delete;

    // Registration; none of these fails.
    void addIdler(Idler* idler);
    void removeIdler(Idler* idler);
    void addSocketListener(SocketListener* listener);
    void removeSocketListener(SocketListener* listener);
    void addObjectListener(ObjectListener* listener);
    bool removeObjectListener(ObjectListener* listener);
    void addAsyncIOListener(AsyncIOListener* listener);
    bool removeAsyncIOListener(AsyncIOListener* listener);
    void addTimer(TimerListener* listener, int ms);
    bool removeTimer(TimerListener* listener);
    int timerInterval(TimerListener* listener);
    bool resetTimer(TimerListener* listener, int ms);
    int numListeners();
    bool anyBufferedInput();

    // One pass.
    void notifyIdle(bool nested);
    void notifyTimers(bool nested);
    void notifySocketActivity(int timeoutMs, bool dispatch, bool nested);

    // Milliseconds until the first timer that may fire (in a nested pass: that
    // runs in nested passes) is due, 0 when overdue, -1 when there is none.
    int timeUntilNextTimer(bool nested);

    // Handlers of flagged listeners; true if any ran.
    bool dispatchPending();
    bool dispatchObjectsAndAsyncIO();
    bool anySocketPending();

    // Window operations: the values are kept and handed back, nothing else.
    void setSocketWindow(UTWindow window);
    UTWindow getSocketWindow() const { return _sockwin; }
    UTWindow getCreatedSocketWindow() const { return _created_sockwin; }
    void setMessageDrain(UTMessageDrainFn drain) { _drain = drain; }
    UTMessageDrainFn getMessageDrain() const { return _drain; }
    void addTimerWindow(UTWindow window) { _timer_windows.insert(window); }
    void removeTimerWindow(UTWindow window) { _timer_windows.erase(window); }
    bool hasTimerWindow(UTWindow window) const { return _timer_windows.count(window) != 0; }

    void setPollAlways(bool on) { _poll_always = on; }
    bool getPollAlways() const { return _poll_always; }

    // Asynchronous I/O.
    // Marks the listener(s) of that block completed with the byte count.
    void asyncIOComplete(UTOverlapped* block, u32 bytes);
    // Blocks until that listener's operation completed, running the handlers
    // of other completions meanwhile; the listener's own handler is not run.
    void waitForAsyncIO(AsyncIOListener* listener);
    // Blocks until that listener's operation completed, then runs its handler.
    void waitForAsyncWrite(AsyncIOListener* listener);
    // Overlapped block of the first listener whose worker pipe is the handle.
    UTOverlapped* findAsyncIOByPipeHandle(UTHandle pipe);

    // Queues a completion routine from any thread and wakes the loop. It runs
    // on the loop's thread inside the wait of a pass or of the two blocking
    // waits above, in posting order.
    void postCompletion(UTCompletionRoutine routine, u32 error, u32 bytes, UTOverlapped* block);

    // Socket listener flags.
    enum { SOCK_READABLE = 0, SOCK_WRITABLE = 1, SOCK_EXCEPTION = 2, SOCK_OUTSIDE_WINDOW = 3 };

    // Read access to the tables, for diagnostics and tests.
    const LoopTable<SocketListener, 4>& socketTable() const { return _sockets; }

private:
    struct TimerEntry {
        TimerListener* listener;
        TimerEntry* next;
        u32 interval;
        u32 due;
        bool linked;  // in the timer list
    };
    struct Completion {
        UTCompletionRoutine routine;
        u32 error;
        u32 bytes;
        UTOverlapped* block;
    };
    struct PollRef {
        u8 kind;  // 0 socket, 1 object, 2 completion descriptor
        i32 index;
    };

    void insertTimer(TimerEntry* entry, u32 now);
    void unlinkTimer(TimerEntry* prev, TimerEntry* entry);
    void releaseTimer(TimerEntry* entry);
    TimerEntry* firstEligible(bool nested, TimerEntry** prev_out);
    // Waits (at most timeoutMs, <0: no limit) for posted completions only, and
    // runs them. Returns whether any ran.
    bool waitCompletions(int timeoutMs);
    bool runCompletions();
    void reportWaitFailure(int error, int fd);
    bool restoreBlocking(int fd);

    std::set<Idler*> _idlers;
    LoopTable<SocketListener, 4> _sockets;
    TimerEntry _timer_head;  // sentinel
    TimerEntry* _timer_tail;
    int _timer_count = 0;
    int _timer_walks = 0;                   // notifyTimers under way
    std::vector<TimerEntry*> _timer_graves;  // removed while walks hold them
    bool _poll_always = false;
    LoopTable<ObjectListener, 1> _objects;
    LoopTable<AsyncIOListener, 1> _async;
    UTWindow _sockwin = UT_NO_WINDOW;
    UTWindow _created_sockwin = UT_NO_WINDOW;
    UTMessageDrainFn _drain = drainSocketMessages;
    std::set<UTWindow> _timer_windows;

    bool _global;
    int _completion_fd = -1;  // eventfd
    std::mutex _completion_lock;
    std::vector<Completion> _completions;
    int _last_wait_error = 0;  // errno of the last failed poll, 0 after a good one

    std::vector<struct pollfd> _pollfds;
    std::vector<PollRef> _pollrefs;
    std::vector<int> _restore;
};
