// CoreSight formatter frame sources: the shared base, the memory-image source,
// the synthetic test source, and the pending probe records with their
// delivery to the decoder.
#include "coresight/frame_source.h"

#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "coresight/stream_extractor.h"
#include "formats/json/js_value.h"

// ---------------------------------------------------------------------------
// Base

Abstract_CoreSight_Frame_Source::~Abstract_CoreSight_Frame_Source() = default;

void Abstract_CoreSight_Frame_Source::deliverPendingRange(u32, u32, bool) {}

void Abstract_CoreSight_Frame_Source::deliverPending(u32, bool) {}

void Abstract_CoreSight_Frame_Source::setEndPosition(u32 position, u8 index) {
    end_position = position;
    end_index = index;
    end_set = 1;
}

bool Abstract_CoreSight_Frame_Source::endPositionInChunk(u32) const { return true; }

u8 Abstract_CoreSight_Frame_Source::currentFrameEnd() { return CORESIGHT_FRAME_END_FULL; }

void Abstract_CoreSight_Frame_Source::init(const u8* chunk, u32 length) {
    data = chunk;
    remaining = length;
    total = length;
    end_position = 0;
    end_index = 0;
    end_set = 0;
}

// ---------------------------------------------------------------------------
// Memory image

ETB_CoreSight_Reformatter::~ETB_CoreSight_Reformatter() = default;

void ETB_CoreSight_Reformatter::GetNextCoresightFrame(const u8** out, u64**, u32* position) {
    frame_end = CORESIGHT_FRAME_END_FULL;
    if (end_set) {
        if (remaining == end_position)
            frame_end = end_index;
        else if (remaining < end_position)
            frame_end = 0;
    }

    // Complete a partial frame held from the previous chunk.
    if (frame_size > 0 && frame_size < CORESIGHT_FRAME_SIZE &&
        remaining >= CORESIGHT_FRAME_SIZE - frame_size) {
        u32 need = CORESIGHT_FRAME_SIZE - frame_size;
        memcpy(frame + frame_size, data, need);
        data += need;
        remaining -= need;
        frame_size = CORESIGHT_FRAME_SIZE;
        current_frame = frame;
        *out = frame;
        return;
    }

    if (remaining < CORESIGHT_FRAME_SIZE) {
        // Keep what is left as (part of) a partial frame for the next chunk.
        if (remaining > 0) {
            if (frame_size > 0 && frame_size < CORESIGHT_FRAME_SIZE) {
                // Cannot overflow: completing failed, so frame_size + remaining < 16.
                memcpy(frame + frame_size, data, remaining);
                frame_size = u8(frame_size + remaining);
            } else {
                memcpy(frame, data, remaining);
                frame_size = u8(remaining);
            }
            data += remaining;
            remaining = 0;
        } else if (frame_size == CORESIGHT_FRAME_SIZE) {
            frame_size = 0;
        }
        current_frame = nullptr;
        *out = nullptr;
        return;
    }

    *position = bytes_consumed();
    memcpy(frame, data, CORESIGHT_FRAME_SIZE);
    data += CORESIGHT_FRAME_SIZE;
    remaining -= CORESIGHT_FRAME_SIZE;
    frame_size = CORESIGHT_FRAME_SIZE;
    current_frame = frame;
    *out = frame;
}

bool ETB_CoreSight_Reformatter::endPositionInChunk(u32 position) const {
    // The position is the bytes left at the start of the frame that holds
    // the end: the chunk's first frame (which completes a frame held from
    // the chunk before, if one is) or a whole frame after it. Any other
    // value matches no frame, and the decode would stop, silently, at the
    // first frame that begins after it, or never.
    if (position == 0 || position > total) return false;
    if (position == total) return true;
    if (position < CORESIGHT_FRAME_SIZE) return false;  // a tail too short for a frame
    const u32 first = frame_size > 0 && frame_size < CORESIGHT_FRAME_SIZE ? CORESIGHT_FRAME_SIZE - frame_size
                                                                        : CORESIGHT_FRAME_SIZE;
    return position <= total - first && (total - first - position) % CORESIGHT_FRAME_SIZE == 0;
}

u8 ETB_CoreSight_Reformatter::currentFrameEnd() { return frame_end; }

void ETB_CoreSight_Reformatter::reset() {
    frame_size = 0;
    frame_end = 0;
    current_frame = nullptr;
    current_timestamps = nullptr;
}

JsValue* ETB_CoreSight_Reformatter::save() const {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddUint8(obj, "frame_size", frame_size);
    if (frame_size != 0) {
        JsValue* arr = JsValue_NewArray();
        JsValue_ArrAddUint8s(arr, frame, frame_size);
        JsValue_ObjAdd(obj, "frame", arr);
    }
    JsValue_ObjAddUint8(obj, "frame_end", frame_end);
    return obj;
}

