// Table-driven conversion of plain records to JSON objects and back.
#include "formats/json/js_record.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_out.h"

namespace {

char* field_at(void* record, i32 offset) { return static_cast<char*>(record) + offset; }
const char* field_at(const void* record, i32 offset) {
    return static_cast<const char*>(record) + offset;
}

template <typename T>
T read_field(const void* record, i32 offset) {
    T value;
    std::memcpy(&value, field_at(record, offset), sizeof value);
    return value;
}

template <typename T>
void write_field(void* record, i32 offset, T value) {
    std::memcpy(field_at(record, offset), &value, sizeof value);
}

// Size of one element of a plain array of the given kind (0: unsupported).
size_t plain_element_size(u32 kind) {
    switch (kind) {
    case JSON_FIELD_BOOL: return sizeof(u8);
    case JSON_FIELD_I64: return sizeof(i64);
    case JSON_FIELD_U64: return sizeof(u64);
    case JSON_FIELD_STRING: return sizeof(char*);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Record -> object
// ---------------------------------------------------------------------------

// The array member d of the record, element by element: a record element is
// a tree of its own only while it is handed over.
void write_array(JsOut& out, const JsonFieldDescriptor& d, const void* record) {
    const u32 n = read_field<u32>(record, d.count_offset);
    const char* p = read_field<const char*>(record, d.offset);
    if (d.element_table != nullptr) {
        if (d.element_size <= 0) gen_fatal(1, "Invalid element_size in json_serialize");
    } else if (plain_element_size(d.array_element_type) == 0) {
        gen_fatal(1, "Unsupported array_element_type in json_serialize");
    }
    out.beginArray();
    if (p == nullptr && n != 0) {
        // A count without its array: write what is there (nothing) instead
        // of reading through a null pointer.
        if (d.element_table != nullptr)
            gen_warning("json_serialize: no array for the %u elements of %s", n, d.name);
        else
            gen_warning("JsValue_ArrAdd%s failed in json_serialize",
                        d.array_element_type == JSON_FIELD_BOOL     ? "Bools"
                        : d.array_element_type == JSON_FIELD_STRING ? "Strs"
                                                                    : "Int64s");
        out.end();
        return;
    }
    if (d.element_table != nullptr) {
        for (i32 i = 0; i < i32(n); i++) {
            json_write_record(out, d.element_table, p);
            p += d.element_size;
        }
        out.end();
        return;
    }
    // Plain values as JsValue_ArrAddBools, ...Int64s and ...Strs make them
    // (64-bit integers by their signed value).
    const size_t size = plain_element_size(d.array_element_type);
    for (u32 i = 0; i < n; i++, p += size) {
        switch (d.array_element_type) {
        case JSON_FIELD_BOOL:
            out.value(JsValue_NewBool(read_field<u8>(p, 0)));
            break;
        case JSON_FIELD_I64:
        case JSON_FIELD_U64:
            out.value(JsValue_NewInt64(read_field<i64>(p, 0)));
            break;
        default:  // JSON_FIELD_STRING
            out.value(JsValue_NewString(read_field<const char*>(p, 0)));
            break;
        }
    }
    out.end();
}

// ---------------------------------------------------------------------------
// Object -> record
// ---------------------------------------------------------------------------

bool deserialize_string(const JsValue* obj, const JsonFieldDescriptor& d, void* record) {
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, d.name, &v) || v == nullptr) return false;
    if (v->type == JS_NULL) {
        write_field<char*>(record, d.offset, nullptr);
        return true;
    }
    if (v->type != JS_STRING) return false;
    write_field<char*>(record, d.offset, gen_strdup(v->value.string));
    return true;
}

// Reads the elements of a plain array into out (room for n elements of the
// kind). Texts are copied one by one as they are read, so that a failure
// part-way leaves the record owning every text it holds, never a pointer
// into the JSON value.
bool read_plain_elements(const JsValue* arr, u32 kind, char* out, u32 n) {
    switch (kind) {
    case JSON_FIELD_BOOL:
        return JsValue_ArrGetBools(arr, 0, reinterpret_cast<u8*>(out), n);
    case JSON_FIELD_I64:
        return JsValue_ArrGetInt64s(arr, 0, reinterpret_cast<i64*>(out), n);
    case JSON_FIELD_U64:
        return JsValue_ArrGetUint64s(arr, 0, reinterpret_cast<u64*>(out), n);
    case JSON_FIELD_STRING: {
        char** texts = reinterpret_cast<char**>(out);
        for (u32 i = 0; i < n; i++) {
            const char* text = nullptr;
            if (!JsValue_ArrGetStrs(arr, i, &text, 1)) return false;
            texts[i] = gen_strdup(text);
        }
        return true;
    }
    default:
        return false;  // checked by the caller
    }
}

bool deserialize_array(const JsValue* obj, const JsonFieldDescriptor& d, void* record) {
    JsValue* arr = nullptr;
    // A member that is not an array is a member of another type: the count
    // and the pointer stay as they were.
    if (!JsValue_ObjGet(obj, d.name, &arr) || !JsValue_IsArray(arr)) return false;
    const JsonRecordTable* table = d.element_table;
    size_t size = 0;
    if (table != nullptr) {
        if (d.element_size <= 0) gen_fatal(1, "Invalid element_size in json_deserialize");
        size = size_t(d.element_size);
    } else {
        const size_t natural = plain_element_size(d.array_element_type);
        // Every element kind json_serialize writes is read back (64-bit
        // integers as i64 or u64, as the table says).
        if (natural == 0) gen_fatal(1, "Unsupported array_element_type in json_deserialize");
        // The elements are stored at their natural size whatever the table
        // says, so a table with a smaller element_size cannot make the
        // readers write past the block.
        size = d.element_size > 0 && size_t(d.element_size) > natural ? size_t(d.element_size) : natural;
    }
    const u32 n = arr->count;
    write_field<u32>(record, d.count_offset, n);
    if (n == 0) {
        write_field<void*>(record, d.offset, nullptr);
        return true;
    }
    char* elements;
    if (table != nullptr && table->allocator != nullptr) {
        elements = static_cast<char*>(table->allocator(i32(n)));
        if (elements == nullptr) {
            write_field<u32>(record, d.count_offset, 0);
            write_field<void*>(record, d.offset, nullptr);
            return false;
        }
    } else {
        elements = static_cast<char*>(gen_calloc_checked(n, size));
    }
    write_field<char*>(record, d.offset, elements);
    if (table == nullptr) return read_plain_elements(arr, d.array_element_type, elements, n);
    for (u32 i = 0; i < n; i++) {
        const JsValue* element = arr->value.elements[i];
        if (element == nullptr || element->type != JS_OBJECT) return false;
        if (!json_deserialize(element, table, elements + size_t(i) * size)) return false;
    }
    return true;
}

bool deserialize_member(const JsValue* obj, const JsonFieldDescriptor& d, void* record) {
    char* f = field_at(record, d.offset);
    switch (d.member_type) {
    case JSON_FIELD_BOOL: return JsValue_ObjGetBool(obj, d.name, reinterpret_cast<u8*>(f));
    case JSON_FIELD_I8: return JsValue_ObjGetInt8(obj, d.name, reinterpret_cast<i8*>(f));
    case JSON_FIELD_U8: return JsValue_ObjGetUint8(obj, d.name, reinterpret_cast<u8*>(f));
    case JSON_FIELD_I16: return JsValue_ObjGetInt16(obj, d.name, reinterpret_cast<i16*>(f));
    case JSON_FIELD_U16: return JsValue_ObjGetUint16(obj, d.name, reinterpret_cast<u16*>(f));
    case JSON_FIELD_I32: return JsValue_ObjGetInt32(obj, d.name, reinterpret_cast<i32*>(f));
    case JSON_FIELD_U32: return JsValue_ObjGetUint32(obj, d.name, reinterpret_cast<u32*>(f));
    case JSON_FIELD_I64: return JsValue_ObjGetInt64(obj, d.name, reinterpret_cast<i64*>(f));
    case JSON_FIELD_U64: return JsValue_ObjGetUint64(obj, d.name, reinterpret_cast<u64*>(f));
    case JSON_FIELD_STRING: return deserialize_string(obj, d, record);
    case JSON_FIELD_ARRAY: return deserialize_array(obj, d, record);
    default: gen_fatal(1, "Unrecognized member type in json_deserialize");
    }
}

}  // namespace

