// How a plug-in chooses and creates its operating-system trace helper.
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/ostrace/korvantis_trace_helper.h"
#include "host/ostrace/intel_trace_helper.h"
#include "host/ostrace/os_trace_select.h"
#include "host/ostrace/pexa_trace_helper.h"
#include "host/ostrace/wd_trace_config.h"
#include "host/ostrace/wd_trace_helper.h"
#include "host/ostrace/wdm3_trace_helper.h"
#include "host/plugin/trace_plugin.h"

GSWITCH_DECLARE(KorvantisTraceHelper, 1);

namespace {

bool pexa_applies(TracePlugin* plugin) {
    // Needs both the XSW_GenericPExaTraceTaskAwareness switch and os 10.
    return GEN_XSWITCH(XSW_GenericPExaTraceTaskAwareness) && plugin->init_data.os == 10;
}

}  // namespace

void ostrace_prepare_initialize(TracePlugin* plugin) {
    // Only the first case that applies loads anything, in the order Pexa, WD, WDM3, Intel.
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
    return pexa_applies(plugin) || WDTraceConfig::applies(&plugin->init_data) ||
           WDM3TraceConfig::applies(&plugin->init_data) || IntelTraceConfig::applies();
}

OSTraceHelper* ostrace_create_helper(TracePlugin* plugin) {
    // The order differs from the set-up: os 10 alone picks Pexa without the switch, and WDM3 is
    // tested before WD.
    if (plugin->init_data.os == 10) return new PexaTraceHelper(plugin);
    if (WDM3TraceConfig::applies(&plugin->init_data)) return new WDM3TraceHelper(plugin);
    if (WDTraceConfig::applies(&plugin->init_data)) return new WDTraceHelper(plugin);
    if (IntelTraceConfig::applies()) return new IntelTraceHelper(plugin);
    return nullptr;
}

void ostrace_select_helper(TracePlugin* plugin) {
    ::plugin_info& info = plugin->plugin_info;
    OSTraceHelper*& helper = plugin->os_helper;
    // A plug-in that already reports task ids with no helper keeps its own ids. An existing helper
    // is reused and initialised again on every update.
    if (ostrace_candidate_applies(plugin) && !(info.has_tids && !helper)) {
        if (!helper) helper = ostrace_create_helper(plugin);
        if (helper) {
            if (helper->init()) {
                info.has_tids = 1;
                // The helper's state carries from one instruction to the next, so decoding must
                // stay in order.
                info.can_decode_in_parallel = 0;
            } else {
                delete helper;
                helper = nullptr;
            }
        }
    } else if (GSWITCH(KorvantisTraceHelper) && plugin->init_data.os == 0 && info.has_tids) {
        if (!helper) helper = new KorvantisTraceHelper(plugin);
        if (helper->init()) {
            info.can_decode_in_parallel = 0;
            info.accurate_kernel_task_transitions = 1;
        } else {
            delete helper;
            helper = nullptr;
            // With the helper gone, kernel transitions are no longer reported as accurate.
            info.accurate_kernel_task_transitions = 0;
        }
    }
}
