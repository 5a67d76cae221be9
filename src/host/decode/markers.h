// Markers: fixed points that tie a position in the raw trace to a position in
// the output, so that the trace server can join the outputs of overlapping
// ("shingle") decodes.
//
// A TracePacketMarker is a 40-byte little-endian shared-memory record. Output
// buffers made for shingle decoding keep up to TRACE_MARKER_MAX of them in a
// marker area of TRACE_MARKER_AREA_BYTES in front of their packets or stream.
#pragma once

#include <cstddef>

#include "base/gen_types.h"

struct TracePacketMarker {
    u64 timestamp;     // the marker value (its position in the raw trace)
    u32 byte_offset;   // packets before the marker x 32, or bytestream bytes before it
    u32 padding;       // zero
    u64 start_pnum;    // number of the first packet after the marker
    u64 prev_timetag;  // last timestamp output before the marker
    u64 next_timetag;  // first timestamp output after it; all ones until one is
};

static_assert(sizeof(TracePacketMarker) == 40, "TracePacketMarker is a 40-byte shared-memory record");
static_assert(offsetof(TracePacketMarker, timestamp) == 0);
static_assert(offsetof(TracePacketMarker, byte_offset) == 8);
static_assert(offsetof(TracePacketMarker, start_pnum) == 16);
static_assert(offsetof(TracePacketMarker, prev_timetag) == 24);
static_assert(offsetof(TracePacketMarker, next_timetag) == 32);

// Capacity of a marker area and its size in bytes.
constexpr u32 TRACE_MARKER_MAX = 1025;
constexpr u32 TRACE_MARKER_AREA_BYTES = TRACE_MARKER_MAX * sizeof(TracePacketMarker);
static_assert(TRACE_MARKER_AREA_BYTES == 41000);

// Tight loops: how far apart (in packets) two matching overlap markers must
// be for the match to count as the overlap boundary.
constexpr u64 TRACE_OVERLAP_MIN_DISTANCE = 100;
