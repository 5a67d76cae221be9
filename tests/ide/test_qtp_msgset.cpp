// The spec-string language, the field-name dictionary, and table-driven
// bodies written and read back in binary and ascii form.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
#include "base/gen_msg.h"
#include "ide/transport/qtp_msgset.h"

namespace {

TEST(QtpSpecString, ParsesEveryForm) {
    QTPSpecMessage m;
    std::string err;
    ASSERT_TRUE(qtp_spec_parse("aid:%u8% num:%u4% mem_ranges:*(num)[{addr:%u8% size:%u8% host_exec_name:%str% }] "
                               "header:%dar%(bytes, %u1%) id:{} f:%fn% v:[%str%] | value:%str% n:%num% ",
                               &m, &err))
        << err;
    ASSERT_EQ(m.request.size(), 7u);
    EXPECT_EQ(m.request[2].type, QTPFieldType::Star);
    EXPECT_EQ(m.request[2].countField, "num");
    ASSERT_TRUE(m.request[2].element);
    EXPECT_EQ(m.request[2].element->type, QTPFieldType::Record);
    EXPECT_EQ(m.request[2].element->fields.size(), 3u);
    EXPECT_EQ(m.request[3].type, QTPFieldType::Dar);
    EXPECT_EQ(m.request[3].elementSize, 1);
    EXPECT_EQ(m.request[4].type, QTPFieldType::Opaque);
    EXPECT_EQ(m.request[5].type, QTPFieldType::FileName);
    EXPECT_EQ(m.request[6].type, QTPFieldType::StrList);
    ASSERT_EQ(m.reply.size(), 2u);
    EXPECT_EQ(m.reply[1].type, QTPFieldType::Num);

    ASSERT_TRUE(qtp_spec_parse("| num_persistent:%u4% num_total:%u4% ", &m, &err));
    EXPECT_TRUE(m.request.empty());
    EXPECT_EQ(m.reply.size(), 2u);
    ASSERT_TRUE(qtp_spec_parse("", &m, &err));
    EXPECT_TRUE(m.request.empty() && m.reply.empty());

    for (const char* bad : {"a:%u3% ", "a %u4% ", "a:{b:%u4% ", "a:*(n)[%u4% ", "a:%dar%(n, %str%) ", "a:%u4% | b:%u4% | "})
        EXPECT_FALSE(qtp_spec_parse(bad, &m, &err)) << bad;
}

TEST(QtpSpecString, DictionaryIsSortedAndUnique) {
    const QTPMessageEntry t1[] = {{"M", "b:%u4% Z:%u4% r:{a:%u4% b:%u4% } ", 0, 1}};
    const QTPMessageEntry t2[] = {{"N", "| b:%str% l:*(n)[{q:%u4% }] n:%u4% ", 0, 1}};
    const QTPMessageEntry* tables[] = {t1, t2};
    const i32 counts[] = {1, 1};
    std::vector<std::string> d = qtp_spec_dictionary(tables, counts, 2);
    std::vector<std::string> expect = {"Z", "a", "b", "l", "n", "q", "r"};
    EXPECT_EQ(d, expect);
}

const QTPMessageEntry kRows[] = {
    {"All",
     "n:%u4% xs:*(n)[{a:%u8% s:%str% }] c:%u4% d:%dar%(c, %u4%) e:%u1% w:%u2% id:{} empty:*(n0)[%str%] n0:%u4% "
     "l:[%str%] ",
     0, QTP_ROW_ONE_WAY},
};

struct Set : QTPGeneratedSet {
    Set(BodyForm f) : QTPGeneratedSet("S", "plugin", f, kRows, 1, kRows, 1) {}
    void handleMessage(i32, const QTPValue&, QTPValue*) override {}
};

QTPValue sample() {
    QTPValue r = QTPValue::record();
    r["n"] = QTPValue::num(2);
    QTPValue xs = QTPValue::list();
    for (int i = 0; i < 2; i++) {
        QTPValue e = QTPValue::record();
        e["a"] = QTPValue::num(0x1122334455667788ull + u64(i));
        e["s"] = QTPValue::str(i ? nullptr : "x y\"z");
        xs.items.push_back(e);
    }
    r["xs"] = xs;
    r["c"] = QTPValue::num(3);
    QTPValue d = QTPValue::list();
    for (u64 v : {7u, 8u, 0xFFFFFFFFu}) d.items.push_back(QTPValue::num(v));
    r["d"] = d;
    r["e"] = QTPValue::num(0x1FF);  // only the byte travels
    r["w"] = QTPValue::num(0xBEEF);
    r["id"].kind = QTPValue::Entity;
    r["id"].entity = TCS_ID(0x55, 3);
    r["empty"] = QTPValue::list();
    QTPValue l = QTPValue::list();
    l.items.push_back(QTPValue::str("p"));
    r["l"] = l;
    return r;
}

// The fields of message m (finished and destroyed here) as the set reads
// them from a received copy.
QTPValue received(Set* s, QTPMessage* m, const std::vector<QTPSpecField>& fields, bool peer) {
    m->finishHeader(2);
    QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
    m->destroy();
    QTPValue got;
    s->readFields(r, fields, &got, peer);
    r->destroy();
    return got;
}

TEST(QtpMsgSet, BodiesRoundTripInBothForms) {
    for (auto form : {QTPGeneratedSet::Binary, QTPGeneratedSet::Ascii}) {
        Set* s = new Set(form);
        s->skipNegotiation();  // the peer is this set: tags map to themselves
        QTPSpecMessage spec;
        ASSERT_TRUE(qtp_spec_parse(kRows[0].spec, &spec, nullptr));
        QTPMessage* m = new QTPMessage(1, 2, form == QTPGeneratedSet::Binary ? QTP_KIND_BINARY : QTP_KIND_ASCII, 0,
                                       0, 0, 0, 0);
        s->writeFields(m, spec.request, sample());
        const QTPValue got = received(s, m, spec.request, true);
        const char* f = form == QTPGeneratedSet::Binary ? "binary" : "ascii";
        EXPECT_EQ(got.numberOf("n"), 2u) << f;
        ASSERT_EQ(got.find("xs")->items.size(), 2u) << f;
        EXPECT_EQ(got.find("xs")->items[0].numberOf("a"), 0x1122334455667788ull) << f;
        EXPECT_EQ(got.find("xs")->items[0].find("s")->text, "x y\"z") << f;
        EXPECT_TRUE(got.find("xs")->items[1].find("s")->absent) << f;
        EXPECT_EQ(got.find("xs")->items[1].numberOf("a"), 0x1122334455667789ull) << f;
        ASSERT_EQ(got.find("d")->count(), 3u) << f;
        EXPECT_EQ(got.find("d")->element(2), 0xFFFFFFFFu) << f;
        EXPECT_EQ(got.numberOf("e"), 0xFFu) << f;
        EXPECT_EQ(got.numberOf("w"), 0xBEEFu) << f;
        EXPECT_TRUE(got.find("empty")->items.empty()) << f;
        if (form == QTPGeneratedSet::Binary) {
            EXPECT_EQ(got.find("id")->entity.number, 0x55u);
            EXPECT_EQ(got.find("id")->entity.type, 3u);
        }
        ASSERT_EQ(got.find("l")->items.size(), 1u) << f;
        EXPECT_EQ(got.find("l")->items[0].text, "p") << f;
        s->release();
    }
}

// A star array's count is the peer's word: a count above the elements that
// are there makes the body malformed, naming the list, and nothing of it is
// read (nor room made for it, however large the count); a count below them
// reads as many as it says.
TEST(QtpMsgSet, StarArrayReadsOnlyTheElementsPresent) {
    struct Case {
        const char* name;
        u32 count;        // written under tag 22
        u32 present;      // elements written under tag 23
        u32 padding;      // bytes of an unrelated text field after them
        size_t expected;  // elements read
        const char* why;  // the body's malformation ("": none)
    } cases[] = {
        {"huge count, nothing there", 0x7FFFFFFF, 0, 0, 0, "\"xs\": a list of 2147483647 elements that carries 0"},
        {"huge count in a 512 KB body", 0x7FFFFFFF, 0, 512 * 1024, 0,
         "\"xs\": a list of 2147483647 elements that carries 0"},
        {"count above the elements", 5, 2, 0, 0, "\"xs\": a list of 5 elements that carries 2"},
        {"count above the elements, text after them", 5, 2, 4096, 0, "\"xs\": a list of 5 elements that carries 2"},
        {"count below the elements", 1, 3, 0, 1, ""},
        {"count and elements agree", 3, 3, 0, 3, ""},
    };
    Set* s = new Set(QTPGeneratedSet::Binary);
    s->skipNegotiation();
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse("xs:*(n)[%u4% ] s:%str% ", &spec, nullptr));
    for (const Case& c : cases) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
        bmsg_put_u32(m, QTP_TAG_STAR_COUNT, c.count);
        for (u32 i = 0; i < c.present; i++) bmsg_put_u32(m, QTP_TAG_STAR_ELEMENT, 100 + i);
        std::string text(c.padding, 'p');
        if (c.padding) bmsg_put_string(m, s->tagOf("s"), text.c_str());
        m->finishHeader(2);
        QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
        m->destroy();
        QTPValue got;
        s->readFields(r, spec.request, &got, true);
        const QTPValue& xs = got.at("xs");
        ASSERT_EQ(xs.items.size(), c.expected) << c.name;
        EXPECT_LE(xs.items.capacity(), size_t(c.present)) << c.name;
        EXPECT_EQ(r->malformed, c.why) << c.name;
        for (size_t i = 0; i < xs.items.size(); i++) EXPECT_EQ(xs.items[i].number, 100 + i) << c.name;
        if (c.padding) {
            EXPECT_EQ(got.at("s").text.size(), c.padding) << c.name;
        }
        r->destroy();
    }
    s->release();
}

