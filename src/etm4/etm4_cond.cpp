// TracePluginETM4: conditional-instruction trace. Every instruction the
// program-flow walk outputs is annotated here (conditional, condition code,
// traced as conditional, sets flags); Thumb IT blocks are followed through
// the IT stack of the instruction stream, which exceptions save and
// restore; conditional results (C elements) build up the known APSR flags
// or give pass/fail answers directly.
#include <cstring>

#include "etm4/etm4_element.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"
#include "host/ostrace/os_trace_helper.h"

namespace {

// Free places the instruction queue keeps before a conditional instruction
// stops waiting for its result and counts as passed.
constexpr u32 COND_WAIT_RESERVE = 40;


}  // namespace

// ---------------------------------------------------------------------------
// IT stack across exceptions

void ETM4InstructionState::save_it_state(u64 return_address) {
    OSTraceHelper* helper = owner ? owner->os_helper : nullptr;
    ITBlockState& base = it_stack[0];
    if (helper && helper->saveItState(base.count, base.conditions, return_address)) {
        reset_it_state();
        return;
    }
    if (it_level >= ETM4_IT_LEVELS - 1) {
        report(ETM4_MSG_ERROR, "Too many nested exceptions. Unable to save IT state");
        reset_it_state();
        return;
    }
    it_stack[it_level].address = return_address;
    it_level++;
    it_stack[it_level].count = 0;
}

void ETM4InstructionState::restore_it_state(u64 address) {
    OSTraceHelper* helper = owner ? owner->os_helper : nullptr;
    ITBlockState& base = it_stack[0];
    bool keep = true;
    if (helper && helper->restoreItState(&base.count, base.conditions, address, &keep)) {
        if (!keep) reset_it_state();
        return;
    }
    if (it_level > 0) {
        it_level--;
        if (it_stack[it_level].address == address) return;  // the interrupted block goes on
    }
    reset_it_state();
}

// ---------------------------------------------------------------------------
// Annotation

void TracePluginETM4::annotate_conditional(u64 address, u32 is, ETM4DecodedInst* r) {
    if (r == nullptr) return;
    ETM4InstructionState* s = inst_state;
    r->conditional = r->cond_code = r->traced_conditional = r->sets_flags = 0;
    if (exception_return_seen) {
        s->restore_it_state(address);
        exception_return_seen = 0;
    }
    const bool thumb = is == ETM4_IS_THUMB;
    const u8 it_count = s->get_it_state();
    r->conditional = (r->class_conditional || (thumb && it_count != 0)) ? 1 : 0;
    // Conditional-instruction trace covers A32 and T32 only: an A64
    // conditional instruction is a branch (B.cond, CBZ, TBZ...), which
    // atoms trace like any other branch.
    r->traced_conditional = (r->conditional && is != ETM4_IS_AARCH64 &&
                             (cond_trace == 7 || ((cond_trace & 1) && r->load) || ((cond_trace & 2) && r->store)))
                                ? 1
                                : 0;
    if (cond_trace != 0) {
        if (r->conditional) {
            if (thumb) {
                if (it_count != 0) r->cond_code = s->get_it_condition(it_count - 1u);
            } else if (is == ETM4_IS_AARCH64) {
                // B.cond holds its condition in bits 3-0; CBZ, CBNZ, TBZ
                // and TBNZ test a register and have no condition code.
                r->cond_code = (r->opcode & 0xFF000010) == 0x54000000 ? u8(r->opcode & 0xF) : u8(14);
            } else {
                r->cond_code = static_cast<u8>(r->opcode >> 28);
            }
        }
        r->sets_flags = instruction_sets_flags(r->opcode, thumb, it_count) ? 1 : 0;
    }
    if (thumb && r->size == 2 && is_it_instruction(r->opcode)) {
        if (it_count != 0)
            reportMessage(ETM4_MSG_ERROR, "Thumb IT instruction encountered in IT block at addr %I64x", address);
        update_condition_state_from_IT(r->opcode);
    }
    // Fetching this address again returns the record with its annotations.
    if (r == inst_cache.record) reuse_decode = 1;
}

void TracePluginETM4::update_condition_state_from_IT(u32 opcode) {
    ETM4InstructionState* s = inst_state;
    const u8 first = static_cast<u8>((opcode >> 4) & 0xF);
    const u32 mask = opcode & 0xF;
    const u8 count = (mask & 1) ? 4 : (mask & 2) ? 3 : (mask & 4) ? 2 : 1;
    s->set_it_state(count);
    s->set_it_condition(count - 1u, first);
    u32 mask_bit = 3;
    for (int slot = count - 2; slot >= 0; --slot, --mask_bit) {
        if (((mask >> mask_bit) & 1u) == (first & 1u)) {
            s->set_it_condition(static_cast<u32>(slot), first);
        } else {
            if (first == 14)
                reportMessage(ETM4_MSG_ERROR,
                              "update_condition_state_from_IT() got ELSE with condition code AL in opcode 0x%x", opcode);
            s->set_it_condition(static_cast<u32>(slot), (first & 1) ? u8(first - 1) : u8(first + 1));
        }
    }
    // The IT instruction itself is output next and counts down once.
    s->set_it_state(count + 1);
}

