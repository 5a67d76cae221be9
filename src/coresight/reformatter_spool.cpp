// TracePluginReformatter: construction and destruction, the spool state's
// configuration and the reformat buffer driven through an arch reformatter.
#include <cstdint>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/reformatter.h"

#include "coresight/probe_reformat.h"

// Read once in the constructor into extra_timestamp_checks; the switch is declared with 0 as its
// default.
GSWITCH_DECLARE(TraceSpoolExtraTimestampChecks, 0);

// Default probe timestamp period (ticks per time unit, as numerator/denominator).
static constexpr i32 SPOOL_PERIOD_NUM = 480000;
// These defaults stay in force unless configureReformatter() finds a nonzero numerator or
// denominator item.
static constexpr i32 SPOOL_PERIOD_DEN = 61;

// The spool is allocated zero-filled before anything else touches it. The arch reformatter starts
// unset: reformat_data() writes nothing until setArchReformatter() supplies one.
TracePluginReformatter::TracePluginReformatter(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init) {
    spool = static_cast<SpoolState*>(gen_calloc_checked(1, sizeof(SpoolState)));
    plugin_info.can_decode_in_parallel = 0;
    reset();
    reformat_buffer_size = REFORMAT_BUFFER_SIZE;
    arch_reformatter = nullptr;
    autotune_event = addEventDescription("Trace Autotune", false, false, false, false, 2);
    trace_clock_loss_is_error = 0;
    spool->period_num = SPOOL_PERIOD_NUM;
    spool->period_den = SPOOL_PERIOD_DEN;
    extra_timestamp_checks = GSWITCH(TraceSpoolExtraTimestampChecks);
}

// The object owns arch_reformatter and both buffers. spool->collected is freed through spool
// before spool itself, and the null check guards that dereference.
TracePluginReformatter::~TracePluginReformatter() {
    gen_free(reformat_buffer);
    gen_free(timestamp_buffer);
    delete arch_reformatter;
    if (spool != nullptr) gen_free(spool->collected);
    gen_free(spool);
    gen_free(captured_data);
    clearInjectedEvents();
}

// Clears the spool state, then reapplies the configuration items to it.
void TracePluginReformatter::resetSpool() {
    spool_reset_state(spool);
    configureReformatter();
}

void TracePluginReformatter::configureReformatter() {
    TraceConfigItems& items = config_items;
    spool->verify_packets = items.getBool(TCN_PLUGIN_REFORMAT_PACKET_VERIFY);

    const TraceConfigItem* source = items.find(TCN_TIMESTAMPS_SOURCE);
    // Timestamps count as in the data only when TCN_TIMESTAMPS is on and, if a source item exists,
    // its choice is 1. When the item is absent, the data is taken as the source.
    spool->timestamps_in_data =
        items.getBool(TCN_TIMESTAMPS) && (source == nullptr || items.getChoiceInt(TCN_TIMESTAMPS_SOURCE) == 1);

    // Without one of the two switches or with ITM trace off, itm_id is 0xFF rather than a
    // configured source ID.
    if ((GEN_XSWITCH(XSW_WDMultipleELFTrace) || GEN_XSWITCH(XSW_DecodeITMasData)) &&
        items.getBool(TCN_ENABLE_ITM_TRACE))
        spool->itm_id = u8(items.getNum(TCN_ITM_SOURCE_ID));
    else
        spool->itm_id = 0xFF;
    spool->itm_pid_port = u8(items.getNum(TCN_ITM_PID_PORT));
    spool->alternate_id = 0xFFFFFFFF;

    // A zero period would divide by zero when the tick base is set: keep the
    // previous value then.
    if (items.find(TCN_TIMESTAMP_PERIOD_NUMERATOR) != nullptr) {
        i32 n = i32(items.getNum(TCN_TIMESTAMP_PERIOD_NUMERATOR));
        if (n != 0) spool->period_num = n;
    }
    if (items.find(TCN_TIMESTAMP_PERIOD_DENOMINATOR) != nullptr) {
        i32 d = i32(items.getNum(TCN_TIMESTAMP_PERIOD_DENOMINATOR));
        if (d != 0) spool->period_den = d;
    }

    spool->frame_start_flag = 0;
    spool->hsst_frame_start_bit = hsstFrameStartBit(items) ? 1 : 0;

    // Runs last, so the arch reformatter sees every spool field set above.
    if (arch_reformatter != nullptr) arch_reformatter->configure();
}

// Idempotent once allocated. timestamp_buffer holds one u64 per data byte, so both buffers index
// in step; a size of N gives 8N bytes of timestamps.
void TracePluginReformatter::allocateReformatBuffer() {
    if (reformat_buffer != nullptr) return;
    reformat_buffer = static_cast<u8*>(gen_calloc_checked(reformat_buffer_size, 1));
    timestamp_buffer = static_cast<u64*>(gen_calloc_checked(reformat_buffer_size, sizeof(u64)));
    read_pos = reformat_buffer;
    write_pos = reformat_buffer;
    timestamp_write_pos = timestamp_buffer;
}

