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

// A record position that does not fit 32 bits stays beyond every byte.
u32 clamp_pos(u64 pos) { return pos > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(pos); }

bool is_discontinuity(const u8* rec) {
    return (rec[0] & 0x0F) == SS_EVENT_RECORD_TYPE && rec[2] == SS_EVENT_DISCONTINUITY;
}

}  // namespace

bool SeparateStreams::parse(TracePluginSTMSupport* support, const u8* buffer, u32 size, u32 n, const u8* ids,
                            bool& overflow, bool extra_checks, char** error) {
    return parse(support != nullptr ? support->getExtractor() : nullptr, buffer, size, n, ids, overflow, extra_checks,
                 error);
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

    // 2. Drop what was decoded before appending.
    for (u32 i = 0; i < n; i++)
        if (streams[i] != nullptr) ex->commit(ids[i], true);

    // 3. Section lengths, all inside the buffer.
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

    CoreSight_Stream* inst = streams[0];
    CoreSight_Stream* data = n > 1 ? streams[1] : nullptr;
    const u32 inst_before = inst != nullptr ? inst->size : 0;
    const u32 data_before = data != nullptr ? data->size : 0;

    // 4. Events (offsets count bytes of this buffer's stream-0 section).
    const u32 events = length[0] / EVENT_RECORD_SIZE;
    for (u32 e = 0; e < events; e++) {
        const u8* rec = section[0] + e * EVENT_RECORD_SIZE;
        const u32 offset = rd32le(rec);
        ProbeRecord pr;
        memcpy(pr.bytes, rec + 4, sizeof pr.bytes);
        if (inst != nullptr) inst->pending.push_back(clamp_pos(u64(inst_before) + offset), &pr, 0);
        if (data != nullptr && is_discontinuity(pr.bytes))
            data->pending.push_back(clamp_pos(u64(data_before) + rd32le(pr.bytes + 4)), &pr, 0);
    }

    // 5. Event marks.
    for (u32 i = 0; i < n; i++)
        if (streams[i] != nullptr) streams[i]->findPendingEvent();

    // 6. Stream bytes.
    for (u32 i = 0; i < n; i++) {
        CoreSight_Stream* s = streams[i];
        if (s == nullptr || length[i + 1] == 0) continue;
        // Room for the bytes and the delta slot one beyond them (step 7);
        // the sizes were checked against the capacity above.
        const u32 end = s->size + length[i + 1];
        s->reserve(end < CS_STREAM_CAPACITY ? end + 1 : end);
        memcpy(s->bytes + s->size, section[i + 1], length[i + 1]);
        memset(s->deltas + s->size, 0, size_t(length[i + 1]) * sizeof(u64));
        s->size += length[i + 1];
        s->has_data = 1;
    }

    // 7. Timestamps of stream 0.
    if (inst == nullptr) return true;
    const u32 end_pos = inst->size;  // the byte count itself is a valid position
    inst->reserve(end_pos < CS_STREAM_CAPACITY ? end_pos + 1 : end_pos);
    u64 p = inst_before;
    if (end_pos < CS_STREAM_CAPACITY) inst->deltas[end_pos] = 0;
    const u8* t = section[n + 1];
    const u32 tlen = length[n + 1];
    u32 i = 0;
    while (i < tlen) {
        const u8 advance = t[i++];
        if (advance != 0xFF) {
            // Delta packet: unsigned LEB128.
            u64 delta = 0;
            u32 shift = 0;
            bool complete = false;
            while (i < tlen) {
                const u8 b = t[i++];
                if (shift < 64) delta |= u64(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete) break;  // cut off at the end of the section
            p += advance;
            if (p > end_pos) return fail(error, "Timestamp past end of data");
            if (delta != 0 && p < CS_STREAM_CAPACITY) inst->deltas[p] += delta;
            continue;
        }
        // Absolute packet.
        const u32 need = 2 + 8 + (extra_checks ? 8 : 0);
        if (tlen - i < need) break;  // cut off at the end of the section
        if (t[i] != 0x00) note(error, "Unrecognized timestamp packet. 0xFF not followed by 0x0.");
        const u8 adv = t[i + 1];
        const u8* ts = t + i + 2;
        const u64 check = extra_checks ? rd64be(ts + 8) : 0;
        i += need;
        p += adv;
        if (p > end_pos) return fail(error, "Absolute timestamp past end of data");
        auto* rec = static_cast<PendingProbeRecord*>(gen_calloc_checked(1, sizeof(PendingProbeRecord)));
        rec->offset = u32(p);
        memcpy(rec->record.bytes, ts, 8);
        rec->trigger = 0;
        rec->prev_timestamp = check;
        if (p < CS_STREAM_CAPACITY) {
            rec->delta = inst->deltas[p];
            inst->deltas[p] = 0;
        }
        inst->insertRecord(rec);
    }
    return true;
}
