// Data-trace elements of the ETMv4 decoder and the CoreSight timestamp
// windows around data synchronisations; the pool of instruction data
// records.
//
// Data trace does not say which instruction made a transfer, so every data
// sync remembers the CoreSight timestamp in force when it was seen (its
// window opens) and the first one after it (the window closes). The
// correlation lines up the two streams by comparing these windows. Elements
// that wait for the next CoreSight timestamp sit in the stream's
// pending_cs_timestamp_queue.
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_xswitch.h"
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"

// ===========================================================================
// etm4_data records
// ===========================================================================

etm4_data_val* etm4_data::get_val(u32 i) {
    GEN_ASSERT(i < ETM4_DATA_MAX_VALS, "etm4_data::get_val() invalid index");
    if (i == 0) return &val0;
    if (!more) more = new etm4_data_val[ETM4_DATA_MAX_VALS - 1]();
    return &more[i - 1];
}

const etm4_data_val* etm4_data::peek_val(u32 i) const {
    if (i == 0) return &val0;
    if (i >= ETM4_DATA_MAX_VALS || !more) return nullptr;
    return &more[i - 1];
}

void etm4_data::clear() {
    delete[] more;
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

etm4_data* TracePluginETM4::alloc_etm4_data() {
    etm4_data* d = data_free_list;
    if (d) {
        data_free_list = d->next_free;
        d->clear();
        return d;
    }
    return new etm4_data();
}

void TracePluginETM4::free_etm4_data(etm4_data* record) {
    if (!record) return;
    delete[] record->more;
    record->more = nullptr;
    record->next_free = data_free_list;
    data_free_list = record;
}

void TracePluginETM4::free_all_etm4_data() {
    while (data_free_list) {
        etm4_data* d = data_free_list;
        data_free_list = d->next_free;
        delete[] d->more;
        delete d;
    }
}

// ===========================================================================
// Element creators
// ===========================================================================

ETM4Element* ETM4StreamState::add_data_sync_element(bool numbered, u32 number, u32 count) {
    (void)numbered;  // a numbered synchronisation is one with count 0
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_DATA_SYNC;
    ETM4DataSyncPayload& d = e->dsync;
    d.timestamp_before = have_timestamp ? raw_timestamp : 0;
    d.timestamp_after = 0;
    d.number = number;
    d.count = count;
    data_sync_number = number;
    data_sync_count = count;
    const u32 n = number % ETM4_NUM_SYNC_NUMBERS;
    if (count == 0 && GSWITCH(ETM4NewDataSync)) {
        if (ETM4Element* last = last_data_sync_of_number[n]) {
            last->dsync.number_link = 1;
            d.number_link = 1;
        } else {
            d.number_link = 2;
        }
        last_data_sync_of_number[n] = e;
        d.prev_window_before = window_before[n];
        d.prev_window_after = window_after[n];
        cur_window_before = window_before[n];
        cur_window_after = window_after[n];
        window_before[n] = d.timestamp_before;
        window_after[n] = 0;
    }
    if (count != 0 || window_open) {
        d.opens_window = 0;
        opens_window = 0;
    } else {
        d.opens_window = 1;
        opens_window = 1;
        window_open = 1;
    }
    datasync_timestamp_before = d.timestamp_before;
    datasync_timestamp_after = 0;
    if (pending_cs_timestamp_queue_in_use) pending_cs_timestamp_queue.push_back(e);
    return push_element(e);
}

ETM4Element* ETM4DataState::add_p1_element(u64 address, u32 inst_key, i32 val_key, u8 idx) {
    if (val_key < 0 || static_cast<u32>(val_key) >= ETM4_NUM_VAL_KEYS) {
        report(ETM4_MSG_PROTOCOL_ERROR, "Invalid p1 val_key %d", val_key);
        return nullptr;
    }
    const u32 vk = static_cast<u32>(val_key);
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_P1;
    e->inst_key = inst_key;
    e->p1.val_key = vk;
    e->p1.idx = idx;
    e->p1.address = address;
    if (last_was_data_sync) {
        auto* note = new ETM4DataSyncNote{};
        note->opens_window = opens_window;
        note->first_after_timestamp = datasync_timestamp_after != 0;
        note->number = data_sync_number;
        note->count = data_sync_count;
        note->timestamp_before = datasync_timestamp_before;
        note->timestamp_after = datasync_timestamp_after;
        note->window_before = cur_window_before;
        note->window_after = cur_window_after;
        e->p1.sync = note;
        last_was_data_sync = 0;
        if (pending_cs_timestamp_queue_in_use) pending_cs_timestamp_queue.push_back(e);
    }

    // A P1 still waiting on this value key never gets its value: the key
    // was reused.
    if (ETM4Element* w = p1_elements_waiting_for_val_key_read[vk]) {
        if (w->type != ETM4_EL_P1) {
            report(ETM4_MSG_PROTOCOL_ERROR, "invalid p1 element waiting for val_key");
        } else {
            w->p1.no_p2 = 1;
            w->p1.superseded_by = e->serial;
        }
        p1_elements_waiting_for_val_key_read[vk] = nullptr;
    }

    // An atom still waiting on this value key: its slot's value will never
    // come either.
    ETM4Element* p0 = p0_elements_waiting_for_val_key_read[vk];
    if (p0 && (!owner || (p0 != owner->cancelled_sentinel && p0 != owner->lost_sentinel))) {
        ETM4Element* holder = p0_from_val_key[vk];
        etm4_data* rec = nullptr;
        if (holder && holder->type == ETM4_EL_ATOM) rec = holder->atom.data;
        else if (holder && holder->type == ETM4_EL_SIMULATED_STEP) rec = holder->step.data;
        const u32 slot = index_from_val_key[vk];
        if (rec && slot < ETM4_DATA_MAX_VALS) {
            etm4_data_val* v = rec->get_val(slot);
            if (v->val_key != vk)
                report(ETM4_MSG_PROTOCOL_ERROR,
                       "Mismatched val_key in slot %d of data with ikey=%d, p1_dser=%I64d, p2_not_present",
                       static_cast<int>(slot), static_cast<int>(rec->inst_key), v->p1_serial);
            if (!v->p2_set) {
                // Count the slot once; a slot already complete stays as it is.
                ++rec->p2_count;
                ++rec->p2_not_present_count;
            }
            v->p2_set = 1;
            v->p2_not_present = 1;
        } else {
            report(ETM4_MSG_PROTOCOL_ERROR, "No data in p0_from_val_key[%d]", static_cast<int>(vk));
        }
        p0_elements_waiting_for_val_key_read[vk] = nullptr;
        p0_from_val_key[vk] = nullptr;
        index_from_val_key[vk] = ETM4_NO_VAL_INDEX;
    }

    if (owner && owner->data_values_traced)
        p1_elements_waiting_for_val_key_read[vk] = e;
    else
        e->p1.no_p2 = 1;
    debug("dser=%I64d, p1_ikey=%d, p1_vkey=%d, index=%d, ", e->serial, static_cast<int>(inst_key),
          static_cast<int>(vk), static_cast<int>(idx));
    return push_element(e);
}

ETM4Element* ETM4DataState::add_p2_element(u64 value, u32 val_key, u8 value_unknown) {
    if (val_key >= ETM4_NUM_VAL_KEYS) {
        report(ETM4_MSG_PROTOCOL_ERROR, "Invalid p2 val_key %d", static_cast<int>(val_key));
        return nullptr;
    }
    p0_elements_waiting_for_val_key_read[val_key] = nullptr;
    p1_elements_waiting_for_val_key_read[val_key] = nullptr;
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_P2;
    e->p2.val_key = val_key;
    e->p2.value = value;
    e->p2.value_unknown = value_unknown;
    debug("dser=%I64d, p2_vkey=%d, value=%016I64x", e->serial, static_cast<int>(val_key), value);
    return push_element(e);
}

// ===========================================================================
// CoreSight timestamps
// ===========================================================================

namespace {

// A data sync or P1 note reached by a new CoreSight timestamp. `first_role`
// is still free when no count-0 data sync of this pass took it.
void stamp_pending(ETM4StreamState* s, ETM4Element* e, u64 raw, bool* first_role) {
    TracePluginETM4* o = s->owner;
    switch (e->type) {
    case ETM4_EL_DATA_SYNC: {
        ETM4DataSyncPayload& d = e->dsync;
        if (d.timestamp_after != 0)
            s->report(ETM4_MSG_ERROR, "Unexpected datasync element with timestamp_after set in pending_cs_timestamp_queue");
        if (d.count == 0 && *first_role) {
            d.first_after_timestamp = 1;
            *first_role = false;
            if (o && o->data_state) o->data_state->datasync_correlation_pending = 0;
        }
        d.timestamp_after = raw;
        break;
    }
    case ETM4_EL_P1:
        if (ETM4DataSyncNote* n = e->p1.sync) {
            if (n->count == 0 && *first_role) n->first_after_timestamp = 1;
            // The window of the note closes at the first timestamp after its
            // data sync; a note made after that timestamp keeps it.
            if (n->timestamp_after == 0) n->timestamp_after = raw;
            if (o && o->data_state) o->data_state->datasync_correlation_pending = 0;
        }
        break;
    case ETM4_EL_OVERFLOW:
        *first_role = false;
        break;
    default:
        s->report(ETM4_MSG_ERROR, "Unexpected element in pending_cs_timestamp_queue");
        break;
    }
}

}  // namespace

void ETM4StreamState::process_global_timestamp(u64 bits, u64 keep_mask) {
    const bool coresight = owner && owner->ts_source_kind() == 1;
    const bool first = !seen_timestamp && coresight;
    // A partial value means nothing until a full one was read.
    if (keep_mask != 0 && !(read_tracestate & ETM4_SYNC_TIMESTAMP)) return;
    const u64 raw = (raw_timestamp & keep_mask) | bits;
    if (raw == 0 && GEN_XSWITCH(XSW_IgnoreZeroCoreSightTimestamp)) return;

    raw_timestamp = raw;
    if (keep_mask == 0) have_timestamp = 1;
    if (datasync_timestamp_before != 0 && datasync_timestamp_after == 0) datasync_timestamp_after = raw;
    if (raw == 0) report(ETM4_MSG_PROTOCOL_ERROR, "Got timestamp of 0 in process_global_timestamp().");
    window_open = 0;
    // The first full timestamp after an injected discontinuity tells whether
    // the counter restarted: a value below the time reached before the
    // discontinuity is counted on from there.
    u64 offset = 0;
    if (owner) {
        if (owner->discontinuity_timestamp_valid && keep_mask == 0) {
            if (raw + owner->timestamp_offset < owner->discontinuity_timestamp)
                owner->timestamp_offset = owner->discontinuity_timestamp;
            owner->discontinuity_timestamp_valid = 0;
        }
        offset = owner->timestamp_offset;
    }
    converted_timestamp = coresight && owner ? owner->convertCoresightTimestamp(offset + raw) : offset + raw;
    seen_timestamp = seen_timestamp2 = 1;

    if (GSWITCH(ETM4NewDataSync)) {
        for (u32 n = 0; n < ETM4_NUM_SYNC_NUMBERS; ++n) {
            if (last_data_sync_of_number[n] && last_data_sync_of_number[n]->dsync.number_link == 2)
                last_data_sync_of_number[n]->dsync.number_link = 0;
            last_data_sync_of_number[n] = nullptr;
            if (window_after[n] == 0) window_after[n] = raw;
        }
    }

    bool first_role = true;
    if (!first && pending_cs_timestamp_queue_in_use) {
        for (ETM4Element* e : pending_cs_timestamp_queue) stamp_pending(this, e, raw, &first_role);
        pending_cs_timestamp_queue.clear();
    } else {
        // Walk from the newest element back to the last one that already
        // has its timestamp after.
        for (ETM4Element* e = newest_element(); e; e = prev_element(e)) {
            if (first) {
                e->timestamp = converted_timestamp;
                if (e->type == ETM4_EL_TRACE_STATE) {
                    e->tstate.set_flags |= ETM4_SYNC_TIMESTAMP;
                    e->tstate.clear_flags &= static_cast<u8>(~ETM4_SYNC_TIMESTAMP);
                }
            }
            if (e->type == ETM4_EL_DATA_SYNC) {
                if (e->dsync.timestamp_after != 0) {
                    if (!first) break;
                    continue;
                }
                stamp_pending(this, e, raw, &first_role);
            } else if ((e->type == ETM4_EL_P1 && e->p1.sync) || e->type == ETM4_EL_OVERFLOW) {
                stamp_pending(this, e, raw, &first_role);
            }
        }
        if (first) pending_cs_timestamp_queue.clear();
    }

    update_read_tracestate(ETM4_SYNC_TIMESTAMP, 0);
    if (first) tracestate |= ETM4_SYNC_TIMESTAMP;
}
