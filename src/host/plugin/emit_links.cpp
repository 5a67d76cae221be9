// The emitters' calls into the operating-system trace helper, the trace-CPU
// bridge and the bytestream encoder.
#include "host/plugin/emit_links.h"

#include "host/bytestream/bytestream_encoder.h"
#include "host/ostrace/os_trace_links.h"
#include "host/cpu/trace_cpu.h"

// Each emit_os_ call passes its arguments unchanged to the matching ostrace_ call.
bool emit_os_active(OSTraceHelper* helper) { return ostrace_active(helper); }
void emit_os_instruction_executed(OSTraceHelper* helper, const TS_Packet* inst) {
    ostrace_instruction_executed(helper, inst);
}
bool emit_os_exception_returned(OSTraceHelper* helper) { return ostrace_exception_returned(helper); }
bool emit_os_before_exception(OSTraceHelper* helper) { return ostrace_before_exception(helper); }
void emit_os_exception_entered(OSTraceHelper* helper, int event) { ostrace_exception_entered(helper, event); }
void emit_os_error_event(OSTraceHelper* helper, int event) { ostrace_error_event(helper, event); }
void emit_os_trace_gap(OSTraceHelper* helper) { ostrace_trace_gap(helper); }

// Returns 0 without a bridge or without instruction information for the packet; the const is
// dropped only for the call.
u16 emit_cpu_instruction_flags(TracePluginCpu* cpu, const TS_Packet* inst) {
    if (!cpu) return 0;
    TraceCpuInstructionInfo* info = cpu->getInstructionInfo(const_cast<TS_Packet*>(inst));
    return info ? info->flags : 0;
}

void emit_cpu_handle_event(TracePluginCpu* cpu, u64 packet_index, TS_Packet* event) {
    if (cpu) cpu->handleEvent(packet_index, event);
}

void emit_cpu_context_changed(TracePluginCpu* cpu, const TS_Packet* pid) {
    if (cpu) cpu->contextChanged(pid);
}

// Direct encoding: the time step of the packet, then the packet itself with
// the cursor on it and the end just behind it.
void emit_bs_packet(TraceBytestreamEncoder* encoder, TS_Packet* packet) {
    // Without an encoder nothing is encoded. The cursor is a local copy, so encodePacket can move
    // it without changing the caller's pointer.
    if (!encoder) return;
    encoder->preparePacket(packet);
    TS_Packet* cursor = packet;
    encoder->encodePacket(&cursor, packet + 1);
}

void emit_bs_data_values(TraceBytestreamEncoder* encoder, u8 count, u32 access, u64 address, u8 size,
                         const u64* values, u8 uncorrelated) {
    // Forwarded unchanged; nothing is encoded without an encoder.
    if (encoder) encoder->encodeDataValues(count, access, address, size, values, uncorrelated);
}

void emit_bs_marker(TraceBytestreamEncoder* encoder, TracePacketMarker* marker) {
    // Nothing happens without an encoder.
    if (encoder) encoder->addMarker(marker);
}
