// TracePluginETM4: configuration from the trace configuration items, the
// application-information update and the check of a changed item.
#include "etm4/etm4_config.h"

#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/cs_timestamp.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"
#include "host/ostrace/intel_trace_helper.h"
#include "host/ostrace/os_trace_helper.h"
#include "host/ostrace/wd_trace_config.h"

// The decoder's reading of the TCN_TRACE_SINK value is the front end's.
TraceSinkInfo etm4_record_from_word(u32 value) { return TracePluginReformatter::decode_trace_sink(value); }

// The configured analysis size is used only when it is nonzero and data trace is on; otherwise the
// queue gets 320000 places with separate streams or 160000 without. Either way the result is
// capped at ETM4_MAX_INST_QUEUE. Example: size 0, data trace off, separate streams gives 320000
// (if the cap allows).
u32 etm4_inst_queue_size(u64 analysis_size, bool data_trace_on, bool separate_streams) {
    u64 n = analysis_size;
    if (n == 0 || !data_trace_on) n = separate_streams ? 320000 : 160000;
    if (n > ETM4_MAX_INST_QUEUE) n = ETM4_MAX_INST_QUEUE;
    return u32(n);
}

namespace {

// Sink kinds 0 and 5 count as a trace probe. This decides whether separate streams are allowed,
// whether M-profile triggers can fire immediately, and which timestamp warnings
// configureTimestamps prints.
bool sink_is_probe(const TraceSinkInfo& s) { return s.kind == 0 || s.kind == 5; }

}  // namespace

