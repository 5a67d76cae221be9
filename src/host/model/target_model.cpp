// Target model records: construction, deep copies, lookups and JSON forms.
#include "host/model/target_model.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/json/js_out.h"
#include "formats/json/js_record.h"
#include "formats/json/js_value.h"
#include "host/decode/json_checks.h"

namespace {

// Nulls the pointer after freeing, so a second free or a later check sees no text.
void free_text(char*& text) {
    if (text != nullptr) gen_delete(text);
    text = nullptr;
}

void set_invalid(gadr& a) { gadr_set_invalid(&a); }

// Replaces *array (count *n) with a copy of n2 elements of source.
template <class T>
void copy_array(T*& array, i32& n, const T* source, i32 n2) {
    // Frees first, so array and source must not be the same storage. Elements are copied with T's
    // operator=, which copies owned texts.
    delete[] array;
    array = nullptr;
    n = 0;
    if (n2 <= 0 || source == nullptr) return;
    array = new T[size_t(n2)];
    for (i32 i = 0; i < n2; i++) array[i] = source[i];
    n = n2;
}

template <class T>
void free_array(T*& array, i32& n) {
    delete[] array;
    array = nullptr;
    n = 0;
}

// --- JSON tables -------------------------------------------------------------

template <class T>
void* new_elements(i32 n) {
    // At least one element is made, so a count of 0 still yields an array.
    return new T[size_t(n > 0 ? n : 1)];
}

// An entity identifier member is two JSON members, "<name>.num" and "<name>.type".
#define TM_ID_FIELDS(rec, field, prefix)                                \
    JSON_RECORD_FIELD(rec, JSON_FIELD_U64, field.number, prefix ".num"), \
        JSON_RECORD_FIELD(rec, JSON_FIELD_I32, field.type, prefix ".type")

// Each table names a record's members with their JSON names and kinds. toJSON, fromJSON, writeJSON
// and checkJSON below all take these tables, so they agree on the members. Only file_offset_64 is
// listed, not file_offset.
const JsonFieldDescriptor kMemRangeFields[] = {
    JSON_RECORD_FIELD(TraceMemRange, JSON_FIELD_U64, addr, "addr"),
    JSON_RECORD_FIELD(TraceMemRange, JSON_FIELD_U64, size, "size"),
    JSON_RECORD_FIELD(TraceMemRange, JSON_FIELD_U32, flags, "flags"),
    JSON_RECORD_FIELD(TraceMemRange, JSON_FIELD_U64, file_offset_64, "file_offset_64"),
    JSON_RECORD_FIELD(TraceMemRange, JSON_FIELD_STRING, host_exec_name, "host_exec_name"),
};
const JsonRecordTable kMemRangeTable = {u32(std::size(kMemRangeFields)), kMemRangeFields, new_elements<TraceMemRange>};

// hidden_ranges, event_addrs and reloc_info are not listed here, so none of them is carried by the
// JSON forms.
const JsonFieldDescriptor kAddressSpaceFields[] = {
    TM_ID_FIELDS(TraceAddressSpaceInfo, _aid_tcs_id, "_aid_tcs_id"),
    JSON_RECORD_FIELD(TraceAddressSpaceInfo, JSON_FIELD_U32, hw_pid, "hw_pid"),
    JSON_RECORD_FIELD(TraceAddressSpaceInfo, JSON_FIELD_STRING, name, "name"),
    JSON_RECORD_FIELD(TraceAddressSpaceInfo, JSON_FIELD_STRING, host_exec_name, "host_exec_name"),
    JSON_RECORD_FIELD(TraceAddressSpaceInfo, JSON_FIELD_BOOL, is_virtual, "is_virtual"),
    JSON_RECORD_FIELD(TraceAddressSpaceInfo, JSON_FIELD_I32, flags, "flags"),
    JSON_RECORD_ARRAY(TraceAddressSpaceInfo, mem_range_info, num_mem_ranges, "mem_range_info",
                      sizeof(TraceMemRange), &kMemRangeTable, 0),
};
const JsonRecordTable kAddressSpaceTable = {u32(std::size(kAddressSpaceFields)), kAddressSpaceFields, new_elements<TraceAddressSpaceInfo>};

const JsonFieldDescriptor kTaskFields[] = {
    TM_ID_FIELDS(TraceTaskInfo, _aid_tcs_id, "_aid_tcs_id"),
    TM_ID_FIELDS(TraceTaskInfo, _tid_tcs_id, "_tid_tcs_id"),
    JSON_RECORD_FIELD(TraceTaskInfo, JSON_FIELD_STRING, name, "name"),
};
const JsonRecordTable kTaskTable = {u32(std::size(kTaskFields)), kTaskFields, new_elements<TraceTaskInfo>};

const JsonFieldDescriptor kPvItemFields[] = {
    JSON_RECORD_FIELD(TracePvMapItem, JSON_FIELD_U32, region_size, "region_size"),
    JSON_RECORD_FIELD(TracePvMapItem, JSON_FIELD_U64, phys_start, "phys_start"),
    JSON_RECORD_FIELD(TracePvMapItem, JSON_FIELD_U64, virt_start, "virt_start"),
    JSON_RECORD_FIELD(TracePvMapItem, JSON_FIELD_U32, page_size, "page_size"),
    JSON_RECORD_FIELD(TracePvMapItem, JSON_FIELD_U8, is_reverse, "is_reverse"),
    TM_ID_FIELDS(TracePvMapItem, _aid_tcs_id, "_aid_tcs_id"),
};
const JsonRecordTable kPvItemTable = {u32(std::size(kPvItemFields)), kPvItemFields, new_elements<TracePvMapItem>};

const JsonFieldDescriptor kExceptionFields[] = {
    JSON_RECORD_FIELD(TraceExceptionInfo, JSON_FIELD_U64, address, "address"),
    JSON_RECORD_FIELD(TraceExceptionInfo, JSON_FIELD_I32, event, "event"),
};
const JsonRecordTable kExceptionTable = {u32(std::size(kExceptionFields)), kExceptionFields, new_elements<TraceExceptionInfo>};

const JsonFieldDescriptor kOsaFields[] = {
    JSON_RECORD_FIELD(TraceOsaCommandInfo, JSON_FIELD_STRING, command, "command"),
    JSON_RECORD_FIELD(TraceOsaCommandInfo, JSON_FIELD_STRING, response, "response"),
};
const JsonRecordTable kOsaTable = {u32(std::size(kOsaFields)), kOsaFields, new_elements<TraceOsaCommandInfo>};

const JsonFieldDescriptor kRegisterFields[] = {
    JSON_RECORD_FIELD(TraceRegisterValue, JSON_FIELD_I32, regnum, "regnum"),
    JSON_RECORD_FIELD(TraceRegisterValue, JSON_FIELD_U32, value, "value"),
};
const JsonRecordTable kRegisterTable = {u32(std::size(kRegisterFields)), kRegisterFields, new_elements<TraceRegisterValue>};

const JsonFieldDescriptor kAppInfoFields[] = {
    JSON_RECORD_FIELD(TraceAppInfo, JSON_FIELD_U64, aid_write_address, "aid_write_address"),
    JSON_RECORD_FIELD(TraceAppInfo, JSON_FIELD_U64, tid_write_address, "tid_write_address"),
    JSON_RECORD_ARRAY(TraceAppInfo, pv_map, num_map_items, "pv_map", sizeof(TracePvMapItem), &kPvItemTable, 0),
    JSON_RECORD_ARRAY(TraceAppInfo, task_info, num_tasks, "task_info", sizeof(TraceTaskInfo), &kTaskTable, 0),
    JSON_RECORD_ARRAY(TraceAppInfo, as_info, num_address_spaces, "as_info",
                      sizeof(TraceAddressSpaceInfo), &kAddressSpaceTable, 0),
    JSON_RECORD_ARRAY(TraceAppInfo, exceptions, num_exceptions, "exceptions",
                      sizeof(TraceExceptionInfo), &kExceptionTable, 0),
    JSON_RECORD_FIELD(TraceAppInfo, JSON_FIELD_BOOL, trace_taskcontext_instrumentation,
                      "trace_taskcontext_instrumentation"),
    JSON_RECORD_ARRAY(TraceAppInfo, osa_commands, num_osa_commands, "osa_commands",
                      sizeof(TraceOsaCommandInfo), &kOsaTable, 0),
    JSON_RECORD_ARRAY(TraceAppInfo, registers, num_registers, "registers",
                      sizeof(TraceRegisterValue), &kRegisterTable, 0),
    JSON_RECORD_FIELD(TraceAppInfo, JSON_FIELD_U64, first_kernel_address, "first_kernel_address"),
};
// The allocator is null: this table is used below only on an existing TraceAppInfo, never for
// array elements.
const JsonRecordTable kAppInfoTable = {u32(std::size(kAppInfoFields)), kAppInfoFields, nullptr};

#undef TM_ID_FIELDS

// An array member that the reader filled: its count was written as a u32,
// never as a negative value; counts beyond i32 would not fit the model.
void fix_capacity(TraceAddressSpaceInfo& as) { as.mem_range_capacity = as.num_mem_ranges; }

}  // namespace

