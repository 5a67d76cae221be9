// Intrusive lists (linking, reversing, sorting, splicing, value nodes) and
// string lists (adding, removing, sorting, joining and splitting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "util/ut_list.h"

namespace {

// ---------------------------------------------------------------------------
// UTList
// ---------------------------------------------------------------------------

struct Node : UTListNode {
    // Identifier the tests read the list order by.
    int id;
    // Sort key; several nodes may share one, which the stable-sort test relies on.
    int key;
};

// Nodes come from gen_new, the allocator the test pairs with gen_delete; id and key are set here
// and the links are left for the list to set when the node is linked.
Node* make(int id, int key = 0) {
    Node* n = static_cast<Node*>(gen_new(sizeof(Node)));
    n->id = id;
    n->key = key;
    return n;
}

// The ids from the head, after checking that both link chains, head, tail and
// count agree.
std::vector<int> ids(const UTList& list) {
    std::vector<int> forward;
    const UTListNode* prev = nullptr;
    for (UTListNode* n = list.head(); n; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "prev link of node " << static_cast<Node*>(n)->id;
        forward.push_back(static_cast<Node*>(n)->id);
        prev = n;
        // Stops after 1000 nodes, so a next chain that loops back on itself ends the walk instead
        // of running forever.
        if (forward.size() > 1000) break;
    }
    // After the walk prev is the last node reached, which must be the list's tail.
    EXPECT_EQ(list.tail(), prev);
    EXPECT_EQ(list.count(), forward.size());
    return forward;
}

// Makes the same link, tail and count checks as ids, for lists of value nodes, and returns each
// node's stored number.
std::vector<u64> values(const UTList& list) {
    std::vector<u64> out;
    const UTListNode* prev = nullptr;
    for (UTListNode* n = list.head(); n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(static_cast<UTListValueNode*>(n)->value);
        prev = n;
    }
    EXPECT_EQ(list.tail(), prev);
    EXPECT_EQ(list.count(), out.size());
    return out;
}

// Appends one value node per number, in order, and returns the list so calls can be chained.
UTList& fill(UTList& list, std::initializer_list<u64> vs) {
    for (u64 v : vs) list.appendValue(v);
    return list;
}

TEST(UTList, LinkingAtBothEndsAndInFrontOfNodes) {
    UTList list;
    EXPECT_TRUE(list.isEmpty());
    Node* b = make(2);
    Node* d = make(4);
    list.pushBack(b);
    list.pushBack(d);
    list.pushFront(make(1));
    // Places node 3 between 2 and 4.
    list.insertBefore(d, make(3));
    list.insertBefore(nullptr, make(5));   // null: at the tail
    list.insertBefore(list.head(), make(0));  // in front of the head
    EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // Unlinking keeps the node (and its stale links) for the caller.
    UTListNode* head = list.head();
    // unlink takes the node out of both chains without freeing it; the test frees it below.
    list.unlink(head);
    list.unlink(d);
    UTListNode* tail = list.tail();
    list.unlink(tail);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3}));
    // d's stale next is node 5, whose prev was set to node 3 when d left and stayed so when node 5
    // itself was unlinked; node 3 is also d's stale prev.
    EXPECT_EQ(d->next->prev, d->prev);  // links left as they were
    gen_delete(head);
    gen_delete(d);
    gen_delete(tail);
    // Appending after the old tail was unlinked and freed shows the list's tail moved to node 3.
    list.pushBack(make(9));  // the old tail is gone; the list goes on
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3, 9}));
    list.clear();
    EXPECT_EQ(ids(list), std::vector<int>{});
}

