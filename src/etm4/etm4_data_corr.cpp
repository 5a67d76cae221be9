// Data-trace correlation of the ETMv4 decoder: P1 elements (addresses) are
// matched with the atoms of the instruction queue by P0 key, the values of
// P2 elements are filled into the atoms' data records by value key, and the
// Data packets are output with the instruction.
//
// Lining up the two streams: after a data synchronisation the first P1
// carries a note of that sync; it is placed at the matching data-sync
// element of the instruction queue (by number and count, or by comparing
// the CoreSight timestamp windows of both syncs), and the P0 element with
// its key before that marker becomes the last matched element (LME). Later
// P1 elements are matched walking forward from the LME.
#include <algorithm>

#include "base/gen_mem.h"
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"

namespace {

// When the data queue is this close to capacity, a data-sync P1 that cannot be placed is dropped
// as a data-side overflow instead of waiting.
constexpr u32 DATA_QUEUE_P1_DROP_MARGIN = 50;
// Margin for both queues in data_wait_check; nearer to full, waiting ends and an overflow is
// reported.
constexpr u32 WAIT_QUEUE_MARGIN = 100;
// Most P0 elements inspected when find_p0_by_lme searches backwards from the LME.
constexpr u32 LME_BACKWARD_LIMIT = 500;
// Extra serial distance data_wait_check allows while a record has more P1s than P2s.
constexpr u64 LME_WAIT_MARGIN = 250;
// Timestamp slack past the first data sync's after-timestamp before data_wait_check stops waiting.
constexpr u64 DATASYNC_WAIT_MARGIN = 200;
// Smallest shared span, in timestamp units, that timestamps_overlap_by_128 accepts.
constexpr u64 WINDOW_MIN_OVERLAP = 128;

// A capacity at or below the margin always counts as near, which also keeps capacity - margin from
// wrapping below zero.
bool near_capacity(const ETM4StreamState* s, u32 margin) {
    return s->capacity <= margin || s->count >= s->capacity - margin;
}

}  // namespace

// ===========================================================================
// Predicates and links
// ===========================================================================

bool TracePluginETM4::has_pending_data_values(const ETM4Element* atom) const {
    // Only executed atoms whose record holds a P1 qualify, and only while the instruction stream
    // is fully synchronised. When values are not traced any such atom counts; otherwise only one
    // where p2_count differs from the not-present count.
    if (!atom || atom->type != ETM4_EL_ATOM || !inst_state || !etm4_fully_synced(inst_state->tracestate)) return false;
    const etm4_data* r = atom->atom.data;
    if (!atom->atom.executed || !r || r->nelements == 0 || r->p1_count == 0) return false;
    return !data_values_traced || r->p2_count != r->p2_not_present_count;
}

bool TracePluginETM4::has_missing_data_values(const ETM4Element* atom) const {
    if (!atom || atom->type != ETM4_EL_ATOM || !inst_state || !etm4_fully_synced(inst_state->tracestate)) return false;
    const etm4_data* r = atom->atom.data;
    // Missing means fewer P1s arrived than the instruction has transfers; records with nelements
    // still 0 never count.
    return atom->atom.executed && r && r->nelements != 0 && r->p1_count < r->nelements;
}

bool TracePluginETM4::data_element_incomplete(const ETM4Element* atom) {
    if (!atom || atom->type != ETM4_EL_ATOM || !atom->atom.data) return false;
    const etm4_data* r = atom->atom.data;
    // Unlike the two predicates above, this ignores sync state and execution and looks only at the
    // record counters.
    return r->p1_count != 0 && r->p2_count != r->p2_not_present_count;
}

void TracePluginETM4::unlink_data_value(ETM4Element* atom, u32 slot) {
    if (!atom || atom->type != ETM4_EL_ATOM || !atom->atom.data || !data_state) return;
    const etm4_data_val* v = atom->atom.data->peek_val(slot);
    if (!v || v->val_key >= ETM4_NUM_VAL_KEYS) return;
    ETM4DataState* d = data_state;
    const u32 vk = v->val_key;
    if (d->p0_from_val_key[vk] == atom) {
        // A committed atom frees the entry. Otherwise the entry becomes cancelled_sentinel, so a
        // P2 still to come on that key is dropped by process_p2 instead of being reported as
        // lacking a P0.
        d->p0_from_val_key[vk] = atom->spec_state == ETM4_SPEC_COMMITTED ? nullptr : cancelled_sentinel;
        d->index_from_val_key[vk] = ETM4_NO_VAL_INDEX;
    }
    // The waiting entry is cleared whenever the slot had a P1, whichever element it holds.
    if (v->p1_set) d->p0_elements_waiting_for_val_key_read[vk] = nullptr;
}

