// Binary message bodies: writing fields and finding them by tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_switch.h"
#include "ide/transport/qtp_body.h"

namespace {

// Finishes an outgoing message and parses its bytes as a received one.
QTPMessage* received(QTPMessage* out) {
    out->finishHeader(2);
    QTPMessage* in = QTPMessage::fromBytes(out->rawBytes(), i32(out->header_size), i32(out->body_size));
    out->destroy();
    return in;
}

QTPMessage* outgoing(u32 flags = 0) { return new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, flags, 0, 0); }

std::string take(char* s) {
    std::string r = s ? s : "<null>";
    gen_free(s);
    return r;
}

// A received message over hand-made body words (header 44).
QTPMessage* rawBody(const std::vector<u32>& body, u32 flags = 0) {
    std::vector<u32> w = {44, u32(body.size() * 4), 1, 2, 2, 0, QTP_KIND_BINARY, 0, flags, 0, 0};
    w.insert(w.end(), body.begin(), body.end());
    return QTPMessage::fromBytes(w.data(), 44, i32(body.size() * 4));
}

TEST(QtpBody, ScalarsAndStringsRoundTripInAnyOrder) {
    for (u32 flags : {0u, u32(QTP_FLAG_LOW_WORD_FIRST)}) {
        QTPMessage* m = outgoing(flags);
        bmsg_put_u8(m, 1, 0xAB);
        bmsg_put_u16(m, 2, 0xBEEF);
        bmsg_put_u32(m, 3, 0xDEADBEEF);
        bmsg_put_u64(m, 4, 0x0123456789ABCDEFull);
        bmsg_put_string(m, 5, "hello");
        bmsg_put_string(m, 6, nullptr);
        bmsg_put_string(m, 7, "");
        bmsg_put_float(m, 8, 1.5f);
        bmsg_put_double(m, 9, -2.25);
        QTPMessage* r = received(m);
        // Out of order first, then the rest.
        EXPECT_EQ(take(bmsg_get_string(r, 5)), "hello");
        EXPECT_EQ(bmsg_get_u64(r, 4), 0x0123456789ABCDEFull);
        EXPECT_EQ(bmsg_get_u8(r, 1), 0xAB);
        EXPECT_EQ(bmsg_get_u16(r, 2), 0xBEEF);
        EXPECT_EQ(bmsg_get_u32(r, 3), 0xDEADBEEFu);
        EXPECT_EQ(take(bmsg_get_string(r, 6)), "<null>");
        EXPECT_EQ(take(bmsg_get_string(r, 7)), "");
        EXPECT_EQ(bmsg_get_float(r, 8), 1.5f);
        EXPECT_EQ(bmsg_get_double(r, 9), -2.25);
        EXPECT_EQ(bmsg_get_u32(r, 99), 0u);  // missing
        r->destroy();
    }
}

TEST(QtpBody, FieldsReadCThenAThenB) {
    QTPMessage* m = outgoing();
    bmsg_put_u32(m, 10, 1);
    bmsg_put_string(m, 11, "two");
    bmsg_put_u32(m, 12, 3);
    QTPMessage* r = received(m);
    EXPECT_EQ(bmsg_get_u32(r, 12), 3u);
    EXPECT_EQ(bmsg_get_u32(r, 10), 1u);
    EXPECT_EQ(take(bmsg_get_string(r, 11)), "two");
    r->destroy();
}

TEST(QtpBody, InOrderReadingMovesTheSearchStartAlong) {
    QTPMessage* m = outgoing();
    for (int t = 1; t <= 4; t++) bmsg_put_u32(m, t, u32(t * 10));
    QTPMessage* r = received(m);
    i32 prev = r->bsearch_start;
    for (int t = 1; t <= 4; t++) {
        EXPECT_EQ(bmsg_get_u32(r, t), u32(t * 10));
        EXPECT_EQ(r->bsearch_start, prev + 8) << t;  // header + value, no scan
        prev = r->bsearch_start;
    }
    r->destroy();
}

TEST(QtpBody, SixtyFourBitWordOrderFollowsFlagBit9) {
    const u64 v = 0x0000000100000002ull;  // high word 1, low word 2
    struct Case {
        u32 flags;
        u32 first, second;
    } cases[] = {{0, 1, 2}, {QTP_FLAG_LOW_WORD_FIRST, 2, 1}};
    for (const Case& c : cases) {
        QTPMessage* m = outgoing(c.flags);
        bmsg_put_u64(m, 1, v);
        m->finishHeader(2);
        u32 words[2];
        std::memcpy(words, m->rawBytes() + 48, 8);
        EXPECT_EQ(words[0], c.first);
        EXPECT_EQ(words[1], c.second);
        QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), 44, i32(m->body_size));
        m->destroy();
        EXPECT_EQ(bmsg_get_u64(r, 1), v);
        r->destroy();
    }
}

