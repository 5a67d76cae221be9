// JSON writers: compact and indented forms, string literals; values made
// piece by piece (into a tree, or into text handed on as it is made).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "formats/json/js_out.h"
#include "formats/test_json_helpers.h"

namespace {

// {"name":"cookie","n":[1,-2],"sub":{"on":true,"none":null},"empty":{},"list":[]}
JsPtr sample() {
    JsPtr root(JsValue_NewObject());
    JsValue_ObjAddStr(root.get(), "name", "cookie");
    JsValue* n = JsValue_NewArray();
    const i32 ints[] = {1, -2};
    JsValue_ArrAddInt32s(n, ints, 2);
    JsValue_ObjAdd(root.get(), "n", n);
    JsValue* sub = JsValue_NewObject();
    JsValue_ObjAddBool(sub, "on", 1);
    JsValue_ObjAddNull(sub, "none");
    JsValue_ObjAdd(root.get(), "sub", sub);
    JsValue_ObjAdd(root.get(), "empty", JsValue_NewObject());
    JsValue_ObjAdd(root.get(), "list", JsValue_NewArray());
    return root;
}

TEST(JsonWrite, CompactScalarsAndContainers) {
    JsValue* odd_type = JsValue_NewInt64(5);
    odd_type->type = 9;  // unknown kinds are written as null
    struct Case {
        JsValue* value;
        const char* expected;
    } cases[] = {
        {JsValue_NewNull(), "null"},
        {JsValue_NewBool(0), "false"},
        {JsValue_NewBool(1), "true"},
        {JsValue_NewBool(0x80), "true"},
        {JsValue_NewInt64(0), "0"},
        {JsValue_NewInt64(-1), "-1"},
        {JsValue_NewInt64(LLONG_MAX), "9223372036854775807"},
        {JsValue_NewInt64(LLONG_MIN), "-9223372036854775808"},
        {JsValue_NewString(""), "\"\""},
        {JsValue_NewString(nullptr), "\"(null)\""},
        {JsValue_NewString("a/b"), "\"a/b\""},
        {JsValue_NewObject(), "{  }"},
        {JsValue_NewArray(), "[  ]"},
        {odd_type, "null"},
    };
    for (const Case& c : cases) {
        JsPtr owner(c.value);
        EXPECT_EQ(js_compact(c.value), c.expected);
    }
    EXPECT_EQ(js_compact(sample().get()),
              "{ \"name\" : \"cookie\", \"n\" : [ 1, -2 ], \"sub\" : { \"on\" : true, \"none\" : null }, "
              "\"empty\" : {  }, \"list\" : [  ] }");
}

TEST(JsonWrite, StringEscapesByByte) {
    struct Case {
        unsigned char byte;
        const char* escaped;
    } cases[] = {
        {0x01, "\\u0001"}, {0x08, "\\b"},      {0x09, "\\t"},      {0x0A, "\\n"},
        {0x0B, "\\u000b"}, {0x0C, "\\f"},      {0x0D, "\\r"},      {0x1F, "\\u001f"},
        {' ', " "},        {'"', "\\\""},      {'/', "/"},         {'\\', "\\\\"},
        {'~', "~"},        {0x7F, "\\u007f"},  {0x80, "\\u0080"},  {0xC3, "\\u00c3"},
        {0xE9, "\\u00e9"}, {0xFF, "\\u00ff"},
    };
    for (const Case& c : cases) {
        const char text[] = {'a', char(c.byte), 'b', 0};
        UTStrBuf out;
        JsValue_WriteQuoted(&out, text);
        EXPECT_EQ(std::string(out.c_str()), std::string("\"a") + c.escaped + "b\"") << int(c.byte);
    }
    UTStrBuf out;
    JsValue_WriteQuoted(&out, nullptr);
    EXPECT_STREQ(out.c_str(), "\"(null)\"");
    // A two-byte character becomes one escape per byte.
    JsPtr v(JsValue_NewString("\xC3\xA9"));
    EXPECT_EQ(js_compact(v.get()), "\"\\u00c3\\u00a9\"");
}

TEST(JsonWrite, AppendsToWhatTheBuilderHolds) {
    UTStrBuf out("cookie=");
    JsPtr v(JsValue_NewArray());
    const i64 values[] = {7};
    JsValue_ArrAddInt64s(v.get(), values, 1);
    JsValue_Write(&out, v.get());
    JsValue_WriteQuoted(&out, "x");
    EXPECT_STREQ(out.c_str(), "cookie=[ 7 ]\"x\"");
}

TEST(JsonWrite, LongTextsAreComplete) {
    // Longer than any internal staging: plain runs and many escapes.
    std::string plain(5000, 'p');
    std::string escapes(3000, '\n');
    JsPtr arr(JsValue_NewArray());
    JsValue_ArrAdd(arr.get(), JsValue_NewString(plain.c_str()));
    JsValue_ArrAdd(arr.get(), JsValue_NewString(escapes.c_str()));
    std::string expected = "[ \"" + plain + "\", \"";
    for (int i = 0; i < 3000; i++) expected += "\\n";
    expected += "\" ]";
    EXPECT_EQ(js_compact(arr.get()), expected);
}

TEST(JsonWrite, IndentedForms) {
    JsPtr root = sample();
    EXPECT_EQ(js_pretty(root.get(), 2, 0, false),
              "{ \n"
              "  \"name\" : \"cookie\", \n"
              "  \"n\" : [ \n"
              "    1, \n"
              "    -2\n"
              "  ], \n"
              "  \"sub\" : { \n"
              "    \"on\" : true, \n"
              "    \"none\" : null\n"
              "  }, \n"
              "  \"empty\" : { \n"
              "\n"
              "  }, \n"
              "  \"list\" : [ \n"
              "\n"
              "  ]\n"
              "}");
    EXPECT_EQ(js_pretty(root.get(), 0, 0, false), js_compact(root.get()));
    EXPECT_EQ(js_pretty(root.get(), 0, 0, true),
              "{\"name\" : \"cookie\",\"n\" : [1,-2 ],\"sub\" : {\"on\" : true,\"none\" : null },"
              "\"empty\" : { },\"list\" : [ ] }");

    JsPtr arr(JsValue_NewArray());
    const i32 ints[] = {1, 2};
    JsValue_ArrAddInt32s(arr.get(), ints, 2);
    // Depth 1, tight: indentation counts from the given depth.
    EXPECT_EQ(js_pretty(arr.get(), 3, 1, true), "[\n      1,\n      2\n   ]");
    EXPECT_EQ(js_pretty(JsPtr(JsValue_NewObject()).get(), 2, 0, false), "{ \n\n}");
    // Scalars are written as in the compact form.
    EXPECT_EQ(js_pretty(JsPtr(JsValue_NewString("\t")).get(), 2, 0, false), "\"\\t\"");
}

// The value v made into out piece by piece: containers from depth `whole`
// on are handed over as trees, the others opened, filled and closed.
void feed(JsOut& out, const JsValue* v, int whole, int depth = 0) {
    const bool container = v->type == JS_OBJECT || v->type == JS_ARRAY;
    if (!container || depth >= whole) {
        out.value(js_parse(js_compact(v)).release());
        return;
    }
    if (v->type == JS_OBJECT) {
        out.beginObject();
        for (u32 i = 0; i < v->count; i++) {
            out.name(v->value.members[i]->name);
            feed(out, v->value.members[i]->value, whole, depth + 1);
        }
    } else {
        out.beginArray();
        for (u32 i = 0; i < v->count; i++) feed(out, v->value.elements[i], whole, depth + 1);
    }
    out.end();
}

// The text handed on by a JsTextOut, piece by piece.
struct Pieces {
    std::vector<std::string> pieces;
    int failAt = -1;  // the piece whose emit fails (-1: none)
    static bool emit(void* self, const char* bytes, size_t count) {
        Pieces* p = static_cast<Pieces*>(self);
        p->pieces.emplace_back(bytes, count);
        return int(p->pieces.size()) - 1 != p->failAt;
    }
    std::string text() const {
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        return all;
    }
};

TEST(JsonWrite, ValuesMadePieceByPieceHaveTheTextOfTheirTree) {
    struct Layout {
        int indent, depth;
        bool tight;
    };
    const Layout layouts[] = {{0, 0, false}, {0, 0, true}, {2, 0, false}, {3, 1, true}, {4, 2, false}};
    std::vector<JsPtr> values;
    values.push_back(sample());
    for (const char* text : {"[]", "{}", "[[], {}, [[1]], {\"a\": {\"b\": [true, null]}}]", "\"x\\ty\"", "-7",
                             "{\"list\": [{\"n\": 18446744073709551615, \"s\": null}, {}, [\"\\u0001\"]]}"}) {
        values.push_back(js_parse(text));
        ASSERT_NE(values.back(), nullptr) << text;
    }
    for (const JsPtr& v : values) {
        for (const Layout& l : layouts) {
            // Every container made piece by piece, the outer ones only, or
            // the whole value handed over at once.
            for (int whole : {0, 1, 2, 64}) {
                SCOPED_TRACE(js_compact(v.get()) + " indent " + std::to_string(l.indent) + " depth " +
                             std::to_string(l.depth) + (l.tight ? " tight" : "") + " trees from depth " +
                             std::to_string(whole));
                Pieces written;
                {
                    JsTextOut text(Pieces::emit, &written, l.indent, l.depth, l.tight);
                    feed(text, v.get(), whole);
                    EXPECT_TRUE(text.finish());
                }
                EXPECT_EQ(written.text(), js_pretty(v.get(), l.indent, l.depth, l.tight));
                JsTreeOut tree;
                feed(tree, v.get(), whole);
                JsPtr made(tree.take());
                EXPECT_EQ(js_compact(made.get()), js_compact(v.get()));
            }
        }
    }
    // The members of an object, taken into the object open.
    JsTreeOut tree;
    tree.beginObject();
    tree.member("first", JsValue_NewInt64(1));
    tree.members(sample().release());
    tree.end();
    EXPECT_EQ(js_compact(JsPtr(tree.take()).get()),
              "{ \"first\" : 1, \"name\" : \"cookie\", \"n\" : [ 1, -2 ], \"sub\" : { \"on\" : true, "
              "\"none\" : null }, \"empty\" : {  }, \"list\" : [  ] }");
    // What has no place in the tree (a second value, a member without a
    // name, whatever goes into a container without a place) is dropped.
    JsTreeOut one;
    one.beginArray();
    one.value(nullptr);
    one.end();
    one.value(JsValue_NewString("second"));
    one.beginObject();
    one.member("in the second", JsValue_NewInt64(2));
    one.beginArray();
    one.value(JsValue_NewInt64(3));
    one.end();
    one.end();
    EXPECT_EQ(js_compact(JsPtr(one.take()).get()), "[ null ]");
}

TEST(JsonWrite, TextMadePieceByPieceIsHandedOnInBoundedPieces) {
    // Far longer than a piece: many elements, and one text longer than a
    // piece by itself.
    const std::string element(100, 'e');
    const std::string longText(3 * JsTextOut::kBlock + 5, 'L');
    std::string expected = "[ ";
    for (int i = 0; i < 10000; i++) expected += "\"" + element + "\", ";
    expected += "\"" + longText + "\" ]";
    const auto write = [&](JsOut& out) {
        out.beginArray();
        for (int i = 0; i < 10000; i++) out.value(JsValue_NewString(element.c_str()));
        out.value(JsValue_NewString(longText.c_str()));
        out.end();
    };
    Pieces whole;
    {
        JsTextOut out(Pieces::emit, &whole);
        write(out);
        EXPECT_TRUE(out.finish());
    }
    EXPECT_EQ(whole.text(), expected);
    EXPECT_GT(whole.pieces.size(), 10u);
    for (const std::string& piece : whole.pieces)
        if (piece.find('L') == std::string::npos) {
            EXPECT_LE(piece.size(), JsTextOut::kBlock);
        }
    // Once a piece is refused, nothing more is handed on, and the text says
    // it failed.
    Pieces cut;
    cut.failAt = 2;
    {
        JsTextOut out(Pieces::emit, &cut);
        write(out);
        EXPECT_FALSE(out.finish());
    }
    EXPECT_EQ(cut.pieces.size(), 3u);
    EXPECT_EQ(cut.text(), expected.substr(0, cut.text().size()));
}

}  // namespace
