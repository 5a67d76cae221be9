// TracePluginETM4: the state carried between chunks.
//
// The end cookie holds the decoder's complete state at the end of a chunk
// (element queues, stream states, front-end state, flow position, return
// stack); the next request hands it back as its start cookie. The start
// cookie describes where a chunk first reached full synchronisation and what
// became of the speculative and conditional elements queued before that
// point, so that the decode of the chunk before can end exactly there.
//
// A start cookie is untrusted input. Every member is checked; a cookie that
// this decoder cannot have written is reported and the decoder starts from
// nothing, as it does without a cookie.
#include <cstdarg>
#include <cstdio>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "coresight/hssp_frame_source.h"
#include "coresight/cs_timestamp.h"
#include "coresight/probe_frame_source.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_state_json.h"
#include "formats/json/js_value.h"

namespace {

// Instruction sets: 0 ARM, 1 Thumb, 2 AArch64.
constexpr u64 MAX_IS = 2;
// Passed as the maximum to ETM4CookieReader::uint or entry, this value turns the range check off.
// Any integer is then accepted, and a negative one comes back as its two's-complement u64.
constexpr u64 ALL_ONES = ~u64{0};

// Cookies are written and read only when the plugin may decode in parallel and shingle is off.
// saveState, write_start_cookie and restoreState (for a non-null cookie) return early otherwise.
bool cookies_enabled(const TracePluginETM4* p) { return p->plugin_info.can_decode_in_parallel && !p->shingle; }

// A null-safe type test, so callers can pass the result of a failed lookup straight in.
bool is_int(const JsValue* v) { return v != nullptr && v->type == JS_INT; }

// ---------------------------------------------------------------------------
// Saving

JsValue* save_element(ETM4StreamState* s, const ETM4Element* e) {
    // Every element gets its type, spec_state and output, and P0 types also get inst_key. The
    // switch then adds the per-type payload under the key names that make_element looks up when
    // the queue is rebuilt.
    JsValue* o = JsValue_NewObject();
    JsValue_ObjAddUint32(o, "type", e->type);
    JsValue_ObjAddUint32(o, "spec_state", e->spec_state);
    JsValue_ObjAddBool(o, "output", e->output);
    if (etm4_is_p0_type(e->type)) JsValue_ObjAddUint32(o, "inst_key", e->inst_key);
    switch (e->type) {
    case ETM4_EL_EXCEPTION:
        JsValue_ObjAddUint64(o, "address", e->exc.address);
        JsValue_ObjAddUint32(o, "is", e->exc.is);
        JsValue_ObjAddUint16(o, "exception_type", e->exc.exception_type);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        break;
    case ETM4_EL_ATOM:
        JsValue_ObjAddBool(o, "executed", e->atom.executed);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        JsValue_ObjAddUint8(o, "mispredict_count", e->atom.mispredict_count);
        // The data object is saved only when present. On restore, the absent key leaves the
        // element's data null.
        if (e->atom.data != nullptr) JsValue_ObjAdd(o, "data", etm4_state_save_data(e->atom.data));
        break;
    case ETM4_EL_ADDRESS:
        JsValue_ObjAddUint64(o, "address", e->addr.address);
        JsValue_ObjAddUint32(o, "is", e->addr.is);
        JsValue_ObjAddUint32(o, "flags", e->addr.flags);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        break;
    case ETM4_EL_CONTEXT:
        JsValue_ObjAddUint8(o, "info_byte", e->ctx.info_byte);
        JsValue_ObjAddUint32(o, "context_id", e->ctx.context_id);
        JsValue_ObjAddUint32(o, "vmid", e->ctx.vmid);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        JsValue_ObjAddUint8(o, "execution_state_before", e->ctx.state_before);
        break;
    case ETM4_EL_EVENT:
        JsValue_ObjAddUint8(o, "event", e->event.event);
        break;
    case ETM4_EL_TRACE_STATE:
        JsValue_ObjAddUint8(o, "set_flags", e->tstate.set_flags);
        JsValue_ObjAddUint8(o, "clear_flags", e->tstate.clear_flags);
        break;
    case ETM4_EL_P1:
        JsValue_ObjAddUint64(o, "address", e->p1.address);
        JsValue_ObjAddUint32(o, "inst_key", e->inst_key);
        JsValue_ObjAddUint32(o, "val_key", e->p1.val_key);
        JsValue_ObjAddUint32(o, "idx", e->p1.idx);
        break;
    case ETM4_EL_P2:
        JsValue_ObjAddUint64(o, "value", e->p2.value);
        JsValue_ObjAddUint32(o, "val_key", e->p2.val_key);
        JsValue_ObjAddBool(o, "value_unknown", e->p2.value_unknown);
        break;
    case ETM4_EL_DATA_SYNC:
        JsValue_ObjAddUint32(o, "num", e->dsync.number);
        JsValue_ObjAddUint32(o, "count", e->dsync.count);
        break;
    case ETM4_EL_WALLTIME:
        JsValue_ObjAddUint64(o, "walltime", e->walltime.walltime);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        break;
    case ETM4_EL_COND_INST:
        JsValue_ObjAddUint32(o, "cond_c_key", e->cond.cond_c_key);
        JsValue_ObjAddUint8(o, "result", e->cond.result);
        break;
    case ETM4_EL_COND_RESULT:
        JsValue_ObjAddUint32(o, "cond_r_key", e->cond_result.cond_r_key);
        JsValue_ObjAddUint8(o, "result", e->cond_result.result);
        break;
    case ETM4_EL_CYCLE_COUNT:
        JsValue_ObjAddUint32(o, "cycle_count", e->cycles.cycle_count);
        break;
    case ETM4_EL_MARKER:
        JsValue_ObjAddUint64(o, "num", e->marker.value);
        break;
    case ETM4_EL_INJECTED_DISCONTINUITY:
        JsValue_ObjAddUint32(o, "tspe_event", e->disc.tspe_event);
        JsValue_ObjAddBool(o, "allow_duplicate", e->disc.allow_duplicate);
        break;
    case ETM4_EL_STAT_CHANGED:
        JsValue_ObjAddUint64(o, "pc", e->stat.pc);
        JsValue_ObjAddUint32(o, "stat", e->stat.stat);
        break;
    case ETM4_EL_SIMULATED_STEP:
        JsValue_ObjAddUint64(o, "address", e->step.address);
        JsValue_ObjAddUint64(o, "timestamp", e->timestamp);
        if (e->step.data != nullptr) JsValue_ObjAdd(o, "data", etm4_state_save_data(e->step.data));
        break;
    // These types carry no payload, so only the common fields are written, and make_element calls
    // the bare creator for them.
    case ETM4_EL_PLACEHOLDER:
    case ETM4_EL_TRACE_ON:
    case ETM4_EL_CANCEL:
    case ETM4_EL_DISCARD:
    case ETM4_EL_OVERFLOW:
    case ETM4_EL_COND_FLUSH:
    case ETM4_EL_RESERVED:
    case ETM4_EL_EXCEPTION_RETURN:
        break;
    // The object still goes into the array with its common fields, so the saved queue keeps one
    // entry per element. The report goes to the stream.
    default:
        s->report(ETM4_MSG_PROTOCOL_ERROR, "Unexpected element type in save_elem_queue()");
        break;
    }
    return o;
}

// Walks the queue from oldest to newest, so the array is in queue order. restore_elem_queue
// rebuilds it by appending in that same order.
JsValue* save_elem_queue(ETM4StreamState* s) {
    JsValue* arr = JsValue_NewArray();
    for (ETM4Element* e = s->oldest_element(); e != nullptr; e = s->next_element(e))
        JsValue_ArrAdd(arr, save_element(s, e));
    return arr;
}

// Writes the members both streams share. The subclass save_state methods add their own members to
// the same object, and restore_stream reads all of them back by these names.
void save_base(ETM4StreamState* s, JsValue* o) {
    JsValue_ObjAddUint32(o, "data_sync_number", s->data_sync_number);
    JsValue_ObjAddUint32(o, "data_sync_count", s->data_sync_count);
    JsValue_ObjAddUint64(o, "datasync_timestamp_before", s->datasync_timestamp_before);
    JsValue_ObjAddUint64(o, "datasync_timestamp_after", s->datasync_timestamp_after);
    JsValue_ObjAdd(o, "elem_queue", save_elem_queue(s));
    JsValue* regs = JsValue_NewArray();
    // Every address register is saved, but restore_stream reads back at most the first three
    // entries.
    for (const ETM4AddressReg& r : s->address_regs) {
        JsValue* reg = JsValue_NewObject();
        JsValue_ObjAddUint64(reg, "address", r.address);
        JsValue_ObjAddUint32(reg, "is", r.is);
        JsValue_ArrAdd(regs, reg);
    }
    JsValue_ObjAdd(o, "address_regs", regs);
    JsValue_ObjAddUint8(o, "tracestate", s->tracestate);
    JsValue_ObjAddUint8(o, "read_tracestate", s->read_tracestate);
    JsValue_ObjAddUint64(o, "serial", s->serial);
    // The timestamp as the stream last read it: a Timestamp packet carries
    // only the low bits that changed, the rest come from this value, and
    // the elements made before the next packet take its converted time.
    // Whether the next packet is whole (after a Trace Info) and whether the
    // stream has seen one belong with it.
    JsValue_ObjAddBool(o, "have_timestamp", s->have_timestamp);
    JsValue_ObjAddUint64(o, "raw_timestamp", s->raw_timestamp);
    JsValue_ObjAddUint64(o, "converted_timestamp", s->converted_timestamp);
    JsValue_ObjAddBool(o, "trace_info_seen", s->trace_info_seen);
    JsValue_ObjAddBool(o, "seen_timestamp", s->seen_timestamp);
}

// Serials of the elements a table points at (0 for none).
JsValue* serial_table(ETM4Element* const* table) {
    u64 serials[ETM4_NUM_VAL_KEYS];
    // Each slot becomes the serial of the element it points at, or 0 when empty. The array
    // therefore always has ETM4_NUM_VAL_KEYS entries.
    for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; k++) serials[k] = table[k] != nullptr ? table[k]->serial : 0;
    JsValue* arr = JsValue_NewArray();
    JsValue_ArrAddUint64s(arr, serials, ETM4_NUM_VAL_KEYS);
    return arr;
}

