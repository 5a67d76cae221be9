// Task switches of the Pexa kernel from its per-task marker functions.
#include "host/ostrace/pexa_trace_helper.h"

#include <cstdio>

#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/ostrace/os_trace_util.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace {

// Marker symbols registered are _00 to _3f.
constexpr int kMarkerNames = 64;
constexpr int kEventReturnFromException = 65;

void marker_name(char* buf, size_t size, int index) {
    // Two lowercase hex digits: index 10 gives "px_kernel_task_trace_index_0a".
    std::snprintf(buf, size, "px_kernel_task_trace_index_%.2x", index);
}

}  // namespace

PexaTraceHelper::PexaTraceHelper(TracePlugin* owner) : OSTraceHelper(owner) {}

PexaTraceHelper::~PexaTraceHelper() { delete[] taskTable; }

// Registers the OSA command and symbols before initialisation; init later reads their answers.
void PexaTraceHelper::addSymbolsToLookup(TracePlugin* plugin) {
    plugin->addOsaCommand("get_task_table");
    char name[64];
    for (int i = 0; i < kMarkerNames; i++) {
        marker_name(name, sizeof name, i);
        plugin->addSymbolToLookup(name);
    }
    if (GEN_XSWITCH(XSW_PexaTraceDelayTid)) plugin->addSymbolToLookup("px_cpu_task_return");
    plugin->addSymbolToLookup("px_cpu_task_switch");
    if (plugin->init_data.cpu_type.cpuMajorType == 24) plugin->addSymbolToLookup("__twkINTERTpx_cpu_task_switch");
}

bool PexaTraceHelper::kernelHasTaskTrace(TracePlugin* plugin) {
    return osth_resolved(plugin->getSymbolAddr("px_kernel_task_trace_index_00", nullptr));
}

bool PexaTraceHelper::init() {
    JsValue* answer = plugin->getOsaAnswer("get_task_table");
    JsValue* table = nullptr;
    // init fails without a "task_table" array holding at least one entry.
    if (answer == nullptr || !JsValue_ObjGet(answer, "task_table", &table) || table == nullptr) return false;
    if (table->type != JS_ARRAY) return false;
    const int count = static_cast<int>(table->count);
    if (count <= 0) return false;

    delete[] taskTable;
    taskCount = count;
    taskTable = new TaskEntry[count]();
    lowestMarker = ~0ULL;
    highestMarker = 0;
    char name[64];
    for (int i = 0; i < count; i++) {
        const JsValue* element = table->value.elements[i];
        // A missing or non-integer element gives task id 0.
        taskTable[i].tid = element != nullptr && element->type == JS_INT ? static_cast<u64>(element->value.integer) : 0;
        marker_name(name, sizeof name, i);
        const u64 marker = plugin->getSymbolAddr(name, nullptr);
        // Every table entry needs its own resolved marker, or init fails.
        if (!osth_resolved(marker)) return false;
        taskTable[i].marker = marker;
        if (marker < lowestMarker) lowestMarker = marker;
        if (marker > highestMarker) highestMarker = marker;
    }

    if (GEN_XSWITCH(XSW_PexaTraceDelayTid)) {
        taskReturnAddress = plugin->getSymbolAddr("px_cpu_task_return", nullptr);
        // The delayed return is used only when the switch is on and px_cpu_task_return has a
        // nonzero address.
        if (taskReturnAddress != 0) delayTid = 1;
    }
    taskSwitchAddress = plugin->getSymbolAddr("px_cpu_task_switch", nullptr);
    if (plugin->init_data.cpu_type.cpuMajorType == 24) {
        const u64 alt = plugin->getSymbolAddr("__twkINTERTpx_cpu_task_switch", nullptr);
        // For CPU major type 24, a nonzero alternative symbol replaces px_cpu_task_switch.
        if (alt != 0) taskSwitchAddress = alt;
    }
    return true;
}

void PexaTraceHelper::decodeStarted(const DecodeInfo* info) {
    // Keeps the base start-task PID change and empties the saved-task stack.
    OSTraceHelper::decodeStarted(info);
    tidStack.clear();
}

void PexaTraceHelper::completeTaskReturn() {
    // While the event is added, inReturnEvent equals delayTid, and a nonzero value makes
    // exceptionReturned answer true at once.
    inReturnEvent = delayTid;
    plugin->addEventPacket(kEventReturnFromException);
    inReturnEvent = 0;
    u64 tid = OSTH_TID_UNKNOWN;
    // The task comes from the stack top, or is unknown when the stack is empty.
    if (!tidStack.empty()) {
        tid = tidStack.back();
        tidStack.pop_back();
    }
    pidChange(tid);
}

void PexaTraceHelper::instructionExecuted(const TS_Packet* inst) {
    exceptionReturnSeen = 0;
    const u64 a = inst->address;
    if (taskSwitchAddress != 0 && taskSwitchAddress == a) {
        if (plugin->curr_tid != OSTH_TID_SYSTEM) pidChange(OSTH_TID_SYSTEM);
    } else if (returnPending && a != taskReturnAddress) {
        returnPending = 0;
        completeTaskReturn();
    }
    // The low-high range skips the table scan for addresses outside all markers. A hit replaces
    // the whole stack with that task.
    if (a >= lowestMarker && a <= highestMarker) {
        for (i32 i = 0; i < taskCount; i++) {
            if (taskTable[i].marker == a) {
                tidStack.clear();
                tidStack.push_back(taskTable[i].tid);
                break;
            }
        }
    }
}

bool PexaTraceHelper::exceptionReturned() {
    if (inReturnEvent) return true;
    // With delayed task ids, the return is only marked pending and its event withheld;
    // instructionExecuted completes it later.
    if (delayTid) {
        returnPending = 1;
        return false;
    }
    if (!latchExceptionReturn()) return false;
    // Without the delay, only the first return per instruction completes and is output.
    completeTaskReturn();
    return true;
}

bool PexaTraceHelper::beforeException() {
    // A pending return is output as its own event before the exception's event.
    if (returnPending) {
        inReturnEvent = 1;
        plugin->addEventPacket(kEventReturnFromException);
        inReturnEvent = 0;
    }
    return true;
}

void PexaTraceHelper::exceptionEntered(int event) {
    // An exception during a pending return leaves the stack as it is, so that task stays on top.
    // Otherwise the interrupted task is pushed.
    if (returnPending)
        returnPending = 0;
    else
        tidStack.push_back(plugin->curr_tid);
    OSTraceHelper::exceptionEntered(event);
}

void PexaTraceHelper::traceGap() {
    // Saved tasks do not survive a gap; the base then switches to the unknown task.
    tidStack.clear();
    OSTraceHelper::traceGap();
}
