// Probe packet reformatting: the 8-byte packet walk with its timestamp
// packets, the CoreSight packet table, the formatter-frame state, ITM and
// alternate-ID collection, the packed packet format and record framing.
#include "coresight/probe_reformat.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"

namespace {

// Diagnostics of the reformatting go to standard output.
void spool_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vfprintf(stdout, format, args);
    va_end(args);
}

// Folds the first n bytes into one big-endian value. For example, bytes 01 02 with n = 2 give
// 0x0102.
u64 read_be(const u8* bytes, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | bytes[i];
    return v;
}

// Largest alternate-ID backlog kept while nothing delivers it.
constexpr i32 COLLECTED_LIMIT = 1 << 20;

// Compares bytes 0 to 5 and byte 7 against a fixed pattern. Byte 6 is not compared, so any value
// there still matches.
bool is_flush_marker(const u8* p) {
    return p[0] == 0xC0 && p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD && p[4] == 0xBE && p[5] == 0xEF && p[7] == 0;
}

// Whether a used-up room moves the write position back to a wrap target.
bool can_wrap(const SpoolState* state, u32 flags) {
    return (flags & SPOOL_WF_NO_WRAP) == 0 && state->wrap_output != nullptr;
}

// Record framing needs both the state's records mode and the per-call SPOOL_WF_RECORDS flag.
bool records_on(const SpoolState* state, u32 flags) {
    return state->records_mode != 0 && (flags & SPOOL_WF_RECORDS) != 0;
}

// tick_base x period_num / period_den without overflowing an intermediate
// product for the default period.
u64 spool_time(const SpoolState* state) {
    // The multiplier is split into quotient and remainder so only the remainder is multiplied
    // before dividing. For example, num 3, den 2, tick_base 10 gives q 1 and r 1, so 10 + 10/2 =
    // 15. A zero denominator is treated as 1.
    const i32 num = state->period_num;
    const i32 den = state->period_den != 0 ? state->period_den : 1;
    const u64 q = u64(i64(num / den));
    const u64 r = u64(i64(num % den));
    return q * state->tick_base + (r * state->tick_base) / u64(i64(den));
}

// Writes one timestamp per output item. It does so only when timestamps_in_data and
// SPOOL_WF_TIMESTAMP are both set and a timestamp cursor exists. The cursor then advances by one
// u64.
void write_timestamp(SpoolState* state, u64** timestamps, u32 flags) {
    if (state->timestamps_in_data == 0 || (flags & SPOOL_WF_TIMESTAMP) == 0) return;
    if (timestamps == nullptr || *timestamps == nullptr) return;
    const u64 t = spool_time(state);
    // Host order stores the value as is. Otherwise it is stored most significant byte first, so
    // 0x0102 becomes 00 00 00 00 00 00 01 02.
    if (flags & SPOOL_WF_HOST_ORDER) {
        **timestamps = t;
    } else {
        u8 be[8];
        for (int i = 0; i < 8; i++) be[i] = u8(t >> (56 - 8 * i));
        memcpy(*timestamps, be, 8);
    }
    (*timestamps)++;
}

// Moves the write cursor to wrap_output. The timestamp cursor moves to wrap_timestamps only if a
// timestamp flag is set and both cursors exist. *room is not touched here.
void spool_wrap(SpoolState* state, u8** write, u64** timestamps, u32 flags) {
    if (!can_wrap(state, flags)) return;
    *write = state->wrap_output;
    if ((flags & (SPOOL_WF_TIMESTAMP | SPOOL_WF_WRAP_TIMESTAMPS)) != 0 && timestamps != nullptr &&
        *timestamps != nullptr && state->wrap_timestamps != nullptr)
        *timestamps = state->wrap_timestamps;
}

// One byte item with its timestamp (record headers and padding).
void put_byte(SpoolState* state, u8 byte, u8** write, u64** timestamps, u32 flags) {
    **write = byte;
    (*write)++;
    // Room is not decremented here. ReformatOpenRecord subtracts its three header bytes in one
    // step.
    write_timestamp(state, timestamps, flags);
}

// Marks the stream unsynchronised so ReformatCoreSightFrame drops bytes until a data packet or
// packed word gives a frame start. It also clears the frame bytes, the ID flags and the frame
// reader.
void reset_frame_state(SpoolState* state) {
    state->frame_index = SPOOL_FRAME_UNSYNCED;
    memset(state->frame_bytes, 0, sizeof state->frame_bytes);
    memset(state->frame_is_id, 0, sizeof state->frame_is_id);
    state->frame_ids = {0, 0, CS_NEXT_ID_NONE};
}

// Linear scan that stops at the first entry whose type is 0, so type 0 is never found. A null
// table gives null.
const SpoolPacketEntry* find_entry(const SpoolPacketEntry* table, u8 type) {
    if (table == nullptr) return nullptr;
    for (const SpoolPacketEntry* e = table; e->type != 0; e++)
        if (e->type == type) return e;
    return nullptr;
}

