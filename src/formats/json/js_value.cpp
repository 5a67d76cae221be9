// JSON value tree: construction, release and the typed accessors.
#include "formats/json/js_value.h"

#include <cstring>
#include <functional>

#include "base/gen_mem.h"
#include "formats/json/js_audit.h"
#include "formats/json/js_internal.h"

// ---------------------------------------------------------------------------
// Internal helpers shared with the parser
// ---------------------------------------------------------------------------
//
// A text of the tree lives in the block of the record that holds it: a
// member's name behind the member, a string value's text behind the value.
// One allocation instead of two for each keeps a parsed tree near the size
// of its text.

namespace {

// The values the parser shares (js_shared_*): null, false, true and the
// integers 0 to kSharedInts - 1.
constexpr i64 kSharedInts = 256;
// Shared values live together in one static block, so js_is_shared can tell them apart by address
// alone. JsValue_Free skips them, since they were never allocated and can be referenced from many
// trees at once.
struct SharedValues {
    JsValue null_value;
    JsValue booleans[2];
    JsValue ints[kSharedInts];
};

// Built as a constant expression so that g_shared can be constinit. Every field other than type
// and value keeps the zero it got from SharedValues{}, so count and capacity are 0.
constexpr SharedValues make_shared_values() {
    SharedValues s{};
    s.null_value.type = JS_NULL;
    for (u64 b = 0; b < 2; b++) {
        s.booleans[b].type = JS_BOOL;
        s.booleans[b].value.boolean = b;
    }
    for (i64 n = 0; n < kSharedInts; n++) {
        s.ints[n].type = JS_INT;
        s.ints[n].value.integer = n;
    }
    return s;
}

// Made when the program is loaded, before any code runs that could parse.
constinit SharedValues g_shared = make_shared_values();

}  // namespace

JsValue* js_shared_null() { return &g_shared.null_value; }

JsValue* js_shared_bool(bool b) { return &g_shared.booleans[b ? 1 : 0]; }

// Only 0 to kSharedInts - 1 are shared: js_shared_int(255) gives ints[255], while 256 or -1 give
// null, and the caller then has to allocate a value of its own.
JsValue* js_shared_int(i64 n) { return n >= 0 && n < kSharedInts ? &g_shared.ints[n] : nullptr; }

// std::less gives a total order even for pointers into unrelated blocks, where a plain < is not
// defined. A v in the range [&g_shared, &g_shared + 1) is one of the shared values.
bool js_is_shared(const JsValue* v) {
    const std::less<const void*> before;
    return !before(v, &g_shared) && before(v, &g_shared + 1);
}

// gen_new memory is zeroed (js_new_string_room relies on it), so count, capacity and value all
// start at 0.
static JsValue* new_value(u32 type) {
    JsValue* v = static_cast<JsValue*>(gen_new(sizeof(JsValue)));
    v->type = type;
    return v;
}

// The text sits right behind the JsValue in the same block, so one gen_delete in JsValue_Free
// releases both. A caller may write at most length bytes through value.string.
JsValue* js_new_string_room(size_t length) {
    // Zeroed: the text is terminated whatever is written of it.
    JsValue* v = static_cast<JsValue*>(gen_new(sizeof(JsValue) + length + 1));
    v->type = JS_STRING;
    v->value.string = reinterpret_cast<char*>(v + 1);
    return v;
}

// Members use the same layout: the name follows the JsMember, so the single gen_delete in
// js_free_member releases both.
JsMember* js_new_member_room(size_t length) {
    JsMember* m = static_cast<JsMember*>(gen_new(sizeof(JsMember) + length + 1));
    m->name = reinterpret_cast<char*>(m + 1);
    return m;
}

// Only the length bytes of name are copied; the terminator comes from the zeroed block.
static JsMember* new_member(const char* name) {
    const size_t length = std::strlen(name);
    JsMember* m = js_new_member_room(length);
    std::memcpy(m->name, name, length);
    return m;
}

// Frees the member's value tree first, then the block that holds the member and its name. A value
// set to null beforehand, as JsValue_ObjRemove does, survives.
void js_free_member(JsMember* m) {
    if (m == nullptr) return;
    JsValue_Free(m->value);
    gen_delete(m);
}

