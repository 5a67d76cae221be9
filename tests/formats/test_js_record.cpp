// Record serialisation tables: every field kind both ways, nested arrays of
// records, truncation, absent and mistyped members, required members, and
// the fatal table errors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/json/js_record.h"
#include "formats/test_json_helpers.h"

namespace {

// Collects the warnings issued while it lives.
class WarningCapture {
public:
    // Saves whatever hook is installed and routes every message through capture; s_lines is a
    // single static pointer, so only the most recently constructed capture receives lines, and the
    // tests keep one alive per scope.
    WarningCapture() : m_saved(gen_message_hook) {
        s_lines = &m_lines;
        gen_message_hook = capture;
    }
    // Puts the saved hook back and clears s_lines, so a message arriving after this point is
    // formatted by capture and then dropped rather than written into a destroyed vector.
    ~WarningCapture() {
        gen_message_hook = m_saved;
        s_lines = nullptr;
    }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    // Every message is formatted into a fixed 512-byte buffer, but only GEN_MSG_WARNING messages
    // are kept; other codes are dropped here and are not passed on to the saved hook.
    static void capture(u32 code, const char* format, va_list args) {
        char text[512];
        gen_vsnprintf(text, sizeof text, format, args);
        if (s_lines != nullptr && code == GEN_MSG_WARNING) s_lines->push_back(text);
    }
    static inline std::vector<std::string>* s_lines = nullptr;
    gen_message_fn_t m_saved;
    std::vector<std::string> m_lines;
};

// Element record for the nested arrays: in kInnerTable, number is required and label is an
// optional string that deserialisation gives its own allocation.
struct Inner {
    i32 number;
    char* label;
};

// Each array pointer is followed by its u32 count; an array descriptor names both offsets, and the
// tests below check that the pointer and the count change together.
struct Record {
    u8 flag;
    i8 small;
    u8 byte;
    i16 shorty;
    u16 ushort;
    i32 word;
    u32 uword;
    i64 big;
    u64 ubig;
    char* text;
    Inner* inners;
    u32 inner_count;
    u8* bools;
    u32 bool_count;
    u64* values;
    u32 value_count;
    char** names;
    u32 name_count;
};

// Descriptor slots as used throughout: kind, field offset, member name, count offset, element
// size, nested table, element kind for plain arrays, and required flag (the last 1 here makes
// number required).
constexpr JsonFieldDescriptor kInnerFields[] = {
    {JSON_FIELD_I32, offsetof(Inner, number), "number", 0, 0, nullptr, 0, 1},
    {JSON_FIELD_STRING, offsetof(Inner, label), "label", 0, 0, nullptr, 0, 0},
};
// Table slots are field count, field array, and an element allocator; the allocator is null here,
// and a later test shows what a non-null one is called with.
constexpr JsonRecordTable kInnerTable = {2, kInnerFields, nullptr};

// Table order is the member order of the serialised output, and the test for counts without arrays
// picks entries by index: 10 inners, 11 bools, 12 values, 13 names. Dotted names such as
// "s.shorty" are written as plain member names, as kFullText shows.
constexpr JsonFieldDescriptor kRecordFields[] = {
    {JSON_FIELD_BOOL, offsetof(Record, flag), "flag", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_I8, offsetof(Record, small), "small", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_U8, offsetof(Record, byte), "byte", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_I16, offsetof(Record, shorty), "s.shorty", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_U16, offsetof(Record, ushort), "s.ushort", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_I32, offsetof(Record, word), "word", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_U32, offsetof(Record, uword), "uword", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_I64, offsetof(Record, big), "big", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_U64, offsetof(Record, ubig), "ubig", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_STRING, offsetof(Record, text), "text", 0, 0, nullptr, 0, 0},
    {JSON_FIELD_ARRAY, offsetof(Record, inners), "inners", offsetof(Record, inner_count),
     sizeof(Inner), &kInnerTable, 0, 0},
    {JSON_FIELD_ARRAY, offsetof(Record, bools), "bools", offsetof(Record, bool_count), 1, nullptr,
     JSON_FIELD_BOOL, 0},
    {JSON_FIELD_ARRAY, offsetof(Record, values), "values", offsetof(Record, value_count), 8,
     nullptr, JSON_FIELD_U64, 0},
    {JSON_FIELD_ARRAY, offsetof(Record, names), "names", offsetof(Record, name_count),
     sizeof(char*), nullptr, JSON_FIELD_STRING, 0},
};
// Derived from the array itself, giving 14 fields, so adding an entry cannot leave the count
// stale.
constexpr JsonRecordTable kRecordTable = {sizeof kRecordFields / sizeof kRecordFields[0],
                                          kRecordFields, nullptr};

// Releases what deserialisation allocated into r.
void free_record(Record* r) {
    // Labels and names are freed before the arrays that hold them, because they can only be
    // reached through those arrays; the null checks let this run on a record whose arrays were
    // never filled.
    for (u32 i = 0; r->inners != nullptr && i < r->inner_count; i++) gen_free(r->inners[i].label);
    for (u32 i = 0; r->names != nullptr && i < r->name_count; i++) gen_free(r->names[i]);
    gen_free(r->text);
    gen_free(r->inners);
    gen_free(r->bools);
    gen_free(r->values);
    gen_free(r->names);
    *r = Record{};
}

// A parse failure is reported with the parser's error text but does not stop the test; callers
// then assert on what they do with the result.
JsPtr parse(const std::string& text) {
    std::string error;
    JsPtr v = js_parse(text, &error);
    EXPECT_TRUE(v) << error;
    return v;
}

// Shared by the serialising test as the expected output and by the deserialising test as its
// input, so a round trip must reproduce it byte for byte. Note that the u64 array element u64(-2)
// appears as -2, while the scalar ubig of all ones appears unsigned as 18446744073709551615.
constexpr const char* kFullText =
    "{ \"flag\" : true, \"small\" : -5, \"byte\" : 200, \"s.shorty\" : -300, "
    "\"s.ushort\" : 65000, \"word\" : -70000, \"uword\" : 4000000000, "
    "\"big\" : -9000000000, \"ubig\" : 18446744073709551615, \"text\" : \"hello\", "
    "\"inners\" : [ { \"number\" : 1, \"label\" : \"one\" }, { \"number\" : 2, \"label\" : null } ], "
    "\"bools\" : [ true, false, true ], \"values\" : [ 1, -2, 9223372036854775807 ], "
    "\"names\" : [ \"a\", \"b c\" ] }";

TEST(JsonRecord, SerializeWritesEveryKindInTableOrder) {
    // The const_casts only let string literals sit in the non-const char* fields while
    // serialising; nothing in this test frees them, and the null label must come out as JSON null.
    Inner inners[2] = {{1, const_cast<char*>("one")}, {2, nullptr}};
    u8 bools[3] = {1, 0, 1};
    u64 values[3] = {1, u64(-2), 0x7FFFFFFFFFFFFFFFull};
    const char* names[2] = {"a", "b c"};
    Record r{};
    r.flag = 1;
    r.small = -5;
    r.byte = 200;
    r.shorty = -300;
    r.ushort = 65000;
    r.word = -70000;
    r.uword = 4000000000u;
    r.big = -9000000000ll;
    r.ubig = ~0ull;
    r.text = const_cast<char*>("hello");
    r.inners = inners;
    r.inner_count = 2;
    r.bools = bools;
    r.bool_count = 3;
    r.values = values;
    r.value_count = 3;
    r.names = const_cast<char**>(names);
    r.name_count = 2;
    // JsPtr owns the returned value and frees it at the end of the test.
    JsPtr obj(json_serialize(&kRecordTable, &r));
    EXPECT_EQ(js_compact(obj.get()), kFullText);
}

// The JSON value lives only inside the inner block, so every string checked afterwards must be a
// copy owned by r.
TEST(JsonRecord, DeserializeFillsEveryKindWithOwnedCopies) {
    Record r{};
    {
        JsPtr obj = parse(kFullText);
        ASSERT_TRUE(json_deserialize(obj.get(), &kRecordTable, &r));
    }  // the JSON value is gone: everything in r must be the record's own
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.small, -5);
    EXPECT_EQ(r.byte, 200);
    EXPECT_EQ(r.shorty, -300);
    EXPECT_EQ(r.ushort, 65000);
    EXPECT_EQ(r.word, -70000);
    EXPECT_EQ(r.uword, 4000000000u);
    EXPECT_EQ(r.big, -9000000000ll);
    EXPECT_EQ(r.ubig, ~0ull);
    EXPECT_STREQ(r.text, "hello");
    ASSERT_EQ(r.inner_count, 2u);
    EXPECT_EQ(r.inners[0].number, 1);
    EXPECT_STREQ(r.inners[0].label, "one");
    EXPECT_EQ(r.inners[1].number, 2);
    // JSON null for an optional string reads back as a null pointer, not an empty string.
    EXPECT_EQ(r.inners[1].label, nullptr);
    ASSERT_EQ(r.bool_count, 3u);
    EXPECT_EQ(std::vector<u8>(r.bools, r.bools + 3), (std::vector<u8>{1, 0, 1}));
    ASSERT_EQ(r.value_count, 3u);
    EXPECT_EQ(std::vector<u64>(r.values, r.values + 3),
              (std::vector<u64>{1, u64(-2), 0x7FFFFFFFFFFFFFFFull}));
    ASSERT_EQ(r.name_count, 2u);
    EXPECT_STREQ(r.names[0], "a");
    EXPECT_STREQ(r.names[1], "b c");

