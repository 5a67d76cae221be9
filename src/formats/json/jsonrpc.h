// A small JSON-RPC 2.0 layer over the JSON values, in two halves.
//
// Client: a JrService sends each request as one JSON text through its send
// callback and turns the reply text back into a value. Request ids count up
// from 0 for the life of the record; the reply's id is not checked. The reply
// text belongs to the callee and is only read here.
//
// Server: a process-wide table from method name to handler answers request
// texts with response texts (JrDispatchRequest). Every problem becomes an
// error response with a JSON-RPC 2.0 error code.
//
// There is no transport, framing or asynchrony: texts are exchanged in memory
// on one thread.
#pragma once

#include "base/gen_types.h"
#include "formats/json/js_value.h"

// Receives the layer's log lines; level is "SEND", "RECV" or "ERROR".
typedef void (*JrLogFn)(const char* level, const char* text);
// Sends a request text and returns the reply text (owned by the callee), or
// null when there is no reply.
typedef const char* (*JrSendFn)(const char* request);
typedef const char* (*JrSendContextFn)(void* context, const char* request);
// Answers one request: params belongs to the request, the returned result
// (null is written as JSON null) is released by the layer.
typedef JsValue* (*JrMethodFn)(JsValue* params);

struct JrService {
    JrLogFn log;                        // null: no log lines
    JrSendFn send;
    JrSendContextFn send_with_context;  // used in preference to send when set
    u64 next_id;                        // id of the next request
    void* context;                      // handed to send_with_context
};

// JSON-RPC 2.0 error codes.
enum : i32 {
    JR_PARSE_ERROR = -32700,
    JR_INVALID_REQUEST = -32600,
    JR_METHOD_NOT_FOUND = -32601,
    JR_INVALID_PARAMS = -32602,
    JR_INTERNAL_ERROR = -32603,
};

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

// svc = {no log, send, no context send, id 0, no context}. Null svc: nothing.
void JrServiceInit(JrService* svc, JrSendFn send);
// Sets send_with_context and context. Null svc: nothing.
void JrServiceSetContextSend(JrService* svc, JrSendContextFn send_with_context, void* context);

// Sends {"jsonrpc", "method", "params", "id"} and reads the reply. True when
// the reply parses and holds no "error" member; its "result" member then goes
// to *result (owned by the caller; untouched when the reply has none). False
// on a service without a send callback (params not consumed), a null reply,
// a reply that does not parse or one with "error" (params consumed). Every
// failure is logged at level "ERROR".
bool JrSendRequest(JrService* svc, const char* method, JsValue* params, JsValue** result);

// Formats (the system's printf forms) and hands (level, text) to svc's log
// function; nothing when svc or its log function is null.
void JrLog(JrService* svc, const char* level, const char* format, ...);

// Length of the JSON object at the start of text, by brace matching (strings
// and their escapes respected): 0 for a null, empty or incomplete text, -2
// when the first character after spaces, tabs and line feeds is not '{', -1
// for a closing brace without its opening one. With first_only the length
// runs to the brace that closes the first object; otherwise it is the whole
// length of the text. Lengths count from the text's first character.
i32 JrObjectLength(const char* text, bool first_only);
// JrObjectLength(text, false) is at least 1 and covers the whole text.
bool JrIsCompleteObject(const char* text);

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

// Makes the empty method table (dropping a previous one).
void JrServerInit();
// Enters or replaces the handler of name (a null handler unbinds the name).
// Binding before JrServerInit makes the table.
void JrBindMethod(const char* name, JrMethodFn handler);
// Destroys the method table.
void JrServerShutdown();

// The response text for one request text; valid until the next call.
const char* JrDispatchRequest(const char* request);
