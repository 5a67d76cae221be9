// The spec-string language, the field-name dictionary, and table-driven
// bodies written and read back in binary and ascii form.
#include <gtest/gtest.h>

#include <string>

#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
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

TEST(QtpMsgSet, BodiesRoundTripInBothForms) {
    for (auto form : {QTPGeneratedSet::Binary, QTPGeneratedSet::Ascii}) {
        Set* s = new Set(form);
        s->skipNegotiation();  // the peer is this set: tags map to themselves
        QTPSpecMessage spec;
        ASSERT_TRUE(qtp_spec_parse(kRows[0].spec, &spec, nullptr));
        QTPMessage* m = new QTPMessage(1, 2, form == QTPGeneratedSet::Binary ? QTP_KIND_BINARY : QTP_KIND_ASCII, 0,
                                       0, 0, 0, 0);
        s->writeFields(m, spec.request, sample());
        m->finishHeader(2);
        QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
        m->destroy();
        QTPValue got;
        s->readFields(r, spec.request, &got, true);
        r->destroy();
        const char* f = form == QTPGeneratedSet::Binary ? "binary" : "ascii";
        EXPECT_EQ(got.numberOf("n"), 2u) << f;
        ASSERT_EQ(got.find("xs")->items.size(), 2u) << f;
        EXPECT_EQ(got.find("xs")->items[0].numberOf("a"), 0x1122334455667788ull) << f;
        EXPECT_EQ(got.find("xs")->items[0].find("s")->text, "x y\"z") << f;
        EXPECT_TRUE(got.find("xs")->items[1].find("s")->absent) << f;
        EXPECT_EQ(got.find("xs")->items[1].numberOf("a"), 0x1122334455667789ull) << f;
        ASSERT_EQ(got.find("d")->items.size(), 3u) << f;
        EXPECT_EQ(got.find("d")->items[2].number, 0xFFFFFFFFu) << f;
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

TEST(QtpMsgSet, StarArrayCountBeyondTheBodyIsBounded) {
    Set* s = new Set(QTPGeneratedSet::Binary);
    s->skipNegotiation();
    QTPSpecMessage spec;
    ASSERT_TRUE(qtp_spec_parse("xs:*(n)[%u4% ] ", &spec, nullptr));
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, 0, 0, 0);
    bmsg_put_u32(m, 22, 0x7FFFFFFF);  // a lying count with no elements behind it
    m->finishHeader(2);
    QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
    m->destroy();
    QTPValue got;
    s->readFields(r, spec.request, &got, true);
    EXPECT_LE(got.find("xs")->items.size(), 4u);
    r->destroy();
    s->release();
}

}  // namespace
