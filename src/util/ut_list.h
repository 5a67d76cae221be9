// Doubly linked lists of the utility library.
//
// UTList is intrusive: it links nodes that the caller allocates and whose
// first two words are the links (derive the node type from UTListNode). The
// list never allocates while linking or unlinking and its destructor leaves
// the nodes alone; only the operations documented as freeing (clear, erase,
// eraseRange, removeValue, uniqueValues) release nodes, with gen_delete, so
// nodes handed to those must come from gen_new (plain `new`, which is
// gen_new in this program). Freed nodes are not destroyed: node types used
// with the freeing operations must be trivially destructible.
//
// UTListValueNode is the ready-made node that carries one 64-bit value.
//
// UTStringList owns its nodes, each holding a UTString; every operation that
// adds copies the text into a new node, every operation that removes
// destroys the node's string and frees the node.
//
// Neither list is locked: a list belongs to one owner on one thread. A node
// passed to a linking operation must not be linked into any list.
#pragma once

#include "base/gen_sort.h"
#include "base/gen_types.h"
#include "util/ut_string.h"

// The links every UTList node begins with.
struct UTListNode {
    UTListNode* next;
    UTListNode* prev;
};

// A node carrying one 64-bit value.
struct UTListValueNode : UTListNode {
    u64 value;
};

class UTList {
public:
    // predicate(node, argument): true for the node sought.
    typedef bool (*Predicate)(UTListNode* node, void* argument);
    // The function handed as context to compareValuesWith.
    typedef int (*ValueCompare)(u64 a, u64 b);

    constexpr UTList() : m_head(nullptr), m_tail(nullptr), m_count(0) {}
    ~UTList() {}

    UTList(const UTList&) = delete;
    UTList& operator=(const UTList&) = delete;

    UTListNode* head() const { return m_head; }
    UTListNode* tail() const { return m_tail; }
    u32 count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

    // Linking (never allocates); each returns the node.
    UTListNode* pushBack(UTListNode* node);
    UTListNode* pushFront(UTListNode* node);
    // Links node in front of before; a null before means at the tail.
    UTListNode* insertBefore(UTListNode* before, UTListNode* node);
    // Unlinks without freeing; the node's own links are left as they were.
    void unlink(UTListNode* node);

    // Freeing operations (gen_delete).
    // Unlinks and frees the node; returns its successor.
    UTListNode* erase(UTListNode* node);
    // Frees every node from first up to, not including, last (null: to the end).
    UTListNode* eraseRange(UTListNode* first, UTListNode* last);
    void clear();

    UTList* reverse();
    // Sorts the nodes: compare(context, &nodeA, &nodeB) receives pointers to
    // node pointers. Stable keeps equal nodes in their former order.
    void sort(bool stable, void* context, gen_compare_fn compare);
    // Moves all of other's nodes, in order, in front of before (null: at the
    // end); other is left empty. Returns other.
    UTList* splice(UTListNode* before, UTList* other);
    // The first node from the head for which predicate(node, argument) holds.
    UTListNode* findIf(void* argument, Predicate predicate) const;

    // Value nodes: every node of the list must be a UTListValueNode.
    // Appends a new value node (gen_new) for each node of other (null: none).
    void appendCopies(const UTList* other);
    void assignCopies(const UTList* other);
    // Appends one new value node and returns it.
    UTListValueNode* appendValue(u64 value);
    // Frees every node holding that value.
    void removeValue(u64 value);
    UTListValueNode* findValue(u64 value) const;
    // Shrinks each run of adjacent equal values to its first node.
    void uniqueValues();

    // Comparators for sort over value nodes.
    // By the values as unsigned 64-bit numbers; the context is not used.
    static int compareValues(void* context, const void* a, const void* b);
    // The context is a ValueCompare that receives the two values.
    static int compareValuesWith(void* context, const void* a, const void* b);

private:
    UTListNode* m_head;
    UTListNode* m_tail;
    u32 m_count;
};

// A node of UTStringList: the text first, then the links.
struct UTStringListNode {
    UTString text;
    UTStringListNode* next;
    UTStringListNode* prev;
};

