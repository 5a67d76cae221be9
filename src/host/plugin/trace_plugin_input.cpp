// Preparing a decode's input from the raw-data segment (or from a transcript
// in replay).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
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

// A record of the transcript's data file is one of three kinds:
// - whole: a u32 byte count n (little-endian), then the n bytes of the
//   raw-data segment's used area;
// - shared: the u32 kSharedRecord (a count no whole record has, see
//   below), the u32 length n of the used area, the u32 block size B, the
//   u64 count L of the bytes this record adds, then for each of the
//   ceil(n / B) blocks of the area (the last one shorter when B does not
//   divide n) the u64 offset in the file of its bytes, then the L bytes:
//   the blocks that no record before it holds, in order. The bytes of each
//   block lie in a record before it or among its L bytes, and apart from
//   those of its other blocks;
// - refused: the head of a shared record with n and B 0 (which no shared
//   record has), then its L bytes: the text (1 to kMaxRefusalText bytes, no
//   control character) with which the session refused the decode before
//   it had its raw data. Its replay refuses the decode with the same text.
//   A program that knows no refused record takes it for a damaged shared
//   one and stops its replay there, saying so, instead of decoding the
//   decode that the session refused.
// A decode whose used area has the length of the last one recorded and
// repeats some of its blocks (a trace server continuing a decode over the
// same segment, or adding to a segment it decoded before) is recorded
// shared, so that a transcript grows with the trace, not with the number of
// decodes; any other is recorded whole, as it always was.
constexpr u32 kSharedRecord = 0xFFFFFFFFu;
constexpr u32 kShareBlock = 64u << 10;
constexpr u64 kSharedHead = 20;  // the mark, n, B and L
// The block sizes a shared record may have.
constexpr u32 kMinShareBlock = 4u << 10;
constexpr u32 kMaxShareBlock = 1u << 30;
// The longest text of a refused record: a refusal names a path and an owner
// at most; a longer one is cut at this length when it is recorded.
constexpr u64 kMaxRefusalText = 4u << 10;

u32 get32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
u64 get64(const u8* p) { return u64(get32(p)) | (u64(get32(p + 4)) << 32); }
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}
void put64(u8* p, u64 v) {
    put32(p, u32(v));
    put32(p + 4, u32(v >> 32));
}

// Where the current decode's record lies in the transcript's data file.
struct ReplayRecord {
    u64 at = 0;     // a whole record's first byte behind the count
    u32 bytes = 0;  // the length of the used area
    u32 block = 0;  // a shared record's block size (0 for a whole record)
    u64 map = 0;    // a shared record's first block offset
    std::string refusal;  // a refused record's text (never empty)
};

// The last record written to the transcript's data file, for the next one
// to share its blocks: the file it went to (with its descriptor and its
// length behind the record: a record is shared only with the one right
// before it in the same file), the used area it holds and where each of its
// blocks lies in the file.
struct LastRecord {
    // The file it was written to: a router-mode session records each
    // connection into a data file of its own, each swapped in turn into
    // the process's raw-data file, so the object and even the descriptor
    // number (reused once a file is closed) do not tell them apart; the
    // path does.
    const gen_output_file* file = nullptr;
    int fd = -1;
    std::string path;
    u64 end = 0;
    u8* area = nullptr;
    u32 length = 0;
    std::vector<u64> blocks;

    ~LastRecord() { gen_free(area); }
    void forget() {
        gen_free(area);
        area = nullptr;
        file = nullptr;
        path.clear();
        blocks.clear();
    }
};
LastRecord last_record;

}  // namespace

// Decodes replayed so far, for the messages.
static u32 replay_decodes;

