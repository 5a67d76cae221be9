// PexaTraceHelper: task switches of the small Pexa real-time kernel.
//
// The kernel executes one marker function per task index
// ("px_kernel_task_trace_index_%.2x") when it switches to that task; the
// task ids of the indices come from the OS-awareness command
// "get_task_table". The scheduler entry marks entry into the system and the
// task-return code the way back to a task.
#pragma once

#include <vector>

#include "host/ostrace/os_trace_helper.h"

class PexaTraceHelper : public OSTraceHelper {
public:
    struct TaskEntry {
        u64 tid;
        u64 marker;
    };

    explicit PexaTraceHelper(TracePlugin* plugin);
    ~PexaTraceHelper() override;

    // Registers "get_task_table" and the marker, return and scheduler symbols.
    static void addSymbolsToLookup(TracePlugin* plugin);
    // The kernel has marker functions: index 0 resolved.
    static bool kernelHasTaskTrace(TracePlugin* plugin);

    bool init() override;
    void decodeStarted(const DecodeInfo* info) override;
    void instructionExecuted(const TS_Packet* inst) override;
    void traceGap() override;
    bool beforeException() override;
    void exceptionEntered(int event) override;
    bool exceptionReturned() override;

    i32 taskCount = 0;
    TaskEntry* taskTable = nullptr;  // owned, taskCount entries
    u64 lowestMarker = ~0ULL;
    u64 highestMarker = 0;
    std::vector<u64> tidStack;
    u64 taskReturnAddress = 0;
    u64 taskSwitchAddress = 0;
    u8 delayTid = 0;
    u8 returnPending = 0;
    u8 inReturnEvent = 0;

private:
    void completeTaskReturn();
};