void TracePluginETM4::unlink_data_values(ETM4Element* atom) {
    if (!atom || atom->type != ETM4_EL_ATOM || !atom->atom.data) return;
    // max_index bounds the slots in use; the min keeps the loop inside the 32 slots.
    const u32 n = std::min<u32>(atom->atom.data->max_index, ETM4_DATA_MAX_VALS);
    for (u32 i = 0; i < n; ++i) unlink_data_value(atom, i);
}

void TracePluginETM4::trim_pending_numbered_markers(u64 serial) {
    auto& q = inst_state->pending_numbered_markers;
    while (!q.empty() && q.front()->serial < serial) q.pop_front();
}

void TracePluginETM4::record_data_side_data_sync(const ETM4Element* sync) {
    if (!sync || sync->type != ETM4_EL_DATA_SYNC || !data_state) return;
    // corr_value is the data side's sync timestamp that data_wait_check compares with the first
    // instruction-side data sync.
    data_state->corr_value = sync->dsync.timestamp_before;
    // With ETM4NewDataSync, numbered syncs (count 0) are kept per number modulo
    // ETM4_NUM_SYNC_NUMBERS, the two latest each. correlate_datasync reads the newest of them.
    if (sync->dsync.count == 0 && GSWITCH(ETM4NewDataSync)) {
        auto& history = data_state->output_numbered_datasyncs[sync->dsync.number % ETM4_NUM_SYNC_NUMBERS];
        history.push_back(sync->dsync);
        while (history.size() > 2) history.pop_front();
    }
}

void TracePluginETM4::overflow_reset() {
    // The instruction side is reset as for an overflow: the queue is discarded, read sync is
    // preset and an overflow element is queued, so matching restarts at the next data sync.
    discard_inst_queue();
    inst_state->preset_read_tracestate(false);
    trace_info_seen = 1;
    data_trace_active = 0;
    inst_state->window_open = 1;
    inst_state->add_overflow_element();
}

// ===========================================================================
// P1 processing
// ===========================================================================

void TracePluginETM4::discard_p1(ETM4Element* p1) {
    ETM4DataState* d = data_state;
    const u32 vk = p1->p1.val_key;
    if (vk < ETM4_NUM_VAL_KEYS) {
        // A P1 still awaiting its value-key read hands the wait over to the P0 table as cancelled.
        if (d->p1_elements_waiting_for_val_key_read[vk] == p1) {
            d->p1_elements_waiting_for_val_key_read[vk] = nullptr;
            d->p0_elements_waiting_for_val_key_read[vk] = cancelled_sentinel;
        }
        // Whatever the key held, a P2 arriving for it is now discarded by process_p1 or
        // process_p2.
        d->p0_from_val_key[vk] = cancelled_sentinel;
    }
    debugLog("Discarding P1 dser=%I64d, ikey=%d, vkey=%d as cancelled", p1->serial, static_cast<int>(p1->inst_key),
             static_cast<int>(vk));
}

void TracePluginETM4::set_last_matched_element(ETM4Element* p0, ETM4Element* p1) {
    ETM4InstructionState* is = inst_state;
    if (is->last_matched_element == p0) return;
    const bool was_valid = is->lme_valid != 0;
    is->last_matched_element = p0;
    is->lme_valid = 1;
    // Example: with max_p0_key 16 and a match of key 3, target is (8 + 3 + 1) % 16 = 12. Atoms
    // from the oldest up to, but not including, the nearest earlier P0 with key 12 are marked
    // data_lost.
    if (!was_valid) {
        // First match since the data sync was closed: atoms well before the
        // match (half the key space back) can no longer get their data.
        const u32 m = max_p0_key ? max_p0_key : 1;
        const u32 target = (m / 2 + p0->inst_key + 1) % m;
        ETM4Element* b =
            is->find_prev(p0, [target](const ETM4Element* e) { return etm4_is_p0_type(e->type) && e->inst_key == target; });
        if (b)
            for (ETM4Element* e = is->oldest_element(); e && e != b; e = is->next_element(e))
                if (e->type == ETM4_EL_ATOM) e->atom.data_lost = 1;
    }
    const char* why = p1 && p1->p1.sync ? "First after sync" : "";
    if (p0->type == ETM4_EL_ATOM)
        debugLog("New LME %s: ikey=%d iser=%I64d, dser=%I64d", why, static_cast<int>(p0->inst_key), p0->serial,
                 p1 ? p1->serial : 0ull);
    else
        debugLog("New LME %s: Non-ATOM iser=%I64d, dser=%I64d", why, p0->serial, p1 ? p1->serial : 0ull);
}

