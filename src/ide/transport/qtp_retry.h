// Retry handlers of the messaging layer.
//
//   QTPRetryHandler          gives up when its transport is dead or reports an
//                            error; its waiting step services the transport
//                            (or sleeps 50 ms without one)
//   TimeoutQTPRetryHandler   the same with a time limit in milliseconds
//   IdleConnRetryHandler     gives up when its endpoint is disconnected; its
//                            waiting step is one pass of the process's event
//                            loop, so every socket and timer runs meanwhile
//   QTP_RetryCondition       holds while an endpoint is connected
#pragma once

#include "base/gen_types.h"
#include "util/ut_retry.h"

class QTPTransport;
class QTPSpecClass;

class QTPRetryHandler : public RetryHandler {
public:
    QTPRetryHandler();
    explicit QTPRetryHandler(int specification);
    explicit QTPRetryHandler(QTPTransport* transport);
    QTPRetryHandler(QTPTransport* transport, int specification);
    ~QTPRetryHandler() override;

    bool retryOp() override;
    void wait() override;
    virtual bool sixthOperation() { return false; }

    QTPTransport* transport() const { return m_transport; }
    void setTransport(QTPTransport* transport) { m_transport = transport; }

protected:
    QTPTransport* m_transport;  // no reference held
};

class TimeoutQTPRetryHandler : public QTPRetryHandler {
public:
    // A time limit of exactly ms milliseconds (0: the first test says no).
    TimeoutQTPRetryHandler(QTPTransport* transport, int ms);
    ~TimeoutQTPRetryHandler() override;
};

class IdleConnRetryHandler : public TimeoutQTPRetryHandler {
public:
    // On the endpoint's transport, with a limit of ms and an event-loop
    // wait of at most interval_ms per step.
    IdleConnRetryHandler(QTPSpecClass* endpoint, int ms, int interval_ms);
    ~IdleConnRetryHandler() override;

    bool retryOp() override;
    void finish() override {}
    void wait() override;

    int interval() const { return m_interval; }
    QTPSpecClass* endpoint() const { return m_endpoint; }

private:
    int m_interval;
    QTPSpecClass* m_endpoint;  // no reference held
};

class QTP_RetryCondition : public RetryCondition {
public:
    explicit QTP_RetryCondition(QTPSpecClass* endpoint);  // takes a reference
    ~QTP_RetryCondition() override;                       // releases it
    bool check() override;

private:
    QTPSpecClass* m_endpoint;
};
