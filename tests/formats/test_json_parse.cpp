// JSON parser: accepted texts, every error text, escapes, limits.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "formats/test_json_helpers.h"

namespace {

TEST(JsonParse, AcceptedTextsAndTheirCompactForm) {
    struct Case {
        const char* text;
        const char* compact;
    } cases[] = {
        {"null", "null"},
        {" \t\r\n true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "0"},
        {"007", "7"},
        {"1 5", "1"},        // the rest after a complete top-level value is ignored
        {"truex", "true"},   // words are matched as a prefix
        {"nullnull", "null"},
        {"[] trailing", "[  ]"},
        {"{}", "{  }"},
        {" [ 1 ,\n2\t] ", "[ 1, 2 ]"},
        {"{\"a\":1,\"a\":2}", "{ \"a\" : 2 }"},
        {"{\"a\":1,\"b\":[true,{}],\"a\":{\"c\":\"d\"}}", "{ \"a\" : { \"c\" : \"d\" }, \"b\" : [ true, {  } ] }"},
        {"[\"\",\"x y\"]", "[ \"\", \"x y\" ]"},
        {"\"\\u00e9\"", "\"\\u00e9\""},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},  // unsigned: written back without a sign
        {"9223372036854775808", "9223372036854775808"},
        {"00000000000000000000000000042", "42"},
    };
    for (const Case& c : cases) {
        // The error starts non-empty, so the check that it ends up "" shows js_parse writes the
        // error out on success too, not only on failure.
        std::string error = "stale";
        JsPtr v = js_parse(c.text, &error);
        // ASSERT ends the test at the first refused text, and the streamed error says why it was
        // refused.
        ASSERT_TRUE(v) << c.text << ": " << error;
        EXPECT_EQ(error, "") << c.text;
        EXPECT_EQ(js_compact(v.get()), c.compact) << c.text;
    }
}

TEST(JsonParse, SuccessClearsTheErrorToTheNullString) {
    // Starting from a non-null text shows that JsParse resets the error on success rather than
    // leaving it alone; the check below asks for the null string, which is stronger than an empty
    // one.
    UTString error("old text");
    JsPtr v(JsParse("1", &error));
    ASSERT_TRUE(v);
    EXPECT_TRUE(error.isNull());
}

// Errors stack one per line, joined by "\n", innermost first. A failed member value gives its own
// line, then "failed to set 'name' property", then, where the object loop resumes at the failing
// spot, that loop's complaint. Each quoted "got" piece is the rest of the input from the failing
// character on, so "[1,,2]" quotes ",2]".
TEST(JsonParse, ErrorTexts) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "Error: unexpected end of input, expected a value"},
        {" \t\r\n", "Error: unexpected end of input, expected a value"},
        {"x", "Error: unexpected character 'x', expected a value, got: 'x'"},
        {"\f1", "Error: unexpected character '\f', expected a value, got: '\f1'"},
        {"+1", "Error: unexpected character '+', expected a value, got: '+1'"},
        {"-9223372036854775809", "Error: negative integer value out of range"},
        {"18446744073709551616", "Error: integer value out of range"},
        {"-18446744073709551616", "Error: integer value out of range"},
        {"99999999999999999999999", "Error: integer value out of range"},
        {"-", "Error: expected a digit after '-', got ''"},
        {"[-x]", "Error: expected a digit after '-', got 'x]'"},
        {"tru", "Error: unable to parse Boolean, got 'tru'"},
        {"fals", "Error: unable to parse Boolean, got 'fals'"},
        {"nul", "Error: unable to parse null, got 'nul'"},
        {"\"abc", "Error: unterminated string constant"},
        {"\"abc\\", "Error: unterminated string constant"},
        {"\"abc\\\"", "Error: unterminated string constant"},
        // A text ends at a NUL: \u0000 is refused, not dropped ("0x1\u00000"
        // was read as "0x10") nor kept to cut the text short, in a value as
        // in a name.
        {"\"a\\u0000b\"", "Error: \\u0000 (a NUL character) is not accepted in a string, got '\"a\\u0000b\"'"},
        {"\"\\u0000\"", "Error: \\u0000 (a NUL character) is not accepted in a string, got '\"\\u0000\"'"},
        {"{\"value\":\"0x1\\u00000\",\"name\":\"n\"}",
         "Error: \\u0000 (a NUL character) is not accepted in a string, got '\"0x1\\u00000\"'\n"
         "Error: failed to set 'value' property in object"},
        {"{\"va\\u0000lue\":1}",
         "Error: \\u0000 (a NUL character) is not accepted in a string, got '\"va\\u0000lue\"'"},
        {"[\"\\u00410\", \"x\\u0000\"]",
         "Error: \\u0000 (a NUL character) is not accepted in a string, got '\"x\\u0000\"'"},
        {"[truex]", "Error: unexpected 'x' after value in array contents, got 'x]'"},
        {"[", "Error: unexpected end of input while parsing array"},
        {"[1,", "Error: unexpected end of input while parsing array"},
        {"[1,]", "Error: unexpected ']' after comma in array contents, got ']'"},
        {"[1,,2]", "Error: unexpected ',' after comma in array contents, got ',2]'"},
        {"[,1]", "Error: unexpected ',' at beginning of array contents, got ',1]'"},
        {"[1 2]", "Error: unexpected '2' after value in array contents, got '2]'"},
        {"[[1]", "Error: unexpected end of input while parsing array"},
        {"{", "Error: unexpected end of input while parsing object"},
        {"{\"a\"", "Error: unexpected end of input while parsing object"},
        {"{\"a", "Error: unterminated string constant"},
        {"{\"a\" 1}", "Error: expected ':' after name in object contents, got '1}'"},
        {"{1}", "Error: unexpected '1' at beginning of object contents, got '1}'"},
        {"{,}", "Error: unexpected ',' at beginning of object contents, got ',}'"},
        {"{\"a\":1,}", "Error: unexpected '}' after comma in object contents, got '}'"},
        {"{\"a\":1,2}", "Error: unexpected '2' after comma in object contents, got '2}'"},
        {"{\"a\":}", "Error: unexpected '}' after colon in object contents, got '}'"},
        {"{\"a\":,}", "Error: unexpected ',' after colon in object contents, got ',}'"},
        {"{\"a\":1 2}", "Error: unexpected '2' after value in object contents, got '2}'"},
        {"{\"a\":1", "Error: unexpected end of input while parsing object"},
        // A failed member value names the member and parsing goes on behind it.
        {"{\"a\":x}",
         "Error: unexpected character 'x', expected a value, got: 'x}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected 'x' after value in object contents, got 'x}'"},
        {"{\"a\":\"x",
         "Error: unterminated string constant\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected end of input while parsing object"},
        {"{\"a\":[1 2],\"b\":1}",
         "Error: unexpected '2' after value in array contents, got '2],\"b\":1}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected '2' after value in object contents, got '2],\"b\":1}'"},
        {"{\"a\":[,],\"b\":1}",
         "Error: unexpected ',' at beginning of array contents, got ',],\"b\":1}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected ']' after comma in object contents, got '],\"b\":1}'"},
        // The object completes after the failed member, and so does the
        // array around it; the recorded errors still fail the parse.
        {"[{\"a\":-,\"b\":1},2]",
         "Error: expected a digit after '-', got ',\"b\":1},2]'\n"
         "Error: failed to set 'a' property in object"},
        {"{\"a\":-,\"b\":tru,\"c\":1}",
         "Error: expected a digit after '-', got ',\"b\":tru,\"c\":1}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unable to parse Boolean, got 'tru,\"c\":1}'\n"
         "Error: failed to set 'b' property in object\n"
         "Error: unexpected 't' after value in object contents, got 'tru,\"c\":1}'"},
    };
    for (const Case& c : cases) {
        std::string error;
        JsPtr v = js_parse(c.text, &error);
        // Both the null result and the whole error text are compared, so any change of wording or
        // of the order of stacked lines fails here.
        EXPECT_FALSE(v) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Valid JSON that this parser does not take is refused saying what it is,
// never read as another value (1.5 as 1) or quoted as stray bytes.
TEST(JsonParse, FractionsExponentsAndByteOrderMarksAreNamed) {
    // kNumber ends on an open quote that each case closes. The case with a hundred zeros shows the
    // quoted number is cut like any other piece: "1" plus JS_ERROR_CONTEXT - 1 zeros fill the
    // limit exactly, and "..." follows.
    const std::string kNumber = "Error: numbers with a fraction or exponent are not accepted, got '";
    // Unlike the other "expected a value" errors, kMark quotes no input. In the last case the mark
    // fails member 'a'; the object loop then meets byte 0xEF where it wants ',' or '}' and quotes
    // it as an ordinary unexpected byte.
    const std::string kMark = "Error: the UTF-8 byte-order mark (bytes EF BB BF) is not accepted, expected a value";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"1.5", kNumber + "1.5'"},
        {"1.5e300", kNumber + "1.5e300'"},
        {"-0.25", kNumber + "-0.25'"},
        {"2E-7", kNumber + "2E-7'"},
        {"1e+3", kNumber + "1e+3'"},
        {"7.", kNumber + "7.'"},
        {"[1.5]", kNumber + "1.5'"},
        {"[1,2.0,3]", kNumber + "2.0'"},
        // The member fails as a whole and the object goes on behind it.
        {"{\"max_gap\": 1.5e300, \"b\": 1}", kNumber + "1.5e300'\nError: failed to set 'max_gap' property in object"},
        {"{\"a\":{\"b\":-3.0e-2}}",
         kNumber + "-3.0e-2'\nError: failed to set 'b' property in object"},
        {"1" + std::string(100, '0') + ".5",
         kNumber + "1" + std::string(JS_ERROR_CONTEXT - 1, '0') + "...'"},
        {"\xEF\xBB\xBF{\"a\":1}", kMark},
        {" \xEF\xBB\xBF[]", kMark},
        {"[\xEF\xBB\xBF" "1]", kMark},
        {"{\"a\":\xEF\xBB\xBF" "1}", kMark + "\nError: failed to set 'a' property in object\n"
                                        "Error: unexpected '\xEF' after value in object contents, got '\xEF\xBB\xBF" "1}'"},
    };
    // Every case must be refused with exactly the named text, which shows that no number with a
    // fraction is silently truncated to its integer part.
    for (const Case& c : cases) {
        std::string error;
        JsPtr v = js_parse(c.text, &error);
        EXPECT_FALSE(v) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // Integers around them still parse, and a lone 0xEF byte is quoted as before.
    EXPECT_EQ(js_compact(js_parse("[1,-2,30]").get()), "[ 1, -2, 30 ]");
    std::string error;
    // Two bytes are not the full three-byte mark, so the generic unexpected-character text is
    // given instead of kMark.
    EXPECT_FALSE(js_parse("\xEF\xBB", &error));
    EXPECT_EQ(error, "Error: unexpected character '\xEF', expected a value, got: '\xEF\xBB'");
}

