// Which operating-system trace helper a plug-in uses: the set-up steps that
// read the helpers' configuration, test which helper applies and create it.
#pragma once

#include "base/gen_types.h"

class TracePlugin;
class OSTraceHelper;

// The operating-system set-up at the start of TracePlugin::initialize: reads
// the helper's configuration files and registers its symbols (first case
// that applies: Pexa, WD, WDM3, Intel).
void ostrace_prepare_initialize(TracePlugin* plugin);
// One of the helper tests holds (Pexa with os 10, WD, WDM3, Intel).
bool ostrace_candidate_applies(TracePlugin* plugin);
// The helper the tests select (os 10 Pexa, then WDM3, WD, Intel), or null;
// the caller initialises and deletes it.
OSTraceHelper* ostrace_create_helper(TracePlugin* plugin);
// The helper choice of TracePlugin::appInfoUpdated, the one place where a
// plug-in's helper is chosen. When a helper test holds (and the plug-in
// does not report task ids of its own without a helper), that helper is
// created if there is none yet and initialised: the plug-in then reports
// task ids and decodes in order. Otherwise, with the switch
// KorvantisTraceHelper on, os 0 and task ids reported by the plug-in, the
// Korvantis helper: its kernel task transitions are then accurate. A helper
// whose initialisation fails is deleted (os_helper null).
void ostrace_select_helper(TracePlugin* plugin);
