// The target model: the decoder's picture of the traced target's software.
// Address spaces with their memory ranges and the host program files that
// hold their code, the operating system's tasks, physical-to-virtual
// mappings, exception addresses, OS-awareness command answers, register
// values and a few target addresses.
//
// The records are plain data with owned arrays and strings (allocated
// through the allocator hooks; arrays of records with new[]), so that the
// message layer, the JSON tables and the binary task info file can fill them
// field by field.  A copy is always deep.  Everything runs on the one
// decoding thread.
#pragma once

#include <string>

#include <cstdio>

#include "base/gen_addr.h"
#include "base/gen_types.h"
#include "host/decode/tcs_id.h"

class JsOut;
struct JsValue;
class TaskInfoSource;
class TracePathMap;
class UTStringList;

// ---------------------------------------------------------------------------
// Well-known identifiers.
// ---------------------------------------------------------------------------

// The kernel's address space (AID number 0).
inline constexpr TCS_ID TSP_AID_Kernel{0, TCS_ENTITY_ADDRESS_SPACE};
// An address space the model does not hold.
inline constexpr TCS_ID TSP_AID_Unknown{0xFFFFFFFFu, TCS_ENTITY_ADDRESS_SPACE};
// A task the model does not hold.
inline constexpr TCS_ID TSP_TID_Unknown{0xFFFFFFFFu, TCS_ENTITY_THREAD};
// The synthetic "System" task: kernel, scheduler or exception handling.
inline constexpr TCS_ID TSP_TID_System{0xFFFFFFFEu, TCS_ENTITY_THREAD};
// No task set yet.
inline constexpr TCS_ID TSP_TID_None{0xFFFFFFFDu, TCS_ENTITY_THREAD};

// Memory-range flag bits.
enum : u32 {
    TRACE_MEM_RANGE_FROM_FILE = 4,   // the bytes can be read from the program file
    TRACE_MEM_RANGE_RESOLVE = 32,    // the task info file's source resolves the file
    TRACE_MEM_RANGE_READ_ONLY = 64,  // the program cannot write the range's bytes
};

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------

// One physical-to-virtual mapping.
struct TracePvMapItem {
    u32 region_size = 0;
    u64 phys_start = 0;
    u64 virt_start = 0;
    u32 page_size = 0;  // used only by reverse mappings
    u8 is_reverse = 0;  // pages are mapped in reverse order
    TCS_ID _aid_tcs_id{0, TCS_ENTITY_ADDRESS_SPACE};
};

// One task of the traced operating system.
struct TraceTaskInfo {
    TCS_ID _aid_tcs_id{0, TCS_ENTITY_ADDRESS_SPACE};
    TCS_ID _tid_tcs_id{0, TCS_ENTITY_THREAD};
    char* name = nullptr;  // owned
    u32 lifeCycle = 0;
    u32 deadInLifeCycle = 0;

    TraceTaskInfo() = default;
    TraceTaskInfo(const TraceTaskInfo& other) { *this = other; }
    TraceTaskInfo& operator=(const TraceTaskInfo& other);
    ~TraceTaskInfo();

    // Stores the ids and lifeCycle; dead gives deadInLifeCycle 1 or 0.  An
    // empty or null name is replaced by "Task 0x<tid>" ("Unnamed Task" for
    // TSP_TID_Unknown).
    void set(const TCS_ID& aid, const TCS_ID& tid, u32 life, const char* taskName, bool dead);
    // The same from numbers: TCS_ID(aid, Address Space), TCS_ID(tid, Thread);
    // the generated name is "Unnamed Task" for tid 0xFFFFFFFF.
    void set(u64 aid, u64 tid, u32 life, const char* taskName, bool dead);

    bool operator==(const TraceTaskInfo& other) const;
    bool operator!=(const TraceTaskInfo& other) const { return !(*this == other); }

    void raiseLifeCycle(u32 n);
    void markDeadInLifeCycle(u32 n);

    u32 pid() const { return tcs_number_to_pid(_tid_tcs_id.number); }

    JsValue* toJSON() const;
    bool fromJSON(const JsValue* obj);
    // Whether obj is a task's JSON form (members of the right types and
    // ranges), for input from outside, before fromJSON; false with a text
    // naming the first problem, placed by where.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
};

// One memory range of an address space: [addr, addr + size).
struct TraceMemRange {
    u64 addr = 0;
    u64 size = 0;
    u32 flags = 0;
    u32 file_offset = 0;     // 32-bit form
    u64 file_offset_64 = 0;  // the form the opcode caches use
    char* host_exec_name = nullptr;  // owned

    TraceMemRange() = default;
    TraceMemRange(const TraceMemRange& other) { *this = other; }
    TraceMemRange& operator=(const TraceMemRange& other);
    ~TraceMemRange();

