// How the decode frame and the plug-in services reach the trace-CPU bridge
// and the operating-system trace helper: small calls that keep those files
// independent of the two classes' headers. Each call does nothing (or
// answers neutrally) when the object is null.
#pragma once

#include "base/gen_types.h"

class TracePlugin;
class TracePluginCpu;
class OSTraceHelper;
class TraceCpuInterface;
struct DecodeInfo;

// Trace-CPU bridge.
void dfl_cpu_set_address_space(TracePluginCpu* cpu, u64 aid);
void dfl_cpu_reset(TracePluginCpu* cpu);
// The bridge as the bytestream encoder and reader see it (null without one).
TraceCpuInterface* dfl_cpu_interface(TracePluginCpu* cpu);

// Operating-system trace helper.
void dfl_os_decode_started(OSTraceHelper* helper, const DecodeInfo* info);
void dfl_os_context_id_changed(OSTraceHelper* helper, u64 id, u64 timestamp);