TEST(UTList, EraseAndEraseRangeFreeNodesAndReturnTheFollower) {
    UTList list;
    Node* n[6];
    for (int i = 0; i < 6; i++) list.pushBack(n[i] = make(i));
    // erase returns the node after the erased one, or null when the erased node was the tail.
    EXPECT_EQ(list.erase(n[0]), n[1]);
    EXPECT_EQ(list.erase(n[5]), nullptr);
    // The range stops before its end: it starts at n[2] and ends before n[4], so 2 and 3 go and
    // n[4] is returned.
    EXPECT_EQ(list.eraseRange(n[2], n[4]), n[4]);  // 2 and 3, not 4
    EXPECT_EQ(ids(list), (std::vector<int>{1, 4}));
    // A null end erases through the tail and returns null.
    EXPECT_EQ(list.eraseRange(n[4], nullptr), nullptr);  // to the end
    EXPECT_EQ(ids(list), (std::vector<int>{1}));
    // A begin equal to its end names an empty range, so nothing is removed.
    list.eraseRange(list.head(), list.head());  // empty range
    EXPECT_EQ(ids(list), (std::vector<int>{1}));
    list.clear();
}

TEST(UTList, ReverseKeepsBothChainsConsistent) {
    UTList one;
    Node* only = make(7);
    one.pushBack(only);
    // reverse returns the list itself; a single node keeps null links on both sides.
    EXPECT_EQ(one.reverse(), &one);
    EXPECT_EQ(ids(one), std::vector<int>{7});
    EXPECT_EQ(only->next, nullptr);
    EXPECT_EQ(only->prev, nullptr);
    one.clear();

    UTList three;
    for (int i = 1; i <= 3; i++) three.pushBack(make(i));
    three.reverse();
    EXPECT_EQ(ids(three), (std::vector<int>{3, 2, 1}));
    // pushBack and pushFront after reversing check that head and tail were swapped along with the
    // links.
    three.pushBack(make(0));  // tail is right after reversing
    three.pushFront(make(4));  // and the head
    EXPECT_EQ(ids(three), (std::vector<int>{4, 3, 2, 1, 0}));
    three.clear();
}

// The sort passes addresses of node pointers, so each argument is dereferenced once to reach a
// Node; keys here are small, so subtracting them cannot overflow.
int byKey(void*, const void* a, const void* b) {
    const Node* x = *static_cast<Node* const*>(a);
    const Node* y = *static_cast<Node* const*>(b);
    return x->key - y->key;
}

TEST(UTList, StableSortKeepsEqualNodesInOrder) {
    UTList list;
    const int keys[] = {3, 1, 2, 1, 3, 2, 1, 0, 2, 3, 1, 2};
    for (int i = 0; i < 12; i++) list.pushBack(make(i, keys[i]));
    list.sort(true, nullptr, byKey);
    // Grouped by key, each group in insertion order: key 0 is id 7; key 1 ids 1, 3, 6, 10; key 2
    // ids 2, 5, 8, 11; key 3 ids 0, 4, 9.
    EXPECT_EQ(ids(list), (std::vector<int>{7, 1, 3, 6, 10, 2, 5, 8, 11, 0, 4, 9}));

    // Unstable: ordered by key, every node still there once.
    UTList other;
    // Keys taken in reverse so the input differs from the stable case; the order within equal keys
    // is not checked.
    for (int i = 0; i < 12; i++) other.pushBack(make(i, keys[11 - i]));
    other.sort(false, nullptr, byKey);
    std::vector<int> got = ids(other);
    int last_key = -1;
    std::vector<bool> seen(12);
    for (UTListNode* n = other.head(); n; n = n->next) {
        EXPECT_LE(last_key, static_cast<Node*>(n)->key);
        last_key = static_cast<Node*>(n)->key;
        seen[static_cast<Node*>(n)->id] = true;
    }
    // Twelve distinct ids over a count of twelve means no node was lost or repeated.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 12);
    list.clear();
    other.clear();
}

// Reversed three-way comparison: positive when a is smaller, so larger values come first.
int descending(u64 a, u64 b) { return a < b ? 1 : a > b ? -1 : 0; }

