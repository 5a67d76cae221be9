// Retry handlers of the messaging layer.
#include "ide/transport/qtp_retry.h"

#include <poll.h>

#include "base/kitel.h"
#include "ide/transport/qtp_endpoint.h"
#include "ide/transport/qtp_transport.h"
#include "util/idle_notifier.h"
#include "util/ut_tick.h"

QTPRetryHandler::QTPRetryHandler() : RetryHandler(), m_transport(nullptr) {}
QTPRetryHandler::QTPRetryHandler(int specification) : RetryHandler(specification), m_transport(nullptr) {}
QTPRetryHandler::QTPRetryHandler(QTPTransport* transport) : RetryHandler(), m_transport(transport) {}
QTPRetryHandler::QTPRetryHandler(QTPTransport* transport, int specification)
    : RetryHandler(specification), m_transport(transport) {}
QTPRetryHandler::~QTPRetryHandler() {}

// Gives up as soon as the base handler does, for example at its own limit, and then goes on only
// while the transport exists, is not dead and reports QTP_OK. A live transport with an error
// status ends the retries with that error's text in the log; a null transport falls through to the
// "Transport dead" line.
bool QTPRetryHandler::retryOp() {
    if (!RetryHandler::retryOp()) return false;
    if (m_transport && !m_transport->isDead()) {
        if (m_transport->status().code == QTP_OK) return true;
        KITEL_LogPrintf("retryOp", "bool QTPRetryHandler::retryOp(): Transport error: %s", m_transport->status().text);
        return false;
    }
    KITEL_LogString("retryOp", "bool QTPRetryHandler::retryOp(): Transport dead");
    return false;
}

// Services the transport for at most 10 s, but never past the handler's own
// time limit: a limit shorter than the service step would otherwise only be
// noticed when the step ends.
void QTPRetryHandler::wait() {
    // Without a transport there is nothing to service, so the step is a 50 ms sleep: poll on no
    // descriptors only times out.
    if (!m_transport) {
        poll(nullptr, 0, 50);
        return;
    }
    int timeout = 10000;
    // A start tick of u32(-1) is not counted as a start, so only a limit that has begun running
    // shortens the step. Example: a limit of 3000 ms started 2600 ms ago leaves 400, so the
    // service step lasts at most 400 ms instead of 10000; a limit already passed gives 0, a poll
    // that does not block.
    if (m_time_limit >= 0 && m_start_tick != u32(-1)) {
        i32 left = m_time_limit - ut_tick_diff(ut_tick_ms(), i32(m_start_tick));
        if (left < 0) left = 0;
        if (left < timeout) timeout = left;
    }
    m_transport->serviceOnce(timeout, nullptr);
}

// The base's specification form counts values above 1000000 as that value
// minus 1000000 milliseconds; 0 would otherwise mean one million retry units.
TimeoutQTPRetryHandler::TimeoutQTPRetryHandler(QTPTransport* transport, int ms)
    : QTPRetryHandler(transport, ms > 0 ? ms + 1000000 : 1000001) {
    // With ms at or below 0 the base is given 1000001 (1 ms), and the limit is then set to 0 so
    // that the first retryOp gives up.
    if (ms <= 0) setTimeLimit(0);
}
TimeoutQTPRetryHandler::~TimeoutQTPRetryHandler() {}

IdleConnRetryHandler::IdleConnRetryHandler(QTPSpecClass* endpoint, int ms, int interval_ms)
    : TimeoutQTPRetryHandler(endpoint ? endpoint->getTransport() : nullptr, ms),
      m_interval(interval_ms),
      m_endpoint(endpoint) {}
IdleConnRetryHandler::~IdleConnRetryHandler() {}

bool IdleConnRetryHandler::retryOp() {
    // A disconnected endpoint ends the retries before the transport's own checks.
    if (m_endpoint && m_endpoint->isDisconnected()) {
        KITEL_LogString("retryOp", "bool IdleConnRetryHandler::retryOp(): Connection down");
        return false;
    }
    return QTPRetryHandler::retryOp();
}

void IdleConnRetryHandler::wait() {
    // Without an IdleNotifier the step is a sleep of the interval, with a negative interval taken
    // as 0. With one, it runs idle work, then timers, then waits up to the interval for socket
    // activity.
    IdleNotifier* n = IdleNotifier::get();
    if (!n) {
        poll(nullptr, 0, m_interval < 0 ? 0 : m_interval);
        return;
    }
    n->notifyIdle(false);
    n->notifyTimers(true);
    n->notifySocketActivity(m_interval, true, true);
}

// The reference is held for the condition's whole life, so check never reads an endpoint that has
// been freed.
QTP_RetryCondition::QTP_RetryCondition(QTPSpecClass* endpoint) : m_endpoint(endpoint) {
    if (m_endpoint) m_endpoint->ref();
}
QTP_RetryCondition::~QTP_RetryCondition() {
    if (m_endpoint) m_endpoint->release();
}
// With no endpoint the condition always holds.
bool QTP_RetryCondition::check() { return !m_endpoint || !m_endpoint->isDisconnected(); }
