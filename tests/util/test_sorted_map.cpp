#include "util/sorted_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "util/ut_string.h"

namespace {

using U64Map = SortedMap<u64, u64>;

// Checks the tree against the list: an in-order walk of the tree visits
// exactly the list's nodes in the list's order, the count matches, and the
// list is consistent in both directions.
template <class M>
void expectConsistent(M& m) {
    using Node = typename M::Node;
    std::vector<Node*> fromTree;
    std::vector<Node*> stack;
    for (Node* t = m.root(); t || !stack.empty();) {
        while (t) {
            stack.push_back(t);
            t = t->left;
        }
        t = stack.back();
        stack.pop_back();
        fromTree.push_back(t);
        t = t->right;
    }
    std::vector<Node*> fromList;
    for (auto it = m.begin(); it != m.end(); ++it) fromList.push_back(it.node());
    ASSERT_EQ(fromTree, fromList);
    ASSERT_EQ(fromList.size(), size_t(m.size()));
    std::vector<Node*> backwards;
    for (auto it = m.end(); it != m.begin();) backwards.push_back((--it).node());
    ASSERT_EQ(std::vector<Node*>(backwards.rbegin(), backwards.rend()), fromList);
}

TEST(SortedMap, EmptyContainer) {
    U64Map m;
    EXPECT_EQ(m.find(5), nullptr);
    EXPECT_EQ(m.lower_bound(5), m.end());
    EXPECT_EQ(m.upper_bound(5), m.end());
    EXPECT_EQ(m.floor(5), m.end());
    EXPECT_FALSE(m.erase(5));
    EXPECT_EQ(m.first(), nullptr);
    EXPECT_EQ(m.begin(), m.end());
    m.clear();
    EXPECT_EQ(m.size(), 0u);
}

TEST(SortedMap, UniqueInsertOfPresentKey) {
    U64Map m;
    for (u64 k : {50, 20, 80, 10, 30}) EXPECT_TRUE(m.insert(k, k * 10));
    EXPECT_FALSE(m.insert(20, 999));
    EXPECT_EQ(m.size(), 5u);
    ASSERT_NE(m.root(), nullptr);
    EXPECT_EQ(m.root()->key, 20u);  // the present key's node is the root
    EXPECT_EQ(m.root()->value, 200u);
    expectConsistent(m);
}

TEST(SortedMap, EqualKeysKeepInsertionOrder) {
    U64Map m;
    m.insertEqual(7, 1);
    m.insertEqual(3, 0);
    m.insertEqual(7, 2);
    m.insertEqual(9, 9);
    m.insertEqual(7, 3);
    std::vector<u64> order;
    for (auto& n : m) order.push_back(n.value);
    EXPECT_EQ(order, (std::vector<u64>{0, 1, 2, 3, 9}));
    EXPECT_EQ(m.lower_bound(7)->value, 1u);
    EXPECT_EQ(m.upper_bound(7)->key, 9u);
    EXPECT_EQ(m.floor(7)->value, 3u);
    EXPECT_EQ(m.floor(8)->value, 3u);
    EXPECT_EQ(m.floor(2), m.end());
    EXPECT_EQ(m.floor(5)->key, 3u);
    EXPECT_EQ(m.floor(100)->key, 9u);
    EXPECT_EQ(m.upper_bound(9), m.end());
    EXPECT_EQ(m.lower_bound(10), m.end());
    expectConsistent(m);

    // A copy inserts every node in order: equal keys keep their order.
    U64Map copy(m);
    std::vector<u64> copied;
    for (auto& n : copy) copied.push_back(n.value);
    EXPECT_EQ(copied, order);
    expectConsistent(copy);
}

TEST(SortedMap, SubscriptInsertsTheDefaultValueOnce) {
    SortedMap<u64, void*> m;
    void*& slot = m[42];
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(&m[42], &slot);
    slot = &m;
    EXPECT_EQ(m.find(42)->value, &m);
    EXPECT_EQ(m.size(), 1u);
}

TEST(SortedMap, EraseRootWithTwoSubtrees) {
    U64Map m;
    for (u64 k : {40, 20, 60, 10, 30, 50, 70}) m.insert(k, k);
    ASSERT_NE(m.find(40), nullptr);
    // Make sure the root has both subtrees before removing it.
    ASSERT_NE(m.root()->left, nullptr);
    ASSERT_NE(m.root()->right, nullptr);
    m.eraseRoot();
    EXPECT_EQ(m.size(), 6u);
    EXPECT_EQ(m.root()->key, 30u);  // the removed node's predecessor
    EXPECT_EQ(m.find(40), nullptr);
    expectConsistent(m);
    std::vector<u64> keys;
    for (auto& n : m) keys.push_back(n.key);
    EXPECT_EQ(keys, (std::vector<u64>{10, 20, 30, 50, 60, 70}));
}

// Ascending inserts followed by ascending finds stay cheap: each found key is
// near the root, so the number of comparisons grows linearly.
TEST(SortedMap, SequentialAccessIsCheap) {
    struct CountingLess {
        u64* calls;
        bool operator()(u64 a, u64 b) const {
            ++*calls;
            return a < b;
        }
    };
    u64 calls = 0;
    SortedMap<u64, void, CountingLess> m{CountingLess{&calls}};
    const u64 n = 100000;
    for (u64 k = 0; k < n; k++) m.insert(k);
    EXPECT_LT(calls, 4 * n);
    calls = 0;
    for (u64 k = 0; k < n; k++) ASSERT_NE(m.find(k), nullptr);
    EXPECT_LT(calls, 10 * n);
}

TEST(SortedMap, ClassKeysAndValuesAreCopiedAndReleased) {
    SortedMap<UTString, UTString> m;
    UTString key("alpha");
    m.insert(key, UTString("one"));
    m.insertEqual(UTString("beta"), UTString("two"));
    m.insertEqual(UTString("beta"), UTString("three"));
    EXPECT_EQ(key.repWord(), 72u);  // the node shares the key's text
    EXPECT_TRUE(m.find(UTString("alpha"))->value == "one");
    EXPECT_TRUE(m.erase(UTString("alpha")));
    EXPECT_EQ(key.repWord(), 40u);  // released with the node
    UTString& v = m[UTString("gamma")];
    EXPECT_TRUE(v.isNull());
    v = "set";
    EXPECT_TRUE(m.find(UTString("gamma"))->value == "set");
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    m.insert(UTString("again"), UTString("x"));  // usable after clear
    EXPECT_EQ(m.size(), 1u);
}

// A value holding a nested map, as the merge entries of the trace host do:
// copying the outer map copies every nested map, and destroying it releases
// them all (checked by the leak checker of the sanitizer build).
TEST(SortedMap, NestedMapsCopyDeeply) {
    struct Entry {
        u64 key = 0;
        U64Map ranges;
    };
    SortedMap<u64, Entry> outer;
    Entry e;
    e.key = 1;
    e.ranges.insert(10, 20);
    e.ranges.insert(30, 40);
    outer.insertEqual(1, e);
    Entry& stored = outer[1];
    stored.ranges.insert(50, 60);
    EXPECT_EQ(e.ranges.size(), 2u);  // the original is unaffected
    SortedMap<u64, Entry> copy(outer);
    copy[1].ranges.erase(10);
    EXPECT_EQ(outer[1].ranges.size(), 3u);
    EXPECT_EQ(copy[1].ranges.size(), 2u);
    SortedMap<u64, Entry> moved(std::move(copy));
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(moved[1].ranges.size(), 2u);
    expectConsistent(moved);
}

TEST(SortedMap, TextKeysAndStatefulComparator) {
    SortedMap<const char*, u64, SortedMapStrLess> names;
    char a[] = "main", b[] = "init", c[] = "main";
    names.insertEqual(a, 1);
    names.insertEqual(b, 2);
    names.insertEqual(c, 3);  // a different pointer, an equal text
    EXPECT_EQ(names.lower_bound("main")->value, 1u);
    EXPECT_EQ(names.floor("main")->value, 3u);
    EXPECT_EQ(names.first()->value, 2u);

    struct ByLowByte {
        u64 mask;
        bool operator()(u64 x, u64 y) const { return (x & mask) < (y & mask); }
    };
    SortedMap<u64, void, ByLowByte> set{ByLowByte{0xFF}};
    EXPECT_TRUE(set.insert(0x105));
    EXPECT_FALSE(set.insert(0x205));  // equal under the comparator
    EXPECT_TRUE(set.insert(0x104));
    EXPECT_EQ(set.first()->key, 0x104u);
    EXPECT_EQ(set.comparator().mask, 0xFFu);
}

// Random operations against std::multimap, which also keeps equal keys in
// insertion order.  Values are unique insertion numbers, so the walk checks
// node identity, not only keys.
TEST(SortedMap, DifferentialAgainstMultimap) {
    std::mt19937_64 rng(12345);
    U64Map m;
    std::multimap<u64, u64> model;
    u64 nextValue = 1;
    const u64 keyRange = 300;
    for (int step = 0; step < 100000; step++) {
        u64 k = rng() % keyRange;
        int op = int(rng() % 100);
        if (op < 25) {
            u64 v = nextValue++;
            bool present = model.count(k) != 0;
            EXPECT_EQ(m.insert(k, v), !present) << step;
            if (!present) model.emplace(k, v);
            ASSERT_EQ(m.root()->key, k);
        } else if (op < 50) {
            u64 v = nextValue++;
            m.insertEqual(k, v);
            model.emplace(k, v);
        } else if (op < 65) {
            U64Map::Node* n = m.find(k);
            auto range = model.equal_range(k);
            if (range.first == range.second) {
                ASSERT_EQ(n, nullptr) << step;
                EXPECT_FALSE(m.erase(k));
            } else {
                ASSERT_NE(n, nullptr) << step;
                u64 v = n->value;  // the node erase(key) removes
                EXPECT_TRUE(m.erase(k));
                auto it = range.first;
                while (it != range.second && it->second != v) ++it;
                ASSERT_NE(it, range.second) << step;
                model.erase(it);
            }
        } else if (op < 72) {
            // Erase a specific node: the second of its equal keys if any.
            auto it = model.lower_bound(k);
            if (it != model.end()) {
                auto mine = m.lower_bound(k);
                ASSERT_NE(mine, m.end());
                auto next = std::next(it);
                if (next != model.end() && next->first == it->first) {
                    ++it;
                    ++mine;
                }
                ASSERT_EQ(mine->value, it->second);
                m.erase(mine.node());
                model.erase(it);
            }
        } else if (op < 80) {
            auto it = model.lower_bound(k);
            auto mine = m.lower_bound(k);
            if (it == model.end())
                ASSERT_EQ(mine, m.end()) << step;
            else
                ASSERT_EQ(mine->value, it->second) << step;
        } else if (op < 88) {
            auto it = model.upper_bound(k);
            auto mine = m.upper_bound(k);
            if (it == model.end())
                ASSERT_EQ(mine, m.end()) << step;
            else
                ASSERT_EQ(mine->value, it->second) << step;
        } else if (op < 96) {
            auto it = model.upper_bound(k);
            auto mine = m.floor(k);
            if (it == model.begin())
                ASSERT_EQ(mine, m.end()) << step;
            else
                ASSERT_EQ(mine->value, std::prev(it)->second) << step;
        } else if (op < 99) {
            U64Map::Node* n = m.find(k);
            auto range = model.equal_range(k);
            if (range.first == range.second) {
                ASSERT_EQ(n, nullptr);
            } else {
                ASSERT_NE(n, nullptr);
                ASSERT_EQ(m.root(), n);
                ASSERT_EQ(n->key, k);
            }
        } else if (rng() % 20 == 0) {
            m.clear();
            model.clear();
        }
        ASSERT_EQ(m.size(), model.size()) << step;
        auto it = model.begin();
        for (auto& n : m) {
            ASSERT_EQ(n.key, it->first) << step;
            ASSERT_EQ(n.value, it->second) << step;
            ++it;
        }
        if (step % 64 == 0) expectConsistent(m);
    }
    expectConsistent(m);
}

}  // namespace
