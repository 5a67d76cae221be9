// The ETMv4 instruction-trace packet parser: header dispatch, payload
// readers, the A-sync search and extension packets, Trace Info, Trace On,
// Timestamp, Cycle Count and Commit. The address and context packets are in
// etm4_packets_address.cpp, the atom, speculation, event, exception and
// conditional packets in etm4_packets_p0.cpp.
#include "etm4/etm4_packets.h"

#include <array>

#include "etm4/etm4_element.h"
#include "etm4/etm4_packets_internal.h"
#include "etm4/etm4_plugin.h"

// ---------------------------------------------------------------------------
// Header table
// ---------------------------------------------------------------------------
namespace {

// Builds the header-to-kind lookup at compile time. A header byte that no row names keeps the zero
// value of the value-initialised array, ETM4_PKT_UNKNOWN, so 0x05, 0x2C, 0x47 and 0x88 to 0x8F,
// for example, decode as unknown packets.
constexpr std::array<u8, 256> build_kind_table() {
    std::array<u8, 256> t{};
    // Rows in table order; a row never overwrites an earlier match.
    auto row = [&t](u32 lo, u32 hi, ETM4InstPacketKind k) {
        // Both bounds are inclusive. The emptiness test makes an earlier row win where two rows
        // cover the same byte, so the order of the calls below is the precedence of the dispatch.
        for (u32 h = lo; h <= hi; h++)
            if (t[h] == ETM4_PKT_UNKNOWN) t[h] = k;
    };
    row(0x00, 0x00, ETM4_PKT_EXTENSION);
    row(0x01, 0x01, ETM4_PKT_TRACE_INFO);
    row(0x04, 0x04, ETM4_PKT_TRACE_ON);
    row(0x07, 0x07, ETM4_PKT_EXCEPTION_RETURN);
    row(0x82, 0x87, ETM4_PKT_ADDR_CONTEXT);
    row(0xF6, 0xF7, ETM4_PKT_ATOM1);
    row(0xD8, 0xDB, ETM4_PKT_ATOM2);
    row(0xF8, 0xFF, ETM4_PKT_ATOM3);
    row(0xDC, 0xDF, ETM4_PKT_ATOM4);
    row(0xD5, 0xD7, ETM4_PKT_ATOM5);
    row(0xF5, 0xF5, ETM4_PKT_ATOM5);
    row(0xC0, 0xD4, ETM4_PKT_ATOM6);
    row(0xE0, 0xF4, ETM4_PKT_ATOM6);
    row(0x06, 0x06, ETM4_PKT_EXCEPTION);
    row(0x9A, 0x9B, ETM4_PKT_LONG_ADDRESS);
    row(0x9D, 0x9E, ETM4_PKT_LONG_ADDRESS);
    row(0x95, 0x96, ETM4_PKT_SHORT_ADDRESS);
    row(0x90, 0x93, ETM4_PKT_EXACT_ADDRESS);
    row(0x80, 0x81, ETM4_PKT_CONTEXT);
    row(0x70, 0x70, ETM4_PKT_IGNORE);
    row(0x71, 0x7F, ETM4_PKT_EVENT);
    row(0x2D, 0x2D, ETM4_PKT_COMMIT);
    row(0x2E, 0x2F, ETM4_PKT_CANCEL1);
    row(0x34, 0x37, ETM4_PKT_CANCEL2);
    row(0x38, 0x3F, ETM4_PKT_CANCEL3);
    row(0x30, 0x33, ETM4_PKT_MISPREDICT);
    row(0x20, 0x27, ETM4_PKT_NUMBERED_SYNC);
    row(0x43, 0x43, ETM4_PKT_COND_FLUSH);
    row(0x0E, 0x0F, ETM4_PKT_CYCLE_COUNT1);
    row(0x0C, 0x0D, ETM4_PKT_CYCLE_COUNT2);
    row(0x10, 0x1F, ETM4_PKT_CYCLE_COUNT3);
    row(0x28, 0x2B, ETM4_PKT_UNNUMBERED_SYNC);
    row(0x02, 0x03, ETM4_PKT_TIMESTAMP);
    row(0x6C, 0x6C, ETM4_PKT_COND_INST1);
    row(0x40, 0x42, ETM4_PKT_COND_INST2);
    row(0x6D, 0x6D, ETM4_PKT_COND_INST3);
    row(0x68, 0x6B, ETM4_PKT_COND_RESULT1);
    row(0x6E, 0x6F, ETM4_PKT_COND_RESULT1);
    row(0x48, 0x4A, ETM4_PKT_COND_RESULT2);
    row(0x4C, 0x4E, ETM4_PKT_COND_RESULT2);
    row(0x50, 0x5F, ETM4_PKT_COND_RESULT3);
    row(0x44, 0x46, ETM4_PKT_COND_RESULT4);
    return t;
}

// Being constexpr, the table is a constant filled before any decoding, and classifying a header
// costs one array read.
constexpr std::array<u8, 256> kKindTable = build_kind_table();

}  // namespace

