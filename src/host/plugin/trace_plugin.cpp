// TracePlugin: construction and destruction, the base behaviour of the
// virtual operations, initialisation, configuration, stop requests and
// messages into the trace.
#include "host/model/opcode_cache.h"
#include "host/plugin/trace_plugin.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"
#include "host/ostrace/os_trace_select.h"
#include "host/ostrace/pexa_trace_helper.h"
#include "host/ostrace/wd_trace_config.h"
#include "util/ut_strbuf.h"

// The switch that appInfoUpdated reads: while it is on, each new application record flushes the
// caches of both trace-CPU sessions.
GSWITCH_DECLARE(ClearInstDataCacheInAppInfoUpdated, 1);

// The only bytestream version this host writes.
static constexpr u32 BYTESTREAM_VERSION = 6;
// Events the trace server knows when it does not say.
static constexpr u32 DEFAULT_TSPE_MAX = 66;

// "Corbel TSPE_MAX" is taken from the configuration at most once per process.
static bool tspe_max_item_read = false;

// The memset zeroes every field, the u32 fields included, so only the flags set below start at 1.
// The output buffer starts at 0x1000000 bytes (16,777,216). The memset is done on the record
// itself, whose size is asserted as 68 bytes.
void plugin_info::setDefaults() {
    memset((void*)this, 0, sizeof(*this));
    has_pcs = 1;
    has_access_types = 1;
    accurate_kernel_task_transitions = 1;
    is_x86_64 = 1;
    can_append = 1;
    can_decode_in_parallel = 1;
    supports_direct_connect = 1;
    hide_instruction_times = 1;
    dont_delay_timestamps = 1;
    output_buffer_size = 0x1000000;
}

// ---------------------------------------------------------------------------
// Construction and destruction

TracePlugin::TracePlugin(TracePluginInterface* owner, const TracePluginInitData* init) {
    // Without init data, init_data keeps the value it was constructed with.
    if (init) init_data = *init;
    exec_name = nullptr;
    interface = owner;
    plugin_info.setDefaults();
    // A corbel_tspe_max of 0 means the trace server gave none: the default of 66 is used, and
    // tspe_max_from_server stays 0 so that configurePlugin may take the "Corbel TSPE_MAX" item. A
    // value from the server marks the item as never to be read by this plug-in.
    if (init_data.corbel_tspe_max == 0)
        init_data.corbel_tspe_max = DEFAULT_TSPE_MAX;
    else
        tspe_max_from_server = 1;
    plugin_info.output_buffer_size = 0x1000000;
    plugin_info.min_chunk_size = 0;
    max_gap = 40;
    // The debug line starts as the single character "[", with its terminator at index 1 and a
    // length of 1.
    debug_line[0] = '[';
    debug_line[1] = 0;
    debug_line_length = 1;
    next_decoder_event = 128;
    // The event table holds the fixed descriptions from the start; initialize
    // adds the decoder's own.
    initTSPEInfo(events, nullptr);
    // This cache is owned here and deleted by the destructor; appInfoUpdated still checks it for
    // null.
    bytestream_opcode_cache = new TraceBytestreamOpcodeCache();
    markers_last_decode = 0;
    memset(&last_marker, 0, sizeof(last_marker));
    packets_after_last_marker = 0;
    packets_without_marker = 0;

    // No task known before the first decode restores one.
    curr_tid = 0xFFFFFFFF;
    last_tid_write_address_value = 0xFFFFFFFF;
    curr_aid = 0;
    last_inst_timestamp = ~(u64)0;
    trigger_packet_idx = ~(u32)0;
    // configurePlugin restores these same four WFI values when the decoder has no timestamps, so
    // the two places must keep the same numbers.
    wfi_insts_before = 20;
    wfi_insts_after = 5;
    wfi_threshold = wfi_initial_threshold = 3000000;

    // The destructor clears this pointer only while it still names that plug-in. A later plug-in
    // therefore stays registered when an earlier one is destroyed.
    current_plugin = this;
}

