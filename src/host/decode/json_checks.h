// Checks of JSON input from outside the process (stand-alone messages, the
// initialisation file) before it is read into records: the table-driven
// reader converts whatever it finds, so a string where a number belongs, or a
// number too large for its field, would silently become some other value.
#pragma once

#include <string>

#include "base/gen_types.h"

struct JsValue;
struct JsonRecordTable;

// Checks each member of obj that the table describes: a member present must
// have its field's JSON type (booleans true or false, integers within the
// field's range, strings a string or null, arrays an array whose elements
// pass the same checks), and a required member must be present. False with
// a text naming the first offending member, its place given by where
// (for example "Decode params") and nested places as name[index].name.
bool json_check_record(const JsValue* obj, const JsonRecordTable* table, const char* where, std::string* error);

// A short description of a JSON value for messages: the integer 5, the
// string "128", true, null, an object, an array.
std::string json_describe(const JsValue* v);

// Checks one integer member: present, an integer, and from min to max (as
// unsigned 64-bit numbers when min is 0). False with a text naming it.
bool json_check_uint(const JsValue* obj, const char* name, u64 max, const char* where, std::string* error);
