// Configuration tree sections: children, attributes, getters and setters.
#include "formats/config/config_node.h"

#include <cctype>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"

namespace {

// Indexed by the attribute type code in typeName, so the order of these names must match the type
// values; typeName gives "" for any code of 5 or more.
const char* const kTypeNames[] = {"str", "int32", "str_list", "int32_list", "int64"};

// Releases the value of an entry (not its name) and clears it.
void free_value(ConfigAttribute* e) {
    // Only strings and the two list types own heap memory; the number types fall to default, and
    // their value is just cleared below.
    switch (e->type) {
    case CONFIG_ATTR_STR:
        gen_free(e->value.str);
        break;
    case CONFIG_ATTR_STR_LIST: {
        ConfigStrItem* item = e->value.str_list;
        while (item) {
            ConfigStrItem* next = item->next;
            gen_free(item->text);
            gen_free(item);
            item = next;
        }
        break;
    }
    case CONFIG_ATTR_INT32_LIST: {
        ConfigIntItem* item = e->value.int32_list;
        while (item) {
            ConfigIntItem* next = item->next;
            gen_free(item);
            item = next;
        }
        break;
    }
    default:
        break;
    }
    // Zeroing value and tail leaves a fresh empty entry, so a later append_str_item or
    // append_int_item starts a new list instead of linking onto freed items.
    std::memset(&e->value, 0, sizeof e->value);
    e->tail = nullptr;
}

// Appends a copy of text in constant time through e->tail, which points at the last item. A null
// tail is taken as an empty list, so tail must be null whenever the list is; appendEntry and
// free_value see to that.
void append_str_item(ConfigAttribute* e, const char* text) {
    auto* item = static_cast<ConfigStrItem*>(gen_calloc_checked(1, sizeof(ConfigStrItem)));
    item->text = gen_strdup(text);
    if (e->tail) {
        static_cast<ConfigStrItem*>(e->tail)->next = item;
    } else {
        e->value.str_list = item;
    }
    e->tail = item;
}

// The integer-list twin of append_str_item; tail serves both list kinds, so it is cast to the item
// type of this entry.
void append_int_item(ConfigAttribute* e, i32 value) {
    auto* item = static_cast<ConfigIntItem*>(gen_calloc_checked(1, sizeof(ConfigIntItem)));
    item->value = value;
    if (e->tail) {
        static_cast<ConfigIntItem*>(e->tail)->next = item;
    } else {
        e->value.int32_list = item;
    }
    e->tail = item;
}

// Gives dst (whose value is empty) a deep copy of src's type and value.
void copy_value(ConfigAttribute* dst, const ConfigAttribute* src) {
    // The lists are rebuilt through the append helpers, so dst must come in with a null tail, as a
    // fresh entry from appendEntry does.
    dst->type = src->type;
    switch (src->type) {
    case CONFIG_ATTR_STR:
        dst->value.str = gen_strdup(src->value.str);
        break;
    case CONFIG_ATTR_STR_LIST:
        for (const ConfigStrItem* i = src->value.str_list; i; i = i->next) append_str_item(dst, i->text);
        break;
    case CONFIG_ATTR_INT32_LIST:
        for (const ConfigIntItem* i = src->value.int32_list; i; i = i->next) append_int_item(dst, i->value);
        break;
    default:
        // The number types hold no pointers, so the union is copied as it is.
        dst->value = src->value;
        break;
    }
}

// Null and empty names are both refused, so no finder ever finds an unnamed child or attribute.
bool valid_name(const char* name) { return name && name[0]; }

// Reads a whole unsigned number with base prefixes; false when the text has
// no number or anything after it.
bool whole_number_32(const char* text, u32* out) {
    if (!text) return false;
    char* end = nullptr;
    // Example: "0x1F" gives 31 and true. "12abc" stops at 'a' and "12 " stops at the space, so
    // both give false. "" leaves end at text, which also gives false.
    u32 v = gen_strtoul(text, &end, 0);
    if (!end || end == text || *end) return false;
    *out = v;
    return true;
}

bool whole_number_64(const char* text, u64* out) {
    if (!text) return false;
    char* end = nullptr;
    // The 64-bit form of whole_number_32, with the same rules on empty text and trailing text.
    u64 v = gen_strtoull(text, &end, 0);
    if (!end || end == text || *end) return false;
    *out = v;
    return true;
}

// The filename check: "C:x" (a drive letter and ':' without a separator
// after it) is a path whose backslashes were probably lost.
void check_filename(const char* name, const char* text) {
    // Example: "C:x" and "C:" both warn, since text[2] is 'x' or the terminator. "C:\x", "C:/x"
    // and "dir/x" do not warn. A null text, from a missing attribute with a null default, is
    // passed over.
    if (text && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' && text[2] != '/' &&
        text[2] != '\\') {
        gen_warning("filename attribute \"%s\" appears to not have been backslashed \"%s\"", name, text);
    }
}

// One child with up to three sort keys; a key is null when the child lacks that string attribute.
struct SortRecord {
    const char* keys[3];
    int nkeys;
    ConfigNode* child;
};

// Keys are compared in order and the first difference decides. A null key sorts before any string
// and ties with another null. Example: {null,"b"} against {"a","a"} gives -1 from the first key
// alone.
int compare_records(void* context, const void* pa, const void* pb) {
    bool ignore_case = *static_cast<bool*>(context);
    auto* a = static_cast<const SortRecord*>(pa);
    auto* b = static_cast<const SortRecord*>(pb);
    for (int i = 0; i < a->nkeys; ++i) {
        const char* x = a->keys[i];
        const char* y = b->keys[i];
        if (!x || !y) {
            if (x == y) continue;
            return x ? 1 : -1;
        }
        int c = ignore_case ? gen_stricmp(x, y) : std::strcmp(x, y);
        if (c) return c;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------

ConfigNode::ConfigNode(const char* name) : m_name(gen_strdup(name ? name : "")) {}

ConfigNode::~ConfigNode() {
    // Children are taken apart iteratively so that a very deep tree (nested
    // blocks in a file) cannot exhaust the stack: each child's own children
    // are moved onto this section's list before the child is deleted.
    while (ConfigNode* c = m_first_child) {
        m_first_child = c->m_next;
        if (c->m_first_child) {
            // The child's own children are spliced in ahead of the siblings still waiting, so each
            // descendant passes through this loop and is deleted with no children left.
            c->m_last_child->m_next = m_first_child;
            m_first_child = c->m_first_child;
            c->m_first_child = c->m_last_child = nullptr;
            // The child no longer owns those sections, so its name index is emptied too, leaving
            // its destructor nothing to walk.
            c->m_child_index.clear();
        }
        delete c;
    }
    m_last_child = nullptr;
    // Each entry's value and name are separate allocations; the array itself is one block.
    for (u32 i = 0; i < m_attribute_count; ++i) {
        free_value(&m_attributes[i]);
        gen_free(m_attributes[i].name);
    }
    gen_free(m_attributes);
    gen_free(m_name);
}

// Returns a gen_calloc'd "a.b.c" path that the caller frees. An unnamed top is left out, and
// with_file adds "file:" when the top is a root naming one file. Example: c under b under an
// unnamed root, file "f.cfg": length is 2+2+1+6 = 11, the names fill from the end as "b.c", then
// ":" and "f.cfg" go in front, and the text is moved to the start as "f.cfg:b.c".
char* ConfigNode::pathName(bool with_file) const {
    const ConfigNode* top = this;
    u64 length = 0;
    for (const ConfigNode* n = this; n; n = n->m_parent) {
        length += std::strlen(n->m_name) + 1;
        top = n;
    }
    // A named top joins the path, as in "top.b.c". The byte counted for an unnamed top goes
    // unused.
    bool skip_top = top->m_name[0] == 0;
    const char* file = nullptr;
    if (with_file && (top->m_flags & CONFIG_NODE_ROOT)) file = top->soleFileRead();
    if (file) length += std::strlen(file) + 1;

    char* out = static_cast<char*>(gen_calloc_checked(length + 1, 1));
    // Fill from the end: names from this section up to the top.
    char* p = out + length;
    *p = 0;
    bool first = true;
    for (const ConfigNode* n = this; n; n = n->m_parent) {
        if (n == top && skip_top) break;
        u64 len = std::strlen(n->m_name);
        if (!first) *--p = '.';
        p -= len;
        std::memcpy(p, n->m_name, len);
        first = false;
    }
    if (file) {
        *--p = ':';
        u64 len = std::strlen(file);
        p -= len;
        std::memcpy(p, file, len);
    }
    // Because of that byte, p can stop past out; the move brings the text and its terminator to
    // the start.
    if (p != out) std::memmove(out, p, std::strlen(p) + 1);
    return out;
}

ConfigNode* ConfigNode::findChild(const char* name) {
    if (!valid_name(name)) return nullptr;
    // The index holds one child per name, and linkChild overwrites it, so a repeated name finds
    // the child added last.
    auto* n = m_child_index.find(UTString(name));
    return n ? n->value : nullptr;
}

void ConfigNode::linkChild(ConfigNode* child) {
    child->m_parent = this;
    child->m_next = nullptr;
    if (m_last_child) {
        m_last_child->m_next = child;
    } else {
        m_first_child = child;
    }
    m_last_child = child;
    // Unnamed children stay in the list but are never indexed.
    if (child->m_name[0]) m_child_index[UTString(child->m_name)] = child;
}

ConfigNode* ConfigNode::addChild(const char* name) {
    auto* child = new ConfigNode(name);
    linkChild(child);
    return child;
}

ConfigNode* ConfigNode::findOrAddChild(const char* name) {
    ConfigNode* c = findChild(name);
    return c ? c : addChild(name);
}

ConfigNode* ConfigNode::replaceChild(const char* name) {
    // Only the child that findChild returns is deleted; earlier children of the same name stay.
    if (ConfigNode* old = findChild(name)) removeChild(old, true);
    return addChild(name);
}

ConfigNode* ConfigNode::removeChild(ConfigNode* child, bool destroy) {
    if (!child) return nullptr;
    ConfigNode* prev = nullptr;
    ConfigNode* c = m_first_child;
    while (c && c != child) {
        prev = c;
        c = c->m_next;
    }
    // A child not in this section's list is handed back untouched, even when destroy is set.
    if (!c) return child;
    if (prev) {
        prev->m_next = child->m_next;
    } else {
        m_first_child = child->m_next;
    }
    if (m_last_child == child) m_last_child = prev;
    if (child->m_name[0]) {
        // Only the entry that points at this child changes: when a later
        // child of the same name is indexed, it stays findable; otherwise the
        // last remaining child of that name (the one findChild gave before it
        // was added) takes its place.
        auto* n = m_child_index.find(UTString(child->m_name));
        if (n && n->value == child) {
            ConfigNode* same = nullptr;
            for (ConfigNode* c2 = m_first_child; c2; c2 = c2->m_next) {
                // same is overwritten on each match, so the last remaining child of the name in
                // list order is the one indexed.
                if (c2 != child && std::strcmp(c2->m_name, child->m_name) == 0) same = c2;
            }
            if (same) {
                n->value = same;
            } else {
                m_child_index.erase(n);
            }
        }
    }
    // The detached child keeps its subtree and attributes, and the caller now owns it.
    child->m_parent = nullptr;
    child->m_next = nullptr;
    if (destroy) {
        delete child;
        return nullptr;
    }
    return child;
}

ConfigNode* ConfigNode::removeChildByName(const char* name, bool destroy) {
    // A name with no child gives null from findChild, which removeChild returns as is.
    return removeChild(findChild(name), destroy);
}

// Null at either step gives null; findChild3 chains one step further in the same way.
ConfigNode* ConfigNode::findChild2(const char* a, const char* b) {
    ConfigNode* n = findChild(a);
    return n ? n->findChild(b) : nullptr;
}

ConfigNode* ConfigNode::findChild3(const char* a, const char* b, const char* c) {
    ConfigNode* n = findChild2(a, b);
    return n ? n->findChild(c) : nullptr;
}

u32 ConfigNode::childCount(bool skip_hidden) const {
    u32 count = 0;
    for (ConfigNode* c = m_first_child; c; c = c->m_next) {
        // Hidden children are counted only when skip_hidden is false.
        if (!(skip_hidden && (c->m_flags & CONFIG_NODE_HIDDEN))) ++count;
    }
    return count;
}

// With skip_hidden, hidden children are stepped over. A walk of firstChild then nextSibling with
// the same flag visits just the visible ones.
ConfigNode* ConfigNode::firstChild(bool skip_hidden) const {
    ConfigNode* c = m_first_child;
    while (c && skip_hidden && (c->m_flags & CONFIG_NODE_HIDDEN)) c = c->m_next;
    return c;
}

ConfigNode* ConfigNode::nextSibling(bool skip_hidden) const {
    ConfigNode* c = m_next;
    while (c && skip_hidden && (c->m_flags & CONFIG_NODE_HIDDEN)) c = c->m_next;
    return c;
}

// Makes a deep copy with no parent. Children go through linkChild, so the copy's name index is
// rebuilt. The recursion goes one call deep per level of nesting.
ConfigNode* ConfigNode::clone() const {
    auto* copy = new ConfigNode(m_name);
    copy->m_flags = m_flags & 0xBF;
    for (u32 i = 0; i < m_attribute_count; ++i) {
        // Entries are appended in source order, duplicate names included, so findAttribute in the
        // copy finds the same entry as in the source.
        ConfigAttribute* e = copy->appendEntry(m_attributes[i].name, m_attributes[i].type);
        copy_value(e, &m_attributes[i]);
    }
    for (ConfigNode* c = m_first_child; c; c = c->m_next) copy->linkChild(c->clone());
    return copy;
}

// dst keeps what it had. Attributes are appended, not set, and a child is added even when dst
// already has one of that name, so copying twice leaves duplicates. The object it is called on is
// not used.
void ConfigNode::copyInto(ConfigNode* dst, const ConfigNode* src, bool recursive) const {
    for (u32 i = 0; i < src->m_attribute_count; ++i) {
        ConfigAttribute* e = dst->appendEntry(src->m_attributes[i].name, src->m_attributes[i].type);
        copy_value(e, &src->m_attributes[i]);
    }
    if (!recursive) return;
    for (ConfigNode* c = src->m_first_child; c; c = c->m_next) copyInto(dst->addChild(c->m_name), c, true);
}

// Adds a child named new_name, or src's name, and copies src into it; when not recursive, only the
// attributes go over.
ConfigNode* ConfigNode::copySubtree(const ConfigNode* src, bool recursive, const char* new_name) {
    if (!src) return nullptr;
    // Copying a section into itself or into one of its descendants would
    // meet the new copy while walking the source; copy from a snapshot then.
    ConfigNode* snapshot = nullptr;
    // Example: copying a into its own child a.b walks up from a.b and meets a, so the copy is made
    // from a clone and the new a.b.a is never walked. A flat copy walks no children and needs no
    // snapshot.
    if (recursive) {
        for (const ConfigNode* n = this; n; n = n->m_parent) {
            if (n == src) {
                snapshot = src->clone();
                src = snapshot;
                break;
            }
        }
    }
    ConfigNode* child = addChild(new_name ? new_name : src->m_name);
    copyInto(child, src, recursive);
    // Deleting a null snapshot does nothing.
    delete snapshot;
    return child;
}

// Unlike copyInto, this goes through the setters, so an existing name is replaced in place, or
// kept, rather than duplicated.
void ConfigNode::copyAttributes(const ConfigNode* src, bool overwrite) {
    if (!src) return;
    // Entries of src may move when src is this section; work by index.
    for (u32 i = 0; i < src->m_attribute_count; ++i) {
        const ConfigAttribute* e = &src->m_attributes[i];
        // With overwrite false a present name keeps its value; when src is this section every name
        // is present, so nothing changes.
        if (!overwrite && findAttribute(e->name)) continue;
        switch (e->type) {
        case CONFIG_ATTR_STR:
            setString(e->name, e->value.str);
            break;
        case CONFIG_ATTR_INT32:
            setInt32(e->name, e->value.int32);
            break;
        case CONFIG_ATTR_INT64:
            setInt64(e->name, e->value.int64);
            break;
        case CONFIG_ATTR_STR_LIST:
            setStrListFrom(e->name, e->value.str_list);
            break;
        case CONFIG_ATTR_INT32_LIST:
            setInt32ListFrom(e->name, e->value.int32_list);
            break;
        default:
            break;
        }
    }
}

// Sorts children by the string attribute key1, then by key2, then by name; a key2 without key1 is
// not used. With fallback, a child lacking key1 sorts by its key2 value in key1's place, or by its
// name when no key2 is given. Example: with key1 "title" alone and fallback, an untitled child
// named "zed" sorts as if titled "zed".
void ConfigNode::sortChildren(const char* key1, const char* key2, bool ignore_case, bool fallback) {
    u32 n = childCount(false);
    // With fewer than two children there is nothing to reorder, and records[0] would not exist.
    if (n < 2) return;
    auto* records = static_cast<SortRecord*>(gen_calloc_checked(n, sizeof(SortRecord)));
    u32 i = 0;
    for (ConfigNode* c = m_first_child; c; c = c->m_next, ++i) {
        SortRecord& r = records[i];
        r.child = c;
        if (key1 && key2) {
            r.keys[0] = c->getOptString(key1, nullptr);
            r.keys[1] = c->getOptString(key2, nullptr);
            r.keys[2] = c->m_name;
            if (fallback && !r.keys[0]) r.keys[0] = r.keys[1];
            r.nkeys = 3;
        } else if (key1) {
            r.keys[0] = c->getOptString(key1, nullptr);
            r.keys[1] = c->m_name;
            if (fallback && !r.keys[0]) r.keys[0] = r.keys[1];
            r.nkeys = 2;
        } else {
            r.keys[0] = c->m_name;
            r.nkeys = 1;
        }
    }
    // Only the list links are rewritten. The name index still maps each name to the same child, so
    // findChild gives the same child whatever the new order.
    gen_sort_r(&ignore_case, records, n, sizeof(SortRecord), compare_records, nullptr);
    m_first_child = records[0].child;
    for (i = 0; i + 1 < n; ++i) records[i].child->m_next = records[i + 1].child;
    m_last_child = records[n - 1].child;
    m_last_child->m_next = nullptr;
    gen_free(records);
}

void ConfigNode::sortChildrenByName() { sortChildren(nullptr, nullptr, false, false); }

// Moves each child of that name to the front one at a time, so the moved children end up in
// reverse order. Example: A x1 B x2 becomes x2 x1 A B, and x0 A x1 becomes x1 x0 A, because a
// first child has no prev and is never moved itself.
void ConfigNode::moveChildrenToFront(const char* name) {
    if (!name) return;
    ConfigNode* prev = nullptr;
    ConfigNode* c = m_first_child;
    while (c) {
        ConfigNode* next = c->m_next;
        if (prev && std::strcmp(c->m_name, name) == 0) {
            prev->m_next = next;
            // Moving the last child makes its predecessor the new last.
            if (m_last_child == c) m_last_child = prev;
            c->m_next = m_first_child;
            m_first_child = c;
        } else {
            prev = c;
        }
        c = next;
    }
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

namespace {
// Sections with fewer attributes are searched in order; larger ones through
// the name index.
constexpr u32 kIndexedAttributes = 16;
}  // namespace

ConfigAttribute* ConfigNode::findAttribute(const char* name) const {
    if (!valid_name(name)) return nullptr;
    // A small section is searched in order, which finds the first entry of a name; the index is
    // not consulted even when built.
    if (m_attribute_count < kIndexedAttributes) {
        for (u32 i = 0; i < m_attribute_count; ++i) {
            if (std::strcmp(m_attributes[i].name, name) == 0) return &m_attributes[i];
        }
        return nullptr;
    }
    // The index is built on the first search of a large section and stores positions, not
    // pointers, so it survives a reallocation of the array. appendEntry extends it and
    // removeAttribute drops it.
    if (!m_attribute_index_made) {
        m_attribute_index.clear();
        // emplace keeps the first entry of a name, as the search above does.
        for (u32 i = 0; i < m_attribute_count; ++i) m_attribute_index.emplace(m_attributes[i].name, i);
        m_attribute_index_made = true;
    }
    auto it = m_attribute_index.find(name);
    return it != m_attribute_index.end() ? &m_attributes[it->second] : nullptr;
}

bool ConfigNode::hasAttribute(const char* name) const { return findAttribute(name) != nullptr; }

// Sets the section's missing-required flag for callers to test, and warns with the full path, file
// included.
void ConfigNode::reportMissing(const char* name, u8 type) {
    m_flags |= CONFIG_NODE_MISSING_REQUIRED;
    char* path = pathName(true);
    gen_warning("\"%s\": is missing required %s attribute \"%s\"", path, typeName(type), name ? name : "");
    gen_free(path);
}

ConfigAttribute* ConfigNode::requireAttribute(const char* name, u8 type) {
    ConfigAttribute* e = findAttribute(name);
    // An int32 entry satisfies an int64 request; any other type mismatch is reported exactly like
    // an absent attribute.
    if (e && (e->type == type || (type == CONFIG_ATTR_INT64 && e->type == CONFIG_ATTR_INT32))) return e;
    reportMissing(name, type);
    return nullptr;
}

bool ConfigNode::removeAttribute(const char* name) {
    ConfigAttribute* e = findAttribute(name);
    if (!e) return false;
    free_value(e);
    gen_free(e->name);
    // Later entries shift down one place. Pointers to them now land on the next entry and the
    // stored positions are stale, so the index is dropped and rebuilt on demand.
    u32 index = u32(e - m_attributes);
    std::memmove(e, e + 1, (m_attribute_count - index - 1) * sizeof(ConfigAttribute));
    m_attribute_index.clear();
    m_attribute_index_made = false;
    // An empty section frees its array, and appendEntry later starts again from capacity 4.
    if (--m_attribute_count == 0) {
        gen_free(m_attributes);
        m_attributes = nullptr;
        m_attribute_capacity = 0;
    }
    return true;
}

ConfigAttribute* ConfigNode::firstAttribute() const { return m_attribute_count ? m_attributes : nullptr; }

// Walks by position. An append, which may reallocate, or a removal during the walk leaves the
// entry pointers invalid.
ConfigAttribute* ConfigNode::nextAttribute(const ConfigAttribute* entry) const {
    if (!entry) return nullptr;
    u32 index = u32(entry - m_attributes) + 1;
    return index < m_attribute_count ? &m_attributes[index] : nullptr;
}

const char* ConfigNode::attributeString(const ConfigAttribute* e) {
    return e && e->type == CONFIG_ATTR_STR ? e->value.str : nullptr;
}

// -1 stands both for "not an int32" and for a stored -1. attributeInt64 widens int32 values and
// uses -1 the same way.
i32 ConfigNode::attributeInt32(const ConfigAttribute* e) {
    return e && e->type == CONFIG_ATTR_INT32 ? e->value.int32 : -1;
}

i64 ConfigNode::attributeInt64(const ConfigAttribute* e) {
    if (!e) return -1;
    if (e->type == CONFIG_ATTR_INT64) return e->value.int64;
    if (e->type == CONFIG_ATTR_INT32) return e->value.int32;
    return -1;
}

ConfigStrItem* ConfigNode::attributeStrList(const ConfigAttribute* e) {
    return e && e->type == CONFIG_ATTR_STR_LIST ? e->value.str_list : nullptr;
}

ConfigIntItem* ConfigNode::attributeInt32List(const ConfigAttribute* e) {
    return e && e->type == CONFIG_ATTR_INT32_LIST ? e->value.int32_list : nullptr;
}

// An int32 is true when nonzero. A string is true for yes, on, 1 or true, in any case, after
// leading blanks. Example: " On" is true; "on " and "2" are false; lists and int64 values are
// false.
bool ConfigNode::attributeToBool(const ConfigAttribute* e) {
    if (!e) return false;
    if (e->type == CONFIG_ATTR_INT32) return e->value.int32 != 0;
    if (e->type != CONFIG_ATTR_STR || !e->value.str) return false;
    const char* t = e->value.str;
    while (std::isspace(static_cast<unsigned char>(*t))) ++t;
    return gen_strieq(t, "yes") || gen_strieq(t, "on") || gen_strieq(t, "1") || gen_strieq(t, "true");
}

// Returns a null-terminated array, with the extra calloc'd slot left null, of the string or of the
// list items, and their count in *count. Without copy, the strings still belong to the entry and
// only the array is the caller's. Any other type, or an empty list, gives null and 0.
char** ConfigNode::attributeToArgv(bool copy, u32* count, const ConfigAttribute* e) {
    u32 n = 0;
    if (e && e->type == CONFIG_ATTR_STR) {
        n = 1;
    } else if (e && e->type == CONFIG_ATTR_STR_LIST) {
        for (const ConfigStrItem* i = e->value.str_list; i; i = i->next) ++n;
    }
    if (count) *count = n;
    if (n == 0) return nullptr;
    auto** argv = static_cast<char**>(gen_calloc_checked(u64(n) + 1, sizeof(char*)));
    if (e->type == CONFIG_ATTR_STR) {
        argv[0] = copy ? gen_strdup(e->value.str) : e->value.str;
    } else {
        u32 k = 0;
        for (const ConfigStrItem* i = e->value.str_list; i; i = i->next) {
            argv[k++] = copy ? gen_strdup(i->text) : i->text;
        }
    }
    return argv;
}

const char* ConfigNode::typeName(u8 type) { return type < 5 ? kTypeNames[type] : ""; }

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

const char* ConfigNode::getString(const char* name, const char* deflt) {
    // The required getters report a missing or mistyped attribute through requireAttribute and
    // then return deflt; the Opt forms return deflt silently.
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_STR);
    return e ? e->value.str : deflt;
}

const char* ConfigNode::getOptString(const char* name, const char* deflt) const {
    ConfigAttribute* e = findAttribute(name);
    return e && e->type == CONFIG_ATTR_STR ? e->value.str : deflt;
}

char* ConfigNode::getStringQuoted(const char* name, const char* deflt) {
    return gen_quote_double(getString(name, deflt));
}

char* ConfigNode::getStringEscaped(const char* name, const char* deflt) {
    return gen_escape(getString(name, deflt));
}

const char* ConfigNode::getFilename(const char* name, const char* deflt) {
    // The required lookup runs first, so a missing attribute warns and then the default itself
    // goes through the filename check.
    const char* text = getString(name, deflt);
    check_filename(name, text);
    return text;
}

const char* ConfigNode::getOptFilename(const char* name, const char* deflt) const {
    const char* text = getOptString(name, deflt);
    check_filename(name, text);
    return text;
}

i32 ConfigNode::getInt32(const char* name, i32 deflt) {
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_INT32);
    return e ? e->value.int32 : deflt;
}

i32 ConfigNode::getOptInt32(const char* name, i32 deflt) const {
    ConfigAttribute* e = findAttribute(name);
    return e && e->type == CONFIG_ATTR_INT32 ? e->value.int32 : deflt;
}

// Accepts an int32 or a string, and reports any other type as a missing str attribute. A string
// that does not parse is not reported; it just gives deflt.
i32 ConfigNode::getInt32Lenient(const char* name, i32 deflt) {
    ConfigAttribute* e = findAttribute(name);
    if (!e || (e->type != CONFIG_ATTR_INT32 && e->type != CONFIG_ATTR_STR)) {
        reportMissing(name, CONFIG_ATTR_STR);
        return deflt;
    }
    return getOptInt32Lenient(name, deflt);
}

i32 ConfigNode::getOptInt32Lenient(const char* name, i32 deflt) const {
    ConfigAttribute* e = findAttribute(name);
    if (!e) return deflt;
    if (e->type == CONFIG_ATTR_INT32) return e->value.int32;
    u32 v = 0;
    // The string must be one whole number, and 0xFFFFFFFF gives deflt. Example: "0x10" gives 16,
    // "0x80000000" wraps to -2147483648, and both "4294967295" and "12kb" give deflt.
    if (e->type != CONFIG_ATTR_STR || !whole_number_32(e->value.str, &v) || v == 0xFFFFFFFFu) return deflt;
    return i32(v);
}

// requireAttribute also lets an int32 through, and getOptInt64 then widens it.
i64 ConfigNode::getInt64(const char* name, i64 deflt, bool zero_extend) {
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_INT64);
    if (!e) return deflt;
    return getOptInt64(name, deflt, zero_extend);
}

i64 ConfigNode::getOptInt64(const char* name, i64 deflt, bool zero_extend) const {
    ConfigAttribute* e = findAttribute(name);
    if (!e) return deflt;
    if (e->type == CONFIG_ATTR_INT64) return e->value.int64;
    // Example: a stored int32 of -1 gives 4294967295 with zero_extend and -1 without.
    if (e->type == CONFIG_ATTR_INT32) return zero_extend ? i64(u32(e->value.int32)) : i64(e->value.int32);
    return deflt;
}

i64 ConfigNode::getInt64Lenient(const char* name, i64 deflt, bool zero_extend) {
    ConfigAttribute* e = findAttribute(name);
    if (!e || (e->type != CONFIG_ATTR_INT32 && e->type != CONFIG_ATTR_INT64 && e->type != CONFIG_ATTR_STR)) {
        reportMissing(name, CONFIG_ATTR_STR);
        return deflt;
    }
    return getOptInt64Lenient(name, deflt, zero_extend);
}

i64 ConfigNode::getOptInt64Lenient(const char* name, i64 deflt, bool zero_extend) const {
    ConfigAttribute* e = findAttribute(name);
    if (!e) return deflt;
    if (e->type != CONFIG_ATTR_STR) return getOptInt64(name, deflt, zero_extend);
    u64 v = 0;
    // Uses the whole-number rule of the 32-bit form, with ~0 giving deflt; values past the i64
    // range wrap negative.
    if (!whole_number_64(e->value.str, &v) || v == ~u64(0)) return deflt;
    return i64(v);
}

bool ConfigNode::getBool(const char* name, bool deflt) {
    // Only an int32 counts here. A string such as "yes" is reported as missing, unlike in
    // attributeToBool.
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_INT32);
    return e ? e->value.int32 != 0 : deflt;
}