// Where the data bytes of the alternative-output mode would go; no consumer
// exists in this program.
void alt_data_hook(SpoolState*, const u8*, i32) {}

// Core number of a held packet; packets carry none in this program.
i32 packet_core(const u8*) { return 0; }

// Sends a probe record through the arch reformatter.
void send_record(ArchReformatter* arch, const u8* record, u32 flags) {
    // With no arch reformatter the record is dropped.
    if (arch != nullptr) arch->reformat(8, record, flags);
}

// Feeds the trace bytes of a data packet, from its frame start on, through
// the formatter frame state.
void feed_packet_bytes(SpoolState* state, const u8* bytes, i32 count, u8** write, u64** timestamps, i32* room,
                       u32 flags) {
    // Zero or negative counts feed nothing. Otherwise bytes go either to the alternative-output
    // hook or to the frame state with a single output ID, output_id, and the caller's single write
    // cursor.
    if (count <= 0) return;
    if (state->alt_output)
        alt_data_hook(state, bytes, count);
    else
        ReformatCoreSightFrame(state, bytes, write, timestamps, room, count, flags, 1, &state->output_id);
}

}  // namespace

// Maps the high nibble of a packet header to its handler: 10 and 14 are full data packets, 12 and
// 13 partial ones, and 9 probe records. The type-0 entry ends the table, and any other type is
// reported as unhandled by ReformatDispatchPackets.
const SpoolPacketEntry spool_coresight_packet_table[] = {
    {10, ReformatFullPacket},    {14, ReformatFullPacket}, {12, ReformatPartialPacket},
    {13, ReformatPartialPacket}, {9, ReformatProbeRecord}, {0, nullptr},
};

// ---------------------------------------------------------------------------

void spool_reset_state(SpoolState* state) {
    // Resets the per-stream parsing state. tick_base, output pointers, the alternate-ID backlog
    // and ITM state are left as they are.
    reset_frame_state(state);
    state->partial_chunk_bytes = 0;
    state->num_timestamps = 0;
    state->opt_data_counter = 0;
    state->timestamp_seen = 0;
    state->data_seen = 0;
    state->large_timestamps_on = 0;
    // 0xFFFFFFFF exceeds any sequence_max, so VerifyPacketSequence takes the next counter as a
    // fresh baseline.
    state->last_sequence = 0xFFFFFFFF;
    state->alt_sequence = 0xFFFFFFFF;
    // ReformatCoreSightPackets replaces this limit with 250 on each call.
    state->sequence_max = 32748;
    state->open_record_type = 0;
    state->open_record_length = nullptr;
    state->open_record_items = 0;
    state->core_filter_on = 0;
    state->alt_output = 0;
    state->chunk_callback = nullptr;
    state->resume_pending = 0;
}

// ---------------------------------------------------------------------------
// Output.

void ReformatOpenRecord(SpoolState* state, u8** write, u64** timestamps, i32* room, u32 flags, u32 record_type) {
    // A record header is the type byte followed by a two-byte length placeholder of 0xFF 0xFF.
    // ReformatCloseRecord later patches the placeholder through open_record_length.
    if (!records_on(state, flags)) return;
    // Without a wrap target a header that does not fit would run past the end.
    if (*room < 3 && !can_wrap(state, flags)) return;
    put_byte(state, u8(record_type), write, timestamps, flags);
    state->open_record_length = *write;
    put_byte(state, 0xFF, write, timestamps, flags);
    put_byte(state, 0xFF, write, timestamps, flags);
    *room -= 3;
    state->open_record_type = record_type;
    state->open_record_items = 0;
}

// Patches the length field big-endian with the number of items, not bytes. For example, 300 items
// give 0x01 0x2C. With no record open it only clears the bookkeeping.
void ReformatCloseRecord(SpoolState* state) {
    if (state->open_record_length != nullptr) {
        state->open_record_length[0] = u8(state->open_record_items >> 8);
        state->open_record_length[1] = u8(state->open_record_items);
    }
    state->open_record_length = nullptr;
    state->open_record_items = 0;
    state->open_record_type = 0;
}

