// TracePluginReformatter: probe-injected events, the reformatter-related
// configuration, the injected-event queue and the trace-sink value.
// (Construction and everything that touches the spool state or the arch
// reformatter is in reformatter_spool.cpp.)
#include "coresight/reformatter.h"

#include <cstdint>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "host/decode/packet_buffer.h"
#include "host/bytestream/tbs_stream_buf.h"

// Output room below which reportMessage drops its message.
static constexpr u32 REPORT_MIN_ROOM = 128;

// Frees the owned buffer and sets the pointer to null, so the info no longer points at released
// memory.
void TraceSinkInfo::release() {
    gen_free(buffer);
    buffer = nullptr;
}

// An absent item counts as off; a Bool item is read as a Bool, and any other type is read as a
// number where non-zero is on.
bool hsstFrameStartBit(const TraceConfigItems& items) {
    const TraceConfigItem* item = items.find(TCN_HSST_FRAME_START_BIT);
    if (item == nullptr) return false;
    if (item->type == TCI_BOOL) return items.getBool(TCN_HSST_FRAME_START_BIT);
    return items.getNum(TCN_HSST_FRAME_START_BIT) != 0;
}

// ---------------------------------------------------------------------------
// Logging and reporting

void TracePluginReformatter::vlogLine(const char* fmt, va_list args) {
    // Returns before formatting unless a raw-packet file is open, or raw packets are displayed
    // with at least REPORT_MIN_ROOM free. A line with nowhere to go therefore costs no allocation.
    if (!rawPacketsFileOpen() && (!display_raw_packets || outputRoom(this) < REPORT_MIN_ROOM)) return;
    // The text is heap-allocated here and freed at the end, whichever destination takes it.
    char* text = gen_vsprintf_alloc(fmt, args);
    // An open file takes precedence over String packets, and in that case the room was not checked
    // above.
    if (rawPacketsFileOpen())
        info("%s", text);
    else
        addTextPackets("%s", text);
    gen_free(text);
}

void TracePluginReformatter::logLine(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlogLine(fmt, args);
    va_end(args);
}

u32 TracePluginReformatter::outputRoom(TracePlugin* plugin) {
    if (plugin == nullptr) return 0;
    // Asked for every instruction: the decode's own copy of the direct
    // bytestream choice, not the switch lookup behind directBytestream().
    if (plugin->direct_bytestream) {
        // Room is the gap from cursor to limit. A missing ring, a cursor at or past the limit, or
        // a recorded reservation error each give 0.
        const TBS_Stream_Buf* b = plugin->bytestream_ring;
        // A stream whose space could not be reserved takes nothing more.
        return b != nullptr && b->limit > b->cursor && b->reserveError == 0 ? u32(b->limit - b->cursor) : 0;
    }
    // Outside direct-bytestream mode the room is the packet ring's free slots, or 0 without a
    // ring.
    return plugin->packet_ring != nullptr ? plugin->packet_ring->freeSlots() : 0;
}

