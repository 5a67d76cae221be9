// Checks of JSON input against the record tables it is read through.
#include "host/decode/json_checks.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "formats/json/js_record.h"
#include "formats/json/js_value.h"

namespace {

// Holds the bounds of one integer field kind. max is a u64 so that UINT64_MAX fits. min is only
// read for signed kinds; every unsigned range starts at 0.
struct Range {
    bool is_signed;
    i64 min;
    u64 max;
};

// Returns false for every non-integer kind. checkValue then goes on to the string and array checks
// instead of refusing the value.
bool integerRange(u32 kind, Range* r) {
    switch (kind) {
        case JSON_FIELD_I8: *r = {true, INT8_MIN, INT8_MAX}; return true;
        case JSON_FIELD_U8: *r = {false, 0, UINT8_MAX}; return true;
        case JSON_FIELD_I16: *r = {true, INT16_MIN, INT16_MAX}; return true;
        case JSON_FIELD_U16: *r = {false, 0, UINT16_MAX}; return true;
        case JSON_FIELD_I32: *r = {true, INT32_MIN, INT32_MAX}; return true;
        case JSON_FIELD_U32: *r = {false, 0, UINT32_MAX}; return true;
        case JSON_FIELD_I64: *r = {true, INT64_MIN, INT64_MAX}; return true;
        case JSON_FIELD_U64: *r = {false, 0, UINT64_MAX}; return true;
        default: return false;
    }
}

// Two examples: JSON_FIELD_I8 gives "-128 to 127" and JSON_FIELD_U16 gives "0 to 65535". The
// unsigned form prints 0 itself and does not read r.min.
std::string rangeText(const Range& r) {
    char text[64];
    if (r.is_signed)
        snprintf(text, sizeof text, "%" PRId64 " to %" PRIu64, r.min, r.max);
    else
        snprintf(text, sizeof text, "0 to %" PRIu64, r.max);
    return text;
}

bool integerFits(const JsValue* v, const Range& r) {
    if (v->type != JS_INT) return false;
    // A value that JsValue_IsUnsignedInt flags is compared by its raw bits. It can fit only an
    // unsigned range, so such a value is refused for every signed kind.
    if (JsValue_IsUnsignedInt(v)) return !r.is_signed && v->value.bits <= r.max;
    const i64 n = v->value.integer;
    // Negative numbers only need to reach min. Non-negative ones are cast to u64 before the
    // compare with max, so the signed and unsigned types never mix. For example, 200 for I8 passes
    // 200 >= -128 but fails 200 <= 127.
    if (r.is_signed) return n >= r.min && (n < 0 || static_cast<u64>(n) <= r.max);
    // Negatives are refused before the cast. Without this, -1 would wrap to UINT64_MAX and fail
    // only for the wrong reason, or pass a U64 range.
    return n >= 0 && static_cast<u64>(n) <= r.max;
}

// Checks one value against a field kind; place names it in the message.
bool checkValue(const JsValue* v, u32 kind, const JsonRecordTable* element_table, u32 element_kind,
                const std::string& place, std::string* error) {
    Range range;
    if (kind == JSON_FIELD_BOOL) {
        if (v->type == JS_BOOL) return true;
        *error = place + " must be true or false, not " + json_describe(v);
        return false;
    }
    if (integerRange(kind, &range)) {
        if (integerFits(v, range)) return true;
        *error = place + " must be an integer from " + rangeText(range) + ", not " + json_describe(v);
        return false;
    }
    if (kind == JSON_FIELD_STRING) {
        // Null counts as a string here, so a member written as null is accepted for a string
        // field.
        if (v->type == JS_STRING || v->type == JS_NULL) return true;
        *error = place + " must be a string, not " + json_describe(v);
        return false;
    }
    if (kind == JSON_FIELD_ARRAY) {
        if (v->type != JS_ARRAY) {
            *error = place + " must be an array, not " + json_describe(v);
            return false;
        }
        // Elements are checked in order and the first failure ends the walk. The place grows per
        // level, so element 2 of "items" reads "\"items\"[2]".
        for (u32 i = 0; i < v->count; i++) {
            const JsValue* e = v->value.elements[i];
            const std::string inner = place + "[" + std::to_string(i) + "]";
            // With an element table, each element must be a record. It is checked by
            // json_check_record with inner as its where, so a nested refusal reads "\"a\"[0]:
            // \"b\" must be ...".
            if (element_table != nullptr) {
                if (e->type != JS_OBJECT) {
                    *error = inner + " must be an object, not " + json_describe(e);
                    return false;
                }
                if (!json_check_record(e, element_table, inner.c_str(), error)) return false;
            } else if (!checkValue(e, element_kind, nullptr, 0, inner, error)) {
                return false;
            }
        }
        return true;
    }
    return true;  // kinds the reader itself refuses
}

}  // namespace