bool ConfigNode::getOptBool(const char* name, bool deflt) const {
    ConfigAttribute* e = findAttribute(name);
    return e && e->type == CONFIG_ATTR_INT32 ? e->value.int32 != 0 : deflt;
}

ConfigStrItem* ConfigNode::getStrList(const char* name) {
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_STR_LIST);
    return e ? e->value.str_list : nullptr;
}

ConfigStrItem* ConfigNode::getOptStrList(const char* name) const { return attributeStrList(findAttribute(name)); }

ConfigIntItem* ConfigNode::getInt32List(const char* name) {
    ConfigAttribute* e = requireAttribute(name, CONFIG_ATTR_INT32_LIST);
    return e ? e->value.int32_list : nullptr;
}

ConfigIntItem* ConfigNode::getOptInt32List(const char* name) const {
    return attributeInt32List(findAttribute(name));
}

// A missing child gives deflt silently. The required forms below warn only when the child exists
// but lacks the attribute.
const char* ConfigNode::getChildString(const char* child, const char* name, const char* deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getString(name, deflt) : deflt;
}

const char* ConfigNode::getChildOptString(const char* child, const char* name, const char* deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getOptString(name, deflt) : deflt;
}

i32 ConfigNode::getChildInt32(const char* child, const char* name, i32 deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getInt32(name, deflt) : deflt;
}

