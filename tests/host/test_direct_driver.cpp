// The stand-alone JSON driver: splitting the input into messages, the
// messages it writes, and the handling of every input message with a small
// decoder behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_sort.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "formats/test_preproc_helpers.h"
#include "host/standalone/direct_driver.h"
#include "host/standalone/plugin_main.h"
#include "host/test_direct_driver_decoder.h"
#include "host/test_temp_dir.h"
#include "host/standalone/transcript.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

using driver_test::DriverTestDecoder;

namespace {

std::string compact(const JsValue* v) {
    UTStrBuf text;
    JsValue_Write(&text, v);
    return text.c_str() ? text.c_str() : "";
}

// Compact text of a JSON text, for comparing messages independently of the
// writer's spacing.
std::string normal(const char* json) {
    UTString error;
    JsValue* v = JsParse(json, &error);
    EXPECT_NE(v, nullptr) << json;
    std::string s = v ? compact(v) : std::string("<unparsable>");
    JsValue_Free(v);
    return s;
}

std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

std::string tempDir() { return host_test::makeTempDir("drvtest"); }

// ---------------------------------------------------------------------------
// Splitting

class RecordingHandler : public JSONMessageHandler {
public:
    explicit RecordingHandler(bool rule = true) { string_rule = rule; }
    void handleMsg(JsValue* message) override {
        seen.push_back(compact(message));
        if (on_message) on_message(this, message);
    }
    std::vector<std::string> seen;
    void (*on_message)(RecordingHandler*, JsValue*) = nullptr;
};

struct SplitCase {
    const char* name;
    std::vector<const char*> chunks;
    std::vector<bool> results;
    std::vector<const char*> messages;
    bool string_rule;
};

TEST(JSONMessageHandlerTest, SplitsChunksIntoMessages) {
    const SplitCase cases[] = {
        {"two in one chunk", {"{\"a\":1}{\"b\":2}"}, {true}, {"{\"a\":1}", "{\"b\":2}"}, true},
        {"split over three chunks", {"{\"a\":", "{\"b\":1", "}}"}, {true, true, true}, {"{\"a\":{\"b\":1}}"}, true},
        {"brace in a string", {"{\"s\":\"}{\"}"}, {true}, {"{\"s\":\"}{\"}"}, true},
        {"escaped quote in a string", {"{\"s\":\"\\\"}\"}"}, {true}, {"{\"s\":\"\\\"}\"}"}, true},
        {"brace in a string without the rule", {"{\"s\":\"}\"}"}, {false}, {}, false},
        {"newline after a message", {"{\"a\":1}\n", "{\"b\":2}"}, {true, true}, {"{\"a\":1}", "{\"b\":2}"}, true},
        {"white space carried", {"{\"a\":1} \r", "{\"b\":2}"}, {true, true}, {"{\"a\":1}", "{\"b\":2}"}, true},
        // What cannot be taken is refused alone; the scan goes on right
        // behind it, in the same chunk and in the next.
        {"text between messages", {"{\"a\":1}x", "{\"b\":2}"}, {false, true}, {"{\"a\":1}", "{\"b\":2}"}, true},
        {"text before a message in one chunk", {"xy{\"a\":1}"}, {false}, {"{\"a\":1}"}, true},
        {"a quote outside a message starts no string", {"\"{\"a\":1}\"{\"b\":2}"}, {false},
         {"{\"a\":1}", "{\"b\":2}"}, true},
        {"mismatched brace is skipped alone", {"}{\"a\":1}", "{\"b\":2}"}, {false, true},
         {"{\"a\":1}", "{\"b\":2}"}, true},
        {"parse error", {"{\"a\":}", "{\"b\":2}"}, {false, true}, {"{\"b\":2}"}, true},
        {"parse error, then more in the chunk", {"{\"a\":}{\"b\":2}\n{\"c\":3}"}, {false},
         {"{\"b\":2}", "{\"c\":3}"}, true},
        {"number with a fraction", {"{\"a\":1.5}{\"b\":2}"}, {false}, {"{\"b\":2}"}, true},
        {"queued before an error, then more", {"{\"a\":1}}", "{\"b\":2}"}, {false, true},
         {"{\"a\":1}", "{\"b\":2}"}, true},
        // The input may end right after the error: what came before it is
        // answered all the same.
        {"queued before an error, nothing more", {"{\"a\":1}}"}, {false}, {"{\"a\":1}"}, true},
        {"queued before a parse error", {"{\"a\":1}{\"b\":}"}, {false}, {"{\"a\":1}"}, true},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler h(c.string_rule);
        for (size_t i = 0; i < c.chunks.size(); i++) {
            EXPECT_EQ(h.feed(c.chunks[i], (u32)strlen(c.chunks[i])), c.results[i]) << "chunk " << i;
        }
        std::vector<std::string> expected;
        for (const char* m : c.messages) expected.push_back(normal(m));
        EXPECT_EQ(h.seen, expected);
    }
}

TEST(JSONMessageHandlerTest, PendingTextAndDepthFollowTheInput) {
    RecordingHandler h;
    EXPECT_TRUE(h.feed("{\"a\":{", 6));
    EXPECT_EQ(h.braceDepth(), 2u);
    EXPECT_EQ(h.pendingLength(), 6u);
    EXPECT_TRUE(h.feed("}}\n", 3));
    EXPECT_EQ(h.braceDepth(), 0u);
    EXPECT_EQ(h.pendingLength(), 0u);  // the newline is not kept
    EXPECT_EQ(h.seen.size(), 1u);
}

// The end of the input inside a message, or in text outside any message,
// is an error that names what was cut short and where it began.
TEST(JSONMessageHandlerTest, InputEndingInsideAMessageIsAnError) {
    struct Case {
        const char* input;
        const char* error;  // null: the input is complete
    } cases[] = {
        {"{\"a\":1}\n", nullptr},
        {"{\"a\":1} \r\n\t", nullptr},
        {"", nullptr},
        {"{\"a\":1}{\"b\":", "the input ends inside a message (message 2 at byte offset 7 of the input; 5 bytes of it "
                           "arrived)"},
        {"{\"s\":\"}", "the input ends inside a message (message 1 at byte offset 0 of the input; 7 bytes"},
        {"{\"a\":1}garbage \t", "text outside any message at byte offset 7 of the input, skipped: \"garbage\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RecordingHandler h;
        h.feed(c.input, (u32)strlen(c.input));
        const u32 errors_before = gen_error_total;
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.finishInput(), c.error == nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gen_error_total, errors_before + (c.error ? 1 : 0));
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
        // The scan starts afresh.
        EXPECT_EQ(h.pendingLength(), 0u);
        EXPECT_EQ(h.braceDepth(), 0u);
        EXPECT_EQ(h.inputOffset(), 0u);
        EXPECT_TRUE(h.feed("{\"z\":0}", 7));
        EXPECT_EQ(h.seen.back(), normal("{\"z\":0}"));
    }
}

// The messages and the errors (their texts) of a splitter, in the order
// they come.
struct LoggingHandler : JSONMessageHandler {
    std::vector<std::string> log;
    void takeErrors() {
        for (const pptest::Message& m : pptest::messages())
            log.push_back(std::string(m.code == GEN_MSG_ERROR ? "error: " : "other: ") + m.text);
        pptest::MessageCatcher::clear();
    }
    void handleMsg(JsValue* message) override {
        takeErrors();
        log.push_back(compact(message));
    }
};

// The log of the input fed in pieces of piece bytes and then ended; *ended
// gets what finishInput said.
std::vector<std::string> logOf(const std::string& input, size_t piece, bool* ended = nullptr) {
    pptest::MessageCatcher catcher;
    LoggingHandler h;
    for (size_t at = 0; at < input.size(); at += piece)
        h.feed(input.data() + at, u32(std::min(piece, input.size() - at)));
    const bool complete = h.finishInput();
    if (ended) *ended = complete;
    h.takeErrors();
    return h.log;
}

// Every good message is handled and every bad one refused alone, named by
// its place, in the order of the input, however the input is cut: in one
// piece, byte by byte or in pieces of odd sizes. Each refusal is one line
// (a line break in what it quotes is escaped).
TEST(JSONMessageHandlerTest, TheSameBytesGiveTheSameMessagesAndErrorsHoweverTheyAreCut) {
    const std::string input =
        "hello\n"                          // 0: text outside any message
        "{\"n\":1}\n"                      // 6: message 1
        "}\n"                               // 14: a stray brace
        "{\"n\":1.5}\n"                    // 16: message 2, refused
        "{\"s\":\"}{\\\"x\"} {\"n\":3}  say \"hi \n"  // 26, 40: messages 3, 4; 49: text
        "{\"n\":4\n}\n"                    // 58: message 5
        "{\"s\":\"open}\n"                 // 67: message 6, a string cut by its line end
        "{\"n\":7}";                      // 79: message 7
    const std::vector<std::string> expected = {
        "error: JSONMessageHandler: text outside any message at byte offset 0 of the input, skipped: \"hello\"",
        normal("{\"n\":1}"),
        "error: JSONMessageHandler: mismatched '}' outside any message at byte offset 14 of the input, skipped: \"}\"",
        "error: JSONMessageHandler: message 2 at byte offset 16 of the input refused: JsParse error: Error: numbers "
        "with a fraction or exponent are not accepted, got '1.5'\\nError: failed to set 'n' property in object",
        normal("{\"s\":\"}{\\\"x\"}"),
        normal("{\"n\":3}"),
        "error: JSONMessageHandler: text outside any message at byte offset 49 of the input, skipped: \"say \\\"hi\"",
        normal("{\"n\":4}"),
        "error: JSONMessageHandler: message 6 at byte offset 67 of the input refused: a string in it is not closed "
        "before the line end at byte offset 78 of the input",
        normal("{\"n\":7}"),
    };
    for (size_t piece : {input.size(), size_t(1), size_t(2), size_t(3), size_t(7), size_t(13)}) {
        SCOPED_TRACE(piece);
        pptest::MessageCatcher catcher;
        LoggingHandler h;
        bool all_taken = true;
        for (size_t at = 0; at < input.size(); at += piece)
            all_taken = h.feed(input.data() + at, u32(std::min(piece, input.size() - at))) && all_taken;
        EXPECT_EQ(h.messagesBegun(), 7u);
        EXPECT_TRUE(h.finishInput());
        h.takeErrors();
        EXPECT_EQ(h.log, expected);
        EXPECT_FALSE(all_taken);
    }
}

// Messages longer than the room kept for the next, cut into pieces of any
// size among short ones, each beginning or ending inside a piece that holds
// part of another: every one is taken whole, in order.
TEST(JSONMessageHandlerTest, LargeMessagesAmongShortOnesAreTakenWholeHoweverTheyAreCut) {
    auto large = [](char tag, size_t bytes) {
        std::string m = std::string("{\"") + tag + "\":[0";
        for (u64 i = 1; m.size() < bytes; i++) m += "," + std::to_string(i % 300);
        return m + "]}";
    };
    const size_t big = JSONMessageHandler::kKeptPendingBytes + 4096;
    const std::vector<std::string> messages = {
        "{\"n\":1}", large('a', big), "{\"n\":2}", large('b', 2 * big), large('c', 3000), "{\"n\":3}",
    };
    std::string input;
    std::vector<std::string> expected;
    for (const std::string& m : messages) {
        input += m + "\n";
        expected.push_back(normal(m.c_str()));
    }
    for (size_t piece : {input.size(), size_t(65536), size_t(65537), size_t(4099), big - 1, big + 1}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(logOf(input, piece), expected);
    }
}

// A message that a line end cuts is refused, and nothing of it is taken for
// a message: its rest is skipped up to a line that begins with '{' once its
// braces may all be closed, and named once. One message a line, the next
// line is the next message; a pretty-printed message's nested objects are
// skipped whether they are indented or not.
TEST(JSONMessageHandlerTest, NothingOfAMessageThatALineEndCutsIsTakenForAMessage) {
    const std::string cut1 = "error: JSONMessageHandler: message 1 at byte offset 0 of the input refused: a string in "
                             "it is not closed before the line end at byte offset ";
    const std::string rest1 = "error: JSONMessageHandler: the rest of message 1 (refused above) at byte offset ";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> log;  // messages as normal() gives them, errors as they are said
        bool complete;                 // what finishInput says
    };
    const Case cases[] = {
        {"one message a line, a quote left out",
         "{\"n\":1}\n"
         "{\"msg\":\"Note\",\"text\":\"x,\"inner\":{\"n\":99}}\n"
         "{\"n\":2}\n{\"n\":3}\n",
         {normal("{\"n\":1}"),
          "error: JSONMessageHandler: message 2 at byte offset 8 of the input refused: a string in it is not closed "
          "before the line end at byte offset 49 of the input",
          normal("{\"n\":2}"), normal("{\"n\":3}")},
         true},
        {"one message a line, its last braces behind the cut",
         "{\"a\":{\"b\":\"x}}\n{\"n\":2}\n", {cut1 + "14 of the input", normal("{\"n\":2}")}, true},
        {"pretty-printed, the nested message indented",
         "{\n  \"msg\": \"Note\",\n  \"text\": \"x,\n  \"inner\": {\n    \"n\": 99\n  }\n}\n{\n  \"n\": 2\n}\n",
         {cut1 + "32 of the input",
          rest1 + "35 of the input, skipped: \"\\\"inner\\\": {\\n    \\\"n\\\": 99\\n  }\\n}\"", normal("{\"n\":2}")},
         true},
        {"pretty-printed, the nested message at column 0",
         "{\n\"msg\": \"Note\",\n\"text\": \"x,\n\"inner\":\n{\"n\": 99}\n}\n{\"n\": 2}\n",
         {cut1 + "28 of the input", rest1 + "29 of the input, skipped: \"\\\"inner\\\":\\n{\\\"n\\\": 99}\\n}\"",
          normal("{\"n\":2}")},
         true},
        {"an array of objects at column 0",
         "{\n\"text\": \"x,\n\"list\": [\n{\n\"n\": 98\n},\n{\n\"n\": 99\n}\n]\n}\n{\n\"n\": 2\n}\n",
         {cut1 + "13 of the input",
          rest1 + "14 of the input, skipped: \"\\\"list\\\": [\\n{\\n\\\"n\\\": 98\\n},\\n{\\n\\\"n\\\": 99\\n}\\n]\\n}\"",
          normal("{\"n\":2}")},
         true},
        {"a second cut line in the rest",
         "{\n  \"text\": \"x,\n  \"more\": \"y,\n  \"inner\": {\"n\": 99}\n}\n{\"n\": 2}\n",
         {cut1 + "15 of the input",
          rest1 + "18 of the input, skipped: \"\\\"more\\\": \\\"y,\\n  \\\"inner\\\": {\\\"n\\\": 99}\\n}\"",
          normal("{\"n\":2}")},
         true},
        {"text behind the message's end on its last line",
         "{\n \"t\": \"x,\n} {\"n\":99}\n{\"n\":2}\n",
         {cut1 + "11 of the input", rest1 + "12 of the input, skipped: \"} {\\\"n\\\":99}\"", normal("{\"n\":2}")},
         true},
        // A message that begins its line behind white space is one; a '{'
        // that does not begin its line is none and goes with the rest.
        {"one behind text, then one indented",
         "{\"a\":\"x}\nz {\"n\":9}\n  {\"n\":1}\n{\"n\":2}\n",
         {cut1 + "8 of the input", rest1 + "9 of the input, skipped: \"z {\\\"n\\\":9}\"", normal("{\"n\":1}"),
          normal("{\"n\":2}")},
         true},
        {"a message that never closes",
         "{\n  \"text\": \"x,\n  \"inner\": {\"n\": 99}\n",
         {cut1 + "15 of the input", rest1 + "18 of the input, skipped: \"\\\"inner\\\": {\\\"n\\\": 99}\""}, false},
        {"nothing but white space behind the cut", "{\"a\":\"x}\n\n  \n", {cut1 + "8 of the input"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.input.size(), size_t(1), size_t(2), size_t(5)}) {
            SCOPED_TRACE(piece);
            bool complete = !c.complete;
            EXPECT_EQ(logOf(c.input, piece, &complete), c.log);
            EXPECT_EQ(complete, c.complete);
        }
    }
}

