// Ascii message bodies: the writer's text and the reader's field search.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "ide/transport/qtp_ascii.h"

namespace {

// Builds an empty ascii-kind message to write into; every writing test uses the same constructor
// arguments.
QTPMessage* outgoing() { return new QTPMessage(1, 2, QTP_KIND_ASCII, 0, 0, 0, 0, 0); }

std::string text(QTPMessage* m) {
    // Returns only what the writer appended after the header, up to the write offset, so expected
    // strings carry no header bytes and no terminator.
    return std::string(m->body.data() + QTP_HEADER_SIZE, size_t(m->body.writeOffset() - QTP_HEADER_SIZE));
}

// The header is finished first so its sizes are set, the bytes are parsed into a new message with
// those sizes, and the outgoing one is destroyed, leaving the caller to destroy the result.
QTPMessage* received(QTPMessage* out) {
    out->finishHeader(2);
    QTPMessage* in = QTPMessage::fromBytes(out->rawBytes(), i32(out->header_size), i32(out->body_size));
    out->destroy();
    return in;
}

std::string take(char* s) {
    // Null maps to the marker "<null>" so a test can tell an absent string from an empty one; the
    // text is copied before it is freed.
    std::string r = s ? s : "<null>";
    gen_free(s);
    return r;
}

// Tokens come back as a start and a length.
std::string readToken(QTPMessage* r) {
    // The returned pointer is not terminated, so the string is cut by the length written into n; n
    // starts at zero so a miss gives an empty string.
    int n = 0;
    const char* p = ascii_read_token(r, &n);
    return std::string(p, size_t(n));
}

std::string peekToken(QTPMessage* r) {
    int n = 0;
    const char* p = ascii_peek_token(r, &n);
    return std::string(p, size_t(n));
}

std::string fieldToken(QTPMessage* r, const char* name) {
    int n = 0;
    const char* p = ascii_get_field_token(r, name, &n);
    return std::string(p, size_t(n));
}

std::string fieldQuoted(QTPMessage* r, const char* name) {
    int n = 0;
    const char* p = ascii_get_field_quoted_token(r, name, &n);
    return std::string(p, size_t(n));
}

// Counts warnings passed to the message hook.
struct WarningCounter {
    // The hook is a captureless lambda, which can only reach static members, so only one counter
    // should be alive at a time.
    static int count;
    static std::string last;
    gen_message_fn_t saved;
    // The current hook is saved and the counts reset here; the destructor restores the saved hook,
    // so the override lasts for the counter's scope.
    WarningCounter() : saved(gen_message_hook) {
        count = 0;
        last.clear();
        gen_message_hook = [](u32 code, const char* fmt, va_list) {
            // Only code 4 is counted, and last keeps the unformatted format string, which is what
            // the array test compares against.
            if (code == 4) {
                count++;
                last = fmt;
            }
        };
    }
    ~WarningCounter() { gen_message_hook = saved; }
};
int WarningCounter::count = 0;
std::string WarningCounter::last;

TEST(QtpAscii, WriterTextByteForByte) {
    QTPMessage* m = outgoing();
    ascii_put_token(m, "RegisterGroup");
    ascii_put_field_string(m, "groupname", "G");
    ascii_put_field_u32(m, "broadcast_changes", 1);
    ascii_put_field_u32(m, "use_disk", 0);
    ascii_put_field_string(m, "use_filename", nullptr);
    // Every token and field ends in one space, strings are quoted, u32 values are lowercase hex
    // with a 0x prefix, and a null string is written as a bare null.
    EXPECT_EQ(text(m), "RegisterGroup groupname:\"G\" broadcast_changes:0x1 use_disk:0x0 use_filename:null ");
    m->destroy();

    m = outgoing();
    ascii_begin_field_struct(m, "info");
    ascii_put_field_u32(m, "a", 1);
    ascii_end_struct(m);
    ascii_begin_array(m, "_value", 2);
    ascii_put_string(m, "a");
    ascii_put_string(m, "b");
    ascii_end_array(m);
    ascii_put_field_u64(m, "big", 5);
    ascii_put_field_u64(m, "huge", 0x123456789ull);
    ascii_put_field_quoted_token(m, "q", "x y");
    ascii_put_field_token(m, "t", "raw");
    ascii_put_string(m, "");
    ascii_put_string(m, "a\\b\"c\nd\te\r");
    // The struct closes with two spaces and a brace because its last field already ends in a
    // space; the array writes its count in parentheses before the brackets; both u64 values come
    // out as nine hex digits; backslash, quote and newline are escaped while tab and carriage
    // return are written raw.
    EXPECT_EQ(text(m),
              "info:{ a:0x1  } _value:(0x2 )[ \"a\" \"b\"  ] big:0x000000005 huge:0x123456789 q:\"x y\" t:raw "
              "\"\" \"a\\\\b\\\"c\\nd\te\r\" ");
    m->destroy();
}

TEST(QtpAscii, MessageInitKeepsTheTextTerminated) {
    QTPMessage* m = ascii_message_init("Hello");
    // The header is 44 bytes and a zero byte follows the text, so ascii_body_start can be read as
    // a C string.
    EXPECT_EQ(m->header_size, 44u);
    EXPECT_EQ(m->kind, 0u);
    EXPECT_STREQ(ascii_body_start(m), "Hello ");
    m->destroy();
}

TEST(QtpAscii, ValuesRoundTrip) {
    QTPMessage* m = outgoing();
    ascii_put_token(m, "Msg");
    ascii_put_field_string(m, "absent", nullptr);
    ascii_put_field_string(m, "empty", "");
    ascii_put_field_string(m, "tricky", "back\\slash \"quote\"\nline\ttab\rcr");
    ascii_put_field_u64(m, "five", 5);
    ascii_put_field_u64(m, "wide", 0xFEDCBA9876543210ull);
    ascii_put_field_u32(m, "num", 0xCAFE);
    ascii_put_field_quoted_token(m, "qt", "a b");
    ascii_put_field_token(m, "bare", "word");
    QTPMessage* r = received(m);
    EXPECT_EQ(readToken(r), "Msg");
    // The writer's null and quoted-empty forms stay distinct: one reads back as null, the other as
    // an empty string.
    EXPECT_EQ(take(ascii_get_string(r, "absent")), "<null>");
    EXPECT_EQ(take(ascii_get_string(r, "empty")), "");
    EXPECT_EQ(take(ascii_get_string(r, "tricky")), "back\\slash \"quote\"\nline\ttab\rcr");
    EXPECT_EQ(ascii_get_field_u64(r, "five"), 5u);
    EXPECT_EQ(ascii_get_field_u64(r, "wide"), 0xFEDCBA9876543210ull);
    EXPECT_EQ(ascii_get_field_u32(r, "num"), 0xCAFEu);
    EXPECT_EQ(fieldQuoted(r, "qt"), "a b");
    EXPECT_EQ(fieldToken(r, "bare"), "word");
    // A field that is not in the message reads as an empty token and as zero.
    EXPECT_EQ(fieldToken(r, "nothere"), "");
    EXPECT_EQ(ascii_get_field_u32(r, "nothere"), 0u);
    r->destroy();
}

TEST(QtpAscii, NumberForms) {
    struct Case {
        const char* text;
        u32 value;
    } cases[] = {{"n:17 ", 17},           {"n:0x11 ", 17},        {"n:-0x1 ", 0xFFFFFFFFu}, {"n:+5 ", 5},
                 {"n:0X10 ", 0},          {"n:0xFFffFFff ", ~0u}, {"n:4294967297 ", 1},     {"n:zz ", 0},
                 {"n:0x1ffffffff ", ~0u}, {"n:-3 ", u32(-3)}};
    // Decimal and lowercase-0x hex both parse with an optional sign; 0X is not taken as hex and
    // gives 0; decimal overflow wraps, so 4294967297, which is 2^32 + 1, reads as 1, while hex
    // overflow such as 0x1ffffffff stops at 0xFFFFFFFF; a leading minus wraps, so -3 reads as
    // 0xFFFFFFFD.
    for (const Case& c : cases) {
        QTPMessage* r = ascii_reader_init(c.text);
        EXPECT_EQ(ascii_get_field_u32(r, "n"), c.value) << c.text;
        r->destroy();
    }
}

TEST(QtpAscii, NamePrefixesAndNestedFieldsDoNotMatch) {
    // Names match whole and only at the reader's current level, so name skips both longname and
    // the name inside inner, and the prefix long matches nothing.
    QTPMessage* r = ascii_reader_init("M longname:0x1 inner:{ name:0x7  } name:0x2 ");
    readToken(r);
    EXPECT_EQ(ascii_get_field_u32(r, "name"), 2u);  // not longname, not inner.name
    EXPECT_EQ(ascii_get_field_u32(r, "long"), 0u);
    EXPECT_EQ(ascii_get_field_u32(r, "longname"), 1u);
    r->destroy();
}

TEST(QtpAscii, StructFieldsOutOfOrderThenInOrder) {
    QTPMessage* m = outgoing();
    ascii_put_token(m, "M");
    ascii_begin_field_struct(m, "s");
    ascii_put_field_u32(m, "a", 1);
    ascii_put_field_string(m, "b", "two");
    ascii_put_field_u32(m, "c", 3);
    ascii_end_struct(m);
    ascii_put_field_u32(m, "after", 9);
    QTPMessage* r = received(m);
    readToken(r);
    i32 saved;
    // Opening stores the outer position in saved; closing with it returns the reader there, which
    // is why after is still found.
    ascii_get_struct(r, &saved, "s");
    // Inside the struct, fields are found in any order and each can be read more than once.
    EXPECT_EQ(ascii_get_field_u32(r, "c"), 3u);
    EXPECT_EQ(ascii_get_field_u32(r, "a"), 1u);
    EXPECT_EQ(take(ascii_get_string(r, "b")), "two");
    EXPECT_EQ(ascii_get_field_u32(r, "a"), 1u);
    EXPECT_EQ(take(ascii_get_string(r, "b")), "two");
    EXPECT_EQ(ascii_get_field_u32(r, "c"), 3u);
    ascii_close_struct(r, saved);
    EXPECT_EQ(ascii_get_field_u32(r, "after"), 9u);
    r->destroy();
}

TEST(QtpAscii, ArraysOfStructsWithUnreadPartsLeft) {
    QTPMessage* m = outgoing();
    ascii_put_token(m, "M");
    ascii_begin_array(m, "list", 3);
    for (int i = 0; i < 3; i++) {
        ascii_begin_struct(m);
        ascii_put_field_u32(m, "id", u32(i));
        ascii_put_field_string(m, "name", ("n" + std::to_string(i)).c_str());
        ascii_begin_field_struct(m, "deep");
        // The value holds every bracket character inside quotes, so skipping the unread parts must
        // ignore brackets within strings.
        ascii_put_field_string(m, "x", "}]{[");
        ascii_end_struct(m);
        ascii_end_struct(m);
    }
    ascii_end_array(m);
    ascii_put_field_u32(m, "tail", 0x55);
    QTPMessage* r = received(m);
    readToken(r);
    i32 arr;
    u32 count = ascii_get_array(r, &arr, "list");
    ASSERT_EQ(count, 3u);
    // Read two elements, and only the first field of each; leave the third.
    for (u32 i = 0; i < 2; i++) {
        i32 el;
        ascii_open_struct(r, &el);
        EXPECT_EQ(ascii_get_field_u32(r, "id"), i);
        // Closing each element skips its unread name and deep fields, and closing the array skips
        // the third element, so tail is found next.
        ascii_close_struct(r, el);
    }
    ascii_close_array(r, arr);
    EXPECT_EQ(ascii_get_field_u32(r, "tail"), 0x55u);
    r->destroy();
}

TEST(QtpAscii, ArraysWithoutCountPart) {
    WarningCounter w;
    for (bool withElements : {false, true}) {
        QTPMessage* m = outgoing();
        // A count of -1 writes the array without its parenthesized count part.
        ascii_begin_array(m, "a", -1);
        if (withElements) {
            ascii_put_string(m, "x");
            ascii_put_string(m, "y");
        }
        ascii_end_array(m);
        ascii_put_field_u32(m, "next", 4);
        QTPMessage* r = received(m);
        i32 saved;
        // Such an array reads as zero elements; the counter is shared across both passes, and only
        // the pass with elements adds a warning.
        EXPECT_EQ(ascii_get_array(r, &saved, "a"), 0u);
        EXPECT_EQ(w.count, withElements ? 1 : 0);
        if (withElements) {
            EXPECT_EQ(w.last, "unspecified qtp ascii array size");
        }
        // Closing still skips the elements, so next is found after the array.
        ascii_close_array(r, saved);
        EXPECT_EQ(ascii_get_field_u32(r, "next"), 4u);
        r->destroy();
    }
}

TEST(QtpAscii, MissingStructExhaustsUntilClosed) {
    QTPMessage* r = ascii_reader_init("M a:0x1 s:{ x:0x5  } t:{ y:0x6  } ");
    readToken(r);
    i32 saved;
    // A missing struct leaves the reader exhausted: each read returns zero, null or an empty
    // array, even for a, which lies outside the struct, until the matching close.
    ascii_get_struct(r, &saved, "nosuch");
    EXPECT_EQ(ascii_get_field_u32(r, "x"), 0u);
    EXPECT_EQ(ascii_get_field_u32(r, "a"), 0u);
    EXPECT_EQ(ascii_get_string(r, "a"), nullptr);
    i32 inner;
    EXPECT_EQ(ascii_get_array(r, &inner, "q"), 0u);
    ascii_close_array(r, inner);
    ascii_close_struct(r, saved);
    // Closed: the next struct of the message reads normally.
    ascii_get_struct(r, &saved, "t");
    EXPECT_EQ(ascii_get_field_u32(r, "y"), 6u);
    ascii_close_struct(r, saved);
    // a lies before t in the text yet is still found after t is closed.
    EXPECT_EQ(ascii_get_field_u32(r, "a"), 1u);
    // A field whose value is not a struct also exhausts.
    ascii_get_struct(r, &saved, "a");
    EXPECT_EQ(ascii_get_field_u32(r, "x"), 0u);
    ascii_close_struct(r, saved);
    r->destroy();
}

TEST(QtpAscii, TokensPeekAndNextField) {
    QTPMessage* r = ascii_reader_init("Name f1:0x1 f2:\"s\" ");
    EXPECT_EQ(peekToken(r), "Name");
    EXPECT_EQ(readToken(r), "Name");
    const char* name;
    // The name pointer is set to the field's text, which begins with its name and colon; the value
    // readers then read at the reader's position.
    const char* v = ascii_next_field(r, &name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::strncmp(name, "f1:", 3), 0);
    EXPECT_EQ(ascii_read_u32(r), 1u);
    v = ascii_next_field(r, &name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(take(ascii_read_string(r)), "s");
    // Past the last field the call returns null and clears name as well.
    EXPECT_EQ(ascii_next_field(r, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    r->destroy();
}

TEST(QtpAscii, BrokenTextNeverReadsPastItsEnd) {
    // Each text breaks off inside a string, a nested scope, an array count or an escape, or claims
    // far more elements than it holds.
    const char* texts[] = {
        "M s:{ a:\"unterminated",
        "M s:{ a:{ b:[ c",
        "M a:(0x5",
        "M a:(0x5 ) x",
        "M a:(0xffffffff )[ 1 2 ",
        "M s:\"\\",
        "M :::: {{{{ [[[[ ((((",
    };
    for (const char* t : texts) {
        QTPMessage* r = ascii_reader_init(t);
        int n;
        ascii_read_token(r, &n);
        i32 saved;
        u32 count = ascii_get_array(r, &saved, "a");
        // The count is bounded by the text's length, which also bounds the token loop below.
        EXPECT_LE(count, std::strlen(t)) << t;
        for (u32 i = 0; i < count; i++) ascii_read_token(r, &n);
        ascii_close_array(r, saved);
        ascii_get_struct(r, &saved, "s");
        take(ascii_get_string(r, "a"));
        ascii_close_struct(r, saved);
        // Whatever the text, the reader's position must stay at or before the end of the written
        // body.
        EXPECT_LE(ascii_get_position(r), r->rawBytes() + r->body.writeOffset()) << t;
        r->destroy();
    }
    // Deep nesting is skipped without recursion.
    std::string deep = "M x:" + std::string(200000, '{') + " y:0x3 ";
    QTPMessage* r = ascii_reader_init(deep.c_str());
    // y lies inside the unclosed braces, not at the top level, so it reads as zero.
    EXPECT_EQ(ascii_get_field_u32(r, "y"), 0u);
    r->destroy();
}

TEST(QtpAscii, TimeStampFormat) {
    struct tm tm {};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 13;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // An isdst of -1 lets mktime work out daylight saving itself, so the local time printed stays
    // 13:05:09.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    char buf[32];
    // The result is hours, minutes, seconds and six microsecond digits, fifteen characters before
    // any suffix.
    EXPECT_EQ(format_local_time_at(buf, sizeof buf, "", i64(t), 250000), 15);
    EXPECT_STREQ(buf, "13:05:09.250000");
    format_local_time_at(buf, sizeof buf, " x", i64(t), 7);
    // Microseconds are zero-padded to six digits, and the suffix follows them.
    EXPECT_STREQ(buf, "13:05:09.000007 x");
    char small[9];
    // The return stays fifteen when the buffer is smaller; nine bytes keep the first eight
    // characters and the terminator.
    EXPECT_EQ(format_local_time_at(small, sizeof small, "", i64(t), 0), 15);
    EXPECT_STREQ(small, "13:05:09");
    char* s = new_local_time_string();
    EXPECT_EQ(std::strlen(s), 15u);
    gen_free(s);
    // Both current-time forms give the fifteen-character form; only the first returns a string the
    // caller frees.
    EXPECT_EQ(std::strlen(local_time_string()), 15u);
}

}  // namespace
