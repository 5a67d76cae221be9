// High-speed serial chunk reformatting: 32-byte chunks are held until the
// timestamp chunk that follows them, then each advances the tick base by its
// delta and goes to a chunk handler, which strips the chunk header, keeps the
// formatter frame alignment and feeds the trace bytes through the frame
// state, or passes the chunk's probe record on.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/gen_msg.h"
#include "coresight/probe_reformat.h"

namespace {

void hsst_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gen_vfprintf(stdout, format, args);
    va_end(args);
}

u64 read_be(const u8* bytes, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | bytes[i];
    return v;
}

// A probe record of type 4 (injected event), core 0xFF, event 11 (injected
// discontinuity), in a record chunk.
constexpr u8 resume_chunk[HSST_CHUNK_BYTES] = {0x80, 0, 0, 0, 0x94, 0xFF, 0x0B};

void hold(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room, HSSTChunkHandler handler,
          ArchReformatter* arch, u32 flags) {
    if (state->opt_data_counter >= SPOOL_HELD_BYTES)
        HaldenHSSTReformatTimestampDispatch(state, write, timestamps, room, handler, arch, flags);
    // A dispatch that refused the held data leaves it in place; it cannot be
    // handed out any more, and the new chunk must not land past the area.
    if (state->opt_data_counter + HSST_CHUNK_BYTES > SPOOL_HELD_BYTES) state->opt_data_counter = 0;
    memcpy(state->held + state->opt_data_counter, chunk, HSST_CHUNK_BYTES);
    state->opt_data_counter += HSST_CHUNK_BYTES;
}

// Takes the timestamps of a 0x83 (16-bit deltas) or 0x84 (56-bit values)
// chunk and applies them to the held chunks.
void timestamp_chunk(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                     HSSTChunkHandler handler, ArchReformatter* arch, u32 flags, bool large) {
    const u32 count = chunk[31];
    const u32 limit = large ? 4 : HSST_MAX_TIMESTAMPS;
    if (count > limit) {
        hsst_print(large ? "Error in HSST timestamp. %d is not a valid number of large timestamps.\n"
                         : "Error in HSST timestamp. %d is not a valid number of small timestamps.\n",
                   int(count));
        // The rejected count is not kept: no slot beyond those filled is read.
        state->num_timestamps = 0;
        return;
    }
    state->num_timestamps = u8(count);
    for (u32 i = 0; i < count; i++)
        state->chunk_timestamps[i] = large ? read_be(chunk + 7 * i + 3, 7) : read_be(chunk + 2 * i + 1, 2);
    HaldenHSSTReformatTimestampDispatch(state, write, timestamps, room, handler, arch, flags);
}

}  // namespace

void HSSTReformatBuffer(SpoolState* state, u32 units, const u8* data, u8** write, u64** timestamps, i32* room,
                        HSSTChunkHandler handler, ArchReformatter* arch) {
    state->sequence_max = 250;
    u64 left = u64(units) * 8;
    if (state->partial_chunk_bytes != 0) {
        u32 have = state->partial_chunk_bytes;
        if (have >= HSST_CHUNK_BYTES) have = 0;  // never the case; keeps the copy in bounds
        const u64 take = left < HSST_CHUNK_BYTES - have ? left : HSST_CHUNK_BYTES - have;
        memcpy(state->partial_chunk + have, data, take);
        data += take;
        left -= take;
        have += u32(take);
        state->partial_chunk_bytes = u8(have);
        if (have == HSST_CHUNK_BYTES) {
            u8 chunk[HSST_CHUNK_BYTES];
            memcpy(chunk, state->partial_chunk, HSST_CHUNK_BYTES);
            state->partial_chunk_bytes = 0;
            HSSTHoldChunk(state, chunk, write, timestamps, room, handler, arch, 0);
        }
    }
    while (left >= HSST_CHUNK_BYTES) {
        HSSTHoldChunk(state, data, write, timestamps, room, handler, arch, 0);
        data += HSST_CHUNK_BYTES;
        left -= HSST_CHUNK_BYTES;
        if (state->chunk_callback != nullptr) state->chunk_callback(state->callback_context, HSST_CHUNK_BYTES);
    }
    if (left != 0) {
        memcpy(state->partial_chunk, data, left);
        state->partial_chunk_bytes = u8(left);
    }
    if (state->alt_output) *room = 0;
}

