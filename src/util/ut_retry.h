// Retry handlers: the policy objects of every operation that waits for
// something to happen.
//
// A waiting operation installs its conditions and calls start (in either
// order); then it repeatedly calls wait, tests whether what it waits for has
// come, and otherwise asks retryOp, stopping when that answers false;
// afterwards it removes its conditions and calls finish once. restart begins
// the time limit again.
//
// The answer of retryOp comes from the installed conditions (any one that
// says no stops the wait), the handler's time limit and the process-wide
// time-to-die limit. A handler without a time limit is not subject to the
// time-to-die limit either.
//
// Main thread only. IdleNotifierRetryHandler::wait re-enters the event loop.
#pragma once

#include <set>

#include "base/gen_types.h"
#include "util/ut_list.h"

class IdleNotifier;

// A condition that may forbid further attempts.
class RetryCondition {
public:
    virtual ~RetryCondition() {}
    // true allows another attempt.
    virtual bool check() = 0;
};

class RetryHandler {
public:
    // The retry unit in milliseconds: small time-limit specifications count
    // in these units.
    static const int RETRY_UNIT_MS = 15000;

    // No time limit.
    RetryHandler();
    // Time limit from a specification: -1 one retry unit; above 1000000 the
    // specification minus 1000000 in milliseconds; 1 to 1000000 that many
    // retry units (a product beyond the signed 32-bit range is held at the
    // largest limit). 0 and other negative numbers give no time limit.
    explicit RetryHandler(int specification);
    // Deletes the owned conditions; warns when other conditions are still
    // installed (they are not deleted).
    virtual ~RetryHandler();

    RetryHandler(const RetryHandler&) = delete;
    RetryHandler& operator=(const RetryHandler&) = delete;

    // Starts the time limit (nothing when there is none).
    virtual void start();
    // Whether another attempt may be made.
    virtual bool retryOp();
    // The wait is over; the base does nothing.
    virtual void finish();
    // Starts the time limit again.
    virtual void restart();
    // Waits once between attempts.
    virtual void wait() = 0;

    // Conditions. installCondition puts the condition first; a condition that
    // is already installed gives a warning and false.
    bool installCondition(RetryCondition* condition);
    // Removes every occurrence; true if there was one.
    bool removeCondition(RetryCondition* condition);
    // Installs the condition and lets the handler delete it when it goes.
    bool installOwnedCondition(RetryCondition* condition);
    u32 conditionCount() const { return m_conditions.count(); }

    // The time limit in milliseconds, -1 for none.
    int getTimeLimit() const { return m_time_limit; }
    void setTimeLimit(int ms) { m_time_limit = ms; }
    // The tick at which the time limit began (u32(-1) before start).
    u32 getStartTick() const { return m_start_tick; }

    // The process-wide time-to-die limit in seconds (-1 switches it off),
    // counted from now; it applies to every handler with a time limit.
    static void setTimeToDie(int seconds);
    static bool isTimeToDie();

    // Time limit of a specification (see the constructor).
    static int timeLimitOf(int specification);

protected:
    int m_time_limit;
    u32 m_start_tick;
    UTList m_conditions;  // value nodes: RetryCondition*, most recent first
    UTList m_owned;       // value nodes: RetryCondition*, in installation order
};

// Waits by running nested passes of the event loop on its notifiers, or by
// sleeping its interval when it has none.
class IdleNotifierRetryHandler : public RetryHandler {
public:
    // No time limit; a null notifier is not added.
    IdleNotifierRetryHandler(u32 interval, IdleNotifier* notifier);
    IdleNotifierRetryHandler(int specification, u32 interval, IdleNotifier* notifier);
    ~IdleNotifierRetryHandler() override;

    void setInterval(u32 ms) { m_interval = ms; }
    u32 getInterval() const { return m_interval; }
    void addNotifier(IdleNotifier* notifier);
    bool removeNotifier(IdleNotifier* notifier);
    u32 notifierCount() const { return u32(m_notifiers.size()); }

    // One nested pass on each notifier, in address order:
    // notifyIdle(false), notifyTimers(true), notifySocketActivity(interval,
    // true, true); with no notifier, sleeps the interval.
    void wait() override;

private:
    u32 m_interval;
    std::set<IdleNotifier*> m_notifiers;
};