    // And back to the same text.
    JsPtr again(json_serialize(&kRecordTable, &r));
    // Serialising the deserialised record must give back the exact input text, including -2 in the
    // u64 array.
    EXPECT_EQ(js_compact(again.get()), kFullText);
    // Frees the copies made by deserialisation and leaves r zeroed.
    free_record(&r);
}

// One field at offset 0 of a 64-bit cell; the bytes past the field's width
// must never be touched.
struct IntCase {
    u32 kind;
    u64 stored;      // the cell's content when serialising
    const char* written;  // the JSON text of the member then
    i64 read;        // the JSON integer read back ...
    u64 after_read;  // ... into a cell of all 0xAA
};

TEST(JsonRecord, IntegersKeepTheirFieldsWidthAndSignedness) {
    // Worked cases: an I8 cell holding 200 (0xC8) is written as -56; reading 300 into U8 keeps
    // only 0x2C (44); reading 70000 (0x11170) into U16 keeps 0x1170; reading -1 into U64 gives all
    // ones. The expected cells assume a little-endian host, where offset 0 holds the cell's low
    // bytes.
    const IntCase cases[] = {
        {JSON_FIELD_U8, 200, "200", 200, 0xAAAAAAAAAAAAAAC8ull},
        {JSON_FIELD_I8, 200, "-56", -56, 0xAAAAAAAAAAAAAAC8ull},
        {JSON_FIELD_U8, 0xFF2C, "44", 300, 0xAAAAAAAAAAAAAA2Cull},  // 300 stored as 44
        {JSON_FIELD_I16, 0xFFFE, "-2", -2, 0xAAAAAAAAAAAAFFFEull},
        {JSON_FIELD_U16, 0xFFFE, "65534", 70000, 0xAAAAAAAAAAAA1170ull},
        {JSON_FIELD_I32, 0xFFFFFFFF, "-1", -1, 0xAAAAAAAAFFFFFFFFull},
        {JSON_FIELD_U32, 0x1FFFFFFFF, "4294967295", 4294967295ll, 0xAAAAAAAAFFFFFFFFull},
        {JSON_FIELD_I64, 0x8000000000000000ull, "-9223372036854775808", INT64_MIN,
         0x8000000000000000ull},
        {JSON_FIELD_U64, ~0ull, "18446744073709551615", -1, ~0ull},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", written " + c.written);
        // Offset 0 and the required flag set, so a failed read would show up in the EXPECT_TRUE
        // below.
        const JsonFieldDescriptor field = {c.kind, 0, "v", 0, 0, nullptr, 0, 1};
        const JsonRecordTable table = {1, &field, nullptr};
        u64 cell = c.stored;
        JsPtr obj(json_serialize(&table, &cell));
        EXPECT_EQ(js_compact(obj.get()), std::string("{ \"v\" : ") + c.written + " }");
        // The input object is built with JsValue_ObjAddInt64 rather than parsed text, so values
        // outside the field's range, such as 300 or 70000, reach the reader as plain i64 integers.
        JsPtr in(JsValue_NewObject());
        JsValue_ObjAddInt64(in.get(), "v", c.read);
        // Filling the cell with 0xAA makes any write beyond the field's width visible in the upper
        // bytes.
        cell = 0xAAAAAAAAAAAAAAAAull;
        EXPECT_TRUE(json_deserialize(in.get(), &table, &cell));
        EXPECT_EQ(cell, c.after_read);
    }
}

