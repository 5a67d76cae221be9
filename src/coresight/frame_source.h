// CoreSight formatter frame sources: each turns one chunk of raw trace into a
// sequence of 16-byte formatter frames with their chunk positions (and, for
// the probe sources, one timestamp delta per frame byte). The stream
// extractor pulls the frames and takes them apart by trace ID; the sources
// never look inside a frame.
//
//   Abstract_CoreSight_Frame_Source     the shared base
//   ETB_CoreSight_Reformatter           memory image of an on-chip buffer
//   Random_Decomp_CoreSight_Reformatter synthetic frames for the test mode
//   (the probe sources derive from QTP_CoreSight_Reformatter in
//    coresight/probe_frame_source.h)
//
// Also here: the pending probe record that the probe sources and the
// separate-streams streams queue until the reader has passed its position,
// and its delivery to the decoder.
#pragma once

#include "base/gen_types.h"
#include "coresight/reformatter.h"

struct JsValue;
class CoreSight_Stream_Extractor;

// Bytes of one CoreSight formatter frame.
constexpr u32 CORESIGHT_FRAME_SIZE = 16;
// Frame-end value of a frame that is read whole.
constexpr u8 CORESIGHT_FRAME_END_FULL = 15;

class Abstract_CoreSight_Frame_Source {
public:
    Abstract_CoreSight_Frame_Source() = default;
    Abstract_CoreSight_Frame_Source(const Abstract_CoreSight_Frame_Source&) = delete;
    Abstract_CoreSight_Frame_Source& operator=(const Abstract_CoreSight_Frame_Source&) = delete;
    virtual ~Abstract_CoreSight_Frame_Source();

    // Hands out the next frame (null when the chunk holds no further whole
    // frame), its 16 timestamp deltas (null when the source has none; the
    // extractor zeroes each delta once it has counted it) and
    // its chunk position. A source may leave the timestamp and position
    // outputs unwritten; callers initialise them.
    virtual void GetNextCoresightFrame(const u8** frame, u64** timestamps, u32* position) = 0;
    // Deliver probe records held for the ring range [from, to] / the next
    // bytes of the current frame (probe sources only).
    virtual void deliverPendingRange(u32 from, u32 to, bool all);
    virtual void deliverPending(u32 bytes, bool all);
    // Marks where this decode ends: position counts bytes remaining in the
    // chunk at the start of the frame that holds the end, index the number
    // of bytes of that frame that belong to this decode.
    virtual void setEndPosition(u32 position, u8 index);
    // True when an end position names a frame of the bound chunk, as the
    // decode of the chunk after it can have written it; a source that does
    // not end early takes any.
    virtual bool endPositionInChunk(u32 position) const;
    // How far the extractor may read the current frame: 15 whole; n < 15
    // only bytes 0 to n-1; 0 nothing.
    virtual u8 currentFrameEnd();

    // Binds one chunk and clears the end position.
    void init(const u8* data, u32 length);
    u32 total_bytes() const { return total; }
    u32 bytes_remaining() const { return remaining; }
    // Chunk position reached (the value that cookies store).
    u32 bytes_consumed() const { return total - remaining; }
    void currentFramePointers(const u8** frame, u64** timestamps) const {
        *frame = current_frame;
        *timestamps = current_timestamps;
    }

    // --- members ---
    const u8* data{};
    u32 remaining{};
    u32 total{};
    const u8* current_frame{};
    u64* current_timestamps{};   // writable: the extractor consumes deltas in place
    const u8* current_frame_end{};
    u32 end_position{};
    u8 end_index{};
    u8 end_set{};
    u32 remaining_at_last_marker{};
    u8 saw_absolute_timestamp{};
    u64 marker_value{};
};

// Frames straight from a memory image of an on-chip trace buffer (ETB/ETR).
// A chunk may end inside a frame: the partial frame is held until the next
// chunk completes it.
class ETB_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    ETB_CoreSight_Reformatter() = default;
    ~ETB_CoreSight_Reformatter() override;

    void GetNextCoresightFrame(const u8** frame, u64** timestamps, u32* position) override;
    bool endPositionInChunk(u32 position) const override;
    u8 currentFrameEnd() override;

    // Forgets the held bytes.
    void reset();
    // Cookie state: "frame_size", "frame" (when bytes are held), "frame_end".
    JsValue* save() const;
    // False for a state that holds more than a frame: nothing is then held,
    // and load_error says why.
    bool load(const JsValue* obj);

    u8 frame[CORESIGHT_FRAME_SIZE]{};
    u8 frame_size{};   // 0 none; 1-15 partial; 16 whole
    u8 frame_end{};
    char load_error[96]{};
};

