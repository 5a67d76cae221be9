// WDTraceHelper: task switches of WD firmware that writes its task id as
// the context ID.
//
// Interrupts run under task ids of their own ("IRQ ContextID", "FIQ
// ContextID"); the kernel and other exceptions run as the system. Special
// tasks of the core trace file live in other ELF files and are recognised by
// their context IDs and start addresses; when the trace enters code whose
// ELF is not loaded, the helper marks the switch and suppresses the output
// that cannot be decoded. It also keeps the Thumb IT-block state of each
// task across exceptions. What it knows comes from WDTraceConfig.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "host/ostrace/os_trace_helper.h"
#include "host/decode/time_map.h"

class WDTraceConfig;
struct WDSpecialTask;
struct TraceTaskInfo;

class WDTraceHelper : public OSTraceHelper {
public:
    explicit WDTraceHelper(TracePlugin* plugin);
    ~WDTraceHelper() override;

    bool init() override;
    void decodeStarted(const DecodeInfo* info) override;
    void addressSync(u64 address, u64 timestamp) override;
    void instructionExecuted(const TS_Packet* inst) override;
    void contextIdChanged(u64 id, u64 timestamp) override;
    void traceGap() override;
    void errorEvent(int event) override;
    void exceptionEntered(int event) override;
    bool exceptionReturned() override;
    void resetItState() override;
    bool saveItState(u8 count, const u8* conditions, u64 address) override;
    bool restoreItState(u8* count, u8* conditions, u64 address, bool* restored) override;
    u64 getExceptionVectorRange(u64* end) override;

    u64 mainFirmwareAid = 0;
    u64 currentTid = ~0ULL;
    u64 currentContextId = ~0ULL;
    u64 contextSwitchStart = 0;
    u64 contextSwitchEnd = 0;
    TimeMap irqHandlerRanges;
    TimeMap fiqHandlerRanges;
    std::vector<u64> tidStack;
    u8 returnPending = 0;
    u8 taskResyncPending = 0;
    u8 startPending = 0;
    std::map<u64, ITBlockState> itStates;
    std::set<u64> warnedAids;

private:
    WDTraceConfig& config();
    TraceTaskInfo* ensureTask(u64 t, u64 aid, const char* name);
    void processContextId(u64 id, u64 timestamp);
    void enterSpecialTask(WDSpecialTask* task, u64 timestamp);
    // Execution in an ELF that is not loaded: that of `special`, or the main
    // firmware's when special is null.
    void enterUnloadedElf(u64 t, u64 aid, u64 timestamp, const WDSpecialTask* special);
    bool inContextSwitch(u64 a) const { return a >= contextSwitchStart && a < contextSwitchEnd; }
    void warnUnresolved(const char* symbol);
};
