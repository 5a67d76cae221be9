// SeparateStreams: length-prefixed stream sections into the extractor.
#include "coresight/separate_streams.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "coresight/frame_source.h"
#include "coresight/reformatter.h"
#include "coresight/stm_support.h"
#include "coresight/stream_extractor.h"

namespace {

constexpr u32 EVENT_RECORD_SIZE = 12;
constexpr u32 MAX_SECTIONS = CS_MAX_STREAMS + 2;

u32 rd32le(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

u64 rd64be(const u8* p) {
    u64 v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

bool fail(char** error, const char* text) {
    if (error != nullptr) {
        gen_free(*error);
        *error = gen_strdup(text);
    }
    return false;
}

void note(char** error, const char* text) {
    if (error != nullptr && *error == nullptr) *error = gen_strdup(text);
}

bool is_discontinuity(const u8* rec) {
    return (rec[0] & 0x0F) == SS_EVENT_RECORD_TYPE && rec[2] == SS_EVENT_DISCONTINUITY;
}

// Walks the timestamp packets of section `t` (len bytes) with `reader`,
// which may hold a packet cut at the end of the previous buffer's section,
// and hands each packet's position to `apply`. Positions start at `base`
// (the instruction stream's byte count before this buffer); a held packet
// goes on from where it began, and the section's own packets start at
// `base` after it. A position past `end` (the byte count with this buffer)
// stops the walk with the error text.
template <class Apply>
const char* walkTimestamps(SeparateTimestampReader& reader, const u8* t, u32 len, bool extra_checks, u32 base,
                           u32 end, char** error, Apply&& apply) {
    bool held = reader.pending();
    u64 p = held ? reader.position : base;
    for (u32 i = 0; i < len; i++) {
        const u8 kind = reader.take(t[i], extra_checks);
        if (kind == SeparateTimestampReader::NONE) continue;
        const bool absolute = kind == SeparateTimestampReader::ABSOLUTE;
        if (absolute && reader.body[0] != 0x00) note(error, "Unrecognized timestamp packet. 0xFF not followed by 0x0.");
        p += absolute ? reader.body[1] : reader.advance;
        if (p > end) return absolute ? "Absolute timestamp past end of data" : "Timestamp past end of data";
        apply(reader, absolute, u32(p), held);
        if (held) {
            held = false;
            p = base;
        }
    }
    if (reader.pending() && !held) reader.position = u32(p);
    return nullptr;
}

}  // namespace

bool SeparateStreams::parse(TracePluginSTMSupport* support, const u8* buffer, u32 size, u32 n, const u8* ids,
                            bool& overflow, bool extra_checks, char** error) {
    return parse(support != nullptr ? support->getExtractor() : nullptr, buffer, size, n, ids, overflow, extra_checks,
                 error);
}

u8 SeparateTimestampReader::take(u8 byte, bool extra_checks) {
    if (state == NONE) {
        count = 1;
        state = byte == 0xFF ? ABSOLUTE : DELTA;
        advance = byte;
        delta = 0;
        return NONE;
    }
    const u32 at = count - 1;  // index of this byte after the first
    if (count != 0xFFFFFFFFu) count++;
    if (state == DELTA) {
        // Unsigned LEB128: 7 bits a byte, least significant first; the
        // groups beyond 64 bits add nothing.
        if (at < 10) delta |= u64(byte & 0x7F) << (7 * at);
        if (byte & 0x80) return NONE;
        state = NONE;
        return DELTA;
    }
    if (at < sizeof body) body[at] = byte;
    if (at + 1 < (extra_checks ? sizeof body : 10u)) return NONE;
    state = NONE;
    return ABSOLUTE;
}

u32 SeparateTimestampReader::save(u8* out) const {
    if (state == NONE) return 0;
    if (state == ABSOLUTE) {
        out[0] = 0xFF;
        memcpy(out + 1, body, count - 1);
        return count;
    }
    out[0] = advance;
    const u32 groups = count - 1 < 10 ? count - 1 : 10;
    for (u32 i = 0; i < groups; i++) out[1 + i] = u8(0x80 | ((delta >> (7 * i)) & 0x7F));
    return 1 + groups;
}

bool SeparateTimestampReader::restore(const u8* bytes, u32 n, u32 at) {
    *this = SeparateTimestampReader{};
    // An absolute packet of more than 11 bytes came with the extra checks,
    // and none ends before its 19th byte with them.
    for (u32 i = 0; i < n; i++)
        if (take(bytes[i], true) != NONE) break;
    if (n == 0 || !pending() || taken() != n) {
        *this = SeparateTimestampReader{};
        return false;
    }
    position = at;
    return true;
}

bool SeparateStreams::parse(CoreSight_Stream_Extractor* ex, const u8* buffer, u32 size, u32 n, const u8* ids,
                            bool& overflow, bool extra_checks, char** error) {
    overflow = false;
    // 1. Nothing to do.
    if (size == 0 || n == 0) return true;
    if (buffer == nullptr || ids == nullptr || ex == nullptr) return true;
    if (n > CS_MAX_STREAMS) n = CS_MAX_STREAMS;

    // The stream of each ID; an ID the extractor does not hold has no
    // stream, and its section is skipped.
    CoreSight_Stream* streams[CS_MAX_STREAMS] = {};
    for (u32 i = 0; i < n; i++) streams[i] = ex->stream(ids[i]);

    // 2. The buffer is checked whole before anything of it is taken.
    // Section lengths, all inside the buffer.
    static const char bad_size[] = "Invalid trace data buffer. Total size in headers is larger than buffer.";
    const u8* section[MAX_SECTIONS];
    u32 length[MAX_SECTIONS];
    u64 pos = 0;
    for (u32 k = 0; k < n + 2; k++) {
        if (pos + 4 > size) return fail(error, bad_size);
        length[k] = rd32le(buffer + pos);
        pos += 4;
        if (pos + length[k] > size) return fail(error, bad_size);
        section[k] = buffer + pos;
        pos += length[k];
    }
    // A section larger than a whole stream can never be appended: waiting
    // for room would wait for ever, so the buffer is refused by its size.
    for (u32 i = 0; i < n; i++) {
        if (streams[i] == nullptr || length[i + 1] <= CS_STREAM_CAPACITY) continue;
        if (error != nullptr) {
            gen_free(*error);
            *error = gen_strdup_printf("Invalid trace data buffer. The section of trace ID 0x%x holds %u bytes, more "
                                       "than the %u bytes a stream can hold.",
                                       unsigned(ids[i]), unsigned(length[i + 1]), unsigned(CS_STREAM_CAPACITY));
        }
        return false;
    }
    // Events in position order: the probe writes each as it happens, at the
    // instruction stream's offset reached then (and, for an injected
    // discontinuity, the data stream's), so neither offset ever falls back.
    // A buffer whose events do is not the probe's; it is refused naming the
    // first event out of order, as taking it would deliver its events at
    // places the probe never put them.
    CoreSight_Stream* inst = streams[0];
    CoreSight_Stream* data = n > 1 ? streams[1] : nullptr;
    const u32 events = length[0] / EVENT_RECORD_SIZE;
    PositionOrder inst_order, data_order;
    for (u32 e = 0; e < events; e++) {
        const u8* rec = section[0] + e * EVENT_RECORD_SIZE;
        const u32 offset = rd32le(rec);
        const bool to_data = data != nullptr && is_discontinuity(rec + 4);
        const u32 data_offset = rd32le(rec + 8);
        const bool inst_ok = inst == nullptr || inst_order.take(offset);
        if (inst_ok && (!to_data || data_order.take(data_offset))) continue;
        if (error != nullptr) {
            gen_free(*error);
            *error = inst_ok ? gen_strdup_printf("Invalid trace data buffer. Event record %u of %u, an injected "
                                                 "discontinuity, names offset 0x%x of the data stream, before the "
                                                 "offset 0x%x of the discontinuity before it: events come in the "
                                                 "order of their offsets.",
                                                 unsigned(e + 1), unsigned(events), unsigned(data_offset),
                                                 unsigned(data_order.last))
                             : gen_strdup_printf("Invalid trace data buffer. Event record %u of %u names offset 0x%x "
                                                 "of the instruction stream, before the offset 0x%x of the record "
                                                 "before it: events come in the order of their offsets.",
                                                 unsigned(e + 1), unsigned(events), unsigned(offset),
                                                 unsigned(inst_order.last));
        }
        return false;
    }
    // Timestamp positions, all within the instruction stream's bytes with
    // this buffer's (the byte count itself is a valid position), read by a
    // copy of the stream's reader.
    if (inst != nullptr) {
        SeparateTimestampReader check = inst->ts_reader;
        const char* past = walkTimestamps(check, section[n + 1], length[n + 1], extra_checks, inst->size,
                                          inst->size + length[1], error,
                                          [](const SeparateTimestampReader&, bool, u32, bool) {});
        if (past != nullptr) return fail(error, past);
    }

    // 3. Drop what was decoded before appending.
    for (u32 i = 0; i < n; i++)
        if (streams[i] != nullptr) ex->commit(ids[i], true);

    // A section that does not fit beside the bytes its stream still holds
    // waits until they are decoded; the text says why, for a caller that
    // finds nothing left to decode.
    for (u32 i = 0; i < n; i++) {
        const CoreSight_Stream* s = streams[i];
        if (s != nullptr && u64(s->size) + length[i + 1] > CS_STREAM_CAPACITY) {
            overflow = true;
            if (error != nullptr) {
                gen_free(*error);
                *error = gen_strdup_printf("Invalid trace data buffer. The section of trace ID 0x%x holds %u bytes, "
                                           "which do not fit beside the %u bytes its stream still holds: a stream "
                                           "can hold %u bytes.",
                                           unsigned(ids[i]), unsigned(length[i + 1]), unsigned(s->size),
                                           unsigned(CS_STREAM_CAPACITY));
            }
            return true;
        }
    }

    const u32 inst_before = inst != nullptr ? inst->size : 0;
    const u32 data_before = data != nullptr ? data->size : 0;

    // 4. Events (offsets count bytes of this buffer's stream-0 section), in
    // position order. They follow the records queued before them, unless
    // an earlier buffer's event named an offset beyond its own bytes: the
    // queue stays in position order, each search going on from the last.
    PendingProbeRecord** inst_cursor = nullptr;
    PendingProbeRecord** data_cursor = nullptr;
    for (u32 e = 0; e < events; e++) {
        const u8* rec = section[0] + e * EVENT_RECORD_SIZE;
        const u32 offset = rd32le(rec);
        ProbeRecord pr;
        memcpy(pr.bytes, rec + 4, sizeof pr.bytes);
        if (inst != nullptr)
            inst->pending.insert(PendingProbeQueue::make(inst->offsetAt(u64(inst_before) + offset), &pr, 0),
                                 inst_cursor);
        if (data != nullptr && is_discontinuity(pr.bytes))
            data->pending.insert(
                PendingProbeQueue::make(data->offsetAt(u64(data_before) + rd32le(pr.bytes + 4)), &pr, 0),
                data_cursor);
    }

    // 6. Stream bytes. The time that passed before a stream's next byte (a
    // delta at the end of the buffer before) goes to the first of them.
    for (u32 i = 0; i < n; i++) {
        CoreSight_Stream* s = streams[i];
        if (s == nullptr || length[i + 1] == 0) continue;
        // The sizes were checked against the capacity above.
        s->reserve(s->size + length[i + 1]);
        memcpy(s->bytes + s->size, section[i + 1], length[i + 1]);
        memset(s->deltas + s->size, 0, size_t(length[i + 1]) * sizeof(u64));
        s->deltas[s->size] = s->pending_tstamp;
        s->pending_tstamp = 0;
        s->size += length[i + 1];
        s->has_data = 1;
    }

    // 5. Event marks: each stream's first discontinuity within the reach
    // of its bytes.
    for (u32 i = 0; i < n; i++)
        if (streams[i] != nullptr) streams[i]->findPendingEvent();

    // 7. Timestamps of stream 0. Absolute packets become records in
    // position order; their positions rise within the buffer, so each
    // search goes on from the previous record. A packet at the end of the
    // stream's bytes (a valid position) times the next byte, which the next
    // buffer brings: its delta waits with the stream's time before its next
    // byte, which the end cookie keeps.
    if (inst == nullptr) return true;
    const u32 end_pos = inst->size;
    const auto delta_at = [inst](u32 p) -> u64& { return p < inst->size ? inst->deltas[p] : inst->pending_tstamp; };
    PendingProbeRecord** cursor = nullptr;
    walkTimestamps(inst->ts_reader, section[n + 1], length[n + 1], extra_checks, inst_before, end_pos, error,
                   [inst, extra_checks, &cursor, &delta_at](const SeparateTimestampReader& r, bool absolute, u32 p,
                                                            bool held) {
                       if (!absolute) {
                           delta_at(p) += r.delta;
                           return;
                       }
                       ProbeRecord pr;
                       memcpy(pr.bytes, r.body + 2, sizeof pr.bytes);
                       PendingProbeRecord* rec = PendingProbeQueue::make(inst->offsetAt(p), &pr, 0);
                       rec->prev_timestamp = extra_checks ? rd64be(r.body + 10) : 0;
                       rec->delta = delta_at(p);
                       delta_at(p) = 0;
                       inst->pending.insert(rec, cursor);
                       // The buffer's own positions, after a held packet,
                       // start again at its beginning.
                       if (held) cursor = nullptr;
                   });
    // Bytes that waited for a packet this buffer completed can be read.
    if (inst->read_pos < inst->readable()) inst->has_data = 1;
    return true;
}

u32 SeparateStreams::dropCutTimestamp(CoreSight_Stream_Extractor* ex, u8 id) {
    CoreSight_Stream* s = ex != nullptr ? ex->stream(id) : nullptr;
    if (s == nullptr || !s->ts_reader.pending()) return 0;
    const u32 taken = s->ts_reader.taken();
    s->ts_reader = SeparateTimestampReader{};
    if (s->read_pos < s->size) s->has_data = 1;
    return taken;
}