TEST(JsonRecord, BooleanFieldsTakeOneByte) {
    const JsonFieldDescriptor field = {JSON_FIELD_BOOL, 0, "b", 0, 0, nullptr, 0, 1};
    const JsonRecordTable table = {1, &field, nullptr};
    u64 cell = 0x0100;  // only the low byte counts: false
    EXPECT_EQ(js_compact(JsPtr(json_serialize(&table, &cell)).get()), "{ \"b\" : false }");
    // Any nonzero low byte serialises as true.
    cell = 7;
    EXPECT_EQ(js_compact(JsPtr(json_serialize(&table, &cell)).get()), "{ \"b\" : true }");
    JsPtr in = parse("{ \"b\" : true }");
    // Reading true writes 1 into the low byte only; the other seven bytes keep their 0xAA.
    cell = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_TRUE(json_deserialize(in.get(), &table, &cell));
    EXPECT_EQ(cell, 0xAAAAAAAAAAAAAA01ull);
    // The integer 1 is not a boolean: the required field counts as missing, the call fails, and
    // the cell keeps its earlier value. The capture here only keeps the warning out of the output.
    JsPtr wrong = parse("{ \"b\" : 1 }");
    {
        WarningCapture warnings;
        EXPECT_FALSE(json_deserialize(wrong.get(), &table, &cell));
    }
    EXPECT_EQ(cell, 0xAAAAAAAAAAAAAA01ull);
}