// ---------------------------------------------------------------------------
// Restoring

// Element types each queue can hold; any other type in a saved queue is not
// made (the creators of the other stream's types do not exist here).
bool type_fits_stream(const ETM4StreamState* s, u32 type) {
    // FREE, SENTINEL and anything above ETM4_EL_TYPE_MAX are never rebuilt. The instruction queue
    // takes every other type but P1 and P2. The data queue takes only the six types in the switch.
    // This keeps make_element from reaching an instruction-only creator through its null
    // instruction-state pointer.
    if (type == ETM4_EL_FREE || type == ETM4_EL_SENTINEL || type > ETM4_EL_TYPE_MAX) return false;
    if (s->is_instruction_stream()) return type != ETM4_EL_P1 && type != ETM4_EL_P2;
    switch (type) {
    case ETM4_EL_TRACE_STATE:
    case ETM4_EL_P1:
    case ETM4_EL_P2:
    case ETM4_EL_DATA_SYNC:
    case ETM4_EL_OVERFLOW:
    case ETM4_EL_INJECTED_DISCONTINUITY:
        return true;
    default:
        return false;
    }
}

// The per-type values read back from a saved element. Each starts at zero, so an optional key that
// is absent yields zero. The exception is state_before, which starts as ETM4_EXEC_UNKNOWN.
struct SavedFields {
    u64 address = 0, timestamp = 0, value = 0, walltime = 0, pc = 0;
    u32 is = 0, flags = 0, context_id = 0, vmid = 0, inst_key = 0, val_key = 0, idx = 0;
    u32 num = 0, count = 0, key = 0, cycle_count = 0, tspe_event = 0, stat = 0;
    u16 exception_type = 0;
    u8 executed = 0, mispredict_count = 0, info_byte = 0, event = 0, set_flags = 0, clear_flags = 0;
    u8 result = 0, value_unknown = 0, allow_duplicate = 0;
    u8 state_before = ETM4_EXEC_UNKNOWN;
};

