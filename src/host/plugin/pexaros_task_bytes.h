// TracePluginPexaros: a decoder layer for the Pexaros kernel, which signals
// the id of the task it switches to byte by byte: for every byte value there
// is a marker function ("px_kernel_task_trace_byte_%02x"), and the kernel
// executes the markers of the id's bytes one after the other. The layer
// collects up to four bytes, finds the task whose id matches them and makes
// the task change; it keeps the task ids to resume after exceptions and
// saves its state in the decoder's cookie.
//
// Abstract: the deriving decoder supplies the architecture operations and
// calls the operations below from its own decoding.
#pragma once

#include <vector>

#include "host/plugin/trace_plugin.h"

class TracePluginPexaros : public virtual TracePlugin {
public:
    // The TracePlugin part is built from these arguments unless a deriving
    // class builds it first (it is a virtual base).
    TracePluginPexaros(TracePluginInterface* owner, const TracePluginInitData* init);
    ~TracePluginPexaros() override;

    // Re-reads the marker addresses; replaces the base operation.
    void appInfoUpdated() override;

    // A marker byte executed at the address: true when it is one.
    bool byteExecuted(u64 address);
    // Makes the task change of the collected bytes; true when a PID packet
    // was added.
    bool commitTid();
    void resetTids();
    void traceStarted();
    void exceptionEntered();
    void exceptionReturned();
    // Cookie state (a new object) and its restore.
    JsValue* saveTidState();
    bool restoreTidState(const JsValue* state);

    u64 byteAddress[256];
    u64 byteEnd[256];
    u8 bytesFound = 0;
    std::vector<u64> tidExceptionStack;
    u32 nextTid = 0;
    u32 tidCount = 0;
};