TEST(JsonRecord, AbsentOrMistypedMembersLeaveFieldsAndOnlyRequiredOnesFail) {
    const JsonFieldDescriptor fields[] = {
        {JSON_FIELD_I32, offsetof(Inner, number), "number", 0, 0, nullptr, 0, 1},
        {JSON_FIELD_STRING, offsetof(Inner, label), "label", 0, 0, nullptr, 0, 0},
    };
    struct Case {
        const char* text;
        bool ok;
        i32 number;
        const char* label;
        std::vector<std::string> warnings;
    };
    // A writable buffer serves as the label's previous value, so the test can tell whether the
    // reader replaced the pointer; the pointer comparison below frees only labels that the reader
    // allocated.
    char kept[] = "kept";
    // The string "7" for an integer counts as missing, and the label is still read afterwards. A
    // mistyped optional label is left unchanged without a warning. A root that is an array rather
    // than an object reports the required number as missing and leaves both fields unchanged.
    const Case cases[] = {
        {"{ \"label\" : \"x\" }", false, 99, "x", {"json_deserialize: missing number"}},
        {"{ \"number\" : \"7\", \"label\" : \"x\" }", false, 99, "x", {"json_deserialize: missing number"}},
        {"{ \"number\" : true }", false, 99, "kept", {"json_deserialize: missing number"}},
        {"{ \"number\" : 7, \"label\" : 5 }", true, 7, "kept", {}},   // optional: silent
        {"{ \"number\" : 7, \"label\" : [] }", true, 7, "kept", {}},
        {"{ \"number\" : 7 }", true, 7, "kept", {}},
        {"[ 1, 2 ]", false, 99, "kept", {"json_deserialize: missing number"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonRecordTable table = {2, fields, nullptr};
        // Fresh values for each case, so an unchanged field reads back as 99 or "kept".
        Inner r{99, kept};
        JsPtr obj = parse(c.text);
        WarningCapture warnings;
        EXPECT_EQ(json_deserialize(obj.get(), &table, &r), c.ok);
        EXPECT_EQ(r.number, c.number);
        EXPECT_STREQ(r.label, c.label);
        EXPECT_EQ(warnings.lines(), c.warnings);
        if (r.label != kept) gen_free(r.label);
    }
}

// Each missing required member gets its own warning, in table order, and reading goes on past
// them. The optional "last" and the required "present" are found by name even though the JSON
// lists them in a different order.
TEST(JsonRecord, EveryRequiredMemberIsReportedAndTheRestStillRead) {
    const JsonFieldDescriptor fields[] = {
        {JSON_FIELD_I32, offsetof(Record, word), "first", 0, 0, nullptr, 0, 1},
        {JSON_FIELD_U32, offsetof(Record, uword), "present", 0, 0, nullptr, 0, 1},
        {JSON_FIELD_STRING, offsetof(Record, text), "second", 0, 0, nullptr, 0, 1},
        {JSON_FIELD_U8, offsetof(Record, byte), "last", 0, 0, nullptr, 0, 0},
    };
    const JsonRecordTable table = {4, fields, nullptr};
    JsPtr obj = parse("{ \"last\" : 3, \"present\" : 4 }");
    Record r{};
    WarningCapture warnings;
    EXPECT_FALSE(json_deserialize(obj.get(), &table, &r));
    EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"json_deserialize: missing first",
                                                          "json_deserialize: missing second"}));
    EXPECT_EQ(r.uword, 4u);
    EXPECT_EQ(r.byte, 3);
}