// Makes one element with the creator of its type; null when the creator
// makes none (or the entry is invalid, with the error in the reader).
ETM4Element* make_element(TracePluginETM4* p, ETM4StreamState* s, u32 type, const JsValue* o, ETM4CookieReader* r) {
    SavedFields f;
    u64 v = 0;
    // This is null for the data stream. Every case below that dereferences it is reachable only
    // for types that type_fits_stream admits into the instruction queue.
    ETM4InstructionState* is = s->is_instruction_stream() ? static_cast<ETM4InstructionState*>(s) : nullptr;
    switch (type) {
    case ETM4_EL_EXCEPTION:
        // The reads run in a row, followed by a single ok() check. fail keeps only its first
        // message, so the error names the first bad field. A missing key makes uint return false
        // without an error, leaving the field at its default.
        r->num(o, "address", &f.address);
        // The instruction set must be 0, 1 or 2, and a value of 3 fails the whole restore.
        if (r->uint(o, "is", MAX_IS, &v)) f.is = u32(v);
        r->num(o, "exception_type", &f.exception_type);
        r->num(o, "timestamp", &f.timestamp);
        if (!r->ok()) return nullptr;
        return is->add_exception_element(f.address, f.is, f.exception_type, f.timestamp);
    case ETM4_EL_ATOM: {
        r->boolean(o, "executed", &f.executed);
        r->num(o, "timestamp", &f.timestamp);
        r->num(o, "mispredict_count", &f.mispredict_count);
        etm4_data* data = nullptr;
        // The data is loaded before the atom is made, so an invalid data object fails the restore
        // without leaving a half-built element in the queue.
        if (const JsValue* d = r->object(o, "data")) data = etm4_state_load_data(p, d, r);
        if (!r->ok()) return nullptr;
        ETM4Element* e = is->add_atom_element(f.executed, f.timestamp);
        // The creator's own mispredict count is kept when the saved count is zero.
        if (f.mispredict_count != 0) e->atom.mispredict_count = f.mispredict_count;
        e->atom.data = data;
        return e;
    }
    case ETM4_EL_ADDRESS:
        r->num(o, "address", &f.address);
        if (r->uint(o, "is", MAX_IS, &v)) f.is = u32(v);
        r->num(o, "flags", &f.flags);
        r->num(o, "timestamp", &f.timestamp);
        if (!r->ok()) return nullptr;
        return s->add_address_element(f.address, f.is, f.flags, f.timestamp);
    case ETM4_EL_CONTEXT:
        r->num(o, "info_byte", &f.info_byte);
        r->num(o, "context_id", &f.context_id);
        r->num(o, "vmid", &f.vmid);
        r->num(o, "timestamp", &f.timestamp);
        // A cookie written before it was saved has none: a Cancel that takes
        // this context away then leaves the state unknown.
        if (r->uint(o, "execution_state_before", ETM4_EXEC_AARCH64, &v)) f.state_before = u8(v);
        if (!r->ok()) return nullptr;
        // The creator may return null, and then the entry yields no element and state_before is
        // dropped.
        if (ETM4Element* e = s->add_context_element(f.info_byte, f.context_id, f.vmid, f.timestamp)) {
            e->ctx.state_before = f.state_before;
            return e;
        }
        return nullptr;
    case ETM4_EL_PLACEHOLDER:
        return is->add_placeholder_element();
    case ETM4_EL_EVENT:
        r->num(o, "event", &f.event);
        if (!r->ok()) return nullptr;
        return s->add_event_element(f.event);
    case ETM4_EL_TRACE_ON:
        return s->add_trace_on_element();
    case ETM4_EL_TRACE_STATE:
        r->num(o, "set_flags", &f.set_flags);
        r->num(o, "clear_flags", &f.clear_flags);
        if (!r->ok()) return nullptr;
        return s->add_trace_state_element(f.set_flags, f.clear_flags);
    case ETM4_EL_P1:
        r->num(o, "address", &f.address);
        r->num(o, "inst_key", &f.inst_key);
        // The bound keeps the key inside the data state's val-key tables, which have
        // ETM4_NUM_VAL_KEYS slots each.
        if (r->uint(o, "val_key", ETM4_NUM_VAL_KEYS - 1, &v)) f.val_key = u32(v);
        // The index must fit 0..31 before it is narrowed to u8.
        if (r->uint(o, "idx", 31, &v)) f.idx = u32(v);
        if (!r->ok()) return nullptr;
        return s->add_p1_element(f.address, f.inst_key, i32(f.val_key), u8(f.idx));
    case ETM4_EL_P2:
        r->num(o, "value", &f.value);
        if (r->uint(o, "val_key", ETM4_NUM_VAL_KEYS - 1, &v)) f.val_key = u32(v);
        r->boolean(o, "value_unknown", &f.value_unknown);
        if (!r->ok()) return nullptr;
        return s->add_p2_element(f.value, f.val_key, f.value_unknown);
    case ETM4_EL_DATA_SYNC:
        // The sync number must lie below ETM4_NUM_SYNC_NUMBERS. The element is rebuilt through the
        // same creator the decode uses, with its first argument false.
        if (r->uint(o, "num", ETM4_NUM_SYNC_NUMBERS - 1, &v)) f.num = u32(v);
        r->num(o, "count", &f.count);
        if (!r->ok()) return nullptr;
        return s->add_data_sync_element(false, f.num, f.count);
    case ETM4_EL_CANCEL:
        return s->add_cancel_element();
    case ETM4_EL_WALLTIME:
        r->num(o, "walltime", &f.walltime);
        r->num(o, "timestamp", &f.timestamp);
        if (!r->ok()) return nullptr;
        return is->add_walltime_element(f.walltime, f.timestamp);
    case ETM4_EL_DISCARD:
        return s->add_discard_element();
    case ETM4_EL_OVERFLOW:
        return s->add_overflow_element();
    case ETM4_EL_COND_INST:
        // COND_INST reads back only its key. The saved result is not passed to the creator.
        r->num(o, "cond_c_key", &f.key);
        if (!r->ok()) return nullptr;
        return is->add_conditional_element(f.key);
    case ETM4_EL_COND_RESULT:
        r->num(o, "cond_r_key", &f.key);
        r->num(o, "result", &f.result);
        if (!r->ok()) return nullptr;
        return is->add_conditional_result_element(f.key, f.result);
    case ETM4_EL_COND_FLUSH:
        return is->add_conditional_flush_element(true);
    case ETM4_EL_RESERVED:
        return s->add_reserved_element();
    case ETM4_EL_CYCLE_COUNT:
        r->num(o, "cycle_count", &f.cycle_count);
        if (!r->ok()) return nullptr;
        return s->add_cycle_count_element(f.cycle_count);
    case ETM4_EL_MARKER:
        r->num(o, "num", &f.value);
        if (!r->ok()) return nullptr;
        return s->add_marker_element(f.value);
    case ETM4_EL_INJECTED_DISCONTINUITY:
        r->num(o, "tspe_event", &f.tspe_event);
        r->boolean(o, "allow_duplicate", &f.allow_duplicate);
        if (!r->ok()) return nullptr;
        return s->add_injected_discontinuity_element(f.tspe_event, f.allow_duplicate);
    case ETM4_EL_STAT_CHANGED:
        r->num(o, "pc", &f.pc);
        r->num(o, "stat", &f.stat);
        if (!r->ok()) return nullptr;
        return is->add_stat_changed_element(f.stat, f.pc);
    case ETM4_EL_SIMULATED_STEP: {
        r->num(o, "address", &f.address);
        r->num(o, "timestamp", &f.timestamp);
        etm4_data* data = nullptr;
        if (const JsValue* d = r->object(o, "data")) data = etm4_state_load_data(p, d, r);
        if (!r->ok()) return nullptr;
        ETM4Element* e = is->add_simulated_step_element(f.address, f.timestamp);
        e->step.data = data;
        return e;
    }
    case ETM4_EL_EXCEPTION_RETURN:
        return is->add_exception_return_element();
    // Unknown types return null with no error, and restore_elem_queue treats that as an entry that
    // makes no element.
    default:
        return nullptr;
    }
}

// Rebuilds the queue from its saved entries; false when an entry is invalid.
bool restore_elem_queue(TracePluginETM4* p, ETM4StreamState* s, const JsValue* arr, ETM4CookieReader* r) {
    // The queue is emptied first, so the saved entries are the whole queue afterwards.
    if (s->count != 0) s->clear_queue();
    // A capacity of zero means the ring has no size yet. The default size for the stream's kind is
    // used as the bound instead.
    const u32 capacity = s->capacity != 0
                             ? s->capacity
                             : (s->is_instruction_stream() ? ETM4_INST_QUEUE_SIZE : ETM4_DATA_QUEUE_SIZE);
    // A full ring would resynchronise both streams in the middle of the
    // restore.
    if (arr->count >= capacity) {
        // Count equal to capacity is refused as well, so one slot always stays free: with a
        // capacity of 64, at most 63 entries restore.
        r->fail("\"elem_queue\" holds %u elements, more than the queue takes", unsigned(arr->count));
        return false;
    }
    // Only the first P0 entry's inst_key is read back. It goes into the decoder's p0_inst_key
    // before that entry's element is made, and the keys of later P0 entries are not read.
    bool first_p0 = true;
    for (u32 i = 0; i < arr->count; i++) {
        const JsValue* o = arr->value.elements[i];
        if (o == nullptr || o->type != JS_OBJECT) {
            r->fail("element %u of \"elem_queue\" is not an object", unsigned(i));
            return false;
        }
        JsValue* tv = nullptr;
        if (!JsValue_ObjGet(o, "type", &tv) || !is_int(tv)) {
            r->fail("element %u of \"elem_queue\" has no type", unsigned(i));
            return false;
        }
        const i64 type = tv->value.integer;
        u8 spec_state = 0, output = 0;
        u64 sv = 0;
        // spec_state may be anything up to ETM4_SPEC_DISCARDED. An absent key leaves 0, and an
        // absent output leaves false.
        if (r->uint(o, "spec_state", ETM4_SPEC_DISCARDED, &sv)) spec_state = u8(sv);
        r->boolean(o, "output", &output);
        if (!r->ok()) return false;
        // The type is checked as an i64 before narrowing. A bad or foreign type is reported and
        // skipped rather than failing the cookie, so the remaining entries still restore.
        if (type < 0 || type > 0xFFFF || !type_fits_stream(s, u32(type))) {
            s->report(ETM4_MSG_PROTOCOL_ERROR, "Unexpected element type %d in restore_elem_queue()", int(type));
            continue;
        }
        if (etm4_is_p0_type(u8(type)) && first_p0) {
            first_p0 = false;
            u64 key = 0;
            // A max_p0_key of zero counts as one key, so only key 0 passes. With max_p0_key 8,
            // keys 0 to 7 are accepted.
            const u32 keys = p->max_p0_key != 0 ? p->max_p0_key : 1;
            if (r->uint(o, "inst_key", keys - 1, &key)) p->p0_inst_key = u32(key);
            if (!r->ok()) return false;
        }
        // Taken before the creator runs, so a creator that merges the entry into the newest
        // element can be told apart from one that made a new element.
        ETM4Element* const newest = s->newest_element();
        ETM4Element* e = make_element(p, s, u32(type), o, r);
        if (!r->ok()) return false;
        // No new element: the creator makes none in this configuration, or
        // folded the entry into the one before (duplicate events).
        if (e == nullptr || e == newest) continue;

        // In the instruction queue the saved state is applied through the stream's cancel, discard
        // and commit methods rather than by writing spec_state. Commit runs only if the element is
        // not already committed. The data queue takes the saved value directly.
        if (s->is_instruction_stream()) {
            if (spec_state == ETM4_SPEC_CANCELLED)
                s->cancel(e);
            else if (spec_state == ETM4_SPEC_DISCARDED)
                s->discard(e);
            e->output = output;
            if (spec_state == ETM4_SPEC_COMMITTED && e->spec_state != ETM4_SPEC_COMMITTED) s->commit(e);
        } else {
            e->spec_state = spec_state;
            e->output = output;
        }
    }
    return true;
}