TEST(QtpBody, UnknownTagReadsZeroWithoutScanning) {
    QTPMessage* m = outgoing();
    bmsg_put_u32(m, 1, 5);
    QTPMessage* r = received(m);
    EXPECT_EQ(findTag(r, QTP_TAG_UNKNOWN), 0u);
    EXPECT_EQ(bmsg_get_u32(r, QTP_TAG_UNKNOWN), 0u);
    EXPECT_EQ(bmsg_get_u32(r, 1), 5u);
    r->destroy();
}

TEST(QtpBody, StarFormArrayOfScalarsAndStructs) {
    QTPMessage* m = outgoing();
    bmsg_put_u32(m, 1, 0x77);
    bmsg_put_u32(m, QTP_TAG_STAR_COUNT, 3);
    for (int i = 0; i < 3; i++) {
        i32 pos;
        bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);
        bmsg_put_u32(m, 1, u32(100 + i));  // same tag as the outer field
        bmsg_put_string(m, 2, std::to_string(i).c_str());
        bmsg_end_scope(m, pos);
    }
    bmsg_put_u32(m, 3, 0x99);
    QTPMessage* r = received(m);
    // Reading the trailing field first forces later searches to scan.
    EXPECT_EQ(bmsg_get_u32(r, 3), 0x99u);
    u32 n = bmsg_get_u32(r, QTP_TAG_STAR_COUNT);
    ASSERT_EQ(n, 3u);
    for (u32 i = 0; i < n; i++) {
        QTPBodyScope saved;
        bmsg_open_struct(r, &saved, QTP_TAG_STAR_ELEMENT);
        EXPECT_EQ(take(bmsg_get_string(r, 2)), std::to_string(i));
        EXPECT_EQ(bmsg_get_u32(r, 1), 100 + i);
        bmsg_close_struct(r, saved);
    }
    // The outer tag-1 field is found, never the inner ones.
    EXPECT_EQ(bmsg_get_u32(r, 1), 0x77u);
    r->destroy();
}

// One body's fields in the order a peer chose: a scalar, a star-form list
// of structs, another scalar, some left out and some nobody reads.
struct Layout {
    const char* what;
    std::vector<int> order;  // 1, 3: the scalars; 2: the list; 9: an unknown field
};

void putLayout(QTPMessage* m, const Layout& l) {
    for (int part : l.order) {
        if (part == 1) bmsg_put_u32(m, 1, 0x11);
        if (part == 3) bmsg_put_u64(m, 3, 0x3333);
        if (part == 9) bmsg_put_u32(m, 9, 0x99);
        if (part != 2) continue;
        bmsg_put_u32(m, QTP_TAG_STAR_COUNT, 3);
        for (u32 i = 0; i < 3; i++) {
            i32 pos;
            bmsg_begin_struct(m, QTP_TAG_STAR_ELEMENT, &pos);
            // The element's fields in reverse, the outer tags reused.
            bmsg_put_string(m, 3, std::to_string(i).c_str());
            bmsg_put_u32(m, 1, 100 + i);
            bmsg_end_scope(m, pos);
        }
    }
}