TEST(JsonRecord, NullTextsAndEmptyArraysBothWays) {
    // Serialising: a null text is null; a count of 0 is an empty array even
    // without a pointer.
    Record r{};
    // A zeroed Record has a null text and zero counts with null pointers.
    JsPtr obj(json_serialize(&kRecordTable, &r));
    JsValue* v = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(obj.get(), "text", &v));
    EXPECT_EQ(v->type, JS_NULL);
    for (const char* name : {"inners", "bools", "values", "names"}) {
        ASSERT_TRUE(JsValue_ObjGet(obj.get(), name, &v)) << name;
        EXPECT_TRUE(JsValue_IsArray(v)) << name;
        EXPECT_EQ(v->count, 0u) << name;
    }

    // Deserialising: JSON null clears the text, an empty array gives a zero
    // count and a null pointer.
    u8 old_bools[1] = {1};
    char old_text[] = "old";
    r.text = old_text;
    r.bools = old_bools;
    r.bool_count = 5;
    JsPtr in = parse("{ \"text\" : null, \"bools\" : [], \"names\" : [] }");
    // "inners" and "values" are absent, but kRecordTable marks them optional, so the call still
    // succeeds.
    EXPECT_TRUE(json_deserialize(in.get(), &kRecordTable, &r));
    EXPECT_EQ(r.text, nullptr);
    EXPECT_EQ(r.bools, nullptr);
    EXPECT_EQ(r.bool_count, 0u);
    EXPECT_EQ(r.names, nullptr);
    EXPECT_EQ(r.name_count, 0u);
}

// Both array members are required. An object, a string, or null in place of an array each count as
// missing: there are two warnings, and the pointer and count are left as they were. Unlike a text
// field, null does not clear an array.
TEST(JsonRecord, ArrayMemberThatIsNotAnArrayLeavesCountAndPointer) {
    const JsonFieldDescriptor fields[] = {
        {JSON_FIELD_ARRAY, offsetof(Record, values), "values", offsetof(Record, value_count), 8,
         nullptr, JSON_FIELD_U64, 1},
        {JSON_FIELD_ARRAY, offsetof(Record, inners), "inners", offsetof(Record, inner_count),
         sizeof(Inner), &kInnerTable, 0, 1},
    };
    const JsonRecordTable table = {2, fields, nullptr};
    for (const char* text : {"{ \"values\" : { \"a\" : 1 }, \"inners\" : { \"number\" : 1 } }",
                             "{ \"values\" : \"abc\", \"inners\" : 3 }",
                             "{ \"values\" : null, \"inners\" : null }"}) {
        SCOPED_TRACE(text);
        u64 values[1] = {5};
        Inner inners[1] = {{6, nullptr}};
        Record r{};
        r.values = values;
        r.value_count = 1;
        r.inners = inners;
        r.inner_count = 1;
        JsPtr obj = parse(text);
        WarningCapture warnings;
        EXPECT_FALSE(json_deserialize(obj.get(), &table, &r));
        EXPECT_EQ(warnings.lines().size(), 2u);
        EXPECT_EQ(r.values, values);
        EXPECT_EQ(r.value_count, 1u);
        EXPECT_EQ(r.inners, inners);
        EXPECT_EQ(r.inner_count, 1u);
    }
}

