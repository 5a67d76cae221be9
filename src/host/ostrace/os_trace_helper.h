// OSTraceHelper: the operating-system trace helper of a plug-in.
//
// A hardware trace carries no task switches of its own. A helper watches what
// the decoder reconstructs (executed instructions, context-ID changes,
// exception and error events, trace gaps, address synchronisation) and turns
// it into task changes: it appends PID packets through the plug-in's
// emitters. Each subclass knows one kind of traced operating system.
//
// A plug-in owns at most one helper (TracePlugin::os_helper); every call site
// skips the call while the pointer is null. All calls come from the one
// thread that runs the plug-in.
#pragma once

#include "base/gen_types.h"

class TracePlugin;
struct DecodeInfo;
struct TS_Packet;

// Task ids with a meaning of their own.
constexpr u64 OSTH_TID_UNKNOWN = 0xFFFFFFFFULL;  // task not known
constexpr u64 OSTH_TID_SYSTEM = 0xFFFFFFFEULL;   // kernel, scheduler or exception handling

// Thumb IT-block state kept across an exception: the number of conditional
// instructions left, their condition codes (the first `count` are valid) and
// the return address the state belongs to. The decoder uses the same record
// for its own IT stack.
struct ITBlockState {
    u8 count;
    u8 conditions[7];
    u64 address;
    ITBlockState() : count(0), conditions{}, address(0) {}
};

class OSTraceHelper {
public:
    // Sets `active` and `plugin`; `kernelEntryAddress` 0, latch clear.
    explicit OSTraceHelper(TracePlugin* plugin);
    OSTraceHelper(const OSTraceHelper&) = delete;
    OSTraceHelper& operator=(const OSTraceHelper&) = delete;

    // Virtual operations in slot order.
    virtual ~OSTraceHelper();
    // After every application-information update; false makes the plug-in
    // delete the helper.
    virtual bool init();
    // Before the first chunk of a new trace. Base: PID change to the start
    // task when the target started halted, else to the unknown task.
    virtual void decodeStarted(const DecodeInfo* info);
    // An address packet while address and timestamp sync are established.
    virtual void addressSync(u64 address, u64 timestamp);
    // Every executed instruction, before its Inst packet is appended.
    // Base: clears the exception-return latch; at kernelEntryAddress a PID
    // change to the system task.
    virtual void instructionExecuted(const TS_Packet* inst);
    // A context packet: the context ID (or the decoder's task id) and the
    // packet's timestamp (0 when timestamps are not synchronised).
    virtual void contextIdChanged(u64 id, u64 timestamp);
    // After a "Trace Disabled" or "FIFO Overflow" event. Base: PID change to
    // the unknown task.
    virtual void traceGap();
    // After an error event that is not an exception.
    virtual void errorEvent(int event);
    // Before an exception event; false suppresses its Event packet.
    virtual bool beforeException();
    // After an exception event. Base: PID change to the system task.
    virtual void exceptionEntered(int event);
    // An exception return (event 65, or the instruction's classification).
    // Base: the latch test: true once per executed instruction.
    virtual bool exceptionReturned();
    virtual void resetItState();
    // True: the helper keeps the state and the decoder resets its own.
    virtual bool saveItState(u8 count, const u8* conditions, u64 address);
    // True: the helper answered through `restored` (and count/conditions
    // when restored); false: the decoder pops its own stack.
    virtual bool restoreItState(u8* count, u8* conditions, u64 address, bool* restored);
    virtual u64 pendingContextId();
    // The exception-vector range [start, end) the decoder may infer
    // exception entries from; start is the result, end written when asked.
    virtual u64 getExceptionVectorRange(u64* end);

    // The decoder, before it reads code at `address` (each instruction it
    // fetches, and the start of a walk it replays from its cache): a helper
    // that knows from the address which AddressSpace holds the code there
    // makes it the plug-in's current one. Only an address outside the window
    // of the last choice costs a call.
    void selectCodeAddressSpace(u64 address) {
        if (address - codeWindowStart >= codeWindowLength) chooseCodeAddressSpace(address);
    }
    // Called when the plug-in's current AddressSpace changes: the last
    // choice no longer holds anywhere.
    void forgetCodeWindow() { codeWindowLength = 0; }

    // Data members, in order.
    u8 active;
    TracePlugin* plugin;
    u64 kernelEntryAddress;
    u8 exceptionReturnSeen;
    // The addresses [start, start + length) for which the last choice of
    // selectCodeAddressSpace holds.
    u64 codeWindowStart = 0;
    u64 codeWindowLength = ~0ULL;

protected:
    // Chooses the AddressSpace of the code at the address and sets the
    // window. Base: no choice, for every address.
    virtual void chooseCodeAddressSpace(u64 address);
    // addPidPacket(tid, AddressSpace 0, switch AddressSpace, not forced).
    void pidChange(u64 tid);
    // The base exception-return latch test.
    bool latchExceptionReturn();
};
