// The packet emitters of TracePlugin: the operations through which a decoder
// appends instructions, data accesses, events, task changes, text, raw trace
// bytes and time synchronisation records to the current output.
//
// Every emitter builds its packet in a local record and hands it to
// appendPacket, which copies it into the current packet buffer (or, in
// direct-bytestream mode, into the bytestream encoder) and keeps the buffer's
// last timestamp and the newest marker's following timestamp up to date. On
// the way the emitters feed the operating-system trace helper, the timestamp
// treatment and the reconstruction.
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "base/kitel.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/tbs_stream_buf.h"
#include "host/cpu/trace_cpu.h"
#include "host/model/event_desc.h"
#include "host/decode/packet_buffer.h"
#include "host/model/target_model.h"
#include "host/cpu/trace_cpu_abi.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"

namespace {

constexpr u64 kTidUnknown = 0xFFFFFFFFULL;
constexpr u64 kTidSystem = 0xFFFFFFFEULL;

// Event numbers the emitters treat specially.
constexpr int kEventTrigger = 0;
constexpr int kEventTraceDisabled = 1;
constexpr int kEventFifoOverflow = 2;
constexpr int kEventDebugMode = 3;  // WFI event
constexpr int kEventInterrupt = 25;
constexpr int kEventUnknownTask = 42;
constexpr int kEventError = 63;
constexpr int kEventReturnFromException = 65;
constexpr int kEventSleep = 70;  // WFI event

// Flag bit of the trace CPU's instruction information: exception return.

TS_Packet blank(u8 type) {
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = type;
    return p;
}

}  // namespace

// The task id as it goes into a packet: the high part ORed in, except for the
// unknown and the system task.
static u64 withHighBits(u64 tid, u64 high) {
    return (tid == kTidUnknown || tid == kTidSystem) ? tid : (tid | high);
}

bool TracePlugin::appendPacket(TS_Packet* packet) {
    TS_Packet_Buf* buf = packet_ring;
    // A shared buffer's space is reserved a chunk ahead of the cursor. Where
    // that fails the buffer ends with the reserved space and the decode is
    // stopped; what does not fit before it stops is dropped.
    if (buf->cursor >= buf->reserveMark && !reserveOutputSpace(buf) && buf->cursor >= buf->end) return false;
    GEN_ASSERT(buf->cursor < buf->end, "plugin packet buffer filled.");
    if (output_suppressed) return true;

    if (direct_bytestream) {
        // Direct encoding: the time step of the packet, then the packet itself
        // with the cursor on it and the end just behind it.
        if (encoder && encoder->out->spaceReserved()) {
            encoder->preparePacket(packet);
            TS_Packet* cursor = packet;
            encoder->encodePacket(&cursor, packet + 1);
        }
    } else {
        std::memcpy(buf->cursor, packet, sizeof(TS_Packet));
        buf->cursor += sizeof(TS_Packet);
    }

    if (GEN_XSWITCH(XSW_TraceSeparateMarkerStream) && TS_Packet_has_timestamp(packet)) {
        u64 t = TS_Packet_get_timestamp(packet);
        buf->lastTimestamp = t;
        if (buf->markerBase != nullptr && buf->markerCur != buf->markerBase &&
            buf->markerCur[-1].next_timetag == TS_NO_TIMESTAMP) {
            buf->markerCur[-1].next_timetag = t;
        }
    }

    if (rawPacketsFileOpen() && packet->type != TS_PKT_STRING && packet->type != TS_PKT_STRING_CONT) {
        formatPacketText(packet);
    }
    last_packet_was_error = 0;
    return true;
}

bool TracePlugin::hasPacketOutput() { return packet_ring != nullptr && packet_ring->lastInst != nullptr; }

