// How the plug-in base reaches the trace-CPU bridge, the bytestream opcode
// cache and encoder, and the operating-system trace helpers: small calls
// that keep the base independent of those classes' headers.
#pragma once

#include "base/gen_types.h"
#include "host/decode/tcs_id.h"

class TracePlugin;
class TracePluginCpu;
class OSTraceHelper;
class TraceBytestreamOpcodeCache;
class TraceBytestreamEncoder;
struct TS_Packet;

// Trace CPU.
bool tpl_trace_cpu_load(TracePlugin* plugin);          // sets trace_cpu and its session data
void tpl_trace_cpu_configure(TracePlugin* plugin);     // Configure, then the capability answers
void tpl_trace_cpu_flush_cache(TracePlugin* plugin);
int tpl_trace_cpu_address_width(TracePlugin* plugin);  // 32 or 64; 0 when unknown
void tpl_trace_cpu_destroy(TracePlugin* plugin);       // session data and the bridge
void tpl_trace_cpu_syscall(TracePlugin* plugin, TracePluginCpu* cpu, u64 packet_index, TS_Packet* packet);

// Bytestream opcode cache and encoder.
TraceBytestreamOpcodeCache* tpl_bs_cache_create();
void tpl_bs_cache_set_app_info(TracePlugin* plugin);
void tpl_bs_cache_select(TracePlugin* plugin, const TCS_ID& aid);
void tpl_bs_cache_destroy(TraceBytestreamOpcodeCache* cache);
void tpl_bs_encoder_destroy(TraceBytestreamEncoder* encoder);

// Operating-system trace helpers.
void tpl_os_prepare_initialize(TracePlugin* plugin);
bool tpl_os_candidate_applies(TracePlugin* plugin);
bool tpl_os_wd_applies(TracePlugin* plugin);
bool tpl_os_pexa_has_task_trace(TracePlugin* plugin);
OSTraceHelper* tpl_os_create_helper(TracePlugin* plugin);
OSTraceHelper* tpl_os_create_korvantis(TracePlugin* plugin);
bool tpl_os_helper_init(OSTraceHelper* helper);
void tpl_os_helper_delete(OSTraceHelper* helper);
