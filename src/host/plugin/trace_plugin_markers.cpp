// Markers and overlap detection.
//
// In a shingle decode the trace server decodes overlapping chunks and joins
// their outputs at markers: points that the front end finds in the raw trace,
// recorded with their position in the output and the timestamps around them.
// When a decode repeats trace that an earlier decode already covered (an
// overlap merge), the earlier decode's markers are expected again; where the
// two decodes agree again the new decode stops, since everything after that
// point is known.
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/decode/markers.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/tbs_stream_buf.h"

GSWITCH_DECLARE(TraceDisplayChunkBoundaries, 0);

namespace {

constexpr int kEventNotDecoded = 74;

}  // namespace

// Where the output stands: bytes and packets before the marker.
static void markerPosition(TracePlugin* tp, TracePacketMarker* m) {
    if (tp->direct_bytestream) {
        const TBS_Stream_Buf* bs = tp->bytestream_ring;
        m->byte_offset = static_cast<u32>(bs->cursor - bs->base);
        m->start_pnum = bs->packetCount;
    } else {
        const u32 n = tp->packet_ring->packetCount();
        m->byte_offset = n * static_cast<u32>(sizeof(TS_Packet));
        m->start_pnum = n;
    }
}

// The newest marker this decode has output, or null.
static const TracePacketMarker* newestOutputMarker(TracePlugin* tp) {
    if (tp->direct_bytestream) {
        const TBS_Stream_Buf* bs = tp->bytestream_ring;
        return (bs->markerBase != nullptr && bs->markerCur != bs->markerBase) ? bs->markerCur - 1 : nullptr;
    }
    const TS_Packet_Buf* buf = tp->packet_ring;
    return (buf->markerBase != nullptr && buf->markerCur != buf->markerBase) ? buf->markerCur - 1 : nullptr;
}

// Explains in the trace why the decode ends at a boundary it could not
// confirm by distance.
static void addTightLoopExplanation(TracePlugin* tp) {
    tp->addEventPacket(kEventNotDecoded);
    tp->addTextPackets("%s", "The missing trace is likely just a long running tight loop.");
    tp->addTextPackets("%s", "There could also be a small amount of missing trace after the end of the loop.");
    tp->addTextPackets("%s", "Many targets emit trace of tight loops that cannot be decoded.");
}

void TracePlugin::addMarker(u64 value) {
    if (!shingle || !GEN_XSWITCH(XSW_TraceSeparateMarkerStream)) return;

    if (rawPacketsFileOpen()) {
        char* line = gen_sprintf_alloc("Marker, 0x%I64x\n", value);
        writeRawPacketsText(line);
        gen_free(line);
    }

    TracePacketMarker* const expectedEnd =
        overlap_markers != nullptr ? overlap_markers + overlap_marker_count : nullptr;

    // Stopping (an earlier boundary or another stop): only keep the expected
    // markers in step.
    if (stop_requested || pending_holds != 0) {
        if (overlap_marker_pos != nullptr && overlap_marker_pos < expectedEnd) overlap_marker_pos++;
        return;
    }

    TracePacketMarker m;
    std::memset(&m, 0, sizeof m);
    m.timestamp = value;
    markerPosition(this, &m);
    m.prev_timetag = direct_bytestream ? bytestream_ring->groupTime : packet_ring->lastTimestamp;
    m.next_timetag = TS_NO_TIMESTAMP;

    bool boundary = false;
    bool tightLoop = false;
    if (overlap_merge_pending) {
        const TracePacketMarker* newest = newestOutputMarker(this);
        if (overlap_marker_count == 0) {
            // Nothing to compare with: the decode has run past the earlier
            // decode's end once it meets its second marker.
            if (newest != nullptr || markers_last_decode) {
                boundary = true;
                tightLoop = true;
            }
        } else if (overlap_marker_pos != nullptr && overlap_marker_pos < expectedEnd &&
                   value == overlap_marker_pos->timestamp) {
            const TracePacketMarker* exp = overlap_marker_pos;
            if (exp != overlap_markers) {
                const TracePacketMarker* prevExp = exp - 1;
                const u64 expected = exp->start_pnum - prevExp->start_pnum;
                bool known = false;
                u64 actual = 0;
                if (newest != nullptr) {
                    known = true;
                    actual = m.start_pnum - newest->start_pnum;
                } else if (markers_last_decode && last_marker.timestamp == prevExp->timestamp) {
                    known = true;
                    actual = m.start_pnum + packets_after_last_marker + packets_without_marker;
                }
                const bool lastExpected = exp + 1 == expectedEnd;
                if (known && actual == expected && (expected > TRACE_OVERLAP_MIN_DISTANCE || lastExpected)) {
                    boundary = true;
                }
                if (lastExpected && !boundary && !sparse && exp->start_pnum == 0 && hasOutput()) {
                    boundary = true;
                    tightLoop = true;
                }
                if (unknown_opcode_reported || output_suppressed) {
                    boundary = true;
                    m.prev_timetag = 0;
                }
            }
            overlap_marker_pos++;
        }
    }

    if (boundary) {
        if (tightLoop) addTightLoopExplanation(this);
        if (plugin_info.has_tids || init_data.has_address_spaces) addPrevPidPacket(false);
        if ((display_raw_packets || GSWITCH(TraceDisplayChunkBoundaries)) && overlap_marker_count > 0) {
            addTextPackets("%s", "Shingle overlap end");
        }
        // The packets just added come before the marker.
        markerPosition(this, &m);
        stopAtMarker();
    }

    if (direct_bytestream) {
        if (encoder) encoder->addMarker(&m);
    } else {
        TS_Packet_Buf* buf = packet_ring;
        GEN_ASSERT(buf->markerBase != nullptr && buf->markerCur < buf->markerEnd, "marker_curr < marker_max");
        *buf->markerCur++ = m;
    }
}