// ===========================================================================
// TraceTaskInfo
// ===========================================================================

TraceTaskInfo::~TraceTaskInfo() { free_text(name); }

TraceTaskInfo& TraceTaskInfo::operator=(const TraceTaskInfo& other) {
    if (this != &other)
        set(other._aid_tcs_id, other._tid_tcs_id, other.lifeCycle, other.name, other.deadInLifeCycle != 0);
    return *this;
}

void TraceTaskInfo::set(const TCS_ID& aid, const TCS_ID& tid, u32 life, const char* taskName, bool dead) {
    // The new name is made before the old one goes: taskName may be it.
    char* newName;
    // A null or empty name becomes "Task 0x" plus the tid number in hex, or "Unnamed Task" when
    // tid is TSP_TID_Unknown.
    if (taskName != nullptr && taskName[0] != '\0')
        newName = gen_strdup(taskName);
    else if (tid != TSP_TID_Unknown)
        newName = gen_sprintf_alloc("Task 0x%I64x", tid.number);
    else
        newName = gen_strdup("Unnamed Task");
    free_text(name);
    name = newName;
    _aid_tcs_id = aid;
    _tid_tcs_id = tid;
    lifeCycle = life;
    deadInLifeCycle = dead ? 1 : 0;
}

void TraceTaskInfo::set(u64 aid, u64 tid, u32 life, const char* taskName, bool dead) {
    set(TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE), TCS_ID(tid, TCS_ENTITY_THREAD), life, taskName, dead);
}

