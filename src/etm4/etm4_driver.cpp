// TracePluginETM4: the decode-chunk driver, stream scheduling, stream
// resynchronisation after protocol errors, the end-cookie application and
// the optional branch dump.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/gen_mem.h"
#include "base/gen_process.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_tmp.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/stm_support.h"
#include "etm4/etm4_config.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "formats/json/js_value.h"
#include "host/ostrace/wd_trace_config.h"

namespace {

constexpr u32 MIN_FREE_ROOM = 256;
constexpr u32 INST_QUEUE_PRIORITY_LIMIT = 10000;

u32 json_array_length(const JsValue* v);
JsValue* json_array_at(const JsValue* v, u32 i);

}  // namespace

// ---------------------------------------------------------------------------
// Debug lines

void TracePluginETM4::debugLog(const char* fmt, ...) {
    if (!rawPacketsFileOpen() && !display_raw_packets) return;
    va_list args;
    va_start(args, fmt);
    vlogLine(fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Stream scheduling

u8 TracePluginETM4::next_stream_id() {
    if (!separate_streams) return extractor.fullest_stream_id();
    const bool inst_ready = !extractor.stream_done(inst_trace_id);
    const bool data_ready = data_trace_on && !ignore_data && !extractor.stream_done(data_trace_id);
    if (inst_ready && data_ready) {
        const bool inst_event = extractor.at_pending_event(inst_trace_id);
        const bool data_event = extractor.at_pending_event(data_trace_id);
        // The stream that reached an injected event waits for the other one.
        if (inst_event && !data_event) return data_trace_id;
        if (inst_event || data_event) return inst_trace_id;
    }
    if (inst_ready && (inst_state == nullptr || inst_state->count < INST_QUEUE_PRIORITY_LIMIT)) return inst_trace_id;
    if (inst_ready && data_ready) {
        sched_counter = u8((sched_counter + 1) % 5);
        return sched_counter == 0 ? inst_trace_id : data_trace_id;
    }
    if (data_ready) return data_trace_id;
    return extractor.fullest_stream_id();
}

// ---------------------------------------------------------------------------
// Resynchronisation

void TracePluginETM4::resyncInstructionStream() {
    if (inst_state != nullptr) {
        // reset() empties the queue through reset_speculation, which in
        // overlap-marker mode hands the queued markers to the output first.
        // It also clears the IT-block state, which tells the operating-system
        // helper.
        inst_state->reset();
    } else if (os_helper != nullptr) {
        os_helper->resetItState();
    }
    if (data_state != nullptr) data_state->clear_val_key_tables();
    trace_info_seen = 0;
    data_trace_active = 0;
    // The speculation depth and the P0 key are unknown again until the next
    // Trace Info: atoms and speculation packets before it have no effect.
    spec_depth_sync = 0;
    p0_inst_key_sync = 0;
    p0_inst_key = 0;
}

void TracePluginETM4::resyncDataStream() {
    if (data_state == nullptr) return;
    data_state->reset();
    data_state->clear_val_key_tables();
    data_state->datasync_correlation_pending = 0;
}

// The protocol-error event and its text, into the output; the packet being
// parsed is dropped.
static void add_protocol_error(TracePluginETM4* p, const char* fmt, va_list args) {
    char* text = gen_vsprintf_alloc(fmt, args);
    p->addEventPacket(ETM4_MSG_PROTOCOL_ERROR);
    p->addTextPackets("%s", text);
    gen_free(text);
    // The broken packet is dropped: the parse stops here (no byte of it
    // takes effect) and the stream is searched for an A-sync from the byte
    // after its header, so that the result never depends on where a
    // chunk cut the packet.
    p->extractor.set_stop();
}

void TracePluginETM4::instProtocolError(const char* fmt, ...) {
    if (!extractor.has_data(inst_trace_id)) return;  // cut off at the end of the bytes: not an error
    resyncInstructionStream();
    TracePluginReformatter::protocolError();
    va_list args;
    va_start(args, fmt);
    add_protocol_error(this, fmt, args);
    va_end(args);
}

void TracePluginETM4::dataProtocolError(const char* fmt, ...) {
    if (!extractor.has_data(data_trace_id)) return;
    resyncDataStream();
    TracePluginReformatter::protocolError();
    va_list args;
    va_start(args, fmt);
    add_protocol_error(this, fmt, args);
    va_end(args);
}

void TracePluginETM4::invalidEndCookie(DecodeResult* result) {
    result->num_packets = 0;
    result->end_cookie_not_valid = 1;
    result->start_offset = cur_info != nullptr ? cur_info->raw_length : 0;
    result->end_offset = 0;
    debugLog("Invalid End Cookie");
}

// ---------------------------------------------------------------------------
// Branch dump

std::string etm4_branch_dump_path() {
    return std::string(gen_tmpdir_hook(nullptr)) + "/bbtest_" + std::to_string(gen_getpid()) + ".txt";
}

void TracePluginETM4::openBranchDump() {
    // After a failure (reported once) no further dump is tried.
    if (branch_dump.isOpen() || branch_dump.error != 0) return;
    // The name is predictable and the temporary directory shared: the file
    // is created afresh. A stale file of this user's is replaced; a link or
    // another user's file under the name is neither written nor followed,
    // and the dump is left out (the open reports why).
    const std::string path = etm4_branch_dump_path();
    gen_output_open_how(&branch_dump, path.c_str(), "the branch dump file", GEN_OUTPUT_BUFFERED | GEN_OUTPUT_FRESH);
}

void TracePluginETM4::dumpBranchAddress(u64 address) {
    if (branch_dump.isOpen()) gen_output_printf(&branch_dump, "0x%I64x\n", address);
}

void TracePluginETM4::dumpAtom(bool executed) {
    if (branch_dump.isOpen()) gen_output_write(&branch_dump, executed ? "E\n" : "N\n", 2);
}

void TracePluginETM4::dumpException(u64 address, u32 type) {
    if (branch_dump.isOpen()) gen_output_printf(&branch_dump, "X 0x%I64x 0x%x\n", address, type);
}

void TracePluginETM4::closeBranchDump() {
    if (!branch_dump.isOpen()) return;
    gen_output_flush(&branch_dump);
    if (cur_info != nullptr && cur_info->last_chunk && cur_result != nullptr &&
        cur_result->stop_reason == DECODE_STOP_NORMAL)
        gen_output_close(&branch_dump);
}

// ---------------------------------------------------------------------------
// End cookie

bool TracePluginETM4::applyEndCookie(const JsValue* end_cookie) {
    u8 incomplete_conditionals = 0;
    JsValue_ObjGetBool(end_cookie, "possible_incomplete_conditionals", &incomplete_conditionals);

    JsValue* types = nullptr;
    JsValue* keys = nullptr;
    JsValue* results = nullptr;
    if (inst_state != nullptr && JsValue_ObjGet(end_cookie, "cond_queue_types", &types) &&
        JsValue_ObjGet(end_cookie, "cond_queue_keys", &keys) &&
        JsValue_ObjGet(end_cookie, "cond_queue_results", &results)) {
        const u32 n = json_array_length(types);
        // The elements are queued at once: more than the queue has room for
        // would overflow it (and resynchronise both streams).
        const u32 capacity = inst_state->capacity != 0 ? inst_state->capacity : ETM4_INST_QUEUE_SIZE;
        const u32 room = inst_state->count < capacity ? capacity - inst_state->count : 0;
        if (n != json_array_length(keys) || n != json_array_length(results)) {
            // The cookie is untrusted input: report and ignore the conditional part.
            reportMessage(ETM4_MSG_ERROR, "cond_queue was split into three arrays, but their sizes are not equal anymore.");
        } else if (n >= room) {
            reportMessage(ETM4_MSG_ERROR,
                          "end cookie has %u conditional elements (\"cond_queue_types\"), more than the %u the "
                          "instruction queue has room for",
                          unsigned(n), unsigned(room > 0 ? room - 1 : 0));
        } else {
            for (u32 i = 0; i < n; i++) {
                u32 type = 0, key = 0;
                u8 result = 0;
                JsValue_ArrGetUint32s(types, i, &type, 1);
                JsValue_ArrGetUint32s(keys, i, &key, 1);
                JsValue_ArrGetUint8s(results, i, &result, 1);
                if (type == ETM4_EL_COND_INST)
                    inst_state->add_conditional_element(key);
                else if (type == ETM4_EL_COND_RESULT)
                    inst_state->add_conditional_result_element(key, result);
                else if (type == ETM4_EL_COND_FLUSH)
                    inst_state->add_conditional_flush_element(false);
                else
                    reportMessage(ETM4_MSG_ERROR, "end cookie has invalid conditional element");
            }
        }
    }

    JsValue* p0_queue = nullptr;
    if (inst_state != nullptr && JsValue_ObjGet(end_cookie, "p0_queue", &p0_queue)) {
        debugLog("Examining queue before end_cookie");
        const u32 entries = json_array_length(p0_queue);
        u32 count = 0;
        for (ETM4Element* e = inst_state->first_speculative_p0; e != nullptr;
             e = inst_state->find_next(e, etm4_is_p0_element))
            count++;
        if (count > entries) {
            reportMessage(ETM4_MSG_ERROR, "Got %d elements in end cookie, but have %d elements that need a match",
                          int(entries), int(count));
        } else if (count > 0) {
            // The newest P0 elements that the cookie says were cancelled or
            // discarded went as a Cancel or Discard takes them: with every
            // element after the oldest of them. They are taken away in
            // runs of one kind, newest first, as the packets took them;
            // the elements older than the first that stood are resolved
            // one by one.
            u8 run_how = 0;
            u32 run = 0;
            bool newest = true;
            const auto take_run = [this, &run, &run_how]() {
                if (run != 0) take_away_newest(run, run_how, false);
                run = 0;
            };
            ETM4Element* e = inst_state->find_last(etm4_is_p0_element);
            for (u32 i = entries; i > 0 && e != nullptr && count > 0; i--, count--) {
                const JsValue* entry = json_array_at(p0_queue, i - 1);
                i32 key = -1;
                u32 spec_state = 0;
                u8 mispredicts = 255;
                JsValue_ObjGetInt32(entry, "key", &key);
                JsValue_ObjGetUint32(entry, "spec_state", &spec_state);
                JsValue_ObjGetUint8(entry, "mispredict_count", &mispredicts);
                ETM4Element* prev = inst_state->find_prev(e, etm4_is_p0_element);
                if (e->spec_state == ETM4_SPEC_SPECULATIVE) {
                    const bool away = spec_state == ETM4_SPEC_CANCELLED || spec_state == ETM4_SPEC_DISCARDED;
                    newest = newest && away;
                    if (newest) {
                        if (spec_state != run_how) take_run();
                        run_how = u8(spec_state);
                        run++;
                    } else if (spec_state != 0) {
                        take_run();
                        if (spec_state == 1)
                            inst_state->commit(e);
                        else if (spec_state == 2)
                            inst_state->cancel(e);
                        else if (spec_state == 3)
                            inst_state->discard(e);
                        inst_state->update_first_speculative_p0_ptr();
                    }
                } else if (e->spec_state != spec_state) {
                    reportMessage(ETM4_MSG_ERROR, "end cookie has spec_state %d, but element has %d", int(spec_state),
                                  int(e->spec_state));
                }
                if (mispredicts != 0) {
                    if (e->type == ETM4_EL_ATOM) {
                        while (e->atom.mispredict_count < mispredicts) {
                            e->atom.executed = e->atom.executed ? 0 : 1;
                            e->atom.mispredict_count++;
                        }
                    } else {
                        reportMessage(ETM4_MSG_ERROR, "Non-Atom element with P0 key %d mispredict count %d in end cookie",
                                      int(key), int(mispredicts));
                    }
                }
                e = prev;
            }
            take_run();
        }
    }

    if (!process_queues(true)) {
        GEN_ASSERT(opcode_error, "opcode_error");
        return false;
    }
    if (inst_state != nullptr && inst_state->count != 0 && !incomplete_conditionals)
        reportMessage(ETM4_MSG_ERROR, "%d elements left on the p.elem_queue when chunk finished", int(inst_state->count));
    return true;
}

// ---------------------------------------------------------------------------
// STM/ITM output

void TracePluginETM4::finishSTMOutput() { finishSTMStreams(); }

// ---------------------------------------------------------------------------
// The chunk driver

void TracePluginETM4::decodeChunk(DecodeInfo* info, DecodeResult* result) {
    // 1. Per-chunk state.
    opcode_error = 0;
    start_cookie_saved = 0;
    conditionals_closed = 0;
    end_of_chunk = 0;
    end_cookie_applied = 0;
    ss_overflow = 0;
    reuse_decode = 0;
    cur_info = info;
    cur_result = result;
    if (stm != nullptr) stm->decodeStarts(info);
    StreamEntry list[CS_MAX_STREAMS];
    u32 n = 0;

    // 2. First chunk.
    if (info->first_chunk) {
        max_inst_queue = 0;
        max_data_queue = 0;
        start_halted = info->target_state.start_halted;
        start_address = info->target_state.start_halted ? info->target_state.start_address : 0;
        if (inst_state != nullptr) inst_state->seen_timestamp = inst_state->seen_timestamp2 = 0;
        if (data_state != nullptr) data_state->seen_timestamp = data_state->seen_timestamp2 = 0;
        data_first_chunk = 1;
        if (info->target_state.start_halted) data_resync_request = 1;
        if (shingle && (!info->real_first_chunk || !start_halted) && os_helper != nullptr && init_data.os == 0 &&
            plugin_info.has_tids)
            prevpid_fixup_pending = 1;
        const bool hard = info->last_timestamp_set && info->last_timestamp == 0;
        resetTimestampState(hard);
        // A new trace starts with nothing of the one before.
        dropWhatWaits(true);
        startSTMStreams();
        if (GEN_XSWITCH(XSW_ETM4TraceToFile)) openBranchDump();
    }

    // 3. Frame alignment.
    const u32 unit = config_items.getBool(TCN_HSST) ? 32 : 8;
    if (!info->first_chunk && info->start_cookie == nullptr && info->raw_length % unit != 0) {
        invalidEndCookie(result);
        return;
    }

    // 4.-5. Probe timestamps and the frame source.
    const u32 kind = ts_source_kind();
    // Only a probe capture carries probe timestamps in its frames.
    bool probe_ts = kind == 2 && (sink.kind == 0 || sink.kind == 5);
    if (!GEN_XSWITCH(XSW_AlwaysEnableQTPTimestamps) && sink.kind == 0 && kind == 1 &&
        !config_items.getBool(TCN_ETM4_LANYARD_DISABLES_QTP_TIMESTAMPS))
        probe_ts = true;
    const bool split_streams = separate_streams && !in_random_decompression;
    const u32 source_length = split_streams ? 0 : info->raw_length;
    frame_source = chooseFrameSource(info->raw_data, source_length, probe_ts);
    // A chunk refused before decoding keeps what was reported into the trace
    // (the host drops the packets beyond the result's count) and takes none
    // of its bytes.
    const auto refuse = [this, result, info] {
        result->stop_reason = DECODE_STOP_ERROR;
        result->num_packets = outputItemCount();
        result->start_offset = 0;
        result->end_offset = info->raw_length;
    };
    if (frame_source == nullptr) {
        refuse();
        return;
    }
    refuseEndCookieThatDoesNotFit(info);

    // 6. Streams.
    n = buildStreamList(list);
    u8 ids[CS_MAX_STREAMS];
    for (u32 i = 0; i < n; i++) ids[i] = list[i].id;
    if (!extractor.setup(frame_source, ids, u8(n), probe_ts, info->end_cookie, this, &result->error_description)) {
        refuse();
        return;
    }
    // The reason a separate-streams buffer did not fit beside the bytes its
    // streams held.
    char* overflow_reason = nullptr;
    // The refused buffer is answered with its reason, in the trace and in the
    // result, so that the client sees why nothing was decoded.
    const auto refuse_buffer = [this, result, &refuse](char* error) {
        if (error == nullptr) error = gen_strdup("Invalid separate-streams data");
        reportMessage(ETM4_MSG_ERROR, "%s", error);
        gen_free(result->error_description);
        result->error_description = error;
        refuse();
    };
    if (split_streams) {
        bool overflow = false;
        if (!parseSeparateStreams(info->raw_data, info->raw_length, ids, &overflow, &overflow_reason)) {
            refuse_buffer(overflow_reason);
            return;
        }
        ss_overflow = overflow;
        for (u32 i = 0; i < n; i++) extractor.set_look_ahead(list[i].id, list[i].margin);
    }

    // A buffer that did not fit beside the bytes its streams held waits
    // while they are decoded. When they all are and gave no packet, asking
    // for the chunk again would only bring the same answer: the buffer is
    // appended then and decoded in this pass, as a new decode of the chunk
    // would. One that still does not fit (beside the start of a packet it
    // would complete) never will: the chunk is refused.
    bool refused = false;
    const auto append_waiting_buffer = [&]() {
        if (!ss_overflow || stop_requested || outputItemCount() != 0 || outputRoom(this) < MIN_FREE_ROOM) return false;
        gen_free(overflow_reason);
        overflow_reason = nullptr;
        bool overflow = false;
        // The set-up took these streams before: it opens them again for the
        // appended bytes.
        const bool parsed = extractor.setup(frame_source, ids, u8(n), probe_ts, info->end_cookie, this, nullptr) &&
                            parseSeparateStreams(info->raw_data, info->raw_length, ids, &overflow, &overflow_reason);
        // Bytes that wait for a timestamp packet cut at the end of an earlier
        // buffer cannot make room for this one, which does not complete it:
        // the packet is given up and they are decoded, the buffer after them.
        if (parsed && overflow &&
            dropCutTimestamp("A timestamp packet of the trace probe cut at the end of a buffer was not completed "
                             "before its stream filled")) {
            gen_free(overflow_reason);
            overflow_reason = nullptr;
            return true;
        }
        if (!parsed || overflow) {
            refuse_buffer(overflow_reason);
            overflow_reason = nullptr;
            refused = true;
            return false;
        }
        ss_overflow = 0;
        return true;
    };

    // 7.-8. The packet loop.
    bool test_stop = false;
    bool keep_going = process_queues(false);
    while (keep_going && (!extractor.all_streams_done() || append_waiting_buffer())) {
        const u32 room = outputRoom(this);
        if (room < MIN_FREE_ROOM || extractor.output_full() || stop_requested) break;
        if (GEN_XSWITCH(XSW_ETM4ReturnFullRandomly) && room % 20 == 0) test_stop = true;

        const u8 id = next_stream_id();
        if (id == inst_trace_id && !(iet_decode_only && stmStreamCount() != 0))
            decode_inst_packet();
        else if (id == data_trace_id && data_trace_on && !ignore_data && !(iet_decode_only && stmStreamCount() != 0))
            decode_data_packet();
        else if (!runSTMStream(id))
            reportMessage(ETM4_MSG_ERROR, "Invalid STM id %d", int(id));

        const bool had_data = extractor.has_data(id);
        const bool stopped = extractor.stop != 0;
        extractor.clear_stop();
        const bool has_data = extractor.has_data(id);
        if (!has_data || !had_data || stopped) {
            // Cut off at the end of the bytes (or interrupted by a callback):
            // parse the packet again once more bytes have come.
            extractor.rewind(id);
            resetDebugLine();
        } else {
            if (display_raw_packets) flushDebugLine(extractor.packet_bytes(id), extractor.packet_length(id));
            extractor.commit(id, false);
        }
        if (has_data) {
            if (!process_queues(false)) {
                GEN_ASSERT(opcode_error, "opcode_error");
                break;
            }
            if (inst_state != nullptr && inst_state->count > max_inst_queue) max_inst_queue = inst_state->count;
            if (data_state != nullptr && data_state->count > max_data_queue) max_data_queue = data_state->count;
        }
        // The end cookie belongs to the end of the chunk's own bytes.
        if (extractor.all_streams_done() && info->end_cookie != nullptr && !end_cookie_applied && !ss_overflow) {
            end_cookie_applied = 1;
            if (!applyEndCookie(info->end_cookie)) break;
        }
        if (test_stop) break;
    }
    gen_free(overflow_reason);
    if (refused) return;
    if (!keep_going) GEN_ASSERT(opcode_error, "opcode_error");

    // 9. End of chunk in a shingle decode. Records held back for want of
    // output room fill it as packets do.
    const u32 room = outputRoom(this);
    const bool full = test_stop || extractor.output_full() || room < MIN_FREE_ROOM;
    if (shingle && !full) end_of_chunk = 1;

    // 10. Final queue processing.
    if (info->last_chunk && !opcode_error && extractor.all_streams_done() && !full && room > MIN_FREE_ROOM) {
        process_queues(true);
        discardSpeculative();
    } else if (!opcode_error) {
        process_queues(overlap_merge_pending && !stop_requested);
    }

    // 11. Stop reason.
    if (!opcode_error) {
        if (!test_stop && !extractor.output_full() && outputRoom(this) >= MIN_FREE_ROOM) {
            result->stop_reason = DECODE_STOP_NORMAL;
            debugLog("Stop Reason: Normal");
        } else {
            result->stop_reason = DECODE_STOP_OUTPUT_FULL;
            debugLog("Stop Reason: Output Full");
        }
    } else {
        result->opcode_miss_addr = missing_opcode_addr;
        if (!abort_on_opcode_failure || read_target_opcodes) {
            result->stop_reason = DECODE_STOP_OPCODE_MISS;
            debugLog("Stop Reason: Opcode Miss");
        } else {
            result->stop_reason = DECODE_STOP_ERROR;
            gen_free(result->error_description);
            result->error_description = gen_sprintf_alloc("Unknown opcode at 0x%08I64x", missing_opcode_addr);
            debugLog("Stop Reason: Error");
        }
    }

    // 12. End position.
    if (start_cookie_saved) write_start_cookie();
    if (!in_random_decompression && !start_cookie_saved && info->start_cookie == nullptr && !info->first_chunk) {
        invalidEndCookie(result);
    } else if (!ss_overflow || info->raw_length == 0) {
        result->end_offset = frame_source->bytes_remaining();
    } else {
        result->start_offset = 0;
        result->end_offset = info->raw_length;
        if (outputItemCount() != 0) result->stop_reason = DECODE_STOP_OUTPUT_FULL;
    }
    debugLog("End Offset: %d", int(result->end_offset));

    // A trace that holds bytes only of other sources decodes to nothing: the
    // configured source ID is wrong, or the trace is another core's. Said
    // once per trace.
    if (info->first_chunk) no_source_notice = 0;
    if (!split_streams && !no_source_notice && extractor.other_id_bytes != 0) {
        CoreSight_Stream* inst = extractor.stream(inst_trace_id);
        if (inst != nullptr && extractor.stream_bytes == 0) {
            no_source_notice = 1;
            gen_warning("No trace of CoreSight Source ID 0x%x in this chunk: its %u bytes of trace data belong to "
                        "other trace IDs (the last 0x%x); check the configuration item \"CoreSight Source ID\"",
                        unsigned(inst_trace_id), unsigned(extractor.other_id_bytes), unsigned(extractor.other_id));
        }
    }

    // 13. Missing synchronisation: said when the whole trace, not only this
    // chunk, gave no instruction, so that it does not depend on where the
    // trace was cut. A last chunk whose output filled (with records, before
    // any instruction) goes on in the next decode: the trace has not ended.
    // When CoreSight timestamps are configured and the trace never carried
    // one, every instruction was held back for its time: that is what went
    // wrong, whatever other synchronisation the end of the trace lacks.
    if (info->last_chunk && result->stop_reason != DECODE_STOP_OUTPUT_FULL && !inst_output_seen &&
        inst_state != nullptr && !etm4_fully_synced(inst_state->tracestate)) {
        const char* text = ts_source_kind() == 1 && !inst_state->seen_timestamp
                               ? kTimestampsNotOutput
                               : etm4_missing_sync_text(inst_state->tracestate);
        if (text != nullptr) addTextPackets("%s", text);
    }
    // Separate streams take the time of their bytes from the probe's
    // absolute timestamps, and instructions before the first (or, after a
    // loss of synchronisation, before the next) have none: they are
    // followed and not output. Said with their count beside the trace's
    // text, as the answer is Normal, once the trace is decoded to its end:
    // a trace that carried none was followed to its end without output.
    if (info->last_chunk && result->stop_reason == DECODE_STOP_NORMAL && insts_before_absolute != 0 &&
        inst_state != nullptr) {
        const auto count = static_cast<unsigned long long>(insts_before_absolute);
        if (!inst_output_seen && !(inst_state->tracestate & ETM4_SYNC_ABSOLUTE_TIMESTAMP))
            gen_warning("No instruction of this trace was output: its buffers carried no absolute timestamp of the "
                        "trace probe, and with \"ETM Separate Streams\" instructions are output from the first one "
                        "on (%llu instructions were followed without it)",
                        count);
        else
            gen_warning("%llu instructions of this trace were followed and not output: they came before an absolute "
                        "timestamp of the trace probe, and with \"ETM Separate Streams\" instructions are output "
                        "from one on",
                        count);
    }

    // 14. Chunk-end timestamp.
    addChunkEndTimestamp(info, result);

    // 15. End of trace.
    if (info->last_chunk && result->stop_reason == DECODE_STOP_NORMAL && outputRoom(this) > MIN_FREE_ROOM) {
        debugLog("Max Inst Q %d Max Data Q %d", int(max_inst_queue), int(max_data_queue));
        endOfTraceFlush();
    }

    // The trace ended: what its separate-streams buffers left waiting is
    // said and dropped, so that neither the end cookie nor the next trace
    // has it.
    if (split_streams && info->last_chunk && result->stop_reason == DECODE_STOP_NORMAL && !stop_requested &&
        extractor.all_streams_done())
        dropWhatWaits(false);

    // 16. Cookies, STM/ITM output, branch dump.
    saveCookieState(result);
    finishSTMOutput();
    if (GEN_XSWITCH(XSW_ETM4TraceToFile)) closeBranchDump();
}

const char* etm4_missing_sync_text(u8 flags) {
    if (!(flags & ETM4_SYNC_ASYNC)) return "No A-sync Found";
    if (!(flags & ETM4_SYNC_ADDRESS)) return "No Address Found";
    if (!(flags & ETM4_SYNC_CONTEXT)) return "No Context Found";
    if (!(flags & ETM4_SYNC_OS_CONTEXT)) return "No OS Context Found";
    if (!(flags & ETM4_SYNC_CONDITIONAL)) return "No Conditional Sync Found";
    if (!(flags & ETM4_SYNC_TIMESTAMP)) return "No Timestamp Found";
    if (!(flags & ETM4_SYNC_ABSOLUTE_TIMESTAMP)) return "No Absolute Timestamp Found";
    return nullptr;
}

namespace {

u32 json_array_length(const JsValue* v) { return JsValue_IsArray(v) ? v->count : 0; }

JsValue* json_array_at(const JsValue* v, u32 i) {
    return JsValue_IsArray(v) && i < v->count ? v->value.elements[i] : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces of the chunk driver

u32 TracePluginETM4::buildStreamList(StreamEntry* list) {
    u32 n = 0;
    const u32 stm_count = stmStreamCount();
    if (!(iet_decode_only && stm_count != 0)) {
        list[n++] = {inst_trace_id, 13};
        if (data_trace_on && !ignore_data) list[n++] = {data_trace_id, 9};
    }
    for (u32 i = 0; i < stm_count && n < CS_MAX_STREAMS; i++) list[n++] = {stmStreamId(i), 1};
    return n;
}

Abstract_CoreSight_Frame_Source* TracePluginETM4::chooseFrameSource(const u8* data, u32 length, bool probe_timestamps) {
    if (in_random_decompression) {
        random_reformatter.init(data, length, inst_trace_id);
        return &random_reformatter;
    }
    if (sink.kind == 0 || sink.kind == 5) return initProbeSource(data, length, probe_timestamps);
    etb_reformatter.init(data, length);
    return &etb_reformatter;
}

void TracePluginETM4::discardSpeculative() { discard_inst_queue(); }

void TracePluginETM4::endOfTraceFlush() { free_all_etm4_data(); }

void TracePluginETM4::addChunkEndTimestamp(DecodeInfo* info, DecodeResult* result) {
    const u64 last = stmLastTimestamp();
    if (!GEN_XSWITCH(XSW_TraceChunkEndTimestamp) || result->stop_reason != DECODE_STOP_NORMAL || last == 0 ||
        !WDTraceConfig::applies(&init_data))
        return;
    const u64 converted = convertTimestamp(last);
    if (!iet_decode_only && (!info->last_chunk || converted <= currentTimestamp())) return;
    addRawTextPacket("", converted, false);
}
