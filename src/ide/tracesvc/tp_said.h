// Where what the program says goes while router mode serves a connection:
// the message-output hook gives it to the served client's trace server (to
// standard error once that one is gone), and what decides the run's outcome
// goes to standard error as well.
#pragma once

#include "base/gen_msg.h"
#include "host/plugin/trace_plugin.h"

// While it lives, what the program says goes to the trace server of the
// connection it serves (or to standard error once that one is gone), not to
// whichever decoder was made last.
class Serving {
public:
    explicit Serving(TracePluginInterface* client) : m_before(trace_served_client) { trace_served_client = client; }
    ~Serving() { trace_served_client = m_before; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

private:
    TracePluginInterface* m_before;
};

// While it lives, what is said goes to standard error as well as to the
// trace server, whose pane may be one nobody reads or one already gone:
// for what decides the run's exit code, and for a request left unanswered.
class SaidOnStandardError {
public:
    SaidOnStandardError() : m_outer(gen_message_ends_run) { gen_message_ends_run = 1; }
    ~SaidOnStandardError() { gen_message_ends_run = m_outer; }
    SaidOnStandardError(const SaidOnStandardError&) = delete;
    SaidOnStandardError& operator=(const SaidOnStandardError&) = delete;

private:
    int m_outer;
};
