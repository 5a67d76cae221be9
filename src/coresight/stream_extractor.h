// CoreSight_Stream_Extractor: takes the 16-byte formatter frames of a frame
// source apart by trace ID and keeps one byte stream per trace source that
// the decoder asked for. A stream keeps every byte from the start of the
// packet being parsed (the committed start) so that an incomplete packet can
// be rewound and parsed again once more data has arrived. With probe
// timestamps each stream byte carries the time that passed before it.
//
// Extraction is lazy: a frame is taken from the source only when a stream is
// asked for a byte it does not hold yet, and it stops as soon as that stream
// received one byte.
#pragma once

#include <string>

#include "base/gen_types.h"
#include "coresight/frame_reader.h"
#include "coresight/frame_source.h"
#include "coresight/separate_streams.h"

struct JsValue;
class TracePluginReformatter;
class CoreSight_Stream_Extractor;

// Most streams one extractor keeps; trace IDs 0 to 124 can be mapped.
constexpr u32 CS_MAX_STREAMS = 34;
constexpr u32 CS_MAX_TRACE_ID = 125;
// Trace ID of "no ID yet".
constexpr u8 CS_NO_ID = 127;
// Formatter trigger ID.
constexpr u8 CS_TRIGGER_ID = 0x7D;
// Bytes a stream holds: normal mode / separate-streams mode. The storage
// grows on demand up to the limit of the mode.
constexpr u32 CS_STREAM_CAPACITY_NORMAL = 256;
constexpr u32 CS_STREAM_CAPACITY = 0x240000;
// Frames skipped because of the end position before each further one is reported.
constexpr u32 CS_END_SKIP_REPORT = 32;

class CoreSight_Stream {
public:
    CoreSight_Stream(u8 id, CoreSight_Stream_Extractor* extractor, TracePluginReformatter* owner);
    ~CoreSight_Stream();
    CoreSight_Stream(const CoreSight_Stream&) = delete;
    CoreSight_Stream& operator=(const CoreSight_Stream&) = delete;

    // Bytes this stream may hold in the owner's current mode.
    u32 capacity() const;
    // Makes room for n bytes (and their deltas); false when n exceeds
    // CS_STREAM_CAPACITY.
    bool reserve(u32 n);
    bool separateStreams() const;
    // Adds the deltas of the bytes from the timestamp index up to the read
    // position to the current timestamp.
    void syncTimestamp();
    // Bytes the reader may take: all that the stream holds, but those from
    // the position of a cut timestamp packet on wait for its end.
    u32 readable() const { return ts_reader.pending() && ts_reader.position < size ? ts_reader.position : size; }

    // Separate-streams records (see PendingProbeQueue), queued in position
    // order: the parser and a cookie's load keep the order, and a look-up
    // of the queue then ends at the first record it looks for. A record's
    // offset counts from the first byte the stream ever held (`origin` is
    // the count of bytes dropped before the ones it holds), so that
    // dropping bytes moves no record, however many wait beyond them.
    void appendRecord(PendingProbeRecord* rec) { pending.append(rec); }
    void insertRecord(PendingProbeRecord* rec) { pending.insert(rec); }
    // A record's position in the bytes held now: 0 for one whose byte was
    // dropped, 0xFFFFFFFF for one beyond 32 bits.
    u32 position(const PendingProbeRecord* rec) const;
    // The offset of a record at `pos` in the bytes held now.
    u64 offsetAt(u64 pos) const { return origin + pos; }
    // Sets the event position to the first queued injected discontinuity
    // (record type 4, event 11) within reach, or clears the event. Within
    // reach are the records that the bytes held (with the look-ahead) can
    // come to: the search ends at the first record beyond them, so that it
    // never passes the records that wait for bytes to come. Called again
    // whenever the reach grows (bytes appended, look-ahead set).
    void findPendingEvent();
    // Delivers every queued record positioned at or before the read
    // position, while the owner's output has CS_RECORD_MIN_ROOM; refreshes
    // the event position once the reader reached it. Each record is looked
    // at once by the delivery and once by the search for the next event
    // position. False when records were held back for want of room: the
    // extractor is then stopped and marks its output full.
    bool deliverRecords();
    // What the stream holds that no reader took: the queued records, by
    // kind ("2 probe records (1 injected discontinuity, 1 absolute
    // timestamp)"), the bytes from the start of the packet being parsed on,
    // and a timestamp packet cut at the end of a buffer. Empty when nothing
    // waits.
    std::string waiting() const;

    JsValue* save() const;
    // False, with `why` (of why_size bytes) naming what is wrong, for a
    // saved state this stream cannot have written: more bytes than the
    // stream holds in the owner's mode (capacity()), more queued records
    // than a cookie keeps, queued records out of position order.
    bool load(const JsValue* obj, char* why, u32 why_size);