TracePlugin::~TracePlugin() {
    // The output buffers are released first, before the trace-CPU sessions and the tables they may
    // refer to.
    freeOutputBuffers();
    // The decoder's cursor belongs to the bridge and goes with it.
    trace_cpu_session = nullptr;
    delete trace_cpu;
    trace_cpu = nullptr;
    delete trace_cpu_aarch32;
    trace_cpu_aarch32 = nullptr;

    // Each entry's next pointer is saved before the entry and its name are freed. The same walk
    // releases the OSA list below, along with each entry's JSON result.
    while (symbols_to_lookup) {
        TracePluginSymbol* next = symbols_to_lookup->next;
        gen_free(symbols_to_lookup->name);
        gen_delete(symbols_to_lookup);
        symbols_to_lookup = next;
    }
    while (osa_commands) {
        TracePluginOsaCommand* next = osa_commands->next;
        gen_free(osa_commands->name);
        JsValue_Free(osa_commands->result);
        gen_delete(osa_commands);
        osa_commands = next;
    }
    gen_free(registers);
    registers = nullptr;
    register_count = 0;

    JsValue_Free(event_descriptions);
    event_descriptions = nullptr;
    TraceEventTable_Release(events);

    delete os_helper;
    os_helper = nullptr;

    gen_free(exec_name);
    gen_free(utdl_string);
    gen_free(overlap_markers);
    gen_free(stop_message);
    gen_free(raw_packets_text_dir);
    // The freed pointers are nulled so that nothing released here is released again or read
    // afterwards.
    exec_name = utdl_string = stop_message = raw_packets_text_dir = nullptr;
    overlap_markers = overlap_marker_pos = nullptr;
    closeRawPacketsFile();

    delete encoder;
    encoder = nullptr;
    releaseBytestreamInstInfo();
    delete bytestream_opcode_cache;
    bytestream_opcode_cache = nullptr;

    // The destructor clears only its own registration, matching the constructor.
    if (current_plugin == this) current_plugin = nullptr;
}

// ---------------------------------------------------------------------------
// Base behaviour of the virtual operations

void TracePlugin::printOnce(int type, const char* fmt, ...) {
    // The text is formatted once into an allocated string and handed to the client's print-once
    // routine. Without an interface the text is dropped, and it is freed in either case.
    va_list args;
    va_start(args, fmt);
    char* text = gen_vsprintf_alloc(fmt, args);
    va_end(args);
    if (interface) interface->printToCommandPaneOnce(type, text);
    gen_free(text);
}

// The base has nothing to configure and succeeds; configurePlugin returns whatever this gives.
bool TracePlugin::configure() {
    return true;
}

// The base accepts every change, so checkConfigItems passes any list unless a decoder overrides
// one of them.
bool TracePlugin::checkConfigItemChange(const char*, TraceConfigItems*, TraceConfigItems*, char**) {
    return true;
}

// Only Num items that have both a name and a value are checked. Each one is checked against a
// fresh copy of the whole list, with an empty list for the output. A text left by an accepted
// check is freed, so only the reason for a refusal reaches the caller. For the list [Bool, Num
// "a", Num "b"] with "b" refused, *refused becomes 2. An empty list returns true, with *error_text
// null.
bool TracePlugin::checkConfigItems(const TraceConfigItems* items, i32* refused, char** error_text) {
    *error_text = nullptr;
    for (i32 i = 0; i < items->count; i++) {
        const TraceConfigItem& item = items->items[i];
        if (item.type != TCI_NUM || item.value == nullptr || item.name == nullptr) continue;
        TraceConfigItems proposed(*items);
        TraceConfigItems accepted;
        if (!checkConfigItemChange(item.name, &proposed, &accepted, error_text)) {
            *refused = i;
            return false;
        }
        gen_free(*error_text);
        *error_text = nullptr;
    }
    return true;
}

// The four generic checks run in order, and the first one that fails sets *why itself. The
// decoder's own rules come last. For example, item "x" = "5" refused with the text "too big"
// gives: configuration item "x" = "5": too big.
bool TracePlugin::checkConfiguration(const TraceConfigItems& items, const char* place, std::string* why) {
    if (!TraceConfigItems_CheckValuesPresent(&items, place, why) || !TraceConfigItems_CheckForm(&items, place, why) ||
        !TraceConfigItems_CheckTypes(&items, place, [this](const char* name) { return configItemTypes(name); }, why) ||
        !TraceConfigItems_CheckValues(&items, why))
        return false;
    // refused starts at -1. An override that refuses without setting an index in range therefore
    // gets the plain heading "configuration items: ".
    i32 refused = -1;
    char* text = nullptr;
    const bool ok = checkConfigItems(&items, &refused, &text);
    if (!ok) {
        const TraceConfigItem* item = refused >= 0 && refused < items.count ? &items.items[refused] : nullptr;
        const bool named = item != nullptr && item->name != nullptr && item->value != nullptr;
        *why = named ? std::string("configuration item \"") + item->name + "\" = \"" + item->value + "\": "
                     : std::string("configuration items: ");
        *why += text ? text : "refused by the decoder";
    }
    gen_free(text);
    return ok;
}

