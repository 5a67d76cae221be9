// Task ids assembled from the Pexaros kernel's per-byte marker functions.
#include "host/plugin/pexaros_task_bytes.h"

#include <cstdio>
#include <cstring>

#include "formats/json/js_value.h"
#include "host/ostrace/os_trace_helper.h"

namespace {
// Event number of the message added when more than four marker bytes were collected.
constexpr int kEventError = 63;
}

// Asks for all 256 marker symbols only when init_data.os is 10; appInfoUpdated later reads their
// addresses.
TracePluginPexaros::TracePluginPexaros(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init) {
    std::memset(byteAddress, 0, sizeof byteAddress);
    std::memset(byteEnd, 0, sizeof byteEnd);
    if (init_data.os == 10) {
        char name[64];
        for (int v = 0; v < 256; v++) {
            std::snprintf(name, sizeof name, "px_kernel_task_trace_byte_%02x", v);
            addSymbolToLookup(name);
        }
    }
}

TracePluginPexaros::~TracePluginPexaros() = default;

// The byte-0 marker with address 0 and size 0 counts as missing and turns the feature off;
// has_tids reports the result.
void TracePluginPexaros::appInfoUpdated() {
    if (init_data.os != 10) return;
    bytesFound = 1;
    char name[64];
    for (int v = 0; v < 256; v++) {
        std::snprintf(name, sizeof name, "px_kernel_task_trace_byte_%02x", v);
        u64 size = 0;
        const u64 start = getSymbolAddr(name, &size);
        byteAddress[v] = start;
        byteEnd[v] = start + size;
        if (v == 0 && start == 0 && byteEnd[v] == 0) {
            bytesFound = 0;
            break;
        }
    }
    plugin_info.has_tids = bytesFound;
}

// Scans all 256 addresses. Each marker shifts its byte in at the top: markers 0x12 then 0x34 give
// 0x34120000.
bool TracePluginPexaros::byteExecuted(u64 address) {
    if (!bytesFound) return false;
    for (u32 v = 0; v < 256; v++) {
        if (byteAddress[v] == address) {
            nextTid = ((nextTid >> 8) & 0xFFFFFFu) | (v << 24);
            tidCount++;
            return true;
        }
    }
    return false;
}

// The bytes fill the top 8 × tidCount bits, so only those bits are matched; for two bytes the mask
// is 0xFFFF0000.
bool TracePluginPexaros::commitTid() {
    if (!bytesFound || tidCount == 0) return false;
    if (tidCount > 4) {
        addPidPacket(OSTH_TID_UNKNOWN, 0, true, false);
        addMessage(kEventError, "Unexpected number of px_kernel_task_trace executions: %d", static_cast<int>(tidCount));
        return true;
    }
    const u32 bits = 8 * tidCount;
    // Four bytes take the full mask directly, because shifting 1u by 32 is undefined.
    const u32 mask = tidCount == 4 ? 0xFFFFFFFFu : ((1u << bits) - 1) << (32 - bits);
    tidCount = 0;
    const u64 tid = app_info.findTaskPidByMask(nextTid, mask);
    // When the matched task is already current, this returns false; exceptionReturned then adds an
    // unknown-task packet itself.
    if (tid != curr_tid) {
        addPidPacket(tid, 0, true, false);
        addTextPackets("Adding PID found in branch table");
        return true;
    }
    return false;
}

void TracePluginPexaros::resetTids() {
    nextTid = 0;
    tidCount = 0;
    tidExceptionStack.clear();
}

// Each start drops the collected bytes and the saved tasks and begins in the unknown task.
void TracePluginPexaros::traceStarted() {
    if (!bytesFound) return;
    resetTids();
    addPidPacket(OSTH_TID_UNKNOWN, 0, true, false);
}

// Pushes the interrupted task so exceptionReturned can resume it, while the exception runs as
// System.
void TracePluginPexaros::exceptionEntered() {
    if (!bytesFound) return;
    tidExceptionStack.push_back(curr_tid);
    addPidPacket(OSTH_TID_SYSTEM, 0, true, false);
    addTextPackets("Adding System PID on entering exception");
}

void TracePluginPexaros::exceptionReturned() {
    if (!bytesFound) return;
    // Bytes collected during the exception mean a switch: the saved tasks are dropped and the
    // collected id decides. Otherwise the task pushed at entry resumes, or the unknown task when
    // none was pushed.
    if (tidCount != 0) {
        tidExceptionStack.clear();
        if (!commitTid()) addPidPacket(OSTH_TID_UNKNOWN, 0, true, false);
    } else {
        u64 tid = OSTH_TID_UNKNOWN;
        if (!tidExceptionStack.empty()) {
            tid = tidExceptionStack.back();
            tidExceptionStack.pop_back();
        }
        addPidPacket(tid, 0, true, false);
    }
    addTextPackets("Adding PID on returning from exception");
}

JsValue* TracePluginPexaros::saveTidState() {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddUint32(obj, "px_next_tid", nextTid);
    JsValue_ObjAddUint32(obj, "px_tid_count", tidCount);
    JsValue_ObjAddBool(obj, "px_task_trace_bytes_found", bytesFound);
    // Stack entries are written as their low 32 bits.
    const u32 n = static_cast<u32>(tidExceptionStack.size());
    JsValue_ObjAddUint32(obj, "px_tid_exception_stack_size", n);
    if (n != 0) {
        JsValue* arr = JsValue_NewArray();
        // From the top of the stack down; writing the array empties the stack.
        while (!tidExceptionStack.empty()) {
            const i32 v = static_cast<i32>(static_cast<u32>(tidExceptionStack.back()));
            tidExceptionStack.pop_back();
            JsValue_ArrAddInt32s(arr, &v, 1);
        }
        JsValue_ObjAdd(obj, "px_tid_exception_stack", arr);
    }
    return obj;
}

// The three scalar keys and the size are required; the array is needed only for a positive size.
// Reading it from the end back restores the top-first order that saveTidState wrote, so the top is
// last again.
bool TracePluginPexaros::restoreTidState(const JsValue* state) {
    i32 next = 0, count = 0;
    u8 found = 0;
    if (!JsValue_ObjGetInt32(state, "px_next_tid", &next) || !JsValue_ObjGetInt32(state, "px_tid_count", &count) ||
        !JsValue_ObjGetBool(state, "px_task_trace_bytes_found", &found))
        return false;
    nextTid = static_cast<u32>(next);
    tidCount = static_cast<u32>(count);
    bytesFound = found ? 1 : 0;
    tidExceptionStack.clear();
    i32 size = 0;
    if (!JsValue_ObjGetInt32(state, "px_tid_exception_stack_size", &size)) return false;
    if (size > 0) {
        JsValue* arr = nullptr;
        if (!JsValue_ObjGet(state, "px_tid_exception_stack", &arr) || arr == nullptr || arr->type != JS_ARRAY)
            return false;
        for (u32 i = arr->count; i-- > 0;) {
            i32 v = 0;
            if (!JsValue_ArrGetInt32s(arr, i, &v, 1)) return false;
            tidExceptionStack.push_back(static_cast<u32>(v));
        }
    }
    return true;
}