// Returns 1 when the instruction is not in the queue yet and the caller should retry; 0 otherwise,
// with *p0 set on a match and null when the P1 was dropped or data closed.
int TracePluginETM4::find_p0_by_lme(ETM4Element* p1, ETM4Element** p0) {
    ETM4InstructionState* is = inst_state;
    ETM4Element* lme = is->last_matched_element;
    *p0 = nullptr;
    // Without an LME nothing can be placed, so the P1 is dropped and later P1s are marked lost
    // until the next data sync. The instruction-side sync is closed unless filtering is on.
    if (!lme) {
        if (!data_filtering) is->close_data_sync(1);
        discard_p1(p1);
        data_state->p1_lost = 1;
        is->data_overflow_guard = nullptr;
        return 0;
    }
    ETM4Element* e = lme;
    for (; e; e = is->next_element(e)) {
        if (e->type == ETM4_EL_CANCEL) break;
        if (etm4_is_p0_type(e->type) && e->inst_key == p1->inst_key) {
            set_last_matched_element(e, p1);
            *p0 = e;
            return 0;
        }
        // An overflow between the LME and the instruction clears open_data, so ordinary P1s are
        // ignored until a data sync reopens it.
        if (e->type == ETM4_EL_OVERFLOW) {
            open_data = 0;
            return 0;
        }
    }
    if (!e) return 1;  // the instruction has not been traced yet
    // After a cancel the instruction may lie before the LME.
    u32 seen = 0;
    // The backward match found after a cancel does not move the LME. The search stops at a free
    // element or after 500 P0 elements.
    for (ETM4Element* b = is->prev_element(lme); b && seen < LME_BACKWARD_LIMIT; b = is->prev_element(b)) {
        if (b->type == ETM4_EL_FREE) break;
        if (!etm4_is_p0_type(b->type)) continue;
        ++seen;
        if (b->inst_key == p1->inst_key) {
            *p0 = b;
            return 0;
        }
    }
    discard_p1(p1);
    return 0;
}

void TracePluginETM4::link_p1_to_p0(ETM4Element* p1, ETM4Element* p0) {
    ETM4DataState* d = data_state;
    const u32 vk = p1->p1.val_key;
    const u32 idx = p1->p1.idx;
    // Placeholder P0s take no data, so their P1s are dropped like cancelled ones.
    if (p0->type == ETM4_EL_PLACEHOLDER) {
        discard_p1(p1);
        return;
    }
    if (p0->type != ETM4_EL_ATOM) {
        reportMessage(ETM4_MSG_ERROR, "p1 dser=%I64d linked to non-Atom iser=%I64d", p1->serial, p0->serial);
        return;
    }
    // This guard also keeps idx and vk inside get_val's 32 slots and the value-key tables.
    if (idx >= ETM4_DATA_MAX_VALS || vk >= ETM4_NUM_VAL_KEYS) {
        // A transfer index the record cannot hold comes from a bad packet.
        reportMessage(ETM4_MSG_ERROR, "p1 dser=%I64d has transfer index %d beyond %d", p1->serial,
                      static_cast<int>(idx), static_cast<int>(ETM4_DATA_MAX_VALS - 1));
        discard_p1(p1);
        return;
    }
    etm4_data* rec = p0->atom.data;
    if (!rec) {
        rec = alloc_etm4_data();
        p0->atom.data = rec;
    }
    rec->inst_key = p1->inst_key;
    etm4_data_val* v = rec->get_val(idx);
    // A repeated P1 backs its slot out of every counter and key table. It then resets the slot,
    // keeping only size, which came from the instruction.
    if (v->p1_set) {
        // A later P1 for the same transfer replaces the earlier one.
        if (rec->p1_count) --rec->p1_count;
        if (v->p2_set) {
            v->p2_set = 0;
            if (rec->p2_count) --rec->p2_count;
            if (v->p2_not_present && rec->p2_not_present_count) --rec->p2_not_present_count;
        }
        unlink_data_value(p0, idx);
        const u8 size = v->size;
        *v = etm4_data_val{};
        v->size = size;
    }
    ++rec->p1_count;
    rec->max_index = static_cast<u8>(std::max<u32>(rec->max_index, idx + 1));
    v->p1_set = 1;
    v->p1_serial = p1->serial;
    v->val_key = vk;
    v->p2_not_present = p1->p1.no_p2;
    v->address = p1->p1.address;
    // No P2 will follow, so the slot counts as complete at once in both p2_count and the
    // not-present count.
    if (p1->p1.no_p2) {
        v->p2_set = 1;
        ++rec->p2_count;
        ++rec->p2_not_present_count;
        if (rec->nelements != 0 && rec->p2_count > rec->nelements)
            reportMessage(ETM4_MSG_ERROR, "p2 not present stomping on p2_count");
    }
    // The wait for this value key's read passes from the P1 to its P0.
    if (d->p1_elements_waiting_for_val_key_read[vk] == p1) {
        d->p1_elements_waiting_for_val_key_read[vk] = nullptr;
        d->p0_elements_waiting_for_val_key_read[vk] = p0;
    }
    // Transfer 0's address is the record base; emit_data_packets derives the other transfer
    // addresses from it.
    if (idx == 0) rec->address = p1->p1.address;
    // process_p1 waits while a key is held, so these entries should be free here. If not, an error
    // is reported and linking goes on.
    if (d->p0_from_val_key[vk]) reportMessage(ETM4_MSG_ERROR, "new p1 element stomping on p0_from_val_key");
    if (d->index_from_val_key[vk] != ETM4_NO_VAL_INDEX)
        reportMessage(ETM4_MSG_ERROR, "new p1 element stomping on index_from_val_key");
    // A superseded P1 does not claim its value key, which stays free for the P1 that superseded
    // it.
    if (p1->p1.superseded_by == 0) {
        d->p0_from_val_key[vk] = p0;
        d->index_from_val_key[vk] = idx;
    }
}

