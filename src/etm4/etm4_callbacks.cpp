// TracePluginETM4: the reformatter callbacks through which the frame sources
// and the reformatter base report what the probe or the trace sink injected
// beside the trace bytes, and the timestamp queries used for every element.
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"

u64 TracePluginETM4::convertTimestamp(u64 ticks) { return convertCoresightTimestamp(ticks); }

void TracePluginETM4::configureReformatter() {
    setReformatParameters();
    TracePluginReformatter::configureReformatter();
}

u64 TracePluginETM4::currentTimestamp() {
    const u32 kind = ts_source_kind();
    if (kind == 2) return extractor.current_timestamp(inst_trace_id);
    if (kind == 1 && inst_state != nullptr) return inst_state->converted_timestamp;
    return 0;
}

bool TracePluginETM4::acceptsWalltime() { return true; }

void TracePluginETM4::triggerExternal(bool with_text) {
    const bool synced = inst_state != nullptr && etm4_fully_synced(inst_state->tracestate);
    const bool first = cur_info != nullptr && cur_info->first_chunk;
    // A parallel decode that has not synchronised yet leaves the trigger to
    // the decode of the previous chunk.
    if (!plugin_info.can_decode_in_parallel || start_cookie_saved || synced || first)
        TracePluginReformatter::triggerExternal(with_text);
}

void TracePluginETM4::probeTrigger() {
    if (separate_streams || cur_info == nullptr || !cur_info->first_chunk || trigger_added) return;
    if (inst_state != nullptr && (inst_state->tracestate & ETM4_SYNC_ASYNC)) return;
    addEventPacket(0);
    if (frame_source != nullptr) addTriggerText(frame_source->bytes_consumed(), frame_source->total_bytes());
    debugLog("Adding Trigger due to probe packet trigger");
    trigger_added = 1;
}

void TracePluginETM4::addMarker(u64 value) {
    if (inst_state != nullptr) inst_state->add_marker_element(ticksToTime(value));
}

void TracePluginETM4::absoluteTimestampSeen(u64 timestamp) {
    (void)timestamp;
    if (inst_state != nullptr) inst_state->update_read_tracestate(ETM4_SYNC_ABSOLUTE_TIMESTAMP, 0);
}

void TracePluginETM4::statusChanged(u32 status, u32 pc) {
    TracePluginReformatter::statusChanged(status, pc);
    if (inst_state != nullptr) inst_state->add_stat_changed_element(status, pc);
}

void TracePluginETM4::statusChangedEx(u32 status, u32 pc) {
    TracePluginReformatter::statusChangedEx(status, pc);
    if (insts_since_break == 0 && inst_state != nullptr) inst_state->add_stat_changed_element(status, pc);
    if (GSWITCH(ETM4BetterDataSyncAfterInjectedStatus)) data_resync_request = 1;
}

void TracePluginETM4::traceStart() {
    trigger_added = 0;
    TracePluginReformatter::traceStart();
}

void TracePluginETM4::probeWalltime(const ProbeRecord* record) {
    if (record == nullptr || inst_state == nullptr) return;
    inst_state->add_walltime_element(record->value56(), currentTimestamp());
}

void TracePluginETM4::protocolError() {
    TracePluginReformatter::protocolError();
    resyncInstructionStream();
    resyncDataStream();
}

void TracePluginETM4::probeDataCaptured(u32 value) {
    ETM4Element* e = inst_state != nullptr ? inst_state->add_simulated_step_element(value, currentTimestamp()) : nullptr;
    if (e != nullptr && data_trace_on && !ignore_data && captured_count != 0) attachCapturedData(e);
    clearCapturedData();
}

void TracePluginETM4::notify_injected_discontinuity() {
    debugLog("Injected Discontinuity Event");
    u64 ts = stmLastTimestamp();
    // The instruction stream's timestamp as the decoder counts it (before
    // conversion, with the offset of an earlier restart).
    const u64 inst_ts = inst_state != nullptr && inst_state->have_timestamp ? inst_state->raw_timestamp + timestamp_offset : 0;
    if (inst_ts > ts) ts = inst_ts;
    discontinuity_timestamp = ts;
    discontinuity_timestamp_valid = 1;
    clearSTMPending();

    discard_inst_queue();
    process_queues(true);
    resyncInstructionStream();
    resyncDataStream();
    clearPendingException();

    if (separate_streams) skipDataToDiscontinuity();

    if (inst_state != nullptr) inst_state->add_injected_discontinuity_element(0, 0);
    insts_since_break = 0;
    if (targetPoweredOff()) addTextPackets("%s", "Trace Reenabled after Target Power On");
}

void TracePluginETM4::addAutotuneEvent() {
    // The probe reset the trace path: trace was lost. The parsers start
    // over (the packet being parsed is rewound and read again) and the
    // loss is an overflow in the element flow. The resynchronisation comes
    // first, as it empties the queues, so that the overflow element stays.
    TracePluginReformatter::addAutotuneEvent();
    resyncInstructionStream();
    resyncDataStream();
    if (inst_state != nullptr) overflow_reset();
    extractor.set_stop();
}

void TracePluginETM4::skipDataToDiscontinuity() {
    CoreSight_Stream* s = extractor.stream(data_trace_id);
    if (s == nullptr || s->trace_id != data_trace_id) return;
    // The oldest queued injected discontinuity of the data stream. Only a
    // position inside the buffered bytes can be reached; anything else
    // leaves the data stream where it is (it was resynchronised). The
    // queue is in position order: the search ends at the buffered bytes'
    // end, not passing the records that wait beyond it.
    PendingProbeRecord* prev = nullptr;
    PendingProbeRecord* rec = s->pending.head;
    const u64 end = s->offsetAt(s->size);
    while (rec != nullptr && rec->offset <= end &&
           !(rec->record.type() == PROBE_REC_EVENT && rec->record.bytes[2] == PROBE_EVENT_DISCONTINUITY)) {
        prev = rec;
        rec = rec->next;
    }
    if (rec == nullptr || rec->offset > end) return;
    const u32 at = s->position(rec);
    if (at < s->start_idx) return;
    if (prev == nullptr)
        s->pending.head = rec->next;
    else
        prev->next = rec->next;
    if (s->pending.tail == rec) s->pending.tail = prev;
    if (s->pending.count > 0) s->pending.count--;
    s->read_pos = at;
    s->start_idx = at;
    PendingProbeQueue::release(rec);
    s->findPendingEvent();
}