// The slot array comes straight from the realloc hook rather than from gen_new, and JsValue_Free
// releases it with free_fn. Count starts at 0.
static JsValue* new_container(u32 type) {
    JsValue* v = new_value(type);
    v->value.bits = reinterpret_cast<u64>(
        gen_alloc_hooks.realloc_fn(nullptr, JS_INITIAL_SLOTS * sizeof(void*)));
    v->capacity = JS_INITIAL_SLOTS;
    return v;
}

// Makes room for one more slot, doubling the slot array when it is full.
static void** reserve_slot(JsValue* v) {
    // The returned slot is not yet counted. Callers store into it and only then increment count,
    // so the container never counts a slot that has not been written.
    void** slots = reinterpret_cast<void**>(v->value.bits);
    if (v->count == v->capacity) {
        // Doubling a u32 capacity above 0x7FFFFFFF would wrap (0x80000000 * 2 gives 0), so the
        // request is reported at its full 64-bit size instead.
        if (v->capacity > 0x7FFFFFFFu) gen_out_of_memory(u64(v->capacity) * 2 * sizeof(void*));
        u32 capacity = v->capacity * 2;
        slots = static_cast<void**>(
            gen_alloc_hooks.realloc_fn(slots, i64(capacity) * i64(sizeof(void*))));
        v->value.bits = reinterpret_cast<u64>(slots);
        v->capacity = capacity;
    }
    return slots + v->count;
}

void js_fit_slots(JsValue* v) {
    // An empty container keeps its block rather than asking the hook for zero bytes, and a full
    // one has nothing to trim. For example, 5 members in 8 slots become 5 slots with capacity 5,
    // and the next append doubles that to 10.
    if (v->count == 0 || v->count == v->capacity) return;
    void* slots = gen_alloc_hooks.realloc_fn(reinterpret_cast<void*>(v->value.bits), i64(v->count) * i64(sizeof(void*)));
    // A hook that cannot give a smaller block leaves the larger one in use.
    if (slots == nullptr) return;
    v->value.bits = reinterpret_cast<u64>(slots);
    v->capacity = v->count;
}

// There is no duplicate check, so two members with the same name can coexist. find_member then
// returns the earlier one.
void js_append_member(JsValue* obj, JsMember* m) {
    *reinterpret_cast<JsMember**>(reserve_slot(obj)) = m;
    obj->count++;
}

// Linear scan in insertion order that returns the first match. When asked for, index is the
// position of that member in the slot array.
static JsMember* find_member(const JsValue* obj, const char* name, u32* index) {
    for (u32 i = 0; i < obj->count; i++) {
        JsMember* m = obj->value.members[i];
        if (std::strcmp(m->name, name) == 0) {
            if (index != nullptr) *index = i;
            return m;
        }
    }
    return nullptr;
}

static bool is_object(const JsValue* v) { return v != nullptr && v->type == JS_OBJECT; }

// ---------------------------------------------------------------------------
// Construction and release
// ---------------------------------------------------------------------------

JsValue* JsValue_NewNull() { return new_value(JS_NULL); }

JsValue* JsValue_NewBool(u8 b) {
    JsValue* v = new_value(JS_BOOL);
    v->value.boolean = b;
    return v;
}

JsValue* JsValue_NewInt64(i64 n) {
    JsValue* v = new_value(JS_INT);
    v->value.integer = n;
    return v;
}

// The bit pattern goes into value.bits and count is set to 1, where JsValue_NewInt64 leaves count
// at 0. UINT64_MAX is therefore stored with the same bits as the signed -1.
JsValue* JsValue_NewUint64(u64 n) {
    JsValue* v = new_value(JS_INT);
    v->value.bits = n;
    v->count = 1;
    return v;
}

JsValue* JsValue_NewString(const char* text) {
    // A null text gives a JS_STRING whose string pointer is null, not an empty text.
    if (text == nullptr) return new_value(JS_STRING);
    const size_t length = std::strlen(text);
    JsValue* v = js_new_string_room(length);
    std::memcpy(v->value.string, text, length);
    return v;
}