// The order matters: the reformatter's configure runs first and again after the queue sizes are
// set. reformatting_on and separate_streams are assigned only after that second call. The shown
// code always returns true.
bool TracePluginETM4::configure() {
    TraceConfigItems& items = config_items;
    const i32 core = init_data.core_num;

    // 1. Reformatter items, the sink, switches and the architecture profile.
    TracePluginReformatter::configure();
    // The choice value of the sink item is read through the reformatter's decoder, the same one
    // etm4_record_from_word wraps.
    sink = etm4_record_from_word(u32(items.getChoiceInt(TCN_TRACE_SINK)));
    new_data_sync = GSWITCH(ETM4NewDataSync);
    clear_ts_seen_after_trace_on = GSWITCH(ETM4CoresightTimestampsClearAfterTraceOn);
    armv7m = items.getCoreBool(TCN_ARMV7M, core);
    armv7ar = items.getCoreBool(TCN_ARMV7AR, core);
    armv8a = items.getCoreBool(TCN_ARMV8A, core);
    armv8r = items.getCoreBool(TCN_ARMV8R, core);
    armv8m = items.getCoreBool(TCN_ARMV8M, core);
    aarch64 = items.getCoreBool(TCN_AARCH64, core);
    exc_return_elements = GSWITCH(ETM4M7PexaTraceSupport);
    m7_exc_return_elements = exc_return_elements && armv7m;
    // With pass/fail results, check_condition takes each C element's answer directly instead of
    // building up APSR flags in condition_state.
    cond_pass_fail = items.getBool(TCN_LANYARDE_SETS_ETM4_CONDTYPE) &&
                     items.getCoreNum(TCN_ETM4_TRCIDR0_CONDTYPE, core) == 0;
    // Kept in a local until step 11, where it becomes separate_streams after the second
    // reformatter configure. Until then the queue size and the parallel-decode test read it from
    // here.
    const bool separate = sink_is_probe(sink) && items.getBool(TCN_ETM_SEPARATE_STREAMS);
    const bool m_profile = armv7m || armv8m;

    // 2. Trigger capabilities.
    trigger_caps.clearEvents();
    // An M-profile core with an on-chip sink is marked unable to trigger immediately.
    trigger_caps.cannot_trigger_immediately = m_profile && !sink_is_probe(sink);

    // 3. Capability items.
    items.setBool(TCN_ETM4_PLUGIN_SUPPORTS_MULTICORE, true, true);
    items.setBool(TCN_ETM4_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS, true, true);
    items.setNum(TCN_PLUGIN_MAX_MARKERS, 1025, true);
    // This is read after the capability items above are set. The shingle-decode and
    // parallel-decode tests depend on it.
    absolute_timestamps_usable = TraceConfigItems_AbsoluteTimestampsUsable(&items);

    // 4. Shingle decoding.
    plugin_info.supports_shingle_decode =
        GEN_XSWITCH(XSW_ParallelShingleDecoding) && absolute_timestamps_usable &&
        (separate || items.find(TCN_ETM_SEPARATE_STREAMS) == nullptr ||
         GSWITCH(AllowShingleDecodeWithoutSeparateStreams));

    // 5.-8. Trigger events.
    const u32 trcdata = u32(items.getCoreNum(TCN_ETM4_TRCIDR0_TRCDATA, core));
    // Every event added below uses this value for both masks: 1 when the SUPPDAC item is 0,
    // otherwise 15.
    const u32 mask = items.getCoreNum(TCN_ETM4_TRCIDR4_SUPPDAC, core) == 0 ? 1 : 15;
    trigger_caps.addEvent("Trigger", "trigger", "off", true, mask, mask);
    const u64 numevent = items.getCoreNum(TCN_ETM4_TRCIDR0_NUMEVENT, core);
    // At most 255 numbered events are added, named "Event 1", "event1" and so on. Each name fits
    // its 32-byte buffer.
    for (u64 n = 1; n <= numevent && n <= 255; n++) {
        char name[32];
        char internal[32];
        snprintf(name, sizeof(name), "Event %u", unsigned(n));
        snprintf(internal, sizeof(internal), "event%u", unsigned(n));
        trigger_caps.addEvent(name, internal, "off", true, mask, mask);
    }
    // M-profile cores get data-value triggers with limited access sizes and no bitmasks, and no
    // "Trace" event. Other cores get a "Trace" event whose first mask is 15 when TRCDATA is
    // nonzero and 1 otherwise.
    if (m_profile) {
        trigger_caps.supports_data_values = 1;
        trigger_caps.supports_limited_access_sizes = 1;
        trigger_caps.supports_data_bitmasks = 0;
    } else {
        trigger_caps.addEvent("Trace", "trace", "on", false, trcdata != 0 ? 15 : 1, 15);
    }
    if (trcdata != 0) trigger_caps.addEvent("Data Trace", "data", "on", false, 15, 15);
    trigger_caps.has_sequencer = items.getCoreNum(TCN_ETM4_TRCIDR5_NUMSEQSTATE, core) != 0;
    trigger_caps.has_counter = items.getCoreNum(TCN_ETM4_TRCIDR5_NUMCNTR, core) != 0;
    // When data value comparators exist and the switch is on, bitmasks are enabled, overriding the
    // M-profile setting above.
    if (GEN_XSWITCH(XSW_ETM4DataValueTriggers) && items.getCoreNum(TCN_ETM4_TRCIDR4_NUMDVC, core) != 0) {
        trigger_caps.supports_data_values = 1;
        trigger_caps.supports_limited_access_sizes = 1;
        trigger_caps.supports_data_bitmasks = 1;
    }

    // 9. Trace IDs, data trace, conditional tracing.
    inst_trace_id = u8(items.getCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, core));
    // The data stream's ID is always the instruction ID plus one, wrapping in u8. Example: 0xFF
    // gives 0x00.
    data_trace_id = u8(inst_trace_id + 1);
    data_trace_on = items.getCoreBool(TCN_DATA_TRACE, core);
    const i32 transfer = items.getCoreChoiceInt(TCN_DATA_TRANSFER_TYPE, core);
    loads_traced = (transfer & 1) != 0;
    stores_traced = (transfer & 2) != 0;
    ignore_data = (dataTraceOffOption(false) && corbel_version >= 8) || GSWITCH(ETM4IgnoreData);
    // Bit 0 of the choice means addresses are traced and bit 1 means values. Without the item,
    // both follow data_trace_on.
    if (items.getBool(TCN_HAS_DATA_ADDRESS_VALUE)) {
        const i32 av = items.getCoreChoiceInt(TCN_DATA_ADDRESS_VALUE, core);
        data_addrs_traced = (av & 1) != 0;
        data_values_traced = (av & 2) != 0;
    } else {
        data_addrs_traced = data_trace_on;
        data_values_traced = data_trace_on;
    }
    data_filtering = items.getCoreBool(TCN_ETM4_DATA_FILTERING, core) || dataTraceOption(false);
    // Write invalidation is off only when data filtering and the init flag are both set.
    write_invalidation = !(data_filtering && init_data.inval_mem_on_write_to_unknown);
    // A value of 7 traces every conditional instruction. Bits 0 and 1 select loads and stores, as
    // annotate_conditional reads them. Any value other than 7 leaves conditional execution marked
    // unknown.
    cond_trace = u32(items.getCoreChoiceInt(TCN_CONDITIONAL_INSTRUCTIONS, core));
    plugin_info.has_unexecuted = cond_trace != 0;
    plugin_info.conditional_execution_unknown = cond_trace != 7;

    // 10. Queue size, uncorrelated data, return stack.
    inst_queue_size = etm4_inst_queue_size(items.getCoreNum(TCN_DATA_ANALYSIS_SIZE, core), data_trace_on, separate);
    // This takes effect only if inst_state already exists. A null state keeps nothing of the size
    // here.
    applyQueueSizes();
    uncorrelated_data = u32(items.getCoreChoiceInt(TCN_UNCORRELATED_DATA, core));
    return_stack_on = items.getCoreBool(TCN_RETURN_STACK, core);

    // 11. Reformatter items once more, with reformatting forced on.
    TracePluginReformatter::configure();
    // Reformatting is forced on after the reformatter's own configure, so that call cannot leave
    // it off.
    reformatting_on = 1;
    separate_streams = separate;

    // 12. Capabilities of the decoder.
    plugin_info.has_data_values = data_values_traced;
    plugin_info.has_data_addrs = data_addrs_traced;
    plugin_info.has_cycle_counts = items.getCoreBool(TCN_CYCLE_ACCURATE, core);
    plugin_info.has_timestamps = items.getBool(TCN_TIMESTAMPS);
    plugin_info.can_decode_in_parallel =
        items.getNum(TCN_CORBEL_VERSION) > 7 && items.getBool(TCN_VORNE_43219) &&
        (!items.getBool(TCN_TIMESTAMPS) || absolute_timestamps_usable) && !items.getBool(TCN_IET_OUTPUT_ENABLED) &&
        !items.getBool(TCN_STM_OUTPUT_ENABLED) && !data_trace_on && !separate;
    plugin_info.has_pcs = 1;
    plugin_info.functions_only = 0;
    plugin_info.has_access_types = 0;
    plugin_info.timestamps_embedded_in_packets = 1;
    plugin_info.has_64bit_addrs = armv8r || armv8a;
    plugin_info.has_64bit_regs = armv8r || armv8a;
    plugin_info.has_cache_misses = 0;
    plugin_info.has_gaps = 1;
    direct_bytestream_capable = 1;

    // 13.-14. Operating-system awareness.
    const bool own_os = init_data.has_address_spaces && init_data.os == 0;
    // A decoder-owned OS view (address spaces with os 0) gives thread IDs and needs no PID map. It
    // also turns parallel decoding off, overriding the result computed above.
    if (own_os) {
        plugin_info.has_tids = 1;
        plugin_info.needs_pid_aid_map = 0;
        plugin_info.can_decode_in_parallel = 0;
    }
    // Context IDs are marked traced for either OS trace configuration. With the own OS view they
    // are always traced, and VMIDs are traced too when the VMID size is nonzero.
    if (WDTraceConfig::applies(&init_data) || IntelTraceConfig::applies()) items.setBool(TCN_CONTEXTID_TRACED, true);
    vmid_size = u32(items.getCoreNum(TCN_ETM4_TRCIDR2_VMIDSIZE, core));
    if (own_os) {
        items.setBool(TCN_CONTEXTID_TRACED, true);
        if (vmid_size != 0) items.setCoreBool(TCN_VMID_TRACED, true, core);
        readContextSymbols();
    }

    // 15. Exception vectors and the minimum buffer size.
    u64 size = 0;
    // The vector range comes from the symbol's address and size. If the range is empty,
    // appInfoUpdated later asks the OS helper for it.
    exc_vector_start = getSymbolAddr("__twk_exception_vectors", &size);
    exc_vector_end = exc_vector_start + size;
    if (!GEN_XSWITCH(XSW_ETMAllowSmallTraceBuffers) && !GEN_XSWITCH(XSW_dashRunFixes))
        TraceConfigItems_UpdateMinimumBufferSize(&items);

    // 16. ID-register values.
    max_spec_depth = u32(items.getCoreNum(TCN_ETM4_TRCIDR8_MAXSPEC, core));
    max_p0_key = u32(items.getCoreNum(TCN_ETM4_TRCIDR9_NUMP0KEY, core));
    const u32 p1key = u32(items.getCoreNum(TCN_ETM4_TRCIDR10_NUMP1KEY, core));
    const u32 p1spc = u32(items.getCoreNum(TCN_ETM4_TRCIDR11_NUMP1SPC, core));
    // Unsigned difference of key and space counts, fixed up below. Example: 8 keys and 2 spaces
    // give 6.
    num_p1_keys = p1key - p1spc;
    commit_mode = items.getCoreNum(TCN_ETM4_TRCIDR0_COMMOPT, core) != 0;
    num_cond_keys = u32(items.getCoreNum(TCN_ETM4_TRCIDR12_NUMCONDKEY, core));
    // Computed the same way as num_p1_keys. Example: 4 keys and 6 spaces wrap to a huge value,
    // which exceeds num_cond_keys and becomes 1 below.
    cond_key_modulus = num_cond_keys - u32(items.getCoreNum(TCN_ETM4_TRCIDR13_NUMCONDSPC, core));
    // Each zero count becomes 1, so none of these values is left at 0.
    if (max_p0_key == 0) max_p0_key = 1;
    // A space count above the key count would wrap: treat it as no key left.
    if (p1spc > p1key || num_p1_keys == 0) num_p1_keys = 1;
    if (num_cond_keys == 0) num_cond_keys = 1;
    if (cond_key_modulus == 0 || cond_key_modulus > num_cond_keys) cond_key_modulus = 1;

    // 17. Timestamps, disabled trace.
    timestamps_on = items.getBool(TCN_TIMESTAMPS);
    plugin_info.disabled = TraceConfigItems_IsCoreTraceDisabled(&items, core);

    // 18.-19. STM/ITM streams and IET decode.
    const u32 stm_streams = configureSTM();
    iet_decode_only = items.getBool(TCN_IET_DECODE_ONLY);
    // An IET-only decode outputs no PCs, and it is disabled outright when configureSTM reports no
    // streams.
    if (iet_decode_only) {
        plugin_info.has_pcs = 0;
        if (stm_streams == 0) plugin_info.disabled = 1;
    }

    // 20. Timestamp handling.
    plugin_info.min_chunk_size = 0x200000;
    // This runs after the sink is known, because the warnings it prints depend on whether the sink
    // is a probe.
    configureTimestamps();
    // The pending-timestamp queue is used only with data trace. applyStreamSettings then copies
    // this flag, the IDs and the speculation depth into whichever state objects exist.
    pending_ts_speedup = GSWITCH(ETM4PendingCSTimestampSpeedup) && data_trace_on;
    applyStreamSettings();

    // 21. WFI adjustment and cycle smoothing.
    bool wfi_on = true;
    // These defaults (on, 20 before, 5 after, threshold 3000000) apply only when the WFI item is
    // absent. When it is present, all four values come from the items.
    u32 before = 20;
    u32 after = 5;
    u64 threshold = 3000000;
    if (items.find(TCN_ADJUST_LARGE_TIMESTAMPS_TO_WFI) != nullptr) {
        wfi_on = items.getBool(TCN_ADJUST_LARGE_TIMESTAMPS_TO_WFI);
        before = u32(items.getNum(TCN_INSTRUCTIONS_BEFORE_WFI));
        after = u32(items.getNum(TCN_INSTRUCTIONS_AFTER_WFI));
        threshold = items.getNum(TCN_TIMESTAMP_THRESHOLD);
    }
    setWfiTimestampAdjust(wfi_on, before, after, threshold);
    setCycleSmoothing(items.getCoreBool(TCN_SMOOTH_CYCLE_COUNT, core));

    // 22. Event resources.
    trigger_is_event0 = 1;
    // For each of the four event resources, a nonzero PMU event replaces the resource code with
    // its table code, or with 0 when its index is out of range. A PMU event on resource 0 clears
    // trigger_is_event0.
    for (i32 r = 0; r < 4; r++) {
        const u8 pmu = TraceConfigItems_GetPmuEvent(&items, r, core);
        if (pmu != 0) {
            const u8 idx = TraceConfigItems_PmuEventIndex(&items, pmu, core);
            event_resource_codes[r] = idx < ETM4_PMU_MAX_EVENTS ? pmu_event_codes[idx] : 0;
            if (r == 0) trigger_is_event0 = 0;
        } else {
            event_resource_codes[r] = ev_resource[r];
        }
    }

    // 23. Probe flush before inject.
    probe_flush_before_inject =
        GEN_XSWITCH(XSW_TraceDisabledFromInjectedStatus) && items.getBool(TCN_PROBE_FLUSH_BEFORE_INJECT);
    // Every path through configure ends here.
    return true;
}