// Restores one stream; false when its object is invalid.
bool restore_stream(TracePluginETM4* p, ETM4StreamState* s, const JsValue* o, ETM4CookieReader* r) {
    // Resetting first means every key absent from the object keeps its reset value. A null object
    // leaves a reset stream and counts as success.
    s->reset();
    if (o == nullptr) return true;
    r->num(o, "data_sync_number", &s->data_sync_number);
    r->num(o, "data_sync_count", &s->data_sync_count);
    r->num(o, "datasync_timestamp_before", &s->datasync_timestamp_before);
    r->num(o, "datasync_timestamp_after", &s->datasync_timestamp_after);
    if (!r->ok()) return false;
    if (const JsValue* q = r->array(o, "elem_queue")) {
        if (!restore_elem_queue(p, s, q, r)) return false;
    }
    if (const JsValue* regs = r->array(o, "address_regs")) {
        // Only the first three entries are read. A shorter array leaves the remaining registers as
        // reset left them, and extra entries are ignored.
        for (u32 i = 0; i < 3 && i < regs->count; i++) {
            const JsValue* reg = regs->value.elements[i];
            if (reg == nullptr || reg->type != JS_OBJECT) {
                r->fail("entry %u of \"address_regs\" is not an object", unsigned(i));
                return false;
            }
            u64 v = 0;
            // The address is read without a bound. Only the instruction set is range-checked.
            r->num(reg, "address", &s->address_regs[i].address);
            if (r->uint(reg, "is", MAX_IS, &v)) s->address_regs[i].is = u32(v);
        }
    }
    r->num(o, "tracestate", &s->tracestate);
    r->num(o, "read_tracestate", &s->read_tracestate);
    r->num(o, "serial", &s->serial);
    // A cookie written before they were saved has none of them: the
    // timestamp stays as the reset left it, and whether one was seen as the
    // decoder had it.
    r->boolean(o, "have_timestamp", &s->have_timestamp);
    r->num(o, "raw_timestamp", &s->raw_timestamp);
    r->num(o, "converted_timestamp", &s->converted_timestamp);
    r->boolean(o, "trace_info_seen", &s->trace_info_seen);
    // seen_timestamp2 follows seen_timestamp only when the cookie carries the key.
    if (r->boolean(o, "seen_timestamp", &s->seen_timestamp)) s->seen_timestamp2 = s->seen_timestamp;
    if (!r->ok()) return false;

    if (s->is_instruction_stream()) {
        auto* is = static_cast<ETM4InstructionState*>(s);
        // The instruction stream's own members, under the names ETM4InstructionState::save_state
        // writes.
        r->num(o, "max_spec_depth", &is->max_spec_depth);
        r->num(o, "cycle_count", &is->cycle_count);
        r->num(o, "condition_state", &is->condition_state);
        r->boolean(o, "condition_unknown", &is->condition_unknown);
        // A cookie written before it was saved has none: the state stays
        // unknown until the next context.
        u64 v = 0;
        if (r->uint(o, "execution_state", ETM4_EXEC_AARCH64, &v)) is->execution_state = u8(v);
        // These pointers are not saved. They are found again in the rebuilt queue: the oldest
        // speculative P0 element and the newest committed atom. The scans are skipped when the
        // counts show there is nothing to find.
        is->first_speculative_p0 =
            is->speculative_p0_count != 0 ? is->find_first([](const ETM4Element* e) {
                return etm4_is_p0_type(e->type) && e->spec_state == ETM4_SPEC_SPECULATIVE;
            })
                                          : nullptr;
        is->last_committed_atom = is->committed_p0_count != 0 && is->atom_count != 0
                                      ? is->find_last([](const ETM4Element* e) {
                                            return e->type == ETM4_EL_ATOM && e->spec_state == ETM4_SPEC_COMMITTED;
                                        })
                                      : nullptr;
    } else {
        // The data stream reads back only this flag here.
        r->boolean(o, "last_was_data_sync", &static_cast<ETM4DataState*>(s)->last_was_data_sync);
    }
    return r->ok();
}

// The start state of a decode without usable cookie.
void reset_decoder_state(TracePluginETM4* p) {
    // Puts the decoder back to its start state: the return stack, flow position, sync flags and
    // counters are zeroed, both streams reset, the ETB reformatter and extractor reset, and the
    // instruction cache cleared. It is used for a null cookie and for a refused one.
    p->consecutive_event_count = 0;
    // This runs before the instruction stream resets, while its queue still holds the elements
    // whose cookie_record links free_start_cookie_queues clears.
    p->free_start_cookie_queues();
    if (p->data_state != nullptr) p->data_state->reset();
    if (p->inst_state != nullptr) p->inst_state->reset();
    p->cur_pc = 0;
    p->cur_is = 0;
    p->add_dotsyscall_packet = 0;
    p->opcode_error = 0;
    for (u32 i = 0; i < ETM4_RETURN_STACK_SIZE; i++) {
        p->stack_pcs[i] = 0;
        p->stack_iss[i] = 0;
    }
    p->stacksize = 0;
    p->sp = 0;
    p->resetDebugLine();
    p->spec_depth_sync = 0;
    p->p0_inst_key_sync = 0;
    if (p->inst_state != nullptr) p->inst_state->preset_sync_flags(true);
    if (p->data_state != nullptr) p->data_state->preset_sync_flags(true);
    p->can_output_disabled = 0;
    p->insts_since_break = 0;
    p->inst_output_seen = 0;
    p->insts_before_absolute = 0;
    p->discontinuity_timestamp_valid = 0;
    p->timestamp_offset = 0;
    p->cycle_count_threshold = 0;
    p->p0_inst_key = 0;
    p->triggered = 0;
    p->last_atom_was_mispredicted_to_n = 0;
    p->pop_stack_on_next_p0 = 0;
    p->exception_return_seen = 0;
    p->last_popped_pc = 0;
    p->last_popped_is = 0;
    p->dotsyscall_opcode = 0;
    p->etb_reformatter.reset();
    p->extractor.reset(false);
    p->pending_unconditional_branch_n_err = 0;
    p->pending_unconditional_branch_n_pc = 0;
    p->trace_disabled_if_not_wfi = 0;
    p->check_for_disabled_at_halt = 0;
    p->check_for_disabled_at_halt_pc = 0;
    p->clear_inst_cache();
}

