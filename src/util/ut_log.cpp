// Rate-limited event-log scopes.
#include "util/ut_log.h"

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/kitel.h"
#include "util/ut_tick.h"

namespace {

// Constant-initialised, so that controls made during static initialisation
// (before or after the statistics timer) may join it.
UTList s_stats_list;

// Process-wide values: calls over all sites since the cached time was last
// refreshed, the cached time, and the last mute number given.
u64 s_calls = 0;
u64 s_cached_ms = 0;
u64 s_last_mute = 0;

LogSpamControl::Clock s_clock = nullptr;

u64 now_ms() { return u64(s_clock ? s_clock() : ut_time_ms()); }

const u64 kCallsPerRefresh = 100;

}  // namespace

void LogSpamControl::setClock(Clock clock) { s_clock = clock; }

const UTList& LogSpamControl::statsList() { return s_stats_list; }

// Empties the statistics list (the statistics timer's destructor). Once the
// process is ending through gen_exit nothing is released, so the list is left
// as it is: its entries stay reachable instead of turning into leaks.
void ut_log_clear_stats_list() {
    if (!gen_exiting) s_stats_list.clear();
}

LogSpamControl::LogSpamControl(const char* name, const char* statsName, u32 thresholdMs, u32 callsPerCheck)
    : m_threshold(thresholdMs),
      m_calls_per_check(callsPerCheck),
      m_count(0),
      m_name(gen_strdup(name)),
      m_stats_name(gen_strdup(statsName)),
      m_last_check(0),
      m_blocked(0),
      m_enabled(true),
      m_total(0),
      m_mute_number(0),
      m_registered(false) {
    registerForStats();
}

LogSpamControl::~LogSpamControl() {
    // The statistics timer must not reach a control that is gone (at a
    // gen_exit nothing runs it any more and nothing is released).
    if (m_registered && !gen_exiting) s_stats_list.removeValue(reinterpret_cast<u64>(this));
    gen_free(m_name);
    gen_free(m_stats_name);
}

void LogSpamControl::registerForStats() {
    if (m_registered) return;
    s_stats_list.appendValue(reinterpret_cast<u64>(this));
    m_registered = true;
}

bool LogSpamControl::allow() {
    s_calls++;
    m_total++;
    m_count++;
    if (s_calls > kCallsPerRefresh) {
        s_cached_ms = now_ms();
        s_calls = 0;
    }
    // A zero batch size would divide by zero: it checks on every call.
    u32 per_check = m_calls_per_check ? m_calls_per_check : 1;
    if (m_enabled && m_count % per_check == 0) {
        u64 now = now_ms();
        if (m_last_check != 0 && now - m_last_check <= m_threshold) {
            m_enabled = false;
            m_mute_number = ++s_last_mute;
            KITEL_LogPrintf("LogSpam", "%I64u: %s, logging disabled", m_mute_number, m_name);
        }
        m_last_check = now_ms();
        m_count = 0;
    } else if (!m_enabled) {
        // Muted: unmuted once a call comes more than the threshold after the
        // last one seen, provided the count (cleared by the statistics timer)
        // shows no full batch since.
        if (m_last_check + m_threshold > s_cached_ms) {
            s_cached_ms = now_ms();
            s_calls = 0;
        }
        if (m_last_check + m_threshold < s_cached_ms && m_count < per_check) {
            m_enabled = true;
            KITEL_LogPrintf("LogSpam", "%I64u: %s, logging enabled, %I64u calls blocked", m_mute_number, m_name,
                            m_blocked);
        } else {
            m_last_check = s_cached_ms;
        }
    }
    if (!m_enabled) m_blocked++;
    return m_enabled;
}

// ---------------------------------------------------------------------------
// LogStackScope
// ---------------------------------------------------------------------------

LogStackScope::LogStackScope(const char* name) : m_entered(true) { KITEL_EnterScope(&KITEL_StackScope, name); }

LogStackScope::LogStackScope(const char* name, bool enabled) : m_entered(enabled) {
    if (enabled) KITEL_EnterScope(&KITEL_StackScope, name);
}

LogStackScope::~LogStackScope() {
    if (m_entered) KITEL_LeaveScope(&KITEL_StackScope);
}
