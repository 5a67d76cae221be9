// IntelTraceHelper: task switches of firmware described by an Intel task
// trace file beside the program ELF.
//
// The firmware writes the running task's id as context ID; the change
// becomes visible at the next interrupt return (the default) or, with
// switching on interrupt return off, when the scheduler function's last
// instruction executes. Task names come from the file's "Tasks" table.
#pragma once

#include <map>
#include <string>

#include "host/ostrace/os_trace_helper.h"

class IntelTraceConfig {
public:
    IntelTraceConfig() = default;
    IntelTraceConfig(const IntelTraceConfig&) = delete;
    IntelTraceConfig& operator=(const IntelTraceConfig&) = delete;
    ~IntelTraceConfig() { clear(); }

    static IntelTraceConfig& get();
    static bool applies();
    static void load(TracePlugin* plugin);
    bool from_task_cfg_file(TracePlugin* plugin);
    // The name of a task id; an id the table does not list gets
    // "Task <decimal id>", which is added to the table.
    const char* taskName(u64 id);
    void clear();

    char* taskConfigPath = nullptr;    // owned
    u8 loaded = 0;
    char* schedulerFunction = nullptr;  // owned
    std::map<u64, std::string> tasks;
};

class IntelTraceHelper : public OSTraceHelper {
public:
    explicit IntelTraceHelper(TracePlugin* plugin);
    ~IntelTraceHelper() override;

    bool init() override;
    void decodeStarted(const DecodeInfo* info) override;
    void instructionExecuted(const TS_Packet* inst) override;
    void contextIdChanged(u64 id, u64 timestamp) override;
    void traceGap() override;
    void exceptionEntered(int event) override;
    bool exceptionReturned() override;
    u64 getExceptionVectorRange(u64* end) override;

    u64 schedulerLastInsn = ~0ULL;
    u64 currentContextId = ~0ULL;
    u8 switchOnRfi = 1;
    u8 switchPending = 0;
    u8 resyncPending = 0;
};
