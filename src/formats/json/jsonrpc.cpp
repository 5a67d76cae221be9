// JSON-RPC 2.0 client and dispatcher over the JSON values.
#include "formats/json/jsonrpc.h"

#include <cstdarg>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "util/sorted_map.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

void JrServiceInit(JrService* svc, JrSendFn send) {
    // Every field is set here, but log stays null, so no log lines appear until the caller assigns
    // svc->log itself.
    if (svc == nullptr) return;
    svc->log = nullptr;
    svc->send = send;
    svc->send_with_context = nullptr;
    svc->next_id = 0;
    svc->context = nullptr;
}

// send is left in place; JrSendRequest uses the context callback whenever it is non-null and falls
// back to send only when it is null.
void JrServiceSetContextSend(JrService* svc, JrSendContextFn send_with_context, void* context) {
    if (svc == nullptr) return;
    svc->send_with_context = send_with_context;
    svc->context = context;
}

void JrLog(JrService* svc, const char* level, const char* format, ...) {
    if (svc == nullptr || svc->log == nullptr) return;
    va_list args;
    va_start(args, format);
    // The formatted text is freed as soon as the log callback returns, so a log function that
    // keeps the text must copy it.
    char* text = gen_vsprintf_alloc(format, args);
    va_end(args);
    svc->log(level, text);
    gen_free(text);
}

bool JrSendRequest(JrService* svc, const char* method, JsValue* params, JsValue** result) {
    // This check comes before anything is written or freed, so on this path params still belongs
    // to the caller.
    if (svc == nullptr || (svc->send == nullptr && svc->send_with_context == nullptr)) {
        JrLog(svc, "ERROR", "[JrSendRequest] service not initialized");
        return false;
    }

    UTStrBuf request;
    request.append("{ \"jsonrpc\" : \"2.0\", \"method\" : ");
    JsValue_WriteQuoted(&request, method);
    request.append(", \"params\" : ");
    JsValue_Write(&request, params);
    // The id is read before the increment, so a fresh record sends 0, then 1, and so on; the
    // counter advances even when the send or the reply fails later.
    request.printf(", \"id\" : %I64d }", svc->next_id);
    svc->next_id++;
    // From here on params is released on every path, success or failure.
    JsValue_Free(params);

    // Texts from outside go through "%s", never as formats of their own.
    JrLog(svc, "SEND", "%s", request.c_str());
    const char* reply = svc->send_with_context != nullptr
                            ? svc->send_with_context(svc->context, request.c_str())
                            : svc->send(request.c_str());
    JrLog(svc, "RECV", "%s", reply != nullptr ? reply : "(NULL)");
    if (reply == nullptr) {
        JrLog(svc, "ERROR", "[JrSendRequest] %s response was NULL", method);
        return false;
    }

    UTString error;
    JsValue* response = JsParse(reply, &error);
    if (response == nullptr) {
        JrLog(svc, "ERROR", "[JrSendRequest] %s response parsing: %s", method, error.c_str());
        return false;
    }

    JsValue* failure = nullptr;
    // Any "error" member counts as failure, whatever its type; the message is logged only when
    // that member holds a string "message", otherwise the empty text is logged.
    if (JsValue_ObjGet(response, "error", &failure)) {
        const char* message = "";
        JsValue_ObjGetStr(failure, "message", &message);
        JrLog(svc, "ERROR", "[JrSendRequest] %s request failed: %s", method,
              message != nullptr ? message : "");
        JsValue_Free(response);
        return false;
    }

    JsValue* value = nullptr;
    // Removing "result" detaches it, so freeing the response below leaves it alive for the caller;
    // a reply without "result" still returns true and leaves *result unchanged.
    if (JsValue_ObjRemove(response, "result", &value)) {
        if (result != nullptr) {
            *result = value;
        } else {
            JsValue_Free(value);
        }
    }
    JsValue_Free(response);
    return true;
}

// Example: for two spaces followed by {"a":{}} x and first_only set, the scan starts at index 2,
// the brace that closes the outer object sits at index 9, and the result is 10; without first_only
// the scan runs to the end and returns the full length, 12.
i32 JrObjectLength(const char* text, bool first_only) {
    if (text == nullptr || text[0] == 0) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (*p != '{') return -2;
    i32 depth = 0;
    bool in_string = false;
    for (; *p != 0; p++) {
        if (in_string) {
            if (*p == '"') {
                in_string = false;
            } else if (*p == '\\' && p[1] != 0) {
                p++;
            }
            continue;
        }
        switch (*p) {
        case '"':
            in_string = true;
            break;
        case '{':
            depth++;
            break;
        case '}':
            if (depth == 0) return -1;
            depth--;
            if (first_only && depth == 0) return i32(p - text + 1);
            break;
        default:
            break;
        }
    }
    // An unclosed string or brace means more text is still to come, which is reported as 0, not as
    // an error.
    if (in_string || depth > 0) return 0;
    return i32(std::strlen(text));
}

