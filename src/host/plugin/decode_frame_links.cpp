// The decode frame's and the services' calls into the trace-CPU bridge and
// the operating-system trace helper. Each does nothing without the object.
#include "host/plugin/decode_frame_links.h"

#include "host/ostrace/os_trace_helper.h"
#include "host/cpu/trace_cpu.h"

void dfl_cpu_set_address_space(TracePluginCpu* cpu, u64 aid) {
    if (cpu != nullptr) cpu->switchAddressSpace(aid);
}

void dfl_cpu_reset(TracePluginCpu* cpu) {
    if (cpu != nullptr) cpu->resetReconstruction();
}

TraceCpuInterface* dfl_cpu_interface(TracePluginCpu* cpu) { return cpu; }

void dfl_os_decode_started(OSTraceHelper* helper, const DecodeInfo* info) {
    if (helper != nullptr) helper->decodeStarted(info);
}

void dfl_os_context_id_changed(OSTraceHelper* helper, u64 id, u64 timestamp) {
    if (helper != nullptr) helper->contextIdChanged(id, timestamp);
}
