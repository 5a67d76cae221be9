// Intrusive and string lists of the utility library.
#include "util/ut_list.h"

#include <cstring>
#include <new>

#include "base/gen_mem.h"

namespace {

// Linking shared by both doubly linked lists (head, tail and count kept by
// the list; nodes carry next and prev).
template <class Node>
Node* link_back(Node*& head, Node*& tail, u32& count, Node* node) {
    // The node's old links are overwritten without unlinking, so it must not still belong to a
    // list.
    node->next = nullptr;
    node->prev = tail;
    // An empty list has a null tail; the node then becomes the head as well, e.g. pushing A onto
    // an empty list gives head = tail = A and count 1.
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    count++;
    return node;
}

template <class Node>
Node* link_front(Node*& head, Node*& tail, u32& count, Node* node) {
    node->prev = nullptr;
    node->next = head;
    // An empty list has a null head, so the node becomes the tail too.
    if (head)
        head->prev = node;
    else
        tail = node;
    head = node;
    count++;
    return node;
}

template <class Node>
Node* link_before(Node*& head, Node*& tail, u32& count, Node* before, Node* node) {
    // A null position means the node goes at the end.
    if (!before) return link_back(head, tail, count, node);
    node->next = before;
    node->prev = before->prev;
    // When before is the head, the new node becomes the head.
    if (before->prev)
        before->prev->next = node;
    else
        head = node;
    before->prev = node;
    count++;
    return node;
}

}  // namespace

// ===========================================================================
// UTList
// ===========================================================================

UTListNode* UTList::pushBack(UTListNode* node) {
    return link_back(m_head, m_tail, m_count, node);
}

UTListNode* UTList::pushFront(UTListNode* node) {
    return link_front(m_head, m_tail, m_count, node);
}

UTListNode* UTList::insertBefore(UTListNode* before, UTListNode* node) {
    return link_before(m_head, m_tail, m_count, before, node);
}

// The node must be in this list; its own next and prev are left unchanged.
void UTList::unlink(UTListNode* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_tail = node->prev;
    m_count--;
}

UTListNode* UTList::erase(UTListNode* node) {
    // The successor is saved before the node is freed, so callers can keep walking with the
    // returned pointer.
    UTListNode* next = node->next;
    unlink(node);
    gen_delete(node);
    return next;
}

// last itself is kept. A null last, or a last that never comes after first, erases everything from
// first to the end.
UTListNode* UTList::eraseRange(UTListNode* first, UTListNode* last) {
    while (first && first != last) first = erase(first);
    return last;
}