// The log with each error as "error", for tables of which messages are taken
// (the texts of the errors are checked above).
std::vector<std::string> shapeOf(std::vector<std::string> log) {
    for (std::string& entry : log)
        if (entry.rfind("error: ", 0) == 0) entry = "error";
    return log;
}

// Whatever braces a refused message left open, the next line that begins
// with '{' (behind white space or not) begins the next message, unless that
// '{' is a value of the refused message: behind ':', '[' or ','. So is what
// is left of a message that ended too early (a brace of a string whose quote
// is missing closed it), or whose text goes on behind its closing brace.
TEST(JSONMessageHandlerTest, NoValueOfARefusedMessageIsTakenAndTheNextMessageIs) {
    const std::string n2 = normal("{\"n\":2}");
    const std::string n3 = normal("{\"n\":3}");
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> log;  // messages; "error" for an error
    };
    const Case cases[] = {
        // One message a line, cut: its braces stay open.
        {"a line cut short in a string", "{\"msg\":\"Decode\",\"par\n{\"n\":2}\n{\"n\":3}\n", {"error", n2, n3}},
        {"braces in the cut string", "{\"msg\":\"Note\",\"text\":\"{{\n{\"n\":2}\n{\"n\":3}\n", {"error", n2, n3}},
        {"messages indented by their client", "  {\"a\":\"x}\n  {\"n\":2}\n\t{\"n\":3}\n", {"error", n2, n3}},
        // The ':' ending the cut line is the cut string's text: no value
        // begins behind it.
        {"a cut line that ends in a ':' of its string", "{\"a\":\"x:\n{\"n\":98}\n{\"n\":2}\n",
         {"error", normal("{\"n\":98}"), n2}},
        // Pretty-printed, a brace that the cut string hid: the refused
        // message's braces close on a line before the value's.
        {"a value at column 0", "{\"t\": \"x, \"in\": {\"a\": 1,\n\"b\": 2\n}, \"d\":\n{\"n\": 99}\n}\n{\"n\":2}\n",
         {"error", "error", n2}},
        {"an array's later element", "{\n\"list\": [\n{\n\"p\"\": {\n\"n\": 1\n}\n},\n{\"n\": 99}\n]\n}\n{\"n\":2}\n",
         {"error", "error", n2}},
        {"an array's later element, indented",
         "{\n  \"list\": [\n    {\n      \"p\"\": {\n        \"n\": 1\n      }\n    },\n    {\"n\": 99}\n  ]\n}\n{\"n\":2}\n",
         {"error", "error", n2}},
        // Ended too early by a brace of a string whose quote is missing.
        {"its member behind", "{\"msg\": \"Note, \"t\": \"c } d\", \"in\": {\"n\": 99}}\n{\"n\":2}\n", {"error", "error", n2}},
        {"its array's elements behind",
         "{\"msg\": \"Note, \"t\": \"c } d\", \"list\": [{\"n\": 98}, {\"n\": 99}]}\n{\"n\":2}\n", {"error", "error", n2}},
        {"taken, its text going on", "{\"n\":1,\"t\":\"x\"}b\", \"in\": {\"n\": 99}}\n{\"n\":2}\n",
         {normal("{\"n\":1,\"t\":\"x\"}"), "error", n2}},
        {"taken, an array going on", "{\"n\":1}}, \"list\": [{\"n\": 98},\n{\"n\": 99}]}\n{\"n\":2}\n",
         {normal("{\"n\":1}"), "error", n2}},
        {"a ':' before no value", "12:00:01 {\"n\":2}\n12:00:02 {\"n\":3}\n", {"error", n2, "error", n3}},
        // A message that does not parse, then the next one.
        {"messages separated by nothing", "{\"n\":1.5}{\"n\":2} {\"n\":3}\n", {"error", n2, n3}},
        {"text behind it on its line", "{\"n\":x} y {\"n\":98}\n{\"n\":2}\n", {"error", "error", n2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.input.size(), size_t(1), size_t(2), size_t(5)}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(shapeOf(logOf(c.input, piece)), c.log);
        }
    }
}

