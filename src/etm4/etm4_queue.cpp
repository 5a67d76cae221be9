// TracePluginETM4: queue processing. Resolved elements are taken off the
// heads of the instruction and data queues, alternately so that data
// elements reach the correlation no later than the instructions that need
// them, and handed to their handlers: position and context updates,
// instruction output (program flow), events, task changes, wall-clock and
// data packets, and the conditional and data-synchronisation bookkeeping.
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_queue_data.h"
#include "etm4/etm4_switches.h"
#include "host/ostrace/os_trace_helper.h"
#include "host/decode/packet_buffer.h"
#include "host/decode/ts_packet.h"

// All three switches are read through GSWITCH while elements are handled. The first two default
// on: at each trace-on, WFI candidates are recorded in handle_trace_on, and the first address
// after it may get an inferred exception in handle_address. The third defaults off: emit_pid then
// refuses OS context when configuration found no context-ID format.
GSWITCH_DECLARE(ETM4InsertWFIAfterTraceOn, 1);
GSWITCH_DECLARE(ETM4InsertExceptionAfterTraceOn, 1);
GSWITCH_DECLARE(KorvantisTraceWithoutLibCoreLog, 0);

namespace {

// Output room (packets, or bytes in direct-bytestream mode) below which
// nothing more is drained: one element's output must never overflow.
constexpr u32 MIN_FREE_ROOM = 256;
// A queue this close to its capacity while timestamps are held back stops
// the decode.
constexpr u32 TIMESTAMP_HOLD_MARGIN = 100;
// Instructions the WFI output after a trace-on may emit (counter steps of 2).
constexpr u32 WFI_OUTPUT_LIMIT = 10;

// Host event numbers.
enum : int {
    EV_TRIGGER = 0,
    EV_TRACE_DISABLED = 1,
    EV_FIFO_OVERFLOW = 2,
    EV_UNKNOWN_ADDRESS_SPACE = 32,
    EV_RETURN_FROM_EXCEPTION = 65,
};

// Task values for addPidPacket. TASK_UNKNOWN is used for contexts at a non-zero exception level
// whose task cannot be found, and for a first context that is not reported by flow. TASK_SYSTEM is
// used for context ID 0xFFFFFFFF and for an application address space seen at a non-zero level.
constexpr u64 TASK_UNKNOWN = 0xFFFFFFFFull;
constexpr u64 TASK_SYSTEM = 0xFFFFFFFEull;

// Context-ID formats found by configuration (kernel trace support level).
constexpr u32 KERNEL_TRACE_NONE = 0;
// Only these two formats are decoded by emit_pid. Any other non-zero value clears OS-context sync
// and says so in the trace.
constexpr u32 KERNEL_TRACE_V1 = 1;
constexpr u32 KERNEL_TRACE_V2 = 2;

// Korvantis is operating system 0 of the initialisation record.
bool korvantis(const TracePluginETM4* p) { return p->init_data.os == 0; }
// Gates both the scheduler check in handle_address and every part of emit_pid.
bool task_tracking(const TracePluginETM4* p) { return p->plugin_info.has_tids || p->init_data.has_address_spaces; }

// Waiting masks hold one bit per element type. Type 5 is bit 0x20, so a type must be below 32 for
// the shift to be defined. Once an element of a type is handled, neither stream waits on that type
// any longer. process_queues then drains a queue that it skipped while its mask was non-zero.
void clear_wait_bit(TracePluginETM4* p, u8 type) {
    const u32 bit = 1u << type;
    if (p->inst_state != nullptr) p->inst_state->waiting_type_mask &= ~bit;
    if (p->data_state != nullptr) p->data_state->waiting_type_mask &= ~bit;
}

bool near_capacity(const ETM4StreamState* s) {
    if (s == nullptr || s->capacity == 0) return false;
    // True when fewer than 100 free slots remain. A capacity of 100 or less always counts as near,
    // which also keeps capacity - 100 from wrapping. Example: capacity 1000 is near from count
    // 900. A null state or a zero capacity is never near.
    return s->capacity <= TIMESTAMP_HOLD_MARGIN || s->count >= s->capacity - TIMESTAMP_HOLD_MARGIN;
}

// ---------------------------------------------------------------------------
// Handlers of the instruction side

void handle_address(TracePluginETM4* p, ETM4Element* e) {
    ETM4InstructionState* s = p->inst_state;
    const u64 address = e->addr.address;
    if (GEN_XSWITCH(XSW_ETM4TraceToFile)) p->dumpBranchAddress(address);
    // After an atom was taken as a mispredicted N, the address belongs to the wrong path. It is
    // dropped whole: the pending pop, the WFI candidates and the position all stay as they were.
    if (p->last_atom_was_mispredicted_to_n) {
        p->debugLog("Address: %016I64x ignored due to misprediction", address);
        return;
    }
    // An address before the next P0 element replaces a pending pop.
    p->pop_stack_on_next_p0 = 0;

    // Code that ran up to a WFI before trace went off: output it before the
    // new address takes over.
    if (p->instruction_seen && p->wfi_candidate[0] != 0 && p->wfi_candidate[0] != address) {
        // find_wfi walks from cur_pc, so each candidate is put there in turn, and cur_pc is put
        // back after the output.
        const u64 saved_pc = p->cur_pc;
        p->cur_pc = p->wfi_candidate[0];
        u64 wfi = p->find_wfi(false, 0);
        if (wfi != 0) {
            p->output_to_wfi(wfi, WFI_OUTPUT_LIMIT, e->timestamp);
        } else if (p->wfi_candidate[1] != 0 && p->wfi_candidate[1] != address) {
            p->cur_pc = p->wfi_candidate[1];
            wfi = p->find_wfi(false, 0);
            if (wfi != 0) p->output_to_wfi(wfi, WFI_OUTPUT_LIMIT, e->timestamp);
        }
        p->cur_pc = saved_pc;
    }
    // Candidates are cleared after every address that is not ignored. Only the first such address
    // after a trace-on can output code up to a WFI.
    p->wfi_candidate[0] = p->wfi_candidate[1] = 0;

    // The bounds are exclusive, and the instruction set must not be 2. Example: with the range
    // 0x1000 to 0x1800, address 0x1400 emits one exception but 0x1000 does not.
    // inferred_exception_done keeps it to one per trace-on.
    if (GSWITCH(ETM4InsertExceptionAfterTraceOn) && !p->inferred_exception_done && address > p->exc_vector_start &&
        address < p->exc_vector_end && e->addr.is != 2) {
        p->emit_inferred_exception(address);
        p->inferred_exception_done = 1;
    }

    // The element's flags are ORed in. REESTABLISH_ADDRESS is outside the full-sync mask 0xDF, so
    // it is turned into ADDRESS here for etm4_fully_synced to see it.
    s->tracestate = u8(s->tracestate | e->addr.flags);
    if (s->tracestate & ETM4_SYNC_REESTABLISH_ADDRESS) s->tracestate |= ETM4_SYNC_ADDRESS;
    p->cur_pc = address;
    p->cur_is = e->addr.is;
    p->debugLog("Address: %016I64x", address);

    if (task_tracking(p) && p->curr_aid == 0) p->switchToSchedulerIfInRange(p->cur_pc);
    // The OS helper is given the address with a timestamp, so it is told only once both address
    // and timestamp sync hold.
    if (p->os_helper != nullptr && (s->tracestate & (ETM4_SYNC_ADDRESS | ETM4_SYNC_TIMESTAMP)) ==
                                       (ETM4_SYNC_ADDRESS | ETM4_SYNC_TIMESTAMP))
        p->os_helper->addressSync(p->cur_pc, e->timestamp);
}

void handle_context(TracePluginETM4* p, ETM4Element* e) {
    ETM4InstructionState* s = p->inst_state;
    const u8 info = e->ctx.info_byte;
    // Info byte: bits 0-1 are the exception level; bit 5 clear means secure; bit 7 carries a
    // context ID; bit 6 carries a VMID. Example: 0x81 gives EL1, secure, with a new context ID.
    const u8 level = info & 3;
    const u8 secure = (info & 0x20) == 0 ? 1 : 0;
    const bool context_was_clear = (s->tracestate & ETM4_SYNC_CONTEXT) == 0;
    const u32 previous_id = p->context_id;
    if (info & 0x80) {
        p->context_id = e->ctx.context_id;
        s->tracestate |= ETM4_SYNC_CONTEXT;
    }
    if (info & 0x40) p->vmid = e->ctx.vmid;

    // The task is reported again when the level or security state moved, on the first context,
    // while OS context is unsynced, or when EL0 got a different context ID. An EL1 context-ID
    // change alone does not count.
    const bool changed = level != p->exception_level || secure != p->secure || context_was_clear ||
                         (s->tracestate & ETM4_SYNC_OS_CONTEXT) == 0 || (level == 0 && p->context_id != previous_id);
    p->exception_level = level;
    p->secure = secure;
    if (korvantis(p) && changed) p->emit_pid(false);

    // On targets other than OS 0, the raw context ID goes to the OS helper on every synced
    // context. Its time is 0 until timestamps are synced.
    if ((s->tracestate & ETM4_SYNC_CONTEXT) && p->os_helper != nullptr && !korvantis(p))
        p->os_helper->contextIdChanged(p->context_id, (s->tracestate & ETM4_SYNC_TIMESTAMP) ? e->timestamp : 0);
}

void handle_event(TracePluginETM4* p, ETM4Element* e) {
    // Bits 0-3 select the four event resources. Example: event 0x5 outputs the codes of resources
    // 0 and 2. Bit 0 also adds one trigger, the first time only, when trigger_is_event0 is set;
    // nothing here clears triggered.
    for (u32 n = 0; n < 4; n++) {
        if (!(e->event.event & (1u << n))) continue;
        if (n == 0 && !p->triggered && p->trigger_is_event0) {
            p->addEventPacket(EV_TRIGGER);
            p->triggered = 1;
        }
        p->addEventPacket(p->event_resource_codes[n]);
    }
}

void handle_trace_on(TracePluginETM4* p) {
    if (GEN_XSWITCH(XSW_ETM4TraceOnOutputsTraceDisabled)) p->trace_disabled_if_not_wfi = 1;
    if (GSWITCH(ETM4InsertWFIAfterTraceOn)) {
        // The slot before sp, wrapping, is the most recent return-stack entry. Example: sp 0 reads
        // slot 14.
        p->wfi_candidate[0] = p->cur_pc;
        if (p->pop_stack_on_next_p0 && p->stacksize != 0)
            p->wfi_candidate[1] = p->stack_pcs[(p->sp + ETM4_RETURN_STACK_SIZE - 1) % ETM4_RETURN_STACK_SIZE];
    }
    p->saved_aid = p->curr_aid;
    // State of the traced stretch before the gap is reset. That is the pending N-atom error, the
    // misprediction, the inferred-exception flag and the unsupported-state warnings.
    p->pending_unconditional_branch_n_err = 0;
    p->last_atom_was_mispredicted_to_n = 0;
    p->inferred_exception_done = 0;
    p->warn_el3_trace = p->warn_vm_trace = p->warn_secure_trace = 0;
}

void debug_data_sync(TracePluginETM4* p, ETM4Element* e, bool inst_side) {
    p->debugLog("%s Data Sync %d.%d tb=%llx ta=%llx %sser=%I64d done", inst_side ? "Inst" : "Data",
                int(e->dsync.number), int(e->dsync.count), (unsigned long long)e->dsync.timestamp_before,
                (unsigned long long)e->dsync.timestamp_after, inst_side ? "i" : "d", e->serial);
}

void handle_inst_data_sync(TracePluginETM4* p, ETM4Element* e) {
    ETM4InstructionState* s = p->inst_state;
    // first_data_sync is expected to point at the data sync being handed out. A null pointer is
    // reported and stays null, so every later data sync reports it again.
    if (s->first_data_sync == nullptr) {
        p->reportMessage(ETM4_MSG_ERROR, "p.first_datasync is corrupted.");
    } else {
        if (s->first_data_sync != e) p->reportMessage(ETM4_MSG_ERROR, "p.first_datasync is incorrect.");
        // The element handed out is passed either way: the pointer moves to
        // the next data sync after it, so one stale pointer does not repeat
        // the report for every later data sync.
        s->first_data_sync =
            s->find_next(e, [](const ETM4Element* x) { return x->type == ETM4_EL_DATA_SYNC; });
    }
    debug_data_sync(p, e, true);
}

void handle_data_data_sync(TracePluginETM4* p, ETM4Element* e) {
    p->record_data_side_data_sync(e);
    debug_data_sync(p, e, false);
}

void handle_inst_overflow(TracePluginETM4* p) {
    // Trace was lost here whatever came before: even while the code
    // address is already lost, the gap must show.
    p->addEventPacket(EV_FIFO_OVERFLOW);
    // Cleared so that a later status change in handle_status does not add a Trace Disabled event
    // next to the overflow gap.
    p->can_output_disabled = 0;
    p->overflow_seen = 1;
    p->inst_state->reset_after_overflow();
}

void handle_data_overflow(TracePluginETM4* p) {
    // Either state may be absent here, unlike in handle_inst_overflow, so each is checked before
    // its data sync is closed.
    if (p->inst_state != nullptr) p->inst_state->close_data_sync(0);
    if (p->data_state != nullptr) p->data_state->close_data_sync(0);
    p->overflow_seen = 1;
}

// Pops the conditional queue up to and including the first entry of the
// element's type; returns the entries popped (0 when none matched).
u32 consume_conditional_queue(TracePluginETM4* p, ETM4Element* e, const char* what) {
    ETM4InstructionState* s = p->inst_state;
    u32 popped = 0;
    while (!s->conditional_queue.empty()) {
        ETM4Element* front = s->conditional_queue.front();
        s->pop_conditional_queue();
        popped++;
        if (front->type == e->type) {
            if (front->serial != e->serial)
                p->reportMessage(ETM4_MSG_ERROR, "%s iser=%I64d found while looking for iser=%I64d", what,
                                 front->serial, e->serial);
            return popped;
        }
    }
    p->reportMessage(ETM4_MSG_ERROR, "%s iser=%I64d not found in conditional queue", what, e->serial);
    return popped;
}

void handle_cond_flush(TracePluginETM4* p, ETM4Element* e) {
    const u32 popped = consume_conditional_queue(p, e, "Conditional flush");
    // A discarded flush still reaches here through drain_inst_queue and pops its entries, but only
    // a committed one clears the condition flags.
    if (e->spec_state == ETM4_SPEC_COMMITTED) p->clear_condition_flags(p->cur_pc, e);
    // The element itself is subtracted. When the queue was already empty, popped is 0 and -1 is
    // logged.
    p->debugLog("Flush iser=%I64d discarded %d C elements", e->serial, int(popped) - 1);
    p->inst_state->tracestate |= ETM4_SYNC_CONDITIONAL;
}

void handle_discard(TracePluginETM4* p, ETM4Element* e) {
    // With conditional trace off, the conditional queue is not touched. The pending
    // unconditional-branch N error is cleared either way.
    if (p->cond_trace != 0) {
        const u32 popped = consume_conditional_queue(p, e, "Discard");
        p->clear_condition_flags(p->cur_pc, e);
        p->inst_state->condition_unknown = 0;
        p->debugLog("Discard iser=%I64d discarded %d elements", e->serial, int(popped) - 1);
    }
    p->pending_unconditional_branch_n_err = 0;
}

void handle_injected_discontinuity(TracePluginETM4* p, ETM4Element* e) {
    // Repeated events are collapsed. The event is skipped when the last packet in the ring is
    // already the same event, unless the element allows duplicates. In direct-bytestream mode, or
    // without a ring, there is nothing to inspect and it is always added.
    if (!e->disc.allow_duplicate && !p->directBytestream() && p->packet_ring != nullptr) {
        const u32 n = p->packet_ring->packetCount();
        if (n != 0) {
            const TS_Packet* last = &p->packet_ring->packets()[n - 1];
            if (last->type == TS_PKT_EVENT && last->u.event == e->disc.tspe_event) return;
        }
    }
    p->addEventPacket(int(e->disc.tspe_event));
}

void handle_status(TracePluginETM4* p, ETM4Element* e) {
    const u32 stat = e->stat.stat;
    const u64 pc = e->stat.pc;
    p->debugLog("Stat changed to %d at %I64x", int(stat), pc);
    // Only acts with probe_flush_before_inject set. A stop at the current PC, or while the PC is
    // the syscall address, is ignored. Only status values 1, 3 and 4 go further.
    if (!p->probe_flush_before_inject || pc == p->cur_pc || p->cur_pc == p->init_data.dotsyscall_addr) return;
    if (stat != 1 && stat != 3 && stat != 4) return;
    // Before the chunk's start position is saved the previous chunk may
    // already have reported this stop.
    const bool before_start = p->plugin_info.can_decode_in_parallel && !p->shingle && !p->start_cookie_saved &&
                              !etm4_fully_synced(p->inst_state->tracestate) &&
                              !(p->cur_info != nullptr && p->cur_info->first_chunk);
    // Trace Disabled is added at most once until can_output_disabled is set again. The halt check
    // below is armed even when the event is skipped as before the start.
    if (!before_start && p->can_output_disabled != 0) {
        p->addEventPacket(EV_TRACE_DISABLED);
        p->can_output_disabled = 0;
    }
    p->check_for_disabled_at_halt = 1;
    p->check_for_disabled_at_halt_pc = pc;
}

void handle_simulated_step(TracePluginETM4* p, ETM4Element* e) {
    constexpr u8 needed = ETM4_SYNC_ASYNC | ETM4_SYNC_ADDRESS | ETM4_SYNC_CONTEXT | ETM4_SYNC_OS_CONTEXT;
    // Steps are output only once async, address, context and OS-context sync all hold. Otherwise
    // the step, and its data, are passed over.
    if ((p->inst_state->tracestate & needed) != needed) return;
    const u32 saved_count = p->can_output_disabled;
    const u64 address = e->step.address & ~u64{1};
    // Bit 0 of the step address selects instruction set 1 and is stripped. Example: 0x8001 gives
    // address 0x8000, set 1. An even address keeps the current set.
    const u32 is = (e->step.address & 1) ? 1 : p->cur_is;
    const ETM4DecodedInst* got = p->get_instruction(address, is, false);
    if (got == nullptr) {
        etm4_queue_drop_step_data(p, e);
        return;
    }
    // get_instruction's record is overwritten by its next call. A copy keeps this instruction
    // intact through output_instruction and the data attached after it.
    const ETM4DecodedInst inst = *got;
    p->output_instruction(address, is, &inst, true, e->timestamp);
    if (e->step.data != nullptr) etm4_queue_step_data(p, e, &inst);
    // A simulated step is not traced execution.
    p->can_output_disabled = saved_count;
    p->debugLog("Simulated step output");
}

// An element queued by an Exception packet's address packet waits with the
// exception it belongs to (the elements of that packet are consecutive, the
// exception last): a Cancel of the exception must still find it.
bool exception_of_part_speculative(ETM4InstructionState* s, ETM4Element* part) {
    ETM4Element* e = s->next_element(part);
    // At most ETM4_MAX_EXCEPTION_PARTS - 1 further elements are stepped over while they are
    // exception parts. The answer is true only if the element reached is an exception that is
    // still speculative.
    for (u32 n = 1; e != nullptr && e->exception_part && n < ETM4_MAX_EXCEPTION_PARTS; n++) e = s->next_element(e);
    return e != nullptr && e->type == ETM4_EL_EXCEPTION && e->spec_state == ETM4_SPEC_SPECULATIVE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Draining

bool TracePluginETM4::process_queues(bool flush) {
    flush_in_progress = flush ? 1 : 0;
    if (inst_state == nullptr) {
        flush_in_progress = end_of_chunk = 0;
        return true;
    }

    // Timestamps are configured but none has come yet: hold everything.
    if (!flush && !(inst_state->tracestate & ETM4_SYNC_TIMESTAMP) && !inst_state->seen_timestamp) {
        if (near_capacity(inst_state) || near_capacity(data_state))
            requestStop(kTimestampsNotOutput);
        flush_in_progress = 0;
        return true;
    }

    bool result = true;
    for (;;) {
        const u32 inst_before = inst_state->unprocessed;
        const u32 data_before = data_state != nullptr ? data_state->unprocessed : 0;
        // Data goes first, so that P1/P2 elements reach correlation before the atoms that wait on
        // them. A queue with a non-zero waiting mask is skipped unless flushing.
        if (data_state != nullptr && (flush || data_state->waiting_type_mask == 0) && !drain_data_queue()) {
            result = false;
            break;
        }
        if (flush || inst_state->waiting_type_mask == 0) {
            bool stop = false;
            if (!drain_inst_queue(&stop)) {
                result = false;
                break;
            }
            if (stop) break;
        }
        // MIN_FREE_ROOM is checked between passes. The loop also ends when a pass reduced neither
        // unprocessed count, so a queue stuck at its head cannot spin forever.
        if (outputRoom(this) < MIN_FREE_ROOM) break;
        const u32 data_after = data_state != nullptr ? data_state->unprocessed : 0;
        if (inst_state->unprocessed >= inst_before && data_after >= data_before) break;
    }
    flush_in_progress = 0;
    end_of_chunk = 0;
    return result;
}

bool TracePluginETM4::drain_data_queue() {
    ETM4DataState* d = data_state;
    while (d->unprocessed != 0 && outputRoom(this) >= MIN_FREE_ROOM) {
        ETM4Element* e = d->first_unprocessed_element();
        // A non-zero dispatcher result leaves the element at the head for a later pass.
        if (emit_data_element(e) != 0) return true;
        const u8 type = e->type;
        d->invalidate_head();
        // Nothing keeps a data element once it has been handled.
        while (d->processed != 0) d->invalidate_element();
        // The type is read before invalidate_head, which may free the element.
        clear_wait_bit(this, type);
    }
    return true;
}

bool TracePluginETM4::drain_inst_queue(bool* stop) {
    ETM4InstructionState* s = inst_state;
    const bool marker_exit = end_of_chunk && has_two_markers();
    // Nothing is output until speculation depth is synced. The exception is the end of a chunk
    // with two markers queued, which lets markers out.
    if (!spec_depth_sync && !marker_exit) return true;
    if (s->unprocessed != 0) {
        ETM4Element* e = s->first_unprocessed_element();
        // The oldest speculative P0 element holds back everything behind it until it is committed
        // or cancelled, or a flush forces it.
        if (!flush_in_progress && e == s->first_speculative_p0 && !marker_exit) {
            s->release_processed_elements();
            return true;
        }
        if (e->exception_part && e->spec_state == ETM4_SPEC_SPECULATIVE && exception_of_part_speculative(s, e)) {
            s->release_processed_elements();
            return true;
        }
        // A non-P0 element that passed the checks above is committed at the head. A P0 element
        // still speculative waits.
        if (!etm4_is_p0_type(e->type) && e->spec_state == ETM4_SPEC_SPECULATIVE) e->spec_state = ETM4_SPEC_COMMITTED;
        if (e->spec_state == ETM4_SPEC_SPECULATIVE) {
            s->release_processed_elements();
            return true;
        }
        u32 r = 0;
        // Already-output, cancelled and discarded elements are removed with r 0 without output.
        // The exception is a discarded conditional flush, which must still consume its
        // conditional-queue entries.
        if ((!e->output && e->spec_state == ETM4_SPEC_COMMITTED) ||
            (e->type == ETM4_EL_COND_FLUSH && e->spec_state == ETM4_SPEC_DISCARDED))
            r = emit_inst_element(e);
        // Results: 3 ends draining for now, 2 stops the decode, 1 leaves the element at the head,
        // and 0 removes it and clears its type's wait bit.
        switch (r) {
        case 3:
            *stop = true;
            return true;
        case 2:
            return false;
        case 1:
            s->release_processed_elements();
            return true;
        default: {
            const u8 type = e->type;
            s->invalidate_head();
            clear_wait_bit(this, type);
            break;
        }
        }
    }
    s->release_processed_elements();
    return true;
}

bool TracePluginETM4::has_two_markers() {
    if (inst_state == nullptr) return false;
    u32 n = 0;
    // Every queued element counts, processed or not.
    for (ETM4Element* e = inst_state->oldest_element(); e != nullptr; e = inst_state->next_element(e))
        if (e->type == ETM4_EL_MARKER && ++n == 2) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Dispatch

u32 TracePluginETM4::emit_inst_element(ETM4Element* e) {
    if (etm4_is_p0_type(e->type)) {
        // Before a P0 element's own output, its start-cookie record is committed, a pending
        // return-stack pop is resolved, and a pending N-atom error is reported. Each
        // unsupported-state warning set by emit_pid also gives a Trace Disabled event with its
        // text, once.
        if (e->cookie_record != nullptr) e->cookie_record->spec_state = ETM4_SPEC_COMMITTED;
        if (pop_stack_on_next_p0) resolve_indirect_target();
        if (pending_unconditional_branch_n_err) {
            reportMessage(ETM4_MSG_ERROR, "N Atom for unconditional branch at 0x%I64x",
                          pending_unconditional_branch_n_pc);
            pending_unconditional_branch_n_err = 0;
        }
        if (warn_el3_trace) {
            addEventPacket(EV_TRACE_DISABLED);
            addTextPackets("EL3 trace not supported");
            warn_el3_trace = 0;
        }
        if (warn_vm_trace) {
            addEventPacket(EV_TRACE_DISABLED);
            addTextPackets("VM trace (VMID %d) not supported", int(vmid));
            warn_vm_trace = 0;
        }
        if (warn_secure_trace) {
            addEventPacket(EV_TRACE_DISABLED);
            addTextPackets("Secure State trace not supported");
            warn_secure_trace = 0;
        }
    }

    switch (e->type) {
    case ETM4_EL_EXCEPTION:
        return u32(output_exception(e));
    case ETM4_EL_ATOM:
        return u32(output_atom(e));
    case ETM4_EL_ADDRESS:
        handle_address(this, e);
        return 0;
    case ETM4_EL_CONTEXT:
        handle_context(this, e);
        return 0;
    case ETM4_EL_PLACEHOLDER:
    case ETM4_EL_CANCEL:
    case ETM4_EL_COND_INST:
    case ETM4_EL_COND_RESULT:
        return 0;
    case ETM4_EL_EVENT:
        handle_event(this, e);
        return 0;
    case ETM4_EL_TRACE_ON:
        handle_trace_on(this);
        return 0;
    case ETM4_EL_TRACE_STATE:
        // Set flags are applied first, then cleared flags, so a bit in both ends up clear.
        inst_state->tracestate = u8((inst_state->tracestate | e->tstate.set_flags) & ~e->tstate.clear_flags);
        return 0;
    case ETM4_EL_DATA_SYNC:
        handle_inst_data_sync(this, e);
        return 0;
    case ETM4_EL_WALLTIME:
        // Split into the quotient and remainder of 1,000,000. Example: 3,250,000 gives 3 and
        // 250000.
        addWallClockSyncPacket(e->walltime.walltime / 1000000, u32(e->walltime.walltime % 1000000), e->timestamp);
        return 0;
    case ETM4_EL_DISCARD:
        handle_discard(this, e);
        return 0;
    case ETM4_EL_OVERFLOW:
        handle_inst_overflow(this);
        return 0;
    case ETM4_EL_COND_FLUSH:
        handle_cond_flush(this, e);
        return 0;
    case ETM4_EL_CYCLE_COUNT:
        inst_state->cycle_count += e->cycles.cycle_count;
        debugLog("%d cycles added. Now %d", int(e->cycles.cycle_count), int(inst_state->cycle_count));
        return 0;
    case ETM4_EL_MARKER:
        // The base-class addMarker is called, not this class's override.
        TracePluginReformatter::addMarker(e->marker.value);
        return 0;
    case ETM4_EL_INJECTED_DISCONTINUITY:
        handle_injected_discontinuity(this, e);
        return 0;
    case ETM4_EL_STAT_CHANGED:
        handle_status(this, e);
        return 0;
    case ETM4_EL_SIMULATED_STEP:
        handle_simulated_step(this, e);
        return 0;
    case ETM4_EL_EXCEPTION_RETURN:
        addEventPacket(EV_RETURN_FROM_EXCEPTION);
        return 0;
    default:
        // An unknown type is reported but still returns 0, so it is removed rather than blocking
        // the queue.
        reportMessage(ETM4_MSG_PROTOCOL_ERROR, "emit_inst_element() unknown element type %d", int(e->type));
        return 0;
    }
}

u32 TracePluginETM4::emit_data_element(ETM4Element* e) {
    switch (e->type) {
    case ETM4_EL_TRACE_STATE:
        return 0;
    case ETM4_EL_P1:
        return etm4_queue_process_p1(this, e);
    case ETM4_EL_P2:
        return etm4_queue_process_p2(this, e);
    case ETM4_EL_DATA_SYNC:
        handle_data_data_sync(this, e);
        return 0;
    case ETM4_EL_OVERFLOW:
        handle_data_overflow(this);
        return 0;
    case ETM4_EL_INJECTED_DISCONTINUITY:
        handle_injected_discontinuity(this, e);
        return 0;
    default:
        reportMessage(ETM4_MSG_PROTOCOL_ERROR, "emit_data_element() unknown element type %d", int(e->type));
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Task changes of Korvantis targets

void TracePluginETM4::emit_pid(bool from_flow) {
    if (!task_tracking(this) || !korvantis(this) || inst_state == nullptr) return;
    u8& flags = inst_state->tracestate;
    // A good OS context clears any pending warnings, so they are reported once per loss of sync.
    if (flags & ETM4_SYNC_OS_CONTEXT) warn_vm_trace = warn_el3_trace = warn_secure_trace = 0;

    // States this decoder cannot follow: reported once, at the next P0
    // element, and out of synchronisation until a good context comes.
    u8* warning = nullptr;
    // Only one warning applies, in the order VMID, then EL3, then secure. It is set only on the
    // step from synced to unsynced, and OS-context sync stays clear until a supported context
    // arrives.
    if (vmid != 0)
        warning = &warn_vm_trace;
    else if (exception_level == 3)
        warning = &warn_el3_trace;
    else if (secure)
        warning = &warn_secure_trace;
    if (warning != nullptr) {
        if (flags & ETM4_SYNC_OS_CONTEXT) {
            *warning = 1;
            flags &= u8(~ETM4_SYNC_OS_CONTEXT);
        }
        return;
    }

    const bool was_synced = (flags & ETM4_SYNC_OS_CONTEXT) != 0;
    flags |= ETM4_SYNC_OS_CONTEXT;

    if (contextid_format == KERNEL_TRACE_NONE) {
        // No context-ID format. With the switch off, OS context is refused. With it on, a non-zero
        // level gives an unknown task, and EL0 after sync gives a Trace Disabled gap and drops
        // sync.
        if (!GSWITCH(KorvantisTraceWithoutLibCoreLog)) {
            notifyUserOfTraceProblem("Trace of KORVANTIS without libcorelog is not supported.", nullptr);
            addTextPackets("Trace of KORVANTIS without libcorelog is not supported.");
            flags &= u8(~ETM4_SYNC_OS_CONTEXT);
        } else if (exception_level != 0) {
            addPidPacket(TASK_UNKNOWN, 0, true, false);
        } else if (was_synced) {
            addEventPacket(EV_TRACE_DISABLED);
            addTextPackets("VAS trace not supported without libcorelog");
            flags &= u8(~ETM4_SYNC_OS_CONTEXT);
        }
        return;
    }
    if (contextid_format != KERNEL_TRACE_V1 && contextid_format != KERNEL_TRACE_V2) {
        notifyUserOfTraceProblem(
            "Trace of KORVANTIS with this version of libcorelog is not supported by this version of vexdecode.",
            nullptr);
        addTextPackets("The version of libcorelog built into your KORVANTIS kernel is not supported.");
        flags &= u8(~ETM4_SYNC_OS_CONTEXT);
        return;
    }

    debugLog("ContextID in emit_pid 0x%x", unsigned(context_id));
    // Context ID 0 gives no task and drops OS-context sync. 0xFFFFFFFF stands for system.
    if (context_id == 0) {
        addTextPackets("trace before MMU init not supported.");
        flags &= u8(~ETM4_SYNC_OS_CONTEXT);
        return;
    }
    if (context_id == 0xFFFFFFFFu) {
        addPidPacket(TASK_SYSTEM, 0, true, false);
        return;
    }
    // The page-size symbol comes from the target: a shift of 64 or more
    // leaves only the kernel base.
    const u64 page = log2_page_size < 64 ? (u64(context_id) - 1) << log2_page_size : 0;
    // Example: context ID 3, log2_page_size 12 and base 0xC0000000 give (3 - 1) << 12 = 0x2000, so
    // the task is 0xC0002000.
    u64 task = page + first_kernel_address;
    u64 aid = 0;
    // With no address space found, a non-zero level still outputs an unknown task. EL0 says
    // Unknown TID, adds an event and drops sync. A supervisor address space is treated as none.
    if (!app_info.getTaskAid(TCS_ID(task, TCS_ENTITY_THREAD, 0), &aid)) {
        if (exception_level != 0) {
            task = TASK_UNKNOWN;
            aid = 0;
        } else {
            addTextPackets("Unknown TID: 0x%016I64x", task);
            addEventPacket(EV_UNKNOWN_ADDRESS_SPACE);
            flags &= u8(~ETM4_SYNC_OS_CONTEXT);
            return;
        }
    } else if (app_info.isSupervisorAid(aid)) {
        aid = 0;
    }

    // The helper is told of the task before any filtering below, so it sees every change.
    if (os_helper != nullptr) os_helper->contextIdChanged(task, 0);
    // A flow-driven report with no application address space outputs nothing.
    if (from_flow && aid == 0) return;
    if (aid != 0 && exception_level != 0) {
        addPidPacket(TASK_SYSTEM, 0, true, false);
        return;
    }
    // Otherwise a task is output on resync, from flow, or for an application space. A first
    // context gets TASK_UNKNOWN, except when shingle output still awaits its first PID with
    // reset_output_at_first_pid set.
    if (was_synced || from_flow || aid != 0) {
        addPidPacket(task, aid, true, false);
    } else if (!(shingle && !pid_put && reset_output_at_first_pid)) {
        addPidPacket(TASK_UNKNOWN, 0, true, false);
    }
}