TEST(JsonParse, ErrorTextsQuoteABoundedPieceOfTheInput) {
    // The tail is far longer than JS_ERROR_CONTEXT, so any unbounded quoting would show up as a
    // huge error text.
    const std::string tail(100000, 'x');
    // A quoted piece longer than the limit becomes its first JS_ERROR_CONTEXT bytes followed by
    // "...".
    const std::string cut = std::string(JS_ERROR_CONTEXT, 'x') + "...";
    std::string error;
    // The piece starts at the first 'x', so the 100000 x's and the closing "]" are cut down to the
    // limit.
    EXPECT_FALSE(js_parse("[1 " + tail + "]", &error));
    EXPECT_EQ(error, "Error: unexpected 'x' after value in array contents, got '" + cut + "'");
    EXPECT_FALSE(js_parse(tail, &error));
    EXPECT_EQ(error, "Error: unexpected character 'x', expected a value, got: '" + cut + "'");
    // A long member name is cut as well.
    EXPECT_FALSE(js_parse("{\"" + tail + "\":?}", &error));
    // The inner find locates the first newline and the outer one the second, so only the first two
    // lines are compared; anything after the second line is left out of the comparison.
    EXPECT_EQ(error.substr(0, error.find('\n', error.find('\n') + 1)),
              "Error: unexpected character '?', expected a value, got: '?}'\n"
              "Error: failed to set '" + cut + "' property in object");
    // Exactly the limit is quoted whole.
    const std::string exact(JS_ERROR_CONTEXT, 'y');
    // With exactly JS_ERROR_CONTEXT bytes nothing is cut and no "..." is added. This pins the cut
    // to pieces longer than the limit.
    EXPECT_FALSE(js_parse(exact, &error));
    EXPECT_EQ(error, "Error: unexpected character 'y', expected a value, got: '" + exact + "'");
}