    bool holds(u64 address) const { return address >= addr && address - addr < size; }
    // Whether the range lies within the 64-bit address space: it may end at
    // 2^64 exactly; one whose addresses would wrap past it to 0 does not. A
    // range of size 0 holds no address and fits anywhere.
    bool fitsAddressSpace() const { return size == 0 || size - 1 <= ~addr; }
    // What is wrong with a range that does not fit, for messages:
    // "addr 0x... and size 0x... reach past the end of the 64-bit address
    // space".
    std::string spanProblem() const;
    // Whether the range fits the address space; false with "place: " and
    // its problem in *error. Every reader of ranges from outside checks them
    // so.
    bool checkSpan(const std::string& place, std::string* error) const;

    JsValue* toJSON() const;
    // Reads the JSON memory-range form (file_offset is not carried: it is 0
    // unless it was set before).
    bool fromJSON(const JsValue* obj);
    // Whether obj's members have the types and ranges of the fields and the
    // range fits the address space (before fromJSON, for input from
    // outside); false with a text naming the first that has not, placed by
    // where.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
};

struct TraceHiddenRange {
    u64 start = 0;
    u64 end = 0;
};

struct TraceEventAddr {
    u64 address = 0;
    u16 type = 0;
    u16 subtype = 0;
};

// Indices of reloc_info.
enum : int {
    TRACE_RELOC_TEXT = 0,
    TRACE_RELOC_DATA = 1,
    TRACE_RELOC_BSS = 2,
    TRACE_RELOC_RODATA = 3,
    TRACE_RELOC_EXTRA = 4,
    TRACE_RELOC_COUNT = 5,
};

// One address space.
struct TraceAddressSpaceInfo {
    TCS_ID _aid_tcs_id{0, TCS_ENTITY_ADDRESS_SPACE};
    u32 hw_pid = 0;
    char* name = nullptr;            // owned
    char* host_exec_name = nullptr;  // owned
    u8 is_virtual = 0;
    u32 flags = 0;
    i32 num_mem_ranges = 0;
    i32 mem_range_capacity = 0;
    TraceMemRange* mem_range_info = nullptr;  // new[] of mem_range_capacity
    i32 num_hidden_ranges = 0;
    TraceHiddenRange* hidden_ranges = nullptr;  // new[]
    i32 num_event_addrs = 0;
    TraceEventAddr* event_addrs = nullptr;  // new[]
    u8 has_reloc_info = 0;
    gadr reloc_info[TRACE_RELOC_COUNT];  // text, data, bss, rodata, extra

    TraceAddressSpaceInfo();
    TraceAddressSpaceInfo(const TraceAddressSpaceInfo& other);
    TraceAddressSpaceInfo& operator=(const TraceAddressSpaceInfo& other);
    ~TraceAddressSpaceInfo();

    // Releases names, ranges and arrays; counts become 0.
    void clear();

    u64 aid() const { return _aid_tcs_id.number; }

    // Appends copies of n ranges (no check for duplicates or overlaps).
    void addMemRanges(const TraceMemRange* ranges, i32 n);
    // The first range in array order holding the address, or null.
    TraceMemRange* findMemRange(u64 address) const;
    // The first range holding the address whose flags contain every bit of
    // mask, or null.
    TraceMemRange* findMemRangeWithFlags(u64 address, u32 mask) const;
    bool isHidden(u64 address) const;

    JsValue* toJSON() const;
    bool fromJSON(const JsValue* obj);
};

struct TraceExceptionInfo {
    u64 address = 0;
    i32 event = 0;
};

struct TraceOsaCommandInfo {
    char* command = nullptr;   // owned
    char* response = nullptr;  // owned

    TraceOsaCommandInfo() = default;
    TraceOsaCommandInfo(const TraceOsaCommandInfo& other) { *this = other; }
    TraceOsaCommandInfo& operator=(const TraceOsaCommandInfo& other);
    ~TraceOsaCommandInfo();
};

struct TraceRegisterValue {
    i32 regnum = 0;
    u32 value = 0;
};

// The whole model.
class TraceAppInfo {
public:
    u64 aid_write_address = 0;
    u64 tid_write_address = 0;
    i32 num_map_items = 0;
    TracePvMapItem* pv_map = nullptr;  // new[]
    i32 num_tasks = 0;
    // new[]; addTask leaves room behind the tasks, which only this model
    // knows of: other code replaces the array only after clear(), or with a
    // new array made before the old one is deleted.
    TraceTaskInfo* task_info = nullptr;
    i32 num_address_spaces = 0;
    TraceAddressSpaceInfo* as_info = nullptr;  // new[]
    i32 num_exceptions = 0;
    TraceExceptionInfo* exceptions = nullptr;  // new[]
    u8 trace_taskcontext_instrumentation = 0;
    i32 num_osa_commands = 0;
    TraceOsaCommandInfo* osa_commands = nullptr;  // new[]
    i32 num_registers = 0;
    TraceRegisterValue* registers = nullptr;  // new[]
    u64 first_kernel_address = 0;
    // Where each task ID first stands in task_info, and the room behind the
    // tasks (target_model.cpp), for findTask and addTask alone. Made on the
    // first lookup; it describes the array and count it was made for, and is
    // made again when it finds either changed by other code. The model's
    // operations that replace or shrink the array forget it. (A member like
    // the others, so that the record keeps its plain layout.)
    struct TaskIndex;
    mutable TaskIndex* task_index = nullptr;  // owned