// The character that ends a string a line end cuts is that string's text,
// whatever it is (a ',', ':' or '[' among them): it is not where a value of
// the refused message begins, so the message that begins the next line is
// taken, one-line or pretty-printed, indented or not, however the input
// arrives. So is one behind a line of the skipped rest whose own string its
// line end cuts. A '{' behind a ':', ',' or '[' outside any cut string is
// still a value of the refused message and skipped with it.
TEST(JSONMessageHandlerTest, TheLastCharacterOfACutStringIsItsText) {
    const std::string n2 = normal("{\"n\":2}");
    const std::string n3 = normal("{\"n\":3}");
    // How the cut string ends (its line end behind).
    const struct {
        const char* name;
        const char* text;
    } endings[] = {
        {"a ','", "x,"},
        {"a ':'", "x:"},
        {"a '['", "x["},
        {"a '{'", "x{"},
        {"an escaped quote", "x\\\""},
        {"a backslash", "x\\"},
        {"a letter", "abc"},
        {"a ',' and blanks", "x, \t"},
        {"a ':' and a CR", "x:\r"},
        {"nothing", ""},
    };
    // What follows the cut line: the messages 2 and 3.
    const struct {
        const char* name;
        const char* text;
    } behind[] = {
        {"one-line", "{\"n\":2}\n{\"n\":3}\n"},
        {"one-line, indented", "  {\"n\":2}\n\t{\"n\":3}\n"},
        {"pretty-printed", "{\n  \"n\": 2\n}\n{\n  \"n\": 3\n}\n"},
        {"one-line, no line end at the end", "{\"n\":2}\n{\"n\":3}"},
    };
    // The cut line: one-line or the last line of a pretty-printed message's
    // member.
    const struct {
        const char* name;
        const char* before;
    } cut_lines[] = {
        {"in a one-line message", "{\"msg\":\"Note\",\"text\":\""},
        {"in a one-line message, nested", "{\"msg\":\"Decode\",\"params\":{\"x\":[\""},
        {"in a pretty-printed message", "{\n  \"msg\": \"Note\",\n  \"text\": \""},
    };
    for (const auto& line : cut_lines) {
        for (const auto& ending : endings) {
            for (const auto& next : behind) {
                SCOPED_TRACE(std::string(line.name) + ", ending in " + ending.name + ", then " + next.name);
                const std::string input = std::string(line.before) + ending.text + "\n" + next.text;
                for (size_t piece : {input.size(), size_t(1), size_t(2), size_t(3), size_t(7)}) {
                    SCOPED_TRACE(piece);
                    bool complete = false;
                    EXPECT_EQ(shapeOf(logOf(input, piece, &complete)), (std::vector<std::string>{"error", n2, n3}));
                    EXPECT_TRUE(complete);
                }
            }
        }
    }

    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> log;  // messages; "error" for an error
    };
    const Case cases[] = {
        // A line of the rest whose string its line end cuts.
        {"a second cut line in the rest", "{\n  \"text\": \"x,\n  \"more\": \"y,\n{\"n\":2}\n{\"n\":3}\n",
         {"error", "error", n2, n3}},
        {"a second cut line in the rest, a quote escaped in its string",
         "{\n  \"text\": \"x,\n  \"more\": \"y\\\", [\n{\"n\":2}\n", {"error", "error", n2}},
        // Lines of the rest whose strings are whole: the ',', ':' or '[' is
        // the refused message's, the '{' behind it a value of it.
        {"behind a ',' of the rest", "{\n  \"text\": \"x,\n  \"more\": \"y\",\n{\"n\":99}\n}\n{\"n\":2}\n",
         {"error", "error", n2}},
        {"behind a '[' of the rest", "{\n  \"text\": \"x,\n  \"list\": [\n{\"n\":99}\n]}\n{\"n\":2}\n",
         {"error", "error", n2}},
        {"behind a ':' of the rest, a quote escaped in the line",
         "{\n  \"text\": \"x,\n  \"m\\\"ore\": \n{\"n\":99}\n}\n{\"n\":2}\n", {"error", "error", n2}},
        // Where a line of the rest begins inside that line, its strings are
        // not known: a message ended early by a brace of a string whose quote
        // is missing (its quotes now pair wrongly).
        {"a rest that begins inside its line", "{\"msg\": \"Note, \"t\": \"c } d\", \"list\": [\n{\"n\": 99}]}\n{\"n\":2}\n",
         {"error", "error", n2}},
        // A cut line, then a line that begins no message, then one that does.
        {"text between", "{\"a\":\"x,\nmore\n{\"n\":2}\n", {"error", "error", n2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.input.size(), size_t(1), size_t(2), size_t(5)}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(shapeOf(logOf(c.input, piece)), c.log);
        }
    }
}