std::string json_describe(const JsValue* v) {
    // Gives a text even for a null pointer, which json_check_record passes when obj itself is
    // null.
    if (v == nullptr) return "nothing";
    char text[64];
    switch (v->type) {
        case JS_NULL: return "null";
        case JS_BOOL: return v->value.boolean ? "true" : "false";
        case JS_INT:
            if (JsValue_IsUnsignedInt(v))
                snprintf(text, sizeof text, "the integer %" PRIu64, v->value.bits);
            else
                snprintf(text, sizeof text, "the integer %" PRId64, v->value.integer);
            return text;
        case JS_STRING: {
            std::string s = v->value.string ? v->value.string : "";
            // A string over 40 characters is cut to its first 40 with "..." added. A 50-character
            // string therefore shows 40 characters and the dots.
            if (s.size() > 40) s = s.substr(0, 40) + "...";
            return "the string \"" + s + "\"";
        }
        case JS_OBJECT: return "an object";
        case JS_ARRAY: return "an array";
        default: return "an unknown value";
    }
}

bool json_check_record(const JsValue* obj, const JsonRecordTable* table, const char* where, std::string* error) {
    // The prefix is "where: " only when where is non-null and not empty. Otherwise messages begin
    // with the member name itself.
    const std::string prefix = where != nullptr && *where ? std::string(where) + ": " : std::string();
    if (obj == nullptr || obj->type != JS_OBJECT) {
        *error = prefix + "must be an object, not " + json_describe(obj);
        return false;
    }
    // Members are checked in table order and the first failure returns at once. The error
    // therefore names exactly one member.
    for (u32 i = 0; i < table->count; i++) {
        const JsonFieldDescriptor& d = table->members[i];
        JsValue* v = nullptr;
        const std::string place = prefix + "\"" + d.name + "\"";
        // A missing optional member is skipped, but an optional member that is present is still
        // type-checked.
        if (!JsValue_ObjGet(obj, d.name, &v)) {
            if (d.required) {
                *error = prefix + "missing member \"" + d.name + "\"";
                return false;
            }
            continue;
        }
        if (!checkValue(v, d.member_type, d.element_table, d.array_element_type, place, error)) return false;
    }
    return true;
}

bool json_check_uint(const JsValue* obj, const char* name, u64 max, const char* where, std::string* error) {
    const std::string prefix = where != nullptr && *where ? std::string(where) + ": " : std::string();
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, name, &v)) {
        *error = prefix + "missing member \"" + name + "\"";
        return false;
    }
    const Range range = {false, 0, max};
    if (integerFits(v, range)) return true;
    *error = prefix + "\"" + name + "\" must be an integer from " + rangeText(range) + ", not " + json_describe(v);
    return false;
}

// ---------------------------------------------------------------------------
// Required members

const RequiredMember kRequiredMembers[] = {
    {"AddMemoryRanges", "aid", "aid"},
    // A list goes on the wire as its elements behind a count, untagged: one
    // left out is an empty one there.
    {"AddMemoryRanges", "mem_ranges", nullptr},
    // A range added on its own must say where it lies and how long it is:
    // an address or size left out is not taken as 0.
    {"AddMemoryRanges", "mem_ranges[].addr", "mem_ranges[].addr"},
    {"AddMemoryRanges", "mem_ranges[].size", "mem_ranges[].size"},
    {"AddTaskInfo", "task_info", "task_info"},
    // Stored application information may leave a range's address or size
    // out (0 then): taken, and said.
    {"AppInfoUpdated", "app_info.as_info[].mem_range_info[].addr", "app_info.as_info[].mem_range_info[].addr", true},
    {"AppInfoUpdated", "app_info.as_info[].mem_range_info[].size", "app_info.as_info[].mem_range_info[].size", true},
    {"AppInfoUpdated", "app_info", "app_info"},
    // The items of CheckConfigItemChange are those of Configure, which
    // stand-alone takes only in Configure. An item's name is a text: on the
    // wire a text left out is an absent one, which the checks of the items'
    // form refuse ("\"name\" must be a string, not null").
    {"CheckConfigItemChange", nullptr, "items_in"},
    {"CheckConfigItemChange", nullptr, "items_in.items[name].type"},
    {"Configure", "params", nullptr},
    {"Configure", "params.tgt_options", "tgt_options_in"},
    {"Configure", "params.tgt_options.items[name].type", "tgt_options_in.items[name].type"},
    {"Configure", "params.tgt_options.items[name].name", nullptr},
    // Answered with an error: the trace server waits for an answer to every
    // Decode.
    {"Decode", "params", nullptr},
    // Stand-alone: the initialisation file (there is no such message).
    {"Initialize", "init_data", "init_data"},
    {"LoadRawHeader", "has_timestamps", "has_timestamps"},
    {"LoadRawHeader", "header", "header"},
    {"NextDecodeIsOverlapMerge", "overlap_markers", nullptr},
    {"ShmDone", "shm_key", "shm_key"},
    {"SymbolLookupResult", "symbol_start_addrs", "start_addresses"},
    {"SymbolLookupResult", "symbol_end_addrs", "end_addresses"},
    {"ValidateReconstructorSetup", "seed", "seed"},
    {"ValidateReconstructorSetup", "device_range_start_addrs", "device_range_start_addrs"},
    {"ValidateReconstructorSetup", "device_range_end_addrs", "device_range_end_addrs"},
};
// The count comes from the array's size, so a row added to kRequiredMembers is walked without
// further changes.
const size_t kRequiredMemberCount = sizeof(kRequiredMembers) / sizeof(kRequiredMembers[0]);