// Formats 1 and 2 are accepted and load the kernel-address, page-size and return-to-kernel
// symbols. Any other nonzero format is stored as 0x7FFFFFFF, and 0 stays 0. size is reset before
// the lookup whose size gives return_to_kernel_end.
void TracePluginETM4::readContextSymbols() {
    u64 size = 0;
    const u64 format = getSymbolAddr("Trace_ARMv8_CONTEXTIDR_Format", &size);
    if (format == 1 || format == 2) {
        contextid_format = u32(format);
        first_kernel_address = getSymbolAddr("Trace_ASP_FIRSTKERNELADDRESS", &size);
        log2_page_size = getSymbolAddr("Trace_ASP_LOG2PAGESIZE", &size);
        size = 0;
        return_to_kernel_start = getSymbolAddr("ARM64_ReturnToKernel", &size);
        return_to_kernel_end = return_to_kernel_start + size;
    } else if (format != 0) {
        contextid_format = 0x7FFFFFFF;
    } else {
        contextid_format = 0;
    }
}

// The base update runs first. The OS helper is asked only while the vector range is empty (start
// equals end); its end comes back through the out parameter.
void TracePluginETM4::appInfoUpdated() {
    TracePlugin::appInfoUpdated();
    if (exc_vector_start == exc_vector_end && os_helper != nullptr) {
        u64 end = 0;
        const u64 start = os_helper->getExceptionVectorRange(&end);
        exc_vector_start = start;
        exc_vector_end = end;
    }
}

