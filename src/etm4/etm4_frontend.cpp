// TracePluginETM4: the links to the CoreSight front-end pieces that live in
// headers of their own (probe frame sources, separate-streams parsing,
// CoreSight timestamp state, STM/ITM support). The probe sources are made on
// first use; without a timestamp state the source is "none".
#include <string>

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "base/gen_msg.h"
#include "coresight/arm_config_items.h"
#include "coresight/separate_streams.h"
#include "coresight/stm_support.h"
#include "etm4/etm4_plugin.h"
#include "coresight/cs_timestamp.h"
#include "coresight/hssp_frame_source.h"
#include "coresight/probe_frame_source.h"
#include "coresight/probe_reformat.h"
#include "etm4/etm4_data.h"
#include "etm4/etm4_element.h"

Abstract_CoreSight_Frame_Source* TracePluginETM4::initProbeSource(const u8* data, u32 length, bool probe_timestamps) {
    // The probe sources are made on first use.
    QTP_CoreSight_Reformatter* source;
    if (config_items.getBool(TCN_HSST)) {
        if (hsst_reformatter == nullptr) hsst_reformatter = new HSST_CoreSight_Reformatter(this);
        source = hsst_reformatter;
    } else {
        if (parallel_reformatter == nullptr) parallel_reformatter = new Parallel_CoreSight_Reformatter(this);
        source = parallel_reformatter;
    }
    source->init(data, length, probe_timestamps, absolute_timestamps_usable != 0, this,
                 config_items.getBool(TCN_PLUGIN_REFORMAT_PACKET_VERIFY), &extractor);
    return source;
}

bool TracePluginETM4::parseSeparateStreams(const u8* data, u32 length, const u8* ids, bool* overflow, char** error) {
    // The buffer always holds two stream sections: instruction, then data
    // (a stream the extractor was not given has its section skipped).
    (void)ids;
    const u8 two[2] = {inst_trace_id, data_trace_id};
    bool over = false;
    const bool ok = SeparateStreams::parse(&extractor, data, length, 2, two, over, extra_timestamp_checks != 0, error);
    *overflow = over;
    // A warning text only counts with a failure, or as the reason of an
    // overflow.
    if (ok && !over && error != nullptr) {
        gen_free(*error);
        *error = nullptr;
    }
    // No buffer follows the last.
    if (ok && !over && cur_info != nullptr && cur_info->last_chunk)
        dropCutTimestamp("The trace ended inside a timestamp packet of the trace probe");
    return ok;
}

bool TracePluginETM4::dropCutTimestamp(const char* why) {
    const u32 cut = SeparateStreams::dropCutTimestamp(&extractor, inst_trace_id);
    if (cut != 0) gen_warning("%s: its first %u bytes were dropped", why, unsigned(cut));
    return cut != 0;
}

void TracePluginETM4::dropWhatWaits(bool new_trace) {
    if (separate_streams && !in_random_decompression) {
        const char* lead = new_trace ? "A new trace starts with a first chunk" : "The trace ended with its last chunk";
        const char* of = new_trace ? " from the trace before it" : "";
        for (u32 k = 0; k < extractor.num_streams; k++) {
            const CoreSight_Stream* s = extractor.streamAt(k);
            const std::string text = s->waiting();
            if (!text.empty())
                gen_warning("%s: dropped %s that waited in the stream of trace ID 0x%x%s, never decoded", lead,
                            text.c_str(), unsigned(s->trace_id), of);
        }
        if (const u64 words = u64(captured_count) + captured_beyond)
            gen_warning("%s: dropped %llu %s captured by the trace probe that waited for the step they belong to%s",
                        lead, static_cast<unsigned long long>(words), words == 1 ? "word" : "words", of);
    }
    extractor.reset(true);
    etb_reformatter.reset();
    if (parallel_reformatter != nullptr) parallel_reformatter->reset();
    if (hsst_reformatter != nullptr) hsst_reformatter->reset();
    clearCapturedData();
    absolute_timestamp_seen = 0;
}

void TracePluginETM4::resetTimestampState(bool hard) {
    if (cs_timestamps != nullptr) cs_timestamps->reset(hard);
    // A hard reset switches a conversion that overflowed on again.
    if (hard) timeResumed();
}

void TracePluginETM4::startSTMStreams() {
    if (stm == nullptr || stm->stream_count == 0) return;
    if (stm->writer == nullptr) {
        gen_error("%s", stm->output_mode == 1 ? "Unable to open file for STM output" : "Unable to open file for IET output");
        return;
    }
    stm->writer->clearReady();
    const u32 form = config_items.getBool(TCN_STM_RAW_DATA_PACKET) ? 1 : 0;
    for (u32 i = 0; i < stm->stream_count; i++) stm->streams[i].init(form);
}

