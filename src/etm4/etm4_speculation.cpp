// Speculation of the ETMv4 instruction stream: P0 keys and the speculation
// depth, commit, cancel, discard and mispredict, and the overflow handling
// of the streams.
#include <cstdlib>

#include "base/gen_mem.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"


// ===========================================================================
// P0 keys and speculation depth
// ===========================================================================

void ETM4InstructionState::add_p0_element(ETM4Element* e) {
    ++speculative_p0_count;
    if (owner) {
        // A max_p0_key of zero counts as one key, so every element then gets key 0. With 4 keys
        // the keys run 0, 1, 2, 3, 0.
        const u32 keys = owner->max_p0_key ? owner->max_p0_key : 1;
        e->inst_key = owner->p0_inst_key;
        owner->p0_inst_key = owner->p0_inst_key + 1 >= keys ? 0 : owner->p0_inst_key + 1;
    }
    if (!first_speculative_p0) first_speculative_p0 = e;
    // For example, with max_spec_depth 3, a fourth speculative P0 element makes this commit(1),
    // which commits the oldest speculative one.
    if (speculative_p0_count > max_spec_depth) commit(static_cast<int>(speculative_p0_count - max_spec_depth));
}

void ETM4InstructionState::commit(int n) {
    // Without an owner, or before spec_depth_sync is set, nothing is committed, so
    // speculative_p0_count can grow past max_spec_depth.
    if (!owner || !owner->spec_depth_sync) return;
    for (int i = 0; i < n; ++i) {
        if (!first_speculative_p0) {
            report(ETM4_MSG_PROTOCOL_ERROR, "ETM4InstructionState::commit(%d) failed to commit %d elements", n, n - i);
            return;
        }
        // Each single commit moves first_speculative_p0 forward, so the loop commits the n oldest
        // speculative P0 elements in order.
        commit(first_speculative_p0);
    }
}

void ETM4InstructionState::commit(ETM4Element* e) {
    // The report does not stop the commit: the state is set to committed anyway.
    if (e->spec_state != ETM4_SPEC_SPECULATIVE)
        report(ETM4_MSG_PROTOCOL_ERROR, "commit() called on non-speculative element iser=%I64d", e->serial);
    e->spec_state = ETM4_SPEC_COMMITTED;
    if (etm4_is_p0_type(e->type)) {
        // The guarded decrement keeps the unsigned count from wrapping below zero.
        if (speculative_p0_count) --speculative_p0_count;
        ++committed_p0_count;
        if (e->type == ETM4_EL_ATOM) last_committed_atom = e;
        update_first_speculative_p0_ptr();
    }
}

void ETM4InstructionState::cancel(ETM4Element* e) {
    if (e->spec_state != ETM4_SPEC_SPECULATIVE)
        report(ETM4_MSG_PROTOCOL_ERROR, "cancel() called on non-speculative element iser=%I64d", e->serial);
    if (etm4_is_p0_type(e->type)) {
        if (owner) {
            const u32 keys = owner->max_p0_key ? owner->max_p0_key : 1;
            // This steps the key back by one: with 4 keys and a current key of 0, (4 + 0 - 1) % 4
            // = 3, which undoes the increment in add_p0_element.
            owner->p0_inst_key = (keys + owner->p0_inst_key - 1) % keys;
        }
        if (speculative_p0_count) --speculative_p0_count;
        if (e->cookie_record) e->cookie_record->spec_state = ETM4_SPEC_CANCELLED;
    }
    if (etm4_is_spec_element(e)) {
        if (e->type == ETM4_EL_TRACE_STATE && (e->tstate.set_flags & ETM4_TRACE_STATE_TIMESTAMP)) {
            // The timestamp condition was reached whatever was cancelled.
            e->tstate.set_flags = ETM4_TRACE_STATE_TIMESTAMP;
        } else {
            e->spec_state = ETM4_SPEC_CANCELLED;
        }
    }
    // A cancelled conditional flush must also leave the conditional queue. A missing entry is
    // reported, and the cancel goes on.
    if (e->type == ETM4_EL_COND_FLUSH && !remove_from_conditional_queue(e))
        report(ETM4_MSG_PROTOCOL_ERROR, "Unable to find cancelled flush iser=%I64d", e->serial);
    // A cancelled element must not stay recorded as the last committed atom.
    if (e == last_committed_atom) last_committed_atom = nullptr;
    update_first_speculative_p0_ptr();
}

