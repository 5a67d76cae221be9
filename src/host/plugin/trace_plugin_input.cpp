// Preparing a decode's input from the raw-data segment (or from a transcript
// in replay).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/plugin/trace_plugin.h"
#include "util/ut_string.h"

namespace {

// Where the current decode's record lies in the transcript's data file.
struct ReplayRecord {
    u64 at = 0;     // its first byte behind the count
    u32 bytes = 0;  // its byte count
};

}  // namespace

// Decodes replayed so far, for the messages.
static u32 replay_decodes;

// Finds the next record of the transcript's data file and moves past it.
// Only the count is read: the decode reads just its chunk from the file (see
// read_replay_bytes), so that memory never follows what a record claims. A
// record may be as large as the raw-data segment it was recorded from, which
// the trace server may have made larger than the default. False, with the
// reason, when the file ends before the record or inside it: the records
// that follow could not be found either.
static bool next_replay_record(ReplayRecord* out, std::string* why) {
    const u32 decode = ++replay_decodes;
    char text[200];
    const off_t record = lseek(xscript_rawdata_file, 0, SEEK_CUR);
    if (record < 0) {
        snprintf(text, sizeof text, "cannot be read at the record of decode %u: %s", decode, strerror(errno));
        *why = text;
        return false;
    }
    u8 count_bytes[4];
    u32 got = 0;
    int error = 0;
    while (got < 4) {
        const ssize_t n = read(xscript_rawdata_file, count_bytes + got, 4 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += (u32)n;
    }
    if (got != 4) {
        if (error != 0)
            snprintf(text, sizeof text, "cannot be read at byte %lld (the record of decode %u): %s",
                     (long long)record + got, decode, strerror(error));
        else
            snprintf(text, sizeof text,
                     "the record of decode %u's raw trace data is missing (the file ends at byte %lld)", decode,
                     (long long)record + got);
        *why = text;
        return false;
    }
    const u32 bytes = (u32)count_bytes[0] | ((u32)count_bytes[1] << 8) | ((u32)count_bytes[2] << 16) |
                      ((u32)count_bytes[3] << 24);
    // The data file is a regular file (replay opens no other kind), whose
    // size tells whether the record is whole. A record whose bytes are all
    // in the file but lie in a hole reads as zeros.
    struct stat st;
    const bool stated = fstat(xscript_rawdata_file, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        snprintf(text, sizeof text, "cannot tell whether the record of decode %u at byte %lld is whole: %s", decode,
                 (long long)record, stated ? "it is not a regular file" : strerror(errno));
        *why = text;
        return false;
    }
    const long long left = (long long)st.st_size - ((long long)record + 4);
    if (left < (long long)bytes) {
        snprintf(text, sizeof text,
                 "the record of decode %u at byte %lld is cut short: %lld of its %u bytes are there", decode,
                 (long long)record, left < 0 ? 0LL : left, bytes);
        *why = text;
        return false;
    }
    if (lseek(xscript_rawdata_file, record + 4 + (off_t)bytes, SEEK_SET) < 0) {
        snprintf(text, sizeof text, "cannot be read past the record of decode %u: %s", decode, strerror(errno));
        *why = text;
        return false;
    }
    out->at = (u64)record + 4;
    out->bytes = bytes;
    return true;
}

// Reads n bytes of the current record, from byte offset of it on; false
// when the file no longer holds them all (it was cut short since the
// record was found) or cannot be read.
static bool read_replay_bytes(const ReplayRecord& record, u64 offset, u8* to, u64 n) {
    u64 got = 0;
    while (got < n) {
        const ssize_t r = pread(xscript_rawdata_file, to + got, n - got, (off_t)(record.at + offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (u64)r;
    }
    return true;
}

// Stops the replay at this decode: the transcript's data file lacks its raw
// data. The decode is refused too, for callers that decode anyway.
static void stop_replay(DecodeInfo* info, const std::string& why) {
    if (trace_replay_stopped.empty()) trace_replay_stopped = why;
    info->setError("the transcript's data file: %s", why.c_str());
}

// Appends one record to the transcript's data file: the byte count, then the
// bytes. A record that cannot be written whole is cut off again, so that the
// file ends after its last whole record and a replay of the transcript stops
// at the first decode whose raw data is missing, saying so.
static void append_transcript_chunk(const u8* base, u32 length) {
    gen_output_file* f = &xscript_rawdata_out;
    const u64 start = f->written;
    u8 count_bytes[4] = {(u8)length, (u8)(length >> 8), (u8)(length >> 16), (u8)(length >> 24)};
    if (gen_output_write(f, count_bytes, 4) && (length == 0 || gen_output_write(f, base, length))) return;
    if (f->fd >= 0) gen_output_truncate(f, start);
}

// A record's byte count is 32 bits: the raw data of a decode whose used area
// is longer cannot be recorded. The raw-data file then ends before this
// decode's record and nothing more is written to it, so that the transcript
// stays marked incomplete and its replay stops at this decode, saying so.
static void refuse_transcript_record(u64 length) {
    gen_output_file* f = &xscript_rawdata_out;
    gen_error("Cannot write %s %s: the raw data of this decode are %I64u bytes, more than a record can hold (%u); "
              "nothing more is written to it",
              f->what, f->path, length, UINT32_MAX);
    f->error = EFBIG;
}

// Parses a cookie text; false with info's error set when it is no JSON.
static bool parse_cookie(const char* text, const char* which, JsValue** out, DecodeInfo* info) {
    *out = nullptr;
    if (!text || !*text) return true;
    UTString error;
    JsValue* v = JsParse(text, &error);
    if (!v || (error.c_str() && *error.c_str())) {
        JsValue_Free(v);
        info->setError("\"%s\" is not a JSON text: %s", which, error.c_str() ? error.c_str() : "");
        return false;
    }
    *out = v;
    return true;
}

bool TracePlugin::passOverRawData() {
    if (trace_replay_active) {
        ReplayRecord record;
        std::string why;
        if (trace_replay_stopped.empty() && next_replay_record(&record, &why)) return true;
        if (trace_replay_stopped.empty()) trace_replay_stopped = why;
        return false;
    }
    if (xscript_rawdata_out.isOpen() && xscript_rawdata_out.error == 0) append_transcript_chunk(nullptr, 0);
    return true;
}

bool TracePlugin::usesTimestampBuffer() const {
    return (plugin_info.has_timestamps && !plugin_info.timestamps_embedded_in_packets) ||
           plugin_info.use_timestamp_buffer_for_cycle_counts;
}

void* TracePlugin::prepareDecode(DecodeRequest* request, DecodeInfo* info) {
    const u32 unit = getBytesPerUnit();
    const u8* base = nullptr;
    void* view = nullptr;
    i32 segment = -1;
    u64 available = 0;  // bytes readable behind base
    bool recording = !trace_replay_active && xscript_rawdata_out.isOpen() && xscript_rawdata_out.error == 0;
    gen_free(info->error);
    info->error = nullptr;
    info->releaseInput();

    info->raw_length = 0;
    info->raw_data = nullptr;
    info->timestamp_length = 0;
    info->timestamps = nullptr;
    info->trigger_packet = request->trigger_packet;
    info->target_state = request->target_state;
    info->first_chunk = request->first_chunk;
    info->real_first_chunk = request->real_first_chunk;
    info->last_chunk = request->last_chunk;
    info->last_timestamp = request->last_timestamp;
    info->last_timestamp_set = request->last_timestamp_set;
    info->bytes_to_end = request->bytes_to_end;

    ReplayRecord record;
    if (trace_replay_active) {
        std::string why;
        if (!trace_replay_stopped.empty() || !next_replay_record(&record, &why)) {
            stop_replay(info, why);
            return nullptr;
        }
        available = record.bytes;
    } else {
        i32 id;
        const char* refused = nullptr;  // what has the key's name instead of a segment
        if (plugin_info.use_shmid) {
            id = (i32)request->shm_key;
        } else {
            id = twk_shmseg_open(request->shm_key, &refused);
        }
        if (id >= 0) view = twk_shmseg_attach(id, 1);
        if (!view) {
            if (refused) {
                char path[48];
                twk_shmseg_path(request->shm_key, path, sizeof path);
                info->setError("\"shm_key\" %u names no shared-memory segment that can be read: %s %s",
                               request->shm_key, path, refused);
            } else {
                info->setError("\"shm_key\" %u names no shared-memory segment that can be read: %s",
                               request->shm_key, strerror(errno != 0 ? errno : ENOENT));
            }
            if (recording) append_transcript_chunk(nullptr, 0);
            return nullptr;
        }
        segment = id;
        available = twk_shmseg_view_size(view);
    }

    const bool timestamp_buffer = usesTimestampBuffer();

    // The chunk must lie inside the units the segment has room for, and the
    // units (and their timestamps) inside the bytes the segment holds (in
    // replay: the bytes the transcript recorded). A request that reaches
    // past them is refused: nothing beyond is ever read.
    const u64 offset = request->packet_offset;
    const u64 count = request->num_packets;
    const u64 max_units = request->max_packets;
    const u64 used = max_units * ((u64)unit + (timestamp_buffer ? 8 : 0));
    if (offset + count > max_units) {
        info->setError("the chunk (\"packet_offset\" %I64u, \"num_packets\" %I64u) reaches past \"max_packets\" %I64u",
                       offset, count, max_units);
    } else if (used > available) {
        info->setError("\"max_packets\" %I64u needs %I64u bytes of raw data, but the %s holds %I64u", max_units, used,
                       view ? "shared-memory segment" : "transcript record", available);
    } else if (recording && used > UINT32_MAX) {
        refuse_transcript_record(used);
        recording = false;
    }

    // The decode works on its own copy of the chunk: the units, then the
    // timestamps (u64s) 8-aligned behind them. A segment is read through its
    // descriptor, never through a view: its owner may shrink or remove it at
    // any time, and a decode reading the shared view would then fault. A
    // segment cut short before the copy is complete refuses the decode. A
    // recorded transcript needs the whole used area, which is read first and
    // the chunk taken from it. Replay reads the chunk and its timestamps from
    // the record in the data file, and nothing else of it.
    const u64 raw_bytes = (u64)unit * count;
    const u64 raw_at = (u64)unit * offset;
    const u64 timestamp_bytes = timestamp_buffer ? 8 * count : 0;
    const u64 timestamp_at = (u64)unit * max_units + 8 * offset;
    const u64 timestamp_copy_at = (raw_bytes + 7) & ~(u64)7;
    u8* whole = nullptr;  // the whole used area read for the transcript
    if (!info->error) {
        info->input_copy = (u8*)gen_new(timestamp_copy_at + timestamp_bytes + 1);
        if (view) {
            i64 got;
            u64 wanted;
            if (recording) {
                wanted = used;
                whole = (u8*)gen_new(used + 1);
                got = twk_shmseg_read(segment, 0, whole, used);
                base = whole;
            } else {
                wanted = raw_bytes + timestamp_bytes;
                got = twk_shmseg_read(segment, raw_at, info->input_copy, raw_bytes);
                if (got == (i64)raw_bytes && timestamp_bytes != 0) {
                    const i64 more =
                        twk_shmseg_read(segment, timestamp_at, info->input_copy + timestamp_copy_at, timestamp_bytes);
                    got = more < 0 ? more : got + more;
                }
            }
            if (got < 0) {
                info->setError("the shared-memory segment of \"shm_key\" %u cannot be read: %s", request->shm_key,
                               strerror(errno != 0 ? errno : EIO));
            } else if ((u64)got != wanted) {
                info->setError("the shared-memory segment of \"shm_key\" %u was cut short by its owner: "
                               "%I64u of the %I64u bytes of raw data could be read",
                               request->shm_key, (u64)got, wanted);
            }
        }
        if (trace_replay_active && !info->error) {
            if (!read_replay_bytes(record, raw_at, info->input_copy, raw_bytes) ||
                !read_replay_bytes(record, timestamp_at, info->input_copy + timestamp_copy_at, timestamp_bytes)) {
                char why[160];
                snprintf(why, sizeof why, "the record of decode %u at byte %llu was cut short while it was replayed",
                         replay_decodes, (unsigned long long)(record.at - 4));
                stop_replay(info, why);
            }
        } else if (base && !info->error) {
            if (raw_bytes) memcpy(info->input_copy, base + raw_at, raw_bytes);
            if (timestamp_bytes) memcpy(info->input_copy + timestamp_copy_at, base + timestamp_at, timestamp_bytes);
        }
    }
    if (view) twk_shmseg_detach(view);
    view = nullptr;
    if (info->error) {
        if (recording) append_transcript_chunk(nullptr, 0);
        gen_free(whole);
        info->releaseInput();
        return nullptr;
    }

    info->raw_length = (u32)raw_bytes;
    info->raw_data = info->input_copy;
    if (timestamp_buffer) {
        info->timestamp_length = (u32)timestamp_bytes;
        info->timestamps = (const u64*)(info->input_copy + timestamp_copy_at);
    }

    if (recording) append_transcript_chunk(whole, u32(used));  // at most UINT32_MAX (above)
    gen_free(whole);

    if (!parse_cookie(request->start_cookie, "start_cookie", &info->start_cookie, info) ||
        !parse_cookie(request->end_cookie, "end_cookie", &info->end_cookie, info) ||
        !parse_cookie(request->secondary_sync_cookie, "secondary_sync_cookie", &info->secondary_sync_cookie, info)) {
        info->freeCookies();
        info->releaseInput();
        return nullptr;
    }
    return nullptr;
}