// Every u8 header is a valid index into the 256 entries, so no range check is needed.
ETM4InstPacketKind etm4_inst_packet_kind(u8 header) { return static_cast<ETM4InstPacketKind>(kKindTable[header]); }

// ---------------------------------------------------------------------------
// Payload readers
// ---------------------------------------------------------------------------
namespace {

// Cycle counts are up to 20 bits (three payload bytes: 7, 7 and 6 bits).
constexpr u32 ETM4_CYCLE_COUNT_BITS = 20;

// A payload overrun is a protocol error of the stream that was read.
void report_overrun(TracePluginETM4* p, u8 id, u32 limit) {
    // The data stream is named only when it has its own trace ID. When the two IDs are equal, the
    // error goes to the instruction stream.
    if (p->data_trace_id != p->inst_trace_id && id == p->data_trace_id)
        p->dataProtocolError("Payload longer than %d bits", limit);
    else
        p->instProtocolError("Payload longer than %d bits", limit);
}

// A payload continues past limit: flagged in *overrun when the caller asks,
// else reported once per payload.
void note_overrun(TracePluginETM4* p, u8 id, u32 limit, u8* overrun, bool* reported) {
    // A caller that passes overrun handles the error itself and gets no report here. reported
    // lives in the reader's frame, so a field with many excess bytes yields one message.
    if (overrun != nullptr) {
        *overrun = 1;
    } else if (!*reported) {
        *reported = true;
        report_overrun(p, id, limit);
    }
}

}  // namespace

// value gathers 7 bits per byte at pos, the count of bits already placed. Reading continues to the
// first byte with bit 7 clear even past limit, so the stream stays aligned on the next packet.
u32 etm4_read_payload32(TracePluginETM4* p, u8 id, u32 limit, u8* overrun, u32* bits_received) {
    CoreSight_Stream_Extractor& x = p->extractor;
    u8 b = x.next(id, false);
    u32 value = b & 0x7Fu;
    u32 pos = 7;
    u32 bytes = 1;
    bool reported = false;
    while (b & 0x80) {
        // The test uses the bits placed before each further byte. For limit 20 the third byte
        // brings pos to 21, so a fourth byte is an overrun while a third is not.
        if (pos > limit) note_overrun(p, id, limit, overrun, &reported);
        b = x.next(id, false);
        bytes++;
        // Bits above 32 have no place in the value (and must not be shifted in).
        if (pos < 32) value |= static_cast<u32>(b & 0x7Fu) << pos;
        // Capping pos stops the addition from wrapping on an endless run of continuation bytes,
        // which would bring pos back below limit and 32.
        if (pos < 0x7FFFFFF0u) pos += 7;
    }
    // A limit of 32 is skipped because shifting a u32 by 32 is undefined. Limit 20, for example,
    // masks to 0xFFFFF.
    if (limit < 32) value &= (1u << limit) - 1;
    if (bits_received != nullptr) {
        // The product is 64-bit so a large byte count cannot overflow. Three bytes against limit
        // 20 give 21, reported as 20.
        u64 got = 7ull * bytes;
        *bits_received = got < limit ? static_cast<u32>(got) : limit;
    }
    return value;
}

