// The process-wide log-statistics timer. Kept apart from the controls so that
// only programs that name logStatsTimer carry the timer and its static
// initialiser: a test of the event loop alone sees no timer it did not make.
#include "base/gen_switch.h"
#include "base/kitel.h"
#include "util/ut_log.h"

GSWITCH_DECLARE(ReportTWKLogStats, 1);

void ut_log_clear_stats_list();

TWKLogStatsTimerListener logStatsTimer;

TWKLogStatsTimerListener::TWKLogStatsTimerListener() {
    // The list itself belongs to the controls and may already hold controls
    // made earlier in static initialisation: it is not emptied here.
    if (GSWITCH(ReportTWKLogStats)) {
        IdleNotifier* notifier = IdleNotifier::get();  // makes the process-wide loop
        if (notifier) {
            notifier->addTimer(this, 1000);
            m_registered = true;
        }
    }
}

TWKLogStatsTimerListener::~TWKLogStatsTimerListener() {
    if (m_registered) {
        IdleNotifier* notifier = IdleNotifier::get();
        if (notifier) notifier->removeTimer(this);
    }
    ut_log_clear_stats_list();
}

void TWKLogStatsTimerListener::timerExpired(int) {
    for (UTListNode* node = LogSpamControl::statsList().head(); node; node = node->next) {
        LogSpamControl* control = reinterpret_cast<LogSpamControl*>(static_cast<UTListValueNode*>(node)->value);
        KITEL_LogInt64(control->statsName(), control->count());
        control->resetCount();
    }
}