// Copies the text into the value's own block, then releases the caller's block with gen_delete.
// The text therefore has to be a block that gen_delete can release.
JsValue* JsValue_NewStringTaken(char* text) {
    JsValue* v = JsValue_NewString(text);
    gen_delete(text);
    return v;
}

JsValue* JsValue_NewArray() { return new_container(JS_ARRAY); }

JsValue* JsValue_NewObject() { return new_container(JS_OBJECT); }

// Frees the whole tree below v: members with their names, array elements, and the slot arrays.
// Null and shared values are left alone.
void JsValue_Free(JsValue* v) {
    if (v == nullptr || js_is_shared(v)) return;
    switch (v->type) {
    case JS_OBJECT:
        for (u32 i = 0; i < v->count; i++) js_free_member(v->value.members[i]);
        gen_alloc_hooks.free_fn(v->value.members);
        break;
    case JS_ARRAY:
        for (u32 i = 0; i < v->count; i++) JsValue_Free(v->value.elements[i]);
        gen_alloc_hooks.free_fn(v->value.elements);
        break;
    default:
        break;
    }
    gen_delete(v);
}

bool JsValue_IsArray(const JsValue* v) { return v != nullptr && v->type == JS_ARRAY; }

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

bool JsValue_ArrAdd(JsValue* arr, JsValue* v) {
    // On success the array owns v, and JsValue_Free releases v together with the array.
    if (!JsValue_IsArray(arr) || v == nullptr) return false;
    *reinterpret_cast<JsValue**>(reserve_slot(arr)) = v;
    arr->count++;
    return true;
}

namespace {

// Returns true whenever arr is an array and values is not null, including when n is 0. Each input
// becomes a new value appended in order.
template <typename T, typename Make>
bool add_all(JsValue* arr, const T* values, u32 n, Make make) {
    if (!JsValue_IsArray(arr) || values == nullptr) return false;
    for (u32 i = 0; i < n; i++) JsValue_ArrAdd(arr, make(values[i]));
    return true;
}

JsValue* make_int(i64 n) { return JsValue_NewInt64(n); }

// Checks the common preconditions of the element readers.
bool range_ok(const JsValue* arr, u32 start, const void* out, u32 n) {
    if (!JsValue_IsArray(arr) || out == nullptr) return false;
    // For example, start 2 and n 3 on a 5-element array give end 5, which passes. Start 5 and n
    // 0xFFFFFFFF wrap end to 4, which is below start, so the call fails.
    u32 end = start + n;  // 32-bit: a zero count and a wrapping range both fail
    return end > start && end <= arr->count;
}

// Stops at the first element that is not an integer and returns false; the elements already read
// stay written in out. Narrow targets keep only the low bits, so 300 read into a u8 gives 44. For
// u64, the bits stored by JsValue_NewUint64(UINT64_MAX) read back as UINT64_MAX.
template <typename T>
bool get_ints(const JsValue* arr, u32 start, T* out, u32 n) {
    if (!range_ok(arr, start, out, n)) return false;
    for (u32 i = 0; i < n; i++) {
        const JsValue* e = arr->value.elements[start + i];
        if (e->type != JS_INT) return false;
        out[i] = static_cast<T>(e->value.integer);
    }
    return true;
}

}  // namespace

