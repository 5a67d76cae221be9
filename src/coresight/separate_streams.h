// SeparateStreams: when the probe separates the trace streams itself, a
// chunk's raw data is one buffer of length-prefixed sections instead of
// formatter frames. parse() appends them to the extractor's per-stream
// buffers, from which the decoder then reads as in framed mode.
//
// Buffer layout (little-endian): n + 2 sections, each a u32 length L and L
// bytes, n being the number of stream IDs passed:
//   section 0       events: 12-byte records {u32 offset into this buffer's
//                   stream-0 bytes, 8-byte probe record}
//   sections 1..n   the new bytes of stream 0..n-1
//   section n+1     timestamps of stream 0: delta packets {u8 advance
//                   (0x00-0xFE), unsigned LEB128 delta} and absolute packets
//                   {0xFF, 0x00, u8 advance, 8 timestamp bytes[, u64 check
//                   value, big-endian, with the extra checks on]}
#pragma once

#include "base/gen_types.h"

class TracePluginSTMSupport;
class CoreSight_Stream_Extractor;

struct SeparateStreams {
    // Appends one buffer. False with *error (new text, gen_free) for a
    // malformed buffer, and for one whose section is larger than a whole
    // stream; true with `overflow` set when a stream section does not fit
    // beside the bytes its stream holds (nothing appended then; *error says
    // which section and how large). Stream IDs that the extractor does not
    // hold have their sections skipped. A true result may still leave a
    // warning text in *error (the caller frees it).
    static bool parse(TracePluginSTMSupport* support, const u8* buffer, u32 size, u32 n, const u8* ids,
                      bool& overflow, bool extra_checks, char** error);
    // The same on an extractor directly.
    static bool parse(CoreSight_Stream_Extractor* extractor, const u8* buffer, u32 size, u32 n, const u8* ids,
                      bool& overflow, bool extra_checks, char** error);
};

// Event records: the 8-byte probe record type and event code of an injected
// discontinuity, which also goes to the data stream.
constexpr u8 SS_EVENT_RECORD_TYPE = 4;
constexpr u8 SS_EVENT_DISCONTINUITY = 11;
