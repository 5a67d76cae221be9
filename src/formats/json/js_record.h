// Table-driven conversion of plain records to JSON objects and back.
//
// A record type is described by a constant JsonRecordTable: one
// JsonFieldDescriptor per member, giving the member's kind, its byte offset
// in the record and its JSON name. json_serialize walks the table and builds
// an object with one member per descriptor, in table order (json_write_record
// makes it piece by piece, see js_out.h); json_deserialize
// walks it again and fills the record from an object. Arrays are a pointer
// to their first element with a u32 element count elsewhere in the record;
// their elements are plain values or records described by another table, to
// any depth.
//
// What json_deserialize allocates (texts, arrays, element records) belongs to
// the record afterwards; it comes from the allocator hooks (or from the
// element table's allocator) and the record's owner releases it. A record to
// be filled should start zeroed: members that are absent from the object, or
// of another JSON type, leave their fields as they were.
#pragma once

#include <cstddef>

#include "base/gen_types.h"
#include "formats/json/js_value.h"

// Kinds of record field (JsonFieldDescriptor::member_type), and of the
// elements of a plain array (array_element_type: only JSON_FIELD_BOOL,
// JSON_FIELD_I64, JSON_FIELD_U64 and JSON_FIELD_STRING are allowed there).
enum : u32 {
    JSON_FIELD_BOOL = 0,    // u8, JSON boolean
    JSON_FIELD_I8 = 1,      // i8, integer
    JSON_FIELD_U8 = 2,      // u8, integer
    JSON_FIELD_I16 = 3,     // i16, integer
    JSON_FIELD_U16 = 4,     // u16, integer
    JSON_FIELD_I32 = 5,     // i32, integer
    JSON_FIELD_U32 = 6,     // u32, integer
    JSON_FIELD_I64 = 7,     // i64, integer
    JSON_FIELD_U64 = 8,     // u64, integer (bit pattern)
    JSON_FIELD_STRING = 9,  // char* (may be null), string or null
    JSON_FIELD_ARRAY = 10,  // pointer to the first element + u32 count, array
};

struct JsonRecordTable;
class JsOut;

// A descriptor for a scalar member of Record (kind one of JSON_FIELD_*).
#define JSON_RECORD_FIELD(Record, kind, member, name) \
    { (kind), (i32)offsetof(Record, member), (name), 0, 0, nullptr, 0, 0 }
// A descriptor for an array member of Record whose u32 element count is the
// member count: elements of element_size bytes, records described by
// element_table (a pointer), or plain values of element_kind when the table
// is null.
#define JSON_RECORD_ARRAY(Record, member, count, name, element_size, element_table, element_kind)             \
    { JSON_FIELD_ARRAY, (i32)offsetof(Record, member), (name), (i32)offsetof(Record, count), (i32)(element_size), \
      (element_table), (element_kind), 0 }

// One member of a record.
struct JsonFieldDescriptor {
    u32 member_type;                     // JSON_FIELD_*
    i32 offset;                          // byte offset of the field in the record
    const char* name;                    // JSON name, taken as it stands (dots included)
    i32 count_offset;                    // arrays: byte offset of the u32 element count
    i32 element_size;                    // arrays of records: size of one element
    const JsonRecordTable* element_table;  // arrays of records: their table, else null
    u32 array_element_type;              // plain arrays: kind of the elements
    u8 required;                         // non-zero: failing to read it fails the conversion
};

// The description of one record type.
struct JsonRecordTable {
    u32 count;                           // number of descriptors
    const JsonFieldDescriptor* members;  // in the order in which they are written
    // Makes an array of n records of this type; used only when this table
    // describes array elements. Null: zeroed memory from the allocator hooks.
    void* (*allocator)(i32 n);
};

// A new object (owned by the caller) with one member per descriptor, added
// without a duplicate check. Unknown member or element kinds end the process
// with exit code 1.
JsValue* json_serialize(const JsonRecordTable* table, const void* record);
// The same object made into out (js_out.h): as a tree, or as text written as
// it is made, an array's elements one by one.
void json_write_record(JsOut& out, const JsonRecordTable* table, const void* record);
// Only its members, into the object open in out.
void json_write_members(JsOut& out, const JsonRecordTable* table, const void* record);

// Reads each described member of obj into the record. True unless a member
// whose required flag is set could not be read; each such member is warned
// about ("json_deserialize: missing <name>") and the walk goes on. Unknown
// member or element kinds end the process with exit code 1.
bool json_deserialize(const JsValue* obj, const JsonRecordTable* table, void* record);