// What a read value holds is what the message carried: a counted array is
// one packed array of its element size, and a list element holds only the
// fields its record has (the others read as their zero, and has() tells
// them apart). Written back, both go out as they came.
TEST(QtpMsgSet, ReadValuesHoldWhatTheMessageCarried) {
    Set* s = new Set(QTPGeneratedSet::Binary);
    s->skipNegotiation();
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse(kRows[0].spec, &spec, nullptr));
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    bmsg_put_u32(m, s->tagOf("n"), 3);
    bmsg_put_u32(m, QTP_TAG_STAR_COUNT, 3);
    i32 pos = 0;
    bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);  // both fields
    bmsg_put_u64(m, s->tagOf("a"), 5);
    bmsg_put_string(m, s->tagOf("s"), "t");
    bmsg_end_scope(m, pos);
    bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);  // none
    bmsg_end_scope(m, pos);
    bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);  // a zero address, an absent text
    bmsg_put_u64(m, s->tagOf("a"), 0);
    bmsg_put_string(m, s->tagOf("s"), nullptr);
    bmsg_end_scope(m, pos);
    const u32 d[4] = {7, 8, 9, 0xFFFFFFFFu};
    bmsg_put_counted_array(m, s->tagOf("d"), d, 4, 4);
    const QTPValue got = received(s, m, spec.request, true);

    const QTPValue& packed = got.at("d");
    EXPECT_EQ(packed.kind, QTPValue::Packed);
    EXPECT_TRUE(packed.items.empty());
    EXPECT_EQ(packed.text.size(), sizeof d);
    EXPECT_EQ(packed.numbers(), (std::vector<u64>{7, 8, 9, 0xFFFFFFFFu}));

    const std::vector<QTPValue>& xs = got.at("xs").items;
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_EQ(xs[0].items.size(), 2u);
    EXPECT_TRUE(xs[0].has("a") && xs[0].has("s"));
    EXPECT_EQ(xs[0].numberOf("a"), 5u);
    EXPECT_STREQ(xs[0].textOf("s"), "t");
    EXPECT_TRUE(xs[1].items.empty());
    EXPECT_FALSE(xs[1].has("a") || xs[1].has("s"));
    EXPECT_EQ(xs[1].numberOf("a"), 0u);
    EXPECT_EQ(xs[1].textOf("s"), nullptr);
    EXPECT_TRUE(xs[2].has("a"));
    EXPECT_FALSE(xs[2].has("s"));
    EXPECT_EQ(xs[2].numberOf("a"), 0u);
    // The elements share their field names.
    EXPECT_EQ(xs[0].form, xs[1].form);
    EXPECT_EQ(xs[0].nameOf(xs[0].items[1]), "s");

    // Written back and read again: the same elements; a packed array made
    // by hand goes out as one too.
    QTPValue again = got;
    again["c"] = QTPValue::num(2);
    const u8 bytes[2] = {0x12, 0xFF};
    QTPValue small = QTPValue::packed(bytes, 2, 1);
    EXPECT_EQ(small.numbers(), (std::vector<u64>{0x12, 0xFF}));
    QTPMessage* w = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    s->writeFields(w, spec.request, again);
    const QTPValue reread = received(s, w, spec.request, true);
    EXPECT_EQ(reread.at("d").numbers(), packed.numbers());
    ASSERT_EQ(reread.at("xs").items.size(), 3u);
    EXPECT_EQ(reread.at("xs").items[0].numberOf("a"), 5u);
    // The writer writes every field of a record: the empty element comes
    // back with its zeros.
    EXPECT_TRUE(reread.at("xs").items[1].has("a"));
    s->release();
}