void ETM4InstructionState::discard(ETM4Element* e) {
    if (e->spec_state != ETM4_SPEC_SPECULATIVE)
        report(ETM4_MSG_PROTOCOL_ERROR, "discard() called on non-speculative element iser=%I64d", e->serial);
    if (etm4_is_p0_type(e->type)) {
        if (speculative_p0_count) --speculative_p0_count;
        if (e->cookie_record) e->cookie_record->spec_state = ETM4_SPEC_DISCARDED;
    }
    if (etm4_is_spec_element(e)) e->spec_state = ETM4_SPEC_DISCARDED;
    // Keep the pointer on the oldest P0 element that is still speculative;
    // once nothing is speculative it is null.
    if (speculative_p0_count == 0)
        first_speculative_p0 = nullptr;
    else
        update_first_speculative_p0_ptr();
}

void ETM4InstructionState::update_first_speculative_p0_ptr() {
    // Walks forward over P0 elements until it finds one still speculative. The pointer becomes
    // null if none remains.
    while (first_speculative_p0 && first_speculative_p0->spec_state != ETM4_SPEC_SPECULATIVE)
        first_speculative_p0 = find_next(first_speculative_p0, etm4_is_p0_element);
    // The pointer should be null exactly when the count is zero. A mismatch is only reported, not
    // corrected.
    if ((!first_speculative_p0) != (speculative_p0_count == 0))
        report(ETM4_MSG_PROTOCOL_ERROR,
               "update_first_speculative_p0_ptr(): inconsistency in speculative_p0_count and first_speculative_p0");
}

// ===========================================================================
// Queue-level operations of the decoder
// ===========================================================================

namespace {

// A context element that a Cancel or Discard takes away no longer decides
// how later addresses are read: the state that stood before it stands
// again. The walks go from the newest element to the oldest, so the oldest
// context taken away has the last word. The address history is not taken
// back: the trace unit keeps it as it emitted the addresses.
void take_back_context(ETM4InstructionState* s, const ETM4Element* e) {
    if (e->type == ETM4_EL_CONTEXT) s->execution_state = e->ctx.state_before;
}

}  // namespace

// Resolves speculative elements from the newest backwards and returns how many of the n P0
// elements it could not reach. Non-P0 speculative elements met on the way are resolved too but not
// counted. For example, with n = 2 and, from the newest, atom, trace state, atom, all three are
// resolved and 0 is returned.
u32 TracePluginETM4::take_away_newest(u32 n, u8 how, bool say) {
    ETM4InstructionState* s = inst_state;
    const bool cancel = how == ETM4_SPEC_CANCELLED;
    // Only what is still speculative: elements an earlier Cancel (or a
    // Discard) resolved stay in the queue until they are freed, and are
    // neither taken away again nor counted.
    for (ETM4Element* e = s->newest_element(); e && n != 0;) {
        // The older neighbour is read before e is cancelled or discarded, and the walk continues
        // from it.
        ETM4Element* older = s->prev_element(e);
        if (e->spec_state == ETM4_SPEC_SPECULATIVE) {
            const bool p0 = etm4_is_p0_type(e->type);
            if (p0 && say)
                debugPrintf(cancel ? "(cancel ikey=%d, iser=%I64d), " : "(discard ikey=%d, iser=%I64d), ",
                            static_cast<int>(e->inst_key), e->serial);
            if (cancel)
                s->cancel(e);
            else
                s->discard(e);
            // Context is restored for every speculative element taken away, whether P0 or not.
            take_back_context(s, e);
            if (p0) --n;
        }
        e = older;
    }
    return n;
}

bool TracePluginETM4::cancel_inst_queue(u32 n) {
    ETM4InstructionState* s = inst_state;
    if (!spec_depth_sync || !s) return true;
    // Clamping after the report keeps the walk from seeking more P0 elements than are speculative.
    if (n > s->speculative_p0_count) {
        s->report(ETM4_MSG_PROTOCOL_ERROR, "cancel_inst_queue called with n = %d, speculative_p0_count = %d",
                  static_cast<int>(n), static_cast<int>(s->speculative_p0_count));
        n = s->speculative_p0_count;
    }
    n = take_away_newest(n, ETM4_SPEC_CANCELLED, true);
    if (n != 0)
        s->report(ETM4_MSG_PROTOCOL_ERROR, "cancel_inst_queue failed to cancel %d elements", static_cast<int>(n));
    // The cancel element is added even when fewer than n elements could be cancelled.
    s->add_cancel_element();
    return true;
}

