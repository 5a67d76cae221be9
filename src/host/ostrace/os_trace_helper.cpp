// The base behaviour of the operating-system trace helper.
#include "host/ostrace/os_trace_helper.h"

#include "host/decode/decode_records.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

OSTraceHelper::OSTraceHelper(TracePlugin* owner)
    : active(1), plugin(owner), kernelEntryAddress(0), exceptionReturnSeen(0) {}

OSTraceHelper::~OSTraceHelper() = default;

// Always asks for an AddressSpace switch to AddressSpace 0, unforced, whatever the task.
void OSTraceHelper::pidChange(u64 tid) { plugin->addPidPacket(tid, 0, true, false); }

bool OSTraceHelper::latchExceptionReturn() {
    // The first call after instructionExecuted clears the latch returns true; later calls return
    // false until the next instruction.
    if (exceptionReturnSeen) return false;
    exceptionReturnSeen = 1;
    return true;
}

bool OSTraceHelper::init() { return true; }

void OSTraceHelper::decodeStarted(const DecodeInfo* info) {
    u64 tid = OSTH_TID_UNKNOWN;
    // The start task is used only when the target started halted; a null info gives the unknown
    // task.
    if (info != nullptr && info->target_state.start_halted) tid = info->target_state.start_tid.getNumber();
    pidChange(tid);
}

void OSTraceHelper::addressSync(u64, u64) {}

void OSTraceHelper::instructionExecuted(const TS_Packet* inst) {
    exceptionReturnSeen = 0;
    // 0 means no entry address was set: an instruction at 0 is no kernel entry.
    if (inst != nullptr && kernelEntryAddress != 0 && inst->address == kernelEntryAddress)
        pidChange(OSTH_TID_SYSTEM);
}

void OSTraceHelper::contextIdChanged(u64, u64) {}

// A gap loses the task, so the base switches to the unknown task.
void OSTraceHelper::traceGap() { pidChange(OSTH_TID_UNKNOWN); }

void OSTraceHelper::errorEvent(int) {}

bool OSTraceHelper::beforeException() { return true; }

void OSTraceHelper::exceptionEntered(int) { pidChange(OSTH_TID_SYSTEM); }

bool OSTraceHelper::exceptionReturned() { return latchExceptionReturn(); }

void OSTraceHelper::resetItState() {}

bool OSTraceHelper::saveItState(u8, const u8*, u64) { return false; }

bool OSTraceHelper::restoreItState(u8*, u8*, u64, bool*) { return false; }

u64 OSTraceHelper::pendingContextId() { return OSTH_TID_UNKNOWN; }

void OSTraceHelper::chooseCodeAddressSpace(u64) {
    // A window from 0 of length all ones makes address - 0 >= length false for every address but
    // all ones, so selectCodeAddressSpace stops calling.
    codeWindowStart = 0;
    codeWindowLength = ~0ULL;
}

u64 OSTraceHelper::getExceptionVectorRange(u64* end) {
    // The empty range: start 0 and end 0.
    if (end != nullptr) *end = 0;
    return 0;
}
