// Trace configuration items: the typed, named options ("target options")
// that the trace server and the decoder exchange in Configure, LoadRawHeader
// and CheckConfigItemChange, and that the initialisation file of the
// stand-alone modes carries under "tgt_options".
//
// Every value is held as text: Bool items "On"/"Off", Num items "0x%llx",
// Choice items one of their choices. Names are looked up case-insensitively;
// names are unique by convention only (addItem warns of a duplicate but adds
// it, a list read from outside is taken as it is, and every lookup finds the
// first item of the name: TraceConfigItems_SayDuplicates names the others).
// A list of more than a few items keeps an index of its names, so that a
// lookup takes the same time however long the list is.
//
// Items are plain records whose texts and arrays are owned by the record and
// come from the allocator hooks. A pointer to an item returned by the list is
// valid until the next operation that adds to, removes from or replaces the
// list.
#pragma once

#include <functional>
#include <string>

#include "base/gen_types.h"

class JsOut;
struct JsValue;

// Item kinds (TraceConfigItem::type).
enum : u32 {
    TCI_BOOL = 0,
    TCI_STRING = 1,
    TCI_NUM = 2,
    TCI_CHOICE = 3,
    TCI_LABEL = 4,
};

struct TraceConfigItem {
    u32 type;              // TCI_*
    u32 scope;             // grouping number of the item's provider
    u8 hidden;
    u8 temporary;
    u8 disabled;           // a disabled item never meets its requirement
    char* name;            // the key
    char* config_name;     // second name, may be null
    char* help_key;        // may be null
    char* parent;          // name of the parent item, may be null
    char* requires_name;   // item this one depends on, may be null
    char* requires_value;  // value requires_name must have for this one to apply
    char* default_value;   // value when added (setChoices replaces it)
    char* value;           // current value, may be null
    i32 num_choices;
    char** choices;        // num_choices owned texts
    i32 num_choice_ints;   // 0, or the same as num_choices
    i32* choice_ints;      // number that stands for each choice
};

// Releases every text and array of the item and zeroes it.
void TraceConfigItem_Release(TraceConfigItem* item);
// *dst = a deep copy of *src (dst is overwritten, not released first).
void TraceConfigItem_Copy(TraceConfigItem* dst, const TraceConfigItem* src);

// (name, help key) pair for TraceConfigItems::setHelpKeys.
struct TraceConfigHelpKeyPair {
    const char* name;
    const char* key;
};

class TraceConfigItems {
public:
    i32 count = 0;
    i32 capacity = 0;
    TraceConfigItem* items = nullptr;
    char* gui_label = nullptr;
    char* config_file_child_tree_name = nullptr;
    char* help_key = nullptr;
    u8 allow_new = 1;

    TraceConfigItems() = default;
    // Deep copy; capacity equals the count. allow_new is set as after
    // construction.
    TraceConfigItems(const TraceConfigItems& other);
    // Same as assign.
    TraceConfigItems& operator=(const TraceConfigItems& other);
    ~TraceConfigItems();

    // Replaces items and labels by deep copies of other's (allow_new is kept).
    void assign(const TraceConfigItems& other);
    // Releases every item, the array and the labels.
    void clear();
    // Indexes the names of items put into the array directly (not by the
    // operations below), as a reader of the list's JSON form does. Without
    // it lookups in such a list still find every item, one by one.
    void reindex();

    // ---- adding (each returns the new item) ----
    TraceConfigItem* addItem(u32 type, const char* name, const char* value, bool hidden_temporary);
    TraceConfigItem* addBool(const char* name, bool value, bool hidden_temporary = false);
    TraceConfigItem* addString(const char* name, const char* text, bool hidden_temporary = false);
    TraceConfigItem* addNum(const char* name, u64 value, bool hidden_temporary = false);
    TraceConfigItem* addChoice(const char* name, i32 count, const char* const* choices, const char* value,
                               const i32* choice_ints = nullptr);
    TraceConfigItem* addCopy(const TraceConfigItem* item);
    TraceConfigItem* addCoreBool(const char* name, bool value, i32 core, bool hidden_temporary = false);
    TraceConfigItem* addCoreString(const char* name, const char* text, i32 core, bool hidden_temporary = false);
    TraceConfigItem* addCoreNum(const char* name, u64 value, i32 core, bool hidden_temporary = false);
    TraceConfigItem* addCoreChoice(const char* name, i32 count, const char* const* choices, const char* value,
                                   const i32* choice_ints, i32 core);

    // ---- finding and reading ----
    TraceConfigItem* find(const char* name) const;
    bool getBool(const char* name) const;
    u64 getNum(const char* name) const;
    const char* getString(const char* name) const;  // the item's own text
    i32 getChoiceInt(const char* name) const;
    bool isValidChoice(const char* name, const char* text) const;
    bool hasVisibleItems() const;
    bool isRequirementMet(const TraceConfigItem* item) const;
    bool equals(const TraceConfigItems& other) const;
    static bool itemDiffers(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags);
    // A new list (caller deletes) of copies of other's items that, position
    // by position, are beyond this list's count or differ from this list's
    // item there; null when there are none.
    TraceConfigItems* difference(const TraceConfigItems& other, bool ignore_flags) const;

