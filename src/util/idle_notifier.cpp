// The event loop: notifier object, registration tables, idlers, timers and
// one-shot alarms. The wait of a pass and the dispatch of socket, object and
// asynchronous I/O listeners are in socket_wait.cpp.
#include "util/idle_notifier.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "util/ut_log.h"

namespace {

// Source name under which the loop's assertions report.
constexpr const char* kAssertSource = "../src/shared/libcxxutil/ut_idle";

IdleNotifier* globalNotifier = nullptr;
bool globalDestroyed = false;

}  // namespace

// ---------------------------------------------------------------------------
// The notifier object
// ---------------------------------------------------------------------------

IdleNotifier* IdleNotifier::get() {
    if (globalDestroyed) return nullptr;
    if (!globalNotifier) globalNotifier = new IdleNotifier(true);
    return globalNotifier;
}

IdleNotifier::IdleNotifier(bool global) : _global(global) {
    gen_assert_check(!global || globalNotifier == nullptr, "!global || globalNotifier == 0", kAssertSource, 832,
                     0);
    _timer_head = TimerEntry{nullptr, nullptr, 0, 0, false};
    _timer_tail = &_timer_head;
    _completion_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_completion_fd < 0) gen_perror_exit(3, "Unable to make the event loop's completion descriptor");
}

