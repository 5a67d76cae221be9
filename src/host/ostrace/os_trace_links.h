// The plug-in's steps that choose, create and feed its operating-system
// trace helper, as plain functions of the plug-in and the helper. The
// plug-in base and the packet emitters reach the helpers through these.
#pragma once

#include "base/gen_types.h"

class TracePlugin;
class OSTraceHelper;
struct TS_Packet;

// --- set-up (initialisation, configuration, application information) ---
// The operating-system set-up at the start of TracePlugin::initialize: reads
// the helper's configuration files and registers its symbols (first case
// that applies: Pexa, WD, WDM3, Intel).
void ostrace_prepare_initialize(TracePlugin* plugin);
// One of the helper tests holds (Pexa with os 10, WD, WDM3, Intel).
bool ostrace_candidate_applies(TracePlugin* plugin);
bool ostrace_wd_applies(TracePlugin* plugin);
bool ostrace_pexa_has_task_trace(TracePlugin* plugin);
// The helper the tests select (os 10 Pexa, then WDM3, WD, Intel), or null.
OSTraceHelper* ostrace_create_helper(TracePlugin* plugin);
OSTraceHelper* ostrace_create_korvantis(TracePlugin* plugin);
bool ostrace_helper_init(OSTraceHelper* helper);
void ostrace_helper_delete(OSTraceHelper* helper);

// --- the emitters' calls (a null helper answers neutrally) ---
bool ostrace_active(OSTraceHelper* helper);
void ostrace_instruction_executed(OSTraceHelper* helper, const TS_Packet* inst);
bool ostrace_exception_returned(OSTraceHelper* helper);  // true when the event may be output
bool ostrace_before_exception(OSTraceHelper* helper);    // true when the event may be output
void ostrace_exception_entered(OSTraceHelper* helper, int event);
void ostrace_error_event(OSTraceHelper* helper, int event);
void ostrace_trace_gap(OSTraceHelper* helper);