// Dependencies, and with the switch the timestamp source scope, are updated before validation.
// items_out is overwritten only when validation succeeds; on failure it is left as it was and
// false is returned.
bool TracePluginETM4::checkConfigItemChange(const char* changed_name, TraceConfigItems* items_in,
                                            TraceConfigItems* items_out, char** error_text) {
    TraceConfigItems_UpdateDependencies(items_in, changed_name);
    if (GEN_XSWITCH(XSW_AlwaysEnableQTPTimestamps))
        TraceConfigItems_UpdateTimestampsSourceScope(&config_items, items_in, changed_name);
    if (!TraceConfigItems_ValidateChange(changed_name, items_in, error_text)) return false;
    items_out->assign(*items_in);
    return true;
}

bool TracePluginETM4::checkConfigItems(const TraceConfigItems* items, i32* refused, char** error_text) {
    // checkConfigItemChange beside the rules sets only the scope of
    // "Timestamps Source", which no check reads.
    return TraceConfigItems_ValidateItems(items, refused, error_text);
}

// ---------------------------------------------------------------------------
// Settings handed to the objects of other areas.

void TracePluginETM4::applyQueueSizes() {
    // The queue size is pushed only to an existing instruction state. configure and any later
    // resize both go through here.
    if (inst_state != nullptr) inst_state->set_queue_size(inst_queue_size);
}

