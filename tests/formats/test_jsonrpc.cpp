// JSON-RPC: request texts and ids, reply handling and its log lines, object
// length by brace matching, and the dispatcher's responses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "formats/json/jsonrpc.h"
#include "formats/test_json_helpers.h"

namespace {

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

using LogLine = std::pair<std::string, std::string>;

// The fake callee: records each request and answers with the next reply.
struct Callee {
    // Every request text in the order the service passed it, so tests can compare exact spelling,
    // ids included.
    std::vector<std::string> requests;
    // Replies handed back in turn; a null entry makes the callee answer with no reply at all.
    std::vector<const char*> replies;
    // Index of the next reply to give; tests that reuse the callee reset it to 0 together with
    // replies.
    size_t next = 0;
    // Records the request, then returns replies[next] and advances; once the list is used up it
    // returns null, which the service logs as a NULL response.
    const char* answer(const char* request) {
        requests.push_back(request);
        return next < replies.size() ? replies[next++] : nullptr;
    }
};

// Set in SetUp so plain_send, which takes no context argument, can reach the fixture's callee;
// cleared in TearDown so nothing points into a finished fixture.
Callee* g_callee = nullptr;
// Where record_log appends; the dispatcher test points it at a vector of its own and clears it
// again before returning.
std::vector<LogLine>* g_log = nullptr;

// Send without context: reaches the callee only through g_callee, so it works only between SetUp
// and TearDown.
const char* plain_send(const char* request) { return g_callee->answer(request); }
// Send with context: the context pointer is the Callee itself, so this path needs no global.
const char* context_send(void* context, const char* request) {
    return static_cast<Callee*>(context)->answer(request);
}
// Keeps level and text apart, so logged() can pick the lines of one level.
void record_log(const char* level, const char* text) { g_log->emplace_back(level, text); }

class JsonRpcClient : public ::testing::Test {
protected:
    // The globals are set before init so the very first send finds them; the log hook is set after
    // JrServiceInit because init resets log to null, as a later test checks.
    void SetUp() override {
        g_callee = &callee;
        g_log = &log;
        JrServiceInit(&svc, plain_send);
        svc.log = record_log;
    }
    void TearDown() override {
        g_callee = nullptr;
        g_log = nullptr;
    }
    // The texts logged at a level.
    std::vector<std::string> logged(const std::string& level) const {
        // Texts in the order they were logged, filtered to one level.
        std::vector<std::string> out;
        for (const LogLine& l : log)
            if (l.first == level) out.push_back(l.second);
        return out;
    }

    Callee callee;
    std::vector<LogLine> log;
    // Value-initialized so every field is zero before JrServiceInit fills it.
    JrService svc{};
};

// Three sends show ids counted 0, 1, 2 in the request texts; each result is freed here, while the
// params objects are not freed by the test.
TEST_F(JsonRpcClient, RequestsAreSpelledExactlyAndCountIdsFromZero) {
    callee.replies = {"{\"result\":1}", "{\"result\":2}", "{\"result\":3}"};
    JsValue* result = nullptr;
    // An empty params object is spelled {  } with two spaces inside, as the first expected request
    // shows.
    ASSERT_TRUE(JrSendRequest(&svc, "Setup", JsValue_NewObject(), &result));
    JsValue_Free(result);
    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "SessionID", 7);
    // The quote in the value must come out as \" in the request text.
    JsValue_ObjAddStr(params, "Name", "a\"b");
    ASSERT_TRUE(JrSendRequest(&svc, "EndSession", params, &result));
    JsValue_Free(result);
    // The method name is escaped like any other string value.
    ASSERT_TRUE(JrSendRequest(&svc, "say \"hi\"", JsValue_NewArray(), &result));
    JsValue_Free(result);
    EXPECT_EQ(callee.requests,
              (std::vector<std::string>{
                  "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Setup\", \"params\" : {  }, \"id\" : 0 }",
                  "{ \"jsonrpc\" : \"2.0\", \"method\" : \"EndSession\", \"params\" : "
                  "{ \"SessionID\" : 7, \"Name\" : \"a\\\"b\" }, \"id\" : 1 }",
                  "{ \"jsonrpc\" : \"2.0\", \"method\" : \"say \\\"hi\\\"\", \"params\" : [  ], "
                  "\"id\" : 2 }"}));
    // next_id ends at the number of requests sent.
    EXPECT_EQ(svc.next_id, 3u);
    // Each request is logged at SEND exactly as sent, and each reply at RECV exactly as received.
    EXPECT_EQ(logged("SEND"), callee.requests);
    EXPECT_EQ(logged("RECV"),
              (std::vector<std::string>{"{\"result\":1}", "{\"result\":2}", "{\"result\":3}"}));
    EXPECT_TRUE(logged("ERROR").empty());
}

