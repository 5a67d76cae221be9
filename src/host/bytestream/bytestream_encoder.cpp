// TraceBytestreamEncoder: packet-array and direct encoding.
#include "host/bytestream/bytestream_encoder.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "base/kitel.h"
#include "host/bytestream/bytestream_cpu.h"
#include "host/bytestream/tbs_stream_buf.h"
#include "util/ut_time.h"

namespace {

// Channel name for the KITEL trace output of the encoder.
const char kChannel[] = "Bytestream";
// Message of the assertion raised when the output buffer cannot take a record.
const char kBufferFull[] = "plugin alt_packets buffer filled.";

// The warning about times going backwards is given once per process.
bool g_backwards_warned = false;

inline bool isTimed(const TS_Packet* p) { return TS_Packet_has_timestamp(p); }
inline u64 timeOf(const TS_Packet* p) { return TS_Packet_get_timestamp(p); }

// The time of the first timed packet in [from, end), if any.
inline bool nextTimed(const TS_Packet* from, const TS_Packet* end, u64* t) {
    // Linear scan to the first timed packet. False when none lies before end, which leaves the
    // caller without a time difference.
    for (const TS_Packet* q = from; q < end; q++) {
        if (isTimed(q)) {
            *t = timeOf(q);
            return true;
        }
    }
    return false;
}

// Wall-clock seconds elapsed since start, used only for the statistics line.
double secondsSince(const ut_timeval& start) {
    ut_timeval now, diff;
    timeval_now(&now);
    timeval_sub(&now, &start, &diff);
    double s = 0;
    timeval_to_double(&diff, &s);
    return s;
}

// Largest record: a data run of 256 values.
constexpr u64 kMaxDataRunBytes = 4 + TBS_VARINT_MAX + 1 + 256 * u64(TBS_VARINT_MAX);

}  // namespace

// forgetTask runs before reset. With codeAid already kNoAid, reset then saves no address space, so
// a new encoder never writes a RecoveredAID record.
TraceBytestreamEncoder::TraceBytestreamEncoder(bool trackAS, bool tids, u64 kernel, const TraceCpuType& type,
                                               TraceCpuInterface* cpuIf, bool directMode) {
    std::memset(static_cast<void*>(&lastRun), 0, sizeof lastRun);
    trackAddressSpaces = trackAS ? 1 : 0;
    hasTids = tids ? 1 : 0;
    kernelAid = kernel;
    opcodeCache = nullptr;
    cpuType = type;
    packets = nullptr;
    cpu = cpuIf;
    out = nullptr;
    direct = directMode ? 1 : 0;
    curTid = kNoTid;
    curAid = kNoAid;
    codeAid = kNoAid;
    forgetTask();
    reset();
}

// Drops the current and the saved task and address space, so no RecoveredAID record follows the
// next reset.
void TraceBytestreamEncoder::forgetTask() {
    curTid = savedTid = kNoTid;
    curAid = savedAid = kNoAid;
    codeAid = kNoAid;
    recoverAid = 0;
}