// A stretch of skipped text, however long and whatever it holds, is named
// once with its place and its length, and the message behind it is handled.
TEST(JSONMessageHandlerTest, AStretchOfSkippedTextIsNamedOnce) {
    const size_t mib = size_t(1) << 20;
    std::string lines;
    while (lines.size() < mib) lines += "x}\n";
    std::string rest = "{\n  \"text\": \"x,\n";
    while (rest.size() < mib) rest += "  \"more\": {\"n\": 1},\n";
    rest += "}";
    struct Case {
        const char* name;
        std::string skipped;
        const char* says;  // the start of its one error
    };
    const Case cases[] = {
        {"a megabyte of '}'", std::string(mib, '}'), "mismatched '}' outside any message at byte offset 0"},
        {"a megabyte of lines of text", lines, "text outside any message at byte offset 0"},
        {"the rest of a cut message", rest, "message 1 at byte offset 0 of the input refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.skipped + "\n{\"n\":2}\n";
        const std::vector<std::string> log = logOf(input, 65536);
        ASSERT_EQ(log.size(), c.skipped == rest ? 3u : 2u);
        EXPECT_EQ(log[0].find(std::string("error: JSONMessageHandler: ") + c.says), 0u) << log[0];
        const std::string& note = log[log.size() - 2];
        EXPECT_LT(note.size(), 200u) << note;
        EXPECT_NE(note.find(" bytes)"), std::string::npos) << note;
        EXPECT_EQ(log.back(), normal("{\"n\":2}"));
    }
}

// What is said of an input, however many small things in it are refused,
// is at most kSaidAllowance bytes longer than the input: beyond that the
// errors are counted and the counts said, an error, at the end. Every good
// message is handled all the same, and the same bytes give the same log
// however they are cut.
TEST(JSONMessageHandlerTest, WhatIsSaidOfTheInputDoesNotOutgrowIt) {
    const size_t mib = size_t(1) << 20;
    const std::string good = "{\"n\":1}";
    struct Case {
        const char* name;
        std::string unit;  // repeated to a megabyte
        size_t goods;      // good messages in a unit
    };
    const Case cases[] = {
        {"stray braces between messages", "}" + good, 1},
        {"one-line messages cut", "{\"a\":\"x\n", 0},
        {"messages that do not parse", "{x}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input;
        while (input.size() < mib) input += c.unit;
        input += "\n" + good + "\n";
        const size_t units = (input.size() - good.size() - 2) / c.unit.size();
        std::vector<std::string> first;
        for (size_t piece : {input.size(), size_t(4096), size_t(7)}) {
            SCOPED_TRACE(piece);
            const std::vector<std::string> log = logOf(input, piece);
            size_t said = 0, goods = 0, counts = 0;
            for (const std::string& entry : log) {
                if (entry == normal(good.c_str())) goods++;
                if (entry.rfind("error: ", 0) == 0) said += entry.size();
                if (entry.find(" more errors and warnings of the input up to byte offset ") != std::string::npos) counts++;
            }
            EXPECT_EQ(goods, units * c.goods + 1);
            EXPECT_LT(said, input.size() + JSONMessageHandler::kSaidAllowance);
            EXPECT_GT(said, input.size() / 2) << "what fits is said";
            EXPECT_GE(counts, 1u);
            EXPECT_LT(counts, 2 * input.size() / JSONMessageHandler::kSaidAllowance + 2) << "a count only now and then";
            if (first.empty())
                first = log;
            else
                EXPECT_TRUE(log == first) << "the same log however the input is cut";
        }
    }
}

// A UTF-8 byte-order mark that begins the input is passed over without an
// error, however it arrives; one elsewhere, or one begun but not finished,
// is text outside any message.
TEST(JSONMessageHandlerTest, AByteOrderMarkThatBeginsTheInputIsPassedOver) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string n1 = normal("{\"n\":1}");
    const std::string n2 = normal("{\"n\":2}");
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> log;  // messages; "error" for an error
    };
    const Case cases[] = {
        {"before the first message", bom + "{\"n\":1}\n", {n1}},
        {"then white space", bom + "\n {\"n\":1}", {n1}},
        {"alone", bom, {}},
        {"a cut message behind it", bom + "{\"a\":\"x}\n{\"n\":2}\n", {"error", n2}},
        {"between messages", "{\"n\":1}\n" + bom + "{\"n\":2}\n", {n1, "error", n2}},
        {"twice", bom + bom + "{\"n\":1}\n", {"error", n1}},
        {"begun only", "\xEF\xBB{\"n\":1}\n", {"error", n1}},
        {"begun only, at the end", "\xEF", {"error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.input.size() + 1, size_t(1), size_t(2)}) {
            SCOPED_TRACE(piece);
            bool complete = false;
            EXPECT_EQ(shapeOf(logOf(c.input, piece, &complete)), c.log);
            // An error last is one that the end of the input says.
            EXPECT_EQ(complete, c.log.empty() || c.log.back() != "error");
        }
    }
}

// One message may not grow without bound (a 32-bit capacity that doubles
// past 2 GiB becomes 0 and the growth never ends): a longer message is
// refused as one error, its bytes are not kept, and the messages on either
// side of it are handled, whether it arrives in pieces or in one chunk, with
// braces and quotes inside its strings.
TEST(JSONMessageHandlerTest, AMessageLongerThanTheLimitIsRefusedAndSkipped) {
    const u32 limit = JSONMessageHandler::kMaxMessageBytes;
    std::string big = "{\"msg\":\"AppInfoUpdated\",\"pad\":\"";
    while (big.size() < limit) big += "}{\\\"x ";
    big += "\"}";
    ASSERT_GT(big.size(), limit);
    for (u32 piece : {16384u, u32(big.size())}) {
        SCOPED_TRACE(piece);
        RecordingHandler h;
        const u32 errors_before = gen_error_total;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(h.feed("{\"n\":1}\n", 8));
        for (size_t at = 0; at < big.size(); at += piece)
            h.feed(big.data() + at, u32(std::min<size_t>(piece, big.size() - at)));
        EXPECT_LE(h.pendingLength(), limit);
        EXPECT_TRUE(h.feed("\n{\"n\":2}\n", 9));
        EXPECT_TRUE(h.finishInput());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gen_error_total, errors_before + 1) << err;
        EXPECT_NE(err.find("a message longer than 67108864 bytes is refused"), std::string::npos) << err;
        EXPECT_EQ(h.seen, (std::vector<std::string>{normal("{\"n\":1}"), normal("{\"n\":2}")}));
    }
}

TEST(JSONMessageHandlerTest, InputFedByAHandlerIsHandledAfterTheQueueInOrder) {
    RecordingHandler h;
    h.on_message = [](RecordingHandler* self, JsValue* m) {
        i32 n = 0;
        if (JsValue_ObjGetInt32(m, "n", &n) && n == 1) {
            EXPECT_TRUE(self->feed("{\"n\":3}", 7));
            // Only queued: the outer loop handles it.
            EXPECT_EQ(self->seen.size(), 1u);
        }
    };
    EXPECT_TRUE(h.feed("{\"n\":1}{\"n\":2}", 14));
    EXPECT_EQ(h.seen, (std::vector<std::string>{normal("{\"n\":1}"), normal("{\"n\":2}"), normal("{\"n\":3}")}));
    EXPECT_EQ(h.queuedCount(), 0u);
}

TEST(JSONMessageHandlerTest, TranscriptFileGetsEveryByteFedEvenRejectedOnes) {
    const std::string dir = tempDir();
    const std::string path = dir + "/messages.json";
    RecordingHandler h;
    h.setTranscriptFile(path.c_str());
    const char* chunks[] = {"{\"a\":", "1}\n", "}}garbage", "{\"b\":2}"};
    std::string all;
    for (const char* c : chunks) {
        h.feed(c, (u32)strlen(c));
        all += c;
    }
    EXPECT_EQ(readFile(path), all);
    EXPECT_EQ(h.seen.size(), 2u);
}

// A transcript file name that is a planted symbolic link is not followed:
// the link's target keeps its bytes, the failure names the file, and what is
// fed is still handled.
TEST(JSONMessageHandlerTest, TranscriptFileThroughAPlantedLinkIsRefused) {
    const std::string dir = tempDir();
    const std::string target = dir + "/precious.txt";
    const std::string path = dir + "/messages.json";
    FILE* f = fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    RecordingHandler h;
    const u32 errors_before = gen_error_total;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.setTranscriptFile(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gen_error_total, errors_before + 1);
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find("symbolic link, which is not followed"), std::string::npos) << err;
    EXPECT_TRUE(h.feed("{\"a\":1}", 7));
    EXPECT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(readFile(target), "keep me");
}