IdleNotifier::~IdleNotifier() {
    if (_global && globalNotifier == this) {
        // get() answers null from now on; the pointer must not dangle.
        globalDestroyed = true;
        globalNotifier = nullptr;
    }
    TimerEntry* e = _timer_head.next;
    while (e) {
        TimerEntry* next = e->next;
        delete e;
        e = next;
    }
    for (TimerEntry* g : _timer_graves) delete g;
    if (_completion_fd >= 0) close(_completion_fd);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void IdleNotifier::addIdler(Idler* idler) {
    _idlers.insert(idler);
}

void IdleNotifier::removeIdler(Idler* idler) {
    _idlers.erase(idler);
}

void IdleNotifier::addSocketListener(SocketListener* listener) {
    // Registering again drops the old entry and with it any flags.
    _sockets.enter();
    _sockets.nullAll(listener);
    _sockets.append(listener);
    _sockets.leave();
}

void IdleNotifier::removeSocketListener(SocketListener* listener) {
    _sockets.enter();
    _sockets.nullAll(listener);
    _sockets.leave();
}

void IdleNotifier::addObjectListener(ObjectListener* listener) {
    _objects.append(listener);
}

bool IdleNotifier::removeObjectListener(ObjectListener* listener) {
    return _objects.nullAll(listener);
}

void IdleNotifier::addAsyncIOListener(AsyncIOListener* listener) {
    _async.append(listener);
}

bool IdleNotifier::removeAsyncIOListener(AsyncIOListener* listener) {
    return _async.nullAll(listener);
}

int IdleNotifier::numListeners() {
    return (int)_idlers.size() + _sockets.count() + _timer_count;
}

bool IdleNotifier::anyBufferedInput() {
    for (i32 i = 0; i < _sockets.count(); ++i) {
        SocketListener* l = _sockets.item(i);
        if (l && l->hasBufferedInput()) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Idlers
// ---------------------------------------------------------------------------

void IdleNotifier::notifyIdle(bool nested) {
    static LogSpamControl spam("void IdleNotifier::notifyIdle(bool)", "Stats__void IdleNotifier::notifyIdle(bool)",
                               25, 100);
    LogStackScope scope("void IdleNotifier::notifyIdle(bool)", spam.allow());
    size_t len = _idlers.size();
    if (len == 0) return;
    // Snapshot, so that idlers may add and remove idlers while the pass runs.
    Idler* stack_copy[15];
    Idler** snapshot = len < 16 ? stack_copy : new Idler*[len];
    size_t i = 0;
    for (Idler* idler : _idlers) {
        gen_assert_check(i < len, "i < len", kAssertSource, 1087, 0);
        snapshot[i++] = idler;
    }
    for (size_t k = 0; k < len; ++k) {
        Idler* idler = snapshot[k];
        if (_idlers.count(idler) == 0) continue;  // removed by an earlier idler of this pass
        if (nested && !idler->runInNestedLoop()) continue;
        idler->idle(this);
    }
    if (snapshot != stack_copy) delete[] snapshot;
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

// Links the entry after every entry due no later than it, comparing ticks by
// their signed distance from now.
void IdleNotifier::insertTimer(TimerEntry* entry, u32 now) {
    i32 key = (i32)(entry->due - now);
    TimerEntry* prev = &_timer_head;
    while (prev->next && (i32)(prev->next->due - now) <= key) prev = prev->next;
    entry->next = prev->next;
    prev->next = entry;
    entry->linked = true;
    if (!entry->next) _timer_tail = entry;
}

void IdleNotifier::unlinkTimer(TimerEntry* prev, TimerEntry* entry) {
    prev->next = entry->next;
    if (_timer_tail == entry) _timer_tail = prev;
    entry->next = nullptr;
    entry->linked = false;
}

// Frees an unlinked entry. While a timer walk is under way the entry may be
// held in its list of taken entries, so it is kept until the outermost walk
// ends: its address can then never be reused by a timer added meanwhile.
void IdleNotifier::releaseTimer(TimerEntry* entry) {
    if (_timer_walks > 0) {
        _timer_graves.push_back(entry);
    } else {
        delete entry;
    }
}

void IdleNotifier::addTimer(TimerListener* listener, int ms) {
    u32 now = (u32)ut_tick_ms();
    TimerEntry* e = new TimerEntry{listener, nullptr, (u32)ms, now + (u32)ms, false};
    insertTimer(e, now);
    ++_timer_count;
    listener->setIdleNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener* listener) {
    bool found = false;
    TimerEntry* prev = &_timer_head;
    while (prev->next) {
        TimerEntry* e = prev->next;
        if (e->listener == listener) {
            unlinkTimer(prev, e);
            --_timer_count;
            releaseTimer(e);
            found = true;
        } else {
            prev = e;
        }
    }
    return found;
}

int IdleNotifier::timerInterval(TimerListener* listener) {
    for (TimerEntry* e = _timer_head.next; e; e = e->next) {
        if (e->listener == listener) return (int)e->interval;
    }
    return -1;
}

bool IdleNotifier::resetTimer(TimerListener* listener, int ms) {
    if (!removeTimer(listener)) return false;
    addTimer(listener, ms);
    return true;
}

// The first entry that the pass may take: the head, or in a nested pass the
// first whose listener runs in nested passes.
IdleNotifier::TimerEntry* IdleNotifier::firstEligible(bool nested, TimerEntry** prev_out) {
    TimerEntry* prev = &_timer_head;
    while (prev->next) {
        TimerEntry* e = prev->next;
        if (!nested || e->listener->runInNestedLoop()) {
            if (prev_out) *prev_out = prev;
            return e;
        }
        prev = e;
    }
    return nullptr;
}

int IdleNotifier::timeUntilNextTimer(bool nested) {
    if (!_timer_head.next) return -1;
    TimerEntry* e = firstEligible(nested, nullptr);
    if (!e) return -1;
    i32 left = (i32)(e->due - (u32)ut_tick_ms());
    return left < 0 ? 0 : left;
}

void IdleNotifier::notifyTimers(bool nested) {
    static LogSpamControl spam("void IdleNotifier::notifyTimers(bool)",
                               "Stats__void IdleNotifier::notifyTimers(bool)", 25, 100);
    LogStackScope scope("void IdleNotifier::notifyTimers(bool)", spam.allow());
    if (!_timer_head.next) return;
    u32 now = (u32)ut_tick_ms();
    ++_timer_walks;

    // Take the due entries in due order (equal due ticks in insertion order).
    std::vector<TimerEntry*> taken;
    TimerEntry* prev = &_timer_head;
    while (prev->next) {
        TimerEntry* e = prev->next;
        if (nested && !e->listener->runInNestedLoop()) {
            prev = e;
            continue;
        }
        if ((i32)(now - e->due) < 0) break;  // not due yet; nor is anything behind it
        unlinkTimer(prev, e);
        taken.push_back(e);
    }

    // Re-arm before any callback runs, counting from this pass's now: a late
    // pass fires a periodic timer once, not once per missed interval.
    for (TimerEntry* e : taken) {
        e->due = now + e->interval;
        insertTimer(e, now);
    }

    for (TimerEntry* e : taken) {
        // A callback of this pass may have removed the entry.
        if (e->linked) e->listener->timerExpired((int)now);
    }

    if (--_timer_walks == 0) {
        for (TimerEntry* g : _timer_graves) delete g;
        _timer_graves.clear();
    }
}

// ---------------------------------------------------------------------------
// One-shot alarms
// ---------------------------------------------------------------------------

static IdleNotifier* alarmNotifier() {
    IdleNotifier* n = IdleNotifier::get();
    if (!n) gen_fatal(1, "Unable to get IdleNotifier in AlarmHandler.\n");
    return n;
}

AlarmHandler::AlarmHandler(int ms) {
    alarmNotifier()->addTimer(this, ms);
}

AlarmHandler::~AlarmHandler() {
    if (!fired) alarmNotifier()->removeTimer(this);
}

void AlarmHandler::restart() {
    if (fired) return;
    IdleNotifier* n = alarmNotifier();
    int ms = n->timerInterval(this);
    // An alarm whose timer was taken away has no interval to restart with.
    if (!n->removeTimer(this)) return;
    n->addTimer(this, ms);
}

void AlarmHandler::timerExpired(int) {
    fired = true;
    alarmNotifier()->removeTimer(this);
    alarm();
    delete this;
}
