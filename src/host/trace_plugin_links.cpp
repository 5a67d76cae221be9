// The plug-in base's calls into the trace-CPU bridge, the bytestream code
// and the operating-system trace helpers. A part that is not part of this
// build answers as "not available".
#include "host/trace_plugin_links.h"

#include "base/gen_xswitch.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/trace_plugin.h"

// ---------------------------------------------------------------------------
// Trace CPU

bool tpl_trace_cpu_load(TracePlugin* plugin) {
    // Clears both trace-CPU pointers and answers false, so the caller finds no trace-CPU bridge
    // and whatever the pointers held before is dropped.
    plugin->trace_cpu = nullptr;
    plugin->trace_cpu_session = nullptr;
    return false;
}

// With no bridge, configuring and flushing do nothing, and the address width answered is 0.
void tpl_trace_cpu_configure(TracePlugin*) {}
void tpl_trace_cpu_flush_cache(TracePlugin*) {}
int tpl_trace_cpu_address_width(TracePlugin*) {
    return 0;
}
// Only nulls the two pointers; nothing is released here.
void tpl_trace_cpu_destroy(TracePlugin* plugin) {
    plugin->trace_cpu = nullptr;
    plugin->trace_cpu_session = nullptr;
}
void tpl_trace_cpu_syscall(TracePlugin*, TracePluginCpu*, void*, TS_Packet*) {}

// ---------------------------------------------------------------------------
// Bytestream

TraceBytestreamOpcodeCache* tpl_bs_cache_create() {
    // Allocated with new; tpl_bs_cache_destroy is the matching release, and deleting a null cache
    // does nothing.
    return new TraceBytestreamOpcodeCache();
}
void tpl_bs_cache_set_app_info(TracePlugin* plugin) {
    // Without a cache this does nothing; otherwise the cache gets the application information and
    // whether code is big-endian (any nonzero bigendian_code).
    if (plugin->bytestream_opcode_cache)
        plugin->bytestream_opcode_cache->setAppInfo(&plugin->app_info, plugin->init_data.bigendian_code != 0);
}
void tpl_bs_cache_select(TracePlugin* plugin, const TCS_ID& aid) {
    if (plugin->bytestream_opcode_cache) plugin->bytestream_opcode_cache->selectAddressSpace(aid);
}
void tpl_bs_cache_destroy(TraceBytestreamOpcodeCache* cache) {
    delete cache;
}
void tpl_bs_encoder_destroy(TraceBytestreamEncoder* encoder) {
    delete encoder;
}

// ---------------------------------------------------------------------------
// Operating-system helpers

void tpl_os_prepare_initialize(TracePlugin*) {}
// Both conditions must hold: the numbered switch is on and init_data.os is 10; any other os value
// answers false.
bool tpl_os_candidate_applies(TracePlugin* plugin) {
    return GEN_XSWITCH(XSW_GenericPExaTraceTaskAwareness) && plugin->init_data.os == 10;
}
bool tpl_os_wd_applies(TracePlugin*) {
    return false;
}
bool tpl_os_pexa_has_task_trace(TracePlugin*) {
    return false;
}
// No helper is made, and tpl_os_helper_init answers false for any helper passed, so callers fall
// back to running without one.
OSTraceHelper* tpl_os_create_helper(TracePlugin*) {
    return nullptr;
}
OSTraceHelper* tpl_os_create_korvantis(TracePlugin*) {
    return nullptr;
}
bool tpl_os_helper_init(OSTraceHelper*) {
    return false;
}
void tpl_os_helper_delete(OSTraceHelper*) {}