// Every field except bools is required, so only the bad boolean element goes unreported.
TEST(JsonRecord, BadElementFailsTheArrayButKeepsWhatWasRead) {
    const JsonFieldDescriptor fields[] = {
        {JSON_FIELD_ARRAY, offsetof(Record, inners), "inners", offsetof(Record, inner_count),
         sizeof(Inner), &kInnerTable, 0, 1},
        {JSON_FIELD_ARRAY, offsetof(Record, names), "names", offsetof(Record, name_count),
         sizeof(char*), nullptr, JSON_FIELD_STRING, 1},
        {JSON_FIELD_ARRAY, offsetof(Record, bools), "bools", offsetof(Record, bool_count), 1,
         nullptr, JSON_FIELD_BOOL, 0},
        {JSON_FIELD_U8, offsetof(Record, byte), "after", 0, 0, nullptr, 0, 1},
    };
    const JsonRecordTable table = {4, fields, nullptr};
    Record r{};
    std::vector<std::string> lines;
    {
        // The second record lacks its required number; the third name is not
        // a text; the second boolean is an integer.
        JsPtr obj = parse(
            "{ \"inners\" : [ { \"number\" : 1, \"label\" : \"a\" }, { \"label\" : \"b\" }, "
            "{ \"number\" : 3 } ], \"names\" : [ \"x\", \"y\", 3, \"z\" ], "
            "\"bools\" : [ true, 1 ], \"after\" : 9 }");
        WarningCapture warnings;
        EXPECT_FALSE(json_deserialize(obj.get(), &table, &r));
        lines = warnings.lines();
    }  // the JSON value is gone: the texts read so far must be the record's own
    // Order of reporting: the nested record's missing number comes first, then its array fails as
    // a whole ("missing inners"), then the names array fails because of its integer element.
    EXPECT_EQ(lines, (std::vector<std::string>{"json_deserialize: missing number",
                                               "json_deserialize: missing inners",
                                               "json_deserialize: missing names"}));
    // The count stays at the JSON array's length even though reading stopped early; inners[1]
    // keeps the label that was read before its missing number was found.
    ASSERT_EQ(r.inner_count, 3u);
    EXPECT_EQ(r.inners[0].number, 1);
    EXPECT_STREQ(r.inners[0].label, "a");
    EXPECT_STREQ(r.inners[1].label, "b");
    EXPECT_EQ(r.inners[2].number, 0);  // not reached: zeroed
    EXPECT_EQ(r.inners[2].label, nullptr);
    // The integer at index 2 leaves a null entry, and "z" after it is never read, so it is also
    // null.
    ASSERT_EQ(r.name_count, 4u);
    EXPECT_STREQ(r.names[0], "x");
    EXPECT_STREQ(r.names[1], "y");
    EXPECT_EQ(r.names[2], nullptr);
    EXPECT_EQ(r.names[3], nullptr);
    // The optional bools array keeps its count of 2 and its first element, and "after", which
    // follows the failures, is still read as 9.
    ASSERT_EQ(r.bool_count, 2u);
    EXPECT_EQ(r.bools[0], 1);
    EXPECT_EQ(r.byte, 9);
    // The entries that were never reached are null, so free_record can release everything that was
    // read.
    free_record(&r);
}

TEST(JsonRecord, ElementAllocatorMakesRecordArraysAndNestsToAnyDepth) {
    struct Leaf {
        u64 id;
    };
    struct Branch {
        Leaf* leaves;
        u32 leaf_count;
    };
    // These are function-local statics because the allocator lambda has no capture list (it must
    // convert to a plain function pointer), so it can only reach state with static storage; they
    // are reset at the start of each run.
    static int calls;
    static std::vector<i32> sizes;
    calls = 0;
    sizes.clear();
    static const JsonFieldDescriptor leaf_fields[] = {
        {JSON_FIELD_U64, offsetof(Leaf, id), "id", 0, 0, nullptr, 0, 1},
    };
    // The allocator receives the element count and returns a zeroed block of that many Leaf
    // records.
    static const JsonRecordTable leaf_table = {1, leaf_fields, [](i32 n) -> void* {
                                                   calls++;
                                                   sizes.push_back(n);
                                                   return gen_calloc_checked(u64(n), sizeof(Leaf));
                                               }};
    static const JsonFieldDescriptor branch_fields[] = {
        {JSON_FIELD_ARRAY, offsetof(Branch, leaves), "leaves", offsetof(Branch, leaf_count),
         sizeof(Leaf), &leaf_table, 0, 1},
    };
    static const JsonRecordTable branch_table = {1, branch_fields, nullptr};
    // Reuses the Record::inners pointer and inner_count to hold a Branch array; the element size
    // sizeof(Branch) sets the block layout, and the reinterpret_cast below reads it back as
    // Branch.
    const JsonFieldDescriptor root_fields[] = {
        {JSON_FIELD_ARRAY, offsetof(Record, inners), "branches", offsetof(Record, inner_count),
         sizeof(Branch), &branch_table, 0, 1},
    };
    const JsonRecordTable root_table = {1, root_fields, nullptr};

    // Two spaces between the brackets is js_compact's form for an empty array, so the text can be
    // compared after serialising again.
    const std::string text =
        "{ \"branches\" : [ { \"leaves\" : [ { \"id\" : 1 }, { \"id\" : 2 } ] }, "
        "{ \"leaves\" : [  ] }, { \"leaves\" : [ { \"id\" : 3 } ] } ] }";
    JsPtr obj = parse(text);
    Record r{};
    ASSERT_TRUE(json_deserialize(obj.get(), &root_table, &r));
    // The allocator runs only for the two non-empty leaf arrays, with sizes 2 and 1; the empty
    // array leaves leaves null.
    EXPECT_EQ(calls, 2);  // not for the empty array
    EXPECT_EQ(sizes, (std::vector<i32>{2, 1}));
    ASSERT_EQ(r.inner_count, 3u);
    Branch* branches = reinterpret_cast<Branch*>(r.inners);
    EXPECT_EQ(branches[0].leaf_count, 2u);
    EXPECT_EQ(branches[0].leaves[1].id, 2u);
    EXPECT_EQ(branches[1].leaves, nullptr);
    EXPECT_EQ(branches[2].leaves[0].id, 3u);

    JsPtr again(json_serialize(&root_table, &r));
    EXPECT_EQ(js_compact(again.get()), text);
    // Each leaf array is freed before the branch array that holds its pointer; the middle entry is
    // null.
    for (u32 i = 0; i < 3; i++) gen_free(branches[i].leaves);
    gen_free(branches);
}