// ---------------------------------------------------------------------------
// The client with the test decoder

class DirectDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDir();
        out_path = dir + "/stdout.txt";
        out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        client = new TracePluginDirect(UT_NO_HANDLE, out_fd, UT_NO_HANDLE);
        TracePluginInitData init;
        init.arch = driver_test::kTestArch;
        decoder = new DriverTestDecoder(nullptr, &init);
        decoder->interface = client;
        client->plugin = decoder;
        ASSERT_TRUE(decoder->initialize());
    }
    void TearDown() override {
        delete client;
        client = nullptr;
        delete decoder;
        if (out_fd >= 0) close(out_fd);
    }

    void send(const std::string& text) { EXPECT_TRUE(client->feed(text.c_str(), (u32)text.size())); }

    // A fresh client on the emptied output file, for the next case of a table.
    void reconnect() {
        delete client;
        if (out_fd >= 0) close(out_fd);
        out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        client = new TracePluginDirect(UT_NO_HANDLE, out_fd, UT_NO_HANDLE);
        decoder->interface = client;
        client->plugin = decoder;
    }

    // Ends the client (which writes out what waits) and returns the lines
    // written, each normalised.
    std::vector<std::string> outputLines() {
        delete client;
        client = nullptr;
        decoder->interface = nullptr;
        std::vector<std::string> lines;
        std::string all = readFile(out_path);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            EXPECT_NE(nl, std::string::npos) << "every message ends with a newline";
            if (nl == std::string::npos) break;
            lines.push_back(normal(all.substr(pos, nl - pos).c_str()));
            pos = nl + 1;
        }
        return lines;
    }

    std::string dir;
    std::string out_path;
    int out_fd = -1;
    TracePluginDirect* client = nullptr;
    DriverTestDecoder* decoder = nullptr;
};

TEST_F(DirectDriverTest, InterfaceOperationsWriteOneMessageEach) {
    client->printToCommandPane(true, "bad \"thing\"");
    client->printToCommandPaneOnce(3, "once");
    client->notifyUserOfTraceProblem("problem", "key");
    client->notifyUserOfTraceProblem("problem", nullptr);
    client->reportMissingOpcode(0x8000000000001234ull);
    TraceTaskInfo task;
    task.set(5, 7, 1, "worker", false);
    client->sendAddTaskInfo(&task);
    JsValue* task_json = task.toJSON();
    const std::string task_text = compact(task_json);
    JsValue_Free(task_json);

    const std::vector<std::string> expected = {
        normal("{\"msg\":\"PrintToCommandPane\",\"error\":true,\"message\":\"bad \\\"thing\\\"\"}"),
        normal("{\"msg\":\"PrintToCommandPaneOnce\",\"type\":3,\"message\":\"once\"}"),
        normal("{\"msg\":\"NotifyUserOfTraceProblem\",\"message\":\"problem\",\"help_key\":\"key\"}"),
        normal("{\"msg\":\"NotifyUserOfTraceProblem\",\"message\":\"problem\"}"),
        normal("{\"msg\":\"ReportMissingOpcode\",\"addr\":9223372036854780468,\"addr_hex\":\"0x8000000000001234\"}"),
        normal(("{\"msg\":\"AddTaskInfo\",\"task_info\":" + task_text + "}").c_str()),
    };
    EXPECT_EQ(outputLines(), expected);
}

TEST_F(DirectDriverTest, ConfigureTakesTheOptionsItemsAndTexts) {
    decoder->max_gap = 40;
    const int before = decoder->configure_count;
    send("{\"msg\":\"Configure\",\"params\":{\"utdl_string\":\"utdl\",\"reconstruct_gaps\":false,"
         "\"reconstruction_aggressiveness\":3,\"read_target_opcodes\":true,\"abort_on_opcode_failure\":true,"
         "\"in_random_decompression\":false,\"display_raw_packets\":true,\"max_gap_set\":false,\"max_gap\":99,"
         "\"raw_packets_text_dir\":\"/tmp/raw\",\"tgt_options\":{\"items\":[{\"type\":2,\"name\":\"Test "
         "Base\",\"value\":\"0x4000\"}],\"gui_label\":null}}}");
    EXPECT_EQ(decoder->configure_count, before + 1);
    EXPECT_EQ(decoder->reconstruction_aggressiveness, 3);
    EXPECT_EQ(decoder->read_target_opcodes, 1);
    EXPECT_EQ(decoder->abort_on_opcode_failure, 1);
    EXPECT_EQ(decoder->display_raw_packets, 1);
    EXPECT_EQ(decoder->max_gap, 40u) << "max_gap is taken only with max_gap_set";
    ASSERT_NE(decoder->utdl_string, nullptr);
    EXPECT_STREQ(decoder->utdl_string, "utdl");
    ASSERT_NE(decoder->raw_packets_text_dir, nullptr);
    EXPECT_STREQ(decoder->raw_packets_text_dir, "/tmp/raw");
    EXPECT_EQ(decoder->config_items.getNum("Test Base"), 0x4000u);

    send("{\"msg\":\"Configure\",\"params\":{\"max_gap_set\":true,\"max_gap\":99,\"tgt_options\":{\"gui_label\":null}}}");
    EXPECT_EQ(decoder->max_gap, 99u);
    EXPECT_EQ(decoder->config_items.count, 0) << "the item list is replaced, not merged";
    EXPECT_EQ(decoder->utdl_string, nullptr);
    // Nothing is answered to Configure.
    EXPECT_TRUE(outputLines().empty());
}

