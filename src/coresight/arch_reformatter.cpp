// The arch reformatters and the sample and byte packet tables.
#include "coresight/arch_reformatter.h"

#include <cstring>

#include "coresight/reformatter.h"

namespace {

// Where the data bytes of the alternative-output mode would go; no consumer
// exists in this program.
void alt_data_hook(SpoolState*, const u8*, i32) {}

// Delivers a probe record to the owner unless the core filter drops it:
// records of another core are dropped except the exempt record types (the
// trigger, and the wall time when wall_time_exempt) and records for every
// core (byte 1 = 0xFF). A trace start resets the spool.
void deliver_record(ArchReformatter* arch, const u8* record, bool wall_time_exempt) {
    TracePluginReformatter* owner = arch->owner;
    if (owner == nullptr) return;
    // The record type is the low nibble of byte 0, and byte 1 names the core in its low 7 bits, so
    // 0x85 and 0x05 both mean core 5.
    const u8 type = record[0] & 15;
    if (arch->core_filter) {
        const bool exempt = type == PROBE_REC_TRIGGER || (wall_time_exempt && type == PROBE_REC_WALLTIME);
        // For example, with core_num 2 and core filtering on, a record whose byte 1 is 0x03 is
        // dropped unless it is a trigger (or a wall time when exempt), while 0xFF or 0x82 passes.
        if (!exempt && record[1] != 0xFF && i32(record[1] & 0x7F) != owner->init_data.core_num) return;
    }
    ProbeRecord r;
    memcpy(r.bytes, record, 8);
    owner->queueInjectedEvent(&r);
    // The trace-start event is queued before the spool is reset.
    if (type == PROBE_REC_EVENT && record[2] == PROBE_EVENT_TRACE_START) owner->resetSpool();
}

// The samples of one packet as 4-byte items (status, flag, data low, data
// high); returns how many the layout holds.
u32 decode_samples(const SpoolState* state, const u8* p, u8 out[5][4]) {
    u32 nibble[5];
    u32 data[5];
    u32 count;
    // Three samples are a 4-bit nibble and 16 bits of data each; otherwise five samples are a
    // nibble and 8 bits each, packed across byte halves. For example, p[3]=0xAB, p[4]=0xCD,
    // p[5]=0xEF gives nibble[1]=0xA and data[1]=0xBCDE.
    if (state->samples_per_packet == 3) {
        nibble[0] = p[0] & 15;
        data[0] = (u32(p[1]) << 8) | p[2];
        nibble[1] = p[3] >> 4;
        data[1] = (u32(p[3] & 15) << 12) | (u32(p[4]) << 4) | (p[5] >> 4);
        nibble[2] = p[5] & 15;
        data[2] = (u32(p[6]) << 8) | p[7];
        count = 3;
    } else {
        nibble[0] = p[0] & 15;
        data[0] = p[1];
        nibble[1] = p[2] >> 4;
        data[1] = (u32(p[2] & 15) << 4) | (p[3] >> 4);
        nibble[2] = p[3] & 15;
        data[2] = p[4];
        nibble[3] = p[5] >> 4;
        data[3] = (u32(p[5] & 15) << 4) | (p[6] >> 4);
        nibble[4] = p[6] & 15;
        data[4] = p[7];
        count = 5;
    }
    // The low 3 bits of the nibble become the status, bit 3 the flag, and the data is split low
    // byte first: nibble 0xA gives status 2 and flag 1.
    for (u32 i = 0; i < count; i++) {
        out[i][0] = u8(nibble[i] & 7);
        out[i][1] = u8(nibble[i] >> 3);
        out[i][2] = u8(data[i]);
        out[i][3] = u8(data[i] >> 8);
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------

ArchReformatter::ArchReformatter(TracePluginReformatter* owner) : owner(owner) {}

ArchReformatter::~ArchReformatter() = default;

void ArchReformatter::configure() {}

bool ArchReformatter::linkSyncError() { return owner != nullptr && owner->linkSyncError(); }

void ArchReformatterCoresightETB::reformat(u32 length, const u8* data, u32 flags) {
    if (owner == nullptr || owner->spool == nullptr) return;
    SpoolState* s = owner->spool;
    // Lengths above the largest i32 are capped to it, so the signed count passed on is never
    // negative.
    const i32 count = length > 0x7FFFFFFFu ? 0x7FFFFFFF : i32(length);
    ReformatCoreSightFrame(s, data, &owner->write_pos, &owner->timestamp_write_pos, &owner->room, count, flags, 1,
                           &s->output_id);
}

void ArchReformatterCoresightETB::configure() {
    // Resetting frame_index makes the next image be read from a frame boundary.
    if (owner != nullptr && owner->spool != nullptr) owner->spool->frame_index = 0;
}

void ArchReformatterCompat::reformat(u32 length, const u8* data, u32 flags) {
    if (owner == nullptr || owner->spool == nullptr || length < 8) return;
    flags |= SPOOL_WF_NO_WRAP;
    // The high nibble picks the table entry; the scan stops at the type-0 entry, and the first
    // match that has a handler takes the packet through a copy of the pointer, so the handler's
    // advance does not reach the caller.
    const u8 type = data[0] >> 4;
    if (table != nullptr) {
        for (const SpoolPacketEntry* e = table; e->type != 0; e++) {
            if (e->type != type || e->handler == nullptr) continue;
            const u8* pos = data;
            e->handler(owner->spool, &pos, &owner->write_pos, &owner->timestamp_write_pos, &owner->room, flags);
            return;
        }
    }
    // A type with no handler is still accepted as a probe record if its high nibble is 9; only
    // otherwise is it reported.
    if (!probeRecord(length, data, flags)) owner->reportMessage(63, "Unhandled packet of type %x", unsigned(type));
}

bool ArchReformatterCompat::probeRecord(u32 length, const u8* record, u32) {
    if (length < 8 || (record[0] >> 4) != 9) return false;
    deliver_record(this, record, true);
    return true;
}

void ArchReformatterHSST::reformat(u32 length, const u8* data, u32) {
    if (length < 8) return;
    // Wall-time records are not exempt here, so with core filtering on, those of other cores are
    // dropped.
    deliver_record(this, data, false);
}

// ---------------------------------------------------------------------------
// The sample table.

void ReformatFullSamples(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    const u8* p = *packet;
    u8 items[5][4];
    const u32 decoded = decode_samples(state, p, items);
    // With verify_packets, the low nibble of p[6] and p[7] carry a 12-bit sequence number instead
    // of data, so the last sample is not written: three decoded samples give two items.
    u32 n = state->samples_per_packet < decoded ? state->samples_per_packet : decoded;
    if (state->verify_packets) {
        VerifyPacketSequence(state, (u32(p[6] & 15) << 8) | p[7]);
        if (n > 0) n--;
    }
    if (n > 0) ReformatWriteBytes(state, &items[0][0], u8(n), 4, write, timestamps, room, flags, SPOOL_RECORD_DATA);
    *packet += 8;
}

void ReformatPartialSamples(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                            u32 flags) {
    const u8* p = *packet;
    u8 items[5][4];
    const u32 decoded = decode_samples(state, p, items);
    // The count of valid samples is in the low 3 bits of p[7]. A count above the layout's samples
    // writes nothing: p[7]=0x06 in the five-sample layout gives 6 > 5, so n=0.
    u32 n = p[7] & 7;
    if (state->samples_per_packet < n || n > decoded) n = 0;
    if (n > 0) ReformatWriteBytes(state, &items[0][0], u8(n), 4, write, timestamps, room, flags, SPOOL_RECORD_DATA);
    *packet += 8;
}

void ReformatSampleRecord(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    // Unless quiet_unhandled is set, record packets go to ReformatSkipPacket, which also advances
    // the packet. Otherwise only a trigger writes one fixed 4-byte item, and any other record is
    // dropped.
    if (!state->quiet_unhandled) {
        ReformatSkipPacket(state, packet, write, timestamps, room, flags);
        return;
    }
    if (((*packet)[0] & 15) == PROBE_REC_TRIGGER) {
        static const u8 trigger_item[4] = {0x06, 0x02, 0x03, 0x00};
        ReformatWriteBytes(state, trigger_item, 1, 4, write, timestamps, room, flags, SPOOL_RECORD_DATA);
    }
    *packet += 8;
}

// ---------------------------------------------------------------------------
// The byte table.

static void copy_or_hook(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags,
                         u8 count) {
    // The bytes go to the hook, and the packet still advances by 8 so the table walk stays in
    // step.
    if (state->alt_output) {
        alt_data_hook(state, *packet + 1, count);
        *packet += 8;
        return;
    }
    ReformatCopyPacketBytes(state, packet, write, timestamps, room, flags | SPOOL_WF_RECORDS, count);
}

void ReformatFullBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    copy_or_hook(state, packet, write, timestamps, room, flags, 7);
}

void ReformatPartialBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    // The count is in the low 3 bits of byte 7, so a 7 is treated as empty. At most bytes 1 to 6
    // are copied, and the count byte itself never is.
    u8 n = (*packet)[7] & 7;
    if (n > 6) n = 0;
    copy_or_hook(state, packet, write, timestamps, room, flags | SPOOL_WF_RECORDS, n);
}

void ReformatCopyPacketBytes(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                             u32 flags, u8 byte_count) {
    const u8* p = *packet;
    // Data starts at byte 1, after the type byte. In a full 7-byte packet with verify_packets,
    // byte 7 is the sequence number and is checked rather than written.
    const u32 n = byte_count <= 7 ? byte_count : 7;
    for (u32 i = 0; i < n; i++) {
        const u8 b = p[1 + i];
        if (n == 7 && i == 6 && state->verify_packets)
            VerifyPacketSequence(state, b);
        else
            ReformatWriteBytes(state, &b, 1, 1, write, timestamps, room, flags, SPOOL_RECORD_DATA);
    }
    *packet += 8;
}

// Entries are keyed by the packet's high nibble and end at the type-0 entry that stops the scan in
// ArchReformatterCompat::reformat.
const SpoolPacketEntry spool_sample_packet_table[] = {
    {10, ReformatFullSamples},    {14, ReformatFullSamples},  {12, ReformatPartialSamples},
    {13, ReformatPartialSamples}, {9, ReformatSampleRecord}, {0, nullptr},
};

const SpoolPacketEntry spool_byte_packet_table[] = {
    {10, ReformatFullBytes},    {14, ReformatFullBytes},   {12, ReformatPartialBytes},
    {13, ReformatPartialBytes}, {9, ReformatProbeRecord}, {0, nullptr},
};

// ---------------------------------------------------------------------------

void ReformatSamplePackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                           i32* room) {
    // The sequence limit is set before the walk, so VerifyPacketSequence checks this batch against
    // the sample table's limit.
    state->sequence_max = 2038;
    ReformatTimestampPackets(state, packet_count, packets, write, timestamps, room, spool_sample_packet_table,
                             nullptr);
}

void ReformatSamplePacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room) {
    ReformatFlushTimestampPackets(state, write, timestamps, room, spool_sample_packet_table, nullptr);
}

void ReformatBytePackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                         i32* room) {
    state->sequence_max = 250;
    ReformatTimestampPackets(state, packet_count, packets, write, timestamps, room, spool_byte_packet_table,
                             nullptr);
    // In records mode, the record left open by this batch is closed here and again after a flush.
    if (state->records_mode) ReformatCloseRecord(state);
}

void ReformatBytePacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room) {
    ReformatFlushTimestampPackets(state, write, timestamps, room, spool_byte_packet_table, nullptr);
    if (state->records_mode) ReformatCloseRecord(state);
}