TEST_F(JsonRpcClient, ResultIsHandedOverAndAbsentResultLeavesItUntouched) {
    callee.replies = {"{\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1,\"x\"]},\"id\":99}",
                      "{\"jsonrpc\":\"2.0\",\"id\":0}"};
    JsValue* result = nullptr;
    ASSERT_TRUE(JrSendRequest(&svc, "m", JsValue_NewNull(), &result));
    JsPtr owned(result);
    // The reply carries id 99 while the request carried id 0, yet the result is accepted.
    EXPECT_EQ(js_compact(result), "{ \"a\" : [ 1, \"x\" ] }");  // reply id not compared

    // A zeroed value whose address must survive: a reply with neither result nor error returns
    // true and leaves *result as it was.
    JsValue sentinel{};
    result = &sentinel;
    // Null params are written as params null in the request, as the check below shows.
    EXPECT_TRUE(JrSendRequest(&svc, "m", nullptr, &result));
    EXPECT_EQ(result, &sentinel);
    EXPECT_EQ(callee.requests[1],
              "{ \"jsonrpc\" : \"2.0\", \"method\" : \"m\", \"params\" : null, \"id\" : 1 }");
}

TEST_F(JsonRpcClient, FailedRepliesAreLoggedAndGiveFalse) {
    struct Case {
        const char* reply;
        std::string error;  // the ERROR line
        // Set where the text after the fixed start comes from the parser and may vary.
        bool prefix;        // error is only the line's start (parser texts vary)
    };
    // The third case has both error and result, and the error wins; an error with no string
    // message, or an error that is not an object, gives an empty text after the colon.
    const Case cases[] = {
        {nullptr, "[JrSendRequest] Cfg response was NULL", false},
        {"not json", "[JrSendRequest] Cfg response parsing: Error: ", true},
        {"{\"error\":{\"code\":-1,\"message\":\"boom\"},\"result\":5}",
         "[JrSendRequest] Cfg request failed: boom", false},
        {"{\"error\":{\"code\":-1}}", "[JrSendRequest] Cfg request failed: ", false},
        {"{\"error\":\"text\"}", "[JrSendRequest] Cfg request failed: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply != nullptr ? c.reply : "(null reply)");
        // Each case starts from an empty log and from the callee's first reply.
        log.clear();
        callee.replies = {c.reply};
        callee.next = 0;
        JsValue sentinel{};
        JsValue* result = &sentinel;
        // Every failure returns false and leaves *result pointing at the sentinel.
        EXPECT_FALSE(JrSendRequest(&svc, "Cfg", JsValue_NewObject(), &result));
        EXPECT_EQ(result, &sentinel);
        // A missing reply is logged at RECV as the text (NULL).
        EXPECT_EQ(logged("RECV"), std::vector<std::string>{c.reply != nullptr ? c.reply : "(NULL)"});
        std::vector<std::string> errors = logged("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        if (c.prefix) {
            EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error);
        } else {
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

// The method, params and reply hold format directives; the SEND and RECV lines must carry them as
// written, so the texts must not be used as format strings.
TEST_F(JsonRpcClient, TextsWithPercentSignsAreLoggedAsTheyStand) {
    callee.replies = {"{\"result\":\"%s%n%I64d\"}"};
    JsValue* result = nullptr;
    ASSERT_TRUE(JrSendRequest(&svc, "%n", JsValue_NewString("%s"), &result));
    JsPtr owned(result);
    EXPECT_EQ(logged("RECV"), std::vector<std::string>{"{\"result\":\"%s%n%I64d\"}"});
    EXPECT_EQ(logged("SEND")[0],
              "{ \"jsonrpc\" : \"2.0\", \"method\" : \"%n\", \"params\" : \"%s\", \"id\" : 0 }");
}

// When a context send is set, it is used in place of the plain one: only other gets the request,
// and its reply true becomes the result.
TEST_F(JsonRpcClient, ContextSendIsPreferred) {
    Callee other;
    other.replies = {"{\"result\":true}"};
    callee.replies = {"{\"result\":false}"};
    JrServiceSetContextSend(&svc, context_send, &other);
    JsValue* result = nullptr;
    ASSERT_TRUE(JrSendRequest(&svc, "m", JsValue_NewObject(), &result));
    JsPtr owned(result);
    EXPECT_EQ(js_compact(result), "true");
    EXPECT_EQ(other.requests.size(), 1u);
    EXPECT_TRUE(callee.requests.empty());
}

TEST_F(JsonRpcClient, ServiceWithoutSendKeepsParamsAndLogs) {
    // Initialized with no send function at all; the log hook is set again because init cleared it.
    JrServiceInit(&svc, nullptr);
    svc.log = record_log;
    JsPtr params(JsValue_NewObject());
    JsValue_ObjAddInt64(params.get(), "x", 1);
    JsValue* result = nullptr;
    EXPECT_FALSE(JrSendRequest(&svc, "m", params.get(), &result));
    // A failure this early leaves params unchanged and owned by the caller, who frees it through
    // the JsPtr.
    EXPECT_EQ(js_compact(params.get()), "{ \"x\" : 1 }");  // still the caller's
    EXPECT_EQ(logged("ERROR"),
              std::vector<std::string>{"[JrSendRequest] service not initialized"});
    // No id is used up when nothing was sent.
    EXPECT_EQ(svc.next_id, 0u);
    // A null service gives false as well.
    EXPECT_FALSE(JrSendRequest(nullptr, "m", params.get(), &result));

    // Init resets every field; JrLog formats with the system's forms.
    svc.next_id = 5;
    svc.context = &svc;
    // Re-init clears log, next_id, context and send_with_context, all of which were set just
    // before.
    JrServiceInit(&svc, plain_send);
    EXPECT_EQ(svc.log, nullptr);
    EXPECT_EQ(svc.next_id, 0u);
    EXPECT_EQ(svc.context, nullptr);
    EXPECT_EQ(svc.send_with_context, nullptr);
    // With no log hook, JrLog has nowhere to write.
    JrLog(&svc, "ERROR", "not logged %d", 1);
    svc.log = record_log;
    log.clear();
    // %I64d takes the 64-bit value; the hook gets the formatted text -5/x.
    JrLog(&svc, "RECV", "%I64d/%s", i64(-5), "x");
    EXPECT_EQ(log, (std::vector<LogLine>{{"RECV", "-5/x"}}));
    // Calls with a null service return without doing anything.
    JrLog(nullptr, "ERROR", "nothing");
    JrServiceInit(nullptr, plain_send);
    JrServiceSetContextSend(nullptr, context_send, nullptr);
}

// ---------------------------------------------------------------------------
// Object length
// ---------------------------------------------------------------------------

TEST(JsonRpcObjectLength, BraceMatching) {
    // first_only is the result when the flag is true, whole the result when it is false.
    struct Case {
        const char* text;
        i32 first_only;
        i32 whole;
    };
    // As the table shows: the length runs through the matching closing brace and counts leading
    // blanks; null, empty and unclosed input give 0; a first non-blank that is not { gives -2; an
    // extra closing brace gives -1. Example: two blanks plus {"a":1} give 9; with false the next
    // object is counted too, 9 + 2 + 7 = 18, and trailing text such as " x" is counted as well (14
    // + 2 = 16).
    const Case cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"{}", 2, 2},
        {"  {\"a\":1}  {\"b\":2}", 9, 18},
        {"\t\n{ }", 5, 5},
        {"{\"a\":\"}\"}", 9, 9},            // a closing brace inside a string
        {"{\"a\":\"\\\"}\"}", 11, 11},      // an escaped quote does not end the string
        {"{\"a\":{\"b\":{}}} x", 14, 16},
        {"abc", -2, -2},
        {"   ", -2, -2},
        {"[{}]", -2, -2},
        {"{\"a\":{", 0, 0},                 // unclosed object
        {"{\"a}", 0, 0},                    // unclosed string
        {"{\"a\\", 0, 0},                   // backslash at the end
        {"{}}", 2, -1},                     // unmatched closing brace
    };
    // Each text is measured both ways.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(JrObjectLength(c.text, true), c.first_only);
        EXPECT_EQ(JrObjectLength(c.text, false), c.whole);
    }
    // True for one or more closed objects with blanks around them; false for empty text, leading
    // junk, an extra closing brace or an unclosed string.
    EXPECT_TRUE(JrIsCompleteObject("{}"));
    EXPECT_TRUE(JrIsCompleteObject(" {\"a\":\"{\"} "));
    EXPECT_TRUE(JrIsCompleteObject("{} {}"));
    for (const char* text : {"", "{", "x{}", "{}}", "{\"a\":\"}"})
        EXPECT_FALSE(JrIsCompleteObject(text)) << text;
    EXPECT_FALSE(JrIsCompleteObject(nullptr));
}

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