void TracePlugin::addInstPacket(u64 address, u32 opcode, int size, u8 executed, u16 cycles, u64 timestamp,
                                u8 reconstructed) {
    if (output_suppressed) return;
    unknown_opcode_reported = 0;
    instruction_seen = 1;
    decode_insts++;
    if (time_stopped && timestamp == time_stopped_at) decode_insts_stopped++;
    // Direct encoding keeps no packet array: nothing to reconstruct into,
    // nor to smooth or adjust in place.
    const bool direct = direct_bytestream != 0;
    if (reconstruct_gaps && !direct) reconstruct_prev_inst();

    TS_Packet p = blank(TS_PKT_INST);
    p.reconstructed = reconstructed;
    p.address = address;
    if (plugin_info.has_variable_length_instructions) {
        p.u.instr.is16bit = static_cast<u8>(size);
        switch (size) {
            case 1: opcode &= 0xFFu; break;
            case 2: opcode &= 0xFFFFu; break;
            case 3: opcode &= 0xFFFFFFu; break;
            default: break;
        }
    } else {
        p.u.instr.is16bit = size == 2 ? 1 : 0;
    }
    p.u.instr.opcode = opcode;
    p.u.instr.executed = executed;
    p.u.instr.cycles = cycles;

    if (wfi_adjust_enabled && !direct) wfiAdjust(&timestamp);
    if (os_helper != nullptr) os_helper->instructionExecuted(&p);
    p.u.instr.timetag = timestamp;

    TS_Packet_Buf* buf = packet_ring;
    if (direct) {
        // The encoder spreads instruction times itself (its direct form).
        if (encoder) encoder->encodeInstruction(address, p.u.instr.is16bit, executed, cycles, timestamp, opcode);
    } else {
        TS_Packet* const placed = reinterpret_cast<TS_Packet*>(buf->cursor);
        if (!appendPacket(&p)) return;  // not written: the buffer's space ran out
        if (reconstruct_gaps) inst_to_reconstruct = placed;
        buf->lastInst = reinterpret_cast<TS_Packet*>(buf->cursor) - 1;
    }

    if (ts_smoothing_mode != 0 && !direct) {
        if (ts_run_start == nullptr) {
            if (timestamp != last_inst_timestamp) ts_after_gap = 0;
            ts_run_start = buf->lastInst;
            ts_run_count = 1;
            ts_run_time = ts_run_raw_time = timestamp;
        } else if (timestamp != ts_run_raw_time) {
            closeTimestampRun(timestamp, true);
        } else {
            ts_run_count++;
        }
    }
    last_inst_timestamp = timestamp;
    if (cycle_smoothing && !direct) cycleSmoothing(cycles);

    // An executed exception return ends the exception the helper is tracking.
    if (os_helper != nullptr && os_helper->active && trace_cpu != nullptr && executed) {
        const TraceCpuInstructionInfo* info = trace_cpu->getInstructionInfo(&p);
        if (info != nullptr && (info->flags & TCI_EXCEPTION_RETURN) != 0) (void)os_helper->exceptionReturned();
    }
}

void TracePlugin::addDataPackets(u8 count, int access, u64 address, u8 size, const u64* values, u8 uncorrelated) {
    if (size > 8) {
        gen_warning("The trace decoder attempted to add a data packet which exceeds the maximum size of 8 bytes.");
        return;
    }
    if (direct_bytestream) {
        if (encoder) encoder->encodeDataValues(count, static_cast<u32>(access), address, size, values, uncorrelated);
        return;
    }
    for (u32 i = 0; i < count; i++) {
        TS_Packet p = blank(TS_PKT_DATA);
        p.address = address + static_cast<u64>(i) * size;
        p.u.data.value = values[i];
        p.u.data.access = static_cast<u8>(access);
        p.u.data.size = size;
        p.u.data.uncorrelated = uncorrelated;
        appendPacket(&p);
        trackTaskWrite(&p);
    }
}

void TracePlugin::addDataPacket(int access, u64 address, u8 size, u64 value, u8 uncorrelated) {
    addDataPackets(1, access, address, size, &value, uncorrelated);
}