    u8 has_data{1};
    u8 done{};
    u32 look_ahead{1};
    u8 trace_id{};
    u32 size{};
    u32 read_pos{};
    u32 start_idx{};
    u32 tstamp_idx{};
    u64 pending_tstamp{};
    u64 cur_timestamp{};
    u32 event_pos{};
    u64 origin{};
    u8 event_pending{};
    u8* bytes{};     // `allocated` bytes, owned
    u64* deltas{};   // `allocated` deltas, owned
    u32 allocated{};
    PendingProbeQueue pending;
    // Separate streams: the timestamp packets of the buffers (the
    // instruction stream's), with a packet cut at a buffer's end.
    SeparateTimestampReader ts_reader;
    CoreSight_Stream_Extractor* extractor{};
    TracePluginReformatter* owner{};
};

class CoreSight_Stream_Extractor {
public:
    CoreSight_Stream_Extractor() = default;
    ~CoreSight_Stream_Extractor();
    CoreSight_Stream_Extractor(const CoreSight_Stream_Extractor&) = delete;
    CoreSight_Stream_Extractor& operator=(const CoreSight_Stream_Extractor&) = delete;

    // ===== Set-up and state =====
    // Binds one decode. On false *error holds a new text (gen_free). The
    // source's records that the reader had passed in its current frame when
    // the decode before ran out of output room go out first.
    bool setup(Abstract_CoreSight_Frame_Source* source, const u8* ids, u8 count, bool use_probe_timestamps,
               const JsValue* end_cookie, TracePluginReformatter* owner, char** error);
    // Forgets the current frame; releases the streams when forced, without an
    // owner, or when the owner uses absolute timestamps.
    void reset(bool force);
    // Drops every stream's buffered bytes and forgets the current IDs (a
    // probe source resynchronised).
    void forgetIds();
    void set_stop() { stop = 1; }
    void clear_stop() { stop = 0; }
    // Asked before each queued probe record is delivered: true while the
    // owner's output has CS_RECORD_MIN_ROOM (or there is no owner).
    // Otherwise the record is held back: the extractor stops, marks its
    // output full and reads nothing further in this decode.
    bool roomForRecord();
    // Queued records were held back for want of output room (roomForRecord):
    // the decoder ends the chunk with Output Full, and the records wait for
    // the next decode. Cleared by setup.
    bool output_full() const { return held_for_room != 0; }
    JsValue* save() const;
    // False for a saved state that no extractor writes (see
    // CoreSight_Stream::load; the streams' bounds follow the mode of
    // `owner`, the formatter-frame one without an owner): the extractor is
    // left as a forced reset leaves it, and load_error says why.
    bool load(const JsValue* obj);
    char load_error[224]{};

    // ===== Pull interface (each names its stream by trace ID) =====
    u8 next(u8 id, bool keep_going);
    u32 next32le(u8 id);
    bool has_data(u8 id);
    bool stream_done(u8 id);
    bool all_streams_done();
    void rewind(u8 id);
    u32 commit(u8 id, bool force);
    const u8* packet_bytes(u8 id);
    u32 packet_length(u8 id);
    u64 current_timestamp(u8 id);
    bool at_pending_event(u8 id);
    u8 fullest_stream_id();
    u8 frame_index() const { return frame_idx; }
    u32 frame_offset() const { return frame_pos; }
    u32 bytes_held(u8 id);
    u32 bytes_unread(u8 id);
    u32 min_free_space();
    u32 source_consumed() const;
    u32 source_remaining() const;
    u32 source_total() const;
    void set_look_ahead(u8 id, u32 n);

    // The stream of a trace ID; null for an ID that was not set up.
    CoreSight_Stream* stream(u8 id) const;
    CoreSight_Stream* streamAt(u32 index) { return index < num_streams ? streams[index] : nullptr; }

    // Records the metric "Trace Gbps" in the event log.
    static void logTraceRate(u32 bytes, u64 ticks);

    // ===== Members =====
    Abstract_CoreSight_Frame_Source* source{};
    const u8* cur_frame{};
    u64* cur_timestamps{};
    u32 frame_pos{};
    u8 frame_idx{};
    // Current ID, delayed ID and its slot ("current_id", "next_id",
    // "next_id_idx"; the slot is 16 after reset).
    CoreSightFrameIds ids{CS_NO_ID, CS_NO_ID, 16};
    u8 use_qtp_timestamps{};
    u8 num_streams{};
    CoreSight_Stream* streams[CS_MAX_STREAMS]{};
    u8 id_map[CS_MAX_TRACE_ID]{};
    u32 end_skip_count{};
    u8 source_exhausted{};
    u8 stop{};
    u8 held_for_room{};
    TracePluginReformatter* owner{};
    u8 setup_ok{1};
    // Since the last setup: data bytes of trace IDs that no stream takes,
    // the last such ID, and data bytes that a stream took.
    u32 other_id_bytes{};
    u8 other_id{CS_NO_ID};
    u32 stream_bytes{};

private:
    void releaseStreams();
    void rebuildIdMap();
    void fetchFrame();
    // Takes frames apart until the wanted stream received a byte.
    void extract(u8 wanted);
    // Stores a byte in a stream; false when the stream is full.
    bool offer(CoreSight_Stream* s, u8 byte);
    // Makes room for / fetches bytes before a pull; false when no byte came.
    bool fill(CoreSight_Stream* s, u8 id, u32 want, const char* where);
};