// Returns 1 to retry this P1 later and 0 once it is linked or dropped.
int TracePluginETM4::process_p1(ETM4Element* p1) {
    ETM4DataState* d = data_state;
    ETM4InstructionState* is = inst_state;
    const u32 vk = p1->p1.val_key;
    if (vk >= ETM4_NUM_VAL_KEYS) return 0;
    ETM4Element*& held = d->p0_from_val_key[vk];
    // Entries held by a cancelled, lost or already output P0 can no longer get a P2, so they are
    // freed before the check.
    if (held && (held == cancelled_sentinel || held == lost_sentinel || held->output)) {
        held = nullptr;
        d->index_from_val_key[vk] = ETM4_NO_VAL_INDEX;
    }
    // Linking now would attach the earlier transfer's P2 to this P1.
    if (held) return 1;  // the earlier use of this value key is not finished

    ETM4Element* p0 = nullptr;
    if (p1->p1.sync) {
        d->p1_lost = 0;
        const int r = GSWITCH(ETM4NewDataSync) ? correlate_datasync_with_history(p1, &p0)
                                               : correlate_datasync_by_window(p1, &p0);
        if (!p0) {
            // There is no room to wait for the instruction stream, so the P1 is dropped, both
            // sides close their syncs, and overflow_seen is set.
            if (near_capacity(d, DATA_QUEUE_P1_DROP_MARGIN)) {
                // No room to wait for the instruction stream: treat as a
                // data-side overflow.
                discard_p1(p1);
                d->p1_lost = 1;
                is->data_overflow_guard = nullptr;
                is->close_data_sync(0);
                d->close_data_sync(0);
                overflow_seen = 1;
                return 0;
            }
            return r;
        }
        // The LME only moves forward in serial order.
        if (!is->last_matched_element || p0->serial > is->last_matched_element->serial)
            set_last_matched_element(p0, p1);
    } else {
        // Ordinary P1s are ignored while data is closed, and dropped while p1_lost holds after a
        // loss.
        if (!open_data) return 0;
        if (d->p1_lost) {
            discard_p1(p1);
            return 0;
        }
        const int r = find_p0_by_lme(p1, &p0);
        if (!p0) return r;
    }
    link_p1_to_p0(p1, p0);
    return 0;
}

// ===========================================================================
// Placing a data-sync note
// ===========================================================================

bool TracePluginETM4::timestamps_overlap(bool relaxed, u64 itb, u64 ita, u64 dtb, u64 dta) {
    // The windows [itb, ita] and [dtb, dta] must intersect. Both after-timestamps must be
    // non-zero, and zero before-timestamps pass only when relaxed.
    return ita != 0 && dta != 0 && (relaxed || (itb != 0 && dtb != 0)) && dta >= itb && dtb <= ita;
}

bool TracePluginETM4::timestamps_overlap_by_128(bool relaxed, u64 itb, u64 ita, u64 dtb, u64 dta) {
    if (!timestamps_overlap(relaxed, itb, ita, dtb, dta)) return false;
    // The shared span is min(ita - dtb, dta - itb), which cannot go below zero after the test
    // above. Example: itb 100, ita 300, dtb 250, dta 400 overlap, but by only 50, so the test
    // fails.
    return std::min(ita - dtb, dta - itb) >= WINDOW_MIN_OVERLAP;
}