// Takes ownership. Passing the current pointer again keeps it alive instead of deleting it.
void TracePluginReformatter::setArchReformatter(ArchReformatter* reformatter) {
    if (reformatter != arch_reformatter) delete arch_reformatter;
    arch_reformatter = reformatter;
}

void TracePluginReformatter::setCoreFilter(bool on) {
    if (arch_reformatter != nullptr) arch_reformatter->setCoreFilter(on);
}

// The tick base is updated even when no data is taken, because it runs before the
// ready_for_more_data check.
void TracePluginReformatter::reformat_data(DecodeInfo* info) {
    const u32 length = info->raw_length;
    const bool too_much = length > reformat_buffer_size;
    if (too_much) addMessage(REFORMAT_MSG_ERROR, "Too much data.");
    if (arch_reformatter == nullptr) addMessage(REFORMAT_MSG_ERROR, "Internal Error: Reformatter not set up");

    if (info->first_chunk && info->last_timestamp_set) {
        // tick base = t * den / num without an intermediate overflow for the
        // default period.
        const i64 num = spool->period_num;
        const i64 den = spool->period_den;
        const u64 t = info->last_timestamp;
        // Splitting den/num into quotient and remainder gives floor(den*t/num). For example, den
        // 10, num 4, t 3: 2*3 + (2*3)/4 = 6 + 1 = 7 = floor(30/4).
        if (num != 0) spool->tick_base = u64(den / num) * t + (u64(den % num) * t) / u64(num);
    }

    if (!ready_for_more_data) return;
    // A chunk larger than the buffer or no reformatter to run: nothing is
    // written (the reports above say why).
    if (too_much || arch_reformatter == nullptr) return;
    allocateReformatBuffer();

    // Move what is left to the front.
    if (read_pos == nullptr || read_pos < reformat_buffer || read_pos > write_pos) read_pos = write_pos;
    const u32 moved = u32(write_pos - read_pos);
    const u32 shift = u32(read_pos - reformat_buffer);
    // Unread bytes and their timestamps move by the same shift to stay aligned. Queued event
    // positions drop by the shift, and one already passed is clamped to 0.
    if (shift != 0) {
        memmove(reformat_buffer, read_pos, moved);
        memmove(timestamp_buffer, timestamp_buffer + shift, sizeof(u64) * moved);
        for (InjectedEventEntry* e = event_queue_head; e != nullptr; e = e->next)
            e->position = e->position > shift ? e->position - shift : 0;
    }
    read_pos = reformat_buffer;
    write_pos = reformat_buffer + moved;
    // Without timestamps in the data, the timestamp write position starts at the buffer's front.
    timestamp_write_pos = spool->timestamps_in_data ? timestamp_buffer + moved : timestamp_buffer;
    room = i32(reformat_buffer_size - moved);

    // Type 0 passes the chunk whole. Types 1 and 2 take 8-byte units and note the leftover, so
    // length 20 gives 2 units and unformatted_bytes 4. The last chunk also flushes pending
    // timestamps.
    switch (arch_reformatter->type()) {
    case 0:
        arch_reformatter->reformat(length, info->raw_data, 0);
        break;
    case 1:
        unformatted_bytes = length % 8;
        ReformatTimestampPackets(spool, length / 8, info->raw_data, &write_pos, &timestamp_write_pos, &room,
                                 nullptr, arch_reformatter);
        if (info->last_chunk)
            ReformatFlushTimestampPackets(spool, &write_pos, &timestamp_write_pos, &room, nullptr,
                                          arch_reformatter);
        break;
    case 2:
        unformatted_bytes = length % 8;
        HSSTReformatBuffer(spool, length / 8, info->raw_data, &write_pos, &timestamp_write_pos, &room,
                           HSSTReformatChunk, arch_reformatter);
        if (info->last_chunk) HSSTReformatTimestamps(spool, &write_pos, &timestamp_write_pos, &room, arch_reformatter);
        break;
    default:
        addMessage(REFORMAT_MSG_ERROR, "Internal Error: Unexpected reformatter type");
        break;
    }

    // When the chunk produced no bytes, queued events are delivered at read_pos now, since no
    // later byte will carry them.
    if (write_pos == read_pos) deliverQueuedEvents(read_pos);

    const u64 stamps = u64(timestamp_write_pos - timestamp_buffer);
    // Once any timestamp was written there must be exactly one per byte in the buffer.
    if (stamps != 0 && stamps != u64(write_pos - reformat_buffer))
        addMessage(REFORMAT_MSG_ERROR, "reformat_data(): timestamps and data length do not match!");
}