TEST(UTList, ValueComparatorsOrderUnsignedValuesAndDelegate) {
    UTList list;
    fill(list, {5, 0xffffffffffffffffull, 0, 7, 5});
    // Values compare as unsigned 64-bit numbers, so the all-ones value sorts last rather than as
    // -1.
    list.sort(true, nullptr, UTList::compareValues);
    EXPECT_EQ(values(list), (std::vector<u64>{0, 5, 5, 7, 0xffffffffffffffffull}));
    // compareValuesWith calls the function passed as context with the two values, here putting the
    // largest first.
    list.sort(false, reinterpret_cast<void*>(descending), UTList::compareValuesWith);
    EXPECT_EQ(values(list), (std::vector<u64>{0xffffffffffffffffull, 7, 5, 5, 0}));
    list.clear();
}

TEST(UTList, SpliceMovesTheWholeChain) {
    struct Case {
        const char* what;
        std::vector<u64> into, other;
        int before;  // index in into, -1 for null
        std::vector<u64> expect;
    };
    const Case cases[] = {
        {"in front of the head", {1, 2}, {8, 9}, 0, {8, 9, 1, 2}},
        {"in the middle", {1, 2}, {8, 9}, 1, {1, 8, 9, 2}},
        {"at the end", {1, 2}, {8, 9}, -1, {1, 2, 8, 9}},
        {"into an empty list", {}, {8, 9}, -1, {8, 9}},
        {"an empty list", {1, 2}, {}, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UTList into, other;
        for (u64 v : c.into) into.appendValue(v);
        for (u64 v : c.other) other.appendValue(v);
        // before stays null for -1, which splices at the end; otherwise it walks c.before steps
        // from the head.
        UTListNode* before = nullptr;
        if (c.before >= 0) {
            before = into.head();
            for (int i = 0; i < c.before; i++) before = before->next;
        }
        // splice returns the source list, which must be left empty with null head and tail.
        EXPECT_EQ(into.splice(before, &other), &other);
        EXPECT_EQ(values(into), c.expect);
        EXPECT_TRUE(other.isEmpty());
        EXPECT_EQ(other.head(), nullptr);
        EXPECT_EQ(other.tail(), nullptr);
        into.clear();
    }
}

// The context points to the wanted id.
bool idIs(UTListNode* n, void* arg) { return static_cast<Node*>(n)->id == *static_cast<int*>(arg); }

TEST(UTList, FindIfReturnsTheFirstMatch) {
    UTList list;
    Node* first3 = make(3);
    list.pushBack(make(1));
    list.pushBack(first3);
    list.pushBack(make(3));
    int want = 3;
    // Two nodes have id 3; the earlier one is returned.
    EXPECT_EQ(list.findIf(&want, idIs), first3);
    want = 4;
    EXPECT_EQ(list.findIf(&want, idIs), nullptr);
    list.clear();
}

TEST(UTList, ValueNodesCopyRemoveFindAndUnique) {
    UTList a, b;
    fill(a, {1, 2, 2, 3, 2});
    // appendCopies makes new value nodes holding the same values; a null source adds nothing.
    b.appendCopies(&a);
    b.appendCopies(nullptr);
    EXPECT_EQ(values(b), (std::vector<u64>{1, 2, 2, 3, 2}));
    EXPECT_NE(b.head(), a.head());  // new nodes

    b.appendCopies(&b);  // a list appended to itself doubles once
    EXPECT_EQ(values(b), (std::vector<u64>{1, 2, 2, 3, 2, 1, 2, 2, 3, 2}));
    b.assignCopies(&b);  // assigning a list to itself keeps it
    EXPECT_EQ(b.count(), 10u);

    b.assignCopies(&a);
    EXPECT_EQ(values(b), (std::vector<u64>{1, 2, 2, 3, 2}));
    // findValue returns the first node holding the value, here the second node, not the later 2s.
    EXPECT_EQ(b.findValue(2), b.head()->next);
    EXPECT_EQ(b.findValue(9), nullptr);

    b.uniqueValues();  // only adjacent runs shrink
    EXPECT_EQ(values(b), (std::vector<u64>{1, 2, 3, 2}));
    // Every node holding the value goes, both remaining 2s.
    b.removeValue(2);
    EXPECT_EQ(values(b), (std::vector<u64>{1, 3}));
    b.removeValue(1);
    b.removeValue(3);
    EXPECT_EQ(values(b), std::vector<u64>{});

    UTList pair;
    fill(pair, {4, 4});
    // A run of two becomes one node; a single node is left as it is.
    pair.uniqueValues();
    EXPECT_EQ(values(pair), std::vector<u64>{4});
    UTList one;
    fill(one, {4});
    one.uniqueValues();
    EXPECT_EQ(values(one), std::vector<u64>{4});
    a.clear();
    pair.clear();
    one.clear();
}

TEST(UTList, DestroyingAListLeavesItsNodesAlone) {
    Node* n = make(1);
    {
        UTList list;
        list.pushBack(n);
    }
    n->id = 2;  // still the caller's (a sanitizer build sees any free)
    EXPECT_EQ(n->id, 2);
    gen_delete(n);
}

// ---------------------------------------------------------------------------
// UTStringList
// ---------------------------------------------------------------------------

// Entries, with null strings shown as "<null>"; checks links, tail and count.
std::vector<std::string> entries(const UTStringList& list) {
    std::vector<std::string> out;
    const UTStringListNode* prev = nullptr;
    for (UTStringListNode* n = list.head(); n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(n->text.isNull() ? "<null>" : n->text.c_str());
        prev = n;
    }
    EXPECT_EQ(list.tail(), prev);
    EXPECT_EQ(list.count(), out.size());
    return out;
}

using Strs = std::vector<std::string>;

// Appends each text in order; a null pointer becomes a null entry.
UTStringList& fill(UTStringList& list, std::initializer_list<const char*> texts) {
    for (const char* t : texts) list.append(t);
    return list;
}

TEST(UTStringList, AddingAtTheEndsAndInFrontOfNodes) {
    UTStringList list;
    list.append("c");
    list.append(UTString("d"));
    list.prepend("b");
    // Each prependConcat joins its parts and puts the result at the head, so the later xyz ends up
    // before a1.
    list.prependConcat("a", "1");
    list.prependConcat("x", "y", "z");
    // A null part adds nothing, so the entry is just e.
    list.appendConcat("e", nullptr);
    list.appendConcat("f", "g", "h");
    // A null pointer gives an entry whose text is null, kept apart from the empty entry appended
    // next.
    list.append(static_cast<const char*>(nullptr));
    list.append("");
    EXPECT_EQ(entries(list), (Strs{"xyz", "a1", "b", "c", "d", "e", "fgh", "<null>", ""}));

    UTStringListNode* c = list.find("c");
    ASSERT_NE(c, nullptr);
    // insertBefore returns the new node, linked directly before c.
    UTStringListNode* made = list.insertBefore(c, "bb");
    EXPECT_EQ(made->next, c);
    list.insertBefore(list.head(), UTString("first"));
    list.insertBefore(nullptr, "last");
    EXPECT_EQ(entries(list), (Strs{"first", "xyz", "a1", "b", "bb", "c", "d", "e", "fgh", "<null>", "", "last"}));

    // Range-for over the texts.
    std::string all;
    // The null and empty entries add nothing to the expected text.
    for (const UTString& s : list) all += s.c_str();
    EXPECT_EQ(all, "firstxyza1bbbcdefghlast");
}

TEST(UTStringList, LinkingCallerMadeNodes) {
    UTStringList list;
    // Each node is built with its text and null links; the link calls set the links.
    list.linkLast(new UTStringListNode{UTString("b"), nullptr, nullptr});
    list.linkFirst(new UTStringListNode{UTString("a"), nullptr, nullptr});
    list.linkBefore(list.tail(), new UTStringListNode{UTString("ab"), nullptr, nullptr});
    // A null position links at the tail, as insertBefore does.
    list.linkBefore(nullptr, new UTStringListNode{UTString("c"), nullptr, nullptr});
    EXPECT_EQ(entries(list), (Strs{"a", "ab", "b", "c"}));
}

TEST(UTStringList, CopiesAndAssignment) {
    UTStringList a;
    fill(a, {"x", "y"});
    // Constructing from a pointer copies the entries into new nodes; a null pointer gives an empty
    // list.
    UTStringList b(&a);
    UTStringList c(static_cast<const UTStringList*>(nullptr));
    EXPECT_EQ(entries(b), (Strs{"x", "y"}));
    EXPECT_EQ(entries(c), Strs{});
    b.append("z");
    EXPECT_EQ(entries(a), (Strs{"x", "y"}));  // independent nodes

    // clone returns a newly allocated copy that the caller deletes, and null for a null source.
    UTStringList* d = UTStringList::clone(&b);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(entries(*d), (Strs{"x", "y", "z"}));
    delete d;
    EXPECT_EQ(UTStringList::clone(nullptr), nullptr);

    // Assigning a pointer replaces the entries with copies; assigning null empties the list.
    b = &a;
    EXPECT_EQ(entries(b), (Strs{"x", "y"}));
    b = static_cast<const UTStringList*>(nullptr);
    EXPECT_EQ(entries(b), Strs{});
    UTStringList& same = a;
    a = same;  // self-assignment keeps the entries
    EXPECT_EQ(entries(a), (Strs{"x", "y"}));

    a.appendAll(&a);  // a list appended to itself doubles once
    EXPECT_EQ(entries(a), (Strs{"x", "y", "x", "y"}));
    a.appendAll(nullptr);
    EXPECT_EQ(a.count(), 4u);
}

TEST(UTStringList, EqualityComparesCountAndPairs) {
    UTStringList a, b;
    fill(a, {"p", "q"});
    fill(b, {"p", "q"});
    // Equal only with equal counts and equal texts pair by pair; the comparison is case sensitive,
    // as q and Q differ below.
    EXPECT_TRUE(a == b);
    b.append("r");
    EXPECT_FALSE(a == b);
    b.removeLast();
    b.tail()->text = "Q";
    EXPECT_TRUE(a != b);
    UTStringList e1, e2;
    EXPECT_TRUE(e1 == e2);
}

TEST(UTStringList, FindAndRemoveByText) {
    UTStringList list;
    list.append("a");
    list.append(static_cast<const char*>(nullptr));
    list.append("b");
    list.append("");
    list.append("a");
    // A null text finds the first empty entry (a null string counts as empty).
    EXPECT_EQ(list.find(static_cast<const char*>(nullptr)), list.head()->next);
    EXPECT_EQ(list.find(UTString("b")), list.head()->next->next);
    EXPECT_EQ(list.find("zz"), nullptr);

    // Removing by null drops the null entry and the empty one, since both count as empty.
    list.removeAll(static_cast<const char*>(nullptr));
    EXPECT_EQ(entries(list), (Strs{"a", "b", "a"}));

    // The text may be the string of an entry that goes.
    list.removeAll(list.head()->text);
    EXPECT_EQ(entries(list), (Strs{"b"}));
    list.removeAll(list.head()->text.c_str());
    EXPECT_EQ(entries(list), Strs{});

    UTStringList x, drop;
    fill(x, {"1", "2", "3", "2", "4"});
    fill(drop, {"2", "4", "9"});
    // Every entry whose text appears in drop goes, each occurrence (both 2s); texts absent here,
    // such as 9, are ignored.
    x.removeAllIn(&drop);
    EXPECT_EQ(entries(x), (Strs{"1", "3"}));
    x.removeAllIn(nullptr);
    EXPECT_EQ(x.count(), 2u);
    // Passing the list itself removes every entry.
    x.removeAllIn(&x);
    EXPECT_EQ(entries(x), Strs{});

    UTStringList y;
    y.removeLast();  // nothing on an empty list
    fill(y, {"m", "n"});
    UTStringListNode* second = y.head()->next;
    // erase returns the node that followed the erased one.
    EXPECT_EQ(y.erase(y.head()), second);
    EXPECT_EQ(entries(y), Strs{"n"});
}

// Arguments are UTString addresses; strcasecmp makes entries differing only in case compare equal.
int caseless(void*, const void* a, const void* b) {
    return strcasecmp(static_cast<const UTString*>(a)->c_str(), static_cast<const UTString*>(b)->c_str());
}

TEST(UTStringList, SortWithAndWithoutUnique) {
    struct Case {
        std::vector<const char*> in;
        bool stable, unique;
        gen_compare_fn compare;
        Strs expect;
    };
    const Case cases[] = {
        {{"b", "a", "b", "a"}, false, true, UTStringList::compareEntries, {"a", "b"}},
        {{"b", "a", "b", "a"}, true, false, UTStringList::compareEntries, {"a", "a", "b", "b"}},
        // Unsigned byte order: 0xE9 after 'z'.
        {{"\xe9t\xe9", "z", "a"}, false, false, UTStringList::compareEntries, {"a", "z", "\xe9t\xe9"}},
        // Stable keeps equal entries in their order; unique keeps the first.
        {{"B", "a", "b", "A", "c"}, true, false, caseless, {"a", "A", "B", "b", "c"}},
        {{"B", "a", "b", "A", "c"}, true, true, caseless, {"a", "A", "B", "b", "c"}},
        {{"x", "x", "x"}, false, true, UTStringList::compareEntries, {"x"}},
        {{"x"}, false, true, UTStringList::compareEntries, {"x"}},
    };
    for (const Case& c : cases) {
        UTStringList list;
        for (const char* t : c.in) list.append(t);
        // Each case builds a fresh list, sorts it with the case's flags and comparator, and
        // compares the whole result.
        list.sort(c.stable, c.unique, c.compare);
        EXPECT_EQ(entries(list), c.expect);
    }
}

TEST(UTStringList, JoinIntoAString) {
    struct Case {
        std::vector<const char*> in;
        const char* separator;
        const char* before;
        const char* expect;
    };
    const Case cases[] = {
        {{"x", "y"}, ",", "", "x,y"},
        {{"x", "y"}, ",", "w", "w,x,y"},
        {{"x", "y"}, nullptr, "w", "wxy"},
        {{"x", "", "y"}, ", ", "", "x, , y"},
        {{}, ",", "w", "w"},
        {{"only"}, "--", "", "only"},
    };
    for (const Case& c : cases) {
        UTStringList list;
        for (const char* t : c.in) list.append(t);
        UTString out(c.before);
        // A separator goes before an entry whenever the output is not empty, so a non-empty
        // starting text gets one ahead of the first entry; an empty list leaves the starting text
        // and a null separator joins with nothing between.
        list.join(c.separator, &out);
        EXPECT_STREQ(out.c_str(), c.expect);
    }
    UTStringList list;
    fill(list, {"a"});
    list.join(",", nullptr);  // nothing to write into

    // The separator may lie inside the output string itself.
    UTString out(",");
    fill(list, {"b"});
    // out starts as a comma, which is not empty, so a separator also precedes a: "," then ",,a"
    // then ",,a,b", read from out's own buffer while out grows.
    list.join(out.c_str(), &out);
    EXPECT_STREQ(out.c_str(), ",,a,b");
}

TEST(UTStringList, SplitAtSeparatorCharacters) {
    struct Case {
        const char* separators;
        const char* text;
        Strs expect;
    };
    const Case cases[] = {
        {",", "a,,b", {"a", "b"}},
        {",;", ";a,b;c,", {"a", "b", "c"}},
        {"", "a,b", {"a,b"}},
        {",", "", {}},
        {",", ",,,", {}},
        {" ", "one", {"one"}},
    };
    for (const Case& c : cases) {
        UTStringList list;
        list.append("pre");
        // Pieces are appended after the existing pre entry; runs of separators and leading or
        // trailing ones give no empty entries, and an empty separator set keeps the text whole.
        list.split(UTString(c.separators), UTString(c.text));
        Strs expect{"pre"};
        expect.insert(expect.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(entries(list), expect) << c.text;
    }
    // Splitting an entry of the list into the same list.
    UTStringList self;
    self.append("p:q");
    // The source text belongs to the head entry; the head keeps p:q and the pieces follow it.
    self.split(UTString(":"), self.head()->text);
    EXPECT_EQ(entries(self), (Strs{"p:q", "p", "q"}));
}

}  // namespace