TEST(QtpBody, FieldsAreFoundInAnyOrderAndLeftOutOnesReadAsZero) {
    const Layout layouts[] = {
        {"in order", {1, 2, 3}},
        {"reversed", {3, 2, 1}},
        {"behind a field nobody reads", {9, 1, 2, 3}},
        {"the first left out", {2, 3}},
        {"the list first, the last left out", {2, 1}},
        {"between unknown fields", {9, 3, 9, 2, 9, 1, 9}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        QTPMessage* m = outgoing();
        putLayout(m, l);
        QTPMessage* r = received(m);
        auto has = [&](int part) { return std::find(l.order.begin(), l.order.end(), part) != l.order.end(); };
        // Read as a message set reads them: in its own order, each once.
        EXPECT_EQ(bmsg_get_u32(r, 1), has(1) ? 0x11u : 0u);
        const u32 n = bmsg_get_u32(r, QTP_TAG_STAR_COUNT);
        ASSERT_EQ(n, 3u);
        for (u32 i = 0; i < n; i++) {
            QTPBodyScope saved;
            ASSERT_TRUE(bmsg_open_struct(r, &saved, QTP_TAG_STAR_ELEMENT));
            EXPECT_EQ(bmsg_get_u32(r, 1), 100 + i);
            EXPECT_EQ(take(bmsg_get_string(r, 3)), std::to_string(i));
            EXPECT_EQ(bmsg_get_u32(r, 2), 0u);  // not in the element
            bmsg_close_struct(r, saved);
        }
        // No element more than the list holds, nor a second search's.
        EXPECT_FALSE(bmsg_has_field(r, QTP_TAG_STAR_ELEMENT));
        EXPECT_EQ(bmsg_get_u64(r, 3), has(3) ? 0x3333u : 0u);
        EXPECT_EQ(bmsg_get_u32(r, 1), 0u);  // found once
        EXPECT_EQ(bmsg_get_u32(r, 2), 0u);
        r->destroy();
    }
}

TEST(QtpBody, DuplicatedTagsAreTakenFrontToBack) {
    // Elements on both sides of the field read first come in the order
    // they were written.
    QTPMessage* m = outgoing();
    bmsg_put_u32(m, QTP_TAG_STAR_ELEMENT, 1);
    bmsg_put_u32(m, 4, 0x44);
    bmsg_put_u32(m, QTP_TAG_STAR_ELEMENT, 2);
    bmsg_put_u32(m, QTP_TAG_STAR_ELEMENT, 3);
    QTPMessage* r = received(m);
    EXPECT_EQ(bmsg_get_u32(r, 4), 0x44u);
    for (u32 i = 1; i <= 3; i++) EXPECT_EQ(bmsg_get_u32(r, QTP_TAG_STAR_ELEMENT), i);
    EXPECT_EQ(bmsg_get_u32(r, QTP_TAG_STAR_ELEMENT), 0u);
    r->destroy();

    // Without the consumed mark a search finds the first field of its tag
    // again, as it always did.
    GSwitch* sw = GSwitch_FindByName("FixOutOfOrderQTPTagFinding");
    ASSERT_NE(sw, nullptr);
    GSwitch_Set(sw, 0);
    m = outgoing();
    bmsg_put_u32(m, 4, 0x44);
    bmsg_put_u32(m, 5, 1);
    bmsg_put_u32(m, 5, 2);
    r = received(m);
    EXPECT_EQ(bmsg_get_u32(r, 5), 1u);
    EXPECT_EQ(bmsg_get_u32(r, 5), 1u);
    EXPECT_EQ(bmsg_get_u32(r, 4), 0x44u);
    EXPECT_EQ(bmsg_get_u32(r, 4), 0x44u);
    GSwitch_Set(sw, 1);
    r->destroy();
}

TEST(QtpBody, InnerFieldIsNotFoundFromTheEnclosingScope) {
    QTPMessage* m = outgoing();
    i32 pos;
    bmsg_begin_struct(m, 5, &pos);
    bmsg_put_u32(m, 9, 1234);
    bmsg_end_scope(m, pos);
    QTPMessage* r = received(m);
    EXPECT_EQ(bmsg_get_u32(r, 9), 0u);
    QTPBodyScope saved;
    bmsg_open_struct(r, &saved, 5);
    EXPECT_EQ(bmsg_get_u32(r, 9), 1234u);
    bmsg_close_struct(r, saved);
    r->destroy();
}

TEST(QtpBody, CountedArraysOfEveryWidthInBothOrders) {
    const u8 b[3] = {1, 2, 3};
    const u16 h[3] = {0x100, 0x200, 0x300};
    const u32 w[3] = {0x10000, 0x20000, 0x30000};
    const u64 d[3] = {0x100000002ull, 0x300000004ull, 0x500000006ull};
    for (u32 flags : {0u, u32(QTP_FLAG_LOW_WORD_FIRST)}) {
        QTPMessage* m = outgoing(flags);
        bmsg_put_counted_array(m, 1, b, 3, 1);
        bmsg_put_counted_array(m, 2, h, 3, 2);
        bmsg_put_counted_array(m, 3, w, 3, 4);
        bmsg_put_counted_array(m, 4, d, 3, 8);
        bmsg_put_u32(m, 5, 0xFEED);
        QTPMessage* r = received(m);
        const void* expect[4] = {b, h, w, d};
        const int widths[4] = {1, 2, 4, 8};
        for (int i = 0; i < 4; i++) {
            i32 n = -1;
            void* got = bmsg_get_counted_array(r, i + 1, &n, widths[i]);
            ASSERT_EQ(n, 3) << "width " << widths[i] << " flags " << flags;
            EXPECT_EQ(std::memcmp(got, expect[i], size_t(3 * widths[i])), 0) << widths[i];
            gen_free(got);
        }
        EXPECT_EQ(bmsg_get_u32(r, 5), 0xFEEDu);
        i32 n = -1;
        EXPECT_EQ(bmsg_get_counted_array(r, 6, &n, 4), nullptr);
        EXPECT_EQ(n, 0);
        r->destroy();
    }
}

TEST(QtpBody, CountedArraysOfAnElementSizeNoNumberHasAreRefused) {
    // In the low-word-first order the array says its element size: a size
    // other than 1, 2, 4 or 8 with elements is refused and says why; no
    // elements at all are taken whatever the size.
    const u32 a50 = 8u << 8 | QTP_BT_ARRAY;
    struct Case {
        u32 count, size;
        bool taken;
    } cases[] = {{3, 0, false}, {1, 3, false}, {1, 16, false}, {0, 0, true}, {0, 7, true}, {2, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " elements of " + std::to_string(c.size));
        QTPMessage* r = rawBody({a50, 12, c.count, c.size, 0x01010101u, 0}, QTP_FLAG_LOW_WORD_FIRST);
        i32 n = -1;
        void* got = bmsg_get_counted_array(r, 8, &n, 8);
        EXPECT_EQ(n, c.taken ? i32(c.count) : 0);
        EXPECT_EQ(r->malformed.empty(), c.taken) << r->malformed;
        if (!c.taken) {
            EXPECT_NE(r->malformed.find(std::to_string(c.size) + " bytes each"), std::string::npos);
        }
        gen_free(got);
        r->destroy();
    }
}

// Hostile bodies: lengths and counts that lie.
TEST(QtpBody, LyingLengthsAndCountsAreBounded) {
    const u32 s40 = 7u << 8 | QTP_BT_STRUCT;
    const u32 a50 = 8u << 8 | QTP_BT_ARRAY;
    const u32 str = 9u << 8 | QTP_BT_STRING;
    // A struct claiming 1 GiB of contents: its scope ends with the message.
    {
        QTPMessage* r = rawBody({s40, 0x40000000u, 3u << 8 | QTP_BT_U32, 55, 0});
        QTPBodyScope saved;
        bmsg_open_struct(r, &saved, 7);
        EXPECT_LE(r->bsearch_end, i32(r->header_size + r->body_size));
        EXPECT_EQ(bmsg_get_u32(r, 3), 55u);
        bmsg_close_struct(r, saved);
        EXPECT_LE(r->body.capacity(), 1024);  // nothing was grown for the claim
        r->destroy();
    }
    // A negative length in front of the sought field ends the search.
    {
        QTPMessage* r = rawBody({s40, 0xFFFFFFF0u, 3u << 8 | QTP_BT_U32, 55, 0});
        EXPECT_EQ(bmsg_get_u32(r, 3), 0u);
        r->destroy();
    }
    // A counted array whose count exceeds its bytes is refused, not allocated.
    {
        QTPMessage* r = rawBody({a50, 8, 0xFFFFFFFFu, 1, 0});
        i32 n = -1;
        EXPECT_EQ(bmsg_get_counted_array(r, 8, &n, 8), nullptr);
        EXPECT_EQ(n, 0);
        r->destroy();
    }
    // A string longer than the body reads as null; one without its zero byte
    // is refused in place but copied with a terminator.
    {
        QTPMessage* r = rawBody({str, 0x7FFFFFF0u, 0x41414141, 0});
        EXPECT_EQ(bmsg_get_string(r, 9), nullptr);
        r->destroy();
        QTPMessage* r2 = rawBody({str, 4, 0x41414141, 0});
        EXPECT_EQ(bmsg_get_string_in_place(r2, 9), nullptr);
        r2->destroy();
        QTPMessage* r3 = rawBody({str, 4, 0x41414141, 0});
        EXPECT_EQ(take(bmsg_get_string(r3, 9)), "AAAA");
        r3->destroy();
    }
    // A field header whose value is missing at the end of the body.
    {
        QTPMessage* r = rawBody({3u << 8 | QTP_BT_U64});
        EXPECT_EQ(bmsg_get_u64(r, 3), 0u);
        r->destroy();
    }
}

TEST(QtpBody, StringInPlacePointsIntoTheMessage) {
    QTPMessage* m = outgoing();
    bmsg_put_string(m, 4, "in place");
    QTPMessage* r = received(m);
    const char* s = bmsg_get_string_in_place(r, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "in place");
    EXPECT_GE(s, r->rawBytes());
    EXPECT_LT(s, r->rawBytes() + r->frameBytes());
    r->destroy();
}

TEST(QtpBody, RawArrayFillsTheDestination) {
    const u32 v[4] = {9, 8, 7, 6};
    QTPMessage* m = outgoing(QTP_FLAG_LOW_WORD_FIRST);
    bmsg_put_raw_array(m, 3, v, 4, 4);
    QTPMessage* r = received(m);
    u32 got[4] = {};
    bmsg_get_raw_array(r, 3, got, 4, 4);
    EXPECT_EQ(std::memcmp(got, v, sizeof v), 0);
    r->destroy();
}

}  // namespace