// Same scheme as the 32-bit reader, but no byte count is kept: the caller learns the length
// through pos.
u64 etm4_read_payload64(TracePluginETM4* p, u8 id, u32 limit, u8* overrun, u32* bits_received) {
    CoreSight_Stream_Extractor& x = p->extractor;
    u8 b = x.next(id, false);
    u64 value = b & 0x7Fu;
    u32 pos = 7;
    bool reported = false;
    while (b & 0x80) {
        // With a limit of 64, pos reaches 56 at the ninth byte and the loop breaks there, so this
        // test can only fire for limits below 64.
        if (pos > limit) note_overrun(p, id, limit, overrun, &reported);
        b = x.next(id, false);
        // The ninth byte is taken whole, bit 7 included, and ends the field whatever bit 7 holds.
        // With a smaller limit the ninth byte is an ordinary 7-bit byte.
        if (limit == 64 && pos == 56) {
            // The ninth byte of a full 64-bit field carries bits 56 to 63.
            value |= static_cast<u64>(b) << 56;
            pos = 64;
            break;
        }
        // At pos 63 only the lowest payload bit still fits in the u64; later bytes add nothing.
        if (pos < 64) value |= static_cast<u64>(b & 0x7Fu) << pos;
        if (pos < 0x7FFFFFF0u) pos += 7;
    }
    // Limit 64 is skipped because shifting by 64 is undefined.
    if (limit < 64) value &= (1ull << limit) - 1;
    if (bits_received != nullptr) *bits_received = pos;
    return value;
}

// ---------------------------------------------------------------------------
// Timestamp (shared with the data-trace stream)
// ---------------------------------------------------------------------------
void etm4_parse_timestamp(TracePluginETM4* p, ETM4StreamState* s, u8 id, u8 header) {
    // Up to nine bytes: eight of 7 bits, the ninth with bits 56 to 63 and
    // no continuation bit.
    u32 bits = 0;
    // bits is the position reached: three payload bytes give 21, and a full nine-byte field gives
    // 64.
    u64 ts = etm4_read_payload64(p, id, 64, nullptr, &bits);
    u64 keep_mask = 0;
    // If the stream's flag is set, the field is taken whole (keep_mask 0). Otherwise, with 21 bits
    // for example, ts keeps bits 0 to 20 and keep_mask has bits 21 to 63 set; these are the bits
    // process_global_timestamp takes from before. The bits < 64 test also avoids a shift by 64.
    if (!s->trace_info_seen && bits < 64) {
        const u64 low = (1ull << bits) - 1;
        ts &= low;
        keep_mask = ~low;
    }
    u32 cycles = 0;
    // Header 0x03 carries a cycle count after the timestamp. It is read to consume its bytes and
    // is only printed.
    if (header & 1) cycles = etm4_read_payload32(p, id, ETM4_CYCLE_COUNT_BITS);
    if (!p->extractor.has_data(id)) return;
    // The flag is cleared once used, so later Timestamps update only the low bits until the flag
    // is set again.
    s->trace_info_seen = 0;
    s->process_global_timestamp(ts, keep_mask);
    p->debugPrintf("Timestamp: 0x%llx , 0x%llx(%d), cyc %d", static_cast<unsigned long long>(s->raw_timestamp),
                   static_cast<unsigned long long>(ts), static_cast<int>(bits), static_cast<int>(cycles));
}

