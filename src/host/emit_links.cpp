// The emitters' calls into the operating-system trace helper, the trace-CPU
// bridge and the bytestream encoder. A part that is not in this build answers
// as "nothing to do": no helper vetoes an event, no instruction is an
// exception return, and nothing is encoded.
#include "host/emit_links.h"

bool emit_os_active(OSTraceHelper* helper) { return helper != nullptr; }
void emit_os_instruction_executed(OSTraceHelper*, const TS_Packet*) {}
bool emit_os_exception_returned(OSTraceHelper*) { return true; }
bool emit_os_before_exception(OSTraceHelper*) { return true; }
void emit_os_exception_entered(OSTraceHelper*, int) {}
void emit_os_error_event(OSTraceHelper*, int) {}
void emit_os_trace_gap(OSTraceHelper*) {}

u16 emit_cpu_instruction_flags(TracePluginCpu*, const TS_Packet*) { return 0; }
void emit_cpu_handle_event(TracePluginCpu*, u64, TS_Packet*) {}
void emit_cpu_context_changed(TracePluginCpu*, const TS_Packet*) {}

void emit_bs_packet(TraceBytestreamEncoder*, TS_Packet*) {}
void emit_bs_data_values(TraceBytestreamEncoder*, u8, u32, u64, u8, const u64*, u8) {}
void emit_bs_marker(TraceBytestreamEncoder*, TracePacketMarker*) {}