void json_write_members(JsOut& out, const JsonRecordTable* table, const void* record) {
    if (table == nullptr) return;
    for (u32 i = 0; i < table->count; i++) {
        const JsonFieldDescriptor& d = table->members[i];
        switch (d.member_type) {
        case JSON_FIELD_BOOL:
            out.member(d.name, JsValue_NewBool(read_field<u8>(record, d.offset)));
            break;
        case JSON_FIELD_I8:
            out.member(d.name, JsValue_NewInt64(read_field<i8>(record, d.offset)));
            break;
        case JSON_FIELD_U8:
            out.member(d.name, JsValue_NewInt64(read_field<u8>(record, d.offset)));
            break;
        case JSON_FIELD_I16:
            out.member(d.name, JsValue_NewInt64(read_field<i16>(record, d.offset)));
            break;
        case JSON_FIELD_U16:
            out.member(d.name, JsValue_NewInt64(read_field<u16>(record, d.offset)));
            break;
        case JSON_FIELD_I32:
            out.member(d.name, JsValue_NewInt64(read_field<i32>(record, d.offset)));
            break;
        case JSON_FIELD_U32:
            out.member(d.name, JsValue_NewInt64(read_field<u32>(record, d.offset)));
            break;
        case JSON_FIELD_I64:
            out.member(d.name, JsValue_NewInt64(read_field<i64>(record, d.offset)));
            break;
        case JSON_FIELD_U64:
            out.member(d.name, JsValue_NewUint64(read_field<u64>(record, d.offset)));
            break;
        case JSON_FIELD_STRING: {
            const char* text = read_field<const char*>(record, d.offset);
            out.member(d.name, text == nullptr ? JsValue_NewNull() : JsValue_NewString(text));
            break;
        }
        case JSON_FIELD_ARRAY:
            out.name(d.name);
            write_array(out, d, record);
            break;
        default:
            gen_fatal(1, "Unrecognized member type in json_serialize");
        }
    }
}

void json_write_record(JsOut& out, const JsonRecordTable* table, const void* record) {
    out.beginObject();
    json_write_members(out, table, record);
    out.end();
}

JsValue* json_serialize(const JsonRecordTable* table, const void* record) {
    JsTreeOut tree;
    json_write_record(tree, table, record);
    return tree.take();
}

bool json_deserialize(const JsValue* obj, const JsonRecordTable* table, void* record) {
    bool result = true;
    if (table == nullptr) return result;
    for (u32 i = 0; i < table->count; i++) {
        const JsonFieldDescriptor& d = table->members[i];
        if (!deserialize_member(obj, d, record) && d.required != 0) {
            result = false;
            gen_warning("json_deserialize: missing %s", d.name);
        }
    }
    return result;
}