void TracePlugin::trackTaskWrite(const TS_Packet* data) {
    if (!plugin_info.use_tid_write_address || data->address != app_info.tid_write_address) return;
    if ((data->u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) != 0) {
        last_tid_write_address_value = kTidUnknown;
    } else {
        const u64 value = data->u.data.value;
        if (value == last_tid_write_address_value) return;
        const u64 mask = data->u.data.size >= 4 ? ~0ULL : (1ULL << (8 * data->u.data.size)) - 1;
        const TraceTaskInfo* found = nullptr;
        for (i32 i = 0; i < app_info.num_tasks; i++) {
            const TraceTaskInfo& t = app_info.task_info[i];
            if (((t._tid_tcs_id.number & 0xFFFFFFFFULL) & mask) == value) {
                found = &t;
                break;
            }
        }
        if (found == nullptr) return;
        last_tid_write_address_value = found->_tid_tcs_id.number & 0xFFFFFFFFULL;
        if (init_data.has_address_spaces) {
            // A task of a virtual address space is marked by its context,
            // not by the written id.
            const TraceAddressSpaceInfo* as = app_info.findAddressSpace(found->_aid_tcs_id.number);
            if (as != nullptr && as->is_virtual) return;
        }
    }
    addPidPacket(last_tid_write_address_value, curr_aid, true, false);
}

void TracePlugin::addRegValPacket(const void* regval) {
    TS_Packet p = blank(TS_PKT_REGVAL);
    std::memcpy(&p.u, regval, sizeof p.u);
    appendPacket(&p);
}

void TracePlugin::addEventPacket(int event) {
    GEN_ASSERT(event >= 0 && event < static_cast<int>(TRACE_EVENT_TABLE_SIZE), "event number %d out of range",
               event);
    const TraceEventDescription& d = events[event];
    const bool wfi = event == kEventDebugMode || event == kEventSleep;

    if (ts_run_start != nullptr && (wfi || d.discontinuity != 0)) {
        flushSmoothing();
        if (!wfi) {
            resetWfiTimestampAdjust(false);
        } else if (wfi_state != 1) {
            leaveWfiState();
        }
    }
    if (wfi && wfi_adjust_enabled) enterWfi();

    // Events the trace server does not know become text, after the fixed
    // events that carry their meaning. A substitute is never the event itself,
    // so an event count that hides the substitutes cannot recurse.
    const u32 max = init_data.corbel_tspe_max;
    const u32 e = static_cast<u32>(event);
    if ((e >= 128 && !tspe_max_from_server) || (e >= max && e < 128)) {
        if (d.exception && event != kEventInterrupt) addEventPacket(kEventInterrupt);
        if (d.error && event != kEventError) addEventPacket(kEventError);
        if (d.discontinuity == TRACE_EVENT_FLOW_TRACE_LOST && event != kEventFifoOverflow) {
            addEventPacket(kEventFifoOverflow);
        } else if (d.discontinuity == TRACE_EVENT_FLOW_BROKEN && event != kEventTraceDisabled) {
            addEventPacket(kEventTraceDisabled);
        }
        addTextPackets("%s", d.text);
        return;
    }

    if (reconstruct_gaps) reconstruct_prev_inst();

    bool refused = false;
    if (event == kEventTrigger) {
        if (trigger_packet_idx == 0xFFFFFFFFu) trigger_packet_idx = outputItemCount();
    } else if (os_helper != nullptr) {
        if (event == kEventReturnFromException) {
            refused = !os_helper->exceptionReturned();
        } else if (d.exception) {
            refused = !os_helper->beforeException();
        }
    }

    TS_Packet p = blank(TS_PKT_EVENT);
    p.u.event = e;
    if (reconstruct_gaps && trace_cpu != nullptr) {
        trace_cpu->handleEvent(packet_ring->firstNumber + packet_ring->packetCount(), &p);
    }

    if (!refused) {
        if (event == kEventTrigger && output_suppressed) {
            // The trigger is always shown, also inside hidden code.
            output_suppressed = 0;
            appendPacket(&p);
            output_suppressed = 1;
        } else {
            appendPacket(&p);
        }
    }

    if (os_helper != nullptr) {
        if (event == kEventTraceDisabled || event == kEventFifoOverflow) {
            os_helper->traceGap();
        } else if (d.exception) {
            os_helper->exceptionEntered(event);
        } else if (d.error) {
            os_helper->errorEvent(event);
        }
    }

    if (d.error) {
        KITEL_Log("Decoder Errors", d.text);
        last_packet_was_error = 1;
    }
}