// The decoder's own members of the end cookie, in cookie order.
bool restore_scalars(TracePluginETM4* p, const JsValue* c, ETM4CookieReader* r) {
    // Runs after the streams are restored. A key absent from the cookie leaves the decoder's
    // current value in place. max_p0_key is not read back, because the decoder's own value bounds
    // p0_inst_key.
    u64 v = 0;
    r->boolean(c, "spec_depth_sync", &p->spec_depth_sync);
    r->boolean(c, "p0_inst_key_sync", &p->p0_inst_key_sync);
    r->num(c, "cycle_count_threshold", &p->cycle_count_threshold);
    r->boolean(c, "commit_mode", &p->commit_mode);
    // As in restore_elem_queue, a zero max_p0_key admits only key 0.
    const u32 keys = p->max_p0_key != 0 ? p->max_p0_key : 1;
    if (r->uint(c, "p0_inst_key", keys - 1, &v)) p->p0_inst_key = u32(v);
    r->num(c, "cond_c_key", &p->cond_c_key);
    r->num(c, "cond_r_key", &p->cond_r_key);
    r->boolean(c, "last_atom_was_mispredicted_to_n", &p->last_atom_was_mispredicted_to_n);
    r->num(c, "cur_pc", &p->cur_pc);
    if (r->uint(c, "cur_is", MAX_IS, &v)) p->cur_is = u32(v);
    // At most ETM4_RETURN_STACK_SIZE entries are read. The PCs are unbounded, and the instruction
    // sets are limited to 0..2. Unlike a missing key, a non-integer entry fails the restore.
    if (const JsValue* pcs = r->array(c, "stack_pcs")) {
        for (u32 i = 0; i < ETM4_RETURN_STACK_SIZE && i < pcs->count; i++)
            if (r->entry(pcs, i, "stack_pcs", ALL_ONES, &v)) p->stack_pcs[i] = v;
    }
    if (const JsValue* iss = r->array(c, "stack_iss")) {
        for (u32 i = 0; i < ETM4_RETURN_STACK_SIZE && i < iss->count; i++)
            if (r->entry(iss, i, "stack_iss", MAX_IS, &v)) p->stack_iss[i] = u32(v);
    }
    // The return stack indexes its arrays with these.
    if (r->uint(c, "stacksize", ETM4_RETURN_STACK_SIZE, &v)) p->stacksize = u8(v);
    // stacksize is a count and may equal ETM4_RETURN_STACK_SIZE, while sp is an index and must be
    // below it. With a size of 8, stacksize may be 8 but sp at most 7.
    if (r->uint(c, "sp", ETM4_RETURN_STACK_SIZE - 1, &v)) p->sp = u8(v);
    r->boolean(c, "pop_stack_on_next_p0", &p->pop_stack_on_next_p0);
    r->boolean(c, "triggered", &p->triggered);
    r->num(c, "can_output_disabled", &p->can_output_disabled);
    r->num(c, "insts_since_break", &p->insts_since_break);
    r->boolean(c, "inst_output_seen", &p->inst_output_seen);
    r->num(c, "insts_before_absolute", &p->insts_before_absolute);
    r->num(c, "discontinuity_timestamp", &p->discontinuity_timestamp);
    r->boolean(c, "discontinuity_timestamp_valid", &p->discontinuity_timestamp_valid);
    r->num(c, "timestamp_offset", &p->timestamp_offset);
    r->boolean(c, "add_dotsyscall_packet", &p->add_dotsyscall_packet);
    r->num(c, "dotsyscall_opcode", &p->dotsyscall_opcode);
    r->boolean(c, "pending_unconditional_branch_n_err", &p->pending_unconditional_branch_n_err);
    r->num(c, "pending_unconditional_branch_n_pc", &p->pending_unconditional_branch_n_pc);
    r->boolean(c, "trace_disabled_if_not_wfi", &p->trace_disabled_if_not_wfi);
    r->boolean(c, "check_for_disabled_at_halt", &p->check_for_disabled_at_halt);
    r->num(c, "check_for_disabled_at_halt_pc", &p->check_for_disabled_at_halt_pc);
    r->boolean(c, "unknown_opcode_reported", &p->unknown_opcode_reported);
    // A cookie without them (written before they were saved) leaves the
    // conversion as the decoder had it; an invalid one leaves it too.
    if (CoresightTimestampState* ts = p->cs_timestamps) {
        // The conversion state is read into a copy and assigned back only once every field has
        // passed.
        CoresightTimestampState read = *ts;
        r->num(c, "last_converted_time", &read.last_time);
        r->boolean(c, "timestamp_overflowed", &read.overflowed);
        r->num(c, "timestamp_overflow_ticks", &read.overflow_ticks);
        r->boolean(c, "timestamp_overflow_reported", &read.overflow_reported);
        r->boolean(c, "timestamp_unset_reported", &read.unset_reported);
        if (!r->ok()) return false;
        *ts = read;
        // The time stopped where the conversion did (each decode says on
        // standard error how many of its instructions were given that
        // time); a stop the trace did not say yet is said, and the time
        // stopped, at the next conversion.
        if (ts->overflowed && ts->overflow_reported) p->timeStopped(ts->overflow_ticks, ts->last_time);
    }
    // The packet parser drops atoms until it has seen a Trace Info; the
    // cookie does not carry that flag, but a known speculation depth means
    // the same. Without this the chunk would lose every atom up to the next
    // Trace Info.
    p->trace_info_seen = p->spec_depth_sync;
    return r->ok();
}

// A probe source is reset and then loaded from its saved object; a decoder
// that never read a probe capture saved an empty object. A saved object
// without a key the source needs fails the restore.
template <class Source>
void restore_probe_source(TracePluginETM4* p, Source*& source, const JsValue* obj, const char* key,
                          ETM4CookieReader* r) {
    // An absent or empty object resets any existing source without loading anything. No source is
    // made for it.
    if (obj == nullptr || obj->count == 0) {
        if (source != nullptr) source->reset();
        return;
    }
    // The source is made on demand and owned through the decoder's pointer. It is reset before
    // loading, so nothing of an earlier chunk survives into the load.
    if (source == nullptr) source = new Source(p);
    source->reset();
    // A load failure goes into the reader prefixed with the key. restore_from_cookie checks ok()
    // right after both sources.
    if (!source->load(obj)) r->fail("\"%s\": %s", key, source->load_error);
}