TEST_F(DirectDriverTest, AppInfoAndMemoryRanges) {
    send("{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{\"_aid_tcs_id.num\":5,\"_aid_tcs_id.type\":8},"
         "{\"_aid_tcs_id.num\":6,\"_aid_tcs_id.type\":8}]}}");
    ASSERT_EQ(decoder->app_info_updates >= 1, true);
    const int updates = decoder->app_info_updates;
    ASSERT_EQ(decoder->app_info.num_address_spaces, 2);
    TraceAddressSpaceInfo* as = decoder->app_info.findAddressSpace(6);
    ASSERT_NE(as, nullptr);
    const i32 ranges_before = as->num_mem_ranges;

    // An unknown address space and an empty list change nothing.
    send("{\"msg\":\"AddMemoryRanges\",\"aid\":9,\"mem_ranges\":[{\"addr\":4096,\"size\":16}]}");
    send("{\"msg\":\"AddMemoryRanges\",\"aid\":6,\"mem_ranges\":[]}");
    EXPECT_EQ(as->num_mem_ranges, ranges_before);

    send("{\"msg\":\"AddMemoryRanges\",\"aid\":6,\"mem_ranges\":[{\"addr\":4096,\"size\":16},{\"addr\":8192,"
         "\"size\":32}]}");
    ASSERT_EQ(as->num_mem_ranges, ranges_before + 2);
    EXPECT_EQ(as->mem_range_info[ranges_before].addr, 4096u);
    EXPECT_EQ(as->mem_range_info[ranges_before + 1].size, 32u);
    EXPECT_EQ(decoder->app_info_updates, updates) << "AddMemoryRanges does not announce an update";

    // A range may end at 2^64 exactly, and a range of size 0 holds nothing
    // wherever it lies; one that reaches past 2^64 refuses its message whole.
    send("{\"msg\":\"AddMemoryRanges\",\"aid\":6,\"mem_ranges\":[{\"addr\":18446744073709551600,\"size\":16},"
         "{\"addr\":18446744073709551615,\"size\":0}]}");
    ASSERT_EQ(as->num_mem_ranges, ranges_before + 4);
    EXPECT_TRUE(as->mem_range_info[ranges_before + 2].holds(~u64(0)));
    testing::internal::CaptureStderr();
    send("{\"msg\":\"AddMemoryRanges\",\"aid\":6,\"mem_ranges\":[{\"addr\":12288,\"size\":16},"
         "{\"addr\":18446744073709551600,\"size\":17}]}");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"mem_ranges\"[1]: addr 0xfffffffffffffff0 and size 0x11"),
              std::string::npos);
    EXPECT_EQ(as->num_mem_ranges, ranges_before + 4);
}

TEST_F(DirectDriverTest, ValidateReconstructorSetup) {
    decoder->plugin_info.can_decode_in_parallel = 1;
    decoder->plugin_info.has_gaps = 1;  // else the configuration turns gap reconstruction off
    const int before = decoder->configure_count;
    send("{\"msg\":\"ValidateReconstructorSetup\",\"seed\":1234,\"device_range_start_addrs\":[4096,65536],"
         "\"device_range_end_addrs\":[8192,65600]}");
    EXPECT_EQ(decoder->validate_reconstruction, 1);
    EXPECT_EQ(decoder->validation_seed, 1234u);
    EXPECT_EQ(decoder->validation_gap, 0u);
    EXPECT_EQ(decoder->reconstruct_gaps, 1);
    EXPECT_EQ(decoder->device_ranges_given, 1);
    EXPECT_TRUE(decoder->device_ranges.contains(4096));
    EXPECT_TRUE(decoder->device_ranges.contains(65599));
    EXPECT_FALSE(decoder->device_ranges.contains(8192));
    EXPECT_EQ(decoder->configure_count, before + 1);
    EXPECT_EQ(decoder->plugin_info.can_decode_in_parallel, 0);
    // The generator runs from the seed.
    const int next = gen_random();
    gen_srandom(1234);
    EXPECT_EQ(next, gen_random());
}

// AddTaskInfo adds a task the decoder does not know and leaves a known one
// as it is; LoadRawHeader sets has_timestamps before the decoder reads the
// header. Both as the router's endpoint applies them.
TEST_F(DirectDriverTest, AddTaskInfoAndLoadRawHeader) {
    const i32 tasks = decoder->app_info.num_tasks;
    send("{\"msg\":\"AddTaskInfo\",\"task_info\":{\"_tid_tcs_id.num\":66,\"_tid_tcs_id.type\":9,"
         "\"_aid_tcs_id.num\":0,\"name\":\"worker\"}}");
    ASSERT_EQ(decoder->app_info.num_tasks, tasks + 1);
    const TraceTaskInfo* task = decoder->app_info.findTask(TCS_ID(66, TCS_ENTITY_THREAD));
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->name, "worker");
    send("{\"msg\":\"AddTaskInfo\",\"task_info\":{\"_tid_tcs_id.num\":66,\"_tid_tcs_id.type\":9,"
         "\"name\":\"other\"}}");
    EXPECT_EQ(decoder->app_info.num_tasks, tasks + 1);
    EXPECT_STREQ(decoder->app_info.findTask(TCS_ID(66, TCS_ENTITY_THREAD))->name, "worker");

    // A header the decoder refuses (the base decoder takes none of a trace
    // with timestamps) is refused as an error and not taken: the flag stays
    // as it was. One it takes sets the flag.
    decoder->plugin_info.has_timestamps = 0;
    const u32 errors_before = gen_error_total;
    send("{\"msg\":\"LoadRawHeader\",\"header\":[],\"has_timestamps\":true}");
    EXPECT_EQ(decoder->plugin_info.has_timestamps, 0);
    EXPECT_EQ(gen_error_total, errors_before + 1);
    decoder->plugin_info.has_timestamps = 1;
    send("{\"msg\":\"LoadRawHeader\",\"header\":[1,2],\"has_timestamps\":false}");
    EXPECT_EQ(decoder->plugin_info.has_timestamps, 0);
    EXPECT_EQ(gen_error_total, errors_before + 1);
    EXPECT_TRUE(outputLines().empty());
}

// Many AddTaskInfo messages in one piece of input, every third a task sent
// before, and an AppInfoUpdated among them that replaces the tasks: each task
// is held once, in the order in which it first came after the replacement,
// with the name it came with first.
TEST_F(DirectDriverTest, ManyAddTaskInfoMessagesKeepEachTaskOnceInOrder) {
    std::string input;
    std::vector<std::pair<u64, std::string>> expected;  // ID and name, in order
    for (u64 i = 0; i < 6000; i++) {
        if (i == 3000) {
            // Replaces every task so far by one of its own.
            input += "{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"task_info\":[{\"_tid_tcs_id.num\":7,"
                     "\"_tid_tcs_id.type\":9,\"name\":\"seven\"}]}}\n";
            expected = {{7, "seven"}};
        }
        const u64 tid = i % 3 == 2 ? (i * 7919) % (i + 1) / 2 + 1 : i + 1;
        const std::string name = "task " + std::to_string(tid) + " sent as message " + std::to_string(i);
        input += "{\"msg\":\"AddTaskInfo\",\"task_info\":{\"_tid_tcs_id.num\":" + std::to_string(tid) +
                 ",\"_tid_tcs_id.type\":9,\"name\":\"" + name + "\"}}\n";
        if (std::none_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == tid; }))
            expected.push_back({tid, name});
    }
    send(input);
    ASSERT_EQ(decoder->app_info.num_tasks, i32(expected.size()));
    for (size_t i = 0; i < expected.size(); i++) {
        const TraceTaskInfo& task = decoder->app_info.task_info[i];
        ASSERT_EQ(task._tid_tcs_id, TCS_ID(expected[i].first, TCS_ENTITY_THREAD)) << i;
        ASSERT_STREQ(task.name, expected[i].second.c_str()) << i;
        ASSERT_EQ(decoder->app_info.findTask(task._tid_tcs_id), &task) << i;
    }
    EXPECT_TRUE(outputLines().empty());
}

TEST_F(DirectDriverTest, OverlapMarkersAreReadFromTheMessage) {
    send("{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[{\"timestamp\":100,\"start_pnum\":3},"
         "{\"timestamp\":200,\"start_pnum\":9}]}");
    EXPECT_EQ(decoder->overlap_merge_pending, 1);
    ASSERT_EQ(decoder->overlap_marker_count, 2u);
    ASSERT_NE(decoder->overlap_markers, nullptr);
    EXPECT_EQ(decoder->overlap_marker_pos, decoder->overlap_markers);
    EXPECT_EQ(decoder->overlap_markers[1].timestamp, 200u);
    EXPECT_EQ(decoder->overlap_markers[1].start_pnum, 9u);
    // A second announcement replaces the first.
    send("{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[]}");
    EXPECT_EQ(decoder->overlap_marker_count, 0u);
}

