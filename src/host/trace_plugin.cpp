// TracePlugin: construction and destruction, the base behaviour of the
// virtual operations, initialisation, configuration, stop requests and
// messages into the trace.
#include "host/trace_plugin.h"
