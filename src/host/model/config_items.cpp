// Trace configuration items: the list, its typed accessors, the per-core
// family, the JSON form and the template conversions to plain records.
#include "host/model/config_items.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "base/kitel.h"
#include "formats/json/js_out.h"
#include "formats/json/js_value.h"
#include "host/decode/json_checks.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

// The stored texts of Bool values; getBool compares with kOn without regard to case, so any text
// other than some case of On reads as false.
const char* const kOn = "On";
const char* const kOff = "Off";

// The copy is made before the old text is freed, so text may be the slot's own string, as when a
// value is set to itself.
void replace_text(char** slot, const char* text) {
    char* copy = gen_strdup(text);
    gen_free(*slot);
    *slot = copy;
}

// Returns nullptr for a count of zero or less or for no texts; callers then record a count of 0,
// so count and array stay in step.
char** copy_texts(const char* const* texts, i32 n) {
    if (n <= 0 || texts == nullptr) return nullptr;
    char** out = static_cast<char**>(gen_calloc_checked(static_cast<u64>(n), sizeof(char*)));
    for (i32 i = 0; i < n; ++i) out[i] = gen_strdup(texts[i]);
    return out;
}

// Frees the first n strings and then the array; n must be the count the array was made with.
void free_texts(char** texts, i32 n) {
    if (texts == nullptr) return;
    for (i32 i = 0; i < n; ++i) gen_free(texts[i]);
    gen_free(texts);
}

i32* copy_ints(const i32* ints, i32 n) {
    if (n <= 0 || ints == nullptr) return nullptr;
    return static_cast<i32*>(gen_memdup(ints, static_cast<u64>(n) * sizeof(i32)));
}

// Num values are kept as hexadecimal text, 255 as "0xff", and getNum reads them back with base 0.
// The widest text, "0xffffffffffffffff", needs 19 of the 32 bytes.
void format_num(char* buffer, u64 value) {
    gen_snprintf(buffer, 32, "0x%llx", static_cast<unsigned long long>(value));
}

// Index of the first choice equal to text (ignoring case), or -1.
i32 choice_index(const TraceConfigItem* item, const char* text) {
    // Choices are compared without regard to case, so "high" selects the choice "High"; a null
    // text matches nothing.
    if (text == nullptr) return -1;
    for (i32 i = 0; i < item->num_choices; ++i)
        if (gen_strieq(item->choices[i], text)) return i;
    return -1;
}

// Lists of at least this many items keep a name index; below it a scan is as
// quick.
constexpr i32 kIndexFrom = 16;

