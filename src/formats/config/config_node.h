// ConfigNode: one section of a configuration tree, holding typed attributes
// (strings, 32- and 64-bit integers, string lists, integer lists) and child
// sections. The configuration-file reader builds such trees and writes them
// back; users walk them with the getters below.
//
// A section owns its name, its attributes with their names and values, its
// children and its child index; deleting a section deletes its subtree.
// Pointers handed out (texts, list items, attribute entries, children) stay
// valid until that attribute or section is changed or deleted. Adding an
// attribute may move the entry array, so entry pointers of a section are
// only good until its next attribute is added or removed.
//
// Names compare exactly (case-sensitive); an attribute lookup takes the first
// entry of the name, a child lookup the child last added under the name.
// Memory comes from the allocator hooks; running out ends the process.
#pragma once

#include <string_view>
#include <unordered_map>

#include "base/gen_types.h"
#include "util/sorted_map.h"
#include "util/ut_string.h"

// Attribute types (also the index into the type names "str", "int32",
// "str_list", "int32_list", "int64").
enum : u8 {
    CONFIG_ATTR_STR = 0,
    CONFIG_ATTR_INT32 = 1,
    CONFIG_ATTR_STR_LIST = 2,
    CONFIG_ATTR_INT32_LIST = 3,
    CONFIG_ATTR_INT64 = 4,
};

// Section flags. Bits 0, 1, 3 and 4 are free for owners.
enum : u8 {
    CONFIG_NODE_HIDDEN = 4,             // the child iterators may skip it
    CONFIG_NODE_MISSING_REQUIRED = 32,  // a required lookup on it failed
    CONFIG_NODE_OPEN = 64,              // a brace block is open (parser)
    CONFIG_NODE_ROOT = 128,             // a configuration file's own section
};

// One item of a string list.
struct ConfigStrItem {
    ConfigStrItem* next;
    char* text;  // owned
};

// One item of an integer list.
struct ConfigIntItem {
    ConfigIntItem* next;
    i32 value;
};

// One attribute entry.
struct ConfigAttribute {
    u8 type;
    char* name;  // owned
    union {
        char* str;  // owned, may be null
        i32 int32;
        i64 int64;
        ConfigStrItem* str_list;
        ConfigIntItem* int32_list;
    } value;
    void* tail;  // last list item (list types only)
};

class ConfigNode {
public:
    explicit ConfigNode(const char* name);
    virtual ~ConfigNode();

    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;

    // -- Sections ----------------------------------------------------------

    const char* name() const { return m_name; }
    ConfigNode* parent() const { return m_parent; }
    u8 flags() const { return m_flags; }
    void setFlags(u8 flags) { m_flags = flags; }
    void addFlags(u8 flags) { m_flags |= flags; }
    void clearFlags(u8 flags) { m_flags &= u8(~flags); }

    // The dotted path of section names from the top down (the top's empty
    // name left out); with with_file, prefixed "file:" when the top is a
    // configuration file that read exactly one file. New text.
    char* pathName(bool with_file) const;

    ConfigNode* findChild(const char* name);
    ConfigNode* addChild(const char* name);
    ConfigNode* findOrAddChild(const char* name);
    ConfigNode* replaceChild(const char* name);
    // Unlinks child; with destroy deletes it and returns null, else returns
    // it detached. A child that is not one of this section's is returned
    // unchanged.
    ConfigNode* removeChild(ConfigNode* child, bool destroy);
    ConfigNode* removeChildByName(const char* name, bool destroy);
    ConfigNode* findChild2(const char* a, const char* b);
    ConfigNode* findChild3(const char* a, const char* b, const char* c);
    u32 childCount(bool skip_hidden) const;
    ConfigNode* firstChild(bool skip_hidden) const;
    ConfigNode* nextSibling(bool skip_hidden) const;

    // Detached deep copy: name, flag bits 0-5 and 7, attributes, children.
    ConfigNode* clone() const;
    // Adds a child named new_name (src's name when null) holding copies of
    // src's attributes (no flags); with recursive, src's children below it.
    ConfigNode* copySubtree(const ConfigNode* src, bool recursive, const char* new_name);
    // Copies every attribute of src through the setters; without overwrite
    // attributes already present here are left alone.
    void copyAttributes(const ConfigNode* src, bool overwrite);
    void sortChildren(const char* key1, const char* key2, bool ignore_case, bool fallback);
    void sortChildrenByName();
    void moveChildrenToFront(const char* name);

    // -- Attributes --------------------------------------------------------

    ConfigAttribute* findAttribute(const char* name) const;
    bool hasAttribute(const char* name) const;
    // The entry when it has the type (an int32 also serves for int64);
    // otherwise marks the section, warns and returns null.
    ConfigAttribute* requireAttribute(const char* name, u8 type);
    bool removeAttribute(const char* name);
    u32 attributeCount() const { return m_attribute_count; }
    ConfigAttribute* firstAttribute() const;
    ConfigAttribute* nextAttribute(const ConfigAttribute* entry) const;

