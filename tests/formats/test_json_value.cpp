// JSON value model: construction, slot growth, array and object accessors.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "formats/json/js_audit.h"
#include "formats/test_json_helpers.h"

namespace {

// Names of the members of obj, in order.
std::vector<std::string> names(const JsValue* obj) {
    std::vector<std::string> out;
    // Reads the members array directly, so repeated names are listed as many times as they occur.
    for (u32 i = 0; i < obj->count; i++) out.push_back(obj->value.members[i]->name);
    return out;
}

TEST(JsonValue, ConstructorsKeepWhatTheyAreGiven) {
    JsPtr b(JsValue_NewBool(7));
    EXPECT_EQ(b->type, JS_BOOL);
    // The constructor stores the argument as given; a Boolean is not forced to 0 or 1 here.
    EXPECT_EQ(b->value.boolean, 7u);  // not normalised
    JsPtr s(JsValue_NewString(nullptr));
    EXPECT_EQ(s->type, JS_STRING);
    // A null text is accepted and stored as a null pointer.
    EXPECT_EQ(s->value.string, nullptr);
    char text[] = "abc";
    JsPtr copy(JsValue_NewString(text));
    // A different pointer, and a later change to the source that does not show, mean the text is
    // copied.
    EXPECT_NE(copy->value.string, text);
    text[0] = 'X';
    EXPECT_STREQ(copy->value.string, "abc");
    EXPECT_TRUE(JsValue_IsArray(JsPtr(JsValue_NewArray()).get()));
    EXPECT_FALSE(JsValue_IsArray(JsPtr(JsValue_NewObject()).get()));
    // JsValue_IsArray accepts null and gives false.
    EXPECT_FALSE(JsValue_IsArray(nullptr));
    // JsValue_Free accepts null.
    JsValue_Free(nullptr);
}

TEST(JsonValue, SlotArraysDoubleFromFourAndNeverShrink) {
    JsPtr arr(JsValue_NewArray());
    // A new array starts with four slots before anything is added.
    EXPECT_EQ(arr->capacity, 4u);
    std::vector<u32> capacities;
    for (i64 i = 0; i < 17; i++) {
        ASSERT_TRUE(JsValue_ArrAdd(arr.get(), JsValue_NewInt64(i)));
        capacities.push_back(arr->capacity);
    }
    // capacities[i] is taken after i + 1 adds. Four elements fit in 4 slots, the fifth doubles
    // them to 8, the ninth to 16 and the seventeenth to 32.
    EXPECT_EQ(capacities[3], 4u);
    EXPECT_EQ(capacities[4], 8u);
    EXPECT_EQ(capacities[8], 16u);
    EXPECT_EQ(capacities[16], 32u);
    for (u32 i = 0; i < 17; i++) EXPECT_EQ(arr->value.elements[i]->value.integer, i64(i));

    JsPtr obj(JsValue_NewObject());
    for (int i = 0; i < 9; i++) JsValue_ObjAddInt32(obj.get(), std::to_string(i).c_str(), i);
    // An object grows the same way: nine members take 4, then 8, then 16 slots.
    EXPECT_EQ(obj->capacity, 16u);
    for (int i = 0; i < 9; i++) EXPECT_TRUE(JsValue_ObjRemove(obj.get(), std::to_string(i).c_str(), nullptr));
    EXPECT_EQ(obj->count, 0u);
    // Removing every member leaves the capacity at 16, so slots are never given back.
    EXPECT_EQ(obj->capacity, 16u);
}

TEST(JsonValue, ArrayAddersAndGettersConvertEachWidth) {
    JsPtr arr(JsValue_NewArray());
    const i8 i8s[] = {-1, 127};
    const u8 u8s[] = {255, 0};
    const i16 i16s[] = {-32768};
    const i32 i32s[] = {INT_MIN};
    const u32 u32s[] = {0xFFFFFFFFu};
    const i64 i64s[] = {LLONG_MIN};
    const u64 u64s[] = {ULLONG_MAX};
    ASSERT_TRUE(JsValue_ArrAddInt8s(arr.get(), i8s, 2));
    ASSERT_TRUE(JsValue_ArrAddUint8s(arr.get(), u8s, 2));
    ASSERT_TRUE(JsValue_ArrAddInt16s(arr.get(), i16s, 1));
    ASSERT_TRUE(JsValue_ArrAddInt32s(arr.get(), i32s, 1));
    ASSERT_TRUE(JsValue_ArrAddUint32s(arr.get(), u32s, 1));
    ASSERT_TRUE(JsValue_ArrAddInt64s(arr.get(), i64s, 1));
    ASSERT_TRUE(JsValue_ArrAddUint64s(arr.get(), u64s, 1));
    // Every width is widened on the way in, and unsigned values are written without a sign.
    EXPECT_EQ(js_compact(arr.get()),
              "[ -1, 127, 255, 0, -32768, -2147483648, 4294967295, -9223372036854775808, 18446744073709551615 ]");

    i64 all[9];
    // Positions 0 to 8 hold -1, 127, 255, 0, -32768, INT_MIN, 4294967295, LLONG_MIN and
    // ULLONG_MAX; the narrower reads below index into this order.
    ASSERT_TRUE(JsValue_ArrGetInt64s(arr.get(), 0, all, 9));
    EXPECT_EQ(all[6], 4294967295);
    u64 u[1];
    ASSERT_TRUE(JsValue_ArrGetUint64s(arr.get(), 8, u, 1));
    EXPECT_EQ(u[0], ULLONG_MAX);
    // Narrower readers keep the low bits without a range check.
    u8 low8[2];
    // Position 0 is -1, whose low 8 bits 0xFF read as 255; position 1 is 127.
    ASSERT_TRUE(JsValue_ArrGetUint8s(arr.get(), 0, low8, 2));
    EXPECT_EQ(low8[0], 255);
    i8 s8[1];
    // Position 2 is 255, and 0xFF read as i8 is -1.
    ASSERT_TRUE(JsValue_ArrGetInt8s(arr.get(), 2, s8, 1));
    EXPECT_EQ(s8[0], -1);
    i16 s16[1];
    // Position 6 is 0xFFFFFFFF; its low 16 bits 0xFFFF read as i16 are -1.
    ASSERT_TRUE(JsValue_ArrGetInt16s(arr.get(), 6, s16, 1));
    EXPECT_EQ(s16[0], -1);
    i32 s32[2];
    // Position 5, INT_MIN, fits in i32; position 6 gives -1 as above.
    ASSERT_TRUE(JsValue_ArrGetInt32s(arr.get(), 5, s32, 2));
    EXPECT_EQ(s32[0], INT_MIN);
    EXPECT_EQ(s32[1], -1);
    u32 u32out[1];
    // Position 7 is LLONG_MIN, bits 0x8000000000000000, whose low 32 bits are all zero.
    ASSERT_TRUE(JsValue_ArrGetUint32s(arr.get(), 7, u32out, 1));
    EXPECT_EQ(u32out[0], 0u);

    JsPtr mixed(JsValue_NewArray());
    const u8 bools[] = {0, 2};
    const char* strs[] = {"x", nullptr};
    ASSERT_TRUE(JsValue_ArrAddBools(mixed.get(), bools, 2));
    ASSERT_TRUE(JsValue_ArrAddStrs(mixed.get(), strs, 2));
    // The Boolean 2 is written as true, and a null text as "(null)".
    EXPECT_EQ(js_compact(mixed.get()), "[ false, true, \"x\", \"(null)\" ]");
    u8 b[2] = {9, 9};
    // Starting from 9 shows both slots are written; the stored 2 reads back as 1.
    ASSERT_TRUE(JsValue_ArrGetBools(mixed.get(), 0, b, 2));
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
    const char* s[2] = {"?", "?"};
    ASSERT_TRUE(JsValue_ArrGetStrs(mixed.get(), 2, s, 2));
    // The getter hands out the element's own buffer rather than a copy, so the pointer lasts only
    // as long as the tree.
    EXPECT_EQ(s[0], mixed->value.elements[2]->value.string);  // the element's own text
    EXPECT_EQ(s[1], nullptr);
}

TEST(JsonValue, ArrayAccessorsRefuseBadArguments) {
    JsPtr arr(JsValue_NewArray());
    JsPtr obj(JsValue_NewObject());
    const i64 two[] = {1, 2};
    u64 out[4] = {};
    // A count of zero is refused even at start 0 of an empty array.
    EXPECT_FALSE(JsValue_ArrGetUint64s(arr.get(), 0, out, 0));  // n = 0, even when empty
    ASSERT_TRUE(JsValue_ArrAddInt64s(arr.get(), two, 2));
    JsValue_ArrAdd(arr.get(), JsValue_NewString("s"));
    // The array is now [1, 2, "s", 4].
    JsValue_ArrAdd(arr.get(), JsValue_NewInt64(4));

    struct Case {
        const JsValue* arr;
        u32 start, n;
        u64* out;
    } refused[] = {
        {arr.get(), 0, 0, out},
        {arr.get(), 3, 2, out},           // past the end
        {arr.get(), 0xFFFFFFFFu, 2, out}, // wraps in 32 bits
        {arr.get(), 4, 1, out},
        {obj.get(), 0, 1, out},
        {nullptr, 0, 1, out},
        {arr.get(), 0, 1, nullptr},
    };
    // Every row is refused. 3 + 2 and 4 + 1 run past the 4 elements; 0xFFFFFFFF + 2 wraps to 1 in
    // 32 bits and is still refused. The others give a non-array, a null array or a null output.
    for (const Case& c : refused) {
        EXPECT_FALSE(JsValue_ArrGetUint64s(c.arr, c.start, c.out, c.n)) << c.start << "," << c.n;
    }
    // A wrong element type stops the read; elements before it are written.
    EXPECT_FALSE(JsValue_ArrGetUint64s(arr.get(), 0, out, 4));
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 0u);
    const char* strs[1] = {};
    // Element 0 is an integer, not a string.
    EXPECT_FALSE(JsValue_ArrGetStrs(arr.get(), 0, strs, 1));
    u8 bools[1] = {};
    // Element 2 is a string, not a Boolean.
    EXPECT_FALSE(JsValue_ArrGetBools(arr.get(), 2, bools, 1));

