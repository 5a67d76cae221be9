// The plug-in base's calls into the trace-CPU bridge, the bytestream code
// and the operating-system trace helpers.
#include "host/plugin/trace_plugin_links.h"

#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/ostrace/os_trace_links.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"

// ---------------------------------------------------------------------------
// Trace CPU

bool tpl_trace_cpu_load(TracePlugin* plugin) {
    // Loads the bridge only when none is present, so a repeated call keeps the existing bridge and
    // cursor and returns true. If loading fails, trace_cpu stays null, no cursor is taken, and the
    // call reports false.
    if (!plugin->trace_cpu) {
        plugin->trace_cpu = TracePluginCpu::load(plugin, plugin->init_data.cpu_type);
        if (!plugin->trace_cpu) return false;
        // The decoder's cursor into the instruction-description cache; the
        // bridge owns it.
        plugin->trace_cpu_session = plugin->trace_cpu->addCursor();
    }
    return true;
}

void tpl_trace_cpu_configure(TracePlugin* plugin) {
    TracePluginCpu* cpu = plugin->trace_cpu;
    // Without a loaded bridge nothing is configured, and the plugin_info capability flags keep
    // whatever values they already had.
    if (!cpu) return;
    cpu->configure(plugin->init_data.cpu_type, plugin->init_data.bigendian != 0,
                   plugin->init_data.bigendian_code != 0, plugin->reconstruct_gaps != 0,
                   plugin->reconstruction_aggressiveness, plugin->plugin_info, &plugin->kernel_uses_mva);
    // These flags are read only after configure has run, so plugin_info holds the bridge's answers
    // for this CPU type and these settings; calling configure on the bridge elsewhere does not
    // refresh them.
    plugin->plugin_info.has_variable_length_instructions = cpu->has_variable_length_instructions;
    plugin->plugin_info.has_64bit_regs = cpu->regs_64bit;
}

void tpl_trace_cpu_flush_cache(TracePlugin* plugin) {
    if (plugin->trace_cpu) plugin->trace_cpu->flushCache();
}

// The width of the traced program: the class of its executable.
int tpl_trace_cpu_address_width(TracePlugin* plugin) {
    const int elf_class = plugin->execElfClass();
    // Any class other than 32 or 64 becomes 0, the header's "unknown". For example, a class of 0
    // or 16 both give 0.
    return elf_class == 32 || elf_class == 64 ? elf_class : 0;
}

void tpl_trace_cpu_destroy(TracePlugin* plugin) {
    // The cursor belongs to the bridge and goes with it.
    plugin->trace_cpu_session = nullptr;
    // The cursor is cleared first because it is owned by the bridge deleted here. With trace_cpu
    // already null the delete does nothing, so a second call leaves both fields null.
    delete plugin->trace_cpu;
    plugin->trace_cpu = nullptr;
}

void tpl_trace_cpu_syscall(TracePlugin*, TracePluginCpu* cpu, u64 packet_index, TS_Packet* packet) {
    // The bridge comes as its own argument rather than from the plug-in; a null one drops the
    // notification.
    if (cpu) cpu->notifySyscall(packet_index, packet);
}

// ---------------------------------------------------------------------------
// Bytestream

TraceBytestreamOpcodeCache* tpl_bs_cache_create() {
    // The caller owns the new cache and frees it with tpl_bs_cache_destroy.
    return new TraceBytestreamOpcodeCache();
}
void tpl_bs_cache_set_app_info(TracePlugin* plugin) {
    // With no cache yet, the application info is not passed on and nothing is remembered for a
    // later cache.
    if (plugin->bytestream_opcode_cache)
        plugin->bytestream_opcode_cache->setAppInfo(&plugin->app_info, plugin->init_data.bigendian_code != 0);
}
void tpl_bs_cache_select(TracePlugin* plugin, const TCS_ID& aid) {
    // With no cache, the address-space selection is ignored.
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

void tpl_os_prepare_initialize(TracePlugin* plugin) {
    // Each operating-system call below passes its argument unchanged to the ostrace_ function with
    // the same suffix; there are no checks here.
    ostrace_prepare_initialize(plugin);
}
bool tpl_os_candidate_applies(TracePlugin* plugin) {
    return ostrace_candidate_applies(plugin);
}
bool tpl_os_wd_applies(TracePlugin* plugin) {
    return ostrace_wd_applies(plugin);
}
bool tpl_os_pexa_has_task_trace(TracePlugin* plugin) {
    return ostrace_pexa_has_task_trace(plugin);
}
OSTraceHelper* tpl_os_create_helper(TracePlugin* plugin) {
    // May return null when no helper matches the target.
    return ostrace_create_helper(plugin);
}
OSTraceHelper* tpl_os_create_korvantis(TracePlugin* plugin) {
    return ostrace_create_korvantis(plugin);
}
bool tpl_os_helper_init(OSTraceHelper* helper) {
    return ostrace_helper_init(helper);
}
void tpl_os_helper_delete(OSTraceHelper* helper) {
    ostrace_helper_delete(helper);
}