bool TracePluginETM4::discard_inst_queue() {
    ETM4InstructionState* s = inst_state;
    if (!spec_depth_sync || !s) return true;
    // Asking for the whole speculative count should resolve all of them; the check below catches
    // any that remain.
    take_away_newest(s->speculative_p0_count, ETM4_SPEC_DISCARDED, true);
    if (s->speculative_p0_count != 0)
        s->report(ETM4_MSG_PROTOCOL_ERROR, "Speculative elements remaining after discard_inst_queue().");
    if (cond_trace) s->cond_pending_discard_all();
    s->add_discard_element();
    // Unlike cancel, this clears the last committed atom unconditionally.
    s->last_committed_atom = nullptr;
    return true;
}

void TracePluginETM4::process_mispredict() {
    ETM4InstructionState* s = inst_state;
    if (!spec_depth_sync || !s) return;
    // A mispredict applies to the newest live atom or placeholder in the queue.
    ETM4Element* e = s->find_last(etm4_is_live_atom_or_placeholder);
    if (!e) {
        // No atom in the queue is reported only once the trace state is fully synced. Otherwise
        // the call returns silently.
        if (etm4_fully_synced(s->tracestate))
            s->report(ETM4_MSG_PROTOCOL_ERROR, "process_mispredict() called with no atoms in the queue");
        return;
    }
    if (e->type == ETM4_EL_ATOM) {
        // Flipping the low bit swaps executed and not executed. A placeholder only gets its cookie
        // record's count raised.
        e->atom.executed ^= 1;
        ++e->atom.mispredict_count;
    }
    if (e->cookie_record) ++e->cookie_record->mispredict_count;
}

void TracePluginETM4::new_inst_address(u64 address, u32 is, u32 flags, bool add_element) {
    ETM4InstructionState* s = inst_state;
    if (!s || !extractor.has_data(inst_trace_id)) return;
    // For example, 0x100000000 read on a target without 64-bit addresses is rejected and not
    // added.
    if (!plugin_info.has_64bit_addrs && address > 0xFFFFFFFFull) {
        instProtocolError("64-bit address read on non-64-bit target");
        return;
    }
    s->add_address(address, is, flags, add_element);
}

void TracePluginETM4::reset_data_queue() {
    if (data_state) data_state->clear_queue();
}

// ===========================================================================
// Overflow handling of the instruction stream
// ===========================================================================

void ETM4InstructionState::reset_after_overflow() {
    preset_tracestate(false);
    reset_it_state();
    if (owner) {
        // These per-P0 flags are held by the owner, so they are cleared there rather than in this
        // state.
        owner->pop_stack_on_next_p0 = 0;
        owner->last_atom_was_mispredicted_to_n = 0;
    }
}

void ETM4InstructionState::close_data_sync(u8 flag) {
    ETM4Element* target = last_matched_element;
    // If the last matched element already has complete atom data, the nearest earlier element
    // whose data is incomplete is taken instead.
    if (target && !atom_data_incomplete(target)) target = find_prev(target, ETM4InstructionState::atom_data_incomplete);
    // Only an element not yet output can still be marked closed. Otherwise an overflow starts,
    // with an event only when flag is nonzero.
    if (target && !target->output) {
        target->data_closed = 1;
        target->data_closed_by_overflow = flag;
    } else {
        start_data_overflow(flag != 0);
    }
    if (owner) owner->open_data = 0;
    // The correlation state is cleared so that matching restarts from nothing after the close.
    data_overflow_guard = nullptr;
    last_matched_element = nullptr;
    lme_valid = 0;
    data_corr_flag1 = data_corr_flag2 = 0;
}

void ETM4InstructionState::start_data_overflow(bool output_event) {
    // Does nothing while already in an overflow state, so repeated calls emit the event at most
    // once per overflow.
    if (!owner || !owner->data_trace_on || data_overflow_state != 0) return;
    if (output_event) owner->addEventPacket(owner->ev_data_analysis_overflow);
    data_overflow_state = 1;
}

void ETM4InstructionState::end_data_overflow() {
    // The event is added only when leaving state 2. State 1 ends silently.
    if (data_overflow_state == 2 && owner) owner->addEventPacket(67);
    data_overflow_state = 0;
}
