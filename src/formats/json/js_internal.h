// Helpers shared by the JSON value, parser and writer sources.
#pragma once

#include "formats/json/js_value.h"

// Slots of a new array or object; the slot array doubles when full.
constexpr u32 JS_INITIAL_SLOTS = 4;

// An allocated copy of text (null for null).
char* js_copy_text(const char* text);

// Appends the member {name, v} to obj, taking ownership of the allocated name.
void js_append_member_taken(JsValue* obj, char* name, JsValue* v);