void HSSTHoldChunk(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                   HSSTChunkHandler handler, ArchReformatter* arch, u32 flags) {
    switch (chunk[0]) {
    case 0x83:
        timestamp_chunk(state, chunk, write, timestamps, room, handler, arch, flags, false);
        return;
    case 0x84:
        timestamp_chunk(state, chunk, write, timestamps, room, handler, arch, flags, true);
        return;
    case 0xC0: {
        static const u8 expected[7] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
        if (memcmp(chunk + 1, expected, 7) != 0) hsst_print("Invalid HSST Flush After Trigger packet.");
        return;
    }
    case 0x80:
        if ((chunk[4] & 15) == 4) {
            if (chunk[6] == 1 && state->resume_pending) {
                // Trace resumes after an injected discontinuity: what was held
                // belongs to the lost part; report the gap at time delta 0.
                state->resume_pending = 0;
                memcpy(state->held, resume_chunk, HSST_CHUNK_BYTES);
                state->opt_data_counter = HSST_CHUNK_BYTES;
                state->num_timestamps = 1;
                state->chunk_timestamps[0] = 0;
                HaldenHSSTReformatTimestampDispatch(state, write, timestamps, room, handler, arch, flags);
                state->timestamp_seen = 0;
                state->opt_data_counter = 0;
            } else if (chunk[6] == 11) {
                state->resume_pending = 1;
            }
        }
        break;
    default:
        break;
    }
    hold(state, chunk, write, timestamps, room, handler, arch, flags);
}

void HaldenHSSTReformatTimestampDispatch(SpoolState* state, u8** write, u64** timestamps, i32* room,
                                         HSSTChunkHandler handler, ArchReformatter* arch, u32 flags) {
    if (state->num_timestamps == 0 && state->opt_data_counter < SPOOL_HELD_BYTES && (flags & SPOOL_WF_FLUSH) == 0) {
        hsst_print(
            "Unexpected entry into HaldenHSSTReformatTimestampDispatch. num_timestamps = 0 and data_counter = "
            "%d.\n",
            int(state->opt_data_counter));
        return;
    }
    if (state->opt_data_counter % HSST_CHUNK_BYTES != 0) {
        hsst_print("Unexpected stored HSST data. data_counter = %d.\n", int(state->opt_data_counter));
        return;
    }
    u32 chunks = state->opt_data_counter / HSST_CHUNK_BYTES;
    if (chunks > SPOOL_HELD_BYTES / HSST_CHUNK_BYTES) chunks = SPOOL_HELD_BYTES / HSST_CHUNK_BYTES;
    const u32 stamps = state->num_timestamps <= HSST_MAX_TIMESTAMPS ? state->num_timestamps : 0;
    u32 skip = 0;
    if (stamps != 0 && stamps != chunks) {
        if (!state->timestamp_seen && stamps > chunks)
            skip = stamps - chunks;
        else
            hsst_print("HSST Mismatched timestamps. %d timestamps and %d chunks\n", int(stamps), int(chunks));
    }
    if (stamps != 0) flags |= SPOOL_WF_TIMESTAMP;
    // The handler may reset the spool state (a trace start delivered through
    // the arch reformatter); the chunks and their deltas are taken first.
    u8 chunk_copy[SPOOL_HELD_BYTES];
    u64 slots[HSST_MAX_TIMESTAMPS];
    memcpy(chunk_copy, state->held, chunks * HSST_CHUNK_BYTES);
    memcpy(slots, state->chunk_timestamps, sizeof slots);
    for (u32 i = 0; i < chunks; i++) {
        if (skip + i < stamps) state->tick_base += slots[skip + i];
        if (handler != nullptr)
            handler(state, chunk_copy + i * HSST_CHUNK_BYTES, write, timestamps, room, arch, flags);
    }
    state->timestamp_seen = 1;
    state->num_timestamps = 0;
    state->opt_data_counter = 0;
}