void ReformatWriteBytes(SpoolState* state, const u8* items, u8 count, u32 size, u8** write, u64** timestamps,
                        i32* room, u32 flags, u32 record_type) {
    // With check_output_room, up to 512 items of overshoot are still accepted. For example, room
    // 10 and count 255 give -245 and pass, while room -300 and count 255 give -555 and are
    // refused.
    if (state->check_output_room && i64(*room) - i64(count) < -512) {
        spool_print("Attempt to write past end of packets buffer. Discarding remaining data\n");
        return;
    }
    const bool records = records_on(state, flags);
    if (records) {
        // Successive data writes extend one open data record until it holds 0xFF00 items. Any
        // other record type always starts a new record.
        const bool continues = state->open_record_type == SPOOL_RECORD_DATA && record_type == SPOOL_RECORD_DATA &&
                               state->open_record_items < 0xFF00;
        if (!continues) {
            if (state->open_record_length != nullptr) ReformatCloseRecord(state);
            // If the room left cannot hold a header plus all items, the rest of the room is padded
            // with zero bytes, each with its timestamp, and the cursor wraps. For example, room 5
            // and count 7 give 5 < 10, so five zeros are written and room becomes 0. Without a
            // wrap target, ReformatOpenRecord then finds room < 3 and writes no header.
            if (*room > 0 && *room < i32(count) + 3) {
                for (i32 i = *room; i > 0; i--) put_byte(state, 0, write, timestamps, flags);
                *room = 0;
                spool_wrap(state, write, timestamps, flags);
            }
            ReformatOpenRecord(state, write, timestamps, room, flags, record_type);
        }
    }

    // Room counts items, each of size bytes, not bytes.
    for (u32 k = 0; k < count; k++) {
        // Items beyond the room with no wrap target would land past the end
        // of the output: they are dropped.
        if (*room <= 0 && !can_wrap(state, flags)) {
            spool_print("Attempt to write past end of packets buffer. Discarding remaining data\n");
            break;
        }
        memcpy(*write, items + u64(k) * size, size);
        *write += size;
        write_timestamp(state, timestamps, flags);
        (*room)--;
        if (state->open_record_length != nullptr) state->open_record_items++;
        // When the room runs out, the open record is closed so its length covers only the items
        // before the wrap. Then the cursor wraps and a record of the same type is reopened at the
        // wrap target.
        if (*room == 0) {
            const u32 open_type = state->open_record_type;
            ReformatCloseRecord(state);
            spool_wrap(state, write, timestamps, flags);
            if (records) ReformatOpenRecord(state, write, timestamps, room, flags, open_type ? open_type : record_type);
        }
    }

    // Only data records stay open across calls. Marker and other records are completed within the
    // call that wrote them.
    if (records && state->open_record_type != SPOOL_RECORD_DATA) ReformatCloseRecord(state);
}

// ---------------------------------------------------------------------------
// The 8-byte packet walk.

void ReformatTimestampPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                              i32* room, const SpoolPacketEntry* table, ArchReformatter* arch) {
    // Non-timestamp packets are held in state->held. A timestamp packet (high nibble 3) then
    // dispatches the held packets with its deltas.
    for (u32 i = 0; i < packet_count; i++) {
        const u8* p = packets + u64(i) * 8;
        const u8 type = p[0] >> 4;
        if (type == 3) {
            // Header bit 3 selects a large timestamp: one absolute step added to tick_base.
            // Otherwise the low three bits plus one give the number of small deltas, so header
            // 0x32 carries 3.
            const bool large = (p[0] & 8) != 0;
            const u32 stamps = large ? 1 : u32(p[0] & 7) + 1;
            gen_assert_check(state->opt_data_counter % 8 == 0, "state->opt_data_counter % 8 == 0",
                             "qtp_new_timestamp_reformat", 334, 0);
            const u32 held = state->opt_data_counter / 8;
            u8 skip = 0;
            // A count mismatch is accepted before the first timestamp: when fewer packets are held
            // than stamps, the leading deltas are skipped. For example, 5 stamps and 2 held
            // packets skip 3. A large stamp with nothing held is also accepted.
            if (held != stamps && !(large && held == 0)) {
                if (!state->timestamp_seen && held < stamps)
                    skip = u8(stamps - held);
                else
                    spool_print("Mismatched timestamps. %d timestamps and %d packets\n", int(stamps), int(held));
            }
            const u8* pos = p;
            ReformatDispatchPackets(state, u8(held), skip, &pos, write, timestamps, room, table, SPOOL_WF_TIMESTAMP,
                                    large ? 2 : 1, arch);
            state->timestamp_seen = 1;
        } else if (is_flush_marker(p)) {
            // Flush after trigger: consumed.
        } else {
            // data_seen marks the first data packet. ReformatDispatchPackets uses it to collapse
            // start-up timestamps.
            if (type == 10 || type == 12 || type == 13 || type == 14) state->data_seen = 1;
            // In a 0x94 record, byte 2 equal to 11 arms a resume. A later record with byte 2 equal
            // to 1 clears timestamp_seen and drops the held packets, so the stream restarts its
            // timestamp accounting.
            if (p[0] == 0x94) {
                if (p[2] == 1 && state->resume_pending) {
                    state->resume_pending = 0;
                    state->timestamp_seen = 0;
                    state->opt_data_counter = 0;
                } else if (p[2] == 11) {
                    state->resume_pending = 1;
                }
            }
            // Once the held bytes reach SPOOL_HELD_PACKET_BYTES, the held packets are dispatched
            // without timestamp flags or values to make space.
            if (state->opt_data_counter >= SPOOL_HELD_PACKET_BYTES) {
                const u32 held = state->opt_data_counter / 8;
                ReformatDispatchPackets(state, u8(held), 0, nullptr, write, timestamps, room, table, 0, 0, arch);
            }
            // A packet that does not fit in the held area is dropped.
            if (state->opt_data_counter + 8 <= SPOOL_HELD_BYTES) {
                memcpy(state->held + state->opt_data_counter, p, 8);
                state->opt_data_counter += 8;
            }
        }
        // With an arch reformatter and bit 7 of alternate_id clear, the alternate-ID backlog is
        // emitted after every packet.
        if (arch != nullptr && (state->alternate_id & 0x80) == 0) EmitAlternateIdRecords(state, arch, 0);
    }
}

