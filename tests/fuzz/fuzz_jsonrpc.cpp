// Fuzz target for the JSON-RPC layer.
//
// Every input is taken as a text (up to its first NUL) three ways: its object
// length must be one of the documented answers and the two modes must agree;
// as a request, the dispatcher must answer with one complete JSON-RPC 2.0
// object holding either a result or an error; as a reply, the client must
// hand over or refuse it without leaking or touching freed memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/json/jsonrpc.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Answers with the kind of the params, and fails nothing.
JsValue* kind(JsValue* params) { return JsValue_NewInt64(params != nullptr ? params->type : -1); }

const char* reply_with(void* context, const char*) { return static_cast<const char*>(context); }

void check_length(const char* text) {
    const i32 first = JrObjectLength(text, true);
    const i32 whole = JrObjectLength(text, false);
    const i32 length = i32(std::strlen(text));
    check(whole == -2 || whole == -1 || whole == 0 || whole == length);
    check(first >= -2 && first <= length);
    if (first > 0) check(text[first - 1] == '}');
    if (whole == -2) check(first == -2);
    if (whole > 0) check(first > 0 && JrIsCompleteObject(text));
}

void check_dispatch(const char* text) {
    const char* response = JrDispatchRequest(text);
    check(response != nullptr && JrIsCompleteObject(response));
    JsValue* v = JsParse(response, nullptr);
    check(v != nullptr && v->type == JS_OBJECT);
    const char* version = nullptr;
    check(JsValue_ObjGetStr(v, "jsonrpc", &version) && std::strcmp(version, "2.0") == 0);
    JsValue* member = nullptr;
    const bool has_result = JsValue_ObjGet(v, "result", &member);
    const bool has_error = JsValue_ObjGet(v, "error", &member);
    check(has_result != has_error);
    check(JsValue_ObjGet(v, "id", &member));
    if (has_error) {
        JsValue_ObjGet(v, "error", &member);
        i64 code = 0;
        check(JsValue_ObjGetInt64(member, "code", &code) && code <= -32600 && code >= -32700);
    }
    JsValue_Free(v);
}

void check_client(const char* text) {
    JrService svc;
    JrServiceInit(&svc, nullptr);
    JrServiceSetContextSend(&svc, reply_with, const_cast<char*>(text));
    JsValue* result = nullptr;
    if (JrSendRequest(&svc, "Fuzz", JsValue_NewObject(), &result)) JsValue_Free(result);
    check(svc.next_id == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool bound = [] {
        JrServerInit();
        JrBindMethod("kind", kind);
        return true;
    }();
    (void)bound;
    std::string text(reinterpret_cast<const char*>(data), size);
    check_length(text.c_str());
    check_dispatch(text.c_str());
    check_client(text.c_str());
    return 0;
}