namespace {

// Common steps of both placement strategies. `history` selects the
// timestamp-history placement (ETM4NewDataSync) over the plain window test.
int correlate_datasync(TracePluginETM4* p, ETM4Element* p1, ETM4Element** out, bool history) {
    // Returns 1 to retry later and 0 when done. *out is set to the matching P0 or left null when
    // the P1 was dropped or could not be placed.
    ETM4DataState* d = p->data_state;
    ETM4InstructionState* is = p->inst_state;
    const ETM4DataSyncNote& n = *p1->p1.sync;
    *out = nullptr;
    // While one placement is pending, every sync note waits until the flag is cleared.
    if (d->datasync_correlation_pending) return 1;

    const bool relaxed = p->data_resync_request != 0;
    ETM4Element* marker = nullptr;
    const char* reason = nullptr;
    auto same_sync = [&n](const ETM4Element* e) { return e->dsync.number == n.number && e->dsync.count == n.count; };
    auto close_if_invalidating = [p, is]() {
        if (p->write_invalidation && !p->data_first_chunk) is->close_data_sync(0);
    };

    // The guard is the last placed marker. The next data-sync element after it must carry this
    // note's number and count; otherwise placement falls to timestamps. Reaching the queue end
    // first makes placement pending.
    if (is->data_overflow_guard) {
        ETM4Element* e = is->next_element(is->data_overflow_guard);
        for (; e; e = is->next_element(e)) {
            if (e->type == ETM4_EL_OVERFLOW) break;
            if (e->type == ETM4_EL_DATA_SYNC) {
                if (same_sync(e)) {
                    marker = e;
                    reason = "sync from last datasync";
                }
                break;
            }
        }
        if (!e) {
            d->datasync_correlation_pending = 1;
            return 1;
        }
    } else if (p->open_data) {
        // Without a guard, the oldest data-sync element must be this note. Any other sync means
        // the instruction side has gone past it, so the P1 is dropped and data is marked lost.
        for (ETM4Element* e = is->oldest_element(); e; e = is->next_element(e)) {
            if (e->type == ETM4_EL_OVERFLOW) break;
            if (e->type != ETM4_EL_DATA_SYNC) continue;
            if (same_sync(e)) {
                marker = e;
                reason = "sync from start of queue";
                break;
            }
            p->discard_p1(p1);
            if (!p->data_filtering) {
                p->reportMessage(ETM4_MSG_ERROR, "Insufficient Data Analysis Size to correlate data sync %d.%d dser=%I64d",
                                 static_cast<int>(n.number), static_cast<int>(n.count), p1->serial);
                is->close_data_sync(1);
            }
            d->p1_lost = 1;
            is->data_overflow_guard = nullptr;
            return 0;
        }
    }

    if (!marker) {
        bool placeable;
        if (history) {
            auto& hist = d->output_numbered_datasyncs[n.number % ETM4_NUM_SYNC_NUMBERS];
            if (hist.empty()) {
                p->discard_p1(p1);
                p->reportMessage(ETM4_MSG_ERROR, "output_numbered_datasyncs is empty when processing P1 after datasync");
                return 0;
            }
            ETM4DataSyncPayload& cur = hist.back();
            // Only a numbered sync (count 0) can be placed by timestamps. Its after-timestamp is
            // copied into the latest history entry. A number link blocks placement when the note
            // has an after-timestamp, and always unless relaxed; a missing before-timestamp also
            // blocks it unless relaxed.
            placeable = n.count == 0;
            if (placeable) {
                gen_assert_check(n.timestamp_before == cur.timestamp_before,
                                 "p1->u.p1.datasync->timestamp_before == cur_datasync.timestamp_before", __FILE__,
                                 __LINE__, 0);
                gen_assert_check(cur.timestamp_after == 0 || n.timestamp_after == cur.timestamp_after,
                                 "cur_datasync.timestamp_after == 0 || p1->u.p1.datasync->timestamp_after == "
                                 "cur_datasync.timestamp_after",
                                 __FILE__, __LINE__, 0);
                cur.timestamp_after = n.timestamp_after;
                if ((n.timestamp_after != 0 && cur.number_link == 1) ||
                    (!relaxed && (cur.timestamp_before == 0 || cur.number_link == 1)))
                    placeable = false;
            }
        } else {
            // Window strategy: a numbered sync with no after-timestamp, or one marked first after
            // timestamp; it also needs a window-opening before-timestamp unless relaxed.
            placeable = n.count == 0 && (n.timestamp_after == 0 || n.first_after_timestamp) &&
                        ((n.timestamp_before != 0 && n.opens_window) || relaxed);
        }
        // An unplaceable note closes data: the guard and the P1 are dropped.
        if (!placeable) {
            p->open_data = 0;
            is->data_overflow_guard = nullptr;
            close_if_invalidating();
            p->discard_p1(p1);
            return 0;
        }
        // Pending markers are searched only when the note has an after-timestamp and its
        // before-timestamp lies behind the instruction side's raw timestamp.
        if (n.timestamp_after != 0 && n.timestamp_before < is->raw_timestamp) {
            for (ETM4Element* e : is->pending_numbered_markers) {
                const ETM4DataSyncPayload& s = e->dsync;
                // A marker starting after the note's window ends the search at once, with no
                // placement and the P1 kept.
                if (s.timestamp_before != 0 && n.timestamp_after < s.timestamp_before) {
                    close_if_invalidating();
                    return 0;
                }
                if (s.number != n.number) continue;
                // Identity: same count, with the marker opening a window as first after timestamp
                // (or relaxed mode).
                const bool identity =
                    s.count == n.count && ((s.opens_window && s.first_after_timestamp) || relaxed);
                const bool overlap =
                    TracePluginETM4::timestamps_overlap(relaxed, s.timestamp_before, s.timestamp_after,
                                                        n.timestamp_before, n.timestamp_after);
                if (!history) {
                    if (identity && overlap) {
                        marker = e;
                        break;
                    }
                    continue;
                }
                // History mode skips number-linked markers unless relaxed. Without identity it
                // needs a 128-unit overlap, and gives up as ambiguous when a neighbouring window
                // would fit as well.
                if (!relaxed && s.number_link != 0) continue;
                if (identity && overlap) {
                    marker = e;
                    break;
                }
                if (!TracePluginETM4::timestamps_overlap_by_128(relaxed, s.timestamp_before, s.timestamp_after,
                                                                n.timestamp_before, n.timestamp_after))
                    continue;
                if (TracePluginETM4::timestamps_overlap_by_128(relaxed, s.timestamp_before, s.timestamp_after,
                                                               n.window_before, n.window_after) ||
                    TracePluginETM4::timestamps_overlap_by_128(relaxed, s.prev_window_before, s.prev_window_after,
                                                               n.timestamp_before, n.timestamp_after)) {
                    // Ambiguous: the neighbouring windows would fit too.
                    close_if_invalidating();
                    return 0;
                }
                marker = e;
                break;
            }
            if (marker) {
                reason = "sync from timestamps";
                // A timestamp placement satisfies any resync request and ends first-chunk
                // handling.
                p->data_resync_request = 0;
                p->data_first_chunk = 0;
            }
        }
        if (!marker) {
            d->datasync_correlation_pending = 1;
            return 1;
        }
    }

    // The placed marker becomes the guard from which the next note is searched.
    is->data_overflow_guard = marker;
    p->debugLog("InstDataSync %d.%d, iser=%I64d dser=%I64d itb=0x%llx, ita=0x%llx, dtb=0x%llx, dta=0x%llx",
                static_cast<int>(marker->dsync.number), static_cast<int>(marker->dsync.count), marker->serial,
                p1->serial, static_cast<unsigned long long>(marker->dsync.timestamp_before),
                static_cast<unsigned long long>(marker->dsync.timestamp_after),
                static_cast<unsigned long long>(n.timestamp_before), static_cast<unsigned long long>(n.timestamp_after));
    p->debugLog("%s", reason);

    if (!p->open_data) {
        // Values of P1 elements from before the synchronisation are lost.
        const u32 own = p1->p1.val_key;
        // When data was not open, every unclaimed value key is marked lost, so P2s of P1s from
        // before the sync are dropped. The note's own key is excluded.
        for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; ++k)
            if (k != own && !d->p0_from_val_key[k]) d->p0_from_val_key[k] = p->lost_sentinel;
    }

