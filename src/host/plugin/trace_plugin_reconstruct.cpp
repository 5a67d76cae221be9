// Reconstruction: replaying the traced program through the trace-CPU library
// to recover what the trace leaves out. After every instruction the library
// sees the instruction and its traced data accesses (and produces the
// accesses that were not traced); a short stretch of lost trace can be
// rebuilt by searching the program's paths from the last traced instruction
// to the address where trace resumes; a self-check cuts random gaps out of
// known trace and compares the reconstruction with it.
#include <cstring>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "host/decode/packet_buffer.h"
#include "host/cpu/reconstruct.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"

namespace {

constexpr int kEventFifoOverflow = 2;
constexpr int kEventSoftwareInterrupt = 6;
constexpr int kEventWarning = 64;
constexpr u32 kMaxTracedData = 64;
constexpr int kGapDataRecords = 199;
constexpr int kMaxForkDepth = 8;
// The result of a walk that meets what it cannot follow: a branch or return
// to an unknown place, code that cannot be read or decoded, a failed step,
// too many forks, no room left for its records. The program may have gone
// that way and reached the target (again) there: a way that cannot be ruled
// out, so that beside any other the gap has no one way.
constexpr int kWalkLost = -2;

// The records a walk of up to `insts` instructions may write (their data
// accesses with them): room for eight an instruction, up to a size where
// that would overflow.
i32 walkRecordRoom(i32 insts) { return insts <= (1 << 20) ? 8 * insts : insts; }

TS_Packet* cursorPacket(TS_Packet_Buf* buf) { return reinterpret_cast<TS_Packet*>(buf->cursor); }

u64 nextPacketNumber(TS_Packet_Buf* buf) { return buf->firstNumber + buf->packetCount(); }

TS_Packet instRecord(u64 address, u32 opcode, u8 size_code) {
    TS_Packet p;
    memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    p.address = address;
    p.u.instr.opcode = opcode;
    p.u.instr.is16bit = size_code;
    p.u.instr.executed = 1;
    return p;
}

// Whether the Thumb halfword starts a 32-bit instruction on this CPU family.
bool thumbIs32Bit(u32 major, u16 halfword) {
    if (major == 16) {
        const u32 top = halfword >> 12;
        return top == 1 || top == 3 || top == 5 || top == 7;
    }
    if (major == 24) return (halfword & 0xE000) == 0xE000 && (halfword & 0x1800) != 0;
    return false;
}

// Settles a fork of which both branches were explored, the model left at the
// start of the second: the sum of the two results is returned (kWalkLost when
// either met what it cannot follow, else -1 when either failed). For a sum of
// 1 the one branch that reached the target is kept (its index in *good, the
// model as that branch left it) and the other's checkpoint released;
// otherwise the model returns to the fork and both checkpoints are released.
int settle_fork(TraceReconstructionCheckpoint* cps[2], const int results[2], int* good) {
    const int sum = (results[0] == kWalkLost || results[1] == kWalkLost) ? kWalkLost
                    : (results[0] < 0 || results[1] < 0)                 ? -1
                                                                         : results[0] + results[1];
    if (sum == 1) {
        *good = results[0] == 1 ? 0 : 1;
        if (*good == 0) {
            cps[1]->undo();
            cps[1]->release();
            cps[0]->redo();
        } else {
            cps[0]->release();
        }
    } else {
        cps[1]->undo();
        cps[0]->release();
        cps[1]->release();
    }
    return sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instruction-level reconstruction

void TracePlugin::reconstruct_prev_inst() {
    if (!inst_to_reconstruct) return;
    TracePluginCpu* cpu = trace_cpu;
    TS_Packet_Buf* buf = packet_ring;
    if (!cpu || !buf) {
        inst_to_reconstruct = nullptr;
        return;
    }
    TS_Packet* inst = inst_to_reconstruct;
    u64 p = buf->numberOfPacket(inst);
    if (p == PacketNumber::Invalid.value()) {
        inst_to_reconstruct = nullptr;
        return;
    }
    notifySyscallInstruction(cpu, p, inst);

    if (!inst->u.instr.executed && plugin_info.has_unexecuted) {
        cpu->notExecuted(p, inst);
        cpu->advancePc(p, inst);
        inst_to_reconstruct = nullptr;
        return;
    }

    // The data accesses traced with it, up to the first uncorrelated one.
    TS_Packet data[kMaxTracedData + 1];
    u32 count = 0;
    TS_Packet* uncorrelated = nullptr;
    for (TS_Packet* q = inst + 1; q < cursorPacket(buf); q++) {
        if (q->type != TS_PKT_DATA) continue;
        if (q->u.data.uncorrelated) {
            uncorrelated = q;
            break;
        }
        if (count == kMaxTracedData) {
            if (!in_random_decompression) gen_warning("More than 64 loads/stores traced with a single instruction!");
            break;
        }
        data[count++] = *q;
    }

    if (cpu->pc_record) cpu->pc_record->setValue(inst->address, p - 1);

    if (count == 0 && !uncorrelated && cpu->transfersData(inst)) {
        TS_Packet records[kMaxTracedData + 1];
        memset(records, 0, sizeof records);
        records[0] = *inst;
        const u8 made = cpu->reconstructData(p, records, (int)kMaxTracedData);
        for (u32 i = 1; i <= made; i++) {
            TS_Packet d = records[i];
            d.type = TS_PKT_DATA;
            d.reconstructed = 1;
            d.u.data.uncorrelated = 0;
            appendPacket(&d);
            data[count++] = d;
        }
    }

    if (!inst_to_reconstruct) {
        gen_warning("prev_instr_packet became NULL in reconstruct_prev_inst");
        return;
    }

    cpu->current_packet_index = p;
    if (!cpu->executeInstruction(p, inst, count ? data : nullptr, (int)count)) cpu->forgetRegisters();

    if (uncorrelated) {
        for (TS_Packet* q = uncorrelated; q < cursorPacket(buf); q++) {
            if (q->type == TS_PKT_DATA) cpu->applyDataTransfer(-1, q, 0, 0, 0);
        }
    }
    inst_to_reconstruct = nullptr;
}

TS_Packet* TracePlugin::nextCorrelatedData(u64 index, u64* out_index) {
    if (!packet_ring) return nullptr;
    for (u64 n = index + 1;; n++) {
        TS_Packet* q = packet_ring->packetByNumber(n);
        if (!q || q->type == TS_PKT_INST) return nullptr;
        if (q->type != TS_PKT_DATA) continue;
        if (q->u.data.uncorrelated) return nullptr;
        if (out_index) *out_index = n;
        return q;
    }
}

bool TracePlugin::dataValuesMatch(const TS_Packet* reconstructed, const TS_Packet* traced, bool high_half) {
    const u8 rs = reconstructed->u.data.size;
    const u8 ts = traced->u.data.size;
    if (rs == 4 && ts == 8) {
        const u64 half = high_half ? traced->u.data.value >> 32 : traced->u.data.value & 0xFFFFFFFFULL;
        return (reconstructed->u.data.value & 0xFFFFFFFFULL) == half;
    }
    if (rs != ts) return false;
    const u64 mask = rs >= 8 ? ~0ULL : ((1ULL << (8 * rs)) - 1);
    return ((reconstructed->u.data.value ^ traced->u.data.value) & mask) == 0;
}

// ---------------------------------------------------------------------------
// Gap search

int TracePlugin::searchGapPath(u64 pc, u8 thumb, u64 target, u8 target_executed, TS_Packet* records, u64 index,
                               int decision, i32* count, TraceReconstructionCheckpoint** out_checkpoint,
                               int depth) {
    TracePluginCpu* cpu = trace_cpu;
    const i32 budget = *count;
    i32 written = 0;
    i32 insts = 0;
    const i32 insts_before = gap_way_insts;
    bool first = true;
    const u32 major = init_data.cpu_type.cpuMajorType;
    const u64 base_number = packet_ring ? nextPacketNumber(packet_ring) : 0;

    // The target is checked before the limits: a way that arrives with them
    // used up exactly is still a way.
    for (;;) {
        bool miss = false;
        u32 opcode = 0;
        u8 size_code = 0;
        if (thumb) {
            const u16 h = opcode_cache.peek16(pc, &miss);
            if (miss) break;
            opcode = h;
            size_code = 1;
            if (thumbIs32Bit(major, h)) {
                const u16 h2 = opcode_cache.peek16(pc + 2, &miss);
                if (miss) break;
                opcode = ((u32)h << 16) | h2;
            }
        } else {
            opcode = opcode_cache.peek32(pc, &miss);
            if (miss) break;
        }
        TS_Packet rec = instRecord(pc, opcode, size_code);
        u64 pnum = base_number + index + (u64)written;

        const int dec = (first && decision != TCI_UNDECIDABLE) ? decision : cpu->decideExecution(pnum, &rec);
        const bool at_start = first;
        first = false;

        // Walking on from the target, its own address is where the walk
        // starts, not a second arrival.
        if (pc == target && !(at_start && gap_search_continuing) &&
            (!plugin_info.has_unexecuted || dec == TCI_UNDECIDABLE || dec == target_executed)) {
            // Trace resumes at the target, but the program may have come
            // by it before it did (a loop around it, a recursion returning
            // there frame after frame): each time it may come back within
            // the instructions the gap may hold is another way through it.
            const int again = gap_search_continuing ? 0
                                                    : gapTargetRecurs(pc, thumb, target, target_executed,
                                                                      index + (u64)written,
                                                                      gap_insts_limit - (insts_before + insts), depth);
            *count = written;
            return 1 + again;
        }
        // A way that does not arrive within the instructions a gap may hold
        // (`max_gap`) does not arrive.
        if (gap_insts_limit > 0 && insts_before + insts >= gap_insts_limit) {
            *count = written;
            return 0;
        }
        if (written >= budget) break;

        if (dec == TCI_UNDECIDABLE) {
            // Too many forks: the sides not explored may reach the target.
            if (depth >= kMaxForkDepth) {
                *count = written;
                return kWalkLost;
            }
            // Each branch writes its records where they will stand, after
            // the ones so far, and so gives the model the packet numbers
            // they will have: a change numbered before one already made
            // (a register forgotten after it was set) would be ignored.
            const i32 remaining = budget - written;
            const u64 at = index + (u64)written;
            std::vector<TS_Packet> recs[2] = {std::vector<TS_Packet>((size_t)at + (size_t)remaining),
                                              std::vector<TS_Packet>((size_t)at + (size_t)remaining)};
            i32 counts[2] = {remaining, remaining};
            int results[2];
            TraceReconstructionCheckpoint* cps[2];
            TraceReconstructionCheckpoint* parent = cpu->current_checkpoint;
            for (int branch = 0; branch < 2; branch++) {
                cps[branch] = TraceReconstructionCheckpoint::create(cpu);
                cpu->activateCheckpoint(cps[branch]);
                TraceReconstructionCheckpoint* inner = nullptr;
                gap_way_insts = insts_before + insts;
                results[branch] = searchGapPath(pc, thumb, target, target_executed, recs[branch].data(), at, branch,
                                                &counts[branch], &inner, depth + 1);
                gap_way_insts = insts_before;
                cpu->activateCheckpoint(nullptr);
                cps[branch]->inner = inner;
                // The second branch starts from the model as it was.
                if (branch == 0) cps[0]->undo();
            }
            int good = 0;
            const int sum = settle_fork(cps, results, &good);
            if (sum == 1) {
                memcpy(records + at, recs[good].data() + at, sizeof(TS_Packet) * (size_t)counts[good]);
                written += counts[good];
                *out_checkpoint = cps[good];
            }
            cpu->activateCheckpoint(parent);
            *count = written;
            return sum;
        }

        notifySyscallInstruction(cpu, pnum, &rec);
        const bool executed = dec != TCI_NOT_EXECUTED;
        rec.u.instr.executed = plugin_info.has_unexecuted ? (u8)dec : 1;
        TS_Packet* slot = &records[index + (u64)written];
        *slot = rec;
        written++;
        insts++;
        cpu->getInstructionInfo(slot);
        const u32 length = cpu->instructionLength();
        const u16 flags = cpu->currentFlags();
        // Without conditional-execution trace the decoders still output a
        // branch that was not taken as not executed; a rebuilt one reads the
        // same (else it would say the branch was taken).
        if (!plugin_info.has_unexecuted && !executed && (flags & (TCI_DIRECT_BRANCH | TCI_INDIRECT_BRANCH)))
            slot->u.instr.executed = 0;

        if (executed) {
            const i32 room = budget - written - 1;
            u8 made = 0;
            if (room > 0) made = cpu->reconstructData(pnum, slot, room);
            for (u8 i = 1; i <= made; i++) slot[i].type = TS_PKT_DATA;
            written += made;

            bool taken = false;
            u64 next_pc = 0;
            u8 next_thumb = thumb;
            if (flags & TCI_INDIRECT_BRANCH) {
                if (!cpu->getDirectTarget(slot, &next_pc, &next_thumb) &&
                    !cpu->indirectTarget(pnum, slot, made != 0, &next_pc, &next_thumb)) {
                    *count = written;
                    // A branch that cannot be followed may lead to the
                    // target, before it as after it: not a walk that ends.
                    if (!gap_search_continuing && GEN_XSWITCH(XSW_AbortReconOnFailedIndirectBranch)) return -1;
                    return kWalkLost;
                }
                taken = true;
            } else if (flags & TCI_DIRECT_BRANCH) {
                cpu->getDirectTarget(slot, &next_pc, &next_thumb);
                taken = true;
            }
            cpu->current_packet_index = pnum;
            if (!cpu->executeInstruction(pnum, slot, made ? slot + 1 : nullptr, made)) {
                *count = written;
                return kWalkLost;
            }
            if (taken) {
                pc = next_pc;
                thumb = next_thumb;
            } else {
                pc += length;
            }
            if (!plugin_info.has_64bit_addrs && pc > 0xFFFFFFFFULL) {
                *count = 0;
                return 0;
            }
        } else {
            cpu->notExecuted(pnum, slot);
            cpu->advancePc(pnum, slot);
            pc += length;
        }
        if (length == 0) break;  // undecodable: no way on
    }
    *count = written;
    // Code that cannot be read or decoded ends the search here, as does a
    // walk out of room for its records; the program may still have gone
    // that way (code outside the known memory, an exception) and reached
    // the target.
    return kWalkLost;
}

int TracePlugin::gapTargetRecurs(u64 pc, u8 thumb, u64 target, u8 target_executed, u64 index, i32 budget,
                                 int depth) {
    TracePluginCpu* cpu = trace_cpu;
    if (!cpu || budget <= 0 || gap_search_continuing) return 0;
    TraceReconstructionCheckpoint* parent = cpu->current_checkpoint;
    TraceReconstructionCheckpoint* cp = TraceReconstructionCheckpoint::create(cpu);
    cpu->activateCheckpoint(cp);
    // Numbered on from the gap's records, as the walk would follow them.
    // The budget is in instructions.
    const i32 room = walkRecordRoom(budget);
    std::vector<TS_Packet> records((size_t)index + (size_t)room);
    i32 count = room;
    TraceReconstructionCheckpoint* inner = nullptr;
    gap_search_continuing = 1;
    const i32 saved_insts = gap_way_insts, saved_limit = gap_insts_limit;
    gap_way_insts = 0;
    gap_insts_limit = budget;
    const int again = searchGapPath(pc, thumb, target, target_executed, records.data(), index, TCI_UNDECIDABLE,
                                    &count, &inner, depth);
    gap_way_insts = saved_insts;
    gap_insts_limit = saved_limit;
    gap_search_continuing = 0;
    cpu->activateCheckpoint(nullptr);
    cp->inner = inner;
    cp->undo();
    cp->release();
    cpu->activateCheckpoint(parent);
    // A walk that cannot be followed (a return or indirect branch to an
    // unknown place, too many forks, code that cannot be read) may come
    // back: the target is then not known to be reached only once.
    return again < 0 ? 1 : again;
}

bool TracePlugin::reconstructGap(u64 target, u8 target_executed) {
    TracePluginCpu* cpu = trace_cpu;
    TS_Packet_Buf* buf = packet_ring;
    if (!cpu || !buf) return false;

    // A library that does not claim gap reconstruction cannot be trusted to
    // walk the code in between (ours cannot classify A64 instructions): its
    // answers would invent or lose instructions. The gap stays a gap.
    if (!cpu->supports_gap_reconstruction) {
        if (!gap_reconstruction_refused_reported) {
            gap_reconstruction_refused_reported = 1;
            addMessage(kEventWarning,
                       "Gap reconstruction is not supported by the trace CPU plugin; gaps in the trace are not "
                       "reconstructed.");
        }
        addEventPacket(kEventFifoOverflow);
        return false;
    }
    const i32 budget = (i32)max_gap;
    // A rebuilt gap holds at most `budget` records, but the gap may be
    // longer than that: the search looks for every way of up to `budget`
    // instructions (with their accesses, more records than that), and
    // rebuilds the gap only when exactly one such way exists and it fits
    // the budget.
    const i32 room = walkRecordRoom(budget);

    // The last instruction, and what stands between it and the gap.
    TS_Packet* last = nullptr;
    u32 traced_data = 0;
    bool other_packets = false;
    bool broken = false;
    bool software_interrupt = false;
    for (TS_Packet* q = cursorPacket(buf) - 1; q >= buf->packets(); q--) {
        if (q->type == TS_PKT_INST) {
            last = q;
            break;
        }
        if (q->type == TS_PKT_DATA) {
            if (!q->u.data.uncorrelated) traced_data++;
            continue;
        }
        other_packets = true;
        if (q->type == TS_PKT_EVENT && q->u.event < TRACE_EVENT_TABLE_SIZE) {
            const TraceEventDescription& d = events[q->u.event];
            if (d.exception) {
                if (init_data.cpu_type.cpuMajorType == 24 && q->u.event == (u32)kEventSoftwareInterrupt) {
                    software_interrupt = true;
                } else {
                    broken = true;
                }
            } else if (d.discontinuity != 0) {
                broken = true;
            }
        }
    }
    if (!last) {
        if (!(current_decode && current_decode->first_chunk)) addEventPacket(kEventFifoOverflow);
        gaps_failed++;
        return false;
    }

    TS_Packet inst = *last;
    const u64 p = buf->numberOfPacket(last);
    inst_to_reconstruct = nullptr;
    cpu->getInstructionInfo(&inst);
    const u64 fall_through = inst.address + cpu->instructionLength();
    u64 next = fall_through;
    u8 thumb = inst.u.instr.is16bit ? 1 : 0;
    const u8 inst_thumb = thumb;
    u64 pnum = p;
    notifySyscallInstruction(cpu, pnum, &inst);

    int execution = inst.u.instr.executed ? TCI_EXECUTED : TCI_NOT_EXECUTED;
    std::vector<TS_Packet> data;
    if (execution == TCI_EXECUTED || !plugin_info.has_unexecuted) {
        u64 first_index = 0;
        TS_Packet* traced = nextCorrelatedData(p, &first_index);
        if (cpu->pc_record) cpu->pc_record->setValue(inst.address, p - 1);
        std::vector<TS_Packet> made_records((size_t)kGapDataRecords + 1);
        made_records[0] = inst;
        const u8 made = cpu->reconstructData(p, made_records.data(), kGapDataRecords);
        if (traced) {
            u32 k = 1;
            for (u64 n = first_index; traced; traced = nextCorrelatedData(n, &n), k++) {
                if (k <= made && (traced->u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) &&
                    !(made_records[k].u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN)) {
                    traced->u.data.value = made_records[k].u.data.value;
                    traced->u.data.access &= (u8)~TS_DATA_ACCESS_VALUE_UNKNOWN;
                    traced->reconstructed = 1;
                }
                data.push_back(*traced);
            }
        } else if (!other_packets) {
            for (u32 k = 1; k <= made; k++) {
                TS_Packet d = made_records[k];
                d.type = TS_PKT_DATA;
                d.reconstructed = 1;
                d.u.data.uncorrelated = 0;
                appendPacket(&d);
                data.push_back(d);
            }
        }
        cpu->getInstructionInfo(&inst);
        const u16 flags = cpu->currentFlags();
        if (!plugin_info.has_unexecuted && (flags & TCI_INDIRECT_BRANCH))
            execution = cpu->decideExecution(p, &inst);
        if (execution != TCI_NOT_EXECUTED) {
            // Where a taken branch goes: its direct target, else what the
            // library computes for an indirect one.
            u64 target_pc = 0;
            u8 target_thumb = thumb;
            if (flags & (TCI_INDIRECT_BRANCH | TCI_DIRECT_BRANCH)) {
                if (cpu->getDirectTarget(&inst, &target_pc, &target_thumb) ||
                    cpu->indirectTarget(p, &inst, !data.empty(), &target_pc, &target_thumb)) {
                    next = target_pc;
                    thumb = target_thumb;
                } else {
                    broken = true;
                }
            }
        }
        if (execution == TCI_EXECUTED) {
            cpu->current_packet_index = p;
            if (!cpu->executeInstruction(p, &inst, data.empty() ? nullptr : data.data(), (int)data.size()))
                cpu->forgetRegisters();
        }
    } else {
        cpu->notExecuted(p, &inst);
    }
    if (execution == TCI_NOT_EXECUTED) {
        next = fall_through;
        thumb = inst_thumb;
    }

    int result = 2;
    std::vector<TS_Packet> found;
    if (!broken) {
        if (software_interrupt) {
            next = 8;
            thumb = 0;
        }
        if (cpu->pc_record) cpu->pc_record->setValue(next, p);

        const u8 saved_read = read_target_opcodes;
        const u8 saved_abort = abort_on_opcode_failure;
        read_target_opcodes = 0;
        abort_on_opcode_failure = 0;
        gap_way_insts = 0;
        gap_insts_limit = budget;
        if (next == target && execution != TCI_UNDECIDABLE) {
            // Empty, unless the program can come back here within the gap.
            result = 1 + gapTargetRecurs(next, thumb, target, target_executed, 0, budget, 0);
        } else {
            if (execution != TCI_UNDECIDABLE) {
                found.resize((size_t)room);
                i32 count = room;
                // Under a checkpoint: a walk that is not output leaves the
                // model as it was before the gap (its changes, stamped with
                // numbers later packets will take again, would also outlive
                // their forgetting).
                TraceReconstructionCheckpoint* walk = TraceReconstructionCheckpoint::create(cpu);
                cpu->activateCheckpoint(walk);
                TraceReconstructionCheckpoint* kept = nullptr;
                result = searchGapPath(next, thumb, target, target_executed, found.data(), 0, TCI_UNDECIDABLE, &count,
                                       &kept, 0);
                cpu->activateCheckpoint(nullptr);
                walk->inner = kept;
                // The one way holds more records than a rebuilt gap may.
                if (result == 1 && count > budget) result = kWalkLost;
                if (result != 1 && !(reconstruction_aggressiveness & 1)) walk->undo();
                walk->release();
                found.resize((size_t)count);
            } else {
                // Both outcomes of the last instruction, each under its own
                // checkpoint: taken (from next) and not taken.
                std::vector<TS_Packet> recs[2] = {std::vector<TS_Packet>((size_t)room),
                                                  std::vector<TS_Packet>((size_t)room)};
                i32 counts[2] = {room, room};
                int results[2];
                TraceReconstructionCheckpoint* cps[2];
                const u64 starts[2] = {next, fall_through};
                const u8 start_thumb[2] = {thumb, inst_thumb};
                for (int branch = 0; branch < 2; branch++) {
                    cps[branch] = TraceReconstructionCheckpoint::create(cpu);
                    cpu->activateCheckpoint(cps[branch]);
                    TraceReconstructionCheckpoint* inner = nullptr;
                    if (branch == 0) {
                        cpu->current_packet_index = p;
                        if (!cpu->executeInstruction(p, &inst, data.empty() ? nullptr : data.data(), (int)data.size()))
                            cpu->forgetRegisters();
                    } else {
                        cpu->notExecuted(p, &inst);
                    }
                    if (branch == 0 && next == target) {
                        results[0] = 1 + gapTargetRecurs(next, thumb, target, target_executed, 0, budget, 0);
                        counts[0] = 0;
                    } else {
                        results[branch] = searchGapPath(starts[branch], start_thumb[branch], target, target_executed,
                                                        recs[branch].data(), 0, TCI_UNDECIDABLE, &counts[branch],
                                                        &inner, 0);
                    }
                    cpu->activateCheckpoint(nullptr);
                    cps[branch]->inner = inner;
                    if (branch == 0) cps[0]->undo();
                }
                int good = 0;
                result = settle_fork(cps, results, &good);
                if (result == 1 && counts[good] > budget) {
                    // The one way holds more records than a rebuilt gap may.
                    cps[good]->undo();
                    cps[good]->release();
                    result = kWalkLost;
                } else if (result == 1) {
                    found.assign(recs[good].begin(), recs[good].begin() + counts[good]);
                    cps[good]->release();
                }
            }
        }
        read_target_opcodes = saved_read;
        abort_on_opcode_failure = saved_abort;
        gap_insts_limit = 0;
    }

    if (result == 1 || (reconstruction_aggressiveness & 1)) {
        for (TS_Packet& r : found) {
            if (r.type == TS_PKT_INST) {
                r.reconstructed = 1;
                r.u.instr.cycles = 0;
                r.u.instr.timetag = last_inst_timestamp;
                if (os_helper) os_helper->instructionExecuted(&r);
                if (appendPacket(&r) && !direct_bytestream && !output_suppressed) buf->lastInst = cursorPacket(buf) - 1;
            } else if (r.type == TS_PKT_DATA) {
                r.reconstructed = 1;
                r.u.data.uncorrelated = 0;
                appendPacket(&r);
                trackTaskWrite(&r);
            } else {
                appendPacket(&r);
            }
        }
    }

    if (result != 1) {
        if (reconstruction_aggressiveness & 2) {
            // The model keeps what it knows. The emitter would hand the FIFO
            // Overflow to the model, whose default for it is to forget
            // everything, so the model does not hear of this one (an
            // instruction still waiting for reconstruction is done first,
            // as the emitter would do).
            if (reconstruct_gaps) reconstruct_prev_inst();
            trace_cpu = nullptr;
            addEventPacket(kEventFifoOverflow);
            trace_cpu = cpu;
        } else {
            addEventPacket(kEventFifoOverflow);
            cpu->forgetAll();
        }
        gaps_failed++;
    } else {
        gaps_reconstructed++;
    }
    return result == 1;
}

// ---------------------------------------------------------------------------
// Self-check

void TracePlugin::checkReconstruction(const TS_Packet* packets, int count) {
    if (!trace_cpu || !packet_ring || count <= 0) return;
    int i = 0;
    while (i < count) {
        const int run = gen_random() / 2147483 + 1;
        const int gap = gen_random() / 85899345 + 1;
        const bool skip = gen_random() / 1073741823 == 0;

        // Output the next run of instructions again, with what lies between.
        int insts = 0;
        for (; i < count; i++) {
            const TS_Packet& q = packets[i];
            if (q.type == TS_PKT_INST) {
                if (insts == run) break;
                insts++;
                const int size = plugin_info.has_variable_length_instructions
                                     ? q.u.instr.is16bit
                                     : (q.u.instr.is16bit ? 2 : 4);
                addInstPacket(q.address, q.u.instr.opcode, size, q.u.instr.executed, q.u.instr.cycles,
                              q.u.instr.timetag, 0);
            } else if (q.type == TS_PKT_DATA) {
                addDataPacket(q.u.data.access, q.address, q.u.data.size, q.u.data.value, q.u.data.uncorrelated);
            } else if (q.type == TS_PKT_PID) {
                addPidPacket(q.u.pid.tid, q.u.pid.aid, true, false);
            } else if (q.type == TS_PKT_EVENT) {
                addEventPacket((int)q.u.event);
            } else if (q.type != TS_PKT_PREV_PID) {
                if (reconstruct_gaps) reconstruct_prev_inst();
                TS_Packet copy = q;
                appendPacket(&copy);
            }
        }
        if (i >= count || !skip) continue;

        // Cut the next gap out of the input.
        const int gap_start = i;
        int skipped = 0;
        for (; i < count; i++) {
            const TS_Packet& q = packets[i];
            if (q.type == TS_PKT_EVENT && q.u.event < TRACE_EVENT_TABLE_SIZE &&
                (events[q.u.event].exception || events[q.u.event].discontinuity != 0))
                break;
            if (q.type == TS_PKT_INST) {
                if (skipped == gap) break;
                skipped++;
            }
        }
        if (i >= count || packets[i].type != TS_PKT_INST || skipped == 0) continue;
        const TS_Packet& target = packets[i];

        validation_gap++;
        // The instruction before the gap is still awaiting reconstruction:
        // reconstructGap takes it over (and clears the slot). Processing it
        // here as well would apply it to the model twice.
        const u64 first_new = nextPacketNumber(packet_ring);
        const bool ok = reconstructGap(target.address, target.u.instr.executed);

        // Compare what was rebuilt with what was cut out.
        const u64 end = nextPacketNumber(packet_ring);
        char a[32], b[32];
        if (!ok) {
            gen_message("Seed 0x%x, Gap %d: Instruction at 0x%s not reconstructed.\n", validation_seed, validation_gap,
                        gen_str64(a, packets[gap_start].address, 'x'));
            continue;
        }
        if (end == first_new) {
            gen_message("Seed 0x%x, Gap %d: reconstruction did nothing.\n", validation_seed, validation_gap);
            continue;
        }
        int mismatches = 0;
        int in = gap_start;
        bool reported = false;
        // A gap rebuilt on another path than the one cut out, or short of it,
        // was not reconstructed, whatever the search believed.
        auto notRebuilt = [this]() {
            gaps_reconstructed--;
            gaps_failed++;
        };
        for (u64 n = first_new; n < end && !reported; n++) {
            const TS_Packet* r = packet_ring->packetByNumber(n);
            if (!r) break;
            if (r->type == TS_PKT_EVENT && r->u.event == (u32)kEventFifoOverflow) {
                gen_message("Seed 0x%x, Gap %d: Instruction at 0x%s not reconstructed.\n", validation_seed,
                            validation_gap, gen_str64(a, packets[gap_start].address, 'x'));
                reported = true;
                break;
            }
            if (r->type != TS_PKT_INST && r->type != TS_PKT_DATA) continue;
            while (in < i && packets[in].type != TS_PKT_INST && packets[in].type != TS_PKT_DATA) in++;
            if (in >= i) {
                gen_message("Seed 0x%x, Gap %d: extra packets reconstructed.\n", validation_seed, validation_gap);
                reported = true;
                break;
            }
            const TS_Packet& t = packets[in];
            if (r->type == TS_PKT_INST) {
                if (t.type != TS_PKT_INST) {
                    gen_message("Seed 0x%x, Gap %d: Instruction at 0x%s skipped by reconstruction.\n", validation_seed,
                                validation_gap, gen_str64(a, t.address, 'x'));
                    reported = true;
                    break;
                }
                if (r->address != t.address) {
                    if (t.address == init_data.dotsyscall_addr) {
                        in++;
                        n--;
                        continue;
                    }
                    gen_message("Seed 0x%x, Gap %d: PC Mismatch.\nReconstructed 0x%s , should have been 0x%s\n",
                                validation_seed, validation_gap, gen_str64(a, r->address, 'x'),
                                gen_str64(b, t.address, 'x'));
                    notRebuilt();
                    reported = true;
                    break;
                }
                if (r->u.instr.is16bit != t.u.instr.is16bit) {
                    gen_message("Seed 0x%x, Gap %d: Opcode length mismatch.\nPC = 0x%s, reconstructed %d, should have "
                                "been %d\n",
                                validation_seed, validation_gap, gen_str64(a, r->address, 'x'), r->u.instr.is16bit,
                                t.u.instr.is16bit);
                    reported = true;
                    break;
                }
                if (r->u.instr.executed != t.u.instr.executed) mismatches++;
            } else {
                if (t.type != TS_PKT_DATA) {
                    gen_message("Seed 0x%x, Gap %d: extra packets reconstructed.\n", validation_seed, validation_gap);
                    reported = true;
                    break;
                }
                if (r->address != t.address) {
                    gen_message("Seed 0x%x, Gap %d: Data addr Mismatch.\nReconstructed 0x%s, should have been 0x%s\n",
                                validation_seed, validation_gap, gen_str64(a, r->address, 'x'),
                                gen_str64(b, t.address, 'x'));
                    reported = true;
                    break;
                }
                // A value the reconstruction marks unknown is not a claim.
                if (!(r->u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) && !dataValuesMatch(r, &t, (r->address & 4) != 0)) {
                    gen_message("Seed 0x%x, Gap %d: Data value Mismatch.\nReconstructed 0x%s, should have been 0x%s\n",
                                validation_seed, validation_gap, gen_str64(a, r->u.data.value, 'x'),
                                gen_str64(b, t.u.data.value, 'x'));
                    reported = true;
                    break;
                }
            }
            in++;
        }
        if (!reported) {
            while (in < i && packets[in].type != TS_PKT_INST) in++;
            if (in < i) {
                gen_message("Seed 0x%x, Gap %d: Instruction at 0x%s not reconstructed.\n", validation_seed,
                            validation_gap, gen_str64(a, packets[in].address, 'x'));
                notRebuilt();
            }
        }
        if (mismatches) gen_message("Seed 0x%x, Gap %d: %d Execution mismatches.\n", validation_seed, validation_gap,
                                    mismatches);
    }
}
