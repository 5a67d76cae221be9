// The ETMv4 instruction-trace packet parser and the pieces of it that the
// data-trace parser shares.
//
// TracePluginETM4::decode_inst_packet (etm4_packets.cpp) reads one packet of
// the instruction-trace stream from the stream extractor and turns it into
// elements of the instruction stream state or into parser state. The
// driver rewinds the stream when a packet ran past the available bytes, so a
// parser never acts on a packet before its last byte was read: every parser
// reads all its bytes first and checks CoreSight_Stream_Extractor::has_data
// before it changes anything.
//
// The payload readers below decode the little-endian base-128 fields of the
// ETMv4 protocol (7 data bits per byte, bit 7 = another byte follows); the
// Timestamp parser is shared with the data-trace stream.
#pragma once

#include "base/gen_types.h"

class TracePluginETM4;
class ETM4StreamState;

// Instruction-set codes of the address history and address elements.
enum : u32 {
    ETM4_IS_A32 = 0,
    ETM4_IS_T32 = 1,
    ETM4_IS_A64 = 2,
};

// Reads a base-128 payload of at most `limit` bits (1..32) from the stream
// with trace ID `id`. Bytes keep coming while bit 7 is set; when more than
// `limit` bits were already placed before a further byte, the overrun is
// reported as a protocol error of that stream (once per field), or only
// flagged in *overrun when the caller passes one. Bits beyond 32 are
// dropped. The value is masked to `limit` bits; *bits_received (optional)
// is min(7 * bytes read, limit).
u32 etm4_read_payload32(TracePluginETM4* p, u8 id, u32 limit, u8* overrun = nullptr, u32* bits_received = nullptr);

// The same with 64-bit arithmetic. With a limit of exactly 64 a ninth byte
// carries 8 data bits (bits 56 to 63) and ends the field. *bits_received is
// the bit position reached (7 per byte, 64 after an 8-bit ninth byte), not
// capped by the limit.
u64 etm4_read_payload64(TracePluginETM4* p, u8 id, u32 limit, u8* overrun = nullptr, u32* bits_received = nullptr);

// The Timestamp packet (headers 0x02 and 0x03, 0x03 with a cycle count) of
// the stream `s` whose bytes come from trace ID `id`; the header byte was
// already read. Unless the stream's trace-info flag asks for a full value,
// a field of fewer than 64 bits replaces only the low bits of the previous
// timestamp. Does nothing when the stream ran dry.
void etm4_parse_timestamp(TracePluginETM4* p, ETM4StreamState* s, u8 id, u8 header);

// Packet kinds of the instruction-trace header table (first matching row
// of the dispatch wins; exposed for tests and the benchmark).
enum ETM4InstPacketKind : u8 {
    ETM4_PKT_UNKNOWN = 0,
    ETM4_PKT_EXTENSION,        // 0x00: A-sync, Discard, Overflow
    ETM4_PKT_TRACE_INFO,       // 0x01
    ETM4_PKT_TRACE_ON,         // 0x04
    ETM4_PKT_EXCEPTION_RETURN, // 0x07
    ETM4_PKT_ADDR_CONTEXT,     // 0x82 - 0x87
    ETM4_PKT_ATOM1,            // 0xF6, 0xF7
    ETM4_PKT_ATOM2,            // 0xD8 - 0xDB
    ETM4_PKT_ATOM3,            // 0xF8 - 0xFF
    ETM4_PKT_ATOM4,            // 0xDC - 0xDF
    ETM4_PKT_ATOM5,            // 0xD5 - 0xD7, 0xF5
    ETM4_PKT_ATOM6,            // 0xC0 - 0xD4, 0xE0 - 0xF4
    ETM4_PKT_EXCEPTION,        // 0x06
    ETM4_PKT_LONG_ADDRESS,     // 0x9A, 0x9B, 0x9D, 0x9E
    ETM4_PKT_SHORT_ADDRESS,    // 0x95, 0x96
    ETM4_PKT_EXACT_ADDRESS,    // 0x90 - 0x93
    ETM4_PKT_CONTEXT,          // 0x80, 0x81
    ETM4_PKT_EVENT,            // 0x71 - 0x7F
    ETM4_PKT_COMMIT,           // 0x2D
    ETM4_PKT_CANCEL1,          // 0x2E, 0x2F
    ETM4_PKT_CANCEL2,          // 0x34 - 0x37
    ETM4_PKT_CANCEL3,          // 0x38 - 0x3F
    ETM4_PKT_MISPREDICT,       // 0x30 - 0x33
    ETM4_PKT_NUMBERED_SYNC,    // 0x20 - 0x27
    ETM4_PKT_COND_FLUSH,       // 0x43
    ETM4_PKT_CYCLE_COUNT1,     // 0x0E, 0x0F
    ETM4_PKT_CYCLE_COUNT2,     // 0x0C, 0x0D
    ETM4_PKT_CYCLE_COUNT3,     // 0x10 - 0x1F
    ETM4_PKT_UNNUMBERED_SYNC,  // 0x28 - 0x2B
    ETM4_PKT_TIMESTAMP,        // 0x02, 0x03
    ETM4_PKT_COND_INST1,       // 0x6C
    ETM4_PKT_COND_INST2,       // 0x40 - 0x42
    ETM4_PKT_COND_INST3,       // 0x6D
    ETM4_PKT_COND_RESULT1,     // 0x68 - 0x6B, 0x6E, 0x6F
    ETM4_PKT_COND_RESULT2,     // 0x48 - 0x4A, 0x4C - 0x4E
    ETM4_PKT_COND_RESULT3,     // 0x50 - 0x5F
    ETM4_PKT_COND_RESULT4,     // 0x44 - 0x46
    ETM4_PKT_IGNORE,           // 0x70: padding, no meaning
};

// The packet kind of an instruction-trace header byte.
ETM4InstPacketKind etm4_inst_packet_kind(u8 header);