class UTStringList {
public:
    UTStringList() : m_head(nullptr), m_tail(nullptr), m_count(0) {}
    // Copies every string of other in order; a null other gives an empty list.
    explicit UTStringList(const UTStringList* other);
    UTStringList(const UTStringList& other) : UTStringList(&other) {}
    ~UTStringList();

    // clear, then copies of other's strings (none for null).
    UTStringList& operator=(const UTStringList* other);
    UTStringList& operator=(const UTStringList& other) { return *this = &other; }

    // A new list (gen_new) copied from other; null for null.
    static UTStringList* clone(const UTStringList* other);

    UTStringListNode* head() const { return m_head; }
    UTStringListNode* tail() const { return m_tail; }
    u32 count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

    void clear();

    // Adding at the tail.
    UTStringListNode* append(const UTString& text);
    UTStringListNode* append(const char* text);  // null: a null string entry
    UTStringListNode* appendConcat(const char* a, const char* b);
    UTStringListNode* appendConcat(const char* a, const char* b, const char* c);
    void appendAll(const UTStringList* other);

    // Adding at the head.
    UTStringListNode* prepend(const UTString& text);
    UTStringListNode* prepend(const char* text);
    UTStringListNode* prependConcat(const char* a, const char* b);
    UTStringListNode* prependConcat(const char* a, const char* b, const char* c);

    // Adding in front of a node; a null before means at the tail.
    UTStringListNode* insertBefore(UTStringListNode* before, const UTString& text);
    UTStringListNode* insertBefore(UTStringListNode* before, const char* text);

    // Linking a caller-made node (gen_new; the list owns it from then on).
    UTStringListNode* linkLast(UTStringListNode* node);
    UTStringListNode* linkFirst(UTStringListNode* node);
    UTStringListNode* linkBefore(UTStringListNode* before, UTStringListNode* node);

    // Removing.
    UTStringListNode* erase(UTStringListNode* node);  // returns the successor
    void removeLast();
    // Every entry equal to the text (a null text matches the empty entries).
    void removeAll(const char* text);
    void removeAll(const UTString& text);
    // Every entry that occurs in other; nothing for null.
    void removeAllIn(const UTStringList* other);

    // The first entry equal to the text (a null text finds an empty entry).
    UTStringListNode* find(const char* text) const;
    UTStringListNode* find(const UTString& text) const;

    bool operator==(const UTStringList& other) const;
    bool operator!=(const UTStringList& other) const { return !(*this == other); }

    // Sorts the entries; compare(null, &stringA, &stringB) receives pointers
    // to UTString. With unique set, each run of equal adjacent entries is
    // reduced to its first.
    void sort(bool stable, bool unique, gen_compare_fn compare);
    // Ascending unsigned byte order (strcmp) of two UTString elements.
    static int compareEntries(void* context, const void* a, const void* b);

    // Appends the entries to out, separated by the separator (also in front
    // of the first when out was not empty). Nothing for an empty list or a
    // null out; a null separator adds nothing between entries.
    void join(const char* separator, UTString* out) const;
    // Appends the non-empty pieces of text between any of the separator
    // characters; with no separators the whole text is one entry.
    void split(const UTString& separators, const UTString& text);

    // Range-for over the entries' texts.
    class const_iterator {
    public:
        explicit const_iterator(const UTStringListNode* node) : m_node(node) {}
        const UTString& operator*() const { return m_node->text; }
        const UTString* operator->() const { return &m_node->text; }
        const_iterator& operator++() {
            m_node = m_node->next;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_node == other.m_node; }
        bool operator!=(const const_iterator& other) const { return m_node != other.m_node; }
        const UTStringListNode* node() const { return m_node; }

    private:
        const UTStringListNode* m_node;
    };
    const_iterator begin() const { return const_iterator(m_head); }
    const_iterator end() const { return const_iterator(nullptr); }

private:
    UTStringListNode* newNode(const UTString& text);
    UTStringListNode* newNode(const char* text);

    UTStringListNode* m_head;
    UTStringListNode* m_tail;
    u32 m_count;
};
