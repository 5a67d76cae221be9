// Fuzz target for the JSON parser and writers.
//
// Every input is parsed. A failure must come with an error text of bounded
// lines; a success must survive the writers: the compact text and several
// indented forms parse again to a tree whose compact text is the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/json/js_value.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string compact(const JsValue* v) {
    UTStrBuf out;
    JsValue_Write(&out, v);
    return std::string(out.c_str(), size_t(out.length()));
}

// Parses text, which must succeed, and returns the compact text of the tree.
std::string reparse(const std::string& text) {
    UTString error;
    JsValue* v = JsParse(text.c_str(), &error);
    check(v != nullptr && error.isNull());
    std::string result = compact(v);
    JsValue_Free(v);
    return result;
}

void check_errors(const UTString& error) {
    const char* text = error.c_str();
    check(std::strncmp(text, "Error: ", 7) == 0);
    // Lines are joined by line feeds, but a quoted piece of the input may
    // hold line feeds too; so bound the whole text by the number of line
    // starts: each line quotes at most a bounded piece of the input.
    size_t lines = 1;
    for (const char* p = text; (p = std::strstr(p, "\nError: ")) != nullptr; p++) lines++;
    check(std::strlen(text) <= lines * (2 * JS_ERROR_CONTEXT + 80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    UTString error;
    JsValue* v = JsParse(text.c_str(), &error);
    if (v == nullptr) {
        check_errors(error);
        return 0;
    }
    check(error.isNull());
    const std::string once = compact(v);
    check(reparse(once) == once);
    struct Form {
        int indent, depth;
        bool tight;
    };
    for (Form f : {Form{2, 0, false}, Form{0, 0, true}, Form{3, 1, true}, Form{0, 0, false}}) {
        UTStrBuf out;
        JsValue_WritePretty(&out, v, f.indent, f.depth, f.tight);
        std::string pretty(out.c_str(), size_t(out.length()));
        if (f.indent == 0 && !f.tight) check(pretty == once);
        check(reparse(pretty) == once);
    }
    JsValue_Free(v);
    return 0;
}