    ETM4Element* match = nullptr;
    // Searches back from the marker for the P0 with the note's key. An overflow or discard in
    // between means the instruction is gone, so data stays lost.
    for (ETM4Element* e = is->prev_element(marker); e; e = is->prev_element(e)) {
        if (e->type == ETM4_EL_OVERFLOW || e->type == ETM4_EL_DISCARD) {
            is->close_data_sync(0);
            d->p1_lost = 1;
            break;
        }
        if (etm4_is_p0_type(e->type) && e->inst_key == p1->inst_key) {
            match = e;
            break;
        }
    }
    // Markers older than this one can no longer be matched and are trimmed.
    p->trim_pending_numbered_markers(marker->serial);
    if (!match) {
        p->discard_p1(p1);
        return 0;
    }
    p->open_data = 1;
    *out = match;
    return 0;
}

}  // namespace

int TracePluginETM4::correlate_datasync_with_history(ETM4Element* p1, ETM4Element** p0) {
    return correlate_datasync(this, p1, p0, true);
}

int TracePluginETM4::correlate_datasync_by_window(ETM4Element* p1, ETM4Element** p0) {
    return correlate_datasync(this, p1, p0, false);
}

// ===========================================================================
// P2 processing
// ===========================================================================

int TracePluginETM4::process_p2(ETM4Element* p2) {
    // P2s are ignored while data is closed.
    if (!open_data) return 0;
    ETM4DataState* d = data_state;
    const u32 vk = p2->p2.val_key;
    if (vk >= ETM4_NUM_VAL_KEYS) return 0;
    ETM4Element* e = d->p0_from_val_key[vk];
    // Without a P0 the value may belong to an uncorrelated P1 record. uncorrelated_data selects
    // dropping (0), output with the stored address and size (1) or an error report (2), and is
    // forced to 0 after an overflow. The entry is cleared either way.
    if (!e) {
        ETM4UncorrelatedValue& u = d->uncorrelated[vk];
        if (!u.in_use) {
            reportMessage(ETM4_MSG_ERROR, "No P0 element for P2 element with vkey=%d, dser=%I64d", static_cast<int>(vk),
                          p2->serial);
            return 0;
        }
        if (overflow_seen) uncorrelated_data = 0;
        switch (uncorrelated_data) {
        case 0: break;
        case 1: addDataPackets(1, 0, u.address, u.size, &p2->p2.value, 1); break;
        case 2:
            reportMessage(ETM4_MSG_ERROR,
                          "Uncorrelated data:  address=%016I64x value=%016I64x vkey=%d, P1 dser=%I64d, P2 dser=%I64d",
                          u.address, p2->p2.value, static_cast<int>(vk), u.p1_serial, p2->serial);
            break;
        default: reportMessage(ETM4_MSG_ERROR, "Unexpected uncorrelated_data_behavior"); break;
        }
        u = ETM4UncorrelatedValue{};
        return 0;
    }
    // Each sentinel absorbs one P2 and then frees the key.
    if (e == cancelled_sentinel) {
        debugLog("Discarding P2 element as cancelled dser=%I64d, vkey=%d", p2->serial, static_cast<int>(vk));
        d->p0_from_val_key[vk] = nullptr;
        return 0;
    }
    if (e == lost_sentinel) {
        debugLog("Discarding P2 element because the linked P1 was lost due to overflow dser=%I64d, vkey=%d",
                 p2->serial, static_cast<int>(vk));
        d->p0_from_val_key[vk] = nullptr;
        return 0;
    }
    etm4_data* rec = e->type == ETM4_EL_ATOM ? e->atom.data : nullptr;
    if (!rec) {
        reportMessage(ETM4_MSG_ERROR, "No P1 element for P2 element with vkey=%d, dser=%I64d", static_cast<int>(vk),
                      p2->serial);
        return 0;
    }
    const u32 slot = d->index_from_val_key[vk];
    // The slot comes from the index table. The val_key check catches a slot that was reset for
    // another key after the P1 registered.
    etm4_data_val* v = slot < ETM4_DATA_MAX_VALS ? rec->get_val(slot) : nullptr;
    if (!v || v->val_key != vk) {
        reportMessage(ETM4_MSG_ERROR, "Mismatched key in slot %d of data with ikey=%d, p1_dser=%I64d, p2_dser=%I64d",
                      static_cast<int>(slot), static_cast<int>(rec->inst_key), v ? v->p1_serial : 0ull, p2->serial);
        return 0;
    }
    // A slot already holding a value makes this P2 wait (return 1).
    if (v->p2_set) return 1;
    ++rec->p2_count;
    if (rec->nelements != 0 && rec->p2_count > rec->nelements)
        reportMessage(ETM4_MSG_ERROR, "process_p2(): more p2 elements than data transfers ikey=%d, p1_dser=%I64d, p2_dser=%I64d",
                      static_cast<int>(rec->inst_key), v->p1_serial, p2->serial);
    v->p2_set = 1;
    v->p2_serial = p2->serial;
    v->value = p2->p2.value;
    v->val_key = vk;
    v->value_unknown = p2->p2.value_unknown;
    // Freeing both entries lets the next P1 with this value key link instead of waiting in
    // process_p1.
    d->p0_from_val_key[vk] = nullptr;
    d->index_from_val_key[vk] = ETM4_NO_VAL_INDEX;
    return 0;
}