void TracePluginETM4::applyStreamSettings() {
    if (inst_state != nullptr) {
        inst_state->trace_id = inst_trace_id;
        inst_state->max_spec_depth = max_spec_depth;
        inst_state->pending_cs_timestamp_queue_in_use = pending_ts_speedup;
    }
    if (data_state != nullptr) {
        data_state->trace_id = data_trace_id;
        data_state->pending_cs_timestamp_queue_in_use = pending_ts_speedup;
    }
}

// Timestamp smoothing is on for source kinds 1 and 2. Marker timestamps count as timestamps only
// for kind 2, which currentTimestamp reads from the extractor.
void TracePluginETM4::configureTimestamps() {
    if (cs_timestamps != nullptr) cs_timestamps->configure(this, &config_items);
    setTimestampSmoothing(ts_source_kind() == 1 || ts_source_kind() == 2 ? 1 : 0);
    plugin_info.marker_timestamps_are_timestamps = ts_source_kind() == 2;
    // Only a trace probe counts time beside the trace bytes: from an on-chip
    // sink every time would be 0.
    if (ts_source_kind() == 2 && !sink_is_probe(sink))
        printOnce(0,
                  "Timestamps come from the trace probe, but the trace sink has none: instructions get no times. "
                  "Set \"Timestamps Source\" to \"CoreSight\" to use the Timestamp packets of the trace.");
    // Separate streams are a probe capture's; an on-chip sink holds one
    // formatted stream.
    if (!sink_is_probe(sink) && config_items.getBool(TCN_ETM_SEPARATE_STREAMS))
        printOnce(0, "\"ETM Separate Streams\" is ignored: the trace sink is not a trace probe.");
}