// Reads n bytes at offset of the transcript's data file; false when the file
// does not hold them all or cannot be read.
static bool read_data_file(u64 offset, u8* to, u64 n) {
    u64 got = 0;
    while (got < n) {
        const ssize_t r = pread(xscript_rawdata_file, to + got, n - got, (off_t)(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (u64)r;
    }
    return true;
}

// Takes the refused record at byte record of the data file, of size bytes,
// whose text is length bytes long, and moves past it; false with the
// problem when it is not one whole.
static bool read_refused_record(u64 record, u64 size, u64 length, ReplayRecord* out, std::string* problem) {
    const u64 text_at = record + kSharedHead;
    if (length == 0 || length > kMaxRefusalText) {
        *problem = "it says that the session refused the decode, but its text of " + std::to_string(length) +
                   " bytes is not from 1 to " + std::to_string(kMaxRefusalText) + " bytes long";
        return false;
    }
    std::string text(length, '\0');
    if (text_at > size || length > size - text_at || !read_data_file(text_at, (u8*)text.data(), length)) {
        *problem = "it says that the session refused the decode, but its text is cut short";
        return false;
    }
    // A refusal is a line of text: a control character (a NUL, an escape
    // sequence for the terminal it is said on) is no part of one.
    for (const char c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F) {
            *problem = "it says that the session refused the decode, but its text holds the control character " +
                       std::to_string((unsigned char)c);
            return false;
        }
    if (lseek(xscript_rawdata_file, (off_t)(text_at + length), SEEK_SET) < 0) {
        *problem = std::string("the file cannot be read past it: ") + strerror(errno);
        return false;
    }
    out->refusal = std::move(text);
    out->bytes = 0;
    out->block = 0;
    out->at = 0;
    return true;
}

// Takes the shared record at byte record of the data file, of size bytes,
// and moves past it (or the refused record that has its head); false with
// the problem when it is not one whole.
static bool read_shared_record(u64 record, u64 size, ReplayRecord* out, std::string* problem) {
    u8 head[kSharedHead];
    if (record + kSharedHead > size || !read_data_file(record, head, kSharedHead)) {
        *problem = "its head is cut short";
        return false;
    }
    const u32 length = get32(head + 4);
    const u32 block = get32(head + 8);
    const u64 added = get64(head + 12);
    if (length == 0 && block == 0) return read_refused_record(record, size, added, out, problem);
    if (block < kMinShareBlock || block > kMaxShareBlock || (block & (block - 1)) != 0) {
        *problem = "its block size " + std::to_string(block) + " is no power of two from " +
                   std::to_string(kMinShareBlock) + " to " + std::to_string(kMaxShareBlock);
        return false;
    }
    const u64 blocks = ((u64)length + block - 1) / block;
    const u64 own = record + kSharedHead + 8 * blocks;  // its own bytes
    if (added > length || own > size || added > size - own) {
        *problem = "it is cut short, or claims more bytes of its own (" + std::to_string(added) + ") than its " +
                   std::to_string(length) + " bytes";
        return false;
    }
    const u64 end = own + added;
    // Each block lies in a record before this one, or among this record's
    // own bytes: nothing is read from anywhere else. And each lies apart
    // from the others (the recorder points a block at the bytes of the same
    // block of the record before, or at new bytes of its own, so no two
    // blocks of a record ever share a byte): the blocks together are then
    // no longer than the file, and a decode's copy of its chunk takes no
    // more memory than the file's size, whatever the record claims. The
    // list of where the blocks lie has one entry per block offset the file
    // holds.
    struct Placed {
        u64 at;
        u32 index;
    };
    std::vector<Placed> placed;
    placed.reserve(blocks);
    u8 piece[8 * 512];
    for (u64 i = 0; i < blocks; i += 512) {
        const u64 count = blocks - i < 512 ? blocks - i : 512;
        if (!read_data_file(record + kSharedHead + 8 * i, piece, 8 * count)) {
            *problem = "its block offsets cannot be read";
            return false;
        }
        for (u64 k = 0; k < count; k++) {
            const u64 at = get64(piece + 8 * k);
            const u64 n = (i + k + 1) * block <= length ? block : length - (i + k) * block;
            const bool before = at >= 4 && at <= record && n <= record - at;
            const bool own_bytes = at >= own && at <= end && n <= end - at;
            if (!before && !own_bytes) {
                *problem = "block " + std::to_string(i + k) + " lies at byte " + std::to_string(at) +
                           ", neither in a record before it nor among its own bytes";
                return false;
            }
            placed.push_back({at, u32(i + k)});
        }
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return a.at != b.at ? a.at < b.at : a.index < b.index; });
    for (size_t k = 1; k < placed.size(); k++) {
        const Placed& a = placed[k - 1];
        const Placed& b = placed[k];
        const u64 a_length = a.index + 1 == blocks ? length - a.index * (u64)block : block;  // the last one may be short
        if (b.at == a.at) {
            *problem = "blocks " + std::to_string(a.index) + " and " + std::to_string(b.index) + " both lie at byte " +
                       std::to_string(a.at) + ": a record holds each block once";
            return false;
        }
        if (b.at - a.at < a_length) {
            *problem = "block " + std::to_string(b.index) + " at byte " + std::to_string(b.at) + " overlaps block " +
                       std::to_string(a.index) + " (bytes " + std::to_string(a.at) + " to " +
                       std::to_string(a.at + a_length - 1) + "): a record's blocks lie apart";
            return false;
        }
    }
    if (lseek(xscript_rawdata_file, (off_t)end, SEEK_SET) < 0) {
        *problem = std::string("the file cannot be read past it: ") + strerror(errno);
        return false;
    }
    out->bytes = length;
    out->block = block;
    out->map = record + kSharedHead;
    out->at = 0;
    return true;
}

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
    const u32 bytes = get32(count_bytes);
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
    if (bytes == kSharedRecord) {
        std::string problem;
        if (read_shared_record((u64)record, (u64)st.st_size, out, &problem)) return true;
        // A whole record of 4 GiB - 1 bytes, as one recorded before shared
        // records were, has that count too.
        if (left < (long long)bytes) {
            snprintf(text, sizeof text, "the record of decode %u at byte %lld is damaged: ", decode, (long long)record);
            *why = text + problem;
            return false;
        }
    }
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
    out->block = 0;
    return true;
}