bool restore_from_cookie(TracePluginETM4* p, const JsValue* cookie, ETM4CookieReader* r) {
    // Stages run in order: front end, then the two streams, then the decoder's scalars. Each stage
    // stops at the first error, and restoreState then resets the whole decoder, so a half-restored
    // state is not decoded from.
    p->consecutive_event_count = 0;
    p->free_start_cookie_queues();

    // Front end.
    const JsValue* parallel = r->object(cookie, "parallel_reformatter");
    const JsValue* hsst = r->object(cookie, "hsst_reformatter");
    const JsValue* etb = r->object(cookie, "etb_reformatter");
    const JsValue* buf = r->object(cookie, "buf");
    // All four front-end members are type-checked before any of them is loaded.
    if (!r->ok()) return false;
    restore_probe_source(p, p->parallel_reformatter, parallel, "parallel_reformatter", r);
    restore_probe_source(p, p->hsst_reformatter, hsst, "hsst_reformatter", r);
    if (!r->ok()) return false;
    // An absent ETB object leaves the ETB reformatter as it was. It is not reset.
    if (etb != nullptr && !p->etb_reformatter.load(etb)) {
        r->fail("\"etb_reformatter\": %s", p->etb_reformatter.load_error);
        return false;
    }
    // The streams are loaded in this decoder's mode, which bounds what each
    // may hold (a decoder that has not decoded yet has not set the owner).
    p->extractor.owner = p;
    if (buf != nullptr && !p->extractor.load(buf)) {
        r->fail("\"buf\": %s", p->extractor.load_error);
        return false;
    }

    // The streams are restored only when data_trace_on is false. Otherwise they keep their current
    // state.
    if (!p->data_trace_on) {
        const JsValue* inst = r->object(cookie, "instruction_state");
        const JsValue* data = r->object(cookie, "data_state");
        if (!r->ok()) return false;
        // A stream object absent from the cookie resets that stream, since restore_stream resets
        // before reading a null object.
        if (p->inst_state != nullptr && !restore_stream(p, p->inst_state, inst, r)) return false;
        if (p->data_state != nullptr && !restore_stream(p, p->data_state, data, r)) return false;
    }
    return restore_scalars(p, cookie, r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Checked reads

void ETM4CookieReader::fail(const char* fmt, ...) {
    // Only the first failure is kept, and later calls return at once. The message is cut to 255
    // characters by vsnprintf.
    if (!error_.empty()) return;
    va_list args;
    va_start(args, fmt);
    char text[256];
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    error_ = text;
}

// A missing key is not an error: uint returns false and leaves *out untouched, so optional fields
// keep their defaults. A present value that is not an integer, or is outside 0..max, records an
// error.
bool ETM4CookieReader::uint(const JsValue* obj, const char* name, u64 max, u64* out) {
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, name, &v)) return false;
    if (!is_int(v)) {
        fail("\"%s\" is not an integer", name);
        return false;
    }
    const u64 value = static_cast<u64>(v->value.integer);
    // The sign test matters because the u64 cast alone would turn -1 into a huge value. With max
    // 2, both 3 and -1 are refused.
    if (max != ALL_ONES && (v->value.integer < 0 || value > max)) {
        fail("\"%s\" is out of range (%lld)", name, static_cast<long long>(v->value.integer));
        return false;
    }
    *out = value;
    return true;
}

// Only a JSON boolean passes, so an integer 1 is refused. The stored value is normalised to 0 or
// 1.
bool ETM4CookieReader::boolean(const JsValue* obj, const char* name, u8* out) {
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, name, &v)) return false;
    if (v == nullptr || v->type != JS_BOOL) {
        fail("\"%s\" is not a boolean", name);
        return false;
    }
    *out = v->value.boolean != 0 ? 1 : 0;
    return true;
}

// Returns null both when the key is absent, with no error, and when it has the wrong type, with an
// error. Callers tell the two apart with ok().
const JsValue* ETM4CookieReader::object(const JsValue* obj, const char* name) {
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, name, &v)) return nullptr;
    if (v == nullptr || v->type != JS_OBJECT) {
        fail("\"%s\" is not an object", name);
        return nullptr;
    }
    return v;
}

// Same contract as object(): null without error for an absent key.
const JsValue* ETM4CookieReader::array(const JsValue* obj, const char* name) {
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, name, &v)) return nullptr;
    if (!JsValue_IsArray(v)) {
        fail("\"%s\" is not an array", name);
        return nullptr;
    }
    return v;
}

// Unlike uint, a missing or non-integer entry is always an error, and so is an index past the
// array's end.
bool ETM4CookieReader::entry(const JsValue* arr, u32 i, const char* name, u64 max, u64* out) {
    const JsValue* v = i < arr->count ? arr->value.elements[i] : nullptr;
    if (!is_int(v)) {
        fail("entry %u of \"%s\" is not an integer", unsigned(i), name);
        return false;
    }
    if (max != ALL_ONES && (v->value.integer < 0 || static_cast<u64>(v->value.integer) > max)) {
        fail("entry %u of \"%s\" is out of range", unsigned(i), name);
        return false;
    }
    *out = static_cast<u64>(v->value.integer);
    return true;
}

// ---------------------------------------------------------------------------
// Stream states

JsValue* ETM4StreamState::save_state() {
    // The base object. The subclass overrides add their members to it.
    JsValue* o = JsValue_NewObject();
    save_base(this, o);
    return o;
}

// Uses a reader of its own. On any invalid field the error is reported on the stream and the
// stream is left reset, never half restored.
void ETM4StreamState::restore_state(const JsValue* state) {
    ETM4CookieReader reader;
    if (!restore_stream(owner, this, state, &reader)) {
        report(ETM4_MSG_ERROR, "Invalid stream state in cookie: %s", reader.error().c_str());
        reset();
    }
}

JsValue* ETM4InstructionState::save_state() {
    JsValue* o = ETM4StreamState::save_state();
    // These five members are read back in restore_stream's instruction-stream branch.
    JsValue_ObjAddUint32(o, "max_spec_depth", max_spec_depth);
    JsValue_ObjAddUint32(o, "cycle_count", cycle_count);
    JsValue_ObjAddUint8(o, "condition_state", condition_state);
    JsValue_ObjAddBool(o, "condition_unknown", condition_unknown);
    JsValue_ObjAddUint8(o, "execution_state", execution_state);
    return o;
}

// restore_stream chooses the instruction-stream branch itself through is_instruction_stream, so
// there is nothing extra to do here.
void ETM4InstructionState::restore_state(const JsValue* state) { ETM4StreamState::restore_state(state); }

JsValue* ETM4DataState::save_state() {
    JsValue* o = ETM4StreamState::save_state();
    // The val-key tables hold element pointers, so they are written as the serials of those
    // elements, with 0 for an empty slot.
    JsValue_ObjAdd(o, "p1_elements_waiting_for_val_key_read", serial_table(p1_elements_waiting_for_val_key_read));
    JsValue_ObjAdd(o, "p0_elements_waiting_for_val_key_read", serial_table(p0_elements_waiting_for_val_key_read));
    JsValue_ObjAdd(o, "p0_from_val_key", serial_table(p0_from_val_key));
    JsValue* idx = JsValue_NewArray();
    JsValue_ArrAddUint32s(idx, index_from_val_key, ETM4_NUM_VAL_KEYS);
    JsValue_ObjAdd(o, "index_from_val_key", idx);
    JsValue_ObjAddBool(o, "last_was_data_sync", last_was_data_sync);
    return o;
}

void ETM4DataState::restore_state(const JsValue* state) { ETM4StreamState::restore_state(state); }

// ---------------------------------------------------------------------------
// End cookie

