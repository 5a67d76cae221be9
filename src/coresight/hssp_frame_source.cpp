// High-speed serial probe capture: 32-byte packets of trace bytes, probe
// records and timestamps, cut into formatter frames by the common ring.
#include "coresight/hssp_frame_source.h"

#include <cstring>

#include "formats/json/js_value.h"

namespace {

enum : u8 {
    HSST_RECORD = 0x80,
    HSST_TS16 = 0x83,
    HSST_TS56 = 0x84,
    HSST_FLUSH = 0xC0,
};

constexpr u8 FLUSH_BYTES[7] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
// Timestamp values a packet can hold: 15 16-bit deltas; four 56-bit values
// (bytes 3 to 30).
constexpr u32 TS16_MAX = 15;
constexpr u32 TS56_MAX = 4;
// Most trace bytes one packet carries.
constexpr u32 DATA_MAX = 31;
// Frame start value for "no frame start in this packet".
constexpr u32 NO_FRAME_START = 32;

bool is_trigger_header(u8 h) { return (h & 0x88) == 0x08; }

}  // namespace

HSST_CoreSight_Reformatter::HSST_CoreSight_Reformatter(TracePluginReformatter* o) : QTP_CoreSight_Reformatter(o) {}

HSST_CoreSight_Reformatter::~HSST_CoreSight_Reformatter() = default;

u8 HSST_CoreSight_Reformatter::extract_data(const u8* p) {
    const u8 h = p[0];
    const u8 tag = owner != nullptr ? owner->hsst_tag_byte : 0;
    // A packet of another source carries no trace bytes for this one.
    if (tag != 0 && p[1] != tag) {
        if (use_probe_timestamps && packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
            trace_bytes_per_packet[packets_since_timestamp] = 0;
        return 0;
    }
    // Header bytes after byte 0: the tag byte, then the verification counter.
    u32 k = tag != 0 ? 1 : 0;
    if (verify_packets) {
        verify_packet(p[1 + k]);
        k++;
    }
    u32 n = (h & 0x04) ? p[31] : DATA_MAX;
    n = n >= k ? n - k : 0;
    u32 frame_start = ((h >> 5) & 3) * 4 + (((h & 3) + 3 - k) % 4);
    const bool start_bit = owner != nullptr && owner->hsst_frame_start_bit;
    if (n < CORESIGHT_FRAME_SIZE && (!start_bit || (h & 0x10))) frame_start = NO_FRAME_START;
    // Bytes 1+k onward must lie inside the packet.
    if (n > DATA_MAX - k) {
        report("Invalid HSST packet. More than 31 bytes in packet.");
        if (use_probe_timestamps && packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
            trace_bytes_per_packet[packets_since_timestamp] = 0;
        return 0;
    }
    return extract_bytes(p + 1 + k, n, frame_start);
}

bool HSST_CoreSight_Reformatter::extract_frame() {
    while (!frame_ready()) {
        if (!room_for_packet()) return false;
        // 1.-2. The packet: straight from the chunk, or the held beginning
        // completed from it; an incomplete one is held for the next chunk.
        u32 take = 0;
        const u8* p = next_packet(HSST_PACKET_SIZE, &take);
        if (p == nullptr) return false;
        const u8 h = p[0];
        // Room for the trace bytes this packet may bring: none unless it is a
        // data packet that can still be counted. (Fifteen full data packets
        // fill the ring up to their timestamp packet, which brings none.)
        make_room(h < 0x80 && packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP ? DATA_MAX : 0);
        if (frame_ready()) break;

        // 3. Trigger.
        if (is_trigger_header(h)) pending.push_back(frame_write_offset, nullptr, 1);

        // 4.-6.
        if (!skipped_before_absolute(h == HSST_RECORD, u8(p[4] & 0x0F))) {
            if (h == HSST_RECORD) {
                handle_probe_record(p + 4);
            } else if (h == HSST_TS16 || h == HSST_TS56) {
                if (use_probe_timestamps) extract_timestamp(p);
            } else if (h == HSST_FLUSH) {
                if (memcmp(p + 1, FLUSH_BYTES, sizeof FLUSH_BYTES) != 0)
                    report("Invalid HSST Flush After Trigger packet.");
            } else if (h >= 0x80) {
                report("Unexpected packet header 0x%x", int(h));
            } else if (packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP) {
                extract_data(p);
            } else {
                report("Invalid packets_since_timestamp.");
            }
            count_packet(h != HSST_TS16 && h != HSST_TS56, h != HSST_FLUSH,
                         h == HSST_RECORD && (p[4] & 0x0F) == PROBE_REC_ABS_TIMESTAMP, QTP_MAX_PACKETS_PER_TIMESTAMP);
        }

        // 7. Consume it.
        consume_packet(take);
    }
    return true;
}

void HSST_CoreSight_Reformatter::extract_timestamp(const u8* p) {
    const u32 count = p[31];
    if (count > QTP_MAX_PACKETS_PER_TIMESTAMP) {
        report("Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", int(count));
        return;
    }
    u64 deltas[TS16_MAX];
    if (p[0] == HSST_TS16) {
        for (u32 i = 0; i < count; i++) deltas[i] = (u64(p[2 * i + 1]) << 8) | p[2 * i + 2];
    } else if (p[0] == HSST_TS56) {
        // Only four values fit the packet; a larger count names bytes
        // beyond it.
        if (count > TS56_MAX) {
            report("Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", int(count));
            return;
        }
        for (u32 i = 0; i < count; i++) {
            u64 v = 0;
            for (u32 b = 0; b < 7; b++) v = (v << 8) | p[7 * i + 3 + b];
            deltas[i] = v;
        }
    } else {
        report("Invalid timestamp packet in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", int(p[0]));
        return;
    }
    accumulate_timestamps(deltas, count);
}

JsValue* HSST_CoreSight_Reformatter::save() const {
    JsValue* obj = QTP_CoreSight_Reformatter::save();
    save_held(obj, "hsst_buf_count", "hsst_buf");
    return obj;
}

bool HSST_CoreSight_Reformatter::load(const JsValue* obj) {
    return QTP_CoreSight_Reformatter::load(obj) && load_held(obj, "hsst_buf_count", "hsst_buf", HSST_PACKET_SIZE);
}