// Messages with a mistake are refused with an error that names the message,
// the member and the problem; the driver goes on with the next message, and
// a refused Decode is still answered (with stop reason Error).
TEST_F(DirectDriverTest, MistakenMessagesAreRefusedWithTheirReason) {
    struct Case {
        const char* message;
        const char* error;
        bool answered;  // a DecodeResponse with the error follows
    };
    const Case cases[] = {
        {"{\"params\":{}}", "needs a string member \"msg\"", false},
        {"{\"msg\":7}", "needs a string member \"msg\" naming the message, not the integer 7", false},
        {"{\"msg\":\"Initialize\",\"params\":{}}", "unknown message \"Initialize\" refused", false},
        {"{\"msg\":\"decode\"}", "unknown message \"decode\"", false},
        {"{\"msg\":\"Decode\"}", "missing member \"params\"", true},
        {"{\"msg\":\"Decode\",\"params\":7}", "\"params\": must be an object, not the integer 7", true},
        {"{\"msg\":\"Decode\",\"params\":{\"packet_offset\":1099511627776}}",
         "\"packet_offset\" must be an integer from 0 to 4294967295, not the integer 1099511627776", true},
        {"{\"msg\":\"Decode\",\"params\":{\"num_packets\":\"128\"}}",
         "\"num_packets\" must be an integer from 0 to 4294967295, not the string \"128\"", true},
        {"{\"msg\":\"Decode\",\"params\":{\"num_packets\":-1}}", "\"num_packets\" must be an integer", true},
        {"{\"msg\":\"Decode\",\"params\":{\"first_chunk\":1}}", "\"first_chunk\" must be true or false", true},
        {"{\"msg\":\"Decode\",\"params\":{\"start_cookie\":{}}}", "\"start_cookie\" must be a string", true},
        {"{\"msg\":\"Decode\",\"params\":{\"shm_key\":4294967280,\"max_packets\":1,\"num_packets\":1}}",
         "\"shm_key\" 4294967280 names no shared-memory segment", true},
        {"{\"msg\":\"NextDecodeIsOverlapMerge\",\"params\":{\"overlap_markers\":[]}}",
         "missing member \"overlap_markers\"", false},
        {"{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":{}}", "\"overlap_markers\" must be an array", false},
        {"{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[{\"timestamp\":-5}]}",
         "\"overlap_markers\"[0]: \"timestamp\" must be an integer", false},
        {"{\"msg\":\"ShmDone\"}", "ShmDone message refused: missing member \"shm_key\"", false},
        {"{\"msg\":\"ShmDone\",\"shm_key\":\"1\"}", "\"shm_key\" must be an integer", false},
        {"{\"msg\":\"AddMemoryRanges\"}", "missing member \"aid\"", false},
        {"{\"msg\":\"AddMemoryRanges\",\"aid\":5,\"mem_ranges\":[{\"addr\":\"0x100\",\"size\":1}]}",
         "\"mem_ranges\"[0]: \"addr\" must be an integer", false},
        {"{\"msg\":\"AddMemoryRanges\",\"aid\":5,\"mem_ranges\":[{\"addr\":4096,\"size\":16},{\"size\":16}]}",
         "AddMemoryRanges message refused: \"mem_ranges\"[1]: missing member \"addr\"", false},
        {"{\"msg\":\"AddMemoryRanges\",\"aid\":5,\"mem_ranges\":[{\"addr\":4096}]}",
         "\"mem_ranges\"[0]: missing member \"size\"", false},
        {"{\"msg\":\"AddMemoryRanges\",\"aid\":5,\"mem_ranges\":[{\"addr\":4096,\"size\":16},"
         "{\"addr\":18446744073709551600,\"size\":148}]}",
         "\"mem_ranges\"[1]: addr 0xfffffffffffffff0 and size 0x94 reach past the end of the 64-bit address space",
         false},
        {"{\"msg\":\"ValidateReconstructorSetup\",\"seed\":1,\"device_range_start_addrs\":[1,2],"
         "\"device_range_end_addrs\":[3]}",
         "\"device_range_start_addrs\" has 2 addresses but \"device_range_end_addrs\" 1", false},
        {"{\"msg\":\"SymbolLookupResult\",\"symbol_start_addrs\":[1]}", "missing member \"symbol_end_addrs\"", false},
        {"{\"msg\":\"SymbolLookupResult\",\"symbol_start_addrs\":[1,2],\"symbol_end_addrs\":[3]}",
         "SymbolLookupResult message refused: \"symbol_start_addrs\" has 2 addresses but \"symbol_end_addrs\" 1", false},
        {"{\"msg\":\"SymbolLookupResult\",\"symbol_start_addrs\":[-1],\"symbol_end_addrs\":[3]}",
         "\"symbol_start_addrs\"[0] must be an address (an unsigned integer), not the integer -1", false},
        {"{\"msg\":\"SymbolLookupResult\",\"symbol_start_addrs\":[0,16],\"symbol_end_addrs\":[0,8]}",
         "SymbolLookupResult message refused: \"symbol_end_addrs\"[1] (0x8) lies below \"symbol_start_addrs\"[1] (0x10)",
         false},
        {"{\"msg\":\"AddTaskInfo\"}", "AddTaskInfo message refused: missing member \"task_info\"", false},
        {"{\"msg\":\"AddTaskInfo\",\"task_info\":{\"_tid_tcs_id.num\":\"66\"}}",
         "\"task_info\": \"_tid_tcs_id.num\" must be an integer", false},
        {"{\"msg\":\"AddTaskInfo\",\"task_info\":[]}", "\"task_info\": must be an object", false},
        {"{\"msg\":\"LoadRawHeader\",\"header\":[]}", "LoadRawHeader message refused: missing member \"has_timestamps\"",
         false},
        {"{\"msg\":\"LoadRawHeader\",\"header\":[],\"has_timestamps\":1}",
         "\"has_timestamps\" must be true or false, not the integer 1", false},
        {"{\"msg\":\"LoadRawHeader\",\"has_timestamps\":true}", "missing member \"header\"", false},
        {"{\"msg\":\"LoadRawHeader\",\"header\":[1,256],\"has_timestamps\":true}",
         "\"header\"[1] must be a byte (0 to 255), not the integer 256", false},
        {"{\"msg\":\"LoadRawHeader\",\"header\":\"AQ==\",\"has_timestamps\":true}",
         "\"header\" must be an array, not the string", false},
        // A recording's note of what it could not hold fails the replay.
        {"{\"msg\":\"Unrecorded\",\"message\":\"Initialize\",\"reason\":\"a new decoder\"}",
         "the recorded session's Initialize message could not be recorded as the session took it: a new decoder",
         false},
        {"{\"msg\":\"AppInfoUpdated\"}", "missing member \"app_info\"", false},
        {"{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":5}}", "\"as_info\" must be an array", false},
        {"{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{},{\"mem_range_info\":[{\"addr\":2,"
         "\"size\":18446744073709551615}]}]}}",
         "\"app_info\": \"as_info\"[1]: \"mem_range_info\"[0]: addr 0x2 and size 0xffffffffffffffff reach past", false},
        {"{\"msg\":\"Configure\",\"params\":{\"max_gap\":3}}", "missing member \"tgt_options\"", false},
        {"{\"msg\":\"Configure\",\"params\":{\"max_gap\":-3,\"tgt_options\":{\"gui_label\":null}}}",
         "\"max_gap\" must be an integer from 0 to 4294967295", false},
        {"{\"msg\":\"Configure\",\"params\":{\"tgt_options\":{\"gui_label\":null,\"items\":[{\"type\":2,"
         "\"name\":\"Test Base\",\"value\":\"banana\"}]}}}",
         "configuration item \"Test Base\": \"banana\" is not an unsigned number", false},
        {"{\"msg\":\"Configure\",\"params\":{\"tgt_options\":{\"gui_label\":null,\"items\":[{\"type\":2,"
         "\"name\":\"Test Base\",\"value\":null}]}}}",
         "\"items\"[0] (\"Test Base\"): \"value\" is null (a Num item needs one)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const u32 errors_before = gen_error_total;
        testing::internal::CaptureStderr();
        send(c.message);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(gen_error_total, errors_before + 1) << "counted as an error: the run exits non-zero";
        EXPECT_EQ(decoder->decodes, 0);
        const std::vector<std::string> lines = outputLines();
        if (c.answered) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("\"stop_reason\" : 3"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("\"num_packets\" : 0"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        reconnect();
    }
    // The configuration refused last left the one in force as it was.
    EXPECT_EQ(decoder->config_items.find("Test Base"), nullptr);
}

// What the driver says of its input quotes it with its control characters
// escaped: an escape sequence or a line break in a member's name or value,
// a message's name or a recording's note neither commands the terminal nor
// starts a line of its own. (They used to be written as they came.)
TEST_F(DirectDriverTest, TextOfTheInputIsSaidWithItsControlCharactersEscaped) {
    const struct {
        const char* message;
        const char* said;
    } cases[] = {
        {"{\"msg\":\"ShmDone\",\"shm_key\":1,\"\\u001b]0;x\\u0007\\u001b[2J\":1}",
         "warning: Ignoring the unknown member \"\\x1b]0;x\\x07\\x1b[2J\" of the ShmDone message"},
        {"{\"msg\":\"Bad\\u001b[31m\\nfake: error: x\"}", "error: unknown message \"Bad\\x1b[31m\\nfake: error: x\" refused"},
        {"{\"msg\":\"Unrecorded\",\"message\":\"De\\u001bcode\",\"reason\":\"why\\u0007\\r\"}",
         "the recorded session's De\\x1bcode message could not be recorded as the session took it: why\\x07\\r;"},
        {"{\"msg\":\"Decode\",\"params\":{\"num_packets\":\"1\\u009b2J\"}}",
         "\"num_packets\" must be an integer from 0 to 4294967295, not the string \"1\\x9b2J\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        send(std::string(c.message) + "\n");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        // One line a thing said, and no control character but its end.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(std::count_if(err.begin(), err.end(),
                                [](char ch) { return (static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f; }),
                  0)
            << err;
        reconnect();
    }
}

// A raw-data segment as the trace server provides it.
struct RawSegment {
    u32 key = 0;
    u8* base = nullptr;
    explicit RawSegment(const std::vector<u8>& bytes) {
        const i32 id = twk_shmseg_create(&key, TS_TRANSFER_BUF_SIZE, 1);
        EXPECT_GE(id, 0);
        base = static_cast<u8*>(twk_shmseg_attach(id, 0));
        EXPECT_NE(base, nullptr);
        if (base) memcpy(base, bytes.data(), bytes.size());
    }
    ~RawSegment() {
        if (base) twk_shmseg_detach(base);
    }
};

std::string decodeMessage(u32 key, u32 count, bool shingle) {
    char text[512];
    snprintf(text, sizeof text,
             "{\"msg\":\"Decode\",\"params\":{\"shm_key\":%u,\"packet_offset\":0,\"num_packets\":%u,"
             "\"max_packets\":%u,\"first_chunk\":true,\"real_first_chunk\":true,\"last_chunk\":false,"
             "\"shingle\":%s}}\n",
             key, count, count, shingle ? "true" : "false");
    return text;
}

TEST_F(DirectDriverTest, DecodeAnswersAtOnceAndCopiesTheOutput) {
    const std::string copy_path = dir + "/output.bin";
    client->setOutputFile(copy_path.c_str());
    RawSegment raw({1, 2, 0xFD, 4});
    send(decodeMessage(raw.key, 4, false));
    ASSERT_EQ(decoder->decodes, 1) << "the decode runs while its message is handled";

    // The output copy holds the packets of the decode, in order.
    const std::string copy = readFile(copy_path);
    ASSERT_EQ(copy.size(), 4 * sizeof(TS_Packet));
    const TS_Packet* packets = reinterpret_cast<const TS_Packet*>(copy.data());
    EXPECT_EQ(packets[0].type, TS_PKT_INST);
    EXPECT_EQ(packets[0].address, 4u * 1);
    EXPECT_EQ(packets[2].address, 4u * 0xFD);
    EXPECT_EQ(packets[3].u.instr.opcode, 0xE1A00004u);

    // ShmDone releases the buffer of the response.
    ASSERT_NE(decoder->packet_ring, nullptr);
    EXPECT_EQ(decoder->packet_ring->inUse, 1);
    const u32 key = decoder->packet_ring->shmId;
    send("{\"msg\":\"ShmDone\",\"shm_key\":" + std::to_string(key) + "}");
    EXPECT_EQ(decoder->packet_ring->inUse, 0);

    const std::vector<std::string> lines = outputLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], normal("{\"msg\":\"PrintToCommandPane\",\"error\":false,\"message\":\"test text\"}"))
        << "messages of the decoder come before its response";
    UTString error;
    JsValue* response = JsParse(lines[1].c_str(), &error);
    ASSERT_NE(response, nullptr);
    const char* name = nullptr;
    ASSERT_TRUE(JsValue_ObjGetStr(response, "msg", &name));
    EXPECT_STREQ(name, "DecodeResponse");
    JsValue* params = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(response, "params", &params));
    DecodeResult result;
    result.reset();
    ASSERT_TRUE(result.fromJSON(params));
    EXPECT_EQ(result.num_packets, 4u);
    EXPECT_EQ(result.shm_key, key);
    result.freeOwned();
    JsValue_Free(response);
}