bool JrIsCompleteObject(const char* text) {
    const i32 n = JrObjectLength(text, false);
    return n >= 1 && size_t(n) == std::strlen(text);
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

namespace {

// Exact byte order of method names (UTString's own order treats the first
// character as signed, which is still a strict order, but plain strcmp says
// what is meant).
struct MethodNameLess {
    bool operator()(const UTString& a, const UTString& b) const {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    }
};

using MethodTable = SortedMap<UTString, JrMethodFn, MethodNameLess>;

// g_methods stays null until JrServerInit or the first JrBindMethod; g_last_response holds the one
// response text the dispatcher currently hands out.
MethodTable* g_methods = nullptr;
char* g_last_response = nullptr;

const char* keep_response(UTStrBuf& out) {
    // Freeing the previous text here is what makes each returned response valid only until the
    // next dispatch.
    gen_free(g_last_response);
    g_last_response = out.detach();
    return g_last_response;
}

const char* error_response(i32 code, const char* message, const JsValue* id) {
    UTStrBuf out;
    out.printf("{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : %d, \"message\" : ", code);
    // The message goes through the quoted writer, so a multi-line parser error with quotes is
    // escaped into one valid JSON string.
    JsValue_WriteQuoted(&out, message);
    out.append("}, \"id\" : ");
    JsValue_Write(&out, id);  // a null id is written as null
    out.append(" }");
    return keep_response(out);
}

}  // namespace

void JrServerInit() {
    delete g_methods;
    g_methods = new MethodTable();
}

void JrBindMethod(const char* name, JrMethodFn handler) {
    if (name == nullptr) return;
    if (g_methods == nullptr) g_methods = new MethodTable();
    UTString key(name);
    if (handler == nullptr) {
        g_methods->erase(key);
        return;
    }
    // Looking the name up first means a name has at most one entry, and rebinding replaces its
    // handler in place.
    MethodTable::Node* node = g_methods->find(key);
    if (node != nullptr) {
        node->value = handler;
    } else {
        g_methods->insert(key, handler);
    }
}

void JrServerShutdown() {
    delete g_methods;
    g_methods = nullptr;
}

const char* JrDispatchRequest(const char* request) {
    UTString error;
    JsValue* req = JsParse(request, &error);
    // A text that does not parse yields no id, so the response carries a null id.
    if (req == nullptr) return error_response(JR_PARSE_ERROR, error.c_str(), nullptr);

    i32 code = 0;
    const char* message = nullptr;
    JsValue* id = nullptr;
    const char* method = nullptr;
    JsValue* params = nullptr;
    JrMethodFn handler = nullptr;
    if (req->type != JS_OBJECT) {
        code = JR_INVALID_REQUEST;
        message = "expected object at top level";
    } else if (!JsValue_ObjRemove(req, "id", &id)) {
        code = JR_INVALID_PARAMS;
        message = "missing request id";
    } else if (id->type != JS_STRING && id->type != JS_INT && id->type != JS_NULL) {
        code = JR_INVALID_PARAMS;
        message = "invalid request id type";
    } else if (!JsValue_ObjGetStr(req, "method", &method) || method == nullptr) {
        code = JR_INVALID_REQUEST;
        message = "missing message name";
    } else if (!JsValue_ObjGet(req, "params", &params)) {
        code = JR_INVALID_PARAMS;
        message = "missing argument list";
    } else if (g_methods == nullptr) {
        code = JR_INTERNAL_ERROR;
        message = "no method bindings found";
    } else {
        MethodTable::Node* node = g_methods->find(UTString(method));
        if (node == nullptr) {
            code = JR_METHOD_NOT_FOUND;
            message = "unknown message";
        } else {
            handler = node->value;
        }
    }

    // handler is still null exactly when one of the checks above has set a code and a message.
    if (handler == nullptr) {
        JsValue_Free(req);
        const char* response = error_response(code, message, id);
        JsValue_Free(id);
        return response;
    }

    // A null result is written as JSON null by the value writer.
    JsValue* result = handler(params);
    JsValue_Free(req);
    UTStrBuf out;
    out.append("{ \"jsonrpc\" : \"2.0\", \"result\" : ");
    JsValue_Write(&out, result);
    out.append(", \"id\" : ");
    JsValue_Write(&out, id);
    out.append(" }");
    JsValue_Free(result);
    JsValue_Free(id);
    return keep_response(out);
}