bool JsValue_ArrAddInt8s(JsValue* arr, const i8* values, u32 n) {
    return add_all(arr, values, n, [](i8 x) { return make_int(x); });
}
bool JsValue_ArrAddUint8s(JsValue* arr, const u8* values, u32 n) {
    return add_all(arr, values, n, [](u8 x) { return make_int(x); });
}
bool JsValue_ArrAddInt16s(JsValue* arr, const i16* values, u32 n) {
    return add_all(arr, values, n, [](i16 x) { return make_int(x); });
}
bool JsValue_ArrAddInt32s(JsValue* arr, const i32* values, u32 n) {
    return add_all(arr, values, n, [](i32 x) { return make_int(x); });
}
bool JsValue_ArrAddUint32s(JsValue* arr, const u32* values, u32 n) {
    return add_all(arr, values, n, [](u32 x) { return make_int(x); });
}
bool JsValue_ArrAddInt64s(JsValue* arr, const i64* values, u32 n) {
    return add_all(arr, values, n, [](i64 x) { return make_int(x); });
}
bool JsValue_ArrAddUint64s(JsValue* arr, const u64* values, u32 n) {
    return add_all(arr, values, n, [](u64 x) { return JsValue_NewUint64(x); });
}
bool JsValue_ArrAddBools(JsValue* arr, const u8* values, u32 n) {
    return add_all(arr, values, n, [](u8 x) { return JsValue_NewBool(x); });
}
bool JsValue_ArrAddStrs(JsValue* arr, const char* const* values, u32 n) {
    return add_all(arr, values, n, [](const char* x) { return JsValue_NewString(x); });
}