JsValue* add(JsValue* params) {
    // Both start at 0; every request in these tests that reaches add sends both members.
    i64 a = 0, b = 0;
    JsValue_ObjGetInt64(params, "a", &a);
    JsValue_ObjGetInt64(params, "b", &b);
    return JsValue_NewInt64(a + b);
}
// A handler that returns null is answered with result null, as the second dispatcher case shows.
JsValue* nothing(JsValue*) { return nullptr; }
// Answers with the params' type number; the tests show 3 for a string and 0 for null.
JsValue* kind(JsValue* params) { return JsValue_NewInt64(params->type); }

// The dispatcher's bindings are shared state, so each test starts from a fresh table and shuts it
// down afterwards.
class JsonRpcServer : public ::testing::Test {
protected:
    void SetUp() override {
        JrServerInit();
        JrBindMethod("add", add);
        JrBindMethod("nothing", nothing);
        JrBindMethod("kind", kind);
    }
    void TearDown() override { JrServerShutdown(); }
};

TEST_F(JsonRpcServer, HandlersAnswerWithResultAndId) {
    struct Case {
        const char* request;
        const char* response;
    };
    const Case cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"method\":\"add\",\"params\":{\"a\":2,\"b\":3},\"id\":7}",
         "{ \"jsonrpc\" : \"2.0\", \"result\" : 5, \"id\" : 7 }"},
        {"{\"id\":\"x\",\"method\":\"nothing\",\"params\":[]}",
         "{ \"jsonrpc\" : \"2.0\", \"result\" : null, \"id\" : \"x\" }"},
        {"{\"method\":\"kind\",\"params\":\"s\",\"id\":null}",
         "{ \"jsonrpc\" : \"2.0\", \"result\" : 3, \"id\" : null }"},
        {"{\"method\":\"kind\",\"params\":null,\"id\":-1}",
         "{ \"jsonrpc\" : \"2.0\", \"result\" : 0, \"id\" : -1 }"},
    };
    // The id comes back as it was given: a number, a string, null or a negative number.
    for (const Case& c : cases) EXPECT_STREQ(JrDispatchRequest(c.request), c.response) << c.request;
}

