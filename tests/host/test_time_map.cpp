// Merged range set: merging, queries, and a randomized check against a
// plain bitmap of the same additions.
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <utility>
#include <vector>

#include "host/decode/time_map.h"

namespace {

using Ranges = std::vector<std::pair<u64, u64>>;

// Collects the stored ranges in the order forEach gives them.
Ranges ranges(TimeMap& m) {
    Ranges out;
    m.forEach([&](u64 s, u64 e) { out.push_back({s, e}); });
    return out;
}

// Adds each half-open range in the given order.
TimeMap make(const Ranges& adds) {
    TimeMap m;
    for (auto [s, e] : adds) m.add(s, e);
    return m;
}

TEST(TimeMap, AdditionsMerge) {
    struct Case {
        const char* what;
        Ranges adds;
        Ranges expected;
    };
    const Case cases[] = {
        {"empty and reversed ranges change nothing", {{5, 5}, {7, 3}}, {}},
        {"touching ranges join", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"a gap of one keeps two", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
        {"filling the gap joins three", {{0, 10}, {20, 30}, {10, 20}}, {{0, 30}}},
        {"swallows inner ranges only", {{10, 20}, {30, 40}, {150, 160}, {0, 100}}, {{0, 100}, {150, 160}}},
        {"extends a range at its left", {{10, 20}, {5, 12}}, {{5, 20}}},
        {"inside an existing range", {{0, 100}, {10, 20}}, {{0, 100}}},
        {"starts inside, reaches past several", {{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
        {"same start, longer", {{10, 20}, {10, 30}}, {{10, 30}}},
        {"top of the value range", {{~u64(0) - 10, ~u64(0)}, {~u64(0) - 20, ~u64(0) - 10}}, {{~u64(0) - 20, ~u64(0)}}},
    };
    for (const Case& c : cases) {
        TimeMap m = make(c.adds);
        m.validate_on_add = true;
        EXPECT_EQ(ranges(m), c.expected) << c.what;
        // Checks the stored ranges against the map's own invariants after the merges.
        EXPECT_TRUE(m.validate()) << c.what;
    }
}

TEST(TimeMap, Queries) {
    // Ranges are half-open: [0, 10) holds 9 but not 10, and [10, 20) does not overlap it.
    TimeMap m = make({{0, 10}});
    EXPECT_FALSE(m.contains(10));
    EXPECT_TRUE(m.contains(0));
    EXPECT_TRUE(m.contains(9));
    EXPECT_FALSE(m.overlaps(10, 20));
    EXPECT_TRUE(m.overlaps(9, 20));
    EXPECT_TRUE(m.overlaps(5, 6));

    TimeMap two = make({{10, 20}, {30, 40}});
    EXPECT_FALSE(two.contains(5));
    EXPECT_FALSE(two.contains(25));
    EXPECT_TRUE(two.contains(35));
    EXPECT_FALSE(two.overlaps(20, 30));  // exactly the gap
    EXPECT_TRUE(two.overlaps(0, 11));
    EXPECT_TRUE(two.overlaps(39, 100));
    EXPECT_FALSE(two.overlaps(40, 100));
    EXPECT_TRUE(two.containsRange(10, 20));
    EXPECT_TRUE(two.containsRange(32, 38));
    // 15..35 spans the gap from 20 to 30, so it is not inside any stored range.
    EXPECT_FALSE(two.containsRange(15, 35));
    EXPECT_FALSE(two.containsRange(5, 15));
}

TEST(TimeMap, FirstRangeOfEmptySetLeavesOutputs) {
    TimeMap m;
    u64 s = 77, e = 88;
    // On an empty map it returns false and leaves both outputs as they were.
    EXPECT_FALSE(m.firstRange(&s, &e));
    EXPECT_EQ(s, 77u);
    EXPECT_EQ(e, 88u);
    EXPECT_FALSE(m.contains(0));
    EXPECT_FALSE(m.overlaps(0, ~u64(0)));
    m.add(50, 60);
    m.add(5, 6);
    // The range with the lowest start comes first, whatever order the adds came in.
    ASSERT_TRUE(m.firstRange(&s, &e));
    EXPECT_EQ(s, 5u);
    EXPECT_EQ(e, 6u);
}

// Random additions on a small domain, compared value by value with a bitmap.
TEST(TimeMap, MatchesBitmapModel) {
    constexpr u64 kDomain = 256;
    // A fixed seed makes each failing round reproducible.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; round++) {
        TimeMap m;
        m.validate_on_add = true;
        std::bitset<kDomain> model;
        const int adds = 1 + int(rng() % 12);
        for (int i = 0; i < adds; i++) {
            const u64 s = rng() % kDomain;
            // Ends go up to 256 so ranges can reach the top of the domain; a start not below the
            // end adds nothing, as the empty model loop does.
            const u64 e = rng() % (kDomain + 1);
            m.add(s, e);
            for (u64 v = s; v < e; v++) model.set(v);
        }
        // Stored ranges are disjoint and separated by gaps.
        Ranges r = ranges(m);
        for (size_t i = 0; i < r.size(); i++) {
            ASSERT_LT(r[i].first, r[i].second);
            if (i > 0) {
                // Strictly greater: ranges that touch must have been merged into one.
                ASSERT_GT(r[i].first, r[i - 1].second);
            }
        }
        for (u64 v = 0; v < kDomain; v++) ASSERT_EQ(m.contains(v), model.test(v)) << "round " << round << " v " << v;
        for (int q = 0; q < 50; q++) {
            const u64 s = rng() % kDomain;
            // Queries may run past the domain; values there count as absent in the model.
            const u64 e = s + 1 + rng() % 40;
            bool any = false, all = true;
            for (u64 v = s; v < e; v++) {
                const bool in = v < kDomain && model.test(v);
                any |= in;
                all &= in;
            }
            ASSERT_EQ(m.overlaps(s, e), any) << s << ".." << e;
            ASSERT_EQ(m.containsRange(s, e), all) << s << ".." << e;
        }
    }
}

}  // namespace