bool TraceTaskInfo::operator==(const TraceTaskInfo& other) const {
    if (this == &other) return true;
    // Names compare without regard to case. Every other member must match exactly.
    return _tid_tcs_id == other._tid_tcs_id && _aid_tcs_id == other._aid_tcs_id &&
           lifeCycle == other.lifeCycle && deadInLifeCycle == other.deadInLifeCycle &&
           gen_strieq(name, other.name);
}

void TraceTaskInfo::raiseLifeCycle(u32 n) {
    // Only moves forward. An equal or later cycle clears the dead mark: with lifeCycle 3 and dead
    // set, raiseLifeCycle(3) revives the task, while raiseLifeCycle(2) changes nothing.
    if (lifeCycle <= n) {
        lifeCycle = n;
        deadInLifeCycle = 0;
    }
}

void TraceTaskInfo::markDeadInLifeCycle(u32 n) {
    // Only the current cycle can be marked dead. A mark for another cycle is ignored.
    if (lifeCycle == n) deadInLifeCycle = 1;
}

JsValue* TraceTaskInfo::toJSON() const { return json_serialize(&kTaskTable, this); }

bool TraceTaskInfo::fromJSON(const JsValue* obj) {
    // Only the owned name is released first; the other members are not reset here.
    free_text(name);
    return json_deserialize(obj, &kTaskTable, this);
}

// ===========================================================================
// TraceMemRange
// ===========================================================================

TraceMemRange::~TraceMemRange() { free_text(host_exec_name); }

TraceMemRange& TraceMemRange::operator=(const TraceMemRange& other) {
    if (this == &other) return *this;
    // The name is copied before the old one is freed. file_offset is copied too, although the JSON
    // table leaves it out.
    char* copy = gen_strdup(other.host_exec_name);
    free_text(host_exec_name);
    addr = other.addr;
    size = other.size;
    flags = other.flags;
    file_offset = other.file_offset;
    file_offset_64 = other.file_offset_64;
    host_exec_name = copy;
    return *this;
}

std::string TraceMemRange::spanProblem() const {
    char text[128];
    // With both numbers at 16 hex digits the text stays under 128 bytes.
    std::snprintf(text, sizeof text, "addr 0x%llx and size 0x%llx reach past the end of the 64-bit address space",
                  static_cast<unsigned long long>(addr), static_cast<unsigned long long>(size));
    return text;
}

bool TraceMemRange::checkSpan(const std::string& place, std::string* error) const {
    // error is written only on failure, so it must be non-null whenever the range may not fit.
    if (fitsAddressSpace()) return true;
    *error = place + ": " + spanProblem();
    return false;
}

JsValue* TraceMemRange::toJSON() const { return json_serialize(&kMemRangeTable, this); }

bool TraceMemRange::fromJSON(const JsValue* obj) {
    free_text(host_exec_name);
    return json_deserialize(obj, &kMemRangeTable, this);
}

// ===========================================================================
// TraceOsaCommandInfo
// ===========================================================================

TraceOsaCommandInfo::~TraceOsaCommandInfo() {
    free_text(command);
    free_text(response);
}

TraceOsaCommandInfo& TraceOsaCommandInfo::operator=(const TraceOsaCommandInfo& other) {
    if (this == &other) return *this;
    // Both texts are copied before either old one is freed.
    char* c = gen_strdup(other.command);
    char* r = gen_strdup(other.response);
    free_text(command);
    free_text(response);
    command = c;
    response = r;
    return *this;
}

// ===========================================================================
// TraceAddressSpaceInfo
// ===========================================================================

TraceAddressSpaceInfo::TraceAddressSpaceInfo() {
    // Every relocation entry starts invalid, whether or not has_reloc_info is later set.
    for (gadr& r : reloc_info) set_invalid(r);
}

