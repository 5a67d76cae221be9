// The parts of the instruction queue that look inside an atom's data
// record: the data-completeness test and the release of a record when its
// atom is freed.
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"

bool ETM4InstructionState::atom_data_incomplete(const ETM4Element* e) {
    return TracePluginETM4::data_element_incomplete(e);
}

void ETM4InstructionState::release_atom_data(ETM4Element* e) {
    etm4_data* rec = e->atom.data;
    if (!rec) return;
    if (owner && owner->data_state) {
        ETM4DataState* d = owner->data_state;
        // A value that never came is remembered by value key, so that a
        // late P2 can still be handled by the TCN_UNCORRELATED_DATA setting.
        for (u32 i = 0; i < rec->max_index && i < ETM4_DATA_MAX_VALS; ++i) {
            const etm4_data_val* v = rec->peek_val(i);
            if (!v || !v->p1_set || v->val_key >= ETM4_NUM_VAL_KEYS) continue;
            ETM4UncorrelatedValue& u = d->uncorrelated[v->val_key];
            if (v->p2_set) {
                u = ETM4UncorrelatedValue{};
            } else {
                u.in_use = 1;
                u.p1_serial = v->p1_serial;
                u.address = v->address;
                u.size = v->size;
            }
        }
        owner->unlink_data_values(e);
        for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; ++k)
            if (d->p0_from_val_key[k] == e) {
                report(ETM4_MSG_PROTOCOL_ERROR, "Failed to clear data pointer before deleting");
                d->p0_from_val_key[k] = nullptr;
                d->index_from_val_key[k] = ETM4_NO_VAL_INDEX;
            }
    }
    if (owner) owner->free_etm4_data(rec);
    e->atom.data = nullptr;
}
