/*
 * Keeps debug entities as records of an id, a parent id, partial and death flags and five arrays
 * of named items, and builds lists, a cache and a text form on top of them. Shared templates grow
 * and copy the item arrays, and overloads give each value type its own copy, free and compare
 * rule. Lists hold records by value and remove an entry by moving the last one into its place. The
 * cache maps ids to heap records; tcs_cache_apply_list stores an update list in it and rewrites
 * the list into per-entity changes found by tcs_entity_diff. Lists are written to and read from a
 * text form of one braced record per line, built on short id forms.
 */
#include "ide/tcs/tcs_entity.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "util/ut_strbuf.h"

// Read by tcs_cache_apply_list: when the switch is on, an entity marked as a death is taken out of
// the cache after the list has been applied to it.
GSWITCH_DECLARE(TCSFixDeathEntityLeak, 1);

namespace {

// Value handling per item type: copies own their strings.
inline bool copyValue(bool v) { return v; }
inline u32 copyValue(u32 v) { return v; }
inline u64 copyValue(u64 v) { return v; }
inline TCS_ID copyValue(const TCS_ID& v) { return v; }
// Only strings need a deep copy; a null string stays null, so string items may hold null values.
inline char* copyValue(const char* v) { return v ? gen_strdup(v) : nullptr; }
inline void freeValue(bool) {}
inline void freeValue(u32) {}
inline void freeValue(u64) {}
inline void freeValue(const TCS_ID&) {}
inline void freeValue(char* v) { gen_free(v); }
inline bool sameValue(bool a, bool b) { return a == b; }
inline bool sameValue(u32 a, u32 b) { return a == b; }
inline bool sameValue(u64 a, u64 b) { return a == b; }
inline bool sameValue(const TCS_ID& a, const TCS_ID& b) { return a == b; }
// Two nulls are equal; null and any text, even empty text, differ.
inline bool sameValue(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Linear, case-sensitive search by exact name. setItem replaces rather than adds, so names are
// unique in an array and the first match is the only one. The result points into the array, which
// moves when it grows.
template <class Item>
Item* findItem(Item* items, u32 num, const char* name) {
    for (u32 i = 0; i < num; i++)
        if (std::strcmp(items[i].name, name) == 0) return &items[i];
    return nullptr;
}

// Replaces the value in place when the name exists, freeing the old value first; otherwise appends
// copies of name and value. full_text is the message given to the assertion for this array.
template <class Item, class V>
void setItem(u32& num, u32& slots, Item*& items, const char* name, const V& value, const char* full_text) {
    if (Item* it = findItem(items, num, name)) {
        freeValue(it->value);
        it->value = copyValue(value);
        return;
    }
    // An array with items but no recorded slot count is treated as exactly full, so the append
    // below doubles it; e.g. num 3 with slots 0 becomes slots 3 and then grows to 6.
    if (slots == 0 && num != 0 && items != nullptr) slots = num;
    if (items == nullptr) {
        // The first item gets a one-slot array; later growth doubles, giving 1, 2, 4, 8 slots.
        items = new Item[1]();
        slots = 1;
        num = 0;
    } else if (num == slots) {
        // Entries move by plain struct copy, so name and string pointers pass to the new array;
        // the old array is deleted without freeing them. The new size is computed in size_t.
        Item* bigger = new Item[size_t(slots) * 2]();
        for (u32 i = 0; i < num; i++) bigger[i] = items[i];
        delete[] items;
        items = bigger;
        slots *= 2;
    }
    // After the growth above num is below slots, so this check only trips when the counters were
    // already inconsistent on entry.
    if (num > slots) gen_assert_check(0, full_text, __FILE__, __LINE__, 0);
    items[num].name = gen_strdup(name);
    items[num].value = copyValue(value);
    num++;
}

// Frees every name and value, then the array, and zeroes both counters, leaving the record empty
// so it can be refilled or freed again.
template <class Item>
void freeArray(u32& num, u32& slots, Item*& items) {
    for (u32 i = 0; i < num; i++) {
        gen_free(items[i].name);
        freeValue(items[i].value);
    }
    delete[] items;
    items = nullptr;
    num = slots = 0;
}

// Deep copies the source items into a fresh array. The target's previous array is not released
// here, so callers free it first (operator=) or start empty (copy constructor).
template <class Item>
void copyArray(u32& num, u32& slots, Item*& items, u32 src_num, u32 src_slots, const Item* src, bool exact) {
    // exact gives src_num slots; otherwise the source's slot count, or src_num when that is 0.
    // E.g. 3 items in 4 slots: exact gives 3 slots, non-exact 4.
    u32 want = exact ? src_num : (src_slots != 0 ? src_slots : src_num);
    // Never fewer slots than items, even when the source's slot count is smaller.
    if (want < src_num) want = src_num;
    num = 0;
    slots = want;
    // No items and no slots leaves the array null, as in a default record.
    items = want ? new Item[want]() : nullptr;
    for (u32 i = 0; i < src_num; i++) {
        items[i].name = gen_strdup(src[i].name);
        items[i].value = copyValue(src[i].value);
    }
    num = src_num;
}

// Copies a found value to out. On a miss, out gets if_partial or if_full depending on the record's
// partial flag, so callers can choose a separate default for each kind of record.
template <class Item, class V>
bool getItem(const Item* items, u32 num, const char* name, V* out, const V& if_partial, const V& if_full,
             bool partial) {
    for (u32 i = 0; i < num; i++) {
        if (std::strcmp(items[i].name, name) == 0) {
            if (out) *out = items[i].value;
            return true;
        }
    }
    if (out) *out = partial ? if_partial : if_full;
    return false;
}

// Every item of a found in b with an equal value.
template <class Item>
bool itemsIn(const Item* a, u32 na, const Item* b, u32 nb) {
    // Checks one direction only. operator== first requires equal counts, and with unique names
    // that makes this check a two-way match.
    for (u32 i = 0; i < na; i++) {
        // The const_cast only lets findItem be reused; nothing is written through the result.
        const Item* o = findItem(const_cast<Item*>(b), nb, a[i].name);
        if (o == nullptr || !sameValue(a[i].value, o->value)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCS_ENTITY
// ---------------------------------------------------------------------------

TCS_ENTITY::TCS_ENTITY(const TCS_ENTITY& other)
    : id(other.id), parent(other.parent), partial(other.partial), death(other.death) {
    copyItems(other, true);
}

TCS_ENTITY& TCS_ENTITY::operator=(const TCS_ENTITY& other) {
    // The guard is needed: freeItems would release other's arrays before copyItems reads them.
    if (this == &other) return *this;
    freeItems();
    id = other.id;
    parent = other.parent;
    partial = other.partial;
    death = other.death;
    copyItems(other, false);
    return *this;
}

TCS_ENTITY::~TCS_ENTITY() { freeItems(); }

// Used by the destructor and by operator= before copying; leaves every array null with zero
// counters.
void TCS_ENTITY::freeItems() {
    freeArray(num_bool_items, bool_item_slots, bool_items);
    freeArray(num_uint32_items, uint32_item_slots, uint32_items);
    freeArray(num_uint64_items, uint64_item_slots, uint64_items);
    freeArray(num_string_items, string_item_slots, string_items);
    freeArray(num_tcs_id_items, tcs_id_item_slots, tcs_id_items);
}

void TCS_ENTITY::copyItems(const TCS_ENTITY& o, bool exact) {
    copyArray(num_bool_items, bool_item_slots, bool_items, o.num_bool_items, o.bool_item_slots, o.bool_items, exact);
    copyArray(num_uint32_items, uint32_item_slots, uint32_items, o.num_uint32_items, o.uint32_item_slots,
              o.uint32_items, exact);
    copyArray(num_uint64_items, uint64_item_slots, uint64_items, o.num_uint64_items, o.uint64_item_slots,
              o.uint64_items, exact);
    copyArray(num_string_items, string_item_slots, string_items, o.num_string_items, o.string_item_slots,
              o.string_items, exact);
    copyArray(num_tcs_id_items, tcs_id_item_slots, tcs_id_items, o.num_tcs_id_items, o.tcs_id_item_slots,
              o.tcs_id_items, exact);
}

// Each setter hands its own array, counters and assertion text to setItem.
bool TCS_ENTITY::setBool(const char* name, bool value) {
    setItem(num_bool_items, bool_item_slots, bool_items, name, value, "(num_bool_items > bool_item_slots) == false");
    return true;
}
bool TCS_ENTITY::setUint32(const char* name, u32 value) {
    setItem(num_uint32_items, uint32_item_slots, uint32_items, name, value,
            "(num_uint32_items > uint32_item_slots) == false");
    return true;
}
bool TCS_ENTITY::setUint64(const char* name, u64 value) {
    setItem(num_uint64_items, uint64_item_slots, uint64_items, name, value,
            "(num_uint64_items > uint64_item_slots) == false");
    return true;
}
bool TCS_ENTITY::setString(const char* name, const char* value) {
    setItem(num_string_items, string_item_slots, string_items, name, value,
            "(num_string_items > string_item_slots) == false");
    return true;
}
bool TCS_ENTITY::setTcsId(const char* name, const TCS_ID& value) {
    setItem(num_tcs_id_items, tcs_id_item_slots, tcs_id_items, name, value,
            "(num_tcs_id_items > tcs_id_item_slots) == false");
    return true;
}

bool TCS_ENTITY::getBool(const char* name, bool* out, bool if_partial, bool if_full) const {
    return getItem(bool_items, num_bool_items, name, out, if_partial, if_full, isPartial());
}
bool TCS_ENTITY::getUint32(const char* name, u32* out, u32 if_partial, u32 if_full) const {
    return getItem(uint32_items, num_uint32_items, name, out, if_partial, if_full, isPartial());
}
bool TCS_ENTITY::getUint64(const char* name, u64* out, u64 if_partial, u64 if_full) const {
    return getItem(uint64_items, num_uint64_items, name, out, if_partial, if_full, isPartial());
}
// The pointer put into out is the record's own string, not a copy. It stays valid only until that
// item is set again (setItem frees the old value) or the record is freed.
bool TCS_ENTITY::getString(const char* name, const char** out, const char* if_partial, const char* if_full) const {
    for (u32 i = 0; i < num_string_items; i++) {
        if (std::strcmp(string_items[i].name, name) == 0) {
            if (out) *out = string_items[i].value;
            return true;
        }
    }
    if (out) *out = isPartial() ? if_partial : if_full;
    return false;
}
bool TCS_ENTITY::getTcsId(const char* name, TCS_ID* out, const TCS_ID& if_partial, const TCS_ID& if_full) const {
    return getItem(tcs_id_items, num_tcs_id_items, name, out, if_partial, if_full, isPartial());
}

bool TCS_ENTITY::merge(const TCS_ENTITY& o) {
    if (id != o.id) {
        gen_warning("Entity id mismatch when merging from one entity into another.");
        return false;
    }
    // Merging a record into itself would make setItem free each string value and then copy it from
    // the same pointer, so this case returns at once.
    if (this == &o) return true;
    parent = o.parent;
    // Items are set by name: items only in this record stay, and same-named ones take o's value.
    // E.g. {a=1,b=2} merged with {b=5,c=7} gives {a=1,b=5,c=7}.
    for (u32 i = 0; i < o.num_bool_items; i++) setBool(o.bool_items[i].name, o.bool_items[i].value);
    for (u32 i = 0; i < o.num_uint32_items; i++) setUint32(o.uint32_items[i].name, o.uint32_items[i].value);
    for (u32 i = 0; i < o.num_uint64_items; i++) setUint64(o.uint64_items[i].name, o.uint64_items[i].value);
    for (u32 i = 0; i < o.num_string_items; i++) setString(o.string_items[i].name, o.string_items[i].value);
    for (u32 i = 0; i < o.num_tcs_id_items; i++) setTcsId(o.tcs_id_items[i].name, o.tcs_id_items[i].value);
    return true;
}

bool TCS_ENTITY::operator==(const TCS_ENTITY& o) const {
    // Death is compared as a flag, so any nonzero value counts as set.
    if (id != o.id || parent != o.parent || (death != 0) != (o.death != 0)) return false;
    // Equal counts per type come first, because itemsIn only proves that one side is contained in
    // the other.
    if (num_bool_items != o.num_bool_items || num_uint32_items != o.num_uint32_items ||
        num_uint64_items != o.num_uint64_items || num_string_items != o.num_string_items ||
        num_tcs_id_items != o.num_tcs_id_items)
        return false;
    return itemsIn(bool_items, num_bool_items, o.bool_items, o.num_bool_items) &&
           itemsIn(uint32_items, num_uint32_items, o.uint32_items, o.num_uint32_items) &&
           itemsIn(uint64_items, num_uint64_items, o.uint64_items, o.num_uint64_items) &&
           itemsIn(string_items, num_string_items, o.string_items, o.num_string_items) &&
           itemsIn(tcs_id_items, num_tcs_id_items, o.tcs_id_items, o.num_tcs_id_items);
}

// ---------------------------------------------------------------------------
// TCS_ENTITY_LIST
// ---------------------------------------------------------------------------

TCS_ENTITY_LIST::TCS_ENTITY_LIST(const TCS_ENTITY_LIST& o) {
    // Uses the source's slot count, or its count when that is 0, and never less than count; an
    // empty source leaves this list with a null array. Entries are copied with
    // TCS_ENTITY::operator=, so each keeps its source's slot counts.
    const u32 want = o.entity_slots != 0 ? o.entity_slots : o.count;
    if (want == 0) return;
    entities = new TCS_ENTITY[want > o.count ? want : o.count];
    entity_slots = want > o.count ? want : o.count;
    for (u32 i = 0; i < o.count; i++) entities[i] = o.entities[i];
    count = o.count;
}

void TCS_ENTITY_LIST::clear() {
    delete[] entities;
    entities = nullptr;
    count = entity_slots = 0;
}

void TCS_ENTITY_LIST::append(const TCS_ENTITY& entity) {
    // A filled array with no recorded slot count is treated as full, as in setItem.
    if (entity_slots == 0 && count != 0 && entities != nullptr) entity_slots = count;
    if (entities == nullptr) {
        // The first append allocates 16 records; later growth doubles.
        entities = new TCS_ENTITY[16];
        entity_slots = 16;
        count = 0;
    } else if (count == entity_slots) {
        // The entity may be one of ours: copy it before the array moves.
        TCS_ENTITY copy(entity);
        TCS_ENTITY* bigger = new TCS_ENTITY[size_t(entity_slots) * 2];
        // Old records are assigned into default-constructed ones, deep copying their items;
        // deleting the old array then frees the originals.
        for (u32 i = 0; i < count; i++) bigger[i] = entities[i];
        delete[] entities;
        entities = bigger;
        entity_slots *= 2;
        // The append is complete here, so the common path below is skipped.
        entities[count++] = copy;
        return;
    }
    if (count > entity_slots) gen_assert_check(0, "(count > entity_slots) == false", __FILE__, __LINE__, 0);
    entities[count++] = entity;
}

// Returns the first entry with the id. The pointer is into the array and becomes invalid when
// append grows it or remove moves the last entry into a slot.
TCS_ENTITY* TCS_ENTITY_LIST::find(const TCS_ID& id) const {
    for (u32 i = 0; i < count; i++)
        if (entities[i].id == id) return &entities[i];
    return nullptr;
}

u32 TCS_ENTITY_LIST::countOfType(u32 type) const {
    u32 n = 0;
    for (u32 i = 0; i < count; i++)
        if (entities[i].id.type == type) n++;
    return n;
}

// Counts first so the returned array has exactly the right size. Its pointers point into this
// list's array, with the same limits on lifetime as find.
TCS_ENTITY** TCS_ENTITY_LIST::allOfType(u32 type, u32* num) const {
    *num = 0;
    const u32 n = countOfType(type);
    if (n == 0) return nullptr;
    TCS_ENTITY** out = new TCS_ENTITY*[n];
    for (u32 i = 0; i < count; i++)
        if (entities[i].id.type == type) out[(*num)++] = &entities[i];
    return out;
}

// Compares addresses, so only pointers into the current array count; a pointer to an equal record
// elsewhere does not.
bool TCS_ENTITY_LIST::isEntry(const TCS_ENTITY* entry) const {
    if (entry == nullptr || entities == nullptr) return false;
    for (u32 i = 0; i < count; i++)
        if (&entities[i] == entry) return true;
    return false;
}

bool TCS_ENTITY_LIST::replace(TCS_ENTITY* entry, const TCS_ENTITY* entity) {
    if (!isEntry(entry) || entity == nullptr) return false;
    *entry = *entity;
    return true;
}

bool TCS_ENTITY_LIST::remove(TCS_ENTITY* entry) {
    if (!isEntry(entry)) return false;
    // Order is not kept: with entries A, B, C, removing A leaves C, B. The vacated last slot is
    // reset to a default record so its items are freed at once; the array keeps all its slots.
    if (count >= 2) {
        *entry = entities[count - 1];
        entities[count - 1] = TCS_ENTITY();
        count--;
    } else {
        *entry = TCS_ENTITY();
        count = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------

TCS_ENTITY_CACHE* tcs_cache_build(const TCS_ENTITY_LIST& list) {
    TCS_ENTITY_CACHE* cache = new TCS_ENTITY_CACHE;
    // Each entry goes through tcs_cache_update, so a later entry with a repeated id is merged
    // into, or replaces, the earlier one; touched is not used.
    for (u32 i = 0; i < list.count; i++) {
        bool touched = false;
        tcs_cache_update(cache, &list.entities[i], &touched);
    }
    return cache;
}

bool tcs_cache_update(TCS_ENTITY_CACHE* cache, const TCS_ENTITY* entity, bool* touched) {
    GEN_ASSERT(entity != nullptr && touched != nullptr, "entity && existed");
    *touched = false;
    auto* node = cache->find(entity->id);
    // An unknown id gets a heap copy owned by the cache; touched stays false because no existing
    // entry changed.
    if (node == nullptr) {
        cache->insert(entity->id, new TCS_ENTITY(*entity));
        return true;
    }
    *touched = true;
    TCS_ENTITY* entry = node->value;
    // For an existing entry: a partial update is merged (items added or replaced, parent taken,
    // flags kept) and counts as a change even when nothing differs. A death replaces the entry
    // whole. A full update equal to the entry, partial flag aside, is no change. Any other full
    // update replaces the entry.
    if (entity->isPartial()) {
        entry->merge(*entity);
    } else if (entity->isDeath()) {
        *entry = *entity;
    } else if (*entity == *entry) {
        *touched = false;
        return false;
    } else {
        *entry = *entity;
    }
    return true;
}

// The record stays owned by the cache until tcs_cache_remove or tcs_cache_destroy deletes it.
TCS_ENTITY* tcs_cache_find(TCS_ENTITY_CACHE* cache, const TCS_ID& id) {
    if (cache == nullptr) return nullptr;
    auto* node = cache->find(id);
    return node ? node->value : nullptr;
}

bool tcs_cache_remove(TCS_ENTITY_CACHE* cache, const TCS_ID& id) {
    if (cache == nullptr) return false;
    auto* node = cache->find(id);
    if (node == nullptr) return false;
    // The record is deleted while the node can still be read, then the node is erased.
    delete node->value;
    cache->erase(node);
    return true;
}

void tcs_cache_destroy(TCS_ENTITY_CACHE* cache) {
    if (cache == nullptr) return;
    // Only the records are deleted and the map is emptied; the map object itself is not deleted
    // here.
    for (auto* n = cache->first(); n != nullptr; n = cache->next(n)) delete n->value;
    cache->clear();
}

void tcs_cache_ids(TCS_ENTITY_CACHE* cache, TCS_ID_LIST* out) {
    if (cache == nullptr) return;
    // Appends without clearing out first, so ids already in out stay.
    for (auto* n = cache->first(); n != nullptr; n = cache->next(n)) tcs_id_list_append(out, n->key);
}

void tcs_cache_collect_type(TCS_ENTITY_CACHE* cache, u32 type, UTList* out) {
    out->clear();
    if (cache == nullptr) return;
    // The nodes point at records the cache owns; a node dangles once its record is removed from
    // the cache or destroyed with it.
    for (auto* n = cache->first(); n != nullptr; n = cache->next(n)) {
        if (n->key.type != type) continue;
        TCS_ENTITY_PTR_NODE* p = new TCS_ENTITY_PTR_NODE;
        p->entity = n->value;
        out->pushBack(p);
    }
}

// Linear search of a TCS_ENTITY_PTR_NODE list; nodes with a null entity are skipped.
TCS_ENTITY* tcs_entity_ptr_list_find(const UTList* list, const TCS_ID& id) {
    for (UTListNode* n = list->head(); n != nullptr; n = n->next) {
        TCS_ENTITY* e = static_cast<TCS_ENTITY_PTR_NODE*>(n)->entity;
        if (e != nullptr && e->id == id) return e;
    }
    return nullptr;
}

void tcs_entity_value_list_clear(UTList* list) {
    UTListNode* n = list->head();
    while (n != nullptr) {
        // The successor is read before the node is unlinked and deleted. Every node is cast to
        // TCS_ENTITY_VALUE_NODE, so the list must hold only such nodes; deleting one runs the
        // entity's destructor, which frees its items.
        UTListNode* next = n->next;
        TCS_ENTITY_VALUE_NODE* v = static_cast<TCS_ENTITY_VALUE_NODE*>(n);
        list->unlink(n);
        delete v;
        n = next;
    }
}

namespace {

// Sets into target each item whose value differs between olds and news, then each item that only
// news has. Returns false as soon as an old name is missing from news; items already set into
// target by then stay. set is the setter for this item type, called through a member pointer.
template <class Item>
bool diffItems(TCS_ENTITY* target, const Item* olds, u32 nold, const Item* news, u32 nnew,
               bool (TCS_ENTITY::*set)(const char*, decltype(Item::value))) {
    for (u32 i = 0; i < nold; i++) {
        const Item* n = findItem(const_cast<Item*>(news), nnew, olds[i].name);
        if (n == nullptr) return false;
        if (!sameValue(olds[i].value, n->value)) (target->*set)(n->name, n->value);
    }
    for (u32 i = 0; i < nnew; i++)
        if (findItem(const_cast<Item*>(olds), nold, news[i].name) == nullptr) (target->*set)(news[i].name, news[i].value);
    return true;
}

// Adapters whose parameter types match the string and id item fields.
bool setStringItem(TCS_ENTITY* e, const char* name, char* value) { return e->setString(name, value); }
bool setIdItem(TCS_ENTITY* e, const char* name, TCS_ID value) { return e->setTcsId(name, value); }

}  // namespace

bool tcs_entity_diff(TCS_ENTITY* target, const TCS_ENTITY* o, const TCS_ENTITY* n) {
    GEN_ASSERT(o != nullptr && n != nullptr, "old_entity && new_entity");
    // In these cases false is returned before any item is set, and tcs_cache_apply_list then
    // stores the new record whole.
    if (o->parent != n->parent || o->isDeath() || n->isDeath()) return false;
    // E.g. old {a=1,b=2} and new {a=1,b=3,c=4} set b=3 and c=4 into target; a new record without a
    // gives false.
    if (!diffItems(target, o->bool_items, o->num_bool_items, n->bool_items, n->num_bool_items, &TCS_ENTITY::setBool))
        return false;
    if (!diffItems(target, o->uint32_items, o->num_uint32_items, n->uint32_items, n->num_uint32_items,
                   &TCS_ENTITY::setUint32))
        return false;
    if (!diffItems(target, o->uint64_items, o->num_uint64_items, n->uint64_items, n->num_uint64_items,
                   &TCS_ENTITY::setUint64))
        return false;
    // Strings and ids: the setters take other parameter types, so walk them here.
    for (u32 i = 0; i < o->num_string_items; i++) {
        const TCS_STRING_ITEM* x = findItem(n->string_items, n->num_string_items, o->string_items[i].name);
        if (x == nullptr) return false;
        // setString copies x->value, so target owns its own string.
        if (!sameValue(o->string_items[i].value, x->value)) setStringItem(target, x->name, x->value);
    }
    for (u32 i = 0; i < n->num_string_items; i++)
        if (findItem(o->string_items, o->num_string_items, n->string_items[i].name) == nullptr)
            setStringItem(target, n->string_items[i].name, n->string_items[i].value);
    for (u32 i = 0; i < o->num_tcs_id_items; i++) {
        const TCS_TCS_ID_ITEM* x = findItem(n->tcs_id_items, n->num_tcs_id_items, o->tcs_id_items[i].name);
        if (x == nullptr) return false;
        if (!sameValue(o->tcs_id_items[i].value, x->value)) setIdItem(target, x->name, x->value);
    }
    for (u32 i = 0; i < n->num_tcs_id_items; i++)
        if (findItem(o->tcs_id_items, o->num_tcs_id_items, n->tcs_id_items[i].name) == nullptr)
            setIdItem(target, n->tcs_id_items[i].name, n->tcs_id_items[i].value);
    return true;
}

// Each entry is compared with the cached record of its id. When the diff succeeds, the cache takes
// the full new record and the list entry becomes the partial diff, holding only new or changed
// items. When it fails (parent change, death, missing item), the cache takes the record and the
// list keeps it whole. Unknown ids are inserted as heap copies and stay whole in the list.
void tcs_cache_apply_list(TCS_ENTITY_CACHE** cache, TCS_ENTITY_LIST* list, bool drop_unchanged) {
    if (*cache == nullptr) *cache = new TCS_ENTITY_CACHE;
    TCS_ID_SET drop;
    for (u32 i = 0; i < list->count; i++) {
        TCS_ENTITY* e = &list->entities[i];
        TCS_ENTITY* entry = tcs_cache_find(*cache, e->id);
        if (entry != nullptr) {
            // A partial record with the entry's id and new parent and no items yet.
            TCS_ENTITY diff(e->id, e->parent, true, false);
            if (tcs_entity_diff(&diff, entry, e)) {
                *entry = *e;
                // Ids to drop are gathered here and removed after the loop, because remove moves
                // the last entry into the gap and would upset this indexed walk.
                if (drop_unchanged && diff.numItems() == 0 && diff.parent == entry->parent) drop.insert(e->id);
                *e = diff;
            } else {
                *entry = *e;
            }
        } else {
            (*cache)->insert(e->id, new TCS_ENTITY(*e));
        }
        // Runs after the record was stored, so a death leaves the cache while its list entry stays
        // whole.
        if (GSWITCH(TCSFixDeathEntityLeak) && e->isDeath()) tcs_cache_remove(*cache, e->id);
    }
    // Removal is by id: every entry whose id is in the set leaves the list.
    for (u32 i = 0; i < list->count;) {
        if (tcs_id_set_contains(&drop, list->entities[i].id))
            list->remove(&list->entities[i]);  // the last entry moves here: look at i again
        else
            i++;
    }
}

bool tcs_id_set_contains(TCS_ID_SET* set, const TCS_ID& id) { return set->find(id) != nullptr; }
bool tcs_id_set_remove(TCS_ID_SET* set, const TCS_ID& id) { return set->erase(id); }

namespace {
// One counter per type, shared by all callers; operator[] adds a zero counter on first use.
SortedMap<u32, u64> tcs_type_counters;
}

TCS_ID tcs_next_id_of_type(u32 type) {
    u64& last = tcs_type_counters[type];
    // E.g. the first call for a type yields number 1 and the next 2; each type counts on its own.
    last++;
    return TCS_ID(last, type);
}

// ---------------------------------------------------------------------------
// Status names
// ---------------------------------------------------------------------------

namespace {
// Indexed by status code: the name at position n is the name of status n.
const char* const kStatusNames[] = {
    "StatRunning",      "StatExecBreak",    "StatStepped",        "StatException",       "StatHalted",
    "StatExited",       "StatTerminated",   "StatNoProcess",      "StatNeedInput",       "StatNeedDirCmd",
    "StatHardBreak",    "StatFailure",      "StatExecDone",       "StatSysCall",         "StatNewProcess",
    "StatPollAgain",    "StatStepping",     "StatProfFull",       "StatReset",           "StatIllegal1",
    "StatIllegal2",     "StatPending",      "StatGroupHalted",    "StatSystemHalted",    "StatMappingChanged",
    "StatNeedCheckStatus", "StatSystemResumed", "StatZombie",     "StatTraceBegin",      "StatTraceEnd",
    "StatNoAccess",     "StatPowerOff",
};
// Taken from the table size, so adding a name extends the range of known codes.
constexpr i32 kStatusCount = i32(sizeof kStatusNames / sizeof kStatusNames[0]);
// Shared buffer for unknown codes: each such call overwrites the text returned by the previous
// one.
char status_text[32];
}  // namespace

const char* tcs_status_name(i32 status) {
    if (status == -1) return "StatNil";
    if (status >= 0 && status < kStatusCount) return kStatusNames[status];
    // E.g. -5 gives "Unknown status -5"; snprintf cuts longer text to the buffer size.
    snprintf(status_text, sizeof status_text, "Unknown status %d", status);
    return status_text;
}

i32 tcs_status_from_name(const char* name) {
    // The prefix test rejects most other text before the table walk.
    if (name == nullptr || std::strncmp(name, "Stat", 4) != 0) return -1;
    for (i32 i = 0; i < kStatusCount; i++)
        if (std::strcmp(name, kStatusNames[i]) == 0) return i;
    return -1;  // "StatNil" is -1 as well
}

// ---------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------

namespace {

// readShortForm's table maps the same prefixes back to types; a type returning null here has no
// short form.
const char* shortPrefix(u32 type) {
    switch (type) {
        case TCS_ENTITY_REMOTE: return "Rmt";
        case TCS_ENTITY_CPU: return "CPU";
        case TCS_ENTITY_APPLICATION: return "App";
        case TCS_ENTITY_ADDRESS_SPACE: return "Adr";
        case TCS_ENTITY_THREAD: return "Thr";
        case TCS_ENTITY_GROUP: return "Grp";
        default: return nullptr;
    }
}

// ASCII digits and the letters a to f in either case.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads hexadecimal digits (after an optional "0x") at *p into a value of at
// most `bits` bits. None: false. A value that does not fit: false with
// *too_large set (leading zeros are fine), so that an id is never cut to its
// low bits.
bool readHex(const char** p, u64* value, unsigned bits, bool* too_large = nullptr) {
    const char* s = *p;
    if (too_large) *too_large = false;
    // "0x" is skipped only when a hex digit follows, so "0x" alone reads the 0 and stops at the x.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isHex(s[2])) s += 2;
    if (!isHex(*s)) return false;
    const u64 limit = bits >= 64 ? ~u64(0) : (u64(1) << bits) - 1;
    // *p and *value are written only on success.
    u64 v = 0;
    while (isHex(*s)) {
        const char c = *s++;
        // Checked before each shift: once v exceeds limit >> 4, one more digit would pass the
        // limit. E.g. with 32 bits, "100000000" fails at its ninth digit, while leading zeros
        // never raise v.
        if (v > (limit >> 4)) {
            if (too_large) *too_large = true;
            return false;
        }
        // Letters are lowered by OR 0x20 before a to f map to 10 to 15.
        v = (v << 4) | u64(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *p = s;
    *value = v;
    return true;
}

// The cast to u8 keeps bytes above 127 from reaching gen_isspace as negative values.
const char* skipSpace(const char* p) {
    while (*p != 0 && gen_isspace(u8(*p))) p++;
    return p;
}

// Reads a short form at p; null with *error set when it cannot be read.
const char* readShortForm(const char* p, TCS_ID* id, const char** error) {
    // Each prefix is four characters including the colon; strncmp stops at the end of shorter
    // text, so a cut-off input just fails to match.
    static const struct {
        const char* prefix;
        u32 type;
    } kPrefixes[] = {{"Thr:", TCS_ENTITY_THREAD}, {"Adr:", TCS_ENTITY_ADDRESS_SPACE}, {"Rmt:", TCS_ENTITY_REMOTE},
                     {"CPU:", TCS_ENTITY_CPU},    {"App:", TCS_ENTITY_APPLICATION},   {"Grp:", TCS_ENTITY_GROUP}};
    u32 type = TCS_ENTITY_INVALID;
    for (const auto& k : kPrefixes) {
        if (std::strncmp(p, k.prefix, 4) == 0) {
            type = k.type;
            break;
        }
    }
    if (type == TCS_ENTITY_INVALID) {
        *error = "Invalid TCS_ENTITY string, TCS_ID not readable.";
        return nullptr;
    }
    p += 4;
    u64 number = 0;
    bool too_large = false;
    // The number takes up to 64 bits; too_large picks the error text.
    if (!readHex(&p, &number, 64, &too_large)) {
        *error = too_large ? "Invalid TCS_ENTITY string, number does not fit in 64 bits."
                           : "Invalid TCS_ENTITY string, number not recognized.";
        return nullptr;
    }
    // The uniquifier is optional and 0 when absent, matching tcs_id_short_form, which does not
    // write a 0 uniquifier. E.g. "Thr:0x5(0x2)" gives number 5 and uniquifier 2, and returns the
    // position after the ')'.
    u64 uniq = 0;
    if (*p == '(') {
        p++;
        if (!readHex(&p, &uniq, 32, &too_large)) {
            *error = too_large ? "Invalid TCS_ENTITY string, uniquifier does not fit in 32 bits."
                               : "Invalid TCS_ENTITY string, uniquifier not recognized.";
            return nullptr;
        }
        if (*p != ')') {
            *error = "Invalid TCS_ENTITY string, uniquifier termination not seen.";
            return nullptr;
        }
        p++;
    }
    *id = TCS_ID(number, type, u32(uniq));
    return p;
}

}  // namespace

bool tcs_id_short_form(UTStrBuf* out, const TCS_ID& id) {
    const char* prefix = shortPrefix(id.type);
    if (prefix == nullptr) {
        gen_warning("Unknown group type %d\n", i32(id.type));
        return false;
    }
    out->printf("%s:0x%I64x", prefix, id.number);
    if (id.uniquifier != 0) out->printf("(0x%x)", id.uniquifier);
    return true;
}

const char* tcs_id_from_short_form(const char* text, TCS_ID* id) {
    const char* error = nullptr;
    const char* end = readShortForm(text, id, &error);
    // Errors go through gen_error, and end is null then.
    if (end == nullptr) gen_error("%s", error);
    return end;
}

// One line per entity, e.g. {Thr:0x5 [full] Parent_CPU:0x1 a=true, n=u32:0x1f, s="x", } ; a
// partial record has no marker.
char* tcs_entity_list_to_string(const TCS_ENTITY_LIST& list) {
    UTStrBuf out;
    for (u32 i = 0; i < list.count; i++) {
        const TCS_ENTITY& e = list.entities[i];
        // An entity whose id has no short form is left out whole: a lone "{"
        // would make the text unreadable.
        if (shortPrefix(e.id.type) == nullptr) {
            gen_warning("Unknown group type %d\n", i32(e.id.type));
            continue;
        }
        out.append("{");
        tcs_id_short_form(&out, e.id);
        if (e.isDeath())
            out.append(" [death]");
        else if (!e.isPartial())
            out.append(" [full]");
        // The root parent is not written; the reader uses tcs_root_id when Parent_ is absent.
        if (e.parent != tcs_root_id) {
            UTStrBuf parent;
            if (tcs_id_short_form(&parent, e.parent)) {  // else left out, so the text stays readable
                out.append(" Parent_");
                out.append(parent.c_str());
            }
        }
        out.append(" ");
        // Every item is followed by ", "; the string reader needs that comma right after the
        // closing quote.
        for (u32 k = 0; k < e.num_bool_items; k++)
            out.printf("%s=%s, ", e.bool_items[k].name, e.bool_items[k].value ? "true" : "false");
        for (u32 k = 0; k < e.num_uint32_items; k++)
            out.printf("%s=u32:0x%x, ", e.uint32_items[k].name, e.uint32_items[k].value);
        for (u32 k = 0; k < e.num_uint64_items; k++)
            out.printf("%s=0x%I64x, ", e.uint64_items[k].name, e.uint64_items[k].value);
        for (u32 k = 0; k < e.num_string_items; k++) {
            // A null string is written as an empty quoted string, so it reads back as empty text,
            // not null.
            char* q = gen_quote_double(e.string_items[k].value ? e.string_items[k].value : "");
            out.printf("%s=%s, ", e.string_items[k].name, q);
            gen_free(q);
        }
        out.append("}\n");
    }
    return out.detach();
}

namespace {

// Reads one record at p (at its "{"); the position behind its "}", or null
// with *error set.
const char* readEntity(const char* p, TCS_ENTITY_LIST* list, const char** error) {
    // p points at the '{' that the caller has checked.
    p++;  // "{"
    TCS_ID id;
    p = readShortForm(p, &id, error);
    if (p == nullptr) return nullptr;
    bool partial = true, death = false;
    p = skipSpace(p);
    // No marker means a partial record; [death] also makes the record non-partial, as it is
    // written for a death record.
    if (std::strncmp(p, "[full]", 6) == 0) {
        partial = false;
        p += 6;
    } else if (std::strncmp(p, "[death]", 7) == 0) {
        partial = false;
        death = true;
        p += 7;
    }
    p = skipSpace(p);
    // Without Parent_ the parent is the root id.
    TCS_ID parent = tcs_root_id;
    if (std::strncmp(p, "Parent_", 7) == 0) {
        p = readShortForm(p + 7, &parent, error);
        if (p == nullptr) return nullptr;
    }
    TCS_ENTITY e(id, parent, partial, death);
    for (;;) {
        p = skipSpace(p);
        if (*p == '}') break;
        // The name runs up to the first '='; a '}' before it means a name without a value.
        const char* eq = std::strchr(p, '=');
        const char* close = std::strchr(p, '}');
        if (eq == nullptr || (close != nullptr && close < eq)) {
            *error = "Invalid TCS_ENTITY string, no value for name.";
            return nullptr;
        }
        char* name = gen_strndup(p, eq - p);
        const char* v = eq + 1;
        bool ok = true;
        // The first character of the value picks the type: t or f for bool, u for u32, 0 for u64,
        // a quote for a string.
        switch (*v) {
            case 0:
            case ',':
            case '}':
                *error = "Invalid TCS_ENTITY string, NULL value.";
                ok = false;
                break;
            case 't':
            case 'f': {
                const bool t = *v == 't';
                const char* word = t ? "true" : "false";
                const size_t n = std::strlen(word);
                if (std::strncmp(v, word, n) != 0) {
                    *error = "Invalid TCS_ENTITY string, wrong bool type.";
                    ok = false;
                    break;
                }
                e.setBool(name, t);
                v += n;
                break;
            }
            case 'u': {
                u64 x = 0;
                // v is moved past "u32:" first; the test looks back at the four characters before
                // it, and the || keeps readHex from running when they differ. E.g. "u32:0x1f" sets
                // 31.
                v += 4;
                if (std::strncmp(v - 4, "u32:", 4) != 0 || !readHex(&v, &x, 32)) {
                    *error = "Invalid TCS_ENTITY string, wrong u32 format.";
                    ok = false;
                    break;
                }
                e.setUint32(name, u32(x));
                break;
            }
            case '0': {
                u64 x = 0;
                // "0x" with no digit after it would otherwise read as 0 and stop at the x, so it
                // is rejected here.
                const bool bare_prefix = (v[1] == 'x' || v[1] == 'X') && !isHex(v[2]);
                if (bare_prefix || !readHex(&v, &x, 64)) {
                    *error = "Invalid TCS_ENTITY string, wrong u64 format.";
                    ok = false;
                    break;
                }
                e.setUint64(name, x);
                break;
            }
            case '"': {
                // The scan steps over a backslash and the character after it, so an escaped quote
                // does not end the string; the closing quote must be followed directly by a comma.
                const char* s = v + 1;
                while (*s != 0 && *s != '"') s += (s[0] == '\\' && s[1] != 0) ? 2 : 1;
                if (*s != '"' || s[1] != ',') {
                    *error = "Invalid TCS_ENTITY string, wrong string format.";
                    ok = false;
                    break;
                }
                // The slice keeps both quotes for gen_unquote; setString copies the result, so
                // both temporaries are freed.
                char* quoted = gen_strndup(v, s + 1 - v);
                char* text = gen_unquote(quoted);
                e.setString(name, text);
                gen_free(text);
                gen_free(quoted);
                v = s + 1;
                break;
            }
            default:
                *error = "Invalid TCS_ENTITY string, unknown value type.";
                ok = false;
                break;
        }
        // The name is freed on every path; the setters keep their own copy.
        gen_free(name);
        if (!ok) return nullptr;
        p = v;
        // The comma after a value is optional; the loop then skips spaces and stops at '}'.
        if (*p == ',') p++;
    }
    // The list stores a copy; the returned position is just past the '}'.
    list->append(e);
    return p + 1;
}

}  // namespace

bool tcs_entity_list_from_string(const char* text, TCS_ENTITY_LIST* list) {
    // Null text adds nothing and counts as success.
    if (text == nullptr) return true;
    const char* p = text;
    for (;;) {
        p = skipSpace(p);
        if (*p == 0) return true;
        const char* error = nullptr;
        // Anything other than '{' between records is an error.
        if (*p != '{') {
            error = "Invalid TCS_ENTITY string, missing leading '{'.";
        } else {
            p = readEntity(p, list, &error);
        }
        // readEntity returns null with error set; the message is reported once through gen_error.
        if (error != nullptr || p == nullptr) {
            gen_error("%s", error ? error : "Invalid TCS_ENTITY string.");
            return false;
        }
    }
}
