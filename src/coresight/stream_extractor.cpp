// CoreSight_Stream_Extractor: formatter frames taken apart by trace ID into
// per-source byte streams with rewind, commit and per-byte time deltas.
#include "coresight/stream_extractor.h"

#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/kitel.h"
#include "coresight/reformatter.h"
#include "formats/json/js_value.h"

// Committed start below which a separate-streams stream keeps its bytes on a
// non-forced commit.
static constexpr u32 CS_SEPARATE_KEEP = 0x120000;
// First storage of a stream: a normal-mode stream never needs more.
static constexpr u32 CS_STREAM_FIRST_ALLOC = CS_STREAM_CAPACITY_NORMAL;

// ---------------------------------------------------------------------------
// CoreSight_Stream

CoreSight_Stream::CoreSight_Stream(u8 id, CoreSight_Stream_Extractor* ex, TracePluginReformatter* own)
    : trace_id(id), extractor(ex), owner(own) {}

CoreSight_Stream::~CoreSight_Stream() {
    pending.clear();
    gen_free(bytes);
    gen_free(deltas);
}

bool CoreSight_Stream::separateStreams() const { return owner != nullptr && owner->separate_streams; }

u32 CoreSight_Stream::capacity() const {
    return separateStreams() ? CS_STREAM_CAPACITY : CS_STREAM_CAPACITY_NORMAL;
}

bool CoreSight_Stream::reserve(u32 n) {
    if (n <= allocated) return true;
    if (n > CS_STREAM_CAPACITY) return false;
    // Doubling keeps the copies of a growing separate-streams stream linear.
    u64 grown = allocated != 0 ? u64(allocated) * 2 : CS_STREAM_FIRST_ALLOC;
    if (grown < n) grown = n;
    if (grown > CS_STREAM_CAPACITY) grown = CS_STREAM_CAPACITY;
    bytes = static_cast<u8*>(gen_realloc_checked(bytes, i64(grown)));
    deltas = static_cast<u64*>(gen_realloc_checked(deltas, i64(grown * sizeof(u64))));
    allocated = u32(grown);
    return true;
}

void CoreSight_Stream::syncTimestamp() {
    u32 end = read_pos <= size ? read_pos : size;
    u64 t = cur_timestamp;
    for (u32 i = tstamp_idx; i < end; i++) t += deltas[i];
    cur_timestamp = t;
    if (tstamp_idx < end) tstamp_idx = end;
}

u32 CoreSight_Stream::position(const PendingProbeRecord* rec) const {
    if (rec->offset <= origin) return 0;
    const u64 pos = rec->offset - origin;
    return pos > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(pos);
}

void CoreSight_Stream::findPendingEvent() {
    // Beyond this no reader comes, nor does at_pending_event look, until
    // more bytes come.
    const u64 reach = offsetAt(u64(size) + look_ahead);
    for (PendingProbeRecord* rec = pending.head; rec != nullptr && rec->offset <= reach; rec = rec->next) {
        if (rec->record.type() == PROBE_REC_EVENT && rec->record.bytes[2] == PROBE_EVENT_DISCONTINUITY) {
            event_pos = position(rec);
            event_pending = 1;
            return;
        }
    }
    event_pending = 0;
}

bool CoreSight_Stream::deliverRecords() {
    // The read position is looked at again after each delivery: a delivered
    // discontinuity moves the data stream's.
    while (pending.head != nullptr && pending.head->offset <= offsetAt(read_pos)) {
        if (!extractor->roomForRecord()) return false;
        PendingProbeRecord* rec = pending.pop_front();
        deliverPendingProbeRecord(owner, extractor, rec);
        PendingProbeQueue::release(rec);
    }
    if (event_pending && read_pos >= event_pos) findPendingEvent();
    return true;
}