TEST_F(JsonRpcServer, BadRequestsGetErrorResponses) {
    struct Case {
        const char* request;
        i64 code;
        // A null message means the text must equal the parser's own error text.
        const char* message;  // null: the parser's error text
        const char* id;       // compact text of the response's id
    };
    // The id is checked before the method: a missing id is reported even though the method is
    // fine, a bad id type still returns that id (true), and a method that is not a string counts
    // as missing. Parse errors and non-object tops answer with id null.
    const Case cases[] = {
        {"not json", -32700, nullptr, "null"},
        {"", -32700, nullptr, "null"},
        {"[1]", -32600, "expected object at top level", "null"},
        {"{\"method\":\"add\",\"params\":{}}", -32602, "missing request id", "null"},
        {"{\"id\":true,\"method\":\"add\",\"params\":{}}", -32602, "invalid request id type", "true"},
        {"{\"id\":1,\"params\":{}}", -32600, "missing message name", "1"},
        {"{\"id\":1,\"method\":5,\"params\":{}}", -32600, "missing message name", "1"},
        {"{\"id\":1,\"method\":\"add\"}", -32602, "missing argument list", "1"},
        {"{\"id\":\"q\",\"method\":\"nope\",\"params\":{}}", -32601, "unknown message", "\"q\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const char* text = JrDispatchRequest(c.request);
        // Every error response is a complete object that parses again.
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(JrIsCompleteObject(text));
        JsPtr response = js_parse(text);
        ASSERT_TRUE(response);
        const char* version = nullptr;
        EXPECT_TRUE(JsValue_ObjGetStr(response.get(), "jsonrpc", &version));
        EXPECT_STREQ(version, "2.0");
        JsValue* error = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(response.get(), "error", &error));
        i64 code = 0;
        EXPECT_TRUE(JsValue_ObjGetInt64(error, "code", &code));
        EXPECT_EQ(code, c.code);
        const char* message = nullptr;
        EXPECT_TRUE(JsValue_ObjGetStr(error, "message", &message));
        if (c.message != nullptr) {
            EXPECT_STREQ(message, c.message);
        } else {
            // Parses the same request here to get the parser's error text, which must match and
            // must start with "Error: ".
            std::string parse_error;
            js_parse(c.request, &parse_error);
            EXPECT_EQ(message, parse_error);
            EXPECT_EQ(parse_error.rfind("Error: ", 0), 0u);
        }
        JsValue* id = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(response.get(), "id", &id));
        EXPECT_EQ(js_compact(id), c.id);
        // An error response never carries a result.
        EXPECT_FALSE(JsValue_ObjGet(response.get(), "result", &id));
    }
    // The exact spelling has no space before the error object's closing brace, unlike the rest of
    // the text.
    EXPECT_STREQ(JrDispatchRequest("{\"id\":1,\"method\":\"nope\",\"params\":{}}"),
                 "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32601, \"message\" : "
                 "\"unknown message\"}, \"id\" : 1 }");
}

