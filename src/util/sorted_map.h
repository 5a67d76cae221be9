// SortedMap: the ordered container template of the utility library, used as
// a set (Value = void), a map and a map whose keys may repeat.
//
// It is a top-down splay tree: every lookup moves the node it reaches to the
// root, so repeated lookups of the same or nearby keys are cheap.  The nodes
// are also threaded in key order on a doubly linked list closed by a sentinel
// inside the container, so iteration in both directions, the first and last
// element and the neighbours of a node cost one pointer step; rotations never
// touch the list.
//
// Keys that compare equal (insertEqual) are kept in insertion order: every
// node carries a sequence number taken from a per-container counter, and ties
// between equal keys are broken by it.  The order of equal keys is therefore
// the same in every run, whatever addresses the allocator hands out.
//
// Nodes are allocated zeroed through the allocator hooks (gen_new) and freed
// through gen_delete; the key and value are copy-constructed into the node.
// Pointers to nodes stay valid until the node is erased or the container
// cleared.  A lookup is a mutation (it splays): even readers need exclusive
// use, and the container belongs to one thread.
#pragma once

#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <utility>

#include "base/gen_mem.h"
#include "base/gen_types.h"

// List links of a node; the sentinel of a container is a bare SortedMapLinks.
struct SortedMapLinks {
    SortedMapLinks* next = nullptr;
    SortedMapLinks* prev = nullptr;
};

template <class Key, class Value>
struct SortedMapPayload {
    Key key;
    Value value;
    SortedMapPayload(const Key& k, const Value& v) : key(k), value(v) {}
    explicit SortedMapPayload(const Key& k) : key(k), value() {}
};

template <class Key>
struct SortedMapPayload<Key, void> {
    Key key;
    explicit SortedMapPayload(const Key& k) : key(k) {}
};

template <class Key, class Value>
struct SortedMapNode : SortedMapPayload<Key, Value>, SortedMapLinks {
    using SortedMapPayload<Key, Value>::SortedMapPayload;
    SortedMapNode* left = nullptr;
    SortedMapNode* right = nullptr;
    u64 seq = 0;  // insertion number: the order among equal keys
};

// Order of text keys held as the caller's pointers (which must outlive the
// entries).
struct SortedMapStrLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

template <class Key, class Value = void, class Compare = std::less<Key>>
class SortedMap {
public:
    using Node = SortedMapNode<Key, Value>;
    static constexpr bool kIsSet = std::is_void_v<Value>;

    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = Node*;
        using reference = Node&;

        iterator() = default;
        explicit iterator(SortedMapLinks* l) : m_l(l) {}
        Node& operator*() const { return *static_cast<Node*>(m_l); }
        Node* operator->() const { return static_cast<Node*>(m_l); }
        Node* node() const { return static_cast<Node*>(m_l); }  // not at end()
        iterator& operator++() { m_l = m_l->next; return *this; }
        iterator operator++(int) { iterator t = *this; m_l = m_l->next; return t; }
        iterator& operator--() { m_l = m_l->prev; return *this; }
        iterator operator--(int) { iterator t = *this; m_l = m_l->prev; return t; }
        bool operator==(const iterator& o) const { return m_l == o.m_l; }
        bool operator!=(const iterator& o) const { return m_l != o.m_l; }

