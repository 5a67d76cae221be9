// Retry handlers.
#include "util/ut_retry.h"

#include <climits>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_process.h"
#include "base/kitel.h"
#include "util/idle_notifier.h"
#include "util/ut_tick.h"

namespace {

// A specification above this base is a limit in milliseconds plus the base, so 1000250 gives 250
// ms.
const int kMsSpecificationBase = 1000000;

// The process-wide time-to-die limit (-1: off) and the tick it was set at.
int s_time_to_die = -1;
// Read with ut_tick_diff against the current tick, so the limit counts from the setTimeToDie call,
// not from any handler's start.
i32 s_time_to_die_tick = 0;

u64 key(RetryCondition* condition) { return reinterpret_cast<u64>(condition); }

}  // namespace

// Maps -1 to one RETRY_UNIT_MS, a value above the base to milliseconds, 1 up to the base itself to
// that many RETRY_UNIT_MS, and 0 or other negatives to -1 (no time limit).
int RetryHandler::timeLimitOf(int specification) {
    if (specification == -1) return RETRY_UNIT_MS;
    if (specification > kMsSpecificationBase) return specification - kMsSpecificationBase;
    if (specification >= 1) {
        // The product is formed in 64 bits so it can be clamped to INT_MAX before it could
        // overflow an int.
        i64 ms = i64(specification) * RETRY_UNIT_MS;
        return ms > INT_MAX ? INT_MAX : int(ms);
    }
    return -1;
}

// The start tick stays u32(-1) until start runs; it is read only when there is a time limit.
RetryHandler::RetryHandler() : m_time_limit(-1), m_start_tick(u32(-1)) {}

RetryHandler::RetryHandler(int specification)
    : m_time_limit(timeLimitOf(specification)), m_start_tick(u32(-1)) {}

// Owned conditions leave the installed list and are deleted; conditions still installed afterwards
// only lose their list nodes, with a warning, and are not deleted.
RetryHandler::~RetryHandler() {
    for (UTListNode* node = m_owned.head(); node; node = node->next) {
        RetryCondition* condition =
            reinterpret_cast<RetryCondition*>(static_cast<UTListValueNode*>(node)->value);
        removeCondition(condition);
        delete condition;
    }
    m_owned.clear();
    if (m_conditions.count() != 0)
        gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n",
                    int(m_conditions.count()));
    m_conditions.clear();
}

void RetryHandler::start() {
    // Without a limit the tick is not recorded, since retryOp returns true before it would read
    // it.
    if (m_time_limit != -1) m_start_tick = u32(ut_tick_ms());
}

void RetryHandler::restart() { RetryHandler::start(); }

void RetryHandler::finish() {}

// Every installed condition must pass first, newest first; then the process-wide time-to-die limit
// is tested before this handler's own limit.
bool RetryHandler::retryOp() {
    for (UTListNode* node = m_conditions.head(); node; node = node->next) {
        RetryCondition* condition =
            reinterpret_cast<RetryCondition*>(static_cast<UTListValueNode*>(node)->value);
        if (!condition->check()) {
            KITEL_LogString("retryOp", "bool RetryHandler::retryOp(): Retry condition blocked further attempts");
            return false;
        }
    }
    if (m_time_limit == -1) return true;
    i32 now = ut_tick_ms();
    // Both sides are widened to 64 bits because seconds times 1000 can exceed an int.
    if (s_time_to_die != -1 && i64(ut_tick_diff(now, s_time_to_die_tick)) > i64(s_time_to_die) * 1000) {
        KITEL_LogString("retryOp", "bool RetryHandler::retryOp(): Time to die limit exceeded");
        return false;
    }
    if (ut_tick_diff(now, i32(m_start_tick)) < m_time_limit) return true;
    KITEL_LogString("retryOp", "bool RetryHandler::retryOp(): Time limit exceeded");
    return false;
}

bool RetryHandler::installCondition(RetryCondition* condition) {
    if (m_conditions.findValue(key(condition))) {
        gen_warning("Attempting to install a RetryCondition that is already installed.\n");
        return false;
    }
    // Made with gen_new because removeCondition frees it through erase, which uses gen_delete.
    UTListValueNode* node = static_cast<UTListValueNode*>(gen_new(sizeof(UTListValueNode)));
    node->value = key(condition);
    m_conditions.pushFront(node);
    return true;
}

bool RetryHandler::removeCondition(RetryCondition* condition) {
    bool found = false;
    // Loops until no copy remains, warning once for each copy after the first.
    while (UTListValueNode* node = m_conditions.findValue(key(condition))) {
        if (found) gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
        m_conditions.erase(node);
        found = true;
    }
    return found;
}

bool RetryHandler::installOwnedCondition(RetryCondition* condition) {
    // A condition already installed is refused here and does not become owned.
    if (!installCondition(condition)) return false;
    if (m_owned.findValue(key(condition))) {
        gen_warning("Attempting to install a RetryCondition that is already installed into the owned list.\n");
        return false;
    }
    m_owned.appendValue(key(condition));
    return true;
}

// Shared by all handlers; -1 turns the limit off.
void RetryHandler::setTimeToDie(int seconds) {
    s_time_to_die = seconds;
    s_time_to_die_tick = ut_tick_ms();
}

bool RetryHandler::isTimeToDie() {
    if (s_time_to_die == -1) return false;
    // Only a span strictly longer than the limit counts, the same test retryOp makes.
    if (i64(ut_tick_diff(ut_tick_ms(), s_time_to_die_tick)) <= i64(s_time_to_die) * 1000) return false;
    KITEL_LogString("retryOp", "static bool RetryHandler::isTimeToDie(): Time limit expired");
    return true;
}

// ---------------------------------------------------------------------------
// IdleNotifierRetryHandler
// ---------------------------------------------------------------------------

IdleNotifierRetryHandler::IdleNotifierRetryHandler(u32 interval, IdleNotifier* notifier)
    : RetryHandler(), m_interval(interval) {
    // A null notifier is skipped; the set keeps each notifier once.
    if (notifier) m_notifiers.insert(notifier);
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int specification, u32 interval, IdleNotifier* notifier)
    : RetryHandler(specification), m_interval(interval) {
    if (notifier) m_notifiers.insert(notifier);
}

IdleNotifierRetryHandler::~IdleNotifierRetryHandler() {}

void IdleNotifierRetryHandler::addNotifier(IdleNotifier* notifier) { m_notifiers.insert(notifier); }

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier* notifier) { return m_notifiers.erase(notifier) != 0; }

// With no notifiers the handler just sleeps the interval; otherwise each notifier is pumped once,
// with the interval clamped to INT_MAX as the socket timeout.
void IdleNotifierRetryHandler::wait() {
    if (m_notifiers.empty()) {
        gen_sleep_ms(m_interval);
        return;
    }
    int timeout = m_interval > u32(INT_MAX) ? INT_MAX : int(m_interval);
    // A pass may add or remove notifiers of this handler: walk a copy and
    // skip those removed meanwhile.
    std::set<IdleNotifier*> notifiers(m_notifiers);
    for (IdleNotifier* notifier : notifiers) {
        // A notifier removed during an earlier pass is not pumped.
        if (!m_notifiers.count(notifier)) continue;
        notifier->notifyIdle(false);
        notifier->notifyTimers(true);
        notifier->notifySocketActivity(timeout, true, true);
    }
}