void TracePluginETM4::advance_it_state() {
    ETM4InstructionState* s = inst_state;
    if (s->it_valid && s->get_it_state() == 0) return;  // outside any IT block
    if (!s->it_valid) {
        if (s->it_countdown > 0) s->it_countdown--;
        if (s->it_countdown == 0) s->it_valid = 1;
        return;
    }
    const u8 count = s->get_it_state();
    if (count != 0) s->set_it_state(count - 1);
}

// ---------------------------------------------------------------------------
// Conditional results

u8 TracePluginETM4::flags_needed_for_condition(u8 condition) {
    if (condition >= 14) {
        reportMessage(ETM4_MSG_ERROR, "flags_needed_for_condition() called on unconditional instruction");
        return 0;
    }
    return flags_needed_for_condition_mask(condition);
}

namespace {

enum class CFront { kNone, kHandled, kResult };

// The first element of the conditional queue: kNone when there is none or
// its result is still open, kHandled when it is not a C element with a result
// (a discard stays in place for the discard handler and makes the condition
// unknown; any other type is reported), kResult with the element in *out.
CFront front_c_element(TracePluginETM4* p, ETM4Element** out) {
    ETM4InstructionState* s = p->inst_state;
    if (s->conditional_queue.empty()) return CFront::kNone;
    ETM4Element* e = s->conditional_queue.front();
    if (e->type == ETM4_EL_DISCARD) {
        s->condition_unknown = 1;
        return CFront::kHandled;
    }
    if (e->type != ETM4_EL_COND_INST) {
        p->reportMessage(ETM4_MSG_ERROR, "Non-C element iser=%I64d in process_c_element()", e->serial);
        return CFront::kHandled;
    }
    if (e->cond.value_unknown) s->condition_unknown = 1;
    if (e->cond.result == 0) return CFront::kNone;
    *out = e;
    return CFront::kResult;
}

}  // namespace

bool TracePluginETM4::process_c_element(u8 condition) {
    ETM4InstructionState* s = inst_state;
    ETM4Element* e = nullptr;
    const CFront front = front_c_element(this, &e);
    if (front != CFront::kResult) return front == CFront::kHandled;
    const u8 old = s->condition_state;
    const u8 result = e->cond.result;
    const u64 serial = e->serial;
    s->condition_state = static_cast<u8>(old | flags_needed_for_condition_mask(condition) | (result & 0x0F));
    s->pop_conditional_queue();
    debugLog("C element res=0x%x updated state from 0x%x to 0x%x iser=%I64d", result, old, s->condition_state, serial);
    return true;
}

bool TracePluginETM4::process_c_element_pf(bool* passed) {
    ETM4InstructionState* s = inst_state;
    ETM4Element* e = nullptr;
    const CFront front = front_c_element(this, &e);
    if (front == CFront::kNone) return false;
    if (front == CFront::kHandled) {
        *passed = true;
        return true;
    }
    const u8 result = e->cond.result;
    const u64 serial = e->serial;
    *passed = (result & 1) != 0;
    s->pop_conditional_queue();
    debugLog("C element res=0x%x %s iser=%I64d", result, (result & 1) ? "passed" : "failed", serial);
    return true;
}

int TracePluginETM4::check_condition(u8 condition, bool* passed) {
    ETM4InstructionState* s = inst_state;
    if (s->condition_unknown) {
        *passed = true;
        return 0;
    }
    if (!cond_pass_fail) {
        if (condition >= 14) {
            // AL (an IT AL block) or a malformed slot: it cannot fail.
            flags_needed_for_condition(condition);
            *passed = true;
            return 0;
        }
        if (conditions_known(s->condition_state, condition) || process_c_element(condition)) {
            // A discard or an unknown result leaves nothing to test against.
            *passed = s->condition_unknown ? true : condition_passed(s->condition_state, condition);
            return 0;
        }
    } else if (process_c_element_pf(passed)) {
        return 0;
    }
    if (s->capacity > s->count + COND_WAIT_RESERVE) return 1;
    *passed = true;
    return 0;
}

void TracePluginETM4::clear_condition_flags(u64 address, ETM4Element* element) {
    inst_state->condition_state = 0;
    if (element == nullptr) debugLog("Instruction at 0x%I64x cleared condition flags", address);
}