// ===========================================================================
// Waiting and output
// ===========================================================================

bool TracePluginETM4::data_wait_check(ETM4Element* atom, bool* overflow) {
    *overflow = false;
    // Atoms marked data_lost by set_last_matched_element never wait.
    if (atom->type == ETM4_EL_ATOM && atom->atom.data_lost) return false;
    ETM4InstructionState* is = inst_state;
    if (near_capacity(is, WAIT_QUEUE_MARGIN) || (data_state && near_capacity(data_state, WAIT_QUEUE_MARGIN))) {
        *overflow = true;
        return false;
    }
    const etm4_data* rec = atom->type == ETM4_EL_ATOM ? atom->atom.data : nullptr;
    const u64 margin = rec && rec->p1_count > rec->p2_count ? LME_WAIT_MARGIN : 0;
    const ETM4Element* lme = is->last_matched_element;
    // Waiting ends once the LME is more than 4 * max_p0_key serials, plus 250 while P1s outnumber
    // P2s, past the atom. Example: with max_p0_key 16, an atom at serial 1000 stops waiting once
    // the LME passes 1064.
    if (lme && atom->serial + 4ull * max_p0_key + margin < lme->serial) return false;
    const ETM4Element* fds = is->first_data_sync;
    // Waiting also ends when the data side's sync timestamp has moved more than 200 past the first
    // instruction-side data sync's after-timestamp.
    if (fds && data_state && fds->dsync.timestamp_after != 0 &&
        fds->dsync.timestamp_after + DATASYNC_WAIT_MARGIN < data_state->corr_value)
        return false;
    // On true the queue is marked as waiting for P2 elements.
    is->mark_waiting_type(ETM4_EL_P2);
    return true;
}