// The method table can be rebound, emptied and rebuilt between calls.
TEST_F(JsonRpcServer, BindingsCanBeReplacedRemovedAndShutDown) {
    const char* request = "{\"id\":1,\"method\":\"add\",\"params\":{\"a\":1,\"b\":1}}";
    EXPECT_STREQ(JrDispatchRequest(request), "{ \"jsonrpc\" : \"2.0\", \"result\" : 2, \"id\" : 1 }");
    // Rebinding replaces the handler; kind answers with the params' type number, 4 for this
    // object.
    JrBindMethod("add", kind);
    EXPECT_STREQ(JrDispatchRequest(request), "{ \"jsonrpc\" : \"2.0\", \"result\" : 4, \"id\" : 1 }");
    // Binding null removes the method.
    JrBindMethod("add", nullptr);
    EXPECT_NE(std::string(JrDispatchRequest(request)).find("unknown message"), std::string::npos);
    // Names compare exactly, so neither a shorter nor an upper-case name matches "add".
    JrBindMethod("ad", add);  // names compare exactly
    JrBindMethod("ADD", add);
    EXPECT_NE(std::string(JrDispatchRequest(request)).find("unknown message"), std::string::npos);

    // After shutdown, dispatch answers with an error saying no bindings were found, and the id is
    // still given back.
    JrServerShutdown();
    EXPECT_STREQ(JrDispatchRequest(request),
                 "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32603, \"message\" : "
                 "\"no method bindings found\"}, \"id\" : 1 }");
    // Binding without a table makes one; init starts from an empty one.
    JrBindMethod("add", add);
    // Binding with no table makes a new one.
    EXPECT_STREQ(JrDispatchRequest(request), "{ \"jsonrpc\" : \"2.0\", \"result\" : 2, \"id\" : 1 }");
    // Init starts empty, so the binding made just before is gone.
    JrServerInit();
    EXPECT_NE(std::string(JrDispatchRequest(request)).find("unknown message"), std::string::npos);
}

// The client sends straight into the dispatcher: the two halves agree.
TEST_F(JsonRpcServer, ClientAndDispatcherTalkToEachOther) {
    // This fixture has no client set-up, so the log vector and g_log are set up here.
    std::vector<LogLine> log;
    g_log = &log;
    JrService svc{};
    // The dispatcher itself serves as the send function, so the request text travels straight into
    // it.
    JrServiceInit(&svc, JrDispatchRequest);
    svc.log = record_log;
    JsValue* params = JsValue_NewObject();
    JsValue_ObjAddInt64(params, "a", 40);
    JsValue_ObjAddInt64(params, "b", 2);
    JsValue* result = nullptr;
    // The add handler answers 40 + 2 = 42.
    ASSERT_TRUE(JrSendRequest(&svc, "add", params, &result));
    EXPECT_EQ(js_compact(result), "42");
    JsValue_Free(result);
    result = nullptr;
    // An unknown method gives false and leaves result null.
    EXPECT_FALSE(JrSendRequest(&svc, "missing", JsValue_NewObject(), &result));
    EXPECT_EQ(result, nullptr);
    // The ERROR line joins the method name with the message from the dispatcher's error object.
    EXPECT_EQ(log.back(), (LogLine{"ERROR", "[JrSendRequest] missing request failed: unknown message"}));
    // log[0] is the first SEND, so log[1] is the reply to it.
    EXPECT_EQ(log[1], (LogLine{"RECV", "{ \"jsonrpc\" : \"2.0\", \"result\" : 42, \"id\" : 0 }"}));
    // Cleared so no later test writes into this local vector.
    g_log = nullptr;
}

}  // namespace