TEST(QtpMsgSet, RecordsBuiltFieldByFieldShareTheirNames) {
    // A reply's list of records built the same way holds the names once.
    auto build = [](u64 a, bool reversed) {
        QTPValue e = QTPValue::record();
        if (reversed) e["s"] = QTPValue::str("t");
        e["a"] = QTPValue::num(a);
        if (!reversed) e["s"] = QTPValue::str("t");
        return e;
    };
    const QTPValue one = build(1, false), two = build(2, false), other = build(3, true);
    EXPECT_EQ(one.form, two.form);
    EXPECT_NE(one.form, other.form);
    EXPECT_EQ(one.numberOf("a"), 1u);
    EXPECT_EQ(two.numberOf("a"), 2u);
    EXPECT_EQ(other.numberOf("a"), 3u);
    EXPECT_STREQ(other.textOf("s"), "t");
    EXPECT_EQ(one.nameOf(one.items[1]), "s");
    EXPECT_EQ(other.nameOf(other.items[1]), "a");
    // A record that gains a field leaves the others of its form as they were.
    QTPValue grown = two;
    grown["x"] = QTPValue::num(9);
    EXPECT_EQ(grown.numberOf("x"), 9u);
    EXPECT_EQ(two.find("x"), nullptr);
    EXPECT_EQ(one.form->names.size(), 2u);
}