TEST_F(DirectDriverTest, ShingleChangeRebuildsTheBuffersWithMarkerAreas) {
    gen_switch_table_init();  // TraceSeparateMarkerStream on
    RawSegment first({1, 2});
    send(decodeMessage(first.key, 2, false));
    ASSERT_NE(decoder->packet_ring, nullptr);
    EXPECT_EQ(decoder->packet_ring->markerBase, nullptr);
    const u32 key = decoder->packet_ring->shmId;
    send("{\"msg\":\"ShmDone\",\"shm_key\":" + std::to_string(key) + "}");

    RawSegment second({3, 4, 5});
    send(decodeMessage(second.key, 3, true));
    EXPECT_EQ(decoder->shingle, 1);
    ASSERT_NE(decoder->packet_ring, nullptr);
    EXPECT_NE(decoder->packet_ring->markerBase, nullptr);
    EXPECT_EQ(decoder->packet_ring->packetOffset(), TRACE_MARKER_AREA_BYTES);
    EXPECT_EQ(decoder->packet_ring->packetCount(), 3u);
}

// Standard input through the event loop: the messages written to the input
// are handled, and the client reports the end of its input.
TEST(DirectDriverLoopTest, MessagesArriveThroughTheEventLoop) {
    const std::string dir = tempDir();
    const std::string out_path = dir + "/stdout.txt";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    TracePluginDirect* client = new TracePluginDirect(in[0], out_fd, UT_NO_HANDLE);
    TracePluginInitData init;
    init.arch = driver_test::kTestArch;
    DriverTestDecoder* decoder = new DriverTestDecoder(nullptr, &init);
    decoder->interface = client;
    client->plugin = decoder;
    ASSERT_TRUE(decoder->initialize());

    const char* messages =
        "{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{\"_aid_tcs_id.num\":1,\"_aid_tcs_id.type\":8}]}}\n"
        "{\"msg\":\"ValidateReconstructorSetup\",\"seed\":5,\"device_range_start_addrs\":[],"
        "\"device_range_end_addrs\":[]}\n";
    ASSERT_EQ(write(in[1], messages, strlen(messages)), (ssize_t)strlen(messages));
    close(in[1]);
    EXPECT_FALSE(client->isDisconnected());
    for (int pass = 0; pass < 200 && !client->isDisconnected(); pass++) trace_plugin_loop_pass();
    EXPECT_TRUE(client->isDisconnected());
    EXPECT_EQ(decoder->app_info.num_address_spaces, 1);
    EXPECT_EQ(decoder->validation_seed, 5u);
    EXPECT_EQ(decoder->device_ranges_given, 0) << "no ranges given";

    delete client;
    delete decoder;
    close(out_fd);
}

TEST(DecoderFactoryTest, ArchitecturesSelectTheirFactory) {
    driver_test::registerDriverTestDecoder();
    TracePluginInitData init;
    init.arch = driver_test::kTestArch;
    TracePlugin* p = trace_decoder_create(nullptr, &init);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getArchName(), "Test");
    delete p;
    init.arch = 44;  // nothing registered for it in this program
    EXPECT_EQ(trace_decoder_create(nullptr, &init), nullptr);
    trace_decoder_register(driver_test::kTestArch, nullptr);
    init.arch = driver_test::kTestArch;
    EXPECT_EQ(trace_decoder_create(nullptr, &init), nullptr);
}

}  // namespace
