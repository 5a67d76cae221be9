/*
 * Tests TCS_ID: its comparisons, text and message forms, PID conversions, unique ids, the
 * type-ownership table, and id arrays and lists. Equality folds all INVALID ids together, but
 * ordering does not, so std::map still tells them apart. The message form is four 32-bit words and
 * drops the host-only flag. Out-of-range types read as 0, and a short body reads zeros.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ide/tcs/tcs_id.h"
#include "util/ut_buffer.h"

namespace {

// The std::string is built before buf goes out of scope.
std::string text(const TCS_ID& id) {
    char buf[64];
    return TCS_ID::formatText(id, buf, sizeof buf);
}

// Collects the text passed to append, as the sink given to TCS_ID::print.
struct StringLog {
    std::string s;
    void append(const char* t) { s += t; }
};

TEST(TcsId, EqualityTreatsAllInvalidIdsAsEqualButOrderingKeepsThemApart) {
    const TCS_ID a(1, TCS_ENTITY_INVALID), b(2, TCS_ENTITY_INVALID);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a < b);
    std::map<TCS_ID, int> m;
    m[a] = 1;
    m[b] = 2;
    // std::map orders by < alone, so a and b stay two keys even though == calls them equal.
    EXPECT_EQ(m.size(), 2u);

    TCS_ID plain(5, TCS_ENTITY_THREAD), host = plain;
    host.host_only = 1;
    EXPECT_NE(plain, host);
    EXPECT_TRUE(plain < host);
    EXPECT_FALSE(host < plain);
    // The uniquifier decides before the host-only flag; it compares signed.
    TCS_ID u1(5, TCS_ENTITY_THREAD, 1), u2(5, TCS_ENTITY_THREAD, 2);
    u2.host_only = 0;
    u1.host_only = 1;
    // The uniquifier decides before the host-only flag: 1 < 2 even though u1 is host-only.
    EXPECT_TRUE(u1 < u2);
    // 0xFFFFFFFF read as signed is -1, which sorts below 0.
    EXPECT_TRUE(TCS_ID(5, TCS_ENTITY_THREAD, 0xFFFFFFFFu) < TCS_ID(5, TCS_ENTITY_THREAD, 0));
    // Type first (signed), then number.
    EXPECT_TRUE(TCS_ID(100, TCS_ENTITY_CPU) < TCS_ID(1, TCS_ENTITY_THREAD));
    // A type of 0xFFFFFFFF is -1 as signed, so it sorts first whatever the number.
    EXPECT_TRUE(TCS_ID(1, 0xFFFFFFFFu) < TCS_ID(0, TCS_ENTITY_DEBUGGER));
}

TEST(TcsId, TextForms) {
    const struct {
        TCS_ID id;
        const char* expected;
    } cases[] = {
        {TCS_ID(0x1234, TCS_ENTITY_THREAD), "(0x00001234, Thread)"},
        {TCS_ID(5, TCS_ENTITY_CPU, 3), "(0x00000005, CPU, uniquifier: 3)"},
        {TCS_ID(0xFFFFFFFEull, TCS_ENTITY_ADDRESS_SPACE), "(0xfffffffe, Address Space)"},
        {TCS_ID(0xFFFFFFFFull, TCS_ENTITY_GROUP), "(0x00000000_ffffffff, Group)"},
        {TCS_ID(0x100000005ull, TCS_ENTITY_REMOTE), "(0x00000001_       5, Remote)"},
        {TCS_ID(77, TCS_ENTITY_INVALID, 4), "(Root node/INVALID ENTITY)"},
        {TCS_ID(1, TCS_ENTITY_MAX), "(0x00000001, INVALID ENTITY TYPE)"},
        {TCS_ID(1, 0xFFFFFFFFu, 0xFFFFFFFFu), "(0x00000001, INVALID ENTITY TYPE, uniquifier: -1)"},
    };
    // Numbers up to 0xfffffffe print as 8 digits; larger ones print high_low with the low half
    // space-padded. An INVALID id prints the root text whatever its number. A non-zero uniquifier
    // is appended as signed.
    for (const auto& c : cases) EXPECT_EQ(text(c.id), c.expected);
    StringLog log;
    TCS_ID::print(TCS_ID(2, TCS_ENTITY_BOARD), &log);
    EXPECT_EQ(log.s, "(0x00000002, Board)");
}

TEST(TcsId, MessageFormIsFourWordsAndDropsHostOnlyAndBadTypes) {
    UTBuffer buf;
    TCS_ID host(0x1122334455667788ull, TCS_ENTITY_THREAD, 7, true);
    TCS_ID::write(host, &buf);
    ASSERT_EQ(buf.writeOffset(), 16);
    const u32* w = reinterpret_cast<const u32*>(buf.data());
    // The four words are the number's low half, its high half, the type (the thread type's value,
    // 9) and the uniquifier. The host-only flag is not written.
    EXPECT_EQ(w[0], 0x55667788u);
    EXPECT_EQ(w[1], 0x11223344u);
    EXPECT_EQ(w[2], 9u);
    EXPECT_EQ(w[3], 7u);
    TCS_ID back;
    back.host_only = 1;
    // read clears host_only, which was set to 1 just before.
    TCS_ID::read(&back, &buf);
    EXPECT_EQ(back.number, host.number);
    EXPECT_EQ(back.type, host.type);
    EXPECT_EQ(back.uniquifier, 7u);
    EXPECT_FALSE(back.isHostOnly());

    for (u32 type : {10u, 11u, 0x80000000u}) {
        UTBuffer b;
        b.putU32(4);
        b.putU32(0);
        b.putU32(type);
        b.putU32(0);
        TCS_ID id;
        TCS_ID::read(&id, &b);
        // Type 10 is kept, while 11 and 0x80000000 read as 0, and the number is read either way.
        EXPECT_EQ(id.type, type == 10 ? 10u : 0u) << type;
        EXPECT_EQ(id.number, 4u);
    }
    // A body that ends early reads zeros, never past the data.
    UTBuffer shortBuf;
    shortBuf.putU32(9);
    TCS_ID cut;
    // Only the number word is present, so the type reads as 0.
    TCS_ID::read(&cut, &shortBuf);
    EXPECT_EQ(cut.number, 9u);
    EXPECT_EQ(cut.type, 0u);
}

TEST(TcsId, PidConversions) {
    const TCS_ID thread(0x100000042ull, TCS_ENTITY_THREAD), uniq(0x42, TCS_ENTITY_THREAD, 2),
        cpu(3, TCS_ENTITY_CPU), invalid(9, TCS_ENTITY_INVALID);
    // toPid gives the low 32 bits of a plain thread number (0x100000042 becomes 0x42), and 0 for a
    // uniquified id or a CPU.
    EXPECT_EQ(TCS_ID::toPid(thread), 0x42u);
    EXPECT_EQ(TCS_ID::toPid(uniq), 0u);
    EXPECT_EQ(TCS_ID::toPid(cpu), 0u);
    EXPECT_EQ(TCS_ID::numberAsPidOr(7, uniq), 0x42u);
    // The fallback 7 is returned only for an INVALID id; a CPU gives 0.
    EXPECT_EQ(TCS_ID::toPidOr(7, invalid), 7u);
    EXPECT_EQ(TCS_ID::toPidOr(7, cpu), 0u);
    EXPECT_EQ(TCS_ID::numberAsPidOr(7, cpu), 0u);
    EXPECT_EQ(TCS_ID::fromPid(12), TCS_ID(12, TCS_ENTITY_THREAD));
    EXPECT_EQ(TCS_ID::orFromPid(12, uniq), uniq);
    // A valid thread id is kept; an INVALID one is replaced by the thread id of the PID.
    EXPECT_EQ(TCS_ID::orFromPid(12, invalid), TCS_ID(12, TCS_ENTITY_THREAD));
    EXPECT_EQ(TCS_ID::orFromPid(12, cpu).type, 0u);
    // The number is kept, the uniquifier is dropped and the type becomes thread; an INVALID id
    // gives thread 0.
    EXPECT_EQ(TCS_ID::asThread(TCS_ID(5, TCS_ENTITY_ADDRESS_SPACE, 3)), TCS_ID(5, TCS_ENTITY_THREAD));
    const TCS_ID null = TCS_ID::asThread(invalid);
    EXPECT_EQ(null.type, u32(TCS_ENTITY_THREAD));
    EXPECT_EQ(null.number, 0u);
}

TEST(TcsId, UniqueIdsAndOwnership) {
    const TCS_ID a = TCS_ID::makeUnique(5, TCS_ENTITY_CPU), b = TCS_ID::makeUnique(5, TCS_ENTITY_CPU);
    // These values assume no earlier makeUnique call in the process.
    EXPECT_EQ(a.uniquifier, 1u);  // the first unique id of the process
    EXPECT_EQ(b.uniquifier, 2u);
    EXPECT_NE(a, b);

    const struct {
        u32 owner, owned;
        bool result;
    } cases[] = {
        {TCS_ENTITY_GROUP, TCS_ENTITY_DEBUGGER, true}, {TCS_ENTITY_GROUP, TCS_ENTITY_GROUP, true},
        {TCS_ENTITY_CPU, TCS_ENTITY_GROUP, false},     {TCS_ENTITY_REMOTE, TCS_ENTITY_GROUP, true},
        {TCS_ENTITY_DEBUGGER, TCS_ENTITY_GROUP, true}, {TCS_ENTITY_THREAD, TCS_ENTITY_THREAD, false},
        {TCS_ENTITY_ADDRESS_SPACE, TCS_ENTITY_THREAD, true}, {TCS_ENTITY_THREAD, TCS_ENTITY_CPU, false},
        {TCS_ENTITY_INVALID, TCS_ENTITY_THREAD, false}, {TCS_ENTITY_DEBUGGER, TCS_ENTITY_MAX, false},
        {TCS_ENTITY_DEBUGGER, 12, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tcs_entity_type_owns(c.owner, c.owned), c.result) << c.owner << " " << c.owned;
}

TEST(TcsIdDeathTest, SetHostOnlyWithoutPermissionEndsTheProcess) {
    // The process exits with code 1 and the output names isHostOnlyFlagAllowed.
    EXPECT_EXIT(
        {
            TCS_ID id(1, TCS_ENTITY_THREAD);
            id.setHostOnly();
        },
        testing::ExitedWithCode(1), "isHostOnlyFlagAllowed");
}

TEST(TcsId, IdListsAndArrays) {
    TCS_ID ids[2] = {TCS_ID(1, TCS_ENTITY_THREAD), TCS_ID(0, TCS_ENTITY_INVALID)};
    TCS_ID_ARRAY empty, two{2, ids};
    // An empty array matches any id.
    EXPECT_TRUE(tcs_id_array_matches(empty, TCS_ID(9, TCS_ENTITY_CPU)));
    EXPECT_TRUE(tcs_id_array_matches_strict(two, TCS_ID(1, TCS_ENTITY_THREAD)));
    EXPECT_TRUE(tcs_id_array_matches(two, TCS_ID(55, TCS_ENTITY_INVALID)));  // INVALID matches INVALID
    EXPECT_FALSE(tcs_id_array_matches(two, TCS_ID(2, TCS_ENTITY_THREAD)));

    TCS_ID_LIST list;
    // On an empty list the result is the third argument.
    EXPECT_TRUE(tcs_id_list_contains(&list, ids[0], true));
    EXPECT_FALSE(tcs_id_list_contains(&list, ids[0], false));
    tcs_id_list_append(&list, TCS_ID(1, TCS_ENTITY_THREAD));
    tcs_id_list_append(&list, TCS_ID(2, TCS_ENTITY_THREAD));
    tcs_id_list_append(&list, TCS_ID(1, TCS_ENTITY_THREAD));
    // The third argument counts only when the list is empty; here it does not help.
    EXPECT_FALSE(tcs_id_list_contains(&list, TCS_ID(3, TCS_ENTITY_THREAD), true));
    // Only the first of the two thread-1 entries is removed.
    EXPECT_TRUE(tcs_id_list_remove(&list, TCS_ID(1, TCS_ENTITY_THREAD)));
    EXPECT_EQ(list.count(), 2u);
    EXPECT_TRUE(tcs_id_list_contains(&list, TCS_ID(1, TCS_ENTITY_THREAD), false));  // only the first went
    EXPECT_FALSE(tcs_id_list_remove(&list, TCS_ID(7, TCS_ENTITY_THREAD)));
    tcs_id_list_clear(&list);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.head(), nullptr);
}

}  // namespace