void TracePlugin::addFunctionEventPacket(u32 type, u64 address, u64 timestamp) {
    if (reconstruct_gaps) reconstruct_prev_inst();
    TS_Packet p = blank(TS_PKT_FUNCTION_EVENT);
    p.address = address;
    p.u.fn_event.type = type;
    p.u.fn_event.timetag = timestamp;
    appendPacket(&p);
}

void TracePlugin::addPidPacket(u64 tid, u64 aid, bool setAddressSpace, bool force) {
    if (!plugin_info.has_tids && !init_data.has_address_spaces) return;
    if (!force && tid == curr_tid && tid != kTidUnknown && pid_put) return;

    u64 full = withHighBits(tid, tid_high_bits);
    if (aid != 0 && app_info.findAddressSpace(aid) == nullptr) {
        gen_warning("Adding PID packet for unknown AddressSpace. aid=0x%I64x", aid);
    } else if (tid != kTidUnknown) {
        const TCS_ID t(full, TCS_ENTITY_THREAD);
        const TraceTaskInfo* task = app_info.findTask(t);
        if (task == nullptr || !app_info.isSameContext(aid, t, task->_aid_tcs_id.number, task->_tid_tcs_id)) {
            addMessage(kEventUnknownTask, "Adding PID for unknown Task. tid=0x%I64x", full);
            full = kTidUnknown;
        }
    }

    // The first task change of a decode into an application: the code before
    // it ran in the system.
    if (!pid_put && curr_tid == kTidUnknown && curr_aid == 0 && aid != 0) {
        insertPidPacket(kTidSystem, 0, false);
        curr_tid = kTidSystem;
    }

    instruction_seen = 0;
    TS_Packet pid = blank(TS_PKT_PID);
    pid.u.pid.tid = full;
    pid.u.pid.aid = aid;
    TS_Packet prev = blank(TS_PKT_PREV_PID);
    prev.u.pid.tid = withHighBits(curr_tid, tid_high_bits);
    prev.u.pid.aid = curr_aid;
    curr_tid = tid;

    if (reconstruct_gaps) reconstruct_prev_inst();
    if (!pid_put) {
        pid_put = 1;
        if (reset_output_at_first_pid) resetOutput();
    } else if (shingle && last_inst_timestamp != TS_NO_TIMESTAMP) {
        appendPacket(&prev);
    }

    appendPacket(&pid);
    if (init_data.has_address_spaces && setAddressSpace) setCurrentAddressSpace(aid);
    if (reconstruct_gaps && inst_to_reconstruct == nullptr && trace_cpu != nullptr) {
        trace_cpu->contextChanged(&pid);
    }
}

void TracePlugin::insertPidPacket(u64 tid, u64 aid, bool force) {
    (void)aid;  // the current AddressSpace goes into the packet
    TS_Packet_Buf* buf = packet_ring;
    if (!buf->frontSlotHeld) return;
    if (!force && (!hasPacketOutput() || pid_put)) return;

    TS_Packet p = blank(TS_PKT_PID);
    p.u.pid.tid = withHighBits(tid, tid_high_bits);
    p.u.pid.aid = curr_aid;
    const bool placed = buf->cursor != buf->base;
    buf->putFrontPacket(&p);
    // The trigger moved one packet back, unless the packet was dropped.
    if (placed && trigger_packet_idx != 0xFFFFFFFFu) trigger_packet_idx++;
    pid_put = 1;
}

void TracePlugin::addPrevPidPacket(bool insertOnly) {
    if (!pid_put && curr_tid == kTidUnknown && curr_aid == 0 && os_helper != nullptr) {
        if (bytestreamOutput()) prevpid_fixup_pending = 1;
        insertPidPacket(curr_tid, curr_aid, false);
    }
    if (insertOnly || !pid_put) return;
    TS_Packet p = blank(TS_PKT_PREV_PID);
    p.u.pid.tid = withHighBits(curr_tid, tid_high_bits);
    p.u.pid.aid = curr_aid;
    appendPacket(&p);
}