    // Adders: a null values pointer fails even for n = 0; a non-array fails.
    EXPECT_FALSE(JsValue_ArrAddInt64s(arr.get(), nullptr, 0));
    EXPECT_FALSE(JsValue_ArrAddInt64s(obj.get(), two, 2));
    // Non-null values with a count of zero succeed without adding anything, so the count stays 4.
    EXPECT_TRUE(JsValue_ArrAddInt64s(arr.get(), two, 0));
    EXPECT_EQ(arr->count, 4u);
    JsPtr v(JsValue_NewNull());
    EXPECT_FALSE(JsValue_ArrAdd(obj.get(), v.get()));  // v stays the caller's
    EXPECT_FALSE(JsValue_ArrAdd(nullptr, v.get()));
    // A null value is refused, so no null element can be added.
    EXPECT_FALSE(JsValue_ArrAdd(arr.get(), nullptr));
}

TEST(JsonValue, ObjectMembersKeepOrderAndFirstMatchWins) {
    JsPtr obj(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAdd(obj.get(), "a", JsValue_NewInt64(1)));
    ASSERT_TRUE(JsValue_ObjAdd(obj.get(), "b", JsValue_NewInt64(2)));
    // JsValue_ObjAdd always appends, even when the name already exists.
    ASSERT_TRUE(JsValue_ObjAdd(obj.get(), "a", JsValue_NewInt64(3)));  // no duplicate check
    ASSERT_TRUE(JsValue_ObjAdd(obj.get(), "A", JsValue_NewInt64(4)));
    EXPECT_EQ(names(obj.get()), (std::vector<std::string>{"a", "b", "a", "A"}));
    JsValue* got = nullptr;
    // The lookup returns the first match in order, so "a" gives 1, not 3.
    ASSERT_TRUE(JsValue_ObjGet(obj.get(), "a", &got));
    EXPECT_EQ(got->value.integer, 1);
    ASSERT_TRUE(JsValue_ObjGet(obj.get(), "A", &got));  // case-sensitive
    EXPECT_EQ(got->value.integer, 4);

    // Set replaces the first match in place; a new name is appended.
    ASSERT_TRUE(JsValue_ObjSet(obj.get(), "a", JsValue_NewString("x")));
    ASSERT_TRUE(JsValue_ObjSet(obj.get(), "c", JsValue_NewInt64(5)));
    // The first "a" is replaced in position 0, the second "a" still holds 3, and the new name "c"
    // goes to the end.
    EXPECT_EQ(js_compact(obj.get()), "{ \"a\" : \"x\", \"b\" : 2, \"a\" : 3, \"A\" : 4, \"c\" : 5 }");
    // Setting a member to the value it already holds keeps it alive.
    ASSERT_TRUE(JsValue_ObjGet(obj.get(), "c", &got));
    // got is both the current value and the new one. The check below reads it after the call, so
    // freeing the old value here would leave it dangling.
    ASSERT_TRUE(JsValue_ObjSet(obj.get(), "c", got));
    EXPECT_EQ(js_compact(got), "5");

    // The member name is a copy.
    char name[] = "n";
    ASSERT_TRUE(JsValue_ObjAddNull(obj.get(), name));
    // Changing the caller's buffer after the add does not reach the stored name, so "n" is still
    // found and "m" is not.
    name[0] = 'm';
    EXPECT_TRUE(JsValue_ObjGet(obj.get(), "n", &got));
    EXPECT_FALSE(JsValue_ObjGet(obj.get(), "m", &got));
}

