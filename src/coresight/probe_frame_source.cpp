// Probe frame sources: the ring of formatter frames shared by the probe
// capture formats, its probe records and timestamp accumulation, and the
// parallel trace port format.
#include "coresight/probe_frame_source.h"

#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "coresight/stream_extractor.h"
#include "formats/json/js_value.h"

namespace {

constexpr u32 RING_MASK = QTP_RING_BYTES - 1;

u64 be56(const u8* b) {
    u64 v = 0;
    for (int i = 0; i < 7; i++) v = (v << 8) | b[i];
    return v;
}

// A required member of the saved state, or null.
JsValue* member(const JsValue* obj, const char* key) {
    JsValue* v = nullptr;
    return JsValue_ObjGet(obj, key, &v) ? v : nullptr;
}

// Reads up to n array elements (fewer when the array is shorter); returns
// the count read.
u32 read_u8s(const JsValue* arr, u8* out, u32 n) {
    if (!JsValue_IsArray(arr)) return 0;
    if (arr->count < n) n = arr->count;
    if (n == 0 || !JsValue_ArrGetUint8s(arr, 0, out, n)) return 0;
    return n;
}

u32 read_u64s(const JsValue* arr, u64* out, u32 n) {
    if (!JsValue_IsArray(arr)) return 0;
    if (arr->count < n) n = arr->count;
    if (n == 0 || !JsValue_ArrGetUint64s(arr, 0, out, n)) return 0;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Common base

QTP_CoreSight_Reformatter::QTP_CoreSight_Reformatter(TracePluginReformatter* o) : owner(o) {
    memset(frame_ends, CORESIGHT_FRAME_END_FULL, sizeof frame_ends);
}

QTP_CoreSight_Reformatter::~QTP_CoreSight_Reformatter() { pending.clear(); }

void QTP_CoreSight_Reformatter::init(const u8* chunk, u32 length, bool use_ts, bool absolute_usable,
                                     TracePluginReformatter* o, bool verify, CoreSight_Stream_Extractor* ex) {
    Abstract_CoreSight_Frame_Source::init(chunk, length);
    owner = o;
    extractor = ex;
    use_probe_timestamps = use_ts;
    verify_packets = verify;
    absolute_timestamps = absolute_usable && use_ts;
}

u32 QTP_CoreSight_Reformatter::bytes_available() const {
    if (!have_frame) return cur_frame_size;
    return cur_frame_size > CORESIGHT_FRAME_SIZE ? cur_frame_size - CORESIGHT_FRAME_SIZE : 0;
}

u32 QTP_CoreSight_Reformatter::bytes_waiting() const {
    return (frame_write_offset - tstamp_write_offset) & RING_MASK;
}

bool QTP_CoreSight_Reformatter::frame_ready() const {
    u32 ready = bytes_available();
    if (use_probe_timestamps) {
        // Only bytes whose deltas have arrived may be handed out.
        const u32 waiting = bytes_waiting();
        ready = ready > waiting ? ready - waiting : 0;
    }
    return ready >= CORESIGHT_FRAME_SIZE;
}

void QTP_CoreSight_Reformatter::make_room(u32 max_bytes) {
    // One ring byte always stays free: the timestamp stamping writes one slot
    // beyond the last byte it stamps.
    if (cur_frame_size + max_bytes < QTP_RING_BYTES) return;
    u32 waiting = bytes_waiting();
    for (u32 o = tstamp_write_offset; waiting > 0; waiting--, o = (o + 1) & RING_MASK) timestamps[o] = 0;
    tstamp_write_offset = frame_write_offset;
    memset(trace_bytes_per_packet, 0, sizeof trace_bytes_per_packet);
    packets_since_timestamp = 0;
}

const u8* QTP_CoreSight_Reformatter::next_packet(u32 size, u32* take) {
    if (remaining + held_count < size) {
        if (remaining == 0) return nullptr;
        memcpy(held + held_count, data, remaining);
        held_count += remaining;
        data += remaining;
        remaining = 0;
        return nullptr;
    }
    if (held_count == 0) {
        *take = size;
        return data;
    }
    *take = size - held_count;
    memcpy(held + held_count, data, *take);
    return held;
}

void QTP_CoreSight_Reformatter::consume_packet(u32 take) {
    data += take;
    remaining -= take;
    held_count = 0;
}

void QTP_CoreSight_Reformatter::save_held(JsValue* obj, const char* count_key, const char* bytes_key) const {
    JsValue_ObjAddUint32(obj, count_key, held_count);
    if (held_count != 0) {
        JsValue* arr = JsValue_NewArray();
        JsValue_ArrAddUint8s(arr, held, held_count);
        JsValue_ObjAdd(obj, bytes_key, arr);
    }
}

bool QTP_CoreSight_Reformatter::load_held(const JsValue* obj, const char* count_key, const char* bytes_key,
                                          u32 packet_size) {
    held_count = 0;
    if (obj == nullptr) return true;
    u32 count = 0;
    JsValue_ObjGetUint32(obj, count_key, &count);
    // The cookie comes from outside: a count of a whole packet or more was
    // never saved (the state is refused); bytes that are not there leave
    // nothing held.
    if (count >= packet_size) {
        char message[sizeof load_error];
        snprintf(message, sizeof message, "\"%s\" is %u, not less than the %u bytes of a packet", count_key,
                 unsigned(count), unsigned(packet_size));
        return load_failed(message);
    }
    if (count != 0) {
        JsValue* arr = nullptr;
        if (!JsValue_ObjGet(obj, bytes_key, &arr) || !JsValue_IsArray(arr) || arr->count < count ||
            !JsValue_ArrGetUint8s(arr, 0, held, count))
            count = 0;
    }
    held_count = count;
    return true;
}

bool QTP_CoreSight_Reformatter::endPositionInChunk(u32 position) const {
    // The position is the bytes after the first byte of the frame that
    // holds the end: a frame that begins in the chunk leaves fewer than the
    // chunk's bytes after it.
    return position < total;
}

void QTP_CoreSight_Reformatter::GetNextCoresightFrame(const u8** frame, u64** ts, u32* position) {
    if (frame == nullptr) gen_fatal(1, "NULL frame pointer passed into QTP_CoreSight_Reformatter::GetNextCoresightFrame()");

    // Records of the frame being left.
    if (current_frame != nullptr)
        deliverPending(CORESIGHT_FRAME_SIZE, false);
    else
        deliverPending(0, true);

    // Records held back for want of output room (here or while reading on):
    // nothing is handed out, the frame read stays current, and the next
    // decode asks again, delivering them first.
    const auto none = [frame, position] {
        *frame = nullptr;
        if (position != nullptr) *position = 0;
    };
    const bool more = !records_held() && extract_frame();
    if (records_held()) return none();
    if (!more) {
        current_frame = nullptr;
        current_timestamps = nullptr;
        none();
        current_frame_end = &frame_ends[0];
        deliverPending(CORESIGHT_FRAME_SIZE, true);
        return;
    }

    if (!have_frame) {
        if (cur_frame_offset != 0 && !deliverRecords(cur_frame_offset, 0, false, 0)) return none();
        cur_frame_offset = 0;
        have_frame = 1;
    } else {
        cur_frame_offset = (cur_frame_offset + CORESIGHT_FRAME_SIZE) & RING_MASK;
        cur_frame_size -= CORESIGHT_FRAME_SIZE;
    }

    const u32 slot = cur_frame_offset / CORESIGHT_FRAME_SIZE;
    current_frame = &frames[cur_frame_offset];
    current_timestamps = &timestamps[cur_frame_offset];
    current_frame_end = &frame_ends[slot];
    *frame = current_frame;
    if (ts != nullptr) *ts = current_timestamps;
    if (position != nullptr) *position = frame_positions[slot];
}

void QTP_CoreSight_Reformatter::deliverPending(u32 bytes, bool all) {
    deliverPendingRange(cur_frame_offset, (cur_frame_offset + bytes) & RING_MASK, all);
}

void QTP_CoreSight_Reformatter::deliverPendingRange(u32 from, u32 to, bool all) { deliverRecords(from, to, all, 0); }

bool QTP_CoreSight_Reformatter::deliverRecords(u32 from, u32 to, bool all, u32 keep) {
    while (pending.count > keep) {
        const u32 off = u32(pending.head->offset);
        const bool in_range = from < to ? (off >= from && off <= to) : (off >= from || off <= to);
        if (!all && !in_range) break;
        if (extractor != nullptr && !extractor->roomForRecord()) return false;
        // Detached before delivery: the decoder's reaction may reset this source.
        PendingProbeRecord* rec = pending.pop_front();
        deliverPendingProbeRecord(owner, extractor, rec);
        PendingProbeQueue::release(rec);
    }
    return true;
}

bool QTP_CoreSight_Reformatter::records_held() const { return extractor != nullptr && extractor->output_full(); }

bool QTP_CoreSight_Reformatter::room_for_packet() {
    if (pending.count < QTP_PENDING_RECORDS_MAX) return !records_held();
    // Records crowded before a frame is complete: the oldest go out ahead
    // of the frame they wait for (at most one record comes per packet).
    return deliverRecords(0, 0, true, QTP_PENDING_RECORDS_MAX - 1);
}

u8 QTP_CoreSight_Reformatter::currentFrameEnd() {
    return current_frame_end != nullptr ? *current_frame_end : frame_ends[0];
}

u8 QTP_CoreSight_Reformatter::extract_bytes(const u8* bytes, u32 count, u32 frame_start) {
    // 1. A frame start must fall on a frame boundary of the ring.
    if (found_frame_start && frame_start < count && ((frame_write_offset + frame_start) % CORESIGHT_FRAME_SIZE) != 0) {
        if (owner != nullptr) owner->protocolError();
        report("Misaligned frame start in QTP_CoreSight_Reformatter::extract_bytes()");
        resync(false);
        return 0;
    }

    // 2. Nothing is kept before the first frame start.
    if (!found_frame_start) {
        if (frame_start >= count) {
            if (use_probe_timestamps) {
                if (packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
                    trace_bytes_per_packet[packets_since_timestamp] = 0;
                else
                    report("invalid_packets_since_timestamp.");
            }
            return 0;
        }
        bytes += frame_start;
        count -= frame_start;
        found_frame_start = 1;
    }

    // The ring never overwrites bytes not handed out yet (make_room keeps
    // room for every packet; this guards the invariant).
    if (cur_frame_size + count >= QTP_RING_BYTES) {
        report("Frame buffer full in QTP_CoreSight_Reformatter::extract_bytes()");
        return 0;
    }

    // 3. Bytes carried by this packet, for its timestamp.
    if (use_probe_timestamps) {
        if (packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
            trace_bytes_per_packet[packets_since_timestamp] = u8(count);
        else
            report("Invalid packets_since_timestamp.");
    }

    // 4. Chunk position and frame end of each ring frame this packet begins.
    u32 started = 0;
    for (u32 i = 0; i < count; i++) {
        const u32 off = (frame_write_offset + i) & RING_MASK;
        if (off % CORESIGHT_FRAME_SIZE != 0) continue;
        const u32 slot = off / CORESIGHT_FRAME_SIZE;
        const u32 pos = bytes_consumed() + started + 1;
        started++;
        frame_positions[slot] = pos;
        u8 end = CORESIGHT_FRAME_END_FULL;
        if (end_set) {
            const u32 left = pos <= total ? total - pos : 0;
            if (end_position == left)
                end = end_index;
            else if (end_position > left)
                end = 0;
        }
        frame_ends[slot] = end;
    }

    // 5. The bytes themselves.
    for (u32 i = 0; i < count; i++) {
        frames[frame_write_offset] = bytes[i];
        frame_write_offset = (frame_write_offset + 1) & RING_MASK;
    }
    cur_frame_size += count;
    if (!use_probe_timestamps) {
        // No time comes for these bytes: the timestamp offset keeps pace.
        for (u32 i = 0; i < count; i++) {
            timestamps[tstamp_write_offset] = 0;
            tstamp_write_offset = (tstamp_write_offset + 1) & RING_MASK;
        }
    }
    return u8(count);
}

void QTP_CoreSight_Reformatter::verify_packet(u32 counter) {
    if (packet_verify_counter_prev < QTP_VERIFY_NONE && counter != (packet_verify_counter_prev + 1) % QTP_VERIFY_NONE)
        report("QTP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch");
    packet_verify_counter_prev = counter;
}

u8 QTP_CoreSight_Reformatter::handle_probe_record(const u8* record_bytes) {
    ProbeRecord rec;
    memcpy(rec.bytes, record_bytes, sizeof rec.bytes);
    const u8 type = rec.type();

    // 1. A record carries no trace bytes.
    if (use_probe_timestamps) {
        if (packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
            trace_bytes_per_packet[packets_since_timestamp] = 0;
        else
            report("Invalid packets_since_timestamp.");
    }

    // 2. Delivered once the reader passes this position.
    if (type != PROBE_REC_ABS_TIMESTAMP) pending.push_back(frame_write_offset, &rec, 0);

    // 3. Absolute timestamp.
    if (type == PROBE_REC_ABS_TIMESTAMP) {
        const u64 value = rec.value56();
        new_absolute_timestamp = value;
        if (owner != nullptr && owner->shingle) {
            // Bytes consumed since the last marker; a larger remaining count
            // than at the marker means a later chunk.
            const bool recent = remaining_at_last_marker >= remaining &&
                                remaining_at_last_marker - remaining < QTP_MARKER_MIN_BYTES;
            if (!(GEN_XSWITCH(XSW_TraceSeparateMarkerStream) && saw_absolute_timestamp && recent)) {
                owner->addMarker(value);
                remaining_at_last_marker = remaining;
            }
        }
        if (saw_absolute_timestamp) {
            // The next timestamp packet checks the accumulated time against it.
            check_absolute_timestamp = 1;
            absolute_timestamp_index = packets_since_timestamp;
        } else {
            saw_absolute_timestamp = 1;
            pending_timestamp = value;
            prev_absolute_timestamp = value;
            deltas_since_absolute_timestamp = 0;
            absolute_timestamp_skip = u8(packets_since_timestamp + 1);
        }
    }

    // 4. Injected events that change the ring.
    if (type == PROBE_REC_EVENT) {
        const u8 event = rec.bytes[2];
        if (event == PROBE_EVENT_TRACE_START) {
            resync(false);
        } else if (event == PROBE_EVENT_DISCONTINUITY) {
            resync_pending = 1;
        } else if (event == PROBE_EVENT_AUTOTUNE && rec.bytes[3] == PROBE_AUTOTUNE_SUBTYPE) {
            // The link retrained: the bytes beyond the current frame are
            // dropped, and a new frame start is needed.
            const u32 keep = have_frame ? CORESIGHT_FRAME_SIZE : 0;
            const u32 new_write = (cur_frame_offset + keep) & RING_MASK;
            const u32 dropped = cur_frame_size > keep ? cur_frame_size - keep : 0;
            for (PendingProbeRecord* p = pending.head; p != nullptr; p = p->next)
                if (((p->offset - new_write) & RING_MASK) <= dropped) p->offset = new_write;
            frame_write_offset = new_write;
            tstamp_write_offset = new_write;
            cur_frame_size = keep;
            found_frame_start = 0;
            const u32 n = packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP ? packets_since_timestamp
                                                                                  : QTP_MAX_PACKETS_PER_TIMESTAMP;
            memset(trace_bytes_per_packet, 0, n);
        }
    }
    return type;
}

void QTP_CoreSight_Reformatter::accumulate_timestamps(const u64* deltas, u32 count) {
    // 1. The packet carries one delta per packet since the previous one.
    if (packets_since_timestamp > count || (packets_since_timestamp < count && saw_timestamp))
        report("Got timestamp with the wrong number of sch packets before it in "
               "QTP_CoreSight_Reformatter::extract_timestamp()");

    // 2. Before the first timestamp the oldest deltas belong to packets that
    // were not seen.
    if (!saw_timestamp && packets_since_timestamp < count) {
        deltas += count - packets_since_timestamp;
        count = packets_since_timestamp;
    }

    // 3. Never more deltas than the packet holds.
    const u32 n = packets_since_timestamp < count ? packets_since_timestamp : count;
    saw_timestamp = 1;
    packets_since_timestamp = 0;

    // 4. Each packet's bytes: the first gets the time gathered before it.
    for (u32 i = 0; i < n; i++) {
        if (absolute_timestamp_skip == 0) {
            pending_timestamp += deltas[i];
            deltas_since_absolute_timestamp += deltas[i];
        } else {
            absolute_timestamp_skip--;
        }
        if (check_absolute_timestamp && i == absolute_timestamp_index) {
            check_absolute_timestamp = 0;
            const u64 sum = prev_absolute_timestamp + deltas_since_absolute_timestamp;
            if (sum != new_absolute_timestamp)
                report("Full timestamps mismatch in QTP_CoreSight_Reformatter::extract_timestamp(). Previous abs "
                       "time 0x%#I64x + deltas 0x%#I64x = 0x%#I64x != New abs time 0x%#I64x",
                       prev_absolute_timestamp, deltas_since_absolute_timestamp, sum, new_absolute_timestamp);
            deltas_since_absolute_timestamp = 0;
            prev_absolute_timestamp = new_absolute_timestamp;
        }
        const u32 bytes = i < QTP_MAX_PACKETS_PER_TIMESTAMP ? trace_bytes_per_packet[i] : 0;
        if (bytes != 0) {
            timestamps[tstamp_write_offset] = pending_timestamp;
            pending_timestamp = 0;
            for (u32 k = 0; k < bytes; k++) {
                tstamp_write_offset = (tstamp_write_offset + 1) & RING_MASK;
                timestamps[tstamp_write_offset] = 0;
            }
        }
    }

    // 5.
    memset(trace_bytes_per_packet, 0, sizeof trace_bytes_per_packet);
    if (tstamp_write_offset != frame_write_offset) {
        report("tstamp_write_offset (%d) != frame_write_offset (%d) in QTP_CoreSight_Reformatter::extract_timestamp()",
               int(tstamp_write_offset), int(frame_write_offset));
        // Bytes left unstamped get no time rather than the stale deltas of
        // an earlier lap of the ring.
        u32 behind = (frame_write_offset - tstamp_write_offset) & RING_MASK;
        if (behind <= cur_frame_size)
            for (u32 o = tstamp_write_offset; behind > 0; behind--, o = (o + 1) & RING_MASK) timestamps[o] = 0;
        tstamp_write_offset = frame_write_offset;
    }
}

void QTP_CoreSight_Reformatter::resync(bool force) {
    if (resync_pending) {
        resync_pending = 0;
        pending_timestamp = 0;
        saw_timestamp = 0;
        if (packets_since_absolute_timestamp == 0 || packets_since_absolute_timestamp > 5) {
            saw_absolute_timestamp = 0;
            new_absolute_timestamp = 0;
            memset(trace_bytes_per_packet, 0, sizeof trace_bytes_per_packet);
            packets_since_timestamp = 0;
        } else if (packets_since_timestamp != 0) {
            packets_since_timestamp--;
        }
        check_absolute_timestamp = 0;
        prev_absolute_timestamp = new_absolute_timestamp;
        deltas_since_absolute_timestamp = 0;
        absolute_timestamp_skip = 0;
        absolute_timestamp_index = 0;
    } else if (force || packets_since_absolute_timestamp != 1) {
        packets_since_timestamp = 0;
    }

    if (extractor != nullptr) extractor->forgetIds();
    // Records held back for want of output room wait for the next decode,
    // which delivers them all before anything else (there is no current
    // frame).
    deliverRecords(0, 0, true, 0);
    have_frame = 0;
    current_frame = nullptr;
    current_timestamps = nullptr;
    current_frame_end = nullptr;
    cur_frame_offset = 0;
    frame_write_offset = 0;
    tstamp_write_offset = 0;
    cur_frame_size = 0;
    found_frame_start = 0;
    packet_verify_counter_prev = QTP_VERIFY_NONE;
}

void QTP_CoreSight_Reformatter::reset() {
    use_probe_timestamps = 0;
    pending_timestamp = 0;
    saw_timestamp = 0;
    saw_absolute_timestamp = 0;
    resync_pending = 0;
    pending.clear();
    new_absolute_timestamp = 0;
    prev_absolute_timestamp = 0;
    deltas_since_absolute_timestamp = 0;
    check_absolute_timestamp = 0;
    absolute_timestamp_skip = 0;
    absolute_timestamp_index = 0;
    packets_since_absolute_timestamp = 0;
    memset(trace_bytes_per_packet, 0, sizeof trace_bytes_per_packet);
    memset(frame_ends, CORESIGHT_FRAME_END_FULL, sizeof frame_ends);
    memset(frame_positions, 0, sizeof frame_positions);
    held_count = 0;
    resync(true);
}

void QTP_CoreSight_Reformatter::count_packet(bool counts, bool report_excess, bool absolute_record, u32 limit) {
    if (!use_probe_timestamps || (absolute_timestamps && !saw_absolute_timestamp)) return;
    if (counts) {
        if (packets_since_timestamp < limit)
            packets_since_timestamp++;
        else if (report_excess)
            report("Too many packets without a timestamp.");
    }
    if (absolute_record)
        packets_since_absolute_timestamp = 1;
    else if (packets_since_absolute_timestamp != 0 && packets_since_absolute_timestamp != ~0u)
        packets_since_absolute_timestamp++;
}

bool QTP_CoreSight_Reformatter::skipped_before_absolute(bool is_record, u8 record_type) const {
    if (!absolute_timestamps || saw_absolute_timestamp) return false;
    return !(is_record && (record_type == PROBE_REC_ABS_TIMESTAMP || record_type == PROBE_REC_TRIGGER));
}

// ---------------------------------------------------------------------------
// Saved state

JsValue* QTP_CoreSight_Reformatter::save() const {
    JsValue* obj = JsValue_NewObject();

    // The ring bytes in use, from the current frame to the write offset.
    u32 n = cur_frame_size > QTP_RING_BYTES ? QTP_RING_BYTES : cur_frame_size;
    u8 bytes[QTP_RING_BYTES];
    u64 deltas[QTP_RING_BYTES];
    for (u32 i = 0; i < n; i++) {
        bytes[i] = frames[(cur_frame_offset + i) & RING_MASK];
        deltas[i] = timestamps[(cur_frame_offset + i) & RING_MASK];
    }
    JsValue* fa = JsValue_NewArray();
    if (n != 0) JsValue_ArrAddUint8s(fa, bytes, n);
    JsValue_ObjAdd(obj, "frames", fa);
    JsValue* ta = JsValue_NewArray();
    if (n != 0) JsValue_ArrAddUint64s(ta, deltas, n);
    JsValue_ObjAdd(obj, "timestamps", ta);

    JsValue_ObjAddUint32(obj, "cur_frame_offset", cur_frame_offset);
    JsValue_ObjAddUint32(obj, "frame_write_offset", frame_write_offset);
    JsValue_ObjAddUint32(obj, "cur_frame_size", cur_frame_size);
    JsValue_ObjAddUint32(obj, "tstamp_write_offset", tstamp_write_offset);
    JsValue_ObjAddBool(obj, "have_frame", have_frame);
    JsValue_ObjAddBool(obj, "found_frame_start", found_frame_start);
    JsValue* tb = JsValue_NewArray();
    JsValue_ArrAddUint8s(tb, trace_bytes_per_packet, QTP_MAX_PACKETS_PER_TIMESTAMP);
    JsValue_ObjAdd(obj, "trace_bytes_per_packet", tb);
    JsValue_ObjAddUint8(obj, "packets_since_timestamp", packets_since_timestamp);
    JsValue_ObjAddUint32(obj, "packets_since_absolute_timestamp", packets_since_absolute_timestamp);
    JsValue_ObjAddUint64(obj, "pending_timestamp", pending_timestamp);
    JsValue_ObjAddBool(obj, "saw_timestamp", saw_timestamp);
    JsValue_ObjAddBool(obj, "saw_absolute_timestamp", saw_absolute_timestamp);
    JsValue_ObjAddUint64(obj, "new_absolute_timestamp", new_absolute_timestamp);
    JsValue_ObjAddUint64(obj, "prev_absolute_timestamp", prev_absolute_timestamp);
    JsValue_ObjAddUint64(obj, "deltas_since_absolute_timestamp", deltas_since_absolute_timestamp);
    JsValue_ObjAddBool(obj, "check_absolute_timestamp", check_absolute_timestamp);
    JsValue_ObjAddUint8(obj, "absolute_timestamp_skip", absolute_timestamp_skip);
    JsValue_ObjAddUint8(obj, "absolute_timestamp_index", absolute_timestamp_index);
    JsValue_ObjAddUint32(obj, "packet_verify_counter_prev", packet_verify_counter_prev);

    // The first PENDING_RECORDS_COOKIE_MAX waiting records are kept; a
    // decode that starts from the cookie goes without the others, which is
    // said.
    JsValue* q = JsValue_NewArray();
    u32 kept = 0;
    for (const PendingProbeRecord* p = pending.head; p != nullptr && kept < PENDING_RECORDS_COOKIE_MAX;
         p = p->next, kept++) {
        JsValue* e = JsValue_NewObject();
        JsValue* d = JsValue_NewArray();
        JsValue_ArrAddUint8s(d, p->record.bytes, sizeof p->record.bytes);
        JsValue_ObjAdd(e, "data", d);
        JsValue_ObjAddUint32(e, "offset", p->offset);
        // A trigger packet's mark has no record bytes of its own.
        if (p->trigger) JsValue_ObjAddBool(e, "trigger", true);
        JsValue_ArrAdd(q, e);
    }
    JsValue_ObjAdd(obj, "injected_data_q", q);
    if (kept < pending.count)
        gen_warning("The end cookie keeps %u of the %u probe records waiting in the trace probe's capture: a decode "
                    "that starts from it goes without the last %u",
                    unsigned(kept), unsigned(pending.count), unsigned(pending.count - kept));

    JsValue_ObjAddBool(obj, "is_current_frame_null", current_frame == nullptr);
    JsValue* fe = JsValue_NewArray();
    JsValue_ArrAddUint8s(fe, frame_ends, QTP_RING_FRAMES);
    JsValue_ObjAdd(obj, "frame_ends", fe);
    return obj;
}

bool QTP_CoreSight_Reformatter::load_failed(const char* message) {
    reset();
    snprintf(load_error, sizeof load_error, "%s", message);
    return false;
}

bool QTP_CoreSight_Reformatter::load(const JsValue* obj) {
    reset();
    load_error[0] = 0;
    if (obj == nullptr) return true;

    // A saved state without one of these is not one this source wrote: the
    // source stays reset (resynchronised) and the caller fails the restore.
    const JsValue* fa = member(obj, "frames");
    const JsValue* ta = member(obj, "timestamps");
    u32 cur = 0, write = 0, size = 0, tstamp = 0;
    const bool has_cur = JsValue_ObjGetUint32(obj, "cur_frame_offset", &cur);
    const bool has_write = JsValue_ObjGetUint32(obj, "frame_write_offset", &write);
    const bool has_size = JsValue_ObjGetUint32(obj, "cur_frame_size", &size);
    const bool has_tstamp = JsValue_ObjGetUint32(obj, "tstamp_write_offset", &tstamp);
    const JsValue* tb = member(obj, "trace_bytes_per_packet");
    const JsValue* q = member(obj, "injected_data_q");
    const JsValue* fe = member(obj, "frame_ends");
    const struct {
        bool present;
        const char* message;
    } needed[] = {
        {fa != nullptr, "Failed to get frames json"},
        {ta != nullptr, "Failed to get timestamps json"},
        {has_cur, "Failed to get cur_frame_offset json"},
        {has_write, "Failed to get frame_write_offset json"},
        {has_size, "Failed to get cur_frame_size json"},
        {has_tstamp, "Failed to get tstamp_write_offset json"},
        {tb != nullptr, "Failed to get trace_bytes_per_packet json"},
        {q != nullptr, "Failed to get injected_data_q json"},
        {fe != nullptr, "Failed to get frame_start_end_buffer_offsets json"},
    };
    for (const auto& n : needed)
        if (!n.present) return load_failed(n.message);

    u8 have = 0, found = 0, cur_null = 1;
    JsValue_ObjGetBool(obj, "have_frame", &have);
    JsValue_ObjGetBool(obj, "found_frame_start", &found);
    JsValue_ObjGetBool(obj, "is_current_frame_null", &cur_null);
    have = have != 0;
    found = found != 0;

    // The cookie comes from outside: more bytes than the ring holds were
    // never saved (the state is refused); the ring is restored only when its
    // offsets, size and bytes agree, otherwise it stays empty as after a
    // resynchronisation.
    if (size >= QTP_RING_BYTES || (JsValue_IsArray(fa) && fa->count >= QTP_RING_BYTES)) {
        char message[sizeof load_error];
        snprintf(message, sizeof message, "the ring holds %u bytes (\"frames\", \"cur_frame_size\"), more than %u",
                 unsigned(size >= QTP_RING_BYTES ? size : fa->count), unsigned(QTP_RING_BYTES - 1));
        return load_failed(message);
    }
    const bool consistent = cur < QTP_RING_BYTES && cur % CORESIGHT_FRAME_SIZE == 0 && write < QTP_RING_BYTES &&
                            tstamp < QTP_RING_BYTES && size < QTP_RING_BYTES &&
                            ((cur + size) & RING_MASK) == write && JsValue_IsArray(fa) && fa->count == size &&
                            (!have || size >= CORESIGHT_FRAME_SIZE) && (have || cur == 0);
    if (consistent) {
        u8 bytes[QTP_RING_BYTES] = {};
        u64 deltas[QTP_RING_BYTES] = {};
        read_u8s(fa, bytes, size);
        read_u64s(ta, deltas, size);
        for (u32 i = 0; i < size; i++) {
            frames[(cur + i) & RING_MASK] = bytes[i];
            timestamps[(cur + i) & RING_MASK] = deltas[i];
        }
        cur_frame_offset = cur;
        frame_write_offset = write;
        cur_frame_size = size;
        // Bytes still waiting for their time lie between the two offsets.
        tstamp_write_offset = ((write - tstamp) & RING_MASK) <= size ? tstamp : write;
        have_frame = have;
        found_frame_start = found;
    }

    u8 per_packet[QTP_MAX_PACKETS_PER_TIMESTAMP] = {};
    read_u8s(tb, per_packet, QTP_MAX_PACKETS_PER_TIMESTAMP);
    for (u32 i = 0; i < QTP_MAX_PACKETS_PER_TIMESTAMP; i++)
        trace_bytes_per_packet[i] = per_packet[i] < 32 ? per_packet[i] : 0;
    u8 pst = packets_since_timestamp;
    JsValue_ObjGetUint8(obj, "packets_since_timestamp", &pst);
    packets_since_timestamp = pst <= QTP_MAX_PACKETS_PER_TIMESTAMP ? pst : QTP_MAX_PACKETS_PER_TIMESTAMP;
    JsValue_ObjGetUint32(obj, "packets_since_absolute_timestamp", &packets_since_absolute_timestamp);
    JsValue_ObjGetUint64(obj, "pending_timestamp", &pending_timestamp);
    JsValue_ObjGetBool(obj, "saw_timestamp", &saw_timestamp);
    JsValue_ObjGetBool(obj, "saw_absolute_timestamp", &saw_absolute_timestamp);
    JsValue_ObjGetUint64(obj, "new_absolute_timestamp", &new_absolute_timestamp);
    JsValue_ObjGetUint64(obj, "prev_absolute_timestamp", &prev_absolute_timestamp);
    JsValue_ObjGetUint64(obj, "deltas_since_absolute_timestamp", &deltas_since_absolute_timestamp);
    JsValue_ObjGetBool(obj, "check_absolute_timestamp", &check_absolute_timestamp);
    JsValue_ObjGetUint8(obj, "absolute_timestamp_skip", &absolute_timestamp_skip);
    JsValue_ObjGetUint8(obj, "absolute_timestamp_index", &absolute_timestamp_index);
    JsValue_ObjGetUint32(obj, "packet_verify_counter_prev", &packet_verify_counter_prev);
    if (packet_verify_counter_prev > QTP_VERIFY_NONE) packet_verify_counter_prev = QTP_VERIFY_NONE;

    // Records are queued at the ring offset written when they came, which
    // only moves on from the current frame: one that lies before the record
    // before it, counted from the current frame, was never saved so (it
    // would hold the records behind it back for a turn of the ring).
    if (JsValue_IsArray(q) && q->count > PENDING_RECORDS_COOKIE_MAX) {
        char message[sizeof load_error];
        snprintf(message, sizeof message,
                 "%u injected data records (\"injected_data_q\"), more than the %u a cookie keeps", unsigned(q->count),
                 unsigned(PENDING_RECORDS_COOKIE_MAX));
        return load_failed(message);
    }
    if (JsValue_IsArray(q)) {
        PositionOrder order;
        for (u32 i = 0; i < q->count; i++) {
            const JsValue* e = q->value.elements[i];
            JsValue* d = nullptr;
            ProbeRecord rec{};
            if (e == nullptr || !JsValue_ObjGet(e, "data", &d) || d == nullptr) {
                char message[sizeof load_error];
                snprintf(message, sizeof message, "Failed to get data from %dth injected data js_elem json", int(i));
                return load_failed(message);
            }
            read_u8s(d, rec.bytes, sizeof rec.bytes);
            u32 offset = 0;
            JsValue_ObjGetUint32(e, "offset", &offset);
            offset &= RING_MASK;
            if (!order.take((offset - cur_frame_offset) & RING_MASK)) {
                char message[sizeof load_error];
                snprintf(message, sizeof message,
                         "Injected data record %d (from 0) at ring offset %u lies before the one before it", int(i),
                         unsigned(offset));
                return load_failed(message);
            }
            u8 trigger = 0;
            JsValue_ObjGetBool(e, "trigger", &trigger);
            pending.push_back(offset, &rec, trigger != 0);
        }
    }

    u8 ends[QTP_RING_FRAMES];
    memset(ends, CORESIGHT_FRAME_END_FULL, sizeof ends);
    read_u8s(fe, ends, QTP_RING_FRAMES);
    for (u32 i = 0; i < QTP_RING_FRAMES; i++)
        frame_ends[i] = ends[i] <= CORESIGHT_FRAME_END_FULL ? ends[i] : CORESIGHT_FRAME_END_FULL;

    memset(frame_positions, 0, sizeof frame_positions);
    const u32 slot = cur_frame_offset / CORESIGHT_FRAME_SIZE;
    if (!cur_null && have_frame) {
        current_frame = &frames[cur_frame_offset];
        current_timestamps = &timestamps[cur_frame_offset];
        current_frame_end = &frame_ends[slot];
    } else {
        current_frame = nullptr;
        current_timestamps = nullptr;
        current_frame_end = nullptr;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parallel trace port capture

namespace {

enum : u8 {
    PAR_TIMESTAMP = 3,
    PAR_RECORD = 9,
    PAR_DATA = 10,
    PAR_PARTIAL_FIRST = 11,
    PAR_PARTIAL_FLUSH = 12,
    PAR_PARTIAL_TRIGGER = 13,
    PAR_DATA_TRIGGER = 14,
};

bool is_flush_marker(const u8* p) {
    return p[0] == 0xC0 && p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD && p[4] == 0xBE && p[5] == 0xEF && p[7] == 0;
}

// Trace bytes a partial-data packet can hold (bytes 1-6; byte 7 is the count).
constexpr u32 PARTIAL_MAX_BYTES = 6;

}  // namespace

Parallel_CoreSight_Reformatter::Parallel_CoreSight_Reformatter(TracePluginReformatter* o)
    : QTP_CoreSight_Reformatter(o) {}

Parallel_CoreSight_Reformatter::~Parallel_CoreSight_Reformatter() = default;

bool Parallel_CoreSight_Reformatter::extract_frame() {
    while (!frame_ready()) {
        if (!room_for_packet()) return false;
        // A chunk that ends inside a packet: its beginning waits for the next
        // chunk, so that the packets stay aligned.
        u32 take = 0;
        const u8* p = next_packet(PARALLEL_PACKET_SIZE, &take);
        if (p == nullptr) return false;
        const u8 type = u8(p[0] >> 4);
        const u8 param = u8(p[0] & 0x0F);
        const bool data_packet = type >= PAR_DATA && type <= PAR_DATA_TRIGGER;
        make_room(data_packet ? PARALLEL_PACKET_SIZE - 1 : 0);
        if (frame_ready()) break;

        if (type == PAR_PARTIAL_TRIGGER || type == PAR_DATA_TRIGGER) pending.push_back(frame_write_offset, nullptr, 1);

        if (!skipped_before_absolute(type == PAR_RECORD, param)) {
            bool counts = true;
            switch (type) {
            case PAR_TIMESTAMP:
                if (use_probe_timestamps) extract_timestamp(p);
                counts = false;
                break;
            case PAR_RECORD:
                handle_probe_record(p);
                break;
            case PAR_DATA:
            case PAR_DATA_TRIGGER:
                if (verify_packets) {
                    verify_packet(p[7]);
                    extract_bytes(p + 1, 6, param);
                } else {
                    extract_bytes(p + 1, 7, param);
                }
                break;
            case PAR_PARTIAL_FIRST:
            case PAR_PARTIAL_FLUSH:
            case PAR_PARTIAL_TRIGGER:
                if (is_flush_marker(p)) {
                    counts = false;
                } else if (p[7] > PARTIAL_MAX_BYTES) {
                    // The count names bytes beyond the packet.
                    report("Invalid byte count %d in partial data packet in "
                           "QTP_CoreSight_Reformatter::extract_frame()",
                           int(p[7]));
                    if (use_probe_timestamps && packets_since_timestamp < QTP_MAX_PACKETS_PER_TIMESTAMP)
                        trace_bytes_per_packet[packets_since_timestamp] = 0;
                } else {
                    extract_bytes(p + 1, p[7], param);
                }
                break;
            default:
                report("Unexpected packet type 0x%x in QTP_CoreSight_Reformatter::extract_frame()", int(type));
                break;
            }
            count_packet(counts, counts, type == PAR_RECORD && param == PROBE_REC_ABS_TIMESTAMP,
                         PARALLEL_MAX_PACKETS_PER_TIMESTAMP);
        }

        consume_packet(take);
    }
    return true;
}

JsValue* Parallel_CoreSight_Reformatter::save() const {
    JsValue* obj = QTP_CoreSight_Reformatter::save();
    save_held(obj, "parallel_buf_count", "parallel_buf");
    return obj;
}

bool Parallel_CoreSight_Reformatter::load(const JsValue* obj) {
    return QTP_CoreSight_Reformatter::load(obj) &&
           load_held(obj, "parallel_buf_count", "parallel_buf", PARALLEL_PACKET_SIZE);
}

void Parallel_CoreSight_Reformatter::extract_timestamp(const u8* p) {
    const u64 value = be56(p + 1);
    u64 deltas[8];
    u32 count;
    if (p[0] & 0x08) {
        deltas[0] = value;
        count = 1;
    } else {
        count = u32(p[0] & 7) + 1;
        for (u32 k = 0; k < count; k++) deltas[k] = (value >> (7 * k)) & 0x7F;
    }
    accumulate_timestamps(deltas, count);
}