bool ETB_CoreSight_Reformatter::load(const JsValue* obj) {
    load_error[0] = 0;
    if (obj == nullptr) return true;
    u32 size = frame_size;
    JsValue_ObjGetUint32(obj, "frame_size", &size);
    // The cookie comes from outside: a size beyond one frame was never
    // saved (the state is refused); bytes that are not there leave no frame
    // held.
    if (size > CORESIGHT_FRAME_SIZE) {
        snprintf(load_error, sizeof load_error, "\"frame_size\" is %u, more than the %u bytes of a frame",
                 unsigned(size), unsigned(CORESIGHT_FRAME_SIZE));
        reset();
        return false;
    }
    if (size != 0) {
        JsValue* arr = nullptr;
        if (!JsValue_ObjGet(obj, "frame", &arr) || !JsValue_ArrGetUint8s(arr, 0, frame, size)) size = 0;
    }
    frame_size = u8(size);
    JsValue_ObjGetUint8(obj, "frame_end", &frame_end);
    if (frame_end > CORESIGHT_FRAME_END_FULL) frame_end = CORESIGHT_FRAME_END_FULL;
    current_frame = frame_size == CORESIGHT_FRAME_SIZE ? frame : nullptr;
    current_timestamps = nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// Synthetic test frames

Random_Decomp_CoreSight_Reformatter::~Random_Decomp_CoreSight_Reformatter() = default;

void Random_Decomp_CoreSight_Reformatter::init(const u8* chunk, u32 length, u8 id) {
    Abstract_CoreSight_Frame_Source::init(chunk, length);
    trace_id = id;
    frame_counter = 0;
}

void Random_Decomp_CoreSight_Reformatter::GetNextCoresightFrame(const u8** out, u64**, u32* position) {
    if (remaining < CORESIGHT_FRAME_SIZE) {
        current_frame = nullptr;
        *out = nullptr;
        return;
    }
    *position = bytes_consumed();
    memcpy(frame, data, CORESIGHT_FRAME_SIZE);
    data += CORESIGHT_FRAME_SIZE;
    remaining -= CORESIGHT_FRAME_SIZE;

    frame[0] = u8((trace_id << 1) | 1);  // immediate change to the trace ID
    for (int i = 2; i < 15; i += 2) frame[i] &= 0xFE;  // the other even bytes are data
    if (frame_counter % 100 == 0) {
        // Twelve zero bytes and 0x80: an alignment synchronisation.
        memset(frame + 1, 0, 12);
        frame[13] = 0x80;
        frame[15] = 0;
    }
    frame_counter++;
    current_frame = frame;
    *out = frame;
}

// ---------------------------------------------------------------------------
// Pending probe records

PendingProbeRecord* PendingProbeQueue::make(u64 offset, const ProbeRecord* record, u8 trigger) {
    auto* rec = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
    rec->offset = offset;
    if (record != nullptr) rec->record = *record;
    rec->trigger = trigger;
    return rec;
}

PendingProbeRecord* PendingProbeQueue::push_back(u64 offset, const ProbeRecord* record, u8 trigger) {
    PendingProbeRecord* rec = make(offset, record, trigger);
    append(rec);
    return rec;
}

void PendingProbeQueue::append(PendingProbeRecord* rec) {
    rec->next = nullptr;
    if (tail != nullptr)
        tail->next = rec;
    else
        head = rec;
    tail = rec;
    count++;
}

void PendingProbeQueue::insert(PendingProbeRecord* rec) {
    PendingProbeRecord** cursor = nullptr;
    insert(rec, cursor);
}

void PendingProbeQueue::insert(PendingProbeRecord* rec, PendingProbeRecord**& cursor) {
    // Every record before the cursor has an offset at most the previous
    // record's, and so at most this one's: the search from the head would
    // pass them all.
    PendingProbeRecord** link = cursor != nullptr ? cursor : &head;
    if (tail != nullptr && tail->offset <= rec->offset) link = &tail->next;
    while (*link != nullptr && (*link)->offset <= rec->offset) link = &(*link)->next;
    rec->next = *link;
    *link = rec;
    if (rec->next == nullptr) tail = rec;
    count++;
    cursor = &rec->next;
}

PendingProbeRecord* PendingProbeQueue::pop_front() {
    PendingProbeRecord* rec = head;
    if (rec == nullptr) return nullptr;
    head = rec->next;
    if (head == nullptr) tail = nullptr;
    rec->next = nullptr;
    count--;
    return rec;
}

void PendingProbeQueue::clear() {
    while (PendingProbeRecord* rec = pop_front()) release(rec);
}

void PendingProbeQueue::release(PendingProbeRecord* rec) { gen_free(rec); }

void deliverPendingProbeRecord(TracePluginReformatter* owner, CoreSight_Stream_Extractor* extractor,
                               const PendingProbeRecord* rec) {
    if (owner == nullptr || rec == nullptr) return;
    if (rec->trigger) {
        owner->probeTrigger();
        return;
    }
    const ProbeRecord* r = &rec->record;
    switch (r->type()) {
    case PROBE_REC_EVENT:
        owner->deliverProbeRecord(r);
        if (r->bytes[2] == PROBE_EVENT_DISCONTINUITY && extractor != nullptr) extractor->set_stop();
        return;
    case PROBE_REC_ABS_TIMESTAMP: {
        if (!owner->separate_streams) return;
        u64 value = r->value56();
        owner->absoluteTimestampSeen(value);
        if (owner->shingle) owner->addMarker(value);
        CoreSight_Stream* s = extractor != nullptr ? extractor->streamAt(0) : nullptr;
        if (s != nullptr) s->syncTimestamp();
        u64 current = s != nullptr ? s->cur_timestamp : 0;
        if (owner->extra_timestamp_checks && owner->absolute_timestamp_seen && rec->prev_timestamp != 0 &&
            current + rec->delta != rec->prev_timestamp) {
            static const char text[] = "prev_tstamp before absolute timestamp doesn't match accumulated timestamp";
            gen_warning("%s", text);
            owner->reportMessage(REFORMAT_MSG_ERROR, "%s", text);
        }
        owner->absolute_timestamp_seen = 1;
        if (current > value) {
            gen_warning("absolute timestamp smaller than current timestamp");
            owner->reportMessage(REFORMAT_MSG_ERROR, "absolute timestamp smaller than current_timestamp");
        } else if (s != nullptr) {
            s->cur_timestamp = value;
        }
        return;
    }
    default:
        owner->deliverProbeRecord(r);
        return;
    }
}
