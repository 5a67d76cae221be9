// Helpers shared by the JSON value, parser and writer sources.
#pragma once

#include <cstddef>

#include "formats/json/js_value.h"

// Slots of a new array or object; the slot array doubles when full.
constexpr u32 JS_INITIAL_SLOTS = 4;

// Values that the parser gives every tree the same object of, instead of
// one each: null, a Boolean and the integers 0 to 255 (an array of a
// million bytes is a million pointers to them). Nothing changes a value once
// it is made, and JsValue_Free leaves them alone. js_shared_int answers null
// for any other integer.
JsValue* js_shared_null();
JsValue* js_shared_bool(bool b);
JsValue* js_shared_int(i64 n);
bool js_is_shared(const JsValue* v);

// A string value with room for a text of length bytes behind it, in its own
// block: value.string points at the room, which is zeroed (a terminated text
// of length bytes at most is written into it).
JsValue* js_new_string_room(size_t length);

// A member with room for a name of length bytes behind it, in its own block,
// as js_new_string_room; its value is null. js_free_member frees the member
// with its value.
JsMember* js_new_member_room(size_t length);
void js_free_member(JsMember* m);

// Appends the member to obj, which owns it from then on.
void js_append_member(JsValue* obj, JsMember* m);

// Gives back the slots of an array or object beyond those used (the parser
// calls it when a container is complete).
void js_fit_slots(JsValue* v);
