// TCS entities: the IDE's record of one debug entity (its id, its parent in
// the entity tree and named properties of five value types), lists of
// entities, the cache of the latest known state of every entity by id, the
// reduction of an update list to what changed, thread status names, per-type
// id counters and the text form of entity lists.
//
// Item arrays grow by doubling from one slot; names are unique within one
// value type.  Records own their names and string values.
#pragma once

#include "base/gen_types.h"
#include "ide/tcs/tcs_id.h"
#include "util/sorted_map.h"
#include "util/ut_list.h"

struct TCS_BOOL_ITEM {
    char* name;
    bool value;
};
struct TCS_UINT32_ITEM {
    char* name;
    u32 value;
};
struct TCS_UINT64_ITEM {
    char* name;
    u64 value;
};
struct TCS_STRING_ITEM {
    char* name;
    char* value;  // may be null
};
struct TCS_TCS_ID_ITEM {
    char* name;
    TCS_ID value;
};

class TCS_ENTITY {
public:
    TCS_ENTITY() = default;
    TCS_ENTITY(const TCS_ID& id, const TCS_ID& parent, bool partial, bool death)
        : id(id), parent(parent), partial(partial ? 1 : 0), death(death ? 1 : 0) {}
    // Deep copy; each array gets exactly as many slots as it has items.
    TCS_ENTITY(const TCS_ENTITY& other);
    // Deep copy; each array gets the source's slot count (the item count when
    // that is 0).  Self-assignment leaves the record as it is.
    TCS_ENTITY& operator=(const TCS_ENTITY& other);
    ~TCS_ENTITY();

    const TCS_ID& getId() const { return id; }
    const TCS_ID& getParent() const { return parent; }
    u32 getType() const { return id.type; }
    bool isPartial() const { return partial != 0; }
    bool isDeath() const { return death != 0; }
    u32 numItems() const {
        return num_bool_items + num_uint32_items + num_uint64_items + num_string_items + num_tcs_id_items;
    }

    // Replace the item of that name and type or add it; always true.
    bool setBool(const char* name, bool value);
    bool setUint32(const char* name, u32 value);
    bool setUint64(const char* name, u64 value);
    bool setString(const char* name, const char* value);
    bool setTcsId(const char* name, const TCS_ID& value);

    // True with the item's value in *out when the item exists; otherwise
    // false, and *out (when given) receives if_partial for a partial record,
    // if_full for a full one.  A string is the item's own text.
    bool getBool(const char* name, bool* out, bool if_partial, bool if_full) const;
    bool getUint32(const char* name, u32* out, u32 if_partial, u32 if_full) const;
    bool getUint64(const char* name, u64* out, u64 if_partial, u64 if_full) const;
    bool getString(const char* name, const char** out, const char* if_partial, const char* if_full) const;
    bool getTcsId(const char* name, TCS_ID* out, const TCS_ID& if_partial, const TCS_ID& if_full) const;

    // Takes the other record's parent and sets every item of it into this
    // one; the flags stay.  False (with a warning, nothing changed) when the
    // ids differ.
    bool merge(const TCS_ENTITY& other);

    // Same id, parent, death flag and items (in any order); the partial flag
    // is not compared.
    bool operator==(const TCS_ENTITY& other) const;
    // Records are compared only with ==; a != would silently be the negation
    // of a comparison that ignores the partial flag.
    bool operator!=(const TCS_ENTITY& other) const = delete;

    TCS_ID id;
    TCS_ID parent;
    u8 partial = 0;
    u8 death = 0;
    u32 num_bool_items = 0, bool_item_slots = 0;
    TCS_BOOL_ITEM* bool_items = nullptr;
    u32 num_uint32_items = 0, uint32_item_slots = 0;
    TCS_UINT32_ITEM* uint32_items = nullptr;
    u32 num_string_items = 0, string_item_slots = 0;
    TCS_STRING_ITEM* string_items = nullptr;
    u32 num_tcs_id_items = 0, tcs_id_item_slots = 0;
    TCS_TCS_ID_ITEM* tcs_id_items = nullptr;
    u32 num_uint64_items = 0, uint64_item_slots = 0;
    TCS_UINT64_ITEM* uint64_items = nullptr;

private:
    void freeItems();
    void copyItems(const TCS_ENTITY& other, bool exact_slots);
};

// A list of entities held by value.
class TCS_ENTITY_LIST {
public:
    TCS_ENTITY_LIST() = default;
    TCS_ENTITY_LIST(const TCS_ENTITY_LIST& other);
    TCS_ENTITY_LIST& operator=(const TCS_ENTITY_LIST&) = delete;
    ~TCS_ENTITY_LIST() { clear(); }