// The allocator always returns null, so the element block cannot be obtained.
TEST(JsonRecord, AllocatorWithoutMemoryLeavesNoDanglingCount) {
    static const JsonRecordTable inner_table = {2, kInnerFields,
                                                [](i32) -> void* { return nullptr; }};
    const JsonFieldDescriptor field = {JSON_FIELD_ARRAY, offsetof(Record, inners), "inners",
                                       offsetof(Record, inner_count), sizeof(Inner), &inner_table,
                                       0, 1};
    const JsonRecordTable table = {1, &field, nullptr};
    JsPtr obj = parse("{ \"inners\" : [ { \"number\" : 1 } ] }");
    Record r{};
    WarningCapture warnings;
    // The failure must leave no count without a block: the pointer stays null and the count stays
    // 0.
    EXPECT_FALSE(json_deserialize(obj.get(), &table, &r));
    EXPECT_EQ(r.inners, nullptr);
    EXPECT_EQ(r.inner_count, 0u);
}

// Element sizes 0 and 1 are given for u64 and string arrays. The reads below show each element
// stored at eight bytes and at pointer size, so all three values and both names come back intact.
TEST(JsonRecord, PlainArraysAreStoredAtTheirNaturalSize) {
    // A table that gives no (or too small an) element size must not make the
    // readers write past the block they fill.
    const JsonFieldDescriptor fields[] = {
        {JSON_FIELD_ARRAY, offsetof(Record, values), "values", offsetof(Record, value_count), 0,
         nullptr, JSON_FIELD_U64, 1},
        {JSON_FIELD_ARRAY, offsetof(Record, names), "names", offsetof(Record, name_count), 1,
         nullptr, JSON_FIELD_STRING, 1},
    };
    const JsonRecordTable table = {2, fields, nullptr};
    JsPtr obj = parse("{ \"values\" : [ 10, 20, 30 ], \"names\" : [ \"p\", \"q\" ] }");
    Record r{};
    ASSERT_TRUE(json_deserialize(obj.get(), &table, &r));
    EXPECT_EQ(std::vector<u64>(r.values, r.values + 3), (std::vector<u64>{10, 20, 30}));
    EXPECT_STREQ(r.names[1], "q");
    free_record(&r);
}

TEST(JsonRecord, CountWithoutArrayIsWarnedAndWrittenEmpty) {
    struct Case {
        u32 field;  // index into kRecordFields
        std::string warning;
    };
    // Plain arrays report the JsValue_ArrAdd call that failed, and the record array reports its
    // count and member name instead.
    const Case cases[] = {
        {11, "JsValue_ArrAddBools failed in json_serialize"},
        {12, "JsValue_ArrAddInt64s failed in json_serialize"},
        {13, "JsValue_ArrAddStrs failed in json_serialize"},
        {10, "json_serialize: no array for the 4 elements of inners"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        const JsonRecordTable table = {1, &kRecordFields[c.field], nullptr};
        Record r{};
        // Every count is 4 while every pointer is null; only the field in the one-entry table is
        // looked at.
        r.inner_count = r.bool_count = r.value_count = r.name_count = 4;
        WarningCapture warnings;
        JsPtr obj(json_serialize(&table, &r));
        // Even with the warning, the member is written as an empty array rather than left out.
        EXPECT_EQ(js_compact(obj.get()), std::string("{ \"") + kRecordFields[c.field].name + "\" : [  ] }");
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{c.warning});
    }
    // A record count above the signed 32-bit range writes no elements.
    Inner one{1, nullptr};
    Record r{};
    r.inners = &one;
    // 0x80000000 is 2147483648, one past INT32_MAX. Even with a valid pointer no elements are
    // written, and any warning goes to whatever hook is installed, because nothing captures it
    // here.
    r.inner_count = 0x80000000u;
    const JsonRecordTable table = {1, &kRecordFields[10], nullptr};
    JsPtr obj(json_serialize(&table, &r));
    EXPECT_EQ(js_compact(obj.get()), "{ \"inners\" : [  ] }");
}

