// WDTraceConfig: what the two WD trace configuration files say.
//
// The task trace file (the program ELF's path with ".task_trace_config"
// appended) names the kernel entry, the context-switch function, the
// interrupt vectors, handlers and context IDs. The core trace file
// ("wd_core_%d.trace_config" beside the ELF, read only with multiple-ELF
// trace on) lists special tasks that live in other ELF files and names the
// main firmware ELF. One process-wide object, filled once per plug-in
// initialisation and read by the WD trace helper.
#pragma once

#include "base/gen_types.h"
#include "util/ut_list.h"
#include "util/ut_string.h"

class TracePlugin;
struct TracePluginInitData;

struct WDSpecialTask {
    char* name = nullptr;          // owned: the section's name
    u64 contextId = 1;             // "ContextID", 1 when missing or 0
    u64 aid = 0;                   // AddressSpace of the task's ELF (helper's init)
    u64 rawContextId = 0;          // "ContextID" as read
    u8 elfLoaded = 0;              // that AddressSpace has a program file (helper's init)
    u8 hasEntryContextId = 0;      // "ContextID on entry" is a number
    u64 entryContextId = 0;
    // "Start address" when a number, or its symbol's address once resolved.
    // All ones when the task has no usable start address.
    u64 startAddress = ~0ULL;
    char* startSymbol = nullptr;   // owned: "Start address" when a string
    char* elfBasename = nullptr;   // owned: "ELF basename"

    WDSpecialTask() = default;
    WDSpecialTask(const WDSpecialTask&) = delete;
    WDSpecialTask& operator=(const WDSpecialTask&) = delete;
    ~WDSpecialTask();
};

class WDTraceConfig {
public:
    WDTraceConfig() = default;
    WDTraceConfig(const WDTraceConfig&) = delete;
    WDTraceConfig& operator=(const WDTraceConfig&) = delete;
    ~WDTraceConfig() { clear(); }

    // The process-wide object.
    static WDTraceConfig& get();

    // WD task trace on for this core's CPU type.
    static bool applies(const TracePluginInitData* init);
    // Reads both files into the process-wide object and registers the
    // symbols the helper needs.
    static void load(TracePlugin* plugin);

    bool from_task_cfg_file(TracePlugin* plugin);
    bool from_core_cfg_file(const char* path);
    void clear();

    // The first special task whose contextId / rawContextId is id, or null.
    WDSpecialTask* specialByContextId(u64 id) const;
    WDSpecialTask* specialByRawContextId(u64 id) const;

    char* taskConfigPath = nullptr;  // owned; kept after a successful read
    u8 loaded = 0;
    u8 taskConfigLoaded = 0;
    u8 irqNestingEnabled = 0;
    UTString mainFirmwareElf;
    UTString taskToKernelSymbol;
    UTString contextSwitchSymbol;
    UTStringList irqHandlerFunctions;
    UTStringList fiqHandlerFunctions;
    u64 irqVectorAddress = 0;
    u64 fiqVectorAddress = 0;
    u64 irqContextId = 0;
    u64 fiqContextId = 0;
    i32 specialTaskCount = 0;
    WDSpecialTask* specialTasks = nullptr;  // owned array

private:
    void clearSpecialTasks();
};
