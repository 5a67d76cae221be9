/*
 * Tests TCS_ENTITY, the list that holds entities, the entity cache and the text form of entity
 * lists. An entity keeps its items by name and by type, so "a" as a bool and "a" as a uint32 are
 * two items. It answers a missing item with one of two defaults, chosen by whether the entity is
 * partial. tcs_cache_apply_list changes the cache and also trims the list it is given down to what
 * changed. A failed parse of the text form leaves the target list as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/gen_mem.h"
#include "ide/tcs/tcs_entity.h"

namespace {

// kThr is the entity id used throughout, and kAdr is its parent address-space id.
const TCS_ID kThr(0x10, TCS_ENTITY_THREAD), kAdr(3, TCS_ENTITY_ADDRESS_SPACE);

TEST(TcsEntity, ItemsGrowReplaceAndDefaults) {
    TCS_ENTITY e(kThr, kAdr, false, false);
    e.setBool("a", true);
    EXPECT_EQ(e.bool_item_slots, 1u);
    e.setBool("b", false);
    EXPECT_EQ(e.bool_item_slots, 2u);
    e.setBool("c", true);
    // Slots double when full: the first bool takes 1 slot, the second makes 2, and the third makes
    // 4.
    EXPECT_EQ(e.bool_item_slots, 4u);
    e.setBool("a", false);  // replaced, not added
    EXPECT_EQ(e.num_bool_items, 3u);
    e.setString("THR_Name", "x");
    e.setString("THR_Name", "main");
    e.setUint32("a", 7);  // same name under another type is a separate item
    // The five items are the bools a, b and c, THR_Name (set twice but kept once) and the uint32
    // "a".
    EXPECT_EQ(e.numItems(), 5u);

    bool b = true;
    EXPECT_TRUE(e.getBool("a", &b, true, true));
    EXPECT_FALSE(b);
    const char* s = nullptr;
    EXPECT_TRUE(e.getString("THR_Name", &s, nullptr, nullptr));
    EXPECT_STREQ(s, "main");
    // A missing item returns false and writes a default: the second default on a full entity, the
    // first on a partial one (the third constructor argument).
    EXPECT_FALSE(e.getBool("missing", &b, false, true));
    EXPECT_TRUE(b);  // full record: second default
    TCS_ENTITY p(kThr, kAdr, true, false);
    EXPECT_FALSE(p.getBool("missing", &b, false, true));
    EXPECT_FALSE(b);  // partial record: first default

    TCS_ENTITY copy(e);
    EXPECT_TRUE(copy == e);
    // The copy sizes its slots to the 3 bools, while the original grew to 4.
    EXPECT_EQ(copy.bool_item_slots, 3u);  // exactly the items
    TCS_ENTITY& alias = copy;
    copy = alias;  // self-assignment keeps everything
    EXPECT_TRUE(copy == e);
    copy.setString("THR_Name", "other");
    EXPECT_FALSE(copy == e);

    TCS_ENTITY other(TCS_ID(1, TCS_ENTITY_CPU), tcs_root_id, true, false);
    // The merge is refused for an entity of another id and type, and e's items stay as they were.
    EXPECT_FALSE(e.merge(other));
    EXPECT_EQ(e.numItems(), 5u);
}

TEST(TcsEntity, ListRemoveAndReplace) {
    TCS_ENTITY_LIST l;
    // The list holds threads 1 to 3 at indices 0 to 2 and a CPU at index 3.
    for (u64 i = 1; i <= 3; i++) l.append(TCS_ENTITY(TCS_ID(i, TCS_ENTITY_THREAD), kAdr, false, false));
    l.append(TCS_ENTITY(TCS_ID(9, TCS_ENTITY_CPU), tcs_root_id, false, false));
    EXPECT_EQ(l.countOfType(TCS_ENTITY_THREAD), 3u);
    u32 n = 9;
    // With no entity of the asked type, the result is null and the count is overwritten from 9 to
    // 0.
    TCS_ENTITY** all = l.allOfType(TCS_ENTITY_GROUP, &n);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(n, 0u);
    // Removing the last entry must not assign it onto itself.
    EXPECT_TRUE(l.remove(l.at(3)));
    EXPECT_EQ(l.getCount(), 3u);
    EXPECT_TRUE(l.remove(l.find(TCS_ID(1, TCS_ENTITY_THREAD))));
    // Removal moves the last entry into the freed place: [1,2,3] becomes [3,2].
    EXPECT_EQ(l.at(0)->id, TCS_ID(3, TCS_ENTITY_THREAD));
    TCS_ENTITY stranger;
    EXPECT_FALSE(l.remove(&stranger));
    EXPECT_FALSE(l.replace(l.at(0), nullptr));
    // Replacing an entry with itself succeeds and leaves it unchanged.
    EXPECT_TRUE(l.replace(l.at(0), l.at(0)));
    EXPECT_EQ(l.at(0)->id, TCS_ID(3, TCS_ENTITY_THREAD));
    // Growing past 16 slots while appending one of the list's own entries.
    for (int i = 0; i < 20; i++) l.append(*l.at(0));
    // 2 entries plus 20 appends give 22, and each append copies the entry even when the storage
    // grows past 16 slots.
    EXPECT_EQ(l.getCount(), 22u);
    EXPECT_EQ(l.at(21)->id, TCS_ID(3, TCS_ENTITY_THREAD));
}

TEST(TcsEntity, CacheUpdateAndApplyList) {
    TCS_ENTITY_CACHE* cache = nullptr;
    TCS_ENTITY full(kThr, kAdr, false, false);
    full.setString("THR_Name", "main");
    full.setUint32("THR_Status", 4);
    TCS_ENTITY gone(TCS_ID(0x11, TCS_ENTITY_THREAD), kAdr, false, false);
    gone.setBool("THR_X", true);
    TCS_ENTITY_LIST first;
    first.append(full);
    first.append(gone);
    // A null cache pointer is filled with a new cache, and entities that are new to it stay whole
    // in the list.
    tcs_cache_apply_list(&cache, &first, true);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_EQ(first.getCount(), 2u);  // new entities stay whole

    bool touched = true;
    // An identical full entity changes nothing and sets touched to false.
    EXPECT_FALSE(tcs_cache_update(cache, &full, &touched));
    EXPECT_FALSE(touched);
    TCS_ENTITY part(kThr, kAdr, true, false);
    part.setBool("THR_New", true);
    // The partial entity adds its one item to the cached entity's two.
    EXPECT_TRUE(tcs_cache_update(cache, &part, &touched));
    EXPECT_TRUE(touched);
    EXPECT_EQ(tcs_cache_find(cache, kThr)->numItems(), 3u);

    // Unchanged: dropped; changed property: reduced to it; lost property:
    // whole; death: cache entry removed.
    TCS_ENTITY same(*tcs_cache_find(cache, kThr));
    TCS_ENTITY changed(same);
    changed.setUint32("THR_Status", 0);
    TCS_ENTITY lost(TCS_ID(0x11, TCS_ENTITY_THREAD), kAdr, false, false);
    TCS_ENTITY_LIST second;
    second.append(same);
    tcs_cache_apply_list(&cache, &second, true);
    EXPECT_EQ(second.getCount(), 0u);

    TCS_ENTITY_LIST third;
    third.append(changed);
    third.append(lost);
    // changed shrinks to a partial entity holding only THR_Status. lost has no items, so it stays
    // whole and empties the cached entry.
    tcs_cache_apply_list(&cache, &third, true);
    ASSERT_EQ(third.getCount(), 2u);
    EXPECT_TRUE(third.at(0)->isPartial());
    EXPECT_EQ(third.at(0)->numItems(), 1u);
    u32 status = 9;
    EXPECT_TRUE(third.at(0)->getUint32("THR_Status", &status, 0, 0));
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(third.at(1)->isPartial());
    EXPECT_EQ(tcs_cache_find(cache, TCS_ID(0x11, TCS_ENTITY_THREAD))->numItems(), 0u);

    TCS_ENTITY_LIST fourth;
    // The fourth argument marks a death, which removes kThr from the cache.
    fourth.append(TCS_ENTITY(kThr, kAdr, false, true));
    tcs_cache_apply_list(&cache, &fourth, false);
    EXPECT_EQ(tcs_cache_find(cache, kThr), nullptr);

    TCS_ID_LIST ids;
    tcs_cache_ids(cache, &ids);
    // Only thread 0x11 remains.
    EXPECT_EQ(ids.count(), 1u);
    tcs_id_list_clear(&ids);
    // tcs_cache_destroy frees what the cache holds, and the cache object is deleted separately.
    tcs_cache_destroy(cache);
    delete cache;
}

TEST(TcsEntity, CountersAndStatusNames) {
    // Counters start at 1 for each type and run apart from each other; these values hold only if
    // nothing in the process asked for ids before.
    EXPECT_EQ(tcs_next_id_of_type(TCS_ENTITY_THREAD), TCS_ID(1, TCS_ENTITY_THREAD));
    EXPECT_EQ(tcs_next_id_of_type(TCS_ENTITY_THREAD), TCS_ID(2, TCS_ENTITY_THREAD));
    EXPECT_EQ(tcs_next_id_of_type(TCS_ENTITY_CPU), TCS_ID(1, TCS_ENTITY_CPU));
    EXPECT_STREQ(tcs_status_name(-1), "StatNil");
    EXPECT_STREQ(tcs_status_name(31), "StatPowerOff");
    EXPECT_STREQ(tcs_status_name(32), "Unknown status 32");
    const struct {
        const char* name;
        i32 code;
    } cases[] = {{"StatHalted", 4}, {"StatPowerOff", 31}, {"Stat", -1}, {"StatBogus", -1},
                 {"stathalted", -1}, {"StatNil", -1}, {"Halted", -1}};
    for (const auto& c : cases) EXPECT_EQ(tcs_status_from_name(c.name), c.code) << c.name;
}

TEST(TcsEntity, TextFormRoundTrip) {
    TCS_ENTITY e(kThr, kAdr, false, false);
    e.setBool("THR_Run", true);
    TCS_ENTITY_LIST l;
    l.append(e);
    char* text = tcs_entity_list_to_string(l);
    // The entry reads: short type, id, [full], parent id, then each item as name=value followed by
    // ", ".
    EXPECT_STREQ(text, "{Thr:0x10 [full] Parent_Adr:0x3 THR_Run=true, }\n");
    gen_free(text);

    // The third argument is a uniquifier of 2.
    TCS_ENTITY rich(TCS_ID(5, TCS_ENTITY_CPU, 2), tcs_root_id, true, false);
    rich.setUint32("n", 0x1F);
    rich.setUint64("w", 0x123456789ull);
    rich.setString("s", "a \"q\", b");
    TCS_ENTITY_LIST l2;
    l2.append(rich);
    l2.append(TCS_ENTITY(TCS_ID(1, TCS_ENTITY_DEBUGGER), tcs_root_id, false, false));  // no short form: left out
    l2.append(TCS_ENTITY(TCS_ID(7, TCS_ENTITY_GROUP), tcs_root_id, false, true));
    text = tcs_entity_list_to_string(l2);
    TCS_ENTITY_LIST back;
    ASSERT_TRUE(tcs_entity_list_from_string(text, &back)) << text;
    gen_free(text);
    ASSERT_EQ(back.getCount(), 2u);
    EXPECT_TRUE(*back.at(0) == rich);
    EXPECT_TRUE(back.at(0)->isPartial());
    EXPECT_TRUE(back.at(1)->isDeath());
    EXPECT_FALSE(back.at(1)->isPartial());

    const char* bad[] = {"x", "{Foo:1 }", "{Thr:zz }", "{Thr:1(zz) }", "{Thr:1(2 }", "{Thr:1 a }",
                         "{Thr:1 a=, }", "{Thr:1 a=tru, }", "{Thr:1 a=u3:1, }", "{Thr:1 a=0x, }",
                         "{Thr:1 a=\"open", "{Thr:1 a=\"x\" }", "{Thr:1 a=?, }", "{Thr:1 a=true, ",
                         // Values wider than their field are refused, not cut to their low bits.
                         "{Thr:0xffffffffffffffffffffffff }", "{Thr:0x10000000000000000 }", "{Thr:1(0x100000000) }",
                         "{Thr:1 Parent_Adr:0x1ffffffffffffffff }", "{Thr:1 a=u32:0x100000000, }",
                         "{Thr:1 a=0x10000000000000000, }"};
    // Each bad text returns false, and out keeps only the one entity it held before.
    for (const char* t : bad) {
        TCS_ENTITY_LIST out;
        out.append(TCS_ENTITY(kThr, kAdr, false, false));
        EXPECT_FALSE(tcs_entity_list_from_string(t, &out)) << t;
        EXPECT_EQ(out.getCount(), 1u) << t;
    }
}

TEST(TcsEntity, TextFormTakesTheWidestValuesThatFit) {
    TCS_ENTITY_LIST out;
    ASSERT_TRUE(tcs_entity_list_from_string(
        "{Thr:0xffffffffffffffff(0xffffffff) a=u32:0xffffffff, b=0x0000000000000000000000ff, }\n", &out));
    ASSERT_EQ(out.getCount(), 1u);
    EXPECT_EQ(out.at(0)->id.number, ~u64(0));
    EXPECT_EQ(out.at(0)->id.uniquifier, 0xffffffffu);
    u32 a = 0;
    u64 b = 0;
    EXPECT_TRUE(out.at(0)->getUint32("a", &a, 0, 0));
    EXPECT_TRUE(out.at(0)->getUint64("b", &b, 0, 0));
    EXPECT_EQ(a, 0xffffffffu);
    EXPECT_EQ(b, 0xffu);

    TCS_ID id;
    // Seventeen hex digits overflow 64 bits, so null is returned.
    EXPECT_EQ(tcs_id_from_short_form("Thr:0x123456789abcdef01", &id), nullptr);
}

}  // namespace