// Reads n bytes of the current record, from byte offset of it on; false
// when the file no longer holds them all (it was cut short since the
// record was found) or cannot be read.
static bool read_replay_bytes(const ReplayRecord& record, u64 offset, u8* to, u64 n) {
    if (record.block == 0) return read_data_file(record.at + offset, to, n);
    // A shared record: block by block, from where each lies.
    while (n > 0) {
        const u64 index = offset / record.block;
        const u64 within = offset % record.block;
        const u64 piece = record.block - within < n ? record.block - within : n;
        u8 entry[8];
        if (!read_data_file(record.map + 8 * index, entry, 8) || !read_data_file(get64(entry) + within, to, piece))
            return false;
        offset += piece;
        to += piece;
        n -= piece;
    }
    return true;
}

// Stops the replay at this decode: the transcript's data file lacks its raw
// data. The decode is refused too, for callers that decode anyway.
static void stop_replay(DecodeInfo* info, const std::string& why) {
    if (trace_replay_stopped.empty()) trace_replay_stopped = why;
    info->setError("the transcript's data file: %s", why.c_str());
}

// Appends one record of the used area (length bytes, held by *area) to the
// transcript's data file: shared with the record before it where it
// repeats some of its blocks, else whole. A record that cannot be written
// whole is cut off again, so that the file ends after its last whole record
// and a replay of the transcript stops at the first decode whose raw data is
// missing, saying so. The area is kept (*area then null) for the next record
// to share. With a refusal (area null, length 0) the record is a refused
// one, holding its text. A record of no bytes (a decode that reads no raw
// data, or a refused one) is written between two others without parting
// them.
static void append_transcript_chunk(u8** area, u32 length, const char* refusal = nullptr) {
    gen_output_file* f = &xscript_rawdata_out;
    LastRecord& last = last_record;
    const u64 start = f->written;
    const bool follows =
        last.file == f && last.fd == f->fd && f->path != nullptr && last.path == f->path && last.end == start;
    const u8* bytes = area != nullptr ? *area : nullptr;
    const u64 blocks = ((u64)length + kShareBlock - 1) / kShareBlock;
    auto blockLength = [&](u64 i) { return (i + 1) * kShareBlock <= length ? kShareBlock : length - i * kShareBlock; };
    // Which blocks the record before holds already.
    std::vector<bool> repeated;
    u64 added = 0;
    if (follows && length != 0 && last.area != nullptr && last.length == length) {
        repeated.resize(blocks);
        for (u64 i = 0; i < blocks; i++) {
            repeated[i] = memcmp(bytes + i * kShareBlock, last.area + i * kShareBlock, blockLength(i)) == 0;
            if (!repeated[i]) added += blockLength(i);
        }
    }
    std::vector<u64> where(blocks);
    bool written;
    if (refusal != nullptr) {
        // Cut at the longest text a replay reads (no refusal of this
        // program's is near it), and with no control character, which a
        // replay takes for damage (none of its refusals has one).
        std::string text(refusal, std::min<size_t>(strlen(refusal), kMaxRefusalText));
        if (text.empty()) text = "(no reason given)";
        for (char& c : text)
            if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
        u8 head[kSharedHead];
        put32(head, kSharedRecord);
        put32(head + 4, 0);
        put32(head + 8, 0);
        put64(head + 12, text.size());
        written = gen_output_write(f, head, kSharedHead) && gen_output_write(f, text.data(), text.size());
    } else if (!repeated.empty() && kSharedHead + 8 * blocks + added < 4 + (u64)length) {
        std::vector<u8> head(kSharedHead + 8 * blocks);
        put32(&head[0], kSharedRecord);
        put32(&head[4], length);
        put32(&head[8], kShareBlock);
        put64(&head[12], added);
        u64 at = start + head.size();
        for (u64 i = 0; i < blocks; i++) {
            where[i] = repeated[i] ? last.blocks[i] : at;
            if (!repeated[i]) at += blockLength(i);
            put64(&head[kSharedHead + 8 * i], where[i]);
        }
        written = gen_output_write(f, head.data(), head.size());
        for (u64 i = 0; written && i < blocks; i++)
            if (!repeated[i]) written = gen_output_write(f, bytes + i * kShareBlock, blockLength(i));
    } else {
        u8 count_bytes[4];
        put32(count_bytes, length);
        for (u64 i = 0; i < blocks; i++) where[i] = start + 4 + i * kShareBlock;
        written = gen_output_write(f, count_bytes, 4) && (length == 0 || gen_output_write(f, bytes, length));
    }
    if (!written) {
        if (f->fd >= 0) gen_output_truncate(f, start);
        last.forget();
        return;
    }
    if (length == 0) {
        // Nothing to share: the record before stays the one to share with.
        if (follows) last.end = f->written;
        return;
    }
    last.forget();
    last.file = f;
    last.fd = f->fd;
    last.path = f->path != nullptr ? f->path : "";
    last.end = f->written;
    last.area = *area;
    *area = nullptr;
    last.length = length;
    last.blocks = std::move(where);
}

