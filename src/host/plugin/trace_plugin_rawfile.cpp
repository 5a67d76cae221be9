// The raw-packets text file and the decoder's debug line.
//
// For diagnosing a decoder the plug-in can write a readable account of a
// decode: one line per output packet, the decoder's "Info, " notes and the
// markers. The decode frame opens the file at the start of a decode and
// closes it at the end. Decoders also build a per-packet debug line (the raw
// trace packet they parsed, in brackets, followed by its bytes) that goes to
// the file or, when none is open, into the trace as text.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "host/model/event_desc.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

constexpr u32 kDebugLineSize = sizeof(((TracePlugin*)nullptr)->debug_line);

}  // namespace

void TracePlugin::closeRawPacketsFile() {
    gen_judged_inputs_unwatch(gen_output_source_seen, &raw_packets_file);
    gen_output_close(&raw_packets_file);
}

void TracePlugin::writeRawPacketsText(const char* text) {
    if (!rawPacketsFileOpen() || text == nullptr) return;
    // The checked file reports its first failure with the file and the
    // reason and writes nothing more; the user of the trace is told once
    // per decode as well.
    if (gen_output_write(&raw_packets_file, text, std::strlen(text))) return;
    if (raw_packets_write_failed) return;
    raw_packets_write_failed = 1;
    char* message = gen_sprintf_alloc("Failed to write to raw_packets_file %d  %d, ERRNO=%d", EOF, 1,
                                      raw_packets_file.error);
    notifyUserOfTraceProblem(message, nullptr);
    gen_free(message);
}

void TracePlugin::info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* text = gen_vsprintf_alloc(fmt, args);
    va_end(args);
    writeRawPacketsText("Info, ");
    writeRawPacketsText(text);
    writeRawPacketsText("\n");
    gen_free(text);
}

void TracePlugin::formatPacketText(const TS_Packet* p) {
    char line[256];
    line[0] = 0;
    switch (p->type) {
        case TS_PKT_INST:
            gen_snprintf(line, sizeof line, "Inst, 0x%I64x, 0x%x, %d, %d, %I64d\n", p->address, p->u.instr.opcode,
                         static_cast<int>(p->u.instr.executed), static_cast<int>(p->u.instr.cycles),
                         p->u.instr.timetag);
            break;
        case TS_PKT_DATA:
            gen_snprintf(line, sizeof line, "Data, 0x%I64x, %I64x\n", p->address, p->u.data.value);
            break;
        case TS_PKT_EVENT: {
            char* name = TraceEventTable_Text(events, p->u.event);
            char* text = gen_sprintf_alloc("Event, %s\n", name);
            writeRawPacketsText(text);
            gen_free(text);
            gen_free(name);
            return;
        }
        case TS_PKT_PID:
            gen_snprintf(line, sizeof line, "PID, 0x%I64x\n", p->u.pid.tid);
            break;
        case TS_PKT_PREV_PID:
            gen_snprintf(line, sizeof line, "PrevPID, 0x%I64x\n", p->u.pid.tid);
            break;
        case TS_PKT_EXTENDED_OPCODE:
            writeRawPacketsText("ExtendedOpcode: TODO\n");
            return;
        case TS_PKT_REGVAL:
            writeRawPacketsText("RegVal: TODO\n");
            return;
        case TS_PKT_RAW_TRACE:
            writeRawPacketsText("RawTracePacket: TODO\n");
            return;
        case TS_PKT_FUNCTION_EVENT:
            writeRawPacketsText("FunctionEvent: TODO\n");
            return;
        case TS_PKT_ADDRESS_SYNC:
            writeRawPacketsText("AddressSync: TODO\n");
            return;
        case TS_PKT_WALLCLOCK_SYNC:
            // The timestamp in decimal, as in the Inst lines.
            gen_snprintf(line, sizeof line, "WallClockSync, ts=%I64d, wall=%I64d.%I64d\n", p->u.clock_sync.timetag,
                         static_cast<u64>(p->u.clock_sync.seconds), static_cast<u64>(p->u.clock_sync.microseconds));
            break;
        default:
            // String pieces and unknown kinds have no line.
            return;
    }
    writeRawPacketsText(line);
}

// ---------------------------------------------------------------------------
// Debug line

void TracePlugin::resetDebugLine() {
    debug_line[0] = '[';
    debug_line[1] = 0;
    debug_line_length = 1;
}

void TracePlugin::debugPrintf(const char* fmt, ...) {
    if (!display_raw_packets || debug_line_length >= kDebugLineSize) return;
    const u32 room = kDebugLineSize - debug_line_length;
    va_list args;
    va_start(args, fmt);
    const int n = gen_vsnprintf(debug_line + debug_line_length, room, fmt, args);
    va_end(args);
    if (n <= 0) {
        debug_line[debug_line_length] = 0;
        return;
    }
    // What did not fit was cut; the line stays terminated.
    debug_line_length += static_cast<u32>(n) < room ? static_cast<u32>(n) : room - 1;
}

void TracePlugin::flushDebugLine(const u8* bytes, u32 count) {
    if (!display_raw_packets) return;
    if (debug_line_length < kDebugLineSize - 1) {
        debug_line[debug_line_length++] = ']';
        debug_line[debug_line_length] = 0;
    }
    for (u32 i = 0; bytes != nullptr && i < count && debug_line_length < kDebugLineSize - 1; i++) {
        const u32 room = kDebugLineSize - debug_line_length;
        const int n = gen_snprintf(debug_line + debug_line_length, room, " 0x%02x", static_cast<unsigned>(bytes[i]));
        if (n <= 0) break;
        debug_line_length += static_cast<u32>(n) < room ? static_cast<u32>(n) : room - 1;
    }
    if (rawPacketsFileOpen()) {
        info("%s", debug_line);
    } else {
        addTextPackets("%s", debug_line);
    }
    resetDebugLine();
}

void TracePlugin::addTriggerText(u32 byte, u32 total) {
    if (!GEN_XSWITCH(XSW_EtbTriggerPos)) return;
    if (current_decode == nullptr || !current_decode->first_chunk || !current_decode->last_chunk) return;
    addTextPackets("Trigger at byte %u of %u", byte, total);
}