TEST(QtpMsgSet, BodiesThatCannotBeTakenAreRefusedNamingTheField) {
    struct Refusing : Set {
        Refusing() : Set(Binary) {}
        int handled = 0;
        std::string why;
        void handleMessage(i32, const QTPValue&, QTPValue*) override { handled++; }
        void refuseMessage(i32, const std::string& w) override { why = w; }
    };
    Refusing* s = new Refusing;
    s->skipNegotiation();
    for (u8 size : {u8(4), u8(0)}) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, QTP_FLAG_LOW_WORD_FIRST, 0, 0);
        bmsg_put_u32(m, s->tagOf("c"), 2);
        const u32 d[2] = {7, 8};
        bmsg_put_counted_array(m, s->tagOf("d"), d, 2, 4);
        m->finishHeader(2);
        // The size byte behind the array's count.
        std::vector<char> frame(m->rawBytes(), m->rawBytes() + m->frameBytes());
        m->destroy();
        const size_t at = 44 + 8 + 8 + 4;  // c, then d's header, length and count
        ASSERT_EQ(u8(frame[at]), 4u);
        frame[at] = char(size);
        QTPMessage* r = QTPMessage::fromBytes(frame.data(), 44, i32(frame.size() - 44));
        s->handleBinaryMessage(r, nullptr, 0);
        r->destroy();
    }
    EXPECT_EQ(s->handled, 1);
    EXPECT_NE(s->why.find("\"d\": a counted array of 2 elements of 0 bytes each"), std::string::npos) << s->why;
    s->release();
}