// A record's byte count is 32 bits, and its largest value marks a shared
// record: the raw data of a decode whose used area is longer than the
// count below it cannot be recorded. The raw-data file then ends before this
// decode's record and nothing more is written to it, so that the transcript
// stays marked incomplete and its replay stops at this decode, saying so.
static void refuse_transcript_record(u64 length) {
    gen_output_file* f = &xscript_rawdata_out;
    gen_error("Cannot write %s %s: the raw data of this decode are %I64u bytes, more than a record can hold (%u); "
              "nothing more is written to it",
              f->what, f->path, length, kSharedRecord - 1);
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
    info->raw_source_known = false;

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
        if (!record.refusal.empty()) {
            // The session refused this decode before it read its raw data:
            // refused again, in the session's words.
            info->setError("%s", record.refusal.c_str());
            return nullptr;
        }
        available = record.bytes;
        // The raw data is the session's "data.bin": what is made from it
        // is no more readable than that file.
        info->noteRawSource(xscript_rawdata_file);
    } else {
        i32 id;
        const char* refused = nullptr;  // what has the key's name instead of a segment
        if (plugin_info.use_shmid) {
            id = (i32)request->shm_key;
        } else {
            id = twk_shmseg_open(request->shm_key, &refused);
        }
        if (id >= 0) view = twk_shmseg_attach(id, 1);
        // A segment opened here that cannot be mapped (an empty one) is let
        // go at once: each such request would keep a descriptor otherwise.
        if (!view && id >= 0 && !plugin_info.use_shmid) twk_shmseg_close(id);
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
            if (recording) append_transcript_chunk(nullptr, 0, info->error);
            return nullptr;
        }
        segment = id;
        available = twk_shmseg_view_size(view);
        // What carries the segment's bytes, or what is decoded from them, is
        // no more readable than the segment.
        info->noteRawSource(segment);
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
    } else if (recording && used >= kSharedRecord) {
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
        if (recording) append_transcript_chunk(nullptr, 0, info->error);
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

    if (recording) {
        // The file is its owner's alone until its close, which gives it
        // bits no more readable than every segment recorded into it.
        info->limitReaders(&xscript_rawdata_out);
        append_transcript_chunk(&whole, u32(used));  // below UINT32_MAX (above)
    }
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