// ---------------------------------------------------------------------------
// Synchronisation and control packets
// ---------------------------------------------------------------------------
namespace etm4pk {

// Reads one control byte of Trace Info; a set continuation bit is a
// protocol error and another byte is read in its place.
static u8 read_trace_info_byte(TracePluginETM4* p, const char* error) {
    // Trace Info always comes from the instruction stream, so the ID is fixed here rather than
    // passed in.
    const u8 id = p->inst_trace_id;
    u8 b = p->extractor.next(id, false);
    // When the stream runs dry, the last byte read is returned anyway; the caller's has_data check
    // then drops the whole packet.
    while ((b & 0x80) && p->extractor.has_data(id)) {
        p->instProtocolError("%s", error);
        b = p->extractor.next(id, false);
    }
    return b;
}

// Extension packet (header 0x00): A-sync, Discard, Overflow, with the
// byte-by-byte A-sync search while the stream is not A-synchronised.
static void parse_extension(TracePluginETM4* p) {
    ETM4InstructionState* st = p->inst_state;
    CoreSight_Stream_Extractor& x = p->extractor;
    const u8 id = p->inst_trace_id;
    // Taken before the packet changes tracestate, so the search step at the end runs only for a
    // stream that was unsynchronised on entry and still is.
    const bool was_unsynced = (st->tracestate & ETM4_SYNC_ASYNC) == 0;

    const u8 b = x.next(id, false);
    // An A-sync is header 0x00, this 0x00, nine more 0x00 bytes and then 0x80: twelve bytes in
    // all, eleven zeros and the end marker.
    if (b == 0x00) {
        u8 rest[10];
        for (u8& r : rest) r = x.next(id, false);
        // All ten bytes are read before the check, so a sequence cut off by the end of the
        // available data changes nothing here.
        if (x.has_data(id)) {
            bool ok = rest[9] == 0x80;
            for (int i = 0; i < 9 && ok; i++) ok = rest[i] == 0x00;
            if (!ok) {
                // While unsynchronised, a near-miss is expected during the byte-by-byte search, so
                // it is only logged. Once synchronised, the same bytes are a protocol error.
                if ((st->tracestate & ETM4_SYNC_ASYNC) == 0) {
                    p->debugPrintf("Invalid A-sync");
                    st->preset_read_tracestate(false);
                } else {
                    p->instProtocolError("Invalid A-sync");
                }
            } else {
                p->debugPrintf("A-sync");
                st->tracestate |= ETM4_SYNC_ASYNC;
                st->update_read_tracestate(ETM4_SYNC_ASYNC, 0);
            }
        }
    } else if (b == 0x03) {
        // Discard (0x03) and Overflow (0x05) are ignored until A-sync. Both drop the queued
        // instructions and set trace_info_seen and spec_depth_sync.
        if (st->tracestate & ETM4_SYNC_ASYNC) {
            p->debugPrintf("Discard");
            p->trace_info_seen = 1;
            p->spec_depth_sync = 1;
            p->discard_inst_queue();
        }
    } else if (b == 0x05) {
        if (st->tracestate & ETM4_SYNC_ASYNC) {
            p->debugPrintf("Overflow");
            p->discard_inst_queue();
            // Overflow also resets the read sync state, turns data trace off and leaves an
            // overflow element in the instruction stream.
            st->preset_read_tracestate(false);
            p->trace_info_seen = 1;
            p->spec_depth_sync = 1;
            p->data_trace_active = 0;
            st->add_overflow_element();
        }
    } else {
        p->debugPrintf("Unknown Extension Packet");
    }

    // Not yet A-synchronised: move the search on by one byte.
    if (x.has_data(id) && was_unsynced && (st->tracestate & ETM4_SYNC_ASYNC) == 0) {
        p->resetDebugLine();
        p->debugPrintf("Waiting for A-Sync");
        x.rewind(id);
        x.next(id, false);
    }
}

// Every optional field is read before has_data is checked, so a truncated Trace Info changes no
// state. In PLCTL, bit 0 selects the info byte (printed only), bit 1 the P0 key, bit 2 the
// speculation depth and bit 3 the cycle-count threshold.
static void parse_trace_info(TracePluginETM4* p) {
    ETM4InstructionState* st = p->inst_state;
    const u8 id = p->inst_trace_id;
    p->debugPrintf("Trace Info: ");
    const u8 plctl = read_trace_info_byte(p, "Trace Info PLCTL Continuation bit set");
    p->debugPrintf("PLCTL: 0x%02x", plctl);
    if (plctl & 0x01) {
        const u8 info = read_trace_info_byte(p, "Trace Info Info Continuation bit set");
        p->debugPrintf(", Info: 0x%02x", info);
    }
    u32 key = 0, spec = 0, cyct = 0;
    if (plctl & 0x02) {
        key = etm4_read_payload32(p, id, 32);
        p->debugPrintf(", P0 key: %d", static_cast<int>(key));
    }
    if (plctl & 0x04) {
        spec = etm4_read_payload32(p, id, 32);
        p->debugPrintf(", Spec: 0x%08x", spec);
    }
    if (plctl & 0x08) {
        cyct = etm4_read_payload32(p, id, 32);
        p->debugPrintf(", Cycle Threshold: 0x%08x", cyct);
    }
    if (!p->extractor.has_data(id)) return;

    if (plctl & 0x08) p->cycle_count_threshold = cyct;
    // A zero max_p0_key stands for one key, which keeps the modulo below defined. For example, key
    // 7 with 4 keys becomes 3.
    const u32 nkeys = p->max_p0_key != 0 ? p->max_p0_key : 1;
    // A key beyond the key count would never wrap; it is taken modulo the count.
    p->p0_inst_key = key % nkeys;
    // The key, the conditional keys and the data-trace state are set even when a Spec check below
    // returns early.
    p->p0_inst_key_sync = 1;
    p->cond_c_key = 0;
    p->cond_r_key = 0;
    p->data_trace_active = (p->data_trace_on && !p->ignore_data) ? 1 : 0;

    const u32 traced = st->speculative_p0_count;
    // A mismatch is an error only if the plugin's trace_info_seen is already set. Otherwise a Spec
    // above the traced count is filled with placeholders, and a Spec below it is accepted as it
    // is.
    if (spec != traced) {
        if (p->trace_info_seen) {
            p->instProtocolError("Trace Info Spec is %d, which does not match the number of elements than have been "
                                 "traced %d.",
                                 static_cast<int>(spec), static_cast<int>(traced));
            return;
        }
        if (spec > traced) {
            const u32 n = spec - traced;
            if (n > st->max_spec_depth) {
                p->instProtocolError("Trace Info Spec is %d, which is more elements than max speculative depth %d.",
                                     static_cast<int>(spec), static_cast<int>(st->max_spec_depth));
                return;
            }
            // The placeholders take the keys up to KEY.
            p->p0_inst_key = (p->p0_inst_key + nkeys - (n % nkeys)) % nkeys;
            for (u32 i = 0; i < n; i++) st->add_placeholder_element();
        }
    }

    p->trace_info_seen = 1;
    p->spec_depth_sync = 1;
    // The address history starts empty after Trace Info, and st->trace_info_seen makes the next
    // Timestamp a full value.
    st->clear_address_regs();
    st->trace_info_seen = 1;
    u8 set = ETM4_SYNC_CONDITIONAL;
    // Address re-establishment is requested only while the address is not yet synchronised.
    if ((st->read_tracestate & ETM4_SYNC_ADDRESS) == 0) set |= ETM4_SYNC_REESTABLISH_ADDRESS;
    st->update_read_tracestate(set, 0);
}

static void parse_trace_on(TracePluginETM4* p) {
    ETM4InstructionState* st = p->inst_state;
    p->debugPrintf("Trace On, iser=%I64d", st->serial);
    // Data trace stays off after Trace On; parse_trace_info is where it is set again.
    p->data_trace_active = 0;
    st->add_trace_on_element();
    if (p->clear_ts_seen_after_trace_on) {
        st->seen_timestamp = 0;
        st->seen_timestamp2 = 0;
    }
}

// Commits and the cycle-count element, once a Cycle Count packet is complete.
static void finish_cycle_count(TracePluginETM4* p, u32 commit, u32 count) {
    // commit takes an int, so counts above 0x7FFFFFFF are clamped. Zero commits and a zero count
    // add nothing.
    if (commit != 0) p->inst_state->commit(static_cast<int>(commit > 0x7FFFFFFFu ? 0x7FFFFFFFu : commit));
    if (count != 0) p->inst_state->add_cycle_count_element(count);
}

static void parse_cycle_count1(TracePluginETM4* p, u8 h) {
    const u8 id = p->inst_trace_id;
    u32 commit = 0, count = 0;
    // With commit_mode set, this format carries no commit count. Header 0x0E carries a cycle count
    // and 0x0F does not.
    if (!p->commit_mode) commit = etm4_read_payload32(p, id, 32);
    // The packet holds the count above the threshold: payload 5 with threshold 2 yields 7.
    if ((h & 1) == 0) count = etm4_read_payload32(p, id, ETM4_CYCLE_COUNT_BITS) + p->cycle_count_threshold;
    if (!p->extractor.has_data(id)) return;
    p->debugPrintf("Cycle Count 1: Commit %d, cyc %d", static_cast<int>(commit), static_cast<int>(count));
    finish_cycle_count(p, commit, count);
}

static void parse_cycle_count2(TracePluginETM4* p, u8 h) {
    const u8 id = p->inst_trace_id;
    // One byte: the low nibble is the cycle count above the threshold, and the high nibble is the
    // commit field.
    const u8 b = p->extractor.next(id, false);
    if (!p->extractor.has_data(id)) return;
    const u32 count = (b & 0xFu) + p->cycle_count_threshold;
    i64 commit;
    // Header 0x0D counts from the maximum speculation depth, so depth 16 and a field of 3 give 4
    // commits. Header 0x0C gives field + 1, which is 1 to 16.
    if (h & 1)
        commit = static_cast<i64>(b >> 4) + static_cast<i64>(p->inst_state->max_spec_depth) - 15;
    else
        commit = static_cast<i64>(b >> 4) + 1;
    // A depth below 15 cannot make a negative number of commits.
    if (commit < 0) commit = 0;
    p->debugPrintf("Cycle Count 2: Commit %d, cyc %d", static_cast<int>(commit), static_cast<int>(count));
    finish_cycle_count(p, static_cast<u32>(commit), count);
}

static void parse_cycle_count3(TracePluginETM4* p, u8 h) {
    // Everything is in the header: bits 0-1 are the count above the threshold and bits 2-3 the
    // commit field. For example, 0x1B gives 3 + threshold cycles and 3 commits.
    const u32 count = (h & 3u) + p->cycle_count_threshold;
    const u32 field = (h >> 2) & 3u;
    u32 commit = 0;
    if (!p->commit_mode)
        commit = field + 1;
    else if (field != 0)
        p->instProtocolError("Invalid Cycle Count Format 3 packet for TRCIDR0.COMMOP=1");
    p->debugPrintf("Cycle Count 3: Commit %d, cyc %d", static_cast<int>(commit), static_cast<int>(count));
    finish_cycle_count(p, commit, count);
}

// Like the payload readers, but the fifth byte of a count is not taken. At most 28 bits arrive,
// and the loop stops there even when that byte still has bit 7 set.
static void parse_commit(TracePluginETM4* p) {
    const u8 id = p->inst_trace_id;
    CoreSight_Stream_Extractor& x = p->extractor;
    u32 count = 0;
    u32 shift = 0;
    u32 bytes = 0;
    u8 b;
    do {
        b = x.next(id, false);
        bytes++;
        if (bytes == 5) {
            p->instProtocolError("Commit Count longer than 32 bits");
            break;
        }
        count |= static_cast<u32>(b & 0x7Fu) << shift;
        shift += 7;
    } while (b & 0x80);
    p->debugPrintf("Commit %d", static_cast<int>(count));
    // A count cut off at five bytes is invalid, as are zero and anything above max_spec_depth.
    bool valid = bytes < 5;
    if (count == 0) {
        valid = false;
        p->instProtocolError("Invalid Commit packet. 0 instructions committed");
    } else if (count > p->inst_state->max_spec_depth) {
        valid = false;
        p->instProtocolError("Invalid Commit packet. %d instructions committed. Max Speculation Depth is %d",
                             static_cast<int>(count), static_cast<int>(p->inst_state->max_spec_depth));
    }
    // An invalid count was reported, which emptied the queue: nothing is left
    // to commit (committing would only report a second, spurious error).
    if (!x.has_data(id) || !valid) return;
    p->inst_state->commit(static_cast<int>(count));
}

}  // namespace etm4pk

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
void TracePluginETM4::decode_inst_packet() {
    using namespace etm4pk;
    const u8 id = inst_trace_id;
    // The header byte is always consumed, so a return before parsing moves the stream on by one
    // byte.
    const u8 h = extractor.next(id, true);
    debugPrintf("Inst: ");

    // Event headers are counted across consecutive packets. The notice appears from the sixth
    // Event in a row onward, once for each further Event, and any other header resets the count.
    // This counting runs even before A-sync.
    if (h >= 0x71 && h <= 0x7F) {
        if (consecutive_event_count > 4)
            notifyUserOfTraceProblem("4 Consecutive Event Packets.\n\nCheck that your triggers are configured correctly.",
                                     nullptr);
        consecutive_event_count++;
    } else {
        consecutive_event_count = 0;
    }

    // Until A-sync only header 0x00 reaches a parser, and every other byte is skipped one at a
    // time.
    if ((inst_state->read_tracestate & ETM4_SYNC_ASYNC) == 0 && h != 0x00) {
        debugPrintf("Waiting for A-Sync");
        return;
    }

    switch (etm4_inst_packet_kind(h)) {
    case ETM4_PKT_EXTENSION: parse_extension(this); break;
    case ETM4_PKT_TRACE_INFO: parse_trace_info(this); break;
    case ETM4_PKT_TRACE_ON: parse_trace_on(this); break;
    case ETM4_PKT_EXCEPTION_RETURN: parse_exception_return(this); break;
    case ETM4_PKT_ADDR_CONTEXT: parse_address_with_context(this, h, true); break;
    case ETM4_PKT_ATOM1:
    case ETM4_PKT_ATOM2:
    case ETM4_PKT_ATOM3:
    case ETM4_PKT_ATOM4:
    case ETM4_PKT_ATOM5:
    case ETM4_PKT_ATOM6: parse_atom(this, h); break;
    case ETM4_PKT_EXCEPTION: parse_exception(this); break;
    case ETM4_PKT_LONG_ADDRESS: parse_long_address(this, h, true); break;
    case ETM4_PKT_SHORT_ADDRESS: parse_short_address(this, h, true); break;
    case ETM4_PKT_EXACT_ADDRESS: parse_exact_address(this, h, true); break;
    case ETM4_PKT_CONTEXT: parse_context(this, h); break;
    case ETM4_PKT_EVENT: parse_event(this, h); break;
    case ETM4_PKT_COMMIT: parse_commit(this); break;
    case ETM4_PKT_CANCEL1: parse_cancel1(this, h); break;
    case ETM4_PKT_CANCEL2: parse_cancel2(this, h); break;
    case ETM4_PKT_CANCEL3: parse_cancel3(this, h); break;
    case ETM4_PKT_MISPREDICT: parse_mispredict(this, h); break;
    case ETM4_PKT_NUMBERED_SYNC: parse_numbered_sync(this, h); break;
    case ETM4_PKT_COND_FLUSH: parse_cond_flush(this); break;
    case ETM4_PKT_CYCLE_COUNT1: parse_cycle_count1(this, h); break;
    case ETM4_PKT_CYCLE_COUNT2: parse_cycle_count2(this, h); break;
    case ETM4_PKT_CYCLE_COUNT3: parse_cycle_count3(this, h); break;
    case ETM4_PKT_UNNUMBERED_SYNC: parse_unnumbered_sync(this, h); break;
    // The shared Timestamp parser is given the instruction-stream state and trace ID as its
    // stream.
    case ETM4_PKT_TIMESTAMP: etm4_parse_timestamp(this, inst_state, id, h); break;
    case ETM4_PKT_COND_INST1: parse_cond_inst1(this); break;
    case ETM4_PKT_COND_INST2: parse_cond_inst2(this, h); break;
    case ETM4_PKT_COND_INST3: parse_cond_inst3(this); break;
    case ETM4_PKT_COND_RESULT1: parse_cond_result1(this, h); break;
    case ETM4_PKT_COND_RESULT2: parse_cond_result2(this, h); break;
    case ETM4_PKT_COND_RESULT3: parse_cond_result3(this, h); break;
    case ETM4_PKT_COND_RESULT4: parse_cond_result4(this, h); break;
    case ETM4_PKT_IGNORE: debugPrintf("Ignore"); break;
    // Headers with no row in the table arrive here. The byte is consumed and reported, and parsing
    // resumes at the next byte.
    case ETM4_PKT_UNKNOWN:
    default:
        debugPrintf("Unknown");
        instProtocolError("Unknown Packet");
        break;
    }
}