    private:
        SortedMapLinks* m_l = nullptr;
    };

    SortedMap() { resetEmpty(); }
    explicit SortedMap(const Compare& cmp) : m_cmp(cmp) { resetEmpty(); }
    // A copy is an empty container into which every node of the other is
    // inserted in order (equal keys keep their relative order).
    SortedMap(const SortedMap& other) : m_cmp(other.m_cmp) {
        resetEmpty();
        copyFrom(other);
    }
    SortedMap(SortedMap&& other) noexcept : m_cmp(other.m_cmp) { takeFrom(other); }
    SortedMap& operator=(const SortedMap& other) {
        if (this != &other) {
            clear();
            m_cmp = other.m_cmp;
            copyFrom(other);
        }
        return *this;
    }
    SortedMap& operator=(SortedMap&& other) noexcept {
        if (this != &other) {
            clear();
            m_cmp = other.m_cmp;
            takeFrom(other);
        }
        return *this;
    }
    ~SortedMap() { clear(); }

    u32 size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    Node* root() const { return m_root; }
    const Compare& comparator() const { return m_cmp; }

    iterator begin() { return iterator(m_sentinel.next); }
    iterator end() { return iterator(&m_sentinel); }
    Node* first() { return m_count ? static_cast<Node*>(m_sentinel.next) : nullptr; }
    Node* last() { return m_count ? static_cast<Node*>(m_sentinel.prev) : nullptr; }
    Node* next(Node* n) { return n->next == &m_sentinel ? nullptr : static_cast<Node*>(n->next); }
    Node* prev(Node* n) { return n->prev == &m_sentinel ? nullptr : static_cast<Node*>(n->prev); }

    // The node holding the key (now the root), or null.  Among equal keys,
    // the first one the search meets.
    Node* find(const Key& key) {
        if (!m_root) return nullptr;
        return splay(key, Tie::Stop, 0);
    }

    // Unique insert: false (and nothing changes, except that the present
    // key's node becomes the root) when the key is present.
    bool insert(const Key& key) requires kIsSet { return insertUnique(makeNode(key)); }
    template <class V = Value>
    bool insert(const Key& key, const V& value) requires(!kIsSet) {
        return insertUnique(makeNode(key, value));
    }

    // Always inserts; the new node goes after every node with an equal key.
    // Returns the new node (the root).
    Node* insertEqual(const Key& key) requires kIsSet { return insertLast(makeNode(key)); }
    template <class V = Value>
    Node* insertEqual(const Key& key, const V& value) requires(!kIsSet) {
        return insertLast(makeNode(key, value));
    }

    // The value of the key, inserting the default value (zero for numbers
    // and pointers) when the key is absent.
    template <class V = Value>
    V& operator[](const Key& key) requires(!kIsSet) {
        Node* n = find(key);
        if (!n) n = insertLast(makeNode(key));
        return n->value;
    }

    // Removes the root (which the caller has just found or reached).
    void eraseRoot() {
        Node* x = m_root;
        if (!x) return;
        x->prev->next = x->next;
        x->next->prev = x->prev;
        m_count--;
        if (x->left) {
            // Splaying the left subtree for the removed node itself brings its
            // largest node, which has no right child, to the root.
            m_root = x->left;
            splay(x->key, Tie::Exact, x->seq);
            m_root->right = x->right;
        } else {
            m_root = x->right;
        }
        destroyNode(x);
    }

    // Removes one node with the key (the first the search meets); false when
    // the key is absent.
    bool erase(const Key& key) {
        if (!m_root || !splay(key, Tie::Stop, 0)) return false;
        eraseRoot();
        return true;
    }

    // Removes this very node of the container.
    void erase(Node* n) {
        splay(n->key, Tie::Exact, n->seq);
        eraseRoot();
    }

    // The first node whose key is not less than the key, or end().
    iterator lower_bound(const Key& key) {
        if (!m_root) return end();
        splay(key, Tie::Low, 0);
        return m_cmp(m_root->key, key) ? iterator(m_root->next) : iterator(m_root);
    }

    // The first node whose key is greater than the key, or end().
    iterator upper_bound(const Key& key) {
        if (!m_root) return end();
        splay(key, Tie::High, 0);
        return m_cmp(key, m_root->key) ? iterator(m_root) : iterator(m_root->next);
    }

    // The last node whose key is not greater than the key (the last inserted
    // among equal keys), or end().
    iterator floor(const Key& key) {
        if (!m_root) return end();
        splay(key, Tie::High, 0);
        return m_cmp(key, m_root->key) ? iterator(m_root->prev) : iterator(m_root);
    }

    void clear() {
        if (!m_count && !m_root) return;
        SortedMapLinks* l = m_sentinel.next;
        while (l != &m_sentinel) {
            SortedMapLinks* following = l->next;
            destroyNode(static_cast<Node*>(l));
            l = following;
        }
        resetEmpty();
    }