    void clear();
    void append(const TCS_ENTITY& entity);
    u32 getCount() const { return count; }
    TCS_ENTITY* at(u32 i) const { return i < count ? &entities[i] : nullptr; }
    TCS_ENTITY* find(const TCS_ID& id) const;
    u32 countOfType(u32 type) const;
    // A new array (delete[]) of pointers to the entries of the type; null and
    // *num 0 when there is none.
    TCS_ENTITY** allOfType(u32 type, u32* num) const;
    // Assigns the entity to the entry; false when entry is not one of this
    // list's entries or entity is null.
    bool replace(TCS_ENTITY* entry, const TCS_ENTITY* entity);
    // Removes the entry: the last entry takes its place.  False when it is
    // not one of this list's entries.
    bool remove(TCS_ENTITY* entry);

    u32 count = 0;
    u32 entity_slots = 0;
    TCS_ENTITY* entities = nullptr;

private:
    bool isEntry(const TCS_ENTITY* entry) const;
};

using TCS_ENTITY_CACHE = SortedMap<TCS_ID, TCS_ENTITY*>;
using TCS_ID_SET = SortedMap<TCS_ID>;

// A UTList node holding an entity pointer (for tcs_cache_collect_type) or an
// entity by value (tcs_entity_value_list_clear).
struct TCS_ENTITY_PTR_NODE : UTListNode {
    TCS_ENTITY* entity;
};
struct TCS_ENTITY_VALUE_NODE : UTListNode {
    TCS_ENTITY entity;
};

// ---- Cache ----
TCS_ENTITY_CACHE* tcs_cache_build(const TCS_ENTITY_LIST& list);
// Puts one entity into the cache; true when the cache changed; *touched
// tells whether an existing entry was changed.
bool tcs_cache_update(TCS_ENTITY_CACHE* cache, const TCS_ENTITY* entity, bool* touched);
TCS_ENTITY* tcs_cache_find(TCS_ENTITY_CACHE* cache, const TCS_ID& id);
bool tcs_cache_remove(TCS_ENTITY_CACHE* cache, const TCS_ID& id);
// Destroys every cached entity; the cache is empty afterwards.
void tcs_cache_destroy(TCS_ENTITY_CACHE* cache);
// Appends the cache's ids in key order to the list.
void tcs_cache_ids(TCS_ENTITY_CACHE* cache, TCS_ID_LIST* out);
// Empties the pointer list (TCS_ENTITY_PTR_NODE) and fills it with the
// cached entities of the type, in key order.
void tcs_cache_collect_type(TCS_ENTITY_CACHE* cache, u32 type, UTList* out);
TCS_ENTITY* tcs_entity_ptr_list_find(const UTList* list, const TCS_ID& id);
// Destroys every entity of a TCS_ENTITY_VALUE_NODE list and frees the nodes.
void tcs_entity_value_list_clear(UTList* list);
// Applies an update list to the cache (made when *cache is null) and reduces
// the list to the changes of known entities; with drop_unchanged, entities
// without change leave the list.
void tcs_cache_apply_list(TCS_ENTITY_CACHE** cache, TCS_ENTITY_LIST* list, bool drop_unchanged);
// Sets into target the items of new_entity that are new or changed against
// old_entity; false when the parents differ, either is a death or an item of
// old_entity is missing from new_entity.
bool tcs_entity_diff(TCS_ENTITY* target, const TCS_ENTITY* old_entity, const TCS_ENTITY* new_entity);

bool tcs_id_set_contains(TCS_ID_SET* set, const TCS_ID& id);
bool tcs_id_set_remove(TCS_ID_SET* set, const TCS_ID& id);

// The next id of the type (numbers 1, 2, ... per type).
TCS_ID tcs_next_id_of_type(u32 type);

// ---- Thread status names ----
const char* tcs_status_name(i32 status);
// The code of "Stat..." names of the table (case counts); -1 otherwise.
i32 tcs_status_from_name(const char* name);

// ---- Text form ----
class UTStrBuf;
// Appends the short form ("Thr:0x5", "CPU:0x1(0x2)", ...); false (with a
// warning, nothing appended) for a type without one.
bool tcs_id_short_form(UTStrBuf* out, const TCS_ID& id);
// Reads a short form at text; null when none is there, else the position
// behind it.  Failures are reported.
const char* tcs_id_from_short_form(const char* text, TCS_ID* id);
// The text form of the list, a new string the caller frees (gen_free).
char* tcs_entity_list_to_string(const TCS_ENTITY_LIST& list);
// Appends the entities of a text form; false (reported) on the first
// unreadable record, keeping those read before.
bool tcs_entity_list_from_string(const char* text, TCS_ENTITY_LIST* list);