// timestamp_kind 1 carries small deltas, 2 a large step, and 0 no timestamp packet. In the last
// case packet is not read.
void ReformatDispatchPackets(SpoolState* state, u8 held_count, u8 delta_skip, const u8** packet, u8** write,
                             u64** timestamps, i32* room, const SpoolPacketEntry* table, u32 flags,
                             i32 timestamp_kind, ArchReformatter* arch) {
    u64 deltas = 0;
    if ((timestamp_kind == 1 || timestamp_kind == 2) && packet != nullptr && *packet != nullptr) {
        // Seven bytes after the header hold eight 7-bit deltas, the first in the low bits. With
        // delta_skip 3, held packet 0 takes bits 21 to 27. An index of 8 or more gets delta 0.
        const u64 value = read_be(*packet + 1, 7);
        if (timestamp_kind == 2) {
            if (value == 0) spool_print("Large timestamp of 0 should not occur.\n");
            // With collapse_start_timestamps, each large stamp adds only 1 until
            // large_timestamps_on is set. That happens at the first large stamp after data, and
            // that stamp still adds 1; later ones add in full.
            if (state->collapse_start_timestamps && !state->large_timestamps_on) {
                state->tick_base += 1;
                if (state->data_seen) state->large_timestamps_on = 1;
            } else {
                state->tick_base += value;
            }
        } else {
            deltas = value;
        }
        *packet += 8;
    }

    // The held packets never extend past the held area.
    u32 n = held_count;
    if (n > SPOOL_HELD_BYTES / 8) n = SPOOL_HELD_BYTES / 8;
    for (u32 i = 0; i < n; i++) {
        const u8* hp = state->held + i * 8;
        if (timestamp_kind == 1) {
            const u32 k = delta_skip + i;
            const u64 delta = k < 8 ? (deltas >> (7 * k)) & 0x7F : 0;
            if (delta == 0) spool_print("Small timestamp of 0 should not occur.\n");
            // Before any data has been seen, the first held packet's delta is replaced by a single
            // tick.
            if (i == 0 && state->collapse_start_timestamps && !state->data_seen)
                state->tick_base += 1;
            else
                state->tick_base += delta;
        }
        // packet_core returns 0 for every packet, so the filter skips packets only when core_limit
        // is negative.
        if (state->core_filter_on && packet_core(hp) > state->core_limit) continue;
        // With an arch reformatter every held packet goes to it and the table is not used.
        if (arch != nullptr) {
            arch->reformat(8, hp, flags);
            continue;
        }
        const SpoolPacketEntry* e = find_entry(table, hp[0] >> 4);
        if (e == nullptr || e->handler == nullptr) {
            spool_print("Unhandled packet of type %x\n", unsigned(hp[0] >> 4));
            continue;
        }
        const u8* pos = hp;
        // The handler advances its own copy of the cursor, which is discarded.
        e->handler(state, &pos, write, timestamps, room, flags);
    }
    // The held area is emptied in every case, including packets skipped by the filter or left
    // unhandled.
    state->opt_data_counter = 0;
}

// Dispatches what is still held at the end of the input, with no timestamp values. If the stream
// has had timestamps, the items are still tagged SPOOL_WF_TIMESTAMP so they receive the current
// time.
void ReformatFlushTimestampPackets(SpoolState* state, u8** write, u64** timestamps, i32* room,
                                   const SpoolPacketEntry* table, ArchReformatter* arch) {
    ReformatDispatchPackets(state, u8(state->opt_data_counter / 8), 0, nullptr, write, timestamps, room, table,
                            state->timestamp_seen ? SPOOL_WF_TIMESTAMP : 0, 0, arch);
}

void ReformatSkipPacket(SpoolState* state, const u8** packet, u8**, u64**, i32*, u32) {
    // Advances past the packet even when the message is suppressed, so the walk continues.
    if (!state->quiet_unhandled) spool_print("Unhandled packet of type %x\n", unsigned((*packet)[0] >> 4));
    *packet += 8;
}

// ---------------------------------------------------------------------------
// The CoreSight packet table.

void CheckFrameStart(SpoolState* state, u8 header, const u8* bytes, bool full) {
    // frame_index counts bytes into the current 16-byte frame. The header's low nibble is where
    // the next frame starts within this packet's bytes, and 7 means none. The two agree when they
    // add to 16: 12 and 4 agree, while 10 and 4 print "Expected 6 found 4".
    const u32 s = state->frame_index;
    const u32 o = header & 15;
    // A partial packet with offset 0 is checked only when frame_start_flag is set.
    if (s < 16 && o != 7 && (s + o) % 16 != 0 && (full || o != 0 || state->frame_start_flag)) {
        spool_print(
            "Unsynchronized CoreSight frame. Expected %d found %d. Packet is "
            "0x%02x%02x%02x%02x%02x%02x%02x%02x\n",
            int(16 - s), int(o), header, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6]);
        state->frame_index = SPOOL_FRAME_UNSYNCED;
    }
}