namespace {

// A JSON object as required_member_missing walks it.
struct JsonNode {
    const JsValue* v;
    const JsValue* get(const char* name) const {
        JsValue* m = nullptr;
        // Returns null for a null node, a non-object node or an absent member. has, member and
        // count all treat those cases as absent.
        return v != nullptr && v->type == JS_OBJECT && JsValue_ObjGet(v, name, &m) ? m : nullptr;
    }
    bool record() const { return v != nullptr && v->type == JS_OBJECT; }
    bool has(const char* name) const { return get(name) != nullptr; }
    JsonNode member(const char* name) const { return {get(name)}; }
    size_t count(const char* name) const {
        const JsValue* m = get(name);
        // A member that is not an array counts as 0 elements, so the template's loop over it does
        // nothing.
        return m != nullptr && m->type == JS_ARRAY ? m->count : 0;
    }
    JsonNode element(const char* name, size_t i) const {
        // Reads the elements without checking them. Callers must first have seen count(name)
        // greater than i, as the template's loop does.
        return {get(name)->value.elements[i]};
    }
    std::string label() const {
        const JsValue* n = get("name");
        // The label is empty when "name" is absent, not a string, or has a null text. The template
        // then leaves the ("NAME") part out.
        return n != nullptr && n->type == JS_STRING && n->value.string ? n->value.string : "";
    }
};

}  // namespace

std::string json_required_missing(const char* message, const JsValue* js) {
    for (size_t i = 0; i < kRequiredMemberCount; i++) {
        const RequiredMember& r = kRequiredMembers[i];
        // Rows that are taken are skipped here, because json_members_left_out reports them as
        // warnings. Rows with no stand-alone path and rows for other messages are skipped too.
        // Table order decides which refusal comes first.
        if (r.taken || r.standalone == nullptr || strcmp(r.message, message) != 0) continue;
        std::string why = required_member_missing(JsonNode{js}, r.standalone);
        // The first row with a missing member wins, and later rows are not checked.
        if (!why.empty()) return why;
    }
    return std::string();
}

std::string members_left_out_text(const std::string& source, const std::string& first, size_t others) {
    // For example, with source "init.json" and others 2 the text is "init.json: <first>; taken
    // with 0 for it (so are 2 more places that lack it)".
    std::string text = source + ": " + first + "; taken with 0 for it";
    if (others > 0) text += " (so are " + std::to_string(others) + " more places that lack it)";
    return text;
}

std::vector<std::string> json_members_left_out(const char* message, const JsValue* js, const std::string& source) {
    std::vector<std::string> said;
    for (size_t i = 0; i < kRequiredMemberCount; i++) {
        const RequiredMember& r = kRequiredMembers[i];
        // Only taken rows are walked here, and each one yields at most one line of text.
        if (!r.taken || r.standalone == nullptr || strcmp(r.message, message) != 0) continue;
        size_t others = 0;
        // A non-null others makes the walk go on past the first missing place. The counter starts
        // at 0 for each row, so counts never carry from one member to the next.
        const std::string first = required_member_missing(JsonNode{js}, r.standalone, std::string(), &others);
        if (!first.empty()) said.push_back(members_left_out_text(source, first, others));
    }
    return said;
}