void TracePluginETM4::emit_data_packets(etm4_data* rec) {
    if (!rec) {
        reportMessage(ETM4_MSG_ERROR, "Null data in emit_data_packets()");
        return;
    }
    u32 n = std::min<u32>(rec->nelements, ETM4_DATA_MAX_VALS);
    bool failed = false;
    // For an exclusive store the last transfer is the status word and is not output. A missing or
    // not-present status outputs nothing. A non-zero status marks a failed store, output only with
    // show_failed_stores.
    if (rec->exclusive && n > 0) {
        // The last transfer is the status word of the store.
        --n;
        const etm4_data_val* status = rec->peek_val(n);
        if (!status || !status->p2_set || status->p2_not_present) return;
        if (status->value != 0) {
            if (!show_failed_stores) return;
            failed = true;
        }
    }
    for (u32 i = 0; i < n; ++i) {
        const etm4_data_val* v = rec->get_val(i);
        // Slots traced by P1 (not captured by the probe) release their waiting entry as they are
        // output.
        if (v->p1_set && !v->probe_captured && v->val_key < ETM4_NUM_VAL_KEYS && data_state)
            data_state->p0_elements_waiting_for_val_key_read[v->val_key] = nullptr;
        // Example: base 0x1000, size 4, transfer 2 gives 0x1008.
        u64 address = rec->address + static_cast<u64>(rec->size) * i;
        // Flag bits: 1 load, 2 store, 4 failed store, 8 value unknown or absent, and 0x10 address
        // not traced (address forced to 0).
        int flags = rec->store ? 2 : 1;
        if (v->value_unknown || !v->p2_set || v->p2_not_present) flags |= 8;
        if (!data_addrs_traced) {
            flags |= 0x10;
            address = 0;
        }
        if (failed) flags |= 4;
        addDataPackets(1, flags, address, rec->size, &v->value, 0);
    }
}

void TracePluginETM4::explain_data_packets(etm4_data* rec) {
    if (!rec) {
        reportMessage(ETM4_MSG_ERROR, "Null data in explain_data_packets()");
        return;
    }
    // Walks the slots up to max_index and stops at the first one missing. Every line shows the
    // record base address, not the per-transfer one.
    const u32 n = std::min<u32>(rec->max_index, ETM4_DATA_MAX_VALS);
    const unsigned long long addr = rec->address;
    for (u32 i = 0; i < n; ++i) {
        const etm4_data_val* v = rec->peek_val(i);
        if (!v) break;
        const int vk = static_cast<int>(v->val_key);
        if (v->p2_set && !data_values_traced)
            debugLog("Data Output: addr=0x%llx (no val): idx=%d, p1_dser=%I64d, vkey=%d", addr, static_cast<int>(i),
                     v->p1_serial, vk);
        else if (v->p2_set && v->p2_not_present)
            debugLog("Data Discarded (no P2): idx=%d, p1_dser=%I64d, vkey=%d", static_cast<int>(i), v->p1_serial, vk);
        else if (v->p2_set)
            debugLog("Data Output: addr=0x%llx, val=0x%llx, idx=%d, p1_dser=%I64d, p2_dser=%I64d, vkey=%d", addr,
                     static_cast<unsigned long long>(v->value), static_cast<int>(i), v->p1_serial, v->p2_serial, vk);
        else if (v->p1_set)
            debugLog("Data Output (unknown value): idx=%d, p1_dser=%I64d, p2_dser=%I64d, vkey=%d", static_cast<int>(i),
                     v->p1_serial, v->p2_serial, vk);
    }
}
