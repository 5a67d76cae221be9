// Preparing a decode's input from the raw-data segment (or from a transcript
// in replay).
#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/plugin/trace_plugin.h"
#include "util/ut_string.h"

static void read_replay_chunk(u32* bytes_out) {
    if (!replaybuf) replaybuf = (u8*)gen_new(TS_TRANSFER_BUF_SIZE);
    u8 count_bytes[4];
    gen_assert_check(read(xscript_rawdata_file, count_bytes, 4) == 4,
                     "read(xscript_rawdata_file, &bytes, sizeof(int)) == sizeof(int)", __FILE__, __LINE__, 0);
    u32 bytes = (u32)count_bytes[0] | ((u32)count_bytes[1] << 8) | ((u32)count_bytes[2] << 16) |
                ((u32)count_bytes[3] << 24);
    gen_assert_check(bytes <= TS_TRANSFER_BUF_SIZE, "bytes <= TS_TRANSFER_BUF_SIZE", __FILE__, __LINE__, 0);
    u32 got = 0;
    while (got < bytes) {
        ssize_t n = read(xscript_rawdata_file, replaybuf + got, bytes - got);
        if (n <= 0) break;
        got += (u32)n;
    }
    gen_assert_check(got == bytes, "read(xscript_rawdata_file, replaybuf, bytes) == bytes", __FILE__, __LINE__, 0);
    *bytes_out = bytes;
}

static void append_transcript_chunk(const u8* base, u32 length) {
    u8 count_bytes[4] = {(u8)length, (u8)(length >> 8), (u8)(length >> 16), (u8)(length >> 24)};
    gen_write(xscript_rawdata_file, count_bytes, 4);
    gen_write(xscript_rawdata_file, base, length);
}

static JsValue* parse_cookie(const char* text, const char* which) {
    if (!text || !*text) return nullptr;
    UTString error;
    JsValue* v = JsParse(text, &error);
    if (!v || (error.c_str() && *error.c_str())) {
        GEN_ASSERT(false, "Decode %s JsParse error: %s", which, error.c_str() ? error.c_str() : "");
    }
    return v;
}

void* TracePlugin::prepareDecode(DecodeRequest* request, DecodeInfo* info) {
    const u32 unit = getBytesPerUnit();
    const u8* base = nullptr;
    void* view = nullptr;
    u64 available = ~(u64)0;  // bytes known to be readable behind base (replay only)

    if (trace_replay_active) {
        u32 bytes = 0;
        read_replay_chunk(&bytes);
        base = replaybuf;
        available = bytes;
    } else {
        i32 id;
        if (plugin_info.use_shmid) {
            id = (i32)request->shm_key;
        } else {
            u32 key = request->shm_key;
            id = twk_shmseg_create(&key, TS_TRANSFER_BUF_SIZE, 0);
            if (id < 0) gen_fatal(-1, "Decode shmget failed");
        }
        view = twk_shmseg_attach(id, 1);
        if (!view) gen_fatal(-1, "Decode shmat failed");
        base = (const u8*)view;
    }

    const bool timestamp_buffer =
        (plugin_info.has_timestamps && !plugin_info.timestamps_embedded_in_packets) ||
        plugin_info.use_timestamp_buffer_for_cycle_counts;

    // A chunk must lie inside the units the segment has room for, and (in
    // replay) inside the bytes the transcript recorded; a request that
    // reaches past them is cut back so that nothing beyond is read.
    u32 offset = request->packet_offset;
    u32 count = request->num_packets;
    const u32 max_units = request->max_packets;
    u64 per_unit = (u64)unit + (timestamp_buffer ? 8 : 0);
    u64 fit_units = max_units;
    if (per_unit && available != ~(u64)0 && available / per_unit < fit_units) fit_units = available / per_unit;
    if (offset > fit_units) offset = (u32)fit_units;
    if ((u64)offset + count > fit_units) {
        gen_warning("Decode request for trace units %u..%u lies beyond the %u units of its segment",
                    request->packet_offset, request->packet_offset + request->num_packets, (u32)fit_units);
        count = (u32)(fit_units - offset);
    }

    info->raw_length = unit * count;
    info->raw_data = base + unit * offset;
    const u8* unit_end = base + unit * max_units;
    const u8* used_end = unit_end;
    if (timestamp_buffer) {
        info->timestamp_length = 8 * count;
        info->timestamps = (const u64*)(unit_end + 8 * offset);
        used_end = unit_end + 8 * max_units;
    } else {
        info->timestamp_length = 0;
        info->timestamps = nullptr;
    }

    if (view && xscript_rawdata_file > 0) append_transcript_chunk(base, (u32)(used_end - base));

    info->trigger_packet = request->trigger_packet;
    info->target_state = request->target_state;
    info->first_chunk = request->first_chunk;
    info->real_first_chunk = request->real_first_chunk;
    info->last_chunk = request->last_chunk;
    info->last_timestamp = request->last_timestamp;
    info->last_timestamp_set = request->last_timestamp_set;
    info->bytes_to_end = request->bytes_to_end;

    info->start_cookie = parse_cookie(request->start_cookie, "start_cookie");
    info->end_cookie = parse_cookie(request->end_cookie, "end_cookie");
    info->secondary_sync_cookie = parse_cookie(request->secondary_sync_cookie, "secondary_sync_cookie");
    return view;
}