    // ---- changing (a missing Bool/Num/String item is added) ----
    TraceConfigItem* setBool(const char* name, bool value, bool hidden_temporary = false);
    TraceConfigItem* setNum(const char* name, u64 value, bool hidden_temporary = false);
    TraceConfigItem* setString(const char* name, const char* text, bool hidden_temporary = false);
    TraceConfigItem* setChoice(const char* name, const char* value, i32 count = 0,
                               const char* const* choices = nullptr, const i32* choice_ints = nullptr);
    bool setChoiceInt(const char* name, i32 number);
    TraceConfigItem* setChoices(const char* name, i32 count, const char* const* choices, const char* value,
                                const i32* choice_ints = nullptr);
    TraceConfigItem* setChoicesFromMask(const char* name, i32 table_count, const char* const* choice_table,
                                        const char* value, const i32* int_table, u64 mask);
    TraceConfigItem* setHelpKey(const char* name, const char* key);
    TraceConfigItem* setConfigName(const char* name, const char* text);
    TraceConfigItem* setParent(const char* name, const char* parent);
    void setHelpKeys(const TraceConfigHelpKeyPair* pairs, i32 count);
    TraceConfigItem* setHidden(const char* name, bool value);
    TraceConfigItem* setTemporary(const char* name, bool value);
    TraceConfigItem* setDisabled(const char* name, bool value);
    TraceConfigItem* setScope(const char* name, u32 scope);
    TraceConfigItem* setUnavailable(const char* name, bool value);
    void mergeFrom(const TraceConfigItems& other);
    bool removeItem(const char* name);

    // ---- per-core items: "<name> (Core <core>)", falling back to the plain
    // name where stated ----
    TraceConfigItem* setCoreBool(const char* name, bool value, i32 core, bool hidden_temporary = false);
    TraceConfigItem* setCoreNum(const char* name, u64 value, i32 core, bool hidden_temporary = false);
    TraceConfigItem* setCoreString(const char* name, const char* text, i32 core, bool hidden_temporary = false);
    TraceConfigItem* setCoreHelpKey(const char* name, const char* key, i32 core);
    TraceConfigItem* setCoreHidden(const char* name, bool value, i32 core);
    TraceConfigItem* setCoreTemporary(const char* name, bool value, i32 core);
    TraceConfigItem* setCoreDisabled(const char* name, bool value, i32 core);
    TraceConfigItem* setCoreScope(const char* name, u32 scope, i32 core);
    TraceConfigItem* setCoreChoices(const char* name, i32 count, const char* const* choices, const char* value,
                                    const i32* choice_ints, i32 core);
    TraceConfigItem* setCoreChoicesFromMask(const char* name, i32 table_count, const char* const* choice_table,
                                            const char* value, const i32* int_table, u64 mask, i32 core);
    // Never adds: the per-core item, else the plain one, is changed.
    TraceConfigItem* setCoreChoice(const char* name, const char* value, i32 core);
    bool getCoreBool(const char* name, i32 core) const;
    u64 getCoreNum(const char* name, i32 core) const;
    const char* getCoreString(const char* name, i32 core) const;
    i32 getCoreChoiceInt(const char* name, i32 core) const;
    // The per-core item only (no fallback).
    TraceConfigItem* findCore(const char* name, i32 core) const;
    TraceConfigItem* setCoreParent(const char* name, i32 core, const char* parent);
    TraceConfigItem* setCoreUnavailable(const char* name, bool value, i32 core);

private:
    TraceConfigItem* appendSlot();
    // The name index: an open-addressing table of the positions of the first
    // item of each name (without regard to case), or none (slots null) for a
    // short list. It describes the array `indexed_items` of `indexed_count`
    // items: a list whose array or count changed behind the operations'
    // back is searched one item after the other instead.
    i32* index_slots = nullptr;
    u32 index_mask = 0;  // table size - 1
    i32 index_null = -1;  // the first item without a name
    const TraceConfigItem* indexed_items = nullptr;
    i32 indexed_count = 0;
    bool indexValid() const { return index_slots != nullptr && indexed_items == items && indexed_count == count; }
    void dropIndex();
    // Enters the item at position `at` (the last one) into the index, and
    // makes or grows the index when the list has become long enough for one.
    void indexAppended(i32 at);
    void indexInsert(i32 at);
};

// "<name> (Core <core>)" into buffer (truncated to size); returns buffer.
char* TraceConfigItems_FormatCoreName(char* buffer, i32 size, const char* name, i32 core);

