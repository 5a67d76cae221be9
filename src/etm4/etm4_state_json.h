// Checked reads of the decoder's state cookies.
//
// A start cookie comes back from outside the process and is untrusted: every
// member is checked for its JSON type and for the range of the field it
// fills. A missing member is not an error (the field keeps its value); a
// member of the wrong type or out of range is, and the first such error is
// kept so that the restore can be abandoned with a clear message.
#pragma once

#include <string>

#include "base/gen_types.h"

struct JsValue;
struct etm4_data;
class TracePluginETM4;

class ETM4CookieReader {
public:
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Records an error (only the first one is kept).
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Integer member in [0, max] (any bit pattern when max is all ones).
    // False when missing or invalid; invalid also records an error.
    bool uint(const JsValue* obj, const char* name, u64 max, u64* out);
    template <class T>
    bool num(const JsValue* obj, const char* name, T* out) {
        u64 v = 0;
        if (!uint(obj, name, static_cast<u64>(static_cast<T>(~T{0})), &v)) return false;
        *out = static_cast<T>(v);
        return true;
    }
    bool boolean(const JsValue* obj, const char* name, u8* out);
    // Nested object or array; null when missing or (with an error) of
    // another type.
    const JsValue* object(const JsValue* obj, const char* name);
    const JsValue* array(const JsValue* obj, const char* name);
    // Array entry read as an integer in [0, max].
    bool entry(const JsValue* arr, u32 i, const char* name, u64 max, u64* out);

private:
    std::string error_;
};

// The data record of an atom or simulated step: its cookie object, and a
// record (from the owner's pool) loaded from one; null with an error
// recorded in the reader when the object is not a valid record.
JsValue* etm4_state_save_data(const etm4_data* record);
etm4_data* etm4_state_load_data(TracePluginETM4* owner, const JsValue* obj, ETM4CookieReader* reader);
