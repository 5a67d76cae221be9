// JSON values: the value tree, the parser, the compact and indented writers
// and the typed accessors used by every JSON text the process reads or writes
// (cookies, stand-alone messages, the initialisation file, JSON-RPC).
//
// The only number is a signed 64-bit integer (no floating point). Values are
// plain records; a tree is owned by whoever holds its root and is released
// with JsValue_Free. Accessors report failure by returning false and leave
// their outputs untouched.
#pragma once

#include "base/gen_types.h"

class UTString;
class UTStrBuf;

// Kinds of value (JsValue::type). Any other number is written as null and
// otherwise treated like null.
enum : u32 {
    JS_NULL = 0,
    JS_BOOL = 1,
    JS_INT = 2,
    JS_STRING = 3,
    JS_OBJECT = 4,
    JS_ARRAY = 5,
};

struct JsValue;

// One member of an object: an owned copy of the name and the owned value.
struct JsMember {
    char* name;
    JsValue* value;
};

struct JsValue {
    u32 type;
    union {
        u64 boolean;         // JS_BOOL: 0 false, anything else true
        i64 integer;         // JS_INT (unsigned quantities by bit pattern, see count)
        char* string;        // JS_STRING: owned text, may be null
        JsMember** members;  // JS_OBJECT: count used, capacity allocated
        JsValue** elements;  // JS_ARRAY: count used, capacity allocated
        u64 bits;
    } value;
    u32 count;     // containers: slots used; JS_INT: non-zero when the bit pattern is unsigned
    u32 capacity;
};

// Deepest nesting of arrays and objects that the parser accepts; a deeper
// text fails with an error instead of exhausting the stack.
constexpr u32 JS_MAX_DEPTH = 512;

// Longest piece of the input quoted in a parse error; longer rests are cut
// and marked with "...".
constexpr u32 JS_ERROR_CONTEXT = 64;

// ---------------------------------------------------------------------------
// Parsing and writing
// ---------------------------------------------------------------------------

// Parses one JSON value from the NUL-terminated text. On success *error is
// the null string and the caller owns the returned tree; on failure null is
// returned and *error holds lines "Error: <message>" joined by line feeds.
// A number with a fraction or an exponent ("numbers with a fraction or
// exponent are not accepted") and a UTF-8 byte-order mark where a value
// belongs are errors that say so. Text after a complete top-level value is
// otherwise ignored.
JsValue* JsParse(const char* text, UTString* error);

// Appends the compact one-line text of v.
void JsValue_Write(UTStrBuf* out, const JsValue* v);

// Appends the indented text of v: indent spaces per level (0: one line),
// depth the level of v itself, tight drops the space after an opening bracket
// and after each comma.
void JsValue_WritePretty(UTStrBuf* out, const JsValue* v, i32 indent, i32 depth, bool tight);

// Appends text as a JSON string literal; a null text is written as "(null)".
void JsValue_WriteQuoted(UTStrBuf* out, const char* text);

// ---------------------------------------------------------------------------
// Construction and release
// ---------------------------------------------------------------------------

JsValue* JsValue_NewNull();
JsValue* JsValue_NewBool(u8 b);
JsValue* JsValue_NewInt64(i64 n);
// An integer that holds an unsigned quantity: it is written without a sign
// (18446744073709551615, not -1). The parser makes such a value for a literal
// above the largest i64.
JsValue* JsValue_NewUint64(u64 n);
// True for an integer made by JsValue_NewUint64.
inline bool JsValue_IsUnsignedInt(const JsValue* v) { return v != nullptr && v->type == JS_INT && v->count != 0; }
JsValue* JsValue_NewString(const char* text);   // copied; null stays null
JsValue* JsValue_NewStringTaken(char* text);    // takes an allocated text
JsValue* JsValue_NewArray();
JsValue* JsValue_NewObject();
void JsValue_Free(JsValue* v);

// Non-null and an array.
bool JsValue_IsArray(const JsValue* v);

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// Appends v (then owned by the array); false leaves v with the caller.
bool JsValue_ArrAdd(JsValue* arr, JsValue* v);