private:
    // How a search treats a node whose key equals the searched key.
    enum class Tie {
        Stop,   // found
        Low,    // go left past every equal key (lower bounds)
        High,   // go right past every equal key (upper bounds, floors)
        Exact,  // go to the node with the given sequence number
    };

    void resetEmpty() {
        m_root = nullptr;
        m_count = 0;
        m_sentinel.next = m_sentinel.prev = &m_sentinel;
    }

    template <class... Args>
    Node* makeNode(Args&&... args) {
        void* mem = gen_new(sizeof(Node));
        Node* n = ::new (mem) Node(std::forward<Args>(args)...);
        n->seq = ++m_seq;
        return n;
    }

    static void destroyNode(Node* n) {
        n->~Node();
        gen_delete(n);
    }

    int compare3(const Key& key, Tie tie, u64 seq, const Node* t) const {
        if (m_cmp(key, t->key)) return -1;
        if (m_cmp(t->key, key)) return 1;
        switch (tie) {
            case Tie::Stop: return 0;
            case Tie::Low: return -1;
            case Tie::High: return 1;
            case Tie::Exact: return t->seq < seq ? 1 : (t->seq > seq ? -1 : 0);
        }
        return 0;
    }

    // Top-down splay: reorganises the tree around the key and leaves the
    // last node reached at the root.  Returns that node when its key equals
    // the searched one and the tie rule accepts it, else null.
    Node* splay(const Key& key, Tie tie, u64 seq) {
        Node* t = m_root;
        Node* lTop = nullptr;   // L: nodes before the key; lLast its rightmost
        Node* rTop = nullptr;   // R: nodes after the key; rFirst its leftmost
        Node* lLast = nullptr;
        Node* rFirst = nullptr;
        bool found = false;
        for (;;) {
            int c = compare3(key, tie, seq, t);
            if (c < 0) {
                if (!t->left) break;
                if (m_cmp(key, t->left->key)) {  // rotate right
                    Node* y = t->left;
                    t->left = y->right;
                    y->right = t;
                    t = y;
                    if (!t->left) break;
                }
                if (rFirst) rFirst->left = t; else rTop = t;  // link right
                rFirst = t;
                t = t->left;
            } else if (c > 0) {
                if (!t->right) break;
                if (m_cmp(t->right->key, key)) {  // rotate left
                    Node* y = t->right;
                    t->right = y->left;
                    y->left = t;
                    t = y;
                    if (!t->right) break;
                }
                if (lLast) lLast->right = t; else lTop = t;  // link left
                lLast = t;
                t = t->right;
            } else {
                found = true;
                break;
            }
        }
        // Reassemble.
        if (lLast) {
            lLast->right = t->left;
            t->left = lTop;
        }
        if (rFirst) {
            rFirst->left = t->right;
            t->right = rTop;
        }
        m_root = t;
        return found ? t : nullptr;
    }

    // Makes n the root, before or after the current root (which the caller
    // has just splayed to n's neighbour).
    void attach(Node* n, bool before) {
        m_count++;
        Node* r = m_root;
        m_root = n;
        if (!r) {
            n->next = n->prev = &m_sentinel;
            m_sentinel.next = m_sentinel.prev = n;
            return;
        }
        if (before) {
            n->right = r;
            n->left = r->left;
            r->left = nullptr;
            n->next = r;
            n->prev = r->prev;
        } else {
            n->left = r;
            n->right = r->right;
            r->right = nullptr;
            n->prev = r;
            n->next = r->next;
        }
        n->prev->next = n;
        n->next->prev = n;
    }

    bool insertUnique(Node* n) {
        if (m_root && splay(n->key, Tie::Stop, 0)) {
            destroyNode(n);
            return false;
        }
        attach(n, m_root && m_cmp(n->key, m_root->key));
        return true;
    }

    Node* insertLast(Node* n) {
        if (m_root) splay(n->key, Tie::Exact, n->seq);  // never finds n itself
        // n has the highest sequence number: it goes before the root only
        // when its key is less.
        attach(n, m_root && m_cmp(n->key, m_root->key));
        return n;
    }

    void copyFrom(const SortedMap& other) {
        for (const SortedMapLinks* l = other.m_sentinel.next; l != &other.m_sentinel; l = l->next) {
            const Node* n = static_cast<const Node*>(l);
            if constexpr (kIsSet)
                insertLast(makeNode(n->key));
            else
                insertLast(makeNode(n->key, n->value));
        }
    }

    void takeFrom(SortedMap& other) {
        m_root = other.m_root;
        m_count = other.m_count;
        m_seq = other.m_seq;
        if (m_count) {
            m_sentinel.next = other.m_sentinel.next;
            m_sentinel.prev = other.m_sentinel.prev;
            m_sentinel.next->prev = &m_sentinel;
            m_sentinel.prev->next = &m_sentinel;
        } else {
            m_sentinel.next = m_sentinel.prev = &m_sentinel;
        }
        other.resetEmpty();
    }

    Node* m_root = nullptr;
    SortedMapLinks m_sentinel;
    u32 m_count = 0;
    u64 m_seq = 0;
    [[no_unique_address]] Compare m_cmp;
};
