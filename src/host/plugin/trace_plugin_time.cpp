// Timestamp treatment of the Inst packets in the current packet buffer.
//
// Hardware timestamps are coarse: many instructions share one value, a core
// that sleeps shows one large jump at some instruction near the sleep, and
// cycle counts arrive for a group of instructions at once. Before the packets
// leave, they are rewritten in place so that time advances plausibly:
//  - smoothing spreads a run of equal timestamps evenly up to the next one;
//  - WFI adjustment moves a large jump to the wait-for-interrupt event where
//    the core actually slept (or holds the time still after a jump without
//    one, until it is clear that no such event comes);
//  - cycle smoothing spreads a cycle count over the instructions it covers;
//  - before bytestream encoding every timestamp is made strictly increasing.
// Every rewrite stays inside the current buffer: runs and positions that
// point at packets are forgotten whenever the buffer is reset.
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

GSWITCH_DECLARE(DynamicTraceTSWFIAdjust, 1);
GSWITCH_DECLARE(TSSmoothIgnorePreGapTS, 1);

namespace {

constexpr u32 kWfiIdle = 0;
constexpr u32 kWfiHolding = 1;       // time held back after a large jump
constexpr u32 kWfiSeen = 2;          // a WFI event came, waiting for the jump
constexpr u32 kWfiSeenHolding = 3;   // a WFI event came while holding
constexpr u32 kWfiRelease = 4;       // release at the next instruction

constexpr int kEventError = 63;

// Whether p is a packet slot of the buffer's current packets (or its end).
bool inBuffer(const TS_Packet_Buf* buf, const TS_Packet* p) {
    return buf != nullptr && p != nullptr && reinterpret_cast<const u8*>(p) >= buf->base &&
           reinterpret_cast<const u8*>(p) <= buf->cursor;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

void TracePlugin::setTimestampSmoothing(u32 mode) {
    if (GEN_XSWITCH(XSW_TraceTSSmoothing)) ts_smoothing_mode = mode;
}

void TracePlugin::setWfiTimestampAdjust(bool enable, u32 insts_before, u32 insts_after, u64 threshold) {
    if (!GEN_XSWITCH(XSW_TraceTSWFIAdjust) || !GEN_XSWITCH(XSW_TraceTSSmoothing)) return;
    wfi_adjust_enabled = enable ? 1 : 0;
    wfi_insts_before = insts_before;
    wfi_insts_after = insts_after;
    wfi_threshold = wfi_initial_threshold = threshold;
    if (!GSWITCH(DynamicTraceTSWFIAdjust)) return;
    if (config_items.find("TS Adjust Dynamic") != nullptr) {
        wfi_adjust_dynamic = config_items.getBool("TS Adjust Dynamic") ? 1 : 0;
    } else if (config_items.getNum("corbel version") > 7 && !init_data.is_dsnap) {
        wfi_adjust_dynamic = 1;
        config_items.addBool("TS Adjust Dynamic", true, true);
    }
}

void TracePlugin::setCycleSmoothing(bool on) {
    if (GEN_XSWITCH(XSW_TraceCycleSmoothing)) cycle_smoothing = on ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Resets

void TracePlugin::resetTimestampSmoothing(bool after_gap) {
    ts_prev_run_start = nullptr;
    ts_run_start = nullptr;
    ts_runs_closed = 0;
    ts_after_gap = after_gap ? 1 : 0;
}

void TracePlugin::leaveWfiState() {
    wfi_state = kWfiIdle;
    releaseStopHold(STOP_HOLD_WFI);
}

void TracePlugin::resetWfiTimestampAdjust(bool restore_threshold) {
    wfi_have_prev = 0;
    leaveWfiState();
    if (restore_threshold) wfi_threshold = wfi_initial_threshold;
}

// ---------------------------------------------------------------------------
// Timestamp smoothing

void TracePlugin::closeTimestampRun(u64 time, bool from_instruction) {
    TS_Packet_Buf* buf = packet_ring;
    TS_Packet* start = ts_run_start;
    u32 n = ts_run_count;
    u64 t0 = ts_run_time;
    u64 t1 = time;

    // A marker stop waits for the open run; in mode 1 it waits one run more.
    if (pending_holds != 0) {
        if (ts_smoothing_mode == 1 && !ts_mode1_hold) {
            ts_mode1_hold = 1;
        } else {
            releaseStopHold(STOP_HOLD_TS_SMOOTHING);
        }
    }

    if (!from_instruction) {
        // A flush: the open run has no following timestamp.
        if (ts_prev_run_start != nullptr && ts_runs_closed > 1) {
            start = ts_prev_run_start;
            n = ts_run_count + ts_prev_run_count;
            t0 = ts_prev_run_time;
            t1 = ts_run_raw_time;
        } else {
            // With one closed run at most, the previous run already lies
            // between its time and the open run's: only the open run is
            // spread, one tick per instruction from its own time (spreading
            // both from there would move the previous run past the
            // timestamp that follows it).
            t1 = t0 + n;
        }
    } else {
        ts_runs_closed++;
        if (ts_after_gap && GSWITCH(TSSmoothIgnorePreGapTS)) {
            // The run before a gap is placed at the new time, one tick per
            // instruction.
            ts_after_gap = 0;
            t0 = time;
            t1 = time + n;
        }
    }

    TS_Packet* const last = buf != nullptr ? buf->lastInst : nullptr;
    ts_prev_run_start = ts_run_start;
    ts_prev_run_count = ts_run_count;
    ts_prev_run_time = ts_run_time;
    ts_run_start = last;
    ts_run_count = 1;
    ts_run_time = t1;
    ts_run_raw_time = time;

    const bool includeLast = !from_instruction && ts_smoothing_mode == 1;
    if (!from_instruction && ts_smoothing_mode != 1) {
        if (n == 0) return;
        n--;
    }
    if (n == 0 || !inBuffer(buf, start) || !inBuffer(buf, last) || start > last) return;

    // Times spread only forward, between two real times: towards a lower
    // time (a backward step in the trace) or from or to an instruction
    // without a time, the run keeps the time it has. A spread too narrow
    // for one tick per instruction places the whole run at its time.
    const bool spread = t1 >= t0 && t0 != TS_NO_TIMESTAMP && t1 != TS_NO_TIMESTAMP;
    const u64 step = spread ? (t1 - t0) / n : 0;
    TS_Packet* const stop = includeLast ? last + 1 : last;
    u64 placed = t0;
    for (TS_Packet* p = spread ? start : stop; p < stop; p++) {
        if (p->type != TS_PKT_INST) continue;
        p->u.instr.timetag = placed = t0;
        t0 += step;
    }
    // A flush that leaves the run's last instruction out leaves it no
    // earlier than the instructions placed before it.
    if (spread && !includeLast && !from_instruction && last->u.instr.timetag != TS_NO_TIMESTAMP &&
        last->u.instr.timetag < placed)
        last->u.instr.timetag = placed;

    // Markers recorded since the last pass take the rewritten times.
    if (GEN_XSWITCH(XSW_TraceSeparateMarkerStream) && buf->markerBase != nullptr) {
        TS_Packet* const packets = buf->packets();
        const u64 count = buf->packetCount();
        for (TracePacketMarker* m = buf->markerPass; m < buf->markerCur; m++) {
            for (u64 i = m->start_pnum; i < count; i++) {
                if (TS_Packet_has_timestamp(&packets[i])) {
                    m->next_timetag = TS_Packet_get_timestamp(&packets[i]);
                    break;
                }
            }
            for (u64 i = m->start_pnum < count ? m->start_pnum : count; i > 0; i--) {
                if (TS_Packet_has_timestamp(&packets[i - 1])) {
                    m->prev_timetag = TS_Packet_get_timestamp(&packets[i - 1]);
                    break;
                }
            }
        }
        buf->markerPass = buf->markerCur;
    }
}

void TracePlugin::flushSmoothing() {
    closeTimestampRun(0, false);
    resetTimestampSmoothing(true);
}

// ---------------------------------------------------------------------------
// WFI adjustment

void TracePlugin::wfiAdjust(u64* timestamp) {
    u64 t = *timestamp;
    // An instruction without a time neither jumps nor moves the time on.
    if (t == TS_NO_TIMESTAMP) return;
    TS_Packet_Buf* buf = packet_ring;
    TS_Packet* const last = buf != nullptr ? buf->lastInst : nullptr;

    if (wfi_have_prev) {
        const bool idleOnEntry = wfi_state == kWfiIdle;
        if (wfi_state == kWfiHolding || wfi_state == kWfiSeen) wfi_count++;
        if (wfi_state == kWfiHolding && wfi_count >= wfi_insts_before) {
            // No WFI event came: the jump was real time after all.
            if (wfi_adjust_dynamic) wfi_threshold = static_cast<u64>(static_cast<double>(wfi_threshold) * 1.05);
            leaveWfiState();
            wfi_prev_time = t;
        } else if (wfi_state == kWfiSeen && wfi_count >= wfi_insts_after) {
            // No jump came after the WFI event.
            if (wfi_adjust_dynamic) wfi_threshold = static_cast<u64>(static_cast<double>(wfi_threshold) * 0.95);
            leaveWfiState();
            wfi_prev_time = t;
        }

        if (wfi_state == kWfiRelease) {
            resetTimestampSmoothing(false);
            if (last != nullptr) last->u.instr.timetag = t;
            leaveWfiState();
        } else if (wfi_state == kWfiSeenHolding) {
            wfi_state = kWfiRelease;
        } else if (wfi_state == kWfiHolding) {
            wfi_held_time = t;
            t = wfi_prev_time;
        } else if (t > wfi_prev_time && t - wfi_prev_time > wfi_threshold) {
            // Only a forward jump is a sleep; after a backward step the
            // times go on from the new value.
            if (idleOnEntry) {
                wfi_state = kWfiHolding;
                wfi_count = 1;
                wfi_held_time = t;
                t = wfi_prev_time;
            } else if (wfi_state == kWfiSeen) {
                // The core slept at the WFI event: everything output since
                // then, but the instruction just before the jump, moves to
                // the new time.
                if (inBuffer(buf, wfi_position) && inBuffer(buf, last)) {
                    for (TS_Packet* p = wfi_position; p < last; p++) {
                        if (p->type == TS_PKT_INST) p->u.instr.timetag = t;
                    }
                }
                leaveWfiState();
                wfi_position = nullptr;
                resetTimestampSmoothing(false);
            }
        }
    }

    wfi_prev_time = t;
    wfi_have_prev = 1;
    *timestamp = t;
}

void TracePlugin::enterWfi() {
    if (!wfi_adjust_enabled) return;
    if (wfi_state == kWfiHolding) {
        wfi_state = kWfiSeenHolding;
        return;
    }
    wfi_state = kWfiSeen;
    wfi_position = packet_ring != nullptr ? reinterpret_cast<TS_Packet*>(packet_ring->cursor) : nullptr;
    wfi_count = 0;
}

// ---------------------------------------------------------------------------
// Cycle smoothing

void TracePlugin::cycleSmoothing(u16 cycles) {
    TS_Packet_Buf* buf = packet_ring;
    TS_Packet* const last = buf != nullptr ? buf->lastInst : nullptr;
    if (last == nullptr) return;

    if (cycles == 0) {
        if (cycle_run_start == nullptr) {
            cycle_run_start = last;
            cycle_run_count = 0;
        }
        cycle_run_count++;
        return;
    }
    if (cycle_run_start == nullptr || !inBuffer(buf, cycle_run_start) || cycle_run_start > last) return;

    if (pending_holds != 0) releaseStopHold(STOP_HOLD_CYCLE_SMOOTHING);

    const u64 c = cycles;
    const u64 count = cycle_run_count;
    u64 walked = 0;
    u64 shared = 0;
    for (TS_Packet* p = cycle_run_start; p < last; p++) {
        if (p->type != TS_PKT_INST) continue;
        const u64 i = walked++;
        const u64 share = count != 0 ? ((i + 1) * c) / count - (i * c) / count : 0;
        p->u.instr.cycles = static_cast<u16>(share);
        shared += share;
    }
    last->u.instr.cycles = 0;
    cycle_run_start = last;
    cycle_run_count = 1;

    if (shared != c) addMessage(kEventError, "Cycle Smoothing Internal Error");
    if (walked != count) addMessage(kEventError, "Cycle Smoothing Internal Error");
}

// ---------------------------------------------------------------------------
// Monotonic fix-up before bytestream encoding

void TracePlugin::fixTimestamps(TS_Packet* packets, u32 count) {
    for (u32 i = 0; i < count; i++) {
        TS_Packet* p = &packets[i];
        switch (p->type) {
            case TS_PKT_INST:
            case TS_PKT_RAW_TRACE:
            case TS_PKT_FUNCTION_EVENT:
            case TS_PKT_ADDRESS_SYNC:
            case TS_PKT_WALLCLOCK_SYNC:
                break;
            default:
                continue;
        }
        u64* word = TS_Packet_get_timestamp_ptr(p);
        // A packet without a time keeps it and is not counted; the largest
        // time is held rather than wrapped to 0 or made "no time".
        if (*word == TS_NO_TIMESTAMP) continue;
        if (fix_have_last && fix_last_time >= *word)
            *word = fix_last_time < TS_NO_TIMESTAMP - 1 ? fix_last_time + 1 : fix_last_time;
        fix_have_last = 1;
        fix_last_time = *word;
    }
}

// ---------------------------------------------------------------------------
// Time stopped by a timestamp overflow

void TracePlugin::timeStopped(u64 ticks, u64 time) {
    time_stopped = 1;
    time_stopped_ticks = ticks;
    time_stopped_at = time;
}

void TracePlugin::timeResumed() { time_stopped = 0; }

void TracePlugin::sayStoppedTime() {
    if (decode_insts_stopped == 0 || time_stopped_said) return;
    time_stopped_said = 1;
    // The trace says it too (an Error event with its text), but only there:
    // a user who reads only the times would take them for real ones.
    gen_warning("Timestamp overflow: the trace's timestamp 0x%I64x is past the largest time the output holds "
                "(2^64 - 2^40 ps, about 213 days), so the time of the rest of this trace stays at the last good "
                "one, %I64u ps: from there on, %I64u of the %I64u instructions output by this decode were given "
                "that time",
                time_stopped_ticks, time_stopped_at, decode_insts_stopped, decode_insts);
}