TEST(JsonParse, IntegerLimits) {
    JsPtr v = js_parse(
        "{\"min\":-9223372036854775808,\"max\":9223372036854775807,\"u\":18446744073709551615,"
        "\"big\":9223372036854775808}");
    ASSERT_TRUE(v);
    i64 s = 0;
    u64 u = 0;
    ASSERT_TRUE(JsValue_ObjGetInt64(v.get(), "min", &s));
    EXPECT_EQ(s, LLONG_MIN);
    ASSERT_TRUE(JsValue_ObjGetInt64(v.get(), "max", &s));
    EXPECT_EQ(s, LLONG_MAX);
    // 18446744073709551615 has all 64 bits set, so reading it as i64 gives -1. ObjGetInt64
    // reinterprets the stored bits instead of refusing the out-of-range value.
    ASSERT_TRUE(JsValue_ObjGetInt64(v.get(), "u", &s));
    EXPECT_EQ(s, -1);
    ASSERT_TRUE(JsValue_ObjGetUint64(v.get(), "u", &u));
    EXPECT_EQ(u, ULLONG_MAX);
    // 2^63 is one above LLONG_MAX, yet it parses and reads back intact as unsigned.
    ASSERT_TRUE(JsValue_ObjGetUint64(v.get(), "big", &u));
    EXPECT_EQ(u, 9223372036854775808ull);
}