TEST(JsonValue, RemoveTakesOutTheFirstMatchKeepingOrder) {
    JsPtr obj = js_parse("{\"a\":1,\"b\":[2],\"c\":3}");
    ASSERT_TRUE(obj);
    JsValue* taken = nullptr;
    // taken receives the removed value, and from here on the caller owns it.
    ASSERT_TRUE(JsValue_ObjRemove(obj.get(), "b", &taken));
    // owner frees the taken value at the end of the test.
    JsPtr owner(taken);
    EXPECT_EQ(js_compact(taken), "[ 2 ]");
    // The remaining members keep their relative order.
    EXPECT_EQ(names(obj.get()), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(JsValue_ObjRemove(obj.get(), "b", &taken));
    // With a null output, the removed value is freed instead of handed out.
    ASSERT_TRUE(JsValue_ObjRemove(obj.get(), "a", nullptr));  // value freed
    EXPECT_EQ(js_compact(obj.get()), "{ \"c\" : 3 }");
    ASSERT_TRUE(JsValue_ObjAddInt32(obj.get(), "d", 4));
    // A member added after removals goes to the end.
    EXPECT_EQ(js_compact(obj.get()), "{ \"c\" : 3, \"d\" : 4 }");
    EXPECT_FALSE(JsValue_ObjRemove(nullptr, "c", nullptr));
    EXPECT_FALSE(JsValue_ObjRemove(obj.get(), nullptr, nullptr));
    // owner holds an array, which has no members to remove.
    EXPECT_FALSE(JsValue_ObjRemove(owner.get(), "c", nullptr));  // not an object
}

// A parsed tree gives every null, Boolean and integer of 0 to 255 the same
// value object, so that an array of a million bytes is not a million objects;
// the trees that hold such a value, whether parsed or made, taken apart or
// given it again, are each freed whole, and never free it.
TEST(JsonValue, ParsedTreesShareTheirSmallValues) {
    // "a" is repeated, so the final tree holds "a":1 in first place. 256 and -1 lie outside the
    // range 0 to 255, and "-0" parses as 0.
    const char* text =
        "{\"a\":0,\"b\":[1,1,255,256,-1,-0,true,false,null,true,\"s\",\"\"],\"c\":{\"d\":255,\"e\":\"text\"},"
        "\"a\":1}";
    JsPtr tree = js_parse(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(js_compact(tree.get()),
              "{ \"a\" : 1, \"b\" : [ 1, 1, 255, 256, -1, 0, true, false, null, true, \"s\", \"\" ], \"c\" : { \"d\" : "
              "255, \"e\" : \"text\" } }");
    JsValue* b = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(tree.get(), "b", &b));
    JsValue* const* e = b->value.elements;
    // Both 1s in the array are the same object.
    EXPECT_EQ(e[0], e[1]);   // 1 and 1
    EXPECT_EQ(e[6], e[9]);   // true and true
    EXPECT_NE(e[6], e[7]);   // true and false
    EXPECT_NE(e[3], e[2]);   // 256 is a value of its own
    JsPtr again = js_parse("[255,-0,null]");
    ASSERT_TRUE(again);
    // Sharing holds across separate parses, not only within one tree.
    EXPECT_EQ(again->value.elements[0], e[2]);  // across trees
    // -0 parsed in each tree is the same shared 0.
    EXPECT_EQ(again->value.elements[1], e[5]);
    EXPECT_EQ(again->value.elements[2], e[8]);
    // 0 and -1 are different values, so they are different objects.
    EXPECT_NE(again->value.elements[1], e[4]);  // -1

    // Taken out, replaced, handed to a made tree and freed on their own: the
    // shared values stay as they are.
    JsValue* taken = nullptr;
    // The shared 1 is taken out of "a" and freed on its own; the check at the end shows e[0] and
    // e[1] still print 1.
    ASSERT_TRUE(JsValue_ObjRemove(tree.get(), "a", &taken));
    JsValue_Free(taken);
    JsValue* c = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(tree.get(), "c", &c));
    // Replacing the shared 255 in "d" with a made 7 must leave the shared value intact for e[2].
    ASSERT_TRUE(JsValue_ObjSet(c, "d", JsValue_NewInt64(7)));
    ASSERT_TRUE(JsValue_ObjRemove(c, "e", nullptr));
    JsPtr made(JsValue_NewArray());
    // A shared value handed to a made tree. The tree that parsed it and a direct free of the
    // shared 1 then follow, and neither may destroy what made still points at.
    ASSERT_TRUE(JsValue_ArrAdd(made.get(), again->value.elements[0]));
    again.reset();
    JsValue_Free(e[0]);
    EXPECT_EQ(js_compact(made.get()), "[ 255 ]");
    EXPECT_EQ(js_compact(tree.get()),
              "{ \"b\" : [ 1, 1, 255, 256, -1, 0, true, false, null, true, \"s\", \"\" ], \"c\" : { \"d\" : 7 } }");
    // Parsing after all these frees still gives working shared values.
    JsPtr fresh = js_parse("{\"x\":[1,true,null]}");
    EXPECT_EQ(js_compact(fresh.get()), "{ \"x\" : [ 1, true, null ] }");
}