// Synthesises valid formatter frames for one trace ID out of arbitrary bytes
// (the random-decompression test mode). The first frame of each chunk, and
// every hundredth after it, carries an alignment synchronisation.
class Random_Decomp_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    Random_Decomp_CoreSight_Reformatter() = default;
    ~Random_Decomp_CoreSight_Reformatter() override;

    void init(const u8* data, u32 length, u8 id);
    void GetNextCoresightFrame(const u8** frame, u64** timestamps, u32* position) override;

    u8 frame[CORESIGHT_FRAME_SIZE]{};
    u8 trace_id{};
    u32 frame_counter{};
};

// ---------------------------------------------------------------------------
// A probe record waiting for the reader to pass its position. `offset` is a
// ring offset (probe sources) or, in a separate-streams stream, the byte
// position counted from the first byte the stream ever held
// (CoreSight_Stream::position gives it in the bytes the stream holds now).
// prev_timestamp and delta are filled only by the separate-streams parser
// (the check value and the byte's own timestamp of an absolute timestamp).
struct PendingProbeRecord {
    u64 offset;
    ProbeRecord record;
    u8 trigger;
    u64 prev_timestamp;
    u64 delta;
    PendingProbeRecord* next;
};

// Queued probe records a cookie keeps of one queue (at most some 80
// characters each), so that the cookie stays well within what a message may
// hold beside the streams' bytes; a cookie that holds more was not written
// by this decoder and is refused.
constexpr u32 PENDING_RECORDS_COOKIE_MAX = 65536;

// Queue of owned pending records (allocator hooks).
struct PendingProbeQueue {
    PendingProbeRecord* head{};
    PendingProbeRecord* tail{};
    u32 count{};

    bool empty() const { return head == nullptr; }
    // New zeroed record with the given offset and bytes (not queued).
    static PendingProbeRecord* make(u64 offset, const ProbeRecord* record, u8 trigger);
    // New zeroed record with the given offset and bytes, appended at the tail.
    PendingProbeRecord* push_back(u64 offset, const ProbeRecord* record, u8 trigger);
    // Appends a record made elsewhere (takes it).
    void append(PendingProbeRecord* rec);
    // Inserts before the first record with a larger offset (after equal ones).
    void insert(PendingProbeRecord* rec);
    // The same for a run of records of rising offsets, each search going on
    // from where the previous one put its record (*cursor, null at first and
    // after any other change to the queue): the same order as insert() at a
    // cost linear in the queue and the run. A record that belongs at the
    // tail (the common case: the queue holds nothing beyond it) is appended
    // at once.
    void insert(PendingProbeRecord* rec, PendingProbeRecord**& cursor);
    // Detaches the front record (null when empty); the caller releases it.
    PendingProbeRecord* pop_front();
    // Releases every record.
    void clear();
    static void release(PendingProbeRecord* rec);
};

// Positions taken one at a time, in one pass, in the order their records
// come: false for a position that lies before the last one taken (which
// stays the last). Records that carry positions are queued only in
// position order, so that each is delivered when the reader reaches it and
// a look-up of the queue goes no further than the first record beyond the
// reader.
struct PositionOrder {
    bool started{};
    u64 last{};
    bool take(u64 position) {
        if (started && position < last) return false;
        started = true;
        last = position;
        return true;
    }
};

// Delivers one pending record to the decoder: a trigger flag calls
// probeTrigger; otherwise by record type (deliverProbeRecord), with an
// injected discontinuity also stopping the extractor, and an absolute
// timestamp (type 6, separate-streams mode only) checked against and set into
// the extractor's first stream.
void deliverPendingProbeRecord(TracePluginReformatter* owner, CoreSight_Stream_Extractor* extractor,
                               const PendingProbeRecord* rec);