// Delegating first means operator=, which begins with clear, finds null arrays and texts.
TraceAddressSpaceInfo::TraceAddressSpaceInfo(const TraceAddressSpaceInfo& other) : TraceAddressSpaceInfo() {
    *this = other;
}

TraceAddressSpaceInfo::~TraceAddressSpaceInfo() { clear(); }

// Releases texts and arrays only. The ID, hw_pid, flags and relocation entries stay as they are.
void TraceAddressSpaceInfo::clear() {
    free_text(name);
    free_text(host_exec_name);
    delete[] mem_range_info;
    mem_range_info = nullptr;
    num_mem_ranges = 0;
    mem_range_capacity = 0;
    free_array(hidden_ranges, num_hidden_ranges);
    free_array(event_addrs, num_event_addrs);
}

TraceAddressSpaceInfo& TraceAddressSpaceInfo::operator=(const TraceAddressSpaceInfo& other) {
    if (this == &other) return *this;
    clear();
    _aid_tcs_id = other._aid_tcs_id;
    hw_pid = other.hw_pid;
    name = gen_strdup(other.name);
    host_exec_name = gen_strdup(other.host_exec_name);
    is_virtual = other.is_virtual;
    flags = other.flags;
    copy_array(mem_range_info, num_mem_ranges, other.mem_range_info, other.num_mem_ranges);
    // Capacity equals count after a copy, so the next addMemRanges grows the array.
    mem_range_capacity = num_mem_ranges;
    copy_array(hidden_ranges, num_hidden_ranges, other.hidden_ranges, other.num_hidden_ranges);
    copy_array(event_addrs, num_event_addrs, other.event_addrs, other.num_event_addrs);
    has_reloc_info = other.has_reloc_info;
    // When other has no relocation entries, this object keeps its own, while has_reloc_info is
    // copied as false.
    if (other.has_reloc_info)
        for (int i = 0; i < TRACE_RELOC_COUNT; i++) reloc_info[i] = other.reloc_info[i];
    return *this;
}

void TraceAddressSpaceInfo::addMemRanges(const TraceMemRange* ranges, i32 n) {
    if (n <= 0 || ranges == nullptr) return;
    // The test covers the spare slots too. The copies lie outside the array, so the recursive call
    // takes the normal path.
    if (ranges >= mem_range_info && ranges < mem_range_info + mem_range_capacity) {
        // Appending part of this very array: copy it before the array moves.
        TraceMemRange* copies = new TraceMemRange[size_t(n)];
        for (i32 i = 0; i < n; i++) copies[i] = ranges[i];
        addMemRanges(copies, n);
        delete[] copies;
        return;
    }
    const i64 needed = i64(num_mem_ranges) + n;
    if (needed > mem_range_capacity) {
        // The array doubles below 1000 slots and then grows by 1000. Example: capacity 600, count
        // 600, adding 1 gives 1200; capacity 1200 gives 2200; capacity 0 adding 3 gives 0, raised
        // to the 3 needed.
        i64 capacity = mem_range_capacity < 1000 ? i64(mem_range_capacity) * 2 : i64(mem_range_capacity) + 1000;
        if (capacity < needed) capacity = needed;
        GEN_ASSERT(capacity <= 0x7FFFFFFF, "too many memory ranges");
        TraceMemRange* grown = new TraceMemRange[size_t(capacity)];
        for (i32 i = 0; i < num_mem_ranges; i++) {
            // Move: the name changes hands instead of being copied.
            grown[i] = TraceMemRange();
            std::swap(grown[i].host_exec_name, mem_range_info[i].host_exec_name);
            grown[i].addr = mem_range_info[i].addr;
            grown[i].size = mem_range_info[i].size;
            grown[i].flags = mem_range_info[i].flags;
            grown[i].file_offset = mem_range_info[i].file_offset;
            grown[i].file_offset_64 = mem_range_info[i].file_offset_64;
        }
        delete[] mem_range_info;
        mem_range_info = grown;
        mem_range_capacity = i32(capacity);
    }
    // Appended elements are copied by operator=, so each one gets its own name.
    for (i32 i = 0; i < n; i++) mem_range_info[num_mem_ranges + i] = ranges[i];
    num_mem_ranges += n;
}

TraceMemRange* TraceAddressSpaceInfo::findMemRange(u64 address) const {
    // The first range in array order wins. The pointer is valid only until addMemRanges grows or
    // clear frees the array.
    for (i32 i = 0; i < num_mem_ranges; i++)
        if (mem_range_info[i].holds(address)) return &mem_range_info[i];
    return nullptr;
}