void UTList::clear() {
    // Each node is freed without being unlinked, because the whole chain is dropped at once.
    UTListNode* node = m_head;
    while (node) {
        UTListNode* next = node->next;
        gen_delete(node);
        node = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

UTList* UTList::reverse() {
    if (m_count < 2) return this;
    // Swapping next and prev in every node turns A<->B<->C into C<->B<->A; head and tail are then
    // exchanged.
    for (UTListNode* node = m_head; node;) {
        UTListNode* next = node->next;
        node->next = node->prev;
        node->prev = next;
        node = next;
    }
    UTListNode* old_head = m_head;
    m_head = m_tail;
    m_tail = old_head;
    return this;
}

void UTList::sort(bool stable, void* context, gen_compare_fn compare) {
    if (m_count < 2) return;
    // Sorts an array of node pointers rather than moving values, so the comparator receives
    // pointers to UTListNode* elements, as compareValues expects.
    UTListNode** nodes = static_cast<UTListNode**>(gen_calloc_checked(m_count, sizeof(UTListNode*)));
    u32 n = 0;
    for (UTListNode* node = m_head; node && n < m_count; node = node->next) nodes[n++] = node;
    if (stable)
        gen_stable_sort_r(context, nodes, n, sizeof(UTListNode*), compare, nullptr);
    else
        gen_sort_r(context, nodes, n, sizeof(UTListNode*), compare, nullptr);
    // The sorted array is relinked from start to end; the count stays the same.
    for (u32 i = 0; i < n; i++) {
        nodes[i]->prev = i ? nodes[i - 1] : nullptr;
        nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
    }
    m_head = nodes[0];
    m_tail = nodes[n - 1];
    gen_free(nodes);
}

// Moves every node of other in front of before (at the end when before is null). For example, this
// A,B, other X,Y and before B give A,X,Y,B with count 4, and other is left empty.
UTList* UTList::splice(UTListNode* before, UTList* other) {
    // A null, self or empty other is returned unchanged, with nothing moved.
    if (!other || other == this || !other->m_head) return other;
    UTListNode* first = other->m_head;
    UTListNode* last = other->m_tail;
    // When this list is empty, before is ignored and other's chain is taken over whole.
    if (!m_head) {
        m_head = first;
        m_tail = last;
    } else if (!before) {
        m_tail->next = first;
        first->prev = m_tail;
        m_tail = last;
    } else {
        first->prev = before->prev;
        if (before->prev)
            before->prev->next = first;
        else
            m_head = first;
        last->next = before;
        before->prev = last;
    }
    m_count += other->m_count;
    other->m_head = other->m_tail = nullptr;
    other->m_count = 0;
    return other;
}

// Returns the first node, in list order, for which the predicate is true.
UTListNode* UTList::findIf(void* argument, Predicate predicate) const {
    for (UTListNode* node = m_head; node; node = node->next)
        if (predicate(node, argument)) return node;
    return nullptr;
}

UTListValueNode* UTList::appendValue(u64 value) {
    // Raw storage of the node's size; pushBack fills in the links.
    UTListValueNode* node = static_cast<UTListValueNode*>(gen_new(sizeof(UTListValueNode)));
    node->value = value;
    pushBack(node);
    return node;
}

void UTList::appendCopies(const UTList* other) {
    if (!other) return;
    // Taken before appending, so that appending a list to itself ends.
    UTListNode* node = other->m_head;
    u32 n = other->m_count;
    // Every node of other is read as a UTListValueNode.
    for (u32 i = 0; i < n && node; i++, node = node->next)
        appendValue(static_cast<UTListValueNode*>(node)->value);
}

void UTList::assignCopies(const UTList* other) {
    if (other == this) return;  // clearing first would lose the values
    clear();
    appendCopies(other);
}

// Every matching node is removed, not only the first.
void UTList::removeValue(u64 value) {
    for (UTListNode* node = m_head; node;) {
        if (static_cast<UTListValueNode*>(node)->value == value)
            node = erase(node);
        else
            node = node->next;
    }
}

UTListValueNode* UTList::findValue(u64 value) const {
    for (UTListNode* node = m_head; node; node = node->next)
        if (static_cast<UTListValueNode*>(node)->value == value) return static_cast<UTListValueNode*>(node);
    return nullptr;
}

// Only adjacent duplicates go: 3,3,5,3 becomes 3,5,3. Sort first to remove every duplicate.
void UTList::uniqueValues() {
    if (m_count < 2) return;
    UTListNode* kept = m_head;
    for (UTListNode* node = kept->next; node;) {
        if (static_cast<UTListValueNode*>(node)->value == static_cast<UTListValueNode*>(kept)->value) {
            node = erase(node);
        } else {
            kept = node;
            node = node->next;
        }
    }
}

int UTList::compareValues(void*, const void* a, const void* b) {
    u64 va = (*static_cast<UTListValueNode* const*>(a))->value;
    u64 vb = (*static_cast<UTListValueNode* const*>(b))->value;
    // Compares rather than subtracting, because the difference of two u64 values does not fit an
    // int.
    return va < vb ? -1 : va > vb ? 1 : 0;
}

int UTList::compareValuesWith(void* context, const void* a, const void* b) {
    // The sort context carries the caller's ValueCompare function pointer.
    ValueCompare compare = reinterpret_cast<ValueCompare>(context);
    return compare((*static_cast<UTListValueNode* const*>(a))->value,
                   (*static_cast<UTListValueNode* const*>(b))->value);
}

// ===========================================================================
// UTStringList
// ===========================================================================

namespace {

// The texts one after another (a null text counts as empty; all null gives
// the null text).
UTString concat_text(const char* a, const char* b, const char* c = nullptr) {
    UTString text;
    text.assignConcat(a, b, c);
    return text;
}

}  // namespace

UTStringListNode* UTStringList::newNode(const UTString& text) {
    // New nodes have null links; the link helpers set them when the node goes into the list.
    return new UTStringListNode{text, nullptr, nullptr};
}

UTStringListNode* UTStringList::newNode(const char* text) {
    return new UTStringListNode{UTString(text), nullptr, nullptr};
}

// A null other gives an empty list.
UTStringList::UTStringList(const UTStringList* other) : m_head(nullptr), m_tail(nullptr), m_count(0) {
    appendAll(other);
}

UTStringList::~UTStringList() { clear(); }

UTStringList& UTStringList::operator=(const UTStringList* other) {
    if (other == this) return *this;  // clearing first would lose the entries
    clear();
    appendAll(other);
    return *this;
}

UTStringList* UTStringList::clone(const UTStringList* other) {
    // A null source gives a null list rather than an empty one.
    if (!other) return nullptr;
    return new UTStringList(other);
}

void UTStringList::clear() {
    UTStringListNode* node = m_head;
    while (node) {
        UTStringListNode* next = node->next;
        delete node;
        node = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

UTStringListNode* UTStringList::linkLast(UTStringListNode* node) {
    return link_back(m_head, m_tail, m_count, node);
}

UTStringListNode* UTStringList::linkFirst(UTStringListNode* node) {
    return link_front(m_head, m_tail, m_count, node);
}

UTStringListNode* UTStringList::linkBefore(UTStringListNode* before, UTStringListNode* node) {
    return link_before(m_head, m_tail, m_count, before, node);
}

UTStringListNode* UTStringList::append(const UTString& text) { return linkLast(newNode(text)); }
UTStringListNode* UTStringList::append(const char* text) { return linkLast(newNode(text)); }

UTStringListNode* UTStringList::appendConcat(const char* a, const char* b) {
    return linkLast(newNode(concat_text(a, b)));
}

UTStringListNode* UTStringList::appendConcat(const char* a, const char* b, const char* c) {
    return linkLast(newNode(concat_text(a, b, c)));
}

void UTStringList::appendAll(const UTStringList* other) {
    if (!other) return;
    // The count is taken first, so that appending a list to itself ends.
    const UTStringListNode* node = other->m_head;
    u32 n = other->m_count;
    for (u32 i = 0; i < n && node; i++, node = node->next) append(node->text);
}

UTStringListNode* UTStringList::prepend(const UTString& text) { return linkFirst(newNode(text)); }
UTStringListNode* UTStringList::prepend(const char* text) { return linkFirst(newNode(text)); }

UTStringListNode* UTStringList::prependConcat(const char* a, const char* b) {
    return linkFirst(newNode(concat_text(a, b)));
}

UTStringListNode* UTStringList::prependConcat(const char* a, const char* b, const char* c) {
    return linkFirst(newNode(concat_text(a, b, c)));
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const UTString& text) {
    return linkBefore(before, newNode(text));
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const char* text) {
    return linkBefore(before, newNode(text));
}

UTStringListNode* UTStringList::erase(UTStringListNode* node) {
    UTStringListNode* next = node->next;
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_tail = node->prev;
    m_count--;
    delete node;
    return next;
}

void UTStringList::removeLast() {
    if (m_tail) erase(m_tail);
}

void UTStringList::removeAll(const char* text) {
    // The text may belong to an entry of this list: compare against a copy.
    UTString copy(text);
    // A null argument stays a null key instead of pointing into the copy.
    const char* key = text ? copy.c_str() : nullptr;
    for (UTStringListNode* node = m_head; node;) {
        if (node->text == key)
            node = erase(node);
        else
            node = node->next;
    }
}

void UTStringList::removeAll(const UTString& text) {
    UTString copy(text);  // text may be the string of an entry that goes
    for (UTStringListNode* node = m_head; node;) {
        if (node->text == copy.c_str())
            node = erase(node);
        else
            node = node->next;
    }
}

void UTStringList::removeAllIn(const UTStringList* other) {
    if (!other) return;
    // Every entry of a list would be found in itself, so clearing gives the same result without
    // the search.
    if (other == this) {
        clear();
        return;
    }
    // Each entry is looked up by a linear find in other, so the cost grows with the product of the
    // two counts.
    for (UTStringListNode* node = m_head; node;) {
        if (other->find(node->text))
            node = erase(node);
        else
            node = node->next;
    }
}

UTStringListNode* UTStringList::find(const char* text) const {
    for (UTStringListNode* node = m_head; node; node = node->next)
        if (node->text == text) return node;
    return nullptr;
}

UTStringListNode* UTStringList::find(const UTString& text) const { return find(text.c_str()); }

bool UTStringList::operator==(const UTStringList& other) const {
    // Lists of different counts differ at once; otherwise the texts are compared pair by pair in
    // order.
    if (m_count != other.m_count) return false;
    const UTStringListNode* a = m_head;
    const UTStringListNode* b = other.m_head;
    for (; a && b; a = a->next, b = b->next)
        if (a->text != b->text) return false;
    return !a && !b;
}

void UTStringList::sort(bool stable, bool unique, gen_compare_fn compare) {
    if (m_count < 2) return;
    u32 n = m_count;
    // The array holds copies of the strings (sharing their representations);
    // a UTString is one pointer, so the sort may move them byte-wise.
    static_assert(sizeof(UTString) == 8, "UTString is one pointer");
    UTString* strings = static_cast<UTString*>(gen_calloc_checked(n, sizeof(UTString)));
    u32 i = 0;
    for (UTStringListNode* node = m_head; node && i < n; node = node->next) new (&strings[i++]) UTString(node->text);
    if (stable)
        gen_stable_sort_r(nullptr, strings, n, sizeof(UTString), compare, nullptr);
    else
        gen_sort_r(nullptr, strings, n, sizeof(UTString), compare, nullptr);
    // Keeps the first string of each run of equal sorted strings: a,a,b,c,c gives kept = 3 with
    // a,b,c at the front.
    u32 kept = n;
    if (unique) {
        kept = 1;
        for (u32 j = 1; j < n; j++) {
            if (strings[j] != strings[kept - 1]) {
                if (j != kept) strings[kept] = strings[j];
                kept++;
            }
        }
    }
    UTStringListNode* node = m_head;
    // The sorted texts are written back into the existing nodes in order, so the nodes stay the
    // same and only their texts move.
    for (u32 j = 0; j < kept && node; j++, node = node->next) node->text = strings[j];
    while (m_count > kept) removeLast();
    // Each copy is destroyed, since they were built with placement new in memory from calloc.
    for (u32 j = 0; j < n; j++) strings[j].~UTString();
    gen_free(strings);
}

int UTStringList::compareEntries(void*, const void* a, const void* b) {
    // The sort passes pointers to the UTString elements; the order is strcmp byte order.
    return std::strcmp(static_cast<const UTString*>(a)->c_str(), static_cast<const UTString*>(b)->c_str());
}

void UTStringList::join(const char* separator, UTString* out) const {
    if (!out || !m_head) return;
    size_t sep_len = separator ? std::strlen(separator) : 0;
    // When out already has text, a separator also goes before the first entry.
    bool lead = !out->isEmpty();
    u64 total = 0;
    for (const UTStringListNode* node = m_head; node; node = node->next) total += u64(node->text.length());
    // One separator between entries, plus one leading separator if needed. For example, out "x",
    // entries a and b and separator "," give 2 + 1 × (1 + 1) = 4, so out becomes "x,a,b".
    total += u64(sep_len) * (m_count - 1 + (lead ? 1 : 0));
    // Nothing to add, e.g. a single empty entry with an empty out.
    if (total == 0) return;
    if (total > 0x7fffffffu) gen_fatal(3, "UTStringList::join: text of %I64u characters is too long\n", total);
    // The separator may lie inside out's own text, which extend may move.
    UTString sep(separator);
    // Room for all total characters is made at once; the loop then copies into it directly.
    char* pos = out->extend(int(total));
    for (const UTStringListNode* node = m_head; node; node = node->next) {
        if (node != m_head || lead) {
            if (sep_len) std::memcpy(pos, sep.c_str(), sep_len);
            pos += sep_len;
        }
        int len = node->text.length();
        if (len) std::memcpy(pos, node->text.c_str(), size_t(len));
        pos += len;
    }
}

// A run of separator characters counts as a single break, and leading or trailing separators make
// no empty entries: separators ",;" and text ",a;;b," give a and b.
void UTStringList::split(const UTString& separators, const UTString& text) {
    if (text.isEmpty()) return;
    // With no separators, the whole text becomes one entry.
    if (separators.isEmpty()) {
        append(text);
        return;
    }
    // Copies, so that splitting an entry of this list into it is safe.
    UTString seps(separators);
    UTString whole(text);
    const char* s = whole.c_str();
    const char* set = seps.c_str();
    while (*s) {
        // Skips the separators before the next word; if nothing follows them, the loop ends.
        size_t skip = std::strspn(s, set);
        s += skip;
        if (!*s) break;
        size_t len = std::strcspn(s, set);
        linkLast(new UTStringListNode{UTString(s, int(len)), nullptr, nullptr});
        s += len;
    }
}