TEST(JsonValue, UnsignedQuantitiesAreWrittenWithoutSignAndReadBack) {
    // A kernel address with the top bit set, as a decoder reports it.
    const u64 address = 0xffffffc000594ac0ull;
    JsPtr obj(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddUint64(obj.get(), "addr", address));
    const std::string text = js_compact(obj.get());
    // 0xffffffc000594ac0 is written as its unsigned decimal, not as the negative number the same
    // bits make as i64.
    EXPECT_EQ(text, "{ \"addr\" : 18446743798837496512 }");
    JsPtr back = js_parse(text);
    ASSERT_TRUE(back);
    u64 read = 0;
    // The value above the i64 range reads back bit for bit.
    ASSERT_TRUE(JsValue_ObjGetUint64(back.get(), "addr", &read));
    EXPECT_EQ(read, address);
    // Writing the parsed tree gives the same digits, so the value is still written without a sign.
    EXPECT_EQ(js_compact(back.get()), text);
    // Signed values keep their sign.
    JsPtr negative(JsValue_NewInt64(-274872055104));
    EXPECT_EQ(js_compact(negative.get()), "-274872055104");
}

TEST(JsonValue, ObjectTypedAddersAndGetters) {
    JsPtr obj(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddInt64(obj.get(), "i64", LLONG_MIN));
    ASSERT_TRUE(JsValue_ObjAddUint64(obj.get(), "u64", ULLONG_MAX));
    ASSERT_TRUE(JsValue_ObjAddInt32(obj.get(), "i32", -5));
    ASSERT_TRUE(JsValue_ObjAddUint32(obj.get(), "u32", 0xFFFFFFFFu));
    ASSERT_TRUE(JsValue_ObjAddUint16(obj.get(), "u16", 0xFFFF));
    ASSERT_TRUE(JsValue_ObjAddUint8(obj.get(), "u8", 0xFF));
    // The stored 3 is written as true and read back below as 1.
    ASSERT_TRUE(JsValue_ObjAddBool(obj.get(), "b", 3));
    ASSERT_TRUE(JsValue_ObjAddStr(obj.get(), "s", "text"));
    // A null text is written as "(null)" but reads back as a null pointer.
    ASSERT_TRUE(JsValue_ObjAddStr(obj.get(), "ns", nullptr));
    ASSERT_TRUE(JsValue_ObjAddNull(obj.get(), "z"));
    EXPECT_EQ(js_compact(obj.get()),
              "{ \"i64\" : -9223372036854775808, \"u64\" : 18446744073709551615, \"i32\" : -5, \"u32\" : 4294967295, "
              "\"u16\" : 65535, \"u8\" : 255, \"b\" : true, \"s\" : \"text\", \"ns\" : \"(null)\", "
              "\"z\" : null }");

    u64 u64v = 0;
    ASSERT_TRUE(JsValue_ObjGetUint64(obj.get(), "u64", &u64v));
    EXPECT_EQ(u64v, ULLONG_MAX);
    i32 i32v = 0;
    // The getters truncate without a range check: 0xFFFFFFFF read as i32 is -1.
    ASSERT_TRUE(JsValue_ObjGetInt32(obj.get(), "u32", &i32v));
    EXPECT_EQ(i32v, -1);
    u32 u32v = 0;
    ASSERT_TRUE(JsValue_ObjGetUint32(obj.get(), "i32", &u32v));
    // -5 read as u32 is 0xFFFFFFFB.
    EXPECT_EQ(u32v, 0xFFFFFFFBu);
    i16 i16v = 0;
    ASSERT_TRUE(JsValue_ObjGetInt16(obj.get(), "u16", &i16v));
    EXPECT_EQ(i16v, -1);
    u16 u16v = 0;
    ASSERT_TRUE(JsValue_ObjGetUint16(obj.get(), "i32", &u16v));
    // The low 16 bits of -5 are 0xFFFB.
    EXPECT_EQ(u16v, 0xFFFB);
    i8 i8v = 0;
    ASSERT_TRUE(JsValue_ObjGetInt8(obj.get(), "u8", &i8v));
    // 255 read as i8 is -1.
    EXPECT_EQ(i8v, -1);
    u8 u8v = 0;
    ASSERT_TRUE(JsValue_ObjGetUint8(obj.get(), "u16", &u8v));
    // The low 8 bits of 0xFFFF are 0xFF.
    EXPECT_EQ(u8v, 0xFF);
    u8 b = 9;
    ASSERT_TRUE(JsValue_ObjGetBool(obj.get(), "b", &b));
    EXPECT_EQ(b, 1);
    const char* s = nullptr;
    ASSERT_TRUE(JsValue_ObjGetStr(obj.get(), "s", &s));
    EXPECT_STREQ(s, "text");
    ASSERT_TRUE(JsValue_ObjGetStr(obj.get(), "ns", &s));
    EXPECT_EQ(s, nullptr);

    // Missing members, wrong types and null arguments leave out untouched.
    i64 untouched = 42;
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), "missing", &untouched));
    // Booleans, strings and null are not integers, so none of them is converted.
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), "b", &untouched));
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), "s", &untouched));
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), "z", &untouched));
    EXPECT_FALSE(JsValue_ObjGetInt64(nullptr, "i64", &untouched));
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), nullptr, &untouched));
    EXPECT_EQ(untouched, 42);
    // A null output is refused even when the member exists.
    EXPECT_FALSE(JsValue_ObjGetInt64(obj.get(), "i64", nullptr));
    EXPECT_FALSE(JsValue_ObjGetUint32(obj.get(), "i64", nullptr));
    EXPECT_FALSE(JsValue_ObjGetBool(obj.get(), "i64", &b));
    EXPECT_FALSE(JsValue_ObjGetStr(obj.get(), "b", &s));
    JsPtr arr(JsValue_NewArray());
    EXPECT_FALSE(JsValue_ObjGetInt64(arr.get(), "i64", &untouched));

    // Adding to something that is not an object fails without leaking the
    // value made for it (the sanitizer build checks the leak).
    EXPECT_FALSE(JsValue_ObjAddStr(arr.get(), "s", "lost?"));
    EXPECT_FALSE(JsValue_ObjAddInt64(nullptr, "i", 1));
    EXPECT_FALSE(JsValue_ObjAddBool(obj.get(), nullptr, 1));
    JsPtr v(JsValue_NewNull());
    // The array is refused, and v stays with its JsPtr, which frees it.
    EXPECT_FALSE(JsValue_ObjAdd(arr.get(), "v", v.get()));
    EXPECT_FALSE(JsValue_ObjSet(obj.get(), nullptr, v.get()));
    EXPECT_FALSE(JsValue_ObjSet(obj.get(), "v", nullptr));
    JsValue* out = nullptr;
    // A null output is refused even though "s" exists.
    EXPECT_FALSE(JsValue_ObjGet(obj.get(), "s", nullptr));
    EXPECT_FALSE(JsValue_ObjGet(arr.get(), "s", &out));
    // out was null before the failed lookup and still is.
    EXPECT_EQ(out, nullptr);
}

}  // namespace