TraceMemRange* TraceAddressSpaceInfo::findMemRangeWithFlags(u64 address, u32 mask) const {
    for (i32 i = 0; i < num_mem_ranges; i++) {
        TraceMemRange& r = mem_range_info[i];
        // Every bit of mask must be set in flags; a mask of 0 matches any flags.
        if ((r.flags & mask) == mask && r.holds(address)) return &r;
    }
    return nullptr;
}

bool TraceAddressSpaceInfo::isHidden(u64 address) const {
    for (i32 i = 0; i < num_hidden_ranges; i++)
        if (hidden_ranges[i].start <= address && address < hidden_ranges[i].end) return true;
    return false;
}

JsValue* TraceAddressSpaceInfo::toJSON() const { return json_serialize(&kAddressSpaceTable, this); }

bool TraceAddressSpaceInfo::fromJSON(const JsValue* obj) {
    clear();
    // Capacity is fixed even when reading failed, so it always matches whatever count the reader
    // left.
    bool ok = json_deserialize(obj, &kAddressSpaceTable, this);
    fix_capacity(*this);
    return ok;
}

// ===========================================================================
// TraceAppInfo
// ===========================================================================

// The index of the task IDs: for the tasks [0, indexed) of array, the place
// of each ID's first task; and the tasks array has room for, which only
// addTask makes.
struct TraceAppInfo::TaskIndex {
    // A task ID as a key that is equal exactly when the IDs are (all
    // invalid IDs are one).
    struct Key {
        u64 number;
        u32 type;
        u32 uniquifier;
        u8 host_only;
        bool operator==(const Key& o) const {
            return number == o.number && type == o.type && uniquifier == o.uniquifier && host_only == o.host_only;
        }
    };
    struct Hash {
        size_t operator()(const Key& k) const {
            // Every member that operator== compares enters the hash, so equal keys always hash
            // equally.
            u64 h = k.number * 0x9E3779B97F4A7C15ull;
            h ^= ((u64(k.type) << 32) | k.uniquifier) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
            return size_t(h ^ k.host_only);
        }
    };
    static Key keyOf(const TCS_ID& id) {
        // All invalid IDs become one key, so they share a single entry.
        if (id.isInvalid()) return Key{0, TCS_ENTITY_INVALID, 0, 0};
        return Key{id.number, id.type, id.uniquifier, u8(id.host_only != 0)};
    }

    // The task array the index was made for; a different pointer means the index is stale.
    const TraceTaskInfo* array = nullptr;
    i32 indexed = 0;
    i32 room = 0;
    // Key to position of the first task with that ID. Later tasks with the same ID are never
    // stored here.
    std::unordered_map<Key, i32, Hash> first;
};

TraceAppInfo::~TraceAppInfo() { clear(); }

TraceAppInfo::TaskIndex& TraceAppInfo::indexedTasks() const {
    // Made lazily inside a const method. It lives until forgetTaskIndex, and take moves it with
    // the array.
    if (task_index == nullptr) task_index = new TaskIndex;
    TaskIndex& x = *task_index;
    // Room is taken to equal the count, so the next addTask reallocates rather than writing into
    // slots it cannot know exist.
    if (x.array != task_info || x.indexed > num_tasks || x.room < num_tasks) {
        // Another array or fewer tasks than the index was made for: the
        // array is taken to hold its tasks and no room.
        x.first.clear();
        x.array = task_info;
        x.indexed = 0;
        x.room = num_tasks;
    }
    // Only the tasks appended since the last call are hashed. Example: an index for 4 tasks, with
    // 6 now present, adds only positions 4 and 5.
    for (; x.indexed < num_tasks; x.indexed++)
        x.first.try_emplace(TaskIndex::keyOf(task_info[x.indexed]._tid_tcs_id), x.indexed);
    return x;
}

void TraceAppInfo::forgetTaskIndex() {
    delete task_index;
    task_index = nullptr;
}

namespace {

// The arrays of the application information, each with its count: what
// clear releases, copy copies and take takes over.
constexpr auto kAppInfoArrays = std::make_tuple(
    std::make_pair(&TraceAppInfo::pv_map, &TraceAppInfo::num_map_items),
    std::make_pair(&TraceAppInfo::task_info, &TraceAppInfo::num_tasks),
    std::make_pair(&TraceAppInfo::as_info, &TraceAppInfo::num_address_spaces),
    std::make_pair(&TraceAppInfo::exceptions, &TraceAppInfo::num_exceptions),
    std::make_pair(&TraceAppInfo::osa_commands, &TraceAppInfo::num_osa_commands),
    std::make_pair(&TraceAppInfo::registers, &TraceAppInfo::num_registers));

// Calls f(array, count) with the member pointers of each array and its count.
template <class F>
void each_app_info_array(F f) {
    // The fold calls f once per pair, in the tuple's order.
    std::apply([&](auto... member) { (f(member.first, member.second), ...); }, kAppInfoArrays);
}

// The members besides the arrays, which clear keeps.
void copy_app_info_values(TraceAppInfo& to, const TraceAppInfo& from) {
    to.aid_write_address = from.aid_write_address;
    to.tid_write_address = from.tid_write_address;
    to.trace_taskcontext_instrumentation = from.trace_taskcontext_instrumentation;
    to.first_kernel_address = from.first_kernel_address;
}

}  // namespace