// When address spaces are tracked and a PID has set the code space, that space is saved, and the
// first packet after the reset writes a RecoveredAID record for it. All address and time bases go
// back to zero, so each segment starts from the same reader state.
void TraceBytestreamEncoder::reset() {
    if (trackAddressSpaces && codeAid != kNoAid) {
        savedTid = curTid;
        savedAid = codeAid;
        recoverAid = 1;
    }
    curTid = kNoTid;
    curAid = kNoAid;
    haveLastTime = 0;
    lastTime = 0;
    lastInstAddr = lastDataAddr = linkAddr = 0;
    haveAbsTime = 0;
    lastAbsTime = 0;
    haveTimeDiff = 0;
    timeDiff = 0;
    std::memset(static_cast<void*>(&lastRun), 0, sizeof lastRun);
    repeatCount = 0;
    haveCpuMode = 0;
    cpuMode = 0;
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------

void TraceBytestreamEncoder::need(u64 bytes) { GEN_ASSERT(out->hasRoom(bytes), kBufferFull); }

// No room check here; every caller reserves space with need() first.
void TraceBytestreamEncoder::put8(u8 v) { *out->cursor++ = v; }

void TraceBytestreamEncoder::put64(u64 v) { out->cursor = tbs_put_le(out->cursor, v, 8); }

void TraceBytestreamEncoder::putVar(i64 v) { out->cursor = tbs_put_varint(out->cursor, v); }

// The cycle count is written only when nonzero; describe() sets TBS_RUN_HAS_CYCLES in the flags in
// that case, so the record itself tells the reader whether the field follows.
void TraceBytestreamEncoder::writeRunHeader(const TraceBytestreamRun& run) {
    put8(run.flags);
    putVar(run.delta);
    if (run.cycles != 0) putVar(run.cycles);
}

// A REPEAT record stands for repeatCount more copies of lastRun. The first packet of each copy was
// already counted by encodePacket, so only the followers are added here. For example, length 4
// with 3 repeats adds 12, making 15 packets for 3 runs of 5.
void TraceBytestreamEncoder::flushRepeats() {
    if (repeatCount == 0) return;
    need(1 + TBS_VARINT_MAX);
    put8(TBS_OP_REPEAT);
    putVar(repeatCount);
    out->packetCount += u64(lastRun.length) * repeatCount;
    repeatCount = 0;
}

// The global flag limits this warning to the first backward step in the process.
void TraceBytestreamEncoder::warnBackwards() {
    if (g_backwards_warned) return;
    g_backwards_warned = true;
    gen_warning("Timetags went backwards in encoder");
}

// Pending repeats go out first, because a REPEAT record repeats the run that directly precedes it.
// The instruction, data and link addresses are zeroed, so the deltas after the mode record start
// from 0.
void TraceBytestreamEncoder::setCpuMode() {
    flushRepeats();
    need(2);
    put8(TBS_OP_CPU_MODE);
    put8(cpuMode);
    lastInstAddr = lastDataAddr = linkAddr = 0;
}

// Run flags carry the masked mode bits, the executed bit and whether cycles follow. The delta is
// the wrapped difference to the last instruction address; for example, lastInstAddr 0x1000 and a
// packet at 0xFF8 give -8.
TraceBytestreamRun TraceBytestreamEncoder::describe(const TS_Packet* p) const {
    TraceBytestreamRun run;
    std::memset(static_cast<void*>(&run), 0, sizeof run);
    run.flags = u8((p->u.instr.is16bit & TBS_RUN_CPU_MODE_MASK) | (p->u.instr.executed ? TBS_RUN_EXECUTED : 0) |
                   (p->u.instr.cycles != 0 ? TBS_RUN_HAS_CYCLES : 0));
    run.delta = i64(p->address - lastInstAddr);
    run.cycles = p->u.instr.cycles;
    return run;
}

// In packet-array mode, stream times must rise strictly: an equal or lower time becomes lastTime+1
// (lastTime 100 and t 100 give 101). In direct mode, only a lower time is replaced, and it is held
// at lastTime.
void TraceBytestreamEncoder::trackTime(u64 t) {
    const bool backwards = haveLastTime && lastTime > t;
    if (backwards || (!direct && lastTime == t)) {
        // Equal times only move on by one; only a lower time is worth a word.
        if (backwards) warnBackwards();
        t = direct ? lastTime : lastTime + 1;
    }
    haveLastTime = 1;
    lastTime = t;
}

// The copy's byte_offset is the stream position at which its segment begins. The marker is stored
// only when its slot ends at or below reservedLow.
void TraceBytestreamEncoder::storeMarker(const TracePacketMarker* marker) {
    TracePacketMarker copy = *marker;
    copy.byte_offset = out->streamBytes();
    const bool room = out->markerBase != nullptr && out->markerCur < out->markerEnd;
    gen_assert_check(room ? 1 : 0, "marker_curr < marker_max", __FILE__, __LINE__, 0);
    // A marker area whose space could not be reserved is not written (the
    // decode fails for that).
    if (reinterpret_cast<u8*>(out->markerCur + 1) > out->reservedLow) return;
    *out->markerCur++ = copy;
}

// ---------------------------------------------------------------------------
// Packet-array encoding.
// ---------------------------------------------------------------------------

void TraceBytestreamEncoder::encodePackets(TS_Packet* array, u32 count, TracePacketMarker* markers,
                                           u32 markerCount) {
    // The wall-clock timing is measured only when the statistics switch is on.
    const bool stats = GEN_XSWITCH(XSW_TraceBytestreamStats);
    ut_timeval started;
    timeval_clear(&started);
    const u32 startBytes = out->streamBytes();
    if (stats) timeval_now(&started);
    // With the separate marker stream off, markers are ignored altogether, so no resets split the
    // stream.
    if (!GEN_XSWITCH(XSW_TraceSeparateMarkerStream)) markerCount = 0;
    // The packet array is referenced only while this call runs and is cleared at its end.
    packets = array;
    KITEL_Printf(kChannel, "encode: num=%lu num_mkrs=%lu", (unsigned long)count, (unsigned long)markerCount);

    TS_Packet* const arrayEnd = array + count;
    TS_Packet* cursor = array;
    u32 mi = 0;
    // A marker's segment ends where the next marker's packets begin. A
    // marker whose index lies behind the cursor (markers out of order) is
    // stored where the cursor stands, so that no segment end ever lies
    // behind the packet being encoded.
    auto segmentEnd = [&]() {
        // A marker whose start lies beyond the array does not end a segment; runs then may reach
        // the array end.
        return (mi < markerCount && markers[mi].start_pnum < count) ? array + markers[mi].start_pnum : arrayEnd;
    };
    while (cursor < arrayEnd) {
        // Every marker due at the cursor is handled here. Repeats are flushed so the marker's byte
        // offset lies after them, and the reset makes the segment decodable without the bytes
        // before it.
        while (mi < markerCount && markers[mi].start_pnum <= u64(cursor - array)) {
            flushRepeats();
            storeMarker(&markers[mi]);
            KITEL_Log(kChannel, "encode: resetting because of a marker");
            reset();
            mi++;
        }
        // Where the segment's space cannot be had the stream ends here (the
        // decode fails for that).
        if (!out->spaceReserved()) break;
        // encodePacket moves the cursor past every packet it folded into a run, never beyond the
        // segment end.
        encodePacket(&cursor, segmentEnd());
    }
    flushRepeats();
    packets = nullptr;
    // Markers that start at or past the array end are stored at the final stream offset, without a
    // reset.
    for (; mi < markerCount; mi++) storeMarker(&markers[mi]);

    // The statistics assume 32 bytes per packet and 40 per marker as the input size.
    const u32 written = out->streamBytes() - startBytes;
    if (stats && (count != 0 || markerCount != 0 || written != 0)) {
        const double secs = secondsSince(started);
        gen_info("compacted %lu bytes of packet data into %lu bytes of bytestream (%lu bytes of marker data) in "
                 "%.6f sec; %.6f packets/sec",
                 (unsigned long)count * 32, (unsigned long)written, (unsigned long)markerCount * 40, secs,
                 secs > 0 ? count / secs : 0.0);
    }
    KITEL_Log(kChannel, "encode: done");
}

// Absolute time is written when none was written yet, or when T does not equal lastTime plus the
// current step. A new step is written when the next timed packet of the segment lies at another
// distance. For example, with times 100, 110, 120, the first packet writes ABS_TIMETAG_DIFF 100
// with step 10, and the second writes no time at all.
void TraceBytestreamEncoder::encodePacket(TS_Packet** cursorp, TS_Packet* end) {
    TS_Packet* p = *cursorp;
    TS_Packet* last = p;
    out->packetCount++;

    const bool timed = isTimed(p);
    const u64 T = timed ? timeOf(p) : 0;
    if (timed) {
        bool needAbs = !haveAbsTime || (haveTimeDiff && haveLastTime && T != lastTime + timeDiff);
        bool needDiff = false;
        u64 next = 0;
        u64 d = 0;
        if (nextTimed(p + 1, end, &next)) {
            d = next - T;
            if (!haveTimeDiff || timeDiff != d) needAbs = needDiff = true;
        }
        if (needAbs) {
            flushRepeats();
            need(1 + 8 + TBS_VARINT_MAX);
            if (needDiff) {
                put8(TBS_OP_ABS_TIMETAG_DIFF);
                put64(T);
                putVar(i64(d));
                timeDiff = d;
                haveTimeDiff = 1;
            } else {
                put8(TBS_OP_ABS_TIMETAG);
                put64(T);
            }
            lastAbsTime = T;
            haveAbsTime = 1;
        }
    }

    const bool isInst = p->type == TS_PKT_INST;
    // The first packet after a reset always writes the CPU mode record. For a non-instruction
    // packet, the mode left by reset (0) is used.
    if (!haveCpuMode) {
        haveCpuMode = 1;
        if (isInst) cpuMode = p->u.instr.is16bit;
        setCpuMode();
    } else if (!isInst) {
        flushRepeats();
    }

    // The saved address space is restored before the first packet of the segment, both in the
    // stream and in the CPU bridge, so the instruction classification uses the right space.
    if (trackAddressSpaces && curAid == kNoAid && recoverAid) {
        KITEL_Printf(kChannel, "encode: emitting RecoveredAID (aid=0x%llx)", (unsigned long long)savedAid);
        curAid = savedAid;
        if (cpu != nullptr) cpu->setAddressSpace(curAid);
        need(1 + 8);
        put8(TBS_OP_RECOVERED_AID);
        put64(savedAid);
        recoverAid = 0;
    }

    switch (p->type) {
        case TS_PKT_INST:
            // A mode change between instructions writes a new mode record, which also zeroes the
            // address bases.
            if (p->u.instr.is16bit != cpuMode) {
                cpuMode = p->u.instr.is16bit;
                setCpuMode();
            }
            // A run is tried first; an instruction with no usable follower is written on its own.
            if (!encodeRun(p, end, &last)) encodeSingle(p);
            break;
        case TS_PKT_DATA:
            if (!encodeDataRun(p, end, &last)) encodeData(p);
            break;
        case TS_PKT_EVENT:
            need(2);
            put8(TBS_OP_EVENT);
            put8(u8(p->u.event));
            break;
        case TS_PKT_STRING_CONT:
        case TS_PKT_STRING:
            need(1 + TS_STRING_PIECE);
            // String pieces are copied raw at their fixed size.
            put8(p->type == TS_PKT_STRING ? TBS_OP_STRING : TBS_OP_STRING_CONT);
            std::memcpy(out->cursor, p->u.rawdata, TS_STRING_PIECE);
            out->cursor += TS_STRING_PIECE;
            break;
        case TS_PKT_PID:
        case TS_PKT_PREV_PID: {
            const u64 tid = p->u.pid.tid;
            // The kernel's address space is written as 0, and the current address space takes the
            // written value.
            const u64 w = p->u.pid.aid == kernelAid ? 0 : p->u.pid.aid;
            need(1 + 16);
            put8(p->type == TS_PKT_PID ? TBS_OP_PID : TBS_OP_PREV_PID);
            // For PREV_PID, the offset of the thread identifier's bytes is kept, and only the
            // first such offset in the buffer is recorded.
            const u32 payload = out->streamBytes();
            put64(tid);
            put64(w);
            curTid = tid;
            curAid = w;
            // Only PID changes the code address space, the one reset saves for recovery. It also
            // records the task in the buffer and points the CPU bridge at that space; PREV_PID
            // changes neither.
            if (p->type == TS_PKT_PID) {
                codeAid = w;
                out->pushTask(tid, w);
                if (cpu != nullptr) cpu->setAddressSpace(curAid);
            } else if (out->prevPidOffset == 0) {
                out->prevPidOffset = payload;
            }
            // The PID record names the address space itself, so no RecoveredAID record is needed
            // any more.
            recoverAid = 0;
            break;
        }
        case TS_PKT_EXTENDED_OPCODE: {
            // The count written is the count of bytes that follow, so that a
            // reader never loses its place even for an oversized record.
            u32 n = p->u.extended_opcode.num_bytes;
            // A count above TS_EXTENDED_OPCODE_MAX is cut to it; only that many bytes are copied
            // and counted.
            if (n > TS_EXTENDED_OPCODE_MAX) n = TS_EXTENDED_OPCODE_MAX;
            need(2 + n);
            put8(TBS_OP_EXTENDED_OPCODE);
            put8(u8(n));
            std::memcpy(out->cursor, p->u.extended_opcode.data, n);
            out->cursor += n;
            break;
        }
        case TS_PKT_REGVAL:
            // The room covers the opcode, size and access bytes plus the two varints for value and
            // register number.
            need(3 + 2 * TBS_VARINT_MAX);
            put8(TBS_OP_REGVAL);
            putVar(i64(p->u.regval.value));
            putVar(p->u.regval.regnum);
            put8(p->u.regval.size);
            put8(p->u.regval.access);
            break;
        case TS_PKT_RAW_TRACE: {
            const u8 size = p->u.raw_trace_packet.size;
            // The whole size byte is written, but only its bits in TS_RAW_SIZE_MASK give the count
            // of data bytes copied.
            const u32 n = size & TS_RAW_SIZE_MASK;
            need(2 + n);
            put8(TBS_OP_RAW_TRACE);
            put8(size);
            std::memcpy(out->cursor, p->u.raw_trace_packet.data, n);
            out->cursor += n;
            break;
        }
        case TS_PKT_FUNCTION_EVENT:
            need(2 + TBS_VARINT_MAX);
            put8(TBS_OP_FUNCTION_EVENT);
            // The function-event address is written absolute, not as a delta.
            putVar(i64(p->address));
            put8(u8(p->u.fn_event.type));
            break;
        case TS_PKT_ADDRESS_SYNC:
            need(1 + TBS_VARINT_MAX);
            put8(TBS_OP_ADDRESS_SYNC);
            putVar(i64(p->address));
            break;
        case TS_PKT_WALLCLOCK_SYNC:
            need(1 + 2 * TBS_VARINT_MAX);
            put8(TBS_OP_WALLCLOCK_SYNC);
            putVar(i64(p->u.clock_sync.seconds));
            putVar(i64(p->u.clock_sync.microseconds));
            break;
        default:
            // An unknown type writes nothing, yet was still counted in packetCount above.
            gen_warning("Unknown TracePacket type in TranslateTracePacketsToBytestream");
            break;
    }

    // Only packet types ordered at or after TS_PKT_EVENT advance the time here; instructions do so
    // in encodeRun and encodeSingle.
    if (timed && p->type >= TS_PKT_EVENT) trackTime(T);
    *cursorp = last + 1;
    // Each packet must leave the cursor strictly below the buffer limit.
    GEN_ASSERT(out->limit > out->cursor, kBufferFull);
}

// Extends the run from p while each follower lies where a reader would expand to and keeps the
// same time step, mode and cycles. The length counts followers, not p. Each conditional
// instruction takes the next mask bit, which is set only when that instruction was not executed,
// so at most TBS_MASK_BITS such bits fit in a run.
bool TraceBytestreamEncoder::findRun(TS_Packet* p, TS_Packet* end, TraceBytestreamRun* run) {
    TS_Packet* q = p + 1;
    if (q >= end) return false;
    // With a non-instruction follower, p is classified only to record the link address of a call.
    if (q->type != TS_PKT_INST) {
        const TbsInstInfo info = tbs_inst_info(cpu->getInstructionInfo(p));
        if (info.flags & TCI_CALL) linkAddr = p->address + info.length;
        return false;
    }
    // Every neighbouring pair in the run must differ in time by this step. For example, times 200,
    // 203 and 206 give step 3, and a follower at 210 ends the run.
    const u64 d = timeOf(q) - timeOf(p);
    u32 length = 0;
    u64 mask = 0;
    u32 b = 0;
    TS_Packet* cur = p;
    TS_Packet* nxt = q;
    for (;;) {
        const TbsInstInfo info = tbs_inst_info(cpu->getInstructionInfo(cur));
        if (info.flags & TCI_CALL) linkAddr = cur->address + info.length;
        const u64 fall = cur->address + info.length;
        const bool cond = (info.flags & TCI_CONDITIONAL) != 0;
        const bool toTarget = (info.flags & TCI_DIRECT_BRANCH) && nxt < end && nxt->address == info.target;

        if (!cur->u.instr.executed) {
            if (!cond) {
                // A non-executed instruction that is not conditional cannot be expressed in a run,
                // so it is dropped from the run's end. When it is p itself, no run results.
                if (length != 0) length--;
                break;
            }
            if (b >= TBS_MASK_BITS) {
                // No bit is left for this conditional, so it is dropped from the run's end.
                length--;
                break;
            }
            mask |= u64(1) << b;
            b++;
            // After a non-executed conditional, the follower must be the fall-through address;
            // otherwise the run ends with the conditional included.
            if (nxt >= end || nxt->address != fall) break;
        } else if (nxt >= end) {
            break;
        }

        if (nxt->type != TS_PKT_INST || timeOf(nxt) != timeOf(cur) + d || nxt->u.instr.is16bit != cur->u.instr.is16bit ||
            nxt->u.instr.cycles != cur->u.instr.cycles)
            break;

        if (cur->u.instr.executed) {
            // Where a reader goes after an executed instruction.
            const u64 expected =
                (info.flags & TCI_DIRECT_BRANCH) ? info.target : (info.flags & TCI_RETURN) ? linkAddr : fall;
            if (cond && (info.flags & TCI_INDIRECT_BRANCH)) {
                if (nxt->address == fall && !toTarget) {
                    // An executed conditional indirect branch that went to
                    // the next instruction: a reader would send it to its
                    // link address, and a mask bit would call it not
                    // executed. The run ends with it (its bit says executed)
                    // and the follower starts the next record.
                    break;
                } else if (toTarget ||
                           (!(info.flags & TCI_DIRECT_BRANCH) && (info.flags & TCI_RETURN) && nxt->address == linkAddr)) {
                    b++;
                } else {
                    break;
                }
            } else {
                // The follower must be where a reader will put it, also after
                // a conditional instruction (a discontinuity right after one
                // must end the run).
                if (nxt->address != expected) break;
                // An executed conditional uses up a mask bit that stays 0.
                if (cond) b++;
            }
        }
        length++;
        cur = nxt;
        nxt = nxt + 1;
    }
    // Flags, delta and cycles come from p; the checks above keep mode and cycles equal across the
    // run.
    if (length == 0) return false;
    *run = describe(p);
    run->length = length;
    run->mask = mask;
    return true;
}

// A run equal to lastRun, delta included, is only counted and goes out later as a REPEAT.
// Otherwise, runs with a mask or longer than 255 carry the mask, and runs longer than 255 use
// VAR_RUN with a varint length. For example, length 300 with mask 0 gives VAR_RUN, length 300,
// mask 0.
bool TraceBytestreamEncoder::encodeRun(TS_Packet* p, TS_Packet* end, TS_Packet** last) {
    TraceBytestreamRun run;
    if (!findRun(p, end, &run)) return false;
    if (run == lastRun) {
        repeatCount++;
    } else {
        flushRepeats();
        need(1 + 1 + 3 * TBS_VARINT_MAX + TBS_VARINT_MAX);
        if (run.mask != 0 || run.length > 255) {
            if (run.length > 255) {
                put8(TBS_OP_VAR_RUN);
                writeRunHeader(run);
                putVar(run.length);
            } else {
                put8(TBS_OP_MASKED_RUN);
                writeRunHeader(run);
                put8(u8(run.length));
            }
            putVar(i64(run.mask));
        } else {
            put8(TBS_OP_SHORT_RUN);
            writeRunHeader(run);
            put8(u8(run.length));
        }
        out->packetCount += run.length;
        lastRun = run;
    }
    // The run covers p and length followers. The address and time of the last one become the base
    // for the next record.
    TS_Packet* l = p + run.length;
    *last = l;
    lastInstAddr = l->address;
    trackTime(timeOf(l));
    return true;
}

// True only for a non-executed conditional when a CPU bridge is present; a call's link address is
// recorded on the way.
bool TraceBytestreamEncoder::notExecutedNeedsMask(TS_Packet* p) {
    if (p->u.instr.executed || cpu == nullptr) return false;
    const TbsInstInfo info = tbs_inst_info(cpu->getInstructionInfo(p));
    if (info.flags & TCI_CALL) linkAddr = p->address + info.length;
    return (info.flags & TCI_CONDITIONAL) != 0;
}

// Switching the copy on or off drops the packets kept so far.
void TraceBytestreamEncoder::keepEncoded(bool on) {
    keep = on;
    encoded.clear();
}

// One instruction on its own. A single conditional instruction that was not
// executed needs its mask bit: a reader takes a conditional instruction's
// execution from the mask, and an Inst record has none. It goes out as a
// masked run of length 0.
void TraceBytestreamEncoder::writeSingleInst(TS_Packet* p, TraceBytestreamRun& run) {
    need(1 + 1 + 3 * TBS_VARINT_MAX);
    if (notExecutedNeedsMask(p)) {
        run.mask = 1;
        put8(TBS_OP_MASKED_RUN);
        writeRunHeader(run);
        put8(0);
        putVar(1);
    } else {
        put8(TBS_OP_INST);
        writeRunHeader(run);
    }
}

// A single record breaks any repeat chain. Its run has length 0, which no run from findRun has, so
// the next run is never taken as a repeat of it.
void TraceBytestreamEncoder::encodeSingle(TS_Packet* p) {
    TraceBytestreamRun run = describe(p);
    flushRepeats();
    writeSingleInst(p, run);
    lastRun = run;
    lastInstAddr = p->address;
    trackTime(timeOf(p));
}

// n counts the values after the first, so n+1 values are written. For example, three contiguous
// correlated 4-byte reads give READ_RUN4, the address delta, the byte 2 and three values. Values
// come from the array in direct mode and from the packets otherwise.
void TraceBytestreamEncoder::writeDataRun(u8 access, u8 size, u8 uncorrelated, u64 address, u32 n,
                                          const u64* values, const TS_Packet* packetsIn) {
    need(kMaxDataRunBytes);
    if (uncorrelated == 0 && (access == TBS_ACCESS_READ || access == TBS_ACCESS_WRITE) && (size == 4 || size == 8)) {
        const u8 op = access == TBS_ACCESS_READ ? (size == 4 ? TBS_OP_READ_RUN4 : TBS_OP_READ_RUN8)
                                                : (size == 4 ? TBS_OP_WRITE_RUN4 : TBS_OP_WRITE_RUN8);
        put8(op);
    } else {
        put8(TBS_OP_DATA_RUN);
        put8(access);
        put8(size);
        put8(uncorrelated);
    }
    putVar(i64(address - lastDataAddr));
    lastDataAddr = address;
    put8(u8(n));
    if (!(access & TBS_ACCESS_NO_VALUE)) {
        for (u32 k = 0; k <= n; k++) putVar(i64(values ? values[k] : packetsIn[k].u.data.value));
    }
}

// Followers must be data packets with the same access, size and uncorrelated flag, each directly
// after the previous one; at most 255 follow, so n fits its byte. For example, p at 0x100 of size
// 4 with followers at 0x104 and 0x108 gives n 2.
bool TraceBytestreamEncoder::encodeDataRun(TS_Packet* p, TS_Packet* end, TS_Packet** last) {
    TS_Packet* q = p + 1;
    if (q >= end || q->type != TS_PKT_DATA || q->address != p->address + p->u.data.size) return false;
    u32 n = 0;
    const TS_Packet* a = p;
    for (const TS_Packet* b = q; b < end && n < 255; b++) {
        if (b->type != TS_PKT_DATA || b->u.data.access != a->u.data.access || b->u.data.size != a->u.data.size ||
            b->u.data.uncorrelated != a->u.data.uncorrelated || b->address != a->address + a->u.data.size)
            break;
        n++;
        a = b;
    }
    if (n == 0) return false;
    writeDataRun(p->u.data.access, p->u.data.size, p->u.data.uncorrelated, p->address, n, nullptr, p);
    // Only the followers are added; encodePacket counted p.
    out->packetCount += n;
    *last = p + n;
    return true;
}

// The address goes as a delta to the previous data address. A correlated read or write of size 1
// to 8 uses the opcode at the size's offset from READ1 or WRITE1, so a 2-byte write uses WRITE1+1.
void TraceBytestreamEncoder::encodeData(const TS_Packet* p) {
    const i64 delta = i64(p->address - lastDataAddr);
    lastDataAddr = p->address;
    const u8 access = p->u.data.access;
    const u8 size = p->u.data.size;
    need(4 + 2 * TBS_VARINT_MAX);
    // The fixed-access records encode the size in the opcode, so only sizes
    // 1 to 8 may use them.
    if (p->u.data.uncorrelated == 0 && (access == TBS_ACCESS_READ || access == TBS_ACCESS_WRITE) && size >= 1 &&
        size <= 8) {
        put8(u8((access == TBS_ACCESS_READ ? TBS_OP_READ1 - 1 : TBS_OP_WRITE1 - 1) + size));
        putVar(delta);
        putVar(i64(p->u.data.value));
        return;
    }
    put8(TBS_OP_DATA);
    putVar(delta);
    put8(access);
    put8(size);
    put8(p->u.data.uncorrelated);
    if (!(access & TBS_ACCESS_NO_VALUE)) putVar(i64(p->u.data.value));
}

// ---------------------------------------------------------------------------
// Direct encoding.
// ---------------------------------------------------------------------------

void TraceBytestreamEncoder::openTimeDiff() {
    // Nine zero bytes hold the place of the step, which is only known when the group closes;
    // openDiff points at them.
    need(1 + 9);
    put8(TBS_OP_TIMETAG_DIFF);
    out->openDiff = out->cursor;
    std::memset(out->cursor, 0, 9);
    out->cursor += 9;
}

// The fixed nine-byte width lets any step fill the placeholder after the fact.
static void fillDiff(u8* slot, u64 per) {
    slot[0] = 0x40;  // an 8-byte varint
    tbs_put_le(slot + 1, per, 8);
}

// The step is the time the group spans divided by its packet count, at least 1. The remainder
// moves groupTime forward only partly, so it carries into the next group. For example, groupTime
// 1000, 4 packets and t 1010 give step 2, remainder 2, and groupTime 1008.
void TraceBytestreamEncoder::closeTimeDiff(u64 t, bool final) {
    TBS_Stream_Buf* b = out;
    const u64 delta = t - b->groupTime;
    u64 per = b->groupCount ? delta / b->groupCount : 0;
    if (per == 0) per = 1;
    if (b->openDiff != nullptr) fillDiff(b->openDiff, per);
    b->openDiff = nullptr;
    if (b->pendingMarker != nullptr && b->pendingMarker < b->markerCur) {
        TracePacketMarker* m = b->pendingMarker;
        // A marker placed inside the group gets its time advanced by the step for each group
        // packet before it, and that time also overwrites the absolute time written at its segment
        // start.
        m->prev_timetag += u64(b->markerGroupCount) * per;
        if (b->absSlot != nullptr) {
            tbs_put_le(b->absSlot, m->prev_timetag, 8);
            b->absSlot = nullptr;
        }
        b->pendingMarker = b->markerCur;
        b->markerGroupCount = 0;
    }
    // The held difference is the one left open when the previous segment ended; it is filled with
    // the same step.
    if (b->heldDiff != nullptr) {
        fillDiff(b->heldDiff, per);
        b->heldDiff = nullptr;
    }
    if (delta != 0) {
        b->remainder = b->groupCount ? delta % b->groupCount : delta;
        b->groupTime = t - b->remainder;
    }
    b->groupCount = 0;
    if (!final) openTimeDiff();
}

// Each call adds one packet to the current group. A rise in time closes the group at t for an
// instruction. For other packets, it writes an absolute time, closes any open group without a span
// (its step becomes 1) and starts the group at t.
void TraceBytestreamEncoder::advanceTime(u64 t, bool instruction) {
    // The stream's times never go back: a lower time (a backward step in the
    // trace) is held at the last one.
    if (haveLastTime && lastTime > t) {
        warnBackwards();
        t = lastTime;
    }
    out->groupCount++;
    if (lastTime < t) {
        if (instruction) {
            closeTimeDiff(t, false);
        } else {
            need(1 + 8);
            put8(TBS_OP_ABS_TIMETAG);
            put64(t);
            lastAbsTime = t;
            haveAbsTime = 1;
            if (out->openDiff != nullptr) closeTimeDiff(out->groupTime, false);
            out->groupTime = t;
        }
    }
    lastTime = t;
    haveLastTime = 1;
}

void TraceBytestreamEncoder::encodeInstruction(u64 address, u8 mode, u8 executed, u16 cycles, u64 time,
                                               u32 opcode) {
    if (!out->spaceReserved()) return;  // the decode fails for that
    // The first instruction of a segment, or a change of mode, writes a mode record.
    if (!haveCpuMode || cpuMode != mode) {
        haveCpuMode = 1;
        cpuMode = mode;
        setCpuMode();
    }
    // The first instruction of a segment opens its time group. That is told
    // by the missing time difference rather than by a zero absolute time, so
    // that a segment starting at time 0, or with another timed packet, still
    // gets exactly one group.
    const bool first = !haveTimeDiff;
    if (first) {
        need(1 + 8);
        put8(TBS_OP_ABS_TIMETAG);
        put64(time);
        lastAbsTime = time;
        out->groupTime = time;
        haveAbsTime = 1;
        lastTime = time;
        haveLastTime = 1;
        // The 8 time bytes are remembered so closeTimeDiff can rewrite them with the pending
        // marker's adjusted time.
        if (out->openDiff != nullptr) out->absSlot = out->cursor - 8;
    }
    // A temporary packet lets describe and writeSingleInst serve direct encoding too.
    TS_Packet p;
    std::memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    p.address = address;
    p.u.instr.opcode = opcode;
    p.u.instr.is16bit = mode;
    p.u.instr.executed = executed;
    p.u.instr.cycles = cycles;
    TraceBytestreamRun run = describe(&p);
    flushRepeats();
    writeSingleInst(&p, run);
    out->packetCount++;
    if (keep) {
        p.u.instr.timetag = time;
        encoded.push_back(p);
    }
    lastRun = run;
    lastInstAddr = address;

    // For the first instruction, lastTime already equals time, so no group closes here.
    advanceTime(time, true);
    out->instCount++;

    // A difference still open from the previous segment is held until the next close, and the
    // assertion allows only one held at a time. Without one, the group count restarts. Then the
    // segment's own difference is opened.
    if (first) {
        if (out->openDiff != nullptr) {
            GEN_ASSERT(out->heldDiff == nullptr, "Too many pending timestamp diff packets");
            out->heldDiff = out->openDiff;
            out->openDiff = nullptr;
        } else {
            out->groupCount = 0;
        }
        openTimeDiff();
        haveTimeDiff = 1;
    }
    GEN_ASSERT(out->limit > out->cursor, kBufferFull);
}

// Only accounts for a timed non-instruction packet's time and keeps its copy; the packet itself is
// not written here.
void TraceBytestreamEncoder::preparePacket(TS_Packet* packet) {
    if (isTimed(packet)) advanceTime(timeOf(packet), false);
    if (keep) encoded.push_back(*packet);
}

// Nothing is written for zero values or when the segment's space is missing. Kept copies use
// consecutive addresses of step size, and a null value array gives values of 0.
void TraceBytestreamEncoder::encodeDataValues(u8 count, u32 access, u64 address, u8 size, const u64* values,
                                              u8 uncorrelated) {
    if (count == 0 || !out->spaceReserved()) return;
    if (keep) {
        for (u32 i = 0; i < count; i++) {
            TS_Packet p;
            std::memset(&p, 0, sizeof p);
            p.type = TS_PKT_DATA;
            p.address = address + u64(i) * size;
            p.u.data.access = u8(access);
            p.u.data.size = size;
            p.u.data.uncorrelated = uncorrelated;
            p.u.data.value = values ? values[i] : 0;
            encoded.push_back(p);
        }
    }
    flushRepeats();
    if (!haveCpuMode) {
        // Every segment starts with its CPU mode, so that a reader that goes
        // on from the segment before also starts this segment's data
        // addresses from 0.
        haveCpuMode = 1;
        setCpuMode();
    }
    if (count == 1) {
        TS_Packet p;
        std::memset(&p, 0, sizeof p);
        p.type = TS_PKT_DATA;
        p.address = address;
        p.u.data.access = u8(access);
        p.u.data.size = size;
        p.u.data.uncorrelated = uncorrelated;
        p.u.data.value = values ? values[0] : 0;
        encodeData(&p);
        out->packetCount++;
    } else {
        // The run's byte holds count-1, which is at most 254 because count is a u8.
        writeDataRun(u8(access), size, uncorrelated, address, u32(count) - 1, values, nullptr);
        out->packetCount += count;
    }
    GEN_ASSERT(out->limit > out->cursor, kBufferFull);
}

// The slot and the group count are taken before storeMarker moves the cursor, so closeTimeDiff can
// later fix the marker's time. A marker that was not stored is left alone, because pendingMarker
// then equals markerCur.
void TraceBytestreamEncoder::addMarker(TracePacketMarker* marker) {
    TracePacketMarker* slot = out->markerCur;
    const u32 count = out->groupCount;
    storeMarker(marker);
    out->pendingMarker = slot;
    out->markerGroupCount = count;
    reset();
}

// The encoder is pointed at buffer only long enough to close its open difference as final, so no
// new difference is opened; then out is restored.
void TraceBytestreamEncoder::finish(TBS_Stream_Buf* buffer) {
    TBS_Stream_Buf* saved = out;
    out = buffer;
    if (buffer->openDiff != nullptr) closeTimeDiff(buffer->groupTime, true);
    out = saved;
}
