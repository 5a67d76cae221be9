// Frame sources for the captures of a trace probe.
//
//   QTP_CoreSight_Reformatter       the common base: a ring of 32 formatter
//                                   frames fed by the packet format of the
//                                   subclass, one time delta per ring byte
//                                   from the probe's timestamp packets, and
//                                   the probe records injected between the
//                                   trace bytes, held until the reader has
//                                   passed the position where they arrived
//   Parallel_CoreSight_Reformatter  the parallel trace port capture: 8-byte
//                                   packets
//   (HSST_CoreSight_Reformatter, the high-speed serial capture, is in
//    coresight/hssp_frame_source.h)
//
// The ring, the pending records and the timestamp accumulation carry over
// from chunk to chunk and through the decoder's cookies. Every stream problem
// is reported into the trace (code 69, Protocol Error) and processing goes on.
// A pending record is delivered only while the decoder's output has room for
// it (CoreSight_Stream_Extractor::roomForRecord): one held back stops the
// source where it is, and the next decode, from the same state or from the
// cookie, delivers it first and goes on.
#pragma once

#include "base/gen_types.h"
#include "coresight/frame_source.h"
#include "coresight/reformatter.h"

struct JsValue;
class CoreSight_Stream_Extractor;

// Ring of formatter frames.
constexpr u32 QTP_RING_BYTES = 512;
constexpr u32 QTP_RING_FRAMES = QTP_RING_BYTES / CORESIGHT_FRAME_SIZE;
// Packets remembered between two timestamp packets.
constexpr u32 QTP_MAX_PACKETS_PER_TIMESTAMP = 15;
// Verification counters run from 0 to 250; this value means "none yet".
constexpr u32 QTP_VERIFY_NONE = 251;
// A marker per absolute timestamp is placed only after this many chunk bytes.
constexpr u32 QTP_MARKER_MIN_BYTES = 0x4000;
// Largest probe packet (the high-speed serial one).
constexpr u32 QTP_MAX_PACKET_SIZE = 32;
// Probe records a source keeps waiting for the reader while it reads on for
// a frame: when more crowd in before the frame is complete, the oldest go
// out first, so that a cookie keeps every record that waits and a decode
// that starts from it goes on with all of them.
constexpr u32 QTP_PENDING_RECORDS_MAX = 4096;
static_assert(QTP_PENDING_RECORDS_MAX <= PENDING_RECORDS_COOKIE_MAX, "a cookie keeps every waiting record");