void TracePluginETM4::saveState(JsValue* cookie) {
    // Nothing is written without a cookie object or when cookies are off. A missing stream saves
    // an empty object, which restore_stream reads back as a reset stream.
    if (cookie == nullptr || !cookies_enabled(this)) return;
    JsValue_ObjAdd(cookie, "instruction_state", inst_state != nullptr ? inst_state->save_state() : JsValue_NewObject());
    JsValue_ObjAdd(cookie, "data_state", data_state != nullptr ? data_state->save_state() : JsValue_NewObject());
    // A probe source not made yet saves an empty object.
    JsValue_ObjAdd(cookie, "parallel_reformatter",
                   parallel_reformatter != nullptr ? parallel_reformatter->save() : JsValue_NewObject());
    JsValue_ObjAdd(cookie, "hsst_reformatter",
                   hsst_reformatter != nullptr ? hsst_reformatter->save() : JsValue_NewObject());
    // The ETB reformatter and the extractor always exist and are always saved.
    JsValue_ObjAdd(cookie, "etb_reformatter", etb_reformatter.save());
    JsValue_ObjAdd(cookie, "buf", extractor.save());
    JsValue_ObjAddBool(cookie, "spec_depth_sync", spec_depth_sync);
    JsValue_ObjAddBool(cookie, "p0_inst_key_sync", p0_inst_key_sync);
    // Saved with the cookie, though restore_scalars bounds p0_inst_key by the decoder's own
    // max_p0_key.
    JsValue_ObjAddUint32(cookie, "max_p0_key", max_p0_key);
    JsValue_ObjAddUint32(cookie, "cycle_count_threshold", cycle_count_threshold);
    JsValue_ObjAddBool(cookie, "commit_mode", commit_mode);
    JsValue_ObjAddUint32(cookie, "p0_inst_key", p0_inst_key);
    JsValue_ObjAddUint32(cookie, "cond_c_key", cond_c_key);
    JsValue_ObjAddUint32(cookie, "cond_r_key", cond_r_key);
    JsValue_ObjAddBool(cookie, "last_atom_was_mispredicted_to_n", last_atom_was_mispredicted_to_n);
    JsValue_ObjAddUint64(cookie, "cur_pc", cur_pc);
    JsValue_ObjAddUint32(cookie, "cur_is", cur_is);
    JsValue* pcs = JsValue_NewArray();
    JsValue_ArrAddUint64s(pcs, stack_pcs, ETM4_RETURN_STACK_SIZE);
    JsValue_ObjAdd(cookie, "stack_pcs", pcs);
    JsValue* iss = JsValue_NewArray();
    JsValue_ArrAddUint32s(iss, stack_iss, ETM4_RETURN_STACK_SIZE);
    JsValue_ObjAdd(cookie, "stack_iss", iss);
    JsValue_ObjAddUint8(cookie, "stacksize", stacksize);
    JsValue_ObjAddUint8(cookie, "sp", sp);
    JsValue_ObjAddBool(cookie, "pop_stack_on_next_p0", pop_stack_on_next_p0);
    JsValue_ObjAddBool(cookie, "triggered", triggered);
    JsValue_ObjAddUint32(cookie, "can_output_disabled", can_output_disabled);
    JsValue_ObjAddUint32(cookie, "insts_since_break", insts_since_break);
    JsValue_ObjAddBool(cookie, "inst_output_seen", inst_output_seen);
    JsValue_ObjAddUint64(cookie, "insts_before_absolute", insts_before_absolute);
    JsValue_ObjAddUint64(cookie, "discontinuity_timestamp", discontinuity_timestamp);
    JsValue_ObjAddBool(cookie, "discontinuity_timestamp_valid", discontinuity_timestamp_valid);
    JsValue_ObjAddUint64(cookie, "timestamp_offset", timestamp_offset);
    JsValue_ObjAddBool(cookie, "add_dotsyscall_packet", add_dotsyscall_packet);
    JsValue_ObjAddUint32(cookie, "dotsyscall_opcode", dotsyscall_opcode);
    JsValue_ObjAddBool(cookie, "pending_unconditional_branch_n_err", pending_unconditional_branch_n_err);
    JsValue_ObjAddUint64(cookie, "pending_unconditional_branch_n_pc", pending_unconditional_branch_n_pc);
    JsValue_ObjAddBool(cookie, "trace_disabled_if_not_wfi", trace_disabled_if_not_wfi);
    JsValue_ObjAddBool(cookie, "check_for_disabled_at_halt", check_for_disabled_at_halt);
    JsValue_ObjAddUint64(cookie, "check_for_disabled_at_halt_pc", check_for_disabled_at_halt_pc);
    // The host reports unknown code once until the next instruction is
    // output; a chunk decoded by another process must not report it again.
    JsValue_ObjAddBool(cookie, "unknown_opcode_reported", unknown_opcode_reported);
    // The timestamp conversion: the last time it gave, which a timestamp
    // that overflows keeps, whether it stopped there (and at which ticks),
    // and whether the trace said so already.
    if (cs_timestamps != nullptr) {
        JsValue_ObjAddUint64(cookie, "last_converted_time", cs_timestamps->last_time);
        JsValue_ObjAddBool(cookie, "timestamp_overflowed", cs_timestamps->overflowed);
        JsValue_ObjAddUint64(cookie, "timestamp_overflow_ticks", cs_timestamps->overflow_ticks);
        JsValue_ObjAddBool(cookie, "timestamp_overflow_reported", cs_timestamps->overflow_reported);
        JsValue_ObjAddBool(cookie, "timestamp_unset_reported", cs_timestamps->unset_reported);
    }
}

bool TracePluginETM4::restoreState(JsValue* cookie) {
    // A null cookie means a decode from the start of the trace, so the decoder resets. The method
    // returns true on every path, since a refused cookie is reported rather than returned.
    if (cookie == nullptr) {
        reset_decoder_state(this);
        return true;
    }
    // With cookies off, a given cookie is ignored and the current state is kept.
    if (!cookies_enabled(this)) return true;
    ETM4CookieReader reader;
    // A cookie that is not an object fails before any member is read.
    if (cookie->type != JS_OBJECT) reader.fail("the cookie is not an object");
    if (reader.ok()) restore_from_cookie(this, cookie, &reader);
    if (!reader.ok()) {
        // Nothing of a cookie this decoder cannot have written is trusted:
        // start from nothing and synchronise again.
        reset_decoder_state(this);
        sayCookieRefused("Invalid start cookie (" + reader.error() + "); decoding resynchronises");
    }
    return true;
}

void TracePluginETM4::sayCookieRefused(const std::string& text) {
    // In the trace, where the decode goes on without it, and to the user:
    // a refused cookie means a trace server (or a replayed session) handed
    // state this decoder did not write.
    reportMessage(ETM4_MSG_ERROR, "%s", text.c_str());
    // The message goes both into the decoded trace, through reportMessage, and to the user,
    // through gen_warning.
    gen_warning("%s", text.c_str());
}

// ---------------------------------------------------------------------------
// End cookie of a request

