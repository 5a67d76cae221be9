// How a plug-in chooses, creates and feeds its operating-system trace helper.
#include "base/gen_xswitch.h"
#include "host/ostrace/intel_trace_helper.h"
#include "host/ostrace/korvantis_trace_helper.h"
#include "host/ostrace/os_trace_links.h"
#include "host/ostrace/pexa_trace_helper.h"
#include "host/ostrace/wd_trace_config.h"
#include "host/ostrace/wd_trace_helper.h"
#include "host/ostrace/wdm3_trace_helper.h"
#include "host/plugin/trace_plugin.h"

namespace {

bool pexa_applies(TracePlugin* plugin) {
    // True only when the task-awareness switch is on and the target's os value is 10.
    return GEN_XSWITCH(XSW_GenericPExaTraceTaskAwareness) && plugin->init_data.os == 10;
}

}  // namespace

void ostrace_prepare_initialize(TracePlugin* plugin) {
    // The order of these tests picks at most one configuration: PExa first, then WD, WDM3 and
    // Intel. A target that matches several loads only the first.
    if (pexa_applies(plugin))
        PexaTraceHelper::addSymbolsToLookup(plugin);
    else if (WDTraceConfig::applies(&plugin->init_data))
        WDTraceConfig::load(plugin);
    else if (WDM3TraceConfig::applies(&plugin->init_data))
        WDM3TraceConfig::load(plugin);
    else if (IntelTraceConfig::applies())
        IntelTraceConfig::load(plugin);
}

bool ostrace_candidate_applies(TracePlugin* plugin) {
    // Uses the same four tests as ostrace_prepare_initialize, so it is true exactly when that
    // function would load something.
    return pexa_applies(plugin) || WDTraceConfig::applies(&plugin->init_data) ||
           WDM3TraceConfig::applies(&plugin->init_data) || IntelTraceConfig::applies();
}

bool ostrace_wd_applies(TracePlugin* plugin) { return WDTraceConfig::applies(&plugin->init_data); }

bool ostrace_pexa_has_task_trace(TracePlugin* plugin) { return PexaTraceHelper::kernelHasTaskTrace(plugin); }

OSTraceHelper* ostrace_create_helper(TracePlugin* plugin) {
    // The order here differs from the tests above. An os value of 10 alone chooses PExa, without
    // the switch, and WDM3 is tested before WD. If nothing matches the result is null; the caller
    // frees a helper with ostrace_helper_delete.
    if (plugin->init_data.os == 10) return new PexaTraceHelper(plugin);
    if (WDM3TraceConfig::applies(&plugin->init_data)) return new WDM3TraceHelper(plugin);
    if (WDTraceConfig::applies(&plugin->init_data)) return new WDTraceHelper(plugin);
    if (IntelTraceConfig::applies()) return new IntelTraceHelper(plugin);
    return nullptr;
}

OSTraceHelper* ostrace_create_korvantis(TracePlugin* plugin) { return new KorvantisTraceHelper(plugin); }

// A null helper counts as a failed init, and init is never called.
bool ostrace_helper_init(OSTraceHelper* helper) { return helper != nullptr && helper->init(); }

void ostrace_helper_delete(OSTraceHelper* helper) { delete helper; }

bool ostrace_active(OSTraceHelper* helper) { return helper != nullptr && helper->active; }

void ostrace_instruction_executed(OSTraceHelper* helper, const TS_Packet* inst) {
    if (helper != nullptr) helper->instructionExecuted(inst);
}

// With no helper this answers true, as does ostrace_before_exception, while ostrace_active answers
// false.
bool ostrace_exception_returned(OSTraceHelper* helper) { return helper == nullptr || helper->exceptionReturned(); }

bool ostrace_before_exception(OSTraceHelper* helper) { return helper == nullptr || helper->beforeException(); }

void ostrace_exception_entered(OSTraceHelper* helper, int event) {
    if (helper != nullptr) helper->exceptionEntered(event);
}

void ostrace_error_event(OSTraceHelper* helper, int event) {
    if (helper != nullptr) helper->errorEvent(event);
}

void ostrace_trace_gap(OSTraceHelper* helper) {
    if (helper != nullptr) helper->traceGap();
}