bool JsValue_ArrGetInt8s(const JsValue* arr, u32 start, i8* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetUint8s(const JsValue* arr, u32 start, u8* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetInt16s(const JsValue* arr, u32 start, i16* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetInt32s(const JsValue* arr, u32 start, i32* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetUint32s(const JsValue* arr, u32 start, u32* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetInt64s(const JsValue* arr, u32 start, i64* out, u32 n) {
    return get_ints(arr, start, out, n);
}
bool JsValue_ArrGetUint64s(const JsValue* arr, u32 start, u64* out, u32 n) {
    return get_ints(arr, start, out, n);
}

bool JsValue_ArrGetBools(const JsValue* arr, u32 start, u8* out, u32 n) {
    if (!range_ok(arr, start, out, n)) return false;
    for (u32 i = 0; i < n; i++) {
        const JsValue* e = arr->value.elements[start + i];
        if (e->type != JS_BOOL) return false;
        // Any nonzero boolean is read back as 1.
        out[i] = e->value.boolean != 0 ? 1 : 0;
    }
    return true;
}

bool JsValue_ArrGetStrs(const JsValue* arr, u32 start, const char** out, u32 n) {
    if (!range_ok(arr, start, out, n)) return false;
    for (u32 i = 0; i < n; i++) {
        const JsValue* e = arr->value.elements[start + i];
        if (e->type != JS_STRING) return false;
        // Each pointer handed out points into its element's own block; nothing is copied, so it
        // stays valid only while the array lives.
        out[i] = e->value.string;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

bool JsValue_ObjAdd(JsValue* obj, const char* name, JsValue* v) {
    if (!is_object(obj) || name == nullptr || v == nullptr) return false;
    JsMember* m = new_member(name);
    m->value = v;
    js_append_member(obj, m);
    return true;
}

bool JsValue_ObjSet(JsValue* obj, const char* name, JsValue* v) {
    if (!is_object(obj) || name == nullptr || v == nullptr) return false;
    // Replaces the first member with that name in place, keeping its position. The old value is
    // freed unless it is v itself, which would otherwise leave the member pointing at freed
    // memory.
    if (JsMember* m = find_member(obj, name, nullptr)) {
        if (m->value != v) JsValue_Free(m->value);
        m->value = v;
        return true;
    }
    return JsValue_ObjAdd(obj, name, v);
}

bool JsValue_ObjGet(const JsValue* obj, const char* name, JsValue** out) {
    if (!is_object(obj) || name == nullptr || out == nullptr) return false;
    JsMember* m = find_member(obj, name, nullptr);
    // Every lookup, found or not, is reported to JsMemberAudit::recordLookup before returning. On
    // a miss out is left untouched.
    JsMemberAudit::recordLookup(obj, m);
    if (m == nullptr) return false;
    *out = m->value;
    return true;
}

bool JsValue_ObjRemove(JsValue* obj, const char* name, JsValue** out) {
    if (!is_object(obj) || name == nullptr) return false;
    u32 index = 0;
    JsMember* m = find_member(obj, name, &index);
    if (m == nullptr) return false;
    // When out is given, the value is detached before the member is freed, so the caller now owns
    // it; otherwise it is freed with the member. For example, removing index 1 of 4 moves the 2
    // later pointers down, count becomes 3 and slot 3 is cleared.
    if (out != nullptr) {
        *out = m->value;
        m->value = nullptr;
    }
    js_free_member(m);
    JsMember** members = obj->value.members;
    std::memmove(members + index, members + index + 1, (obj->count - index - 1) * sizeof(JsMember*));
    obj->count--;
    members[obj->count] = nullptr;
    return true;
}

namespace {

// Frees v when it cannot be added, since no caller ever received it.
bool add_made(JsValue* obj, const char* name, JsValue* v) {
    if (JsValue_ObjAdd(obj, name, v)) return true;
    JsValue_Free(v);  // never handed out, so it would only leak
    return false;
}

// The member of that name when it exists, has the type and out is usable.
const JsValue* typed_member(const JsValue* obj, const char* name, u32 type, const void* out) {
    JsValue* v = nullptr;
    // A member of another type counts as absent, so the getters return false and leave out
    // unchanged.
    if (out == nullptr || !JsValue_ObjGet(obj, name, &v) || v->type != type) return nullptr;
    return v;
}

// The static_cast keeps only the low bits of the target type, so a JSON 70000 read by
// JsValue_ObjGetUint16 gives 4464.
template <typename T>
bool get_int(const JsValue* obj, const char* name, T* out) {
    const JsValue* v = typed_member(obj, name, JS_INT, out);
    if (v == nullptr) return false;
    *out = static_cast<T>(v->value.integer);
    return true;
}

}  // namespace

bool JsValue_ObjAddInt64(JsValue* obj, const char* name, i64 value) {
    return add_made(obj, name, JsValue_NewInt64(value));
}
bool JsValue_ObjAddUint64(JsValue* obj, const char* name, u64 value) {
    return add_made(obj, name, JsValue_NewUint64(value));
}
bool JsValue_ObjAddInt32(JsValue* obj, const char* name, i32 value) {
    return add_made(obj, name, JsValue_NewInt64(value));
}
bool JsValue_ObjAddUint32(JsValue* obj, const char* name, u32 value) {
    // A u32 always fits in the signed 64-bit value, so no bit pattern is needed here.
    return add_made(obj, name, JsValue_NewInt64(value));
}
bool JsValue_ObjAddUint16(JsValue* obj, const char* name, u16 value) {
    return add_made(obj, name, JsValue_NewInt64(value));
}
bool JsValue_ObjAddUint8(JsValue* obj, const char* name, u8 value) {
    return add_made(obj, name, JsValue_NewInt64(value));
}
bool JsValue_ObjAddBool(JsValue* obj, const char* name, u8 value) {
    return add_made(obj, name, JsValue_NewBool(value));
}
bool JsValue_ObjAddStr(JsValue* obj, const char* name, const char* value) {
    return add_made(obj, name, JsValue_NewString(value));
}
bool JsValue_ObjAddNull(JsValue* obj, const char* name) {
    return add_made(obj, name, JsValue_NewNull());
}

bool JsValue_ObjGetInt64(const JsValue* obj, const char* name, i64* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetUint64(const JsValue* obj, const char* name, u64* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetInt32(const JsValue* obj, const char* name, i32* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetUint32(const JsValue* obj, const char* name, u32* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetInt16(const JsValue* obj, const char* name, i16* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetUint16(const JsValue* obj, const char* name, u16* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetInt8(const JsValue* obj, const char* name, i8* out) { return get_int(obj, name, out); }
bool JsValue_ObjGetUint8(const JsValue* obj, const char* name, u8* out) { return get_int(obj, name, out); }

bool JsValue_ObjGetBool(const JsValue* obj, const char* name, u8* out) {
    const JsValue* v = typed_member(obj, name, JS_BOOL, out);
    if (v == nullptr) return false;
    *out = v->value.boolean != 0 ? 1 : 0;
    return true;
}

bool JsValue_ObjGetStr(const JsValue* obj, const char* name, const char** out) {
    const JsValue* v = typed_member(obj, name, JS_STRING, out);
    if (v == nullptr) return false;
    *out = v->value.string;
    return true;
}