// Append n new values made from values[0 .. n-1].
bool JsValue_ArrAddInt8s(JsValue* arr, const i8* values, u32 n);
bool JsValue_ArrAddUint8s(JsValue* arr, const u8* values, u32 n);
bool JsValue_ArrAddInt16s(JsValue* arr, const i16* values, u32 n);
bool JsValue_ArrAddInt32s(JsValue* arr, const i32* values, u32 n);
bool JsValue_ArrAddUint32s(JsValue* arr, const u32* values, u32 n);
bool JsValue_ArrAddInt64s(JsValue* arr, const i64* values, u32 n);
bool JsValue_ArrAddUint64s(JsValue* arr, const u64* values, u32 n);
bool JsValue_ArrAddBools(JsValue* arr, const u8* values, u32 n);
bool JsValue_ArrAddStrs(JsValue* arr, const char* const* values, u32 n);

// Read elements start .. start+n-1 into out[0 .. n-1]. Fail on n = 0, on a
// range past the end and on the first element of the wrong type (elements
// before it have been written). Integers are truncated to the width of out.
bool JsValue_ArrGetInt8s(const JsValue* arr, u32 start, i8* out, u32 n);
bool JsValue_ArrGetUint8s(const JsValue* arr, u32 start, u8* out, u32 n);
bool JsValue_ArrGetInt16s(const JsValue* arr, u32 start, i16* out, u32 n);
bool JsValue_ArrGetInt32s(const JsValue* arr, u32 start, i32* out, u32 n);
bool JsValue_ArrGetUint32s(const JsValue* arr, u32 start, u32* out, u32 n);
bool JsValue_ArrGetInt64s(const JsValue* arr, u32 start, i64* out, u32 n);
bool JsValue_ArrGetUint64s(const JsValue* arr, u32 start, u64* out, u32 n);
bool JsValue_ArrGetBools(const JsValue* arr, u32 start, u8* out, u32 n);
// Texts are the elements' own (valid while the array lives).
bool JsValue_ArrGetStrs(const JsValue* arr, u32 start, const char** out, u32 n);

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

// Appends {copy of name, v} without a duplicate check.
bool JsValue_ObjAdd(JsValue* obj, const char* name, JsValue* v);
// Replaces the value of the first member of that name (freeing the old
// value, keeping the place), or appends.
bool JsValue_ObjSet(JsValue* obj, const char* name, JsValue* v);
// *out = value of the first member of that name (still owned by obj).
bool JsValue_ObjGet(const JsValue* obj, const char* name, JsValue** out);
// Removes the first member of that name; its value goes to *out, or is freed
// when out is null. Later members keep their order.
bool JsValue_ObjRemove(JsValue* obj, const char* name, JsValue** out);

// Make a value and append it with JsValue_ObjAdd. When that fails, the new
// value is released again.
bool JsValue_ObjAddInt64(JsValue* obj, const char* name, i64 value);
bool JsValue_ObjAddUint64(JsValue* obj, const char* name, u64 value);
bool JsValue_ObjAddInt32(JsValue* obj, const char* name, i32 value);
bool JsValue_ObjAddUint32(JsValue* obj, const char* name, u32 value);
bool JsValue_ObjAddUint16(JsValue* obj, const char* name, u16 value);
bool JsValue_ObjAddUint8(JsValue* obj, const char* name, u8 value);
bool JsValue_ObjAddBool(JsValue* obj, const char* name, u8 value);
bool JsValue_ObjAddStr(JsValue* obj, const char* name, const char* value);
bool JsValue_ObjAddNull(JsValue* obj, const char* name);

// Typed member reads: false when the member is missing, of another type, or
// out is null. Integers are truncated to the width of out.
bool JsValue_ObjGetInt64(const JsValue* obj, const char* name, i64* out);
bool JsValue_ObjGetUint64(const JsValue* obj, const char* name, u64* out);
bool JsValue_ObjGetInt32(const JsValue* obj, const char* name, i32* out);
bool JsValue_ObjGetUint32(const JsValue* obj, const char* name, u32* out);
bool JsValue_ObjGetInt16(const JsValue* obj, const char* name, i16* out);
bool JsValue_ObjGetUint16(const JsValue* obj, const char* name, u16* out);
bool JsValue_ObjGetInt8(const JsValue* obj, const char* name, i8* out);
bool JsValue_ObjGetUint8(const JsValue* obj, const char* name, u8* out);
bool JsValue_ObjGetBool(const JsValue* obj, const char* name, u8* out);
// The text is the member's own (not copied).
bool JsValue_ObjGetStr(const JsValue* obj, const char* name, const char** out);
