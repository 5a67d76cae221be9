// The decode frame's and the services' calls into the trace-CPU bridge and
// the operating-system trace helper. A part that is not in this build
// answers as "nothing to do".
#include "host/decode_frame_links.h"

#include "host/ostrace/os_trace_helper.h"

void dfl_cpu_set_address_space(TracePluginCpu*, u64) {}
void dfl_cpu_reset(TracePluginCpu*) {}
TraceCpuInterface* dfl_cpu_interface(TracePluginCpu*) { return nullptr; }

void dfl_os_decode_started(OSTraceHelper* helper, const DecodeInfo* info) {
    if (helper != nullptr) helper->decodeStarted(info);
}

void dfl_os_context_id_changed(OSTraceHelper* helper, u64 id, u64 timestamp) {
    if (helper != nullptr) helper->contextIdChanged(id, timestamp);
}