// The frame start of a data packet after CheckFrameStart: an unsynchronised
// stream synchronises at the packet's own start (7 = none in this packet).
static u32 packet_frame_start(SpoolState* state, u8 header) {
    // A synchronised stream feeds from the first trace byte. An unsynchronised one restarts at
    // frame index 0 from the packet's start offset. Offset 7 leaves it unsynchronised, and the
    // value 7 makes callers feed nothing.
    if (state->frame_index != SPOOL_FRAME_UNSYNCED) return 0;
    const u32 start = header & 15;
    if (start != 7) state->frame_index = 0;
    return start;
}

void ReformatFullPacket(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    const u8* p = *packet;
    // Data written from packets is record-framed unless alternative output is on.
    if (!state->alt_output) flags |= SPOOL_WF_RECORDS;
    CheckFrameStart(state, p[0], p + 1, true);
    const u32 start = packet_frame_start(state, p[0]);
    u32 n = 7;
    // With verify_packets, the last byte is a sequence counter and only six trace bytes remain.
    if (state->verify_packets) {
        VerifyPacketSequence(state, p[7]);
        n = 6;
    }
    // For example, start 2 with n 7 feeds the five bytes p[3] to p[7].
    if (start < n) feed_packet_bytes(state, p + 1 + start, i32(n - start), write, timestamps, room, flags);
    *packet += 8;
}

void ReformatPartialPacket(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room,
                           u32 flags) {
    const u8* p = *packet;
    if (!state->alt_output) flags |= SPOOL_WF_RECORDS;
    CheckFrameStart(state, p[0], p + 1, false);
    u32 start = packet_frame_start(state, p[0]);
    // The number of valid trace bytes is in the low three bits of the last byte. A count of 7 is
    // reported but still used.
    const u32 n = p[7] & 7;
    if (n > 6) spool_print("Invalid partial packet. %d is too many bytes.\n", int(n));
    // A frame start at or past the last valid byte feeds nothing. Start 7 is silent because it
    // means no frame start.
    if (start >= n) {
        if (start != 7 && n > 0) spool_print("Invalid partial packet. Frame starts after last valid byte.\n");
        start = n;
    }
    feed_packet_bytes(state, p + 1 + start, i32(n - start), write, timestamps, room, flags);
    *packet += 8;
}

void ReformatProbeRecord(SpoolState* state, const u8** packet, u8** write, u64** timestamps, i32* room, u32 flags) {
    const u8* p = *packet;
    const u8 type = p[0] & 15;
    // In alternative output, type 4 with byte 2 equal to 1 resets frame sync, and type 6 loads
    // tick_base from its seven bytes. Every record reaches record_callback with the current
    // tick_base.
    if (state->alt_output) {
        if (type == 4 && p[2] == 1) reset_frame_state(state);
        if (type == 6) state->tick_base = read_be(p + 1, 7);
        if (state->record_callback != nullptr)
            state->record_callback(state->callback_context, p, state->tick_base, state->chunk_tag);
        *packet += 8;
        return;
    }
    // Records are converted only when quiet_unhandled is set and arch is not 39. Otherwise they
    // are reported or skipped as unhandled.
    if (!state->quiet_unhandled || state->arch == 39) {
        ReformatSkipPacket(state, packet, write, timestamps, room, flags);
        return;
    }
    flags |= SPOOL_WF_RECORDS;
    const u8* from = nullptr;
    // Selected records become a 7-byte marker: 0x30, the record type, then five bytes taken from
    // byte 3 or byte 2. Type 4 with byte 3 equal to 1 also unsynchronises the frame.
    if (type == 0 && (p[3] == 2 || p[3] == 3 || p[3] == 4)) {
        from = p + 3;
    } else if (type == 1 && (p[7] & 1) == 0) {
        from = p + 3;
    } else if (type == 4 && p[2] == 2 && (p[3] == 1 || p[3] == 6)) {
        if (p[3] == 1) state->frame_index = SPOOL_FRAME_UNSYNCED;
        from = p + 2;
    }
    if (from != nullptr) {
        u8 marker[7] = {0x30, type};
        memcpy(marker + 2, from, 5);
        ReformatWriteBytes(state, marker, 7, 1, write, timestamps, room, flags, SPOOL_RECORD_MARKER);
    }
    *packet += 8;
}

// ---------------------------------------------------------------------------
// Formatter frames.