// The same in ascii: the count part never makes up elements, and one above
// the elements makes the body malformed, naming the list.
TEST(QtpMsgSet, AsciiCountPartReadsOnlyTheElementsPresent) {
    struct Case {
        const char* body;
        size_t expected;
        const char* why;
    } cases[] = {
        {"xs:(0x7fffffff )[ ] ", 0, "\"xs\": a list of 2147483647 elements that carries 0"},
        {"xs:(0x5 )[ 0x1 0x2 ] ", 2, "\"xs\": a list of 5 elements that carries 2"},
        {"xs:(0x1 )[ 0x1 0x2 0x3 ] ", 1, ""},
        {"xs:(0x3 )[ 0x1 0x2 0x3 ] ", 3, ""},
    };
    Set* s = new Set(QTPGeneratedSet::Ascii);
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse("xs:*(n)[%u4% ] ", &spec, nullptr));
    for (const Case& c : cases) {
        QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_ASCII, 0, 0, 0, 0, 0);
        ascii_put_raw(m, c.body);
        m->finishHeader(2);
        QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
        m->destroy();
        QTPValue got;
        s->readFields(r, spec.request, &got, false);
        EXPECT_EQ(got.at("xs").items.size(), c.expected) << c.body;
        EXPECT_EQ(r->malformed, c.why) << c.body;
        r->destroy();
    }
    s->release();
}

// A service makes a set per connection: sets of the same tables share one
// parsed copy of their field lists and dictionary, so that a connection
// costs only its own state. The copy goes with the last set of its tables:
// other tables put later where those were are parsed for themselves.
TEST(QtpMsgSet, SetsOfTheSameTablesShareTheirParsedTables) {
    Set* a = new Set(QTPGeneratedSet::Binary);
    Set* b = new Set(QTPGeneratedSet::Binary);
    Set* c = new Set(QTPGeneratedSet::Ascii);
    EXPECT_EQ(&a->receiveSpec(0), &b->receiveSpec(0));
    EXPECT_EQ(a->dictionary().data(), b->dictionary().data());
    EXPECT_NE(&a->receiveSpec(0), &c->receiveSpec(0));  // the body form is part of what is shared
    for (Set* s : {a, b, c}) s->release();

    struct Of : QTPGeneratedSet {
        explicit Of(const QTPMessageEntry* rows) : QTPGeneratedSet("S", "plugin", Binary, rows, 1, rows, 1) {}
        void handleMessage(i32, const QTPValue&, QTPValue*) override {}
    };
    QTPMessageEntry rows[] = {{"One", "a:%u4% ", 0, QTP_ROW_ONE_WAY}};
    Of* first = new Of(rows);
    EXPECT_EQ(first->receiveSpec(0).request.size(), 1u);
    first->release();
    rows[0].spec = "a:%u4% b:%str% ";
    Of* second = new Of(rows);
    EXPECT_EQ(second->receiveSpec(0).request.size(), 2u);
    EXPECT_EQ(second->tagOf("b"), 1);
    second->release();
}

// A field name the message does not have is a typing mistake in the caller:
// it must not quietly become a zero on the wire or in a handler.
#ifdef NDEBUG
std::vector<std::string> g_errors;
[[maybe_unused]] void keepErrors(u32, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    g_errors.push_back(buf);
}
#endif

TEST(QtpMsgSetDeathTest, MisspeltFieldNamesFailLoudly) {
    Set* s = new Set(QTPGeneratedSet::Binary);
    s->skipNegotiation();
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse("count:%u4% name:%str% ", &spec, nullptr));
    QTPValue wrong = QTPValue::record();
    wrong["cuont"] = QTPValue::num(3);
    QTPValue read = QTPGeneratedSet::zeroed(spec.request);
#ifdef NDEBUG
    gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = keepErrors;
    g_errors.clear();
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    s->writeFields(m, spec.request, wrong);
    m->destroy();
    EXPECT_EQ(read.numberOf("nmae"), 0u);
    EXPECT_EQ(read.textOf("nmae"), nullptr);
    gen_message_hook = saved;
    ASSERT_EQ(g_errors.size(), 3u);
    EXPECT_NE(g_errors[0].find("writing a message record: no field named \"cuont\""), std::string::npos);
    EXPECT_NE(g_errors[1].find("reading a message record: no field named \"nmae\""), std::string::npos);
#else
    EXPECT_DEATH(
        {
            QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
            s->writeFields(m, spec.request, wrong);
        },
        "no field named \"cuont\"");
    EXPECT_DEATH(read.numberOf("nmae"), "no field named \"nmae\"");
#endif
    // Names the message has are fine, and so are fields left out.
    EXPECT_EQ(read.numberOf("count"), 0u);
    EXPECT_EQ(read.textOf("name"), nullptr);
    s->release();
}

}  // namespace