u32 TracePluginETM4::stmStreamCount() const { return stm != nullptr ? stm->stream_count : 0; }

u8 TracePluginETM4::stmStreamId(u32 index) const {
    return stm != nullptr && index < stm->stream_count ? stm->stream_ids[index] : CS_NO_ID;
}

bool TracePluginETM4::runSTMStream(u8 id) {
    STMStream* s = stm != nullptr ? stm->findStream(id) : nullptr;
    if (s == nullptr) return false;
    stm->run(s);
    return true;
}

void TracePluginETM4::finishSTMStreams() {
    if (stm == nullptr || stm->writer == nullptr) return;
    const bool trace_end = cur_info != nullptr && cur_info->last_chunk && cur_result != nullptr &&
                           cur_result->stop_reason == DECODE_STOP_NORMAL;
    if (trace_end)
        for (u32 i = 0; i < stm->stream_count; i++) stm->streams[i].drain();
    stm->writer->flush();
    if (trace_end) stm->writer->markReady();
}

u64 TracePluginETM4::stmLastTimestamp() const { return stm != nullptr ? stm->lastTimestamp() : 0; }

u32 TracePluginETM4::configureSTM() {
    if (stm != nullptr) stm->stream_count = 0;
    if (config_items.getBool(TCN_STM_SEPARATE_PLUGIN)) return 0;
    // The support is made only when an output can be configured.
    if (stm == nullptr && !config_items.getBool(TCN_IET_OUTPUT_ENABLED) && !config_items.getBool(TCN_STM_OUTPUT_ENABLED))
        return 0;
    if (stm == nullptr) stm = new TracePluginSTMSupport(&extractor);
    stm->configure(config_items, init_data.core_num, false, plugin_info.supports_shingle_decode);
    return stm->stream_count;
}

u32 TracePluginETM4::ts_source_kind() const { return cs_timestamps != nullptr ? cs_timestamps->source : 0; }

u64 TracePluginETM4::convertCoresightTimestamp(u64 raw) {
    return cs_timestamps != nullptr ? cs_timestamps->convert(raw, this) : raw;
}

u64 TracePluginETM4::ticksToTime(u64 ticks) {
    return cs_timestamps != nullptr ? cs_timestamps->ticksToTime(ticks) : ticks;
}

void TracePluginETM4::setReformatParameters() {
    // Probe captures of ETMv4 trace: architecture 44, unhandled probe
    // packets skipped quietly (records become markers), sequence counters
    // from 0 to 250, and a chunk of more than 30 formatted bytes is taken
    // whole.
    if (spool != nullptr) {
        spool->arch = u32(ETM4_ARCH_CODE);
        spool->quiet_unhandled = 1;
        spool->sequence_max = 250;
    }
    reformat_threshold = 30;
}

void TracePluginETM4::clearSTMPending() {
    if (stm != nullptr) stm->clearPending();
}

// ---------------------------------------------------------------------------
// Probe-captured data, pending exception effects, target power

void TracePluginETM4::attachCapturedData(ETM4Element* step) {
    // One 4-byte value per captured (address, value) pair, in capture order;
    // the record's address is the first pair's.
    const u32 n = captured_count < ETM4_DATA_MAX_VALS ? captured_count : ETM4_DATA_MAX_VALS;
    if (step == nullptr || n == 0 || captured_data == nullptr) return;
    etm4_data* record = alloc_etm4_data();
    record->nelements = u8(n);
    record->size = 4;
    record->address = captured_data[0].value;
    for (u32 i = 0; i < n; i++) {
        etm4_data_val* v = record->get_val(i);
        v->address = captured_data[i].value;
        v->value = captured_data[i].second;
        v->size = 4;
        v->p1_set = v->p2_set = 1;
        v->probe_captured = 1;
    }
    record->p1_count = record->p2_count = u8(n);
    record->max_index = u8(n);
    step->step.data = record;
}

void TracePluginETM4::clearPendingException() {
    // What an exception leaves for the next instruction no longer applies
    // once trace was lost: the IT state to restore, the system-call
    // instruction owed after a debug halt, the resume check after a halt.
    exception_return_seen = 0;
    add_dotsyscall_packet = 0;
    check_for_disabled_at_halt = 0;
}

bool TracePluginETM4::targetPoweredOff() {
    if (!target_powered_off) return false;
    target_powered_off = 0;
    return true;
}