void ReformatCoreSightFrame(SpoolState* state, const u8* bytes, u8** writes, u64** timestamps, i32* room,
                            i32 count, u32 flags, u8 id_count, const u8* ids) {
    // An unsynchronised stream discards bytes until a frame start resets frame_index.
    if (state->frame_index >= SPOOL_FRAME_UNSYNCED) return;
    for (i32 i = 0; i < count; i++) {
        const u8 b = bytes[i];
        const u32 fi = state->frame_index;
        // Slot bytes are stored. A byte at an even position with bit 0 set is flagged as an ID
        // byte. A byte at any later position is taken as the auxiliary byte and decodes the whole
        // frame.
        if (fi < CS_FRAME_SLOTS) {
            state->frame_bytes[fi] = b;
            state->frame_is_id[fi] = fi % 2 == 0 && (b & 1) ? 1 : 0;
        } else {
            // The auxiliary byte completes the frame: the frame reader tells
            // which ID each byte belongs to.
            const u8 aux = b;
            for (u32 k = 0; k < CS_FRAME_SLOTS; k++) {
                u8 d;
                // When slot reports a data byte d, current_id read after the call is taken as that
                // byte's ID. Otherwise the slot is skipped.
                if (!state->frame_ids.slot(state->frame_bytes[k], aux, k, &d)) continue;
                const u8 id = state->frame_ids.current_id;
                bool written = false;
                // A byte whose ID matches ids[j] goes to writes[j], and only the first output
                // carries timestamps. Unmatched bytes go to the ITM parser, then alternate-ID
                // collection; otherwise they are dropped.
                for (u32 j = 0; j < id_count; j++) {
                    if (id != ids[j]) continue;
                    ReformatWriteBytes(state, &d, 1, 1, &writes[j], timestamps, room,
                                       j > 0 ? flags & ~SPOOL_WF_TIMESTAMP : flags, SPOOL_RECORD_DATA);
                    written = true;
                }
                if (written) continue;
                if (id == state->itm_id)
                    ParseItmByte(state, d);
                else if (u32(id) == state->alternate_id)
                    CollectAlternateByte(state, d);
            }
        }
        // Indices run 0 to 15 and return to 0 after each frame. The ID flags are overwritten, not
        // cleared, per frame.
        state->frame_index = u8((fi + 1) % 16);
    }
}

// ---------------------------------------------------------------------------
// ITM and alternate-ID bytes.

static void itm_error(SpoolState* state, u8 kind, u8 byte) {
    // Only the first error is kept until EmitItmErrorRecord clears the pending flag.
    if (state->itm_error_pending) return;
    state->itm_error_pending = 1;
    state->itm_error_kind = kind;
    state->itm_error_byte = byte;
}

// itm_state 1 accepts headers, 2 collects payload bytes, and 0 is left only by a 0x80 following
// five or more zero bytes.
void ParseItmByte(SpoolState* state, u8 byte) {
    const u32 s = state->itm_state;
    if (byte == 0) {
        state->itm_zero_run++;
    } else if (byte == 0x80 && state->itm_zero_run >= 5) {
        // The synchronisation sequence itself is recorded as error kind 4 and returns to state 1.
        itm_error(state, 4, 0);
        state->itm_state = 1;
        state->itm_zero_run = 0;
        return;
    } else {
        state->itm_zero_run = 0;
    }

    // Header bit 2 must be clear and the size bits non-zero. The port is byte >> 3 and sizes 1, 2
    // and 3 mean 1, 2 and 4 bytes, so 0x0B is port 1 with a 4-byte payload.
    if (s == 1 && (byte & 4) == 0 && (byte & 3) != 0) {
        static const u32 sizes[4] = {0, 1, 2, 4};
        state->itm_port = u8(byte >> 3);
        state->itm_payload_size = sizes[byte & 3];
        state->itm_payload_count = 0;
        state->itm_value = 0;
        state->itm_state = 2;
        return;
    }
    if (s == 2) {
        // The payload is little-endian: 78 56 34 12 gives 0x12345678. Bytes past the fourth are
        // counted but not stored.
        if (state->itm_payload_count < 4) state->itm_value |= u32(byte) << (8 * state->itm_payload_count);
        state->itm_payload_count++;
        if (state->itm_payload_count >= state->itm_payload_size) {
            state->itm_state = 1;
            // A value on itm_pid_port becomes the pending pid. An earlier unsent pid is reported
            // as error kind 2.
            if (state->itm_port == state->itm_pid_port) {
                if (state->itm_pid_pending) itm_error(state, 2, 0);
                state->itm_pid = state->itm_value;
                state->itm_pid_pending = 1;
            }
        }
        return;
    }
    // 0x70 in state 1 is reported as error kind 3 and the state is kept.
    if (s == 1 && byte == 0x70) {
        itm_error(state, 3, 0);
        return;
    }
    // Any other non-zero byte in state 1 is error kind 1 with that byte, and parsing drops to
    // state 0. Zero bytes and bytes in state 0 are ignored.
    if (byte != 0 && s != 0) {
        itm_error(state, 1, byte);
        state->itm_state = 0;
    }
}

