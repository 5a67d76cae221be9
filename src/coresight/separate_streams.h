// SeparateStreams: when the probe separates the trace streams itself, a
// chunk's raw data is one buffer of length-prefixed sections instead of
// formatter frames. parse() appends them to the extractor's per-stream
// buffers, from which the decoder then reads as in framed mode.
//
// Buffer layout (little-endian): n + 2 sections, each a u32 length L and L
// bytes, n being the number of stream IDs passed:
//   section 0       events: 12-byte records {u32 offset into this buffer's
//                   stream-0 bytes, 8-byte probe record}, in the order of
//                   their offsets (and an injected discontinuity's data-
//                   stream offset, bytes 4-7 of its record, in the order of
//                   the discontinuities before it)
//   sections 1..n   the new bytes of stream 0..n-1
//   section n+1     timestamps of stream 0: delta packets {u8 advance
//                   (0x00-0xFE), unsigned LEB128 delta} and absolute packets
//                   {0xFF, 0x00, u8 advance, 8 timestamp bytes[, u64 check
//                   value, big-endian, with the extra checks on]}
// A buffer is checked whole before any of it is taken: a refused buffer
// leaves the streams as they were. Its events and timestamps are queued in
// position order with the records waiting from earlier buffers. Each
// buffer's timestamp positions start at the instruction stream's byte count
// before it. A timestamp packet cut at the end of a section is held and
// completed by the next buffer's section (at the position where it began);
// until then the instruction stream's bytes from that position on wait, as
// the bytes of a cut trace packet do.
#pragma once

#include "base/gen_types.h"

class TracePluginSTMSupport;
class CoreSight_Stream_Extractor;

// Reads timestamp packets a byte at a time, so that a packet cut at the end
// of one buffer's section goes on in the next one's: the instruction stream
// keeps the reader between buffers. Its state is bounded whatever the input
// (the groups of a delta beyond 64 bits are read and dropped).
struct SeparateTimestampReader {
    enum : u8 { NONE = 0, DELTA = 1, ABSOLUTE = 2 };
    // Takes one byte; the kind of the packet it ends (which the members
    // then describe), or NONE.
    u8 take(u8 byte, bool extra_checks);
    // Inside a packet: its first bytes came, its last not yet.
    bool pending() const { return state != NONE; }
    // Bytes of the packet being read that came so far.
    u32 taken() const { return count; }
    // The packet being read as bytes (at most 19) that a new reader given
    // them by restore() goes on from: its bytes so far, those of a delta
    // beyond its 64 bits left out. 0 between packets.
    u32 save(u8* out) const;
    // Takes the bytes of save() and the position; false (and between
    // packets) when they are not the start of one packet.
    bool restore(const u8* bytes, u32 n, u32 at);
    // A delta packet's advance and delta.
    u8 advance{};
    u64 delta{};
    // An absolute packet: the byte after 0xFF (0x00), its advance, the
    // probe's 8-byte record and, with the extra checks, the 8-byte check
    // value (big-endian).
    u8 body[18]{};
    // While pending at the end of a section: the stream position where the
    // packet began. Positions move with the stream's bytes.
    u32 position{};

private:
    u8 state{NONE};
    u32 count{};
};

struct SeparateStreams {
    // Appends one buffer. False with *error (new text, gen_free) for a
    // malformed buffer, for one whose events are out of position order
    // (naming the first), and for one whose section is larger than a whole
    // stream; true with `overflow` set when a stream section does not fit
    // beside the bytes its stream holds (nothing appended then; *error says
    // which section and how large). Nothing is taken from a buffer that is
    // refused or does not fit. Stream IDs that the extractor does not hold
    // have their sections skipped. A true result may still leave a warning
    // text in *error (the caller frees it). The cost is linear in the buffer
    // and the records already queued.
    static bool parse(TracePluginSTMSupport* support, const u8* buffer, u32 size, u32 n, const u8* ids,
                      bool& overflow, bool extra_checks, char** error);
    // The same on an extractor directly.
    static bool parse(CoreSight_Stream_Extractor* extractor, const u8* buffer, u32 size, u32 n, const u8* ids,
                      bool& overflow, bool extra_checks, char** error);
    // The trace ended: a timestamp packet of stream `id` still cut is never
    // completed. Drops it, so that the bytes that waited for it are read;
    // the number of its bytes that came (0 when none was held).
    static u32 dropCutTimestamp(CoreSight_Stream_Extractor* extractor, u8 id);
};

// Event records: the 8-byte probe record type and event code of an injected
// discontinuity, which also goes to the data stream.
constexpr u8 SS_EVENT_RECORD_TYPE = 4;
constexpr u8 SS_EVENT_DISCONTINUITY = 11;
