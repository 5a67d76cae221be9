// KorvantisTraceHelper: kernel entries and returns of the Korvantis real-time
// operating system with address spaces.
//
// The decoder turns context IDs into task changes itself; this helper adds
// what they cannot show: entry into the kernel (exceptions and the kernel's
// entry code) and the return to a task that runs in the kernel's
// AddressSpace. The kernel's entry and return addresses come from a table in
// the kernel ELF (".traceinfo", or ".simdata" for architecture code 3).
#pragma once

#include <vector>

#include "host/ostrace/os_trace_helper.h"

class KorvantisTraceHelper : public OSTraceHelper {
public:
    explicit KorvantisTraceHelper(TracePlugin* plugin);
    ~KorvantisTraceHelper() override;

    bool init() override;
    void decodeStarted(const DecodeInfo* info) override;
    void instructionExecuted(const TS_Packet* inst) override;
    void contextIdChanged(u64 id, u64 timestamp) override;
    void traceGap() override;
    void exceptionEntered(int event) override;
    bool exceptionReturned() override;
    u64 pendingContextId() override { return pendingTid; }

    std::vector<u64> entryAddresses;
    std::vector<u64> returnAddresses;
    u64 pendingTid = 0;
    u8 returnPending = 0;
    u8 contextSeen = 0;
    u8 interruptedKernelTask = 0;
    u64 interruptedTid = 0;
    i32 nesting = 0;

private:
    bool kernelTask(u64 tid) const;
    bool isEntry(u64 a) const;
    bool isReturn(u64 a) const;
    void markPrevPid();
};