    TraceAppInfo() = default;
    TraceAppInfo(const TraceAppInfo& other) { copy(other); }
    TraceAppInfo& operator=(const TraceAppInfo& other) {
        copy(other);
        return *this;
    }
    ~TraceAppInfo();

    // Releases every array and owned string; counts become 0.  The three
    // addresses and the instrumentation flag keep their values.
    void clear();
    // Deep copy of other after clear; copying onto itself does nothing.
    void copy(const TraceAppInfo& other);
    // What copy makes, taken over from other instead of copied: other is
    // left empty (as after clear).
    void take(TraceAppInfo& other);

    // --- lookups (none / false when absent) ---
    // The first address space with that AID number; for aid 0 (the kernel),
    // whichever comes first of that and the first non-virtual one.
    TraceAddressSpaceInfo* findAddressSpace(u64 aid) const;
    // The first supervisor address space (not virtual, or the kernel's ID).
    // With none, reports "Cannot find supervisor in Trace App Info!" (a
    // warning) and answers null.
    TraceAddressSpaceInfo* findSupervisor() const;
    bool isSupervisorAid(u64 aid) const;
    static bool isSupervisor(const TraceAddressSpaceInfo* as);
    // The first task of that ID, found through the index of task IDs.
    TraceTaskInfo* findTask(const TCS_ID& tid) const;
    TraceAddressSpaceInfo* findAddressSpaceOfTask(const TCS_ID& tid) const;
    bool getTaskAid(const TCS_ID& tid, u64* aid) const;
    bool getTaskAidByPid(const TCS_ID& tid, u64* aid) const;
    // The first task whose AID number equals aid (only exact matches, also
    // for the kernel's 0).
    TraceTaskInfo* findTaskByAid(u64 aid) const;
    u32 findTaskPidByMask(u32 value, u32 mask) const;
    bool findAidByHwPid(u32 hwPid, TCS_ID* id) const;
    bool getRegister(i32 regnum, u32* value) const;
    bool isHiddenAddress(u64 aid, u64 address) const;
    bool isSameContext(u64 aid1, const TCS_ID& tid1, u64 aid2, const TCS_ID& tid2) const;
    bool virtualToPhysical(u64 address, const TCS_ID& aid, u64* physical) const;

    // Appends a copy of the task. The array grows by half its length when it
    // is full, so that adding n tasks one by one costs time in proportion to
    // n, not n squared.
    void addTask(const TraceTaskInfo& task);
    // More than one address space, or at least one task.
    bool hasTaskInfo() const;
    bool sameTasks(const TraceAppInfo& other) const;

    // --- history operations (target_model_history.cpp) ---
    void removeKnown(const TraceAppInfo& other);
    bool updateFrom(const TraceAppInfo& other);
    void append(const TraceAppInfo& other);
    void removeProgramFiles(const UTStringList& names);
    // A new text naming the program files not found (caller frees), or null.
    char* relocateProgramFiles(const char* path, const TracePathMap* prefixMap);

    // --- JSON form ---
    JsValue* toJSON() const;
    // The same made into out (as text, its lists are written element by
    // element).
    void writeJSON(JsOut& out) const;
    // Clears the model, then reads it; false when an element could not be
    // read (what was read stays).
    bool fromJSON(const JsValue* obj);
    // As TraceMemRange::checkJSON, for the whole model.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
    // Whether every memory range of every address space fits the address
    // space (TraceMemRange::checkSpan); false with the first that does not,
    // named by its place under where as checkJSON names it.
    bool checkSpans(const char* where, std::string* error) const;

    // --- binary task info file (task_info_file.cpp) ---
    void writeTaskInfoFile(FILE* stream) const;
    bool readTaskInfoFile(TaskInfoSource* source, bool swap, u32 defaultRecordVersion);

    // The counterpart of one of this model's address spaces in other: other's
    // supervisor for a supervisor, else other's address space of the same
    // AID number.
    static TraceAddressSpaceInfo* counterpart(const TraceAddressSpaceInfo* as, const TraceAppInfo& other);

private:
    TaskIndex& indexedTasks() const;
    void forgetTaskIndex();
};