void HSSTReformatChunk(SpoolState* state, const u8* chunk, u8** write, u64** timestamps, i32* room,
                       ArchReformatter* arch, u32 flags) {
    if (!state->alt_output) flags |= SPOOL_WF_RECORDS;
    const u8 h = chunk[0];
    if (h == 0x80) {
        const u8* record = chunk + 4;
        if (arch != nullptr) {
            arch->reformat(8, record, flags);
        } else {
            const u8* pos = record;
            ReformatProbeRecord(state, &pos, write, timestamps, room, flags);
        }
        return;
    }
    if (h >= 0x80) {
        hsst_print("Unexpected HSST Header 0x%02x : %02x %02x %02x %02x %02x %02x %02x\n", chunk[0], chunk[1],
                   chunk[2], chunk[3], chunk[4], chunk[5], chunk[6], chunk[7]);
        return;
    }

    u32 lead = 0;
    if (state->chunk_tag != 0) {
        if (chunk[1] != state->chunk_tag) return;
        lead = 1;
    }
    if (state->verify_packets) {
        lead++;
        VerifyPacketSequence(state, chunk[lead]);
    }

    u32 n = 31;
    if (h & 4) {
        n = chunk[31];
        if (n > 30) {
            hsst_print("Invalid bytes in flush chunk: 0x%02x\n", n);
            n = 30;
        }
    }
    n = lead > n ? 0 : n - lead;

    const u32 start = ((h >> 5) & 3) * 4 + (((h & 3) + 3 - lead) % 4);
    u32 skipped = 0;
    if (n >= 16 || (state->hsst_frame_start_bit && (h & 16) == 0)) {
        if (state->frame_index != SPOOL_FRAME_UNSYNCED) {
            if ((state->frame_index + start) % 16 != 0) {
                if (arch != nullptr && arch->linkSyncError()) return;
                hsst_print("HSSTP sync failure\n");
            }
        } else {
            skipped = start;
            state->frame_index = 0;
        }
    }

    if (skipped < n) {
        const u8* bytes = chunk + 1 + lead + skipped;
        const i32 count = i32(n - skipped);
        if (state->alt_output) {
            // The alternative data hook takes synchronised bytes only and has
            // no consumer in this program.
        } else {
            ReformatCoreSightFrame(state, bytes, write, timestamps, room, count, flags, 1, &state->output_id);
        }
    }

    if (arch != nullptr && (state->itm_id & 0x80) == 0) {
        if (state->itm_error_pending) EmitItmErrorRecord(state, arch, flags);
        if (state->itm_pid_pending) EmitItmPidRecord(state, arch, flags);
    }
    if (arch != nullptr && (state->alternate_id & 0x80) == 0) EmitAlternateIdRecords(state, arch, flags);
}

void HSSTReformatTimestamps(SpoolState* state, u8** write, u64** timestamps, i32* room, ArchReformatter* arch) {
    const u32 flags = SPOOL_WF_FLUSH | (state->timestamp_seen ? SPOOL_WF_TIMESTAMP : 0);
    HaldenHSSTReformatTimestampDispatch(state, write, timestamps, room, HSSTReformatChunk, arch, flags);
    if (state->records_mode) ReformatCloseRecord(state);
}

void HSSTReformat(SpoolState* state, u32 units, const u8* data, u8** write, u64** timestamps, i32* room) {
    HSSTReformatBuffer(state, units, data, write, timestamps, room, HSSTReformatChunk, nullptr);
    if (state->records_mode) ReformatCloseRecord(state);
}

void HSSTReformatFlush(SpoolState* state, u8** write, u64** timestamps, i32* room) {
    HSSTReformatTimestamps(state, write, timestamps, room, nullptr);
}