// The audit names what no lookup found, at any depth, and nothing inside an
// object that nobody looked into (a value taken whole).
TEST(JsonMemberAudit, NamesTheMembersNoLookupFound) {
    JsPtr root = js_parse(
        "{\"a\":1,\"typo\":2,\"list\":[{\"x\":1,\"y\":2},{\"x\":3},5],"
        "\"inner\":{\"k\":true,\"kk\":false},\"whole\":{\"p\":1},\"later\":0}");
    ASSERT_TRUE(root);
    JsValue* v = nullptr;
    std::vector<std::string> unread;
    {
        // Audits nest: lookups made while the inner audit exists also count for this one.
        JsMemberAudit outer;
        {
            JsMemberAudit inner;
            ASSERT_TRUE(JsValue_ObjGet(root.get(), "a", &v));
            // A failed lookup records nothing, and unread never lists names that are absent from
            // the tree.
            EXPECT_FALSE(JsValue_ObjGet(root.get(), "absent", &v));
            JsValue* list = nullptr;
            ASSERT_TRUE(JsValue_ObjGet(root.get(), "list", &list));
            i64 x = 0;
            // Element 2 is the integer 5, so that lookup fails and records nothing. Element 0's
            // "y" is never asked for.
            for (u32 i = 0; i < list->count; i++) JsValue_ObjGetInt64(list->value.elements[i], "x", &x);
            u8 k = 0;
            JsValue* object = nullptr;
            ASSERT_TRUE(JsValue_ObjGet(root.get(), "inner", &object));
            ASSERT_TRUE(JsValue_ObjGetBool(object, "k", &k));
            // "whole" is fetched but nothing inside it is looked up, so its "p" is not listed: a
            // value taken whole counts as read.
            ASSERT_TRUE(JsValue_ObjGet(root.get(), "whole", &v));
            // Paths quote each name, put array indexes in brackets, and join levels with ": ".
            // "later" has not been looked up yet.
            EXPECT_EQ(inner.unread(root.get()),
                      (std::vector<std::string>{"\"typo\"", "\"list\"[0]: \"y\"", "\"inner\": \"kk\"", "\"later\""}));
        }
        // The inner audit's lookups were the outer's too; this one is the
        // outer's alone.
        ASSERT_TRUE(JsValue_ObjGet(root.get(), "later", &v));
        // The inner audit is gone, so only the outer one records the lookup of "later".
        unread = outer.unread(root.get());
    }
    // The outer list is the inner one without "later".
    EXPECT_EQ(unread, (std::vector<std::string>{"\"typo\"", "\"list\"[0]: \"y\"", "\"inner\": \"kk\""}));
    // Without an audit nothing is recorded, and a tree nobody opened has
    // nothing unread.
    JsMemberAudit fresh;
    // The fresh audit saw no lookups, so root counts as unopened even though it was read before.
    EXPECT_EQ(fresh.unread(root.get()), std::vector<std::string>{});
    // A null root gives an empty list.
    EXPECT_EQ(fresh.unread(nullptr), std::vector<std::string>{});
}