// Cuts a text into String and StringContinuation packets of 16 bytes.
void TracePlugin::addTextPackets(const char* fmt, ...) {
    if (reconstruct_gaps) reconstruct_prev_inst();
    va_list args;
    va_start(args, fmt);
    char* text = gen_vsprintf_alloc(fmt, args);
    va_end(args);

    if (rawPacketsFileOpen()) info("%s", text);
    if (last_packet_was_error) KITEL_Log("Decoder Errors", text);

    const size_t len = std::strlen(text);
    for (size_t off = 0; off < len; off += TS_STRING_PIECE) {
        TS_Packet p = blank(off == 0 ? TS_PKT_STRING : TS_PKT_STRING_CONT);
        const size_t n = len - off < TS_STRING_PIECE ? len - off : TS_STRING_PIECE;
        std::memcpy(p.u.rawdata, text + off, n);
        appendPacket(&p);
    }
    gen_free(text);
}

void TracePlugin::addRawTextPacket(const char* text, u64 timetag, bool mark) {
    if (corbel_version < 7) return;
    if (reconstruct_gaps) reconstruct_prev_inst();
    if (last_inst_timestamp == TS_NO_TIMESTAMP) last_inst_timestamp = timetag;
    if (text == nullptr) text = "";
    const size_t len = std::strlen(text);
    const u8 markBit = mark ? TS_RAW_MARK : 0;
    size_t off = 0;
    do {
        const size_t n = len - off < TS_RAW_TRACE_MAX ? len - off : TS_RAW_TRACE_MAX;
        TS_Packet p = blank(TS_PKT_RAW_TRACE);
        p.u.raw_trace_packet.timetag = timetag;
        p.u.raw_trace_packet.size = static_cast<u8>(n | markBit | (off == 0 ? TS_RAW_FIRST_PIECE : 0));
        std::memcpy(p.u.raw_trace_packet.data, text + off, n);
        appendPacket(&p);
        off += n;
    } while (off < len);
}

void TracePlugin::addRawTextPacketf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* text = gen_vsprintf_alloc(fmt, args);
    va_end(args);
    addRawTextPacket(text, last_inst_timestamp + 1, !display_raw_packets);
    gen_free(text);
}

void TracePlugin::addRawTracePacket(int count, const u8* bytes, u64 timetag) {
    if (reconstruct_gaps) reconstruct_prev_inst();
    if (count < 0 || bytes == nullptr) count = 0;
    if (count > static_cast<int>(TS_RAW_TRACE_MAX)) count = TS_RAW_TRACE_MAX;
    TS_Packet p = blank(TS_PKT_RAW_TRACE);
    p.u.raw_trace_packet.timetag = timetag;
    p.u.raw_trace_packet.size = static_cast<u8>(count);
    if (count > 0) std::memcpy(p.u.raw_trace_packet.data, bytes, static_cast<size_t>(count));
    appendPacket(&p);
}

void TracePlugin::addExtendedOpcodePackets(int length, const u8* opcode) {
    // The first four bytes travel in the Inst packet.
    for (int off = 4; off < length; off += static_cast<int>(TS_EXTENDED_OPCODE_MAX)) {
        const int n = length - off < static_cast<int>(TS_EXTENDED_OPCODE_MAX) ? length - off
                                                                             : static_cast<int>(TS_EXTENDED_OPCODE_MAX);
        TS_Packet p = blank(TS_PKT_EXTENDED_OPCODE);
        p.u.extended_opcode.num_bytes = static_cast<u32>(n);
        std::memcpy(p.u.extended_opcode.data, opcode + off, static_cast<size_t>(n));
        appendPacket(&p);
    }
}

void TracePlugin::addAddressSyncPacket(u64 address, u64 timestamp) {
    TS_Packet p = blank(TS_PKT_ADDRESS_SYNC);
    p.address = address;
    p.u.addr_sync.timetag = timestamp;
    appendPacket(&p);
}

void TracePlugin::addWallClockSyncPacket(u64 seconds, u32 microseconds, u64 timestamp) {
    if (!wall_clock_sync || timestamp == 0) return;
    TS_Packet p = blank(TS_PKT_WALLCLOCK_SYNC);
    p.u.clock_sync.timetag = timestamp;
    p.u.clock_sync.seconds = seconds & 0xFFFFFFFFFFULL;
    p.u.clock_sync.microseconds = microseconds & 0xFFFFFFu;
    appendPacket(&p);
}