    static u8 attributeType(const ConfigAttribute* entry) { return entry->type; }
    static const char* attributeName(const ConfigAttribute* entry) { return entry->name; }
    static const char* attributeString(const ConfigAttribute* entry);
    static i32 attributeInt32(const ConfigAttribute* entry);
    static i64 attributeInt64(const ConfigAttribute* entry);
    static ConfigStrItem* attributeStrList(const ConfigAttribute* entry);
    static ConfigIntItem* attributeInt32List(const ConfigAttribute* entry);
    static bool attributeToBool(const ConfigAttribute* entry);
    // Null-terminated array of the texts of a str or str_list entry (copies
    // with copy set, else pointers into the tree); null and *count 0 for
    // other types and empty lists. The array belongs to the caller.
    static char** attributeToArgv(bool copy, u32* count, const ConfigAttribute* entry);
    static const char* typeName(u8 type);

    // -- Getters (required forms warn and mark the section) ----------------

    const char* getString(const char* name, const char* deflt);
    const char* getOptString(const char* name, const char* deflt) const;
    char* getStringQuoted(const char* name, const char* deflt);
    char* getStringEscaped(const char* name, const char* deflt);
    const char* getFilename(const char* name, const char* deflt);
    const char* getOptFilename(const char* name, const char* deflt) const;
    i32 getInt32(const char* name, i32 deflt);
    i32 getOptInt32(const char* name, i32 deflt) const;
    i32 getInt32Lenient(const char* name, i32 deflt);
    i32 getOptInt32Lenient(const char* name, i32 deflt) const;
    i64 getInt64(const char* name, i64 deflt, bool zero_extend);
    i64 getOptInt64(const char* name, i64 deflt, bool zero_extend) const;
    i64 getInt64Lenient(const char* name, i64 deflt, bool zero_extend);
    i64 getOptInt64Lenient(const char* name, i64 deflt, bool zero_extend) const;
    bool getBool(const char* name, bool deflt);
    bool getOptBool(const char* name, bool deflt) const;
    ConfigStrItem* getStrList(const char* name);
    ConfigStrItem* getOptStrList(const char* name) const;
    ConfigIntItem* getInt32List(const char* name);
    ConfigIntItem* getOptInt32List(const char* name) const;

    const char* getChildString(const char* child, const char* name, const char* deflt);
    const char* getChildOptString(const char* child, const char* name, const char* deflt);
    i32 getChildInt32(const char* child, const char* name, i32 deflt);
    i32 getChildOptInt32(const char* child, const char* name, i32 deflt);
    i64 getChildInt64(const char* child, const char* name, i64 deflt);
    i64 getChildOptInt64(const char* child, const char* name, i64 deflt);
    bool getChildOptBool(const char* child, const char* name, bool deflt);
    const char* getChild2String(const char* a, const char* b, const char* name, const char* deflt);
    i32 getChild2Int32(const char* a, const char* b, const char* name, i32 deflt);
    i64 getChild2Int64(const char* a, const char* b, const char* name, i64 deflt);

    // -- Setters ("set" replaces the first entry of the name and returns
    // true, or appends and returns false; "add" always appends) -----------

    bool setString(const char* name, const char* text);
    void addString(const char* name, const char* text);
    bool appendString(const char* name, const char* text);
    bool setInt32(const char* name, i32 value);
    void addInt32(const char* name, i32 value);
    bool setInt64(const char* name, i64 value);
    void addInt64(const char* name, i64 value);
    bool setStrList(const char* name, const char* text);
    void addStrList(const char* name, const char* text);
    bool appendStrList(const char* name, const char* text);
    bool setStrListFrom(const char* name, const ConfigStrItem* first);
    bool setInt32List(const char* name, i32 value);
    void addInt32List(const char* name, i32 value);
    bool appendInt32List(const char* name, i32 value);
    bool setInt32ListFrom(const char* name, const ConfigIntItem* first);

protected:
    // The one file a configuration file has read, or null; only the
    // configuration file (the root section) answers.
    virtual const char* soleFileRead() const { return nullptr; }

private:
    ConfigAttribute* appendEntry(const char* name, u8 type);
    // The first entry of the name with its value dropped and its type set,
    // or a new one; *replaced tells which.
    ConfigAttribute* entryForSet(const char* name, u8 type, bool* replaced);
    void reportMissing(const char* name, u8 type);
    void linkChild(ConfigNode* child);
    void copyInto(ConfigNode* dst, const ConfigNode* src, bool recursive) const;

    char* m_name;
    ConfigNode* m_parent = nullptr;
    ConfigNode* m_next = nullptr;
    ConfigNode* m_first_child = nullptr;
    ConfigNode* m_last_child = nullptr;
    u8 m_flags = 0;
    u32 m_attribute_count = 0;
    u32 m_attribute_capacity = 0;
    ConfigAttribute* m_attributes = nullptr;
    // Name to the first entry of that name, made once a section holds many
    // attributes, so that a file of many statements is not read in time
    // that grows with the square of their number. Dropped when an entry is
    // removed (the entries behind it move) and made again when next needed.
    mutable std::unordered_map<std::string_view, u32> m_attribute_index;
    mutable bool m_attribute_index_made = false;
    SortedMap<UTString, ConfigNode*> m_child_index;
};