// Parses one string literal and returns its bytes.
std::string parse_string(const std::string& literal) {
    std::string error;
    // The literal is wrapped in quotes as it stands, so backslashes in it reach the parser as
    // escape sequences.
    JsPtr v = js_parse("\"" + literal + "\"", &error);
    EXPECT_TRUE(v) << literal << ": " << error;
    // Returning a marker instead of reading v->value.string keeps a failed parse or a non-string
    // result from being dereferenced, and makes the caller's comparison fail with a readable
    // value.
    if (!v || v->type != JS_STRING) return "<failed>";
    return v->value.string;
}

TEST(JsonParse, StringEscapes) {
    struct Case {
        const char* literal;
        const char* bytes;
    } cases[] = {
        {"\\n\\t\\r\\b\\f", "\n\t\r\b\f"},
        {"\\/\\\"\\\\\\q\\'", "/\"\\q'"},
        {"\\u0041\\u004a", "AJ"},
        {"\\u00C3\\u00a9", "\xC3\xA9"},  // one byte per escape up to 0xFF
        {"\\u00ff", "\xFF"},
        {"\\u00", "u00"},                // fewer than four digits: the letter u
        {"\\u12G4", "u12G4"},
        {"\\u", "u"},
        {"\\u0100", "\xC4\x80"},         // higher code points in UTF-8
        {"\\u07FF", "\xDF\xBF"},
        {"\\u0800", "\xE0\xA0\x80"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\uFFFF", "\xEF\xBF\xBF"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},      // a surrogate pair
        {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
        {"\\ud83d", "\xEF\xBF\xBD"},                 // lone surrogates
        {"\\ud83dx", "\xEF\xBF\xBDx"},
        {"\\ud83d\\u0041", "\xEF\xBF\xBD" "A"},
        {"\\ude00\\ud83d", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\\ud83d\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"\x01\x7f\xc3\xa9\t", "\x01\x7f\xc3\xa9\t"},  // raw bytes taken as they stand
    };
    // parse_string already reports a failed parse, so this comparison only has to check the
    // decoded bytes.
    for (const Case& c : cases) EXPECT_EQ(parse_string(c.literal), c.bytes) << c.literal;
}

TEST(JsonParse, AnyByteStringSurvivesWriteThenParse) {
    // A fixed seed makes the random texts the same on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<std::string> texts;
    std::string all;
    // Bytes 1 to 255 only: names and values pass through c_str() and JsValue_ObjAddStr as C
    // strings, so a NUL would end them early.
    for (int b = 1; b < 256; b++) all += char(b);
    texts.push_back(all);
    texts.push_back("");
    // Text that looks like an escape, with a quote and a backslash, checks that the writer escapes
    // the backslash, so the parser gives back the six characters instead of decoding "A".
    texts.push_back("\\u0041\"\\");
    for (int i = 0; i < 200; i++) {
        std::string t;
        size_t n = rng() % 40;
        // 1 + rng() % 255 ranges over 1 to 255, keeping NUL out for the same reason as above;
        // lengths run from 0 to 39.
        for (size_t k = 0; k < n; k++) t += char(1 + rng() % 255);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        JsPtr obj(JsValue_NewObject());
        // The same text serves as both name and value, so both the name path and the value path of
        // writer and parser are covered.
        JsValue_ObjAddStr(obj.get(), t.c_str(), t.c_str());
        // Indent 0 and indent 2, with tight off, give two different layouts that must both parse
        // back.
        for (int indent : {0, 2}) {
            std::string error;
            JsPtr back = js_parse(js_pretty(obj.get(), indent, 0, false), &error);
            ASSERT_TRUE(back) << error;
            ASSERT_EQ(back->count, 1u);
            // The name is checked directly and again through a lookup, so a mangled name that
            // still matches itself cannot pass unnoticed.
            EXPECT_EQ(std::string(back->value.members[0]->name), t);
            const char* s = nullptr;
            ASSERT_TRUE(JsValue_ObjGetStr(back.get(), t.c_str(), &s));
            EXPECT_EQ(std::string(s), t);
        }
    }
}

TEST(JsonParse, NestingIsLimited) {
    // JS_MAX_DEPTH is the limit the error text below names as 512.
    const u32 limit = JS_MAX_DEPTH;
    std::string ok = std::string(limit, '[') + std::string(limit, ']');
    std::string error;
    JsPtr v = js_parse(ok, &error);
    ASSERT_TRUE(v) << error;
    // The innermost "[  ]" is 4 characters, and each enclosing level adds "[ " and " ]", another
    // 4. With 2 levels, "[ [  ] ]" is 8, so limit levels give 4 * limit.
    EXPECT_EQ(js_compact(v.get()).size(), 4 * size_t(limit));

    std::string deeper = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    EXPECT_FALSE(js_parse(deeper, &error));
    EXPECT_EQ(error, "Error: arrays and objects nested deeper than 512 levels");

    // A million levels fail cleanly, with a short error text.
    EXPECT_FALSE(js_parse(std::string(1000000, '['), &error));
    EXPECT_EQ(error, "Error: arrays and objects nested deeper than 512 levels");

    std::string objects;
    // Each level is a member value of the level above. When the depth limit is hit, each enclosing
    // object adds its own "failed to set 'k'" line.
    for (int i = 0; i < 1000000; i++) objects += "{\"k\":";
    EXPECT_FALSE(js_parse(objects, &error));
    // rfind(..., 0) == 0 means the text starts with the depth error, so it comes before the member
    // lines.
    EXPECT_EQ(error.rfind("Error: arrays and objects nested deeper than 512 levels\n", 0), 0u);
    // The text stays under 512 lines of fewer than 400 bytes each, bounded by the nesting limit
    // rather than by the million levels of input.
    EXPECT_LT(error.size(), 512u * 400);
    // Objects count towards the same limit as arrays.
    std::string mixed;
    // Each "{\"k\":[" is two levels, so limit / 2 repeats reach the limit exactly, and the extra
    // "[" below goes one past it.
    for (u32 i = 0; i < limit / 2; i++) mixed += "{\"k\":[";
    mixed += "1";
    for (u32 i = 0; i < limit / 2; i++) mixed += "]}";
    EXPECT_TRUE(js_parse(mixed, &error)) << error;
    EXPECT_FALSE(js_parse("[" + mixed + "]", &error));
}

TEST(JsonParse, RepeatedNamesInLongObjectsReplaceInPlace) {
    // Long enough that names are looked up through an index while parsing.
    std::string text = "{";
    // Forty members k0 to k39 come first; then k5, k39 and k0 repeat, and "new" appears twice.
    for (int i = 0; i < 40; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":99,\"k39\":[1],\"new\":1,\"k0\":-1,\"new\":2}";
    JsPtr v = js_parse(text);
    ASSERT_TRUE(v);
    // 40 originals plus one "new": every repeat replaced a member instead of adding one.
    ASSERT_EQ(v->count, 41u);
    // k0 keeps index 0 but holds its last value, -1.
    EXPECT_STREQ(v->value.members[0]->name, "k0");
    EXPECT_EQ(v->value.members[0]->value->value.integer, -1);
    EXPECT_STREQ(v->value.members[5]->name, "k5");
    EXPECT_EQ(v->value.members[5]->value->value.integer, 99);
    EXPECT_STREQ(v->value.members[39]->name, "k39");
    EXPECT_EQ(v->value.members[39]->value->type, JS_ARRAY);
    EXPECT_STREQ(v->value.members[40]->name, "new");
    EXPECT_EQ(v->value.members[40]->value->value.integer, 2);
    // A member that was never repeated keeps its first value.
    EXPECT_EQ(v->value.members[17]->value->value.integer, 17);
}

TEST(JsonParse, NullTextIsEmptyInput) {
    UTString error;
    // A null text is treated as empty input and gives the same error as "".
    EXPECT_EQ(JsParse(nullptr, &error), nullptr);
    EXPECT_STREQ(error.c_str(), "Error: unexpected end of input, expected a value");
}

}  // namespace