// A request's end cookie is the start cookie that the decode of the chunk
// after this one wrote: where in this chunk's bytes that decode reached full
// synchronisation, and what became of the elements it saw before. One that
// cannot have been written for this chunk is refused whole, naming the
// first thing wrong with it.
static std::string end_cookie_misfit(const JsValue* cookie, const Abstract_CoreSight_Frame_Source* source,
                                     u32 length) {
    // Returns an empty string when the cookie fits, and otherwise the first problem found.
    // frame_offset and frame_start_buffer_offset are required, and every other member is optional
    // but type- and range-checked.
    ETM4CookieReader r;
    if (cookie->type != JS_OBJECT) return "the cookie is not an object";
    u64 index = 0, position = 0;
    // uint returning false with no error means the key was absent. That case is turned into an
    // explicit error, and an error uint already recorded is kept.
    if (!r.uint(cookie, "frame_offset", CORESIGHT_FRAME_END_FULL, &index) && r.ok())
        r.fail("\"frame_offset\" is missing");
    if (r.ok() && !r.uint(cookie, "frame_start_buffer_offset", 0xFFFFFFFFu, &position) && r.ok())
        r.fail("\"frame_start_buffer_offset\" is missing");
    // The offset must name a frame start inside this chunk. Without a frame source this check is
    // skipped.
    if (r.ok() && source != nullptr && !source->endPositionInChunk(u32(position)))
        r.fail("\"frame_start_buffer_offset\" %llu names no frame of this chunk of %u bytes",
               static_cast<unsigned long long>(position), unsigned(length));
    u8 flag = 0;
    if (r.ok()) r.boolean(cookie, "possible_incomplete_conditionals", &flag);
    if (!r.ok()) return r.error();

    const JsValue* types = r.array(cookie, "cond_queue_types");
    const JsValue* keys = r.ok() ? r.array(cookie, "cond_queue_keys") : nullptr;
    const JsValue* results = r.ok() ? r.array(cookie, "cond_queue_results") : nullptr;
    if (!r.ok()) return r.error();
    // The three conditional arrays come all together or not at all, and all must have one length.
    // write_start_cookie omits all three when its conditional queue is empty.
    if (types != nullptr || keys != nullptr || results != nullptr) {
        if (types == nullptr || keys == nullptr || results == nullptr || types->count != keys->count ||
            types->count != results->count)
            return "\"cond_queue_types\", \"cond_queue_keys\" and \"cond_queue_results\" are not three arrays of "
                   "one length";
        for (u32 i = 0; i < types->count && r.ok(); i++) {
            u64 type = 0, v = 0;
            // Each type must be one of the three conditional element types. Keys must fit 32 bits
            // and results one byte.
            if (r.entry(types, i, "cond_queue_types", 0xFFFFFFFFu, &type) && type != ETM4_EL_COND_INST &&
                type != ETM4_EL_COND_RESULT && type != ETM4_EL_COND_FLUSH)
                r.fail("entry %u of \"cond_queue_types\" is %llu, no conditional element type (16, 17 or 18)",
                       unsigned(i), static_cast<unsigned long long>(type));
            if (r.ok()) r.entry(keys, i, "cond_queue_keys", 0xFFFFFFFFu, &v);
            if (r.ok()) r.entry(results, i, "cond_queue_results", 0xFF, &v);
        }
        if (!r.ok()) return r.error();
    }

    const JsValue* p0 = r.array(cookie, "p0_queue");
    // Each entry gets its own reader, so its message can be prefixed with the entry index. The
    // serial is not checked, and keys absent from an entry are accepted.
    for (u32 i = 0; p0 != nullptr && i < p0->count && r.ok(); i++) {
        const JsValue* entry = p0->value.elements[i];
        ETM4CookieReader e;
        u64 v = 0;
        if (entry == nullptr || entry->type != JS_OBJECT) e.fail("not an object");
        if (e.ok()) e.uint(entry, "key", 0xFFFFFFFFu, &v);
        if (e.ok()) e.uint(entry, "spec_state", ETM4_SPEC_DISCARDED, &v);
        if (e.ok()) e.uint(entry, "mispredict_count", 0xFF, &v);
        if (!e.ok()) r.fail("entry %u of \"p0_queue\": %s", unsigned(i), e.error().c_str());
    }
    return r.error();
}

void TracePluginETM4::refuseEndCookieThatDoesNotFit(DecodeInfo* info) {
    // A request without an end cookie is left alone.
    if (info->end_cookie == nullptr) return;
    const std::string why = end_cookie_misfit(info->end_cookie, frame_source, info->raw_length);
    if (why.empty()) return;
    sayCookieRefused("Invalid end cookie (" + why + "); the chunk is decoded without it");
    // The cookie is freed and cleared, so the rest of the decode runs as if none had been given.
    JsValue_Free(info->end_cookie);
    info->end_cookie = nullptr;
}

// ---------------------------------------------------------------------------
// Start cookie

void TracePluginETM4::save_start_cookie() {
    // Records the point where this chunk reached full synchronisation. start_offset is the bytes
    // consumed. frame_start_buffer_offset steps back to where the current frame began: with 100
    // bytes consumed and 6 into the frame, it is 94.
    start_cookie_saved = 1;
    const u32 consumed = frame_source != nullptr ? frame_source->bytes_consumed() : 0;
    if (cur_result != nullptr) cur_result->start_offset = consumed;
    frame_offset_at_sync = extractor.frame_index();
    frame_start_buffer_offset = consumed - extractor.frame_offset();
    const char* fmt =
        "saved start_offset. start_offset %d, frame_offset %d, frame_start_buffer_offset %d, %d elements in "
        "p0_start_cookie_queue, %d elements in cond_start_cookie_queue";
    if (rawPacketsFileOpen())
        info(fmt, int(consumed), int(frame_offset_at_sync), int(frame_start_buffer_offset),
             int(p0_start_cookie_queue.size()), int(cond_start_cookie_queue.size()));
    else if (display_raw_packets)
        addTextPackets(fmt, int(consumed), int(frame_offset_at_sync), int(frame_start_buffer_offset),
                       int(p0_start_cookie_queue.size()), int(cond_start_cookie_queue.size()));
}

void TracePluginETM4::write_start_cookie() {
    // A start cookie is written only after save_start_cookie has run. Any earlier start cookie on
    // the result is freed first, so repeated calls leave exactly one.
    if (!start_cookie_saved || !cookies_enabled(this) || cur_result == nullptr) return;
    JsValue_Free(cur_result->start_cookie);
    JsValue* c = JsValue_NewObject();
    // The two offsets are the members that end_cookie_misfit requires when this cookie comes back
    // as the previous chunk's end cookie.
    JsValue_ObjAddUint8(c, "frame_offset", frame_offset_at_sync);
    JsValue_ObjAddUint32(c, "frame_start_buffer_offset", frame_start_buffer_offset);
    // Conditionals are flagged as possibly incomplete only on the last chunk when the conditional
    // queue was not closed.
    JsValue_ObjAddBool(c, "possible_incomplete_conditionals",
                       cur_info != nullptr && cur_info->last_chunk && !conditionals_closed);
    // An empty P0 queue writes no key, which end_cookie_misfit accepts.
    if (!p0_start_cookie_queue.empty()) {
        JsValue* q = JsValue_NewArray();
        for (const P0CookieRecord* rec : p0_start_cookie_queue) {
            JsValue* o = JsValue_NewObject();
            JsValue_ObjAddUint32(o, "key", rec->key);
            JsValue_ObjAddUint64(o, "serial", rec->serial);
            JsValue_ObjAddUint32(o, "spec_state", rec->spec_state);
            JsValue_ObjAddUint8(o, "mispredict_count", u8(rec->mispredict_count));
            JsValue_ArrAdd(q, o);
        }
        JsValue_ObjAdd(c, "p0_queue", q);
    }
    if (!cond_start_cookie_queue.empty()) {
        JsValue* types = JsValue_NewArray();
        JsValue* keys = JsValue_NewArray();
        JsValue* results = JsValue_NewArray();
        for (const CondCookieRecord* rec : cond_start_cookie_queue) {
            JsValue_ArrAdd(types, JsValue_NewInt64(rec->type));
            JsValue_ArrAdd(keys, JsValue_NewInt64(rec->key));
            JsValue_ArrAdd(results, JsValue_NewInt64(rec->result));
        }
        JsValue_ObjAdd(c, "cond_queue_types", types);
        JsValue_ObjAdd(c, "cond_queue_keys", keys);
        JsValue_ObjAdd(c, "cond_queue_results", results);
    }
    cur_result->start_cookie = c;
}

void TracePluginETM4::free_start_cookie_queues() {
    // Elements still queued must not keep links to the records freed here.
    if (inst_state != nullptr && !p0_start_cookie_queue.empty())
        for (ETM4Element* e = inst_state->oldest_element(); e != nullptr; e = inst_state->next_element(e))
            e->cookie_record = nullptr;
    for (P0CookieRecord* rec : p0_start_cookie_queue) delete rec;
    for (CondCookieRecord* rec : cond_start_cookie_queue) delete rec;
    // The queues are emptied after deleting, so a second call deletes nothing twice.
    p0_start_cookie_queue.clear();
    cond_start_cookie_queue.clear();
}