void CollectAlternateByte(SpoolState* state, u8 byte) {
    if (state->collected == nullptr || state->collected_count >= state->collected_capacity) {
        // Capacity starts at 8 and doubles: 8, 16, 32 and so on. Once doubling would pass
        // COLLECTED_LIMIT, further bytes are dropped.
        const i32 capacity = state->collected == nullptr || state->collected_capacity <= 0
                                 ? 8
                                 : state->collected_capacity * 2;
        // Nothing has delivered the bytes for a long time: keep what is
        // there instead of growing without bound.
        if (capacity > COLLECTED_LIMIT) return;
        u8* bigger = static_cast<u8*>(gen_calloc_checked(u64(capacity), 1));
        if (state->collected != nullptr && state->collected_count > 0)
            memcpy(bigger, state->collected, u64(state->collected_count));
        if (state->collected == nullptr) state->collected_count = 0;
        gen_free(state->collected);
        state->collected = bigger;
        state->collected_capacity = capacity;
    }
    state->collected[state->collected_count++] = byte;
}

void EmitItmPidRecord(SpoolState* state, ArchReformatter* arch, u32 flags) {
    // Byte 3 holds the pid port and bytes 4 to 7 the pid, big-endian. The pending flag clears even
    // when no arch reformatter takes the record.
    const u8 record[8] = {0x9A,
                          0xFF,
                          0x00,
                          state->itm_pid_port,
                          u8(state->itm_pid >> 24),
                          u8(state->itm_pid >> 16),
                          u8(state->itm_pid >> 8),
                          u8(state->itm_pid)};
    send_record(arch, record, flags);
    state->itm_pid_pending = 0;
}

void EmitItmErrorRecord(SpoolState* state, ArchReformatter* arch, u32 flags) {
    // Byte 3 holds the error kind and byte 7 the offending byte, which is set only for kind 1.
    const u8 record[8] = {0x9A, 0xFF, 0x01, state->itm_error_kind, 0, 0, 0, state->itm_error_byte};
    send_record(arch, record, flags);
    state->itm_error_pending = 0;
}

void EmitAlternateIdRecords(SpoolState* state, ArchReformatter* arch, u32 flags) {
    const i32 total = state->collected != nullptr ? state->collected_count : 0;
    // The backlog goes out in records of up to four bytes, with byte 3 holding the count minus
    // one. For example, 10 bytes give records of 4, 4 and 2 bytes with byte 3 equal to 3, 3 and 1.
    // Unused bytes of the last record stay zero.
    for (i32 at = 0; at < total; at += 4) {
        const i32 n = total - at < 4 ? total - at : 4;
        u8 record[8] = {0x9B, 0xFF, u8(state->alternate_id), u8(n - 1)};
        memcpy(record + 4, state->collected + at, u64(n));
        send_record(arch, record, flags);
    }
    state->collected_count = 0;
}

// ---------------------------------------------------------------------------
// The packed packet format.

void ReformatPackedWord(SpoolState* state, u16 word, bool frame_start, i32* room, u8** write, u64** timestamps) {
    // A frame-start flag synchronises an unsynchronised stream. Mid-frame, it reports a loss of
    // sync and restarts the frame at index 0.
    if (frame_start) {
        if (state->frame_index == SPOOL_FRAME_UNSYNCED) {
            state->frame_index = 0;
        } else if (state->frame_index != 0) {
            spool_print("Unsynchronized CoreSight frame.\n");
            state->frame_index = 0;
        }
    }
    if (state->frame_index == SPOOL_FRAME_UNSYNCED) return;
    // Low byte first. Flags 0 means packed data gets no timestamps and no record framing.
    const u8 bytes[2] = {u8(word), u8(word >> 8)};
    ReformatCoreSightFrame(state, bytes, write, timestamps, room, 2, 0, 1, &state->output_id);
}

void ReformatPackedPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                           i32* room) {
    // Works on local copies of the three cursors and writes them back once at the end.
    u8* w = *write;
    u64* t = timestamps != nullptr ? *timestamps : nullptr;
    i32 r = *room;
    for (u32 i = 0; i < packet_count; i++) {
        const u8* p = packets + u64(i) * 8;
        const u8* pos = p;
        const u8 type = p[0] >> 4;
        // Data packets reuse the table handlers with flags 0. Type 13 is not accepted here and is
        // skipped with a message.
        if (type == 10 || type == 14) {
            ReformatFullPacket(state, &pos, &w, &t, &r, 0);
            continue;
        }
        if (type == 12) {
            ReformatPartialPacket(state, &pos, &w, &t, &r, 0);
            continue;
        }
        if (type != 3 && type != 9) {
            spool_print("Skipping unrecognized trace packet type: 0x%X.\n", unsigned(type));
            continue;
        }
        // resume_offset -2 asks for the next position. The first type-9 packet records its byte
        // offset from output_base. When room is negative it records the offset from wrap_output
        // instead and sets resume_offset to -1.
        if (type == 9 && state->resume_offset == -2) {
            if (r >= 0) {
                state->resume_offset = i32(intptr_t(uintptr_t(w) - uintptr_t(state->output_base)));
            } else {
                state->resume_offset_wrapped = i32(intptr_t(uintptr_t(w) - uintptr_t(state->wrap_output)));
                state->resume_offset = -1;
            }
        }
        // The low 60 bits hold slots. Each slot is a 3-bit op, a frame-start bit, then its fields,
        // and op 0 ends the packet.
        const u64 v = read_be(p, 8) & ((u64(1) << 60) - 1);
        u32 bit = 0;
        while (bit < 60) {
            const u64 slot = v >> bit;
            const u32 op = u32(slot & 7);
            const bool fs = ((slot >> 3) & 1) != 0;
            const u64 f = slot >> 4;
            u32 used = 4;
            if (op == 0) break;
            switch (op) {
            case 1:
                ReformatPackedWord(state, u16(f), fs, &r, &w, &t);
                used += 16;
                break;
            case 4:
                // Op 4 adds a 10-bit tick delta and then one 16-bit word. Op 5 carries two words,
                // and the second is never a frame start.
                state->tick_base += f & 0x3FF;
                ReformatPackedWord(state, u16(f >> 10), fs, &r, &w, &t);
                used += 26;
                break;
            case 5:
                state->tick_base += f & 0x3FF;
                ReformatPackedWord(state, u16(f >> 10), fs, &r, &w, &t);
                ReformatPackedWord(state, u16(f >> 26), false, &r, &w, &t);
                used += 42;
                break;
            case 6:
                // Op 6 adds a 36-bit tick delta only, and op 7 adds one followed by a word.
                state->tick_base += f & 0xFFFFFFFFFull;
                used += 36;
                break;
            case 7:
                state->tick_base += f & 0xFFFFFFFFFull;
                ReformatPackedWord(state, u16(f >> 36), fs, &r, &w, &t);
                used += 52;
                break;
            default:  // 2, 3: nothing
                break;
            }
            // Slots end on 30-bit boundaries. Op 1 at bit 0 uses 20 bits, so (0+20+29)/30 = 1
            // moves to bit 30. Op 5 uses 46 bits, so the next position is 60 and the packet ends.
            bit = ((bit + used + 29) / 30) * 30;
        }
    }
    *write = w;
    if (timestamps != nullptr) *timestamps = t;
    *room = r;
}

// ---------------------------------------------------------------------------

void VerifyPacketSequence(SpoolState* state, u32 counter) {
    // Counters run 0 to sequence_max and wrap. last_sequence above the maximum means no baseline
    // yet.
    if (state->last_sequence > state->sequence_max) {
        state->last_sequence = counter;
        state->alt_sequence = counter;
        return;
    }
    const u64 modulus = u64(state->sequence_max) + 1;
    // For example, with maximum 250 and last 250, the expected counter is 0.
    const u32 expected = u32((u64(state->last_sequence) + 1) % modulus);
    const u32 alternative = u32((u64(state->alt_sequence) + 1) % modulus);
    if (counter == expected) {
        state->last_sequence = counter;
        state->alt_sequence = counter;
    } else if (counter == alternative) {
        spool_print("Packet Verification Error: Resumed previous sequence (bit error).\n");
        state->last_sequence = counter;
        state->alt_sequence = counter;
    } else {
        spool_print("Packet Verification Error: Expected %d, got %d, (max %d)\n", int(expected), int(counter),
                    int(state->sequence_max));
        state->last_sequence = counter;
        state->alt_sequence = alternative;
    }
}

void spool_note_resume_position(SpoolState* state, u8* write, i32 room) {
    if (state->resume_offset != -2 || !state->resume_tracking) return;
    // Records the first position after a request, counted in resume_unit units. For example, 96
    // bytes past output_base with unit 8 gives 12.
    const i64 unit = state->resume_unit != 0 ? state->resume_unit : 1;
    if (room >= 0) {
        state->resume_offset = i32(i64(uintptr_t(write) - uintptr_t(state->output_base)) / unit);
    } else {
        state->resume_offset_wrapped = i32(i64(uintptr_t(write) - uintptr_t(state->wrap_output)) / unit);
        state->resume_offset = -1;
    }
}

void ReformatCoreSightPackets(SpoolState* state, u32 packet_count, const u8* packets, u8** write, u64** timestamps,
                              i32* room) {
    // CoreSight streams use counters up to 250, and packets go through the table with no arch
    // reformatter.
    state->sequence_max = 250;
    ReformatTimestampPackets(state, packet_count, packets, write, timestamps, room, spool_coresight_packet_table,
                             nullptr);
    // The data record left open by ReformatWriteBytes is closed so its length field is filled in.
    if (state->records_mode) ReformatCloseRecord(state);
}

void ReformatCoreSightPacketsFlush(SpoolState* state, u8** write, u64** timestamps, i32* room) {
    // Dispatches the packets still held at the end of the stream, then completes any open record.
    ReformatFlushTimestampPackets(state, write, timestamps, room, spool_coresight_packet_table, nullptr);
    if (state->records_mode) ReformatCloseRecord(state);
}
