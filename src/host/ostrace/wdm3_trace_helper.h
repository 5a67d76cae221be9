// WDM3TraceHelper: task switches of WD firmware built from several ELF files
// and running without per-task context IDs.
//
// The running task is found from the executed address: each special task of
// the core trace file owns the memory ranges of its ELF's AddressSpace. A
// context ID, when the target writes one, is a bit mask of dynamic tasks:
// bit i set means task i + 32 exists and its ranges count.
//
// The address also says where the code lies: inside a special task's range
// in the task's AddressSpace, outside every range in the main firmware's.
// The helper selects it before every code read, however the program counter
// got there (an address packet, a direct branch, a return, running on past
// the end of a range), and marks the instructions the same way: a task's
// with a change to the task, the main firmware's after a task's with a
// change to the unknown task in the main firmware's AddressSpace (which of
// its tasks runs is not traced).
#pragma once

#include "base/gen_types.h"
#include "host/ostrace/os_trace_helper.h"
#include "util/ut_string.h"

struct TracePluginInitData;
struct TraceTaskInfo;

struct WDM3SpecialTask {
    char* name = nullptr;         // owned: the section's name
    u64 contextId = 1;            // "ContextID", 1 when missing or 0
    u64 aid = 0;                  // AddressSpace of the task's ELF (helper's init)
    u64 rawContextId = 0;         // "ContextID" as read
    u8 elfLoaded = 0;             // that AddressSpace has a program file
    char* elfBasename = nullptr;  // owned: "ELF basename"

    WDM3SpecialTask() = default;
    WDM3SpecialTask(const WDM3SpecialTask&) = delete;
    WDM3SpecialTask& operator=(const WDM3SpecialTask&) = delete;
    ~WDM3SpecialTask();
};

class WDM3TraceConfig {
public:
    WDM3TraceConfig() = default;
    WDM3TraceConfig(const WDM3TraceConfig&) = delete;
    WDM3TraceConfig& operator=(const WDM3TraceConfig&) = delete;
    ~WDM3TraceConfig() { clearSpecialTasks(); }

    static WDM3TraceConfig& get();
    static bool applies(const TracePluginInitData* init);
    static void load(TracePlugin* plugin);
    bool from_cfg_file(TracePlugin* plugin);
    void clearSpecialTasks();

    u8 loaded = 0;
    UTString mainFirmwareElf;
    i32 specialTaskCount = 0;
    WDM3SpecialTask* specialTasks = nullptr;  // owned array
};

// One address range of a special task, compared in 32 bits.
struct WDM3TaskRange {
    u32 start;
    u32 length;
    u32 tid;
    WDM3SpecialTask* task;
};

class WDM3TraceHelper : public OSTraceHelper {
public:
    explicit WDM3TraceHelper(TracePlugin* plugin);
    ~WDM3TraceHelper() override;

    bool init() override;
    void decodeStarted(const DecodeInfo* info) override;
    void addressSync(u64 address, u64 timestamp) override;
    void instructionExecuted(const TS_Packet* inst) override;
    void contextIdChanged(u64 mask, u64 timestamp) override;
    void exceptionEntered(int event) override;

    // The range holding the address's low 32 bits, or null.
    WDM3TaskRange* findRange(u64 address);
    void rebuildRanges();

    u64 mainFirmwareAid = 0;
    u64 contextMask = 0;
    WDM3TaskRange* ranges = nullptr;  // owned, sorted by start
    i32 rangeCount = 0;
    WDM3TaskRange* lastRange = nullptr;  // the last answer (null: none holds)
    // Low 32 bits of the addresses [start, start + length) that have the
    // last answer; empty after a rebuild.
    u64 windowStart = 0;
    u64 windowLength = 0;
    // The special task (its context ID) the instructions were last marked
    // with, or OSTH_TID_UNKNOWN when the marking is not a special task's.
    u64 markedTask = OSTH_TID_UNKNOWN;

protected:
    void chooseCodeAddressSpace(u64 address) override;

private:
    TraceTaskInfo* ensureTask(u64 t, u64 aid, const char* name);
    // findRange without its report of the ranges.
    WDM3TaskRange* locate(u64 address);
};