i32 ConfigNode::getChildOptInt32(const char* child, const char* name, i32 deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getOptInt32(name, deflt) : deflt;
}

i64 ConfigNode::getChildInt64(const char* child, const char* name, i64 deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getInt64(name, deflt, false) : deflt;
}

i64 ConfigNode::getChildOptInt64(const char* child, const char* name, i64 deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getOptInt64(name, deflt, false) : deflt;
}

bool ConfigNode::getChildOptBool(const char* child, const char* name, bool deflt) {
    ConfigNode* c = findChild(child);
    return c ? c->getOptBool(name, deflt) : deflt;
}

const char* ConfigNode::getChild2String(const char* a, const char* b, const char* name, const char* deflt) {
    ConfigNode* c = findChild2(a, b);
    return c ? c->getString(name, deflt) : deflt;
}

i32 ConfigNode::getChild2Int32(const char* a, const char* b, const char* name, i32 deflt) {
    ConfigNode* c = findChild2(a, b);
    return c ? c->getInt32(name, deflt) : deflt;
}

i64 ConfigNode::getChild2Int64(const char* a, const char* b, const char* name, i64 deflt) {
    ConfigNode* c = findChild2(a, b);
    return c ? c->getInt64(name, deflt, false) : deflt;
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

ConfigAttribute* ConfigNode::appendEntry(const char* name, u8 type) {
    // The array grows by half at a time, so that many attributes are not
    // copied over and over.
    if (m_attribute_count == m_attribute_capacity) {
        // Capacity grows 4, 6, 9, 13, 19, 28, and so on.
        m_attribute_capacity = m_attribute_capacity < 4 ? 4 : m_attribute_capacity + m_attribute_capacity / 2;
        m_attributes = static_cast<ConfigAttribute*>(
            gen_realloc_array(m_attributes, i64(m_attribute_capacity), sizeof(ConfigAttribute)));
    }
    ConfigAttribute* e = &m_attributes[m_attribute_count++];
    // Zeroing gives a null value and a null tail, which the list appenders need in order to start
    // a new list.
    std::memset(e, 0, sizeof *e);
    e->type = type;
    e->name = gen_strdup(name ? name : "");
    // A built index is kept in step. emplace leaves an earlier entry of the same name in place, so
    // a duplicate added here stays hidden behind the first one, just as in the in-order search.
    if (m_attribute_index_made) m_attribute_index.emplace(e->name, m_attribute_count - 1);
    return e;
}

// An existing entry is reused in place and keeps its position once its old value is freed;
// replaced tells the caller which case happened.
ConfigAttribute* ConfigNode::entryForSet(const char* name, u8 type, bool* replaced) {
    ConfigAttribute* e = findAttribute(name);
    *replaced = e != nullptr;
    if (!e) return appendEntry(name, type);
    free_value(e);
    e->type = type;
    return e;
}

bool ConfigNode::setString(const char* name, const char* text) {
    // Copy first: the text may be the entry's own value.
    char* copy = gen_strdup(text);
    bool replaced;
    // Returns true when an entry of that name already existed, whatever its type.
    entryForSet(name, CONFIG_ATTR_STR, &replaced)->value.str = copy;
    return replaced;
}

// The add forms append a new entry even when the name exists, and the finders still return the
// first one.
void ConfigNode::addString(const char* name, const char* text) {
    char* copy = gen_strdup(text);
    appendEntry(name, CONFIG_ATTR_STR)->value.str = copy;
}

// Concatenates onto an existing string entry; "ab" then "cd" gives "abcd". With no entry, or one
// of another type, setString creates or replaces it. Returns true whenever an entry existed. A
// null text leaves a non-null string as it was.
bool ConfigNode::appendString(const char* name, const char* text) {
    ConfigAttribute* e = findAttribute(name);
    if (e && e->type == CONFIG_ATTR_STR) {
        if (!e->value.str) {
            e->value.str = gen_strdup(text);
        } else if (text) {
            e->value.str = gen_strcat2_free(e->value.str, text);
        }
        return true;
    }
    return setString(name, text);
}

bool ConfigNode::setInt32(const char* name, i32 value) {
    bool replaced;
    entryForSet(name, CONFIG_ATTR_INT32, &replaced)->value.int32 = value;
    return replaced;
}

void ConfigNode::addInt32(const char* name, i32 value) { appendEntry(name, CONFIG_ATTR_INT32)->value.int32 = value; }

bool ConfigNode::setInt64(const char* name, i64 value) {
    bool replaced;
    entryForSet(name, CONFIG_ATTR_INT64, &replaced)->value.int64 = value;
    return replaced;
}

void ConfigNode::addInt64(const char* name, i64 value) { appendEntry(name, CONFIG_ATTR_INT64)->value.int64 = value; }

bool ConfigNode::setStrList(const char* name, const char* text) {
    // The copy guards a text that belongs to this entry's own list, which entryForSet frees.
    // append_str_item duplicates it again, so this copy is freed afterward.
    char* copy = gen_strdup(text);
    bool replaced;
    ConfigAttribute* e = entryForSet(name, CONFIG_ATTR_STR_LIST, &replaced);
    append_str_item(e, copy);
    gen_free(copy);
    return replaced;
}

void ConfigNode::addStrList(const char* name, const char* text) {
    append_str_item(appendEntry(name, CONFIG_ATTR_STR_LIST), text);
}

bool ConfigNode::appendStrList(const char* name, const char* text) {
    ConfigAttribute* e = findAttribute(name);
    if (e && e->type == CONFIG_ATTR_STR_LIST) {
        append_str_item(e, text);
        return true;
    }
    return setStrList(name, text);
}

bool ConfigNode::setStrListFrom(const char* name, const ConfigStrItem* first) {
    // Build the new list before the old value goes: the given list may be
    // the entry's own.
    ConfigAttribute fresh{};
    fresh.type = CONFIG_ATTR_STR_LIST;
    for (const ConfigStrItem* i = first; i; i = i->next) append_str_item(&fresh, i->text);
    bool replaced;
    ConfigAttribute* e = entryForSet(name, CONFIG_ATTR_STR_LIST, &replaced);
    // Moving the head and tail hands the new items to the entry; fresh itself owns nothing after
    // this.
    e->value = fresh.value;
    e->tail = fresh.tail;
    return replaced;
}

// Replaces any old value with a one-item list; appendInt32List is the form that extends an
// existing list.
bool ConfigNode::setInt32List(const char* name, i32 value) {
    bool replaced;
    append_int_item(entryForSet(name, CONFIG_ATTR_INT32_LIST, &replaced), value);
    return replaced;
}

void ConfigNode::addInt32List(const char* name, i32 value) {
    append_int_item(appendEntry(name, CONFIG_ATTR_INT32_LIST), value);
}

bool ConfigNode::appendInt32List(const char* name, i32 value) {
    ConfigAttribute* e = findAttribute(name);
    if (e && e->type == CONFIG_ATTR_INT32_LIST) {
        append_int_item(e, value);
        return true;
    }
    return setInt32List(name, value);
}

bool ConfigNode::setInt32ListFrom(const char* name, const ConfigIntItem* first) {
    ConfigAttribute fresh{};
    fresh.type = CONFIG_ATTR_INT32_LIST;
    // The list is built apart before entryForSet frees the old value, since first may be this
    // entry's own list, as in setStrListFrom.
    for (const ConfigIntItem* i = first; i; i = i->next) append_int_item(&fresh, i->value);
    bool replaced;
    ConfigAttribute* e = entryForSet(name, CONFIG_ATTR_INT32_LIST, &replaced);
    e->value = fresh.value;
    e->tail = fresh.tail;
    return replaced;
}