class QTP_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    explicit QTP_CoreSight_Reformatter(TracePluginReformatter* owner = nullptr);
    ~QTP_CoreSight_Reformatter() override;

    // ===== Frame-source slots =====
    void GetNextCoresightFrame(const u8** frame, u64** timestamps, u32* position) override;
    bool endPositionInChunk(u32 position) const override;
    void deliverPendingRange(u32 from, u32 to, bool all) override;
    void deliverPending(u32 bytes, bool all) override;
    u8 currentFrameEnd() override;

    // ===== Slots added =====
    // Forgets everything (releases pending records undelivered) and
    // resynchronises.
    virtual void reset();
    // Fills the ring until a frame beyond the current one is complete (with
    // its timestamps); false when the chunk has no more.
    virtual bool extract_frame() = 0;
    // Decodes one timestamp packet of the subclass's format.
    virtual void extract_timestamp(const u8* packet) = 0;
    virtual JsValue* save() const;
    // Restores a saved state (after reset). False when a required key is
    // missing or a part holds more than the source can (the ring, the
    // held bytes of a packet, more waiting records than a cookie keeps):
    // the source then stays reset and load_error says why.
    virtual bool load(const JsValue* obj);

    // Per chunk.
    void init(const u8* chunk, u32 length, bool use_probe_timestamps, bool absolute_timestamps_usable,
              TracePluginReformatter* owner, bool verify_packets, CoreSight_Stream_Extractor* extractor);

    // ===== Shared by the packet formats =====
    // Copies the trace bytes of one packet into the ring; frame_start is the
    // index of the byte that begins a formatter frame (>= count: none).
    // Returns the bytes taken.
    u8 extract_bytes(const u8* bytes, u32 count, u32 frame_start);
    void verify_packet(u32 counter);
    // Handles a probe record found in the packet stream; returns its type.
    u8 handle_probe_record(const u8* record_bytes);
    // The common timestamp accumulation: deltas[0] belongs to the oldest
    // packet since the last timestamp packet.
    void accumulate_timestamps(const u64* deltas, u32 count);
    // Delivers every pending record and clears the ring.
    void resync(bool force);
    // Delivers pending records from the front while they lie in the ring
    // range [from, to] (any, with `all`) and more than `keep` wait; false
    // when one was held back for want of output room.
    bool deliverRecords(u32 from, u32 to, bool all, u32 keep);
    // Records were held back for want of output room in this decode: the
    // source reads and delivers nothing further until the next.
    bool records_held() const;
    // Called before each packet is taken: false when the source is to stop
    // reading (records held back), after delivering the oldest pending
    // records when QTP_PENDING_RECORDS_MAX wait.
    bool room_for_packet();

    // Ring bytes beyond the current frame.
    u32 bytes_available() const;
    // Ring bytes whose timestamps have not arrived yet.
    u32 bytes_waiting() const;
    // A whole frame beyond the current one is in the ring, with its deltas
    // when probe timestamps are used.
    bool frame_ready() const;
    // Called before a packet of up to max_bytes trace bytes is taken: when
    // the ring could not hold them because it waits for a timestamp packet
    // that does not come, the waiting bytes get no time (deltas 0) so that
    // the ring drains; the stream is already reported as broken by then.
    void make_room(u32 max_bytes);
    // Reports a stream problem into the trace (Protocol Error).
    template <typename... Args>
    void report(const char* fmt, Args... args) {
        if (owner != nullptr) owner->reportMessage(REFORMAT_MSG_PROTOCOL_ERROR, fmt, args...);
    }
    // The next probe packet of `size` bytes: straight from the chunk, or the
    // beginning held from the previous chunk completed from it; *take is the
    // number of chunk bytes it uses (consume_packet). Null when the chunk
    // ends inside the packet: its bytes are then held for the next chunk.
    const u8* next_packet(u32 size, u32* take);
    void consume_packet(u32 take);
    // The held bytes in the saved state, under the format's own keys.
    void save_held(JsValue* obj, const char* count_key, const char* bytes_key) const;
    // False (reset, load_error set) for a count of a whole packet or more.
    bool load_held(const JsValue* obj, const char* count_key, const char* bytes_key, u32 packet_size);
    // Counts a handled packet: packets since the last timestamp packet (when
    // `counts`, up to `limit`; beyond it "Too many packets without a
    // timestamp." when `report_excess`) and packets since the last absolute
    // timestamp record. Only with probe timestamps, and once an absolute
    // timestamp was seen when those are used.
    void count_packet(bool counts, bool report_excess, bool absolute_record, u32 limit);
    // Resets, keeps the message in load_error and returns false.
    bool load_failed(const char* message);
    // Before the first absolute timestamp (when those are used) only probe
    // records of type 6 and 1 are handled; every other packet is skipped.
    bool skipped_before_absolute(bool is_record, u8 record_type) const;

    // ===== Members =====
    u8 frames[QTP_RING_BYTES]{};
    u64 timestamps[QTP_RING_BYTES]{};
    u8 frame_ends[QTP_RING_FRAMES]{};
    u32 frame_positions[QTP_RING_FRAMES]{};
    u32 cur_frame_offset{};
    u32 frame_write_offset{};
    u32 cur_frame_size{};  // bytes in the ring, the current frame included
    u32 tstamp_write_offset{};
    u8 have_frame{};
    u8 found_frame_start{};
    u8 trace_bytes_per_packet[QTP_MAX_PACKETS_PER_TIMESTAMP]{};
    u8 packets_since_timestamp{};
    u32 packets_since_absolute_timestamp{};
    u64 pending_timestamp{};
    u8 saw_timestamp{};
    u64 new_absolute_timestamp{};
    u64 prev_absolute_timestamp{};
    u64 deltas_since_absolute_timestamp{};
    u8 check_absolute_timestamp{};
    u8 absolute_timestamp_skip{};
    u8 absolute_timestamp_index{};
    u32 packet_verify_counter_prev{QTP_VERIFY_NONE};
    // The beginning of a packet the last chunk ended in (0 to packet size - 1
    // bytes).
    u8 held[QTP_MAX_PACKET_SIZE]{};
    u32 held_count{};
    PendingProbeQueue pending;
    char load_error[96]{};  // why the last load failed
    u8 verify_packets{};
    u8 use_probe_timestamps{};
    u8 absolute_timestamps{};
    u8 resync_pending{};
    TracePluginReformatter* owner{};
    CoreSight_Stream_Extractor* extractor{};
};

// The parallel trace port capture: 8-byte packets; the high nibble of byte 0
// is the packet type, the low nibble its parameter.
//   3        timestamp (bit 3: one 56-bit delta; else (bits 0-2) + 1 deltas
//            of 7 bits each, least significant first)
//   9        probe record (the 8 bytes)
//   10, 14   trace data: frame start = low nibble, bytes 1-7 (1-6 and a
//            verification counter in byte 7 with packet verification)
//   11-13    partial trace data: byte 7 = number of trace bytes from byte 1;
//            C0 00 DE AD BE EF xx 00 is a flush marker
//   13, 14   also a trigger
class Parallel_CoreSight_Reformatter : public QTP_CoreSight_Reformatter {
public:
    explicit Parallel_CoreSight_Reformatter(TracePluginReformatter* owner = nullptr);
    ~Parallel_CoreSight_Reformatter() override;

    bool extract_frame() override;
    void extract_timestamp(const u8* packet) override;
    // The common state plus "parallel_buf_count" and "parallel_buf" (the
    // beginning of a packet the chunk ended in).
    JsValue* save() const override;
    bool load(const JsValue* obj) override;
};

constexpr u32 PARALLEL_PACKET_SIZE = 8;
// Packets counted between two timestamp packets of the parallel format.
constexpr u32 PARALLEL_MAX_PACKETS_PER_TIMESTAMP = 8;
