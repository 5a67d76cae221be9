// Logging helpers over the event log: a rate limiter that mutes a call
// site's event-log records while it is called too often (LogSpamControl), the
// process-wide timer that writes each site's call count to the event log once
// a second (logStatsTimer), and a scope object that enters and leaves a named
// scope on the event-log channel "Stack" (LogStackScope).
//
// The usual pattern at a busy call site:
//
//     static LogSpamControl spam("void Thing::op()", "Stats__void Thing::op()", 25, 100);
//     LogStackScope scope("void Thing::op()", spam.allow());
//
// Main thread only; the counters are plain values.
#pragma once

#include "base/gen_types.h"
#include "util/idle_notifier.h"
#include "util/ut_list.h"

class LogSpamControl {
public:
    // threshold: a check that finds no more than this many milliseconds since
    // the previous check mutes the site; a check happens on every
    // callsPerCheck-th call. Both names are copied; the control joins the
    // statistics list.
    LogSpamControl(const char* name, const char* statsName, u32 thresholdMs, u32 callsPerCheck);
    // Frees the names and leaves the statistics list.
    ~LogSpamControl();

    LogSpamControl(const LogSpamControl&) = delete;
    LogSpamControl& operator=(const LogSpamControl&) = delete;

    // Counts the call and answers whether the site may log now.
    bool allow();

    // Joins the statistics list (done by the constructor; once only).
    void registerForStats();

    const char* name() const { return m_name; }
    const char* statsName() const { return m_stats_name; }
    u64 count() const { return m_count; }
    void resetCount() { m_count = 0; }
    u64 blocked() const { return m_blocked; }
    u64 total() const { return m_total; }
    bool enabled() const { return m_enabled; }
    u64 muteNumber() const { return m_mute_number; }

    // The controls in the statistics list, in registration order.
    static const UTList& statsList();

    // The millisecond clock the controls read (ut_time_ms unless replaced;
    // tests drive it by hand). Null restores ut_time_ms.
    typedef i64 (*Clock)();
    static void setClock(Clock clock);

private:
    u32 m_threshold;
    u32 m_calls_per_check;
    u64 m_count;
    char* m_name;
    char* m_stats_name;
    u64 m_last_check;
    u64 m_blocked;
    bool m_enabled;
    u64 m_total;
    u64 m_mute_number;
    bool m_registered;
};

// The process-wide statistics timer: every 1000 ms, writes each control's
// count on the event-log channel of its statistics name and clears the
// count. The one instance, logStatsTimer, is made by a static initialiser
// that registers it with the process-wide event loop when the feature
// switch ReportTWKLogStats (on by default) is on. The instance's object file
// is linked into a program only when the program names logStatsTimer.
class TWKLogStatsTimerListener : public TimerListener {
public:
    TWKLogStatsTimerListener();
    // Leaves the process-wide event loop (when it was registered there) and
    // empties the statistics list; the controls are not deleted.
    ~TWKLogStatsTimerListener() override;
    void timerExpired(int now) override;
    bool runInNestedLoop() override { return true; }
    bool isRegistered() const { return m_registered; }

private:
    bool m_registered = false;
};

extern TWKLogStatsTimerListener logStatsTimer;

// Enters a scope named name on the event-log channel "Stack" when enabled,
// and leaves it again at the end of the object's life.
class LogStackScope {
public:
    explicit LogStackScope(const char* name);
    LogStackScope(const char* name, bool enabled);
    ~LogStackScope();

    LogStackScope(const LogStackScope&) = delete;
    LogStackScope& operator=(const LogStackScope&) = delete;

private:
    bool m_entered;
};
