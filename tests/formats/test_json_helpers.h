// Shared helpers of the JSON tests.
#pragma once

#include <memory>
#include <string>

#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

struct JsFree {
    void operator()(JsValue* v) const { JsValue_Free(v); }
};
using JsPtr = std::unique_ptr<JsValue, JsFree>;

inline std::string js_compact(const JsValue* v) {
    UTStrBuf out;
    JsValue_Write(&out, v);
    return std::string(out.c_str(), size_t(out.length()));
}

inline std::string js_pretty(const JsValue* v, int indent, int depth, bool tight) {
    UTStrBuf out;
    JsValue_WritePretty(&out, v, indent, depth, tight);
    return std::string(out.c_str(), size_t(out.length()));
}

// Parses text; on failure returns null and stores the error text.
inline JsPtr js_parse(const std::string& text, std::string* error = nullptr) {
    UTString err;
    JsPtr v(JsParse(text.c_str(), &err));
    if (error != nullptr) *error = err.c_str();
    return v;
}