namespace {

// Kinds of queued probe records, as a stream that drops them names them:
// the record types, an injected discontinuity apart from the other
// injected events, and a formatter trigger.
constexpr u32 KIND_DISCONTINUITY = 16;
constexpr u32 KIND_TRIGGER = 17;
constexpr u32 KINDS = 18;

u32 kindOf(const PendingProbeRecord* rec) {
    if (rec->trigger) return KIND_TRIGGER;
    const u8 type = rec->record.type();
    if (type == PROBE_REC_EVENT && rec->record.bytes[2] == PROBE_EVENT_DISCONTINUITY) return KIND_DISCONTINUITY;
    return type;
}

std::string kindName(u32 kind, u32 count) {
    static const char* const names[KINDS][2] = {
        {"status change", "status changes"},
        {"trigger record", "trigger records"},
        {"status change with a register", "status changes with a register"},
        {"register value", "register values"},
        {"injected event", "injected events"},
        {"probe wall time", "probe wall times"},
        {"absolute timestamp", "absolute timestamps"},
        {nullptr, nullptr},
        {nullptr, nullptr},
        {"captured data record", "captured data records"},
        {"ITM record", "ITM records"},
        {"alternate trace ID", "alternate trace IDs"},
        {nullptr, nullptr},
        {nullptr, nullptr},
        {nullptr, nullptr},
        {nullptr, nullptr},
        {"injected discontinuity", "injected discontinuities"},
        {"formatter trigger", "formatter triggers"},
    };
    const char* name = names[kind][count == 1 ? 0 : 1];
    std::string text = std::to_string(count) + " ";
    if (name != nullptr) return text + name;
    return text + (count == 1 ? "record of type " : "records of type ") + std::to_string(kind);
}

}  // namespace

std::string CoreSight_Stream::waiting() const {
    std::string text;
    if (!pending.empty()) {
        u32 counts[KINDS] = {};
        for (const PendingProbeRecord* rec = pending.head; rec != nullptr; rec = rec->next) counts[kindOf(rec)]++;
        text = std::to_string(pending.count) + (pending.count == 1 ? " probe record (" : " probe records (");
        const char* sep = "";
        for (u32 k = 0; k < KINDS; k++) {
            if (counts[k] == 0) continue;
            text += sep + kindName(k, counts[k]);
            sep = ", ";
        }
        text += ")";
    }
    const u32 unread = size > start_idx ? size - start_idx : 0;
    const u32 cut = ts_reader.pending() ? ts_reader.taken() : 0;
    const auto add = [&text](const std::string& part, bool last) {
        if (!text.empty()) text += last ? " and " : ", ";
        text += part;
    };
    if (unread != 0) add(std::to_string(unread) + (unread == 1 ? " byte of trace" : " bytes of trace"), cut == 0);
    if (cut != 0)
        add("the first " + std::to_string(cut) + (cut == 1 ? " byte" : " bytes") + " of a timestamp packet", true);
    return text;
}

JsValue* CoreSight_Stream::save() const {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddUint8(obj, "stream_id", trace_id);
    JsValue_ObjAddUint32(obj, "rewind_size", size);
    JsValue_ObjAddUint32(obj, "rewind_idx", read_pos);
    JsValue_ObjAddUint32(obj, "start_idx", start_idx);
    JsValue_ObjAddUint32(obj, "start_tstamp_idx", tstamp_idx);
    JsValue_ObjAddUint64(obj, "pending_tstamp", pending_tstamp);
    JsValue_ObjAddUint64(obj, "cur_timestamp", cur_timestamp);
    JsValue* b = JsValue_NewArray();
    JsValue_ArrAddUint8s(b, bytes, size);
    JsValue_ObjAdd(obj, "rewind_buffer", b);
    JsValue* d = JsValue_NewArray();
    JsValue_ArrAddUint64s(d, deltas, size);
    JsValue_ObjAdd(obj, "rewind_tstamp_buffer", d);
    // Separate streams: the records queued for bytes not read yet, five
    // numbers each (position, the 8 record bytes big-endian, trigger flag,
    // check value, the byte's own time), and a timestamp packet cut at the
    // end of the last buffer with the position where it began. The first
    // PENDING_RECORDS_COOKIE_MAX records are kept; a decode that starts from
    // the cookie goes without the others, which is said.
    if (!pending.empty()) {
        JsValue* r = JsValue_NewArray();
        u32 kept = 0;
        for (const PendingProbeRecord* rec = pending.head; rec != nullptr && kept < PENDING_RECORDS_COOKIE_MAX;
             rec = rec->next, kept++) {
            u64 bytes = 0;
            for (u8 b : rec->record.bytes) bytes = (bytes << 8) | b;
            const u64 fields[5] = {position(rec), bytes, rec->trigger, rec->prev_timestamp, rec->delta};
            JsValue_ArrAddUint64s(r, fields, 5);
        }
        JsValue_ObjAdd(obj, "pending_records", r);
        if (kept < pending.count)
            gen_warning("The end cookie keeps %u of the %u probe records waiting in the stream of trace ID 0x%x: a "
                        "decode that starts from it goes without the last %u",
                        unsigned(kept), unsigned(pending.count), unsigned(trace_id), unsigned(pending.count - kept));
    }
    u8 cut[32];
    if (const u32 n = ts_reader.save(cut)) {
        JsValue* c = JsValue_NewArray();
        JsValue_ArrAddUint8s(c, cut, n);
        JsValue_ObjAdd(obj, "ts_cut", c);
        JsValue_ObjAddUint32(obj, "ts_cut_position", ts_reader.position);
    }
    return obj;
}