// A hash of a name that does not depend on the case of its ASCII letters, as
// name comparisons do not (gen_strieq).
u32 name_hash(const char* name) {
    // 32-bit FNV-1a with A to Z folded to lower case, so "Mode" and "MODE" probe from the same
    // slot; every other byte, non-ASCII ones included, is hashed as it is.
    u32 h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        const unsigned char c = (*p >= 'A' && *p <= 'Z') ? static_cast<unsigned char>(*p + ('a' - 'A')) : *p;
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// The per-core name of (name, core), owned by the object.
class CoreName {
public:
    // The same text as TraceConfigItems_FormatCoreName: ("Enable", 2) gives "Enable (Core 2)", and
    // a null name gives " (Core 2)". Copying is deleted so that the text is freed exactly once,
    // when the object goes.
    CoreName(const char* name, i32 core) : text_(gen_sprintf_alloc("%s (Core %d)", name ? name : "", core)) {}
    ~CoreName() { gen_free(text_); }
    CoreName(const CoreName&) = delete;
    CoreName& operator=(const CoreName&) = delete;
    const char* get() const { return text_; }

private:
    char* text_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

void TraceConfigItem_Release(TraceConfigItem* item) {
    // Frees every owned string and both choice arrays, then zeroes the item so that it reads as
    // empty, with counts of 0.
    if (item == nullptr) return;
    gen_free(item->name);
    gen_free(item->config_name);
    gen_free(item->help_key);
    gen_free(item->parent);
    gen_free(item->requires_name);
    gen_free(item->requires_value);
    gen_free(item->default_value);
    gen_free(item->value);
    free_texts(item->choices, item->num_choices);
    gen_free(item->choice_ints);
    std::memset(item, 0, sizeof(*item));
}

void TraceConfigItem_Copy(TraceConfigItem* dst, const TraceConfigItem* src) {
    // A deep copy: dst is zeroed, not released, so whatever it owned before is not freed. Counts
    // are taken from src only when the matching array was actually copied.
    std::memset(dst, 0, sizeof(*dst));
    dst->type = src->type;
    dst->scope = src->scope;
    dst->hidden = src->hidden;
    dst->temporary = src->temporary;
    dst->disabled = src->disabled;
    dst->name = gen_strdup(src->name);
    dst->config_name = gen_strdup(src->config_name);
    dst->help_key = gen_strdup(src->help_key);
    dst->parent = gen_strdup(src->parent);
    dst->requires_name = gen_strdup(src->requires_name);
    dst->requires_value = gen_strdup(src->requires_value);
    dst->default_value = gen_strdup(src->default_value);
    dst->value = gen_strdup(src->value);
    dst->choices = copy_texts(src->choices, src->num_choices);
    dst->num_choices = dst->choices != nullptr ? src->num_choices : 0;
    dst->choice_ints = copy_ints(src->choice_ints, src->num_choice_ints);
    dst->num_choice_ints = dst->choice_ints != nullptr ? src->num_choice_ints : 0;
}

// Writes "NAME (Core N)" into the caller's buffer of size bytes, e.g. ("Trace", 0) gives "Trace
// (Core 0)"; a null or empty buffer is returned untouched.
char* TraceConfigItems_FormatCoreName(char* buffer, i32 size, const char* name, i32 core) {
    if (buffer == nullptr || size <= 0) return buffer;
    gen_snprintf(buffer, static_cast<size_t>(size), "%s (%s %d)", name ? name : "", "Core", core);
    return buffer;
}

// ---------------------------------------------------------------------------
// Construction, copying, release
// ---------------------------------------------------------------------------

TraceConfigItems::TraceConfigItems(const TraceConfigItems& other) { assign(other); }

TraceConfigItems& TraceConfigItems::operator=(const TraceConfigItems& other) {
    // assign deep-copies the items and the list texts; a self-assignment changes nothing.
    assign(other);
    return *this;
}

TraceConfigItems::~TraceConfigItems() { clear(); }

// The index goes first, as it holds positions into the items array about to be freed; counts,
// capacity and the list texts are reset so that the list can be filled again.
void TraceConfigItems::clear() {
    dropIndex();
    for (i32 i = 0; i < count; ++i) TraceConfigItem_Release(&items[i]);
    gen_free(items);
    items = nullptr;
    count = 0;
    capacity = 0;
    gen_free(gui_label);
    gen_free(config_file_child_tree_name);
    gen_free(help_key);
    gui_label = nullptr;
    config_file_child_tree_name = nullptr;
    help_key = nullptr;
}

void TraceConfigItems::assign(const TraceConfigItems& other) {
    // Self-assignment returns at once, since clear would otherwise free the very items to be
    // copied.
    if (&other == this) return;
    u8 keep_allow_new = allow_new;
    clear();
    allow_new = keep_allow_new;
    if (other.count > 0) {
        // The new array holds exactly other's items, so capacity equals count and the next append
        // grows it; an empty other leaves items null and builds no index.
        items = static_cast<TraceConfigItem*>(
            gen_calloc_checked(static_cast<u64>(other.count), sizeof(TraceConfigItem)));
        for (i32 i = 0; i < other.count; ++i) TraceConfigItem_Copy(&items[i], &other.items[i]);
        count = other.count;
        capacity = other.count;
        reindex();
    }
    gui_label = gen_strdup(other.gui_label);
    config_file_child_tree_name = gen_strdup(other.config_file_child_tree_name);
    help_key = gen_strdup(other.help_key);
}

void TraceConfigItems::dropIndex() {
    gen_free(index_slots);
    index_slots = nullptr;
    index_mask = 0;
    // An index_null of -1 means no unnamed item is recorded.
    index_null = -1;
    indexed_items = nullptr;
    indexed_count = 0;
}

void TraceConfigItems::reindex() {
    dropIndex();
    // Lists below kIndexFrom items get no index, and find scans them instead.
    if (count < kIndexFrom) return;
    // At most half full, so that a probe meets an empty slot soon.
    u64 size = 64;
    while (size < static_cast<u64>(count) * 2) size *= 2;
    // The slot count is the first power of two from 64 that is at least twice count: 40 items give
    // 128 slots, 16 items give 64. index_mask then wraps probes within the table.
    index_slots = static_cast<i32*>(gen_calloc_checked(size, sizeof(i32)));
    // Every slot starts at -1, the mark of an empty slot.
    for (u64 i = 0; i < size; ++i) index_slots[i] = -1;
    index_mask = static_cast<u32>(size - 1);
    for (i32 i = 0; i < count; ++i) indexInsert(i);
    // The array and count the index was built for, compared by indexAppended to tell whether the
    // index still describes the list.
    indexed_items = items;
    indexed_count = count;
}

void TraceConfigItems::indexInsert(i32 at) {
    const char* name = items[at].name;
    // Only the first unnamed item is recorded; find answers a null name from index_null.
    if (name == nullptr) {
        if (index_null < 0) index_null = at;
        return;
    }
    // Only the first item of a name is entered: lookups find the first.
    for (u32 slot = name_hash(name) & index_mask;; slot = (slot + 1) & index_mask) {
        // Linear probing from the hash: reindex and indexAppended keep the table at most half
        // full, so an empty slot always ends the walk.
        const i32 held = index_slots[slot];
        if (held < 0) {
            index_slots[slot] = at;
            return;
        }
        // A slot already holding a name equal up to case keeps the earlier item, so a later
        // duplicate gets no slot of its own.
        if (gen_strieq(items[held].name, name)) return;
    }
}

void TraceConfigItems::indexAppended(i32 at) {
    // The index is reused only when it exists, the array has not moved (appendSlot's realloc may
    // move it) and it covers exactly items 0..at-1; otherwise it is rebuilt from scratch once the
    // list holds kIndexFrom items, so the 16th append builds the first index.
    if (index_slots == nullptr || indexed_items != items || indexed_count != at) {
        // No index yet, or one that no longer describes the list.
        if (count >= kIndexFrom) reindex();
        return;
    }
    // Growth keeps the table at most half full: with 64 slots, appending the 33rd item makes 66 >
    // 64 and the index is rebuilt with 128 slots.
    if (static_cast<u64>(count) * 2 > static_cast<u64>(index_mask) + 1) {
        reindex();
        return;
    }
    indexInsert(at);
    indexed_count = at + 1;
}

TraceConfigItem* TraceConfigItems::appendSlot() {
    // Lists built by copying or from the wire may hold items with no
    // recorded capacity.
    if (capacity == 0 && count > 0) capacity = count;
    if (count == capacity) {
        // Capacity grows 20, 40, 80 and so on; the array may move, so item pointers held across an
        // append must be looked up again.
        i32 grown = capacity == 0 ? 20 : capacity * 2;
        items = static_cast<TraceConfigItem*>(
            gen_realloc_array(items, grown, static_cast<i64>(sizeof(TraceConfigItem))));
        capacity = grown;
    }
    TraceConfigItem* slot = &items[count++];
    // The new slot is zeroed because the grown memory starts unset; the index is not touched here,
    // so callers follow with indexAppended.
    std::memset(slot, 0, sizeof(*slot));
    return slot;
}

// ---------------------------------------------------------------------------
// Adding
// ---------------------------------------------------------------------------

TraceConfigItem* TraceConfigItems::addItem(u32 type, const char* name, const char* value, bool hidden_temporary) {
    // Neither warning stops the add: a duplicate name is still appended, but find keeps returning
    // the earlier item of that name.
    if (!allow_new) gen_warning("TraceConfigItems::addItem: \"%s\" added when new items are not allowed.", name);
    if (find(name) != nullptr) gen_warning("TraceConfigItems::addItem: there is already an item named \"%s\".", name);
    TraceConfigItem* item = appendSlot();
    item->type = type;
    item->name = gen_strdup(name);
    item->default_value = gen_strdup(value);
    item->value = gen_strdup(value);
    // hidden_temporary sets both hidden and temporary; otherwise both flags stay 0 from the zeroed
    // slot.
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
    // The returned pointer stays valid only until the next append grows the array.
    indexAppended(count - 1);
    return item;
}

TraceConfigItem* TraceConfigItems::addBool(const char* name, bool value, bool hidden_temporary) {
    return addItem(TCI_BOOL, name, value ? kOn : kOff, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addString(const char* name, const char* text, bool hidden_temporary) {
    return addItem(TCI_STRING, name, text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addNum(const char* name, u64 value, bool hidden_temporary) {
    char buffer[32];
    format_num(buffer, value);
    return addItem(TCI_NUM, name, buffer, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addChoice(const char* name, i32 n, const char* const* choices, const char* value,
                                             const i32* choice_ints) {
    // The value is stored as given, not checked against the choices. Choices and their ints are
    // both n long; with no ints, num_choice_ints is 0 and getChoiceInt gives the choice's position
    // instead.
    TraceConfigItem* item = addItem(TCI_CHOICE, name, value, false);
    item->choices = copy_texts(choices, n);
    item->num_choices = item->choices != nullptr ? n : 0;
    item->choice_ints = copy_ints(choice_ints, n);
    item->num_choice_ints = item->choice_ints != nullptr ? n : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::addCopy(const TraceConfigItem* item) {
    // Copy first: item may point into this list's array, which may move.
    TraceConfigItem copy;
    TraceConfigItem_Copy(&copy, item);
    // The slot takes over the copy's strings by a bitwise move, so the local copy is not released
    // afterwards.
    TraceConfigItem* slot = appendSlot();
    *slot = copy;
    indexAppended(count - 1);
    return slot;
}

TraceConfigItem* TraceConfigItems::addCoreBool(const char* name, bool value, i32 core, bool hidden_temporary) {
    // Per-core items are plain items named "NAME (Core N)"; CoreName frees its text when the call
    // returns, after addItem has duplicated the name.
    CoreName n(name, core);
    return addBool(n.get(), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addCoreString(const char* name, const char* text, i32 core,
                                                 bool hidden_temporary) {
    CoreName n(name, core);
    return addString(n.get(), text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addCoreNum(const char* name, u64 value, i32 core, bool hidden_temporary) {
    CoreName n(name, core);
    return addNum(n.get(), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addCoreChoice(const char* name, i32 n, const char* const* choices,
                                                 const char* value, const i32* choice_ints, i32 core) {
    CoreName cn(name, core);
    return addChoice(cn.get(), n, choices, value, choice_ints);
}

// ---------------------------------------------------------------------------
// Finding and reading
// ---------------------------------------------------------------------------

TraceConfigItem* TraceConfigItems::find(const char* name) const {
    if (indexValid()) {
        // With an index, a null name is answered from index_null and any other name by probing
        // from its hash until an empty slot; both ways find the first item of the name, as the
        // scan below does.
        if (name == nullptr) return index_null >= 0 ? &items[index_null] : nullptr;
        for (u32 slot = name_hash(name) & index_mask;; slot = (slot + 1) & index_mask) {
            const i32 held = index_slots[slot];
            if (held < 0) return nullptr;
            if (gen_strieq(items[held].name, name)) return &items[held];
        }
    }
    // Without an index, a scan from the start compares names without regard to case.
    for (i32 i = 0; i < count; ++i)
        if (gen_strieq(items[i].name, name)) return &items[i];
    return nullptr;
}

bool TraceConfigItems::getBool(const char* name) const {
    const TraceConfigItem* item = find(name);
    // A missing item and an item of another type both read as false, the latter with a warning.
    if (item == nullptr) return false;
    if (item->type != TCI_BOOL) {
        gen_warning("TraceConfigItems::getBool called on non-Bool item \"%s\".", name);
        return false;
    }
    return gen_strieq(item->value, kOn) != 0;
}

u64 TraceConfigItems::getNum(const char* name) const {
    const TraceConfigItem* item = find(name);
    if (item == nullptr) return 0;
    if (item->type != TCI_NUM) {
        gen_warning("TraceConfigItems::getNum called on non-Num item \"%s\".", name);
        return 0;
    }
    if (item->value == nullptr) return 0;
    // Parsed with base 0: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    return gen_strtoull(item->value, nullptr, 0);
}

const char* TraceConfigItems::getString(const char* name) const {
    const TraceConfigItem* item = find(name);
    // Choice items answer too, with the chosen text; the pointer belongs to the item and lasts
    // until its value is replaced or the item is removed.
    if (item == nullptr) return nullptr;
    if (item->type != TCI_STRING && item->type != TCI_CHOICE) {
        gen_warning("TraceConfigItems::getString called on non-String non-Choice item \"%s\".", name);
        return nullptr;
    }
    return item->value;
}

i32 TraceConfigItems::getChoiceInt(const char* name) const {
    const TraceConfigItem* item = find(name);
    if (item == nullptr) return 0;
    if (item->type != TCI_CHOICE) {
        gen_warning("TraceConfigItems::getChoiceInt called on non-Choice item \"%s\".", name);
        return 0;
    }
    // Worked case: choices {"Low", "High"}, choice_ints {5, 9} and value "high" give index 1 and
    // return 9; without ints the result is 1. A value naming no choice returns 0, as a missing
    // item does.
    i32 index = choice_index(item, item->value);
    if (index < 0) {
        gen_warning("TraceConfigItems::getChoiceInt '%s' has invalid value '%s'.", name, item->value);
        return 0;
    }
    // The choice ints may be shorter than the choices (a list from the wire
    // or setChoices without new ints): never read past them.
    if (item->num_choice_ints > 0 && index < item->num_choice_ints) return item->choice_ints[index];
    return index;
}

bool TraceConfigItems::isValidChoice(const char* name, const char* text) const {
    const TraceConfigItem* item = find(name);
    // A missing item accepts any text; an item of another type accepts none.
    if (item == nullptr) return true;
    if (item->type != TCI_CHOICE) return false;
    return choice_index(item, text) >= 0;
}

bool TraceConfigItems::hasVisibleItems() const {
    for (i32 i = 0; i < count; ++i)
        if (!items[i].hidden) return true;
    return false;
}

bool TraceConfigItems::isRequirementMet(const TraceConfigItem* item) const {
    // A disabled item never meets its requirement. With requires_name "Mode" and requires_value
    // "Fast", the requirement is met when the first item named Mode has a value equal to "fast" up
    // to case; a missing Mode item fails it.
    if (item == nullptr || item->disabled) return false;
    if (item->requires_name == nullptr) return true;
    const TraceConfigItem* other = find(item->requires_name);
    if (other == nullptr) return false;
    return gen_strieq(other->value, item->requires_value) != 0;
}

bool TraceConfigItems::itemDiffers(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags) {
    // Compared are value, choices, choice ints and, unless ignore_flags, hidden and disabled;
    // name, type, default, temporary, scope and the other texts are not compared.
    if (!ignore_flags && ((a->hidden != 0) != (b->hidden != 0) || (a->disabled != 0) != (b->disabled != 0)))
        return true;
    if (!gen_strieq(a->value, b->value)) return true;
    if (a->num_choices != b->num_choices || a->num_choice_ints != b->num_choice_ints) return true;
    for (i32 i = 0; i < a->num_choices; ++i)
        if (!gen_strieq(a->choices[i], b->choices[i])) return true;
    for (i32 i = 0; i < a->num_choice_ints; ++i)
        if (a->choice_ints[i] != b->choice_ints[i]) return true;
    return false;
}

TraceConfigItems* TraceConfigItems::difference(const TraceConfigItems& other, bool ignore_flags) const {
    // Items are paired by position, not by name: item i of other is taken when it differs from
    // item i here or lies beyond this list's end. Returns nullptr when nothing differs; otherwise
    // the caller owns the new list.
    TraceConfigItems* result = nullptr;
    for (i32 i = 0; i < other.count; ++i) {
        if (i < count && !itemDiffers(&items[i], &other.items[i], ignore_flags)) continue;
        if (result == nullptr) result = new TraceConfigItems();
        result->addCopy(&other.items[i]);
    }
    return result;
}

bool TraceConfigItems::equals(const TraceConfigItems& other) const {
    // Unlike difference, items are matched by name in any order; equal counts plus a match for
    // each item here make the lists equal.
    if (count != other.count) return false;
    for (i32 i = 0; i < count; ++i) {
        const TraceConfigItem* mine = &items[i];
        // The first item of the other list with this name and type: the
        // first of the name, unless that one has another type.
        const TraceConfigItem* match = other.find(mine->name);
        if (match != nullptr && match->type != mine->type) {
            const TraceConfigItem* end = other.items + other.count;
            for (++match; match < end; ++match)
                if (match->type == mine->type && gen_strieq(match->name, mine->name)) break;
            if (match == end) match = nullptr;
        }
        // A missing match, or any difference in value, choices or flags, makes the lists unequal.
        if (match == nullptr || itemDiffers(mine, match, false)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Changing
// ---------------------------------------------------------------------------

TraceConfigItem* TraceConfigItems::setBool(const char* name, bool value, bool hidden_temporary) {
    TraceConfigItem* item = find(name);
    // A missing item is added; an existing item of another type is left as it is and nullptr is
    // returned. hidden_temporary can set the two flags but never clears them.
    if (item == nullptr) return addBool(name, value, hidden_temporary);
    if (item->type != TCI_BOOL) return nullptr;
    replace_text(&item->value, value ? kOn : kOff);
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
    return item;
}

TraceConfigItem* TraceConfigItems::setNum(const char* name, u64 value, bool hidden_temporary) {
    TraceConfigItem* item = find(name);
    if (item == nullptr) return addNum(name, value, hidden_temporary);
    if (item->type != TCI_NUM) return nullptr;
    char buffer[32];
    format_num(buffer, value);
    replace_text(&item->value, buffer);
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
    return item;
}

TraceConfigItem* TraceConfigItems::setString(const char* name, const char* text, bool hidden_temporary) {
    TraceConfigItem* item = find(name);
    if (item == nullptr) return addString(name, text, hidden_temporary);
    // Choice items are accepted too, and here the text is not checked against the choices, unlike
    // in setChoice.
    if (item->type != TCI_STRING && item->type != TCI_CHOICE) return nullptr;
    replace_text(&item->value, text);
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
    return item;
}

TraceConfigItem* TraceConfigItems::setChoice(const char* name, const char* value, i32 n,
                                             const char* const* choices, const i32* choice_ints) {
    TraceConfigItem* item = find(name);
    if (item == nullptr) {
        // A missing item is added only when choices are given. An existing item keeps its choices,
        // so n, choices and choice_ints are then unused, and it takes value only when value names
        // one of them; the text is stored as given, case included.
        if (n == 0) return nullptr;
        return addChoice(name, n, choices, value, choice_ints);
    }
    if (item->type != TCI_CHOICE) return nullptr;
    if (choice_index(item, value) < 0) {
        gen_warning("TraceConfigItems::setChoice '%s' is not a vaild value for '%s'.", value, name);
        return nullptr;
    }
    replace_text(&item->value, value);
    return item;
}

bool TraceConfigItems::setChoiceInt(const char* name, i32 number) {
    TraceConfigItem* item = find(name);
    // With choice ints, number is looked up among them, up to the shorter of the two arrays;
    // without them, number is the choice's position. With ints {5, 9}, 9 selects the second
    // choice; a number matching nothing returns false and leaves the value.
    if (item == nullptr || item->type != TCI_CHOICE) return false;
    i32 index = -1;
    if (item->num_choice_ints > 0) {
        i32 n = item->num_choice_ints < item->num_choices ? item->num_choice_ints : item->num_choices;
        for (i32 i = 0; i < n; ++i) {
            if (item->choice_ints[i] == number) {
                index = i;
                break;
            }
        }
    } else if (number >= 0 && number < item->num_choices) {
        index = number;
    }
    if (index < 0) return false;
    replace_text(&item->value, item->choices[index]);
    return true;
}

TraceConfigItem* TraceConfigItems::setChoices(const char* name, i32 n, const char* const* choices,
                                              const char* value, const i32* choice_ints) {
    TraceConfigItem* item = find(name);
    if (item == nullptr || item->type != TCI_CHOICE) return nullptr;
    // Value and default both become value. New choices are copied before the old ones are freed,
    // so choices may come from the item's own array; choice ints are replaced only when new ones
    // are given, the old ones staying otherwise.
    replace_text(&item->value, value);
    replace_text(&item->default_value, value);
    char** new_choices = copy_texts(choices, n);
    free_texts(item->choices, item->num_choices);
    item->choices = new_choices;
    item->num_choices = new_choices != nullptr ? n : 0;
    if (choice_ints != nullptr) {
        i32* new_ints = copy_ints(choice_ints, n);
        gen_free(item->choice_ints);
        item->choice_ints = new_ints;
        item->num_choice_ints = new_ints != nullptr ? n : 0;
    }
    (void)getChoiceInt(name);  // warns when the value is not one of the choices
    return item;
}

TraceConfigItem* TraceConfigItems::setChoicesFromMask(const char* name, i32 table_count,
                                                      const char* const* choice_table, const char* value,
                                                      const i32* int_table, u64 mask) {
    // Rows past the end of the table are never read, whatever the mask says.
    i32 rows = table_count < 64 ? table_count : 64;
    const char* picked[64];
    i32 picked_ints[64];
    i32 n = 0;
    for (i32 i = 0; i < rows; ++i) {
        if ((mask >> i) & 1u) {
            picked[n] = choice_table[i];
            picked_ints[n] = int_table != nullptr ? int_table[i] : 0;
            ++n;
        }
    }
    // Without an int table nullptr is passed, so the item keeps whatever choice ints it had.
    return setChoices(name, n, picked, value, int_table != nullptr ? picked_ints : nullptr);
}

TraceConfigItem* TraceConfigItems::setHelpKey(const char* name, const char* key) {
    // Like the other attribute setters below, a missing item is not added: nullptr is returned and
    // nothing changes.
    TraceConfigItem* item = find(name);
    if (item != nullptr) replace_text(&item->help_key, key);
    return item;
}

TraceConfigItem* TraceConfigItems::setConfigName(const char* name, const char* text) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) replace_text(&item->config_name, text);
    return item;
}

TraceConfigItem* TraceConfigItems::setParent(const char* name, const char* parent) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) replace_text(&item->parent, parent);
    return item;
}

void TraceConfigItems::setHelpKeys(const TraceConfigHelpKeyPair* pairs, i32 n) {
    // Each pair is set by name; pairs naming no item are passed over.
    for (i32 i = 0; i < n; ++i) setHelpKey(pairs[i].name, pairs[i].key);
}

TraceConfigItem* TraceConfigItems::setHidden(const char* name, bool value) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) item->hidden = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::setTemporary(const char* name, bool value) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) item->temporary = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::setDisabled(const char* name, bool value) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) item->disabled = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::setScope(const char* name, u32 scope) {
    TraceConfigItem* item = find(name);
    if (item != nullptr) item->scope = scope;
    return item;
}

TraceConfigItem* TraceConfigItems::setUnavailable(const char* name, bool value) {
    // The item is disabled or enabled by value; it is also hidden or shown when the list's Bool
    // item "DVis" is On, the result then being setHidden's, which is the same item.
    TraceConfigItem* result = setDisabled(name, value);
    if (getBool("DVis")) result = setHidden(name, value);
    return result;
}

void TraceConfigItems::mergeFrom(const TraceConfigItems& other) {
    // Each of other's items replaces, as a whole, the first item here of the same name, or is
    // appended when there is none.
    if (&other == this) return;
    for (i32 i = 0; i < other.count; ++i) {
        TraceConfigItem* mine = find(other.items[i].name);
        if (mine != nullptr) {
            // The copy is made before the old item is released. The replacement's name equals the
            // old one up to case and names are hashed without regard to case, so the existing
            // index entry still fits.
            TraceConfigItem copy;
            TraceConfigItem_Copy(&copy, &other.items[i]);
            TraceConfigItem_Release(mine);
            *mine = copy;
        } else {
            addCopy(&other.items[i]);
        }
    }
}

bool TraceConfigItems::removeItem(const char* name) {
    TraceConfigItem* item = find(name);
    if (item == nullptr) return false;
    // Only the first item of the name is removed. Later items move down bitwise, taking their
    // strings with them; the freed last slot is zeroed and capacity stays as it was.
    i32 index = static_cast<i32>(item - items);
    TraceConfigItem_Release(item);
    std::memmove(&items[index], &items[index + 1], static_cast<size_t>(count - index - 1) * sizeof(TraceConfigItem));
    --count;
    std::memset(&items[count], 0, sizeof(TraceConfigItem));
    // The later items moved down: their positions are indexed anew.
    reindex();
    return true;
}

// ---------------------------------------------------------------------------
// Per-core family
// ---------------------------------------------------------------------------

TraceConfigItem* TraceConfigItems::findCore(const char* name, i32 core) const {
    // Only the per-core name is looked up, with no fallback to the plain name.
    CoreName n(name, core);
    return find(n.get());
}

TraceConfigItem* TraceConfigItems::setCoreBool(const char* name, bool value, i32 core, bool hidden_temporary) {
    CoreName n(name, core);
    // The per-core item is used when present, else the plain one: setCoreBool("Enable", true, 1)
    // without "Enable (Core 1)" sets, or adds, the plain "Enable". A per-core item is never added
    // here.
    if (find(n.get()) != nullptr) return setBool(n.get(), value, hidden_temporary);
    return setBool(name, value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setCoreNum(const char* name, u64 value, i32 core, bool hidden_temporary) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setNum(n.get(), value, hidden_temporary);
    return setNum(name, value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setCoreString(const char* name, const char* text, i32 core,
                                                 bool hidden_temporary) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setString(n.get(), text, hidden_temporary);
    return setString(name, text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setCoreHelpKey(const char* name, const char* key, i32 core) {
    CoreName n(name, core);
    // The same fallback as setCoreBool; as setHelpKey adds nothing, a name missing in both forms
    // gives nullptr.
    if (find(n.get()) != nullptr) return setHelpKey(n.get(), key);
    return setHelpKey(name, key);
}

TraceConfigItem* TraceConfigItems::setCoreHidden(const char* name, bool value, i32 core) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setHidden(n.get(), value);
    return setHidden(name, value);
}

TraceConfigItem* TraceConfigItems::setCoreTemporary(const char* name, bool value, i32 core) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setTemporary(n.get(), value);
    return setTemporary(name, value);
}

TraceConfigItem* TraceConfigItems::setCoreDisabled(const char* name, bool value, i32 core) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setDisabled(n.get(), value);
    return setDisabled(name, value);
}

TraceConfigItem* TraceConfigItems::setCoreScope(const char* name, u32 scope, i32 core) {
    CoreName n(name, core);
    if (find(n.get()) != nullptr) return setScope(n.get(), scope);
    return setScope(name, scope);
}

TraceConfigItem* TraceConfigItems::setCoreChoices(const char* name, i32 n, const char* const* choices,
                                                  const char* value, const i32* choice_ints, i32 core) {
    CoreName cn(name, core);
    // The same fallback: the choices go to whichever item is found, and nullptr comes back when
    // neither exists.
    if (find(cn.get()) != nullptr) return setChoices(cn.get(), n, choices, value, choice_ints);
    return setChoices(name, n, choices, value, choice_ints);
}

TraceConfigItem* TraceConfigItems::setCoreChoicesFromMask(const char* name, i32 table_count,
                                                          const char* const* choice_table, const char* value,
                                                          const i32* int_table, u64 mask, i32 core) {
    CoreName cn(name, core);
    if (find(cn.get()) != nullptr)
        return setChoicesFromMask(cn.get(), table_count, choice_table, value, int_table, mask);
    return setChoicesFromMask(name, table_count, choice_table, value, int_table, mask);
}

TraceConfigItem* TraceConfigItems::setCoreChoice(const char* name, const char* value, i32 core) {
    CoreName cn(name, core);
    // Returns the per-core item after setting it, even when setChoice refused the value; after
    // falling back to the plain name the value may be set, yet nullptr is returned.
    TraceConfigItem* item = find(cn.get());
    if (item != nullptr) {
        setChoice(cn.get(), value);
        return find(cn.get());
    }
    setChoice(name, value);
    return nullptr;
}

bool TraceConfigItems::getCoreBool(const char* name, i32 core) const {
    CoreName n(name, core);
    // Reads the per-core item when present, else the plain one, so a single plain item can serve
    // as the default for every core.
    return find(n.get()) != nullptr ? getBool(n.get()) : getBool(name);
}

u64 TraceConfigItems::getCoreNum(const char* name, i32 core) const {
    CoreName n(name, core);
    return find(n.get()) != nullptr ? getNum(n.get()) : getNum(name);
}

const char* TraceConfigItems::getCoreString(const char* name, i32 core) const {
    CoreName n(name, core);
    return find(n.get()) != nullptr ? getString(n.get()) : getString(name);
}

i32 TraceConfigItems::getCoreChoiceInt(const char* name, i32 core) const {
    CoreName n(name, core);
    return find(n.get()) != nullptr ? getChoiceInt(n.get()) : getChoiceInt(name);
}

TraceConfigItem* TraceConfigItems::setCoreParent(const char* name, i32 core, const char* parent) {
    CoreName n(name, core);
    // No fallback here: only a per-core item gets the parent.
    TraceConfigItem* item = find(n.get());
    if (item != nullptr) replace_text(&item->parent, parent);
    return item;
}

TraceConfigItem* TraceConfigItems::setCoreUnavailable(const char* name, bool value, i32 core) {
    // The per-core form of setUnavailable, each step falling back to the plain name when the
    // per-core item is missing.
    TraceConfigItem* result = setCoreDisabled(name, value, core);
    if (getBool("DVis")) result = setCoreHidden(name, value, core);
    return result;
}

// ---------------------------------------------------------------------------
// JSON form
// ---------------------------------------------------------------------------

namespace {

void add_text_member(JsValue* obj, const char* name, const char* text) {
    // A null text leaves the member out, and read_text then leaves the slot null.
    if (text != nullptr) JsValue_ObjAddStr(obj, name, text);
}

// A member written whether or not there is a text: a missing text is JSON
// null (a null string value would be written as the text "(null)").
void add_text_or_null(JsValue* obj, const char* name, const char* text) {
    if (text != nullptr)
        JsValue_ObjAddStr(obj, name, text);
    else
        JsValue_ObjAddNull(obj, name);
}

// Reads an optional string member into *slot; false when present with
// another type.
bool read_text(const JsValue* obj, const char* name, char** slot, bool required) {
    JsValue* member = nullptr;
    // Missing gives true unless required; JSON null gives true with the slot left as it was. A
    // string is duplicated into the slot, which is assumed empty, as the FromJson functions zero
    // or clear first.
    if (!JsValue_ObjGet(obj, name, &member)) return !required;
    if (member->type == JS_NULL) return true;  // present, no text
    if (member->type != JS_STRING) return false;
    *slot = gen_strdup(member->value.string);
    return true;
}

bool read_flag(const JsValue* obj, const char* name, u8* slot) {
    JsValue* member = nullptr;
    // A missing flag keeps the slot's value, which is 0 after FromJson's zeroing.
    if (!JsValue_ObjGet(obj, name, &member)) return true;
    if (member->type != JS_BOOL) return false;
    *slot = member->value.boolean != 0 ? 1 : 0;
    return true;
}

}  // namespace

JsValue* TraceConfigItem_ToJson(const TraceConfigItem* item) {
    JsValue* obj = JsValue_NewObject();
    // Flags are written only when set and read back as 0 when absent. requires_value is written
    // only together with requires_name, and the reader requires it exactly then.
    JsValue_ObjAddUint32(obj, "type", item->type);
    JsValue_ObjAddUint32(obj, "scope", item->scope);
    if (item->hidden) JsValue_ObjAddBool(obj, "hidden", 1);
    if (item->temporary) JsValue_ObjAddBool(obj, "temporary", 1);
    if (item->disabled) JsValue_ObjAddBool(obj, "disabled", 1);
    add_text_or_null(obj, "name", item->name);
    add_text_member(obj, "config_name", item->config_name);
    add_text_member(obj, "help_key", item->help_key);
    add_text_member(obj, "parent", item->parent);
    if (item->requires_name != nullptr) {
        JsValue_ObjAddStr(obj, "requires_name", item->requires_name);
        add_text_or_null(obj, "requires_value", item->requires_value);
    }
    add_text_member(obj, "default_value", item->default_value);
    add_text_member(obj, "value", item->value);
    if (item->num_choices != 0) {
        // A missing choice is JSON null, as a missing name is: a null string
        // value would be written as the text "(null)", a choice the item
        // never had.
        JsValue* arr = JsValue_NewArray();
        for (i32 i = 0; i < item->num_choices; i++)
            JsValue_ArrAdd(arr, item->choices[i] != nullptr ? JsValue_NewString(item->choices[i]) : JsValue_NewNull());
        JsValue_ObjAdd(obj, "choices", arr);
    }
    if (item->num_choice_ints != 0) {
        JsValue* arr = JsValue_NewArray();
        JsValue_ArrAddInt32s(arr, item->choice_ints, static_cast<u32>(item->num_choice_ints));
        JsValue_ObjAdd(obj, "choice_ints", arr);
    }
    return obj;
}

bool TraceConfigItem_FromJson(TraceConfigItem* item, const JsValue* obj) {
    // The item is zeroed first, not released, so it must own nothing. Reading goes on past a bad
    // member, so a false result can still leave a partly filled item owning the strings read so
    // far.
    std::memset(item, 0, sizeof(*item));
    if (obj == nullptr || obj->type != JS_OBJECT) return false;
    bool ok = true;
    // type is required; scope is optional and stays 0 when missing or unreadable.
    if (!JsValue_ObjGetUint32(obj, "type", &item->type)) ok = false;
    u32 scope = 0;
    if (JsValue_ObjGetUint32(obj, "scope", &scope)) item->scope = scope;
    ok = read_flag(obj, "hidden", &item->hidden) && ok;
    ok = read_flag(obj, "temporary", &item->temporary) && ok;
    ok = read_flag(obj, "disabled", &item->disabled) && ok;
    ok = read_text(obj, "name", &item->name, true) && ok;
    ok = read_text(obj, "config_name", &item->config_name, false) && ok;
    ok = read_text(obj, "help_key", &item->help_key, false) && ok;
    ok = read_text(obj, "parent", &item->parent, false) && ok;
    ok = read_text(obj, "requires_name", &item->requires_name, false) && ok;
    if (item->requires_name != nullptr) ok = read_text(obj, "requires_value", &item->requires_value, true) && ok;
    // Label items carry no value, so default_value and value are not read for them.
    if (item->type != TCI_LABEL) {
        ok = read_text(obj, "default_value", &item->default_value, false) && ok;
        ok = read_text(obj, "value", &item->value, false) && ok;
    }
    JsValue* arr = nullptr;
    if (JsValue_ObjGet(obj, "choices", &arr)) {
        if (arr->type != JS_ARRAY) {
            ok = false;
        } else if (arr->count > 0) {
            // The count is the array's length even when some elements are not strings; those
            // entries stay null and the result is false.
            item->num_choices = static_cast<i32>(arr->count);
            item->choices = static_cast<char**>(gen_calloc_checked(arr->count, sizeof(char*)));
            for (u32 i = 0; i < arr->count; ++i) {
                const JsValue* e = arr->value.elements[i];
                if (e->type == JS_STRING)
                    item->choices[i] = gen_strdup(e->value.string);
                else
                    ok = false;
            }
        }
    }
    if (JsValue_ObjGet(obj, "choice_ints", &arr)) {
        if (arr->type != JS_ARRAY) {
            ok = false;
        } else if (arr->count > 0) {
            item->num_choice_ints = static_cast<i32>(arr->count);
            item->choice_ints = static_cast<i32*>(gen_calloc_checked(arr->count, sizeof(i32)));
            for (u32 i = 0; i < arr->count; ++i) {
                const JsValue* e = arr->value.elements[i];
                // Non-integer entries stay 0 and make the result false.
                if (e->type == JS_INT)
                    item->choice_ints[i] = static_cast<i32>(e->value.integer);
                else
                    ok = false;
            }
        }
    }
    return ok;
}

JsValue* TraceConfigItems_ToJson(const TraceConfigItems* list) {
    // Built through the same writer as TraceConfigItems_WriteJson; the caller owns the tree taken
    // from it.
    JsTreeOut tree;
    TraceConfigItems_WriteJson(tree, list);
    return tree.take();
}

void TraceConfigItems_WriteJson(JsOut& out, const TraceConfigItems* list) {
    out.beginObject();
    // An empty list writes no "items" member, and the reader then leaves the list empty.
    if (list->count > 0) {
        out.name("items");
        out.beginArray();
        for (i32 i = 0; i < list->count; ++i) out.value(TraceConfigItem_ToJson(&list->items[i]));
        out.end();
    }
    JsValue* own = JsValue_NewObject();
    // gui_label is written even when missing, as null, because TraceConfigItems_FromJson and
    // TraceConfigItems_CheckJson both require the member.
    add_text_or_null(own, "gui_label", list->gui_label);
    add_text_member(own, "config_file_child_tree_name", list->config_file_child_tree_name);
    add_text_member(own, "help_key", list->help_key);
    out.members(own);
    out.end();
}

bool TraceConfigItems_FromJson(TraceConfigItems* list, const JsValue* obj) {
    // The list is cleared first, so it is left empty or partly filled on failure. The items array
    // is sized exactly, every element is read even after one fails, and the name index is then
    // built.
    list->clear();
    if (obj == nullptr || obj->type != JS_OBJECT) return false;
    bool ok = true;
    JsValue* arr = nullptr;
    if (JsValue_ObjGet(obj, "items", &arr)) {
        if (arr->type != JS_ARRAY) {
            ok = false;
        } else if (arr->count > 0) {
            list->items = static_cast<TraceConfigItem*>(gen_calloc_checked(arr->count, sizeof(TraceConfigItem)));
            list->count = static_cast<i32>(arr->count);
            list->capacity = list->count;
            for (u32 i = 0; i < arr->count; ++i)
                ok = TraceConfigItem_FromJson(&list->items[i], arr->value.elements[i]) && ok;
            list->reindex();
        }
    }
    ok = read_text(obj, "gui_label", &list->gui_label, true) && ok;
    ok = read_text(obj, "config_file_child_tree_name", &list->config_file_child_tree_name, false) && ok;
    ok = read_text(obj, "help_key", &list->help_key, false) && ok;
    return ok;
}

const char* TraceConfigItems_ValueKind(u32 type) {
    // Bool, Num and Choice items need a value; String, Label and unknown types give nullptr, and
    // callers then skip the value checks.
    switch (type) {
        case TCI_BOOL: return "Bool";
        case TCI_NUM: return "Num";
        case TCI_CHOICE: return "Choice";
        default: return nullptr;
    }
}

namespace {

// Where item i of a list is: "PLACE: "items"[i]", followed by " ("NAME")"
// when the item has a name.
std::string itemPlace(const std::string& place, size_t i, const char* name) {
    // E.g. place "trace settings", i 3 and name "Mode" give: trace settings: "items"[3] ("Mode").
    std::string text = place + ": \"items\"[" + std::to_string(i) + "]";
    if (name != nullptr) text += " (\"" + std::string(name) + "\")";
    return text;
}

// Why an item of that kind (TraceConfigItems_ValueKind) is refused without
// a value.
std::string nullValueProblem(const std::string& place, const char* kind) {
    return place + ": \"value\" is null (a " + kind + " item needs one)";
}

bool checkMemberType(const JsValue* obj, const char* name, u32 type, bool null_ok, bool required,
                     const std::string& place, std::string* error) {
    JsValue* v = nullptr;
    // A missing member fails only when required, and null passes when null_ok; otherwise the error
    // names the kind wanted and, through json_describe, the one found.
    if (!JsValue_ObjGet(obj, name, &v)) {
        if (!required) return true;
        *error = place + ": missing member \"" + name + "\"";
        return false;
    }
    if (v->type == type || (null_ok && v->type == JS_NULL)) return true;
    static const char* const kinds[] = {"null", "true or false", "an integer", "a string", "an object", "an array"};
    *error = place + ": \"" + name + "\" must be " + kinds[type] + ", not " + json_describe(v);
    return false;
}

bool checkItemJson(const JsValue* item, const std::string& place, std::string* error) {
    // Checks run in order and stop at the first problem, which alone is reported in *error.
    if (item->type != JS_OBJECT) {
        *error = place + " must be an object, not " + json_describe(item);
        return false;
    }
    // type is checked by json_check_uint with TCI_LABEL as its limit, and scope, when present,
    // with 0xFFFFFFFF.
    if (!json_check_uint(item, "type", TCI_LABEL, place.c_str(), error)) return false;
    JsValue* v = nullptr;
    if (JsValue_ObjGet(item, "scope", &v) && !json_check_uint(item, "scope", 0xFFFFFFFFu, place.c_str(), error))
        return false;
    for (const char* flag : {"hidden", "temporary", "disabled"})
        if (!checkMemberType(item, flag, JS_BOOL, false, false, place, error)) return false;
    // name is required and may not be null; the other texts may be missing or null.
    if (!checkMemberType(item, "name", JS_STRING, false, true, place, error)) return false;
    for (const char* text : {"config_name", "help_key", "parent", "requires_name", "default_value", "value"})
        if (!checkMemberType(item, text, JS_STRING, true, false, place, error)) return false;
    // A Bool, Num or Choice item without a value, or whose value is null,
    // would read as Off, 0 or no choice and pass no range check: the item is
    // refused instead.
    u32 type = 0;
    JsValue_ObjGetUint32(item, "type", &type);
    if (const char* kind = TraceConfigItems_ValueKind(type)) {
        if (!JsValue_ObjGet(item, "value", &v)) {
            *error = place + ": missing member \"value\" (a " + kind + " item needs one)";
            return false;
        }
        if (v->type == JS_NULL) {
            *error = nullValueProblem(place, kind);
            return false;
        }
    }
    // requires_value must be present, as a string or null, whenever requires_name is a string,
    // matching what TraceConfigItem_FromJson requires.
    if (JsValue_ObjGet(item, "requires_name", &v) && v->type == JS_STRING &&
        !checkMemberType(item, "requires_value", JS_STRING, true, true, place, error))
        return false;
    u32 num_choices = 0;
    if (JsValue_ObjGet(item, "choices", &v)) {
        if (!checkMemberType(item, "choices", JS_ARRAY, false, true, place, error)) return false;
        // The choices count is kept for the choice_ints check below; without choices it stays 0.
        num_choices = v->count;
        for (u32 i = 0; i < v->count; i++) {
            if (v->value.elements[i]->type != JS_STRING) {
                *error = place + ": \"choices\"[" + std::to_string(i) + "] must be a string, not " +
                         json_describe(v->value.elements[i]);
                return false;
            }
        }
    }
    if (JsValue_ObjGet(item, "choice_ints", &v)) {
        if (!checkMemberType(item, "choice_ints", JS_ARRAY, false, true, place, error)) return false;
        for (u32 i = 0; i < v->count; i++) {
            const JsValue* e = v->value.elements[i];
            if (e->type != JS_INT || JsValue_IsUnsignedInt(e) || e->value.integer < INT32_MIN ||
                e->value.integer > INT32_MAX) {
                *error = place + ": \"choice_ints\"[" + std::to_string(i) + "] must be a 32-bit integer, not " +
                         json_describe(e);
                return false;
            }
        }
        // An empty choice_ints passes; otherwise it needs one entry per choice, so 2 ints for 3
        // choices fail, as do any ints with no choices at all.
        if (v->count != 0 && v->count != num_choices) {
            *error = place + ": \"choice_ints\" has " + std::to_string(v->count) + " entries for " +
                     std::to_string(num_choices) + " choices";
            return false;
        }
    }
    return true;
}

// Whether text is one unsigned number in getNum's notation (decimal, 0x
// hexadecimal, leading-0 octal) that fits in 64 bits, with only white space
// around it.
bool isNumberText(const char* text) {
    if (text == nullptr) return false;
    while (gen_isspace(static_cast<unsigned char>(*text))) ++text;
    // Leading white space is skipped and a digit must follow, so signed texts such as "-1" or "+1"
    // are refused.
    if (*text < '0' || *text > '9') return false;
    // errno is cleared so that ERANGE can come only from this call; a number too large, such as
    // 18446744073709551616, is refused.
    errno = 0;
    char* end = nullptr;
    std::strtoull(text, &end, 0);
    if (errno == ERANGE || end == text) return false;
    // "0x" without digits reads as the number 0 followed by "x".
    for (const char* p = end; *p != '\0'; ++p)
        if (!gen_isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

}  // namespace

// Checks the shape that TraceConfigItem_FromJson and TraceConfigItems_FromJson read, without
// building a list: items is optional, gui_label required though it may be null. Item errors name
// the item's position and, when it has one, its name.
bool TraceConfigItems_CheckJson(const JsValue* obj, const char* where, std::string* error) {
    const std::string place = where != nullptr ? where : "configuration items";
    if (obj == nullptr || obj->type != JS_OBJECT) {
        *error = place + " must be an object, not " + json_describe(obj);
        return false;
    }
    JsValue* items = nullptr;
    if (JsValue_ObjGet(obj, "items", &items)) {
        if (!checkMemberType(obj, "items", JS_ARRAY, false, true, place, error)) return false;
        for (u32 i = 0; i < items->count; i++) {
            const JsValue* item = items->value.elements[i];
            const char* name = nullptr;
            // name stays null for an element that is not an object or has no string name.
            if (item->type != JS_OBJECT || !JsValue_ObjGetStr(item, "name", &name)) name = nullptr;
            if (!checkItemJson(item, itemPlace(place, i, name), error)) return false;
        }
    }
    if (!checkMemberType(obj, "gui_label", JS_STRING, true, true, place, error)) return false;
    for (const char* text : {"config_file_child_tree_name", "help_key"})
        if (!checkMemberType(obj, text, JS_STRING, true, false, place, error)) return false;
    return true;
}

bool TraceConfigItems_CheckForm(const TraceConfigItems* list, const char* where, std::string* error) {
    // Checks a list already in memory by writing its JSON form and putting that through the same
    // checks as read text.
    JsValue* form = TraceConfigItems_ToJson(list);
    const bool ok = TraceConfigItems_CheckJson(form, where, error);
    JsValue_Free(form);
    return ok;
}

bool TraceConfigItems_CheckValuesPresent(const TraceConfigItems* list, const char* where, std::string* error) {
    // Reports the first Bool, Num or Choice item that has no value.
    for (i32 i = 0; i < list->count; i++) {
        const TraceConfigItem& item = list->items[i];
        const char* kind = TraceConfigItems_ValueKind(item.type);
        if (kind != nullptr && item.value == nullptr) {
            *error = nullValueProblem(itemPlace(where != nullptr ? where : "configuration items", size_t(i), item.name),
                                      kind);
            return false;
        }
    }
    return true;
}

std::string TraceConfigItems_TypeProblem(u32 type, u32 own_types) {
    // own_types is a bit mask, bit t allowing type t up to TCI_LABEL. Each type shows as its
    // number followed by its name from kTypes when it has one there, e.g. "3 (Choice)"; a type
    // past the table shows as the number alone.
    static const char* const kTypes[] = {"Bool", "String", "Num", "Choice", "Label"};
    auto text = [](u32 t) {
        return std::to_string(t) + (t < sizeof kTypes / sizeof kTypes[0] ? std::string(" (") + kTypes[t] + ")" : "");
    };
    std::string own;
    for (u32 t = 0; t <= TCI_LABEL; t++) {
        if (!(own_types & (1u << t))) continue;
        own += (own.empty() ? "" : " or ") + text(t);
    }
    return "has type " + text(type) + ", but its type is " + own;
}

namespace {

// What is wrong with a Choice item whose own types are own (0: any), or ""
// when nothing is. A value that names none of its choices would read as
// choice number 0, whatever that stands for.
std::string choiceProblem(const TraceConfigItem& item, u32 own) {
    // Problems are tried in order: no choices, a choice_ints count unlike the choices count,
    // missing numbers for an item whose own type is Choice alone, and a value naming none of the
    // choices. A null value, or one matching a choice up to case, passes.
    if (item.num_choices <= 0 || item.choices == nullptr)
        return "is a Choice item without choices (\"choices\" is missing or empty), so no value can be one of them";
    // Without choice numbers a choice reads as its place in the list. An
    // item that the decoder reads by the number of its choice (one whose own
    // type is Choice alone) needs the numbers that the choices stand for.
    if (item.num_choice_ints != 0 && item.num_choice_ints != item.num_choices)
        return "\"choice_ints\" has " + std::to_string(item.num_choice_ints) + " entries for " +
               std::to_string(item.num_choices) + " choices";
    if (item.num_choice_ints == 0 && own == (1u << TCI_CHOICE))
        return "has no choice numbers (\"choice_ints\" is missing or empty) for its " +
               std::to_string(item.num_choices) + (item.num_choices == 1 ? " choice" : " choices") +
               ": the decoder reads this item by the number its choice stands for";
    if (item.value == nullptr) return "";
    for (i32 c = 0; c < item.num_choices; c++)
        if (item.choices[c] != nullptr && gen_strieq(item.choices[c], item.value)) return "";
    std::string listed;
    for (i32 c = 0; c < item.num_choices; c++)
        listed += std::string(c ? ", \"" : "\"") + (item.choices[c] ? item.choices[c] : "") + "\"";
    // E.g. value "Max" with choices Low and High gives: "Max" is not one of its choices "Low",
    // "High".
    return "\"" + std::string(item.value) + "\" is not one of its choices " + listed;
}

}  // namespace

bool TraceConfigItems_CheckTypes(const TraceConfigItems* list, const char* where,
                                 const std::function<u32(const char*)>& own_types, std::string* error) {
    for (i32 i = 0; i < list->count; i++) {
        const TraceConfigItem& item = list->items[i];
        // An unnamed item, or a name that own_types answers with 0, has no type constraint.
        const u32 own = item.name != nullptr ? own_types(item.name) : 0;
        std::string problem;
        // Types from 32 up cannot be tested against the 32-bit mask and fail whenever a constraint
        // exists. A Choice item is checked further only when its type passed.
        if (own != 0 && (item.type >= 32 || !(own & (1u << item.type))))
            problem = TraceConfigItems_TypeProblem(item.type, own);
        else if (item.type == TCI_CHOICE)
            problem = choiceProblem(item, own);
        if (problem.empty()) continue;
        *error = itemPlace(where != nullptr ? where : "configuration items", size_t(i), item.name) + ": " + problem;
        return false;
    }
    return true;
}

void TraceConfigItems_SayDuplicates(const TraceConfigItems* list, const char* where, const char* source,
                                    const std::function<void(const std::string&)>& say) {
    const std::string place = where != nullptr ? where : "configuration items";
    for (i32 i = 0; i < list->count; i++) {
        const TraceConfigItem& item = list->items[i];
        if (item.name == nullptr) continue;
        // find gives the first item of the name, with or without an index; every later item whose
        // name is equal up to case is reported through say with both positions, and the list is
        // not changed.
        const TraceConfigItem* first = list->find(item.name);
        if (first == nullptr || first == &item) continue;
        say("Ignoring the configuration item \"" + std::string(item.name) + "\" (" + place + ": \"items\"[" +
            std::to_string(i) + "])" + (source != nullptr ? std::string(" of ") + source : std::string()) +
            ": the item \"" + first->name + "\" (\"items\"[" + std::to_string(first - list->items) +
            "]) before it has the same name (names are compared without regard to case), and only the first item "
            "of a name is read");
    }
}

bool TraceConfigItems_CheckValues(const TraceConfigItems* list, std::string* error) {
    for (i32 i = 0; i < list->count; i++) {
        const TraceConfigItem& item = list->items[i];
        // Null values are passed over here, as TraceConfigItems_CheckValuesPresent reports those;
        // String and Choice values are not checked.
        if (item.value == nullptr) continue;
        const std::string name = "configuration item \"" + std::string(item.name ? item.name : "") + "\"";
        const std::string value = "\"" + std::string(item.value) + "\"";
        switch (item.type) {
            case TCI_BOOL:
                // On and Off in any case, as getBool compares them.
                if (gen_strieq(item.value, "On") || gen_strieq(item.value, "Off")) break;
                *error = name + ": " + value + " is neither On nor Off";
                return false;
            case TCI_NUM:
                if (isNumberText(item.value)) break;
                *error = name + ": " + value + " is not an unsigned number (decimal, 0x hexadecimal or 0 octal) of at most 64 bits";
                return false;
            default:
                break;
        }
    }
    return true;
}

char* TraceConfigItems_ToJsonText(const TraceConfigItems* list) {
    // The JSON tree is freed here; the returned text is a new copy owned by the caller.
    JsValue* obj = TraceConfigItems_ToJson(list);
    UTStrBuf buf;
    JsValue_Write(&buf, obj);
    JsValue_Free(obj);
    return gen_strdup(buf.c_str());
}

bool TraceConfigItems_FromJsonText(TraceConfigItems* list, const char* text) {
    // The list is cleared even when the text fails to parse, and a null text counts as a parse
    // failure.
    list->clear();
    UTString error;
    JsValue* v = text != nullptr ? JsParse(text, &error) : nullptr;
    if (v == nullptr) {
        gen_warning("TraceConfigItems JsParse error");
        return false;
    }
    bool ok = TraceConfigItems_FromJson(list, v);
    JsValue_Free(v);
    return ok;
}

// ---------------------------------------------------------------------------
// Template conversions
// ---------------------------------------------------------------------------

bool TraceConfigItems_Populate(TraceConfigItems* list, const TraceConfigItemTemplate* tmpl) {
    if (tmpl == nullptr) return false;
    for (i32 i = 0; i < tmpl->count; ++i) {
        const TraceConfigItemTemplateEntry* e = &tmpl->entries[i];
        // Names already in the list keep their item and value: only missing names are added, so
        // populating twice adds nothing new.
        if (list->find(e->name) != nullptr) continue;
        TraceConfigItem* item = nullptr;
        switch (e->type) {
        case TCI_BOOL:
            item = list->addBool(e->name, e->default_value != 0);
            break;
        case TCI_STRING:
            // String items start with no value.
            item = list->addString(e->name, nullptr);
            break;
        case TCI_NUM:
            item = list->addNum(e->name, e->default_value);
            break;
        case TCI_CHOICE:
            // A Choice entry's default_value is a position in its choices: 1 with choices {"Off",
            // "Low", "High"} gives the value "Low".
            GEN_ASSERT(static_cast<i64>(e->default_value) < e->num_choices,
                       "TraceConfigItems_Populate: default_value out of range.");
            item = list->addChoice(e->name, e->num_choices, e->choices, e->choices[e->default_value], e->choice_ints);
            break;
        case TCI_LABEL:
            item = list->addItem(TCI_LABEL, e->name, nullptr, false);
            break;
        default:
            GEN_ASSERT(false, "TraceConfigItems_Populate: unsupported type.");
        }
        GEN_ASSERT(item != nullptr, "TraceConfigItems_Populate: failed to add item.");
        item->scope = static_cast<u32>(e->scope);
        // Scope 2 and hidden entries become hidden and temporary and get no config_name or parent;
        // the others take both from the template, and "Buffer Size" is hidden but stays
        // non-temporary.
        if (e->scope == 2 || e->hidden) {
            item->hidden = 1;
            item->temporary = 1;
        } else {
            replace_text(&item->config_name, e->config_name);
            replace_text(&item->parent, e->parent);
            if (gen_strieq(item->name, "Buffer Size")) item->hidden = 1;
        }
    }
    // The list's own texts come from the template only where the list has none.
    if (list->gui_label == nullptr) list->gui_label = gen_strdup(tmpl->gui_label);
    if (list->help_key == nullptr) list->help_key = gen_strdup(tmpl->help_key);
    if (list->config_file_child_tree_name == nullptr)
        list->config_file_child_tree_name = gen_strdup(tmpl->config_file_child_tree_name);
    return true;
}

namespace {

bool in_record(const TraceConfigItemTemplateEntry* e, i32 scope) {
    // Only entries of the given scope that are not labels and have a field size map to a record
    // field; Populate, in contrast, handles every entry.
    return e->scope == scope && e->type != static_cast<i32>(TCI_LABEL) && e->size != 0;
}

}  // namespace

bool TraceConfigItems_FromStruct(TraceConfigItems* list, i32 scope, const void* record,
                                 const TraceConfigItemTemplate* tmpl) {
    if (list == nullptr || tmpl == nullptr) return false;
    const u8* base = static_cast<const u8*>(record);
    for (i32 i = 0; i < tmpl->count; ++i) {
        const TraceConfigItemTemplateEntry* e = &tmpl->entries[i];
        if (!in_record(e, scope)) continue;
        GEN_ASSERT(e->size == 1 || e->size == 2 || e->size == 4 || e->size == 8,
                   "TraceConfigItems_FromStruct: unsupported size.");
        u64 field = 0;
        // Little-endian read of size bytes at offset: size 2 over the bytes 0x34, 0x12 gives
        // 0x1234.
        for (i32 b = 0; b < e->size; ++b) field |= static_cast<u64>(base[e->offset + b]) << (8 * b);
        TraceConfigItem* result = nullptr;
        switch (e->type) {
        case TCI_BOOL:
            // Any nonzero field is On.
            result = list->setBool(e->name, field != 0);
            break;
        case TCI_NUM:
            result = list->setNum(e->name, field);
            break;
        case TCI_CHOICE: {
            i32 index = -1;
            if (e->choice_ints != nullptr) {
                // Compare within the field's width, so that a negative
                // choice int matches its narrow unsigned form.
                u64 width_mask = e->size == 8 ? ~0ull : (1ull << (8 * e->size)) - 1;
                // E.g. size 1 and choice int -1: sign-extended to all ones and masked to 0xFF, it
                // matches a field byte of 0xFF.
                for (i32 c = 0; c < e->num_choices; ++c) {
                    if ((static_cast<u64>(static_cast<i64>(e->choice_ints[c])) & width_mask) == field) {
                        index = c;
                        break;
                    }
                }
            } else if (field < static_cast<u64>(e->num_choices > 0 ? e->num_choices : 0)) {
                // Without choice ints the field is the choice's position and must be below
                // num_choices.
                index = static_cast<i32>(field);
            }
            // An unmatched field only warns, leaving result nullptr for the assertion below. An
            // existing item that does not offer this choice is left unchanged; a missing item
            // passes isValidChoice, and setChoice then adds it with the template's choices.
            if (index < 0) {
                gen_warning("Illegal value for \"%s\"", e->name);
            } else if (!list->isValidChoice(e->name, e->choices[index])) {
                result = list->find(e->name);
            } else {
                result = list->setChoice(e->name, e->choices[index], e->num_choices, e->choices, e->choice_ints);
            }
            break;
        }
        default:
            GEN_ASSERT(false, "TraceConfigItems_FromStruct: unsupported type.");
        }
        GEN_ASSERT(result != nullptr, "TraceConfigItems_FromStruct: failed to add item.");
    }
    return true;
}

bool TraceConfigItems_ToStruct(const TraceConfigItems* list, i32 scope, void* record,
                               const TraceConfigItemTemplate* tmpl) {
    // Writes the low size bytes of each value little-endian at the entry's offset: a Num of 0x1234
    // with size 1 stores 0x34. A missing item is warned about and its bytes are left as they were.
    if (list == nullptr || tmpl == nullptr) return false;
    u8* base = static_cast<u8*>(record);
    for (i32 i = 0; i < tmpl->count; ++i) {
        const TraceConfigItemTemplateEntry* e = &tmpl->entries[i];
        if (!in_record(e, scope)) continue;
        if (list->find(e->name) == nullptr) {
            gen_warning("TraceConfigItems_ToStruct: No Config item with the name \"%s\"", e->name);
            continue;
        }
        u64 value = 0;
        switch (e->type) {
        case TCI_BOOL:
            value = list->getBool(e->name) ? 1 : 0;
            break;
        case TCI_NUM:
            value = list->getNum(e->name);
            break;
        case TCI_CHOICE:
            // The choice int is sign-extended, so -1 in a 1-byte field is stored as 0xFF, the form
            // that FromStruct's mask matches.
            value = static_cast<u64>(static_cast<i64>(list->getChoiceInt(e->name)));
            break;
        default:
            GEN_ASSERT(false, "TraceConfigItems_ToStruct: unsupported type.");
        }
        GEN_ASSERT(e->size == 1 || e->size == 2 || e->size == 4 || e->size == 8,
                   "TraceConfigItems_ToStruct: unsupported size.");
        for (i32 b = 0; b < e->size; ++b) base[e->offset + b] = static_cast<u8>(value >> (8 * b));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Diagnostics and number texts
// ---------------------------------------------------------------------------

void TraceConfigItems_LogValues(const TraceConfigItems* list) {
    // Logs only when the KITEL switch is on: one channel per item, "TraceConfig__" plus its name,
    // carrying the value, or empty text when there is none.
    if (list == nullptr || !GEN_XSWITCH(XSW_KITELLogTraceConfigItems)) return;
    for (i32 i = 0; i < list->count; ++i) {
        char channel[100];
        gen_snprintf(channel, sizeof(channel), "TraceConfig__%s", list->items[i].name ? list->items[i].name : "");
        KITEL_Log(channel, list->items[i].value ? list->items[i].value : "");
    }
}

char* TraceConfigItems_ParseNumberText(const char* text) {
    // Returns a new copy of just the number's text, trimmed: "  0x1F  " gives "0x1F". A text not
    // starting with a digit after white space, or with anything but white space after the number,
    // gives nullptr.
    if (text == nullptr) return nullptr;
    while (gen_isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text < '0' || *text > '9') return nullptr;
    char* end = nullptr;
    gen_strtoull(text, &end, 0);
    if (end == nullptr || end == text) return nullptr;
    for (const char* p = end; *p != '\0'; ++p)
        if (!gen_isspace(static_cast<unsigned char>(*p))) return nullptr;
    return gen_strndup(text, end - text);
}