// ---- JSON form ----
// New object (caller owns).
JsValue* TraceConfigItem_ToJson(const TraceConfigItem* item);
// Reads obj into *item (zeroed first, released by the caller). False when a
// required member is missing or an array element has the wrong type; the
// item keeps what was read.
bool TraceConfigItem_FromJson(TraceConfigItem* item, const JsValue* obj);
JsValue* TraceConfigItems_ToJson(const TraceConfigItems* list);
// The same made into out (as text, the items are written one by one).
void TraceConfigItems_WriteJson(JsOut& out, const TraceConfigItems* list);
bool TraceConfigItems_FromJson(TraceConfigItems* list, const JsValue* obj);
// Compact text of TraceConfigItems_ToJson (new owned string).
char* TraceConfigItems_ToJsonText(const TraceConfigItems* list);
bool TraceConfigItems_FromJsonText(TraceConfigItems* list, const char* text);
// Whether obj is a list in the JSON form above with every member of the type
// the reader expects (for input from outside, before reading it); false with
// a text naming the first that is not, placed by where.
bool TraceConfigItems_CheckJson(const JsValue* obj, const char* where, std::string* error);
// Whether the list's JSON form (TraceConfigItems_ToJson: as a transcript or
// an initialisation file holds it) passes TraceConfigItems_CheckJson, for a
// list that did not come as JSON (one that arrived in a message): its
// items are then refused for what a list read from JSON is refused for (a
// type other than 0 to 4, a name or a choice that is no string, ...), in
// the same words, and no list is taken that its JSON form would not give
// back. False with the text, placed by where.
bool TraceConfigItems_CheckForm(const TraceConfigItems* list, const char* where, std::string* error);
// The kind of item that must hold a value: "Bool", "Num" or "Choice" for
// those types (without a value they would read as Off, 0 or no choice), null
// for a String or Label item, which may have none.
const char* TraceConfigItems_ValueKind(u32 type);
// Whether every Bool, Num and Choice item of the list has a value (an item
// that arrived in a message may have none); false with a text naming the
// first that has not, placed by where.
bool TraceConfigItems_CheckValuesPresent(const TraceConfigItems* list, const char* where, std::string* error);
// What is wrong with an item of type `type` whose own types are the mask
// own_types (1 << TCI_*): "has type 1 (String), but its type is 2 (Num)".
std::string TraceConfigItems_TypeProblem(u32 type, u32 own_types);
// Whether every item has one of its own types, as own_types tells them for
// its name (a mask of 1 << TCI_*; 0 for a name of any type): an item of
// another type would be read as Off, 0 or no choice, and its checks, which
// are made for its own type, would pass it. And whether every Choice item is
// whole: it has choices, its value (when it has one) is one of them, and it
// has a choice number for each choice, or none at all where its own type is
// not Choice alone (the decoder reads an item of that type by the number its
// choice stands for; without the numbers each choice would stand for its
// place in the list, a different trace sink or source). False with a text
// naming the first that is not, placed by where, and what is wrong with it.
bool TraceConfigItems_CheckTypes(const TraceConfigItems* list, const char* where,
                                 const std::function<u32(const char*)>& own_types, std::string* error);
// Says, through say, of each item whose name an earlier item of the list
// has (compared without regard to case, as lookups compare names) that it is
// ignored: every lookup finds the first. Each text names both items and
// their places in the list (where), and source, the message or file the
// list is from, when given.
void TraceConfigItems_SayDuplicates(const TraceConfigItems* list, const char* where, const char* source,
                                    const std::function<void(const std::string&)>& say);
// Whether every Bool and Num item's value fits its type: a Bool item "On" or
// "Off" (in any case), a Num item one unsigned number in getNum's notation
// that fits in 64 bits (a Choice item's value is checked with its choices by
// TraceConfigItems_CheckTypes). False with a text naming the first item that
// does not.
bool TraceConfigItems_CheckValues(const TraceConfigItems* list, std::string* error);

// ---- template conversions between items and plain records ----
struct TraceConfigItemTemplateEntry {
    const char* name;
    const char* config_name;
    i32 type;                        // TCI_*
    i32 scope;
    i32 offset;                      // byte offset of the field in the record
    i32 size;                        // 1, 2, 4 or 8; 0: not in the record
    u32 default_value;               // Bool value, Num value or Choice index
    i32 num_choices;
    const char* const* choices;
    const i32* choice_ints;          // may be null
    const char* parent;
    u8 hidden;
};

struct TraceConfigItemTemplate {
    const char* gui_label;
    const char* config_file_child_tree_name;
    const char* help_key;
    const TraceConfigItemTemplateEntry* entries;
    i32 count;
};

bool TraceConfigItems_Populate(TraceConfigItems* list, const TraceConfigItemTemplate* tmpl);
bool TraceConfigItems_FromStruct(TraceConfigItems* list, i32 scope, const void* record,
                                 const TraceConfigItemTemplate* tmpl);
bool TraceConfigItems_ToStruct(const TraceConfigItems* list, i32 scope, void* record,
                               const TraceConfigItemTemplate* tmpl);

// Logs every item's value to the event log ("TraceConfig__<name>") when the
// numbered switch KITELLogTraceConfigItems is set.
void TraceConfigItems_LogValues(const TraceConfigItems* list);

// A copy of a number text without surrounding white space, or null when the
// text is not one number (in getNum's notation) with only white space around.
char* TraceConfigItems_ParseNumberText(const char* text);