void TraceAppInfo::clear() {
    // Only the arrays and their counts are reset. The addresses and flags kept by
    // copy_app_info_values stay.
    each_app_info_array([&](auto array, auto count) { free_array(this->*array, this->*count); });
    forgetTaskIndex();
}

void TraceAppInfo::copy(const TraceAppInfo& other) {
    if (this == &other) return;
    clear();
    copy_app_info_values(*this, other);
    // Each element is copied by its own operator=, so owned texts are duplicated. The index was
    // dropped by clear and is rebuilt on first lookup.
    each_app_info_array(
        [&](auto array, auto count) { copy_array(this->*array, this->*count, other.*array, other.*count); });
}

void TraceAppInfo::take(TraceAppInfo& other) {
    if (this == &other) return;
    // Clearing first leaves this with null arrays and zero counts, which the swaps hand to other.
    // Other ends empty, with no index.
    clear();
    copy_app_info_values(*this, other);
    each_app_info_array([&](auto array, auto count) {
        std::swap(this->*array, other.*array);
        std::swap(this->*count, other.*count);
    });
    // The index of the tasks goes with their array: it knows the room
    // behind them.
    std::swap(task_index, other.task_index);
}

bool TraceAppInfo::isSupervisor(const TraceAddressSpaceInfo* as) {
    // Non-virtual spaces and the kernel ID both count as supervisor.
    return as != nullptr && (!as->is_virtual || as->_aid_tcs_id == TSP_AID_Kernel);
}

TraceAddressSpaceInfo* TraceAppInfo::findAddressSpace(u64 aid) const {
    for (i32 i = 0; i < num_address_spaces; i++) {
        TraceAddressSpaceInfo& as = as_info[i];
        if (as.aid() == aid) return &as;
        // For the kernel's number, any non-virtual space also matches. The first hit in array
        // order wins, so an earlier non-virtual space beats a later exact match.
        if (aid == TSP_AID_Kernel.number && !as.is_virtual) return &as;
    }
    return nullptr;
}

TraceAddressSpaceInfo* TraceAppInfo::findSupervisor() const {
    for (i32 i = 0; i < num_address_spaces; i++)
        if (isSupervisor(&as_info[i])) return &as_info[i];
    // Warns only when no space at all qualifies.
    gen_warning("Cannot find supervisor in Trace App Info!");
    return nullptr;
}

bool TraceAppInfo::isSupervisorAid(u64 aid) const {
    for (i32 i = 0; i < num_address_spaces; i++)
        if (as_info[i].aid() == aid) return isSupervisor(&as_info[i]);
    return false;
}

TraceTaskInfo* TraceAppInfo::findTask(const TCS_ID& tid) const {
    TaskIndex& x = indexedTasks();
    // A hash lookup instead of a scan. It returns the first task with that ID.
    const auto it = x.first.find(TaskIndex::keyOf(tid));
    if (it == x.first.end()) return nullptr;
    TraceTaskInfo* task = &task_info[it->second];
    if (task->_tid_tcs_id == tid) return task;
    // The task's ID was changed in place since it was indexed: the index
    // is made again.
    x.array = nullptr;
    return findTask(tid);
}

TraceAddressSpaceInfo* TraceAppInfo::findAddressSpaceOfTask(const TCS_ID& tid) const {
    const TraceTaskInfo* t = findTask(tid);
    return t != nullptr ? findAddressSpace(t->_aid_tcs_id.number) : nullptr;
}

bool TraceAppInfo::getTaskAid(const TCS_ID& tid, u64* aid) const {
    const TraceTaskInfo* t = findTask(tid);
    if (t == nullptr) return false;
    *aid = t->_aid_tcs_id.number;
    return true;
}

bool TraceAppInfo::getTaskAidByPid(const TCS_ID& tid, u64* aid) const {
    // Matches by pid alone, in array order. What is stored is also reduced to a pid, not the full
    // aid number.
    const u32 pid = tcs_number_to_pid(tid.number);
    for (i32 i = 0; i < num_tasks; i++) {
        if (task_info[i].pid() == pid) {
            *aid = tcs_number_to_pid(task_info[i]._aid_tcs_id.number);
            return true;
        }
    }
    return false;
}

TraceTaskInfo* TraceAppInfo::findTaskByAid(u64 aid) const {
    for (i32 i = 0; i < num_tasks; i++)
        if (task_info[i]._aid_tcs_id.number == aid) return &task_info[i];
    return nullptr;
}

