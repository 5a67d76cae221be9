// How the packet emitters and the marker code reach the operating-system
// trace helper, the trace-CPU bridge and the direct bytestream encoder: small
// calls that keep the emitters independent of those classes' headers. Each
// call does nothing (or answers neutrally) when the object is null.
#pragma once

#include "base/gen_types.h"

class OSTraceHelper;
class TracePluginCpu;
class TraceBytestreamEncoder;
struct TS_Packet;
struct TracePacketMarker;

// Operating-system trace helper.
bool emit_os_active(OSTraceHelper* helper);
void emit_os_instruction_executed(OSTraceHelper* helper, const TS_Packet* inst);
bool emit_os_exception_returned(OSTraceHelper* helper);  // true when the event may be output
bool emit_os_before_exception(OSTraceHelper* helper);    // true when the event may be output
void emit_os_exception_entered(OSTraceHelper* helper, int event);
void emit_os_error_event(OSTraceHelper* helper, int event);
void emit_os_trace_gap(OSTraceHelper* helper);

// Trace-CPU bridge.
// The flag bits of the instruction information of the Inst packet (0 when
// unknown).
u16 emit_cpu_instruction_flags(TracePluginCpu* cpu, const TS_Packet* inst);
void emit_cpu_handle_event(TracePluginCpu* cpu, u64 packet_index, TS_Packet* event);
void emit_cpu_context_changed(TracePluginCpu* cpu, const TS_Packet* pid);

// Direct bytestream encoder.
void emit_bs_packet(TraceBytestreamEncoder* encoder, TS_Packet* packet);
void emit_bs_data_values(TraceBytestreamEncoder* encoder, u8 count, u32 access, u64 address, u8 size,
                         const u64* values, u8 uncorrelated);
void emit_bs_marker(TraceBytestreamEncoder* encoder, TracePacketMarker* marker);