// Table errors end the process with exit code 1.
TEST(JsonRecordDeathTest, UnknownKindsAreFatal) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // instead of a forked copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Record r{};
    JsPtr obj = parse("{ \"f\" : [ 1 ] }");
    struct Case {
        JsonFieldDescriptor field;
        bool serialize;
        const char* message;
    };
    // The value 11 is given as a member kind that both functions are expected to reject. An I32
    // element kind is rejected in both directions. A record array with element size 0 is fatal on
    // reading, unlike the plain arrays above, where the size is replaced.
    const Case cases[] = {
        {{11, 0, "f", 0, 0, nullptr, 0, 0}, true, "Unrecognized member type in json_serialize"},
        {{11, 0, "f", 0, 0, nullptr, 0, 0}, false, "Unrecognized member type in json_deserialize"},
        // Whatever the count, even 0.
        {{JSON_FIELD_ARRAY, offsetof(Record, values), "f", offsetof(Record, value_count), 4, nullptr,
          JSON_FIELD_I32, 0},
         true, "Unsupported array_element_type in json_serialize"},
        {{JSON_FIELD_ARRAY, offsetof(Record, values), "f", offsetof(Record, value_count), 4, nullptr,
          JSON_FIELD_I32, 0},
         false, "Unsupported array_element_type in json_deserialize"},
        {{JSON_FIELD_ARRAY, offsetof(Record, values), "f", offsetof(Record, value_count), 0,
          &kInnerTable, 0, 0},
         false, "Invalid element_size in json_deserialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const JsonRecordTable table = {1, &c.field, nullptr};
        // The serialised result is freed inside the death statement, in case the call returns
        // instead of exiting.
        if (c.serialize) {
            EXPECT_EXIT(JsValue_Free(json_serialize(&table, &r)), ::testing::ExitedWithCode(1),
                        c.message);
        } else {
            EXPECT_EXIT(json_deserialize(obj.get(), &table, &r), ::testing::ExitedWithCode(1),
                        c.message);
        }
    }
}

// Every array json_serialize writes is read back: i64 elements (kind 7),
// negative ones included, once ended the process when read.
TEST(JsRecordArrays, SixtyFourBitElementsOfBothKindsRoundTrip) {
    // Two arrays with their counts, one of signed and one of unsigned 64-bit elements.
    struct Signed {
        i64* values;
        u32 count;
        u64* unsigned_values;
        u32 unsigned_count;
    };
    // Each entry describes one pointer member of Signed and its count member, with the element
    // size and element kind given explicitly.
    static const JsonFieldDescriptor kFields[] = {
        JSON_RECORD_ARRAY(Signed, values, count, "values", sizeof(i64), nullptr, JSON_FIELD_I64),
        JSON_RECORD_ARRAY(Signed, unsigned_values, unsigned_count, "unsigned", sizeof(u64), nullptr,
                          JSON_FIELD_U64),
    };
    static const JsonRecordTable kTable = {2, kFields, nullptr};
    // The extremes of both types. The u64 array must bring back ~0ull even though u64 array
    // elements are written as signed integers, as the -2 in kFullText shows.
    i64 values[] = {INT64_MIN, -1, 0, 7, INT64_MAX};
    u64 unsigned_values[] = {0, ~0ull};
    Signed in = {values, 5, unsigned_values, 2};
    // Kept as a raw pointer and freed by hand at the end, after both arrays the reader allocated.
    JsValue* obj = json_serialize(&kTable, &in);
    ASSERT_NE(obj, nullptr);
    Signed out = {};
    EXPECT_TRUE(json_deserialize(obj, &kTable, &out));
    ASSERT_EQ(out.count, 5u);
    EXPECT_EQ(std::vector<i64>(out.values, out.values + 5), std::vector<i64>(values, values + 5));
    ASSERT_EQ(out.unsigned_count, 2u);
    EXPECT_EQ(out.unsigned_values[1], ~0ull);
    gen_free(out.values);
    gen_free(out.unsigned_values);
    JsValue_Free(obj);
}

}  // namespace