u32 TraceAppInfo::findTaskPidByMask(u32 value, u32 mask) const {
    u32 found = 0xFFFFFFFFu;
    int matches = 0;
    for (i32 i = 0; i < num_tasks; i++) {
        const u32 pid = task_info[i].pid();
        // Any second match gives 0xFFFFFFFF, as does no match. Example: pids 0x101 and 0x202 with
        // value 0x100 and mask 0xF00 give 0x101; with mask 0 both match, giving 0xFFFFFFFF.
        if ((pid & mask) == (value & mask)) {
            if (++matches > 1) return 0xFFFFFFFFu;
            found = pid;
        }
    }
    return found;
}

bool TraceAppInfo::findAidByHwPid(u32 hwPid, TCS_ID* id) const {
    for (i32 i = 0; i < num_address_spaces; i++) {
        if (as_info[i].hw_pid == hwPid) {
            *id = as_info[i]._aid_tcs_id;
            return true;
        }
    }
    return false;
}

bool TraceAppInfo::getRegister(i32 regnum, u32* value) const {
    for (i32 i = 0; i < num_registers; i++) {
        if (registers[i].regnum == regnum) {
            *value = registers[i].value;
            return true;
        }
    }
    return false;
}

bool TraceAppInfo::isHiddenAddress(u64 aid, u64 address) const {
    for (i32 i = 0; i < num_address_spaces; i++)
        if (as_info[i].aid() == aid && as_info[i].isHidden(address)) return true;
    return false;
}

bool TraceAppInfo::isSameContext(u64 aid1, const TCS_ID& tid1, u64 aid2, const TCS_ID& tid2) const {
    // An aid of 0xFFFFFFFF, or having no address spaces, never matches.
    if (aid1 == 0xFFFFFFFFu || aid2 == 0xFFFFFFFFu || num_address_spaces == 0) return false;
    if (aid1 != aid2) {
        if (aid1 != 0 && aid2 != 0) return false;
        // Example: aid1 0 and aid2 7 pass on to the task test only when the supervisor's aid is 7.
        const u64 other = aid1 != 0 ? aid1 : aid2;  // 0 stands for the kernel
        const TraceAddressSpaceInfo* sup = findSupervisor();
        if (sup == nullptr || sup->aid() != other) return false;
    }
    // An unknown task on either side matches any task.
    if (tid1 == TSP_TID_Unknown || tid2 == TSP_TID_Unknown) return true;
    return tid1 == tid2;
}

bool TraceAppInfo::virtualToPhysical(u64 address, const TCS_ID& aid, u64* physical) const {
    for (i32 i = 0; i < num_map_items; i++) {
        const TracePvMapItem& m = pv_map[i];
        if (m._aid_tcs_id != aid) continue;
        // The subtraction keeps the test in range at the top of the address space. Since
        // region_size is a u32, the offset that passes fits the u32 below.
        if (address < m.virt_start || address - m.virt_start >= m.region_size) continue;
        // Forward example: virt_start 0x1000, phys_start 0x8000, address 0x1234 gives 0x8234.
        if (!m.is_reverse) {
            *physical = address - m.virt_start + m.phys_start;
            return true;
        }
        // Reversed pages: virtual page p holds the physical page counted p
        // from the top of the region.  A page size of 0 has no translation.
        if (m.page_size == 0) return false;
        const u32 offset = u32(address - m.virt_start);
        const u32 page = offset / m.page_size;
        const u32 within = offset & (m.page_size - 1);
        *physical = m.phys_start + u32(m.region_size - m.page_size * (page + 1)) + within;
        return true;
    }
    return false;
}

void TraceAppInfo::addTask(const TraceTaskInfo& task) {
    TaskIndex& x = indexedTasks();
    GEN_ASSERT(num_tasks < 0x7FFFFFFF, "too many tasks");
    // Room, not count, decides growth. Room is known only for arrays that addTask made or
    // indexedTasks reset.
    if (num_tasks == x.room) {
        // task may live in this very array: copy it before the array moves.
        const TraceTaskInfo copyOfTask(task);
        // Grows by half, with at least 8 slots: room runs 8, 12, 18, 27, ….
        const i64 room = std::min<i64>(std::max<i64>(8, i64(num_tasks) + num_tasks / 2), 0x7FFFFFFF);
        TraceTaskInfo* grown = new TraceTaskInfo[size_t(room)];
        for (i32 i = 0; i < num_tasks; i++) {
            // Move: the name changes hands instead of being copied.
            grown[i]._aid_tcs_id = task_info[i]._aid_tcs_id;
            grown[i]._tid_tcs_id = task_info[i]._tid_tcs_id;
            grown[i].lifeCycle = task_info[i].lifeCycle;
            grown[i].deadInLifeCycle = task_info[i].deadInLifeCycle;
            std::swap(grown[i].name, task_info[i].name);
        }
        grown[num_tasks] = copyOfTask;
        delete[] task_info;
        task_info = grown;
        x.array = grown;
        x.room = i32(room);
    } else {
        task_info[num_tasks] = task;
    }
    // The index is extended here instead of rebuilt. try_emplace keeps an earlier task with the
    // same ID.
    x.first.try_emplace(TaskIndex::keyOf(task_info[num_tasks]._tid_tcs_id), num_tasks);
    num_tasks++;
    x.indexed = num_tasks;
}