void TracePluginReformatter::reportMessage(int code, const char* fmt, ...) {
    // Error text must never displace the packets of a nearly full buffer.
    if (outputRoom(this) < REPORT_MIN_ROOM) return;
    va_list args;
    va_start(args, fmt);
    vaddMessage(code, fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Configuration

bool TracePluginReformatter::knowsConfigItem(const char* name) const { return TraceConfigItems_IsKnownName(name); }

u32 TracePluginReformatter::configItemTypes(const char* name) const { return TraceConfigItems_KnownTypes(name); }

bool TracePluginReformatter::configure() {
    // configureReformatter runs before any of the items below are set or read.
    configureReformatter();

    TraceConfigItems& items = config_items;
    items.setBool(TCN_PLUGIN_CAN_REFORMAT, true);
    items.setHidden(TCN_PLUGIN_CAN_REFORMAT, true);
    items.setTemporary(TCN_PLUGIN_CAN_REFORMAT, true);

    // Timestamps are reported as embedded in packets exactly when the reformat item is on.
    reformatting_on = items.getBool(TCN_PLUGIN_REFORMAT);
    plugin_info.timestamps_embedded_in_packets = reformatting_on;

    items.setNum(TCN_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK, 64);
    items.setHidden(TCN_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK, true);
    items.setTemporary(TCN_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK, true);

    items.setBool(TCN_PLUGIN_HANDLES_STAT_BEFORE_RUN, true, true);

    // hsstFrameStartBit accepts either item form; the member stores 0 or 1.
    hsst_frame_start_bit = hsstFrameStartBit(items) ? 1 : 0;
    // With the tag-byte item on, the tag is 'S' for core numbers 30 and above, otherwise 'M'. With
    // the item off, hsst_tag_byte keeps whatever value it already had.
    if (items.getBool(TCN_HSST_TAG_BYTE)) hsst_tag_byte = init_data.core_num >= 30 ? 'S' : 'M';

    separate_streams = items.getBool(TCN_ETM_SEPARATE_STREAMS);

    const u32 sink_value = u32(items.getChoiceInt(TCN_TRACE_SINK));
    TraceSinkInfo sink = decode_trace_sink(sink_value);
    // Only the ETR kind (3) loads the ETR base, size and size-from-section items. Any other sink
    // zeroes them, so no values from an earlier configuration remain.
    etr_sink = sink.kind == TRACE_SINK_KIND_ETR;
    if (etr_sink) {
        etr_base_address = TraceConfigItems_GetEtrBaseAddress(&items);
        etr_size = items.getNum(TCN_ETR_SIZE);
        etr_size_from_section = items.getNum(TCN_ETR_SIZE_FROM_SECTION) != 0;
    } else {
        etr_base_address = 0;
        etr_size = 0;
        etr_size_from_section = 0;
    }
    sink.release();
    return true;
}

// Splits a "Trace Sink" choice value by its low nibble. Nibbles 12 to 15 are special values, and
// the rest carry kind, index and base address.
TraceSinkInfo TracePluginReformatter::decode_trace_sink(u32 value) {
    TraceSinkInfo info{};
    const u32 low = value & 0xF;
    switch (low) {
    // The special nibbles give kind 0, or kind 1 for 15, always with index -1. The base is 1, all
    // ones, or the value's upper 20 bits, depending on the case.
    case 12:
        info.kind = 0;
        info.base_address = 1;
        info.index = -1;
        break;
    case 13:
        info.kind = 0;
        info.base_address = 0xFFFFFFFF;
        info.index = -1;
        break;
    case 14:
        info.kind = 0;
        info.base_address = value & ~0xFFFu;
        info.index = -1;
        break;
    case 15:
        info.kind = 1;
        info.base_address = 0xFFFFFFFF;
        info.index = -1;
        break;
    default:
        // Other nibbles are the kind itself, clamped at 6, so 7 to 11 all become 6. For example,
        // 0x12345673 has low nibble 3 and gives kind 3 (ETR), index 0x67 and base 0x12345000.
        info.kind = i32(low > 6 ? 6 : low);
        info.base_address = value & ~0xFFFu;
        info.index = i16((value >> 4) & 0xFF);
        break;
    }
    return info;
}

// ---------------------------------------------------------------------------
// Virtual operations: base behaviour

u64 TracePluginReformatter::convertTimestamp(u64 ticks) { return ticks; }

bool TracePluginReformatter::linkSyncError() {
    // Only with the bail-on-sync-failure switch on does this report and return true. The message
    // appears once until reset clears link_sync_error_reported; with the switch off the result is
    // always false.
    if (!GEN_XSWITCH(XSW_TraceDecoderBailOnSyncFailure)) return false;
    if (!link_sync_error_reported) {
        addMessage(REFORMAT_MSG_ERROR, "Unrecoverable trace link synchronization error");
        link_sync_error_reported = 1;
    }
    return true;
}

// type is record byte 2 as passed by deliverProbeRecord. value is bytes 4-7 big-endian and appears
// only in the trigger-parse, pod-error and unknown-event texts.
void TracePluginReformatter::handleInjectedEvent(int type, const ProbeRecord* record) {
    const u32 value = record->value();
    switch (type) {
    case PROBE_EVENT_TRACE_START:
        traceStart();
        break;
    case PROBE_EVENT_AUTOTUNE:
        // An autotune event counts only with subtype 6 in byte 3. addAutotuneEvent still adds
        // nothing while autotune_event is negative.
        if (record->bytes[3] == PROBE_AUTOTUNE_SUBTYPE) addAutotuneEvent();
        break;
    case PROBE_EVENT_NO_FRAME_START:
        // With the sync-error switch off, a missing frame start is ignored entirely: no notice, no
        // protocol error and no message.
        if (GEN_XSWITCH(XSW_CoresightSyncError)) {
            notifyUserOfTraceProblem(
                "No Coresight Frame Start.\n\nYour target is generating trace data that does not meet the\n"
                "Coresight specification. Please contact Tarnwick Support\nfor help resolving this issue.\n",
                nullptr);
            protocolError();
            addMessage(REFORMAT_MSG_PROTOCOL_ERROR, "Failed to find Coresight frame start.");
        }
        break;
    case PROBE_EVENT_SLOW_CLOCK:
        addMessage(REFORMAT_MSG_ERROR, "Trace clock is running very slowly.");
        break;
    case PROBE_EVENT_NO_CLOCK:
        notifyUserOfTraceProblem(
            "No Trace Clock.\n\nYour target is not outputting a trace clock.\n"
            "Please contact Tarnwick Support For help resolving this issue.\n",
            "twprobe.section.trace_clock_generation_and_stability");
        // Clock loss becomes an error message only when configured so. Otherwise it is just a log
        // line, which logLine may drop.
        if (trace_clock_loss_is_error)
            addMessage(REFORMAT_MSG_ERROR, "No Trace Clock.");
        else
            logLine("No Trace Clock at Start");
        break;
    case PROBE_EVENT_AURORA_DOWN:
        notifyUserOfTraceProblem(
            "Aurora  Link Down at Start.\n\nThe Aurora link between your target and the Velmark Probe is down.\n"
            "It must be configured before trace can be collected.\n",
            "twprobe.section.hsst_additional_considerations");
        addMessage(REFORMAT_MSG_ERROR, "Aurora Link Down at Start.");
        break;
    case PROBE_EVENT_AURORA: {
        static const char* const errors[] = {"Aurora soft error.", "Aurora hard error.", "Aurora frame error.",
                                             "Aurora CRC error.", "Aurora Bad Sync error."};
        // The Aurora subtype comes from byte 7: 1 up, 2 down, 8 sync. Subtypes 3 to 7 index
        // errors[sub - 3], so 6 gives the CRC error, and the range check keeps the index within
        // the five entries.
        const u8 sub = record->bytes[7];
        if (sub == 1) {
            logLine("Aurora link now up.");
        } else if (sub == 2) {
            logLine("Aurora link now down.");
        } else if (sub >= 3 && sub <= 7) {
            protocolError();
            addMessage(REFORMAT_MSG_PROTOCOL_ERROR, "%s", errors[sub - 3]);
        } else if (sub == 8) {
            logLine("Aurora Sync");
        } else {
            logLine("Unknown HSST Injected Event: %d.", int(sub));
        }
        break;
    }
    case PROBE_EVENT_TRIGGER_PARSE:
        addMessage(REFORMAT_MSG_ERROR, "Trigger Parsing Error 0x%08x", value);
        break;
    case PROBE_EVENT_POD_ERROR:
        protocolError();
        addMessage(REFORMAT_MSG_PROTOCOL_ERROR, "Pod Error 0x%08x", value);
        break;
    case PROBE_EVENT_DISCONTINUITY:
        notify_injected_discontinuity();
        break;
    default:
        logLine("Unknown Injected Event: %d 0x%08x", type, value);
        break;
    }
}

void TracePluginReformatter::triggerExternal(bool with_text) {
    // deliverProbeRecord asks for the text when bit 0 of record byte 7 is clear.
    addEventPacket(0);  // "Trigger"
    if (with_text) addTextPackets("Trigger type: External");
}

void TracePluginReformatter::probeTrigger() {}

void TracePluginReformatter::addMarker(u64 value) { TracePlugin::addMarker(value); }

void TracePluginReformatter::absoluteTimestampSeen(u64) {}

void TracePluginReformatter::statusChanged(u32 status, u32 pc) {
    logLine("Status Changed to %u, pc=0x%08x", status, pc);
}

void TracePluginReformatter::statusChangedEx(u32 status, u32 pc) {
    logLine("Status Changed to %u, pc=0x%08x", status, pc);
}

void TracePluginReformatter::regInfo(u8 reg, u32 value) { logLine("Reg Info (%d) == 0x%08x", int(reg), value); }

void TracePluginReformatter::traceStart() { logLine("Trace Start"); }

void TracePluginReformatter::probeWalltime(const ProbeRecord* record) {
    if (!acceptsWalltime()) return;
    // The record's bytes 1-7 hold microseconds, split into whole seconds and the remainder;
    // 3,500,000 gives 3 s and 500000 µs. With the base acceptsWalltime returning false, nothing is
    // added.
    const u64 t = record->value56();  // microseconds
    const u64 timestamp = currentTimestamp();
    addWallClockSyncPacket(t / 1000000, u32(t % 1000000), timestamp);
}

void TracePluginReformatter::protocolError() {
    logLine("Protocol Error");
    // The memory-conflict warning is given at most once until reset. It appears only for an ETR
    // sink whose size was not taken from a section.
    if (etr_sink && !etr_size_from_section && !memory_warning_given) {
        printOnce(-65535,
                  "Errors in trace retrieved from memory starting at 0x%I64x may be caused by memory conflicts. "
                  "See documentation on .twk_etr_buffer in the Tarnwick Probe manual for more information",
                  etr_base_address);
        memory_warning_given = 1;
    }
}

void TracePluginReformatter::notify_injected_discontinuity() {
    logLine("Injected Discontinuity Event");
    addEventPacket(1);  // "Trace Disabled"
}

void TracePluginReformatter::addAutotuneEvent() {
    // A negative autotune_event disables the event.
    if (autotune_event >= 0) addEventPacket(autotune_event);
}

// Captured-data code 3 lands here; the base only forgets the collected words.
void TracePluginReformatter::probeDataCaptured(u32) { clearCapturedData(); }

void TracePluginReformatter::itmStimulus(u8 port, u32 value) {
    logLine("ITM stimulus on port %u: 0x%08x", u32(port), value);
}

void TracePluginReformatter::alternateTraceId(u8 id, const u8* bytes, u8 count) {
    logLine("Alternate trace ID 0x%02x: %02x %02x %02x %02x (%d bytes)", u32(id), u32(bytes[0]), u32(bytes[1]),
            u32(bytes[2]), u32(bytes[3]), int(count));
}

bool TracePluginReformatter::acceptsWalltime() { return false; }

u64 TracePluginReformatter::currentTimestamp() { return 0; }

// ---------------------------------------------------------------------------
// Probe records

void TracePluginReformatter::deliverProbeRecord(const ProbeRecord* record) {
    const u8* b = record->bytes;
    const u32 value = record->value();
    switch (record->type()) {
    case PROBE_REC_STATUS:
        statusChanged(b[3], value);
        break;
    case PROBE_REC_TRIGGER:
        // The trigger text is wanted when bit 0 of byte 7 is clear.
        triggerExternal((b[7] & 1) == 0);
        break;
    case PROBE_REC_STATUS_REG:
        statusChangedEx(b[3], value);
        // The register number is the low four bits of the status byte, so a status of 0x13 gives
        // register 3.
        regInfo(u8(b[3] & 15), value);
        break;
    case PROBE_REC_REG_INFO:
        regInfo(u8(b[3] & 15), value);
        break;
    case PROBE_REC_EVENT:
        handleInjectedEvent(b[2], record);
        break;
    case PROBE_REC_WALLTIME:
        probeWalltime(record);
        break;
    case PROBE_REC_CAPTURED_DATA: {
        // The big-endian code in bytes 2-3 selects the action: 1 stores a word, 2 sets the second
        // half of the last stored word, and 3 reports consumption. Other codes are ignored.
        const u32 code = (u32(b[2]) << 8) | b[3];
        if (code == 1) {
            // Once REFORMAT_CAPTURED_MAX words are kept, or once any word has been dropped, words
            // are only counted, saturating at 0xFFFFFFFF. Testing captured_beyond keeps the stored
            // words an unbroken prefix of what arrived.
            if (captured_count == REFORMAT_CAPTURED_MAX || captured_beyond != 0) {
                if (captured_beyond != 0xFFFFFFFFu) captured_beyond++;
                break;
            }
            if (captured_count == captured_capacity) {
                // Capacity doubles from 8, so it reaches the 256-word cap after 8, 16, 32, 64 and
                // 128.
                u32 cap = captured_capacity ? captured_capacity * 2 : 8;
                captured_data = static_cast<CapturedDataWord*>(
                    gen_realloc_array(captured_data, cap, sizeof(CapturedDataWord)));
                captured_capacity = cap;
            }
            captured_data[captured_count++] = CapturedDataWord{value, 0};
        } else if (code == 2) {
            // The second word of the last word captured, when it was kept.
            if (captured_count != 0 && captured_beyond == 0) captured_data[captured_count - 1].second = value;
        } else if (code == 3) {
            probeDataCaptured(value);
        }
        break;
    }
    default:
        break;  // 6 (the probe sources' own), 7, 8, 10 to 15
    }
}

// ---------------------------------------------------------------------------
// Injected-event queue

void TracePluginReformatter::queueInjectedEvent(const ProbeRecord* record) {
    // The zeroed allocation leaves next null. position is the write pointer's address, compared
    // later against the address given to deliverQueuedEvents.
    auto* e = static_cast<InjectedEventEntry*>(gen_calloc_checked(1, sizeof(InjectedEventEntry)));
    e->position = u64(reinterpret_cast<uintptr_t>(write_pos));
    e->record = *record;
    // Appending at the tail keeps records in injection order. An empty queue has both head and
    // tail null.
    if (event_queue_tail != nullptr)
        event_queue_tail->next = e;
    else
        event_queue_head = e;
    event_queue_tail = e;
}

void TracePluginReformatter::clearInjectedEvents() {
    // Frees every entry without delivering it; the tail is cleared after the loop so the next
    // queueInjectedEvent starts a new list.
    while (InjectedEventEntry* e = event_queue_head) {
        event_queue_head = e->next;
        gen_free(e);
    }
    event_queue_tail = nullptr;
}

void TracePluginReformatter::deliverQueuedEvents(const u8* position) {
    const u64 limit = u64(reinterpret_cast<uintptr_t>(position));
    // Stops at the first head entry that lies beyond position or finds too little room. That entry
    // and all after it stay queued in order.
    while (event_queue_head != nullptr && event_queue_head->position <= limit &&
           outputRoom(this) >= CS_RECORD_MIN_ROOM) {
        InjectedEventEntry* e = event_queue_head;
        event_queue_head = e->next;
        // Emptying the queue clears the tail too, so the next queueInjectedEvent sets the head.
        if (event_queue_head == nullptr) event_queue_tail = nullptr;

        const ProbeRecord* r = &e->record;
        const u8* b = r->bytes;
        if (r->type() == PROBE_REC_ITM) {
            // ITM records act only with one of these two switches on; otherwise they are just
            // freed.
            if (GEN_XSWITCH(XSW_WDMultipleELFTrace) || GEN_XSWITCH(XSW_DecodeITMasData)) {
                // Byte 2 equal to 1 marks an error whose kind is in byte 3. Any other value is a
                // stimulus write with the port in the low five bits of byte 3.
                if (b[2] == 1) {
                    switch (b[3]) {
                    case 1:
                        addMessage(REFORMAT_MSG_ERROR, "Invalid ITM byte 0x%02x", r->value() & 0xFF);
                        break;
                    case 2:
                        addMessage(REFORMAT_MSG_ERROR, "ITM packet lost due to due to processing limitation");
                        break;
                    case 3:
                        addMessage(REFORMAT_MSG_FIFO_OVERFLOW, "ITM overflow");
                        break;
                    case 4:
                        addTextPackets("ITM sync");
                        break;
                    default:
                        addMessage(REFORMAT_MSG_ERROR, "ITM unhandled error %d", int(b[3]));
                        break;
                    }
                } else {
                    itmStimulus(u8(b[3] & 31), r->value());
                }
            }
        } else if (r->type() == PROBE_REC_ALT_TRACE_ID) {
            // The alternate ID is in byte 2, with 1 to 4 bytes from byte 4; the count is the low
            // two bits of byte 3 plus one.
            alternateTraceId(b[2], b + 4, u8((b[3] & 3) + 1));
        } else {
            deliverProbeRecord(r);
        }
        gen_free(e);
    }
}

// ---------------------------------------------------------------------------
// Chunk bookkeeping

void TracePluginReformatter::logReformatResult(DecodeInfo* info, DecodeResult* result, u32 formatted) {
    // held is the number of bytes written into the reformat buffer. Clamping formatted to it keeps
    // read_pos at or after the buffer start: held 100 with formatted 150 puts read_pos at the
    // start.
    const u32 held = write_pos != nullptr ? u32(write_pos - reformat_buffer) : 0;
    if (formatted > held) formatted = held;  // never before the buffer start
    read_pos = write_pos - formatted;

    const u32 stop = result->stop_reason;
    // Past the threshold, or on Output Full or an opcode miss, the whole raw chunk is reported
    // consumed and no more data is requested. Otherwise the end offset is the unformatted count
    // and more data is welcome.
    if (formatted > reformat_threshold || stop == DECODE_STOP_OUTPUT_FULL || stop == DECODE_STOP_OPCODE_MISS) {
        result->end_offset = info->raw_length;
        ready_for_more_data = 0;
        logLine("Reformat: 0x%0x formatted bytes, 0x%0x unformatted bytes, stop reason %d", formatted,
                unformatted_bytes, int(stop));
    } else {
        result->end_offset = unformatted_bytes;
        ready_for_more_data = 1;
        logLine("Reformat: 0x%0x formatted bytes, 0x%0x unformatted bytes, stop reason %d, ready for more data.",
                formatted, unformatted_bytes, int(stop));
    }
    // A finished decode, or a normal stop on the last chunk, rewinds both positions so the next
    // chunk starts at the buffer start.
    if (stop == DECODE_STOP_FINISHED || (stop == DECODE_STOP_NORMAL && info->last_chunk)) {
        read_pos = reformat_buffer;
        write_pos = reformat_buffer;
        logLine("Reformat: finished chunk");
    }
}

void TracePluginReformatter::reset() {
    unformatted_bytes = 0;
    link_sync_error_reported = 0;
    resetSpool();
    read_pos = reformat_buffer;
    write_pos = reformat_buffer;
    ready_for_more_data = 1;
    absolute_timestamp_seen = 0;
    // Queued records are freed, not delivered, so events waiting from the previous run never reach
    // the output.
    clearInjectedEvents();
    memory_warning_given = 0;
}
