// Cookie form of the data record of an instruction (etm4_data) and of its
// value slots.
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_state_json.h"
#include "formats/json/js_value.h"

namespace {

// Writes every field of a slot under its own member name; load_val reads the same names, so a name
// changed on one side only leaves that field unread on restore, because a missing member is not an
// error.
JsValue* save_val(const etm4_data_val* v) {
    JsValue* o = JsValue_NewObject();
    JsValue_ObjAddBool(o, "p1_set", v->p1_set);
    JsValue_ObjAddBool(o, "p2_set", v->p2_set);
    JsValue_ObjAddBool(o, "value_unknown", v->value_unknown);
    JsValue_ObjAddBool(o, "p2_not_present", v->p2_not_present);
    JsValue_ObjAddUint64(o, "p1_serial", v->p1_serial);
    JsValue_ObjAddUint64(o, "p2_serial", v->p2_serial);
    JsValue_ObjAddUint64(o, "value", v->value);
    JsValue_ObjAddUint32(o, "val_key", v->val_key);
    return o;
}

// A slot that is not an object fails the whole read. A missing member leaves its field as it was,
// so the slot must already hold the values a missing member should mean.
void load_val(etm4_data_val* v, const JsValue* o, ETM4CookieReader* r) {
    if (o == nullptr || o->type != JS_OBJECT) {
        r->fail("a data value slot is not an object");
        return;
    }
    r->boolean(o, "p1_set", &v->p1_set);
    r->boolean(o, "p2_set", &v->p2_set);
    r->boolean(o, "value_unknown", &v->value_unknown);
    r->boolean(o, "p2_not_present", &v->p2_not_present);
    r->num(o, "p1_serial", &v->p1_serial);
    r->num(o, "p2_serial", &v->p2_serial);
    r->num(o, "value", &v->value);
    // Only val_key has a tighter bound than its field's width: it is accepted in [0,
    // ETM4_NUM_VAL_KEYS - 1] and stored only when the read succeeds.
    u64 key = 0;
    if (r->uint(o, "val_key", ETM4_NUM_VAL_KEYS - 1, &key)) v->val_key = u32(key);
}

// Fills a zero-filled record; false (with the reason in the reader) when the
// object cannot be a record this decoder saved.
bool load_record(etm4_data* d, const JsValue* o, ETM4CookieReader* r) {
    if (o == nullptr || o->type != JS_OBJECT) {
        r->fail("\"data\" is not an object");
        return false;
    }
    u64 v = 0;
    // Each count is checked against ETM4_DATA_MAX_VALS before it is narrowed to u8, so a cookie
    // value such as 300 fails instead of wrapping to 44.
    if (r->uint(o, "nelements", ETM4_DATA_MAX_VALS, &v)) d->nelements = u8(v);
    if (r->uint(o, "p1_count", ETM4_DATA_MAX_VALS, &v)) d->p1_count = u8(v);
    if (r->uint(o, "p2_count", ETM4_DATA_MAX_VALS, &v)) d->p2_count = u8(v);
    r->num(o, "inst_key", &d->inst_key);
    r->boolean(o, "load", &d->load);
    r->boolean(o, "store", &d->store);
    r->num(o, "size", &d->size);
    r->num(o, "address", &d->address);
    r->boolean(o, "big_endian", &d->big_endian);
    if (r->uint(o, "max_index", ETM4_DATA_MAX_VALS, &v)) d->max_index = u8(v);
    // Stops before the slots when a scalar member failed, so the reader keeps that first error.
    if (!r->ok()) return false;
    // With max_index 0 no slot is read and "vals" may be absent.
    if (d->max_index != 0) {
        const JsValue* vals = r->array(o, "vals");
        // Extra entries past max_index are ignored; a shorter array fails, for example max_index 3
        // with two entries.
        if (vals == nullptr || vals->count < d->max_index) {
            r->fail("\"vals\" holds fewer than max_index (%u) slots", unsigned(d->max_index));
            return false;
        }
        for (u32 i = 0; i < d->max_index && r->ok(); i++) load_val(d->get_val(i), vals->value.elements[i], r);
    }
    // The count of slots whose P2 never comes is not part of the cookie; it
    // follows from the slots, and without it a restored record would wait
    // for values that will not come.
    u8 not_present = 0;
    for (u32 i = 0; i < d->max_index; i++) {
        const etm4_data_val* s = d->peek_val(i);
        if (s != nullptr && s->p2_set && s->p2_not_present) not_present++;
    }
    d->p2_not_present_count = not_present;
    // Checked only after all slots are read; for example max_index 2 with p1_count 3 fails even
    // though 3 is within ETM4_DATA_MAX_VALS.
    if (d->p1_count > d->max_index || d->p2_count > d->max_index) r->fail("data record counts exceed max_index");
    return r->ok();
}

}  // namespace

// Writes the members load_record reads, in the same names. The array holds max_index slots, capped
// at ETM4_DATA_MAX_VALS. A slot that peek_val returns as null is written as a default slot, so the
// array length still matches max_index for the loader.
JsValue* etm4_data::save_json() const {
    JsValue* o = JsValue_NewObject();
    JsValue_ObjAddUint8(o, "nelements", nelements);
    JsValue_ObjAddUint8(o, "p1_count", p1_count);
    JsValue_ObjAddUint8(o, "p2_count", p2_count);
    JsValue_ObjAddUint32(o, "inst_key", inst_key);
    JsValue_ObjAddBool(o, "load", load);
    JsValue_ObjAddBool(o, "store", store);
    JsValue_ObjAddUint8(o, "size", size);
    JsValue_ObjAddUint64(o, "address", address);
    JsValue_ObjAddBool(o, "big_endian", big_endian);
    JsValue_ObjAddUint8(o, "max_index", max_index);
    JsValue* vals = JsValue_NewArray();
    const etm4_data_val empty{};
    for (u32 i = 0; i < max_index && i < ETM4_DATA_MAX_VALS; i++) {
        const etm4_data_val* v = peek_val(i);
        JsValue_ArrAdd(vals, save_val(v != nullptr ? v : &empty));
    }
    JsValue_ObjAdd(o, "vals", vals);
    return o;
}

// A local reader is used, so the reason for a failure is dropped and only the boolean reaches the
// caller.
bool etm4_data::load_json(const JsValue* object) {
    ETM4CookieReader reader;
    return load_record(this, object, &reader);
}

JsValue* etm4_state_save_data(const etm4_data* record) { return record->save_json(); }

// The record comes from the owner's pool and goes back to it when loading fails, so a failed
// restore keeps no record; the reason stays in the caller's reader.
etm4_data* etm4_state_load_data(TracePluginETM4* owner, const JsValue* obj, ETM4CookieReader* reader) {
    etm4_data* d = owner->alloc_etm4_data();
    if (!load_record(d, obj, reader)) {
        owner->free_etm4_data(d);
        return nullptr;
    }
    return d;
}
