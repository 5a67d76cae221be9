// TracePluginETM4: program-flow reconstruction. Atoms and exceptions that
// reach the head of the instruction queue are turned into executed
// instructions by walking the traced program's code from the current
// position up to the next P0 instruction (replayed from the
// decoded-instruction cache after its first decode), with the return stack,
// the sleep (WFI) and exception inference around trace-off periods and the
// naming of exceptions.
#include <cstring>

#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_flow_internal.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/ostrace/os_trace_helper.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"

GSWITCH_DECLARE(ETM4UnconditionalNToNextAddressError, 0);

namespace {

constexpr u32 MIN_FREE_ROOM = 256;
constexpr u32 WFI_SEARCH_LIMIT = 500;
// Direct branches the walk towards one exception may follow before the
// code is taken to contradict the trace (a loop that never reaches the
// exception address would otherwise be output without end).
constexpr u32 EXCEPTION_WALK_BRANCH_LIMIT = 4096;

constexpr u8 FLOW_SYNC = ETM4_SYNC_ASYNC | ETM4_SYNC_ADDRESS | ETM4_SYNC_CONTEXT | ETM4_SYNC_OS_CONTEXT;

// Host event numbers.
enum : int {
    EV_TRACE_DISABLED = 1,
    EV_DEBUG_MODE = 3,
    EV_RESET = 4,
    EV_UNDEFINED = 5,
    EV_SOFTWARE_INTERRUPT = 6,
    EV_UNKNOWN_EXCEPTION = 9,
    EV_IRQ = 10,
    EV_FIQ = 11,
    EV_HARD_FAULT = 54,
    EV_BUS_FAULT = 55,
    EV_DEBUG_MONITOR = 56,
    EV_NMI = 57,
    EV_USAGE_FAULT = 58,
    EV_MEMMANAGE = 59,
    EV_SVC = 60,
    EV_PENDSV = 61,
    EV_SYSTICK = 62,
    EV_SLEEP = 70,
};

// Indexes of the exception events the decoder registers.
enum { EXC_SYSTEM_ERROR, EXC_INSTRUCTION_FAULT, EXC_DATA_FAULT, EXC_INSTRUCTION_DEBUG, EXC_DATA_DEBUG, EXC_ALIGNMENT };

constexpr u64 SYSTEM_TASK = 0xFFFFFFFEull;

// Internal result of one output step of a walk.
enum StepResult { STEP_OK = 0, STEP_WAIT = 1, STEP_STOP = 3, STEP_FULL = 4 };

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces of the walks

namespace {

bool task_tracking(const TracePluginETM4* p) { return p->plugin_info.has_tids || p->init_data.has_address_spaces; }

bool stops_on_missing_opcode(const TracePluginETM4* p) {
    return p->abort_on_opcode_failure || p->read_target_opcodes;
}

// Unreadable code: the decode stops when the host wants the opcode,
// otherwise the address is lost until the next address element.
int lost_code(TracePluginETM4* p) {
    if (p->opcode_error && stops_on_missing_opcode(p)) return 2;
    p->inst_state->tracestate = u8((p->inst_state->tracestate & ~ETM4_SYNC_ADDRESS) | ETM4_SYNC_REESTABLISH_ADDRESS);
    p->opcode_error = 0;
    return 0;
}

// The executed flag of an instruction from the conditional state: 0
// decided, 1 wait for a conditional result, 3 stop draining.
int conditional_check(TracePluginETM4* p, const ETM4DecodedInst* r, const ETM4Element* element, bool* executed) {
    *executed = true;
    if (!r->traced_conditional) return 0;
    bool passed = true;
    if (p->check_condition(r->cond_code, &passed) == 0) {
        *executed = passed;
        return 0;
    }
    if (!p->flush_in_progress) {
        p->inst_state->mark_waiting_type(ETM4_EL_COND_RESULT);
        return 1;
    }
    if (p->cur_info != nullptr && p->cur_info->target_state.stop_halted) {
        p->reportMessage(ETM4_MSG_ERROR, "Outputting conditional instruction without conditional info iser=%I64d",
                         element != nullptr ? element->serial : u64(0));
        return 0;
    }
    return 3;
}

bool fully_synced(const TracePluginETM4* p) { return etm4_fully_synced(p->inst_state->tracestate); }

// Output of one instruction of an atom's walk that is not its P0
// instruction.
StepResult output_step(TracePluginETM4* p, const ETM4DecodedInst* r, ETM4Element* atom, bool sleep_check, int* n) {
    bool executed = true;
    const int c = conditional_check(p, r, atom, &executed);
    if (c != 0) return static_cast<StepResult>(c);
    p->output_instruction(p->cur_pc, p->cur_is, r, executed, atom->timestamp);
    if (sleep_check && p->wfi_adjust_enabled && is_wfi(r->opcode, p->cur_is) && fully_synced(p))
        p->addEventPacket(EV_SLEEP);
    p->cur_pc += r->size;
    ++*n;
    if (TracePluginReformatter::outputRoom(p) < MIN_FREE_ROOM) return STEP_FULL;
    return STEP_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// One Inst packet

void TracePluginETM4::output_instruction(u64 address, u32 is, const ETM4DecodedInst* r, bool executed, u64 timestamp) {
    ETM4InstructionState* s = inst_state;
    if (cond_trace != 0 && r->sets_flags) clear_condition_flags(address, nullptr);
    // IT blocks are followed also without conditional trace: a branch
    // inside one is conditional and may be traced as not taken. Outside
    // any block (nearly every instruction) there is nothing to advance.
    if (!s->it_valid || s->get_it_state() != 0) advance_it_state();
    if (trace_disabled_if_not_wfi) {
        if (can_output_disabled != 0) {
            addEventPacket(EV_TRACE_DISABLED);
            can_output_disabled = 0;
        }
        trace_disabled_if_not_wfi = 0;
    }
    const bool thumb = is == ETM4_IS_THUMB;
    if (!etm4_fully_synced(s->tracestate)) {
        // Synchronised but for the probe's absolute timestamp: the
        // instruction is known and dropped, which the end of the trace tells.
        if (etm4_fully_synced(u8(s->tracestate | ETM4_SYNC_ABSOLUTE_TIMESTAMP))) insts_before_absolute++;
        if (os_helper != nullptr) {
            TS_Packet inst;
            std::memset(&inst, 0, sizeof inst);
            inst.type = TS_PKT_INST;
            inst.address = address;
            inst.u.instr.opcode = r->opcode;
            inst.u.instr.is16bit = thumb ? 1 : 0;
            os_helper->instructionExecuted(&inst);
            if (os_helper->active && r->exception_return) os_helper->exceptionReturned();
        }
    } else {
        if (init_data.os == 0 && exception_level == 2) address |= 0xFFFFFF8000000000ULL;
        const u16 cycles = static_cast<u16>(s->cycle_count & 0xFFFF);
        // Also in direct-bytestream mode: the emission step tells the
        // operating-system helper and encodes the instruction.
        if (add_dotsyscall_packet)
            addInstPacket(init_data.dotsyscall_addr, dotsyscall_opcode, init_data.dotsyscall_inst_size, 1, 0, timestamp,
                          0);
        addInstPacket(address, r->opcode, thumb ? 2 : 4, executed ? 1 : 0, cycles, timestamp, 0);
        // Counted here, not from the packet buffer: a direct bytestream
        // keeps no packets there.
        inst_output_seen = 1;
        // A status change injected by the probe after this is no trace break.
        if (insts_since_break != UINT32_MAX) insts_since_break++;
    }
    add_dotsyscall_packet = 0;
    s->cycle_count = 0;
    can_output_disabled++;
}

// ---------------------------------------------------------------------------
// Atoms

int TracePluginETM4::output_atom(ETM4Element* atom) {
    ETM4InstructionState* s = inst_state;
    if ((s->tracestate & FLOW_SYNC) != FLOW_SYNC) {
        if (s->tracestate & ETM4_SYNC_ADDRESS) s->tracestate |= ETM4_SYNC_REESTABLISH_ADDRESS;
        s->tracestate &= u8(~ETM4_SYNC_ADDRESS);
        return 0;
    }
    const u8 initial_executed = atom->atom.executed;
    if (check_for_disabled_at_halt) {
        check_for_disabled_at_halt = 0;
        if (cur_pc != check_for_disabled_at_halt_pc) {
            debugLog("Started at %I64x but first inst at %I64x", check_for_disabled_at_halt_pc, cur_pc);
            addEventPacket(EV_TRACE_DISABLED);
        }
    }
    const bool sleep_check = trace_disabled_if_not_wfi && find_wfi(false, 0) != 0;

    // Walk to the next P0 instruction.
    ETM4InstCache* cache = inst_cache.get();
    // A run is cached under the one AddressSpace its code was read in.
    if (os_helper != nullptr) os_helper->selectCodeAddressSpace(cur_pc);
    u64 aid = curr_aid;
    int n = 0;
    ETM4DecodedInst p0{};
    bool have_p0 = false;

    // A run is keyed on its instruction set as on its address space: the
    // same address entered in another instruction set is other code.
    const u32 start = cache->lookup(cur_pc, cur_is, aid);
    if (start != 0) {
        const u64 run_start = cur_pc;
        const u32 run_is = cur_is;
        cache_hits++;
        u32 slot = start;
        for (;;) {
            ETM4InstCacheSlot& cs = cache->slots[slot];
            // Every slot, the run's first among them, holds the instruction
            // at cur_pc in the instruction set being walked.
            if (cs.address != cur_pc || cs.is != cur_is || (slot != start && cs.valid)) {
                // A later part of the run was overwritten: decode the rest.
                cache->forget(run_start, run_is);
                break;
            }
            if (os_helper != nullptr) {
                os_helper->selectCodeAddressSpace(cur_pc);
                if (curr_aid != aid) {
                    // The code here now lies in another AddressSpace.
                    cache->forget(run_start, run_is);
                    aid = curr_aid;
                    break;
                }
            }
            ETM4DecodedInst* r = &cs.inst;
            annotate_conditional(cur_pc, cur_is, r);
            if (r->kind != ETM4_INST_PLAIN) {
                p0 = *r;
                have_p0 = true;
                break;
            }
            const StepResult res = output_step(this, r, atom, sleep_check, &n);
            if (res == STEP_FULL) {
                cache->forget(run_start, run_is);
                debugLog("Atom output %d instructions, filled packet buffer", n);
                return 1;
            }
            if (res != STEP_OK) return res;
            slot = ETM4InstCache::following(slot);
            if (slot == cache->next_slot) {  // the run was never finished
                cache->forget(run_start, run_is);
                break;
            }
        }
    }
    if (!have_p0) {
        const u64 run_start = cur_pc;
        const u32 run_is = cur_is;
        u32 run_slot = 0;
        bool caching = true;
        for (;;) {
            ETM4DecodedInst* r = get_instruction(cur_pc, cur_is, true);
            if (r == nullptr) {
                if (run_slot != 0) cache->forget(run_start, run_is);
                return lost_code(this);
            }
            if (curr_aid != aid) {
                // The walk went on into code of another AddressSpace (past
                // the end of a task's range): the run is not cached.
                if (run_slot != 0) cache->forget(run_start, run_is);
                caching = false;
                aid = curr_aid;
            }
            annotate_conditional(cur_pc, cur_is, r);
            if (caching) {
                if (run_slot == 0)
                    run_slot = cache->start_run(aid, cur_pc, cur_is, *r);
                else if (!cache->append(run_slot, run_start, cur_pc, cur_is, *r))
                    caching = false;
            }
            if (r->kind != ETM4_INST_PLAIN) {
                p0 = *r;
                have_p0 = true;
                break;
            }
            const StepResult res = output_step(this, r, atom, sleep_check, &n);
            if (res != STEP_OK) {
                cache->forget(run_start, run_is);
                if (res == STEP_FULL) {
                    debugLog("Atom output %d instructions, filled packet buffer", n);
                    return 1;
                }
                return res;
            }
        }
    }

    // The P0 instruction.
    const ETM4DecodedInst* P = &p0;
    if (P->traced_conditional && P->kind == ETM4_INST_DATA && !atom->atom.condition_done) {
        bool executed = true;
        const int c = conditional_check(this, P, atom, &executed);
        if (c != 0) return c;
        atom->atom.executed = executed ? 1 : 0;
        atom->atom.condition_done = 1;
    }
    const bool executed = atom->atom.executed != 0;
    if (etm4_flow_atom_data(this, atom, P, executed, flush_in_progress != 0) != 0) return 1;

    if (armv7m && GSWITCH(ETM4M7PexaTraceSupport) && P->size == 4 && P->kind == ETM4_INST_INDIRECT &&
        (P->opcode & 0x0E108000) == 0x08108000) {
        const ETM4Element* next = s->find_next(atom, etm4_is_p0_element);
        if (next != nullptr && next->type == ETM4_EL_EXCEPTION && next->exc.address == cur_pc + 4) {
            debugLog("E Atom (ikey=%d, iser=%I64d, mispredict_count=%d) resulted in %d instructions, then was "
                     "interrupted",
                     static_cast<int>(atom->inst_key), atom->serial, static_cast<int>(atom->atom.mispredict_count), n);
            return 0;
        }
    }

    output_instruction(cur_pc, cur_is, P, executed, atom->timestamp);
    if (GEN_XSWITCH(XSW_ETM4TraceToFile)) dumpAtom(executed);
    etm4_flow_emit_pending_data(this, atom);
    if (P->kind == ETM4_INST_DATA && !initial_executed)
        reportMessage(ETM4_MSG_ERROR, "N Atom for data transfer at 0x%I64x", cur_pc);

    const u64 p_address = cur_pc;
    const u32 is_before = cur_is;
    if (!executed && !atom->atom.condition_done) {
        cur_pc += P->size;
        if (P->kind != ETM4_INST_BARRIER && !P->conditional &&
            (GSWITCH(ETM4UnconditionalNToNextAddressError) || P->target != cur_pc)) {
            pending_unconditional_branch_n_err = 1;
            pending_unconditional_branch_n_pc = p_address;
        }
        debugLog("N Atom (ikey=%d, iser=%I64d, mispredict_count=%d) resulted in %d instructions",
                 static_cast<int>(atom->inst_key), atom->serial, static_cast<int>(atom->atom.mispredict_count), n + 1);
    } else {
        if (P->kind == ETM4_INST_INDIRECT) {
            // The target is not in the code (a BLR's no more than a RET's):
            // it comes with the next address element or, at the next P0
            // element, from the return stack.
            pop_stack_on_next_p0 = 1;
        } else {
            cur_pc = P->target;
            cur_is = P->target_is;
        }
        if (P->exception_return) exception_return_seen = 1;
        if (init_data.os == 0 && task_tracking(this)) {
            if (P->exception_return) {
                if (cur_pc < return_to_kernel_start || cur_pc >= return_to_kernel_end) emit_pid(true);
            } else if (os_helper == nullptr && curr_aid == 0) {
                switchToSchedulerIfInRange(cur_pc);
            }
        }
        debugLog("E Atom (ikey=%d, iser=%I64d, mispredict_count=%d) resulted in %d instructions",
                 static_cast<int>(atom->inst_key), atom->serial, static_cast<int>(atom->atom.mispredict_count), n + 1);
    }
    if (P->transfer_count != 0 && executed) etm4_flow_explain_data(this, atom);
    if (atom->data_closed) s->start_data_overflow(atom->data_closed_by_overflow != 0);
    last_atom_was_mispredicted_to_n = (!executed && (atom->atom.mispredict_count & 1)) ? 1 : 0;
    // A call pushes its return address when it was really taken: an E that
    // survived its mispredictions (an even count), never an N.
    if (P->link && executed && (atom->atom.mispredict_count % 2) == 0) push_return_stack(p_address + P->size, is_before);
    return 0;
}

// ---------------------------------------------------------------------------
// Exceptions

int TracePluginETM4::output_exception(ETM4Element* ex) {
    ETM4InstructionState* s = inst_state;
    inferred_exception_done = 1;
    const u8 flags = s->tracestate;
    if ((flags & FLOW_SYNC) != FLOW_SYNC) {
        const u8 missing = FLOW_SYNC & u8(~flags);
        const bool only_os_context = missing == ETM4_SYNC_OS_CONTEXT;
        const bool only_address = (missing == ETM4_SYNC_ADDRESS || missing == (ETM4_SYNC_ADDRESS | ETM4_SYNC_OS_CONTEXT)) &&
                                  (flags & ETM4_SYNC_REESTABLISH_ADDRESS) && exception_level < 3 && !secure;
        if (only_os_context || only_address) output_exception_event(ex->exc.exception_type, false, 0);
        return 0;
    }
    const u64 target = ex->exc.address;
    if (GEN_XSWITCH(XSW_ETM4TraceToFile)) dumpException(target, ex->exc.exception_type);

    u64 preferred = 0;
    const TS_Packet* last = packet_ring != nullptr ? packet_ring->lastInst : nullptr;
    if (last != nullptr) preferred = last->address + ((last->u.instr.opcode >> 16) != 0 ? 4 : 2);

    if (trace_disabled_if_not_wfi) find_wfi(true, target);
    if (check_for_disabled_at_halt) {
        check_for_disabled_at_halt = 0;
        if (cur_pc != check_for_disabled_at_halt_pc) {
            debugLog("Started at %I64x but first inst at %I64x", check_for_disabled_at_halt_pc, cur_pc);
            addEventPacket(EV_TRACE_DISABLED);
        }
    }

    int n = 0;
    u32 branches = 0;
    while (cur_pc != target) {
        ETM4DecodedInst* got = get_instruction(cur_pc, cur_is, true);
        if (got == nullptr) {
            // The code before the exception cannot be read: the instructions
            // are lost, the exception itself is still known from the trace.
            if (lost_code(this) == 2) return 2;
            debugLog("Exception iser=%I64d (return address %I64x) after unreadable code at %I64x", ex->serial,
                     ex->exc.address, cur_pc);
            output_exception_event(ex->exc.exception_type, false, 0);
            exception_return_seen = 0;
            last_atom_was_mispredicted_to_n = 0;
            return 0;
        }
        annotate_conditional(cur_pc, cur_is, got);
        const ETM4DecodedInst r = *got;
        bool executed = true;
        const int c = conditional_check(this, &r, ex, &executed);
        if (c != 0) return c;
        preferred = cur_pc + r.size;
        if (r.kind == ETM4_INST_PLAIN || is_svc_hvc_smc(r.opcode, cur_is)) {
            output_instruction(cur_pc, cur_is, &r, executed, ex->timestamp);
            if (wfi_adjust_enabled && is_wfi(r.opcode, cur_is) && fully_synced(this)) addEventPacket(EV_SLEEP);
            if (is_hvc(r.opcode, cur_is) && init_data.os == 0) exception_level = 2;
            cur_pc += r.size;
            n++;
        } else if (r.kind == ETM4_INST_DIRECT && !r.conditional && ++branches <= EXCEPTION_WALK_BRANCH_LIMIT) {
            output_instruction(cur_pc, cur_is, &r, executed, ex->timestamp);
            cur_pc = r.target;
            cur_is = r.target_is;
            n++;
        } else if (r.kind == ETM4_INST_DIRECT && r.conditional) {
            reportMessage(ETM4_MSG_ERROR,
                          "Conditional Direct Branch encountered at 0x%llx while attempting to advance to exception "
                          "at 0x%llx",
                          static_cast<unsigned long long>(cur_pc), static_cast<unsigned long long>(target));
            cur_pc = target;
        } else {
            reportMessage(ETM4_MSG_ERROR,
                          "Unexpected instruction 0x%x encountered at 0x%llx while attempting to advance to "
                          "exception at 0x%llx",
                          r.opcode, static_cast<unsigned long long>(cur_pc), static_cast<unsigned long long>(target));
            cur_pc = target;
        }
        if (cur_pc != target && TracePluginReformatter::outputRoom(this) < MIN_FREE_ROOM) {
            debugLog("Exception iser=%I64d output %d instructions, filled packet buffer", ex->serial, n);
            return 1;
        }
    }
    debugLog("Exception iser=%I64d output %d instructions.", ex->serial, n);
    // Only Thumb code has an IT state to resume after the exception.
    const bool halted = output_exception_event(ex->exc.exception_type, cur_is == ETM4_IS_THUMB, preferred);
    if (halted) {
        can_output_disabled = 0;
        if (init_data.dotsyscall_addr != 0 && cur_pc == init_data.dotsyscall_addr) {
            add_dotsyscall_packet = 1;
            bool miss = false;
            dotsyscall_opcode = init_data.dotsyscall_inst_size == 2
                                    ? opcode_cache.peek16(init_data.dotsyscall_addr, &miss)
                                    : opcode_cache.peek32(init_data.dotsyscall_addr, &miss);
        } else {
            check_for_disabled_at_halt = 1;
            check_for_disabled_at_halt_pc = cur_pc;
        }
    } else {
        exception_return_seen = 0;
    }
    last_atom_was_mispredicted_to_n = 0;
    return 0;
}

bool TracePluginETM4::output_exception_event(u16 type, bool save_it, u64 preferred_return) {
    if (armv7m) {
        if (type == 24) {
            addEventPacket(EV_DEBUG_MODE);
            return true;
        }
        if (save_it) inst_state->save_it_state(preferred_return);
        switch (type) {
        case 1: addEventPacket(EV_RESET); break;
        case 2: addEventPacket(EV_NMI); break;
        case 3: addEventPacket(EV_HARD_FAULT); break;
        case 4: addEventPacket(EV_MEMMANAGE); break;
        case 5: addEventPacket(EV_BUS_FAULT); break;
        case 6: addEventPacket(EV_USAGE_FAULT); break;
        case 11: addEventPacket(EV_SVC); break;
        case 12: addEventPacket(EV_DEBUG_MONITOR); break;
        case 14: addEventPacket(EV_PENDSV); break;
        case 15: addEventPacket(EV_SYSTICK); break;
        case 25:
        case 26: break;
        default:
            if (type >= 16 && type <= 23) {
                addEventPacket(EV_IRQ);
                addTextPackets("IRQ%d", type - 16);
            } else if (type >= 32 && type <= 47) {
                addEventPacket(EV_UNKNOWN_EXCEPTION);
                addTextPackets("Implementation Defined Exception 0x%x", type);
            } else if (type >= 520 && type <= 1007) {
                addEventPacket(EV_UNKNOWN_EXCEPTION);
                addTextPackets("IRQ%d", type - 512);
            } else {
                reportMessage(ETM4_MSG_ERROR, "Unknown Exception encoding 0x%x", type);
            }
            break;
        }
    } else if (armv7ar || armv8a || armv8r) {
        if (save_it && type != 1) inst_state->save_it_state(preferred_return);
        switch (type) {
        case 0: addEventPacket(EV_RESET); break;
        case 1: addEventPacket(EV_DEBUG_MODE); return true;
        case 2: addEventPacket(EV_SOFTWARE_INTERRUPT); break;
        case 3: addEventPacket(EV_UNDEFINED); break;
        case 4: addEventPacket(ev_exception[EXC_SYSTEM_ERROR]); break;
        case 6: addEventPacket(ev_exception[EXC_INSTRUCTION_DEBUG]); break;
        case 7: addEventPacket(ev_exception[EXC_DATA_DEBUG]); break;
        case 10: addEventPacket(ev_exception[EXC_ALIGNMENT]); break;
        case 11: addEventPacket(ev_exception[EXC_INSTRUCTION_FAULT]); break;
        case 12: addEventPacket(ev_exception[EXC_DATA_FAULT]); break;
        case 14: addEventPacket(EV_IRQ); break;
        case 15: addEventPacket(EV_FIQ); break;
        case 16: addEventPacket(ev_replay_prediction); break;
        case 17: addEventPacket(ev_replay_ecc); break;
        default:
            if (type >= 18 && type <= 23) {
                addEventPacket(EV_UNKNOWN_EXCEPTION);
                addTextPackets("Implementation Defined Exception 0x%x", type);
            } else {
                reportMessage(ETM4_MSG_ERROR, "Unknown exception type 0x%x", type);
            }
            break;
        }
    } else {
        reportMessage(ETM4_MSG_ERROR, "Unknown processor type. Can't decode exception type 0x%x", type);
    }
    if (task_tracking(this) && os_helper == nullptr) addPidPacket(SYSTEM_TASK, 0, true, false);
    return false;
}

void TracePluginETM4::emit_inferred_exception(u64 address) {
    if (aarch64) return;
    switch (address - exc_vector_start) {
    case 0x04: addEventPacket(EV_UNDEFINED); break;
    case 0x08: addEventPacket(EV_SVC); break;
    case 0x0C: addEventPacket(ev_exception[EXC_INSTRUCTION_FAULT]); break;
    case 0x10: addEventPacket(ev_exception[EXC_DATA_FAULT]); break;
    case 0x18: addEventPacket(EV_IRQ); break;
    case 0x1C: addEventPacket(EV_FIQ); break;
    default: reportMessage(ETM4_MSG_ERROR, "Unexpected address in emit_inferred_exception()"); break;
    }
}

// ---------------------------------------------------------------------------
// Sleep inference

u64 TracePluginETM4::find_wfi(bool follow_branches, u64 stop_address) {
    u64 pc = cur_pc;
    u32 is = cur_is;
    for (u32 i = 0; i < WFI_SEARCH_LIMIT; i++) {
        if (follow_branches && pc == stop_address) return 0;
        const ETM4DecodedInst* r = get_instruction(pc, is, false);
        if (r == nullptr) return 0;
        if (is_wfi(r->opcode, is)) {
            trace_disabled_if_not_wfi = 0;
            return pc;
        }
        if (r->kind != ETM4_INST_PLAIN && !is_svc_hvc_smc(r->opcode, is)) {
            if (!follow_branches || r->kind != ETM4_INST_DIRECT) return 0;
            pc = r->target;
            is = r->target_is;
        } else {
            pc += r->size;
        }
        if (follow_branches && pc == stop_address) return 0;
    }
    return 0;
}

void TracePluginETM4::output_to_wfi(u64 wfi_address, u32 limit, u64 timestamp) {
    for (u32 counter = 0; counter <= limit; counter += 2) {
        if (TracePluginReformatter::outputRoom(this) < MIN_FREE_ROOM) return;
        ETM4DecodedInst* got = get_instruction(cur_pc, cur_is, true);
        if (got == nullptr) {
            lost_code(this);
            return;
        }
        annotate_conditional(cur_pc, cur_is, got);
        const ETM4DecodedInst r = *got;
        output_instruction(cur_pc, cur_is, &r, true, timestamp);
        if (wfi_adjust_enabled && is_wfi(r.opcode, cur_is) && fully_synced(this)) addEventPacket(EV_SLEEP);
        const u64 at = cur_pc;
        cur_pc += r.size;
        if (at == wfi_address) return;
    }
}

// ---------------------------------------------------------------------------
// Return stack

void TracePluginETM4::push_return_stack(u64 address, u32 is) {
    if (!return_stack_on) return;
    stack_pcs[sp] = address;
    stack_iss[sp] = is;
    if (stacksize < ETM4_RETURN_STACK_SIZE) stacksize++;
    debugLog("Pushed 0x%llx (stack size %d)", static_cast<unsigned long long>(address), static_cast<int>(stacksize));
    sp = static_cast<u8>((sp + 1) % ETM4_RETURN_STACK_SIZE);
}

void TracePluginETM4::resolve_indirect_target() {
    if (return_stack_on) {
        const bool empty = stacksize == 0;
        pop_return_stack();  // reports an empty stack
        if (!empty) return;
    }
    pop_stack_on_next_p0 = 0;
    // The target stays unknown until the next address element: the P0
    // elements before it cannot be followed. One gap marks the loss.
    ETM4InstructionState* s = inst_state;
    if (s->tracestate & ETM4_SYNC_ADDRESS) {
        s->tracestate = u8((s->tracestate & ~ETM4_SYNC_ADDRESS) | ETM4_SYNC_REESTABLISH_ADDRESS);
        debugLog("Target of the indirect branch before %I64x unknown until the next address", cur_pc);
        addEventPacket(TRACE_EVENT_NOT_DECODED);
        can_output_disabled = 0;
    }
}

void TracePluginETM4::pop_return_stack() {
    if (!return_stack_on) return;
    pop_stack_on_next_p0 = 0;
    if (stacksize == 0) {
        reportMessage(ETM4_MSG_ERROR, "Attempting to pop the stack, but nothing is there.");
        return;
    }
    sp = static_cast<u8>((sp + ETM4_RETURN_STACK_SIZE - 1) % ETM4_RETURN_STACK_SIZE);
    cur_pc = stack_pcs[sp];
    cur_is = stack_iss[sp];
    stacksize--;
    stack_pcs[sp] = 0;
    debugLog("Popped 0x%llx, %d, (stack size %d)", static_cast<unsigned long long>(cur_pc), static_cast<int>(cur_is),
             static_cast<int>(stacksize));
}