// The base takes no header contents; it accepts only a trace without timestamps. takeRawHeader
// relies on a false result to restore has_timestamps.
bool TracePlugin::loadRawHeader(const u8*, u32, bool has_timestamps_flag) {
    return !has_timestamps_flag;
}

void TracePlugin::saveState(JsValue*) {}

bool TracePlugin::restoreState(JsValue*) {
    return true;
}

void TracePlugin::rawDataCopied(DecodeInfo*) {}

// The text is formatted once and passed on as "%s", so a '%' inside it is not read as a format
// again. XSW_TraceStringBeforeError decides whether the text packets come before the event packet
// or after it.
void TracePlugin::vaddMessage(int code, const char* fmt, va_list args) {
    char* text = gen_vsprintf_alloc(fmt, args);
    if (GEN_XSWITCH(XSW_TraceStringBeforeError)) {
        addTextPackets("%s", text);
        addEventPacket(code);
    } else {
        addEventPacket(code);
        addTextPackets("%s", text);
    }
    gen_free(text);
}

void TracePlugin::addMessage(int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddMessage(code, fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Initialisation and configuration

bool TracePlugin::initialize() {
    // The event table is rebuilt on every call. The decoder's descriptions are first written out
    // as JSON text; without them, only the fixed descriptions are used.
    ostrace_prepare_initialize(this);

    if (event_descriptions) {
        UTStrBuf text;
        JsValue_Write(&text, event_descriptions);
        initTSPEInfo(events, text.c_str());
    } else {
        initTSPEInfo(events, nullptr);
    }

    // The error is cleared here so that initializeError reports only this call.
    initialize_error.clear();
    // The ETMv4 decoder walks ARM code: an ELF program file for another
    // machine supplies none.
    if (init_data.arch == TRACE_ARCH_ETM4) {
        static const u16 kArmMachines[] = {40, 183};  // EM_ARM, EM_AARCH64
        TraceOpcodeCache::setExpectedElfMachines(kArmMachines, 2);
    }
    // The trace CPU is loaded only once. A repeated initialize keeps the existing session and its
    // cursor, while a failed load leaves trace_cpu null, so the next call tries again.
    if (!trace_cpu) {
        trace_cpu = TracePluginCpu::load(this, init_data.cpu_type, &initialize_error);
        if (!trace_cpu) return false;
        // The decoder's cursor into the instruction-description cache; the
        // bridge owns it.
        trace_cpu_session = trace_cpu->addCursor();
    }
    return true;
}

bool TracePlugin::tspeMaxItemPassedOver() const {
    // This is true only when the server gave no value, some decoder of the process has read the
    // item, and that decoder was not this one.
    return !tspe_max_from_server && tspe_max_item_read && !tspe_max_item_taken;
}

bool TracePlugin::configurePlugin() {
    // These once-only reports are reset here, so each configuration may report them again.
    trace_problem_notified = 0;
    missing_opcode_reported = 0;
    gap_reconstruction_refused_reported = 0;

    corbel_version = (i32)config_items.getNum("corbel version");
    wall_clock_sync = config_items.getBool("Wall Clock Sync") ? 1 : 0;
    t42899 = config_items.getBool("T:42899") ? 1 : 0;

    // Only the first plug-in in the process without a server value takes the item. A value of 0
    // keeps the current maximum, which is 66 by default.
    if (!tspe_max_from_server && !tspe_max_item_read) {
        tspe_max_item_read = true;
        tspe_max_item_taken = 1;
        u64 tspe_max = config_items.getNum("Corbel TSPE_MAX");
        if (tspe_max != 0) init_data.corbel_tspe_max = (u32)tspe_max;
    }

    // Bytestream output requires the switch, undelayed timestamps and version 6 lying within the
    // server's [min, max] range. For example, min 4 and max 5 give 0.
    plugin_info.can_output_bytestream =
        GEN_XSWITCH(XSW_TraceBytestreamInPlugin) && plugin_info.dont_delay_timestamps &&
                init_data.corbel_min_bytestream_version <= BYTESTREAM_VERSION &&
                init_data.corbel_max_bytestream_version >= BYTESTREAM_VERSION
            ? 1
            : 0;
    plugin_info.bytestream_version = BYTESTREAM_VERSION;

    // Writes to unknown addresses invalidate all memory only when the data-trace option is off.
    plugin_info.write_to_unknown_addr_should_invalidate_all_mem = dataTraceOption(true) ? 0 : 1;
    cycle_smoothing = 0;
    // The decoder says whether its registers are 64 bits wide; the trace-CPU
    // library may say so too (below).
    plugin_info.has_64bit_regs = 0;

    // The fields above are set before the decoder's configure, so the decoder may override them.
    // The adjustments below then read what it declared.
    const bool result = configure();

    if (init_data.os == 10 || !GEN_XSWITCH(XSW_ParallelShingleDecoding)) plugin_info.supports_shingle_decode = 0;

    // Without timestamps, smoothing and WFI adjustment go back to the constructor's values, and
    // bytestream output is turned off whatever configure set.
    if (!plugin_info.has_timestamps) {
        ts_smoothing_mode = 0;
        wfi_adjust_enabled = 0;
        wfi_insts_before = 20;
        wfi_insts_after = 5;
        wfi_threshold = wfi_initial_threshold = 3000000;
        plugin_info.can_output_bytestream = 0;
    }
    if (!plugin_info.has_cycle_counts) cycle_smoothing = 0;

    // The width of the traced program is the class of its executable.
    if (init_data.cpu_type.cpuMajorType == 16 && execElfClass() == 32)
        plugin_info.has_64bit_addrs = 0;

    // With an OS helper, parallel decoding is turned off. The task list is requested only when
    // there is no helper.
    if (os_helper) {
        plugin_info.can_decode_in_parallel = 0;
    } else if (GEN_XSWITCH(XSW_GenericPExaTraceTaskAwareness) && init_data.os == 10 &&
               PexaTraceHelper::kernelHasTaskTrace(this)) {
        plugin_info.needs_task_list = 1;
    }

    if (plugin_info.timestamps_embedded_in_packets && corbel_version <= 7)
        config_items.setBool("Timestamps in packets", true, true);

    // This check runs after the one on os 10 and the switch, so shingle decoding needs bytestream
    // output as well.
    if (!plugin_info.can_output_bytestream) plugin_info.supports_shingle_decode = 0;

    // Random decompression forces gap reconstruction on and shingle decoding off. A trace without
    // gaps turns reconstruction off.
    if (in_random_decompression) {
        reconstruct_gaps = 1;
        plugin_info.supports_shingle_decode = 0;
    } else if (!plugin_info.has_gaps) {
        reconstruct_gaps = 0;
    }

    // The trace-CPU library is configured once the decoder's configuration
    // is known: the address width, whether gaps are reconstructed and the
    // instruction set of 4-byte fetches (A64 on an AArch64 target, which the
    // library cannot tell from an instruction record).
    if (trace_cpu) {
        // The trace CPU is configured last, so that it sees the final reconstruct_gaps and
        // plugin_info. regs_64bit can only set has_64bit_regs, never clear it.
        trace_cpu->configure(init_data.cpu_type, init_data.bigendian != 0, init_data.bigendian_code != 0,
                             reconstruct_gaps != 0, reconstruction_aggressiveness, plugin_info, codeIsA64(),
                             &kernel_uses_mva);
        plugin_info.has_variable_length_instructions = trace_cpu->has_variable_length_instructions;
        if (trace_cpu->regs_64bit) plugin_info.has_64bit_regs = 1;
        // The AArch32 session is loaded once, with no error text. A failed load leaves it null,
        // and nothing is reported.
        if (codeIsA64() && !trace_cpu_aarch32)
            trace_cpu_aarch32 = TracePluginCpu::load(this, init_data.cpu_type, nullptr);
        // Only descriptions: the A32 code is neither modelled nor reconstructed.
        if (trace_cpu_aarch32)
            trace_cpu_aarch32->configure(init_data.cpu_type, init_data.bigendian != 0, init_data.bigendian_code != 0,
                                         false, reconstruction_aggressiveness, plugin_info, false, nullptr);
    }
    // The decoder's result is returned, but the adjustments above apply even when it failed.
    return result;
}

bool TracePlugin::takeConfiguration(const ConfigureSettings& settings, const char* place, const char* source,
                                    std::string* why, const SayOfMessage& say, bool* configured) {
    // Checking comes before anything is taken, so a refused configuration leaves the plug-in as it
    // was. After a successful check the result is true even when configurePlugin fails; that
    // failure is reported through *configured instead.
    if (settings.items != nullptr && !checkConfiguration(*settings.items, place, why)) return false;
    reconstruct_gaps = settings.reconstruct_gaps;
    reconstruction_aggressiveness = settings.reconstruction_aggressiveness;
    read_target_opcodes = settings.read_target_opcodes;
    abort_on_opcode_failure = settings.abort_on_opcode_failure;
    in_random_decompression = settings.in_random_decompression;
    display_raw_packets = settings.display_raw_packets;
    // max_gap keeps its earlier value unless the settings set it.
    if (settings.max_gap_set) max_gap = settings.max_gap;
    if (settings.items != nullptr) {
        config_items.assign(*settings.items);
    } else {
        config_items.clear();
    }
    gen_free(utdl_string);
    // The plug-in keeps its own copy of the utdl string, and the earlier copy is freed.
    utdl_string = settings.utdl_string != nullptr ? gen_strdup(settings.utdl_string) : nullptr;
    *configured = configurePlugin();
    // Ignored items are reported only after configuring, once the decoder's list of known items is
    // in effect.
    if (settings.items != nullptr) sayIgnoredItems(*settings.items, place, source, say);
    return true;
}

void TracePlugin::sayIgnoredItems(const TraceConfigItems& items, const char* place, const char* source,
                                  const SayOfMessage& say) const {
    for (i32 i = 0; i < items.count; i++) {
        const TraceConfigItem& item = items.items[i];
        // A label names a group of items and sets nothing.
        if (item.type == TCI_LABEL || item.name == nullptr || knowsConfigItem(item.name)) continue;
        // For item 3 named "Foo", with place P and source S, this says: Ignoring the unknown
        // configuration item "Foo" (P: "items"[3]) of S.
        say(std::string("Ignoring the unknown configuration item \"") + item.name + "\" (" + place + ": \"items\"[" +
            std::to_string(i) + "]) of " + source);
    }
    TraceConfigItems_SayDuplicates(&items, place, source, say);
}

void TracePlugin::addTaskIfNew(const TraceTaskInfo& task) {
    // A task whose id is already known is dropped without comment.
    if (!app_info.findTask(task._tid_tcs_id)) app_info.addTask(task);
}

bool TracePlugin::takeRawHeader(const u8* header, u32 length, bool has_timestamps_flag, std::string* why) {
    const u8 had_timestamps = plugin_info.has_timestamps;
    // has_timestamps is set before the decoder's loadRawHeader, so the decoder sees the new value.
    // It is restored if the header is refused.
    plugin_info.has_timestamps = has_timestamps_flag ? 1 : 0;
    if (loadRawHeader(header, length, has_timestamps_flag)) return true;
    plugin_info.has_timestamps = had_timestamps;
    *why = has_timestamps_flag ? "the decoder takes no raw header of a trace with timestamps (\"has_timestamps\" true)"
                               : "the decoder does not take its raw header of " + std::to_string(length) + " bytes";
    return false;
}

void TracePlugin::appInfoUpdated() {
    // Both opcode caches take the new application record, using the code's byte order.
    opcode_cache.setAppInfo(&app_info, init_data.bigendian_code != 0);
    if (bytestream_opcode_cache) bytestream_opcode_cache->setAppInfo(&app_info, init_data.bigendian_code != 0);

    if (GSWITCH(ClearInstDataCacheInAppInfoUpdated)) {
        if (trace_cpu) trace_cpu->flushCache();
        if (trace_cpu_aarch32) trace_cpu_aarch32->flushCache();
    }

    putOsaAnswers(app_info.num_osa_commands, app_info.osa_commands);

    // Without address spaces, tid-write-address tracking is dropped first; the data-trace switch
    // below may turn it back on.
    if (!init_data.has_address_spaces && plugin_info.use_tid_write_address && plugin_info.has_tids) {
        plugin_info.use_tid_write_address = 0;
        plugin_info.has_tids = 0;
    }

    // The helper is selected before the check below, because that check tests os_helper.
    ostrace_select_helper(this);

    if (GEN_XSWITCH(XSW_AllowTaskAwareTraceUsingDataTrace) && !init_data.has_address_spaces &&
        app_info.tid_write_address != 0 && app_info.num_tasks > 0 && !os_helper) {
        plugin_info.has_tids = 1;
        plugin_info.use_tid_write_address = 1;
    }

    // The current address space is selected again in both caches, since they were given a new
    // record.
    const TCS_ID aid(curr_aid, TCS_ENTITY_ADDRESS_SPACE);
    opcode_cache.selectAddressSpace(aid);
    if (bytestream_opcode_cache) bytestream_opcode_cache->selectAddressSpace(aid);

    // kernel_aid becomes the first supervisor address space. It stays 0 when there is none, or
    // when the target has no address spaces.
    kernel_aid = 0;
    if (init_data.has_address_spaces) {
        for (i32 i = 0; i < app_info.num_address_spaces; i++) {
            if (TraceAppInfo::isSupervisor(&app_info.as_info[i])) {
                kernel_aid = app_info.as_info[i].aid();
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Stop requests

void TracePlugin::requestStop(const char* message) {
    // The first message wins; later requests change nothing. The copy is freed by the destructor.
    if (stop_message) return;
    stop_requested = 1;
    stop_message = gen_strdup(message);
}

// An open timestamp run, an open cycle run or an active WFI state (outside direct bytestream) each
// hold the stop. For example, holds of 1|4 = 5, released by releaseStopHold(1) and then
// releaseStopHold(4), reach 0 and request the stop.
void TracePlugin::stopAtMarker() {
    if (stop_requested || pending_holds != 0) return;
    u32 holds = 0;
    if (ts_run_start) holds |= STOP_HOLD_TS_SMOOTHING;
    if (cycle_run_start) holds |= STOP_HOLD_CYCLE_SMOOTHING;
    if (wfi_state != 0 && !direct_bytestream) holds |= STOP_HOLD_WFI;
    pending_holds = holds;
    ts_mode1_hold = 0;
    if (holds == 0) stop_requested = 1;
}

void TracePlugin::releaseStopHold(u32 bits) {
    // With no holds pending, a release changes nothing and requests no stop.
    if (pending_holds == 0) return;
    pending_holds &= ~bits;
    if (pending_holds == 0) stop_requested = 1;
}

// ---------------------------------------------------------------------------
// Reports to the client and into the trace

void TracePlugin::notifyUserOfTraceProblem(const char* message, const char* help_key) {
    // This notifies at most once per configuration, since configurePlugin clears the flag.
    if (trace_problem_notified) return;
    trace_problem_notified = 1;
    if (interface) interface->notifyUserOfTraceProblem(message, help_key);
}

void TracePlugin::reportUnknownOpcode(u64 address) {
    // Nothing is reported when opcode failures abort the decode, target opcodes are read, or
    // output is suppressed.
    if (abort_on_opcode_failure || read_target_opcodes || output_suppressed) return;
    if (!unknown_opcode_reported) {
        unknown_opcode_reported = 1;
        addMessage(47, "Unknown opcode at 0x%I64x", address);
        addMessage(31, "Lost address sync through unknown code.");
    }
    // The two trace messages are added before this return, so a WD trace configuration still gets
    // them but never notifies the client. The client hears of a missing opcode at most once per
    // configuration.
    if (WDTraceConfig::applies(&init_data)) return;
    if (!missing_opcode_reported) {
        missing_opcode_reported = 1;
        if (interface) interface->reportMissingOpcode(address);
    }
}

void TracePlugin::notifySyscallInstruction(TracePluginCpu* cpu, u64 packet_index, TS_Packet* packet) {
    // A null CPU session is passed over.
    if (cpu) cpu->notifySyscall(packet_index, packet);
}