bool CoreSight_Stream::load(const JsValue* obj, char* why, u32 why_size) {
    if (obj == nullptr) return true;
    JsValue_ObjGetUint8(obj, "stream_id", &trace_id);
    u32 n = size;
    JsValue_ObjGetUint32(obj, "rewind_size", &n);
    JsValue_ObjGetUint32(obj, "rewind_idx", &read_pos);
    JsValue_ObjGetUint32(obj, "start_idx", &start_idx);
    JsValue_ObjGetUint32(obj, "start_tstamp_idx", &tstamp_idx);
    JsValue_ObjGetUint64(obj, "pending_tstamp", &pending_tstamp);
    JsValue_ObjGetUint64(obj, "cur_timestamp", &cur_timestamp);

    // The cookie comes from outside: the byte count is limited to the bytes
    // actually present, and indices to the count. Bytes beyond what the
    // stream holds in the decoder's mode were never saved so: the state is
    // refused (a decode would otherwise take them all in, and a decoder in
    // formatter-frame mode moves what it holds after every packet).
    JsValue* b = nullptr;
    if (!JsValue_ObjGet(obj, "rewind_buffer", &b) || !JsValue_IsArray(b)) n = 0;
    if (n > 0 && b->count < n) n = b->count;
    if (n > capacity()) {
        snprintf(why, why_size,
                 "the stream of trace ID 0x%x holds %u bytes (\"rewind_buffer\", \"rewind_size\"), more than the %u "
                 "bytes a stream holds %s",
                 unsigned(trace_id), unsigned(n), unsigned(capacity()),
                 separateStreams() ? "with separate streams" : "in formatter frames");
        return false;
    }
    if (n > 0) {
        reserve(n);
        if (!JsValue_ArrGetUint8s(b, 0, bytes, n)) n = 0;
    }
    if (n > 0) {
        memset(deltas, 0, sizeof(u64) * n);
        JsValue* d = nullptr;
        if (JsValue_ObjGet(obj, "rewind_tstamp_buffer", &d) && JsValue_IsArray(d)) {
            u32 m = d->count < n ? d->count : n;
            if (!JsValue_ArrGetUint64s(d, 0, deltas, m)) memset(deltas, 0, sizeof(u64) * n);
        }
    }
    size = n;
    if (read_pos > size) read_pos = size;
    if (start_idx > read_pos) start_idx = read_pos;
    if (tstamp_idx > size) tstamp_idx = size;

    // Separate streams: queued records and a cut timestamp packet. Damaged
    // ones are left out: records whose list is not five numbers each, a
    // packet whose bytes are not the start of one; positions are limited.
    // Records out of position order were never saved so (the queue keeps
    // them in order): the state is refused, naming the first of them.
    pending.clear();
    origin = 0;
    ts_reader = SeparateTimestampReader{};
    JsValue* r = nullptr;
    if (JsValue_ObjGet(obj, "pending_records", &r) && JsValue_IsArray(r) && r->count % 5 == 0) {
        if (r->count / 5 > PENDING_RECORDS_COOKIE_MAX) {
            snprintf(why, why_size,
                     "the stream of trace ID 0x%x holds %u waiting probe records (\"pending_records\"), more than "
                     "the %u a cookie keeps",
                     unsigned(trace_id), unsigned(r->count / 5), unsigned(PENDING_RECORDS_COOKIE_MAX));
            return false;
        }
        PositionOrder order;
        for (u32 i = 0; i < r->count; i += 5) {
            u64 f[5];
            if (!JsValue_ArrGetUint64s(r, i, f, 5)) {
                pending.clear();
                break;
            }
            if (!order.take(f[0])) {
                snprintf(why, why_size,
                         "record %u of the %u probe records waiting in the stream of trace ID 0x%x lies at %llu, "
                         "before the %llu of the record before it",
                         unsigned(i / 5 + 1), unsigned(r->count / 5), unsigned(trace_id),
                         static_cast<unsigned long long>(f[0]), static_cast<unsigned long long>(order.last));
                pending.clear();
                return false;
            }
            ProbeRecord rec;
            for (int k = 0; k < 8; k++) rec.bytes[k] = u8(f[1] >> (8 * (7 - k)));
            PendingProbeRecord* q = pending.push_back(f[0] > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(f[0]), &rec, f[2] != 0);
            q->prev_timestamp = f[3];
            q->delta = f[4];
        }
    }
    findPendingEvent();
    // The cut packet began before the bytes not read yet, never inside
    // those already read: one whose position lies below the read position
    // is damaged and left out (the reader would otherwise complete it from
    // bytes it has passed, and run past the stream's end on a decode that
    // brings none).
    JsValue* c = nullptr;
    u32 at = 0;
    u8 cut[32];
    if (JsValue_ObjGet(obj, "ts_cut", &c) && JsValue_IsArray(c) && c->count <= sizeof cut &&
        JsValue_ObjGetUint32(obj, "ts_cut_position", &at) && JsValue_ArrGetUint8s(c, 0, cut, c->count)) {
        if (at > size) at = size;
        if (at >= read_pos) ts_reader.restore(cut, c->count, at);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Extractor: set-up and state

CoreSight_Stream_Extractor::~CoreSight_Stream_Extractor() { releaseStreams(); }

void CoreSight_Stream_Extractor::releaseStreams() {
    for (u32 i = 0; i < CS_MAX_STREAMS; i++) {
        delete streams[i];
        streams[i] = nullptr;
    }
    num_streams = 0;
    memset(id_map, 0, sizeof id_map);
}

void CoreSight_Stream_Extractor::rebuildIdMap() {
    memset(id_map, 0, sizeof id_map);
    // Later streams never override an earlier one with the same ID.
    for (int i = int(num_streams) - 1; i >= 0; i--) {
        u8 id = streams[i]->trace_id;
        if (id < CS_MAX_TRACE_ID) id_map[id] = u8(i);
    }
}

bool CoreSight_Stream_Extractor::setup(Abstract_CoreSight_Frame_Source* src, const u8* ids, u8 count,
                                       bool use_probe_timestamps, const JsValue* end_cookie,
                                       TracePluginReformatter* own, char** error) {
    setup_ok = 1;
    held_for_room = 0;
    other_id_bytes = 0;
    other_id = CS_NO_ID;
    stream_bytes = 0;
    owner = own;
    auto fail = [&](const char* fmt, int value) {
        if (setup_ok && error != nullptr) *error = gen_strdup_printf(fmt, value);
        setup_ok = 0;
    };

    if (count > CS_MAX_STREAMS) {
        fail("Coresight stream count %d exceeds maximum", count);
        count = CS_MAX_STREAMS;
    }

    // Keep the streams (and their bytes) when the same IDs come again.
    if (num_streams != 0) {
        bool keep = num_streams == count;
        for (u32 i = 0; keep && i < count; i++) {
            bool found = false;
            for (u32 k = 0; k < num_streams && !found; k++) found = streams[k]->trace_id == ids[i];
            keep = found;
        }
        if (keep) {
            for (u32 k = 0; k < num_streams; k++) {
                CoreSight_Stream* s = streams[k];
                s->owner = own;
                // Waiting records and a cut timestamp packet (of a stream
                // restored from a cookie) have no reader outside separate
                // streams: they would hold the stream's bytes for ever.
                if (!s->separateStreams()) {
                    s->pending.clear();
                    s->event_pending = 0;
                    s->ts_reader = SeparateTimestampReader{};
                }
            }
        } else {
            releaseStreams();
        }
    }

    bool seen[256] = {};
    bool create = num_streams == 0;
    if (create) memset(id_map, 0, sizeof id_map);
    for (u32 i = 0; i < count; i++) {
        u8 id = ids[i];
        if (create) streams[i] = new CoreSight_Stream(id, this, own);
        if (id >= CS_MAX_TRACE_ID) {
            fail("Coresight ID %d exceeds maximum valid", id);
        } else if (seen[id]) {
            fail("Coresight ID %d used for more than one stream", id);
        } else {
            seen[id] = true;
            if (create) id_map[id] = u8(i);
        }
    }
    if (create) num_streams = count;

    source = src;
    use_qtp_timestamps = use_probe_timestamps;
    source_exhausted = 0;
    for (u32 k = 0; k < num_streams; k++) streams[k]->done = 0;
    frame_pos = 0;
    end_skip_count = 0;

    if (end_cookie != nullptr && source != nullptr) {
        u8 index = 0;
        u32 position = 0;
        JsValue_ObjGetUint8(end_cookie, "frame_offset", &index);
        JsValue_ObjGetUint32(end_cookie, "frame_start_buffer_offset", &position);
        source->setEndPosition(position, index);
    }

    cur_frame = nullptr;
    cur_timestamps = nullptr;
    if (source != nullptr) source->currentFramePointers(&cur_frame, &cur_timestamps);
    if (cur_frame == nullptr) frame_idx = 0;
    if (frame_idx > 15) frame_idx = 0;
    if (use_qtp_timestamps && cur_frame != nullptr && cur_timestamps == nullptr) {
        if (owner != nullptr)
            owner->reportMessage(REFORMAT_MSG_PROTOCOL_ERROR,
                                 "CoreSight_Stream_Extractor::setup(): No timestamps present in coresight frame");
        use_qtp_timestamps = 0;
    }
    // Records the reader passed before the last decode ran out of output
    // room come before any byte it reads now (none wait there otherwise).
    if (setup_ok && source != nullptr && cur_frame != nullptr && frame_idx != 0)
        source->deliverPending(frame_idx, false);
    return setup_ok;
}

bool CoreSight_Stream_Extractor::roomForRecord() {
    if (owner == nullptr || TracePluginReformatter::outputRoom(owner) >= CS_RECORD_MIN_ROOM) return true;
    held_for_room = 1;
    stop = 1;
    return false;
}

void CoreSight_Stream_Extractor::reset(bool force) {
    cur_frame = nullptr;
    cur_timestamps = nullptr;
    frame_idx = 0;
    ids = {CS_NO_ID, CS_NO_ID, 16};
    source_exhausted = 0;
    if (force || owner == nullptr || owner->absolute_timestamps_usable) releaseStreams();
}

void CoreSight_Stream_Extractor::forgetIds() {
    ids.current_id = CS_NO_ID;
    ids.next_id = CS_NO_ID;
    for (u32 k = 0; k < num_streams; k++) {
        CoreSight_Stream* s = streams[k];
        s->size = 0;
        s->read_pos = 0;
        s->start_idx = 0;
        // The dropped bytes' deltas are gone too: count new bytes from 0.
        s->tstamp_idx = 0;
    }
}

JsValue* CoreSight_Stream_Extractor::save() const {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddUint8(obj, "frame_idx", frame_idx);
    JsValue_ObjAddUint8(obj, "current_id", ids.current_id);
    JsValue_ObjAddUint8(obj, "next_id", ids.next_id);
    JsValue_ObjAddUint8(obj, "next_id_idx", ids.next_id_index);
    JsValue_ObjAddBool(obj, "use_qtp_timestamps", use_qtp_timestamps);
    JsValue_ObjAddUint8(obj, "num_streams", num_streams);
    JsValue* arr = JsValue_NewArray();
    for (u32 k = 0; k < num_streams; k++) JsValue_ArrAdd(arr, streams[k]->save());
    JsValue_ObjAdd(obj, "streams", arr);
    return obj;
}

bool CoreSight_Stream_Extractor::load(const JsValue* obj) {
    releaseStreams();
    load_error[0] = 0;
    if (obj == nullptr) return true;
    JsValue_ObjGetUint8(obj, "frame_idx", &frame_idx);
    if (frame_idx > 15) frame_idx = 0;
    JsValue_ObjGetUint8(obj, "current_id", &ids.current_id);
    JsValue_ObjGetUint8(obj, "next_id", &ids.next_id);
    JsValue_ObjGetUint8(obj, "next_id_idx", &ids.next_id_index);
    JsValue_ObjGetBool(obj, "use_qtp_timestamps", &use_qtp_timestamps);
    u8 n = 0;
    JsValue_ObjGetUint8(obj, "num_streams", &n);
    if (n > CS_MAX_STREAMS) n = CS_MAX_STREAMS;
    JsValue* arr = nullptr;
    if (!JsValue_ObjGet(obj, "streams", &arr) || !JsValue_IsArray(arr)) arr = nullptr;
    for (u32 k = 0; k < n; k++) {
        streams[k] = new CoreSight_Stream(0, this, owner);
        if (arr != nullptr && k < arr->count &&
            !streams[k]->load(arr->value.elements[k], load_error, sizeof load_error)) {
            reset(true);
            return false;
        }
    }
    num_streams = n;
    rebuildIdMap();
    return true;
}

// ---------------------------------------------------------------------------
// Extraction

CoreSight_Stream* CoreSight_Stream_Extractor::stream(u8 id) const {
    if (id >= CS_MAX_TRACE_ID || num_streams == 0) return nullptr;
    const u8 idx = id_map[id];
    if (idx >= num_streams) return nullptr;
    // The map holds 0 for IDs that were not set up: only the stream's own ID
    // selects it.
    CoreSight_Stream* s = streams[idx];
    return s->trace_id == id ? s : nullptr;
}

void CoreSight_Stream_Extractor::fetchFrame() {
    const u8* f = nullptr;
    u64* ts = nullptr;
    const u8 read_to = frame_idx;
    frame_idx = 0;
    u32 position = frame_pos;
    if (source != nullptr) source->GetNextCoresightFrame(&f, &ts, &position);
    // A source that held records back for want of output room handed out
    // nothing: the frame read to its end stays current, and the next
    // decode asks again.
    if (f == nullptr && held_for_room) {
        frame_idx = read_to;
        return;
    }
    frame_pos = position;
    cur_frame = f;
    cur_timestamps = ts;
    if (use_qtp_timestamps && f != nullptr && ts == nullptr) {
        if (owner != nullptr)
            owner->reportMessage(
                REFORMAT_MSG_PROTOCOL_ERROR,
                "CoreSight_Stream_Extractor::get_next_coresight_frame(): No timestamps present in coresight frame");
        use_qtp_timestamps = 0;
    }
}

inline bool CoreSight_Stream_Extractor::offer(CoreSight_Stream* s, u8 byte) {
    if (s->size >= s->capacity()) return false;
    if (s->size >= s->allocated && !s->reserve(s->size + 1)) return false;
    s->bytes[s->size] = byte;
    s->deltas[s->size] = s->pending_tstamp;
    s->pending_tstamp = 0;
    s->size++;
    s->has_data = 1;
    return true;
}

void CoreSight_Stream_Extractor::extract(u8 wanted) {
    if (source_exhausted || held_for_room) return;
    CoreSight_Stream* want = stream(wanted);
    if (cur_frame == nullptr) fetchFrame();
    if (held_for_room) return;
    // Setup refuses an ID given twice, so at most one stream takes an ID's
    // bytes; it is looked up once per ID change, not once per byte.
    u8 target_id = ids.current_id;
    CoreSight_Stream* target = stream(target_id);
    bool found = false;
    while (cur_frame != nullptr && !found) {
        const u8* f = cur_frame;
        const u8 aux = f[CS_FRAME_AUX];
        u64* const deltas = use_qtp_timestamps ? cur_timestamps : nullptr;
        u8 end = source->currentFrameEnd();
        if (end > CS_FRAME_SLOTS) end = CS_FRAME_SLOTS;
        if (end == 0) {
            end_skip_count++;
            if (end_skip_count > CS_END_SKIP_REPORT && owner != nullptr)
                owner->reportMessage(REFORMAT_MSG_PROTOCOL_ERROR,
                                     "Skipped more than %d frames due to end cookie in "
                                     "CoreSight_Stream_Extractor::extract()",
                                     int(CS_END_SKIP_REPORT));
        }
        // The ID state and the frame index in locals while the frame is read
        // (the stores into the streams would otherwise make the compiler
        // reload them for every byte); written back before anything outside
        // is called.
        CoreSightFrameIds state = ids;
        u32 idx = frame_idx;
        while (idx < end) {
            if (deltas != nullptr && deltas[idx] != 0) {
                const u64 d = deltas[idx];
                for (u32 k = 0; k < num_streams; k++) streams[k]->pending_tstamp += d;
                deltas[idx] = 0;
            }
            u8 value;
            const bool data = state.slot(f[idx], aux, idx, &value);
            if (state.current_id != target_id) {
                target_id = state.current_id;
                target = stream(target_id);
            }
            if (!data) {
                idx++;
                if (value == CS_TRIGGER_ID && owner != nullptr) {
                    ids = state;
                    frame_idx = u8(idx);
                    owner->probeTrigger();
                }
                continue;
            }
            if (target == nullptr) {
                // Bytes of a source nobody decodes (ID 0 pads frames).
                if (target_id != 0 && target_id < CS_MAX_TRACE_ID) {
                    other_id_bytes++;
                    other_id = target_id;
                }
            } else {
                if (!offer(target, value)) {
                    // Held back until the reader commits; the frame stays here.
                    if (want != nullptr) want->has_data = 0;
                    found = true;
                    break;
                }
                stream_bytes++;
                if (target == want) found = true;
            }
            idx++;
            if (found) break;
        }
        ids = state;
        frame_idx = u8(idx);
        if (!found) {
            if (deltas != nullptr && deltas[15] != 0) {
                const u64 d = deltas[15];
                for (u32 k = 0; k < num_streams; k++) streams[k]->pending_tstamp += d;
                deltas[15] = 0;
            }
            fetchFrame();
            if (held_for_room) return;
            // A probe source that resynchronised while fetching forgot the IDs.
            if (ids.current_id != target_id) {
                target_id = ids.current_id;
                target = stream(target_id);
            }
        }
    }
    if (found)
        source->deliverPending(frame_idx, false);
    else
        source_exhausted = 1;
}

bool CoreSight_Stream_Extractor::fill(CoreSight_Stream* s, u8 id, u32 want, const char*) {
    while (s->readable() - s->read_pos < want) {
        extract(id);
        // Records held back for want of output room: nothing further is read
        // in this decode (the stop is raised), whatever byte came.
        if (held_for_room) return false;
        if (source_exhausted) {
            s->has_data = 0;
            s->done = 1;
        }
        if (!s->has_data) return false;
        // A stream at its limit cannot take the bytes asked for.
        if (s->readable() - s->read_pos < want && s->size >= s->capacity()) {
            s->has_data = 0;
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pull interface

u8 CoreSight_Stream_Extractor::next(u8 id, bool keep_going) {
    if (stop) return 0;
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return 0;
    // Records held back for want of output room come before this byte: it
    // waits with them for the next decode (the stop holds, whatever
    // keep_going asks).
    if (s->separateStreams() && !s->deliverRecords()) return 0;
    if (s->read_pos >= s->readable()) {
        if (!fill(s, id, 1, "next")) return 0;
    }
    if (keep_going) stop = 0;
    return s->bytes[s->read_pos++];
}

u32 CoreSight_Stream_Extractor::next32le(u8 id) {
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return 0;
    if (s->separateStreams()) {
        u32 v = 0;
        for (u32 i = 0; i < 4; i++) v |= u32(next(id, false)) << (8 * i);
        return v;
    }
    if (stop) return 0;
    if (!fill(s, id, 4, "next32le")) return 0;
    const u8* p = s->bytes + s->read_pos;
    s->read_pos += 4;
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

bool CoreSight_Stream_Extractor::has_data(u8 id) {
    if (stop) return false;
    CoreSight_Stream* s = stream(id);
    return s != nullptr && s->has_data;
}

bool CoreSight_Stream_Extractor::stream_done(u8 id) {
    // An ID that was not set up never delivers anything.
    CoreSight_Stream* s = stream(id);
    return s == nullptr || s->done;
}

bool CoreSight_Stream_Extractor::all_streams_done() {
    for (u32 k = 0; k < num_streams; k++)
        if (!streams[k]->done) return false;
    return true;
}

void CoreSight_Stream_Extractor::rewind(u8 id) {
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return;
    s->read_pos = s->start_idx;
    s->has_data = 1;
}

u32 CoreSight_Stream_Extractor::commit(u8 id, bool force) {
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return 0;
    s->syncTimestamp();
    u32 was = s->read_pos;
    const u32 keep_bytes = s->size - s->read_pos;
    // Bytes are dropped by moving the rest to the front, so each drop must
    // pay for itself: a separate-streams stream drops once its committed
    // part is large, and a stream that holds more than a formatter-frame
    // stream can (one kept from separate streams when the mode changed)
    // only once the part dropped is at least the part moved. Otherwise only
    // the committed start moves.
    const bool lazy = s->separateStreams() ? s->start_idx < CS_SEPARATE_KEEP
                                           : keep_bytes > CS_STREAM_CAPACITY_NORMAL && s->read_pos < keep_bytes;
    if (!force && lazy) {
        s->start_idx = s->read_pos;
        return was;
    }
    u32 drop = s->read_pos;
    if (drop != 0) {
        const u32 keep = keep_bytes;
        if (keep != 0) {
            memmove(s->bytes, s->bytes + drop, keep);
            memmove(s->deltas, s->deltas + drop, sizeof(u64) * keep);
        }
        if (s->separateStreams()) {
            // The queued records keep their offsets: the origin moves.
            s->origin += drop;
            u32& cut = s->ts_reader.position;
            cut = cut > drop ? cut - drop : 0;
        }
        s->size = keep;
        s->tstamp_idx = s->tstamp_idx > drop ? s->tstamp_idx - drop : 0;
        s->event_pos = s->event_pos > drop ? s->event_pos - drop : 0;
    }
    s->read_pos = 0;
    s->start_idx = 0;
    return was;
}

const u8* CoreSight_Stream_Extractor::packet_bytes(u8 id) {
    CoreSight_Stream* s = stream(id);
    return s != nullptr ? s->bytes + s->start_idx : nullptr;
}

u32 CoreSight_Stream_Extractor::packet_length(u8 id) {
    CoreSight_Stream* s = stream(id);
    return s != nullptr ? s->read_pos - s->start_idx : 0;
}

u64 CoreSight_Stream_Extractor::current_timestamp(u8 id) {
    if (!use_qtp_timestamps) return 0;
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return 0;
    s->syncTimestamp();
    return owner != nullptr ? owner->convertTimestamp(s->cur_timestamp) : s->cur_timestamp;
}

bool CoreSight_Stream_Extractor::at_pending_event(u8 id) {
    CoreSight_Stream* s = stream(id);
    return s != nullptr && s->event_pending && u64(s->read_pos) + s->look_ahead > s->event_pos;
}

u8 CoreSight_Stream_Extractor::fullest_stream_id() {
    if (num_streams == 0) return 0;
    if (num_streams < 2) return streams[0]->trace_id;
    CoreSight_Stream* best = nullptr;
    for (u32 k = 0; k < num_streams; k++) {
        CoreSight_Stream* s = streams[k];
        if (s->done) continue;
        if (best == nullptr || s->size > best->size) best = s;
    }
    return best != nullptr ? best->trace_id : streams[0]->trace_id;
}

u32 CoreSight_Stream_Extractor::bytes_held(u8 id) {
    CoreSight_Stream* s = stream(id);
    return s != nullptr ? s->size : 0;
}

u32 CoreSight_Stream_Extractor::bytes_unread(u8 id) {
    CoreSight_Stream* s = stream(id);
    return s != nullptr ? s->size - s->read_pos : 0;
}

u32 CoreSight_Stream_Extractor::min_free_space() {
    u32 best = CS_STREAM_CAPACITY;
    for (u32 k = 0; k < num_streams; k++) {
        u32 free_bytes = CS_STREAM_CAPACITY - streams[k]->size;
        if (free_bytes < best) best = free_bytes;
    }
    return best;
}

u32 CoreSight_Stream_Extractor::source_consumed() const { return source ? source->bytes_consumed() : 0; }
u32 CoreSight_Stream_Extractor::source_remaining() const { return source ? source->bytes_remaining() : 0; }
u32 CoreSight_Stream_Extractor::source_total() const { return source ? source->total_bytes() : 0; }

void CoreSight_Stream_Extractor::set_look_ahead(u8 id, u32 n) {
    CoreSight_Stream* s = stream(id);
    if (s == nullptr) return;
    s->look_ahead = n;
    // The reach of the event search grew or shrank with it.
    if (s->separateStreams()) s->findPendingEvent();
}

void CoreSight_Stream_Extractor::logTraceRate(u32 bytes, u64 ticks) {
    if (ticks == 0) return;  // no time passed: no meaningful rate
    double gbps = 8.0 * double(bytes) / (1000.0 * double(ticks) / 300.0);
    KITEL_LogDouble("Trace Gbps", gbps);
}
