// The data-trace steps of an atom's output (see etm4_flow_internal.h): the
// atom's data record is filled from its load or store when it is first
// walked, the walk waits for the data elements the correlation still
// expects, and the data-overflow state is kept in step with the output.
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_flow_internal.h"
#include "etm4/etm4_inst.h"
#include "etm4/etm4_plugin.h"

namespace {

// Host event number written when the output enters the data-overflow state.
enum : int { EV_DATA_OVERFLOW_START = 66 };

}  // namespace

// Returns 1 when the atom must wait for more data elements, so the caller stops and walks the atom
// again later; otherwise it returns 0.
int etm4_flow_atom_data(TracePluginETM4* p, ETM4Element* atom, const ETM4DecodedInst* inst, bool executed,
                        bool flushing) {
    ETM4InstructionState* s = p->inst_state;
    etm4_data* rec = atom->atom.data;
    if (inst->transfer_count != 0 && executed) {
        // The record is allocated only once, on the first walk of an executed transfer, and stays
        // attached to the atom for later walks.
        if (rec == nullptr) {
            rec = p->alloc_etm4_data();
            rec->inst_key = atom->inst_key;
            atom->atom.data = rec;
        }
        // A zero element count marks a record not yet filled, so a walk repeated after a wait
        // keeps the counts collected so far.
        if (rec->nelements == 0) {
            rec->nelements = inst->transfer_count;
            rec->size = inst->access_size;
            rec->load = inst->load;
            rec->store = inst->store;
            rec->exclusive = inst->exclusive;
            // Values past ETM4_DATA_MAX_VALS get no size set.
            for (u32 i = 0; i < inst->transfer_count && i < ETM4_DATA_MAX_VALS; i++) rec->get_val(i)->size = rec->size;
        }
        // Waits while fewer P1 elements than transfers, or fewer P2 than P1 elements, have
        // arrived; a flush never waits.
        if (!flushing && (rec->nelements > rec->p1_count || rec->p1_count > rec->p2_count)) {
            bool overflow = false;
            if (p->data_wait_check(atom, &overflow)) return 1;
            if (overflow && p->write_invalidation) s->start_data_overflow(true);
        }
        // Only P2 elements that were present count: for example nelements 2, p2_count 3 and
        // p2_not_present_count 0 reports an error.
        if (rec->p2_count - rec->p2_not_present_count > rec->nelements)
            p->reportMessage(ETM4_MSG_ERROR,
                             "Expected %d data transfers for atom ikey=%d, iser=%I64d, got %d p1 elements and %d p2 "
                             "elements",
                             static_cast<int>(rec->nelements), static_cast<int>(atom->inst_key), atom->serial,
                             static_cast<int>(rec->p1_count), static_cast<int>(rec->p2_count));
    } else if (rec != nullptr && atom->atom.mispredict_count == 0 && rec->p2_count != 0 && executed) {
        p->reportMessage(ETM4_MSG_ERROR, "Non-data instruction iser=%I64d with %d P1 and %d P2 elements attached.",
                         atom->serial, static_cast<int>(rec->p1_count), static_cast<int>(rec->p2_count));
        p->explain_data_packets(rec);
    }

    // Values now pending for this atom end an overflow in progress.
    if (s->data_overflow_state != 0 && p->has_pending_data_values(atom)) s->end_data_overflow();
    if ((s->data_overflow_state == 1 || (s->data_overflow_state == 0 && atom->atom.data_lost)) &&
        p->has_missing_data_values(atom)) {
        // State 2 is reached at most once per overflow, since the test only accepts states 0 and
        // 1, so the event is not repeated.
        s->data_overflow_state = 2;
        p->addEventPacket(EV_DATA_OVERFLOW_START);
    }
    return 0;
}

void etm4_flow_emit_pending_data(TracePluginETM4* p, ETM4Element* atom) {
    if (p->has_pending_data_values(atom)) p->emit_data_packets(atom->atom.data);
}

void etm4_flow_explain_data(TracePluginETM4* p, ETM4Element* atom) {
    if (atom->atom.data != nullptr) p->explain_data_packets(atom->atom.data);
}