// A single address space with no tasks counts as having no task information.
bool TraceAppInfo::hasTaskInfo() const { return num_address_spaces > 1 || num_tasks > 0; }

bool TraceAppInfo::sameTasks(const TraceAppInfo& other) const {
    if (num_tasks != other.num_tasks) return false;
    // Tasks are compared pairwise in order, so the same tasks in another order differ.
    for (i32 i = 0; i < num_tasks; i++)
        if (task_info[i] != other.task_info[i]) return false;
    return true;
}

TraceAddressSpaceInfo* TraceAppInfo::counterpart(const TraceAddressSpaceInfo* as, const TraceAppInfo& other) {
    // as must not be null. A supervisor is paired with the other's supervisor even when their IDs
    // differ; any other space is paired by its aid.
    if (isSupervisor(as)) return other.num_address_spaces > 0 ? other.findSupervisor() : nullptr;
    return other.findAddressSpace(as->aid());
}

JsValue* TraceAppInfo::toJSON() const { return json_serialize(&kAppInfoTable, this); }

void TraceAppInfo::writeJSON(JsOut& out) const { json_write_record(out, &kAppInfoTable, this); }

namespace {

// A memory range whose members have their types (json_check_record passed)
// must also fit the address space: the end of one that reaches past 2^64
// wraps to a low address, and code read for its top would run on to stand
// for addresses from 0.
bool checkRangeSpan(const JsValue* obj, const std::string& place, std::string* error) {
    // Only addr and size are read; the other members keep their defaults and play no part in the
    // span test.
    TraceMemRange range;
    JsValue_ObjGetUint64(obj, "addr", &range.addr);
    JsValue_ObjGetUint64(obj, "size", &range.size);
    return range.checkSpan(place, error);
}

// The place of memory range j of address space i in the application
// information at where, for messages.
std::string memRangePlace(const char* where, u64 i, u64 j) {
    const std::string prefix = where != nullptr && *where ? std::string(where) + ": " : std::string();
    // Example: where "cfg", i 2, j 0 give cfg: "as_info"[2]: "mem_range_info"[0]. A null or empty
    // where gives no prefix.
    return prefix + "\"as_info\"[" + std::to_string(i) + "]: \"mem_range_info\"[" + std::to_string(j) + "]";
}

}  // namespace

bool TraceAppInfo::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    // The type check runs first, and the loops below rely on it having passed for "as_info" and
    // "mem_range_info".
    if (!json_check_record(obj, &kAppInfoTable, where, error)) return false;
    JsValue* spaces = nullptr;
    if (!JsValue_ObjGet(obj, "as_info", &spaces)) return true;
    for (u32 i = 0; i < spaces->count; i++) {
        JsValue* ranges = nullptr;
        if (!JsValue_ObjGet(spaces->value.elements[i], "mem_range_info", &ranges)) continue;
        // Stops at the first range that passes 2^64; its place goes into error.
        for (u32 j = 0; j < ranges->count; j++)
            if (!checkRangeSpan(ranges->value.elements[j], memRangePlace(where, i, j), error)) return false;
    }
    return true;
}

// Does the same span test as checkJSON, applied to the model already in memory.
bool TraceAppInfo::checkSpans(const char* where, std::string* error) const {
    for (i32 i = 0; i < num_address_spaces; i++) {
        const TraceAddressSpaceInfo& as = as_info[i];
        for (i32 j = 0; j < as.num_mem_ranges; j++)
            if (!as.mem_range_info[j].checkSpan(memRangePlace(where, u64(i), u64(j)), error)) return false;
    }
    return true;
}

bool TraceTaskInfo::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    return json_check_record(obj, &kTaskTable, where, error);
}

bool TraceMemRange::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    if (!json_check_record(obj, &kMemRangeTable, where, error)) return false;
    // Without a where, messages name the place "memory range".
    return checkRangeSpan(obj, where != nullptr ? where : "memory range", error);
}

bool TraceAppInfo::fromJSON(const JsValue* obj) {
    clear();
    const bool ok = json_deserialize(obj, &kAppInfoTable, this);
    // Each address space read gets a capacity matching its count, as in
    // TraceAddressSpaceInfo::fromJSON.
    for (i32 i = 0; i < num_address_spaces; i++) fix_capacity(as_info[i]);
    return ok;
}
